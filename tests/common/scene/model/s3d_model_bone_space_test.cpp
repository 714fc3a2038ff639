// Bone spaces: the transforms along the bone chain (against glm over random
// bone trees), the physics resets, the model matrix, vertex weights and
// weight maps; the decomposed transform; the sparse weight array (against a
// dense model).
#include "common/scene/model/s3d_model_bone_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <memory>
#include <random>
#include <vector>

#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_local_shader.h"
#include "common/scene/s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

namespace {

// S3DMatrix is indexed [row][column] and glm [column][row], so the indices are swapped here. A
// straight copy would give the transpose, which for a pure rotation is the opposite turn.
glm::dmat3 BoneGlmMatrix(const S3DMatrix& m) {
    glm::dmat3 g;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            g[c][r] = m.m[r][c];
        }
    }
    return g;
}

glm::dvec3 BoneGlmVector(const S3DVector& v) {
    return {v.x, v.y, v.z};
}

::testing::AssertionResult BoneGlmNear(const S3DMatrix& m, const S3DVector& t, const glm::dmat3& g,
                                       const glm::dvec3& p, double e) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Written as "not within e" instead of "greater than e": a NaN fails any comparison,
            // so with this form it is reported as a mismatch and does not slip through.
            if (!(std::fabs(m.m[r][c] - g[c][r]) <= e)) {
                return ::testing::AssertionFailure() << "matrix " << r << "," << c;
            }
        }
    }
    if (!(std::fabs(t.x - p.x) <= e && std::fabs(t.y - p.y) <= e && std::fabs(t.z - p.z) <= e)) {
        return ::testing::AssertionFailure() << "position";
    }
    return ::testing::AssertionSuccess();
}

// Returns R * S: a random rotation whose columns are stretched by three independent factors. The
// columns stay at right angles, so the result can be split back into rotation and scale, and a
// positive lower bound keeps it invertible.
S3DMatrix BoneRandomRotationScale(std::mt19937& rng, double rMinScale, double rMaxScale) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> scale(rMinScale, rMaxScale);
    S3DMatrix r = RotationMatrix({unit(rng), unit(rng), unit(rng) + 0.01}, 3.0 * unit(rng));
    const double s[3] = {scale(rng), scale(rng), scale(rng)};
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 3; ++c) {
            // The factor goes by column, so the scale acts before the rotation. Scaling by row
            // would in general leave the columns no longer perpendicular, and the decomposition
            // round trip needs them to be.
            r.m[i][c] *= s[c];
        }
    }
    return r;
}

S3DVector BoneRandomVector(std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(-5.0, 5.0);
    return {unit(rng), unit(rng), unit(rng)};
}

// An affine frame that takes x to m * x + p; the defaults make it the identity.
struct BoneGlmFrame {
    glm::dmat3 m{1.0};
    glm::dvec3 p{0.0};
};

// The model transform from the fields alone: the chain of bone ancestors.
BoneGlmFrame BoneReferenceModel(const S3DModelBoneSpace* pBone) {
    // Recurses upwards until GetParentBone gives null, then composes on the way back. Position and
    // offset are added before the parent's matrix is applied, so both are turned and scaled by the
    // ancestors but not by the bone's own matrix. Whatever space the topmost bone hangs on adds
    // nothing.
    BoneGlmFrame f;
    f.m = BoneGlmMatrix(pBone->m_matrix);
    f.p = BoneGlmVector(pBone->m_position) + BoneGlmVector(pBone->m_positionOffset);
    const S3DModelBoneSpace* pParent = pBone->GetParentBone();
    if (pParent != nullptr) {
        const BoneGlmFrame up = BoneReferenceModel(pParent);
        f.p = up.m * f.p + up.p;
        f.m = up.m * f.m;
    }
    return f;
}

// A model whose root space carries a random tree of bones; the bones are
// owned by the model's table.
std::vector<S3DModelBoneSpace*> BoneBuildRandomTree(S3DModelBuffer& model, std::mt19937& rng,
                                                    int nBones) {
    // The parent is drawn from bones made earlier, so the tree has no cycles and a parent comes
    // before its children in the returned list. The list holds plain pointers, which are good for
    // as long as the model lives.
    std::vector<S3DModelBoneSpace*> bones;
    for (int i = 0; i < nBones; ++i) {
        auto* pBone = new S3DModelBoneSpace();
        pBone->m_matrix = BoneRandomRotationScale(rng, 0.5, 1.5);
        pBone->m_position = BoneRandomVector(rng);
        pBone->m_positionOffset = BoneRandomVector(rng);
        pBone->m_modelBuffer = &model;
        S3DScene::Space* pParent =
            i == 0 ? static_cast<S3DScene::Space*>(&model.m_rootSpace)
                   : static_cast<S3DScene::Space*>(
                         bones[std::uniform_int_distribution<int>(0, i - 1)(rng)]);
        // From the fifth bone on, about one in four hangs directly on the root space, so a model
        // gets several separate chains of differing depth.
        if (i > 3 && rng() % 4 == 0) {
            pParent = &model.m_rootSpace;
        }
        pParent->AddSpace(pBone);
        // The table is keyed by name, so names must differ. The first letter runs through i % 26
        // and the second through i / 26: i = 27 gives "boneBb". This holds for up to 676 bones.
        const std::u16string name = u"bone" + std::u16string(1, char16_t(u'A' + i % 26)) +
                                    std::u16string(1, char16_t(u'a' + i / 26));
        model.m_bones.SetAt(name.c_str(), pBone);
        bones.push_back(pBone);
    }
    return bones;
}

}  // namespace

