// The skeleton records of the model files: the fixed records of the binary
// "bones   " section (each read and written field by field, little-endian),
// the weight map of one bone on one mesh as a reader collects it, and the
// helpers that the binary and the XML bones readers share.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/scene/model/s3d_model_bone_space.h"
#include "common/scene/model/s3d_model_records.h"
#include "common/system/s_array.h"
#include "common/system/s_sort_array.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class S3DModelBuffer;

// "boneinfo": one bone.
struct QGX_EXPORT MODEL_BONE_INFO {
    static constexpr uint32_t kSize = 192;
    static constexpr uint32_t kPhysicsOffset = 40;
    static constexpr uint32_t kMatrixOffset = 128;

    int32_t name = 0;
    int32_t parent = -1;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float handle_x = 0.0f, handle_y = 0.0f, handle_z = 0.0f;
    uint32_t flags = 0;
    int32_t ref_id = -1;
    S3DBonePhysicsMaterial phys_material;
    float original_matrix[16] = {};

    void Store(uint8_t bytes[kSize]) const;
    void Load(const uint8_t bytes[kSize]);
};
static_assert(sizeof(MODEL_BONE_INFO) == MODEL_BONE_INFO::kSize, "the bone record is 192 bytes");

// "ik_param": the bone's inverse-kinematics block.
struct QGX_EXPORT MODEL_IK_PARAMETER {
    static constexpr uint32_t kSize = 28;

    uint32_t flags = 0;
    float weight = 1.0f;
    float min_bent = 0.0f;
    float max_bent = 180.0f;
    float bend_dir[3] = {0.0f, 0.0f, 0.0f};

    void Store(uint8_t bytes[kSize]) const;
    void Load(const uint8_t bytes[kSize]);
};
static_assert(sizeof(MODEL_IK_PARAMETER) == MODEL_IK_PARAMETER::kSize, "the IK record is 28 bytes");

// "efphybon": one effective bone.
struct QGX_EXPORT MODEL_EFFECTIVE_BONE {
    static constexpr uint32_t kSize = 24;

    uint32_t size = kSize;
    uint32_t reserved[2] = {0, 0};
    int32_t name = -1;
    double weight = 0.0;

    void Store(uint8_t bytes[kSize]) const;
    void Load(const uint8_t bytes[kSize]);
};
static_assert(sizeof(MODEL_EFFECTIVE_BONE) == MODEL_EFFECTIVE_BONE::kSize,
              "the effective-bone record is 24 bytes");

// "weightmp": the header in front of a bone's weights on one mesh.
struct QGX_EXPORT MODEL_WEIGHT_MAP_HEADER {
    static constexpr uint32_t kSize = 272;
    static constexpr uint32_t kSparse = 1;

    uint32_t target_mesh = 0;
    uint32_t count = 0;
    uint32_t flags = 0;
    uint32_t reserved = 0;
    double inv_mesh_matrix[16] = {};
    double rel_mesh_matrix[16] = {};

    void Store(uint8_t bytes[kSize]) const;
    void Load(const uint8_t bytes[kSize]);
};
static_assert(sizeof(MODEL_WEIGHT_MAP_HEADER) == MODEL_WEIGHT_MAP_HEADER::kSize,
              "the weight-map header is 272 bytes");

// "material" inside "physpalt": one physics palette entry.
struct QGX_EXPORT MODEL_PHYSICS_MATERIAL {
    static constexpr uint32_t kSize = 92;

    int32_t name = -1;
    uint8_t material[S3DBonePhysicsMaterial::kFileSize] = {};

    void Store(uint8_t bytes[kSize]) const;
    void Load(const uint8_t bytes[kSize]);
};
static_assert(sizeof(MODEL_PHYSICS_MATERIAL) == MODEL_PHYSICS_MATERIAL::kSize,
              "the palette record is 92 bytes");

// The physics record in its 88-byte stored form.
QGX_EXPORT void s3dStorePhysMaterial(uint8_t bytes[S3DBonePhysicsMaterial::kFileSize],
                                     const S3DBonePhysicsMaterial& material);
