// Every apply, function, default and depth stage, the linear gradient row
// and the bilinear sampler against a reference that transcribes its formula
// pixel by pixel, on random rows, for the plain, SSE2 and (where the
// processor has it) AVX2 stage sets.
#include "common/image/paint/mgl_paint_stages.h"

#include <gtest/gtest.h>

#include "common/kernels/vsl_processor.h"
#include "common/image/mgl_pixel_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace MirelGL;

namespace {

// Channel c of a pixel, counted from the low byte: 0 is blue, 1 green, 2 red and 3 alpha.
uint32_t C(uint32_t p, int c) {
    return (p >> (8 * c)) & 0xFF;
}
// Does not mask its inputs: a value above 255 would spill into the next channel, so sums are
// saturated before they get here.
uint32_t Pack(const uint32_t (&v)[4]) {
    return v[0] | (v[1] << 8) | (v[2] << 16) | (v[3] << 24);
}
uint32_t Sat(uint32_t x) {
    return std::min(x, 255u);
}

// The reference for one stage context: transparency t from 0 to 256, the colour parameter, the
// depth z of the row and the palette. It handles one pixel at a time, so the vector sets have
// simple code to be held against.
struct Ref {
    uint32_t t = 0, color = 0;
    float z = 0;
    uint32_t palette[256] = {};
    // The shares of new and old colour. At t = 128 a value of 255 gives 127 in both, so the two
    // add up to 254: each product is truncated on its own.
    uint32_t op(uint32_t i) const { return (i * (256 - t)) >> 8; }
    uint32_t tr(uint32_t i) const { return (i * t) >> 8; }

