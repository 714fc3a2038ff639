// The row routines on vector registers, written once over a register width:
// V128 (SSE2) and V256 (AVX2; its file is compiled for AVX2). Everything here
// has internal linkage, so each file keeps its own instructions. Each
// routine does the plain form's arithmetic lane by lane and leaves the tail
// of a row to the plain form.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/kernels/vsl_processor_internal.h"
#include "common/image/mgl_pixel_rows.h"

namespace MirelGL {
namespace {

// Runs the row arithmetic on whole registers and builds a function table for either width. V128
// and V256 give the same set of operations under the same names, and each routine template is
// written against those names alone. A routine loads a register of pixels, widens bytes where
// products need room, computes, packs and stores, then passes the remaining pixels to the plain
// table. MakeRows copies the plain table and replaces its entries. Results must equal the plain
// ones exactly, so rounding, limits and the order of shifts have to change in both places
// together.
struct V128 {
    using T = __m128i;
    static constexpr size_t kBytes = 16;
    static T Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void Store(void* p, T v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    // The address must be aligned to 16 bytes, unlike Load and Store, which take any. These stores
    // are weakly ordered, so a run of them has to end with a fence.
    static void Stream(void* p, T v) { _mm_stream_si128(static_cast<__m128i*>(p), v); }
    static T Zero() { return _mm_setzero_si128(); }
    static T Set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
    static T Set32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
    static T Set64(uint64_t v) { return _mm_set1_epi64x(static_cast<long long>(v)); }
    static T Lo8(T a, T b) { return _mm_unpacklo_epi8(a, b); }
    static T Hi8(T a, T b) { return _mm_unpackhi_epi8(a, b); }
    static T Packus16(T a, T b) { return _mm_packus_epi16(a, b); }
    // With a single 128-bit lane the pack already leaves its result in memory order. The separate
    // name exists for V256, where a reordering step is needed; callers use it whenever the inputs
    // were not split by Lo8 and Hi8.
    static T PackusOrdered(T a, T b) { return _mm_packus_epi16(a, b); }
    static T PacksOrdered32(T a, T b) { return _mm_packs_epi32(a, b); }
    static T Add8s(T a, T b) { return _mm_adds_epu8(a, b); }
    static T Add16(T a, T b) { return _mm_add_epi16(a, b); }
    static T Sub16(T a, T b) { return _mm_sub_epi16(a, b); }
    static T Mul16(T a, T b) { return _mm_mullo_epi16(a, b); }
    // Upper halves of the unsigned 16-bit products. Together with Mul16, which gives the lower
    // halves, they form full 32-bit products.
    static T MulHi16u(T a, T b) { return _mm_mulhi_epu16(a, b); }
    static T Lo16(T a, T b) { return _mm_unpacklo_epi16(a, b); }
    static T Hi16(T a, T b) { return _mm_unpackhi_epi16(a, b); }
    static T Packs32(T a, T b) { return _mm_packs_epi32(a, b); }
    static T Srl16(T a, int n) { return _mm_srli_epi16(a, n); }
    static T Srl32(T a, int n) { return _mm_srli_epi32(a, n); }
    static T Sll32(T a, int n) { return _mm_slli_epi32(a, n); }
    static T Sra32(T a, int n) { return _mm_srai_epi32(a, n); }
    static T Add32(T a, T b) { return _mm_add_epi32(a, b); }
    static T Sub32(T a, T b) { return _mm_sub_epi32(a, b); }
    static T Gt32(T a, T b) { return _mm_cmpgt_epi32(a, b); }
    // Multiplies signed 16-bit halves and adds the two products of each 32-bit lane. Where the
    // upper half of one operand is zero, this is a cheap 16-bit product in a 32-bit lane.
    static T Madd16(T a, T b) { return _mm_madd_epi16(a, b); }
    static T And(T a, T b) { return _mm_and_si128(a, b); }
    static T Or(T a, T b) { return _mm_or_si128(a, b); }
    static T Xor(T a, T b) { return _mm_xor_si128(a, b); }
    // The first operand is the one inverted: the result is (not a) and b, so a mask goes first and
    // clears the lanes it covers.
    static T AndNot(T a, T b) { return _mm_andnot_si128(a, b); }
    // Copies lane 3 of each four-lane pixel into all four lanes: the shuffle 0xFF names element 3
    // four times, once for the low pixel and once for the high one.
    static T AlphaSplat16(T a) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xFF), 0xFF); }
    // Bytes at p widened to 16 bits in memory order: 2 * kBytes / 2 values.
    static void Widen(const uint8_t* p, T* pLo, T* pHi) {
        const T v = Load(p);
        *pLo = _mm_unpacklo_epi8(v, Zero());
        *pHi = _mm_unpackhi_epi8(v, Zero());
    }
    // 16-bit words at p widened to 32 bits in memory order.
    static void Widen16(const uint8_t* p, T* pLo, T* pHi) {
        const T v = Load(p);
        *pLo = _mm_unpacklo_epi16(v, Zero());
        *pHi = _mm_unpackhi_epi16(v, Zero());
    }
    // Pixels of 16-bit lanes in memory order, split as Lo8 and Hi8 split
    // the pixels of one register.
    static void SplitPixels16(const uint16_t* p, T* pLo, T* pHi) {
        *pLo = Load(p);
        *pHi = Load(p + kBytes / 2);
    }
    // Even and odd 32-bit elements of a then b, in memory order.
    static T Even32(T a, T b) {
        // The selector takes elements 0 and 2 of a, then 0 and 2 of b. The casts to float only
        // satisfy the shuffle's types and change no bits.
        return _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    static T Odd32(T a, T b) {
        return _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static T Eq32(T a, T b) { return _mm_cmpeq_epi32(a, b); }
    // Low 32 bits of the products (the same for signed and unsigned values).
    static T Mul32(T a, T b) {
        // SSE2 multiplies only elements 0 and 2 to 64 bits, so elements 1 and 3 are shifted down
        // for a second product. The shuffles bring the low halves together and the unpack restores
        // the order 0, 1, 2, 3.
        const T even = _mm_mul_epu32(a, b);
        const T odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
    }
    static T Min32(T a, T b) {
        // SSE2 has no 32-bit minimum, so a signed comparison makes a mask that picks b where a is
        // greater. Max32 uses the same mask with the picks exchanged.
        const T m = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(m, b), _mm_andnot_si128(m, a));
    }
    static T Max32(T a, T b) {
        const T m = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
    }
    // Table entries at the indices of each 32-bit lane (no gather in SSE2).
    static T Gather32(const uint32_t* pTable, T idx) {
        // Aligned to 16 bytes because the store below requires it. Each index must lie inside the
        // table, since nothing limits it here.
        alignas(16) uint32_t k[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(k), idx);
        return _mm_setr_epi32(static_cast<int>(pTable[k[0]]), static_cast<int>(pTable[k[1]]),
                              static_cast<int>(pTable[k[2]]), static_cast<int>(pTable[k[3]]));
    }
    // The lanes of a and b alternately, in memory order: a0 b0 a1 b1 ...
    static void Interleave32(T a, T b, T* pLo, T* pHi) {
        *pLo = _mm_unpacklo_epi32(a, b);
        *pHi = _mm_unpackhi_epi32(a, b);
    }
    static void Interleave16(T a, T b, T* pLo, T* pHi) {
        *pLo = _mm_unpacklo_epi16(a, b);
        *pHi = _mm_unpackhi_epi16(a, b);
    }
    static T Sra16(T a, int n) { return _mm_srai_epi16(a, n); }
    static T Sll16(T a, int n) { return _mm_slli_epi16(a, n); }
    static T Max16(T a, T b) { return _mm_max_epi16(a, b); }
    static T Min16(T a, T b) { return _mm_min_epi16(a, b); }
    // The selector 0x1B names the elements in the order 3, 2, 1, 0.
    static T Reverse32(T a) { return _mm_shuffle_epi32(a, 0x1B); }
    // Rows of a 4 x 4 block of 32-bit elements become its columns.
    static void Transpose(T* r) {
        // First pairs the elements of neighbouring rows, then joins the pairs. Column 0 forms as
        // r0[0] r1[0] in t0 and r2[0] r3[0] in t1, which the 64-bit unpack puts side by side.
        const T t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpacklo_epi32(r[2], r[3]);
        const T t2 = _mm_unpackhi_epi32(r[0], r[1]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
        r[0] = _mm_unpacklo_epi64(t0, t1);
        r[1] = _mm_unpackhi_epi64(t0, t1);
        r[2] = _mm_unpacklo_epi64(t2, t3);
        r[3] = _mm_unpackhi_epi64(t2, t3);
    }
    // Bytes at p widened to 32 bits: kBytes / 4 values.
    static T Widen8To32(const uint8_t* p) {
        // Reads exactly the 4 bytes it widens, so that a source row may end right after them; a
        // full register load would run past.
        int32_t w;
        std::memcpy(&w, p, 4);
        const T v = _mm_cvtsi32_si128(w);
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, Zero()), Zero());
    }
};

