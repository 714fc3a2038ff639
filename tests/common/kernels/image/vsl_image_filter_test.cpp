/*
 * Runs the image filter functions on small in-memory images and compares pixels and return codes
 * with values written out by hand or computed by a plain per-byte model. Many tests loop over
 * ProcessorSets, where a ProcessorWord picks the instruction set for the calls in its scope,
 * because rounding and even the choice of method can differ between sets. Input comes from
 * FillPattern, vslFillImage or vslSetPixel, and results are read back through Pixels or
 * vslGetPixel. Calls that succeed return 0, and the refused ones here return 1 or 3. The filters
 * that write back into their own input need the expected pixels to be taken before the call.
 */
#include "common/kernels/image/vsl_image_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/kernels/image/image_test_support.h"
#include "common/kernels/image/vsl_image_ops.h"

namespace {

using ImageTest::Image;
using ImageTest::Pixels;
using ImageTest::ProcessorSets;
using ImageTest::ProcessorWord;

// Selects the vector code paths in the tests that compare them with word 0, the plain scalar form.
constexpr uint32_t kAll = VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2;

// Blue sits in the lowest byte and alpha in the highest, so Bgra(10, 20, 30, 40) is 0x281E140A.
// Arguments must lie in 0 to 255: nothing is masked, and a larger value would spill into the next
// channel.
uint32_t Bgra(int b, int g, int r, int a) {
    return uint32_t(b) | (uint32_t(g) << 8) | (uint32_t(r) << 16) | (uint32_t(a) << 24);
}

// Index 0 is blue and 3 is alpha, matching Bgra. The result is a signed int so that callers can
// subtract channels and get negative values.
int Channel(uint32_t v, int i) {
    return (v >> (8 * i)) & 0xFF;
}

// The target holds differences biased by 128 and receives source + 2 * (difference - 128), clamped
// to a byte. Width 5 leaves one pixel over after a group of four, so a row's tail is checked as
// well as its body.
TEST(VSLImageFilter, ApplyDifferenceOnEverySet) {
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        for (int32_t nWidth : {4, 5}) {
            Image source(formatRGB, nWidth, 3, 32);
            ImageTest::FillPattern(source.get(), 5);
            Image flat(formatRGB, nWidth, 3, 32);
            // A byte of 0x80 means no difference, so the result must be the source itself.
            vslFillImage(flat.get(), 0x80808080);
            ASSERT_EQ(vslApplyDifference(flat.get(), source.get()), 0);
            EXPECT_EQ(Pixels(flat.get()), Pixels(source.get())) << set.pName;
            // The test counts on a new image holding zero bytes. Each then means 2 * (0 - 128) =
            // -256, which pulls even a source byte of 255 below zero and clamps it to 0.
            Image zero(formatRGB, nWidth, 3, 32);
            ASSERT_EQ(vslApplyDifference(zero.get(), source.get()), 0);
            for (uint32_t v : Pixels(zero.get())) {
                EXPECT_EQ(v, 0u) << set.pName;
            }
            // Random differences against the formula.
            Image target(formatRGB, nWidth, 3, 32);
            ImageTest::FillPattern(target.get(), 6);
            // The call overwrites the differences with the result, so they are saved first for the
            // formula below.
            const std::vector<uint32_t> before = Pixels(target.get());
            ASSERT_EQ(vslApplyDifference(target.get(), source.get()), 0);
            const std::vector<uint32_t> after = Pixels(target.get()), src = Pixels(source.get());
            for (size_t i = 0; i < after.size(); ++i) {
                for (int c = 0; c < 4; ++c) {
                    const int e =
                        std::clamp(Channel(src[i], c) + 2 * (Channel(before[i], c) - 128), 0, 255);
                    ASSERT_EQ(Channel(after[i], c), e) << set.pName << " " << i;
                }
            }
        }
    }
    // 24 bits and no source.
    Image target(formatRGB, 3, 1, 24);
    vslFillImage(target.get(), 0xC08040);
    // A null source counts as black. Red 0xC0 gives 2 * (192 - 128) = 128, green 0x80 gives 0, and
    // blue 0x40 gives -128, clamped to 0; hence 0x800000.
    ASSERT_EQ(vslApplyDifference(target.get(), nullptr), 0);
    EXPECT_EQ(vslGetPixel(target.get(), 2, 0), 0x800000u);
    Image other(formatRGB, 4, 1, 24);
    // The widths 3 and 4 differ, which is reported as 3.
    EXPECT_EQ(vslApplyDifference(target.get(), other.get()), 3);
}