    uint32_t Over(uint32_t d, uint32_t s) const {
        uint32_t r[4];
        for (int c = 0; c < 3; ++c)
            r[c] = Sat(C(s, c) + ((C(d, c) * (256 - C(s, 3))) >> 8));
        // Alpha is built from what both layers let through. It stays 255 over an opaque target and
        // becomes 255 under a source alpha of 255.
        r[3] = 255 - (((255 - C(d, 3)) * (256 - C(s, 3))) >> 8);
        return Pack(r);
    }
    uint32_t Apply(int kind, uint32_t s) const {
        // Starts as the source pixel, so kinds that loop over three channels keep its alpha.
        uint32_t r[4] = {C(s, 0), C(s, 1), C(s, 2), C(s, 3)};
        switch (kind) {
            case paintStageColorAdd:
                // Adding 1 to alpha makes 255 add the whole colour, while alpha 0 adds nothing.
                for (int c = 0; c < 3; ++c)
                    r[c] = Sat(C(s, c) + ((C(color, c) * (C(s, 3) + 1)) >> 8));
                return Pack(r);
            case paintStageColorMul:
                // A parameter channel of 255 leaves its channel as it is, since c * 256 >> 8 = c.
                for (int c = 0; c < 4; ++c)
                    r[c] = (C(s, c) * (C(color, c) + 1)) >> 8;
                return Pack(r);
            case paintStageAlphaMul:
                for (int c = 0; c < 3; ++c)
                    r[c] = (C(s, c) * (C(s, 3) + 1)) >> 8;
                return Pack(r);
            case paintStageColorMask:
                // Alpha takes no part in the comparison. A match becomes 0 in all four channels,
                // which the Over blends treat as nothing to draw.
                return (s & 0xFFFFFF) == (color & 0xFFFFFF) ? 0 : s;
            case paintStagePalette:
                // The lowest channel serves as the index, so it cannot leave the 256 entries.
                return palette[C(s, 0)];
            default:  // Transparency
                // Alpha is scaled along with the colours, which keeps a premultiplied pixel
                // premultiplied.
                for (int c = 0; c < 4; ++c)
                    r[c] = op(C(s, c));
                return Pack(r);
        }
    }
    // Returns the new target; *pz the new depth.
    uint32_t Blend(int kind, uint32_t d, uint32_t s, float* pz) const {
        // Starts as the target pixel, so the kinds that go through rgb below keep the target's
        // alpha.
        uint32_t r[4] = {C(d, 0), C(d, 1), C(d, 2), C(d, 3)};
        auto rgb = [&](auto f) {
            for (int c = 0; c < 3; ++c)
                r[c] = f(C(d, c), C(s, c));
            return Pack(r);
        };
        switch (kind) {
            case paintStageAdd:
                return rgb([](uint32_t x, uint32_t y) { return Sat(x + y); });
            case paintStageSub:
                // Stops at 0; an unsigned difference would wrap round.
                return rgb([](uint32_t x, uint32_t y) { return x >= y ? x - y : 0u; });
            case paintStageMul:
                return rgb([](uint32_t x, uint32_t y) { return ((y + 1) * x) >> 8; });
            case paintStageDiv:
                return rgb([](uint32_t x, uint32_t y) {
                    // The table factor 16384 / (255 - y) with the shift by 6 amounts to x * 256 /
                    // (255 - y). At y = 127 the factor is 128, which doubles x. The max avoids a
                    // division by zero at y = 255.
                    return Sat((x * (16384 / std::max(1u, 255 - y))) >> 6);
                });
            case paintStageMax:
                // Max and min take alpha as a fourth channel, unlike the arithmetic kinds above.
                for (int c = 0; c < 4; ++c)
                    r[c] = std::max(C(d, c), C(s, c));
                return Pack(r);
            case paintStageMin:
                for (int c = 0; c < 4; ++c)
                    r[c] = std::min(C(d, c), C(s, c));
                return Pack(r);
            case paintStageScreen:
                return rgb([](uint32_t x, uint32_t y) {
                    // At y = 0 the result is x itself, and at y = 255 it is 255.
                    return 255 - ((((255 - y) + 1) * (255 - x)) >> 8);
                });
            case paintStageMove:
                return s;
            case paintStageMoveTransparent:
                // The two shares cannot exceed 255 together, so no saturation is needed. Alpha is
                // mixed in the same way.
                for (int c = 0; c < 4; ++c)
                    r[c] = op(C(s, c)) + tr(C(d, c));
                return Pack(r);
            case paintStageMultipleByAlpha:
                // Source alpha says how much of the target remains: 255 keeps it whole below the
                // added colour, 0 replaces it.
                for (int c = 0; c < 3; ++c)
                    r[c] = Sat(C(s, c) + ((C(d, c) * (C(s, 3) + 1)) >> 8));
                r[3] = (C(d, 3) * (C(s, 3) + 1)) >> 8;
                return Pack(r);
            case paintStageDstAlphaMask: {
                // A shortcut with no effect on the result: at target alpha 0 each product below is
                // at most 255 >> 8 = 0, and a zero source changes nothing.
                if (C(d, 3) == 0)
                    return d;
                uint32_t m[4];
                for (int c = 0; c < 4; ++c)
                    m[c] = (C(s, c) * (C(d, 3) + 1)) >> 8;
                const uint32_t sm = Pack(m);
                if (sm == 0)
                    return d;
                // The target's alpha limits the source and is itself kept, since only three
                // channels are written.
                for (int c = 0; c < 3; ++c)
                    r[c] = Sat(m[c] + ((C(d, c) * (256 - m[3])) >> 8));
                return Pack(r);
            }
            case paintStageCopyOpaque:
                return s | 0xFF000000u;
            case paintStageCopyTransparent:
                for (int c = 0; c < 3; ++c)
                    r[c] = op(C(s, c)) + tr(C(d, c));
                // The source counts as opaque: t = 0 gives alpha 255 and t = 256 keeps the
                // target's.
                r[3] = 255 - tr(255 - C(d, 3));
                return Pack(r);
            case paintStageOver:
                if (s == 0)
                    return d;
                // Alpha 254 counts as opaque. This differs from the formula, in which a target
                // channel of 128 or more would still add 1, so the stages must have the same
                // threshold.
                if (C(s, 3) >= 254)
                    return s | 0xFF000000u;
                return Over(d, s);
            case paintStageOverTransparent: {
                if (s == 0)
                    return d;
                uint32_t m[4];
                // Transparency scales the source before blending, and the threshold of 254 is not
                // applied here. Even at t = 0 a source alpha of 254 goes through the formula.
                for (int c = 0; c < 4; ++c)
                    m[c] = (C(s, c) * (256 - t)) >> 8;
                return Over(d, Pack(m));
            }
            case paintStageDepthOver:
                // A pixel passes when the stored depth is greater than or equal to the row's.
                // Written as a negation, so a NaN depth fails.
                if (!(*pz >= z) || s == 0)
                    return d;
                if (C(s, 3) >= 254) {
                    *pz = z;
                    return s | 0xFF000000u;
                }
                // A translucent pixel blends but leaves the stored depth alone; only an opaque one
                // takes the place in the depth row.
                return Over(d, s);
            default:  // DepthCopy
                // Unlike the blend above, this writes colour and depth wherever the test passes,
                // even for a source of 0.
                if (*pz >= z) {
                    *pz = z;
                    return s;
                }
                return d;
        }
    }
};

// Random pixels with the values that matter often: 0, alpha 0, 254, 255.
uint32_t RandomPixel(std::mt19937& rng) {
    const uint32_t v = rng();
    switch (rng() % 8) {
        case 0:
            return 0;
        case 1:
            return v & 0x00FFFFFF;
        case 2:
            // The lowest alpha bit stays random, which gives 254 or 255, both sides of the opaque
            // shortcut's threshold.
            return v | 0xFE000000u;
        case 3:
            return v | 0xFF000000u;
        case 4:
            // Colours of 254 or 255 with a random alpha, to reach saturation and the last entries
            // of the division table.
            return 0x00FEFEFE | (v & 0xFF010101);
        default:
            return v;
    }
}

// The plain and SSE2 sets are always included; AVX2 joins when its getter gives a set. Each test
// loops over this list, so a new set is covered once it is added here.
std::vector<const MGLPaintStageSet*> Sets() {
    std::vector<const MGLPaintStageSet*> sets = {&mglPaintStagesPlain(), &mglPaintStagesSse2()};
    if (const MGLPaintStageSet* pAvx2 = mglPaintStagesAvx2())
        sets.push_back(pAvx2);
    return sets;
}

// stop a (256 - w) + stop b w, channel by channel, each product >> 8.
uint32_t RefMix(uint32_t a, uint32_t b, uint32_t w) {
    uint32_t r[4];
    // Each product is cut before the sum: 255 mixed with 255 at w = 128 gives 127 + 127 = 254. At
    // w = 0 the first pixel comes through unchanged.
    for (int c = 0; c < 4; ++c)
        r[c] = Sat(((C(a, c) * (256 - w)) >> 8) + ((C(b, c) * w) >> 8));
    return Pack(r);
}

// The linear gradient's pixel at column x: c = round(position 65536),
// halves away from zero; NaN and infinite positions count as 0.
uint32_t RefLinear(const MGLPaintLinearRow& g, int32_t x) {
    const double cd = (g.base + (x - g.x0) * g.gx) * 65536.0;
    // The bound makes the conversion to int64_t defined for huge positions. It also lies below
    // 2^52, where a double can still hold the half added next.
    double v = std::isfinite(cd) ? std::clamp(cd, -4.0e15, 4.0e15) : 0.0;
    // Half a step rounds to 1 and minus half a step to -1, where a plain floor(v + 0.5) would give
    // 0 for the latter.
    v = v >= 0 ? std::floor(v + 0.5) : -std::floor(0.5 - v);
    const auto c = static_cast<int64_t>(v);
    // The shift rounds down, so a position just below 0 gives -1 and takes the first stop. With
    // one stop last is 0, and one of the two returns is always taken before i + 1 is read.
    const int64_t i = c >> 16, last = static_cast<int64_t>(g.nStops) - 1;
    if (i < 0)
        return g.pStops[0];
    if (i >= last)
        return g.pStops[last];
    // The weight is the upper eight bits of the fraction. Position 1.5 is 98304, which gives i = 1
    // and a weight of 128.
    return RefMix(g.pStops[i], g.pStops[i + 1], static_cast<uint32_t>((c >> 8) & 0xFF));
}

// The bilinear sample at (u, v), 16.16, edges clamped.
uint32_t RefBilinear(const std::vector<uint32_t>& img, int32_t w, int32_t h, int64_t u, int64_t v) {
    auto clamp = [](int64_t c, int32_t size) { return std::clamp<int64_t>(c, 0, size - 1); };
    const int64_t x0 = clamp(u >> 16, w), y0 = clamp(v >> 16, h);
    // The neighbour is taken from the clamped column, while the weight below comes from the
    // unclamped u. At u = -0.5 this mixes columns 0 and 1 half and half. At the far edge both
    // columns are the same.
    const int64_t x1 = clamp(x0 + 1, w), y1 = clamp(y0 + 1, h);
    const auto fx = static_cast<uint32_t>((u >> 8) & 0xFF);
    const auto fy = static_cast<uint32_t>((v >> 8) & 0xFF);
    auto p = [&](int64_t x, int64_t y) { return img[static_cast<size_t>(y * w + x)]; };
    // Two mixes along the rows, then one between them. The order matters, because each mix
    // truncates.
    return RefMix(RefMix(p(x0, y0), p(x1, y0), fx), RefMix(p(x0, y1), p(x1, y1), fx), fy);
}

}  // namespace

