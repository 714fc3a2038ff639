// The plain forms of the paint stages, channel by channel as the formulas
// read: k c means (c k) >> 8, sat(x) = min(255, x); "RGB" is blue, green and
// red, and alpha is kept unless said.
#include "common/mirelgl/image/paint/mgl_paint_stages.h"

#include <algorithm>
#include <cstring>

#include "common/kernels/vsl_processor.h"

namespace MirelGL {

namespace {

// Works through rows of packed pixels one channel at a time: Ch takes a byte out, integer
// arithmetic changes it, and a shift puts it back into a fresh word. Since channels are joined
// with plain OR, a result above 255 would spill into its neighbour, so each formula either stays
// in range by itself or passes through Sat. The functions meet in the constant set kPlain, which
// the accessors at the end hand out, and which also serves when the SSE2 bit is clear.
inline uint32_t Ch(uint32_t p, int c) {
    return (p >> (8 * c)) & 0xFF;
}
inline uint32_t Sat(uint32_t x) {
    return x > 255 ? 255 : x;
}

// Reciprocals in 1/64 steps, so that Div needs no division per pixel. The lower bound of 1 avoids
// dividing by zero at x = 255, which therefore shares 16384 with x = 254; q[0] is 64, a factor of
// one.
struct DivTable {
    uint32_t q[256];
    DivTable() {
        for (uint32_t x = 0; x < 256; ++x)
            q[x] = 16384 / std::max(1u, 255 - x);
    }
};
const DivTable g_div;

// Over: RGB sat(s + d (256 - sA) >> 8), A 255 - ((255 - dA)(256 - sA) >> 8).
inline uint32_t OverPixel(uint32_t d, uint32_t s) {
    // Runs from 1 to 256. With source alpha 128, source 100 and target 200, the factor is 128 and
    // the result 100 + 100 = 200; a target alpha of 0 becomes 255 - 127 = 128.
    const uint32_t ia = 256 - Ch(s, 3);
    uint32_t r = 0;
    for (int c = 0; c < 3; ++c)
        r |= Sat(Ch(s, c) + ((Ch(d, c) * ia) >> 8)) << (8 * c);
    r |= (255 - (((255 - Ch(d, 3)) * ia) >> 8)) << 24;
    return r;
}

// The colour is weighted by the pixel's own alpha, so a pixel with alpha 0 gains nothing ((k * 1)
// >> 8 is 0). The parameter's alpha byte is not used.
void ColorAdd(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    const uint32_t k = ctx.rgbColorParam;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t s = a[i], sa1 = Ch(s, 3) + 1;
        uint32_t r = s & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
            r |= Sat(Ch(s, c) + ((Ch(k, c) * sa1) >> 8)) << (8 * c);
        a[i] = r;
    }
}

// Alpha is multiplied too. Adding 1 to the parameter's channel makes 255 an exact identity, while
// 0 still gives 0.
void ColorMul(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    const uint32_t k = ctx.rgbColorParam;
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = 0;
        for (int c = 0; c < 4; ++c)
            r |= ((Ch(a[i], c) * (Ch(k, c) + 1)) >> 8) << (8 * c);
        a[i] = r;
    }
}

// Premultiplies the colour: 200 with alpha 127 becomes (200 * 128) >> 8 = 100. Running it twice
// would darken the pixel twice.
void AlphaMul(const MGLPaintStageContext&, uint32_t* a, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t s = a[i], sa1 = Ch(s, 3) + 1;
        uint32_t r = s & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
            r |= ((Ch(s, c) * sa1) >> 8) << (8 * c);
        a[i] = r;
    }
}

// Alpha takes no part in the comparison, but a match clears all four bytes, because the Over
// blends skip a source pixel only when the whole word is 0.
void ColorMask(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    const uint32_t key = ctx.rgbColorParam & 0xFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        if ((a[i] & 0xFFFFFF) == key)
            a[i] = 0;
    }
}

// The index is the low byte; the upper 24 bits are dropped, so the lookup stays within 256
// entries.
void Palette(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    for (size_t i = 0; i < n; ++i)
        a[i] = ctx.pPalette[a[i] & 0xFF];
}

