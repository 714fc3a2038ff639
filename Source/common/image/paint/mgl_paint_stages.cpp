// The plain forms of the paint stages, channel by channel as the formulas
// read: k c means (c k) >> 8, sat(x) = min(255, x); "RGB" is blue, green and
// red, and alpha is kept unless said.
#include "common/image/paint/mgl_paint_stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/kernels/vsl_processor.h"
#include "common/image/mgl_pixel_rows.h"

namespace MirelGL {

namespace {

// Channel c counts bytes from the low end: 0 blue, 1 green, 2 red, 3 alpha.
inline uint32_t Ch(uint32_t p, int c) {
    return (p >> (8 * c)) & 0xFF;
}
inline uint32_t Sat(uint32_t x) {
    return x > 255 ? 255 : x;
}

// Division by table: q[x] is 16384 / (255 - x) rounded down, and Div shifts the product right by
// 6, so q[0] = 64 leaves a value as it was. The divisor is held at 1 or more, so entries 254 and
// 255 are both 16384. The largest product, 255 * 16384, fits in 32 bits.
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
    // The source colour is added unscaled, so it must already be multiplied by its alpha. Counting
    // from 256 makes both ends exact: sA = 0 gives 256 and keeps d whole, while sA = 255 gives 1
    // and (d * 1) >> 8 is 0.
    const uint32_t ia = 256 - Ch(s, 3);
    uint32_t r = 0;
    for (int c = 0; c < 3; ++c)
        r |= Sat(Ch(s, c) + ((Ch(d, c) * ia) >> 8)) << (8 * c);
    // Works on the uncovered part, so an opaque destination stays at 255. With dA = 0 and sA = 128
    // it is 255 - ((255 * 128) >> 8) = 255 - 127 = 128.
    r |= (255 - (((255 - Ch(d, 3)) * ia) >> 8)) << 24;
    return r;
}

void ColorAdd(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    const uint32_t k = ctx.rgbColorParam;
    for (size_t i = 0; i < n; ++i) {
        // The added colour is weighted by the pixel's own alpha: the + 1 lets alpha 255 add k
        // exactly, and alpha 0 adds nothing.
        const uint32_t s = a[i], sa1 = Ch(s, 3) + 1;
        uint32_t r = s & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
            r |= Sat(Ch(s, c) + ((Ch(k, c) * sa1) >> 8)) << (8 * c);
        a[i] = r;
    }
}

// Scales alpha along with the colour. A parameter channel of 255 leaves its channel unchanged and
// 0 clears it; no product passes 255, so no saturation is needed.
void ColorMul(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    const uint32_t k = ctx.rgbColorParam;
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = 0;
        for (int c = 0; c < 4; ++c)
            r |= ((Ch(a[i], c) * (Ch(k, c) + 1)) >> 8) << (8 * c);
        a[i] = r;
    }
}

// Brings straight colour into the alpha-multiplied form that OverPixel expects. Colour 200 at
// alpha 127 becomes (200 * 128) >> 8 = 100. Running it twice would darken the pixel twice.
void AlphaMul(const MGLPaintStageContext&, uint32_t* a, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t s = a[i], sa1 = Ch(s, 3) + 1;
        uint32_t r = s & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
            r |= ((Ch(s, c) * sa1) >> 8) << (8 * c);
        a[i] = r;
    }
}

void ColorMask(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    // The compare leaves out alpha on both sides, and a match clears the whole pixel, alpha
    // included; Over then skips such a pixel.
    const uint32_t key = ctx.rgbColorParam & 0xFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        if ((a[i] & 0xFFFFFF) == key)
            a[i] = 0;
    }
}

// Only the low byte is the index, so the palette needs an entry for each value that byte can take.
// The entry replaces the whole pixel, including alpha.
void Palette(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    for (size_t i = 0; i < n; ++i)
        a[i] = ctx.pPalette[a[i] & 0xFF];
}

