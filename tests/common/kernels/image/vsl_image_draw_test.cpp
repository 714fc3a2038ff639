// Image draws: preparation results, every default write, apply and function
// mode against the formulas over every processor set, the whole-rectangle
// routines and transformed draws.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "common/kernels/image/vsl_draw2d.h"
#include "common/kernels/image/vsl_draw2d_internal.h"
#include "image_test_support.h"

using namespace ImageTest;
using VSLDraw2D::Byte;
using VSLDraw2D::Pack;
using VSLDraw2D::Saturate;

namespace {

// A drawing state attached to a target, released at the end of the scope.
class Draw {
public:
    // Takes the state through initialise and then attach. A constructor cannot return the attach
    // result, so it is kept for attach(); a test that does not read it learns of a failed attach
    // only through the later prepare and run calls.
    explicit Draw(VSLImageInfo* pTarget, const VSLIntRect* pClip = nullptr,
                  VSLImageInfo* pDepth = nullptr) {
        vslDraw2DInitialize(&m_state, nullptr);
        m_nAttach = vslDraw2DAttachTarget(&m_state, pTarget, pClip, pDepth);
    }
    // Runs whatever attach answered, so a state whose target was refused is released too. An Image
    // declared before its Draw is destroyed after it, so the target outlives the state attached to
    // it.
    ~Draw() { vslDraw2DRelease(&m_state); }
    // A copy would hold the same state, and two destructors would then release it.
    Draw(const Draw&) = delete;
    Draw& operator=(const Draw&) = delete;
    VSLDraw2DState* operator->() { return &m_state; }
    VSLDraw2DState* get() { return &m_state; }
    int attach() const { return m_nAttach; }

private:
    VSLDraw2DState m_state;
    int m_nAttach;
};

// The empty braces leave the remaining fields at zero: position 0,0, no matrix, no source
// rectangle and no vertices. t runs the opposite way to alpha: 0 draws at full strength and 256
// draws nothing.
VSLDrawImageParam Param(const VSLImageInfo* pSource, uint32_t nFlags = 0, uint32_t t = 0) {
    VSLDrawImageParam p{};
    p.nFlags = nFlags;
    p.pSource = pSource;
    p.nTransparency = t;
    return p;
}

// Premultiplied random pixels (colour bytes not above alpha), with the
// special alphas 0 and 255 and all-zero pixels mixed in.
void FillPremultiplied(VSLImageInfo* p, uint32_t nSeed) {
    // A fixed seed repeats the same sequence on each run, so a failing pixel can be found again.
    std::mt19937 rng(nSeed);
    for (int32_t y = 0; y < p->m_nHeight; ++y)
        for (int32_t x = 0; x < p->m_nWidth; ++x) {
            // One kind in eight forces alpha 0 and one forces 255, far more often than a plain
            // random byte would. The other kinds draw a random alpha, which may also land on
            // either end.
            uint32_t kind = rng() % 8, a = kind == 0 ? 0 : (kind == 1 ? 255 : rng() % 256);
            // The remainder by a + 1 keeps each colour byte in 0..a, and for a = 0 it is a
            // remainder by 1, which gives 0. C++ does not fix the order in which the Pack
            // arguments are evaluated, so exact pixels may differ between compilers; tests should
            // take their expected values from the image and not from the seed.
            uint32_t px =
                kind == 2 ? 0 : Pack(rng() % (a + 1), rng() % (a + 1), rng() % (a + 1), a);
            vslSetPixel(p, x, y, px);
        }
}

// The reference formulas, one pixel (s source line pixel, d target).
uint32_t RefBlend(uint32_t d, uint32_t s) {
    // A shortcut and not a special case: with s = 0 the factor below is 256 and the formula
    // returns d as well.
    if (!s)
        return d;
    // The factor runs from 256 at alpha 0, which keeps the target, down to 1 at alpha 255, where
    // (d * 1) >> 8 is 0 and nothing of the target colour remains.
    uint32_t i = 256 - Byte(s, 3);
    // The source is premultiplied, so it is added unscaled. With d = 200, s = 100 and alpha 128, i
    // is 128 and the result is 100 + 100 = 200. Bytes above alpha can push the sum past 255, hence
    // the saturation. Alpha goes through its complement: target alpha 0 under source alpha 128
    // gives 255 - 127 = 128.
    return Pack(Saturate(int32_t(((Byte(d, 0) * i) >> 8) + Byte(s, 0))),
                Saturate(int32_t(((Byte(d, 1) * i) >> 8) + Byte(s, 1))),
                Saturate(int32_t(((Byte(d, 2) * i) >> 8) + Byte(s, 2))),
                255 - (((255 - Byte(d, 3)) * i) >> 8));
}
// Fades the four channels by (256 - t) / 256, rounding down. t = 0 changes nothing; t = 77 turns
// 255 into 178; t = 255 leaves a factor of 1, so each channel becomes 0.
uint32_t Scale(uint32_t p, uint32_t t) {
    uint32_t o = 0;
    for (int c = 0; c < 4; ++c)
        o |= ((Byte(p, c) * (256 - t)) >> 8) << (8 * c);
    return o;
}

// Gives the expected pixel for function mode idx. The caller must already have applied the
// transparency to s; t is used here only by mode 8, which also fades the target with it.
uint32_t RefFunction(uint32_t idx, uint32_t d, uint32_t s, uint32_t t) {
    uint32_t o = 0;
    // Applies f to the three colour channels and keeps the target's alpha. The results are ORed
    // into the shared o, so it can be used once per call of RefFunction.
    auto per3 = [&](auto f) {
        for (int c = 0; c < 3; ++c)
            o |= uint32_t(f(int32_t(Byte(d, c)), int32_t(Byte(s, c)))) << (8 * c);
        return o | (d & 0xFF000000u);
    };
    switch (idx) {
        case 0:
            return per3([](int a, int b) { return Saturate(a + b); });
        case 1:
            return per3([](int a, int b) { return a > b ? a - b : 0; });
        // Adding 1 to b makes white neutral: b = 255 gives (256 * a) >> 8 = a, while b = 0 gives
        // 0.
        case 2:
            return per3([](int a, int b) { return ((b + 1) * a) >> 8; });
        case 3:
            return per3([](int a, int b) {
                // A reciprocal with 14 fraction bits; the shift by 6 leaves a * 256 / (255 - b).
                // For b = 0 it is 64 and a comes back unchanged. For b = 128 it is 129, so a = 100
                // gives 12900 >> 6 = 201. The test on b avoids a division by zero at 255, which
                // shares the value of 254.
                uint32_t r = b < 255 ? 16384u / uint32_t(255 - b) : 16384u;
                uint32_t q = (uint32_t(a) * r) >> 6;
                return int(q > 255 ? 255 : q);
            });
        case 4:
        case 5:
            // Maximum and minimum treat alpha like a colour channel, so they loop over four bytes
            // and do not use per3, which would keep the target's alpha.
            for (int c = 0; c < 4; ++c) {
                uint32_t a = Byte(d, c), b = Byte(s, c);
                o |= (idx == 4 ? std::max(a, b) : std::min(a, b)) << (8 * c);
            }
            return o;
        case 6:
            // Multiplies the complements. b = 0 gives back a, and b = 255 gives 255 - ((255 - a)
            // >> 8) = 255.
            return per3([](int a, int b) { return 255 - ((((255 - b) + 1) * (255 - a)) >> 8); });
        case 8:
            // The target is weighted by t, the complement of the 256 - t that Scale applied to the
            // source. At t = 0 the target term vanishes and the source is copied, alpha included.
            for (int c = 0; c < 4; ++c)
                o |= uint32_t(Saturate(int32_t(((Byte(d, c) * t) >> 8) + Byte(s, c)))) << (8 * c);
            return o;
        case 9: {
            // The target is multiplied by the source alpha and the source colour is added as it
            // is. Alpha 255 gives a factor of 256, which keeps the target colour in full.
            uint32_t sa = Byte(s, 3) + 1;
            uint32_t c = per3([&](int a, int b) {
                return Saturate(int32_t(((uint32_t(a) * sa) >> 8) + uint32_t(b)));
            });
            // per3 has put the target's alpha into the top byte; it is masked off so that the
            // scaled alpha can take its place.
            return (c & 0x00FFFFFFu) | (((Byte(d, 3) * sa) >> 8) << 24);
        }
        case 10: {
            // The source is first cut down by the target's alpha and then blended over. At target
            // alpha 0 the factor is 1, sp becomes 0 in each channel and the target stays as it
            // was.
            uint32_t da = Byte(d, 3) + 1, sp[4];
            // A separate pass, because each colour channel below needs the scaled alpha in sp[3],
            // which is computed last.
            for (int c = 0; c < 4; ++c)
                sp[c] = (Byte(s, c) * da) >> 8;
            for (int c = 0; c < 3; ++c)
                o |= uint32_t(Saturate(int32_t(sp[c] + ((Byte(d, c) * (256 - sp[3])) >> 8))))
                     << (8 * c);
            return o | (d & 0xFF000000u);
        }
    }
    // An index without a formula yields 0, so a mode added to a test's list needs its case here
    // first.
    return 0;
}

// Draws a 32-bit alpha source over a 32-bit alpha target and returns the
// target pixels.
std::vector<uint32_t> DrawOnce(uint32_t nWord, const VSLDrawImageParam& pr, VSLImageInfo* pTarget,
                               int* pResult = nullptr) {
    // Declared before the Draw so that the forced processor set covers attach, preparation and
    // run, and is destroyed after the state.
    ProcessorWord word(nWord);
    // The formats come from the caller's images, and tests also pass 8-, 16- and 24-bit targets
    // through here.
    Draw d(pTarget);
    int n = vslPrepareImageDraw(d.get(), &pr);
    // A refused preparation is not a test failure here. The caller sees it through pResult, the
    // run is skipped and the target's pixels are returned anyway.
    if (pResult)
        *pResult = n;
    if (n == 0) {
        // An EXPECT, since googletest's ASSERT macros return without a value and do not compile in
        // a function that returns a vector.
        EXPECT_EQ(vslRunImageDraw(d.get()), 0);
    }
    return Pixels(pTarget);
}

TEST(ImageDraw, RunBeforePreparationAndEmptyDraws) {
    Image target(formatARGB, 8, 8, 32);
    Image source(formatARGB, 4, 4, 32);
    Draw d(target.get());
    ASSERT_EQ(d.attach(), 0);
    // The state has a target but no prepared draw yet, which the run reports as -1.
    EXPECT_EQ(vslRunImageDraw(d.get()), -1);
    vslFillImage(target.get(), 0x11223344);
    vslFillImage(source.get(), 0xFFFFFFFF);
    // Transparency 256 makes the source vanish. That counts as a successful draw of nothing: both
    // calls answer 0 and the target keeps its fill.
    VSLDrawImageParam p = Param(source.get(), 0, 256);
    EXPECT_EQ(vslPrepareImageDraw(d.get(), &p), 0);
    EXPECT_EQ(vslRunImageDraw(d.get()), 0);
    EXPECT_EQ(vslGetPixel(target.get(), 0, 0), 0x11223344u);
    // A polygon with two vertices: 3, and the run still answers -1.
    VSLFloatPoint pts[2] = {{0, 0}, {4, 4}};
    p = Param(source.get(), paintPolygon);
    p.countVertex = 2;
    p.pVertices = pts;
    EXPECT_EQ(vslPrepareImageDraw(d.get(), &p), 3);
    // An earlier preparation on this same state succeeded, so this also shows that a failed one
    // does not leave the old draw ready to run.
    EXPECT_EQ(vslRunImageDraw(d.get()), -1);
    // No source: 1. A destination outside the clip: 0, nothing drawn.
    p = Param(nullptr);
    EXPECT_EQ(vslPrepareImageDraw(d.get(), &p), 1);
    p = Param(source.get());
    // Column 100 lies beyond the 8-pixel-wide target, so the clipped rectangle is empty.
    p.x = 100;
    EXPECT_EQ(vslPrepareImageDraw(d.get(), &p), 0);
    EXPECT_EQ(vslRunImageDraw(d.get()), 0);
    EXPECT_EQ(vslGetPixel(target.get(), 7, 7), 0x11223344u);
}

TEST(ImageDraw, AttachRefusesMissingTargetAndMismatchedDepth) {
    Image target(formatARGB, 8, 8, 32);
    // Half the target's height, which is enough for the depth image to be refused.
    Image depth(formatARGB, 8, 4, 32);
    // A bare state and not a Draw, because attach is called three times on it and has to work
    // again after two refusals.
    VSLDraw2DState st;
    vslDraw2DInitialize(&st, nullptr);
    EXPECT_EQ(vslDraw2DAttachTarget(&st, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(vslDraw2DAttachTarget(&st, target.get(), nullptr, depth.get()), 1);
    // Both pairs of edges are reversed and one is negative. Attach sorts them to left 5, right 10,
    // top -3, bottom 20 and then cuts the top to 0.
    VSLIntRect clip{10, 20, 5, -3};
    // Large enough that the right and bottom edges of the sorted clip stay inside it, so sorting
    // and cutting can be told apart.
    Image big(formatARGB, 100, 50, 32);
    EXPECT_EQ(vslDraw2DAttachTarget(&st, big.get(), &clip, nullptr), 0);
    EXPECT_EQ(st.clip.left, 5);
    EXPECT_EQ(st.clip.top, 0);
    EXPECT_EQ(st.clip.right, 10);
    EXPECT_EQ(st.clip.bottom, 20);
    // The answer to 0xFF is 0x30, so the result must not be taken as an echo of the argument.
    EXPECT_EQ(vslDraw2DSetPaintFlags(&st, 0xFF), 0x30u);
    vslDraw2DRelease(&st);
}

TEST(ImageDraw, ConstantTables) {
    // The expansion rounds down: 5 * 255 / 31 is 41.1 and gives 41, 30 * 255 / 31 is 246.8 and
    // gives 246.
    EXPECT_EQ(VSLDraw2D::g_Expand5To8[5], 41);
    EXPECT_EQ(VSLDraw2D::g_Expand5To8[30], 246);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(VSLDraw2D::g_Expand5To8[i], i * 255 / 31);
    // These are the reciprocals of the divide mode, indexed by the source byte: 16384 / 255 = 64
    // at 0 and 16384 / 1 at 254. Index 255 would divide by zero and repeats the entry before it.
    EXPECT_EQ(VSLDraw2D::g_DivideTable[0], 64u);
    EXPECT_EQ(VSLDraw2D::g_DivideTable[254], 16384u);
    EXPECT_EQ(VSLDraw2D::g_DivideTable[255], 16384u);
}

// Default writes over every processor set: blend, scaled blend and copy give
// the formulas' results bit for bit.
TEST(ImageDraw, DefaultWritesMatchFormulasOnEverySet) {
    // The expected pixel below depends on t and srcFormat but not on nFlags, so cases that differ
    // only in the blend bit must draw the same.
    struct Case {
        const char* pName;
        uint32_t nFlags, t, srcFormat;
    };
    const Case cases[] = {{"blend", paintBlend, 0, formatARGB},
                          {"blend without request", 0, 0, formatARGB},
                          {"scaled blend", paintBlend, 77, formatARGB},
                          {"scaled, no blend bit", 0, 200, formatRGB},
                          {"t = 255 leaves the target", paintBlend, 255, formatARGB},
                          {"opaque source drops the blend bit", paintBlend, 0, formatRGB}};
    for (const Case& c : cases) {
        for (const ProcessorSet& set : ProcessorSets()) {
            SCOPED_TRACE(std::string(c.pName) + " / " + set.pName);
            // A width of 37 leaves one pixel over after groups of two or four, so the tail of a
            // SIMD loop is exercised as well.
            Image src(c.srcFormat, 37, 5, 32), dst(formatRGB, 37, 5, 32);
            FillPremultiplied(src.get(), 1);
            FillPattern(dst.get(), 2);
            // Both images are read before the draw, as the target is overwritten and the formulas
            // need its old pixels.
            std::vector<uint32_t> s = Pixels(src.get()), d0 = Pixels(dst.get());
            VSLDrawImageParam p = Param(src.get(), c.nFlags, c.t);
            std::vector<uint32_t> got = DrawOnce(set.nWord, p, dst.get());
            for (size_t i = 0; i < got.size(); ++i) {
                // A format without alpha counts as opaque although FillPremultiplied stored some
                // value in the fourth byte, so that byte is replaced before it enters the
                // formulas.
                uint32_t sp = (c.srcFormat & formatFlagAlpha) ? s[i] : (s[i] | 0xFF000000u);
                uint32_t want;
                if (c.t == 0 && !(c.srcFormat & formatFlagAlpha))
                    want = s[i];  // equal formats: the rows are copied byte for byte
                else
                    want = RefBlend(d0[i], c.t ? Scale(sp, c.t) : sp);
                ASSERT_EQ(got[i], want) << "pixel " << i;
                if (c.t == 255) {
                    // Checked directly, without the formulas: a factor of 1 / 256 takes each
                    // source channel to 0, so nothing is added.
                    ASSERT_EQ(got[i], d0[i]);
                }
            }
        }
    }
}

TEST(ImageDraw, FunctionModesMatchFormulasOnEverySet) {
    // Index 7 is left out because preparation refuses it; UnservedFunctionModesFail covers that.
    const uint32_t modes[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10};
    for (uint32_t idx : modes) {
        for (uint32_t t : {0u, 96u}) {
            for (const ProcessorSet& set : ProcessorSets()) {
                SCOPED_TRACE("mode " + std::to_string(idx) + " t " + std::to_string(t) + " " +
                             set.pName);
                Image src(formatARGB, 23, 3, 32), dst(formatARGB, 23, 3, 32);
                // The source seed changes with the mode, while the target pattern is the same
                // throughout.
                FillPremultiplied(src.get(), 5 + idx);
                FillPattern(dst.get(), 9);
                std::vector<uint32_t> s = Pixels(src.get()), d0 = Pixels(dst.get());
                // The top bit selects a function mode and the bits below it in the same byte hold
                // the index: mode 10 is 0x8A000000.
                VSLDrawImageParam p = Param(src.get(), 0x80000000u | (idx << 24), t);
                std::vector<uint32_t> got = DrawOnce(set.nWord, p, dst.get());
                for (size_t i = 0; i < got.size(); ++i) {
                    uint32_t sp = s[i];
                    // White is the neutral colour of mode 2, so fading has to end there and not at
                    // black. With t = 96 a channel of 100 has complement 155, which scales to 96
                    // and gives 159.
                    if (t) {
                        // The transparency scales the line first (toward white for Mul).
                        sp = idx == 2 ? ~Scale(~sp, t) : Scale(sp, t);
                    }
                    ASSERT_EQ(got[i], RefFunction(idx, d0[i], sp, t)) << "pixel " << i;
                }
            }
        }
    }
}

TEST(ImageDraw, FunctionModeEdgeCases) {
    Image src(formatARGB, 1, 1, 32), dst(formatARGB, 1, 1, 32);
    // Both pixels are set again on each call, so the shared 1x1 images carry nothing over from the
    // previous case.
    auto run = [&](uint32_t mode, uint32_t s, uint32_t d, uint32_t t = 0) {
        vslSetPixel(src.get(), 0, 0, s);
        vslSetPixel(dst.get(), 0, 0, d);
        VSLDrawImageParam p = Param(src.get(), mode, t);
        return DrawOnce(VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE, p, dst.get())[0];
    };
    // Div: s = 255 saturates any non-zero channel, s = 0 keeps it.
    EXPECT_EQ(run(paintFunctionDiv, 0xFFFFFFFF, 0x80010200), 0x80FFFF00u);
    // A zero source byte has the reciprocal 64, and (a * 64) >> 6 is a. The source's alpha of 255
    // plays no part, as the target's alpha is kept.
    EXPECT_EQ(run(paintFunctionDiv, 0xFF000000, 0x80402010), 0x80402010u);
    // Move: t = 0 copies all four bytes; t = 128 sums the halves.
    EXPECT_EQ(run(paintFunctionMove, 0x80402010, 0x11223344), 0x80402010u);
    // Each half is rounded down before the addition: green is 0x19 + 0x10 = 0x29, although 0x33 is
    // odd.
    EXPECT_EQ(run(paintFunctionMove, 0x80402010, 0x11223344, 128),
              Pack((0x44 >> 1) + (0x10 >> 1), (0x33 >> 1) + (0x20 >> 1), (0x22 >> 1) + (0x40 >> 1),
                   (0x11 >> 1) + (0x80 >> 1)));
}

TEST(ImageDraw, UnservedFunctionModesFail) {
    Image src(formatARGB, 4, 4, 32), grey(formatGray, 4, 4, 8), rgb(formatRGB, 4, 4, 24),
        argb(formatARGB, 4, 4, 32);
    struct Case {
        VSLImageInfo* pTarget;
        uint32_t nFlags;
        int nResult;
    };
    // Result 1 is a refusal. Support depends on the target depth: the 8-bit target takes minimum
    // but not screen or move, and the 24-bit target refuses even add. On the 32-bit target indexes
    // 7, 11 and 16 are refused.
    const Case cases[] = {{grey.get(), paintFunctionScreen, 1}, {grey.get(), paintFunctionMove, 1},
                          {grey.get(), paintFunctionMin, 0},    {rgb.get(), paintFunctionAdd, 1},
                          {argb.get(), 0x87000000u, 1},         {argb.get(), 0x8B000000u, 1},
                          {argb.get(), 0x90000000u, 1},         {argb.get(), paintDstAlphaMask, 0}};
    for (const Case& c : cases) {
        // Each case gets a fresh state, so a refusal cannot influence the case after it.
        Draw d(c.pTarget);
        VSLDrawImageParam p = Param(src.get(), c.nFlags);
        EXPECT_EQ(vslPrepareImageDraw(d.get(), &p), c.nResult) << std::hex << c.nFlags;
    }
}

// Apply modes: each set against its own formula; plain and MMX within the
// stated tolerance of each other.
TEST(ImageDraw, ApplyModesMatchTheirSetsWithinTolerance) {
    // nTolerance is the largest difference per channel allowed between the plain and the MMX
    // result; the plain result itself must match the formula exactly.
    struct Case {
        uint32_t nMode;
        uint32_t t;
        int nTolerance;
    };
    const Case cases[] = {{paintApplyColorAdd, 0, 1}, {paintApplyColorAdd, 64, 1},
                          {paintApplyColorMul, 0, 1}, {paintApplyColorMul, 64, 2},
                          {paintApplyAlphaMul, 0, 0}, {paintApplyAlphaMul, 64, 1},
                          {paintApplyColorMask, 0, 0}};
    // Serves as the colour to add, to multiply by and to mask out. Its four bytes differ, so
    // swapped channels would show.
    const uint32_t k = 0x40C02080;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nMode >> 16) + " t " + std::to_string(c.t));
        std::vector<uint32_t> results[2];
        Image src(formatARGB, 31, 4, 32);
        FillPattern(src.get(), 17);
        vslSetPixel(src.get(), 0, 0, k);  // the mask colour
        for (int mmx = 0; mmx < 2; ++mmx) {
            Image dst(formatARGB, 31, 4, 32);
            vslFillImage(dst.get(), 0);
            // Move with a zero target returns the source line just as the apply stage and the
            // transparency left it, so the apply formula can be checked without any blending on
            // top.
            VSLDrawImageParam p = Param(src.get(), c.nMode | paintFunctionMove, c.t);
            p.rgbColorParam = k;
            // Index 0 holds the plain result and index 1 the MMX result.
            results[mmx] = DrawOnce(mmx ? uint32_t(VSL_PROCESSOR_MMX) : 0u, p, dst.get());
        }
        std::vector<uint32_t> s = Pixels(src.get());
        for (size_t i = 0; i < s.size(); ++i) {
            const uint32_t a = Byte(s[i], 3);
            uint32_t plain = s[i];
            switch (c.nMode) {
                case paintApplyColorAdd:
                    // The colour is scaled by the pixel's alpha before it is added, and alpha
                    // stays unchanged. For k = 128 and a = 31 the addend is (128 * 32) >> 8 = 16.
                    // A pixel with alpha 0 is left as it is.
                    if (a)
                        plain = Pack(
                            Saturate(int32_t(Byte(s[i], 0) + ((Byte(k, 0) * (a + 1)) >> 8))),
                            Saturate(int32_t(Byte(s[i], 1) + ((Byte(k, 1) * (a + 1)) >> 8))),
                            Saturate(int32_t(Byte(s[i], 2) + ((Byte(k, 2) * (a + 1)) >> 8))), a);
                    break;
                case paintApplyColorMul:
                    plain = 0;
                    // Alpha is multiplied along with the colours. A source byte of 255 gives
                    // exactly the byte of k.
                    for (int ch = 0; ch < 4; ++ch)
                        plain |= (((Byte(s[i], ch) + 1) * Byte(k, ch)) >> 8) << (8 * ch);
                    break;
                case paintApplyAlphaMul:
                    // Premultiplies the colours by the pixel's own alpha. The two outer cases
                    // agree with the general formula: a = 0 shifts each colour down to 0, and a =
                    // 255 multiplies by 256 / 256.
                    plain = a == 0     ? 0
                            : a == 255 ? s[i]
                                       : Pack((Byte(s[i], 0) * (a + 1)) >> 8,
                                              (Byte(s[i], 1) * (a + 1)) >> 8,
                                              (Byte(s[i], 2) * (a + 1)) >> 8, a);
                    break;
                case paintApplyColorMask:
                    // The comparison covers all four bytes, so a pixel with the same colour but
                    // another alpha is kept.
                    plain = s[i] == k ? 0 : s[i];
                    break;
            }
            // The transparency comes after the apply step. Since both round down, the other order
            // could give different bytes.
            if (c.t)
                plain = Scale(plain, c.t);
            // Move with t > 0 adds the faded target, which is 0 here.
            ASSERT_EQ(results[0][i], plain) << "pixel " << i;
            // The MMX result is compared with the plain one and not with the formula, as its
            // rounding may differ by the tolerance.
            for (int ch = 0; ch < 4; ++ch)
                ASSERT_LE(std::abs(int(Byte(results[0][i], ch)) - int(Byte(results[1][i], ch))),
                          c.nTolerance)
                    << "pixel " << i << " channel " << ch;
        }
    }
}

