// Flat shapes: runs of lines, rectangles, ellipses and polygons, the fill and
// frame painters (opaque, blended, inverting) and the plane gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/kernels/image/vsl_draw2d.h"
#include "common/kernels/image/vsl_draw2d_internal.h"
#include "image_test_support.h"

using namespace ImageTest;
using VSLDraw2D::Byte;

namespace {

// Owns one draw state attached to a target for as long as the object lives. Copying is disabled
// because a second copy would release the same state again in its destructor.
class Shapes {
public:
    explicit Shapes(VSLImageInfo* pTarget, const VSLIntRect* pClip = nullptr) {
        // The state has to be initialised before a target can be attached to it. The destructor
        // releases it on every way out of a test, including the early return of a failed ASSERT.
        vslDraw2DInitialize(&m_state, nullptr);
        vslDraw2DAttachTarget(&m_state, pTarget, pClip, nullptr);
    }
    ~Shapes() { vslDraw2DRelease(&m_state); }
    Shapes(const Shapes&) = delete;
    Shapes& operator=(const Shapes&) = delete;
    VSLDraw2DState* get() { return &m_state; }

private:
    VSLDraw2DState m_state;
};

// The painted pixels of an 8-bit image as a picture ('#' painted, '.' not).
std::vector<std::string> Picture(const VSLImageInfo* p) {
    std::vector<std::string> rows;
    for (int32_t y = 0; y < p->m_nHeight; ++y) {
        std::string r;
        for (int32_t x = 0; x < p->m_nWidth; ++x)
            r += vslGetPixel(p, x, y) ? '#' : '.';
        rows.push_back(r);
    }
    return rows;
}

// Runs one shape over a fresh image filled with 0 and returns what was painted. The callback only
// sets the shape up; the painting happens here. Picture marks any non-zero pixel, so callers must
// draw with a non-zero colour or the shape would not show.
std::vector<std::string> Fill(const std::function<void(VSLDraw2DState*)>& setUp, int w = 10,
                              int h = 6, bool bFrame = false) {
    Image img(formatGray, w, h, 8);
    vslFillImage(img.get(), 0);
    Shapes s(img.get());
    setUp(s.get());
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void and this
    // one returns the rows.
    EXPECT_EQ(bFrame ? vslFrameShape(s.get()) : vslFillShape(s.get()), 0);
    return Picture(img.get());
}

// The return value tells two cases apart: 1 when no shape was ever set up, 0 when a set-up ran but
// left nothing to paint. The null rectangle gives the second case.
TEST(ShapeDraw, RunsBeforeAnySetUpReturnOne) {
    Image img(formatGray, 4, 4, 8);
    Shapes s(img.get());
    EXPECT_EQ(vslFillShape(s.get()), 1);
    EXPECT_EQ(vslFrameShape(s.get()), 1);
    EXPECT_EQ(vslSetUpRectangle(s.get(), nullptr, 1, 0, 0), 0);
    EXPECT_EQ(vslFillShape(s.get()), 0);  // a set-up that drew nothing
}

TEST(ShapeDraw, Lines) {
    using Rows = std::vector<std::string>;
    // Both end points are painted: 0 to 9 gives ten pixels.
    EXPECT_EQ(Fill([](VSLDraw2DState* s) { vslSetUpLine(s, 0, 0, 9, 0, 1, 0, 0); }, 10, 2),
              (Rows{"##########", ".........."}));
    // Drawn upwards from y = 3 to y = 0; the order of the end points does not change which rows
    // are covered.
    EXPECT_EQ(Fill([](VSLDraw2DState* s) { vslSetUpLine(s, 1, 3, 1, 0, 1, 0, 0); }, 3, 5),
              (Rows{".#.", ".#.", ".#.", ".#.", "..."}));
    // Columns 0 to 5 are shared out as runs of 3, 1 and 2 pixels, so each column is painted in
    // just one row and the end point (5, 2) is included.
    EXPECT_EQ(Fill([](VSLDraw2DState* s) { vslSetUpLine(s, 0, 0, 5, 2, 1, 0, 0); }, 7, 3),
              (Rows{"###....", "...#...", "....##."}));
    // Right to left, clipped at the left edge: the line ends there.
    EXPECT_EQ(Fill([](VSLDraw2DState* s) { vslSetUpLine(s, 2, 0, -6, 4, 1, 0, 0); }, 4, 5),
              (Rows{"###.", "....", "....", "....", "...."}));
}

// The same two corners are given in both orders and must give the same picture. Right and bottom
// are inclusive: columns 2 to 6 make five pixels.
TEST(ShapeDraw, RectanglesInAnyCornerOrder) {
    auto a = Fill([](VSLDraw2DState* s) {
        VSLIntRect r{2, 1, 6, 3};
        vslSetUpRectangle(s, &r, 1, 0, 0);
    });
    auto b = Fill([](VSLDraw2DState* s) {
        VSLIntRect r{6, 3, 2, 1};
        vslSetUpRectangle(s, &r, 1, 0, 0);
    });
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[1], "..#####...");
    EXPECT_EQ(a[0], "..........");
    // The frame painter draws only a border one pixel thick: rows 0 and 4 in full, and columns 1
    // and 8 alone on the rows between.
    auto frame = Fill(
        [](VSLDraw2DState* s) {
            VSLIntRect r{1, 0, 8, 4};
            vslSetUpRectangle(s, &r, 1, 0, 0);
        },
        10, 6, true);
    EXPECT_EQ(frame, (std::vector<std::string>{".########.", ".#......#.", ".#......#.",
                                               ".#......#.", ".########.", ".........."}));
}

