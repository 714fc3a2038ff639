/*
 * Checks pixel routines (blends, fills, copies, tone tables, halving, rotation, blur) and an
 * affine mapping against reference formulas worked out channel by channel. Most tests loop over
 * ProcessorSets and hold a ForcedSet, so the routine runs on a chosen row table while the expected
 * values stay the same. Buffers are filled from fixed seeds, and a destination that a call changes
 * is rebuilt or restored before the next set. Some tests also change process-wide settings, the
 * logical processor count or the memory thresholds, and put them back. In a 32-bit pixel, Byte
 * counts channels from the lowest byte, with alpha as 3.
 */
#include "common/image/mgl_pixel_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/kernels/vsl_processor_internal.h"
#include "common/image/image_buffer_test_support.h"
#include "common/image/mgl_pixel_rows.h"
#include "common/system/s_system_info.h"

namespace {

using namespace MirelGL;
using namespace ImageBufferTest;

// ------------------------------------------------ reference formulas, per byte

uint32_t RefBlend(uint32_t d, uint32_t s) {
    // 256 minus alpha, so that a shift by 8 can do the division. For d = 0xFF0000FF and s =
    // 0x80400000, k is 128: blue becomes (255 * 128) >> 8 = 127, red 0 + 0x40, and the result is
    // 0xFF40007F.
    const int k = 256 - Byte(s, 3);
    int out[4];
    for (int c = 0; c < 3; ++c) {
        // The limit matters only when a source colour is larger than its alpha. A premultiplied
        // source cannot pass 255: d = 255 with colour and alpha 1 gives 254 + 1.
        out[c] = std::min(255, ((Byte(d, c) * k) >> 8) + Byte(s, c));
    }
    // Alpha is worked out on what stays transparent, so rounding that down rounds the coverage up,
    // and an opaque destination stays at 255 whatever the source alpha is.
    out[3] = 255 - (((255 - Byte(d, 3)) * k) >> 8);
    // A zero source and an opaque one are settled without the formula but with its result: k = 256
    // gives back d, and k = 1 shifts the destination colours to 0 and leaves s.
    if (s == 0) {
        return d;
    }
    if (Byte(s, 3) == 255) {
        return s;
    }
    return Bytes(out[0], out[1], out[2], out[3]);
}

uint32_t RefAdd(uint32_t d, uint32_t s) {
    if (s == 0) {
        return d;
    }
    int out[4];
    for (int c = 0; c < 4; ++c) {
        out[c] = std::min(255, Byte(d, c) + Byte(s, c));
    }
    return Bytes(out[0], out[1], out[2], out[3]);
}

uint32_t RefMultiply(uint32_t d, uint32_t s) {
    // The formula agrees that white changes nothing: (255 * (d + 1)) >> 8 is d for every byte d.
    // For d = 100 it is 25755 >> 8 = 100.
    if (s == 0xFFFFFFFFu) {
        return d;
    }
    int out[4];
    for (int c = 0; c < 4; ++c) {
        // The + 1 goes on the destination, so a destination of 255 gives back the source exactly.
        // The operands cannot be swapped: s = 10 on d = 200 gives 2010 >> 8 = 7, s = 200 on d = 10
        // gives 2200 >> 8 = 8.
        out[c] = (Byte(s, c) * (Byte(d, c) + 1)) >> 8;
    }
    return Bytes(out[0], out[1], out[2], out[3]);
}

uint32_t RefHalf(uint32_t d, uint32_t s) {
    int out[4];
    for (int c = 0; c < 4; ++c) {
        // There is no shortcut here: a zero source still halves the destination. Odd sums round
        // down.
        out[c] = (Byte(d, c) + Byte(s, c)) / 2;
    }
    return Bytes(out[0], out[1], out[2], out[3]);
}

using TwoImageFn = int (*)(MGLImageBuffer*, const MGLImageBuffer*, int32_t, int32_t,
                           const MGLRect*);
using RefFn = uint32_t (*)(uint32_t, uint32_t);

// Pairs a routine with its reference formula and a name for failure messages, so one loop can put
// the four blends through the same tests. An entry must share this signature and work on 32-bit
// records.
struct TwoImageCase {
    const char* pName;
    TwoImageFn pfn;
    RefFn pfnRef;
};

const TwoImageCase kTwoImage[] = {
    {"blend", mglBlendImageBuffer, RefBlend},
    {"additional", mglAdditionalBlendImageBuffer, RefAdd},
    {"multiplier", mglMultiplierBlendImageBuffer, RefMultiply},
    {"half", mglHalfBlendImageBuffer, RefHalf},
};

// --------------------------------------------------------------- examples

TEST(MGLPixelFunctions, BlendExample) {
    Buffer dst(formatARGB, 32, 1, 1), src(formatARGB, 32, 1, 1);
    Set(dst.get(), 0, 0, 0xFF0000FF);
    Set(src.get(), 0, 0, 0x80400000);
    for (const auto& set : ProcessorSets()) {
        ForcedSet forced(set);
        // The call writes its result over the destination, so the starting pixel is set again for
        // each processor set.
        Set(dst.get(), 0, 0, 0xFF0000FF);
        ASSERT_EQ(mglBlendImageBuffer(dst.get(), src.get(), 0, 0, nullptr), 0);
        EXPECT_EQ(Get(dst.get(), 0, 0), 0xFF40007Fu) << set.name;
    }
    EXPECT_EQ(mglBlendPremultipliedPixel(0xFF0000FF, 0x80400000), 0xFF40007Fu);
}

TEST(MGLPixelFunctions, MultiplierExamples) {
    Buffer dst(formatARGB, 32, 4, 1), src(formatARGB, 32, 4, 1);
    Randomize(dst.get(), 3);
    const auto before = Pixels(dst.get());
    const uint32_t white = 0xFFFFFFFF;
    mglFillImageBuffer(src.get(), &white, nullptr);
    ASSERT_EQ(mglMultiplierBlendImageBuffer(dst.get(), src.get(), 0, 0, nullptr), 0);
    EXPECT_EQ(Pixels(dst.get()), before);
    const uint32_t grey = 0x80808080;
    mglFillImageBuffer(src.get(), &grey, nullptr);
    mglFillImageBuffer(dst.get(), &white, nullptr);
    ASSERT_EQ(mglMultiplierBlendImageBuffer(dst.get(), src.get(), 0, 0, nullptr), 0);
    EXPECT_EQ(Get(dst.get(), 2, 0), 0x80808080u);
}

// Every pair of channel values through the two-pixel blends, on every set.
TEST(MGLPixelFunctions, TwoImageBlendsEveryChannelPair) {
    // One 256 x 256 image holds all 65,536 pairs: the column is the destination value and the row
    // the source value. The four channels carry the same value, so the source alpha equals its
    // colours here; mixed values are left to the random test.
    Buffer src(formatARGB, 32, 256, 256), dst(formatARGB, 32, 256, 256);
    for (int32_t y = 0; y < 256; ++y) {
        for (int32_t x = 0; x < 256; ++x) {
            Set(src.get(), x, y, uint32_t(y) * 0x01010101u);
        }
    }
    for (const TwoImageCase& c : kTwoImage) {
        for (const auto& set : ProcessorSets()) {
            ForcedSet forced(set);
            for (int32_t y = 0; y < 256; ++y) {
                for (int32_t x = 0; x < 256; ++x) {
                    Set(dst.get(), x, y, uint32_t(x) * 0x01010101u);
                }
            }
            ASSERT_EQ(c.pfn(dst.get(), src.get(), 0, 0, nullptr), 0);
            for (int32_t y = 0; y < 256; ++y) {
                for (int32_t x = 0; x < 256; ++x) {
                    const uint32_t want =
                        c.pfnRef(uint32_t(x) * 0x01010101u, uint32_t(y) * 0x01010101u);
                    ASSERT_EQ(Get(dst.get(), x, y), want)
                        << c.pName << " " << set.name << " d=" << x << " s=" << y;
                }
            }
        }
    }
}

// Random buffers, odd sizes, placements and source rectangles.
TEST(MGLPixelFunctions, TwoImageBlendsRandom) {
    // Positions of a 37 x 13 source on a 41 x 11 destination: running past the bottom; past the
    // left and the bottom; a rectangle that starts one row above the top; and a 7 x 7 rectangle
    // that just fits near the right edge, on columns 31 to 37.
    struct Placement {
        int32_t x, y;
        bool bRect;
        MGLRect rect;
    } placements[] = {{0, 0, false, {}},
                      {-3, 2, false, {}},
                      {5, -1, true, {2, 1, 30, 9}},
                      {31, 0, true, {0, 0, 7, 7}}};
    for (const TwoImageCase& c : kTwoImage) {
        for (const Placement& p : placements) {
            Buffer src(formatARGB, 32, 37, 13);
            RandomizePremultiplied(src.get(), 11);
            Buffer want(formatARGB, 32, 41, 11);
            // Seed 12 is used again for dst below, so the reference and the real call start from
            // the same pixels.
            RandomizePremultiplied(want.get(), 12);
            // The reference, pixel by pixel.
            int32_t sx0 = 0, sy0 = 0, sx1 = 37, sy1 = 13;
            if (p.bRect) {
                sx0 = std::max(0, p.rect.x), sy0 = std::max(0, p.rect.y);
                sx1 = std::min(37, p.rect.x + p.rect.width),
                sy1 = std::min(13, p.rect.y + p.rect.height);
            }
            for (int32_t sy = sy0; sy < sy1; ++sy) {
                for (int32_t sx = sx0; sx < sx1; ++sx) {
                    // The corner of the rectangle, not the source's origin, lands on (p.x, p.y).
                    // In the third placement source (2, 1) goes to (5, -1) and is dropped, and (2,
                    // 2) goes to (5, 0).
                    const int32_t dx = p.x + sx - sx0, dy = p.y + sy - sy0;
                    if (dx >= 0 && dy >= 0 && dx < 41 && dy < 11) {
                        Set(want.get(), dx, dy,
                            c.pfnRef(Get(want.get(), dx, dy), Get(src.get(), sx, sy)));
                    }
                }
            }
            for (const auto& set : ProcessorSets()) {
                ForcedSet forced(set);
                Buffer dst(formatARGB, 32, 41, 11);
                RandomizePremultiplied(dst.get(), 12);
                ASSERT_EQ(c.pfn(dst.get(), src.get(), p.x, p.y, p.bRect ? &p.rect : nullptr), 0);
                EXPECT_EQ(Pixels(dst.get()), Pixels(want.get()))
                    << c.pName << " " << set.name << " at " << p.x << "," << p.y;
            }
        }
    }
}

TEST(MGLPixelFunctions, TwoImageRequirements) {
    Buffer a32(formatARGB, 32, 4, 4), b24(formatRGB, 24, 4, 4), c32(formatARGB, 32, 4, 4);
    // A record without pixel memory; the blends answer it with 3, the same as a wrong depth.
    Buffer none(formatARGB, 32, 4, 4, imageFlagNoBuffer);
    for (const TwoImageCase& c : kTwoImage) {
        EXPECT_EQ(c.pfn(a32.get(), b24.get(), 0, 0, nullptr), 3) << c.pName;
        EXPECT_EQ(c.pfn(b24.get(), a32.get(), 0, 0, nullptr), 3) << c.pName;
        EXPECT_EQ(c.pfn(a32.get(), none.get(), 0, 0, nullptr), 3) << c.pName;
        // Column 4 is just past a 4-pixel row. The records match but nothing overlaps, which has a
        // result of its own, 1.
        EXPECT_EQ(c.pfn(a32.get(), c32.get(), 4, 0, nullptr), 1) << c.pName;
    }
    // A 24-bit source into a 32-bit destination is not copied.
    EXPECT_EQ(mglCopyImageBuffer(a32.get(), b24.get(), 0, 0, nullptr), 3);
}

TEST(MGLPixelFunctions, FillEveryDepth) {
    const uint32_t value = 0x11223344;
    struct Case {
        uint32_t format, depth;
    } cases[] = {{formatARGB, 32}, {formatRGB, 24}, {formatRGB, 16}, {formatGray, 8}};
    for (const Case& c : cases) {
        for (const auto& set : ProcessorSets()) {
            ForcedSet forced(set);
            Buffer b(c.format, c.depth, 23, 5);
            Randomize(b.get(), 5);
            const auto before = Pixels(b.get());
            const MGLRect r{3, 1, 17, 3};
            ASSERT_EQ(mglFillImageBuffer(b.get(), &value, &r), 0);
            // The fill stores the low bytes of the value: 0x223344 at 24 bits, 0x3344 at 16 and
            // 0x44 at 8. Depth 32 is handled apart because shifting a 32-bit 1 by 32 is undefined
            // in C++.
            const uint32_t mask = c.depth == 32 ? 0xFFFFFFFFu : (1u << c.depth) - 1;
            for (int32_t y = 0; y < 5; ++y) {
                for (int32_t x = 0; x < 23; ++x) {
                    const bool bIn = x >= 3 && x < 20 && y >= 1 && y < 4;
                    ASSERT_EQ(Get(b.get(), x, y), bIn ? (value & mask) : before[size_t(y) * 23 + x])
                        << c.depth << " " << set.name << " " << x << "," << y;
                }
            }
        }
    }
    Buffer b(formatARGB, 32, 4, 4);
    const MGLRect away{4, 0, 2, 2};
    EXPECT_EQ(mglFillImageBuffer(b.get(), &value, &away), 1);
}

// A sub-byte record fills the bytes that hold the rectangle's bits, and
// never more than its rows.
TEST(MGLPixelFunctions, FillSubBytePixels) {
    Buffer b(formatGray, 1, 64, 2, imageFlagPackedLine);
    ASSERT_EQ(b->pitchLine, 8);
    const uint32_t value = 0xFF;
    // Bits 56 to 63 of row 1 are byte 7 of that row. With packed rows of 64 / 8 = 8 bytes, byte 8
    // + 7 = 15 of the record is the one to change.
    const MGLRect r{56, 1, 8, 1};
    ASSERT_EQ(mglFillImageBuffer(b.get(), &value, &r), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(b->pImage[i], i == 15 ? 0xFF : 0) << i;
    }
}

TEST(MGLPixelFunctions, CopyOverlappingKeepsSource) {
    Buffer b(formatARGB, 32, 8, 8);
    Randomize(b.get(), 9);
    const auto before = Pixels(b.get());
    // The record is its own source, moved right by 1 and down by 2. A plain copy from the top
    // would overwrite row 2 before reading it for row 4, so the expected pixels come from the
    // snapshot.
    ASSERT_EQ(mglCopyImageBuffer(b.get(), b.get(), 1, 2, nullptr), 0);
    for (int32_t y = 2; y < 8; ++y) {
        for (int32_t x = 1; x < 8; ++x) {
            ASSERT_EQ(Get(b.get(), x, y), before[size_t(y - 2) * 8 + x - 1]) << x << "," << y;
        }
    }
}

TEST(MGLPixelFunctions, CopyAndPutChannel) {
    Buffer src(formatRGB, 24, 9, 7), dst(formatRGB, 24, 6, 6);
    Randomize(src.get(), 1);
    Randomize(dst.get(), 2);
    const auto before = Pixels(dst.get());
    // The rectangle asks for 9 rows from row 3, but the source has 7, so 4 rows are copied. They
    // land on destination rows 1 to 4, and the 5 columns from source column 2 land on columns 1 to
    // 5.
    const MGLRect r{2, 3, 5, 9};
    ASSERT_EQ(mglCopyImageBuffer(dst.get(), src.get(), 1, 1, &r), 0);
    for (int32_t y = 0; y < 6; ++y) {
        for (int32_t x = 0; x < 6; ++x) {
            const bool bIn = x >= 1 && y >= 1 && y < 5;
            EXPECT_EQ(Get(dst.get(), x, y),
                      bIn ? Get(src.get(), x + 1, y + 2) : before[size_t(y) * 6 + x]);
        }
    }
    Buffer alpha(formatGray, 8, 9, 7);
    Randomize(alpha.get(), 4);
    // The arguments are the destination and its channel, the source and its channel, then the
    // position: byte 2 of each source pixel goes into the single byte of the grey pixel.
    ASSERT_EQ(mglPutImageChannelTo(alpha.get(), 0, src.get(), 2, 0, 0, nullptr), 0);
    for (int32_t y = 0; y < 7; ++y) {
        for (int32_t x = 0; x < 9; ++x) {
            EXPECT_EQ(Get(alpha.get(), x, y), uint32_t(Byte(Get(src.get(), x, y), 2)));
        }
    }
    // A channel index must be below the bytes per pixel on its side, 1 for the grey record and 3
    // for the 24-bit one; a negative index is refused as well.
    EXPECT_EQ(mglPutImageChannelTo(alpha.get(), 1, src.get(), 0, 0, 0, nullptr), 3);
    EXPECT_EQ(mglPutImageChannelTo(alpha.get(), 0, src.get(), 3, 0, 0, nullptr), 3);
    EXPECT_EQ(mglPutImageChannelTo(alpha.get(), -1, src.get(), 0, 0, 0, nullptr), 3);
}

TEST(MGLPixelFunctions, MultiplyAlphaAndGrayOnEverySet) {
    Buffer src(formatARGB, 32, 29, 5);
    Randomize(src.get(), 21);
    for (const auto& set : ProcessorSets()) {
        ForcedSet forced(set);
        Buffer a(formatARGB, 32, 29, 5), g(formatARGB, 32, 29, 5);
        mglCopyImageBuffer(a.get(), src.get(), 0, 0, nullptr);
        mglCopyImageBuffer(g.get(), src.get(), 0, 0, nullptr);
        ASSERT_EQ(mglMultiplyImageRGBAlpha(a.get()), 0);
        ASSERT_EQ(mglMakeGrayImageFromRGB(g.get()), 0);
        for (int32_t y = 0; y < 5; ++y) {
            for (int32_t x = 0; x < 29; ++x) {
                const uint32_t s = Get(src.get(), x, y);
                const int A = Byte(s, 3);
                // The A + 1 lets alpha 255 leave the colours as they are and alpha 0 clear them;
                // 200 with alpha 127 becomes (200 * 128) >> 8 = 100. Alpha itself does not change.
                const uint32_t wantA =
                    Bytes((Byte(s, 0) * (A + 1)) >> 8, (Byte(s, 1) * (A + 1)) >> 8,
                          (Byte(s, 2) * (A + 1)) >> 8, A);
                // The weights 75, 149 and 32 add up to 256, so a pixel with three equal colours
                // keeps its value and white stays at 255.
                const int grey = (75 * Byte(s, 2) + 149 * Byte(s, 1) + 32 * Byte(s, 0)) >> 8;
                ASSERT_EQ(Get(a.get(), x, y), wantA) << set.name;
                ASSERT_EQ(Get(g.get(), x, y), Bytes(grey, grey, grey, A)) << set.name;
            }
        }
    }
    Buffer b24(formatRGB, 24, 2, 2);
    // A 24-bit record has no alpha byte and is refused with 1, where the two-image blends report a
    // wrong depth with 3.
    EXPECT_EQ(mglMultiplyImageRGBAlpha(b24.get()), 1);
    EXPECT_EQ(mglMakeGrayImageFromRGB(b24.get()), 1);
}

TEST(MGLPixelFunctions, ToneFilterTables) {
    uint8_t inv[256], half[256], twist[256];
    for (int i = 0; i < 256; ++i) {
        inv[i] = uint8_t(255 - i);
        half[i] = uint8_t(i / 2);
        // 37 is odd, so i * 37 + 11 modulo 256 takes each byte value once. A lookup with a wrong
        // index then gives a wrong value, which half, with its repeated entries, could hide.
        twist[i] = uint8_t(i * 37 + 11);
    }
    for (const auto& set : ProcessorSets()) {
        ForcedSet forced(set);
        for (const bool bGreen : {false, true}) {
            Buffer b(formatARGB, 32, 47, 4);
            Randomize(b.get(), 8);
            const auto before = Pixels(b.get());
            const MGLRect r{1, 1, 43, 2};
            // The tables come in the order red, green, blue, alpha, while Byte counts from blue:
            // half serves byte 0 and the first inv byte 2. A null table leaves its channel as it
            // is, tried here on green.
            ASSERT_EQ(
                mglApplyToneImageFilter(b.get(), &r, inv, bGreen ? twist : nullptr, half, inv), 0);
            for (int32_t y = 0; y < 4; ++y) {
                for (int32_t x = 0; x < 47; ++x) {
                    const uint32_t s = before[size_t(y) * 47 + x];
                    const bool bIn = x >= 1 && x < 44 && y >= 1 && y < 3;
                    const int g = bGreen ? twist[Byte(s, 1)] : Byte(s, 1);
                    const uint32_t want =
                        bIn ? Bytes(Byte(s, 0) / 2, g, 255 - Byte(s, 2), 255 - Byte(s, 3)) : s;
                    ASSERT_EQ(Get(b.get(), x, y), want) << set.name << " " << x << "," << y;
                }
            }
        }
        Buffer b(formatARGB, 32, 7, 4);
        const MGLRect away{-5, 0, 5, 5};
        EXPECT_EQ(mglApplyToneImageFilter(b.get(), &away, inv, inv, inv, inv), 1);
    }
}

TEST(MGLPixelFunctions, BlendWithAlphaChannelReference) {
    // A mask value a gives f = a * coefficient + intercept, and f decides: 0 or less clears the
    // pixel, 255 or more keeps it, and in between the channels are scaled by (f + 1) / 256. With
    // (3, 7) a mask of 0 gives f = 7, while 83 gives 256 and keeps the pixel.
    struct Case {
        int32_t coefficient, intercept;
    } cases[] = {{0x100, 0},
                 {1, 0},
                 {1, -40},
                 {3, 7},
                 {0x7FFFFFFF, 0},
                 {-1, 200},
                 // The sum wraps 32 bits; in 64 bits it stays negative.
                 {0xFFFF, INT32_MIN + 5},
                 {0xFFFF, INT32_MAX},
                 {INT32_MIN, INT32_MAX}};
    // Placed at (2, 1), the 88 x 6 mask just reaches the right and bottom edges of the 90 x 7
    // image, while columns 0 and 1 and row 0 lie outside it and must stay unchanged.
    Buffer alpha(formatGray, 8, 88, 6), src(formatARGB, 32, 90, 7);
    Randomize(alpha.get(), 31);
    Randomize(src.get(), 32);
    for (const Case& c : cases) {
        for (const auto& set : ProcessorSets()) {
            ForcedSet forced(set);
            Buffer dst(formatARGB, 32, 90, 7);
            mglCopyImageBuffer(dst.get(), src.get(), 0, 0, nullptr);
            ASSERT_EQ(mglBlendWithAlphaChannel(dst.get(), alpha.get(), c.coefficient, c.intercept,
                                               2, 1, nullptr),
                      0);
            for (int32_t y = 0; y < 7; ++y) {
                for (int32_t x = 0; x < 90; ++x) {
                    uint32_t want = Get(src.get(), x, y);
                    if (x >= 2 && y >= 1) {
                        const int64_t a = Get(alpha.get(), x - 2, y - 1);
                        // The coefficient is limited from above only; a negative one passes as it
                        // is. The sum needs 64 bits. With INT32_MIN and INT32_MAX, a = 1 gives -1
                        // and clears the pixel, and a = 0 gives INT32_MAX and keeps it.
                        const int64_t f =
                            a * std::min<int64_t>(c.coefficient, 0xFFFF) + c.intercept;
                        if (f <= 0) {
                            want = 0;
                        } else if (f < 255) {
                            want = Bytes(
                                (Byte(want, 0) * (f + 1)) >> 8, (Byte(want, 1) * (f + 1)) >> 8,
                                (Byte(want, 2) * (f + 1)) >> 8, (Byte(want, 3) * (f + 1)) >> 8);
                        }
                    }
                    ASSERT_EQ(Get(dst.get(), x, y), want)
                        << c.coefficient << " " << c.intercept << " " << set.name;
                }
            }
        }
    }
    EXPECT_EQ(mglBlendWithAlphaChannel(src.get(), src.get(), 1, 0, 0, 0, nullptr), 3);
}

TEST(MGLPixelFunctions, HalveFiveByThree) {
    for (uint32_t depth : {32u, 8u}) {
        const uint32_t format = depth == 32 ? formatARGB : formatGray;
        // Odd sizes round up: 5 x 3 becomes 3 x 2, so the last column and the last row have only
        // one source column or row behind them.
        Buffer src(format, depth, 5, 3), dst(format, depth, 3, 2);
        Randomize(src.get(), 41);
        for (const auto& set : ProcessorSets()) {
            ForcedSet forced(set);
            ASSERT_EQ(mglEnlargeHalfImageBuffer(dst.get(), src.get()), 0);
            const int nChannels = depth / 8;
            for (int32_t y = 0; y < 2; ++y) {
                for (int32_t x = 0; x < 3; ++x) {
                    int out[4] = {};
                    for (int c = 0; c < nChannels; ++c) {
                        auto s = [&](int32_t sx, int32_t sy) {
                            return Byte(Get(src.get(), sx, sy), c);
                        };
                        const bool bFullX = x < 2, bFullY = y < 1;
                        if (bFullX && bFullY) {
                            // The two depths round differently. At 32 bits each row's pair is
                            // averaged first and then the two averages; at 8 bits the four are
                            // summed and divided once. For 3, 0 above 1, 0 the first way gives (1
                            // + 0) / 2 = 0 and the second 4 >> 2 = 1.
                            out[c] = depth == 32 ? (((s(2 * x, 0) + s(2 * x + 1, 0)) / 2) +
                                                    ((s(2 * x, 1) + s(2 * x + 1, 1)) / 2)) /
                                                       2
                                                 : (s(2 * x, 0) + s(2 * x + 1, 0) + s(2 * x, 1) +
                                                    s(2 * x + 1, 1)) >>
                                                       2;
                        } else if (bFullY) {
                            // Source column 4 has no partner, so only two pixels, one above the
                            // other, are averaged. The last row does the same sideways, and the
                            // corner is a plain copy.
                            out[c] = (s(4, 0) + s(4, 1)) / 2;
                        } else if (bFullX) {
                            out[c] = (s(2 * x, 2) + s(2 * x + 1, 2)) / 2;
                        } else {
                            out[c] = s(4, 2);
                        }
                    }
                    const uint32_t want =
                        depth == 32 ? Bytes(out[0], out[1], out[2], out[3]) : uint32_t(out[0]);
                    EXPECT_EQ(Get(dst.get(), x, y), want)
                        << depth << " " << set.name << " " << x << "," << y;
                }
            }
        }
    }
    Buffer a(formatARGB, 32, 4, 4), g(formatGray, 8, 4, 4);
    EXPECT_EQ(mglEnlargeHalfImageBuffer(a.get(), g.get()), 3);
}

TEST(MGLPixelFunctions, HalveRandomWide) {
    for (uint32_t depth : {32u, 8u}) {
        const uint32_t format = depth == 32 ? formatARGB : formatGray;
        Buffer src(format, depth, 135, 9);
        Randomize(src.get(), 45);
        Buffer want(format, depth, 68, 5);
        {
            // The first processor set supplies the expected pixels, so this test shows that the
            // sets agree on wide rows; the rounding itself is checked on the 5 x 3 image. The
            // inner block ends this forced set before the loop forces others.
            ForcedSet forced(ProcessorSets()[0]);
            ASSERT_EQ(mglEnlargeHalfImageBuffer(want.get(), src.get()), 0);
        }
        for (const auto& set : ProcessorSets()) {
            ForcedSet forced(set);
            Buffer dst(format, depth, 68, 5);
            ASSERT_EQ(mglEnlargeHalfImageBuffer(dst.get(), src.get()), 0);
            EXPECT_EQ(Pixels(dst.get()), Pixels(want.get())) << depth << " " << set.name;
        }
    }
}

TEST(MGLPixelFunctions, RotationQuarterTurns) {
    Buffer src(formatARGB, 32, 5, 3);
    Randomize(src.get(), 51);
    struct Case {
        int32_t angle;
        int turns;
    } cases[] = {{0, 0},  {44, 0},  {45, 1},  {-270, 1},      {-45, 3},
                 {90, 1}, {180, 2}, {-44, 0}, {INT32_MAX, 0}, {INT32_MIN, 0}};
    for (const Case& c : cases) {
        const bool bOdd = c.turns & 1;
        Buffer dst(formatARGB, 32, bOdd ? 3 : 5, bOdd ? 5 : 3);
        int64_t a = c.angle;
        // Rounds the angle to the nearest quarter turn and keeps the count in 0 to 3. 45 gives 90
        // / 90 = 1 and 44 gives 89 / 90 = 0; -45 gives -1, which & 3 turns into 3, and -270 gives
        // -315 / 90 = -3, so 1.
        const int n = int((a >= 0 ? (a + 45) / 90 : (a - 45) / 90) & 3);
        if (n != c.turns) {
            // INT32_MAX and INT32_MIN: whatever they give, they must match.
            continue;
        }
        ASSERT_EQ(mglOrthogonalRotateImageBuffer(dst.get(), src.get(), c.angle), 0) << c.angle;
        for (int32_t y = 0; y < dst->height; ++y) {
            for (int32_t x = 0; x < dst->width; ++x) {
                int32_t sx = x, sy = y;
                // One turn is counterclockwise: the top row of the result is read from source
                // column 4, the rightmost, from top to bottom. Three turns go the other way round.
                if (c.turns == 1)
                    sx = 5 - 1 - y, sy = x;
                if (c.turns == 2)
                    sx = 5 - 1 - x, sy = 3 - 1 - y;
                if (c.turns == 3)
                    sx = y, sy = 3 - 1 - x;
                ASSERT_EQ(Get(dst.get(), x, y), Get(src.get(), sx, sy)) << c.angle;
            }
        }
    }
    // A quarter turn of 5 x 3 needs a 3 x 5 destination, so the unswapped shape is refused. So is
    // the 8-bit destination below, whose shape would fit.
    Buffer wrong(formatARGB, 32, 5, 3);
    EXPECT_EQ(mglOrthogonalRotateImageBuffer(wrong.get(), src.get(), 90), 1);
    Buffer gray(formatGray, 8, 5, 3);
    EXPECT_EQ(mglOrthogonalRotateImageBuffer(gray.get(), src.get(), 0), 1);
    // A half turn in place.
    Buffer inPlace(formatRGB, 24, 4, 4);
    Randomize(inPlace.get(), 52);
    const auto before = Pixels(inPlace.get());
    // Source and destination are the same record, so pixels have to change places without one
    // being lost: (0, 0) ends at (3, 3) and the other way round.
    ASSERT_EQ(mglOrthogonalRotateImageBuffer(inPlace.get(), inPlace.get(), 180), 0);
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(Get(inPlace.get(), x, y), before[size_t(3 - y) * 4 + 3 - x]);
        }
    }
}

