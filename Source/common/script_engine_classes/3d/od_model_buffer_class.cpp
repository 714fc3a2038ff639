// ModelBuffer.
#include "common/script_engine_classes/3d/od_model_buffer_class.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/script_engine_classes/od_debug_report.h"
#include "common/script_engine_classes/od_stream_reading.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

// Lets scripts load, save, build and clear an engine model through a native object that holds an
// S3DModelBuffer. Apart from the constructor, every method gets the model through CheckThis,
// converts its arguments and turns an engine result of 0 into true. The meshes hold their
// materials by plain pointer, so the script object keeps a reference to each Material it adds a
// mesh with. Those references may go only after the meshes have gone, which loading, reading and
// clearing find out by comparing the model's generation before and after the engine call. Mesh
// arrays from the script are checked for length and index range before the engine sees them.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODModelBufferClass, "Ondrel::ODModelBufferClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::S3DMaterial;
using MirelGL::S3DModelBuffer;
using SSystem::SString;

namespace {

// Bytes that one vertex or triangle takes in the script's arrays: four floats for a position or
// normal, two floats for a UV pair, eight bytes for a color and three 32-bit indexes for a
// triangle. Being 64-bit, they also make the products with the 32-bit counts 64-bit.
constexpr uint64_t kModelVertexBytes = 16;
constexpr uint64_t kModelUVBytes = 8;
constexpr uint64_t kModelColorBytes = 8;
constexpr uint64_t kModelTriangleBytes = 12;

// Returns the text by value so that the caller can hold it in a local while the engine uses the
// pointer from GetText. The callers that need a path test for an empty one themselves.
SString ModelArgText(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    SString strText;
    odArgString(ppArgs, nArgCount, i, strText);
    return strText;
}

// The native object of `this` (checked by the caller).
ODNativeObject* ModelNative(ODObject* pThis) {
    return pThis != nullptr ? vslDynamicCast<ODNativeObject>(pThis->Dereference()) : nullptr;
}

// The Material objects kept for the meshes are let go once the meshes are
// gone: the model was cleared (by clearBuffer or a load that opened its
// file) since its generation was nGeneration.
void ModelDropKeptMaterials(ODObject* pThis, S3DModelBuffer* pModel, uint32_t nGeneration) {
    // An unchanged generation means the old meshes are still there and still point at their
    // materials, so nothing may be released. The generation is compared instead of the load result
    // because a load can fail after it has already cleared the model.
    if (pModel->GetGeneration() == nGeneration) {
        return;
    }
    ODNativeObject* pObject = ModelNative(pThis);
    // Takes the first entry each time until none is left, so no index has to be adjusted as the
    // list shrinks.
    while (pObject != nullptr && pObject->GetKeptCount() > 0) {
        pObject->RemoveReference(pObject->GetKeptAt(0));
    }
}

// One mesh array argument: absent (no pointer with data), or given with
// its bytes when its window holds nBytes (null when it is shorter).
struct ModelArray {
    // The two fields give three cases: not given; given with usable bytes; and given but too
    // short, where bGiven is true and pBytes is null. The mesh reader rejects the last case even
    // for optional arrays.
    bool bGiven = false;
    const uint8_t* pBytes = nullptr;
};

ModelArray ModelArrayArg(ODObject** ppArgs, int32_t nArgCount, int32_t i, uint64_t nBytes) {
    ODObject* pValue = odArgument(ppArgs, nArgCount, i);
    ModelArray array;
    // Asking for 0 bytes only finds out whether there is data at all. The second call asks for the
    // full length, which is how a short array is told from an absent one.
    array.bGiven = pValue != nullptr && odTypedPointerBytes(pValue, 0) != nullptr;
    if (array.bGiven) {
        array.pBytes = odTypedPointerBytes(pValue, nBytes);
    }
    return array;
}

// The array as the engine's record type: the script's bytes when they are
// aligned for it, else an aligned copy in the scratch vector.
template <class T>
const T* ModelRecords(const ModelArray& array, uint64_t nBytes, std::vector<T>& scratch) {
    if (array.pBytes == nullptr) {
        return nullptr;
    }
    // The script can pass a pointer to any byte offset, while the engine reads whole records of T.
    // The cast is used only when the address suits T, which avoids a copy in that case.
    if (reinterpret_cast<uintptr_t>(array.pBytes) % alignof(T) == 0) {
        return reinterpret_cast<const T*>(array.pBytes);
    }
    // The size is rounded up so that nBytes always fits. For three UV pairs, 24 bytes as floats,
    // (24 + 3) / 4 gives 6 elements. The returned pointer is good only while scratch lives and is
    // not resized.
    scratch.resize(static_cast<size_t>((nBytes + sizeof(T) - 1) / sizeof(T)));
    std::memcpy(scratch.data(), array.pBytes, static_cast<size_t>(nBytes));
    return scratch.data();
}

// True when every index of the triangles names a vertex below nVertices.
bool ModelIndexesInRange(const uint8_t* pIndexes, uint32_t nTriangles, uint32_t nVertices) {
    // Widened before multiplying, since 32 bits could wrap: 0x60000000 triangles need 0x120000000
    // indexes, which would be cut to 0x20000000. The caller must already have checked that the
    // array holds them all.
    const uint64_t nIndexes = uint64_t{nTriangles} * 3;
    for (uint64_t i = 0; i < nIndexes; ++i) {
        uint32_t nIndex;
        // Copied out byte by byte because this runs on the script's own bytes, before ModelRecords
        // has taken care of alignment.
        std::memcpy(&nIndex, pIndexes + 4 * i, sizeof(nIndex));
        // With 4 vertices, 3 is the highest index that passes. With 0 vertices every index fails,
        // while 0 triangles pass without a read.
        if (nIndex >= nVertices) {
            return false;
        }
    }
    return true;
}

// Makes an empty model and attaches it to the script object as owned. If the check of `this`
// fails, no model is created.
ODObject* ModelConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"ModelBuffer")) {
        // The model is held through its render-buffer side, its first SObject.
        odAttachOwned(pObject, static_cast<MirelGL::S3DRenderBufferInterface*>(new S3DModelBuffer));
    }
    return nullptr;
}

