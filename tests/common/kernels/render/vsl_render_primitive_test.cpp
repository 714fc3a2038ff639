// Primitive preparation, culling, sorting, draw set-up and single polygons.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/kernels/render/vsl_render_engine.h"
#include "render_test_support.h"
#include "platform/core/address_sanitizer.h"

using namespace RenderTest;

namespace {

// Drives the render engine's function table on small hand-built records and checks what it
// prepares, culls, sorts and sets up, with the tests repeated for the processor sets in
// kProcessorSets. A record first goes through Prepare, which gives null when the primitive is
// dropped. A survivor can be sorted in a list, or shaded, set up for drawing and run, in that
// order. The fixture holds the engine, its target, the stack heap for prepared data and one
// material that the records point to, so a test changes the material before it prepares. Some
// expectations differ between the SSE sets and the others.
class PrimitiveTest : public testing::TestWithParam<ProcessorSet> {
protected:
    // Members are built in declaration order, so m_word takes the parameter's word before m_engine
    // exists. A failed attach is recorded as a test failure, but construction goes on.
    PrimitiveTest() : m_word(GetParam().nWord), m_target(320, 240) {
        // Centre and screen distance: a point (x, y, z) lands at column 160 + 256x/z, and at z =
        // 256 one unit is one pixel. The pixel and row numbers in the tests below follow from
        // this.
        const VSLViewRecord view{160, 120, 256};
        EXPECT_EQ(
            m_engine->ops.pfnAttachTarget(m_engine.get(), m_target.get(), nullptr, nullptr, &view),
            0);
        // Starting from zero render flags leaves the effective flags to the material until a test
        // sets its own.
        m_engine->ops.pfnSetRenderFlags(m_engine.get(), 0);
        m_material.nFlags = 0x1;
        m_material.rgbColor1 = 0x00000000;
        m_material.rgbColor2 = 0x00405060;
    }
    // Tests the parameter's bit rather than the engine, and picks the expectation where the SSE
    // sets cull or orient faces differently.
    bool IsSSE() const { return (GetParam().nWord & VSL_PROCESSOR_SSE) != 0; }
    VSLRenderEngine* E() { return m_engine.get(); }

    // A triangle or polygon record over the given positions.
    std::vector<uint8_t> Polygon(const std::vector<std::array<float, 3>>& pts, uint32_t nKind = 0) {
        // The vertices point into m_points, not into the returned bytes, so the next Polygon call
        // invalidates the positions of an earlier record. Prepare each record before building
        // another.
        m_points = pts;
        // The vertices follow the header in the same block, so the size depends on the vertex
        // count.
        std::vector<uint8_t> bytes(vslPrimitivePolygonBytes(pts.size()));
        auto* r = reinterpret_cast<VSLPrimitivePolygon*>(bytes.data());
        r->nKind = nKind;
        r->pMaterial = &m_material;
        r->nVertexCount = uint32_t(pts.size());
        for (size_t i = 0; i < pts.size(); ++i) {
            // Leaves every field but the position at its default; a test that wants normals adds
            // the pointers and the matching kind bit itself.
            r->vertices[i] = VSLPolygonVertex{};
            r->vertices[i].pPosition = m_points[i].data();
        }
        return bytes;
    }

    // The result is allocated on m_heap and the tests do not release it singly. Null covers both
    // culled primitives and records rejected as malformed.
    VSLPreparedPrimitive* Prepare(const void* r) {
        return E()->ops.pfnPreparePrimitive(E(), m_heap.get(), r);
    }