TEST(S3DModelBoneSpace, RuntimeClass) {
    S3DModelBoneSpace bone;
    EXPECT_STREQ(bone.GetClassName(), "MirelGL::S3DModelBoneSpace");
    // The list covers both sides of the inheritance: the Space line up to VSLObject, and
    // LocalShader, which is a further base class.
    for (const VSLRuntimeClass* p :
         {&S3DModelBoneSpace::m_RuntimeClass, &S3DScene::Space::m_RuntimeClass,
          &MGLObject::m_RuntimeClass, &SSystem::SObject::m_RuntimeClass, &VSLObject::m_RuntimeClass,
          &S3DScene::LocalShader::m_RuntimeClass}) {
        EXPECT_TRUE(bone.IsKindOf(p));
    }
    // The cast has to yield the address of the LocalShader part inside the bone, which is why the
    // expected value goes through static_cast before it becomes void*. For Space, below, the
    // expected address is that of the bone itself.
    EXPECT_EQ(bone.DynamicCast(&S3DScene::LocalShader::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::LocalShader*>(&bone)));
    EXPECT_EQ(bone.DynamicCast(&S3DScene::Space::m_RuntimeClass), static_cast<void*>(&bone));
    EXPECT_FALSE(bone.IsKindOf(&S3DModelBuffer::m_RuntimeClass));
}

TEST(S3DModelBoneSpace, Defaults) {
    S3DModelBoneSpace bone;
    EXPECT_EQ(bone.m_boneFlags, 0u);
    EXPECT_EQ(bone.m_authoredMatrix[0], 1.0f);
    EXPECT_EQ(bone.m_authoredMatrix[1], 0.0f);
    EXPECT_EQ(bone.m_ikWeight, 1.0f);
    EXPECT_EQ(bone.m_maxBent, 180.0f);
    EXPECT_EQ(bone.m_physMaterial.m_attenuation, 0.995);
    EXPECT_EQ(bone.m_physMaterial.m_limitedAngle, 120.0);
    EXPECT_EQ(bone.m_physMaterial.m_frictionalResistance, 0.001);
    EXPECT_EQ(bone.m_physWeight, 1.0);
    EXPECT_EQ(bone.m_vertexWeights.GetLength(), 0u);
    EXPECT_EQ(bone.GetEffectiveBone(0), nullptr);
    // the constructor's ResetPhysics: the previous parent frame is its own
    EXPECT_TRUE(MatrixNear(bone.m_prevParentMatrix, S3DMatrix(), 0.0));
}

TEST(S3DModelBoneSpace, ParentThatIsNotABoneSpace) {
    // Declared before the bone, so the parent is still alive when the bone attached to it is
    // destroyed.
    S3DScene::Space plain;
    // Rotation, scale and position all differ from the identity, so the exact comparisons below
    // fail if any of them enters the bone's model transform.
    plain.m_matrix = RotationMatrix({0, 0, 1}, 1.0, 2.0);
    plain.m_position = {5, 6, 7};
    S3DModelBoneSpace bone;
    plain.AddSpace(&bone);
    bone.m_matrix = RotationMatrix({1, 0, 0}, 0.5);
    bone.m_position = {1, 2, 3};
    bone.m_positionOffset = {0.5, 0.25, 0.125};
    S3DMatrix m;
    S3DVector t;
    bone.GetModelTransform(m, t);
    EXPECT_TRUE(MatrixNear(m, bone.m_matrix, 0.0));
    // Position plus offset: 1 + 0.5, 2 + 0.25, 3 + 0.125. These are exact in binary, so a
    // tolerance of zero is fine.
    EXPECT_TRUE(VectorNear(t, {1.5, 2.25, 3.125}, 0.0));
    // SetModelMatrix without a bone parent sets the local matrix itself
    const S3DMatrix wanted = RotationMatrix({0, 1, 0}, 0.7);
    bone.SetModelMatrix(wanted);
    EXPECT_TRUE(MatrixNear(bone.m_matrix, wanted, 0.0));
}

TEST(S3DModelBoneSpace, TransformsAgainstGlmOverRandomTrees) {
    // A fixed seed, so a failing round can be run again.
    std::mt19937 rng(5);
    for (int round = 0; round < 5; ++round) {
        S3DModelBuffer model;
        // The reference walk leaves the root space out, so this random transform shows up as an
        // error if GetModelTransform takes it in.
        model.m_rootSpace.m_matrix = BoneRandomRotationScale(rng, 0.8, 1.2);
        model.m_rootSpace.m_position = BoneRandomVector(rng);
        model.m_localSpace.m_matrix = BoneRandomRotationScale(rng, 0.8, 1.2);
        model.m_localSpace.m_position = BoneRandomVector(rng);
        model.m_localSpace.m_positionOffset = {100, 200, 300};  // not applied to world transforms
        const std::vector<S3DModelBoneSpace*> bones = BoneBuildRandomTree(model, rng, 40);
        // Declared after the model and therefore destroyed before it; the Detach at the end of the
        // round makes the model let go of the item first.
        S3DScene::Item item;
        item.m_info.m_matrix = BoneRandomRotationScale(rng, 0.5, 2.0);
        item.m_info.m_position = BoneRandomVector(rng);
        // The same bones are checked twice, first with no item, where the world ends at the local
        // space, then with one on top.
        for (const bool bWithItem : {false, true}) {
            model.m_item.SetTarget(bWithItem ? static_cast<SSystem::SObject*>(&item) : nullptr);
            for (S3DModelBoneSpace* pBone : bones) {
                S3DMatrix m;
                S3DVector t;
                pBone->GetModelTransform(m, t);
                const BoneGlmFrame ref = BoneReferenceModel(pBone);
                ASSERT_TRUE(BoneGlmNear(m, t, ref.m, ref.p, 1e-9));
                // the world: local space (without its offset), then the item
                BoneGlmFrame world;
                // The outer transform multiplies from the left: item * local * model. The position
                // takes the same matrices, plus the translation of each step.
                world.m = BoneGlmMatrix(model.m_localSpace.m_matrix) * ref.m;
                world.p = BoneGlmMatrix(model.m_localSpace.m_matrix) * ref.p +
                          BoneGlmVector(model.m_localSpace.m_position);
                if (bWithItem) {
                    S3DMatrix w;
                    S3DVector p;
                    item.GetWorldTransform(w, p);
                    world.p = BoneGlmMatrix(w) * world.p + BoneGlmVector(p);
                    world.m = BoneGlmMatrix(w) * world.m;
                }
                pBone->GetWorldTransform(m, t);
                ASSERT_TRUE(BoneGlmNear(m, t, world.m, world.p, 1e-9));
                S3DVector position;
                // GetWorldPosition must agree exactly with the position from GetWorldTransform,
                // hence the zero tolerance.
                EXPECT_TRUE(VectorNear(pBone->GetWorldPosition(position), t, 0.0));
            }
        }
        model.m_item.Detach();
    }
}

