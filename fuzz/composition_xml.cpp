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
// and indirect mesh builders). The composition is linked,
// applied at the times (with its jumps honoured), updated, its items of flag 0x8 prepared as the
// renderer does, searched with FindItem, FindSpace and ListItemPaths, its items given the
// "prerender" pass, and written back.
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Keeps a run quick: the values of "swell_div" elements (their own and
// their sequencers' keys) above 4096 are cut below it in the document, so
// that every copy read from it has them cut: faces of up to 2^24 vertices
// each take seconds under the sanitizers (the controller's refusal of
// larger ones is checked by its tests).
void CompositionFuzzBoundSwellDiv(SXMLDocument& root) {
    std::vector<std::pair<SXMLDocument*, bool>> stack = {{&root, false}};
    while (!stack.empty()) {
        auto [p, bInside] = stack.back();
        stack.pop_back();
        bInside = bInside || p->GetTag().CompareText(u"swell_div") == 0;
        if (bInside && p->FindAttribute(u"value") != nullptr) {
            // read both ways (as a real and as the integer rows read it,
            // wrapped to 32 bits): text with stray bytes can read apart
            const double r = p->GetAttributeReal(u"value", 0.0);
            const auto n =
                static_cast<int32_t>(static_cast<uint32_t>(p->GetAttributeInteger(u"value", 0)));
            if (n > 4096) {
                p->SetAttributeInteger(u"value", n % 4096);
            } else if (r > 4096.0) {
                p->SetAttributeInteger(u"value",
                                       std::isfinite(r) ? int64_t(std::fmod(r, 4096.0)) : 4096);
            }
        }
        for (uint32_t i = 0; i < p->GetChildCount(); ++i) {
            if (SXMLDocument* q = p->GetChildAt(i)) {
                stack.push_back({q, bInside});
            }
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

// Keeps a run quick: "horz_div" and "vert_div" values (their own and their
// sequencers' keys) from 256 up to 2^23, which let a standard mesh build a
// grid of up to 2^24 vertices (about 2 GB with the buffer's copies), are cut
// below 256 in the document, so that every copy read from it has them cut;
// larger ones, which the controller refuses, stay.
void CompositionFuzzBoundGridDivisions(SXMLDocument& root) {
    std::vector<std::pair<SXMLDocument*, bool>> pending = {{&root, false}};
    while (!pending.empty()) {
        auto [p, bDivision] = pending.back();
        pending.pop_back();
        bDivision = bDivision || p->GetTag().CompareText(u"horz_div") == 0 ||
                    p->GetTag().CompareText(u"vert_div") == 0;
        const SSystem::SString* pValue = bDivision ? p->FindAttribute(u"value") : nullptr;
        if (pValue != nullptr) {
            // read as the integer rows read it: wrapped to 32 bits
            bool bError = true;
            const int64_t n = pValue->ParseInteger(10, true, &bError);
            const int32_t nDiv = static_cast<int32_t>(static_cast<uint32_t>(n));
            if (!bError && nDiv >= 256 && nDiv <= (1 << 23)) {
                p->SetAttributeInteger(u"value", nDiv % 256);
            }
        }
        for (uint32_t i = 0; i < p->GetChildCount(); ++i) {
            if (SXMLDocument* q = p->GetChildAt(i)) {
                pending.push_back({q, bDivision});
            }
        }
    }
}

// Keeps a run quick: particle rates ("gen_count" of shooters,
// "emission_count" of emitters) and batteries' "fire_count", their own
// values and their sequencers' keys, above 4096 are cut below it in the
// document (a battery at the cap every update fills the bullet item's live
// limit of 2^20 within a run). At the
// emitter's limits (65,536 particles an update, 2^20 alive) every emitter
// could ask for about a million particle steps an update, and a run's 60
// updates of such emitters take many seconds under the sanitizers; the
// limits themselves are checked by the emitter's and shooter's tests.
// The number a text starts with (blanks before it skipped), as strtod reads
// it; 0 when it starts with none.
double CompositionFuzzLeadingReal(const char16_t* pwsz) {
    char buf[80];
    size_t n = 0;
    while (*pwsz != 0 && *pwsz <= 0x20) {
        ++pwsz;
    }
    for (; n + 1 < sizeof(buf) && pwsz[n] != 0 && pwsz[n] < 0x80; ++n) {
        buf[n] = static_cast<char>(pwsz[n]);
    }
    buf[n] = 0;
    const double r = std::strtod(buf, nullptr);
    return std::isnan(r) ? 0.0 : r;
}

void CompositionFuzzBoundParticleRates(SXMLDocument& root) {
    constexpr double kBound = 4096.0;
    std::vector<std::pair<SXMLDocument*, bool>> stack = {{&root, false}};
    while (!stack.empty()) {
        auto [p, bInside] = stack.back();
        stack.pop_back();
        bInside = bInside || p->GetTag().CompareText(u"gen_count") == 0 ||
                  p->GetTag().CompareText(u"emission_count") == 0 ||
                  p->GetTag().CompareText(u"fire_count") == 0;
        if (const SSystem::SString* pValue = bInside ? p->FindAttribute(u"value") : nullptr) {
            // the larger of the document's reading and the number the text
            // starts with: a value with stray bytes after it ("1e30emi")
            // reads as 0 here and as its leading number in a row
            const double r = std::max(p->GetAttributeReal(u"value", 0.0),
                                      CompositionFuzzLeadingReal(pValue->GetText()));
            if (r > kBound) {
                p->SetAttributeReal(u"value", std::isfinite(r) ? std::fmod(r, kBound) : kBound);
            }
        }
        for (uint32_t i = 0; i < p->GetChildCount(); ++i) {
            if (SXMLDocument* q = p->GetChildAt(i)) {
                stack.push_back({q, bInside});
            }
        }
    }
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
    CompositionFuzzBoundSwellDiv(*pRoot);
    CompositionFuzzBoundGridDivisions(*pRoot);
    CompositionFuzzBoundParticleRates(*pRoot);
    S3DCompositionLoader loader;
    std::unique_ptr<SC::Composition> pComposition(loader.Load(*pRoot));
    if (pComposition == nullptr) {
        return 0;
    }
    // a copy of the document as the sub-composition "self", so that its
    // sub-composition items show it (and themselves) when linked
    if ((nBits & 0x40000000u) == 0) {
        if (SC::Composition* pSelf = loader.Load(*pRoot)) {
            pSelf->GetCompositionInfo()->m_nLengthFrames = (nBits >> 8) & 0xFF;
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
    for (int i = 0; i < 60; ++i) {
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
                for (int k = 0; k < 4; ++k) {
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
    SXMLDocument out;
    pComposition->WriteDocument(out);
    SSystem::SString strText;
    out.ToString(strText);
    return 0;
}