TEST(MGLPaintStages, ApplyStagesMatchTheFormulas) {
    // A fixed seed, so a failure comes back with the same rows on the next run.
    std::mt19937 rng(5);
    for (const MGLPaintStageSet* set : Sets()) {
        for (int kind = 0; kind < paintStageApplyCount; ++kind) {
            for (int round = 0; round < 40; ++round) {
                Ref ref;
                // The modulus is 257 because 256, full transparency, is a legal value.
                ref.t = rng() % 257;
                ref.color = rng();
                for (auto& e : ref.palette)
                    e = rng();
                // The stages get the two shares as tables. Each entry fits a byte, since neither
                // share exceeds its input.
                uint8_t op[256], tr[256];
                for (uint32_t i = 0; i < 256; ++i) {
                    op[i] = static_cast<uint8_t>(ref.op(i));
                    tr[i] = static_cast<uint8_t>(ref.tr(i));
                }
                const MGLPaintStageContext ctx{ref.t, 0.0f, ref.color, op, tr, ref.palette};
                // Lengths from 0 to 69 cover the empty row, rows shorter than a vector and the
                // leftover pixels after whole vectors.
                const size_t n = rng() % 70;
                std::vector<uint32_t> row(n);
                for (auto& p : row)
                    p = RandomPixel(rng);
                // A random pixel would hardly ever equal the mask colour, so the first is made to
                // match, with an alpha of its own.
                if (kind == paintStageColorMask && n > 0)
                    row[0] = (ref.color & 0xFFFFFF) | (rng() << 24);
                std::vector<uint32_t> want = row;
                for (auto& p : want)
                    p = ref.Apply(kind, p);
                // Apply stages work in place, so the wanted row was computed from a copy
                // beforehand.
                set->apply[kind](ctx, row.data(), n);
                ASSERT_EQ(row, want) << set->pName << " apply " << kind;
            }
        }
    }
}