// Loads a model from a path, with an optional MIME type. Failures are reported and returned as
// false rather than thrown as script errors.
ODObject* ModelLoad(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis);
    if (pModel == nullptr) {
        return nullptr;
    }
    const SString strPath = ModelArgText(ppArgs, nArgCount, 0);
    const SString strMime = ModelArgText(ppArgs, nArgCount, 1);
    // An empty path names no file (the file layer would take it for a
    // standard stream).
    if (strPath.IsEmpty()) {
        odReportLoadFailure(pContext, "ModelBuffer.loadModel", nullptr, nullptr);
        return odNewBoolean(pContext, false);
    }
    // Has to be read before LoadModel, because it is the mark by which ModelDropKeptMaterials sees
    // that the old meshes were cleared.
    const uint32_t nGeneration = pModel->GetGeneration();
    const int nResult = pModel->LoadModel(strPath.GetText(), strMime.GetText());
    // Runs on success and failure alike: a load that opened its file and then failed has also
    // removed the old meshes.
    ModelDropKeptMaterials(pThis, pModel, nGeneration);
    if (nResult != 0) {
        odReportLoadFailure(pContext, "ModelBuffer.loadModel", strPath.GetText(),
                            "no model reader reads it");
    }
    return odNewBoolean(pContext, nResult == 0);
}

ODObject* ModelRead(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis);
    if (pModel == nullptr) {
        return nullptr;
    }
    // An InputStream and a RandomAccessFile both arrive here as an SFileInterface, so one function
    // serves both forms of readModel. An argument without one gives false with no report.
    auto* pFile = odGetNative<SSystem::SFileInterface>(odArgument(ppArgs, nArgCount, 0));
    if (pFile == nullptr) {
        return odNewBoolean(pContext, false);
    }
    const SString strMime = ModelArgText(ppArgs, nArgCount, 1);
    // The model is read from a memory copy of the stream's rest: an
    // InputStream's reads end at a 0x1A byte, which the binary form's
    // signature holds, and the chunk reader seeks.
    SSystem::SSmartBuffer buffer;
    // If the stream cannot be read, the function returns before the model is touched, so its
    // meshes and their kept materials stay as they were.
    if (!odReadStreamRest(pFile, buffer, UINT32_MAX)) {
        odReportStreamLoadFailure(pContext, "ModelBuffer.readModel", "the stream cannot be read");
        return odNewBoolean(pContext, false);
    }
    const uint32_t nGeneration = pModel->GetGeneration();
    const int nResult = pModel->ReadModel(&buffer, strMime.GetText());
    ModelDropKeptMaterials(pThis, pModel, nGeneration);
    if (nResult != 0) {
        odReportStreamLoadFailure(pContext, "ModelBuffer.readModel", "no model reader reads it");
    }
    return odNewBoolean(pContext, nResult == 0);
}

