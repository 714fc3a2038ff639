// The double-precision 3D records.
#include "common/scene/s3d_math.h"

#include <cmath>

namespace MirelGL {

double S3DVector::Length() const {
    return std::sqrt(x * x + y * y + z * z);
}

double S3DMatrix::GetDeterminant() const {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

S3DMatrix& S3DMatrix::GetInverse(S3DMatrix& out) const {
    const double d = GetDeterminant();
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

bool S3DMatrix::IsInvertible() const {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (!std::isfinite(m[r][c])) {
                return false;
            }
        }
    }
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

S3DMatrix& S3DMatrix::SetRotationBetween(const S3DVector& from, const S3DVector& to) {
    const S3DVector axis = from.Cross(to);
    const double rSin = axis.Length();
    if (!(rSin > 1e-8)) {
        SetIdentity();
        return *this;
    }
    // Rodrigues' rotation about the unit axis by the angle between the two.
    const double rAngle = std::atan2(rSin, from.Dot(to));
    const double s = std::sin(rAngle);
    const double c = std::cos(rAngle);
    const double t = 1.0 - c;
    const double x = axis.x / rSin;
    const double y = axis.y / rSin;
    const double z = axis.z / rSin;
    m[0][0] = t * x * x + c;
    m[0][1] = t * x * y - s * z;
    m[0][2] = t * x * z + s * y;
    m[1][0] = t * x * y + s * z;
    m[1][1] = t * y * y + c;
    m[1][2] = t * y * z - s * x;
    m[2][0] = t * x * z - s * y;
    m[2][1] = t * y * z + s * x;
    m[2][2] = t * z * z + c;
    return *this;
}

S3DQuaternion& S3DQuaternion::SetFromMatrix(const S3DMatrix& matrix) {
    const auto& a = matrix.m;
    const double rTrace = a[0][0] + a[1][1] + a[2][2];
    // The largest of the four squared components gives the best-conditioned
    // root; the others follow from the off-diagonal sums and differences.
    // (one division each for the root and the length, the other terms
    // multiplied by the reciprocal)
    if (rTrace > 0.0) {
        const double s = std::sqrt(rTrace + 1.0) * 2.0;
        const double r = 1.0 / s;
        w = 0.25 * s;
        x = (a[2][1] - a[1][2]) * r;
        y = (a[0][2] - a[2][0]) * r;
        z = (a[1][0] - a[0][1]) * r;
    } else if (a[0][0] > a[1][1] && a[0][0] > a[2][2]) {
        const double s = std::sqrt(1.0 + a[0][0] - a[1][1] - a[2][2]) * 2.0;
        const double r = 1.0 / s;
        w = (a[2][1] - a[1][2]) * r;
        x = 0.25 * s;
        y = (a[0][1] + a[1][0]) * r;
        z = (a[0][2] + a[2][0]) * r;
    } else if (a[1][1] > a[2][2]) {
        const double s = std::sqrt(1.0 + a[1][1] - a[0][0] - a[2][2]) * 2.0;
        const double r = 1.0 / s;
        w = (a[0][2] - a[2][0]) * r;
        x = (a[0][1] + a[1][0]) * r;
        y = 0.25 * s;
        z = (a[1][2] + a[2][1]) * r;
    } else {
        const double s = std::sqrt(1.0 + a[2][2] - a[0][0] - a[1][1]) * 2.0;
        const double r = 1.0 / s;
        w = (a[1][0] - a[0][1]) * r;
        x = (a[0][2] + a[2][0]) * r;
        y = (a[1][2] + a[2][1]) * r;
        z = 0.25 * s;
    }
    const double rLength = std::sqrt(w * w + x * x + y * y + z * z);
    if (rLength > 0.0 && std::isfinite(rLength)) {
        const double r = 1.0 / rLength;
        w *= r;
        x *= r;
        y *= r;
        z *= r;
    }
    return *this;
}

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

S3DQuaternion& S3DQuaternion::Blend(S3DQuaternion& out, double t, const S3DQuaternion& from,
                                    const S3DQuaternion& to) {
    S3DQuaternion q((1.0 - t) * from.w + t * to.w, (1.0 - t) * from.x + t * to.x,
                    (1.0 - t) * from.y + t * to.y, (1.0 - t) * from.z + t * to.z);
    const double rLength = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (rLength >= 1e-10) {
        q.w /= rLength;
        q.x /= rLength;
        q.y /= rLength;
        q.z /= rLength;
    }
    out = q;
    return out;
}

S3DQuaternion& S3DQuaternion::Slerp(S3DQuaternion& out, double t, const S3DQuaternion& from,
                                    const S3DQuaternion& to) {
    double d = from.w * to.w + from.x * to.x + from.y * to.y + from.z * to.z;
    if (d * d >= 0.9999999999) {
        out = from;
        return out;
    }
    double s = 1.0;
    if (d < 0.0) {
        s = -1.0;
        d = -d;
    }
    const double f = std::acos(d);
    const double rSin = std::sin(f);
    const double rInvSin = 1.0 / rSin;
    const double a = s * std::sin((1.0 - t) * f) * rInvSin;
    const double b = std::sin(t * f) * rInvSin;
    S3DQuaternion q(from.w * a + to.w * b, from.x * a + to.x * b, from.y * a + to.y * b,
                    from.z * a + to.z * b);
    const double rLength = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (rLength >= 1e-10) {
        const double rScale = 1.0 / rLength;
        q.w *= rScale;
        q.x *= rScale;
        q.y *= rScale;
        q.z *= rScale;
    }
    out = q;
    return out;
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

float FloatQuaternionRoot(float t) {
    return static_cast<float>(std::sqrt(static_cast<double>(t < 0.0f ? 0.0f : t)));
}

}  // namespace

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

bool S3DFloatQuaternion::Equals(const S3DFloatQuaternion& other) const {
    return w == other.w && x == other.x && y == other.y && z == other.z;
}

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

double S3DFloatQuaternion::GetRotation(S3DFloatVector& axis) const {
    const float fSquare = w * w;
    const auto s = static_cast<float>(std::sqrt(1.0 - static_cast<double>(fSquare)));
    if (!(static_cast<double>(s) >= 1e-8)) {
        axis = S3DFloatVector(1.0f, 0.0f, 0.0f);
        return 0.0;
    }
    const auto f = static_cast<float>(1.0 / static_cast<double>(s));
    axis = S3DFloatVector(x * f, y * f, z * f);
    return 2.0 * static_cast<double>(static_cast<float>(
                     std::atan2(static_cast<double>(s), static_cast<double>(w))));
}

S3DFloatQuaternion& S3DFloatQuaternion::Multiply(const S3DFloatQuaternion& b) {
    const S3DFloatQuaternion a = *this;
    w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
    x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
    y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
    z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
    return *this;
}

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
    if (d < 0.0f) {
        w0 = -w0;
    }
    const float w1 = t;
    S3DFloatQuaternion q(q0.w * w0 + q1.w * w1, q0.x * w0 + q1.x * w1, q0.y * w0 + q1.y * w1,
                         q0.z * w0 + q1.z * w1);
    FloatQuaternionNormalize(q);
    *this = q;
}

void S3DFloatQuaternion::SetSlerp(float t, const S3DFloatQuaternion& q0,
                                  const S3DFloatQuaternion& q1) {
    double d = static_cast<double>(q0.w * q1.w + q0.x * q1.x + q0.y * q1.y + q0.z * q1.z);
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
