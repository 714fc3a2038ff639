/*
 * Puts a wrapper in front of another render context and keeps the hooks from which contexts of
 * other kinds are made. Drawing, camera, light and transformation state lives in the inner context
 * behind m_pInner; the wrapper itself holds the attached target pointers and two proxy images. On
 * the way in, source and target images and vertex buffers are replaced by the objects beneath
 * them. On the way out, a target comes back as the pointer that was attached, or through a proxy.
 * The hooks are atomics which the setters swap and each use loads once, so a back end can be
 * installed or removed at run time.
 */
#include "common/graphics/s3d/s3d_render_context.h"

#include <atomic>
#include <new>

#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/graphics/s3d/s3d_software_buffered_renderer.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

namespace {

using RenderContextKinds = VSLRuntime::KindList<S3DRenderContext, S3DRenderContextInterface>;

// The hooks of the buffered kinds (2 and 3). Kind 2 is the buffered software
// renderer of this library; kind 3 waits for the OpenGL back end.
std::atomic<PFN_S3D_RENDER_CONTEXT_MAKER> g_pfnRenderContextMaker[2] = {
    s3dMakeSoftwareBufferedRenderer, nullptr};

// The image object under an image interface; null stays null.
MGLImageObject* RenderContextImageObject(MGLImageObject* pImage, const char* pszFailure) {
    // A null image is a legal "none" and is passed over silently; the failure text is for an image
    // that exists but yields no object.
    if (pImage == nullptr) {
        return nullptr;
    }
    MGLImageObject* pObject = pImage->GetImageObject();
    if (pObject == nullptr && pszFailure != nullptr) {
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        vslDebugPrintf("%s", pszFailure);
    }
    return pObject;
}

}  // namespace

// Links the class to its base record by address, which lets a kind test climb from this class to
// the interface.
VSLRuntimeClass S3DRenderContext::m_RuntimeClass = {
    "S3DRenderContext", &S3DRenderContextInterface::m_RuntimeClass, nullptr};

const VSLRuntimeClass* S3DRenderContext::GetRuntimeClass() const {
    // Names the wrapper's own class even though IsKindOf also answers for the inner context, so
    // comparing this record is a stricter test than IsKindOf.
    return &m_RuntimeClass;
}

const char* S3DRenderContext::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool S3DRenderContext::IsKindOf(const VSLRuntimeClass* pClass) const {
    // The wrapper's own kinds are tried first, so the inner context is asked just about classes
    // the wrapper does not have.
    if (RenderContextKinds::IsKindOf(this, pClass)) {
        return true;
    }
    // A context that wraps itself would call this method again without end, so that case stops
    // here along with a missing inner context.
    if (m_pInner == nullptr || m_pInner == this) {
        return false;
    }
    return m_pInner->IsKindOf(pClass);
}

void* S3DRenderContext::DynamicCast(const VSLRuntimeClass* pClass) {
    // Asking for S3DRenderContextInterface gives the wrapper, not the inner context, because the
    // own kinds win.
    if (void* p = RenderContextKinds::DynamicCast(this, pClass)) {
        return p;
    }
    if (m_pInner == nullptr || m_pInner == this) {
        return nullptr;
    }
    // The result here may point to the inner context or something it holds, not to this object.
    // Such a pointer is tied to the inner context's lifetime, and calls made through it bypass the
    // wrapper and its attached target pointers.
    return m_pInner->DynamicCast(pClass);
}

// The flag is set together with the allocation, so the destructor releases the context made here.
S3DRenderContext::S3DRenderContext()
    : m_pInner(new MGLStandardRenderContext()), m_bOwnsInner(true) {}

// The pointer is stored unchecked and the forwarding methods dereference it directly, so pInner
// must not be null for them. With bOwn false the caller must keep the inner context alive for as
// long as the wrapper is used; with bOwn true nobody else may delete it.
S3DRenderContext::S3DRenderContext(S3DRenderContextInterface* pInner, bool bOwn)
    : m_pInner(pInner), m_bOwnsInner(bOwn) {}

