// The ground mesh beside Bullet's height field on the same heights, in the
// same run.
//
// A 1024 x 1024 grid of heights (1023 x 1023 cells of 1.0, rolling hills of
// a few units) fills an S3DGroundMesh (tiles of 8 x 8 cells: 16,384 tiles
// of 128 triangles under a quadtree) and a btHeightfieldTerrainShape (the
// quads split along the same diagonal) in a btCollisionWorld. The same
// 1,024 sweeps of a sphere of radius 0.5 (from 10 units above the surface
// to 10 below, a few units sideways) go to FindSweptSphereContact and to
// convexSweepTest, the same 1,024 resting spheres of radius 0.5 near the
// surface to FindSphereContact and to contactTest. The counters report the
// hits of each side (the two split the quads alike, so they agree but for
// spheres that graze the surface).
#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_ground_mesh.h"

namespace {

using MirelGL::S3DCollisionContact;
using MirelGL::S3DGroundMesh;

constexpr int kGroundSide = 1024;
constexpr int kGroundQueries = 1024;
constexpr float kGroundRadius = 0.5f;
constexpr int kGroundTileCells = 8;

float GroundBenchHeight(float x, float z) {
    return 4.0f * std::sin(x * 0.021f) * std::cos(z * 0.017f) +
           0.6f * std::sin(x * 0.37f + z * 0.23f);
}

struct GroundBenchData {
    std::vector<float> heights;
    float lo = 0.0f, hi = 0.0f;
    std::vector<std::array<double, 3>> starts, ends, centres;

    GroundBenchData() {
        heights.resize(size_t(kGroundSide) * kGroundSide);
        for (int j = 0; j < kGroundSide; ++j) {
            for (int i = 0; i < kGroundSide; ++i) {
                heights[size_t(j) * kGroundSide + i] = GroundBenchHeight(float(i), float(j));
            }
        }
        lo = *std::min_element(heights.begin(), heights.end());
        hi = *std::max_element(heights.begin(), heights.end());
        std::mt19937 rng(130);
        std::uniform_real_distribution<double> pos(8.0, kGroundSide - 9.0);
        std::uniform_real_distribution<double> off(-4.0, 4.0);
        for (int k = 0; k < kGroundQueries; ++k) {
            const double x = pos(rng), z = pos(rng);
            const double h = GroundBenchHeight(float(x), float(z));
            starts.push_back({x, h + 10.0, z});
            ends.push_back({x + off(rng), h - 10.0, z + off(rng)});
            const double cx = pos(rng), cz = pos(rng);
            centres.push_back({cx, GroundBenchHeight(float(cx), float(cz)) + off(rng) * 0.2, cz});
        }
    }
};

const GroundBenchData& TheGroundData() {
    static const GroundBenchData data;
    return data;
}

S3DGroundMesh& TheGround() {
    static S3DGroundMesh* pGround = [] {
        auto* p = new S3DGroundMesh;
        const GroundBenchData& d = TheGroundData();
        p->BuildFromHeightGrid(d.heights.data(), kGroundSide, kGroundSide, 1.0f, kGroundTileCells,
                               nullptr, 0, nullptr, nullptr);
        return p;
    }();
    return *pGround;
}

// Bullet's side: the height field centred where Bullet puts it, moved so
// that sample (i, j) stands at (i, height, j) as on our side.
struct GroundBenchBullet {
    std::unique_ptr<btHeightfieldTerrainShape> shape;
    btDefaultCollisionConfiguration config;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    btDbvtBroadphase broadphase;
    std::unique_ptr<btCollisionWorld> world;
    btCollisionObject object;

