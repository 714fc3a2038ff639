// The line routines of the software rasteriser, shared by the file of the
// plain and SSE2 forms and the file compiled for AVX2: the per-pixel stages
// of the plain form and the vector form written once over a register width
// (four pixels on 128-bit registers, eight on 256-bit ones). Everything here
// has internal linkage, so each file keeps its own instructions.
//
// The vector form computes every pixel with the plain form's operations in
// the plain form's order, so the pictures are the same bits:
// - The ray value and the perspective denominator advance by one addition a
//   pixel, each rounded. Within a run of equal exponent the rounded step is
//   the same at every pixel, so a register of values is the start plus 0, 1,
//   2, ... times that step; each register is checked bit for bit against one
//   more rounded addition of every lane, and a register that fails (an
//   exponent change, a tie) is made one addition at a time as the plain form
//   makes it.
// - The division, depth and texture coordinates are the same single-precision
//   operations lane by lane; the colour stages work in 16-bit lanes, where
//   every product of a byte and a factor up to 256 is exact.
// - The pixels a register does not fill at the end of a line take the plain
//   form.
#pragma once

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/graphics/s3d/s3d_software_rasterizer.h"

#define QGX_RASTER_INLINE __attribute__((always_inline))

namespace MirelGL {

// The AVX2 line routine of a pipeline stage choice, or null where the
// processor lacks AVX2 (defined in the file compiled for it).
S3DRasterSpanFunction s3dRasterSpanFunctionAvx2(uint32_t nFetch, uint32_t nWriter,
                                                bool bVertexColor);

namespace {

// Float to int after clamping to the given range; NaN gives lo. The
// conversion rounds as lrint does (the current rounding mode: to nearest,
// ties to even), in one instruction.
inline int64_t RasterToInt(float x, float lo, float hi) {
    if (!(x >= lo)) {
        return static_cast<int64_t>(lo);
    }
    if (x > hi) {
        return static_cast<int64_t>(hi);
    }
    return _mm_cvtss_si64(_mm_set_ss(x));
}

inline uint32_t RasterTexel(const S3DRasterTexture& tex, int32_t x, int32_t y) {
    uint32_t c;
    std::memcpy(&c, tex.pPixels + static_cast<ptrdiff_t>(y) * tex.nPitch + x * 4, 4);
    return c;
}

inline uint32_t RasterSwapRedBlue(uint32_t c) {
    return (c & 0xFF00FF00u) | ((c >> 16) & 0xFF) | ((c & 0xFF) << 16);
}

// The colour pair of pixel i of n: left + (right - left) x i / n in 1/16384.
inline uint32_t RasterLerpWord(uint32_t l, uint32_t r, int32_t w) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const int32_t a = static_cast<int32_t>((l >> shift) & 0xFF);
        const int32_t b = static_cast<int32_t>((r >> shift) & 0xFF);
        out |= static_cast<uint32_t>(a + ((b - a) * w >> 14)) << shift;
    }
    return out;
}

// The premultiplied blend of a pixel with alpha below 0xFE: each colour
// byte c + d (256 - alpha) / 256, saturated; alpha 255 - (255 - d)(256 -
// alpha) / 256.
inline uint32_t RasterBlend(uint32_t dst, uint32_t c) {
    const uint32_t k = 256 - (c >> 24);
    uint32_t out = (255u - (((255u - (dst >> 24)) * k) >> 8)) << 24;
    for (int shift = 0; shift < 24; shift += 8) {
        out |= std::min<uint32_t>(255, ((((dst >> shift) & 0xFF) * k) >> 8) + ((c >> shift) & 0xFF))
               << shift;
    }
    return out;
}

// The texel fetches of the line routines: as the exported fetches, with
// the wrap of each axis (a mask for a power of two, else a modulo) chosen
// once per line.
struct RasterTexelAxis {
    int32_t nSize;
    bool bPow2;
    static RasterTexelAxis Of(int32_t nSize) { return {nSize, (nSize & (nSize - 1)) == 0}; }
    int32_t Wrap(int64_t i) const {
        if (bPow2) {
            return static_cast<int32_t>(i & (nSize - 1));
        }
        const int64_t m = i % nSize;
        return static_cast<int32_t>(m < 0 ? m + nSize : m);
    }
};

