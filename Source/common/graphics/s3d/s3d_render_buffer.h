// S3DRenderBuffer: the device-neutral store of 3D geometry. Meshes (primitive
// lists with their own vertex arrays, material, transformation snapshot and
// render-state record) live on one stack heap, so a frame's geometry goes in
// one step. The buffer takes geometry exactly as a render context does,
// keeps a transformation stack with shader parameters, computes per-mesh sort
// keys, merges small default-material primitive lists into one mesh per
// primitive class through three reusable pools, and keeps references to
// ranges of other vertex buffers.
//
// Geometry comes from model files, so every add and update checks it: an
// index at or above the vertex count, or an index count that is not a whole
// number of primitives, gives 1 and adds nothing; a count above 0x7FFFFFFF
// (a negative count of the caller) or a primitive kind above 5 gives 3; every
// array size is computed in 64 bits against kMaxArrayBytes, and a size above
// it or a heap that cannot give the memory gives 1.
//
// The OpenGL vertex buffer's "mapping X" and "mapping Y" arrays (flag 0x400)
// are the 16-byte pTangents and pBitangents arrays here. The scene graph's collision buffer
// overrides SetupMesh under the name CommitMesh.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/system/s_array.h"
#include "common/system/s_stack_buffer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Mesh information filled by GetMeshInfoAt. The caller supplies the
// destination arrays (null: not wanted); the buffer sets the destination of an
// array the mesh lacks to null. Native pointers in the fields' order.
struct S3DMeshInfo {
    S3DMaterial* pMaterial = nullptr;
    uint32_t nKind = 0;
    uint32_t nPrimitives = 0;
    uint32_t nVertices = 0;
    uint32_t nIndices = 0;  // reserved word: the index count
    float center[3] = {};
    float rRadius = 0.0f;
    S3DFloatVector4* pPositions = nullptr;  // 16 bytes a vertex
    S3DFloatVector4* pNormals = nullptr;    // 16 bytes a vertex
    float* pTexCoords = nullptr;            // 8 bytes a vertex
    S3DColorTransform* pColors = nullptr;   // 8 bytes a vertex
    uint32_t* pIndices = nullptr;
    uint32_t* pSubIndices[4] = {};
    uint32_t nSubIndices[4] = {};  // reserved words: the sub-list counts
    uintptr_t nDensityData = 0;
    float rDensity = 0.0f;
};

// A shader parameter flattened into the stack heap.
struct S3DShaderParameterEntry {
    const char16_t* pwszName;
    uint32_t nType;
    const void* pData;
    uint32_t nCount;
};

// The render state that meshes share by pointer: the 40-byte block, then the
// flattened shader parameters.
struct S3DRenderStateRecord {
    S3DRenderState state;
    const S3DShaderParameterEntry* pParameters;
    uint32_t nParameters;
};

// A transformation as meshes saw it when they were added.
struct S3DRenderSnapshot {
    double matrix[9];
    double offset[3];
    S3DColorTransform color;
    uint32_t nTransparency;
    S3DRenderState state;
};

class S3DRenderBuffer;

