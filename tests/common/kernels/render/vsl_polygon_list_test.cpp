// The mesh drawers of both sets, and the draw set-up's texture and plane
// refusals, through the engine's entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/kernels/render/vsl_polygon_list.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "render_test_support.h"

namespace {

using namespace RenderTest;

constexpr int32_t kSize = 32;

struct V {
    float x, y, z;
};

// A mesh record of coloured vertices with normals.
class Mesh {
public:
    Mesh(std::vector<V> pos, V normal, std::vector<std::vector<uint32_t>> polys) {
        for (const V& p : pos) {
            m_pos.push_back({p.x, p.y, p.z, 0});
            m_nrm.push_back({normal.x, normal.y, normal.z, 0});
        }
        std::vector<uint32_t> list{0, uint32_t(polys.size())};
        for (const auto& poly : polys) {
            list.push_back(uint32_t(poly.size()));
            list.insert(list.end(), poly.begin(), poly.end());
        }
        list[0] = uint32_t(list.size() * 4);
        const size_t n = m_pos.size();
        m_block.assign((sizeof(VSLMeshRecord) + n * 8 + list.size() * 4 + 7) / 8, 0);
        auto* r = reinterpret_cast<VSLMeshRecord*>(m_block.data());
        r->nKind = VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS | VSL_PRIMITIVE_COLORED;
        r->nVertexCount = uint32_t(n);
        r->pPositions = m_pos.data();
        r->pNormals = m_nrm.data();
        auto* entries = reinterpret_cast<uint32_t*>(r + 1);
        for (size_t i = 0; i < n; ++i)
            entries[2 * i] = 0, entries[2 * i + 1] = 0x00FF0000;  // opaque red
        std::memcpy(entries + 2 * n, list.data(), list.size() * 4);
    }
    VSLMeshRecord* get() { return reinterpret_cast<VSLMeshRecord*>(m_block.data()); }

private:
    std::vector<VSLPoint4> m_pos, m_nrm;
    std::vector<uint64_t> m_block;
};

class PolygonListTest : public testing::TestWithParam<ProcessorSet> {
protected:
    void SetUp() override {
        ASSERT_NE(e.get(), nullptr);
        const VSLViewRecord view{16, 16, 32};
        ASSERT_EQ(e->ops.pfnAttachTarget(e.get(), target.get(), nullptr, depth.get(), &view), 0);
        e->ops.pfnSetDepthRange(e.get(), 1.0f, 100.0f);
        vslFillImage(target.get(), 0);
        vslFillImage(depth.get(), 0x7F000000);
    }
    bool SSE() const { return GetParam().nWord != 0; }

    // Prepares, shades, sets up and runs one record; the set-up's result.
    int Draw(const void* pRecord) {
        VSLPreparedPrimitive* p = e->ops.pfnPreparePrimitive(e.get(), heap.get(), pRecord);
        if (p)
            p = e->ops.pfnShadePrimitive(e.get(), heap.get(), p);
        if (!p)
            return -1;
        const int r = e->ops.pfnSetUpPrimitiveDraw(e.get(), p);
        if (r == 0)
            e->ops.pfnRunPrimitiveDraw(e.get());
        return r;
    }
    int Painted() const {
        int n = 0;
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = 0; x < kSize; ++x)
                n += (vslGetPixel(target.get(), x, y) & 0xFFFFFF) != 0;
        return n;
    }

    // A band walk's pixels, depths and polygon count.
    struct BandDraw {
        std::vector<uint32_t> pixels, depths;
        uint32_t nCounted = 0;
    };
    // The target's pixels and depths into r, row by row.
    void ReadBack(BandDraw& r) const {
        for (int32_t y = 0; y < kSize; ++y) {
            for (int32_t x = 0; x < kSize; ++x) {
                r.pixels.push_back(vslGetPixel(target.get(), x, y));
                r.depths.push_back(vslGetPixel(depth.get(), x, y));
            }
        }
    }
    // A walk gives another's bits and count; the other paints over half the
    // target.
    static void ExpectSameDraw(const BandDraw& got, const BandDraw& want) {
        size_t nPainted = 0;
        for (uint32_t px : want.pixels)
            nPainted += (px & 0xFFFFFF) != 0;
        EXPECT_GT(nPainted, size_t(kSize * kSize / 2));
        EXPECT_EQ(got.pixels, want.pixels);
        EXPECT_EQ(got.depths, want.depths);
        EXPECT_EQ(got.nCounted, want.nCounted);
    }
    // A triangle with a point behind the eye, twice (from two corners): all
    // three points lie above rows 15-19 unclipped, which the clipped polygon
    // crosses.
    static void AddAcrossNearPlane(std::vector<V>& pos, std::vector<std::vector<uint32_t>>& polys) {
        const uint32_t b = uint32_t(pos.size());
        pos.push_back({0, 10, -5});
        pos.push_back({-4, -4, 20});
        pos.push_back({4, -4, 20});
        polys.push_back({b, b + 1, b + 2});
        polys.push_back({b + 1, b + 2, b});
    }
    // A record prepared and shaded; null where either step refuses it.
    VSLPreparedPrimitive* PrepareAndShade(const void* pRecord) {
        VSLPreparedPrimitive* p = e->ops.pfnPreparePrimitive(e.get(), heap.get(), pRecord);
        return p ? e->ops.pfnShadePrimitive(e.get(), heap.get(), p) : nullptr;
    }

