// Every apply, function, default and depth stage against a reference that
// transcribes its formula pixel by pixel, on random rows, for the plain and
// the SSE2 stage sets.
#include "common/mirelgl/image/paint/mgl_paint_stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace MirelGL;

namespace {

// Channel c of a packed pixel, counted from the low byte, so c = 3 is alpha. For p = 0x80123456, c
// = 0 gives 0x56 and c = 3 gives 0x80.
uint32_t C(uint32_t p, int c) {
    return (p >> (8 * c)) & 0xFF;
}
// Does not mask its inputs: a value above 255 would spill into the next channel. Sums that can
// pass 255 therefore go through Sat first.
uint32_t Pack(const uint32_t (&v)[4]) {
    return v[0] | (v[1] << 8) | (v[2] << 16) | (v[3] << 24);
}
uint32_t Sat(uint32_t x) {
    return std::min(x, 255u);
}

// The reference model. It holds the same transparency, colour, depth and palette as the stage
// context, and works one pixel at a time with no tables, so an error in a stage's row handling
// cannot show up here as well.
struct Ref {
    uint32_t t = 0, color = 0;
    float z = 0;
    uint32_t palette[256] = {};
    // Needs t in 0..256: at 0 the value comes back whole, at 256 it becomes 0. A larger t would
    // wrap the unsigned subtraction. The result never exceeds i, so it fits the byte tables the
    // tests build from it.
    uint32_t op(uint32_t i) const { return (i * (256 - t)) >> 8; }
    uint32_t tr(uint32_t i) const { return (i * t) >> 8; }

