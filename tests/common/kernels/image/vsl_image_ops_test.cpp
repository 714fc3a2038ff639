/*
 * Exercises copying, averaging, format conversion, single-pixel colour transforms and tone tables,
 * mostly by building small records, running one operation and reading pixels back. Expected values
 * come from formulas restated in the tests or from the single-pixel routines, which act as the
 * reference for whole-image YUV and HSB conversion. An operation returns 0 when done and 1 when it
 * refuses, as it does for mismatched sizes, unsupported format pairs, a missing palette or an
 * unknown tone mode.
 */
#include "common/kernels/image/vsl_image_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kernels/image/image_test_support.h"

namespace {

using ImageTest::Image;
using ImageTest::ProcessorSets;
using ImageTest::ProcessorWord;

// Packs blue into the lowest byte, so Bgr(10, 20, 30) is 0x001E140A. Arguments must lie in 0 to
// 255, since nothing is masked and a larger value would spill into the next channel.
uint32_t Bgr(int b, int g, int r, int a = 0) {
    return uint32_t(b) | (uint32_t(g) << 8) | (uint32_t(r) << 16) | (uint32_t(a) << 24);
}

TEST(VSLImageOps, CopyFromNoPixelsClearsTheTarget) {
    Image target(formatRGB, 5, 3, 24);
    // White first, so that the zeros found later can only come from the copy.
    vslFillImage(target.get(), 0xFFFFFF);
    VSLImageInfo empty = *target.get();
    empty.m_pPixels = nullptr;
    EXPECT_EQ(vslCopyImageData(target.get(), &empty), 0);
    for (uint32_t v : ImageTest::Pixels(target.get())) {
        EXPECT_EQ(v, 0u);
    }
}

TEST(VSLImageOps, CopyIsBitEqualOnEverySet) {
    // At 24 bits these rows take 3, 6, 9, 51 and 192 bytes: width 17 leaves 3 bytes after three
    // 16-byte blocks, while width 64 leaves none. Short rows and tails must match the source too.
    for (int32_t nWidth : {1, 2, 3, 17, 64}) {
        for (uint32_t nBits : {24u, 32u}) {
            Image source(formatRGB, nWidth, 5, nBits);
            ImageTest::FillPattern(source.get(), nWidth * nBits);
            for (const auto& set : ProcessorSets()) {
                ProcessorWord word(set.nWord);
                // A new target for each set keeps a correct copy by an earlier set from hiding a
                // failure in a later one.
                Image target(formatRGB, nWidth, 5, nBits);
                ASSERT_EQ(vslCopyImageData(target.get(), source.get()), 0);
                EXPECT_EQ(ImageTest::Pixels(target.get()), ImageTest::Pixels(source.get()))
                    << set.pName << " " << nWidth << " " << nBits;
            }
        }
    }
}

TEST(VSLImageOps, CopyBetweenDepthsKeepsTheTargetAlpha) {
    Image source(formatRGB, 3, 2, 24);
    vslFillImage(source.get(), 0x123456);
    Image target(formatRGB, 3, 2, 32);
    vslFillImage(target.get(), 0xAB000000);
    ASSERT_EQ(vslCopyImageData(target.get(), source.get()), 0);
    EXPECT_EQ(vslGetPixel(target.get(), 2, 1), 0xAB123456u);
    // Sizes must match exactly: a target one column wider is refused, and so is an 8-bit target
    // for a 24-bit source.
    Image other(formatRGB, 4, 2, 32);
    EXPECT_EQ(vslCopyImageData(other.get(), source.get()), 1);
    Image eight(formatRGB, 3, 2, 8);
    EXPECT_EQ(vslCopyImageData(eight.get(), source.get()), 1);
}

TEST(VSLImageOps, AverageOnEverySet) {
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        for (int32_t nWidth : {1, 5, 8}) {
            Image a(formatRGB, nWidth, 2, 32), b(formatRGB, nWidth, 2, 32),
                t(formatRGB, nWidth, 2, 32);
            vslFillImage(a.get(), 0);
            vslFillImage(b.get(), 0xFFFFFFFF);
            ASSERT_EQ(vslAverageImages(t.get(), a.get(), b.get()), 0);
            for (uint32_t v : ImageTest::Pixels(t.get())) {
                // (0 + 255) >> 1 is 127, so the average truncates. The SSE byte average
                // instruction rounds up and would give 0x80 if used without a correction.
                EXPECT_EQ(v, 0x7F7F7F7Fu) << set.pName;
            }
            ImageTest::FillPattern(a.get(), 1);
            ImageTest::FillPattern(b.get(), 2);
            ASSERT_EQ(vslAverageImages(t.get(), a.get(), b.get()), 0);
            for (int32_t x = 0; x < nWidth; ++x) {
                const uint32_t va = vslGetPixel(a.get(), x, 1), vb = vslGetPixel(b.get(), x, 1);
                uint32_t expected = 0;
                // Halving each sum before it is put back keeps a carry such as 255 + 255 = 510 out
                // of the next channel. With two 32-bit inputs the alpha byte is averaged as well.
                for (int s = 0; s < 32; s += 8) {
                    expected |= ((((va >> s) & 0xFF) + ((vb >> s) & 0xFF)) >> 1) << s;
                }
                EXPECT_EQ(vslGetPixel(t.get(), x, 1), expected) << set.pName;
            }
        }
    }
    // Mixed depths: B, G, R only; the 32-bit target's alpha is left.
    Image a(formatRGB, 2, 1, 24), b(formatRGB, 2, 1, 32), t(formatRGB, 2, 1, 32);
    vslFillImage(a.get(), 0x000000);
    vslFillImage(b.get(), 0xFFFFFFFF);
    vslFillImage(t.get(), 0x55000000);
    ASSERT_EQ(vslAverageImages(t.get(), a.get(), b.get()), 0);
    EXPECT_EQ(vslGetPixel(t.get(), 1, 0), 0x557F7F7Fu);
}

