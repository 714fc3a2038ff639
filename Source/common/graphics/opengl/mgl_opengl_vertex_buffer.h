// The OpenGL vertex buffer: the device-neutral render buffer with a mirror
// on every OpenGL context that draws it. Per context one array buffer holds
// the vertex arrays of all meshes, one element buffer their index lists, an
// optional instance buffer per-instance records, and up to four sets of
// vertex-array objects (one per shader program) remember attribute
// bindings. Every change of the base buffer marks meshes and arrays dirty;
// the next preparation for drawing uploads exactly those.
#pragma once

#include <cstdint>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/system/s_object.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLOpenGLContext;
class MGLImageObject;

// Dirty bits of a mesh's arrays.
enum : uint32_t {
    vertexDirtyPositions = 0x1,
    vertexDirtyNormals = 0x2,
    vertexDirtyTexCoords = 0x4,
    vertexDirtyColors = 0x8,
    vertexDirtyMorphPositions = 0x10,
    vertexDirtyMorphNormals = 0x20,
    vertexDirtyMorphTexCoords = 0x40,
    vertexDirtyMorphColors = 0x80,
    vertexDirtyIndices = 0x100,
    vertexDirtySubIndices = 0x1E00,
    vertexDirtyBones = 0x2000,
    vertexDirtyAll = 0xFFFF,
};

// Where one mesh's data lie.
struct MESH_GL_LAYOUT {
    S3DRenderMesh* pMesh = nullptr;
    uint8_t bProcessorDeform = 0;
    uint8_t bVertexTexture = 0;
    // The mesh's arrays did not fit the array or element buffer's 32-bit
    // offsets: nothing of it is in the buffers and it is drawn from its own
    // arrays.
    uint8_t bOwnArrays = 0;
    uint32_t nArrayOffset = 0;
    uint32_t nElementOffset = 0;
    // [0]-[3] element offsets of the level-of-detail lists (0: the main
    // list), [4] morph data, [5] bone weights, [6]-[15] the vertex-texture
    // plan: width, height, first rows of morph positions and normals, rows
    // per array, bone weight row, bone index row, first instance row, first
    // bone-matrix row, instances per batch.
    uint32_t words[16] = {};
};

// One mesh's vertex-array object within a set.
struct GL_VERTEX_ARRAY_RECORD {
    GLuint nVertexArray = 0;
    uint8_t bModified = 1;
    uint32_t nState[3] = {};
};

// Plans the float texture of a mesh of n vertices with T morph targets and
// B bones into words [6] to [15] of the layout.
QGX_EXPORT void mglPlanVertexTexture(uint32_t nVertices, uint32_t nTargets, uint32_t nBones,
                                     uint32_t* pWords);

class QGX_EXPORT MGLOpenGLVertexBuffer : public S3DRenderBuffer {
    VSL_DECLARE_DYNAMIC(MGLOpenGLVertexBuffer)
public:
    // Keep the per-context resources at ClearBuffer (bit of m_nVariantFlags).
    static constexpr uint32_t kKeepResources = 0x2;
    // The size of one instance record.
    static constexpr uint32_t kInstanceRecordBytes = 56;

    struct VertexArraySet {
        std::vector<GL_VERTEX_ARRAY_RECORD> records;
        const void* pProgram = nullptr;
    };

    class QGX_EXPORT GLResource : public S3DRenderDevice::Notify {
    public:
        GLResource(MGLOpenGLVertexBuffer* pOwner, MGLOpenGLContext* pContext);
        ~GLResource() override;
        void OnDeviceLost(S3DRenderDevice* pDevice) override;
        MGLOpenGLContext* GetContext() const { return m_context.Get(); }

