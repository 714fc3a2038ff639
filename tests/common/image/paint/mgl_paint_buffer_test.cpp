// The software paint buffer: attach and clear, the pipeline's choices, the
// rasterisers, primitives and fills, image paints, parallel rows.
#include "common/image/paint/mgl_paint_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "paint_test_support.h"

using namespace MirelGL;
using namespace PaintTest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float Far() {
    uint32_t bits = kPaintDepthFarBits;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Collects the rows of a span list as (row, first column, last column).
std::vector<std::array<int, 3>> Rows(const MGLPaintSpanList& list) {
    std::vector<std::array<int, 3>> out;
    for (int y = list.yFirst; y <= list.yLast; ++y) {
        const MGLPaintSpan& s = list.Row(y);
        const int a = static_cast<int>((int64_t{s.x0} + 0xFFFF) >> 16);
        const int b = static_cast<int>((int64_t{s.x1} - 1) >> 16);
        if (a <= b)
            out.push_back({y, a, b});
    }
    return out;
}

}  // namespace

TEST(MGLPaintBuffer, AttachClearAndDetach) {
    Image target(16, 8);
    auto depth = DepthImage(16, 8);
    MGLPaintBuffer pb;
    EXPECT_EQ(pb.GetPaintFlags(), uint64_t{paintSmoothStretch});
    EXPECT_EQ(pb.AttachTargetImage(nullptr, nullptr, nullptr), 3);
    const MGLRect vp{2, 1, 4, 3};
    ASSERT_EQ(pb.AttachTargetImage(target.get(), depth->get(), &vp), 0);
    // Flags 0 clear both images, only inside the viewport.
    EXPECT_EQ(pb.FillClearTarget(0xFF112233, 0), 0);
    EXPECT_EQ(target.Get(2, 1), 0xFF112233u);
    EXPECT_EQ(target.Get(5, 3), 0xFF112233u);
    EXPECT_EQ(target.Get(6, 3), 0u);
    EXPECT_EQ(target.Get(1, 1), 0u);
    EXPECT_EQ(depth->GetZ(3, 2), Far());
    EXPECT_EQ(depth->GetZ(0, 0), 0.0f);
    // The depth image alone: the colour is untouched.
    EXPECT_EQ(pb.FillClearTarget(0xFF445566, clearTargetZBuffer), 0);
    EXPECT_EQ(target.Get(2, 1), 0xFF112233u);
    EXPECT_EQ(pb.FillClearTarget(0xFF445566, clearTargetColor), 0);
    EXPECT_EQ(target.Get(2, 1), 0xFF445566u);
    EXPECT_EQ(pb.DetachTargetImage(), 0);
    EXPECT_EQ(pb.GetTargetImage(), nullptr);
    // Without a target nothing paints.
    const MGLVector2D quad[4] = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
    EXPECT_EQ(pb.FillPolygon(quad, 4, 0xFFFFFFFF, 0, 0), 0);
    Image src(2, 2);
    MGLPaintParam param{};
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 3);
    // A depth image smaller than the viewport is refused.
    auto small = DepthImage(4, 4);
    EXPECT_EQ(pb.AttachTargetImage(target.get(), small->get(), nullptr), 1);
    pb.DetachTargetImage();
}

TEST(MGLPaintBuffer, ClearPacksTheColourFor16BitTargets) {
    Image target(4, 2, formatRGB, 16);
    MGLPaintBuffer pb;
    ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    pb.FillClearTarget(0xFFFF0000, 0);
    EXPECT_EQ(target.Get(3, 1), 0xF800u);  // red in 5-6-5
}

