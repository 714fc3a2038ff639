// The rotation helpers of the double records (inverse, turn toward a
// direction, axis rotation, rotation between two directions, quaternions
// from and to matrices, blends) and the float-matrix conversions, against
// the stated examples and against Eigen over random rotations.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <random>

#include "common/scene/s3d_math.h"
#include "common/system/s_array.h"
#include "s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

namespace {

Eigen::Matrix3d RotationEigenOf(const S3DMatrix& m) {
    Eigen::Matrix3d e;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            e(r, c) = m.m[r][c];
        }
    }
    return e;
}

::testing::AssertionResult RotationMatrixNearEigen(const S3DMatrix& m, const Eigen::Matrix3d& e,
                                                   double rTolerance) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Written as a negated <= so that a NaN element fails: any comparison with NaN is
            // false, and the negation turns that into a mismatch.
            if (!(std::fabs(m.m[r][c] - e(r, c)) <= rTolerance)) {
                return ::testing::AssertionFailure()
                       << "element " << r << "," << c << ": " << m.m[r][c] << " vs " << e(r, c);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Same rotation: equal up to the common sign.
::testing::AssertionResult RotationQuaternionNear(const S3DQuaternion& q,
                                                  const Eigen::Quaterniond& e, double rTolerance) {
    // A negative four-component dot product means the two are closer with one of them negated. For
    // q = (1, 0, 0, 0) and e = (-1, 0, 0, 0) it is -1, so s is -1 and the differences become 0.
    const double s = q.w * e.w() + q.x * e.x() + q.y * e.y() + q.z * e.z() < 0.0 ? -1.0 : 1.0;
    if (std::fabs(q.w - s * e.w()) <= rTolerance && std::fabs(q.x - s * e.x()) <= rTolerance &&
        std::fabs(q.y - s * e.y()) <= rTolerance && std::fabs(q.z - s * e.z()) <= rTolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "(" << q.w << ", " << q.x << ", " << q.y << ", " << q.z << ") vs (" << e.w() << ", "
           << e.x() << ", " << e.y() << ", " << e.z() << ")";
}

// Three independent normal draws spread the directions evenly over the sphere. The length stays
// random, so callers normalize where they need a unit vector.
S3DVector RotationRandomDirection(std::mt19937& rng) {
    std::normal_distribution<double> n;
    return {n(rng), n(rng), n(rng)};
}

}  // namespace

TEST(S3DMathRotation, InverseExamples) {
    S3DMatrix inverse;
    EXPECT_TRUE(S3DMatrix().GetInverse(inverse).IsIdentity());
    const S3DMatrix r = RotationMatrix({1, 2, -0.5}, 0.7);
    r.GetInverse(inverse);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(inverse.m[i][j], r.m[j][i], 1e-15);
        }
    }
    // singular and non-finite matrices: the identity, never infinities
    const double bad[] = {0.0, NAN, INFINITY, 1e300};
    for (double v : bad) {
        S3DMatrix m;
        // On top of the default identity the determinant is v * v. For 1e300 that product
        // overflows to infinity although the entries are finite, so this matrix must take the
        // identity fallback as well.
        m.m[0][0] = v;
        m.m[1][1] = v;
        m.m[0][1] = v;
        S3DMatrix out;
        // A leftover entry proves that the fallback writes the identity and does not merely leave
        // the output alone.
        out.m[2][0] = 5.0;
        m.GetInverse(out);
        if (v == 0.0 || !std::isfinite(v) || v == 1e300) {
            EXPECT_TRUE(out.IsIdentity()) << v;
        }
    }
    // in place
    S3DMatrix m = RotationMatrix({0, 1, 0}, 1.0, 2.0);
    const S3DMatrix original = m;
    // Input and output are the same object, so no result may overwrite an element that is still to
    // be read.
    m.GetInverse(m);
    EXPECT_TRUE(MatrixNear(original * m, S3DMatrix(), 1e-14));
}

TEST(S3DMathRotation, InverseAgainstEigen) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> any(-2.0, 2.0);
    for (int k = 0; k < 200; ++k) {
        S3DMatrix m;
        for (double* p = m.Data(); p != m.Data() + 9; ++p) {
            *p = any(rng);
        }
        // Entries within 2 give cofactors of at most 8, so a determinant of at least 0.1 keeps the
        // inverse's entries within 80. Nearer to singular, rounding could grow past the absolute
        // tolerance of 1e-12.
        if (std::fabs(m.GetDeterminant()) < 0.1) {
            continue;
        }
        S3DMatrix inverse;
        m.GetInverse(inverse);
        EXPECT_TRUE(RotationMatrixNearEigen(inverse, RotationEigenOf(m).inverse(), 1e-12));
    }
}

