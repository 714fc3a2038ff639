// The generic window's native window: class, styles, icon, fitting, full
// screen and the docking layout. Everything here runs on the UI thread.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "common/environment/s_environment.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "common/graphics/window/mgl_icon_file.h"
#include "common/graphics/window/mgl_window_resources.h"
#include "common/graphics/window/mgl_window_text.h"

namespace MirelGL {

using SSystem::g_csmutexGlobal;

namespace {

// Frame metrics where no window manager reports a frame (the home system's
// classic values at 96 dots per inch).
enum : int32_t {
    // FrameThickness() uses these values when the platform reports no frame of its own. The
    // caption and menu heights are added to the top side alone.
    kFrameX = 4,  // sizing frame
    kFrameY = 4,
    kDialogFrameX = 3,  // fixed frame
    kDialogFrameY = 3,
    kCaption = 19,
    kMenu = 19,
};

// The procedure tag of this window layer's class.
uintptr_t ProcedureTag() {
    // The address of the static is the tag: it is unique within the program, so
    // RegisterWindowClass() can tell a class registered here from a foreign one of the same name.
    // The value stored in it has no meaning.
    static const char tag = 0;
    return reinterpret_cast<uintptr_t>(&tag);
}

Platform::WindowRect ToPlatform(const MGLWindowRect& r) {
    return Platform::WindowRect{r.x, r.y, r.w, r.h};
}

MGLWindowRect FromPlatform(const Platform::WindowRect& r) {
    return MGLWindowRect{r.x, r.y, r.width, r.height};
}

}  // namespace

// The result is four thicknesses, not a rectangle: x, y, w and h hold left, top, right and bottom.
// Figures reported by the platform win; without a native window, or when they are unknown, the
// frame is worked out from the flags, which is how CreateNativeWindow() gets one before the window
// exists.
MGLWindowRect MGLGenericWindow::FrameThickness() const {
    if (m_hWnd != nullptr) {
        bool known = false;
        Platform::WindowFrame frame = Platform::GetNativeWindowFrame(m_hWnd, {}, &known);
        if (known) {
            return MGLWindowRect{frame.left, frame.top, frame.right, frame.bottom};
        }
    }
    // This test reads m_nStyle, so the style has to be made before the frame is asked for.
    if (m_fFullScreen || (m_nStyle & styleChild) != 0) {
        return MGLWindowRect{};
    }
    MGLWindowRect frame;
    // Sizing is tested before popup, so a sizable popup still gets the sizing frame. A fixed
    // window with a caption and no menu comes to 3, 3 + 19 = 22, 3, 3; a sizable one with caption
    // and menu to 4, 4 + 19 + 19 = 42, 4, 4.
    if (m_nOptionalFlags & flagVariableWindowSize) {
        frame = MGLWindowRect{kFrameX, kFrameY, kFrameX, kFrameY};
    } else if (m_nOptionalFlags & flagPopupWindow) {
        frame = MGLWindowRect{};
    } else {
        frame = MGLWindowRect{kDialogFrameX, kDialogFrameY, kDialogFrameX, kDialogFrameY};
    }
    if (m_pMenu != nullptr) {
        frame.y += kMenu;
    }
    if ((m_nOptionalFlags & flagPopupWindow) == 0) {
        frame.y += kCaption;
    }
    return frame;
}

// Gives the outer rectangle, frame included. The worked out frame is handed along for the platform
// to use. On failure rect is left as it was, so callers must test the result.
bool MGLGenericWindow::GetWindowRect(MGLWindowRect& rect) {
    MGLWindowRect t = FrameThickness();
    Platform::WindowFrame frame{t.x, t.y, t.w, t.h};
    Platform::WindowRect outer;
    if (m_hWnd == nullptr || !Platform::GetNativeWindowRect(m_hWnd, &outer, &frame)) {
        return false;
    }
    rect = FromPlatform(outer);
    return true;
}

bool MGLGenericWindow::GetClientRect(MGLWindowRect& rect) {
    Platform::WindowRect client;
    if (m_hWnd == nullptr || !Platform::GetNativeClientRect(m_hWnd, &client)) {
        return false;
    }
    rect = FromPlatform(client);
    return true;
}

// Takes the outer rectangle and returns 0 on success, 1 when there is no window or the platform
// refuses. The sizes are announced before it returns, so m_sizeClient is up to date for the
// caller.
int MGLGenericWindow::MoveWindow(const MGLWindowRect& rect, bool fRepaint) {
    MGLWindowRect t = FrameThickness();
    Platform::WindowFrame frame{t.x, t.y, t.w, t.h};
    if (m_hWnd == nullptr ||
        !Platform::MoveNativeWindow(m_hWnd, ToPlatform(rect), fRepaint, &frame)) {
        return 1;
    }
    // The producer remakes its images for the new size under the window's
    // lock: a move asked from another thread must not free the image a paint
    // on the UI thread is presenting.
    const bool fLocked = LockAt(__FILE__, __LINE__, -1) == 0;
    AnnounceSizes();
    // Unlock() must pair with a lock that was really taken, which LockAt() reports with 0.
    if (fLocked) {
        Unlock();
    }
    return 0;
}

// Leaves the name of a usable class in m_strClassName, or returns 1. A class already registered
// with this layer's tag is shared; when the plain name belongs to someone else, a number is
// appended.
int MGLGenericWindow::RegisterWindowClass() {
    std::string name = "ZavraQGX4_MGLGenericWindow";
    uintptr_t tag = 0;
    m_fNumberedClass = 0;
    if (Platform::FindWindowClass(name, &tag)) {
        if (tag != ProcedureTag()) {
            bool found = false;
            // The first free name is taken, starting with suffix 0. A numbered class is not looked
            // at for its tag, so a later window in the same situation moves on to the next number
            // instead of sharing it. The counter is wider than 16 bits so that the loop can end
            // after 65535.
            for (uint32_t n = 0; n <= 65535; ++n) {
                std::string numbered = name + std::to_string(n);
                if (!Platform::FindWindowClass(numbered, nullptr)) {
                    name = numbered;
                    found = true;
                    break;
                }
            }
            if (!found || !Platform::RegisterWindowClass(name, ProcedureTag())) {
                return 1;
            }
            m_fNumberedClass = 1;
        }
    } else if (!Platform::RegisterWindowClass(name, ProcedureTag())) {
        // Another thread registered it meanwhile: use it when it is ours.
        if (!Platform::FindWindowClass(name, &tag) || tag != ProcedureTag()) {
            return 1;
        }
    }
    m_strClassName = SSystem::SString(name.c_str());
    return 0;
}

// Works the option flags into an existing style: bits not governed by the flags pass through,
// which lets ApplyWindowStyles() feed the current style back in. Each governed bit is both set and
// cleared here, so a flag that was switched off since the last call takes effect.
uint32_t MGLGenericWindow::MakeWindowStyle(uint32_t nStyle, bool fFullScreen) const {
    const uint64_t f = m_nOptionalFlags;
    if (f & flagChildWindow) {
        nStyle |= styleChild | styleClipSiblings | styleClipChildren;
    } else {
        nStyle = (nStyle & ~styleChild) | styleClipSiblings | styleClipChildren;
    }
    if (f & flagPopupWindow) {
        nStyle = (nStyle & ~styleCaption) | stylePopup;
    } else {
        nStyle = (nStyle & ~stylePopup) | styleCaption;
    }
    if (f & flagInvisibleWindow) {
        nStyle &= ~styleVisible;
    } else {
        nStyle |= styleVisible;
    }
    // Any of the three buttons needs the system menu, so one flag out of the three is enough to
    // keep it.
    if (f & (flagAllowClose | flagAllowMinimize | flagAllowMaximize)) {
        nStyle |= styleSysMenu;
    } else {
        nStyle &= ~styleSysMenu;
    }
    if (f & flagAllowMinimize) {
        nStyle |= styleSysMenu | styleMinimizeBox;
    } else {
        nStyle &= ~styleMinimizeBox;
    }
    // Full screen drops the caption and sizing parts whatever the flags say. The flags themselves
    // stay, so a later call with fFullScreen false brings those parts back.
    if (fFullScreen) {
        return nStyle & ~(styleCaption | styleThickFrame | styleMaximizeBox);
    }
    nStyle &= ~(styleThickFrame | styleMaximizeBox);
    // The maximize box depends on the window being sizable: flagAllowMaximize on a fixed window
    // yields the system menu but no box.
    if (f & flagVariableWindowSize) {
        nStyle |= styleThickFrame;
        if (f & flagAllowMaximize) {
            nStyle |= styleMaximizeBox | styleSysMenu;
        }
    }
    return nStyle;
}

// The close flag is inverted here: the class style carries a "no close" bit, set when
// flagAllowClose is absent. classIme is cleared and not set again.
uint32_t MGLGenericWindow::MakeClassStyle(uint32_t nClassStyle) const {
    nClassStyle &= ~(classDblClks | classNoClose | classIme);
    if (m_nOptionalFlags & flagUseDblClick) {
        nClassStyle |= classDblClks;
    }
    if ((m_nOptionalFlags & flagAllowClose) == 0) {
        nClassStyle |= classNoClose;
    }
    return nClassStyle;
}

// Translates the style words into the platform layer's form. m_nStyle, m_nExStyle and
// m_nClassStyle must be current before the call, the last one because the close box is read from
// it.
Platform::WindowStyle MGLGenericWindow::ServiceStyle() const {
    Platform::WindowStyle s;
    s.popup = (m_nStyle & stylePopup) != 0;
    // styleCaption is compared as a whole because it may span several bits; a part of them does
    // not count as a caption.
    s.caption = !s.popup && (m_nStyle & styleCaption) == styleCaption;
    s.resizable = (m_nStyle & styleThickFrame) != 0;
    s.maximizeBox = (m_nStyle & styleMaximizeBox) != 0;
    s.minimizeBox = (m_nStyle & styleMinimizeBox) != 0;
    s.systemMenu = (m_nStyle & styleSysMenu) != 0;
    s.closeBox = (m_nClassStyle & classNoClose) == 0;
    s.child = (m_nStyle & styleChild) != 0;
    // Visibility is taken from the native window, not from styleVisible, so restyling a window
    // that is still hidden does not report it as shown.
    s.visible = m_hWnd != nullptr && Platform::IsNativeWindowVisible(m_hWnd);
    s.topmost = (m_nExStyle & exStyleTopmost) != 0;
    s.layered = (m_nExStyle & exStyleLayered) != 0;
    return s;
}

// Shared by both creation paths. nWidth and nHeight are the client size. The window is created
// hidden and m_fExists is still 0 on return; the callers set it and show the window after styling.
// Returns 1 if the class or the window can't be made.
int MGLGenericWindow::CreateNativeWindow(const char16_t* pwszCaption, int32_t nWidth,
                                         int32_t nHeight, Platform::WindowHandle hParent) {
    // The style comes first because FrameThickness() looks at its child bit.
    m_nStyle = MakeWindowStyle(0, false);
    m_nExStyle = m_fLayered ? uint32_t{exStyleLayered} : uint32_t{0};
    MGLWindowRect frame = FrameThickness();
    // With the fixed frame 3, 22, 3, 3 a 640 x 480 client needs 646 x 505 outside. Centred on a
    // 1920 x 1080 screen at 0, 0 that gives the position 637, 287.
    MGLWindowSize outer{nWidth + frame.x + frame.w, nHeight + frame.y + frame.h};
    MGLWindowPoint pt = m_ptInitPosition;
    if (!m_fInitPosition) {
        Platform::WindowRect screen = Platform::GetPrimaryScreenRect();
        pt = MGLWindowPoint{screen.x + (screen.width - outer.w) / 2,
                            screen.y + (screen.height - outer.h) / 2};
    }
    // m_sizeInit is an outer size, unlike nWidth and nHeight, and applies to sizable windows. The
    // request is cleared below even when it was not used, so it can't affect a later creation.
    if (m_fInitSize && (m_nOptionalFlags & flagVariableWindowSize)) {
        outer = m_sizeInit;
    }
    m_fInitSize = 0;
    m_displayMode.ClampToMonitor(pt, outer, false);
    if (RegisterWindowClass() != 0) {
        return 1;
    }
    m_strCaption = SSystem::SString(pwszCaption != nullptr ? pwszCaption : u"");
    m_fFirstSize = 1;
    Platform::NativeWindowParams params;
    params.className = WindowTextToUtf8(m_strClassName.GetText());
    params.title = WindowTextToUtf8(m_strCaption.GetText());
    // The platform wants the client rectangle, so the frame is taken off again. An initial size
    // smaller than the frame would give zero or less, hence the minimum of 1.
    params.client = Platform::WindowRect{pt.x + frame.x, pt.y + frame.y,
                                         std::max(1, outer.w - frame.x - frame.w),
                                         std::max(1, outer.h - frame.y - frame.h)};
    // Must precede ServiceStyle(), which derives the close box from it.
    m_nClassStyle = MakeClassStyle(0);
    params.style = ServiceStyle();
    params.style.visible = false;
    params.parent = hParent;
    // The user data that leads from the handle to this object is attached after creation returns.
    // Until then this pointer is what identifies the window being created; it is reset before the
    // result is tested, so a failure leaves no stale pointer.
    t_pCreatingWindow() = this;
    std::string error;
    Platform::WindowHandle hWnd = Platform::CreateNativeWindow(params, &error);
    t_pCreatingWindow() = nullptr;
    if (hWnd == nullptr) {
        return 1;
    }
    m_hWnd = hWnd;
    Platform::SetNativeWindowUserData(hWnd, this);
    SetIcon();
    // The producer is told once the handle and user data are in place, and before it receives the
    // first sizes.
    if (m_framework.pProducer != nullptr) {
        m_framework.pProducer->OnWindowCreated(this);
    }
    AnnounceSizes();
    return 0;
}

// Tries an icon resource first and an icon file second. In both cases the "script" key goes before
// the "nivolen" key. A missing or unreadable icon is no error: the window keeps the icon it has.
void MGLGenericWindow::SetIcon() {
    auto* pEnvironment = vslDynamicCast<SSystem::SEnvironment>(
        m_pEnvironment != nullptr ? m_pEnvironment : SSystem::SEnvironmentInterface::m_pDefault);
    if (pEnvironment == nullptr) {
        return;
    }
    // An icon resource of the program's image named by the environment.
    SSystem::SString id;
    // The second key is read when the first is absent, not when its icon fails to load. A failed
    // load goes on to the icon file.
    std::vector<Platform::WindowIconImage> images;
    if ((pEnvironment->GetEnvironmentString(id, u"script\\icon\\id") ||
         pEnvironment->GetEnvironmentString(id, u"nivolen\\icon\\id")) &&
        mglLoadResourceIcon(WindowTextToUtf8(id.GetText()), &images)) {
        Platform::SetNativeWindowIcon(m_hWnd, images);
        return;
    }
    // Else an icon file.
    SSystem::SString path;
    if (!pEnvironment->GetEnvironmentString(path, u"script\\icon\\src") &&
        !pEnvironment->GetEnvironmentString(path, u"nivolen\\icon\\src")) {
        return;
    }
    std::string name = WindowTextToUtf8(path.GetText());
    // Paths in the environment may be written with backslashes, which are not separators on every
    // platform.
    std::replace(name.begin(), name.end(), '\\', '/');
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        return;
    }
    std::string bytes;
    // Icon files past 16 MiB are refused unread.
    constexpr size_t kMaxIconFileBytes = size_t{16} << 20;
    // One byte more than the limit is requested, so the count tells a file of exactly 16777216
    // bytes, which is accepted, from a longer one. A shorter file ends the read early and gcount()
    // gives its true length.
    bytes.resize(kMaxIconFileBytes + 1);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(file.gcount()));
    if (bytes.size() > kMaxIconFileBytes) {
        return;
    }
    if (mglReadIconFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &images) &&
        !images.empty()) {
        Platform::SetNativeWindowIcon(m_hWnd, images);
    }
}