TEST(ShapeDraw, Ellipses) {
    auto e = Fill(
        [](VSLDraw2DState* s) {
            // The factor 2 in the half-width is rx / ry = 4 / 2. A rounded half-width h paints
            // columns 5 - h to 5 + h, so 3 gives columns 2 to 8 and 4 gives columns 1 to 9.
            VSLIntPoint c{5, 3}, r{4, 2};
            vslSetUpEllipse(s, &c, &r, 1, 0, 0);
        },
        11, 7);
    // Rows at distance 1.5 and 0.5: h = 2 * sqrt(4 - 2.25) = 2.65 -> 3,
    // 2 * sqrt(3.75) = 3.87 -> 4.
    EXPECT_EQ(e,
              (std::vector<std::string>{"...........", "..#######..", ".#########.", ".#########.",
                                        ".#########.", "..#######..", "..........."}));
    // ry = 0: one row across the whole x radius.
    auto flat = Fill(
        [](VSLDraw2DState* s) {
            // A negative radius counts by its size: -3 paints columns 1 to 7 around the centre
            // column 4.
            VSLIntPoint c{4, 1}, r{-3, 0};
            vslSetUpEllipse(s, &c, &r, 1, 0, 0);
        },
        9, 3);
    EXPECT_EQ(flat, (std::vector<std::string>{".........", ".#######.", "........."}));
}

TEST(ShapeDraw, Polygons) {
    auto none = Fill([](VSLDraw2DState* s) {
        // Two points enclose no area. The picture stays empty, yet the fill must still return 0,
        // which Fill checks.
        VSLIntPoint p[2] = {{0, 0}, {5, 5}};
        vslSetUpPolygon(s, p, 2, 1, 0, 0);
    });
    for (const std::string& r : none)
        EXPECT_EQ(r, "..........");
    auto sq = Fill([](VSLDraw2DState* s) {
        VSLIntPoint p[4] = {{1, 1}, {5, 1}, {5, 4}, {1, 4}};
        vslSetUpPolygon(s, p, 4, 1, 0, 0);
    });
    // Rows 2..4 (the edges are sampled just above each row line); the right
    // end rounds up to column 5.
    EXPECT_EQ(sq, (std::vector<std::string>{"..........", "..........", ".#####....", ".#####....",
                                            ".#####....", ".........."}));
    // Wider than the target: the runs stop at the clip.
    auto wide = Fill(
        [](VSLDraw2DState* s) {
            // On row 2 the sides are still at about -47.5 and 47.5, far outside the four columns,
            // so each row must be cut at both ends.
            VSLIntPoint p[3] = {{-50, 0}, {50, 0}, {0, 40}};
            vslSetUpPolygon(s, p, 3, 1, 0, 0);
        },
        4, 3);
    EXPECT_EQ(wide, (std::vector<std::string>{"####", "####", "####"}));
}

