// The collision test object: building from mesh and polygon records, the
// bounding volumes, and the three queries on a unit cube, in both operation
// sets, with a double-precision reference of the same formulas.
#include "common/kernels/render/vsl_collision.h"
#include "common/kernels/render/vsl_collision_internal.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/vsl_processor.h"
#include "platform/core/cpu.h"
#include "support/processor_word.h"

namespace {

// Checks the collision object against hand-worked cases and two reference scans, once per
// operation set. The fixture puts the processor word and register width in force before a test
// body creates its Mesh, because the object picks its query functions at creation. Record builders
// lay out meshes and polygons in memory, Build turns them into triangles, and the queries go
// through the object's function pointers. One reference recomputes the formulas in double
// precision with a tolerance; the other repeats the SSE arithmetic in sequence and expects equal
// bits.
struct ProcessorSet {
    const char* pName;
    uint32_t nWord;
    bool bWide;  // 256-bit segment queries where the processor has AVX2
};

// The entry without wide registers turns them off explicitly, so the narrow SSE query is also
// tested on a processor that has AVX2.
const ProcessorSet kSets[] = {
    {"plain", 0, false},
    {"sse", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2, false},
    {"sse_wide", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2, true},
};

// Chooses the register width of the objects made in its lifetime.
class WideRegisters {
public:
    // The setter hands back the previous choice, which the destructor restores. Nested guards
    // therefore unwind correctly as long as they end in reverse order.
    explicit WideRegisters(bool bUse) : m_bSaved(vslSetCollisionWideRegisters(bUse)) {}
    ~WideRegisters() { vslSetCollisionWideRegisters(m_bSaved); }
    WideRegisters(const WideRegisters&) = delete;
    WideRegisters& operator=(const WideRegisters&) = delete;

private:
    bool m_bSaved;
};

using V3 = std::array<float, 3>;

// A mesh record with its per-vertex entries and polygon list in one block.
class MeshRecord {
public:
    MeshRecord(const std::vector<V3>& points, const std::vector<std::vector<uint32_t>>& polygons,
               const std::vector<V3>* pNormals = nullptr) {
        for (const V3& p : points)
            m_positions.push_back({p[0], p[1], p[2], 1.0f});
        if (pNormals)
            for (const V3& n : *pNormals)
                m_normals.push_back({n[0], n[1], n[2], 0.0f});
        // The first word is a placeholder for the list's size in bytes, known once all polygons
        // are in. A single triangle 0-1-2 gives {24, 1, 3, 0, 1, 2}: six words of four bytes, one
        // polygon, three indices.
        std::vector<uint32_t> list = {0, uint32_t(polygons.size())};
        for (const auto& poly : polygons) {
            list.push_back(uint32_t(poly.size()));
            list.insert(list.end(), poly.begin(), poly.end());
        }
        list[0] = uint32_t(list.size() * 4);
        // The polygon list starts after the head and eight bytes for each vertex. For the cube
        // that is 64 bytes of entries, followed by 2 + 12 * 4 = 50 words of list.
        const size_t nHead = sizeof(VSLMeshRecord) + points.size() * 8;
        // The block is counted in 16-byte elements, so the byte total is rounded up to keep the
        // end of the list inside it.
        m_block.resize((nHead + list.size() * 4 + 15) / 16);
        auto* bytes = reinterpret_cast<uint8_t*>(m_block.data());
        VSLMeshRecord head{};
        head.nKind = VSL_PRIMITIVE_MESH | (pNormals ? VSL_PRIMITIVE_NORMALS : 0);
        head.nVertexCount = uint32_t(points.size());
        // The head points into the storage of the position and normal vectors, so they must be
        // complete before this and must not grow later.
        head.pPositions = m_positions.data();
        head.pNormals = pNormals ? m_normals.data() : nullptr;
        std::memcpy(bytes, &head, sizeof(head));
        std::memcpy(bytes + nHead, list.data(), list.size() * 4);
    }
    const void* get() const { return m_block.data(); }

private:
    std::vector<VSLPoint4> m_positions, m_normals;
    std::vector<VSLPoint4> m_block;
};

// A single-polygon record over caller-held points.
class PolygonRecord {
public:
    // The points are copied into the object first, so a braced list passed by a test may end with
    // the constructor call. The record then points at the copies and at the member normal, which
    // ties it to this object's address.
    PolygonRecord(const std::vector<V3>& points, const V3* pNormal = nullptr)
        : m_points(points), m_block((vslPrimitivePolygonBytes(points.size()) + 7) / 8) {
        if (pNormal)
            m_normal = *pNormal;
        auto* r = reinterpret_cast<VSLPrimitivePolygon*>(m_block.data());
        // The pointer to the normal is filled in for each vertex either way; this flag is what
        // declares the normals present. All vertices share the one normal.
        r->nKind = pNormal ? VSL_PRIMITIVE_NORMALS : 0;
        r->nVertexCount = uint32_t(points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            r->vertices[i].pPosition = m_points[i].data();
            r->vertices[i].pNormal = m_normal.data();
        }
    }
    const void* get() const { return m_block.data(); }

private:
    std::vector<V3> m_points;
    V3 m_normal{};
    std::vector<uint64_t> m_block;
};

// The unit cube [0, 1]^3: eight corners (bit 0 x, bit 1 y, bit 2 z) and
// twelve triangles wound so that their normals point outwards.
std::vector<V3> CubeCorners() {
    std::vector<V3> v;
    // Corner 5, for example, has bits 0 and 2 set and becomes (1, 0, 1).
    for (int i = 0; i < 8; ++i)
        v.push_back({float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
    return v;
}

std::vector<std::vector<uint32_t>> CubeTriangles() {
    // The corner order decides which way a face looks. For the first quad, the edges from 0 to 2
    // and from 0 to 3 are (0, 1, 0) and (1, 1, 0), whose cross product is (0, 0, -1), away from
    // the cube.
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    std::vector<std::vector<uint32_t>> tris;
    for (const auto& q : quads) {
        // Both triangles fan out from the quad's first corner and keep its winding: 0-2-3-1
        // becomes 0-2-3 and 0-3-1.
        tris.push_back({q[0], q[1], q[2]});
        tris.push_back({q[0], q[2], q[3]});
    }
    return tris;
}

// Owns one collision object and releases it through the object's own function pointer. Copying is
// disabled because two owners would release it twice.
class Mesh {
public:
    Mesh() : m_p(vslCreateCollisionMesh()) {}
    ~Mesh() {
        if (m_p)
            m_p->pfnRelease(m_p);
    }
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;
    VSLCollisionMesh* operator->() const { return m_p; }
    VSLCollisionMesh* get() const { return m_p; }
    // Passes on the build's status: the tests expect 0 for a finished build and 1 when the
    // triangle count does not fit.
    int32_t Build(std::vector<const void*> records) {
        return m_p->pfnBuild(m_p, records.data(), uint32_t(records.size()));
    }

private:
    VSLCollisionMesh* m_p;
};

// The guards are members, so they are set before the test body runs and end after the body's local
// objects are gone. Any Mesh made in a body therefore sees the chosen set, unless the body adds a
// guard of its own.
class CollisionTest : public testing::TestWithParam<ProcessorSet> {
protected:
    CollisionTest()
        : m_word(GetParam().nWord),
          m_wide(GetParam().bWide),
          m_cube(CubeCorners(), CubeTriangles()) {}
    // True for the narrow and the wide SSE entries alike.
    bool Sse() const { return GetParam().nWord != 0; }
    QgxTest::ProcessorWord m_word;
    WideRegisters m_wide;
    MeshRecord m_cube;
};

TEST_P(CollisionTest, CreatesAnEmptyObjectWithTheSetOfTheProcessor) {
    Mesh m;
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(m->nTriangleCount, 0u);
    EXPECT_EQ(m->pTriangles, nullptr);
    EXPECT_EQ(m->fSphereRadius, 0.0f);
    // The set is fixed at creation.
    Mesh other;
    {
        // The opposite choice of word makes a second object take the other set. The guard's scope
        // ends before the last comparison, which shows that objects made earlier kept their
        // functions.
        QgxTest::ProcessorWord flip(Sse() ? 0u : VSL_PROCESSOR_SSE);
        Mesh flipped;
        EXPECT_NE(flipped->pfnTestSphere, m->pfnTestSphere);
    }
    EXPECT_EQ(other->pfnTestSphere, m->pfnTestSphere);
    // The wide segment query only where the processor has AVX2.
    if (GetParam().bWide) {
        // Compares a narrow object with the wide one of the fixture. The equality between two
        // truth values checks both directions: different functions with AVX2, the same function
        // without it.
        WideRegisters narrow(false);
        Mesh n;
        EXPECT_EQ(n->pfnFindSegmentContact != m->pfnFindSegmentContact,
                  Platform::GetVectorExtensions().bAvx2);
    }
}

TEST_P(CollisionTest, BuildsTheCubeWithItsBoundingVolumes) {
    Mesh m;
    ASSERT_EQ(m.Build({m_cube.get()}), 0);
    ASSERT_EQ(m->nTriangleCount, 12u);
    if (Sse())
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m->pTriangles) % 16, 0u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(m->boundsMin[c], 0.0f);
        EXPECT_EQ(m->boundsMax[c], 1.0f);
        EXPECT_EQ(m->sphereCentre[c], 0.5f);
    }
    // Half the diagonal of the box, about 0.8660, enlarged by a thousandth to about 0.8669.
    EXPECT_FLOAT_EQ(m->fSphereRadius, float(std::sqrt(3.0) * 0.5 * 1.001));
    const VSLCollisionTriangle& t = m->pTriangles[0];  // corners 0, 2, 3 on z = 0
    EXPECT_FLOAT_EQ(t.normal[2], -1.0f);
    EXPECT_EQ(t.fNormalW, 0.0f);
    EXPECT_FLOAT_EQ(t.fEdge01, 1.0f);                   // |p0 - p1|
    EXPECT_FLOAT_EQ(t.fEdge21, 1.0f);                   // |p2 - p1|
    EXPECT_FLOAT_EQ(t.fEdge20, float(std::sqrt(2.0)));  // |p2 - p0|
    EXPECT_NEAR(t.fCos1, 0.0f, 1e-7);                   // right angle at p1
    EXPECT_FLOAT_EQ(t.fCos2, float(std::sqrt(0.5)));    // 45 degrees at p2
}

TEST_P(CollisionTest, TestSphereOnTheCubeCases) {
    Mesh m;
    ASSERT_EQ(m.Build({m_cube.get()}), 0);
    // Moving by k * diag along all three axes moves the centre exactly k away from the corner (1,
    // 1, 1), straight outwards. The last two cases use this: their centres lie 0.8660 + 0.25 =
    // 1.116 and 0.8660 + 0.35 = 1.216 from the cube's centre, on either side of the culling limit
    // 0.8669 + 0.3 = 1.167. Their distances to the face planes are about 0.144 and 0.202, both
    // below the radius 0.3.
    const float diag = 1.0f / std::sqrt(3.0f);
    struct Case {
        V3 centre;
        float r;
        int32_t expected;
    } cases[] = {
        {{0.5f, 0.5f, 0.5f}, 0.1f, -1},
        {{2.0f, 0.5f, 0.5f}, 0.1f, 0},
        {{1.05f, 0.5f, 0.5f}, 0.1f, -1},  // within r of the outside face plane
        {{0.5f, 0.5f, 1.2f}, 0.1f, 0},
        // Just outside the bounding sphere but within r of it: not culled,
        // and within r of the three corner planes.
        {{1 + 0.25f * diag, 1 + 0.25f * diag, 1 + 0.25f * diag}, 0.3f, -1},
        // Further out: culled by the bounding sphere although still within r
        // of every face plane.
        {{1 + 0.35f * diag, 1 + 0.35f * diag, 1 + 0.35f * diag}, 0.3f, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value that is neither answer, so a query that leaves the result unwritten
        // fails.
        int32_t result = 5;
        EXPECT_EQ(m->pfnTestSphere(m.get(), c.centre.data(), c.r, &result), 0);
        EXPECT_EQ(result, c.expected) << c.centre[0] << " " << c.centre[1] << " " << c.centre[2];
    }
}

TEST_P(CollisionTest, SphereContactReportsTheNearerParallelFaceAndReflects) {
    // Two faces parallel to z = 0, at z = 0 and z = 0.15, both facing up.
    const V3 up = {0, 0, 1};
    PolygonRecord low({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, &up);
    PolygonRecord high({{0, 0, 0.15f}, {1, 0, 0.15f}, {0, 1, 0.15f}}, &up);
    Mesh m;
    // The null entry between the two polygons must be passed over without ending the build.
    ASSERT_EQ(m.Build({low.get(), nullptr, high.get()}), 0);
    ASSERT_EQ(m->nTriangleCount, 2u);
    // The centre is 0.2 above the low face and 0.05 above the high one, so both are within the
    // radius 0.3. The low face is met first and has to give way to the nearer one.
    const V3 centre = {0.25f, 0.25f, 0.2f};
    V3 contact{}, normal{}, dir = {1, 0, -1};
    int32_t result = 0;
    m->pfnFindSphereContact(m.get(), centre.data(), 0.3f, &result, contact.data(), normal.data(),
                            dir.data());
    EXPECT_EQ(result, -1);
    EXPECT_FLOAT_EQ(contact[0], 0.25f);
    EXPECT_FLOAT_EQ(contact[1], 0.25f);
    EXPECT_NEAR(contact[2], 0.15f, 1e-6);
    EXPECT_EQ(normal, (V3{0, 0, 1}));
    // The reflection is d - 2 (d . n) n. With d = (1, 0, -1) and n = (0, 0, 1) the product is -1,
    // so 2 is added to z.
    EXPECT_EQ(dir, (V3{1, 0, 1}));
    // Far from both: nothing, and the direction stays.
    const V3 far = {0.25f, 0.25f, 0.9f};
    // The hit above overwrote the direction, so it is set again. The new centre is 0.9 and 0.75
    // from the faces, both beyond 0.3.
    dir = {1, 0, -1};
    m->pfnFindSphereContact(m.get(), far.data(), 0.3f, &result, nullptr, nullptr, dir.data());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dir, (V3{1, 0, -1}));
    // Null outputs are allowed on a hit.
    m->pfnFindSphereContact(m.get(), centre.data(), 0.3f, &result, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, -1);
}

TEST_P(CollisionTest, SegmentContactCases) {
    Mesh m;
    ASSERT_EQ(m.Build({m_cube.get()}), 0);
    struct Case {
        V3 a, b;
        int32_t expected;
        V3 contact, normal;
    } cases[] = {
        // Through the cube: the first crossing, at z = 0.
        {{0.5f, 0.5f, -1}, {0.5f, 0.5f, 2}, -1, {0.5f, 0.5f, 0}, {0, 0, -1}},
        // Backwards: the face at z = 1 first.
        {{0.5f, 0.5f, 2}, {0.5f, 0.5f, -1}, -1, {0.5f, 0.5f, 1}, {0, 0, 1}},
        // Ending exactly on the face (t = 1).
        {{0.25f, 0.5f, -1}, {0.25f, 0.5f, 0}, -1, {0.25f, 0.5f, 0}, {0, 0, -1}},
        // Ending short of it.
        {{0.25f, 0.5f, -1}, {0.25f, 0.5f, -0.01f}, 0, {}, {}},
        // Shorter than 1e-7.
        {{0.5f, 0.5f, 0}, {0.5f, 0.5f, 5e-8f}, 0, {}, {}},
        // Missing the bounding sphere.
        {{5, 5, -1}, {5, 5, 2}, 0, {}, {}},
        // Passing beside the cube within its bounding sphere.
        {{1.1f, 0.5f, -1}, {1.1f, 0.5f, 2}, 0, {}, {}},
    };
    // In the first case z runs from -1 to 2, so the planes z = 0 and z = 1 are crossed at
    // parameters 1/3 and 2/3, and the smaller one must win. The last case passes 0.6 from the
    // cube's centre, inside the radius of 0.8669, so it gets past the culling and has to be
    // refused by the triangles themselves.
    for (const Case& c : cases) {
        V3 contact{}, normal{}, reflected{};
        int32_t result = 7;
        EXPECT_EQ(m->pfnFindSegmentContact(m.get(), c.a.data(), c.b.data(), 0.0f, &result,
                                           contact.data(), normal.data(), reflected.data()),
                  0);
        // A wrong hit flag stops the test here, since the comparisons below depend on it.
        ASSERT_EQ(result, c.expected) << c.a[2] << " -> " << c.b[2];
        if (result) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(contact[k], c.contact[k], 1e-6);
                EXPECT_NEAR(normal[k], c.normal[k], 1e-6);
            }
            // The segment's direction reflected about the normal.
            const float d[3] = {c.b[0] - c.a[0], c.b[1] - c.a[1], c.b[2] - c.a[2]};
            // The hitting segments run along z and meet faces square to z, so reflection just
            // changes the sign: 3 becomes -3.
            EXPECT_NEAR(reflected[2], -d[2], 1e-5);
        }
    }
}

