/*
 * Checks the x87 and SSE tables of 3D vector and matrix routines against the same arithmetic
 * written out in plain C++. Results of one operation have to match to the bit, while results of
 * several roundings are held to a tolerance around a double-precision value. A matrix is three
 * rows of four floats, so element (r, c) lies at 4 * r + c, and the fourth float of a row is
 * tested apart. The parameterised fixture runs its tests once for each table and asks which one it
 * holds where the two are meant to differ. Further tests call the SSE table directly to pin down
 * the order of its sums and, by changing the global memory thresholds, the agreement of its store
 * paths.
 */
#include "common/kernels/vsl_math_routines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"

namespace {

// One test parameter. The getter's address does two jobs: it fetches the table when a test needs
// it, and it identifies the set in IsSse.
struct SetCase {
    const char* szName;
    const VSLMathRoutines& (*pGet)();
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.szName;
}

const SetCase kSets[] = {{"X87", &vslMathRoutinesX87}, {"SSE", &vslMathRoutinesSSE}};

// Gives the bit pattern of a float through memcpy, which the aliasing rules allow. Comparing
// patterns is stricter than comparing values: +0 and -0 are equal as floats but are 0x00000000 and
// 0x80000000 here.
uint32_t Bits(float f) {
    uint32_t n;
    std::memcpy(&n, &f, 4);
    return n;
}

// The reverse of Bits. The test of the fourth floats uses it to express memory filled with 0x55 as
// a float.
float FromBits(uint32_t n) {
    float f;
    std::memcpy(&f, &n, 4);
    return f;
}

// googletest builds a new fixture for each test, so the generator starts from the same seed each
// time. Both sets therefore work on the same random numbers in a given test.
class MathSetTest : public testing::TestWithParam<SetCase> {
protected:
    const VSLMathRoutines& R() const { return GetParam().pGet(); }
    bool IsSse() const { return GetParam().pGet == &vslMathRoutinesSSE; }

    float Random() { return std::uniform_real_distribution<float>(-2.0f, 2.0f)(m_rng); }
    void RandomFill(float* p, int n) {
        for (int i = 0; i < n; ++i) {
            p[i] = Random();
        }
    }

