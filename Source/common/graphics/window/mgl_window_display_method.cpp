/*
 * Shows a window's one or two rendered views through an exchangeable display method.
 * MGLWindowDisplayMethodProducer wraps another producer: while a method is set, it makes the inner
 * producer paint into its own view images, and Present hands these to the method. The GDI methods
 * mix two views into m_imgOutput and blit that to the window, while the stereo method packs them
 * side by side into a surface for the stereo presenter. The client size has to reach the producer
 * and its method before a frame is presented, since the view images, the output and the stereo
 * surface are sized from it.
 */
#include "common/graphics/window/mgl_window_display_method.h"

#include <cstring>
#include <string_view>

#include "common/image/mgl_image_interfaces.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "platform/gl/stereo_presenter.h"
#include "platform/ui/window_service.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLWindowDisplayMethod, "MGLWindowDisplayMethod", VSLObject)
VSL_IMPLEMENT_DYNAMIC(MGLWindowGDIDisplayMethod, "MGLWindowGDIDisplayMethod",
                      MGLWindowDisplayMethod)
VSL_IMPLEMENT_DYNAMIC(MGLAnaglyphGDIDisplayMethod, "MGLAnaglyphGDIDisplayMethod",
                      MGLWindowGDIDisplayMethod)
VSL_IMPLEMENT_DYNAMIC(MGLInterleavedGDIDisplayMethod, "MGLInterleavedGDIDisplayMethod",
                      MGLWindowGDIDisplayMethod)
VSL_IMPLEMENT_DYNAMIC(MGLNvidia3DVisionDisplayMethod, "MGLNvidia3DVisionDisplayMethod",
                      MGLWindowDisplayMethod)
VSL_IMPLEMENT_DYNAMIC(MGLWindowDisplayMethodProducer, "MGLWindowDisplayMethodProducer",
                      MGLWindowViewProducer)

namespace {

bool SameName(const char16_t* a, const char16_t* b) {
    // A null first name is replaced before the view is built, since a string_view made from a null
    // pointer is undefined. The second name must not be null.
    return std::u16string_view(a != nullptr ? a : u"") == std::u16string_view(b);
}

// A 32-bit image read in place: its pixel bytes and whether they are in red,
// green, blue order (formatBGR) rather than blue, green, red.
struct Locked {
    MGLImageObject* image = nullptr;
    uint32_t flags = 0;
    uint8_t* p = nullptr;
    MGLImageBufferInfo info{};
    // A null image, or a lock that yields no buffer, leaves p null; users test p before they call
    // Pixel.
    Locked(MGLImageObject* i, uint32_t f) : image(i), flags(f) {
        if (image != nullptr) {
            p = static_cast<uint8_t*>(image->LockBuffer(&info, flags, nullptr));
        }
    }
    ~Locked() {
        // Unlocks only what was locked, with the same flags. As this runs at the end of the scope,
        // Compose has released its images before Present blits the output.
        if (p != nullptr) {
            image->UnlockBuffer(flags);
        }
    }
    // Only the low 16 bits name the pixel layout, so flags in the upper half are masked off before
    // comparing.
    bool RedFirst() const { return (info.format & 0xFFFF) == formatBGR; }
    uint8_t* Pixel(int32_t x, int32_t y) const {
        // The offsets are widened before multiplying, so a large image does not overflow 32-bit
        // arithmetic. Four bytes per pixel hold only for images whose depth was checked to be 32.
        return p + static_cast<ptrdiff_t>(y) * info.pitchLine + static_cast<ptrdiff_t>(x) * 4;
    }
};

// Compose walks the three images with one pair of coordinates and no further bounds checks, so it
// relies on this test for equal sizes and 32-bit pixels.
bool Matches(const Locked& out, const Locked& a, const Locked& b) {
    return out.p != nullptr && a.p != nullptr && b.p != nullptr && out.info.depth == 32 &&
           a.info.depth == 32 && b.info.depth == 32 && a.info.width == out.info.width &&
           b.info.width == out.info.width && a.info.height == out.info.height &&
           b.info.height == out.info.height;
}

void CreateOutput(MGLImage& image, uint32_t format, int32_t w, int32_t h, uint32_t flags) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = format;
    info.depth = 32;
    info.width = w;
    info.height = h;
    image.CreateBuffer(&info, flags, 1, 0);
}

}  // namespace

