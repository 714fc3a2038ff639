// Model loaders and savers. Each file form has a loader class, and the
// binary and XML forms a saver class; the model buffer's entry points pick
// one by MIME type through the functions s3dRegisterModelFiles installs.
//
// The binary model file is a chunk file of type 0x03001201 whose top-level
// chunks hold the textures, materials, meshes, mesh groups, morph meshes,
// bones, markers, cloth entries, poses and the scene document.
#pragma once

#include <cstdint>
#include <functional>

#include "common/base/vsl_object.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SChunkFile;
class SFileInterface;
class SXMLDocument;
}  // namespace SSystem

namespace MirelGL {

class MGLImageObject;
class S3DModelBuffer;
class S3DTextureLibrary;

using S3DStringList = SSystem::SObjectArray<SSystem::SString>;

// The textures a model file stores and the names its materials give them:
// the texture library's entries, then every image that a material of the
// model's own material table shows (face slots, and back slots when the
// back is enabled) without the library holding it. An image that shows the
// same pixels as one already named (a view of the whole of it, as a
// script's texture library keeps) takes that name. An image the library
// does not hold is stored under the id its slot remembers, else under the
// material's name ("_1" to "_4" added for the other face slots, "_back0"
// to "_back4" for the back), numbered "_2", "_3", ... when the name is
// taken. Both savers write these images and name them in the materials, so
// the loaders find each slot's texture again.
class QGX_EXPORT S3DModelTextureTable : public S3DTextureLibraryReferencer {
public:
    explicit S3DModelTextureTable(S3DModelBuffer* pModel);
    S3DModelTextureTable(const S3DModelTextureTable&) = delete;
    S3DModelTextureTable& operator=(const S3DModelTextureTable&) = delete;
    ~S3DModelTextureTable() override;

    // The images the library does not hold, in the order the materials
    // show them first.
    uint32_t GetAddedCount() const { return m_images.GetLength(); }
    const SSystem::SString& GetAddedName(uint32_t i) const { return *m_names.GetAt(i); }
    MGLImageObject* GetAddedImage(uint32_t i) const { return m_images[i]; }
    // The name the file gives the image, or null (no image, or one that
    // no material of the model shows and the library does not hold).
    const char16_t* NameOf(MGLImageObject* pImage);

    // The library's positions, then the added images.
    MGLImageObject* FindTexture(const char16_t* pwszId, bool bLocalOnly) override;
    int32_t IndexOfTexture(MGLImageObject* pTexture) override;
    uint32_t GetTextureCount() override;
    const char16_t* GetTextureName(int32_t nIndex) override;
    MGLImageObject* GetTexture(int32_t nIndex) override;

private:
    void AddSlotImage(MGLImageObject* pImage, const SSystem::SString& slotId,
                      const SSystem::SString& base);
    bool IsNameTaken(const SSystem::SString& name);

    S3DTextureLibrary* m_pLibrary = nullptr;
    S3DStringList m_names;
    SSystem::SArray<MGLImageObject*> m_images;
};

// Chunk-file types of the binary and the older model file.
constexpr uint32_t kS3DModelFileType = 0x03001201;
constexpr uint32_t kS3DOlderModelFileType = 0x03001200;

class QGX_EXPORT S3DModelLoaderInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DModelLoaderInterface)
public:
    // The extension without its dot, ignoring ASCII case.
    virtual bool IsSupportedExtension(const char16_t* pwszExtension) = 0;
    virtual bool IsSupportedMIMEType(const char16_t* pwszMimeType) = 0;
    // Reads a whole model file from the file's position; 0, or 1. The file
    // stays the caller's.
    virtual int LoadModel(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile) = 0;
};

class QGX_EXPORT S3DModelSaverInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DModelSaverInterface)
public:
    virtual bool IsSupportedMIMEType(const char16_t* pwszMimeType) = 0;
    // The MIME type texture images are stored with (with the extension of
    // texture files and a pair of values for savers that write them). 0.
    virtual int SetImageMIMEType(const char16_t* pwszMimeType, const char16_t* pwszExtension,
                                 const uint32_t* pPair = nullptr) = 0;
    // Writes the whole model; 0, or 1.
    virtual int SaveModel(SSystem::SFileInterface* pFile, S3DModelBuffer* pModel) = 0;
};

// The binary model file's reader ("mdfx", "application/x-mdfx"); files of
// the older type go to the older loader's chunk walk.
class QGX_EXPORT S3DStdModelLoader : public S3DModelLoaderInterface {
    VSL_DECLARE_DYNAMIC(S3DStdModelLoader)
public:
    // A mesh whose record asks for more vertices (indices) than this is
    // skipped, and a morph mesh above it fails the section; a reader of
    // outside data may lower them.
    static uint32_t m_nMaxMeshVertices;  // 2^24
    static uint32_t m_nMaxMeshIndices;   // 2^26

