// The plain (x87) span fillers: colour steps, texel stages, output stages,
// the edge stage, the walkers and the fog step, on single spans of a small
// target with known planes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/kernels/render/vsl_render_engine_internal.h"
#include "common/kernels/render/vsl_span_x87.h"
#include "common/kernels/render/vsl_texture_view.h"
#include "render_test_support.h"

namespace {

using namespace RenderTest;
using namespace VSLRender;

// Drives span stages by hand: each test picks a texel stage, an output stage and possibly an edge
// stage on the engine, hands a walker one span, and reads the pixels and depths back from a 32 x 2
// target. The fixture shares one engine, target, depth image and span list between these steps,
// and its set-up leaves constant planes, so an expected pixel can be worked out by hand. The
// target must be attached before the texture views are built, and stages and tables must be in
// place before a span is drawn. The last tests cover the walker table, the choice of stages from
// primitive flags, and the rounding of extended values to integers.
constexpr int32_t kW = 32, kH = 2;

// Comparing bits instead of values lets a test recognise fill patterns such as 0xEEEEEEEE or
// 0x7F000000 exactly, without going through float comparison.
uint32_t X87Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// The colours are packed as 0xRRGGBB words and copied as bytes, so on a little-endian machine byte
// 0 of each colour is the low (blue) channel. The first colour takes bytes 0 to 3 and the second
// bytes 4 to 7. Passing the same value for left and right gives a span of constant colour.
VSLSpanRecord Span(int32_t xl, uint32_t fl, int32_t xr, uint32_t fr, uint32_t left1 = 0,
                   uint32_t left2 = 0, uint32_t right1 = 0, uint32_t right2 = 0) {
    VSLSpanRecord r{};
    r.nLeftX = xl, r.nLeftFraction = fl, r.nRightX = xr, r.nRightFraction = fr;
    std::memcpy(r.leftColors, &left1, 4);
    std::memcpy(r.leftColors + 4, &left2, 4);
    std::memcpy(r.rightColors, &right1, 4);
    std::memcpy(r.rightColors + 4, &right2, 4);
    return r;
}

// Holds the engine with the images and the list it points into. The stage pointers, tables and
// planes persist between draws inside one test, so a test that draws several times must reset
// whatever the previous draw changed.
class X87SpanTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(e.get(), nullptr);
        const VSLViewRecord view{16, 1, 32};
        ASSERT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, depth.get(), &view), 0);
        vslFillImage(target.get(), 0x00404040);
        // 0x7F000000 read as a float is 2^127, so the first span drawn at depth 5 passes the depth
        // test at each pixel it covers.
        vslFillImage(depth.get(), 0x7F000000);
        ASSERT_EQ(SetUpTextureViews(e.get(), nullptr, nullptr, nullptr), 0);
        // Q = 1 everywhere, depth 5; texel coordinates (U, V) constant.
        VSLPerspectivePlanes& pl = e->spanSetUp.planes;
        pl = VSLPerspectivePlanes{};
        // Depth is Sz / Q and a texel coordinate is St x U / Q. With Q0 = 1 and the other slopes
        // zero, Sz is the depth itself and U0, V0 are the texel coordinates themselves, which
        // later tests use to set them directly.
        pl.Q0 = 1.0f, pl.Sz = 5.0f, pl.St = 1.0f;
        e->x87Span.pfnTexel = X87TexelGouraud;
        e->x87Span.pfnOutput = X87OutputOpaque;
        e->x87Span.pfnEdge = nullptr;
    }

    // Draws one span on row 0 with the given walker.
    void Draw(const VSLSpanRecord& r, PFN_VSL_WALKER walker = X87PlainWalker) {
        // Only row 0 is listed, so the walker handles exactly one record. The engine keeps a
        // pointer to the fixture's list, not to the argument, so the record must be copied in
        // before the walker runs.
        list.nFirstRow = list.nLastRow = 0;
        list.records[0] = r;
        e->pDrawSpans = &list;
        walker(e.get());
    }

    // The mask drops the top byte, so expectations compare colour only, whatever a stage leaves in
    // the fourth byte.
    uint32_t Pixel(int32_t x) const { return vslGetPixel(target.get(), x, 0) & 0xFFFFFF; }
    float Depth(int32_t x) const {
        float f;
        std::memcpy(&f, vslImageRow(depth.get(), 0) + 4 * x, 4);
        return f;
    }
    void SetTexture(const VSLImageInfo* t) {
        ASSERT_EQ(SetUpTextureViews(e.get(), nullptr, t, nullptr), 0);
    }
    // Fills the two tables with the source and target shares of a constant blend. For t = 0 the
    // source entry is (c x 256) >> 8 = c and the target entry is 0; for t = 128 both are c / 2
    // rounded down. t must not exceed 256, since 256 - t is unsigned.
    void SetTransparency(uint32_t t) {
        for (uint32_t c = 0; c < 256; ++c) {
            e->x87Span.srcTable[c] = uint8_t((c * (256 - t)) >> 8);
            e->x87Span.dstTable[c] = uint8_t((c * t) >> 8);
        }
    }

    Engine e;
    Image target{kW, kH}, depth{kW, kH};
    VSLSpanList list{};
};