TEST(S3DModelBoneSpace, TransformFromAncestor) {
    std::mt19937 rng(9);
    S3DModelBuffer model;
    // Builds a straight chain in which chain[0] hangs on the root space and each later bone on the
    // one before it. The model's table holds the bones under the names "a" to "e".
    const std::vector<S3DModelBoneSpace*> chain = [&] {
        std::vector<S3DModelBoneSpace*> v;
        S3DScene::Space* pParent = &model.m_rootSpace;
        for (int i = 0; i < 5; ++i) {
            auto* pBone = new S3DModelBoneSpace();
            pBone->m_matrix = BoneRandomRotationScale(rng, 0.5, 1.5);
            pBone->m_position = BoneRandomVector(rng);
            pBone->m_positionOffset = BoneRandomVector(rng);
            pParent->AddSpace(pBone);
            model.m_bones.SetAt(std::u16string(1, char16_t(u'a' + i)).c_str(), pBone);
            v.push_back(pBone);
            pParent = pBone;
        }
        return v;
    }();
    const S3DMatrix a = BoneRandomRotationScale(rng, 0.5, 1.5);
    const S3DVector origin = BoneRandomVector(rng);
    // from bone 1 down to bone 4: the chain 4, 3, 2 mapped through (A, a)
    S3DMatrix m;
    S3DVector t;
    chain[4]->GetTransformFrom(chain[1], m, t, a, origin);
    glm::dmat3 g(1.0);
    glm::dvec3 p(0.0);
    // Starts at 2 because the transform of chain[1] itself is not part of the result. It runs from
    // the top down: a bone's position is given in its parent's frame, so it is added using the
    // product of the matrices above it, before its own matrix joins that product.
    for (int i = 2; i <= 4; ++i) {
        p = p +
            g * (BoneGlmVector(chain[i]->m_position) + BoneGlmVector(chain[i]->m_positionOffset));
        g = g * BoneGlmMatrix(chain[i]->m_matrix);
    }
    EXPECT_TRUE(BoneGlmNear(m, t, BoneGlmMatrix(a) * g,
                            BoneGlmMatrix(a) * p + BoneGlmVector(origin), 1e-9));
    // a start bone given explicitly
    S3DMatrix m2;
    S3DVector t2;
    // Called on chain[0] but told to start at chain[4]; the result must equal the earlier one
    // exactly, so the bone the call is made on has no influence here.
    chain[0]->GetTransformFrom(chain[1], m2, t2, a, origin, chain[4]);
    EXPECT_TRUE(MatrixNear(m2, m, 0.0));
    EXPECT_TRUE(VectorNear(t2, t, 0.0));
    // an ancestor that the walk does not meet: the chain matrix, the origin
    S3DModelBoneSpace stranger;
    // The matrix expected here is the whole chain from bone 0 to bone 4, without a applied to it,
    // and the position is the given origin unchanged.
    chain[4]->GetTransformFrom(&stranger, m, t, a, origin);
    S3DMatrix model4;
    S3DVector modelT;
    chain[4]->GetModelTransform(model4, modelT);
    EXPECT_TRUE(MatrixNear(m, model4, 1e-12));
    EXPECT_TRUE(VectorNear(t, origin, 0.0));
}

