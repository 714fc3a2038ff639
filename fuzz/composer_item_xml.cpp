// Item elements from outside. The first bytes choose the controller kinds
// the loader can make, their callback flags, and the times and modes of
// the applies; the rest is an XML document whose "style" children (with a
// "name") fill the loader's style table and whose first other element is
// read by the item kind its name gives (a plain common item when the
// loader knows none; grid divisions, ring counts and particle rates cut as
// the composition target cuts them). The item is then linked, applied at the times,
// updated, given every scene event and written back. A second item read
// from the same element applies without the playback records (its own and
// its controllers'), and every value the two items' rows and their
// controllers' rows give must agree byte for byte. The first item is then
// played for a few frames (its sequencers applied at times that step on,
// the last ones far past its keys, its controllers updated) in a scene of
// its own, each frame drawn by the software renderer into a small target,
// seen from the item when it is a camera and from a camera of the scene
// otherwise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "common/composer/kinds/s3d_dynamic_model_serializer.h"
#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/kinds/s3d_polyhedron_mesh_controller.h"
#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/kinds/s3d_particle_shooter.h"
#include "common/composer/kinds/s3d_sub_composition_serializer.h"
#include "common/composer/kinds/s3d_battery_item.h"
#include "common/composer/kinds/s3d_bullet_draw_controller.h"
#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/kinds/s3d_beam_renderer.h"
#include "common/composer/kinds/s3d_space_reference_controller.h"
#include "common/composer/kinds/s3d_multi_model_serializer.h"
#include "common/composer/kinds/s3d_standard_mesh_controller.h"
#include "common/composer/kinds/s3d_standard_shader_controller.h"
#include "common/composer/kinds/s3d_indirect_mesh_builder.h"
#include "common/composer/kinds/s3d_bullet_particle_controller.h"
#include "common/composer/s3d_composer_common_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/composer/s3d_composer_item_serializer.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/scene/s3d_scene_item.h"
#include "common/system/s_xml_document.h"
#include "composer_fuzz_play.h"
// the billboard item
#include "common/composer/kinds/s3d_billboard_serializer.h"

using namespace MirelGL;
using SC = S3DSceneComposer;
using SSystem::SXMLDocument;

