// Ray queries, hit surfaces and the scene packets, against a reference in
// double precision.
#include "common/kernels/render/vsl_ray_trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ray_scene_support.h"

namespace {

using namespace RenderTest;

struct DVec {
    double x, y, z;
};
DVec operator-(DVec a, DVec b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
double Dot(DVec a, DVec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
DVec Cross(DVec a, DVec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
DVec D(const VSLPoint4& p) {
    return {p.x, p.y, p.z};
}

// Ray against triangle in doubles (Moeller-Trumbore): t and the smallest
// barycentric coordinate (negative outside), or false for a parallel ray.
bool RefHit(DVec o, DVec d, DVec a, DVec b, DVec c, double* t, double* margin) {
    const DVec e1 = b - a, e2 = c - a, p = Cross(d, e2);
    const double det = Dot(e1, p);
    if (std::fabs(det) < 1e-15)
        return false;
    const DVec s = o - a;
    const double u = Dot(s, p) / det;
    const DVec q = Cross(s, e1);
    const double v = Dot(d, q) / det;
    *t = Dot(e2, q) / det;
    *margin = std::min({u, v, 1 - u - v});
    return true;
}

// Random triangles with no angle below 30 degrees: the queries widen every
// triangle by a tolerance that grows, across an edge, as the angles at that
// edge shrink, so slivers are left to the scene tests.
MeshData RandomTriangles(std::mt19937& rng, uint32_t n) {
    std::uniform_real_distribution<float> pos(-10.0f, 10.0f), off(-1.5f, 1.5f);
    MeshData m;
    while (m.polygons.size() < n) {
        const float cx = pos(rng), cy = pos(rng), cz = 30.0f + pos(rng);
        VSLPoint4 v[3];
        for (auto& p : v)
            p = {cx + off(rng), cy + off(rng), cz + off(rng), 0};
        bool bSliver = false;
        for (int i = 0; i < 3; ++i) {
            const DVec a = D(v[(i + 1) % 3]) - D(v[i]), b = D(v[(i + 2) % 3]) - D(v[i]);
            bSliver = bSliver || Dot(a, b) / std::sqrt(Dot(a, a) * Dot(b, b)) > 0.866;
        }
        if (bSliver)
            continue;
        const uint32_t a = m.AddVertex(v[0].x, v[0].y, v[0].z);
        const uint32_t b = m.AddVertex(v[1].x, v[1].y, v[1].z);
        const uint32_t c = m.AddVertex(v[2].x, v[2].y, v[2].z);
        m.AddTriangle(a, b, c);
    }
    return m;
}

// Random rays against two meshes of random triangles (150 and 37: full group
// sphere blocks, loose packets and partial last packets): the nearest hit and
// its distance agree with the double reference wherever the reference is not
// within a hair of an edge or of a second hit.
TEST(RayQuery, RandomRaysMatchTheDoubleReference) {
    std::mt19937 rng(1234);
    RayScene scene(64, 64);
    VSLSurfaceRecord mat = LitMaterial();
    const MeshData meshes[2] = {RandomTriangles(rng, 150), RandomTriangles(rng, 37)};
    VSLPreparedPrimitive* objects[2];
    for (int k = 0; k < 2; ++k) {
        objects[k] = scene.Add(meshes[k], &mat);
        ASSERT_NE(objects[k], nullptr);
    }
    scene.Build();
    const VSLRayTraceState& rt = scene.e->rayTrace;
    ASSERT_EQ(rt.nPacketCount[1], 2u);

    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int nCompared = 0, nHits = 0;
    for (int r = 0; r < 3000; ++r) {
        float o[4] = {u(rng) * 4, u(rng) * 4, u(rng) * 4, 0};
        const float target[3] = {u(rng) * 12, u(rng) * 12, 30.0f + u(rng) * 12};
        float d[4] = {target[0] - o[0], target[1] - o[1], target[2] - o[2], 0};
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        d[0] /= len, d[1] /= len, d[2] /= len;
        // Reference over the original triangles (vertex order does not
        // matter). The queries widen every triangle by a small tolerance, so
        // rays that pass within a hair of an edge, or that meet two
        // triangles at almost the same distance, are too close to call.
        double best = INFINITY, second = INFINITY;
        bool bUnclear = false;
        int bestObj = -1;
        uint32_t bestTri = 0;
        for (int k = 0; k < 2; ++k) {
            const MeshData& m = meshes[k];
            for (uint32_t i = 0; i < m.polygons.size(); ++i) {
                const auto& p = m.polygons[i];
                double t, margin;
                if (!RefHit({o[0], o[1], o[2]}, {d[0], d[1], d[2]}, D(m.positions[p[0]]),
                            D(m.positions[p[1]]), D(m.positions[p[2]]), &t, &margin) ||
                    t < 0 || margin < -0.05)
                    continue;
                if (margin < 1e-3) {
                    bUnclear = true;
                    continue;
                }
                if (t < best) {
                    second = best;
                    best = t, bestObj = k, bestTri = i;
                } else if (t < second) {
                    second = t;
                }
            }
        }
        auto hits = EmptyHits<1>();
        VSLRender::QueryPacketList(
            reinterpret_cast<const VSLSpherePacket* const*>(rt.ppPacketTable[1]),
            rt.nPacketTableCount[1], &hits.header, d, o);
        if (bUnclear || second - best < 1e-3)
            continue;
        ++nCompared;
        if (bestObj < 0) {
            EXPECT_EQ(hits.header.nCount, 0u) << "ray " << r;
            continue;
        }
        ++nHits;
        ASSERT_EQ(hits.header.nCount, 1u) << "ray " << r;
        EXPECT_EQ(hits.entries[0].pObject, objects[bestObj]) << "ray " << r;
        EXPECT_EQ(hits.entries[0].nTriangle, bestTri) << "ray " << r;
        EXPECT_NEAR(hits.entries[0].t, best, 1e-4 * best) << "ray " << r;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(hits.entries[0].p[c], o[c] + best * d[c], 1e-3);
    }
    EXPECT_GT(nCompared, 2500);
    EXPECT_GT(nHits, 300);
}

// The bounding spheres of the packets, against distances in doubles.
TEST(RayQuery, CollectNearPacketsMatchesSphereDistances) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f), ur(0.1f, 3.0f);
    VSLSpherePacket packets[3]{};
    const uint32_t nObjects = 10;  // the last packet holds two
    for (uint32_t i = 0; i < 12; ++i) {
        VSLSpherePacket& s = packets[i / 4];
        s.x[i & 3] = u(rng), s.y[i & 3] = u(rng), s.z[i & 3] = u(rng), s.r[i & 3] = ur(rng);
    }
    for (int k = 0; k < 500; ++k) {
        const float p[4] = {u(rng), u(rng), u(rng), 0};
        const float radius = ur(rng);
        const VSLSpherePacket* out[3] = {};
        const uint32_t n = VSLRender::CollectNearPackets(out, packets, nObjects, p, radius);
        std::vector<const VSLSpherePacket*> expected;
        bool bClose = false;
        for (uint32_t q = 0; q < 3; ++q) {
            bool near = false;
            for (uint32_t i = 0; i < 4 && 4 * q + i < nObjects; ++i) {
                const double dx = double(packets[q].x[i]) - p[0],
                             dy = double(packets[q].y[i]) - p[1],
                             dz = double(packets[q].z[i]) - p[2];
                const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
                const double reach = double(packets[q].r[i]) + radius;
                bClose = bClose || std::fabs(dist - reach) < 1e-4;
                near = near || dist < reach;
            }
            if (near)
                expected.push_back(&packets[q]);
        }
        if (bClose)
            continue;
        ASSERT_EQ(n, expected.size()) << k;
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], expected[i]);
    }
}