TEST(S3DModelBoneSpace, ResetPhysicsWalksTheBonesBelow) {
    S3DModelBuffer model;
    auto* pUpper = new S3DModelBoneSpace();
    auto* pLower = new S3DModelBoneSpace();
    model.m_rootSpace.AddSpace(pUpper);
    pUpper->AddSpace(pLower);
    model.m_bones.SetAt(u"upper", pUpper);
    model.m_bones.SetAt(u"lower", pLower);
    pUpper->m_matrix = RotationMatrix({0, 0, 1}, 0.3, 2.0);
    pUpper->m_position = {1, 2, 3};
    // The velocity, the contact count and both weights get values unlike those expected after the
    // resets, so a reset that misses a bone is noticed.
    pLower->m_handle = {0, 4, 0};
    pLower->m_velocity = {1, 1, 1};
    pLower->m_contactCount = 3;
    pLower->m_physWeight = 0.25;
    pUpper->m_physWeight = 0.5;
    // Called on the root space alone; the checks look at the lower bone, two levels down, so the
    // call has to pass through the upper one.
    model.m_rootSpace.ResetPhysics();
    EXPECT_TRUE(VectorNear(pLower->m_simHandle, {0, 4, 0}, 0.0));
    EXPECT_TRUE(VectorNear(pLower->m_velocity, {}, 0.0));
    EXPECT_EQ(pLower->m_contactCount, 0);
    S3DMatrix m;
    S3DVector t;
    pUpper->GetModelTransform(m, t);
    // What is stored as the previous parent frame is the parent's model transform, including its
    // rotation and its scale of 2, not the parent's local matrix on its own terms in some other
    // space.
    EXPECT_TRUE(MatrixNear(pLower->m_prevParentMatrix, m, 0.0));
    EXPECT_TRUE(VectorNear(pLower->m_prevParentOrigin, t, 0.0));
    model.m_rootSpace.ResetPhysicsWeights();
    EXPECT_EQ(pUpper->m_physWeight, 1.0);
    EXPECT_EQ(pLower->m_physWeight, 1.0);
}

TEST(S3DModelBoneSpace, SetModelMatrix) {
    std::mt19937 rng(3);
    S3DModelBuffer model;
    auto* pUpper = new S3DModelBoneSpace();
    auto* pLower = new S3DModelBoneSpace();
    model.m_rootSpace.AddSpace(pUpper);
    pUpper->AddSpace(pLower);
    model.m_bones.SetAt(u"upper", pUpper);
    model.m_bones.SetAt(u"lower", pLower);
    pUpper->m_matrix = BoneRandomRotationScale(rng, 0.5, 2.0);
    const S3DMatrix wanted = BoneRandomRotationScale(rng, 0.5, 2.0);
    // The local matrix has to become inverse(parent) * wanted. The check goes back through
    // GetModelTransform, which multiplies the parent in again, and the scales of 0.5 to 2 keep the
    // inverse accurate enough for 1e-12.
    pLower->SetModelMatrix(wanted);
    S3DMatrix m;
    S3DVector t;
    pLower->GetModelTransform(m, t);
    EXPECT_TRUE(MatrixNear(m, wanted, 1e-12));

    // a parent model matrix without a finite inverse leaves the local
    // matrix as it was
    const S3DMatrix before = pLower->m_matrix;
    struct Case {
        const char* what;
        double value;
    } cases[] = {{"zero column", 0.0}, {"not finite", NAN}, {"infinite", INFINITY}};
    for (const Case& k : cases) {
        S3DMatrix parent = BoneRandomRotationScale(rng, 0.5, 2.0);
        for (int r = 0; r < 3; ++r) {
            // Overwrites the whole middle column with zero, NaN or infinity. A zero column makes
            // the determinant zero; the other two leave no finite inverse.
            parent.m[r][1] = std::isnan(k.value) || std::isinf(k.value) ? k.value : 0.0;
        }
        pUpper->m_matrix = parent;
        pLower->SetModelMatrix(wanted);
        // The parent is a new one in each case, so the exact match shows that nothing was computed
        // and stored.
        EXPECT_TRUE(MatrixNear(pLower->m_matrix, before, 0.0)) << k.what;
    }
}

namespace {

// Three meshes of ten vertices each; vertices and normals numbered alike,
// except the last mesh, whose normals start at 100.
void BoneAddThreeMeshes(S3DModelBuffer& model) {
    // Vertices are 0-9, 10-19 and 20-29; normals are 0-9, 10-19 and 100-109. The gap in the last
    // mesh lets a test tell matching by normal number from matching by vertex number.
    for (int i = 0; i < 3; ++i) {
        auto* pMesh = new S3DModelBuffer::MeshRecord();
        pMesh->m_vertexCount = 10;
        pMesh->m_firstVertex = 10 * i;
        pMesh->m_firstNormal = i == 2 ? 100 : 10 * i;
        model.m_meshes.Add(pMesh);
    }
}

}  // namespace