// Refreshes the cached sizes from the native window and passes them to the producer, display size
// first. If the client rectangle can't be read, the old sizes stay and nothing is announced.
void MGLGenericWindow::AnnounceSizes() {
    MGLWindowRect client;
    if (!GetClientRect(client)) {
        return;
    }
    m_sizeClient = MGLWindowSize{client.w, client.h};
    // A display window has a display size of its own that resizing must not change; for other
    // windows the display is simply the client area.
    if (!m_fDisplay) {
        m_sizeDisplay = m_sizeClient;
    }
    if (m_framework.pProducer != nullptr) {
        m_framework.pProducer->OnDisplaySizeChanged(this, m_sizeDisplay);
        m_framework.pProducer->OnClientSizeChanged(this, m_sizeClient);
    }
}

// Creates a window with a display of fixed logical size. Levels above 2 start in full screen, and
// levels above 6 also make that full screen window topmost. A failed creation returns before the
// window is registered.
int MGLGenericWindow::OnCreateDisplay(const char16_t* pwszCaption, int32_t nLevel, int32_t nWidth,
                                      int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency) {
    m_nCooperationLevel = nLevel;
    m_sizeClient = m_sizeDisplay = m_sizeLayout = MGLWindowSize{nWidth, nHeight};
    m_nBitsPerPixel = nBitsPerPixel;
    m_nFrequency = nFrequency;
    // Has to be set before CreateNativeWindow(), whose AnnounceSizes() would otherwise overwrite
    // m_sizeDisplay with the client size.
    m_fDisplay = 1;
    m_fLayered = 0;
    m_fRestoreFullScreen = 0;
    m_nLayoutFlags = 0;
    int result = CreateNativeWindow(pwszCaption, nWidth, nHeight, nullptr);
    if (result != 0) {
        return result;
    }
    // ApplyWindowStyles(), FitWindowToDisplay() and ApplyLayout() do nothing while this is 0, so
    // it is set before they are needed.
    m_fExists = 1;
    RegisterWindow();
    AnnounceSizes();
    ApplyWindowStyles(false);
    // Fitting comes before full screen so that EnterFullScreen() saves the fitted rectangle as the
    // one to return to.
    if ((m_nOptionalFlags & flagVariableWindowSize) == 0) {
        FitWindowToDisplay();
    }
    if (nLevel > 2) {
        EnterFullScreen();
    }
    if ((m_nOptionalFlags & flagInvisibleWindow) == 0) {
        Platform::ShowNativeWindow(m_hWnd, Platform::kShowShow);
        Platform::SetForegroundNativeWindow(m_hWnd);
    }
    return 0;
}