// ---- the interface ---------------------------------------------------------------

int MGLWindowDisplayMethod::OnClientSizeChanged(MGLGenericWindow*, int32_t, int32_t) {
    return 0;
}
// The default notifications do nothing and return 0, so a method overrides just those it reacts
// to.
int MGLWindowDisplayMethod::Attach(MGLGenericWindow*) {
    return 0;
}
int MGLWindowDisplayMethod::Detach(MGLGenericWindow*) {
    return 0;
}
int MGLWindowDisplayMethod::OnWindowMoved(MGLGenericWindow*) {
    return 0;
}
bool MGLWindowDisplayMethod::EnterFullScreen(MGLGenericWindow*, int32_t, int32_t, bool,
                                             const char16_t*) {
    return false;
}
void MGLWindowDisplayMethod::LeaveFullScreen(MGLGenericWindow*) {}
int MGLWindowDisplayMethod::SetStereoDisplayMode(MGLGenericWindow*, const char16_t* pwszMethod,
                                                 uint64_t) {
    return SameName(pwszMethod, GetMethodName()) ? 0 : -1;
}
// Stereo is the default answer. It makes the producer supply a second view image when painting and
// presenting.
bool MGLWindowDisplayMethod::IsStereoView() {
    return true;
}
bool MGLWindowDisplayMethod::IsSupportedStereoDisplayMode(MGLGenericWindow*,
                                                          const char16_t* pwszMethod) {
    return SameName(pwszMethod, GetMethodName());
}

int MGLWindowGDIDisplayMethod::OnClientSizeChanged(MGLGenericWindow*, int32_t nWidth,
                                                   int32_t nHeight) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    // The output is rebuilt only when its size differs or its information cannot be read, so
    // repeated notifications of one size cost no allocation. It must match the size of the view
    // images, or Compose refuses them.
    if (m_imgOutput.GetImageInfo(&info) != 0 || info.width != nWidth || info.height != nHeight) {
        CreateOutput(m_imgOutput, formatARGB, nWidth, nHeight, 0);
    }
    return 0;
}

void MGLWindowGDIDisplayMethod::BlitToWindow(MGLGenericWindow* pWindow, MGLImageObject* pImage) {
    if (pWindow == nullptr || pImage == nullptr || pWindow->GetWindowHandle() == nullptr) {
        return;
    }
    MGLImageWin32DIBitmap* pDIB = mglGetImageDIBitmap(pImage);
    // An image with no DIB behind it has no memory surface to present, so the window keeps its
    // contents.
    if (pDIB == nullptr) {
        return;
    }
    Platform::PresentMemorySurface(static_cast<Platform::WindowHandle>(pWindow->GetWindowHandle()),
                                   pDIB->GetMemorySurface());
}

// ---- anaglyph ----------------------------------------------------------------------

bool MGLAnaglyphGDIDisplayMethod::Compose(MGLImageObject* pView0, MGLImageObject* pView1) {
    Locked out(&m_imgOutput, lockReadWrite), a(pView0, lockRead), b(pView1, lockRead);
    if (!Matches(out, a, b)) {
        return false;
    }
    // The position of red and blue depends on the view's byte order: red is at 0 and blue at 2
    // when red comes first, and the reverse otherwise. The two views may differ in this; the
    // output is written blue first.
    int ar = a.RedFirst() ? 0 : 2, ab = 2 - ar;
    int br = b.RedFirst() ? 0 : 2, bb = 2 - br;
    for (int32_t y = 0; y < out.info.height; ++y) {
        for (int32_t x = 0; x < out.info.width; ++x) {
            const uint8_t* pa = a.Pixel(x, y);
            const uint8_t* pb = b.Pixel(x, y);
            uint8_t* po = out.Pixel(x, y);
            // Blue is the mean of both views, green comes from the first view alone, and red is a
            // weighted grey of the second. A second-view pixel with red 200, green 100 and blue 40
            // gives 100 + 25 + 10 = 135. The weights add up to one, so 255 in every channel gives
            // 253 and cannot overflow the byte.
            po[0] = static_cast<uint8_t>((pa[ab] + pb[bb]) / 2);
            po[1] = pa[1];
            po[2] = static_cast<uint8_t>(pb[br] / 2 + pb[1] / 4 + pb[bb] / 4);
        }
    }
    return true;
}

