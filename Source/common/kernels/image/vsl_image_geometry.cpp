// The 2D geometry helpers of the renderer's 2D paths: sine and cosine, the
// affine map through three point pairs, point transformation and the scaled
// rotation matrix. The x87 forms compute in extended precision, the SSE forms
// in single precision.
#include <emmintrin.h>

#include <cmath>

#include "common/kernels/image/vsl_image.h"
#include "common/kernels/vsl_processor.h"

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kDegree = 0.017453292f;
// Compared with the absolute determinant of the two source edges, so it limits area in source
// units rather than relative shape: two perpendicular edges of length 0.003 give 0.000009 and
// count as degenerate.
constexpr float kDegenerate = 1.52587890625e-05f;  // 2^-16

// The mask is read afresh on every call, so clearing the bit moves later calls to the
// extended-precision forms, whose last digits can differ.
bool UseSse() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0;
}

void SinCosX87(float* pResult, float fAngle) {
    const long double a = fAngle;
    pResult[0] = static_cast<float>(std::cos(a));
    pResult[1] = static_cast<float>(std::sin(a));
}

// The series to the 15th power, four terms per step in single precision.
void SinCosSse(float* pResult, float fAngle) {
    float x = fAngle;
    // Angles within half a turn skip the reduction and keep their bits. The negated range test
    // also sends NaN into the branch, where it stays NaN. An angle of 7 is nearest to one full
    // turn and becomes about 0.717.
    if (!(x <= kPi && x >= -kPi)) {
        x = x - kTwoPi * std::nearbyint(x / kTwoPi);
    }
    // Cosine coefficients over the factorials 0! to 14!. The sine table uses 1! to 15! with one
    // factor x taken out, which lets both series share the powers in p0 and p1; the last line
    // multiplies that x back in.
    static const float kCos[8] = {
        1.0f,         -1.0f / 2,       1.0f / 24,        -1.0f / 720,
        1.0f / 40320, -1.0f / 3628800, 1.0f / 479001600, -1.0f / 87178291200.0f};
    static const float kSin[8] = {
        1.0f,          -1.0f / 6,        1.0f / 120,           -1.0f / 5040,
        1.0f / 362880, -1.0f / 39916800, 1.0f / 6227020800.0f, -1.0f / 1307674368000.0f};
    const float x2 = x * x;
    const float x4 = x2 * x2;
    const float x8 = x4 * x4;
    // Powers x^0, x^2, x^4, x^6 in one vector; the second group of four terms
    // is the first times x^8.
    const __m128 p0 = _mm_setr_ps(1.0f, x2, x4, x4 * x2);
    const __m128 p1 = _mm_mul_ps(p0, _mm_set1_ps(x8));
    __m128 c =
        _mm_add_ps(_mm_mul_ps(p0, _mm_loadu_ps(kCos)), _mm_mul_ps(p1, _mm_loadu_ps(kCos + 4)));
    __m128 s =
        _mm_add_ps(_mm_mul_ps(p0, _mm_loadu_ps(kSin)), _mm_mul_ps(p1, _mm_loadu_ps(kSin + 4)));
    float fc[4], fs[4];
    _mm_storeu_ps(fc, c);
    _mm_storeu_ps(fs, s);
    pResult[0] = (fc[0] + fc[1]) + (fc[2] + fc[3]);
    pResult[1] = ((fs[0] + fs[1]) + (fs[2] + fs[3])) * x;
}

}  // namespace

float* vslSinCos(float* pResult, float fAngle) {
    if (UseSse()) {
        SinCosSse(pResult, fAngle);
    } else {
        SinCosX87(pResult, fAngle);
    }
    return pResult;
}

