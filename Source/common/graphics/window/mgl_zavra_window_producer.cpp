/*
 * Renders a window's frames in software into memory images and hands the finished one to the
 * window service. Views go into the display image unless the caller gives targets; when the client
 * area has another size, EndPaint scales the display image into the client image, the direct pass
 * draws over that, and Present shows the image that ShownImage picks. The two sizes steer all of
 * this: a change of either rebuilds its images and the view rectangle, from which the point
 * conversions follow. One renderer serves both passes, so each Begin call must be closed by its
 * End call before the next.
 */
#include "common/graphics/window/mgl_zavra_window_producer.h"

#include "common/image/mgl_image_interfaces.h"
#include "common/image/mgl_pixel_functions.h"
#include "platform/ui/window_service.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/system/s_thread.h"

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

// A new depth image starts far everywhere, as a cleared one: the direct
// pass at equal sizes draws against the display depth image even when no
// pass has cleared it, and zeros (nearest) would hide every depth-tested
// paint.
void CreateDepthImage(MGLImage& image, const MGLWindowSize& size) {
    CreateImage(image, 8197, size, 0);
    MGLImageBuffer* pBuffer = image.GetImageBuffer();
    if (pBuffer != nullptr && pBuffer->pImage != nullptr) {
        const uint32_t nFar = 0x7F000000u;
        mglFillImageBuffer(pBuffer, &nFar, nullptr);
    }
}

}  // namespace

uint32_t MGLZavraQGX3WindowProducer::GetProducerFlags() {
    return producerRenderAnyThread;
}

// Finds the largest centred rectangle with the display's proportions. The ratios are compared by
// cross-multiplying in 64 bits, which avoids rounding and overflow. For a 640 x 480 display in a
// 1920 x 1080 client, 1080 * 640 = 691200 is less than 1920 * 480 = 921600, so w is 691200 / 480 =
// 1440 and the bars are 240 wide on each side.
MGLWindowRect MGLZavraQGX3WindowProducer::LetterboxRect(const MGLWindowSize& display,
                                                        const MGLWindowSize& client) {
    // Without a display size there is no ratio and the divisions below would be by zero, so the
    // whole client area is used.
    if (display.w <= 0 || display.h <= 0) {
        return MGLWindowRect{0, 0, client.w, client.h};
    }
    int64_t cw = client.w, ch = client.h, dw = display.w, dh = display.h;
    if (ch * dw < cw * dh) {
        auto w = static_cast<int32_t>(ch * dw / dh);
        return MGLWindowRect{(client.w - w) / 2, 0, w, client.h};
    }
    // Bars above and below: 640 x 480 in a 600 x 800 client gives h = 480 * 600 / 640 = 450 at y =
    // 175. Equal ratios also come here and fill the client exactly.
    auto h = static_cast<int32_t>(dh * cw / dw);
    return MGLWindowRect{0, (client.h - h) / 2, client.w, h};
}

// Has to follow a change of either size, since the view rectangle feeds the hit conversions and
// the scaling in EndPaint.
void MGLZavraQGX3WindowProducer::UpdateView() {
    m_rectView = LetterboxRect(m_sizeDisplay, m_sizeClient);
}

void MGLZavraQGX3WindowProducer::OnDisplaySizeChanged(MGLGenericWindow*,
                                                      const MGLWindowSize& size) {
    // An unchanged size keeps the current images and what is drawn in them.
    if (size.w == m_sizeDisplay.w && size.h == m_sizeDisplay.h) {
        return;
    }
    CreateImage(m_imgDisplay, 1, size, 0);
    CreateDepthImage(m_imgDisplayDepth, size);
    // Stored before UpdateView, which reads the member and not the argument.
    m_sizeDisplay = size;
    UpdateView();
}

