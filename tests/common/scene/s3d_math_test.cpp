/*
 * Checks matrix, vector and quaternion arithmetic with hand-worked cases and with identities over
 * random input, taking glm::slerp as the outside reference for Slerp. The random generators have
 * fixed seeds, so a failing case repeats. Since q and -q are one rotation, the round trip compares
 * absolute dot products, while the Blend and Slerp tests pin the sign as well. Where degenerate
 * input has to give the identity matrix, the output first gets a wrong entry, so a call that
 * writes nothing fails.
 */
#include "common/scene/s3d_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <random>

#include "s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

TEST(S3DMath, ProductAppliesTheRightFactorFirst) {
    const S3DMatrix a = RotationMatrix({0, 0, 1}, M_PI / 2);
    S3DMatrix b;
    b.m[0][0] = 2.0;  // scale x
    const S3DVector v(1, 0, 0);
    // (a * b) v = a (b v): scaled first, then turned
    EXPECT_TRUE(VectorNear((a * b) * v, a * (b * v), 1e-15));
    // v becomes (2, 0, 0) and then (0, 2, 0). In the other order the turn would give (0, 1, 0),
    // which scaling x leaves as it is.
    EXPECT_TRUE(VectorNear((a * b) * v, {0, 2, 0}, 1e-15));
}

TEST(S3DMath, InverseByCofactors) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> any(-3.0, 3.0);
    for (int k = 0; k < 50; ++k) {
        S3DMatrix m;
        for (auto& row : m.m) {
            for (double& x : row) {
                x = any(rng);
            }
        }
        // The inverse divides by the determinant, so its entries and their rounding errors grow as
        // the determinant shrinks; the limit keeps the product within 1e-9 of the identity.
        if (std::fabs(m.GetDeterminant()) < 1e-3) {
            continue;
        }
        S3DMatrix inverse;
        EXPECT_TRUE(MatrixNear(m * m.GetInverse(inverse), S3DMatrix(), 1e-9));
        EXPECT_TRUE(m.IsInvertible());
    }
    S3DMatrix singular;
    singular.m[1][1] = 0.0;
    EXPECT_FALSE(singular.IsInvertible());
    S3DMatrix inverse;
    inverse.m[0][1] = 7.0;
    singular.GetInverse(inverse);  // a singular matrix gives the identity
    EXPECT_TRUE(inverse.IsIdentity());
    S3DMatrix infinite;
    // In the determinant this entry is multiplied by a cofactor of 0, and infinity times 0 is NaN.
    // Comparing the determinant with 0 would therefore not reject the matrix.
    infinite.m[2][0] = INFINITY;
    EXPECT_FALSE(infinite.IsInvertible());
}

TEST(S3DMath, QuaternionMatrixRoundTrip) {
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    for (int k = 0; k < 200; ++k) {
        S3DQuaternion q(normal(rng), normal(rng), normal(rng), normal(rng));
        const double l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
        q = S3DQuaternion(q.w / l, q.x / l, q.y / l, q.z / l);
        S3DMatrix m;
        q.GetMatrix(m);
        S3DQuaternion back;
        back.SetFromMatrix(m);
        const double rDot = q.w * back.w + q.x * back.x + q.y * back.y + q.z * back.z;
        EXPECT_NEAR(std::fabs(rDot), 1.0, 1e-12);
        // the float form agrees
        float rows[3][4] = {};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                rows[r][c] = static_cast<float>(m.m[r][c]);
            }
        }
        S3DFloatQuaternion f;
        f.SetFromMatrix(rows);
        const double rFloatDot = q.w * f.w + q.x * f.x + q.y * f.y + q.z * f.z;
        // (the float conversion takes the signs from the off-diagonal
        // differences, which vanish near half turns)
        if (std::fabs(q.w) > 0.05) {
            // w is the cosine of half the angle, so the limit of 0.05 leaves out turns within
            // about 5.7 degrees of a half turn.
            EXPECT_NEAR(std::fabs(rFloatDot), 1.0, 1e-5);
        }
    }
}

