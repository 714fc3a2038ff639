// Whole composition documents from outside. The first bytes choose the
// times and modes of the applies and the paths looked up; the rest is the
// document, read by the composition loader with every kind registered so
// far (spaces with "children", styles, lights, cameras, models, inner
// compositions, timeline controllers, camera-relative spaces, dynamic
// cameras with their wiggle, offset and relation controllers, effect items,
// lens flares, the VR head-set controller, controller models and hand
// controllers, which get a device record whose poses, masks and indices come
// from the first bytes, particle emitters, shooters and multi-instance items
// with random rates and paths, sub-composition items showing a copy of the
// document itself, polyhedron mesh controllers on mesh buffer items, beam
// renderers with random profiles, level counts, divisions and shapes,
// standard mesh builders and standard shaders, bullet particle controllers
// and indirect mesh builders), with the document's budget cut down (see
// CompositionFuzzCutBudget). The composition is linked,
// applied at the times (with its jumps honoured), updated, its items of flag 0x8 prepared as the
// renderer does, searched with FindItem, FindSpace and ListItemPaths, its items given the
// "prerender" pass, then played from its start for a few frames (steps of
// one frame and larger ones, the last ones far past its keys) with each
// frame drawn by the software renderer into a small target, seen from a
// camera of the composition, and written back. The composition's items
// find the colours of qgx_fuzz::kComposerFuzzColours (and the materials of
// the document's "materials" element) in its material library, and the
// models "box" and "tetra" among its resources.
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/composer/kinds/s3d_dynamic_camera.h"
#include "common/composer/kinds/s3d_lens_flare_serializer.h"
#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/kinds/s3d_beam_renderer.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_effect_items.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/composer/vr/s3d_vr_items.h"
#include "common/system/s_xml_document.h"
#include "composer_fuzz_play.h"
// the billboard item
#include "common/composer/kinds/s3d_billboard_serializer.h"

using namespace MirelGL;
using SC = S3DSceneComposer;
using SSystem::SXMLDocument;