// The step is computed with truncation: m = 32768 / 3 = 10922, and (255 x 128 x 10922) >> 15 =
// 10879. Colours are carried with 7 fraction bits.
TEST_F(X87SpanTest, ColourStepOfAThreePixelSpan) {
    // xl = 10 to xr = 12, a channel from 0 to 255: m = 10922, G = 10879.
    const VSLSpanRecord r = Span(10, 0, 12, 0, 0, 0, 0xFF, 0xFF0000);
    // Calls the set-up alone, without a walker, so the steps and ends can be read before anything
    // is drawn. The right colours differ from the left in byte 0 of colour 1 and byte 2 of colour
    // 2, hence the nonzero steps G1[0] and G2[2].
    X87SetUpSpan(e.get(), &r);
    EXPECT_EQ(e->x87Span.G1[0], 10879);
    EXPECT_EQ(e->x87Span.G1[1], 0);
    EXPECT_EQ(e->x87Span.G2[2], 10879);
    EXPECT_EQ(e->x87Span.C1[0], 0);
    EXPECT_EQ(e->x87Span.xs, 10);
    EXPECT_EQ(e->x87Span.xe, 12);
    // Every pixel x gets the left colour plus (x - xl + 1) steps.
    e->x87Span.pfnOutput = X87OutputNoDepth;
    // The ramp is in colour 2 because the Gouraud texel stage passes that one on as the pixel
    // colour. The three pixels come out as 84, 169 and 254: truncation keeps the last one just
    // short of 255.
    Draw(Span(10, 0, 12, 0, 0, 0, 0, 0xFF));
    EXPECT_EQ(Pixel(10), uint32_t((10879 * 1) >> 7));
    EXPECT_EQ(Pixel(11), uint32_t((10879 * 2) >> 7));
    EXPECT_EQ(Pixel(12), uint32_t((10879 * 3) >> 7));
}

TEST_F(X87SpanTest, OnePixelSpanAtAnOddColumnFillsTwoPairs) {
    // The pattern marks pairs that the texel stage has not touched. Pair 0 of the buffer is the
    // pair holding the left column, so column 3 puts columns 2 and 3 in pair 0 and columns 4 and 5
    // in pair 1; pair 2 must keep its bytes.
    std::memset(e->pPixelPairs, 0xEE, 3 * sizeof(VSLPixelPair));
    Draw(Span(3, 0, 3, 0, 0, 0x123456, 0, 0x123456));
    // Pairs 2-3 and 4-5 are filled, the output writes only pixel 3.
    const auto* pairs = reinterpret_cast<const VSLPixelPair*>(e->pPixelPairs);
    EXPECT_EQ(pairs[0].depth[0], 5.0f);
    EXPECT_EQ(pairs[1].depth[1], 5.0f);
    EXPECT_EQ(X87Bits(pairs[2].depth[0]), 0xEEEEEEEEu);
    EXPECT_EQ(Pixel(2), 0x404040u);
    EXPECT_EQ(Pixel(3), 0x123456u);
    EXPECT_EQ(Pixel(4), 0x404040u);
    EXPECT_EQ(Depth(3), 5.0f);
}