    ProcessorWord m_word;
    Engine m_engine;
    Image m_target;
    StackHeap m_heap;
    VSLSurfaceRecord m_material{};
    std::vector<std::array<float, 3>> m_points;
};

INSTANTIATE_TEST_SUITE_P(Sets, PrimitiveTest, testing::ValuesIn(kProcessorSets), SetName);

TEST_P(PrimitiveTest, PolygonGetsItsPlaneCentroidAndColours) {
    // A square facing the eye at z = 100, so the centroid depth and the plane's distance from the
    // origin are both 100. The plane's sign depends on the winding, hence the absolute values.
    auto rec = Polygon({{-10, -10, 100}, {10, -10, 100}, {10, 10, 100}, {-10, 10, 100}});
    VSLPreparedPrimitive* p = Prepare(rec.data());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nVertexCount, 4u);
    EXPECT_FLOAT_EQ(p->centroid[2], 100.0f);
    EXPECT_FLOAT_EQ(std::fabs(p->facePlane[2]), 1.0f);
    EXPECT_FLOAT_EQ(std::fabs(p->facePlane[3]), 100.0f);
    // The input has three floats per position; the prepared form has four, with the last one
    // cleared.
    EXPECT_EQ(p->pPositions[3].w, 0.0f);
    // The record carries no vertex colours, so the material's second colour is expected at the
    // vertex. It is copied out because the field is a byte array.
    uint32_t c2;
    std::memcpy(&c2, p->pColors[2].c2, 4);
    EXPECT_EQ(c2, 0x00405060u);
    // Effective flags: material flags through the engine's masks.
    EXPECT_EQ(p->nFlags, 0x1u);
}

TEST_P(PrimitiveTest, EffectiveFlagsAndTextureBits) {
    // Inputs are the material flags, the render flags and the record's kind; outputs are the
    // prepared flags and kind. The texture bits survive only if the material asks for mapping and
    // the record is textured. If either is missing, both the 0x1000 flag and the kind bit are
    // dropped.
    struct Case {
        uint32_t nMaterial, nRender, nKind, nFlags, nKindOut;
    };
    const Case cases[] = {
        {0x00000001, 0, 0, 0x00000001, 0},
        {0x00000000, 0x04, 0, 0x00000000, 0},             // low byte 0 stays 0
        {0x00000001, 0x04, 0, 0x00000005, 0},             // or-mask
        {0x00000471, 0, 0, 0x00000001, 0},                // and-mask: 0x400 and ray bits
        {0x00001001, 0, 0, 0x00000001, 0},                // texture mapping without 0x2
        {0x00000001, 0, VSL_PRIMITIVE_TEXTURED, 0x1, 0},  // 0x2 without texture mapping
        {0x00001001, 0, VSL_PRIMITIVE_TEXTURED, 0x1001, VSL_PRIMITIVE_TEXTURED},
    };
    for (const Case& c : cases) {
        // Both settings are read through the engine at preparation, so they have to be in place
        // before Prepare runs.
        m_material.nFlags = c.nMaterial;
        E()->ops.pfnSetRenderFlags(E(), c.nRender);
        auto rec = Polygon({{-10, -10, 100}, {10, -10, 100}, {0, 10, 100}}, c.nKind);
        VSLPreparedPrimitive* p = Prepare(rec.data());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nFlags, c.nFlags) << std::hex << c.nMaterial;
        EXPECT_EQ(p->nKind, c.nKindOut) << std::hex << c.nMaterial;
    }
}

TEST_P(PrimitiveTest, GivenNormalsDecideTheFacing) {
    // Both windings of one triangle, with vertex normals away from the eye
    // (+z, a back face) and toward it (-z).
    m_material.nFlags = 0x1 | VSL_MATERIAL_ONE_SIDED;
    const std::vector<std::array<float, 3>> windings[2] = {
        {{-10, -10, 100}, {10, -10, 100}, {0, 10, 100}},
        {{-10, -10, 100}, {0, 10, 100}, {10, -10, 100}}};
    // Length 2 rather than 1, so that the check on the prepared normal also proves the
    // normalisation.
    for (float nz : {2.0f, -2.0f}) {
        const float normal[3] = {0, 0, nz};
        // The result has to be the same for both windings, which shows that the given normals and
        // not the vertex order decide the facing.
        for (const auto& w : windings) {
            auto rec = Polygon(w, VSL_PRIMITIVE_NORMALS);
            auto* r = reinterpret_cast<VSLPrimitivePolygon*>(rec.data());
            for (uint32_t i = 0; i < 3; ++i)
                r->vertices[i].pNormal = normal;
            VSLPreparedPrimitive* p = Prepare(rec.data());
            // The SSE sets keep this back face even though the material is one-sided, so only the
            // other sets expect null.
            if (!IsSSE() && nz > 0) {
                EXPECT_EQ(p, nullptr);  // back face of a one-sided material
                continue;
            }
            ASSERT_NE(p, nullptr);
            EXPECT_FLOAT_EQ(p->pNormals[1].z, nz / 2);  // normalised
            if (IsSSE()) {  // the plane faces the way vertex 0's normal does
                EXPECT_EQ(p->facePlane[2] > 0, nz > 0);
            }
        }
    }
}