void Transparency(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
    const uint8_t* op = ctx.pOpacity;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t s = a[i];
        a[i] = uint32_t{op[Ch(s, 0)]} | (uint32_t{op[Ch(s, 1)]} << 8) |
               (uint32_t{op[Ch(s, 2)]} << 16) | (uint32_t{op[Ch(s, 3)]} << 24);
    }
}

// Applies f to each colour channel and keeps the destination's alpha. f must return 0 to 255,
// since a larger result would spill into the next channel.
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
void Sub(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    // The values are unsigned, so the test stops a negative difference from wrapping to a huge
    // number.
    RgbFunction(d, s, n, [](uint32_t x, uint32_t y) { return x > y ? x - y : 0; });
}
void Mul(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    RgbFunction(d, s, n, [](uint32_t x, uint32_t y) { return ((y + 1) * x) >> 8; });
}
void Div(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    // A brighter source brightens more: x = 100, y = 128 gives q = 16384 / 127 = 129 and (100 *
    // 129) >> 6 = 201. Source 255 turns any nonzero x into 255.
    RgbFunction(d, s, n, [](uint32_t x, uint32_t y) { return Sat((x * g_div.q[y]) >> 6); });
}
// Unlike the stages built on RgbFunction, this one and Min treat alpha as a fourth channel.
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
void Screen(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    // Source 0 leaves x unchanged and source 255 gives 255. With x = y = 100 it is 255 - ((156 *
    // 155) >> 8) = 255 - 94 = 161.
    RgbFunction(d, s, n,
                [](uint32_t x, uint32_t y) { return 255 - ((((255 - y) + 1) * (255 - x)) >> 8); });
}
void Move(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    // memmove lets the two rows overlap. The test keeps an empty row from passing null pointers,
    // which memmove does not allow even for zero bytes.
    if (n != 0)
        std::memmove(d, s, n * 4);
}
void MoveTransparent(const MGLPaintStageContext& ctx, uint32_t* d, float*, const uint32_t* s,
                     size_t n) {
    const uint8_t* op = ctx.pOpacity;
    const uint8_t* tr = ctx.pTransparency;
    for (size_t i = 0; i < n; ++i) {
        uint32_t r = 0;
        // The sum is not saturated: the two tables must be built as a pair so that no op entry
        // plus tr entry passes 255, or the carry would enter the next channel.
        for (int c = 0; c < 4; ++c)
            r |= (op[Ch(s[i], c)] + tr[Ch(d[i], c)]) << (8 * c);
        d[i] = r;
    }
}
void MultipleByAlpha(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s,
                     size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Here source alpha tells how much of the destination stays: 255 keeps it whole before the
        // source is added, 0 removes it. The destination's alpha shrinks by the same factor.
        const uint32_t sa1 = Ch(s[i], 3) + 1;
        uint32_t r = ((Ch(d[i], 3) * sa1) >> 8) << 24;
        for (int c = 0; c < 3; ++c)
            r |= Sat(Ch(s[i], c) + ((Ch(d[i], c) * sa1) >> 8)) << (8 * c);
        d[i] = r;
    }
}
// Paints the source only as far as the destination is already covered, and leaves its alpha as it
// was. With da = 127, an opaque source of 200 becomes 100 with alpha 127; over a destination of
// 100 that gives 100 + ((100 * 129) >> 8) = 150.
void DstAlphaMask(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t da = Ch(d[i], 3);
        if (da == 0)
            continue;
        uint32_t m = 0;
        for (int c = 0; c < 4; ++c)
            m |= ((Ch(s[i], c) * (da + 1)) >> 8) << (8 * c);
        // A zero masked source would leave the pixel unchanged, so this only saves work.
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
        // The new alpha comes from the destination's alone; the source's alpha is not read, so the
        // source counts as opaque.
        uint32_t r = (255u - tr[255 - Ch(d[i], 3)]) << 24;
        for (int c = 0; c < 3; ++c)
            r |= (op[Ch(s[i], c)] + tr[Ch(d[i], c)]) << (8 * c);
        d[i] = r;
    }
}
void Over(const MGLPaintStageContext&, uint32_t* d, float*, const uint32_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = s[i];
        if (p == 0)
            continue;
        // Alpha 254 is taken as opaque and stored as 255, which can differ by one from the full
        // formula. At 255 the formula gives the same result, so the copy is just quicker.
        d[i] = (p >> 24) >= 254 ? (p | 0xFF000000u) : OverPixel(d[i], p);
    }
}
void OverTransparent(const MGLPaintStageContext& ctx, uint32_t* d, float*, const uint32_t* s,
                     size_t n) {
    // Zero transparency gives 256, which leaves the source unchanged. Colour and alpha are scaled
    // together, so the pixel stays alpha-multiplied for OverPixel.
    const uint32_t k = 256 - ctx.nTransparency;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = s[i];
        if (p == 0)
            continue;
        uint32_t m = 0;
        for (int c = 0; c < 4; ++c)
            m |= ((Ch(p, c) * k) >> 8) << (8 * c);
        d[i] = OverPixel(d[i], m);
    }
}
void DepthOver(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
               size_t n) {
    const float zp = ctx.zOrder;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = s[i];
        // An equal depth passes, so of two paints at one depth the later lands on top. Written as
        // a negated >=, the test also rejects a NaN depth.
        if (!(z[i] >= zp) || p == 0)
            continue;
        if ((p >> 24) >= 254) {
            d[i] = p | 0xFF000000u;
            z[i] = zp;
        } else {
            // The depth is left alone under a see-through pixel, so something painted later at a
            // depth in between can still show.
            d[i] = OverPixel(d[i], p);
        }
    }
}
// Replaces the pixel wherever the depth test passes, even with a zero source, and then records the
// depth, unlike DepthOver.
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

