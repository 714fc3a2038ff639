// One lit scene (a wall, a floor and a sphere under a directional, a point
// and an ambient light) drawn by the software renderer and by the direct
// OpenGL renderer's per-vertex (Gouraud) program on llvmpipe. Both follow
// the same lighting: light = ambient lights + the material's ambient + each
// light's colour times its attenuation, |N.L| and the diffusion, applied to
// the lit colour above the shade colour. The software renderer keeps the
// light in whole 1/256 steps and truncates where OpenGL rounds, and it
// interpolates vertex colours linearly across the screen where OpenGL
// interpolates them in perspective; so inside the meshes the pictures agree
// within 10/255 per channel and on average within 4/255 (measured: 9 and
// about 2.9). Pixels beyond that must lie on edges, where the two rasterise
// differently (the software renderer samples pixels at whole coordinates,
// OpenGL at their centres). The pictures are kept as artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "common/graphics/s3d/s3d_software_renderer.h"
#include "s3d_lit_scene_support.h"
#include "s3d_opengl_renderer_support.h"
#include "support/artefact_png.h"

using namespace MirelGL;
using lit_scene::kLitHeight;
using lit_scene::kLitWidth;
using renderer_test::TestImage;

namespace {

class SoftwareOpenGLLitSceneTest : public qgx_test::OpenGLContextTest {};

}  // namespace

TEST_F(SoftwareOpenGLLitSceneTest, SoftwareRendererLightsAsTheGouraudProgram) {
    if (m_pContext == nullptr) {
        return;
    }
    g_mglglSettings.bStdGouraudShader = true;
    g_mglglSettings.bStdPhongShader = false;
    g_mglglSwitch.bGLSL = true;
    ASSERT_NE(m_pContext->GetDefaultProgram(1), nullptr);
    TestImage soft(kLitWidth, kLitHeight), gl(kLitWidth, kLitHeight);
    {
        S3DSoftwareRenderer renderer;
        ASSERT_EQ(renderer.AttachTargetImage(soft.get(), nullptr, nullptr), 0);
        // The render-state default (Gouraud shading, texture smoothing).
        lit_scene::DrawLitScene(renderer, 0x402);
        renderer.DetachTargetImage();
    }
    {
        S3DOpenGLDirectlyRenderer renderer;
        ASSERT_EQ(renderer.AttachTargetImage(gl.get(), nullptr, nullptr), 0);
        lit_scene::DrawLitScene(renderer, 0x402);
        renderer.DetachTargetImage();
    }
    const std::vector<uint32_t> a = soft.Pixels(), b = gl.Pixels();
    uint32_t nEdges = 0, nInterior = 0, nDark = 0;
    int nWorst = 0;
    double rSum = 0.0;
    std::vector<uint32_t> difference(a.size(), 0xFF000000u);
    for (int32_t y = 0; y < kLitHeight; ++y) {
        for (int32_t x = 0; x < kLitWidth; ++x) {
            const size_t i = size_t(y) * kLitWidth + x;
            nDark += (a[i] & 0xFFFFFF) == 0 ? 1 : 0;
            if (lit_scene::IsEdgeInEither(a, b, x, y)) {
                ++nEdges;
                continue;
            }
            const int d = renderer_test::ChannelDifference(a[i], b[i]);
            const uint32_t v = uint32_t(std::min(255, d * 24));
            difference[i] = 0xFF000000u | v << 16 | v << 8 | v;
            ++nInterior;
            rSum += d;
            nWorst = std::max(nWorst, d);
        }
    }
    qgx_test::SaveArtefactPng("lit_scene_software.png", a, kLitWidth, kLitHeight);
    qgx_test::SaveArtefactPng("lit_scene_opengl.png", b, kLitWidth, kLitHeight);
    qgx_test::SaveArtefactPng("lit_scene_software_opengl_difference.png", difference, kLitWidth,
                              kLitHeight);
    const double rMean = nInterior != 0 ? rSum / nInterior : 0.0;
    std::printf(
        "software against OpenGL: %u edge pixels, %u inside: mean %.2f/255, largest %d/255\n",
        nEdges, nInterior, rMean, nWorst);
    // A wall pixel lit by all three lights, as both light it.
    const uint32_t wallSoft = a[size_t(10) * kLitWidth + 10],
                   wallGL = b[size_t(10) * kLitWidth + 10];
    EXPECT_LE(renderer_test::ChannelDifference(wallSoft, wallGL), 4)
        << std::hex << wallSoft << " against " << wallGL;
    EXPECT_EQ(nDark, 0u);
    EXPECT_LT(double(nEdges) / double(a.size()), 0.08);
    EXPECT_LE(nWorst, 10);
    EXPECT_LE(rMean, 4.0);
}

