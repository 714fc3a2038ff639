// SSE span walkers, texel stages, fog and per-pixel lighting stages, and the
// choice of the stages.
#include "common/kernels/render/vsl_span_sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "common/kernels/render/vsl_render_engine.h"
#include "span_sse_test_support.h"

namespace {

using namespace RenderTest;
using VSLSpanSSE::kOutputStages;
using VSLSpanSSE::kTexelStagesA;
using VSLSpanSSE::kTexelStagesB;
using VSLSpanSSE::kUntexturedStages;

constexpr uint32_t kOpaqueOutput = 0;  // entry 0: opaque, depth test and write

// Packs four channel values with blue in the lowest byte, the byte order in which the tests
// compare pixels. Nothing is masked, so a value above 255 would carry into the next channel;
// callers keep the texel formulas small enough (10 x 3 + 2 = 32 at most).
uint32_t Bgra(uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
    return b | g << 8 | r << 16 | a << 24;
}

// ---- colour set-up ----

// The walker state the texel stage saw.
VSLSpanWalkerState g_seen;
// Stands in for a texel stage and copies the walker state at the moment the walker calls it, so
// the colour set-up can be checked without any texel arithmetic. A later call overwrites the copy.
void RecordStage(VSLRenderEngine* e) {
    g_seen = e->sseSpan.walker;
}
// Leaves the target alone, so a test that passes it looks at the walker state or the pixel pairs
// and not at drawn pixels.
void NoOutput(VSLRenderEngine*) {}

// One span with its expected fixed-point set-up. Fractions are in 1/65536 of a pixel and colours
// carry 7 fractional bits, so 255 is held as 255 x 128 = 32640.
struct ColorCase {
    int32_t xl;
    uint32_t fl;
    int32_t xr;
    uint32_t fr;
    uint8_t left, right;
    int16_t gradient;  // G of channel 0
    int16_t start;     // start of channel 0 (bias subtracted)
    int16_t startA;    // start of the alpha channel (no bias)
};

class SpanColors : public SpanFixture, public testing::WithParamInterface<ColorCase> {};

// Feeds the same value to channel 0 and to alpha of the first colour, which lets one case check
// both forms of the start value: channel 0 has the bias of 8192 taken off, alpha has not. The
// gradient is the same for both.
TEST_P(SpanColors, GradientAndStart) {
    const ColorCase& c = GetParam();
    SetSpan(c.xl, c.fl, c.xr, c.fr);
    SetColors(c.left | uint32_t(c.left) << 24, 0, c.right | uint32_t(c.right) << 24, 0);
    ASSERT_EQ(Run(2, RecordStage, NoOutput), 0);
    EXPECT_EQ(g_seen.g1[0], c.gradient);
    EXPECT_EQ(g_seen.c1[0], c.start);
    EXPECT_EQ(g_seen.g1[3], c.gradient);
    EXPECT_EQ(g_seen.c1[3], c.startA);
    // The walker works on pairs of pixels, so the start is rounded down to an even column and the
    // end lies one pair past the span. For xl = 3 and xr = 5, xs is 2 and xe is (6 & ~1) + 2 = 8.
    EXPECT_EQ(g_seen.xs, c.xl & ~1);
    EXPECT_EQ(g_seen.xe, ((c.xr + 1) & ~1) + 2);
}

// n = xr - xl + 1 (less 1 when fr < fl); R = floor(32768 / n); G = (D R) >> 8;
// start = left x 128 - bias - 2 ((G floor(fl / 2)) >> 16).
INSTANTIATE_TEST_SUITE_P(
    Table, SpanColors,
    testing::Values(ColorCase{2, 0, 5, 0, 0, 120, 3840, -8192, 0},   // n 4, R 8192
                    ColorCase{3, 0, 3, 0, 0, 255, 32640, -8192, 0},  // n 1: (right - left) x 128
                    ColorCase{3, 500, 3, 100, 10, 255, 0, 1280 - 8192, 1280},  // n 0: R 0
                    ColorCase{10, 0, 12, 0, 0, 255, 10879, -8192, 0},          // R 10922
                    // fl = 32768: s = (10879 x 16384) >> 16 = 2719.
                    ColorCase{10, 32768, 12, 40000, 0, 255, 10879, -8192 - 5438, -5438},
                    // Falling channel: G = (-100 x 10922) >> 8 = -4267 (floor).
                    ColorCase{10, 0, 12, 0, 200, 100, -4267, 25600 - 8192, 25600},
                    // n = 300: R = round(32768 / 300) = 109.
                    ColorCase{0, 0, 299, 0, 0, 255, 108, -8192, 0}));

// ---- untextured stage ----

class UntexturedStage : public SpanFixture, public testing::WithParamInterface<int> {};

// The ramp divides by the pixel count 5 - 2 + 1 = 4, so a step is 120 / 4 = 30 and the last pixel
// gets 90; the right colour of 120 itself is not reached inside the span.
TEST_P(UntexturedStage, RampOfSecondColourAndPlaneDepth) {
    SetSpan(2, 0, 5, 0);
    // Second colour's blue from 0 to 120 (30 per pixel); first colour 8.
    SetColors(8, 0, 8, 120);
    // Entry 1 of the untextured table is the double precision stage. The flag has to agree with
    // the chosen entry, because the walker prepares the plane values for the stage in the
    // precision the flag names.
    E()->sseSpan.bDoublePrecision = GetParam() == 1;
    ASSERT_EQ(Run(1, kUntexturedStages[GetParam()], OutputStage(kOpaqueOutput)), 0);
    const uint32_t expected[] = {0, 30, 60, 90};
    // Pairs count from the even column 2, hence the index (2 + i - 2) / 2; the low bit of i picks
    // the half of the pair.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Color(2 + i), expected[i]) << i;
        EXPECT_EQ(Depth(2 + i), 4.0f);
        // The factor is the first colour.
        const VSLPixelPair& p = Pairs()[(2 + i - 2) / 2];
        EXPECT_EQ(p.factor[i & 1][0], 8);
    }
    // The walker also computes pixels beside the span, since it runs to xe + 1 = 9 here. Columns 1
    // and 6 keep their fill values only because the output stage masks what lies outside xl to xr.
    EXPECT_EQ(Color(1), 0u);
    EXPECT_EQ(Color(6), 0u);
    EXPECT_EQ(Depth(6), 100.0f);
}

INSTANTIATE_TEST_SUITE_P(Precision, UntexturedStage, testing::Values(0, 1));

// Column 7 is the upper half of the pair 6, 7. Column 6 is computed along with it and must be
// masked in both colour and depth, which is the case that a pairwise store gets wrong most easily.
TEST_F(SpanFixture, OnePixelSpanAtOddColumnWritesOnlyThatPixel) {
    SetSpan(7, 0, 7, 0);
    SetColors(0, 0x00112233, 0, 0x00112233);
    ASSERT_EQ(Run(1, kUntexturedStages[0], OutputStage(kOpaqueOutput)), 0);
    EXPECT_EQ(Color(6), 0u);
    EXPECT_EQ(Color(7), 0x00112233u);
    EXPECT_EQ(Color(8), 0u);
    EXPECT_EQ(Depth(6), 100.0f);
    EXPECT_EQ(Depth(7), 4.0f);
}

// Here Q is 1, 1.25, 1.5 and 1.75 over the four pixels, all exact in a float. The comparison is
// exact too, so the depth has to come from a properly rounded division; an approximate reciprocal
// that misses the last bit would fail.
TEST_F(SpanFixture, UntexturedDepthFollowsQ) {
    // Q = 1 + x / 4: depth = 8 / Q.
    E()->spanSetUp.planes.N[0] = 0.25f;
    E()->spanSetUp.planes.Sz = 8.0f;
    SetSpan(0, 0, 3, 0);
    ASSERT_EQ(Run(1, kUntexturedStages[0], OutputStage(kOpaqueOutput)), 0);
    const float expected[] = {8.0f, 6.4f, 8.0f / 1.5f, 8.0f / 1.75f};
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(Depth(x), expected[x]) << x;
}

