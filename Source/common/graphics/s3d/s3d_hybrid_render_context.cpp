/*
 * Splits the calls of one frame between a secondary 2D paint context and the inherited 3D context,
 * m_pInner. Drawing and query methods test RoutesToPaint and forward to one side, while
 * transformations and paint flags are written to both. AttachTargetImage keeps the targets and the
 * clip, and Begin3DRenderer and End3DRenderer use that stored copy to move the targets between the
 * sides, so a caller attaches once per frame. The paint side gets images as they were passed in,
 * while Attach3D, DrawImage and DrawMesh give the 3D side the image objects under them.
 */
#include "common/graphics/s3d/s3d_hybrid_render_context.h"

#include "common/system/s_system_info.h"

namespace MirelGL {

namespace {

// The image object under an image; a missing one writes the message.
MGLImageObject* HybridImageObject(MGLImageObject* pImage, const char* pszFailure) {
    // A null image is a normal case, such as a frame without a z buffer, so it gives null with no
    // message. Only an image that has no object under it is logged.
    if (pImage == nullptr) {
        return nullptr;
    }
    MGLImageObject* pObject = pImage->GetImageObject();
    if (pObject == nullptr) {
        vslDebugPrintf("%s", pszFailure);
    }
    return pObject;
}

bool HybridOnDevice(MGLImageObject* pImage) {
    // A null image counts as not on the device, so attaching a null target leaves m_bDeviceTargets
    // false.
    return pImage != nullptr &&
           (pImage->GetBufferFlags() & S3DHybridRenderContext::kDeviceTargetFlag) != 0;
}

}  // namespace

VSLRuntimeClass S3DHybridRenderContext::m_RuntimeClass = {
    "S3DHybridRenderContext", &S3DRenderContext::m_RuntimeClass, nullptr};

const VSLRuntimeClass* S3DHybridRenderContext::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* S3DHybridRenderContext::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool S3DHybridRenderContext::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (pClass == &m_RuntimeClass || S3DRenderContext::IsKindOf(pClass)) {
        return true;
    }
    // The secondary context is asked last, so true can mean that it, and not this object, is of
    // the class. DynamicCast asks in the same order, which keeps the two answers in step.
    return m_pPaint != nullptr && m_pPaint->IsKindOf(pClass);
}

void* S3DHybridRenderContext::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (void* p = S3DRenderContext::DynamicCast(pClass)) {
        return p;
    }
    // The pointer may lead into the secondary context, which this object owns and deletes, so it
    // must not be kept longer than this object.
    return m_pPaint != nullptr ? m_pPaint->DynamicCast(pClass) : nullptr;
}

S3DHybridRenderContext::S3DHybridRenderContext() = default;

S3DHybridRenderContext::~S3DHybridRenderContext() {
    delete m_pPaint;
    m_pPaint = nullptr;
}

int S3DHybridRenderContext::SetSecondaryPaintContext(MGLPaintContextInterface* pContext) {
    // With a target already attached to the 3D side, a newly installed context would turn
    // RoutesToPaint to a side that never received that target.
    if (pContext == nullptr || m_pPaint != nullptr || m_pStoredTarget != nullptr) {
        return 1;
    }
    m_pPaint = pContext;
    return 0;
}

int S3DHybridRenderContext::Attach3D() {
    // Reads the stored targets, so they must be set before the call. A null z buffer passes
    // through as null, and the clip is handed over only if the caller gave one.
    MGLImageObject* pTarget = HybridImageObject(
        m_pStoredTarget,
        "failed to GetImageObject for target at MGLRenderContext::AttachTargetImage\n");
    MGLImageObject* pZBuffer = HybridImageObject(
        m_pStoredZBuffer,
        "failed to GetImageObject for z buffer at MGLRenderContext::AttachTargetImage\n");
    return m_pInner->AttachTargetImage(pTarget, pZBuffer, m_bClipGiven ? &m_clip : nullptr);
}

// ---- paint context ----

