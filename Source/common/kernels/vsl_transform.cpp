// Cosine tables, sample conversions and the discrete cosine transform pair.
//
// The transforms use the recursive split of a size-N transform into two of
// size N/2: sums and scaled differences on the way in, a doubling recurrence
// on the odd outputs. The plain variant keeps every intermediate value in
// extended precision (long double); the SSE variant works in single
// precision, four lanes at a time, and computes the 4-point leaves as
// products with the 4-point bases.
#include "common/kernels/vsl_transform.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "common/kernels/vsl_processor.h"
#include "platform/core/cpu.h"

namespace {

constexpr int kMinLog = 2;
constexpr int kMaxLog = 12;
constexpr int kTables = 11;

struct CosineTables {
    double dCosQuarter = 0;       // cos(pi / 4)
    double dTwiceCosQuarter = 0;  // 2 cos(pi / 4)
    // Odd-angle table n (1..11) holds 2^n entries; they are packed one after
    // the other (2 + 4 + ... + 2048 = 4094 floats).
    alignas(16) float fOdd[4096] = {};
    const float* pOdd[kTables + 1] = {};
    // The same tables doubled (exactly), for the SSE variant: the odd half it
    // transforms comes out doubled, as the recurrence wants it.
    alignas(16) float fOddTwice[4096] = {};
    const float* pOddTwice[kTables + 1] = {};
    alignas(16) float fForward4[4][4] = {};
    alignas(16) float fInverse4[4][4] = {};
    // The 8-point transforms as products with their bases, in the layout of
    // the 4-point ones (rows i, columns j; forward column 0 halved).
    alignas(16) float fForward8[8][8] = {};
    alignas(16) float fInverse8[8][8] = {};
    // The odd half of the 16-point transforms: row j, column k holds
    // cos((2j + 1)(2k + 1) pi / 32); the matrix is symmetric.
    alignas(16) float fOdd16[8][8] = {};
    bool bBuilt = false;
};

CosineTables g_tables;

inline bool IsSse() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0;
}

const long double kPi = 3.141592653589793238462643383279502884L;

// ---------------------------------------------------------------------------
// Plain variant: extended precision throughout.

using Ext = long double;

// Forward transform of N = 2^n points: x (N values, contiguous, consumed)
// into out[k * step]; work holds N values.
void ForwardExt(Ext* out, size_t nStep, Ext* x, Ext* work, int n) {
    if (n == 2) {
        const Ext c4 = g_tables.dCosQuarter;
        const Ext s0 = x[0] + x[3], s1 = x[1] + x[2];
        const Ext d0 = (x[0] - x[3]) * g_tables.pOdd[1][0];
        const Ext d1 = (x[1] - x[2]) * g_tables.pOdd[1][1];
        out[0] = (s0 + s1) / 2;
        out[2 * nStep] = (s0 - s1) * c4;
        out[nStep] = d0 + d1;
        out[3 * nStep] = (d0 - d1) * static_cast<Ext>(g_tables.dTwiceCosQuarter) - (d0 + d1);
        return;
    }
    const size_t nHalf = size_t{1} << (n - 1);
    const float* pCos = g_tables.pOdd[n - 1];
    for (size_t j = 0; j < nHalf; ++j) {
        const Ext a = x[j], b = x[2 * nHalf - 1 - j];
        work[j] = a + b;
        work[nHalf + j] = (a - b) * pCos[j];
    }
    ForwardExt(out, 2 * nStep, work, x, n - 1);
    ForwardExt(out + nStep, 2 * nStep, work + nHalf, x + nHalf, n - 1);
    Ext* pOdd = out + nStep;
    pOdd[0] *= 2;
    for (size_t k = 1; k < nHalf; ++k) {
        pOdd[2 * k * nStep] = 2 * pOdd[2 * k * nStep] - pOdd[2 * (k - 1) * nStep];
    }
}

// Inverse transform: X[k * step] into out (N values, contiguous); work holds
// N values.
void InverseExt(Ext* out, const Ext* X, size_t nStep, Ext* work, int n) {
    if (n == 2) {
        const Ext a = X[nStep] * g_tables.pOdd[1][0];
        const Ext b = X[3 * nStep] * g_tables.pOdd[1][1];
        const Ext c = X[2 * nStep] * static_cast<Ext>(g_tables.dCosQuarter);
        const Ext r = (a - b) * static_cast<Ext>(g_tables.dTwiceCosQuarter) - (a + b);
        out[0] = X[0] + c + (a + b);
        out[1] = X[0] - c + r;
        out[2] = X[0] - c - r;
        out[3] = X[0] + c - (a + b);
        return;
    }
    const size_t nHalf = size_t{1} << (n - 1);
    // Even coefficients: the half-size inverse.
    InverseExt(work, X, 2 * nStep, out, n - 1);
    // Odd coefficients: O(j) = sum over k of X(2k+1) cos((2k+1)(2j+1) pi / 2N),
    // the same kernel as the odd half of the forward transform: scaled by the
    // odd-angle table, a half-size forward transform, the doubling recurrence.
    const float* pCosIn = g_tables.pOdd[n - 1];
    Ext* pB = out + nHalf;
    for (size_t k = 0; k < nHalf; ++k) {
        pB[k] = X[(2 * k + 1) * nStep] * pCosIn[k];
    }
    Ext* pO = work + nHalf;
    ForwardExt(pO, 1, pB, out, n - 1);
    pO[0] *= 2;
    for (size_t k = 1; k < nHalf; ++k) {
        pO[k] = 2 * pO[k] - pO[k - 1];
    }
    for (size_t j = 0; j < nHalf; ++j) {
        const Ext e = work[j];
        const Ext o = work[nHalf + j];
        out[j] = e + o;
        out[2 * nHalf - 1 - j] = e - o;
    }
}