#ifdef __AVX2__
// The 256-bit counterpart of V128. Most AVX2 unpacks, packs and shuffles work on each 128-bit half
// separately, so the operations that promise memory order add a step that moves data across the
// halves.
struct V256 {
    using T = __m256i;
    static constexpr size_t kBytes = 32;
    static T Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void Store(void* p, T v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    // The address must be aligned to 32 bytes, and the run of stores must end with a fence.
    static void Stream(void* p, T v) { _mm256_stream_si256(static_cast<__m256i*>(p), v); }
    static T Zero() { return _mm256_setzero_si256(); }
    static T Set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    static T Set32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    static T Set64(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
    // Works within each half: the low result holds pixels 0, 1, 4 and 5 and the high one 2, 3, 6
    // and 7. Packus16 undoes exactly this split, so a routine that unpacks with Lo8 and Hi8 and
    // packs with Packus16 needs no reordering.
    static T Lo8(T a, T b) { return _mm256_unpacklo_epi8(a, b); }
    static T Hi8(T a, T b) { return _mm256_unpackhi_epi8(a, b); }
    static T Packus16(T a, T b) { return _mm256_packus_epi16(a, b); }
    static T PackusOrdered(T a, T b) {
        // The pack leaves the 64-bit quarters as a low, b low, a high, b high. The selector 0xD8
        // takes quarters 0, 2, 1, 3, which puts all of a before all of b.
        return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    }
    static T PacksOrdered32(T a, T b) {
        return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    }
    static T Add8s(T a, T b) { return _mm256_adds_epu8(a, b); }
    static T Add16(T a, T b) { return _mm256_add_epi16(a, b); }
    static T Sub16(T a, T b) { return _mm256_sub_epi16(a, b); }
    static T Mul16(T a, T b) { return _mm256_mullo_epi16(a, b); }
    static T MulHi16u(T a, T b) { return _mm256_mulhi_epu16(a, b); }
    static T Lo16(T a, T b) { return _mm256_unpacklo_epi16(a, b); }
    static T Hi16(T a, T b) { return _mm256_unpackhi_epi16(a, b); }
    static T Packs32(T a, T b) { return _mm256_packs_epi32(a, b); }
    static T Srl16(T a, int n) { return _mm256_srli_epi16(a, n); }
    static T Srl32(T a, int n) { return _mm256_srli_epi32(a, n); }
    static T Sll32(T a, int n) { return _mm256_slli_epi32(a, n); }
    static T Sra32(T a, int n) { return _mm256_srai_epi32(a, n); }
    static T Add32(T a, T b) { return _mm256_add_epi32(a, b); }
    static T Sub32(T a, T b) { return _mm256_sub_epi32(a, b); }
    static T Gt32(T a, T b) { return _mm256_cmpgt_epi32(a, b); }
    static T Madd16(T a, T b) { return _mm256_madd_epi16(a, b); }
    static T And(T a, T b) { return _mm256_and_si256(a, b); }
    static T Or(T a, T b) { return _mm256_or_si256(a, b); }
    static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
    static T AndNot(T a, T b) { return _mm256_andnot_si256(a, b); }
    static T AlphaSplat16(T a) {
        return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xFF), 0xFF);
    }
    // Each half of the 32 bytes is widened by itself, so the values come out in memory order,
    // unlike the split of Lo8 and Hi8. Results must therefore be packed with PackusOrdered or
    // stored directly.
    static void Widen(const uint8_t* p, T* pLo, T* pHi) {
        *pLo = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        *pHi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    }
    static void Widen16(const uint8_t* p, T* pLo, T* pHi) {
        *pLo = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        *pHi = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    }
    static void SplitPixels16(const uint16_t* p, T* pLo, T* pHi) {
        // Each 128-bit lane unpacks its own pixels: 0, 1, 4, 5 low; 2, 3, 6, 7 high.
        const T a = Load(p), b = Load(p + kBytes / 2);
        *pLo = _mm256_permute2x128_si256(a, b, 0x20);
        *pHi = _mm256_permute2x128_si256(a, b, 0x31);
    }
    static T Even32(T a, T b) {
        // The shuffle picks within each half and leaves pairs in the order a, b, a, b; the permute
        // then gathers the pairs of a before those of b.
        const T v = _mm256_castps_si256(_mm256_shuffle_ps(
            _mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
        return _mm256_permute4x64_epi64(v, 0xD8);
    }
    static T Odd32(T a, T b) {
        const T v = _mm256_castps_si256(_mm256_shuffle_ps(
            _mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm256_permute4x64_epi64(v, 0xD8);
    }
    static T Eq32(T a, T b) { return _mm256_cmpeq_epi32(a, b); }
    static T Mul32(T a, T b) { return _mm256_mullo_epi32(a, b); }
    static T Min32(T a, T b) { return _mm256_min_epi32(a, b); }
    static T Max32(T a, T b) { return _mm256_max_epi32(a, b); }
    // Table entries at the indices of each 32-bit lane: eight loads, which
    // measured faster than the processor's gather.
    static T Gather32(const uint32_t* pTable, T idx) {
        alignas(32) uint32_t k[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(k), idx);
        return _mm256_setr_epi32(static_cast<int>(pTable[k[0]]), static_cast<int>(pTable[k[1]]),
                                 static_cast<int>(pTable[k[2]]), static_cast<int>(pTable[k[3]]),
                                 static_cast<int>(pTable[k[4]]), static_cast<int>(pTable[k[5]]),
                                 static_cast<int>(pTable[k[6]]), static_cast<int>(pTable[k[7]]));
    }
    static void Interleave32(T a, T b, T* pLo, T* pHi) {
        // The unpacks give elements 0, 1, 4, 5 and 2, 3, 6, 7 of the pairs. Selector 0x20 joins
        // the two low halves and 0x31 the two high ones, which restores the sequence 0 to 3 and 4
        // to 7.
        const T lo = _mm256_unpacklo_epi32(a, b), hi = _mm256_unpackhi_epi32(a, b);
        *pLo = _mm256_permute2x128_si256(lo, hi, 0x20);
        *pHi = _mm256_permute2x128_si256(lo, hi, 0x31);
    }
    static void Interleave16(T a, T b, T* pLo, T* pHi) {
        const T lo = _mm256_unpacklo_epi16(a, b), hi = _mm256_unpackhi_epi16(a, b);
        *pLo = _mm256_permute2x128_si256(lo, hi, 0x20);
        *pHi = _mm256_permute2x128_si256(lo, hi, 0x31);
    }
    static T Sra16(T a, int n) { return _mm256_srai_epi16(a, n); }
    static T Sll16(T a, int n) { return _mm256_slli_epi16(a, n); }
    static T Max16(T a, T b) { return _mm256_max_epi16(a, b); }
    static T Min16(T a, T b) { return _mm256_min_epi16(a, b); }
    static T Reverse32(T a) {
        // Uses a permute that crosses the halves; a shuffle inside each half would leave the two
        // groups of four in place.
        return _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
    // Rows of an 8 x 8 block of 32-bit elements become its columns.
    static void Transpose(T* r) {
        // Three stages: pairs of rows, groups of four rows, then the two halves. After the second
        // stage b[0] holds column 0 of rows 0 to 3 in its low half and column 4 in its high half,
        // so the last stage joins b[k] with b[k + 4].
        T a[8], b[8];
        for (int k = 0; k < 8; k += 2) {
            a[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
            a[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
        }
        for (int k = 0; k < 8; k += 4) {
            b[k] = _mm256_unpacklo_epi64(a[k], a[k + 2]);
            b[k + 1] = _mm256_unpackhi_epi64(a[k], a[k + 2]);
            b[k + 2] = _mm256_unpacklo_epi64(a[k + 1], a[k + 3]);
            b[k + 3] = _mm256_unpackhi_epi64(a[k + 1], a[k + 3]);
        }
        for (int k = 0; k < 4; ++k) {
            r[k] = _mm256_permute2x128_si256(b[k], b[k + 4], 0x20);
            r[k + 4] = _mm256_permute2x128_si256(b[k], b[k + 4], 0x31);
        }
    }
    static T Widen8To32(const uint8_t* p) {
        // Loads only 8 bytes, the number it widens, so nothing beyond the source pixels is read.
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
};
#endif

// Pixels of one register.
template <class V>
constexpr size_t kPixels = V::kBytes / 4;

// The 16-bit lanes of alpha in an unpacked pair of pixels.
template <class V>
typename V::T AlphaLanes() {
    // A widened pixel fills 64 bits with blue in the lowest 16-bit lane, so alpha is the top lane
    // of each.
    return V::Set64(0xFFFF000000000000ull);
}

template <class V>
void Fill32(uint8_t* p, size_t n, uint32_t v) {
    const typename V::T x = V::Set32(v);
    size_t i = 0;
    // The length of the fill in bytes decides whether it goes past the caches. The threshold comes
    // from the memory settings and is asked for on each call.
    const bool bStream = 4 * n >= vslGetMemoryThresholds().nStreamThreshold;
    if (bStream || n >= 4 * kPixels<V>) {
        // From an address aligned to the register, as the stores that
        // bypass the caches require, and so that no store spans two cache
        // lines (pixels on 4-byte addresses reach one).
        for (; i < n && (reinterpret_cast<uintptr_t>(p + 4 * i) & (V::kBytes - 1)) != 0; ++i) {
            // Fewer than a register's pixels are written here when the row lies on 4-byte
            // addresses. A row at other addresses never becomes aligned, so this loop then fills
            // all of it and the loops below find nothing left.
            std::memcpy(p + 4 * i, &v, 4);
        }
    }
    if (bStream) {
        // Past the caches: stores that bypass them.
        for (; i + kPixels<V> <= n; i += kPixels<V>) {
            V::Stream(p + 4 * i, x);
        }
        // Orders the streamed pixels before any later store, so that another thread told of the
        // finished row does not find old pixels.
        _mm_sfence();
    }
    for (; i + 4 * kPixels<V> <= n; i += 4 * kPixels<V>) {
        // Four registers per turn reduce the loop's cost on long rows; the next loop takes the
        // whole registers left over, and the plain form less than one register.
        uint8_t* q = p + 4 * i;
        V::Store(q, x);
        V::Store(q + V::kBytes, x);
        V::Store(q + 2 * V::kBytes, x);
        V::Store(q + 3 * V::kBytes, x);
    }
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        V::Store(p + 4 * i, x);
    }
    mglPixelRowsPlain().pfnFill32(p + 4 * i, n - i, v);
}

template <class V>
void Fill16(uint8_t* p, size_t n, uint16_t v) {
    const typename V::T x = V::Set16(v);
    size_t i = 0;
    for (; i + V::kBytes / 2 <= n; i += V::kBytes / 2) {
        V::Store(p + 2 * i, x);
    }
    mglPixelRowsPlain().pfnFill16(p + 2 * i, n - i, v);
}

// Pixels of 4 bytes before the destination reaches an address aligned to
// the register (none when its pixels do not lie on 4-byte addresses or the
// row is short), done by the plain form first so that no vector store spans
// two cache lines.
template <class V>
size_t AlignHead(const uint8_t* d, size_t n) {
    const auto a = reinterpret_cast<uintptr_t>(d);
    // Requiring four registers' worth of pixels keeps the head shorter than the row, as it is at
    // most kPixels - 1. An address 4 bytes past a 16-byte boundary gives (16 - 4) / 4 = 3 pixels.
    // The outer mask turns a full register, for an aligned address, into 0.
    if ((a & 3) != 0 || n < 4 * kPixels<V>) {
        return 0;
    }
    return ((V::kBytes - (a & (V::kBytes - 1))) & (V::kBytes - 1)) / 4;
}

template <class V>
typename V::T BlendHalf(typename V::T d, typename V::T s) {
    // One factor per pixel, copied to its four lanes. It lies between 1 and 256, and 255 * 256 =
    // 65280 still fits 16 unsigned bits, so the low product is exact and the logical shift is
    // right.
    const typename V::T k = V::Sub16(V::Set16(256), V::AlphaSplat16(s));
    // The sum may reach 510 and is left as it is: the saturating pack in Blend applies the limit
    // to 255.
    const typename V::T colour = V::Add16(V::Srl16(V::Mul16(d, k), 8), s);
    const typename V::T inverse = V::Sub16(V::Set16(255), d);
    const typename V::T alpha = V::Sub16(V::Set16(255), V::Srl16(V::Mul16(inverse, k), 8));
    const typename V::T mask = AlphaLanes<V>();
    // Both formulas were computed on all lanes; the mask takes the alpha lane from the second and
    // the colour lanes from the first.
    return V::Or(V::AndNot(mask, colour), V::And(mask, alpha));
}

template <class V>
void Blend(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = AlignHead<V>(d, n);
    // The head runs before the first load, so no pixel is blended twice. That matters here because
    // the result depends on the destination's old value.
    mglPixelRowsPlain().pfnBlend(d, s, i);
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T D = V::Load(d + 4 * i), S = V::Load(s + 4 * i);
        // Interleaving with zero turns bytes into 16-bit lanes with clear upper halves, as the
        // unsigned products need.
        const typename V::T lo = BlendHalf<V>(V::Lo8(D, V::Zero()), V::Lo8(S, V::Zero()));
        const typename V::T hi = BlendHalf<V>(V::Hi8(D, V::Zero()), V::Hi8(S, V::Zero()));
        V::Store(d + 4 * i, V::Packus16(lo, hi));
    }
    mglPixelRowsPlain().pfnBlend(d + 4 * i, s + 4 * i, n - i);
}

template <class V>
void Add(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = AlignHead<V>(d, n);
    mglPixelRowsPlain().pfnAdd(d, s, i);
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        // The saturating byte addition is the plain form's minimum with 255, done without
        // widening.
        V::Store(d + 4 * i, V::Add8s(V::Load(d + 4 * i), V::Load(s + 4 * i)));
    }
    mglPixelRowsPlain().pfnAdd(d + 4 * i, s + 4 * i, n - i);
}

template <class V>
void Multiply(uint8_t* d, const uint8_t* s, size_t n) {
    const typename V::T one = V::Set16(1);
    size_t i = AlignHead<V>(d, n);
    mglPixelRowsPlain().pfnMultiply(d, s, i);
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T D = V::Load(d + 4 * i), S = V::Load(s + 4 * i);
        const typename V::T lo =
            V::Srl16(V::Mul16(V::Lo8(S, V::Zero()), V::Add16(V::Lo8(D, V::Zero()), one)), 8);
        const typename V::T hi =
            V::Srl16(V::Mul16(V::Hi8(S, V::Zero()), V::Add16(V::Hi8(D, V::Zero()), one)), 8);
        V::Store(d + 4 * i, V::Packus16(lo, hi));
    }
    mglPixelRowsPlain().pfnMultiply(d + 4 * i, s + 4 * i, n - i);
}

// Floor of the byte-wise mean.
template <class V>
typename V::T MeanDown(typename V::T a, typename V::T b) {
    // Relies on a + b = 2 (a and b) + (a xor b). For 7 and 4 the common bits give 4 and half the
    // difference bits 1, so the mean is 5.
    const typename V::T x = V::Xor(a, b);
    // The 16-bit shift moves the lowest bit of each upper byte into the byte below, and the 0x7F
    // mask removes it. The sum is at most 255, so the saturating addition never limits.
    return V::Add8s(V::And(a, b), V::And(V::Srl16(x, 1), V::Set32(0x7F7F7F7F)));
}

template <class V>
void Half(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = AlignHead<V>(d, n);
    mglPixelRowsPlain().pfnHalf(d, s, i);
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        V::Store(d + 4 * i, MeanDown<V>(V::Load(d + 4 * i), V::Load(s + 4 * i)));
    }
    mglPixelRowsPlain().pfnHalf(d + 4 * i, s + 4 * i, n - i);
}

// c * (A + 1) >> 8 on the colour lanes, alpha kept.
template <class V>
typename V::T AlphaProductHalf(typename V::T p) {
    // Computed in 16 bits, where alpha 255 can become 256 and so keep the colour exactly.
    const typename V::T a1 = V::Add16(V::AlphaSplat16(p), V::Set16(1));
    const typename V::T c = V::Srl16(V::Mul16(p, a1), 8);
    const typename V::T mask = AlphaLanes<V>();
    // Alpha is taken from p itself: its own product with a1 would be alpha * (alpha + 1) >> 8, a
    // smaller value for most alphas.
    return V::Or(V::AndNot(mask, c), V::And(mask, p));
}

template <class V>
void Premultiply(uint8_t* d, const uint8_t* s, size_t n) {
    // Alpha 0 gives 0 and alpha 255 the pixel itself through the same product.
    size_t i = 0;
    // A register is read in full before it is written, so d may equal s, as MultiplyAlpha
    // requires.
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T S = V::Load(s + 4 * i);
        V::Store(d + 4 * i, V::Packus16(AlphaProductHalf<V>(V::Lo8(S, V::Zero())),
                                        AlphaProductHalf<V>(V::Hi8(S, V::Zero()))));
    }
    mglPixelRowsPlain().pfnPremultiply(d + 4 * i, s + 4 * i, n - i);
}

template <class V>
void MultiplyAlpha(uint8_t* p, size_t n) {
    // The plain MultiplyAlpha has no special cases, yet gives the same bytes: alpha 0 makes each
    // colour (c * 1) >> 8 = 0 and alpha 255 leaves it. The shared tail is therefore correct for
    // both.
    Premultiply<V>(p, p, n);
}

template <class V>
typename V::T GrayOf(typename V::T v) {
    const typename V::T byte = V::Set32(0xFF);
    const typename V::T b = V::And(v, byte), g = V::And(V::Srl32(v, 8), byte),
                        r = V::And(V::Srl32(v, 16), byte);
    const typename V::T sum =
        V::Add32(V::Add32(V::Madd16(r, V::Set32(75)), V::Madd16(g, V::Set32(149))),
                 V::Madd16(b, V::Set32(32)));
    const typename V::T grey = V::Srl32(sum, 8);
    // The top byte is left zero for the caller to fill with the source alpha.
    return V::Or(V::Or(grey, V::Sll32(grey, 8)), V::Sll32(grey, 16));
}

template <class V>
void Gray(uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T v = V::Load(p + 4 * i);
        V::Store(p + 4 * i, V::Or(GrayOf<V>(v), V::And(v, V::Set32(0xFF000000u))));
    }
    mglPixelRowsPlain().pfnGray(p + 4 * i, n - i);
}

template <class V>
void RgbToGray(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T v = V::Load(s + 4 * i);
        V::Store(d + 4 * i, V::Or(GrayOf<V>(v), V::And(v, V::Set32(0xFF000000u))));
    }
    mglPixelRowsPlain().pfnRgbToGray(d + 4 * i, s + 4 * i, n - i);
}

