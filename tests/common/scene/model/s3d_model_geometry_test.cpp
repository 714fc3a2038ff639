// The model buffer's geometry: mesh records of the add operations, pool
// runs, orientation by normals, updates and instances.
#include <gtest/gtest.h>

#include <vector>

#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_test_double.h"
#include "common/scene/pose/s3d_model_pose.h"

using namespace MirelGL;
using namespace model_test;

namespace {

// Drives an S3DModelBuffer through its add, update, orient and instance calls, then reads the mesh
// records, vertex and normal pools and bone table directly. A record names its run in a pool by
// first element, so most checks follow one number from the call to the record and on to the pool.
// Where it matters what is handed on to the inner buffer, a RecordingModel is used and its
// Recorder gives the calls and arrays that were passed. The later tests hang bones on a source
// model and check what CreateInstanceOf carries over. Each test builds its own models, so the
// tests share nothing but constants.
S3DFloatVector4 GeoV(float x, float y, float z) {
    return {x, y, z, 0.0f};
}

// A triangle in the z = 0 plane wound counter-clockwise seen from +z.
const S3DFloatVector4 kGeoTri[3] = {GeoV(0, 0, 0), GeoV(1, 0, 0), GeoV(0, 1, 0)};
// kGeoUp agrees with the winding of kGeoTri, since (1,0,0) x (0,1,0) = (0,0,1), and kGeoDown
// opposes it. The orientation tests depend on this pairing.
const S3DFloatVector4 kGeoUp[3] = {GeoV(0, 0, 1), GeoV(0, 0, 1), GeoV(0, 0, 1)};
const S3DFloatVector4 kGeoDown[3] = {GeoV(0, 0, -1), GeoV(0, 0, -1), GeoV(0, 0, -1)};

}  // namespace

// The count is the number of indices divided by 1, 1, 2, 2, 3 and 3 for kinds 0 to 5, rounded
// down: 7 indices of kind 2 give 3 primitives, and 7 of kind 4 give 2.
TEST(S3DModelGeometry, PrimitiveCountsFollowTheTypeDivisor) {
    // an index count that is not whole primitives is passed without indices
    // (with them the inner buffer refuses the mesh, see below)
    struct Case {
        uint32_t kind;
        uint32_t indices;
        uint32_t primitives;
        bool withIndices;
    } cases[] = {{0, 7, 7, true}, {1, 7, 7, true},  {2, 7, 3, false},
                 {3, 8, 4, true}, {4, 7, 2, false}, {5, 9, 3, true}};
    for (const Case& c : cases) {
        S3DModelBuffer model;
        // Positions may all coincide and every index may be 0, because only counts are checked.
        std::vector<S3DFloatVector4> p(4, GeoV(0, 0, 0));
        std::vector<uint32_t> idx(c.indices, 0);
        EXPECT_EQ(
            model.AddIndexedPrimitiveList(nullptr, 0, c.kind, c.indices, 4, p.data(), nullptr,
                                          nullptr, nullptr, c.withIndices ? idx.data() : nullptr),
            0);
        ASSERT_EQ(model.m_meshes.GetLength(), 1u);
        const auto* r = model.m_meshes.GetAt(0);
        EXPECT_EQ(r->m_primitiveType, c.kind);
        EXPECT_EQ(r->m_primitiveCount, c.primitives) << "kind " << c.kind;
        // Without an index array the record keeps no indices, yet its primitive count still comes
        // from the index count passed in.
        EXPECT_EQ(r->m_indices.GetLength(), c.withIndices ? c.indices : 0u);
    }
}

