// The SSE span pipeline: walkers, texel stages, the fog walker, the
// per-pixel lighting stages and the choice of the stages.
//
// Arithmetic follows the set's fixed-point rules: colours in 16-bit lanes of
// 9.7 fixed point with saturating adds, products of bytes and factors shifted
// right with floor rounding, floats rounded to integers to nearest with ties
// to even (the MXCSR rounding of the task's floating-point set-up). The
// reciprocal of Q is an exact division (the same on every processor, so the
// pictures do not depend on the processor's approximation).
#include "common/kernels/render/vsl_span_sse.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/render/vsl_render_shade_points.h"
#include "common/kernels/render/vsl_texture_view.h"

namespace VSLSpanSSE {

namespace {

constexpr uint32_t kFarDepthBits = 0x7F000000;  // 2^127

// Scalar counterpart of the saturation in _mm_adds_epi16, _mm_subs_epi16 and _mm_packs_epi32, so
// the channel-by-channel code clips at the same places as the register code.
inline int32_t Sat16(int32_t v) {
    return std::clamp(v, -32768, 32767);
}

inline uint8_t Byte(int32_t v) {
    return uint8_t(std::clamp(v, 0, 255));
}

// Round to nearest, ties to even; out of range and NaN give INT32_MIN.
inline int32_t RoundF(float f) {
    // The conversion instruction follows the MXCSR rounding mode, which a C++ cast would not: 2.5
    // gives 2 and 3.5 gives 4.
    return _mm_cvtss_si32(_mm_set_ss(f));
}

inline int32_t RoundD(double d) {
    return _mm_cvtsd_si32(_mm_set_sd(d));
}

inline VSLSpanWalkerState& Walker(VSLRenderEngine* e) {
    return e->sseSpan.walker;
}

inline VSLPixelPair* Pairs(VSLRenderEngine* e) {
    return reinterpret_cast<VSLPixelPair*>(e->pPixelPairs);
}

// Pixels of the pairs xs .. xe + 1.
inline int32_t PairPixels(const VSLSpanWalkerState& w) {
    // Always even, since xs and xe are both even. The lighting buffers are filled for this many
    // pixels, so they need room for the columns outside xl .. xr as well.
    return w.xe - w.xs + 2;
}

// The colour of consecutive pixels from xs: the walker's start, one gradient
// back when xl is odd, the bias added back, then one gradient per pixel, all
// with 16-bit saturation.
struct ColorRun {
    __m128i c, g;

    // The set-up keeps the three colour channels 8192 below their value, which is 64 in 9.7 fixed
    // point, and the fourth channel without a bias. The step back for an odd xl comes before the
    // bias is added; the other order would saturate at different values.
    ColorRun(const int16_t* pStart, const int16_t* pGradient, bool bOdd) {
        c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pStart));
        g = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pGradient));
        if (bOdd)
            c = _mm_subs_epi16(c, g);
        c = _mm_adds_epi16(c, _mm_set_epi16(0, 0, 0, 0, 0, 8192, 8192, 8192));
    }
    void Get(int16_t* pOut) const { _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), c); }
    void Next() { c = _mm_adds_epi16(c, g); }
};

// ---- colour set-up of a span ----

// (2^30 / n) >> 15 for the span lengths 0 .. 255 (0 for an empty span).
struct SpanReciprocalTable {
    int32_t v[256];
    // For n = 3 the entry is 357913941 >> 15 = 10922, floored twice. For n = 1 it is 32768, one
    // more than a signed 16-bit lane can hold, so users of the table treat it as a case of its
    // own.
    constexpr SpanReciprocalTable() : v() {
        for (int32_t n = 1; n < 256; ++n)
            v[n] = ((int32_t(1) << 30) / n) >> 15;
    }
};
constexpr SpanReciprocalTable kSpanReciprocals;

// Lengths from 256 on round to nearest instead of flooring: 300 gives 109.23, hence 109. Length 0
// gives reciprocal 0 and with it a gradient of 0, so the span keeps the left colour.
int32_t SpanReciprocal(int32_t n) {
    if (n >= 0 && n < 256)
        return kSpanReciprocals.v[n];
    return RoundF(32768.0f / float(n));
}

static_assert(offsetof(VSLSpanWalkerState, c2) == offsetof(VSLSpanWalkerState, c1) + 8 &&
                  offsetof(VSLSpanWalkerState, g2) == offsetof(VSLSpanWalkerState, g1) + 8,
              "both colour sets of a span are set up in one register");

// The reference form of the colour set-up, channel by channel.
void SetUpColorsScalar(VSLSpanWalkerState& w, const VSLSpanRecord& r, bool bFog, bool bSingle,
                       int32_t nR) {
    // Half of the 16-bit fraction fits a signed 16-bit factor. The product with it is therefore
    // subtracted twice below: with fl = 0x8000 and g = 1000, s is (1000 x 16384) >> 16 = 250, and
    // two subtractions take off 500, half a gradient.
    const int32_t nHalf = int32_t(w.fl >> 1);
    for (int set = 0; set < 2; ++set) {
        const uint8_t* left = r.leftColors + 4 * set;
        const uint8_t* right = r.rightColors + 4 * set;
        int16_t* start = set ? w.c2 : w.c1;
        int16_t* grad = set ? w.g2 : w.g1;
        for (int ch = 0; ch < 4; ++ch) {
            const int32_t d = int32_t(right[ch]) - int32_t(left[ch]);
            const int32_t bias = ch < 3 ? 8192 : 0;
            int32_t g;
            // The largest value is 255 x 128 - 8192 = 24448. The bias leaves room above it for the
            // steps that follow before the 16-bit limit is met.
            int32_t v = Sat16(int32_t(left[ch]) * 128 - bias);
            if (bFog) {
                // With fog the start stays at the left colour, without a correction for the left
                // fraction. A span of one column has no reciprocal here and takes the whole
                // difference.
                g = bSingle ? d * 128 : (d * nR) >> 8;
            } else {
                // A difference of 100 over 4 columns has nR = 8192 and gives 819200 >> 8 = 3200,
                // which is 25 colour steps per pixel in 9.7.
                g = (d * nR) >> 8;
                const int32_t s = (g * nHalf) >> 16;
                v = Sat16(Sat16(v - s) - s);
            }
            grad[ch] = int16_t(Sat16(g));
            start[ch] = int16_t(v);
        }
    }
}

// Fills c1, c2, g1 and g2 from the span's end colours in one pass of eight lanes, with the same
// results as SetUpColorsScalar. It reads xl, xr, fl and fr from the walker, so BeginSpan has to
// set these first.
void SetUpColors(VSLSpanWalkerState& w, const VSLSpanRecord& r, bool bFog) {
    int32_t nR = 0;
    bool bSingle = false;
    if (bFog) {
        bSingle = w.xr == w.xl;
        if (!bSingle)
            nR = RoundF(32768.0f / float(w.xr - w.xl + 1));
    } else {
        // The length is the whole part of the distance between the edges plus one. From 10.75 to
        // 13.25 the distance is 2.5: 13 - 10 + 1 = 4, less one because the right fraction is
        // smaller, gives 3.
        const int32_t n = (w.xr - w.xl) + 1 - (w.fr < w.fl ? 1 : 0);
        nR = SpanReciprocal(n);
    }
    // (d x 32768) >> 8 is d x 128; every other reciprocal of a span fits 16
    // bits, and so do all the results below (|d| <= 255).
    const bool bWhole = bSingle || nR == 32768;
    // A reciprocal outside the signed 16-bit range would be cut off by the lane multiplication
    // below, so it goes to the 32-bit form.
    if (!bWhole && (nR < -32768 || nR > 32767)) {
        SetUpColorsScalar(w, r, bFog, bSingle, nR);
        return;
    }
    // Eight lanes: the four channels of the first and of the second colour.
    const __m128i zero = _mm_setzero_si128();
    const __m128i left =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.leftColors)), zero);
    const __m128i right =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.rightColors)), zero);
    const __m128i d = _mm_sub_epi16(right, left);
    __m128i g;
    if (bWhole) {
        g = _mm_slli_epi16(d, 7);
    } else {
        // The low and high halves of the products are interleaved into signed 32-bit numbers, so
        // the shift by 8 floors as the scalar form does. The pack then saturates to 16 bits as
        // Sat16 does.
        const __m128i k = _mm_set1_epi16(int16_t(nR));
        const __m128i lo = _mm_mullo_epi16(d, k), hi = _mm_mulhi_epi16(d, k);
        g = _mm_packs_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 8),
                            _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 8));
    }
    // Plain subtraction is enough: the shifted bytes are at most 32640, so the results lie between
    // -8192 and 32640.
    __m128i v = _mm_sub_epi16(_mm_slli_epi16(left, 7),
                              _mm_setr_epi16(8192, 8192, 8192, 0, 8192, 8192, 8192, 0));
    if (!bFog) {
        // The multiply-high is the scalar (g x nHalf) >> 16. It needs fl below 65536, so that its
        // half stays a positive 16-bit number; BeginSpan masks the fraction for this.
        const __m128i s = _mm_mulhi_epi16(g, _mm_set1_epi16(int16_t(w.fl >> 1)));
        v = _mm_subs_epi16(_mm_subs_epi16(v, s), s);
    }
    // Each store covers 16 bytes and so fills both colour sets, which relies on the member order
    // checked by the static_assert above.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w.c1), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w.g1), g);
}

