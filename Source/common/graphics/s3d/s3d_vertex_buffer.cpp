/*
 * Wraps one inner vertex buffer and passes nearly the whole vertex buffer interface on to it, so
 * meshes, transformations, materials and instances live in the inner buffer and not here. The
 * wrapper's own state is the inner pointer, a flag that says whether to delete it, and a list of
 * attached objects that it deletes. Constructors and ReplaceInnerBuffer put a new S3DRenderBuffer
 * in place of a null pointer, which is why the forwarding methods call through the pointer without
 * a test. NewBuffer makes buffers that can serve as the inner one, with a process-wide factory for
 * the OpenGL kind.
 */
#include "common/graphics/s3d/s3d_vertex_buffer.h"

#include <atomic>
#include <cmath>
#include <new>

#include "common/graphics/s3d/s3d_render_buffer.h"

// Stands before the namespace is opened, so both class names are written with their namespace.
VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DVertexBuffer, "MirelGL::S3DVertexBuffer",
                      MirelGL::S3DVertexBufferInterface)

namespace MirelGL {

namespace {

// Shared by all threads and all buffers. It is constant-initialised to null, so even static
// constructors in other translation units can read or set it before main.
std::atomic<S3DVertexBuffer::OpenGLBufferFactory> g_pfnOpenGLBuffer{nullptr};

}  // namespace

// Gives no value to m_bOwnsInner here: the flag starts as its declaration in the class leaves it,
// and the destructor goes by it.
S3DVertexBuffer::S3DVertexBuffer() : m_pInner(new S3DRenderBuffer) {}

// Takes no ownership argument and, like the default constructor, leaves m_bOwnsInner to its
// declaration, whether the pointer was given or made here. A caller that must decide who deletes
// the buffer uses the constructor with two arguments.
S3DVertexBuffer::S3DVertexBuffer(S3DVertexBufferInterface* pInner)
    : m_pInner(pInner != nullptr ? pInner : new S3DRenderBuffer) {}

// A buffer made here in place of a null pointer is owned whatever the caller asked, since nobody
// else has its address. So (null, false) ends up owned, (p, false) leaves p to the caller, and (p,
// true) makes this object delete p.
S3DVertexBuffer::S3DVertexBuffer(S3DVertexBufferInterface* pInner, bool bOwnsInner)
    : m_pInner(pInner != nullptr ? pInner : new S3DRenderBuffer),
      m_bOwnsInner(bOwnsInner || pInner == nullptr) {}

// The inner buffer goes first, so the attached objects still exist while its destructor runs.
// ClearBuffer keeps the same order.
S3DVertexBuffer::~S3DVertexBuffer() {
    // A buffer that is not owned stays alive and remains the caller's to delete.
    if (m_bOwnsInner) {
        delete m_pInner;
    }
    m_pInner = nullptr;
    // Attached objects are deleted whether or not the inner buffer was owned.
    for (SSystem::SObject* p : m_attached) {
        delete p;
    }
    m_attached.FreeStorage();
}

// Swaps the inner buffer without copying anything across: meshes, transformations, flags and
// instances set through this object stay with the old one. Attached objects are kept, as only
// ClearBuffer and the destructor delete them.
void S3DVertexBuffer::ReplaceInnerBuffer(S3DVertexBufferInterface* pInner, bool bOwnsInner) {
    // Passing the current buffer changes only who owns it. Without this test an owned buffer would
    // be deleted below and its dead address stored again. For example, (GetRenderBuffer(), false)
    // hands the buffer over to the caller.
    if (pInner == m_pInner) {
        m_bOwnsInner = bOwnsInner;
        return;
    }
    // Pointers got earlier from GetRenderBuffer are dead after this when the old buffer was owned.
    if (m_bOwnsInner) {
        delete m_pInner;
    }
    m_pInner = pInner != nullptr ? pInner : new S3DRenderBuffer;
    // Tests the argument and not m_pInner, which is no longer null by now: a null argument means
    // the buffer was made on the line above and must be owned.
    m_bOwnsInner = bOwnsInner || pInner == nullptr;
}

// The result is a bare inner buffer, not a wrapper. Null comes back for the OpenGL type when no
// factory is set, or when the factory itself returns null; every other type value, known or not,
// gets a S3DRenderBuffer. A null result given to a constructor of this class therefore falls back
// to a S3DRenderBuffer as well.
S3DVertexBufferInterface* S3DVertexBuffer::NewBuffer(uint32_t nType) {
    if (nType == bufferTypeOpenGL) {
        // Loaded once into a local, so the pointer tested is the pointer called even if another
        // thread changes the factory in between. The acquire pairs with the release in
        // SetOpenGLBufferFactory: what the installing thread wrote before is visible to the
        // factory when it runs.
        const OpenGLBufferFactory pfn = g_pfnOpenGLBuffer.load(std::memory_order_acquire);
        return pfn != nullptr ? pfn() : nullptr;
    }
    return new S3DRenderBuffer;
}

S3DVertexBuffer::OpenGLBufferFactory S3DVertexBuffer::SetOpenGLBufferFactory(
    OpenGLBufferFactory pfnFactory) {
    // Exchanges in one atomic step and returns the former factory, so a caller can put it back
    // later. Null removes the factory; buffers already made are not affected.
    return g_pfnOpenGLBuffer.exchange(pfnFactory, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// The operations that do more than forward

int S3DVertexBuffer::AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                     S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh,
                                     int32_t nMeshes, uint32_t nInstances,
                                     const float* pInstanceMatrices,
                                     const S3DColorTransform* pInstanceColors) {
    // Hands over the other buffer's inner buffer instead of the wrapper: adding wrapper B to
    // wrapper A calls A's inner buffer with B's inner buffer. That is the one B has at this
    // moment, so a receiver that keeps the pointer does not follow a later ReplaceInnerBuffer on
    // B. A null buffer is passed on as null, and the result code is then the inner buffer's
    // choice.
    return m_pInner->AddVertexBuffer(
        pMaterial, nPrimitiveFlags, pBuffer != nullptr ? pBuffer->GetRenderBuffer() : nullptr,
        nFirstMesh, nMeshes, nInstances, pInstanceMatrices, pInstanceColors);
}

// Takes ownership: the object is deleted by the next ClearBuffer or by the destructor, so the
// caller must not delete it. Nothing checks for duplicates and each entry is deleted, so an object
// may be attached only once. Null is ignored.
void S3DVertexBuffer::AttachObject(SSystem::SObject* pObject) {
    if (pObject != nullptr) {
        m_attached.Add(pObject);
    }
}

bool S3DVertexBuffer::IsInView(S3DRenderContextInterface* pContext, float rScale, float rMargin) {
    // Passes this object and not the inner buffer, so whatever the helper asks of the buffer goes
    // through the wrapper's methods, overrides in a derived class included. The two counts below
    // do the same.
    return s3dIsVertexBufferInView(this, pContext, rScale, rMargin);
}

uint32_t S3DVertexBuffer::GetTotalPrimitiveCount() {
    return s3dTotalPrimitiveCount(this);
}

uint32_t S3DVertexBuffer::GetTotalVertexCount() {
    return s3dTotalVertexCount(this);
}

// Empties the inner buffer but keeps it, so its address and its ownership stay as they were.
void S3DVertexBuffer::ClearBuffer() {
    // Comes before the deletions, so that the attached objects are still there while the inner
    // buffer lets go of its contents.
    m_pInner->ClearBuffer();
    for (SSystem::SObject* p : m_attached) {
        delete p;
    }
    // The entries are dead pointers by now; dropping them keeps the next ClearBuffer or the
    // destructor from deleting the same objects again.
    m_attached.SetCount(0);
}

// Lends the inner buffer and keeps the ownership as it is. It unwraps one level only: if the inner
// buffer is itself a wrapper, that wrapper is returned.
S3DVertexBufferInterface* S3DVertexBuffer::GetRenderBuffer() {
    return m_pInner;
}

// ---------------------------------------------------------------------------
// Forwarded operations

void S3DVertexBuffer::SetShadingFlag(uint64_t nFlag) {
    // This and the methods below add no check, lock or conversion of their own: arguments go on
    // unchanged, and results and error codes are those of the inner buffer.
    m_pInner->SetShadingFlag(nFlag);
}

uint64_t S3DVertexBuffer::GetShadingFlag() {
    return m_pInner->GetShadingFlag();
}

int S3DVertexBuffer::SetCustomShader(SSystem::SObject* pShader) {
    return m_pInner->SetCustomShader(pShader);
}

SSystem::SObject* S3DVertexBuffer::GetCustomShader() {
    return m_pInner->GetCustomShader();
}

int S3DVertexBuffer::AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                             const S3DColorTransform* pColor,
                                             uint32_t nTransparency) {
    return m_pInner->AddMatrixTransformation(pMatrix, pOffset, pColor, nTransparency);
}

int S3DVertexBuffer::SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                             const S3DColorTransform* pColor,
                                             uint32_t nTransparency) {
    return m_pInner->SetMatrixTransformation(pMatrix, pOffset, pColor, nTransparency);
}