namespace {

uint32_t g_nFuzzControllerFlags = 0;

// A controller with a row of every type code; it removes its neighbour
// when asked to in a layer pass.
class FuzzController : public SC::Controller {
public:
    explicit FuzzController(const char16_t* pwszKey) : Controller(pwszKey) {
        static const char16_t* const kKeys[16] = {u"m",  u"p",   u"d",  u"s", u"r", u"c",
                                                  u"x",  u"i",   u"b",  u"t", u"k", u"pose",
                                                  u"da", u"v16", u"v4", u"v2"};
        for (int32_t i = 0; i < 16; ++i) {
            AppendProperty(kKeys[i], i, 0, kKeys[i], nullptr, 0.0, 1.0);
        }
        SetCallbackFlags(g_nFuzzControllerFlags & 0x1F);
        SetLayerMask(g_nFuzzControllerFlags << 3);
    }
    void OnLayerPass(S3DScene*, int32_t nLayer, SC::ItemSerializer* pItem) override {
        if (pItem != nullptr && (nLayer & 1) != 0 && pItem->GetControllerCount() > 1) {
            pItem->DeleteController(pItem->GetControllerCount() - 1);
        }
    }
};

SC::Controller* FuzzMakeA() {
    return new FuzzController(u"ctl_a");
}
SC::Controller* FuzzMakeB() {
    return new FuzzController(u"ctl_b");
}
SC::Controller* FuzzMakeBase() {
    return new SC::Controller(u"controller");
}

// The plain item kind over a scene item of its own.
struct FuzzItemHolder {
    S3DScene::Item m_item;
};
class FuzzPlainItem : private FuzzItemHolder, public SC::ItemCommonSerializer {
public:
    FuzzPlainItem() : ItemCommonSerializer(u"item", &kItemTable, &m_item) {}
    S3DModelPoseLibrary* GetSharedPoseLibrary() override { return &m_shared; }
    S3DModelPoseLibrary m_shared;
};

SC::ItemSerializer* FuzzMakePlain() {
    return new FuzzPlainItem();
}

// The item kinds this target reads; later kinds add their rows here.
const struct {
    const char16_t* m_pwszKey;
    SC::SimpleLoader::ItemFactory m_pfnCreate;
} kFuzzItemKinds[] = {
    {u"item", FuzzMakePlain},
    {u"space", []() -> SC::ItemSerializer* { return new SC::SpaceSerializer(); }},
    {u"light", []() -> SC::ItemSerializer* { return new SC::LightSerializer(); }},
    {u"camera", []() -> SC::ItemSerializer* { return new SC::CameraSerializer(); }},
    {u"model", []() -> SC::ItemSerializer* { return new SC::ModelSerializer(); }},
    {u"dynamic_model", []() -> SC::ItemSerializer* { return new S3DDynamicModelSerializer(); }},
    // particles and multi-instance feeders
    {u"particle_emitter", []() -> SC::ItemSerializer* { return new S3DParticleSerializer(); }},
    {u"multi_instance", []() -> SC::ItemSerializer* { return new S3DMultiInstanceSerializer(); }},
    {u"particle_shooter", []() -> SC::ItemSerializer* { return new S3DParticleShootSerializer(); }},
    // sub-compositions
    {u"sub_composition", []() -> SC::ItemSerializer* { return new S3DSubCompositionSerializer(); }},
    // mesh buffers, multi-models and billboards
    {u"mesh_buffer", []() -> SC::ItemSerializer* { return new S3DMeshBufferItemSerializer(); }},
    // bullets and batteries
    {u"bullet", []() -> SC::ItemSerializer* { return new S3DBulletItemSerializer(); }},
    {u"battery", []() -> SC::ItemSerializer* { return new S3DBatteryItemSerializer(); }},
    // billboards
    {u"billboard", []() -> SC::ItemSerializer* { return new S3DBillboardSerializer(); }},
    // multi-models
    {u"multi_model", []() -> SC::ItemSerializer* { return new S3DMultiModelSerializer(); }},
    // indirect mesh builders
    {u"mesh_indirect",
     []() -> SC::ItemSerializer* { return new S3DIndirectMeshBuilderSerializer(); }},
};

// The controller kinds of the composer's item kinds.
const struct {
    const char16_t* m_pwszKey;
    SC::SimpleLoader::ControllerFactory m_pfnCreate;
} kFuzzControllerKinds[] = {
    {u"instance_entry", []() -> SC::Controller* { return new S3DInstanceEntryController(); }},
    {u"pose_track", []() -> SC::Controller* { return new S3DDynamicModelSerializer::PoseTrack(); }},
    {u"bone_ik", []() -> SC::Controller* { return new S3DDynamicModelSerializer::IKBoneTrack(); }},
    {u"space_referencer", []() -> SC::Controller* { return new S3DSpaceReferenceController(); }},
    {u"bullet_drawer", []() -> SC::Controller* { return new S3DBulletDrawController(); }},
    // mesh controllers
    {u"polyhedron", []() -> SC::Controller* { return new S3DPolyhedronMeshController(); }},
    {u"beam_renderer", []() -> SC::Controller* { return new S3DBulletRenderController(); }},
    // the standard shader and the standard mesh builder
    {u"standard_shader", []() -> SC::Controller* { return new S3DStandardShaderController(); }},
    {u"simple_mesh_builder", []() -> SC::Controller* { return new S3DStandardMeshController(); }},
    // bullet particles
    {u"bullet_particle", []() -> SC::Controller* { return new S3DBulletParticleController(); }},
};

// Every row's value as bytes.
std::string FuzzRowValues(SC::ParameterProperty& item) {
    std::string s;
    auto add = [&s](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
    const int32_t n = item.GetPropertyCount();
    for (int32_t i = 0; i < n; ++i) {
        switch (item.GetPropertyType(i)) {
            case SC::typeMatrix:
            case SC::typeRotation: {
                const S3DMatrix m = item.GetMatrix(i);
                add(&m, sizeof m);
                break;
            }
            case SC::typePosition:
            case SC::typeDirection:
            case SC::typeScale:
            case SC::typeColor: {
                const S3DVector v = item.GetVector(i);
                add(&v, sizeof v);
                break;
            }
            case SC::typeReal: {
                const double r = item.GetReal(i);
                add(&r, sizeof r);
                break;
            }
            case SC::typeInteger: {
                const int32_t k = item.GetInteger(i);
                add(&k, sizeof k);
                break;
            }
            case SC::typeBoolean:
                s.push_back(item.GetBoolean(i) ? '1' : '0');
                break;
            case SC::typeString:
            case SC::typeCommand: {
                const char16_t* p = item.GetString(i);
                for (; p != nullptr && *p != 0; ++p) {
                    add(p, 2);
                }
                s.push_back('|');
                break;
            }
            default:
                break;
        }
    }
    return s;
}

// The rows of the item and of its controllers.
std::string FuzzValues(SC::ItemSerializer& item) {
    std::string s = FuzzRowValues(item);
    for (int32_t k = 0; k < item.GetControllerCount(); ++k) {
        if (SC::Controller* c = item.GetController(k)) {
            s += '#';
            s += FuzzRowValues(*c);
        }
    }
    return s;
}

// Plays the item in a scene of its own and draws each frame: a space (or
// a composition) joins the root space, an item with a scene item puts
// that in it. The frame times step on from 0, then far past every key,
// then back to frame 3 (positioned) and on by one; the other applies are
// in playback mode, after an initial apply, and each is followed by the
// update of the controllers and the scene's.
void FuzzPlay(SC::ItemSerializer& item) {
    S3DScene scene;
    scene.m_clearColor = 0xFF203040u;
    S3DScene::Camera camera;
    camera.m_info.m_position = S3DVector(0.0, -2.0, -8.0);
    S3DScene::Space* pRoot = scene.GetRootSpace();
    pRoot->AddItem(&camera);
    scene.m_camera = &camera;
    S3DScene::Item* pSceneItem = nullptr;
    if (auto* pSpace = vslDynamicCast<S3DScene::Space>(static_cast<VSLObject*>(&item))) {
        pRoot->AddSpace(pSpace);
    } else if (auto* pCommon = vslDynamicCast<SC::ItemCommonSerializer>(&item)) {
        pSceneItem = pCommon->GetItem();
    } else {
        pSceneItem = vslDynamicCast<S3DScene::Item>(static_cast<VSLObject*>(&item));
    }
    if (pSceneItem != nullptr) {
        pRoot->AddItem(pSceneItem);
        if (auto* pCamera = vslDynamicCast<S3DScene::Camera>(pSceneItem)) {
            scene.m_camera = pCamera;
        }
    }
    qgx_fuzz::ComposerFuzzTarget target;
    item.ApplySequencers(0.0, 2);
    // frame 3 after the one far past the keys is a positioning (mode 1)
    const double kFrames[] = {0.0, 1.0, 8.5, 1.0e6, 3.0, 4.0};
    for (size_t i = 0; i < std::size(kFrames); ++i) {
        const double rFrame = kFrames[i];
        item.ApplySequencers(rFrame, i == 4 ? 1 : 0);
        item.UpdateControllers(nullptr, 16);
        pRoot->Update(nullptr, 16);
        target.Draw(scene);
    }
    scene.m_camera = nullptr;
    pRoot->RemoveAllItems();
    pRoot->RemoveAllSpaces();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 4) {
        return 0;
    }
    const uint8_t nChoice = pData[0];
    g_nFuzzControllerFlags = pData[1];
    const uint8_t nModes = pData[2];
    size_t nOffset = 3;
    double times[4] = {0.0, 5.5, -3.0, 1e9};
    for (int i = 0; i < 2 && nOffset + 8 <= nSize && (nChoice & 0x80) != 0; ++i, nOffset += 8) {
        std::memcpy(&times[i], pData + nOffset, 8);
    }

    SC::SimpleLoader loader;
    if ((nChoice & 1) != 0) {
        loader.RegisterController(u"ctl_a", FuzzMakeA);
    }
    if ((nChoice & 2) != 0) {
        loader.RegisterController(u"ctl_b", FuzzMakeB);
    }
    if ((nChoice & 4) != 0) {
        loader.RegisterController(u"controller", FuzzMakeBase);
    }
    for (const auto& k : kFuzzItemKinds) {
        loader.RegisterItem(k.m_pwszKey, k.m_pfnCreate);
    }
    for (const auto& k : kFuzzControllerKinds) {
        loader.RegisterController(k.m_pwszKey, k.m_pfnCreate);
    }

    SXMLDocument document;
    document.ReadBytes(pData + nOffset, static_cast<uint32_t>(nSize - nOffset));
    SXMLDocument* pRoot = nullptr;
    for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
        SXMLDocument* p = document.GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SXMLDocument::nodeElement) {
            pRoot = p;
            break;
        }
    }
    if (pRoot == nullptr) {
        return 0;
    }
    qgx_fuzz::ComposerFuzzBoundDocument(*pRoot);
    SXMLDocument* pItemElement = nullptr;
    for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i) {
        SXMLDocument* p = pRoot->GetChildAt(i);
        if (p == nullptr || p->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        const SSystem::SString* pName = p->FindAttribute(u"name");
        if (p->GetTag().CompareText(u"style") == 0 && pName != nullptr) {
            loader.AddStyle(pName->GetText(), *p);
        } else if (pItemElement == nullptr) {
            pItemElement = p;
        }
    }
    if (pItemElement == nullptr) {
        pItemElement = pRoot;
    }
    std::unique_ptr<SC::ItemSerializer> pItem(loader.CreateItem(pItemElement->GetTag().GetText()));
    if (pItem == nullptr) {
        pItem.reset(FuzzMakePlain());
    }
    std::unique_ptr<SC::ItemSerializer> pSelf(loader.CreateItem(pItemElement->GetTag().GetText()));
    if (pSelf == nullptr) {
        pSelf.reset(FuzzMakePlain());
    }
    pSelf->SetPlaybackRecordEnabled(false);
    for (SC::ItemSerializer* p : {pItem.get(), pSelf.get()}) {
        p->ReadXML(&loader, nullptr, nullptr, *pItemElement);
    }
    for (int32_t k = 0; k < pSelf->GetControllerCount(); ++k) {
        if (SC::Controller* c = pSelf->GetController(k)) {
            c->SetPlaybackRecordEnabled(false);
        }
    }
    for (SC::ItemSerializer* p : {pItem.get(), pSelf.get()}) {
        p->LinkAll(nullptr);
        p->ApplyInitial();
    }
    for (int i = 0; i < 4; ++i) {
        for (SC::ItemSerializer* p : {pItem.get(), pSelf.get()}) {
            p->ApplySequencers(times[i], (nModes >> (2 * i)) & 3);
            p->UpdateControllers(nullptr, 16);
        }
        if (FuzzValues(*pItem) != FuzzValues(*pSelf)) {
            __builtin_trap();
        }
    }
    S3DScene scene;
    for (int32_t nLayer = 0; nLayer < 3; ++nLayer) {
        scene.m_currentLayer = nLayer;
        pItem->DispatchLayerPass(&scene, nLayer);
        pItem->DispatchCollision(&scene, nullptr);
        pItem->DispatchRender(&scene, nullptr, 0, 0);
        pItem->DispatchBeforeDraw(&scene, nullptr, 0, 0);
        pItem->DispatchAfterDraw(&scene, nullptr, 0, 0);
        pItem->DispatchNotify(nullptr, nLayer);
    }
    S3DMatrix m;
    S3DVector v;
    pItem->GetRelativeTransform(m, v, nullptr);
    FuzzPlay(*pItem);
    SXMLDocument out;
    pItem->WriteXML(nullptr, out);
    SSystem::SString strText;
    out.ToString(strText);
    return 0;
}
