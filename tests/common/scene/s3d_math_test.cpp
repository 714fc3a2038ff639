#include "common/scene/s3d_math.h"

#include <gtest/gtest.h>

#include <cmath>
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
    singular.GetInverse(inverse);  // no test: non-finite elements
    EXPECT_FALSE(std::isfinite(inverse.m[0][0]));
    S3DMatrix infinite;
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
            EXPECT_NEAR(std::fabs(rFloatDot), 1.0, 1e-5);
        }
    }
}

TEST(S3DMath, FloatQuaternionOfSimpleRotations) {
    const struct {
        float rows[3][4];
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
        m.SetRotationBetween(c.first, c.second);
        EXPECT_TRUE(m.IsIdentity());
    }
}

TEST(S3DMath, Blend) {
    const S3DQuaternion identity;
    const S3DQuaternion turn(0, 0, 0, 1);
    S3DQuaternion q;
    S3DQuaternion::Blend(q, 0.5, identity, turn);
    EXPECT_NEAR(q.w, std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(q.z, std::sqrt(0.5), 1e-15);
    // signs are not aligned: opposite quaternions blend to zero, left as is
    S3DQuaternion::Blend(q, 0.5, identity, S3DQuaternion(-1, 0, 0, 0));
    EXPECT_EQ(q.w, 0.0);
    S3DQuaternion::Blend(q, 0.0, turn, identity);
    EXPECT_EQ(q.z, 1.0);
}