    GroundBenchBullet() {
        const GroundBenchData& d = TheGroundData();
        // flipQuadEdges: the diagonal from (i + 1, j) to (i, j + 1), as the
        // ground mesh splits its quads.
        shape = std::make_unique<btHeightfieldTerrainShape>(
            kGroundSide, kGroundSide, d.heights.data(), 1.0f, d.lo, d.hi, 1, PHY_FLOAT, true);
        shape->setMargin(0);
        dispatcher = std::make_unique<btCollisionDispatcher>(&config);
        world = std::make_unique<btCollisionWorld>(dispatcher.get(), &broadphase, &config);
        object.setCollisionShape(shape.get());
        btTransform at;
        at.setIdentity();
        at.setOrigin(btVector3(btScalar(kGroundSide - 1) / 2, (d.lo + d.hi) / 2,
                               btScalar(kGroundSide - 1) / 2));
        object.setWorldTransform(at);
        world->addCollisionObject(&object);
        world->updateAabbs();
    }
};

GroundBenchBullet& TheBulletGround() {
    static GroundBenchBullet* p = new GroundBenchBullet;
    return *p;
}

void BM_GroundMeshSwept(benchmark::State& state) {
    const GroundBenchData& d = TheGroundData();
    S3DGroundMesh& g = TheGround();
    int hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (int k = 0; k < kGroundQueries; ++k) {
            S3DCollisionContact c;
            hits +=
                g.FindSweptSphereContact(d.starts[k].data(), d.ends[k].data(), kGroundRadius, &c);
        }
    }
    state.counters["hits"] = hits;
    state.SetItemsProcessed(state.iterations() * kGroundQueries);
}
BENCHMARK(BM_GroundMeshSwept);

void BM_BulletHeightfieldSwept(benchmark::State& state) {
    const GroundBenchData& d = TheGroundData();
    GroundBenchBullet& bullet = TheBulletGround();
    btSphereShape sphere(kGroundRadius);
    int hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (int k = 0; k < kGroundQueries; ++k) {
            const btVector3 a(btScalar(d.starts[k][0]), btScalar(d.starts[k][1]),
                              btScalar(d.starts[k][2]));
            const btVector3 b(btScalar(d.ends[k][0]), btScalar(d.ends[k][1]),
                              btScalar(d.ends[k][2]));
            btTransform from, to;
            from.setIdentity();
            to.setIdentity();
            from.setOrigin(a);
            to.setOrigin(b);
            btCollisionWorld::ClosestConvexResultCallback cb(a, b);
            bullet.world->convexSweepTest(&sphere, from, to, cb);
            hits += cb.hasHit() ? 1 : 0;
        }
    }
    state.counters["hits"] = hits;
    state.SetItemsProcessed(state.iterations() * kGroundQueries);
}
BENCHMARK(BM_BulletHeightfieldSwept);

void BM_GroundMeshContact(benchmark::State& state) {
    const GroundBenchData& d = TheGroundData();
    S3DGroundMesh& g = TheGround();
    int hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (int k = 0; k < kGroundQueries; ++k) {
            S3DCollisionContact c;
            hits += g.FindSphereContact(d.centres[k].data(), kGroundRadius, &c);
        }
    }
    state.counters["hits"] = hits;
    state.SetItemsProcessed(state.iterations() * kGroundQueries);
}
BENCHMARK(BM_GroundMeshContact);

struct GroundBenchAnyContact : btCollisionWorld::ContactResultCallback {
    bool hit = false;
    btScalar addSingleResult(btManifoldPoint&, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override {
        hit = true;
        return 0;
    }
};

void BM_BulletHeightfieldContact(benchmark::State& state) {
    const GroundBenchData& d = TheGroundData();
    GroundBenchBullet& bullet = TheBulletGround();
    btSphereShape sphere(kGroundRadius);
    btCollisionObject probe;
    probe.setCollisionShape(&sphere);
    int hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (int k = 0; k < kGroundQueries; ++k) {
            btTransform at;
            at.setIdentity();
            at.setOrigin(btVector3(btScalar(d.centres[k][0]), btScalar(d.centres[k][1]),
                                   btScalar(d.centres[k][2])));
            probe.setWorldTransform(at);
            GroundBenchAnyContact cb;
            bullet.world->contactTest(&probe, cb);
            hits += cb.hit ? 1 : 0;
        }
    }
    state.counters["hits"] = hits;
    state.SetItemsProcessed(state.iterations() * kGroundQueries);
}
BENCHMARK(BM_BulletHeightfieldContact);

}  // namespace
