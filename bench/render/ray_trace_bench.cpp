// Ray queries of the software render engine beside Embree on the same mesh, in
// the same run: nearest hits of single rays, as rays per second. The mesh is
// a bumpy sphere of about 40,000 triangles over a floor; the rays are the
// primary rays of a 512 x 512 view of it (coherent) and rays between random
// points around it (incoherent). Embree is the ceiling: its bounding-volume
// hierarchy against the engine's two levels of bounding spheres.
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/kernels/render/vsl_ray_trace.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/vsl_processor.h"

namespace {

// Both sides are built from one Mesh. The engine is given a pointer to positions as they stand,
// four floats a point, while Embree gets its own copy with three.
struct Mesh {
    std::vector<VSLPoint4> positions;
    std::vector<uint32_t> triangles;  // 3 per triangle
};

// Builds 101 rings of 200 points from pole to pole, then four floor corners. That gives 100 * 200
// * 2 - 400 = 39,600 sphere triangles and two for the floor. The radius stays within 3.15, so the
// sphere does not touch the floor at y = 3.2.
Mesh MakeMesh() {
    Mesh m;
    const int n = 100;  // rings; 2n segments
    const float pi = 3.14159265f;
    for (int i = 0; i <= n; ++i) {
        const float th = pi * float(i) / float(n);
        for (int j = 0; j < 2 * n; ++j) {
            const float ph = pi * float(j) / float(n);
            const float r = 3.0f + 0.15f * std::sin(7 * th) * std::cos(5 * ph);
            m.positions.push_back({r * std::sin(th) * std::cos(ph), -r * std::cos(th),
                                   12.0f + r * std::sin(th) * std::sin(ph), 0});
        }
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 2 * n; ++j) {
            // The modulo closes the ring: for j = 199 the neighbour b is point 0 of the same ring,
            // not the first point of the next one.
            const uint32_t a = uint32_t(i * 2 * n + j), b = uint32_t(i * 2 * n + (j + 1) % (2 * n));
            const uint32_t c = a + uint32_t(2 * n), d = b + uint32_t(2 * n);
            // The points of ring 0 all lie on the pole, so a, b, d would have no area there. The
            // last strip leaves out a, d, c for the same reason at the other pole.
            if (i > 0)
                m.triangles.insert(m.triangles.end(), {a, b, d});
            if (i < n - 1)
                m.triangles.insert(m.triangles.end(), {a, d, c});
        }
    const uint32_t f = uint32_t(m.positions.size());
    m.positions.push_back({-40, 3.2f, 2, 0});
    m.positions.push_back({40, 3.2f, 2, 0});
    m.positions.push_back({40, 3.2f, 80, 0});
    m.positions.push_back({-40, 3.2f, 80, 0});
    m.triangles.insert(m.triangles.end(), {f, f + 1, f + 2, f, f + 2, f + 3});
    return m;
}

struct Rays {
    std::vector<float> origins, directions;  // 4 floats per ray
};

// Walks the view row by row from the origin, so successive rays differ little. Pixel (256, 256)
// looks straight along z at the sphere's centre; pixel (0, 0) starts as (-256, -256, 600), of
// length about 700.8, and is scaled to unit length.
Rays PrimaryRays() {
    Rays r;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            float d[3] = {float(x) - 256.0f, float(y) - 256.0f, 600.0f};
            const float inv = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            r.origins.insert(r.origins.end(), {0, 0, 0, 0});
            r.directions.insert(r.directions.end(), {d[0] * inv, d[1] * inv, d[2] * inv, 0});
        }
    return r;
}

// Draws 262,144 rays, as many as the 512 x 512 view has, so both kinds do the same number of
// queries. Origins come from a cube reaching 6 units each way from the sphere's centre and targets
// from one reaching 4. The fixed seed repeats the same rays.
Rays RandomRays() {
    Rays r;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 262144; ++i) {
        const float o[3] = {u(rng) * 6, u(rng) * 6, 12 + u(rng) * 6};
        const float t[3] = {u(rng) * 4, u(rng) * 4, 12 + u(rng) * 4};
        float d[3] = {t[0] - o[0], t[1] - o[1], t[2] - o[2]};
        const float inv = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        r.origins.insert(r.origins.end(), {o[0], o[1], o[2], 0});
        r.directions.insert(r.directions.end(), {d[0] * inv, d[1] * inv, d[2] * inv, 0});
    }
    return r;
}