// The shading flag each renderer starts with: the render-state record's
// 0x402 (Gouraud shading, texture smoothing) in the software renderer, whose
// lighting follows each material's own shading bits whatever the flag;
// 0x400 (texture smoothing only) in both OpenGL renderers, whose flag picks
// the program, so that lit materials are drawn unlit, in their full lit
// colour, until a program asks for lighting with 0x2 or 0x4. With 0x402 the
// OpenGL wall is lit as the software renderer lights it.
TEST_F(SoftwareOpenGLLitSceneTest, ShadingFlagDefaultsOfEachRenderer) {
    if (m_pContext == nullptr) {
        return;
    }
    g_mglglSettings.bStdGouraudShader = true;
    g_mglglSettings.bStdPhongShader = false;
    g_mglglSwitch.bGLSL = true;
    const auto wall = [](TestImage& image) { return image.Get(10, 10); };
    TestImage soft(kLitWidth, kLitHeight);
    {
        S3DSoftwareRenderer renderer;
        EXPECT_EQ(renderer.GetShadingFlag(), 0x402u);
        ASSERT_EQ(renderer.AttachTargetImage(soft.get(), nullptr, nullptr), 0);
        lit_scene::DrawLitScene(renderer, lit_scene::kKeepShadingFlag);
        renderer.DetachTargetImage();
    }
    {
        S3DOpenGLDirectlyRenderer renderer;
        EXPECT_EQ(renderer.GetShadingFlag(), 0x400u);
        TestImage flat(kLitWidth, kLitHeight), lit(kLitWidth, kLitHeight);
        ASSERT_EQ(renderer.AttachTargetImage(flat.get(), nullptr, nullptr), 0);
        lit_scene::DrawLitScene(renderer, lit_scene::kKeepShadingFlag);
        EXPECT_EQ(renderer.GetCurrentProgram(), m_pContext->GetDefaultProgram(0));  // unlit
        renderer.DetachTargetImage();
        EXPECT_EQ(wall(flat), 0xFFC0C0C0u);  // the wall's lit colour, no light
        ASSERT_EQ(renderer.AttachTargetImage(lit.get(), nullptr, nullptr), 0);
        lit_scene::DrawLitScene(renderer, 0x402);
        EXPECT_EQ(renderer.GetCurrentProgram(), m_pContext->GetDefaultProgram(1));  // Gouraud
        renderer.DetachTargetImage();
        EXPECT_LE(renderer_test::ChannelDifference(wall(lit), wall(soft)), 4)
            << std::hex << wall(lit) << " against " << wall(soft);
    }
    {
        S3DOpenGLBufferedRenderer renderer(m_pContext.get());
        EXPECT_EQ(renderer.GetShadingFlag(), 0x400u);
        TestImage flat(kLitWidth, kLitHeight);
        ASSERT_EQ(renderer.AttachTargetImage(flat.get(), nullptr, nullptr), 0);
        lit_scene::DrawLitScene(renderer, lit_scene::kKeepShadingFlag);
        renderer.DetachTargetImage();
        EXPECT_EQ(wall(flat), 0xFFC0C0C0u);
    }
}