// ---------------------------------------------------------------------------
// SSE variant: single precision.

// The reversed order of four lanes.
inline __m128 Reverse(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// The 4-point forward transform of x into out, both contiguous: the sum over
// i of x(i) times basis row i, pairing the rows that mirror each other so that
// symmetric inputs cancel exactly.
inline __m128 Forward4(const float* x) {
    const __m128 r0 = _mm_load_ps(g_tables.fForward4[0]);
    const __m128 r1 = _mm_load_ps(g_tables.fForward4[1]);
    const __m128 r2 = _mm_load_ps(g_tables.fForward4[2]);
    const __m128 r3 = _mm_load_ps(g_tables.fForward4[3]);
    const __m128 outer =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(x[0]), r0), _mm_mul_ps(_mm_set1_ps(x[3]), r3));
    const __m128 inner =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(x[1]), r1), _mm_mul_ps(_mm_set1_ps(x[2]), r2));
    return _mm_add_ps(outer, inner);
}

// The 4-point inverse: the sum over k of X(k) times basis row k.
inline __m128 Inverse4(const float* X) {
    const __m128 r0 = _mm_load_ps(g_tables.fInverse4[0]);
    const __m128 r1 = _mm_load_ps(g_tables.fInverse4[1]);
    const __m128 r2 = _mm_load_ps(g_tables.fInverse4[2]);
    const __m128 r3 = _mm_load_ps(g_tables.fInverse4[3]);
    const __m128 even =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(X[0]), r0), _mm_mul_ps(_mm_set1_ps(X[2]), r2));
    const __m128 odd =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(X[1]), r1), _mm_mul_ps(_mm_set1_ps(X[3]), r3));
    return _mm_add_ps(even, odd);
}

// The sum over i of v(i) times row i of an 8 x 8 matrix, in two registers.
inline void Product8Registers(__m128& lo, __m128& hi, const float* v, const float (*basis)[8]) {
    __m128 l[4], h[4];
    for (int p = 0; p < 4; ++p) {
        const __m128 va = _mm_set1_ps(v[2 * p]), vb = _mm_set1_ps(v[2 * p + 1]);
        l[p] = _mm_add_ps(_mm_mul_ps(va, _mm_load_ps(basis[2 * p])),
                          _mm_mul_ps(vb, _mm_load_ps(basis[2 * p + 1])));
        h[p] = _mm_add_ps(_mm_mul_ps(va, _mm_load_ps(basis[2 * p] + 4)),
                          _mm_mul_ps(vb, _mm_load_ps(basis[2 * p + 1] + 4)));
    }
    lo = _mm_add_ps(_mm_add_ps(l[0], l[1]), _mm_add_ps(l[2], l[3]));
    hi = _mm_add_ps(_mm_add_ps(h[0], h[1]), _mm_add_ps(h[2], h[3]));
}

// The 8-point transforms: the sum over i of v(i) times basis row i, the
// rows that mirror each other (i and 7 - i) added first.
inline void Product8(float* out, const float* v, const float (*basis)[8], bool bMirrorPairs) {
    __m128 lo[4], hi[4];
    for (int p = 0; p < 4; ++p) {
        const int a = bMirrorPairs ? p : 2 * p;
        const int b = bMirrorPairs ? 7 - p : 2 * p + 1;
        const __m128 va = _mm_set1_ps(v[a]), vb = _mm_set1_ps(v[b]);
        lo[p] = _mm_add_ps(_mm_mul_ps(va, _mm_load_ps(basis[a])),
                           _mm_mul_ps(vb, _mm_load_ps(basis[b])));
        hi[p] = _mm_add_ps(_mm_mul_ps(va, _mm_load_ps(basis[a] + 4)),
                           _mm_mul_ps(vb, _mm_load_ps(basis[b] + 4)));
    }
    _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(lo[0], lo[1]), _mm_add_ps(lo[2], lo[3])));
    _mm_storeu_ps(out + 4, _mm_add_ps(_mm_add_ps(hi[0], hi[1]), _mm_add_ps(hi[2], hi[3])));
}

