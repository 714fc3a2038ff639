// The model buffer: a skinned model in memory. A vertex buffer whose meshes
// it also keeps in a source form of its own, with everything a model file
// carries beside the geometry: texture, material and pose libraries, mesh
// groups, morph targets, a bone tree with skin weights, a physics palette,
// markers, cloth entries and a free "scene" document. It loads and saves
// itself through the model loader or saver of the file form its MIME type
// selects; the loaders and savers register themselves (SetModelLoader,
// SetModelSaver).
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/scene/model/s3d_model_bone_space.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/model/s3d_model_records.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SFileInterface;
}

namespace MirelGL {

class S3DModelBuffer;
class S3DCollision;

// The two file forms of models.
enum S3DModelFileForm : int32_t {
    s3dModelFormBinary = 0,  // "application/x-mdfx" (older files passed on)
    s3dModelFormXML = 1,     // "application/x-xmlmdf"
};

// The image settings a model saver starts from and gets from WriteModel.
struct QGX_EXPORT S3DModelSaverSettings {
    SSystem::SString m_imageMimeType{u"image/x-zri"};
    // Texture-file extension of the XML form.
    SSystem::SString m_textureExtension{u".zri"};
    // The XML form's image encoding parameters were cleared.
    bool m_bEncodingCleared = false;
};

using S3DModelLoaderFunction = int (*)(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile);
using S3DModelSaverFunction = int (*)(SSystem::SFileInterface* pFile, S3DModelBuffer* pModel,
                                      const S3DModelSaverSettings& settings);

class QGX_EXPORT S3DModelBuffer : public S3DVertexBuffer {
    VSL_DECLARE_DYNAMIC(S3DModelBuffer)
public:
    // A texture coordinate pair.
    struct TexCoord {
        float u = 0.0f;
        float v = 0.0f;
    };

    // One of the bones that weight a mesh.
    struct BoneBinding {
        S3DModelBoneSpace* m_pBone = nullptr;
        float m_invMeshMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        float m_relMeshMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    };

    // The source record of one mesh.
    struct QGX_EXPORT MeshRecord {
        S3DMaterial* m_material = nullptr;  // not owned
        uint32_t m_primitiveType = 4;
        uint32_t m_primitiveCount = 0;
        uint32_t m_subTriangleCounts[4] = {0, 0, 0, 0};
        int32_t m_densityParam = -1;
        float m_density = 4.0f;
        uint32_t m_vertexCount = 0;
        int32_t m_firstVertex = -1;
        int32_t m_firstNormal = -1;
        SSystem::SArray<TexCoord> m_uvs;
        SSystem::SArray<S3DColorTransform> m_colors;
        SSystem::SArray<uint32_t> m_indices;
        SSystem::SArray<uint32_t> m_subIndices[4];
        SSystem::SArray<BoneBinding> m_boneBindings;
        SSystem::SObjectArray<SSystem::SString> m_morphNames;
        SSystem::SArray<uint32_t> m_morphTargetIndices;
        SSystem::SArray<float> m_morphWeights;

        MeshRecord() = default;
        MeshRecord(const MeshRecord& other);
        MeshRecord& operator=(const MeshRecord&) = delete;

        // The first morph name equal to the name (ordinal), or -1.
        int32_t FindMorphName(const char16_t* pwszName) const;
    };

    // A named range of meshes.
    struct MeshGroup {
        uint32_t m_firstMesh = 0;
        uint32_t m_meshCount = 0;
        double m_center[3] = {0.0, 0.0, 0.0};
    };

    // A morph target: each array holds the vertex count of elements or none.
    struct QGX_EXPORT MorphMesh {
        uint32_t m_vertexCount = 0;
        SSystem::SArray<S3DFloatVector4> m_positions;
        SSystem::SArray<S3DFloatVector4> m_normals;
        SSystem::SArray<TexCoord> m_uvs;
        SSystem::SArray<S3DColorTransform> m_colors;
        SSystem::SArray<float> m_weights;
    };

    S3DModelBuffer();
    S3DModelBuffer(const S3DModelBuffer&) = delete;
    S3DModelBuffer& operator=(const S3DModelBuffer&) = delete;
    // Releases the scene document, the item reference, the bones, the root
    // and local spaces, the palette, cloth entries, markers, morph meshes,
    // mesh groups, the pose, material and texture libraries, the pools and
    // the mesh records, then the vertex buffer.
    ~S3DModelBuffer() override;

