// Skinning and morph binding: which bones a mesh binds, the weights and
// layers handed to the inner buffer, the skinning matrices (checked
// against glm's single-precision products) and the morph targets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_test_double.h"

using namespace MirelGL;
using namespace model_test;

namespace {

// A model with one mesh of nVertices vertices at pool index nFirst.
void SkinAddMesh(S3DModelBuffer& model, uint32_t nVertices) {
    // All positions are zero and the one triangle uses index 0 three times: binding needs the
    // vertex count, and the shape plays no part in these tests.
    std::vector<S3DFloatVector4> p(nVertices, S3DFloatVector4{0, 0, 0, 0});
    std::vector<uint32_t> idx(3, 0);
    model.AddIndexedTriangleList(nullptr, 0, 1, nVertices, p.data(), nullptr, nullptr, nullptr,
                                 idx.data());
}

// A bone under the parent with weights for [first, first + count) and a
// weight map of the mesh.
S3DModelBoneSpace* SkinAddBone(S3DModelBuffer& model, S3DScene::Space& parent,
                               const std::u16string& name, uint32_t nMesh, uint32_t nFirst,
                               const std::vector<float>& weights) {
    // The bone goes into the model twice: into the space tree under its parent, which gives the
    // binding order, and into m_bones by name, through which the tests find it again with
    // FindBoneSpace.
    auto* pBone = new S3DModelBoneSpace();
    pBone->m_modelBuffer = &model;
    parent.AddSpace(pBone);
    model.m_bones.SetAt(name.c_str(), pBone);
    // The range is opened first, then filled from the same first index and count. Six weights at
    // nFirst 2 would cover vertices 2 to 7.
    pBone->m_vertexWeights.SetRange(nFirst, static_cast<uint32_t>(weights.size()));
    pBone->m_vertexWeights.SetValues(nFirst, static_cast<uint32_t>(weights.size()), weights.data());
    S3DBoneWeightMap map;
    // The map's mesh matrices keep their defaults here. A test that wants others writes to
    // m_weightMaps[0] of the returned bone before it calls BindBones.
    map.m_targetMesh = nMesh;
    pBone->m_weightMaps.AddElement(map);
    return pBone;
}

}  // namespace

