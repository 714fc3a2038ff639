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

#include "common/composer/s3d_composer_controller.h"
#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class S3DScene;

class QGX_EXPORT S3DMeshBufferItemSerializer {
public:
    class MeshController;
    struct MeshEntry;
    struct MeshData;
};

// One mesh of the static list.
struct QGX_EXPORT S3DMeshBufferItemSerializer::MeshEntry {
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

// The static mesh list: the entries, their Base64 text and whether the text
// must be produced again before it is read.
struct QGX_EXPORT S3DMeshBufferItemSerializer::MeshData {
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