S3DRenderContext::~S3DRenderContext() {
    // The proxies never own what they hold: empty them before the inner
    // context (which owns the images) goes.
    m_targetProxy.SetImageObject(nullptr, false);
    m_zBufferProxy.SetImageObject(nullptr, false);
    if (m_bOwnsInner) {
        // A borrowed inner context is left as it stands, including a target attached through this
        // wrapper, since nothing is detached here. Its owner has to detach it if the images go
        // away first.
        delete m_pInner;
    }
    m_pInner = nullptr;
}

// ---- paint context ----

MGLImageObject* S3DRenderContext::GetTargetImage() {
    // A target attached through this wrapper is returned as the caller's own pointer, so callers
    // can compare it with what they passed in, even though the inner context was given the object
    // beneath it.
    if (m_pAttachedTarget != nullptr) {
        return m_pAttachedTarget;
    }
    // The proxy is aimed anew on each call, because the inner context's target can change without
    // the wrapper hearing of it. The address returned is the same each time, so a pointer kept
    // from an earlier call shows whatever the latest call found. It is not null even when the
    // inner context has no target.
    m_targetProxy.SetImageObject(m_pInner->GetTargetImage(), false);
    return &m_targetProxy;
}

MGLImageObject* S3DRenderContext::GetTargetZBuffer() {
    // Target and z buffer are decided separately. After an attach with a target but a null z
    // buffer, GetTargetImage gives the caller's pointer while this method falls through to the
    // proxy over the inner context's answer.
    if (m_pAttachedZBuffer != nullptr) {
        return m_pAttachedZBuffer;
    }
    m_zBufferProxy.SetImageObject(m_pInner->GetTargetZBuffer(), false);
    return &m_zBufferProxy;
}

int S3DRenderContext::GetViewPort(MGLRect* pViewPort) {
    return m_pInner->GetViewPort(pViewPort);
}

int S3DRenderContext::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                        const MGLRect* pViewPort) {
    // The interfaces as given are kept for the getters, without ownership, so they must stay alive
    // until they are detached or replaced. They are recorded before the inner call, and its result
    // does not alter them.
    m_pAttachedTarget = pTarget;
    m_pAttachedZBuffer = pZBuffer;
    // The inner context gets the objects beneath the images. If one cannot be had, the message is
    // logged and null is passed on, which leaves the result code to the inner context.
    MGLImageObject* pTargetObject = RenderContextImageObject(
        pTarget, "failed to GetImageObject for target at S3DRenderContext::AttachTargetImage\n");
    MGLImageObject* pZObject = RenderContextImageObject(
        pZBuffer, "failed to GetImageObject for z buffer at S3DRenderContext::AttachTargetImage\n");
    return m_pInner->AttachTargetImage(pTargetObject, pZObject, pViewPort);
}

int S3DRenderContext::DetachTargetImage() {
    // Both pointers are dropped so that the getters stop returning images the caller may now free,
    // and go back to asking the inner context.
    m_pAttachedTarget = nullptr;
    m_pAttachedZBuffer = nullptr;
    return m_pInner->DetachTargetImage();
}