int S3DVertexBuffer::GetMatrixTransformation(double* pMatrix, double* pOffset,
                                             S3DColorTransform* pColor, uint32_t* pTransparency) {
    return m_pInner->GetMatrixTransformation(pMatrix, pOffset, pColor, pTransparency);
}

int S3DVertexBuffer::PushTransformation() {
    // The transformation stack is the inner buffer's, so a push and its pop must not have a
    // ReplaceInnerBuffer between them: the pop would reach another stack.
    return m_pInner->PushTransformation();
}

int S3DVertexBuffer::PopTransformation() {
    return m_pInner->PopTransformation();
}

int S3DVertexBuffer::ResetTransformation() {
    return m_pInner->ResetTransformation();
}

int S3DVertexBuffer::SetShaderParameter(const char16_t* pszName, uint32_t nType,
                                        const void* pValues, uint32_t nCount) {
    return m_pInner->SetShaderParameter(pszName, nType, pValues, nCount);
}

int S3DVertexBuffer::ClearShaderParameters() {
    return m_pInner->ClearShaderParameters();
}

void S3DVertexBuffer::SetOffsetBorderColor(uint32_t rgbColor) {
    m_pInner->SetOffsetBorderColor(rgbColor);
}

void S3DVertexBuffer::SetOffsetBorderCoefficient(float r1, float r2) {
    m_pInner->SetOffsetBorderCoefficient(r1, r2);
}