TEST(MGLPaintStages, BlendStagesMatchTheFormulas) {
    std::mt19937 rng(9);
    for (const MGLPaintStageSet* set : Sets()) {
        for (int kind = 0; kind < paintStageBlendCount; ++kind) {
            for (int round = 0; round < 60; ++round) {
                Ref ref;
                ref.t = rng() % 257;
                // Five possible depths make ties frequent, and a tie has to pass the depth test.
                ref.z = static_cast<float>(rng() % 5);
                uint8_t op[256], tr[256];
                for (uint32_t i = 0; i < 256; ++i) {
                    op[i] = static_cast<uint8_t>(ref.op(i));
                    tr[i] = static_cast<uint8_t>(ref.tr(i));
                }
                const MGLPaintStageContext ctx{ref.t, ref.z, 0, op, tr, ref.palette};
                const size_t n = rng() % 70;
                std::vector<uint32_t> s(n), d(n);
                std::vector<float> z(n);
                for (size_t i = 0; i < n; ++i) {
                    s[i] = RandomPixel(rng);
                    d[i] = RandomPixel(rng);
                    z[i] = static_cast<float>(rng() % 5);
                }
                std::vector<uint32_t> want = d;
                std::vector<float> wantZ = z;
                // Changes wantZ only for the two depth kinds. For the others the comparison below
                // proves that the stage left the depth row alone.
                for (size_t i = 0; i < n; ++i)
                    want[i] = ref.Blend(kind, d[i], s[i], &wantZ[i]);
                set->blend[kind](ctx, d.data(), z.data(), s.data(), n);
                ASSERT_EQ(d, want) << set->pName << " blend " << kind;
                ASSERT_EQ(z, wantZ) << set->pName << " blend " << kind;
            }
        }
    }
}