// One quad of two triangles at z = 10 across the view, and a second one
// behind it at z = 20.
struct TwoQuads {
    RayScene scene{32, 32};
    VSLSurfaceRecord mat = LitMaterial();
    VSLPreparedPrimitive* front = nullptr;
    VSLPreparedPrimitive* back = nullptr;
    TwoQuads() {
        MeshData a, b;
        a.AddRectZ(-5, -5, 5, 5, 10);
        b.AddRectZ(-5, -5, 5, 5, 20);
        front = scene.Add(a, &mat);
        back = scene.Add(b, &mat);
        scene.Build();
    }
};

TEST(RayQuery, HitListKeepsTheNearestInOrder) {
    TwoQuads s;
    const float o[4] = {0.5f, 0.25f, 0, 0}, d[4] = {0, 0, 1, 0};
    auto h2 = EmptyHits<2>();
    VSLRender::QueryObject(s.back, &h2.header, d, o);
    VSLRender::QueryObject(s.front, &h2.header, d, o);  // starts again at 0
    ASSERT_EQ(h2.header.nCount, 1u);
    EXPECT_EQ(h2.entries[0].pObject, s.front);
    EXPECT_FLOAT_EQ(h2.entries[0].t, 10.0f);

    // Both objects in one query: sorted by distance.
    const VSLRayTraceState& rt = s.scene.e->rayTrace;
    VSLRender::QueryPacketArray(static_cast<const VSLSpherePacket*>(rt.pPacketBase[1]), 2,
                                &h2.header, d, o);
    ASSERT_EQ(h2.header.nCount, 2u);
    EXPECT_EQ(h2.entries[0].pObject, s.front);
    EXPECT_EQ(h2.entries[1].pObject, s.back);
    EXPECT_FLOAT_EQ(h2.entries[1].t, 20.0f);

    // Room for one: the nearer hit found later replaces the farther one
    // (the back quad comes first in the packet when listed first).
    VSLSpherePacket swapped = *static_cast<const VSLSpherePacket*>(rt.pPacketBase[1]);
    std::swap(swapped.pObject[0], swapped.pObject[1]);
    auto h1 = EmptyHits<1>();
    VSLRender::QueryPacketArray(&swapped, 2, &h1.header, d, o);
    ASSERT_EQ(h1.header.nCount, 1u);
    EXPECT_EQ(h1.entries[0].pObject, s.front);

    // Far limit and excluded object.
    auto near = EmptyHits<2>(15.0f);
    VSLRender::QueryPacketArray(&swapped, 2, &near.header, d, o);
    EXPECT_EQ(near.header.nCount, 1u);
    auto excl = EmptyHits<2>();
    excl.header.pExcluded = s.front;
    VSLRender::QueryPacketArray(&swapped, 2, &excl.header, d, o);
    ASSERT_EQ(excl.header.nCount, 1u);
    EXPECT_EQ(excl.entries[0].pObject, s.back);

    // A packet array of one object tests only the first lane.
    VSLRender::QueryPacketArray(&swapped, 1, &h2.header, d, o);
    ASSERT_EQ(h2.header.nCount, 1u);
    EXPECT_EQ(h2.entries[0].pObject, s.back);
}

