// The paint stages, the linear gradient row and the bilinear sampler on
// vector registers, written once over a register width: PntV128 (SSE2) and
// PntV256 (AVX2; only in the file compiled for it). Everything here has
// internal linkage, so each file keeps its own instructions.
//
// Pixels are worked on in 16-bit lanes, one channel a lane: a product c k
// with c <= 255 and k <= 256 never leaves 16 bits, so (c k) >> 8 is exact and
// every form gives the plain form's bytes. Each routine leaves the tail of a
// row (fewer pixels than a register holds) to the plain form.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/image/paint/mgl_paint_stages.h"

namespace MirelGL {
namespace {

// Runs the paint stages, the gradient row and the image samplers on four or eight pixels at a
// time. The two register structs offer the same operations under the same names, and the helpers
// and stages are templates over them, so an operation used there must exist in both with the same
// meaning. A routine handles whole registers from index i, then passes what is left to its plain
// counterpart with the pointers moved on; the solid fill ends with a loop of its own. MakeSet
// copies the plain set and replaces the entries that have a vector form, which is how callers
// reach this code.
struct PntV128 {
    using T = __m128i;
    using D = __m128d;
    using F = __m128;
    static constexpr size_t kPixels = 4;
    // Unaligned forms, because the loops step on from whatever pixel pointer the caller gives.
    static T Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void Store(void* p, T v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    static T Zero() { return _mm_setzero_si128(); }
    static T Set32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
    static T Set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
    // Pixels 0, 1 (Lo8) and 2, 3 (Hi8) widened to 16-bit lanes.
    static T Lo8(T a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
    // Interleaving with zero bytes leaves each channel as 0 to 255 in a 16-bit lane, ready for an
    // unsigned product.
    static T Hi8(T a) { return _mm_unpackhi_epi8(a, _mm_setzero_si128()); }
    // The pack reads its lanes as signed and saturates to 0 to 255. The lanes given to it here are
    // products already shifted down or sums that stay within 255, so nothing is cut.
    static T Pack16(T lo, T hi) { return _mm_packus_epi16(lo, hi); }
    // 32-bit lanes doubled in the order Lo8 and Hi8 lay the pixels out.
    static T Lo32(T a) { return _mm_unpacklo_epi32(a, a); }
    static T Hi32(T a) { return _mm_unpackhi_epi32(a, a); }
    // Keeps the low 16 bits of the product; the largest one used, 255 * 256 = 65280, still fits.
    static T Mul16(T a, T b) { return _mm_mullo_epi16(a, b); }
    static T Add16(T a, T b) { return _mm_add_epi16(a, b); }
    static T Sub16(T a, T b) { return _mm_sub_epi16(a, b); }
    // The shift must be logical: a product such as 65280 has the top bit set, and an arithmetic
    // shift would smear it.
    static T Srl16(T a, int n) { return _mm_srli_epi16(a, n); }
    // Wraps on overflow, so it suits sums known to stay within 255; Adds8 is the one that stops at
    // 255.
    static T Add8(T a, T b) { return _mm_add_epi8(a, b); }
    static T Adds8(T a, T b) { return _mm_adds_epu8(a, b); }
    // Stops at 0: 10 - 20 gives 0 rather than 246.
    static T Subs8(T a, T b) { return _mm_subs_epu8(a, b); }
    static T Max8(T a, T b) { return _mm_max_epu8(a, b); }
    static T Min8(T a, T b) { return _mm_min_epu8(a, b); }
    static T And(T a, T b) { return _mm_and_si128(a, b); }
    static T Or(T a, T b) { return _mm_or_si128(a, b); }
    static T Xor(T a, T b) { return _mm_xor_si128(a, b); }
    // Clears in b the bits that are set in a, so the mask is the first argument.
    static T AndNot(T a, T b) { return _mm_andnot_si128(a, b); }
    static T Eq32(T a, T b) { return _mm_cmpeq_epi32(a, b); }
    // A signed comparison. Alpha values shifted down to 0 to 255 and signed stop indices both
    // compare correctly.
    static T Gt32(T a, T b) { return _mm_cmpgt_epi32(a, b); }
    static T Add32(T a, T b) { return _mm_add_epi32(a, b); }
    static T Sub32(T a, T b) { return _mm_sub_epi32(a, b); }
    static T Srl32(T a, int n) { return _mm_srli_epi32(a, n); }
    // Keeps the sign, so 16.16 positions round down: -1 >> 16 is -1, not 0, which lets callers see
    // that a position lies before the start.
    static T Sra32(T a, int n) { return _mm_srai_epi32(a, n); }
    static T Sll32(T a, int n) { return _mm_slli_epi32(a, n); }
    // SSE2 has no minimum for signed 32-bit lanes, so a comparison mask picks the smaller value
    // lane by lane.
    static T Min32(T a, T b) {
        const T m = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(m, b), _mm_andnot_si128(m, a));
    }
    static T Max32(T a, T b) {
        const T m = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
    }
    // Takes a where the mask has ones and b elsewhere. Masks may differ from byte to byte within a
    // pixel, as the alpha mask does, but each byte should be all ones or all zeros so that both
    // register widths agree.
    static T Select(T m, T a, T b) {
        return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
    }
    static bool All(T m) { return _mm_movemask_epi8(m) == 0xFFFF; }
    static bool None(T m) { return _mm_movemask_epi8(m) == 0; }
    // 0, 1, 2, 3 times k.
    static T Steps32(int32_t k) {
        const auto u = static_cast<uint32_t>(k);
        // The multiples are formed in unsigned arithmetic, where wrapping is defined; signed
        // overflow would not be.
        return _mm_setr_epi32(0, static_cast<int>(u), static_cast<int>(2 * u),
                              static_cast<int>(3 * u));
    }
    // Table entries at the indices of each lane.
    static T Gather(const uint32_t* pTable, T idx) {
        // SSE2 has no gather, so the indices go through an aligned array and four scalar reads.
        // Each index must lie inside the table.
        alignas(16) int32_t k[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(k), idx);
        return _mm_setr_epi32(static_cast<int>(pTable[k[0]]), static_cast<int>(pTable[k[1]]),
                              static_cast<int>(pTable[k[2]]), static_cast<int>(pTable[k[3]]));
    }
    // The 32-bit words at base + offset of each lane (offsets in bytes).
    static T GatherBytes(const uint8_t* pBase, T off) {
        alignas(16) int32_t k[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(k), off);
        uint32_t w[4];
        // The offsets are in bytes and need not be multiples of 4; memcpy reads such words without
        // an alignment or aliasing problem.
        for (int i = 0; i < 4; ++i)
            std::memcpy(&w[i], pBase + k[i], 4);
        return _mm_setr_epi32(static_cast<int>(w[0]), static_cast<int>(w[1]),
                              static_cast<int>(w[2]), static_cast<int>(w[3]));
    }
    // Low 32 bits of the products of the lanes.
    static T Mul32(T a, T b) {
        // The SSE2 product covers lanes 0 and 2 only, so lanes 1 and 3 are shifted down for a
        // second one. The shuffles collect the low halves and the unpack puts them back in the
        // order 0, 1, 2, 3.
        const T even = _mm_mul_epu32(a, b);
        const T odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
    }
    // Depth values.
    static F LoadF(const float* p) { return _mm_loadu_ps(p); }
    static void StoreF(float* p, F v) { _mm_storeu_ps(p, v); }
    static F SetF(float v) { return _mm_set1_ps(v); }
    // A comparison with NaN is false, so such a lane gets a zero mask.
    static T GeF(F a, F b) { return _mm_castps_si128(_mm_cmpge_ps(a, b)); }
    static F SelectF(T m, F a, F b) {
        const F mf = _mm_castsi128_ps(m);
        return _mm_or_ps(_mm_and_ps(mf, a), _mm_andnot_ps(mf, b));
    }
    // Doubles: half a register of pixels each.
    static constexpr size_t kDoubles = 2;
    static D SetD(double v) { return _mm_set1_pd(v); }
    // Lanes 0, 1 (part 0) or 2, 3 (part 1) of a as doubles.
    static D ToD(T a, int part) {
        // The conversion reads the two low lanes, so part 1 first moves lanes 2 and 3 down.
        return _mm_cvtepi32_pd(part == 0 ? a : _mm_shuffle_epi32(a, 0x0E));
    }
    static D AddD(D a, D b) { return _mm_add_pd(a, b); }
    static D SubD(D a, D b) { return _mm_sub_pd(a, b); }
    static D MulD(D a, D b) { return _mm_mul_pd(a, b); }
    // When an operand is NaN this returns the second one, so callers replace NaN before limiting a
    // value.
    static D MinD(D a, D b) { return _mm_min_pd(a, b); }
    static D MaxD(D a, D b) { return _mm_max_pd(a, b); }
    static D AndD(D a, D b) { return _mm_and_pd(a, b); }
    static D LeD(D a, D b) { return _mm_cmple_pd(a, b); }
    static D GeD(D a, D b) { return _mm_cmpge_pd(a, b); }
    static D SelectD(D m, D a, D b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    // All bits but the sign; And with it gives the absolute value.
    static D AbsMaskD() { return _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll)); }
    // Truncated toward zero: two halves back to one register of 32-bit lanes.
    static T TruncD(D lo, D hi) {
        // Each conversion leaves two integers in the low half of its register. Values must already
        // fit 32 bits, as out-of-range ones all turn into the same marker value.
        return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
    }
};

#ifdef __AVX2__
// The same operations on eight pixels. Unpacks and packs work inside each 128-bit half, so Lo8
// yields pixels 0, 1, 4, 5 and Hi8 yields 2, 3, 6, 7; Pack16 restores the order. Code must
// therefore treat the two halves as a matched pair and not assume which pixels one of them holds.
struct PntV256 {
    using T = __m256i;
    using D = __m256d;
    using F = __m256;
    static constexpr size_t kPixels = 8;
    static T Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void Store(void* p, T v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    static T Zero() { return _mm256_setzero_si256(); }
    static T Set32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    static T Set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    // Within each 128-bit lane, as the packs undo it.
    static T Lo8(T a) { return _mm256_unpacklo_epi8(a, _mm256_setzero_si256()); }
    static T Hi8(T a) { return _mm256_unpackhi_epi8(a, _mm256_setzero_si256()); }
    static T Pack16(T lo, T hi) { return _mm256_packus_epi16(lo, hi); }
    // Doubles lanes 0, 1, 4 and 5, the same pixels that Lo8 widens, so per-pixel factors line up
    // with their channels.
    static T Lo32(T a) { return _mm256_unpacklo_epi32(a, a); }
    static T Hi32(T a) { return _mm256_unpackhi_epi32(a, a); }
    static T Mul16(T a, T b) { return _mm256_mullo_epi16(a, b); }
    static T Add16(T a, T b) { return _mm256_add_epi16(a, b); }
    static T Sub16(T a, T b) { return _mm256_sub_epi16(a, b); }
    static T Srl16(T a, int n) { return _mm256_srli_epi16(a, n); }
    static T Add8(T a, T b) { return _mm256_add_epi8(a, b); }
    static T Adds8(T a, T b) { return _mm256_adds_epu8(a, b); }
    static T Subs8(T a, T b) { return _mm256_subs_epu8(a, b); }
    static T Max8(T a, T b) { return _mm256_max_epu8(a, b); }
    static T Min8(T a, T b) { return _mm256_min_epu8(a, b); }
    static T And(T a, T b) { return _mm256_and_si256(a, b); }
    static T Or(T a, T b) { return _mm256_or_si256(a, b); }
    static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
    static T AndNot(T a, T b) { return _mm256_andnot_si256(a, b); }
    static T Eq32(T a, T b) { return _mm256_cmpeq_epi32(a, b); }
    static T Gt32(T a, T b) { return _mm256_cmpgt_epi32(a, b); }
    static T Add32(T a, T b) { return _mm256_add_epi32(a, b); }
    static T Sub32(T a, T b) { return _mm256_sub_epi32(a, b); }
    static T Srl32(T a, int n) { return _mm256_srli_epi32(a, n); }
    static T Sra32(T a, int n) { return _mm256_srai_epi32(a, n); }
    static T Sll32(T a, int n) { return _mm256_slli_epi32(a, n); }
    static T Min32(T a, T b) { return _mm256_min_epi32(a, b); }
    static T Max32(T a, T b) { return _mm256_max_epi32(a, b); }
    // The blend takes its second operand where the mask is set, hence b before a. It looks at the
    // top bit of each mask byte.
    static T Select(T m, T a, T b) { return _mm256_blendv_epi8(b, a, m); }
    // The mask has 32 bits here, and all of them set read as the int -1.
    static bool All(T m) { return _mm256_movemask_epi8(m) == -1; }
    static bool None(T m) { return _mm256_movemask_epi8(m) == 0; }
    static T Steps32(int32_t k) {
        return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(k));
    }
    static T Gather(const uint32_t* pTable, T idx) {
        // The scale of 4 makes the indices count table entries; GatherBytes uses 1 because its
        // offsets are already bytes.
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(pTable), idx, 4);
    }
    static T GatherBytes(const uint8_t* pBase, T off) {
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(pBase), off, 1);
    }
    static T Mul32(T a, T b) { return _mm256_mullo_epi32(a, b); }
    static F LoadF(const float* p) { return _mm256_loadu_ps(p); }
    static void StoreF(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F SetF(float v) { return _mm256_set1_ps(v); }
    // The ordered comparison is false for NaN, which matches the SSE2 form.
    static T GeF(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GE_OQ)); }
    static F SelectF(T m, F a, F b) { return _mm256_blendv_ps(b, a, _mm256_castsi256_ps(m)); }
    static constexpr size_t kDoubles = 4;
    static D SetD(double v) { return _mm256_set1_pd(v); }
    static D ToD(T a, int part) {
        return _mm256_cvtepi32_pd(part == 0 ? _mm256_castsi256_si128(a)
                                            : _mm256_extracti128_si256(a, 1));
    }
    static D AddD(D a, D b) { return _mm256_add_pd(a, b); }
    static D SubD(D a, D b) { return _mm256_sub_pd(a, b); }
    static D MulD(D a, D b) { return _mm256_mul_pd(a, b); }
    static D MinD(D a, D b) { return _mm256_min_pd(a, b); }
    static D MaxD(D a, D b) { return _mm256_max_pd(a, b); }
    static D AndD(D a, D b) { return _mm256_and_pd(a, b); }
    static D LeD(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static D GeD(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static D SelectD(D m, D a, D b) { return _mm256_blendv_pd(b, a, m); }
    static D AbsMaskD() { return _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll)); }
    static T TruncD(D lo, D hi) {
        // The high half is the first argument, so hi precedes lo.
        return _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
    }
};
#endif