    ProcessorWord word{GetParam().nWord};
    Engine e;
    Image target{kSize, kSize}, depth{kSize, kSize};
    StackHeap heap;
};

TEST_P(PolygonListTest, SkipsWhatCannotBeSeenAndCountsEveryPolygon) {
    VSLSurfaceRecord m{};
    Mesh mesh({{-1, -1, 5},
               {1, -1, 5},
               {0, 1, 5},  // 0-2 a triangle
               {-1, -1, 1},
               {1, -1, 1},
               {0, 1, 1},  // 3-5 all at the near depth
               {-1, 0, 5},
               {0, 0, 5},
               {1, 0, 5},  // 6-8 collinear
               {5, 5, 5}},
              {0, 0, -1}, {{0, 1}, {3, 4, 5}, {6, 7, 8, 9}, {0, 1, 2}});
    mesh.get()->pMaterial = &m;
    ASSERT_EQ(Draw(mesh.get()), 0);
    const int n = Painted();
    EXPECT_GT(n, 20);
    EXPECT_LT(n, 120);
    EXPECT_EQ(vslGetPixel(target.get(), 16, 14) & 0xFFFFFF, 0xFF0000u);
    if (SSE()) {
        // Counted skipped or drawn: the count is the list's length.
        EXPECT_EQ(e->nPolygonCounter, 4u);
        // The face vector turned to the side of the vertex normals.
        EXPECT_FLOAT_EQ(e->faceVector[2], -1.0f);
        EXPECT_FLOAT_EQ(e->faceVector[3], 5.0f);
    }
    // The drawn triangle alone paints the same pixels.
    Image alone(kSize, kSize);
    vslFillImage(target.get(), 0);
    vslFillImage(depth.get(), 0x7F000000);
    Mesh one({{-1, -1, 5}, {1, -1, 5}, {0, 1, 5}}, {0, 0, -1}, {{0, 1, 2}});
    one.get()->pMaterial = &m;
    ASSERT_EQ(Draw(one.get()), 0);
    EXPECT_EQ(Painted(), n);
}

TEST_P(PolygonListTest, NearClippedTriangleIsDrawn) {
    VSLSurfaceRecord m{};
    // One vertex nearer than the near depth: drawn as a quadrilateral that
    // reaches further out on the screen than the far edge alone.
    Mesh mesh({{-1, -1, 5}, {1, -1, 5}, {0, 1, 0.5f}}, {0, 0, -1}, {{0, 1, 2}});
    mesh.get()->pMaterial = &m;
    ASSERT_EQ(Draw(mesh.get()), 0);
    EXPECT_GT(Painted(), 60);
    EXPECT_EQ(vslGetPixel(target.get(), 16, 31) & 0xFFFFFF, 0xFF0000u);
}

TEST_P(PolygonListTest, OneSidedBackFacesAreSkipped) {
    VSLSurfaceRecord m{};
    m.nFlags = VSL_MATERIAL_ONE_SIDED;
    Mesh away({{-1, -1, 5}, {1, -1, 5}, {0, 1, 5}}, {0, 0, 1}, {{0, 1, 2}});
    away.get()->pMaterial = &m;
    ASSERT_EQ(Draw(away.get()), 0);
    EXPECT_EQ(Painted(), 0);
    Mesh toward({{-1, -1, 5}, {1, -1, 5}, {0, 1, 5}}, {0, 0, -1}, {{0, 1, 2}});
    toward.get()->pMaterial = &m;
    ASSERT_EQ(Draw(toward.get()), 0);
    EXPECT_GT(Painted(), 20);
    // Without the flag the back face is drawn, its face vector turned.
    vslFillImage(target.get(), 0);
    vslFillImage(depth.get(), 0x7F000000);
    m.nFlags = 0;
    ASSERT_EQ(Draw(away.get()), 0);
    EXPECT_GT(Painted(), 20);
    if (SSE())
        EXPECT_FLOAT_EQ(e->faceVector[2], 1.0f);
}

