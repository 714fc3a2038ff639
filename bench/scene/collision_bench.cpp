// The collision buffer beside Bullet on the same geometry in the same run.
//
// Mesh: a generated terrain of 100,352 triangles (a 224 x 224 grid of quads
// with rolling heights, in tiles), one mesh shape in the buffer and one
// btBvhTriangleMeshShape in a btCollisionWorld. The same 1,024 sweeps (a
// sphere of radius 0.25 moving down across the terrain) go to
// FindSweptSphereContact and to convexSweepTest, the same 1,024 resting
// spheres (radius 0.5, centres near the surface) to FindSphereContact and to
// contactTest. The buffer's mesh tests run in their SSE form (/1) and their
// plain form (/0).
//
// The terrain sweeps are segments: the contact's distance starts at the
// segment's length, as convexSweepTest stops at its end point.
//
// Triangle soups: random triangles (edges up to 3 units, random
// orientation) in a cube whose side grows with the count so that the
// density stays the same, in the order they were drawn (no tiling that
// matches the buffer's triangle groups): one mesh of 10,000 / 100,000
// triangles, and 1,000 meshes of 100 triangles each at random places (one
// mesh shape each in the buffer; one btBvhTriangleMeshShape and collision
// object each in Bullet's world, under its btDbvtBroadphase). 1,024 sweeps
// of a sphere of radius 0.25, 20 units long (towards a mesh's centre for
// the 1,000 meshes), in two forms: the segment (/0: the contact's distance
// starts at the segment's length; Bullet sweeps from the start to the end)
// and the ray (/1: the distance starts at 1e30 and both sides sweep along
// the same direction to a point beyond the whole scene).
//
// Shapes: 1,000 spheres and boxes, inserted into the buffer's tree and into
// a btDbvtBroadphase as proxies of the same bounds; then 1,024 resting
// spheres queried with FindSphereContact and with the broadphase's aabbTest
// (which reports overlaps of bounds only, a lower bound of the work).
#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/scene/collision/s3d_collision.h"
#include "common/system/s_system_info.h"

namespace {

using MirelGL::S3DCollision;
using MirelGL::S3DCollisionContact;

constexpr int kTerrainSide = 224;
constexpr int kQueries = 1024;

float TerrainHeight(float x, float y) {
    return 2.0f * std::sin(x * 0.13f) * std::cos(y * 0.11f) + 0.5f * std::sin(x * 0.7f + y * 0.5f);
}

struct Terrain {
    std::vector<S3DFloatVector4> vertices;
    std::vector<uint32_t> indices;
    std::vector<std::array<double, 3>> starts, ends, centres;

    Terrain() {
        const int n = kTerrainSide + 1;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                vertices.push_back({float(i), float(j), TerrainHeight(float(i), float(j)), 1.0f});
            }
        }
        // Triangles in tiles of 16 x 8 quads (256 triangles, the buffer's
        // group size at this count), as a mesh optimiser orders them for the
        // vertex cache; row by row within a tile.
        for (int tj = 0; tj < kTerrainSide; tj += 8) {
            for (int ti = 0; ti < kTerrainSide; ti += 16) {
                for (int j = tj; j < tj + 8; ++j) {
                    for (int i = ti; i < ti + 16; ++i) {
                        const uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
                        indices.insert(indices.end(), {a, b, d, a, d, c});
                    }
                }
            }
        }
        std::mt19937 rng(42);
        std::uniform_real_distribution<double> pos(5.0, kTerrainSide - 5.0);
        std::uniform_real_distribution<double> off(-4.0, 4.0);
        for (int k = 0; k < kQueries; ++k) {
            const double x = pos(rng), y = pos(rng);
            starts.push_back({x, y, 6.0});
            ends.push_back({x + off(rng), y + off(rng), -6.0});
            const double cx = pos(rng), cy = pos(rng);
            centres.push_back({cx, cy, TerrainHeight(float(cx), float(cy)) + off(rng) * 0.2});
        }
    }
    uint32_t Triangles() const { return uint32_t(indices.size() / 3); }
};