// ---- helpers ----

template <class V>
inline typename V::T PntAlphaMask() {
    // Alpha is the top byte of a pixel; the stages likewise read it with a shift by 24.
    return V::Set32(0xFF000000u);
}

// Every channel of each pixel times that pixel's factor (0 to 256, a 32-bit
// lane), >> 8.
template <class V>
inline typename V::T PntScale(typename V::T p, typename V::T k32) {
    // Copies the factor into both 16-bit halves of its lane, and Lo32 and Hi32 then double the
    // lane, so all four channels meet the same factor. With k = 128 a channel of 200 becomes 25600
    // >> 8 = 100; with k = 256 it stays 200.
    const typename V::T k16 = V::Or(k32, V::Sll32(k32, 16));
    const typename V::T lo = V::Srl16(V::Mul16(V::Lo8(p), V::Lo32(k16)), 8);
    const typename V::T hi = V::Srl16(V::Mul16(V::Hi8(p), V::Hi32(k16)), 8);
    return V::Pack16(lo, hi);
}

// Every channel times the 16-bit lanes of k (the same for both halves), >> 8.
template <class V>
inline typename V::T PntScale16(typename V::T p, typename V::T k16) {
    // One k16 serves both halves, so its pattern must repeat for every pixel: a single value
    // throughout, or four channel factors in turn.
    const typename V::T lo = V::Srl16(V::Mul16(V::Lo8(p), k16), 8);
    const typename V::T hi = V::Srl16(V::Mul16(V::Hi8(p), k16), 8);
    return V::Pack16(lo, hi);
}

