// The rotations the dynamic camera and its controllers build every frame,
// written inline: the same operations in the same order as S3DMatrix's
// GetInverse, SetAxisRotation and SetRotationBetween (so the same bits),
// without their calls, so that the constant elements of the turns fold away.
#pragma once

#include <cmath>

#include "common/graphics/s3d/mgl_matrix3d.h"
#include "common/scene/s3d_math.h"

namespace MirelGL {

// S3DMatrix::GetInverse: the adjugate over the determinant, the identity
// for a determinant of 0 or one that is not finite.
inline S3DMatrix& CameraInverse(const S3DMatrix& matrix, S3DMatrix& out) {
    const auto& m = matrix.m;
    const double d = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (d == 0.0 || !std::isfinite(d)) {
        out.SetIdentity();
        return out;
    }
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

// S3DMatrix::SetAxisRotation: B turns the axis onto +z, and the turn about
// +z is taken between B and its inverse.
inline S3DMatrix& CameraAxisRotation(S3DMatrix& out, double rSin, double rCos,
                                     const S3DVector& axis) {
    S3DMatrix b;
    mglMakeTurnTowardMatrix3D(b.Data(), axis.Data());
    S3DMatrix z;
    z.m[0][0] = rCos;
    z.m[0][1] = -rSin;
    z.m[1][0] = rSin;
    z.m[1][1] = rCos;
    S3DMatrix inverse;
    CameraInverse(b, inverse);
    out = inverse * (z * b);
    return out;
}

// S3DMatrix::SetRotationBetween: the turn about from x to by the angle
// between them; the identity when they are (nearly) parallel.
inline S3DMatrix& CameraRotationBetween(S3DMatrix& out, const S3DVector& from,
                                        const S3DVector& to) {
    S3DVector a = from.Cross(to);
    const double rAxis = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    if (!(rAxis > 1e-8)) {
        out.SetIdentity();
        return out;
    }
    a = a * (1.0 / rAxis);
    S3DVector f = from;
    S3DVector t = to;
    const double rFrom = std::sqrt(f.x * f.x + f.y * f.y + f.z * f.z);
    if (rFrom > 0.0) {
        f = f * (1.0 / rFrom);
    }
    const double rTo = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
    if (rTo > 0.0) {
        t = t * (1.0 / rTo);
    }
    const S3DVector c = f.Cross(t);
    return CameraAxisRotation(out, std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z), f.Dot(t), a);
}

}  // namespace MirelGL