TEST_P(PrimitiveTest, DegenerateAndEdgeOnPolygonsAreCulled) {
    // Three points on one line span no area, so no plane normal can be formed.
    auto collinear = Polygon({{0, 0, 50}, {1, 1, 50}, {2, 2, 50}});
    EXPECT_EQ(Prepare(collinear.data()), nullptr);
    auto edgeOn = Polygon({{0, -5, 40}, {0, 5, 40}, {0, 5, 60}});  // the eye lies in x = 0
    EXPECT_EQ(Prepare(edgeOn.data()), nullptr);
    // Plane at 0.02 times the centroid's distance: culled on the plain set only.
    const float d = 0.02f * 100.0f;
    // The plane is x = 2 and the centroid is (2, 0, 100), so the plane lies 2 from the eye against
    // a centroid distance of about 100: a ratio of 0.02.
    auto grazing = Polygon({{d, -50, 50}, {d, 50, 100}, {d, 0, 150}});
    EXPECT_EQ(Prepare(grazing.data()) == nullptr, !IsSSE());
    auto fewer = Polygon({{0, 0, 50}, {1, 0, 50}});
    EXPECT_EQ(Prepare(fewer.data()), nullptr);
}

TEST_P(PrimitiveTest, CullingGivesTheStackHeapBack) {
    if (Platform::kAddressSanitizer && Platform::EngineHeapVisibleToSanitizer()) {
        // Each block is then one of the C allocator: the stack heap's own
        // chunks are seen with QGX_ENGINE_HEAP=real.
        GTEST_SKIP() << "the stack heap's own chunks are used with QGX_ENGINE_HEAP=real";
    }
    auto collinear = Polygon({{0, 0, 50}, {1, 1, 50}, {2, 2, 50}});
    // Allocating and leaving at once reads the heap's current top. If the culled primitive left
    // anything behind, the second allocation would come out at a different address.
    void* before = vslStackHeapAllocate(m_heap.get(), 16);
    vslStackHeapLeave(m_heap.get(), before);
    EXPECT_EQ(Prepare(collinear.data()), nullptr);
    void* after = vslStackHeapAllocate(m_heap.get(), 16);
    EXPECT_EQ(before, after);
}

struct MeshBuffer {
    std::vector<uint8_t> bytes;
    // Recomputed from the vector on each call, so it stays right when the buffer is moved; a
    // pointer kept across a resize would not.
    VSLMeshRecord* record() { return reinterpret_cast<VSLMeshRecord*>(bytes.data()); }
};

// Builds one block holding the record, then 8 bytes of vertex colour per point, then the polygon
// list. The points and the material are referenced, not copied, so they must outlive the record's
// use. A non-zero nListBytes replaces the list's stated size without changing the real one, to
// fake a truncated list.
MeshBuffer Mesh(const VSLSurfaceRecord* m, const std::vector<VSLPoint4>& pts,
                const std::vector<std::vector<uint32_t>>& polys, uint32_t nListBytes = 0) {
    // Word 0 is the list's size in bytes and word 1 the polygon count; each polygon follows as its
    // vertex count and indices. For {{0, 1, 2}} the list is 24, 1, 3, 0, 1, 2.
    std::vector<uint32_t> list{0, uint32_t(polys.size())};
    for (const auto& p : polys) {
        list.push_back(uint32_t(p.size()));
        list.insert(list.end(), p.begin(), p.end());
    }
    // Filled in last because the size includes the two header words and is known only once all
    // polygons are appended.
    list[0] = nListBytes ? nListBytes : uint32_t(list.size() * 4);
    MeshBuffer b;
    // Resizing zero-fills the block, so the vertex colours and any record field not set below are
    // zero.
    b.bytes.resize(sizeof(VSLMeshRecord) + pts.size() * 8 + list.size() * 4);
    auto* r = b.record();
    r->nKind = VSL_PRIMITIVE_MESH;
    r->pMaterial = m;
    r->nVertexCount = uint32_t(pts.size());
    r->pPositions = pts.data();
    std::memcpy(b.bytes.data() + sizeof(VSLMeshRecord) + pts.size() * 8, list.data(),
                list.size() * 4);
    return b;
}