// Drops empty references and generic windows that no longer exist; a child of another window type
// is kept. Callers hold g_csmutexGlobal, which guards the list.
void MGLGenericWindow::CompactChildren() {
    std::erase_if(m_children, [](const SSystem::SSmartReference<MGLAbstractWindow>& ref) {
        auto* p = vslDynamicCast<MGLGenericWindow>(ref.Get());
        return ref.Get() == nullptr || (p != nullptr && !p->m_fExists);
    });
}

// Creates a window without a display of its own, optionally under a parent. The parent and child
// links are both made under g_csmutexGlobal, and after creation has succeeded, so a failure leaves
// nothing to undo in the parent.
int MGLGenericWindow::OnCreateWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight,
                                     uint32_t nFlags, MGLAbstractWindow* pParent) {
    m_sizeClient = m_sizeDisplay = m_sizeLayout = MGLWindowSize{nWidth, nHeight};
    m_fDisplay = 0;
    m_fLayered = 0;
    m_fRestoreFullScreen = 0;
    m_nCooperationLevel = 0;
    m_nBitsPerPixel = 0;
    m_nFrequency = 0;
    m_nLayoutFlags = 0;
    auto hParent = pParent != nullptr
                       ? static_cast<Platform::WindowHandle>(pParent->GetWindowHandle())
                       : nullptr;
    int result = CreateNativeWindow(pwszCaption, nWidth, nHeight, hParent);
    if (result != 0) {
        return result;
    }
    m_fExists = 1;
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        m_refParent.SetObject(pParent);
    }
    RegisterWindow();
    AnnounceSizes();
    if (auto* pGeneric = vslDynamicCast<MGLGenericWindow>(pParent)) {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        pGeneric->CompactChildren();
        pGeneric->m_children.emplace_back(this);
    }
    ApplyWindowStyles(false);
    // The order matters: PrepareLayeredBuffers() returns at once unless m_fLayered is set, and the
    // producer is asked after the images have been prepared. If it answers with anything but 0,
    // the window goes on as an ordinary one with the layered style removed.
    if (nFlags & flagLayeredWindow) {
        m_blendLayered = 0x00FF0000;
        m_fLayered = 1;
        ApplyWindowStyles(false);
        PrepareLayeredBuffers();
        if (m_framework.pProducer != nullptr &&
            m_framework.pProducer->SetLayeredWindow(this, true) != 0) {
            m_fLayered = 0;
            ApplyWindowStyles(false);
        }
    }
    if ((m_nOptionalFlags & flagInvisibleWindow) == 0) {
        Platform::ShowNativeWindow(m_hWnd, Platform::kShowShow);
        Platform::SetForegroundNativeWindow(m_hWnd);
    }
    return 0;
}