// A left fraction decides whether the first column is drawn. The opaque stage still draws it at
// 256 and drops it at 300, while the blending stage already drops it at a fraction of 1. The
// column after it is drawn in every case.
TEST_F(X87SpanTest, FirstPixelOfOpaqueAndBlendingStages) {
    struct Case {
        bool bBlending;
        uint32_t fl;
        int32_t xl, clipLeft;
        bool bDrawn;
    } cases[] = {
        {false, 300, 5, 0, false}, {false, 200, 5, 0, true}, {false, 256, 5, 0, true},
        {true, 0, 10, 0, true},    {true, 0, 10, 10, true},  {true, 1, 10, 10, false},
        {true, 1, 10, 0, false},
    };
    for (const Case& c : cases) {
        // Both images are refilled for each case, since the spans overlap and a pixel or depth
        // left by the case before would hide whether the first column was really drawn.
        vslFillImage(target.get(), 0x00404040);
        vslFillImage(depth.get(), 0x7F000000);
        e->engine2D.state.clip.left = c.clipLeft;
        e->x87Span.pfnOutput = c.bBlending ? X87OutputTransparent : X87OutputOpaque;
        SetTransparency(0);  // a blend that takes the source whole
        Draw(Span(c.xl, c.fl, c.xl + 3, 0, 0, 0x808080, 0, 0x808080));
        EXPECT_EQ(Pixel(c.xl) == 0x808080u, c.bDrawn) << c.fl << " " << c.xl;
        EXPECT_EQ(Pixel(c.xl + 1), 0x808080u);
    }
}

TEST_F(X87SpanTest, DepthTests) {
    // Opaque: passes when z <= stored.
    float* d = reinterpret_cast<float*>(vslImageRow(depth.get(), 0));
    // The span has depth 5, so column 4 checks that an equal stored depth passes and column 5 that
    // a slightly nearer one rejects the pixel.
    d[4] = 5.0f, d[5] = 4.99f;
    Draw(Span(4, 0, 5, 0, 0, 0x112233, 0, 0x112233));
    EXPECT_EQ(Pixel(4), 0x112233u);
    EXPECT_EQ(Pixel(5), 0x404040u);
    // Blending: z + tolerance must be below; the tolerance of a flat pair is
    // z x 2^-9.
    vslFillImage(target.get(), 0x00404040);
    e->x87Span.pfnOutput = X87OutputTransparent;
    SetTransparency(0);
    e->engine2D.state.clip.left = 8;
    // The tolerance is 5 / 512 = 0.009765625. Column 9 stores exactly 5.009765625, which a float
    // can hold, so equality must fail; column 8 lies 0.001 further away and must pass.
    d[8] = 5.0f + 5.0f / 512 + 0.001f, d[9] = 5.0f + 5.0f / 512;
    Draw(Span(8, 0, 9, 0, 0, 0x112233, 0, 0x112233));
    EXPECT_EQ(Pixel(8), 0x112233u);
    EXPECT_EQ(Pixel(9), 0x404040u);
}

