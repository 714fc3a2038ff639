// The x87 and SSE sets of the vector and matrix routines.
//
// The x87 set evaluates every multi-term expression in extended precision
// (long double, which is the x87 format here) and rounds once when it stores
// a float; the SSE set rounds every product and sum to single precision.
// Where the order of a three-term sum is part of a routine's contract, it is
// written out explicitly.
#include "common/kernels/vsl_math_routines.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"
#include "common/system/s_system_info.h"
#include "platform/core/cpu.h"

// Implements two interchangeable sets of in-place vector, matrix and point routines, collects each
// set into a constant table of function pointers, and copies one of them into this global table.
// The table starts zeroed, so vslSelectMathRoutines has to run before anything is called through
// it. Vectors are three packed floats, matrices are three rows of four floats with the 3x3 part in
// the first three columns, and points in arrays lie four floats apart. The sets share signatures,
// but they differ in rounding and, for some routines, in what happens to the fourth column.
VSLMathRoutines VSLMathRoutineTable = {};

namespace {

using Ext = long double;

// A float is tiny when its bit pattern, read as unsigned, is at most that of
// the smallest normal float: zero and denormals.
inline bool IsTiny(float f) {
    uint32_t n;
    std::memcpy(&n, &f, 4);
    // A set sign bit makes the pattern large, so a negative value does not count as tiny, and
    // neither does NaN. The callers pass lengths and squared lengths.
    return n <= 0x00800000u;
}

// Flipping the bit negates zeros, infinities and NaNs as well, with no arithmetic and no rounding:
// +0 becomes -0.
inline float FlipSign(float f) {
    uint32_t n;
    std::memcpy(&n, &f, 4);
    n ^= 0x80000000u;
    std::memcpy(&f, &n, 4);
    return f;
}

// Bit pattern of a float as an ordered integer: negative values have every bit
// but the sign inverted, so -0 orders below +0.
inline int32_t OrderedBits(float f) {
    int32_t n;
    std::memcpy(&n, &f, 4);
    // For example, -0 (0x80000000) becomes 0xFFFFFFFF, which is -1 and so lies just below +0. -1.0
    // becomes 0xC07FFFFF and -2.0 becomes 0xBFFFFFFF, which is smaller, as it should be.
    return n < 0 ? static_cast<int32_t>(static_cast<uint32_t>(n) ^ 0x7FFFFFFFu) : n;
}

// ---------------------------------------------------------------------------
// x87 set

namespace x87 {

void NegateVector(float* v) {
    for (int i = 0; i < 3; ++i) {
        v[i] = FlipSign(v[i]);
    }
}

void AddVector(float* a, const float* b) {
    for (int i = 0; i < 3; ++i) {
        a[i] = static_cast<float>(static_cast<Ext>(a[i]) + b[i]);
    }
}

void SubtractVector(float* a, const float* b) {
    for (int i = 0; i < 3; ++i) {
        a[i] = static_cast<float>(static_cast<Ext>(a[i]) - b[i]);
    }
}

void ScaleVector(float* a, float s) {
    for (int i = 0; i < 3; ++i) {
        a[i] = static_cast<float>(static_cast<Ext>(a[i]) * s);
    }
}

// Divides each component separately instead of multiplying by a reciprocal, so there is one
// rounding per component. A zero s is not tested: the results are then infinities, or NaN for 0/0.
void DivideVector(float* a, float s) {
    for (int i = 0; i < 3; ++i) {
        a[i] = static_cast<float>(static_cast<Ext>(a[i]) / s);
    }
}

// Returns the sum unrounded, so VectorLength and NormalizeVector take the root in extended
// precision. The order, y last, matches SumYZX in the SSE set.
inline Ext SquaredLength(const float* v) {
    const Ext x = v[0], y = v[1], z = v[2];
    return (x * x + z * z) + y * y;
}

void VectorLength(float* out, const float* v) {
    *out = static_cast<float>(std::sqrt(SquaredLength(v)));
}

void CrossProduct(float* a, const float* b) {
    // All six components are read before a is written, since each result needs two components of
    // the old a.
    const Ext ax = a[0], ay = a[1], az = a[2];
    const Ext bx = b[0], by = b[1], bz = b[2];
    a[0] = static_cast<float>(ay * bz - az * by);
    a[1] = static_cast<float>(az * bx - ax * bz);
    a[2] = static_cast<float>(ax * by - ay * bx);
}

void DotProduct(float* out, const float* a, const float* b) {
    const Ext x = static_cast<Ext>(a[0]) * b[0];
    const Ext y = static_cast<Ext>(a[1]) * b[1];
    const Ext z = static_cast<Ext>(a[2]) * b[2];
    *out = static_cast<float>(x + (y + z));
}

void NormalizeVector(float* v) {
    const Ext sq = SquaredLength(v);
    // The test is on the squared length rounded to float, so vectors of length up to about 2^-63
    // are left as they are. This also keeps a zero vector from being divided by zero.
    if (IsTiny(static_cast<float>(sq))) {
        return;
    }
    const Ext r = 1.0L / std::sqrt(sq);
    for (int i = 0; i < 3; ++i) {
        v[i] = static_cast<float>(v[i] * r);
    }
}

void NegateMatrix(float* m) {
    for (int i = 0; i < 12; ++i) {
        m[i] = FlipSign(m[i]);
    }
}

// Goes row by row through AddVector, so the fourth float of each row is neither read nor written.
// SubtractMatrix and ScaleMatrix below work the same way.
void AddMatrix(float* a, const float* b) {
    for (int r = 0; r < 3; ++r) {
        AddVector(a + 4 * r, b + 4 * r);
    }
}

void SubtractMatrix(float* a, const float* b) {
    for (int r = 0; r < 3; ++r) {
        SubtractVector(a + 4 * r, b + 4 * r);
    }
}

void ScaleMatrix(float* a, float s) {
    for (int r = 0; r < 3; ++r) {
        ScaleVector(a + 4 * r, s);
    }
}

// Widens the element on return, so the products and differences built from it in the determinant,
// inverse and matrix product are evaluated in extended precision.
inline Ext E(const float* m, int r, int c) {
    return m[4 * r + c];
}

// Expands along row 0. The minus sign of the middle cofactor is already folded into the order of
// its two products, which is why all three terms are added.
inline Ext Determinant(const float* m) {
    const Ext first = E(m, 0, 0) * (E(m, 1, 1) * E(m, 2, 2) - E(m, 1, 2) * E(m, 2, 1));
    const Ext second = E(m, 0, 1) * (E(m, 1, 2) * E(m, 2, 0) - E(m, 1, 0) * E(m, 2, 2));
    const Ext third = E(m, 0, 2) * (E(m, 1, 0) * E(m, 2, 1) - E(m, 1, 1) * E(m, 2, 0));
    return first + (second + third);
}

void MatrixDeterminant(float* out, const float* m) {
    *out = static_cast<float>(Determinant(m));
}

void InvertMatrix(float* out, const float* m) {
    // A zero determinant is not tested: the reciprocal becomes infinite and the results come out
    // as infinities or NaN.
    const Ext r = 1.0L / Determinant(m);
    // The adjugate, that is, the cofactors already transposed. It is complete before out is
    // written, so out may be m itself. For a diagonal matrix (2, 4, 5), adj[0][0] is 20 and the
    // determinant 40, giving 0.5.
    const Ext adj[3][3] = {
        {E(m, 1, 1) * E(m, 2, 2) - E(m, 1, 2) * E(m, 2, 1),
         E(m, 2, 1) * E(m, 0, 2) - E(m, 2, 2) * E(m, 0, 1),
         E(m, 0, 1) * E(m, 1, 2) - E(m, 0, 2) * E(m, 1, 1)},
        {E(m, 1, 2) * E(m, 2, 0) - E(m, 1, 0) * E(m, 2, 2),
         E(m, 2, 2) * E(m, 0, 0) - E(m, 2, 0) * E(m, 0, 2),
         E(m, 0, 2) * E(m, 1, 0) - E(m, 0, 0) * E(m, 1, 2)},
        {E(m, 1, 0) * E(m, 2, 1) - E(m, 1, 1) * E(m, 2, 0),
         E(m, 2, 0) * E(m, 0, 1) - E(m, 2, 1) * E(m, 0, 0),
         E(m, 0, 0) * E(m, 1, 1) - E(m, 0, 1) * E(m, 1, 0)},
    };
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Only columns 0 to 2 are stored; the fourth float of each row of out keeps its old
            // value.
            out[4 * i + j] = static_cast<float>(adj[i][j] * r);
        }
    }
}

