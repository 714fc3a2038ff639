// The nine-float 3x3 matrix against glm over random inputs, and its edge
// cases: a singular inverse, zero axes, parallel vectors, the camera.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/rotate_vector.hpp>
#include <cstring>
#include <random>
#include <vector>

#include "common/graphics/s3d/s3d_geometry.h"

namespace {

// Absolute bound on each element, not a relative one. Checks that chain more float operations pass
// a wider value of their own.
constexpr float kTolerance = 1e-5f;

// glm's mat3 is column-major: element (row r, column c) is g[c][r].
glm::mat3 ToGlm(const S3DFloatMatrix3& m) {
    // Indices swap here and in ExpectNear, so the row-by-row m.m[r][c] lands in g[c][r]. Without
    // the swap every comparison would be against the transpose.
    glm::mat3 g;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            g[c][r] = m.m[r][c];
        }
    }
    return g;
}

// EXPECT_NEAR does not stop the test, so one call can report all nine elements. The trailing
// digits name the element: "12" is row 1, column 2.
void ExpectNear(const S3DFloatMatrix3& m, const glm::mat3& g, float rTolerance = kTolerance) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(m.m[r][c], g[c][r], rTolerance) << r << c;
        }
    }
}

// The generator comes by reference, so each call advances it and successive matrices differ. A
// copy would repeat the same values.
S3DFloatMatrix3 RandomMatrix(std::mt19937& random) {
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    S3DFloatMatrix3 m;
    for (auto& row : m.m) {
        for (float& e : row) {
            e = value(random);
        }
    }
    return m;
}

S3DFloatVector RandomVector(std::mt19937& random) {
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    // Which draw ends up in x, y or z may depend on the compiler's argument evaluation order. The
    // tests need only some random vector, not a particular one.
    return S3DFloatVector(value(random), value(random), value(random));
}

glm::vec3 ToGlm(const S3DFloatVector& v) {
    return glm::vec3(v.x, v.y, v.z);
}

}  // namespace

TEST(S3DFloatMatrix3, InverseAndProductsAgainstGlm) {
    // The fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
    std::mt19937 random(1213);
    for (int round = 0; round < 2000; ++round) {
        const S3DFloatMatrix3 a = RandomMatrix(random);
        const S3DFloatMatrix3 b = RandomMatrix(random);
        S3DFloatMatrix3 product;
        a.Multiplied(product, b);
        // The argument is the right-hand factor: a.Multiplied(product, b) gives a x b, which
        // differs from b x a in general.
        ExpectNear(product, ToGlm(a) * ToGlm(b));
        const S3DFloatVector v = RandomVector(random);
        const S3DFloatVector t = a.Transform(v);
        const glm::vec3 g = ToGlm(a) * ToGlm(v);
        EXPECT_NEAR(t.x, g.x, kTolerance);
        EXPECT_NEAR(t.z, g.z, kTolerance);
        if (std::fabs(glm::determinant(ToGlm(a))) < 0.1f) {
            continue;  // ill-conditioned: the float rounding is magnified
        }
        S3DFloatMatrix3 inverse;
        a.GetInverse(inverse);
        // Error in an inverse grows as the determinant shrinks, and the tolerance follows it: at
        // |det| = 0.1 it is 1e-3, from 1 upwards it stays 1e-4.
        ExpectNear(inverse, glm::inverse(ToGlm(a)),
                   1e-4f * std::max(1.0f, 1.0f / std::fabs(glm::determinant(ToGlm(a)))));
        EXPECT_TRUE(a.Equals(a));
        EXPECT_FALSE(a.Equals(b));
    }
    // Multiplied may write over either factor.
    S3DFloatMatrix3 a = RandomMatrix(random);
    // Taken before the call, because a is both factors and the output and its old values are gone
    // afterwards.
    const glm::mat3 square = ToGlm(a) * ToGlm(a);
    a.Multiplied(a, a);
    ExpectNear(a, square, 1e-4f);
}