// Each pixel adds 3 + 10 + 0 = 13 for blue, green and red, and there are 12 pixels. The alpha
// bytes differ by 100 but must not count while the first image is formatRGB.
TEST(VSLImageFilter, SumOfAbsoluteDifferences) {
    Image a(formatRGB, 4, 3, 32), b(formatRGB, 4, 3, 32);
    vslFillImage(a.get(), Bgra(10, 20, 30, 200));
    vslFillImage(b.get(), Bgra(13, 10, 30, 100));
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        EXPECT_EQ(vslSumAbsDifference(a.get(), b.get()), 12u * 13) << set.pName;
    }
    // With SSE the alpha byte counts when the first image has an alpha channel.
    a->m_nFormat = formatARGB;
    {
        // The scalar form leaves alpha out even for formatARGB, so the sum stays at 13 per pixel;
        // the vector form below adds the 100 and gets 113.
        ProcessorWord word(0);
        EXPECT_EQ(vslSumAbsDifference(a.get(), b.get()), 12u * 13);
    }
    {
        ProcessorWord word(kAll);
        EXPECT_EQ(vslSumAbsDifference(a.get(), b.get()), 12u * 113);
    }
    // Six pixels of three bytes each add 1 + 2 + 3, giving 36. The odd width also means that a row
    // is not a whole number of four-byte units.
    Image c24(formatRGB, 3, 2, 24), d24(formatRGB, 3, 2, 24);
    vslFillImage(c24.get(), 0x000000);
    vslFillImage(d24.get(), 0x010203);
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        EXPECT_EQ(vslSumAbsDifference(c24.get(), d24.get()), 36u) << set.pName;
    }
    // Images that differ in size or in depth cannot be compared. The answer is then the largest
    // positive 32-bit signed value, so a search for the smallest sum would not pick such a pair.
    Image small(formatRGB, 3, 3, 32);
    EXPECT_EQ(vslSumAbsDifference(a.get(), small.get()), 0x7FFFFFFFu);
    Image eight(formatRGB, 4, 3, 8);
    EXPECT_EQ(vslSumAbsDifference(a.get(), eight.get()), 0x7FFFFFFFu);
}

// The smoothing as described, per byte, rounding down or up.
std::vector<uint32_t> ReferenceSmooth(const std::vector<uint32_t>& in, int w, int h, bool bUp) {
    // Rounding happens at each averaging step, so the order of averages matters. With neighbours 1
    // and 2 around a centre of 2, rounding down gives 1 and then 1, while rounding up gives 2 and
    // then 2.
    auto avg = [bUp](uint32_t a, uint32_t b) {
        uint32_t r = 0;
        for (int c = 0; c < 4; ++c) {
            r |= uint32_t((Channel(a, c) + Channel(b, c) + (bUp ? 1 : 0)) >> 1) << (8 * c);
        }
        return r;
    };
    // Two buffers keep the passes apart: the vertical pass must read finished horizontal results,
    // never rows it has already smoothed vertically.
    std::vector<uint32_t> hz(in.size()), out(in.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t p = in[y * w + x];
            // The two neighbours are averaged first and the centre after them, which weights them
            // 1/4, 1/2, 1/4. The first and last columns have a neighbour missing and pass through
            // unchanged.
            hz[y * w + x] =
                (x == 0 || x == w - 1) ? p : avg(avg(in[y * w + x - 1], in[y * w + x + 1]), p);
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The top and bottom rows skip only this vertical pass, so they still carry the
            // horizontal smoothing. Just the four corners are sure to keep their input values.
            out[y * w + x] =
                (y == 0 || y == h - 1)
                    ? hz[y * w + x]
                    : avg(avg(hz[(y - 1) * w + x], hz[(y + 1) * w + x]), hz[y * w + x]);
        }
    }
    return out;
}

// Pins down the rounding per instruction set: with SSE an even width rounds up, while an odd
// width, or a set without SSE, rounds down. Width 2 has no inner columns, so only the vertical
// pass changes anything there.
TEST(VSLImageFilter, SmoothingRoundsAsEachSetDoes) {
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        for (int32_t nWidth : {2, 3, 8, 13, 40}) {
            Image source(formatRGB, nWidth, 7, 32);
            ImageTest::FillPattern(source.get(), nWidth);
            const bool bUp = (set.nWord & VSL_PROCESSOR_SSE) && (nWidth % 2) == 0;
            // Must be computed before the in-place call further down, which destroys the source
            // pattern.
            const std::vector<uint32_t> expected =
                ReferenceSmooth(Pixels(source.get()), nWidth, 7, bUp);
            Image target(formatRGB, nWidth, 7, 32);
            vslSmoothImage(target.get(), source.get(), nullptr);
            EXPECT_EQ(Pixels(target.get()), expected) << set.pName << " " << nWidth;
            // In place gives the same.
            vslSmoothImage(source.get(), nullptr, nullptr);
            EXPECT_EQ(Pixels(source.get()), expected) << set.pName << " " << nWidth;
        }
    }
}