    std::mt19937 m_rng{1234};
};

// Results of several roundings agree with the double-precision value to a few
// units of the largest term involved.
void ExpectNear(double dGot, double dExpected, double dScale, const std::string& what) {
    EXPECT_LE(std::fabs(dGot - dExpected), 4e-7 * dScale + 1e-30)
        << what << ": " << dGot << " vs " << dExpected;
}

// Expands along the first row in double precision. The middle term has its two products swapped,
// which takes care of its minus sign. The fourth float of each row is not read.
double Det(const float* m) {
    auto e = [m](int r, int c) { return static_cast<double>(m[4 * r + c]); };
    return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) +
           e(0, 1) * (e(1, 2) * e(2, 0) - e(1, 0) * e(2, 2)) +
           e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

TEST_P(MathSetTest, SingleOperationSlotsAreExact) {
    for (int nRound = 0; nRound < 200; ++nRound) {
        float a[12], b[12], v[3];
        RandomFill(a, 12);
        RandomFill(b, 12);
        RandomFill(v, 3);
        const float s = Random();
        float x[12];
        // Runs a routine on a fresh copy of a, so one slot's result never feeds the next, and
        // compares the first nCount floats with what expected gives for each index. Vectors use a
        // count of 3, matrices 12.
        auto check = [&](const char* szWhat, auto routine, auto expected, int nCount) {
            std::memcpy(x, a, sizeof(x));
            routine(x);
            for (int i = 0; i < nCount; ++i) {
                // The skip also keeps expected from being called for indexes 3, 7 and 11.
                // ScaleMatrixColumns relies on that: its lambda reads v[i % 4], and v has only
                // three elements.
                if (i % 4 == 3) {
                    continue;  // fourth floats: their own test
                }
                ASSERT_EQ(Bits(x[i]), Bits(expected(i))) << szWhat << " element " << i;
            }
        };
        check(
            "AddVector", [&](float* p) { R().AddVector(p, b); }, [&](int i) { return a[i] + b[i]; },
            3);
        check(
            "SubtractVector", [&](float* p) { R().SubtractVector(p, b); },
            [&](int i) { return a[i] - b[i]; }, 3);
        check(
            "ScaleVector", [&](float* p) { R().ScaleVector(p, s); },
            [&](int i) { return a[i] * s; }, 3);
        // The result has to equal a true division of each component. Multiplying by a rounded
        // reciprocal would round twice and could miss by the last bit.
        check(
            "DivideVector", [&](float* p) { R().DivideVector(p, s); },
            [&](int i) { return a[i] / s; }, 3);
        check(
            "NegateVector", [&](float* p) { R().NegateVector(p); }, [&](int i) { return -a[i]; },
            3);
        check(
            "NegateMatrix", [&](float* p) { R().NegateMatrix(p); }, [&](int i) { return -a[i]; },
            12);
        check(
            "AddMatrix", [&](float* p) { R().AddMatrix(p, b); }, [&](int i) { return a[i] + b[i]; },
            12);
        check(
            "SubtractMatrix", [&](float* p) { R().SubtractMatrix(p, b); },
            [&](int i) { return a[i] - b[i]; }, 12);
        check(
            "ScaleMatrix", [&](float* p) { R().ScaleMatrix(p, s); },
            [&](int i) { return a[i] * s; }, 12);
        // The factor depends on the column only: element 6 is row 1, column 2, and is multiplied
        // by v[2].
        check(
            "ScaleMatrixColumns", [&](float* p) { R().ScaleMatrixColumns(p, v); },
            [&](int i) { return a[i] * v[i % 4]; }, 12);
    }
}

TEST_P(MathSetTest, MultiTermSlotsMatchADoubleReference) {
    for (int nRound = 0; nRound < 200; ++nRound) {
        float a[12], b[12], v[3], w[3];
        RandomFill(a, 12);
        RandomFill(b, 12);
        RandomFill(v, 3);
        RandomFill(w, 3);
        float out = 0;
        R().VectorLength(&out, v);
        ExpectNear(out, std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]),
                   4, "length");
        R().DotProduct(&out, v, w);
        ExpectNear(out, double(v[0]) * w[0] + double(v[1]) * w[1] + double(v[2]) * w[2], 12, "dot");
        float c[3] = {v[0], v[1], v[2]};
        // The first argument is both the left operand and the result, so c becomes v x w while v
        // itself stays intact for the expected values. Each component is a difference of two
        // products of at most 4, hence the scale of 8.
        R().CrossProduct(c, w);
        ExpectNear(c[0], double(v[1]) * w[2] - double(v[2]) * w[1], 8, "cross x");
        ExpectNear(c[1], double(v[2]) * w[0] - double(v[0]) * w[2], 8, "cross y");
        ExpectNear(c[2], double(v[0]) * w[1] - double(v[1]) * w[0], 8, "cross z");
        float nv[3] = {v[0], v[1], v[2]};
        R().NormalizeVector(nv);
        const double dLen =
            std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
        for (int i = 0; i < 3; ++i) {
            ExpectNear(nv[i], v[i] / dLen, 2, "normalize");
        }
        // Each of the three terms is at most 2 * (4 + 4) = 16, so the determinant stays within 48
        // and the scale of 64 covers it.
        R().MatrixDeterminant(&out, a);
        ExpectNear(out, Det(a), 64, "determinant");