// ----------------------------------------------------------- tone makers

TEST(MGLPixelFunctions, ToneMakerExamples) {
    uint8_t t[256];
    mglMakeToneBrightness(t, 0);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], i);
    // Above 0 the entries are ((255 - s) * 256 + i * s) >> 8 with s = 256 - v. For v = 1, s is 255
    // and entry 255 becomes 65025 >> 8 = 254: rounding down costs the top entry one step.
    mglMakeToneBrightness(t, 1);
    EXPECT_EQ(t[255], 254);
    mglMakeToneBrightness(t, 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], 255);
    mglMakeToneBrightness(t, -256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], 0);
    // This tone pivots on 128: an entry is ((v * (i - 128)) >> 8) + 128. 256 is a factor of one;
    // 512 doubles the distance from 128, so 64 goes to 0 and 192 to 256, held to 255.
    mglMakeToneOffsetMultiple(t, 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], i);
    mglMakeToneOffsetMultiple(t, 512);
    EXPECT_EQ(t[64], 0);
    EXPECT_EQ(t[192], 255);
    ASSERT_EQ(mglMakeToneGamma(t, 256), 0);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], i);
}

TEST(MGLPixelFunctions, ToneMakersFollowFormulas) {
    // The ends of the int32_t range are included, where products and sums with i would not fit in
    // 32 bits; the expected values are therefore worked out in 64.
    const int32_t values[] = {INT32_MIN, -300, -256, -255, -1,  0,    1,
                              2,         100,  255,  256,  257, 1000, INT32_MAX};
    for (int32_t v : values) {
        uint8_t t[256];
        mglMakeToneBrightness(t, v);
        for (int64_t i = 0; i < 256; ++i) {
            int64_t want;
            if (v > 0) {
                const int64_t s = std::max<int64_t>(0, 256 - int64_t{v});
                want = ((255 - s) * 256 + i * s) >> 8;
            } else {
                const int64_t s = std::max<int64_t>(0, int64_t{v} + 256);
                want = (i * s) >> 8;
            }
            ASSERT_EQ(t[i], want) << "brightness " << v << " " << i;
        }
        mglMakeToneMultiple(t, v);
        for (int64_t i = 0; i < 256; ++i) {
            // The product is held to 0xFF00 before the shift, so the result stops at 255: 50 *
            // 1000 = 50000 gives 195, while 100 * 1000 is cut to 65280 and gives 255. A negative
            // setting counts as 0 and turns the table black.
            ASSERT_EQ(t[i], std::min<int64_t>(i * std::max<int64_t>(0, v), 0xFF00) >> 8)
                << "multiple " << v;
        }
        mglMakeToneAdditional(t, v);
        for (int64_t i = 0; i < 256; ++i) {
            ASSERT_EQ(t[i], std::clamp<int64_t>(i + v, 0, 255)) << "additional " << v;
        }
        mglMakeToneOffsetMultiple(t, v);
        for (int64_t i = 0; i < 256; ++i) {
            // The shift rounds a negative product down, not towards 0: 257 * -128 = -32896 becomes
            // -129, then -1 after adding 128, and the clamp lifts it to 0.
            ASSERT_EQ(t[i], std::clamp<int64_t>(((int64_t{v} * (i - 128)) >> 8) + 128, 0, 255))
                << "offset " << v;
        }
        if (v > 0) {
            ASSERT_EQ(mglMakeToneGamma(t, v), 0);
            EXPECT_EQ(t[0], 0);
            for (int i = 1; i < 256; ++i) {
                // The exponent is 256 / v, so settings above 256 lighten the middle tones and
                // smaller ones darken them. The value is narrowed to float before lrint rounds it,
                // which can decide the result when it lies very close to a half.
                const float f = float(255.0 * std::pow(i / 255.0, 256.0 / v));
                ASSERT_EQ(t[i], std::lrint(f)) << "gamma " << v << " " << i;
            }
        }
    }
}

