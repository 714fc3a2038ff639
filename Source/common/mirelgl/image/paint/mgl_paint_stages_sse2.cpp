// The SSE2 forms of the paint stages that pay: the default blends, the
// saturating functions and the per-channel maximum and minimum, four pixels
// a step, with the plain forms for the tail. Each gives the plain form's
// bytes: two channels of a pixel share a 32-bit lane pair as 16-bit values,
// so (c k) >> 8 with c <= 255 and k <= 256 never leaves 16 bits.
#include <emmintrin.h>

#include <cstring>

#include "common/mirelgl/image/paint/mgl_paint_stages.h"

namespace MirelGL {

namespace {

// Processes rows four pixels at a time through unaligned loads and stores, so rows need no special
// alignment. ScalePixels and OverVec carry the shared arithmetic, and the stage functions wrap
// them in a loop that leaves zero to three pixels for the plain code. MakeSet starts from the
// plain set and replaces just the entries that have a vector form here, so a change to a plain
// formula has to be repeated in its counterpart or the pixels of a row will differ between body
// and tail.
inline __m128i Ld(const uint32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void St(uint32_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Every channel of four pixels times a per-pixel factor (32-bit lanes, 0 to
// 256), >> 8.
inline __m128i ScalePixels(__m128i p, __m128i k32) {
    const __m128i zero = _mm_setzero_si128();
    // Copies each factor into both halves of its lane, then the unpacking doubles the lanes, so
    // that all four 16-bit channels of a pixel meet the same factor.
    const __m128i k16 = _mm_or_si128(k32, _mm_slli_epi32(k32, 16));
    const __m128i kLo = _mm_unpacklo_epi32(k16, k16), kHi = _mm_unpackhi_epi32(k16, k16);
    // The largest product is 255 * 256 = 65280, so the low 16 bits hold it whole; the shift must
    // be the logical one, since the top bit may be set.
    const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), kLo), 8);
    const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(p, zero), kHi), 8);
    return _mm_packus_epi16(lo, hi);
}

// Over without the shortcut: RGB sat(s + d ia >> 8), A 255 - ((255 - dA) ia
// >> 8), ia = 256 - sA.
inline __m128i OverVec(__m128i d, __m128i s) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i ia = _mm_sub_epi32(_mm_set1_epi32(256), _mm_srli_epi32(s, 24));
    // Flipping the alpha byte turns dA into 255 - dA, so one multiplication serves colour and
    // alpha alike.
    const __m128i x = ScalePixels(_mm_xor_si128(d, alpha), ia);
    // The saturating add also touches the alpha byte, where its sum is meaningless; the mask drops
    // it, and the next line flips the scaled alpha back and puts it in.
    const __m128i rgb = _mm_andnot_si128(alpha, _mm_adds_epu8(s, x));
    return _mm_or_si128(rgb, _mm_and_si128(_mm_xor_si128(x, alpha), alpha));
}

// Takes a where the mask bits are set and b elsewhere; the mask must be all ones or all zeros
// across each part chosen.
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

void Over(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s, size_t n) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i k253 = _mm_set1_epi32(253);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i sv = Ld(s + i), dv = Ld(d + i);
        const __m128i zero = _mm_cmpeq_epi32(sv, _mm_setzero_si128());
        // Skips the step only when all four pixels are zero, since the mask has one bit for each
        // of 16 bytes.
        if (_mm_movemask_epi8(zero) == 0xFFFF)
            continue;
        // A zero source leaves the target as the formula does on its own.
        const __m128i opaque = _mm_cmpgt_epi32(_mm_srli_epi32(sv, 24), k253);
        if (_mm_movemask_epi8(opaque) == 0xFFFF) {
            St(d + i, _mm_or_si128(sv, alpha));  // four opaque pixels
            continue;
        }
        St(d + i, Select(opaque, _mm_or_si128(sv, alpha), OverVec(dv, sv)));
    }
    // The index must name this same stage, so that the last pixels keep the zero skip and the
    // opaque shortcut.
    mglPaintStagesPlain().blend[paintStageOver](ctx, d + i, z, s + i, n - i);
}