TEST(MGLPaintStages, EdgeValues) {
    const MGLPaintStageSet& st = mglPaintStagesPlain();
    uint8_t op[256], tr[256];
    for (uint32_t i = 0; i < 256; ++i) {
        // At t = 256 the new share is 0 and the old share is the value itself, as the formulas of
        // Ref give.
        op[i] = 0;  // t = 256
        tr[i] = static_cast<uint8_t>(i);
    }
    const MGLPaintStageContext ctx{256, 0.0f, 0, op, tr, nullptr};
    // Over with source alpha 254 writes the source with alpha 255.
    uint32_t d = 0xFF102030, s = 0xFE405060;
    // Depth is passed as null here, as this blend does not use it.
    st.blend[paintStageOver](ctx, &d, nullptr, &s, 1);
    EXPECT_EQ(d, 0xFF405060u);
    // Div with a source channel of 254 or 255 saturates any d >= 1.
    d = 0xFF010101;
    s = 0xFFFEFFFE;
    // Each channel of 1 is multiplied by 16384 and shifted by 6, which gives 256 and saturates to
    // 255. The target's alpha was 255 already.
    st.blend[paintStageDiv](ctx, &d, nullptr, &s, 1);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    // The table is indexed by the source channel; 254 and 255 share the divisor 1.
    EXPECT_EQ(mglPaintDivTable()[254], 16384u);
    EXPECT_EQ(mglPaintDivTable()[255], 16384u);
    // Transparency 256 with the default opaque blend leaves the colour.
    d = 0x80123456;
    s = 0xFFFFFFFF;
    st.blend[paintStageCopyTransparent](ctx, &d, nullptr, &s, 1);
    EXPECT_EQ(d & 0xFFFFFF, 0x123456u);
}

TEST(MGLPaintStages, SolidOverMatchesTheFormula) {
    std::mt19937 rng(21);
    Ref ref;
    for (const MGLPaintStageSet* set : Sets()) {
        for (int round = 0; round < 200; ++round) {
            const uint32_t s = RandomPixel(rng);
            const size_t n = rng() % 40;
            std::vector<uint32_t> d(n);
            for (auto& p : d)
                p = RandomPixel(rng);
            std::vector<uint32_t> want = d;
            // Held against the bare formula, not the Over blend: a solid colour of alpha 254 is
            // not rounded up to opaque here.
            for (auto& p : want)
                p = ref.Over(p, s);
            set->pfnOverSolid(d.data(), s, n);
            ASSERT_EQ(d, want) << set->pName;
        }
    }
}

TEST(MGLPaintStages, LinearGradientRowsMatchTheFormula) {
    std::mt19937 rng(33);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const MGLPaintStageSet* set : Sets()) {
        for (int round = 0; round < 400; ++round) {
            // Now and then more stops than the vector forms take (they hand
            // such rows to the plain form).
            std::vector<uint32_t> stops(round % 50 == 10 ? 20000 : 1 + rng() % 6);
            for (auto& e : stops)
                e = RandomPixel(rng);
            MGLPaintLinearRow g{};
            g.pStops = stops.data();
            g.nStops = stops.size();
            g.x = static_cast<int32_t>(rng() % 2000) - 1000;
            g.x0 = static_cast<float>(static_cast<int32_t>(rng() % 2000) - 1000) / 7.0f;
            // Steps of every size, halves of a 1/65536 step, and positions
            // that are not finite.
            switch (round % 8) {
                case 0:
                    // Positions advance by half of 1/65536, so rows contain exact halves, where
                    // the rounding rule decides.
                    g.gx = 1.0 / 65536.0 * 0.5;
                    g.base = static_cast<double>(rng() % 4) + 0.5 / 65536.0;
                    break;
                case 1:
                    // Each pixel then has a position that is not finite, counts as 0 and takes the
                    // first stop.
                    g.gx = round % 16 == 1 ? inf : nan;
                    g.base = 0;
                    break;
                case 2:
                    // In the long tables the step goes up to 699 stops a pixel, so that a row
                    // travels far into the table. In the short ones it runs backwards.
                    g.gx = stops.size() > 6 ? static_cast<double>(rng() % 700)
                                            : -static_cast<double>(rng() % 100) / 37.0;
                    g.base = static_cast<double>(rng() % 200);
                    break;
                case 3:
                    // The base cancels the start column, but the scaled positions still go past
                    // the bound of 4e15 that the reference clamps to.
                    g.gx = 1.0e12;
                    g.base = -1.0e12 * g.x;
                    break;
                default:
                    g.gx = static_cast<float>(static_cast<int32_t>(rng() % 20000) - 10000) /
                           static_cast<float>(1 + rng() % 100000);
                    g.base = static_cast<double>(static_cast<int32_t>(rng() % 400) - 200) / 13.0;
                    break;
            }
            const size_t n = rng() % 70;
            // One word more than the row needs: it must keep its value, which shows that a stage
            // does not write past n.
            std::vector<uint32_t> row(n + 1, 0xDEADBEEF);
            set->pfnLinearRow(row.data(), g, n);
            for (size_t k = 0; k < n; ++k) {
                ASSERT_EQ(row[k], RefLinear(g, g.x + static_cast<int32_t>(k)))
                    << set->pName << " round " << round << " pixel " << k;
            }
            EXPECT_EQ(row[n], 0xDEADBEEFu) << set->pName;
        }
    }
}