template <uint32_t kFetch>
inline uint32_t RasterFetch(const S3DRasterTexture& tex, const RasterTexelAxis& ax,
                            const RasterTexelAxis& ay, float u, float v) {
    if constexpr (kFetch == s3dRasterFetchClamped) {
        const auto x =
            static_cast<int32_t>(RasterToInt(u, 0.0f, static_cast<float>(tex.nWidth - 1)));
        const auto y =
            static_cast<int32_t>(RasterToInt(v, 0.0f, static_cast<float>(tex.nHeight - 1)));
        return RasterTexel(tex, x, y);
    } else if constexpr (kFetch == s3dRasterFetchTiled) {
        const int32_t x = ax.Wrap(RasterToInt(u, -1073741824.0f, 1073741824.0f));
        const int32_t y = ay.Wrap(RasterToInt(v, -1073741824.0f, 1073741824.0f));
        return RasterTexel(tex, x, y);
    } else {
        const int64_t iu = RasterToInt(u * 256.0f, -1073741824.0f, 1073741824.0f);
        const int64_t iv = RasterToInt(v * 256.0f, -1073741824.0f, 1073741824.0f);
        const auto fx = static_cast<uint32_t>(iu & 255);
        const auto fy = static_cast<uint32_t>(iv & 255);
        const int32_t x0 = ax.Wrap(iu >> 8);
        const int32_t x1 = ax.Wrap((iu >> 8) + 1);
        const int32_t y0 = ay.Wrap(iv >> 8);
        const int32_t y1 = ay.Wrap((iv >> 8) + 1);
        const uint32_t t00 = RasterTexel(tex, x0, y0);
        const uint32_t t10 = RasterTexel(tex, x1, y0);
        const uint32_t t01 = RasterTexel(tex, x0, y1);
        const uint32_t t11 = RasterTexel(tex, x1, y1);
        uint32_t out = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            const uint32_t top =
                ((t00 >> shift) & 0xFF) * (256 - fx) + ((t10 >> shift) & 0xFF) * fx;
            const uint32_t bottom =
                ((t01 >> shift) & 0xFF) * (256 - fx) + ((t11 >> shift) & 0xFF) * fx;
            out |= ((top * (256 - fy) + bottom * fy) >> 16) << shift;
        }
        return out;
    }
}

// What a line keeps from pixel to pixel.
struct RasterLineTerms {
    uint32_t* dst;
    float* z;
    float d, nx;
    // The ray value of the left pixel, the constant ray values and the
    // perspective denominator of the left pixel.
    float rx, ry, rz, den;
    bool bLerp;
    int32_t step;
    uint32_t mul0, add0;
    float guy, guz, gvy, gvz;
    RasterTexelAxis ax, ay;
    uint32_t nConvert;
    bool bOpacity;
    uint32_t k;
};

template <uint32_t kWriter>
inline RasterLineTerms RasterLineSetUp(const S3DRasterSpanContext& ctx, const S3DRasterPlane& pl,
                                       const S3DRasterLine& line) {
    const S3DRasterPipeline& p = ctx.pipeline;
    const S3DRasterTarget& target = ctx.target;
    RasterLineTerms t;
    t.dst = reinterpret_cast<uint32_t*>(target.pPixels +
                                        static_cast<ptrdiff_t>(line.y) * target.nPitch) +
            line.xLeft;
    t.z = nullptr;
    if constexpr (kWriter != s3dRasterWriteNoDepth) {
        t.z = reinterpret_cast<float*>(target.pDepth +
                                       static_cast<ptrdiff_t>(line.y) * target.nDepthPitch) +
              line.xLeft;
    }
    // The ray values of pixel (left, y) and the perspective denominator.
    t.d = pl.d;
    t.nx = pl.n[0];
    t.rx = (static_cast<float>(line.xLeft) - ctx.cx) * t.d;
    t.ry = (static_cast<float>(line.y) - ctx.cy) * t.d;
    t.rz = ctx.rFocal * t.d;
    t.den = pl.n[0] * (static_cast<float>(line.xLeft) - ctx.cx) +
            pl.n[1] * (static_cast<float>(line.y) - ctx.cy) + pl.n[2] * ctx.rFocal;
    // The colour pairs: constant along the line when both ends are equal
    // (interpolating equal ends gives the end).
    t.bLerp = line.pairLeft[0] != line.pairRight[0] || line.pairLeft[1] != line.pairRight[1];
    t.step = t.bLerp ? 16384 / line.nCount : 0;
    t.mul0 = line.pairLeft[0];
    t.add0 = line.pairLeft[1];
    // The products of the texture coordinates that do not change along the
    // line (each sum is still taken in the stage's order).
    t.guy = pl.gu[1] * t.ry;
    t.guz = pl.gu[2] * t.rz;
    t.gvy = pl.gv[1] * t.ry;
    t.gvz = pl.gv[2] * t.rz;
    t.ax = RasterTexelAxis::Of(p.texture.nWidth);
    t.ay = RasterTexelAxis::Of(p.texture.nHeight);
    t.nConvert = p.nConvert;
    t.bOpacity = p.bOpacity;
    t.k = static_cast<uint32_t>(p.nOpacity);
    return t;
}