// Over without the opaque shortcut: RGB sat(s + d ia >> 8), A 255 - ((255 -
// dA) ia >> 8), ia = 256 - sA.
template <class V>
inline typename V::T PntOver(typename V::T d, typename V::T s) {
    const typename V::T alpha = PntAlphaMask<V>();
    // The source is added unscaled, so its colour must already be multiplied by its alpha. With sA
    // = 128, ia is 128 and a target colour of 200 contributes 100.
    const typename V::T ia = V::Sub32(V::Set32(256), V::Srl32(s, 24));
    // Turning the target's alpha over before the product and back afterwards computes the alpha
    // formula in the same multiplication as the colours. For dA = 0 and sA = 128: 255 * 128 >> 8 =
    // 127, turned back to 128.
    const typename V::T x = PntScale<V>(V::Xor(d, alpha), ia);
    return V::Select(alpha, V::Xor(x, alpha), V::Adds8(s, x));
}

// The pointer of pixel i of a depth row that may be absent.
inline float* PntAt(float* z, size_t i) {
    // Keeps an absent depth row null instead of adding an offset to a null pointer.
    return z != nullptr ? z + i : nullptr;
}

// Relies on the names ctx, d, z, s, n and i in the calling routine, with i the number of pixels
// already done. The count may be 0 here, or the whole row if no register was filled.
#define PNT_BLEND_TAIL(kind) \
    mglPaintStagesPlain().blend[kind](ctx, d + i, PntAt(z, i), s + i, n - i)
#define PNT_APPLY_TAIL(kind) mglPaintStagesPlain().apply[kind](ctx, a + i, n - i)

// ---- the stages ----

template <class V>
struct PntStages {
    using T = typename V::T;
    static constexpr size_t P = V::kPixels;