TEST(S3DModelBoneSpace, SetVertexWeightsWidensAndMapsMeshes) {
    struct Case {
        const char* what;
        uint32_t nFirstVertex;
        uint32_t nFirstNormal;
        std::vector<float> weights;
        // The window reaches to the end of the meshes touched, not just to the end of the run.
        // Vertices 12 to 15 lie in mesh 1, so it ends at 20. With first normal 103, three into
        // mesh 2, seven places remain, so it ends at 40 + 7 = 47. A run that meets no mesh ends
        // where it ends: 50 + 1 = 51.
        uint32_t nWindowEnd;
        // Meshes expected to get a weight map, in order. A mesh counts when a weight above 1e-5
        // falls in it: a run from 8 with weights at 10 and 11 touches mesh 0 with zeros only, so
        // just mesh 1 is listed.
        std::vector<uint32_t> maps;
    };
    const Case cases[] = {
        {"inside mesh 1", 12, 12, {0.5f, 0.0f, 0.25f, 1.0f}, 20, {1}},
        {"at or below 1e-5 only", 12, 12, {1e-5f, 0.0f, 1e-6f, 1e-5f}, 20, {}},
        {"over meshes 0 and 1, weights in 1", 8, 8, {0.0f, 0.0f, 0.5f, 0.5f}, 20, {1}},
        {"over meshes 0 and 1, weights in both", 8, 8, {0.0f, 0.75f, 0.5f, 0.0f}, 20, {0, 1}},
        {"normals of mesh 2", 40, 103, {0.0f, 0.5f}, 47, {2}},
        {"past every mesh", 50, 150, {0.5f}, 51, {}},
    };
    for (const Case& k : cases) {
        S3DModelBuffer model;
        BoneAddThreeMeshes(model);
        S3DModelBoneSpace bone;
        bone.SetWeightMapMatrices(7, nullptr, nullptr);  // emptied by the call below
        bone.SetVertexWeights(&model, k.nFirstVertex, k.nFirstNormal,
                              static_cast<uint32_t>(k.weights.size()), k.weights.data());
        EXPECT_EQ(bone.m_modelBuffer, &model) << k.what;
        EXPECT_EQ(bone.m_vertexWeights.GetFirst(), 0u) << k.what;
        EXPECT_EQ(bone.m_vertexWeights.GetLength(), k.nWindowEnd) << k.what;
        ASSERT_EQ(bone.m_weightMaps.GetLength(), k.maps.size()) << k.what;
        for (size_t i = 0; i < k.maps.size(); ++i) {
            EXPECT_EQ(bone.m_weightMaps[static_cast<uint32_t>(i)].m_targetMesh, k.maps[i])
                << k.what;
            // Element 5 is the second diagonal entry of a 4x4 matrix, so 1 is what an identity
            // matrix has there.
            EXPECT_EQ(bone.m_weightMaps[static_cast<uint32_t>(i)].m_invMeshMatrix[5], 1.0f);
        }
        // GetValues takes both arguments by reference and may clip them, so it gets copies, and
        // the count is checked afterwards to show that the whole run was readable.
        uint32_t nFirst = k.nFirstVertex;
        uint32_t nCount = static_cast<uint32_t>(k.weights.size());
        const float* p = bone.m_vertexWeights.GetValues(nFirst, nCount);
        ASSERT_NE(p, nullptr) << k.what;
        ASSERT_EQ(nCount, k.weights.size()) << k.what;
        for (size_t i = 0; i < k.weights.size(); ++i) {
            // Weights too small to give a mesh a map are still stored exactly as passed.
            EXPECT_EQ(p[i], k.weights[i]) << k.what;
        }
    }
    // a null model only empties the weights
    S3DModelBuffer model;
    BoneAddThreeMeshes(model);
    S3DModelBoneSpace bone;
    const float w[2] = {1.0f, 1.0f};
    bone.SetVertexWeights(&model, 0, 0, 2, w);
    // The count and the weights are valid here, so it is the null model alone that keeps them from
    // being stored; the window and the maps of the previous call go as well.
    bone.SetVertexWeights(nullptr, 0, 0, 2, w);
    EXPECT_EQ(bone.m_modelBuffer, nullptr);
    EXPECT_EQ(bone.m_vertexWeights.GetLength(), 0u);
    EXPECT_EQ(bone.m_weightMaps.GetLength(), 0u);
}

TEST(S3DModelBoneSpace, SetWeightMapMatricesReplacesOrAppends) {
    S3DModelBoneSpace bone;
    float inv[16];
    float rel[16];
    for (int i = 0; i < 16; ++i) {
        inv[i] = static_cast<float>(i);
        rel[i] = static_cast<float>(-i);
    }
    bone.SetWeightMapMatrices(3, inv, rel);
    bone.SetWeightMapMatrices(5, rel, inv);
    ASSERT_EQ(bone.m_weightMaps.GetLength(), 2u);
    inv[0] = 42.0f;
    // Mesh 3 already has a map, so it is overwritten in place: the count stays at 2 and the map
    // keeps index 0. Passing inv for both matrices turns element 15 of the second from -15 to 15,
    // which shows that both are replaced.
    bone.SetWeightMapMatrices(3, inv, inv);
    ASSERT_EQ(bone.m_weightMaps.GetLength(), 2u);
    EXPECT_EQ(bone.m_weightMaps[0].m_targetMesh, 3u);
    EXPECT_EQ(bone.m_weightMaps[0].m_invMeshMatrix[0], 42.0f);
    EXPECT_EQ(bone.m_weightMaps[0].m_relMeshMatrix[0], 42.0f);
    EXPECT_EQ(bone.m_weightMaps[0].m_relMeshMatrix[15], 15.0f);
    EXPECT_EQ(bone.m_weightMaps[1].m_invMeshMatrix[15], -15.0f);
}

TEST(S3DModelBoneSpace, EffectiveBones) {
    S3DModelBoneSpace bone;
    auto* pEntry = new S3DEffectiveBone();
    pEntry->m_boneName = u"arm";
    pEntry->m_weight = 0.5;
    bone.m_effectiveBones.Add(pEntry);
    EXPECT_EQ(bone.GetEffectiveBone(0), pEntry);
    EXPECT_EQ(bone.GetEffectiveBone(1), nullptr);
    // The largest index: adding 1 to it in 32 bits gives 0, so a bounds check written that way
    // would let it through.
    EXPECT_EQ(bone.GetEffectiveBone(0xFFFFFFFFu), nullptr);
}

// ------------------------------------------------------------ decomposition

TEST(S3DDecomposedTransform, FreshRecord) {
    S3DDecomposedTransform d;
    EXPECT_TRUE(d.m_valid);
    S3DMatrix m;
    EXPECT_TRUE(MatrixNear(d.Compose(m), S3DMatrix(), 0.0));
    EXPECT_EQ(d.m_scale[2], 1.0);
}

