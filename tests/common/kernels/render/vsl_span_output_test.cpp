// Output and edge stages of the SSE span pipeline and the output-stage table.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "common/kernels/render/vsl_rasterizer.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/render/vsl_span_sse.h"
#include "span_sse_test_support.h"

namespace {

using namespace RenderTest;
using VSLSpanSSE::kOutputStages;

uint32_t Bgra(uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
    return b | g << 8 | r << 16 | a << 24;
}

uint32_t Gray(uint32_t v) {
    return Bgra(v, v, v, v);
}

uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

float FromBits(uint32_t v) {
    return std::bit_cast<float>(v);
}

// What the test texel stage puts into the pixel-pair buffer, by column.
constexpr int kColumns = 96;
uint32_t g_color[kColumns];
uint32_t g_factor[kColumns];
float g_depth[kColumns];

void FillPairsStage(VSLRenderEngine* e) {
    const VSLSpanWalkerState& w = e->sseSpan.walker;
    auto* pairs = reinterpret_cast<VSLPixelPair*>(e->pPixelPairs);
    for (int32_t x = w.xs; x <= w.xe + 1; ++x) {
        VSLPixelPair& p = pairs[(x - w.xs) >> 1];
        std::memcpy(p.color[(x - w.xs) & 1], &g_color[x], 4);
        std::memcpy(p.factor[(x - w.xs) & 1], &g_factor[x], 4);
        p.depth[(x - w.xs) & 1] = g_depth[x];
    }
}

class OutputStages : public SpanFixture {
protected:
    void SetUp() override {
        SpanFixture::SetUp();
        Source(Gray(200), 0, 4.0f);
    }
    static void Source(uint32_t color, uint32_t factor, float depth) {
        for (int i = 0; i < kColumns; ++i)
            g_color[i] = color, g_factor[i] = factor, g_depth[i] = depth;
    }
    int Draw(uint32_t j, PFN_VSL_SPAN_STAGE pfnEdge = nullptr) {
        return Run(kOutputStages[j].nWalkerCount, FillPairsStage, kOutputStages[j].pfnStage,
                   pfnEdge);
    }
};

TEST(OutputStageTable, WalkerCountsAndSharedStages) {
    const uint32_t counts[24] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 4,
                                 2, 2, 4, 4, 3, 3, 1, 3, 3, 3, 3, 3};
    for (int j = 0; j < 24; ++j) {
        EXPECT_EQ(kOutputStages[j].nWalkerCount, counts[j]) << j;
        EXPECT_NE(kOutputStages[j].pfnStage, nullptr) << j;
    }
    // Entries that name the same stage share it.
    const int same[][2] = {{0, 1},  {0, 16}, {0, 17}, {3, 11}, {3, 19}, {4, 5}, {4, 20},
                           {4, 21}, {6, 14}, {6, 22}, {7, 15}, {7, 23}, {8, 9}, {12, 13}};
    for (const auto& p : same)
        EXPECT_EQ(kOutputStages[p[0]].pfnStage, kOutputStages[p[1]].pfnStage)
            << p[0] << " " << p[1];
    const int different[][2] = {{0, 8}, {2, 10}, {2, 18}, {4, 12}, {0, 3}, {2, 6}};
    for (const auto& p : different)
        EXPECT_NE(kOutputStages[p[0]].pfnStage, kOutputStages[p[1]].pfnStage)
            << p[0] << " " << p[1];
}

// Depth-tested entries: equal depths never pass, nearer ones do.
class DepthTest : public OutputStages, public testing::WithParamInterface<uint32_t> {};

TEST_P(DepthTest, StrictlyLessPasses) {
    const uint32_t j = GetParam();
    E()->spanSetUp.nTransparency = (j & 4) ? 2 : 0;
    Source(Gray(200), 0, 4.0f);
    SetSpan(2, 0, 5, 0);
    SetDepth(2, 0, 4.0f);  // equal
    SetDepth(3, 0, 3.0f);  // nearer
    SetDepth(4, 0, 5.0f);  // farther
    SetDepth(5, 0, FromBits(Bits(4.0f) + 1));
    ASSERT_EQ(Draw(j), 0);
    EXPECT_EQ(Color(2), 0u) << j;
    EXPECT_EQ(Color(3), 0u) << j;
    EXPECT_NE(Color(4), 0u) << j;
    EXPECT_NE(Color(5), 0u) << j;
    EXPECT_EQ(Depth(2), 4.0f);
    EXPECT_EQ(Depth(3), 3.0f);
    const bool bWrites = kOutputStages[j].nWalkerCount != 3 && j != 18;
    EXPECT_EQ(Depth(4), bWrites ? 4.0f : 5.0f) << j;
}