void MGLGenericWindow::PrepareLayeredBuffers() {
    if (!m_fExists || !m_fLayered) {
        return;
    }
    // The images are the window's render target, drawn and shown under the
    // window lock: they are replaced under it too.
    Lock();
    // Releases the lock on the early return below as well as at the end.
    struct Unlocker {
        MGLGenericWindow* pWindow;
        ~Unlocker() { pWindow->Unlock(); }
    } unlocker{this};
    const MGLImageBuffer* p = m_imgLayered.GetImageBuffer();
    // Images of the right size are kept. Testing the colour image is enough, since the depth image
    // is created along with it at the same size.
    if (p != nullptr && p->width == m_sizeClient.w && p->height == m_sizeClient.h) {
        return;
    }
    // colour: 32-bit with alpha, a render target; depth: depth values kept
    // on the device only
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.width = m_sizeClient.w;
    info.height = m_sizeClient.h;
    info.format = 0x4000001;
    info.depth = 32;
    m_imgLayered.CreateBuffer(&info, bufferForRenderTarget, 0, 0);
    info.format = 8197;
    info.depth = 32;
    m_imgLayeredDepth.CreateBuffer(&info, bufferOnDeviceOnly, 0, 0);
}

// Brings the native window in line with the flags, the cooperation level and the full screen
// state, then carries out a pending minimize, maximize or normalize request. Call it after
// changing any of these.
void MGLGenericWindow::ApplyWindowStyles(bool fFullScreen) {
    if (!m_fExists || m_hWnd == nullptr) {
        return;
    }
    if ((m_nOptionalFlags & flagEnableIME) && (m_nOptionalFlags & flagOpenIME)) {
        m_nOptionalFlags &= ~flagOpenIME;
    }
    m_nClassStyle = MakeClassStyle(m_nClassStyle);
    m_nStyle = MakeWindowStyle(m_nStyle, fFullScreen);
    m_nExStyle &= ~(exStyleTopmost | exStyleLayered);
    // A window is topmost or layered here, not both: a full screen window at a level above 6 loses
    // the layered bit while m_fLayered stays set, so the bit returns with the next windowed call.
    if (fFullScreen && m_nCooperationLevel > 6) {
        m_nExStyle |= exStyleTopmost;
    } else if (m_fLayered) {
        m_nExStyle |= exStyleLayered;
    }
    Platform::SetNativeWindowStyle(m_hWnd, ServiceStyle());
    // A display window that the user may size keeps its display's aspect
    // ratio (the sizing message corrects what the window manager allows).
    if (m_fDisplay && (m_nOptionalFlags & flagVariableWindowSize)) {
        MGLWindowRect t = FrameThickness();
        Platform::WindowFrame frame{t.x, t.y, t.w, t.h};
        Platform::SetNativeWindowAspect(m_hWnd, m_sizeDisplay.w, m_sizeDisplay.h, &frame);
    } else {
        Platform::SetNativeWindowAspect(m_hWnd, 0, 0);
    }
    UpdatePowerHolds();
    Platform::InvalidateNativeWindow(m_hWnd);
    // Where the user or the screen decides the size, the size is just announced. A fixed window is
    // instead resized until its client area matches the display.
    if (fFullScreen || (m_nOptionalFlags & flagVariableWindowSize)) {
        AnnounceSizes();
    } else {
        FitWindowToDisplay();
    }
    // One request is served, with minimize before maximize before normalize. Maximize is ignored
    // in full screen and for fixed windows.
    if (m_nOptionalFlags & flagDoMinimize) {
        Platform::ShowNativeWindow(m_hWnd, Platform::kShowMinimize);
    } else if (m_nOptionalFlags & flagDoMaximize) {
        if (!fFullScreen && (m_nOptionalFlags & flagVariableWindowSize)) {
            Platform::ShowNativeWindow(m_hWnd, Platform::kShowMaximized);
        }
    } else if (m_nOptionalFlags & flagDoNormalize) {
        if (!fFullScreen) {
            FitWindowToDisplay();
        }
    }
    // All three are cleared, including those not served, so that a request does not act again on
    // the next restyling.
    m_nOptionalFlags &= ~(flagDoMinimize | flagDoMaximize | flagDoNormalize);
}

