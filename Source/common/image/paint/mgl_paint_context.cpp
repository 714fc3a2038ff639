// The paint context facade over an owned paint buffer.
#include "common/image/paint/mgl_paint_context.h"

#include "common/image/paint/mgl_paint_buffer.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

// Painting calls pass straight through to one inner context created with the object, so
// transformation stack, flags and viewport live there and nothing is cached here. The facade's own
// state is the pair of image interfaces last given to AttachTargetImage. The inner context
// receives the objects those interfaces resolve to, while the target getters hand the caller's own
// interfaces back until DetachTargetImage forgets them. Sources are resolved anew on each draw
// call. Type queries also fall through to the inner context, so the two can look like one object.
VSLRuntimeClass MGLPaintContext::m_RuntimeClass = {
    "MGLPaintContext", &MGLPaintContextInterface::m_RuntimeClass, nullptr};

const VSLRuntimeClass* MGLPaintContext::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* MGLPaintContext::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// Records are compared by address. True may describe the inner context rather than this object, so
// a caller should get its pointer from DynamicCast instead of casting this one directly.
bool MGLPaintContext::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (pClass == &m_RuntimeClass || pClass == &MGLPaintContextInterface::m_RuntimeClass ||
        pClass == &SSystem::SObject::m_RuntimeClass || pClass == &VSLObject::m_RuntimeClass) {
        return true;
    }
    return m_pContext != nullptr && m_pContext->IsKindOf(pClass);
}

void* MGLPaintContext::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass)
        return this;
    if (pClass == &MGLPaintContextInterface::m_RuntimeClass) {
        // The cast to the base must come before the conversion to void*, because the caller turns
        // the void* back into exactly the class it asked for.
        return static_cast<MGLPaintContextInterface*>(this);
    }
    if (pClass == &SSystem::SObject::m_RuntimeClass)
        return static_cast<SSystem::SObject*>(this);
    if (pClass == &VSLObject::m_RuntimeClass)
        return static_cast<VSLObject*>(this);
    // A class known only to the inner context yields a pointer into that context, which dies with
    // this facade.
    return m_pContext != nullptr ? m_pContext->DynamicCast(pClass) : nullptr;
}

MGLPaintContext::MGLPaintContext() : m_pContext(new MGLPaintBuffer), m_fOwned(true) {}

MGLPaintContext::~MGLPaintContext() {
    // The attached target and depth interfaces are borrowed and are not deleted here.
    if (m_fOwned)
        delete m_pContext;
    m_pContext = nullptr;
    m_imgTarget.SetImageObject(nullptr, false);
    m_imgZBuffer.SetImageObject(nullptr, false);
}

MGLImageObject* MGLPaintContext::GetTargetImage() {
    if (m_pTarget != nullptr)
        return m_pTarget;
    // With no interface remembered, the inner context's image is wrapped in a member. Each such
    // call re-points the same wrapper, so an earlier result changes with it and lasts no longer
    // than this context.
    m_imgTarget.SetImageObject(m_pContext->GetTargetImage(), false);
    return &m_imgTarget;
}

MGLImageObject* MGLPaintContext::GetTargetZBuffer() {
    if (m_pZBuffer != nullptr)
        return m_pZBuffer;
    m_imgZBuffer.SetImageObject(m_pContext->GetTargetZBuffer(), false);
    return &m_imgZBuffer;
}

int MGLPaintContext::GetViewPort(MGLRect* pViewPort) {
    return m_pContext->GetViewPort(pViewPort);
}

