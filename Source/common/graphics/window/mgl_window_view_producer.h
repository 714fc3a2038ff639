// What the generic window asks of its view producer: the operations that
// the view framework's producers implement. Every operation has a default
// that leaves the window to do its own work, so a window without a producer
// and one with this base behave alike.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLGenericWindow;
class MGLImageObject;
class S3DRenderDevice;

// A 2 x 3 affine map: x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy.
struct MGLWindowTransform {
    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
};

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
    // Display coordinates to client pixels (identity here).
    virtual void GetViewTransform(MGLWindowTransform& t);
    virtual void ClientFromView(MGLGenericWindow* pWindow, MGLWindowVector& v);
    virtual void ViewFromClient(MGLGenericWindow* pWindow, MGLWindowVector& v);
    // The render context of a frame's views (null: nothing to draw with),
    // into p and q, or the display images without them; p2 and q2 are the
    // second view's targets.
    virtual MGLRenderContext* BeginPaint(MGLGenericWindow* pWindow, uint32_t nFlags,
                                         const MGLWindowRect* pClip, MGLImageObject* p,
                                         MGLImageObject* q, MGLImageObject* p2, MGLImageObject* q2);
    virtual void EndPaint(MGLGenericWindow* pWindow, MGLRenderContext* pContext, uint32_t nFlags);
    // The render context for drawing over the whole client area.
    virtual MGLRenderContext* BeginDirectPaint(MGLGenericWindow* pWindow, uint32_t nFlags,
                                               const MGLWindowRect* pClip, MGLImageObject* p,
                                               MGLImageObject* q, MGLImageObject* p2,
                                               MGLImageObject* q2);
    virtual void EndDirectPaint(MGLGenericWindow* pWindow, MGLRenderContext* pContext,
                                uint32_t nFlags);
    // Shows the frame.
    virtual void Present(MGLGenericWindow* pWindow, bool fVSync, uint32_t nFlags);
    virtual int SetStereoDisplayMode(MGLGenericWindow* pWindow, const char16_t* pwszMethod,
                                     uint64_t nParam);
    virtual bool IsStereoView();
    // The device the producer renders with, whose begin-frame and end-frame
    // enclose every frame the window renders and whose statistics join the
    // window's frames-per-second report; null (the default) for none.
    virtual S3DRenderDevice* GetRenderDevice();

    // The inverse of a transform applied to a point (a singular map divides
    // by its determinant itself, as the transform's users expect).
    static void ApplyTransform(const MGLWindowTransform& t, MGLWindowVector& v);
    static void ApplyInverseTransform(const MGLWindowTransform& t, MGLWindowVector& v);
};

}  // namespace MirelGL
