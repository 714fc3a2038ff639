// The double-precision records of the 3D world: a 3 x 3 matrix stored as
// three rows, a three-component vector and a quaternion, plus the float
// quaternion of item orientations. Transforms are (matrix, position) pairs
// applied to column vectors: a point v of a frame (M, p) lies at M.v + p in
// the enclosing frame; a product A * B applies B first.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/graphics/s3d/s3d_geometry.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

struct QGX_EXPORT S3DVector {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    S3DVector() = default;
    constexpr S3DVector(double x0, double y0, double z0) : x(x0), y(y0), z(z0) {}

    S3DVector operator+(const S3DVector& v) const { return {x + v.x, y + v.y, z + v.z}; }
    S3DVector operator-(const S3DVector& v) const { return {x - v.x, y - v.y, z - v.z}; }
    S3DVector operator*(double s) const { return {x * s, y * s, z * s}; }
    S3DVector& operator+=(const S3DVector& v) {
        x += v.x;
        y += v.y;
        z += v.z;
        return *this;
    }
    double Dot(const S3DVector& v) const { return x * v.x + y * v.y + z * v.z; }
    S3DVector Cross(const S3DVector& v) const {
        return {y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x};
    }
    double Length() const;
    // The three doubles in order (the record is exactly them).
    const double* Data() const { return &x; }
    double* Data() { return &x; }
};
static_assert(sizeof(S3DVector) == 24, "a vector is three doubles");

// Two doubles: the 2-real values of the composer and property ranges.
struct QGX_EXPORT S3DVector2 {
    double x = 0.0;
    double y = 0.0;

    S3DVector2() = default;
    constexpr S3DVector2(double x0, double y0) : x(x0), y(y0) {}
};
static_assert(sizeof(S3DVector2) == 16, "a 2-vector is two doubles");

struct QGX_EXPORT S3DMatrix {
    // Rows; identity by default.
    double m[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};

    static S3DMatrix Identity() { return S3DMatrix(); }
    void SetIdentity() { *this = S3DMatrix(); }
    bool IsIdentity() const {
        return m[0][0] == 1.0 && m[1][1] == 1.0 && m[2][2] == 1.0 && m[0][1] == 0.0 &&
               m[0][2] == 0.0 && m[1][0] == 0.0 && m[1][2] == 0.0 && m[2][0] == 0.0 &&
               m[2][1] == 0.0;
    }

    // this * other: other applied first.
    S3DMatrix operator*(const S3DMatrix& other) const {
        S3DMatrix out;
        for (int r = 0; r < 3; ++r) {
            const double a0 = m[r][0];
            const double a1 = m[r][1];
            const double a2 = m[r][2];
            for (int c = 0; c < 3; ++c) {
                out.m[r][c] = a0 * other.m[0][c] + a1 * other.m[1][c] + a2 * other.m[2][c];
            }
        }
        return out;
    }
    // this . v
    S3DVector operator*(const S3DVector& v) const {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
                m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }
    double GetDeterminant() const;
    // The inverse: the adjugate over the determinant expanded along the
    // first row. A determinant of 0 or one that is not finite gives the
    // identity. Writes into out (which may be this) and returns it.
    S3DMatrix& GetInverse(S3DMatrix& out) const;
    // True when every element is finite and the determinant is finite and
    // not 0: GetInverse then gives finite elements.
    bool IsInvertible() const;
    // this = this x Y x X: Y turns about y by the heading of p (skipped
    // when sqrt(p.x^2 + p.z^2) is 1e-10 or less), X about x by its pitch
    // (skipped when |p| is 1e-10 or less). On the identity it gives the
    // rotation that takes +z onto the direction of p.
    S3DMatrix& RotateToDirection(const S3DVector& p);
    // The right-handed rotation by the angle of (sine, cosine) about the
    // direction of the axis, formed as B^-1 Z B with B the turn of the axis
    // onto +z; an axis of length 1e-10 or less turns about +z.
    S3DMatrix& SetAxisRotation(double rSin, double rCos, const S3DVector& axis);
    // The rotation that turns the direction of `from` onto that of `to`
    // about their cross product; the identity when the cross product's
    // length is 1e-8 or less (parallel, opposite or zero vectors).
    S3DMatrix& SetRotationBetween(const S3DVector& from, const S3DVector& to);
    // A stretch by the factor along the direction, vectors across it
    // unchanged; nothing changes when the direction's length is 1e-8 or
    // less.
    S3DMatrix& SetStretchAlong(double rFactor, const S3DVector& direction);