// Rotates columns i and j of every row: (u, w) := (u c - w s, u s + w c).
inline void RotateColumns(float* m, int i, int j, float s, float c) {
    for (int r = 0; r < 3; ++r) {
        // Both old values are needed for both results, so they are loaded before either store.
        // With s = 1 and c = 0, (u, w) becomes (-w, u).
        const Ext u = m[4 * r + i], w = m[4 * r + j];
        m[4 * r + i] = static_cast<float>(u * c - w * s);
        m[4 * r + j] = static_cast<float>(u * s + w * c);
    }
}

void RotateMatrixColumnsYZ(float* m, float s, float c) {
    RotateColumns(m, 1, 2, s, c);
}
void RotateMatrixColumnsXZ(float* m, float s, float c) {
    RotateColumns(m, 0, 2, s, c);
}

// Turns the opposite way from RotateColumns(m, 0, 1, s, c): with s = 1 and c = 0, (x, y) becomes
// (y, -x). It equals RotateColumns with the column indices given as 1, 0.
void RotateMatrixColumnsXY(float* m, float s, float c) {
    for (int r = 0; r < 3; ++r) {
        const Ext x = m[4 * r], y = m[4 * r + 1];
        m[4 * r] = static_cast<float>(x * c + y * s);
        m[4 * r + 1] = static_cast<float>(y * c - x * s);
    }
}