TEST(S3DMathRotation, RotationBetweenExamples) {
    S3DMatrix m;
    m.SetRotationBetween({1, 0, 0}, {0, 1, 0});
    S3DMatrix quarter;
    quarter.m[0][0] = 0;
    quarter.m[0][1] = -1;
    quarter.m[1][0] = 1;
    quarter.m[1][1] = 0;
    EXPECT_TRUE(MatrixNear(m, quarter, 1e-15));
    m.m[2][2] = 3.0;
    // Opposite vectors leave the turning axis undetermined, and the rule here is the identity, not
    // a half turn. The 3.0 set beforehand must be overwritten.
    m.SetRotationBetween({1, 0, 0}, {-1, 0, 0});
    EXPECT_TRUE(m.IsIdentity());
}

TEST(S3DMathRotation, AxisRotationAndRotationBetweenAgainstEigen) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> angle(-3.1, 3.1);
    for (int k = 0; k < 300; ++k) {
        const S3DVector axis = RotationRandomDirection(rng);
        const double a = angle(rng);
        S3DMatrix m;
        // The sine comes before the cosine. The axis goes in with its random length while Eigen
        // gets a normalized one, so agreement means the length has no effect.
        m.SetAxisRotation(std::sin(a), std::cos(a), axis);
        const Eigen::Matrix3d e =
            Eigen::AngleAxisd(a, Eigen::Vector3d(axis.x, axis.y, axis.z).normalized())
                .toRotationMatrix();
        EXPECT_TRUE(RotationMatrixNearEigen(m, e, 1e-12));

        const S3DVector from = RotationRandomDirection(rng);
        const S3DVector to = RotationRandomDirection(rng) * 3.0;
        m.SetRotationBetween(from, to);
        const Eigen::Quaterniond q = Eigen::Quaterniond::FromTwoVectors(
            Eigen::Vector3d(from.x, from.y, from.z), Eigen::Vector3d(to.x, to.y, to.z));
        EXPECT_TRUE(RotationMatrixNearEigen(m, q.toRotationMatrix(), 1e-12));
    }
    // a short axis turns about +z: (1, 0, 0) goes to (c, s, 0)
    S3DMatrix m;
    m.SetAxisRotation(0.6, 0.8, {0, 0, 1e-12});
    EXPECT_TRUE(VectorNear(m * S3DVector(1, 0, 0), {0.8, 0.6, 0}, 1e-15));
}

TEST(S3DMathRotation, RotateToDirection) {
    S3DMatrix m;
    m.RotateToDirection({0, 5, 0});
    EXPECT_TRUE(VectorNear(m * S3DVector(0, 0, 1), {0, 1, 0}, 1e-15));
    std::mt19937 rng(9);
    for (int k = 0; k < 100; ++k) {
        const S3DVector p = RotationRandomDirection(rng);
        S3DMatrix r;
        r.RotateToDirection(p);
        EXPECT_TRUE(VectorNear(r * S3DVector(0, 0, 1), p * (1.0 / p.Length()), 1e-14));
        // The image of +z alone would also fit a mirrored matrix; a determinant of +1 rules that
        // out.
        EXPECT_NEAR(r.GetDeterminant(), 1.0, 1e-14);
        // this x Y x X: a prior turn applies after it
        const S3DMatrix turn = RotationMatrix({1, 1, 0}, 0.3);
        S3DMatrix t = turn;
        t.RotateToDirection(p);
        EXPECT_TRUE(MatrixNear(t, turn * r, 1e-14));
    }
    // a zero direction changes nothing
    S3DMatrix z = RotationMatrix({0, 1, 0}, 0.5);
    const S3DMatrix before = z;
    // Normalizing a zero vector would divide by 0, so the matrix has to keep its value; the
    // tolerance of 0.0 leaves no room for rounding.
    z.RotateToDirection({0, 0, 0});
    EXPECT_TRUE(MatrixNear(z, before, 0.0));
}