// Checks both sides of the limit. Up to 16 bones the inner buffer gets one weight array per bone.
// From 17 on it gets layers, where a bone index array goes with each weight array.
TEST(S3DModelSkinning, SixteenBonesGiveWeightArraysAndSeventeenGiveLayers) {
    for (uint32_t nBones : {16u, 17u}) {
        RecordingModel model;
        // The recorder copies this many values from each array it is handed, so the count must be
        // set before BindBones. Left at 0, the recorded arrays would be empty.
        model.Recorder().nVertices = 4;
        SkinAddMesh(model, 4);
        for (uint32_t b = 0; b < nBones; ++b) {
            // vertex 0 gets three weights (bones 0, 5, 9), vertex 1 one (bone 3),
            // vertex 2 a weight at the threshold only, vertex 3 none
            std::vector<float> w(4, 0.0f);
            w[0] = (b == 0 || b == 5 || b == 9) ? 0.25f : 0.0f;
            w[1] = b == 3 ? 1.0f : 0.0f;
            // 1e-6f * 0.999f is about 9.99e-7, just below the threshold of 1e-6, so in the layered
            // form vertex 2 must come out with no weight at all.
            w[2] = b == 2 ? 1e-6f * 0.999f : 0.0f;
            // Names run from bA for bone 0 to bQ for bone 16, and the bones are siblings added in
            // that order, so a bone's number is also its binding index.
            SkinAddBone(model, model.m_rootSpace, u"b" + std::u16string(1, u'A' + b), 0, 0, w);
        }
        model.BindBones();
        const RecordingVertexBuffer& rec = model.Recorder();
        // Bones without any weight are bound too, for example bone 1: being bound depends on
        // covering the mesh's vertices, not on having a weight above zero.
        ASSERT_EQ(model.m_meshes.GetAt(0)->m_boneBindings.GetLength(), nBones);
        if (nBones == 16) {
            ASSERT_EQ(rec.weightMaps.size(), 1u);
            EXPECT_EQ(rec.weightMaps[0].size(), 16u);
            // In the array form the first index is the bone and the second the vertex: this is
            // bone 5's weight for vertex 0.
            EXPECT_EQ(rec.weightMaps[0][5][0], 0.25f);
            EXPECT_TRUE(rec.indexArrays.empty());
        } else {
            ASSERT_EQ(rec.indexArrays.size(), 1u);
            ASSERT_EQ(rec.indexArrays[0].size(), 3u);  // the busiest vertex has three
            ASSERT_EQ(rec.weightMaps[0].size(), 3u);
            // In the layered form the first index is the layer. Vertex 0's bones 0, 5 and 9 fill
            // layers 0, 1 and 2 in bone order.
            EXPECT_EQ(rec.indexArrays[0][0][0], 0u);
            EXPECT_EQ(rec.indexArrays[0][1][0], 5u);
            EXPECT_EQ(rec.indexArrays[0][2][0], 9u);
            // Vertex 1 has one weight, so bone 3 moves down to layer 0, and the layers above it
            // hold weight 0 for this vertex.
            EXPECT_EQ(rec.indexArrays[0][0][1], 3u);
            EXPECT_EQ(rec.weightMaps[0][0][1], 1.0f);
            EXPECT_EQ(rec.weightMaps[0][1][1], 0.0f);
            EXPECT_EQ(rec.weightMaps[0][0][2], 0.0f);
            // the index map goes first, with the bone count
            size_t iIdx = 0, iWeights = 0;
            // Positions are stored as k + 1 so that 0 can mean "not found". A missing index call
            // fails the first check below, a missing weight call the second, since nothing is less
            // than 0.
            for (size_t k = 0; k < rec.calls.size(); ++k) {
                if (rec.calls[k] == "SetBoneWeightArrays 0 17 3")
                    iIdx = k + 1;
                if (rec.calls[k] == "SetBoneWeightMap 0 3")
                    iWeights = k + 1;
            }
            EXPECT_NE(iIdx, 0u);
            EXPECT_LT(iIdx, iWeights);
        }
        // BindBones also sends the skinning matrices, in a single call with one matrix per bone,
        // and leaves the model with no bone change pending.
        ASSERT_EQ(rec.boneMatrices.size(), 1u);
        EXPECT_EQ(rec.boneMatrices[0].matrices.size(), nBones);
        EXPECT_FALSE(model.m_bonesChanged);
    }
}