// Saves to a path; the third text is the MIME type for the images. An empty path gives false
// before the engine is called, and here, unlike in loadModel, without a report.
ODObject* ModelSave(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis);
    if (pModel == nullptr) {
        return nullptr;
    }
    const SString strPath = ModelArgText(ppArgs, nArgCount, 0);
    const SString strMime = ModelArgText(ppArgs, nArgCount, 1);
    const SString strImageMime = ModelArgText(ppArgs, nArgCount, 2);
    if (strPath.IsEmpty()) {
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, pModel->SaveModel(strPath.GetText(), strMime.GetText(),
                                                    strImageMime.GetText()) == 0);
}

// Writes the model to a file object that the script passes in. The file goes to the engine
// directly, without the memory copy that reading uses.
ODObject* ModelWrite(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                     int32_t nArgCount) {
    S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis);
    if (pModel == nullptr) {
        return nullptr;
    }
    auto* pFile = odGetNative<SSystem::SFileInterface>(odArgument(ppArgs, nArgCount, 0));
    if (pFile == nullptr) {
        return odNewBoolean(pContext, false);
    }
    const SString strMime = ModelArgText(ppArgs, nArgCount, 1);
    const SString strImageMime = ModelArgText(ppArgs, nArgCount, 2);
    return odNewBoolean(pContext,
                        pModel->WriteModel(pFile, strMime.GetText(), strImageMime.GetText()) == 0);
}

// Wraps the library pointer the model hands out in a script object, so the script works on this
// model's library and not on a copy.
ODObject* ModelGetTextureLibrary(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis);
    return pModel != nullptr
               ? odNewNativeObject(pContext, u"TextureLibrary", pModel->GetTextureLibrary(), false)
               : nullptr;
}

ODObject* ModelGetMaterialLibrary(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                  int32_t) {
    S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis);
    return pModel != nullptr ? odNewNativeObject(pContext, u"MaterialLibrary",
                                                 pModel->GetMaterialLibrary(), false)
                             : nullptr;
}

// The arrays of the mesh methods, checked and made ready for the engine.
struct ModelMeshArrays {
    // These pointers lead either into the script's memory or into the vectors below. The struct
    // must therefore outlive the engine call and must not be copied, since a copy would still
    // point into the vectors of the first one.
    const S3DFloatVector4* pVertices = nullptr;
    const S3DFloatVector4* pNormals = nullptr;
    const float* pUVs = nullptr;
    const S3DColorTransform* pColors = nullptr;
    const uint32_t* pIndexes = nullptr;
    std::vector<S3DFloatVector4> vertexScratch;
    std::vector<S3DFloatVector4> normalScratch;
    std::vector<float> uvScratch;
    std::vector<S3DColorTransform> colorScratch;
    std::vector<uint32_t> indexScratch;
};