TEST_P(PolygonListTest, OneSidedMeshWithoutNormalsIsDrawn) {
    // No vertex normals, no side to keep: the polygon is drawn either way.
    VSLSurfaceRecord m{};
    m.nFlags = VSL_MATERIAL_ONE_SIDED;
    Mesh mesh({{-1, -1, 5}, {1, -1, 5}, {0, 1, 5}}, {0, 0, 1}, {{0, 1, 2}});
    mesh.get()->nKind &= ~VSL_PRIMITIVE_NORMALS;
    mesh.get()->pMaterial = &m;
    ASSERT_EQ(Draw(mesh.get()), 0);
    EXPECT_GT(Painted(), 20);
}

TEST_P(PolygonListTest, TexturedPlaneNeedsTextureMapping) {
    Image tex(8, 8);
    vslFillImage(tex.get(), 0x00FFFFFF);
    VSLSurfaceRecord m{};
    m.pNearTexture = tex.get();
    m.rgbColor1 = 0xFFFFFF;
    const float A[3] = {0, 2, 0}, U[3] = {1, 0, 0}, Vv[3] = {0, 0, 1};
    VSLPlaneRecord plane{};
    plane.nKind = VSL_PRIMITIVE_PLANE;
    plane.pMaterial = &m;
    plane.pPoint = A, plane.pU = U, plane.pV = Vv;
    ASSERT_EQ(Draw(&plane), 0);
    EXPECT_EQ(Painted(), 0);
    m.nFlags = VSL_MATERIAL_TEXTURE_MAPPING | 0x100;
    ASSERT_EQ(Draw(&plane), 0);
    EXPECT_GT(Painted(), 100);
    // White within the SSE set's one unit.
    EXPECT_EQ(vslGetPixel(target.get(), 16, 31) & 0xFEFEFE, 0xFEFEFEu);
    EXPECT_EQ(vslGetPixel(target.get(), 16, 0) & 0xFFFFFF, 0u);  // above the horizon
}

TEST_P(PolygonListTest, TexturesThatCannotBeViewedDrawNothing) {
    Image rgb(8, 8, 24), good(8, 8);
    vslFillImage(good.get(), 0x00FFFFFF);
    const float pos[4][3] = {{-1, -1, 5}, {1, -1, 5}, {1, 1, 5}, {-1, 1, 5}};
    VSLSurfaceRecord m{};
    m.nFlags = VSL_MATERIAL_TEXTURE_MAPPING;
    m.rgbColor1 = 0xFFFFFF;
    const uint32_t far = 0x7F000000;
    std::memcpy(&m.fSwitchDistance, &far, 4);
    std::vector<uint64_t> block((vslPrimitivePolygonBytes(4) + 7) / 8, 0);
    auto* poly = reinterpret_cast<VSLPrimitivePolygon*>(block.data());
    poly->nKind = VSL_PRIMITIVE_TEXTURED;
    poly->pMaterial = &m;
    poly->nVertexCount = 4;
    const float uv[4][2] = {{0, 0}, {8, 0}, {8, 8}, {0, 8}};
    for (int i = 0; i < 4; ++i) {
        poly->vertices[i].pPosition = pos[i];
        poly->vertices[i].uv[0] = uv[i][0], poly->vertices[i].uv[1] = uv[i][1];
    }
    m.pNearTexture = rgb.get();
    EXPECT_EQ(Draw(poly), 0);
    EXPECT_EQ(Painted(), 0);
    m.pNearTexture = good.get();
    EXPECT_EQ(Draw(poly), 0);
    EXPECT_GT(Painted(), 60);
}