    // The source colour is added unscaled, as premultiplied colour, and the target is weighted by
    // 256 - alpha. A source of 0 gives the target back exactly. Random pixels may have colour
    // above their alpha, so the sum needs Sat. Alpha is combined through the complements: a target
    // alpha of 255 stays 255.
    uint32_t Over(uint32_t d, uint32_t s) const {
        uint32_t r[4];
        for (int c = 0; c < 3; ++c)
            r[c] = Sat(C(s, c) + ((C(d, c) * (256 - C(s, 3))) >> 8));
        r[3] = 255 - (((255 - C(d, 3)) * (256 - C(s, 3))) >> 8);
        return Pack(r);
    }
    uint32_t Apply(int kind, uint32_t s) const {
        // Starts from the source, so the stages that write three channels keep the source's alpha.
        uint32_t r[4] = {C(s, 0), C(s, 1), C(s, 2), C(s, 3)};
        switch (kind) {
            case paintStageColorAdd:
                // The + 1 makes alpha 255 a full weight, since 256 >> 8 is 1. Alpha 0 adds
                // nothing, because a channel of at most 255 shifted by 8 is 0.
                for (int c = 0; c < 3; ++c)
                    r[c] = Sat(C(s, c) + ((C(color, c) * (C(s, 3) + 1)) >> 8));
                return Pack(r);
            case paintStageColorMul:
                for (int c = 0; c < 4; ++c)
                    r[c] = (C(s, c) * (C(color, c) + 1)) >> 8;
                return Pack(r);
            case paintStageAlphaMul:
                for (int c = 0; c < 3; ++c)
                    r[c] = (C(s, c) * (C(s, 3) + 1)) >> 8;
                return Pack(r);
            case paintStageColorMask:
                // The key compares the low 24 bits only; a match with any alpha becomes 0 in all
                // four channels.
                return (s & 0xFFFFFF) == (color & 0xFFFFFF) ? 0 : s;
            case paintStagePalette:
                return palette[C(s, 0)];
            default:  // Transparency
                for (int c = 0; c < 4; ++c)
                    r[c] = op(C(s, c));
                return Pack(r);
        }
    }
    // Returns the new target; *pz the new depth.
    uint32_t Blend(int kind, uint32_t d, uint32_t s, float* pz) const {
        // Starts from the target, so a stage that goes through rgb keeps the target's alpha.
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
                return rgb([](uint32_t x, uint32_t y) { return x >= y ? x - y : 0u; });
            case paintStageMul:
                return rgb([](uint32_t x, uint32_t y) { return ((y + 1) * x) >> 8; });
            case paintStageDiv:
                return rgb([](uint32_t x, uint32_t y) {
                    // The quotient is 6-bit fixed point, and max keeps y = 255 from dividing by
                    // zero. With x = 100 and y = 128: 16384 / 127 = 129, and 12900 >> 6 = 201.
                    // With y = 0 the factor is 64 and x is unchanged.
                    return Sat((x * (16384 / std::max(1u, 255 - y))) >> 6);
                });
            case paintStageMax:
                for (int c = 0; c < 4; ++c)
                    r[c] = std::max(C(d, c), C(s, c));
                return Pack(r);
            case paintStageMin:
                for (int c = 0; c < 4; ++c)
                    r[c] = std::min(C(d, c), C(s, c));
                return Pack(r);
            case paintStageScreen:
                return rgb([](uint32_t x, uint32_t y) {
                    // Multiplies the complements: y = 0 leaves x as it is, and y = 255 gives 255
                    // for any x.
                    return 255 - ((((255 - y) + 1) * (255 - x)) >> 8);
                });
            case paintStageMove:
                return s;
            case paintStageMoveTransparent:
                for (int c = 0; c < 4; ++c)
                    r[c] = op(C(s, c)) + tr(C(d, c));
                return Pack(r);
            case paintStageMultipleByAlpha:
                // The target is weighted by the source's alpha itself, not by its complement as in
                // Over: source alpha 255 keeps the whole target and adds the source to it.
                for (int c = 0; c < 3; ++c)
                    r[c] = Sat(C(s, c) + ((C(d, c) * (C(s, 3) + 1)) >> 8));
                r[3] = (C(d, 3) * (C(s, 3) + 1)) >> 8;
                return Pack(r);
            case paintStageDstAlphaMask: {
                // Target alpha 0 scales any source channel to 0, so this return and the one for sm
                // == 0 give the same pixel the full formula would.
                if (C(d, 3) == 0)
                    return d;
                uint32_t m[4];
                for (int c = 0; c < 4; ++c)
                    m[c] = (C(s, c) * (C(d, 3) + 1)) >> 8;
                const uint32_t sm = Pack(m);
                if (sm == 0)
                    return d;
                // The scaled source goes over the target with its scaled alpha m[3]. The target's
                // own alpha is kept, so the mask survives the drawing.
                for (int c = 0; c < 3; ++c)
                    r[c] = Sat(m[c] + ((C(d, c) * (256 - m[3])) >> 8));
                return Pack(r);
            }
            case paintStageCopyOpaque:
                return s | 0xFF000000u;
            case paintStageCopyTransparent:
                for (int c = 0; c < 3; ++c)
                    r[c] = op(C(s, c)) + tr(C(d, c));
                // Alpha moves towards 255 as t falls: t = 0 gives 255, t = 256 gives the target's
                // alpha back.
                r[3] = 255 - tr(255 - C(d, 3));
                return Pack(r);
            case paintStageOver:
                if (s == 0)
                    return d;
                // Alpha 254 counts as opaque here. Over would still let a little of the target
                // through: a channel of 200 adds (200 * 2) >> 8 = 1.
                if (C(s, 3) >= 254)
                    return s | 0xFF000000u;
                return Over(d, s);
            case paintStageOverTransparent: {
                if (s == 0)
                    return d;
                uint32_t m[4];
                // Alpha is scaled along with the colour, which keeps the source premultiplied.
                // There is no shortcut for alpha 254 and up: such a pixel goes through Over even
                // at t = 0.
                for (int c = 0; c < 4; ++c)
                    m[c] = (C(s, c) * (256 - t)) >> 8;
                return Over(d, Pack(m));
            }
            case paintStageDepthOver:
                // Equal depths pass the test. A pixel that fails it, or has source 0, leaves both
                // colour and depth untouched.
                if (!(*pz >= z) || s == 0)
                    return d;
                // Only a source taken as opaque writes its depth. A translucent one is blended
                // below and leaves the old depth, so something drawn later behind it can still
                // pass.
                if (C(s, 3) >= 254) {
                    *pz = z;
                    return s | 0xFF000000u;
                }
                return Over(d, s);
            default:  // DepthCopy
                // Unlike DepthOver this does not look at the source: a source of 0 also replaces
                // the colour and the depth.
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
    // Draws v before the choice of case, so the masks below work on bits independent of the case
    // number. Case 4 gives colour channels of 254 or 255 with any alpha, the values where Div and
    // the saturating sums reach their limits.
    const uint32_t v = rng();
    switch (rng() % 8) {
        case 0:
            return 0;
        case 1:
            return v & 0x00FFFFFF;
        case 2:
            return v | 0xFE000000u;
        case 3:
            return v | 0xFF000000u;
        case 4:
            return 0x00FEFEFE | (v & 0xFF010101);
        default:
            return v;
    }
}

std::vector<const MGLPaintStageSet*> Sets() {
    return {&mglPaintStagesPlain(), &mglPaintStagesSse2()};
}

}  // namespace

// The fixed seed makes a failing row come back on the next run. The stages work in place, so the
// expected row is computed from a copy before the stage runs.
TEST(MGLPaintStages, ApplyStagesMatchTheFormulas) {
    std::mt19937 rng(5);
    for (const MGLPaintStageSet* set : Sets()) {
        for (int kind = 0; kind < paintStageApplyCount; ++kind) {
            for (int round = 0; round < 40; ++round) {
                Ref ref;
                // The remainder by 257 includes both ends, 0 and 256.
                ref.t = rng() % 257;
                ref.color = rng();
                for (auto& e : ref.palette)
                    e = rng();
                uint8_t op[256], tr[256];
                for (uint32_t i = 0; i < 256; ++i) {
                    op[i] = static_cast<uint8_t>(ref.op(i));
                    tr[i] = static_cast<uint8_t>(ref.tr(i));
                }
                const MGLPaintStageContext ctx{ref.t, 0.0f, ref.color, op, tr, ref.palette};
                // Lengths of 0 to 36 cover the empty row and rows that are not a multiple of the
                // four pixels an SSE2 register holds.
                const size_t n = rng() % 37;
                std::vector<uint32_t> row(n);
                for (auto& p : row)
                    p = RandomPixel(rng);
                // A random pixel would hardly ever equal the 24-bit key, so the first one is made
                // to match, with a random alpha that the stage has to ignore.
                if (kind == paintStageColorMask && n > 0)
                    row[0] = (ref.color & 0xFFFFFF) | (rng() << 24);
                std::vector<uint32_t> want = row;
                for (auto& p : want)
                    p = ref.Apply(kind, p);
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
                // Only five depths are drawn for the stage and the row, so less, equal and greater
                // all come up often. Small whole numbers are exact as floats.
                ref.z = static_cast<float>(rng() % 5);
                uint8_t op[256], tr[256];
                for (uint32_t i = 0; i < 256; ++i) {
                    op[i] = static_cast<uint8_t>(ref.op(i));
                    tr[i] = static_cast<uint8_t>(ref.tr(i));
                }
                const MGLPaintStageContext ctx{ref.t, ref.z, 0, op, tr, ref.palette};
                const size_t n = rng() % 41;
                std::vector<uint32_t> s(n), d(n);
                std::vector<float> z(n);
                for (size_t i = 0; i < n; ++i) {
                    s[i] = RandomPixel(rng);
                    d[i] = RandomPixel(rng);
                    z[i] = static_cast<float>(rng() % 5);
                }
                std::vector<uint32_t> want = d;
                std::vector<float> wantZ = z;
                // Blend changes wantZ in place, so the loop yields the expected colours and depths
                // together. Comparing z for all kinds also proves that stages without a depth test
                // leave the depth row alone.
                for (size_t i = 0; i < n; ++i)
                    want[i] = ref.Blend(kind, d[i], s[i], &wantZ[i]);
                set->blend[kind](ctx, d.data(), z.data(), s.data(), n);
                ASSERT_EQ(d, want) << set->pName << " blend " << kind;
                ASSERT_EQ(z, wantZ) << set->pName << " blend " << kind;
            }
        }
    }
}

// Fixed cases at the ends of the ranges, on the plain set only. The tables are filled by hand for
// t = 256: the source weight is 0 and the target weight is the identity.
TEST(MGLPaintStages, EdgeValues) {
    const MGLPaintStageSet& st = mglPaintStagesPlain();
    uint8_t op[256], tr[256];
    for (uint32_t i = 0; i < 256; ++i) {
        op[i] = 0;  // t = 256
        tr[i] = static_cast<uint8_t>(i);
    }
    const MGLPaintStageContext ctx{256, 0.0f, 0, op, tr, nullptr};
    // Over with source alpha 254 writes the source with alpha 255.
    uint32_t d = 0xFF102030, s = 0xFE405060;
    st.blend[paintStageOver](ctx, &d, nullptr, &s, 1);
    EXPECT_EQ(d, 0xFF405060u);
    // Div with a source channel of 254 or 255 saturates any d >= 1.
    d = 0xFF010101;
    s = 0xFFFEFFFE;
    // The smallest non-zero target is enough: 1 * 16384 >> 6 = 256, which saturates to 255.
    st.blend[paintStageDiv](ctx, &d, nullptr, &s, 1);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    // Entry y holds 16384 / max(1, 255 - y), so the last two entries both divide by 1.
    EXPECT_EQ(mglPaintDivTable()[254], 16384u);
    EXPECT_EQ(mglPaintDivTable()[255], 16384u);
    // Transparency 256 with the default opaque blend leaves the colour.
    d = 0x80123456;
    s = 0xFFFFFFFF;
    st.blend[paintStageCopyTransparent](ctx, &d, nullptr, &s, 1);
    EXPECT_EQ(d & 0xFFFFFF, 0x123456u);
}

// The expected value is Over itself, without the shortcuts of paintStageOver. A solid source with
// alpha 254 must therefore still mix in the target here and must not be written as opaque.
TEST(MGLPaintStages, SolidOverMatchesTheFormula) {
    std::mt19937 rng(21);
    Ref ref;
    for (const MGLPaintStageSet* set : Sets()) {
        for (int round = 0; round < 200; ++round) {
            const uint32_t s = RandomPixel(rng);
            const size_t n = rng() % 23;
            std::vector<uint32_t> d(n);
            for (auto& p : d)
                p = RandomPixel(rng);
            std::vector<uint32_t> want = d;
            for (auto& p : want)
                p = ref.Over(p, s);
            set->pfnOverSolid(d.data(), s, n);
            ASSERT_EQ(d, want) << set->pName;
        }
    }
}
