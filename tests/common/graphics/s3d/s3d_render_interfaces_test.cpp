/*
 * Exercises the free functions of the 3D render interfaces on small views whose answers can be
 * worked out by hand, from record defaults to the perspective matrix. The second half checks
 * S3DSphereCuller against EagerSphereInView, a plain step-by-step computation, on pseudo-random
 * views from RandomViewState. One culler is built alone and one from a previous culler, and both
 * must give the eager answer, as must s3dIsSphereInView.
 */
#include "common/graphics/s3d/s3d_render_interfaces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/graphics/s3d/mgl_matrix3d.h"

namespace {

using namespace MirelGL;

TEST(S3DRenderInterfaces, RecordLayouts) {
    const S3DLightEntry light;
    EXPECT_EQ(light.rAttenuation, 1.0f);
    EXPECT_EQ(light.nKind, 0);
    const S3DRayTracingParameter ray;
    EXPECT_EQ(ray.nParam0, 0u);
    EXPECT_EQ(ray.rParam1, 1000.0f);
    EXPECT_EQ(ray.rParam2, 10000.0f);
    EXPECT_EQ(ray.nParam3, 3u);
    EXPECT_EQ(ray.nParam4, 1u);
    const S3DRenderState state;
    EXPECT_EQ(state.nMask, 31u);
    EXPECT_EQ(state.nShadingFlag, 0x402u);
    EXPECT_EQ(state.rBorderCoefficient2, 1.0f);
    // The pointer records keep their field order with a native pointer.
    EXPECT_LT(offsetof(S3DRenderState, pCustomShader), offsetof(S3DRenderState, rgbBorderColor));
    EXPECT_EQ(offsetof(S3DEnvironmentMap, pImage), 0u);
    EXPECT_LT(offsetof(S3DEnvironmentMap, nFlags), offsetof(S3DEnvironmentMap, matrix));
}

TEST(S3DRenderInterfaces, CompositionOfTransformations) {
    double m[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};  // quarter turn
    double t[3] = {1, 2, 3};
    S3DColorTransform c{0x7F7F7F, 0x101010};
    uint32_t transparency = 128;
    const double given[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    const double givenOffset[3] = {1, 0, 0};
    const S3DColorTransform givenColor{0xFFFFFF, 0x404040};
    // The offset has to be composed with the old matrix. With the doubled one, M x T' would be (0,
    // 2, 0) and t[1] would come out as 4.
    s3dComposeTransformation(m, t, &c, &transparency, given, givenOffset, &givenColor, 300);
    const double expected[9] = {0, -2, 0, 2, 0, 0, 0, 0, 2};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(m[i], expected[i]);
    }
    EXPECT_EQ(t[0], 1.0);  // T + M x T' = (1, 2, 3) + (0, 1, 0)
    EXPECT_EQ(t[1], 3.0);
    EXPECT_EQ(transparency, 256u);     // 300 counts as 256
    // 0 becomes 0x40 through the given addend, about half of that, 0x20, through the 0x7F
    // multiplier, then 0x30 with the 0x10 addend. The opposite order would give 0x10 and then
    // 0x50.
    EXPECT_EQ(c.Apply(0), 0x303030u);  // the given transform applies first
}

TEST(S3DRenderInterfaces, SphereBehindTheEye) {
    S3DViewState s;
    s.viewport = {0, 0, 640, 480};
    const double behind[3] = {0, 0, -1};
    EXPECT_TRUE(s3dIsSphereInView(s, behind, 2.0));
    EXPECT_FALSE(s3dIsSphereInView(s, behind, 0.5));
    const double ahead[3] = {0, 0, 100};
    EXPECT_TRUE(s3dIsSphereInView(s, ahead, 0.5));
    // Far to the right of the view at depth 100.
    const double right[3] = {1000, 0, 100};
    // The right-hand plane has the normal (512, 0, -320), of length about 603.8, so the centre
    // lies (512 x 1000 - 320 x 100) / 603.8, about 795, outside it. Radius 10 falls short and 1000
    // reaches in.
    EXPECT_FALSE(s3dIsSphereInView(s, right, 10.0));
    EXPECT_TRUE(s3dIsSphereInView(s, right, 1000.0));
    // A model transformation that cannot be inverted keeps every sphere.
    for (double& x : s.model) {
        x = 0.0;
    }
    EXPECT_TRUE(s3dIsSphereInView(s, behind, 0.5));
}

TEST(S3DRenderInterfaces, SphereInParallelProjection) {
    S3DViewState s;
    s.viewport = {0, 0, 640, 480};
    s.screen.rDistance = 0.0f;
    struct Case {
        double x, y, r;
        bool bIn;
    };
    // The second row projects to x = 320 - 330 = -10, where radius 5 reaches only to -5 but radius
    // 20 reaches 10. In y, 240 + 250 - 5 = 485 is past the height of 480.
    const Case cases[] = {
        {0, 0, 1, true},      // at the centre (320, 240)
        {-330, 0, 5, false},  // wholly left
        {-330, 0, 20, true},  // reaches in
        {0, 250, 5, false},   // below
        {0, -245, 10, true},
    };
    for (const Case& c : cases) {
        const double centre[3] = {c.x, c.y, 5};
        EXPECT_EQ(s3dIsSphereInView(s, centre, c.r), c.bIn) << c.x << " " << c.y << " " << c.r;
    }
}

TEST(S3DRenderInterfaces, ProjectPoint) {
    S3DViewState s;
    double screen[2] = {-1, -1};
    const double onEyePlane[3] = {5, 5, 0};
    EXPECT_FALSE(s3dProjectPoint(s, screen, onEyePlane, 1e9));
    const double p[3] = {10, -20, 512};
    ASSERT_TRUE(s3dProjectPoint(s, screen, p, 1e9));
    EXPECT_DOUBLE_EQ(screen[0], 330.0);
    EXPECT_DOUBLE_EQ(screen[1], 220.0);
    // |d x v.x| = 5120 > v.z x limit = 512 x 5.
    EXPECT_FALSE(s3dProjectPoint(s, screen, p, 5.0));
    s.screen.rDistance = 0.0f;
    s.rZoom = 2.0;
    s.rDivisor = 4.0;
    // In parallel projection neither z = 0 nor the limit of 0 rejects the point. The divisor
    // affects x alone: 320 + 5 x 2 / 4 = 322.5, but 240 + 5 x 2 = 250.
    ASSERT_TRUE(s3dProjectPoint(s, screen, onEyePlane, 0.0));
    EXPECT_DOUBLE_EQ(screen[0], 322.5);
    EXPECT_DOUBLE_EQ(screen[1], 250.0);
}

TEST(S3DRenderInterfaces, ComputedPerspectiveMatrix) {
    float m[16];
    const S3DProjectionScreen screen;
    s3dComputePerspectiveMatrix(m, MGLRect{0, 0, 640, 480}, screen, 10.0, 100000.0);
    EXPECT_FLOAT_EQ(m[0], 512.0f / 320.0f);
    EXPECT_FLOAT_EQ(m[2], 0.0f);
    EXPECT_FLOAT_EQ(m[5], -512.0f / 240.0f);
    // The far distance enters doubled, as 200000, giving (200000 + 10) / (200000 - 10). Together
    // with the next element, depth 10 maps to -1: (200010 x 10 - 4000000) / 199990 / 10.
    EXPECT_FLOAT_EQ(m[10], static_cast<float>(200010.0 / 199990.0));
    EXPECT_FLOAT_EQ(m[11], static_cast<float>(-2.0 * 200000.0 * 10.0 / 199990.0));
    EXPECT_EQ(m[14], 1.0f);
    EXPECT_EQ(m[15], 0.0f);
    // Degenerate inputs give zero rows, never infinities.
    struct Case {
        MGLRect vp;
        double n, f;
        int zeroRow;
    };
    // In the last row twice the far distance equals the near one, 2 x 10 - 20 = 0, so the depth
    // row would divide by zero, as x and y would with an empty viewport.
    const Case cases[] = {
        {{0, 0, 0, 480}, 10, 100, 0},
        {{0, 0, 640, 0}, 10, 100, 1},
        {{0, 0, 640, 480}, 20, 10, 2},
    };
    for (const Case& c : cases) {
        s3dComputePerspectiveMatrix(m, c.vp, screen, c.n, c.f);
        for (int i = 0; i < 16; ++i) {
            EXPECT_TRUE(std::isfinite(m[i])) << i;
        }
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(m[4 * c.zeroRow + j], 0.0f);
        }
    }
}

}  // namespace

