// The collision buffer against references without its tree: random scenes of
// spheres, boxes, nested colliders and meshes under random transformations,
// queried through the buffer and shape by shape; and spheres under
// similarity transforms against the exact answer in f64.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/scene/collision/s3d_collision.h"
#include "s3d_collision_test_util.h"

namespace {

using CollisionTest::CubeMesh;
using CollisionTest::Mesh;
using CollisionTest::SseScope;
using MirelGL::S3DCollision;
using MirelGL::S3DCollisionContact;

struct RefTransform {
    double m[9];
    double t[3];
};

// A rotation (from a random unit quaternion) times a diagonal scale, and a
// translation. The scenes use uniform scales: under an uneven scale the
// query radius in shape units is the cube-root mean of the axes, and the
// tree's spheres in the collider's units can cull what that radius reaches.
RefTransform RefRandomTransform(std::mt19937& rng, bool bUniform) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> sc(0.5, 2.0);
    std::uniform_real_distribution<double> tr(-20.0, 20.0);
    double w = g(rng), x = g(rng), y = g(rng), z = g(rng);
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    w /= n;
    x /= n;
    y /= n;
    z /= n;
    const double R[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                         2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                         2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    const double s0 = sc(rng);
    const double D[3] = {s0, bUniform ? s0 : sc(rng), bUniform ? s0 : sc(rng)};
    RefTransform f;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            f.m[3 * r + c] = R[3 * r + c] * D[c];
        }
        f.t[r] = tr(rng);
    }
    return f;
}

void RefToShape(float* q, const S3DCollision::Shape* s, const double* v) {
    const float d[3] = {static_cast<float>(v[0] - s->position[0]),
                        static_cast<float>(v[1] - s->position[1]),
                        static_cast<float>(v[2] - s->position[2])};
    for (int i = 0; i < 3; ++i) {
        const float* row = s->inverseMatrix + 3 * i;
        q[i] = row[0] * d[0] + row[1] * d[1] + row[2] * d[2];
    }
}

bool RefOverlapAny(const S3DCollision& b, const double* centre, float r) {
    for (const S3DCollision::Shape* s : b.GetShapes()) {
        float q[3];
        RefToShape(q, s, centre);
        const float rs = s->scale * r;
        const float d[3] = {q[0] - s->centre[0], q[1] - s->centre[1], q[2] - s->centre[2]};
        const float o = s->radius + rs;
        S3DCollisionContact c;
        if (o * o >= d[0] * d[0] + d[1] * d[1] + d[2] * d[2] &&
            S3DCollision::OverlapShape(s, q, rs, &c)) {
            return true;
        }
    }
    return false;
}

// The nearest swept distance over every shape, in collider units (1e30: none).
double RefNearest(const S3DCollision& b, const double* S, const double* E, float r) {
    double best = 1e30;
    const double Lw = std::sqrt((E[0] - S[0]) * (E[0] - S[0]) + (E[1] - S[1]) * (E[1] - S[1]) +
                                (E[2] - S[2]) * (E[2] - S[2]));
    for (const S3DCollision::Shape* s : b.GetShapes()) {
        float Sq[3], Eq[3];
        RefToShape(Sq, s, S);
        RefToShape(Eq, s, E);
        const double L = std::sqrt(double(Eq[0] - Sq[0]) * (Eq[0] - Sq[0]) +
                                   double(Eq[1] - Sq[1]) * (Eq[1] - Sq[1]) +
                                   double(Eq[2] - Sq[2]) * (Eq[2] - Sq[2]));
        // The shape's own cull of the per-shape step, in shape units.
        const double u[3] = {(Eq[0] - Sq[0]) / L, (Eq[1] - Sq[1]) / L, (Eq[2] - Sq[2]) / L};
        const double cs[3] = {double(s->centre[0]) - Sq[0], double(s->centre[1]) - Sq[1],
                              double(s->centre[2]) - Sq[2]};
        const double m = u[0] * cs[0] + u[1] * cs[1] + u[2] * cs[2];
        const double e = double(s->radius) + s->scale * r;
        if (m < -e || cs[0] * cs[0] + cs[1] * cs[1] + cs[2] * cs[2] - m * m > e * e) {
            continue;
        }
        S3DCollisionContact c;
        if (S3DCollision::SweepShape(s, Sq, Eq, s->scale * r, &c)) {
            best = std::min(best, double(c.m_distance) * Lw / L);
        }
    }
    return best;
}