TEST(MGLPaintStages, BilinearAndNearestRowsMatchTheFormula) {
    std::mt19937 rng(44);
    for (const MGLPaintStageSet* set : Sets()) {
        for (int round = 0; round < 300; ++round) {
            // Sizes start at 1, where a sample has no second column or row to mix with.
            const int32_t w = 1 + static_cast<int32_t>(rng() % 19);
            const int32_t h = 1 + static_cast<int32_t>(rng() % 13);
            std::vector<uint32_t> img(static_cast<size_t>(w) * h);
            for (auto& p : img)
                p = RandomPixel(rng);
            MGLPaintSampleRow r{};
            r.pPixels = reinterpret_cast<const uint8_t*>(img.data());
            r.pitch = int64_t{w} * 4;
            r.width = w;
            r.height = h;
            r.pixelBytes = 4;
            // Walks inside, across and far beyond the edges, and ones whose
            // 16.16 values leave 32 bits.
            const int64_t span = round % 10 == 0 ? (int64_t{1} << 40) : int64_t{w + 8} << 16;
            // Yields values from -range up to but not including range.
            auto any = [&](int64_t range) {
                return static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * range)) - range;
            };
            r.u = any(span);
            r.v = any(span);
            // Steps of up to three pixels normally, and in one round of ten steps too large for 32
            // bits.
            r.dudx = any(round % 10 == 1 ? (int64_t{1} << 34) : 3 << 16);
            r.dvdx = any(round % 10 == 1 ? (int64_t{1} << 34) : 3 << 16);
            const size_t n = rng() % 70;
            std::vector<uint32_t> row(n + 1, 0xDEADBEEF);
            set->pfnBilinearRow(row.data(), r, n);
            for (size_t k = 0; k < n; ++k) {
                // Computed from the start for each pixel. Being integers, these equal the values a
                // stage gets by adding the step again and again.
                const int64_t u = r.u + static_cast<int64_t>(k) * r.dudx;
                const int64_t v = r.v + static_cast<int64_t>(k) * r.dvdx;
                ASSERT_EQ(row[k], RefBilinear(img, w, h, u, v))
                    << set->pName << " round " << round << " pixel " << k;
            }
            EXPECT_EQ(row[n], 0xDEADBEEFu) << set->pName;
            // The nearest sampler on the same walk, over pixels 4 or 8
            // bytes apart: the word at the clamped column and row.
            const int32_t pixelBytes = round % 2 == 0 ? 4 : 8;
            MGLPaintSampleRow q = r;
            // The pitch is in bytes and includes the extra word: three pixels of 8 bytes give 28,
            // or seven words. A sampler that derived the pitch from the width would drift.
            q.pitch = int64_t{w} * pixelBytes + 4;
            q.pixelBytes = pixelBytes;
            // Rows are one word longer than their pixels.
            std::vector<uint32_t> padded(static_cast<size_t>(q.pitch / 4) * h + 1);
            for (int32_t y = 0; y < h; ++y) {
                // Byte offsets divided by 4 give word indices. With pixels 8 bytes apart the words
                // between them stay 0, so a read at the wrong spacing shows up.
                for (int32_t x = 0; x < w; ++x)
                    padded[static_cast<size_t>(y * q.pitch + x * pixelBytes) / 4] =
                        img[static_cast<size_t>(y) * w + x];
            }
            q.pPixels = reinterpret_cast<const uint8_t*>(padded.data());
            // Resets the guard word along with the row, so it is checked afresh for this sampler.
            std::fill(row.begin(), row.end(), 0xDEADBEEF);
            set->pfnNearestRow32(row.data(), q, n);
            for (size_t k = 0; k < n; ++k) {
                const int64_t u = q.u + static_cast<int64_t>(k) * q.dudx;
                const int64_t v = q.v + static_cast<int64_t>(k) * q.dvdx;
                // Nearest means the pixel that contains the position: the fraction is dropped, not
                // rounded.
                const int64_t cx = std::clamp<int64_t>(u >> 16, 0, w - 1);
                const int64_t cy = std::clamp<int64_t>(v >> 16, 0, h - 1);
                ASSERT_EQ(row[k], img[static_cast<size_t>(cy * w + cx)])
                    << set->pName << " nearest round " << round << " pixel " << k;
            }
            EXPECT_EQ(row[n], 0xDEADBEEFu) << set->pName;
        }
    }
}