int S3DVertexBuffer::SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                                        size_t nSize) {
    return m_pInner->SetOptionalFeature(nFeature, nArgument, pRecord, nSize);
}

int S3DVertexBuffer::GetOptionalFeature(uint32_t nFeature, uint32_t nArgument, void* pRecord,
                                        size_t nSize) {
    return m_pInner->GetOptionalFeature(nFeature, nArgument, pRecord, nSize);
}

int S3DVertexBuffer::AddIndexedTriangleList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    return m_pInner->AddIndexedTriangleList(pMaterial, nPrimitiveFlags, nTriangles, nVertices,
                                            pPositions, pNormals, pTexCoords, pColors, pIndices);
}

int S3DVertexBuffer::AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                      uint32_t nTriangles, const S3DFloatVector4* pPositions,
                                      const S3DFloatVector4* pNormals, const float* pTexCoords,
                                      const S3DColorTransform* pColors) {
    return m_pInner->AddTriangleStrip(pMaterial, nPrimitiveFlags, nTriangles, pPositions, pNormals,
                                      pTexCoords, pColors);
}

int S3DVertexBuffer::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    return m_pInner->AddIndexedPrimitiveList(pMaterial, nPrimitiveFlags, nKind, nIndices, nVertices,
                                             pPositions, pNormals, pTexCoords, pColors, pIndices);
}

int S3DVertexBuffer::Flush() {
    return m_pInner->Flush();
}

int S3DVertexBuffer::SetBoneMatrix(uint32_t nMesh, uint32_t nBones, const S3DFloatMatrix* pMatrices,
                                   const float* pOffsets) {
    return m_pInner->SetBoneMatrix(nMesh, nBones, pMatrices, pOffsets);
}

uint32_t S3DVertexBuffer::GetBoneMatrix(uint32_t nMesh, uint32_t nMax, S3DFloatMatrix* pMatrices,
                                        float* pOffsets) {
    return m_pInner->GetBoneMatrix(nMesh, nMax, pMatrices, pOffsets);
}

int S3DVertexBuffer::SetMorphingApplication(uint32_t nMesh, const uint32_t* pTargets,
                                            const float* pWeights, uint32_t nCount) {
    return m_pInner->SetMorphingApplication(nMesh, pTargets, pWeights, nCount);
}

int S3DVertexBuffer::GetMorphingApplication(uint32_t nMesh, uint32_t* pTarget, float* pWeight,
                                            uint32_t nPosition) {
    return m_pInner->GetMorphingApplication(nMesh, pTarget, pWeight, nPosition);
}

int S3DVertexBuffer::EnableToRenderMesh(uint32_t nFirst, int32_t nEnd, bool bEnable) {
    return m_pInner->EnableToRenderMesh(nFirst, nEnd, bEnable);
}