TEST_P(PrimitiveTest, MeshBoundsAndCulling) {
    // The w of 9 is deliberate junk: the prepared copy must clear it. The depths 10, 12 and 14
    // give a centroid depth of 12.
    const std::vector<VSLPoint4> pts = {{-1, -1, 10, 9}, {1, -1, 12, 9}, {0, 2, 14, 9}};
    auto mesh = Mesh(&m_material, pts, {{0, 1, 2}});
    VSLPreparedPrimitive* p = Prepare(mesh.record());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->boxMin[2], 10.0f);
    EXPECT_EQ(p->boxMax[1], 2.0f);
    EXPECT_FLOAT_EQ(p->centroid[2], 12.0f);
    EXPECT_EQ(p->pPositions[1].w, 0.0f);
    EXPECT_EQ(p->pPolygonList[1], 1u);

    // The mesh spans depths 10 to 14, so a far limit of 9 excludes it all, as does the near limit
    // of 15 further down.
    E()->ops.pfnSetDepthRange(E(), 1.0f, 9.0f);  // wholly beyond far
    EXPECT_EQ(Prepare(mesh.record()), nullptr);
    E()->ops.pfnSetDepthRange(E(), 15.0f, 100.0f);  // wholly nearer than near
    EXPECT_EQ(Prepare(mesh.record()), nullptr);
    // Restores a range that contains depth 10, so that the next mesh can be culled only for its
    // sideways position.
    E()->ops.pfnSetDepthRange(E(), 1.0f, 100.0f);
    // At x = 100 and z = 10 the column is 160 + 100 * 256 / 10 = 2720, far beyond the 320-pixel
    // target.
    const std::vector<VSLPoint4> right = {{100, 0, 10, 0}, {101, 0, 10, 0}, {100, 1, 10, 0}};
    auto off = Mesh(&m_material, right, {{0, 1, 2}});
    EXPECT_EQ(Prepare(off.record()), nullptr);  // projected right of the clip
}

TEST_P(PrimitiveTest, MeshIndicesAndCountsAreValidated) {
    const std::vector<VSLPoint4> pts = {{-1, -1, 10, 0}, {1, -1, 12, 0}, {0, 2, 14, 0}};
    // Three vertices allow indices 0 to 2, so 3 is the first one out of range.
    auto badIndex = Mesh(&m_material, pts, {{0, 1, 3}});
    EXPECT_EQ(Prepare(badIndex.record()), nullptr);
    // One triangle needs 6 words, or 24 bytes. The stated 16 end after the first index, though the
    // buffer itself holds the whole list.
    auto shortList = Mesh(&m_material, pts, {{0, 1, 2}}, 16);  // size covers 4 words only
    EXPECT_EQ(Prepare(shortList.record()), nullptr);
    auto fewVertices = Mesh(&m_material, {pts[0], pts[1]}, {{0, 1}});
    EXPECT_EQ(Prepare(fewVertices.record()), nullptr);
    // Two polygons may share the same vertices in opposite order; this also shows that the
    // rejections above come from the bad data.
    auto ok = Mesh(&m_material, pts, {{0, 1, 2}, {2, 1, 0}});
    EXPECT_NE(Prepare(ok.record()), nullptr);
}

TEST_P(PrimitiveTest, SpriteOutsideTheDepthRangeIsCulled) {
    const float centre[3] = {0, 0, 50};
    // The third component is the depth used for the range test: the centre stays at 50 while 0.5
    // here gets the sprite culled.
    float size[3] = {10, 20, 0.5f};
    VSLSpriteRecord s{};
    s.nKind = VSL_PRIMITIVE_SPRITE;
    s.pMaterial = &m_material;
    s.pCentre = centre;
    s.pSize = size;
    EXPECT_EQ(Prepare(&s), nullptr);  // depth below near
    // The record points at this array, so changing it here changes the sprite without touching the
    // record.
    size[2] = 50;
    VSLPreparedPrimitive* p = Prepare(&s);
    ASSERT_NE(p, nullptr);
    // Size scales by screen distance over depth: 10 * 256 / 50 = 51.2 pixels wide and 102.4 high.
    EXPECT_FLOAT_EQ(p->spriteSize[0], 10 * 256 / 50.0f);
    EXPECT_FLOAT_EQ(p->spriteSize[1], 20 * 256 / 50.0f);
    // Without a texture the draw set-up answers 3.
    ASSERT_NE(E()->ops.pfnShadePrimitive(E(), m_heap.get(), p), nullptr);
    // A set-up that fails leaves nothing to run, and the run reports that with 1 rather than
    // drawing.
    EXPECT_EQ(E()->ops.pfnSetUpPrimitiveDraw(E(), p), 3);
    EXPECT_EQ(E()->ops.pfnRunPrimitiveDraw(E()), 1);
}