TEST(RayQuery, MarkedTriangleIsSkippedAndItsObjectStartsAtTMin) {
    // A folded strip: triangles 0 and 1 in z = 10, triangle 2 bent behind.
    RayScene scene(16, 16);
    VSLSurfaceRecord mat = LitMaterial();
    MeshData m;
    const uint32_t a = m.AddVertex(-4, -4, 10), b = m.AddVertex(4, -4, 10),
                   c = m.AddVertex(4, 4, 10), d = m.AddVertex(-4, 4, 10),
                   e = m.AddVertex(-4, 4, 10.5f), f = m.AddVertex(4, 4, 10.5f),
                   g = m.AddVertex(0, -4, 10.5f);
    m.AddTriangle(a, b, c);
    m.AddTriangle(a, c, d);
    m.AddTriangle(e, f, g);
    VSLPreparedPrimitive* p = scene.Add(m, &mat);
    ASSERT_NE(p, nullptr);
    scene.Build();
    const float o[4] = {0.5f, 1.0f, 9.0f, 0}, dir[4] = {0, 0, 1, 0};
    auto h = EmptyHits<4>();
    VSLRender::QueryObject(p, &h.header, dir, o);
    ASSERT_EQ(h.header.nCount, 2u);
    const uint32_t first = h.entries[0].nTriangle;
    EXPECT_EQ(h.entries[1].nTriangle, 2u);
    // Leaving the first triangle: it is never reported.
    h.header.pMarked = p;
    h.header.nMarkedTriangle = first;
    VSLRender::QueryObject(p, &h.header, dir, o);
    ASSERT_EQ(h.header.nCount, 1u);
    EXPECT_EQ(h.entries[0].nTriangle, 2u);
    // Its other triangles only beyond tMin.
    h.header.tMin = 1.6f;
    VSLRender::QueryObject(p, &h.header, dir, o);
    EXPECT_EQ(h.header.nCount, 0u);
}

