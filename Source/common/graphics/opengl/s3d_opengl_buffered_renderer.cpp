// The buffered OpenGL renderer: records on any thread, replays on the
// context's thread.
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"

#include <cstring>

#include "common/graphics/opengl/mgl_opengl_context.h"

// Lets drawing be recorded on one thread and replayed into an inner direct renderer on the thread
// where the OpenGL context is current. Finish joins the two: it flushes the recording and posts a
// FlushProcedure to the context, which calls RunFlush to replay the frames. Setters store their
// values in the base class and then go through Forward, which either applies them to the direct
// renderer at once or drops this renderer's claim on the context. That claim is the context's
// current-renderer record: while it names this object, RunFlush skips copying targets and
// parameters, so a setting that bypassed Forward would be missing from the replay.
VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DOpenGLBufferedRenderer, "S3DOpenGLBufferedRenderer",
                      MirelGL::S3DRenderBufferedContext)

namespace MirelGL {

S3DRenderContextInterface* s3dMakeOpenGLBufferedRenderer() {
    MGLOpenGLContext* pContext = MGLOpenGLContext::GetFirstContext();
    return pContext != nullptr ? new S3DOpenGLBufferedRenderer(pContext) : nullptr;
}

int s3dAttachOpenGLContextToRenderer(S3DRenderContextInterface* pRenderer,
                                     SSystem::SObject* pGLContext) {
    // The context is checked before the renderer, so an object of the wrong kind gives 3 even when
    // the renderer could not have taken a context anyway.
    auto* pContext = vslDynamicCast<MGLOpenGLContext>(pGLContext);
    if (pContext == nullptr) {
        return 3;
    }
    auto* pBuffered = vslDynamicCast<S3DOpenGLBufferedRenderer>(pRenderer);
    if (pBuffered == nullptr) {
        return 1;
    }
    pBuffered->AttachContext(pContext);
    return 0;
}

void S3DOpenGLBufferedRenderer::AttachContext(MGLOpenGLContext* pContext) {
    // Attaching the same context again keeps the recording and the current-renderer record, which
    // avoids a needless flush and a full copy of the parameters.
    if (pContext == m_context.Get()) {
        return;
    }
    // What was recorded for the old context is replayed there first.
    if (m_context.Get() != nullptr) {
        Flush();
        // The old context must stop naming this renderer before the reference moves on. Otherwise
        // a later return to it would find the record still matching, and RunFlush would skip the
        // attach and copy although the settings may have changed meanwhile.
        if (MGLOpenGLContext* pOld = m_context.Get();
            pOld != nullptr && pOld->GetCurrentRenderer() == Self()) {
            pOld->SetCurrentRenderer(nullptr);
        }
    }
    // A null context leaves the reference empty, and ContextForFlush then falls back to the first
    // listed context.
    m_context.Detach();
    if (pContext != nullptr) {
        m_context.SetObject(pContext);
    }
}

uint32_t S3DOpenGLBufferedRenderer::FlushProcedure::Run() {
    return uint32_t(m_pRenderer->RunFlush(m_bFinish));
}

S3DOpenGLBufferedRenderer::S3DOpenGLBufferedRenderer(MGLOpenGLContext* pContext) {
    if (pContext != nullptr) {
        m_context.SetObject(pContext);
    }
    // Sets the flag on the recording side only; RunFlush passes it to the direct renderer when it
    // takes over the context.
    S3DRenderBufferedContext::SetShadingFlag(0x400);
}

S3DOpenGLBufferedRenderer::~S3DOpenGLBufferedRenderer() {
    if (MGLOpenGLContext* pContext = m_context.Get()) {
        // Clears the record so that the context does not go on naming this object as its current
        // renderer once it is gone.
        if (pContext->GetCurrentRenderer() == Self()) {
            pContext->SetCurrentRenderer(nullptr);
        }
    }
    m_context.Detach();
}

MGLOpenGLContext* S3DOpenGLBufferedRenderer::ContextForFlush() const {
    MGLOpenGLContext* pContext = m_context.Get();
    return pContext != nullptr ? pContext : MGLOpenGLContext::GetFirstContext();
}

// Looks only at the renderer's own context, not at the fallback of ContextForFlush. A renderer
// without its own context therefore never forwards, even right after a replay on the first listed
// context; its settings reach the direct renderer through the next full copy.
bool S3DOpenGLBufferedRenderer::IsForwarding() {
    MGLOpenGLContext* pContext = m_context.Get();
    return pContext != nullptr && pContext->GetCurrentRenderer() == Self() && pContext->IsCurrent();
}

void S3DOpenGLBufferedRenderer::ForgetCurrent() {
    // Uses the same choice of context as the replay, so the claim is also dropped on the first
    // listed context when this renderer has none of its own.
    MGLOpenGLContext* pContext = ContextForFlush();
    if (pContext != nullptr && pContext->GetCurrentRenderer() == Self()) {
        pContext->SetCurrentRenderer(nullptr);
    }
}

// ---- paint context ---------------------------------------------------------------------

int S3DOpenGLBufferedRenderer::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                                 const MGLRect* pViewPort) {
    const int n = S3DRenderParameterContext::AttachTargetImage(pTarget, pZBuffer, pViewPort);
    if (n != 0) {
        return n;
    }
    // The direct attach uses the stored members, as RunFlush does. Its failure is not returned
    // here but kept in m_nAttachResult, which the next replay reports. When the base class refuses
    // the target, the early return leaves the direct renderer and the record as they were.
    Forward([&] {
        m_nAttachResult = m_direct.AttachTargetImage(m_pTarget, m_pZBuffer, &m_rectViewPort);
        m_direct.Begin3DRenderer(0);
    });
    return 0;
}