namespace {

// The sphere test computed eagerly as the culler's description says, with
// the same helpers: the planes normalised, the model-space lengths through
// the inverse of C x M.
bool EagerSphereInView(const S3DViewState& s, const double* c, double r) {
    double m[9];
    mglMultiplyMatrix3D(m, s.camera, s.model);
    double o[3];
    // The model offset is turned by the camera, while the camera position is subtracted
    // afterwards, in eye space: v = C x (M x c + modelOffset) - cameraPosition.
    for (int i = 0; i < 3; ++i) {
        o[i] = s.camera[3 * i] * s.modelOffset[0] + s.camera[3 * i + 1] * s.modelOffset[1] +
               s.camera[3 * i + 2] * s.modelOffset[2];
        o[i] -= s.cameraPosition[i];
    }
    double v[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = m[3 * i] * c[0] + m[3 * i + 1] * c[1] + m[3 * i + 2] * c[2] + o[i];
    }
    const double cx = s.screen.xCenter, cy = s.screen.yCenter;
    const double x = s.viewport.x, y = s.viewport.y, w = s.viewport.width, h = s.viewport.height;
    if (s.screen.rDistance == 0.0f) {
        const double px = v[0] * (s.rZoom / s.rDivisor) + cx;
        const double py = v[1] * s.rZoom + cy;
        const double rx = r * (s.rZoom / s.rDivisor), ry = r * s.rZoom;
        return !(px + rx < x || px - rx > x + w || py + ry < y || py - ry > y + h);
    }
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) + m[1] * (m[5] * m[6] - m[3] * m[8]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    // Without an inverse the eye-space distances cannot be turned into model-space lengths, so
    // this comes before the inversion. A NaN determinant also ends here.
    if (!(det != 0.0 && std::isfinite(det))) {
        return true;
    }
    double inverse[9];
    mglInvertMatrix3D(inverse, m);
    const double u = s.rZoom * s.screen.rDistance, a = s.rDivisor;
    // The normals point out of the view and the planes pass through the eye, so a positive product
    // with v means outside. For the left edge and positive z, -u * v.x + (x - cx) * a * v.z > 0 is
    // the same as u * v.x / (a * v.z) + cx < x.
    double planes[5][3] = {{0, 0, -1},
                           {0, -u, y - cy},
                           {0, u, -(y + h - cy)},
                           {-u, 0, (x - cx) * a},
                           {u, 0, -(x + w - cx) * a}};
    for (auto& n : planes) {
        mglNormalizeVector3D(n);
        double back[3];
        for (int i = 0; i < 3; ++i) {
            // The radius is in model units but k below is in eye units. The inverse gives the
            // model-space step that matches the unit normal: under a model that doubles sizes its
            // length is 0.5, so a distance of 10 counts as 5.
            back[i] = inverse[3 * i] * n[0] + inverse[3 * i + 1] * n[1] + inverse[3 * i + 2] * n[2];
        }
        const double scale = std::sqrt(back[0] * back[0] + back[1] * back[1] + back[2] * back[2]);
        const double k = n[0] * v[0] + n[1] * v[1] + n[2] * v[2];
        if (k > 0.0 && k * scale > r) {
            return false;
        }
    }
    return true;
}

S3DViewState RandomViewState(std::mt19937& rng, bool bParallel, bool bSingular) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    S3DViewState s;
    s.viewport = {static_cast<int32_t>(rng() % 50), static_cast<int32_t>(rng() % 50),
                  static_cast<int32_t>(200 + rng() % 600), static_cast<int32_t>(150 + rng() % 400)};
    s.screen.xCenter = static_cast<float>(s.viewport.width / 2 + 30 * unit(rng));
    s.screen.yCenter = static_cast<float>(s.viewport.height / 2 + 30 * unit(rng));
    s.screen.rDistance = bParallel ? 0.0f : static_cast<float>(500 + 500 * unit(rng));
    s.rZoom = 1.0 + 0.5 * unit(rng);
    s.rDivisor = 1.0 + 0.2 * unit(rng);
    for (double& v : s.camera) {
        v = unit(rng);
    }
    for (double& v : s.model) {
        v = unit(rng) * 2.0;
    }
    if (bSingular) {
        for (int i = 0; i < 3; ++i) {
            // Doubling adds no rounding, so the third column is exactly twice the first, and C x M
            // has no inverse either.
            s.model[3 * i + 2] = s.model[3 * i] * 2.0;  // two columns in proportion
        }
    }
    for (int i = 0; i < 3; ++i) {
        s.cameraPosition[i] = 50 * unit(rng);
        s.modelOffset[i] = 50 * unit(rng);
    }
    return s;
}

}  // namespace