// Pixel i of a line with ray value rx and denominator den: per pixel the
// perspective denominator and depth; with a depth test, a pixel that fails
// it is left before its colour is made (the colour does not change the
// test); then the texel or the untextured colour, the format conversion,
// the vertex colour, the opacity, and the writer. Every value is computed as
// the stage chain computes it, so the pixels are the same bits.
template <uint32_t kFetch, uint32_t kWriter, bool kVertexColor>
inline void RasterPixel(const S3DRasterSpanContext& ctx, const S3DRasterPlane& pl,
                        const S3DRasterLine& line, const RasterLineTerms& t, int32_t i, float rx,
                        float den) {
    if (den == 0.0f) {
        return;
    }
    const float inv = 1.0f / den;
    const float depth = t.rz * inv;
    if constexpr (kWriter != s3dRasterWriteNoDepth) {
        if (!(t.z[i] >= depth)) {
            return;
        }
    }
    uint32_t c;
    uint32_t mul = t.mul0, add = t.add0;
    if constexpr (kFetch == s3dRasterFetchNone || kVertexColor) {
        if (t.bLerp) {
            const int32_t w = t.step * i;
            mul = RasterLerpWord(line.pairLeft[0], line.pairRight[0], w);
            add = RasterLerpWord(line.pairLeft[1], line.pairRight[1], w);
        }
    }
    if constexpr (kFetch == s3dRasterFetchNone) {
        const uint32_t lum = ((mul & 0xFF) + 2 * ((mul >> 8) & 0xFF) + ((mul >> 16) & 0xFF)) / 4;
        c = (add & 0xFFFFFF) | ((255u - lum) << 24);
    } else {
        const float u = (pl.gu[0] * rx + t.guy + t.guz) * inv + pl.uOff;
        const float v = (pl.gv[0] * rx + t.gvy + t.gvz) * inv + pl.vOff;
        c = RasterFetch<kFetch>(ctx.pipeline.texture, t.ax, t.ay, u, v);
        switch (t.nConvert) {
            case s3dRasterConvertOpaque:
                c |= 0xFF000000u;
                break;
            case s3dRasterConvertSwapOpaque:
                c = RasterSwapRedBlue(c) | 0xFF000000u;
                break;
            case s3dRasterConvertSwap:
                c = RasterSwapRedBlue(c);
                break;
            default:
                break;
        }
        if constexpr (kVertexColor) {
            const uint32_t alpha1 = (c >> 24) + 1;
            const auto channel = [&](int shift) {
                const uint32_t tc = (c >> shift) & 0xFF;
                const uint32_t m = (mul >> shift) & 0xFF;
                const uint32_t a = (add >> shift) & 0xFF;
                return std::min(255u, (tc * (m + 1) >> 8) + (a * alpha1 >> 8)) << shift;
            };
            c = (c & 0xFF000000u) | channel(0) | channel(8) | channel(16);
        }
    }
    if (t.bOpacity) {
        const uint32_t k = t.k;
        c = ((((c >> 24) & 0xFF) * k >> 8) << 24) | ((((c >> 16) & 0xFF) * k >> 8) << 16) |
            ((((c >> 8) & 0xFF) * k >> 8) << 8) | ((c & 0xFF) * k >> 8);
    }
    if (c == 0) {
        return;
    }
    if constexpr (kWriter == s3dRasterWriteDepthTestWrite) {
        t.z[i] = depth;
    }
    t.dst[i] = (c >> 24) >= 0xFE ? (c | 0xFF000000u) : RasterBlend(t.dst[i], c);
}

// The plain form: one pixel at a time.
template <uint32_t kFetch, uint32_t kWriter, bool kVertexColor>
void RasterSpanPlain(const S3DRasterSpanContext& ctx, const S3DRasterPlane& pl,
                     const S3DRasterLine& line) {
    const int32_t n = line.nCount;
    if (n <= 0) {
        return;
    }
    const RasterLineTerms t = RasterLineSetUp<kWriter>(ctx, pl, line);
    float rx = t.rx, den = t.den;
    for (int32_t i = 0; i < n; ++i, rx += t.d, den += t.nx) {
        RasterPixel<kFetch, kWriter, kVertexColor>(ctx, pl, line, t, i, rx, den);
    }
}

// ---------------------------------------------------------------------------
// Registers. F holds floats, T 32-bit words (one pixel a word) or 16-bit
// lanes (one channel a lane, Lo8 and Hi8 of a register of pixels).