TEST(S3DMathRotation, QuaternionFromMatrixExamples) {
    S3DQuaternion q(0.3, 0.1, 0.2, 0.4);
    q.SetFromMatrix(S3DMatrix());
    EXPECT_EQ(q.w, 1.0);
    EXPECT_EQ(q.x, 0.0);
    EXPECT_EQ(q.y, 0.0);
    EXPECT_EQ(q.z, 0.0);
    // the half turn about (1, -1, 1) / sqrt 3: R = 2 k k^T - I
    const double k[3] = {1 / std::sqrt(3.0), -1 / std::sqrt(3.0), 1 / std::sqrt(3.0)};
    S3DMatrix half;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // For this axis each diagonal element is 2/3 - 1 = -1/3, so the trace is -1 and w is
            // 0. The relative signs then come from off-diagonal sums: [0][1] + [1][0] = -4/3 =
            // 4xy, so y is opposite in sign to x.
            half.m[r][c] = 2 * k[r] * k[c] - (r == c ? 1.0 : 0.0);
        }
    }
    q.SetFromMatrix(half);
    EXPECT_NEAR(q.w, 0.0, 1e-15);
    EXPECT_NEAR(q.x, k[0], 1e-15);
    EXPECT_NEAR(q.y, k[1], 1e-15);
    EXPECT_NEAR(q.z, k[2], 1e-15);
    // half turns about the axes: w is 0 and the signs follow the sums
    const struct {
        S3DVector axis;
        // The order is w, x, y, z. Both q and -q describe a half turn, so the table also pins
        // which of the two is returned.
        S3DQuaternion expected;
    } cases[] = {
        {{1, 0, 0}, {0, 1, 0, 0}},
        {{0, 1, 0}, {0, 0, 1, 0}},
        {{0, 0, 1}, {0, 0, 0, 1}},
        {{0, 1, -1}, {0, 0, std::sqrt(0.5), -std::sqrt(0.5)}},
    };
    for (const auto& c : cases) {
        q.SetFromMatrix(RotationMatrix(c.axis, M_PI));
        // M_PI is rounded, so the matrix is not an exact half turn. The square root of an error
        // near 1e-16 is near 1e-8, hence a tolerance much wider than in the other checks.
        EXPECT_NEAR(q.w, c.expected.w, 1e-8);
        EXPECT_NEAR(q.x, c.expected.x, 1e-8);
        EXPECT_NEAR(q.y, c.expected.y, 1e-8);
        EXPECT_NEAR(q.z, c.expected.z, 1e-8);
    }
}

TEST(S3DMathRotation, QuaternionAgainstEigen) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> angle(-3.14, 3.14);
    for (int k = 0; k < 1000; ++k) {
        const S3DVector axis = RotationRandomDirection(rng);
        const Eigen::AngleAxisd aa(angle(rng),
                                   Eigen::Vector3d(axis.x, axis.y, axis.z).normalized());
        const Eigen::Matrix3d e = aa.toRotationMatrix();
        S3DMatrix m;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m.m[r][c] = e(r, c);
            }
        }
        S3DQuaternion q;
        q.SetFromMatrix(m);
        // The result is the representative with w >= 0. Eigen may return the other one, so the
        // next comparison ignores the common sign.
        EXPECT_GE(q.w, 0.0);
        EXPECT_TRUE(RotationQuaternionNear(q, Eigen::Quaterniond(e), 1e-12));
        // the matrix of the quaternion reproduces the rotation
        S3DMatrix back;
        q.GetMatrix(back);
        EXPECT_TRUE(RotationMatrixNearEigen(back, e, 1e-12));
    }
}

TEST(S3DMathRotation, BlendAlignsSigns) {
    std::mt19937 rng(17);
    std::normal_distribution<double> n;
    for (int k = 0; k < 50; ++k) {
        S3DQuaternion q(n(rng), n(rng), n(rng), n(rng));
        const double l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
        q = S3DQuaternion(q.w / l, q.x / l, q.y / l, q.z / l);
        const S3DQuaternion minus(-q.w, -q.x, -q.y, -q.z);
        S3DQuaternion out;
        // The dot product is -1, so the start is negated and both inputs equal minus. Without that
        // step the halves would cancel and leave nothing to normalize.
        S3DQuaternion::Blend(out, 0.5, q, minus);
        EXPECT_NEAR(out.w, minus.w, 1e-15);
        EXPECT_NEAR(out.x, minus.x, 1e-15);
        EXPECT_NEAR(out.y, minus.y, 1e-15);
        EXPECT_NEAR(out.z, minus.z, 1e-15);
        // t = 0 gives q0 (negated when the dot product is negative)
        S3DQuaternion::Blend(out, 0.0, q, minus);
        EXPECT_NEAR(out.w, -q.w, 1e-15);
        S3DQuaternion::Blend(out, 1.0, q, minus);
        EXPECT_NEAR(out.x, minus.x, 1e-15);
    }
    // a zero blend is left as computed
    S3DQuaternion out;
    // The sum has length 0, and dividing by it would give NaN; the expected 0.0 shows that no such
    // division happens.
    S3DQuaternion::Blend(out, 0.5, S3DQuaternion(0, 0, 0, 0), S3DQuaternion(0, 0, 0, 0));
    EXPECT_EQ(out.w, 0.0);
}