// The alpha mask as one factor per alpha value: 0 clears, 256 keeps, f + 1
// scales; (byte * factor) >> 8 then gives the plain form's three cases.
template <class V>
void AlphaMask(uint8_t* d, const uint8_t* a, size_t n, int64_t nCoefficient, int64_t nIntercept) {
    size_t i = 0;
    // Filling 256 factors costs more than it saves on a short row, so fewer than 64 pixels go
    // straight to the plain form.
    if (n >= 64) {
        uint16_t factor[256];
        for (int64_t v = 0; v < 256; ++v) {
            const int64_t f = v * nCoefficient + nIntercept;
            // The factor 256 needs more than 8 bits, hence the 16-bit table. The comparisons are
            // made on 64-bit values before narrowing, so large or negative f cannot wrap into the
            // range.
            factor[v] = static_cast<uint16_t>(f <= 0 ? 0 : f >= 255 ? 256 : f + 1);
        }
        for (; i + kPixels<V> <= n; i += kPixels<V>) {
            // Holds two registers of 16-bit lanes: four equal factors for each of the kPixels
            // pixels.
            alignas(32) uint16_t lanes[V::kBytes];
            for (size_t p = 0; p < kPixels<V>; ++p) {
                const uint16_t f = factor[a[i + p]];
                lanes[4 * p] = lanes[4 * p + 1] = lanes[4 * p + 2] = lanes[4 * p + 3] = f;
            }
            typename V::T lo, hi;
            // Puts the factors in the order in which Lo8 and Hi8 split the pixels; on V256 plain
            // loads would pair half of the factors with the wrong pixels.
            V::SplitPixels16(lanes, &lo, &hi);
            const typename V::T D = V::Load(d + 4 * i);
            const typename V::T rl = V::Srl16(V::Mul16(V::Lo8(D, V::Zero()), lo), 8);
            const typename V::T rh = V::Srl16(V::Mul16(V::Hi8(D, V::Zero()), hi), 8);
            V::Store(d + 4 * i, V::Packus16(rl, rh));
        }
    }
    mglPixelRowsPlain().pfnAlphaMask(d + 4 * i, a + i, n - i, nCoefficient, nIntercept);
}

