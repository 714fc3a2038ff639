// The double-precision 3D records.
#include "common/scene/s3d_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/graphics/s3d/mgl_matrix3d.h"

namespace MirelGL {

// Rotation math in double and float: 3x3 matrices, quaternions, and conversions into float matrix
// rows. A pair of directions becomes an axis, a sine and a cosine, which SetAxisRotation turns
// into a matrix with the help of GetInverse. Quaternions are read out of matrices by square roots
// of diagonal sums plus signs from the off-diagonal entries, and are written back by GetMatrix in
// the form that acts on column vectors. The interpolations weight two quaternions, take the
// shorter way round and normalise the sum. The functions share no state, and the quaternion
// formulas expect unit length.
double S3DVector::Length() const {
    return std::sqrt(x * x + y * y + z * z);
}

double S3DMatrix::GetDeterminant() const {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Divides the transposed cofactors by the determinant. For diag(2, 4, 5) the determinant is 40 and
// the first entry is 4 x 5 / 40 = 0.5.
S3DMatrix& S3DMatrix::GetInverse(S3DMatrix& out) const {
    const double d = GetDeterminant();
    if (d == 0.0 || !std::isfinite(d)) {
        // A singular or non-finite matrix has no inverse to give: the
        // identity keeps infinities out of the transforms built from it.
        out.SetIdentity();
        return out;
    }
    // The result is gathered in a local matrix so that out may be this same matrix: the later
    // cofactors still read the original entries.
    S3DMatrix r;
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / d;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / d;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / d;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / d;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / d;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / d;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / d;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / d;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / d;
    out = r;
    return out;
}

// Stricter than a nonzero determinant: the inverse itself must be representable. diag(1e-310, 1,
// 1) has a nonzero determinant, yet 1 / 1e-310 overflows to infinity, so the answer is false.
bool S3DMatrix::IsInvertible() const {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (!std::isfinite(m[r][c])) {
                return false;
            }
        }
    }
    // This test has to come before GetInverse, whose identity fallback for a singular matrix would
    // pass the finiteness check below.
    const double d = GetDeterminant();
    if (!std::isfinite(d) || d == 0.0) {
        return false;
    }
    S3DMatrix inverse;
    GetInverse(inverse);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (!std::isfinite(inverse.m[r][c])) {
                return false;
            }
        }
    }
    return true;
}

// Multiplies a yaw about y and then a pitch about x onto the right of the current matrix; together
// they carry +z onto the direction of p. For p = (3, 4, 0), g is 3 and h is 5: the pitch takes +z
// to (0, 0.8, 0.6) and the yaw takes that to (0.6, 0.8, 0).
S3DMatrix& S3DMatrix::RotateToDirection(const S3DVector& p) {
    const double g = std::sqrt(p.x * p.x + p.z * p.z);
    const double h = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    // A vertical p has no heading, so the yaw is left out and the division by g avoided; the pitch
    // alone then turns +z up or down.
    if (g > 1e-10) {
        const double s = p.x / g;
        const double c = p.z / g;
        S3DMatrix y;
        y.m[0][0] = c;
        y.m[0][2] = s;
        y.m[2][0] = -s;
        y.m[2][2] = c;
        *this = *this * y;
    }
    // A p of almost no length names no direction, and the matrix stays as it was.
    if (h > 1e-10) {
        const double c = g / h;
        const double s = p.y / h;
        S3DMatrix x;
        x.m[1][1] = c;
        x.m[1][2] = s;
        x.m[2][1] = -s;
        x.m[2][2] = c;
        *this = *this * x;
    }
    return *this;
}

// The sine and cosine are used as given, without a check that they belong to one angle; their
// squares must add up to 1 for the result to be a pure rotation.
S3DMatrix& S3DMatrix::SetAxisRotation(double rSin, double rCos, const S3DVector& axis) {
    // B turns the axis onto +z; the turn about +z is taken between B and
    // its inverse.
    S3DMatrix b;
    mglRotateMatrix3DByAngleOn(b.Data(), axis.Data());
    S3DMatrix z;
    z.m[0][0] = rCos;
    z.m[0][1] = -rSin;
    z.m[1][0] = rSin;
    z.m[1][1] = rCos;
    S3DMatrix inverse;
    b.GetInverse(inverse);
    *this = inverse * (z * b);
    return *this;
}

