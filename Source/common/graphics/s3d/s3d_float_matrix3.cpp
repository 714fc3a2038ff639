// The 3x3 float matrix of nine floats: inverse, products, rotations built
// from sines and cosines, axes and camera points.
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/graphics/s3d/s3d_geometry.h"

namespace {

// The length of (x, y, z): the sum of squares in float, the root in double,
// rounded to float.
float Matrix3Length(float x, float y, float z) {
    // With the sum kept in float, components above about 1.8e19 overflow to infinity, and ones
    // below about 1e-23 square to 0 and count as no length.
    const float fSum = x * x + y * y + z * z;
    return static_cast<float>(std::sqrt(static_cast<double>(fSum)));
}

}  // namespace

S3DFloatMatrix3 S3DFloatMatrix3::Identity() {
    return S3DFloatMatrix3{{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
}

// For column vectors a positive s turns z towards y: RotX(1, 0) takes (0, 0, 1) to (0, 1, 0). The
// pair is used as given, so s x s + c x c must be 1 for a pure rotation.
S3DFloatMatrix3 S3DFloatMatrix3::RotX(float s, float c) {
    return S3DFloatMatrix3{{{1.0f, 0.0f, 0.0f}, {0.0f, c, s}, {0.0f, -s, c}}};
}

// A positive s turns z towards x: RotY(1, 0) takes (0, 0, 1) to (1, 0, 0).
S3DFloatMatrix3 S3DFloatMatrix3::RotY(float s, float c) {
    return S3DFloatMatrix3{{{c, 0.0f, s}, {0.0f, 1.0f, 0.0f}, {-s, 0.0f, c}}};
}

// A positive s turns x towards y: RotZ(1, 0) takes (1, 0, 0) to (0, 1, 0).
S3DFloatMatrix3 S3DFloatMatrix3::RotZ(float s, float c) {
    return S3DFloatMatrix3{{{c, -s, 0.0f}, {s, c, 0.0f}, {0.0f, 0.0f, 1.0f}}};
}

bool S3DFloatMatrix3::Equals(const S3DFloatMatrix3& other) const {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Written as a negated == so that a NaN element makes the matrices unequal, even a
            // matrix and itself; 0 and -0 count as equal.
            if (!(m[r][c] == other.m[r][c])) {
                return false;
            }
        }
    }
    return true;
}

// Transposed cofactors times the reciprocal determinant. out must be a different matrix from this
// one, since it is cleared before the elements are read. The determinant isn't tested: for a
// singular matrix f is infinite and the elements become infinite or NaN, so a caller that may hold
// one has to check.
S3DFloatMatrix3& S3DFloatMatrix3::GetInverse(S3DFloatMatrix3& out) const {
    std::memset(&out, 0, sizeof(out));
    const float m11 = m[0][0], m12 = m[0][1], m13 = m[0][2];
    const float m21 = m[1][0], m22 = m[1][1], m23 = m[1][2];
    const float m31 = m[2][0], m32 = m[2][1], m33 = m[2][2];
    // The cofactor of m11 serves twice, in the determinant and as the first element. For the
    // diagonal matrix 2, 4, 5 it is 20, the determinant is 40, f is 0.025 and out.m[0][0] is 0.5.
    const float d1 = m22 * m33 - m32 * m23;
    const float fDet = (m23 * m31 - m21 * m33) * m12 + d1 * m11 + (m32 * m21 - m22 * m31) * m13;
    const auto f = static_cast<float>(1.0 / static_cast<double>(fDet));
    out.m[0][0] = d1 * f;
    out.m[0][1] = (m13 * m32 - m33 * m12) * f;
    out.m[0][2] = (m23 * m12 - m13 * m22) * f;
    out.m[1][0] = (m23 * m31 - m33 * m21) * f;
    out.m[1][1] = (m33 * m11 - m13 * m31) * f;
    out.m[1][2] = (m13 * m21 - m23 * m11) * f;
    out.m[2][0] = (m32 * m21 - m31 * m22) * f;
    out.m[2][1] = (m31 * m12 - m11 * m32) * f;
    out.m[2][2] = (m11 * m22 - m21 * m12) * f;
    return out;
}

// Sets out to this x other. With column vectors the product applies other first and this matrix
// second.
S3DFloatMatrix3& S3DFloatMatrix3::Multiplied(S3DFloatMatrix3& out,
                                             const S3DFloatMatrix3& other) const {
    // Formed in a temporary: out may be this or other.
    S3DFloatMatrix3 r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r.m[i][j] = m[i][0] * other.m[0][j] + m[i][1] * other.m[1][j] + m[i][2] * other.m[2][j];
        }
    }
    out = r;
    return out;
}

