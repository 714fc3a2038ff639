#include "common/mirelgl/window/mgl_zavra_window_producer.h"

#include "common/mirelgl/image/mgl_image_interfaces.h"
#include "platform/ui/window_service.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLZavraQGX3WindowProducer, "MGLZavraQGX3WindowProducer",
                      MGLWindowViewProducer)
VSL_IMPLEMENT_DYNAMIC(MGLGenericWindowQGX3View, "MGLGenericWindowQGX3View", MGLGenericWindow,
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MGLWindow, "MGLWindow", MGLGenericWindowQGX3View, SSystem::SObject)

namespace {

void CreateImage(MGLImage& image, uint32_t format, const MGLWindowSize& size, uint32_t flags) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = format;
    info.depth = 32;
    info.width = size.w;
    info.height = size.h;
    image.CreateBuffer(&info, flags, 1, 0);
}

}  // namespace

uint32_t MGLZavraQGX3WindowProducer::GetProducerFlags() {
    return producerRenderAnyThread;
}

MGLWindowRect MGLZavraQGX3WindowProducer::LetterboxRect(const MGLWindowSize& display,
                                                        const MGLWindowSize& client) {
    if (display.w <= 0 || display.h <= 0) {
        return MGLWindowRect{0, 0, client.w, client.h};
    }
    int64_t cw = client.w, ch = client.h, dw = display.w, dh = display.h;
    if (ch * dw < cw * dh) {
        auto w = static_cast<int32_t>(ch * dw / dh);
        return MGLWindowRect{(client.w - w) / 2, 0, w, client.h};
    }
    auto h = static_cast<int32_t>(dh * cw / dw);
    return MGLWindowRect{0, (client.h - h) / 2, client.w, h};
}

void MGLZavraQGX3WindowProducer::UpdateView() {
    m_rectView = LetterboxRect(m_sizeDisplay, m_sizeClient);
}

void MGLZavraQGX3WindowProducer::OnDisplaySizeChanged(MGLGenericWindow*,
                                                      const MGLWindowSize& size) {
    if (size.w == m_sizeDisplay.w && size.h == m_sizeDisplay.h) {
        return;
    }
    CreateImage(m_imgDisplay, 1, size, 0);
    CreateImage(m_imgDisplayDepth, 8197, size, 0);
    m_sizeDisplay = size;
    UpdateView();
}

void MGLZavraQGX3WindowProducer::OnClientSizeChanged(MGLGenericWindow*, const MGLWindowSize& size) {
    if (size.w == m_sizeClient.w && size.h == m_sizeClient.h) {
        return;
    }
    CreateImage(m_imgClient, 1, size, 0);
    CreateImage(m_imgClientDepth, 8197, size, 0);
    m_sizeClient = size;
    UpdateView();
}

bool MGLZavraQGX3WindowProducer::GetDisplaySize(MGLWindowSize& size) {
    size = m_sizeDisplay;
    return true;
}

int MGLZavraQGX3WindowProducer::SetLayeredWindow(MGLGenericWindow*, bool) {
    return 0;
}

int MGLZavraQGX3WindowProducer::EnableZBuffer(bool) {
    m_fDepth = 1;  // the argument is not consulted: depth stays once asked for
    return 0;
}

bool MGLZavraQGX3WindowProducer::IsSupportedStereoDisplayMode(const char16_t* pwszMethod) {
    return pwszMethod == nullptr || pwszMethod[0] == u'\0';
}

int MGLZavraQGX3WindowProducer::SetStereoDisplayMode(MGLGenericWindow*, const char16_t*, uint64_t) {
    return 0;
}

int MGLZavraQGX3WindowProducer::BeginRender(MGLGenericWindow*) {
    return 0;
}

void MGLZavraQGX3WindowProducer::EndRender(MGLGenericWindow*) {}

void MGLZavraQGX3WindowProducer::GetViewRect(MGLGenericWindow*, MGLWindowRect& rect) {
    rect = m_rectView;
}

