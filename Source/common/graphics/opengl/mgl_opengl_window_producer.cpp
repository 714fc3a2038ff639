// The OpenGL window producer: the software producer's images, letterbox
// and presenter, drawn with the direct OpenGL renderer.
#include "common/graphics/opengl/mgl_opengl_window_producer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/system/s_system_info.h"
#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "platform/thread/thread_local_slot.h"

namespace MirelGL {

// Draws a window's paint passes with OpenGL when a context can be had, and passes them to the
// software base class when not. BeginRender tries to create the context and renderer; each Begin
// call then makes the context current, attaches a target image and returns the renderer as the
// paint context, and the matching End call reads the pixels back into that image. The choice made
// at Begin is kept in a flag so that End takes the same path. Context and renderer live and die
// together, and end with the window or the producer. A process-wide setting or QGX_RENDERER
// decides which producer new windows get.
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLWindowProducer, "MGLOpenGLWindowProducer",
                      MGLZavraQGX3WindowProducer)

namespace {

// -1: not chosen yet (QGX_RENDERER decides at the first window).
std::atomic<int32_t> g_nWindowRendererChoice{-1};

// The static_cast first moves the pointer to the S3DRenderContextInterface part, and the
// reinterpret_cast then only relabels that address. Code turning it back into a renderer has to go
// through the same base.
MGLRenderContext* OpenGLProducerContextOf(S3DOpenGLDirectlyRenderer* pRenderer) {
    return reinterpret_cast<MGLRenderContext*>(static_cast<S3DRenderContextInterface*>(pRenderer));
}

}  // namespace

// Names must match exactly, case included. On false, *pRenderer is untouched; null counts as
// unknown, which covers an unset environment variable.
bool mglParseWindowRenderer(const char* pszName, MGLWindowRenderer* pRenderer) {
    if (pszName == nullptr) {
        return false;
    }
    if (std::strcmp(pszName, "software") == 0) {
        *pRenderer = MGLWindowRenderer::software;
        return true;
    }
    if (std::strcmp(pszName, "opengl") == 0 || std::strcmp(pszName, "gl") == 0) {
        *pRenderer = MGLWindowRenderer::opengl;
        return true;
    }
    return false;
}

void mglSetWindowRenderer(MGLWindowRenderer renderer) {
    // Takes effect for producers made afterwards; existing ones keep their kind.
    g_nWindowRendererChoice.store(int32_t(renderer));
}

void mglResetWindowRendererForTesting() {
    g_nWindowRendererChoice.store(-1);
}

MGLWindowRenderer mglGetWindowRenderer() {
    const int32_t nChoice = g_nWindowRendererChoice.load();
    if (nChoice >= 0) {
        return MGLWindowRenderer(nChoice);
    }
    // The result is not stored, so QGX_RENDERER is read again on each call until
    // mglSetWindowRenderer makes a choice. An unset or unknown name means software.
    MGLWindowRenderer renderer = MGLWindowRenderer::software;
    if (!mglParseWindowRenderer(std::getenv("QGX_RENDERER"), &renderer)) {
        renderer = MGLWindowRenderer::software;
    }
    return renderer;
}

MGLWindowViewProducer* mglNewWindowProducer() {
    if (mglGetWindowRenderer() == MGLWindowRenderer::opengl) {
        return new MGLOpenGLWindowProducer;
    }
    return new MGLZavraQGX3WindowProducer;
}

MGLOpenGLWindowProducer::~MGLOpenGLWindowProducer() {
    EndOpenGL();
}

uint32_t MGLOpenGLWindowProducer::GetProducerFlags() {
    return 0;  // frames on the window's thread, where the context is current
}

// Can be called at each frame: an existing context returns at once, and a failure is remembered so
// that creation is not tried again until the window is destroyed.
bool MGLOpenGLWindowProducer::PrepareOpenGL() {
    if (m_pContext != nullptr) {
        return true;
    }
    if (m_bFailed) {
        return false;
    }
    auto* pContext = new MGLOpenGLContext;
    MGLOpenGLContextParams params;  // off screen: frame buffers only
    params.nStencilBits = 0;
    if (pContext->Create(params) != 0) {
        m_strError = pContext->GetError();
        delete pContext;
    } else if (!g_mglglSwitch.bFrameBuffer) {
        m_strError = "the OpenGL driver has no frame-buffer objects";
        delete pContext;
    } else {
        // From here on a non-null m_pContext goes with a renderer, which the paint methods rely on
        // when they dereference it. The thread is recorded because OpenGLReady makes the context
        // current only there.
        SetContext(pContext);
        m_nContextThread = Platform::GetCurrentThreadId();
        m_pOpenGLRenderer = new S3DOpenGLDirectlyRenderer;
        // glGetString may return null, hence the fallback in the message.
        const char* pszRenderer = reinterpret_cast<const char*>(g_mglgl.glGetString(GL_RENDERER));
        vslDebugPrintf("OpenGL window producer: %s, OpenGL %d.%d\n",
                       pszRenderer != nullptr ? pszRenderer : "?", m_pContext->m_nMajorVersion,
                       m_pContext->m_nMinorVersion);
        return true;
    }
    m_bFailed = true;
    vslDebugPrintf("OpenGL window producer: no OpenGL context (%s); the software renderer draws\n",
                   m_strError.c_str());
    return false;
}

