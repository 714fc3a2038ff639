// Reads random bytes as a model (ModelBuffer.readModel in the binary or the
// XML form) from a SmartBufferFile, then walks what was read the way scripts
// do: the mesh count, the texture and material libraries' entries looked up
// by name, each material's slots, attributes and texture types, a mesh
// update, then the model written to memory in both forms (writeModel on a
// SmartBufferFile) and the written bytes read back (only models of modest
// size: the loaders take the counts a file declares). It must end without a
// fault or a sanitizer report.
//
// Input: one byte choosing the form read (bit 0: XML), then the file's
// bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_object.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/debug_output.h"

namespace {

using namespace Ondrel;

ODVirtualMachine* ModelReadsMachine() {
    static ODVirtualMachine* s_pVM = [] {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
        odRegisterScriptEngineClasses();
        // Texture pictures are read and written as a host reads them.
        MirelGL::RegisterStandardImageCodecs();
        auto* pVM = new ODVirtualMachine;
        pVM->Initialize(0x7F);
        return pVM;
    }();
    return s_pVM;
}

// The folder of one input, made at its start and removed at its end, and
// the current folder meanwhile: the XML form writes a model's texture
// pictures as files beside the model, which for a model written to memory
// is the current folder.
class ModelReadsFolder {
public:
    ModelReadsFolder() {
        static const std::filesystem::path s_path =
            std::filesystem::temp_directory_path() /
            ("qgx-fuzz-script-model-reads-" + std::to_string(std::random_device()()));
        m_path = s_path;
        std::error_code error;
        std::filesystem::create_directories(m_path, error);
        m_previous = std::filesystem::current_path(error);
        std::filesystem::current_path(m_path, error);
    }
    ~ModelReadsFolder() {
        std::error_code error;
        std::filesystem::current_path(m_previous, error);
        std::filesystem::remove_all(m_path, error);
    }
    ModelReadsFolder(const ModelReadsFolder&) = delete;
    ModelReadsFolder& operator=(const ModelReadsFolder&) = delete;

private:
    std::filesystem::path m_path;
    std::filesystem::path m_previous;
};

// The values of one input, released at its end (in reverse).
class ModelReadsValues {
public:
    explicit ModelReadsValues(ODContext* pContext) : m_pContext(pContext) {}
    ~ModelReadsValues() {
        for (size_t i = m_objects.size(); i-- > 0;) {
            m_pContext->ReleaseObject(m_objects[i]);
        }
    }
    ModelReadsValues(const ModelReadsValues&) = delete;
    ModelReadsValues& operator=(const ModelReadsValues&) = delete;
    ODObject* Keep(ODObject* pObject) {
        if (pObject != nullptr) {
            m_objects.push_back(pObject);
        }
        m_pContext->ClearException();
        return pObject;
    }
    ODObject* New(const char16_t* pwszText) {
        return Keep(m_pContext->EvaluateText(pwszText, nullptr, nullptr));
    }
    ODObject* Integer(int64_t n) { return Keep(m_pContext->NewInteger(n, ODInteger::widthS64)); }
    ODObject* Text(const char16_t* pwsz) {
        return Keep(m_pContext->NewString(SSystem::SString(pwsz != nullptr ? pwsz : u"")));
    }
    ODObject* Call(ODObject* pObject, const char16_t* pwszMethod, std::vector<ODObject*> args) {
        if (pObject == nullptr) {
            return nullptr;
        }
        return Keep(m_pContext->CallMethod(pObject, pwszMethod, args.data(),
                                           static_cast<int32_t>(args.size()), 0, nullptr));
    }

private:
    ODContext* m_pContext;
    std::vector<ODObject*> m_objects;
};

// Looks every own entry of the model's libraries up by name and drives the
// materials found.
void ModelReadsWalkLibraries(ModelReadsValues& values, ODObject* pModel,
                             MirelGL::S3DModelBuffer* pEngine) {
    ODObject* pTextures = values.Call(pModel, u"getTextureLibrary", {});
    ODObject* pMaterials = values.Call(pModel, u"getMaterialLibrary", {});
    ODObject* pAttribute = values.New(u"new SurfaceAttribute(new ArrayBuffer(120))");
    MirelGL::S3DTextureLibrary* pTextureLibrary = pEngine->GetTextureLibrary();
    for (uint32_t i = 0; i < pTextureLibrary->GetOwnCount() && i < 16; ++i) {
        const auto* pEntry = pTextureLibrary->m_textures.GetAt(i);
        ODObject* pImage =
            values.Call(pTextures, u"getTextureAs",
                        {values.Text(pEntry != nullptr ? pEntry->m_strName.GetText() : nullptr)});
        values.Call(pImage, u"getImageSize", {});
    }
    MirelGL::S3DMaterialLibrary* pMaterialLibrary = pEngine->GetMaterialLibrary();
    for (uint32_t i = 0; i < pMaterialLibrary->m_materials.GetLength() && i < 16; ++i) {
        const auto* pEntry = pMaterialLibrary->m_materials.GetAt(i);
        ODObject* pMaterial =
            values.Call(pMaterials, u"getMaterialAs",
                        {values.Text(pEntry != nullptr ? pEntry->m_strName.GetText() : nullptr)});
        if (pMaterial == nullptr) {
            continue;
        }
        values.Call(pMaterial, u"getSurfaceAttribute", {pAttribute});
        values.Call(pMaterial, u"getBackSurfaceAttribute", {pAttribute});
        for (int64_t k = -1; k <= 5; ++k) {
            ODObject* pIndex = values.Integer(k);
            values.Call(values.Call(pMaterial, u"getTexture", {pIndex}), u"getImageSize", {});
            values.Call(values.Call(pMaterial, u"getBackTexture", {pIndex}), u"getImageSize", {});
            values.Call(pMaterial, u"getTextureFlags", {pIndex});
            values.Call(pMaterial, u"findTextureTypeOf", {pIndex});
        }
    }
    values.Call(pTextures, u"getTextureAs", {values.Text(u"")});
    values.Call(pMaterials, u"getMaterialAs", {values.Text(u"")});
}

// The pixels of the model's own textures, in all.
uint64_t ModelReadsTexturePixels(MirelGL::S3DModelBuffer* pEngine) {
    MirelGL::S3DTextureLibrary* pLibrary = pEngine->GetTextureLibrary();
    uint64_t nPixels = 0;
    for (uint32_t i = 0; i < pLibrary->GetOwnCount(); ++i) {
        MirelGL::MGLImageObject* pImage = pLibrary->GetTexture(static_cast<int32_t>(i));
        MirelGL::MGLImageBufferInfo info{};
        if (pImage != nullptr && pImage->GetImageInfo(&info) == 0 && info.width > 0 &&
            info.height > 0) {
            nPixels += uint64_t(info.width) * uint64_t(info.height);
        }
    }
    return nPixels;
}

// The elements of the model's vertex pools and mesh arrays, in all.
uint64_t ModelReadsMeshElements(MirelGL::S3DModelBuffer* pEngine) {
    uint64_t n = uint64_t{pEngine->m_vertices.GetLength()} + pEngine->m_normals.GetLength();
    for (uint32_t i = 0; i < pEngine->m_meshes.GetLength(); ++i) {
        if (const auto* pRecord = pEngine->GetMeshRecord(i)) {
            n += uint64_t{pRecord->m_indices.GetLength()} + pRecord->m_uvs.GetLength() +
                 pRecord->m_colors.GetLength() + pRecord->m_vertexCount;
        }
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > (1u << 20)) {
        return 0;
    }
    ODContext* pContext = ModelReadsMachine()->GetMainContext();
    const ModelReadsFolder folder;
    ModelReadsValues values(pContext);
    const bool bXML = (pData[0] & 1) != 0;
    ODObject* pMime = bXML ? values.Text(u"application/x-xmlmdf") : values.Text(u"");

    ODObject* pFile = values.New(u"new SmartBufferFile()");
    auto* pEngineFile = odGetNative<SSystem::SFileInterface>(pFile);
    if (pEngineFile == nullptr) {
        return 0;
    }
    pEngineFile->Write(pData + 1, static_cast<uint32_t>(nSize - 1));
    pEngineFile->Seek(0, 0);

    ODObject* pModel = values.New(u"new ModelBuffer()");
    auto* pEngine = odGetNative<MirelGL::S3DModelBuffer>(pModel);
    if (pEngine == nullptr) {
        return 0;
    }
    values.Call(pModel, u"readModel", {pFile, pMime});
    values.Call(pModel, u"flush", {});
    values.Call(pModel, u"getMeshCount", {});
    ModelReadsWalkLibraries(values, pModel, pEngine);
    // A mesh update with no arrays on each read mesh (counts from the mesh).
    for (uint32_t i = 0; i < pEngine->GetMeshCount() && i < 8; ++i) {
        const auto* pRecord = pEngine->GetMeshRecord(i);
        if (pRecord == nullptr) {
            continue;
        }
        ODObject* pNull = nullptr;
        values.Call(
            pModel, u"updateIndexedTriangleList",
            {values.Integer(i), values.Integer(0), values.Integer(pRecord->m_primitiveCount),
             values.Integer(pRecord->m_vertexCount), pNull, pNull, pNull, pNull, pNull});
    }

    // Written to memory in both forms, and read back. Textures of more than
    // 65,536 pixels in all are taken out first: a few header bytes can name
    // pictures of millions of pixels, whose writing and reading back in the
    // XML form would take the run's time without reaching other code.
    if (ModelReadsTexturePixels(pEngine) > 65536) {
        values.Call(values.Call(pModel, u"getTextureLibrary", {}), u"removeAllTexture", {});
    }
    // A few bytes can also declare meshes of millions of vertices or
    // indexes, which the loaders take; such a model is not written back.
    if (ModelReadsMeshElements(pEngine) > 262144) {
        values.Call(pModel, u"clearBuffer", {});
        return 0;
    }
    for (const char16_t* pwszMime : {u"application/x-xmlmdf", u""}) {
        ODObject* pOut = values.New(u"new SmartBufferFile()");
        ODObject* pWritten =
            values.Call(pModel, u"writeModel", {pOut, values.Text(pwszMime), values.Text(u"")});
        if (pWritten == nullptr || !pWritten->IsTrue()) {
            continue;
        }
        if (auto* pOutFile = odGetNative<SSystem::SFileInterface>(pOut)) {
            pOutFile->Seek(0, 0);
        }
        ODObject* pCopy = values.New(u"new ModelBuffer()");
        values.Call(pCopy, u"readModel", {pOut, values.Text(pwszMime)});
        values.Call(pCopy, u"getMeshCount", {});
    }
    values.Call(pModel, u"clearBuffer", {});
    return 0;
}