struct RasterV128 {
    using F = __m128;
    using T = __m128i;
    static constexpr int kLanes = 4;
    static F SetF(float v) { return _mm_set1_ps(v); }
    static F LoadF(const float* p) { return _mm_loadu_ps(p); }
    static void StoreF(float* p, F v) { _mm_storeu_ps(p, v); }
    static F Add(F a, F b) { return _mm_add_ps(a, b); }
    static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F Div(F a, F b) { return _mm_div_ps(a, b); }
    static F Ramp0() { return _mm_setr_ps(-0.0f, 1.0f, 2.0f, 3.0f); }
    static F Ramp1() { return _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f); }
    // a with lane 0 replaced by -0.
    static F NegZeroFirst(F a) {
        const F keep = _mm_castsi128_ps(_mm_setr_epi32(0, -1, -1, -1));
        return _mm_or_ps(_mm_and_ps(a, keep), _mm_setr_ps(-0.0f, 0.0f, 0.0f, 0.0f));
    }
    static bool SameBits(F a, F b) {
        return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b))) ==
               0xFFFF;
    }
    static T NonZero(F a) { return _mm_castps_si128(_mm_cmpneq_ps(a, _mm_setzero_ps())); }
    static T Ge(F a, F b) { return _mm_castps_si128(_mm_cmpge_ps(a, b)); }
    static T Gt(F a, F b) { return _mm_castps_si128(_mm_cmpgt_ps(a, b)); }
    static F SelectF(T m, F a, F b) {
        const F mf = _mm_castsi128_ps(m);
        return _mm_or_ps(_mm_and_ps(mf, a), _mm_andnot_ps(mf, b));
    }
    static T ToInt(F a) { return _mm_cvtps_epi32(a); }
    static T Set32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
    static T Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void Store(void* p, T v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    static T And(T a, T b) { return _mm_and_si128(a, b); }
    static T Or(T a, T b) { return _mm_or_si128(a, b); }
    static T Xor(T a, T b) { return _mm_xor_si128(a, b); }
    static T Add32(T a, T b) { return _mm_add_epi32(a, b); }
    static T Eq32(T a, T b) { return _mm_cmpeq_epi32(a, b); }
    static T Gt32(T a, T b) { return _mm_cmpgt_epi32(a, b); }
    static T Srl32(T a, int n) { return _mm_srli_epi32(a, n); }
    static T Sll32(T a, int n) { return _mm_slli_epi32(a, n); }
    static T Sub32(T a, T b) { return _mm_sub_epi32(a, b); }
    static T Select(T m, T a, T b) {
        return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
    }
    static T Steps32(int32_t k) {
        const auto u = static_cast<uint32_t>(k);
        return _mm_setr_epi32(0, static_cast<int>(u), static_cast<int>(2 * u),
                              static_cast<int>(3 * u));
    }
    static T Lo8(T a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
    static T Hi8(T a) { return _mm_unpackhi_epi8(a, _mm_setzero_si128()); }
    static T Lo32(T a) { return _mm_unpacklo_epi32(a, a); }
    static T Hi32(T a) { return _mm_unpackhi_epi32(a, a); }
    static T Pack16(T lo, T hi) { return _mm_packus_epi16(lo, hi); }
    static T Set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
    static T Mul16(T a, T b) { return _mm_mullo_epi16(a, b); }
    static T MulHi16(T a, T b) { return _mm_mulhi_epi16(a, b); }
    static T Add16(T a, T b) { return _mm_add_epi16(a, b); }
    static T Sub16(T a, T b) { return _mm_sub_epi16(a, b); }
    static T Srl16(T a, int n) { return _mm_srli_epi16(a, n); }
    static T Sll16(T a, int n) { return _mm_slli_epi16(a, n); }
    // The fourth 16-bit lane of each pixel (its alpha) in all four.
    static T Alpha16(T a) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xFF), 0xFF); }
    static int Bits(T m) { return _mm_movemask_ps(_mm_castsi128_ps(m)); }
    static constexpr int kAll = 0xF;
    // Words made one lane at a time (in registers: a register loaded from
    // words just stored one by one would wait for the stores).
    template <class Fn>
    static T FromLanes(Fn&& f) {
        return _mm_setr_epi32(static_cast<int>(f(0)), static_cast<int>(f(1)),
                              static_cast<int>(f(2)), static_cast<int>(f(3)));
    }
    // Texel words at byte offsets from base: none on 128-bit registers.
    static constexpr bool kGather = false;
    static T Gather(const uint8_t*, T) { return _mm_setzero_si128(); }
};