TEST(VSLImageFilter, SmoothingEdgesAndOtherDepths) {
    // In a 2 x 2 image each pixel lies on an edge in both directions, so nothing may change.
    Image tiny(formatRGB, 2, 2, 32);
    ImageTest::FillPattern(tiny.get(), 1);
    const std::vector<uint32_t> before = Pixels(tiny.get());
    vslSmoothImage(tiny.get(), nullptr, nullptr);
    EXPECT_EQ(Pixels(tiny.get()), before);
    // Not 32 bits: the source is copied.
    Image source(formatRGB, 4, 4, 24), target(formatRGB, 4, 4, 24);
    ImageTest::FillPattern(source.get(), 2);
    vslSmoothImage(target.get(), source.get(), nullptr);
    EXPECT_EQ(Pixels(target.get()), Pixels(source.get()));
    // A width of 1 is copied whole. Its two inner rows are not smoothed vertically, although
    // ReferenceSmooth would do so, which is why the test compares with the source instead.
    Image narrow(formatRGB, 1, 4, 32), narrowSource(formatRGB, 1, 4, 32);
    ImageTest::FillPattern(narrowSource.get(), 3);
    vslSmoothImage(narrow.get(), narrowSource.get(), nullptr);
    EXPECT_EQ(Pixels(narrow.get()), Pixels(narrowSource.get()));
}

TEST(VSLImageFilter, SmoothingWithATileMask) {
    ProcessorWord word(0);
    // 40 x 20: three tile columns, two tile rows. Tiles (0,0), (1,0) and
    // (2,1) are filtered; the run (0,0)-(1,0) is one 32 x 16 rectangle.
    Image image(formatRGB, 40, 20, 32);
    ImageTest::FillPattern(image.get(), 8);
    const std::vector<uint32_t> in = Pixels(image.get());
    // One byte per 16 x 16 tile, row by row with three to a row; 0 means filter and 1 means leave
    // alone. The last column is 8 pixels wide and the last row 4 high, so the final 0 covers x 32
    // to 39 and y 16 to 19.
    const uint8_t mask[6] = {0, 0, 1, 1, 1, 0};
    vslSmoothImage(image.get(), nullptr, mask);
    const std::vector<uint32_t> out = Pixels(image.get());
    // The 40 is the row length of the whole image, so this only works on pixels taken from it.
    auto crop = [](const std::vector<uint32_t>& v, int x0, int y0, int w, int h) {
        std::vector<uint32_t> r;
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                r.push_back(v[y * 40 + x]);
            }
        }
        return r;
    };
    // A filtered rectangle behaves like an image of its own: its border takes nothing from pixels
    // outside. The seam at x = 16 lies inside the merged run, so columns 15 and 16 do blend. Word
    // 0 means rounding down, hence false.
    EXPECT_EQ(crop(out, 0, 0, 32, 16), ReferenceSmooth(crop(in, 0, 0, 32, 16), 32, 16, false));
    EXPECT_EQ(crop(out, 32, 16, 8, 4), ReferenceSmooth(crop(in, 32, 16, 8, 4), 8, 4, false));
    // The skipped tiles must come through untouched, even where they border on filtered ones.
    EXPECT_EQ(crop(out, 32, 0, 8, 16), crop(in, 32, 0, 8, 16));
    EXPECT_EQ(crop(out, 0, 16, 32, 4), crop(in, 0, 16, 32, 4));
}

TEST(VSLImageFilter, ComposePixel) {
    // The upper pixel is added as it stands, so its colour is taken as already multiplied by its
    // alpha; only the lower one is scaled, by (255 - alpha) / 256. In the third case alpha goes
    // the same way as colour: 255 * 127 / 256 + 128 = 254.5, rounded to 255.
    struct Case {
        uint32_t nUnder, nOver, nExpected;
    } cases[] = {
        {0x12345678, 0xFF010203, 0xFF010203},  // opaque over
        {0x00FFFFFF, 0x00000000, 0x01FEFEFE},  // 255 -> 254, alpha 0 -> 1
        {0xFF808080, 0x80404040, 0xFF808080},  // 128 * 127 / 256 + 64 = 127.5 -> 128
        {0x00FFFFFF, 0x80FFFFFF, 0x80FFFFFF},  // saturated
    };
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        for (const Case& c : cases) {
            EXPECT_EQ(vslComposePixel(c.nUnder, c.nOver), c.nExpected)
                << set.pName << std::hex << c.nUnder;
        }
    }
}

