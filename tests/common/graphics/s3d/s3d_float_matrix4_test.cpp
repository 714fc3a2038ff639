// The sixteen-float 4x4 matrix against glm over random well-conditioned
// matrices, and its edge cases: the zero default, a singular inverse, a
// product with the record itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <glm/glm.hpp>
#include <random>

#include "common/graphics/s3d/s3d_geometry.h"

namespace {

// glm's mat4 is column-major: element (row r, column c) is g[c][r].
glm::mat4 Matrix4ToGlm(const S3DFloatMatrix4& m) {
    glm::mat4 g;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            g[c][r] = m.m[r][c];
        }
    }
    return g;
}

// Within 1e-4 of the larger magnitude (1 at least).
void Matrix4ExpectNear(const S3DFloatMatrix4& m, const glm::mat4& g) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const float fScale =
                std::fmax(1.0f, std::fmax(std::fabs(m.m[r][c]), std::fabs(g[c][r])));
            EXPECT_NEAR(m.m[r][c], g[c][r], 1e-4f * fScale) << r << c;
        }
    }
}

// A random matrix kept well-conditioned by a dominant diagonal.
S3DFloatMatrix4 Matrix4Random(std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_real_distribution<float> sign(0.0f, 1.0f);
    S3DFloatMatrix4 m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m.m[r][c] = value(random);
        }
        m.m[r][r] += sign(random) < 0.5f ? -4.0f : 4.0f;
    }
    return m;
}

S3DFloatMatrix4 Matrix4Identity() {
    S3DFloatMatrix4 m;
    for (int i = 0; i < 4; ++i) {
        m.m[i][i] = 1.0f;
    }
    return m;
}

// The inverse written out element by element in float, in the order the
// record's inverse forms it: 2x2 minors of the row pairs, 3x3 minors along
// a row, the first-row determinant, 1 / determinant in double.
S3DFloatMatrix4 Matrix4ReferenceInverse(const S3DFloatMatrix4& s) {
    auto pair = [&](int r0, int r1, int i, int j) {
        return s.m[r0][i] * s.m[r1][j] - s.m[r0][j] * s.m[r1][i];
    };
    // minor(i, j) from row r with the pair (p, q) below it.
    auto minor3 = [&](int r, int p, int q, int j) {
        int k[3];
        for (int c = 0, n = 0; c < 4; ++c) {
            if (c != j) {
                k[n++] = c;
            }
        }
        return s.m[r][k[0]] * pair(p, q, k[1], k[2]) - s.m[r][k[1]] * pair(p, q, k[0], k[2]) +
               s.m[r][k[2]] * pair(p, q, k[0], k[1]);
    };
    float minor[4][4];
    for (int j = 0; j < 4; ++j) {
        minor[0][j] = minor3(1, 2, 3, j);
        minor[1][j] = minor3(0, 2, 3, j);
        minor[2][j] = minor3(3, 0, 1, j);
        minor[3][j] = minor3(2, 0, 1, j);
    }
    const float fDet = s.m[0][0] * minor[0][0] - s.m[0][1] * minor[0][1] + s.m[0][2] * minor[0][2] -
                       s.m[0][3] * minor[0][3];
    const auto f = static_cast<float>(1.0 / static_cast<double>(fDet));
    S3DFloatMatrix4 out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            out.m[r][c] = (((r + c) & 1) != 0 ? -minor[c][r] : minor[c][r]) * f;
        }
    }
    return out;
}

}  // namespace

TEST(S3DFloatMatrix4, InverseMatchesItsFloatStepsBitForBit) {
    std::mt19937 random(0x1A4);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    for (int i = 0; i < 1000; ++i) {
        S3DFloatMatrix4 m;
        for (auto& row : m.m) {
            for (float& f : row) {
                f = value(random);
            }
        }
        S3DFloatMatrix4 inverse;
        inverse.SetInverse(m);
        const S3DFloatMatrix4 expected = Matrix4ReferenceInverse(m);
        EXPECT_EQ(std::memcmp(inverse.m, expected.m, sizeof(inverse.m)), 0) << i;
    }
}

