// A small lit 3D scene drawn by the direct OpenGL renderer twice: through
// the fixed-function pipeline (OpenGL's own per-vertex lighting) and
// through the per-vertex (Gouraud) program of the default program set.
// Both light per vertex, so the pictures agree within 2/255 per channel;
// pixels beyond that must lie on edges, where the two paths rasterise and
// interpolate differently. All three pictures are kept as artefacts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "s3d_lit_scene_support.h"
#include "s3d_opengl_renderer_support.h"
#include "support/artefact_png.h"

using namespace MirelGL;
using renderer_test::TestImage;

namespace {

using lit_scene::kLitHeight;
using lit_scene::kLitWidth;

void DrawLitScene(S3DOpenGLDirectlyRenderer& renderer, TestImage& target) {
    ASSERT_EQ(renderer.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    // Gouraud program, or fixed-function lighting with smoothing.
    lit_scene::DrawLitScene(renderer, 0x2 | 0x80 | 0x400);
    renderer.DetachTargetImage();
}

class OpenGLLitSceneTest : public qgx_test::OpenGLContextTest {};

}  // namespace

TEST_F(OpenGLLitSceneTest, FixedFunctionAndGouraudProgramAgree) {
    if (m_pContext == nullptr) {
        return;
    }
    g_mglglSettings.bStdGouraudShader = true;
    g_mglglSettings.bStdPhongShader = false;
    ASSERT_NE(m_pContext->GetDefaultProgram(1), nullptr);

    TestImage fixed(kLitWidth, kLitHeight), shaded(kLitWidth, kLitHeight);
    {
        g_mglglSwitch.bGLSL = false;
        S3DOpenGLDirectlyRenderer renderer;
        DrawLitScene(renderer, fixed);
        EXPECT_EQ(renderer.GetCurrentProgram(), nullptr);
    }
    {
        g_mglglSwitch.bGLSL = true;
        S3DOpenGLDirectlyRenderer renderer;
        DrawLitScene(renderer, shaded);
    }
    const std::vector<uint32_t> a = fixed.Pixels();
    const std::vector<uint32_t> b = shaded.Pixels();
    std::vector<uint32_t> difference(a.size());
    uint32_t nBeyond = 0, nEdges = 0, nInterior = 0, nDark = 0;
    int nWorst = 0;
    for (int32_t y = 0; y < kLitHeight; ++y) {
        for (int32_t x = 0; x < kLitWidth; ++x) {
            const size_t i = size_t(y) * kLitWidth + x;
            const int d = renderer_test::ChannelDifference(a[i], b[i]);
            nDark += (a[i] & 0xFFFFFF) == 0 ? 1 : 0;
            const uint32_t v = uint32_t(std::min(255, d * 8));
            difference[i] = 0xFF000000u | v << 16 | v << 8 | v;
            if (d <= 2) {
                continue;
            }
            ++nBeyond;
            if (lit_scene::IsEdgeInEither(a, b, x, y)) {
                ++nEdges;
            } else {
                ++nInterior;
                nWorst = std::max(nWorst, d);
            }
        }
    }
    qgx_test::SaveArtefactPng("opengl_lit_scene_fixed.png", a, kLitWidth, kLitHeight);
    qgx_test::SaveArtefactPng("opengl_lit_scene_shader.png", b, kLitWidth, kLitHeight);
    qgx_test::SaveArtefactPng("opengl_lit_scene_difference.png", difference, kLitWidth, kLitHeight);
    std::printf(
        "OpenGL lit scene: %u of %zu pixels beyond 2/255: %u on edges, %u inside "
        "(largest %d/255)\n",
        nBeyond, a.size(), nEdges, nInterior, nWorst);
    // The scene covers the picture: nothing is left black.
    EXPECT_EQ(nDark, 0u);
    EXPECT_EQ(nInterior, 0u);
    EXPECT_LT(double(nEdges) / double(a.size()), 0.03);
}