TEST(S3DFloatMatrix3, InverseEdges) {
    const S3DFloatMatrix3 diagonal{{{2, 0, 0}, {0, 4, 0}, {0, 0, 8}}};
    S3DFloatMatrix3 inverse;
    inverse.m[0][1] = 9.0f;  // the output is cleared first
    diagonal.GetInverse(inverse);
    // The reciprocals of 2, 4 and 8 are exact in binary floating point, so the expected elements
    // carry no rounding.
    EXPECT_TRUE(inverse.Equals(S3DFloatMatrix3{{{0.5f, 0, 0}, {0, 0.25f, 0}, {0, 0, 0.125f}}}));
    // Row 1 is twice row 0, so the determinant is 1 x 4 - 2 x 2 + 3 x 0 = 0. The cofactor for
    // element [0][0] is 4, and 4 / 0 is not finite.
    const S3DFloatMatrix3 singular{{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}};
    singular.GetInverse(inverse);
    // Nothing but the non-finite elements tells the caller that the inverse does not exist.
    EXPECT_FALSE(std::isfinite(inverse.m[0][0]));
}

TEST(S3DFloatMatrix3, RotationsAgainstGlm) {
    std::mt19937 random(12130);
    std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
    for (int round = 0; round < 2000; ++round) {
        const S3DFloatVector axis = RandomVector(random);
        // Too short an axis has no dependable direction to compare. The exact zero axis has its
        // own result, checked in ZeroAxesAndParallelVectors.
        if (glm::length(ToGlm(axis)) < 0.01f) {
            continue;
        }
        const float a = angle(random);
        S3DFloatMatrix3 m;
        // Sine comes before cosine. The axis is passed at its random length, and glm::rotate
        // normalizes its own copy, so the two agree only if the length has no effect here.
        m.SetRotationOnVector(std::sin(a), std::cos(a), axis);
        ExpectNear(m, glm::mat3(glm::rotate(glm::mat4(1.0f), a, ToGlm(axis))));

        // The rotation turning one direction onto another.
        const S3DFloatVector v0 = RandomVector(random);
        const S3DFloatVector v1 = RandomVector(random);
        const glm::vec3 c = glm::cross(ToGlm(v0), ToGlm(v1));
        // Nearly parallel or opposite vectors give a cross product near zero, which leaves no
        // usable rotation axis.
        if (glm::length(c) > 0.01f) {
            m.SetVectorRotation(v0, v1);
            const glm::vec3 g0 = glm::normalize(ToGlm(v0));
            const glm::vec3 g1 = glm::normalize(ToGlm(v1));
            // acos yields only 0 to pi; the sense of the turn comes from the cross product, whose
            // direction flips when v0 and v1 are exchanged.
            ExpectNear(m, glm::mat3(glm::rotate(glm::mat4(1.0f), std::acos(glm::dot(g0, g1)),
                                                glm::normalize(c))));
            // A check that needs no reference matrix: a rotation keeps length, so unit v0 must
            // land on unit v1.
            const S3DFloatVector t = m.Transform(S3DFloatVector(g0.x, g0.y, g0.z));
            EXPECT_NEAR(t.x, g1.x, kTolerance);
            EXPECT_NEAR(t.y, g1.y, kTolerance);
            EXPECT_NEAR(t.z, g1.z, kTolerance);
        }

        // The scaling along a direction.
        const float s = angle(random);
        // The factor s comes from the angle distribution, so it runs from -3.1 to 3.1 and also
        // covers mirroring.
        m.SetMagnificationOnVector(s, axis);
        const glm::vec3 u = glm::normalize(ToGlm(axis));
        // I + (s - 1)uu^T multiplies the part along u by s and leaves the perpendicular part
        // alone. For u = (0, 0, 1) and s = 3 it is the diagonal 1, 1, 3.
        ExpectNear(m, glm::mat3(1.0f) + (s - 1.0f) * glm::outerProduct(u, u));

        // Right-multiplied factors: this x RotX, RotY, RotZ.
        const S3DFloatMatrix3 start = RandomMatrix(random);
        const float rs = std::sin(a);
        const float rc = std::cos(a);
        for (int k = 0; k < 3; ++k) {
            // Each axis starts again from the same matrix, so the three turns are tested
            // separately and do not accumulate.
            S3DFloatMatrix3 turned = start;
            S3DFloatMatrix3 factor;
            if (k == 0) {
                turned.RotateOnX(rs, rc);
                factor = S3DFloatMatrix3::RotX(rs, rc);
            } else if (k == 1) {
                turned.RotateOnY(rs, rc);
                factor = S3DFloatMatrix3::RotY(rs, rc);
            } else {
                turned.RotateOnZ(rs, rc);
                factor = S3DFloatMatrix3::RotZ(rs, rc);
            }
            // With the factor on the right, a transformed vector meets the new turn first and the
            // start matrix second.
            ExpectNear(turned, ToGlm(start) * ToGlm(factor));
        }
        // RotY and RotZ are glm's rotations by the angle, RotX by its opposite.
        ExpectNear(S3DFloatMatrix3::RotZ(rs, rc),
                   glm::mat3(glm::rotate(glm::mat4(1.0f), a, glm::vec3(0, 0, 1))));
        ExpectNear(S3DFloatMatrix3::RotY(rs, rc),
                   glm::mat3(glm::rotate(glm::mat4(1.0f), a, glm::vec3(0, 1, 0))));
        ExpectNear(S3DFloatMatrix3::RotX(rs, rc),
                   glm::mat3(glm::rotate(glm::mat4(1.0f), -a, glm::vec3(1, 0, 0))));

        // Turning the z axis onto v and back.
        S3DFloatMatrix3 there = S3DFloatMatrix3::Identity();
        there.RotateForAngle(axis);
        // Transforming (0, 0, 1) reads out the third column, which must be the unit axis.
        const S3DFloatVector z = there.Transform(S3DFloatVector(0, 0, 1));
        EXPECT_NEAR(z.x, u.x, kTolerance);
        EXPECT_NEAR(z.y, u.y, kTolerance);
        EXPECT_NEAR(z.z, u.z, kTolerance);
        // Undoes the turn only when given the same axis as RotateForAngle, so the product returns
        // to the identity.
        there.RotateByAngleOn(axis);
        ExpectNear(there, glm::mat3(1.0f));
    }
}