// Each texel stores its own column in the low byte and its row in the next, so the pixel names the
// texel that was fetched. Wrapping masks with 63: -5 becomes 59 (0x3B), 70 becomes 6 and 100
// becomes 36 (0x24). The halves go to the even neighbour, 2.5 to column 2 and 3.5 to row 4.
TEST_F(X87SpanTest, TexelFetchClampsAndWraps) {
    Image tex(64, 64);
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
            vslSetPixel(tex.get(), x, y, uint32_t(x) | uint32_t(y) << 8);
    SetTexture(tex.get());
    VSLPerspectivePlanes& pl = e->spanSetUp.planes;
    struct Case {
        PFN_VSL_X87_STAGE stage;
        float u, v;
        uint32_t texel;
    } cases[] = {
        {X87TexelClampLit, -5, 3, 0x0300},      {X87TexelWrapLit, -5, 3, 0x033B},
        {X87TexelClampLit, 70, 100, 0x3F3F},    {X87TexelWrapLit, 70, 100, 0x2406},
        {X87TexelClampLit, 2.5f, 3.5f, 0x0402}, {X87TexelTextureOnly, -5, 3, 0x0300},
    };
    e->x87Span.pfnOutput = X87OutputNoDepth;
    for (const Case& c : cases) {
        pl.U0 = c.u, pl.V0 = c.v;
        e->x87Span.pfnTexel = c.stage;
        // Vertex colour 1 white: the lit combination is texel + colour 2.
        Draw(Span(0, 0, 1, 0, 0xFFFFFF, 0, 0xFFFFFF, 0));
        EXPECT_EQ(Pixel(0), c.texel) << c.u << "," << c.v;
    }
}

// With a white colour 1 a plain (200 x 255) >> 8 would give 199, so the expected 0xC8 shows that
// white is not applied as a product. The low channel, 0xFF + 0x10, must stop at 0xFF and not carry
// into the next one.
TEST_F(X87SpanTest, LitCombination) {
    Image tex(4, 4);
    vslFillImage(tex.get(), 0x80C8F0FF);
    SetTexture(tex.get());
    e->x87Span.pfnTexel = X87TexelClampLit;
    e->x87Span.pfnOutput = X87OutputNoDepth;
    // White colour 1: texel + colour 2 without the 255/256 loss, saturated.
    Draw(Span(0, 0, 1, 0, 0xFFFFFF, 0x000010, 0xFFFFFF, 0x000010));
    EXPECT_EQ(Pixel(0), 0xC8F0FFu);
    Draw(Span(0, 0, 1, 0, 0xFFFFFF, 0x100000, 0xFFFFFF, 0x100000));
    EXPECT_EQ(Pixel(0), 0xD8F0FFu);
    // Otherwise (t x g1) >> 8 + g2.
    Draw(Span(0, 0, 1, 0, 0x808080, 0x010101, 0x808080, 0x010101));
    // For the top channel this is (200 x 128) >> 8 = 100, plus 1 from colour 2, so 101.
    EXPECT_EQ(Pixel(0), uint32_t(((0xC8 * 0x80) >> 8) + 1) << 16 |
                            uint32_t(((0xF0 * 0x80) >> 8) + 1) << 8 | (((0xFF * 0x80) >> 8) + 1));
}