int MGLAnaglyphGDIDisplayMethod::Present(MGLGenericWindow* pWindow, MGLImageObject* pView0,
                                         MGLImageObject* pView1) {
    // A single view is blitted directly, without passing through m_imgOutput.
    if (pView1 == nullptr) {
        BlitToWindow(pWindow, pView0);
        return 0;
    }
    Compose(pView0, pView1);
    BlitToWindow(pWindow, &m_imgOutput);
    return 0;
}

// ---- interleaved ----------------------------------------------------------------------

int MGLInterleavedGDIDisplayMethod::SetStereoDisplayMode(MGLGenericWindow* pWindow,
                                                         const char16_t* pwszMethod,
                                                         uint64_t nParam) {
    if (!SameName(pwszMethod, GetMethodName())) {
        return -1;
    }
    auto param = static_cast<int32_t>(nParam);
    // An unchanged parameter returns early and causes no repaint.
    if (param == m_nParam) {
        return 0;
    }
    m_nParam = param;
    // Runs after m_nParam is stored, because the parameter decides whether the x or the y
    // coordinate sets the parity.
    OnWindowMoved(pWindow);
    if (pWindow != nullptr && pWindow->GetWindowHandle() != nullptr) {
        // OnWindowMoved asks for an update only when the parity changes. A new parameter can alter
        // the picture with the parity unchanged, so the window is invalidated here as well.
        Platform::InvalidateNativeWindow(
            static_cast<Platform::WindowHandle>(pWindow->GetWindowHandle()));
    }
    return 0;
}

int MGLInterleavedGDIDisplayMethod::OnWindowMoved(MGLGenericWindow* pWindow) {
    if (pWindow == nullptr || pWindow->GetWindowHandle() == nullptr) {
        return 0;
    }
    Platform::WindowPoint corner{0, 0};
    // The interleaving has to follow the lines of the screen, not those of the window, so the
    // client area's origin is converted to screen coordinates.
    Platform::ClientToScreen(static_cast<Platform::WindowHandle>(pWindow->GetWindowHandle()),
                             &corner);
    int32_t coordinate = (m_nParam & paramColumns) ? corner.x : corner.y;
    // An odd coordinate is stored as 2 and not 1, so that it lines up with bit 2 of m_nParam when
    // Compose combines them. An origin at y = 101 gives 2, one at y = 100 gives 0.
    int32_t parity = (coordinate & 1) ? 2 : 0;
    // A move by an even distance keeps the parity and needs no repaint.
    if (parity != m_nParity) {
        m_nParity = parity;
        pWindow->PostUpdate(nullptr);
    }
    return 0;
}

bool MGLInterleavedGDIDisplayMethod::Compose(MGLImageObject* pView0, MGLImageObject* pView1) {
    Locked out(&m_imgOutput, lockReadWrite), a(pView0, lockRead), b(pView1, lockRead);
    if (!Matches(out, a, b)) {
        return false;
    }
    // An odd origin and a set bit 2 each exchange the views, and together they cancel out. With
    // the bit clear and the origin at y = 100, client row 1 takes the second view; at y = 101 the
    // swap gives it to client row 0. Both are screen row 101, so a screen line keeps its view as
    // the window moves.
    bool swap = ((m_nParam ^ m_nParity) & 2) != 0;
    const Locked& first = swap ? b : a;
    const Locked& second = swap ? a : b;
    // The byte order of one view is applied to both, so both must share a format, as the two
    // images made by the producer do.
    bool exchange = first.RedFirst();
    for (int32_t y = 0; y < out.info.height; ++y) {
        for (int32_t x = 0; x < out.info.width; ++x) {
            // Even columns or rows come from first and odd ones from second. Each view thus loses
            // half its lines in that direction, with no filtering.
            const Locked& from =
                (m_nParam & paramColumns) ? ((x & 1) ? second : first) : ((y & 1) ? second : first);
            const uint8_t* s = from.Pixel(x, y);
            uint8_t* d = out.Pixel(x, y);
            if (exchange) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = s[3];
            } else {
                std::memcpy(d, s, 4);
            }
        }
    }
    return true;
}

