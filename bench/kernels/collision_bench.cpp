// The collision test object beside Bullet on the same shapes in the same run:
// a unit cube (12 triangles) and geodesic spheres of 80 and 320 triangles,
// queried with the same random segments (first crossing) and the same random
// spheres (nearest touching face), as queries per second. Bullet answers the
// segments with its BVH triangle mesh's ray cast and the spheres through a
// collision world's contact test.
#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "common/kernels/render/vsl_collision.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/vsl_processor.h"

namespace {

using V3 = std::array<float, 3>;

// Indexed triangle mesh. Both OurMesh and BulletMesh are built from one of these, so the two sides
// answer queries on identical geometry.
struct Shape {
    std::vector<V3> points;
    std::vector<std::array<uint32_t, 3>> triangles;
};

Shape Cube() {
    Shape s;
    // The three low bits of i choose the sign of x, y and z, so i = 5 (binary 101) gives (0.5,
    // -0.5, 0.5). The face table below relies on this numbering.
    for (int i = 0; i < 8; ++i)
        s.points.push_back(
            {float(i & 1) - 0.5f, float((i >> 1) & 1) - 0.5f, float((i >> 2) & 1) - 0.5f});
    // Each face lists its corners in winding order, so the cross product of its edges points out
    // of the cube. For {0, 2, 3, 1} it points to -z, the side where those four corners lie.
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads) {
        // Both halves share the diagonal q[0]-q[2] and keep the quad's winding.
        s.triangles.push_back({q[0], q[1], q[2]});
        s.triangles.push_back({q[0], q[2], q[3]});
    }
    return s;
}