// One mesh (in the stack heap).
struct S3DRenderMesh {
    uint64_t nSortKey = 0;
    int32_t nKind = 0;  // -1: a reference to another vertex buffer
    uint32_t nFlags = 0;
    const S3DRenderSnapshot* pSnapshot = nullptr;
    const S3DRenderStateRecord* pState = nullptr;
    S3DVertexBufferInterface* pReference = nullptr;
    uint32_t nFirstMesh = 0;
    uint32_t nEndMesh = 0;
    bool bEnabled = true;
    uint32_t nPrimitives = 0;
    uint32_t nIndices = 0;
    uint32_t nIndexCapacity = 0;
    uint32_t nVertices = 0;
    float boxMax[3] = {};
    float boxMin[3] = {};
    float center[3] = {};
    float rRadius = 0.0f;
    S3DMaterial* pMaterial = nullptr;
    S3DFloatVector4* pPositions = nullptr;
    S3DFloatVector4* pNormals = nullptr;
    float* pTexCoords = nullptr;
    S3DColorTransform* pColors = nullptr;
    S3DFloatVector4* pTangents = nullptr;    // "mapping X" of the OpenGL buffer
    S3DFloatVector4* pBitangents = nullptr;  // "mapping Y"
    uint32_t* pIndices = nullptr;
    uint32_t* pSubIndices[4] = {};
    uint32_t nSubIndices[4] = {};
    uintptr_t nDensityData = ~uintptr_t(0);
    float rDensity = 4.0f;
    uint32_t nInstances = 0;
    float* pInstanceMatrices = nullptr;  // 16 floats each
    S3DColorTransform* pInstanceColors = nullptr;
    // Skinning.
    uint32_t nBones = 0;
    uint32_t nBoneSlots = 0;
    bool bSkinDirty = false;
    uint32_t nRigidBones = 0;
    float** ppBoneWeights = nullptr;
    uint32_t** ppBoneIndices = nullptr;
    S3DFloatMatrix* pBoneMatrices = nullptr;
    float* pBoneOffsets = nullptr;
    // The arrays handed to a target after morphing or skinning.
    S3DFloatVector4* pCurrentPositions = nullptr;
    S3DFloatVector4* pCurrentNormals = nullptr;
    float* pCurrentTexCoords = nullptr;
    S3DColorTransform* pCurrentColors = nullptr;
    S3DFloatVector4* pMorphPositions = nullptr;
    S3DFloatVector4* pMorphNormals = nullptr;
    float* pMorphWeightTotal = nullptr;
    S3DFloatVector4* pSkinPositions = nullptr;
    S3DFloatVector4* pSkinNormals = nullptr;
    // Morphing.
    uint32_t nMorphCapacity = 0;
    bool bMorphDirty = false;
    bool bPerVertexWeights = false;
    int32_t* pAppliedTargets = nullptr;
    float* pAppliedWeights = nullptr;
    uint32_t nApplied = 0;
    S3DFloatVector4* pTargetPositions = nullptr;
    S3DFloatVector4* pTargetNormals = nullptr;
    float* pTargetTexCoords = nullptr;
    S3DColorTransform* pTargetColors = nullptr;
    S3DFloatVector4* pTargetTangents = nullptr;
    S3DFloatVector4* pTargetBitangents = nullptr;
    uint8_t* pTargetFullWeight = nullptr;
    float* pTargetWeights = nullptr;
};

class QGX_EXPORT S3DRenderBuffer : public S3DVertexBufferInterface {
    VSL_DECLARE_DYNAMIC(S3DRenderBuffer)
public:
    // The largest array a mesh, a pool or a parameter may take.
    static constexpr uint64_t kMaxArrayBytes = uint64_t(1) << 30;
    // The most a mesh's morph targets may take together (AllocateMorphing
    // gives 1 beyond it): every per-target array counted at its full size,
    // 84 bytes per target and vertex and 9 per target, so that a target
    // count asked for cannot make many zero-filled arrays of the largest
    // size out of a small mesh.
    static constexpr uint64_t kMaxMorphBytes = uint64_t(64) << 20;
    // The longest chain of references a drawing follows: a buffer drawn
    // inside the drawing of 64 others is drawn; one nested deeper is not
    // (that draw answers 3), so that no chain of references, however it was
    // built, can exhaust the drawing thread's stack.
    static constexpr uint32_t kMaxReferenceDepth = 64;
    // Primitive flags.
    enum : uint32_t {
        flagFlushBefore = 0x1,
        flagComputeNormals = 0x100,
        flagKeepColors = 0x200,
        flagComputeTangents = 0x400,
    };

    S3DRenderBuffer();
    ~S3DRenderBuffer() override;
    S3DRenderBuffer(const S3DRenderBuffer&) = delete;
    S3DRenderBuffer& operator=(const S3DRenderBuffer&) = delete;