// ---- texel stages ----

enum Combine { kPlain, kLit, kLitAlpha, kLitSecond };

// No bounds are checked: both coordinates must already be masked or clamped. A negative u would
// turn into a huge offset in the conversion to size_t. The copy makes no demand on the alignment
// of the row.
inline uint32_t Fetch(const VSLTextureView& t, int32_t u, int32_t v) {
    uint32_t texel;
    std::memcpy(&texel, t.ppRows[v] + size_t(u) * 4, 4);
    return texel;
}

inline int32_t ClampCoord(int32_t c, int32_t nSize) {
    return c < 0 ? 0 : std::min(c, nSize - 1);
}

// Wrapping works for negative coordinates too, because the mask acts on the two's complement bits:
// -1 with mask 255 gives column 255. It depends on masks that select only existing columns and
// rows.
template <bool Wrap>
inline uint32_t PointTexel(const VSLTextureView& t, int32_t u, int32_t v) {
    if (Wrap)
        return Fetch(t, u & t.mask[0], v & t.mask[1]);
    return Fetch(t, ClampCoord(u, t.nWidth), ClampCoord(v, t.nHeight));
}

// Gives the two texel indices to blend along one axis. The arithmetic shift floors, so a wrapped
// coordinate just below zero blends the last texel with the first. When clamping, both indices
// become equal outside the texture, and the fraction then has no effect.
template <bool Wrap>
inline void Neighbours(int32_t c, int32_t nSize, uint16_t nMask, int32_t* p0, int32_t* p1) {
    const int32_t i = c >> 16;
    if (Wrap) {
        *p0 = i & nMask;
        *p1 = (*p0 + 1) & nMask;
    } else if (c < 0) {
        *p0 = *p1 = 0;
    } else {
        *p0 = std::min(i, nSize - 1);
        *p1 = std::min(i + 1, nSize - 1);
    }
}

// Bilinear texel of 16.16 coordinates.
template <bool Wrap>
inline uint32_t BilinearTexel(const VSLTextureView& t, int32_t cu, int32_t cv) {
    int32_t u0, u1, v0, v1;
    Neighbours<Wrap>(cu, t.nWidth, t.mask[0], &u0, &u1);
    Neighbours<Wrap>(cv, t.nHeight, t.mask[1], &v0, &v1);
    // The fraction drops its lowest bit to fit a signed 16-bit factor, and the differences are
    // doubled to make up for it. Halfway between 10 and 30, fu is 16384 and (20 x 2 x 16384) >> 16
    // = 10 gives 20.
    const int32_t fu = int32_t(uint32_t(cu) & 0xFFFF) >> 1;
    const int32_t fv = int32_t(uint32_t(cv) & 0xFFFF) >> 1;
    const uint32_t t00 = Fetch(t, u0, v0), t10 = Fetch(t, u1, v0);
    const uint32_t t01 = Fetch(t, u0, v1), t11 = Fetch(t, u1, v1);
    uint32_t out = 0;
    for (int ch = 0; ch < 4; ++ch) {
        const int32_t s = 8 * ch;
        const int32_t a00 = int32_t((t00 >> s) & 0xFF), a10 = int32_t((t10 >> s) & 0xFF);
        const int32_t a01 = int32_t((t01 >> s) & 0xFF), a11 = int32_t((t11 >> s) & 0xFF);
        // First the upper and the lower row are blended along u, then the two results along v.
        // Each shift floors, also for negative differences, so swapping the axes could change the
        // last bit.
        const int32_t a = a00 + (((a10 - a00) * 2 * fu) >> 16);
        const int32_t b = a01 + (((a11 - a01) * 2 * fu) >> 16);
        const int32_t v = a + (((b - a) * 2 * fv) >> 16);
        out |= uint32_t(Byte(v)) << s;
    }
    return out;
}

// Colours of the two pixels of a pair from the span's colour runs, as eight
// 16-bit lanes.
inline void NextPairColors(ColorRun& r1, ColorRun& r2, __m128i* c1, __m128i* c2) {
    const __m128i a1 = r1.c, a2 = r2.c;
    // One step makes the second pixel's colour and another, after the lanes are filled, leaves the
    // runs at the next pair's first pixel. This must therefore run exactly once per pair and in
    // order.
    r1.Next(), r2.Next();
    *c1 = _mm_unpacklo_epi64(a1, r1.c);
    *c2 = _mm_unpacklo_epi64(a2, r2.c);
    r1.Next(), r2.Next();
}

// Colour and factor of the two pixels of a pair from their texels (t8: two
// BGRA texels in the low 8 bytes) and span colours (9.7, 8 lanes).
template <Combine C>
inline void CombinePair(__m128i t8, __m128i t28, __m128i c1, __m128i c2, bool bAlpha, uint32_t nK2,
                        VSLPixelPair& pair) {
    const __m128i zero = _mm_setzero_si128();
    __m128i color, factor = zero;
    // Passes the texel on unlit, with its alpha byte cleared. The factor is 255 - alpha in the
    // first three bytes and 0 in the fourth, or 0 throughout when the texture has no alpha.
    // CombineStage gets the alpha back from this factor.
    if constexpr (C == kPlain) {
        color = _mm_and_si128(t8, _mm_set1_epi32(0x00FFFFFF));
        if (bAlpha) {
            const __m128i f = _mm_sub_epi32(_mm_set1_epi32(255), _mm_srli_epi32(t8, 24));
            factor = _mm_or_si128(_mm_or_si128(f, _mm_slli_epi32(f, 8)), _mm_slli_epi32(f, 16));
        }
    } else {
        // With the doubled texel and a 9.7 colour, the high half of the product is again a byte:
        // texel 200 and colour 128 (16384 in 9.7) give (400 x 16384) >> 16 = 100.
        const __m128i t16 = _mm_unpacklo_epi8(t8, zero);
        // (t x 2 x C1) >> 16
        __m128i v = _mm_mulhi_epi16(_mm_slli_epi16(t16, 1), c1);
        // The second colour is scaled by the texel's alpha before it is added: for 100 (12800 in
        // 9.7) and alpha 128, (12800 x 256) >> 16 = 50. The factor takes 255 - alpha for the three
        // colour channels and alpha itself in its fourth byte.
        if constexpr (C == kLitAlpha) {
            // (C2 x 2 x a) >> 16
            const __m128i a16 = _mm_shufflehi_epi16(
                _mm_shufflelo_epi16(t16, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
            v = _mm_adds_epi16(v, _mm_mulhi_epi16(c2, _mm_slli_epi16(a16, 1)));
            const __m128i a = _mm_srli_epi32(t8, 24);
            const __m128i f = _mm_sub_epi32(_mm_set1_epi32(255), a);
            factor = _mm_or_si128(_mm_or_si128(f, _mm_slli_epi32(f, 8)),
                                  _mm_or_si128(_mm_slli_epi32(f, 16), _mm_slli_epi32(a, 24)));
        } else {
            v = _mm_adds_epi16(v, _mm_srai_epi16(c2, 7));
        }
        // Only the low 16 bits of the product are kept and shifted as unsigned, so with a texel of
        // 255 the weight can be 257 at most. A weight of 256 adds the second texel unchanged.
        if constexpr (C == kLitSecond) {
            const __m128i t2 = _mm_unpacklo_epi8(t28, zero);
            const __m128i k2 = _mm_set1_epi16(int16_t(uint16_t(nK2)));
            v = _mm_adds_epi16(v, _mm_srli_epi16(_mm_mullo_epi16(t2, k2), 8));
        }
        // Sums are clamped to 0 .. 255 only here, after all the parts have been added with 16-bit
        // saturation.
        color = _mm_packus_epi16(v, v);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pair.factor), factor);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pair.color), color);
}