TEST(S3DFloatMatrix3, ZeroAxesAndParallelVectors) {
    S3DFloatMatrix3 m;
    // A zero axis: the rotation about z.
    m.SetRotationOnVector(1.0f, 0.0f, S3DFloatVector(0, 0, 0));
    EXPECT_TRUE(m.Equals(S3DFloatMatrix3::RotZ(1.0f, 0.0f)));
    // An axis along y: the rotation about y.
    m.SetRotationOnVector(1.0f, 0.0f, S3DFloatVector(0, 2, 0));
    // Sine 1 and cosine 0 are a quarter turn, 1.5707963 radians. The comparison is approximate
    // because glm computes its sine and cosine from that rounded angle.
    ExpectNear(m, glm::mat3(glm::rotate(glm::mat4(1.0f), 1.5707963f, glm::vec3(0, 1, 0))));
    // Opposite and parallel vectors, a zero vector: the identity.
    for (const S3DFloatVector& v1 :
         {S3DFloatVector(-1, 0, 0), S3DFloatVector(3, 0, 0), S3DFloatVector(0, 0, 0)}) {
        // Starting from a matrix other than the identity proves that SetVectorRotation writes the
        // result, even when no axis can be found.
        m = S3DFloatMatrix3::RotZ(1.0f, 0.0f);
        m.SetVectorRotation(S3DFloatVector(1, 0, 0), v1);
        EXPECT_TRUE(m.Equals(S3DFloatMatrix3::Identity()));
    }
    // A zero direction leaves the matrix as it was.
    m = S3DFloatMatrix3::RotZ(1.0f, 0.0f);
    // Unlike SetVectorRotation, this returns without writing, so the caller must have put a
    // meaningful matrix in m beforehand.
    m.SetMagnificationOnVector(3.0f, S3DFloatVector(0, 0, 0));
    EXPECT_TRUE(m.Equals(S3DFloatMatrix3::RotZ(1.0f, 0.0f)));
}