// Record i stays the record of the inner buffer's mesh i: a mesh the inner
// buffer refuses leaves no record and nothing in the pools, and the add
// returns the inner buffer's result.
TEST(S3DModelGeometry, MeshTheInnerBufferRefusesLeavesNoRecord) {
    const uint32_t kPast[3] = {0, 3, 1};               // vertex 3 of a 3-vertex mesh
    const uint32_t kSeven[7] = {0, 1, 2, 0, 1, 2, 0};  // not whole lines
    const uint32_t kTri[3] = {0, 1, 2};
    S3DModelBuffer model;
    EXPECT_NE(
        model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, kPast),
        0);
    EXPECT_NE(model.AddIndexedPrimitiveList(nullptr, 0, 2, 7, 3, kGeoTri, kGeoUp, nullptr, nullptr,
                                            kSeven),
              0);
    // The indices are valid here, so it is kind 9 that causes the refusal.
    EXPECT_NE(model.AddIndexedPrimitiveList(nullptr, 0, 9, 3, 3, kGeoTri, nullptr, nullptr, nullptr,
                                            kTri),
              0);
    EXPECT_EQ(model.m_meshes.GetLength(), 0u);
    EXPECT_EQ(model.GetMeshCount(), 0u);
    // kGeoTri lies outside the pool, so an accepted add would have appended three vertices. Zero
    // shows that a refused add leaves none behind.
    EXPECT_EQ(model.m_vertices.GetLength(), 0u);
    EXPECT_EQ(model.m_normals.GetLength(), 0u);

    ASSERT_EQ(
        model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, kTri), 0);
    // A refused add between two accepted ones is the case that would push records and inner meshes
    // out of step: a stray record here would make the strip record 2 while the inner buffer calls
    // it mesh 1.
    EXPECT_NE(
        model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, kPast),
        0);
    ASSERT_EQ(model.AddTriangleStrip(nullptr, 0, 1, kGeoTri, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(model.GetMeshCount(), 2u);
    ASSERT_EQ(model.m_meshes.GetLength(), 2u);
    EXPECT_EQ(model.m_meshes.GetAt(0)->m_primitiveType, 4u);
    EXPECT_EQ(model.m_meshes.GetAt(1)->m_primitiveType, 5u);
    // The strip's run starts straight after the first mesh's three vertices. A start of 6 would
    // mean that the refused add had kept its run.
    EXPECT_EQ(model.m_meshes.GetAt(1)->m_firstVertex, 3);
    EXPECT_EQ(model.m_vertices.GetLength(), 6u);
    // Only the first mesh brought normals that were kept; the strip passed none.
    EXPECT_EQ(model.m_normals.GetLength(), 3u);
    // per-mesh calls reach the record of the mesh they name
    EXPECT_EQ(model.SetSubMeshDensity(0, 0.5f, reinterpret_cast<const void*>(intptr_t{-1})), 0);
    EXPECT_FLOAT_EQ(model.m_meshes.GetAt(0)->m_density, 0.5f);
    // Mesh 1 was not named in the call, so its density stays at 4.0.
    EXPECT_FLOAT_EQ(model.m_meshes.GetAt(1)->m_density, 4.0f);
}

TEST(S3DModelGeometry, StripRecordsPolygonsPlusTwoVerticesAndNoIndices) {
    S3DModelBuffer model;
    // Four polygons in a strip need 4 + 2 = 6 vertices, and 6 vertices need 12 floats of texture
    // coordinates.
    std::vector<S3DFloatVector4> p(6, GeoV(1, 2, 3));
    std::vector<float> uv(12, 0.5f);
    EXPECT_EQ(model.AddTriangleStrip(nullptr, 0, 4, p.data(), nullptr, uv.data(), nullptr), 0);
    const auto* r = model.m_meshes.GetAt(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_primitiveType, 5u);
    EXPECT_EQ(r->m_primitiveCount, 4u);
    EXPECT_EQ(r->m_vertexCount, 6u);
    EXPECT_EQ(r->m_indices.GetLength(), 0u);
    // The record counts coordinate pairs, not floats, so 12 floats become 6 elements.
    EXPECT_EQ(r->m_uvs.GetLength(), 6u);
    EXPECT_EQ(r->m_firstVertex, 0);
    // -1 marks a mesh without normals, which is why the first element is held as a signed number.
    EXPECT_EQ(r->m_firstNormal, -1);
    EXPECT_EQ(model.m_vertices.GetLength(), 6u);
    EXPECT_EQ(model.GetMeshCount(), 1u);
}

TEST(S3DModelGeometry, ArraysInsideThePoolAreNotCopied) {
    S3DModelBuffer model;
    // Both pools get their full size before any pointer into them is taken, so the pointers below
    // stay valid through the two adds.
    model.SetVertexCount(200);
    model.SetNormalCount(200);
    uint32_t idx[3] = {0, 1, 2};
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, model.GetVertex(0), model.GetNormal(0), nullptr,
                                 nullptr, idx);
    // A pointer to element 100 is recognised as lying in the pool, so the record just refers to
    // position 100 and nothing is appended.
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, model.GetVertex(100), model.GetNormal(100),
                                 nullptr, nullptr, idx);
    EXPECT_EQ(model.m_meshes.GetAt(0)->m_firstVertex, 0);
    EXPECT_EQ(model.m_meshes.GetAt(1)->m_firstVertex, 100);
    EXPECT_EQ(model.m_meshes.GetAt(1)->m_firstNormal, 100);
    EXPECT_EQ(model.m_vertices.GetLength(), 200u);
    // the caller's own array is appended
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, nullptr, nullptr, nullptr, idx);
    EXPECT_EQ(model.m_meshes.GetAt(2)->m_firstVertex, 200);
    EXPECT_EQ(model.m_vertices.GetLength(), 203u);
    // Element 201 is the second vertex of the appended triangle, (1, 0, 0).
    EXPECT_EQ(model.m_vertices[201].x, 1.0f);
}