// A mesh of n vertices with normals and positions that differ vertex by
// vertex, and its triangles' list.
struct PolygonListVariedMesh {
    std::vector<VSLPoint4> pos, nrm;
    std::vector<uint64_t> block;
    PolygonListVariedMesh(uint32_t n, const VSLSurfaceRecord* m) {
        for (uint32_t i = 0; i < n; ++i) {
            const float a = float(i) * 0.37f, b = float(i) * 0.11f;
            pos.push_back({std::sin(a) * 3.0f, std::cos(b) * 2.0f, 6.0f + float(i % 13), 0});
            nrm.push_back({std::cos(a), 0.3f * std::sin(b), -1.0f + 0.1f * float(i % 5), 0});
        }
        std::vector<uint32_t> list{0, n / 3};
        for (uint32_t t = 0; t < n / 3; ++t)
            list.insert(list.end(), {3, 3 * t, 3 * t + 1, 3 * t + 2});
        list[0] = uint32_t(list.size() * 4);
        block.assign((sizeof(VSLMeshRecord) + n * 8 + list.size() * 4 + 7) / 8, 0);
        auto* r = reinterpret_cast<VSLMeshRecord*>(block.data());
        r->nKind = VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS | VSL_PRIMITIVE_COLORED;
        r->pMaterial = m;
        r->nVertexCount = n;
        r->pPositions = pos.data();
        r->pNormals = nrm.data();
        auto* entries = reinterpret_cast<uint32_t*>(r + 1);
        for (uint32_t i = 0; i < n; ++i)
            entries[2 * i] = 0x00406080u + i * 0x010203u, entries[2 * i + 1] = 0x00102030u;
        std::memcpy(entries + 2 * size_t(n), list.data(), list.size() * 4);
    }
};

// A runner that lights ranges of seven vertices, the last range first.
void PolygonListBackwardRanges(void* pRunner, uint32_t nCount, PFN_VSL_RANGE_BODY pfnBody,
                               void* pContext) {
    ++*static_cast<int*>(pRunner);
    for (uint32_t nEnd = nCount; nEnd > 0;) {
        const uint32_t nFirst = nEnd > 7 ? nEnd - 7 : 0;
        pfnBody(pContext, nFirst, nEnd);
        nEnd = nFirst;
    }
}

// Lighting a mesh in ranges (as the render threads share it) gives the
// colours of the whole shading step, with and without highlights, angle
// transparency and fog, also when each range is lit as it is copied; an
// engine whose shading entry was replaced takes the entry itself.
TEST_P(PolygonListTest, ShadingInRangesGivesTheColoursOfTheWholeStep) {
    VSLLightEntry lights[3] = {};
    lights[0].nKind = VSL_LIGHT_AMBIENT;
    lights[0].color[0] = lights[0].color[1] = lights[0].color[2] = 50;
    lights[1].nKind = VSL_LIGHT_DIRECTIONAL;
    lights[1].color[0] = 230, lights[1].color[1] = 200, lights[1].color[2] = 180;
    lights[1].fIntensity = 1.0f;
    lights[1].vector[0] = 0.6f, lights[1].vector[1] = 1.0f, lights[1].vector[2] = 0.7f;
    lights[2].nKind = VSL_LIGHT_FOG;
    lights[2].color[0] = 128;
    lights[2].fIntensity = 8.0f;
    lights[2].fFogStart = 7.0f;
    const struct {
        int32_t nSpecular, nAngleTransparency;
        uint32_t nLights;
    } kCases[] = {{0, 0, 2}, {64, 0, 2}, {0, 90, 3}, {120, 40, 3}};
    for (const auto& c : kCases) {
        ASSERT_EQ(e->ops.pfnSetLights(e.get(), 0, c.nLights, lights), 0);
        VSLSurfaceRecord m{};
        m.nFlags = 0x1;
        m.nDiffuse = 256;
        m.nSpecular = c.nSpecular;
        m.nSharpness = 8;
        m.nAngleTransparency = c.nAngleTransparency;
        PolygonListVariedMesh mesh(300, &m);
        VSLPreparedPrimitive* whole =
            e->ops.pfnPreparePrimitive(e.get(), heap.get(), mesh.block.data());
        VSLPreparedPrimitive* ranged =
            e->ops.pfnPreparePrimitive(e.get(), heap.get(), mesh.block.data());
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(ranged, nullptr);
        ASSERT_EQ(e->ops.pfnShadePrimitive(e.get(), heap.get(), whole), whole);
        int nRuns = 0;
        ASSERT_EQ(vslShadePrimitiveInRanges(e.get(), heap.get(), ranged, PolygonListBackwardRanges,
                                            &nRuns),
                  ranged);
        EXPECT_EQ(nRuns, 1);
        EXPECT_EQ(ranged->nProjectedCount, whole->nProjectedCount);
        EXPECT_EQ(std::memcmp(ranged->pColors, whole->pColors, 300 * sizeof(VSLVertexColor)), 0)
            << "specular " << c.nSpecular << ", angle transparency " << c.nAngleTransparency;
        // Copied and lit in one pass.
        VSLPreparedPrimitive* onePass = vslPrepareAndShadeInRanges(
            e.get(), heap.get(), mesh.block.data(), PolygonListBackwardRanges, &nRuns);
        ASSERT_NE(onePass, nullptr);
        EXPECT_EQ(nRuns, 2);
        EXPECT_EQ(onePass->nProjectedCount, whole->nProjectedCount);
        EXPECT_EQ(std::memcmp(onePass->pColors, whole->pColors, 300 * sizeof(VSLVertexColor)), 0)
            << "one pass, specular " << c.nSpecular;
        EXPECT_EQ(std::memcmp(onePass->pPositions, whole->pPositions, 300 * sizeof(VSLPoint4)), 0);
        // The colours were lit at all.
        const auto* entries = reinterpret_cast<const VSLMeshRecord*>(mesh.block.data()) + 1;
        EXPECT_NE(std::memcmp(ranged->pColors, entries, 300 * sizeof(VSLVertexColor)), 0);
    }
    // An engine whose shading entry was replaced goes through it: no ranges.
    VSLSurfaceRecord m{};
    m.nFlags = 0x1;
    m.nDiffuse = 256;
    int nRuns = 0;
    static int s_nReplaced;
    s_nReplaced = 0;
    const PFN_VSL_RE_SHADE pfnOwn = e->ops.pfnShadePrimitive;
    e->ops.pfnShadePrimitive = [](VSLRenderEngine*, HVSLSTACKHEAP,
                                  VSLPreparedPrimitive* p) -> VSLPreparedPrimitive* {
        ++s_nReplaced;
        return p;
    };
    PolygonListVariedMesh mesh(30, &m);
    VSLPreparedPrimitive* p = e->ops.pfnPreparePrimitive(e.get(), heap.get(), mesh.block.data());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vslShadePrimitiveInRanges(e.get(), heap.get(), p, PolygonListBackwardRanges, &nRuns),
              p);
    EXPECT_EQ(s_nReplaced, 1);
    EXPECT_EQ(nRuns, 0);
    EXPECT_NE(vslPrepareAndShadeInRanges(e.get(), heap.get(), mesh.block.data(),
                                         PolygonListBackwardRanges, &nRuns),
              nullptr);
    EXPECT_EQ(s_nReplaced, 2);
    EXPECT_EQ(nRuns, 0);
    e->ops.pfnShadePrimitive = pfnOwn;
}