// Signed 32-bit values limited to 0 to 255.
template <class V>
typename V::T Clamp255(typename V::T t) {
    // Negative lanes give an all-ones mask, and AndNot clears them. The upper limit is then
    // applied by a second mask in the same way.
    t = V::AndNot(V::Gt32(V::Zero(), t), t);
    const typename V::T over = V::Gt32(t, V::Set32(255));
    return V::Or(V::And(over, V::Set32(255)), V::AndNot(over, t));
}

// Weighted sum of the three colour bytes of each pixel, in 32 bits.
template <class V>
typename V::T Weighted(typename V::T b, typename V::T g, typename V::T r, int wb, int wg, int wr) {
    // Each 32-bit value is below 256, so a 16-bit pair product is exact.
    const auto w = [](int k) { return V::Set32(static_cast<uint32_t>(k) & 0xFFFF); };
    return V::Add32(V::Add32(V::Madd16(b, w(wb)), V::Madd16(g, w(wg))), V::Madd16(r, w(wr)));
}

template <class V>
void RgbToYuv(uint8_t* d, const uint8_t* s, size_t n) {
    const typename V::T byte = V::Set32(0xFF);
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T v = V::Load(s + 4 * i);
        const typename V::T b = V::And(v, byte), g = V::And(V::Srl32(v, 8), byte),
                            r = V::And(V::Srl32(v, 16), byte);
        // The sums limited to 0 to 0xFF00 and shifted are the shifted sums
        // limited to 0 to 255.
        const typename V::T y = V::Srl32(Weighted<V>(b, g, r, 32, 149, 75), 8);
        const typename V::T u = Clamp255<V>(
            V::Sra32(V::Add32(Weighted<V>(b, g, r, 128, -85, -43), V::Set32(32768)), 8));
        const typename V::T w = Clamp255<V>(
            V::Sra32(V::Add32(Weighted<V>(b, g, r, -21, -100, 121), V::Set32(0x8000)), 8));
        V::Store(d + 4 * i, V::Or(V::Or(y, V::Sll32(u, 8)),
                                  V::Or(V::Sll32(w, 16), V::And(v, V::Set32(0xFF000000u)))));
    }
    mglPixelRowsPlain().pfnRgbToYuv(d + 4 * i, s + 4 * i, n - i);
}

template <class V>
void YuvToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    const typename V::T byte = V::Set32(0xFF), centre = V::Set32(128);
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T p = V::Load(s + 4 * i);
        const typename V::T y = V::And(p, byte);
        // The centre is subtracted in 32-bit lanes, so chroma becomes -128 to 127 and its products
        // below have ample room.
        const typename V::T u = V::Sub32(V::And(V::Srl32(p, 8), byte), centre);
        const typename V::T v = V::Sub32(V::And(V::Srl32(p, 16), byte), centre);
        const typename V::T v3 = V::Sra32(V::Add32(v, V::Add32(v, v)), 1);  // (3v) >> 1
        const typename V::T u3 = V::Sra32(V::Add32(u, V::Add32(u, u)), 3);  // (3u) >> 3
        const typename V::T u7 = V::Sra32(V::Sub32(V::Sll32(u, 3), u), 2);  // (7u) >> 2
        const typename V::T r = Clamp255<V>(V::Add32(y, v3));
        // v3 is shifted once more instead of computing 3v / 4 afresh, which repeats the plain
        // form's two roundings.
        const typename V::T g = Clamp255<V>(V::Sub32(V::Sub32(y, u3), V::Sra32(v3, 1)));
        const typename V::T b = Clamp255<V>(V::Add32(y, u7));
        V::Store(d + 4 * i, V::Or(V::Or(b, V::Sll32(g, 8)),
                                  V::Or(V::Sll32(r, 16), V::And(p, V::Set32(0xFF000000u)))));
    }
    mglPixelRowsPlain().pfnYuvToRgb(d + 4 * i, s + 4 * i, n - i);
}

// Undoing the premultiplication: one factor per alpha value (64, which keeps
// a byte, for alpha 0 and 255 and for the alpha byte itself), the 32-bit
// products shifted and limited to 255 by the packs.
template <class V>
typename V::T UnpremultiplyHalf(typename V::T c, typename V::T f) {
    // Low and high halves of c * f are interleaved into 32-bit products. Colour 100 with factor
    // 128 gives 12800 >> 6 = 200. Colour 200 with alpha 1 gives 51200, which the signed pack
    // limits to 32767 and the byte pack in Unpremultiply to 255.
    const typename V::T lo = V::Mul16(c, f), hi = V::MulHi16u(c, f);
    const typename V::T a = V::Srl32(V::Lo16(lo, hi), 6), b = V::Srl32(V::Hi16(lo, hi), 6);
    return V::Packs32(a, b);
}

template <class V>
void Unpremultiply(uint8_t* d, const uint8_t* s, size_t n) {
    // Filled once on first use and shared by later calls. The largest entry, 16384 for alpha 1,
    // fits 16 bits; keeping the divisions in a table avoids one per pixel.
    static const auto kFactors = [] {
        std::array<uint16_t, 256> t{};
        for (uint32_t a = 0; a < 256; ++a) {
            t[a] = static_cast<uint16_t>(a == 0 || a == 255 ? 64 : 16384 / a);
        }
        return t;
    }();
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        alignas(32) uint16_t lanes[V::kBytes];
        for (size_t p = 0; p < kPixels<V>; ++p) {
            const uint16_t f = kFactors[s[4 * (i + p) + 3]];
            lanes[4 * p] = lanes[4 * p + 1] = lanes[4 * p + 2] = f;
            // Factor 64 cancels the shift by 6, so the alpha byte passes unchanged through the
            // same arithmetic as the colours.
            lanes[4 * p + 3] = 64;
        }
        typename V::T flo, fhi;
        V::SplitPixels16(lanes, &flo, &fhi);
        const typename V::T S = V::Load(s + 4 * i);
        V::Store(d + 4 * i, V::Packus16(UnpremultiplyHalf<V>(V::Lo8(S, V::Zero()), flo),
                                        UnpremultiplyHalf<V>(V::Hi8(S, V::Zero()), fhi)));
    }
    mglPixelRowsPlain().pfnUnpremultiply(d + 4 * i, s + 4 * i, n - i);
}

template <class V>
void Halve32(uint8_t* d, const uint8_t* t, const uint8_t* b, size_t n) {
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T t0 = V::Load(t + 8 * i), t1 = V::Load(t + 8 * i + V::kBytes);
        const typename V::T b0 = V::Load(b + 8 * i), b1 = V::Load(b + 8 * i + V::kBytes);
        // Even32 gathers the left pixel of each source pair and Odd32 the right one, so one mean
        // covers a register of pairs. Taking the horizontal means first and the vertical one last
        // follows the plain form's nesting of roundings.
        const typename V::T top = MeanDown<V>(V::Even32(t0, t1), V::Odd32(t0, t1));
        const typename V::T bottom = MeanDown<V>(V::Even32(b0, b1), V::Odd32(b0, b1));
        V::Store(d + 4 * i, MeanDown<V>(top, bottom));
    }
    mglPixelRowsPlain().pfnHalve32(d + 4 * i, t + 8 * i, b + 8 * i, n - i);
}

template <class V>
void Halve8(uint8_t* d, const uint8_t* t, const uint8_t* b, size_t n) {
    const typename V::T low = V::Set16(0xFF);
    size_t i = 0;
    for (; i + V::kBytes <= n; i += V::kBytes) {
        typename V::T sums[2];
        for (int h = 0; h < 2; ++h) {
            const typename V::T T = V::Load(t + 2 * i + h * V::kBytes);
            const typename V::T B = V::Load(b + 2 * i + h * V::kBytes);
            // Each 16-bit lane holds a horizontal pair of bytes: the mask gives the left one and
            // the shift the right one. Four bytes add up to at most 1020, so the single shift by 2
            // rounds once, as the plain form does.
            const typename V::T st = V::Add16(V::And(T, low), V::Srl16(T, 8));
            const typename V::T sb = V::Add16(V::And(B, low), V::Srl16(B, 8));
            sums[h] = V::Srl16(V::Add16(st, sb), 2);
        }
        // The sums lie in memory order, not split by Lo8 and Hi8, so the ordered pack is required
        // on V256.
        V::Store(d + i, V::PackusOrdered(sums[0], sums[1]));
    }
    mglPixelRowsPlain().pfnHalve8(d + i, t + 2 * i, b + 2 * i, n - i);
}

template <class V>
void BlurAccumulate(uint16_t* acc, const uint8_t* s, size_t n, uint32_t k) {
    // The weight must be at most 256; above that the 16-bit product would lose its top bits and
    // differ from the plain form.
    const typename V::T kk = V::Set16(static_cast<int>(k));
    size_t i = 0;
    for (; i + V::kBytes <= n; i += V::kBytes) {
        typename V::T lo, hi;
        V::Widen(s + i, &lo, &hi);
        // The accumulator takes two bytes per source byte, so one register of source updates two
        // registers of sums.
        uint8_t* a = reinterpret_cast<uint8_t*>(acc + i);
        // s * k is at most 255 * 256: it fits 16 unsigned bits.
        V::Store(a, V::Add16(V::Load(a), V::Srl16(V::Mul16(lo, kk), 8)));
        V::Store(a + V::kBytes, V::Add16(V::Load(a + V::kBytes), V::Srl16(V::Mul16(hi, kk), 8)));
    }
    mglPixelRowsPlain().pfnBlurAccumulate(acc + i, s + i, n - i, k);
}

template <class V>
void BlurPack(uint8_t* d, const uint16_t* acc, size_t n) {
    // The sums stay below 32,768, where the signed saturating pack is the
    // plain limit to 255.
    size_t i = 0;
    for (; i + V::kBytes <= n; i += V::kBytes) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(acc + i);
        // Sums were stored in memory order by BlurAccumulate, hence the ordered pack.
        V::Store(d + i, V::PackusOrdered(V::Load(a), V::Load(a + V::kBytes)));
    }
    mglPixelRowsPlain().pfnBlurPack(d + i, acc + i, n - i);
}