// Colour 1 acts as the factor that keeps the target and colour 2 as what is added. The draws build
// on each other's images, so their order and the refills between them matter.
TEST_F(X87SpanTest, BlendingOutputStages) {
    e->engine2D.state.clip.left = 0;
    // Constant transparency t = 128: (dst x 128 >> 8) + (src x 128 >> 8).
    SetTransparency(128);
    e->x87Span.pfnOutput = X87OutputTransparent;
    vslFillImage(target.get(), 0x00C86432);
    Draw(Span(0, 0, 1, 0, 0, 0x204060, 0, 0x204060));
    // The top channel is 200 / 2 + 32 / 2 = 116. Each share is cut down to an integer before the
    // sum, as the two tables are looked up separately.
    EXPECT_EQ(Pixel(0), uint32_t((0xC8 >> 1) + (0x20 >> 1)) << 16 |
                            uint32_t((0x64 >> 1) + (0x40 >> 1)) << 8 | ((0x32 >> 1) + (0x60 >> 1)));
    EXPECT_EQ(Depth(0), 5.0f);
    // Factor blend with factor 255 and colour 0: pixel and depth unchanged.
    vslFillImage(target.get(), 0x00C86432);
    vslFillImage(depth.get(), 0x7F000000);
    e->x87Span.pfnOutput = X87OutputFactorBlend;
    Draw(Span(0, 0, 1, 0, 0xFFFFFF, 0, 0xFFFFFF, 0));
    EXPECT_EQ(Pixel(0), 0xC86432u);
    // A pixel that leaves the colour as it was must not claim the depth either, so the fill
    // pattern has to survive in the depth image.
    EXPECT_EQ(X87Bits(Depth(0)), 0x7F000000u);
    // Factor 0x80: (dst x 0x81) >> 8 + colour.
    Draw(Span(0, 0, 1, 0, 0x808080, 0x010101, 0x808080, 0x010101));
    // The scale is the factor plus one: (200 x 129) >> 8 = 100, plus 1 gives 101. That is also why
    // factor 255 keeps the target exactly and factor 0 leaves nothing of it. The target still
    // holds 0xC86432 here because the draw before changed nothing.
    EXPECT_EQ(Pixel(0), uint32_t(((0xC8 * 0x81) >> 8) + 1) << 16 |
                            uint32_t(((0x64 * 0x81) >> 8) + 1) << 8 | (((0x32 * 0x81) >> 8) + 1));
    EXPECT_EQ(Depth(0), 5.0f);
    // Factor 0: the colour is written whole.
    vslFillImage(depth.get(), 0x7F000000);
    // The depth image was refilled first, because the previous draw wrote depth 5 and this span
    // has the same depth.
    Draw(Span(0, 0, 1, 0, 0, 0x0A0B0C, 0, 0x0A0B0C));
    EXPECT_EQ(Pixel(0), 0x0A0B0Cu);
    // Alpha test: written only when every factor byte is below 128.
    vslFillImage(depth.get(), 0x7F000000);
    e->x87Span.pfnOutput = X87OutputAlphaTest;
    // The colour lands whole: nothing of the 0x0A0B0C below shows through, although the factor
    // blend would have kept about half of it for a factor of 0x7F.
    Draw(Span(0, 0, 1, 0, 0x7F7F7F, 0x111111, 0x7F7F7F, 0x111111));
    EXPECT_EQ(Pixel(0), 0x111111u);
    Draw(Span(0, 0, 1, 0, 0x7F807F, 0x222222, 0x7F807F, 0x222222));
    EXPECT_EQ(Pixel(0), 0x111111u);
}

// The target is black and the span white, so each outer pixel shows its blend weight directly. On
// the left the weight is 0x7F and gives (255 x 127) >> 8 = 126; on the right it is 0x40 and gives
// 63. The right outer pixel is the column after the span's right end, 9 for xr = 8.
TEST_F(X87SpanTest, EdgeStageBlendsTheOuterPixels) {
    e->engine2D.state.clip = {0, 0, kW - 1, kH - 1};
    e->x87Span.pfnEdge = X87Edge;
    vslFillImage(target.get(), 0x00000000);
    // fl = 0x8000: pixel xl moves (0x7FFF >> 8) / 256 of the way.
    Draw(Span(4, 0x8000, 8, 0x4000, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF), X87StandardWalker);
    const uint32_t wl = (0xFFFF - 0x8000) >> 8, wr = 0x4000 >> 8;
    EXPECT_EQ(Pixel(4), ((255 * wl) >> 8) * 0x010101u);  // written by the span (fl > 256 skips it)
    EXPECT_EQ(Pixel(9), ((255 * wr) >> 8) * 0x010101u);
    EXPECT_EQ(Pixel(5), 0xFFFFFFu);
    EXPECT_EQ(Pixel(10), 0u);
}