// The 16-point transforms: the 8-point transform of one half and, for the
// other, the product with the odd-half matrix, which gives the odd outputs
// (forward) or odd sums (inverse) directly.
void Forward16(float* out, const float* x) {
    alignas(16) float s[8], d[8], e[8];
    for (int j = 0; j < 8; j += 4) {
        const __m128 a = _mm_loadu_ps(x + j);
        const __m128 b = Reverse(_mm_loadu_ps(x + 12 - j));
        _mm_store_ps(s + j, _mm_add_ps(a, b));
        _mm_store_ps(d + j, _mm_sub_ps(a, b));
    }
    Product8(e, s, g_tables.fForward8, true);
    __m128 lo, hi;
    Product8Registers(lo, hi, d, g_tables.fOdd16);
    const __m128 e0 = _mm_load_ps(e), e1 = _mm_load_ps(e + 4);
    _mm_storeu_ps(out, _mm_unpacklo_ps(e0, lo));
    _mm_storeu_ps(out + 4, _mm_unpackhi_ps(e0, lo));
    _mm_storeu_ps(out + 8, _mm_unpacklo_ps(e1, hi));
    _mm_storeu_ps(out + 12, _mm_unpackhi_ps(e1, hi));
}

void Inverse16(float* out, const float* X) {
    alignas(16) float ev[8], od[8], e[8];
    for (int k = 0; k < 8; k += 4) {
        const __m128 a = _mm_loadu_ps(X + 2 * k);
        const __m128 b = _mm_loadu_ps(X + 2 * k + 4);
        _mm_store_ps(ev + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_store_ps(od + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    Product8(e, ev, g_tables.fInverse8, false);
    __m128 lo, hi;
    Product8Registers(lo, hi, od, g_tables.fOdd16);
    const __m128 e0 = _mm_load_ps(e), e1 = _mm_load_ps(e + 4);
    _mm_storeu_ps(out, _mm_add_ps(e0, lo));
    _mm_storeu_ps(out + 4, _mm_add_ps(e1, hi));
    _mm_storeu_ps(out + 12, Reverse(_mm_sub_ps(e0, lo)));
    _mm_storeu_ps(out + 8, Reverse(_mm_sub_ps(e1, hi)));
}

// p(0) := 2 p(0), p(k) := 2 p(k) - p(k - 1): the odd outputs from the
// half-size transform of the scaled differences. With q = 2p, p(k) =
// (-1)^k S(k), where S(k) is the sum over m <= k of (-1)^m q(m): a prefix
// sum. The SSE variant scales the differences with the doubled odd-angle
// table, so the half-size transform gives q itself (doubling is exact, and
// so is every step of a linear transform of doubled values). OddRecurrence
// yields the sums eight values at a time; within the eight they are formed
// apart from the running total, so that the only chain from one step to the
// next is a single addition.
class OddRecurrence {
public:
    // The next eight odd outputs from the next eight values of q.
    void Next(const float* q, __m128& a, __m128& b) {
        const __m128 sign = Sign();
        __m128 ra = _mm_xor_ps(_mm_loadu_ps(q), sign);
        __m128 rb = _mm_xor_ps(_mm_loadu_ps(q + 4), sign);
        ra = PrefixSum(ra);
        rb = _mm_add_ps(PrefixSum(rb), _mm_shuffle_ps(ra, ra, _MM_SHUFFLE(3, 3, 3, 3)));
        a = _mm_xor_ps(_mm_add_ps(ra, m_total), sign);
        b = _mm_xor_ps(_mm_add_ps(rb, m_total), sign);
        m_total = _mm_add_ps(m_total, _mm_shuffle_ps(rb, rb, _MM_SHUFFLE(3, 3, 3, 3)));
    }

private:
    static __m128 Sign() { return _mm_castsi128_ps(_mm_setr_epi32(0, INT32_MIN, 0, INT32_MIN)); }
    static __m128 PrefixSum(__m128 r) {
        r = _mm_add_ps(r, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(r), 4)));
        return _mm_add_ps(r, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(r), 8)));
    }
    __m128 m_total = _mm_setzero_ps();
};

// Forward transform of the N = 2^n values of x (consumed) into out, both
// contiguous. Each level works on contiguous halves and interleaves its even
// and odd outputs at the end, forming the odd ones from the half-size
// transform on the way, so that no level writes with a large stride.
void ForwardSse(float* out, float* x, int n) {
    if (n == 2) {
        _mm_storeu_ps(out, Forward4(x));
        return;
    }
    if (n == 3) {
        Product8(out, x, g_tables.fForward8, true);
        return;
    }
    if (n == 4) {
        Forward16(out, x);
        return;
    }
    const size_t nHalf = size_t{1} << (n - 1);
    const float* pCos = g_tables.pOddTwice[n - 1];
    for (size_t j = 0; j < nHalf; j += 4) {
        const __m128 a = _mm_loadu_ps(x + j);
        const __m128 b = Reverse(_mm_loadu_ps(x + 2 * nHalf - 4 - j));
        _mm_storeu_ps(out + j, _mm_add_ps(a, b));
        _mm_storeu_ps(out + nHalf + j, _mm_mul_ps(_mm_sub_ps(a, b), _mm_loadu_ps(pCos + j)));
    }
    ForwardSse(x, out, n - 1);
    ForwardSse(x + nHalf, out + nHalf, n - 1);
    OddRecurrence odd;
    for (size_t k = 0; k < nHalf; k += 8) {
        __m128 oa, ob;
        odd.Next(x + nHalf + k, oa, ob);
        const __m128 ea = _mm_loadu_ps(x + k);
        const __m128 eb = _mm_loadu_ps(x + k + 4);
        _mm_storeu_ps(out + 2 * k, _mm_unpacklo_ps(ea, oa));
        _mm_storeu_ps(out + 2 * k + 4, _mm_unpackhi_ps(ea, oa));
        _mm_storeu_ps(out + 2 * k + 8, _mm_unpacklo_ps(eb, ob));
        _mm_storeu_ps(out + 2 * k + 12, _mm_unpackhi_ps(eb, ob));
    }
}