TEST_P(PrimitiveTest, SpriteDrawsThroughThe2DEngine) {
    Image tex(8, 8);
    vslFillImage(tex.get(), 0xFF00FF00);
    const float centre[3] = {0, 0, 256};
    // Depth equals the screen distance, so the scale is 1 and the sprite covers exactly 8 x 8
    // pixels.
    const float size[3] = {8, 8, 256};
    VSLSpriteRecord s{};
    s.nKind = VSL_PRIMITIVE_SPRITE;
    s.pMaterial = &m_material;
    s.pCentre = centre;
    s.pSize = size;
    // An anchor of one half puts the sprite's middle, not its corner, on the projected centre at
    // (160, 120).
    s.anchor[0] = s.anchor[1] = 0.5f;
    s.pTexture = tex.get();
    VSLPreparedPrimitive* p = Prepare(&s);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(E()->ops.pfnShadePrimitive(E(), m_heap.get(), p), nullptr);
    EXPECT_EQ(E()->ops.pfnSetUpPrimitiveDraw(E(), p), 0);
    EXPECT_EQ(E()->ops.pfnRunPrimitiveDraw(E()), 0);
    EXPECT_EQ(vslGetPixel(m_target.get(), 160, 120), 0xFF00FF00u);
    // 8 x 8 at the screen distance, its middle on the centre: columns 156 to 163.
    for (int x : {156, 163})
        EXPECT_EQ(vslGetPixel(m_target.get(), x, 120), 0xFF00FF00u) << x;
    // Columns 155 and 164, just outside the edges, are left unchecked.
    for (int x : {154, 165})
        EXPECT_EQ(vslGetPixel(m_target.get(), x, 120), 0u) << x;
}

TEST_P(PrimitiveTest, PlaneGetsItsUnitPlane) {
    // u x v is (0, -2, 0), which normalises to (0, -1, 0). With the point at y = 10 the fourth
    // term must be 10 for the plane equation to give zero there.
    const float a[3] = {0, 10, 0}, u[3] = {1, 0, 0}, v[3] = {0, 0, 2};
    VSLPlaneRecord r{};
    r.nKind = VSL_PRIMITIVE_PLANE;
    r.pMaterial = &m_material;
    r.pPoint = a;
    r.pU = u;
    r.pV = v;
    VSLPreparedPrimitive* p = Prepare(&r);
    ASSERT_NE(p, nullptr);
    // The material's 0x1 does not carry over to a plane; its effective flags are zero.
    EXPECT_EQ(p->nFlags, 0u);
    EXPECT_FLOAT_EQ(p->facePlane[1], -1.0f);
    EXPECT_FLOAT_EQ(p->facePlane[3], 10.0f);
}