// Rotates columns Y and Z by the elevation of v, then X and Z by its heading. For v = (3, 12, 4),
// h is 5 and l is 13; the sine and cosine are -12/13 and 5/13, then -3/5 and 4/5. A row (0, 0, 1)
// becomes (0, 12/13, 5/13) and then (3/13, 12/13, 4/13), the direction of v.
void AlignMatrixToDirection(float* m, const float* v) {
    const Ext x = v[0], y = v[1], z = v[2];
    const float h = static_cast<float>(std::sqrt(x * x + z * z));
    const float l = static_cast<float>(std::sqrt((x * x + z * z) + y * y));
    if (!IsTiny(l)) {
        RotateMatrixColumnsYZ(m, static_cast<float>(-y / l),
                              static_cast<float>(h / static_cast<Ext>(l)));
    }
    // A v along the Y axis has h = 0 and no heading, so only the first rotation is applied. A zero
    // v leaves m unchanged.
    if (!IsTiny(h)) {
        RotateMatrixColumnsXZ(m, static_cast<float>(-x / h), static_cast<float>(z / h));
    }
}

// Undoes AlignMatrixToDirection, up to rounding: the same two rotations with opposite sines, in
// reverse order. For v = (3, 12, 4), a row equal to v becomes (0, 12, 5) and then (0, 0, 13).
void AlignMatrixFromDirection(float* m, const float* v) {
    const Ext x = v[0], y = v[1], z = v[2];
    const float h = static_cast<float>(std::sqrt(x * x + z * z));
    const float l = static_cast<float>(std::sqrt((x * x + z * z) + y * y));
    if (!IsTiny(h)) {
        RotateMatrixColumnsXZ(m, static_cast<float>(x / h), static_cast<float>(z / h));
    }
    if (!IsTiny(l)) {
        RotateMatrixColumnsYZ(m, static_cast<float>(y / l),
                              static_cast<float>(h / static_cast<Ext>(l)));
    }
}

void ScaleMatrixColumns(float* m, const float* v) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m[4 * r + c] = static_cast<float>(static_cast<Ext>(m[4 * r + c]) * v[c]);
        }
    }
}

// out := a x b for the 3x3 parts; out may be neither a nor b.
inline void Product(float* out, const float* a, const float* b) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const Ext first = E(a, r, 0) * E(b, 0, c);
            const Ext second = E(a, r, 1) * E(b, 1, c);
            const Ext third = E(a, r, 2) * E(b, 2, c);
            out[4 * r + c] = static_cast<float>(third + (second + first));
        }
    }
}

// Computes b := a x b. Both operands are copied first because Product writes b while it is still
// reading them, and a may overlap b. The fourth column of b is kept.
void MultiplyMatrixInto(const float* a, float* b) {
    float copy[12];
    std::memcpy(copy, b, sizeof(copy));
    float aa[12];
    std::memcpy(aa, a, sizeof(aa));
    Product(b, aa, copy);
}

// Computes a := a x b. Only a is copied, and Product reads b while writing a, so b has to be a
// different matrix. The fourth column of a is kept.
void MultiplyMatrix(float* a, const float* b) {
    float old[12];
    std::memcpy(old, a, sizeof(old));
    Product(a, old, b);
}

// The translation t is optional; null means none. It is added before the single rounding to float,
// and the fourth column of m plays no part.
inline void TransformAffine(float* out, const float* m, const float* v, const float* t) {
    const Ext x = v[0], y = v[1], z = v[2];
    for (int r = 0; r < 3; ++r) {
        Ext sum = E(m, r, 2) * z + (E(m, r, 1) * y + E(m, r, 0) * x);
        if (t != nullptr) {
            sum += t[r];
        }
        out[r] = static_cast<float>(sum);
    }
}

void TransformVector(const float* m, float* v) {
    float out[3];
    TransformAffine(out, m, v, nullptr);
    std::memcpy(v, out, sizeof(out));
}

void TransformPoints(const float* m, float* dst, const float* src, const float* t, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // Each point is finished in a local before it is stored, so dst may be the same array as
        // src. The fourth source float is not read, and the fourth output float is set to zero.
        float out[3];
        TransformAffine(out, m, src + 4 * i, t);
        dst[4 * i] = out[0];
        dst[4 * i + 1] = out[1];
        dst[4 * i + 2] = out[2];
        dst[4 * i + 3] = 0.0f;
    }
}

template <bool kMinimum>
void Extreme(float* out, const float* points, uint32_t count) {
    // With no points, out is left untouched. Otherwise it receives four floats, the last one zero.
    if (count == 0) {
        return;
    }
    float best[3] = {points[0], points[1], points[2]};
    for (uint32_t i = 1; i < count; ++i) {
        for (int c = 0; c < 3; ++c) {
            const float f = points[4 * i + c];
            // Compares bit patterns rather than floats, so -0 is smaller than +0 and NaNs have a
            // fixed place: a positive NaN ranks above infinity and wins a maximum.
            if (kMinimum ? OrderedBits(f) < OrderedBits(best[c])
                         : OrderedBits(f) > OrderedBits(best[c])) {
                best[c] = f;
            }
        }
    }
    out[0] = best[0];
    out[1] = best[1];
    out[2] = best[2];
    out[3] = 0.0f;
}