        // Products, in both argument orders.
        float p[12];
        std::memcpy(p, a, sizeof(p));
        // MultiplyMatrix overwrites its left operand and MultiplyMatrixInto its right one. Both
        // have to give a times b, so one expected value serves for p and q.
        R().MultiplyMatrix(p, b);
        float q[12];
        std::memcpy(q, b, sizeof(q));
        R().MultiplyMatrixInto(a, q);
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) {
                double d = 0;
                for (int k = 0; k < 3; ++k) {
                    d += double(a[4 * r + k]) * b[4 * k + col];
                }
                ExpectNear(p[4 * r + col], d, 12, "MultiplyMatrix");
                ExpectNear(q[4 * r + col], d, 12, "MultiplyMatrixInto");
            }
        }
        float tv[3] = {v[0], v[1], v[2]};
        R().TransformVector(a, tv);
        // Points are four floats apart. The 99s in the fourth place must not reach the result: the
        // checks further down want +0 there, bit for bit.
        float pts[8] = {v[0], v[1], v[2], 99, w[0], w[1], w[2], 99};
        float dst[8];
        // The cross product left in c serves as the translation. Its components are at most 8,
        // which added to a rotated part of at most 12 stays under the scale of 24.
        R().TransformPoints(a, dst, pts, c, 2);
        for (int r = 0; r < 3; ++r) {
            const double d =
                double(a[4 * r]) * v[0] + double(a[4 * r + 1]) * v[1] + double(a[4 * r + 2]) * v[2];
            ExpectNear(tv[r], d, 12, "TransformVector");
            ExpectNear(dst[r], d + c[r], 24, "TransformPoints");
            const double e =
                double(a[4 * r]) * w[0] + double(a[4 * r + 1]) * w[1] + double(a[4 * r + 2]) * w[2];
            ExpectNear(dst[4 + r], e + c[r], 24, "TransformPoints second");
        }
        EXPECT_EQ(Bits(dst[3]), 0u);
        EXPECT_EQ(Bits(dst[7]), 0u);

        // Rotations.
        const double dAngle = Random();
        // The sine and cosine are rounded to float first and the expected values use these same
        // floats, so the rounding of the angle functions doesn't count as an error of the routine.
        const float s = static_cast<float>(std::sin(dAngle)),
                    co = static_cast<float>(std::cos(dAngle));
        float yz[12], xz[12], xy[12];
        std::memcpy(yz, a, sizeof(yz));
        std::memcpy(xz, a, sizeof(xz));
        std::memcpy(xy, a, sizeof(xy));
        R().RotateMatrixColumnsYZ(yz, s, co);
        R().RotateMatrixColumnsXZ(xz, s, co);
        R().RotateMatrixColumnsXY(xy, s, co);
        // YZ and XZ rotate alike: the first column becomes first * co - second * s. XY has the
        // opposite sign, x * co + y * s. The column that takes no part has to keep its exact bits.
        for (int r = 0; r < 3; ++r) {
            const double x = a[4 * r], y = a[4 * r + 1], z = a[4 * r + 2];
            ExpectNear(yz[4 * r + 1], y * co - z * s, 4, "YZ y");
            ExpectNear(yz[4 * r + 2], y * s + z * co, 4, "YZ z");
            EXPECT_EQ(Bits(yz[4 * r]), Bits(a[4 * r]));
            ExpectNear(xz[4 * r], x * co - z * s, 4, "XZ x");
            ExpectNear(xz[4 * r + 2], x * s + z * co, 4, "XZ z");
            EXPECT_EQ(Bits(xz[4 * r + 1]), Bits(a[4 * r + 1]));
            ExpectNear(xy[4 * r], x * co + y * s, 4, "XY x");
            ExpectNear(xy[4 * r + 1], y * co - x * s, 4, "XY y");
            EXPECT_EQ(Bits(xy[4 * r + 2]), Bits(a[4 * r + 2]));
        }
    }
}

TEST_P(MathSetTest, InverseTimesMatrixIsTheIdentity) {
    for (int nRound = 0; nRound < 100; ++nRound) {
        float m[12];
        RandomFill(m, 12);
        // Matrices with a small determinant are left out, because the rounding errors of the
        // inverse grow as the determinant shrinks and would break the fixed tolerance below.
        if (std::fabs(Det(m)) < 0.5) {
            continue;
        }
        float inv[12];
        R().InvertMatrix(inv, m);
        float p[12];
        std::memcpy(p, m, sizeof(p));
        R().MultiplyMatrix(p, inv);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(p[4 * r + c], r == c ? 1.0 : 0.0, 2e-5) << r << c;
            }
        }
    }
}

TEST_P(MathSetTest, IdentityInvertsToItselfWithDeterminantOne) {
    const float id[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    float inv[12];
    // Fills the result with huge floats, about 3.4e38 each, so an element that InvertMatrix fails
    // to write can't pass for 0 or 1.
    std::memset(inv, 0x7F, sizeof(inv));
    R().InvertMatrix(inv, id);
    float det = 0;
    R().MatrixDeterminant(&det, id);
    EXPECT_EQ(det, 1.0f);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Compared by value and not by bits, so an inverse that yields -0 where 0 is expected
            // still passes.
            EXPECT_EQ(inv[4 * r + c], r == c ? 1.0f : 0.0f);
        }
    }
}