int MGLInterleavedGDIDisplayMethod::Present(MGLGenericWindow* pWindow, MGLImageObject* pView0,
                                            MGLImageObject* pView1) {
    if (pView1 == nullptr) {
        BlitToWindow(pWindow, pView0);
        return 0;
    }
    Compose(pView0, pView1);
    BlitToWindow(pWindow, &m_imgOutput);
    return 0;
}

// ---- the stereo blit ---------------------------------------------------------------------

MGLNvidia3DVisionDisplayMethod::~MGLNvidia3DVisionDisplayMethod() {
    Platform::DestroyStereoPresenter(m_pPresenter);
}

// Returns 0 when a presenter was made and 1 when not. An earlier presenter is destroyed first, and
// the error text is cleared on success, so text left in it belongs to a failed attempt.
int MGLNvidia3DVisionDisplayMethod::CreateStereoDevice(void* hWnd, int32_t nWidth, int32_t nHeight,
                                                       uint32_t) {
    // The device is the quad-buffered stereo presenter; where the server has
    // no stereo visual there is none, as without the device library.
    Platform::DestroyStereoPresenter(m_pPresenter);
    m_pPresenter = Platform::CreateStereoPresenter(static_cast<Platform::WindowHandle>(hWnd),
                                                   nWidth, nHeight, &m_strDeviceError);
    m_fDevice = m_pPresenter != nullptr;
    if (m_fDevice) {
        m_strDeviceError.clear();
    }
    return m_fDevice ? 0 : 1;
}

int MGLNvidia3DVisionDisplayMethod::Attach(MGLGenericWindow* pWindow) {
    // The device covers the monitor the window lies on, found by its name;
    // without one, the primary screen and adapter 0.
    Platform::WindowRect screen = Platform::GetPrimaryScreenRect();
    m_nDeviceWidth = screen.width;
    m_nDeviceHeight = screen.height;
    m_nAdapter = 0;
    MGLWindowRect rectWindow;
    SSystem::SString strMonitor;
    MGLMonitorHandle hMonitor = 0;
    MGLWindowRect rectMonitor, rectWork;
    // Each step needs the result of the one before: the window's rectangle gives the monitor's
    // name, and the name gives its rectangle and handle. If one fails, the primary screen values
    // set above remain.
    if (pWindow != nullptr && pWindow->GetWindowRect(rectWindow) &&
        m_displayMode.GetMonitorName(rectWindow, strMonitor, nullptr) != nullptr &&
        m_displayMode.FindMonitorByName(strMonitor.GetText(), rectMonitor, rectWork, &hMonitor) ==
            0) {
        m_nDeviceWidth = rectMonitor.w;
        m_nDeviceHeight = rectMonitor.h;
        m_displayMode.GetAdapterOfMonitor(nullptr, hMonitor, &m_nAdapter);
    }
    if (CreateStereoDevice(pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr,
                           m_nDeviceWidth, m_nDeviceHeight, m_nAdapter) == 0) {
        // With null views this only prepares the surface and its header, so the first presents
        // need no rendered frame. If no client size is known yet, no surface is made and both
        // presents return without showing anything.
        StereoBlit(nullptr, nullptr);
        PresentStereo();
        PresentStereo();
    }
    // Attaching succeeds even without a device; the failure shows later, as the non-zero result of
    // Present.
    return 0;
}

int MGLNvidia3DVisionDisplayMethod::Detach(MGLGenericWindow*) {
    m_surface.clear();
    m_nSurfaceWidth = m_nSurfaceHeight = 0;
    Platform::DestroyStereoPresenter(m_pPresenter);
    // Cleared so that the destructor does not destroy the same presenter a second time.
    m_pPresenter = nullptr;
    m_fDevice = false;
    return 0;
}