void MinimumPoint(float* out, const float* points, uint32_t count) {
    Extreme<true>(out, points, count);
}
void MaximumPoint(float* out, const float* points, uint32_t count) {
    Extreme<false>(out, points, count);
}

}  // namespace x87

// ---------------------------------------------------------------------------
// SSE set

namespace sse {

// Reads exactly 12 bytes, so v need not have a fourth float behind it. Lane 3 of the result is
// zero, which several routines below rely on.
inline __m128 Load3(const float* v) {
    const __m128 xy = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(v)));
    return _mm_movelh_ps(xy, _mm_load_ss(v + 2));
}

// Writes exactly 12 bytes and drops lane 3, so whatever follows the three floats in memory
// survives.
inline void Store3(float* v, __m128 a) {
    _mm_store_sd(reinterpret_cast<double*>(v), _mm_castps_pd(a));
    _mm_store_ss(v + 2, _mm_movehl_ps(a, a));
}

// Loads the whole row, fourth column included, without requiring alignment. SSE matrix routines
// that store through SetRow therefore have to mask lane 3 where the fourth column must be kept.
inline __m128 Row(const float* m, int r) {
    return _mm_loadu_ps(m + 4 * r);
}
inline void SetRow(float* m, int r, __m128 a) {
    _mm_storeu_ps(m + 4 * r, a);
}

// Takes the source lanes lowest first, while _MM_SHUFFLE wants the highest first, hence the
// reversed arguments. Shuffle<1, 2, 0, 3> turns (x, y, z, w) into (y, z, x, w).
template <int a, int b, int c, int d>
inline __m128 Shuffle(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(d, c, b, a));
}

inline __m128 SignMask() {
    return _mm_set1_ps(-0.0f);
}

// Keeps lanes of a where mask is all ones, lanes of b elsewhere.
inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

inline __m128 LaneMask(bool x, bool y, bool z, bool w) {
    // _mm_set_epi32 also takes the highest lane first. An integer -1 has every bit set, which is
    // what the and/andnot steps in Select need.
    const __m128i m = _mm_set_epi32(w ? -1 : 0, z ? -1 : 0, y ? -1 : 0, x ? -1 : 0);
    return _mm_castsi128_ps(m);
}

void NegateVector(float* v) {
    Store3(v, _mm_xor_ps(Load3(v), SignMask()));
}
void AddVector(float* a, const float* b) {
    Store3(a, _mm_add_ps(Load3(a), Load3(b)));
}
void SubtractVector(float* a, const float* b) {
    Store3(a, _mm_sub_ps(Load3(a), Load3(b)));
}
void ScaleVector(float* a, float s) {
    Store3(a, _mm_mul_ps(Load3(a), _mm_set1_ps(s)));
}
void DivideVector(float* a, float s) {
    Store3(a, _mm_div_ps(Load3(a), _mm_set1_ps(s)));
}

// y + (z + x) of the lanes of p, in lane 0.
inline __m128 SumYZX(__m128 p) {
    // The _ss additions work on lane 0 only. The upper lanes of the result are leftovers, so
    // callers must store, extract or broadcast lane 0.
    const __m128 zx = _mm_add_ss(Shuffle<2, 2, 2, 2>(p), p);
    return _mm_add_ss(Shuffle<1, 1, 1, 1>(p), zx);
}

inline __m128 SquaredLength(__m128 v) {
    return SumYZX(_mm_mul_ps(v, v));
}

void VectorLength(float* out, const float* v) {
    _mm_store_ss(out, _mm_sqrt_ss(SquaredLength(Load3(v))));
}

// (a.y b.z - a.z b.y, a.z b.x - a.x b.z, a.x b.y - a.y b.x)
inline __m128 Cross(__m128 a, __m128 b) {
    const __m128 l = _mm_mul_ps(Shuffle<1, 2, 0, 3>(a), Shuffle<2, 0, 1, 3>(b));
    const __m128 r = _mm_mul_ps(Shuffle<2, 0, 1, 3>(a), Shuffle<1, 2, 0, 3>(b));
    return _mm_sub_ps(l, r);
}

void CrossProduct(float* a, const float* b) {
    Store3(a, Cross(Load3(a), Load3(b)));
}

void DotProduct(float* out, const float* a, const float* b) {
    _mm_store_ss(out, SumYZX(_mm_mul_ps(Load3(a), Load3(b))));
}