TEST(RayQuery, LastPacketOfAMultipleOfFourTestsEveryLane) {
    for (uint32_t nQuads : {2u, 3u}) {  // 4 and 6 triangles
        RayScene scene(16, 16);
        VSLSurfaceRecord mat = LitMaterial();
        MeshData m;
        for (uint32_t q = 0; q < nQuads; ++q)
            m.AddRectZ(-1 + 3.0f * q, -1, 1 + 3.0f * q, 1, 10);
        VSLPreparedPrimitive* p = scene.Add(m, &mat);
        ASSERT_NE(p, nullptr);
        scene.Build();
        EXPECT_EQ(p->nTriangleCount, 2 * nQuads);
        // The last triangle of the mesh.
        const float o[4] = {3.0f * (nQuads - 1) - 0.5f, 0.5f, 0, 0}, dir[4] = {0, 0, 1, 0};
        auto h = EmptyHits<1>();
        VSLRender::QueryObject(p, &h.header, dir, o);
        ASSERT_EQ(h.header.nCount, 1u) << nQuads;
        EXPECT_EQ(h.entries[0].nTriangle, 2 * nQuads - 1);
    }
}

TEST(RayQuery, EvaluateHitInterpolatesNormalColoursAndTexture) {
    RayScene scene(16, 16);
    VSLSurfaceRecord mat = LitMaterial();
    MeshData m;
    m.AddVertex(0, 0, 10);
    m.AddVertex(8, 0, 10);
    m.AddVertex(0, 8, 10);
    m.AddTriangle(0, 1, 2);
    m.normals = {{0, 0, -1, 0}, {1, 0, -1, 0}, {0, 1, -1, 0}};
    m.colors.resize(3);
    for (int c = 0; c < 4; ++c) {
        m.colors[0].c1[c] = 0, m.colors[1].c1[c] = 128, m.colors[2].c1[c] = 0;
        m.colors[0].c2[c] = 0, m.colors[1].c2[c] = 0, m.colors[2].c2[c] = 200;
    }
    VSLPreparedPrimitive* p = scene.Add(m, &mat);
    ASSERT_NE(p, nullptr);
    scene.Build();
    const float o[4] = {2, 4, 0, 0}, dir[4] = {0, 0, 1, 0};
    auto h = EmptyHits<1>();
    VSLRender::QueryObject(p, &h.header, dir, o);
    ASSERT_EQ(h.header.nCount, 1u);
    VSLHitSurface s;
    VSLRender::EvaluateHit(scene.e, &s, &h.entries[0]);
    // The preparation may have rotated the triangle: weights follow the list.
    const uint32_t* tri = p->pPolygonList + 3;
    const float w[3] = {1 - s.wB - s.wC, s.wB, s.wC};
    float wOf[3];  // weights of vertices 0, 1, 2
    for (int k = 0; k < 3; ++k)
        wOf[tri[k]] = w[k];
    EXPECT_NEAR(wOf[1], 0.25f, 1e-5);
    EXPECT_NEAR(wOf[2], 0.5f, 1e-5);
    const float r = std::sqrt(0.5f);  // the normals are normalised when prepared
    const float nx = wOf[1] * r, ny = wOf[2] * r, nz = -wOf[0] - (wOf[1] + wOf[2]) * r;
    const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
    EXPECT_NEAR(s.normal[0], nx / len, 1e-5);
    EXPECT_NEAR(s.normal[1], ny / len, 1e-5);
    EXPECT_NEAR(s.normal[2], nz / len, 1e-5);
    EXPECT_LT(s.faceNormal[2], 0.0f);  // turned to the normal's side
    EXPECT_NEAR(s.color.c1[0], 32, 1);
    EXPECT_NEAR(s.color.c2[0], 100, 1);
    EXPECT_EQ(s.pMaterial, &mat);
    EXPECT_EQ(s.nTexel, 0u);
}