int MGLNvidia3DVisionDisplayMethod::OnClientSizeChanged(MGLGenericWindow*, int32_t nWidth,
                                                        int32_t nHeight) {
    m_nStereoWidth = nWidth;
    m_nStereoHeight = nHeight;
    // An empty surface is the sign for StereoBlit to allocate one at the new size.
    m_surface.clear();  // released with the device's reset
    m_nSurfaceWidth = m_nSurfaceHeight = 0;
    return m_fDevice ? 0 : 1;
}

int MGLNvidia3DVisionDisplayMethod::StereoBlit(MGLImageObject* pView0, MGLImageObject* pView1) {
    if (m_surface.empty()) {
        if (m_nStereoWidth <= 0 || m_nStereoHeight <= 0) {
            return 1;
        }
        // The two views lie side by side, with one extra row below for the header. Views of 640 ×
        // 480 need 1280 × 481 words, and the header starts at word 480 * 1280 = 614400.
        m_nSurfaceWidth = 2 * m_nStereoWidth;
        m_nSurfaceHeight = m_nStereoHeight + 1;
        m_surface.assign(static_cast<size_t>(m_nSurfaceWidth) * m_nSurfaceHeight, 0);
    }
    // A view into its half: 32-bit pixels copied (formatBGR ones with red
    // and blue exchanged), clipped to the half.
    auto copy = [&](MGLImageObject* pImage, int32_t x0) {
        Locked view(pImage, lockRead);
        if (view.p == nullptr || view.info.depth != 32) {
            return;
        }
        // Clipping to the half keeps a wider view from running into the other eye's pixels or, in
        // the right half, into the next row.
        int32_t w = std::min(view.info.width, m_nStereoWidth);
        int32_t h = std::min(view.info.height, m_nStereoHeight);
        for (int32_t y = 0; y < h; ++y) {
            uint32_t* row = &m_surface[static_cast<size_t>(y) * m_nSurfaceWidth + x0];
            if (!view.RedFirst()) {
                std::memcpy(row, view.Pixel(0, y), static_cast<size_t>(w) * 4);
                continue;
            }
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* s = view.Pixel(x, y);
                // Red and blue change places: the bytes 10 20 30 FF become the word FF102030, the
                // layout that blue-first rows already have in memory on a little-endian machine.
                row[x] =
                    s[2] | (uint32_t{s[1]} << 8) | (uint32_t{s[0]} << 16) | (uint32_t{s[3]} << 24);
            }
        }
    };
    if (pView0 != nullptr) {
        copy(pView0, m_nStereoWidth);  // the right eye: the right half
    }
    // A null view leaves its half as it was: zero on a new surface, otherwise the pixels of the
    // last blit.
    if (pView1 != nullptr) {
        copy(pView1, 0);
    }
    // The header gives the full double width but the height of the picture alone, without the
    // extra row. Bit 2 of m_nParam becomes bit 1 of the flags, which PresentStereo reads back to
    // swap the eyes.
    MGLStereoImageHeader header{0x4433564E, static_cast<uint32_t>(m_nSurfaceWidth),
                                static_cast<uint32_t>(m_nStereoHeight), 32,
                                (m_nParam & 2) ? 1u : 0u};
    std::memcpy(&m_surface[static_cast<size_t>(m_nStereoHeight) * m_nSurfaceWidth], &header,
                sizeof header);
    return 0;
}

int MGLNvidia3DVisionDisplayMethod::PresentStereo() {
    // The surface must exist before its header is read; it is empty after a resize or a detach
    // until the next StereoBlit.
    if (!m_fDevice || m_surface.empty()) {
        return 1;
    }
    // The eyes of the surface, swapped as its header says (SIH_SWAP_EYES).
    MGLStereoImageHeader header;
    // Copied out instead of read through a cast pointer, since the surface is an array of plain
    // words and not of headers.
    std::memcpy(&header, &m_surface[static_cast<size_t>(m_nStereoHeight) * m_nSurfaceWidth],
                sizeof header);
    // The pitch spans both halves while the width is that of one eye: for views of 640 pixels,
    // 5120 bytes and 640.
    return Platform::PresentStereoSurface(m_pPresenter, m_surface.data(), m_nSurfaceWidth * 4,
                                          m_nStereoWidth, m_nStereoHeight,
                                          (header.dwFlags & 1) != 0)
               ? 0
               : 1;
}

