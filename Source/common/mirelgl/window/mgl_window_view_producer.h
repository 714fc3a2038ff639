// What the generic window asks of its view producer: the operations that
// the view framework's producers implement. Every operation has a default
// that leaves the window to do its own work, so a window without a producer
// and one with this base behave alike.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/mirelgl/window/mgl_abstract_window.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLGenericWindow;

class QGX_EXPORT MGLWindowViewProducer : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLWindowViewProducer)
public:
    // Producer flags: bit 0, frames may be rendered outside the UI thread.
    enum : uint32_t { producerRenderAnyThread = 1 };

    MGLWindowViewProducer() = default;
    ~MGLWindowViewProducer() override = default;

    virtual uint32_t GetProducerFlags();
    virtual void OnWindowCreated(MGLGenericWindow* pWindow);
    virtual void OnWindowDestroyed(MGLGenericWindow* pWindow);
    virtual void OnWindowMoved(MGLGenericWindow* pWindow);
    virtual void OnDisplaySizeChanged(MGLGenericWindow* pWindow, const MGLWindowSize& size);
    virtual void OnClientSizeChanged(MGLGenericWindow* pWindow, const MGLWindowSize& size);
    // False: the display size of the window is used.
    virtual bool GetDisplaySize(MGLWindowSize& size);
    // True: the producer shows the frames at full screen itself.
    virtual bool EnterFullScreen(MGLGenericWindow* pWindow, int32_t nBitsPerPixel,
                                 int32_t nFrequency, bool fChangePhysicalMode,
                                 const char16_t* pwszMonitor);
    virtual void LeaveFullScreen(MGLGenericWindow* pWindow);
    // 0 when the producer takes the layered window.
    virtual int SetLayeredWindow(MGLGenericWindow* pWindow, bool fLayered);
    virtual int EnableZBuffer(bool fEnable);
    virtual bool IsSupportedStereoDisplayMode(const char16_t* pwszMethod);
    virtual int BeginRender(MGLGenericWindow* pWindow);
    virtual void EndRender(MGLGenericWindow* pWindow);
    // Where the display image is shown in the client area, and the render
    // rectangle (false: the client rectangle).
    virtual void GetViewRect(MGLGenericWindow* pWindow, MGLWindowRect& rect);
    virtual bool GetRenderRect(MGLGenericWindow* pWindow, MGLWindowRect& rect);
    virtual void ClientFromView(MGLGenericWindow* pWindow, MGLWindowVector& v);
    virtual void ViewFromClient(MGLGenericWindow* pWindow, MGLWindowVector& v);
    // Renders and presents the frame a paint message asks for.
    virtual void PaintWindow(MGLGenericWindow* pWindow);
    virtual VSLObject* GetDevice();
};

}  // namespace MirelGL
