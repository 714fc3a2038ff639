/*
 * Checks the trigonometric, affine and rotation kernels against values obtained independently,
 * from library functions, plain float arithmetic or matrices known in advance. The processor word
 * has to be in place before a kernel call and stay in scope until it returns. Matrix results
 * follow x' = a*x + c*y + t.x and y' = b*x + d*y + t.y, so b belongs to the second equation and c
 * to the first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/kernels/image/image_test_support.h"
#include "common/kernels/image/vsl_image.h"

namespace {

using ImageTest::ProcessorSets;
using ImageTest::ProcessorWord;

TEST(VSLImageGeometry, SinCosPathsAgreeWithinTheSeriesError) {
    for (float fAngle = -12.0f; fAngle <= 12.0f; fAngle += 0.0137f) {
        float x87[2], sse[2];
        {
            ProcessorWord word(0);
            vslSinCos(x87, fAngle);
        }
        {
            ProcessorWord word(VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2);
            vslSinCos(sse, fAngle);
        }
        EXPECT_NEAR(x87[0], std::cos(double(fAngle)), 1e-6) << fAngle;
        EXPECT_NEAR(x87[1], std::sin(double(fAngle)), 1e-6) << fAngle;
        EXPECT_NEAR(sse[0], x87[0], 5e-6) << fAngle;
        EXPECT_NEAR(sse[1], x87[1], 5e-6) << fAngle;
    }
}

TEST(VSLImageGeometry, SinCosWithSseReducesBeyondPi) {
    ProcessorWord word(VSL_PROCESSOR_SSE);
    float a[2], b[2];
    vslSinCos(a, 7.0f);
    vslSinCos(b, 7.0f - 6.2831855f);
    // memcmp demands identical bits, so 7.0 has to be reduced to the very float that 7.0f -
    // 6.2831855f yields, about 0.7168.
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    float c[2];
    vslSinCos(c, NAN);
    EXPECT_TRUE(std::isnan(c[0]));
}

TEST(VSLImageGeometry, AffineThroughThreePoints) {
    // x' = 2x + 0.5y + 3, y' = -x + 4y - 1.
    const VSLFloatPoint source[3] = {{1, 2}, {5, -1}, {-3, 7}};
    VSLFloatPoint dest[3];
    for (int i = 0; i < 3; ++i) {
        dest[i] = {2 * source[i].x + 0.5f * source[i].y + 3, -source[i].x + 4 * source[i].y - 1};
    }
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        VSLMatrix2D m{};
        VSLFloatPoint t{};
        ASSERT_EQ(vslSolveAffine2D(&m, &t, dest, source), 0) << set.pName;
        EXPECT_NEAR(m.a, 2.0f, 1e-5f) << set.pName;
        EXPECT_NEAR(m.b, -1.0f, 1e-5f);
        EXPECT_NEAR(m.c, 0.5f, 1e-5f);
        EXPECT_NEAR(m.d, 4.0f, 1e-5f);
        EXPECT_NEAR(t.x, 3.0f, 1e-4f);
        EXPECT_NEAR(t.y, -1.0f, 1e-4f);
    }
}

TEST(VSLImageGeometry, AffineOfCollinearPointsFailsUntouched) {
    const VSLFloatPoint source[3] = {{0, 0}, {1, 1}, {2, 2}};
    const VSLFloatPoint dest[3] = {{0, 0}, {1, 0}, {0, 1}};
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        // The sevens are sentinels: the source edges (1, 1) and (2, 2) give determinant 0, and a
        // failed solve must leave both outputs as they were.
        VSLMatrix2D m{7, 7, 7, 7};
        VSLFloatPoint t{7, 7};
        EXPECT_EQ(vslSolveAffine2D(&m, &t, dest, source), 1) << set.pName;
        EXPECT_EQ(m.a, 7.0f);
        EXPECT_EQ(t.y, 7.0f);
    }
}

TEST(VSLImageGeometry, TransformPointsInPlaceBitEqualOnEverySet) {
    const VSLMatrix2D m{0.75f, -0.25f, 1.5f, 2.0f};
    const VSLFloatPoint t{10.5f, -3.0f};
    VSLFloatPoint reference[5];
    for (int i = 0; i < 5; ++i) {
        // Inputs and coefficients are short binary fractions, so products and sums are exact in
        // float and the order of operations cannot change a bit. Point 0 is (-2, 3.5) and maps to
        // (14.25, 4.5).
        const float x = 1.25f * i - 2, y = 3.5f - i;
        reference[i] = {m.a * x + m.c * y + t.x, m.b * x + m.d * y + t.y};
    }
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        VSLFloatPoint points[5];
        for (int i = 0; i < 5; ++i) {
            points[i] = {1.25f * i - 2, 3.5f - float(i)};
        }
        EXPECT_EQ(vslTransformPoints2D(&m, &t, points, points, 5), 0);
        EXPECT_EQ(std::memcmp(points, reference, sizeof points), 0) << set.pName;
    }
}

TEST(VSLImageGeometry, RotationMatrixWithPivot) {
    for (const auto& set : ProcessorSets()) {
        ProcessorWord word(set.nWord);
        VSLMatrix2D m{};
        VSLIntPoint origin{100, 100};
        const VSLIntPoint pivot{10, 4};
        // The final 1 selects radians. The origin moves back by the scaled pivot: 100 - 2*10 = 80
        // and 100 - 3*4 = 88.
        ASSERT_EQ(vslMakeRotationMatrix2D(&m, &origin, &pivot, 2.0f, 3.0f, 0.0f, 1.5707964f, 1), 0);
        EXPECT_NEAR(m.a, 2.0f, 1e-5f) << set.pName;
        EXPECT_NEAR(m.b, 0.0f, 1e-5f);
        EXPECT_NEAR(m.c, 0.0f, 1e-5f);
        EXPECT_NEAR(m.d, 3.0f, 1e-5f);
        EXPECT_EQ(origin.x, 80);
        EXPECT_EQ(origin.y, 88);
        // Degrees: 90 turns the x axis onto y.
        VSLIntPoint o2{0, 0};
        // The second angle counts from the turned x axis: 90 + 90 = 180 degrees sends y to (-1,
        // 0), whereas 0 + 90 above gave (0, 3). A null pivot leaves the origin alone.
        vslMakeRotationMatrix2D(&m, &o2, nullptr, 1.0f, 1.0f, 90.0f, 90.0f, 0);
        EXPECT_NEAR(m.a, 0.0f, 1e-5f);
        EXPECT_NEAR(m.b, 1.0f, 1e-5f);
        EXPECT_NEAR(m.c, -1.0f, 1e-5f);
        EXPECT_NEAR(m.d, 0.0f, 1e-5f);
        EXPECT_EQ(o2.x, 0);
    }
}

}  // namespace