INSTANTIATE_TEST_SUITE_P(Entries, DepthTest,
                         testing::Values(0u, 2u, 3u, 4u, 6u, 7u, 16u, 19u, 20u, 22u, 23u));

struct StartCase {
    uint32_t j;
    int32_t xl;
    uint32_t fl;
    int32_t nClipLeft;
    int32_t nFirst;  // first pixel written
};

class FirstPixel : public OutputStages, public testing::WithParamInterface<StartCase> {};

TEST_P(FirstPixel, ByFractionAndClip) {
    const StartCase& c = GetParam();
    E()->engine2D.state.clip.left = c.nClipLeft;
    E()->spanSetUp.nTransparency = 0;
    SetSpan(c.xl, c.fl, c.xl + 3, 0);
    ASSERT_EQ(Draw(c.j), 0);
    EXPECT_EQ(Color(c.nFirst - 1), 0u);
    EXPECT_NE(Color(c.nFirst), 0u);
}

// Opaque members take the left column up to 1/256 past its start; blending
// members only a left end exactly on it, wherever the clip's left column is.
INSTANTIATE_TEST_SUITE_P(Table, FirstPixel,
                         testing::Values(StartCase{0, 4, 256, 0, 4},  // within 1/256: xl
                                         StartCase{0, 4, 257, 0, 5}, StartCase{8, 5, 0, 0, 5},
                                         StartCase{3, 5, 300, 0, 6},
                                         StartCase{4, 4, 0, 4, 4},  // exactly at the clip column
                                         StartCase{4, 4, 0, 3, 4},  // right of the clip column
                                         StartCase{4, 4, 1, 4, 5}, StartCase{10, 6, 0, 6, 6},
                                         StartCase{12, 6, 0, 2, 6}, StartCase{12, 6, 1, 2, 7},
                                         StartCase{18, 6, 0, 2, 6}, StartCase{2, 6, 0, 0, 6}));

// Polygons that share an edge tile the rows between them: a blending member
// blends every column once, where the shared edge lies exactly on a column
// (the vertical edge at x = 30) and where it lies between columns (the
// slanted one), so that a mesh shows no seam and no doubled column.
TEST_F(OutputStages, SharedEdgesBlendEveryColumnOnce) {
    const VSLFloatPoint quads[4][4] = {
        {{2, -1}, {10, -1}, {14, 3.5f}, {2, 3.5f}},
        {{10, -1}, {30, -1}, {30, 3.5f}, {14, 3.5f}},
        {{30, -1}, {41.5f, -1}, {41.5f, 3.5f}, {30, 3.5f}},
        {{41.5f, -1}, {50, -1}, {50, 3.5f}, {41.5f, 3.5f}},
    };
    const VSLIntRect clip{0, 0, kWidth - 1, kHeight - 1};
    for (uint32_t j : {12u, 10u}) {
        FillColor(0);
        E()->spanSetUp.nTransparency = 128;  // half of the source over black
        Source(Gray(200), Gray(127), 4.0f);
        for (const auto& q : quads) {
            ASSERT_NE(vslRasterizePolygon(List(), &clip, 4, q, nullptr, nullptr), nullptr);
            ASSERT_EQ(Draw(j), 0);
        }
        // One blend gives the same value in every covered column; a column
        // blended twice, or left out, differs from it.
        const uint32_t once = Color(5, 1);
        EXPECT_NE(once, 0u) << j;
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                EXPECT_EQ(Color(x, y), x >= 2 && x < 50 ? once : 0u) << j << " " << x << " " << y;
            }
        }
    }
}

TEST_F(OutputStages, CopyWritesEverythingAndNoDepth) {
    for (int32_t xr : {9, 75}) {  // short, and long enough for streaming stores
        FillColor(0);
        SetSpan(1, 0, xr, 0);
        SetDepth(3, 0, 1.0f);
        ASSERT_EQ(Draw(8), 0);
        EXPECT_EQ(Color(0), 0u);
        for (int32_t x = 1; x <= xr; ++x)
            ASSERT_EQ(Color(x), Gray(200)) << x;
        EXPECT_EQ(Color(xr + 1), 0u);
        EXPECT_EQ(Depth(3), 1.0f);
        EXPECT_EQ(Depth(4), 100.0f);
    }
}

TEST_F(OutputStages, AlphaTestKeepsAlpha128AndDropsAlpha127) {
    SetSpan(0, 0, 3, 0);
    g_factor[0] = Bgra(127, 127, 127, 0);  // alpha 128
    g_factor[1] = Bgra(128, 128, 128, 0);  // alpha 127
    g_factor[2] = Bgra(0, 0, 0x80, 0);
    g_factor[3] = Bgra(0, 0, 0, 0xFF);  // the alpha byte of the factor is not read
    ASSERT_EQ(Draw(3), 0);
    EXPECT_EQ(Color(0), Gray(200));
    EXPECT_EQ(Color(1), 0u);
    EXPECT_EQ(Color(2), 0u);
    EXPECT_EQ(Color(3), Gray(200));
    EXPECT_EQ(Depth(0), 4.0f);
    EXPECT_EQ(Depth(1), 100.0f);
}