// No copy of the transformation is kept here, so changes made directly on GetInnerContext() are
// seen through the wrapper too, and pushes and pops on either share one stack.
int S3DRenderContext::AddTransformation(const MGLAffine& a, uint32_t nTransparency) {
    return m_pInner->AddTransformation(a, nTransparency);
}
int S3DRenderContext::SetTransformation(const MGLAffine& a, uint32_t nTransparency) {
    return m_pInner->SetTransformation(a, nTransparency);
}
int S3DRenderContext::CurrentAffine(MGLAffine* pAffine) {
    return m_pInner->CurrentAffine(pAffine);
}
uint32_t S3DRenderContext::CurrentTransparency() {
    return m_pInner->CurrentTransparency();
}
int S3DRenderContext::PushTransformation() {
    return m_pInner->PushTransformation();
}
int S3DRenderContext::PopTransformation() {
    return m_pInner->PopTransformation();
}
int S3DRenderContext::ResetTransformation() {
    return m_pInner->ResetTransformation();
}
void S3DRenderContext::SetPaintFlags(uint64_t nFlags) {
    m_pInner->SetPaintFlags(nFlags);
}
uint64_t S3DRenderContext::GetPaintFlags() {
    return m_pInner->GetPaintFlags();
}
int S3DRenderContext::FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) {
    return m_pInner->FillClearTarget(argbColor, nClearFlags);
}
int S3DRenderContext::FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
                                    uint32_t argbColor, double z, uint32_t nFlags) {
    return m_pInner->FillRectangle(x, y, nWidth, nHeight, argbColor, z, nFlags);
}
int S3DRenderContext::FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor,
                                  double z, uint32_t nFlags) {
    return m_pInner->FillPolygon(pVertices, nCount, argbColor, z, nFlags);
}

int S3DRenderContext::DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                                const MGLRect* pClip) {
    // A null source is treated like one without an image object: both are logged and end the call
    // with 1 before the inner context is reached. RenderContextImageObject would let the null
    // source pass without a message.
    MGLImageObject* pObject = pSource != nullptr ? pSource->GetImageObject() : nullptr;
    if (pObject == nullptr) {
        vslDebugPrintf("failed to GetImageObject at S3DRenderContext::DrawImage\n");
        return 1;
    }
    return m_pInner->DrawImage(param, pObject, pClip);
}

int S3DRenderContext::DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                               uint32_t widthMesh, uint32_t heightMesh, const MGLPaintParam& param,
                               MGLImageObject* pSource, const MGLRect* pClip) {
    MGLImageObject* pObject = pSource != nullptr ? pSource->GetImageObject() : nullptr;
    if (pObject == nullptr) {
        // Unlike DrawImage, the call goes on after this message with a null source, so the result
        // comes from the inner context.
        vslDebugPrintf("failed to GetImageObjectat S3DRenderContext::DrawMesh\n");
    }
    return m_pInner->DrawMesh(pDstMesh, pSrcMesh, widthMesh, heightMesh, param, pObject, pClip);
}

int S3DRenderContext::Flush() {
    return m_pInner->Flush();
}
int S3DRenderContext::Finish() {
    return m_pInner->Finish();
}

// ---- render context ----