template <class V>
void SwapRedBlue(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T v = V::Load(s + 4 * i);
        const typename V::T kept = V::And(v, V::Set32(0xFF00FF00u));
        // Shifting right by 16 brings red to byte 0 with alpha above it, and shifting left brings
        // blue to byte 2 with green above it; the masks remove these neighbours.
        const typename V::T swapped = V::Or(V::And(V::Srl32(v, 16), V::Set32(0xFF)),
                                            V::And(V::Sll32(v, 16), V::Set32(0xFF0000)));
        V::Store(d + 4 * i, V::Or(kept, swapped));
    }
    mglPixelRowsPlain().pfnSwapRedBlue(d + 4 * i, s + 4 * i, n - i);
}

template <class V>
void SwapRedBlueOpaque(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T v = V::Load(s + 4 * i);
        // Only green is kept from the source; alpha is replaced by 255, whatever the unused byte
        // held.
        const typename V::T kept = V::Or(V::And(v, V::Set32(0xFF00u)), V::Set32(0xFF000000u));
        const typename V::T swapped = V::Or(V::And(V::Srl32(v, 16), V::Set32(0xFF)),
                                            V::And(V::Sll32(v, 16), V::Set32(0xFF0000)));
        V::Store(d + 4 * i, V::Or(kept, swapped));
    }
    mglPixelRowsPlain().pfnSwapRedBlueOpaque(d + 4 * i, s + 4 * i, n - i);
}

template <class V>
void Opaque(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        V::Store(d + 4 * i, V::Or(V::Load(s + 4 * i), V::Set32(0xFF000000u)));
    }
    mglPixelRowsPlain().pfnOpaque(d + 4 * i, s + 4 * i, n - i);
}

template <class V>
void GrayToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T g = V::And(V::Load(s + 4 * i), V::Set32(0xFF));
        const typename V::T g2 = V::Or(g, V::Sll32(g, 8));
        // Doubling twice spreads one byte over four: g fills bytes 0 and 1, then their pair is
        // copied to bytes 2 and 3, alpha included.
        V::Store(d + 4 * i, V::Or(g2, V::Sll32(g2, 16)));
    }
    mglPixelRowsPlain().pfnGrayToRgb(d + 4 * i, s + 4 * i, n - i);
}

template <class V>
void Unpack8(uint8_t* d, const uint8_t* s, size_t n) {
    // kBytes grey bytes give four registers of pixels.
    size_t i = 0;
    for (; i + V::kBytes <= n; i += V::kBytes) {
        typename V::T lo, hi;
        V::Widen(s + i, &lo, &hi);
        const typename V::T halves[2] = {lo, hi};
        for (int h = 0; h < 2; ++h) {
            // 16-bit grey values to 32-bit pixels, in order.
            typename V::T w0, w1;
            alignas(32) uint8_t tmp[V::kBytes];
            // Passed through memory because Widen16 reads from an address; it then delivers both
            // halves in memory order at either width.
            V::Store(tmp, halves[h]);
            V::Widen16(tmp, &w0, &w1);
            for (int q = 0; q < 2; ++q) {
                const typename V::T g = q == 0 ? w0 : w1;
                const typename V::T g2 = V::Or(g, V::Sll32(g, 8));
                // Each half covers kBytes / 2 pixels and each of its registers kPixels, so on V128
                // the four stores begin at pixels 0, 4, 8 and 12.
                V::Store(d + 4 * (i + h * V::kBytes / 2 + q * kPixels<V>),
                         V::Or(V::Or(g2, V::Sll32(g, 16)), V::Set32(0xFF000000u)));
            }
        }
    }
    mglPixelRowsPlain().pfnUnpack8(d + 4 * i, s + i, n - i);
}

template <class V>
void Pack8(uint8_t* d, const uint8_t* s, size_t n) {
    const size_t nStep = 4 * kPixels<V>;
    size_t i = 0;
    for (; i + nStep <= n; i += nStep) {
        typename V::T w[4];
        for (int q = 0; q < 4; ++q) {
            // Only byte 0 of each pixel is kept. The values are at most 255, so both saturating
            // packs pass them unchanged.
            w[q] = V::And(V::Load(s + 4 * (i + q * kPixels<V>)), V::Set32(0xFF));
        }
        const typename V::T lo = V::PacksOrdered32(w[0], w[1]);
        const typename V::T hi = V::PacksOrdered32(w[2], w[3]);
        V::Store(d + i, V::PackusOrdered(lo, hi));
    }
    mglPixelRowsPlain().pfnPack8(d + i, s + 4 * i, n - i);
}

// 32-bit words holding 16-bit values, two registers packed into one in order.
template <class V>
typename V::T PackWords(typename V::T a, typename V::T b) {
    // The available 32-bit pack treats its input as signed and would limit 0xF800 to 0x7FFF. Sign
    // extension first makes it -2048, which fits and packs to the bits 0xF800.
    return V::PacksOrdered32(V::Sra32(V::Sll32(a, 16), 16), V::Sra32(V::Sll32(b, 16), 16));
}

template <class V>
typename V::T To565(typename V::T v) {
    // Each shift brings the top bits of a channel to its field and the mask drops the rest, alpha
    // included. The result leaves the upper 16 bits zero, to be packed by PackWords.
    return V::Or(
        V::Or(V::And(V::Srl32(v, 8), V::Set32(0xF800)), V::And(V::Srl32(v, 5), V::Set32(0x07E0))),
        V::And(V::Srl32(v, 3), V::Set32(0x001F)));
}

template <class V>
typename V::T To4444(typename V::T v) {
    return V::Or(
        V::Or(V::And(V::Srl32(v, 8), V::Set32(0xF000)), V::And(V::Srl32(v, 4), V::Set32(0x0F00))),
        V::Or(V::And(v, V::Set32(0x00F0)), V::Srl32(v, 28)));
}

template <class V, typename V::T (*Convert)(typename V::T)>
void PackTo16(uint8_t* d, const uint8_t* s, size_t n,
              void (*pfnPlain)(uint8_t*, const uint8_t*, size_t)) {
    // Two registers of 32-bit pixels make one of 16-bit pixels. The converter is a template
    // argument, and pfnPlain must be the plain packer of the same format, since it finishes the
    // row.
    const size_t nStep = 2 * kPixels<V>;
    size_t i = 0;
    for (; i + nStep <= n; i += nStep) {
        const typename V::T a = Convert(V::Load(s + 4 * i));
        const typename V::T b = Convert(V::Load(s + 4 * (i + kPixels<V>)));
        V::Store(d + 2 * i, PackWords<V>(a, b));
    }
    pfnPlain(d + 2 * i, s + 4 * i, n - i);
}

template <class V>
void Pack565(uint8_t* d, const uint8_t* s, size_t n) {
    PackTo16<V, To565<V>>(d, s, n, mglPixelRowsPlain().pfnPack565);
}

template <class V>
void Pack4444(uint8_t* d, const uint8_t* s, size_t n) {
    PackTo16<V, To4444<V>>(d, s, n, mglPixelRowsPlain().pfnPack4444);
}

template <class V>
typename V::T From565(typename V::T w) {
    const typename V::T r5 = V::Srl32(w, 11), g6 = V::And(V::Srl32(w, 5), V::Set32(0x3F)),
                        b5 = V::And(w, V::Set32(0x1F));
    // Repeats the top bits at the bottom, so 31 becomes 248 + 7 = 255. The word was widened with
    // zeros, which is why r5 needs no mask.
    const typename V::T r = V::Or(V::Sll32(r5, 3), V::Srl32(r5, 2));
    const typename V::T g = V::Or(V::Sll32(g6, 2), V::Srl32(g6, 4));
    const typename V::T b = V::Or(V::Sll32(b5, 3), V::Srl32(b5, 2));
    return V::Or(V::Or(V::Sll32(r, 16), V::Sll32(g, 8)), V::Or(b, V::Set32(0xFF000000u)));
}

// n * 17 for a nibble n: (n << 4) | n.
template <class V>
typename V::T Nibble(typename V::T n) {
    return V::Or(V::Sll32(n, 4), n);
}

template <class V>
typename V::T From4444(typename V::T w) {
    const typename V::T f = V::Set32(0xF);
    // The top nibble needs no mask because Widen16 leaves the upper half of each lane zero.
    const typename V::T r = Nibble<V>(V::Srl32(w, 12)), g = Nibble<V>(V::And(V::Srl32(w, 8), f)),
                        b = Nibble<V>(V::And(V::Srl32(w, 4), f)), a = Nibble<V>(V::And(w, f));
    return V::Or(V::Or(V::Sll32(a, 24), V::Sll32(r, 16)), V::Or(V::Sll32(g, 8), b));
}

template <class V, typename V::T (*Convert)(typename V::T)>
void UnpackFrom16(uint8_t* d, const uint8_t* s, size_t n,
                  void (*pfnPlain)(uint8_t*, const uint8_t*, size_t)) {
    const size_t nStep = 2 * kPixels<V>;
    size_t i = 0;
    // One register of 16-bit words is read and two registers of pixels are written. pfnPlain must
    // match Convert, as it handles the last pixels.
    for (; i + nStep <= n; i += nStep) {
        typename V::T lo, hi;
        V::Widen16(s + 2 * i, &lo, &hi);
        V::Store(d + 4 * i, Convert(lo));
        V::Store(d + 4 * (i + kPixels<V>), Convert(hi));
    }
    pfnPlain(d + 4 * i, s + 2 * i, n - i);
}

template <class V>
void Unpack565(uint8_t* d, const uint8_t* s, size_t n) {
    UnpackFrom16<V, From565<V>>(d, s, n, mglPixelRowsPlain().pfnUnpack565);
}