const Mesh& TheMesh() {
    static const Mesh m = MakeMesh();
    return m;
}

// The first call builds both sets, whichever kind it asks for, so the benchmarks call this before
// their timed loops. Kind 0 is the primary set and other values give the random one.
const Rays& TheRays(int kind) {
    static const Rays primary = PrimaryRays(), random = RandomRays();
    return kind == 0 ? primary : random;
}

// The engine's scene: the mesh prepared by an SSE engine and packed.
class EngineScene {
public:
    EngineScene() {
        e = vslCreateRenderEngine();  // the SSE set: the processor was detected at set-up
        m_target = vslCreateImage(0, 64, 64, 32, 0);
        m_heap = vslStackHeapCreate(1 << 20, 0, 0);
        e->ops.pfnAttachTarget(e, m_target, nullptr, nullptr, nullptr);
        const VSLRayTraceParameters p{0x31, 100, 100, 1, 0};
        e->ops.pfnSetRayTraceParameters(e, &p);
        m_material = {};
        m_material.nFlags = 0x4;
        const Mesh& mesh = TheMesh();
        const uint32_t n = uint32_t(mesh.positions.size());
        const uint32_t nTri = uint32_t(mesh.triangles.size() / 3);
        // One block holds the record, 8 bytes per vertex that stay zero, and the triangle list.
        // The elements are 64-bit to keep the record aligned, and the extra 2 make up for the
        // division rounding down.
        m_record.resize((sizeof(VSLMeshRecord) + 8 * size_t(n) + 8 + 16 * size_t(nTri)) / 8 + 2);
        auto* r = reinterpret_cast<VSLMeshRecord*>(m_record.data());
        r->nKind = VSL_PRIMITIVE_MESH;
        r->pMaterial = &m_material;
        r->nVertexCount = n;
        r->pPositions = mesh.positions.data();
        auto* list = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(r + 1) + 8 * size_t(n));
        // The list opens with its own size in bytes, these two words included, and the triangle
        // count. Four words per triangle follow: the corner count 3 and three indices. One
        // triangle would give 16 + 8 = 24 bytes.
        list[0] = 16 * nTri + 8;
        list[1] = nTri;
        for (uint32_t t = 0; t < nTri; ++t) {
            list[2 + 4 * t] = 3;
            for (int k = 0; k < 3; ++k)
                list[3 + 4 * t + k] = mesh.triangles[3 * t + k];
        }
        uint32_t nOut = 0;
        VSLPreparedPrimitive* prim = e->ops.pfnPrepareRayTracePrimitive(e, m_heap, r, &nOut);
        e->ops.pfnBuildRayTraceScene(e, m_heap, 1, &prim, 1, &prim, 0, nullptr);
    }
    // The engine goes first, while the heap and the target it was given still exist.
    ~EngineScene() {
        e->ops.pfnDestroy(e);
        vslStackHeapDestroy(m_heap);
        vslReleaseImage(m_target);
    }
    // Table and TableCount have to read the same index, or the count would belong to another
    // table.
    const VSLSpherePacket* const* Table() const {
        return reinterpret_cast<const VSLSpherePacket* const*>(e->rayTrace.ppPacketTable[1]);
    }
    uint32_t TableCount() const { return e->rayTrace.nPacketTableCount[1]; }

    VSLRenderEngine* e = nullptr;

private:
    VSLImageInfo* m_target = nullptr;
    HVSLSTACKHEAP m_heap = nullptr;
    VSLSurfaceRecord m_material;
    std::vector<uint64_t> m_record;
};

// The rate counter takes the rays of all iterations and is divided by the measured time. nHits
// covers a single pass over the rays, so it is divided by nRays alone.
void SetRate(benchmark::State& state, size_t nRays, uint64_t nHits) {
    state.counters["rays"] =
        benchmark::Counter(double(state.iterations()) * double(nRays), benchmark::Counter::kIsRate);
    state.counters["hit_fraction"] = double(nHits) / double(nRays);
}