// Inverse transform of the N = 2^n coefficients X (consumed) into out, both
// contiguous: the even coefficients by the half-size inverse, the odd ones
// scaled by the odd-angle table, by a half-size forward transform and the
// doubling recurrence; then the two halves' sum and difference.
void InverseSse(float* out, float* X, int n) {
    if (n == 2) {
        _mm_storeu_ps(out, Inverse4(X));
        return;
    }
    if (n == 3) {
        Product8(out, X, g_tables.fInverse8, false);
        return;
    }
    if (n == 4) {
        Inverse16(out, X);
        return;
    }
    const size_t nHalf = size_t{1} << (n - 1);
    const float* pCos = g_tables.pOddTwice[n - 1];
    for (size_t k = 0; k < nHalf; k += 4) {
        const __m128 a = _mm_loadu_ps(X + 2 * k);
        const __m128 b = _mm_loadu_ps(X + 2 * k + 4);
        _mm_storeu_ps(out + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(out + nHalf + k, _mm_mul_ps(odd, _mm_loadu_ps(pCos + k)));
    }
    InverseSse(X, out, n - 1);
    ForwardSse(X + nHalf, out + nHalf, n - 1);
    OddRecurrence odd;
    for (size_t j = 0; j < nHalf; j += 8) {
        __m128 oa, ob;
        odd.Next(X + nHalf + j, oa, ob);
        const __m128 ea = _mm_loadu_ps(X + j);
        const __m128 eb = _mm_loadu_ps(X + j + 4);
        _mm_storeu_ps(out + j, _mm_add_ps(ea, oa));
        _mm_storeu_ps(out + j + 4, _mm_add_ps(eb, ob));
        _mm_storeu_ps(out + 2 * nHalf - 4 - j, Reverse(_mm_sub_ps(ea, oa)));
        _mm_storeu_ps(out + 2 * nHalf - 8 - j, Reverse(_mm_sub_ps(eb, ob)));
    }
}

// ---------------------------------------------------------------------------
// The SSE variant with eight lanes where the processor has AVX2: every value
// goes through the same operations in the same order as in ForwardSse and
// InverseSse (the prefix sums stay four-lane sums joined by one addition), so
// the results are the same bits; the transforms of 16 points and fewer are
// the SSE ones.

#define QGX_TRANSFORM_AVX2 __attribute__((target("avx2")))

QGX_TRANSFORM_AVX2 inline __m256 Reverse8(__m256 v) {
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// OddRecurrence::Next on eight values in one register; *pTotal is the
// running total (zero at the start).
QGX_TRANSFORM_AVX2 inline __m256 OddNext8(const float* q, __m256* pTotal) {
    const __m256 sign = _mm256_castsi256_ps(
        _mm256_setr_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    __m256 r = _mm256_xor_ps(_mm256_loadu_ps(q), sign);
    // The two four-lane prefix sums.
    r = _mm256_add_ps(r, _mm256_castsi256_ps(_mm256_slli_si256(_mm256_castps_si256(r), 4)));
    r = _mm256_add_ps(r, _mm256_castsi256_ps(_mm256_slli_si256(_mm256_castps_si256(r), 8)));
    // The upper four take the last sum of the lower four.
    const __m256 joined = _mm256_add_ps(r, _mm256_permutevar8x32_ps(r, _mm256_set1_epi32(3)));
    r = _mm256_blend_ps(r, joined, 0xF0);
    const __m256 out = _mm256_xor_ps(_mm256_add_ps(r, *pTotal), sign);
    *pTotal = _mm256_add_ps(*pTotal, _mm256_permutevar8x32_ps(r, _mm256_set1_epi32(7)));
    return out;
}

// Two 16-point forward transforms at once, Forward16 of x1 into out1 in the
// lower four lanes of each register and of x2 into out2 in the upper four:
// each lane sees Forward16's operations in its order.
QGX_TRANSFORM_AVX2 inline __m256 Pair8(const float* p1, const float* p2) {
    return _mm256_set_m128(_mm_loadu_ps(p2), _mm_loadu_ps(p1));
}

// The products of rows a and b with entries a and b of two vectors (v0
// holds each one's entries 0 to 3 in its own four lanes, v1 entries 4 to 7),
// added as Product8 adds them.
template <int a, int b>
QGX_TRANSFORM_AVX2 inline void Product8PairTerm(__m256& l, __m256& h, __m256 v0, __m256 v1,
                                                const float (*basis)[8]) {
    constexpr int kA = (a & 3) * 0x55, kB = (b & 3) * 0x55;
    const __m256 va = _mm256_permute_ps(a < 4 ? v0 : v1, kA);
    const __m256 vb = _mm256_permute_ps(b < 4 ? v0 : v1, kB);
    auto row = [](const float* p) QGX_TRANSFORM_AVX2 {
        return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
    };
    l = _mm256_add_ps(_mm256_mul_ps(va, row(basis[a])), _mm256_mul_ps(vb, row(basis[b])));
    h = _mm256_add_ps(_mm256_mul_ps(va, row(basis[a] + 4)), _mm256_mul_ps(vb, row(basis[b] + 4)));
}

// Product8 (kMirror: rows i and 7 - i paired) or Product8Registers of two
// vectors at once, each in its own four lanes.
template <bool kMirror>
QGX_TRANSFORM_AVX2 inline void Product8Pair(__m256& lo, __m256& hi, __m256 v0, __m256 v1,
                                            const float (*basis)[8]) {
    __m256 l[4], h[4];
    Product8PairTerm<0, kMirror ? 7 : 1>(l[0], h[0], v0, v1, basis);
    Product8PairTerm<kMirror ? 1 : 2, kMirror ? 6 : 3>(l[1], h[1], v0, v1, basis);
    Product8PairTerm<kMirror ? 2 : 4, kMirror ? 5 : 5>(l[2], h[2], v0, v1, basis);
    Product8PairTerm<kMirror ? 3 : 6, kMirror ? 4 : 7>(l[3], h[3], v0, v1, basis);
    lo = _mm256_add_ps(_mm256_add_ps(l[0], l[1]), _mm256_add_ps(l[2], l[3]));
    hi = _mm256_add_ps(_mm256_add_ps(h[0], h[1]), _mm256_add_ps(h[2], h[3]));
}

QGX_TRANSFORM_AVX2 void Forward16Pair(float* out1, const float* x1, float* out2, const float* x2) {
    const __m256 a0 = Pair8(x1, x2), a1 = Pair8(x1 + 4, x2 + 4);
    const __m256 b0 = _mm256_permute_ps(Pair8(x1 + 12, x2 + 12), _MM_SHUFFLE(0, 1, 2, 3));
    const __m256 b1 = _mm256_permute_ps(Pair8(x1 + 8, x2 + 8), _MM_SHUFFLE(0, 1, 2, 3));
    const __m256 s0 = _mm256_add_ps(a0, b0), s1 = _mm256_add_ps(a1, b1);
    const __m256 d0 = _mm256_sub_ps(a0, b0), d1 = _mm256_sub_ps(a1, b1);
    __m256 e0, e1, lo, hi;
    Product8Pair<true>(e0, e1, s0, s1, g_tables.fForward8);
    Product8Pair<false>(lo, hi, d0, d1, g_tables.fOdd16);
    const __m256 r0 = _mm256_unpacklo_ps(e0, lo), r1 = _mm256_unpackhi_ps(e0, lo);
    const __m256 r2 = _mm256_unpacklo_ps(e1, hi), r3 = _mm256_unpackhi_ps(e1, hi);
    _mm_storeu_ps(out1, _mm256_castps256_ps128(r0));
    _mm_storeu_ps(out1 + 4, _mm256_castps256_ps128(r1));
    _mm_storeu_ps(out1 + 8, _mm256_castps256_ps128(r2));
    _mm_storeu_ps(out1 + 12, _mm256_castps256_ps128(r3));
    _mm_storeu_ps(out2, _mm256_extractf128_ps(r0, 1));
    _mm_storeu_ps(out2 + 4, _mm256_extractf128_ps(r1, 1));
    _mm_storeu_ps(out2 + 8, _mm256_extractf128_ps(r2, 1));
    _mm_storeu_ps(out2 + 12, _mm256_extractf128_ps(r3, 1));
}

QGX_TRANSFORM_AVX2 void ForwardAvx2(float* out, float* x, int n) {
    if (n <= 4) {
        ForwardSse(out, x, n);
        return;
    }
    const size_t nHalf = size_t{1} << (n - 1);
    const float* pCos = g_tables.pOddTwice[n - 1];
    for (size_t j = 0; j < nHalf; j += 8) {
        const __m256 a = _mm256_loadu_ps(x + j);
        const __m256 b = Reverse8(_mm256_loadu_ps(x + 2 * nHalf - 8 - j));
        _mm256_storeu_ps(out + j, _mm256_add_ps(a, b));
        _mm256_storeu_ps(out + nHalf + j,
                         _mm256_mul_ps(_mm256_sub_ps(a, b), _mm256_loadu_ps(pCos + j)));
    }
    if (n == 5) {
        Forward16Pair(x, out, x + nHalf, out + nHalf);
    } else {
        ForwardAvx2(x, out, n - 1);
        ForwardAvx2(x + nHalf, out + nHalf, n - 1);
    }
    __m256 total = _mm256_setzero_ps();
    for (size_t k = 0; k < nHalf; k += 8) {
        const __m256 o = OddNext8(x + nHalf + k, &total);
        const __m256 e = _mm256_loadu_ps(x + k);
        const __m256 lo = _mm256_unpacklo_ps(e, o), hi = _mm256_unpackhi_ps(e, o);
        _mm256_storeu_ps(out + 2 * k, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out + 2 * k + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
}

QGX_TRANSFORM_AVX2 void InverseAvx2(float* out, float* X, int n) {
    if (n <= 4) {
        InverseSse(out, X, n);
        return;
    }
    const size_t nHalf = size_t{1} << (n - 1);
    const float* pCos = g_tables.pOddTwice[n - 1];
    for (size_t k = 0; k < nHalf; k += 8) {
        const __m256 a = _mm256_loadu_ps(X + 2 * k);
        const __m256 b = _mm256_loadu_ps(X + 2 * k + 8);
        // Within each half: a0 a2 b0 b2 | a4 a6 b4 b6; then the 64-bit
        // pieces in order.
        const __m256d even = _mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
            _MM_SHUFFLE(3, 1, 2, 0));
        const __m256d odd = _mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
            _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_ps(out + k, _mm256_castpd_ps(even));
        _mm256_storeu_ps(out + nHalf + k,
                         _mm256_mul_ps(_mm256_castpd_ps(odd), _mm256_loadu_ps(pCos + k)));
    }
    InverseAvx2(X, out, n - 1);
    ForwardAvx2(X + nHalf, out + nHalf, n - 1);
    __m256 total = _mm256_setzero_ps();
    for (size_t j = 0; j < nHalf; j += 8) {
        const __m256 o = OddNext8(X + nHalf + j, &total);
        const __m256 e = _mm256_loadu_ps(X + j);
        _mm256_storeu_ps(out + j, _mm256_add_ps(e, o));
        _mm256_storeu_ps(out + 2 * nHalf - 8 - j, Reverse8(_mm256_sub_ps(e, o)));
    }
}

bool g_bWideTransformsOff = false;

bool HasAvx2() {
    static const bool s_bAvx2 = Platform::GetVectorExtensions().bAvx2;
    return s_bAvx2 && !g_bWideTransformsOff;
}

bool ValidSize(int n) {
    return n >= kMinLog && n <= kMaxLog;
}

// Library set-up builds the tables; a transform run before it builds them
// once here.
void EnsureTables() {
    static const bool s_bBuilt = [] {
        if (!g_tables.bBuilt) {
            vslBuildCosineTables();
        }
        return true;
    }();
    (void)s_bBuilt;
}

// ---------------------------------------------------------------------------
// Conversions: the value is clamped to the integer range first (so a value
// far outside it cannot wrap) and then rounded in the current rounding mode;
// both variants clamp NaN to the lower bound.

inline float Clamp(float f, float fLow, float fHigh) {
    if (!(f >= fLow)) {
        f = fLow;
    }
    if (f > fHigh) {
        f = fHigh;
    }
    return f;
}

inline __m128 ClampSse(__m128 v, __m128 low, __m128 high) {
    return _mm_min_ps(_mm_max_ps(v, low), high);
}

}  // namespace

bool vslSetWideTransformsForTesting(bool bOn) {
    g_bWideTransformsOff = !bOn;
    return Platform::GetVectorExtensions().bAvx2;
}

const float* vslOddAngleTable(int n) {
    if (!g_tables.bBuilt || n < 1 || n > kTables) {
        return nullptr;
    }
    return g_tables.pOdd[n];
}

void vslBuildCosineTables() {
    CosineTables& t = g_tables;
    t.dCosQuarter = static_cast<double>(std::cos(kPi / 4));
    t.dTwiceCosQuarter = t.dCosQuarter * 2;
    float* p = t.fOdd;
    for (int n = 1; n <= kTables; ++n) {
        const size_t nCount = size_t{1} << n;
        const double dStep = static_cast<double>(kPi / (2 * nCount));
        double dAngle = static_cast<double>(kPi / (4 * nCount));
        t.pOdd[n] = p;
        t.pOddTwice[n] = t.fOddTwice + (p - t.fOdd);
        for (size_t k = 0; k < nCount; ++k) {
            p[k] = static_cast<float>(std::cos(static_cast<long double>(dAngle)));
            t.fOddTwice[(p - t.fOdd) + k] = 2 * p[k];
            dAngle += dStep;
        }
        p += nCount;
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const long double f = std::cos(j * (2 * i + 1) * kPi / 8);
            t.fForward4[i][j] = static_cast<float>(j == 0 ? f * 0.5L : f);
            t.fInverse4[i][j] = static_cast<float>(std::cos((2 * j + 1) * i * kPi / 8));
        }
    }
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            const long double f = std::cos(j * (2 * i + 1) * kPi / 16);
            t.fForward8[i][j] = static_cast<float>(j == 0 ? f * 0.5L : f);
            t.fInverse8[i][j] = static_cast<float>(std::cos((2 * j + 1) * i * kPi / 16));
        }
    }
    for (int j = 0; j < 8; ++j) {
        for (int k = 0; k < 8; ++k) {
            t.fOdd16[j][k] = static_cast<float>(std::cos((2 * j + 1) * (2 * k + 1) * kPi / 32));
        }
    }
    t.bBuilt = true;
}