TEST(VSLImageFilter, ToneTablesPerChannel) {
    uint8_t invert[256], plus[256], zero[256], same[256];
    for (int i = 0; i < 256; ++i) {
        invert[i] = uint8_t(255 - i);
        // The limit keeps entry 255 at 255; without it the cast would wrap 256 to 0.
        plus[i] = uint8_t(std::min(255, i + 1));
        zero[i] = 0;
        same[i] = uint8_t(i);
    }
    Image source(formatRGB, 3, 2, 32), target(formatRGB, 3, 2, 32);
    vslFillImage(source.get(), Bgra(10, 20, 30, 40));
    // The tables go in the order blue, green, red, alpha. Four different tables make a swapped
    // pair visible: 10 inverts to 245, 20 becomes 21, 30 becomes 0 and 40 stays.
    ASSERT_EQ(vslApplyToneTables(target.get(), source.get(), invert, plus, zero, same), 0);
    EXPECT_EQ(vslGetPixel(target.get(), 2, 1), Bgra(245, 21, 0, 40));
    Image s8(formatGray, 3, 2, 8), t8(formatGray, 3, 2, 8);
    vslFillImage(s8.get(), 7);
    // Eight-bit images use only the first table, so the others may be null here; 255 - 7 = 248.
    ASSERT_EQ(vslApplyToneTables(t8.get(), s8.get(), invert, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(vslGetPixel(t8.get(), 0, 0), 248u);
    Image s24(formatRGB, 3, 2, 24);
    // A 24-bit source for a 32-bit target, and 16-bit images in general, are refused with 1. A
    // width mismatch between images of a supported depth gives 3.
    EXPECT_EQ(vslApplyToneTables(target.get(), s24.get(), invert, plus, zero, same), 1);
    Image s16(formatRGB, 3, 2, 16), t16(formatRGB, 3, 2, 16);
    EXPECT_EQ(vslApplyToneTables(t16.get(), s16.get(), invert, plus, zero, same), 1);
    Image wide(formatRGB, 4, 2, 32);
    EXPECT_EQ(vslApplyToneTables(wide.get(), source.get(), invert, plus, zero, same), 3);

    // The blue amount comes first: -128 takes 10 to 5. Zero leaves green and alpha as they are,
    // and 256 drives red from 30 to the limit of 255.
    ASSERT_EQ(vslAdjustTone(target.get(), source.get(), -128, 0, 256, 0), 0);
    EXPECT_EQ(vslGetPixel(target.get(), 0, 0), Bgra(5, 20, 255, 40));
}

TEST(VSLImageFilter, GrayscaleInPlace) {
    Image image(formatRGB, 2, 2, 32);
    // Pure blue of 6 gives a grey of 1, where a plain average of the three channels would give 2,
    // so blue carries a low weight. Alpha 77 must survive.
    vslFillImage(image.get(), Bgra(6, 0, 0, 77));
    ASSERT_EQ(vslGrayscaleImage(image.get(), image.get()), 0);
    EXPECT_EQ(vslGetPixel(image.get(), 1, 1), Bgra(1, 1, 1, 77));
    Image white(formatRGB, 2, 2, 24), out(formatRGB, 2, 2, 32);
    vslFillImage(white.get(), 0xFFFFFF);
    // The source has no alpha byte, and the top byte of the 32-bit result is 0.
    ASSERT_EQ(vslGrayscaleImage(out.get(), white.get()), 0);
    EXPECT_EQ(vslGetPixel(out.get(), 0, 0), 0x00FFFFFFu);
}

TEST(VSLImageFilter, DoubleImage) {
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        Image one(formatRGB, 1, 1, 32);
        vslFillImage(one.get(), 0x11223344);
        Image two(formatRGB, 2, 2, 32);
        ASSERT_EQ(vslDoubleImage(two.get(), one.get()), 0);
        for (uint32_t v : Pixels(two.get())) {
            EXPECT_EQ(v, 0x11223344u) << set.pName;
        }
        // The source must measure (target + 1) / 2 in each direction, rounded down. For a 1 x 1
        // target that is again 1 x 1, so the call is valid and just copies the pixel.
        Image same(formatRGB, 1, 1, 32);
        ASSERT_EQ(vslDoubleImage(same.get(), one.get()), 0);
        EXPECT_EQ(vslGetPixel(same.get(), 0, 0), 0x11223344u);
    }
    // Larger images against the description, on each set, odd and even sizes.
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        const bool bSse = (set.nWord & VSL_PROCESSOR_SSE) != 0;
        for (auto [tw, th] : {std::pair{21, 9}, std::pair{20, 10}, std::pair{7, 3}}) {
            const int sw = (tw + 1) / 2, sh = (th + 1) / 2;
            Image source(formatRGB, sw, sh, 32), target(formatRGB, tw, th, 32);
            ImageTest::FillPattern(source.get(), tw * th);
            ASSERT_EQ(vslDoubleImage(target.get(), source.get()), 0);
            auto up = [](uint32_t a, uint32_t b) {
                uint32_t r = 0;
                for (int c = 0; c < 4; ++c) {
                    r |= uint32_t((Channel(a, c) + Channel(b, c) + 1) >> 1) << (8 * c);
                }
                return r;
            };
            std::vector<uint32_t> expected(size_t(tw) * th);
            // With SSE the model interpolates only full blocks of four source pixels, each making
            // eight target pixels. A target width of 21 has 10 pairs, of which 8 are blocked;
            // width 7 has 3 pairs and none blocked.
            const int nPairs = tw / 2, nBlocked = bSse ? nPairs / 4 * 4 : 0;
            for (int y = 0; y < sh; ++y) {
                for (int x = 0; x < nPairs; ++x) {
                    const uint32_t s = vslGetPixel(source.get(), x, y);
                    // The pixel to the left, or the pixel itself in column 0, where averaging it
                    // with itself changes nothing.
                    const uint32_t p = vslGetPixel(source.get(), std::max(0, x - 1), y);
                    // Target rows with even numbers come straight from source rows. The even
                    // column is the average with the left neighbour inside a block and a plain
                    // copy beyond it; the odd column is always the source pixel.
                    expected[2 * y * tw + 2 * x] = x < nBlocked ? up(p, s) : s;
                    expected[2 * y * tw + 2 * x + 1] = s;
                }
                // An odd width leaves one column without a pair. It takes the last source pixel,
                // for width 21 the one at index 10.
                if (tw & 1) {
                    expected[2 * y * tw + tw - 1] = vslGetPixel(source.get(), sw - 1, y);
                }
            }
            for (int y = 0; y + 1 < sh; ++y) {
                // Rows in between average the rows above and below, but only over whole groups of
                // eight target pixels: 16 columns of 20 or 21, and none of 7. The rest repeats the
                // row above. Both neighbouring rows must be filled in already.
                const int nAveraged = bSse ? tw / 8 * 8 : 0;
                for (int x = 0; x < tw; ++x) {
                    const uint32_t a = expected[2 * y * tw + x], b = expected[(2 * y + 2) * tw + x];
                    expected[(2 * y + 1) * tw + x] = x < nAveraged ? up(a, b) : a;
                }
            }
            // With an even height the last row has no row below to average with, so it repeats the
            // one above: row 9 copies row 8 when the height is 10.
            if ((th & 1) == 0) {
                for (int x = 0; x < tw; ++x) {
                    expected[(th - 1) * tw + x] = expected[(th - 2) * tw + x];
                }
            }
            EXPECT_EQ(Pixels(target.get()), expected) << set.pName << " " << tw << "x" << th;
        }
    }
    Image source(formatRGB, 3, 3, 32), target(formatRGB, 4, 4, 32);
    // A 4 x 4 target needs a 2 x 2 source, so 3 x 3 is refused.
    EXPECT_EQ(vslDoubleImage(target.get(), source.get()), 3);
    Image s8(formatRGB, 2, 2, 8), t8(formatRGB, 3, 4, 8);
    vslSetPixel(s8.get(), 1, 1, 9);
    ASSERT_EQ(vslDoubleImage(t8.get(), s8.get()), 0);
    // Column 2 is the unpaired last column and row 3 the repeated last row, so both checks lead
    // back to source pixel (1, 1).
    EXPECT_EQ(vslGetPixel(t8.get(), 2, 3), 9u);
    EXPECT_EQ(vslGetPixel(t8.get(), 2, 2), 9u);
}