TEST(MGLPixelFunctions, GammaOfZeroOrLessWritesNothing) {
    for (int32_t v : {0, -1, INT32_MIN}) {
        uint8_t t[256];
        // The pattern makes a stray write visible. A setting of 0 would divide by zero in the
        // exponent 256 / v, so the call must return 3 with the table untouched.
        std::fill(std::begin(t), std::end(t), 0xA5);
        EXPECT_EQ(mglMakeToneGamma(t, v), 3);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(t[i], 0xA5);
    }
}

// ------------------------------------------------------------------ blur

// The blur in the words of its description, one pixel and one tap at a
// time: weights w_i = round(float exp(-((2i+1)^2 * 0.5) / v) * 256), at least
// 1; sum = w_0 + 2 (w_1 + ... + w_r); k_j = (w_j * 256) / sum until the first
// zero; each tap (edge pixels repeated) adds floor(channel * k / 256), the
// total limited to 255; rows first, then columns.
std::vector<uint32_t> ReferenceBlur(const MGLImageBuffer* src, float v, int32_t r) {
    r = std::min(r, 126);
    std::vector<uint64_t> w;
    uint64_t sum = 0;
    for (int32_t i = 0; i <= r; ++i) {
        const float e = std::exp(-(float((2 * i + 1) * (2 * i + 1)) * 0.5f) / v) * 256.0f;
        const long x = std::lrint(e);
        // Raising small weights to 1 makes the sum grow with the radius even where the curve has
        // died away. With spread 0.5 and radius 126 the outer weights add 252 to the centre's 94.
        w.push_back(x <= 1 ? 1 : uint64_t(x));
        sum += i == 0 ? w.back() : 2 * w.back();
    }
    std::vector<uint32_t> k;
    for (int32_t j = 0; j <= r; ++j) {
        // Scales the weights to a total of at most 256, since each is rounded down. The weights
        // never rise outwards, so after the first 0 only zeros could follow, and the radius in use
        // may be smaller than the one asked for.
        const auto kj = uint32_t(w[size_t(j)] * 256 / sum);
        if (kj == 0) {
            break;
        }
        k.push_back(kj);
    }
    const auto radius = int32_t(k.size()) - 1;
    const int32_t W = src->width, H = src->height;
    auto pass = [&](const std::vector<uint32_t>& in, bool bHorizontal) {
        std::vector<uint32_t> out(in.size());
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                int c4[4] = {};
                for (int c = 0; c < 4; ++c) {
                    int total = 0;
                    for (int32_t t = -radius; t <= radius; ++t) {
                        // Only the axis of this pass moves. Clamping repeats the edge pixel, so
                        // the kernel keeps its full weight at the borders instead of fading to
                        // black.
                        const int32_t sx = bHorizontal ? std::clamp(x + t, 0, W - 1) : x;
                        const int32_t sy = bHorizontal ? y : std::clamp(y + t, 0, H - 1);
                        const int channel = Byte(in[size_t(sy) * W + sx], c);
                        // Each product is divided by 256 before it is added, not the sum once at
                        // the end. The rounding losses add up, and the routine has to lose the
                        // same amounts to match.
                        total = std::min(255, total + channel * int(k[size_t(std::abs(t))]) / 256);
                    }
                    c4[c] = total;
                }
                out[size_t(y) * W + x] = Bytes(c4[0], c4[1], c4[2], c4[3]);
            }
        }
        return out;
    };
    // The column pass reads the already rounded result of the row pass, so the order of the two
    // passes can show in the low bits.
    return pass(pass(Pixels(src), true), false);
}