void MGLZavraQGX3WindowProducer::GetViewTransform(MGLWindowTransform& t) {
    t = MGLWindowTransform{};
    if (m_sizeDisplay.w > 0 && m_sizeDisplay.h > 0) {
        t.m11 = static_cast<double>(m_rectView.w) / m_sizeDisplay.w;
        t.m22 = static_cast<double>(m_rectView.h) / m_sizeDisplay.h;
    }
    t.dx = m_rectView.x;
    t.dy = m_rectView.y;
}

void MGLZavraQGX3WindowProducer::ClientFromView(MGLGenericWindow*, MGLWindowVector& v) {
    MGLWindowTransform t;
    GetViewTransform(t);
    ApplyTransform(t, v);
}

void MGLZavraQGX3WindowProducer::ViewFromClient(MGLGenericWindow*, MGLWindowVector& v) {
    MGLWindowTransform t;
    GetViewTransform(t);
    ApplyInverseTransform(t, v);
}

// RENDER SEAM: the views are drawn by the software 3D renderer (its render
// contexts attach p and q, the second view's p2 and q2, or the display
// images, reset their transformation and select the parallax view). The
// renderer is not built yet, so no context is handed out and the frame
// shows what the display image holds.
MGLRenderContext* MGLZavraQGX3WindowProducer::BeginPaint(MGLGenericWindow*, uint32_t,
                                                         const MGLWindowRect*, MGLImageObject*,
                                                         MGLImageObject*, MGLImageObject*,
                                                         MGLImageObject*) {
    return nullptr;
}

void MGLZavraQGX3WindowProducer::EndPaint(MGLGenericWindow*, MGLRenderContext*, uint32_t) {
    // (RENDER SEAM: the renderer's Finish and DetachTargetImage go here.)
    if (m_sizeDisplay.w == m_sizeClient.w && m_sizeDisplay.h == m_sizeClient.h) {
        return;
    }
    // The display image scaled into the client image with the view
    // transform, by the paint buffer (the renderer scales instead on
    // machines of 3 processors or fewer once it exists).
    MGLWindowTransform t;
    GetViewTransform(t);
    MGLAffine affine(static_cast<float>(t.m11), static_cast<float>(t.m12),
                     static_cast<float>(t.m21), static_cast<float>(t.m22), static_cast<float>(t.dx),
                     static_cast<float>(t.dy));
    if (m_paintBuffer.AttachTargetImage(&m_imgClient, nullptr, nullptr) != 0) {
        return;
    }
    MGLPaintParam param{};
    param.nTransparency = 0;
    param.pAffine = &affine;
    m_paintBuffer.DrawImage(param, &m_imgDisplay, nullptr);
    m_paintBuffer.Finish();
    m_paintBuffer.DetachTargetImage();
    ++m_nScaleCount;
}

// RENDER SEAM: the direct pass draws through the renderer over the client
// image (or the display images at equal sizes), clearing the depth image
// first when the last pass wrote depth.
MGLRenderContext* MGLZavraQGX3WindowProducer::BeginDirectPaint(MGLGenericWindow*, uint32_t,
                                                               const MGLWindowRect*,
                                                               MGLImageObject*, MGLImageObject*,
                                                               MGLImageObject*, MGLImageObject*) {
    return nullptr;
}

void MGLZavraQGX3WindowProducer::EndDirectPaint(MGLGenericWindow*, MGLRenderContext*, uint32_t) {}

MGLImage& MGLZavraQGX3WindowProducer::ShownImage() {
    bool equal = m_sizeDisplay.w == m_sizeClient.w && m_sizeDisplay.h == m_sizeClient.h;
    return equal ? m_imgDisplay : m_imgClient;
}

void MGLZavraQGX3WindowProducer::Present(MGLGenericWindow* pWindow, bool, uint32_t) {
    MGLImageWin32DIBitmap* pDIB = mglGetImageDIBitmap(&ShownImage());
    if (pDIB == nullptr || pWindow == nullptr || pWindow->GetWindowHandle() == nullptr) {
        return;
    }
    Platform::PresentMemorySurface(static_cast<Platform::WindowHandle>(pWindow->GetWindowHandle()),
                                   pDIB->GetMemorySurface());
}

}  // namespace MirelGL