TEST(S3DMathRotation, FloatMatrixHelpers) {
    const S3DMatrix r = RotationMatrix({0.2, -1, 0.4}, 1.1);
    float rows[3][4];
    // The fill pattern keeps an unwritten element from passing by chance, above all in the fourth
    // column, which must become 0.
    std::memset(rows, 0x7F, sizeof(rows));
    mglSetFloatMatrix3x4(rows, r);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(rows[i][j], static_cast<float>(r.m[i][j]));
        }
        EXPECT_EQ(rows[i][3], 0.0f);
    }
    float m4[4][4];
    std::memset(m4, 0x7F, sizeof(m4));
    // Negative zero compares equal to zero, so the sign bit is tested instead. A plain copy keeps
    // it, while a sum such as -0.0f + 0.0f would lose it.
    rows[1][1] = -0.0f;
    mglSetFloatMatrix4x4(m4, rows, 1.5f, -2.0f, 3.25f);
    EXPECT_TRUE(std::signbit(m4[1][1]));
    EXPECT_EQ(m4[0][0], rows[0][0]);
    EXPECT_EQ(m4[2][2], rows[2][2]);
    EXPECT_EQ(m4[0][3], 1.5f);
    EXPECT_EQ(m4[1][3], -2.0f);
    EXPECT_EQ(m4[2][3], 3.25f);
    EXPECT_EQ(m4[3][0], 0.0f);
    EXPECT_EQ(m4[3][1], 0.0f);
    EXPECT_EQ(m4[3][2], 0.0f);
    EXPECT_EQ(m4[3][3], 1.0f);
    S3DMatrix d = r;
    mglSetDiagonalMatrix(d, 2, 3, 4);
    S3DMatrix expected;
    expected.m[0][0] = 2;
    expected.m[1][1] = 3;
    expected.m[2][2] = 4;
    EXPECT_TRUE(MatrixNear(d, expected, 0.0));
}

// The record arrays' count setting: growth by half plus seven rounded down
// to a multiple of 8, new records zeroed; the owning array's length setting
// and leading removal.
TEST(S3DMathRotation, ArrayHelpers) {
    SSystem::SArray<S3DMatrix> matrices;
    matrices.SetCount(1);
    // Growing from 0 gives 0 + 0 + 7, rounded down to 0, which is below 1; the capacity then comes
    // from 1 + 7 = 8.
    EXPECT_EQ(matrices.GetCapacity(), 8u);
    EXPECT_EQ(matrices[0].m[0][0], 0.0);  // zeroed, not the identity
    matrices.SetCount(8);
    matrices[7].m[1][1] = 4.0;
    matrices.SetCount(9);
    // 8 + 4 + 7 = 19 rounds down to 16. Record 7 must keep its 4.0 through the growth, while
    // record 8 starts as zeros.
    EXPECT_EQ(matrices.GetCapacity(), 16u);
    EXPECT_EQ(matrices[7].m[1][1], 4.0);
    EXPECT_EQ(matrices[8].m[1][1], 0.0);
    matrices.SetCount(2);
    EXPECT_EQ(matrices.GetCapacity(), 16u);
    matrices.SetCount(40);  // 16 + 8 + 7 = 31 -> 24 is below 40: 47 -> 40
    EXPECT_EQ(matrices.GetCapacity(), 40u);

    SSystem::SObjectArray<S3DVector> vectors;
    vectors.SetLength(3);
    EXPECT_EQ(vectors.GetLength(), 3u);
    // New slots of the owning array hold null until a record is stored.
    EXPECT_EQ(vectors.GetAt(2), nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
        // The array owns what is stored here, so the test has no delete of its own.
        vectors[i] = new S3DVector(i, 0, 0);
    }
    vectors.RemoveLeading(2);
    ASSERT_EQ(vectors.GetLength(), 1u);
    EXPECT_EQ(vectors[0]->x, 2.0);
    vectors.RemoveLeading(5);  // clamped to the count
    EXPECT_EQ(vectors.GetLength(), 0u);
    vectors.RemoveLeading(1);  // an empty array stays as it is
    vectors.SetLength(2);
    // Slot 1 stays null, so cutting the length to 0 meets an empty slot beside a real record.
    vectors[0] = new S3DVector(1, 1, 1);
    vectors.SetLength(0);  // deletes the record
    EXPECT_EQ(vectors.GetLength(), 0u);
}
