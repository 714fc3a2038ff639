// Stereo display methods: what turns a stereo frame's two views (view 0
// the right eye, view 1 the left) into what the window shows, chosen by
// name, and the view producer that wraps a window's producer to render both
// views and hand them to the method.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/window/mgl_display_mode.h"
#include "common/graphics/window/mgl_window_view_producer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLGenericWindow;

class QGX_EXPORT MGLWindowDisplayMethod : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLWindowDisplayMethod)
public:
    ~MGLWindowDisplayMethod() override = default;
    virtual int OnClientSizeChanged(MGLGenericWindow* pWindow, int32_t nWidth, int32_t nHeight);
    virtual int Attach(MGLGenericWindow* pWindow);
    virtual int Detach(MGLGenericWindow* pWindow);
    virtual int OnWindowMoved(MGLGenericWindow* pWindow);
    virtual bool EnterFullScreen(MGLGenericWindow* pWindow, int32_t nBitsPerPixel,
                                 int32_t nFrequency, bool fChangePhysicalMode,
                                 const char16_t* pwszMonitor);
    virtual void LeaveFullScreen(MGLGenericWindow* pWindow);
    virtual int Present(MGLGenericWindow* pWindow, MGLImageObject* pView0,
                        MGLImageObject* pView1) = 0;
    virtual int SetStereoDisplayMode(MGLGenericWindow* pWindow, const char16_t* pwszMethod,
                                     uint64_t nParam);
    virtual bool IsStereoView();
    virtual bool IsSupportedStereoDisplayMode(MGLGenericWindow* pWindow,
                                              const char16_t* pwszMethod);
    // The method's own name.
    virtual const char16_t* GetMethodName() const = 0;
};

// The methods that compose into an output image and show it through the
// window service's presenter.
class QGX_EXPORT MGLWindowGDIDisplayMethod : public MGLWindowDisplayMethod {
    VSL_DECLARE_DYNAMIC(MGLWindowGDIDisplayMethod)
public:
    int OnClientSizeChanged(MGLGenericWindow* pWindow, int32_t nWidth, int32_t nHeight) override;
    // Shows the image's surface bitmap in the window; nothing without one.
    static void BlitToWindow(MGLGenericWindow* pWindow, MGLImageObject* pImage);

    MGLImage m_imgOutput;
};

class QGX_EXPORT MGLAnaglyphGDIDisplayMethod : public MGLWindowGDIDisplayMethod {
    VSL_DECLARE_DYNAMIC(MGLAnaglyphGDIDisplayMethod)
public:
    int Present(MGLGenericWindow* pWindow, MGLImageObject* pView0, MGLImageObject* pView1) override;
    const char16_t* GetMethodName() const override { return u"AnaglyphView"; }
    // The composition alone (sizes and depths checked): true when written.
    bool Compose(MGLImageObject* pView0, MGLImageObject* pView1);
};

class QGX_EXPORT MGLInterleavedGDIDisplayMethod : public MGLWindowGDIDisplayMethod {
    VSL_DECLARE_DYNAMIC(MGLInterleavedGDIDisplayMethod)
public:
    enum : int32_t { paramColumns = 1, paramSwap = 2 };
    int Present(MGLGenericWindow* pWindow, MGLImageObject* pView0, MGLImageObject* pView1) override;
    int SetStereoDisplayMode(MGLGenericWindow* pWindow, const char16_t* pwszMethod,
                             uint64_t nParam) override;
    int OnWindowMoved(MGLGenericWindow* pWindow) override;
    const char16_t* GetMethodName() const override { return u"InterleavedView"; }
    bool Compose(MGLImageObject* pView0, MGLImageObject* pView1);

    int32_t m_nParam = 0;
    int32_t m_nParity = 0;  // 0 or 2
};

}  // namespace MirelGL
namespace Platform {
struct StereoPresenter;
}  // namespace Platform
namespace MirelGL {

// The stereo header the stereo blit expects in the last row of its surface.
struct MGLStereoImageHeader {
    uint32_t dwSignature;  // "NV3D"
    uint32_t dwWidth;
    uint32_t dwHeight;
    uint32_t dwBPP;
    uint32_t dwFlags;  // bit 0: swap the eyes
};
static_assert(sizeof(MGLStereoImageHeader) == 20);

// The stereo blit method: the two views side by side in a surface of twice
// the width and one more row for the header. The surface is shown by the
// quad-buffered stereo presenter, where the X server has a stereo visual;
// elsewhere no device is made, the surface is still composed in memory and
// presents fail with 1.
class QGX_EXPORT MGLNvidia3DVisionDisplayMethod : public MGLWindowDisplayMethod {
    VSL_DECLARE_DYNAMIC(MGLNvidia3DVisionDisplayMethod)
public:
    int OnClientSizeChanged(MGLGenericWindow* pWindow, int32_t nWidth, int32_t nHeight) override;
    int Attach(MGLGenericWindow* pWindow) override;
    int Detach(MGLGenericWindow* pWindow) override;
    int Present(MGLGenericWindow* pWindow, MGLImageObject* pView0, MGLImageObject* pView1) override;
    int SetStereoDisplayMode(MGLGenericWindow* pWindow, const char16_t* pwszMethod,
                             uint64_t nParam) override;
    const char16_t* GetMethodName() const override { return u"NVStereoBLT"; }