template <Combine C, bool Bilinear, bool Wrap>
inline void FetchPair(const VSLTextureView& tex, const VSLTextureView& tex2, const int32_t* u,
                      const int32_t* v, __m128i* t8, __m128i* t28) {
    uint32_t t[2], t2[2] = {0, 0};
    for (int p = 0; p < 2; ++p) {
        if (Bilinear) {
            // Bilinear sampling takes 16.16 coordinates and leaves the second texel at zero; only
            // point sampling reads the second texture.
            t[p] = BilinearTexel<Wrap>(tex, u[p], v[p]);
        } else {
            // Saturation comes before masking, as in FetchPointPair. The order shows in the
            // result: 40000 saturates to 32767, which gives column 255 under mask 255, while
            // masking first would give 64.
            const int32_t uu = Sat16(u[p]), vv = Sat16(v[p]);
            t[p] = PointTexel<Wrap>(tex, uu, vv);
            if (C == kLitSecond)
                t2[p] = PointTexel<true>(tex2, uu, vv);
        }
    }
    *t8 = _mm_set_epi32(0, 0, int32_t(t[1]), int32_t(t[0]));
    *t28 = _mm_set_epi32(0, 0, int32_t(t2[1]), int32_t(t2[0]));
}

// Point sampling of a pair from its coordinates in one register (lanes u0,
// u1, v0, v1): saturated to 16 bits, then masked (wrap, with `mask` holding
// the u mask twice and the v mask twice) or clamped.
template <Combine C, bool Wrap>
inline void FetchPointPair(const VSLTextureView& tex, const VSLTextureView& tex2, __m128i c,
                           __m128i mask, __m128i* t8, __m128i* t28) {
    const __m128i s = _mm_packs_epi32(c, c);
    uint32_t t[2], t2[2] = {0, 0};
    if (Wrap) {
        // The extraction returns the lanes zero-extended, which suits masked coordinates since
        // these are not negative.
        const __m128i m = _mm_and_si128(s, mask);
        t[0] = Fetch(tex, _mm_extract_epi16(m, 0), _mm_extract_epi16(m, 2));
        t[1] = Fetch(tex, _mm_extract_epi16(m, 1), _mm_extract_epi16(m, 3));
    }
    // The casts to int16_t bring back the sign that the extraction drops. Without them a
    // coordinate of -1 would read as 65535 and clamp to the last texel instead of the first.
    const int32_t u[2] = {int16_t(_mm_extract_epi16(s, 0)), int16_t(_mm_extract_epi16(s, 1))};
    const int32_t v[2] = {int16_t(_mm_extract_epi16(s, 2)), int16_t(_mm_extract_epi16(s, 3))};
    for (int p = 0; p < 2; ++p) {
        if (!Wrap)
            t[p] = PointTexel<false>(tex, u[p], v[p]);
        if (C == kLitSecond)
            t2[p] = PointTexel<true>(tex2, u[p], v[p]);
    }
    *t8 = _mm_set_epi32(0, 0, int32_t(t[1]), int32_t(t[0]));
    *t28 = _mm_set_epi32(0, 0, int32_t(t2[1]), int32_t(t2[0]));
}

// Fills one VSLPixelPair for each two columns from xs with depth, colour and factor. For each
// pixel U and V are divided by Q and scaled to texel coordinates, the texel is fetched, and
// CombinePair joins it with the span colours. The walker state is only read, so a lighting stage
// can run this as its inner stage and still use the walker afterwards.
template <Combine C, bool Bilinear, bool Wrap, bool Double>
void TexelStage(VSLRenderEngine* e) {
    const VSLSpanWalkerState& w = Walker(e);
    const VSLSpanSetUpState& s = e->spanSetUp;
    const VSLPerspectivePlanes& pl = s.planes;
    const VSLTextureView& tex = s.texture;
    const bool bAlpha = (tex.image.m_nFormat & formatFlagAlpha) != 0;
    const uint32_t nK2 = e->nSecondTextureWeight;
    VSLPixelPair* out = Pairs(e);
    // For xs = 4 and xe = 10 this is 4 pairs, the columns 4 .. 11, in step with PairPixels.
    const int32_t nPairs = (w.xe - w.xs) / 2 + 1;
    const bool bOdd = (w.xl & 1) != 0;
    ColorRun r1(w.c1, w.g1, bOdd), r2(w.c2, w.g2, bOdd);
    __m128i c1 = _mm_setzero_si128(), c2 = c1, t8, t28;
    alignas(16) int32_t uv[4];

    if (!Double) {
        // For bilinear sampling U and V are scaled before the conversion, so that rounding to an
        // integer yields 16.16 coordinates directly. For point sampling it yields the nearest
        // whole texel number.
        const float k = Bilinear ? 65536.0f : 1.0f;
        const float dU = Bilinear ? pl.dUdx * k : pl.dUdx;
        const float dV = Bilinear ? pl.dVdx * k : pl.dVdx;
        const float dQ = pl.N[0];
        const float x = float(w.xs);
        // The walker holds the row's values at column 0; the product moves them to column xs.
        const float u0 = (Bilinear ? w.fU * k : w.fU) + x * dU;
        const float v0 = (Bilinear ? w.fV * k : w.fV) + x * dV;
        const float q0 = w.fQ + x * dQ;
        // Lanes: U, U + dU/dx, V, V + dV/dx and Q, Q + dQ/dx twice.
        __m128 UV = _mm_setr_ps(u0, u0 + dU, v0, v0 + dV);
        __m128 QQ = _mm_setr_ps(q0, q0 + dQ, q0, q0 + dQ);
        // Each register holds two neighbouring pixels, so a step covers two columns.
        const __m128 stepUV = _mm_setr_ps(dU + dU, dU + dU, dV + dV, dV + dV);
        const __m128 stepQ = _mm_set1_ps(dQ + dQ);
        const __m128 one = _mm_set1_ps(1.0f), st = _mm_set1_ps(pl.St), sz = _mm_set1_ps(pl.Sz);
        const __m128i mask = _mm_setr_epi16(int16_t(tex.mask[0]), int16_t(tex.mask[0]),
                                            int16_t(tex.mask[1]), int16_t(tex.mask[1]), 0, 0, 0, 0);
        for (int32_t i = 0; i < nPairs; ++i) {
            const __m128 r = _mm_div_ps(one, QQ);
            // The order of the multiplications is part of the result, as each rounds in single
            // precision. Values out of range convert to INT32_MIN, which the point path then
            // saturates to -32768.
            const __m128i c = _mm_cvtps_epi32(_mm_mul_ps(_mm_mul_ps(r, st), UV));
            if constexpr (Bilinear) {
                _mm_store_si128(reinterpret_cast<__m128i*>(uv), c);
                const int32_t u[2] = {uv[0], uv[1]}, v[2] = {uv[2], uv[3]};
                FetchPair<C, Bilinear, Wrap>(tex, s.texture2, u, v, &t8, &t28);
            } else {
                FetchPointPair<C, Wrap>(tex, s.texture2, c, mask, &t8, &t28);
            }
            if (C != kPlain)
                NextPairColors(r1, r2, &c1, &c2);
            CombinePair<C>(t8, t28, c1, c2, bAlpha, nK2, out[i]);
            // Depth is Sz / Q and shares the reciprocal with the texture coordinates. Only the low
            // two lanes are stored, one for each pixel.
            _mm_storel_pi(reinterpret_cast<__m64*>(out[i].depth), _mm_mul_ps(sz, r));
            UV = _mm_add_ps(UV, stepUV);
            QQ = _mm_add_ps(QQ, stepQ);
        }
    } else {
        const double k = Bilinear ? 65536.0 : 1.0;
        const double dU = pl.dUdxd * k, dV = pl.dVdxd * k, dQ = pl.Nd[0];
        const double x = double(w.xs);
        double U = w.dU * k + x * dU;
        double V = w.dV * k + x * dV;
        double Q[2];
        // Each pixel of a pair has its own Q that moves by two columns at a time, while U and V
        // are accumulated pixel by pixel in the inner loop.
        Q[0] = w.dQ + x * dQ;
        Q[1] = Q[0] + dQ;
        const double dQ2 = dQ + dQ;
        for (int32_t i = 0; i < nPairs; ++i) {
            int32_t u[2], v[2];
            for (int p = 0; p < 2; ++p) {
                const double rq = 1.0 / Q[p];
                u[p] = RoundD((U * rq) * pl.Std);
                v[p] = RoundD((V * rq) * pl.Std);
                out[i].depth[p] = float(pl.Szd * rq);
                U += dU, V += dV;
            }
            FetchPair<C, Bilinear, Wrap>(tex, s.texture2, u, v, &t8, &t28);
            if (C != kPlain)
                NextPairColors(r1, r2, &c1, &c2);
            CombinePair<C>(t8, t28, c1, c2, bAlpha, nK2, out[i]);
            Q[0] += dQ2, Q[1] += dQ2;
        }
    }
}