void NormalizeVector(float* v) {
    const __m128 a = Load3(v);
    const __m128 sq = SquaredLength(a);
    if (IsTiny(_mm_cvtss_f32(sq))) {
        return;
    }
    const __m128 len = _mm_sqrt_ss(sq);
    // The root exists only in lane 0, so it is broadcast before the division. Unlike the x87 form,
    // this divides by the length instead of multiplying by a reciprocal.
    Store3(v, _mm_div_ps(a, Shuffle<0, 0, 0, 0>(len)));
}

void NegateMatrix(float* m) {
    for (int r = 0; r < 3; ++r) {
        SetRow(m, r, _mm_xor_ps(Row(m, r), SignMask()));
    }
}

// Works on whole rows, so the fourth column is added too, whereas the x87 form leaves it alone.
// The same holds for SubtractMatrix and ScaleMatrix below.
void AddMatrix(float* a, const float* b) {
    for (int r = 0; r < 3; ++r) {
        SetRow(a, r, _mm_add_ps(Row(a, r), Row(b, r)));
    }
}

void SubtractMatrix(float* a, const float* b) {
    for (int r = 0; r < 3; ++r) {
        SetRow(a, r, _mm_sub_ps(Row(a, r), Row(b, r)));
    }
}

void ScaleMatrix(float* a, float s) {
    const __m128 f = _mm_set1_ps(s);
    for (int r = 0; r < 3; ++r) {
        SetRow(a, r, _mm_mul_ps(Row(a, r), f));
    }
}

// second + (third + first) of the lanes of p, in lane 0.
inline __m128 SumSecondThirdFirst(__m128 p) {
    const __m128 tf = _mm_add_ss(Shuffle<2, 2, 2, 2>(p), p);
    return _mm_add_ss(Shuffle<1, 1, 1, 1>(p), tf);
}

// Lane r of the result: the determinant's r-th term m0r times its cofactor.
inline __m128 Determinant(const float* m, __m128* pCofactor) {
    // Row 1 x row 2 holds the cofactors of row 0. It is handed back on request because
    // InvertMatrix needs the same vector as the first column of its adjugate.
    const __m128 cof = Cross(Row(m, 1), Row(m, 2));
    if (pCofactor != nullptr) {
        *pCofactor = cof;
    }
    return SumSecondThirdFirst(_mm_mul_ps(Row(m, 0), cof));
}

void MatrixDeterminant(float* out, const float* m) {
    _mm_store_ss(out, Determinant(m, nullptr));
}

void InvertMatrix(float* out, const float* m) {
    __m128 c0;
    const __m128 det = Determinant(m, &c0);
    // The reciprocal is rounded to float before it multiplies the adjugate. It is broadcast
    // because only lane 0 holds the determinant; a zero determinant gives infinity here.
    const __m128 r = Shuffle<0, 0, 0, 0>(_mm_div_ss(_mm_set_ss(1.0f), det));
    // Columns of the adjugate: row1 x row2, row2 x row0, row0 x row1.
    __m128 c1 = Cross(Row(m, 2), Row(m, 0));
    __m128 c2 = Cross(Row(m, 0), Row(m, 1));
    c0 = _mm_mul_ps(c0, r);
    c1 = _mm_mul_ps(c1, r);
    c2 = _mm_mul_ps(c2, r);
    __m128 c3 = _mm_setzero_ps();
    // Turns the three columns into rows, and the zero c3 becomes their fourth lane. The fourth
    // column of out is thus set to zero, not kept as in the x87 form. All reads of m are done by
    // now, so out may be m.
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    const __m128 keep = LaneMask(true, true, true, false);
    SetRow(out, 0, _mm_and_ps(c0, keep));
    SetRow(out, 1, _mm_and_ps(c1, keep));
    SetRow(out, 2, _mm_and_ps(c2, keep));
}

// For every row, lanes i and j: (u, w) := (u c - w s, u s + w c); the other
// lanes keep their values.
template <int i, int j>
void RotateColumns(float* m, float s, float c) {
    const __m128 vs = _mm_set1_ps(s);
    const __m128 vc = _mm_set1_ps(c);
    const __m128 lanes = LaneMask(i == 0 || j == 0, i == 1 || j == 1, i == 2 || j == 2, false);
    for (int r = 0; r < 3; ++r) {
        const __m128 row = Row(m, r);
        float f[4];
        _mm_storeu_ps(f, row);
        // u in lane i and w in lane j, swapped into the other lane.
        float g[4] = {f[0], f[1], f[2], f[3]};
        // For i = 1 and j = 2, row (x, y, z, w) gives swapped (x, z, y, w). Lane 1 of diff is then
        // y c - z s and lane 2 of sum is z c + y s, the two values wanted.
        g[i] = f[j];
        g[j] = f[i];
        const __m128 swapped = _mm_loadu_ps(g);
        // lane i: u c - w s; lane j: w c + u s
        const __m128 uc = _mm_mul_ps(row, vc);
        const __m128 ws = _mm_mul_ps(swapped, vs);
        const __m128 diff = _mm_sub_ps(uc, ws);
        const __m128 sum = _mm_add_ps(ws, uc);
        const __m128 pick = LaneMask(i == 0, i == 1, i == 2, false);
        const __m128 result = Select(pick, diff, sum);
        // Lanes outside the pair also went through the arithmetic, so they are restored from the
        // original row; lane 3 is among them.
        SetRow(m, r, Select(lanes, result, row));
    }
}