// Row 0 has its right end left of its left end and must draw nothing, yet still use up its record
// and its target row. Rows 1 and 2 carry different blue values, so a record or target pointer that
// did not advance over the empty row shows up as a wrong colour.
TEST_F(SpanFixture, EmptyRowsAreSkippedAndRowsAdvance) {
    List()->nLastRow = 2;
    Row(0) = {};
    Row(0).nLeftX = 5, Row(0).nRightX = 4;  // empty
    for (int y = 1; y < 3; ++y) {
        Row(y).nLeftX = 1, Row(y).nRightX = 2;
        uint32_t c = 0x00405060u + uint32_t(y);
        // Each end of a span holds eight colour bytes: the first colour in bytes 0 to 3 and the
        // second in bytes 4 to 7. The untextured stage draws the second, so only that half is set.
        std::memcpy(Row(y).leftColors + 4, &c, 4);
        std::memcpy(Row(y).rightColors + 4, &c, 4);
    }
    ASSERT_EQ(Run(1, kUntexturedStages[0], OutputStage(kOpaqueOutput)), 0);
    EXPECT_EQ(Color(4, 0), 0u);
    EXPECT_EQ(Color(5, 0), 0u);
    EXPECT_EQ(Color(1, 1), 0x00405061u);
    EXPECT_EQ(Color(2, 2), 0x00405062u);
}

// ---- textured stages ----

class TexelStages : public SpanFixture {
protected:
    // A failed ASSERT in the base set-up returns from that function only. Without the check the
    // texture would be set on an engine whose preparation had stopped halfway.
    void SetUp() override {
        SpanFixture::SetUp();
        if (HasFatalFailure())
            return;
        // Texel (u, v): blue = 10 u + 1, green = 10 v + 2, red = 3, alpha 200.
        SetTexture(
            &E()->spanSetUp.texture, m_texture,
            [](int32_t u, int32_t v) { return Bgra(10 * u + 1, 10 * v + 2, 3, 200); }, false);
    }
    Image m_texture{4, 4};
};

// The wrap bit is the value 4 of the stage index, not bit number 4. The whole index is a sum: 1
// texture alpha, 2 bilinear, 4 wrap, 8 second texture, 16 double precision.
struct CoordCase {
    float u0;      // U at x = 0
    bool bWrap;    // index bit 4
    int32_t u[4];  // expected texel u at x = 0..3
};

class PointSampling : public TexelStages, public testing::WithParamInterface<CoordCase> {};

// Draws four pixels with u stepping by 1 and reads the fetched column back from blue, where 10 u +
// 1 is distinct for each column. Green 12 confirms row 1. Both precisions must fetch the same
// texels, ties and saturated values included.
TEST_P(PointSampling, ClampAndWrap) {
    const CoordCase& c = GetParam();
    SetPlanes(4.0f, c.u0, 1.0f, 1.0f, 0.0f, 0.0f);  // v = 1
    SetSpan(0, 0, 3, 0);
    for (int d = 0; d < 2; ++d) {
        // Colour and depth are refilled before each precision. Otherwise the second pass would
        // meet depths the first one wrote and could be judged by the first pass's pixels.
        FillColor(0);
        FillDepth(100.0f);
        E()->sseSpan.bDoublePrecision = d == 1;
        const uint32_t i = (c.bWrap ? 4 : 0) + (d ? 16 : 0);
        ASSERT_EQ(Run(1, kTexelStagesA[i], OutputStage(kOpaqueOutput)), 0);
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Color(x), Bgra(10 * c.u[x] + 1, 12, 3, 0)) << "x " << x << " double " << d;
    }
}

// Wrapping masks the rounded coordinate with the width less 1, which also works for negative
// values in two's complement: -3 & 3 = 1, then 2, 3, 0. Clamping maps the same kind of input to
// the border, so a start of -2 gives 0, 0, 0, 1.
INSTANTIATE_TEST_SUITE_P(
    Table, PointSampling,
    testing::Values(CoordCase{0.0f, false, {0, 1, 2, 3}}, CoordCase{-2.0f, false, {0, 0, 0, 1}},
                    CoordCase{2.0f, false, {2, 3, 3, 3}}, CoordCase{1e9f, false, {3, 3, 3, 3}},
                    CoordCase{-1e9f, false, {0, 0, 0, 0}}, CoordCase{2.0f, true, {2, 3, 0, 1}},
                    CoordCase{-3.0f, true, {1, 2, 3, 0}},
                    // 1e9 saturates to 32767, 32767 & 3 = 3.
                    CoordCase{1e9f, true, {3, 3, 3, 3}},
                    // Ties round to even: 0.5 -> 0, 1.5 -> 2, 2.5 -> 2, 3.5 -> 4 (clamped 3).
                    CoordCase{0.5f, false, {0, 2, 2, 3}}));

TEST_F(TexelStages, FarCoordinatesNeverFetchOutsideTheTexture) {
    // Beyond int32 the conversion gives the integer indefinite (negative):
    // clamped to 0, or wrapped by the masks. NaN alike.
    const float far[] = {1e12f, -1e12f, 3e9f, std::numeric_limits<float>::quiet_NaN()};
    // U and V both hold the far value with no step, so the two axes go through the conversion
    // together. The list below pairs point and bilinear sampling with clamp and wrap, first in
    // single and then, from 16 on, in double precision.
    for (const float u0 : far) {
        SetPlanes(4.0f, u0, 0.0f, u0, 0.0f, 0.0f);
        SetSpan(0, 0, 3, 0);
        for (uint32_t i : {0u, 2u, 4u, 6u, 16u, 18u, 20u, 22u}) {
            E()->sseSpan.bDoublePrecision = i >= 16;
            FillDepth(100.0f);
            ASSERT_EQ(Run(1, kTexelStagesA[i], OutputStage(kOpaqueOutput)), 0);
            const uint32_t c = Color(0);
            // Undoes the texel formula to find the column and row. The arithmetic is unsigned, so
            // a channel too small for any texel fails as well: blue 0 gives 0 - 1, which wraps,
            // and a tenth of that is far above 3.
            const uint32_t u = ((c & 0xFF) - 1) / 10, v = (((c >> 8) & 0xFF) - 2) / 10;
            EXPECT_LT(u, 4u) << u0 << " " << i;
            EXPECT_LT(v, 4u) << u0 << " " << i;
        }
    }
}

// The texels hold alpha 200, but the texture's format does not declare it, so the plain stage must
// put out alpha 0 and a zero factor. Blue 11 in the second pixel is column 1: 10 x 1 + 1.
TEST_F(TexelStages, PlainStageWithoutAlphaHasZeroFactorAndAlpha) {
    SetPlanes(4.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f);
    SetSpan(0, 0, 1, 0);
    ASSERT_EQ(Run(1, kTexelStagesA[0], OutputStage(kOpaqueOutput)), 0);
    const VSLPixelPair& p = Pairs()[0];
    EXPECT_EQ(std::memcmp(p.factor[0], "\0\0\0\0", 4), 0);
    EXPECT_EQ(p.color[0][3], 0);
    EXPECT_EQ(p.color[1][0], 11);
}

// The factor is what remains of the target under the texel: 255 - 200 = 55 in the three colour
// channels. In the plain stage its alpha byte is 0, unlike the lit stage, which keeps the texel's
// alpha there.
TEST_F(TexelStages, PlainStageWithAlphaGivesInverseAlphaFactor) {
    E()->spanSetUp.texture.image.m_nFormat |= formatFlagAlpha;
    SetPlanes(4.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f);
    SetSpan(0, 0, 1, 0);
    ASSERT_EQ(Run(1, kTexelStagesA[1], OutputStage(kOpaqueOutput)), 0);
    const uint8_t factor[4] = {55, 55, 55, 0};
    EXPECT_EQ(std::memcmp(Pairs()[0].factor[1], factor, 4), 0);
}

