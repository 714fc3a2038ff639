// SIMD stage routines of the image-draw pipeline (SSE2 instructions). They
// give the results of the MMX and SSE sets, which equal the plain formulas
// for the blends, the add and the copy.
#include <emmintrin.h>

#include <cstring>

#include "common/kernels/image/vsl_draw2d_internal.h"

namespace VSLDraw2D {

namespace {

inline __m128i LoadU(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void StoreU(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// d.c = sat(((d.c * i) >> 8) + s.c), d.A = 255 - (((255 - d.A) * i) >> 8)
// with i = 256 - s.A, four pixels.
inline __m128i Blend4(__m128i d, __m128i s) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaMask = _mm_set1_epi32(int32_t(0xFF000000u));
    __m128i i = _mm_sub_epi32(_mm_set1_epi32(256), _mm_srli_epi32(s, 24));
    i = _mm_or_si128(i, _mm_slli_epi32(i, 16));
    __m128i dx = _mm_xor_si128(d, alphaMask);
    __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(dx, zero), _mm_unpacklo_epi32(i, i));
    __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(dx, zero), _mm_unpackhi_epi32(i, i));
    __m128i m = _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
    m = _mm_xor_si128(m, alphaMask);
    return _mm_adds_epu8(m, _mm_andnot_si128(alphaMask, s));
}

// Every byte x = (x * o) >> 8.
inline __m128i Scale4(__m128i s, __m128i o) {
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(s, zero), o);
    __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(s, zero), o);
    return _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
}

inline int AllZero(__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128())) == 0xFFFF;
}
inline int AllOpaque(__m128i s) {
    __m128i a = _mm_srli_epi32(s, 24);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(a, _mm_set1_epi32(255))) == 0xFFFF;
}

}  // namespace

void BlendSimd32(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                 int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i s = LoadU(pLine + i);
        if (AllZero(s))
            continue;
        uint8_t* d = pTarget + 4 * i;
        if (AllOpaque(s)) {
            StoreU(d, s);
            continue;
        }
        StoreU(d, Blend4(LoadU(d), s));
    }
    if (i < n)
        BlendPlain32(st, pLine + i, pTarget + 4 * i, pDepth, n - i);
}

void ScaledBlendSimd32(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget,
                       uint32_t* pDepth, int n) {
    const __m128i o = _mm_set1_epi16(int16_t(256 - st->nTransparency));
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i s = LoadU(pLine + i);
        if (AllZero(s))
            continue;
        uint8_t* d = pTarget + 4 * i;
        StoreU(d, Blend4(LoadU(d), Scale4(s, o)));
    }
    if (i < n)
        ScaledBlendPlain32(st, pLine + i, pTarget + 4 * i, pDepth, n - i);
}

void AddSimd32(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
               int n) {
    if (pDepth) {
        AddPlain32(st, pLine, pTarget, pDepth, n);
        return;
    }
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint8_t* d = pTarget + 4 * i;
        __m128i s0 = _mm_and_si128(LoadU(pLine + i), colour);
        __m128i s1 = _mm_and_si128(LoadU(pLine + i + 4), colour);
        StoreU(d, _mm_adds_epu8(LoadU(d), s0));
        StoreU(d + 16, _mm_adds_epu8(LoadU(d + 16), s1));
    }
    if (i < n)
        AddPlain32(st, pLine + i, pTarget + 4 * i, pDepth, n - i);
}

void CopySimd32(VSLDraw2DState*, const uint32_t* pLine, uint8_t* pTarget, uint32_t*, int n) {
    std::memcpy(pTarget, pLine, size_t(n) * 4);
}