TEST(S3DFloatMatrix4, DefaultIsZeroAndEqualsComparesEveryFloat) {
    S3DFloatMatrix4 m;
    for (const auto& row : m.m) {
        for (float f : row) {
            EXPECT_EQ(f, 0.0f);
        }
    }
    S3DFloatMatrix4 n;
    EXPECT_TRUE(m.Equals(n));
    n.m[3][3] = -0.0f;  // float comparison: -0 equals 0
    EXPECT_TRUE(m.Equals(n));
    n.m[3][2] = 1e-30f;
    EXPECT_FALSE(m.Equals(n));
    n = S3DFloatMatrix4();
    n.m[0][0] = std::nanf("");
    EXPECT_FALSE(n.Equals(n));
}

TEST(S3DFloatMatrix4, AgainstGlmOverRandomMatrices) {
    std::mt19937 random(0x4D34);
    for (int i = 0; i < 500; ++i) {
        SCOPED_TRACE(i);
        const S3DFloatMatrix4 a = Matrix4Random(random);
        const S3DFloatMatrix4 b = Matrix4Random(random);

        S3DFloatMatrix4 product = a;
        product.Multiply(b);
        Matrix4ExpectNear(product, Matrix4ToGlm(a) * Matrix4ToGlm(b));

        S3DFloatMatrix4 inverse;
        inverse.SetInverse(a);
        Matrix4ExpectNear(inverse, glm::inverse(Matrix4ToGlm(a)));
        EXPECT_NEAR(a.Determinant(), glm::determinant(Matrix4ToGlm(a)),
                    1e-4f * std::fabs(glm::determinant(Matrix4ToGlm(a))));

        S3DFloatMatrix4 transpose;
        transpose.SetTranspose(a);
        Matrix4ExpectNear(transpose, glm::transpose(Matrix4ToGlm(a)));
        S3DFloatMatrix4 back;
        EXPECT_TRUE(back.SetTranspose(transpose).Equals(a));
    }
}

TEST(S3DFloatMatrix4, IdentityAndExactCases) {
    const S3DFloatMatrix4 identity = Matrix4Identity();
    S3DFloatMatrix4 inverse;
    EXPECT_TRUE(inverse.SetInverse(identity).Equals(identity));

    // A translation with a scale: the inverse is exact in float.
    S3DFloatMatrix4 t = Matrix4Identity();
    t.m[0][0] = 2.0f;
    t.m[1][1] = 4.0f;
    t.m[2][2] = 0.5f;
    t.m[0][3] = 1.0f;
    t.m[1][3] = 2.0f;
    t.m[2][3] = 3.0f;
    inverse.SetInverse(t);
    const float expected[4][4] = {
        {0.5f, 0, 0, -0.5f}, {0, 0.25f, 0, -0.5f}, {0, 0, 2.0f, -6.0f}, {0, 0, 0, 1.0f}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(inverse.m[r][c], expected[r][c]) << r << c;
        }
    }
    S3DFloatMatrix4 product = t;
    EXPECT_TRUE(product.Multiply(inverse).Equals(identity));
}

TEST(S3DFloatMatrix4, SingularInverseIsNotFinite) {
    // The fourth row 0 (a 3x3 part with a translation and m44 = 0).
    S3DFloatMatrix4 m = Matrix4Identity();
    m.m[3][3] = 0.0f;
    m.m[0][3] = 5.0f;
    EXPECT_EQ(m.Determinant(), 0.0f);
    S3DFloatMatrix4 inverse;
    inverse.SetInverse(m);
    bool bNonFinite = false;
    for (const auto& row : inverse.m) {
        for (float f : row) {
            bNonFinite = bNonFinite || !std::isfinite(f);
        }
    }
    EXPECT_TRUE(bNonFinite);
}

TEST(S3DFloatMatrix4, MultiplyWithItselfReadsReplacedRows) {
    // Rows are replaced one after the other: with other = this, row 1 is
    // formed from row 0 already replaced. For A = [[0, 1], [1, 0]] in the
    // upper-left corner: row 0 becomes (1, 0) (= A^2's row 0), then row 1
    // is (1, 0) x the new rows ((1, 0), (1, 0)) = (1, 0), not A^2's (0, 1).
    S3DFloatMatrix4 m;
    m.m[0][1] = 1.0f;
    m.m[1][0] = 1.0f;
    m.Multiply(m);
    EXPECT_EQ(m.m[0][0], 1.0f);
    EXPECT_EQ(m.m[0][1], 0.0f);
    EXPECT_EQ(m.m[1][0], 1.0f);
    EXPECT_EQ(m.m[1][1], 0.0f);
}