TEST(VSLImageOps, GreyConversion) {
    Image source(formatRGB, 3, 1, 32);
    vslSetPixel(source.get(), 0, 0, 0xFFFFFF);
    // The weights are (B + 3G + 2R) / 6, with 10922 close to 65536 / 6. Blue 6 gives 65532, which
    // only the added half, 32768, lifts to 1 after the shift.
    vslSetPixel(source.get(), 1, 0, Bgr(6, 0, 0));
    vslSetPixel(source.get(), 2, 0, Bgr(10, 20, 30));
    Image grey(formatGray, 3, 1, 8);
    ASSERT_EQ(vslConvertImage(grey.get(), source.get(), 0), 0);
    EXPECT_EQ(vslGetPixel(grey.get(), 0, 0), 255u);
    EXPECT_EQ(vslGetPixel(grey.get(), 1, 0), 1u);
    EXPECT_EQ(vslGetPixel(grey.get(), 2, 0), (10922u * (10 + 60 + 60) + 32768) >> 16);
    Image wrong(formatGray, 2, 1, 8);
    EXPECT_EQ(vslConvertImage(wrong.get(), source.get(), 0), 1);
}

TEST(VSLImageOps, RgbToYuvExampleAndPaths) {
    {
        ProcessorWord word(0);
        // Y is 7*255/24 = 74.4, U is 128 - 42.5 = 85.5 and V is 128 + 120.4 = 248.4, each cut to
        // the whole number below. Y lands in the low byte, and the top byte passes through.
        uint32_t v = Bgr(0, 0, 255, 0x9A);
        vslRGBToYUV(&v);
        EXPECT_EQ(v, Bgr(74, 85, 248, 0x9A));
    }
    // Both paths compute Y = (3B + 14G + 7R) / 24, U = 128 + 4 (B - Y) / 7,
    // V = 128 + 2 (R - Y) / 3 with their own roundings.
    for (int b = 0; b < 256; b += 15) {
        for (int g = 0; g < 256; g += 17) {
            for (int r = 0; r < 256; r += 13) {
                const double y = (3.0 * b + 14.0 * g + 7.0 * r) / 24.0;
                // Pure blue needs the limit: Y is 31.875 there and U comes to 255.5.
                const double u = 128 + 4.0 * (b - y) / 7.0, w = 128 + 2.0 * (r - y) / 3.0;
                for (uint32_t nWord : {0u, uint32_t{VSL_PROCESSOR_SSE}}) {
                    ProcessorWord word(nWord);
                    uint32_t v = Bgr(b, g, r);
                    vslRGBToYUV(&v);
                    EXPECT_NEAR(double(v & 0xFF), std::min(255.0, y), 1.5) << b << g << r;
                    EXPECT_NEAR(double((v >> 8) & 0xFF), std::clamp(u, 0.0, 255.0), 1.5);
                    EXPECT_NEAR(double((v >> 16) & 0xFF), std::clamp(w, 0.0, 255.0), 1.5);
                }
            }
        }
    }
}