// Preparing a mesh with its vertex copies in ranges gives the record of the
// whole step: positions, normals, colour pairs (the record's or the
// material's), bounds and list; an engine whose preparation entry was
// replaced takes the entry itself.
TEST_P(PolygonListTest, PreparingInRangesGivesTheRecordOfTheWholeStep) {
    VSLSurfaceRecord m{};
    m.nFlags = 0x1;
    m.rgbColor1 = 0x00A0B0C0;
    m.rgbColor2 = 0x00010203;
    const uint32_t kKinds[] = {VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS | VSL_PRIMITIVE_COLORED,
                               VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS, VSL_PRIMITIVE_MESH};
    for (uint32_t nKind : kKinds) {
        PolygonListVariedMesh mesh(201, &m);
        reinterpret_cast<VSLMeshRecord*>(mesh.block.data())->nKind = nKind;
        VSLPreparedPrimitive* whole =
            e->ops.pfnPreparePrimitive(e.get(), heap.get(), mesh.block.data());
        int nRuns = 0;
        VSLPreparedPrimitive* ranged = vslPreparePrimitiveInRanges(
            e.get(), heap.get(), mesh.block.data(), PolygonListBackwardRanges, &nRuns);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(ranged, nullptr);
        EXPECT_EQ(nRuns, 1);
        ASSERT_EQ(ranged->nVertexCount, whole->nVertexCount);
        EXPECT_EQ(ranged->nKind, whole->nKind);
        EXPECT_EQ(std::memcmp(ranged->pPositions, whole->pPositions, 201 * sizeof(VSLPoint4)), 0);
        ASSERT_EQ(ranged->pNormals == nullptr, whole->pNormals == nullptr);
        if (whole->pNormals) {
            EXPECT_EQ(std::memcmp(ranged->pNormals, whole->pNormals, 201 * sizeof(VSLPoint4)), 0);
        }
        EXPECT_EQ(std::memcmp(ranged->pColors, whole->pColors, 201 * sizeof(VSLVertexColor)), 0)
            << std::hex << nKind;
        EXPECT_EQ(std::memcmp(ranged->centroid, whole->centroid, sizeof(whole->centroid)), 0);
        EXPECT_EQ(std::memcmp(ranged->pPolygonList, whole->pPolygonList, whole->pPolygonList[0]),
                  0);
        if (!(nKind & VSL_PRIMITIVE_COLORED)) {
            uint32_t c1 = 0;
            std::memcpy(&c1, ranged->pColors[200].c1, 4);
            EXPECT_EQ(c1, m.rgbColor1);
        }
    }
    static int s_nReplaced;
    s_nReplaced = 0;
    const PFN_VSL_RE_PREPARE pfnOwn = e->ops.pfnPreparePrimitive;
    e->ops.pfnPreparePrimitive = [](VSLRenderEngine*, HVSLSTACKHEAP,
                                    const void*) -> VSLPreparedPrimitive* {
        ++s_nReplaced;
        return nullptr;
    };
    PolygonListVariedMesh mesh(30, &m);
    int nRuns = 0;
    EXPECT_EQ(vslPreparePrimitiveInRanges(e.get(), heap.get(), mesh.block.data(),
                                          PolygonListBackwardRanges, &nRuns),
              nullptr);
    EXPECT_EQ(s_nReplaced, 1);
    EXPECT_EQ(nRuns, 0);
    e->ops.pfnPreparePrimitive = pfnOwn;
}