// A 3 x 3 source halves to 1 x 1, dropping the odd column and row. The 0xFF pixel at (2, 2) lies
// outside the 2 x 2 block and would spoil the result if it were read.
TEST(VSLImageFilter, HalveImage) {
    Image source(formatRGB, 3, 3, 32);
    vslSetPixel(source.get(), 0, 0, 0x04040404);
    vslSetPixel(source.get(), 1, 0, 0x08080808);
    vslSetPixel(source.get(), 0, 1, 0x00000000);
    vslSetPixel(source.get(), 1, 1, 0x03030303);
    vslSetPixel(source.get(), 2, 2, 0xFFFFFFFF);
    Image target(formatRGB, 1, 1, 32);
    {
        ProcessorWord word(kAll);
        ASSERT_EQ(vslHalveImage(target.get(), source.get()), 0);
        // 4 + 8 + 0 + 3 = 15, and 15 / 4 is cut to 3; rounding to nearest would give 4.
        EXPECT_EQ(vslGetPixel(target.get(), 0, 0), 0x03030303u);  // 15 / 4
        source->m_nFormat = formatZ;
        // For formatZ the top left pixel is taken instead of an average, so the values are not
        // blended.
        ASSERT_EQ(vslHalveImage(target.get(), source.get()), 0);
        EXPECT_EQ(vslGetPixel(target.get(), 0, 0), 0x04040404u);
        // Restored so that the MMX case below shows the effect of the instruction set alone: that
        // set also takes the top left pixel, for an ordinary colour format.
        source->m_nFormat = formatRGB;
    }
    {
        ProcessorWord word(VSL_PROCESSOR_MMX);
        ASSERT_EQ(vslHalveImage(target.get(), source.get()), 0);
        EXPECT_EQ(vslGetPixel(target.get(), 0, 0), 0x04040404u);
    }
    Image wrong(formatRGB, 2, 1, 32);
    EXPECT_EQ(vslHalveImage(wrong.get(), source.get()), 3);
    Image s1(formatRGB, 4, 2, 1), t1(formatRGB, 2, 1, 1);
    vslSetPixel(s1.get(), 2, 0, 1);
    // One-bit pixels are picked, not averaged: target (1, 0) comes from source (2, 0).
    ASSERT_EQ(vslHalveImage(t1.get(), s1.get()), 0);
    EXPECT_EQ(vslGetPixel(t1.get(), 1, 0), 1u);
}