TEST_P(CollisionTest, SlackWidensTheTriangle) {
    Mesh m;
    ASSERT_EQ(m.Build({m_cube.get()}), 0);
    // The segment stops at z = 0.5, so the bottom face is the one it can cross near the cube, at
    // (1.02, 0.5, 0), 0.02 beyond the edge.
    const V3 a = {1.02f, 0.5f, -1}, b = {1.02f, 0.5f, 0.5f};
    int32_t result = 0;
    m->pfnFindSegmentContact(m.get(), a.data(), b.data(), 0.0f, &result, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, 0);
    // Slack lowers the cosine each corner demands by slack / distance. At corner (1, 1, 0) of
    // triangle 0-3-1, the crossing is about 0.5004 away and its cosine to the diagonal is about
    // 0.678. That is below the required 0.707, but above 0.707 - 0.1998 = 0.507 with the slack of
    // 0.1.
    m->pfnFindSegmentContact(m.get(), a.data(), b.data(), 0.1f, &result, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, -1);
}

TEST_P(CollisionTest, QuadrilateralCountsOnlyItsFirstTriangle) {
    PolygonRecord quad({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    MeshRecord meshQuad({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}});
    // The same square goes through both record kinds, so the two build paths must agree on
    // dropping the second half.
    for (const void* rec : {quad.get(), meshQuad.get()}) {
        Mesh m;
        ASSERT_EQ(m.Build({rec}), 0);
        ASSERT_EQ(m->nTriangleCount, 1u);
        int32_t result = 0;
        // (0.75, 0.25) lies in triangle 0-1-2, (0.25, 0.75) only in the quad.
        const V3 a1 = {0.75f, 0.25f, 1}, b1 = {0.75f, 0.25f, -1};
        m->pfnFindSegmentContact(m.get(), a1.data(), b1.data(), 0.0f, &result, nullptr, nullptr,
                                 nullptr);
        EXPECT_EQ(result, -1);
        const V3 a2 = {0.25f, 0.75f, 1}, b2 = {0.25f, 0.75f, -1};
        m->pfnFindSegmentContact(m.get(), a2.data(), b2.data(), 0.0f, &result, nullptr, nullptr,
                                 nullptr);
        EXPECT_EQ(result, 0);
    }
}

TEST_P(CollisionTest, ReferenceNormalsTurnTheFaces) {
    // Wound clockwise seen from +z, so the plain normal points down; the
    // reference normal turns it up.
    const std::vector<V3> pts = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    // One normal per vertex, pointing against the winding of the triangle below.
    const std::vector<V3> normals(3, V3{0, 0, 1});
    MeshRecord plain(pts, {{0, 1, 2}});
    MeshRecord referenced(pts, {{0, 1, 2}}, &normals);
    Mesh m;
    ASSERT_EQ(m.Build({plain.get()}), 0);
    EXPECT_FLOAT_EQ(m->pTriangles[0].normal[2], -1.0f);
    // Rebuilding the same object also shows that the earlier downward normal does not remain.
    ASSERT_EQ(m.Build({referenced.get()}), 0);
    EXPECT_FLOAT_EQ(m->pTriangles[0].normal[2], 1.0f);
}

TEST_P(CollisionTest, RebuildsReuseOrReplaceTheArrayAndSkipOtherRecords) {
    Mesh m;
    ASSERT_EQ(m.Build({m_cube.get()}), 0);
    const void* first = m->pAllocation;
    ASSERT_EQ(m.Build({m_cube.get()}), 0);
    EXPECT_EQ(m->pAllocation, first);  // same count: reused
    // Sprites and planes add nothing; a polygon of two vertices neither.
    uint32_t sprite[16] = {VSL_PRIMITIVE_SPRITE};
    // Just the kind word is set and the rest is zero; these records are meant to be skipped by
    // their kind.
    uint32_t plane[16] = {VSL_PRIMITIVE_PLANE};
    PolygonRecord line({{0, 0, 0}, {1, 1, 1}});
    PolygonRecord tri({{0, 0, 2}, {1, 0, 2}, {0, 1, 2}});
    ASSERT_EQ(m.Build({sprite, plane, line.get(), tri.get()}), 0);
    EXPECT_EQ(m->nTriangleCount, 1u);
    // The new triangle lies wholly at z = 2, so a lower bound of 2 shows that the cube's bounds
    // were replaced and not merged.
    EXPECT_EQ(m->boundsMin[2], 2.0f);
    // A build with no triangle keeps the bounds and recomputes the sphere.
    ASSERT_EQ(m.Build({sprite}), 0);
    EXPECT_EQ(m->nTriangleCount, 0u);
    EXPECT_EQ(m->boundsMax[0], 1.0f);
    EXPECT_FLOAT_EQ(m->sphereCentre[0], 0.5f);
    // The kept bounds run from (0, 0, 2) to (1, 1, 2), whose middle is (0.5, 0.5, 2).
    EXPECT_FLOAT_EQ(m->sphereCentre[2], 2.0f);
    int32_t result = 0;
    // This segment would cross the former triangle at (0.2, 0.2, 2). It has to miss, because the
    // count of 0 ends the scan whatever the array still holds.
    const V3 a = {0.2f, 0.2f, 3}, b = {0.2f, 0.2f, 1};
    m->pfnFindSegmentContact(m.get(), a.data(), b.data(), 0.0f, &result, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, 0);
}

TEST_P(CollisionTest, PolygonsNamingMissingVerticesAreSkipped) {
    // Index 7 does not exist among three vertices. The good polygon comes second, so skipping the
    // bad one must not end the walk through the list.
    MeshRecord bad({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 7}, {0, 1, 2}});
    Mesh m;
    ASSERT_EQ(m.Build({bad.get()}), 0);
    EXPECT_EQ(m->nTriangleCount, 1u);
}