bool S3DVertexBuffer::IsEnabledToRenderMesh(uint32_t nMesh) {
    return m_pInner->IsEnabledToRenderMesh(nMesh);
}

int S3DVertexBuffer::SetMeshMaterial(uint32_t nMesh, S3DMaterial* pMaterial) {
    // The wrapper keeps no reference to the material. One that should live as long as the buffer's
    // contents can be given to AttachObject.
    return m_pInner->SetMeshMaterial(nMesh, pMaterial);
}

S3DMaterial* S3DVertexBuffer::GetMeshMaterial(uint32_t nMesh) {
    return m_pInner->GetMeshMaterial(nMesh);
}

uint32_t S3DVertexBuffer::GetUserObject() {
    return m_pInner->GetUserObject();
}

void S3DVertexBuffer::SetUserObject(uint32_t nOptions) {
    m_pInner->SetUserObject(nOptions);
}

S3DMaterial* S3DVertexBuffer::GetDefaultMaterial() {
    return m_pInner->GetDefaultMaterial();
}

void S3DVertexBuffer::SetDefaultMaterial(S3DMaterial* pMaterial) {
    m_pInner->SetDefaultMaterial(pMaterial);
}

// The arrays come from the inner buffer, and CommitPrimitiveBuffer and ReleasePrimitiveBuffer hand
// them back to whichever inner buffer is current then. Do not replace the inner buffer between
// these calls.
int S3DVertexBuffer::AllocatePrimitiveBuffer(S3DPrimitiveArraySet* pArrays, uint32_t nKind,
                                             uint32_t nIndices, uint32_t nVertices) {
    return m_pInner->AllocatePrimitiveBuffer(pArrays, nKind, nIndices, nVertices);
}

int S3DVertexBuffer::CommitPrimitiveBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                           uint32_t nKind, const S3DPrimitiveArraySet* pArrays,
                                           uint32_t nIndices, uint32_t nVertices) {
    return m_pInner->CommitPrimitiveBuffer(pMaterial, nPrimitiveFlags, nKind, pArrays, nIndices,
                                           nVertices);
}

int S3DVertexBuffer::ReleasePrimitiveBuffer(const S3DPrimitiveArraySet* pArrays) {
    return m_pInner->ReleasePrimitiveBuffer(pArrays);
}

uint32_t S3DVertexBuffer::GetMeshCount() {
    return m_pInner->GetMeshCount();
}

int S3DVertexBuffer::GetMeshInfoAt(S3DMeshInfo* pInfo, uint32_t nMesh, uint32_t nCopyVertices) {
    return m_pInner->GetMeshInfoAt(pInfo, nMesh, nCopyVertices);
}

int S3DVertexBuffer::UpdateIndexedTriangleList(
    uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    return m_pInner->UpdateIndexedTriangleList(nMesh, nReserved, nTriangles, nVertices, pPositions,
                                               pNormals, pTexCoords, pColors, pIndices);
}

int S3DVertexBuffer::UpdateTriangleStrip(uint32_t nMesh, uint32_t nReserved, uint32_t nTriangles,
                                         const S3DFloatVector4* pPositions,
                                         const S3DFloatVector4* pNormals, const float* pTexCoords,
                                         const S3DColorTransform* pColors) {
    return m_pInner->UpdateTriangleStrip(nMesh, nReserved, nTriangles, pPositions, pNormals,
                                         pTexCoords, pColors);
}

int S3DVertexBuffer::UpdateIndexedPrimitiveList(
    uint32_t nMesh, uint32_t nReserved, uint32_t nIndices, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    return m_pInner->UpdateIndexedPrimitiveList(nMesh, nReserved, nIndices, nVertices, pPositions,
                                                pNormals, pTexCoords, pColors, pIndices);
}

int S3DVertexBuffer::UpdateSubIndexedTriangleList(uint32_t nMesh, uint32_t nSubList,
                                                  uint32_t nReserved, uint32_t nTriangles,
                                                  const uint32_t* pIndices) {
    return m_pInner->UpdateSubIndexedTriangleList(nMesh, nSubList, nReserved, nTriangles, pIndices);
}

int S3DVertexBuffer::SetSubMeshDensity(uint32_t nMesh, float rDensity, const void* pDensityData) {
    return m_pInner->SetSubMeshDensity(nMesh, rDensity, pDensityData);
}

