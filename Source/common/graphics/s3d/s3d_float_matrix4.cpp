// The 4x4 float matrix of sixteen floats: equality, transpose, inverse and
// product.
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
    return *this;
}

S3DFloatMatrix4& S3DFloatMatrix4::Multiply(const S3DFloatMatrix4& other) {
#if defined(__SSE2__)
    for (int r = 0; r < 4; ++r) {
        const __m128 a0 = _mm_set1_ps(m[r][0]);
        const __m128 a1 = _mm_set1_ps(m[r][1]);
        const __m128 a2 = _mm_set1_ps(m[r][2]);
        const __m128 a3 = _mm_set1_ps(m[r][3]);
        __m128 sum = _mm_mul_ps(a0, _mm_loadu_ps(other.m[0]));
        sum = _mm_add_ps(sum, _mm_mul_ps(a1, _mm_loadu_ps(other.m[1])));
        sum = _mm_add_ps(sum, _mm_mul_ps(a2, _mm_loadu_ps(other.m[2])));
        sum = _mm_add_ps(sum, _mm_mul_ps(a3, _mm_loadu_ps(other.m[3])));
        _mm_storeu_ps(m[r], sum);
    }
#else
    for (int r = 0; r < 4; ++r) {
        const float a0 = m[r][0];
        const float a1 = m[r][1];
        const float a2 = m[r][2];
        const float a3 = m[r][3];
        for (int c = 0; c < 4; ++c) {
            m[r][c] =
                a0 * other.m[0][c] + a1 * other.m[1][c] + a2 * other.m[2][c] + a3 * other.m[3][c];
        }
    }
#endif
    return *this;
}