#ifdef __AVX2__
struct RasterV256 {
    using F = __m256;
    using T = __m256i;
    static constexpr int kLanes = 8;
    static F SetF(float v) { return _mm256_set1_ps(v); }
    static F LoadF(const float* p) { return _mm256_loadu_ps(p); }
    static void StoreF(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F Div(F a, F b) { return _mm256_div_ps(a, b); }
    static F Ramp0() { return _mm256_setr_ps(-0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f); }
    static F Ramp1() { return _mm256_setr_ps(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f); }
    static F NegZeroFirst(F a) {
        const F keep = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1));
        return _mm256_or_ps(_mm256_and_ps(a, keep),
                            _mm256_setr_ps(-0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    }
    static bool SameBits(F a, F b) {
        return _mm256_movemask_epi8(
                   _mm256_cmpeq_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b))) == -1;
    }
    static T NonZero(F a) {
        return _mm256_castps_si256(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NEQ_UQ));
    }
    static T Ge(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GE_OQ)); }
    static T Gt(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ)); }
    static F SelectF(T m, F a, F b) { return _mm256_blendv_ps(b, a, _mm256_castsi256_ps(m)); }
    static T ToInt(F a) { return _mm256_cvtps_epi32(a); }
    static T Set32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    static T Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void Store(void* p, T v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    static T And(T a, T b) { return _mm256_and_si256(a, b); }
    static T Or(T a, T b) { return _mm256_or_si256(a, b); }
    static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
    static T Add32(T a, T b) { return _mm256_add_epi32(a, b); }
    static T Eq32(T a, T b) { return _mm256_cmpeq_epi32(a, b); }
    static T Gt32(T a, T b) { return _mm256_cmpgt_epi32(a, b); }
    static T Srl32(T a, int n) { return _mm256_srli_epi32(a, n); }
    static T Sll32(T a, int n) { return _mm256_slli_epi32(a, n); }
    static T Sub32(T a, T b) { return _mm256_sub_epi32(a, b); }
    static T Select(T m, T a, T b) { return _mm256_blendv_epi8(b, a, m); }
    static T Steps32(int32_t k) {
        return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(k));
    }
    static T Lo8(T a) { return _mm256_unpacklo_epi8(a, _mm256_setzero_si256()); }
    static T Hi8(T a) { return _mm256_unpackhi_epi8(a, _mm256_setzero_si256()); }
    static T Lo32(T a) { return _mm256_unpacklo_epi32(a, a); }
    static T Hi32(T a) { return _mm256_unpackhi_epi32(a, a); }
    static T Pack16(T lo, T hi) { return _mm256_packus_epi16(lo, hi); }
    static T Set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    static T Mul16(T a, T b) { return _mm256_mullo_epi16(a, b); }
    static T MulHi16(T a, T b) { return _mm256_mulhi_epi16(a, b); }
    static T Add16(T a, T b) { return _mm256_add_epi16(a, b); }
    static T Sub16(T a, T b) { return _mm256_sub_epi16(a, b); }
    static T Srl16(T a, int n) { return _mm256_srli_epi16(a, n); }
    static T Sll16(T a, int n) { return _mm256_slli_epi16(a, n); }
    static T Alpha16(T a) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xFF), 0xFF); }
    static int Bits(T m) { return _mm256_movemask_ps(_mm256_castsi256_ps(m)); }
    static constexpr int kAll = 0xFF;
    template <class Fn>
    static T FromLanes(Fn&& f) {
        return _mm256_setr_epi32(static_cast<int>(f(0)), static_cast<int>(f(1)),
                                 static_cast<int>(f(2)), static_cast<int>(f(3)),
                                 static_cast<int>(f(4)), static_cast<int>(f(5)),
                                 static_cast<int>(f(6)), static_cast<int>(f(7)));
    }
    static T MulLo32(T a, T b) { return _mm256_mullo_epi32(a, b); }
    static constexpr bool kGather = true;
    static T Gather(const uint8_t* pBase, T off) {
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(pBase), off, 1);
    }
};
#endif

// The values x, x + s, (x + s) + s, ... of a line, a register at a time,
// each the plain form's rounded sum. Within a run of one exponent (and
// without ties) each rounded step adds the same amount: the register is the
// start plus 0, 1, 2, ... times that amount, accepted when one more rounded
// step of every lane gives the next lane's bits.
template <class V>
struct RasterRun {
    using F = typename V::F;
    float x, s, step, whole;
    F ramp0, ramp1;

    RasterRun(float start, float stepIn) : x(start), s(stepIn) { Tune(); }

    void Tune() {
        step = (x + s) - x;
        const F f = V::SetF(step);
        // Lane 0 adds -0 (whatever the step), which leaves every value as
        // it is; each further lane k is checked as the rounded sum of lane
        // k - 1 and the step, so the register is the plain form's values.
        ramp0 = V::NegZeroFirst(V::Mul(V::Ramp0(), f));
        ramp1 = V::Mul(V::Ramp1(), f);
        whole = static_cast<float>(V::kLanes) * step;
    }

    F Next() {
        const F base = V::SetF(x);
        const F a = V::Add(base, ramp0);
        const F b = V::Add(base, ramp1);
        if (V::SameBits(V::Add(a, V::SetF(s)), b)) {
            x = x + whole;
            return a;
        }
        alignas(32) float f[V::kLanes];
        for (float& e : f) {
            e = x;
            x = x + s;
        }
        Tune();
        return V::LoadF(f);
    }
};

// Float to int after clamping to lo .. hi (NaN gives lo), as RasterToInt.
template <class V>
inline typename V::T RasterToIntV(typename V::F x, float lo, float hi) {
    const typename V::F vlo = V::SetF(lo), vhi = V::SetF(hi);
    const typename V::F a = V::SelectF(V::Ge(x, vlo), x, vlo);
    return V::ToInt(V::SelectF(V::Gt(a, vhi), vhi, a));
}

// The colour pair words of a register of pixels: left + (right - left) x w
// >> 14 per byte, w (below 16384) per pixel in 32-bit lanes. With both
// factors doubled the high half of the signed 16-bit product is that shift.
template <class V>
inline typename V::T RasterLerpV(uint32_t l, uint32_t r, typename V::T w2lo, typename V::T w2hi) {
    using T = typename V::T;
    const T vl = V::Lo8(V::Set32(l));
    const T diff2 = V::Sll16(V::Sub16(V::Lo8(V::Set32(r)), vl), 1);
    const T lo = V::Add16(vl, V::MulHi16(diff2, w2lo));
    const T hi = V::Add16(vl, V::MulHi16(diff2, w2hi));
    return V::Pack16(lo, hi);
}