    // Apply stages.
    static void ColorAdd(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
        const T alpha = PntAlphaMask<V>(), one = V::Set32(1);
        // Alpha is cleared from the colour so that the saturating add leaves the pixel's own alpha
        // as it was.
        const T k = V::AndNot(alpha, V::Set32(ctx.rgbColorParam));
        size_t i = 0;
        for (; i + P <= n; i += P) {
            const T s = V::Load(a + i);
            // The factor is alpha + 1, so alpha 255 adds the whole colour and alpha 0 adds nothing
            // (255 * 1 >> 8 = 0). At alpha 127 a colour channel of 200 adds 100.
            const T x = PntScale<V>(k, V::Add32(V::Srl32(s, 24), one));
            V::Store(a + i, V::Adds8(s, x));  // x has no alpha
        }
        PNT_APPLY_TAIL(paintStageColorAdd);
    }
    static void ColorMul(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
        // Widening the repeated colour gives its four channels in turn, each plus 1: 255 becomes
        // 256 and leaves a channel unchanged, while 0 becomes 1 and clears it. The top byte of the
        // parameter scales alpha in the same way.
        const T k16 = V::Add16(V::Lo8(V::Set32(ctx.rgbColorParam)), V::Set16(1));
        size_t i = 0;
        for (; i + P <= n; i += P)
            V::Store(a + i, PntScale16<V>(V::Load(a + i), k16));
        PNT_APPLY_TAIL(paintStageColorMul);
    }
    static void AlphaMul(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
        const T alpha = PntAlphaMask<V>(), one = V::Set32(1);
        size_t i = 0;
        for (; i + P <= n; i += P) {
            const T s = V::Load(a + i);
            const T x = PntScale<V>(s, V::Add32(V::Srl32(s, 24), one));
            // The product scaled alpha along with the colours, so the original alpha is put back.
            V::Store(a + i, V::Select(alpha, s, x));
        }
        PNT_APPLY_TAIL(paintStageAlphaMul);
    }
    static void ColorMask(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
        const T rgb = V::Set32(0xFFFFFFu), key = V::Set32(ctx.rgbColorParam & 0xFFFFFFu);
        size_t i = 0;
        for (; i + P <= n; i += P) {
            const T s = V::Load(a + i);
            // Pixels whose RGB equals the key become 0 in all four channels; alpha takes no part
            // in the comparison.
            V::Store(a + i, V::AndNot(V::Eq32(V::And(s, rgb), key), s));
        }
        PNT_APPLY_TAIL(paintStageColorMask);
    }
    static void Palette(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
        // The low byte alone is the index and the other three bytes are ignored, so the palette
        // must cover each index that can occur, up to 255.
        const T low = V::Set32(0xFFu);
        size_t i = 0;
        for (; i + P <= n; i += P)
            V::Store(a + i, V::Gather(ctx.pPalette, V::And(V::Load(a + i), low)));
        PNT_APPLY_TAIL(paintStagePalette);
    }
    // opacity[c] = (c (256 - t)) >> 8, the table's own formula.
    static void Transparency(const MGLPaintStageContext& ctx, uint32_t* a, size_t n) {
        // The factor runs from 256 at transparency 0, which changes nothing, down to 0 at 256.
        // Alpha is scaled like the colours.
        const T k16 = V::Set16(static_cast<int>(256 - ctx.nTransparency));
        size_t i = 0;
        for (; i + P <= n; i += P)
            V::Store(a + i, PntScale16<V>(V::Load(a + i), k16));
        PNT_APPLY_TAIL(paintStageTransparency);
    }

    // Blend stages.
    template <int kStage, T (*Fn)(T, T), bool kKeepAlpha>
    static void Channelwise(const MGLPaintStageContext& ctx, uint32_t* d, float* z,
                            const uint32_t* s, size_t n) {
        // kStage selects the plain routine for the tail and must name the same operation as Fn, or
        // the end of a row would be blended differently. With kKeepAlpha the target's alpha
        // survives; without it alpha goes through Fn as well.
        const T alpha = PntAlphaMask<V>();
        size_t i = 0;
        for (; i + P <= n; i += P) {
            const T dv = V::Load(d + i);
            const T r = Fn(dv, V::Load(s + i));
            V::Store(d + i, kKeepAlpha ? V::Select(alpha, dv, r) : r);
        }
        PNT_BLEND_TAIL(kStage);
    }
    static T AddFn(T x, T y) { return V::Adds8(x, y); }
    // The first argument is the target and the second the source; the order matters here, as this
    // is target minus source.
    static T SubFn(T x, T y) { return V::Subs8(x, y); }
    static T MaxFn(T x, T y) { return V::Max8(x, y); }
    static T MinFn(T x, T y) { return V::Min8(x, y); }
    // ((s + 1) d) >> 8
    static T MulFn(T x, T y) {
        // Adding 1 to the source makes 255 neutral: 200 * 256 >> 8 = 200. A source of 127 halves
        // the target to 100.
        const T one = V::Set16(1);
        const T lo = V::Srl16(V::Mul16(V::Lo8(x), V::Add16(V::Lo8(y), one)), 8);
        const T hi = V::Srl16(V::Mul16(V::Hi8(x), V::Add16(V::Hi8(y), one)), 8);
        return V::Pack16(lo, hi);
    }
    // 255 - (((255 - s) + 1) (255 - d) >> 8); 255 - c is c with every bit
    // turned over.
    static T ScreenFn(T x, T y) {
        const T ones = V::Set32(0xFFFFFFFFu), k256 = V::Set16(256);
        // Works on the turned-over target, with 256 - s as the factor. For d = 100 and s = 155:
        // 155 * 101 >> 8 = 61, turned back to 194. A source of 0 gives the factor 256 and leaves d
        // as it was.
        const T nx = V::Xor(x, ones);
        const T lo = V::Srl16(V::Mul16(V::Lo8(nx), V::Sub16(k256, V::Lo8(y))), 8);
        const T hi = V::Srl16(V::Mul16(V::Hi8(nx), V::Sub16(k256, V::Hi8(y))), 8);
        return V::Xor(V::Pack16(lo, hi), ones);
    }