TEST_P(MathSetTest, TinyVectorsAreNotNormalized) {
    // The square falls below 2^-126, the smallest normal float. Such a vector has to come back
    // unchanged to the bit, sign included, and so does the zero vector, for which a division by
    // the length would give NaN.
    const float fTiny = std::ldexp(1.0f, -65);  // squared length 2^-130 (denormal)
    const float cases[][3] = {{0, 0, 0}, {fTiny, 0, 0}, {0, -fTiny, 0}};
    for (const auto& c : cases) {
        float v[3] = {c[0], c[1], c[2]};
        R().NormalizeVector(v);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Bits(v[i]), Bits(c[i]));
        }
    }
    // The ordinary case beside the tiny ones: the length is 5, so 3 and 4 become 0.6 and 0.8.
    float v[3] = {3, 0, 4};
    R().NormalizeVector(v);
    EXPECT_NEAR(v[0], 0.6f, 1e-7f);
    EXPECT_NEAR(v[2], 0.8f, 1e-7f);
}

TEST_P(MathSetTest, MultiplyIntoTheSameMatrixSquaresIt) {
    float m[12];
    RandomFill(m, 12);
    float sq[12];
    std::memcpy(sq, m, sizeof(sq));
    // Both arguments are the same memory, so the routine has to take in what it needs before it
    // overwrites it. Element (1, 0) of the square, for one, still needs the old element (0, 0).
    // The untouched m provides the expected values.
    R().MultiplyMatrixInto(sq, sq);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double d = 0;
            for (int k = 0; k < 3; ++k) {
                d += double(m[4 * r + k]) * m[4 * k + c];
            }
            ExpectNear(sq[4 * r + c], d, 12, "square");
        }
    }
}

TEST_P(MathSetTest, TransformPointsEdgeCounts) {
    const float m[12] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0};
    const float src[4] = {1, 1, 1, 7};
    float dst[8];
    std::memset(dst, 0x55, sizeof(dst));
    // A count of 0 must write nothing, which the 0x55 pattern shows. The null translation is
    // accepted here and in the next call, where it acts as no translation at all.
    R().TransformPoints(m, dst, src, nullptr, 0);
    for (float f : dst) {
        EXPECT_EQ(Bits(f), 0x55555555u);
    }
    R().TransformPoints(m, dst, src, nullptr, 1);
    // The diagonal matrix scales the point (1, 1, 1) to (2, 3, 4). The source's fourth float, 7,
    // is replaced by 0, and the float behind the point keeps its pattern, so exactly four floats
    // were written.
    EXPECT_EQ(dst[0], 2.0f);
    EXPECT_EQ(dst[1], 3.0f);
    EXPECT_EQ(dst[2], 4.0f);
    EXPECT_EQ(Bits(dst[3]), 0u);
    EXPECT_EQ(Bits(dst[4]), 0x55555555u);
}

TEST_P(MathSetTest, TransformPointsManyAlignedPoints) {
    // More than 32 points into an aligned destination: the streaming path.
    alignas(16) float src[4 * 41];
    alignas(16) float dst[4 * 41];
    RandomFill(src, 4 * 41);
    float m[12], t[3];
    RandomFill(m, 12);
    RandomFill(t, 3);
    // The count is odd, so a path that handles points in pairs has one left over: 41 = 2 * 20 + 1.
    // The fourth floats of the source are random and still have to come out as 0.
    R().TransformPoints(m, dst, src, t, 41);
    for (int i = 0; i < 41; ++i) {
        for (int r = 0; r < 3; ++r) {
            double d = t[r];
            for (int k = 0; k < 3; ++k) {
                d += double(m[4 * r + k]) * src[4 * i + k];
            }
            ExpectNear(dst[4 * i + r], d, 24, "point");
        }
        EXPECT_EQ(Bits(dst[4 * i + 3]), 0u);
    }
}

TEST_P(MathSetTest, MinimumAndMaximumPoints) {
    const float pts[] = {1, -2, 3, 9, -4, 5, 0.5f, 9, 2, 0, -6, 9};
    float out[4] = {7, 7, 7, 7};
    // With no points the output stays as it was, so a caller has to give it a value beforehand if
    // the count can be 0.
    R().MinimumPoint(out, pts, 0);
    EXPECT_EQ(out[0], 7.0f);
    R().MinimumPoint(out, pts, 1);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -2.0f);
    EXPECT_EQ(out[2], 3.0f);
    EXPECT_EQ(Bits(out[3]), 0u);
    // Each component is taken by itself, so the result need not be one of the points: -4 comes
    // from the second, -2 from the first and -6 from the third. The fourth float is set to 0
    // although each point has 9 there.
    R().MinimumPoint(out, pts, 3);
    EXPECT_EQ(out[0], -4.0f);
    EXPECT_EQ(out[1], -2.0f);
    EXPECT_EQ(out[2], -6.0f);
    R().MaximumPoint(out, pts, 3);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 5.0f);
    EXPECT_EQ(out[2], 3.0f);
    EXPECT_EQ(Bits(out[3]), 0u);
}