TEST(ImageDraw, GreyTargetIgnoresTransparency) {
    Image src(formatARGB, 5, 1, 32), dst(formatGray, 5, 1, 8);
    FillPremultiplied(src.get(), 3);
    vslFillImage(dst.get(), 0x40404040);
    std::vector<uint32_t> s = Pixels(src.get());
    for (uint32_t t : {0u, 128u}) {
        // The previous draw changed the target, so it is filled again before each transparency.
        vslFillImage(dst.get(), 0x40404040);
        VSLDrawImageParam p = Param(src.get(), 0, t);
        std::vector<uint32_t> got = DrawOnce(0, p, dst.get());
        for (size_t i = 0; i < s.size(); ++i) {
            uint32_t sa = Byte(s[i], 3);
            // t does not appear here, which is the point of the test. The source turns grey as (B
            // + 2G + R) / 4. Adding 1 to the target makes alpha 0 keep it: (65 * 255) >> 8 = 64 =
            // 0x40. At alpha 255 the target term is 0.
            uint32_t want =
                Saturate(int32_t((((0x40 + 1) * (255 - sa)) >> 8) +
                                 ((Byte(s[i], 0) + 2 * Byte(s[i], 1) + Byte(s[i], 2)) >> 2)));
            EXPECT_EQ(got[i], want);
        }
    }
}