TEST(S3DModelGeometry, RunReachingPastThePoolEndIsAppended) {
    S3DModelBuffer model;
    model.SetVertexCount(10);
    for (uint32_t i = 0; i < 10; ++i) {
        // Each x equals its own position, so a copied value tells which element it came from.
        model.GetVertex(i)->x = static_cast<float>(i);
    }
    // starts at element 8 but runs 3 past the end: appended, not referenced
    std::vector<uint32_t> idx = {0, 1, 2};
    model.AddIndexedTriangleList(nullptr, 0, 1, 5, model.GetVertex(8), nullptr, nullptr, nullptr,
                                 idx.data());
    const auto* r = model.m_meshes.GetAt(0);
    // The run would need elements 8 to 12 of a pool of 10, so it gets a new place at 10 and the
    // pool grows to 10 + 5 = 15.
    ASSERT_EQ(r->m_firstVertex, 10);
    ASSERT_EQ(model.m_vertices.GetLength(), 15u);
    EXPECT_EQ(model.m_vertices[10].x, 8.0f);
    EXPECT_EQ(model.m_vertices[11].x, 9.0f);
}

TEST(S3DModelGeometry, RunsThatGrowAPoolAreHandedOnFromThePool) {
    // A run of four that begins inside a pool of six (capacity eight) and
    // runs past its end makes the pool grow and move; the inner buffer must
    // read the run where the pool keeps it now, with the values the caller
    // gave, for every add and either array, a normal run inside the vertex
    // pool included.
    enum Add { triangleList, strip, primitiveList };
    // normalsInVertices is the least obvious case: the positions come from the caller's array, and
    // appending them grows the vertex pool from 6 to 10, past its capacity of 8, while the normal
    // run still points into that pool.
    enum Where { positionsInVertices, normalsInNormals, normalsInVertices };
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    const S3DFloatVector4 own[4] = {GeoV(0, 0, 0), GeoV(1, 0, 0), GeoV(1, 1, 0), GeoV(0, 1, 0)};
    for (Add add : {triangleList, strip, primitiveList}) {
        for (Where where : {positionsInVertices, normalsInNormals, normalsInVertices}) {
            RecordingModel model;
            model.SetVertexCount(8);
            model.SetNormalCount(8);
            // Every vertex and normal gets a value that depends on its position, so a run read
            // from the wrong offset shows up.
            for (uint32_t i = 0; i < 8; ++i) {
                *model.GetVertex(i) = {float(i), 10.0f + i, 20.0f + i, 1.0f};
                *model.GetNormal(i) = {0.0f, 0.0f, 1.0f, float(i)};
            }
            // Filling eight elements and then shrinking to six leaves known values in elements 6
            // and 7, which the run from 4 to 7 reaches beyond the pool's length.
            model.SetVertexCount(6);
            model.SetNormalCount(6);
            const S3DFloatVector4* p = where == positionsInVertices ? model.GetVertex(4) : own;
            const S3DFloatVector4* n = where == normalsInNormals    ? model.GetNormal(4)
                                       : where == normalsInVertices ? model.GetVertex(4)
                                                                    : own;
            // The expected values are copied out before the add, because p and n may point into
            // storage that the add moves.
            const std::vector<S3DFloatVector4> expectedP(p, p + 4);
            const std::vector<S3DFloatVector4> expectedN(n, n + 4);
            if (add == triangleList) {
                model.AddIndexedTriangleList(nullptr, 0, 2, 4, p, n, nullptr, nullptr, indices);
            } else if (add == strip) {
                model.AddTriangleStrip(nullptr, 0, 2, p, n, nullptr, nullptr);
            } else {
                model.AddIndexedPrimitiveList(nullptr, 0, 4, 6, 4, p, n, nullptr, nullptr, indices);
            }
            const auto* r = model.m_meshes.GetAt(0);
            ASSERT_NE(r, nullptr);
            // The signed start is checked first, since -1 would turn into a huge position in the
            // casts below.
            ASSERT_GE(r->m_firstVertex, 0);
            ASSERT_GE(r->m_firstNormal, 0);
            const auto& recorder = model.Recorder();
            ASSERT_EQ(recorder.passedPositions.size(), 1u);
            // This compares addresses, not values: GetVertex is asked after the add, so a pointer
            // kept from before the pool moved does not match.
            EXPECT_EQ(recorder.passedPositions[0].p,
                      model.GetVertex(static_cast<uint32_t>(r->m_firstVertex)))
                << add << " " << where;
            EXPECT_EQ(recorder.passedNormals[0].p,
                      model.GetNormal(static_cast<uint32_t>(r->m_firstNormal)))
                << add << " " << where;
            for (uint32_t k = 0; k < 4; ++k) {
                for (const auto& [run, expected] :
                     {std::pair{&recorder.passedPositions[0], &expectedP},
                      std::pair{&recorder.passedNormals[0], &expectedN}}) {
                    ASSERT_EQ(run->values.size(), 4u);
                    EXPECT_EQ(run->values[k].x, (*expected)[k].x) << add << " " << where;
                    EXPECT_EQ(run->values[k].y, (*expected)[k].y) << add << " " << where;
                    // For runs out of the normal pool w is the telling component, as x and y are 0
                    // in all of those elements and only w holds the position.
                    EXPECT_EQ(run->values[k].w, (*expected)[k].w) << add << " " << where;
                }
            }
        }
    }
}