void OverTransparent(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
                     size_t n) {
    // From 0 to 256; 256 at t = 0 leaves the source unchanged. Opaque pixels get no shortcut, as
    // in the plain form.
    const __m128i k = _mm_set1_epi32(static_cast<int>(256 - ctx.nTransparency));
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i sv = Ld(s + i), dv = Ld(d + i);
        const __m128i zero = _mm_cmpeq_epi32(sv, _mm_setzero_si128());
        if (_mm_movemask_epi8(zero) == 0xFFFF)
            continue;
        St(d + i, OverVec(dv, ScalePixels(sv, k)));
    }
    mglPaintStagesPlain().blend[paintStageOverTransparent](ctx, d + i, z, s + i, n - i);
}

void CopyOpaque(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
                size_t n) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        St(d + i, _mm_or_si128(Ld(s + i), alpha));
    mglPaintStagesPlain().blend[paintStageCopyOpaque](ctx, d + i, z, s + i, n - i);
}

// kStage picks the plain function for the tail, so it must be the counterpart of F. kKeepAlpha
// restores the target's alpha for Add and Sub; Max and Min work on alpha too.
template <int kStage, __m128i (*F)(__m128i, __m128i), bool kKeepAlpha>
void Channelwise(const MGLPaintStageContext& ctx, uint32_t* d, float* z, const uint32_t* s,
                 size_t n) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i dv = Ld(d + i);
        // Target first: SubV subtracts its second argument from its first.
        const __m128i r = F(dv, Ld(s + i));
        St(d + i, kKeepAlpha ? Select(alpha, dv, r) : r);
    }
    mglPaintStagesPlain().blend[kStage](ctx, d + i, z, s + i, n - i);
}

__m128i AddV(__m128i a, __m128i b) {
    return _mm_adds_epu8(a, b);
}
__m128i SubV(__m128i a, __m128i b) {
    return _mm_subs_epu8(a, b);
}
__m128i MaxV(__m128i a, __m128i b) {
    return _mm_max_epu8(a, b);
}
__m128i MinV(__m128i a, __m128i b) {
    return _mm_min_epu8(a, b);
}

void OverSolid(uint32_t* d, uint32_t s, size_t n) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i sv = _mm_set1_epi32(static_cast<int>(s));
    // One factor serves the whole row because the colour is constant, so it is worked out once
    // before the loop.
    const __m128i ia = _mm_set1_epi32(static_cast<int>(256 - (s >> 24)));
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i x = ScalePixels(_mm_xor_si128(Ld(d + i), alpha), ia);
        const __m128i rgb = _mm_andnot_si128(alpha, _mm_adds_epu8(sv, x));
        St(d + i, _mm_or_si128(rgb, _mm_and_si128(_mm_xor_si128(x, alpha), alpha)));
    }
    // Uses the single-pixel formula rather than the Over stage, whose shortcut would treat a
    // colour of alpha 254 differently from the loop above.
    for (; i < n; ++i)
        d[i] = mglPaintOverPixel(d[i], s);
}

MGLPaintStageSet MakeSet() {
    // A copy, so the apply stages and the blends not assigned below remain the plain functions.
    MGLPaintStageSet set = mglPaintStagesPlain();
    set.pName = "sse2";
    set.blend[paintStageOver] = Over;
    set.blend[paintStageOverTransparent] = OverTransparent;
    set.blend[paintStageCopyOpaque] = CopyOpaque;
    set.blend[paintStageAdd] = Channelwise<paintStageAdd, AddV, true>;
    set.blend[paintStageSub] = Channelwise<paintStageSub, SubV, true>;
    set.blend[paintStageMax] = Channelwise<paintStageMax, MaxV, false>;
    set.blend[paintStageMin] = Channelwise<paintStageMin, MinV, false>;
    set.pfnOverSolid = OverSolid;
    return set;
}

}  // namespace

const MGLPaintStageSet& mglPaintStagesSse2() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; the language makes that first initialisation thread-safe.
    static const MGLPaintStageSet set = MakeSet();
    return set;
}

}  // namespace MirelGL