// Depth 4 stored at column 2 is nearer than the span's 5. The keep-depth walker must respect it
// there, and the substitute view must ignore it, so the same column tells the two apart.
TEST_F(X87SpanTest, WalkersAndTheColumnBuffer) {
    // Keep-depth: tested against the image, not written.
    float* d = reinterpret_cast<float*>(vslImageRow(depth.get(), 0));
    d[2] = 4.0f;
    Draw(Span(1, 0, 4, 0, 0, 0x0000FF, 0, 0x0000FF), X87KeepDepthWalker);
    EXPECT_EQ(Pixel(1), 0xFFu);
    EXPECT_EQ(Pixel(2), 0x404040u);
    EXPECT_EQ(X87Bits(Depth(1)), 0x7F000000u);
    EXPECT_EQ(Depth(2), 4.0f);
    // The substitute depth view: the standard walker refills the column
    // buffer with 2^127 for every span.
    VSLSurfaceRecord m{};
    m.nFlags = VSL_MATERIAL_NO_DEPTH;
    ASSERT_EQ(SetUpTextureViews(e.get(), &m, nullptr, nullptr), 0);
    // With a stride of 0 each row address is the same, so one row of the column buffer serves as
    // depth for the whole target.
    EXPECT_EQ(e->spanSetUp.depthView.m_nStride, 0);
    EXPECT_EQ(e->spanSetUp.depthView.m_nFormat, uint32_t(formatZ));
    Draw(Span(1, 0, 4, 0, 0, 0x00FF00, 0, 0x00FF00), X87StandardWalker);
    Draw(Span(1, 0, 4, 0, 0, 0x00FF01, 0, 0x00FF01), X87StandardWalker);
    EXPECT_EQ(Pixel(2), 0x00FF01u);
    EXPECT_EQ(Depth(2), 4.0f);  // the image is neither tested nor written
    // A span whose right end lies left of its left end is empty.
    vslFillImage(target.get(), 0x00404040);
    Draw(Span(6, 0, 5, 0, 0, 0xFF, 0, 0xFF), X87StandardWalker);
    EXPECT_EQ(Pixel(5), 0x404040u);
    EXPECT_EQ(Pixel(6), 0x404040u);
}

// Depth times the stored factor gives k on a scale of 256: 50 x 2.56 = 128. Half of that, 64 of
// 128, moves 200 to 150 (0x96). At depth 0.1 k is about 0.26 and rounds to 0, so the texel stays
// 0xC8.
TEST_F(X87SpanTest, FogStepOfTheFogWalker) {
    // F = 0.01 (stored as 2.56), depth 50, colour 200, fog 100: k = 128,
    // m = 64, the channel becomes 150; from depth 99.5 on the fog colour.
    Image tex(4, 4);
    vslFillImage(tex.get(), 0x00C8C8C8);
    SetTexture(tex.get());
    e->x87Span.pfnTexel = X87TexelWrapLit;
    e->spanSetUp.fFogFactor = FogFactorTimes256(0.01f);
    EXPECT_FLOAT_EQ(e->spanSetUp.fFogFactor, 2.56f);
    for (int c = 0; c < 3; ++c)
        e->spanSetUp.fogColor[c] = 100;
    struct Case {
        float depth;
        uint32_t pixel;
    } cases[] = {{50.0f, 0x969696}, {99.5f, 0x646464}, {200.0f, 0x646464}, {0.1f, 0xC8C8C8}};
    for (const Case& c : cases) {
        // Without the refill the case at depth 200 would be rejected by the 99.5 written just
        // before it.
        vslFillImage(depth.get(), 0x7F000000);
        e->spanSetUp.planes.Sz = c.depth;
        Draw(Span(0, 0, 1, 0, 0xFFFFFF, 0, 0xFFFFFF, 0), X87FogWalker);
        EXPECT_EQ(Pixel(0), c.pixel) << c.depth;
    }
}