// Scales alpha together with the colour, so premultiplied pixels stay premultiplied.
void Transparency(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    const uint8_t* op = ctx.pOpacity;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t s = a[i];
        a[i] = uint32_t{op[Ch(s, 0)]} | (uint32_t{op[Ch(s, 1)]} << 8) |
               (uint32_t{op[Ch(s, 2)]} << 16) | (uint32_t{op[Ch(s, 3)]} << 24);
    }
}

// Calls f with the target channel first and the source second, which matters to Sub and Div. f
// must return at most 255, and the target's alpha is kept.
template <typename F>
inline void RgbFunction(uint32_t* d, const uint32_t* s, size_t n, F f) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = d[i] & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
            r |= f(Ch(d[i], c), Ch(s[i], c)) << (8 * c);
        d[i] = r;
    }
}

void Add(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    RgbFunction(d, s, n, [](uint32_t x, uint32_t y) { return Sat(x + y); });
}
// The comparison comes before the subtraction because the unsigned difference would wrap below 0.
void Sub(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    RgbFunction(d, s, n, [](uint32_t x, uint32_t y) { return x > y ? x - y : 0; });
}
void Mul(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    RgbFunction(d, s, n, [](uint32_t x, uint32_t y) { return ((y + 1) * x) >> 8; });
}
// A source of 0 leaves the target as it is, (x * 64) >> 6. The largest product, 255 * 16384, fits
// in 32 bits.
void Div(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    RgbFunction(d, s, n, [](uint32_t x, uint32_t y) { return Sat((x * g_div.q[y]) >> 6); });
}
void Max(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = 0;
        for (int c = 0; c < 4; ++c)
            r |= std::max(Ch(d[i], c), Ch(s[i], c)) << (8 * c);
        d[i] = r;
    }
}
void Min(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = 0;
        for (int c = 0; c < 4; ++c)
            r |= std::min(Ch(d[i], c), Ch(s[i], c)) << (8 * c);
        d[i] = r;
    }
}
// A source of 255 gives 255 and a source of 0 gives back x, both exactly, thanks to the added 1.
void Screen(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    RgbFunction(d, s, n,
                [](uint32_t x, uint32_t y) { return 255 - ((((255 - y) + 1) * (255 - x)) >> 8); });
}
void Move(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    // An empty row may come with null pointers, which memmove does not allow even for zero bytes.
    if (n != 0)
        std::memmove(d, s, n * 4);
}
void MoveTransparent(const MGLPaintStageContext& ctx, uint32_t* d, float*, const uint32_t* s,
                     size_t n) {
    const uint8_t* op = ctx.pOpacity;
    const uint8_t* tr = ctx.pTransparency;
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = 0;
        for (int c = 0; c < 4; ++c)
            r |= (op[Ch(s[i], c)] + tr[Ch(d[i], c)]) << (8 * c);
        d[i] = r;
    }
}
// Here source alpha says how much of the target remains, the reverse of Over: 255 keeps the target
// whole before the source is added, 0 wipes it.
void MultipleByAlpha(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s,
                     size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t sa1 = Ch(s[i], 3) + 1;
        uint32_t r = ((Ch(d[i], 3) * sa1) >> 8) << 24;
        for (int c = 0; c < 3; ++c)
            r |= Sat(Ch(s[i], c) + ((Ch(d[i], c) * sa1) >> 8)) << (8 * c);
        d[i] = r;
    }
}
// Scales the source by the target's alpha, then lays it over the colour and leaves that alpha
// unchanged. With target alpha 127, an opaque source channel of 200 enters as 100 with alpha 127.
void DstAlphaMask(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t da = Ch(d[i], 3);
        if (da == 0)
            continue;
        uint32_t m = 0;
        for (int c = 0; c < 4; ++c)
            m |= ((Ch(s[i], c) * (da + 1)) >> 8) << (8 * c);
        // Only a shortcut: a zero m would give a factor of 256 and the same target back.
        if (m == 0)
            continue;
        const uint32_t ia = 256 - Ch(m, 3);
        uint32_t r = d[i] & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
            r |= Sat(Ch(m, c) + ((Ch(d[i], c) * ia) >> 8)) << (8 * c);
        d[i] = r;
    }
}
void CopyOpaque(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        d[i] = s[i] | 0xFF000000u;
}
void CopyTransparent(const MGLPaintStageContext& ctx, uint32_t* d, float*, const uint32_t* s,
                     size_t n) {
    const uint8_t* op = ctx.pOpacity;
    const uint8_t* tr = ctx.pTransparency;
    for (size_t i = 0; i < n; ++i) {
        // The alpha rule of OverPixel for an opaque source at transparency t; the source's own
        // alpha is ignored. For t = 128 and a target alpha of 0 this is 255 - 127 = 128.
        uint32_t r = (255u - tr[255 - Ch(d[i], 3)]) << 24;
        for (int c = 0; c < 3; ++c)
            r |= (op[Ch(s[i], c)] + tr[Ch(d[i], c)]) << (8 * c);
        d[i] = r;
    }
}
void Over(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = s[i];
        // Tests the whole word, not just alpha: a pixel with alpha 0 but some colour is still
        // added to the target.
        if (p == 0)
            continue;
        // Alpha 254 counts as opaque. The formula would add 1 to target channels of 128 and more,
        // so other forms must use the same threshold to match.
        d[i] = (p >> 24) >= 254 ? (p | 0xFF000000u) : OverPixel(d[i], p);
    }
}
void OverTransparent(const MGLPaintStageContext& ctx, uint32_t* d, float*, const uint32_t* s,
                     size_t n) {
    const uint32_t k = 256 - ctx.nTransparency;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = s[i];
        if (p == 0)
            continue;
        uint32_t m = 0;
        for (int c = 0; c < 4; ++c)
            m |= ((Ch(p, c) * k) >> 8) << (8 * c);
        // Goes through the formula even for opaque results, without the shortcut of Over. At t =
        // 256, m is 0 and the target stays as it was.
        d[i] = OverPixel(d[i], m);
    }
}
void DepthOver(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
               size_t n) {
    const float zp = ctx.zOrder;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = s[i];
        // Equal depths pass. Written as a negated test, so a NaN depth is skipped as well.
        if (!(z[i] >= zp) || p == 0)
            continue;
        if ((p >> 24) >= 254) {
            d[i] = p | 0xFF000000u;
            z[i] = zp;
        } else {
            // The depth stays as it was, so something drawn later between this pixel and the
            // stored depth can still pass the test.
            d[i] = OverPixel(d[i], p);
        }
    }
}
// Unlike DepthOver, zero and translucent pixels are copied as well and claim the depth.
void DepthCopy(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
               size_t n) {
    const float zp = ctx.zOrder;
    for (size_t i = 0; i < n; ++i) {
        if (z[i] >= zp) {
            d[i] = s[i];
            z[i] = zp;
        }
    }
}

void OverSolid(uint32_t* d, uint32_t s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        d[i] = OverPixel(d[i], s);
}

// Filled by position: the entries must follow the order of MGLPaintApplyKind and
// MGLPaintBlendKind, or a stage index would run the wrong function.
constexpr MGLPaintStageSet kPlain = {
    "plain",
    {ColorAdd, ColorMul, AlphaMul, ColorMask, Palette, Transparency},
    {Add, Sub, Mul, Div, Max, Min, Screen, Move, MoveTransparent, MultipleByAlpha, DstAlphaMask,
     CopyOpaque, CopyTransparent, Over, OverTransparent, DepthOver, DepthCopy},
    OverSolid,
};

}  // namespace

uint32_t mglPaintOverPixel(uint32_t nDst, uint32_t nSrc) {
    return OverPixel(nDst, nSrc);
}

const uint32_t* mglPaintDivTable() {
    return g_div.q;
}

const MGLPaintStageSet& mglPaintStagesPlain() {
    return kPlain;
}

const MGLPaintStageSet& mglPaintStages() {
    // The processor word is read on each call, so a change to it shows at the next call but not in
    // a set reference already held.
    if (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) {
        return mglPaintStagesSse2();
    }
    return kPlain;
}

}  // namespace MirelGL