// A mesh lit per pixel (flag 0x4) takes its rows' normals from the
// rasteriser: the same triangle with its vertex normals facing the light or
// turned from it gives different pixels (a mesh lit per vertex leaves the
// normals out of the rows).
TEST_P(PolygonListTest, MeshesLitPerPixelGetTheirNormals) {
    if (!SSE())
        GTEST_SKIP() << "per-pixel lighting is the SSE set's";
    VSLLightEntry lights[2] = {};
    lights[0].nKind = VSL_LIGHT_AMBIENT;
    lights[0].color[0] = lights[0].color[1] = lights[0].color[2] = 20;
    lights[1].nKind = VSL_LIGHT_DIRECTIONAL;
    lights[1].color[0] = lights[1].color[1] = lights[1].color[2] = 250;
    lights[1].fIntensity = 1.0f;
    lights[1].vector[2] = 1.0f;
    ASSERT_EQ(e->ops.pfnSetLights(e.get(), 0, 2, lights), 0);
    VSLSurfaceRecord m{};
    m.nFlags = 0x4 | 0x1;
    m.nDiffuse = 256;
    uint32_t centre[2] = {};
    for (int nSide = 0; nSide < 2; ++nSide) {
        vslFillImage(target.get(), 0);
        vslFillImage(depth.get(), 0x7F000000);
        const V normal = nSide == 0 ? V{0, 0, -1} : V{0.8f, 0, -0.6f};
        Mesh mesh({{-2, -2, 5}, {2, -2, 5}, {0, 2, 5}}, normal, {{0, 1, 2}});
        mesh.get()->pMaterial = &m;
        // Grey lit colours, no added colour.
        auto* entries = reinterpret_cast<uint32_t*>(mesh.get() + 1);
        for (int i = 0; i < 3; ++i)
            entries[2 * i] = 0x00C0C0C0, entries[2 * i + 1] = 0;
        ASSERT_EQ(Draw(mesh.get()), 0);
        centre[nSide] = vslGetPixel(target.get(), 16, 16) & 0xFFFFFF;
    }
    EXPECT_NE(centre[0], centre[1]);
}