int S3DRenderContext::SetTargetImageArray(MGLImageObject* const* pImages, uint32_t nCount) {
    return m_pInner->SetTargetImageArray(pImages, nCount);
}
MGLImageObject* const* S3DRenderContext::GetTargetImageArray(uint32_t* pCount) {
    return m_pInner->GetTargetImageArray(pCount);
}
int S3DRenderContext::SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                                          double rDivisor) {
    return m_pInner->SetProjectionScreen(screen, rZoom, rDivisor);
}
int S3DRenderContext::GetProjectionScreen(S3DProjectionScreen* pScreen, double* pZoom,
                                          double* pDivisor) {
    return m_pInner->GetProjectionScreen(pScreen, pZoom, pDivisor);
}
bool S3DRenderContext::GetPerspectiveMatrix(float* pMatrix) {
    return m_pInner->GetPerspectiveMatrix(pMatrix);
}
void S3DRenderContext::SetPerspectiveMatrix(uint32_t nView, const float* pMatrix, bool bEnable) {
    m_pInner->SetPerspectiveMatrix(nView, pMatrix, bEnable);
}
void S3DRenderContext::EnablePerspectiveMatrix(bool bEnable) {
    m_pInner->EnablePerspectiveMatrix(bEnable);
}
void S3DRenderContext::SetCamera(const double* pMatrix, const double* pPosition) {
    m_pInner->SetCamera(pMatrix, pPosition);
}
void S3DRenderContext::GetCamera(double* pMatrix, double* pPosition) {
    m_pInner->GetCamera(pMatrix, pPosition);
}
bool S3DRenderContext::IsSphereInView(const double* pCenter, double rRadius) {
    return m_pInner->IsSphereInView(pCenter, rRadius);
}
bool S3DRenderContext::ProjectPoint(double* pScreen, const double* pPoint, double rLimit) {
    // Not handed to m_pInner: the work is done on this object, so an inner context's own
    // ProjectPoint is not called from here.
    return ProjectPointOfState(pScreen, pPoint, rLimit);
}
void S3DRenderContext::SetParallax(double rSeparation, double rConvergence, double rCenterShift) {
    m_pInner->SetParallax(rSeparation, rConvergence, rCenterShift);
}
double S3DRenderContext::GetParallax() {
    return m_pInner->GetParallax();
}
void S3DRenderContext::SetZClipRange(double rNear, double rFar) {
    m_pInner->SetZClipRange(rNear, rFar);
}
void S3DRenderContext::SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) {
    m_pInner->SetLightEntries(pEntries, nCount);
}
int S3DRenderContext::SetShadowMap(uint32_t nKey, MGLImageObject* pImage,
                                   const uint32_t* pParameter, MGLImageObject* pSecondImage) {
    // Both images are unwrapped without a failure text, so an image lacking an object reaches the
    // inner context as null, just like an image that was not given.
    return m_pInner->SetShadowMap(nKey, RenderContextImageObject(pImage, nullptr), pParameter,
                                  RenderContextImageObject(pSecondImage, nullptr));
}
void S3DRenderContext::SetFog(uint32_t rgbColor, double rStart, double rEnd) {
    m_pInner->SetFog(rgbColor, rStart, rEnd);
}
void S3DRenderContext::EnableFog(bool bEnable) {
    m_pInner->EnableFog(bEnable);
}
void S3DRenderContext::SetRayTracingParameter(const S3DRayTracingParameter& param) {
    m_pInner->SetRayTracingParameter(param);
}
void S3DRenderContext::SetEnvironmentMappingImage(MGLImageObject* pImage, uint32_t nFlags) {
    // As with the shadow map, null and an image without an object look the same to the inner
    // context, and neither is logged.
    m_pInner->SetEnvironmentMappingImage(RenderContextImageObject(pImage, nullptr), nFlags);
}
void S3DRenderContext::SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) {
    m_pInner->SetEnvironmentMappingMatrix(matrix);
}
void S3DRenderContext::GetRenderingCapacity(S3DRenderingCapacity* pCapacity) {
    m_pInner->GetRenderingCapacity(pCapacity);
}
int32_t S3DRenderContext::CurrentParallaxView() {
    return m_pInner->CurrentParallaxView();
}
int S3DRenderContext::SelectParallaxView(int32_t nView) {
    return m_pInner->SelectParallaxView(nView);
}
int S3DRenderContext::SetRenderingBufferSize(uint32_t nVertices) {
    return m_pInner->SetRenderingBufferSize(nVertices);
}
int S3DRenderContext::Begin3DRenderer(uint64_t nFlags) {
    return m_pInner->Begin3DRenderer(nFlags);
}
int S3DRenderContext::End3DRenderer(uint64_t nFlags) {
    return m_pInner->End3DRenderer(nFlags);
}
SSystem::SObject* S3DRenderContext::GetRenderDevice(uint32_t nFlags, uint32_t nReserved) {
    return m_pInner->GetRenderDevice(nFlags, nReserved);
}
int S3DRenderContext::SetRenderDevice(SSystem::SObject* pDevice, uint32_t nReserved1,
                                      uint32_t nReserved2) {
    return m_pInner->SetRenderDevice(pDevice, nReserved1, nReserved2);
}

// ---- geometry sink ----