TEST(RayQuery, EvaluateHitSamplesTheTexture) {
    Image tex(4, 4, 32, formatFlagAlpha);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint32_t v = 0x10000000u * uint32_t(y * 4 + x) + uint32_t(x * 60 + y);
            std::memcpy(tex.get()->m_pPixels + y * tex.get()->m_nStride + 4 * x, &v, 4);
        }
    struct Case {
        uint32_t nFlags;
        float u, v;
        uint32_t nExpected;
    };
    auto texel = [&](int x, int y) {
        return 0x10000000u * uint32_t(y * 4 + x) + uint32_t(x * 60 + y);
    };
    const Case cases[] = {
        {0x1004, 1.2f, 2.4f, texel(1, 2)},
        {0x1004, -3.0f, 9.0f, texel(0, 3)},               // clamped
        {0x1104, 5.0f, 6.0f, texel(1, 2)},                // wrapped by the masks
        {0x1204, 1.0f, 0.0f, 0},                          // alpha 0x10 < 128: dropped
        {0x1204, 3.0f, 3.0f, texel(3, 3) | 0xFF000000u},  // alpha 0xF0: opaque
    };
    for (const Case& c : cases) {
        RayScene scene(16, 16);
        VSLSurfaceRecord mat = LitMaterial(c.nFlags);
        mat.pNearTexture = tex.get();
        MeshData m;
        m.AddRectZ(0, 0, 8, 8, 10);
        m.uv.assign(4, {c.u, c.v});  // the whole face maps to one texel
        VSLPreparedPrimitive* p = scene.Add(m, &mat);
        ASSERT_NE(p, nullptr);
        scene.Build();
        const float o[4] = {2, 3, 0, 0}, dir[4] = {0, 0, 1, 0};
        auto h = EmptyHits<1>();
        VSLRender::QueryObject(p, &h.header, dir, o);
        ASSERT_EQ(h.header.nCount, 1u);
        VSLHitSurface s;
        VSLRender::EvaluateHit(scene.e, &s, &h.entries[0]);
        EXPECT_EQ(s.nTexel, c.nExpected) << std::hex << c.nFlags << " " << c.u;
    }
    // Bilinear between two texels of one row: halfway.
    RayScene scene(16, 16);
    VSLSurfaceRecord mat = LitMaterial(0x1404);
    mat.pNearTexture = tex.get();
    MeshData m;
    m.AddRectZ(0, 0, 8, 8, 10);
    m.uv.assign(4, {1.5f, 0.0f});
    VSLPreparedPrimitive* p = scene.Add(m, &mat);
    scene.Build();
    const float o[4] = {2, 3, 0, 0}, dir[4] = {0, 0, 1, 0};
    auto h = EmptyHits<1>();
    VSLRender::QueryObject(p, &h.header, dir, o);
    ASSERT_EQ(h.header.nCount, 1u);
    VSLHitSurface s;
    VSLRender::EvaluateHit(scene.e, &s, &h.entries[0]);
    EXPECT_EQ(s.nTexel & 0xFF, 90u);  // 60 + ((120 - 60) * 64) >> 7
}

// Preparation: polygons become triangles, output flags follow the material
// and the trace flags.
TEST(RayTracePrimitive, QuadPolygonBecomesTwoTriangles) {
    RayScene scene(32, 32);
    VSLSurfaceRecord mat = LitMaterial();
    const float pos[4][3] = {{-1, -1, 5}, {1, -1, 5}, {1, 1, 5}, {-1, 1, 5}};
    std::vector<uint8_t> bytes(vslPrimitivePolygonBytes(4));
    auto* poly = reinterpret_cast<VSLPrimitivePolygon*>(bytes.data());
    poly->nKind = 0;
    poly->pMaterial = &mat;
    poly->nVertexCount = 4;
    for (int i = 0; i < 4; ++i)
        poly->vertices[i].pPosition = pos[i];
    uint32_t nOut = 0;
    VSLPreparedPrimitive* p =
        scene.e->ops.pfnPrepareRayTracePrimitive(scene.e, scene.Heap(), poly, &nOut);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(nOut, 1u);
    EXPECT_TRUE(p->nKind & VSL_PRIMITIVE_MESH);
    const uint32_t expected[] = {40, 2, 3, 0, 1, 2, 3, 0, 2, 3};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(p->pPolygonList[i], expected[i]) << i;
    EXPECT_NEAR(p->fTraceRadius, std::sqrt(8.0f) / 2, 1e-6);

    // A pentagon in a mesh record becomes a fan of three.
    MeshData m;
    for (int i = 0; i < 5; ++i)
        m.AddVertex(std::cos(i * 1.2566f), std::sin(i * 1.2566f), 5);
    m.polygons.push_back({0, 1, 2, 3, 4});
    VSLPreparedPrimitive* q = scene.Add(m, &mat, &nOut);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->pPolygonList[1], 3u);
    EXPECT_EQ(q->pPolygonList[0], 56u);
}