// The vector is a column on the right of the matrix, which fixes the meaning of every product
// order in this class.
S3DFloatVector S3DFloatMatrix3::Transform(const S3DFloatVector& v) const {
    return S3DFloatVector(m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
                          m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z);
}

namespace {

#if defined(__SSE2__)
// The vertex records one a register: the columns times the broadcast x, y,
// z, added in the order of the plain sums, then the offset; w taken from the
// source.
void Matrix3VerticesSse2(const float (*m)[3], uint8_t* pOut, const uint8_t* pIn, uint64_t nCount,
                         const S3DFloatVector& offset) {
    // The matrix is stored by rows, so its columns are gathered here once for the whole run. Lane
    // 3 is 0 and its result is thrown away below.
    const __m128 c0 = _mm_setr_ps(m[0][0], m[1][0], m[2][0], 0.0f);
    const __m128 c1 = _mm_setr_ps(m[0][1], m[1][1], m[2][1], 0.0f);
    const __m128 c2 = _mm_setr_ps(m[0][2], m[1][2], m[2][2], 0.0f);
    const __m128 o = _mm_setr_ps(offset.x, offset.y, offset.z, 0.0f);
    // Lane 3 is all ones, which selects w in the merge at the end of each step.
    const __m128 w = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
    for (uint64_t i = 0; i < nCount; ++i) {
        // Unaligned loads and stores, so records need no 16-byte alignment. A record is read whole
        // before it is written, which lets pOut equal pIn.
        const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(pIn + 16 * i));
        const __m128 x = _mm_shuffle_ps(v, v, 0x00);
        const __m128 y = _mm_shuffle_ps(v, v, 0x55);
        const __m128 z = _mm_shuffle_ps(v, v, 0xAA);
        __m128 r = _mm_add_ps(_mm_mul_ps(c0, x), _mm_mul_ps(c1, y));
        r = _mm_add_ps(_mm_add_ps(r, _mm_mul_ps(c2, z)), o);
        // Puts the source's w bits into lane 3 untouched, whatever they hold.
        r = _mm_or_ps(_mm_andnot_ps(w, r), _mm_and_ps(w, v));
        _mm_storeu_ps(reinterpret_cast<float*>(pOut + 16 * i), r);
    }
}

// The same steps two records a register (no fused multiply-add: the sums
// round as the plain ones do).
__attribute__((target("avx"))) void Matrix3VerticesAvx(const float (*m)[3], uint8_t* pOut,
                                                       const uint8_t* pIn, uint64_t nCount,
                                                       const S3DFloatVector& offset) {
    // Each column is held twice, once per 128-bit half, because the permutes below work within
    // each half on its own record.
    const __m256 c0 =
        _mm256_setr_ps(m[0][0], m[1][0], m[2][0], 0.0f, m[0][0], m[1][0], m[2][0], 0.0f);
    const __m256 c1 =
        _mm256_setr_ps(m[0][1], m[1][1], m[2][1], 0.0f, m[0][1], m[1][1], m[2][1], 0.0f);
    const __m256 c2 =
        _mm256_setr_ps(m[0][2], m[1][2], m[2][2], 0.0f, m[0][2], m[1][2], m[2][2], 0.0f);
    const __m256 o =
        _mm256_setr_ps(offset.x, offset.y, offset.z, 0.0f, offset.x, offset.y, offset.z, 0.0f);
    uint64_t i = 0;
    for (; i + 2 <= nCount; i += 2) {
        const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(pIn + 16 * i));
        const __m256 x = _mm256_permute_ps(v, 0x00);
        const __m256 y = _mm256_permute_ps(v, 0x55);
        const __m256 z = _mm256_permute_ps(v, 0xAA);
        __m256 r = _mm256_add_ps(_mm256_mul_ps(c0, x), _mm256_mul_ps(c1, y));
        r = _mm256_add_ps(_mm256_add_ps(r, _mm256_mul_ps(c2, z)), o);
        // Mask 0x88 picks lanes 3 and 7, the w of both records, from the source.
        r = _mm256_blend_ps(r, v, 0x88);
        _mm256_storeu_ps(reinterpret_cast<float*>(pOut + 16 * i), r);
    }
    // An odd count leaves one record: with nCount 5 the loop does records 0 to 3 and record 4 goes
    // through the SSE2 form.
    if (i < nCount) {
        Matrix3VerticesSse2(m, pOut + 16 * i, pIn + 16 * i, nCount - i, offset);
    }
}

bool Matrix3HasAvx() {
    // The processor is asked once, at the first call; later calls read the stored answer.
    static const bool s_bAvx = __builtin_cpu_supports("avx");
    return s_bAvx;
}
#endif

}  // namespace