// Screen points made once for all bands (vslProjectMeshVertices) give the
// band engines the pixels, depths and polygon counts they draw without them:
// small triangles over the whole target and beyond its edges, polygons
// crossing the near plane (their near points marked), a pentagon. The plain
// set makes none.
TEST_P(PolygonListTest, PointsMadeOnceForAllBandsDrawTheSameBits) {
    std::vector<V> pos;
    std::vector<std::vector<uint32_t>> polys;
    // At depth 32 a view unit is a pixel (centre 16, 16, distance 32).
    for (int cy = 0; cy < 13; ++cy) {
        for (int cx = 0; cx < 13; ++cx) {
            const float x = -20.0f + 3.1f * float(cx), y = -20.0f + 3.2f * float(cy);
            const float z = 32.0f + float((cx + cy) % 5);
            const uint32_t b = uint32_t(pos.size());
            pos.push_back({x, y, z});
            pos.push_back({x + 2.6f, y + 0.4f, z + 0.5f});
            pos.push_back({x + 0.3f, y + 2.7f, z - 0.5f});
            polys.push_back({b, b + 1, b + 2});
        }
    }
    const uint32_t b = uint32_t(pos.size());
    AddAcrossNearPlane(pos, polys);
    pos.push_back({-6, 8, 30});
    pos.push_back({-2, 6, 30});
    pos.push_back({2, 8, 31});
    pos.push_back({1, 13, 31});
    pos.push_back({-5, 12, 30});
    polys.push_back({b + 3, b + 4, b + 5, b + 6, b + 7});
    VSLSurfaceRecord m{};
    Mesh mesh(pos, {0, 0, -1}, polys);
    mesh.get()->pMaterial = &m;
    VSLPreparedPrimitive* p = PrepareAndShade(mesh.get());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->pProjected, nullptr);
    auto drawBands = [&](bool bMadeOnce) {
        vslFillImage(target.get(), 0);
        vslFillImage(depth.get(), 0x7F000000);
        std::vector<VSLFloatPoint> points(p->nVertexCount);
        if (bMadeOnce) {
            EXPECT_EQ(vslProjectMeshVertices(e.get(), p, points.data(), 0, p->nVertexCount), SSE());
            p->pProjected = SSE() ? points.data() : nullptr;
        }
        Engine band;
        BandDraw r;
        for (int32_t top = 0; top < kSize; top += 5) {
            const VSLIntRect rows = {0, top, kSize - 1, std::min(top + 4, kSize - 1)};
            band->ops.pfnCloneState(band.get(), e.get(), &rows);
            if (band->ops.pfnSetUpPrimitiveDraw(band.get(), p) == 0)
                band->ops.pfnRunPrimitiveDraw(band.get());
            r.nCounted += band->nPolygonCounter;
        }
        p->pProjected = nullptr;
        ReadBack(r);
        return r;
    };
    const BandDraw plain = drawBands(false), once = drawBands(true);
    ExpectSameDraw(once, plain);
    if (SSE())
        EXPECT_EQ(plain.nCounted, 7u * uint32_t(polys.size()));
}

// Row masks of a mesh of triangles (a bit for each band that would not pass a
// polygon over) let each band engine step over the others' polygons: the
// pixels, depths and polygon counts are those of the walk over every
// polygon, with triangles across the near plane (drawn by every band) and
// beyond the target's edges.
TEST_P(PolygonListTest, RowMasksDrawTheBitsOfTheWholeWalk) {
    if (!SSE())
        GTEST_SKIP() << "the plain set makes no screen points";
    std::vector<V> pos;
    std::vector<std::vector<uint32_t>> polys;
    for (int cy = 0; cy < 14; ++cy) {
        for (int cx = 0; cx < 13; ++cx) {
            const float x = -20.0f + 3.1f * float(cx), y = -22.0f + 3.3f * float(cy);
            const float z = 32.0f + float((cx + 2 * cy) % 5);
            const uint32_t b = uint32_t(pos.size());
            pos.push_back({x, y, z});
            pos.push_back({x + 2.6f, y + 0.4f + float(cx % 3), z + 0.5f});
            pos.push_back({x + 0.3f, y + 2.7f, z - 0.5f});
            polys.push_back({b, b + 1, b + 2});
        }
    }
    AddAcrossNearPlane(pos, polys);
    VSLSurfaceRecord m{};
    Mesh mesh(pos, {0, 0, -1}, polys);
    mesh.get()->pMaterial = &m;
    VSLPreparedPrimitive* p = PrepareAndShade(mesh.get());
    ASSERT_NE(p, nullptr);
    std::vector<VSLFloatPoint> points(p->nVertexCount);
    ASSERT_TRUE(vslProjectMeshVertices(e.get(), p, points.data(), 0, p->nVertexCount));
    const int32_t kBand = 5;
    const uint32_t nBands = (kSize + kBand - 1) / kBand;
    // The masks from their definition: band i keeps a polygon unless every
    // point lies above its rows less 2 or every one below them plus 2.
    const uint32_t* list = p->pPolygonList;
    std::vector<uint32_t> masks(list[1], 0);
    uint32_t nShared = 0;
    for (uint32_t k = 0; k < list[1]; ++k) {
        const uint32_t* at = list + 2 + 4 * k;
        ASSERT_EQ(at[0], 3u);
        for (uint32_t i = 0; i < nBands; ++i) {
            const float fAbove = float(int32_t(i) * kBand - 2);
            const float fBelow = float(std::min(int32_t(i) * kBand + kBand - 1, kSize - 1) + 2);
            bool bAbove = true, bBelow = true;
            for (int j = 1; j <= 3; ++j) {
                bAbove = bAbove && points[at[j]].y < fAbove;
                bBelow = bBelow && points[at[j]].y > fBelow;
            }
            if (!bAbove && !bBelow)
                masks[k] |= 1u << i;
        }
        nShared += masks[k] != 0 && (masks[k] & (masks[k] - 1)) != 0;
    }
    EXPECT_GT(nShared, 0u);
    auto drawBands = [&](bool bMasks) {
        vslFillImage(target.get(), 0);
        vslFillImage(depth.get(), 0x7F000000);
        p->pProjected = points.data();
        p->pRowMasks = bMasks ? masks.data() : nullptr;
        Engine band;
        BandDraw r;
        for (uint32_t i = 0; i < nBands; ++i) {
            const int32_t top = int32_t(i) * kBand;
            const VSLIntRect rows = {0, top, kSize - 1, std::min(top + kBand - 1, kSize - 1)};
            band->ops.pfnCloneState(band.get(), e.get(), &rows);
            band->nRowMaskBit = 1u << i;
            if (band->ops.pfnSetUpPrimitiveDraw(band.get(), p) == 0)
                band->ops.pfnRunPrimitiveDraw(band.get());
            r.nCounted += band->nPolygonCounter;
        }
        p->pProjected = nullptr;
        p->pRowMasks = nullptr;
        ReadBack(r);
        return r;
    };
    const BandDraw whole = drawBands(false), masked = drawBands(true);
    ExpectSameDraw(masked, whole);
    EXPECT_EQ(whole.nCounted, nBands * uint32_t(polys.size()));
}

