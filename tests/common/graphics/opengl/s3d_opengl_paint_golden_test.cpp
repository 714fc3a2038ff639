// The 2D golden scene of the paint engine, as far as the direct OpenGL
// renderer paints it (fills, translucent and transformed fills, images
// with the blend functions and apply modes OpenGL has, rotated, scaled and
// bilinear images, an image mesh), drawn through the renderer on llvmpipe
// and compared with the software paint buffer's picture of the same calls.
// Colour channels may differ by 2/255; pixels beyond that must lie on edges,
// where OpenGL's rasterisation and sampling rules differ from the paint
// engine's. The counts are printed and all three pictures (ours, the
// reference, the difference) kept as artefacts.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/image/paint/mgl_paint_buffer.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "s3d_opengl_renderer_support.h"
#include "support/artefact_png.h"

using namespace MirelGL;
using renderer_test::TestImage;

namespace {

constexpr int32_t kGoldenWidth = 160;
constexpr int32_t kGoldenHeight = 120;

void PaintGoldenScene(MGLPaintContextInterface& pc, MGLImageObject* pSprite,
                      MGLImageObject* pRgb24) {
    pc.FillClearTarget(0xFF182030, 0);
    pc.FillRectangle(0, 0, 160, 24, 0xFF2040C0, 0, 0);
    const MGLVector2D tri[3] = {{10, 30}, {60, 40}, {25, 80}};
    pc.FillPolygon(tri, 3, 0xFFE0A020, 0, 0);
    const MGLVector2D quad[4] = {{30, 35}, {75, 30}, {80, 70}, {35, 75}};
    pc.FillPolygon(quad, 4, 0x80204080, 0, 0);
    pc.PushTransformation();
    pc.SetTransformation(MGLAffine(0.8660254f, 0.5f, -0.5f, 0.8660254f, 100, 28), 64);
    pc.FillRectangle(0, 0, 30, 14, 0xFF40E0E0, 0, 0);
    pc.PopTransformation();
    // Image paints: the functions and apply modes OpenGL blends.
    // (A move keeps no transparency in OpenGL: its copy blend replaces the
    // target with the faded source, where the paint engine mixes them; and a
    // straight-alpha source with transparency is faded twice, once by the
    // colour and once by the blend's source alpha.)
    const struct {
        uint32_t nFlags, nTransparency;
    } modes[] = {{0, 0},
                 {0, 90},
                 {paintFunctionAdd, 90},
                 {paintFunctionMul, 0},
                 {paintFunctionMove, 0},
                 {paintApplyColorMul, 0},
                 {paintApplyColorMul, 90},
                 {paintApplyAlphaMul, 0}};
    int x = 2;
    for (const auto& mode : modes) {
        MGLPaintParam param{};
        param.nFlags = mode.nFlags;
        param.ptPaint = MGLPoint{x, 84};
        param.rgbColorParam = 0xFF60A0E0;
        param.nTransparency = mode.nTransparency;
        pc.DrawImage(param, pSprite, nullptr);
        x += 12;
    }
    // Rotated and scaled bilinear paints, a scaled 24-bit source, a mesh.
    const MGLAffine rot(1.6f * 0.9396926f, 1.6f * 0.3420201f, -1.6f * 0.3420201f, 1.6f * 0.9396926f,
                        118, 52);
    MGLPaintParam param{};
    param.pAffine = &rot;
    pc.DrawImage(param, pSprite, nullptr);
    const MGLAffine big(2.5f, 0, 0, 1.5f, 60.5f, 104.25f);
    param.pAffine = &big;
    param.nFlags = paintUnsmoothStretch;
    pc.DrawImage(param, pRgb24, nullptr);
    const MGLVector2D mesh[9] = {{120, 100}, {135, 97},  {152, 101}, {118, 108}, {137, 110},
                                 {154, 106}, {121, 118}, {134, 116}, {155, 119}};
    param = MGLPaintParam{};
    pc.DrawMesh(mesh, nullptr, 2, 2, param, pSprite, nullptr);
    pc.Flush();
}

// True when the reference's 3 x 3 neighbourhood of the pixel spans more
// than 24/255 in a channel: the pixel lies on an edge of what was drawn.
bool IsGoldenEdge(const std::vector<uint32_t>& ref, int32_t x, int32_t y) {
    const uint32_t c = ref[size_t(y) * kGoldenWidth + x];
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int32_t nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= kGoldenWidth || ny >= kGoldenHeight) {
                continue;
            }
            if (renderer_test::ChannelDifference(ref[size_t(ny) * kGoldenWidth + nx], c) > 24) {
                return true;
            }
        }
    }
    return false;
}