// Flag 0x800 makes the add compare each triangle's winding with its normals. With kGeoDown they
// disagree, so the last two indices trade places and 0, 1, 2 becomes 0, 2, 1; without the flag the
// order stays as given.
TEST(S3DModelGeometry, FlagOrientsTrianglesAgainstTheirNormals) {
    struct Case {
        uint32_t flags;
        const S3DFloatVector4* normals;
        std::vector<uint32_t> expected;
    } cases[] = {
        {0x800, kGeoUp, {0, 1, 2}},
        {0x800, kGeoDown, {0, 2, 1}},
        {0, kGeoDown, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        RecordingModel model;
        const uint32_t idx[3] = {0, 1, 2};
        model.AddIndexedTriangleList(nullptr, c.flags, 1, 3, kGeoTri, c.normals, nullptr, nullptr,
                                     idx);
        const auto* r = model.m_meshes.GetAt(0);
        // The record and the inner buffer must both hold the turned order, or a later
        // OrientTriangles would judge a different winding from the one handed on.
        EXPECT_EQ(std::vector<uint32_t>(r->m_indices.GetData(), r->m_indices.GetData() + 3),
                  c.expected);
        ASSERT_EQ(model.Recorder().passedIndices.size(), 1u);
        EXPECT_EQ(model.Recorder().passedIndices[0], c.expected);
    }
}

TEST(S3DModelGeometry, OrientationSkipsIndicesPastTheMesh) {
    S3DModelBuffer model;
    // the inner buffer refuses an index past the mesh, so the record is
    // given one by an update; the second triple names vertex 7 of a
    // 3-vertex mesh and is left alone
    const uint32_t kGood[6] = {0, 1, 2, 0, 2, 1};
    const uint32_t idx[6] = {0, 1, 2, 0, 7, 1};
    ASSERT_EQ(
        model.AddIndexedTriangleList(nullptr, 0, 2, 3, kGeoTri, kGeoDown, nullptr, nullptr, kGood),
        0);
    // The arrays passed as null leave the pools alone, so the kGeoDown normals from the add are
    // still there for OrientTriangles.
    model.UpdateIndexedTriangleList(0, 0, 2, 3, nullptr, nullptr, nullptr, nullptr, idx);
    const auto* r = model.m_meshes.GetAt(0);
    ASSERT_EQ(r->m_indices[4], 7u);
    // The result counts meshes, not triangles: one triple is turned and the other skipped, and the
    // mesh counts once.
    EXPECT_EQ(model.OrientTriangles(), 1u);
    // The first triple went from 0, 1, 2 to 0, 2, 1, so a bad index in one triple does not keep
    // the others from being turned.
    EXPECT_EQ(r->m_indices[1], 2u);
    EXPECT_EQ(r->m_indices[4], 7u);
    EXPECT_EQ(r->m_indices[5], 1u);
    // without normals nothing is oriented
    model.AddIndexedTriangleList(nullptr, 0x800, 1, 3, kGeoTri, nullptr, nullptr, nullptr, idx);
    ASSERT_EQ(model.m_meshes.GetLength(), 2u);
    // A triangle count of 1 takes only the first triple of idx, so this add is accepted despite
    // the 7 further on. Its order stays as given although the flag is set.
    EXPECT_EQ(model.m_meshes.GetAt(1)->m_indices[1], 1u);
}

TEST(S3DModelGeometry, OrientTrianglesCountsChangedMeshes) {
    RecordingModel model;
    const uint32_t idx[3] = {0, 1, 2};
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, idx);
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, idx);
    // The two adds have logged calls of their own; clearing them leaves only what OrientTriangles
    // causes.
    model.Recorder().calls.clear();
    EXPECT_EQ(model.OrientTriangles(), 0u);
    // A mesh whose triangles already agree with its normals is not sent to the inner buffer again.
    EXPECT_TRUE(model.Recorder().calls.empty());
    // turn the second mesh's normals over
    for (uint32_t i = 0; i < 3; ++i) {
        // The second mesh's normals are pool elements 3 to 5, behind the three of the first.
        // Writing through the pointer changes the pool without any add or update call.
        model.GetNormal(3 + i)->z = -1.0f;
    }
    EXPECT_EQ(model.OrientTriangles(), 1u);
    ASSERT_EQ(model.Recorder().calls.size(), 1u);
    EXPECT_EQ(model.Recorder().calls[0], "UpdateIndexedTriangleList 1");
    // The last entry is read because only the call log was cleared; the index lists from the adds
    // are still in front of it.
    EXPECT_EQ(model.Recorder().passedIndices.back(), (std::vector<uint32_t>{0, 2, 1}));
}

