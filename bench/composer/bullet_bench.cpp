// One step of 10,000 bullets of the bullet item, each swept (radius 0.1)
// over its step against a static mesh of 50,000 triangles, beside Bullet's
// convexSweepTest of a btSphereShape over the same segments against the same
// mesh (a btBvhTriangleMeshShape in a btCollisionWorld with a
// btDbvtBroadphase). Ours finds shapes through the collision buffer's sphere
// tree and the mesh's box hierarchy over its triangles; Bullet through the
// dynamic AABB tree broad phase and the mesh's quantized BVH.
#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>

#include <cmath>
#include <vector>

#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/scene/collision/s3d_collision.h"

namespace {

using namespace MirelGL;

constexpr uint32_t kBulletBenchCount = 10000;
constexpr int kBulletBenchCols = 125;
constexpr int kBulletBenchRows = 200;  // 125 x 200 x 2 = 50,000 triangles

struct BulletBenchMesh {
    std::vector<S3DFloatVector4> vertices;
    std::vector<uint32_t> indices;
    S3DCollision buffer;
    BulletBenchMesh() {
        for (int j = 0; j <= kBulletBenchRows; ++j) {
            for (int i = 0; i <= kBulletBenchCols; ++i) {
                vertices.push_back({float(i) * 0.8f - 50.0f,
                                    0.5f * std::sin(float(i) * 0.3f) * std::cos(float(j) * 0.2f),
                                    float(j) * 0.5f - 50.0f, 1.0f});
            }
        }
        for (int j = 0; j < kBulletBenchRows; ++j) {
            for (int i = 0; i < kBulletBenchCols; ++i) {
                const uint32_t a = j * (kBulletBenchCols + 1) + i, b = a + 1,
                               c = a + kBulletBenchCols + 1, d = c + 1;
                indices.insert(indices.end(), {a, d, b, a, c, d});
            }
        }
        buffer.AddIndexedTriangleList(nullptr, 0, uint32_t(indices.size() / 3),
                                      uint32_t(vertices.size()), vertices.data(), nullptr, nullptr,
                                      nullptr, indices.data());
    }
};

// Firing points and velocities: a grid over the mesh, slanting down; about
// a third of the steps cross the surface.
void BulletBenchShots(std::vector<double>& p, std::vector<double>& v) {
    uint32_t x = 12345;
    for (uint32_t i = 0; i < kBulletBenchCount; ++i) {
        x = x * 1664525u + 1013904223u;
        const double px = double(x >> 8) / 16777216.0 * 90.0 - 45.0;
        x = x * 1664525u + 1013904223u;
        const double pz = double(x >> 8) / 16777216.0 * 90.0 - 45.0;
        x = x * 1664525u + 1013904223u;
        const double py = double(x >> 8) / 16777216.0 * 3.0 - 0.5;
        p.insert(p.end(), {px, py, pz});
        v.insert(v.end(), {30.0, -60.0, 20.0});
    }
}

void BM_BulletItemStep(benchmark::State& state) {
    BulletBenchMesh mesh;
    std::vector<double> p;
    std::vector<double> v;
    BulletBenchShots(p, v);
    // one query first, so that the mesh's box hierarchy (built on the first
    // query that reaches the mesh) is in place, as Bullet's BVH is
    S3DCollisionContact warm;
    const double warmStart[3] = {0, 5, 0}, warmEnd[3] = {0, -5, 0};
    mesh.buffer.FindSweptSphereContact(warmStart, warmEnd, 0.1f, &warm);
    S3DBulletItemSerializer bullets;
    bullets.SetBoolean(S3DBulletItemSerializer::propEnableCollider, true);
    bullets.SetInteger(S3DBulletItemSerializer::propColliderTrackCount, 0);
    uint32_t nHits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bullets.ClearBullets();
        bullets.AddBullets(reinterpret_cast<const double(*)[3]>(p.data()),
                           reinterpret_cast<const double(*)[3]>(v.data()), nullptr, nullptr,
                           kBulletBenchCount);
        state.ResumeTiming();
        bullets.S3DBulletItemInterface::Update(mesh.buffer.GetCollider(), nullptr, nullptr,
                                               1.0f / 60.0f);
        nHits = 0;
        for (uint32_t i = 0; i < bullets.GetBulletCount(); ++i) {
            nHits += (bullets.GetBullet(i)->nFlags & S3DBulletItemInterface::bulletStopped) != 0;
        }
    }
    state.counters["hits"] = nHits;
}
BENCHMARK(BM_BulletItemStep)->Unit(benchmark::kMillisecond);

// Entering the 50,000-triangle mesh into a cleared collision buffer: the
// triangle data (the box hierarchy waits for the first query).
void BM_BulletMeshEntry(benchmark::State& state) {
    BulletBenchMesh mesh;
    for (auto _ : state) {
        mesh.buffer.ClearBuffer();
        mesh.buffer.AddIndexedTriangleList(nullptr, 0, uint32_t(mesh.indices.size() / 3),
                                           uint32_t(mesh.vertices.size()), mesh.vertices.data(),
                                           nullptr, nullptr, nullptr, mesh.indices.data());
    }
}
BENCHMARK(BM_BulletMeshEntry)->Unit(benchmark::kMillisecond);