void FetchNearestSimd32(VSLDraw2DState* st, const uint8_t* pRow, uint32_t* pLine, int n) {
    const int64_t w = st->sourceView.m_nWidth, h = st->sourceView.m_nHeight;
    const int32_t u0 = st->u, v0 = st->v;
    // Where the whole run stays inside the source no clamping is needed.
    const int64_t uEnd = int64_t(u0) + int64_t(st->dudx) * (n - 1);
    const int64_t vEnd = int64_t(v0) + int64_t(st->dvdx) * (n - 1);
    auto inside = [](int64_t a, int64_t b, int64_t size) {
        return a >= 0 && b >= 0 && (a >> 16) < size && (b >> 16) < size;
    };
    if (n <= 0 || !inside(u0, uEnd, w) || !inside(v0, vEnd, h)) {
        FetchNearestPlain32(st, pRow, pLine, n);
        return;
    }
    const uint32_t force = (st->sourceView.m_nFormat & formatFlagAlpha) ? 0 : 0xFF000000u;
    uint8_t* const* rows = st->ppSourceRows;
    uint32_t u = uint32_t(u0), v = uint32_t(v0);
    const uint32_t du = uint32_t(st->dudx), dv = uint32_t(st->dvdx);
    if (dv == 0) {
        const uint8_t* r = rows[v >> 16];
        for (int i = 0; i < n; ++i, u += du) {
            uint32_t p;
            std::memcpy(&p, r + 4 * (u >> 16), 4);
            pLine[i] = p | force;
        }
    } else {
        for (int i = 0; i < n; ++i, u += du, v += dv) {
            uint32_t p;
            std::memcpy(&p, rows[v >> 16] + 4 * (u >> 16), 4);
            pLine[i] = p | force;
        }
    }
    st->u = int32_t(u);
    st->v = int32_t(v);
}

void FetchBilinearSimd32(VSLDraw2DState* st, const uint8_t*, uint32_t* pLine, int n) {
    const int32_t w = st->sourceView.m_nWidth - 1, h = st->sourceView.m_nHeight - 1;
    const uint32_t force = (st->sourceView.m_nFormat & formatFlagAlpha) ? 0 : 0xFF000000u;
    const __m128i zero = _mm_setzero_si128();
    uint32_t u = uint32_t(st->u), v = uint32_t(st->v);
    const uint32_t du = uint32_t(st->dudx), dv = uint32_t(st->dvdx);
    auto clamp = [](int32_t c, int32_t hi) { return c < 0 ? 0 : (c > hi ? hi : c); };
    for (int i = 0; i < n; ++i, u += du, v += dv) {
        int32_t xs = int32_t(u) >> 16, ys = int32_t(v) >> 16;
        int32_t x0 = clamp(xs, w), x1 = clamp(xs + 1, w);
        int32_t y0 = clamp(ys, h), y1 = clamp(ys + 1, h);
        const uint8_t* r0 = st->ppSourceRows[y0];
        const uint8_t* r1 = st->ppSourceRows[y1];
        uint32_t p00, p10, p01, p11;
        std::memcpy(&p00, r0 + 4 * size_t(x0), 4);
        std::memcpy(&p10, r0 + 4 * size_t(x1), 4);
        std::memcpy(&p01, r1 + 4 * size_t(x0), 4);
        std::memcpy(&p11, r1 + 4 * size_t(x1), 4);
        // Rows 0 and 1 side by side: lanes 0-3 the top row, 4-7 the bottom.
        __m128i a = _mm_unpacklo_epi8(_mm_set_epi32(0, 0, int32_t(p01), int32_t(p00)), zero);
        __m128i b = _mm_unpacklo_epi8(_mm_set_epi32(0, 0, int32_t(p11), int32_t(p10)), zero);
        __m128i fx = _mm_set1_epi16(int16_t((u & 0xFFFF) >> 1));
        __m128i fy = _mm_set1_epi16(int16_t((v & 0xFFFF) >> 1));
        __m128i tb = _mm_add_epi16(a, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(b, a), 1), fx));
        __m128i bottom = _mm_srli_si128(tb, 8);
        __m128i r =
            _mm_add_epi16(tb, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(bottom, tb), 1), fy));
        pLine[i] = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(r, zero))) | force;
    }
    st->u = int32_t(u);
    st->v = int32_t(v);
}

}  // namespace VSLDraw2D