TEST(S3DModelGeometry, UpdatesWriteThePoolsAndRecords) {
    S3DModelBuffer model;
    const uint32_t idx[3] = {0, 1, 2};
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, idx);
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, idx);
    // Starting both marks at 100 lets the update show that it lowers them to the first element it
    // writes, which is 3 for the second mesh.
    model.m_firstChangedVertex = 100;
    model.m_firstChangedNormal = 100;
    const S3DFloatVector4 moved[3] = {GeoV(5, 0, 0), GeoV(6, 0, 0), GeoV(7, 0, 0)};
    const float uv[6] = {1, 2, 3, 4, 5, 6};
    const uint32_t swapped[3] = {2, 1, 0};
    // the inner buffer decides the result; the record and pools follow anyway
    model.UpdateIndexedTriangleList(1, 0, 1, 3, moved, moved, uv, nullptr, swapped);
    // Mesh 1 owns pool elements 3 to 5, so its first moved vertex lands in element 3, and element
    // 0 of mesh 0 must stay as it was.
    EXPECT_EQ(model.m_vertices[3].x, 5.0f);
    EXPECT_EQ(model.m_vertices[0].x, 0.0f);
    EXPECT_EQ(model.m_firstChangedVertex, 3u);
    EXPECT_EQ(model.m_firstChangedNormal, 3u);
    const auto* r = model.m_meshes.GetAt(1);
    ASSERT_EQ(r->m_uvs.GetLength(), 3u);
    // Six floats make three pairs; the last is (5, 6), so its v is 6.
    EXPECT_EQ(r->m_uvs[2].v, 6.0f);
    EXPECT_EQ(r->m_indices[0], 2u);
    // counts that differ change no record
    model.UpdateIndexedTriangleList(1, 0, 1, 4, kGeoTri, nullptr, nullptr, nullptr, nullptr);
    // Four vertices against the recorded three reject the whole update, so x is still 5 and not
    // the 0 of kGeoTri.
    EXPECT_EQ(model.m_vertices[3].x, 5.0f);

    EXPECT_EQ(model.UpdateSubIndexedTriangleList(0, 2, 0, 1, swapped), 0);
    // The second argument picks the slot: slot 2 of mesh 0 now holds one triangle and its three
    // indices.
    EXPECT_EQ(model.m_meshes.GetAt(0)->m_subTriangleCounts[2], 1u);
    EXPECT_EQ(model.m_meshes.GetAt(0)->m_subIndices[2].GetLength(), 3u);
    EXPECT_EQ(model.SetSubMeshDensity(0, 2.5f, nullptr), 0);
    EXPECT_EQ(model.m_meshes.GetAt(0)->m_density, 2.5f);
    // The pointer argument is kept as a number, so null is recorded as 0.
    EXPECT_EQ(model.m_meshes.GetAt(0)->m_densityParam, 0);
    // Only meshes 0 and 1 exist, so naming mesh 9 returns 1.
    EXPECT_EQ(model.SetSubMeshDensity(9, 2.5f, nullptr), 1);
}