    ~MGLNvidia3DVisionDisplayMethod() override;
    // 0 when the stereo presenter was made for the window; 1 where no
    // quad-buffered stereo visual exists.
    int CreateStereoDevice(void* hWnd, int32_t nWidth, int32_t nHeight, uint32_t nAdapter);
    int StereoBlit(MGLImageObject* pView0, MGLImageObject* pView1);
    int PresentStereo();

    bool m_fDevice = false;
    Platform::StereoPresenter* m_pPresenter = nullptr;
    std::string m_strDeviceError;     // why the last device could not be made
    std::vector<uint32_t> m_surface;  // the stereo surface, A8R8G8B8 words
    int32_t m_nSurfaceWidth = 0, m_nSurfaceHeight = 0;
    int32_t m_nStereoWidth = 0, m_nStereoHeight = 0;
    int32_t m_nParam = 0;
    // Monitors and the device's size and adapter as Attach found them.
    MGLDisplayMode m_displayMode;
    int32_t m_nDeviceWidth = 0, m_nDeviceHeight = 0;
    uint32_t m_nAdapter = 0;
};

// The view producer that renders through another one into two images of
// its own and shows them with a display method.
class QGX_EXPORT MGLWindowDisplayMethodProducer : public MGLWindowViewProducer {
    VSL_DECLARE_DYNAMIC(MGLWindowDisplayMethodProducer)
public:
    MGLWindowDisplayMethodProducer(MGLGenericWindow* pWindow, MGLWindowViewProducer* pInner);
    ~MGLWindowDisplayMethodProducer() override;

    void SetDisplayMethod(MGLWindowDisplayMethod* pMethod);
    // Gives up the inner producer (the wrapper no longer deletes it).
    MGLWindowViewProducer* ReleaseInner();

    uint32_t GetProducerFlags() override;
    void OnWindowCreated(MGLGenericWindow* pWindow) override;
    void OnWindowDestroyed(MGLGenericWindow* pWindow) override;
    void OnWindowMoved(MGLGenericWindow* pWindow) override;
    void OnDisplaySizeChanged(MGLGenericWindow* pWindow, const MGLWindowSize& size) override;
    void OnClientSizeChanged(MGLGenericWindow* pWindow, const MGLWindowSize& size) override;
    bool GetDisplaySize(MGLWindowSize& size) override;
    bool EnterFullScreen(MGLGenericWindow* pWindow, int32_t nBitsPerPixel, int32_t nFrequency,
                         bool fChangePhysicalMode, const char16_t* pwszMonitor) override;
    void LeaveFullScreen(MGLGenericWindow* pWindow) override;
    int SetLayeredWindow(MGLGenericWindow* pWindow, bool fLayered) override;
    int EnableZBuffer(bool fEnable) override;
    bool IsSupportedStereoDisplayMode(const char16_t* pwszMethod) override;
    int SetStereoDisplayMode(MGLGenericWindow* pWindow, const char16_t* pwszMethod,
                             uint64_t nParam) override;
    bool IsStereoView() override;
    int BeginRender(MGLGenericWindow* pWindow) override;
    void EndRender(MGLGenericWindow* pWindow) override;
    void GetViewRect(MGLGenericWindow* pWindow, MGLWindowRect& rect) override;
    bool GetRenderRect(MGLGenericWindow* pWindow, MGLWindowRect& rect) override;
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
    S3DRenderDevice* GetRenderDevice() override;

    MGLGenericWindow* m_pWindow;
    MGLWindowSize m_sizeClient;
    MGLWindowDisplayMethod* m_pMethod = nullptr;
    MGLWindowViewProducer* m_pInner;
    MGLImage m_imgView0, m_imgView1, m_imgViewDepth;
};

// A new method of that name, or null.
QGX_EXPORT MGLWindowDisplayMethod* CreateDisplayMethodByName(const char16_t* pwszMethod);

}  // namespace MirelGL