template <bool Double>
void UntexturedStage(VSLRenderEngine* e) {
    const VSLSpanWalkerState& w = Walker(e);
    const VSLPerspectivePlanes& pl = e->spanSetUp.planes;
    VSLPixelPair* out = Pairs(e);
    const int32_t nPairs = (w.xe - w.xs) / 2 + 1;
    const bool bOdd = (w.xl & 1) != 0;
    ColorRun r1(w.c1, w.g1, bOdd), r2(w.c2, w.g2, bOdd);
    __m128i c1, c2;
    auto colors = [&](VSLPixelPair& pair) {
        NextPairColors(r1, r2, &c1, &c2);
        // Without a texel to combine, the first colour itself becomes the factor and the second
        // the colour, both taken from 9.7 to clamped bytes.
        const __m128i f = _mm_srai_epi16(c1, 7), c = _mm_srai_epi16(c2, 7);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pair.factor), _mm_packus_epi16(f, f));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pair.color), _mm_packus_epi16(c, c));
    };
    if (!Double) {
        const float dQ = pl.N[0];
        const float q0 = w.fQ + float(w.xs) * dQ;
        __m128 QQ = _mm_setr_ps(q0, q0 + dQ, 0.0f, 0.0f);
        const __m128 stepQ = _mm_set1_ps(dQ + dQ);
        const __m128 one = _mm_set1_ps(1.0f), sz = _mm_set1_ps(pl.Sz);
        for (int32_t i = 0; i < nPairs; ++i) {
            _mm_storel_pi(reinterpret_cast<__m64*>(out[i].depth),
                          _mm_mul_ps(sz, _mm_div_ps(one, QQ)));
            colors(out[i]);
            QQ = _mm_add_ps(QQ, stepQ);
        }
    } else {
        const double dQ = pl.Nd[0];
        double Q[2];
        Q[0] = w.dQ + (double(w.xs) + 0.5) * dQ;
        Q[1] = Q[0] + dQ;
        const double dQ2 = dQ + dQ;
        for (int32_t i = 0; i < nPairs; ++i) {
            for (int p = 0; p < 2; ++p)
                out[i].depth[p] = float(pl.Szd / Q[p]);
            colors(out[i]);
            Q[0] += dQ2, Q[1] += dQ2;
        }
    }
}

// ---- fog ----

void ApplyFog(VSLRenderEngine* e) {
    const VSLSpanSetUpState& s = e->spanSetUp;
    const float f = s.fFogFactor;
    // Leaving early is only a shortcut: a zero factor gives k = 0 below for finite depths, which
    // changes no colour.
    if (f == 0.0f)
        return;
    const VSLSpanWalkerState& w = Walker(e);
    VSLPixelPair* pairs = Pairs(e);
    const int32_t n = PairPixels(w);
    // The fourth channel has no fog colour and fades towards 0.
    const int32_t fog[4] = {s.fogColor[0], s.fogColor[1], s.fogColor[2], 0};
    for (int32_t i = 0; i < n; ++i) {
        VSLPixelPair& pair = pairs[i >> 1];
        const int p = i & 1;
        // k as int16 with saturation, then unsigned limited to 256, halved.
        const uint32_t k16 = uint16_t(int16_t(Sat16(RoundF(pair.depth[p] * f))));
        // 128 stands for full fog. At k = 64, a colour of 200 and fog of 100 give 200 + ((-100 x
        // 64) >> 7) = 150. A negative product, or one too large to convert, becomes a large
        // unsigned number above and so ends up as full fog.
        const int32_t k = int32_t(std::min<uint32_t>(k16, 256)) >> 1;
        for (int ch = 0; ch < 4; ++ch) {
            const int32_t c = pair.color[p][ch];
            pair.color[p][ch] = Byte(Sat16(c + (((fog[ch] - c) * k) >> 7)));
        }
    }
}

// ---- per-pixel lighting ----

void BuildNormalsAndPositions(VSLRenderEngine* e, int32_t n) {
    // Fills the normals and positions for n pixels from xs. The positions are built from the
    // depths in the pixel pairs, so the texel stage must have run before.
    const VSLSpanWalkerState& w = Walker(e);
    const float span = float(w.xr - w.xl + 1);
    const float frac = float(w.fl) * (1.0f / 65536.0f);
    float nrm[4], g[4];
    for (int c = 0; c < 4; ++c) {
        const float l = float(w.leftNormal[c]), r = float(w.rightNormal[c]);
        g[c] = (r - l) / span;
        // The left normal belongs to the edge's exact place, so it is moved back to column xl by
        // the fraction, and by one more gradient when xs lies a column before xl. Interpolated
        // normals are not brought to unit length here.
        nrm[c] = l - g[c] * frac;
        if (w.xl & 1)
            nrm[c] -= g[c];
    }
    VSLPoint4* normals = e->pTraceNormals;
    for (int32_t i = 0; i < n; ++i) {
        normals[i] = {nrm[0], nrm[1], nrm[2], nrm[3]};
        for (int c = 0; c < 4; ++c)
            nrm[c] += g[c];
    }
    const float f = e->projectionDistance;
    // Undoes the perspective projection: with distance 500, centre 320 and column 570 the ratio is
    // 250 / 500 = 0.5, and a depth of 10 gives x = 5. The two entries serve the even and the odd
    // column.
    float X[2] = {(float(w.xs) - e->projectionCx) / f, (float(w.xs + 1) - e->projectionCx) / f};
    const float step = 2.0f / f;
    const float Y = (float(w.y) - e->projectionCy) / f;
    const VSLPixelPair* pairs = Pairs(e);
    VSLPoint4* pos = e->pTracePositions;
    for (int32_t i = 0; i < n; ++i) {
        const int p = i & 1;
        const float d = pairs[i >> 1].depth[p];
        pos[i] = {X[p] * d, Y * d, d, 0.0f};
        // Both ratios move on by two columns, and only after the odd pixel of a pair has used its
        // own.
        if (p)
            X[0] += step, X[1] += step;
    }
}

// The span colours per pixel, bias removed and clamped to bytes.
void StoreSpanColors(VSLRenderEngine* e, int32_t n) {
    const VSLSpanWalkerState& w = Walker(e);
    const bool bOdd = (w.xl & 1) != 0;
    ColorRun r1(w.c1, w.g1, bOdd), r2(w.c2, w.g2, bOdd);
    int16_t c1[4], c2[4];
    VSLVertexColor* pairs = e->pTraceColors;
    for (int32_t i = 0; i < n; ++i) {
        // The colours are read before the step, so entry 0 belongs to column xs, the same column
        // as pixel 0 of the pairs.
        r1.Get(c1), r2.Get(c2);
        r1.Next(), r2.Next();
        for (int ch = 0; ch < 4; ++ch) {
            pairs[i].c1[ch] = Byte(c1[ch] >> 7);
            pairs[i].c2[ch] = Byte(c2[ch] >> 7);
        }
    }
}