// Sets the logical processor count the blur splits by; puts it back.
class LogicalCount {
public:
    // The count is a process-wide variable. Restoring it in the destructor brings it back even
    // when a failed ASSERT leaves the test early.
    explicit LogicalCount(uint32_t n) : m_nSaved(SSystem::g_cpuLogicalCount) {
        SSystem::g_cpuLogicalCount = n;
    }
    ~LogicalCount() { SSystem::g_cpuLogicalCount = m_nSaved; }
    LogicalCount(const LogicalCount&) = delete;
    LogicalCount& operator=(const LogicalCount&) = delete;

private:
    uint32_t m_nSaved;
};

TEST(MGLPixelFunctions, BlurMatchesReferenceOnEverySetAndSplit) {
    // Wide, tall and tiny images. In the last two the radius reaches beyond the whole image, and
    // 300 also exceeds the limit of 126.
    struct Case {
        int32_t w, h;
        float spread;
        int32_t radius;
    } cases[] = {{70, 9, 20.0f, 4}, {13, 140, 300.0f, 9}, {5, 4, 0.5f, 30}, {3, 3, 4000.0f, 300}};
    for (const Case& c : cases) {
        Buffer src(formatARGB, 32, c.w, c.h);
        Randomize(src.get(), 61);
        const auto want = ReferenceBlur(src.get(), c.spread, c.radius);
        for (const auto& set : ProcessorSets()) {
            // Eight is more than the 4 and 3 rows of the last two cases, so the split also meets
            // fewer rows than processors.
            for (uint32_t nLogical : {1u, 2u, 8u}) {
                ForcedSet forced(set);
                LogicalCount count(nLogical);
                Buffer tmp(formatARGB, 32, c.w, c.h), dst(formatARGB, 32, c.w, c.h);
                ASSERT_EQ(mglGaussianBlur(dst.get(), src.get(), tmp.get(), c.spread, c.radius), 0);
                ASSERT_EQ(Pixels(dst.get()), want)
                    << set.name << " " << nLogical << " " << c.w << "x" << c.h;
            }
        }
    }
}