int S3DOpenGLBufferedRenderer::DetachTargetImage() {
    // This has to come before the members below are cleared, because RunFlush may still need
    // m_pTarget or the view targets to attach before it replays what is waiting.
    if (m_direct.IsDrawnSinceFinish() || !IsQueueIdle()) {
        Finish();
    }
    S3DRenderParameterContext::DetachTargetImage();
    m_nAttachResult = 0;
    m_bViewTargets = false;
    m_pViewTarget[0] = m_pViewTarget[1] = nullptr;
    m_pViewZBuffer[0] = m_pViewZBuffer[1] = nullptr;
    m_arrayTargets.SetCount(0);
    Forward([&] { m_direct.DetachTargetImage(); });
    return 0;
}

void S3DOpenGLBufferedRenderer::SetPaintFlags(uint64_t nFlags) {
    S3DRenderParameterContext::SetPaintFlags(nFlags);
    Forward([&] { m_direct.SetPaintFlags(nFlags); });
}

int S3DOpenGLBufferedRenderer::Finish() {
    // Flushing first lets the idle test below take account of what was still being recorded.
    S3DRenderBufferedContext::Flush();
    if (!m_direct.IsDrawnSinceFinish() && IsQueueIdle()) {
        return 0;
    }
    MGLOpenGLContext* pContext = ContextForFlush();
    if (pContext == nullptr) {
        return 1;
    }
    // The procedure is a local object, so its address must not be used after this function
    // returns. The counter goes up before the post and so counts failed posts too.
    FlushProcedure procedure(this, true);
    ++m_nPosts;
    return pContext->PostProcedure(&procedure, 1);
}

// ---- render context ----------------------------------------------------------------------

int S3DOpenGLBufferedRenderer::SetTargetImageArray(MGLImageObject* const* pImages,
                                                   uint32_t nCount) {
    const int n = S3DRenderParameterContext::SetTargetImageArray(pImages, nCount);
    Forward([&] { m_direct.SetTargetImageArray(pImages, nCount); });
    return n;
}

int S3DOpenGLBufferedRenderer::SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                                                   double rDivisor) {
    // The comparison needs the old values, so it and the flush come before the base class
    // overwrites them. Setting an identical projection again does not split the recording.
    if (std::memcmp(&screen, &m_screen, sizeof screen) != 0 || rZoom != m_rZoom ||
        rDivisor != m_rDivisor) {
        S3DRenderBufferedContext::Flush();
    }
    const int n = S3DRenderParameterContext::SetProjectionScreen(screen, rZoom, rDivisor);
    Forward([&] { m_direct.SetProjectionScreen(screen, rZoom, rDivisor); });
    return n;
}