// The block keeps a plain pointer to the primitive, so it is meant for a call made while the
// current primitive is still in use.
VSLTraceBlock TraceBlock(VSLRenderEngine* e) {
    VSLTraceBlock b{};
    std::memcpy(&b.face, e->faceVector, 16);
    b.pPrimitive = e->spanSetUp.pPrimitive;
    b.nPolygon = e->nPolygonCounter;
    return b;
}

// The lighting routine of a span: the vertex lighting, or the shading
// function for materials with any of the bits 0x70.
void LightSpan(VSLRenderEngine* e, int32_t n) {
    // The stages read the lit colours back from pTraceColors after this call, so what they put
    // there before it serves as input only.
    const VSLSurfaceRecord* m = e->sseSpan.pMaterial;
    if (e->spanSetUp.nPrimitiveFlags & 0x70) {
        const VSLTraceBlock b = TraceBlock(e);
        VSLRender::ShadePoints(e, m, e->pTraceNormals, e->pTracePositions, e->pTraceColors, nullptr,
                               n, &b, e->rayTrace.nDepth);
    } else {
        e->ops.pfnShadeVertices(e, m, e->pTraceNormals, e->pTracePositions, e->pTraceColors,
                                uint32_t(n));
    }
}

// The first colour goes to the factor and the second to the colour, the same assignment
// UntexturedStage uses, so the output stage finds lit pixels in the usual form.
void CopyPairsBack(VSLRenderEngine* e, int32_t n) {
    VSLPixelPair* pairs = Pairs(e);
    const VSLVertexColor* c = e->pTraceColors;
    for (int32_t i = 0; i < n; ++i) {
        std::memcpy(pairs[i >> 1].factor[i & 1], c[i].c1, 4);
        std::memcpy(pairs[i >> 1].color[i & 1], c[i].c2, 4);
    }
}

// ---- walkers ----

void BeginSpan(VSLSpanWalkerState& w, const VSLSpanRecord& r, bool bFog) {
    w.xl = r.nLeftX, w.fl = r.nLeftFraction & 0xFFFF;
    w.xr = r.nRightX, w.fr = r.nRightFraction & 0xFFFF;
    // Pairs start at even columns. For xl = 5 and xr = 8, xs is 4 and xe is ((8 + 1) & ~1) + 2 =
    // 10, so the pairs hold the columns 4 .. 11. The stages fill the columns outside the span too.
    w.xs = w.xl & ~1;
    w.xe = ((w.xr + 1) & ~1) + 2;
    std::memcpy(w.leftNormal, r.leftNormal, 8);
    std::memcpy(w.rightNormal, r.rightNormal, 8);
    SetUpColors(w, r, bFog);
}

// ---- the fused untextured opaque span ----

// Not reached (every span length has a 16-bit reciprocal): the
// channel-by-channel form as SetUpColors takes it, out of the span loop.
[[gnu::noinline, gnu::cold]] void FusedSpanColorsScalar(const VSLSpanRecord& r, int32_t xl,
                                                        uint32_t fl, int32_t xr, uint32_t fr,
                                                        int32_t nR, __m128i* pStart,
                                                        __m128i* pGradient) {
    VSLSpanWalkerState w{};
    w.xl = xl, w.fl = fl, w.xr = xr, w.fr = fr;
    SetUpColorsScalar(w, r, false, false, nR);
    *pGradient = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w.g2));
    __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w.c2));
    if (xl & 1)
        c = _mm_subs_epi16(c, *pGradient);
    *pStart = _mm_adds_epi16(c, _mm_set_epi16(0, 0, 0, 0, 0, 8192, 8192, 8192));
}

// The second colour of a span's first pair column xs (9.7 fixed point, bias
// added back) and its change per pixel, in the low four 16-bit lanes: the
// steps of SetUpColors (without fog) and of ColorRun for that colour.
inline void FusedSpanColors(const VSLSpanRecord& r, int32_t xl, uint32_t fl, int32_t xr,
                            uint32_t fr, __m128i* pStart, __m128i* pGradient) {
    // Length, reciprocal and the order of the saturating steps must stay equal to those of
    // SetUpColors; otherwise fused spans would differ from those drawn through the stages.
    const int32_t n = (xr - xl) + 1 - (fr < fl ? 1 : 0);
    const int32_t nR = SpanReciprocal(n);
    const __m128i zero = _mm_setzero_si128();
    uint32_t l2, r2;
    // Only the second colour is loaded. This path writes no first colour, and the stage choice
    // admits it only where the vertices' first colours are black.
    std::memcpy(&l2, r.leftColors + 4, 4);
    std::memcpy(&r2, r.rightColors + 4, 4);
    const __m128i left = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(l2)), zero);
    const __m128i right = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(r2)), zero);
    const __m128i d = _mm_sub_epi16(right, left);
    __m128i g;
    if (nR == 32768) {
        g = _mm_slli_epi16(d, 7);
    } else if (nR >= -32768 && nR <= 32767) {
        const __m128i k = _mm_set1_epi16(int16_t(nR));
        const __m128i lo = _mm_mullo_epi16(d, k), hi = _mm_mulhi_epi16(d, k);
        g = _mm_packs_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 8), zero);
    } else {
        FusedSpanColorsScalar(r, xl, fl, xr, fr, nR, pStart, pGradient);
        return;
    }
    const __m128i bias = _mm_set_epi16(0, 0, 0, 0, 0, 8192, 8192, 8192);
    __m128i v = _mm_sub_epi16(_mm_slli_epi16(left, 7), bias);
    const __m128i s = _mm_mulhi_epi16(g, _mm_set1_epi16(int16_t(fl >> 1)));
    v = _mm_subs_epi16(_mm_subs_epi16(v, s), s);
    // As in ColorRun, the step back to the even column comes before the bias is added back.
    if (xl & 1)
        v = _mm_subs_epi16(v, g);
    *pStart = _mm_adds_epi16(v, bias);
    *pGradient = g;
}

// One pixel of the opaque output: drawn where the stored depth's pattern is
// above the new one (lane 0 of z). Both words are stored whatever the test
// gives, the old ones where it fails: the span's pixels belong to this
// walker alone.
inline void FusedOpaquePixel(uint8_t* pColor, uint32_t* pDepth, __m128i color16, __m128i z) {
    // Depths are compared as signed integers, which order as the floats do as long as these are
    // not negative. Equal depths fail the test, so the pixel drawn first stays.
    const __m128i Z = _mm_cvtsi32_si128(int32_t(*pDepth));
    const __m128i pass = _mm_cmpgt_epi32(Z, z);
    const __m128i c = _mm_srai_epi16(color16, 7);
    int32_t old;
    std::memcpy(&old, pColor, 4);
    const __m128i d = _mm_cvtsi32_si128(old);
    const __m128i s = _mm_packus_epi16(c, c);
    const int32_t bgra =
        _mm_cvtsi128_si32(_mm_or_si128(_mm_and_si128(pass, s), _mm_andnot_si128(pass, d)));
    std::memcpy(pColor, &bgra, 4);
    *pDepth = uint32_t(
        _mm_cvtsi128_si32(_mm_or_si128(_mm_and_si128(pass, z), _mm_andnot_si128(pass, Z))));
}