TEST(ImageDraw, DepthWriteTestsAndStoresDepth) {
    for (const ProcessorSet& set : ProcessorSets()) {
        SCOPED_TRACE(set.pName);
        Image src(formatARGB, 4, 1, 32), dst(formatARGB, 4, 1, 32), depth(formatRGB, 4, 1, 32);
        vslFillImage(dst.get(), 0);
        // Opaque in front, translucent in front, opaque behind, and an empty pixel.
        const uint32_t px[4] = {0xFF102030, 0x80101010, 0xFF405060, 0};
        // Stored depths, to be compared with the draw's zOrder of 50. A smaller value is nearer,
        // so the draw passes against 100 and fails against 5.
        const uint32_t z[4] = {100, 100, 5, 100};
        for (int i = 0; i < 4; ++i) {
            vslSetPixel(src.get(), i, 0, px[i]);
            vslSetPixel(depth.get(), i, 0, z[i]);
        }
        ProcessorWord word(set.nWord);
        // The depth image is attached together with the target and has to match its size.
        Draw d(dst.get(), nullptr, depth.get());
        VSLDrawImageParam p = Param(src.get(), paintDepth | paintBlend);
        p.zOrder = 50;
        ASSERT_EQ(vslPrepareImageDraw(d.get(), &p), 0);
        ASSERT_EQ(vslRunImageDraw(d.get()), 0);
        EXPECT_EQ(vslGetPixel(dst.get(), 0, 0), 0xFF102030u);
        EXPECT_EQ(vslGetPixel(depth.get(), 0, 0), 50u);  // opaque: depth stored
        // Over a zero target the blend gives back the source pixel, alpha included: 255 - ((255 *
        // 128) >> 8) = 128.
        EXPECT_EQ(vslGetPixel(dst.get(), 1, 0), 0x80101010u);
        EXPECT_EQ(vslGetPixel(depth.get(), 1, 0), 100u);  // translucent: kept
        EXPECT_EQ(vslGetPixel(dst.get(), 2, 0), 0u);      // behind: untouched
        EXPECT_EQ(vslGetPixel(depth.get(), 2, 0), 5u);
    }
}

