// Helpers of the camera kind tests: vector and matrix comparison, random
// cameras, and the view conventions written with glm as an independent
// reference (glm::lookAt looks along -z with y up; this engine's view turns
// the view direction onto +z and the up vector toward -y, so its view
// rotation is diag(1, -1, -1) times glm's).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "common/scene/s3d_math.h"

namespace camera_test {

using MirelGL::S3DMatrix;
using MirelGL::S3DVector;

inline glm::dvec3 G(const S3DVector& v) {
    return glm::dvec3(v.x, v.y, v.z);
}
inline S3DVector S(const glm::dvec3& v) {
    return S3DVector(v.x, v.y, v.z);
}
// glm stores columns: element (row r, column c) is m[c][r].
inline glm::dmat3 G(const S3DMatrix& m) {
    glm::dmat3 g;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            g[c][r] = m.m[r][c];
        }
    }
    return g;
}

// The engine's view rotation of a camera, written with glm.
inline glm::dmat3 GlmView(const glm::dvec3& eye, const glm::dvec3& target, const glm::dvec3& up) {
    const glm::dmat3 look(glm::lookAt(eye, target, up));
    const glm::dmat3 flip(glm::dvec3(1, 0, 0), glm::dvec3(0, -1, 0), glm::dvec3(0, 0, -1));
    return flip * look;
}

inline ::testing::AssertionResult Near(const S3DVector& a, const glm::dvec3& b, double eps) {
    if (std::fabs(a.x - b.x) <= eps && std::fabs(a.y - b.y) <= eps && std::fabs(a.z - b.z) <= eps) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs ("
                                         << b.x << ", " << b.y << ", " << b.z << ")";
}
inline ::testing::AssertionResult Near(const S3DVector& a, const S3DVector& b, double eps) {
    return Near(a, G(b), eps);
}
inline ::testing::AssertionResult Near(const S3DMatrix& a, const glm::dmat3& b, double eps) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (!(std::fabs(a.m[r][c] - b[c][r]) <= eps)) {
                return ::testing::AssertionFailure()
                       << "element " << r << "," << c << ": " << a.m[r][c] << " vs " << b[c][r];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// A random camera whose view direction has a length of at least 0.5 and
// whose up vector is at least 10 degrees away from it.
struct RandomCamera {
    glm::dvec3 eye;
    glm::dvec3 target;
    glm::dvec3 up;
};
inline RandomCamera MakeRandomCamera(std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-10.0, 10.0);
    for (;;) {
        RandomCamera c{
            {d(rng), d(rng), d(rng)}, {d(rng), d(rng), d(rng)}, {d(rng), d(rng), d(rng)}};
        const glm::dvec3 v = c.target - c.eye;
        if (glm::length(v) < 0.5 || glm::length(c.up) < 0.5) {
            continue;
        }
        const double cosine = glm::dot(glm::normalize(v), glm::normalize(c.up));
        if (std::fabs(cosine) > std::cos(10.0 * 3.14159265358979 / 180.0)) {
            continue;
        }
        return c;
    }
}

}  // namespace camera_test