TEST_P(PrimitiveTest, SortPutsOpaqueFirstFarthestFirst) {
    auto near10 = Polygon({{-1, -1, 10}, {1, -1, 10}, {0, 1, 10}});
    VSLPreparedPrimitive* a = Prepare(near10.data());
    auto far20 = Polygon({{-1, -1, 20}, {1, -1, 20}, {0, 1, 20}});
    VSLPreparedPrimitive* b = Prepare(far20.data());
    auto blended5 = Polygon({{-1, -1, 5}, {1, -1, 5}, {0, 1, 5}});
    VSLPreparedPrimitive* c = Prepare(blended5.data());
    ASSERT_TRUE(a && b && c);
    // Set on the prepared primitive, since the shared material would affect the others too. Any
    // sort by depth alone would put this one at depth 5 after the rest anyway, but the null
    // entry's place shows the group boundary.
    c->nTransparency = 128;
    const float pa[3] = {0, 0, 0}, pu[3] = {1, 0, 0}, pv[3] = {0, 0, 1};
    VSLPlaneRecord plane{};
    plane.nKind = VSL_PRIMITIVE_PLANE;
    plane.pMaterial = &m_material;
    plane.pPoint = pa, plane.pU = pu, plane.pV = pv;
    VSLPreparedPrimitive* d = Prepare(&plane);
    ASSERT_NE(d, nullptr);
    // Starts out of order, with a null in the middle, so each entry's final place has to come from
    // the sort.
    VSLPreparedPrimitive* list[] = {c, nullptr, a, b, d};
    EXPECT_EQ(E()->ops.pfnSortPrimitives(E(), list, 5, 3), 0);
    EXPECT_EQ(list[0], d);  // a plane sorts before everything in its group
    EXPECT_EQ(list[1], b);
    EXPECT_EQ(list[2], a);
    EXPECT_EQ(list[3], nullptr);  // null entries leave the opaque group at its end
    EXPECT_EQ(list[4], c);
}

TEST_P(PrimitiveTest, SortReordersMeshPolygonsFarthestFirst) {
    const std::vector<VSLPoint4> pts = {{-1, -1, 10, 0}, {1, -1, 10, 0}, {0, 1, 10, 0},
                                        {-1, -1, 30, 0}, {1, -1, 30, 0}, {0, 1, 30, 0}};
    auto mesh = Mesh(&m_material, pts, {{0, 1, 2}, {3, 4, 5}});
    VSLPreparedPrimitive* p = Prepare(mesh.record());
    ASSERT_NE(p, nullptr);
    // A list of one leaves nothing to reorder between primitives, so the change seen is inside the
    // mesh.
    VSLPreparedPrimitive* list[] = {p};
    E()->ops.pfnSortPrimitives(E(), list, 1, 3);
    // The list is 40, 2, 3, i, i, i, 3, i, i, i, so words 3 and 7 are the first indices of the two
    // polygons. The triangle at depth 30 moves ahead of the one at 10.
    EXPECT_EQ(p->pPolygonList[3], 3u);
    EXPECT_EQ(p->pPolygonList[7], 0u);
}

TEST_P(PrimitiveTest, LentMeshArraysAreUsedInPlaceWithTheCopiesResults) {
    // Every w is already 0. Copied positions get theirs cleared while lent ones are used as they
    // stand, so other values would break the bytewise comparisons.
    const std::vector<VSLPoint4> pts = {{-1, -1, 10, 0}, {1, -1, 10, 0}, {0, 1, 10, 0},
                                        {-1, -1, 30, 0}, {1, -1, 30, 0}, {0, 1, 30, 0}};
    const std::vector<VSLPoint4> nrm = {{0, 0, -1, 0}, {0.6f, 0, -0.8f, 0},  {0, 0.6f, -0.8f, 0},
                                        {0, 0, -1, 0}, {-0.6f, 0, -0.8f, 0}, {0, -0.6f, -0.8f, 0}};
    auto copied = Mesh(&m_material, pts, {{0, 1, 2}, {3, 4, 5}});
    auto lent = Mesh(&m_material, pts, {{0, 1, 2}, {3, 4, 5}});
    // Both meshes share the same normals and points and differ only in the lent bit set after this
    // loop.
    for (MeshBuffer* b : {&copied, &lent}) {
        b->record()->nKind |= VSL_PRIMITIVE_NORMALS;
        b->record()->pNormals = nrm.data();
    }
    lent.record()->nKind |= VSL_PRIMITIVE_LENT_ARRAYS;
    VSLPreparedPrimitive* a = Prepare(copied.record());
    VSLPreparedPrimitive* b = Prepare(lent.record());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->pPositions, pts.data());
    EXPECT_EQ(b->pPositions, pts.data());
    EXPECT_EQ(b->pNormals, nrm.data());
    const auto* list = reinterpret_cast<const uint32_t*>(lent.bytes.data() + sizeof(VSLMeshRecord) +
                                                         pts.size() * 8);
    EXPECT_EQ(b->pPolygonList, list);
    // The colours start right after the record, so lending covers them as well as the separately
    // held positions and normals.
    EXPECT_EQ(b->pColors, reinterpret_cast<const VSLVertexColor*>(lent.record() + 1));
    // The lent bit must leave no difference in the prepared kind.
    EXPECT_EQ(a->nKind, b->nKind);
    EXPECT_EQ(a->nVertexCount, b->nVertexCount);
    EXPECT_EQ(std::memcmp(a->pPositions, b->pPositions, pts.size() * 16), 0);
    EXPECT_EQ(std::memcmp(a->pNormals, b->pNormals, pts.size() * 16), 0);
    EXPECT_EQ(std::memcmp(a->pColors, b->pColors, pts.size() * 8), 0);
    EXPECT_EQ(std::memcmp(a->boxMin, b->boxMin, sizeof(a->boxMin)), 0);
    EXPECT_EQ(std::memcmp(a->centroid, b->centroid, sizeof(a->centroid)), 0);
    // Ten words are the whole list: two header words and four for each of the two triangles.
    EXPECT_EQ(std::memcmp(a->pPolygonList, b->pPolygonList, 10 * 4), 0);
    // A depth sort rewrites the lent list where it is, as it does the copy.
    VSLPreparedPrimitive* both[] = {a, b};
    E()->ops.pfnSortPrimitives(E(), both, 2, 3);
    EXPECT_EQ(list[3], 3u);
    EXPECT_EQ(std::memcmp(a->pPolygonList, b->pPolygonList, 10 * 4), 0);
}

