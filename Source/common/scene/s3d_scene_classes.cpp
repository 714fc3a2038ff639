// Registration of the scene classes with the object factory.
#include "common/scene/s3d_scene_classes.h"

#include "common/scene/model/s3d_dynamic_model_item.h"
#include "common/scene/s3d_ground_mesh.h"
#include "common/scene/s3d_scene_animation.h"
#include "common/scene/s3d_scene_billboard_item.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_model_item.h"
#include "common/scene/s3d_scene_sound_item.h"
#include "common/scene/s3d_scene_space.h"

namespace MirelGL {

// A space is an object twice over (its MGLObject and its local shader
// part): the factory hands out its MGLObject.
template <>
VSLObject* MGLNewObject<S3DScene::Space>() {
    // The cast picks the MGLObject side, because a direct conversion to VSLObject would be
    // ambiguous between the two bases. The specialisation has to stand before the first use that
    // would instantiate the general template, so it comes ahead of the registrations below.
    return static_cast<MGLObject*>(new S3DScene::Space());
}

// A model item is an object twice over too.
template <>
VSLObject* MGLNewObject<S3DScene::ModelItem>() {
    return static_cast<MGLObject*>(new S3DScene::ModelItem());
}

template <>
VSLObject* MGLNewObject<S3DDynamicModelItem>() {
    // The same choice of base as for the space and the model item above.
    return static_cast<MGLObject*>(new S3DDynamicModelItem());
}

namespace {

// These constants exist for the side effect of their initialisers: the registration runs when the
// program or library starts up, in the order written here.
const bool g_bSceneItemRegistered = MGLRegisterObjectClass<S3DScene::Item>();
const bool g_bSceneSpaceRegistered = MGLRegisterObjectClass<S3DScene::Space>();
// The chain stops at the first registration that gives false, and the classes after it are then
// not registered. A new timer class belongs in this chain and in the table below.
const bool g_bSceneTimersRegistered = MGLRegisterObjectClass<S3DScene::Animation>() &&
                                      MGLRegisterObjectClass<S3DScene::RotationBezier>() &&
                                      MGLRegisterObjectClass<S3DScene::AngleBezier>() &&
                                      MGLRegisterObjectClass<S3DScene::ZoomBezier>() &&
                                      MGLRegisterObjectClass<S3DScene::MoveBezier>() &&
                                      MGLRegisterObjectClass<S3DScene::TransparencyBezier>() &&
                                      MGLRegisterObjectClass<S3DScene::ColorBezier>() &&
                                      MGLRegisterObjectClass<S3DScene::LayeredParamBezier>();
const bool g_bSceneLightCameraRegistered =
    MGLRegisterObjectClass<S3DScene::Light>() && MGLRegisterObjectClass<S3DScene::Camera>();
// The billboard item is registered only once the model item has been.
const bool g_bSceneModelItemRegistered = MGLRegisterObjectClass<S3DScene::ModelItem>() &&
                                         MGLRegisterObjectClass<S3DScene::BillboardItem>();
// The animators are created empty from their records; they are no object
// records of their own (their saved form is read by the item's owner).
const bool g_bSceneAnimatorsRegistered =
    MGLRegisterObjectClass<S3DDynamicModelItem::PoseAnimator>() &&
    MGLRegisterObjectClass<S3DModelPoseAnimator>() && MGLRegisterObjectClass<S3DDynamicModelItem>();
const bool g_bSceneSoundItemRegistered = MGLRegisterObjectClass<S3DScene::SoundItem>();
const bool g_bGroundMeshItemRegistered = MGLRegisterObjectClass<S3DGroundMeshItem>();

// The table holds addresses, so it can be built without running any of the registrations. Its
// order has no tie to theirs.
const VSLRuntimeClass* const g_apSceneClasses[] = {
    &S3DScene::Item::m_RuntimeClass,        &S3DScene::Space::m_RuntimeClass,
    &S3DScene::Animation::m_RuntimeClass,   &S3DScene::RotationBezier::m_RuntimeClass,
    &S3DScene::AngleBezier::m_RuntimeClass, &S3DScene::ZoomBezier::m_RuntimeClass,
    &S3DScene::MoveBezier::m_RuntimeClass,  &S3DScene::TransparencyBezier::m_RuntimeClass,
    &S3DScene::ColorBezier::m_RuntimeClass, &S3DScene::LayeredParamBezier::m_RuntimeClass,
    &S3DScene::ModelItem::m_RuntimeClass,   &S3DScene::BillboardItem::m_RuntimeClass,
    &S3DDynamicModelItem::m_RuntimeClass,   &S3DScene::SoundItem::m_RuntimeClass,
    &S3DGroundMeshItem::m_RuntimeClass,
};

}  // namespace

// Returns the table itself, which lives as long as the program: the caller must not free it. The
// count comes from the table's size, 15 with the entries above, so adding an entry needs no other
// change.
const VSLRuntimeClass* const* s3dLinkSceneClasses(uint32_t* pnCount) {
    // The casts merely mention the flags, so that they count as used; their values are not tested,
    // and a registration that gave false does not show in the result.
    static_cast<void>(g_bSceneItemRegistered);
    static_cast<void>(g_bSceneSpaceRegistered);
    static_cast<void>(g_bSceneTimersRegistered);
    static_cast<void>(g_bSceneLightCameraRegistered);
    static_cast<void>(g_bSceneModelItemRegistered);
    static_cast<void>(g_bSceneAnimatorsRegistered);
    static_cast<void>(g_bSceneSoundItemRegistered);
    static_cast<void>(g_bGroundMeshItemRegistered);
    // A caller that wants nothing but the link may leave the count out.
    if (pnCount != nullptr) {
        *pnCount = static_cast<uint32_t>(sizeof(g_apSceneClasses) / sizeof(g_apSceneClasses[0]));
    }
    return g_apSceneClasses;
}

}  // namespace MirelGL