// Bilinear sampling takes the integer part by rounding down and weighs the two neighbours by the
// fraction, where point sampling would round 0.5 to the nearest even column. The weights are
// 15-bit and each product is cut, so green 4.5 ends as 4.
TEST_F(TexelStages, BilinearAveragesNeighbours) {
    // u = 0.5 + x: halfway between texels; v = 0.25 (a quarter to row 1).
    SetPlanes(4.0f, 0.5f, 1.0f, 0.25f, 0.0f, 0.0f);
    SetSpan(0, 0, 3, 0);
    for (int d = 0; d < 2; ++d) {
        FillDepth(100.0f);
        E()->sseSpan.bDoublePrecision = d == 1;
        ASSERT_EQ(Run(1, kTexelStagesA[2 + (d ? 16 : 0)], OutputStage(kOpaqueOutput)), 0);
        // fu = 0x8000 >> 1: a = t0 + ((10 x 2 x 16384) >> 16) = t0 + 5; the
        // last column clamps iu + 1 to the width. fv = 0x4000 >> 1: green
        // 2 + ((10 x 2 x 8192) >> 16) = 4.
        const uint32_t blue[] = {6, 16, 26, 31};
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Color(x), Bgra(blue[x], 4, 3, 0)) << x << " double " << d;
    }
}

// Index 6 is bilinear (2) plus wrap (4). The right neighbour of column 3 is column 4, which the
// mask turns into column 0; with clamping the pixel would have stayed at 31.
TEST_F(TexelStages, BilinearWrapTakesTheFirstColumnAfterTheLast) {
    SetPlanes(4.0f, 3.5f, 1.0f, 0.0f, 0.0f, 0.0f);
    SetSpan(0, 0, 0, 0);
    ASSERT_EQ(Run(1, kTexelStagesA[6], OutputStage(kOpaqueOutput)), 0);
    // Between u = 3 (31) and u = 0 (1): 31 + ((-30 x 2 x 16384) >> 16) = 16.
    EXPECT_EQ(Color(0), Bgra(16, 2, 3, 0));
}

// Rounding -0.5 down gives column -1 with neighbour 0. The lower one clamps to 0 as well, so both
// samples are the same texel and the fraction has no effect: blue stays 1.
TEST_F(TexelStages, BilinearNegativeCoordinateClampsBothNeighbours) {
    SetPlanes(4.0f, -0.5f, 0.0f, 0.0f, 0.0f, 0.0f);
    SetSpan(0, 0, 0, 0);
    ASSERT_EQ(Run(1, kTexelStagesA[2], OutputStage(kOpaqueOutput)), 0);
    EXPECT_EQ(Color(0), Bgra(1, 2, 3, 0));
}

// Colours and results are packed with blue lowest, so 0x281E140A reads as blue 10, green 20, red
// 30, alpha 40.
struct LitCase {
    uint32_t index;  // table B index
    bool bAlpha;
    uint32_t first, second;  // span colours (constant over the span)
    uint32_t expected;       // pixel
    uint32_t factor;         // factor of the pixel
};

class LitStages : public TexelStages, public testing::WithParamInterface<LitCase> {
protected:
    Image m_second{4, 4};
};

// Runs one entry of the lit table on a constant texel and constant colours, which leaves the
// combination formula as the only thing that varies. The second pixel is read, so the upper half
// of the pair is covered. The opaque output stores the stage's colour unblended, whatever the
// factor.
TEST_P(LitStages, Combination) {
    const LitCase& c = GetParam();
    if (c.bAlpha)
        E()->spanSetUp.texture.image.m_nFormat |= formatFlagAlpha;
    // A second texture of constant 100 with weight 128.
    SetTexture(
        &E()->spanSetUp.texture2, m_second, [](int32_t, int32_t) { return 0x64646464u; }, false);
    E()->nSecondTextureWeight = 128;
    SetPlanes(4.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f);  // texel (2, 0): 21, 2, 3, 200
    SetSpan(0, 0, 1, 0);
    SetColors(c.first, c.second, c.first, c.second);
    ASSERT_EQ(Run(1, kTexelStagesB[c.index], OutputStage(kOpaqueOutput)), 0);
    EXPECT_EQ(Color(1), c.expected);
    uint32_t f;
    std::memcpy(&f, Pairs()[0].factor[1], 4);
    EXPECT_EQ(f, c.factor);
}

// lit: (t x 2 x C1) >> 16 + C2 >> 7, C1 = colour x 128, so t x colour / 256.
INSTANTIATE_TEST_SUITE_P(
    Table, LitStages,
    testing::Values(
        // t = (21, 2, 3, 200), colour 1 = 128 everywhere, colour 2 = (10, 20, 30, 40).
        LitCase{0, false, 0x80808080, 0x281E140A, Bgra(10 + 10, 1 + 20, 1 + 30, 100 + 40), 0},
        // Colour 1 = 255: (21 x 255) >> 8 = 20; saturation at 255.
        LitCase{4, false, 0xFFFFFFFF, 0xFFFFFFFF, Bgra(255, 255, 255, 255), 0},
        // With texture alpha: plus (C2 x 2 x a) >> 16 = C2 x 200 / 256; factor 55, 55, 55, 200.
        LitCase{1, true, 0x80808080, 0x281E140A, Bgra(10 + 7, 1 + 15, 1 + 23, 100 + 31),
                Bgra(55, 55, 55, 200)},
        // Second texture: plus (100 x 128) >> 8 = 50.
        LitCase{12, false, 0x80808080, 0x281E140A,
                Bgra(10 + 10 + 50, 1 + 20 + 50, 1 + 30 + 50, 100 + 40 + 50), 0},
        // Clamp with a second texture (index 8) ignores it.
        LitCase{8, false, 0x80808080, 0x281E140A, Bgra(10 + 10, 1 + 20, 1 + 30, 100 + 40), 0}));

// Entry 20 is entry 4 (wrap) plus 16 for double precision. With u = x + 0.25 there are no rounding
// ties, so both must choose the same texels and give the same pixels bit for bit.
TEST_F(TexelStages, DoublePrecisionLitStageMatchesSingle) {
    SetPlanes(4.0f, 0.25f, 1.0f, 2.0f, 0.0f, 0.0f);
    SetSpan(0, 0, 3, 0);
    SetColors(0x80808080, 0, 0x80808080, 0);
    ASSERT_EQ(Run(1, kTexelStagesB[4], OutputStage(kOpaqueOutput)), 0);
    uint32_t single[4];
    for (int x = 0; x < 4; ++x)
        single[x] = Color(x);
    // The first run left its colours and its depth of 4 in the target; both are reset so that the
    // second run is judged by its own output alone.
    FillColor(0);
    FillDepth(100.0f);
    E()->sseSpan.bDoublePrecision = true;
    ASSERT_EQ(Run(1, kTexelStagesB[20], OutputStage(kOpaqueOutput)), 0);
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(Color(x), single[x]) << x;
}

// Random spans against a scalar reference of the combination rules, with
// the walker's colour start and gradient as the stage saw them.
PFN_VSL_SPAN_STAGE g_inner;
// Wraps the stage under test. The walker state is copied before the inner stage runs, so the
// reference starts from the same values as the stage even if the stage changes them. The inner
// stage sits in a global because a stage is a plain function pointer and takes only the engine.
void RecordingStage(VSLRenderEngine* e) {
    g_seen = e->sseSpan.walker;
    g_inner(e);
}