    bool IsSupportedExtension(const char16_t* pwszExtension) override;
    bool IsSupportedMIMEType(const char16_t* pwszMimeType) override;
    int LoadModel(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile) override;

    // The section readers, each inside its top-level chunk: 0 to go on.
    virtual int LoadTextures(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    virtual int LoadMaterials(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    virtual int LoadMeshes(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    virtual int LoadMeshGroups(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    virtual int LoadMorphMeshes(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    // The skeleton, skin weights and physics palette (0, or 1 without the
    // section's "strings " chunk).
    virtual int LoadBones(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    virtual int LoadMarkers(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    virtual int LoadClothEntries(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    virtual int LoadPoses(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    virtual int LoadScene(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    // Top-level chunks of other ids; skipped (0).
    virtual int LoadExtraChunk(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
};

// The binary model file's writer.
class QGX_EXPORT S3DStdModelSaver : public S3DModelSaverInterface {
    VSL_DECLARE_DYNAMIC(S3DStdModelSaver)
public:
    bool IsSupportedMIMEType(const char16_t* pwszMimeType) override;
    int SetImageMIMEType(const char16_t* pwszMimeType, const char16_t* pwszExtension,
                         const uint32_t* pPair = nullptr) override;
    // 1 when the file cannot be opened or any write falls short.
    int SaveModel(SSystem::SFileInterface* pFile, S3DModelBuffer* pModel) override;

    // The section writers, each inside its freshly opened top-level chunk.
    // The textures and the materials' texture tables are those of the
    // S3DModelTextureTable.
    virtual int SaveTextures(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    virtual int SaveMaterials(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    virtual int SaveMeshes(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    virtual int SaveMeshGroups(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    virtual int SaveMorphMeshes(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    virtual int SaveBones(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    virtual int SaveMarkers(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    virtual int SaveClothEntries(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    virtual int SavePoses(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    virtual int SaveScene(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);
    // Top-level chunks after "scene   "; writes nothing (0).
    virtual int SaveExtraChunks(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel);

    // The MIME type texture images are encoded with.
    SSystem::SString m_imageMimeType{u"image/x-zri"};

protected:
    // Set by any write that falls short; SaveModel then fails.
    bool m_bShortWrite = false;
    // Writes the bytes, noting a short write.
    void WriteBytes(SSystem::SChunkFile* pFile, const void* pBytes, uint64_t nBytes);
    // A sub-chunk holding the bytes.
    void WriteChunk(SSystem::SChunkFile* pFile, const char* pszId, const void* pBytes,
                    uint64_t nBytes);
    void WriteStringsChunk(SSystem::SChunkFile* pFile, const S3DStringList& list);
};

// The XML model file's reader ("xmlmdf", "application/x-xmlmdf"): a
// "model" element whose sections are read in a fixed order wherever they
// stand, the first of each tag only. Texture images are separate files
// named relative to the model file.
class QGX_EXPORT S3DStdXMLModelLoader : public S3DModelLoaderInterface {
    VSL_DECLARE_DYNAMIC(S3DStdXMLModelLoader)
public:
    // A mesh that asks for more vertices or polygons than this fails the
    // meshes section, and such a morph mesh is skipped (2^24); a reader of
    // outside data may lower it.
    static int64_t m_nMaxXMLMeshVertices;

    bool IsSupportedExtension(const char16_t* pwszExtension) override;
    bool IsSupportedMIMEType(const char16_t* pwszMimeType) override;
    // 1 when the file is no XML document or holds no "model" element; else
    // the result of LoadModelDocument.
    int LoadModel(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile) override;

    // The sections of a "model" element; the first failing section's
    // result (what the sections before read stays), or 0.
    virtual int LoadModelDocument(S3DModelBuffer* pModel, SSystem::SXMLDocument* pModelElement,
                                  SSystem::SFileInterface* pFile);
    // Each "image" opens its "src" beside the model file; 1 when one cannot
    // be opened or decoded.
    virtual int LoadTextures(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection,
                             SSystem::SFileInterface* pFile);
    virtual int LoadMaterials(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection);
    // 1 for a mesh without a material of the library, a strip with too few
    // vertices, an indexed mesh without indices, or counts out of range.
    virtual int LoadMeshes(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection);
    virtual int LoadMeshGroups(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection);
    virtual int LoadMorphMeshes(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection);
    virtual int LoadBones(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection);
    // The per-bone settings and the palette into bones that exist.
    virtual int LoadBoneParameters(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection);
    virtual int LoadMarkers(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection);
    virtual int LoadClothEntries(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection);
    virtual int LoadPoses(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection);
    // Each child of "extensions"; this one takes nothing (0). A non-zero
    // result ends the load with it.
    virtual int LoadExtension(S3DModelBuffer* pModel, SSystem::SXMLDocument* pChild);
};

// The XML model file's writer.
class QGX_EXPORT S3DStdXMLModelSaver : public S3DModelSaverInterface {
    VSL_DECLARE_DYNAMIC(S3DStdXMLModelSaver)
public:
    bool IsSupportedMIMEType(const char16_t* pwszMimeType) override;
    // The image MIME type, the extension (a "." put in front when missing)
    // and the encoder's two parameter words (none when pPair is null); 0.
    int SetImageMIMEType(const char16_t* pwszMimeType, const char16_t* pwszExtension,
                         const uint32_t* pPair = nullptr) override;
    // 1 when a texture file cannot be created (no document is written);
    // else 0, whatever the document write gives.
    int SaveModel(SSystem::SFileInterface* pFile, S3DModelBuffer* pModel) override;

    // Texture files beside the model file, one for each texture of the
    // S3DModelTextureTable: the lower-cased name with the image extension
    // (numbered when taken); 1 when one cannot be created.
    virtual int SaveTextures(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel,
                             SSystem::SFileInterface* pFile);
    virtual int SaveMaterials(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel);
    virtual int SaveMeshes(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel);
    virtual int SaveMeshGroups(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel);
    virtual int SaveMorphMeshes(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel);
    // Option bit 0: only the bones with the physics flag, without weight
    // maps.
    virtual int SaveBones(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel,
                          uint32_t nOptions);
    virtual int SaveMarkers(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel);
    virtual int SaveClothEntries(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel);
    virtual int SavePoses(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel);
    // Adds nothing (0); a derived writer fills "extensions" here.
    virtual int SaveExtensions(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel);

    SSystem::SString m_imageMimeType{u"image/x-zri"};
    SSystem::SString m_textureExtension{u".zri"};
    uint32_t m_pair[2] = {0, 0};
};

// Appends the floats as a real list: each value with one digit before the
// point and eight after (rounded half up) and a decimal exponent ("e+3",
// "e-1", none for 0), one blank between values and a line feed after every
// nPerLine-th. Returns how many values stand in the unfinished last line.
QGX_EXPORT uint32_t s3dFormatRealList(SSystem::SString& out, const float* pValues, uint32_t nCount,
                                      uint32_t nPerLine);
// A 4 x 4 float matrix from the first 16 numbers of a number list; the
// identity when the text holds fewer.
QGX_EXPORT void s3dParseMatrixText(float* pOut, const char16_t* pwszText);
// Reads up to nCount numbers of a number list (blanks and control
// characters before each; a comma or anything else ends the list);
// returns how many were read.
QGX_EXPORT uint32_t s3dReadNumberList(double* pValues, uint32_t nCount, const char16_t* pwszText,
                                      uint32_t nLength);
// The same for hexadecimal numbers without prefix, low 32 bits of each.
QGX_EXPORT uint32_t s3dReadHexList(uint32_t* pValues, uint32_t nCount, const char16_t* pwszText,
                                   uint32_t nLength);
// Up to nCount decimal integers (blanks before each, an optional sign, the
// digits; low 32 bits of each, a negative one as its two's complement);
// anything else ends the list. Returns how many were read.
QGX_EXPORT uint32_t s3dReadIntegerList(uint32_t* pValues, uint32_t nCount, const char16_t* pwszText,
                                       uint32_t nLength);
// The three over the bytes of a long text that an XML document keeps as
// them (SXMLDocument::GetTextBytes), "&#10;" read as the blank it stands
// for: the numbers of the units the document makes of them, or UINT32_MAX
// when the bytes do not tell (any other reference, lines that the document
// joins); the units must then be read.
QGX_EXPORT uint32_t s3dReadNumberList(double* pValues, uint32_t nCount, const uint8_t* pText,
                                      uint32_t nLength);
QGX_EXPORT uint32_t s3dReadHexList(uint32_t* pValues, uint32_t nCount, const uint8_t* pText,
                                   uint32_t nLength);
QGX_EXPORT uint32_t s3dReadIntegerList(uint32_t* pValues, uint32_t nCount, const uint8_t* pText,
                                       uint32_t nLength);
// The numbers of a text node (0 for none): from the bytes it was read from
// while it is kept as them and they tell, else from its units (the same
// numbers).
QGX_EXPORT uint32_t s3dReadTextNumbers(double* pValues, uint32_t nCount,
                                       const SSystem::SXMLDocument* pText);
QGX_EXPORT uint32_t s3dReadTextHex(uint32_t* pValues, uint32_t nCount,
                                   const SSystem::SXMLDocument* pText);
QGX_EXPORT uint32_t s3dReadTextIntegers(uint32_t* pValues, uint32_t nCount,
                                        const SSystem::SXMLDocument* pText);

// The older model file's reader ("mdf", "application/x-mdf"): textures,
// surfaces, one block of polygon geometry and the mesh groups ("portion ").
// Read only. Unlike the binary reader it stops the whole load (1) at the
// first missing or broken part; what was read before stays in the model.
class QGX_EXPORT S3DModelMDFLoader : public S3DModelLoaderInterface {
    VSL_DECLARE_DYNAMIC(S3DModelMDFLoader)
public:
    bool IsSupportedExtension(const char16_t* pwszExtension) override;
    bool IsSupportedMIMEType(const char16_t* pwszMimeType) override;
    // Any file type is accepted here.
    int LoadModel(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile) override;
    // The chunk walk over an opened older file (also the binary loader's for
    // files of the older type): 0, or the first section's 1; Flush at the
    // end of a whole walk.
    virtual int LoadChunks(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    // The sections, each inside its top-level chunk: 0 to go on, 1 to stop.
    virtual int LoadTextures(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    virtual int LoadSurfaces(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    // The vertex and normal pools, then every polygon mesh fanned into an
    // indexed triangle list; a mesh is never read past its body, and one
    // whose run leaves the pools is skipped.
    virtual int LoadGeometry(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
    // "portion " replaces the mesh groups; other chunks are ignored.
    virtual int LoadOtherChunk(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile);
};

// The alpha hint bits of a texture: 0x100000 without the alpha flag or when
// every pixel is opaque (an image of no pixels too), 0 for a depth other
// than 32, 0x200000 when at least 95 % of the pixels are fully opaque or
// fully transparent (value 0), else 0x300000.
QGX_EXPORT uint32_t s3dClassifyTextureAlpha(MGLImageObject* pImage);

// The "strings " chunk: every 0 unit ends a string (an odd last byte is
// ignored; units after the last 0 make one more string). Appends to the
// list.
QGX_EXPORT void s3dReadChunkStrings(S3DStringList& list, SSystem::SChunkFile* pFile);
// Writes the present strings, each with a 0 unit; 0, or 1 on a short write.
QGX_EXPORT int s3dWriteChunkStrings(SSystem::SChunkFile* pFile, const S3DStringList& list);
// The first string equal to the text (exact), or -1.
QGX_EXPORT int32_t s3dFindString(const S3DStringList& list, const char16_t* pwszText);

// Installs the binary form's loader and saver as the model buffer's
// functions (the XML form's too).
QGX_EXPORT void s3dRegisterModelFiles();

class MGLImage;
class S3DTextureLibrary;

// The images that the loaders decode for one model share a pixel budget
// (every frame counted), kept by the model's texture library from the time
// it was last emptied: a picture that would pass it is refused before its
// pixels are made. kMaxPixels is the real limit; a test may lower
// m_nMaxPixels.
struct QGX_EXPORT S3DModelTextureBudget {
    static constexpr uint64_t kMaxPixels = uint64_t{1} << 27;
    static uint64_t m_nMaxPixels;
};

// Decodes a texture for the library: decode(target) fills the target image
// from pStream (0 on success), the target refusing any buffer that would
// pass the budget; a PNG whose header already declares too many pixels is
// refused before decoding starts. The new image (an MGLImage holding an
// owned MGLMultiImage), or null; *pbOverBudget tells a refusal, reported
// on the debug channel with the name.
QGX_EXPORT MGLImage* s3dDecodeModelTexture(S3DTextureLibrary* pLibrary,
                                           SSystem::SFileInterface* pStream,
                                           const SSystem::SString& name,
                                           const std::function<int(MGLImageObject*)>& decode,
                                           bool* pbOverBudget);

// Whether a texture path of an XML model stays inside the model's folder
// and the mounts: relative, without a drive or scheme prefix ("c:",
// "http:") and without a ".." part.
QGX_EXPORT bool s3dIsContainedTexturePath(const char16_t* pwszPath);
// The key under which a texture path is decoded once per load: separators
// made one, "." parts dropped, ASCII letters folded to lower case.
QGX_EXPORT SSystem::SString s3dTexturePathKey(const char16_t* pwszPath);

}  // namespace MirelGL