// Reads arguments 4 to 8. bRequired: vertex, normal and index arrays must
// be given. False when an array is missing where required, shorter than
// its count needs (counts unsigned, byte counts in 64 bits), or when an
// index names a vertex at or past nVertices.
bool ModelReadMeshArrays(ODObject** ppArgs, int32_t nArgCount, uint32_t nTriangles,
                         uint32_t nVertices, bool bRequired, ModelMeshArrays& arrays) {
    // For 3 vertices and 2 triangles this asks for 48 bytes each of positions and normals, and 24
    // each of UVs, colors and indexes. A count of -1 from the script arrives as 4294967295 and
    // asks for 68719476720 bytes of positions, so an ordinary array is refused as too short.
    const uint64_t nVertexBytes = kModelVertexBytes * nVertices;
    const uint64_t nUVBytes = kModelUVBytes * nVertices;
    const uint64_t nColorBytes = kModelColorBytes * nVertices;
    const uint64_t nIndexBytes = kModelTriangleBytes * nTriangles;
    const ModelArray vertex = ModelArrayArg(ppArgs, nArgCount, 4, nVertexBytes);
    const ModelArray normal = ModelArrayArg(ppArgs, nArgCount, 5, nVertexBytes);
    const ModelArray uv = ModelArrayArg(ppArgs, nArgCount, 6, nUVBytes);
    const ModelArray color = ModelArrayArg(ppArgs, nArgCount, 7, nColorBytes);
    const ModelArray index = ModelArrayArg(ppArgs, nArgCount, 8, nIndexBytes);
    // UVs and colors may be left out in either case. When updating, any of the five may be absent
    // and reaches the engine as a null pointer.
    if (bRequired && (!vertex.bGiven || !normal.bGiven || !index.bGiven)) {
        return false;
    }
    // Has to come before the index check, which reads through index.pBytes and relies on its full
    // length.
    for (const ModelArray* p : {&vertex, &normal, &uv, &color, &index}) {
        if (p->bGiven && p->pBytes == nullptr) {
            return false;
        }
    }
    if (index.bGiven && !ModelIndexesInRange(index.pBytes, nTriangles, nVertices)) {
        return false;
    }
    // Only now, with every check passed, are the arrays turned into engine records, so a refused
    // call makes no aligned copies.
    arrays.pVertices = ModelRecords(vertex, nVertexBytes, arrays.vertexScratch);
    arrays.pNormals = ModelRecords(normal, nVertexBytes, arrays.normalScratch);
    arrays.pUVs = ModelRecords(uv, nUVBytes, arrays.uvScratch);
    arrays.pColors = ModelRecords(color, nColorBytes, arrays.colorScratch);
    arrays.pIndexes = ModelRecords(index, nIndexBytes, arrays.indexScratch);
    return true;
}

// Adds a mesh made of a material and vertex arrays. A missing material only gives false, while
// unusable arrays throw an error.
ODObject* ModelAddIndexedTriangleList(ODContext* pContext, void*, ODObject* pThis,
                                      ODObject** ppArgs, int32_t nArgCount) {
    S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis);
    if (pModel == nullptr) {
        return nullptr;
    }
    ODObject* pMaterialObject = odArgument(ppArgs, nArgCount, 0);
    auto* pMaterial = odGetNative<S3DMaterial>(pMaterialObject);
    if (pMaterial == nullptr) {
        return odNewBoolean(pContext, false);
    }
    const auto nFlags = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    const auto nTriangles = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 2, 0));
    const auto nVertices = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 3, 0));
    ModelMeshArrays arrays;
    if (!ModelReadMeshArrays(ppArgs, nArgCount, nTriangles, nVertices, true, arrays)) {
        pContext->ThrowError(u"addIndexedTriangleList 引数ポインタが不正です");
        return nullptr;
    }
    const int nResult = pModel->AddIndexedTriangleList(
        pMaterial, nFlags, nTriangles, nVertices, arrays.pVertices, arrays.pNormals, arrays.pUVs,
        arrays.pColors, arrays.pIndexes);
    // Only a mesh that was really added needs its material kept. A failed call leaves no new
    // reference behind.
    if (nResult == 0) {
        // The mesh holds the material by a plain pointer: the model keeps the
        // script's Material object (and with it a material the script owns).
        if (ODNativeObject* pObject = ModelNative(pThis)) {
            pObject->AddReference(pMaterialObject);
        }
    }
    return odNewBoolean(pContext, nResult == 0);
}

// Changes an existing mesh, chosen by its index in argument 0, where the add method takes the
// material. Arguments 4 to 8 have the same meaning in both, so they share ModelReadMeshArrays. No
// material is passed, so the kept references do not change.
ODObject* ModelUpdateIndexedTriangleList(ODContext* pContext, void*, ODObject* pThis,
                                         ODObject** ppArgs, int32_t nArgCount) {
    S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis);
    if (pModel == nullptr) {
        return nullptr;
    }
    const auto nMesh = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    const auto nFlags = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    const auto nTriangles = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 2, 0));
    const auto nVertices = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 3, 0));
    ModelMeshArrays arrays;
    if (!ModelReadMeshArrays(ppArgs, nArgCount, nTriangles, nVertices, false, arrays)) {
        pContext->ThrowError(u"updateIndexedTriangleList 引数ポインタが不正です");
        return nullptr;
    }
    return odNewBoolean(
        pContext, pModel->UpdateIndexedTriangleList(nMesh, nFlags, nTriangles, nVertices,
                                                    arrays.pVertices, arrays.pNormals, arrays.pUVs,
                                                    arrays.pColors, arrays.pIndexes) == 0);
}