// Writes the lanes of v whose mask bits are set.
template <class V, class E, class R>
inline void RasterStoreLanes(E* p, R v, int nBits) {
    if (nBits == V::kAll) {
        std::memcpy(p, &v, sizeof(v));
        return;
    }
    alignas(32) E e[V::kLanes];
    std::memcpy(e, &v, sizeof(v));
    for (int j = 0; j < V::kLanes; ++j) {
        if ((nBits >> j) & 1) {
            p[j] = e[j];
        }
    }
}

// The texels at integer coordinates (in range) of each lane.
template <class V>
inline typename V::T RasterTexelsV(const S3DRasterTexture& tex, bool bGather, typename V::T x,
                                   typename V::T y) {
    if constexpr (V::kGather) {
        if (bGather) {
            const typename V::T off = V::Add32(
                V::Sll32(x, 2), V::MulLo32(y, V::Set32(static_cast<uint32_t>(tex.nPitch))));
            return V::Gather(tex.pPixels, off);
        }
    }
    alignas(32) int32_t xs[V::kLanes], ys[V::kLanes];
    V::Store(xs, x);
    V::Store(ys, y);
    return V::FromLanes([&](int j) { return RasterTexel(tex, xs[j], ys[j]); });
}

template <class V>
inline typename V::T RasterWrapV(const RasterTexelAxis& a, typename V::T i) {
    if (a.bPow2) {
        return V::And(i, V::Set32(static_cast<uint32_t>(a.nSize - 1)));
    }
    alignas(32) int32_t e[V::kLanes];
    V::Store(e, i);
    return V::FromLanes([&](int j) { return a.Wrap(e[j]); });
}

// The texels of a register of pixels at coordinates u, v.
template <class V, uint32_t kFetch>
QGX_RASTER_INLINE inline typename V::T RasterFetchV(const S3DRasterTexture& tex,
                                                    const RasterTexelAxis& ax,
                                                    const RasterTexelAxis& ay, bool bGather,
                                                    typename V::F u, typename V::F v) {
    if constexpr (kFetch == s3dRasterFetchClamped) {
        const typename V::T x = RasterToIntV<V>(u, 0.0f, static_cast<float>(tex.nWidth - 1));
        const typename V::T y = RasterToIntV<V>(v, 0.0f, static_cast<float>(tex.nHeight - 1));
        return RasterTexelsV<V>(tex, bGather, x, y);
    } else if constexpr (kFetch == s3dRasterFetchTiled) {
        const typename V::T x =
            RasterWrapV<V>(ax, RasterToIntV<V>(u, -1073741824.0f, 1073741824.0f));
        const typename V::T y =
            RasterWrapV<V>(ay, RasterToIntV<V>(v, -1073741824.0f, 1073741824.0f));
        return RasterTexelsV<V>(tex, bGather, x, y);
    } else {
        alignas(32) float us[V::kLanes], vs[V::kLanes];
        V::StoreF(us, u);
        V::StoreF(vs, v);
        return V::FromLanes([&](int j) { return RasterFetch<kFetch>(tex, ax, ay, us[j], vs[j]); });
    }
}