// Finds dest = x * (a, b) + y * (c, d) + translation from the edges leaving point 0 of each
// triangle, by Cramer's rule. Source (0,0), (1,0), (0,1) with target (5,5), (7,5), (5,8) gives a =
// 2, d = 3, b = c = 0 and translation (5,5). A degenerate source triangle returns 1 with both
// outputs untouched.
int vslSolveAffine2D(VSLMatrix2D* pMatrix, VSLFloatPoint* pTranslation, const VSLFloatPoint* pDest,
                     const VSLFloatPoint* pSource) {
    if (UseSse()) {
        const float a = pSource[1].x - pSource[0].x, b = pSource[1].y - pSource[0].y;
        const float c = pSource[2].x - pSource[0].x, d = pSource[2].y - pSource[0].y;
        const float e = pDest[1].x - pDest[0].x, f = pDest[1].y - pDest[0].y;
        const float g = pDest[2].x - pDest[0].x, h = pDest[2].y - pDest[0].y;
        const float det = a * d - b * c;
        if (std::fabs(det) < kDegenerate) {
            return 1;
        }
        const VSLMatrix2D m{(e * d - g * b) / det, (f * d - h * b) / det, (g * a - e * c) / det,
                            (h * a - f * c) / det};
        *pMatrix = m;
        // Derived from the first pair with the finished matrix, so point 0 lands on its target up
        // to rounding.
        pTranslation->x = pDest[0].x - (pSource[0].x * m.a + pSource[0].y * m.c);
        pTranslation->y = pDest[0].y - (pSource[0].x * m.b + pSource[0].y * m.d);
        return 0;
    }
    using X = long double;
    // One operand is widened first, so that the subtraction itself runs in long double.
    const X a = X(pSource[1].x) - pSource[0].x, b = X(pSource[1].y) - pSource[0].y;
    const X c = X(pSource[2].x) - pSource[0].x, d = X(pSource[2].y) - pSource[0].y;
    const X e = X(pDest[1].x) - pDest[0].x, f = X(pDest[1].y) - pDest[0].y;
    const X g = X(pDest[2].x) - pDest[0].x, h = X(pDest[2].y) - pDest[0].y;
    const X det = a * d - b * c;
    if (std::fabs(det) < X(kDegenerate)) {
        return 1;
    }
    // The reciprocal passes through double before the products, which affects the last bits of the
    // coefficients.
    const X inv = static_cast<double>(1 / det);
    const X m0 = (e * d - g * b) * inv, m1 = (f * d - h * b) * inv;
    const X m2 = (g * a - e * c) * inv, m3 = (h * a - f * c) * inv;
    *pMatrix = VSLMatrix2D{float(m0), float(m1), float(m2), float(m3)};
    // Uses the unrounded coefficients, not the floats just stored in the matrix.
    pTranslation->x = float(pDest[0].x - (pSource[0].x * m0 + pSource[0].y * m2));
    pTranslation->y = float(pDest[0].y - (pSource[0].x * m1 + pSource[0].y * m3));
    return 0;
}

int vslTransformPoints2D(const VSLMatrix2D* pMatrix, const VSLFloatPoint* pTranslation,
                         VSLFloatPoint* pDest, const VSLFloatPoint* pSource, uint32_t nCount) {
    const VSLMatrix2D m = *pMatrix;
    const VSLFloatPoint t = *pTranslation;
    uint32_t i = 0;
    if (UseSse()) {
        // Two points per step: (x0, y0, x1, y1) -> (a x + c y + tx, b x + d y + ty).
        const __m128 ab = _mm_setr_ps(m.a, m.b, m.a, m.b);
        const __m128 cd = _mm_setr_ps(m.c, m.d, m.c, m.d);
        const __m128 tt = _mm_setr_ps(t.x, t.y, t.x, t.y);
        // Each step loads both points before storing them, so pDest may equal pSource. With five
        // points this loop does 0 to 3 and the scalar loop below does 4; without SSE the scalar
        // loop does them all.
        for (; i + 2 <= nCount; i += 2) {
            const __m128 p = _mm_loadu_ps(&pSource[i].x);
            const __m128 xx = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 0, 0));
            const __m128 yy = _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 1, 1));
            const __m128 r = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ab, xx), _mm_mul_ps(cd, yy)), tt);
            _mm_storeu_ps(&pDest[i].x, r);
        }
    }
    for (; i < nCount; ++i) {
        const float x = pSource[i].x, y = pSource[i].y;
        pDest[i].x = m.a * x + m.c * y + t.x;
        pDest[i].y = m.b * x + m.d * y + t.y;
    }
    return 0;
}

// The first row points along fAngle and the second along fAngle + fSkewAngle, each with its own
// scale. The skew is thus the angle between the axes: 90 degrees gives a plain rotation, 0 a
// singular matrix. Bit 0 of nFlags marks the angles as radians already.
int vslMakeRotationMatrix2D(VSLMatrix2D* pMatrix, VSLIntPoint* pOrigin, const VSLIntPoint* pPivot,
                            float fScaleX, float fScaleY, float fAngle, float fSkewAngle,
                            uint32_t nFlags) {
    float fAlpha = fAngle;
    float fBeta = fAngle + fSkewAngle;
    if (!(nFlags & 1)) {
        fAlpha *= kDegree;
        fBeta *= kDegree;
    }
    // Each array receives a cosine and then a sine: cs for the first axis, sn for the second.
    float cs[2], sn[2];
    vslSinCos(cs, fAlpha);
    vslSinCos(sn, fBeta);
    const VSLMatrix2D m{fScaleX * cs[0], fScaleX * cs[1], fScaleY * sn[0], fScaleY * sn[1]};
    *pMatrix = m;
    // pOrigin goes in as the place where the pivot must land and comes out as the rounded
    // translation. Pivot (10,0), origin (100,50), unit scales and 90 degrees for both angles give
    // (100,40). If either pointer is null, only the matrix is produced.
    if (pPivot != nullptr && pOrigin != nullptr) {
        const float fx = float(pOrigin->x) - (float(pPivot->x) * m.a + float(pPivot->y) * m.c);
        const float fy = float(pOrigin->y) - (float(pPivot->x) * m.b + float(pPivot->y) * m.d);
        pOrigin->x = static_cast<int32_t>(std::nearbyint(fx));
        pOrigin->y = static_cast<int32_t>(std::nearbyint(fy));
    }
    return 0;
}