// Takes the axis from the cross product, and the sine and cosine from the normalised vectors. From
// (2, 0, 0) to (0, 3, 0) the cross product is (0, 0, 6), so the axis is +z with sine 1 and cosine
// 0.
S3DMatrix& S3DMatrix::SetRotationBetween(const S3DVector& from, const S3DVector& to) {
    S3DVector a = from.Cross(to);
    const double rAxis = a.Length();
    // Parallel vectors, opposite ones included, span no plane to take an axis from and give the
    // identity. The limit applies to the raw cross product, so it depends on the lengths of the
    // inputs too. The negated comparison also catches NaN.
    if (!(rAxis > 1e-8)) {
        SetIdentity();
        return *this;
    }
    a = a * (1.0 / rAxis);
    S3DVector f = from;
    S3DVector t = to;
    const double rFrom = f.Length();
    if (rFrom > 0.0) {
        f = f * (1.0 / rFrom);
    }
    const double rTo = t.Length();
    if (rTo > 0.0) {
        t = t * (1.0 / rTo);
    }
    return SetAxisRotation(f.Cross(t).Length(), f.Dot(t), a);
}

S3DQuaternion& S3DQuaternion::SetFromMatrixHalfTurn(const S3DMatrix& matrix) {
    const auto& a = matrix.m;
    // Rounding can push a sum that should be 0 slightly below it; the clamp keeps the square root
    // from returning NaN.
    double qx = std::sqrt(std::max(0.0, (a[0][0] - a[1][1] - a[2][2] + 1.0) / 4.0));
    double qy = std::sqrt(std::max(0.0, (a[1][1] - a[0][0] - a[2][2] + 1.0) / 4.0));
    double qz = std::sqrt(std::max(0.0, (a[2][2] - a[0][0] - a[1][1] + 1.0) / 4.0));
    // The roots lose the signs. An axis and its opposite describe the same half turn, so x is kept
    // positive and y and z take their signs from the sums 4xy and 4xz. Without an x, y stays
    // positive and 4yz decides z.
    if (qx < 1e-10) {
        qx = 0.0;
        if (a[1][2] + a[2][1] < 0.0) {
            qz = -qz;
        }
    } else {
        if (a[0][1] + a[1][0] < 0.0) {
            qy = -qy;
        }
        if (a[0][2] + a[2][0] < 0.0) {
            qz = -qz;
        }
    }
    const double rLength = std::sqrt(qx * qx + qy * qy + qz * qz);
    if (rLength >= 1e-10) {
        qx /= rLength;
        qy /= rLength;
        qz /= rLength;
    }
    w = 0.0;
    x = qx;
    y = qy;
    z = qz;
    return *this;
}

// Without a normalisation, the matrix is scaled by the squared length: a quaternion of length 2
// gives a rotation times 4. A quaternion and its negative give the same matrix.
S3DMatrix& S3DQuaternion::GetMatrix(S3DMatrix& out) const {
    out.m[0][0] = w * w + x * x - y * y - z * z;
    out.m[0][1] = 2.0 * (x * y - w * z);
    out.m[0][2] = 2.0 * (w * y + x * z);
    out.m[1][0] = 2.0 * (x * y + w * z);
    out.m[1][1] = w * w - x * x + y * y - z * z;
    out.m[1][2] = 2.0 * (y * z - w * x);
    out.m[2][0] = 2.0 * (x * z - w * y);
    out.m[2][1] = 2.0 * (w * x + y * z);
    out.m[2][2] = w * w - x * x - y * y + z * z;
    return out;
}