    // The loader and saver of each file form (null: none; a form without
    // one fails with 1). Each returns the previous one.
    static S3DModelLoaderFunction SetModelLoader(S3DModelFileForm nForm,
                                                 S3DModelLoaderFunction pfnLoader);
    static S3DModelSaverFunction SetModelSaver(S3DModelFileForm nForm,
                                               S3DModelSaverFunction pfnSaver);
    // The form a MIME type selects: the XML form for "application/x-xmlmdf"
    // (ASCII letters in any case), the binary form for anything else and
    // for null.
    static S3DModelFileForm ChooseFileForm(const char16_t* pwszMimeType);
    // The image settings WriteModel gives the saver of the form.
    static S3DModelSaverSettings ChooseSaverSettings(S3DModelFileForm nForm,
                                                     const char16_t* pwszImageMimeType);

    // The replaced vertex-buffer operations. Each add keeps a mesh record
    // only for a mesh the inner buffer took (record i is always the record
    // of the inner buffer's mesh i) and returns the inner buffer's result.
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
    int UpdateIndexedTriangleList(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                                  uint32_t nVertices, const S3DFloatVector4* pPositions,
                                  const S3DFloatVector4* pNormals, const float* pTexCoords,
                                  const S3DColorTransform* pColors,
                                  const uint32_t* pIndices) override;
    int UpdateTriangleStrip(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                            const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
                            const float* pTexCoords, const S3DColorTransform* pColors) override;
    int UpdateSubIndexedTriangleList(uint32_t nMesh, uint32_t nSubList, uint32_t nReserved,
                                     uint32_t nTriangles, const uint32_t* pIndices) override;
    int SetSubMeshDensity(uint32_t nMesh, float rDensity, const void* pDensityData) override;
    // Draws the inner buffer in the frame of the local space (bone matrices
    // rebuilt first when the bones changed).
    int RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask, uint32_t nFirst,
                       int32_t nEnd, uint32_t nInstances, const float* pInstanceMatrices,
                       const S3DColorTransform* pInstanceColors) override;
    // The circumscribed sphere shifted by the local space's position and
    // offset, radius (factor + 1) r + margin, against the context.
    bool IsInView(S3DRenderContextInterface* pContext, float rScale, float rMargin) override;
    // Empties geometry, records, library entries, groups, morphs, palette
    // and bones; keeps markers, cloth entries, the scene document, the local
    // space, the item reference and the flags. An instance gets a fresh
    // owned inner buffer.
    void ClearBuffer() override;

    // Files: 0 success, non-zero failure.
    virtual int LoadModel(const char16_t* pwszPath, const char16_t* pwszMimeType);
    virtual int ReadModel(SSystem::SFileInterface* pFile, const char16_t* pwszMimeType);
    virtual int SaveModel(const char16_t* pwszPath, const char16_t* pwszMimeType,
                          const char16_t* pwszImageMimeType);
    virtual int WriteModel(SSystem::SFileInterface* pFile, const char16_t* pwszMimeType,
                           const char16_t* pwszImageMimeType);
    // Pool lengths (new elements zero); 0.
    virtual int SetVertexCount(uint32_t nCount);
    virtual void MarkVerticesUpdated(uint32_t nFirst, uint32_t nCount);
    virtual int SetNormalCount(uint32_t nCount);
    virtual void MarkNormalsUpdated(uint32_t nFirst, uint32_t nCount);

    // The libraries and shared tables: the source model's for an instance.
    S3DTextureLibrary* GetTextureLibrary();
    S3DMaterialLibrary* GetMaterialLibrary();
    S3DModelPoseLibrary* GetPoseLibrary();
    SSystem::SStrSortObjectArray<MeshGroup>* GetMeshGroups();
    SSystem::SStrSortObjectArray<S3DModelMarker>* GetMarkers();
    SSystem::SStrSortObjectArray<S3DModelClothEntry>* GetClothEntries();
    // The marker and cloth-entry sections of the model files (an entry of a
    // name already there gets the new record); each returns 0.
    int ReadMarkers(SSystem::SXMLDocument* pSection);
    int WriteMarkers(SSystem::SXMLDocument* pSection);
    int ReadClothEntries(SSystem::SXMLDocument* pSection);
    int WriteClothEntries(SSystem::SXMLDocument* pSection);
    // Adds the shape of every marker of the kind to the collision buffer;
    // returns how many markers were taken.
    uint32_t RenderMarkerColliders(S3DCollision* pCollision, int32_t nKind);
    // One marker's sphere or box, placed by its bone and its own transform.
    void AddMarkerCollider(S3DCollision* pCollision, const S3DModelMarker& marker);
    // The bone of that exact name, or null.
    S3DModelBoneSpace* FindBoneSpace(const char16_t* pwszName) const;
    // Inserts {name, record} (the table owns the record) and returns it.
    MorphMesh* AddMorphMesh(const char16_t* pwszName, MorphMesh* pMorph);
    S3DFloatVector4* GetVertex(uint32_t nIndex);
    S3DFloatVector4* GetNormal(uint32_t nIndex);