void S3DRenderContext::SetShadingFlag(uint64_t nFlag) {
    m_pInner->SetShadingFlag(nFlag);
}
uint64_t S3DRenderContext::GetShadingFlag() {
    return m_pInner->GetShadingFlag();
}
int S3DRenderContext::SetCustomShader(SSystem::SObject* pShader) {
    return m_pInner->SetCustomShader(pShader);
}
SSystem::SObject* S3DRenderContext::GetCustomShader() {
    return m_pInner->GetCustomShader();
}
int S3DRenderContext::AddMatrixTransformation(const double* pMatrix, const double* pOffset,
                                              const S3DColorTransform* pColor,
                                              uint32_t nTransparency) {
    return m_pInner->AddMatrixTransformation(pMatrix, pOffset, pColor, nTransparency);
}
int S3DRenderContext::SetMatrixTransformation(const double* pMatrix, const double* pOffset,
                                              const S3DColorTransform* pColor,
                                              uint32_t nTransparency) {
    return m_pInner->SetMatrixTransformation(pMatrix, pOffset, pColor, nTransparency);
}
int S3DRenderContext::GetMatrixTransformation(double* pMatrix, double* pOffset,
                                              S3DColorTransform* pColor, uint32_t* pTransparency) {
    return m_pInner->GetMatrixTransformation(pMatrix, pOffset, pColor, pTransparency);
}
int S3DRenderContext::SetShaderParameter(const char16_t* pszName, uint32_t nType,
                                         const void* pValues, uint32_t nCount) {
    return m_pInner->SetShaderParameter(pszName, nType, pValues, nCount);
}
int S3DRenderContext::ClearShaderParameters() {
    return m_pInner->ClearShaderParameters();
}
void S3DRenderContext::SetOffsetBorderColor(uint32_t rgbColor) {
    m_pInner->SetOffsetBorderColor(rgbColor);
}
void S3DRenderContext::SetOffsetBorderCoefficient(float r1, float r2) {
    m_pInner->SetOffsetBorderCoefficient(r1, r2);
}
int S3DRenderContext::SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* pRecord,
                                         size_t nSize) {
    return m_pInner->SetOptionalFeature(nFeature, nArgument, pRecord, nSize);
}
int S3DRenderContext::GetOptionalFeature(uint32_t nFeature, uint32_t nArgument, void* pRecord,
                                         size_t nSize) {
    return m_pInner->GetOptionalFeature(nFeature, nArgument, pRecord, nSize);
}
int S3DRenderContext::AddIndexedTriangleList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    // Material and arrays go on as the caller's own pointers, neither copied nor checked here.
    // Which arrays may be null and how long they must live is therefore up to the inner context;
    // the same holds for the strip and primitive list calls below.
    return m_pInner->AddIndexedTriangleList(pMaterial, nPrimitiveFlags, nTriangles, nVertices,
                                            pPositions, pNormals, pTexCoords, pColors, pIndices);
}
int S3DRenderContext::AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                       uint32_t nTriangles, const S3DFloatVector4* pPositions,
                                       const S3DFloatVector4* pNormals, const float* pTexCoords,
                                       const S3DColorTransform* pColors) {
    return m_pInner->AddTriangleStrip(pMaterial, nPrimitiveFlags, nTriangles, pPositions, pNormals,
                                      pTexCoords, pColors);
}
int S3DRenderContext::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    return m_pInner->AddIndexedPrimitiveList(pMaterial, nPrimitiveFlags, nKind, nIndices, nVertices,
                                             pPositions, pNormals, pTexCoords, pColors, pIndices);
}
int S3DRenderContext::AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                      S3DVertexBufferInterface* pBuffer, uint32_t nFirstMesh,
                                      int32_t nMeshes, uint32_t nInstances,
                                      const float* pInstanceMatrices,
                                      const S3DColorTransform* pInstanceColors) {
    // The given buffer may itself be a front for another, so the inner context is passed what
    // GetRenderBuffer returns. A null buffer stays null and is left to the inner context to judge.
    S3DVertexBufferInterface* pInnerBuffer =
        pBuffer != nullptr ? pBuffer->GetRenderBuffer() : nullptr;
    return m_pInner->AddVertexBuffer(pMaterial, nPrimitiveFlags, pInnerBuffer, nFirstMesh, nMeshes,
                                     nInstances, pInstanceMatrices, pInstanceColors);
}
void S3DRenderContext::AttachObject(SSystem::SObject* pObject) {
    m_pInner->AttachObject(pObject);
}

