// The bone of a skinned model: a scene space with the skeleton data of one
// bone (handle, flags, authored matrix, IK limits, physics material,
// effective bones, vertex weights and weight maps), the state the bone
// physics keeps between steps, and the transforms along the bone chain.
// Also the records that go with it: the weight map of one mesh, the
// decomposed transform (rotation times per-column scale) and the sparse
// per-vertex weight array.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "common/scene/model/s3d_model_records.h"
#include "common/scene/s3d_math.h"
#include "common/scene/s3d_scene_space.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class S3DModelBuffer;
class S3DCollider;
struct S3DModelMotion;

// The two matrices of one mesh that a bone weights (4 x 4 floats, row by
// row).
struct QGX_EXPORT S3DBoneWeightMap {
    uint32_t m_targetMesh = 0;
    float m_invMeshMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float m_relMeshMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// A matrix split into a rotation and a scale per column. A fresh record is
// the identity with scale 1 and valid set.
struct QGX_EXPORT S3DDecomposedTransform {
    bool m_valid = true;  // the matrix is a rotation times a per-column scale
    S3DMatrix m_matrix;
    S3DQuaternion m_rotation;
    double m_scale[3] = {1.0, 1.0, 1.0};

    // Column lengths as the scale, the columns normalised (a column shorter
    // than 1e-8 is kept as it is), the rotation of the normalised matrix;
    // valid when the rotation's matrix lies within 0.01 (sum of absolute
    // differences) of the normalised one.
    void Decompose(const S3DMatrix& m);
    // The stored matrix when not valid; else the rotation's matrix with
    // column k scaled by scale k (inline: pose evaluation composes every
    // joint of every frame).
    S3DMatrix& Compose(S3DMatrix& m) const;
    // The blend of two records at t (slerped rotation, linear scale; the
    // residuals of invalid records blended linearly).
    void Interpolate(double t, const S3DDecomposedTransform& from,
                     const S3DDecomposedTransform& to);
};

// The 3 x 3 part of m from a unit rotation (w, x, y, z) and a scale: the
// rotation's matrix (the terms of S3DQuaternion::GetMatrix, each product taken
// once), column k times scale k.
inline void s3dRotationScaleMatrix(S3DMatrix& m, double w, double x, double y, double z,
                                   const double (&scale)[3]) {
    const double ww = w * w, xx = x * x, yy = y * y, zz = z * z;
    const double xy = x * y, wz = w * z, wy = w * y, xz = x * z, yz = y * z, wx = w * x;
    const double s0 = scale[0], s1 = scale[1], s2 = scale[2];
    m.m[0][0] = (ww + xx - yy - zz) * s0;
    m.m[0][1] = 2.0 * (xy - wz) * s1;
    m.m[0][2] = 2.0 * (wy + xz) * s2;
    m.m[1][0] = 2.0 * (xy + wz) * s0;
    m.m[1][1] = (ww - xx + yy - zz) * s1;
    m.m[1][2] = 2.0 * (yz - wx) * s2;
    m.m[2][0] = 2.0 * (xz - wy) * s0;
    m.m[2][1] = 2.0 * (wx + yz) * s1;
    m.m[2][2] = (ww - xx - yy + zz) * s2;
}

inline S3DMatrix& S3DDecomposedTransform::Compose(S3DMatrix& m) const {
    if (!m_valid) {
        m = m_matrix;
        return m;
    }
    s3dRotationScaleMatrix(m, m_rotation.w, m_rotation.x, m_rotation.y, m_rotation.z, m_scale);
    return m;
}

// One float a vertex over the window [0, m_length), kept in blocks of 128
// floats of which only blocks holding a non-zero value are allocated (from
// the library heap). Range arithmetic is 64-bit; the window's end is capped
// at 2^32 - 1, the largest length the 32-bit field holds.
class QGX_EXPORT S3DSparseWeightArray {
public:
    static constexpr uint32_t kBlockValues = 128;

    S3DSparseWeightArray() = default;
    S3DSparseWeightArray(const S3DSparseWeightArray&) = delete;
    S3DSparseWeightArray& operator=(const S3DSparseWeightArray&) = delete;
    ~S3DSparseWeightArray() { Clear(); }