namespace {

// The ids and separators the random paths are made of.
const char16_t* const kCompositionFuzzParts[8] = {u"a", u"b", u"s", u"l", u"\\", u"@", u"m", u"c"};

std::u16string CompositionFuzzPath(uint32_t nBits) {
    std::u16string path;
    for (int i = 0; i < 8; ++i) {
        const uint32_t n = (nBits >> (3 * i)) & 7;
        if (n == 7 && i > 2) {
            break;
        }
        path += kCompositionFuzzParts[n];
    }
    return path;
}

// Points the VR items of an item (and its controllers) at the device; the
// indices come from the bits and may name records the device lacks.
void CompositionFuzzAttachDevice(SC::ItemSerializer* p, S3DVRDeviceState* pDevice, uint32_t nBits) {
    if (auto* pModel = vslDynamicCast<S3DVRControllerModelSerializer>(p)) {
        pModel->m_device = pDevice;
        pModel->m_trackedIndex = nBits & 3;
        pModel->m_controllerIndex = (nBits >> 2) & 3;
    }
    for (int32_t i = 0; i < p->GetControllerCount(); ++i) {
        SC::Controller* pController = p->GetController(i);
        if (auto* pHmd = vslDynamicCast<S3DCameraHMDPosition>(pController)) {
            pHmd->m_device = pDevice;
            pHmd->m_relative = static_cast<uint8_t>(nBits >> 4);
        }
        if (auto* pHand = vslDynamicCast<S3DVRHandController>(pController)) {
            pHand->m_device = pDevice;
            pHand->m_trackedIndex = (nBits >> 5) & 3;
            pHand->m_controllerIndex = (nBits >> 7) & 3;
            pHand->m_pointerEnabled = (nBits & 0x200) != 0;
            pHand->m_clickButton = (nBits >> 10) & 0x7F;
        }
    }
}

// Sets a beam renderer's profile, level count, divisions, strands and
// shape from the bits.
void CompositionFuzzBeam(S3DBulletRenderController& beam, uint32_t nBits, uint32_t nModes) {
    using BR = S3DBulletRenderController;
    beam.SetInteger(BR::propHeadIndex, int32_t(nBits & 7) - 2);
    beam.SetInteger(BR::propTailIndex, int32_t((nBits >> 3) & 7));
    beam.SetInteger(BR::propEndIndex, int32_t((nBits >> 6) & 15) - 1);
    beam.SetReal(BR::propTopThickness, double(nBits >> 10 & 3) * 0.5);
    beam.SetReal(BR::propEndThickness, double(int32_t(nBits >> 12 & 3) - 1));
    beam.SetReal(BR::propTopAlpha, double(nBits >> 14 & 3) * 0.6);
    // level counts from -8 to 55, now and then over the limit (refused)
    beam.SetInteger(BR::propColorDivision, (nBits & 0x80000000u) != 0 ? 300 : 0);
    beam.SetInteger(BR::propColorDivision, int32_t(nBits >> 16 & 0x3F) - 8);
    beam.SetInteger(BR::propHDivision,
                    (nModes & 1) != 0 ? int32_t(nBits >> 20) : int32_t(nBits >> 27));
    beam.SetInteger(BR::propCapDivision, int32_t(nBits >> 26) - 8);
    beam.SetInteger(BR::propThunderCount, int32_t(nModes >> 1 & 3));
    beam.SetReal(BR::propThunderJoint, double(int32_t(nModes >> 3 & 3) - 1) * 0.25);
    beam.SetReal(BR::propThunderWaveLen, double(nModes >> 5 & 3) * 2.0);
    beam.SetString(BR::propShapeType, (nModes & 0x80) != 0 ? u"tube" : u"band");
    beam.SetReal(28 + 4 * int32_t(nBits & 3), double(nModes >> 8 & 7) * 0.25);
}

// Keeps a run quick: the document's budget is cut down (the copies of
// "self" and of its sub-compositions share it), so that what a document
// builds, fires, copies and makes stays small and the refusals are
// explored as well; the real bounds are checked by the budget's table of
// hostile documents. Bullet items hold at most 2048 bullets and 1 MiB of
// them.
void CompositionFuzzCutBudget(SC::Composition& composition) {
    S3DComposerBudget* pBudget = composition.GetCompositionInfo()->GetBudget();
    pBudget->SetLimit(S3DComposerBudget::kindBuiltVertices, uint64_t(1) << 13);
    pBudget->SetLimit(S3DComposerBudget::kindBulletBytes, uint64_t(2) << 20);
    pBudget->SetLimit(S3DComposerBudget::kindInstances, 64);
    pBudget->SetLimit(S3DComposerBudget::kindImagePixels, uint64_t(1) << 16);
}

void CompositionFuzzCutBullets(SC::Composition& composition) {
    SSystem::SPointerArray<SC::ItemSerializer> bullets;
    composition.ListItems(bullets, &S3DBulletItemSerializer::m_RuntimeClass);
    for (uint32_t i = 0; i < bullets.GetLength(); ++i) {
        if (auto* p = vslDynamicCast<S3DBulletItemSerializer>(bullets.GetAt(i))) {
            p->m_nLiveLimit = 2048;
            p->m_nLiveByteLimit = uint64_t(1) << 20;
        }
    }
}

// Gives a composition the colours, the document's materials and the two
// models.
void CompositionFuzzResources(SC::Composition& composition, S3DMaterialLibrary& library) {
    SC::CompositionInfo* pInfo = composition.GetCompositionInfo();
    pInfo->m_pMaterialLibrary = &library;
    pInfo->m_resources.AddResource(
        u"box", static_cast<S3DRenderBufferInterface*>(
                    qgx_fuzz::ComposerFuzzModel(true, library.FindMaterial(u"red"))));
    pInfo->m_resources.AddResource(
        u"tetra", static_cast<S3DRenderBufferInterface*>(
                      qgx_fuzz::ComposerFuzzModel(false, library.FindMaterial(u"blue"))));
}

// Plays the composition from its start and draws each frame: steps of a
// frame and larger ones, then one far past every key, then back at frame 3
// and on by one, each followed by an update of a frame's time (16 ms: emitters given
// a minute at once would hand sub-composition items thousands of copies of
// their document) and a frame drawn from one of the composition's own
// cameras (picked by the bits; none now and then).
void CompositionFuzzPlay(SC::Composition& composition, uint32_t nBits) {
    S3DScene scene;
    scene.m_clearColor = 0xFF102030u;
    scene.GetRootSpace()->AddSpace(&composition);
    std::vector<S3DScene::Camera*> cameras;
    for (uint32_t i = 0; i < composition.GetItemCount(); ++i) {
        if (auto* pCamera = vslDynamicCast<S3DScene::Camera>(composition.GetItemAt(i))) {
            cameras.push_back(pCamera);
        }
    }
    if (!cameras.empty() && (nBits & 0x08000000u) == 0) {
        scene.m_camera = cameras[(nBits >> 20) % cameras.size()];
    }
    // beams of at most 16 vertices around and 4 cap rings: the passes
    // before have built the large ones (of up to 4095 around), and five
    // frames of those take seconds
    SSystem::SPointerArray<SC::ItemSerializer> bullets;
    composition.ListItems(bullets, &S3DBulletItemSerializer::m_RuntimeClass);
    for (uint32_t i = 0; i < bullets.GetLength(); ++i) {
        SC::ItemSerializer* p = bullets.GetAt(i);
        for (int32_t k = 0; p != nullptr && k < p->GetControllerCount(); ++k) {
            auto* pBeam = vslDynamicCast<S3DBulletRenderController>(p->GetController(k));
            if (pBeam == nullptr) {
                continue;
            }
            using BR = S3DBulletRenderController;
            if (pBeam->GetInteger(BR::propHDivision) > 16) {
                pBeam->SetInteger(BR::propHDivision, 16);
            }
            if (pBeam->GetInteger(BR::propCapDivision) > 4) {
                pBeam->SetInteger(BR::propCapDivision, 4);
            }
        }
    }
    qgx_fuzz::ComposerFuzzTarget target;
    composition.ApplyAt(0.0, 2);
    // the steps played; after the one far past the keys the composition
    // is positioned back at frame 3 and plays on from there
    const double kSteps[] = {0.0, 1.0, 7.5, 1.0e6, 0.0, 1.0};
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        if (i == 4) {
            composition.ApplyAt(3.0, 1);
        }
        composition.SetPlaying(true);
        composition.Advance(kSteps[i]);
        composition.Update(nullptr, 16);
        target.Draw(scene);
    }
    scene.m_camera = nullptr;
    scene.GetRootSpace()->RemoveAllSpaces();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 8) {
        return 0;
    }
    uint32_t nBits;
    std::memcpy(&nBits, pData, 4);
    const uint32_t nModes = pData[4] | (uint32_t(pData[5]) << 8);
    const size_t nOffset = 6;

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
    // the materials outlive the compositions that name them
    S3DMaterialLibrary library;
    qgx_fuzz::ComposerFuzzFillMaterials(library, pRoot);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(loader.Load(*pRoot));
    if (pComposition == nullptr) {
        return 0;
    }
    CompositionFuzzResources(*pComposition, library);
    CompositionFuzzCutBudget(*pComposition);
    CompositionFuzzCutBullets(*pComposition);
    // the items that draw numbers draw the same ones in every run
    pComposition->GetCompositionInfo()->m_nRandomState = nBits;
    // a copy of the document as the sub-composition "self", so that its
    // sub-composition items show it (and themselves) when linked
    if ((nBits & 0x40000000u) == 0) {
        if (SC::Composition* pSelf = loader.Load(*pRoot)) {
            pSelf->GetCompositionInfo()->m_nLengthFrames = (nBits >> 8) & 0xFF;
            CompositionFuzzResources(*pSelf, library);
            pSelf->GetCompositionInfo()->m_nRandomState = ~nBits;
            pComposition->GetCompositionInfo()->AddComposition(u"self", pSelf);
        }
    }
    pComposition->LinkAll(pComposition.get());
    // the host's VR record: poses and masks from the bits
    S3DVRDeviceState device;
    for (uint32_t k = 0; k < 2; ++k) {
        device.m_trackedPoses[k].m_flags = (nBits >> (12 + 2 * k)) & 3;
        device.m_trackedPoses[k].m_position[k] = static_cast<float>(nBits >> 24);
        device.m_controllers[k].m_flags = (nBits >> (16 + k)) & 1;
        device.m_controllers[k].m_buttons = uint64_t(nModes) << (k * 20);
    }
    device.m_headPose.m_flags = 3;
    device.m_headPose.m_position[2] = static_cast<float>(nBits & 0xFF);
    {
        SSystem::SObjectArray<SSystem::SString> vrPaths;
        pComposition->ListItemPaths(vrPaths, &SC::ItemSerializer::m_RuntimeClass, u"");
        for (uint32_t i = 0; i < vrPaths.GetLength(); ++i) {
            if (SC::ItemSerializer* p = pComposition->FindItem(vrPaths.GetAt(i)->GetText())) {
                CompositionFuzzAttachDevice(p, &device, nBits >> (i % 8));
            }
        }
    }
    uint32_t nSeed = nBits;
    for (int i = 0; i < 24; ++i) {
        nSeed = nSeed * 1664525u + 1013904223u;
        const double rTime = static_cast<double>(static_cast<int32_t>(nSeed >> 8) % 2000) / 4.0;
        const int32_t nMode = static_cast<int32_t>((nModes >> (i % 8) * 2) & 3);
        if ((nSeed & 0x10) != 0) {
            pComposition->SetPlaying(true);
            pComposition->Advance(1.0);
        } else {
            pComposition->ApplyAt(rTime, nMode);
        }
        pComposition->Update(nullptr, 16);
    }
    for (int i = 0; i < 16; ++i) {
        nSeed = nSeed * 1664525u + 1013904223u;
        const std::u16string path = CompositionFuzzPath(nSeed);
        pComposition->FindItem(path.c_str());
        pComposition->FindSpace(path.c_str());
    }
    SSystem::SObjectArray<SSystem::SString> paths;
    pComposition->ListItemPaths(paths, &SC::ItemSerializer::m_RuntimeClass, u"");
    for (uint32_t i = 0; i < paths.GetLength(); ++i) {
        if (SC::ItemSerializer* p = pComposition->FindItem(paths.GetAt(i)->GetText())) {
            // the renderer's pre-pass step of dynamic cameras (their
            // controllers), then the spaces that follow cameras
            if (auto* pCamera = vslDynamicCast<S3DDynamicCamera>(p)) {
                pCamera->Prepare(nullptr);
            }
            if (auto* pSpace = vslDynamicCast<S3DCameraRelativeSpace>(p)) {
                pSpace->UpdateFromCamera();
            }
            // the pre-render step and the "prerender" pass of the items that
            // hand particles or instances to other items
            if (auto* pItem = vslDynamicCast<S3DScene::Item>(p)) {
                if ((pItem->m_flags & s3dItemPrepare) != 0) {
                    pItem->Prepare(nullptr);
                }
                pItem->OnLayerPass(nullptr, s3dLayerPrerender);
            }
            // bullets: their collision entry, then steps against it
            if (auto* pBullets = vslDynamicCast<S3DBulletItemSerializer>(p)) {
                S3DCollision collision;
                pBullets->OnCollision(nullptr, &collision);
                for (int k = 0; k < 2; ++k) {
                    pBullets->S3DBulletItemInterface::Update(collision.GetCollider(), nullptr,
                                                             nullptr, 0.016f);
                }
            }
            // beam renderers: random profiles, level counts, divisions and
            // shapes (values outside the accepted ranges included)
            if (auto* pBullets = vslDynamicCast<S3DBulletItemSerializer>(p)) {
                for (int32_t k = 0; k < pBullets->GetControllerCount(); ++k) {
                    auto* pBeam =
                        vslDynamicCast<S3DBulletRenderController>(pBullets->GetController(k));
                    if (pBeam != nullptr) {
                        nSeed = nSeed * 1664525u + 1013904223u;
                        CompositionFuzzBeam(*pBeam, nSeed, nModes);
                    }
                }
            }
            S3DMatrix m;
            S3DVector v;
            p->GetTransform(m, v);
        }
    }
    // the effect items' passes: registration in the effect lists, the
    // depth of field's focus and the environment map's request (small
    // maps only, so that a run stays quick)
    S3DScene scene;
    S3DScene::Camera camera;
    scene.SetCamera(&camera);
    for (uint32_t i = 0; i < paths.GetLength(); ++i) {
        SC::ItemSerializer* p = pComposition->FindItem(paths.GetAt(i)->GetText());
        auto* pItem = vslDynamicCast<S3DScene::Item>(p);
        if (pItem == nullptr) {
            continue;
        }
        pItem->OnLayerPass(&scene, s3dLayerPrerender);
        if (auto* pMap = vslDynamicCast<S3DCubeEnvironmentMapSerializer>(p)) {
            if (pMap->GetInteger(S3DCubeEnvironmentMapSerializer::propCubemapWidth) <= 64) {
                pMap->Prepare(&scene);
                pMap->WithdrawRequest(&scene);
            }
        }
        if (auto* pFlare = vslDynamicCast<S3DLensFlareSerializer>(p)) {
            pFlare->DrawFlare(&scene, nullptr);
        }
        // billboards: their metrics and the direction seen from the camera
        if (auto* pBillboard = vslDynamicCast<S3DBillboardSerializer>(p)) {
            pBillboard->UpdateImageMetrics();
            pBillboard->ComputeDirection();
            pBillboard->OnLayerPass(&scene, s3dLayerPrerender2);
        }
    }
    scene.m_aboveEffectors.SetCount(0);
    scene.m_belowEffectors.SetCount(0);
    CompositionFuzzPlay(*pComposition, nBits);
    SXMLDocument out;
    pComposition->WriteDocument(out);
    SSystem::SString strText;
    out.ToString(strText);
    return 0;
}