TEST(S3DDecomposedTransform, RoundTripsAgainstGlm) {
    std::mt19937 rng(21);
    for (int k = 0; k < 300; ++k) {
        // The factors span 0.05 to 20, so columns of very different length occur within one
        // matrix.
        const S3DMatrix m = BoneRandomRotationScale(rng, 0.05, 20.0);
        S3DDecomposedTransform d;
        d.Decompose(m);
        EXPECT_TRUE(d.m_valid);
        S3DMatrix back;
        EXPECT_TRUE(MatrixNear(d.Compose(back), m, 1e-12)) << k;
        // the rotation is glm's of the normalised matrix, up to sign
        glm::dmat3 g = BoneGlmMatrix(m);
        // quat_cast expects a pure rotation, so each column is divided by its length. The scale is
        // compared first, while the column still has that length.
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(d.m_scale[c], glm::length(g[c]), 1e-12);
            g[c] /= glm::length(g[c]);
        }
        const glm::dquat q = glm::quat_cast(g);
        // q and -q describe the same rotation. A negative dot product means the two results took
        // opposite signs, and s then flips glm's before the components are compared.
        const double s = q.w * d.m_rotation.w + q.x * d.m_rotation.x + q.y * d.m_rotation.y +
                                     q.z * d.m_rotation.z <
                                 0.0
                             ? -1.0
                             : 1.0;
        EXPECT_NEAR(d.m_rotation.w, s * q.w, 1e-12);
        EXPECT_NEAR(d.m_rotation.x, s * q.x, 1e-12);
        EXPECT_NEAR(d.m_rotation.y, s * q.y, 1e-12);
        EXPECT_NEAR(d.m_rotation.z, s * q.z, 1e-12);
    }
}

TEST(S3DDecomposedTransform, ZeroColumn) {
    S3DMatrix m = RotationMatrix({1, 1, 0}, 0.8, 3.0);
    for (int r = 0; r < 3; ++r) {
        // The column is cleared after scaling, so the other two still have length 3 while this one
        // has no direction left to recover a rotation from.
        m.m[r][1] = 0.0;
    }
    S3DDecomposedTransform d;
    d.Decompose(m);
    EXPECT_EQ(d.m_scale[1], 0.0);
    EXPECT_NEAR(d.m_scale[0], 3.0, 1e-12);
    EXPECT_TRUE(MatrixNear(d.m_matrix, m, 0.0));  // the column kept as it was
    S3DMatrix back;
    d.Compose(back);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(back.m[r][1], 0.0);
        EXPECT_NEAR(back.m[r][0], m.m[r][0], 1e-9);
        EXPECT_NEAR(back.m[r][2], m.m[r][2], 1e-9);
    }
    // a valid record (rotation times scale) with a zero scale also zeroes
    // the column
    S3DDecomposedTransform v;
    // A quaternion holds the half angle, so this is a turn of 0.6 about x. The record was never
    // decomposed, so it is still valid as constructed and Compose works from rotation and scale.
    v.m_rotation = S3DQuaternion(std::cos(0.3), std::sin(0.3), 0.0, 0.0);
    v.m_scale[2] = 0.0;
    v.Compose(back);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(back.m[r][2], 0.0);
    }
}

TEST(S3DDecomposedTransform, InterpolateFlags) {
    S3DDecomposedTransform valid;
    valid.Decompose(RotationMatrix({0, 0, 1}, 0.5, 2.0));
    ASSERT_TRUE(valid.m_valid);
    S3DMatrix shear;
    // The second column now leans towards the first, so the two are not at right angles. No
    // rotation times a per-axis scale can reproduce that, and Decompose has to mark the record
    // invalid.
    shear.m[0][1] = 1.5;
    S3DDecomposedTransform invalid;
    invalid.Decompose(shear);
    ASSERT_FALSE(invalid.m_valid);
    struct Case {
        bool bFromValid;
        double t;
        // With one invalid end, the result is valid only close to the valid end: t = 0.005 takes
        // the flag of the start and t = 0.995 that of the end, while at 0.5 the invalid end
        // decides.
        bool bExpected;
    };
    const Case cases[] = {
        {true, 0.005, true},   {true, 0.995, false}, {true, 0.5, false},
        {false, 0.005, false}, {false, 0.995, true}, {false, 0.5, false},
    };
    for (const Case& k : cases) {
        S3DDecomposedTransform out;
        out.Interpolate(k.t, k.bFromValid ? valid : invalid, k.bFromValid ? invalid : valid);
        EXPECT_EQ(out.m_valid, k.bExpected) << k.bFromValid << " " << k.t;
    }
    // both ends invalid: the residuals blend, so t = 0 and t = 1 give the
    // two matrices back
    S3DDecomposedTransform out;
    // The start is the sheared record and the end the valid one. The same output record is used
    // for all the calls, so each must overwrite what the last one left.
    out.Interpolate(0.0, invalid, valid);
    EXPECT_TRUE(MatrixNear(out.m_matrix, shear, 1e-12));
    out.Interpolate(1.0, invalid, valid);
    EXPECT_TRUE(MatrixNear(out.m_matrix, valid.m_matrix, 1e-12));
    // both valid: slerped rotation, linear scale
    S3DDecomposedTransform other;
    other.Decompose(RotationMatrix({0, 0, 1}, 1.5, 4.0));
    // Halfway between angles 0.5 and 1.5 about the same axis is 1.0, and halfway between scales 2
    // and 4 is 3.
    out.Interpolate(0.5, valid, other);
    EXPECT_TRUE(out.m_valid);
    EXPECT_TRUE(MatrixNear(out.m_matrix, RotationMatrix({0, 0, 1}, 1.0, 3.0), 1e-12));
}

// ------------------------------------------------------------ sparse weights