int32_t vslRoundFloatToInt(float value) {
    return _mm_cvtss_si32(_mm_set_ss(value));
}

int64_t vslRoundDoubleToInt64(double value) {
    return _mm_cvtsd_si64(_mm_set_sd(value));
}

void vslFloatToInt16(int16_t* pDst, int32_t nStep, const float* pSrc, uint32_t nCount) {
    uint32_t i = 0;
    if (IsSse()) {
        const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
        for (; i + 8 <= nCount; i += 8) {
            _mm_prefetch(reinterpret_cast<const char*>(pSrc + i + 32), _MM_HINT_NTA);
            const __m128i a = _mm_cvtps_epi32(ClampSse(_mm_loadu_ps(pSrc + i), low, high));
            const __m128i b = _mm_cvtps_epi32(ClampSse(_mm_loadu_ps(pSrc + i + 4), low, high));
            const __m128i v = _mm_packs_epi32(a, b);
            if (nStep == 1) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + i), v);
            } else {
                alignas(16) int16_t s[8];
                _mm_store_si128(reinterpret_cast<__m128i*>(s), v);
                for (int k = 0; k < 8; ++k) {
                    pDst[static_cast<ptrdiff_t>(i + k) * nStep] = s[k];
                }
            }
        }
    }
    for (; i < nCount; ++i) {
        pDst[static_cast<ptrdiff_t>(i) * nStep] =
            static_cast<int16_t>(vslRoundFloatToInt(Clamp(pSrc[i], -32768.0f, 32767.0f)));
    }
}