// Layers over many vertices (several of the binding's blocks of vertices,
// the last one partial): each vertex's weights that count, in the order of
// the bones, one to a layer, as a walk vertex by vertex gives them.
TEST(S3DModelSkinning, LayersOverManyVerticesFollowTheBoneOrder) {
    // 23 bones are more than 16, so the mesh takes the layered form.
    constexpr uint32_t kBones = 23;
    constexpr uint32_t kVertices = 1300;
    RecordingModel model;
    model.Recorder().nVertices = kVertices;
    SkinAddMesh(model, kVertices);
    std::vector<std::vector<float>> weights(kBones, std::vector<float>(kVertices, 0.0f));
    // A small generator of the test's own gives the same weights on every platform. The unsigned
    // arithmetic wraps at 2^32, and the low 8 bits are dropped because they repeat after few
    // steps.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (uint32_t v = 0; v < kVertices; ++v) {
        // up to six weights a vertex (the last vertex: every bone, each
        // counting), some at the threshold or on either side of it, some
        // negative, infinite or no number
        const uint32_t nWeights = v == kVertices - 1 ? kBones : next() % 7;
        for (uint32_t k = 0; k < nWeights; ++k) {
            // The same bone can be drawn twice for a vertex. The later weight then replaces the
            // earlier one, so a vertex may end with fewer weights than were drawn.
            const uint32_t b = v == kVertices - 1 ? k : next() % kBones;
            // Kinds 0 to 6 pick a special value from the table, 7 to 13 an ordinary weight from
            // 0.001 to 1. The last vertex is given kind 7, so each of its 23 weights counts.
            const uint32_t nKind = v == kVertices - 1 ? 7 : next() % 14;
            // Counting weights are -0.5, minus infinity and the two values one step beyond 1e-6f,
            // since the size matters and not the sign. 1e-6f itself, 1e-7f and the NaN do not
            // count.
            const float kKinds[7] = {1e-6f,
                                     -0.5f,
                                     1e-7f,
                                     std::nextafter(1e-6f, 1.0f),
                                     std::numeric_limits<float>::quiet_NaN(),
                                     -std::numeric_limits<float>::infinity(),
                                     -std::nextafter(1e-6f, 1.0f)};
            weights[b][v] =
                nKind < 7 ? kKinds[nKind] : static_cast<float>(1 + next() % 1000) / 1000.0f;
        }
    }
    for (uint32_t b = 0; b < kBones; ++b) {
        SkinAddBone(model, model.m_rootSpace, u"b" + std::u16string(1, u'A' + b), 0, 0, weights[b]);
    }
    model.BindBones();
    // the walk vertex by vertex
    std::vector<std::vector<float>> layerWeights;
    std::vector<std::vector<uint32_t>> layerBones;
    for (uint32_t v = 0; v < kVertices; ++v) {
        size_t k = 0;
        for (uint32_t b = 0; b < kBones; ++b) {
            // Written as "not greater" so that a NaN, which fails the comparison, is skipped too.
            // The float is widened first: 1e-6f is slightly less than the double 1e-6 and does not
            // count, while the next float up does.
            if (!(std::fabs(static_cast<double>(weights[b][v])) > 1e-6)) {
                continue;
            }
            // A layer is added when some vertex first needs it, filled with bone 0 and weight 0.
            // Vertices with fewer weights keep that filling, and the binding must give the same.
            if (k == layerWeights.size()) {
                layerWeights.emplace_back(kVertices, 0.0f);
                layerBones.emplace_back(kVertices, 0u);
            }
            layerWeights[k][v] = weights[b][v];
            layerBones[k][v] = b;
            ++k;
        }
    }
    const RecordingVertexBuffer& rec = model.Recorder();
    // Makes sure that the data does what it is meant to: the last vertex has to have filled 23
    // layers, or the comparison would cover less than intended.
    ASSERT_EQ(layerWeights.size(), kBones);
    ASSERT_EQ(rec.indexArrays.size(), 1u);
    ASSERT_EQ(rec.weightMaps.size(), 1u);
    ASSERT_EQ(rec.indexArrays[0].size(), layerBones.size());
    ASSERT_EQ(rec.weightMaps[0].size(), layerWeights.size());
    for (size_t k = 0; k < layerWeights.size(); ++k) {
        ASSERT_EQ(rec.indexArrays[0][k].size(), size_t{kVertices});
        ASSERT_EQ(rec.weightMaps[0][k].size(), size_t{kVertices});
        for (uint32_t v = 0; v < kVertices; ++v) {
            // An assertion that stops at the first difference, since 23 layers of 1300 vertices
            // could otherwise report 29900 failures for each kind of array.
            ASSERT_EQ(rec.indexArrays[0][k][v], layerBones[k][v])
                << "layer " << k << " vertex " << v;
            ASSERT_EQ(rec.weightMaps[0][k][v], layerWeights[k][v])
                << "layer " << k << " vertex " << v;
        }
    }
}