S3DQuaternion& S3DQuaternion::Slerp(S3DQuaternion& out, double t, const S3DQuaternion& from,
                                    const S3DQuaternion& to) {
    double d = from.w * to.w + from.x * to.x + from.y * to.y + from.z * to.z;
    // Nearly equal or opposite quaternions stand for almost the same rotation, so from is good
    // enough. The test also keeps d inside the domain of acos and the sine below away from 0.
    if (d * d >= 0.9999999999) {
        out = from;
        return out;
    }
    // A negative dot product means the long way round; negating the weight of from takes the short
    // one. With d = -0.5 and t = 0.5 the angle becomes 60 degrees and the weights are -0.5 and
    // 0.5.
    double s = 1.0;
    if (d < 0.0) {
        s = -1.0;
        d = -d;
    }
    // The weights sin((1 - t) f) / sin f and sin(t f) / sin f share their
    // divisor, which the normalisation removes: it is only needed to tell
    // whether the weighted sum is long enough to be normalised.
    const double f = std::acos(d);
    const double a = s * std::sin((1.0 - t) * f);
    const double b = std::sin(t * f);
    S3DQuaternion q(from.w * a + to.w * b, from.x * a + to.x * b, from.y * a + to.y * b,
                    from.z * a + to.z * b);
    const double rSin = std::sqrt(1.0 - d * d);  // sin f
    S3DQuaternion::NormalizeSlerpSum(q, rSin);
    out = q;
    return out;
}

// Column 3 stays 0, so the result carries no translation.
void mglSetFloatMatrix3x4(float (*out)[4], const S3DMatrix& m) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            out[r][c] = 0.0f;
        }
    }
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[r][c] = static_cast<float>(m.m[r][c]);
        }
    }
}

void mglSetDiagonalMatrix(S3DMatrix& out, double a, double b, double c) {
    out.m[0][0] = a;
    out.m[0][1] = 0.0;
    out.m[0][2] = 0.0;
    out.m[1][0] = 0.0;
    out.m[1][1] = b;
    out.m[1][2] = 0.0;
    out.m[2][0] = 0.0;
    out.m[2][1] = 0.0;
    out.m[2][2] = c;
}

// Builds an affine matrix with the translation in column 3. Only the first three floats of each
// row of r are read, and r must not overlap out because the rows go through memcpy.
void mglSetFloatMatrix4x4(float (*out)[4], const float (*r)[4], float x, float y, float z) {
    const float p[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        // bit for bit: a copy, not an arithmetic conversion
        std::memcpy(out[i], r[i], 3 * sizeof(float));
        out[i][3] = p[i];
    }
    out[3][0] = 0.0f;
    out[3][1] = 0.0f;
    out[3][2] = 0.0f;
    out[3][3] = 1.0f;
}

namespace {

// The norm of four floats: the sum of squares in float, the root in double,
// rounded to float.
float FloatQuaternionNorm(float a, float b, float c, float d) {
    const float fSum = a * a + b * b + c * c + d * d;
    return static_cast<float>(std::sqrt(static_cast<double>(fSum)));
}

// Each component times 1.0 / n (rounded to float) when n >= 1e-10.
void FloatQuaternionNormalize(S3DFloatQuaternion& q) {
    const float n = FloatQuaternionNorm(q.w, q.x, q.y, q.z);
    if (static_cast<double>(n) >= 1e-10) {
        const auto f = static_cast<float>(1.0 / static_cast<double>(n));
        q.w *= f;
        q.x *= f;
        q.y *= f;
        q.z *= f;
    }
}

// A quarter of a float sum, in double, rounded to float.
float FloatQuaternionQuarter(float fSum) {
    return static_cast<float>(static_cast<double>(fSum) * 0.25);
}

// Negative input, which rounding can produce where 0 is meant, counts as 0.
float FloatQuaternionRoot(float t) {
    return static_cast<float>(std::sqrt(static_cast<double>(t < 0.0f ? 0.0f : t)));
}

}  // namespace

