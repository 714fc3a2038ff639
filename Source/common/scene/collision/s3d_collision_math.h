// Small float helpers shared by the collision code (plain and SSE forms use
// the same ones, so that their arithmetic is the same operation for
// operation).
#pragma once

#include <cmath>
#include <cstdint>

#include "common/scene/collision/s3d_collision.h"

namespace MirelGL::S3DCollisionMath {

inline float Dot3(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline void Sub3(float* out, const float* a, const float* b) {
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

inline void Copy3(float* out, const float* a) {
    out[0] = a[0];
    out[1] = a[1];
    out[2] = a[2];
}

inline void Cross3(float* out, const float* a, const float* b) {
    const float x = a[1] * b[2] - a[2] * b[1];
    const float y = a[2] * b[0] - a[0] * b[2];
    const float z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

// Divides by the length when it is above 0; leaves the vector otherwise.
inline void Normalize3(float* v) {
    const float l = std::sqrt(Dot3(v, v));
    if (l > 0.0f) {
        v[0] /= l;
        v[1] /= l;
        v[2] /= l;
    }
}

// The axis of the largest |component|: x when |x| > |y| and |x| > |z|,
// else y when |y| > |z|, else z.
inline int BoxFaceAxis(const float* q) {
    const float x = std::fabs(q[0]);
    const float y = std::fabs(q[1]);
    const float z = std::fabs(q[2]);
    if (x > y && x > z) {
        return 0;
    }
    return y > z ? 1 : 2;
}

// P (on the plane of triangle l of the block) lies within the angles at B
// and C, each opened by about k. The products with the cosines and the
// edge lengths are taken in f64.
inline bool InTriangle(const S3DCollision::TriangleBlock& b, uint32_t l, const float* P, float k) {
    const float A[3] = {b.f[0][l], b.f[1][l], b.f[2][l]};
    const float B[3] = {b.f[3][l], b.f[4][l], b.f[5][l]};
    const float C[3] = {b.f[6][l], b.f[7][l], b.f[8][l]};
    float pb[3], pc[3], ab[3], cb[3], ac[3], bc[3];
    Sub3(pb, P, B);
    Sub3(pc, P, C);
    Sub3(ab, A, B);
    Sub3(cb, C, B);
    Sub3(ac, A, C);
    Sub3(bc, B, C);
    const float dB = std::sqrt(Dot3(pb, pb));
    const float dC = std::sqrt(Dot3(pc, pc));
    const double KB = double(dB) * double(b.f[15][l]) - double(k);
    const double KC = double(dC) * double(b.f[16][l]) - double(k);
    return double(Dot3(ab, pb)) >= double(b.f[12][l]) * KB &&
           double(Dot3(cb, pb)) >= double(b.f[14][l]) * KB &&
           double(Dot3(ac, pc)) >= double(b.f[13][l]) * KC &&
           double(Dot3(bc, pc)) >= double(b.f[14][l]) * KC;
}

}  // namespace MirelGL::S3DCollisionMath