    // The nine doubles row by row (the record is exactly them).
    const double* Data() const { return &m[0][0]; }
    double* Data() { return &m[0][0]; }
};
static_assert(sizeof(S3DMatrix) == 72, "a matrix is nine doubles");

struct QGX_EXPORT S3DQuaternion {
    double w = 1.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    S3DQuaternion() = default;
    constexpr S3DQuaternion(double w0, double x0, double y0, double z0)
        : w(w0), x(x0), y(y0), z(z0) {}

    // The rotation quaternion of a 3 x 3 rotation matrix: each component
    // the root of its quarter diagonal sum (clamped at 0), the signs of x,
    // y, z from the off-diagonal differences (w is never negative; when w
    // is below 1e-10 from the sums), normalised when the length is at
    // least 1e-10.
    S3DQuaternion& SetFromMatrix(const S3DMatrix& matrix) {
        const auto& a = matrix.m;
        const double sw = (a[0][0] + a[1][1] + a[2][2] + 1.0) / 4.0;
        // The largest component comes from its quarter sum, the other three
        // from the off-diagonal sums and differences over four times it
        // (the same values as the roots of their quarter sums for a
        // rotation, without their cancellation near 0). All four are scaled
        // by four times the largest, which the normalisation removes, so no
        // root is taken before the length's. w at least 1/2 (a turn of at
        // most 120 degrees) serves as the largest.
        double qw;
        double qx;
        double qy;
        double qz;
        if (sw >= 0.25) {
            qw = 4.0 * sw;
            qx = a[2][1] - a[1][2];
            qy = a[0][2] - a[2][0];
            qz = a[1][0] - a[0][1];
        } else if (!(sw >= 1e-20)) {
            // w below 1e-10: the signs from the sums alone
            return SetFromMatrixHalfTurn(matrix);
        } else if (a[0][0] >= a[1][1] && a[0][0] >= a[2][2]) {
            qw = a[2][1] - a[1][2];
            qx = a[0][0] - a[1][1] - a[2][2] + 1.0;
            qy = a[0][1] + a[1][0];
            qz = a[0][2] + a[2][0];
        } else if (a[1][1] >= a[2][2]) {
            qw = a[0][2] - a[2][0];
            qx = a[0][1] + a[1][0];
            qy = a[1][1] - a[0][0] - a[2][2] + 1.0;
            qz = a[1][2] + a[2][1];
        } else {
            qw = a[1][0] - a[0][1];
            qx = a[0][2] + a[2][0];
            qy = a[1][2] + a[2][1];
            qz = a[2][2] - a[0][0] - a[1][1] + 1.0;
        }
        // w positive: the signs of x, y and z follow the differences
        const double rScale =
            (qw < 0.0 ? -1.0 : 1.0) / std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
        w = qw * rScale;
        x = qx * rScale;
        y = qy * rScale;
        z = qz * rScale;
        return *this;
    }
    // SetFromMatrix for w below 1e-10 (half turns, and matrices that are
    // not a number): w is 0, the signs of y and z follow the sums.
    S3DQuaternion& SetFromMatrixHalfTurn(const S3DMatrix& matrix);
    // The rotation matrix of the quaternion, not normalised first: rows
    // (w2+x2-y2-z2, 2(xy-wz), 2(wy+xz)), (2(xy+wz), w2-x2+y2-z2, 2(yz-wx)),
    // (2(xz-wy), 2(wx+yz), w2-x2-y2+z2). Writes into out and returns it.
    S3DMatrix& GetMatrix(S3DMatrix& out) const;
    // (1 - t).from + t.to with the first weight negated when the dot
    // product of the two is negative (q and -q are one rotation),
    // normalised when its length is at least 1e-10 (left as computed
    // otherwise). A normalised linear blend, not a spherical one.
    static S3DQuaternion& Blend(S3DQuaternion& out, double t, const S3DQuaternion& from,
                                const S3DQuaternion& to) {
        const double d = from.w * to.w + from.x * to.x + from.y * to.y + from.z * to.z;
        const double a = d < 0.0 ? t - 1.0 : 1.0 - t;
        S3DQuaternion q(a * from.w + t * to.w, a * from.x + t * to.x, a * from.y + t * to.y,
                        a * from.z + t * to.z);
        const double rSquare = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
        if (rSquare >= 1e-20) {
            const double rScale = 1.0 / std::sqrt(rSquare);
            q.w *= rScale;
            q.x *= rScale;
            q.y *= rScale;
            q.z *= rScale;
        }
        out = q;
        return out;
    }
    // Spherical interpolation: `from` itself when the squared dot product
    // is at least 0.9999999999 (also at t = 1); otherwise the short way
    // (from negated when the dot product is negative), normalised when the
    // length is at least 1e-10.
    static S3DQuaternion& Slerp(S3DQuaternion& out, double t, const S3DQuaternion& from,
                                const S3DQuaternion& to);
    // The end of Slerp: the weighted sum q of the two ends is normalised
    // when its length is at least 1e-10 times sin f (rSin), and divided by
    // rSin otherwise.
    static void NormalizeSlerpSum(S3DQuaternion& q, double rSin) {
        const double rLength = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
        const double rScale = rLength >= 1e-10 * rSin ? 1.0 / rLength : 1.0 / rSin;
        q.w *= rScale;
        q.x *= rScale;
        q.y *= rScale;
        q.z *= rScale;
    }
};