    // Sink.
    void SetShadingFlag(uint64_t nFlag) override;
    uint64_t GetShadingFlag() override;
    int SetCustomShader(SSystem::SObject* pShader) override;
    SSystem::SObject* GetCustomShader() override;
    int AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                const S3DColorTransform* pColor, uint32_t nTransparency) override;
    int SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                const S3DColorTransform* pColor, uint32_t nTransparency) override;
    int GetMatrixTransformation(double* pMatrix, double* pOffset, S3DColorTransform* pColor,
                                uint32_t* pTransparency) override;
    // A push beyond the parameter context's depth returns 1.
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    int SetShaderParameter(const char16_t* pwszName, uint32_t nType, const void* pValues,
                           uint32_t nCount) override;
    int ClearShaderParameters() override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float r1, float r2) override;
    int SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                           size_t nSize) override;
    int GetOptionalFeature(uint32_t nFeature, uint32_t nArgument, void* pRecord,
                           size_t nSize) override;
    int AddIndexedTriangleList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                               uint32_t nTriangles, uint32_t nVertices,
                               const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                               const float* pTexCoords, const S3DColorTransform* pColors,
                               const uint32_t* pIndices) override;
    int AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles,
                         const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                         const float* pTexCoords, const S3DColorTransform* pColors) override;
    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override;
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                        S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh, int32_t nMeshes,
                        uint32_t nInstances, const float* pInstanceMatrices,
                        const S3DColorTransform* pInstanceColors) override;
    int Flush() override;
    void AttachObject(SSystem::SObject* pObject) override;

    // Variant data.
    int SetBoneMatrix(uint32_t nMesh, uint32_t nBones, const S3DFloatMatrix* pMatrices,
                      const float* pOffsets) override;
    uint32_t GetBoneMatrix(uint32_t nMesh, uint32_t nMax, S3DFloatMatrix* pMatrices,
                           float* pOffsets) override;
    int SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets, const float* pWeights,
                               uint32_t nCount) override;
    int GetMorphingApplication(uint32_t nMesh, uint32_t* pTarget, float* pWeight,
                               uint32_t nPosition) override;
    int EnableToRenderMesh(uint32_t nFirst, int32_t nEnd, bool bEnable) override;
    bool IsEnabledToRenderMesh(uint32_t nMesh) override;
    int SetMeshMaterial(uint32_t nMesh, S3DMaterial* pMaterial) override;
    S3DMaterial* GetMeshMaterial(uint32_t nMesh) override;

    // Vertex buffer.
    uint32_t GetUserObject() override { return m_nOptions; }
    void SetUserObject(uint32_t nOptions) override { m_nOptions = nOptions; }
    S3DMaterial* GetDefaultMaterial() override { return m_pDefaultMaterial; }
    void SetDefaultMaterial(S3DMaterial* pMaterial) override { m_pDefaultMaterial = pMaterial; }
    int AllocatePrimitiveBuffer(S3DPrimitiveArraySet* pArrays, uint32_t nKind, uint32_t nIndices,
                                uint32_t nVertices) override;
    int CommitPrimitiveBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                              const S3DPrimitiveArraySet* pArrays, uint32_t nIndices,
                              uint32_t nVertices) override;
    int ReleasePrimitiveBuffer(const S3DPrimitiveArraySet* pArrays) override;
    // Commits arrays AllocatePrimitiveBuffer handed out from the heap (not
    // from a pool) for 4 x nQuads vertices and 6 x nQuads indices as a
    // triangle list of quads, without reading them again: the buffer writes
    // the indices itself, (4q, 4q + 1, 4q + 2) and (4q + 1, 4q + 3, 4q + 2)
    // for quad q, so they need no range check, and pMin and pMax (three
    // floats each) are the bounds of the positions as GetVectorBounds gives
    // them, which the writer of the corners has at hand. Other arrays take
    // CommitPrimitiveBuffer's way after the indices are written, with its
    // checks. Results as CommitPrimitiveBuffer.
    int CommitQuadList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                       const S3DPrimitiveArraySet* pArrays, uint32_t nQuads, const float* pMin,
                       const float* pMax);
    uint32_t GetMeshCount() override { return static_cast<uint32_t>(m_meshes.GetLength()); }
    // Copies at most the mesh's own vertex count, whatever nCopyVertices asks.
    int GetMeshInfoAt(S3DMeshInfo* pInfo, uint32_t nMesh, uint32_t nCopyVertices) override;
    int UpdateIndexedTriangleList(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                                  uint32_t nVertices, const S3DFloatVector4* pPositions,
                                  const S3DFloatVector4* pNormals, const float* pTexCoords,
                                  const S3DColorTransform* pColors,
                                  const uint32_t* pIndices) override;
    int UpdateTriangleStrip(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                            const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                            const float* pTexCoords, const S3DColorTransform* pColors) override;
    // A smaller index count also lowers the primitive count.
    int UpdateIndexedPrimitiveList(uint32_t nMesh, uint32_t nReserved, uint32_t nIndices,
                                   uint32_t nVertices, const S3DFloatVector4* pPositions,
                                   const S3DFloatVector4* pNormals, const float* pTexCoords,
                                   const S3DColorTransform* pColors,
                                   const uint32_t* pIndices) override;
    int UpdateSubIndexedTriangleList(uint32_t nMesh, uint32_t nSubList, uint32_t nReserved,
                                     uint32_t nTriangles, const uint32_t* pIndices) override;
    int SetSubMeshDensity(uint32_t nMesh, float rDensity, const void* pDensityData) override;
    int SetBoneWeightMap(uint32_t nMesh, uint32_t nArrays,
                         const float* const* pWeightArrays) override;
    int SetBoneWeightArrays(uint32_t nMesh, uint32_t nBones, uint32_t nArrays,
                            const uint32_t* const* pArrays) override;
    int AllocateMorphing(uint32_t nMesh, uint32_t nTargets) override;
    int SetMorphingTargetMesh(uint32_t nMesh, uint32_t nTarget, uint32_t nVertices,
                              const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                              const float* pTexCoords, const S3DColorTransform* pColors) override;
    int SetMorphingTargetWeight(uint32_t nMesh, uint32_t nTarget, uint32_t nValues,
                                const float* pValues) override;
    S3DVertexVariantBuffer* CreateVariantBuffer() override;
    int ApplyVariantBuffer(S3DVertexVariantBuffer* pVariant, uint32_t nFirst,
                           int32_t nEnd) override;
    S3DRenderVariantBuffer* CreateRenderVariantBuffer() override;
    int RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask, uint32_t nFirst,
                       int32_t nEnd, uint32_t nInstances, const float* pInstanceMatrices,
                       const S3DColorTransform* pInstanceColors) override;
    bool IsInView(S3DRenderContextInterface* pContext, float rScale, float rMargin) override;
    void ClearBuffer() override;
    uint32_t SetBufferUnitSize(uint32_t nBytes) override;
    double GetCircumscribedSphere(float* pCenter) override;
    // A reference mesh counts through its merged sphere.
    bool GetBoundingBox(float* pMin, float* pMax) override;
    uint32_t GetTotalPrimitiveCount() override;
    uint32_t GetTotalVertexCount() override;
    int SetInstanceOption(uint32_t) override { return -1; }
    bool GetInstanceOption() override { return false; }
    uint32_t GetInstanceCount() override { return 0; }
    uint32_t GetInstances(uint32_t*, float*, S3DColorTransform*, uint32_t, uint32_t) override {
        return 0;
    }
    int ClearInstances() override { return -1; }
    int AddInstance(uint32_t, const float*, const S3DColorTransform&) override { return -1; }
    S3DVertexBufferInterface* GetRenderBuffer() override { return this; }

    // This class's own operations, which subclasses override to keep device
    // copies in step.
    virtual bool IsEmpty();
    // Orders by ascending key (high word first).
    virtual void SortMeshes(S3DRenderMesh** ppMeshes, uint32_t nCount);
    // Fills the arrays, attaches snapshot and state and sets the sort key;
    // false stops the add.
    virtual bool SetupMesh(S3DRenderMesh* pMesh, const S3DFloatVector4* pPositions,
                           const S3DFloatVector4* pNormals, const float* pTexCoords,
                           const S3DColorTransform* pColors);
    virtual void StoreMeshArrays(S3DRenderMesh* pMesh, const S3DFloatVector4* pPositions,
                                 const S3DFloatVector4* pNormals, const float* pTexCoords,
                                 const S3DColorTransform* pColors);
    // A NaN depth counts as 0.
    virtual void SetSortKey(S3DRenderMesh* pMesh, float rDepth);

    // Deformation of one mesh into its work arrays (taken once from the
    // heap); afterwards the mesh's current arrays are the ones to draw.
    // ApplyMorphing runs ApplySkinning at its end.
    void ApplyMorphing(S3DRenderMesh* pMesh);
    void ApplySkinning(S3DRenderMesh* pMesh);

    // The per-mesh variant data of a buffer, copied out so that several users
    // of one geometry each keep their own pose. Owned by whoever asked for it.
    class QGX_EXPORT VariantBuffer : public S3DVertexVariantBuffer {
        VSL_DECLARE_DYNAMIC(VariantBuffer)
    public:
        struct Record {
            bool bEnabled = true;
            bool bBonesChanged = false;
            bool bMorphChanged = false;
            bool bMaterialChanged = false;
            S3DMaterial* pMaterial = nullptr;
            uint32_t nBones = 0;
            size_t nFirstBone = 0;  // into m_matrices and m_offsets
            uint32_t nMorphCapacity = 0;
            size_t nFirstEntry = 0;  // into m_targets and m_weights
            uint32_t nApplied = 0;
        };

        VariantBuffer();
        ~VariantBuffer() override = default;

        int SetBoneMatrix(uint32_t nMesh, uint32_t nBones, const S3DFloatMatrix* pMatrices,
                          const float* pOffsets) override;
        uint32_t GetBoneMatrix(uint32_t nMesh, uint32_t nMax, S3DFloatMatrix* pMatrices,
                               float* pOffsets) override;
        int SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets, const float* pWeights,
                                   uint32_t nCount) override;
        int GetMorphingApplication(uint32_t nMesh, uint32_t* pTarget, float* pWeight,
                                   uint32_t nPosition) override;
        int EnableToRenderMesh(uint32_t nFirst, int32_t nEnd, bool bEnable) override;
        bool IsEnabledToRenderMesh(uint32_t nMesh) override;
        int SetMeshMaterial(uint32_t nMesh, S3DMaterial* pMaterial) override;
        S3DMaterial* GetMeshMaterial(uint32_t nMesh) override;

        std::vector<Record> m_records;
        std::vector<S3DFloatMatrix> m_matrices;
        std::vector<float> m_offsets;
        std::vector<int32_t> m_targets;
        std::vector<float> m_weights;
        // Told apart from every other variant buffer of the process, even
        // one made later at the same address.
        uint64_t m_nSerial;
    };

    // Draws meshes nFirst to nEnd (below nFirst: to the last) of this buffer
    // into the target as references back into pBuffer (this buffer, or a
    // variant source standing for it when a run has morph targets or bones),
    // one AddVertexBuffer per run of meshes with one material and snapshot.
    int RenderMeshRunsTo(S3DRenderBufferInterface* pTarget,
                         S3DVertexBufferInterface* pVariantSource, uint64_t nMaterialMask,
                         uint32_t nFirst, int32_t nEnd, uint32_t nInstances,
                         const float* pInstanceMatrices, const S3DColorTransform* pInstanceColors);
    // Refills the instance arrays from the enabled meshes of the range, under
    // the process-wide instance spin flag; the number of entries.
    uint32_t BuildInstanceMatrices(uint32_t nFirst, uint32_t nCount, const double* pOrigin);
    const float* GetInstanceMatrixArray() const { return m_instanceMatrices.GetData(); }
    const S3DColorTransform* GetInstanceColorArray() const { return m_instanceColors.GetData(); }
    // Marks the calling thread as the one drawing variant data into this
    // buffer; false when another thread is (a caller's fault). Re-entry from
    // the same thread is allowed. LeaveVariantDrawing after a true answer.
    bool EnterVariantDrawing();
    // Waits while another thread draws variant data into this buffer, then
    // enters as EnterVariantDrawing does; LeaveVariantDrawing afterwards.
    void WaitVariantDrawing();
    void LeaveVariantDrawing();
    // The 40 bytes of two render-state blocks are equal.
    static bool SameRenderState(const S3DRenderState& a, const S3DRenderState& b);

    // Forgets a material and a vertex buffer that go away (either may be
    // null): meshes drawn with the material take the buffer's default
    // material instead (none when the default is that material too, which
    // then stops being the default), and references to the buffer keep their
    // place but no longer draw. Each kept item is otherwise unchanged.
    void ForgetObjects(const S3DMaterial* pMaterial, const S3DVertexBufferInterface* pBuffer);

    // The mesh record (null for a bad index).
    S3DRenderMesh* GetMesh(uint32_t nMesh) const {
        return nMesh < m_meshes.GetLength() ? m_meshes[nMesh] : nullptr;
    }
    uint32_t GetShadingMode() const { return m_nShadingMode; }
    const S3DRenderState& GetRenderState() const { return m_state; }
    // The pool reservations of a primitive class (0 points, 1 lines, 2
    // triangles).
    void GetPoolCapacity(uint32_t nPool, uint32_t* pVertices, uint32_t* pIndices) const;
    // The view whose depth axis orders the sort keys (third row).
    void SetViewOrientation(const double* pMatrix, const double* pOffset);
    void EnableSortOnFlush(bool bEnable) { m_bSortOnFlush = bEnable; }