MGLImageObject* S3DHybridRenderContext::GetTargetImage() {
    // Returns the very pointer given to AttachTargetImage, whichever side holds the target at the
    // moment. The sides are asked only when nothing is stored.
    if (m_pStoredTarget != nullptr) {
        return m_pStoredTarget;
    }
    if (RoutesToPaint()) {
        MGLImageObject* p = m_pPaint->GetTargetImage();
        // The proxy is one member reused by each call, so a later call points an earlier result at
        // the new image object.
        m_targetProxy.SetImageObject(p != nullptr ? p->GetImageObject() : nullptr, false);
        return &m_targetProxy;
    }
    return S3DRenderContext::GetTargetImage();
}

MGLImageObject* S3DHybridRenderContext::GetTargetZBuffer() {
    if (m_pStoredZBuffer != nullptr) {
        return m_pStoredZBuffer;
    }
    if (RoutesToPaint()) {
        MGLImageObject* p = m_pPaint->GetTargetZBuffer();
        m_zBufferProxy.SetImageObject(p != nullptr ? p->GetImageObject() : nullptr, false);
        return &m_zBufferProxy;
    }
    return S3DRenderContext::GetTargetZBuffer();
}

int S3DHybridRenderContext::GetViewPort(MGLRect* pViewPort) {
    return RoutesToPaint() ? m_pPaint->GetViewPort(pViewPort)
                           : S3DRenderContext::GetViewPort(pViewPort);
}

int S3DHybridRenderContext::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                              const MGLRect* pViewPort) {
    // These fields come before the routing: RoutesToPaint reads m_bDeviceTargets, and Attach3D
    // reads the stored targets and the clip. The clip is copied because End3DRenderer needs it
    // again after this call has returned.
    m_pStoredTarget = pTarget;
    m_pStoredZBuffer = pZBuffer;
    m_bClipGiven = pViewPort != nullptr;
    m_clip = pViewPort != nullptr ? *pViewPort : MGLRect{0, 0, 0, 0};
    // Both images must be on the device. A device target with a z buffer that is not on the device
    // gives false, and the paint side then serves it.
    m_bDeviceTargets = HybridOnDevice(pTarget) && (pZBuffer == nullptr || HybridOnDevice(pZBuffer));
    if (RoutesToPaint()) {
        return m_pPaint->AttachTargetImage(pTarget, pZBuffer, pViewPort);
    }
    return Attach3D();
}

int S3DHybridRenderContext::DetachTargetImage() {
    m_pStoredTarget = nullptr;
    m_pStoredZBuffer = nullptr;
    m_bClipGiven = false;
    // m_bDeviceTargets keeps its value here, so outside a pass the detach goes to the side that
    // took the attach.
    return RoutesToPaint() ? m_pPaint->DetachTargetImage() : S3DRenderContext::DetachTargetImage();
}

int S3DHybridRenderContext::AddTransformation(const MGLAffine& a, uint32_t nTransparency) {
    // Both sides get the change, whichever is active, so the matrix is already in place when the
    // targets change sides. The returned code is the 3D side's.
    if (m_pPaint != nullptr) {
        m_pPaint->AddTransformation(a, nTransparency);
    }
    return S3DRenderContext::AddTransformation(a, nTransparency);
}

int S3DHybridRenderContext::SetTransformation(const MGLAffine& a, uint32_t nTransparency) {
    if (m_pPaint != nullptr) {
        m_pPaint->SetTransformation(a, nTransparency);
    }
    return S3DRenderContext::SetTransformation(a, nTransparency);
}

int S3DHybridRenderContext::PushTransformation() {
    // Push and pop are mirrored as well, so both stacks keep the same depth when a pass begins
    // between them.
    if (m_pPaint != nullptr) {
        m_pPaint->PushTransformation();
    }
    return S3DRenderContext::PushTransformation();
}

int S3DHybridRenderContext::PopTransformation() {
    if (m_pPaint != nullptr) {
        m_pPaint->PopTransformation();
    }
    return S3DRenderContext::PopTransformation();
}

int S3DHybridRenderContext::ResetTransformation() {
    if (m_pPaint != nullptr) {
        m_pPaint->ResetTransformation();
    }
    return S3DRenderContext::ResetTransformation();
}

void S3DHybridRenderContext::SetPaintFlags(uint64_t nFlags) {
    if (m_pPaint != nullptr) {
        m_pPaint->SetPaintFlags(nFlags);
    }
    S3DRenderContext::SetPaintFlags(nFlags);
}