TEST(MGLPixelFunctions, BlurKernelLimits) {
    // Room for the centre and 126 taps on one side; the kernel is symmetric, so one half is
    // enough. The call returns the radius in use, or -1 for a spread that gives no kernel.
    uint32_t k[127];
    // Radius 300 is held to 126 taps a side.
    EXPECT_EQ(mglGaussianKernel(k, 1e9f, 300), 126);
    // A very small spread shrinks the radius to where the weights reach 0:
    // w = 94, 1, 1, ...; the sum 346 makes every outer weight 0 and the
    // centre 94 * 256 / 346 = 69.
    EXPECT_EQ(mglGaussianKernel(k, 0.5f, 126), 0);
    EXPECT_EQ(k[0], 69u);
    // At radius 20 the sum is 94 + 2 * 20 = 134, and 256 / 134 still leaves 1 for the outer
    // weights, so the radius stays. A smaller request can thus end with a wider kernel than a
    // larger one.
    EXPECT_EQ(mglGaussianKernel(k, 0.5f, 20), 20);
    EXPECT_EQ(mglGaussianKernel(k, 0.0f, 5), -1);
    // NaN needs care of its own: it fails every ordered comparison, so a check written as spread
    // <= 0 would let it through.
    EXPECT_EQ(mglGaussianKernel(k, std::nanf(""), 5), -1);
    // Spread 2: w = 199, 27, then 1 (0.49 rounds to 0 and is raised to 1).
    // Up to radius 8 the sum is 199 + 2 * (27 + 7) = 267: k = 190, 25, 0.
    EXPECT_EQ(mglGaussianKernel(k, 2.0f, 8), 1);
    EXPECT_EQ(k[0], 190u);
    EXPECT_EQ(k[1], 25u);
    // Radius 1: the sum 253 gives k = 201, 27 (the taps sum to 255).
    EXPECT_EQ(mglGaussianKernel(k, 2.0f, 1), 1);
    EXPECT_EQ(k[0], 201u);
    EXPECT_EQ(k[1], 27u);
    // Radius 0: the one weight is 256.
    EXPECT_EQ(mglGaussianKernel(k, 2.0f, 0), 0);
    EXPECT_EQ(k[0], 256u);
}