// An icosahedron subdivided nLevels times onto the sphere of radius 0.5.
Shape GeoSphere(int nLevels) {
    // The golden ratio, about 1.618. With it the twelve corners below are equally far from the
    // origin and form a regular icosahedron.
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    Shape s;
    s.points = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    s.triangles = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                   {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                   {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                   {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    // Projects a point onto the sphere of radius 0.5 by scaling it along its direction from the
    // origin. The point must not be the origin, since its length is the divisor.
    auto normalise = [](V3 p) {
        const float l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return V3{0.5f * p[0] / l, 0.5f * p[1] / l, 0.5f * p[2] / l};
    };
    for (V3& p : s.points)
        p = normalise(p);
    // Each level turns one triangle into four: 20 faces become 80, then 320, while the points grow
    // from 12 to 42 to 162.
    for (int level = 0; level < nLevels; ++level) {
        // Remembers the midpoint made for each edge, so the two triangles that share an edge also
        // share the new point and the surface stays closed. It starts empty at each level because
        // the edges are new.
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> middles;
        auto middle = [&](uint32_t a, uint32_t b) {
            // Neighbouring triangles walk a shared edge in opposite directions. Ordering the pair
            // makes (5, 11) and (11, 5) the same key.
            const auto key = std::make_pair(std::min(a, b), std::max(a, b));
            auto it = middles.find(key);
            if (it != middles.end())
                return it->second;
            const V3 &pa = s.points[a], &pb = s.points[b];
            s.points.push_back(normalise({pa[0] + pb[0], pa[1] + pb[1], pa[2] + pb[2]}));
            return middles[key] = uint32_t(s.points.size() - 1);
        };
        std::vector<std::array<uint32_t, 3>> next;
        for (const auto& tri : s.triangles) {
            const uint32_t a = middle(tri[0], tri[1]), b = middle(tri[1], tri[2]),
                           c = middle(tri[2], tri[0]);
            // Three corner triangles and the central one, each wound like its parent so that the
            // facing is kept.
            next.push_back({tri[0], a, c});
            next.push_back({tri[1], b, a});
            next.push_back({tri[2], c, b});
            next.push_back({a, b, c});
        }
        // Replaced only after the loop, which is still reading the old list.
        s.triangles = std::move(next);
    }
    return s;
}

// Maps the benchmark argument to a shape: 0 is the cube, and another value is the number of
// subdivision levels.
Shape ShapeOf(int64_t nKind) {
    return nKind == 0 ? Cube() : GeoSphere(int(nKind));
}

// The shape as one mesh record of the render engine.
struct MeshRecord {
    // Lays out one block as the header, 8 bytes per vertex, then the index list. The header points
    // into the positions vector, so that vector must stay alive and unresized while the record is
    // in use.
    explicit MeshRecord(const Shape& s) {
        for (const V3& p : s.points)
            positions.push_back({p[0], p[1], p[2], 1.0f});
        // The first word is a placeholder for the list's size in bytes, filled in once the list is
        // complete; the second is the triangle count. Each triangle then takes four words: 3 and
        // its indices. The cube's list has 2 + 12 * 4 = 50 words, so its first word becomes 200.
        std::vector<uint32_t> list = {0, uint32_t(s.triangles.size())};
        for (const auto& t : s.triangles)
            list.insert(list.end(), {3u, t[0], t[1], t[2]});
        list[0] = uint32_t(list.size() * 4);
        const size_t nHead = sizeof(VSLMeshRecord) + s.points.size() * 8;
        // Rounds up to whole 16-byte elements, so a total of 264 bytes would take 17 of them.
        block.resize((nHead + list.size() * 4 + 15) / 16);
        VSLMeshRecord head{};
        head.nKind = VSL_PRIMITIVE_MESH;
        head.nVertexCount = uint32_t(s.points.size());
        head.pPositions = positions.data();
        auto* bytes = reinterpret_cast<uint8_t*>(block.data());
        std::memcpy(bytes, &head, sizeof(head));
        std::memcpy(bytes + nHead, list.data(), list.size() * 4);
    }
    std::vector<VSLPoint4> positions;
    std::vector<VSLPoint4> block;
};

// Queries made in one benchmark iteration; SetRate multiplies by it.
constexpr size_t kQueries = 1024;

// Segments from a random point on a shell of radius 1.2 to a random point
// within the shape's box: most cross the surface, some pass by it.
struct Queries {
    Queries() {
        // The fixed seed repeats the same sequence on each run with the same standard library.
        // Changing the order of the draws below changes all later queries.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (size_t i = 0; i < kQueries; ++i) {
            V3 a;
            float l;
            // Rejecting points outside the unit ball keeps the directions uniform, where the
            // cube's corners would otherwise be favoured. The lower bound avoids dividing by a
            // tiny length.
            do {
                a = {u(rng), u(rng), u(rng)};
                l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
            } while (l < 0.1f || l > 1.0f);
            // At radius 1.2 the start lies outside both kinds of shape; the cube's corners reach
            // only about 0.87.
            a = {1.2f * a[0] / l, 1.2f * a[1] / l, 1.2f * a[2] / l};
            starts.push_back(a);
            ends.push_back({0.6f * u(rng), 0.6f * u(rng), 0.6f * u(rng)});
            // Centres range up to 0.7 on each axis so that some spheres miss. One at (0.7, 0, 0)
            // is 0.2 from the cube's face, beyond the radius of 0.1.
            centres.push_back({0.7f * u(rng), 0.7f * u(rng), 0.7f * u(rng)});
        }
    }
    std::vector<V3> starts, ends, centres;
};

// Built on the first call and shared by the benchmarks, which fetch it before their timed loops.
const Queries& TheQueries() {
    static const Queries q;
    return q;
}

constexpr float kSphereRadius = 0.1f;

// Call after the timed loop, when the iteration count is final. Ten iterations count as 10240
// queries, which the library divides by the elapsed time.
void SetRate(benchmark::State& state) {
    state.counters["queries"] =
        benchmark::Counter(double(state.iterations()) * kQueries, benchmark::Counter::kIsRate);
}

// Owns the collision mesh and the record it was built from. The destructor body releases the mesh
// before the record's memory goes.
struct OurMesh {
    explicit OurMesh(const Shape& s) : record(s) {
        if (vslEnabledProcessorType == 0)
            qgxEnableProcessorType(0);
        mesh = vslCreateCollisionMesh();
        const void* r = record.block.data();
        // The build call takes an array of record pointers and a count, so a single record is
        // passed as the address of one pointer.
        mesh->pfnBuild(mesh, &r, 1);
    }
    ~OurMesh() { mesh->pfnRelease(mesh); }
    MeshRecord record;
    VSLCollisionMesh* mesh;
};

// Bullet's mesh: a BVH triangle mesh in a collision world of one object.
struct BulletMesh {
    // Member order matters: the world refers to the configuration, dispatcher and broadphase, so
    // they are declared first and destroyed after it.
    explicit BulletMesh(const Shape& s)
        : dispatcher(&config), world(&dispatcher, &broadphase, &config) {
        for (const auto& t : s.triangles) {
            const V3 &a = s.points[t[0]], &b = s.points[t[1]], &c = s.points[t[2]];
            triangles.addTriangle(btVector3(a[0], a[1], a[2]), btVector3(b[0], b[1], b[2]),
                                  btVector3(c[0], c[1], c[2]));
        }
        // The constructor builds the BVH from the triangles present, so they must all be added
        // before this. The flag selects quantized bounding boxes.
        shape = std::make_unique<btBvhTriangleMeshShape>(&triangles, true);
        // The shape must be set before the object joins the world, which computes the object's
        // bounds from it.
        object.setCollisionShape(shape.get());
        world.addCollisionObject(&object);
        sphereShape = std::make_unique<btSphereShape>(kSphereRadius);
        // The sphere is never added to the world; contactTest takes it as a separate query object.
        sphere.setCollisionShape(sphereShape.get());
    }
    // The object is declared after the world and so is destroyed first. Removing it here keeps the
    // world from holding a dangling pointer.
    ~BulletMesh() { world.removeCollisionObject(&object); }
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btCollisionWorld world;
    btTriangleMesh triangles;
    std::unique_ptr<btBvhTriangleMeshShape> shape;
    btCollisionObject object;
    std::unique_ptr<btSphereShape> sphereShape;
    btCollisionObject sphere;
};

struct ClosestHit : btTriangleRaycastCallback {
    ClosestHit(const btVector3& a, const btVector3& b) : btTriangleRaycastCallback(a, b) {}
    // Bullet stores the returned value as the new limit for later triangles. Fractions of 0.6, 0.4
    // and 0.5 therefore leave 0.4, the crossing nearest the start.
    btScalar reportHit(const btVector3& normal, btScalar fraction, int, int) override {
        if (fraction < m_hitFraction) {
            hit = true;
            hitNormal = normal;
            return fraction;
        }
        return m_hitFraction;
    }
    bool hit = false;
    btVector3 hitNormal;
};

// Collects the contacts of one query. Distances are negative when the shapes overlap, so the
// smallest is the deepest: -0.01, -0.04 and -0.02 leave -0.04 and its normal.
struct AnyContact : btCollisionWorld::ContactResultCallback {
    btScalar addSingleResult(btManifoldPoint& pt, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override {
        if (pt.getDistance() < nearest) {
            nearest = pt.getDistance();
            normal = pt.m_normalWorldOnB;
        }
        hit = true;
        return 0;
    }
    bool hit = false;
    btScalar nearest = BT_LARGE_FLOAT;
    btVector3 normal;
};

void BM_vslFindSegmentContact(benchmark::State& state) {
    OurMesh m(ShapeOf(state.range(0)));
    const Queries& q = TheQueries();
    int64_t hits = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kQueries; ++i) {
            int32_t result;
            float contact[3], normal[3];
            m.mesh->pfnFindSegmentContact(m.mesh, q.starts[i].data(), q.ends[i].data(), 0.0f,
                                          &result, contact, normal, nullptr);
            // Only the lowest bit of the result is counted as a hit.
            hits += result & 1;
            benchmark::DoNotOptimize(contact);
        }
    }
    // Average hits per pass over the 1024 queries, to be compared with the Bullet counterpart to
    // see that both sides find similar crossings.
    state.counters["hits"] = double(hits) / double(state.iterations());
    SetRate(state);
}

void BM_bullet_raycast(benchmark::State& state) {
    BulletMesh m(ShapeOf(state.range(0)));
    const Queries& q = TheQueries();
    int64_t hits = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kQueries; ++i) {
            const btVector3 a(q.starts[i][0], q.starts[i][1], q.starts[i][2]);
            const btVector3 b(q.ends[i][0], q.ends[i][1], q.ends[i][2]);
            // A fresh callback for each query, since the hit flag and the shrinking limit would
            // carry over.
            ClosestHit cb(a, b);
            // Casts against the shape directly, without the world's broadphase. The segment is in
            // the shape's own coordinates, which match the world's because the object is never
            // moved.
            m.shape->performRaycast(&cb, a, b);
            hits += cb.hit;
            benchmark::DoNotOptimize(cb.hitNormal);
        }
    }
    state.counters["hits"] = double(hits) / double(state.iterations());
    SetRate(state);
}

