/*
 * Compares the image converters, bit for bit, with plain formulas that handle one pixel at a time.
 * RefUnpack widens a source pixel to 32 bits, RefRoute applies one converter or two in a row, and
 * RefPack narrows the result to the destination depth. The main test builds an expected image
 * along that path and compares it with the converted one, pixels outside the overlap included.
 * Most comparisons run once per processor set under a ForcedSet, so every set must give the same
 * bits, and the rounding in the formulas is part of the contract.
 */
#include "common/image/mgl_image_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/image/image_buffer_test_support.h"

namespace {

using namespace MirelGL;
using namespace ImageBufferTest;

// --------------------------------------- reference formulas, one pixel each

int Clamp(int v) {
    return std::clamp(v, 0, 255);
}

// Byte 0 is blue and byte 2 red; the result holds Y, U and V from the low byte up. The luma
// weights add up to 256, so white stays 255. The chroma weights cancel out, so any grey gives U
// and V of 128.
uint32_t RefRgbToYuv(uint32_t p) {
    const int b = Byte(p, 0), g = Byte(p, 1), r = Byte(p, 2);
    const int y = std::min(149 * g + 75 * r + 32 * b, 0xFF00) >> 8;
    const int u = std::clamp(128 * b + 32768 - 85 * g - 43 * r, 0, 0xFF00) >> 8;
    const int v = std::clamp(121 * r - 100 * g - 21 * b + 0x8000, 0, 0xFF00) >> 8;
    return Bytes(y, u, v, Byte(p, 3));
}

// Works on chroma centred on zero. Right shifts of negative values round down, so u = -1 changes
// blue by -7 >> 2 = -2 and not -1. Y = 128 with U = 255 puts blue at 350, which the clamp brings
// to 255.
uint32_t RefYuvToRgb(uint32_t p) {
    const int y = Byte(p, 0), u = Byte(p, 1) - 128, v = Byte(p, 2) - 128;
    return Bytes(Clamp(y + ((7 * u) >> 2)), Clamp(y - ((3 * u) >> 3) - (((3 * v) >> 1) >> 1)),
                 Clamp(y + ((3 * v) >> 1)), Byte(p, 3));
}

uint32_t RefRgbToHsb(uint32_t p) {
    int r = Byte(p, 2), g = Byte(p, 1), b = Byte(p, 0);
    const int mn = std::min({r, g, b}), mx = std::max({r, g, b});
    // Lightness is the midpoint of the smallest and largest channel, rounded up: pure red gives (0
    // + 255 + 1) >> 1 = 128.
    const int L = (mn + mx + 1) >> 1;
    int s = 0;
    // Light pixels are scaled by their distance from white and dark ones by their distance from
    // black. Black itself skips both branches, as it would divide by zero.
    if (L > 128) {
        const int k = (((256 - L) >> 1) + 0x8000) / (256 - L);
        r = (((r - 255) * k) >> 8) + 256;
        g = (((g - 255) * k) >> 8) + 256;
        b = (((b - 255) * k) >> 8) + 256;
        s = -128 - (((mn - 255) * k) >> 8);
    } else if (L > 0) {
        const int k = ((L >> 1) + 0x8000) / L;
        r = (r * k) >> 8;
        g = (g * k) >> 8;
        b = (b * k) >> 8;
        s = ((mx * k) >> 8) - 128;
    }
    // A negative value goes to 255, not to 0. Grey 7 shows it: k = 4681, 7 * 4681 >> 8 = 127, so s
    // = -1 and the saturation is 255.
    const int S = (2 * s >= 256 || 2 * s < 0) ? 255 : 2 * s;
    // Stretches the channels around 128 to full saturation before the hue is read. A saturation of
    // 0 must skip this, since it is the divisor.
    if (S != 0) {
        const int k2 = ((S >> 1) + 0xFF00) / S;
        r = Clamp((((r - 128) * k2) >> 8) + 128);
        g = Clamp((((g - 128) * k2) >> 8) + 128);
        b = Clamp((((b - 128) * k2) >> 8) + 128);
    }
    int h;
    // Picks the largest channel as the base, red 0, green 85 or blue 171, and moves up to 43 steps
    // towards the second largest.
    if (r < g) {
        if (g < b)
            h = 171 - ((g * 43) >> 8);
        else if (b < r)
            h = 85 - ((r * 43) >> 8);
        else
            h = 85 + ((b * 43) >> 8);
    } else {
        if (r < b)
            h = 171 + ((r * 43) >> 8);
        else if (g < b)
            h = 0 - ((b * 43) >> 8);
        else
            h = (g * 43) >> 8;
    }
    // Red with some blue gives a negative hue, and the mask wraps it to the top of the circle: -10
    // becomes 246.
    return Bytes(L, S, h & 0xFF, Byte(p, 3));
}

uint32_t RefHsbToRgb(uint32_t p) {
    const int L = Byte(p, 0), S = Byte(p, 1), H = Byte(p, 2);
    // A channel is full near its centre and falls to nothing 86 steps away. Saturation pulls the
    // result towards 128, and lightness then scales it towards black or white.
    auto channel = [&](int centre, bool bRed) {
        int d = H - centre;
        // Red sits at 0, so hues in the upper half are measured from 256: 250 is 6 steps away, not
        // 250.
        if (bRed && H > 128)
            d = H - 256;
        const int base = Clamp(((86 - std::abs(d)) * 1518) >> 8) - 128;
        const int v = ((S * base) >> 8) + 128;
        return L <= 128 ? (L * v) >> 7 : (((v - 255) * (255 - L)) >> 7) + 255;
    };
    return Bytes(channel(170, false), channel(85, false), channel(0, true), Byte(p, 3));
}

// Scaling by a + 1 allows a shift in place of a division by 255: 200 at alpha 127 gives 200 * 128
// >> 8 = 100.
uint32_t RefPremultiply(uint32_t p) {
    const int a = Byte(p, 3);
    if (a == 0)
        return 0;
    if (a == 255)
        return p;
    return Bytes((Byte(p, 0) * (a + 1)) >> 8, (Byte(p, 1) * (a + 1)) >> 8,
                 (Byte(p, 2) * (a + 1)) >> 8, a);
}

uint32_t RefUnpremultiply(uint32_t p) {
    const int a = Byte(p, 3);
    if (a == 0 || a == 255)
        return p;
    // The reciprocal is cut to an integer before it is used, so its error is part of the expected
    // result. Alpha 128 gives 128, which turns a colour of 64 into 128. A colour above its alpha
    // needs the limit: 200 at alpha 100 would reach 509.
    const int q = 16384 / a;
    return Bytes(std::min(255, (Byte(p, 0) * q) >> 6), std::min(255, (Byte(p, 1) * q) >> 6),
                 std::min(255, (Byte(p, 2) * q) >> 6), a);
}

uint32_t Swap(uint32_t p) {
    return Bytes(Byte(p, 2), Byte(p, 1), Byte(p, 0), Byte(p, 3));
}

uint32_t Opaque(uint32_t p) {
    return p | 0xFF000000u;
}

// The colour converter of a pair of formats, or nothing.
std::optional<uint32_t> RefConvert(uint32_t dst, uint32_t src, uint32_t p) {
    // The low byte of a format selects the kind of colour and the bits above carry the flags.
    // Kinds used here are 1 RGB, 2 grey, 3 BGR, 4 YUV and 6 HSB.
    const uint32_t d = dst & 0xFF, s = src & 0xFF;
    // An alpha the source does not have is made opaque, but only if the destination has one.
    const bool fill = (dst & formatFlagAlpha) && !(src & formatFlagAlpha);
    auto f = [&](uint32_t v) { return fill ? Opaque(v) : v; };
    if (d == 1 && s == 1) {
        if (fill)
            return Opaque(p);
        const bool ds = dst & formatFlagNoProductOfAlpha, ss = src & formatFlagNoProductOfAlpha;
        // Equal alpha conventions need no converter, so the caller falls back to copying or
        // repacking.
        if (ds == ss)
            return std::nullopt;
        return ss ? RefPremultiply(p) : RefUnpremultiply(p);
    }
    // The grey byte fills alpha as well, and no opaque fill follows.
    if (d == 1 && s == 2)
        return Byte(p, 0) * 0x01010101u;
    if (d == 1 && s == 3)
        return f(Swap(p));
    if (d == 1 && s == 4)
        return f(RefYuvToRgb(p));
    if (d == 1 && s == 6)
        return f(RefHsbToRgb(p));
    // Alpha is carried through unchanged next to the three equal grey bytes.
    if (d == 2 && s == 1) {
        const int g = (75 * Byte(p, 2) + 149 * Byte(p, 1) + 32 * Byte(p, 0)) >> 8;
        return Bytes(g, g, g, Byte(p, 3));
    }
    if (d == 3 && s == 1)
        return f(Swap(p));
    if (d == 3 && s == 2)
        return Byte(p, 0) * 0x01010101u;
    if (d == 4 && s == 1)
        return RefRgbToYuv(p);
    if (d == 6 && s == 1)
        return RefRgbToHsb(p);
    return std::nullopt;
}

std::optional<uint32_t> RefRoute(uint32_t dst, uint32_t src, uint32_t p, bool* pHasRoute) {
    auto c = RefConvert(dst, src, p);
    *pHasRoute = c.has_value();
    // Without a direct converter, BGR on either side goes through RGB. BGR to grey swaps first and
    // then weighs the channels; BGR to BGR swaps twice.
    if (!c && ((dst & 0xFF) == 3 || (src & 0xFF) == 3)) {
        // The middle format is RGB with the destination's upper flags, so the opaque fill can
        // already happen in the first step.
        const uint32_t mid = (dst & ~0xFFFFu) | 1;
        auto c1 = RefConvert(mid, src, p);
        if (c1) {
            auto c2 = RefConvert(dst, mid, *c1);
            *pHasRoute = c2.has_value();
            return c2;
        }
    }
    return c;
}

// Repeats the top bits at the bottom so that the range ends meet: 31 becomes 248 | 7 = 255 and 0
// stays 0.
int Widen(int v, int bits) {
    return bits == 5 ? (v << 3) | (v >> 2) : (v << 2) | (v >> 4);
}

bool HasUnpacker(uint32_t format, uint32_t depth) {
    if ((format & 0xFF) == 4 && (format & 0xFF00))
        return true;
    // One to three whole bytes per pixel. 32-bit pixels are ready as they are, and pixels under 8
    // bits have no unpacker.
    return depth >= 8 && depth <= 39 && depth / 8 < 4;
}

// Source pixel x of a row as 32 bits (unpacked), the palette applied.
uint32_t RefUnpack(const MGLImageBuffer* b, int32_t x, int32_t y) {
    const uint8_t* row = b->pImage + int64_t{y} * b->pitchLine;
    uint32_t v;
    if ((b->format & 0xFF) == 4 && (b->format & 0xFF00)) {
        // The second byte of the format says where the two lumas and the shared chroma sit within
        // each 4-byte pair.
        const int layout = (b->format >> 8) & 0xFF;
        int y0 = 0, u = 1, y1 = 2, vv = 3;
        if (layout == 3)
            u = 3, vv = 1;
        if (layout == 4)
            u = 0, y0 = 1, vv = 2, y1 = 3;
        const uint8_t* pair = row + (x / 2) * 4;
        // The last pixel of an odd row owns just the first half of its pair. Chroma stored in the
        // other half lies outside the row, so 128, meaning no colour, stands in for it.
        const bool lone = (x % 2 == 0) && x + 1 >= b->width;
        const int Y = (x % 2 == 0) ? pair[y0] : pair[y1];
        const int U = (lone && u >= 2) ? 128 : pair[u];
        const int V = (lone && vv >= 2) ? 128 : pair[vv];
        return Bytes(lone && y0 >= 2 ? pair[y1] : Y, U, V, 255);
    }
    switch (b->depth / 8) {
        case 1:
            v = row[x] * 0x010101u | 0xFF000000u;
            break;
        case 2: {
            const int w = row[2 * x] | (row[2 * x + 1] << 8);
            if (b->format & formatFlagAlpha) {
                // Multiplying by 17 copies a 4-bit value into both halves of the byte: 15 becomes
                // 255. Alpha is in the lowest four bits here.
                v = Bytes(((w >> 4) & 15) * 17, ((w >> 8) & 15) * 17, (w >> 12) * 17,
                          (w & 15) * 17);
            } else {
                v = Bytes(Widen(w & 31, 5), Widen((w >> 5) & 63, 6), Widen(w >> 11, 5), 255);
            }
            break;
        }
        case 3:
            v = Bytes(row[3 * x], row[3 * x + 1], row[3 * x + 2], 255);
            break;
        default:
            // Returns before the palette step, so 32-bit pixels are never treated as indices.
            std::memcpy(&v, row + 4 * x, 4);
            return v;
    }
    // The index is the low byte of the widened pixel. For 16-bit 5:6:5 sources that is the blue
    // channel after widening, not the raw word.
    if ((b->format & formatFlagPalette) && b->pPalette)
        v = b->pPalette[v & 0xFF];
    return v;
}

// Destination bytes of one 32-bit pixel.
uint32_t RefPack(uint32_t format, uint32_t depth, uint32_t p) {
    // Low bits are cut off without rounding. Since widening repeats the top bits below them, a
    // 5:6:5 pixel survives unpacking and packing unchanged.
    switch (depth / 8) {
        case 1:
            return Byte(p, 0);
        case 2:
            if (format & formatFlagAlpha) {
                return ((Byte(p, 2) >> 4) << 12) | ((Byte(p, 1) >> 4) << 8) |
                       ((Byte(p, 0) >> 4) << 4) | (Byte(p, 3) >> 4);
            }
            return ((Byte(p, 2) >> 3) << 11) | ((Byte(p, 1) >> 2) << 5) | (Byte(p, 0) >> 3);
        case 3:
            return p & 0xFFFFFF;
        default:
            return p;
    }
}

struct Format {
    // Appears only in failure messages.
    const char* pName;
    uint32_t format, depth;
};

const Format kFormats[] = {
    {"argb32", formatARGB, 32},
    {"rgb32", formatRGB, 32},
    {"straight32", formatARGB | formatFlagNoProductOfAlpha, 32},
    {"bgr32", formatBGR, 32},
    {"abgr32", formatABGR, 32},
    {"gray8", formatGray, 8},
    {"gray32", formatGray, 32},
    {"yuv32", formatYUV, 32},
    {"hsb32", formatHSB, 32},
    {"rgb565", formatRGB, 16},
    {"argb4444", formatARGB, 16},
    {"rgb24", formatRGB, 24},
    {"bgr24", formatBGR, 24},
    {"palette8", formatGray | formatFlagPalette, 8},
    {"palette565", formatRGB | formatFlagPalette, 16},
};

// Packed 4:2:2 layouts, written as kind 4 with the layout in the second byte. They are read from
// but never written to.
const Format kSourcesOnly[] = {
    {"yuyv", 0x104, 16},
    {"yvyu", 0x304, 16},
    {"uyvy", 0x404, 16},
};

// Every pair of formats on random rows, each processor set, against the
// reference route pixel by pixel.
TEST(MGLImageConvert, EveryPairMatchesReference) {
    std::vector<Format> sources(std::begin(kFormats), std::end(kFormats));
    sources.insert(sources.end(), std::begin(kSourcesOnly), std::end(kSourcesOnly));
    for (const Format& s : sources) {
        // The odd width leaves a lone pixel at the end of 4:2:2 rows.
        Buffer src(s.format, s.depth, 71, 3);
        Randomize(src.get(), 71);
        if (src->pPalette != nullptr) {
            // The default ramp has four equal bytes per entry and would hide a swapped channel, so
            // each entry gets a distinct value by a multiplication that wraps.
            for (uint32_t i = 0; i < 256; ++i)
                src->pPalette[i] = i * 2654435761u;
        }
        for (const Format& d : kFormats) {
            // The expected destination, from a random start.
            Buffer want(d.format, d.depth, 69, 4);
            // Uses the seed that also fills each real destination below, so pixels the conversion
            // must not touch are compared as well.
            Randomize(want.get(), 72);
            // The shift cuts off the first two source columns and leaves row 0 of the destination
            // untouched, so clipping is tested along with conversion.
            const int32_t ox = -2, oy = 1;  // source pixel (x, y) lands at (x - 2, y + 1)
            bool bRoute = false;
            // Whether a route exists depends on the formats alone, so pixel value 0 is enough to
            // find out.
            RefRoute(d.format, s.format, 0, &bRoute);
            const bool bUnpack = HasUnpacker(s.format, s.depth);
            const bool bPack = d.depth >= 8 && d.depth <= 39 && d.depth / 8 < 4;
            // Without a route, pixels of equal size are copied byte for byte. Different sizes go
            // through unpacking and packing with the colours left as they are.
            const bool bCopy =
                !bRoute && ((!bUnpack && !bPack) || want->pitchPixel == src->pitchPixel);
            for (int32_t y = 0; y < 3; ++y) {
                for (int32_t x = 2; x < 71; ++x) {
                    const int32_t dx = x + ox, dy = y + oy;
                    if (dx >= 69 || dy >= 4)
                        continue;
                    if (bCopy) {
                        std::memcpy(PixelAt(want.get(), dx, dy), PixelAt(src.get(), x, y),
                                    size_t(src->pitchPixel));
                        continue;
                    }
                    const uint32_t p = RefUnpack(src.get(), x, y);
                    bool b;
                    const uint32_t c = bRoute ? *RefRoute(d.format, s.format, p, &b) : p;
                    Set(want.get(), dx, dy, RefPack(d.format, d.depth, c));
                }
            }
            for (const auto& set : ProcessorSets()) {
                ForcedSet forced(set);
                // A new destination per set, so that no set can pass on the output of the one
                // before.
                Buffer dst(d.format, d.depth, 69, 4);
                Randomize(dst.get(), 72);
                const int r = mglConvertImageBuffer(dst.get(), src.get(), ox, oy, nullptr);
                if (bCopy && src->pitchPixel != dst->pitchPixel) {
                    EXPECT_EQ(r, 3) << s.pName << " -> " << d.pName;
                    continue;
                }
                ASSERT_EQ(r, 0) << s.pName << " -> " << d.pName;
                EXPECT_EQ(Pixels(dst.get()), Pixels(want.get()))
                    << s.pName << " -> " << d.pName << " " << set.name;
            }
        }
    }
}

// One pixel through a conversion.
uint32_t ConvertOne(uint32_t dstFormat, uint32_t dstDepth, uint32_t srcFormat, uint32_t srcDepth,
                    uint32_t value) {
    // The value and the result are raw pixels at their own depth, so a 16-bit result can be fed
    // straight into another call.
    Buffer src(srcFormat, srcDepth, 1, 1), dst(dstFormat, dstDepth, 1, 1);
    Set(src.get(), 0, 0, value);
    EXPECT_EQ(mglConvertImageBuffer(dst.get(), src.get(), 0, 0, nullptr), 0);
    return Get(dst.get(), 0, 0);
}

TEST(MGLImageConvert, Examples) {
    const uint32_t w565 = ConvertOne(formatRGB, 16, formatARGB, 32, 0xFFFFFFFF);
    EXPECT_EQ(w565, 0xFFFFu);
    EXPECT_EQ(ConvertOne(formatARGB, 32, formatRGB, 16, w565), 0xFFFFFFFFu);
    // BGR to grey: swap, then grey.
    const uint32_t g = ConvertOne(formatGray, 32, formatBGR, 32, Bytes(200, 10, 20, 77));
    // Red is the low byte in BGR, so 200 takes the red weight: 15000 + 1490 + 640 = 17130, and
    // 17130 >> 8 = 66.
    const int grey = (75 * 200 + 149 * 10 + 32 * 20) >> 8;
    EXPECT_EQ(g, Bytes(grey, grey, grey, 77));
    // Premultiplied to straight alpha.
    const uint32_t s = ConvertOne(formatARGB | formatFlagNoProductOfAlpha, 32, formatARGB, 32,
                                  Bytes(0, 0, 64, 128));
    // 16384 / 128 = 128, and 64 * 128 >> 6 = 128.
    EXPECT_EQ(Byte(s, 2), 128);
    // RGB and HSB both ways.
    const uint32_t hsb = ConvertOne(formatHSB, 32, formatARGB, 32, 0xFFFF0000);
    // Saturation reaches 254 and not 255: red scales to 255, 255 - 128 = 127, and that is doubled.
    EXPECT_EQ(hsb, Bytes(128, 254, 0, 255));
    // The way back is not exact. Green is 85 steps from hue 0, one short of the cut-off at 86,
    // which leaves it at 5.
    EXPECT_EQ(ConvertOne(formatARGB, 32, formatHSB, 32, hsb), Bytes(1, 5, 254, 255));
    const uint32_t mid = ConvertOne(formatHSB, 32, formatARGB, 32, 0xFF808080);
    // Grey has no hue of its own, yet the formula gives 128 * 43 >> 8 = 21. With saturation 0 the
    // way back ignores it.
    EXPECT_EQ(mid, Bytes(128, 0, 21, 255));
    EXPECT_EQ(ConvertOne(formatARGB, 32, formatHSB, 32, mid), 0xFF808080u);
    // YUV to HSB has no route: copied raw.
    EXPECT_EQ(ConvertOne(formatHSB, 32, formatYUV, 32, 0x12345678), 0x12345678u);
}

TEST(MGLImageConvert, PaletteSourceGivesEntries) {
    // 16 by 16 pixels hold every index once.
    Buffer src(formatGray | formatFlagPalette, 8, 16, 16), dst(formatARGB, 32, 16, 16);
    for (int32_t i = 0; i < 256; ++i)
        Set(src.get(), i % 16, i / 16, uint32_t(i));
    ASSERT_EQ(mglConvertImageBuffer(dst.get(), src.get(), 0, 0, nullptr), 0);
    for (int32_t i = 0; i < 256; ++i) {
        // Grey to ARGB spreads the low byte over all four, which equals the entry itself because
        // the default palette is a grey ramp.
        EXPECT_EQ(Get(dst.get(), i % 16, i / 16), src->pPalette[i]);
    }
}

TEST(MGLImageConvert, Results) {
    Buffer a(formatARGB, 32, 4, 4), b(formatRGB, 24, 4, 4),
        none(formatARGB, 32, 4, 4, imageFlagNoBuffer);
    // Pixels that do not exist give 3, while a position just past the right edge gives 1, nothing
    // to do.
    EXPECT_EQ(mglConvertImageBuffer(a.get(), none.get(), 0, 0, nullptr), 3);
    EXPECT_EQ(mglConvertImageBuffer(a.get(), b.get(), 4, 0, nullptr), 1);
    // A 1-bit source has no unpacker and cannot be read as 32-bit pixels.
    Buffer bits(formatGray, 1, 4, 4);
    EXPECT_EQ(mglConvertImageBuffer(a.get(), bits.get(), 0, 0, nullptr), 3);
}

TEST(MGLImageConvert, SwapRedBlue) {
    for (uint32_t depth : {24u, 32u}) {
        for (const auto& set : ProcessorSets()) {
            ForcedSet forced(set);
            // 19 pixels leave a remainder for any loop that works in blocks of 4, 8 or 16.
            Buffer b(formatARGB, depth, 19, 3);
            Randomize(b.get(), 81);
            const auto before = Pixels(b.get());
            ASSERT_EQ(mglSwapImageRedBlue(b.get()), 0);
            // The swap works in place and also changes the format, so a second call restores both.
            EXPECT_EQ(b->format, uint32_t{formatABGR});
            const auto after = Pixels(b.get());
            for (size_t i = 0; i < before.size(); ++i) {
                // A 24-bit pixel has no alpha byte, so the top byte is masked off the expected
                // value.
                ASSERT_EQ(after[i], depth == 32 ? Swap(before[i]) : Swap(before[i]) & 0xFFFFFF)
                    << set.name;
            }
            ASSERT_EQ(mglSwapImageRedBlue(b.get()), 0);
            EXPECT_EQ(b->format, uint32_t{formatARGB});
        }
    }
    Buffer g(formatGray, 32, 2, 2), s(formatRGB, 16, 2, 2);
    // Grey has no red and blue to swap, and in 16-bit pixels they are not whole bytes; both are
    // refused.
    EXPECT_EQ(mglSwapImageRedBlue(g.get()), 3);
    EXPECT_EQ(mglSwapImageRedBlue(s.get()), 3);
}

}  // namespace