INSTANTIATE_TEST_SUITE_P(Sets, PolygonListTest, testing::ValuesIn(kProcessorSets), SetName);

}  // namespace

namespace {

TEST(NearClipTest, TriangleWithOneNearVertexBecomesAQuadrilateral) {
    const VSLPoint4 pos[3] = {{-1, -1, 5, 0}, {1, -1, 5, 0}, {0, 1, 0.5f, 0}};
    const VSLPoint4 nrm[3] = {{0, 0, -1, 0}, {0, 0, -1, 0}, {0, 1, 0, 0}};
    VSLVertexColor col[3] = {};
    std::memset(col[2].c1, 0xFF, 8);
    VSLPoint4 outPos[6], outNrm[6];
    VSLVertexColor outCol[6];
    // t = (5 - 1) / (5 - 0.5) for both crossings.
    const float t = 4.0f / 4.5f;
    ASSERT_EQ(VSLRender::ClipPolygonNearX87(1.0f, 3, pos, col, outPos, outCol), 4u);
    EXPECT_EQ(outPos[0].z, 1.0f);
    EXPECT_EQ(outPos[3].z, 1.0f);
    EXPECT_EQ(outPos[1].x, -1.0f);
    EXPECT_EQ(outPos[2].x, 1.0f);
    EXPECT_FLOAT_EQ(outPos[0].x, -1.0f + 1.0f * t);
    EXPECT_FLOAT_EQ(outPos[0].y, -1.0f + 2.0f * t);
    // k = round(256 t) = 228: 255 x 228 >> 8 = 227 in channels 0-2.
    EXPECT_EQ(outCol[0].c1[0], 227);
    EXPECT_EQ(outCol[0].c2[2], 227);
    EXPECT_EQ(outCol[1].c1[0], 0);
    ASSERT_EQ(VSLRender::ClipPolygonNearSSE(1.0f, 3, pos, nrm, col, outPos, outNrm, outCol), 4u);
    EXPECT_NEAR(outPos[0].z, 1.0f, 1e-6);
    EXPECT_NEAR(outPos[3].z, 1.0f, 1e-6);
    EXPECT_FLOAT_EQ(outNrm[0].y, t);
    // k = round(512 t) = 455: (255 x 128) x 455 >> 16 = 226 in every byte.
    EXPECT_EQ(outCol[0].c1[0], 226);
    EXPECT_EQ(outCol[0].c1[3], 226);
    EXPECT_EQ(outCol[3].c2[3], 226);
    // A vertex exactly at the near depth counts as inside: nothing is added.
    const VSLPoint4 onNear[3] = {{-1, -1, 1, 0}, {1, -1, 5, 0}, {0, 1, 5, 0}};
    EXPECT_EQ(VSLRender::ClipPolygonNearX87(1.0f, 3, onNear, col, outPos, outCol), 3u);
}

}  // namespace