        bool AllocateBuffers(uint32_t nArrayBytes, uint32_t nElementBytes);
        // Uploads an index list at the element offset: 32-bit, or 16-bit
        // where the context needs it. A list with an index above 65,535 is
        // not truncated on a 16-bit context: nothing is uploaded and false
        // says that the mesh must be drawn from its own arrays.
        bool UploadIndices(uint32_t nOffset, const uint32_t* pIndices, uint32_t nCount);
        void UploadVec4Columns(uint32_t nOffset, const float* const* ppRows, uint32_t nLength,
                               uint32_t nRows);
        bool AllocateInstanceBuffer(uint32_t nCount);
        void UploadInstances(const float* pMatrices, const uint32_t* pColorWords, uint32_t nCount);
        VertexArraySet* GetVertexArraySet(const void* pProgram);
        GL_VERTEX_ARRAY_RECORD* GetVertexArray(const void* pProgram, uint32_t nMesh,
                                               uint32_t nGrow);
        // True when one of the mesh's index lists could not go into the
        // element buffer (see UploadIndices).
        bool NeedsClientIndices(uint32_t nMesh) const {
            return nMesh < m_clientIndices.size() && m_clientIndices[nMesh] != 0;
        }
        // The same for one list: 0 the main list, 1 to 4 the level-of-detail
        // list with an offset of its own ([0] to [3] of the layout).
        bool NeedsClientIndices(uint32_t nMesh, uint32_t nList) const {
            return nMesh < m_clientIndices.size() && nList < 5 &&
                   (m_clientIndices[nMesh] & (1u << nList)) != 0;
        }

        MGLOpenGLVertexBuffer* m_pOwner;
        GLResource* m_pNextResource = nullptr;
        SSystem::SSmartReference<MGLOpenGLContext> m_context;
        uint32_t m_nDirtyBits = 0;
        uint32_t m_nDirtyFirst = 0, m_nDirtyEnd = 0;
        GLuint m_nArrayBuffer = 0, m_nElementBuffer = 0, m_nInstanceBuffer = 0;
        GLenum m_nIndexType = GL_UNSIGNED_INT;
        uint32_t m_nArrayBytes = 0, m_nElementBytes = 0, m_nInstanceBytes = 0;
        std::vector<float> m_vec4Work;
        std::vector<uint16_t> m_indexWork;
        std::vector<uint8_t> m_instanceWork;
        std::vector<VertexArraySet> m_sets;  // most recently used first
        // Per mesh, bit 0: the main index list is not in the element
        // buffer; bits 1 to 4: the same for the level-of-detail lists.
        std::vector<uint8_t> m_clientIndices;
        // Meshes whose arrays in the array buffer hold processor-deformed
        // vertices (the default shader uploads them and puts the mesh's own
        // back when the vertex stage deforms it again).
        std::vector<uint8_t> m_deformed;
        // Per mesh, what the deformed arrays in the array buffer were made
        // from (applied morph targets and weights, bone matrices); empty
        // when unknown. An upload of the mesh's data forgets it.
        std::vector<std::vector<uint8_t>> m_deformedInputs;
    };

    // Deletes a resource's buffers and vertex arrays on the context's thread.
    class QGX_EXPORT BufferDestroyer : public SSystem::SProcedure {
    public:
        uint32_t Run() override;
        void OnEnd() override;
        SSystem::SSmartReference<MGLOpenGLContext> m_context;
        const void* m_pResource = nullptr;
        GLuint m_buffers[3] = {};
        std::vector<GLuint> m_vertexArrays;
    };

    MGLOpenGLVertexBuffer();
    ~MGLOpenGLVertexBuffer() override;