TEST_P(CollisionTest, ACountBeyond32BitsLeavesTheObjectEmpty) {
    // Two mesh records claiming 2^31 polygons each: the triangle array is
    // never allocated, the build reports 1 and walks no record.
    MeshRecord huge({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    // Steps over the head and three 8-byte vertex entries to the polygon list, whose second word
    // is the polygon count.
    auto* list = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(
        static_cast<const uint8_t*>(huge.get()) + sizeof(VSLMeshRecord) + 3 * 8));
    list[1] = 0x80000000u;
    Mesh m;
    ASSERT_EQ(m.Build({m_cube.get()}), 0);
    // Two counts of 2^31 add up to 2^32, which would wrap to 0 in 32 bits and look like an empty
    // build. The object held the cube before, so the checks below also show that the old array is
    // given up.
    EXPECT_EQ(m.Build({huge.get(), huge.get()}), 1);
    EXPECT_EQ(m->nTriangleCount, 0u);
    EXPECT_EQ(m->pTriangles, nullptr);
    EXPECT_EQ(m->pAllocation, nullptr);
    int32_t result = 0;
    const V3 a = {0.5f, 0.5f, -1}, b = {0.5f, 0.5f, 2};
    m->pfnFindSegmentContact(m.get(), a.data(), b.data(), 0.0f, &result, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, 0);
    // A later build works again.
    ASSERT_EQ(m.Build({m_cube.get()}), 0);
    EXPECT_EQ(m->nTriangleCount, 12u);
}

TEST_P(CollisionTest, DegenerateTrianglesNeverMatch) {
    // Three points on one line span no area, so their cross product is zero and gives no usable
    // normal. Both queries aim at the middle point with a generous slack or radius, where a match
    // would be most likely.
    PolygonRecord flat({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
    Mesh m;
    ASSERT_EQ(m.Build({flat.get()}), 0);
    int32_t result = 0;
    const V3 a = {1, 0, -1}, b = {1, 0, 1};
    m->pfnFindSegmentContact(m.get(), a.data(), b.data(), 0.5f, &result, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, 0);
    const V3 c = {1, 0, 0};
    m->pfnFindSphereContact(m.get(), c.data(), 0.5f, &result, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, 0);
}

// The same formulas in double precision over the object's own triangles.
struct Reference {
    static double Dot(const double* a, const double* b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    }
    static bool Inside(const VSLCollisionTriangle& t, const double* q, double r) {
        // A point in the triangle's plane is inside when it lies within the angle at p1 and also
        // within the angle at p2; those two wedges overlap in exactly the triangle. Within a
        // wedge, the directions to the point and to each of the two edges have cosines no smaller
        // than that of the corner angle.
        const float* p[3] = {t.p0, t.p1, t.p2};
        auto corner = [&](int at, int o1, int o2, double l1, double l2, double cosv) {
            double qd[3], e1[3], e2[3];
            for (int k = 0; k < 3; ++k) {
                qd[k] = q[k] - p[at][k];
                e1[k] = p[o1][k] - p[at][k];
                e2[k] = p[o2][k] - p[at][k];
            }
            const double d = std::sqrt(Dot(qd, qd));
            // A point practically on the corner has no direction, so the slack becomes 2. The
            // limit is then at most -1, which no cosine falls below, and the corner itself counts
            // as inside.
            const double s = d < 0x1p-126 ? 2.0 : r / d;
            const double lim = cosv - s;
            // Written as a negation so that a quotient that is not a number, such as 0 / 0 on the
            // corner, is accepted.
            return !(Dot(e1, qd) / (l1 * d) < lim || Dot(e2, qd) / (l2 * d) < lim);
        };
        return corner(1, 0, 2, t.fEdge01, t.fEdge21, t.fCos1) &&
               corner(2, 0, 1, t.fEdge20, t.fEdge21, t.fCos2);
    }
    // Segment query: hit flag, best parameter.
    static bool Segment(const VSLCollisionMesh* m, const double* a, const double* b, double r,
                        double* pBest) {
        double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        // Starts slightly above 1, so that a crossing at the very end of the segment still counts
        // when rounding pushes it a little past 1.
        double best = 1.0001219511032104;
        bool hit = false;
        for (uint32_t i = 0; i < m->nTriangleCount; ++i) {
            const VSLCollisionTriangle& t = m->pTriangles[i];
            const double n[3] = {t.normal[0], t.normal[1], t.normal[2]};
            const double e = Dot(d, n);
            // A segment parallel to the plane has no single crossing, and the division below would
            // blow up.
            if (std::fabs(e) < 0x1p-124)
                continue;
            const double pa[3] = {t.p0[0] - a[0], t.p0[1] - a[1], t.p0[2] - a[2]};
            const double s = Dot(pa, n) / e;
            // Drops crossings behind the start and those not nearer than the best so far; in a tie
            // the earlier triangle stays.
            if (s < 0 || s >= best)
                continue;
            const double q[3] = {a[0] + s * d[0], a[1] + s * d[1], a[2] + s * d[2]};
            if (Inside(t, q, r)) {
                best = s;
                hit = true;
            }
        }
        *pBest = best;
        return hit;
    }
    // Sphere query: index of the reported face, or -1.
    static int Sphere(const VSLCollisionMesh* m, const double* c, double r) {
        int found = -1;
        for (uint32_t i = 0; i < m->nTriangleCount; ++i) {
            const VSLCollisionTriangle& t = m->pTriangles[i];
            const double n[3] = {t.normal[0], t.normal[1], t.normal[2]};
            const double cp[3] = {c[0] - t.p0[0], c[1] - t.p0[1], c[2] - t.p0[2]};
            const double d = Dot(cp, n);
            // A face must be strictly nearer than the current radius. Once a face is accepted, the
            // radius shrinks to its distance, so with faces at 0.2 and then 0.05 the second
            // replaces the first, while an equal distance does not.
            if (!(std::fabs(d) < r))
                continue;
            // The foot of the perpendicular from the centre onto the face's plane; it is tested
            // with the current radius as slack.
            const double q[3] = {c[0] - d * n[0], c[1] - d * n[1], c[2] - d * n[2]};
            if (Inside(t, q, r)) {
                found = int(i);
                r = std::fabs(d);
            }
        }
        return found;
    }
};

// An octahedron inside the unit cube and three loose triangles, eleven in
// all, so that the SSE set's groups of four and its remainder both take part.
MeshRecord OctahedronAndMore() {
    // Points 0 and 5 are the poles, 1 to 4 the ring at half height, and 6 to 8 belong to the loose
    // triangles.
    return MeshRecord({{0.5f, 0.5f, 0},
                       {1, 0.5f, 0.5f},
                       {0.5f, 1, 0.5f},
                       {0, 0.5f, 0.5f},
                       {0.5f, 0, 0.5f},
                       {0.5f, 0.5f, 1},
                       {0.1f, 0.1f, 0.1f},
                       {0.9f, 0.2f, 0.3f},
                       {0.3f, 0.8f, 0.2f}},
                      {{0, 2, 1},
                       {0, 3, 2},
                       {0, 4, 3},
                       {0, 1, 4},
                       {5, 1, 2},
                       {5, 2, 3},
                       {5, 3, 4},
                       {5, 4, 1},
                       {6, 7, 8},
                       {7, 8, 5},
                       {6, 8, 4}});
}

TEST_P(CollisionTest, RandomSegmentsAgreeWithADoublePrecisionReference) {
    // Random segments through the region; hits agree with the reference
    // apart from near-ties.
    const MeshRecord octa = OctahedronAndMore();
    Mesh m;
    ASSERT_EQ(m.Build({octa.get()}), 0);
    std::mt19937 rng(11);
    // The range reaches half a unit beyond the cube on each side, which mixes hits with misses.
    // The fixed seed repeats the same numbers on each run.
    std::uniform_real_distribution<float> u(-0.5f, 1.5f);
    int hits = 0, compared = 0;
    for (int i = 0; i < 2000; ++i) {
        const V3 a = {u(rng), u(rng), u(rng)}, b = {u(rng), u(rng), u(rng)};
        int32_t result = 0;
        V3 contact{};
        m->pfnFindSegmentContact(m.get(), a.data(), b.data(), 0.0f, &result, contact.data(),
                                 nullptr, nullptr);
        const double da[3] = {a[0], a[1], a[2]}, db[3] = {b[0], b[1], b[2]};
        double best = 0;
        const bool refHit = Reference::Segment(m.get(), da, db, 0.0, &best);
        // Near-ties: a slack of +-1e-4 gives the same answer either way.
        double dummy;
        const bool wide = Reference::Segment(m.get(), da, db, 1e-4, &dummy);
        const bool narrow = Reference::Segment(m.get(), da, db, -1e-4, &dummy);
        // When a tiny change of slack flips the answer, the crossing lies on an edge and single
        // precision may fairly decide either way.
        if (wide != narrow)
            continue;
        ++compared;
        ASSERT_EQ(result == -1, refHit) << i;
        if (refHit) {
            ++hits;
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(contact[k], da[k] + best * (db[k] - da[k]), 1e-5);
        }
    }
    // Guards against a vacuous pass: most segments must survive the near-tie filter, and enough of
    // them must hit.
    EXPECT_GT(compared, 1900);
    EXPECT_GT(hits, 200);
}

TEST_P(CollisionTest, ManyTrianglesAgreeWithTheReference) {
    // 603 random triangles: several groups of gathered crossings and a
    // remainder of three.
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), small(-0.1f, 0.1f);
    std::vector<V3> pts;
    std::vector<std::vector<uint32_t>> tris;
    for (uint32_t i = 0; i < 603; ++i) {
        const V3 c = {u(rng), u(rng), u(rng)};
        // Each corner stays within 0.1 of a common centre along each axis, so the triangles are
        // small and overlap at random.
        for (int k = 0; k < 3; ++k)
            pts.push_back({c[0] + small(rng), c[1] + small(rng), c[2] + small(rng)});
        tris.push_back({3 * i, 3 * i + 1, 3 * i + 2});
    }
    const MeshRecord soup(pts, tris);
    Mesh m;
    ASSERT_EQ(m.Build({soup.get()}), 0);
    ASSERT_EQ(m->nTriangleCount, 603u);
    int hits = 0, compared = 0;
    for (int i = 0; i < 200; ++i) {
        const V3 a = {u(rng), u(rng), -0.5f}, b = {u(rng), u(rng), 1.5f};
        for (float slack : {0.0f, 0.01f}) {
            int32_t result = 0;
            V3 contact{}, normal{};
            m->pfnFindSegmentContact(m.get(), a.data(), b.data(), slack, &result, contact.data(),
                                     normal.data(), nullptr);
            const double da[3] = {a[0], a[1], a[2]}, db[3] = {b[0], b[1], b[2]};
            double best = 0, wide = 0, narrow = 0;
            // With this many triangles, the slack can also change which one is met first. The
            // filter therefore compares the parameters and not the flags: a different winner gives
            // a different value, and a miss leaves the starting value.
            const bool refHit = Reference::Segment(m.get(), da, db, slack, &best);
            Reference::Segment(m.get(), da, db, slack + 1e-4, &wide);
            Reference::Segment(m.get(), da, db, slack - 1e-4, &narrow);
            if (wide != narrow)
                continue;
            ++compared;
            ASSERT_EQ(result == -1, refHit) << i;
            if (refHit) {
                ++hits;
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(contact[k], da[k] + best * (db[k] - da[k]), 1e-5) << i;
            }
        }
    }
    // There are 200 segments with two slacks each, so 400 comparisons at most.
    EXPECT_GT(compared, 350);
    EXPECT_GT(hits, 150);
}

// The segment query as one single-precision loop over the triangle records,
// operation for operation: the SSE set's answers, whatever its lanes.
struct SequentialScan {
    using F3 = std::array<float, 3>;
    static float Dot(const float* a, const float* b) {
        // The grouping is part of the expected result: adding in another order may round
        // differently and break the bitwise comparison.
        return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
    }
    static bool Corner(const float* at, const float* o1, const float* o2, float l1, float l2,
                       float cosv, const F3& q, float r) {
        F3 qd, e1, e2;
        for (int k = 0; k < 3; ++k) {
            qd[k] = q[k] - at[k];
            e1[k] = o1[k] - at[k];
            e2[k] = o2[k] - at[k];
        }
        const float d = std::sqrt(Dot(qd.data(), qd.data()));
        const float s = d < 0x1p-126f ? 2.0f : r / d;
        const float lim = cosv - s;
        return !(Dot(e1.data(), qd.data()) / (l1 * d) < lim ||
                 Dot(e2.data(), qd.data()) / (l2 * d) < lim);
    }
    struct Answer {
        int32_t nResult = 0;
        F3 contact{}, normal{}, reflected{};
    };
    static Answer Segment(const VSLCollisionMesh* m, const F3& a, const F3& b, float r) {
        Answer x;
        const F3 d = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float len = std::sqrt(Dot(d.data(), d.data()));
        // Segments this short have no dependable direction and report no hit before any division
        // by the length.
        if (len < 1.0000000116860974e-07f)
            return x;
        const float R = m->fSphereRadius, R2 = R * R;
        const F3 c = {m->sphereCentre[0] - a[0], m->sphereCentre[1] - a[1],
                      m->sphereCentre[2] - a[2]};
        // h is how far along the segment's direction the sphere's centre lies, and c2 - h * h is
        // the squared distance from the centre to the line. For the segment at x = 1.1, y = 0.5
        // from z = -1 to 2 by the cube, h = 1.5 and c2 = 2.61, leaving 0.36, below the squared
        // radius of about 0.75.
        const float h = Dot(c.data(), d.data()) / len, c2 = Dot(c.data(), c.data());
        // Rejects a line that passes outside the sphere, a start already past it, and an end that
        // falls short of it. The slack plays no part. Values that are not numbers make these
        // comparisons false, so such segments go on to the scan.
        if (R2 < c2 - h * h || (h < 0.0f ? R2 < c2 : R + len < h))
            return x;
        float best;
        // These bits are 1 + 1023 / 2^23, about 1.000122, the same starting limit as in the
        // double-precision reference. Setting them directly leaves no doubt about rounding.
        const uint32_t nBits = 0x3F8003FFu;
        std::memcpy(&best, &nBits, 4);
        for (uint32_t i = 0; i < m->nTriangleCount; ++i) {
            const VSLCollisionTriangle& t = m->pTriangles[i];
            const float e = Dot(d.data(), t.normal);
            // The negated comparison also skips a product that is not a number, which is how
            // triangles without area drop out.
            if (!(std::fabs(e) >= 0x1p-124f))
                continue;
            const F3 pa = {t.p0[0] - a[0], t.p0[1] - a[1], t.p0[2] - a[2]};
            const float s = Dot(pa.data(), t.normal) / e;
            if (s < 0.0f || s >= best)
                continue;
            const F3 q = {a[0] + s * d[0], a[1] + s * d[1], a[2] + s * d[2]};
            if (!Corner(t.p1, t.p0, t.p2, t.fEdge01, t.fEdge21, t.fCos1, q, r) ||
                !Corner(t.p2, t.p0, t.p1, t.fEdge20, t.fEdge21, t.fCos2, q, r))
                continue;
            // Each accepted crossing is nearer than the last, so the answer is overwritten and
            // ends as the nearest one.
            best = s;
            x.nResult = -1;
            x.contact = q;
            const float k = 2.0f * Dot(d.data(), t.normal);
            for (int j = 0; j < 3; ++j) {
                x.normal[j] = t.normal[j];
                // The reflected vector keeps the segment's length; it is not normalised.
                x.reflected[j] = d[j] - k * t.normal[j];
            }
        }
        return x;
    }
};

TEST_P(CollisionTest, SegmentQueriesAreTheSequentialScanBitForBit) {
    // Soups of 603 and, rebuilt into the same array, 597 triangles (a last
    // block of five lanes), some of them degenerate, queried with and without
    // slack and with segments whose crossings are not numbers.
    if (!Sse())
        GTEST_SKIP() << "the plain set computes in extended precision";
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), small(-0.1f, 0.1f);
    std::vector<V3> pts;
    std::vector<std::vector<uint32_t>> tris, fewer;
    for (uint32_t i = 0; i < 603; ++i) {
        const V3 c = {u(rng), u(rng), u(rng)};
        for (int k = 0; k < 3; ++k)
            pts.push_back({c[0] + small(rng), c[1] + small(rng), c[2] + small(rng)});
        // Hits 12 of the 603 triangles, from number 7 to 557, and makes their third corner equal
        // to the second.
        if (i % 50 == 7)
            pts.back() = pts[pts.size() - 2];  // zero area: a normal that is not a number
        tris.push_back({3 * i, 3 * i + 1, 3 * i + 2});
        // Six polygons name a missing vertex: counted, then skipped.
        fewer.push_back(i % 100 == 3 ? std::vector<uint32_t>{3 * i, 3 * i + 1, 99999}
                                     : tris.back());
    }
    // Both records hold 603 polygons, but 6 of the second are skipped. The 597 left are 74 blocks
    // of eight and five over.
    const MeshRecord soup(pts, tris), holes(pts, fewer);
    std::vector<std::pair<V3, V3>> segments;
    for (int i = 0; i < 160; ++i)
        segments.push_back({{u(rng), u(rng), -0.5f}, {u(rng), u(rng), 1.5f}});
    for (int i = 0; i < 60; ++i)
        segments.push_back({{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}});
    const float inf = std::numeric_limits<float>::infinity(),
                nan = std::numeric_limits<float>::quiet_NaN();
    // An infinite or undefined coordinate spreads into the length and the crossing parameters. The
    // test asks that the lanes treat these values just as the sequential scan does.
    segments.push_back({{0.5f, 0.5f, -0.5f}, {0.5f, 0.5f, inf}});
    segments.push_back({{0.5f, nan, -0.5f}, {0.5f, 0.5f, 1.5f}});
    segments.push_back({{0.5f, 0.5f, -inf}, {0.5f, 0.5f, 1.5f}});
    Mesh m;
    for (const MeshRecord* pRecord : {&soup, &holes}) {
        ASSERT_EQ(m.Build({pRecord->get()}), 0);
        int nHits = 0;
        for (const auto& [a, b] : segments) {
            // The values cover both signs of zero, a widened and a narrowed triangle, and a slack
            // so large that a crossing less than 1.5 from a corner passes there, since 3 / 1.5 = 2
            // already brings the limit to -1 or lower.
            for (float slack : {0.0f, -0.0f, 0.01f, -0.02f, 3.0f}) {
                int32_t result = 1;
                V3 contact{}, normal{}, reflected{};
                m->pfnFindSegmentContact(m.get(), a.data(), b.data(), slack, &result,
                                         contact.data(), normal.data(), reflected.data());
                const SequentialScan::Answer x = SequentialScan::Segment(m.get(), a, b, slack);
                ASSERT_EQ(result, x.nResult) << a[0] << " " << slack;
                if (result) {
                    ++nHits;
                    // Comparing bytes tells 0 from -0 and lets equal patterns that are not numbers
                    // match, neither of which a float comparison does.
                    EXPECT_EQ(0, std::memcmp(contact.data(), x.contact.data(), 12)) << a[0];
                    EXPECT_EQ(0, std::memcmp(normal.data(), x.normal.data(), 12)) << a[0];
                    EXPECT_EQ(0, std::memcmp(reflected.data(), x.reflected.data(), 12)) << a[0];
                }
            }
        }
        EXPECT_GT(nHits, 500);
    }
    EXPECT_EQ(m->nTriangleCount, 597u);
}

TEST_P(CollisionTest, RandomSpheresAgreeWithADoublePrecisionReference) {
    const MeshRecord octa = OctahedronAndMore();
    Mesh m;
    ASSERT_EQ(m.Build({octa.get()}), 0);
    ASSERT_EQ(m->nTriangleCount, 11u);
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f), ur(0.02f, 0.4f);
    int hits = 0, compared = 0;
    for (int i = 0; i < 3000; ++i) {
        const V3 c = {u(rng), u(rng), u(rng)};
        const float r = ur(rng);
        int32_t result = 0;
        V3 contact{}, normal{};
        m->pfnFindSphereContact(m.get(), c.data(), r, &result, contact.data(), normal.data(),
                                nullptr);
        const double dc[3] = {c[0], c[1], c[2]};
        const int ref = Reference::Sphere(m.get(), dc, r);
        // Skips spheres whose reported face changes when the radius varies by one part in ten
        // thousand.
        if (Reference::Sphere(m.get(), dc, r * (1 + 1e-4)) !=
            Reference::Sphere(m.get(), dc, r * (1 - 1e-4)))
            continue;
        ++compared;
        ASSERT_EQ(result == -1, ref >= 0) << i;
        if (ref >= 0) {
            ++hits;
            // Exact equality is expected because the query hands out the stored normal, which also
            // shows that the right face was chosen.
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(normal[k], m->pTriangles[ref].normal[k]) << i;
        }
    }
    EXPECT_GT(compared, 2800);
    EXPECT_GT(hits, 300);
}