// A bone is bound to a mesh when its weights cover the mesh's whole vertex range. Of the four
// bones here just "whole" passes.
TEST(S3DModelSkinning, BonesThatDoNotCoverTheMeshAreNotBound) {
    RecordingModel model;
    SkinAddMesh(model, 10);  // vertices 0..9
    SkinAddMesh(model, 10);  // vertices 10..19
    // 19 weights from vertex 0 reach vertex 18, but mesh 1 needs 10 to 19. One missing vertex is
    // enough to leave the bone out.
    SkinAddBone(model, model.m_rootSpace, u"short", 1, 0, std::vector<float>(19, 1.0f));
    SkinAddBone(model, model.m_rootSpace, u"whole", 1, 0, std::vector<float>(20, 1.0f));
    // Mesh 7 does not exist: the map must be passed over without a failure.
    SkinAddBone(model, model.m_rootSpace, u"nomesh", 7, 0, std::vector<float>(20, 1.0f));
    // A first vertex of -1 means that the mesh has no positions in the pool. The bone added next
    // has weights enough, so it is this value that keeps it out.
    model.m_meshes.GetAt(0)->m_firstVertex = -1;
    SkinAddBone(model, model.m_rootSpace, u"nopositions", 0, 0, std::vector<float>(20, 1.0f));
    model.BindBones();
    EXPECT_EQ(model.m_meshes.GetAt(0)->m_boneBindings.GetLength(), 0u);
    ASSERT_EQ(model.m_meshes.GetAt(1)->m_boneBindings.GetLength(), 1u);
    EXPECT_EQ(model.m_meshes.GetAt(1)->m_boneBindings[0].m_pBone, model.FindBoneSpace(u"whole"));
    EXPECT_EQ(model.FindBoneSpace(u"whole")->m_vertexWeights.GetScratchCount(), 0u);
}

TEST(S3DModelSkinning, DepthFirstOrderAndPhysicsFlag) {
    RecordingModel model;
    SkinAddMesh(model, 2);
    const std::vector<float> w(2, 0.5f);
    S3DModelBoneSpace* a = SkinAddBone(model, model.m_rootSpace, u"a", 0, 0, w);
    S3DModelBoneSpace* b = SkinAddBone(model, model.m_rootSpace, u"b", 0, 0, w);
    // a1 is made last but hangs under a, so the order of creation (a, b, a1) differs from the
    // depth-first order (a, a1, b) that is expected below.
    S3DModelBoneSpace* a1 = SkinAddBone(model, *a, u"a1", 0, 0, w);
    a1->m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
    model.BindBones();
    const auto& bindings = model.m_meshes.GetAt(0)->m_boneBindings;
    ASSERT_EQ(bindings.GetLength(), 3u);
    EXPECT_EQ(bindings[0].m_pBone, a);
    EXPECT_EQ(bindings[1].m_pBone, a1);
    EXPECT_EQ(bindings[2].m_pBone, b);
    // A single bone with the physics flag, here a child, is enough to set the flag of the whole
    // model.
    EXPECT_TRUE(model.m_physicsBones);
    // binding again starts afresh
    a1->m_boneFlags = 0;
    // The second binding must replace the first: appending would give 6 bindings, and a kept flag
    // would still report physics bones after the last one lost it.
    model.BindBones();
    EXPECT_EQ(model.m_meshes.GetAt(0)->m_boneBindings.GetLength(), 3u);
    EXPECT_FALSE(model.m_physicsBones);
}