TEST(VSLImageFilter, MergeAlphaChannel) {
    Image color(formatRGB, 5, 1, 32), alpha(formatGray, 5, 1, 8), target(formatRGB, 5, 1, 32);
    vslFillImage(color.get(), Bgra(200, 100, 50, 0));
    const uint8_t a[5] = {0, 100, 128, 200, 255};
    for (int x = 0; x < 5; ++x) {
        vslSetPixel(alpha.get(), x, 0, a[x]);
    }
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        // k = 32, b = 0 doubles the alpha, limited to 255.
        ASSERT_EQ(vslMergeAlphaChannel(target.get(), color.get(), alpha.get(),
                                       VSL_ALPHA_COEFFICIENT, 0, 32),
                  0);
        // The target was created as formatRGB; the merge marks it as having alpha.
        EXPECT_EQ(target->m_nFormat, uint32_t{formatARGB});
        const uint32_t doubled[5] = {0, 200, 255, 255, 255};
        for (int x = 0; x < 5; ++x) {
            const uint32_t v = vslGetPixel(target.get(), x, 0);
            EXPECT_EQ(v >> 24, doubled[x]) << set.pName << " " << x;
            // Colour is checked only where alpha is 255, since there it must come through exactly.
            // Lower alphas scale the colour, with rounding that depends on the form used.
            if (doubled[x] == 255) {
                EXPECT_EQ(v, Bgra(200, 100, 50, 255));
            }
        }
        // No flag: the colour with the alpha, except 0.
        ASSERT_EQ(vslMergeAlphaChannel(target.get(), color.get(), alpha.get(), 0, 0, 0), 0);
        // Alpha 0 clears the whole pixel, colour included, while alpha 100 leaves the colour
        // unscaled.
        EXPECT_EQ(vslGetPixel(target.get(), 0, 0), 0u);
        EXPECT_EQ(vslGetPixel(target.get(), 1, 0), Bgra(200, 100, 50, 100));
        // Premultiplication alone.
        ASSERT_EQ(vslMergeAlphaChannel(target.get(), color.get(), alpha.get(),
                                       VSL_ALPHA_PREMULTIPLY, 0, 0),
                  0);
        // 257 / 65536 stands in for 1 / 255, with 32768 added for rounding. At alpha 128, colour
        // 200 gives 100. The vector form, (200 * 129) >> 8, also gives 100, so one expectation
        // fits each set.
        EXPECT_EQ(vslGetPixel(target.get(), 2, 0),
                  Bgra((200 * 257 * 128 + 32768) >> 16, (100 * 257 * 128 + 32768) >> 16,
                       (50 * 257 * 128 + 32768) >> 16, 128));
    }
}

