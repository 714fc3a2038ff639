// The float quaternion's operations against glm over random inputs, and the
// sign branches of SetFromMatrix at half turns.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <random>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/scene/s3d_math.h"

using MirelGL::S3DFloatQuaternion;

namespace {

constexpr float kTolerance = 1e-5f;

glm::quat ToGlm(const S3DFloatQuaternion& q) {
    return glm::quat(q.w, q.x, q.y, q.z);
}

void ExpectNear(const S3DFloatQuaternion& q, const glm::quat& g, float rTolerance = kTolerance) {
    EXPECT_NEAR(q.w, g.w, rTolerance);
    EXPECT_NEAR(q.x, g.x, rTolerance);
    EXPECT_NEAR(q.y, g.y, rTolerance);
    EXPECT_NEAR(q.z, g.z, rTolerance);
}

// A random unit quaternion with w > 0 (a rotation below 180 degrees).
S3DFloatQuaternion RandomRotation(std::mt19937& random) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    glm::quat g(normal(random), normal(random), normal(random), normal(random));
    g = glm::normalize(g);
    if (g.w < 0.0f) {
        g = -g;
    }
    return S3DFloatQuaternion(g.w, g.x, g.y, g.z);
}

S3DFloatMatrix MatrixOf(const S3DFloatQuaternion& q) {
    S3DFloatMatrix m{};
    q.GetMatrix(m);
    return m;
}

}  // namespace

TEST(S3DFloatQuaternion, GetMatrixMultiplyAndInverseAgainstGlm) {
    std::mt19937 random(121);
    for (int round = 0; round < 2000; ++round) {
        const S3DFloatQuaternion a = RandomRotation(random);
        const S3DFloatQuaternion b = RandomRotation(random);
        // glm's mat3 is column-major: element (row r, column c) is g[c][r].
        const glm::mat3 g = glm::mat3_cast(ToGlm(a));
        const S3DFloatMatrix m = MatrixOf(a);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(m.m[r][c], g[c][r], kTolerance);
            }
        }
        S3DFloatQuaternion product = a;
        product.Multiply(b);
        ExpectNear(product, ToGlm(a) * ToGlm(b));
        S3DFloatQuaternion inverse;
        a.GetInverse(inverse);
        ExpectNear(inverse, glm::inverse(ToGlm(a)));
        EXPECT_TRUE(a.Equals(a));
        EXPECT_FALSE(a.Equals(b));
    }
}

// The components come from square roots of float sums, so a component near
// 0 carries the sums' rounding magnified (about 1e-4 for a component of
// 1e-4): the rotations compared have no component below 0.05.
TEST(S3DFloatQuaternion, SetFromMatrixAgainstGlm) {
    std::mt19937 random(1210);
    for (int round = 0; round < 2000; ++round) {
        S3DFloatQuaternion q = RandomRotation(random);
        while (std::fabs(q.w) < 0.05f || std::fabs(q.x) < 0.05f || std::fabs(q.y) < 0.05f ||
               std::fabs(q.z) < 0.05f) {
            q = RandomRotation(random);
        }
        S3DFloatQuaternion back;
        back.SetFromMatrix(MatrixOf(q));
        const glm::quat g = glm::quat_cast(glm::mat3_cast(ToGlm(q)));
        ExpectNear(back, g.w < 0.0f ? -g : g, 2e-5f);
        // The fourth floats of the rows take no part and stay as they are.
        S3DFloatMatrix padded{};
        padded.m[0][3] = 7.0f;
        q.GetMatrix(padded);
        EXPECT_EQ(padded.m[0][3], 7.0f);
    }
}