TEST(S3DFloatMatrix3, CameraAngle) {
    S3DFloatMatrix3 m;
    S3DFloatVector out;
    m.SetCameraAngle(out, S3DFloatVector(0, 0, 10), S3DFloatVector(0, 0, 0),
                     S3DFloatVector(0, 1, 0));
    // Here d = (0, 0, 10), giving a third row of (0, 0, 1). d x top = (-10, 0, 0) gives the first
    // row (-1, 0, 0), and third x first gives (0, -1, 0).
    EXPECT_TRUE(m.Equals(S3DFloatMatrix3{{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}));
    EXPECT_EQ(out.z, 0.0f);
    m.SetCameraAngle(out, S3DFloatVector(0, 0, 10), S3DFloatVector(0, 0, -5),
                     S3DFloatVector(0, 1, 0));
    // The output is the view position put through the new matrix, with its sign kept: row (0, 0,
    // 1) times (0, 0, -5) is -5.
    EXPECT_EQ(out.z, -5.0f);
    // Random cameras: the third row is the unit view direction, the first
    // the unit d x top, the second the third crossed with the first.
    std::mt19937 random(121300);
    for (int round = 0; round < 500; ++round) {
        const S3DFloatVector target = RandomVector(random);
        const S3DFloatVector view = RandomVector(random);
        const S3DFloatVector top = RandomVector(random);
        const glm::vec3 d = ToGlm(target) - ToGlm(view);
        const glm::vec3 side = glm::cross(d, ToGlm(top));
        // Skips a view direction that is too short, and a top that is short or nearly parallel to
        // it, since neither side vector would normalize reliably.
        if (glm::length(d) < 0.1f || glm::length(side) < 0.1f * glm::length(d)) {
            continue;
        }
        m.SetCameraAngle(out, target, view, top);
        const glm::mat3 g = ToGlm(m);
        // A row of the matrix runs across glm's columns, so the first index varies and the second
        // stays fixed.
        const glm::vec3 row0(g[0][0], g[1][0], g[2][0]);
        const glm::vec3 row1(g[0][1], g[1][1], g[2][1]);
        const glm::vec3 row2(g[0][2], g[1][2], g[2][2]);
        const glm::vec3 e2 = glm::normalize(d);
        const glm::vec3 e0 = glm::normalize(side);
        const glm::vec3 e1 = glm::cross(e2, e0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(row2[i], e2[i], 1e-4f);
            EXPECT_NEAR(row0[i], e0[i], 1e-4f);
            EXPECT_NEAR(row1[i], e1[i], 1e-4f);
        }
        const glm::vec3 gout = g * ToGlm(view);
        EXPECT_NEAR(out.x, gout.x, 1e-4f);
        EXPECT_NEAR(out.y, gout.y, 1e-4f);
        EXPECT_NEAR(out.z, gout.z, 1e-4f);
    }
}

// The vertex routine against the plain sums, bit for bit: every count up to
// 9 (odd tails of the two-record path), in place and apart, off the float
// alignment, with infinite and NaN w copied unchanged.
TEST(S3DFloatMatrix3, TransformVerticesMatchesThePlainSums) {
    std::mt19937 random(1213000);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    // Zero is included: the buffers then hold just the lead byte, and the call must write nothing.
    for (uint32_t nCount = 0; nCount <= 9; ++nCount) {
        const S3DFloatMatrix3 m = RandomMatrix(random);
        const S3DFloatVector offset = RandomVector(random);
        // Each record is four floats, 16 bytes. The extra leading byte lets the records start at
        // data() + 1, off the float alignment.
        std::vector<uint8_t> source(16 * nCount + 1);
        std::vector<float> records(4 * nCount);
        for (float& f : records) {
            f = value(random);
        }
        // Indices 3 and 7 are the w of the first two records, so this needs at least two of them.
        if (nCount > 1) {
            records[3] = INFINITY;
            records[7] = NAN;
        }
        // Copied as bytes, since accessing floats through a misaligned pointer is undefined.
        std::memcpy(source.data() + 1, records.data(), 16 * nCount);
        std::vector<uint8_t> apart(16 * nCount + 1, 0xEE);
        m.TransformVertices(apart.data() + 1, source.data() + 1, nCount, offset);
        std::vector<uint8_t> inPlace = source;
        m.TransformVertices(inPlace.data() + 1, inPlace.data() + 1, nCount, offset);
        for (uint32_t i = 0; i < nCount; ++i) {
            const float* v = &records[4 * i];
            // Float addition is not associative, so matching bit for bit depends on this order:
            // the three products from left to right, then the offset.
            const float expected[4] = {
                m.m[0][0] * v[0] + m.m[0][1] * v[1] + m.m[0][2] * v[2] + offset.x,
                m.m[1][0] * v[0] + m.m[1][1] * v[1] + m.m[1][2] * v[2] + offset.y,
                m.m[2][0] * v[0] + m.m[2][1] * v[1] + m.m[2][2] * v[2] + offset.z, v[3]};
            // Compares bytes because a NaN w never equals itself as a float; this also tells 0
            // from -0.
            EXPECT_EQ(std::memcmp(apart.data() + 1 + 16 * i, expected, 16), 0) << nCount << i;
            EXPECT_EQ(std::memcmp(inPlace.data() + 1 + 16 * i, expected, 16), 0) << nCount << i;
        }
        // The 0xEE fill in front of the first record must survive, which catches a write that
        // starts too early or rounds the address down.
        EXPECT_EQ(apart[0], 0xEE);
    }
}