void vslFloatPairToInt16(int16_t* pDst, const float* pFirst, const float* pSecond,
                         uint32_t nCount) {
    uint32_t i = 0;
    if (IsSse()) {
        const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
        for (; i + 8 <= nCount; i += 8) {
            const __m128i a =
                _mm_packs_epi32(_mm_cvtps_epi32(ClampSse(_mm_loadu_ps(pFirst + i), low, high)),
                                _mm_cvtps_epi32(ClampSse(_mm_loadu_ps(pFirst + i + 4), low, high)));
            const __m128i b = _mm_packs_epi32(
                _mm_cvtps_epi32(ClampSse(_mm_loadu_ps(pSecond + i), low, high)),
                _mm_cvtps_epi32(ClampSse(_mm_loadu_ps(pSecond + i + 4), low, high)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + 2 * i), _mm_unpacklo_epi16(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + 2 * i + 8),
                             _mm_unpackhi_epi16(a, b));
        }
    }
    for (; i < nCount; ++i) {
        pDst[2 * i] =
            static_cast<int16_t>(vslRoundFloatToInt(Clamp(pFirst[i], -32768.0f, 32767.0f)));
        pDst[2 * i + 1] =
            static_cast<int16_t>(vslRoundFloatToInt(Clamp(pSecond[i], -32768.0f, 32767.0f)));
    }
}