TEST_P(PrimitiveTest, MeshDrawChoosesTheTexturePairByDistance) {
    Image nearTex(4, 4), farTex(2, 2);
    // Mapping must be on in the material and the textured bit set on the mesh, or the texture is
    // dropped during preparation.
    m_material.nFlags = 0x1 | VSL_MATERIAL_TEXTURE_MAPPING;
    m_material.pNearTexture = nearTex.get();
    m_material.pFarTexture = farTex.get();
    // The two meshes lie at depths 10 and 30, one on each side of this distance, so each texture
    // of the pair is chosen once.
    m_material.fSwitchDistance = 20.0f;
    m_material.fLevelExponent = 2.7f;
    const std::vector<VSLPoint4> close = {{-1, -1, 10, 0}, {1, -1, 10, 0}, {0, 1, 10, 0}};
    const std::vector<VSLPoint4> distant = {{-1, -1, 30, 0}, {1, -1, 30, 0}, {0, 1, 30, 0}};
    struct Case {
        const std::vector<VSLPoint4>* pPoints;
        VSLImageInfo* pTexture;
        float fScale;
    };
    for (const Case& c : {Case{&close, nearTex.get(), 1.0f}, Case{&distant, farTex.get(), 4.0f}}) {
        auto mesh = Mesh(&m_material, *c.pPoints, {{0, 1, 2}});
        mesh.record()->nKind |= VSL_PRIMITIVE_TEXTURED;
        VSLPreparedPrimitive* p = Prepare(mesh.record());
        ASSERT_NE(p, nullptr);
        ASSERT_NE(E()->ops.pfnShadePrimitive(E(), m_heap.get(), p), nullptr);
        EXPECT_EQ(E()->ops.pfnSetUpPrimitiveDraw(E(), p), 0);
        EXPECT_EQ(E()->pDrawTexture, c.pTexture);
        EXPECT_EQ(E()->fLevelScale, c.fScale);
        // Scales 1 and 4 have exact reciprocals in floating point, so plain equality is enough.
        EXPECT_EQ(E()->fInverseLevelScale, 1.0f / c.fScale);
    }
}

TEST_P(PrimitiveTest, PolygonSetUpRasterisesIntoTheSpanBuffer) {
    // At the screen distance the corners fall 10 pixels from the centre, so the edges are at rows
    // 110 and 130. The bounds below allow one row of rounding on each side.
    auto rec = Polygon({{-10, -10, 256}, {10, -10, 256}, {10, 10, 256}, {-10, 10, 256}});
    VSLPreparedPrimitive* p = Prepare(rec.data());
    ASSERT_NE(p, nullptr);
    ASSERT_NE(E()->ops.pfnShadePrimitive(E(), m_heap.get(), p), nullptr);
    EXPECT_EQ(E()->ops.pfnSetUpPrimitiveDraw(E(), p), 0);
    ASSERT_NE(E()->pDrawSpans, nullptr);
    EXPECT_GE(E()->pDrawSpans->nFirstRow, 109);
    EXPECT_LE(E()->pDrawSpans->nLastRow, 131);
    EXPECT_EQ(E()->ops.pfnRunPrimitiveDraw(E()), 0);
}