ODObject* ModelFlush(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis)) {
        pModel->Flush();
    }
    return nullptr;
}

ODObject* ModelGetMeshCount(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis);
    return pModel != nullptr ? odNewInteger(pContext, pModel->GetMeshCount()) : nullptr;
}

ODObject* ModelClearBuffer(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (S3DModelBuffer* pModel = ODModelBufferClass::CheckThis(pContext, pThis)) {
        // The order matters: note the generation, clear the meshes, then release the materials.
        // Releasing first would leave meshes pointing at materials that may already be gone.
        const uint32_t nGeneration = pModel->GetGeneration();
        pModel->ClearBuffer();
        ModelDropKeptMaterials(pThis, pModel, nGeneration);
    }
    return nullptr;
}

// Both readModel entries lead to ModelRead and differ only in the type of the stream argument.
// Parameters with a null default may be left out by the script. Array positions in the two
// triangle list texts must match the indexes 4 to 8 that ModelReadMeshArrays uses.
constexpr ODNativeMethodEntry kModelBufferMethods[] = {
    {u"<init>", nullptr, u"", &ModelConstruct, kODMethodPlain},
    {u"loadModel", u"boolean", u"String file, String mime = null", &ModelLoad, kODMethodPlain},
    {u"readModel", u"boolean", u"InputStream is, String mime = null", &ModelRead, kODMethodPlain},
    {u"readModel", u"boolean", u"RandomAccessFile file, String mime = null", &ModelRead,
     kODMethodPlain},
    {u"saveModel", u"boolean", u"String file, String mime = null, String mimeImage = null",
     &ModelSave, kODMethodConst},
    {u"writeModel", u"boolean",
     u"RandomAccessFile file, String mime = null, String mimeImage = null", &ModelWrite,
     kODMethodConst},
    {u"getTextureLibrary", u"TextureLibrary", u"", &ModelGetTextureLibrary, kODMethodConst},
    {u"getMaterialLibrary", u"MaterialLibrary", u"", &ModelGetMaterialLibrary, kODMethodConst},
    {u"addIndexedTriangleList", u"boolean",
     u"Material material, int nFlags,int countPolygon, int countVertex,Vector3D4 vertex, "
     u"Vector3D4 normal,Vector2D uvmap, Color3D color, Uint32Pointer indexed",
     &ModelAddIndexedTriangleList, kODMethodPlain},
    {u"updateIndexedTriangleList", u"boolean",
     u"int iMesh, int nFlags,int countPolygon, int countVertex,Vector3D4 vertex, "
     u"Vector3D4 normal,Vector2D uvmap, Color3D color, Uint32Pointer indexed",
     &ModelUpdateIndexedTriangleList, kODMethodPlain},
    {u"flush", nullptr, u"", &ModelFlush, kODMethodPlain},
    {u"getMeshCount", u"int", u"", &ModelGetMeshCount, kODMethodConst},
    {u"clearBuffer", nullptr, u"", &ModelClearBuffer, kODMethodPlain},
};

}  // namespace

ODModelBufferClass::ODModelBufferClass(ODClass* pClassOfClass)
    : ODClass(pClassOfClass, u"ModelBuffer") {}
ODModelBufferClass::~ODModelBufferClass() = default;
// Sets the native prototype first, then declares the methods. Only the method table of the
// declaration is filled in; its other parts keep their defaults.
void ODModelBufferClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kModelBufferMethods;
    odDeclareClassMembers(this, pContext, declaration);
}
// The one place where `this` is turned into the engine model. It gives null when `this` holds no
// such model, and the methods then return without doing anything. The pointer is borrowed from the
// script object and must not be deleted.
S3DModelBuffer* ODModelBufferClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<S3DModelBuffer>(pContext, pThis, u"ModelBuffer");
}

}  // namespace Ondrel