// A culler built from the last one (whose planes it takes over when the
// viewport and projection are the same) and a culler built afresh answer
// every sphere as the eager computation does, whichever sphere comes first
// (the model-space lengths wait for the first sphere outside a plane), in
// perspective and parallel projection and with a model that cannot be
// inverted.
TEST(S3DRenderInterfaces, CullerFromTheLastOneAnswersAsTheEagerTest) {
    std::mt19937 rng(31337);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int round = 0; round < 200; ++round) {
        // The periods 5 and 7 share no factor, so parallel and singular also meet, first in round
        // 34. The view that last is built from is never made singular.
        const bool bParallel = round % 5 == 4;
        const bool bSingular = round % 7 == 6;
        S3DViewState first = RandomViewState(rng, bParallel, false);
        S3DViewState next = RandomViewState(rng, bParallel, bSingular);
        // In odd rounds the two views keep their own viewport and projection, so planes taken over
        // from last would give wrong answers.
        if (round % 2 == 0) {
            // the same viewport and projection, another model and camera
            next.viewport = first.viewport;
            next.screen = first.screen;
            next.rZoom = first.rZoom;
            next.rDivisor = first.rDivisor;
        }
        const S3DSphereCuller last(first);
        S3DSphereCuller fresh(next);
        S3DSphereCuller chained(next, last);
        for (int k = 0; k < 64; ++k) {
            const double c[3] = {300 * unit(rng), 300 * unit(rng), 300 * unit(rng)};
            const double r = 40 * std::fabs(unit(rng));
            const bool bWant = EagerSphereInView(next, c, r);
            EXPECT_EQ(fresh.IsInView(c, r), bWant) << round << " " << k;
            EXPECT_EQ(chained.IsInView(c, r), bWant) << round << " " << k;
            EXPECT_EQ(s3dIsSphereInView(next, c, r), bWant) << round << " " << k;
        }
        // The chained culler must carry the state of next, even when it took its planes from last.
        EXPECT_TRUE(S3DSphereCuller::SameState(chained.GetState(), next));
    }
}