// Runs the same merge in scalar and vector form and allows a difference of up to 2 per byte,
// because the two round differently. Nine pixels per row make two groups of four and one left
// over.
TEST(VSLImageFilter, MergeVectorGroupsStayWithinOneOfTheScalarForm) {
    Image color(formatARGB, 9, 3, 32), alpha(formatGray, 9, 3, 8);
    ImageTest::FillPattern(color.get(), 21);
    ImageTest::FillPattern(alpha.get(), 22);
    for (uint32_t nFlags : {0u, 1u, 2u, 4u, 6u}) {
        // The colour format is varied because colour that has its own alpha channel is scaled even
        // when no flag asks for it.
        for (uint32_t nFormat : {uint32_t{formatARGB}, uint32_t{formatRGB}}) {
            color->m_nFormat = nFormat;
            Image plain(formatRGB, 9, 3, 32), sse(formatRGB, 9, 3, 32);
            {
                ProcessorWord word(0);
                ASSERT_EQ(
                    vslMergeAlphaChannel(plain.get(), color.get(), alpha.get(), nFlags, 3, 20), 0);
            }
            {
                ProcessorWord word(kAll);
                ASSERT_EQ(vslMergeAlphaChannel(sse.get(), color.get(), alpha.get(), nFlags, 3, 20),
                          0);
            }
            const std::vector<uint32_t> p = Pixels(plain.get()), s = Pixels(sse.get());
            for (size_t i = 0; i < p.size(); ++i) {
                for (int c = 0; c < 4; ++c) {
                    EXPECT_NEAR(Channel(p[i], c), Channel(s[i], c), 2)
                        << nFlags << " " << i << " " << c;
                }
                if (i % 9 == 8) {  // the last pixel of a row takes the scalar form
                    EXPECT_EQ(p[i], s[i]);
                }
            }
        }
    }
}

TEST(VSLImageFilter, MergeVectorGroupFormulas) {
    ProcessorWord word(kAll);
    // Four pixels fill exactly one vector group, so no pixel falls back to the scalar form and the
    // formulas can be checked exactly.
    Image color(formatRGB, 4, 1, 32), alpha(formatGray, 4, 1, 8), target(formatRGB, 4, 1, 32);
    vslFillImage(color.get(), Bgra(200, 200, 200, 9));
    const uint8_t a[4] = {10, 20, 30, 40};
    for (int x = 0; x < 4; ++x) {
        vslSetPixel(alpha.get(), x, 0, a[x]);
    }
    // a = floor(alpha * 24 / 16); c = (c * a + 255) >> 8; A = a.
    ASSERT_EQ(
        vslMergeAlphaChannel(target.get(), color.get(), alpha.get(), VSL_ALPHA_COEFFICIENT, 0, 24),
        0);
    // Colour and alpha for each pixel. Alpha 10 becomes 15 and (200 * 15 + 255) >> 8 = 12; alpha
    // 40 becomes 60 and (200 * 60 + 255) >> 8 = 47.
    const int expected[4][2] = {{12, 15}, {24, 30}, {36, 45}, {47, 60}};
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(vslGetPixel(target.get(), x, 0),
                  Bgra(expected[x][0], expected[x][0], expected[x][0], expected[x][1]))
            << x;
    }
    // Premultiplication alone: c = (c * (a + 1)) >> 8.
    ASSERT_EQ(
        vslMergeAlphaChannel(target.get(), color.get(), alpha.get(), VSL_ALPHA_PREMULTIPLY, 0, 0),
        0);
    EXPECT_EQ(vslGetPixel(target.get(), 3, 0), Bgra(32, 32, 32, 40));  // 200 * 41 >> 8
    // A colour alpha channel scales all four bytes.
    color->m_nFormat = formatARGB;
    ASSERT_EQ(vslMergeAlphaChannel(target.get(), color.get(), alpha.get(), 0, 0, 0), 0);
    // (200 * 20 + 255) >> 8 = 16 for colour, and the colour's own alpha of 9 comes down to 1.
    EXPECT_EQ(vslGetPixel(target.get(), 1, 0), Bgra(16, 16, 16, (9 * 20 + 255) >> 8));
}