// One span: the pairs from xs through the one of xr, each pixel of x0 .. xr
// written as the output stage writes it.
inline void FusedOpaqueSpan(const VSLSpanRecord& r, uint8_t* pColorLine, uint32_t* pDepthLine,
                            float fQ, float dQ, __m128 stepQ, __m128 sz) {
    const int32_t xl = r.nLeftX, xr = r.nRightX;
    const uint32_t fl = r.nLeftFraction & 0xFFFF, fr = r.nRightFraction & 0xFFFF;
    // The first column the output stage takes (see OutputStage).
    const int32_t x0 = fl > 256 ? xl + 1 : xl;
    // The unsigned comparison also turns away a negative x0 when xr is not negative, since it
    // becomes a number far above any such column.
    if (uint32_t(x0) > uint32_t(xr))
        return;
    const int32_t xs = xl & ~1;
    __m128i c, g;
    FusedSpanColors(r, xl, fl, xr, fr, &c, &g);
    const float q0 = fQ + float(xs) * dQ;
    __m128 QQ = _mm_setr_ps(q0, q0 + dQ, 0.0f, 0.0f);
    const __m128 one = _mm_set1_ps(1.0f);
    for (int32_t x = xs; x <= xr; x += 2) {
        // The colour run is advanced for both columns of every pair, even where neither is drawn,
        // so that colour and Q stay tied to x.
        const __m128i a = c;
        c = _mm_adds_epi16(c, g);
        const __m128i b = c;
        c = _mm_adds_epi16(c, g);
        const __m128 z = _mm_mul_ps(sz, _mm_div_ps(one, QQ));
        QQ = _mm_add_ps(QQ, stepQ);
        // Addresses only of columns from x0 on (x0 is not negative).
        if (x >= x0 && x < xr) {
            uint8_t* d = pColorLine + size_t(x) * 4;
            uint32_t* pz = pDepthLine + x;
            // Both columns lie inside the span here, so colour and depth are read, blended by the
            // mask and written back as one pair of pixels.
            const __m128i zi = _mm_castps_si128(z);
            const __m128i Z = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pz));
            const __m128i pass = _mm_cmpgt_epi32(Z, zi);
            const __m128i c16 = _mm_srai_epi16(_mm_unpacklo_epi64(a, b), 7);
            const __m128i s8 = _mm_packus_epi16(c16, c16);
            const __m128i d8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d),
                             _mm_or_si128(_mm_and_si128(pass, s8), _mm_andnot_si128(pass, d8)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(pz),
                             _mm_or_si128(_mm_and_si128(pass, zi), _mm_andnot_si128(pass, Z)));
            continue;
        }
        // Pairs only partly inside the span are drawn pixel by pixel. With x0 = 5 and xr = 8, the
        // pair at 4 draws only column 5, the pair at 6 is written whole and the pair at 8 draws
        // only column 8.
        if (x >= x0)
            FusedOpaquePixel(pColorLine + size_t(x) * 4, pDepthLine + x, a, _mm_castps_si128(z));
        // FusedOpaquePixel looks at lane 0 only, so the second pixel's depth is copied there
        // first.
        if (x + 1 >= x0 && x + 1 <= xr)
            FusedOpaquePixel(pColorLine + size_t(x + 1) * 4, pDepthLine + x + 1, b,
                             _mm_castps_si128(_mm_shuffle_ps(z, z, _MM_SHUFFLE(1, 1, 1, 1))));
    }
}

}  // namespace

// Draws a whole span list without pixel pairs or stage calls: depth, colour and output happen in
// one loop per span. Walk hands over to it when the chosen stages amount to the plain untextured,
// opaque, depth-tested, single-precision case. It leaves the walker state untouched.
int UntexturedOpaqueWalker(VSLRenderEngine* e) {
    const VSLSpanList* list = e->pDrawSpans;
    if (!list || list->nLastRow < list->nFirstRow)
        return 0;
    const VSLSpanSetUpState& s = e->spanSetUp;
    const VSLPerspectivePlanes& pl = s.planes;
    const intptr_t nColorStride = s.targetView.m_nStride;
    const intptr_t nDepthStride = s.depthView.m_nStride;
    const int32_t y = list->nFirstRow;
    // The row offset is calculated in signed pointer width, so a negative stride leads to lower
    // addresses.
    uint8_t* pColorLine = s.targetView.m_pPixels + intptr_t(y) * nColorStride;
    uint8_t* pDepthLine = s.depthView.m_pPixels + intptr_t(y) * nDepthStride;
    int32_t nRowsLeft = list->nLastRow - list->nFirstRow;
    const float dQ = pl.N[0], dQdy = pl.N[1];
    const __m128 stepQ = _mm_set1_ps(dQ + dQ), sz = _mm_set1_ps(pl.Sz);
    float fQ = pl.Q0;
    // The end is tested after the row is drawn and before the pointers move on. A list with equal
    // first and last row draws one row, and no record after the last one is read.
    for (const VSLSpanRecord* r = list->records;; ++r) {
        // A record whose right edge lies before its left one is an empty row: nothing is drawn,
        // but lines and Q still advance.
        if (r->nRightX >= r->nLeftX)
            FusedOpaqueSpan(*r, pColorLine, reinterpret_cast<uint32_t*>(pDepthLine), fQ, dQ, stepQ,
                            sz);
        if (nRowsLeft == 0)
            break;
        --nRowsLeft;
        pColorLine += nColorStride;
        pDepthLine += nDepthStride;
        // Q is summed row by row, just as in Walk. Calculating it from the row number would round
        // differently and change depth bits.
        fQ += dQdy;
    }
    return 0;
}

namespace {

// Drives the stages over the span list: for each row it sets up the walker, prepares the depth
// line, then calls the texel stage, the fog if asked for, the output stage and, for Count 1
// without fog, the edge stage. The stages find everything through the engine, so the shared walker
// state must be complete before each call.
template <uint32_t Count, bool Fog = false>
int Walk(VSLRenderEngine* e) {
    const VSLSpanList* list = e->pDrawSpans;
    if (!list || list->nLastRow < list->nFirstRow)
        return 0;
    VSLSpanWalkerState& w = Walker(e);
    const VSLSpanSetUpState& s = e->spanSetUp;
    const VSLSSESpanState& ss = e->sseSpan;
    if constexpr (Count == 1 && !Fog) {
        // The choice is checked again here, so the shortcut is taken only if the stages in place
        // are still the ones it replaces.
        if (ss.bFusedSpans && ss.pfnTexelStage == kUntexturedStages[0] &&
            ss.pfnOutputStage == kOutputStages[0].pfnStage && !ss.pfnEdgeStage &&
            !ss.bDoublePrecision)
            return UntexturedOpaqueWalker(e);
    }
    const VSLPerspectivePlanes& pl = s.planes;
    // Double precision is carried from row to row only for these counts. Otherwise the double
    // members are not set here, and a stage relying on them must not be in use.
    const bool bDouble = !Fog && (Count == 1 || Count == 3) && ss.bDoublePrecision;
    const intptr_t nColorStride = s.targetView.m_nStride;
    const intptr_t nDepthStride = s.depthView.m_nStride;
    w.y = list->nFirstRow;
    w.pColorLine = s.targetView.m_pPixels + intptr_t(w.y) * nColorStride;
    uint8_t* pDepthLine = s.depthView.m_pPixels + intptr_t(w.y) * nDepthStride;
    w.nRowsLeft = list->nLastRow - list->nFirstRow;
    if (bDouble) {
        w.dU = pl.U0d, w.dV = pl.V0d, w.dQ = pl.Q0d;
        // The float members follow the doubles on every row, so code reading either set sees the
        // same row.
        w.fU = float(w.dU), w.fV = float(w.dV), w.fQ = float(w.dQ);
    } else {
        w.fU = pl.U0, w.fV = pl.V0, w.fQ = pl.Q0;
    }
    uint32_t* columns = e->pColumns;
    for (w.pRecord = list->records;; ++w.pRecord) {
        const VSLSpanRecord& r = *w.pRecord;
        w.pDepthLine = pDepthLine;
        if (r.nRightX >= r.nLeftX) {
            BeginSpan(w, r, Fog);
            auto* depth = reinterpret_cast<uint32_t*>(pDepthLine);
            const size_t nSpan = size_t(w.xr - w.xl + 1);
            // Count 3 lets the output stage work on a copy of the span's depths, so depth written
            // through w.pDepthLine does not reach the real buffer. The copy is indexed by absolute
            // column and needs room up to xr.
            if (Count == 3) {
                std::memcpy(columns + w.xl, depth + w.xl, nSpan * 4);
                w.pDepthLine = reinterpret_cast<uint8_t*>(columns);
            } else if (Count == 4) {
                // Count 4 fills the span with a very far depth before drawing, so ordinary depths
                // pass the comparison whatever was stored there.
                std::fill_n(depth + w.xl, nSpan, kFarDepthBits);
            }
            ss.pfnTexelStage(e);
            // Fog needs the depths and colours the texel stage has just written, and must change
            // them before the output stage reads them.
            if (Fog)
                ApplyFog(e);
            ss.pfnOutputStage(e);
            if (Count == 1 && !Fog && ss.pfnEdgeStage)
                ss.pfnEdgeStage(e);
            // Puts the real depth line back after a count of 3 has pointed the walker at the copy.
            w.pDepthLine = pDepthLine;
        }
        if (w.nRowsLeft == 0)
            break;
        --w.nRowsLeft;
        ++w.y;
        w.pColorLine += nColorStride;
        pDepthLine += nDepthStride;
        if (bDouble) {
            w.dU += pl.dUdyd, w.dV += pl.dVdyd, w.dQ += pl.Nd[1];
            w.fU = float(w.dU), w.fV = float(w.dV), w.fQ = float(w.dQ);
        } else {
            w.fU += pl.dUdy, w.fV += pl.dVdy, w.fQ += pl.N[1];
        }
    }
    // Orders the stores of the walk, including non-temporal ones if a stage made them, before
    // stores that follow it.
    _mm_sfence();
    return 0;
}

int DrawNothing(VSLRenderEngine*) {
    return 0;
}

// Looks at the three colour channels only; a fourth byte other than zero does not count. Without
// colours the answer is false.
bool AnyFirstColor(const VSLPreparedPrimitive* p) {
    if (!p->pColors)
        return false;
    for (uint32_t i = 0; i < p->nVertexCount; ++i)
        if (p->pColors[i].c1[0] | p->pColors[i].c1[1] | p->pColors[i].c1[2])
            return true;
    return false;
}

}  // namespace