// With the default mesh matrices the product comes down to the bone's own model transform, parent
// included.
TEST(S3DModelSkinning, IdentityMeshMatricesGiveTheModelTransform) {
    RecordingModel model;
    SkinAddMesh(model, 2);
    S3DModelBoneSpace* pParent = SkinAddBone(model, model.m_rootSpace, u"p", 0, 0, {1, 1});
    pParent->m_position = S3DVector(1, 2, 3);
    S3DModelBoneSpace* pChild = SkinAddBone(model, *pParent, u"c", 0, 0, {1, 1});
    // Makes the child's matrix a quarter turn about z, so that rows and columns put the wrong way
    // round would show as a changed sign.
    pChild->m_matrix.m[0][0] = 0;
    pChild->m_matrix.m[0][1] = -1;
    pChild->m_matrix.m[1][0] = 1;
    pChild->m_matrix.m[1][1] = 0;
    pChild->m_position = S3DVector(0, 0, 5);
    model.BindBones();
    const auto& rec = model.Recorder().boneMatrices.back();
    ASSERT_EQ(rec.matrices.size(), 2u);
    S3DMatrix m;
    S3DVector t;
    // The child is bound after its parent and so has index 1 in the recorded matrices.
    pChild->GetModelTransform(m, t);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_FLOAT_EQ(rec.matrices[1].m[r][c], static_cast<float>(m.m[r][c]));
        }
        // The fourth column stays 0, as the translation travels separately in the offsets.
        EXPECT_EQ(rec.matrices[1].m[r][3], 0.0f);
    }
    // Offsets are three floats to a bone, so the child's begin at 3. The parent is not rotated and
    // the positions simply add: (0, 0, 5) + (1, 2, 3) = (1, 2, 8).
    EXPECT_FLOAT_EQ(rec.offsets[3], 1.0f);
    EXPECT_FLOAT_EQ(rec.offsets[4], 2.0f);
    EXPECT_FLOAT_EQ(rec.offsets[5], 8.0f);
}

TEST(S3DModelSkinning, MatricesMatchGlmProducts) {
    RecordingModel model;
    SkinAddMesh(model, 2);
    S3DModelBoneSpace* pBone = SkinAddBone(model, model.m_rootSpace, u"b", 0, 0, {1, 1});
    // A turn of 0.3 radians about the y axis. Together with the uneven relative matrix it makes
    // the order of the three factors matter.
    const double c = std::cos(0.3), s = std::sin(0.3);
    pBone->m_matrix.m[0][0] = c;
    pBone->m_matrix.m[0][2] = s;
    pBone->m_matrix.m[2][0] = -s;
    pBone->m_matrix.m[2][2] = c;
    pBone->m_position = S3DVector(0.5, -1.25, 2);
    // relative and inverse mesh matrices with a bottom row of 2 in (3, 3)
    const float rel[16] = {1, 0.5f, 0, 1, 0, 1, 0, 2, 0.25f, 0, 1, 3, 0, 0, 0, 1};
    const float inv[16] = {2, 0, 0, -1, 0, 2, 0, 0, 0, 0, 2, 0.5f, 0, 0, 0, 2};
    // The matrices have to be in place before BindBones, which computes the products and hands
    // them to the inner buffer.
    std::copy(rel, rel + 16, pBone->m_weightMaps[0].m_relMeshMatrix);
    std::copy(inv, inv + 16, pBone->m_weightMaps[0].m_invMeshMatrix);
    model.BindBones();

    S3DMatrix m;
    S3DVector t;
    pBone->GetModelTransform(m, t);
    // The bone's model transform as a row-major 4x4 array, with the translation in the last column
    // and a bottom row of 0, 0, 0, 1.
    const float w[16] = {float(m.m[0][0]),
                         float(m.m[0][1]),
                         float(m.m[0][2]),
                         float(t.x),
                         float(m.m[1][0]),
                         float(m.m[1][1]),
                         float(m.m[1][2]),
                         float(t.y),
                         float(m.m[2][0]),
                         float(m.m[2][1]),
                         float(m.m[2][2]),
                         float(t.z),
                         0,
                         0,
                         0,
                         1};
    // glm is column-major: a row-major array read by make_mat4 is the transpose
    const glm::mat4 q = glm::transpose(glm::make_mat4(rel)) * glm::transpose(glm::make_mat4(w)) *
                        glm::transpose(glm::make_mat4(inv));
    // The corner of the product is 1 * 1 * 2 = 2, so everything is scaled by 0.5 to bring the
    // corner back to 1.
    const float scale = 1.0f / q[3][3];
    const auto& rec = model.Recorder().boneMatrices.back();
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            // glm indexes the column first, so q[k][r] is row r, column k, and q[3] holds the
            // translation.
            EXPECT_NEAR(rec.matrices[0].m[r][k], q[k][r] * scale, 1e-6f);
        }
        EXPECT_NEAR(rec.offsets[r], q[3][r] * scale, 1e-6f);
    }
}