TEST(ImageDraw, PaletteSourcesSkipTheKey) {
    for (const ProcessorSet& set : ProcessorSets()) {
        for (uint32_t bits : {8u, 24u, 32u}) {
            for (uint32_t t : {0u, 100u}) {
                SCOPED_TRACE(std::string(set.pName) + " bits " + std::to_string(bits) + " t " +
                             std::to_string(t));
                Image src(formatGray | formatFlagClipping | formatFlagPalette, 4, 1, 8);
                // The key is compared with the index, not with the palette colour. The indexes
                // written below are x + 1, so the pixel at x = 1 is the one skipped.
                src->m_nColorKey = 2;
                for (int i = 0; i < 4; ++i)
                    vslSetPixel(src.get(), i, 0, uint32_t(i + 1));
                // Index 3 sits at x = 2, which is where the checks on got[2] look for this colour.
                src->m_pPalette[3] = 0x00A0B0C0;
                Image dst(bits == 8 ? formatGray : formatRGB, 4, 1, bits);
                vslFillImage(dst.get(),
                             bits == 8 ? 0x77777777 : (bits == 24 ? 0x777777 : 0x77777777));
                // Read back after the fill, so the comparison does not depend on how each depth
                // reports its pixels.
                uint32_t before = vslGetPixel(dst.get(), 1, 0);
                VSLDrawImageParam p = Param(src.get(), 0, t);
                std::vector<uint32_t> got = DrawOnce(set.nWord, p, dst.get());
                EXPECT_EQ(got[1], before);  // index 2 is the key
                // An 8-bit target receives the index itself and not the palette colour, and the
                // transparency of 100 changes nothing.
                if (bits == 8) {
                    EXPECT_EQ(got[0], 1u);
                    EXPECT_EQ(got[2], 3u);
                } else if (t == 0) {
                    // Keyed expansion writes the entry as stored.
                    EXPECT_EQ(got[2] & 0xFFFFFF, 0xA0B0C0u);
                } else {
                    // Target and source are weighted by t and 256 - t and rounded down separately.
                    // For blue at t = 100: (119 * 100) >> 8 = 46 plus (192 * 156) >> 8 = 117 gives
                    // 163.
                    uint32_t want = 0;
                    for (int c = 0; c < 3; ++c)
                        want |= (((0x77 * t) >> 8) + ((Byte(0xA0B0C0, c) * (256 - t)) >> 8))
                                << (8 * c);
                    EXPECT_EQ(got[2] & 0xFFFFFF, want);
                }
            }
        }
    }
    // Through the pipeline (a function mode) the key fetches as 0: Add keeps the target.
    Image src(formatGray | formatFlagClipping, 2, 1, 8), dst(formatARGB, 2, 1, 32);
    src->m_nColorKey = 0;
    vslSetPixel(src.get(), 1, 0, 255);
    vslFillImage(dst.get(), 0x10203040);
    VSLDrawImageParam p = Param(src.get(), paintFunctionAdd);
    std::vector<uint32_t> got = DrawOnce(0, p, dst.get());
    EXPECT_EQ(got[0], 0x10203040u);
    // Index 255 fetches as white and saturates the three colours, while add keeps the target's
    // alpha of 0x10.
    EXPECT_EQ(got[1], 0x10FFFFFFu);
}

