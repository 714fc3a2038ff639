// The OpenGL window producer: a window's frames drawn by the direct OpenGL
// renderer instead of the software 3D renderer. The producer makes an
// off-screen OpenGL context on the window's thread at its first frame,
// renders each pass into the textures of its display (and client) images
// through frame buffers, reads the finished pass back into those images and
// shows them exactly as the software producer does (letterbox, exterior,
// presenter), so it works on every window backend, headless included.
//
// Frames are rendered on the window's thread only (producer flags 0), where
// the context is current. A pass asked for on another thread (a render
// context taken outside a frame), and every pass of a window whose context
// could not be made, is drawn by the software renderer into the same images.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/graphics/window/mgl_zavra_window_producer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLOpenGLContext;
class S3DOpenGLDirectlyRenderer;

class QGX_EXPORT MGLOpenGLWindowProducer : public MGLZavraQGX3WindowProducer {
    VSL_DECLARE_DYNAMIC(MGLOpenGLWindowProducer)
public:
    MGLOpenGLWindowProducer() = default;
    // Ends the renderer and the context (made current on this thread when
    // it is the context's own).
    ~MGLOpenGLWindowProducer() override;
    MGLOpenGLWindowProducer(const MGLOpenGLWindowProducer&) = delete;
    MGLOpenGLWindowProducer& operator=(const MGLOpenGLWindowProducer&) = delete;

    uint32_t GetProducerFlags() override;
    void OnWindowDestroyed(MGLGenericWindow* pWindow) override;
    int BeginRender(MGLGenericWindow* pWindow) override;
    MGLRenderContext* BeginPaint(MGLGenericWindow* pWindow, uint32_t nFlags,
                                 const MGLWindowRect* pClip, MGLImageObject* p, MGLImageObject* q,
                                 MGLImageObject* p2, MGLImageObject* q2) override;
    void EndPaint(MGLGenericWindow* pWindow, MGLRenderContext* pContext, uint32_t nFlags) override;
    MGLRenderContext* BeginDirectPaint(MGLGenericWindow* pWindow, uint32_t nFlags,
                                       const MGLWindowRect* pClip, MGLImageObject* p,
                                       MGLImageObject* q, MGLImageObject* p2,
                                       MGLImageObject* q2) override;
    void EndDirectPaint(MGLGenericWindow* pWindow, MGLRenderContext* pContext,
                        uint32_t nFlags) override;
    // The OpenGL context once made (its frames enclose the window's frames
    // and its statistics join the window's report); null before the first
    // frame and when it could not be made.
    S3DRenderDevice* GetRenderDevice() override;

    // Makes the context and the renderer on the calling thread unless they
    // exist or failed before; true when they exist. BeginRender calls it.
    bool PrepareOpenGL();
    // Any thread may ask while the window's thread makes or ends the context.
    MGLOpenGLContext* GetContext() const {
        return std::atomic_ref<MGLOpenGLContext*>(const_cast<MGLOpenGLContext*&>(m_pContext))
            .load(std::memory_order_acquire);
    }
    // Why the context could not be made (empty when it was, or not yet tried).
    const std::string& GetOpenGLError() const { return m_strError; }
    // Passes drawn with OpenGL and with the software renderer (tests; read
    // while the window's thread paints).
    uint32_t GetOpenGLPassCount() const { return m_nOpenGLPasses.load(std::memory_order_relaxed); }
    uint32_t GetSoftwarePassCount() const {
        return m_nSoftwarePasses.load(std::memory_order_relaxed);
    }

private:
    // True when the context is current on the calling thread (made current
    // again on its own thread when another context took the thread).
    bool OpenGLReady();
    void EndOpenGL();
    // Sets the context on the window's thread (GetContext may read it meanwhile).
    void SetContext(MGLOpenGLContext* pContext) {
        std::atomic_ref<MGLOpenGLContext*>(m_pContext).store(pContext, std::memory_order_release);
    }

    MGLOpenGLContext* m_pContext = nullptr;
    S3DOpenGLDirectlyRenderer* m_pOpenGLRenderer = nullptr;
    uint32_t m_nContextThread = 0;
    bool m_bFailed = false;
    bool m_bPaintOpenGL = false;
    bool m_bDirectOpenGL = false;
    std::string m_strError;
    std::atomic<uint32_t> m_nOpenGLPasses{0};
    std::atomic<uint32_t> m_nSoftwarePasses{0};
};

// Which producer the windows made from now on get (MGLWindow and the classes
// derived from it): the software producer, or the OpenGL producer.
enum class MGLWindowRenderer : uint32_t { software = 0, opengl = 1 };
// Until a program chooses, the environment variable QGX_RENDERER does:
// "opengl" (or "gl") for the OpenGL producer, anything else (or nothing)
// for the software one.
QGX_EXPORT void mglSetWindowRenderer(MGLWindowRenderer renderer);
QGX_EXPORT MGLWindowRenderer mglGetWindowRenderer();
// The name's renderer: "software" or "opengl" ("gl"); false for another name.
QGX_EXPORT bool mglParseWindowRenderer(const char* pszName, MGLWindowRenderer* pRenderer);
// Tests: forgets the program's choice (QGX_RENDERER decides again).
QGX_EXPORT void mglResetWindowRendererForTesting();

}  // namespace MirelGL