template <class V>
void Unpack4444(uint8_t* d, const uint8_t* s, size_t n) {
    UnpackFrom16<V, From4444<V>>(d, s, n, mglPixelRowsPlain().pfnUnpack4444);
}

// 24-bit rows four pixels at a time in general registers: three words in,
// four out, and back.
inline void Unpack24Words(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4, s += 12, d += 16) {
        uint32_t w[3];
        // Reads exactly the 12 bytes of four pixels, so the loop may run up to the end of the row.
        std::memcpy(w, s, 12);
        // The three words hold B0 G0 R0 B1, G1 R1 B2 G2 and R2 B3 G3 R3 from the lowest byte up.
        // Pixel 1 therefore takes its blue from the top of w[0] and its green and red from the
        // bottom of w[1].
        const uint32_t p[4] = {
            0xFF000000u | (w[0] & 0xFFFFFF), 0xFF000000u | (w[0] >> 24) | ((w[1] & 0xFFFF) << 8),
            0xFF000000u | (w[1] >> 16) | ((w[2] & 0xFF) << 16), 0xFF000000u | (w[2] >> 8)};
        std::memcpy(d, p, 16);
    }
    // The pointers have already moved with i, so they are passed without an offset.
    mglPixelRowsPlain().pfnUnpack24(d, s, n - i);
}

inline void Pack24Words(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4, s += 16, d += 12) {
        uint32_t p[4];
        std::memcpy(p, s, 16);
        // The reverse of the unpacking: each left shift pushes the alpha byte or the bytes that
        // belong to the next word out at the top, and the masks remove alpha from the rest.
        const uint32_t w[3] = {(p[0] & 0xFFFFFF) | (p[1] << 24),
                               ((p[1] >> 8) & 0xFFFF) | (p[2] << 16),
                               ((p[2] >> 16) & 0xFF) | (p[3] << 8)};
        std::memcpy(d, w, 12);
    }
    mglPixelRowsPlain().pfnPack24(d, s, n - i);
}

// 24-bit fill: three registers hold kBytes pixels.
template <class V>
void Fill24(uint8_t* p, size_t n, uint32_t v) {
    const size_t nStep = V::kBytes;
    size_t i = 0;
    // Building the pattern pays only on longer fills. The bound also leaves room for the aligned
    // start below, which takes at most kBytes - 1 pixels.
    if (n >= 2 * nStep) {
        const bool bStream = 3 * n >= vslGetMemoryThresholds().nStreamThreshold;
        if (bStream) {
            // Past the caches: stores that bypass them, from an aligned address.
            const size_t nLead =
                (V::kBytes - (reinterpret_cast<uintptr_t>(p) & (V::kBytes - 1))) % V::kBytes;
            // 3 i = nLead modulo kBytes: i = 11 nLead, as 3 x 11 = 1 modulo 16 and 32.
            i = (nLead * 11) & (V::kBytes - 1);
            mglPixelRowsPlain().pfnFill24(p, i, v);
        }
        alignas(32) uint8_t pattern[3 * V::kBytes];
        // kBytes pixels of 3 bytes fill three registers exactly, so the pattern starts again on a
        // pixel boundary and the same three registers serve the whole row.
        mglPixelRowsPlain().pfnFill24(pattern, nStep, v);
        const typename V::T a = V::Load(pattern), b = V::Load(pattern + V::kBytes),
                            c = V::Load(pattern + 2 * V::kBytes);
        if (bStream) {
            for (; i + nStep <= n; i += nStep) {
                uint8_t* q = p + 3 * i;
                // The step of 3 * kBytes keeps q aligned once the first address is.
                V::Stream(q, a);
                V::Stream(q + V::kBytes, b);
                V::Stream(q + 2 * V::kBytes, c);
            }
            _mm_sfence();
        } else {
            for (; i + nStep <= n; i += nStep) {
                uint8_t* q = p + 3 * i;
                V::Store(q, a);
                V::Store(q + V::kBytes, b);
                V::Store(q + 2 * V::kBytes, c);
            }
        }
    }
    mglPixelRowsPlain().pfnFill24(p + 3 * i, n - i, v);
}

// Channel copy: 32-bit pixels on both sides, an 8-bit source into 32-bit
// pixels, and 32-bit pixels into an 8-bit destination.
template <class V>
void PutChannel(uint8_t* d, size_t nDstStep, size_t nDstChannel, const uint8_t* s, size_t nSrcStep,
                size_t nSrcChannel, size_t n) {
    size_t i = 0;
    const typename V::T byte = V::Set32(0xFF);
    const int nDstShift = static_cast<int>(8 * nDstChannel);
    const int nSrcShift = static_cast<int>(8 * nSrcChannel);
    // Clears the target byte and keeps the other three. The mask on the shift count keeps it below
    // 32, so the expression is defined even for a channel number that these branches do not use.
    const typename V::T keep = V::Set32(~(0xFFu << (nDstShift & 31)));
    // Three pairs of pixel sizes have a vector form; with any other pair i stays 0 and the plain
    // form does the whole row. A one-byte pixel is taken to have channel 0 only.
    if (nDstStep == 4 && nSrcStep == 4) {
        for (; i + kPixels<V> <= n; i += kPixels<V>) {
            const typename V::T D = V::Load(d + 4 * i), S = V::Load(s + 4 * i);
            // The source byte is brought down to byte 0, isolated, then moved up to its place, so
            // any channel can go to any other.
            const typename V::T c = V::Sll32(V::And(V::Srl32(S, nSrcShift), byte), nDstShift);
            V::Store(d + 4 * i, V::Or(V::And(D, keep), c));
        }
    } else if (nDstStep == 4 && nSrcStep == 1) {
        for (; i + kPixels<V> <= n; i += kPixels<V>) {
            const typename V::T D = V::Load(d + 4 * i);
            // Widen8To32 reads just kPixels source bytes, which stays inside the row at the last
            // turn.
            const typename V::T c = V::Sll32(V::Widen8To32(s + i), nDstShift);
            V::Store(d + 4 * i, V::Or(V::And(D, keep), c));
        }
    } else if (nDstStep == 1 && nSrcStep == 4) {
        const size_t nStep = 4 * kPixels<V>;
        for (; i + nStep <= n; i += nStep) {
            typename V::T w[4];
            for (size_t q = 0; q < 4; ++q) {
                w[q] = V::And(V::Srl32(V::Load(s + 4 * (i + q * kPixels<V>)), nSrcShift), byte);
            }
            // Four registers of single byte values become one register of bytes; the ordered packs
            // keep the pixels in sequence on both widths.
            V::Store(d + i, V::PackusOrdered(V::PacksOrdered32(w[0], w[1]),
                                             V::PacksOrdered32(w[2], w[3])));
        }
    }
    mglPixelRowsPlain().pfnPutChannel(d + i * nDstStep, nDstStep, nDstChannel, s + i * nSrcStep,
                                      nSrcStep, nSrcChannel, n - i);
}

// Quarter turns: a half turn reverses rows; a quarter turn moves square
// blocks of a register's pixels a side through a transpose.
template <class V>
void Turn32(uint8_t* d, ptrdiff_t nDstPitch, const uint8_t* s, ptrdiff_t nStepX, ptrdiff_t nStepY,
            size_t w, size_t h) {
    constexpr size_t N = kPixels<V>;
    const auto pfnPlain = mglPixelRowsPlain().pfnTurn32;
    // Source pixels run backward in memory along the destination row, so a register can be loaded
    // from its lowest address and reversed. Rows are independent here, whatever nStepY is.
    if (nStepX == -4) {
        for (size_t y = 0; y < h; ++y) {
            uint8_t* pRow = d + static_cast<ptrdiff_t>(y) * nDstPitch;
            const uint8_t* pFrom = s + static_cast<ptrdiff_t>(y) * nStepY;
            size_t x = 0;
            for (; x + N <= w; x += N) {
                // Pixels x to x + N - 1 read from pFrom - 4 (x + N - 1) upward.
                const uint8_t* q = pFrom - 4 * static_cast<ptrdiff_t>(x + N - 1);
                V::Store(pRow + 4 * x, V::Reverse32(V::Load(q)));
            }
            if (x < w) {
                // The rest of the row is done as a one-row turn, whose first source pixel lies x
                // pixels before pFrom.
                pfnPlain(pRow + 4 * x, nDstPitch, pFrom - 4 * static_cast<ptrdiff_t>(x), nStepX,
                         nStepY, w - x, 1);
            }
        }
        return;
    }
    // The block method needs source pixels that are adjacent in memory down a destination column,
    // a step of 4 or -4. Other layouts go to the plain form whole.
    if (nStepY != 4 && nStepY != -4) {
        pfnPlain(d, nDstPitch, s, nStepX, nStepY, w, h);
        return;
    }
    // Only whole N x N blocks are transposed. With N = 4, a destination of 10 x 9 has an 8 x 8
    // part in blocks, then a strip of 2 x 8 at the right and one of 10 x 1 below.
    const size_t nFullW = w - w % N, nFullH = h - h % N;
    // Square destination tiles, so that the rows of both sides a tile
    // touches stay in the caches and the address translation buffers.
    constexpr size_t kTile = 64;
    // The tile side of 64 is a multiple of N at both widths, so the cuts between tiles never split
    // a block.
    for (size_t y0 = 0; y0 < nFullH; y0 += kTile) {
        const size_t y1 = std::min(y0 + kTile, nFullH);
        for (size_t x0 = 0; x0 < nFullW; x0 += kTile) {
            const size_t x1 = std::min(x0 + kTile, nFullW);
            for (size_t y = y0; y < y1; y += N) {
                // Along a destination column the source runs forward (stepY 4) or
                // backward (-4); its lowest address is taken for the load.
                const size_t yLow = nStepY > 0 ? y : y + N - 1;
                for (size_t x = x0; x < x1; x += N) {
                    typename V::T r[N];
                    for (size_t k = 0; k < N; ++k) {
                        // Each load takes N adjacent source pixels, which belong to one
                        // destination column x + k. The transpose turns these N columns into N
                        // destination rows, ready for whole-register stores.
                        r[k] = V::Load(s + static_cast<ptrdiff_t>(x + k) * nStepX +
                                       static_cast<ptrdiff_t>(yLow) * nStepY);
                    }
                    V::Transpose(r);
                    for (size_t k = 0; k < N; ++k) {
                        // Transposed row k holds source element k of each column:
                        // destination row y + k forward, y + N - 1 - k backward.
                        const size_t nRow = nStepY > 0 ? y + k : y + N - 1 - k;
                        V::Store(d + static_cast<ptrdiff_t>(nRow) * nDstPitch + 4 * x, r[k]);
                    }
                }
            }
        }
    }
    // The columns right of the blocks, then the rows below them (the
    // addresses are formed only where pixels remain: they lie in the image).
    if (nFullW < w) {
        // The strip stops at nFullH; the rows below it are filled over the full width by the next
        // call, so the corner is written once.
        pfnPlain(d + 4 * nFullW, nDstPitch, s + static_cast<ptrdiff_t>(nFullW) * nStepX, nStepX,
                 nStepY, w - nFullW, nFullH);
    }
    if (nFullH < h) {
        pfnPlain(d + static_cast<ptrdiff_t>(nFullH) * nDstPitch, nDstPitch,
                 s + static_cast<ptrdiff_t>(nFullH) * nStepY, nStepX, nStepY, w, h - nFullH);
    }
}

