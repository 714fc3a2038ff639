/*
 * Checks the 3x3 double matrix helpers, the paint parameter affine and the Bezier evaluator
 * against hand-worked tables and against results rebuilt step by step in the tests. Matrices are
 * nine doubles, row after row, and act on column vectors, with y pointing down on the screen. The
 * random tests use fixed seeds. Inputs where a formula breaks down, such as zero length, zero
 * determinant, infinity and NaN, are tested beside the ordinary ones.
 */
#include "common/graphics/s3d/mgl_matrix3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// With eps 0 the elements must compare equal, though 0.0 and -0.0 still match. A NaN in either
// matrix fails, since its difference is never within eps.
void ExpectMatrixNear(const double* a, const double* b, double eps) {
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(a[i], b[i], eps) << "element " << i;
    }
}

constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(MglMatrix3D, NormalizeVector) {
    struct Case {
        double in[3], out[3];
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The zero vector must come back as zero, not as 0/0. For {3, 0, 4} the length is 5, giving
    // 0.6 and 0.8.
    const Case cases[] = {
        {{0, 0, 0}, {0, 0, 0}},
        {{3, 0, 4}, {0.6, 0, 0.8}},
        {{0, -2, 0}, {0, -1, 0}},
    };
    for (const Case& c : cases) {
        double v[3] = {c.in[0], c.in[1], c.in[2]};
        mglNormalizeVector3D(v);
        for (int i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(v[i], c.out[i]);
        }
    }
    // With a NaN component the vector has no usable length. The 1.0 left in v[1] shows that the
    // other components aren't divided by it.
    double v[3] = {nan, 1, 1};
    mglNormalizeVector3D(v);
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(v[1], 1.0);
}

TEST(MglMatrix3D, MultiplyRowByRowAndInPlace) {
    const double a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A permutation matrix makes the operand order visible: row 0 of a times b is {3, 1, 2}, while
    // b times a would start with {4, 5, 6}.
    const double b[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
    double out[9];
    mglMultiplyMatrix3D(out, a, b);
    const double expected[9] = {3, 1, 2, 6, 4, 5, 9, 7, 8};
    ExpectMatrixNear(out, expected, 0);
    double c[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The destination is also the left operand. Writing 3 over c[0] before the rest of row 0 is
    // computed would make c[1] come out as 3 instead of 1.
    mglMultiplyMatrix3D(c, c, b);
    ExpectMatrixNear(c, expected, 0);
}

TEST(MglMatrix3D, InvertGivesIdentityForSingularOrNonFinite) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double singular[][9] = {
        {1, 2, 3, 2, 4, 6, 0, 0, 1},  // det 0
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {inf, 0, 0, 0, 1, 0, 0, 0, 1},
        {nan, 0, 0, 0, 1, 0, 0, 0, 1},
    };
    for (const auto& m : singular) {
        double out[9];
        mglInvertMatrix3D(out, m);
        ExpectMatrixNear(out, kIdentity, 0);
    }
    // If the identity fallback were taken here, the product would be m itself and fail. A nearly
    // singular draw could also exceed 1e-9, so another seed or count may need another look at the
    // tolerance.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-5, 5);
    for (int n = 0; n < 20; ++n) {
        double m[9];
        for (double& x : m) {
            x = dist(rng);
        }
        double inv[9], product[9];
        mglInvertMatrix3D(inv, m);
        mglMultiplyMatrix3D(product, m, inv);
        ExpectMatrixNear(product, kIdentity, 1e-9);
    }
}

TEST(MglMatrix3D, LookAtAlongZWithUpScreenUpIsIdentity) {
    const double target[3] = {0, 0, 10}, eye[3] = {0, 0, 0}, up[3] = {0, -1, 0};
    double m[9], p[3];
    mglMakeLookAtMatrix(m, p, target, eye, up);
    ExpectMatrixNear(m, kIdentity, 1e-15);
    for (double x : p) {
        EXPECT_EQ(x, 0.0);
    }
}

TEST(MglMatrix3D, LookAtPutsTargetOnPlusZAndUpOnScreenUp) {
    struct Case {
        double target[3], eye[3], up[3];
    };
    // The cases look backwards, sideways and steeply along y. The last up vector is neither of
    // unit length nor perpendicular to the view direction.
    const Case cases[] = {
        {{5, 1, -3}, {1, 2, 3}, {0, -1, 0}},
        {{-4, 0, 0}, {0, 0, 0}, {0, -1, 0}},
        {{0, 3, 1}, {0, 0, 0}, {0, -1, 0}},
        {{2, -7, 2}, {-1, 1, 0.5}, {0.3, -1, 0.2}},
    };
    for (const Case& c : cases) {
        double m[9], p[3];
        mglMakeLookAtMatrix(m, p, c.target, c.eye, c.up);
        // Orthonormal.
        double mt[9], product[9];
        // A matrix times its transpose holds the dot products of its rows, so the identity means
        // unit rows at right angles to each other.
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                mt[3 * i + j] = m[3 * j + i];
            }
        }
        mglMultiplyMatrix3D(product, m, mt);
        ExpectMatrixNear(product, kIdentity, 1e-12);
        // The target lies straight ahead of the eye: view point (0, 0, distance).
        double view[3];
        for (int r = 0; r < 3; ++r) {
            // The position is subtracted after the rotation, so p is the rotated eye and not the
            // eye itself.
            view[r] = m[3 * r] * c.target[0] + m[3 * r + 1] * c.target[1] +
                      m[3 * r + 2] * c.target[2] - p[r];
        }
        const double d = std::sqrt((c.target[0] - c.eye[0]) * (c.target[0] - c.eye[0]) +
                                   (c.target[1] - c.eye[1]) * (c.target[1] - c.eye[1]) +
                                   (c.target[2] - c.eye[2]) * (c.target[2] - c.eye[2]));
        EXPECT_NEAR(view[0], 0, 1e-12);
        EXPECT_NEAR(view[1], 0, 1e-12);
        EXPECT_NEAR(view[2], d, 1e-12);
        // The eye is the origin of view space; up goes to screen up (-y).
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(m[3 * r] * c.eye[0] + m[3 * r + 1] * c.eye[1] + m[3 * r + 2] * c.eye[2],
                        p[r], 1e-12);
        }
        // Only the sign of uy is fixed, because the tilt of up against the view direction shortens
        // its projection.
        const double ux = m[0] * c.up[0] + m[1] * c.up[1] + m[2] * c.up[2];
        const double uy = m[3] * c.up[0] + m[4] * c.up[1] + m[5] * c.up[2];
        EXPECT_NEAR(ux, 0, 1e-12);
        EXPECT_LT(uy, 0);
    }
}