struct QGX_EXPORT S3DFloatQuaternion {
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    S3DFloatQuaternion() = default;
    constexpr S3DFloatQuaternion(float w0, float x0, float y0, float z0)
        : w(w0), x(x0), y(y0), z(z0) {}

    // The record is the script structure Quaternion's: q0 (w, the scalar
    // part), q1, q2, q3 (x, y, z). Products are Hamilton products; the
    // rotation matrix of (cos(a/2), sin(a/2) u) turns by a about u.

    // From a float 3 x 3 rotation matrix stored in rows of four floats (the
    // fourth of each row unused): the four squares (m11 + m22 + m33 + 1) / 4
    // and the like, clamped at 0; their roots signed from the off-diagonal
    // elements (for w = x = 0 the sign of z from m32 + m23, for w = 0 the
    // signs of y and z from m21 + m13 and m31 + m13, else from the
    // differences); normalised when the length is at least 1e-10. For a
    // rotation below 180 degrees this is the unit quaternion with w > 0.
    S3DFloatQuaternion& SetFromMatrix(const float (*pRows)[4]);
    S3DFloatQuaternion& SetFromMatrix(const S3DFloatMatrix& matrix);
    // True when the four floats are equal (float comparison).
    bool Equals(const S3DFloatQuaternion& other) const;
    // The rotation matrix of this quaternion as stored (not normalised) into
    // the nine elements of out; the fourth float of each row is untouched.
    S3DFloatMatrix& GetMatrix(S3DFloatMatrix& out) const;
    // The rotation axis into `axis` and the angle in radians; for |w| near 1
    // the axis (1, 0, 0) and the angle 0.
    double GetRotation(S3DFloatVector& axis) const;
    // this = this x other (Hamilton product, all four from the old values).
    S3DFloatQuaternion& Multiply(const S3DFloatQuaternion& other);
    // out = the conjugate divided by the norm (the inverse of a unit
    // quaternion; a zero quaternion gives non-finite values). Returns out.
    S3DFloatQuaternion& GetInverse(S3DFloatQuaternion& out) const;
    // Linear interpolation the short way (the first weight negated when the
    // dot product is negative), normalised when the norm is at least 1e-10.
    // Either source may be this record.
    void SetLerp(float t, const S3DFloatQuaternion& q0, const S3DFloatQuaternion& q1);
    // Spherical interpolation the short way in double; q0 itself when the
    // squared dot product is at least 0.9999999999; then normalised as
    // SetLerp. Either source may be this record.
    void SetSlerp(float t, const S3DFloatQuaternion& q0, const S3DFloatQuaternion& q1);
};

// out = the rotation as a float 3 x 4 matrix: the nine elements rounded to
// float, the translation column 0.
QGX_EXPORT void mglSetFloatMatrix3x4(float (*out)[4], const S3DMatrix& m);
// out = the diagonal matrix (a, b, c), zero elsewhere.
QGX_EXPORT void mglSetDiagonalMatrix(S3DMatrix& out, double a, double b, double c);
// out = the float 4 x 4 matrix of a float 3 x 4 rotation (its rows copied
// bit for bit) and the translation (x, y, z) in the fourth column; the last
// row (0, 0, 0, 1).
QGX_EXPORT void mglSetFloatMatrix4x4(float (*out)[4], const float (*r)[4], float x, float y,
                                     float z);

// A 4 x 4 matrix of doubles, sixteen values in row order.
struct QGX_EXPORT S3DDoubleMatrix4 {
    double m[16] = {};

    // Zeroes the matrix, then takes the sixteen floats in order.
    void FromFloats(const float* pValues) {
        for (double& r : m) {
            r = 0.0;
        }
        if (pValues == nullptr) {
            return;
        }
        for (int i = 0; i < 16; ++i) {
            m[i] = pValues[i];
        }
    }
};

}  // namespace MirelGL