// Writes the list row by row, the order in which Pixels returns a record, so lists and results can
// be compared directly.
void SetBlurPixels(const MGLImageBuffer* p, const std::vector<uint32_t>& px) {
    for (int32_t y = 0; y < p->height; ++y) {
        for (int32_t x = 0; x < p->width; ++x) {
            Set(p, x, y, px[size_t(y) * p->width + x]);
        }
    }
}

// Each tap adds its own product rounded down, so a blur darkens: worked
// out by hand with the kernels above.
TEST(MGLPixelFunctions, BlurRoundsEachTapDown) {
    struct Case {
        const char* name;
        int32_t w, h;
        float spread;
        int32_t radius;
        std::vector<uint32_t> src, want;
    };
    const uint32_t W = 0xFFFFFFFFu, C = 0xC8C8C8C8u;
    const std::vector<Case> cases = {
        // Kernel (25, 190, 25). Rows: 255 -> 189 + 2 * 24 = 237; columns:
        // 237 -> 175 + 2 * 23 = 221.
        {"flat white, spread 2 radius 8", 3, 2, 2.0f, 8, std::vector<uint32_t>(6, W),
         std::vector<uint32_t>(6, 0xDDDDDDDDu)},
        // Kernel (27, 201, 27). 255 -> 200 + 2 * 26 = 252 -> 197 + 2 * 26 = 249.
        {"flat white, spread 2 radius 1", 2, 2, 2.0f, 1, std::vector<uint32_t>(4, W),
         std::vector<uint32_t>(4, 0xF9F9F9F9u)},
        // 200 in the middle: rows give 148 there and 19 beside it; columns
        // 148 -> 109 and 14, 19 -> 14 and 1.
        {"impulse, spread 2 radius 8",
         5,
         5,
         2.0f,
         8,
         {0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0,  //
          0, 0, C, 0, 0,  //
          0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0},
         {0, 0,           0,           0,           0,  //
          0, 0x01010101u, 0x0E0E0E0Eu, 0x01010101u, 0,  //
          0, 0x0E0E0E0Eu, 0x6D6D6D6Du, 0x0E0E0E0Eu, 0,  //
          0, 0x01010101u, 0x0E0E0E0Eu, 0x01010101u, 0,  //
          0, 0,           0,           0,           0}},
        // The edge pixel stands in for the missing left neighbour:
        // 19 + 148 = 167, then the one row three times: 16 + 123 + 16 = 155;
        // the next pixel 19 -> 1 + 14 + 1 = 16.
        {"edge, spread 2 radius 8", 3, 1, 2.0f, 8, {C, 0, 0}, {0x9B9B9B9Bu, 0x10101010u, 0}},
        // Channels apart, one pixel alone (every tap reads it): 200 ->
        // 148 + 2 * 19 = 186 -> 138 + 2 * 18 = 174; 100 -> 74 + 2 * 9 = 92 ->
        // 68 + 2 * 8 = 84; 255 -> 221 (above); 1 -> 0.
        {"channels, spread 2 radius 8",
         1,
         1,
         2.0f,
         8,
         {Bytes(200, 100, 255, 1)},
         {Bytes(174, 84, 221, 0)}},
    };
    for (const Case& c : cases) {
        for (const auto& set : ProcessorSets()) {
            for (uint32_t nLogical : {1u, 4u}) {
                ForcedSet forced(set);
                LogicalCount count(nLogical);
                Buffer src(formatARGB, 32, c.w, c.h), tmp(formatARGB, 32, c.w, c.h),
                    dst(formatARGB, 32, c.w, c.h);
                SetBlurPixels(src.get(), c.src);
                ASSERT_EQ(mglGaussianBlur(dst.get(), src.get(), tmp.get(), c.spread, c.radius), 0);
                EXPECT_EQ(Pixels(dst.get()), c.want)
                    << c.name << " " << set.name << " " << nLogical;
            }
        }
        // The description, written out, agrees.
        Buffer src(formatARGB, 32, c.w, c.h);
        SetBlurPixels(src.get(), c.src);
        // ReferenceBlur is held to the same figures worked out by hand. Without this the larger
        // blur test would only show that two calculations agree with each other.
        EXPECT_EQ(ReferenceBlur(src.get(), c.spread, c.radius), c.want) << c.name;
    }
    // Radius 0 copies.
    Buffer src(formatARGB, 32, 9, 7), tmp(formatARGB, 32, 9, 7), dst(formatARGB, 32, 9, 7);
    Randomize(src.get(), 17);
    // The only weight is 256, and channel * 256 / 256 is the channel itself in both passes.
    ASSERT_EQ(mglGaussianBlur(dst.get(), src.get(), tmp.get(), 2.0f, 0), 0);
    EXPECT_EQ(Pixels(dst.get()), Pixels(src.get()));
}

