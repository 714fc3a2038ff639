// The small 2D records of the image and paint layers: the integer rectangle,
// the float point and the 2 x 3 float affine.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace MirelGL {

// x, y, width, height.
struct MGLRect {
    int32_t x, y, width, height;
};
static_assert(sizeof(MGLRect) == 16);

// Inclusive rectangle: left, top, right, bottom.
struct MGLBoundRect {
    int32_t left, top, right, bottom;
};
static_assert(sizeof(MGLBoundRect) == 16);

struct MGLVector2D {
    float x, y;
};
static_assert(sizeof(MGLVector2D) == 8);

// Six floats: x' = m0 x + m2 y + m4, y' = m1 x + m3 y + m5.
struct QGX_EXPORT MGLAffine {
    float m0, m1, m2, m3, m4, m5;

    // The identity.
    MGLAffine() : m0(1.0f), m1(0.0f), m2(0.0f), m3(1.0f), m4(0.0f), m5(0.0f) {}
    MGLAffine(float a0, float a1, float a2, float a3, float a4, float a5)
        : m0(a0), m1(a1), m2(a2), m3(a3), m4(a4), m5(a5) {}

    // Sets the affine that maps the three source points onto the three
    // destination points; each triangle is (x0, y0, x1, y1, x2, y2). A
    // degenerate source gives a near-zero matrix.
    void MappingOf(const float* pDstTriangle, const float* pSrcTriangle);

    // This affine composed with b, b applied first: the point p maps to
    // this(b(p)). Every product and sum is a 32-bit float, in the order
    // a0 b0 + a2 b1 (+ a4).
    MGLAffine ComposedWith(const MGLAffine& b) const {
        return MGLAffine(m0 * b.m0 + m2 * b.m1, m1 * b.m0 + m3 * b.m1, m0 * b.m2 + m2 * b.m3,
                         m1 * b.m2 + m3 * b.m3, m0 * b.m4 + m2 * b.m5 + m4,
                         m1 * b.m4 + m3 * b.m5 + m5);
    }
    // The image of the point (x, y).
    MGLVector2D Map(float x, float y) const {
        return MGLVector2D{m0 * x + m2 * y + m4, m1 * x + m3 * y + m5};
    }
};
static_assert(sizeof(MGLAffine) == 24);

}  // namespace MirelGL