    // RGB: min(255, (d Q[s]) >> 6), channel by channel through the table.
    static void Div(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
                    size_t n) {
        // The table is looked up by source channel value, which replaces a division per channel by
        // a multiplication and a shift.
        const uint32_t* q = mglPaintDivTable();
        const T low = V::Set32(0xFFu), k255 = V::Set32(255);
        size_t i = 0;
        for (; i + P <= n; i += P) {
            const T sv = V::Load(s + i), dv = V::Load(d + i);
            // The result starts with the target's alpha; the loop then adds the three colour
            // channels at bits 0, 8 and 16.
            T r = V::And(dv, PntAlphaMask<V>());
            for (int c = 0; c < 3; ++c) {
                const T qc = V::Gather(q, V::And(V::Srl32(sv, 8 * c), low));
                const T dc = V::And(V::Srl32(dv, 8 * c), low);
                // The product needs 32-bit lanes. After the logical shift by 6 it cannot be
                // negative, so the signed minimum limits it to 255 correctly before it moves back
                // into place.
                r = V::Or(r, V::Sll32(V::Min32(V::Srl32(V::Mul32(dc, qc), 6), k255), 8 * c));
            }
            V::Store(d + i, r);
        }
        PNT_BLEND_TAIL(paintStageDiv);
    }
    // all four channels: opacity[s] + transparency[d]
    static void MoveTransparent(const MGLPaintStageContext& ctx, uint32_t* d, float* z,
                                const uint32_t* s, size_t n) {
        // The two factors add up to 256, so the rounded-down products never pass 255 together and
        // the wrapping Add8 is enough. With transparency 64, a source of 200 and a target of 100
        // give 150 + 25 = 175. The transparency must not exceed 256.
        const T ko = V::Set16(static_cast<int>(256 - ctx.nTransparency));
        const T kt = V::Set16(static_cast<int>(ctx.nTransparency));
        size_t i = 0;
        for (; i + P <= n; i += P) {
            V::Store(d + i,
                     V::Add8(PntScale16<V>(V::Load(s + i), ko), PntScale16<V>(V::Load(d + i), kt)));
        }
        PNT_BLEND_TAIL(paintStageMoveTransparent);
    }
    static void MultipleByAlpha(const MGLPaintStageContext& ctx, uint32_t* d, float* z,
                                const uint32_t* s, size_t n) {
        const T alpha = PntAlphaMask<V>(), one = V::Set32(1);
        size_t i = 0;
        for (; i + P <= n; i += P) {
            const T sv = V::Load(s + i);
            // The source alpha scales the target directly, not its complement: alpha 255 keeps the
            // target whole and alpha 0 clears it. The source colour is then added, while the alpha
            // written is the scaled one without the source's.
            const T x = PntScale<V>(V::Load(d + i), V::Add32(V::Srl32(sv, 24), one));
            V::Store(d + i, V::Select(alpha, x, V::Adds8(sv, x)));
        }
        PNT_BLEND_TAIL(paintStageMultipleByAlpha);
    }
    static void DstAlphaMask(const MGLPaintStageContext& ctx, uint32_t* d, float* z,
                             const uint32_t* s, size_t n) {
        const T alpha = PntAlphaMask<V>(), one = V::Set32(1), k256 = V::Set32(256);
        const T zero = V::Zero();
        size_t i = 0;
        for (; i + P <= n; i += P) {
            const T dv = V::Load(d + i);
            const T da = V::Srl32(dv, 24);
            // The source is first weighted by the target's alpha, and the alpha of that weighted
            // source then decides how much of the target stays.
            const T m = PntScale<V>(V::Load(s + i), V::Add32(da, one));
            const T x = PntScale<V>(dv, V::Sub32(k256, V::Srl32(m, 24)));
            // A target alpha of 0 gives the factor 1, which reduces the whole weighted source to
            // 0, so such pixels stay untouched.
            const T keep = V::Or(V::Eq32(da, zero), V::Eq32(m, zero));
            // Joining the alpha mask to the keep mask takes the alpha byte from the target in all
            // cases and whole pixels where keep is set.
            V::Store(d + i, V::Select(V::Or(keep, alpha), dv, V::Adds8(m, x)));
        }
        PNT_BLEND_TAIL(paintStageDstAlphaMask);
    }
    static void CopyOpaque(const MGLPaintStageContext& ctx, uint32_t* d, float* z,
                           const uint32_t* s, size_t n) {
        const T alpha = PntAlphaMask<V>();
        size_t i = 0;
        // Two registers per turn for long rows. The next loop goes on from the same i for a single
        // remaining register, and the plain form gets the rest.
        for (; i + 2 * P <= n; i += 2 * P) {
            const T a = V::Load(s + i), b = V::Load(s + i + P);
            V::Store(d + i, V::Or(a, alpha));
            V::Store(d + i + P, V::Or(b, alpha));
        }
        for (; i + P <= n; i += P)
            V::Store(d + i, V::Or(V::Load(s + i), alpha));
        PNT_BLEND_TAIL(paintStageCopyOpaque);
    }
    // RGB opacity[s] + transparency[d]; A 255 - transparency[255 - dA]. With
    // the target's alpha turned over first, one product gives both.
    static void CopyTransparent(const MGLPaintStageContext& ctx, uint32_t* d, float* z,
                                const uint32_t* s, size_t n) {
        const T alpha = PntAlphaMask<V>();
        const T ko = V::Set16(static_cast<int>(256 - ctx.nTransparency));
        const T kt = V::Set16(static_cast<int>(ctx.nTransparency));
        size_t i = 0;
        for (; i + P <= n; i += P) {
            // In the alpha lane this is transparency[255 - dA], turned over again when stored.
            // With transparency 64 and dA = 55: 200 * 64 >> 8 = 50, so the alpha becomes 205.
            const T y = PntScale16<V>(V::Xor(V::Load(d + i), alpha), kt);
            const T x = PntScale16<V>(V::Load(s + i), ko);
            V::Store(d + i, V::Select(alpha, V::Xor(y, alpha), V::Add8(x, y)));
        }
        PNT_BLEND_TAIL(paintStageCopyTransparent);
    }
    static void Over(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
                     size_t n) {
        // Alpha above 253 counts as opaque, so 254 is written as 255 too and the target does not
        // show through.
        const T alpha = PntAlphaMask<V>(), k253 = V::Set32(253), zero = V::Zero();
        size_t i = 0;
        for (; i + P <= n; i += P) {
            const T sv = V::Load(s + i);
            // A zero source leaves the target as the formula does on its own;
            // skipping it only spares the work.
            if (V::All(V::Eq32(sv, zero)))
                continue;
            const T opaque = V::Gt32(V::Srl32(sv, 24), k253);
            // When the whole register is opaque the target need not be loaded at all.
            if (V::All(opaque)) {
                V::Store(d + i, V::Or(sv, alpha));
                continue;
            }
            const T dv = V::Load(d + i);
            // A mixed register computes both results and picks one per pixel, which avoids a
            // branch for each.
            V::Store(d + i, V::Select(opaque, V::Or(sv, alpha), PntOver<V>(dv, sv)));
        }
        PNT_BLEND_TAIL(paintStageOver);
    }
    static void OverTransparent(const MGLPaintStageContext& ctx, uint32_t* d, float* z,
                                const uint32_t* s, size_t n) {
        // The source is scaled before blending and no opaque case is split off. The formula covers
        // it: with alpha 255, ia is 1, each target channel drops to 0 and the result is the source
        // with alpha 255.
        const T k16 = V::Set16(static_cast<int>(256 - ctx.nTransparency));
        const T zero = V::Zero();
        size_t i = 0;
        for (; i + P <= n; i += P) {
            const T sv = V::Load(s + i);
            if (V::All(V::Eq32(sv, zero)))
                continue;
            V::Store(d + i, PntOver<V>(V::Load(d + i), PntScale16<V>(sv, k16)));
        }
        PNT_BLEND_TAIL(paintStageOverTransparent);
    }
    static void DepthOver(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
                          size_t n) {
        size_t i = 0;
        // Without a depth row the vector loop is skipped, i stays 0 and the plain form handles the
        // entire row with a null depth pointer.
        if (z != nullptr) {
            const T alpha = PntAlphaMask<V>(), k253 = V::Set32(253), zero = V::Zero();
            const typename V::F zp = V::SetF(ctx.zOrder);
            for (; i + P <= n; i += P) {
                const T sv = V::Load(s + i);
                const typename V::F zv = V::LoadF(z + i);
                // A pixel passes when the stored depth is greater than or equal to zOrder and its
                // source is not 0. A NaN depth fails the comparison.
                const T pass = V::AndNot(V::Eq32(sv, zero), V::GeF(zv, zp));
                if (V::None(pass))
                    continue;
                const T opaque = V::And(pass, V::Gt32(V::Srl32(sv, 24), k253));
                const T dv = V::Load(d + i);
                const T r = V::Select(opaque, V::Or(sv, alpha), PntOver<V>(dv, sv));
                V::Store(d + i, V::Select(pass, r, dv));
                // Depth is written for opaque pixels that pass; translucent ones blend but leave
                // the stored depth, so a later paint behind them can still pass.
                V::StoreF(z + i, V::SelectF(opaque, zp, zv));
            }
        }
        PNT_BLEND_TAIL(paintStageDepthOver);
    }
    static void DepthCopy(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
                          size_t n) {
        size_t i = 0;
        if (z != nullptr) {
            const typename V::F zp = V::SetF(ctx.zOrder);
            for (; i + P <= n; i += P) {
                const typename V::F zv = V::LoadF(z + i);
                // Depth alone decides here. A source of 0 is copied as well, and each passing
                // pixel also updates the depth.
                const T pass = V::GeF(zv, zp);
                V::Store(d + i, V::Select(pass, V::Load(s + i), V::Load(d + i)));
                V::StoreF(z + i, V::SelectF(pass, zp, zv));
            }
        }
        PNT_BLEND_TAIL(paintStageDepthCopy);
    }