bool MGLOpenGLWindowProducer::OpenGLReady() {
    if (m_pContext == nullptr) {
        return false;
    }
    if (m_pContext->IsCurrent()) {
        return true;
    }
    // On another thread this gives false without touching the context, and the pass is drawn in
    // software.
    return Platform::GetCurrentThreadId() == m_nContextThread && m_pContext->MakeCurrent();
}

void MGLOpenGLWindowProducer::EndOpenGL() {
    if (m_pContext == nullptr) {
        return;
    }
    // The renderer's and the images' GL objects go while the context is
    // current here when it can be; the context drops whatever is left.
    OpenGLReady();
    delete m_pOpenGLRenderer;
    m_pOpenGLRenderer = nullptr;
    // SetContext(nullptr) runs before the delete so that the producer no longer refers to the
    // context while it is being destroyed; the local pointer keeps it reachable.
    MGLOpenGLContext* pContext = m_pContext;
    SetContext(nullptr);
    delete pContext;
    m_nContextThread = 0;
}

void MGLOpenGLWindowProducer::OnWindowDestroyed(MGLGenericWindow* pWindow) {
    MGLZavraQGX3WindowProducer::OnWindowDestroyed(pWindow);
    // The window's thread is ending its window: the context goes with it,
    // and a window made again starts a new one at its first frame.
    EndOpenGL();
    // Clearing the flag lets a window made again try OpenGL afresh after an earlier failure.
    m_bFailed = false;
}

int MGLOpenGLWindowProducer::BeginRender(MGLGenericWindow* pWindow) {
    // The result can be ignored: without a context, OpenGLReady fails in the Begin calls and the
    // base class draws.
    PrepareOpenGL();
    return MGLZavraQGX3WindowProducer::BeginRender(pWindow);
}

S3DRenderDevice* MGLOpenGLWindowProducer::GetRenderDevice() {
    return GetContext();
}

namespace {
// pViewPort points into the caller's clip, which must stay alive as long as the pointer is used. A
// null pClip leaves it null, so no viewport is given.
void OpenGLProducerViewPort(const MGLWindowRect* pClip, MGLRect& clip, const MGLRect*& pViewPort) {
    pViewPort = nullptr;
    if (pClip != nullptr) {
        clip = MGLRect{pClip->x, pClip->y, pClip->w, pClip->h};
        pViewPort = &clip;
    }
}
}  // namespace

MGLRenderContext* MGLOpenGLWindowProducer::BeginPaint(MGLGenericWindow* pWindow, uint32_t nFlags,
                                                      const MGLWindowRect* pClip, MGLImageObject* p,
                                                      MGLImageObject* q, MGLImageObject* p2,
                                                      MGLImageObject* q2) {
    // Decided once for the pass. EndPaint reads the flag instead of asking again, so a base
    // BeginPaint is matched by a base EndPaint even if the context's state changes in between.
    m_bPaintOpenGL = OpenGLReady();
    if (!m_bPaintOpenGL) {
        // A plain tally with no other data depending on it, so relaxed order is enough.
        m_nSoftwarePasses.fetch_add(1, std::memory_order_relaxed);
        return MGLZavraQGX3WindowProducer::BeginPaint(pWindow, nFlags, pClip, p, q, p2, q2);
    }
    m_nOpenGLPasses.fetch_add(1, std::memory_order_relaxed);
    MGLRect clip{};
    const MGLRect* pViewPort = nullptr;
    OpenGLProducerViewPort(pClip, clip, pViewPort);
    S3DOpenGLDirectlyRenderer& r = *m_pOpenGLRenderer;
    // p2 is looked at before p: when given, it is the target and view 1 is selected. Other targets
    // use view 0, set explicitly because the renderer is kept between passes.
    if (p2 != nullptr) {
        r.AttachTargetImage(p2, q2, pViewPort);
        r.ResetTransformation();
        r.SelectParallaxView(1);
        return OpenGLProducerContextOf(&r);
    }
    if (p != nullptr) {
        r.AttachTargetImage(p, q, pViewPort);
    } else {
        r.AttachTargetImage(&m_imgDisplay, m_fDepth ? &m_imgDisplayDepth : nullptr, pViewPort);
    }
    r.ResetTransformation();
    r.SelectParallaxView(0);
    return OpenGLProducerContextOf(&r);
}