int MGLNvidia3DVisionDisplayMethod::Present(MGLGenericWindow*, MGLImageObject* pView0,
                                            MGLImageObject* pView1) {
    StereoBlit(pView0, pView1);
    if (PresentStereo() == 0) {
        return 0;
    }
    // A failed present is tried once more with the views blitted again, and the second result is
    // returned. Without a device both attempts fail and the result is 1.
    StereoBlit(pView0, pView1);
    return PresentStereo();
}

int MGLNvidia3DVisionDisplayMethod::SetStereoDisplayMode(MGLGenericWindow*,
                                                         const char16_t* pwszMethod,
                                                         uint64_t nParam) {
    if (!SameName(pwszMethod, GetMethodName())) {
        return -1;
    }
    // Takes effect with the next StereoBlit, which writes it into the header; no repaint is
    // requested here.
    m_nParam = static_cast<int32_t>(nParam & 0xFFFFFFFFu);
    return 0;
}

// The caller owns the new object until it passes it to SetDisplayMethod, which takes it over. An
// unknown name gives null.
MGLWindowDisplayMethod* CreateDisplayMethodByName(const char16_t* pwszMethod) {
    if (SameName(pwszMethod, u"AnaglyphView")) {
        return new MGLAnaglyphGDIDisplayMethod;
    }
    if (SameName(pwszMethod, u"InterleavedView")) {
        return new MGLInterleavedGDIDisplayMethod;
    }
    if (SameName(pwszMethod, u"NVStereoBLT")) {
        return new MGLNvidia3DVisionDisplayMethod;
    }
    return nullptr;
}

// ---- the display-method producer ------------------------------------------------------

MGLWindowDisplayMethodProducer::MGLWindowDisplayMethodProducer(MGLGenericWindow* pWindow,
                                                               MGLWindowViewProducer* pInner)
    : m_pWindow(pWindow), m_pInner(pInner) {}

// Both the method and the inner producer are owned. An inner producer that is to live on must be
// taken out with ReleaseInner beforehand.
MGLWindowDisplayMethodProducer::~MGLWindowDisplayMethodProducer() {
    delete m_pMethod;
    delete m_pInner;
}

MGLWindowViewProducer* MGLWindowDisplayMethodProducer::ReleaseInner() {
    MGLWindowViewProducer* p = m_pInner;
    // Cleared so that the destructor leaves the released producer alone. The forwarding methods
    // use m_pInner without a null test, so they must not be called after this.
    m_pInner = nullptr;
    return p;
}

// Takes ownership of pMethod, which must not be the method already set, as that one is deleted.
// Null removes the method, and painting then goes to the images the caller passes.
void MGLWindowDisplayMethodProducer::SetDisplayMethod(MGLWindowDisplayMethod* pMethod) {
    if (m_pMethod != nullptr) {
        m_pMethod->Detach(m_pWindow);
        delete m_pMethod;
    }
    m_pMethod = pMethod;
    if (pMethod != nullptr) {
        // The new method missed the earlier notifications, so it is attached and then given the
        // current client size and position. Without the size, a GDI method would have no matching
        // output and the stereo method no surface.
        pMethod->Attach(m_pWindow);
        pMethod->OnClientSizeChanged(m_pWindow, m_sizeClient.w, m_sizeClient.h);
        pMethod->OnWindowMoved(m_pWindow);
    }
}