    // Has no context or depth row and calls no routine of the plain set; the last pixels go
    // through mglPaintOverPixel one by one.
    static void OverSolid(uint32_t* d, uint32_t s, size_t n) {
        const T sv = V::Set32(s);
        size_t i = 0;
        for (; i + P <= n; i += P)
            V::Store(d + i, PntOver<V>(V::Load(d + i), sv));
        for (; i < n; ++i)
            d[i] = mglPaintOverPixel(d[i], s);
    }

    // stop[i] (256 - w) + stop[i + 1] w channel by channel, each product >> 8,
    // the halves added (they never pass 255 together). w is 0 to 256 in
    // 32-bit lanes.
    static T Mix(T a, T b, T w) {
        // Copies the weight into both halves of its lane, so that after doubling all four channels
        // share it. With w = 64, a = 100 and b = 200 the result is 75 + 50 = 125; w = 0 gives a
        // exactly and w = 256 gives b.
        const T w16 = V::Or(w, V::Sll32(w, 16));
        const T k16 = V::Sub16(V::Set16(256), w16);
        const T wl = V::Lo32(w16), wh = V::Hi32(w16), kl = V::Lo32(k16), kh = V::Hi32(k16);
        const T lo =
            V::Add16(V::Srl16(V::Mul16(V::Lo8(a), kl), 8), V::Srl16(V::Mul16(V::Lo8(b), wl), 8));
        const T hi =
            V::Add16(V::Srl16(V::Mul16(V::Hi8(a), kh), 8), V::Srl16(V::Mul16(V::Hi8(b), wh), 8));
        return V::Pack16(lo, hi);
    }