QGX_EXPORT void s3dLoadPhysMaterial(S3DBonePhysicsMaterial& material,
                                    const uint8_t bytes[S3DBonePhysicsMaterial::kFileSize]);

// The weight map of one bone on one mesh as read from a file: the mesh, its
// two matrices and one dense weight a vertex from the mesh's first vertex.
struct QGX_EXPORT BONE_WEIGHT_MAP : S3DBoneWeightMap {
    SSystem::SArray<float> m_weights;

    BONE_WEIGHT_MAP() = default;
    BONE_WEIGHT_MAP(const BONE_WEIGHT_MAP&) = default;
    BONE_WEIGHT_MAP& operator=(const BONE_WEIGHT_MAP&) = default;
    // Moves the weights along (a list of maps grows without copying them).
    BONE_WEIGHT_MAP(BONE_WEIGHT_MAP&& other) noexcept : S3DBoneWeightMap(other) {
        m_weights = static_cast<SSystem::SArray<float>&&>(other.m_weights);
    }
    BONE_WEIGHT_MAP& operator=(BONE_WEIGHT_MAP&& other) noexcept {
        static_cast<S3DBoneWeightMap&>(*this) = other;
        m_weights = static_cast<SSystem::SArray<float>&&>(other.m_weights);
        return *this;
    }
};

// One bone's weights over the model's shared pools.
struct QGX_EXPORT S3DBoneWeightRun {
    uint32_t m_firstVertex = 0;
    uint32_t m_firstNormal = 0;
    SSystem::SArray<float> m_weights;
};

// Merges the maps (those whose mesh exists) into one run starting at the
// lowest first vertex, zeros between the meshes' ranges. The run is
// emptied first.
QGX_EXPORT void s3dMergeBoneWeightMaps(S3DBoneWeightRun& run, S3DModelBuffer* pModel,
                                       const BONE_WEIGHT_MAP* pMaps, uint32_t nCount);
// Sets the palette entry of the name (overwriting one of exactly that name,
// else inserting in name order); returns its index.
QGX_EXPORT uint32_t s3dSetPhysMaterial(SSystem::SStrSortObjectArray<S3DPhysMaterialEntry>& palette,
                                       const char16_t* pwszName,
                                       const S3DBonePhysicsMaterial& material);
// Grows the dense array to the largest index + 1 and stores each value at
// its index; nothing happens for n = 0. The caller bounds the indices.
QGX_EXPORT void s3dExpandSparseWeights(SSystem::SArray<float>& dense, const float* pValues,
                                       const uint32_t* pIndices, uint32_t n);
// A weight above 1e-7 in magnitude and its index.
struct S3DSparseWeightPair {
    float m_value = 0.0f;
    uint32_t m_index = 0;
};
// The pairs of the weights whose magnitude exceeds 1e-7, in index order.
QGX_EXPORT void s3dCompressSparseWeights(SSystem::SArray<S3DSparseWeightPair>& pairs,
                                         const float* pWeights, uint32_t n);

// The link step of the bones readers: each bone goes under its parent, and
// a link that would make a bone its own ancestor is refused. The spaces
// already linked form trees; each tree is one set of a union-find forest
// that knows the tree's topmost space, so whether a bone (which has no
// owner yet, so tops its own tree) lies above its would-be parent is one
// look-up, not a walk up the chain: a load of n links costs about n steps
// however long its chains.
class QGX_EXPORT S3DBoneLinker {
public:
    // Links the bone, which has no owner yet, under the parent as
    // S3DScene::Space::AddSpace does; false (nothing changed) when the
    // parent is null, the bone itself or a space below the bone. The spaces
    // that the links meet keep their frame parents at their owners (as a
    // load makes them), so the frame chain is the owner chain.
    bool Link(S3DModelBoneSpace* pBone, S3DScene::Space* pParent);

private:
    // The set of the space, made (with those of the owners above it that
    // are not known yet) on first sight.
    uint32_t Node(S3DScene::Space* pSpace);
    uint32_t Find(uint32_t n);

    std::unordered_map<const S3DScene::Space*, uint32_t> m_index;
    std::vector<uint32_t> m_parent;
    std::vector<S3DScene::Space*> m_top;  // the topmost space, at a set's representative
};

}  // namespace MirelGL