// Mask draws: the two builds of the colour table are within 2 of each other;
// each path draws its table's gradient.
TEST(ImageDraw, MaskDrawsOnEverySet) {
    uint32_t plain[256], sse[256];
    // The same colours and transparency go to both builds; the last argument picks the SSE one.
    VSLDraw2D::BuildMaskTable(plain, 0x00102030, 0x00F0E0D0, 40, false);
    VSLDraw2D::BuildMaskTable(sse, 0x00102030, 0x00F0E0D0, 40, true);
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 4; ++c)
            EXPECT_LE(std::abs(int(Byte(plain[i], c)) - int(Byte(sse[i], c))), 2) << i;
    // Coverage 0 must be a fully empty entry, otherwise the area around a mask would be tinted.
    EXPECT_EQ(plain[0], 0u);
    for (uint32_t nFlags : {uint32_t(paintMask), uint32_t(paintMask | paintBlend)}) {
        for (uint32_t bits : {24u, 32u}) {
            std::vector<uint32_t> results;
            for (const ProcessorSet& set : ProcessorSets()) {
                SCOPED_TRACE(std::string(set.pName) + " bits " + std::to_string(bits));
                Image src(formatGray, 16, 16, 8), dst(formatRGB, 16, 16, bits);
                // The 256 pixels hold each coverage value once, in order, so the position in got
                // is also the coverage.
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x)
                        vslSetPixel(src.get(), x, y, uint32_t(y * 16 + x));
                vslFillImage(dst.get(), bits == 24 ? 0x404040 : 0xFF404040);
                VSLDrawImageParam p = Param(src.get(), nFlags, 0);
                // From black to white, so the gradient spans the full range and the last entry
                // should come out near 255.
                p.rgbColor0 = 0x000000;
                p.rgbColor1 = 0xFFFFFF;
                std::vector<uint32_t> got = DrawOnce(set.nWord, p, dst.get());
                EXPECT_EQ(got[0], bits == 24 ? 0x404040u : 0xFF404040u);  // coverage 0
                for (int c = 0; c < 3; ++c)
                    EXPECT_GE(Byte(got[255], c), 253u);  // full coverage
                // The plain set comes first in ProcessorSets and becomes the reference for the
                // others, which may differ by 2 per channel as the tables do.
                if (results.empty())
                    results = got;
                for (size_t i = 0; i < got.size(); ++i)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_LE(std::abs(int(Byte(got[i], c)) - int(Byte(results[i], c))), 2);
            }
        }
    }
}

TEST(ImageDraw, RowCopiesBetweenDepths) {
    Image src24(formatRGB, 3, 2, 24), dst32(formatARGB, 3, 2, 32), src32(formatRGB, 3, 2, 32),
        dst24(formatRGB, 3, 2, 24);
    FillPattern(src24.get(), 4);
    FillPattern(src32.get(), 5);
    std::vector<uint32_t> s24 = Pixels(src24.get()), s32 = Pixels(src32.get());
    for (const ProcessorSet& set : ProcessorSets()) {
        SCOPED_TRACE(set.pName);
        // Going from 24 to 32 bits has to supply an alpha byte, and it is set to 255.
        VSLDrawImageParam p = Param(src24.get());
        std::vector<uint32_t> a = DrawOnce(set.nWord, p, dst32.get());
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(a[i], s24[i] | 0xFF000000u);
        // The same source serves the next two draws: into 24 bits the fourth byte is dropped, into
        // a 32-bit alpha target it is replaced by 255, whatever the pattern had put there.
        p = Param(src32.get());
        std::vector<uint32_t> b = DrawOnce(set.nWord, p, dst24.get());
        for (size_t i = 0; i < b.size(); ++i)
            EXPECT_EQ(b[i], s32[i] & 0xFFFFFF);
        std::vector<uint32_t> c = DrawOnce(set.nWord, p, dst32.get());
        for (size_t i = 0; i < c.size(); ++i)
            EXPECT_EQ(c[i], s32[i] | 0xFF000000u);
    }
}