// The four roots are the magnitudes of w, x, y and z. A quarter turn about z has m11 = m22 = 0 and
// m33 = 1, so s0 and s3 are both sqrt(0.5) and the other two are 0.
S3DFloatQuaternion& S3DFloatQuaternion::SetFromMatrix(const float (*a)[4]) {
    const float m11 = a[0][0], m12 = a[0][1], m13 = a[0][2];
    const float m21 = a[1][0], m22 = a[1][1], m23 = a[1][2];
    const float m31 = a[2][0], m32 = a[2][1], m33 = a[2][2];
    const float s0 = FloatQuaternionRoot(FloatQuaternionQuarter(m11 + m22 + m33 + 1.0f));
    const float s1 = FloatQuaternionRoot(FloatQuaternionQuarter(m11 - m22 - m33 + 1.0f));
    const float s2 = FloatQuaternionRoot(FloatQuaternionQuarter(m22 - m11 - m33 + 1.0f));
    const float s3 = FloatQuaternionRoot(FloatQuaternionQuarter(m33 - (m11 + m22) + 1.0f));
    S3DFloatQuaternion q;
    if (static_cast<double>(s0) < 1e-10 && static_cast<double>(s1) < 1e-10) {
        q = S3DFloatQuaternion(0.0f, 0.0f, s2, static_cast<double>(m32 + m23) < 0.0 ? -s3 : s3);
    } else if (static_cast<double>(s0) < 1e-10) {
        // The pair m21 and m13 decides the sign of y.
        q = S3DFloatQuaternion(0.0f, s1, static_cast<double>(m21 + m13) < 0.0 ? -s2 : s2,
                               static_cast<double>(m31 + m13) < 0.0 ? -s3 : s3);
    } else {
        // With w kept positive, the differences m32 - m23, m13 - m31 and m21 - m12 equal 4wx, 4wy
        // and 4wz, so their signs are those of x, y and z.
        q = S3DFloatQuaternion(s0, static_cast<double>(m32 - m23) < 0.0 ? -s1 : s1,
                               static_cast<double>(m13 - m31) < 0.0 ? -s2 : s2,
                               static_cast<double>(m21 - m12) < 0.0 ? -s3 : s3);
    }
    FloatQuaternionNormalize(q);
    *this = q;
    return *this;
}

S3DFloatQuaternion& S3DFloatQuaternion::SetFromMatrix(const S3DFloatMatrix& matrix) {
    return SetFromMatrix(matrix.m);
}

// Exact comparison without tolerance: a quaternion and its negative differ here although they
// rotate alike, and NaN equals nothing.
bool S3DFloatQuaternion::Equals(const S3DFloatQuaternion& other) const {
    return w == other.w && x == other.x && y == other.y && z == other.z;
}

// Writes the nine rotation entries only; the fourth column of out keeps what it held.
S3DFloatMatrix& S3DFloatQuaternion::GetMatrix(S3DFloatMatrix& out) const {
    out.m[0][0] = w * w + x * x - y * y - z * z;
    out.m[0][1] = 2.0f * (x * y - w * z);
    out.m[0][2] = 2.0f * (w * y + x * z);
    out.m[1][0] = 2.0f * (w * z + x * y);
    out.m[1][1] = w * w - x * x + y * y - z * z;
    out.m[1][2] = 2.0f * (y * z - w * x);
    out.m[2][0] = 2.0f * (x * z - w * y);
    out.m[2][1] = 2.0f * (w * x + y * z);
    out.m[2][2] = w * w - x * x - y * y + z * z;
    return out;
}