// Where the picture is resampled (the rotated bilinear image, the scaled
// 24-bit image, the mesh): left, top, right, bottom. OpenGL samples texel
// centres and splits the mesh's cells along its own diagonal, so these
// differ inside as well; they are counted apart.
constexpr int32_t kGoldenResampled[3][4] = {
    {111, 50, 137, 77}, {58, 102, 78, 112}, {116, 95, 158, 120}};

bool IsGoldenResampled(int32_t x, int32_t y) {
    for (const auto& r : kGoldenResampled) {
        if (x >= r[0] && x < r[2] && y >= r[1] && y < r[3]) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The scene through the context's default program set, and through the
// small program of the other renderer tests installed in its place.
class OpenGLPaintGoldenTest : public qgx_test::OpenGLContextTest,
                              public testing::WithParamInterface<bool> {};

TEST_P(OpenGLPaintGoldenTest, SceneMatchesTheSoftwarePaintBuffer) {
    const bool bDefaultSet = GetParam();
    if (bDefaultSet) {
        ASSERT_NE(m_pContext->GetDefaultShader(0), nullptr);
    } else {
        ASSERT_TRUE(renderer_test::InstallPaintPrograms(m_pContext.get()));
    }
    const std::string prefix =
        bDefaultSet ? "opengl_paint_scene_default_set" : "opengl_paint_scene";
    TestImage sprite(9, 9);
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 9; ++x) {
            const uint32_t a = 80 + 20 * ((x + y) % 9);
            const uint32_t r = (a * (x * 28)) >> 8, g = (a * (y * 28)) >> 8, b = (a * 200) >> 8;
            sprite.Set(x, y, (a << 24) | (r << 16) | (g << 8) | b);
        }
    }
    TestImage rgb24(6, 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            rgb24.Set(x, y, 0xFF000000u | 0x102030u * static_cast<uint32_t>(x + 2 * y));
        }
    }
    TestImage reference(kGoldenWidth, kGoldenHeight);
    {
        MGLPaintBuffer pb;
        pb.SetWorkSlotCount(1);
        ASSERT_EQ(pb.AttachTargetImage(reference.get(), nullptr, nullptr), 0);
        PaintGoldenScene(pb, sprite.get(), rgb24.get());
        pb.DetachTargetImage();
    }
    TestImage drawn(kGoldenWidth, kGoldenHeight);
    {
        S3DOpenGLDirectlyRenderer renderer;
        ASSERT_EQ(renderer.AttachTargetImage(drawn.get(), nullptr, nullptr), 0);
        PaintGoldenScene(renderer, sprite.get(), rgb24.get());
        renderer.Finish();
        renderer.DetachTargetImage();
    }
    const std::vector<uint32_t> want = reference.Pixels();
    const std::vector<uint32_t> got = drawn.Pixels();
    std::vector<uint32_t> difference(want.size());
    uint32_t nBeyond = 0, nEdges = 0, nInterior = 0, nAlpha = 0, nResampled = 0;
    for (int32_t y = 0; y < kGoldenHeight; ++y) {
        for (int32_t x = 0; x < kGoldenWidth; ++x) {
            const size_t i = size_t(y) * kGoldenWidth + x;
            // Colour channels: the target's alpha follows OpenGL's blend of
            // the alpha channel (the multiply and straight-alpha functions
            // fold the source's alpha into it), which the paint engine keeps.
            const int d = renderer_test::ChannelDifference(want[i] & 0xFFFFFF, got[i] & 0xFFFFFF);
            nAlpha += renderer_test::ChannelDifference(want[i] >> 24, got[i] >> 24) > 2 ? 1 : 0;
            const bool bEdge = IsGoldenEdge(want, x, y);
            nEdges += bEdge ? 1 : 0;
            const uint32_t v = uint32_t(std::min(255, d * 8));
            difference[i] = 0xFF000000u | v << 16 | v << 8 | v;
            if (d > 2) {
                ++nBeyond;
                if (IsGoldenResampled(x, y)) {
                    ++nResampled;
                } else {
                    nInterior += bEdge ? 0 : 1;
                }
            }
        }
    }
    qgx_test::SaveArtefactPng(prefix + ".png", got, kGoldenWidth, kGoldenHeight);
    qgx_test::SaveArtefactPng(prefix + "_reference.png", want, kGoldenWidth, kGoldenHeight);
    qgx_test::SaveArtefactPng(prefix + "_difference.png", difference, kGoldenWidth, kGoldenHeight);
    const double rShare = double(nBeyond) / double(want.size());
    const uint32_t nOnEdges = nBeyond - nResampled - nInterior;
    const double rEdgeShare = double(nOnEdges) / double(want.size());
    std::printf(
        "OpenGL paint scene (%s): %u of %zu pixels beyond 2/255 (%.2f%%): %u on edges "
        "(%.2f%% of the picture, %u edge pixels in all), %u inside resampled images, "
        "%u elsewhere; alpha beyond 2/255 in %u pixels\n",
        bDefaultSet ? "default program set" : "test program", nBeyond, want.size(), rShare * 100.0,
        nOnEdges, rEdgeShare * 100.0, nEdges, nResampled, nInterior, nAlpha);
    EXPECT_EQ(nInterior, 0u);
    EXPECT_LT(rEdgeShare, 0.05);
}