TEST(S3DCollisionReference, RandomScenesAgreeWithTheShapeByShapeAnswer) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> pos(-25.0f, 25.0f);
    std::uniform_real_distribution<float> size(0.2f, 3.0f);
    std::uniform_int_distribution<int> kind(0, 4);
    // A nested collider: a buffer of two spheres and a cube mesh. (A nested
    // collider sweeps as far as the best distance so far; the box test picks
    // its face among the crossings within the path, so a box inside it may
    // answer differently from a box swept alone.)
    S3DCollision nested;
    const float a[3] = {0, 0, 0}, bb[3] = {2, 0, 0};
    nested.AddSphere(a, 1.0f);
    nested.AddSphere(bb, 0.5f);
    CubeMesh().AddTo(nested);
    for (bool bSse : {false, true}) {
        SseScope sse(bSse);
        for (int scene = 0; scene < 4; ++scene) {
            S3DCollision b;
            // Enough shapes for trees deeper than the walks' fixed stack.
            for (int i = 0; i < 300; ++i) {
                const RefTransform f = RefRandomTransform(rng, true);
                b.SetMatrixTransformation(f.m, f.t, nullptr, 0);
                const float c[3] = {pos(rng) * 0.1f, pos(rng) * 0.1f, pos(rng) * 0.1f};
                switch (kind(rng)) {
                    case 0: {
                        // Cubes: uneven half sizes are an uneven scale (see above).
                        const float e = size(rng);
                        const float hs[3] = {e, e, e};
                        ASSERT_EQ(b.AddBox(c, hs), 0);
                        break;
                    }
                    case 1:
                        ASSERT_EQ(b.AddColliderShape(nested.GetCollider(), nullptr, i), 0);
                        break;
                    case 2:
                        ASSERT_EQ(CubeMesh().AddTo(b), 0);
                        break;
                    case 3: {
                        Mesh m;  // a small random open mesh
                        for (int k = 0; k < 20; ++k) {
                            const float p[3] = {pos(rng) * 0.1f, pos(rng) * 0.1f, pos(rng) * 0.1f};
                            const float q[3] = {p[0] + size(rng), p[1], p[2] + size(rng) * 0.5f};
                            const float r[3] = {p[0], p[1] + size(rng), p[2] - size(rng) * 0.5f};
                            m.Triangle(p, q, r);
                        }
                        ASSERT_EQ(m.AddTo(b), 0);
                        break;
                    }
                    default:
                        ASSERT_EQ(b.AddSphere(c, size(rng)), 0);
                        break;
                }
            }
            int nHits = 0;
            for (int k = 0; k < 300; ++k) {
                const double q[3] = {pos(rng), pos(rng), pos(rng)};
                const float r = size(rng) * 0.5f;
                S3DCollisionContact c;
                const bool bOverlap = b.IsSphereColliding(q, r, &c);
                EXPECT_EQ(bOverlap, RefOverlapAny(b, q, r)) << scene << " " << k;
                const double E[3] = {pos(rng), pos(rng), pos(rng)};
                S3DCollisionContact s;
                const double ref = RefNearest(b, q, E, r);
                const bool bSwept = b.FindSweptSphereContact(q, E, r, &s);
                EXPECT_EQ(bSwept, ref < 1e29) << scene << " " << k;
                if (bSwept && ref <= 0.0) {
                    // A start that overlaps: the last shape visited reports.
                    EXPECT_LE(s.m_distance, 0.0f);
                } else if (bSwept && ref < 1e29) {
                    ++nHits;
                    EXPECT_NEAR(s.m_distance, ref, 1e-4 * std::max(1.0, std::fabs(ref)))
                        << scene << " " << k;
                }
            }
            EXPECT_GT(nHits, 20);
        }
    }
}

TEST(S3DCollisionReference, SpheresAgainstTheExactAnswer) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> pos(-30.0, 30.0);
    std::uniform_real_distribution<float> size(0.2f, 3.0f);
    struct World {
        double c[3];
        double r;
    };
    std::vector<World> spheres;
    S3DCollision b;
    for (int i = 0; i < 200; ++i) {
        const RefTransform f = RefRandomTransform(rng, true);
        b.SetMatrixTransformation(f.m, f.t, nullptr, 0);
        const float c[3] = {size(rng), -size(rng), size(rng)};
        const float r = size(rng);
        ASSERT_EQ(b.AddSphere(c, r), 0);
        const double scale = std::sqrt(f.m[0] * f.m[0] + f.m[3] * f.m[3] + f.m[6] * f.m[6]);
        World w;
        for (int k = 0; k < 3; ++k) {
            w.c[k] = f.m[3 * k] * c[0] + f.m[3 * k + 1] * c[1] + f.m[3 * k + 2] * c[2] + f.t[k];
        }
        w.r = r * scale;
        spheres.push_back(w);
    }
    int nHits = 0;
    for (int k = 0; k < 500; ++k) {
        const double S[3] = {pos(rng), pos(rng), pos(rng)};
        const double E[3] = {pos(rng), pos(rng), pos(rng)};
        const float r = size(rng) * 0.3f;
        double d[3] = {E[0] - S[0], E[1] - S[1], E[2] - S[2]};
        const double L = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        double best = 1e30;
        bool bInside = false;
        for (const World& w : spheres) {
            const double R = w.r + r;
            const double sc[3] = {w.c[0] - S[0], w.c[1] - S[1], w.c[2] - S[2]};
            const double p = (sc[0] * d[0] + sc[1] * d[1] + sc[2] * d[2]) / L;
            const double h2 = sc[0] * sc[0] + sc[1] * sc[1] + sc[2] * sc[2] - p * p;
            if (sc[0] * sc[0] + sc[1] * sc[1] + sc[2] * sc[2] <= R * R) {
                bInside = true;
            } else if (p >= 0 && h2 <= R * R) {
                const double t = p - std::sqrt(R * R - h2);
                if (t <= L) {
                    best = std::min(best, t);
                }
            }
        }
        if (bInside) {
            continue;  // starts that overlap report distances of 0 or less
        }
        S3DCollisionContact c;
        const bool bHit = b.FindSweptSphereContact(S, E, r, &c);
        ASSERT_EQ(bHit, best < 1e29) << k;
        if (bHit) {
            ++nHits;
            EXPECT_NEAR(c.m_distance, best, 1e-4 * std::max(1.0, best)) << k;
        }
    }
    EXPECT_GT(nHits, 20);
}

}  // namespace