void vslUint8ToFloat(float* pDst, const uint8_t* pSrc, uint32_t nCount) {
    uint32_t i = 0;
    if (IsSse()) {
        const __m128i zero = _mm_setzero_si128();
        for (; i + 8 <= nCount; i += 8) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + i));
            const __m128i w = _mm_unpacklo_epi8(b, zero);
            _mm_storeu_ps(pDst + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, zero)));
            _mm_storeu_ps(pDst + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(w, zero)));
        }
    }
    for (; i < nCount; ++i) {
        pDst[i] = static_cast<float>(pSrc[i]);
    }
}

void vslInt8ToFloat(float* pDst, const int8_t* pSrc, uint32_t nCount) {
    uint32_t i = 0;
    if (IsSse()) {
        for (; i + 8 <= nCount; i += 8) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc + i));
            // Bytes into the high end of each lane, then shifted down with sign.
            const __m128i w = _mm_unpacklo_epi8(b, b);
            const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(w, w), 24);
            const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(w, w), 24);
            _mm_storeu_ps(pDst + i, _mm_cvtepi32_ps(lo));
            _mm_storeu_ps(pDst + i + 4, _mm_cvtepi32_ps(hi));
        }
    }
    for (; i < nCount; ++i) {
        pDst[i] = static_cast<float>(pSrc[i]);
    }
}

namespace {

// Eight floats rounded and saturated to 16-bit lanes, clamped first.
inline __m128i EightToWords(const float* p, __m128 low, __m128 high) {
    const __m128i a = _mm_cvtps_epi32(ClampSse(_mm_loadu_ps(p), low, high));
    const __m128i b = _mm_cvtps_epi32(ClampSse(_mm_loadu_ps(p + 4), low, high));
    return _mm_packs_epi32(a, b);
}

inline void StreamEight(void* p, __m128i v) {
    _mm_stream_si64(static_cast<long long*>(p), _mm_cvtsi128_si64(v));
}

}  // namespace

void vslFloatToUint8(uint8_t* pDst, const float* pSrc, uint32_t nCount) {
    uint32_t i = 0;
    if (IsSse() && nCount >= 8) {
        const __m128 low = _mm_setzero_ps(), high = _mm_set1_ps(255.0f);
        for (; i + 8 <= nCount; i += 8) {
            _mm_prefetch(reinterpret_cast<const char*>(pSrc + i + 32), _MM_HINT_NTA);
            const __m128i w = EightToWords(pSrc + i, low, high);
            StreamEight(pDst + i, _mm_packus_epi16(w, w));
        }
        _mm_sfence();
    }
    for (; i < nCount; ++i) {
        pDst[i] = static_cast<uint8_t>(vslRoundFloatToInt(Clamp(pSrc[i], 0.0f, 255.0f)));
    }
}