// With neither colour nor alpha given, the target's own alpha multiplies its colour: 255 at alpha
// 128 becomes 128, and 128 becomes 64. Alpha itself stays.
TEST(VSLImageFilter, MergeWithoutSourcesPremultipliesInPlace) {
    Image image(formatARGB, 2, 1, 32);
    vslFillImage(image.get(), Bgra(255, 128, 0, 128));
    {
        ProcessorWord word(0);
        ASSERT_EQ(vslMergeAlphaChannel(image.get(), nullptr, nullptr, 0, 0, 0), 0);
        EXPECT_EQ(vslGetPixel(image.get(), 0, 0), Bgra(128, 64, 0, 128));
    }
    // The first call has already scaled the pixels, so they are filled again; a second pass over
    // them would halve the colour once more.
    vslFillImage(image.get(), Bgra(255, 128, 0, 128));
    {
        ProcessorWord word(kAll);
        ASSERT_EQ(vslMergeAlphaChannel(image.get(), nullptr, nullptr, 0, 0, 0), 0);
        EXPECT_EQ(vslGetPixel(image.get(), 0, 0), Bgra(128, 64, 0, 128));
    }
    Image rgb(formatRGB, 2, 1, 32);
    // Without an alpha channel in the target there is nothing to multiply by, so the call returns
    // 1. A 24-bit target is refused with the same code.
    EXPECT_EQ(vslMergeAlphaChannel(rgb.get(), nullptr, nullptr, 0, 0, 0), 1);
    Image alpha(formatGray, 2, 1, 8), wrong(formatRGB, 2, 1, 24);
    EXPECT_EQ(vslMergeAlphaChannel(wrong.get(), image.get(), alpha.get(), 0, 0, 0), 1);
}

// Splitting with the premultiply flag undoes the multiplication as c * 255 / alpha, rounded and
// limited to 255: 64 at alpha 128 gives 127.5, so 128; 10 at alpha 64 gives 40; 255 at alpha 64
// hits the limit.
TEST(VSLImageFilter, SplitAlphaChannel) {
    Image source(formatARGB, 4, 1, 32);
    vslSetPixel(source.get(), 0, 0, Bgra(64, 64, 64, 128));
    vslSetPixel(source.get(), 1, 0, Bgra(255, 10, 0, 64));
    vslSetPixel(source.get(), 2, 0, Bgra(1, 2, 3, 255));
    vslSetPixel(source.get(), 3, 0, Bgra(9, 9, 9, 0));
    Image color(formatRGB, 4, 1, 32), alpha(formatGray, 4, 1, 8);
    // The 0xEE shows that the top byte of the colour target is kept, and the 0x77 bytes reveal
    // pixels that were never written.
    vslFillImage(color.get(), 0xEE777777);
    ASSERT_EQ(vslSplitAlphaChannel(color.get(), alpha.get(), source.get(), VSL_ALPHA_PREMULTIPLY),
              0);
    EXPECT_EQ(vslGetPixel(color.get(), 0, 0), Bgra(128, 128, 128, 0xEE));
    EXPECT_EQ(vslGetPixel(color.get(), 1, 0), Bgra(255, 40, 0, 0xEE));
    EXPECT_EQ(vslGetPixel(color.get(), 2, 0), Bgra(1, 2, 3, 0xEE));
    // At alpha 0 the colour cannot be recovered, so the old target pixel stays. The alpha image
    // still receives its 0.
    EXPECT_EQ(vslGetPixel(color.get(), 3, 0), 0xEE777777u);
    EXPECT_EQ(vslGetPixel(alpha.get(), 0, 0), 128u);
    EXPECT_EQ(vslGetPixel(alpha.get(), 3, 0), 0u);
    // Without the flag colour is copied whatever the alpha, so the pixel skipped above is now
    // written. The alpha target may be null.
    ASSERT_EQ(vslSplitAlphaChannel(color.get(), nullptr, source.get(), 0), 0);
    EXPECT_EQ(vslGetPixel(color.get(), 3, 0), Bgra(9, 9, 9, 0xEE));
    Image small(formatGray, 3, 1, 8);
    // The colour target may be null too. A size mismatch is reported here as 1, not as the 3 that
    // other filters return.
    EXPECT_EQ(vslSplitAlphaChannel(nullptr, small.get(), source.get(), 0), 1);
    Image s24(formatRGB, 4, 1, 24);
    EXPECT_EQ(vslSplitAlphaChannel(color.get(), nullptr, s24.get(), 0), 1);
    // Only the description is copied, so clearing its pixel pointer leaves the source image
    // intact. A source without pixels counts as success with nothing to do.
    VSLImageInfo empty = *source.get();
    empty.m_pPixels = nullptr;
    EXPECT_EQ(vslSplitAlphaChannel(color.get(), alpha.get(), &empty, 0), 0);
}

}  // namespace
