// The texture, material and pose libraries of a model: name-sorted tables
// of their own, one parent library and a list of linked libraries that a
// lookup falls back on (the parent first, then the links, depth first).
// Entries with equal names stand side by side, the newest in front.
#pragma once

#include <cstdint>

#include "common/graphics/s3d/s3d_material.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_sort_array.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SChunkFile;
class SXMLDocument;
}  // namespace SSystem

namespace MirelGL {

class MGLImageObject;
class S3DModelPose;
class S3DResourceCollector;

// Images by name. Entries hold their textures through a shared holder, so
// the library owns what AddTexture gives it. Its referencer operations give
// materials the textures of the whole chain by name and by position (own
// entries, then the parent's positions, then each link's).
class QGX_EXPORT S3DTextureLibrary : public SSystem::SObject, public S3DTextureLibraryReferencer {
    VSL_DECLARE_DYNAMIC(S3DTextureLibrary)
public:
    S3DTextureLibrary();
    S3DTextureLibrary(const S3DTextureLibrary&) = delete;
    S3DTextureLibrary& operator=(const S3DTextureLibrary&) = delete;
    // Releases the links, the parent, then the own entries.
    ~S3DTextureLibrary() override;

    MGLImageObject* FindTexture(const char16_t* pwszName, bool bLocalOnly) override;
    int32_t IndexOfTexture(MGLImageObject* pImage) override;
    uint32_t GetTextureCount() override;
    const char16_t* GetTextureName(int32_t nIndex) override;
    MGLImageObject* GetTexture(int32_t nIndex) override;

    // An owning entry, in front of an equal name; 0 (1 when no entry could
    // be made: the image is then deleted).
    int AddTexture(const char16_t* pwszName, MGLImageObject* pImage);
    // A second name for the image of the own entry pwszExisting (the first
    // of that name): both entries share the one image. 1 when there is no
    // such entry or no entry could be made.
    int AddTextureAlias(const char16_t* pwszName, const char16_t* pwszExisting);
    // Removes the own entries of that exact name; their references are
    // released.
    void RemoveTexture(const char16_t* pwszName);
    // Removes every own entry and starts the decoded-pixel count again.
    void RemoveAllTextures();
    // The parent (null: none). A library that would close a cycle (this
    // library, or one whose parents or links lead back here) is refused and
    // nothing changes; false then.
    bool SetParent(S3DTextureLibrary* pParent);
    S3DTextureLibrary* GetParent() const;
    // Appends a linked library, searched after the parent; refused (false)
    // for null and for a library that would close a cycle.
    bool AddLink(S3DTextureLibrary* pLibrary);
    uint32_t GetLinkCount() const { return m_links.GetLength(); }
    // Each texture reachable by position to the collector (values 10 and 0).
    int EnumerateTextures(S3DResourceCollector* pCollector);

    uint32_t GetOwnCount() const { return m_textures.GetLength(); }

    SSystem::SStrSortObjectArray<SSystem::SSyncReference> m_textures;
    // The pixels the model loaders decoded into this library since it was
    // last emptied (their budget, s3dDecodeModelTexture).
    uint64_t m_nDecodedPixels = 0;
    SSystem::SSmartReference<S3DTextureLibrary> m_parent;
    SSystem::SObjectArray<SSystem::SSmartReference<S3DTextureLibrary>> m_links;
};

// Materials by name: owning entries (AddMaterial) or plain references
// (AddMaterialReference).
class QGX_EXPORT S3DMaterialLibrary : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DMaterialLibrary)
public:
    S3DMaterialLibrary();
    S3DMaterialLibrary(const S3DMaterialLibrary&) = delete;
    S3DMaterialLibrary& operator=(const S3DMaterialLibrary&) = delete;
    ~S3DMaterialLibrary() override;

    // Own table, then parent and links (the second argument is not read).
    S3DMaterial* FindMaterial(const char16_t* pwszName, bool bLocalOnly = false);
    // The position in the own table, or -1.
    int32_t IndexOfMaterial(S3DMaterial* pMaterial);
    // The material of the own entry at the position (null past the end or
    // for an empty entry).
    S3DMaterial* GetOwnMaterial(uint32_t nIndex);
    // An owning entry; 0 (1 when no entry could be made: the material is
    // then deleted).
    int AddMaterial(const char16_t* pwszName, S3DMaterial* pMaterial);
    // An entry that refers to the material without owning it; 0 or 1.
    int AddMaterialReference(const char16_t* pwszName, S3DMaterial* pMaterial);
    void RemoveMaterial(const char16_t* pwszName);
    void RemoveAllMaterials();
    bool SetParent(S3DMaterialLibrary* pParent);
    S3DMaterialLibrary* GetParent() const;
    bool AddLink(S3DMaterialLibrary* pLibrary);
    uint32_t GetLinkCount() const { return m_links.GetLength(); }

    // The "material" children with a non-empty "id" become owning entries
    // (read through the referencer, whatever the material's reader
    // answers); entries already there stay. 0.
    int ReadXML(SSystem::SXMLDocument* pElement, S3DTextureLibraryReferencer* pReferencer);
    // A "material" child with "id" for each own entry with a name and a
    // material. 0.
    int WriteXML(SSystem::SXMLDocument* pElement, S3DTextureLibraryReferencer* pReferencer);

    SSystem::SStrSortObjectArray<SSystem::SSyncReference> m_materials;
    SSystem::SSmartReference<S3DMaterialLibrary> m_parent;
    SSystem::SObjectArray<SSystem::SSmartReference<S3DMaterialLibrary>> m_links;
};

// Poses by name; the library owns them.
class QGX_EXPORT S3DModelPoseLibrary : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DModelPoseLibrary)
public:
    S3DModelPoseLibrary();
    S3DModelPoseLibrary(const S3DModelPoseLibrary&) = delete;
    S3DModelPoseLibrary& operator=(const S3DModelPoseLibrary&) = delete;
    ~S3DModelPoseLibrary() override;

    S3DModelPose* FindPose(const char16_t* pwszName, bool bLocalOnly);
    // The name the pose is listed under (the very pose), or null.
    const char16_t* FindPoseName(const S3DModelPose* pPose, bool bLocalOnly);
    // An owning entry in front of an equal name; 0, or 1 (the pose deleted).
    int AddPose(const char16_t* pwszName, S3DModelPose* pPose);
    // Removes the own entry of that exact name and deletes its pose.
    void RemovePose(const char16_t* pwszName);
    void RemoveAllPoses();
    bool SetParent(S3DModelPoseLibrary* pParent);
    S3DModelPoseLibrary* GetParent() const;
    bool AddLink(S3DModelPoseLibrary* pLibrary);
    uint32_t GetLinkCount() const { return m_links.GetLength(); }

    // The "poses   " section of the binary model file: 0 or 1.
    int ReadChunks(SSystem::SChunkFile* pFile);
    int WriteChunks(SSystem::SChunkFile* pFile);
    // The "poses" section of the XML model file: the own entries replaced by
    // the "pose" children with an "id" that read; 0.
    int ReadXML(SSystem::SXMLDocument* pElement);
    int WriteXML(SSystem::SXMLDocument* pElement);

    SSystem::SStrSortObjectArray<S3DModelPose> m_poses;
    SSystem::SSmartReference<S3DModelPoseLibrary> m_parent;
    SSystem::SObjectArray<SSystem::SSmartReference<S3DModelPoseLibrary>> m_links;
};

}  // namespace MirelGL
