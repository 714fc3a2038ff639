// The view producer every engine window starts with: frames are rendered at
// the display size into images of its own, scaled into a client-size image
// (letterboxed) when the two sizes differ, and shown through the window
// service's presenter. MGLWindow is the window class that uses it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_buffer.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "common/graphics/window/mgl_window_view_producer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLStandardRenderContext;

class QGX_EXPORT MGLZavraQGX3WindowProducer : public MGLWindowViewProducer {
    VSL_DECLARE_DYNAMIC(MGLZavraQGX3WindowProducer)
public:
    MGLZavraQGX3WindowProducer() = default;
    ~MGLZavraQGX3WindowProducer() override;
    MGLZavraQGX3WindowProducer(const MGLZavraQGX3WindowProducer&) = delete;
    MGLZavraQGX3WindowProducer& operator=(const MGLZavraQGX3WindowProducer&) = delete;

    uint32_t GetProducerFlags() override;
    void OnDisplaySizeChanged(MGLGenericWindow* pWindow, const MGLWindowSize& size) override;
    void OnClientSizeChanged(MGLGenericWindow* pWindow, const MGLWindowSize& size) override;
    bool GetDisplaySize(MGLWindowSize& size) override;
    int SetLayeredWindow(MGLGenericWindow* pWindow, bool fLayered) override;
    int EnableZBuffer(bool fEnable) override;
    bool IsSupportedStereoDisplayMode(const char16_t* pwszMethod) override;
    int SetStereoDisplayMode(MGLGenericWindow* pWindow, const char16_t* pwszMethod,
                             uint64_t nParam) override;
    int BeginRender(MGLGenericWindow* pWindow) override;
    void EndRender(MGLGenericWindow* pWindow) override;
    void GetViewRect(MGLGenericWindow* pWindow, MGLWindowRect& rect) override;
    void GetViewTransform(MGLWindowTransform& t) override;
    void ClientFromView(MGLGenericWindow* pWindow, MGLWindowVector& v) override;
    void ViewFromClient(MGLGenericWindow* pWindow, MGLWindowVector& v) override;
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
    void Present(MGLGenericWindow* pWindow, bool fVSync, uint32_t nFlags) override;

    // The letterbox: the largest rectangle of the display's aspect ratio
    // centred in the client area.
    static MGLWindowRect LetterboxRect(const MGLWindowSize& display, const MGLWindowSize& client);
    // The image a present shows: the display image at equal sizes, else the
    // client image.
    MGLImage& ShownImage();
    // How many scaling passes ran (tests; read while the window's thread
    // paints).
    uint32_t GetScaleCount() const { return m_nScaleCount.load(std::memory_order_relaxed); }

    // The software 3D renderer every render context of the producer is
    // (made at the first paint, owned).
    MGLStandardRenderContext* m_pRenderer = nullptr;
    MGLStandardRenderContext& Renderer();
    MGLPaintBuffer m_paintBuffer;
    uint8_t m_fDepth = 0;
    uint8_t m_fClearDepth = 0;
    MGLWindowSize m_sizeDisplay, m_sizeClient;
    MGLWindowRect m_rectView;
    MGLImage m_imgDisplay, m_imgDisplayDepth;
    MGLImage m_imgClient, m_imgClientDepth;

private:
    void UpdateView();
    std::atomic<uint32_t> m_nScaleCount{0};
};

// The window class of the window sprite, the VM's window object and the
// script dialog window; it renders through the software producer unless the
// OpenGL producer was chosen.
class QGX_EXPORT MGLGenericWindowQGX3View : public MGLGenericWindow {
    VSL_DECLARE_DYNAMIC(MGLGenericWindowQGX3View)
public:
    explicit MGLGenericWindowQGX3View(MGLWindowViewProducer* pProducer)
        : MGLGenericWindow(pProducer) {}
};

// The producer a new window gets: the software producer, or the OpenGL
// producer when the program or QGX_RENDERER chose it (mglSetWindowRenderer,
// common/graphics/opengl/mgl_opengl_window_producer.h).
QGX_EXPORT MGLWindowViewProducer* mglNewWindowProducer();

class QGX_EXPORT MGLWindow : public MGLGenericWindowQGX3View {
    VSL_DECLARE_DYNAMIC(MGLWindow)
public:
    MGLWindow() : MGLGenericWindowQGX3View(mglNewWindowProducer()) {}
};

}  // namespace MirelGL
