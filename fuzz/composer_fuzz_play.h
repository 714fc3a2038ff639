// What the composer targets share: the bounds that keep a document quick
// to play (cut in the document, so that every copy read from it is cut),
// and what they hand to the items they load so that those can draw: a
// material library of plain colours (and of the "material" children of a
// document's "materials" element), two small models drawn in those
// colours, and a small software render target that frames of a scene are
// drawn into (32 x 24 pixels with a depth image, drawn by the calling
// thread alone).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/graphics/s3d/s3d_software_renderer.h"
#include "common/image/mgl_image.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/s3d_scene.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"

namespace qgx_fuzz {

// The value of an attribute as the integer rows of items and controllers
// read it: the text up to its first 0 unit, a leading number with what
// follows it ignored, wrapped to 32 bits; false when it reads as none.
inline bool ComposerFuzzRowInteger(const SSystem::SString& value, int32_t& n) {
    const SSystem::SString text(value.GetText());
    if (text.IsEmpty()) {
        return false;
    }
    bool bError = true;
    const int64_t n64 = text.ParseInteger(10, true, &bError);
    n = static_cast<int32_t>(static_cast<uint32_t>(n64));
    return !bError;
}

// Keeps a run quick: the values of "swell_div" elements (their own and
// their sequencers' keys) above 4096 are cut below it in the document, so
// that every copy read from it has them cut: faces of up to 2^24 vertices
// each take seconds under the sanitizers (the controller's refusal of
// larger ones is checked by its tests).
inline void ComposerFuzzBoundSwellDiv(SSystem::SXMLDocument& root) {
    std::vector<std::pair<SSystem::SXMLDocument*, bool>> stack = {{&root, false}};
    while (!stack.empty()) {
        auto [p, bInside] = stack.back();
        stack.pop_back();
        bInside = bInside || p->GetTag().CompareText(u"swell_div") == 0;
        const SSystem::SString* pValue = bInside ? p->FindAttribute(u"value") : nullptr;
        if (pValue != nullptr) {
            // read both ways (as a real and as the integer rows read it):
            // text with stray bytes can read apart
            const double r = p->GetAttributeReal(u"value", 0.0);
            int32_t n = 0;
            if (ComposerFuzzRowInteger(*pValue, n) && n > 4096) {
                p->SetAttributeInteger(u"value", n % 4096);
            } else if (r > 4096.0) {
                p->SetAttributeInteger(u"value",
                                       std::isfinite(r) ? int64_t(std::fmod(r, 4096.0)) : 4096);
            }
        }
        for (uint32_t i = 0; i < p->GetChildCount(); ++i) {
            if (SSystem::SXMLDocument* q = p->GetChildAt(i)) {
                stack.push_back({q, bInside});
            }
        }
    }
}

// Keeps a run quick: "horz_div" and "vert_div" values (their own and their
// sequencers' keys) from 256 up to 2^23, which let a standard mesh build a
// grid of up to 2^24 vertices (about 2 GB with the buffer's copies), are cut
// below 256 in the document, so that every copy read from it has them cut;
// larger ones, which the controller refuses, stay.
inline void ComposerFuzzBoundGridDivisions(SSystem::SXMLDocument& root) {
    std::vector<std::pair<SSystem::SXMLDocument*, bool>> pending = {{&root, false}};
    while (!pending.empty()) {
        auto [p, bDivision] = pending.back();
        pending.pop_back();
        bDivision = bDivision || p->GetTag().CompareText(u"horz_div") == 0 ||
                    p->GetTag().CompareText(u"vert_div") == 0;
        const SSystem::SString* pValue = bDivision ? p->FindAttribute(u"value") : nullptr;
        int32_t nDiv = 0;
        if (pValue != nullptr && ComposerFuzzRowInteger(*pValue, nDiv) && nDiv >= 256 &&
            nDiv <= (1 << 23)) {
            p->SetAttributeInteger(u"value", nDiv % 256);
        }
        for (uint32_t i = 0; i < p->GetChildCount(); ++i) {
            if (SSystem::SXMLDocument* q = p->GetChildAt(i)) {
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
inline double ComposerFuzzLeadingReal(const char16_t* pwsz) {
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

inline void ComposerFuzzBoundParticleRates(SSystem::SXMLDocument& root) {
    constexpr double kBound = 4096.0;
    std::vector<std::pair<SSystem::SXMLDocument*, bool>> stack = {{&root, false}};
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
                                      ComposerFuzzLeadingReal(pValue->GetText()));
            if (r > kBound) {
                p->SetAttributeReal(u"value", std::isfinite(r) ? std::fmod(r, kBound) : kBound);
            }
        }
        for (uint32_t i = 0; i < p->GetChildCount(); ++i) {
            if (SSystem::SXMLDocument* q = p->GetChildAt(i)) {
                stack.push_back({q, bInside});
            }
        }
    }
}

// Every bound above.
inline void ComposerFuzzBoundDocument(SSystem::SXMLDocument& root) {
    ComposerFuzzBoundSwellDiv(root);
    ComposerFuzzBoundGridDivisions(root);
    ComposerFuzzBoundParticleRates(root);
}

// The colours a document may name: lit by vertex and by pixel, unlit,
// added over what lies behind, and half transparent. An untextured surface
// shows its add colour; the multiply colour is what it lets through (glass
// tints what lies behind it).
struct ComposerFuzzColour {
    const char16_t* m_pwszName;
    uint64_t m_nFlags;
    uint32_t m_rgbMul;
    uint32_t m_rgbAdd;
    int32_t m_nTransparency;
};
inline constexpr ComposerFuzzColour kComposerFuzzColours[] = {
    {u"red", MirelGL::s3dSurfaceGouraudShading, 0x000000, 0xE03020, 0},
    {u"green", MirelGL::s3dSurfacePhongShading, 0x000000, 0x30C040, 0},
    {u"blue", MirelGL::s3dSurfaceNoShading, 0x000000, 0x3050E0, 0},
    {u"glow", MirelGL::s3dSurfaceBlendAdd | MirelGL::s3dSurfaceNoWriteZBuffer, 0x000000, 0xFF9020,
     0},
    {u"glass", MirelGL::s3dSurfaceGouraudShading | MirelGL::s3dSurfaceHintOfAlpha, 0x80C0FF,
     0x000000, 128},
};

// Fills the library with the colours, then reads the "materials" children
// of the document element (their "material" entries; names already there
// keep their colour).
inline void ComposerFuzzFillMaterials(MirelGL::S3DMaterialLibrary& library,
                                      SSystem::SXMLDocument* pRoot) {
    for (const ComposerFuzzColour& c : kComposerFuzzColours) {
        MirelGL::S3DSurfaceAttribute a;
        a.nFlags = c.m_nFlags;
        a.rgbColorMul = c.m_rgbMul;
        a.rgbColorAdd = c.m_rgbAdd;
        a.nAmbient = 64;
        a.nDiffusion = 200;
        a.nSpecular = 64;
        a.nSpecularSize = 8;
        a.nTransparency = c.m_nTransparency;
        library.AddMaterial(c.m_pwszName, new MirelGL::S3DMaterial(a));
    }
    for (uint32_t i = 0; pRoot != nullptr && i < pRoot->GetChildCount(); ++i) {
        SSystem::SXMLDocument* p = pRoot->GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SSystem::SXMLDocument::nodeElement &&
            p->GetTag().CompareText(u"materials") == 0) {
            library.ReadXML(p, nullptr);
        }
    }
}

// A model of one indexed triangle list in the material: a box of 2 x 2 x 2
// units ("box") or a tetrahedron ("tetra"), centred on its origin, with
// normals pointing out from the centre.
inline MirelGL::S3DModelBuffer* ComposerFuzzModel(bool bBox, MirelGL::S3DMaterial* pMaterial) {
    static const ::S3DFloatVector4 kBox[8] = {{-1, -1, -1, 1}, {1, -1, -1, 1}, {1, 1, -1, 1},
                                              {-1, 1, -1, 1},  {-1, -1, 1, 1}, {1, -1, 1, 1},
                                              {1, 1, 1, 1},    {-1, 1, 1, 1}};
    static const uint32_t kBoxIndices[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                             2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3};
    static const ::S3DFloatVector4 kTetra[4] = {
        {1, 1, 1, 1}, {-1, -1, 1, 1}, {-1, 1, -1, 1}, {1, -1, -1, 1}};
    static const uint32_t kTetraIndices[12] = {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2};
    const ::S3DFloatVector4* pPositions = bBox ? kBox : kTetra;
    const uint32_t nVertices = bBox ? 8 : 4;
    ::S3DFloatVector4 normals[8];
    for (uint32_t i = 0; i < nVertices; ++i) {
        // every corner lies sqrt(3) from the centre
        const float k = 0.57735027f;
        normals[i] = {pPositions[i].x * k, pPositions[i].y * k, pPositions[i].z * k, 0.0f};
    }
    auto* pModel = new MirelGL::S3DModelBuffer();
    pModel->AddIndexedTriangleList(pMaterial, 0, bBox ? 12 : 4, nVertices, pPositions, normals,
                                   nullptr, nullptr, bBox ? kBoxIndices : kTetraIndices);
    return pModel;
}

// The small target: an ARGB image and its depth image, drawn into by a
// software renderer on the calling thread alone.
class ComposerFuzzTarget {
public:
    static constexpr int32_t kWidth = 32;
    static constexpr int32_t kHeight = 24;

    ComposerFuzzTarget() {
        m_image.CreateImage(kWidth, kHeight, MirelGL::formatARGB, 32, 0, 1, 0);
        m_depth.CreateImage(kWidth, kHeight, MirelGL::formatZ, 32, 0, 1, 0);
        m_renderer.SetWorkerLimit(1);
    }

    // One frame of the scene from its camera, cleared first; the scene
    // detaches the target when the frame is drawn.
    void Draw(MirelGL::S3DScene& scene) {
        if (m_renderer.AttachTargetImage(&m_image, &m_depth, nullptr) != 0) {
            return;
        }
        MirelGL::S3DProjectionScreen screen;
        screen.xCenter = kWidth / 2.0f;
        screen.yCenter = kHeight / 2.0f;
        screen.rDistance = 24.0f;
        m_renderer.SetProjectionScreen(screen, 1.0, 1.0);
        m_renderer.SetZClipRange(0.5, 1000.0);
        scene.RenderFrame(&m_renderer, true, 0, 0);
    }

    MirelGL::S3DSoftwareRenderer& GetRenderer() { return m_renderer; }

private:
    MirelGL::MGLImage m_image;
    MirelGL::MGLImage m_depth;
    MirelGL::S3DSoftwareRenderer m_renderer;
};

}  // namespace qgx_fuzz