TEST(S3DSparseWeightArray, Examples) {
    S3DSparseWeightArray a;
    EXPECT_EQ(a.GetLength(), 0u);
    // The window runs from 0 to the end of the range, 100 + 50 = 150, whatever the range's start.
    // At 128 values a block that takes two blocks.
    EXPECT_TRUE(a.SetRange(100, 50));
    EXPECT_EQ(a.GetFirst(), 0u);
    EXPECT_EQ(a.GetLength(), 150u);
    EXPECT_EQ(a.GetBlockCount(), 2u);
    // Asks for 140 to 159, of which the window holds 140 to 149, so the count comes back as 10.
    // Nothing was written there; the zeros are served from the scratch buffer.
    uint32_t nFirst = 140;
    uint32_t nCount = 20;
    const float* p = a.GetValues(nFirst, nCount);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(nFirst, 140u);
    EXPECT_EQ(nCount, 10u);
    EXPECT_EQ(p[9], 0.0f);
    EXPECT_EQ(a.GetScratchCount(), 10u);
    nFirst = 200;
    nCount = 5;
    EXPECT_EQ(a.GetValues(nFirst, nCount), nullptr);
    EXPECT_EQ(nCount, 0u);
    EXPECT_EQ(a.GetScratchCount(), 0u);  // the scratch range is forgotten
    // the window only grows at its end
    EXPECT_TRUE(a.SetRange(10, 5));
    EXPECT_EQ(a.GetLength(), 150u);

    // a block that becomes all zero is freed; a NaN is not zero
    std::vector<float> ones(130, 1.0f);
    EXPECT_EQ(a.SetValues(0, 130, ones.data()), 130u);
    EXPECT_NE(a.GetBlock(0), nullptr);
    EXPECT_NE(a.GetBlock(1), nullptr);
    std::vector<float> zeros(128, 0.0f);
    EXPECT_EQ(a.SetValues(0, 128, zeros.data()), 128u);
    EXPECT_EQ(a.GetBlock(0), nullptr);
    EXPECT_NE(a.GetBlock(1), nullptr);
    const float nan = NAN;
    a.SetValues(5, 1, &nan);
    EXPECT_NE(a.GetBlock(0), nullptr);
    // writes past the window are clipped
    EXPECT_EQ(a.SetValues(145, 10, ones.data()), 5u);
    a.Clear();
    EXPECT_EQ(a.GetLength(), 0u);
    EXPECT_EQ(a.GetBlockCount(), 0u);
}

// A block is kept exactly when a value in it is no zero (a NaN, a
// denormal, any other value; -0 is zero), wherever that value stands among
// the block's values and the written run's, for a new block and for one
// that is there.
TEST(S3DSparseWeightArray, BlocksKeptForEveryValueThatIsNoZero) {
    struct Kind {
        float value;
        bool bKept;
    };
    const Kind kinds[] = {{NAN, true},
                          {-0.0f, false},
                          {0.0f, false},
                          {std::numeric_limits<float>::denorm_min(), true},
                          {-1.0f, true}};
    for (const Kind& kind : kinds) {
        for (uint32_t nAt = 0; nAt < S3DSparseWeightArray::kBlockValues; ++nAt) {
            for (const uint32_t nRunStart : {0u, nAt / 2, nAt}) {
                // The run ends zero to two values past nAt. For nAt = 5 and a start of 2 it has 5
                // - 2 + 1 + 2 = 6 values, with the tested one at run[3]. For nAt = 127 it spills
                // one value into the next block, which is why the window is two blocks wide.
                const uint32_t nRun = nAt - nRunStart + 1 + (nAt % 3);
                std::vector<float> run(nRun, 0.0f);
                run[nAt - nRunStart] = kind.value;
                S3DSparseWeightArray a;
                ASSERT_TRUE(a.SetRange(0, 2 * S3DSparseWeightArray::kBlockValues));
                a.SetValues(nRunStart, nRun, run.data());
                // The test for zero has to be by value: -0 equals 0 although its bits differ,
                // while a NaN is unequal to everything and so keeps its block.
                EXPECT_EQ(a.GetBlock(0) != nullptr, kind.bKept) << nAt << " " << nRunStart;
                // over a block that is there: the rest of it zero again
                std::vector<float> ones(S3DSparseWeightArray::kBlockValues, 1.0f);
                S3DSparseWeightArray b;
                ASSERT_TRUE(b.SetRange(0, 2 * S3DSparseWeightArray::kBlockValues));
                // Fills the block with ones so that it exists; the next write then has to free it
                // or keep it by looking at the new values.
                b.SetValues(0, S3DSparseWeightArray::kBlockValues, ones.data());
                std::vector<float> zeros(S3DSparseWeightArray::kBlockValues, 0.0f);
                zeros[nAt] = kind.value;
                b.SetValues(0, S3DSparseWeightArray::kBlockValues, zeros.data());
                EXPECT_EQ(b.GetBlock(0) != nullptr, kind.bKept) << nAt;
            }
        }
    }
}

