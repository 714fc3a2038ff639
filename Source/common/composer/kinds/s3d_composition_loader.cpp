// The composition loader and its registry of kinds: every composer item
// kind and controller that composition documents may name. Each new kind
// adds its line here.
#include "common/composer/kinds/s3d_camera_controllers.h"
#include "common/composer/kinds/s3d_composition_player_controller.h"
#include "common/composer/kinds/s3d_dynamic_camera.h"
#include "common/composer/kinds/s3d_dynamic_model_serializer.h"
#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/kinds/s3d_particle_shooter.h"
#include "common/composer/kinds/s3d_sub_composition_serializer.h"
#include "common/composer/kinds/s3d_battery_item.h"
#include "common/composer/kinds/s3d_bullet_draw_controller.h"
#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/kinds/s3d_space_reference_controller.h"
#include "common/composer/kinds/s3d_lens_flare_serializer.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_effect_items.h"
#include "common/composer/s3d_composer_illumination_items.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/composer/vr/s3d_vr_items.h"
// the billboard item
#include "common/composer/kinds/s3d_billboard_serializer.h"

namespace MirelGL {

namespace {

// Ties the type names used in composition documents to functions that create the matching objects,
// and turns a document's root element into a composition. The constructor registers each name with
// an instantiation of one of two creator templates, one for items and one for controllers. Load
// then hands the loader itself to a new composition's ReadDocument, so the names must be
// registered before a document is read. Linking follows as a separate step once the items exist.
template <class T>
S3DSceneComposer::ItemSerializer* NewLoaderItem() {
    // T needs a default constructor and must derive from ItemSerializer. The conversion to the
    // base pointer happens here, where T is still known, so a class with several bases yields the
    // right address.
    return new T();
}

// The controller counterpart, kept apart because the return type differs. An item class cannot be
// instantiated through it, as its pointer does not convert to Controller.
template <class T>
S3DSceneComposer::Controller* NewLoaderController() {
    return new T();
}

}  // namespace

// The strings are what saved documents contain, so renaming one here leaves existing documents
// naming a kind the loader does not know.
S3DCompositionLoader::S3DCompositionLoader() {
    RegisterItem(u"space", &NewLoaderItem<S3DSceneComposer::SpaceSerializer>);
    // The same name is the root tag that Load demands; here it makes a composition creatable as an
    // item too.
    RegisterItem(u"composition", &NewLoaderItem<S3DSceneComposer::Composition>);
    RegisterItem(u"light", &NewLoaderItem<S3DSceneComposer::LightSerializer>);
    RegisterItem(u"camera", &NewLoaderItem<S3DSceneComposer::CameraSerializer>);
    RegisterItem(u"model", &NewLoaderItem<S3DSceneComposer::ModelSerializer>);
    RegisterController(u"timeline_controller",
                       &NewLoaderController<S3DCompositionPlayerController>);
    // cameras that controllers move, and the spaces that follow them
    RegisterItem(u"rel_camera_space", &NewLoaderItem<S3DCameraRelativeSpace>);
    // The name equals the type key the class sets in its own constructor, as it does for
    // rel_camera_space and timeline_controller; change both together.
    RegisterItem(u"dynamic_camera", &NewLoaderItem<S3DDynamicCamera>);
    // Concrete classes only: S3DDynamicCamera::CameraController has a pure virtual ApplyToCamera,
    // so the creator's new would not compile for it.
    RegisterController(u"camera_wiggle", &NewLoaderController<S3DCameraWiggleController>);
    RegisterController(u"camera_offset", &NewLoaderController<S3DCameraOffsetController>);
    RegisterController(u"camera_passive_relation",
                       &NewLoaderController<S3DCameraRelationController>);
    // instancing, dynamic models and their pose controllers, space references
    RegisterController(u"instance_entry", &NewLoaderController<S3DInstanceEntryController>);
    RegisterItem(u"dynamic_model", &NewLoaderItem<S3DDynamicModelSerializer>);
    RegisterController(u"pose_track", &NewLoaderController<S3DDynamicModelSerializer::PoseTrack>);
    RegisterController(u"bone_ik", &NewLoaderController<S3DDynamicModelSerializer::IKBoneTrack>);
    RegisterController(u"space_referencer", &NewLoaderController<S3DSpaceReferenceController>);
    // effect items
    RegisterItem(u"envmap_target", &NewLoaderItem<S3DCubeEnvironmentMapSerializer>);
    RegisterItem(u"glow_effector", &NewLoaderItem<S3DGlowEffectSerializer>);
    RegisterItem(u"dof_effector", &NewLoaderItem<S3DDepthOfFieldEffectSerializer>);
    RegisterItem(u"delay_light", &NewLoaderItem<S3DDelayLightSerializer>);
    RegisterItem(u"ssgi_effect", &NewLoaderItem<S3DSSGlobalIlluminationSerializer>);
    RegisterItem(u"lens_flare", &NewLoaderItem<S3DLensFlareSerializer>);
    // the head set and hand controllers of a VR device
    RegisterController(u"camera_hmd_position", &NewLoaderController<S3DCameraHMDPosition>);
    RegisterItem(u"vr_controller_model", &NewLoaderItem<S3DVRControllerModelSerializer>);
    RegisterController(u"vr_hand_controller", &NewLoaderController<S3DVRHandController>);
    // particles, multi-instance feeders and sub-compositions
    RegisterItem(u"particle_emitter", &NewLoaderItem<S3DParticleSerializer>);
    RegisterItem(u"multi_instance", &NewLoaderItem<S3DMultiInstanceSerializer>);
    RegisterItem(u"particle_shooter", &NewLoaderItem<S3DParticleShootSerializer>);
    RegisterItem(u"sub_composition", &NewLoaderItem<S3DSubCompositionSerializer>);
    // mesh buffers, multi-models and billboards
    RegisterItem(u"mesh_buffer", &NewLoaderItem<S3DMeshBufferItemSerializer>);
    // bullets, batteries and bullet controllers
    RegisterItem(u"bullet", &NewLoaderItem<S3DBulletItemSerializer>);
    RegisterItem(u"battery", &NewLoaderItem<S3DBatteryItemSerializer>);
    RegisterController(u"bullet_drawer", &NewLoaderController<S3DBulletDrawController>);
    // billboards
    RegisterItem(u"billboard", &NewLoaderItem<S3DBillboardSerializer>);
}

S3DCompositionLoader::~S3DCompositionLoader() = default;

// Returns a newly allocated composition, or null when the root tag is wrong. Load keeps no copy of
// the pointer, so the caller has to look after the object.
S3DSceneComposer::Composition* S3DCompositionLoader::Load(SSystem::SXMLDocument& element) {
    // Tested before the allocation, so the failing path has nothing to free.
    if (element.GetTag().CompareText(u"composition") != 0) {
        ReportError(u"not a composition element");
        return nullptr;
    }
    auto* pComposition = new S3DSceneComposer::Composition();
    pComposition->ReadDocument(this, element);
    // Has to follow the read: a reference by path, such as the camera of a relative space, can
    // name an item that stands later in the document.
    pComposition->LinkAllItems();
    return pComposition;
}

}  // namespace MirelGL