TEST_F(OutputStages, TransparentTexelInTexelAlphaBlends) {
    // Plain stage, texel alpha 0, colour 0: factor 255 in B, G, R.
    Source(0, Bgra(255, 255, 255, 0), 4.0f);
    SetSpan(0, 0, 1, 0);
    SetColor(0, 0, Gray(100));
    SetColor(1, 0, Gray(100));
    ASSERT_EQ(Draw(2), 0);
    EXPECT_EQ(Color(0), Bgra(99, 99, 99, 0));  // (d x 255) >> 8
    EXPECT_EQ(Depth(0), 100.0f);               // nothing covered: depth kept
    ASSERT_EQ(Draw(10), 0);                    // no depth: (d x 256) >> 8
    EXPECT_EQ(Color(0), Bgra(99, 99, 99, 0));
    SetColor(0, 0, Bgra(100, 101, 102, 0));
    ASSERT_EQ(Draw(10), 0);
    EXPECT_EQ(Color(0), Bgra(100, 101, 102, 0));
}

TEST_F(OutputStages, TexelAlphaBlendWritesDepthWhereCovered) {
    // Texel alpha 64: factor 191, colour premultiplied 50.
    Source(Bgra(50, 50, 50, 0), Bgra(191, 191, 191, 0), 4.0f);
    SetSpan(0, 0, 0, 0);
    SetColor(0, 0, Gray(100));
    ASSERT_EQ(Draw(2), 0);
    EXPECT_EQ(Color(0), Bgra(74 + 50, 74 + 50, 74 + 50, 0));  // (100 x 191) >> 8 = 74
    EXPECT_EQ(Depth(0), 4.0f);
}

TEST_F(OutputStages, ToleranceStagePassesWithin127Units) {
    Source(Gray(10), 0, 0.0f);
    SetSpan(0, 0, 2, 0);
    const uint32_t z = Bits(4.0f);
    g_depth[0] = FromBits(z + 127);
    g_depth[1] = FromBits(z + 128);
    g_depth[2] = FromBits(z);
    FillDepth(4.0f);
    ASSERT_EQ(Draw(18), 0);
    EXPECT_EQ(Color(0), Gray(10));
    EXPECT_EQ(Color(1), 0u);
    EXPECT_EQ(Color(2), Gray(10));
    EXPECT_EQ(Depth(0), 4.0f);
}

struct BlendCase {
    uint32_t j;
    uint32_t nTransparency;
    uint8_t d, s, f;
    uint8_t expected;
};

class ConstantBlends : public OutputStages, public testing::WithParamInterface<BlendCase> {};

TEST_P(ConstantBlends, Formula) {
    const BlendCase& c = GetParam();
    E()->spanSetUp.nTransparency = c.nTransparency;
    Source(Gray(c.s), Bgra(c.f, c.f, c.f, c.f), 4.0f);
    SetSpan(0, 0, 1, 0);
    SetColor(1, 0, Gray(c.d));
    ASSERT_EQ(Draw(c.j), 0);
    EXPECT_EQ(Color(1), Gray(c.expected));
}

// constant: s + (((d - s) x (T >> 1)) >> 7); constant and texel alpha:
// d + (((s - ((d x (255 - F)) >> 8)) x ((256 - T) >> 1)) >> 7).
INSTANTIATE_TEST_SUITE_P(
    Table, ConstantBlends,
    testing::Values(BlendCase{4, 128, 200, 100, 0, 150}, BlendCase{12, 128, 200, 100, 0, 150},
                    BlendCase{4, 255, 200, 100, 0, 199}, BlendCase{4, 1, 200, 100, 0, 100},
                    BlendCase{4, 128, 0, 255, 0, 127},  // (-255 x 64) >> 7 = -128
                    BlendCase{6, 0, 100, 50, 0, 51}, BlendCase{6, 128, 100, 50, 0, 75},
                    BlendCase{6, 0, 100, 50, 255, 150}, BlendCase{7, 128, 200, 100, 0, 150},
                    BlendCase{7, 128, 200, 100, 128, 200}));