uint64_t S3DHybridRenderContext::GetPaintFlags() {
    return RoutesToPaint() ? m_pPaint->GetPaintFlags() : S3DRenderContext::GetPaintFlags();
}

int S3DHybridRenderContext::FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) {
    return RoutesToPaint() ? m_pPaint->FillClearTarget(argbColor, nClearFlags)
                           : S3DRenderContext::FillClearTarget(argbColor, nClearFlags);
}

int S3DHybridRenderContext::FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
                                          uint32_t argbColor, double z, uint32_t nFlags) {
    return RoutesToPaint()
               ? m_pPaint->FillRectangle(x, y, nWidth, nHeight, argbColor, z, nFlags)
               : S3DRenderContext::FillRectangle(x, y, nWidth, nHeight, argbColor, z, nFlags);
}

int S3DHybridRenderContext::FillPolygon(const MGLVector2D* pVertices, uint32_t nCount,
                                        uint32_t argbColor, double z, uint32_t nFlags) {
    return RoutesToPaint() ? m_pPaint->FillPolygon(pVertices, nCount, argbColor, z, nFlags)
                           : S3DRenderContext::FillPolygon(pVertices, nCount, argbColor, z, nFlags);
}

int S3DHybridRenderContext::DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                                      const MGLRect* pClip) {
    if (RoutesToPaint()) {
        return m_pPaint->DrawImage(param, pSource, pClip);
    }
    // The 3D context takes the image object and not the image, so a null source or one without an
    // object ends here with 1.
    MGLImageObject* pObject = pSource != nullptr ? pSource->GetImageObject() : nullptr;
    if (pObject == nullptr) {
        vslDebugPrintf("failed to GetImageObject at MGLRenderContext::DrawImage\n");
        return 1;
    }
    return m_pInner->DrawImage(param, pObject, pClip);
}

int S3DHybridRenderContext::DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                                     uint32_t widthMesh, uint32_t heightMesh,
                                     const MGLPaintParam& param, MGLImageObject* pSource,
                                     const MGLRect* pClip) {
    if (RoutesToPaint()) {
        return m_pPaint->DrawMesh(pDstMesh, pSrcMesh, widthMesh, heightMesh, param, pSource, pClip);
    }
    // A source without an image object does not end the call; null goes on to the 3D context.
    MGLImageObject* pObject =
        HybridImageObject(pSource, "failed to GetImageObjectat MGLRenderContext::DrawImage\n");
    return m_pInner->DrawMesh(pDstMesh, pSrcMesh, widthMesh, heightMesh, param, pObject, pClip);
}

int S3DHybridRenderContext::Flush() {
    return RoutesToPaint() ? m_pPaint->Flush() : S3DRenderContext::Flush();
}

int S3DHybridRenderContext::Finish() {
    return RoutesToPaint() ? m_pPaint->Finish() : S3DRenderContext::Finish();
}

// ---- render context ----

int S3DHybridRenderContext::Begin3DRenderer(uint64_t nFlags) {
    if (RoutesToPaint()) {
        // The order matters: the paint side finishes its 2D work while it still has the target,
        // then lets go, and only then does the 3D side attach. Without a paint context or with
        // device targets the 3D side already holds the targets, so nothing moves and m_b3DOpen
        // stays false.
        m_pPaint->Finish();
        m_pPaint->DetachTargetImage();
        m_b3DOpen = true;
        Attach3D();
    }
    return m_pInner->Begin3DRenderer(nFlags);
}

int S3DHybridRenderContext::End3DRenderer(uint64_t nFlags) {
    const int nResult = m_pInner->End3DRenderer(nFlags);
    // m_b3DOpen is true only if Begin3DRenderer moved the targets, so a pass that moved nothing
    // gives nothing back.
    if (m_b3DOpen && m_pPaint != nullptr && !m_bDeviceTargets) {
        // The mirror of Begin3DRenderer: the 3D side finishes and detaches before the paint side
        // attaches the same images with the same clip. The result returned is that of the pass,
        // not of this handover.
        m_pInner->Finish();
        m_pInner->DetachTargetImage();
        m_pPaint->AttachTargetImage(m_pStoredTarget, m_pStoredZBuffer,
                                    m_bClipGiven ? &m_clip : nullptr);
        m_b3DOpen = false;
    }
    return nResult;
}

}  // namespace MirelGL
