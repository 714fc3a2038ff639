// The model buffer: fields, holdings, file entry points, drawing and
// clearing.
#include "common/scene/model/s3d_model_buffer.h"

#include <atomic>

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/scene/model/s3d_name_table.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"

namespace MirelGL {

// Keeps a skinned model in memory and moves it between files, the inner vertex buffer and the
// screen. Path-level calls open a file and hand it to stream-level calls, which pick a
// process-wide loader or saver by MIME type. Reading empties the model before the loader refills
// it, and raises the generation so that outside bindings can notice. While m_source is set the
// model is an instance: shared tables are taken from the source, but bones and morph meshes are
// its own. Drawing brings the skinning matrices up to date, then draws the inner buffer under the
// local space's transformation.
VSL_IMPLEMENT_DYNAMIC(S3DModelBuffer, "MirelGL::S3DModelBuffer", S3DVertexBuffer)

namespace {

// Slot 0 serves the binary form, slot 1 the XML form. Callers load a slot once into a local before
// testing and calling it, so an exchange on another thread can't turn the pointer null between the
// two.
std::atomic<S3DModelLoaderFunction> g_apfnModelLoaders[2] = {nullptr, nullptr};
std::atomic<S3DModelSaverFunction> g_apfnModelSavers[2] = {nullptr, nullptr};

constexpr uint32_t kModelOpenForReading = 0x12;
constexpr uint32_t kModelOpenForWriting = 0x85;

// Equality of two texts with ASCII letters compared without regard to case
// (a null text equals nothing).
bool ModelMimeEquals(const char16_t* pwszText, const char16_t* pwszAsciiLower) {
    // Only this argument is checked and folded; the second must be non-null and already in lower
    // case, or it can't match.
    if (pwszText == nullptr) {
        return false;
    }
    for (;; ++pwszText, ++pwszAsciiLower) {
        char16_t c = *pwszText;
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        // The terminator is compared like any other character, so a mere prefix fails here:
        // "image/jp" against "image/jpg" compares 0 with 'g'.
        if (c != *pwszAsciiLower) {
            return false;
        }
        if (c == 0) {
            return true;
        }
    }
}

// Clips [first, first + count) to a pool and moves the first changed index
// past it when it lies inside.
void ModelMarkUpdated(uint32_t nLength, uint32_t nFirst, uint32_t nCount, uint32_t& rFirstChanged) {
    // Also keeps the subtraction below from wrapping.
    if (nFirst >= nLength) {
        return;
    }
    // Compared by subtraction because nFirst + nCount could overflow. With length 100, first 90
    // and count 0xFFFFFFFF, the count becomes 10.
    if (nCount > nLength - nFirst) {
        nCount = nLength - nFirst;
    }
    // The mark moves only when the range contains it: mark 5 with range 3, count 4 moves to 7,
    // while range 10, count 5 leaves it at 5. An empty range moves nothing.
    if (rFirstChanged >= nFirst && rFirstChanged - nFirst < nCount) {
        rFirstChanged = nFirst + nCount;
    }
}

}  // namespace

// ------------------------------------------------------------ records

S3DModelBuffer::MeshRecord::MeshRecord(const MeshRecord& other)
    : m_material(other.m_material),
      m_primitiveType(other.m_primitiveType),
      m_primitiveCount(other.m_primitiveCount),
      m_densityParam(other.m_densityParam),
      m_density(other.m_density),
      m_vertexCount(other.m_vertexCount),
      m_firstVertex(other.m_firstVertex),
      m_firstNormal(other.m_firstNormal),
      m_uvs(other.m_uvs),
      m_colors(other.m_colors),
      m_indices(other.m_indices),
      m_boneBindings(other.m_boneBindings),
      m_morphTargetIndices(other.m_morphTargetIndices),
      m_morphWeights(other.m_morphWeights) {
    // Plain array members can't be copied from another array in the initializer list, so they are
    // copied by element. A field added to the record must be added to this constructor too, or
    // copies silently get its default.
    for (int i = 0; i < 4; ++i) {
        m_subTriangleCounts[i] = other.m_subTriangleCounts[i];
        m_subIndices[i] = other.m_subIndices[i];
    }
    m_morphNames.InsertCopies(0, other.m_morphNames);
}

int32_t S3DModelBuffer::MeshRecord::FindMorphName(const char16_t* pwszName) const {
    // A null name is replaced here so that CompareText gets a real text.
    const char16_t* pwsz = pwszName != nullptr ? pwszName : u"";
    for (uint32_t i = 0; i < m_morphNames.GetLength(); ++i) {
        const SSystem::SString* p = m_morphNames.GetAt(i);
        if (p != nullptr && p->CompareText(pwsz) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// ------------------------------------------------------------ life

S3DModelBuffer::S3DModelBuffer() = default;

S3DModelBuffer::~S3DModelBuffer() = default;

// ------------------------------------------------------------ files

S3DModelLoaderFunction S3DModelBuffer::SetModelLoader(S3DModelFileForm nForm,
                                                      S3DModelLoaderFunction pfnLoader) {
    // One atomic step stores the new loader and yields the old one, which lets a caller put it
    // back later.
    return g_apfnModelLoaders[nForm == s3dModelFormXML ? 1 : 0].exchange(pfnLoader);
}

S3DModelSaverFunction S3DModelBuffer::SetModelSaver(S3DModelFileForm nForm,
                                                    S3DModelSaverFunction pfnSaver) {
    return g_apfnModelSavers[nForm == s3dModelFormXML ? 1 : 0].exchange(pfnSaver);
}

S3DModelFileForm S3DModelBuffer::ChooseFileForm(const char16_t* pwszMimeType) {
    // The whole text must match: a type with parameters, such as "application/x-xmlmdf;
    // charset=utf-8", selects the binary form.
    return ModelMimeEquals(pwszMimeType, u"application/x-xmlmdf") ? s3dModelFormXML
                                                                  : s3dModelFormBinary;
}

S3DModelSaverSettings S3DModelBuffer::ChooseSaverSettings(S3DModelFileForm nForm,
                                                          const char16_t* pwszImageMimeType) {
    S3DModelSaverSettings settings;
    // Without an image type both forms keep the defaults declared in the structure.
    if (pwszImageMimeType == nullptr) {
        return settings;
    }
    settings.m_imageMimeType.AssignText(pwszImageMimeType);
    // The binary form takes over the MIME type only; its extension and flag stay at their
    // defaults.
    if (nForm == s3dModelFormXML) {
        if (ModelMimeEquals(pwszImageMimeType, u"image/png")) {
            settings.m_textureExtension.AssignText(u".png");
        } else if (ModelMimeEquals(pwszImageMimeType, u"image/jpg") ||
                   ModelMimeEquals(pwszImageMimeType, u"image/jpeg")) {
            settings.m_textureExtension.AssignText(u".jpg");
        } else {
            settings.m_textureExtension.AssignText(u".zri");
        }
        settings.m_bEncodingCleared = true;
    }
    return settings;
}

int S3DModelBuffer::LoadModel(const char16_t* pwszPath, const char16_t* pwszMimeType) {
    if (pwszPath == nullptr) {
        return 1;
    }
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(pwszPath, kModelOpenForReading);
    if (pFile == nullptr) {
        // Failing to open returns before ReadModel, so the model keeps its present contents.
        return 1;
    }
    const int nResult = ReadModel(pFile, pwszMimeType);
    // The file belongs to this method, so a loader must not keep the pointer after it returns.
    delete pFile;
    return nResult;
}

int S3DModelBuffer::ReadModel(SSystem::SFileInterface* pFile, const char16_t* pwszMimeType) {
    // The old contents go before a loader is even looked up, so a failed read doesn't bring them
    // back. For an instance this also drops m_source, which makes the library getters give the
    // loader this model's own libraries.
    ClearBuffer();
    m_rootSpace.m_modelBuffer = this;
    m_rootSpace.ClearVertexWeights();
    // Must follow ClearBuffer, which gives an instance a new inner buffer; a unit size set earlier
    // would be lost with the old one.
    GetInnerBuffer()->SetBufferUnitSize(65536);
    const S3DModelLoaderFunction pfnLoader =
        g_apfnModelLoaders[ChooseFileForm(pwszMimeType) == s3dModelFormXML ? 1 : 0].load();
    const int nResult = pfnLoader != nullptr ? pfnLoader(this, pFile) : 1;
    // ClearBuffer has already raised the count once. The second rise makes bindings taken while
    // the loader ran stale as well, and it happens on failure too.
    ++m_generation;
    m_rootSpace.ResetPhysics();
    return nResult;
}

int S3DModelBuffer::SaveModel(const char16_t* pwszPath, const char16_t* pwszMimeType,
                              const char16_t* pwszImageMimeType) {
    if (pwszPath == nullptr) {
        return 1;
    }
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(pwszPath, kModelOpenForWriting);
    if (pFile == nullptr) {
        return 1;
    }
    const int nResult = WriteModel(pFile, pwszMimeType, pwszImageMimeType);
    delete pFile;
    return nResult;
}

int S3DModelBuffer::WriteModel(SSystem::SFileInterface* pFile, const char16_t* pwszMimeType,
                               const char16_t* pwszImageMimeType) {
    const S3DModelFileForm nForm = ChooseFileForm(pwszMimeType);
    // The settings live only until the saver returns, so a saver that needs them longer must copy
    // them.
    const S3DModelSaverSettings settings = ChooseSaverSettings(nForm, pwszImageMimeType);
    const S3DModelSaverFunction pfnSaver =
        g_apfnModelSavers[nForm == s3dModelFormXML ? 1 : 0].load();
    return pfnSaver != nullptr ? pfnSaver(pFile, this, settings) : 1;
}

// ------------------------------------------------------------ pools

int S3DModelBuffer::SetVertexCount(uint32_t nCount) {
    m_vertices.SetCount(nCount);
    // The length is read back because SetCount's outcome isn't otherwise checked here; a pool that
    // didn't reach the requested length gives 1.
    return m_vertices.GetLength() == nCount ? 0 : 1;
}

int S3DModelBuffer::SetNormalCount(uint32_t nCount) {
    m_normals.SetCount(nCount);
    return m_normals.GetLength() == nCount ? 0 : 1;
}

void S3DModelBuffer::MarkVerticesUpdated(uint32_t nFirst, uint32_t nCount) {
    // The order of calls matters. In a pool of 8 with the mark at 0, ranges 0-3 then 4-7 bring it
    // to 8; in the opposite order it stops at 4.
    ModelMarkUpdated(m_vertices.GetLength(), nFirst, nCount, m_firstChangedVertex);
}

void S3DModelBuffer::MarkNormalsUpdated(uint32_t nFirst, uint32_t nCount) {
    ModelMarkUpdated(m_normals.GetLength(), nFirst, nCount, m_firstChangedNormal);
}

S3DFloatVector4* S3DModelBuffer::GetVertex(uint32_t nIndex) {
    // The index is unsigned, so a record's m_firstVertex of -1 converts to 0xFFFFFFFF and gives
    // null.
    return nIndex < m_vertices.GetLength() ? &m_vertices[nIndex] : nullptr;
}

S3DFloatVector4* S3DModelBuffer::GetNormal(uint32_t nIndex) {
    return nIndex < m_normals.GetLength() ? &m_normals[nIndex] : nullptr;
}

// ------------------------------------------------------------ holdings

S3DTextureLibrary* S3DModelBuffer::GetTextureLibrary() {
    // Changes made through the returned pointer reach the source and its other instances. The
    // source's field is read directly, so only one level is followed.
    return m_source != nullptr ? &m_source->m_textureLibrary : &m_textureLibrary;
}

S3DMaterialLibrary* S3DModelBuffer::GetMaterialLibrary() {
    return m_source != nullptr ? &m_source->m_materialLibrary : &m_materialLibrary;
}

S3DModelPoseLibrary* S3DModelBuffer::GetPoseLibrary() {
    return m_source != nullptr ? &m_source->m_poseLibrary : &m_poseLibrary;
}

SSystem::SStrSortObjectArray<S3DModelBuffer::MeshGroup>* S3DModelBuffer::GetMeshGroups() {
    return m_source != nullptr ? &m_source->m_meshGroups : &m_meshGroups;
}

SSystem::SStrSortObjectArray<S3DModelMarker>* S3DModelBuffer::GetMarkers() {
    return m_source != nullptr ? &m_source->m_markers : &m_markers;
}

SSystem::SStrSortObjectArray<S3DModelClothEntry>* S3DModelBuffer::GetClothEntries() {
    return m_source != nullptr ? &m_source->m_clothEntries : &m_clothEntries;
}

S3DModelBoneSpace* S3DModelBuffer::FindBoneSpace(const char16_t* pwszName) const {
    // Searches this model's own table even for an instance, since an instance has its own copy of
    // the bone tree.
    return pwszName != nullptr ? m_bones.Lookup(pwszName) : nullptr;
}

S3DModelBuffer::MorphMesh* S3DModelBuffer::AddMorphMesh(const char16_t* pwszName,
                                                        MorphMesh* pMorph) {
    const int32_t i = s3dInsertBeforeEqual(m_morphMeshes, pwszName, pMorph);
    // A negative index means the insertion failed and gives null.
    return i >= 0 ? m_morphMeshes.GetAt(static_cast<uint32_t>(i))->m_value : nullptr;
}

// ------------------------------------------------------------ drawing

int S3DModelBuffer::RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask,
                                   uint32_t nFirst, int32_t nEnd, uint32_t nInstances,
                                   const float* pInstanceMatrices,
                                   const S3DColorTransform* pInstanceColors) {
    // Rebuilding here rather than at each bone change lets many changes between two draws cost one
    // rebuild. It must come before the inner buffer draws with the matrices.
    if (m_bonesChanged) {
        UpdateBoneMatrices();
    }
    S3DVertexBufferInterface* pInner = GetInnerBuffer();
    // There is no target to push a transformation on, so the call goes through unchanged and the
    // inner buffer decides the result.
    if (pTarget == nullptr) {
        return pInner->RenderBufferTo(pTarget, nMaterialMask, nFirst, nEnd, nInstances,
                                      pInstanceMatrices, pInstanceColors);
    }
    pTarget->PushTransformation();
    // IsInView shifts its sphere by the same sum; change both together, or culling and drawing
    // will disagree about where the model is.
    const S3DVector offset = m_localSpace.m_position + m_localSpace.m_positionOffset;
    pTarget->AddMatrixTransformation(m_localSpace.m_matrix.Data(), offset.Data(), nullptr, 0);
    const int nResult = pInner->RenderBufferTo(pTarget, nMaterialMask, nFirst, nEnd, nInstances,
                                               pInstanceMatrices, pInstanceColors);
    // The result is held until after the pop, so a failed draw leaves the target's transformation
    // stack balanced too.
    pTarget->PopTransformation();
    return nResult;
}

bool S3DModelBuffer::IsInView(S3DRenderContextInterface* pContext, float rScale, float rMargin) {
    if (pContext == nullptr) {
        return false;
    }
    float center[3] = {0.0f, 0.0f, 0.0f};
    const double r = GetCircumscribedSphere(center);
    const S3DVector shifted = S3DVector(center[0], center[1], center[2]) + m_localSpace.m_position +
                              m_localSpace.m_positionOffset;
    // rScale is an extra fraction of the radius, so 0 leaves it as it is: r = 10, rScale = 0.5 and
    // rMargin = 2 test a radius of 17.
    return pContext->IsSphereInView(shifted.Data(),
                                    (static_cast<double>(rScale) + 1.0) * r + rMargin);
}

void S3DModelBuffer::ClearBuffer() {
    if (m_source != nullptr) {
        // an instance: its variant inner buffer goes, and a fresh owned one
        // takes its place so that later adds have somewhere to go
        ReplaceInnerBuffer(nullptr, true);
        m_source = nullptr;
        // With the parents unset, the emptied libraries no longer refer to the source.
        m_textureLibrary.SetParent(nullptr);
        m_materialLibrary.SetParent(nullptr);
        m_poseLibrary.SetParent(nullptr);
    } else {
        S3DVertexBuffer::ClearBuffer();
    }
    // Records hold unowned pointers to materials and bones, so they go before the libraries and
    // the bone table.
    m_meshes.SetLength(0);
    m_meshes.FreeStorage();
    m_vertices.FreeStorage();
    m_normals.FreeStorage();
    // From here on the fields are used directly, not through the getters, so clearing an instance
    // never empties the source's tables.
    m_textureLibrary.RemoveAllTextures();
    m_materialLibrary.RemoveAllMaterials();
    m_poseLibrary.RemoveAllPoses();
    m_meshGroups.RemoveAll();
    m_morphMeshes.RemoveAll();
    m_physMaterials.RemoveAll();
    // The tree is emptied before the bone table, so that it isn't left linking to bones already
    // removed. The root space itself is a member and stays.
    m_rootSpace.RemoveAllSpaces();
    m_rootSpace.RemoveAllItems();
    m_bones.RemoveAll();
    // The pools are empty now, so marks from the old contents would point past their end.
    m_firstChangedVertex = 0;
    m_firstChangedNormal = 0;
    ++m_generation;
}

}  // namespace MirelGL