void BM_vslQueryPacketList(benchmark::State& state) {
    if (!(vslEnabledProcessorType & VSL_PROCESSOR_SSE)) {
        state.SkipWithError("the ray queries need the SSE set");
        return;
    }
    EngineScene scene;
    const Rays& rays = TheRays(int(state.range(0)));
    const size_t n = rays.origins.size() / 4;
    uint64_t nHits = 0;
    for (auto _ : state) {
        nHits = 0;
        for (size_t i = 0; i < n; ++i) {
            // Each ray starts from a fresh record, so no distance or count carries over from the
            // ray before. The limit 1e30 equals Embree's tfar, and nMax matches the record's
            // template argument.
            VSLHitRecordOf<1> h{};
            h.header.tMax = 1e30f;
            h.header.nMarkedTriangle = 0xFFFFFFFFu;
            h.header.nMax = 1;
            VSLRender::QueryPacketList(scene.Table(), scene.TableCount(), &h.header,
                                       &rays.directions[4 * i], &rays.origins[4 * i]);
            nHits += h.header.nCount;
        }
        benchmark::DoNotOptimize(nHits);
    }
    SetRate(state, n, nHits);
}
BENCHMARK(BM_vslQueryPacketList)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"random"})
    ->Unit(benchmark::kMillisecond);

// Device, geometry and scene are all set up before the loop, so building the hierarchy is not
// timed. The query loop mirrors that of BM_vslQueryPacketList, with the same rays and the same
// count of hits.
void BM_EmbreeIntersect1(benchmark::State& state) {
    const Mesh& mesh = TheMesh();
    RTCDevice device = rtcNewDevice("threads=1");
    RTCScene scene = rtcNewScene(device);
    RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0,
                                                          RTC_FORMAT_FLOAT3, 3 * sizeof(float),
                                                          mesh.positions.size()));
    // Copied one component at a time because the buffer is packed at 12 bytes a vertex, while a
    // position carries a fourth float.
    for (size_t i = 0; i < mesh.positions.size(); ++i)
        v[3 * i] = mesh.positions[i].x, v[3 * i + 1] = mesh.positions[i].y,
              v[3 * i + 2] = mesh.positions[i].z;
    auto* idx = static_cast<uint32_t*>(
        rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                3 * sizeof(uint32_t), mesh.triangles.size() / 3));
    std::memcpy(idx, mesh.triangles.data(), mesh.triangles.size() * 4);
    rtcCommitGeometry(geom);
    rtcAttachGeometry(scene, geom);
    // The scene holds its own reference after the attach, so this one can be given up at once.
    rtcReleaseGeometry(geom);
    // The commit builds the hierarchy; the scene cannot be queried before it.
    rtcCommitScene(scene);
    const Rays& rays = TheRays(int(state.range(0)));
    const size_t n = rays.origins.size() / 4;
    uint64_t nHits = 0;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    for (auto _ : state) {
        nHits = 0;
        for (size_t i = 0; i < n; ++i) {
            RTCRayHit rh{};
            rh.ray.org_x = rays.origins[4 * i];
            rh.ray.org_y = rays.origins[4 * i + 1];
            rh.ray.org_z = rays.origins[4 * i + 2];
            rh.ray.dir_x = rays.directions[4 * i];
            rh.ray.dir_y = rays.directions[4 * i + 1];
            rh.ray.dir_z = rays.directions[4 * i + 2];
            rh.ray.tnear = 0.0f;
            rh.ray.tfar = 1e30f;
            rh.ray.mask = 0xFFFFFFFFu;
            // A miss leaves geomID untouched. The zeroed record would hold 0, the ID of the one
            // attached geometry, and every miss would count as a hit.
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(scene, &context, &rh);
            nHits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        }
        benchmark::DoNotOptimize(nHits);
    }
    SetRate(state, n, nHits);
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
}
BENCHMARK(BM_EmbreeIntersect1)->Arg(0)->Arg(1)->ArgNames({"random"})->Unit(benchmark::kMillisecond);

}  // namespace