TEST(MGLPaintRaster, PolygonCoverage) {
    MGLPaintSpanList list;
    const MGLPaintClip clip{0, 0, 63, 63};
    const MGLVector2D unit[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    ASSERT_TRUE(mglScanConvertPolygon(&list, clip, unit, 4, nullptr));
    EXPECT_EQ(Rows(list), (std::vector<std::array<int, 3>>{{0, 0, 0}}));
    EXPECT_EQ(list.nTotal, 1);
    // Clipped at every side.
    const MGLVector2D big[4] = {{-10, -10}, {100, -10}, {100, 100}, {-10, 100}};
    ASSERT_TRUE(mglScanConvertPolygon(&list, MGLPaintClip{2, 3, 5, 4}, big, 4, nullptr));
    EXPECT_EQ(Rows(list), (std::vector<std::array<int, 3>>{{3, 2, 5}, {4, 2, 5}}));
    EXPECT_EQ(list.nTotal, 8);
    // Non-finite and far coordinates.
    struct {
        MGLVector2D v[3];
        bool any;
    } const cases[] = {
        {{{kNaN, 0}, {5, 0}, {0, 5}}, false},
        {{{0, 0}, {kInf, 0}, {0, 5}}, false},
        {{{0, -kInf}, {5, 0}, {0, 5}}, false},
        {{{-3e38f, 0}, {3e38f, 0}, {0, 3e38f}}, true},
        {{{1e9f, 1e9f}, {2e9f, 1e9f}, {1e9f, 2e9f}}, false},
        {{{0, 0}, {0, 0}, {0, 0}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mglScanConvertPolygon(&list, clip, c.v, 3, nullptr), c.any);
    }
}

TEST(MGLPaintRaster, SharedEdgesAreNeverPaintedTwice) {
    std::mt19937 rng(3);
    const MGLPaintClip clip{0, 0, 39, 39};
    for (int round = 0; round < 200; ++round) {
        auto r = [&] { return static_cast<float>(rng() % 4000) / 100.0f; };
        const MGLVector2D a{r(), r()}, b{r(), r()}, p{r(), r()}, q{r(), r()};
        // Two triangles sharing the edge a-b, on either side of it.
        const MGLVector2D t1[3] = {a, b, p}, t2[3] = {b, a, q};
        const float side = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        const float side2 = (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x);
        if (side * side2 >= 0)
            continue;
        int hits[40][40] = {};
        MGLPaintSpanList list;
        for (const MGLVector2D* t : {t1, t2}) {
            if (!mglScanConvertPolygon(&list, clip, t, 3, nullptr))
                continue;
            for (const auto& row : Rows(list))
                for (int x = row[1]; x <= row[2]; ++x)
                    ++hits[row[0]][x];
        }
        for (auto& line : hits)
            for (int h : line)
                ASSERT_LE(h, 1) << "round " << round;
    }
}

TEST(MGLPaintRaster, ThinLines) {
    MGLPaintSpanList list;
    const MGLPaintClip clip{0, 0, 15, 15};
    struct {
        MGLVector2D s, e;
        uint32_t skip;
        std::vector<std::array<int, 3>> want;
    } const cases[] = {
        {{5, 2}, {1, 2}, 1, {{2, 1, 4}}},
        {{5, 2}, {1, 2}, 0, {{2, 1, 5}}},
        {{5, 2}, {1, 2}, 3, {{2, 2, 4}}},
        {{3, 3}, {3, 3}, 1, {}},
        {{-5, 2}, {3, 2}, 1, {{2, 0, 3}}},  // the clipped-away start leaves column 0
        {{8, 2}, {8, 5}, 0, {{2, 8, 8}, {3, 8, 8}, {4, 8, 8}, {5, 8, 8}}},
        {{8, 2}, {8, 5}, 1, {{3, 8, 8}, {4, 8, 8}, {5, 8, 8}}},
        {{8, 2}, {8, 5}, 2, {{2, 8, 8}, {3, 8, 8}, {4, 8, 8}}},
        {{0, 0}, {3, 3}, 0, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}},
        {{3, 3}, {0, 0}, 1, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}},
        {{8, -20}, {8, 1}, 0, {{0, 8, 8}, {1, 8, 8}}},
        {{kNaN, 0}, {3, 3}, 0, {}},
    };
    for (const auto& c : cases) {
        const bool any = mglRasteriseThinLine(&list, clip, c.s, c.e, c.skip);
        EXPECT_EQ(any, !c.want.empty()) << c.s.x << "," << c.s.y;
        if (any) {
            EXPECT_EQ(Rows(list), c.want) << c.s.x << "," << c.s.y << " skip " << c.skip;
        }
    }
    // A line far beyond the clip is cut first and still draws the clip's
    // diagonal; one from beyond float precision draws without a fault.
    ASSERT_TRUE(mglRasteriseThinLine(&list, clip, {-1e6f, -1e6f}, {1e6f, 1e6f}, 0));
    const auto diag = Rows(list);
    ASSERT_EQ(diag.size(), 16u);
    for (int y = 0; y < 16; ++y)
        EXPECT_EQ(diag[y], (std::array<int, 3>{y, y, y}));
    mglRasteriseThinLine(&list, clip, {-1e30f, -1e30f}, {1e30f, 1e30f}, 0);
    mglRasteriseThinLine(&list, clip, {-3e38f, 5}, {3e38f, 5.5f}, 0);
    // A sloped line entering the clip from above starts its first row where
    // it crosses the clip's top, not at its own start far above.
    ASSERT_TRUE(mglRasteriseThinLine(&list, clip, {0, -10}, {10, 10}, 0));
    const auto entering = Rows(list);
    ASSERT_FALSE(entering.empty());
    EXPECT_EQ(entering[0][0], 0);
    EXPECT_GE(entering[0][1], 4);
    EXPECT_LE(entering[0][2], 6);
    // A nearly flat line across a row boundary: its slope is huge, its
    // pixels stay within its own columns.
    ASSERT_TRUE(mglRasteriseThinLine(&list, clip, {2, 0.99999994f}, {9, 1.0000001f}, 0));
    for (const auto& row : Rows(list)) {
        EXPECT_GE(row[1], 2);
        EXPECT_LE(row[2], 9);
    }
}