void vslFloatToInt8(int8_t* pDst, const float* pSrc, uint32_t nCount) {
    uint32_t i = 0;
    if (IsSse() && nCount >= 8) {
        const __m128 low = _mm_set1_ps(-128.0f), high = _mm_set1_ps(127.0f);
        for (; i + 8 <= nCount; i += 8) {
            _mm_prefetch(reinterpret_cast<const char*>(pSrc + i + 32), _MM_HINT_NTA);
            const __m128i w = EightToWords(pSrc + i, low, high);
            StreamEight(pDst + i, _mm_packs_epi16(w, w));
        }
        _mm_sfence();
    }
    for (; i < nCount; ++i) {
        pDst[i] = static_cast<int8_t>(vslRoundFloatToInt(Clamp(pSrc[i], -128.0f, 127.0f)));
    }
}

void vslScaleFloats(float* pBuffer, float fFactor, uint32_t nCount) {
    uint32_t i = 0;
    if (IsSse()) {
        const __m128 f = _mm_set1_ps(fFactor);
        for (; i + 8 <= nCount; i += 8) {
            _mm_storeu_ps(pBuffer + i, _mm_mul_ps(_mm_loadu_ps(pBuffer + i), f));
            _mm_storeu_ps(pBuffer + i + 4, _mm_mul_ps(_mm_loadu_ps(pBuffer + i + 4), f));
        }
    }
    for (; i < nCount; ++i) {
        pBuffer[i] *= fFactor;
    }
}

void vslMultiplyFloats(float* pDst, const float* pSrc, uint32_t nCount) {
    uint32_t i = 0;
    if (IsSse()) {
        for (; i + 8 <= nCount; i += 8) {
            _mm_storeu_ps(pDst + i, _mm_mul_ps(_mm_loadu_ps(pDst + i), _mm_loadu_ps(pSrc + i)));
            _mm_storeu_ps(pDst + i + 4,
                          _mm_mul_ps(_mm_loadu_ps(pDst + i + 4), _mm_loadu_ps(pSrc + i + 4)));
        }
    }
    for (; i < nCount; ++i) {
        pDst[i] *= pSrc[i];
    }
}

int32_t vslForwardDCT(float* pDst, int32_t nDstStep, float* pSrc, float* pWork, int32_t n) {
    const int32_t nStep = nDstStep;
    if (!ValidSize(n) || nStep < 1) {
        return 0;
    }
    EnsureTables();
    const size_t nCount = size_t{1} << n;
    if (IsSse()) {
        void (*pForward)(float*, float*, int) = HasAvx2() ? ForwardAvx2 : ForwardSse;
        if (nDstStep == 1) {
            pForward(pDst, pSrc, n);
            return 1;
        }
        pForward(pWork, pSrc, n);
        for (size_t k = 0; k < nCount; ++k) {
            pDst[static_cast<ptrdiff_t>(k) * nDstStep] = pWork[k];
        }
        return 1;
    }
    // Extended-precision copies of the source and the outputs.
    std::unique_ptr<Ext[]> buffer(new Ext[3 * nCount]);
    Ext* x = buffer.get();
    Ext* out = x + nCount;
    Ext* work = out + nCount;
    for (size_t i = 0; i < nCount; ++i) {
        x[i] = pSrc[i];
    }
    ForwardExt(out, 1, x, work, n);
    for (size_t k = 0; k < nCount; ++k) {
        pDst[static_cast<ptrdiff_t>(k) * nDstStep] = static_cast<float>(out[k]);
    }
    return 1;
}

int32_t vslInverseDCT(float* pDst, float* pSrc, int32_t nSrcStep, float* pWork, int32_t n) {
    const int32_t nStep = nSrcStep;
    if (!ValidSize(n) || nStep < 1) {
        return 0;
    }
    EnsureTables();
    const size_t nCount = size_t{1} << n;
    if (IsSse()) {
        // The source is kept: its coefficients are gathered into the work
        // buffer, which the transform consumes.
        const ptrdiff_t s = nSrcStep;
        if (s == 1) {
            std::memmove(pWork, pSrc, nCount * sizeof(float));
        } else {
            for (size_t k = 0; k < nCount; k += 4) {
                const float* p = pSrc + static_cast<ptrdiff_t>(k) * s;
                _mm_storeu_ps(pWork + k, _mm_setr_ps(p[0], p[s], p[2 * s], p[3 * s]));
            }
        }
        (HasAvx2() ? InverseAvx2 : InverseSse)(pDst, pWork, n);
        return 1;
    }
    std::unique_ptr<Ext[]> buffer(new Ext[3 * nCount]);
    Ext* X = buffer.get();
    Ext* out = X + nCount;
    Ext* work = out + nCount;
    for (size_t k = 0; k < nCount; ++k) {
        X[k] = pSrc[static_cast<ptrdiff_t>(k) * nSrcStep];
    }
    InverseExt(out, X, 1, work, n);
    for (size_t i = 0; i < nCount; ++i) {
        pDst[i] = static_cast<float>(out[i]);
    }
    return 1;
}