protected:
    struct ShaderParameter {
        uint32_t nType = 0;
        uint32_t nCount = 0;
        std::vector<uint8_t> data;
    };
    using ShaderParameterMap = std::map<std::u16string, ShaderParameter>;

    // A transformation on the stack or on the free list.
    struct Transformation {
        double matrix[9];
        double offset[3];
        S3DColorTransform color;
        uint32_t nTransparency;
        S3DRenderState state;
        Transformation* pBelow;
        S3DRenderSnapshot* pSnapshot;
        ShaderParameterMap* pParameters;
        S3DRenderStateRecord* pStateCache;
        S3DShaderParameterEntry* pFlat;
        uint32_t nFlat;
    };

    struct TexPair {
        float u, v;
    };

    // One primitive class's reusable arrays.
    struct Pool {
        uint32_t nReserved = 0;
        S3DRenderMesh* pMesh = nullptr;
        bool bHandedOut = false;
        S3DPrimitiveArraySet handed;
        uint32_t nVertexFill = 0;
        uint32_t nIndexFill = 0;
        uint32_t nVertexCapacity = 0;
        uint32_t nIndexCapacity = 0;
        SSystem::SArray<S3DFloatVector4> positions;
        SSystem::SArray<S3DFloatVector4> normals;
        SSystem::SArray<TexPair> texCoords;
        SSystem::SArray<S3DColorTransform> colors;
        SSystem::SArray<uint32_t> indices;
    };

    // Heap memory of nCount x nBytes bytes, null above the cap or when the
    // heap fails. Arrays above half the heap's block size come from the
    // large blocks.
    void* HeapArray(uint64_t nCount, uint64_t nBytes);
    // A large array: a block kept from before the last clear that fits, or
    // a new one. Neither is cleared.
    void* LargeArray(size_t nBytes);
    // The common add: arrays copied (bInPlace false) or used in place.
    int AddPrimitives(S3DMaterial* pMaterial, uint32_t nFlags, uint32_t nKind, uint32_t nIndices,
                      uint32_t nVertices, const S3DFloatVector4* pPositions,
                      const S3DFloatVector4* pNormals, const float* pTexCoords,
                      const S3DColorTransform* pColors, const uint32_t* pIndices, bool bInPlace,
                      bool bOwnIndices = false);
    int MergeIntoPool(Pool& pool, uint32_t nKind, uint32_t nIndices, uint32_t nVertices);
    void AppendMesh(S3DRenderMesh* pMesh);
    void AttachSnapshotAndState(S3DRenderMesh* pMesh);
    S3DRenderStateRecord* NewStateRecord(const S3DShaderParameterEntry* pParameters,
                                         uint32_t nParameters);
    Transformation* TakeTransformation();
    static void ResetTransformationRecord(Transformation* p, const S3DRenderState& state);
    void FreeTransformationRecord(Transformation* p);
    void DropCaches(bool bSnapshot, bool bState);
    void DeriveShadingMode();
    // The mesh's bone matrices and offsets, made (identity, zero) on first
    // use; false when the heap fails.
    bool EnsureBoneMatrices(S3DRenderMesh* pMesh);
    uint32_t ModeOfShader(SSystem::SObject* pShader);

    S3DMaterial* m_pDefaultMaterial = nullptr;
    uint32_t m_nOptions = 0;
    SSystem::SArray<S3DRenderMesh*> m_meshes;
    uint32_t m_nGroupStart = 0;
    SSystem::SStackBuffer m_heap;
    // Large arrays live in blocks of their own. A clear keeps the blocks in
    // use as spares and frees the spares the filling since the clear before
    // did not take again, so a buffer filled alike every frame reuses the
    // same memory, without clearing it or touching new pages.
    struct LargeBlock {
        std::unique_ptr<uint8_t[]> pBytes;
        size_t nBytes = 0;
    };
    std::vector<LargeBlock> m_largeInUse;
    std::vector<LargeBlock> m_largeSpare;
    bool m_bSortOnFlush = false;
    S3DRenderStateRecord* m_pLastState = nullptr;
    Transformation* m_pTop = nullptr;
    Transformation* m_pFree = nullptr;
    uint32_t m_nDepth = 0;
    double m_viewOrientation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double m_viewOffset[3] = {};
    bool m_bBoundsValid = false;
    float m_boundsMin[3] = {};
    float m_boundsMax[3] = {};
    S3DRenderState m_state;
    uint32_t m_nShadingMode = 0;
    std::map<SSystem::SObject*, uint32_t> m_shaderModes;
    SSystem::SArray<float> m_instanceMatrices;
    SSystem::SArray<S3DColorTransform> m_instanceColors;
    S3DNormalWork m_normalWork;
    S3DTangentWork m_tangentWork;
    // The serial number of the variant buffer applied last (0: none).
    uint64_t m_nLastVariant = 0;
    SSystem::SPointerArray<SSystem::SObject> m_attached;
    Pool m_pools[3];
    // Keys and meshes while sorting.
    struct SortEntry {
        uint64_t nKey;
        S3DRenderMesh* pMesh;
    };
    SSystem::SArray<SortEntry> m_sortWork;
    // The thread drawing variant data into this buffer (0: none) and its
    // depth of re-entry.
    std::atomic<uintptr_t> m_nVariantDrawer{0};
    uint32_t m_nVariantDepth = 0;
    // The latest set AllocatePrimitiveBuffer took from the heap, for
    // ReleasePrimitiveBuffer.
    S3DPrimitiveArraySet m_lastHeapSet;
    size_t m_nLastHeapVertexBytes = 0;
    size_t m_nLastHeapIndexBytes = 0;
    // The positions' bounds (minimum, maximum) CommitQuadList was given,
    // taken by StoreMeshArrays instead of reading the positions again.
    const float* m_pGivenBounds = nullptr;
};

}  // namespace MirelGL