// The vector form: a register of pixels a step, the end of the line in the
// plain form.
template <class V, uint32_t kFetch, uint32_t kWriter, bool kVertexColor>
void RasterSpanWide(const S3DRasterSpanContext& ctx, const S3DRasterPlane& pl,
                    const S3DRasterLine& line) {
    using F = typename V::F;
    using T = typename V::T;
    constexpr int W = V::kLanes;
    const int32_t n = line.nCount;
    if (n <= 0) {
        return;
    }
    const RasterLineTerms t = RasterLineSetUp<kWriter>(ctx, pl, line);
    int32_t i = 0;
    float rx = t.rx, den = t.den;
    if (n >= W) {
        const S3DRasterTexture& tex = ctx.pipeline.texture;
        // Texel offsets in 32-bit lanes while the texture spans less than 2 GiB.
        const bool bGather =
            static_cast<int64_t>(tex.nPitch < 0 ? -tex.nPitch : tex.nPitch) * tex.nHeight +
                4 * static_cast<int64_t>(tex.nWidth) <
            (int64_t{1} << 31);
        RasterRun<V> runDen(den, t.nx);
        RasterRun<V> runX(rx, t.d);
        const F vrz = V::SetF(t.rz);
        const F one = V::SetF(1.0f);
        const F gu0 = V::SetF(pl.gu[0]), gv0 = V::SetF(pl.gv[0]);
        const F guy = V::SetF(t.guy), guz = V::SetF(t.guz);
        const F gvy = V::SetF(t.gvy), gvz = V::SetF(t.gvz);
        const F uOff = V::SetF(pl.uOff), vOff = V::SetF(pl.vOff);
        const T steps = V::Steps32(t.step);
        const T mask8 = V::Set32(0xFFu);
        const T alphaBits = V::Set32(0xFF000000u);
        const T rgbBits = V::Set32(0x00FFFFFFu);
        const T zero = V::Set32(0);
        // One register of pixels from pixel at on, the lanes of keep only.
        const auto block = [&](int32_t at, F vden, F vrx, T keep) QGX_RASTER_INLINE {
            T live = V::And(keep, V::NonZero(vden));
            const F inv = V::Div(one, vden);
            const F depth = V::Mul(vrz, inv);
            if constexpr (kWriter != s3dRasterWriteNoDepth) {
                live = V::And(live, V::Ge(V::LoadF(t.z + at), depth));
            }
            if (V::Bits(live) == 0) {
                return;
            }
            T mul = V::Set32(t.mul0), add = V::Set32(t.add0);
            if constexpr (kFetch == s3dRasterFetchNone || kVertexColor) {
                if (t.bLerp) {
                    // w = step x i per pixel, doubled, in both 16-bit halves.
                    const T w = V::Add32(V::Set32(static_cast<uint32_t>(t.step * at)), steps);
                    const T w2 = V::Sll32(w, 1);
                    const T w2pair = V::Or(w2, V::Sll32(w2, 16));
                    const T wlo = V::Lo32(w2pair), whi = V::Hi32(w2pair);
                    mul = RasterLerpV<V>(line.pairLeft[0], line.pairRight[0], wlo, whi);
                    add = RasterLerpV<V>(line.pairLeft[1], line.pairRight[1], wlo, whi);
                }
            }
            T c;
            if constexpr (kFetch == s3dRasterFetchNone) {
                const T lum = V::Srl32(
                    V::Add32(
                        V::Add32(V::And(mul, mask8), V::Sll32(V::And(V::Srl32(mul, 8), mask8), 1)),
                        V::And(V::Srl32(mul, 16), mask8)),
                    2);
                c = V::Or(V::And(add, rgbBits), V::Sll32(V::Sub32(mask8, lum), 24));
            } else {
                const F u = V::Add(V::Mul(V::Add(V::Add(V::Mul(gu0, vrx), guy), guz), inv), uOff);
                const F v = V::Add(V::Mul(V::Add(V::Add(V::Mul(gv0, vrx), gvy), gvz), inv), vOff);
                c = RasterFetchV<V, kFetch>(tex, t.ax, t.ay, bGather, u, v);
                if (t.nConvert == s3dRasterConvertSwapOpaque ||
                    t.nConvert == s3dRasterConvertSwap) {
                    const T rb = V::Set32(0xFF00FF00u);
                    c = V::Or(V::And(c, rb), V::Or(V::And(V::Srl32(c, 16), mask8),
                                                   V::Sll32(V::And(c, mask8), 16)));
                }
                if (t.nConvert == s3dRasterConvertOpaque ||
                    t.nConvert == s3dRasterConvertSwapOpaque) {
                    c = V::Or(c, alphaBits);
                }
                if constexpr (kVertexColor) {
                    const T one16 = V::Set16(1);
                    const T clo = V::Lo8(c), chi = V::Hi8(c);
                    const T rlo = V::Add16(
                        V::Srl16(V::Mul16(clo, V::Add16(V::Lo8(mul), one16)), 8),
                        V::Srl16(V::Mul16(V::Lo8(add), V::Add16(V::Alpha16(clo), one16)), 8));
                    const T rhi = V::Add16(
                        V::Srl16(V::Mul16(chi, V::Add16(V::Hi8(mul), one16)), 8),
                        V::Srl16(V::Mul16(V::Hi8(add), V::Add16(V::Alpha16(chi), one16)), 8));
                    c = V::Or(V::And(c, alphaBits), V::And(V::Pack16(rlo, rhi), rgbBits));
                }
            }
            if (t.bOpacity) {
                const T k16 = V::Set16(static_cast<int>(t.k));
                c = V::Pack16(V::Srl16(V::Mul16(V::Lo8(c), k16), 8),
                              V::Srl16(V::Mul16(V::Hi8(c), k16), 8));
            }
            live = V::And(live, V::Xor(V::Eq32(c, zero), V::Set32(0xFFFFFFFFu)));
            const int nBits = V::Bits(live);
            if (nBits == 0) {
                return;
            }
            if constexpr (kWriter == s3dRasterWriteDepthTestWrite) {
                RasterStoreLanes<V>(t.z + at, depth, nBits);
            }
            // Opaque pixels (alpha 0xFE or 0xFF) replace the target; the
            // others blend: colour bytes d (256 - alpha) / 256 + c, saturated,
            // alpha 255 - (255 - d)(256 - alpha) / 256, formed on the
            // inverted target alpha and inverted back.
            const T opaque = V::Gt32(V::Srl32(c, 24), V::Set32(0xFDu));
            T out = V::Or(c, alphaBits);
            if (V::Bits(V::And(live, opaque)) != nBits) {
                const T d = V::Xor(V::Load(t.dst + at), alphaBits);
                const T c3 = V::And(c, rgbBits);
                const T k256 = V::Set16(256);
                const T clo = V::Lo8(c), chi = V::Hi8(c);
                const T blo = V::Add16(
                    V::Srl16(V::Mul16(V::Lo8(d), V::Sub16(k256, V::Alpha16(clo))), 8), V::Lo8(c3));
                const T bhi = V::Add16(
                    V::Srl16(V::Mul16(V::Hi8(d), V::Sub16(k256, V::Alpha16(chi))), 8), V::Hi8(c3));
                const T blend = V::Xor(V::Pack16(blo, bhi), alphaBits);
                out = V::Select(opaque, out, blend);
            }
            RasterStoreLanes<V>(t.dst + at, out, nBits);
        };
        const T all = V::Set32(0xFFFFFFFFu);
        for (; i + W <= n; i += W) {
            const F vden = runDen.Next();
            F vrx{};
            if constexpr (kFetch != s3dRasterFetchNone) {
                vrx = runX.Next();
            }
            block(i, vden, vrx, all);
        }
        den = runDen.x;
        rx = runX.x;
        if (i < n) {
            // The last pixels: one more register ending at the end of the
            // line, without its lanes before them (drawn already); their
            // values are the plain form's sums.
            alignas(32) float dv[W], xv[W];
            alignas(32) int32_t keep[W];
            for (int j = 0; j < W; ++j) {
                if (j < W - (n - i)) {
                    dv[j] = 1.0f;
                    xv[j] = 0.0f;
                    keep[j] = 0;
                } else {
                    dv[j] = den;
                    xv[j] = rx;
                    keep[j] = -1;
                    den += t.nx;
                    rx += t.d;
                }
            }
            block(n - W, V::LoadF(dv), V::LoadF(xv), V::Load(keep));
            i = n;
        }
    }
    for (; i < n; ++i, rx += t.d, den += t.nx) {
        RasterPixel<kFetch, kWriter, kVertexColor>(ctx, pl, line, t, i, rx, den);
    }
}