    // The linear gradient: each pixel's 16.16 position from its own column
    // in double precision, exactly as the plain form computes it, then
    // limited to a range that keeps which stop it falls on, so that it fits
    // 32 bits.
    static void LinearRow(uint32_t* pDst, const MGLPaintLinearRow& g, size_t n) {
        const auto last = static_cast<int64_t>(g.nStops) - 1;
        size_t i = 0;
        // Mixing needs at least two stops. The upper bound keeps the limit (last + 16) * 65536
        // below 2^31; at last = 16383 it is about 1.07e9. Any other stop count leaves i at 0 and
        // the row to the plain form.
        if (last >= 1 && last < 16384) {
            using D = typename V::D;
            const D base = V::SetD(g.base), gx = V::SetD(g.gx), x0 = V::SetD(g.x0);
            const D k65536 = V::SetD(65536.0), half = V::SetD(0.5), zeroD = V::SetD(0.0);
            const D absMask = V::AbsMaskD(), maxD = V::SetD(1.7976931348623157e308);
            // The limits lie 16 stops before the first and 16 past the last. A position cut to
            // them still falls on the same side of the gradient, so its colour does not change.
            const D lo = V::SetD(-1048576.0),
                    hi = V::SetD(static_cast<double>(last + 16) * 65536.0);
            const T steps = V::Steps32(1);
            const T lastM1 = V::Set32(static_cast<uint32_t>(last - 1)), zero = V::Zero();
            const T k256 = V::Set32(256), k255 = V::Set32(255), kOne = V::Set32(1);
            const D halfNeg = V::SetD(-0.5);
            // The nearest integer, halves away from zero: -trunc(0.5 - c) is
            // trunc(c - 0.5).
            auto position = [&](D xd) {
                D cd = V::MulD(V::AddD(base, V::MulD(V::SubD(xd, x0), gx)), k65536);
                // Not finite: 0, as the plain form has it.
                cd = V::SelectD(V::LeD(V::AndD(cd, absMask), maxD), cd, zeroD);
                // Comes after the replacement above, because the vector minimum and maximum do not
                // treat NaN symmetrically.
                cd = V::MinD(V::MaxD(cd, lo), hi);
                // The half takes the sign of the value and TruncD then cuts toward zero, so 2.5
                // becomes 3 and -2.5 becomes -3.
                return V::AddD(cd, V::SelectD(V::GeD(cd, zeroD), half, halfNeg));
            };
            for (; i + P <= n; i += P) {
                const T cols =
                    V::Add32(V::Set32(static_cast<uint32_t>(g.x + static_cast<int32_t>(i))), steps);
                const T c = V::TruncD(position(V::ToD(cols, 0)), position(V::ToD(cols, 1)));
                // The upper 16 bits are the stop index and the next 8 the weight toward the
                // following stop: 98304, which is 1.5, gives index 1 and weight 128.
                const T idx = V::Sra32(c, 16);
                T w = V::And(V::Srl32(c, 8), k255);
                const T below = V::Gt32(zero, idx), above = V::Gt32(idx, lastM1);
                // Before the first stop the weight 0 shows stop 0. From the last stop on, the
                // weight 256 together with the index last - 1 shows exactly the last stop.
                w = V::Select(below, zero, V::Select(above, k256, w));
                // Limited to last - 1 so that the read of stop j + 1 stays inside the table.
                const T j = V::Min32(V::Max32(idx, zero), lastM1);
                // Neighbouring pixels often fall between the same two stops; then two scalar reads
                // replace two gathers.
                const int32_t j0 = _mm_cvtsi128_si32(LowHalf(j));
                T a, b;
                if (V::All(V::Eq32(j, V::Set32(static_cast<uint32_t>(j0))))) {
                    a = V::Set32(g.pStops[j0]);
                    b = V::Set32(g.pStops[j0 + 1]);
                } else {
                    a = V::Gather(g.pStops, j);
                    b = V::Gather(g.pStops, V::Add32(j, kOne));
                }
                V::Store(pDst + i, Mix(a, b, w));
            }
        }
        MGLPaintLinearRow rest = g;
        // Only the column moves on. The base and x0 stay, since a position is computed from its
        // distance to x0.
        rest.x = g.x + static_cast<int32_t>(i);
        mglPaintStagesPlain().pfnLinearRow(pDst + i, rest, n - i);
    }

    // The overloads let the shared code take lane 0 out of either register width.
    static __m128i LowHalf(__m128i v) { return v; }
#ifdef __AVX2__
    static __m128i LowHalf(__m256i v) {
        return _mm256_castsi256_si128(v);
    }
#endif

    // Whether the row's 16.16 positions and the source's byte offsets fit
    // 32 bits (else the plain form samples it).
    static bool SamplesFit(const MGLPaintSampleRow& r, size_t n) {
        // Checks the start, the step and the position after n steps against 2^30. The walk is
        // linear, so the positions between lie within the same bounds.
        constexpr int64_t kLim = int64_t{1} << 30;
        auto in = [](int64_t x) { return x > -kLim && x < kLim; };
        const auto m = static_cast<int64_t>(n);
        // The pitch must be positive, so rows stored bottom up go to the plain form. A pitch times
        // height below 2^30 keeps byte offsets within a signed 32-bit lane.
        return r.width > 0 && r.height > 0 && r.pixelBytes > 0 && r.pixelBytes <= 16 && in(r.u) &&
               in(r.v) && in(r.dudx) && in(r.dvdx) && in(r.u + m * r.dudx) &&
               in(r.v + m * r.dvdx) && r.pitch > 0 && r.pitch * int64_t{r.height} < kLim &&
               int64_t{r.width} * r.pixelBytes <= r.pitch;
    }
    // The walk's first positions, a register of pixels apart from lane to
    // lane; lanes wrap as 32-bit integers do and every value used is in range.
    struct Walk {
        T u, v, duP, dvP;
        explicit Walk(const MGLPaintSampleRow& r) {
            const auto du = static_cast<int32_t>(r.dudx), dv = static_cast<int32_t>(r.dvdx);
            // Lane k starts k steps along the row. With u = 0 and a step of 65536, four lanes hold
            // columns 0, 1, 2 and 3, and Next moves them all on by four.
            u = V::Add32(V::Set32(static_cast<uint32_t>(r.u)), V::Steps32(du));
            v = V::Add32(V::Set32(static_cast<uint32_t>(r.v)), V::Steps32(dv));
            duP = V::Set32(static_cast<uint32_t>(du) * static_cast<uint32_t>(P));
            dvP = V::Set32(static_cast<uint32_t>(dv) * static_cast<uint32_t>(P));
        }
        void Next() {
            u = V::Add32(u, duP);
            v = V::Add32(v, dvP);
        }
    };
    static MGLPaintSampleRow Rest(const MGLPaintSampleRow& r, size_t i) {
        MGLPaintSampleRow rest = r;
        // Moves the start by i steps in 64 bits, so the plain form continues at the pixel where
        // the registers stopped; with i = 0 it samples the full row.
        rest.u = r.u + static_cast<int64_t>(i) * r.dudx;
        rest.v = r.v + static_cast<int64_t>(i) * r.dvdx;
        return rest;
    }