TEST_P(MathSetTest, SignedZerosInMinimumAndMaximum) {
    // x87 orders -0 below +0; SSE keeps the later point's value on equality.
    const float plusThenMinus[] = {0.0f, 0, 0, 0, -0.0f, 0, 0, 0};
    const float minusThenPlus[] = {-0.0f, 0, 0, 0, 0.0f, 0, 0, 0};
    float out[4];
    // In this order the -0 is both the lower and the later value, so the two sets agree. They part
    // in the next call, where the lower value comes first. The checks use bits because -0 and +0
    // compare equal as floats.
    R().MinimumPoint(out, plusThenMinus, 2);
    EXPECT_EQ(Bits(out[0]), 0x80000000u);
    R().MinimumPoint(out, minusThenPlus, 2);
    EXPECT_EQ(Bits(out[0]), IsSse() ? 0u : 0x80000000u);
    R().MaximumPoint(out, minusThenPlus, 2);
    EXPECT_EQ(Bits(out[0]), 0u);
    R().MaximumPoint(out, plusThenMinus, 2);
    EXPECT_EQ(Bits(out[0]), IsSse() ? 0x80000000u : 0u);
}

TEST_P(MathSetTest, RotateXYQuarterTurn) {
    float m[12] = {1, 2, 3, 10, 4, 5, 6, 11, 7, 8, 9, 12};
    // With sine 1 and cosine 0 the new x is the old y and the new y is the negated old x: (1, 2)
    // becomes (2, -1). The fourth floats 10, 11 and 12 stay in place in both sets.
    R().RotateMatrixColumnsXY(m, 1.0f, 0.0f);
    const float expected[12] = {2, -1, 3, 10, 5, -4, 6, 11, 8, -7, 9, 12};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(m[i], expected[i]) << i;
    }
}