TEST(VSLImageOps, YuvToRgbInvertsTheForwardTransform) {
    for (int b = 0; b < 256; b += 15) {
        for (int g = 0; g < 256; g += 17) {
            for (int r = 0; r < 256; r += 13) {
                uint32_t v = Bgr(b, g, r, 0x33);
                vslRGBToYUV(&v);
                vslYUVToRGB(&v);
                EXPECT_EQ(v >> 24, 0x33u);
                // Solving the forward formulas for blue gives B = Y + 7 (U - 128) / 4, so an error
                // of one in U already moves it by 1.75. The tolerance of 6 leaves room for this
                // growth.
                EXPECT_NEAR(int(v & 0xFF), b, 6) << b << " " << g << " " << r;
                EXPECT_NEAR(int((v >> 8) & 0xFF), g, 6);
                EXPECT_NEAR(int((v >> 16) & 0xFF), r, 6);
            }
        }
    }
}

TEST(VSLImageOps, HsbExamples) {
    // Results hold lightness in byte 0, saturation in byte 1 and hue in byte 2. A negative h
    // leaves the hue unchecked.
    struct Case {
        uint32_t nRgb;
        int l, s, h;
    } cases[] = {
        {Bgr(0, 0, 0), 0, 0, 0},
        {Bgr(255, 255, 255), 255, 0, 43},
        {Bgr(254, 254, 255), 255, 0, -1},
        {Bgr(128, 128, 128), 128, 0, (43 * 128 + 128) >> 8},
    };
    // The hue expected for a grey depends on its level: (43 * 128 + 128) >> 8 is 22, and the same
    // expression gives 43 for 255 and 0 for black.
    for (const Case& c : cases) {
        uint32_t v = c.nRgb;
        vslRGBToHSB(&v);
        EXPECT_EQ(int(v & 0xFF), c.l) << std::hex << c.nRgb;
        EXPECT_EQ(int((v >> 8) & 0xFF), c.s) << std::hex << c.nRgb;
        if (c.h >= 0) {
            EXPECT_EQ(int((v >> 16) & 0xFF), c.h) << std::hex << c.nRgb;
        }
    }
    for (int l = 0; l <= 128; ++l) {
        for (int h : {0, 43, 200}) {
            // The saturation byte stays 0, so the hue must have no effect on the grey that comes
            // back.
            uint32_t v = uint32_t(l) | (uint32_t(h) << 16);
            vslHSBToRGB(&v);
            EXPECT_EQ(v, Bgr(l, l, l)) << l << " " << h;
        }
    }
    // Saturated primaries keep their hue sector and return close to themselves.
    for (uint32_t nRgb : {Bgr(0, 0, 255), Bgr(0, 255, 0), Bgr(255, 0, 0), Bgr(40, 200, 90)}) {
        uint32_t v = nRgb;
        vslRGBToHSB(&v);
        vslHSBToRGB(&v);
        for (int s = 0; s < 24; s += 8) {
            EXPECT_NEAR(int((v >> s) & 0xFF), int((nRgb >> s) & 0xFF), 12) << std::hex << nRgb;
        }
    }
}

TEST(VSLImageOps, ColorModelConversionOfImages) {
    Image source(formatRGB, 4, 2, 32);
    ImageTest::FillPattern(source.get(), 11);
    Image yuv(formatYUV, 4, 2, 24);
    ASSERT_EQ(vslConvertImage(yuv.get(), source.get(), 0), 0);
    for (int32_t x = 0; x < 4; ++x) {
        // The image conversion has to agree with the single-pixel routine. The mask drops the top
        // byte, which a 24-bit target cannot hold; the HSB target below is 32 bits deep, so there
        // the whole word is compared.
        uint32_t v = vslGetPixel(source.get(), x, 1);
        vslRGBToYUV(&v);
        EXPECT_EQ(vslGetPixel(yuv.get(), x, 1), v & 0xFFFFFF);
    }
    Image back(formatRGB, 4, 2, 32);
    ASSERT_EQ(vslConvertImage(back.get(), yuv.get(), 0), 0);
    Image hsb(formatHSB, 4, 2, 32);
    ASSERT_EQ(vslConvertImage(hsb.get(), source.get(), 0), 0);
    uint32_t v = vslGetPixel(source.get(), 3, 0);
    vslRGBToHSB(&v);
    EXPECT_EQ(vslGetPixel(hsb.get(), 3, 0), v);
    // Two models without RGB, and a model the conversion does not serve.
    EXPECT_EQ(vslConvertImage(hsb.get(), yuv.get(), 0), 1);
    Image bgr(formatBGR, 4, 2, 32);
    EXPECT_EQ(vslConvertImage(bgr.get(), source.get(), 0), 1);
    Image small(formatYUV, 3, 2, 32);
    EXPECT_EQ(vslConvertImage(small.get(), source.get(), 0), 1);
}