TEST(S3DModelGeometry, MorphingApplicationIsKeptInTheRecord) {
    RecordingModel model;
    const uint32_t idx[3] = {0, 1, 2};
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, idx);
    // The first target is the largest unsigned value, which the recorder's log below prints as -1.
    const uint32_t targets[2] = {0xFFFFFFFFu, 0};
    const float weights[2] = {0.25f, 0.75f};
    model.SetMorphingApplication(0, targets, weights, 2);
    const auto* r = model.m_meshes.GetAt(0);
    ASSERT_EQ(r->m_morphTargetIndices.GetLength(), 2u);
    EXPECT_EQ(r->m_morphTargetIndices[1], 0u);
    EXPECT_EQ(r->m_morphWeights[0], 0.25f);
    EXPECT_EQ(model.Recorder().calls.back(), "SetMorphingApplication 0 -1:0.250000 0:0.750000");
    // A count of 0 with null arrays empties the record's lists, which is how a morph is taken off
    // again.
    model.SetMorphingApplication(0, nullptr, nullptr, 0);
    EXPECT_EQ(r->m_morphTargetIndices.GetLength(), 0u);
}

namespace {

// Registers a new bone in two places: in the space tree under the parent, which gives it its place
// in the skeleton, and in the model's bone table, which FindBoneSpace searches by name. The name
// may be empty.
S3DModelBoneSpace* GeoAddBone(S3DModelBuffer& model, S3DScene::Space& parent,
                              const char16_t* pwszName) {
    auto* pBone = new S3DModelBoneSpace();
    pBone->m_modelBuffer = &model;
    parent.AddSpace(pBone);
    model.m_bones.SetAt(pwszName, pBone);
    return pBone;
}

}  // namespace