uint32_t MGLWindowDisplayMethodProducer::GetProducerFlags() {
    return m_pInner->GetProducerFlags();
}
void MGLWindowDisplayMethodProducer::OnWindowCreated(MGLGenericWindow* pWindow) {
    m_pInner->OnWindowCreated(pWindow);
    if (m_pMethod != nullptr) {
        m_pMethod->Attach(pWindow);
    }
}
void MGLWindowDisplayMethodProducer::OnWindowDestroyed(MGLGenericWindow* pWindow) {
    m_pInner->OnWindowDestroyed(pWindow);
    if (m_pMethod != nullptr) {
        m_pMethod->Detach(pWindow);
    }
}
void MGLWindowDisplayMethodProducer::OnWindowMoved(MGLGenericWindow* pWindow) {
    m_pInner->OnWindowMoved(pWindow);
    if (m_pMethod != nullptr) {
        m_pMethod->OnWindowMoved(pWindow);
    }
}
void MGLWindowDisplayMethodProducer::OnDisplaySizeChanged(MGLGenericWindow* pWindow,
                                                          const MGLWindowSize& size) {
    m_pInner->OnDisplaySizeChanged(pWindow, size);
}
void MGLWindowDisplayMethodProducer::OnClientSizeChanged(MGLGenericWindow* pWindow,
                                                         const MGLWindowSize& size) {
    m_pInner->OnClientSizeChanged(pWindow, size);
    if (m_pMethod != nullptr) {
        m_pMethod->OnClientSizeChanged(pWindow, size.w, size.h);
    }
    // Kept for a method that is set later, which learns the size from SetDisplayMethod.
    m_sizeClient = size;
    // The view images are made even when no method is set, so that one set later has targets to
    // paint into without waiting for a resize.
    CreateOutput(m_imgView0, formatABGR, size.w, size.h, 0);
    CreateOutput(m_imgView1, formatABGR, size.w, size.h, 0);
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatDepth;
    info.depth = 32;
    info.width = size.w;
    info.height = size.h;
    // One depth buffer of the client's size is enough, because BeginPaint passes the same one for
    // both views.
    m_imgViewDepth.CreateBuffer(&info, bufferOnDeviceOnly, 1, 0);
}
bool MGLWindowDisplayMethodProducer::GetDisplaySize(MGLWindowSize& size) {
    return m_pInner->GetDisplaySize(size);
}
bool MGLWindowDisplayMethodProducer::EnterFullScreen(MGLGenericWindow* pWindow,
                                                     int32_t nBitsPerPixel, int32_t nFrequency,
                                                     bool fChangePhysicalMode,
                                                     const char16_t* pwszMonitor) {
    // Full screen is up to the method; the inner producer is not asked, and without a method the
    // answer is false.
    return m_pMethod != nullptr && m_pMethod->EnterFullScreen(pWindow, nBitsPerPixel, nFrequency,
                                                              fChangePhysicalMode, pwszMonitor);
}
void MGLWindowDisplayMethodProducer::LeaveFullScreen(MGLGenericWindow* pWindow) {
    if (m_pMethod != nullptr) {
        m_pMethod->LeaveFullScreen(pWindow);
    }
}
int MGLWindowDisplayMethodProducer::SetLayeredWindow(MGLGenericWindow*, bool) {
    return 0;
}
int MGLWindowDisplayMethodProducer::EnableZBuffer(bool) {
    return 0;
}
bool MGLWindowDisplayMethodProducer::IsSupportedStereoDisplayMode(const char16_t* pwszMethod) {
    return m_pMethod != nullptr && m_pMethod->IsSupportedStereoDisplayMode(m_pWindow, pwszMethod);
}
int MGLWindowDisplayMethodProducer::SetStereoDisplayMode(MGLGenericWindow* pWindow,
                                                         const char16_t* pwszMethod,
                                                         uint64_t nParam) {
    // Without a method the result is 1, which differs from the -1 that a method returns for a name
    // not its own.
    return m_pMethod != nullptr ? m_pMethod->SetStereoDisplayMode(pWindow, pwszMethod, nParam) : 1;
}
bool MGLWindowDisplayMethodProducer::IsStereoView() {
    return m_pMethod != nullptr && m_pMethod->IsStereoView();
}
int MGLWindowDisplayMethodProducer::BeginRender(MGLGenericWindow* pWindow) {
    return m_pInner->BeginRender(pWindow);
}
void MGLWindowDisplayMethodProducer::EndRender(MGLGenericWindow* pWindow) {
    m_pInner->EndRender(pWindow);
}
void MGLWindowDisplayMethodProducer::GetViewRect(MGLGenericWindow* pWindow, MGLWindowRect& rect) {
    m_pInner->GetViewRect(pWindow, rect);
}
bool MGLWindowDisplayMethodProducer::GetRenderRect(MGLGenericWindow* pWindow, MGLWindowRect& rect) {
    return m_pInner->GetRenderRect(pWindow, rect);
}
void MGLWindowDisplayMethodProducer::GetViewTransform(MGLWindowTransform& t) {
    m_pInner->GetViewTransform(t);
}
void MGLWindowDisplayMethodProducer::ClientFromView(MGLGenericWindow*, MGLWindowVector& v) {
    MGLWindowTransform t;
    // The transform is the inner producer's, fetched anew for each conversion, so this and
    // ViewFromClient stay inverse to each other as long as it does not change in between.
    GetViewTransform(t);
    ApplyTransform(t, v);
}
void MGLWindowDisplayMethodProducer::ViewFromClient(MGLGenericWindow*, MGLWindowVector& v) {
    MGLWindowTransform t;
    GetViewTransform(t);
    ApplyInverseTransform(t, v);
}
MGLRenderContext* MGLWindowDisplayMethodProducer::BeginPaint(
    MGLGenericWindow* pWindow, uint32_t nFlags, const MGLWindowRect* pClip, MGLImageObject* p,
    MGLImageObject* q, MGLImageObject* p2, MGLImageObject* q2) {
    if (m_pMethod == nullptr) {
        return m_pInner->BeginPaint(pWindow, nFlags, pClip, p, q, p2, q2);
    }
    bool stereo = m_pMethod->IsStereoView();
    // With a method set, the caller's four images are ignored and painting goes to the producer's
    // own, where Present finds them. A null second view tells the inner producer to paint only
    // one.
    return m_pInner->BeginPaint(pWindow, nFlags, pClip, &m_imgView0, &m_imgViewDepth,
                                stereo ? &m_imgView1 : nullptr, stereo ? &m_imgViewDepth : nullptr);
}
void MGLWindowDisplayMethodProducer::EndPaint(MGLGenericWindow* pWindow, MGLRenderContext* pContext,
                                              uint32_t nFlags) {
    m_pInner->EndPaint(pWindow, pContext, nFlags);
}
MGLRenderContext* MGLWindowDisplayMethodProducer::BeginDirectPaint(
    MGLGenericWindow* pWindow, uint32_t nFlags, const MGLWindowRect* pClip, MGLImageObject* p,
    MGLImageObject* q, MGLImageObject* p2, MGLImageObject* q2) {
    if (m_pMethod == nullptr) {
        return m_pInner->BeginDirectPaint(pWindow, nFlags, pClip, p, q, p2, q2);
    }
    // The targets are chosen as in BeginPaint, so directly painted content lands in the same view
    // images.
    bool stereo = m_pMethod->IsStereoView();
    return m_pInner->BeginDirectPaint(pWindow, nFlags, pClip, &m_imgView0, &m_imgViewDepth,
                                      stereo ? &m_imgView1 : nullptr,
                                      stereo ? &m_imgViewDepth : nullptr);
}
void MGLWindowDisplayMethodProducer::EndDirectPaint(MGLGenericWindow* pWindow,
                                                    MGLRenderContext* pContext, uint32_t nFlags) {
    m_pInner->EndDirectPaint(pWindow, pContext, nFlags);
}
void MGLWindowDisplayMethodProducer::Present(MGLGenericWindow* pWindow, bool, uint32_t) {
    if (m_pMethod != nullptr) {
        // The inner producer has only painted; showing the frame is the method's part. The second
        // view is passed under the same IsStereoView test as in BeginPaint, so a view that was not
        // painted is not shown.
        m_pMethod->Present(pWindow, &m_imgView0, m_pMethod->IsStereoView() ? &m_imgView1 : nullptr);
    }
}
S3DRenderDevice* MGLWindowDisplayMethodProducer::GetRenderDevice() {
    return m_pInner->GetRenderDevice();
}

}  // namespace MirelGL