// ---- tables ----

const PFN_VSL_SPAN_WALKER kWalkers[5] = {DrawNothing, Walk<1>, Walk<2>, Walk<3>, Walk<4>};

// Fog runs in single precision with the fog form of the colour set-up, and takes neither the fused
// path nor the edge stage.
int FogWalker(VSLRenderEngine* e) {
    return Walk<1, true>(e);
}

#define VSL_TEXEL_A(b, w, d) TexelStage<kPlain, b, w, d>
// Entries come in equal pairs because plain stages look at the texture's alpha flag at run time.
// Index bit 0 therefore changes nothing in this table.
#define VSL_TEXEL_A_ROW(d)                                                                     \
    VSL_TEXEL_A(false, false, d), VSL_TEXEL_A(false, false, d), VSL_TEXEL_A(true, false, d),   \
        VSL_TEXEL_A(true, false, d), VSL_TEXEL_A(false, true, d), VSL_TEXEL_A(false, true, d), \
        VSL_TEXEL_A(true, true, d), VSL_TEXEL_A(true, true, d)

// The row is repeated within each precision because plain stages ignore a second texture, which is
// index bit 8.
const PFN_VSL_SPAN_STAGE kTexelStagesA[32] = {VSL_TEXEL_A_ROW(false), VSL_TEXEL_A_ROW(false),
                                              VSL_TEXEL_A_ROW(true), VSL_TEXEL_A_ROW(true)};

// A second texture matters only for entries 12 and 14, which wrap and have no alpha; both point
// sample, even though 14 asks for bilinear. The other entries of the upper half repeat the lower
// half.
#define VSL_TEXEL_B_ROW(d)                                                             \
    TexelStage<kLit, false, false, d>, TexelStage<kLitAlpha, false, false, d>,         \
        TexelStage<kLit, true, false, d>, TexelStage<kLitAlpha, true, false, d>,       \
        TexelStage<kLit, false, true, d>, TexelStage<kLitAlpha, false, true, d>,       \
        TexelStage<kLit, true, true, d>, TexelStage<kLitAlpha, true, true, d>,         \
        TexelStage<kLit, false, false, d>, TexelStage<kLitAlpha, false, false, d>,     \
        TexelStage<kLit, true, false, d>, TexelStage<kLitAlpha, true, false, d>,       \
        TexelStage<kLitSecond, false, true, d>, TexelStage<kLitAlpha, false, true, d>, \
        TexelStage<kLitSecond, false, true, d>, TexelStage<kLitAlpha, true, true, d>

const PFN_VSL_SPAN_STAGE kTexelStagesB[32] = {VSL_TEXEL_B_ROW(false), VSL_TEXEL_B_ROW(true)};

#undef VSL_TEXEL_A
#undef VSL_TEXEL_A_ROW
#undef VSL_TEXEL_B_ROW

const PFN_VSL_SPAN_STAGE kUntexturedStages[2] = {UntexturedStage<false>, UntexturedStage<true>};

// ---- per-pixel lighting stages ----

void LightAfterTexelStage(VSLRenderEngine* e) {
    // The inner stage has to come first: the positions need its depths, and its factors and
    // colours are the input of the lighting.
    e->sseSpan.pfnInnerTexelStage(e);
    const int32_t n = PairPixels(Walker(e));
    BuildNormalsAndPositions(e, n);
    const VSLPixelPair* pairs = Pairs(e);
    VSLVertexColor* c = e->pTraceColors;
    for (int32_t i = 0; i < n; ++i) {
        std::memcpy(c[i].c1, pairs[i >> 1].factor[i & 1], 4);
        std::memcpy(c[i].c2, pairs[i >> 1].color[i & 1], 4);
    }
    LightSpan(e, n);
    CopyPairsBack(e, n);
}

void LightOnTexelStage(VSLRenderEngine* e) {
    const int32_t n = PairPixels(Walker(e));
    // The interpolated span colours go to the lighting, while the inner stage, taken from the
    // plain table, leaves the bare texels in the pairs. The two are joined only after the
    // lighting.
    StoreSpanColors(e, n);
    e->sseSpan.pfnInnerTexelStage(e);
    BuildNormalsAndPositions(e, n);
    LightSpan(e, n);
    VSLPixelPair* pairs = Pairs(e);
    const VSLVertexColor* c = e->pTraceColors;
    for (int32_t i = 0; i < n; ++i) {
        VSLPixelPair& pair = pairs[i >> 1];
        const int p = i & 1;
        for (int ch = 0; ch < 4; ++ch) {
            // Adding 1 lets a first colour of 255 keep the texel unchanged. Texel 200, first
            // colour 127, second colour 40 and factor 0 give ((200 x 128) >> 8) + 40 = 140. With
            // an alpha texture the factor is 255 - alpha, so the second colour is weighted by
            // alpha + 1.
            const int32_t t = pair.color[p][ch];
            const int32_t f = pair.factor[p][ch];
            const int32_t v =
                ((t * (int32_t(c[i].c1[ch]) + 1)) >> 8) + ((int32_t(c[i].c2[ch]) * (256 - f)) >> 8);
            pair.color[p][ch] = Byte(v);
        }
    }
}

void CombineStage(VSLRenderEngine* e) {
    const int32_t n = PairPixels(Walker(e));
    StoreSpanColors(e, n);
    e->sseSpan.pfnInnerTexelStage(e);
    BuildNormalsAndPositions(e, n);
    const bool bAlpha = (e->spanSetUp.texture.image.m_nFormat & formatFlagAlpha) != 0;
    const VSLPixelPair* pairs = Pairs(e);
    uint32_t* texels = e->pTraceTexels;
    for (int32_t i = 0; i < n; ++i) {
        const VSLPixelPair& pair = pairs[i >> 1];
        const int p = i & 1;
        // Turns the plain stage's factor back into alpha: 55 gives 200. A texture without alpha
        // has factor 0 and counts as opaque.
        const uint32_t a = bAlpha ? uint32_t(255 - pair.factor[p][0]) : 255u;
        texels[i] = uint32_t(pair.color[p][0]) | uint32_t(pair.color[p][1]) << 8 |
                    uint32_t(pair.color[p][2]) << 16 | a << 24;
    }
    const VSLTraceBlock b = TraceBlock(e);
    // Unlike the other lighting stages, this one passes the texels on, so the shading function
    // does the combining and its two colours replace the pairs' contents.
    VSLRender::ShadePoints(e, e->sseSpan.pMaterial, e->pTraceNormals, e->pTracePositions,
                           e->pTraceColors, texels, n, &b, e->rayTrace.nDepth);
    CopyPairsBack(e, n);
}

// ---- choice of the stages ----