TEST(S3DModelGeometry, InstanceCopiesBonesAndRemapsBindings) {
    S3DModelBuffer source;
    const uint32_t idx[3] = {0, 1, 2};
    source.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, idx);
    S3DModelBoneSpace* pArm = GeoAddBone(source, source.m_rootSpace, u"arm");
    pArm->m_position = S3DVector(1, 2, 3);
    pArm->m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
    pArm->m_ikWeight = 0.5f;
    pArm->m_physWeight = 0.25;  // not copied
    // The range covers all three vertices of the triangle and is set before the values that fill
    // it. These weights give BindBones something to bind to the mesh.
    pArm->m_vertexWeights.SetRange(0, 3);
    const float w[3] = {1, 1, 1};
    pArm->m_vertexWeights.SetValues(0, 3, w);
    pArm->m_weightMaps.AddElement(S3DBoneWeightMap());
    // The hand hangs below the arm and has no name, so the instance has to rebuild the parent link
    // and also find a name for the copy.
    S3DModelBoneSpace* pHand = GeoAddBone(source, *pArm, u"");
    // Binding comes after the mesh, both bones and the weights are in place. It yields the one
    // binding, to the arm, that the instance must later redirect.
    source.BindBones();
    source.m_meshes.GetAt(0)->m_morphNames.Add(new SSystem::SString(u"smile"));
    source.m_materialLibrary.AddMaterial(u"skin", new S3DMaterial());

    S3DModelBuffer instance;
    instance.m_bones.SetAt(u"bone1", new S3DModelBoneSpace());  // taken: the copy gets bone2
    const uint32_t nGeneration = instance.GetGeneration();
    ASSERT_EQ(instance.CreateInstanceOf(&source), 0);
    EXPECT_NE(instance.GetGeneration(), nGeneration);
    EXPECT_EQ(instance.m_source, &source);
    // ClearBuffer emptied the bone table first, so the free name is bone1
    S3DModelBoneSpace* pArmCopy = instance.FindBoneSpace(u"arm");
    S3DModelBoneSpace* pHandCopy = instance.FindBoneSpace(u"bone1");
    ASSERT_NE(pArmCopy, nullptr);
    ASSERT_NE(pHandCopy, nullptr);
    EXPECT_NE(pArmCopy, pArm);
    // Parent links must lead to the copies: the hand's copy sits under the arm's copy, and the
    // arm's copy under the instance's own root space.
    EXPECT_EQ(pHandCopy->GetParentBone(), pArmCopy);
    EXPECT_EQ(pArmCopy->GetParentBone(), &instance.m_rootSpace);
    EXPECT_EQ(pArmCopy->m_position.y, 2.0);
    EXPECT_EQ(pArmCopy->m_ikWeight, 0.5f);
    EXPECT_EQ(pArmCopy->m_physWeight, 1.0);
    // The weight map added to the source arm does not travel with the bone.
    EXPECT_EQ(pArmCopy->m_weightMaps.GetLength(), 0u);
    EXPECT_EQ(pArmCopy->m_modelBuffer, &instance);
    EXPECT_TRUE(instance.m_physicsBones);
    (void)pHand;

    ASSERT_EQ(instance.m_meshes.GetLength(), 1u);
    const auto* r = instance.m_meshes.GetAt(0);
    EXPECT_EQ(r->m_vertexCount, 3u);
    EXPECT_EQ(r->m_densityParam, -1);
    // The instance's record carries the vertex count but no indices of its own.
    EXPECT_EQ(r->m_indices.GetLength(), 0u);
    ASSERT_EQ(r->m_boneBindings.GetLength(), 1u);
    // The binding has to name the copied arm. If it still pointed at the source's bone, posing the
    // instance would not move its mesh.
    EXPECT_EQ(r->m_boneBindings[0].m_pBone, pArmCopy);
    EXPECT_EQ(r->FindMorphName(u"smile"), 0);
    EXPECT_EQ(instance.GetMeshCount(), 1u);
    EXPECT_NE(instance.GetMaterialLibrary()->FindMaterial(u"skin"), nullptr);
    EXPECT_NE(instance.m_materialLibrary.FindMaterial(u"skin"), nullptr);
    // the instance draws and re-skins on its own
    instance.UpdateBoneMatrices();
    // Clearing also undoes the instancing: the link to the source and the materials taken over
    // from it are both gone.
    instance.ClearBuffer();
    EXPECT_EQ(instance.m_source, nullptr);
    EXPECT_EQ(instance.m_materialLibrary.FindMaterial(u"skin"), nullptr);
}

