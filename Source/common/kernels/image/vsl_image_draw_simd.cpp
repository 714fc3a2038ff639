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
    // (x << 8) * i >> 16 = (x * i) >> 8.
    __m128i lo = _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, dx), _mm_unpacklo_epi32(i, i));
    __m128i hi = _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, dx), _mm_unpackhi_epi32(i, i));
    __m128i m = _mm_packus_epi16(lo, hi);
    m = _mm_xor_si128(m, alphaMask);
    return _mm_adds_epu8(m, _mm_andnot_si128(alphaMask, s));
}

// Every byte x = (x * o) >> 8.
inline __m128i Scale4(__m128i s, __m128i o) {
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, s), o);
    __m128i hi = _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, s), o);
    return _mm_packus_epi16(lo, hi);
}

inline int AllZero(__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128())) == 0xFFFF;
}
inline int AllOpaque(__m128i s) {
    __m128i a = _mm_srli_epi32(s, 24);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(a, _mm_set1_epi32(255))) == 0xFFFF;
}

}  // namespace

void StoreFence() {
    _mm_sfence();
}

void BlendSimd32(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                 int n) {
    int i = 0;
    // Single pixels up to a 16-byte boundary of the target, then four per
    // step with aligned target accesses: all transparent skipped, all
    // opaque stored, the rest blended.
    if (!(reinterpret_cast<uintptr_t>(pTarget) & 3)) {
        for (; i < n && (reinterpret_cast<uintptr_t>(pTarget + 4 * i) & 15); ++i)
            BlendPlain32(st, pLine + i, pTarget + 4 * i, pDepth, 1);
        const __m128i zero = _mm_setzero_si128();
        const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
        for (; i + 4 <= n; i += 4) {
            if (!(i & 15)) {
                _mm_prefetch(reinterpret_cast<const char*>(pLine + i) + 512, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(pTarget + 4 * i) + 512, _MM_HINT_T0);
            }
            __m128i s = LoadU(pLine + i);
            __m128i* d = reinterpret_cast<__m128i*>(pTarget + 4 * i);
            const int nAlphas = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(s, opaque), opaque));
            if (nAlphas == 0xFFFF) {
                _mm_store_si128(d, s);
            } else if (_mm_movemask_epi8(_mm_cmpeq_epi32(s, zero)) != 0xFFFF) {
                _mm_store_si128(d, Blend4(_mm_load_si128(d), s));
            }
        }
    } else {
        for (; i + 4 <= n; i += 4) {
            __m128i s = LoadU(pLine + i);
            if (AllZero(s))
                continue;
            uint8_t* d = pTarget + 4 * i;
            StoreU(d, AllOpaque(s) ? s : Blend4(LoadU(d), s));
        }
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
    // Single pixels up to a 16-byte boundary of the target, then 16 pixels
    // per step with aligned target accesses.
    while (i < n && (reinterpret_cast<uintptr_t>(pTarget + 4 * i) & 15)) {
        AddPlain32(st, pLine + i, pTarget + 4 * i, nullptr, 1);
        ++i;
    }
    for (; i + 16 <= n; i += 16) {
        __m128i* d = reinterpret_cast<__m128i*>(pTarget + 4 * i);
        __m128i s0 = _mm_and_si128(LoadU(pLine + i), colour);
        __m128i s1 = _mm_and_si128(LoadU(pLine + i + 4), colour);
        __m128i s2 = _mm_and_si128(LoadU(pLine + i + 8), colour);
        __m128i s3 = _mm_and_si128(LoadU(pLine + i + 12), colour);
        _mm_store_si128(d, _mm_adds_epu8(_mm_load_si128(d), s0));
        _mm_store_si128(d + 1, _mm_adds_epu8(_mm_load_si128(d + 1), s1));
        _mm_store_si128(d + 2, _mm_adds_epu8(_mm_load_si128(d + 2), s2));
        _mm_store_si128(d + 3, _mm_adds_epu8(_mm_load_si128(d + 3), s3));
    }
    for (; i + 4 <= n; i += 4) {
        __m128i* d = reinterpret_cast<__m128i*>(pTarget + 4 * i);
        _mm_store_si128(d,
                        _mm_adds_epu8(_mm_load_si128(d), _mm_and_si128(LoadU(pLine + i), colour)));
    }
    if (i < n)
        AddPlain32(st, pLine + i, pTarget + 4 * i, pDepth, n - i);
}