float SegmentLength(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    return static_cast<float>(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
}

// One sweep before the timing: the mesh's box hierarchy is built by the
// first query that reaches the mesh (Bullet builds its BVH beforehand too).
void TerrainWarmUp(S3DCollision& buffer, const Terrain& t) {
    S3DCollisionContact c;
    buffer.FindSweptSphereContact(t.starts[0].data(), t.ends[0].data(), 0.25f, &c);
}

const Terrain& TheTerrain() {
    static const Terrain terrain;
    return terrain;
}

class FeatureBit {
public:
    explicit FeatureBit(bool bSse) : m_saved(SSystem::g_cpuFeatures) {
        SSystem::g_cpuFeatures = bSse ? (m_saved | 0x8) : (m_saved & ~uint64_t(0x8));
    }
    ~FeatureBit() { SSystem::g_cpuFeatures = m_saved; }

private:
    uint64_t m_saved;
};

// Bullet's side: a collision world holding the terrain.
struct BulletTerrain {
    std::vector<btScalar> points;
    std::vector<int> triangles;
    std::unique_ptr<btTriangleIndexVertexArray> array;
    std::unique_ptr<btBvhTriangleMeshShape> shape;
    btDefaultCollisionConfiguration config;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    btDbvtBroadphase broadphase;
    std::unique_ptr<btCollisionWorld> world;
    btCollisionObject object;

    explicit BulletTerrain(const Terrain& t) {
        for (const S3DFloatVector4& v : t.vertices) {
            points.insert(points.end(), {v.x, v.y, v.z});
        }
        triangles.assign(t.indices.begin(), t.indices.end());
        array = std::make_unique<btTriangleIndexVertexArray>(
            int(t.Triangles()), triangles.data(), 3 * int(sizeof(int)), int(t.vertices.size()),
            points.data(), 3 * int(sizeof(btScalar)));
        shape = std::make_unique<btBvhTriangleMeshShape>(array.get(), true);
        shape->setMargin(0);
        dispatcher = std::make_unique<btCollisionDispatcher>(&config);
        world = std::make_unique<btCollisionWorld>(dispatcher.get(), &broadphase, &config);
        object.setCollisionShape(shape.get());
        world->addCollisionObject(&object);
        world->updateAabbs();
    }
};

void BM_CollisionSweptTerrain(benchmark::State& state) {
    const Terrain& t = TheTerrain();
    S3DCollision buffer;
    buffer.AddIndexedTriangleList(nullptr, 0, t.Triangles(), uint32_t(t.vertices.size()),
                                  t.vertices.data(), nullptr, nullptr, nullptr, t.indices.data());
    TerrainWarmUp(buffer, t);
    FeatureBit bit(state.range(0) != 0);
    int hits = 0;
    for (auto _ : state) {
        for (int k = 0; k < kQueries; ++k) {
            S3DCollisionContact c;
            c.m_distance = SegmentLength(t.starts[k], t.ends[k]);
            hits += buffer.FindSweptSphereContact(t.starts[k].data(), t.ends[k].data(), 0.25f, &c);
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_CollisionSweptTerrain)->Arg(1)->Arg(0);

void BM_CollisionContactTerrain(benchmark::State& state) {
    const Terrain& t = TheTerrain();
    S3DCollision buffer;
    buffer.AddIndexedTriangleList(nullptr, 0, t.Triangles(), uint32_t(t.vertices.size()),
                                  t.vertices.data(), nullptr, nullptr, nullptr, t.indices.data());
    TerrainWarmUp(buffer, t);
    FeatureBit bit(state.range(0) != 0);
    int hits = 0;
    for (auto _ : state) {
        for (int k = 0; k < kQueries; ++k) {
            S3DCollisionContact c;
            hits += buffer.FindSphereContact(t.centres[k].data(), 0.5f, &c);
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_CollisionContactTerrain)->Arg(1)->Arg(0);

void BM_BulletSweptTerrain(benchmark::State& state) {
    const Terrain& t = TheTerrain();
    BulletTerrain bullet(t);
    btSphereShape sphere(0.25f);
    int hits = 0;
    for (auto _ : state) {
        for (int k = 0; k < kQueries; ++k) {
            const btVector3 a(btScalar(t.starts[k][0]), btScalar(t.starts[k][1]),
                              btScalar(t.starts[k][2]));
            const btVector3 b(btScalar(t.ends[k][0]), btScalar(t.ends[k][1]),
                              btScalar(t.ends[k][2]));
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
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_BulletSweptTerrain);

struct BulletAnyContact : btCollisionWorld::ContactResultCallback {
    bool hit = false;
    btScalar addSingleResult(btManifoldPoint&, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override {
        hit = true;
        return 0;
    }
};

void BM_BulletContactTerrain(benchmark::State& state) {
    const Terrain& t = TheTerrain();
    BulletTerrain bullet(t);
    btSphereShape sphere(0.5f);
    btCollisionObject probe;
    probe.setCollisionShape(&sphere);
    int hits = 0;
    for (auto _ : state) {
        for (int k = 0; k < kQueries; ++k) {
            btTransform at;
            at.setIdentity();
            at.setOrigin(btVector3(btScalar(t.centres[k][0]), btScalar(t.centres[k][1]),
                                   btScalar(t.centres[k][2])));
            probe.setWorldTransform(at);
            BulletAnyContact cb;
            bullet.world->contactTest(&probe, cb);
            hits += cb.hit ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_BulletContactTerrain);

// ------------------------------------------------------------ triangle soups

constexpr int kSoupMeshes = 1000;
constexpr int kSoupMeshTriangles = 100;
constexpr double kSweepLength = 20.0;

struct SoupMesh {
    std::vector<S3DFloatVector4> vertices;
    std::vector<uint32_t> indices;
};

// Random triangles around random centres in [lo, lo + side)^3.
void AddSoupTriangles(SoupMesh& m, std::mt19937& rng, int n, const double* lo, double side) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> edge(-1.5, 1.5);
    for (int t = 0; t < n; ++t) {
        const double c[3] = {lo[0] + side * unit(rng), lo[1] + side * unit(rng),
                             lo[2] + side * unit(rng)};
        for (int k = 0; k < 3; ++k) {
            m.indices.push_back(static_cast<uint32_t>(m.vertices.size()));
            m.vertices.push_back(
                {float(c[0] + edge(rng)), float(c[1] + edge(rng)), float(c[2] + edge(rng)), 1.0f});
        }
    }
}

struct Soup {
    std::vector<SoupMesh> meshes;
    std::vector<std::array<double, 3>> starts, ends, rayEnds;  // rayEnds: beyond the scene

    // One mesh of nTriangles, or kSoupMeshes meshes of kSoupMeshTriangles.
    explicit Soup(int nTriangles, bool bManyMeshes) {
        std::mt19937 rng(bManyMeshes ? 31 : 29 + nTriangles);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::normal_distribution<double> g(0.0, 1.0);
        const int total = bManyMeshes ? kSoupMeshes * kSoupMeshTriangles : nTriangles;
        // about one triangle per 100 cubic units
        const double side = std::cbrt(100.0 * total);
        std::vector<std::array<double, 3>> centres;
        if (bManyMeshes) {
            const double meshSide = std::cbrt(100.0 * kSoupMeshTriangles) * 0.5;
            for (int i = 0; i < kSoupMeshes; ++i) {
                const double lo[3] = {(side - meshSide) * unit(rng), (side - meshSide) * unit(rng),
                                      (side - meshSide) * unit(rng)};
                meshes.emplace_back();
                AddSoupTriangles(meshes.back(), rng, kSoupMeshTriangles, lo, meshSide);
                centres.push_back(
                    {lo[0] + meshSide / 2, lo[1] + meshSide / 2, lo[2] + meshSide / 2});
            }
        } else {
            const double lo[3] = {0.0, 0.0, 0.0};
            meshes.emplace_back();
            AddSoupTriangles(meshes.back(), rng, nTriangles, lo, side);
        }
        const double far = 4.0 * side;
        for (int k = 0; k < kQueries; ++k) {
            std::array<double, 3> s = {side * unit(rng), side * unit(rng), side * unit(rng)};
            double d[3] = {g(rng), g(rng), g(rng)};
            if (bManyMeshes) {
                const auto& c = centres[rng() % centres.size()];
                for (int i = 0; i < 3; ++i) {
                    d[i] = c[i] - s[i];
                }
            }
            const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            std::array<double, 3> e, r;
            for (int i = 0; i < 3; ++i) {
                e[i] = s[i] + d[i] / l * kSweepLength;
                r[i] = s[i] + d[i] / l * far;
            }
            starts.push_back(s);
            ends.push_back(e);
            rayEnds.push_back(r);
        }
    }
    void Fill(S3DCollision& b) const {
        for (const SoupMesh& m : meshes) {
            b.AddIndexedTriangleList(nullptr, 0, uint32_t(m.indices.size() / 3),
                                     uint32_t(m.vertices.size()), m.vertices.data(), nullptr,
                                     nullptr, nullptr, m.indices.data());
        }
    }
};

const Soup& TheSoup(int64_t nTriangles) {
    static const Soup small(10000, false);
    static const Soup large(100000, false);
    static const Soup many(0, true);
    return nTriangles == 0 ? many : nTriangles == 10000 ? small : large;
}

// Bullet's side: one collision object with a BVH triangle mesh per mesh.
struct BulletSoup {
    struct Part {
        std::vector<btScalar> points;
        std::vector<int> triangles;
        std::unique_ptr<btTriangleIndexVertexArray> array;
        std::unique_ptr<btBvhTriangleMeshShape> shape;
        btCollisionObject object;
    };
    std::vector<std::unique_ptr<Part>> parts;
    btDefaultCollisionConfiguration config;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    btDbvtBroadphase broadphase;
    std::unique_ptr<btCollisionWorld> world;

    explicit BulletSoup(const Soup& soup) {
        dispatcher = std::make_unique<btCollisionDispatcher>(&config);
        world = std::make_unique<btCollisionWorld>(dispatcher.get(), &broadphase, &config);
        for (const SoupMesh& m : soup.meshes) {
            auto p = std::make_unique<Part>();
            for (const S3DFloatVector4& v : m.vertices) {
                p->points.insert(p->points.end(), {v.x, v.y, v.z});
            }
            p->triangles.assign(m.indices.begin(), m.indices.end());
            p->array = std::make_unique<btTriangleIndexVertexArray>(
                int(m.indices.size() / 3), p->triangles.data(), 3 * int(sizeof(int)),
                int(m.vertices.size()), p->points.data(), 3 * int(sizeof(btScalar)));
            p->shape = std::make_unique<btBvhTriangleMeshShape>(p->array.get(), true);
            p->shape->setMargin(0);
            p->object.setCollisionShape(p->shape.get());
            world->addCollisionObject(&p->object);
            parts.push_back(std::move(p));
        }
        world->updateAabbs();
    }
};

// Arguments: the triangle count (0: the 1,000 meshes), the form (0 segment,
// 1 ray).
void BM_CollisionSweptSoup(benchmark::State& state) {
    const Soup& soup = TheSoup(state.range(0));
    const bool bRay = state.range(1) != 0;
    S3DCollision buffer;
    soup.Fill(buffer);
    {
        // every mesh's box hierarchy is built by the first query reaching it
        for (int k = 0; k < kQueries; ++k) {
            S3DCollisionContact c;
            buffer.FindSweptSphereContact(soup.starts[k].data(), soup.rayEnds[k].data(), 0.25f, &c);
        }
    }
    int hits = 0;
    for (auto _ : state) {
        for (int k = 0; k < kQueries; ++k) {
            S3DCollisionContact c;
            if (!bRay) {
                c.m_distance = static_cast<float>(kSweepLength);
            }
            const auto& e = bRay ? soup.rayEnds[k] : soup.ends[k];
            hits += buffer.FindSweptSphereContact(soup.starts[k].data(), e.data(), 0.25f, &c);
        }
    }
    benchmark::DoNotOptimize(hits);
    state.counters["hits"] = hits / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_CollisionSweptSoup)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_BulletSweptSoup(benchmark::State& state) {
    const Soup& soup = TheSoup(state.range(0));
    const bool bRay = state.range(1) != 0;
    BulletSoup bullet(soup);
    btSphereShape sphere(0.25f);
    int hits = 0;
    for (auto _ : state) {
        for (int k = 0; k < kQueries; ++k) {
            const auto& e = bRay ? soup.rayEnds[k] : soup.ends[k];
            const btVector3 a(btScalar(soup.starts[k][0]), btScalar(soup.starts[k][1]),
                              btScalar(soup.starts[k][2]));
            const btVector3 b(static_cast<btScalar>(e[0]), static_cast<btScalar>(e[1]),
                              static_cast<btScalar>(e[2]));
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
    benchmark::DoNotOptimize(hits);
    state.counters["hits"] = hits / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_BulletSweptSoup)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

// 1,000 spheres and boxes.
struct ShapeSet {
    struct Item {
        float centre[3];
        float size[3];  // radius in size[0] for a sphere
        bool box;
    };
    std::vector<Item> items;
    std::vector<std::array<double, 3>> queries;

    ShapeSet() {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> pos(0.0f, 200.0f);
        std::uniform_real_distribution<float> size(0.3f, 3.0f);
        for (int i = 0; i < 1000; ++i) {
            items.push_back({{pos(rng), pos(rng), pos(rng) * 0.1f},
                             {size(rng), size(rng), size(rng)},
                             (i & 1) != 0});
        }
        for (int k = 0; k < kQueries; ++k) {
            queries.push_back({pos(rng), pos(rng), pos(rng) * 0.1});
        }
    }
    void Fill(S3DCollision& b) const {
        for (const Item& it : items) {
            if (it.box) {
                b.AddBox(it.centre, it.size);
            } else {
                b.AddSphere(it.centre, it.size[0]);
            }
        }
    }
    void Bounds(const Item& it, btVector3* lo, btVector3* hi) const {
        const float* s = it.size;
        const btVector3 h = it.box ? btVector3(s[0], s[1], s[2]) : btVector3(s[0], s[0], s[0]);
        const btVector3 c(it.centre[0], it.centre[1], it.centre[2]);
        *lo = c - h;
        *hi = c + h;
    }
};

const ShapeSet& TheShapes() {
    static const ShapeSet shapes;
    return shapes;
}

void BM_CollisionTreeInsert(benchmark::State& state) {
    const ShapeSet& s = TheShapes();
    S3DCollision buffer;
    for (auto _ : state) {
        buffer.ClearBuffer();
        s.Fill(buffer);
    }
    benchmark::DoNotOptimize(buffer.GetRoot());
    state.SetItemsProcessed(state.iterations() * int64_t(s.items.size()));
}
BENCHMARK(BM_CollisionTreeInsert);

void BM_BulletDbvtInsert(benchmark::State& state) {
    const ShapeSet& s = TheShapes();
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    std::vector<btBroadphaseProxy*> proxies(s.items.size());
    for (auto _ : state) {
        btDbvtBroadphase broadphase;
        for (size_t i = 0; i < s.items.size(); ++i) {
            btVector3 lo, hi;
            s.Bounds(s.items[i], &lo, &hi);
            proxies[i] =
                broadphase.createProxy(lo, hi, SPHERE_SHAPE_PROXYTYPE, nullptr, 1, 1, &dispatcher);
        }
        benchmark::DoNotOptimize(proxies.data());
        for (btBroadphaseProxy* p : proxies) {
            broadphase.destroyProxy(p, &dispatcher);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(s.items.size()));
}
BENCHMARK(BM_BulletDbvtInsert);

void BM_CollisionTreeContact(benchmark::State& state) {
    const ShapeSet& s = TheShapes();
    S3DCollision buffer;
    s.Fill(buffer);
    int hits = 0;
    for (auto _ : state) {
        for (const auto& q : s.queries) {
            S3DCollisionContact c;
            hits += buffer.FindSphereContact(q.data(), 1.0f, &c);
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * int64_t(s.queries.size()));
}
BENCHMARK(BM_CollisionTreeContact);

struct BulletAabbCount : btBroadphaseAabbCallback {
    int count = 0;
    bool process(const btBroadphaseProxy*) override {
        ++count;
        return true;
    }
};

void BM_BulletDbvtContact(benchmark::State& state) {
    const ShapeSet& s = TheShapes();
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    std::vector<btBroadphaseProxy*> proxies;
    for (const auto& it : s.items) {
        btVector3 lo, hi;
        s.Bounds(it, &lo, &hi);
        proxies.push_back(
            broadphase.createProxy(lo, hi, SPHERE_SHAPE_PROXYTYPE, nullptr, 1, 1, &dispatcher));
    }
    int hits = 0;
    for (auto _ : state) {
        for (const auto& q : s.queries) {
            const btVector3 c(static_cast<btScalar>(q[0]), static_cast<btScalar>(q[1]),
                              static_cast<btScalar>(q[2]));
            BulletAabbCount cb;
            broadphase.aabbTest(c - btVector3(1, 1, 1), c + btVector3(1, 1, 1), cb);
            hits += cb.count;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * int64_t(s.queries.size()));
    for (btBroadphaseProxy* p : proxies) {
        broadphase.destroyProxy(p, &dispatcher);
    }
}
BENCHMARK(BM_BulletDbvtContact);

}  // namespace