// One run over columns 3 to 5 at each depth, checking both the painted value and that the
// neighbours on either side are untouched.
TEST(ShapeDraw, OpaquePainterDepths) {
    for (uint32_t bits : {1u, 8u, 16u, 24u, 32u}) {
        SCOPED_TRACE(bits);
        Image img(formatRGB, 20, 1, bits);
        // The 1-bit case is reversed: the background is 1 and the run is drawn with 0, so the test
        // sees pixels being cleared.
        vslFillImage(img.get(), bits == 1 ? 0xFFFFFFFF : 0);
        if (bits == 1)
            for (int x = 0; x < 20; ++x)
                vslSetPixel(img.get(), x, 0, 1);
        Shapes s(img.get());
        VSLIntRect r{3, 0, 5, 0};
        vslSetUpRectangle(s.get(), &r, bits == 1 ? 0 : 0x11223344, 0, 0);
        ASSERT_EQ(vslFillShape(s.get()), 0);
        // The colour is cut to the low bits that fit the depth: 0x11223344 becomes 0x44 in 8 bits
        // and 0x3344 in 16.
        const uint32_t want = bits == 1    ? 0
                              : bits == 8  ? 0x44
                              : bits == 16 ? 0x3344
                              : bits == 24 ? 0x223344
                                           : 0x11223344;
        const uint32_t rest = bits == 1 ? 1 : 0;
        for (int x = 0; x < 20; ++x)
            EXPECT_EQ(vslGetPixel(img.get(), x, 0), x >= 3 && x <= 5 ? want : rest) << x;
    }
    // A 4-bit target is not served: nothing painted, still 0.
    Image img(formatRGB, 4, 1, 4);
    vslFillImage(img.get(), 0);
    Shapes s(img.get());
    VSLIntRect r{0, 0, 3, 0};
    // 0xF has all four bits of a pixel set, so any write at this depth would show against the 0
    // background.
    vslSetUpRectangle(s.get(), &r, 0xF, 0, 0);
    EXPECT_EQ(vslFillShape(s.get()), 0);
    EXPECT_EQ(vslGetPixel(img.get(), 1, 0), 0u);
}

// Computes the expected pixel with the blend formula itself. The colour bytes must agree on every
// processor set, while the top byte depends on the image format and, for formatRGB, on the set.
TEST(ShapeDraw, BlendedPainter) {
    for (const ProcessorSet& set : ProcessorSets()) {
        for (uint32_t format : {formatRGB, formatARGB}) {
            SCOPED_TRACE(std::string(set.pName) + (format == formatARGB ? " alpha" : ""));
            ProcessorWord word(set.nWord);
            Image img(format, 4, 1, 32);
            vslFillImage(img.get(), 0x80604020);
            Shapes s(img.get());
            VSLIntRect r{0, 0, 3, 0};
            const uint32_t k = 0xFF2040F0;
            const int32_t t = 64;
            vslSetUpRectangle(s.get(), &r, k, t, VSL_SHAPE_BLEND);
            ASSERT_EQ(vslFillShape(s.get()), 0);
            // The colour is weighted by 256 - t = 192. For k = 0xFF2040F0 the bytes from the
            // lowest up become 180, 48, 24 and 191.
            uint32_t o = 256 - t, p[4], a[256];
            for (int c = 0; c < 4; ++c)
                p[c] = (Byte(k, c) * o) >> 8;
            // The old pixel is weighted by what the scaled top byte of the colour leaves over: 256
            // - 191 = 65, so a[i] = i * 65 / 256, rounded down.
            for (uint32_t i = 0; i < 256; ++i)
                a[i] = (i * (256 - p[3])) >> 8;
            uint32_t want = 0;
            // Each sum is capped at 255 so that it cannot carry into the next byte. For 0x604020
            // the bytes are 8 + 180 = 188, 16 + 48 = 64 and 24 + 24 = 48, which gives 0x3040BC.
            for (int c = 0; c < 3; ++c)
                want |= std::min(255u, a[Byte(0x80604020, c)] + p[c]) << (8 * c);
            // Here a[255 - 0x80] = a[127] = 32. With formatARGB the alpha becomes 255 - 32 = 223;
            // with formatRGB the MMX painter leaves 32 in the top byte and the others keep 0x80.
            uint32_t alpha = format == formatARGB              ? 255 - a[255 - 0x80]
                             : (set.nWord & VSL_PROCESSOR_MMX) ? a[255 - 0x80]
                                                               : 0x80;
            EXPECT_EQ(vslGetPixel(img.get(), 2, 0), want | (alpha << 24));
            // The frame uses the plain painter on every set.
            vslFillImage(img.get(), 0x80604020);
            // The frame runs on the set-up already used by the fill. The target had to be refilled
            // first because the blend reads the old pixels.
            ASSERT_EQ(vslFrameShape(s.get()), 0);
            EXPECT_EQ(vslGetPixel(img.get(), 2, 0) >> 24, format == formatARGB ? alpha : 0x80);
        }
    }
    // t = 256 or more leaves the target unchanged.
    Image img(formatRGB, 4, 1, 24);
    vslFillImage(img.get(), 0x123456);
    Shapes s(img.get());
    VSLIntRect r{0, 0, 3, 0};
    // With t = 300 the weight 256 - t would be negative, so this case must not reach the formula.
    vslSetUpRectangle(s.get(), &r, 0xFFFFFF, 300, VSL_SHAPE_BLEND);
    vslFillShape(s.get());
    EXPECT_EQ(vslGetPixel(img.get(), 1, 0), 0x123456u);
}