// Tone tables: a pixel at a time through 32-bit entries already in their
// byte's place, four loads and one store a pixel. Four gathers of eight
// pixels (AVX2) measured slower than these loads, and SSE2 has no gather, so
// both widths use this form (the plain set keeps the renderer's per-channel
// lookup).
inline void Tone32(uint8_t* p, size_t n, const uint32_t* t) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        // Each entry holds its value only in its own byte, so OR joins the four without masks. The
        // tables need 1024 entries in all, 256 for each byte, and the top byte needs no mask after
        // its shift.
        v = t[v & 0xFF] | t[256 + ((v >> 8) & 0xFF)] | t[512 + ((v >> 16) & 0xFF)] |
            t[768 + (v >> 24)];
        std::memcpy(p + 4 * i, &v, 4);
    }
}

// 4:2:2 rows: each 32-bit word is a pair of pixels.
template <class V, int Y0, int U, int Y1, int W>
void Unpack422(uint8_t* d, const uint8_t* s, size_t n,
               void (*pfnPlain)(uint8_t*, const uint8_t*, size_t)) {
    const typename V::T byte = V::Set32(0xFF);
    const size_t nStep = 2 * kPixels<V>;
    size_t i = 0;
    for (; i + nStep <= n; i += nStep) {
        const typename V::T w = V::Load(s + 2 * i);
        // The layout numbers are byte positions inside a pair's 32-bit word, so eight times the
        // number is the shift. U goes to byte 1 and the last parameter's byte to byte 2, with
        // alpha 255.
        const typename V::T uv = V::Or(V::Or(V::Sll32(V::And(V::Srl32(w, 8 * U), byte), 8),
                                             V::Sll32(V::And(V::Srl32(w, 8 * W), byte), 16)),
                                       V::Set32(0xFF000000u));
        const typename V::T p0 = V::Or(uv, V::And(V::Srl32(w, 8 * Y0), byte));
        const typename V::T p1 = V::Or(uv, V::And(V::Srl32(w, 8 * Y1), byte));
        typename V::T lo, hi;
        // p0 holds the first pixel of each pair and p1 the second, so alternating their lanes
        // restores the row's order.
        V::Interleave32(p0, p1, &lo, &hi);
        V::Store(d + 4 * i, lo);
        V::Store(d + 4 * i + V::kBytes, hi);
    }
    // The plain form also handles an odd last pixel, where the chroma missing from its half pair
    // becomes 128. The step is an even number of pixels, so no pair is cut before it.
    pfnPlain(d + 4 * i, s + 2 * i, n - i);
}

// 4:2:2 rows straight to 32-bit RGB: the unpacker's pixels through
// YuvToRgb's rule, one pixel in each 16-bit lane (every term fits).
template <class V, int Y0, int U, int Y1, int W>
void Yuv422ToRgb(uint8_t* d, const uint8_t* s, size_t n,
                 void (*pfnPlain)(uint8_t*, const uint8_t*, size_t)) {
    using T = typename V::T;
    const T byte = V::Set32(0xFF), centre = V::Set16(128), top = V::Set16(255);
    const T alpha = V::Set16(0xFF00);
    const size_t nStep = V::kBytes / 2;
    size_t i = 0;
    for (; i + nStep <= n; i += nStep) {
        const T w = V::Load(s + 2 * i);
        // The first pixel's luma goes to the low 16-bit lane and the second's to the high one, so
        // one register carries twice as many pixels as the 32-bit form.
        const T y = V::Or(V::And(V::Srl32(w, 8 * Y0), byte),
                          V::Sll32(V::And(V::Srl32(w, 8 * Y1), byte), 16));
        const T u8 = V::And(V::Srl32(w, 8 * U), byte);
        const T w8 = V::And(V::Srl32(w, 8 * W), byte);
        // Both pixels of a pair use the same chroma, so it is copied to both lanes before
        // centring.
        const T u = V::Sub16(V::Or(u8, V::Sll32(u8, 16)), centre);
        const T v = V::Sub16(V::Or(w8, V::Sll32(w8, 16)), centre);
        const T v3 = V::Sra16(V::Add16(v, V::Add16(v, v)), 1);  // (3v) >> 1
        const T u3 = V::Sra16(V::Add16(u, V::Add16(u, u)), 3);  // (3u) >> 3
        // The largest step in size is 8u, which is -1024 for u = -128, so nothing comes near the
        // 16-bit limits.
        const T u7 = V::Sra16(V::Sub16(V::Sll16(u, 3), u), 2);  // (7u) >> 2
        // Limits to 0 to 255 with signed 16-bit comparisons, so negative results become 0 before
        // bytes are joined; an unlimited value would spill into the neighbouring byte.
        auto clamp = [&](T t) { return V::Min16(V::Max16(t, V::Zero()), top); };
        const T r = clamp(V::Add16(y, v3));
        const T g = clamp(V::Sub16(V::Sub16(y, u3), V::Sra16(v3, 1)));
        const T b = clamp(V::Add16(y, u7));
        T lo, hi;
        // The first operand holds blue and green and the second red and alpha 255 in each lane.
        // Interleaving the 16-bit lanes makes whole pixels, in order.
        V::Interleave16(V::Or(b, V::Sll16(g, 8)), V::Or(r, alpha), &lo, &hi);
        V::Store(d + 4 * i, lo);
        V::Store(d + 4 * i + V::kBytes, hi);
    }
    pfnPlain(d + 4 * i, s + 2 * i, n - i);
}

template <class V>
void YuyvToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    // The numbers give the byte positions of the first luma, U, the second luma and V. They must
    // name the same layout as the plain routine passed along, or the tail of the row would change
    // colour.
    Yuv422ToRgb<V, 0, 1, 2, 3>(d, s, n, mglPixelRowsPlain().pfnYuyvToRgb);
}
template <class V>
void YvyuToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    Yuv422ToRgb<V, 0, 3, 2, 1>(d, s, n, mglPixelRowsPlain().pfnYvyuToRgb);
}
template <class V>
void UyvyToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    Yuv422ToRgb<V, 1, 0, 3, 2>(d, s, n, mglPixelRowsPlain().pfnUyvyToRgb);
}

template <class V>
void UnpackYuyv(uint8_t* d, const uint8_t* s, size_t n) {
    Unpack422<V, 0, 1, 2, 3>(d, s, n, mglPixelRowsPlain().pfnUnpackYuyv);
}
template <class V>
void UnpackYvyu(uint8_t* d, const uint8_t* s, size_t n) {
    Unpack422<V, 0, 3, 2, 1>(d, s, n, mglPixelRowsPlain().pfnUnpackYvyu);
}
template <class V>
void UnpackUyvy(uint8_t* d, const uint8_t* s, size_t n) {
    Unpack422<V, 1, 0, 3, 2>(d, s, n, mglPixelRowsPlain().pfnUnpackUyvy);
}

// The palette step has no vector form: a pixel is one table load, and
// loading the entries lane by lane (or through AVX2's gather, slower still)
// measured no faster than the plain loop.

// Lanes of a where the mask is set, of b elsewhere.
template <class V>
typename V::T Select(typename V::T mask, typename V::T a, typename V::T b) {
    // Bitwise, so each mask lane must be all ones or all zeros, as the comparisons give.
    return V::Or(V::And(mask, a), V::AndNot(mask, b));
}

// Product of two 32-bit lanes whose values fit in 16 signed bits, where b's
// upper half is zero (b >= 0).
template <class V>
typename V::T Mul16In32(typename V::T a, typename V::T b) {
    // Madd16 adds the product of the upper halves, which is zero because b's is; a may be
    // negative, its upper half then being -1. It is used in place of Mul32, which on SSE2 takes
    // two products and shuffles.
    return V::Madd16(a, b);
}

template <class V>
typename V::T Abs32(typename V::T a) {
    // The shift gives -1 for a negative lane and 0 otherwise. Inverting the bits and subtracting
    // -1 negates the former; the latter passes unchanged.
    const typename V::T m = V::Sra32(a, 31);
    return V::Sub32(V::Xor(a, m), m);
}