TEST(MGLPaintBuffer, PrimitivesOnATarget) {
    Image target(16, 16);
    MGLPaintBuffer pb;
    ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    const MGLVector2D unit[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    EXPECT_EQ(pb.FillPolygon(unit, 2, 0xFFFFFFFF, 0, 0), 3);
    EXPECT_EQ(pb.FillPolygon(unit, 4, 0, 0, 0), 3);
    EXPECT_EQ(target.Count(0), 256);
    EXPECT_EQ(pb.FillPolygon(unit, 4, 0xFFFFFFFF, 0, 0), 0);
    EXPECT_EQ(target.Get(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(target.Count(0), 255);
    // A point rounds to the nearest pixel.
    const MGLVector2D pt{3.6f, 4.4f};
    EXPECT_EQ(pb.DrawPoints(&pt, 1, 0xFF00FF00, 0, 0), 0);
    EXPECT_EQ(target.Get(4, 4), 0xFF00FF00u);
    EXPECT_EQ(pb.DrawPoints(nullptr, 1, 0xFF00FF00, 0, 0), 3);
    // A closed polyline painted with Add paints each joint once.
    target.Fill(0);
    const MGLVector2D box[5] = {{2, 2}, {8, 2}, {8, 8}, {2, 8}, {2, 2}};
    EXPECT_EQ(pb.DrawThinLines(box, 4, 0xFF202020, 0, paintFunctionAdd), 0);
    EXPECT_EQ(target.Count(0x00202020), 24);
    EXPECT_EQ(target.Count(0x00404040), 0);
    // FillRectangle under a transformation of scale 2.
    target.Fill(0);
    pb.SetTransformation(MGLAffine(2, 0, 0, 2, 0, 0), 0);
    EXPECT_EQ(pb.FillRectangle(1, 1, 2, 3, 0xFF0000FF, 0, 0), 0);
    EXPECT_EQ(target.Count(0xFF0000FF), 4 * 6);
    EXPECT_EQ(target.Get(2, 2), 0xFF0000FFu);
    EXPECT_EQ(target.Get(5, 7), 0xFF0000FFu);
    EXPECT_EQ(target.Get(6, 7), 0u);
    // The stack's transparency applies to fills.
    target.Fill(0xFF000000);
    pb.SetTransformation(MGLAffine(), 256);
    EXPECT_EQ(pb.FillRectangle(0, 0, 4, 4, 0xFFFFFFFF, 0, 0), 0);
    EXPECT_EQ(target.Get(1, 1), 0xFF000000u);
    pb.ResetTransformation();
    // Huge and NaN geometry paints nothing and does not fault.
    const MGLVector2D wild[3] = {{kNaN, 1}, {1e30f, -1e30f}, {3, kInf}};
    EXPECT_EQ(pb.FillPolygon(wild, 3, 0xFFFFFFFF, 0, 0), 0);
    EXPECT_EQ(pb.DrawThinLines(wild, 2, 0xFFFFFFFF, 0, 0), 0);
    EXPECT_EQ(pb.DrawPoints(wild, 3, 0xFFFFFFFF, 0, 0), 0);
}

TEST(MGLPaintBuffer, Gradients) {
    Image target(16, 2);
    MGLPaintBuffer pb;
    ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    const uint32_t stops[3] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000};
    EXPECT_EQ(pb.SetLinearGradient(0, 0, 10, 0, stops, 3), 0);
    EXPECT_EQ(pb.FillRectangle(0, 0, 16, 1, 0, 0, 0), 0);  // colour 0 is fine with a gradient
    EXPECT_EQ(target.Get(0, 0), stops[0]);
    EXPECT_EQ(target.Get(5, 0), stops[1]);
    EXPECT_EQ(target.Get(10, 0), stops[2]);
    EXPECT_EQ(target.Get(15, 0), stops[2]);
    EXPECT_EQ(target.Get(3, 0), 0xFF009866u);  // w = 153; alpha 254 is stored as 255
    // No stops: nothing drawn, 3.
    target.Fill(0);
    pb.SetLinearGradient(0, 0, 10, 0, nullptr, 0);
    EXPECT_EQ(pb.FillRectangle(0, 0, 16, 2, 0xFFFFFFFF, 0, 0), 3);
    pb.SetConicGradient(0, 0, 0, nullptr, 0);
    EXPECT_EQ(pb.FillRectangle(0, 0, 16, 2, 0xFFFFFFFF, 0, 0), 3);
    EXPECT_EQ(target.Count(0), 32);
    // A conic gradient of one stop is a solid fill.
    pb.SetConicGradient(8, 1, 0.5f, stops, 1);
    EXPECT_EQ(pb.FillRectangle(0, 0, 16, 2, 0, 0, 0), 0);
    EXPECT_EQ(target.Count(stops[0]), 32);
    // Conic with more stops stays within the stops' colours (opaque).
    pb.SetConicGradient(8, 1, 0.5f, stops, 3);
    EXPECT_EQ(pb.FillRectangle(0, 0, 16, 2, 0, 0, 0), 0);
    for (int x = 0; x < 16; ++x)
        EXPECT_EQ(target.Get(x, 0) >> 24, 0xFFu);
    pb.SetSolidFill();
    EXPECT_EQ(pb.FillRectangle(0, 0, 16, 2, 0, 0, 0), 3);
}

TEST(MGLPaintBuffer, SixteenBitTargetsAreAddressedByTwoBytes) {
    Image target(8, 4, formatRGB, 16);
    MGLPaintBuffer pb;
    ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    EXPECT_EQ(pb.FillRectangle(3, 1, 2, 2, 0xFF00FF00, 0, 0), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool in = x >= 3 && x < 5 && y >= 1 && y < 3;
            EXPECT_EQ(target.Get(x, y), in ? 0x07E0u : 0u) << x << "," << y;
        }
}

TEST(MGLPaintBuffer, PipelineChoices) {
    Image target(4, 1);
    auto depth = DepthImage(4, 1);
    MGLPaintBuffer pb;
    ASSERT_EQ(pb.AttachTargetImage(target.get(), depth->get(), nullptr), 0);
    // Palette source with a colour key: the lookup runs first, the key
    // compares the looked-up colour.
    Image pal(2, 1, formatARGB | formatFlagPalette | formatFlagClipping, 8);
    uint32_t entries[256] = {};
    entries[1] = 0xFF00FF00;
    entries[2] = 0xFF0000FF;
    pal.get()->SetPaletteTable(entries, 256);
    pal.buf()->colorClip = 0x0000FF00;
    pal.Set(0, 0, 1);
    pal.Set(1, 0, 2);
    target.Fill(0xFF111111);
    MGLPaintParam param{};
    EXPECT_EQ(pb.DrawImage(param, pal.get(), nullptr), 0);
    EXPECT_EQ(target.Get(0, 0), 0xFF111111u);  // keyed out after the lookup
    EXPECT_EQ(target.Get(1, 0), 0xFF0000FFu);
    // Depth: test and write; NoWrite alone tests nothing; both test only.
    Image red(1, 1);
    red.Set(0, 0, 0xFFFF0000);
    pb.FillClearTarget(0xFF000000, 0);
    depth->Set(0, 0, 0);
    float five = 5.0f;
    std::memcpy(depth->At(1, 0), &five, 4);
    struct {
        uint32_t flags;
        int x;
        float z;
        uint32_t want;
        float wantZ;
    } const cases[] = {
        {paintWithZOrder, 1, 3.0f, 0xFFFF0000, 3.0f},
        {paintWithZOrder, 1, 4.0f, 0xFF000000, 3.0f},
        {paintWithZOrder | paintWithZOrderNoWrite, 2, 1.0f, 0xFFFF0000, Far()},
        {paintWithZOrderNoWrite, 3, kInf, 0xFFFF0000, Far()},
    };
    for (const auto& c : cases) {
        if (c.x == 1 && c.z == 4.0f)
            target.Set(1, 0, 0xFF000000);
        MGLPaintParam p{};
        p.nFlags = c.flags;
        p.ptPaint = MGLPoint{c.x, 0};
        p.zOrder = c.z;
        EXPECT_EQ(pb.DrawImage(p, red.get(), nullptr), 0);
        EXPECT_EQ(target.Get(c.x, 0), c.want) << c.flags << " z " << c.z;
        EXPECT_EQ(depth->GetZ(c.x, 0), c.wantZ) << c.flags << " z " << c.z;
    }
}

TEST(MGLPaintBuffer, ImagePlacement) {
    Image target(32, 16);
    MGLPaintBuffer pb;
    ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    Image src(2, 2);
    src.Fill(0xFFFFFFFF);
    MGLPaintParam param{};
    EXPECT_EQ(pb.DrawImage(param, nullptr, nullptr), 3);
    // (10.4, 3.6) without smoothing: the rectangle path at (10, 4).
    const MGLAffine at(1, 0, 0, 1, 10.4f, 3.6f);
    param.pAffine = &at;
    param.nFlags = paintUnsmoothStretch;
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 0);
    EXPECT_EQ(target.Count(0xFFFFFFFF), 4);
    EXPECT_EQ(target.Get(10, 4), 0xFFFFFFFFu);
    EXPECT_EQ(target.Get(11, 5), 0xFFFFFFFFu);
    // (10.5, 3) with smoothing: bilinear, the edges blend half way.
    target.Fill(0);
    const MGLAffine half(1, 0, 0, 1, 10.5f, 3.0f);
    param.pAffine = &half;
    param.nFlags = 0;
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 0);
    // Columns 11 and 12 (the outline's left edge 10.5 is inclusive from 11
    // on); each sample mixes two white pixels half and half: 127 + 127.
    EXPECT_EQ(target.Count(0xFFFEFEFE), 4);
    EXPECT_EQ(target.Get(11, 3), 0xFFFEFEFEu);
    EXPECT_EQ(target.Get(12, 4), 0xFFFEFEFEu);
    // (10.005, 3): below 1/128 of a pixel, the rectangle path.
    target.Fill(0);
    const MGLAffine tiny(1, 0, 0, 1, 10.005f, 3.0f);
    param.pAffine = &tiny;
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 0);
    EXPECT_EQ(target.Count(0xFFFFFFFF), 4);
    EXPECT_EQ(target.Get(10, 3), 0xFFFFFFFFu);
    // A scale of 1 + 1e-6 is a translation.
    target.Fill(0);
    const MGLAffine almost(1.000001f, 0, 0, 1.000001f, 4, 4);
    param.pAffine = &almost;
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 0);
    EXPECT_EQ(target.Count(0xFFFFFFFF), 4);
    // A 2-vertex polygon is refused.
    const MGLVector2D two[2] = {{0, 0}, {1, 1}};
    param.pAffine = nullptr;
    param.nFlags = paintPolygonShaped;
    param.pVertices = two;
    param.countVertex = 2;
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 3);
    // A huge translation paints nothing and does not overflow.
    target.Fill(0);
    const MGLAffine far(2, 0, 0, 2, 3e38f, -3e38f);
    param = MGLPaintParam{};
    param.pAffine = &far;
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 0);
    // A placement whose inverse overflows to NaN.
    const MGLAffine tinyScale(1e-30f, 1e30f, 1e30f, 1e-30f, 3, 3);
    param.pAffine = &tinyScale;
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 0);
    target.Fill(0);
    const MGLAffine nan(kNaN, 0, 0, 1, 0, 0);
    param.pAffine = &nan;
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 0);
    EXPECT_EQ(target.Count(0), 32 * 16);
}

