// The 4x4 float matrix of sixteen floats: equality, transpose, inverse and
// product.
#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/graphics/s3d/s3d_geometry.h"

namespace {

// The 2x2 minors of two rows p and q: (p_i q_j - p_j q_i) for the column
// pairs 01, 02, 03, 12, 13, 23.
struct Matrix4Minors {
    float m01, m02, m03, m12, m13, m23;
};

Matrix4Minors Matrix4MinorsOf(const float* p, const float* q) {
    return {p[0] * q[1] - p[1] * q[0], p[0] * q[2] - p[2] * q[0], p[0] * q[3] - p[3] * q[0],
            p[1] * q[2] - p[2] * q[1], p[1] * q[3] - p[3] * q[1], p[2] * q[3] - p[3] * q[2]};
}

// The four 3x3 minors of the rows (r, p, q) whose last two rows have the
// 2x2 minors n: minor j leaves column j out. (p, q, r) has the same minors,
// the rows being an even permutation apart.
void Matrix4RowMinors(float* pOut, const float* r, const Matrix4Minors& n) {
    pOut[0] = r[1] * n.m23 - r[2] * n.m13 + r[3] * n.m12;
    pOut[1] = r[0] * n.m23 - r[2] * n.m03 + r[3] * n.m02;
    pOut[2] = r[0] * n.m13 - r[1] * n.m03 + r[3] * n.m01;
    pOut[3] = r[0] * n.m12 - r[1] * n.m02 + r[2] * n.m01;
}

float Matrix4FirstRowDeterminant(const float* a, const float* pMinors) {
    return a[0] * pMinors[0] - a[1] * pMinors[1] + a[2] * pMinors[2] - a[3] * pMinors[3];
}

}  // namespace

S3DFloatMatrix4::S3DFloatMatrix4() {
    std::memset(m, 0, sizeof(m));
}

bool S3DFloatMatrix4::Equals(const S3DFloatMatrix4& other) const {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (!(m[r][c] == other.m[r][c])) {
                return false;
            }
        }
    }
    return true;
}

S3DFloatMatrix4& S3DFloatMatrix4::SetTranspose(const S3DFloatMatrix4& other) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m[r][c] = other.m[c][r];
        }
    }
    return *this;
}

float S3DFloatMatrix4::Determinant() const {
    float minors[4];
    Matrix4RowMinors(minors, m[1], Matrix4MinorsOf(m[2], m[3]));
    return Matrix4FirstRowDeterminant(m[0], minors);
}

S3DFloatMatrix4& S3DFloatMatrix4::SetInverse(const S3DFloatMatrix4& other) {
#if defined(__SSE2__)
    // The same operations as the plain form below, four lanes at a time:
    // lane i of the vector for column j is minor(i, j) (the determinant of
    // other without row i and column j). Rows i = 0, 1 take the 2x2 minors
    // of rows c, d with rows b and a; rows i = 2, 3 those of rows a, b with
    // rows d and c.
    const __m128 a = _mm_loadu_ps(other.m[0]);
    const __m128 b = _mm_loadu_ps(other.m[1]);
    const __m128 c = _mm_loadu_ps(other.m[2]);
    const __m128 d = _mm_loadu_ps(other.m[3]);
    // x[k] = (b_k, a_k, d_k, c_k); t[k] = (c_k, c_k, a_k, a_k); u[k] =
    // (d_k, d_k, b_k, b_k).
    __m128 x0 = b, x1 = a, x2 = d, x3 = c;
    _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
    __m128 t0 = c, t1 = c, t2 = a, t3 = a;
    _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
    __m128 u0 = d, u1 = d, u2 = b, u3 = b;
    _MM_TRANSPOSE4_PS(u0, u1, u2, u3);
    const __m128 p01 = _mm_sub_ps(_mm_mul_ps(t0, u1), _mm_mul_ps(t1, u0));
    const __m128 p02 = _mm_sub_ps(_mm_mul_ps(t0, u2), _mm_mul_ps(t2, u0));
    const __m128 p03 = _mm_sub_ps(_mm_mul_ps(t0, u3), _mm_mul_ps(t3, u0));
    const __m128 p12 = _mm_sub_ps(_mm_mul_ps(t1, u2), _mm_mul_ps(t2, u1));
    const __m128 p13 = _mm_sub_ps(_mm_mul_ps(t1, u3), _mm_mul_ps(t3, u1));
    const __m128 p23 = _mm_sub_ps(_mm_mul_ps(t2, u3), _mm_mul_ps(t3, u2));
    const __m128 m0 =
        _mm_add_ps(_mm_sub_ps(_mm_mul_ps(x1, p23), _mm_mul_ps(x2, p13)), _mm_mul_ps(x3, p12));
    const __m128 m1 =
        _mm_add_ps(_mm_sub_ps(_mm_mul_ps(x0, p23), _mm_mul_ps(x2, p03)), _mm_mul_ps(x3, p02));
    const __m128 m2 =
        _mm_add_ps(_mm_sub_ps(_mm_mul_ps(x0, p13), _mm_mul_ps(x1, p03)), _mm_mul_ps(x3, p01));
    const __m128 m3 =
        _mm_add_ps(_mm_sub_ps(_mm_mul_ps(x0, p12), _mm_mul_ps(x1, p02)), _mm_mul_ps(x2, p01));
    const float fDet = other.m[0][0] * _mm_cvtss_f32(m0) - other.m[0][1] * _mm_cvtss_f32(m1) +
                       other.m[0][2] * _mm_cvtss_f32(m2) - other.m[0][3] * _mm_cvtss_f32(m3);
    const __m128 f = _mm_set1_ps(static_cast<float>(1.0 / static_cast<double>(fDet)));
    // result(r, i) = (-1)^(r + i) minor(i, r) f: the sign bit flipped in the
    // odd lanes of rows 0 and 2 and the even lanes of rows 1 and 3.
    const __m128 oddLanes = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
    const __m128 evenLanes = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
    _mm_storeu_ps(m[0], _mm_mul_ps(_mm_xor_ps(m0, oddLanes), f));
    _mm_storeu_ps(m[1], _mm_mul_ps(_mm_xor_ps(m1, evenLanes), f));
    _mm_storeu_ps(m[2], _mm_mul_ps(_mm_xor_ps(m2, oddLanes), f));
    _mm_storeu_ps(m[3], _mm_mul_ps(_mm_xor_ps(m3, evenLanes), f));
#else
    const float* a = other.m[0];
    const float* b = other.m[1];
    const float* c = other.m[2];
    const float* d = other.m[3];
    // minor[i][j]: the determinant of other without row i and column j.
    const Matrix4Minors lower = Matrix4MinorsOf(c, d);
    const Matrix4Minors upper = Matrix4MinorsOf(a, b);
    float minor[4][4];
    Matrix4RowMinors(minor[0], b, lower);
    Matrix4RowMinors(minor[1], a, lower);
    Matrix4RowMinors(minor[2], d, upper);
    Matrix4RowMinors(minor[3], c, upper);
    const float fDet = Matrix4FirstRowDeterminant(a, minor[0]);
    const auto f = static_cast<float>(1.0 / static_cast<double>(fDet));
    for (int r = 0; r < 4; ++r) {
        for (int col = 0; col < 4; ++col) {
            const bool bNegative = ((r + col) & 1) != 0;
            const float fCofactor = bNegative ? -minor[col][r] : minor[col][r];
            m[r][col] = fCofactor * f;
        }
    }
#endif
    return *this;
}