// The SSE copy of a line: from 128 pixels on, once the target is 16-byte
// aligned, 32 bytes per step with stores that bypass the cache (the run that
// installed it ends with a store fence).
void CopySimd32(VSLDraw2DState*, const uint32_t* pLine, uint8_t* pTarget, uint32_t*, int n) {
    int i = 0;
    if (n >= 128 && !(reinterpret_cast<uintptr_t>(pTarget) & 3)) {
        for (; reinterpret_cast<uintptr_t>(pTarget + 4 * i) & 15; ++i)
            std::memcpy(pTarget + 4 * i, pLine + i, 4);
        for (; i + 8 <= n; i += 8) {
            __m128i* d = reinterpret_cast<__m128i*>(pTarget + 4 * i);
            _mm_stream_si128(d, LoadU(pLine + i));
            _mm_stream_si128(d + 1, LoadU(pLine + i + 4));
        }
    }
    std::memcpy(pTarget + 4 * i, pLine + i, size_t(n - i) * 4);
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
        const __m128i forceV = _mm_set1_epi32(int32_t(force));
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            uint32_t p0, p1, p2, p3;
            std::memcpy(&p0, r + 4 * (u >> 16), 4);
            std::memcpy(&p1, r + 4 * ((u + du) >> 16), 4);
            std::memcpy(&p2, r + 4 * ((u + 2 * du) >> 16), 4);
            std::memcpy(&p3, r + 4 * ((u + 3 * du) >> 16), 4);
            __m128i q = _mm_set_epi32(int32_t(p3), int32_t(p2), int32_t(p1), int32_t(p0));
            StoreU(pLine + i, _mm_or_si128(q, forceV));
            u += 4 * du;
        }
        for (; i < n; ++i, u += du) {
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

namespace {

// Two pixels' bilinear sample: lanes 0-3 and 4-7 of the 16-bit registers
// hold the two pixels; a, b the left and right texels of the top row, c, d of
// the bottom row; fx, fy the 15-bit weights per pixel.
inline __m128i Bilinear2(__m128i a, __m128i b, __m128i c, __m128i d, __m128i fx, __m128i fy) {
    __m128i top = _mm_add_epi16(a, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(b, a), 1), fx));
    __m128i bot = _mm_add_epi16(c, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(d, c), 1), fx));
    return _mm_add_epi16(top, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(bot, top), 1), fy));
}

// Weights of pixels i and j in lanes 0-3 and 4-7.
inline __m128i Weights(uint32_t wi, uint32_t wj) {
    __m128i w = _mm_set_epi32(int32_t(wj), int32_t(wj), int32_t(wi), int32_t(wi));
    return _mm_or_si128(w, _mm_slli_epi32(w, 16));
}

// Two pixels (u0, v0) and (u1, v1) whose texels and right and lower
// neighbours lie inside the source.
inline __m128i Sample2(uint8_t* const* rows, uint32_t u0, uint32_t v0, uint32_t u1, uint32_t v1) {
    const __m128i zero = _mm_setzero_si128();
    const size_t x0 = 4 * size_t(u0 >> 16), x1 = 4 * size_t(u1 >> 16);
    const uint32_t y0 = v0 >> 16, y1 = v1 >> 16;
    auto load = [](const uint8_t* p) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    };
    // Left texels of both pixels in the low half, right ones in the high.
    __m128i top = _mm_unpacklo_epi32(load(rows[y0] + x0), load(rows[y1] + x1));
    __m128i bot = _mm_unpacklo_epi32(load(rows[y0 + 1] + x0), load(rows[y1 + 1] + x1));
    return Bilinear2(_mm_unpacklo_epi8(top, zero), _mm_unpackhi_epi8(top, zero),
                     _mm_unpacklo_epi8(bot, zero), _mm_unpackhi_epi8(bot, zero),
                     Weights((u0 & 0xFFFF) >> 1, (u1 & 0xFFFF) >> 1),
                     Weights((v0 & 0xFFFF) >> 1, (v1 & 0xFFFF) >> 1));
}

}  // namespace