TEST_F(OutputStages, FarFillLeavesFarDepthWhereAlphaTestDrops) {
    SetSpan(0, 0, 3, 0);
    g_factor[1] = Bgra(200, 200, 200, 0);  // dropped
    ASSERT_EQ(Draw(11), 0);                // alpha test, no depth test, count 4
    EXPECT_EQ(Color(0), Gray(200));
    EXPECT_EQ(Color(1), 0u);
    EXPECT_EQ(Depth(0), 4.0f);
    EXPECT_EQ(DepthBits(1), 0x7F000000u);
    EXPECT_EQ(Depth(4), 100.0f);  // outside the span
}

TEST_F(OutputStages, TestWithoutWriteKeepsTheDepthImage) {
    SetSpan(1, 0, 4, 0);
    SetDepth(2, 0, 1.0f);
    ASSERT_EQ(Draw(16), 0);
    EXPECT_EQ(Color(1), Gray(200));
    EXPECT_EQ(Color(2), 0u);
    EXPECT_EQ(Depth(1), 100.0f);
    EXPECT_EQ(Depth(2), 1.0f);
}

// ---- edge stage ----

struct EdgeCase {
    const char* pName;
    int32_t xl;
    uint32_t fl;
    int32_t xr;
    uint32_t fr;
    int32_t nClipLeft, nClipRight;
    float fNearAt;  // a nearer stored depth at column nNearColumn
    int32_t nNearColumn;
    int32_t nLeftPixel;
    uint32_t left;  // expected pixel nLeftPixel
    int32_t nRightPixel;
    uint32_t right;  // expected pixel nRightPixel
};

class EdgeStage : public OutputStages, public testing::WithParamInterface<EdgeCase> {};

TEST_P(EdgeStage, CoverageBlend) {
    const EdgeCase& c = GetParam();
    VSLIntRect& clip = E()->engine2D.state.clip;
    clip.left = c.nClipLeft, clip.right = c.nClipRight;
    SetSpan(c.xl, c.fl, c.xr, c.fr);
    if (c.nNearColumn >= 0)
        SetDepth(c.nNearColumn, 0, c.fNearAt);
    ASSERT_EQ(Draw(0, VSLSpanSSE::EdgeStage), 0);
    EXPECT_EQ(Color(c.nLeftPixel), c.left);
    EXPECT_EQ(Color(c.nRightPixel), c.right);
}

// Weights: left (65535 - fl) >> 9, right fr >> 9; blend (d x 128 + (c - d) w) >> 7.
INSTANTIATE_TEST_SUITE_P(
    Table, EdgeStage,
    testing::Values(
        // w = 63 and 32 towards 200 from 0: 98 and 50.
        EdgeCase{"Both", 4, 0x8000, 8, 0x4000, 0, 79, 0, -1, 4, Gray(98), 9, Gray(50)},
        EdgeCase{"LeftClipped", 4, 0x8000, 8, 0x4000, 5, 79, 0, -1, 4, 0, 9, Gray(50)},
        EdgeCase{"AtLeftClip", 4, 0x8000, 8, 0x4000, 4, 79, 0, -1, 4, Gray(98), 9, Gray(50)},
        EdgeCase{"RightClipped", 4, 0x8000, 8, 0x4000, 0, 8, 0, -1, 4, Gray(98), 9, 0},
        // The span lost pixel xl + 1: no left blend.
        EdgeCase{"LostLeft", 4, 0x8000, 8, 0x4000, 0, 79, 1.0f, 5, 4, 0, 9, Gray(50)},
        EdgeCase{"LostRight", 4, 0x8000, 8, 0x4000, 0, 79, 1.0f, 8, 4, Gray(98), 9, 0},
        // Weights 127: pixel xl keeps the span colour; 200 x 127 >> 7 = 198.
        EdgeCase{"FullCover", 4, 0, 8, 0xFFFF, 0, 79, 0, -1, 4, Gray(200), 9, Gray(198)},
        // A span of one pixel that drew nothing (fl above 256).
        EdgeCase{"OnePixel", 6, 0x8000, 6, 0x4000, 0, 79, 0, -1, 6, Gray(98), 7, Gray(50)},
        EdgeCase{"OnePixelAtLeftClip", 6, 0x8000, 6, 0x4000, 6, 79, 0, -1, 6, 0, 7, Gray(50)},
        EdgeCase{"OnePixelNearerNeighbour", 6, 0x8000, 6, 0x4000, 0, 79, 1.0f, 7, 6, Gray(98), 7,
                 0}),
    [](const testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.pName); });

TEST_F(OutputStages, EdgeBlendSaturates) {
    SetSpan(4, 0, 8, 0xFFFF);
    SetColor(9, 0, Gray(255));
    Source(Gray(255), 0, 4.0f);
    ASSERT_EQ(Draw(0, VSLSpanSSE::EdgeStage), 0);
    EXPECT_EQ(Color(9), Gray(255));  // 255 x 128 + 0: 32640 >> 7
}

}  // namespace