// Every pixel of blended runs of any length and start, over varied pixels,
// against the painter's formula (the MMX set paints 32-bit pixels four at a
// time; the other sets one by one).
TEST(ShapeDraw, BlendedRunsOfAnyLengthOverEveryPixelValue) {
    for (const ProcessorSet& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        for (uint32_t format : {formatRGB, formatARGB}) {
            SCOPED_TRACE(std::string(set.pName) + (format == formatARGB ? " alpha" : ""));
            // A fixed start value makes each processor set and format see the same sequence of
            // pixels and colours, so a failure can be repeated.
            uint32_t seed = 12345;
            for (int32_t t : {0, 1, 63, 128, 200, 255}) {
                for (int32_t left : {0, 1, 3}) {
                    // The lengths are 1, 3, 4, 5 and 10, then a long run up to column 36. They
                    // fall below, on and above a group of four, and the starts 0, 1 and 3 shift
                    // the group against the row.
                    for (int32_t right : {left, left + 2, left + 3, left + 4, left + 9, 36}) {
                        Image img(format, 40, 1, 32);
                        // Keeps the old pixels, since the painter overwrites them and the expected
                        // values are computed from them afterwards.
                        std::vector<uint32_t> before(40);
                        for (int32_t x = 0; x < 40; ++x) {
                            seed = seed * 1103515245u + 12345u;
                            before[x] = seed ^ (seed >> 13) * 2654435761u;
                            vslSetPixel(img.get(), x, 0, before[x]);
                        }
                        seed = seed * 1103515245u + 12345u;
                        // The OR keeps the top byte of the colour at 1 or more.
                        const uint32_t k = seed | 0x01000000u;
                        Shapes s(img.get());
                        VSLIntRect r{left, 0, right, 0};
                        vslSetUpRectangle(s.get(), &r, k, t, VSL_SHAPE_BLEND);
                        ASSERT_EQ(vslFillShape(s.get()), 0);
                        uint32_t p[4], a[256];
                        for (int c = 0; c < 4; ++c)
                            p[c] = (Byte(k, c) * uint32_t(256 - t)) >> 8;
                        // At the extreme t = 0 with a top byte of 255, the weight is 256 - 255 = 1
                        // and every a[i] is 0, so the old colour bytes vanish.
                        for (uint32_t i = 0; i < 256; ++i)
                            a[i] = (i * (256 - p[3])) >> 8;
                        // Goes over the whole row and not just the run, so a write before left or
                        // after right also fails the test.
                        for (int32_t x = 0; x < 40; ++x) {
                            uint32_t want = before[x];
                            if (x >= left && x <= right) {
                                want = 0;
                                for (int c = 0; c < 3; ++c)
                                    want |= std::min(255u, a[Byte(before[x], c)] + p[c]) << (8 * c);
                                const uint32_t d3 = before[x] >> 24;
                                const uint32_t alpha = format == formatARGB ? 255 - a[255 - d3]
                                                       : (set.nWord & VSL_PROCESSOR_MMX)
                                                           ? a[255 - d3]
                                                           : d3;
                                want |= alpha << 24;
                            }
                            ASSERT_EQ(vslGetPixel(img.get(), x, 0), want)
                                << "t " << t << " run " << left << ".." << right << " x " << x;
                        }
                    }
                }
            }
        }
    }
}