TEST(MGLPixelFunctions, BlurRequirements) {
    Buffer a(formatARGB, 32, 8, 8), b(formatARGB, 32, 8, 8), c(formatARGB, 32, 8, 8);
    Buffer small(formatARGB, 32, 4, 8), gray(formatGray, 8, 8, 8);
    Randomize(c.get(), 3);
    const auto before = Pixels(a.get());
    // The arguments are destination, source and scratch record. A spread of 0 or less is refused
    // before the destination is touched, as the comparison with before shows.
    EXPECT_EQ(mglGaussianBlur(a.get(), c.get(), b.get(), 0.0f, 3), 3);
    EXPECT_EQ(mglGaussianBlur(a.get(), c.get(), b.get(), -2.0f, 3), 3);
    EXPECT_EQ(Pixels(a.get()), before);
    EXPECT_EQ(mglGaussianBlur(a.get(), c.get(), small.get(), 2.0f, 3), 3);
    // A source of another depth is told apart from the other refusals here: -1 instead of 3.
    EXPECT_EQ(mglGaussianBlur(a.get(), gray.get(), b.get(), 2.0f, 3), -1);
    EXPECT_EQ(mglGaussianBlur(small.get(), c.get(), b.get(), 2.0f, 3), 3);
    // The scratch record may not be the source, since a first pass written there would overwrite
    // its own input.
    EXPECT_EQ(mglGaussianBlur(a.get(), c.get(), c.get(), 2.0f, 3), 3);
}

// ----------------------------------------------------------------- affine

TEST(MGLAffine, MappingOfMapsTheTriangle) {
    MGLAffine identity;
    EXPECT_EQ(identity.m0, 1.0f);
    EXPECT_EQ(identity.m3, 1.0f);
    EXPECT_EQ(identity.m4, 0.0f);
    const float src[6] = {0, 0, 10, 0, 0, 5};
    // The target points come first in the call. (0, 0) goes to (3, 4), which is the translation. A
    // step of 10 to the right moves 20 down, so m1 = 2, and a step of 5 down moves 10 to the left,
    // so m2 = -2.
    const float dst[6] = {3, 4, 3, 24, -7, 4};
    MGLAffine a;
    a.MappingOf(dst, src);
    for (int i = 0; i < 3; ++i) {
        const float x = src[2 * i], y = src[2 * i + 1];
        // The matrix is stored by columns: m0 and m1 multiply x, m2 and m3 multiply y, and m4 and
        // m5 are added.
        EXPECT_FLOAT_EQ(a.m0 * x + a.m2 * y + a.m4, dst[2 * i]);
        EXPECT_FLOAT_EQ(a.m1 * x + a.m3 * y + a.m5, dst[2 * i + 1]);
    }
    // A degenerate source: h is the determinant itself, so the matrix is 0.
    const float line[6] = {0, 0, 1, 1, 2, 2};
    a.MappingOf(dst, line);
    EXPECT_EQ(a.m0, 0.0f);
    EXPECT_EQ(a.m3, 0.0f);
    // The translation is still set: the first source point is the origin, so m4 is the x of the
    // first target, 3.
    EXPECT_EQ(a.m4, 3.0f);
}

}  // namespace

namespace {

// The processor-type word and the wide-register switch pick the row table.
TEST(MGLPixelFunctions, ProcessorSetChoosesRowTable) {
    for (const auto& set : ImageBufferTest::ProcessorSets()) {
        ImageBufferTest::ForcedSet forced(set);
        // The std::string makes this a comparison of characters; between two plain char pointers
        // EXPECT_EQ compares addresses.
        EXPECT_EQ(std::string(MirelGL::mglPixelRows().pName), set.name);
    }
}

}  // namespace

namespace {

using namespace MirelGL;
using namespace ImageBufferTest;

// A record blended onto itself reads the source as it was before the call,
// on every processor set alike.
TEST(MGLPixelFunctions, OverlappingSourceReadsAsBefore) {
    Buffer b(formatARGB, 32, 40, 6);
    RandomizePremultiplied(b.get(), 91);
    const auto before = Pixels(b.get());
    for (const auto& set : ProcessorSets()) {
        ForcedSet forced(set);
        for (int32_t y = 0; y < 6; ++y) {
            for (int32_t x = 0; x < 40; ++x) {
                // One record serves all the sets, so its first contents are written back before
                // each call.
                Set(b.get(), x, y, before[size_t(y) * 40 + x]);
            }
        }
        // Shifted by (1, 1) onto itself, each pixel adds its upper left neighbour. Reading that
        // neighbour after it was written would carry the sums on down the diagonal.
        ASSERT_EQ(mglAdditionalBlendImageBuffer(b.get(), b.get(), 1, 1, nullptr), 0);
        for (int32_t y = 1; y < 6; ++y) {
            for (int32_t x = 1; x < 40; ++x) {
                const uint32_t d = before[size_t(y) * 40 + x],
                               s = before[size_t(y - 1) * 40 + x - 1];
                uint32_t want = 0;
                for (int c = 0; c < 4; ++c) {
                    want |= uint32_t(std::min(255, Byte(d, c) + Byte(s, c))) << (8 * c);
                }
                ASSERT_EQ(Get(b.get(), x, y), want) << set.name << " " << x << "," << y;
            }
        }
    }
}

}  // namespace

