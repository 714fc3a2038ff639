/*
 * Checks that a row-major 3x3 matrix, once rotated toward a direction, maps that direction onto
 * the positive third axis, and that directions too short for the threshold leave the matrix as it
 * was.
 */
#include "common/system/s_matrix3d.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The identity turned toward d maps d onto (0, 0, |d|).
TEST(SMatrixRotateToward, MapsTheDirectionOntoTheViewAxis) {
    const double directions[][3] = {
        {1, 2, 3}, {-4, 0.5, -1}, {0, -3, 0}, {0, 0, -2}, {1e-20, 0, 1e-20}};
    for (const auto& d : directions) {
        double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        SSystem::SMatrixRotateToward(m, d);
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Dividing by the length makes the expected result (0, 0, 1) for any input size, so one
        // tolerance of 1e-12 serves lengths near 1e-20 as well as 4.
        const double scale = 1.0 / len;
        double v[3];
        for (int r = 0; r < 3; ++r) {
            v[r] = (m[3 * r] * d[0] + m[3 * r + 1] * d[1] + m[3 * r + 2] * d[2]) * scale;
        }
        EXPECT_NEAR(v[0], 0.0, 1e-12) << d[0] << " " << d[1] << " " << d[2];
        EXPECT_NEAR(v[1], 0.0, 1e-12);
        EXPECT_NEAR(v[2], 1.0, 1e-12);
    }
}

TEST(SMatrixRotateToward, SkipsStepsNotAboveTheThreshold) {
    const double tiny[3] = {1e-33, 0, 0};
    double m[9] = {2, 0, 0, 0, 3, 0, 0, 0, 4};
    SSystem::SMatrixRotateToward(m, tiny);
    EXPECT_EQ(m[0], 2.0);
    EXPECT_EQ(m[4], 3.0);
    // Within a larger threshold the same small direction is skipped too.
    const double small[3] = {1e-11, 0, 0};
    double n[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The length 1e-11 lies below the limit 1e-10 given here, but above the default one used next.
    SSystem::SMatrixRotateTowardWithin(n, small, 1e-10);
    EXPECT_EQ(n[0], 1.0);
    SSystem::SMatrixRotateToward(n, small);
    EXPECT_NEAR(n[0], 0.0, 1e-15);  // turned a quarter toward +x
}

}  // namespace