TEST(MGLPaintBuffer, ImageClipsAndSources) {
    Image target(32, 32);
    MGLPaintBuffer pb;
    ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    Image src(12, 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
            src.Set(x, y, 0xFF000000u | (y << 8) | x);
    MGLPaintParam param{};
    param.ptPaint = MGLPoint{3, 4};
    const MGLRect clip{5, 5, 10, 10};
    EXPECT_EQ(pb.DrawImage(param, src.get(), &clip), 0);
    EXPECT_EQ(target.Get(3, 4), 0xFF000505u);
    EXPECT_EQ(target.Get(9, 10), 0xFF000B0Bu);
    EXPECT_EQ(target.Count(0), 32 * 32 - 49);
    // Cut on the left: the source's left columns are skipped.
    target.Fill(0);
    param.ptPaint = MGLPoint{-4, 0};
    EXPECT_EQ(pb.DrawImage(param, src.get(), nullptr), 0);
    EXPECT_EQ(target.Get(0, 0), 0xFF000004u);
    EXPECT_EQ(target.Get(7, 11), 0xFF000B0Bu);
    // A 24-bit source drawn scaled gets alpha 255.
    Image rgb(4, 4, formatRGB, 24);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            rgb.Set(x, y, 0x00123456);
    target.Fill(0);
    const MGLAffine scale(3, 0, 0, 3, 0, 0);
    param = MGLPaintParam{};
    param.pAffine = &scale;
    EXPECT_EQ(pb.DrawImage(param, rgb.get(), nullptr), 0);
    EXPECT_EQ(target.Count(0xFF123456), 144);
}

TEST(MGLPaintBuffer, LargePaintsRunOnWorkersWithTheSameResult) {
    struct {
        int w, h;
        bool polygon;
        bool parallel;
    } const cases[] = {{128, 128, true, true},
                       {127, 129, true, false},
                       {256, 64, false, true},
                       {255, 64, false, false}};
    for (const auto& c : cases) {
        Image target(300, 200);
        MGLPaintBuffer pb;
        ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
        pb.SetWorkSlotCount(4);
        if (c.polygon) {
            pb.FillRectangle(1, 1, c.w, c.h, 0xFF808080, 0, 0);
        } else {
            Image src(c.w, c.h);
            src.Fill(0x80404040);
            MGLPaintParam param{};
            param.ptPaint = MGLPoint{2, 3};
            pb.DrawImage(param, src.get(), nullptr);
        }
        EXPECT_EQ(pb.GetParallelPaintCount(), c.parallel ? 1u : 0u) << c.w << "x" << c.h;
    }
    // A scene painted with 1 worker and with 4 gives the same bytes.
    std::vector<uint8_t> results[2];
    for (int k = 0; k < 2; ++k) {
        Image target(300, 200);
        Image src(97, 61);
        std::mt19937 rng(11);
        for (int y = 0; y < 61; ++y)
            for (int x = 0; x < 97; ++x)
                src.Set(x, y, rng() | 0x80000000u);
        MGLPaintBuffer pb;
        ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
        pb.SetWorkSlotCount(k == 0 ? 1 : 4);
        pb.FillClearTarget(0xFF203040, 0);
        const uint32_t stops[3] = {0xFF0000FF, 0x8000FF00, 0xFFFF0000};
        pb.SetLinearGradient(0, 0, 300, 100, stops, 3);
        const MGLVector2D poly[4] = {{10, 5}, {290, 20}, {250, 190}, {5, 150}};
        pb.FillPolygon(poly, 4, 0, 0, 0);
        pb.SetSolidFill();
        const MGLAffine rot(1.7f, 0.9f, -0.9f, 1.7f, 150, 10);
        MGLPaintParam param{};
        param.pAffine = &rot;
        param.nTransparency = 60;
        pb.DrawImage(param, src.get(), nullptr);
        param.pAffine = nullptr;
        param.ptPaint = MGLPoint{20, 30};
        param.nFlags = paintFunctionScreen;
        pb.DrawImage(param, src.get(), nullptr);
        results[k] = target.Bytes();
    }
    EXPECT_EQ(results[0], results[1]);
}

namespace {

// An image that counts its locks and unlocks and can refuse to lock.
class LockCountingImage : public KeptImage {
public:
    LockCountingImage(int32_t w, int32_t h, uint32_t nFormat, uint32_t nDepth) {
        const MGLImageBufferInfo info = Info(nFormat, nDepth, w, h);
        CreateBuffer(&info, 0, 0, 0);
    }
    MGLImageObject* get() { return this; }
    void* LockBuffer(MGLImageBufferInfo* pInfo, uint32_t nLockFlags,
                     const MGLRect* pRect) override {
        if (m_bRefuse)
            return nullptr;
        void* p = KeptImage::LockBuffer(pInfo, nLockFlags, pRect);
        m_nLocks += p != nullptr;
        return p;
    }
    int UnlockBuffer(uint32_t nLockFlags) override {
        ++m_nUnlocks;
        return KeptImage::UnlockBuffer(nLockFlags);
    }
    // Every byte of every row, for comparing before and after.
    std::vector<uint8_t> Bytes() {
        MGLImageBuffer* b = GetImageBuffer();
        std::vector<uint8_t> out;
        for (int32_t y = 0; y < b->height; ++y) {
            const uint8_t* p = b->pImage + int64_t{y} * b->pitchLine;
            out.insert(out.end(), p, p + b->pitchLine);
        }
        return out;
    }
    void FillBytes(uint8_t v) {
        MGLImageBuffer* b = GetImageBuffer();
        std::memset(b->pImage, v, static_cast<size_t>(b->pitchLine) * b->height);
    }
    bool m_bRefuse = false;
    int m_nLocks = 0;
    int m_nUnlocks = 0;
};

// Every kind of paint the buffer offers, with geometry that covers a 64 x 64
// target; the results are not looked at, only what they touch.
void PaintEverything(MGLPaintBuffer& pb, MGLImageObject* pSource) {
    MGLDrawContextInterface& draw = pb;
    MGLPaintContextInterface& paint = pb;
    const MGLVector2D quad[4] = {{-2, -2}, {70, -2}, {70, 70}, {-2, 70}};
    const MGLVector2D line[3] = {{0, 0}, {63, 63}, {0, 63}};
    const MGLVector2D bezier[4] = {{0, 0}, {60, 0}, {0, 60}, {63, 63}};
    paint.FillClearTarget(0xFF123456, 0);
    paint.FillRectangle(0, 0, 64, 64, 0xFFFFFFFF, 0.5, 0);
    paint.FillRectangle(0, 0, 64, 64, 0x80FFFFFF, 0.5, paintWithZOrder);
    paint.FillPolygon(quad, 4, 0xFF00FF00, 0.5, 0);
    draw.DrawPoints(line, 3, 0xFFFFFFFF, 0, 0);
    draw.DrawThinLine(0, 0, 63, 63, 0xFFFFFFFF, 0, 0);
    draw.DrawThinLines(line, 2, 0xFFFFFFFF, 0, 0);
    draw.DrawEllipse(32, 32, 40, 40, 0xFFFFFFFF, 0, 0);
    draw.DrawArc(32, 32, 40, 40, 0, 3, 0xFFFFFFFF, 0, 0);
    draw.DrawBezier(bezier, 4, 0xFFFFFFFF, 0, 0);
    draw.FillEllipse(32, 32, 40, 40, 0xFFFFFFFF, 0, 0);
    draw.FillArc(32, 32, 40, 40, 0, 5, 0xFFFFFFFF, 0, 0);
    const uint32_t stops[2] = {0xFF0000FF, 0xFFFF0000};
    draw.SetLinearGradient(0, 0, 64, 64, stops, 2);
    draw.FillPolygon(quad, 4, 0, 0, 0);
    draw.SetConicGradient(32, 32, 0, stops, 2);
    draw.FillPolygon(quad, 4, 0, 0, 0);
    draw.SetSolidFill();
    MGLPaintParam param{};
    EXPECT_EQ(paint.DrawImage(param, pSource, nullptr), 3);
    const MGLAffine scale(9, 0, 0, 9, 0, 0);
    param.pAffine = &scale;
    param.nFlags = paintWithZOrder;
    EXPECT_EQ(paint.DrawImage(param, pSource, nullptr), 3);
    param.pAffine = nullptr;
    param.nFlags = 0;
    const MGLVector2D mesh[4] = {{0, 0}, {64, 0}, {0, 64}, {64, 64}};
    paint.DrawMesh(mesh, nullptr, 1, 1, param, pSource, nullptr);
    paint.Flush();
    paint.Finish();
}

}  // namespace

// A refused attach leaves the buffer detached: nothing stays locked, and no
// paint afterwards reaches a pixel of the refused images (nor, after a
// narrower successful attach, runs past the buffers sized for it).
TEST(MGLPaintBuffer, RefusedAttachLeavesTheBufferDetached) {
    enum Refusal {
        kNullTarget,
        kViewportOutside,
        kSmallDepth,
        kShortDepthPixels,
        kSubBytePixels,
        kTargetLockFails,
        kDepthLockFails
    };
    struct {
        const char* name;
        Refusal refusal;
        int result;
    } const cases[] = {
        {"null target", kNullTarget, 3},
        {"viewport outside the target", kViewportOutside, 1},
        {"8x8 depth image under a 64x64 target", kSmallDepth, 1},
        {"16-bit depth image", kShortDepthPixels, 1},
        {"4-bit target", kSubBytePixels, 1},
        {"target lock fails", kTargetLockFails, 1},
        {"depth lock fails", kDepthLockFails, 1},
    };
    for (const auto& c : cases) {
        for (const bool bNarrowFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bNarrowFirst ? ", after a narrow attach" : ""));
            LockCountingImage target(64, 64, formatARGB, c.refusal == kSubBytePixels ? 4 : 32);
            LockCountingImage depth(c.refusal == kSmallDepth ? 8 : 64,
                                    c.refusal == kSmallDepth ? 8 : 64,
                                    c.refusal == kShortDepthPixels ? formatRGB : formatZ,
                                    c.refusal == kShortDepthPixels ? 16 : 32);
            LockCountingImage narrow(64, 64, formatARGB, 32);
            LockCountingImage narrowDepth(64, 64, formatZ, 32);
            Image source(4, 4);
            source.Fill(0xFFFFFFFF);
            target.FillBytes(0x5A);
            depth.FillBytes(0x00);
            narrow.FillBytes(0x5A);
            narrowDepth.FillBytes(0x00);
            const std::vector<uint8_t> targetBefore = target.Bytes();
            const std::vector<uint8_t> depthBefore = depth.Bytes();
            const std::vector<uint8_t> narrowBefore = narrow.Bytes();

            MGLPaintBuffer pb;
            if (bNarrowFirst) {
                // An 8 x 8 viewport: spans and work buffers sized for it.
                const MGLRect small{0, 0, 8, 8};
                ASSERT_EQ(pb.AttachTargetImage(narrow.get(), narrowDepth.get(), &small), 0);
            }
            target.m_bRefuse = c.refusal == kTargetLockFails;
            depth.m_bRefuse = c.refusal == kDepthLockFails;
            const MGLRect outside{100, 100, 8, 8};
            EXPECT_EQ(
                pb.AttachTargetImage(c.refusal == kNullTarget ? nullptr : target.get(), depth.get(),
                                     c.refusal == kViewportOutside ? &outside : nullptr),
                c.result);
            EXPECT_EQ(pb.GetTargetImage(), nullptr);
            EXPECT_EQ(pb.GetTargetZBuffer(), nullptr);
            MGLRect view{1, 1, 1, 1};
            pb.GetViewPort(&view);
            EXPECT_EQ(view.width, 0);
            EXPECT_EQ(view.height, 0);
            // Whatever the refused attach locked is already unlocked.
            EXPECT_EQ(target.m_nLocks, target.m_nUnlocks);
            EXPECT_EQ(depth.m_nLocks, depth.m_nUnlocks);
            EXPECT_EQ(narrow.m_nLocks, narrow.m_nUnlocks);

            PaintEverything(pb, source.get());
            EXPECT_TRUE(target.Bytes() == targetBefore);
            EXPECT_TRUE(depth.Bytes() == depthBefore);
            EXPECT_TRUE(narrow.Bytes() == narrowBefore);
            EXPECT_EQ(pb.DetachTargetImage(), 0);
            EXPECT_EQ(target.m_nLocks, target.m_nUnlocks);
            EXPECT_EQ(depth.m_nLocks, depth.m_nUnlocks);

            // The buffer attaches again as if new.
            LockCountingImage good(64, 64, formatARGB, 32);
            ASSERT_EQ(pb.AttachTargetImage(good.get(), nullptr, nullptr), 0);
            EXPECT_EQ(pb.FillRectangle(0, 0, 64, 64, 0xFF00FF00, 0, 0), 0);
            EXPECT_EQ(pb.DetachTargetImage(), 0);
            MGLImageBuffer* b = good.GetImageBuffer();
            uint32_t corner = 0;
            std::memcpy(&corner, b->pImage + 63 * b->pitchLine + 63 * 4, 4);
            EXPECT_EQ(corner, 0xFF00FF00u);
        }
    }
}