// Records are 16 bytes, x, y, z, w as floats: xyz becomes matrix x xyz + offset and w is copied.
// The destination may be the source itself, since each step loads its records before storing them.
void S3DFloatMatrix3::TransformVertices(void* pDst, const void* pSrc, uint64_t nCount,
                                        const S3DFloatVector& offset) const {
    auto* pOut = static_cast<uint8_t*>(pDst);
    const auto* pIn = static_cast<const uint8_t*>(pSrc);
#if defined(__SSE2__)
    if (Matrix3HasAvx()) {
        Matrix3VerticesAvx(m, pOut, pIn, nCount, offset);
    } else {
        Matrix3VerticesSse2(m, pOut, pIn, nCount, offset);
    }
#else
    for (uint64_t i = 0; i < nCount; ++i) {
        float v[4];
        std::memcpy(v, pIn + 16 * i, sizeof(v));
        const float r[4] = {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2] + offset.x,
                            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2] + offset.y,
                            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2] + offset.z, v[3]};
        std::memcpy(pOut + 16 * i, r, sizeof(r));
    }
#endif
}

// Multiplies this matrix on the right by RotX(s, c), so the new turn acts on a vector before
// whatever the matrix already did. RotateOnY and RotateOnZ do the same with their axes.
void S3DFloatMatrix3::RotateOnX(double s, double c) {
    for (auto& row : m) {
        // Both old elements are saved first because each new one needs both; the sums run in
        // double and round once on storing.
        const double a = row[1];
        const double b = row[2];
        row[1] = static_cast<float>(a * c - b * s);
        row[2] = static_cast<float>(b * c + a * s);
    }
}

void S3DFloatMatrix3::RotateOnY(double s, double c) {
    for (auto& row : m) {
        const double a = row[0];
        const double b = row[2];
        row[0] = static_cast<float>(a * c - b * s);
        row[2] = static_cast<float>(b * c + a * s);
    }
}

void S3DFloatMatrix3::RotateOnZ(double s, double c) {
    for (auto& row : m) {
        const double a = row[0];
        const double b = row[1];
        row[0] = static_cast<float>(a * c + b * s);
        row[1] = static_cast<float>(b * c - a * s);
    }
}

// Appends on the right the rotation that takes v onto the positive z axis: RotY removes x, then
// RotX removes y. For v = (0, 3, 4), h is 4 and fLength 5, and RotX(-0.6, 0.8) gives y = 0.8 x 3 -
// 0.6 x 4 = 0 and z = 0.6 x 3 + 0.8 x 4 = 5. A zero vector leaves the matrix as it was.
void S3DFloatMatrix3::RotateByAngleOn(const S3DFloatVector& v) {
    const float h = Matrix3Length(v.x, 0.0f, v.z);
    const float fLength = Matrix3Length(v.x, v.y, v.z);
    if (fLength > 1e-10) {
        RotateOnX(-static_cast<double>(v.y) / fLength, static_cast<double>(h) / fLength);
    }
    // A v along the y axis has no heading in the xz plane; the division by h is skipped and the X
    // turn alone does the work.
    if (h > 1e-10) {
        RotateOnY(-static_cast<double>(v.x) / h, static_cast<double>(v.z) / h);
    }
}

// The opposite turn to RotateByAngleOn: the appended rotation takes the z axis onto the direction
// of v. Signs and order are both reversed, Y before X, so for the same v the two cancel up to
// rounding.
void S3DFloatMatrix3::RotateForAngle(const S3DFloatVector& v) {
    const float h = Matrix3Length(v.x, 0.0f, v.z);
    const float fLength = Matrix3Length(v.x, v.y, v.z);
    if (h > 1e-10) {
        RotateOnY(static_cast<double>(v.x) / h, static_cast<double>(v.z) / h);
    }
    if (fLength > 1e-10) {
        RotateOnX(static_cast<double>(v.y) / fLength, static_cast<double>(h) / fLength);
    }
}

// Replaces the matrix with I + (s - 1) u uT, u being v at unit length: lengths along v scale by s
// and those across it stay. With s = 3 and v = (0, 2, 0) the result is the diagonal 1, 3, 1. A v
// of length 1e-8 or less leaves the old matrix in place, not the identity.
void S3DFloatMatrix3::SetMagnificationOnVector(float s, const S3DFloatVector& v) {
    const float fLength = Matrix3Length(v.x, v.y, v.z);
    if (fLength <= 1e-8) {
        return;
    }
    const float u[3] = {v.x / fLength, v.y / fLength, v.z / fLength};
    const float k = s - 1.0f;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m[r][c] = (r == c ? 1.0f : 0.0f) + k * u[r] * u[c];
        }
    }
}