void BM_vslFindSphereContact(benchmark::State& state) {
    OurMesh m(ShapeOf(state.range(0)));
    const Queries& q = TheQueries();
    int64_t hits = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kQueries; ++i) {
            int32_t result;
            float contact[3], normal[3];
            m.mesh->pfnFindSphereContact(m.mesh, q.centres[i].data(), kSphereRadius, &result,
                                         contact, normal, nullptr);
            hits += result & 1;
            benchmark::DoNotOptimize(contact);
        }
    }
    state.counters["hits"] = double(hits) / double(state.iterations());
    SetRate(state);
}

void BM_bullet_contactTest(benchmark::State& state) {
    BulletMesh m(ShapeOf(state.range(0)));
    const Queries& q = TheQueries();
    int64_t hits = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kQueries; ++i) {
            btTransform t;
            // A default btTransform is uninitialised, and setOrigin writes only the translation,
            // so the rotation must be set first.
            t.setIdentity();
            t.setOrigin(btVector3(q.centres[i][0], q.centres[i][1], q.centres[i][2]));
            m.sphere.setWorldTransform(t);
            AnyContact cb;
            // Bullet calls addSingleResult for the contact points it finds; with none, the
            // callback keeps hit as false.
            m.world.contactTest(&m.sphere, cb);
            hits += cb.hit;
            benchmark::DoNotOptimize(cb.normal);
        }
    }
    state.counters["hits"] = double(hits) / double(state.iterations());
    SetRate(state);
}

// 0: the cube; 1 and 2: geodesic spheres of 80 and 320 triangles.
BENCHMARK(BM_vslFindSegmentContact)->Arg(0)->Arg(1)->Arg(2);
// The same arguments as its counterpart, so that rows can be compared shape by shape.
BENCHMARK(BM_bullet_raycast)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_vslFindSphereContact)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_bullet_contactTest)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