bool S3DOpenGLBufferedRenderer::GetPerspectiveMatrix(float* pMatrix) {
    return m_direct.GetPerspectiveMatrix(pMatrix);
}

void S3DOpenGLBufferedRenderer::SetCamera(const double* pMatrix, const double* pPosition) {
    if (pMatrix == nullptr || pPosition == nullptr) {
        return;
    }
    // The comparison is by bytes: 0.0 and -0.0 count as a change, which costs no more than an
    // extra flush. The caller's arrays must be at least as large as m_camera and m_cameraPosition.
    if (std::memcmp(pMatrix, m_camera, sizeof m_camera) != 0 ||
        std::memcmp(pPosition, m_cameraPosition, sizeof m_cameraPosition) != 0) {
        S3DRenderBufferedContext::Flush();
    }
    S3DRenderBufferedContext::SetCamera(pMatrix, pPosition);
    Forward([&] { m_direct.SetCamera(pMatrix, pPosition); });
}

void S3DOpenGLBufferedRenderer::SetParallax(double rSeparation, double rConvergence,
                                            double rCenterShift) {
    S3DRenderParameterContext::SetParallax(rSeparation, rConvergence, rCenterShift);
    Forward([&] { m_direct.SetParallax(rSeparation, rConvergence, rCenterShift); });
}

void S3DOpenGLBufferedRenderer::SetZClipRange(double rNear, double rFar) {
    S3DRenderParameterContext::SetZClipRange(rNear, rFar);
    Forward([&] { m_direct.SetZClipRange(rNear, rFar); });
}

void S3DOpenGLBufferedRenderer::SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) {
    S3DRenderParameterContext::SetLightEntries(pEntries, nCount);
    Forward([&] { m_direct.SetLightEntries(pEntries, nCount); });
}

int S3DOpenGLBufferedRenderer::SetShadowMap(uint32_t nKey, MGLImageObject* pImage,
                                            const uint32_t* pParameter,
                                            MGLImageObject* pSecondImage) {
    const int n = S3DRenderParameterContext::SetShadowMap(nKey, pImage, pParameter, pSecondImage);
    Forward([&] { m_direct.SetShadowMap(nKey, pImage, pParameter, pSecondImage); });
    return n;
}

void S3DOpenGLBufferedRenderer::SetFog(uint32_t rgbColor, double rStart, double rEnd) {
    S3DRenderParameterContext::SetFog(rgbColor, rStart, rEnd);
    Forward([&] { m_direct.SetFog(rgbColor, rStart, rEnd); });
}

void S3DOpenGLBufferedRenderer::EnableFog(bool bEnable) {
    S3DRenderParameterContext::EnableFog(bEnable);
    Forward([&] { m_direct.EnableFog(bEnable); });
}

void S3DOpenGLBufferedRenderer::SetRayTracingParameter(const S3DRayTracingParameter& param) {
    S3DRenderParameterContext::SetRayTracingParameter(param);
    Forward([&] { m_direct.SetRayTracingParameter(param); });
}

void S3DOpenGLBufferedRenderer::SetEnvironmentMappingImage(MGLImageObject* pImage,
                                                           uint32_t nFlags) {
    S3DRenderParameterContext::SetEnvironmentMappingImage(pImage, nFlags);
    Forward([&] { m_direct.SetEnvironmentMappingImage(pImage, nFlags); });
}

void S3DOpenGLBufferedRenderer::SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) {
    S3DRenderParameterContext::SetEnvironmentMappingMatrix(matrix);
    Forward([&] { m_direct.SetEnvironmentMappingMatrix(matrix); });
}

void S3DOpenGLBufferedRenderer::GetRenderingCapacity(S3DRenderingCapacity* pCapacity) {
    if (pCapacity == nullptr) {
        return;
    }
    m_direct.GetRenderingCapacity(pCapacity);
    uint32_t* w = reinterpret_cast<uint32_t*>(pCapacity);
    if (m_context.Get() == nullptr) {
        // No context of its own: only what holds without one.
        for (int i = 5; i < 10; ++i) {
            w[i] = 0;
        }
        // Must follow the loop, which also clears entry 7. Without an own context, entries 5 to 9
        // end as 0, 0, 8, 0, 0.
        w[7] = 8;
    }
    // Sets the two low bits with or without a context and keeps the others, so a value of 4
    // becomes 7.
    w[0] |= 3;
}