// The nearest integer, halves away from zero, without a library call.
inline int64_t StagesRound(double v) {
    return v >= 0.0 ? static_cast<int64_t>(v + 0.5) : -static_cast<int64_t>(0.5 - v);
}

// The position is measured in stops as 16.16 fixed point: 1.25 becomes 81920, so i = 1 and the mix
// weight is 64, between stops 1 and 2. Positions outside the range take the end colours. At least
// one stop is needed.
void LinearRow(uint32_t* a, const MGLPaintLinearRow& g, size_t n) {
    const auto last = static_cast<int64_t>(g.nStops) - 1;
    // Below 2^52, where a double can still hold halves, and well inside int64_t, so the rounding
    // and the cast are defined. A position that is not finite falls to 0, the first stop.
    const double lim = 4.0e15;
    // Each pixel's position is computed from its own column, so that no
    // rounding of the step adds up along the row.
    for (size_t k = 0; k < n; ++k) {
        const double cd = (g.base + ((g.x + static_cast<int32_t>(k)) - g.x0) * g.gx) * 65536.0;
        const int64_t c = StagesRound(std::isfinite(cd) ? std::clamp(cd, -lim, lim) : 0.0);
        const int64_t i = c >> 16;
        if (i < 0) {
            a[k] = g.pStops[0];
        } else if (i >= last) {
            a[k] = g.pStops[last];
        } else {
            a[k] =
                mglPaintMix(g.pStops[i], g.pStops[i + 1], static_cast<uint32_t>((c >> 8) & 0xFF));
        }
    }
}

// One unsigned compare catches both negative and too large indexes, as a negative c wraps to a
// huge value. The sign argument then picks the edge: negative means 0, otherwise the last index.
// size must be at least 1.
inline int64_t StagesClamp(int64_t c, int64_t sign, int32_t size) {
    if (static_cast<uint64_t>(c) >= static_cast<uint64_t>(size))
        return sign < 0 ? int64_t{0} : int64_t{size} - 1;
    return c;
}