template <class V>
void HsbToRgb(uint8_t* d, const uint8_t* s, size_t n) {
    const typename V::T byte = V::Set32(0xFF);
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T p = V::Load(s + 4 * i);
        const typename V::T l = V::And(p, byte), sat = V::And(V::Srl32(p, 8), byte),
                            h = V::And(V::Srl32(p, 16), byte);
        // Both lightness formulas are computed for every pixel and this mask selects one at the
        // end, since lanes cannot branch separately.
        const typename V::T bright = V::Gt32(l, V::Set32(128));
        typename V::T out[3];
        for (int j = 0; j < 3; ++j) {
            typename V::T dh;
            if (j == 0) {
                // Red's centre is 0: hues past 128 count from 256.
                dh = V::Sub32(h, V::And(V::Gt32(h, V::Set32(128)), V::Set32(256)));
            } else {
                dh = V::Sub32(h, V::Set32(j == 1 ? 85 : 170));
            }
            const typename V::T t =
                V::Sra32(Mul16In32<V>(V::Sub32(V::Set32(86), Abs32<V>(dh)), V::Set32(1518)), 8);
            const typename V::T base = V::Sub32(Clamp255<V>(t), V::Set32(128));
            // base goes first because it may be negative; saturation, 0 to 255, has the zero upper
            // half that Mul16In32 requires of its second operand.
            const typename V::T v = V::Add32(V::Sra32(Mul16In32<V>(base, sat), 8), V::Set32(128));
            const typename V::T dark = V::Sra32(Mul16In32<V>(v, l), 7);
            const typename V::T light =
                V::Add32(V::Sra32(Mul16In32<V>(V::Sub32(v, byte), V::Sub32(byte, l)), 7), byte);
            out[j] = Select<V>(bright, light, dark);
        }
        V::Store(d + 4 * i, V::Or(V::Or(V::Sll32(out[0], 16), V::Sll32(out[1], 8)),
                                  V::Or(out[2], V::And(p, V::Set32(0xFF000000u)))));
    }
    mglPixelRowsPlain().pfnHsbToRgb(d + 4 * i, s + 4 * i, n - i);
}

// The divisions of the RGB to HSB conversion as tables: k of a lightness
// (its distance from 256 above 128, 256 for lightness 0, which keeps the
// bytes), and k2 of a saturation (256 for saturation 0, which keeps them).
struct HsbTables {
    // Indexed by lightness. For 200 the divisor is 56 and the entry (28 + 32768) / 56 = 585.
    uint32_t k[256];
    // Indexed by the doubled and limited saturation. For 254 the entry is (127 + 0xFF00) / 254 =
    // 257.
    uint32_t k2[256];
};

inline const HsbTables& HsbDivisions() {
    // One build on first use serves both register widths' calls within the file that includes it;
    // afterwards the tables are only read.
    static const HsbTables t = [] {
        HsbTables r{};
        for (uint32_t l = 0; l < 256; ++l) {
            const uint32_t dv = l > 128 ? 256 - l : l;
            // Entry 0 is set apart because its divisor would be 0.
            r.k[l] = l == 0 ? 256 : ((dv >> 1) + 0x8000) / dv;
            r.k2[l] = l == 0 ? 256 : ((l >> 1) + 0xFF00) / l;
        }
        return r;
    }();
    return t;
}

template <class V>
void RgbToHsb(uint8_t* d, const uint8_t* s, size_t n) {
    const HsbTables& tables = HsbDivisions();
    const typename V::T byte = V::Set32(0xFF), c128 = V::Set32(128), c43 = V::Set32(43);
    size_t i = 0;
    for (; i + kPixels<V> <= n; i += kPixels<V>) {
        const typename V::T p = V::Load(s + 4 * i);
        typename V::T c[3] = {V::And(V::Srl32(p, 16), byte), V::And(V::Srl32(p, 8), byte),
                              V::And(p, byte)};  // r, g, b
        const typename V::T mn = V::Min32(V::Min32(c[0], c[1]), c[2]);
        const typename V::T mx = V::Max32(V::Max32(c[0], c[1]), c[2]);
        const typename V::T l = V::Srl32(V::Add32(V::Add32(mn, mx), V::Set32(1)), 1);
        const typename V::T bright = V::Gt32(l, c128);
        // The lightness is at most 255, so each lane is a valid index.
        const typename V::T k = V::Gather32(tables.k, l);
        // Above 128: ((e - 255) k >> 8) + 256; below: (e k) >> 8.
        const typename V::T off = V::And(bright, byte), lift = V::And(bright, V::Set32(256));
        for (typename V::T& e : c) {
            // Needs the full 32-bit product: k reaches 32768 at lightness 1 and 255, beyond what a
            // signed 16-bit half can hold.
            e = V::Add32(V::Sra32(V::Mul32(V::Sub32(e, off), k), 8), lift);
        }
        const typename V::T sBright = V::Sub32(V::Set32(static_cast<uint32_t>(-128)),
                                               V::Sra32(V::Mul32(V::Sub32(mn, byte), k), 8));
        const typename V::T sDark = V::Sub32(V::Sra32(V::Mul32(mx, k), 8), c128);
        const typename V::T sat =
            V::AndNot(V::Eq32(l, V::Zero()), Select<V>(bright, sBright, sDark));
        // 2 sat outside 0 to 255 gives 255.
        const typename V::T twice = V::Add32(sat, sat);
        const typename V::T out = V::Or(V::Gt32(twice, byte), V::Gt32(V::Zero(), twice));
        const typename V::T S = Select<V>(out, byte, twice);
        const typename V::T k2 = V::Gather32(tables.k2, S);
        const typename V::T grey = V::Eq32(S, V::Zero());
        for (typename V::T& e : c) {
            const typename V::T stretched =
                Clamp255<V>(V::Add32(V::Sra32(V::Mul32(V::Sub32(e, c128), k2), 8), c128));
            // Pixels of saturation 0 keep their bytes as in the plain form, where the whole
            // stretching step is skipped.
            e = Select<V>(grey, e, stretched);
        }
        const typename V::T r = c[0], g = c[1], b = c[2];
        const auto scaled = [&](typename V::T x) { return V::Sra32(Mul16In32<V>(x, c43), 8); };
        // Only greater-than exists, so each mask is the plain form's less-than with its operands
        // exchanged: rg is r < g, gb is g < b, br is b < r and rb is r < b. Equal channels must
        // leave the mask clear, as they fail the plain test.
        const typename V::T rg = V::Gt32(g, r), gb = V::Gt32(b, g), br = V::Gt32(r, b),
                            rb = V::Gt32(b, r);
        // r < g: g < b ? 171 - g' : b < r ? 85 - r' : 85 + b'
        const typename V::T hLow = Select<V>(
            gb, V::Sub32(V::Set32(171), scaled(g)),
            Select<V>(br, V::Sub32(V::Set32(85), scaled(r)), V::Add32(V::Set32(85), scaled(b))));
        // otherwise: r < b ? 171 + r' : g < b ? -b' : g'
        const typename V::T hHigh =
            Select<V>(rb, V::Add32(V::Set32(171), scaled(r)),
                      Select<V>(gb, V::Sub32(V::Zero(), scaled(b)), scaled(g)));
        // The mask wraps negative hues: -21 becomes 235. Without it the sign bits would spill over
        // the alpha byte.
        const typename V::T hue = V::And(Select<V>(rg, hLow, hHigh), byte);
        V::Store(d + 4 * i, V::Or(V::Or(V::Sll32(hue, 16), V::Sll32(S, 8)),
                                  V::Or(l, V::And(p, V::Set32(0xFF000000u)))));
    }
    mglPixelRowsPlain().pfnRgbToHsb(d + 4 * i, s + 4 * i, n - i);
}

// The table of one register width.
template <class V>
MGLPixelRows MakeRows(const char* pName) {
    // Starting from the plain table means that an entry not replaced below still works; the two
    // palette routines stay plain this way. A new routine added to the structure is plain at first
    // and needs its own line here to gain a vector form.
    MGLPixelRows r = mglPixelRowsPlain();
    r.pName = pName;
    r.pfnFill32 = Fill32<V>;
    r.pfnFill16 = Fill16<V>;
    r.pfnFill24 = Fill24<V>;
    r.pfnPutChannel = PutChannel<V>;
    r.pfnTurn32 = Turn32<V>;
    // Replaces the plain table's null, so tables built here have a callable pfnTone32.
    r.pfnTone32 = Tone32;
    r.pfnBlend = Blend<V>;
    r.pfnAdd = Add<V>;
    r.pfnMultiply = Multiply<V>;
    r.pfnHalf = Half<V>;
    r.pfnMultiplyAlpha = MultiplyAlpha<V>;
    r.pfnGray = Gray<V>;
    r.pfnAlphaMask = AlphaMask<V>;
    r.pfnHalve32 = Halve32<V>;
    r.pfnHalve8 = Halve8<V>;
    r.pfnBlurAccumulate = BlurAccumulate<V>;
    r.pfnBlurPack = BlurPack<V>;
    r.pfnPremultiply = Premultiply<V>;
    r.pfnUnpremultiply = Unpremultiply<V>;
    r.pfnSwapRedBlue = SwapRedBlue<V>;
    r.pfnSwapRedBlueOpaque = SwapRedBlueOpaque<V>;
    r.pfnOpaque = Opaque<V>;
    r.pfnGrayToRgb = GrayToRgb<V>;
    r.pfnRgbToGray = RgbToGray<V>;
    r.pfnRgbToYuv = RgbToYuv<V>;
    r.pfnYuvToRgb = YuvToRgb<V>;
    r.pfnRgbToHsb = RgbToHsb<V>;
    r.pfnHsbToRgb = HsbToRgb<V>;
    r.pfnUnpackYuyv = UnpackYuyv<V>;
    r.pfnUnpackYvyu = UnpackYvyu<V>;
    r.pfnUnpackUyvy = UnpackUyvy<V>;
    r.pfnYuyvToRgb = YuyvToRgb<V>;
    r.pfnYvyuToRgb = YvyuToRgb<V>;
    r.pfnUyvyToRgb = UyvyToRgb<V>;
    r.pfnUnpack8 = Unpack8<V>;
    r.pfnUnpack565 = Unpack565<V>;
    r.pfnUnpack4444 = Unpack4444<V>;
    r.pfnUnpack24 = Unpack24Words;
    r.pfnPack8 = Pack8<V>;
    r.pfnPack565 = Pack565<V>;
    r.pfnPack4444 = Pack4444<V>;
    r.pfnPack24 = Pack24Words;
    return r;
}

}  // namespace
}  // namespace MirelGL