    static void BilinearRow(uint32_t* pDst, const MGLPaintSampleRow& r, size_t n) {
        size_t i = 0;
        if (SamplesFit(r, n)) {
            Walk w(r);
            const T zero = V::Zero(), one = V::Set32(1), k255 = V::Set32(255);
            const T wMax = V::Set32(static_cast<uint32_t>(r.width - 1));
            const T hMax = V::Set32(static_cast<uint32_t>(r.height - 1));
            const T pitch = V::Set32(static_cast<uint32_t>(r.pitch));
            for (; i + P <= n; i += P, w.Next()) {
                // Bits 8 to 15 of the position are the fraction, used as a weight from 0 to 255.
                const T fx = V::And(V::Srl32(w.u, 8), k255), fy = V::And(V::Srl32(w.v, 8), k255);
                const T x0 = V::Min32(V::Max32(V::Sra32(w.u, 16), zero), wMax);
                const T y0 = V::Min32(V::Max32(V::Sra32(w.v, 16), zero), hMax);
                // The second column and row are limited too, so at the right or bottom edge both
                // samples come from the last one and nothing is read past the image.
                const T x1 = V::Min32(V::Add32(x0, one), wMax);
                const T y1 = V::Min32(V::Add32(y0, one), hMax);
                const T r0 = V::Mul32(y0, pitch), r1 = V::Mul32(y1, pitch);
                // The column offset is x * 4 whatever pixelBytes says, so this sampler expects
                // 32-bit pixels.
                const T c0 = V::Sll32(x0, 2), c1 = V::Sll32(x1, 2);
                const T p00 = V::GatherBytes(r.pPixels, V::Add32(r0, c0));
                const T p10 = V::GatherBytes(r.pPixels, V::Add32(r0, c1));
                const T p01 = V::GatherBytes(r.pPixels, V::Add32(r1, c0));
                const T p11 = V::GatherBytes(r.pPixels, V::Add32(r1, c1));
                // Mixes along x in the upper and the lower row first, then between the two rows.
                // Each step rounds down, so another order could give different bytes.
                V::Store(pDst + i, Mix(Mix(p00, p10, fx), Mix(p01, p11, fx), fy));
            }
        }
        mglPaintStagesPlain().pfnBilinearRow(pDst + i, Rest(r, i), n - i);
    }

    static void NearestRow32(uint32_t* pDst, const MGLPaintSampleRow& r, size_t n) {
        size_t i = 0;
        if (SamplesFit(r, n)) {
            Walk w(r);
            const T zero = V::Zero();
            const T wMax = V::Set32(static_cast<uint32_t>(r.width - 1));
            const T hMax = V::Set32(static_cast<uint32_t>(r.height - 1));
            const T pitch = V::Set32(static_cast<uint32_t>(r.pitch));
            const T bytes = V::Set32(static_cast<uint32_t>(r.pixelBytes));
            for (; i + P <= n; i += P, w.Next()) {
                // The shift rounds down, so column 1.75 samples column 1; positions outside the
                // image take the nearest edge pixel.
                const T x = V::Min32(V::Max32(V::Sra32(w.u, 16), zero), wMax);
                const T y = V::Min32(V::Max32(V::Sra32(w.v, 16), zero), hMax);
                // The column is multiplied by pixelBytes, unlike in the bilinear sampler, and the
                // 32-bit word at that offset is fetched.
                const T off = V::Add32(V::Mul32(y, pitch), V::Mul32(x, bytes));
                V::Store(pDst + i, V::GatherBytes(r.pPixels, off));
            }
        }
        mglPaintStagesPlain().pfnNearestRow32(pDst + i, Rest(r, i), n - i);
    }

    static MGLPaintStageSet MakeSet(const char* pName) {
        // Starting from a copy of the plain set means that an entry not replaced below still has a
        // working function.
        MGLPaintStageSet set = mglPaintStagesPlain();
        set.pName = pName;
        set.apply[paintStageColorAdd] = ColorAdd;
        set.apply[paintStageColorMul] = ColorMul;
        set.apply[paintStageAlphaMul] = AlphaMul;
        set.apply[paintStageColorMask] = ColorMask;
        set.apply[paintStagePalette] = Palette;
        set.apply[paintStageTransparency] = Transparency;
        // The stage in the template argument must match the index it is stored under, as it
        // selects the plain routine for the tail.
        set.blend[paintStageAdd] = Channelwise<paintStageAdd, AddFn, true>;
        set.blend[paintStageSub] = Channelwise<paintStageSub, SubFn, true>;
        set.blend[paintStageMul] = Channelwise<paintStageMul, MulFn, true>;
        set.blend[paintStageDiv] = Div;
        // Maximum and minimum are set up without alpha protection, so they act on all four
        // channels.
        set.blend[paintStageMax] = Channelwise<paintStageMax, MaxFn, false>;
        set.blend[paintStageMin] = Channelwise<paintStageMin, MinFn, false>;
        set.blend[paintStageScreen] = Channelwise<paintStageScreen, ScreenFn, true>;
        set.blend[paintStageMoveTransparent] = MoveTransparent;
        set.blend[paintStageMultipleByAlpha] = MultipleByAlpha;
        set.blend[paintStageDstAlphaMask] = DstAlphaMask;
        set.blend[paintStageCopyOpaque] = CopyOpaque;
        set.blend[paintStageCopyTransparent] = CopyTransparent;
        set.blend[paintStageOver] = Over;
        set.blend[paintStageOverTransparent] = OverTransparent;
        set.blend[paintStageDepthOver] = DepthOver;
        set.blend[paintStageDepthCopy] = DepthCopy;
        set.pfnOverSolid = OverSolid;
        set.pfnLinearRow = LinearRow;
        set.pfnBilinearRow = BilinearRow;
        set.pfnNearestRow32 = NearestRow32;
        return set;
    }
};

#undef PNT_BLEND_TAIL
#undef PNT_APPLY_TAIL

}  // namespace
}  // namespace MirelGL