// A fill right after an image is the fill's colour, not the image's
// texture; a straight-alpha picture (colours not multiplied by alpha, as
// read from a file) leaves the target where it is transparent, whatever
// colour its transparent pixels keep.
TEST_P(OpenGLPaintGoldenTest, FillAfterAnImageAndAStraightAlphaPicture) {
    if (GetParam()) {
        ASSERT_NE(m_pContext->GetDefaultShader(0), nullptr);
    } else {
        ASSERT_TRUE(renderer_test::InstallPaintPrograms(m_pContext.get()));
    }
    TestImage opaque(4, 4);
    opaque.Fill(0xFFC02020u);
    TestImage straight(4, 4, formatARGB | formatFlagNoProductOfAlpha);
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 4; ++x) {
            straight.Set(x, y, (x < 2 ? 0x00000000u : 0xFF000000u) | 0xFFE03Au);
        }
    }
    straight.get()->FlushRect(nullptr);
    TestImage target(16, 8);
    target.Fill(0xFF00A000u);
    {
        S3DOpenGLDirectlyRenderer renderer;
        ASSERT_EQ(renderer.AttachTargetImage(target.get(), nullptr, nullptr), 0);
        MGLPaintParam param{};
        param.nFlags = paintSmoothStretch;
        ASSERT_EQ(renderer.DrawImage(param, opaque.get(), nullptr), 0);
        renderer.FillRectangle(8, 0, 8, 4, 0xFF2050A0u, 0, paintSmoothStretch);
        param.ptPaint = MGLPoint{0, 4};
        ASSERT_EQ(renderer.DrawImage(param, straight.get(), nullptr), 0);
        renderer.FillRectangle(8, 4, 8, 4, 0x80402010u, 0, 0);
        renderer.Finish();
        renderer.DetachTargetImage();
    }
    const struct {
        int32_t x, y;
        uint32_t rgb;
    } expected[] = {
        {1, 1, 0xC02020},   // the image
        {12, 2, 0x2050A0},  // the fill after it
        {0, 6, 0x00A000},   // the picture's transparent half
        {3, 6, 0xFFE03A},   // its opaque half
        {12, 6, 0x406F10},  // a translucent fill: 0x402010 + half the target
    };
    for (const auto& e : expected) {
        EXPECT_LE(renderer_test::ChannelDifference(target.Get(e.x, e.y) & 0xFFFFFF, e.rgb), 2)
            << e.x << "," << e.y << std::hex << " " << target.Get(e.x, e.y);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, OpenGLPaintGoldenTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "DefaultProgramSet" : "TestProgram";
                         });