int MGLPaintContext::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                       const MGLRect* pViewPort) {
    // The interfaces are kept unresolved so the getters return the very pointers the caller
    // passed. They must outlive the attachment.
    m_pTarget = pTarget;
    m_pZBuffer = pZBuffer;
    MGLImageObject* pTargetObject = nullptr;
    MGLImageObject* pZBufferObject = nullptr;
    if (pTarget != nullptr) {
        pTargetObject = pTarget->GetImageObject();
        // A failed lookup is only logged. The null goes on to the inner context, whose result code
        // the caller receives.
        if (pTargetObject == nullptr) {
            vslDebugPrintf(
                "failed to GetImageObject for target at MGLPaintContext::AttachTargetImage\n");
        }
    }
    if (pZBuffer != nullptr) {
        pZBufferObject = pZBuffer->GetImageObject();
        if (pZBufferObject == nullptr) {
            vslDebugPrintf(
                "failed to GetImageObject for z buffer at MGLPaintContext::AttachTargetImage\n");
        }
    }
    return m_pContext->AttachTargetImage(pTargetObject, pZBufferObject, pViewPort);
}

int MGLPaintContext::DetachTargetImage() {
    // Once both are cleared, the getters fall back to what the inner context reports.
    m_pTarget = nullptr;
    m_pZBuffer = nullptr;
    return m_pContext->DetachTargetImage();
}

int MGLPaintContext::AddTransformation(const MGLAffine& a, uint32_t nTransparency) {
    return m_pContext->AddTransformation(a, nTransparency);
}

int MGLPaintContext::SetTransformation(const MGLAffine& a, uint32_t nTransparency) {
    return m_pContext->SetTransformation(a, nTransparency);
}

int MGLPaintContext::CurrentAffine(MGLAffine* pAffine) {
    return m_pContext->CurrentAffine(pAffine);
}

uint32_t MGLPaintContext::CurrentTransparency() {
    return m_pContext->CurrentTransparency();
}

int MGLPaintContext::PushTransformation() {
    return m_pContext->PushTransformation();
}

int MGLPaintContext::PopTransformation() {
    return m_pContext->PopTransformation();
}

int MGLPaintContext::ResetTransformation() {
    return m_pContext->ResetTransformation();
}

void MGLPaintContext::SetPaintFlags(uint64_t nFlags) {
    m_pContext->SetPaintFlags(nFlags);
}

uint64_t MGLPaintContext::GetPaintFlags() {
    return m_pContext->GetPaintFlags();
}

int MGLPaintContext::FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) {
    return m_pContext->FillClearTarget(argbColor, nClearFlags);
}

int MGLPaintContext::FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
                                   uint32_t argbColor, double z, uint32_t nFlags) {
    return m_pContext->FillRectangle(x, y, nWidth, nHeight, argbColor, z, nFlags);
}

int MGLPaintContext::FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor,
                                 double z, uint32_t nFlags) {
    return m_pContext->FillPolygon(pVertices, nCount, argbColor, z, nFlags);
}

// A null source passes quietly and an unresolvable one is logged, but both reach the inner context
// as null, which decides the result.
MGLImageObject* MGLPaintContext::ResolveSource(MGLImageObject* pSource) {
    if (pSource == nullptr)
        return nullptr;
    MGLImageObject* pObject = pSource->GetImageObject();
    if (pObject == nullptr) {
        vslDebugPrintf("failed to GetImageObjectat MGLPaintContext::DrawImage\n");
    }
    return pObject;
}

int MGLPaintContext::DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                               const MGLRect* pClip) {
    return m_pContext->DrawImage(param, ResolveSource(pSource), pClip);
}

int MGLPaintContext::DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                              uint32_t widthMesh, uint32_t heightMesh, const MGLPaintParam& param,
                              MGLImageObject* pSource, const MGLRect* pClip) {
    return m_pContext->DrawMesh(pDstMesh, pSrcMesh, widthMesh, heightMesh, param,
                                ResolveSource(pSource), pClip);
}

// The remembered target and depth interfaces stay in place here and in Finish, so painting can go
// on without attaching again.
int MGLPaintContext::Flush() {
    return m_pContext->Flush();
}

int MGLPaintContext::Finish() {
    return m_pContext->Finish();
}

}  // namespace MirelGL