    // Clips [first, first + count) to the window; false (first at the
    // window's edge, count 0) when nothing of it lies inside.
    bool ClipRange(uint32_t& nFirst, uint32_t& nCount) const;
    // Widens the window's end to max(end, first + length) and lengthens the
    // block array to cover it; false (nothing changed) when the block array
    // cannot be had.
    bool SetRange(uint32_t nFirst, uint32_t nLength);
    // Writes count values at first (clipped to the window), allocating
    // blocks as needed and freeing a block that is all zero afterwards.
    // Returns the count written.
    uint32_t SetValues(uint32_t nFirst, uint32_t nCount, const float* pValues);
    // A copy of the clipped range in the scratch array (zeros for missing
    // blocks), valid until the next GetValues or ReleaseScratch; null when
    // the range is empty.
    const float* GetValues(uint32_t& nFirst, uint32_t& nCount);
    // Frees the scratch copy.
    void ReleaseScratch();
    // Frees everything; the window becomes [0, 0).
    void Clear();

    uint32_t GetFirst() const { return m_first; }
    uint32_t GetLength() const { return m_length; }
    uint32_t GetBlockCount() const { return m_nBlocks; }
    // The block at the index, or null (missing or past the array).
    const float* GetBlock(uint32_t nIndex) const {
        return nIndex < m_nBlocks ? m_ppBlocks[nIndex] : nullptr;
    }
    uint32_t GetScratchFirst() const { return m_scratchFirst; }
    uint32_t GetScratchCount() const { return m_scratchCount; }

private:
    float** m_ppBlocks = nullptr;
    uint32_t m_nBlocks = 0;
    uint32_t m_first = 0;
    uint32_t m_length = 0;
    float* m_pScratch = nullptr;
    uint32_t m_nScratchCapacity = 0;
    uint32_t m_scratchFirst = 0;
    uint32_t m_scratchCount = 0;
};

// A bone whose motion carries another bone's rest handle along.
struct QGX_EXPORT S3DEffectiveBone {
    SSystem::SString m_boneName;
    double m_weight = 0.0;
};

class QGX_EXPORT S3DModelBoneSpace : public S3DScene::Space {
    VSL_DECLARE_DYNAMIC(S3DModelBoneSpace)
public:
    // Bone flags.
    enum : uint32_t {
        boneFlagPhysics = 0x1,
        boneFlagNoCollision = 0x10,
        boneFlagTrackPosition = 0x100,
        boneFlagAuthoredMatrix = 0x200,
        boneFlagHoldHandle = 0x10000,
    };
    // IK flags.
    enum : uint32_t {
        ikFlagMinBent = 0x1,
        ikFlagMaxBent = 0x2,
        ikFlagBendDirection = 0x4,
    };

    // The defaults, then ResetPhysics.
    S3DModelBoneSpace();
    // Frees the weight maps, the vertex weights, the effective bones and
    // the reference name, then the space.
    ~S3DModelBoneSpace() override;

    // The space an object is when it is a bone space, or null. An object
    // of exactly this class (the common case, walked for every bone of a
    // chain) is told by its dynamic type without a virtual call.
    static S3DModelBoneSpace* FromObject(SSystem::SObject* pObject) {
        if (pObject == nullptr) {
            return nullptr;
        }
        if (typeid(*pObject) == typeid(S3DModelBoneSpace) ||
            pObject->GetRuntimeClass() == &m_RuntimeClass) {
            return static_cast<S3DModelBoneSpace*>(static_cast<MGLObject*>(pObject));
        }
        return vslDynamicCast<S3DModelBoneSpace>(pObject);
    }
    // The parent space when it is a bone space, or null.
    S3DModelBoneSpace* GetParentBone() const { return FromObject(m_owner.GetTarget()); }

    // The transform in the parent frame of the topmost bone-space ancestor.
    void GetModelTransform(S3DMatrix& m, S3DVector& t) const;
    // The start bone's transform (this bone when null) in the frame of the
    // ancestor, mapped through the ancestor's matrix and origin. With an
    // ancestor that the walk does not meet, the chain matrix and the origin
    // unchanged.
    void GetTransformFrom(S3DModelBoneSpace* pAncestor, S3DMatrix& m, S3DVector& t,
                          const S3DMatrix& ancestorMatrix, const S3DVector& ancestorOrigin,
                          const S3DModelBoneSpace* pStart = nullptr) const;
    // The model transform through the model's local space and the world
    // transform of the item that shows the model.
    void GetWorldTransform(S3DMatrix& m, S3DVector& t) override;
    S3DVector& GetWorldPosition(S3DVector& out) override;