// One frame of a buffer refilled every frame: the 50,000-triangle mesh
// entered into the cleared buffer, then one sweep across it (which builds the
// mesh's box hierarchy); beside it Bullet building its
// btBvhTriangleMeshShape over the same mesh in a fresh collision world and
// running one convexSweepTest.
constexpr double kBulletFrameFrom[3] = {-20.0, 2.0, -30.0};
constexpr double kBulletFrameTo[3] = {25.0, -2.0, 35.0};

void BM_BulletMeshFrame(benchmark::State& state) {
    BulletBenchMesh mesh;
    uint32_t nHits = 0;
    for (auto _ : state) {
        mesh.buffer.ClearBuffer();
        mesh.buffer.AddIndexedTriangleList(nullptr, 0, uint32_t(mesh.indices.size() / 3),
                                           uint32_t(mesh.vertices.size()), mesh.vertices.data(),
                                           nullptr, nullptr, nullptr, mesh.indices.data());
        S3DCollisionContact contact;
        nHits = mesh.buffer.FindSweptSphereContact(kBulletFrameFrom, kBulletFrameTo, 0.1f, &contact)
                    ? 1u
                    : 0u;
        benchmark::DoNotOptimize(contact.m_distance);
    }
    state.counters["hits"] = nHits;
}
BENCHMARK(BM_BulletMeshFrame)->Unit(benchmark::kMillisecond);

void BM_BulletBvhFrame(benchmark::State& state) {
    BulletBenchMesh mesh;
    std::vector<btScalar> points;
    for (const auto& q : mesh.vertices) {
        points.insert(points.end(), {q.x, q.y, q.z});
    }
    std::vector<int> triangles(mesh.indices.begin(), mesh.indices.end());
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    btSphereShape sphere(0.1f);
    uint32_t nHits = 0;
    for (auto _ : state) {
        btTriangleIndexVertexArray array(int(triangles.size() / 3), triangles.data(),
                                         3 * int(sizeof(int)), int(mesh.vertices.size()),
                                         points.data(), 3 * int(sizeof(btScalar)));
        btBvhTriangleMeshShape shape(&array, true);
        btCollisionWorld world(&dispatcher, &broadphase, &config);
        btCollisionObject object;
        object.setCollisionShape(&shape);
        world.addCollisionObject(&object);
        world.updateAabbs();
        btTransform from, to;
        from.setIdentity();
        to.setIdentity();
        from.setOrigin(btVector3(btScalar(kBulletFrameFrom[0]), btScalar(kBulletFrameFrom[1]),
                                 btScalar(kBulletFrameFrom[2])));
        to.setOrigin(btVector3(btScalar(kBulletFrameTo[0]), btScalar(kBulletFrameTo[1]),
                               btScalar(kBulletFrameTo[2])));
        btCollisionWorld::ClosestConvexResultCallback hit(from.getOrigin(), to.getOrigin());
        world.convexSweepTest(&sphere, from, to, hit);
        nHits = hit.hasHit() ? 1u : 0u;
        benchmark::DoNotOptimize(hit.m_closestHitFraction);
        world.removeCollisionObject(&object);
    }
    state.counters["hits"] = nHits;
}
BENCHMARK(BM_BulletBvhFrame)->Unit(benchmark::kMillisecond);

void BM_BulletConvexSweep(benchmark::State& state) {
    BulletBenchMesh mesh;
    std::vector<double> p;
    std::vector<double> v;
    BulletBenchShots(p, v);
    std::vector<btScalar> points;
    for (const auto& q : mesh.vertices) {
        points.insert(points.end(), {q.x, q.y, q.z});
    }
    std::vector<int> triangles(mesh.indices.begin(), mesh.indices.end());
    btTriangleIndexVertexArray array(int(triangles.size() / 3), triangles.data(),
                                     3 * int(sizeof(int)), int(mesh.vertices.size()), points.data(),
                                     3 * int(sizeof(btScalar)));
    btBvhTriangleMeshShape shape(&array, true);
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    btCollisionWorld world(&dispatcher, &broadphase, &config);
    btCollisionObject object;
    object.setCollisionShape(&shape);
    world.addCollisionObject(&object);
    world.updateAabbs();
    btSphereShape sphere(0.1f);
    const double dt = 1.0 / 60.0;
    uint32_t nHits = 0;
    for (auto _ : state) {
        nHits = 0;
        for (uint32_t i = 0; i < kBulletBenchCount; ++i) {
            const double* a = &p[size_t(i) * 3];
            const double* w = &v[size_t(i) * 3];
            btTransform from, to;
            from.setIdentity();
            to.setIdentity();
            from.setOrigin(btVector3(btScalar(a[0]), btScalar(a[1]), btScalar(a[2])));
            to.setOrigin(btVector3(btScalar(a[0] + w[0] * dt), btScalar(a[1] + w[1] * dt),
                                   btScalar(a[2] + w[2] * dt)));
            btCollisionWorld::ClosestConvexResultCallback hit(from.getOrigin(), to.getOrigin());
            world.convexSweepTest(&sphere, from, to, hit);
            nHits += hit.hasHit() ? 1u : 0u;
        }
        benchmark::DoNotOptimize(nHits);
    }
    state.counters["hits"] = nHits;
}
BENCHMARK(BM_BulletConvexSweep)->Unit(benchmark::kMillisecond);

}  // namespace