// The routine of each stage choice of one form.
template <template <uint32_t, uint32_t, bool> class Form>
S3DRasterSpanFunction RasterSpanOfForm(uint32_t nFetch, uint32_t nWriter, bool bVertexColor) {
    const auto byWriter = [nWriter](auto fetch, auto vc) -> S3DRasterSpanFunction {
        constexpr uint32_t kF = decltype(fetch)::value;
        constexpr bool kV = decltype(vc)::value;
        switch (nWriter) {
            case s3dRasterWriteDepthTest:
                return Form<kF, s3dRasterWriteDepthTest, kV>::Run;
            case s3dRasterWriteDepthTestWrite:
                return Form<kF, s3dRasterWriteDepthTestWrite, kV>::Run;
            default:
                return Form<kF, s3dRasterWriteNoDepth, kV>::Run;
        }
    };
    using std::integral_constant;
    switch (nFetch) {
        case s3dRasterFetchClamped:
            return bVertexColor ? byWriter(integral_constant<uint32_t, s3dRasterFetchClamped>{},
                                           std::true_type{})
                                : byWriter(integral_constant<uint32_t, s3dRasterFetchClamped>{},
                                           std::false_type{});
        case s3dRasterFetchTiled:
            return bVertexColor ? byWriter(integral_constant<uint32_t, s3dRasterFetchTiled>{},
                                           std::true_type{})
                                : byWriter(integral_constant<uint32_t, s3dRasterFetchTiled>{},
                                           std::false_type{});
        case s3dRasterFetchBilinear:
            return bVertexColor ? byWriter(integral_constant<uint32_t, s3dRasterFetchBilinear>{},
                                           std::true_type{})
                                : byWriter(integral_constant<uint32_t, s3dRasterFetchBilinear>{},
                                           std::false_type{});
        default:
            return byWriter(integral_constant<uint32_t, s3dRasterFetchNone>{}, std::false_type{});
    }
}

template <uint32_t kFetch, uint32_t kWriter, bool kVertexColor>
struct RasterPlainForm {
    static void Run(const S3DRasterSpanContext& ctx, const S3DRasterPlane& pl,
                    const S3DRasterLine& line) {
        RasterSpanPlain<kFetch, kWriter, kVertexColor>(ctx, pl, line);
    }
};

template <class V>
struct RasterWideForms {
    template <uint32_t kFetch, uint32_t kWriter, bool kVertexColor>
    struct Form {
        static void Run(const S3DRasterSpanContext& ctx, const S3DRasterPlane& pl,
                        const S3DRasterLine& line) {
            RasterSpanWide<V, kFetch, kWriter, kVertexColor>(ctx, pl, line);
        }
    };
};

}  // namespace
}  // namespace MirelGL

#undef QGX_RASTER_INLINE