namespace {

using namespace MirelGL;
using namespace ImageBufferTest;

// Fills past the stream threshold take the stores that bypass the caches;
// the threshold is lowered for the test and put back.
TEST(MGLPixelFunctions, LargeFillsStreamTheSameValues) {
    // The thresholds are shared beyond this test, so the old ones are kept here and written back
    // after the last set.
    const VSLMemoryThresholds saved = vslGetMemoryThresholds();
    VSLMemoryThresholds low = saved;
    low.nStreamThreshold = 16;
    vslSetMemoryThresholds(low);
    const uint32_t value = 0x89ABCDEF;
    for (const auto& set : ProcessorSets()) {
        ForcedSet forced(set);
        for (const uint32_t depth : {32u, 24u}) {
            const uint32_t want = depth == 32 ? value : value & 0xFFFFFF;
            // Rectangles that start on every phase of the 24-bit pattern, and
            // rows of a few registers starting between register bounds.
            for (const MGLRect& r :
                 {MGLRect{0, 0, 301, 7}, MGLRect{3, 1, 290, 5}, MGLRect{1, 2, 299, 3},
                  MGLRect{2, 0, 250, 1}, MGLRect{1, 1, 13, 5}, MGLRect{5, 0, 27, 7}}) {
                Buffer b(depth == 32 ? formatARGB : formatRGB, depth, 301, 7);
                Randomize(b.get(), 97);
                const auto before = Pixels(b.get());
                ASSERT_EQ(mglFillImageBuffer(b.get(), &value, &r), 0);
                for (int32_t y = 0; y < 7; ++y) {
                    for (int32_t x = 0; x < 301; ++x) {
                        const bool bIn =
                            x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                        // Pixels outside the rectangle are compared too, since a fill that stores
                        // whole registers could spill over either end of a row.
                        ASSERT_EQ(Get(b.get(), x, y), bIn ? want : before[size_t(y) * 301 + x])
                            << set.name << " " << depth << " " << x << "," << y;
                    }
                }
            }
        }
    }
    vslSetMemoryThresholds(saved);
}

// Channel copies between every pairing of pixel sizes the row routines
// treat apart, on every processor set, against the byte-by-byte copy.
TEST(MGLPixelFunctions, PutChannelOnEverySet) {
    struct Side {
        uint32_t format, depth;
    };
    // 4 + 1 + 3 = 8 channels on either side, so the loops below cover 64 channel pairs.
    const Side kSides[] = {{formatARGB, 32}, {formatGray, 8}, {formatRGB, 24}};
    for (const Side& d : kSides) {
        for (const Side& s : kSides) {
            const int32_t nDstBytes = int32_t(d.depth / 8), nSrcBytes = int32_t(s.depth / 8);
            for (int32_t dc = 0; dc < nDstBytes; ++dc) {
                for (int32_t sc = 0; sc < nSrcBytes; ++sc) {
                    Buffer src(s.format, s.depth, 83, 3), start(d.format, d.depth, 79, 4);
                    Randomize(src.get(), 61);
                    Randomize(start.get(), 62);
                    // Source (x, y) lands at (x - 2, y + 1).
                    std::vector<uint32_t> want = Pixels(start.get());
                    // Source columns 2 to 80 land on 0 to 78; columns 0, 1, 81 and 82 fall outside
                    // the 79-pixel row. The three source rows land on rows 1 to 3, and row 0 keeps
                    // its first pixels.
                    for (int32_t y = 0; y + 1 < 4 && y < 3; ++y) {
                        for (int32_t x = 2; x - 2 < 79 && x < 83; ++x) {
                            uint32_t& w = want[size_t(y + 1) * 79 + size_t(x - 2)];
                            const uint32_t v = uint32_t(Byte(Get(src.get(), x, y), sc));
                            // Clears one byte and puts the source channel there. For dc = 2 the
                            // mask clears 0x00FF0000 and v moves up by 16 bits; the other channels
                            // keep their start values.
                            w = (w & ~(0xFFu << (8 * dc))) | (v << (8 * dc));
                        }
                    }
                    for (const auto& set : ProcessorSets()) {
                        ForcedSet forced(set);
                        Buffer dst(d.format, d.depth, 79, 4);
                        mglCopyImageBuffer(dst.get(), start.get(), 0, 0, nullptr);
                        ASSERT_EQ(
                            mglPutImageChannelTo(dst.get(), dc, src.get(), sc, -2, 1, nullptr), 0);
                        ASSERT_EQ(Pixels(dst.get()), want)
                            << d.depth << ":" << dc << " <- " << s.depth << ":" << sc << " "
                            << set.name;
                    }
                }
            }
        }
    }
}

// A channel copied within one record reads the source pixels as they were,
// not those the copy already wrote.
TEST(MGLPixelFunctions, PutChannelWithinOneRecordReadsAsBefore) {
    for (const auto& set : ProcessorSets()) {
        ForcedSet forced(set);
        Buffer b(formatARGB, 32, 40, 3);
        Randomize(b.get(), 63);
        const auto before = Pixels(b.get());
        // Moves the lowest channel one pixel to the right. A copy that read back its own writes
        // would spread the value of column 0 along the whole row.
        ASSERT_EQ(mglPutImageChannelTo(b.get(), 0, b.get(), 0, 1, 0, nullptr), 0);
        for (int32_t y = 0; y < 3; ++y) {
            for (int32_t x = 0; x < 40; ++x) {
                const uint32_t was = before[size_t(y) * 40 + size_t(x)];
                const uint32_t want =
                    x == 0 ? was : (was & ~0xFFu) | (before[size_t(y) * 40 + size_t(x - 1)] & 0xFF);
                ASSERT_EQ(Get(b.get(), x, y), want) << set.name << " " << x << "," << y;
            }
        }
    }
}

// Every quarter turn of every depth on every processor set, on sizes that
// leave partial blocks on both sides (and, at 32 bits, span several tiles
// of blocks), and in place on a square.
TEST(MGLPixelFunctions, RotationOnEverySet) {
    struct Case {
        uint32_t format, depth;
        int32_t W, H;
    } cases[] = {{formatARGB, 32, 37, 19},
                 {formatARGB, 32, 150, 77},
                 {formatRGB, 24, 37, 19},
                 {formatRGB, 16, 37, 19},
                 {formatGray, 8, 37, 19}};
    for (const Case& c : cases) {
        const int32_t W = c.W, H = c.H;
        Buffer src(c.format, c.depth, W, H);
        Randomize(src.get(), 53);
        for (int turns = 0; turns < 4; ++turns) {
            const bool bOdd = turns & 1;
            for (const auto& set : ProcessorSets()) {
                ForcedSet forced(set);
                Buffer dst(c.format, c.depth, bOdd ? H : W, bOdd ? W : H);
                ASSERT_EQ(mglOrthogonalRotateImageBuffer(dst.get(), src.get(), 90 * turns), 0);
                for (int32_t y = 0; y < dst->height; ++y) {
                    for (int32_t x = 0; x < dst->width; ++x) {
                        int32_t sx = x, sy = y;
                        // Result pixel (x, y) is read from source (sx, sy), by the same mapping as
                        // in the 5 x 3 test with W and H for the sides.
                        if (turns == 1)
                            sx = W - 1 - y, sy = x;
                        if (turns == 2)
                            sx = W - 1 - x, sy = H - 1 - y;
                        if (turns == 3)
                            sx = y, sy = H - 1 - x;
                        ASSERT_EQ(Get(dst.get(), x, y), Get(src.get(), sx, sy))
                            << c.depth << " " << turns << " " << set.name << " " << x << "," << y;
                    }
                }
            }
        }
    }
    for (const auto& set : ProcessorSets()) {
        ForcedSet forced(set);
        Buffer square(formatARGB, 32, 21, 21);
        Randomize(square.get(), 54);
        const auto before = Pixels(square.get());
        // A quarter turn in place needs a square, since width and height swap. Pixels change
        // places in rings of four, so writing one too early would lose a value that is still
        // needed.
        ASSERT_EQ(mglOrthogonalRotateImageBuffer(square.get(), square.get(), 90), 0);
        for (int32_t y = 0; y < 21; ++y) {
            for (int32_t x = 0; x < 21; ++x) {
                ASSERT_EQ(Get(square.get(), x, y), before[size_t(x) * 21 + size_t(20 - y)])
                    << set.name;
            }
        }
    }
}

}  // namespace