namespace {

using namespace MirelGL;
using namespace ImageBufferTest;

// Every colour byte with every alpha through both alpha converters.
TEST(MGLImageConvert, AlphaConvertersEveryPair) {
    Buffer src(formatARGB, 32, 256, 256);
    for (int32_t a = 0; a < 256; ++a) {
        for (int32_t c = 0; c < 256; ++c) {
            // Column is colour and row is alpha. Colours above their alpha are included, so the
            // limit at 255 is reached too.
            Set(src.get(), c, a, Bytes(c, 255 - c, c / 2, a));
        }
    }
    for (const auto& set : ProcessorSets()) {
        ForcedSet forced(set);
        Buffer straight(formatARGB | formatFlagNoProductOfAlpha, 32, 256, 256);
        Buffer premultiplied(formatARGB, 32, 256, 256);
        ASSERT_EQ(mglConvertImageBuffer(straight.get(), src.get(), 0, 0, nullptr), 0);
        // Starts from the straight result and not from src, so the expected value applies both
        // formulas in turn. The trip does not always restore the input: alpha 0 keeps its colour
        // on the way out and loses it on the way back.
        ASSERT_EQ(mglConvertImageBuffer(premultiplied.get(), straight.get(), 0, 0, nullptr), 0);
        for (int32_t a = 0; a < 256; ++a) {
            for (int32_t c = 0; c < 256; ++c) {
                const uint32_t s = Get(src.get(), c, a);
                ASSERT_EQ(Get(straight.get(), c, a), RefUnpremultiply(s))
                    << set.name << " " << c << "," << a;
                ASSERT_EQ(Get(premultiplied.get(), c, a), RefPremultiply(RefUnpremultiply(s)))
                    << set.name;
            }
        }
    }
}

// Both HSB converters on every processor set over whole planes of inputs:
// every pair of two colour bytes with the third held at values around the
// formulas' turning points, against the formulas.
TEST(MGLImageConvert, HsbConvertersOnEveryPlane) {
    // With the alpha flag on both sides no opaque fill takes place, so the varying alpha must come
    // through unchanged.
    const uint32_t kHsb = formatHSB | formatFlagAlpha;
    Buffer src(formatARGB, 32, 256, 256);
    for (const auto& set : ProcessorSets()) {
        ForcedSet forced(set);
        // 128 is the last lightness on the dark formula and 129 the first on the light one; 85 is
        // the hue centre of green.
        for (const int t : {0, 85, 128, 129, 255}) {
            for (int nHeld = 0; nHeld < 3; ++nHeld) {
                for (int32_t y = 0; y < 256; ++y) {
                    for (int32_t x = 0; x < 256; ++x) {
                        // The held byte t, the other two x and y in order.
                        int b[3];
                        for (int c = 0, k = 0; c < 3; ++c) {
                            // k counts the free bytes only, so with byte 1 held the pixel is x, t,
                            // y.
                            b[c] = c == nHeld ? t : (k++ == 0 ? x : y);
                        }
                        Set(src.get(), x, y, Bytes(b[0], b[1], b[2], (x + y) & 0xFF));
                    }
                }
                Buffer hsb(kHsb, 32, 256, 256), rgb(formatARGB, 32, 256, 256);
                // The same bytes read as RGB to HSB and as HSB to RGB.
                Buffer asHsb(kHsb, 32, 256, 256);
                // A plain copy keeps the bytes and changes only how they are read, which lets one
                // input serve both directions.
                mglCopyImageBuffer(asHsb.get(), src.get(), 0, 0, nullptr);
                ASSERT_EQ(mglConvertImageBuffer(hsb.get(), src.get(), 0, 0, nullptr), 0);
                ASSERT_EQ(mglConvertImageBuffer(rgb.get(), asHsb.get(), 0, 0, nullptr), 0);
                for (int32_t y = 0; y < 256; ++y) {
                    for (int32_t x = 0; x < 256; ++x) {
                        const uint32_t p = Get(src.get(), x, y);
                        ASSERT_EQ(Get(hsb.get(), x, y), RefRgbToHsb(p))
                            << set.name << " " << std::hex << p;
                        ASSERT_EQ(Get(rgb.get(), x, y), RefHsbToRgb(p))
                            << set.name << " " << std::hex << p;
                    }
                }
            }
        }
    }
}

// 4:2:2 rows into 32-bit RGB (the video renderer's frames, taken in one
// pass): every U and V pair with luma at both ends, the middle and the
// clamping edges, in each layout and on each processor set, against the
// unpacked pixel through the YUV rule. Rows of 511 pixels end in a lone one.
TEST(MGLImageConvert, FourTwoTwoToRgbEveryChromaPair) {
    struct Layout {
        uint32_t format;
        // Byte offsets within a 4-byte pair; y0 belongs to the even pixel and y1 to the odd one.
        int y0, u, y1, v;
    };
    const Layout layouts[] = {{0x204, 0, 1, 2, 3}, {0x304, 0, 3, 2, 1}, {0x404, 1, 0, 3, 2}};
    for (const Layout& layout : layouts) {
        for (const int nLuma : {0, 1, 64, 127, 128, 200, 254, 255}) {
            // 511 pixels make 255 full pairs and a lone pixel. The pair index gives U and the row
            // gives V, so each image holds every combination.
            Buffer src(layout.format, 16, 511, 256);
            for (int32_t y = 0; y < 256; ++y) {
                uint8_t* row = src->pImage + int64_t(y) * src->pitchLine;
                for (int32_t pair = 0; pair < 256; ++pair) {
                    // The lone last pixel owns the first two bytes of its pair.
                    uint8_t* q = row + 4 * pair;
                    // The row is 1022 bytes and the last pair starts at 1020, so writing all four
                    // bytes would run past the end of the row.
                    const int nBytes = pair == 255 ? 2 : 4;
                    // The two lumas mirror each other, so a converter that swapped the pixels of a
                    // pair would show up.
                    const int values[4] = {pair, y, nLuma, 255 - nLuma};
                    const int places[4] = {layout.u, layout.v, layout.y0, layout.y1};
                    for (int k = 0; k < 4; ++k) {
                        if (places[k] < nBytes) {
                            q[places[k]] = uint8_t(values[k]);
                        }
                    }
                }
            }
            for (const auto& set : ProcessorSets()) {
                ForcedSet forced(set);
                Buffer dst(formatRGB, 32, 511, 256);
                ASSERT_EQ(mglConvertImageBuffer(dst.get(), src.get(), 0, 0, nullptr), 0);
                for (int32_t y = 0; y < 256; ++y) {
                    for (int32_t x = 0; x < 511; ++x) {
                        const uint8_t* q = src->pImage + int64_t(y) * src->pitchLine + 4 * (x / 2);
                        const bool bLone = x == 510;  // its pair's second half is outside
                        // Depends on the layout: 0x304 keeps U in byte 3, outside the row for the
                        // lone pixel, while 0x404 keeps it in byte 0 and uses the real value.
                        const int u = bLone && layout.u >= 2 ? 128 : q[layout.u];
                        const int v = bLone && layout.v >= 2 ? 128 : q[layout.v];
                        const int luma = (x & 1) != 0 ? q[layout.y1] : q[layout.y0];
                        ASSERT_EQ(Get(dst.get(), x, y), RefYuvToRgb(Bytes(luma, u, v, 255)))
                            << std::hex << layout.format << " " << set.name << std::dec << " x "
                            << x << " y " << y << " luma " << nLuma;
                    }
                }
            }
        }
    }
}

}  // namespace