TEST(S3DMath, FloatQuaternionOfSimpleRotations) {
    const struct {
        float rows[3][4];
        // The order is w, x, y, z, with half the angle: a quarter turn about z has cos 45 = sin 45
        // = 0.7071 in w and z.
        S3DFloatQuaternion expected;
    } cases[] = {
        {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, {1, 0, 0, 0}},
        // a quarter turn about z
        {{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}}, {0.70710678f, 0, 0, 0.70710678f}},
        // a half turn about x
        {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}}, {0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        S3DFloatQuaternion q;
        q.SetFromMatrix(c.rows);
        EXPECT_NEAR(q.w, c.expected.w, 1e-6f);
        EXPECT_NEAR(q.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(q.y, c.expected.y, 1e-6f);
        EXPECT_NEAR(q.z, c.expected.z, 1e-6f);
    }
}

TEST(S3DMath, RotationBetween) {
    const struct {
        S3DVector from;
        S3DVector to;
    } cases[] = {{{1, 0, 0}, {0, 1, 0}}, {{1, 2, 3}, {-2, 0.5, 1}}, {{0, 0, 5}, {0, 3, 0.1}}};
    for (const auto& c : cases) {
        S3DMatrix m;
        m.SetRotationBetween(c.from, c.to);
        const S3DVector turned = m * c.from;
        // A rotation keeps the length, so the target direction is scaled to the length of the
        // start. In the third case (0, 3, 0.1) becomes about (0, 4.997, 0.167), of length 5.
        const S3DVector expected = c.to * (c.from.Length() / c.to.Length());
        EXPECT_TRUE(VectorNear(turned, expected, 1e-12));
        EXPECT_NEAR(m.GetDeterminant(), 1.0, 1e-12);
    }
    // parallel, opposite and zero vectors give the identity
    for (const auto& c : {std::pair<S3DVector, S3DVector>{{1, 0, 0}, {2, 0, 0}},
                          std::pair<S3DVector, S3DVector>{{1, 0, 0}, {-1, 0, 0}},
                          std::pair<S3DVector, S3DVector>{{0, 0, 0}, {0, 1, 0}},
                          std::pair<S3DVector, S3DVector>{{1e-5, 0, 0}, {0, 1e-5, 0}}}) {
        S3DMatrix m;
        m.m[0][1] = 5;
        // The last pair is perpendicular, but its cross product is only 1e-10 long, so it counts
        // as degenerate just like the zero vector.
        m.SetRotationBetween(c.first, c.second);
        EXPECT_TRUE(m.IsIdentity());
    }
}

TEST(S3DMath, Blend) {
    const S3DQuaternion identity;
    const S3DQuaternion turn(0, 0, 0, 1);
    S3DQuaternion q;
    // The dot product is 0, so no sign changes. The sum (0.5, 0, 0, 0.5) has length sqrt 0.5, and
    // normalizing makes both components sqrt 0.5.
    S3DQuaternion::Blend(q, 0.5, identity, turn);
    EXPECT_NEAR(q.w, std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(q.z, std::sqrt(0.5), 1e-15);
    // signs are aligned: q and -q are one rotation, and their blend is -q
    S3DQuaternion::Blend(q, 0.5, identity, S3DQuaternion(-1, 0, 0, 0));
    EXPECT_EQ(q.w, -1.0);
    S3DQuaternion::Blend(q, 0.0, turn, identity);
    EXPECT_EQ(q.z, 1.0);
}

namespace {

S3DQuaternion MathRandomUnitQuaternion(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 1.0);
    S3DQuaternion q(n(rng), n(rng), n(rng), n(rng));
    const double l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    return {q.w / l, q.x / l, q.y / l, q.z / l};
}

::testing::AssertionResult MathQuaternionNear(const S3DQuaternion& a, const S3DQuaternion& b,
                                              double e) {
    // Signs count here: q and -q are reported as different, and a NaN component fails.
    if (std::fabs(a.w - b.w) <= e && std::fabs(a.x - b.x) <= e && std::fabs(a.y - b.y) <= e &&
        std::fabs(a.z - b.z) <= e) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "(" << a.w << ", " << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.w << ", "
           << b.x << ", " << b.y << ", " << b.z << ")";
}

}  // namespace

