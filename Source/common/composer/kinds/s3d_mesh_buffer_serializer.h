// The mesh buffer item's mesh list and the mesh-controller base.
//
// S3DMeshBufferItemSerializer::MeshData is the static mesh list that the
// item saves as "mesh_data": mesh entries with positions, normals, texture
// coordinates, colour pairs, 32-bit indices and named attachments, kept as
// a little-endian binary block (format word 512) and its Base64 text. The
// reader checks every offset and size of a record against the record and
// the payload, so a damaged block drops the meshes it cannot hold.
//
// S3DMeshBufferItemSerializer::MeshController is the base of the
// controllers that build procedural meshes into a mesh buffer item's
// vertex buffer (BuildMesh) and update them per frame (UpdateMesh).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_particle_instances.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_budget.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DMeshBufferItemSerializer : public S3DSceneComposer::ItemBasicSerializer,
                                               public S3DParticleSerializer::RenderTarget {
    VSL_DECLARE_DYNAMIC(S3DMeshBufferItemSerializer)
public:
    using S3DScene::Item::operator new;
    using S3DScene::Item::operator delete;

    class MeshController;
    struct QGX_EXPORT MeshEntry {
        MeshEntry() = default;
        MeshEntry(const MeshEntry&) = delete;
        MeshEntry& operator=(const MeshEntry&) = delete;
        ~MeshEntry() = default;

        // Adds a named block of bytes; a name already present gets the new bytes.
        void SetAttachment(const std::u16string& name, const uint8_t* pBytes, uint32_t nCount);

        SSystem::SString m_strName;
        uint32_t m_nPrimitiveType = 0;
        uint32_t m_nStoredVertices = 0;
        uint32_t m_nVertices = 0;
        uint32_t m_nIndices = 0;
        SSystem::SArray<S3DFloatVector4> m_positions;
        SSystem::SArray<S3DFloatVector4> m_normals;
        SSystem::SArray<float> m_texCoords;  // u, v per vertex
        SSystem::SArray<S3DColorTransform> m_colors;
        SSystem::SArray<uint32_t> m_indices;
        std::map<std::u16string, std::vector<uint8_t>> m_attachments;
        // The header area of the record (words 0 to 6, descriptors, names,
        // padding) and the record's size; rebuilt when stale.
        bool m_bCacheStale = true;
        uint32_t m_nCacheSize = 0;
        std::vector<uint8_t> m_cache;
    };

    struct QGX_EXPORT MeshData {
        static constexpr uint32_t kFormatWord = 512;
        // Vertex and index counts above this are refused when reading.
        static constexpr uint32_t kMaxCount = uint32_t(1) << 24;

        MeshData() = default;
        MeshData(const MeshData&) = delete;
        MeshData& operator=(const MeshData&) = delete;
        ~MeshData();

        // Deletes every entry.
        void Clear();
        // Takes ownership of the entry and appends it; the text becomes stale.
        void AddEntry(MeshEntry* pEntry);
        uint32_t GetCount() const { return m_entries.GetLength(); }
        MeshEntry* GetEntry(uint32_t n) const {
            return n < m_entries.GetLength() ? m_entries[n] : nullptr;
        }

        // The size of the binary form (rebuilding stale header caches).
        uint32_t ComputeBinarySize();
        // Writes the binary form into pBuffer of ComputeBinarySize() bytes.
        void WriteBinary(uint8_t* pBuffer);
        // Replaces the list with the meshes of a binary form; a block that fails
        // the header checks leaves it empty, a record that fails its checks is
        // dropped.
        void ReadBinary(const uint8_t* pBytes, uint32_t nSize);
        // The Base64 text, produced first when stale.
        const char16_t* GetText();
        // Decodes the text (the bytes decoded before an error are used), reads
        // them and keeps the given text.
        void SetText(const char16_t* pwszText);

        SSystem::SString m_strText;
        SSystem::SArray<MeshEntry*> m_entries;
        bool m_bTextStale = true;

    private:
        void ReadRecord(const uint8_t* pRecord, uint32_t nSize);
    };

    enum MeshBufferProperty : int32_t {
        propDynamicMesh = 18,
        propMaterial,
        propMeshData,
        propEnableCollider,
        propColliderClasses,
        propEnableInstancing,
        propInstancing,
        propInstanceRotate,
        propInstanceZoom,
        propSortingMethod,
        propCullingMethod,
        propCullingNearZ,
        propCullingFarZ,
        propCullingOffset,
    };
    enum UpdateMode : int32_t { modeStatic = 0, modeUpdatable = 1, modeDynamic = 2 };
    static const char16_t* const kUpdateModeNames[3];
    // Rows 18 to 31, next node the "item_class" node.
    static const PropertyTable kMeshBufferTable;

    S3DMeshBufferItemSerializer();
    ~S3DMeshBufferItemSerializer() override;

    S3DMatrix GetMatrix(int32_t nIndex) override;
    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 20: the mesh list's binary form; 24: the instance list's.
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    int LinkReferences(S3DSceneComposer::Composition* pComposition, uint32_t nFlags) override;
    void ApplySequencers(double rTime, int32_t nMode) override;
    void NotifyControllerAttached(S3DSceneComposer::Controller* pController) override;
    void NotifyControllerDetached(S3DSceneComposer::Controller* pController) override;

    // The pre-render step: the added instances go; the buffer is refilled
    // (and the mesh controllers build) as the update mode says.
    void Prepare(S3DScene* pRenderer) override;
    // The controllers, then in the "prerender" layer the entry instances
    // and the mesh controllers' update or build.
    void OnLayerPass(S3DScene* pRenderer, int32_t nLayer) override;
    // The controllers, then the own collision copy as a nested shape (once
    // per instance with instancing).
    void OnCollision(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision) override;
    // The controllers, then the buffer (once, or per instance list).
    void OnRender(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                  uint32_t b) override;

    // --- particle render target: one instance per particle, added for
    // this frame (drawn only while instancing is on) ---
    bool GetAnimationLength(double& rLength) override;
    int GetFrameCount() override;
    // The inverse of the item's world transform.
    void GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) override;
    void AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions,
                      const uint32_t* pFrames, const S3DInstanceColorPair* pColors,
                      const float* pSizes, const S3DParticleVector4* pOrientations) override;
    bool WantsMatrices() override { return true; }
    void AddParticleMatrices(uint32_t nCount, const S3DParticleVector4* pPositions,
                             const S3DParticleIndexRecord* pIndices, const uint32_t* pFrames,
                             const S3DInstanceColorPair* pColors,
                             const S3DParticleMatrix* pMatrices) override;

    // The material of the name from the composition's material library.
    void ResolveMaterial();
    // Refills the vertex buffer with the static meshes (dynamic mode, or
    // when the rebuild flag is set).
    void RefillBuffer();
    void BuildByControllers(S3DScene* pContext);
    void UpdateByControllers(S3DScene* pContext);

    MeshData& GetMeshData() { return m_meshData; }
    S3DVertexBuffer& GetVertexBuffer() { return m_vertexBuffer; }
    S3DCollision& GetCollisionBuffer() { return m_collision; }
    S3DInstancingData& GetInstancingData() { return m_instances; }
    S3DMaterial* GetMaterial() const { return m_pMaterial; }
    bool NeedsRebuild() const { return m_bRebuild; }
    bool IsCollisionDirty() const { return m_bCollisionDirty; }

    // The most vertices that mesh controllers and beam renderers may build
    // into one item's buffer between two refills (the document's budget
    // bounds all items together).
    static constexpr uint64_t kMaxBuiltVertices = uint64_t(1) << 18;
    // Takes n vertices from the item's share and from the document's
    // budget before a producer (named by pszWhat) builds them: false when
    // either would pass its bound; the refusal is counted and reported on
    // the debug channel, and the producer builds nothing. A refill of the
    // buffer gives the vertices back.
    bool ReserveBuiltVertices(uint64_t nVertices, const char* pszWhat);
    // The same for the item a controller builds for: true when pItem is
    // not a mesh buffer item (a controller used without an item).
    static bool ReserveBuiltVerticesOf(SSystem::SObject* pItem, uint64_t nVertices,
                                       const char* pszWhat);
    uint64_t GetBuiltVertices() const { return m_nBuiltVertices; }
    uint64_t GetBuiltRefusals() const { return m_nBuiltRefusals; }