int S3DRenderContext::AttachOpenGLContext(SSystem::SObject* pGLContext, uint32_t, uint32_t) {
    // The attacher is given the inner context, not the wrapper, since it has to recognise the
    // renderer that does the drawing. The two reserved words are ignored.
    return s3dAttachOpenGLContext(m_pInner, pGLContext);
}

// ---- factory ----

PFN_S3D_RENDER_CONTEXT_MAKER s3dSetRenderContextMaker(uint32_t nKind,
                                                      PFN_S3D_RENDER_CONTEXT_MAKER pfnMaker) {
    // Rejecting other kinds first also keeps the index below inside the two-slot table.
    if (nKind != s3dRenderContextBufferedSoftware && nKind != s3dRenderContextBufferedOpenGL) {
        return nullptr;
    }
    // Kind 2 maps to slot 0 and kind 3 to slot 1. The exchange is one atomic step, so the caller
    // gets exactly the maker it displaced and can put it back later. A null result does not by
    // itself mean refusal: the first install for kind 3 also returns null, as that slot starts
    // empty.
    return g_pfnRenderContextMaker[nKind - s3dRenderContextBufferedSoftware].exchange(pfnMaker);
}

namespace {
// Initialised as a constant, before any dynamic initialiser runs, so a back end may install its
// attacher from its own static set-up without the value being overwritten afterwards.
std::atomic<PFN_S3D_OPENGL_ATTACHER> g_pfnOpenGLAttacher{nullptr};
}  // namespace

PFN_S3D_OPENGL_ATTACHER s3dSetOpenGLContextAttacher(PFN_S3D_OPENGL_ATTACHER pfn) {
    // Passing null removes the attacher. The previous one is returned so that a temporary
    // replacement can be undone.
    return g_pfnOpenGLAttacher.exchange(pfn);
}

int s3dAttachOpenGLContext(S3DRenderContextInterface* pContext, SSystem::SObject* pGLContext) {
    // The OpenGL object is judged before the render context, so a null pGLContext gives 3 even
    // when pContext is null as well.
    if (pGLContext == nullptr) {
        return 3;
    }
    // Loaded once into a local, so the pointer tested is the one called even if another thread
    // swaps the hook in between.
    const PFN_S3D_OPENGL_ATTACHER pfn = g_pfnOpenGLAttacher.load();
    if (pfn == nullptr) {
        return 3;
    }
    // A null render context gives 1, the code for one that takes no OpenGL context, and the
    // attacher is not called. With a context present, the attacher's own result is returned
    // unchanged.
    return pContext != nullptr ? pfn(pContext, pGLContext) : 1;
}

S3DRenderContextInterface* CreateRenderContext(uint32_t nKind) {
    // Kinds 2 and 3 are tested by name and the rest drop to the standard context, so an unknown
    // kind such as 7 still gives a working software context.
    if (nKind == s3dRenderContextBufferedSoftware || nKind == s3dRenderContextBufferedOpenGL) {
        PFN_S3D_RENDER_CONTEXT_MAKER pfnMaker =
            g_pfnRenderContextMaker[nKind - s3dRenderContextBufferedSoftware].load();
        // There is no fallback to the standard context when the hook is empty or the maker fails;
        // the caller sees null and must test for it before wrapping the result in an
        // S3DRenderContext.
        return pfnMaker != nullptr ? pfnMaker() : nullptr;
    }
    // The bare context is returned, not a wrapper. A caller that wants forwarding can pass it to
    // S3DRenderContext with bOwn true, which hands over the duty to delete it.
    return new MGLStandardRenderContext();
}

}  // namespace MirelGL