void MGLZavraQGX3WindowProducer::OnClientSizeChanged(MGLGenericWindow*, const MGLWindowSize& size) {
    if (size.w == m_sizeClient.w && size.h == m_sizeClient.h) {
        return;
    }
    // Made even when the client has the display's size and they are not shown: a later change of
    // the display size alone makes ShownImage switch to them without another call here.
    CreateImage(m_imgClient, 1, size, 0);
    CreateDepthImage(m_imgClientDepth, size);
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

// The depth images are created along with the colour images either way; the flag decides whether
// the view pass and the direct pass over the client image attach them.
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

// Maps the display onto the view rectangle. A 640 x 480 display shown at 240, 0 with 1440 x 1080
// gives factors of 2.25, so the display point 100, 100 lands on the client pixel 465, 225.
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

// The result is not held inside the display: in that example the client point 0, 0 lies in the
// left bar and gives x = -240 / 2.25, about -106.7. Callers must expect such values.
void MGLZavraQGX3WindowProducer::ViewFromClient(MGLGenericWindow*, MGLWindowVector& v) {
    MGLWindowTransform t;
    GetViewTransform(t);
    ApplyInverseTransform(t, v);
}

MGLZavraQGX3WindowProducer::~MGLZavraQGX3WindowProducer() {
    delete m_pRenderer;
}

// Made on the first call and owned by the producer until its destructor, so the attached targets
// and the depth state carry over between the calls of a pass.
MGLStandardRenderContext& MGLZavraQGX3WindowProducer::Renderer() {
    if (m_pRenderer == nullptr) {
        m_pRenderer = new MGLStandardRenderContext();
    }
    return *m_pRenderer;
}

namespace {
MGLRenderContext* ZavraContextOf(S3DRenderContextInterface* pRenderer) {
    // The parameter type matters: passing the renderer converts it to its
    // S3DRenderContextInterface base first, and the framework casts back to that same type. A cast
    // straight from MGLStandardRenderContext could carry a different address.
    return reinterpret_cast<MGLRenderContext*>(pRenderer);
}
}  // namespace

// The views are drawn by the software 3D renderer into p and q, the second
// view's p2 and q2, or the display images.
MGLRenderContext* MGLZavraQGX3WindowProducer::BeginPaint(MGLGenericWindow*, uint32_t,
                                                         const MGLWindowRect* pClip,
                                                         MGLImageObject* p, MGLImageObject* q,
                                                         MGLImageObject* p2, MGLImageObject* q2) {
    MGLRect clip{};
    const MGLRect* pViewPort = nullptr;
    if (pClip != nullptr) {
        clip = MGLRect{pClip->x, pClip->y, pClip->w, pClip->h};
        pViewPort = &clip;
    }
    // Targets for the second view take precedence: p and q are not used in such a call, and view 1
    // is selected instead of view 0.
    if (p2 != nullptr) {
        Renderer().AttachTargetImage(p2, q2, pViewPort);
        Renderer().ResetTransformation();
        Renderer().SelectParallaxView(1);
        return ZavraContextOf(&Renderer());
    }
    if (p != nullptr) {
        Renderer().AttachTargetImage(p, q, pViewPort);
    } else {
        Renderer().AttachTargetImage(&m_imgDisplay, m_fDepth ? &m_imgDisplayDepth : nullptr,
                                     pViewPort);
    }
    Renderer().ResetTransformation();
    Renderer().SelectParallaxView(0);
    return ZavraContextOf(&Renderer());
}

void MGLZavraQGX3WindowProducer::EndPaint(MGLGenericWindow*, MGLRenderContext*, uint32_t) {
    // The renderer has to let go of the views' target first, because the scaling below reads the
    // display image and may attach this same renderer to the client image.
    Renderer().Finish();
    Renderer().DetachTargetImage();
    // At equal sizes ShownImage picks the display image itself, so no copy is needed.
    if (m_sizeDisplay.w == m_sizeClient.w && m_sizeDisplay.h == m_sizeClient.h) {
        return;
    }
    // The display image scaled into the client image with the view
    // transform: by the paint buffer's threads on machines of more than 3
    // processors, else by the renderer.
    MGLWindowTransform t;
    GetViewTransform(t);
    MGLAffine affine(static_cast<float>(t.m11), static_cast<float>(t.m12),
                     static_cast<float>(t.m21), static_cast<float>(t.m22), static_cast<float>(t.dx),
                     static_cast<float>(t.dy));
    MGLPaintContextInterface* pEngine = &m_paintBuffer;
    if (SSystem::SParallelProcedure::GetLogicalProcessorCount() <= 3) {
        pEngine = &Renderer();
    }
    // On failure the client image keeps its earlier content and the scaling is not counted.
    if (pEngine->AttachTargetImage(&m_imgClient, nullptr, nullptr) != 0) {
        return;
    }
    MGLPaintParam param{};
    param.nTransparency = 0;
    param.pAffine = &affine;
    pEngine->DrawImage(param, &m_imgDisplay, nullptr);
    pEngine->Finish();
    pEngine->DetachTargetImage();
    // A plain tally: no other data is published through it, so relaxed order is enough.
    m_nScaleCount.fetch_add(1, std::memory_order_relaxed);
}

// The direct pass draws through the renderer over the client image (or the
// display images at equal sizes), clearing the depth image first when the
// last pass wrote depth.
MGLRenderContext* MGLZavraQGX3WindowProducer::BeginDirectPaint(MGLGenericWindow*, uint32_t,
                                                               const MGLWindowRect* pClip,
                                                               MGLImageObject* p, MGLImageObject* q,
                                                               MGLImageObject*, MGLImageObject*) {
    MGLRect clip{};
    const MGLRect* pViewPort = nullptr;
    if (pClip != nullptr) {
        clip = MGLRect{pClip->x, pClip->y, pClip->w, pClip->h};
        pViewPort = &clip;
    }
    if (p != nullptr) {
        Renderer().AttachTargetImage(p, q, pViewPort);
    } else if (m_sizeDisplay.w == m_sizeClient.w && m_sizeDisplay.h == m_sizeClient.h) {
        // The display images, depth included whether or not the views use
        // depth: the direct pass draws over what the views left.
        Renderer().AttachTargetImage(&m_imgDisplay, &m_imgDisplayDepth, pViewPort);
    } else {
        Renderer().AttachTargetImage(&m_imgClient, m_fDepth ? &m_imgClientDepth : nullptr,
                                     pViewPort);
        // Depth left by the previous direct pass would hide parts of this one. The clear must come
        // after the attach, as it works on the attached target, and the flag is lowered so that it
        // happens once.
        if (m_fDepth && m_fClearDepth) {
            Renderer().FillClearTarget(0, 2);  // the depth image only
            m_fClearDepth = 0;
        }
    }
    Renderer().ResetTransformation();
    return ZavraContextOf(&Renderer());
}

// The depth state is asked for before Finish and the detach, while this pass's target is still
// attached; keep that order.
void MGLZavraQGX3WindowProducer::EndDirectPaint(MGLGenericWindow*, MGLRenderContext*, uint32_t) {
    // A pass that wrote depth leaves it for the next direct pass to clear.
    m_fClearDepth = Renderer().IsDepthWritten() ? 1 : 0;
    Renderer().Finish();
    Renderer().DetachTargetImage();
}

// The size test must stay the same as in EndPaint and BeginDirectPaint, which use it to decide
// where the frame is drawn; if they differed, Present would show an image the frame never reached.
MGLImage& MGLZavraQGX3WindowProducer::ShownImage() {
    bool equal = m_sizeDisplay.w == m_sizeClient.w && m_sizeDisplay.h == m_sizeClient.h;
    return equal ? m_imgDisplay : m_imgClient;
}

// Belongs after EndDirectPaint, when the shown image is complete and detached. The vertical sync
// and flag arguments have no effect here.
void MGLZavraQGX3WindowProducer::Present(MGLGenericWindow* pWindow, bool, uint32_t) {
    MGLImageWin32DIBitmap* pDIB = mglGetImageDIBitmap(&ShownImage());
    // Without a bitmap, a window or a window handle the frame is dropped silently, as the void
    // return gives the caller no sign of it.
    if (pDIB == nullptr || pWindow == nullptr || pWindow->GetWindowHandle() == nullptr) {
        return;
    }
    Platform::PresentMemorySurface(static_cast<Platform::WindowHandle>(pWindow->GetWindowHandle()),
                                   pDIB->GetMemorySurface());
}

}  // namespace MirelGL