// One and a half turns of a filled arc paint the lower half (the first and
// the third pieces) twice: with Add it comes out twice as bright.
TEST(MGLPaintBuffer, FillArcPastAFullTurnPaintsEveryPiece) {
    Image target(64, 64);
    MGLPaintBuffer pb;
    ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
    struct {
        float end;
        uint32_t below, above;
    } const cases[] = {
        {static_cast<float>(2 * std::numbers::pi), 0xFF101010u, 0xFF101010u},
        {static_cast<float>(3 * std::numbers::pi), 0xFF202020u, 0xFF101010u},
        {static_cast<float>(4 * std::numbers::pi), 0xFF202020u, 0xFF202020u},
    };
    for (const auto& c : cases) {
        target.Fill(0xFF000000);
        MGLDrawContextInterface& draw = pb;
        EXPECT_EQ(draw.FillArc(32, 32, 20, 20, 0, c.end, 0xFF101010, 0, paintFunctionAdd), 0);
        EXPECT_EQ(target.Get(32, 44), c.below) << c.end;
        EXPECT_EQ(target.Get(25, 40), c.below) << c.end;
        EXPECT_EQ(target.Get(32, 20), c.above) << c.end;
        EXPECT_EQ(target.Get(40, 24), c.above) << c.end;
        EXPECT_EQ(target.Get(2, 2), 0xFF000000u) << c.end;
    }
}