TEST(VSLImageOps, PaletteSourcesIntoTrueColour) {
    Image source(formatRGB | formatFlagPalette | formatFlagClipping, 3, 1, 8);
    source->m_pPalette[1] = 0x00102030;
    source->m_pPalette[2] = 0x00405060;
    // The key is a palette index, not a colour. In an ARGB target index 2 becomes 0 while index 1
    // gets alpha 0xFF; a plain RGB target ignores the key and takes the entry's colour.
    source->m_nColorKey = 2;
    vslSetPixel(source.get(), 0, 0, 1);
    vslSetPixel(source.get(), 1, 0, 2);
    Image alpha(formatARGB, 3, 1, 32);
    ASSERT_EQ(vslConvertImage(alpha.get(), source.get(), 0), 0);
    EXPECT_EQ(vslGetPixel(alpha.get(), 0, 0), 0xFF102030u);
    EXPECT_EQ(vslGetPixel(alpha.get(), 1, 0), 0u);
    Image plain(formatRGB, 3, 1, 32);
    ASSERT_EQ(vslConvertImage(plain.get(), source.get(), 0), 0);
    EXPECT_EQ(vslGetPixel(plain.get(), 1, 0), 0x00405060u);
    Image rgb24(formatRGB, 3, 1, 24);
    ASSERT_EQ(vslConvertImage(rgb24.get(), source.get(), 0), 0);
    EXPECT_EQ(vslGetPixel(rgb24.get(), 0, 0), 0x102030u);

    VSLImageInfo noPalette = *source.get();
    noPalette.m_pPalette = nullptr;
    EXPECT_EQ(vslConvertImage(plain.get(), &noPalette, 0), 1);

    // No palette flag is set here, yet the 4-bit record's table is still used. Going to 8 bits,
    // the index 5 itself is carried over instead of its colour.
    Image four(formatRGB, 3, 1, 4);
    four->m_pPalette[5] = 0x00AABBCC;
    vslSetPixel(four.get(), 2, 0, 5);
    Image fromFour(formatARGB, 3, 1, 32);
    ASSERT_EQ(vslConvertImage(fromFour.get(), four.get(), 0), 0);
    EXPECT_EQ(vslGetPixel(fromFour.get(), 2, 0), 0xFFAABBCCu);
    Image fourTo8(formatRGB, 3, 1, 8);
    ASSERT_EQ(vslConvertImage(fourTo8.get(), four.get(), 0), 0);
    EXPECT_EQ(vslGetPixel(fourTo8.get(), 2, 0), 5u);
}

TEST(VSLImageOps, SixteenBitConversions) {
    Image source(formatRGB, 2, 1, 16);
    // Widening five bits as (v << 3) | (v >> 2) gives the expected values: 31 becomes 255, 16
    // becomes 132 and 1 becomes 8. Unlike the copy between depths, the conversion clears the
    // target's alpha.
    vslSetPixel(source.get(), 0, 0, (31u << 10) | (16u << 5) | 1u);
    Image target(formatRGB, 2, 1, 32);
    vslFillImage(target.get(), 0xFF000000);
    ASSERT_EQ(vslConvertImage(target.get(), source.get(), 0), 0);
    EXPECT_EQ(vslGetPixel(target.get(), 0, 0), Bgr(8, 132, 255, 0));

    // Pure red stays pure red; dithering never carries a channel above 31.
    Image red(formatRGB, 64, 8, 32);
    vslFillImage(red.get(), 0x00FF0000);
    Image red16(formatRGB, 64, 8, 16);
    ASSERT_EQ(vslConvertImage(red16.get(), red.get(), 0), 0);
    for (uint32_t v : ImageTest::Pixels(red16.get())) {
        EXPECT_EQ(v, 31u << 10);
    }
    // A flat channel of 8k + 4 rounds up about half the time.
    Image mid(formatRGB, 64, 64, 24);
    // 100 is 8*12 + 4, halfway between levels 12 and 13. Over 4096 pixels the share of 13s has to
    // stay between 0.4 and 0.6.
    vslFillImage(mid.get(), Bgr(100, 0, 0));
    Image mid16(formatRGB, 64, 64, 16);
    ASSERT_EQ(vslConvertImage(mid16.get(), mid.get(), 0), 0);
    int nUp = 0;
    for (uint32_t v : ImageTest::Pixels(mid16.get())) {
        ASSERT_TRUE((v & 31) == 12 || (v & 31) == 13);
        nUp += (v & 31) == 13;
    }
    EXPECT_NEAR(nUp / 4096.0, 0.5, 0.1);
}