TEST(S3DModelGeometry, EmptyBoneNameTakesTheNextFreeNumber) {
    S3DModelBuffer source;
    GeoAddBone(source, source.m_rootSpace, u"bone1");
    // The source already has a real bone1, so the numbering must skip that name and give the
    // unnamed bone bone2.
    GeoAddBone(source, source.m_rootSpace, u"");
    S3DModelBuffer instance;
    ASSERT_EQ(instance.CreateInstanceOf(&source), 0);
    EXPECT_NE(instance.FindBoneSpace(u"bone1"), nullptr);
    EXPECT_NE(instance.FindBoneSpace(u"bone2"), nullptr);
    // Two entries show that neither copy replaced the other in the table, as would happen if both
    // were stored as bone1.
    EXPECT_EQ(instance.m_bones.GetLength(), 2u);
}

TEST(S3DModelGeometry, InstanceOfNothingOrItselfChangesNothing) {
    S3DModelBuffer model;
    const uint32_t idx[3] = {0, 1, 2};
    model.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, idx);
    GeoAddBone(model, model.m_rootSpace, u"arm");
    EXPECT_EQ(model.CreateInstanceOf(nullptr), 1);
    // A model used as its own source must be turned down before anything is cleared, since
    // clearing the target would wipe the source too.
    EXPECT_EQ(model.CreateInstanceOf(&model), 1);
    EXPECT_EQ(model.m_meshes.GetLength(), 1u);
    EXPECT_EQ(model.GetMeshCount(), 1u);
    EXPECT_NE(model.FindBoneSpace(u"arm"), nullptr);
}

TEST(S3DModelGeometry, StripUpdateReplacesTheRecordArrays) {
    S3DModelBuffer model;
    std::vector<S3DFloatVector4> p(4, GeoV(1, 1, 1));
    std::vector<float> uv(8, 0.5f);
    model.AddTriangleStrip(nullptr, 0, 2, p.data(), nullptr, uv.data(), nullptr);
    std::vector<S3DFloatVector4> q(4, GeoV(2, 2, 2));
    std::vector<float> uv2(8, 0.25f);
    // The polygon count of 2 matches the record, so the four new positions and four new coordinate
    // pairs replace the old ones.
    model.UpdateTriangleStrip(0, 0, 2, q.data(), nullptr, uv2.data(), nullptr);
    const auto* r = model.m_meshes.GetAt(0);
    ASSERT_EQ(r->m_uvs.GetLength(), 4u);
    EXPECT_EQ(r->m_uvs[3].u, 0.25f);
    EXPECT_EQ(model.m_vertices[3].x, 2.0f);
    // a polygon count that differs from the record's changes nothing
    model.UpdateTriangleStrip(0, 0, 3, p.data(), nullptr, uv.data(), nullptr);
    // Three polygons would mean five vertices where the record has four, so the values of the
    // previous update, 2.0 and 0.25, must still stand.
    EXPECT_EQ(model.m_vertices[3].x, 2.0f);
    EXPECT_EQ(r->m_uvs[3].u, 0.25f);
}

TEST(S3DModelGeometry, InstanceOfAnInstanceSharesTheFirstGeometry) {
    S3DModelBuffer source;
    const uint32_t idx[3] = {0, 1, 2};
    source.AddIndexedTriangleList(nullptr, 0, 1, 3, kGeoTri, kGeoUp, nullptr, nullptr, idx);
    GeoAddBone(source, source.m_rootSpace, u"arm");
    S3DModelBuffer first;
    ASSERT_EQ(first.CreateInstanceOf(&source), 0);
    S3DModelBuffer second;
    // The model instanced here is itself an instance, yet the second one still ends up with the
    // one mesh of the original source.
    ASSERT_EQ(second.CreateInstanceOf(&first), 0);
    EXPECT_EQ(second.GetMeshCount(), 1u);
    EXPECT_NE(second.FindBoneSpace(u"arm"), nullptr);
    // Geometry is shared but bones are not: each instance has its own arm and can be posed
    // separately.
    EXPECT_NE(second.FindBoneSpace(u"arm"), first.FindBoneSpace(u"arm"));
    // turning an instance into an instance again replaces its variant buffer
    ASSERT_EQ(first.CreateInstanceOf(&source), 0);
    // Repeating the call must not add to what is there, so the count is 1 and not 2.
    EXPECT_EQ(first.GetMeshCount(), 1u);
}