TEST(ImageDraw, SixteenBitSourcesExpand) {
    Image src(formatRGB, 2, 1, 16), dst(formatARGB, 2, 1, 32);
    // Five bits per channel with red on top. The values expand to red 255, green 41 and blue 8,
    // which is 255 / 31 rounded down.
    vslSetPixel(src.get(), 0, 0, (31 << 10) | (5 << 5) | 1);
    // The top bit lies outside the three channels: the pixel must expand to opaque black.
    vslSetPixel(src.get(), 1, 0, 0x8000);
    // Maximum over a zero target returns the fetched pixel unchanged, which makes the expansion
    // visible.
    VSLDrawImageParam p = Param(src.get(), paintFunctionMax);
    vslFillImage(dst.get(), 0);
    std::vector<uint32_t> got = DrawOnce(0, p, dst.get());
    EXPECT_EQ(got[0], Pack(8, 41, 255, 255));
    EXPECT_EQ(got[1], 0xFF000000u);
}

TEST(ImageDraw, OtherTargetDepthsGoThroughConversion) {
    Image src(formatRGB, 4, 4, 32), dst(formatRGB, 4, 4, 16);
    vslFillImage(src.get(), 0xFFFF0000);  // pure red
    vslFillImage(dst.get(), 0);
    VSLDrawImageParam p = Param(src.get());
    std::vector<uint32_t> got = DrawOnce(0, p, dst.get());
    // A 16-bit target keeps red in bits 10 to 14, and full red must survive the conversion as 31.
    EXPECT_EQ((got[0] >> 10) & 31, 31u);
    // Transformed draws to such targets have no routine.
    const float m[4] = {2, 0, 0, 2};
    p.pMatrix = m;
    // Starts at the success value, so the 1 checked below has to come from the refused
    // preparation.
    int n = 0;
    DrawOnce(0, p, dst.get(), &n);
    EXPECT_EQ(n, 1);
}

// Transformed draws: a 2x scale samples the nearest texel; outside texels
// repeat the edge; the sets agree except for smooth stretch.
TEST(ImageDraw, TransformedNearestScale) {
    Image src(formatARGB, 4, 4, 32);
    FillPattern(src.get(), 11);
    // At alpha 255 the default write keeps nothing of the target, so the expected pixel is the
    // texel itself.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            vslSetPixel(src.get(), x, y, vslGetPixel(src.get(), x, y) | 0xFF000000u);
    // A 2x2 matrix that doubles both axes. Four texels cover eight pixels, columns 2 to 9 once x =
    // 2 is added.
    const float m[4] = {2, 0, 0, 2};
    for (const ProcessorSet& set : ProcessorSets()) {
        SCOPED_TRACE(set.pName);
        Image dst(formatARGB, 12, 12, 32);
        vslFillImage(dst.get(), 0);
        VSLDrawImageParam p = Param(src.get());
        p.x = 2;
        p.y = 1;
        p.pMatrix = m;
        DrawOnce(set.nWord, p, dst.get());
        // Row r of the outline is sampled at y = r: the rows 1 < r <= 9
        // show texel rows (r - 1) / 2, the last one clamped to the edge.
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x) {
                uint32_t got = vslGetPixel(dst.get(), x, y);
                bool inside = x >= 2 && x < 10 && y >= 2 && y <= 9;
                // Row 2 shows texel row 0, rows 3 and 4 show row 1, rows 5 and 6 show row 2, and
                // rows 7 to 9 show row 3: at y = 9 the quotient is 4 and is clamped. For rows
                // outside the outline the value is not used.
                int ty = (y - 1) / 2 > 3 ? 3 : (y - 1) / 2;
                uint32_t want = inside ? vslGetPixel(src.get(), (x - 2) / 2, ty) : 0;
                ASSERT_EQ(got, want) << x << "," << y;
            }
    }
}

TEST(ImageDraw, TransformedBilinearFollowsTheFormula) {
    Image src(formatARGB, 3, 3, 32);
    FillPremultiplied(src.get(), 21);
    // Three texels at 3.5 cover 10.5 pixels, which is why the comparison below runs over 11 rows
    // and columns of the 12.
    const float m[4] = {3.5f, 0, 0, 3.5f};
    std::vector<uint32_t> simd, plain;
    for (uint32_t word : {uint32_t(VSL_PROCESSOR_MMX), 0u}) {
        Image dst(formatARGB, 12, 12, 32);
        vslFillImage(dst.get(), 0);
        // Move at transparency 0 stores the fetched line unchanged, so the target can be compared
        // directly with the output of the fetch routine.
        VSLDrawImageParam p = Param(src.get(), paintSmoothStretch | paintFunctionMove);
        p.pMatrix = m;
        (word ? simd : plain) = DrawOnce(word, p, dst.get());
    }
    // Without MMX smooth stretch samples nearest; with it the bilinear
    // formula. Check the bilinear pixels against the scalar routine.
    VSLDraw2DState st{};
    // A state filled by hand with just the source, the step and the position, enough to call the
    // fetch without preparing a draw.
    st.sourceView = *src.get();
    st.ppSourceRows = src->m_ppRows;
    // Source distance per target pixel in 16.16 fixed point: 65536 / 3.5 = 18724.6, rounded to
    // 18725.
    const int32_t step = int32_t(65536 / 3.5 + 0.5);
    st.dudx = step;
    int nDiffer = 0;
    for (int y = 0; y < 11; ++y) {
        // The fetch advances the position as it goes, so each row has to start again at the left
        // edge.
        st.u = 0;
        // Equals y * step, so row 2 starts at 37450. The 64-bit product keeps the intermediate
        // value from overflowing.
        st.v = int32_t(((int64_t(y) * 65536) * step) >> 16);
        uint32_t line[11];
        VSLDraw2D::FetchBilinearPlain32(&st, nullptr, line, 11);
        for (int x = 0; x < 11; ++x) {
            ASSERT_EQ(simd[size_t(y * 12 + x)], line[x]) << x << "," << y;
            nDiffer += simd[size_t(y * 12 + x)] != plain[size_t(y * 12 + x)];
        }
    }
    // Guards the test itself: if both draws had sampled the nearest texel, the two results would
    // be equal.
    EXPECT_GT(nDiffer, 0);
}

// Sources beyond the SIMD limits take the plain fetches and give the same
// pixels.
TEST(ImageDraw, WideSourcesTakeThePlainFetch) {
    Image src(formatARGB, 40000, 2, 32);
    ASSERT_NE(src.get(), nullptr);
    // Marks scattered texels of row 1 with their own column, so that a sample taken from a wrong
    // column can be recognised.
    for (int x = 0; x < 40000; x += 997)
        vslSetPixel(src.get(), x, 1, 0xFF000000u | uint32_t(x));
    // Shrinks 40000 columns to 40 pixels, so the draw steps about 1000 texels per pixel and
    // reaches far into the row.
    const float m[4] = {0.001f, 0, 0, 1};
    std::vector<uint32_t> a, b;
    for (uint32_t word : {uint32_t(VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE), 0u}) {
        Image dst(formatARGB, 64, 4, 32);
        vslFillImage(dst.get(), 0);
        VSLDrawImageParam p = Param(src.get());
        p.pMatrix = m;
        (word ? a : b) = DrawOnce(word, p, dst.get());
    }
    EXPECT_EQ(a, b);
}