TEST(VSLImageOps, OtherPairingsPixelByPixel) {
    Image source(formatRGB, 2, 1, 32);
    vslSetPixel(source.get(), 0, 0, Bgr(10, 20, 30));
    vslSetPixel(source.get(), 1, 0, Bgr(255, 255, 255));
    Image grey(formatGray, 2, 1, 8);
    // The grey target from a 32-bit source takes the per-pixel formula when the
    // source is not RGB.
    source->m_nFormat = formatBGR;
    ASSERT_EQ(vslConvertImage(grey.get(), source.get(), 0), 0);
    // 130 * 43 >> 8 is 21, one less than the 22 that the RGB route gives for the same pixel, so
    // the two formulas are not interchangeable.
    EXPECT_EQ(vslGetPixel(grey.get(), 0, 0), ((10u + 60 + 60) * 43) >> 8);
    EXPECT_EQ(vslGetPixel(grey.get(), 1, 0), 255u);  // 257 limited
    vslSetPixel(source.get(), 1, 0, Bgr(200, 210, 220));

    source->m_nFormat = formatRGB;
    Image indexed(formatRGB | formatFlagPalette, 2, 1, 8);
    // Wipes the table so that black and the three entries set below are the only candidates.
    for (uint32_t i = 0; i < 256; ++i) {
        indexed->m_pPalette[i] = 0;
    }
    indexed->m_pPalette[3] = Bgr(10, 20, 31);
    indexed->m_pPalette[4] = Bgr(10, 22, 30);
    indexed->m_pPalette[9] = Bgr(200, 210, 220);
    ASSERT_EQ(vslConvertImage(indexed.get(), source.get(), 0), 0);
    const uint32_t nFirst = vslGetPixel(indexed.get(), 0, 0);
    // Entry 3 is off by 1 in red and entry 4 by 2 in green; either counts as near enough, while
    // pixel 1 matches entry 9 exactly.
    EXPECT_TRUE(nFirst == 3 || nFirst == 4) << nFirst;
    EXPECT_EQ(vslGetPixel(indexed.get(), 1, 0), 9u);
}

TEST(VSLImageOps, ToneTables) {
    uint8_t t[256];
    // Mode 0 fades towards black for negative amounts and towards white for positive ones; -128
    // takes 255 down to 127.
    ASSERT_EQ(vslMakeToneTable(t, -128, 0), 0);
    EXPECT_EQ(t[255], 127);
    EXPECT_EQ(t[0], 0);
    // In mode 1 the amount runs from identity at -256 through flat 127 at 0 to inversion at 256,
    // so 0 is not neutral here.
    ASSERT_EQ(vslMakeToneTable(t, 256, 1), 0);
    EXPECT_EQ(t[0], 255);
    EXPECT_EQ(t[255], 0);
    ASSERT_EQ(vslMakeToneTable(t, -256, 1), 0);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(t[i], i);
    }
    ASSERT_EQ(vslMakeToneTable(t, 0, 1), 0);
    EXPECT_EQ(t[0], 127);
    EXPECT_EQ(t[255], 127);
    ASSERT_EQ(vslMakeToneTable(t, 1000, 0), 0);
    EXPECT_EQ(t[0], 255);
    // The white share 64*255 >> 8 is cut to 63 before the blend, so entry 255 ends at 254.
    ASSERT_EQ(vslMakeToneTable(t, 64, 0), 0);
    EXPECT_EQ(t[0], 63);
    EXPECT_EQ(t[255], (63 * 256 + 255 * 192) >> 8);
    ASSERT_EQ(vslMakeToneTable(t, -1000, 0), 0);
    EXPECT_EQ(t[255], 0);
    // Mode 2 adds the amount and stops at the byte limits: 250 + 30 becomes 255, and 10 - 30
    // becomes 0.
    ASSERT_EQ(vslMakeToneTable(t, 30, 2), 0);
    EXPECT_EQ(t[0], 30);
    EXPECT_EQ(t[250], 255);
    ASSERT_EQ(vslMakeToneTable(t, -30, 2), 0);
    EXPECT_EQ(t[10], 0);
    EXPECT_EQ(t[40], 10);
    // The fill reveals whether the refused call wrote to the table. Mode 7 is refused only with a
    // non-zero amount; with 0 it succeeds and leaves entry 200 at 200.
    std::memset(t, 0xEE, sizeof t);
    EXPECT_EQ(vslMakeToneTable(t, 5, 7), 1);
    EXPECT_EQ(t[0], 0xEE);
    EXPECT_EQ(vslMakeToneTable(t, 0, 7), 0);
    EXPECT_EQ(t[200], 200);
}

}  // namespace