    // The mesh record at the index, or null.
    MeshRecord* GetMeshRecord(uint32_t nMesh) const { return m_meshes.GetAt(nMesh); }
    // Keeps the applied targets and weights in the mesh's record, then
    // hands them to the inner buffer.
    int SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets, const float* pWeights,
                               uint32_t nCount) override;
    // Swaps the second and third index of every type-4 triangle that winds
    // against the sum of its normals, and sends the changed meshes' indices
    // to the inner buffer; returns the number of meshes changed. Meshes
    // without positions or normals in the pools are skipped.
    uint32_t OrientTriangles();

    // Skinning: finds the bones that weight each mesh (depth first from the
    // root space), hands their per-vertex weights to the inner buffer and
    // ends with UpdateBoneMatrices.
    void BindBones();
    // Hands one mesh's weights to the inner buffer: up to 16 bones as one
    // weight array each, more as layers of the weights above 1e-6.
    void SetMeshBoneWeights(uint32_t nMesh, const float* const* ppWeights, uint32_t nBones,
                            uint32_t nVertices);
    // Recomputes every bound mesh's skinning matrices (single precision,
    // relative x bone x inverse) and clears m_bonesChanged.
    void UpdateBoneMatrices();
    // Hands the morph targets named by each mesh to the inner buffer and
    // clears the applied morphs.
    void BindMorphMeshes();
    // Makes the model an instance of the source: a variant buffer over the
    // source's geometry, the source's libraries as parents, its own copy of
    // the bone tree and mesh records that point at it. 1 (nothing changed)
    // for a null source or the model itself; else 0. The source must stay
    // alive while the instance uses it.
    int CreateInstanceOf(S3DModelBuffer* pSource);

    // Rises with every operation that replaces bones, meshes, mesh groups or
    // materials (clearing, reading, instancing), so that bindings into the
    // model can tell that they went stale.
    uint32_t GetGeneration() const { return m_generation; }

    // Fields, declared in the reverse of the release order so that member
    // destruction follows it.
    SSystem::SObjectArray<MeshRecord> m_meshes;
    SSystem::SArray<S3DFloatVector4> m_vertices;
    SSystem::SArray<S3DFloatVector4> m_normals;
    uint32_t m_firstChangedVertex = 0;
    uint32_t m_firstChangedNormal = 0;
    S3DModelBuffer* m_source = nullptr;  // not owned
    bool m_bonesChanged = false;
    bool m_physicsBones = false;
    S3DTextureLibrary m_textureLibrary;
    S3DMaterialLibrary m_materialLibrary;
    S3DModelPoseLibrary m_poseLibrary;
    SSystem::SStrSortObjectArray<MeshGroup> m_meshGroups;
    SSystem::SStrSortObjectArray<MorphMesh> m_morphMeshes;
    SSystem::SStrSortObjectArray<S3DModelMarker> m_markers;
    SSystem::SStrSortObjectArray<S3DModelClothEntry> m_clothEntries;
    SSystem::SStrSortObjectArray<S3DPhysMaterialEntry> m_physMaterials;
    S3DModelBoneSpace m_localSpace;
    S3DModelBoneSpace m_rootSpace;
    SSystem::SStrSortObjectArray<S3DModelBoneSpace> m_bones;
    SSystem::SSyncReference m_item;
    SSystem::SXMLDocument m_scene;

private:
    uint32_t m_generation = 0;
    // Scratch output of UpdateBoneMatrices, reused from mesh to mesh.
    SSystem::SArray<S3DFloatMatrix> m_boneMatrixScratch;
    SSystem::SArray<float> m_boneOffsetScratch;
};
static_assert(sizeof(S3DModelBuffer::MeshGroup) == 32, "a mesh group is 32 bytes");

}  // namespace MirelGL
