// Matrix and camera helpers on double-precision 3D vectors (x, y, z) and 3x3
// matrices (nine doubles, row by row).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/image/paint/mgl_paint_context_interface.h"
#include "platform/core/qgx_export.h"

extern "C" {

// Divides the vector by its length; a length not above 0 (or NaN) leaves it.
QGX_EXPORT void mglNormalizeVector3D(double* v);
// out = a x b; out may be a or b.
QGX_EXPORT void mglMultiplyMatrix3D(double* out, const double* a, const double* b);
// out = the inverse of m by cofactors over the determinant, or the identity
// when the determinant is 0 or not finite; out may be m.
QGX_EXPORT void mglInvertMatrix3D(double* out, const double* m);
// The camera matrix and position of an eye looking at a target: matrix x
// (target - eye) points along +z, matrix x up along -y (screen up), and the
// view point of a world point w is matrix x w - position.
QGX_EXPORT void mglMakeLookAtMatrix(double* matrix, double* position, const double* target,
                                    const double* eye, const double* up);
// Turns the matrix (multiplied from the right) by the pitch of the direction
// (its y against its horizontal length; skipped when the full length is 1e-10
// or less) and then by its yaw in the x-z plane (skipped when the horizontal
// length is 1e-10 or less), so that the turned matrix maps the direction onto
// +z when it started as the identity.
QGX_EXPORT void mglRotateMatrix3DByAngleOn(double* matrix, const double* direction);
// A curve of count control values (3s + 1 for s cubic segments of equal
// length over [0, 1]) at t: the segment k is the first below s - 1 with
// (k + 1) / s >= t (else s - 1), evaluated at u = (t - k / s) . s. Fewer
// than 4 values give t itself. Values past the last whole segment are not
// read.
QGX_EXPORT double mglEvaluateBezierCurve(const double* values, uint32_t count, double t);

}  // extern "C"

// The 2 x 3 affine of a paint parameter including its paint point: the
// parameter's affine (identity without one) with the paint point added to
// its translation, as 16.16 fixed point under paintFixedPosition, else as
// whole pixels.
QGX_EXPORT void mglGetPaintParamAffine(const MirelGL::MGLPaintParam& param,
                                       MirelGL::MGLAffine& affine);

// out = a x b (out may be a or b), inline for the callers on a per-frame
// path: the same operations in the same order as mglMultiplyMatrix3D, so
// the same bits; constant elements of a or b fold away where that cannot
// change a result.
inline void mglMultiplyMatrix3DInline(double* out, const double* a, const double* b) {
    // written out element by element, so that the compiler sees the constants
    const double r0 = a[0] * b[0] + a[1] * b[3] + a[2] * b[6];
    const double r1 = a[0] * b[1] + a[1] * b[4] + a[2] * b[7];
    const double r2 = a[0] * b[2] + a[1] * b[5] + a[2] * b[8];
    const double r3 = a[3] * b[0] + a[4] * b[3] + a[5] * b[6];
    const double r4 = a[3] * b[1] + a[4] * b[4] + a[5] * b[7];
    const double r5 = a[3] * b[2] + a[4] * b[5] + a[5] * b[8];
    const double r6 = a[6] * b[0] + a[7] * b[3] + a[8] * b[6];
    const double r7 = a[6] * b[1] + a[7] * b[4] + a[8] * b[7];
    const double r8 = a[6] * b[2] + a[7] * b[5] + a[8] * b[8];
    out[0] = r0;
    out[1] = r1;
    out[2] = r2;
    out[3] = r3;
    out[4] = r4;
    out[5] = r5;
    out[6] = r6;
    out[7] = r7;
    out[8] = r8;
}

// The identity turned by mglRotateMatrix3DByAngleOn toward the direction
// (pitch, then yaw), written inline with the same operations in the same
// order, so the same bits: the matrix that maps the direction onto +z.
inline void mglMakeTurnTowardMatrix3D(double* m, const double* d) {
    double a[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double h = std::sqrt(d[0] * d[0] + d[2] * d[2]);
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (len > 1e-10) {
        const double s = d[1] / len;
        const double c = h / len;
        const double r[9] = {1, 0, 0, 0, c, -s, 0, s, c};
        mglMultiplyMatrix3DInline(a, a, r);
    }
    if (h > 1e-10) {
        const double s = d[0] / h;
        const double c = d[2] / h;
        const double r[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
        mglMultiplyMatrix3DInline(a, a, r);
    }
    std::memcpy(m, a, sizeof(a));
}