// Window ends past 2^32 are capped instead of wrapping round: the window
// becomes as wide as asked up to the cap and the block array covers it.
// (Such a window's block array is 256 MiB; two are made here, one at a
// time.)
TEST(S3DSparseWeightArray, RangeArithmeticIn64Bits) {
    // Holds 1 to 32, so a value read back tells which element it came from.
    std::vector<float> w(0x20);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = static_cast<float>(i + 1);
    }
    {
        // the array's own range on a fresh array
        S3DSparseWeightArray a;
        // The end would be 2^32 + 0x100, which in 32 bits wraps to 0x100; the window must stop at
        // 0xFFFFFFFF instead.
        ASSERT_TRUE(a.SetRange(0xFFFFFF00u, 0x200u));
        EXPECT_EQ(a.GetLength(), 0xFFFFFFFFu);
        // The 64-bit literal keeps the rounding up from wrapping as well; the result is 2^25
        // blocks.
        EXPECT_EQ(a.GetBlockCount(), (0xFFFFFFFFull + 127) / 128);
        // The last index inside the window is 0xFFFFFFFE, so 7 of the 16 values fit, at 0xFFFFFFF8
        // to 0xFFFFFFFE.
        EXPECT_EQ(a.SetValues(0xFFFFFFF8u, 16, w.data()), 7u);
        uint32_t nFirst = 0xFFFFFFF8u;
        uint32_t nCount = 7;
        const float* p = a.GetValues(nFirst, nCount);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[6], 7.0f);
        // a wrapping end does not shrink the window either
        EXPECT_TRUE(a.SetRange(0x10u, 0xFFFFFFF8u));
        EXPECT_EQ(a.GetLength(), 0xFFFFFFFFu);
    }
    // through the bone: a count that would wrap the range's end
    S3DModelBuffer model;
    S3DModelBoneSpace bone;
    // The model has no meshes, so the window's end comes from the run alone: 0xFFFFFFF0 + 0x20
    // goes past 2^32 and is capped.
    bone.SetVertexWeights(&model, 0xFFFFFFF0u, 0, 0x20, w.data());
    S3DSparseWeightArray& a = bone.m_vertexWeights;
    EXPECT_EQ(a.GetLength(), 0xFFFFFFFFu);
    // Starts 16 before the run: p[15] is the last value ahead of it and zero, p[16] is w[0] = 1,
    // and p[30], at index 0xFFFFFFFE, is w[14] = 15. From 0xFFFFFFE0 to the cap there are 31
    // values, so the count is cut to that.
    uint32_t nFirst = 0xFFFFFFE0u;
    uint32_t nCount = 0x100u;
    const float* p = a.GetValues(nFirst, nCount);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(nFirst, 0xFFFFFFE0u);
    EXPECT_EQ(nCount, 31u);
    EXPECT_EQ(p[15], 0.0f);
    EXPECT_EQ(p[16], 1.0f);
    EXPECT_EQ(p[30], 15.0f);
    bone.ClearVertexWeights();
    EXPECT_EQ(a.GetBlockCount(), 0u);
}

TEST(S3DSparseWeightArray, AgainstADenseModel) {
    std::mt19937 rng(17);
    for (int round = 0; round < 20; ++round) {
        S3DSparseWeightArray a;
        std::vector<float> dense;  // the window [0, dense.size())
        for (int step = 0; step < 200; ++step) {
            // Out of ten steps, on average two widen the window, four write, three read and one
            // clears. Starts go up to 1199 and counts from 0 to 299, so empty runs and runs beyond
            // the window come up too.
            const uint32_t nOp = rng() % 10;
            const uint32_t nFirst = rng() % 1200;
            const uint32_t nCount = rng() % 300;
            if (nOp < 2) {
                ASSERT_TRUE(a.SetRange(nFirst, nCount));
                // The dense window only grows here, as the sparse one must; a count of 0 still
                // widens it up to nFirst.
                dense.resize(std::max<size_t>(dense.size(), size_t{nFirst} + nCount), 0.0f);
            } else if (nOp < 6) {
                std::vector<float> values(nCount);
                for (float& v : values) {
                    // At least two values in three are zero on average, so blocks can turn empty
                    // and be freed as well as filled.
                    v = rng() % 3 == 0 ? static_cast<float>(rng() % 100) / 10.0f : 0.0f;
                }
                const uint32_t nWritten = a.SetValues(nFirst, nCount, values.data());
                const size_t nEnd = std::min<size_t>(size_t{nFirst} + nCount, dense.size());
                // A start at or past the window's end writes nothing. It is tested first because
                // nEnd - nFirst is unsigned and would wrap to a huge number.
                const size_t nExpected = nFirst < dense.size() ? nEnd - nFirst : 0;
                ASSERT_EQ(nWritten, nExpected);
                for (size_t i = nFirst; i < nEnd; ++i) {
                    dense[i] = values[i - nFirst];
                }
            } else if (nOp < 9) {
                uint32_t f = nFirst;
                uint32_t c = nCount;
                const float* p = a.GetValues(f, c);
                const size_t nEnd = std::min<size_t>(size_t{nFirst} + nCount, dense.size());
                // True for a start outside the window and for a count of 0; both must give null
                // and a count of 0.
                if (nFirst >= nEnd) {
                    ASSERT_EQ(p, nullptr);
                    ASSERT_EQ(c, 0u);
                    continue;
                }
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(f, nFirst);
                ASSERT_EQ(c, nEnd - nFirst);
                for (size_t i = nFirst; i < nEnd; ++i) {
                    ASSERT_EQ(p[i - nFirst], dense[i]) << i;
                }
            } else {
                a.Clear();
                dense.clear();
            }
            ASSERT_EQ(a.GetLength(), dense.size());
            // blocks exist exactly where a value is not zero
            for (uint32_t b = 0; b < a.GetBlockCount(); ++b) {
                bool bAnyNonZero = false;
                // The last block may reach past the window, so the scan stops at the window's end.
                for (size_t i = size_t{b} * 128; i < std::min<size_t>(dense.size(), (b + 1) * 128);
                     ++i) {
                    bAnyNonZero = bAnyNonZero || dense[i] != 0.0f;
                }
                ASSERT_EQ(a.GetBlock(b) != nullptr, bAnyNonZero) << "block " << b;
            }
        }
    }
}