void RotateMatrixColumnsYZ(float* m, float s, float c) {
    RotateColumns<1, 2>(m, s, c);
}
void RotateMatrixColumnsXZ(float* m, float s, float c) {
    RotateColumns<0, 2>(m, s, c);
}
// (x, y) := (x c + y s, y c - x s) is the rotation of lanes (y, x) above.
void RotateMatrixColumnsXY(float* m, float s, float c) {
    RotateColumns<1, 0>(m, s, c);
}

// h = length of (x, 0, z) and l = length of v, single precision.
inline void Lengths(const float* v, float* h, float* l) {
    const __m128 a = Load3(v);
    const __m128 sq = _mm_mul_ps(a, a);
    // The x and z part is computed once and used for both lengths. For v = (3, 12, 4) the squares
    // are (9, 144, 16), so xz is 25, h is 5 and l is the root of 169, which is 13.
    const __m128 xz = _mm_add_ss(Shuffle<2, 2, 2, 2>(sq), sq);
    *h = _mm_cvtss_f32(_mm_sqrt_ss(xz));
    *l = _mm_cvtss_f32(_mm_sqrt_ss(_mm_add_ss(Shuffle<1, 1, 1, 1>(sq), xz)));
}

inline float Div(float a, float b) {
    return _mm_cvtss_f32(_mm_div_ss(_mm_set_ss(a), _mm_set_ss(b)));
}

// Same rotations and order as the x87 form. Here v is read again after the first rotation has
// written m, so v must not lie inside m.
void AlignMatrixToDirection(float* m, const float* v) {
    float h, l;
    Lengths(v, &h, &l);
    if (!IsTiny(l)) {
        RotateMatrixColumnsYZ(m, Div(FlipSign(v[1]), l), Div(h, l));
    }
    if (!IsTiny(h)) {
        RotateMatrixColumnsXZ(m, Div(FlipSign(v[0]), h), Div(v[2], h));
    }
}

void AlignMatrixFromDirection(float* m, const float* v) {
    float h, l;
    Lengths(v, &h, &l);
    if (!IsTiny(h)) {
        RotateMatrixColumnsXZ(m, Div(v[0], h), Div(v[2], h));
    }
    if (!IsTiny(l)) {
        RotateMatrixColumnsYZ(m, Div(v[1], l), Div(h, l));
    }
}

void ScaleMatrixColumns(float* m, const float* v) {
    const __m128 f = Load3(v);  // fourth lane 0
    for (int r = 0; r < 3; ++r) {
        // Lane 3 of the factor is zero, so the fourth column is multiplied by zero rather than
        // kept.
        SetRow(m, r, _mm_mul_ps(Row(m, r), f));
    }
}

// Row r of a x b, all four lanes: (first + second) + third.
inline __m128 ProductRow(const float* a, int r, __m128 b0, __m128 b1, __m128 b2) {
    const __m128 first = _mm_mul_ps(_mm_set1_ps(a[4 * r]), b0);
    const __m128 second = _mm_mul_ps(_mm_set1_ps(a[4 * r + 1]), b1);
    const __m128 third = _mm_mul_ps(_mm_set1_ps(a[4 * r + 2]), b2);
    return _mm_add_ps(_mm_add_ps(first, second), third);
}

void MultiplyMatrixInto(const float* a, float* b) {
    const __m128 b0 = Row(b, 0), b1 = Row(b, 1), b2 = Row(b, 2);
    float aa[12];
    // The copy lets a overlap b, which is overwritten row by row below; the rows of b are already
    // in registers.
    std::memcpy(aa, a, sizeof(aa));
    const __m128 keep = LaneMask(true, true, true, false);
    // ProductRow computes all four lanes, so the mask puts the old fourth column of b back.
    SetRow(b, 0, Select(keep, ProductRow(aa, 0, b0, b1, b2), b0));
    SetRow(b, 1, Select(keep, ProductRow(aa, 1, b0, b1, b2), b1));
    SetRow(b, 2, Select(keep, ProductRow(aa, 2, b0, b1, b2), b2));
}

void MultiplyMatrix(float* a, const float* b) {
    const __m128 b0 = Row(b, 0), b1 = Row(b, 1), b2 = Row(b, 2);
    for (int r = 0; r < 3; ++r) {
        // There is no mask here: the fourth column of a is replaced by its 3x3 part times the
        // fourth column of b. Row r is read in full before it is stored, and b was loaded
        // beforehand, so b may be a.
        SetRow(a, r, ProductRow(a, r, b0, b1, b2));
    }
}

struct Columns {
    __m128 c0, c1, c2;
};