// Signed 16-bit saturation, as the packed SSE2 adds do it. The reference needs it after each add:
// a plain int sum would keep the overflow and differ from the stage on steep ramps.
int32_t Sat(int32_t v) {
    return v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
}
// Limits a value to 0..255, matching the unsigned pack that turns 16-bit words into colour bytes.
uint8_t Clamp(int32_t v) {
    return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

struct RandomCase {
    const char* pName;
    uint32_t nIndex;  // table B index; 99: the untextured stage
    bool bAlpha;
};

// Both textures are 8 x 8, so the reference can wrap a column with & 7, which also holds for the
// negative columns that the random starts produce.
class RandomSpans : public TexelStages, public testing::WithParamInterface<RandomCase> {
protected:
    Image m_random{8, 8};
    Image m_second{8, 8};
};

// Compares whole pixel pairs, not drawn pixels, with a scalar computation, so the columns beside
// the span that the output would mask are checked too. The seed depends only on the stage index,
// which makes a failing span repeatable by its number.
TEST_P(RandomSpans, MatchTheReference) {
    const RandomCase& c = GetParam();
    std::mt19937 rng(1234 + c.nIndex);
    auto byte = [&] { return uint32_t(rng() & 0xFF); };
    SetTexture(
        &E()->spanSetUp.texture, m_random,
        [&](int32_t, int32_t) { return byte() | byte() << 8 | byte() << 16 | byte() << 24; },
        c.bAlpha);
    SetTexture(
        &E()->spanSetUp.texture2, m_second, [&](int32_t, int32_t) { return uint32_t(rng()); },
        false);
    // The weight runs from 1 to 256; at 256 the product (t2 x 256) >> 8 adds the second texel in
    // full.
    E()->nSecondTextureWeight = 1 + rng() % 256;
    const VSLSpanSetUpState& s = E()->spanSetUp;
    g_inner = c.nIndex == 99 ? kUntexturedStages[0] : kTexelStagesB[c.nIndex];
    for (int n = 0; n < 200; ++n) {
        // Spans are 1 to 30 pixels long and start at even and odd columns. The random fractions
        // make the right one smaller about half of the time, which shortens the divisor of the
        // colour ramp by one.
        const int32_t xl = int32_t(rng() % 40), xr = xl + int32_t(rng() % 30);
        SetSpan(xl, rng() & 0xFFFF, xr, rng() & 0xFFFF);
        SetColors(uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng()));
        // Coordinates are whole numbers and step by 1, so rounding cannot make the reference and
        // the stage disagree on the texel. The range -32 to 31 exercises the wrap on both sides of
        // zero.
        const float u0 = float(int32_t(rng() % 64) - 32);
        SetPlanes(4.0f, u0, 1.0f, float(rng() % 8), 0.0f, 0.0f);
        ASSERT_EQ(Run(2, RecordingStage, [](VSLRenderEngine*) {}), 0);
        const VSLSpanWalkerState& w = g_seen;
        int32_t c1[4], c2[4];
        for (int ch = 0; ch < 4; ++ch) {
            // The stored starts of the three colour channels have 8192 taken off, which the
            // reference puts back below; alpha has no bias. A colour of 255 is stored as 32640 -
            // 8192 = 24448 and becomes 32640 again.
            const int32_t bias = ch < 3 ? 8192 : 0;
            c1[ch] = w.c1[ch], c2[ch] = w.c2[ch];
            // The stored start belongs to column xl, but the pairs begin at the even column before
            // it. An odd xl therefore goes back one step first. Both this step and the bias
            // saturate, so their order counts: swapping them can give another value near the
            // limits.
            if (w.xl & 1)
                c1[ch] = Sat(c1[ch] - w.g1[ch]), c2[ch] = Sat(c2[ch] - w.g2[ch]);
            c1[ch] = Sat(c1[ch] + bias), c2[ch] = Sat(c2[ch] + bias);
        }
        // xe is the first column of the last pair, so the pixels run to xe + 1. For a span from 3
        // to 5 that is columns 2 to 9, eight pixels in four pairs.
        for (int32_t x = w.xs; x <= w.xe + 1; ++x) {
            const int32_t u = int32_t(u0) + x;
            const int32_t v = int32_t(s.planes.V0);
            uint8_t t[4], t2[4];
            const uint32_t texel = vslGetPixel(m_random.get(), u & 7, v);
            const uint32_t texel2 = vslGetPixel(m_second.get(), u & 7, v);
            std::memcpy(t, &texel, 4);
            std::memcpy(t2, &texel2, 4);
            uint8_t color[4], factor[4] = {0, 0, 0, 0};
            for (int ch = 0; ch < 4; ++ch) {
                if (c.nIndex == 99) {
                    // Untextured pixels are the two colours themselves without their 7 fractional
                    // bits: the second is drawn, the first serves as the factor.
                    color[ch] = Clamp(c2[ch] >> 7);
                    factor[ch] = Clamp(c1[ch] >> 7);
                } else if (c.bAlpha) {
                    // Colour 1 is held x 128, so doubling and taking the upper 16 bits gives texel
                    // x colour / 256. The second colour is scaled by the texel's alpha in the same
                    // way. The two products are cut separately and only then added.
                    color[ch] =
                        Clamp(Sat(((t[ch] * 2 * c1[ch]) >> 16) + ((c2[ch] * 2 * t[3]) >> 16)));
                    factor[ch] = uint8_t(ch < 3 ? 255 - t[3] : t[3]);
                } else {
                    // Without texture alpha the second colour is added in full. The sum saturates
                    // once here and again after the second texture, and only the last step limits
                    // it to a byte, so a negative intermediate value can still be raised by the
                    // second texture.
                    int32_t val = Sat(((t[ch] * 2 * c1[ch]) >> 16) + (c2[ch] >> 7));
                    if (c.nIndex == 12)
                        val = Sat(val + ((t2[ch] * int32_t(E()->nSecondTextureWeight)) >> 8));
                    color[ch] = Clamp(val);
                }
            }
            const VSLPixelPair& pair = Pairs()[(x - w.xs) / 2];
            const int p = (x - w.xs) & 1;
            ASSERT_EQ(std::memcmp(pair.color[p], color, 4), 0) << "span " << n << " x " << x;
            ASSERT_EQ(std::memcmp(pair.factor[p], factor, 4), 0) << "span " << n << " x " << x;
            ASSERT_EQ(pair.depth[p], 4.0f);
            // Ramps saturate at each pixel, so a rising one holds at 32767 instead of wrapping to
            // a negative colour.
            for (int ch = 0; ch < 4; ++ch)
                c1[ch] = Sat(c1[ch] + w.g1[ch]), c2[ch] = Sat(c2[ch] + w.g2[ch]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RandomSpans,
    testing::Values(RandomCase{"Lit", 4, false}, RandomCase{"LitAlpha", 5, true},
                    RandomCase{"LitSecond", 12, false}, RandomCase{"Untextured", 99, false}),
    [](const testing::TestParamInfo<RandomCase>& i) { return std::string(i.param.pName); });

// ---- fog ----

struct FogCase {
    float fDepth;
    uint8_t color, fog;
    uint8_t expected;
};

class FogWalker : public TexelStages, public testing::WithParamInterface<FogCase> {};

// Draws a grey texel at a constant depth through the fog walker. Each channel must end at the same
// blend. Worked case: depth 50 gives k = 50 x 0.01 x 256 = 128, halved 64, and 200 + ((100 - 200)
// x 64 >> 7) = 150.
TEST_P(FogWalker, BlendsTowardsTheFogColour) {
    const FogCase& c = GetParam();
    SetTexture(
        &E()->spanSetUp.texture, m_texture,
        [&](int32_t, int32_t) { return Bgra(c.color, c.color, c.color, 200); }, false);
    VSLSpanSetUpState& s = E()->spanSetUp;
    s.fFogFactor = 2.56f;  // F = 0.01
    s.fogColor[0] = s.fogColor[1] = s.fogColor[2] = c.fog;
    SetPlanes(c.fDepth, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    // The stored depths must lie beyond the farthest case of 1000, or the depth test would reject
    // the pixel and leave the fill colour to be compared.
    FillDepth(1e6f);
    SetSpan(0, 0, 1, 0);
    // The fog walker is called directly and takes its two stages from the engine, so they have to
    // be in place before the call.
    E()->sseSpan.pfnTexelStage = kTexelStagesA[4];
    E()->sseSpan.pfnOutputStage = OutputStage(kOpaqueOutput);
    ASSERT_EQ(VSLSpanSSE::FogWalker(E()), 0);
    const uint32_t got = Color(1);
    EXPECT_EQ(got & 0xFF, c.expected);
    EXPECT_EQ((got >> 16) & 0xFF, c.expected);
    EXPECT_EQ(got >> 24, 0u);  // the plain stage's alpha is 0 and fades towards 0
}

// k = round(depth x F x 256), as unsigned limited to 256, halved; colour +
// ((fog - colour) x k) >> 7.
INSTANTIATE_TEST_SUITE_P(Table, FogWalker,
                         testing::Values(FogCase{50.0f, 200, 100, 150},
                                         FogCase{99.5f, 200, 100, 100},
                                         FogCase{1000.0f, 200, 100, 100},
                                         FogCase{0.0f, 200, 100, 200},
                                         FogCase{-1.0f, 200, 100, 100},  // k < 0: 256
                                         FogCase{25.0f, 0, 255, 63},     // k 64, halved 32
                                         FogCase{50.0f, 100, 200, 150}));

// Uses the lit stage because it produces an alpha: colour 1 is 0, which removes the texel, and
// colour 2 brings alpha 200. Alpha blends towards 0 and not towards a fog value: 200 + ((0 - 200)
// x 64 >> 7) = 100.
TEST_F(TexelStages, FogWalkerFadesAlphaAndUsesTheFogColourSetUp) {
    VSLSpanSetUpState& s = E()->spanSetUp;
    s.fFogFactor = 2.56f;
    s.fogColor[0] = 100;
    SetPlanes(50.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);  // k = 64
    // Lit stage: colour 2 alpha 200, texel x colour 1 alpha 0.
    SetSpan(0, 0, 4, 0);
    SetColors(0, 0xC8000000u, 0, 0xC8000000u);
    E()->sseSpan.pfnTexelStage = kTexelStagesB[4];
    E()->sseSpan.pfnOutputStage = OutputStage(kOpaqueOutput);
    ASSERT_EQ(VSLSpanSSE::FogWalker(E()), 0);
    // blue 0 -> 50; alpha 200 -> 100.
    EXPECT_EQ(Color(3), Bgra(50, 0, 0, 100));
}

// ---- per-pixel lighting stages ----

TEST_F(TexelStages, LightingAfterTexelBuildsNormalsAndPositions) {
    VSLSurfaceRecord m{};  // shading bits 0: the lighting leaves the colours
    E()->sseSpan.pMaterial = &m;
    E()->spanSetUp.nPrimitiveFlags = 0x4;
    // The lighting stage gets its colours from the inner stage, so this pointer must be set
    // whenever a lighting stage is installed as the texel stage.
    E()->sseSpan.pfnInnerTexelStage = kUntexturedStages[0];
    E()->projectionCx = 2.0f, E()->projectionCy = 0.0f, E()->projectionDistance = 2.0f;
    // The right fraction is below the left one, for which the colour ramp would divide by 2. The
    // normals divide by the full pixel count 5 - 3 + 1 = 3, as the step of 100 shows.
    SetSpan(3, 32768, 5, 0);
    Row(0).leftNormal[0] = 0, Row(0).rightNormal[0] = 300;
    Row(0).leftNormal[2] = 16384, Row(0).rightNormal[2] = 16384;
    SetColors(0, 0x00405060, 0, 0x00405060);
    ASSERT_EQ(Run(1, VSLSpanSSE::LightAfterTexelStage, OutputStage(kOpaqueOutput)), 0);
    // g = 300 / 3 = 100; normal at xs = 2: 0 - 100 x 0.5 - 100 (xl odd) = -150.
    const VSLPoint4* n = E()->pTraceNormals;
    EXPECT_EQ(n[0].x, -150.0f);
    EXPECT_EQ(n[1].x, -50.0f);
    EXPECT_EQ(n[5].x, 350.0f);
    EXPECT_EQ(n[0].z, 16384.0f);
    // X = (x - 2) / 2, Y = 0, depth 4.
    const VSLPoint4* p = E()->pTracePositions;
    // Positions are the screen offset over the projection distance, times the depth. Entry 3 is
    // column 5: (5 - 2) / 2 x 4 = 6.
    EXPECT_EQ(p[0].x, 0.0f);
    EXPECT_EQ(p[1].x, 2.0f);
    EXPECT_EQ(p[3].x, 6.0f);
    EXPECT_EQ(p[3].z, 4.0f);
    EXPECT_EQ(Color(4), 0x00405060u);
}

// Here the light is applied to a plain texel, so the inner stage comes from table A. Green shows
// the rounding: 2 x 128 >> 8 = 1, plus 12 from the second colour gives 13.
TEST_F(TexelStages, LightingOnTexelScalesTexelAndAddsSecondColour) {
    VSLSurfaceRecord m{};
    E()->sseSpan.pMaterial = &m;
    E()->spanSetUp.nPrimitiveFlags = 0x6;
    E()->spanSetUp.texture.image.m_nFormat |= formatFlagAlpha;
    E()->sseSpan.pfnInnerTexelStage = kTexelStagesA[1];
    E()->projectionDistance = 1.0f;
    SetPlanes(4.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f);  // texel 21, 2, 3, alpha 200
    SetSpan(0, 0, 1, 0);
    SetColors(0x7F7F7F7F, 0x10101010, 0x7F7F7F7F, 0x10101010);
    ASSERT_EQ(Run(1, VSLSpanSSE::LightOnTexelStage, OutputStage(kOpaqueOutput)), 0);
    // (t x 128) >> 8 + (16 x (256 - 55)) >> 8 = t / 2 + 12; alpha: 0 + 16.
    EXPECT_EQ(Color(1), Bgra(10 + 12, 1 + 12, 1 + 12, 16));
}

// The shading function receives one packed texel per pixel and returns two colours: c1 goes to the
// pair's factor and c2 to its colour. The test checks this hand-over and leaves the lighting
// values themselves open.
TEST_F(TexelStages, CombineStageHandsTexelsToTheShadingFunction) {
    VSLSurfaceRecord m{};
    m.nFlags = 0x1014;
    E()->sseSpan.pMaterial = &m;
    E()->spanSetUp.nPrimitiveFlags = 0x1014;
    E()->spanSetUp.texture.image.m_nFormat |= formatFlagAlpha;
    E()->sseSpan.pfnInnerTexelStage = kTexelStagesA[1];
    E()->projectionDistance = 1.0f;
    SetPlanes(4.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f);
    SetSpan(0, 0, 2, 0);
    SetColors(0x80808080u, 0x10101010u, 0x80808080u, 0x10101010u);
    ASSERT_EQ(Run(1, VSLSpanSSE::CombineStage, OutputStage(kOpaqueOutput)), 0);
    // Texel B, G, R with its alpha (255 - factor) for every pixel xs .. xe + 1.
    for (int32_t x = 0; x < 6; ++x) {
        const uint32_t u = uint32_t(x < 3 ? x : 3);
        EXPECT_EQ(E()->pTraceTexels[x], Bgra(10 * u + 1, 2, 3, 200)) << x;
        // The pairs hold what the shading function returned.
        const VSLPixelPair& pair = Pairs()[x / 2];
        EXPECT_EQ(std::memcmp(pair.factor[x & 1], E()->pTraceColors[x].c1, 4), 0) << x;
        EXPECT_EQ(std::memcmp(pair.color[x & 1], E()->pTraceColors[x].c2, 4), 0) << x;
    }
    // The span's normals are zero here; positions follow the depth.
    EXPECT_EQ(E()->pTracePositions[2].z, 4.0f);
}

// The shading alpha is 255 less the plain stage's factor. Without texture alpha that factor is 0,
// so the result is 255, even though the texels in memory carry 200.
TEST_F(TexelStages, WithoutTextureAlphaTheShadingTexelsAreOpaque) {
    VSLSurfaceRecord m{};
    m.nFlags = 0x1014;
    E()->sseSpan.pMaterial = &m;
    E()->spanSetUp.nPrimitiveFlags = 0x1014;
    E()->sseSpan.pfnInnerTexelStage = kTexelStagesA[0];
    E()->projectionDistance = 1.0f;
    SetSpan(0, 0, 0, 0);
    ASSERT_EQ(Run(1, VSLSpanSSE::CombineStage, OutputStage(kOpaqueOutput)), 0);
    EXPECT_EQ(E()->pTraceTexels[0] >> 24, 255u);
}

// Three rows with v equal to y: a walker that did not step the planes from row to row would fetch
// texture row 0 each time and green would stay at 2. The last plane argument is the step of v per
// row.
TEST_F(TexelStages, RowsAdvanceThePlanes) {
    for (const bool bDouble : {false, true}) {
        FillColor(0);
        FillDepth(100.0f);
        // v = y, u = x + 1.
        SetPlanes(4.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f);
        E()->sseSpan.bDoublePrecision = bDouble;
        List()->nLastRow = 2;
        for (int y = 0; y < 3; ++y) {
            Row(y) = VSLSpanRecord{};
            Row(y).nLeftX = 0, Row(y).nRightX = 1;
        }
        ASSERT_EQ(Run(1, kTexelStagesA[bDouble ? 16 : 0], OutputStage(kOpaqueOutput)), 0);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 2; ++x)
                EXPECT_EQ(Color(x, y), Bgra(10 * uint32_t(x + 1) + 1, 10 * uint32_t(y) + 2, 3, 0))
                    << x << " " << y << " double " << bDouble;
    }
}

// Without a texture the lighting stage still sends the inner stage's colours through the shading
// function. The comparison follows c2 from the shading result to the pair and on to the drawn
// pixel, so it holds for whatever light the function computes.
TEST_F(SpanFixture, UntexturedShadingAdapterLightsThroughTheShadingFunction) {
    VSLSurfaceRecord m{};
    m.nFlags = 0x14;
    E()->sseSpan.pMaterial = &m;
    E()->spanSetUp.nPrimitiveFlags = 0x14;
    E()->sseSpan.pfnInnerTexelStage = kUntexturedStages[0];
    E()->projectionDistance = 1.0f;
    SetSpan(0, 0, 3, 0);
    Row(0).leftNormal[2] = Row(0).rightNormal[2] = -16384;
    SetColors(0, 0x00204060u, 0, 0x00204060u);
    ASSERT_EQ(Run(1, VSLSpanSSE::LightAfterTexelStage, OutputStage(kOpaqueOutput)), 0);
    for (int32_t x = 0; x < 4; ++x) {
        const VSLPixelPair& pair = Pairs()[x / 2];
        EXPECT_EQ(std::memcmp(pair.color[x & 1], E()->pTraceColors[x].c2, 4), 0) << x;
        uint32_t c;
        std::memcpy(&c, pair.color[x & 1], 4);
        EXPECT_EQ(Color(x), c) << x;
    }
}

// ---- stage choice ----

struct ChoiceCase {
    const char* pName;
    uint32_t nKind;
    uint32_t nFlags;
    uint32_t nTransparency;
    bool bAlphaTexture;
    bool bDepthImage;
    uint32_t color1;  // first colour of every vertex
    uint32_t nRenderFlags;
    uint32_t nIndex;  // expected output entry
    uint32_t nCount;  // expected walker count
    bool bEdge;
};

class StageChoice : public TexelStages, public testing::WithParamInterface<ChoiceCase> {};

// The returned count selects the walker, and 0 means that there is nothing to draw. In that case
// the engine's stage fields are not compared.
TEST_P(StageChoice, OutputIndexCountAndEdge) {
    const ChoiceCase& c = GetParam();
    if (c.bAlphaTexture)
        E()->spanSetUp.texture.image.m_nFormat |= formatFlagAlpha;
    // A stride of 0 is how the set-up state says that there is no depth image.
    if (!c.bDepthImage)
        E()->spanSetUp.depthView.m_nStride = 0;
    E()->nRenderFlags = c.nRenderFlags;
    VSLSurfaceRecord m{};
    VSLVertexColor colors[3];
    for (auto& v : colors) {
        std::memcpy(v.c1, &c.color1, 4);
        std::memset(v.c2, 0, 4);
    }
    VSLPreparedPrimitive p{};
    p.nKind = c.nKind;
    p.nFlags = c.nFlags;
    p.nTransparency = c.nTransparency;
    p.pMaterial = &m;
    p.nVertexCount = 3;
    p.pColors = colors;
    EXPECT_EQ(VSLSpanSSE::ChooseStages(E(), &p), c.nCount);
    if (c.nCount == 0)
        return;
    EXPECT_EQ(E()->sseSpan.nOutputIndex, c.nIndex);
    EXPECT_EQ(E()->sseSpan.pfnOutputStage, kOutputStages[c.nIndex].pfnStage);
    EXPECT_EQ(E()->sseSpan.pfnEdgeStage != nullptr, c.bEdge);
    EXPECT_EQ(E()->spanSetUp.pPrimitive, &p);
}

// The expected entry is a sum: 1 alpha test, 2 blending, 4 constant transparency, 8 no depth test,
// 16 depth test without write. So 11 is 8 + 2 + 1 and 18 is 16 + 2. An edge stage appears only
// with entry 0 and render flag 1, and a coloured untextured primitive does not get one even then.
INSTANTIATE_TEST_SUITE_P(
    Table, StageChoice,
    testing::Values(
        ChoiceCase{"TexturedOpaque", 2, 0x1000, 0, false, true, 0, 0, 0, 1, false},
        ChoiceCase{"TexturedOpaqueEdge", 2, 0x1000, 0, false, true, 0, 1, 0, 1, true},
        ChoiceCase{"TextureAlpha", 2, 0x1000, 0, true, true, 0, 1, 2, 1, false},
        ChoiceCase{"AlphaTest", 2, 0x1200, 0, true, true, 0, 0, 3, 1, false},
        ChoiceCase{"Constant", 2, 0x1000, 100, false, true, 0, 0, 4, 1, false},
        ChoiceCase{"ConstantAlpha", 2, 0x1000, 100, true, true, 0, 0, 6, 1, false},
        ChoiceCase{"NoDepthImage", 2, 0x1000, 0, false, false, 0, 1, 8, 2, false},
        ChoiceCase{"NoDepthFlag", 2, 0x21000, 0, true, true, 0, 0, 10, 2, false},
        ChoiceCase{"NoDepthAlphaTest", 2, 0x21200, 0, true, true, 0, 0, 11, 4, false},
        ChoiceCase{"NoDepthBeatsNoWrite", 2, 0x61000, 0, false, true, 0, 0, 8, 2, false},
        ChoiceCase{"NoWrite", 2, 0x41000, 0, false, true, 0, 0, 16, 3, false},
        ChoiceCase{"Tolerance", 2, 0x41000, 0, true, true, 0, 0, 18, 1, false},
        ChoiceCase{"TooTransparent", 2, 0x1000, 256, false, true, 0, 0, 0, 0, false},
        ChoiceCase{"UntexturedBlack", 0, 0, 0, false, true, 0, 1, 0, 1, true},
        ChoiceCase{"UntexturedColour", 0, 0, 0, false, true, 0x000100, 1, 2, 1, false},
        ChoiceCase{"UntexturedAlphaOnly", 0, 0, 0, false, true, 0xFF000000, 1, 0, 1, true},
        ChoiceCase{"UntexturedConstant", 0, 0, 50, false, true, 0, 1, 6, 1, false},
        ChoiceCase{"UntexturedAlphaTestBitIgnored", 0, 0x200, 0, false, true, 0, 0, 0, 1, false},
        ChoiceCase{"PerPixelOpaqueMaterial", 2, 0x1004, 100, false, true, 0, 0, 0, 1, false},
        ChoiceCase{"PerPixelIgnoresTransparency", 0, 0x44, 100, false, true, 0xFF, 0, 0, 1, false},
        // Entry 0 through flag 0x40, but an untextured primitive with colour:
        // no edge stage.
        ChoiceCase{"PerPixelColouredNoEdge", 0, 0x44, 0, false, true, 0xFF, 1, 0, 1, false},
        ChoiceCase{"PerPixelBlackEdge", 0, 0x44, 0, false, true, 0, 1, 0, 1, true}),
    [](const testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.pName); });

// Shows each condition of the texel index. In 15 = 1 + 2 + 4 + 8 the flags 0x400 and 0x100 give
// bilinear and wrap. Bilinear also needs render flag 2, and double precision needs both render
// flag 0x100 and the depth test.
TEST_F(TexelStages, TexelStageIndexBits) {
    using VSLSpanSSE::TexelStageIndex;
    EXPECT_EQ(TexelStageIndex(false, 0, 0, false, true), 0u);
    EXPECT_EQ(TexelStageIndex(true, 0x500, 0x2, true, true), 15u);
    EXPECT_EQ(TexelStageIndex(false, 0x400, 0, false, true), 0u);  // bilinear not allowed
    EXPECT_EQ(TexelStageIndex(false, 0, 0x100, false, true), 16u);
    EXPECT_EQ(TexelStageIndex(false, 0, 0x100, false, false), 0u);  // no depth test: single
}

// Flag 0x20000 turns the depth test off, and with it double precision, although render flag 0x100
// stays set. The engine's flag and the stage must change together, since each stage expects planes
// in its own precision. Kind 0 takes the untextured table even with 0x1000 set.
TEST_F(TexelStages, DoublePrecisionNeedsTheDepthTest) {
    VSLSurfaceRecord m{};
    VSLPreparedPrimitive p{};
    p.pMaterial = &m;
    E()->nRenderFlags = 0x100;
    for (const uint32_t nKind : {0u, 2u}) {
        p.nKind = nKind;
        p.nFlags = 0x1000;
        VSLSpanSSE::ChooseStages(E(), &p);
        EXPECT_TRUE(E()->sseSpan.bDoublePrecision) << nKind;
        EXPECT_EQ(E()->sseSpan.pfnTexelStage, nKind ? kTexelStagesA[16] : kUntexturedStages[1]);
        p.nFlags = 0x21000;
        VSLSpanSSE::ChooseStages(E(), &p);
        EXPECT_FALSE(E()->sseSpan.bDoublePrecision) << nKind;
        EXPECT_EQ(E()->sseSpan.pfnTexelStage, nKind ? kTexelStagesA[0] : kUntexturedStages[0]);
    }
}

// Flag 0x4 alone lights after a lit texel stage from table B. With 0x2 or 0x10 added the lighting
// combines the texel itself, so the inner stage is a plain one from table A.
TEST_F(TexelStages, PerPixelChoiceOfLightingStages) {
    VSLSurfaceRecord m{};
    VSLPreparedPrimitive p{};
    p.nKind = 2;
    p.pMaterial = &m;
    struct {
        uint32_t nFlags;
        PFN_VSL_SPAN_STAGE pfnStage;
        PFN_VSL_SPAN_STAGE pfnInner;
    } cases[] = {
        {0x1004, VSLSpanSSE::LightAfterTexelStage, kTexelStagesB[0]},
        {0x1006, VSLSpanSSE::LightOnTexelStage, kTexelStagesA[0]},
        {0x1014, VSLSpanSSE::CombineStage, kTexelStagesA[0]},
        {0x1101, kTexelStagesB[4], nullptr},
        {0x1100, kTexelStagesA[4], nullptr},
    };
    // The same engine is used for every case, so the null inner stage expected in the last two
    // shows that the choice clears what an earlier per-pixel case had left there.
    for (const auto& c : cases) {
        p.nFlags = c.nFlags;
        VSLSpanSSE::ChooseStages(E(), &p);
        EXPECT_EQ(E()->sseSpan.pfnTexelStage, c.pfnStage) << std::hex << c.nFlags;
        EXPECT_EQ(E()->sseSpan.pfnInnerTexelStage, c.pfnInner) << std::hex << c.nFlags;
    }
    // A single polygon's face plane becomes the face vector of the lighting.
    p.facePlane[2] = -1.0f, p.facePlane[3] = 7.0f;
    VSLSpanSSE::ChooseStages(E(), &p);
    EXPECT_EQ(std::memcmp(E()->faceVector, p.facePlane, 16), 0);
}

// A plane takes its flags from the material; the primitive's own flags are 0 throughout. Its
// stages come from the lit table with wrap: entry 4 is chosen although flag 0x100 is not set, and
// entry 6 once bilinear is allowed.
TEST_F(TexelStages, PlaneChoice) {
    VSLSurfaceRecord m{};
    VSLPreparedPrimitive p{};
    p.nKind = 10;
    p.pMaterial = &m;
    m.nFlags = 0x1400;
    EXPECT_EQ(VSLSpanSSE::ChoosePlaneStages(E(), &p), 1u);
    EXPECT_EQ(E()->sseSpan.pfnTexelStage, kTexelStagesB[4]);  // bilinear needs render flag 2
    E()->nRenderFlags = 2;
    EXPECT_EQ(VSLSpanSSE::ChoosePlaneStages(E(), &p), 1u);
    EXPECT_EQ(E()->sseSpan.pfnTexelStage, kTexelStagesB[6]);
    E()->spanSetUp.depthView.m_nStride = 0;
    EXPECT_EQ(VSLSpanSSE::ChoosePlaneStages(E(), &p), 2u);
    EXPECT_EQ(E()->sseSpan.nOutputIndex, 8u);
    m.nFlags = 0x400;  // no texture mapping: nothing
    EXPECT_EQ(VSLSpanSSE::ChoosePlaneStages(E(), &p), 0u);
}

}  // namespace

// ---- the fused untextured opaque walker ----

// The stage choice marks exactly the untextured single-precision primitives
// drawn opaque with depth test and write and without edges for the fused
// walker.
TEST_F(TexelStages, FusedSpansOnlyForUntexturedOpaqueWithoutEdges) {
    VSLSurfaceRecord m{};
    struct {
        const char* pName;
        uint32_t nKind, nFlags, nTransparency, color1, nRenderFlags;
        bool bDepthImage;
        bool bFused;
    } cases[] = {
        {"untextured", 0, 0, 0, 0, 0, true, true},
        {"alpha bit of colour 1 only", 0, 0, 0, 0xFF000000, 0, true, true},
        {"edges", 0, 0, 0, 0, 1, true, false},
        {"colour 1 blends", 0, 0, 0, 0x000100, 0, true, false},
        {"constant transparency", 0, 0, 50, 0, 0, true, false},
        {"double precision", 0, 0, 0, 0, 0x100, true, false},
        {"double precision needs depth", 0, 0x20000, 0, 0, 0x100, true, false},
        {"no depth image", 0, 0, 0, 0, 0, false, false},
        {"depth test without write", 0, 0x40000, 0, 0, 0, true, false},
        {"per-pixel lighting", 0, 0x44, 0, 0, 0, true, false},
        {"textured", 2, 0x1000, 0, 0, 0, true, false},
    };
    // Each case starts by removing the depth view and rebuilds it if wanted, so a case without a
    // depth image leaves nothing behind for the next.
    for (const auto& c : cases) {
        E()->spanSetUp.depthView.m_nStride = 0;
        if (c.bDepthImage) {
            const VSLIntArea all{0, 0, kWidth, kHeight};
            ASSERT_EQ(vslGetImageView(&E()->spanSetUp.depthView, m_depth.get(), &all), 0);
        }
        E()->nRenderFlags = c.nRenderFlags;
        VSLVertexColor colors[3];
        for (auto& v : colors) {
            std::memcpy(v.c1, &c.color1, 4);
            std::memset(v.c2, 0, 4);
        }
        VSLPreparedPrimitive p{};
        p.nKind = c.nKind;
        p.nFlags = c.nFlags;
        p.nTransparency = c.nTransparency;
        p.pMaterial = &m;
        p.nVertexCount = 3;
        p.pColors = colors;
        // Starts from the opposite of the expected value, so the check passes only if the choice
        // really writes the flag, to true as well as to false.
        E()->sseSpan.bFusedSpans = !c.bFused;
        EXPECT_NE(VSLSpanSSE::ChooseStages(E(), &p), 0u) << c.pName;
        EXPECT_EQ(E()->sseSpan.bFusedSpans, c.bFused) << c.pName;
    }
    // A plane's choice never fuses.
    E()->sseSpan.bFusedSpans = true;
    VSLPreparedPrimitive plane{};
    plane.nKind = 10;
    plane.pMaterial = &m;
    VSLSpanSSE::ChoosePlaneStages(E(), &plane);
    EXPECT_FALSE(E()->sseSpan.bFusedSpans);
}

// The fused walker writes the colour and depth bits of the staged walker
// (the untextured stage and the opaque output stage) for random span lists:
// spans of every length and parity, fractions at and around the output
// stage's 1/256 rule, empty rows, spans against both ends of the row,
// colours with saturating ramps, depth planes that pass and fail the stored
// depths and planes whose Q changes along and across the rows.
TEST_F(SpanFixture, FusedUntexturedOpaqueWalkerWritesTheStagedBits) {
    std::mt19937 rng(4242);
    auto pick = [&rng](uint32_t n) { return uint32_t(rng() % n); };
    const uint32_t kFractions[] = {0, 1, 255, 256, 257, 0x8000, 0xFFFF};
    size_t nCompared = 0, nDrawn = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        List()->nFirstRow = int32_t(pick(2));
        List()->nLastRow = List()->nFirstRow + int32_t(pick(uint32_t(kHeight - List()->nFirstRow)));
        for (int32_t y = List()->nFirstRow; y <= List()->nLastRow; ++y) {
            // Row records count from the list's first row, not from row 0 of the target.
            VSLSpanRecord& r = Row(y - List()->nFirstRow);
            r = {};
            // Shape 0 starts at the left border, 1 ends at the right border, 2 is empty by one or
            // two columns and 3 is a single pixel. The others are up to 12 pixels long and cut at
            // the right border.
            const uint32_t shape = pick(8);
            r.nLeftX = shape == 0 ? 0 : int32_t(pick(kWidth));
            r.nRightX = shape == 1   ? kWidth - 1
                        : shape == 2 ? r.nLeftX - 1 - int32_t(pick(2))  // empty
                        : shape == 3 ? r.nLeftX
                                     : std::min<int32_t>(kWidth - 1, r.nLeftX + int32_t(pick(12)));
            r.nLeftFraction = pick(2) ? kFractions[pick(7)] : uint32_t(rng());
            r.nRightFraction = pick(2) ? kFractions[pick(7)] : uint32_t(rng());
            for (int k = 0; k < 8; ++k) {
                // A quarter of the left bytes are exactly 0 or 255 and a quarter of the ramps are
                // flat, so both limits and zero gradients turn up often.
                r.leftColors[k] = uint8_t(pick(4) == 0 ? 255 * pick(2) : pick(256));
                r.rightColors[k] = pick(4) == 0 ? r.leftColors[k] : uint8_t(pick(256));
            }
        }
        VSLPerspectivePlanes& pl = E()->spanSetUp.planes;
        pl = VSLPerspectivePlanes{};
        // Q starts between 0.5 and 2.5 and changes by at most 0.5 per row, so it can reach 0 or go
        // below it. Both walkers must then agree on infinite or negative depths too.
        pl.Q0 = 0.5f + float(pick(1000)) / 500.0f;
        pl.N[0] = (float(pick(2001)) - 1000.0f) / 200000.0f;
        pl.N[1] = (float(pick(2001)) - 1000.0f) / 2000.0f;
        pl.Sz = 1.0f + float(pick(1000));
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                SetColor(x, y, uint32_t(rng()));
                // Stored depths around the plane's, the far value and others.
                const uint32_t kind = pick(6);
                // The scaled depths lie between 0.5 and 1.5 times the plane's depth at the origin,
                // so the test passes for some pixels and fails for others, often within one pair.
                const float z = kind == 0   ? std::numeric_limits<float>::infinity()
                                : kind == 1 ? -1.0f
                                            : pl.Sz / pl.Q0 * (0.5f + float(pick(100)) / 100.0f);
                SetDepth(x, y, z);
                if (kind == 2) {
                    const uint32_t far = 0x7F000000;
                    std::memcpy(vslImageRow(m_depth.get(), y) + 4 * x, &far, 4);
                }
            }
        }
        // Depths are kept and compared as bits. As floats a NaN would differ from itself, and 0
        // and -0 would count as equal.
        std::vector<uint32_t> colorBefore, depthBefore;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                colorBefore.push_back(Color(x, y)), depthBefore.push_back(DepthBits(x, y));
        E()->sseSpan.bFusedSpans = false;
        E()->sseSpan.bDoublePrecision = false;
        ASSERT_EQ(Run(1, kUntexturedStages[0], OutputStage(kOpaqueOutput)), 0);
        std::vector<uint32_t> colorStaged, depthStaged;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                colorStaged.push_back(Color(x, y)), depthStaged.push_back(DepthBits(x, y));
        // Restores both images before the fused run. It has to meet the same stored depths, or its
        // depth test would decide against values the staged run has already written.
        for (int32_t y = 0, i = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x, ++i) {
                SetColor(x, y, colorBefore[size_t(i)]);
                std::memcpy(vslImageRow(m_depth.get(), y) + 4 * x, &depthBefore[size_t(i)], 4);
            }
        // Through the standard walker's dispatch on the stage choice.
        E()->sseSpan.bFusedSpans = true;
        ASSERT_EQ(Run(1, kUntexturedStages[0], OutputStage(kOpaqueOutput)), 0);
        for (int32_t y = 0, i = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x, ++i) {
                ASSERT_EQ(Color(x, y), colorStaged[size_t(i)])
                    << "trial " << trial << " x " << x << " y " << y;
                ASSERT_EQ(DepthBits(x, y), depthStaged[size_t(i)])
                    << "trial " << trial << " x " << x << " y " << y;
                ++nCompared;
                // Counts only pixels whose colour changed. A pixel drawn in the colour it already
                // had is missed, so the total is a lower bound of what was drawn.
                nDrawn += colorStaged[size_t(i)] != colorBefore[size_t(i)];
            }
    }
    EXPECT_EQ(nCompared, size_t(4000) * kWidth * kHeight);
    // Many pixels were drawn (the comparison is not of untouched targets).
    EXPECT_GT(nDrawn, size_t(20000));
}

// The dispatch checks the stages: a walker whose stages were changed after
// the choice runs them, not the fused form.
TEST_F(SpanFixture, FusedWalkerOnlyForItsOwnStages) {
    SetSpan(2, 0, 5, 0);
    SetColors(8, 0, 8, 120);
    E()->sseSpan.bFusedSpans = true;
    bool bCalled = false;
    // A stage must convert to a plain function pointer, which a lambda with captures cannot. The
    // static pointer lets it reach the local flag without a capture.
    static bool* s_pCalled;
    s_pCalled = &bCalled;
    ASSERT_EQ(Run(1, kUntexturedStages[0], [](VSLRenderEngine*) { *s_pCalled = true; }), 0);
    EXPECT_TRUE(bCalled);
    // The fused form would have drawn the ramp here, with 30 at column 3.
    EXPECT_EQ(Color(3), 0u);  // nothing drawn by the fused form
}