void NearestRow32(uint32_t* a, const MGLPaintSampleRow& r, size_t n) {
    int64_t u = r.u, v = r.v;
    for (size_t k = 0; k < n; ++k, u += r.dudx, v += r.dvdx) {
        const int64_t cx = StagesClamp(u >> 16, u, r.width);
        const int64_t cy = StagesClamp(v >> 16, v, r.height);
        // Four bytes are copied whatever pixelBytes is, so four must be readable at each sampled
        // pixel. memcpy puts no alignment demand on the source.
        std::memcpy(&a[k], r.pPixels + cy * r.pitch + cx * r.pixelBytes, 4);
    }
}

void BilinearRow(uint32_t* a, const MGLPaintSampleRow& r, size_t n) {
    const auto clampTo = StagesClamp;
    auto px = [&](int64_t cx, int64_t cy) {
        uint32_t v;
        std::memcpy(&v, r.pPixels + cy * r.pitch + cx * 4, 4);
        return v;
    };
    int64_t u = r.u, v = r.v;
    for (size_t k = 0; k < n; ++k, u += r.dudx, v += r.dvdx) {
        // The top eight fraction bits become the weights: u = 0x28000, which is 2.5, gives column
        // 2 and weight 128.
        const auto fx = static_cast<uint32_t>((u >> 8) & 0xFF),
                   fy = static_cast<uint32_t>((v >> 8) & 0xFF);
        const int64_t x0 = clampTo(u >> 16, u, r.width), y0 = clampTo(v >> 16, v, r.height);
        // The neighbour is at least 1, so it can only pass the far edge; the sign of 1 then
        // repeats the last column or row.
        const int64_t x1 = clampTo(x0 + 1, 1, r.width), y1 = clampTo(y0 + 1, 1, r.height);
        const uint32_t top = mglPaintMix(px(x0, y0), px(x1, y0), fx);
        const uint32_t bottom = mglPaintMix(px(x0, y1), px(x1, y1), fx);
        a[k] = mglPaintMix(top, bottom, fy);
    }
}

// Entries are matched by position alone. Stages within a list share a signature, as do BilinearRow
// and NearestRow32, so a swapped pair would still compile and run the wrong stage.
constexpr MGLPaintStageSet kPlain = {
    "plain",
    {ColorAdd, ColorMul, AlphaMul, ColorMask, Palette, Transparency},
    {Add, Sub, Mul, Div, Max, Min, Screen, Move, MoveTransparent, MultipleByAlpha, DstAlphaMask,
     CopyOpaque, CopyTransparent, Over, OverTransparent, DepthOver, DepthCopy},
    OverSolid,
    LinearRow,
    BilinearRow,
    NearestRow32,
};

}  // namespace

uint32_t mglPaintOverPixel(uint32_t nDst, uint32_t nSrc) {
    return OverPixel(nDst, nSrc);
}

// Returns 256 entries indexed by the source channel; the product must be shifted right by 6, as
// Div does. The table is static and must not be freed.
const uint32_t* mglPaintDivTable() {
    return g_div.q;
}

const MGLPaintStageSet& mglPaintStagesPlain() {
    return kPlain;
}

// The choice is made afresh on each call, so a later change of the pixel rows shows only in a set
// fetched after it.
const MGLPaintStageSet& mglPaintStages() {
    if (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) {
        // The pixel rows follow the processor and the wide-register switch.
        const MGLPixelRows* pWide = mglPixelRowsAvx2();
        const MGLPaintStageSet* pAvx2 = mglPaintStagesAvx2();
        // The AVX2 stages are used only while the AVX2 pixel rows are the ones in force, so both
        // switch together; otherwise the SSE2 set serves.
        if (pWide != nullptr && pAvx2 != nullptr && &mglPixelRows() == pWide)
            return *pAvx2;
        return mglPaintStagesSse2();
    }
    return kPlain;
}

}  // namespace MirelGL