// Against glm::slerp. glm takes the short way by negating the end, this
// Slerp by negating the start, so for a negative dot product the two give
// the same rotation with opposite signs.
TEST(S3DMath, SlerpAgainstGlm) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 500; ++k) {
        const S3DQuaternion a = MathRandomUnitQuaternion(rng);
        const S3DQuaternion b = MathRandomUnitQuaternion(rng);
        const double d = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
        // Squaring covers nearly equal and nearly opposite pairs alike; 0.99 corresponds to a dot
        // product of about 0.995 in size.
        if (d * d >= 0.99) {
            continue;  // glm blends linearly near the ends
        }
        const double t = unit(rng);
        S3DQuaternion q;
        S3DQuaternion::Slerp(q, t, a, b);
        const glm::dquat g =
            glm::slerp(glm::dquat(a.w, a.x, a.y, a.z), glm::dquat(b.w, b.x, b.y, b.z), t);
        // At t = 0 with a negative dot product, Slerp gives -a and glm gives a, so glm's result is
        // negated before comparing.
        const double s = d < 0.0 ? -1.0 : 1.0;
        EXPECT_TRUE(MathQuaternionNear(q, {s * g.w, s * g.x, s * g.y, s * g.z}, 1e-12))
            << "case " << k << " t " << t;
    }
}

TEST(S3DMath, SlerpEdges) {
    const S3DQuaternion from(0.5, 0.5, 0.5, 0.5);
    struct Case {
        const char* what;
        S3DQuaternion to;
        double t;
        S3DQuaternion expected;
    };
    const double c = std::cos(0.4);
    const double s = std::sin(0.4);
    const Case cases[] = {
        // d^2 at or above the threshold: the start unchanged, whatever t
        {"same, t 0.5", from, 0.5, from},
        {"same, t 1", from, 1.0, from},
        {"opposite, t 1", {-0.5, -0.5, -0.5, -0.5}, 1.0, from},
        {"nearly the same, t 1", {0.5 + 1e-7, 0.5, 0.5, 0.5 - 1e-7}, 1.0, from},
        // a negative dot product: the start is negated
        {"short way, t 0", {-c, -s, 0.0, 0.0}, 0.0, {-1.0, 0.0, 0.0, 0.0}},
    };
    for (const Case& k : cases) {
        // The label also selects the start: a text beginning with "short" uses the identity, so
        // rewording it changes the case.
        const S3DQuaternion start =
            std::string(k.what).rfind("short", 0) == 0 ? S3DQuaternion(1.0, 0.0, 0.0, 0.0) : from;
        S3DQuaternion q;
        // In the nearly-same case the end differs from the start by 1e-7, far above the tolerance
        // of 1e-15, so passing at t = 1 proves the start is returned.
        S3DQuaternion::Slerp(q, k.t, start, k.to);
        EXPECT_TRUE(MathQuaternionNear(q, k.expected, 1e-15)) << k.what;
    }
    // the short way ends at the end itself and passes the half angle
    const S3DQuaternion one(1.0, 0.0, 0.0, 0.0);
    const S3DQuaternion far(-c, -s, 0.0, 0.0);
    S3DQuaternion q;
    S3DQuaternion::Slerp(q, 1.0, one, far);
    EXPECT_TRUE(MathQuaternionNear(q, far, 1e-12));
    // The negated start (-1, 0, 0, 0) is 0.4 radians from the end, so the midpoint lies at 0.2.
    S3DQuaternion::Slerp(q, 0.5, one, far);
    EXPECT_TRUE(MathQuaternionNear(q, {-std::cos(0.2), -std::sin(0.2), 0.0, 0.0}, 1e-12));
}