SSystem::SObject* S3DOpenGLBufferedRenderer::GetRenderDevice(uint32_t nFlags, uint32_t) {
    MGLOpenGLContext* pContext = m_context.Get();
    // Returns only the renderer's own context, never the fallback, so the result can be null for
    // other flags as well.
    if (nFlags == 1 && (pContext == nullptr || !pContext->IsCurrent())) {
        return nullptr;
    }
    return pContext;
}

int S3DOpenGLBufferedRenderer::SetRenderDevice(SSystem::SObject* pDevice, uint32_t, uint32_t) {
    auto* pContext = pDevice != nullptr ? vslDynamicCast<MGLOpenGLContext>(pDevice) : nullptr;
    if (pContext == nullptr) {
        return 3;
    }
    if (pContext != m_context.Get()) {
        // Has to run before the reference changes, since ForgetCurrent finds the context through
        // it and would otherwise look at the new one.
        ForgetCurrent();
        m_context.SetObject(pContext);
    }
    return 0;
}

int S3DOpenGLBufferedRenderer::SetOptionalFeature(uint32_t nFeature, uint32_t nArgument,
                                                  const void* pRecord, size_t nSize) {
    const int n = S3DRenderBufferedContext::SetOptionalFeature(nFeature, nArgument, pRecord, nSize);
    // A feature the buffered context refuses is not forwarded, and the claim on the context stays
    // as it was.
    if (n == 0) {
        Forward([&] { m_direct.SetOptionalFeature(nFeature, nArgument, pRecord, nSize); });
    }
    return n;
}

// ---- replay -------------------------------------------------------------------------------

int S3DOpenGLBufferedRenderer::RunFlush(bool bFinish) {
    MGLOpenGLContext* pContext = ContextForFlush();
    // Leaving here keeps the recorded frames, so a later replay can still draw them.
    if (pContext == nullptr || !pContext->IsCurrent()) {
        return 1;
    }
    if (pContext->GetCurrentRenderer() != Self()) {
        ++pContext->m_statistics.nRendererSwitches;
        // The direct renderer leaves its 3D block before shader, flag and targets are replaced,
        // and Begin3DRenderer follows once they and the parameters are in place.
        m_direct.Leave3DBlock();
        m_direct.SetCustomShader(GetCustomShader());
        m_direct.SetShadingFlag(GetShadingFlag());
        m_nAttachResult = 0;
        if (m_bViewTargets) {
            m_direct.SetViewTargets(m_pViewTarget, m_pViewZBuffer);
            // Any view number other than 1 selects slot 0, so views 0 and 2 share it. An empty
            // slot is not attached and leaves the result at 0.
            const int v = m_nView == 1 ? 1 : 0;
            if (m_pViewTarget[v] != nullptr) {
                m_nAttachResult = m_direct.AttachTargetImage(m_pViewTarget[v], m_pViewZBuffer[v],
                                                             &m_rectViewPort);
            }
        } else if (m_pTarget != nullptr) {
            m_nAttachResult = m_direct.AttachTargetImage(m_pTarget, m_pZBuffer, &m_rectViewPort);
        }
        m_direct.SetTargetImageArray(m_arrayTargets.GetData(), m_arrayTargets.GetLength());
        CopyParametersTo(&m_direct);
        m_direct.Begin3DRenderer(0);
        // Set last, and also after a failed attach. Later replays then skip this block, which is
        // why m_nAttachResult is a member: it keeps reporting the failure until a new attach or a
        // detach resets it.
        pContext->SetCurrentRenderer(Self());
    }
    RenderFramesTo(&m_direct);
    // Cleared only after the replay, so that the next one does not draw the same frames again.
    ClearFrames();
    const int nResult = bFinish ? m_direct.Finish() : m_direct.Flush();
    // A target that could not be attached (an incomplete frame buffer) got
    // nothing: the replay fails.
    return m_nAttachResult != 0 ? m_nAttachResult : nResult;
}

}  // namespace MirelGL