private:
    void ReleaseBuiltVertices();
    // The particle feeders over the instances and the scratch arrays.
    S3DParticleInstances::Feed ParticleFeed();

    int32_t m_updateMode = modeDynamic;
    bool m_bRebuild = true;
    bool m_bCollider = false;
    bool m_bCollisionDirty = true;
    bool m_bInstancing = false;
    uint32_t m_colliderClasses = 1;
    MeshData m_meshData;
    S3DMaterial* m_pMaterial = nullptr;
    SSystem::SString m_strMaterial;
    S3DVertexBuffer m_vertexBuffer;
    S3DCollision m_collision;
    S3DInstancingData m_instances;
    double m_rCullingOffset = 0.0;
    SSystem::SArray<S3DInstanceMatrix> m_particleMatrices;
    SSystem::SArray<S3DInstanceColorPair> m_particleColors;
    // What the producers have built since the last refill, and the budget
    // it was taken from.
    uint64_t m_nBuiltVertices = 0;
    uint64_t m_nBuiltRefusals = 0;
    S3DComposerBudgetRef m_pBuiltBudget;
};

class QGX_EXPORT S3DMeshBufferItemSerializer::MeshController : public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DMeshBufferItemSerializer::MeshController)
public:
    explicit MeshController(const char16_t* pwszTypeKey);
    ~MeshController() override;

    // Writes this controller's meshes into the vertex buffer.
    virtual void BuildMesh(S3DScene* pContext, SSystem::SObject* pItem,
                           S3DVertexBufferInterface* pBuffer) = 0;
    // Per-frame update of meshes already built; nothing here.
    virtual void UpdateMesh(S3DScene* pContext, SSystem::SObject* pItem,
                            S3DVertexBufferInterface* pBuffer);
};

}  // namespace MirelGL