// Resizes the window by the difference between the wanted and the actual client size, which avoids
// computing the frame. A display size supplied by the producer goes before m_sizeDisplay.
void MGLGenericWindow::FitWindowToDisplay() {
    if (!m_fExists || m_hWnd == nullptr) {
        return;
    }
    MGLWindowSize target = m_sizeDisplay;
    if (m_framework.pProducer != nullptr) {
        MGLWindowSize size;
        if (m_framework.pProducer->GetDisplaySize(size)) {
            target = size;
        }
    }
    MGLWindowRect client, outer;
    if (!GetClientRect(client) || !GetWindowRect(outer)) {
        return;
    }
    int32_t dx = target.w - client.w;
    int32_t dy = target.h - client.h;
    if (dx == 0 && dy == 0) {
        return;
    }
    MGLWindowPoint pt{outer.x, outer.y};
    // For a target of 800 x 600, a client of 640 x 480 and an outer size of 646 x 505, dx is 160
    // and dy 120, giving 806 x 625 outside.
    MGLWindowSize size{outer.w + dx, outer.h + dy};
    m_displayMode.ClampToMonitor(pt, size, false);
    MoveWindow(MGLWindowRect{pt.x, pt.y, size.w, size.h}, true);
}

// Saves the windowed rectangle, then lets the producer switch to full screen; if it declines, the
// window is stretched over its monitor here.
int MGLGenericWindow::EnterFullScreen() {
    // Returning to the window first keeps the full screen rectangle from being saved as the normal
    // one.
    if (m_fFullScreen) {
        LeaveFullScreen();
    }
    MGLWindowRect rect;
    if (GetWindowRect(rect)) {
        // Stored as left, top, right, bottom; width and height are recovered by subtraction
        // wherever it is used.
        m_rectNormal[0] = rect.x;
        m_rectNormal[1] = rect.y;
        m_rectNormal[2] = rect.x + rect.w;
        m_rectNormal[3] = rect.y + rect.h;
    }
    SSystem::SString monitor;
    MGLMonitorHandle hMonitor = 0;
    MGLWindowRect normal{m_rectNormal[0], m_rectNormal[1], m_rectNormal[2] - m_rectNormal[0],
                         m_rectNormal[3] - m_rectNormal[1]};
    m_displayMode.GetMonitorName(normal, monitor, &hMonitor);
    bool fByProducer =
        m_framework.pProducer != nullptr &&
        m_framework.pProducer->EnterFullScreen(this, m_nBitsPerPixel, m_nFrequency,
                                               m_fChangePhysicalMode != 0, monitor.GetText());
    if (!fByProducer) {
        if (m_fChangePhysicalMode &&
            m_displayMode.FindDisplayMode(m_sizeDisplay.w, m_sizeDisplay.h, m_nBitsPerPixel,
                                          m_nFrequency, monitor.GetText()) != 0) {
            m_displayMode.ChangeDisplayMode(monitor.GetText());
        }
        MGLWindowRect rectMonitor, rectWork;
        // The monitor is measured after a possible mode change, because that can alter its size.
        // GetMonitorRects() reports success with 0; without a monitor the primary screen is used.
        if (hMonitor == 0 || m_displayMode.GetMonitorRects(hMonitor, rectMonitor, rectWork) != 0) {
            rectMonitor = FromPlatform(Platform::GetPrimaryScreenRect());
        }
        m_fFullScreen = 1;  // the frame is gone from here on
        ApplyWindowStyles(true);
        Platform::SetNativeWindowFullScreen(m_hWnd, true, m_nCooperationLevel > 6);
        MoveWindow(rectMonitor, true);
    }
    m_fFullScreen = 1;
    return 0;
}