TEST(S3DModelSkinning, ZeroBottomCornerUsesScaleOne) {
    RecordingModel model;
    SkinAddMesh(model, 2);
    S3DModelBoneSpace* pBone = SkinAddBone(model, model.m_rootSpace, u"b", 0, 0, {1, 1});
    pBone->m_position = S3DVector(1, 2, 3);
    // The product's corner is this element times 1, thus 0, and its reciprocal would be infinite.
    // The same 0 also multiplies the bone's translation.
    pBone->m_weightMaps[0].m_invMeshMatrix[15] = 0.0f;
    model.BindBones();
    const auto& rec = model.Recorder().boneMatrices.back();
    // Q(3, 3) is 0: the matrix keeps scale 1 instead of becoming infinite
    EXPECT_EQ(rec.matrices[0].m[0][0], 1.0f);
    EXPECT_EQ(rec.matrices[0].m[1][1], 1.0f);
    for (float f : rec.offsets) {
        EXPECT_TRUE(std::isfinite(f));
    }
}

// A morph target's number is the place of its name in m_morphNames. Names without a morph mesh
// keep their number but are not handed on.
TEST(S3DModelSkinning, MorphMeshesAreHandedOnAndTheApplicationCleared) {
    RecordingModel model;
    SkinAddMesh(model, 3);
    auto* r = model.m_meshes.GetAt(0);
    r->m_morphNames.Add(new SSystem::SString(u"smile"));
    r->m_morphNames.Add(new SSystem::SString(u"missing"));
    r->m_morphNames.Add(new SSystem::SString(u"short"));
    auto* pSmile = new S3DModelBuffer::MorphMesh();
    pSmile->m_vertexCount = 3;
    pSmile->m_positions.SetCount(3);
    pSmile->m_weights.SetCount(3);
    model.AddMorphMesh(u"smile", pSmile);
    auto* pShort = new S3DModelBuffer::MorphMesh();
    pShort->m_vertexCount = 3;
    pShort->m_positions.SetCount(3);
    pShort->m_weights.SetCount(2);  // too few weights: not handed on
    model.AddMorphMesh(u"short", pShort);
    const uint32_t targets[1] = {0};
    const float weights[1] = {1.0f};
    // An application left from before, of full weight on target 0. Binding has to drop it, as the
    // targets it refers to are allocated anew.
    r->m_morphTargetIndices.AddElement(0);
    r->m_morphWeights.AddElement(1.0f);
    (void)targets;
    (void)weights;
    // Drops the line logged when the mesh was added, so that the expected list can begin with the
    // allocation.
    model.Recorder().calls.clear();
    model.BindMorphMeshes();
    // Three targets are allocated, one per name. Target 0 gets mesh and weights, 1 ("missing")
    // gets nothing, and 2 ("short") gets its mesh without weights, since 2 weights do not cover 3
    // vertices. The last call names no pairs, which clears the application.
    const std::vector<std::string> expected = {
        "AllocateMorphing 0 3",          "SetMorphingTargetMesh 0 0 3",
        "SetMorphingTargetWeight 0 0 3", "SetMorphingTargetMesh 0 2 3",
        "SetMorphingApplication 0",
    };
    EXPECT_EQ(model.Recorder().calls, expected);
    EXPECT_EQ(r->m_morphTargetIndices.GetLength(), 0u);
    EXPECT_EQ(r->m_morphWeights.GetLength(), 0u);
}