TEST(ImageDraw, PolygonDrawUsesTheOutline) {
    Image src(formatARGB, 8, 8, 32), dst(formatARGB, 8, 8, 32);
    vslFillImage(src.get(), 0xFFFFFFFF);
    vslFillImage(dst.get(), 0);
    // The right triangle below the line x + y = 8 in target coordinates. Pixel 1,1 is well inside
    // and 7,7 well outside, so the checks do not depend on how edge pixels are treated.
    VSLFloatPoint tri[3] = {{0, 0}, {8, 0}, {0, 8}};
    VSLDrawImageParam p = Param(src.get(), paintPolygon);
    p.countVertex = 3;
    p.pVertices = tri;
    DrawOnce(0, p, dst.get());
    EXPECT_EQ(vslGetPixel(dst.get(), 1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(vslGetPixel(dst.get(), 7, 7), 0u);
}

// Random matrices, positions and source rectangles: no fault, nothing
// outside the clip changes.
TEST(ImageDraw, RandomTransformedDrawsStayInsideTheClip) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> f(-4, 4);
    Image src(formatARGB, 9, 7, 32);
    FillPremultiplied(src.get(), 1);
    for (int i = 0; i < 300; ++i) {
        Image dst(formatARGB, 20, 15, 32);
        vslFillImage(dst.get(), 0x12345678);
        // The right and bottom edges count as allowed in the check below: column 16 and row 11 may
        // change.
        VSLIntRect clip{3, 2, 16, 11};
        ProcessorWord word(ProcessorSets()[rng() % 4].nWord);
        Draw d(dst.get(), &clip);
        const float m[4] = {f(rng), f(rng), f(rng), f(rng)};
        // The rectangle may start before the 9x7 source, end beyond it, or have its edges
        // reversed.
        VSLIntRect sr{int32_t(rng() % 12) - 2, int32_t(rng() % 10) - 2, int32_t(rng() % 12),
                      int32_t(rng() % 10)};
        // The mask admits function indexes 0, 2, 8 and 10 along with most of the low flag bits.
        // The transparency goes up to 299, past the 256 at which a draw disappears.
        VSLDrawImageParam p = Param(src.get(), uint32_t(rng()) & 0x8A0000F7u, rng() % 300);
        p.x = int32_t(rng() % 40) - 10;
        p.y = int32_t(rng() % 40) - 10;
        // p stores pointers to m and sr, which live until the end of the iteration and so outlast
        // both preparation and run.
        p.pMatrix = m;
        p.pSourceRect = (rng() & 1) ? &sr : nullptr;
        // A refusal is an acceptable outcome for random input; the target must then be unchanged,
        // which the loop below still checks.
        if (vslPrepareImageDraw(d.get(), &p) == 0)
            vslRunImageDraw(d.get());
        for (int y = 0; y < 15; ++y)
            for (int x = 0; x < 20; ++x)
                if (x < 3 || x > 16 || y < 2 || y > 11) {
                    ASSERT_EQ(vslGetPixel(dst.get(), x, y), 0x12345678u) << i;
                }
    }
}

// The SIMD stage routines against the plain ones on random runs: fetches at
// random positions and steps (inside, across and outside the edges), and the
// writes at every target alignment.
TEST(ImageDraw, SimdStagesEqualPlain) {
    std::mt19937 rng(99);
    Image src(formatARGB, 37, 23, 32);
    FillPremultiplied(src.get(), 4);
    // One state per routine, over the same source, because each fetch moves the position in its
    // own state.
    VSLDraw2DState a{}, b{};
    a.sourceView = b.sourceView = *src.get();
    a.ppSourceRows = b.ppSourceRows = src->m_ppRows;
    uint32_t la[200], lb[200];
    for (int i = 0; i < 2000; ++i) {
        // From 5 texels left of the source to 45, against a width of 37. v likewise runs from -3
        // to 27 against a height of 23.
        const int32_t u = int32_t(rng() % (50 << 16)) - (5 << 16);
        const int32_t v = int32_t(rng() % (30 << 16)) - (3 << 16);
        const int32_t du = int32_t(rng() % (4 << 16)) - (2 << 16);
        // Odd runs stay on one source row and even runs climb or fall by up to half a texel per
        // pixel, so both unrotated and slanted lines are covered.
        const int32_t dv = (i & 1) ? 0 : int32_t(rng() % (1 << 16)) - (1 << 15);
        // At most 199 pixels, which fits the buffers, and sometimes 0, which must write nothing
        // and leave the position alone.
        const int n = int(rng() % 200);
        a.u = b.u = u, a.v = b.v = v, a.dudx = b.dudx = du, a.dvdx = b.dvdx = dv;
        VSLDraw2D::FetchBilinearSimd32(&a, nullptr, la, n);
        VSLDraw2D::FetchBilinearPlain32(&b, nullptr, lb, n);
        ASSERT_EQ(std::vector<uint32_t>(la, la + n), std::vector<uint32_t>(lb, lb + n)) << i;
        // The end position matters as much as the pixels, as a caller may go on from it with the
        // next run.
        ASSERT_EQ(a.u, b.u);
        ASSERT_EQ(a.v, b.v);
        // The bilinear fetches have moved both positions, so they are put back before the nearest
        // fetches; the steps are still set.
        a.u = b.u = u, a.v = b.v = v;
        VSLDraw2D::FetchNearestSimd32(&a, nullptr, la, n);
        VSLDraw2D::FetchNearestPlain32(&b, nullptr, lb, n);
        ASSERT_EQ(std::vector<uint32_t>(la, la + n), std::vector<uint32_t>(lb, lb + n)) << i;
    }
    // Writes: every offset and length up to 40 pixels.
    using Fn = void (*)(VSLDraw2DState*, const uint32_t*, uint8_t*, uint32_t*, int);
    const std::pair<Fn, Fn> pairs[] = {
        {VSLDraw2D::BlendSimd32, VSLDraw2D::BlendPlain32},
        {VSLDraw2D::AddSimd32, VSLDraw2D::AddPlain32},
        {VSLDraw2D::ScaledBlendSimd32, VSLDraw2D::ScaledBlendPlain32}};
    // Both routines of a pair are given the state a, so the transparency and the tables are set up
    // on it once, before the loops.
    a.nTransparency = 77;
    VSLDraw2D::BuildScaleTables(&a, 77);
    for (const auto& [simd, plain] : pairs) {
        // The four places a 32-bit pixel can take within a 16-byte block. They are true alignments
        // because the arrays below are aligned to 16.
        for (int offset = 0; offset < 16; offset += 4) {
            for (int n = 0; n <= 40; ++n) {
                alignas(16) uint8_t da[200], db[200];
                for (uint8_t& x : da)
                    x = uint8_t(rng());
                std::memcpy(db, da, sizeof da);
                // Mixed pixels, all opaque, or transparent and opaque runs.
                for (int k = 0; k < n; ++k) {
                    const uint32_t r = rng();
                    // The length picks the mix: a remainder of 1 is fully opaque, 2 alternates
                    // four opaque pixels with four empty ones, and 0 is random with about one
                    // pixel in five empty. Uniform groups and mixed ones are thus both met.
                    la[k] = n % 3 == 1   ? (r | 0xFF000000u)
                            : n % 3 == 2 ? ((k / 4) % 2 ? 0 : (r | 0xFF000000u))
                                         : (r % 5 == 0 ? 0 : r);
                }
                simd(&a, la, da + offset, nullptr, n);
                plain(&a, la, db + offset, nullptr, n);
                // Compares the whole buffers, so a write before the offset or past the end of the
                // run is noticed too. The longest run ends at byte 12 + 160 = 172 of 200.
                ASSERT_EQ(0, std::memcmp(da, db, sizeof da)) << offset << " " << n;
            }
        }
    }
}

// 8-bit targets: function modes 0-5 on the grey byte and the source's blue.
TEST(ImageDraw, GreyTargetFunctionModes) {
    for (uint32_t idx = 0; idx < 6; ++idx) {
        SCOPED_TRACE(idx);
        Image src(formatARGB, 16, 2, 32), dst(formatGray, 16, 2, 8);
        FillPattern(src.get(), 31 + idx);
        FillPattern(dst.get(), 41 + idx);
        // A grey pixel is read as a plain byte value, so it lies in channel 0, where the formula
        // pairs it with the source's blue.
        std::vector<uint32_t> s = Pixels(src.get()), d0 = Pixels(dst.get());
        VSLDrawImageParam p = Param(src.get(), 0x80000000u | (idx << 24));
        std::vector<uint32_t> got = DrawOnce(0, p, dst.get());
        for (size_t i = 0; i < got.size(); ++i) {
            // The 32-bit formula on B gives the grey result for 0-3; 4 and 5
            // compare the grey byte with B.
            uint32_t want = Byte(RefFunction(idx, d0[i], s[i], 0), 0);
            ASSERT_EQ(got[i], want) << i;
        }
    }
}

// 24-bit targets: copy, blend and scaled blend of the three colour bytes.
TEST(ImageDraw, TwentyFourBitDefaultWrites) {
    for (uint32_t t : {0u, 90u}) {
        for (const ProcessorSet& set : ProcessorSets()) {
            SCOPED_TRACE(std::string(set.pName) + " t " + std::to_string(t));
            // Rows of 13 pixels take 39 bytes, so three-byte pixels fall on changing alignments
            // and a tail remains.
            Image src(formatARGB, 13, 3, 32), dst(formatRGB, 13, 3, 24);
            FillPremultiplied(src.get(), 8);
            FillPattern(dst.get(), 12);
            std::vector<uint32_t> s = Pixels(src.get()), d0 = Pixels(dst.get());
            VSLDrawImageParam p = Param(src.get(), paintBlend, t);
            std::vector<uint32_t> got = DrawOnce(set.nWord, p, dst.get());
            for (size_t i = 0; i < got.size(); ++i) {
                const uint32_t sp = t ? Scale(s[i], t) : s[i];
                // The formula also computes an alpha, which a 24-bit target cannot store, so it is
                // masked off.
                ASSERT_EQ(got[i], RefBlend(d0[i], sp) & 0xFFFFFF) << i;
            }
        }
    }
}

// A fixed position with a fraction is drawn through the rasteriser only
// with smooth stretch (and without unsmooth stretch); else it is rounded.
TEST(ImageDraw, FixedPositionRounding) {
    Image src(formatRGB, 2, 2, 32);
    vslFillImage(src.get(), 0xFF808080);
    struct Case {
        uint32_t nFlags;
        int32_t x;
        bool bTransformed;
    };
    // Positions are in 16.16 fixed point: 0x18000 is 1.5 and 0x20000 is 2. The last case has
    // smooth stretch but no fraction and therefore needs no rasteriser.
    const Case cases[] = {
        {paintFixedPosition, 0x18000, false},
        {paintFixedPosition | paintSmoothStretch, 0x18000, true},
        {paintFixedPosition | paintSmoothStretch | paintUnsmoothStretch, 0x18000, false},
        {paintFixedPosition | paintSmoothStretch, 0x20000, false}};
    for (const Case& c : cases) {
        Image dst(formatRGB, 8, 8, 32);
        Draw d(dst.get());
        VSLDrawImageParam p = Param(src.get(), c.nFlags);
        p.x = c.x;
        ASSERT_EQ(vslPrepareImageDraw(d.get(), &p), 0);
        // Preparation leaves its choice in nDrawFlags, so the path can be checked before anything
        // is drawn.
        EXPECT_EQ((d->nDrawFlags & paintTransformed) != 0, c.bTransformed) << std::hex << c.nFlags;
        // The three untransformed cases share one check, since 1.5 rounded and 2 both put the left
        // edge at column 2.
        if (!c.bTransformed) {
            vslFillImage(dst.get(), 0);
            vslRunImageDraw(d.get());
            EXPECT_EQ(vslGetPixel(dst.get(), 2, 0), 0xFF808080u);  // 1.5 rounds half up to 2
            EXPECT_EQ(vslGetPixel(dst.get(), 1, 0), 0u);
        }
    }
}

// Transformed fetches of every source depth sample what the untransformed
// fetch of the same texel gives.
TEST(ImageDraw, TransformedFetchesOfEveryDepth) {
    struct Case {
        uint32_t nFormat, nBits;
    };
    const Case cases[] = {{formatRGB, 24},
                          {formatRGB, 16},
                          {formatGray, 8},
                          {formatGray | formatFlagClipping, 8},
                          {formatARGB, 32}};
    const float m[4] = {2, 0, 0, 2};
    for (const Case& c : cases) {
        for (const ProcessorSet& set : ProcessorSets()) {
            SCOPED_TRACE(std::to_string(c.nBits) + " " + set.pName);
            Image src(c.nFormat, 4, 4, c.nBits);
            FillPattern(src.get(), 3 + c.nBits);
            // Uses the value of a texel as the key, so the clipping case has at least one pixel
            // that is keyed out.
            src->m_nColorKey = vslGetPixel(src.get(), 1, 1);
            // Reference: the untransformed draw through the pipeline (Max
            // over a zero target gives the fetched pixel).
            Image ref(formatARGB, 4, 4, 32), dst(formatARGB, 12, 12, 32);
            vslFillImage(ref.get(), 0);
            vslFillImage(dst.get(), 0);
            VSLDrawImageParam p = Param(src.get(), paintFunctionMax);
            DrawOnce(set.nWord, p, ref.get());
            // Only the matrix and the position are added to the same parameters, so a difference
            // between the two draws comes from the transformed fetch.
            p.pMatrix = m;
            p.x = 2;
            p.y = 1;
            DrawOnce(set.nWord, p, dst.get());
            // The same area and the same clamped texel row as in TransformedNearestScale: columns
            // 2 to 9 and rows 2 to 9.
            for (int y = 2; y <= 9; ++y)
                for (int x = 2; x < 10; ++x) {
                    int ty = (y - 1) / 2 > 3 ? 3 : (y - 1) / 2;
                    ASSERT_EQ(vslGetPixel(dst.get(), x, y), vslGetPixel(ref.get(), (x - 2) / 2, ty))
                        << x << "," << y;
                }
        }
    }
}

}  // namespace