// The pair must be a sine and cosine of one angle; v may have any length. For v = (0, 1, 0) the
// result equals RotY(rSin, rCos), and for a zero v it is the plain RotZ.
void S3DFloatMatrix3::SetRotationOnVector(float rSin, float rCos, const S3DFloatVector& v) {
    // B turns v onto z; the rotation is B^T RotZ B.
    S3DFloatMatrix3 b = Identity();
    // b has to start as the identity, as the turn is multiplied onto what it holds.
    b.RotateByAngleOn(v);
    S3DFloatMatrix3 back;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // b is a pure rotation, so its transpose is its inverse and no division is needed.
            back.m[r][c] = b.m[c][r];
        }
    }
    S3DFloatMatrix3 turned;
    back.Multiplied(turned, RotZ(rSin, rCos));
    turned.Multiplied(*this, b);
}

// Replaces the matrix with the turn that takes the direction of v0 onto that of v1, about their
// cross product. For (2, 0, 0) and (0, 3, 0) the cross is (0, 0, 6) and the lengths multiply to 6,
// so the sine is 1 and the cosine 0: a quarter turn about z.
void S3DFloatMatrix3::SetVectorRotation(const S3DFloatVector& v0, const S3DFloatVector& v1) {
    const S3DFloatVector c(v0.y * v1.z - v0.z * v1.y, v0.z * v1.x - v0.x * v1.z,
                           v0.x * v1.y - v0.y * v1.x);
    const float fCross = Matrix3Length(c.x, c.y, c.z);
    // Without a usable cross product there is no axis, and the identity is set, for opposite
    // directions as well as for equal ones.
    if (fCross <= 1e-8) {
        *this = Identity();
        return;
    }
    // |v0 x v1| = |v0| |v1| sin, v0 . v1 = |v0| |v1| cos.
    const double rLengths = static_cast<double>(Matrix3Length(v0.x, v0.y, v0.z)) *
                            static_cast<double>(Matrix3Length(v1.x, v1.y, v1.z));
    const float fDot = v0.x * v1.x + v0.y * v1.y + v0.z * v1.z;
    SetRotationOnVector(static_cast<float>(fCross / rLengths), static_cast<float>(fDot / rLengths),
                        c);
}

// Builds the rotation that looks from vView to vTarget along positive z, with vTop turned towards
// negative y, and sets out to the rotated view point. Subtracting out from a transformed point
// therefore puts the camera at the origin.
S3DFloatVector& S3DFloatMatrix3::SetCameraAngle(S3DFloatVector& out, const S3DFloatVector& vTarget,
                                                const S3DFloatVector& vView,
                                                const S3DFloatVector& vTop) {
    *this = Identity();
    const float dx = vTarget.x - vView.x;
    const float dy = vTarget.y - vView.y;
    const float dz = vTarget.z - vView.z;
    const float h = Matrix3Length(dx, 0.0f, dz);
    const auto fLength = static_cast<float>(std::sqrt(static_cast<double>(dy * dy + h * h)));
    if (fLength > 1e-10) {
        RotateOnX(-static_cast<double>(dy) / fLength, static_cast<double>(h) / fLength);
    }
    if (h > 1e-10) {
        RotateOnY(-static_cast<double>(dx) / h, static_cast<double>(dz) / h);
    }
    // Only the x and y of the turned top vector matter, since the remaining freedom is a roll
    // about z.
    const float tx = m[0][0] * vTop.x + m[0][1] * vTop.y + m[0][2] * vTop.z;
    const float ty = m[1][0] * vTop.x + m[1][1] * vTop.y + m[1][2] * vTop.z;
    const float w = Matrix3Length(tx, ty, 0.0f);
    // A top vector parallel to the line of sight gives w = 0 and leaves the roll as it is.
    if (w > 1e-8) {
        const auto a = static_cast<float>(-static_cast<double>(tx) / w);
        const auto b = static_cast<float>(-static_cast<double>(ty) / w);
        // Takes (tx, ty) to (0, -w). With the view at (0, 0, -10), the target at the origin and
        // top (0, 1, 0), tx is 0 and ty 1, so b is -1 and the roll is a half turn.
        const S3DFloatMatrix3 z{{{b, -a, 0.0f}, {a, b, 0.0f}, {0.0f, 0.0f, 1.0f}}};
        // The roll goes on the left, so it acts after the turn to z; Multiplied allows its output
        // to be an operand.
        z.Multiplied(*this, *this);
    }
    out = Transform(vView);
    return out;
}