    int AddIndexedPrimitiveList(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind,
                                uint32_t nIndices, uint32_t nVertices,
                                const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                                const float* pTexCoords, const S3DColorTransform* pColors,
                                const uint32_t* pIndices) override;
    int Flush() override;
    int UpdateIndexedPrimitiveList(uint32_t nMesh, uint32_t nReserved, uint32_t nIndices,
                                   uint32_t nVertices, const S3DFloatVector4* pPositions,
                                   const S3DFloatVector4* pNormals, const float* pTexCoords,
                                   const S3DColorTransform* pColors,
                                   const uint32_t* pIndices) override;
    int UpdateSubIndexedTriangleList(uint32_t nMesh, uint32_t nSubList, uint32_t nReserved,
                                     uint32_t nTriangles, const uint32_t* pIndices) override;
    int SetBoneWeightMap(uint32_t nMesh, uint32_t nArrays,
                         const float* const* pWeightArrays) override;
    int AllocateMorphing(uint32_t nMesh, uint32_t nTargets) override;
    int SetMorphingTargetMesh(uint32_t nMesh, uint32_t nTarget, uint32_t nVertices,
                              const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                              const float* pTexCoords, const S3DColorTransform* pColors) override;
    void ClearBuffer() override;
    // A new MGLOpenGLVertexVariantBuffer over this buffer, owned by the
    // caller.
    S3DRenderVariantBuffer* CreateRenderVariantBuffer() override;
    // Hands runs of meshes with one material and transformation to the
    // target as vertex buffers (the target draws them from this buffer's
    // device copy). A target that cannot draw such a buffer calls this
    // again from inside: that call draws the meshes one by one.
    int RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask, uint32_t nFirst,
                       int32_t nEnd, uint32_t nInstances, const float* pInstanceMatrices,
                       const S3DColorTransform* pInstanceColors) override;

    // The buffers whose runs this thread is handing to a target, so that a
    // target handing a run back is drawn mesh by mesh instead of receiving
    // the same runs again without end.
    class RunScope {
    public:
        explicit RunScope(const void* pBuffer);
        ~RunScope();
        RunScope(const RunScope&) = delete;
        RunScope& operator=(const RunScope&) = delete;
        // Whether this thread is inside a RunScope of the buffer.
        static bool IsHandingOn(const void* pBuffer);

    private:
        const void* m_pBuffer;
        const RunScope* m_pOuter;
    };

    void MarkDirty(uint32_t nFirst, uint32_t nEnd, uint32_t nBits);
    GLResource* GetResource(MGLOpenGLContext* pContext);
    // The context's resource with every pending upload done; null without
    // a context.
    GLResource* PrepareResource(MGLOpenGLContext* pContext);
    void RemoveResource(GLResource* pResource);

    const std::vector<MESH_GL_LAYOUT>& GetLayouts() const { return m_layouts; }
    // The float texture of a mesh on the vertex-texture path, or null.
    MGLImageObject* GetVertexTexture(uint32_t nMesh) const;
    uint32_t GetArrayEnd() const { return m_nArrayEnd; }

    // The four strongest morph weights of a mesh as a variant source holds
    // them (the buffer itself: the mesh's own), strongest first; a later
    // weight goes ahead only when strictly larger, the mesh itself (a
    // negative target) is skipped, unused places are weight 0, target 0.
    static void GetStrongestMorphWeights(S3DVertexVariantBuffer* pSource, uint32_t nMesh,
                                         float* pWeights, float* pTargets);
    // Rows nFirstRow to nEndRow - 1 of a mesh's float texture, locked for
    // writing: pBase is row nFirstRow, nPitch bytes a row, four floats a
    // texel.
    struct VertexTextureRows {
        uint8_t* pBase;
        int64_t nPitch;
        uint32_t nFirstRow;
        uint32_t nEndRow;
        float* Texel(uint32_t nRow, uint32_t nColumn) const {
            return reinterpret_cast<float*>(pBase + int64_t(nRow - nFirstRow) * nPitch) +
                   size_t(nColumn) * 4;
        }
    };
    // The writers of a mesh's instance block, one entry a source
    // (ppSources or the entry null: the buffer's own state), at most the
    // mesh's instances per batch ([15]); rows outside the locked part are
    // left alone.
    // Morph-weight records of 32 bytes from row [13], width / 2 a row: the
    // source's four strongest weights, then their targets as floats.
    void WriteMorphWeightRecords(uint32_t nMesh, const VertexTextureRows& rows,
                                 S3DVertexVariantBuffer* const* ppSources, uint32_t nCount);
    // One row a source from row [14]: three texels a bone, each a row of the
    // bone's rotation followed by one component of its translation.
    void WriteBoneRows(uint32_t nMesh, const VertexTextureRows& rows,
                       S3DVertexVariantBuffer* const* ppSources, uint32_t nCount);
    // Locks the instance block of a mesh's float texture (rows [13] on) and
    // writes both; false when the mesh has no texture.
    bool WriteInstanceBlock(uint32_t nMesh, S3DVertexVariantBuffer* const* ppSources,
                            uint32_t nCount);
    uint32_t GetElementEnd() const { return m_nElementEnd; }

    // Makes the buffers of NewBuffer(3) (registered by the first context).
    static S3DVertexBufferInterface* NewOpenGLBuffer();

    GLResource* m_pResources = nullptr;
    uint32_t m_nVariantFlags = 0;

private:
    void LayOutMesh(uint32_t nMesh);
    void UploadMesh(GLResource* pResource, uint32_t nMesh, uint32_t nBits);
    // Morph deltas, bone weights and bone indices into the mesh's texture.
    void WriteVertexTexture(uint32_t nMesh, uint32_t nBits);

    std::vector<MESH_GL_LAYOUT> m_layouts;
    std::vector<MGLImageObject*> m_vertexTextures;
    uint32_t m_nArrayEnd = 0;
    uint32_t m_nElementEnd = 0;
};

}  // namespace MirelGL