// Element by element the same bits, a NaN matching any NaN (its sign and
// payload carry nothing).
bool MglMatrixSameBits(const double* a, const double* b, int n) {
    for (int i = 0; i < n; ++i) {
        // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0 &&
            !(std::isnan(a[i]) && std::isnan(b[i]))) {
            return false;
        }
    }
    return true;
}

// The look-at is the identity turned toward the target by
// mglRotateMatrix3DByAngleOn and then rolled by mglMultiplyMatrix3D, bit for
// bit, over random directions with zero and signed-zero components, tiny and
// huge lengths, infinities and NaN; the inline turn matches the same way.
TEST(MglMatrix3D, LookAtIsTheTurnThenTheRollBitForBit) {
    std::mt19937_64 rng(129);
    std::uniform_real_distribution<double> uniform(-4.0, 4.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The squares of 1e200 overflow to infinity and those of 1e-200 underflow to zero, so lengths
    // go wrong although the components are finite.
    const double specials[] = {0.0,    -0.0, 1e-11, -1e-11, 1e-200, 1e200,
                               -1e200, inf,  -inf,  nan,    1.0};
    std::uniform_int_distribution<int> pick(0, 3 + static_cast<int>(std::size(specials)));
    auto component = [&] {
        const int k = pick(rng);
        // k runs from 0 to 14: 0 to 3 give an ordinary value, 4 to 14 select one of the eleven
        // specials.
        return k < 4 ? uniform(rng) : specials[k - 4];
    };
    for (int n = 0; n < 20000; ++n) {
        double target[3], eye[3], up[3];
        for (int i = 0; i < 3; ++i) {
            target[i] = component();
            // An eye at the origin in every third round and a plain up in every fifth keep
            // ordinary cases among the mixed ones.
            eye[i] = n % 3 == 0 ? 0.0 : component();
            up[i] = n % 5 == 0 ? (i == 1 ? -1.0 : 0.0) : component();
        }
        double expected[9], expectedPosition[3];
        for (int i = 0; i < 9; ++i) {
            expected[i] = kIdentity[i];
        }
        const double d[3] = {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
        mglRotateMatrix3DByAngleOn(expected, d);
        double turn[9];
        mglMakeTurnTowardMatrix3D(turn, d);
        ASSERT_TRUE(MglMatrixSameBits(turn, expected, 9)) << n;
        const double ux = expected[0] * up[0] + expected[1] * up[1] + expected[2] * up[2];
        const double uy = expected[3] * up[0] + expected[4] * up[1] + expected[5] * up[2];
        const double l = std::sqrt(ux * ux + uy * uy);
        // The roll sends (ux, uy) to (0, -l): for (3, 4), l is 5 and the rows give -2.4 + 2.4 = 0
        // and -1.8 - 3.2 = -5. With up along the view direction l is about 0 and there is nothing
        // to roll; a NaN l also fails the test and skips it.
        if (l > 1e-8) {
            const double roll[9] = {-uy / l, ux / l, 0, -ux / l, -uy / l, 0, 0, 0, 1};
            mglMultiplyMatrix3D(expected, roll, expected);
        }
        // This has to follow the roll, since the position is the eye turned by the finished
        // matrix.
        for (int r = 0; r < 3; ++r) {
            expectedPosition[r] = expected[3 * r] * eye[0] + expected[3 * r + 1] * eye[1] +
                                  expected[3 * r + 2] * eye[2];
        }
        double m[9], p[3];
        mglMakeLookAtMatrix(m, p, target, eye, up);
        ASSERT_TRUE(MglMatrixSameBits(m, expected, 9)) << n;
        ASSERT_TRUE(MglMatrixSameBits(p, expectedPosition, 3)) << n;
    }
}

TEST(MglMatrix3D, RotateByAngleOnSkipsShortDirections) {
    const double tiny[3] = {1e-11, 0, 0};
    double m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    const double before[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    mglRotateMatrix3DByAngleOn(m, tiny);
    ExpectMatrixNear(m, before, 0);
    // Straight up: the pitch turns, the yaw is skipped.
    const double upward[3] = {0, 2, 0};
    double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    mglRotateMatrix3DByAngleOn(r, upward);
    // This matrix takes (0, 2, 0) to (0, 0, 2), straight ahead. With x and z both zero there is no
    // yaw angle to take.
    const double pitched[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
    ExpectMatrixNear(r, pitched, 1e-15);
}

}  // namespace

namespace {

TEST(MglMatrix3D, PaintParamAffineAddsThePaintPoint) {
    struct Case {
        uint32_t flags;
        int32_t x, y;
        bool bAffine;
        float m4, m5;
    };
    // Fixed positions have 16 fraction bits: 65536 is 1.0 and -32768 is -0.5. In the last row the
    // point is added to the translation without being rotated: 10 + 3 = 13 and 20 - 4 = 16.
    const Case cases[] = {
        {MirelGL::paintFixedPosition, 65536, 131072, false, 1.0f, 2.0f},
        {MirelGL::paintFixedPosition, -32768, 0, false, -0.5f, 0.0f},
        {0, 3, -4, false, 3.0f, -4.0f},
        {0, 3, -4, true, 13.0f, 16.0f},
    };
    const MirelGL::MGLAffine rotate(0, 1, -1, 0, 10, 20);
    for (const Case& c : cases) {
        MirelGL::MGLPaintParam param = {};
        param.nFlags = c.flags;
        param.ptPaint = {c.x, c.y};
        param.pAffine = c.bAffine ? &rotate : nullptr;
        // The nines make a checked member that was left unwritten stand out.
        MirelGL::MGLAffine a(9, 9, 9, 9, 9, 9);
        mglGetPaintParamAffine(param, a);
        EXPECT_EQ(a.m0, c.bAffine ? 0.0f : 1.0f);
        EXPECT_EQ(a.m2, c.bAffine ? -1.0f : 0.0f);
        EXPECT_EQ(a.m4, c.m4);
        EXPECT_EQ(a.m5, c.m5);
    }
}

}  // namespace

namespace {

// de Casteljau on one cubic segment.
double Matrix3DDeCasteljau(const double* p, double u) {
    double q[4] = {p[0], p[1], p[2], p[3]};
    for (int level = 3; level > 0; --level) {
        // Going upwards in place works because q[i + 1] still holds the previous level's value
        // when q[i] is computed.
        for (int i = 0; i < level; ++i) {
            q[i] = q[i] + (q[i + 1] - q[i]) * u;
        }
    }
    return q[0];
}

}  // namespace

TEST(MglMatrix3D, BezierCurveAgainstDeCasteljau) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::uniform_real_distribution<double> param(-0.25, 1.25);
    for (uint32_t segments = 1; segments <= 6; ++segments) {
        // Neighbouring segments share an end point, so each one adds three values after the first.
        std::vector<double> points(3 * segments + 1);
        for (double& p : points) {
            p = value(rng);
        }
        for (int i = 0; i < 200; ++i) {
            const double t = i < 2 ? double(i) : param(rng);
            // the first segment whose end reaches t, the last for t past 1
            uint32_t k = 0;
            // With 4 segments and t 0.5 this stops at k = 1, where u = (0.5 - 0.25) * 4 = 1: a
            // join belongs to the segment it ends. A negative t stays in segment 0 and
            // extrapolates.
            while (k + 1 < segments && double(k + 1) / segments < t) {
                ++k;
            }
            const double u = (t - double(k) / segments) * segments;
            EXPECT_NEAR(mglEvaluateBezierCurve(points.data(), uint32_t(points.size()), t),
                        Matrix3DDeCasteljau(points.data() + 3 * k, u), 1e-12)
                << segments << " segments, t " << t;
        }
    }
    // the ends of a segmented curve are its end points
    const double ease[7] = {0.0, 0.0, 0.5, 0.5, 0.5, 1.0, 1.0};
    EXPECT_DOUBLE_EQ(mglEvaluateBezierCurve(ease, 7, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(mglEvaluateBezierCurve(ease, 7, 0.5), 0.5);
    EXPECT_DOUBLE_EQ(mglEvaluateBezierCurve(ease, 7, 1.0), 1.0);
    // fewer than four values: t itself; values past the last whole segment
    // are not read
    const double three[3] = {5.0, 6.0, 7.0};
    EXPECT_EQ(mglEvaluateBezierCurve(three, 3, 0.3), 0.3);
    EXPECT_EQ(mglEvaluateBezierCurve(nullptr, 0, 0.7), 0.7);
    // The first four values are evenly spaced, so the curve is 3t and gives 1.5 at 0.5. Any use of
    // the 1000 would show.
    const double five[5] = {0.0, 1.0, 2.0, 3.0, 1000.0};
    EXPECT_NEAR(mglEvaluateBezierCurve(five, 5, 0.5), 1.5, 1e-12);
}