void MGLOpenGLWindowProducer::EndPaint(MGLGenericWindow* pWindow, MGLRenderContext* pContext,
                                       uint32_t nFlags) {
    if (!m_bPaintOpenGL) {
        MGLZavraQGX3WindowProducer::EndPaint(pWindow, pContext, nFlags);
        return;
    }
    m_bPaintOpenGL = false;
    S3DOpenGLDirectlyRenderer& r = *m_pOpenGLRenderer;
    // Finish reads what was drawn back into the target image.
    r.Finish();
    r.DetachTargetImage();
    // At equal sizes there is no scaling to do, and the client image is left alone.
    if (m_sizeDisplay.w == m_sizeClient.w && m_sizeDisplay.h == m_sizeClient.h) {
        return;
    }
    // The display image scaled into the client image with the view
    // transform, from the display image's texture.
    MGLWindowTransform t;
    GetViewTransform(t);
    MGLAffine affine(static_cast<float>(t.m11), static_cast<float>(t.m12),
                     static_cast<float>(t.m21), static_cast<float>(t.m22), static_cast<float>(t.dx),
                     static_cast<float>(t.dy));
    // A failed attach leaves nothing to finish or detach, so the scaling is skipped.
    if (r.AttachTargetImage(&m_imgClient, nullptr, nullptr) != 0) {
        return;
    }
    MGLPaintParam param{};
    param.nTransparency = 0;
    param.pAffine = &affine;
    r.DrawImage(param, &m_imgDisplay, nullptr);
    r.Finish();
    r.DetachTargetImage();
}

MGLRenderContext* MGLOpenGLWindowProducer::BeginDirectPaint(
    MGLGenericWindow* pWindow, uint32_t nFlags, const MGLWindowRect* pClip, MGLImageObject* p,
    MGLImageObject* q, MGLImageObject* p2, MGLImageObject* q2) {
    // Kept apart from m_bPaintOpenGL, so the two kinds of pass do not disturb each other's choice.
    m_bDirectOpenGL = OpenGLReady();
    if (!m_bDirectOpenGL) {
        m_nSoftwarePasses.fetch_add(1, std::memory_order_relaxed);
        return MGLZavraQGX3WindowProducer::BeginDirectPaint(pWindow, nFlags, pClip, p, q, p2, q2);
    }
    m_nOpenGLPasses.fetch_add(1, std::memory_order_relaxed);
    MGLRect clip{};
    const MGLRect* pViewPort = nullptr;
    OpenGLProducerViewPort(pClip, clip, pViewPort);
    S3DOpenGLDirectlyRenderer& r = *m_pOpenGLRenderer;
    if (p != nullptr) {
        // With equal sizes the direct pass draws into the display image, the default target of
        // BeginPaint; otherwise it goes straight to the client image, unscaled.
        r.AttachTargetImage(p, q, pViewPort);
    } else if (m_sizeDisplay.w == m_sizeClient.w && m_sizeDisplay.h == m_sizeClient.h) {
        // Depth only once the window asked for it: a depth texture read
        // back every frame would cost as much as the colour.
        r.AttachTargetImage(&m_imgDisplay, m_fDepth ? &m_imgDisplayDepth : nullptr, pViewPort);
    } else {
        r.AttachTargetImage(&m_imgClient, m_fDepth ? &m_imgClientDepth : nullptr, pViewPort);
        // The client depth is cleared once per request: the flag drops here and EndDirectPaint
        // raises it again when depth is in use.
        if (m_fDepth && m_fClearDepth) {
            r.FillClearTarget(0, 2);  // the depth image only
            m_fClearDepth = 0;
        }
    }
    r.ResetTransformation();
    return OpenGLProducerContextOf(&r);
}

void MGLOpenGLWindowProducer::EndDirectPaint(MGLGenericWindow* pWindow, MGLRenderContext* pContext,
                                             uint32_t nFlags) {
    if (!m_bDirectOpenGL) {
        MGLZavraQGX3WindowProducer::EndDirectPaint(pWindow, pContext, nFlags);
        return;
    }
    m_bDirectOpenGL = false;
    S3DOpenGLDirectlyRenderer& r = *m_pOpenGLRenderer;
    // The renderer does not tell whether depth was written: with depth, the
    // next direct pass over the client image clears it.
    m_fClearDepth = m_fDepth;
    // Finish has to come before the detach, while the target that receives the pixels is still
    // attached.
    r.Finish();
    r.DetachTargetImage();
}

}  // namespace MirelGL