// Transposes against a zero row, so lane 3 of each column is zero. The fourth column of m ends up
// in r3 and is dropped.
inline Columns LoadColumns(const float* m) {
    __m128 r0 = Row(m, 0), r1 = Row(m, 1), r2 = Row(m, 2), r3 = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    return {r0, r1, r2};
}

void TransformVector(const float* m, float* v) {
    const Columns c = LoadColumns(m);
    const __m128 a = Load3(v);
    const __m128 first = _mm_mul_ps(c.c0, Shuffle<0, 0, 0, 0>(a));
    const __m128 second = _mm_mul_ps(c.c1, Shuffle<1, 1, 1, 1>(a));
    const __m128 third = _mm_mul_ps(c.c2, Shuffle<2, 2, 2, 2>(a));
    // This summation order differs from that of TransformPoint, so the two can differ in the last
    // bit for the same input.
    Store3(v, _mm_add_ps(second, _mm_add_ps(third, first)));
}

// (first + second) + (third + translation), fourth lane 0.
inline __m128 TransformPoint(const Columns& c, __m128 t, const float* p) {
    const __m128 first = _mm_mul_ps(c.c0, _mm_set1_ps(p[0]));
    const __m128 second = _mm_mul_ps(c.c1, _mm_set1_ps(p[1]));
    const __m128 third = _mm_mul_ps(c.c2, _mm_set1_ps(p[2]));
    return _mm_add_ps(_mm_add_ps(first, second), _mm_add_ps(third, t));
}

// Two points a step; Stream writes them past the caches (the destination
// 16-byte aligned). Both forms compute the same values.
template <bool kStream>
void TransformPointRun(const Columns& c, __m128 tt, float* dst, const float* src, uint32_t count) {
    // Lane 3 would normally be zero already, but zero times an infinite or NaN coordinate is NaN.
    // The mask forces it to +0.
    const __m128 keep = LaneMask(true, true, true, false);
    uint32_t i = 0;
    // Both points are computed before either is stored, so dst may equal src. A count of 5 takes
    // points 0-1 and 2-3 here and leaves point 4 to the tail.
    for (; i + 2 <= count; i += 2) {
        const __m128 a = _mm_and_ps(TransformPoint(c, tt, src + 4 * i), keep);
        const __m128 b = _mm_and_ps(TransformPoint(c, tt, src + 4 * i + 4), keep);
        if constexpr (kStream) {
            // Looks 256 bytes ahead, which is eight steps of 32 bytes. Near the end the address
            // passes the array, which is harmless since a prefetch does not fault.
            _mm_prefetch(reinterpret_cast<const char*>(src + 4 * i) + 256, _MM_HINT_NTA);
            _mm_stream_ps(dst + 4 * i, a);
            _mm_stream_ps(dst + 4 * i + 4, b);
        } else {
            _mm_storeu_ps(dst + 4 * i, a);
            _mm_storeu_ps(dst + 4 * i + 4, b);
        }
    }
    if (i < count) {
        _mm_storeu_ps(dst + 4 * i, _mm_and_ps(TransformPoint(c, tt, src + 4 * i), keep));
    }
    if constexpr (kStream) {
        // Streaming stores are weakly ordered. The fence makes them visible before any store that
        // follows, such as a flag telling another thread that the points are ready.
        _mm_sfence();
    }
}

// Allows AVX2 code in just the functions marked with it, whatever the rest of the file is built
// for. They may only be called once HasWidePointRegisters has returned true.
#define VSL_MATH_AVX2 __attribute__((target("avx2")))

inline VSL_MATH_AVX2 __m256 BothHalves(__m128 a) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(a), a, 1);
}

// The cached form two points a register where the processor has AVX2: each
// 128-bit half computes one point with the operations of TransformPoint.
VSL_MATH_AVX2 void TransformPointRunWide(const Columns& c, __m128 tt, float* dst, const float* src,
                                         uint32_t count) {
    const __m256 c0 = BothHalves(c.c0), c1 = BothHalves(c.c1), c2 = BothHalves(c.c2);
    const __m256 t = BothHalves(tt);
    const __m256 keep = BothHalves(LaneMask(true, true, true, false));
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m256 p = _mm256_loadu_ps(src + 4 * i);
        // This shuffle works within each 128-bit half, so the constants 0x00, 0x55 and 0xAA spread
        // x, y and z of each point over its own half. The fourth source float is loaded but not
        // used.
        const __m256 first = _mm256_mul_ps(c0, _mm256_shuffle_ps(p, p, 0x00));
        const __m256 second = _mm256_mul_ps(c1, _mm256_shuffle_ps(p, p, 0x55));
        const __m256 third = _mm256_mul_ps(c2, _mm256_shuffle_ps(p, p, 0xAA));
        const __m256 r = _mm256_add_ps(_mm256_add_ps(first, second), _mm256_add_ps(third, t));
        _mm256_storeu_ps(dst + 4 * i, _mm256_and_ps(r, keep));
    }
    if (i < count) {
        _mm_storeu_ps(dst + 4 * i, _mm_and_ps(TransformPoint(c, tt, src + 4 * i),
                                              LaneMask(true, true, true, false)));
    }
}