uint32_t TexelStageIndex(bool bTextureAlpha, uint32_t nFlags, uint32_t nRenderFlags,
                         bool bSecondTexture, bool bDepthTest) {
    // Each condition has its own bit, in the order of the stage tables. An alpha texture with
    // flags 0x500, render flags 0x102, a depth test and no second texture gives 1 + 2 + 4 + 16 =
    // 23: lit with alpha, bilinear, wrapped, double precision.
    uint32_t i = bTextureAlpha ? 1 : 0;
    if ((nFlags & 0x400) && (nRenderFlags & 0x2))
        i += 2;
    if (nFlags & 0x100)
        i += 4;
    if (bSecondTexture)
        i += 8;
    if ((nRenderFlags & 0x100) && bDepthTest)
        i += 16;
    return i;
}

namespace {

// Keeps stages of the previous primitive from being carried over. Walk takes an edge stage that is
// not null as a request to draw edges.
void ClearStages(VSLSSESpanState& ss) {
    ss.pfnTexelStage = ss.pfnInnerTexelStage = ss.pfnOutputStage = ss.pfnEdgeStage = nullptr;
    ss.nOutputIndex = 0;
    ss.bDoublePrecision = false;
    ss.bFusedSpans = false;
}

}  // namespace

// Copies the primitive's state into the engine and picks the texel, output and edge stages. The
// result is the walker count that belongs to the output stage, 0 when there is nothing to draw.
// The texture and depth views must be set up before, because the choice depends on them.
uint32_t ChooseStages(VSLRenderEngine* e, const VSLPreparedPrimitive* p) {
    VSLSpanSetUpState& s = e->spanSetUp;
    VSLSSESpanState& ss = e->sseSpan;
    ClearStages(ss);
    const uint32_t t = p->nTransparency;
    uint32_t flags = p->nFlags;
    // A target without a depth buffer is treated like a primitive that asks for no depth test.
    // Flag 0x40000 then has to go, since both are ways of handling depth and exclude each other.
    if (s.depthView.m_nStride == 0)
        flags |= 0x20000;
    if (flags & 0x20000)
        flags &= ~0x40000u;
    s.nTransparency = t;
    s.nPrimitiveFlags = flags;
    s.pPrimitive = p;
    ss.pMaterial = p->pMaterial;
    // The face vector the lighting stages pass on: a single polygon's face
    // plane (the mesh drawer sets it per polygon).
    if (!(p->nKind & VSL_PRIMITIVE_MESH))
        std::memcpy(e->faceVector, p->facePlane, sizeof(e->faceVector));
    if (t > 255)
        return 0;
    const uint32_t rf = e->nRenderFlags;
    const bool bDepthTest = (flags & 0x20000) == 0;
    // Without texture rows the primitive falls back to the untextured stages instead of reading
    // through a null pointer.
    const bool bTextured = (p->nKind & VSL_PRIMITIVE_TEXTURED) && s.texture.ppRows;
    const bool bPerPixel = (flags & 0x4) != 0;
    const VSLSurfaceRecord* m = p->pMaterial;
    const bool bMaterialFade = m && (m->nTransparency != 0 || m->nAngleTransparency != 0);
    uint32_t j = 0;
    if (bTextured) {
        const bool bAlpha = (s.texture.image.m_nFormat & formatFlagAlpha) != 0;
        const uint32_t i =
            TexelStageIndex(bAlpha, flags, rf, s.texture2.ppRows != nullptr, bDepthTest);
        ss.bDoublePrecision = i >= 16;
        // Any of the low eight flags selects the lit stages, otherwise the bare texel is enough.
        // Both tables share one index.
        const PFN_VSL_SPAN_STAGE table = (flags & 0xFF) ? kTexelStagesB[i] : kTexelStagesA[i];
        ss.pfnTexelStage = table;
        if (bPerPixel) {
            // The bits 0x70 take precedence over 0x2. These two cases need unlit texels and
            // therefore an inner stage from table A; the remaining case lights the result of the
            // lit stage, which flag 0x4 has already selected.
            if (flags & 0x70) {
                ss.pfnTexelStage = CombineStage;
                ss.pfnInnerTexelStage = kTexelStagesA[i];
            } else if (flags & 0x2) {
                ss.pfnTexelStage = LightOnTexelStage;
                ss.pfnInnerTexelStage = kTexelStagesA[i];
            } else {
                ss.pfnTexelStage = LightAfterTexelStage;
                ss.pfnInnerTexelStage = table;
            }
        }
        if (flags & 0x200)
            j |= 1;
        if (bAlpha)
            j |= 2;
        if (t != 0)
            j |= 4;
        // Here LightAfterTexelStage replaces the factors with the lighting's first colours. The
        // primitive's own transparency no longer chooses the output, but a material that fades
        // does.
        if (bPerPixel && !(flags & 0x72)) {
            j &= ~4u;
            if (bMaterialFade)
                j |= 2;
        }
    } else {
        // Same condition as bit 16 of the texel stage index, written out because untextured
        // primitives have no such index.
        ss.bDoublePrecision = (rf & 0x100) && bDepthTest;
        ss.pfnTexelStage = kUntexturedStages[ss.bDoublePrecision ? 1 : 0];
        if (bPerPixel) {
            ss.pfnInnerTexelStage = ss.pfnTexelStage;
            ss.pfnTexelStage = LightAfterTexelStage;
        }
        if (t != 0)
            j |= 6;
        else if (AnyFirstColor(p) || (bPerPixel && bMaterialFade))
            j |= 2;
    }
    // Has to follow both branches, as either may have set these bits.
    if (bPerPixel && (flags & 0x40))
        j &= ~6u;
    if (flags & 0x20000)
        j |= 8;
    else if (flags & 0x40000)
        j |= 16;
    ss.nOutputIndex = j;
    ss.pfnOutputStage = kOutputStages[j].pfnStage;
    // Edges of opaque primitives only; untextured ones also need T = 0 and
    // black first colours (flag 0x40 may have cleared the bits that say so).
    if ((rf & 0x1) && j < 2 && (bTextured || (t == 0 && !AnyFirstColor(p))))
        ss.pfnEdgeStage = EdgeStage;
    // Per-pixel lighting and double precision are excluded by the comparison with the first
    // untextured stage. On the untextured path j < 2 means j = 0, which is the output stage Walk
    // checks for.
    ss.bFusedSpans = ss.pfnTexelStage == kUntexturedStages[0] && j < 2 && !ss.pfnEdgeStage;
    return kOutputStages[j].nWalkerCount;
}

// A reduced choice for planes: flags come from the material rather than the primitive,
// transparency is 0, and neither lighting nor edge stages are used. Without a texture or without
// flag 0x1000 it returns 0 with all stages cleared.
uint32_t ChoosePlaneStages(VSLRenderEngine* e, const VSLPreparedPrimitive* p) {
    VSLSpanSetUpState& s = e->spanSetUp;
    VSLSSESpanState& ss = e->sseSpan;
    ClearStages(ss);
    const VSLSurfaceRecord* m = p->pMaterial;
    uint32_t flags = m ? m->nFlags : 0;
    if (!(e->nRenderFlags & 0x2))
        flags &= ~0x400u;
    s.nTransparency = 0;
    s.nPrimitiveFlags = flags;
    s.pPrimitive = p;
    ss.pMaterial = m;
    if (!s.texture.ppRows || !(flags & 0x1000))
        return 0;
    const bool bSecond = s.texture2.ppRows != nullptr;
    // These entries of table B all wrap and ignore alpha: 4 point samples, 6 is bilinear, 12 adds
    // the second texture. A second texture wins over flag 0x400. All lie below 16, which matches
    // the single precision left by ClearStages.
    uint32_t i = 4;
    if (bSecond)
        i = 12;
    else if (flags & 0x400)
        i = 6;
    ss.pfnTexelStage = kTexelStagesB[i];
    // Output index 8 is the form without a depth test, the same bit ChooseStages sets when the
    // depth view has no stride.
    ss.nOutputIndex = s.depthView.m_nStride != 0 ? 0 : 8;
    ss.pfnOutputStage = kOutputStages[ss.nOutputIndex].pfnStage;
    return kOutputStages[ss.nOutputIndex].nWalkerCount;
}

}  // namespace VSLSpanSSE