int S3DVertexBuffer::SetBoneWeightMap(uint32_t nMesh, uint32_t nArrays,
                                      const float* const* pWeightArrays) {
    return m_pInner->SetBoneWeightMap(nMesh, nArrays, pWeightArrays);
}

int S3DVertexBuffer::SetBoneWeightArrays(uint32_t nMesh, uint32_t nBones, uint32_t nArrays,
                                         const uint32_t* const* pArrays) {
    return m_pInner->SetBoneWeightArrays(nMesh, nBones, nArrays, pArrays);
}

int S3DVertexBuffer::AllocateMorphing(uint32_t nMesh, uint32_t nTargets) {
    return m_pInner->AllocateMorphing(nMesh, nTargets);
}

int S3DVertexBuffer::SetMorphingTargetMesh(uint32_t nMesh, uint32_t nTarget, uint32_t nVertices,
                                           const S3DFloatVector4* pPositions,
                                           const S3DFloatVector4* pNormals, const float* pTexCoords,
                                           const S3DColorTransform* pColors) {
    return m_pInner->SetMorphingTargetMesh(nMesh, nTarget, nVertices, pPositions, pNormals,
                                           pTexCoords, pColors);
}

int S3DVertexBuffer::SetMorphingTargetWeight(uint32_t nMesh, uint32_t nTarget, uint32_t nValues,
                                             const float* pValues) {
    return m_pInner->SetMorphingTargetWeight(nMesh, nTarget, nValues, pValues);
}

// The variant is made by the inner buffer of this moment, while ApplyVariantBuffer goes to the
// current one, so a variant made before a ReplaceInnerBuffer would reach a buffer that did not
// create it.
S3DVertexVariantBuffer* S3DVertexBuffer::CreateVariantBuffer() {
    return m_pInner->CreateVariantBuffer();
}

int S3DVertexBuffer::ApplyVariantBuffer(S3DVertexVariantBuffer* pVariant, uint32_t nFirst,
                                        int32_t nEnd) {
    return m_pInner->ApplyVariantBuffer(pVariant, nFirst, nEnd);
}

S3DRenderVariantBuffer* S3DVertexBuffer::CreateRenderVariantBuffer() {
    return m_pInner->CreateRenderVariantBuffer();
}

int S3DVertexBuffer::RenderBufferTo(S3DRenderBufferInterface* pTarget, uint64_t nMaterialMask,
                                    uint32_t nFirst, int32_t nEnd, uint32_t nInstances,
                                    const float* pInstanceMatrices,
                                    const S3DColorTransform* pInstanceColors) {
    // The target is passed as it is, unlike the source in AddVertexBuffer: what gets drawn is the
    // inner buffer itself, and the target sees calls from it and not from this wrapper.
    return m_pInner->RenderBufferTo(pTarget, nMaterialMask, nFirst, nEnd, nInstances,
                                    pInstanceMatrices, pInstanceColors);
}

uint32_t S3DVertexBuffer::SetBufferUnitSize(uint32_t nBytes) {
    return m_pInner->SetBufferUnitSize(nBytes);
}

double S3DVertexBuffer::GetCircumscribedSphere(float* pCenter) {
    return m_pInner->GetCircumscribedSphere(pCenter);
}

bool S3DVertexBuffer::GetBoundingBox(float* pMin, float* pMax) {
    return m_pInner->GetBoundingBox(pMin, pMax);
}

int S3DVertexBuffer::SetInstanceOption(uint32_t nValue) {
    return m_pInner->SetInstanceOption(nValue);
}

bool S3DVertexBuffer::GetInstanceOption() {
    return m_pInner->GetInstanceOption();
}

uint32_t S3DVertexBuffer::GetInstanceCount() {
    return m_pInner->GetInstanceCount();
}

uint32_t S3DVertexBuffer::GetInstances(uint32_t* pNumbers, float* pMatrices,
                                       S3DColorTransform* pColors, uint32_t nFirst,
                                       uint32_t nCount) {
    return m_pInner->GetInstances(pNumbers, pMatrices, pColors, nFirst, nCount);
}

int S3DVertexBuffer::ClearInstances() {
    // Concerns instances only; attached objects stay until ClearBuffer or the destructor.
    return m_pInner->ClearInstances();
}

int S3DVertexBuffer::AddInstance(uint32_t nNumber, const float* pMatrix,
                                 const S3DColorTransform& color) {
    return m_pInner->AddInstance(nNumber, pMatrix, color);
}

}  // namespace MirelGL