TEST(S3DFloatQuaternion, SetFromMatrixSignsAtHalfTurns) {
    struct Case {
        S3DFloatQuaternion source;
        S3DFloatQuaternion expected;
    };
    const Case cases[] = {
        {{0, 1, 0, 0}, {0, 1, 0, 0}},
        // q1 > 0, q0 = 0: the sign of q2 follows m21 + m13 (positive here),
        // so the result is the half turn about another axis.
        {{0, 0.5f, -0.5f, 0.70710678f}, {0, 0.5f, 0.5f, 0.70710678f}},
        {{0, 0.6f, -0.8f, 0}, {0, 0.6f, -0.8f, 0}},
    };
    for (const Case& c : cases) {
        S3DFloatQuaternion q;
        q.SetFromMatrix(MatrixOf(c.source));
        ExpectNear(q, ToGlm(c.expected));
    }
}

TEST(S3DFloatQuaternion, SlerpAndLerpAgainstGlm) {
    std::mt19937 random(12100);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int round = 0; round < 2000; ++round) {
        const S3DFloatQuaternion a = RandomRotation(random);
        S3DFloatQuaternion b = RandomRotation(random);
        if (round % 2 == 1) {
            b = S3DFloatQuaternion(-b.w, -b.x, -b.y, -b.z);  // the short way
        }
        const float t = unit(random);
        S3DFloatQuaternion s;
        s.SetSlerp(t, a, b);
        glm::quat gb = ToGlm(b);
        if (glm::dot(ToGlm(a), gb) < 0.0f) {
            gb = -gb;
        }
        // With a negative dot product the first weight is negated, which
        // gives the same rotation with the opposite sign.
        const float rSign = glm::dot(ToGlm(a), ToGlm(b)) < 0.0f ? -1.0f : 1.0f;
        ExpectNear(s, rSign * glm::slerp(ToGlm(a), gb, t), 2e-5f);
        // Either source may be the record itself.
        S3DFloatQuaternion self = a;
        self.SetSlerp(t, self, b);
        EXPECT_TRUE(self.Equals(s));
        S3DFloatQuaternion l;
        l.SetLerp(t, a, b);
        ExpectNear(l, rSign * glm::normalize(glm::lerp(ToGlm(a), gb, t)), 2e-5f);
    }
    // q with -q: q itself; lerp of opposites keeps the rotation.
    const S3DFloatQuaternion q(0.5f, 0.5f, 0.5f, 0.5f);
    S3DFloatQuaternion s;
    s.SetSlerp(0.3f, q, S3DFloatQuaternion(-0.5f, -0.5f, -0.5f, -0.5f));
    EXPECT_TRUE(s.Equals(q));
    S3DFloatQuaternion l;
    l.SetLerp(0.5f, S3DFloatQuaternion(1, 0, 0, 0), S3DFloatQuaternion(-1, 0, 0, 0));
    EXPECT_TRUE(l.Equals(S3DFloatQuaternion(-1, 0, 0, 0)));
}

TEST(S3DFloatQuaternion, GetRotationAndInverseEdges) {
    const S3DFloatQuaternion q(std::cos(0.25f), 0, 0, std::sin(0.25f));
    S3DFloatVector axis;
    EXPECT_NEAR(q.GetRotation(axis), 0.5, 1e-6);
    EXPECT_NEAR(axis.z, 1.0f, 1e-6f);
    // |q0| at (or rounded past) 1: the x axis and the angle 0, never NaN.
    for (float w : {1.0f, -1.0f, 1.0000001f}) {
        axis = S3DFloatVector(5, 5, 5);
        EXPECT_EQ(S3DFloatQuaternion(w, 0, 0, 0).GetRotation(axis), 0.0);
        EXPECT_EQ(axis.x, 1.0f);
        EXPECT_EQ(axis.y, 0.0f);
    }
    // The conjugate over the norm, not the squared norm.
    S3DFloatQuaternion inverse;
    S3DFloatQuaternion(2, 0, 0, 0).GetInverse(inverse);
    EXPECT_EQ(inverse.w, 1.0f);
    S3DFloatQuaternion(0, 0, 0, 0).GetInverse(inverse);
    EXPECT_FALSE(std::isfinite(inverse.w));
}