TEST(RayTracePrimitive, OutputFlagsFollowMaterialAndTraceFlags) {
    struct Case {
        uint32_t nTraceFlags, nMaterialFlags;
        float z;  // 5: on screen, -5: behind the eye
        uint32_t nOut;
        bool bKept;
    };
    const Case cases[] = {
        {0x31, 0x4, 5, 1, true},        {0x31, 0x4, -5, 0, true},
        {0x00, 0x4, 5, 7, true},                                  // rasterising only
        {0x00, 0x4, -5, 0, false},      {0x30, 0x4, 5, 3, true},  // no shadows
        {0x01, 0x4, 5, 5, true},                                  // no reflections, no refractions
        {0x31, 0x1000004, 5, 3, true},                            // no_shadow_object
        {0x31, 0x4000004, 5, 5, true},                            // no_reflect_object
        {0x71, 0x4, -5, 4, true},                                 // only global objects reflect
        {0x71, 0x8000004, -5, 0, true},
    };
    for (const Case& c : cases) {
        RayScene scene(32, 32, c.nTraceFlags);
        VSLSurfaceRecord mat = LitMaterial(c.nMaterialFlags);
        MeshData m;
        m.AddRectZ(-1, -1, 1, 1, c.z);
        uint32_t nOut = 99;
        VSLPreparedPrimitive* p = scene.Add(m, &mat, &nOut);
        EXPECT_EQ(p != nullptr, c.bKept) << std::hex << c.nTraceFlags << " " << c.nMaterialFlags;
        EXPECT_EQ(nOut, c.nOut) << std::hex << c.nTraceFlags << " " << c.nMaterialFlags;
    }
    // Fewer than three vertices, and a sprite.
    RayScene scene(32, 32);
    VSLSurfaceRecord mat = LitMaterial();
    MeshData two;
    two.AddVertex(0, 0, 5);
    two.AddVertex(1, 0, 5);
    uint32_t nOut = 99;
    EXPECT_EQ(scene.Add(two, &mat, &nOut), nullptr);
    EXPECT_EQ(nOut, 0u);
    const float centre[3] = {0, 0, 5}, size[3] = {1, 1, 5};
    VSLSpriteRecord sprite{};
    sprite.nKind = VSL_PRIMITIVE_SPRITE;
    sprite.pMaterial = &mat;
    sprite.pCentre = centre;
    sprite.pSize = size;
    EXPECT_NE(scene.e->ops.pfnPrepareRayTracePrimitive(scene.e, scene.Heap(), &sprite, &nOut),
              nullptr);
    EXPECT_EQ(nOut, 6u);
}

TEST(RayTraceScene, PacketsHoldEveryMeshOnceAndTablesPointAtThem) {
    RayScene scene(32, 32);
    VSLSurfaceRecord mat = LitMaterial();
    std::vector<VSLPreparedPrimitive*> list;
    for (int i = 0; i < 5; ++i) {
        MeshData m;
        m.AddRectZ(float(i), 0, float(i) + 0.5f, 0.5f, 10);
        list.push_back(scene.Add(m, &mat));
    }
    list.insert(list.begin() + 2, nullptr);  // skipped
    VSLRenderEngine* e = scene.e;
    ASSERT_EQ(e->ops.pfnBuildRayTraceScene(e, scene.Heap(), uint32_t(list.size()), list.data(),
                                           uint32_t(list.size()), list.data(), 0, nullptr),
              0);
    const VSLRayTraceState& rt = e->rayTrace;
    EXPECT_EQ(rt.nPacketCount[0], 5u);
    ASSERT_EQ(rt.nPacketTableCount[1], 2u);
    const auto* packets = static_cast<const VSLSpherePacket*>(rt.pPacketBase[1]);
    EXPECT_EQ(rt.ppPacketTable[1][1], &packets[1]);
    EXPECT_EQ(packets[1].pObject[0], list[5]);
    EXPECT_EQ(packets[1].pObject[1], nullptr);
    EXPECT_EQ(packets[1].r[3], 0.0f);
    EXPECT_FLOAT_EQ(packets[0].x[2], 2.25f);  // the third mesh, after the null entry
    // The last partial triangle packet cannot be hit.
    const VSLTrianglePacket& k = list[0]->pTrianglePackets[0];
    EXPECT_EQ(k.m[2], -4294967296.0f);
    EXPECT_EQ(k.m[3], -4294967296.0f);
}

}  // namespace