TEST_P(CollisionTest, ConcurrentQueriesGiveTheSameAnswers) {
    // Queries only read the object: the cube answered from several threads.
    Mesh m;
    // The build writes to the object, so it has to finish before the threads start.
    ASSERT_EQ(m.Build({m_cube.get()}), 0);
    std::vector<int32_t> results(4, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        // The index is captured by value because the loop changes it while threads run. Each
        // thread writes its own element of the results, so no lock is needed.
        threads.emplace_back([&, k] {
            int32_t r = 0, all = -1;
            for (int i = 0; i < 200; ++i) {
                const V3 a = {0.5f, 0.5f, -1}, b = {0.5f, 0.5f, 2};
                m->pfnFindSegmentContact(m.get(), a.data(), b.data(), 0.0f, &r, nullptr, nullptr,
                                         nullptr);
                // A hit is -1, all bits set, so the running AND stays -1 until a single miss
                // clears it to 0.
                all &= r;
            }
            results[k] = all;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(results, std::vector<int32_t>(4, -1));
}

INSTANTIATE_TEST_SUITE_P(Sets, CollisionTest, testing::ValuesIn(kSets),
                         [](const testing::TestParamInfo<ProcessorSet>& info) {
                             // The name becomes the suffix of each test, so names in the table
                             // must be unique and made of letters, digits and underscores.
                             return std::string(info.param.pName);
                         });

}  // namespace
