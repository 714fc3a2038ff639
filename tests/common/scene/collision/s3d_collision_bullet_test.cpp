// The collision buffer's mesh sweeps beside Bullet's convexSweepTest on the
// same terrain. The buffer reports where the moving centre crosses the hit
// triangle's plane; Bullet where the sphere's surface first touches. For a
// hit inside a face the two differ by r / |N . u| along the path, so sweeps
// that Bullet reports on a face (its normal the face's normal, the same
// triangle as ours) must give m_distance = fraction x length + r / |N . u|,
// within Bullet's own tolerance. Resting contacts well inside the sphere are
// overlaps that Bullet's contactTest reports too.
#include <gtest/gtest.h>

#include <btBulletCollisionCommon.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common/scene/collision/s3d_collision.h"
#include "s3d_collision_test_util.h"

namespace {

using CollisionTest::Mesh;
using CollisionTest::SseScope;
using MirelGL::S3DCollision;
using MirelGL::S3DCollisionContact;

struct BulletSweepResult : btCollisionWorld::ClosestConvexResultCallback {
    int triangle = -1;
    BulletSweepResult(const btVector3& a, const btVector3& b) : ClosestConvexResultCallback(a, b) {}
    btScalar addSingleResult(btCollisionWorld::LocalConvexResult& r, bool bNormalInWorld) override {
        if (r.m_localShapeInfo != nullptr) {
            triangle = r.m_localShapeInfo->m_triangleIndex;
        }
        return ClosestConvexResultCallback::addSingleResult(r, bNormalInWorld);
    }
};

struct BulletPenetration : btCollisionWorld::ContactResultCallback {
    bool hit = false;
    btScalar addSingleResult(btManifoldPoint& p, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override {
        hit |= p.getDistance() < 0;
        return 0;
    }
};

TEST(S3DCollisionBullet, TerrainSweepsMatchBulletOnFaces) {
    constexpr int kSide = 40;
    Mesh m;
    for (int j = 0; j <= kSide; ++j) {
        for (int i = 0; i <= kSide; ++i) {
            m.Add(float(i), float(j),
                  1.5f * std::sin(i * 0.3f) * std::cos(j * 0.25f) + 0.3f * std::sin(i + 0.5f * j));
        }
    }
    for (int j = 0; j < kSide; ++j) {
        for (int i = 0; i < kSide; ++i) {
            const uint32_t a = j * (kSide + 1) + i, b = a + 1, c = a + kSide + 1, d = c + 1;
            m.Triangle(a, b, d);
            m.Triangle(a, d, c);
        }
    }
    S3DCollision buffer;
    ASSERT_EQ(m.AddTo(buffer), 0);

    std::vector<btScalar> points;
    for (const auto& v : m.vertices) {
        points.insert(points.end(), {v.x, v.y, v.z});
    }
    std::vector<int> triangles(m.indices.begin(), m.indices.end());
    btTriangleIndexVertexArray array(int(m.Count()), triangles.data(), 3 * int(sizeof(int)),
                                     int(m.vertices.size()), points.data(),
                                     3 * int(sizeof(btScalar)));
    btBvhTriangleMeshShape shape(&array, true);
    shape.setMargin(0);
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    btCollisionWorld world(&dispatcher, &broadphase, &config);
    btCollisionObject object;
    object.setCollisionShape(&shape);
    world.addCollisionObject(&object);
    world.updateAabbs();

    std::mt19937 rng(31);
    std::uniform_real_distribution<double> pos(3.0, kSide - 3.0);
    std::uniform_real_distribution<double> off(-3.0, 3.0);
    const float r = 0.2f;
    btSphereShape sphere(r);
    int nCompared = 0;
    for (bool bSse : {false, true}) {
        SseScope sse(bSse);
        for (int k = 0; k < 400; ++k) {
            const double x = pos(rng), y = pos(rng);
            const double S[3] = {x, y, 5.0};
            const double E[3] = {x + off(rng), y + off(rng), -5.0};
            S3DCollisionContact c;
            const bool bOurs = buffer.FindSweptSphereContact(S, E, r, &c);
            btTransform from, to;
            from.setIdentity();
            to.setIdentity();
            const btVector3 a{btScalar(S[0]), btScalar(S[1]), btScalar(S[2])};
            const btVector3 b{btScalar(E[0]), btScalar(E[1]), btScalar(E[2])};
            from.setOrigin(a);
            to.setOrigin(b);
            BulletSweepResult hit(a, b);
            world.convexSweepTest(&sphere, from, to, hit);
            if (!hit.hasHit() || !bOurs || hit.triangle != int(c.m_primitive)) {
                continue;
            }
            const double L =
                std::sqrt((E[0] - S[0]) * (E[0] - S[0]) + (E[1] - S[1]) * (E[1] - S[1]) + 100.0);
            const double u[3] = {(E[0] - S[0]) / L, (E[1] - S[1]) / L, -10.0 / L};
            const btVector3 n = hit.m_hitNormalWorld.normalized();
            const double along =
                n.x() * c.m_normal[0] + n.y() * c.m_normal[1] + n.z() * c.m_normal[2];
            const double cosine =
                std::fabs(c.m_normal[0] * u[0] + c.m_normal[1] * u[1] + c.m_normal[2] * u[2]);
            if (std::fabs(along) < 0.99999 || cosine < 0.3) {
                continue;  // an edge or corner contact, or a grazing path
            }
            const double expected = hit.m_closestHitFraction * L + r / cosine;
            // Bullet's continuous cast stops once the gap is below its
            // tolerance of 0.001, so its fraction may come short by up to
            // 0.001 / |N . u| along the path; never long.
            EXPECT_GE(c.m_distance, expected - 1e-4 * expected) << k;
            EXPECT_LE(c.m_distance, expected + 1e-3 / cosine + 1e-4 * expected) << k;
            ++nCompared;
        }
    }
    EXPECT_GT(nCompared, 100);

    // Resting spheres: a contact whose plane lies within 0.9 r of the centre
    // (the projected point at most 0.1 r outside the triangle) is an overlap,
    // which Bullet's contactTest must see too. (The buffer's test looks at
    // face projections only, so Bullet may see overlaps at edges that it
    // does not.)
    btSphereShape rest(0.5f);
    btCollisionObject probe;
    probe.setCollisionShape(&rest);
    int nContacts = 0;
    for (int k = 0; k < 400; ++k) {
        const double x = pos(rng), y = pos(rng);
        const double z = 1.5 * std::sin(x * 0.3) * std::cos(y * 0.25) +
                         0.3 * std::sin(x + 0.5 * y) + off(rng) * 0.3;
        const double q[3] = {x, y, z};
        S3DCollisionContact c;
        if (!buffer.FindSphereContact(q, 0.5f, &c)) {
            continue;
        }
        const double d[3] = {q[0] - c.m_point[0], q[1] - c.m_point[1], q[2] - c.m_point[2]};
        if (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) > 0.45) {
            continue;
        }
        btTransform at;
        at.setIdentity();
        at.setOrigin(btVector3{btScalar(x), btScalar(y), btScalar(z)});
        probe.setWorldTransform(at);
        BulletPenetration pen;
        world.contactTest(&probe, pen);
        EXPECT_TRUE(pen.hit) << k;
        ++nContacts;
    }
    EXPECT_GT(nContacts, 50);
}

}  // namespace