// A picture with straight (not premultiplied) alpha, as the PNG codec gives:
// a transparent pixel leaves the target as it was, whatever its colour, and
// a half-transparent one mixes half and half, on an opaque target and on one
// with alpha, placed exactly and through a turn.
TEST(MGLPaintBuffer, StraightAlphaPicturesBlendByTheirAlpha) {
    for (const uint32_t nTargetFormat : {uint32_t{formatRGB}, uint32_t{formatARGB}}) {
        for (const bool bTurned : {false, true}) {
            SCOPED_TRACE(testing::Message() << "target format " << nTargetFormat
                                            << (bTurned ? ", turned" : ", placed"));
            Image target(16, 16, nTargetFormat, 32);
            target.Fill(0xFF102030);
            Image src(8, 8, formatARGB | formatFlagNoProductOfAlpha, 32);
            src.Fill(0x00FFE080);  // transparent, with a colour
            src.Set(3, 3, 0x80FFFFFF);
            src.Set(4, 3, 0x80FFFFFF);
            src.Set(3, 4, 0x80FFFFFF);
            src.Set(4, 4, 0x80FFFFFF);
            MGLPaintBuffer pb;
            ASSERT_EQ(pb.AttachTargetImage(target.get(), nullptr, nullptr), 0);
            // A half turn keeps the pixels on the grid: the mixed block lands
            // at 8..9 instead of 7..8.
            const MGLAffine at =
                bTurned ? MGLAffine(-1, 0, 0, -1, 12, 12) : MGLAffine(1, 0, 0, 1, 4, 4);
            MGLPaintParam param{};
            param.pAffine = &at;
            param.nFlags = paintUnsmoothStretch;
            ASSERT_EQ(pb.DrawImage(param, src.get(), nullptr), 0);
            EXPECT_EQ(target.Get(4, 4) & 0xFFFFFF, 0x102030u);
            EXPECT_EQ(target.Get(11, 11) & 0xFFFFFF, 0x102030u);
            const int32_t nMixed = bTurned ? 8 : 7;
            EXPECT_EQ(target.Get(nMixed + 2, nMixed) & 0xFFFFFF, 0x102030u);
            const uint32_t mixed = target.Get(nMixed, nMixed) & 0xFFFFFF;
            EXPECT_NEAR(int(mixed >> 16), (0x10 + 0xFF) / 2, 2);
            EXPECT_NEAR(int((mixed >> 8) & 0xFF), (0x20 + 0xFF) / 2, 2);
            EXPECT_NEAR(int(mixed & 0xFF), (0x30 + 0xFF) / 2, 2);
        }
    }
}