    // Restarts the simulation of this bone and the bones below it.
    void ResetPhysics();
    // Physics weight 1.0 on this bone and the bones below it.
    void ResetPhysicsWeights();
    // Sets the local matrix so that the model matrix becomes m. When the
    // parent's model matrix has no finite inverse (|det| 0 or not finite),
    // the local matrix stays as it was.
    void SetModelMatrix(const S3DMatrix& m);
    // Binds the bone to a model and stores the weights of count vertices,
    // the range widened over every mesh it touches; a weight map for each
    // such mesh with a weight above 1e-5.
    void SetVertexWeights(S3DModelBuffer* pModel, uint32_t nFirstVertex, uint32_t nFirstNormal,
                          uint32_t nCount, const float* pWeights);
    // Overwrites the matrices of the mesh's weight map, or appends one.
    void SetWeightMapMatrices(uint32_t nMesh, const float* pInvMeshMatrix,
                              const float* pRelMeshMatrix);
    // The effective-bone entry at the index, or null.
    S3DEffectiveBone* GetEffectiveBone(uint32_t nIndex) const;
    // Frees the weight maps and empties the vertex weights.
    void ClearVertexWeights();

    // Bone physics (s3d_model_physics.cpp). One step of dt seconds for this
    // bone and the bones below it, in the parent frame (parentMatrix,
    // parentOrigin) as moved by the parent's own step; the collider (null:
    // none) is queried in model coordinates. dt of 1e-7 or less only
    // re-poses the physics bones from their handles.
    void StepPhysics(const S3DModelMotion& motion, const S3DBonePhysicsMaterial& material,
                     const S3DMatrix& parentMatrix, const S3DVector& parentOrigin,
                     S3DCollider* pCollider, double dt);
    // ApplyPhysicsHandle on this bone and every physics bone below it.
    void ReapplyPhysics();
    // The local matrix from the simulated handle: the rotation from the
    // rest handle to it times the stretch along it, blended with the posed
    // local matrix by the physics weight.
    void ApplyPhysicsHandle();

    uint32_t m_boneFlags = 0;
    float m_authoredMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    S3DVector m_positionOffset;
    S3DVector m_handle;
    uint32_t m_ikFlags = 0;
    float m_ikWeight = 1.0f;
    float m_minBent = 0.0f;
    float m_maxBent = 180.0f;
    float m_bendDirection[3] = {0.0f, 0.0f, 0.0f};
    S3DBonePhysicsMaterial m_physMaterial;
    double m_physWeight = 1.0;
    SSystem::SString m_physMaterialRef;
    SSystem::SObjectArray<S3DEffectiveBone> m_effectiveBones;
    S3DVector m_simHandle;
    S3DVector m_velocity;
    S3DVector m_parentVelocity;
    S3DMatrix m_prevParentMatrix = ZeroMatrix();
    S3DVector m_prevParentOrigin;
    int32_t m_contactCount = 0;
    S3DVector m_contactNormal;
    S3DModelBuffer* m_modelBuffer = nullptr;
    S3DSparseWeightArray m_vertexWeights;
    SSystem::SArray<S3DBoneWeightMap> m_weightMaps;

private:
    // Steps 2 to 7 of StepPhysics for this bone alone; the frame its
    // children step in goes to childMatrix and childOrigin.
    void StepOwnPhysics(const S3DModelMotion& motion, const S3DBonePhysicsMaterial& material,
                        const S3DMatrix& parentMatrix, const S3DVector& parentOrigin,
                        S3DCollider* pCollider, double dt, S3DMatrix& childMatrix,
                        S3DVector& childOrigin);
    static S3DMatrix ZeroMatrix() {
        S3DMatrix m;
        m.m[0][0] = m.m[1][1] = m.m[2][2] = 0.0;
        return m;
    }
};

}  // namespace MirelGL