void FetchBilinearSimd32(VSLDraw2DState* st, const uint8_t*, uint32_t* pLine, int n) {
    const int32_t w = st->sourceView.m_nWidth - 1, h = st->sourceView.m_nHeight - 1;
    const uint32_t force = (st->sourceView.m_nFormat & formatFlagAlpha) ? 0 : 0xFF000000u;
    const __m128i zero = _mm_setzero_si128();
    const __m128i forceV = _mm_set1_epi32(int32_t(force));
    uint8_t* const* rows = st->ppSourceRows;
    uint32_t u = uint32_t(st->u), v = uint32_t(st->v);
    const uint32_t du = uint32_t(st->dudx), dv = uint32_t(st->dvdx);
    auto clamp = [](int32_t c, int32_t hi) { return c < 0 ? 0 : (c > hi ? hi : c); };
    // Inside: pixels i and i + 3 (and so the two between) have their texel
    // and its right and lower neighbours in the source, without wrapping.
    auto inside4 = [w, h, du, dv](uint32_t uu, uint32_t vv) {
        const int64_t u0 = int32_t(uu), v0 = int32_t(vv);
        const int64_t u3 = u0 + 3 * int64_t(int32_t(du)), v3 = v0 + 3 * int64_t(int32_t(dv));
        auto in = [](int64_t c, int32_t hi) { return c >= 0 && (c >> 16) < hi; };
        return in(u0, w) && in(u3, w) && in(v0, h) && in(v3, h);
    };
    int i = 0;
    if (dv == 0 && n >= 4) {
        // One pair of source rows and one vertical weight for the whole run:
        // four pixels per step while their neighbourhoods lie inside.
        const int32_t ys = int32_t(v) >> 16;
        if (ys >= 0 && ys < h) {
            const uint8_t* r0 = rows[ys];
            const uint8_t* r1 = rows[ys + 1];
            const __m128i fy = _mm_set1_epi16(int16_t((v & 0xFFFF) >> 1));
            const __m128i lowMask = _mm_set1_epi32(0xFFFF);
            auto load = [](const uint8_t* p) {
                return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            };
            // Pixels from the first on whose texel and right neighbour exist:
            // u is linear along the run, so they are one range.
            int64_t m = 0;
            const int64_t u0 = int32_t(u), d = int32_t(du), top = int64_t(w) * 65536 - 1;
            if (u0 >= 0 && u0 <= top) {
                if (d > 0)
                    m = (top - u0) / d + 1;
                else if (d < 0)
                    m = u0 / -d + 1;
                else
                    m = n;
            }
            const int nInside = int(m < n ? m : n);
            __m128i uv = _mm_set_epi32(int32_t(u + 3 * du), int32_t(u + 2 * du), int32_t(u + du),
                                       int32_t(u));
            const __m128i du4 = _mm_set1_epi32(int32_t(4 * du));
            while (i + 4 <= nInside) {
                const uint32_t u1 = u + du, u2 = u1 + du, u3 = u2 + du;
                __m128i f = _mm_srli_epi32(_mm_and_si128(uv, lowMask), 1);
                uv = _mm_add_epi32(uv, du4);
                f = _mm_or_si128(f, _mm_slli_epi32(f, 16));
                const __m128i f01 = _mm_unpacklo_epi32(f, f), f23 = _mm_unpackhi_epi32(f, f);
                const size_t x0 = 4 * size_t(u >> 16), x1 = 4 * size_t(u1 >> 16);
                const size_t x2 = 4 * size_t(u2 >> 16), x3 = 4 * size_t(u3 >> 16);
                __m128i t01 = _mm_unpacklo_epi32(load(r0 + x0), load(r0 + x1));
                __m128i b01 = _mm_unpacklo_epi32(load(r1 + x0), load(r1 + x1));
                __m128i t23 = _mm_unpacklo_epi32(load(r0 + x2), load(r0 + x3));
                __m128i b23 = _mm_unpacklo_epi32(load(r1 + x2), load(r1 + x3));
                __m128i p01 =
                    Bilinear2(_mm_unpacklo_epi8(t01, zero), _mm_unpackhi_epi8(t01, zero),
                              _mm_unpacklo_epi8(b01, zero), _mm_unpackhi_epi8(b01, zero), f01, fy);
                __m128i p23 =
                    Bilinear2(_mm_unpacklo_epi8(t23, zero), _mm_unpackhi_epi8(t23, zero),
                              _mm_unpacklo_epi8(b23, zero), _mm_unpackhi_epi8(b23, zero), f23, fy);
                __m128i px = _mm_or_si128(_mm_packus_epi16(p01, p23), forceV);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pLine + i), px);
                u = u3 + du;
                i += 4;
            }
        }
    }
    while (i < n) {
        if (i + 4 <= n && inside4(u, v)) {
            // Four pixels whose 2 x 2 neighbourhoods all lie inside.
            const uint32_t u1 = u + du, v1 = v + dv, u2 = u1 + du, v2 = v1 + dv;
            const uint32_t u3 = u2 + du, v3 = v2 + dv;
            __m128i p01 = Sample2(rows, u, v, u1, v1);
            __m128i p23 = Sample2(rows, u2, v2, u3, v3);
            __m128i px = _mm_or_si128(_mm_packus_epi16(p01, p23), forceV);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pLine + i), px);
            u = u3 + du;
            v = v3 + dv;
            i += 4;
            continue;
        }
        int32_t xs = int32_t(u) >> 16, ys = int32_t(v) >> 16;
        int32_t x0 = clamp(xs, w), x1 = clamp(xs + 1, w);
        int32_t y0 = clamp(ys, h), y1 = clamp(ys + 1, h);
        uint32_t p00, p10, p01, p11;
        std::memcpy(&p00, rows[y0] + 4 * size_t(x0), 4);
        std::memcpy(&p10, rows[y0] + 4 * size_t(x1), 4);
        std::memcpy(&p01, rows[y1] + 4 * size_t(x0), 4);
        std::memcpy(&p11, rows[y1] + 4 * size_t(x1), 4);
        __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(p00)), zero);
        __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(p10)), zero);
        __m128i c = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(p01)), zero);
        __m128i d = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(p11)), zero);
        __m128i r =
            Bilinear2(a, b, c, d, Weights((u & 0xFFFF) >> 1, 0), Weights((v & 0xFFFF) >> 1, 0));
        pLine[i] = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(r, zero))) | force;
        u += du;
        v += dv;
        ++i;
    }
    st->u = int32_t(u);
    st->v = int32_t(v);
}

}  // namespace VSLDraw2D