// Returns the angle in radians, from 0 to 2 pi, and the axis as the vector part over the sine of
// the half angle. A negative w gives more than pi: w = -0.5 means a half angle of 120 degrees and
// a turn of 240.
double S3DFloatQuaternion::GetRotation(S3DFloatVector& axis) const {
    const float fSquare = w * w;
    const auto s = static_cast<float>(std::sqrt(1.0 - static_cast<double>(fSquare)));
    // Almost no turn leaves no usable axis, so x stands in with angle 0. A w rounded beyond 1
    // makes s NaN, and the negated comparison sends that here as well.
    if (!(static_cast<double>(s) >= 1e-8)) {
        axis = S3DFloatVector(1.0f, 0.0f, 0.0f);
        return 0.0;
    }
    const auto f = static_cast<float>(1.0 / static_cast<double>(s));
    axis = S3DFloatVector(x * f, y * f, z * f);
    return 2.0 * static_cast<double>(static_cast<float>(
                     std::atan2(static_cast<double>(s), static_cast<double>(w))));
}

// The Hamilton product this x b: in the matrices of GetMatrix, the rotation of b acts first and
// the former one of this second.
S3DFloatQuaternion& S3DFloatQuaternion::Multiply(const S3DFloatQuaternion& b) {
    const S3DFloatQuaternion a = *this;
    w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
    x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
    y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
    z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
    return *this;
}

// Gives the conjugate divided by the length, so the result has length 1 for input of another
// length too: (0, 0, 0, 2) has n = 2 and f = -0.25 and becomes (0, 0, 0, -1). The quaternion must
// not be zero.
S3DFloatQuaternion& S3DFloatQuaternion::GetInverse(S3DFloatQuaternion& out) const {
    const float n = FloatQuaternionNorm(w, x, y, z);
    // -0.5 / n applied to the doubled conjugate (-2w, 2x, 2y, 2z).
    const auto f = static_cast<float>(-0.5 / static_cast<double>(n));
    out = S3DFloatQuaternion((-2.0f * w) * f, (2.0f * x) * f, (2.0f * y) * f, (2.0f * z) * f);
    return out;
}

void S3DFloatQuaternion::SetLerp(float t, const S3DFloatQuaternion& q0,
                                 const S3DFloatQuaternion& q1) {
    const float d = q0.w * q1.w + q0.x * q1.x + q0.y * q1.y + q0.z * q1.z;
    float w0 = 1.0f - t;
    // Flipping q0 brings both onto the same half of the sphere. Unit inputs then cannot cancel
    // out, and the sum stays long enough to normalise. For t = 0.25 the weights are -0.75 and
    // 0.25, and at t = 0 the result is -q0, the same rotation.
    if (d < 0.0f) {
        w0 = -w0;
    }
    const float w1 = t;
    S3DFloatQuaternion q(q0.w * w0 + q1.w * w1, q0.x * w0 + q1.x * w1, q0.y * w0 + q1.y * w1,
                         q0.z * w0 + q1.z * w1);
    FloatQuaternionNormalize(q);
    *this = q;
}

// Unlike SetLerp, it turns at constant speed as t grows. The sum is built apart from this object,
// so q0 or q1 may be the object itself.
void S3DFloatQuaternion::SetSlerp(float t, const S3DFloatQuaternion& q0,
                                  const S3DFloatQuaternion& q1) {
    double d = static_cast<double>(q0.w * q1.w + q0.x * q1.x + q0.y * q1.y + q0.z * q1.z);
    // Keeps sin(rTheta) away from 0 before its reciprocal is taken; at this limit the angle is
    // about 1e-5.
    if (d * d >= 0.9999999999) {
        *this = q0;
        return;
    }
    double rSign = 1.0;
    if (d < 0.0) {
        rSign = -1.0;
        d = -d;
    }
    const double rTheta = std::acos(d);
    const double k = 1.0 / std::sin(rTheta);
    const double rT = t;
    const double w0 = std::sin((1.0 - rT) * rTheta) * k * rSign;
    const double w1 = std::sin(rT * rTheta) * k;
    S3DFloatQuaternion q(
        static_cast<float>(q0.w * w0 + q1.w * w1), static_cast<float>(q0.x * w0 + q1.x * w1),
        static_cast<float>(q0.y * w0 + q1.y * w1), static_cast<float>(q0.z * w0 + q1.z * w1));
    FloatQuaternionNormalize(q);
    *this = q;
}

}  // namespace MirelGL