// The index is the number that the choice of stages returns. 0 and the out-of-range 5 both give a
// function that draws nothing, so a refused primitive needs no special treatment by the caller.
TEST_F(X87SpanTest, WalkerTable) {
    EXPECT_EQ(X87WalkerOfCount(0), &RunReturnsZero);
    EXPECT_EQ(X87WalkerOfCount(1), &X87StandardWalker);
    EXPECT_EQ(X87WalkerOfCount(2), &X87PlainWalker);
    EXPECT_EQ(X87WalkerOfCount(3), &X87KeepDepthWalker);
    EXPECT_EQ(X87WalkerOfCount(4), &X87StandardWalker);
    EXPECT_EQ(X87WalkerOfCount(5), &RunReturnsZero);
}

// Runs the choice over combinations of texture format, primitive flags, transparency and render
// flags. Bit 0x100 selects the lit stages over texture only, 0x200 the alpha test for a texture
// with alpha, 0x20000 the stage without depth and 0x40000 the keep-depth walker. The edge stage
// appears only together with the opaque output.
TEST_F(X87SpanTest, StageChoice) {
    Image tex(8, 8), alphaTex(8, 8, 32, formatARGB);
    VSLVertexColor colors[3];
    for (auto& c : colors) {
        const uint32_t c1 = 0x00FFFFFF, c2 = 0;
        std::memcpy(c.c1, &c1, 4);
        std::memcpy(c.c2, &c2, 4);
    }
    VSLPreparedPrimitive p{};
    p.pColors = colors;
    p.nVertexCount = 3;
    struct Case {
        const VSLImageInfo* texture;
        uint32_t flags, t, renderFlags;
        PFN_VSL_X87_STAGE texel, output, edge;
        uint32_t count;
    } cases[] = {
        {tex.get(), 0x1000, 0, 0, X87TexelTextureOnly, X87OutputOpaque, nullptr, 1},
        {tex.get(), 0x1100, 0, 1, X87TexelWrapLit, X87OutputOpaque, X87Edge, 1},
        {tex.get(), 0x1100, 50, 1, X87TexelWrapLit, X87OutputTransparent, nullptr, 1},
        {alphaTex.get(), 0x1100, 0, 0, X87TexelWrapLitAlpha, X87OutputFactorBlend, nullptr, 1},
        {alphaTex.get(), 0x1300, 0, 0, X87TexelWrapLitAlpha, X87OutputAlphaTest, nullptr, 1},
        {alphaTex.get(), 0x1300, 9, 0, X87TexelWrapLitAlpha, X87OutputAlphaTestTransparent, nullptr,
         1},
        {alphaTex.get(), 0x1000, 9, 0, X87TexelTextureOnly, X87OutputFactorBlendTransparent,
         nullptr, 1},
        {tex.get(), 0x21100, 0, 0, X87TexelWrapLit, X87OutputNoDepth, nullptr, 2},
        {tex.get(), 0x41100, 0, 0, X87TexelWrapLit, X87OutputOpaque, nullptr, 3},
        {nullptr, 0, 0, 1, X87TexelGouraud, X87OutputFactorBlend, nullptr, 1},
        {nullptr, 0, 7, 0, X87TexelGouraud, X87OutputFactorBlendTransparent, nullptr, 1},
        {tex.get(), 0x1100, 256, 0, nullptr, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        VSLSurfaceRecord m{};
        // Only the no-depth bit is carried into the material, because the depth view is built from
        // the material while the stages are chosen from the primitive's flags.
        m.nFlags = c.flags & VSL_MATERIAL_NO_DEPTH;
        ASSERT_EQ(SetUpTextureViews(e.get(), &m, c.texture, nullptr), 0);
        // An empty view stands for "no texture", so nothing of the texture used by the case before
        // may remain in the engine.
        if (!c.texture)
            e->spanSetUp.texture = VSLTextureView{};
        p.nFlags = c.flags;
        p.nTransparency = c.t;
        e->nRenderFlags = c.renderFlags;
        EXPECT_EQ(ChooseSpanStagesX87(e.get(), &p), c.count) << std::hex << c.flags;
        // The case with transparency 256 expects null stages, which means the choice must clear
        // what the preceding case left there and not merely return 0.
        EXPECT_EQ(e->x87Span.pfnTexel, c.texel) << std::hex << c.flags;
        EXPECT_EQ(e->x87Span.pfnOutput, c.output) << std::hex << c.flags;
        EXPECT_EQ(e->x87Span.pfnEdge, c.edge) << std::hex << c.flags;
    }
    // Untextured with every first colour black: opaque, with the edge stage.
    for (auto& c : colors)
        std::memset(c.c1, 0, 3);
    // The primitive points at the same colour array, so clearing the first colours above already
    // changed what it sees.
    p.nFlags = 0, p.nTransparency = 0;
    e->nRenderFlags = 1;
    ASSERT_EQ(SetUpTextureViews(e.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ChooseSpanStagesX87(e.get(), &p), 1u);
    EXPECT_EQ(e->x87Span.pfnOutput, &X87OutputOpaque);
    EXPECT_EQ(e->x87Span.pfnEdge, &X87Edge);
}

// The stages' rounding of extended values gives what the library's llrint
// gives (to nearest, ties to even), saturated to int32.
TEST(X87Rounding, MatchesTheLibraryRounding) {
    // The limits are tested before llrint so that its result always fits the cast. NaN fails every
    // comparison and therefore needs its own test; it shares INT32_MIN with values that are too
    // low.
    auto expected = [](long double v) -> int32_t {
        if (std::isnan(v) || v <= -2147483648.0L)
            return INT32_MIN;
        if (v >= 2147483647.0L)
            return INT32_MAX;
        return int32_t(std::llrint(v));
    };
    const long double inf = std::numeric_limits<long double>::infinity();
    // Covers ties on both sides of zero, values next to both int32 limits, and values only
    // extended precision can tell apart: 0.49999999999999999995 would turn into 0.5 as a double,
    // and 1e-4000 into 0. 2147483646.5 is a tie that goes down to the even 2147483646, while
    // 2147483646.75 goes up to the limit.
    const long double cases[] = {0.0L,
                                 -0.0L,
                                 0.5L,
                                 1.5L,
                                 2.5L,
                                 -0.5L,
                                 -1.5L,
                                 -2.5L,
                                 0.49999999999999999995L,
                                 1e-4000L,
                                 -1e-4000L,
                                 12345.5L,
                                 -12345.5L,
                                 2147483646.5L,
                                 2147483646.75L,
                                 2147483647.0L,
                                 -2147483647.5L,
                                 -2147483647.25L,
                                 -2147483648.0L,
                                 4e18L,
                                 -4e18L,
                                 inf,
                                 -inf,
                                 std::numeric_limits<long double>::quiet_NaN()};
    for (const long double v : cases)
        EXPECT_EQ(RoundExtendedToInt(v), expected(v)) << double(v);
    // Texel coordinates and fog steps of every magnitude, with halves.
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 20000; ++i) {
        // Exponents from 0 to 39 reach past 2^31, so saturation is met as well as ordinary
        // rounding.
        const long double v = std::ldexp((long double)unit(rng), int(rng() % 40));
        // Adding a half to the floor makes an exact tie near the same value, which a random number
        // would hardly ever be.
        const long double half = std::floor(v) + 0.5L;
        EXPECT_EQ(RoundExtendedToInt(v), expected(v)) << double(v);
        EXPECT_EQ(RoundExtendedToInt(half), expected(half)) << double(half);
    }
}

}  // namespace