#undef VSL_MATH_AVX2

bool HasWidePointRegisters() {
    // The processor is queried on the first call only; later calls read the stored answer.
    static const bool s_bAvx2 = Platform::GetVectorExtensions().bAvx2;
    return s_bAvx2;
}

// Points are usually transformed again (or drawn) soon after, so their output
// stays in the caches unless it alone would fill most of the largest cache
// (the fill and move threshold, about three quarters of it), when it could
// not be there to be read again anyway: only then do the stores bypass it.
void TransformPoints(const float* m, float* dst, const float* src, const float* t, uint32_t count) {
    const Columns c = LoadColumns(m);
    const __m128 tt = t != nullptr ? Load3(t) : _mm_setzero_ps();
    // Widened before the comparison because 16 times a 32-bit count would wrap to zero at 2^28
    // points.
    const uint64_t nBytes = 16 * static_cast<uint64_t>(count);
    // Streaming stores fault on an address that is not 16-byte aligned, so an unaligned dst takes
    // a cached form at any size. This test comes first, so large aligned runs stream even where
    // AVX2 is present.
    if ((reinterpret_cast<uintptr_t>(dst) & 15) == 0 &&
        nBytes >= vslGetMemoryThresholds().nStreamThreshold) {
        TransformPointRun<true>(c, tt, dst, src, count);
    } else if (HasWidePointRegisters()) {
        TransformPointRunWide(c, tt, dst, src, count);
    } else {
        TransformPointRun<false>(c, tt, dst, src, count);
    }
}

void MinimumPoint(float* out, const float* points, uint32_t count) {
    if (count == 0) {
        return;
    }
    __m128 best = Load3(points);
    for (uint32_t i = 1; i < count; ++i) {
        // _mm_min_ps returns its second operand when the lanes are equal or either is NaN. A later
        // zero therefore replaces an earlier one of the other sign, while the x87 form orders -0
        // below +0.
        best = _mm_min_ps(best, Load3(points + 4 * i));
    }
    _mm_storeu_ps(out, _mm_and_ps(best, LaneMask(true, true, true, false)));
}

void MaximumPoint(float* out, const float* points, uint32_t count) {
    if (count == 0) {
        return;
    }
    __m128 best = Load3(points);
    for (uint32_t i = 1; i < count; ++i) {
        // As with the minimum, the later point wins on equal zeros and on NaN. Lane 3 is zero
        // throughout because of Load3.
        best = _mm_max_ps(best, Load3(points + 4 * i));
    }
    _mm_storeu_ps(out, _mm_and_ps(best, LaneMask(true, true, true, false)));
}

}  // namespace sse

// Fills the struct by position, so this order has to match the member order of VSLMathRoutines.
// Swapping two routines with the same signature, such as AddVector and SubtractVector, would still
// compile.
#define VSL_MATH_SET(ns)                                                                        \
    {                                                                                           \
        ns::NegateVector, ns::AddVector, ns::SubtractVector, ns::ScaleVector, ns::DivideVector, \
            ns::VectorLength, ns::CrossProduct, ns::DotProduct, ns::NormalizeVector,            \
            ns::NegateMatrix, ns::AddMatrix, ns::SubtractMatrix, ns::ScaleMatrix,               \
            ns::MatrixDeterminant, ns::InvertMatrix, ns::RotateMatrixColumnsYZ,                 \
            ns::RotateMatrixColumnsXZ, ns::RotateMatrixColumnsXY, ns::AlignMatrixToDirection,   \
            ns::AlignMatrixFromDirection, ns::ScaleMatrixColumns, ns::MultiplyMatrixInto,       \
            ns::MultiplyMatrix, ns::TransformVector, ns::TransformPoints, ns::MinimumPoint,     \
            ns::MaximumPoint                                                                    \
    }

// Slots 0 and 9 hold the same routine in both sets.
constexpr VSLMathRoutines kX87Set = VSL_MATH_SET(x87);
constexpr VSLMathRoutines kSseSet = [] {
    VSLMathRoutines set = VSL_MATH_SET(sse);
    // Negation only flips sign bits, so there is no rounding for the two sets to differ in.
    set.NegateVector = x87::NegateVector;
    set.NegateMatrix = x87::NegateMatrix;
    return set;
}();

}  // namespace

// This accessor and the next return their set whatever the processor word says, and leave the
// global table as it is.
const VSLMathRoutines& vslMathRoutinesX87() {
    return kX87Set;
}
const VSLMathRoutines& vslMathRoutinesSSE() {
    return kSseSet;
}

// Copies the whole set according to the processor word at the time of the call, so a later change
// to that word takes effect only after another call. The copy takes no lock, so it should be
// finished before other threads use the table.
void vslSelectMathRoutines() {
    VSLMathRoutineTable = (vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0 ? kSseSet : kX87Set;
    // The system layer's feature word follows the processor-type word.
    SSystem::g_cpuFeatures = vslEnabledProcessorType;
}
