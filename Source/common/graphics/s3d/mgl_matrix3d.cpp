/*
 * Double-precision matrix, curve and camera helpers, plus the affine of a paint parameter. The
 * matrix routines build their result in locals and copy it out last, which is what lets an output
 * share storage with an input. The look-at routine uses the header's inline forms of the turn and
 * the product, so a change to either exported routine has to be mirrored there to keep results
 * identical.
 */
#include "common/graphics/s3d/mgl_matrix3d.h"

#include <cmath>
#include <cstring>

#include "common/system/s_matrix3d.h"

namespace {

void Identity(double* m) {
    for (int i = 0; i < 9; ++i) {
        // The diagonal of a row-by-row 3x3 matrix sits at 0, 4 and 8, the multiples of 4.
        m[i] = (i % 4 == 0) ? 1.0 : 0.0;
    }
}

}  // namespace

void mglNormalizeVector3D(double* v) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 0.0) {
        v[0] /= len;
        v[1] /= len;
        v[2] /= len;
    }
}

void mglMultiplyMatrix3D(double* out, const double* a, const double* b) {
    double r[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
        }
    }
    std::memcpy(out, r, sizeof(r));
}

void mglInvertMatrix3D(double* out, const double* n) {
    const double det = n[0] * (n[4] * n[8] - n[5] * n[7]) + n[1] * (n[5] * n[6] - n[3] * n[8]) +
                       n[2] * (n[3] * n[7] - n[4] * n[6]);
    // The zero test is exact, so a nearly singular matrix is still divided by its tiny
    // determinant.
    if (det == 0.0 || !std::isfinite(det)) {
        Identity(out);
        return;
    }
    double r[9];
    // Cofactors are stored transposed. For a diagonal of 2, 4, 5 the determinant is 40 and this
    // element is 20 / 40 = 0.5.
    r[0] = (n[4] * n[8] - n[5] * n[7]) / det;
    r[1] = (n[2] * n[7] - n[1] * n[8]) / det;
    r[2] = (n[1] * n[5] - n[2] * n[4]) / det;
    r[3] = (n[5] * n[6] - n[3] * n[8]) / det;
    r[4] = (n[0] * n[8] - n[2] * n[6]) / det;
    r[5] = (n[2] * n[3] - n[0] * n[5]) / det;
    r[6] = (n[3] * n[7] - n[4] * n[6]) / det;
    r[7] = (n[1] * n[6] - n[0] * n[7]) / det;
    r[8] = (n[0] * n[4] - n[1] * n[3]) / det;
    std::memcpy(out, r, sizeof(r));
}

void mglRotateMatrix3DByAngleOn(double* m, const double* d) {
    // The 1e-10 limit matches the one in mglMakeTurnTowardMatrix3D; with different limits the two
    // would disagree on very short directions.
    SSystem::SMatrixRotateTowardWithin(m, d, 1e-10);
}

double mglEvaluateBezierCurve(const double* values, uint32_t count, double t) {
    if (values == nullptr || count < 4) {
        return t;
    }
    const uint32_t segments = (count - 1) / 3;
    const double s = static_cast<double>(segments);
    uint32_t k = 0;
    // Seven values make two segments; t = 0.75 passes the knot at 0.5, so k = 1 and u = 0.5. At t
    // = 0.5 exactly, k stays 0 and u is 1. A t outside [0, 1] extrapolates the first or last
    // segment.
    while (k + 1 < segments && !(static_cast<double>(k + 1) / s >= t)) {
        ++k;
    }
    const double u = (t - static_cast<double>(k) / s) * s;
    const double v = 1.0 - u;
    // Neighbouring segments share an end value, hence the step of 3 and not 4.
    const double* p = values + 3 * static_cast<size_t>(k);
    return v * v * v * p[0] + 3.0 * u * v * v * p[1] + 3.0 * u * u * v * p[2] + u * u * u * p[3];
}

void mglMakeLookAtMatrix(double* matrix, double* position, const double* target, const double* eye,
                         const double* up) {
    // the identity turned toward the target, then rolled so that up goes to
    // screen up; the turns are written out here (the constant elements of
    // the identity and of each turn fold away) with the operations of
    // mglRotateMatrix3DByAngleOn and mglMultiplyMatrix3D, so the same bits
    const double d[3] = {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
    // With target equal to eye both turns are skipped and the matrix stays the identity. The
    // matrix is written before eye and up are last read, so it must not overlap them.
    mglMakeTurnTowardMatrix3D(matrix, d);
    const double ux = matrix[0] * up[0] + matrix[1] * up[1] + matrix[2] * up[2];
    const double uy = matrix[3] * up[0] + matrix[4] * up[1] + matrix[5] * up[2];
    const double l = std::sqrt(ux * ux + uy * uy);
    // When up is parallel to the view direction it has no screen part to align, so the roll is
    // left out. Otherwise, with ux = 0 and uy = 1, the roll negates x and y, and up lands on -y.
    if (l > 1e-8) {
        const double roll[9] = {-uy / l, ux / l, 0, -ux / l, -uy / l, 0, 0, 0, 1};
        mglMultiplyMatrix3DInline(matrix, roll, matrix);
    }
    for (int r = 0; r < 3; ++r) {
        // This is the rotated eye, so subtracting it after the rotation puts the eye at the
        // origin. Position must not share storage with eye, which is read again for each row.
        position[r] =
            matrix[3 * r] * eye[0] + matrix[3 * r + 1] * eye[1] + matrix[3 * r + 2] * eye[2];
    }
}

void mglGetPaintParamAffine(const MirelGL::MGLPaintParam& param, MirelGL::MGLAffine& affine) {
    affine = param.pAffine != nullptr ? *param.pAffine : MirelGL::MGLAffine();
    if ((param.nFlags & MirelGL::paintFixedPosition) != 0) {
        // For example, 98304 / 65536 moves by 1.5 pixels. The point is added after the affine's
        // own scaling and rotation, so they do not affect it.
        affine.m4 += static_cast<float>(param.ptPaint.x) / 65536.0f;
        affine.m5 += static_cast<float>(param.ptPaint.y) / 65536.0f;
    } else {
        affine.m4 += static_cast<float>(param.ptPaint.x);
        affine.m5 += static_cast<float>(param.ptPaint.y);
    }
}
