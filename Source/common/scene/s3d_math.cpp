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

S3DFloatQuaternion& S3DFloatQuaternion::SetFromMatrix(const float (*a)[4]) {
    const float m00 = a[0][0];
    const float m11 = a[1][1];
    const float m22 = a[2][2];
    float qw = std::sqrt(std::fmax(0.0f, 1.0f + m00 + m11 + m22)) * 0.5f;
    float qx = std::sqrt(std::fmax(0.0f, 1.0f + m00 - m11 - m22)) * 0.5f;
    float qy = std::sqrt(std::fmax(0.0f, 1.0f - m00 + m11 - m22)) * 0.5f;
    float qz = std::sqrt(std::fmax(0.0f, 1.0f - m00 - m11 + m22)) * 0.5f;
    qx = std::copysign(qx, a[2][1] - a[1][2]);
    qy = std::copysign(qy, a[0][2] - a[2][0]);
    qz = std::copysign(qz, a[1][0] - a[0][1]);
    const float rLength = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
    if (rLength >= 1e-10f) {
        qw /= rLength;
        qx /= rLength;
        qy /= rLength;
        qz /= rLength;
    }
    w = qw;
    x = qx;
    y = qy;
    z = qz;
    return *this;
}

}  // namespace MirelGL