// This entry point takes no heap from the caller; the engine makes its own and keeps it in
// hPolygonHeap.
TEST_P(PrimitiveTest, DrawPolygonRecordCullsAndOwnsItsHeap) {
    VSLPolygonRecord r{};
    const VSLPoint4 v[3] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 2, 0, 0}};  // collinear
    r.nFlags = VSL_POLYGON_AT_SCREEN;
    r.nVertexCount = 3;
    r.pVertices = v;
    // A degenerate polygon counts as success with nothing to draw, and so does the run that
    // follows, unlike the sprite without a texture.
    EXPECT_EQ(E()->ops.pfnDrawPolygonRecord(E(), &r), 0);
    EXPECT_NE(E()->hPolygonHeap, nullptr);
    EXPECT_EQ(E()->ops.pfnRunPrimitiveDraw(E()), 0);
    // Texture-point form without points: the whole texture at its own size.
    Image tex(16, 8);
    // Clears the vertices and count of the first record, so the shape can come only from the
    // texture and the translation.
    r = VSLPolygonRecord{};
    r.nFlags = VSL_POLYGON_TEXTURE_POINTS | VSL_POLYGON_AT_SCREEN;
    r.pTexture = tex.get();
    r.translation[0] = 20;
    r.translation[1] = 30;
    EXPECT_EQ(E()->ops.pfnDrawPolygonRecord(E(), &r), 0);
    ASSERT_NE(E()->pDrawSpans, nullptr);
    EXPECT_EQ(E()->pDrawSpans->nFirstRow, 31);  // rows strictly below the top edge at y 30
    // The texture is 8 rows high, so from the top edge at 30 it ends at 38 and the last row may be
    // at most 37.
    EXPECT_LE(E()->pDrawSpans->nLastRow, 37);
}

TEST_P(PrimitiveTest, DrawSetUpGivesTheRasteriserColoursAndNormals) {
    const VSLPoint4 v[3] = {{-20, -20, 0, 0}, {20, -20, 0, 0}, {0, 20, 0, 0}};
    VSLVertexColor colors[3];
    // All vertices get the same colours, so interpolation along the edges and across rows must
    // return them unchanged.
    for (auto& c : colors) {
        const uint8_t c1[4] = {1, 2, 3, 0}, c2[4] = {0x60, 0x50, 0x40, 0};
        std::memcpy(c.c1, c1, 4);
        std::memcpy(c.c2, c2, 4);
    }
    VSLPolygonRecord r{};
    r.nFlags = VSL_POLYGON_AT_SCREEN;
    r.nVertexCount = 3;
    r.pVertices = v;
    r.pVertexColors = colors;
    EXPECT_EQ(E()->ops.pfnDrawPolygonRecord(E(), &r), 0);
    ASSERT_NE(E()->pDrawSpans, nullptr);
    const VSLSpanList* list = E()->pDrawSpans;
    // Records count from nFirstRow, so half the row span indexes the middle row, away from the tip
    // and the base.
    const VSLSpanRecord& mid = list->records[(list->nLastRow - list->nFirstRow) / 2];
    const uint8_t expected[3] = {1, 2, 3};
    // Each edge stores the first colour in bytes 0 to 3 and the second from byte 4. Only three
    // bytes of each are compared.
    EXPECT_EQ(std::memcmp(mid.leftColors, expected, 3), 0);
    EXPECT_EQ(std::memcmp(mid.rightColors + 4, colors[0].c2, 3), 0);
    // Edge normals are checked for the SSE sets only; the sign depends on the facing, so the
    // magnitude is compared.
    if (IsSSE()) {
        // The face normal (0, 0, -1) of every vertex, x 16384.
        EXPECT_EQ(std::abs(mid.leftNormal[2]), 16384);
        EXPECT_EQ(std::abs(mid.rightNormal[2]), 16384);
    }
}

}  // namespace
