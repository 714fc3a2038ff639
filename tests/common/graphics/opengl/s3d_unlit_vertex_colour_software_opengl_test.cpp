// A mesh with vertex colour pairs under a material without shading bits,
// drawn by the software renderer and by the direct OpenGL renderer's unlit
// program on llvmpipe. Both put the pairs under the material's colours
// (adder += material adder x multiplier, multiplier = material multiplier x
// multiplier): a material of white multiplier and black adder, as the image
// no-shade materials are, keeps the vertex colours exactly, and an
// add-colour material over white pairs (particles) shows its add colour in
// both.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_software_renderer.h"
#include "s3d_opengl_renderer_support.h"

using namespace MirelGL;
using renderer_test::TestImage;

namespace {

constexpr int32_t kUnlitSize = 32;

class UnlitVertexColourTest : public qgx_test::OpenGLContextTest {};

// A square over the middle of the target at depth 4, every vertex with the
// same colour pair (null: none); the centre pixel after drawing it over
// opaque black.
template <typename Renderer>
uint32_t UnlitCentre(Renderer& renderer, TestImage& image, S3DMaterial* pMaterial,
                     const S3DColorTransform* pPair) {
    EXPECT_EQ(renderer.AttachTargetImage(image.get(), nullptr, nullptr), 0);
    renderer.FillClearTarget(0xFF000000, 0);
    const S3DProjectionScreen screen{kUnlitSize / 2.0f, kUnlitSize / 2.0f, 16.0f};
    renderer.SetProjectionScreen(screen, 1.0, 1.0);
    renderer.SetZClipRange(0.5, 50.0);
    renderer.Begin3DRenderer(0);
    const S3DFloatVector4 positions[4] = {{-3.0f, -3.0f, 4.0f, 1.0f},
                                          {3.0f, -3.0f, 4.0f, 1.0f},
                                          {3.0f, 3.0f, 4.0f, 1.0f},
                                          {-3.0f, 3.0f, 4.0f, 1.0f}};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    const S3DColorTransform none;
    const S3DColorTransform& pair = pPair != nullptr ? *pPair : none;
    const S3DColorTransform pairs[4] = {pair, pair, pair, pair};
    EXPECT_EQ(renderer.AddIndexedTriangleList(pMaterial, 0, 2, 4, positions, nullptr, nullptr,
                                              pPair != nullptr ? pairs : nullptr, indices),
              0);
    renderer.End3DRenderer(0);
    renderer.Finish();
    renderer.DetachTargetImage();
    return image.Get(kUnlitSize / 2, kUnlitSize / 2);
}

}  // namespace

TEST_F(UnlitVertexColourTest, PairsUnderAnUnlitMaterialInBothRenderers) {
    if (m_pContext == nullptr) {
        return;
    }
    g_mglglSwitch.bGLSL = true;
    ASSERT_NE(m_pContext->GetDefaultProgram(0), nullptr);
    struct Case {
        const char* pszName;
        uint64_t nFlags;
        uint32_t rgbMaterialMul, rgbMaterialAdd;
        bool bPairs;
        uint32_t nPairMul, nPairAdd;
        uint32_t nSoftware, nOpenGL;  // the centre pixels, 0xAARRGGBB
    } const cases[] = {
        // the image no-shade materials' colours: the pairs' adder, both (a
        // quarter of the target shows through)
        {"white multiplier, black adder", 0, 0xFFFFFF, 0x000000, true, 0xFF404040u, 0xFF203040u,
         0xFF203040u, 0xFF203040u},
        // red 0x20 + 0xC0 x 0x40 / 0xFF in both
        {"grey multiplier, red adder", 0, 0x808080, 0xC00000, true, 0xFF404040u, 0xFF203040u,
         0xFF503040u, 0xFF503040u},
        // without pairs both draw the material's colours
        {"no pairs", 0, 0x808080, 0xC00000, false, 0, 0, 0xFFC00000u, 0xFFC00000u},
        // particles: white pairs under an add-colour material, added
        {"add colour over white pairs", s3dSurfaceBlendAdd | s3dSurfaceNoWriteZBuffer, 0x000000,
         0xFF9020, true, 0xFFFFFFFFu, 0x00000000u, 0xFFFF9020u, 0xFFFF9020u},
        {"add colour over tinted pairs", 0, 0x000000, 0xFF9020, true, 0xFF808080u, 0xFF000010u,
         0xFF804820u, 0xFF804820u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        S3DColorTransform pair;
        pair.m_rgbMul = c.nPairMul;
        pair.m_rgbAdd = c.nPairAdd;
        S3DMaterial material;
        S3DSurfaceAttribute& s = material.m_face.attribute;
        s.nFlags = s3dSurfaceNoFogEffect | c.nFlags;  // no shading bits
        s.rgbColorMul = c.rgbMaterialMul;
        s.rgbColorAdd = c.rgbMaterialAdd;
        s.rgbShadeMul = 0;
        s.rgbShadeAdd = 0;
        TestImage soft(kUnlitSize, kUnlitSize), gl(kUnlitSize, kUnlitSize);
        S3DSoftwareRenderer software;
        const uint32_t nSoft = UnlitCentre(software, soft, &material, c.bPairs ? &pair : nullptr);
        S3DOpenGLDirectlyRenderer opengl;
        const uint32_t nGL = UnlitCentre(opengl, gl, &material, c.bPairs ? &pair : nullptr);
        // within a level: llvmpipe rounds the unlit program's sums
        EXPECT_LE(renderer_test::ChannelDifference(nSoft, c.nSoftware), 0)
            << std::hex << nSoft << " in the software renderer";
        EXPECT_LE(renderer_test::ChannelDifference(nGL, c.nOpenGL), 1)
            << std::hex << nGL << " in the unlit program";
    }
}