TEST_P(MathSetTest, AlignToDirectionTurnsTheDirectionOntoZ) {
    // Aligning the identity to v gives a matrix whose columns rotate v; the
    // two alignments undo each other.
    for (int nRound = 0; nRound < 50; ++nRound) {
        float v[3];
        RandomFill(v, 3);
        float m[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        R().AlignMatrixToDirection(m, v);
        R().AlignMatrixFromDirection(m, v);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(m[4 * r + c], r == c ? 1.0f : 0.0f, 1e-5f);
            }
        }
        // From-direction maps the z axis onto v's direction.
        float f[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        R().AlignMatrixFromDirection(f, v);
        const double dLen =
            std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
        float z[3] = {0, 0, 1};
        // z is now the third axis after the alignment from v, which should be a vector of length 1
        // along v. The second matrix then has to carry it back to (0, 0, 1).
        R().TransformVector(f, z);
        float back[3] = {z[0], z[1], z[2]};
        float g[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        R().AlignMatrixToDirection(g, v);
        R().TransformVector(g, back);
        EXPECT_NEAR(back[2], 1.0f, 1e-5f);
        // The dot product of a unit vector with v reaches the length of v only if the two are
        // parallel. The absolute value accepts either sense along that line.
        EXPECT_NEAR(std::fabs(z[0] * v[0] + z[1] * v[1] + z[2] * v[2]), dLen, 1e-5 * dLen + 1e-6);
    }
}

TEST_P(MathSetTest, FourthFloatOfMatrixRows) {
    // The 10 in the last row gives the matrix a determinant of -3. With a 9 in its place the
    // determinant would be 0, and InvertMatrix below would have nothing to invert.
    float a[12] = {1, 2, 3, 5, 4, 5, 6, 7, 7, 8, 10, 9};
    const float b[12] = {1, 0, 2, 3, 0, 1, 0, 4, 3, 0, 1, 6};
    const float v[3] = {2, 2, 2};
    float x[12];
    using Fourths = std::vector<float>;
    auto fourths = [&](const float* m) { return Fourths{m[3], m[7], m[11]}; };
    // Picks the expected fourth floats for the set under test. In the calls below that use it, the
    // x87 set leaves the fourth floats of its destination alone, while SSE computes or clears
    // them.
    auto pick = [&](Fourths sse, Fourths x87) { return IsSse() ? sse : x87; };
    std::memcpy(x, a, sizeof(x));
    R().AddMatrix(x, b);
    // SSE adds the fourth floats like the others: 5 + 3 = 8, 7 + 4 = 11, 9 + 6 = 15.
    EXPECT_EQ(fourths(x), pick(Fourths{8, 11, 15}, fourths(a)));
    std::memcpy(x, a, sizeof(x));
    R().ScaleMatrix(x, 2);
    EXPECT_EQ(fourths(x), pick(Fourths{10, 14, 18}, fourths(a)));
    std::memcpy(x, a, sizeof(x));
    R().ScaleMatrixColumns(x, v);
    EXPECT_EQ(fourths(x), pick(Fourths{0, 0, 0}, fourths(a)));
    std::memset(x, 0x55, sizeof(x));
    R().InvertMatrix(x, a);
    // The x87 set doesn't write the fourth floats of the result, so the 0x55 fill shows through.
    // That pattern is a finite number, so an ordinary comparison works, as it would not for a NaN.
    EXPECT_EQ(fourths(x), pick(Fourths{0, 0, 0}, Fourths(3, FromBits(0x55555555u))));
    std::memcpy(x, a, sizeof(x));
    R().MultiplyMatrix(x, b);
    // SSE: a(r,0) b(0,3) + a(r,1) b(1,3) + a(r,2) b(2,3).
    EXPECT_EQ(fourths(x), pick(Fourths{1 * 3 + 2 * 4 + 3 * 6.0f, 4 * 3 + 5 * 4 + 6 * 6.0f,
                                       7 * 3 + 8 * 4 + 10 * 6.0f},
                               fourths(a)));
    std::memcpy(x, a, sizeof(x));
    R().RotateMatrixColumnsYZ(x, 0.6f, 0.8f);
    // Here the sets agree: a rotation of columns keeps the fourth floats, and so does
    // MultiplyMatrixInto below, whose result keeps those of the matrix it overwrites.
    EXPECT_EQ(fourths(x), fourths(a));
    float y[12];
    std::memcpy(y, b, sizeof(y));
    R().MultiplyMatrixInto(a, y);
    EXPECT_EQ(fourths(y), fourths(b));
}

// The SSE set rounds each operation to single precision in a stated order.
TEST(MathSseSet, SumsFollowTheirStatedOrder) {
    const VSLMathRoutines& r = vslMathRoutinesSSE();
    std::mt19937 rng(99);
    // Wide-ranging values make the rounding depend on the order of the additions. A routine that
    // summed in another order would soon differ in the last bit.
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    for (int nRound = 0; nRound < 300; ++nRound) {
        float m[12], v[3], w[3], t[3];
        for (float& f : m)
            f = dist(rng);
        for (int i = 0; i < 3; ++i) {
            v[i] = dist(rng);
            w[i] = dist(rng);
            t[i] = dist(rng);
        }
        float out;
        r.DotProduct(&out, v, w);
        const float x = v[0] * w[0], y = v[1] * w[1], z = v[2] * w[2];
        // Float addition is not associative, so the brackets are part of what is tested: z and x
        // are added first, then y. The length and the determinant follow the same pattern with
        // their own three terms.
        EXPECT_EQ(Bits(out), Bits(y + (z + x)));
        r.VectorLength(&out, v);
        EXPECT_EQ(Bits(out), Bits(std::sqrt(v[1] * v[1] + (v[2] * v[2] + v[0] * v[0]))));
        r.MatrixDeterminant(&out, m);
        const float first = m[0] * (m[5] * m[10] - m[6] * m[9]);
        const float second = m[1] * (m[6] * m[8] - m[4] * m[10]);
        const float third = m[2] * (m[4] * m[9] - m[5] * m[8]);
        EXPECT_EQ(Bits(out), Bits(second + (third + first)));
        float tv[3] = {v[0], v[1], v[2]};
        r.TransformVector(m, tv);
        const float pt[4] = {v[0], v[1], v[2], 0};
        float dst[4];
        r.TransformPoints(m, dst, pt, t, 1);
        for (int row = 0; row < 3; ++row) {
            const float f1 = m[4 * row] * v[0], f2 = m[4 * row + 1] * v[1],
                        f3 = m[4 * row + 2] * v[2];
            // The two transforms add in different orders: TransformVector takes the second product
            // last, and TransformPoints adds the third product to the translation first. They may
            // therefore differ in the last bits even where the translation is 0.
            EXPECT_EQ(Bits(tv[row]), Bits(f2 + (f3 + f1)));
            EXPECT_EQ(Bits(dst[row]), Bits((f1 + f2) + (f3 + t[row])));
        }
    }
}

// The SSE set writes points that would fill most of the cache with streaming
// stores and others with plain ones (two points a 256-bit register where the
// processor has AVX2): all give the same bits, for aligned and unaligned
// destinations and odd counts.
TEST(MathSseSet, StreamingAndCachedTransformsAgree) {
    const VSLMathRoutines& r = vslMathRoutinesSSE();
    // Odd on purpose: 500 pairs and a single point at the end, which a path working on two points
    // at once has to finish separately.
    constexpr uint32_t kCount = 1001;
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    std::vector<float> src(4 * kCount);
    for (float& f : src)
        f = dist(rng);
    float m[12], t[3];
    for (float& f : m)
        f = dist(rng);
    for (float& f : t)
        f = dist(rng);
    // The thresholds are global, so they are put back once the three runs are done. That happens
    // before the first ASSERT, which would leave the function on failure and skip the restore.
    const VSLMemoryThresholds saved = vslGetMemoryThresholds();
    // Transforms all points with the given stream threshold into a destination nShift floats past
    // a 16-byte boundary, and returns a copy of just the floats written. The 8 spare floats cover
    // up to 3 for the alignment and 1 for the shift.
    const auto run = [&](size_t nStream, size_t nShift) {
        VSLMemoryThresholds th = saved;
        th.nStreamThreshold = nStream;
        vslSetMemoryThresholds(th);
        std::vector<float> dst(4 * kCount + 8, 1.0f);
        // A 16-byte aligned start, or one 4 bytes past it.
        float* p = dst.data() + ((16 - reinterpret_cast<uintptr_t>(dst.data()) % 16) % 16) / 4;
        r.TransformPoints(m, p + nShift, src.data(), t, kCount);
        return std::vector<float>(p + nShift, p + nShift + 4 * kCount);
    };
    // A threshold of SIZE_MAX is out of reach, so this run uses plain stores; a threshold of 1 is
    // passed by any real amount of data. The third run keeps the low threshold but starts 4 bytes
    // off, where aligned streaming stores of 16 bytes can't be used directly.
    const std::vector<float> cached = run(SIZE_MAX, 0);
    const std::vector<float> streamed = run(1, 0);
    const std::vector<float> unaligned = run(1, 1);
    vslSetMemoryThresholds(saved);
    ASSERT_EQ(cached.size(), streamed.size());
    EXPECT_EQ(std::memcmp(cached.data(), streamed.data(), cached.size() * 4), 0);
    EXPECT_EQ(std::memcmp(cached.data(), unaligned.data(), cached.size() * 4), 0);
    // Each point in the set's stated order, whichever register width wrote it.
    for (uint32_t i = 0; i < kCount; ++i) {
        const float* v = &src[4 * i];
        for (int row = 0; row < 3; ++row) {
            const float f1 = m[4 * row] * v[0], f2 = m[4 * row + 1] * v[1],
                        f3 = m[4 * row + 2] * v[2];
            EXPECT_EQ(Bits(cached[4 * i + row]), Bits((f1 + f2) + (f3 + t[row])));
        }
        EXPECT_EQ(Bits(cached[4 * i + 3]), 0u);
    }
}

// Slots 0 and 9 hold the same routine in both sets.
TEST(MathSets, NegationsAreShared) {
    // These compare function addresses, not results. AddVector has to differ, which shows that the
    // two getters really return separate sets and that the equalities above it mean something.
    EXPECT_EQ(vslMathRoutinesX87().NegateVector, vslMathRoutinesSSE().NegateVector);
    EXPECT_EQ(vslMathRoutinesX87().NegateMatrix, vslMathRoutinesSSE().NegateMatrix);
    EXPECT_NE(vslMathRoutinesX87().AddVector, vslMathRoutinesSSE().AddVector);
}

// Runs each TEST_P above once for each table, with X87 or SSE in the test's name. The plain TESTs
// take no parameter and run once.
INSTANTIATE_TEST_SUITE_P(Sets, MathSetTest, testing::ValuesIn(kSets),
                         [](const testing::TestParamInfo<SetCase>& info) {
                             return std::string(info.param.szName);
                         });

}  // namespace