// Each product of the bilinear formula is truncated on its own, so a uniform
// picture sampled between rows reads a little less than its colour: at a
// weight of 1/256, 0xE0 and 255 become 0xDF and 254 (one unit a mix, never
// more), and halfway an odd 255 becomes 254.
TEST(MGLPaintStages, BilinearTruncatesEachProduct) {
    const std::vector<uint32_t> img(4, 0xFFE0C040u);
    // In the last case both directions carry a weight of 1/256, so the loss happens twice: 255
    // becomes 254, then 253.
    const struct {
        int64_t u, v;
        uint32_t want;
    } cases[] = {{0, 0, 0xFFE0C040u},
                 {0, 1 << 8, 0xFEDFBF3Fu},
                 {1 << 8, 0, 0xFEDFBF3Fu},
                 {0, 128 << 8, 0xFEE0C040u},
                 {1 << 8, 1 << 8, 0xFDDEBE3Eu}};
    for (const MGLPaintStageSet* set : Sets()) {
        for (const auto& c : cases) {
            MGLPaintSampleRow r{};
            r.pPixels = reinterpret_cast<const uint8_t*>(img.data());
            r.pitch = 8;
            r.width = r.height = 2;
            r.pixelBytes = 4;
            r.u = c.u;
            r.v = c.v;
            // The steps stay 0, so all nine pixels sample the same point. Nine is one more than
            // the eight pixels of a 256-bit register, so the leftover path has to agree with the
            // vector path.
            uint32_t row[9];
            set->pfnBilinearRow(row, r, 9);
            for (uint32_t p : row)
                EXPECT_EQ(p, c.want) << set->pName << " " << c.u << "," << c.v;
        }
    }
}

TEST(MGLPaintStages, TheSetInForceFollowsTheProcessor) {
    // The processor flags and the register switch hold for the whole process, so both are put back
    // at the end for the tests that follow.
    const uint32_t saved = vslEnabledProcessorType;
    vslEnabledProcessorType = 0;
    EXPECT_EQ(&mglPaintStages(), &mglPaintStagesPlain());
    vslEnabledProcessorType = saved | VSL_PROCESSOR_SSE2;
    const MGLPaintStageSet* pAvx2 = mglPaintStagesAvx2();
    // Returns the previous setting, which is needed for the restore below.
    const bool bWide = mglSetImageWideRegisters(true);
    EXPECT_EQ(&mglPaintStages(), pAvx2 != nullptr ? pAvx2 : &mglPaintStagesSse2());
    // With wide registers off the SSE2 set is chosen, even on a processor with AVX2.
    mglSetImageWideRegisters(false);
    EXPECT_EQ(&mglPaintStages(), &mglPaintStagesSse2());
    mglSetImageWideRegisters(bWide);
    vslEnabledProcessorType = saved;
}

// The set that painting used before main: no library set-up has run, yet the
// widest set this processor has is in force.
const MGLPaintStageSet* const g_pStagesAtLoad = &mglPaintStages();

TEST(MGLPaintStages, TheFastestSetIsInForceWithoutLibrarySetUp) {
    const MGLPaintStageSet* pAvx2 = mglPaintStagesAvx2();
    // The pointer was taken during static initialisation, so the flags changed by the test above
    // cannot have influenced it.
    EXPECT_EQ(g_pStagesAtLoad, pAvx2 != nullptr ? pAvx2 : &mglPaintStagesSse2());
}