// Restores the display mode and informs the producer even when the window is not in full screen.
// The native window is put back only if it still exists and is not being destroyed.
int MGLGenericWindow::LeaveFullScreen() {
    m_displayMode.RestoreDisplayMode();
    if (m_framework.pProducer != nullptr) {
        m_framework.pProducer->LeaveFullScreen(this);
    }
    if (m_fFullScreen && !m_fDestroying && m_hWnd != nullptr) {
        Platform::SetNativeWindowFullScreen(m_hWnd, false, false);
        // Cleared before the move so that FrameThickness() counts the frame again. With 100, 80,
        // 746, 585 saved, the window returns to 100, 80 at 646 x 505.
        m_fFullScreen = 0;
        MoveWindow(
            MGLWindowRect{m_rectNormal[0], m_rectNormal[1], m_rectNormal[2] - m_rectNormal[0],
                          m_rectNormal[3] - m_rectNormal[1]},
            true);
        ApplyWindowStyles(false);
    }
    m_fFullScreen = 0;
    return 0;
}

// Places this window relative to its parent, then does the same for its children. Without a parent
// or a docking kind the window stays put, but its children are still laid out. Returns 1 if the
// window does not exist.
int MGLGenericWindow::ApplyLayout() {
    if (!m_fExists || m_hWnd == nullptr) {
        return 1;
    }
    LockAt(__FILE__, __LINE__, -1);
    auto* pParent = vslDynamicCast<MGLGenericWindow>(m_refParent.Get());
    uint32_t kind = m_nLayoutFlags & layoutDockingMask;
    if (pParent != nullptr && kind != layoutNothing && pParent->m_hWnd != nullptr) {
        MGLWindowRect parentOuter, parentClient;
        pParent->GetWindowRect(parentOuter);
        pParent->GetClientRect(parentClient);
        MGLWindowRect area = parentOuter;
        // The area is what the window is aligned and scaled to: the parent's outer rectangle for
        // layoutTypeWindow, else its client area moved to screen coordinates. The docking edges
        // further down use the outer rectangle in both cases.
        if ((m_nLayoutFlags & layoutTypeWindow) == 0) {
            Platform::WindowPoint origin{0, 0};
            Platform::ClientToScreen(pParent->m_hWnd, &origin);
            area = MGLWindowRect{origin.x, origin.y, parentClient.w, parentClient.h};
        }
        const MGLWindowRect& r = parentOuter;
        MGLWindowRect frame = FrameThickness();  // left, top, right, bottom
        int32_t dx = m_ptLayoutOffset.x, dy = m_ptLayoutOffset.y;
        int32_t w = m_sizeLayout.w, h = m_sizeLayout.h;
        int32_t x = 0, y = 0;
        uint32_t align = m_nLayoutFlags & layoutAlignMask;
        bool fWindowType = (m_nLayoutFlags & layoutTypeWindow) != 0;
        if (kind == layoutOffsetClient) {
            MGLWindowRect client;
            GetClientRect(client);
            w = client.w;
            h = client.h;
            x = area.x + dx;
            y = area.y + dy;
        } else if (kind == layoutDockingLeft || kind == layoutDockingRight) {
            switch (align) {
                case layoutAlignCenter:
                    y = area.y + (area.h - h) / 2 + dy;
                    break;
                case layoutAlignBottom:
                    y = area.y + area.h - h + dy;
                    break;
                case layoutAlignAccording:
                    // Scales the width with the height to keep the proportions, so w must be
                    // computed before h is replaced. A 200 x 400 layout beside an area 600 high
                    // becomes 300 x 600. A zero height leaves the width alone.
                    w = h != 0 ? w * area.h / h : w;
                    h = area.h;
                    y = area.y + dy;
                    break;
                default:
                    y = area.y + dy;
                    break;
            }
            // y is an outer position. Aligned to the parent's client area, the window is raised by
            // its own top frame so that the two client areas line up, not the captions.
            if (!fWindowType) {
                y -= frame.y;
            }
            // w is a client width, so the frame is added on the left side: with the parent at 500,
            // w of 200 and frames of 3, x is 500 - 206 = 294 and the windows touch.
            x = kind == layoutDockingLeft ? r.x - w - frame.x - frame.w : r.x + r.w;
        } else if (kind == layoutDockingUpper || kind == layoutDockingUnder) {
            switch (align) {
                case layoutAlignCenter:
                    x = area.x + (area.w - w) / 2 + dx;
                    break;
                case layoutAlignRight:
                    x = area.x + area.w - w + dx;
                    break;
                case layoutAlignAccording:
                    // The same scaling with the axes exchanged: a 400 x 100 layout along an area
                    // 800 wide becomes 800 x 200.
                    h = w != 0 ? area.w * h / w : h;
                    w = area.w;
                    x = area.x + dx;
                    break;
                default:
                    x = area.x + dx;
                    break;
            }
            if (!fWindowType) {
                x -= frame.x;
            }
            y = kind == layoutDockingUnder ? r.y - h - frame.y - frame.h : r.y + r.h;
        }
        MGLWindowPoint pt{x, y};
        // Up to here w and h are client sizes; MoveWindow() wants the outer size.
        MGLWindowSize outer{w + frame.x + frame.w, h + frame.y + frame.h};
        m_displayMode.ClampToMonitor(pt, outer, true);
        // Takes this window's lock a second time on the same thread, as it is already held since
        // the start.
        MoveWindow(MGLWindowRect{pt.x, pt.y, outer.w, outer.h}, true);
    }
    std::vector<MGLGenericWindow*> children;
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        for (const auto& ref : m_children) {
            if (auto* p = vslDynamicCast<MGLGenericWindow>(ref.Get())) {
                children.push_back(p);
            }
        }
        CompactChildren();
    }
    // The children follow after this window has moved, since they read its new rectangles.
    // g_csmutexGlobal is released by now and is not held through their moves; this window's own
    // lock is.
    for (MGLGenericWindow* pChild : children) {
        pChild->ApplyLayout();
    }
    Unlock();
    return 0;
}

}  // namespace MirelGL