TEST(ShapeDraw, InvertingPainter) {
    Image img(formatRGB, 4, 1, 24);
    vslFillImage(img.get(), 0x10E080);
    Shapes s(img.get());
    VSLIntRect r{1, 0, 2, 0};
    // The colour picks the effect for each byte: where it is 0xFF the target byte d becomes 255 -
    // d, so 0x10 gives 0xEF. Where it is 0x00 the byte 0xE0 comes out as 127.
    vslSetUpRectangle(s.get(), &r, 0xFF00FF, 0, VSL_SHAPE_INVERT);
    ASSERT_EQ(vslFillShape(s.get()), 0);
    EXPECT_EQ(vslGetPixel(img.get(), 1, 0),
              (uint32_t(255 - 0x10) << 16) | (127u << 8) | (255 - 0x80));
    EXPECT_EQ(vslGetPixel(img.get(), 0, 0), 0x10E080u);
    // 8-bit targets: both runs report 1.
    Image grey(formatGray, 4, 1, 8);
    Shapes g(grey.get());
    vslSetUpRectangle(g.get(), &r, 0xFFFFFF, 0, VSL_SHAPE_INVERT);
    EXPECT_EQ(vslFillShape(g.get()), 1);
    EXPECT_EQ(vslFrameShape(g.get()), 1);
}

TEST(ShapeDraw, OneBitRunInsideOneByte) {
    Image img(formatRGB, 16, 1, 1);
    vslFillImage(img.get(), 0);
    Shapes s(img.get());
    VSLIntRect r{2, 0, 4, 0};
    vslSetUpRectangle(s.get(), &r, 1, 0, 0);
    vslFillShape(s.get());
    // Pixel 0 is the highest bit of a byte, so pixels 2, 3 and 4 are 0x20 + 0x10 + 0x08 = 0x38.
    // The run starts and ends inside the byte, and the bits on both sides must survive.
    EXPECT_EQ(img->m_pPixels[0], 0x38);
    EXPECT_EQ(img->m_pPixels[1], 0);
}

TEST(ShapeDraw, OriginMovesShapes) {
    auto a = Fill([](VSLDraw2DState* s) {
        // The origin is added to the shape's coordinates: the square (0, 0) to (1, 1) lands on
        // columns 3 to 4 and rows 2 to 3.
        s->origin = {3, 2};
        VSLIntRect r{0, 0, 1, 1};
        vslSetUpRectangle(s, &r, 1, 0, 0);
    });
    EXPECT_EQ(a[2], "...##.....");
    EXPECT_EQ(a[3], "...##.....");
}

TEST(ShapeDraw, PlaneGradientReproducesAPlane) {
    // attribute k = 1 + 2x + 3y (k = 0), -x (k = 1), 7 (k = 2)
    const VSLFloatPoint pts[3] = {{1, 2}, {5, 3}, {2, 8}};
    // att holds four attributes for each of three points. out holds four groups of four: a group
    // that is not written, the value at (0, 0), the step in x and the step in y. Attribute k is
    // therefore found in out[4 + k], out[8 + k] and out[12 + k].
    float att[12] = {}, out[16];
    for (int i = 0; i < 3; ++i) {
        // For the point (1, 2) this is 1 + 2 + 6 = 9.
        att[4 * i] = 1 + 2 * pts[i].x + 3 * pts[i].y;
        att[4 * i + 1] = -pts[i].x;
        att[4 * i + 2] = 7;
    }
    out[0] = 42;
    vslSetUpPlaneGradient(out, att, pts);
    EXPECT_EQ(out[0], 42);  // the first group is left alone
    EXPECT_NEAR(out[4], 1, 1e-5);
    EXPECT_NEAR(out[8], 2, 1e-5);
    EXPECT_NEAR(out[12], 3, 1e-5);
    EXPECT_NEAR(out[9], -1, 1e-5);
    EXPECT_NEAR(out[6], 7, 1e-5);
    // The fourth attribute was left at zero for all the points, so its results must be exactly 0.
    EXPECT_EQ(out[7], 0);
    EXPECT_EQ(out[15], 0);
    // All three points equal: defined results, no division by zero.
    const VSLFloatPoint same[3] = {{1, 1}, {1, 1}, {1, 1}};
    vslSetUpPlaneGradient(out, att, same);
    // Starts at 4 because the first group is not written, and out[1] to out[3] never got a value.
    for (int i = 4; i < 16; ++i)
        EXPECT_TRUE(std::isfinite(out[i])) << i;
}

}  // namespace
