/*
 * Keeps the table of windows, gives each UI thread its queues and timers, and connects both to one
 * backend shared by the process. The backend's Pump calls Sink, which turns native events into
 * InputMessages in the thread's ThreadState. NextMessage dispatches sent messages and then hands
 * out posted messages, input, paints and due timers, in that order; WaitWindowMessage sleeps until
 * one of them may be ready. A handle is a record pointer, and RecordRef takes a share in the
 * record so that DestroyNativeWindow waits for calls in progress. Locks are given up before a
 * message is dispatched, because handlers call back into the service.
 */
#include "platform/ui/window_service.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/core/backend_module.h"
#include "platform/core/debug_output.h"
#include "platform/core/error_code.h"
#include "platform/fault/fault_handler.h"
#include "platform/gfx/memory_surface.h"
#include "platform/thread/thread_local_slot.h"
#include "platform/ui/composition_window.h"
#include "platform/ui/dialog_backend.h"
#include "platform/ui/message_box.h"
#include "platform/ui/window_backend.h"
#include "platform/ui/window_menu.h"

namespace Platform {

// The object behind a WindowHandle. native, threadId and className are filled in before the record
// enters the table and do not change afterwards, so a thread that holds a share reads them without
// a lock.
struct WindowRecord {
    BackendWindow native = nullptr;
    uint32_t threadId = 0;
    std::string className;
    // The title, style, cursor, icon count and user data may be read by any
    // thread while another changes them: both under g_windowsMutex.
    std::string title;
    WindowStyle style;
    // Set to null under g_windowsMutex when the parent is destroyed by a thread other than the one
    // that owns this window.
    WindowHandle parent = nullptr;
    void* userData = nullptr;
    std::atomic<bool> updatePending{false};  // set by any thread, read by the owner
    std::atomic<bool> fullScreen{false};
    std::atomic<int> showState{0};  // 0 normal, 1 minimised, 2 maximised
    std::string cursor;
    size_t iconCount = 0;
    // Shares in the record: one for the window table while the window
    // exists, one for each lookup in progress. The last share frees it, so a
    // thread that found the window just before it was destroyed still reads
    // a live record; the native window is destroyed once only the table and
    // the destroying call hold shares.
    std::atomic<uint32_t> lifetime{1};
    // Input method strings, the composition form and the kept aspect ratio
    // (under dataMutex: set by the owner's pump, read by any thread).
    std::mutex dataMutex;
    std::u16string imeComposition, imeResult;
    ImeCompositionForm imeForm;
    // The composition window the service draws (its popup, owned by the
    // window's UI thread, and what it shows).
    void* imePopup = nullptr;
    DrawnComposition imeDrawn;
    int32_t aspectWidth = 0, aspectHeight = 0;
    // False makes CorrectUserSize count with the frame the backend reports instead of aspectFrame.
    bool hasAspectFrame = false;
    WindowFrame aspectFrame;
};

void NotifyDroppedMessage(const ThreadMessage& message);
// The composition window of a window (on its UI thread): drawn and shown
// from the current composition string and form, or hidden.
void ShowCompositionWindow(WindowHandle window);
void HideCompositionWindow(WindowHandle window);

namespace {

// Monotonic, so setting the wall clock does not move timers, and the same clock as the timer
// descriptor's, so a due time can be handed to it as it is. Messages carry the low 32 bits, which
// wrap after about 49.7 days.
uint64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345,678,901 ns give 12000 + 345 = 12345; the rest of the millisecond is cut off.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// ---- the headless backend ---------------------------------------------------

struct HeadlessWindow {
    WindowRect client;
    WindowStyle style;
    std::string title;
    bool visible = false;
    bool fullScreen = false;
    // The pixels presented last, width * height of them with no padding between rows. Their size
    // is that of the presented image and may differ from the client rectangle's.
    std::vector<uint32_t> pixels;
    int32_t width = 0, height = 0;
    std::string cursor;
    // GetFrame adds this to the top of the frame, since the strip lies between the frame and the
    // client area.
    int32_t menuStrip = 0;
    // A child window sits in its parent's client area (its client rectangle
    // is in the parent's client coordinates); children made later lie above.
    HeadlessWindow* parent = nullptr;
    std::vector<HeadlessWindow*> children;
};

// Guards the fields of the headless windows, their parent and child links, and the scripted state
// below, except the per-thread menu handler.
std::mutex g_headlessMutex;
// Scripted menu inputs (ScriptHeadlessMenuInput), one delivered per pump;
// inputs other than a press on the strip wait for a menu to be tracked.
std::deque<std::pair<BackendWindow, MenuInput>> g_headlessMenuInputs;
// The handler of the menu being tracked on this thread, if any.
thread_local const std::function<void(BackendWindow, const MenuInput&)>* t_menuHandler = nullptr;
// An empty list means nothing was set up yet: the next monitor or mode query fills in the
// defaults.
std::vector<MonitorInfo> g_headlessMonitors;
std::vector<DisplayModeInfo> g_headlessModes;
DisplayModeInfo g_headlessCurrent;
bool g_headlessHasFrame = false;
WindowFrame g_headlessFrame;
WindowPoint g_headlessPointer;
uint32_t g_headlessModifiers = 0;

// The caller holds g_headlessMutex. The queries call it first, so monitors set by a test
// beforehand are kept, and the list, the modes and the current mode are filled together.
void DefaultHeadlessMonitors() {
    if (g_headlessMonitors.empty()) {
        g_headlessMonitors.push_back(
            MonitorInfo{"HEADLESS-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
        g_headlessCurrent = DisplayModeInfo{1920, 1080, 24, 60, 1};
        g_headlessModes = {g_headlessCurrent, DisplayModeInfo{1280, 720, 24, 60, 2},
                           DisplayModeInfo{640, 480, 24, 60, 3}};
    }
}

class HeadlessBackend final : public WindowBackend {
public:
    const char* Name() const override { return "headless"; }
    WindowCapabilities Capabilities() override { return {false, true, true}; }
    // With no descriptor, WaitWindowMessage polls two entries instead of three, and
    // MoveNativeWindow queues the size message itself.
    int ThreadDescriptor() override { return -1; }
    // Hands out at most one input per call. While no menu is tracked on this thread only a press
    // may leave the queue; another kind at the front stays there and holds back what is behind it.
    // Scripting a press and then a release therefore gives the press to the window and the release
    // to the menu loop which that press starts.
    void Pump(WindowEventSink& sink) override {
        std::pair<BackendWindow, MenuInput> next;
        {
            std::lock_guard<std::mutex> lock(g_headlessMutex);
            if (g_headlessMenuInputs.empty() ||
                (t_menuHandler == nullptr &&
                 g_headlessMenuInputs.front().second.kind != MenuInput::kPress)) {
                return;
            }
            next = g_headlessMenuInputs.front();
            g_headlessMenuInputs.pop_front();
        }
        // Called after the lock is given up: the receiver may draw the menu, which comes back to
        // SetMenuStrip and GetClientRect, and both take the same mutex.
        sink.OnMenuInput(next.first, next.second);
    }
    void EndThread() override {}

    BackendWindow Create(const NativeWindowParams& params, BackendWindow parent,
                         std::string*) override {
        auto* window = new HeadlessWindow;
        window->client = params.client;
        window->style = params.style;
        window->title = params.title;
        // Only a child window is linked to its parent. Another window made with a parent stands on
        // its own here and does not show up in the parent's capture.
        if (parent != nullptr && params.style.child) {
            std::lock_guard<std::mutex> lock(g_headlessMutex);
            window->parent = static_cast<HeadlessWindow*>(parent);
            window->parent->children.push_back(window);
        }
        return window;
    }
    void Destroy(BackendWindow window) override {
        auto* w = static_cast<HeadlessWindow*>(window);
        {
            std::lock_guard<std::mutex> lock(g_headlessMutex);
            // Both directions are unlinked before the memory goes, because a capture walks from a
            // parent to its children and a child's own Destroy goes back to its parent.
            if (w->parent != nullptr) {
                std::erase(w->parent->children, w);
            }
            // Children of other threads outlive it without a place to show.
            for (HeadlessWindow* child : w->children) {
                child->parent = nullptr;
            }
        }
        delete w;
    }
    // The address serves as the id; it is not 0 and is unique among the windows that exist.
    uint64_t SystemId(BackendWindow window) override { return reinterpret_cast<uintptr_t>(window); }
    void SetTitle(BackendWindow window, const std::string& utf8) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        static_cast<HeadlessWindow*>(window)->title = utf8;
    }
    void SetStyle(BackendWindow window, const WindowStyle& style) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        static_cast<HeadlessWindow*>(window)->style = style;
    }
    void SetIcon(BackendWindow, const std::vector<WindowIconImage>&) override {}
    void SetClientRect(BackendWindow window, const WindowRect& client) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        static_cast<HeadlessWindow*>(window)->client = client;
    }
    bool GetClientRect(BackendWindow window, WindowRect* client) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        *client = static_cast<HeadlessWindow*>(window)->client;
        return true;
    }
    bool GetFrame(BackendWindow window, WindowFrame* frame) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        if (!g_headlessHasFrame) {
            return false;
        }
        // Popup and full-screen windows have no frame, but their menu strip still counts. With a
        // frame top of 30 and a strip of 20, a normal window reports 50 and a full-screen one 20.
        auto* w = static_cast<HeadlessWindow*>(window);
        *frame = (w->style.popup || w->fullScreen) ? WindowFrame{} : g_headlessFrame;
        frame->top += w->menuStrip;
        return true;
    }
    void Show(BackendWindow window, int command) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        static_cast<HeadlessWindow*>(window)->visible = command != kShowHide;
    }
    void SetFullScreen(BackendWindow window, bool fullScreen, bool) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        static_cast<HeadlessWindow*>(window)->fullScreen = fullScreen;
    }
    void Activate(BackendWindow) override {}
    // False makes SetNativeWindowFocus keep track of the focus and post the focus messages itself.
    bool Focus(BackendWindow) override { return false; }
    bool ActivateForeign(const std::string&, const char*) override { return false; }
    void Present(BackendWindow window, const uint32_t* pixels, int32_t width, int32_t height,
                 int32_t stride) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        auto* w = static_cast<HeadlessWindow*>(window);
        w->width = width;
        w->height = height;
        // Stored without padding whatever the source stride is. For 3 pixels with a stride of 16
        // bytes, each row copies 12 bytes and the source moves on by 16.
        w->pixels.resize(static_cast<size_t>(width) * height);
        for (int32_t y = 0; y < height; ++y) {
            std::memcpy(&w->pixels[static_cast<size_t>(y) * width],
                        reinterpret_cast<const uint8_t*>(pixels) + static_cast<size_t>(y) * stride,
                        static_cast<size_t>(width) * 4);
        }
    }
    bool PresentBitmap(BackendWindow window, const void* bits, int32_t width, int32_t height,
                       int32_t bitCount, int32_t stride, bool bottomUp) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        auto* w = static_cast<HeadlessWindow*>(window);
        w->width = width;
        w->height = height;
        w->pixels.resize(static_cast<size_t>(width) * height);
        // Both strides are in bytes, hence width * 4 for the destination.
        CopyBitmapRows(w->pixels.data(), width * 4, bits, width, height, bitCount, stride,
                       bottomUp);
        return true;
    }
    // What was presented; with shown children that were presented into,
    // the client area as a screen shows it: the window's pixels with its
    // children's over them at their places (black where nothing was drawn).
    bool Capture(BackendWindow window, std::vector<uint32_t>* pixels, int32_t* width,
                 int32_t* height) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        auto* w = static_cast<HeadlessWindow*>(window);
        // A child counts once it is visible and something was presented into it. Only direct
        // children are looked at here.
        const bool shownChild =
            std::any_of(w->children.begin(), w->children.end(),
                        [](const HeadlessWindow* c) { return c->visible && !c->pixels.empty(); });
        // Without such a child the result has the size that was presented, not the size of the
        // client area.
        if (!shownChild) {
            *pixels = w->pixels;
            *width = w->width;
            *height = w->height;
            return true;
        }
        // A negative size becomes 0 and gives an empty image. The canvas starts as opaque black,
        // and the window is placed at (0, 0), so its position on the screen plays no part.
        const int32_t cw = std::max(0, w->client.width), ch = std::max(0, w->client.height);
        pixels->assign(static_cast<size_t>(cw) * static_cast<size_t>(ch), 0xFF000000u);
        HeadlessComposeInto(*w, pixels->data(), cw, ch, 0, 0, cw, ch);
        *width = cw;
        *height = ch;
        return true;
    }
    // The window's pixels at (x, y) of the canvas, clipped to its client
    // area and to the clip rectangle (x0, y0)-(x1, y1), then its children's.
    static void HeadlessComposeInto(const HeadlessWindow& w, uint32_t* canvas, int32_t cw,
                                    int32_t ch, int32_t x, int32_t y, int32_t clipRight,
                                    int32_t clipBottom, int32_t clipLeft = 0, int32_t clipTop = 0) {
        // Computed in 64 bits so that a position plus a size cannot overflow. The area is cut by
        // the window's own client area, the clip rectangle and the canvas: a child at x = 90 and
        // 50 wide on a canvas of 100 runs from 90 to min(140, 100) = 100.
        const int64_t left = std::max<int64_t>({x, clipLeft, 0});
        const int64_t top = std::max<int64_t>({y, clipTop, 0});
        const int64_t right =
            std::min<int64_t>({int64_t(x) + std::max(0, w.client.width), clipRight, cw});
        const int64_t bottom =
            std::min<int64_t>({int64_t(y) + std::max(0, w.client.height), clipBottom, ch});
        if (left >= right || top >= bottom) {
            return;
        }
        // The extra conditions stop at the edge of what was presented, which may be smaller than
        // the client area. Beyond it, the pixels underneath stay visible.
        for (int64_t row = top; row < bottom && row - y < w.height; ++row) {
            for (int64_t col = left; col < right && col - x < w.width; ++col) {
                canvas[row * cw + col] =
                    w.pixels[static_cast<size_t>((row - y) * w.width + (col - x))];
            }
        }
        // Later children are drawn over earlier ones. They get the rectangle already clipped here,
        // so a grandchild cannot show outside the visible part of its parent.
        for (const HeadlessWindow* child : w.children) {
            if (child->visible) {
                HeadlessComposeInto(*child, canvas, cw, ch, x + child->client.x,
                                    y + child->client.y, int32_t(right), int32_t(bottom),
                                    int32_t(left), int32_t(top));
            }
        }
    }
    bool SetCursor(BackendWindow window, const char* themeName, const WindowCursorImage*,
                   bool) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        // Just the name is kept; the image and the visible flag have no effect here.
        static_cast<HeadlessWindow*>(window)->cursor = themeName;
        return true;
    }
    bool GetPointer(WindowPoint* point) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        *point = g_headlessPointer;
        return true;
    }
    bool WarpPointer(const WindowPoint& point) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        g_headlessPointer = point;
        return true;
    }
    void SetCapture(BackendWindow, bool) override {}
    uint32_t KeyModifiers() override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        return g_headlessModifiers;
    }
    void SetAspect(BackendWindow, int32_t, int32_t) override {}
    void SetImeForm(BackendWindow, const ImeCompositionForm&) override {}
    void HoldScreenSaver(bool) override {}
    void HoldSystemSuspend(bool) override {}
    // Drawn menus: the strip's height is kept; what is drawn is recorded by
    // the menus themselves (GetDrawnMenus).
    void SetMenuStrip(BackendWindow window, int32_t height) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        static_cast<HeadlessWindow*>(window)->menuStrip = height;
    }
    void PresentMenuStrip(BackendWindow, const uint32_t*, int32_t, int32_t) override {}
    // A small heap object serves as the handle: it is not null, which ShowCompositionWindow takes
    // as success, and CloseMenuPopup frees it.
    void* OpenMenuPopup(BackendWindow, const WindowRect&) override { return new int(0); }
    void PresentMenuPopup(void*, const WindowRect&, const uint32_t*) override {}
    void CloseMenuPopup(void* popup) override { delete static_cast<int*>(popup); }
    bool BeginMenuMode(BackendWindow) override { return true; }
    void EndMenuMode(BackendWindow) override {}
    bool GetClipboardText(std::string* utf8) override {
        std::lock_guard<std::mutex> lock(m_clipboardMutex);
        // Text that was set but is empty is held and answers true; a clipboard that was not set
        // yet answers false.
        if (!m_clipboardHeld) {
            return false;
        }
        *utf8 = m_clipboardText;
        return true;
    }
    bool SetClipboardText(const std::string& utf8) override {
        std::lock_guard<std::mutex> lock(m_clipboardMutex);
        // as a desktop clipboard keeps it: up to the first zero byte
        m_clipboardText.assign(utf8.c_str());
        m_clipboardHeld = true;
        return true;
    }
    std::vector<MonitorInfo> Monitors() override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        DefaultHeadlessMonitors();
        return g_headlessMonitors;
    }
    std::vector<DisplayModeInfo> Modes(const std::string&) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        DefaultHeadlessMonitors();
        // One list serves all monitors; the name is not looked at.
        return g_headlessModes;
    }
    bool CurrentMode(const std::string&, DisplayModeInfo* mode) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        DefaultHeadlessMonitors();
        *mode = g_headlessCurrent;
        return true;
    }
    bool SetMode(const std::string& monitor, const DisplayModeInfo& mode) override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        DefaultHeadlessMonitors();
        // Only a mode equal to a listed one is accepted, so a test can make a change fail by
        // asking for a mode outside the list.
        if (std::find(g_headlessModes.begin(), g_headlessModes.end(), mode) ==
            g_headlessModes.end()) {
            return false;
        }
        g_headlessCurrent = mode;
        for (MonitorInfo& m : g_headlessMonitors) {
            // The rectangle of the named monitor follows the mode, so Screen reports the new size
            // when that monitor is the primary one.
            if (m.name == monitor) {
                m.rect.width = mode.width;
                m.rect.height = mode.height;
            }
        }
        return true;
    }
    WindowRect Screen() override {
        std::lock_guard<std::mutex> lock(g_headlessMutex);
        DefaultHeadlessMonitors();
        for (const MonitorInfo& m : g_headlessMonitors) {
            if (m.primary) {
                return m.rect;
            }
        }
        // Without a primary monitor the first one is used. The list is not empty, as the defaults
        // were filled in above.
        return g_headlessMonitors.front().rect;
    }

private:
    // The in-process clipboard: empty (no text) until first set.
    std::mutex m_clipboardMutex;
    bool m_clipboardHeld = false;
    std::string m_clipboardText;
};

// ---- backend choice ---------------------------------------------------------

std::mutex g_backendMutex;
// Callers take a share of their own, so the backend outlives a call in progress when
// ResetWindowServiceForTesting drops this one.
std::shared_ptr<WindowBackend> g_backend;
WindowBackendKind g_kind = WindowBackendKind::kHeadless;
std::string g_backendError;
// The backend that QGX_WINDOW_BACKEND asked for could not be used: windows
// are refused with g_backendError rather than made headless unseen.
bool g_backendRefused = false;

// The exit handler and the fault hook take a function without a result, so the answer of
// RestoreDisplayModes is dropped here.
void RestoreModesAtExit() {
    RestoreDisplayModes();
}

// Opens the X11 backend; null with the reason when it cannot.
WindowBackend* OpenX11Backend(std::string* why) {
    auto open =
        reinterpret_cast<X11BackendOpen>(FindBackendModuleEntry("x11", "qgxPlatformX11Open", why));
    if (open == nullptr) {
        return nullptr;
    }
    // Zeroed, so a module that fails without writing a reason leaves an empty string, which
    // becomes "no reason given".
    char error[256] = {};
    WindowBackend* backend = open(kX11ModuleVersion, error, sizeof error);
    if (backend == nullptr) {
        const char* display = std::getenv("DISPLAY");
        *why = std::string("the X11 window backend cannot start on DISPLAY=") +
               (display != nullptr ? display : "") + ": " +
               (error[0] != '\0' ? error : "no reason given");
    }
    return backend;
}

// Chooses the backend on the first call and returns the same one afterwards. QGX_WINDOW_BACKEND
// decides when it is set: "x11" must work or windows are refused, "headless" is taken as it is,
// and another name refuses windows. Unset, a DISPLAY that is not empty tries X11 and falls back to
// headless with a message, and without DISPLAY the choice is headless. g_backendMutex is held
// throughout, so callers must not hold it.
std::shared_ptr<WindowBackend> Backend() {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    if (g_backend) {
        return g_backend;
    }
    const char* wanted = std::getenv("QGX_WINDOW_BACKEND");
    // A variable that is set but empty counts as not set.
    if (wanted != nullptr && wanted[0] == '\0') {
        wanted = nullptr;
    }
    const char* display = std::getenv("DISPLAY");
    // The choice may run again after a reset for testing, so what an earlier one left must not
    // stay.
    g_backendError.clear();
    g_backendRefused = false;
    if (wanted != nullptr && std::strcmp(wanted, "x11") != 0 &&
        std::strcmp(wanted, "headless") != 0) {
        g_backendError = std::string("QGX_WINDOW_BACKEND=") + wanted +
                         " names no window backend (x11 or headless)";
        g_backendRefused = true;
    } else if (wanted != nullptr ? std::strcmp(wanted, "x11") == 0
                                 : (display != nullptr && display[0] != '\0')) {
        std::string why;
        WindowBackend* backend = OpenX11Backend(&why);
        if (backend != nullptr) {
            // Takes ownership of the pointer the module returned; it is deleted through
            // WindowBackend's virtual destructor.
            g_backend.reset(backend);
            g_kind = WindowBackendKind::kX11;
        } else if (wanted != nullptr) {
            g_backendError = "QGX_WINDOW_BACKEND=x11, but " + why;
            g_backendRefused = true;
        } else {
            // Chosen by DISPLAY alone: windows may still be made headless,
            // but not without a word.
            g_backendError = why;
            DebugOutputFormat("Windows are headless: the X11 window backend is not available: %s\n",
                              why.c_str());
        }
    }
    if (g_backendRefused) {
        DebugOutputFormat("No window can be made: %s\n", g_backendError.c_str());
    }
    if (!g_backend) {
        // Also behind a refusal: monitors, modes and the clipboard answer,
        // only windows are refused.
        g_backend = std::make_shared<HeadlessBackend>();
        g_kind = WindowBackendKind::kHeadless;
    }
    // The initialiser of a static runs once per process, so the hooks are registered once even
    // when a backend is chosen again later. They give the display modes back when the program ends
    // or faults.
    static bool s_hooks = [] {
        std::atexit(RestoreModesAtExit);
        SetFatalFaultHook(RestoreModesAtExit);
        return true;
    }();
    (void)s_hooks;
    return g_backend;
}

// ---- window records ---------------------------------------------------------

std::mutex g_windowsMutex;
// Guarded by g_windowsMutex and kept in the order of creation, so searches find the oldest match
// first. The vector is not freed and can still be used during exit.
std::vector<WindowRecord*>& Windows() {
    static auto* windows = new std::vector<WindowRecord*>;
    return *windows;
}
// Leads from the backend's window to its record, which is how Sink finds the window an event is
// for. Guarded by g_windowsMutex like the table, and the two change together.
std::unordered_map<BackendWindow, WindowRecord*>& ByNative() {
    static auto* map = new std::unordered_map<BackendWindow, WindowRecord*>;
    return *map;
}
// This and g_focus are guarded by g_windowsMutex. They hold no share in the record, so
// DestroyNativeWindow clears them when it takes the window out of the table.
WindowRecord* g_foreground = nullptr;
WindowRecord* g_focus = nullptr;  // the window with the keyboard focus

// Compares pointers without following them, so a destroyed handle may be asked about. The answer
// holds for longer than the call only when the calling thread owns the window; to read the record
// of another thread's window, use RecordRef.
bool Alive(WindowHandle window) {
    if (window == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    auto& list = Windows();
    return std::find(list.begin(), list.end(), window) != list.end();
}

void ReleaseRecord(WindowRecord* record) {
    // fetch_sub returns the old count, so 1 means this was the last share. The acquire and release
    // order makes the other holders' writes visible before the record is deleted.
    if (record->lifetime.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete record;
    }
}

// A counted lookup of a handle: empty when the window does not exist, else
// the record kept alive until the lookup ends.
class RecordRef {
public:
    explicit RecordRef(WindowHandle window) {
        if (window == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        auto& list = Windows();
        if (std::find(list.begin(), list.end(), window) != list.end()) {
            // The share is added under the lock under which DestroyNativeWindow removes the
            // record, so a lookup either fails or holds a share that the destroying thread will
            // see. As the lock gives the order, a relaxed increment is enough.
            window->lifetime.fetch_add(1, std::memory_order_relaxed);
            m_record = window;
        }
    }
    ~RecordRef() {
        if (m_record != nullptr) {
            ReleaseRecord(m_record);
        }
    }
    // A copy would give the same share back twice.
    RecordRef(const RecordRef&) = delete;
    RecordRef& operator=(const RecordRef&) = delete;

    explicit operator bool() const { return m_record != nullptr; }
    WindowRecord* operator->() const { return m_record; }
    // Null both for an empty lookup and for a missing native window, so callers need one test for
    // the two.
    BackendWindow Native() const { return m_record != nullptr ? m_record->native : nullptr; }

private:
    WindowRecord* m_record = nullptr;
};

// ---- per-thread state: sent messages, input, timers -------------------------

struct SentCall {
    WindowHandle window = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    intptr_t result = 0;
    bool done = false;
    bool failed = false;
    // Guards result, failed and done. The sender waits on finished until done is set.
    std::mutex mutex;
    std::condition_variable finished;

    // Called by the receiving thread with the answer, or with failure set when the window is gone
    // or the thread has ended. Setting done before the notification lets the sender's predicate
    // tell a real end from a spurious wake-up.
    void Finish(intptr_t value, bool failure) {
        std::lock_guard<std::mutex> lock(mutex);
        result = value;
        failed = failure;
        done = true;
        finished.notify_all();
    }
};

// A timer is identified by its window and id together. due is an absolute NowMs time, and interval
// is at least 1 ms.
struct Timer {
    WindowHandle window;
    uintptr_t id;
    uint32_t interval;
    uint64_t due;
};

// An input message, with its extra information, and whether it is a size
// the user dragged (which the window may correct).
struct InputMessage {
    InputMessage(const ThreadMessage& m, uint32_t e = 0, bool u = false)
        : message(m), extra(e), userSize(u) {}
    ThreadMessage message;
    uint32_t extra = 0;
    bool userSize = false;
    // The modifier keys of a key message, when the backend knows them.
    bool hasModifiers = false;
    uint32_t modifiers = 0;
    // The input method's string a composition message brings: it becomes
    // the window's current string when the message is taken.
    bool hasImeText = false;
    std::u16string imeText;
};

// Used by the backend's events and the headless scripts alike. The text travels with the message
// instead of going into the record at once, so the handler of an earlier message does not already
// see a later string.
InputMessage ImeMessage(WindowRecord* record, uint32_t which, const std::u16string& text,
                        uint32_t time) {
    InputMessage message(
        ThreadMessage{record, kWmImeComposition, 0, static_cast<intptr_t>(which), time});
    message.hasImeText = true;
    message.imeText = text;
    return message;
}

// What one UI thread has waiting. It is held by shared_ptr, so a thread that is just queueing
// something keeps it alive while its owner ends. The mutex guards sent, input, timers and ended,
// as other threads add to the queues.
struct ThreadState {
    uint32_t threadId = 0;
    std::mutex mutex;
    std::deque<std::shared_ptr<SentCall>> sent;
    std::deque<InputMessage> input;
    std::vector<Timer> timers;
    int timerFd = -1;
    // Set when the thread ends. A sender tests it under the same lock before it queues a call, so
    // no call enters a queue that nobody empties any more.
    bool ended = false;

    ~ThreadState() {
        if (timerFd >= 0) {
            close(timerFd);
        }
    }
};

std::mutex g_statesMutex;
std::unordered_map<uint32_t, std::shared_ptr<ThreadState>>& States() {
    static auto* states = new std::unordered_map<uint32_t, std::shared_ptr<ThreadState>>;
    return *states;
}

// Null for a thread that has not used the window service yet or that has ended.
std::shared_ptr<ThreadState> StateOf(uint32_t threadId) {
    std::lock_guard<std::mutex> lock(g_statesMutex);
    auto it = States().find(threadId);
    return it != States().end() ? it->second : nullptr;
}

// Marks the state as ended and takes its queue in one locked step, then finishes the calls outside
// the lock. Senders waiting on them wake up and report failure.
void FailPending(ThreadState& state) {
    std::deque<std::shared_ptr<SentCall>> sent;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.ended = true;
        sent.swap(state.sent);
    }
    for (auto& call : sent) {
        call->Finish(0, true);
    }
}

// Ties a ThreadState to the life of its thread: made on first use, given up by the thread_local's
// destructor in OwnState.
class StateOwner {
public:
    ThreadState& Get() {
        if (!m_state) {
            m_state = std::make_shared<ThreadState>();
            m_state->threadId = GetCurrentThreadId();
            // Non-blocking, so that reading it when it has not expired returns at once, and closed
            // in programs this process executes.
            m_state->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            std::lock_guard<std::mutex> lock(g_statesMutex);
            States()[m_state->threadId] = m_state;
        }
        return *m_state;
    }
    ~StateOwner() {
        if (m_state) {
            {
                std::lock_guard<std::mutex> lock(g_statesMutex);
                // Out of the table first, so that new senders do not find the state; those that
                // found it before are turned away by the ended flag or have their calls failed.
                States().erase(m_state->threadId);
            }
            FailPending(*m_state);
        }
    }

private:
    std::shared_ptr<ThreadState> m_state;
};

ThreadState& OwnState() {
    thread_local StateOwner owner;
    return owner.Get();
}

// Touch contacts kept for their messages until the handle is closed.
std::mutex g_touchMutex;
std::map<intptr_t, std::vector<TouchInput>>& TouchInputs() {
    static auto* inputs = new std::map<intptr_t, std::vector<TouchInput>>;
    return *inputs;
}
intptr_t StoreTouchInputs(const std::vector<TouchInput>& inputs) {
    static intptr_t s_next = 0;
    std::lock_guard<std::mutex> lock(g_touchMutex);
    // Handles stay small and never 0; a long-forgotten one is dropped.
    if (TouchInputs().size() > 4096) {
        // The map is ordered by handle and handles count upwards, so the first entry is the
        // oldest. At most 4097 lists are kept.
        TouchInputs().erase(TouchInputs().begin());
    }
    // Incremented before use, so the first handle is 1.
    intptr_t handle = ++s_next;
    TouchInputs()[handle] = inputs;
    return handle;
}

// These four belong to the message being handled. NextMessage sets the extra information and the
// modifiers when it removes a message, and the two retrieval functions set the time.
thread_local uintptr_t t_extraInfo = 0;
thread_local uint32_t t_messageTime = 0;
thread_local bool t_hasModifiers = false;
thread_local uint32_t t_modifiers = 0;

// Made for a single pump on the thread that owns the state. An event for a native window that is
// not in the table is dropped, as happens when it arrives after its window was destroyed.
class Sink final : public WindowEventSink {
public:
    explicit Sink(ThreadState& state) : m_state(state) {}
    void OnEvent(BackendWindow native, uint32_t message, uintptr_t wParam,
                 intptr_t lParam) override {
        OnInput(native, message, wParam, lParam, 0);
    }
    void OnInput(BackendWindow native, uint32_t message, uintptr_t wParam, intptr_t lParam,
                 uint32_t extraInfo) override {
        WindowRecord* record = Find(native);
        if (record == nullptr) {
            return;
        }
        if (message == kWmSize) {
            // The state changes when the event arrives, not when its message is handled, so
            // IsNativeWindowMinimized may answer true before the window has seen the kWmSize. 1 is
            // minimised, 2 is maximised, and other values count as normal.
            record->showState = wParam == 1 ? 1 : wParam == 2 ? 2 : 0;
        } else if (message == kWmSetFocus || message == kWmKillFocus) {
            std::lock_guard<std::mutex> lock(g_windowsMutex);
            if (message == kWmSetFocus) {
                g_focus = record;
            } else if (g_focus == record) {
                g_focus = nullptr;
            }
        }
        Push(InputMessage(ThreadMessage{record, message, wParam, lParam, Now()}, extraInfo));
    }
    void OnExpose(BackendWindow native) override {
        WindowRecord* record = Find(native);
        if (record != nullptr) {
            // An expose sets a flag and queues nothing, so several exposes before the next paint
            // become a single kWmPaint.
            record->updatePending = true;
        }
    }
    void OnKey(BackendWindow native, uint32_t message, uintptr_t wParam, intptr_t lParam,
               uint32_t modifiers) override {
        WindowRecord* record = Find(native);
        if (record == nullptr) {
            return;
        }
        InputMessage input(ThreadMessage{record, message, wParam, lParam, Now()});
        input.hasModifiers = true;
        input.modifiers = modifiers;
        Push(std::move(input));
    }
    void OnTouch(BackendWindow native, const std::vector<TouchInput>& inputs) override {
        WindowRecord* record = Find(native);
        // Without contacts there is no message, and so no stored list that somebody would have to
        // close.
        if (record == nullptr || inputs.empty()) {
            return;
        }
        intptr_t handle = StoreTouchInputs(inputs);
        // wParam is the number of contacts and lParam the handle under which GetTouchInputInfo
        // finds them.
        Push(InputMessage(ThreadMessage{record, kWmTouch, inputs.size(), handle, Now()}));
    }
    void OnImeString(BackendWindow native, uint32_t which, const std::u16string& text) override {
        WindowRecord* record = Find(native);
        if (record == nullptr) {
            return;
        }
        Push(ImeMessage(record, which, text, Now()));
    }
    void OnActivate(BackendWindow native, bool active, BackendWindow other,
                    bool otherIsThisProcess) override {
        WindowRecord* record = Find(native);
        if (record == nullptr) {
            return;
        }
        // The window that takes over, when the service knows it. For an unlisted window of this
        // process the losing window stands in for it: the foreground then stays with this process,
        // and the lParam of the message is not null.
        WindowRecord* next = other != nullptr ? Find(other) : nullptr;
        if (next == nullptr && otherIsThisProcess && !active) {
            next = record;  // a window of this process the service does not list
        }
        {
            std::lock_guard<std::mutex> lock(g_windowsMutex);
            if (active) {
                g_foreground = record;
            } else if (g_foreground == record) {
                g_foreground = next;
            }
        }
        Push(InputMessage(ThreadMessage{record, kWmActivate, active ? 1u : 0u,
                                        active ? 0 : reinterpret_cast<intptr_t>(next), Now()}));
    }
    void OnUserResize(BackendWindow native, const WindowRect& client) override {
        WindowRecord* record = Find(native);
        if (record == nullptr) {
            return;
        }
        // A size the user dragged belongs to the normal state, so a minimised or maximised mark is
        // cleared before the message is queued.
        record->showState = 0;
        // The width goes into the low 16 bits and the height above it: 800 x 600 gives 0x02580320.
        // The final true marks the size as the user's, so that NextMessage runs CorrectUserSize
        // when the message is taken.
        Push(InputMessage(ThreadMessage{record, kWmSize, 0,
                                        static_cast<intptr_t>((client.width & 0xFFFF) |
                                                              ((client.height & 0xFFFF) << 16)),
                                        Now()},
                          0, true));
    }

    void OnMenuInput(BackendWindow native, const MenuInput& input) override {
        // While a menu is tracked on this thread its handler gets the input directly, and nothing
        // goes into the queue.
        if (t_menuHandler != nullptr) {
            (*t_menuHandler)(native, input);
            return;
        }
        WindowRecord* record = Find(native);
        if (record == nullptr) {
            return;
        }
        if (input.kind == MenuInput::kStripExposed) {
            // Outside a menu loop no item is highlighted. PaintMenuStrip takes window and menu
            // locks, so the sink must be called with none of them held.
            PaintMenuStrip(record, -1);
        } else if (input.kind == MenuInput::kPress) {
            // A press on the menu strip: the default procedure tracks the bar.
            Push(InputMessage(ThreadMessage{
                record, kWmNcLButtonDown, kHtMenu,
                static_cast<intptr_t>((input.x & 0xFFFF) | ((input.y & 0xFFFF) << 16)), Now()}));
        }
    }

private:
    static uint32_t Now() { return static_cast<uint32_t>(NowMs()); }
    // Locked because other threads add to the same queue, for instance with focus messages or
    // scripted input.
    void Push(InputMessage message) {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        m_state.input.push_back(std::move(message));
    }
    static WindowRecord* Find(BackendWindow native) {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        auto it = ByNative().find(native);
        return it != ByNative().end() ? it->second : nullptr;
    }
    ThreadState& m_state;
};

// Must run on the thread that owns the state, since a backend reads the calling thread's
// connection. The local share keeps the backend alive until the pump returns.
void PumpBackend(ThreadState& state) {
    std::shared_ptr<WindowBackend> backend = Backend();
    Sink sink(state);
    backend->Pump(sink);
}

// Answers the calls other threads wait for, oldest first, and tells whether there were any. Each
// one is taken out before it is dispatched, with the lock released, so that its handler can send
// messages itself and receive more.
bool DispatchSent(ThreadState& state) {
    bool any = false;
    for (;;) {
        std::shared_ptr<SentCall> call;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.sent.empty()) {
                return any;
            }
            call = state.sent.front();
            state.sent.pop_front();
        }
        any = true;
        // The window may have been destroyed since the call was queued. Its sender then gets a
        // failure instead of waiting on.
        if (!Alive(call->window)) {
            call->Finish(0, true);
            continue;
        }
        intptr_t result = DispatchMessage(
            ThreadMessage{call->window, call->message, call->wParam, call->lParam, 0});
        call->Finish(result, false);
    }
}

// The filter of the retrieval functions. kThreadMessagesOnly lets messages without a window
// through, null lets all through, and another value only its own window's. The range includes both
// ends, and 0 to 0 means no range.
bool Passes(const ThreadMessage& message, void* window, uint32_t first, uint32_t last) {
    if (window == kThreadMessagesOnly) {
        if (message.window != nullptr) {
            return false;
        }
    } else if (window != nullptr && message.window != window) {
        return false;
    }
    return (first == 0 && last == 0) || (message.message >= first && message.message <= last);
}

// One descriptor serves all timers of the thread and is set to the earliest due time. Without
// timers the zero value stays, which disarms it.
void ArmTimerFd(ThreadState& state) {
    uint64_t next = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const Timer& timer : state.timers) {
            if (next == 0 || timer.due < next) {
                next = timer.due;
            }
        }
    }
    itimerspec spec{};
    if (next != 0) {
        // A due time of 12345 ms becomes 12 s and 345,000,000 ns.
        spec.it_value.tv_sec = static_cast<time_t>(next / 1000);
        spec.it_value.tv_nsec = static_cast<long>((next % 1000) * 1'000'000);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
            spec.it_value.tv_nsec = 1;
        }
    }
    // Absolute time on the clock NowMs reads; a time that has already passed makes the descriptor
    // readable at once.
    timerfd_settime(state.timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// A size the user dragged, on a window that keeps an aspect ratio: the
// window is asked (kWmSizing, the bottom-right corner moving) and moved to
// the rectangle it answers; the size message then reports the new size.
void CorrectUserSize(ThreadMessage* message) {
    auto* record = static_cast<WindowRecord*>(message->window);
    bool hasFrame = false;
    WindowFrame frame;
    {
        std::lock_guard<std::mutex> lock(record->dataMutex);
        // No ratio is kept, so the size stays as the user made it. What is needed is copied out,
        // because the lock must not be held while the window is asked.
        if (record->aspectWidth <= 0 || record->aspectHeight <= 0) {
            return;
        }
        hasFrame = record->hasAspectFrame;
        frame = record->aspectFrame;
    }
    // A full-screen, minimised or maximised window gets its size from elsewhere, so it is not
    // corrected.
    if (record->fullScreen || record->showState != 0) {
        return;
    }
    // The rectangles count with the frame the window counts with.
    const WindowFrame* counted = hasFrame ? &frame : nullptr;
    WindowRect outer;
    if (!GetNativeWindowRect(record, &outer, counted)) {
        return;
    }
    // The message works with edges instead of a size: a window at (10, 20) of 800 x 600 becomes
    // 10, 20, 810, 620, and the answer is turned back below.
    SizingRect rect{outer.x, outer.y, outer.x + outer.width, outer.y + outer.height};
    intptr_t handled = DispatchMessage(
        ThreadMessage{record, kWmSizing, kWmszBottomRight, reinterpret_cast<intptr_t>(&rect), 0});
    WindowRect wanted{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
    // The handler may have destroyed the window, so it is looked up again before it is used. The
    // first two tests read local values only.
    if (handled == 0 || wanted == outer || !Alive(record)) {
        return;
    }
    // Uses the same frame as the question, so the client area comes out as the handler worked it
    // out. A size message queued by this move is not marked as the user's and therefore does not
    // ask again.
    MoveNativeWindow(record, wanted, true, counted);
    WindowRect client;
    if (GetNativeClientRect(record, &client)) {
        message->lParam =
            static_cast<intptr_t>((client.width & 0xFFFF) | ((client.height & 0xFFFF) << 16));
    }
}

// A message in the retrieval order, sent messages already dispatched.
bool NextMessage(ThreadState& state, ThreadMessage* message, void* window, uint32_t first,
                 uint32_t last, bool remove) {
    // Events are read first so that they can be returned by this very call. Sent messages are then
    // served before the queues are looked at, as another thread is waiting for their answers.
    PumpBackend(state);
    DispatchSent(state);
    bool taken = false, userSize = false;
    // Peeking without removing leaves the extra information and the modifiers of the message being
    // handled as they are.
    if (remove) {
        t_extraInfo = 0;
        t_hasModifiers = false;
    }
    // Posted messages; those of windows that are gone are dropped.
    for (;;) {
        if (!PeekMessage(message, window, first, last, remove ? kPeekRemove : kPeekNoRemove)) {
            break;
        }
        if (message->window == nullptr || Alive(static_cast<WindowHandle>(message->window))) {
            return true;
        }
        // A message that was only looked at is still in the queue, and the loop would see it again
        // and again. The filter for exactly its window and number takes out this one.
        if (!remove) {
            // Take it out of the way so that the next one can be seen.
            ThreadMessage dead;
            PeekMessage(&dead, message->window, message->message, message->message, kPeekRemove);
        }
        NotifyDroppedMessage(*message);
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The first message that passes the filter is taken; those in front of it that do not pass
        // keep their places.
        for (auto it = state.input.begin(); it != state.input.end(); ++it) {
            if (Passes(it->message, window, first, last)) {
                *message = it->message;
                taken = true;
                if (remove) {
                    t_extraInfo = it->extra;
                    t_hasModifiers = it->hasModifiers;
                    t_modifiers = it->modifiers;
                    userSize = it->userSize;
                    // The string becomes the window's current one only when its message is
                    // removed, so GetImeCompositionString fits the message being handled.
                    if (it->hasImeText) {
                        auto* record = static_cast<WindowRecord*>(it->message.window);
                        std::lock_guard<std::mutex> data(record->dataMutex);
                        (it->message.lParam == kGcsResultStr ? record->imeResult
                                                             : record->imeComposition) =
                            it->imeText;
                    }
                    state.input.erase(it);
                }
                break;
            }
        }
    }
    if (taken) {
        // Done after the lock is released: the correction dispatches a message and may move the
        // window, which locks the same state to queue a size message.
        if (userSize) {
            CorrectUserSize(message);
        }
        return true;
    }
    // A paint is made up from the window's flag when there is neither a posted nor an input
    // message. The flag is not cleared here: until ValidateNativeWindow is called the same paint
    // comes back each time, and it comes before the timers.
    if (window != kThreadMessagesOnly &&
        Passes(ThreadMessage{window, kWmPaint}, window, first, last)) {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        for (WindowRecord* record : Windows()) {
            if (record->threadId == state.threadId && record->updatePending &&
                (window == nullptr || window == record)) {
                *message = ThreadMessage{record, kWmPaint, 0, 0, static_cast<uint32_t>(NowMs())};
                return true;
            }
        }
    }
    uint64_t now = NowMs();
    bool fired = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (Timer& timer : state.timers) {
            ThreadMessage candidate{timer.window, kWmTimer, timer.id, 0,
                                    static_cast<uint32_t>(now)};
            if (timer.due <= now && Passes(candidate, window, first, last)) {
                *message = candidate;
                if (remove) {
                    // Counted from now and not from the old due time, so missed ticks are not made
                    // up for: a 10 ms timer looked at 35 ms late gives one message, and the next
                    // is due 10 ms later.
                    timer.due = now + timer.interval;
                }
                fired = true;
                break;
            }
        }
    }
    if (fired) {
        // The due time may have changed, and another timer may now be the first.
        ArmTimerFd(state);
    }
    return fired;
}

// Tells whether NextMessage has something to look at, without a filter: a message counts even if
// the caller's window or range would pass it over.
bool AnythingReady(ThreadState& state) {
    if (HasQueuedMessages()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.sent.empty() || !state.input.empty()) {
            return true;
        }
        uint64_t now = NowMs();
        for (const Timer& timer : state.timers) {
            if (timer.due <= now) {
                return true;
            }
        }
    }
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    for (WindowRecord* record : Windows()) {
        if (record->threadId == state.threadId && record->updatePending) {
            return true;
        }
    }
    return false;
}

// Lets RestoreDisplayModes return at once, without a lock, when no mode was changed.
std::atomic<bool> g_modesChanged{false};
std::mutex g_modesMutex;
// The mode each monitor had before its first change, by monitor name. Guarded by g_modesMutex.
std::map<std::string, DisplayModeInfo>& SavedModes() {
    static auto* saved = new std::map<std::string, DisplayModeInfo>;
    return *saved;
}

}  // namespace

// ---- backend choice and registered messages ---------------------------------

WindowBackendKind ActiveWindowBackend() {
    // g_kind has its meaning only after a backend was chosen, so the choice is made here if need
    // be.
    Backend();
    return g_kind;
}

const char* ActiveWindowBackendName() {
    return Backend()->Name();
}

std::string WindowBackendError() {
    // Called before the lock is taken, as Backend locks the same mutex. The error is empty when
    // the wanted backend is in use.
    Backend();
    std::lock_guard<std::mutex> lock(g_backendMutex);
    return g_backendError;
}

WindowCapabilities GetWindowCapabilities() {
    return Backend()->Capabilities();
}

// The next call that needs a backend chooses again from the environment, and the headless
// monitors, frame, modifiers and menu script start afresh.
void ResetWindowServiceForTesting() {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    g_backend.reset();
    std::lock_guard<std::mutex> headless(g_headlessMutex);
    g_headlessMonitors.clear();
    g_headlessModes.clear();
    g_headlessHasFrame = false;
    g_headlessModifiers = 0;
    g_headlessMenuInputs.clear();
}

// The same name gives the same number for the life of the process. Only the ASCII letters are
// folded, so "Refresh" and "REFRESH" share a number. A null or empty name gives 0.
uint32_t RegisterWindowMessage(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    static std::mutex mutex;
    static auto* names = new std::map<std::string, uint32_t>;
    std::string key(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto [it, added] = names->emplace(key, 0);
    if (added) {
        // The new name is already counted in size(), hence the minus 1: the first gets
        // kWmRegisteredFirst, the second the number after it.
        it->second = kWmRegisteredFirst + static_cast<uint32_t>(names->size() - 1);
    }
    return it->second;
}

namespace {
std::mutex g_classesMutex;
std::map<std::string, uintptr_t>& Classes() {
    static auto* classes = new std::map<std::string, uintptr_t>;
    return *classes;
}
}  // namespace

bool RegisterWindowClass(const std::string& name, uintptr_t procedureTag) {
    std::lock_guard<std::mutex> lock(g_classesMutex);
    // emplace does not overwrite, so registering a name again fails and the first tag stays.
    // Unlike message names, class names keep their case.
    return !name.empty() && Classes().emplace(name, procedureTag).second;
}

bool FindWindowClass(const std::string& name, uintptr_t* procedureTag) {
    std::lock_guard<std::mutex> lock(g_classesMutex);
    auto it = Classes().find(name);
    if (it == Classes().end()) {
        return false;
    }
    // The tag may be null when only the existence of the class is asked.
    if (procedureTag != nullptr) {
        *procedureTag = it->second;
    }
    return true;
}

bool UnregisterWindowClass(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_classesMutex);
    return Classes().erase(name) != 0;
}

// ---- windows ----------------------------------------------------------------

WindowHandle CreateNativeWindow(const NativeWindowParams& params, std::string* error) {
    std::shared_ptr<WindowBackend> backend = Backend();
    {
        std::lock_guard<std::mutex> lock(g_backendMutex);
        // Tested after Backend has run, since that call sets the flag. A headless backend exists
        // behind a refusal too, so testing the pointer would not be enough.
        if (g_backendRefused) {
            if (error != nullptr) {
                *error = g_backendError;
            }
            return nullptr;
        }
    }
    // The queue and the thread's state must exist before the window can be found: another thread
    // may send to it at once, and that fails when StateOf finds nothing.
    EnsureMessageQueue();
    OwnState();
    // Keeps the parent's record, and with it its native window, until the child has been made. A
    // handle that is not in the table gives a null native parent.
    RecordRef parentRecord(params.parent);
    BackendWindow parent = parentRecord.Native();
    std::string why;
    BackendWindow native = backend->Create(params, parent, &why);
    if (native == nullptr) {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    }
    // The record starts with one share, which belongs to the table. It is filled in before it is
    // listed, because other threads read some of its fields without a lock.
    auto* record = new WindowRecord;
    record->native = native;
    record->threadId = GetCurrentThreadId();
    record->className = params.className;
    record->title = params.title;
    record->style = params.style;
    record->parent = params.parent;
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        Windows().push_back(record);
        ByNative()[native] = record;
    }
    // Dispatched once the window is in both tables, so the handler can use the handle with the
    // other functions. The answer is not looked at.
    DispatchMessage(ThreadMessage{record, kWmCreate, 0, 0, 0});
    return record;
}

namespace {
std::atomic<WindowDestroyObserver> g_windowDestroying{nullptr};

void NotifyWindowDestroying(WindowHandle window) {
    // Loaded once, so that an observer removed by another thread in the meantime cannot become
    // null between the test and the call.
    WindowDestroyObserver observer = g_windowDestroying.load();
    if (observer != nullptr) {
        observer(window);
    }
}
}  // namespace

void SetWindowDestroyObserver(WindowDestroyObserver observer) {
    g_windowDestroying.store(observer);
}

// Works in a fixed order: children, the observer, the destroy messages, the composition popup,
// queued input and timers, the tables, and the native window last. Up to the tables the handle is
// still valid, so handlers can read the window's data. Only the thread that made the window may
// destroy it.
bool DestroyNativeWindow(WindowHandle window) {
    RecordRef record(window);  // kept until the end, past the table's share
    if (!record || record->threadId != GetCurrentThreadId()) {
        return false;
    }
    // Children go first, as the native windows they live in do.
    std::vector<WindowHandle> children;
    {
        // Collected first and destroyed after the lock is released, since destroying a child takes
        // the lock and changes the table being walked.
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        for (WindowRecord* record : Windows()) {
            if (record->parent == window) {
                children.push_back(record);
            }
        }
    }
    for (WindowHandle child : children) {
        // A child of another thread cannot be destroyed from here, so it loses its parent and
        // lives on.
        if (child->threadId == GetCurrentThreadId()) {
            DestroyNativeWindow(child);
        } else {
            std::lock_guard<std::mutex> lock(g_windowsMutex);
            child->parent = nullptr;
        }
    }
    NotifyWindowDestroying(window);
    DispatchMessage(ThreadMessage{window, kWmDestroy, 0, 0, 0});
    DispatchMessage(ThreadMessage{window, kWmNcDestroy, 0, 0, 0});
    HideCompositionWindow(window);
    ThreadState& state = OwnState();
    {
        // NextMessage does not check input and timers for windows that are gone, as it does posted
        // messages, so what names this window has to be removed here.
        std::lock_guard<std::mutex> lock(state.mutex);
        std::erase_if(state.timers, [&](const Timer& t) { return t.window == window; });
        std::erase_if(state.input,
                      [&](const InputMessage& m) { return m.message.window == window; });
    }
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        // Both lookups and the two global pointers go under one lock, so no other thread finds the
        // window through one of them after it left the others.
        std::erase(Windows(), window);
        ByNative().erase(window->native);
        if (g_foreground == window) {
            g_foreground = nullptr;
        }
        if (g_focus == window) {
            g_focus = nullptr;
        }
    }
    // No new lookup finds the window now; those in progress may still be
    // using its native window, which goes once they end (they hold it only
    // for one call, never across a wait on this thread).
    while (window->lifetime.load(std::memory_order_acquire) > 2) {
        std::this_thread::yield();
    }
    // Only the table's share and the one taken at the top are left, so no other call is using the
    // native window.
    Backend()->Destroy(window->native);
    ReleaseRecord(window);  // the table's share
    return true;
}

bool IsNativeWindow(WindowHandle window) {
    return Alive(window);
}

uint32_t GetNativeWindowThreadId(WindowHandle window) {
    RecordRef record(window);
    return record ? record->threadId : 0;
}

uint64_t GetNativeWindowSystemId(WindowHandle window) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    return native != nullptr ? Backend()->SystemId(native) : 0;
}

void SetNativeWindowUserData(WindowHandle window, void* data) {
    RecordRef record(window);
    if (record) {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        record->userData = data;
    }
}

void* GetNativeWindowUserData(WindowHandle window) {
    RecordRef record(window);
    if (!record) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    return record->userData;
}

// The handles come without a share: a window of another thread may be gone by the time the caller
// uses its handle.
std::vector<WindowHandle> FindNativeWindows(const std::string& className) {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    std::vector<WindowHandle> found;
    for (WindowRecord* record : Windows()) {
        if (record->className == className) {
            found.push_back(record);
        }
    }
    return found;
}

bool SetNativeWindowTitle(WindowHandle window, const std::string& utf8) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        record->title = utf8;
    }
    Backend()->SetTitle(native, utf8);
    return true;
}

std::string GetNativeWindowTitle(WindowHandle window) {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    auto& list = Windows();
    // Read under the table's lock, which a destroying thread needs before it can free the record,
    // so no share is taken. An unknown window has an empty title.
    return std::find(list.begin(), list.end(), window) != list.end() ? window->title : "";
}

bool SetNativeWindowStyle(WindowHandle window, const WindowStyle& style) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        // The service's copy changes first, and the backend is called without the lock. Readers
        // are answered from this copy and not by the backend.
        record->style = style;
    }
    Backend()->SetStyle(native, style);
    return true;
}

WindowStyle GetNativeWindowStyle(WindowHandle window) {
    RecordRef record(window);
    if (!record) {
        return WindowStyle{};
    }
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    return record->style;
}

bool SetNativeWindowIcon(WindowHandle window, const std::vector<WindowIconImage>& images) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        // Only the number is kept; the images go to the backend.
        record->iconCount = images.size();
    }
    Backend()->SetIcon(native, images);
    return true;
}

size_t GetNativeWindowIconCount(WindowHandle window) {
    RecordRef record(window);
    if (!record) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    return record->iconCount;
}

namespace {
// A frame the backend does not know counts as none, so the window's rectangle and its client
// rectangle are then the same.
WindowFrame FrameOf(BackendWindow native) {
    WindowFrame frame;
    if (!Backend()->GetFrame(native, &frame)) {
        frame = WindowFrame{};
    }
    return frame;
}
}  // namespace

// Takes the rectangle with its frame and gives the backend the one without. An outer size of 816 x
// 639 at (100, 100) with left, right and bottom 8 and top 31 makes a client area of 800 x 600 at
// (108, 131). A frame passed in takes the place of the backend's.
bool MoveNativeWindow(WindowHandle window, const WindowRect& outer, bool repaint,
                      const WindowFrame* given) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    WindowFrame frame = given != nullptr ? *given : FrameOf(native);
    WindowRect client{outer.x + frame.left, outer.y + frame.top,
                      std::max(1, outer.width - frame.left - frame.right),
                      std::max(1, outer.height - frame.top - frame.bottom)};
    WindowRect before;
    Backend()->GetClientRect(native, &before);
    Backend()->SetClientRect(native, client);
    // A move that keeps the size is not announced.
    if (before.width != client.width || before.height != client.height) {
        ThreadState* state = record->threadId == GetCurrentThreadId() ? &OwnState() : nullptr;
        if (state != nullptr && Backend()->ThreadDescriptor() < 0) {
            // The headless backend has no server to tell it: announce it.
            std::lock_guard<std::mutex> lock(state->mutex);
            state->input.push_back(InputMessage(ThreadMessage{
                window, kWmSize, 0,
                static_cast<intptr_t>((client.width & 0xFFFF) | ((client.height & 0xFFFF) << 16)),
                static_cast<uint32_t>(NowMs())}));
        }
    }
    if (repaint) {
        record->updatePending = true;
    }
    return true;
}

// The reverse of MoveNativeWindow: the frame is added around the client rectangle. With the same
// frame, moving a window to the rectangle read here leaves it where it is, as long as its client
// area is not empty.
bool GetNativeWindowRect(WindowHandle window, WindowRect* outer, const WindowFrame* given) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    WindowRect client;
    if (native == nullptr || outer == nullptr || !Backend()->GetClientRect(native, &client)) {
        return false;
    }
    WindowFrame frame = given != nullptr ? *given : FrameOf(native);
    *outer = WindowRect{client.x - frame.left, client.y - frame.top,
                        client.width + frame.left + frame.right,
                        client.height + frame.top + frame.bottom};
    return true;
}

bool GetNativeClientRect(WindowHandle window, WindowRect* client) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    WindowRect rect;
    if (native == nullptr || client == nullptr || !Backend()->GetClientRect(native, &rect)) {
        return false;
    }
    *client = WindowRect{0, 0, rect.width, rect.height};
    return true;
}

// Adds the origin of the client rectangle: with the client at (108, 131), the point (5, 5) becomes
// (113, 136). ScreenToClient takes it away again.
bool ClientToScreen(WindowHandle window, WindowPoint* point) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    WindowRect rect;
    if (native == nullptr || point == nullptr || !Backend()->GetClientRect(native, &rect)) {
        return false;
    }
    point->x += rect.x;
    point->y += rect.y;
    return true;
}

bool ScreenToClient(WindowHandle window, WindowPoint* point) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    WindowRect rect;
    if (native == nullptr || point == nullptr || !Backend()->GetClientRect(native, &rect)) {
        return false;
    }
    point->x -= rect.x;
    point->y -= rect.y;
    return true;
}

WindowFrame GetNativeWindowFrame(WindowHandle window, const WindowFrame& fallback, bool* known) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    WindowFrame frame;
    bool found = native != nullptr && Backend()->GetFrame(native, &frame);
    if (known != nullptr) {
        *known = found;
    }
    // The fallback is for callers that need a frame before one is known; the flag tells them which
    // of the two they got.
    return found ? frame : fallback;
}

bool ShowNativeWindow(WindowHandle window, int command) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        // Commands other than kShowHide count as showing the window, minimising included.
        record->style.visible = command != kShowHide;
    }
    // Recorded without waiting for the backend to report it. A later kWmSize from the backend sets
    // it again, and commands not listed here leave it as it was.
    if (command == kShowMinimize) {
        record->showState = 1;
    } else if (command == kShowMaximized) {
        record->showState = 2;
    } else if (command == kShowRestore || command == kShowNormal) {
        record->showState = 0;
    }
    Backend()->Show(native, command);
    // A window that becomes visible has to be painted, whatever it showed before.
    if (command != kShowHide) {
        record->updatePending = true;
    }
    return true;
}

bool IsNativeWindowVisible(WindowHandle window) {
    RecordRef record(window);
    if (!record) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    return record->style.visible;
}

bool IsNativeWindowMinimized(WindowHandle window) {
    RecordRef record(window);
    return record && record->showState == 1;
}

bool IsNativeWindowMaximized(WindowHandle window) {
    RecordRef record(window);
    return record && record->showState == 2;
}

bool SetNativeWindowFullScreen(WindowHandle window, bool fullScreen, bool above) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    record->fullScreen = fullScreen;
    Backend()->SetFullScreen(native, fullScreen, above);
    return true;
}

bool IsNativeWindowFullScreen(WindowHandle window) {
    RecordRef record(window);
    return record && record->fullScreen;
}

bool SetForegroundNativeWindow(WindowHandle window) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    Backend()->Activate(native);
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    // Recorded at once, so GetForegroundNativeWindow agrees with the caller before the backend
    // reports the activation.
    g_foreground = window;
    return true;
}

WindowHandle GetForegroundNativeWindow() {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    return g_foreground;
}

namespace {

// A focus message into the input queue of the window's thread, behind what
// is there already.
void PostFocusMessage(WindowHandle window, uint32_t message) {
    std::shared_ptr<ThreadState> state = StateOf(GetNativeWindowThreadId(window));
    if (!state) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->input.push_back(
            InputMessage(ThreadMessage{window, message, 0, 0, static_cast<uint32_t>(NowMs())}));
    }
    // The input queue has no descriptor of its own. Without this the window's thread could go on
    // sleeping in poll with the message waiting.
    WakeMessageQueue(state->threadId);
}

}  // namespace

bool SetNativeWindowFocus(WindowHandle window) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    if (Backend()->Focus(native)) {
        return true;  // the backend's focus events follow
    }
    WindowRecord* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        // The window has the focus already, so neither message is queued.
        if (g_focus == window) {
            return true;
        }
        previous = g_focus;
        // Changed before the messages are queued, so a handler of kWmKillFocus that asks for the
        // focus already gets the new window.
        g_focus = window;
    }
    if (previous != nullptr) {
        RecordRef old(previous);  // kept while its message is posted
        if (old) {
            PostFocusMessage(previous, kWmKillFocus);
        }
    }
    // Queued after the loss. When both windows belong to one thread, that thread handles
    // kWmKillFocus first.
    PostFocusMessage(window, kWmSetFocus);
    return true;
}

WindowHandle GetNativeWindowFocus() {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    return g_focus;
}

bool ActivateServiceWindow(const std::string& className, const char* title) {
    WindowHandle found = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        for (WindowRecord* record : Windows()) {
            // Child windows are passed over, and a null title matches every title.
            if (record->className == className && !record->style.child &&
                (title == nullptr || record->title == title)) {
                found = record;
                break;
            }
        }
    }
    // The handle was found without a share, so it is looked up again here. If the window went away
    // in between, the result is false.
    return found != nullptr && SetForegroundNativeWindow(found);
}

uint64_t DialogOwnerSystemWindow() {
    {
        std::lock_guard<std::mutex> lock(g_backendMutex);
        // Looks at the backend there is without choosing one, as a dialog alone should not open a
        // display. Outside X11 there is no window id to give.
        if (!g_backend || g_kind != WindowBackendKind::kX11) {
            return 0;
        }
    }
    WindowHandle owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        // For use under g_windowsMutex, which is held below. Alive would lock it a second time.
        auto known = [](WindowHandle window) {
            return window != nullptr &&
                   std::find(Windows().begin(), Windows().end(), window) != Windows().end();
        };
        owner = static_cast<WindowHandle>(MessageBoxOwnerWindow());
        // The owner of the message box comes first. If it is not a window of this service, the
        // oldest top-level window of the calling thread is taken.
        if (!known(owner)) {
            owner = nullptr;
            uint32_t thread = GetCurrentThreadId();
            for (WindowRecord* record : Windows()) {
                if (record->threadId == thread && !record->style.child) {
                    owner = record;
                    break;
                }
            }
        }
        // A child's top-level window.
        for (int depth = 0; owner != nullptr && depth < 64; ++depth) {
            WindowRecord* record = owner;
            // The climb ends at a window that is not a child or whose parent is not listed; the
            // limit of 64 steps ends it if the parents should form a ring.
            if (!record->style.child || !known(record->parent)) {
                break;
            }
            owner = record->parent;
        }
    }
    // After the lock is released, because the lookup inside takes it again. If the owner was
    // destroyed meanwhile, the answer is 0.
    return owner != nullptr ? GetNativeWindowSystemId(owner) : 0;
}

bool ActivateWindowByClass(const std::string& className, const char* title) {
    // The service's own windows are tried first; the backend then looks among those of other
    // programs.
    return ActivateServiceWindow(className, title) || Backend()->ActivateForeign(className, title);
}

bool InvalidateNativeWindow(WindowHandle window) {
    RecordRef record(window);
    if (!record) {
        return false;
    }
    // The flag is set before the wake, so the window's thread finds it when it looks. Several
    // calls before the paint still make one kWmPaint.
    record->updatePending = true;
    WakeMessageQueue(record->threadId);
    return true;
}

bool ValidateNativeWindow(WindowHandle window) {
    RecordRef record(window);
    if (!record) {
        return false;
    }
    // Ends the paint request. A handler of kWmPaint has to get here, or NextMessage returns the
    // same paint again.
    record->updatePending = false;
    return true;
}

bool HasUpdateRegion(WindowHandle window) {
    RecordRef record(window);
    return record && record->updatePending;
}

bool PresentNativeWindow(WindowHandle window, const uint32_t* pixels, int32_t width, int32_t height,
                         int32_t stride) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    // The stride is in bytes and must hold a full row of 4-byte pixels: an image 100 pixels wide
    // needs at least 400.
    if (native == nullptr || pixels == nullptr || width <= 0 || height <= 0 || stride < width * 4) {
        return false;
    }
    Backend()->Present(native, pixels, width, height, stride);
    return true;
}

bool PresentMemorySurface(WindowHandle window, const MemorySurface* surface) {
    SurfaceBitmap* bitmap = surface != nullptr ? GetSurfaceBitmap(surface) : nullptr;
    if (bitmap == nullptr) {
        return false;
    }
    SurfaceBitmapHeader header = GetSurfaceBitmapHeader(bitmap);
    const void* bits = GetSurfaceBitmapBits(bitmap);
    if (bits == nullptr || (header.nBitCount != 24 && header.nBitCount != 32) ||
        header.nWidth <= 0 || header.nHeight == 0) {
        return false;
    }
    // A positive height means the rows are stored from the bottom up, a negative one from the top
    // down; zero was refused above.
    int32_t height = header.nHeight < 0 ? -header.nHeight : header.nHeight;
    // Rows are padded to a multiple of 4 bytes. With 5 pixels of 24 bits this is (120 + 31) / 32 *
    // 4 = 16 bytes, of which 15 are used.
    int32_t stride = ((header.nWidth * header.nBitCount + 31) / 32) * 4;
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    return Backend()->PresentBitmap(native, bits, header.nWidth, height, header.nBitCount, stride,
                                    header.nHeight > 0);
}

bool CaptureNativeWindow(WindowHandle window, std::vector<uint32_t>* pixels, int32_t* width,
                         int32_t* height) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    return native != nullptr && pixels != nullptr && width != nullptr && height != nullptr &&
           Backend()->Capture(native, pixels, width, height);
}

// Gives the X cursor theme's name for a system cursor, and null for others; SetNativeWindowCursor
// then passes the caller's own name on.
const char* CursorThemeName(const std::string& idcName) {
    static const struct {
        const char* idc;
        const char* theme;
    } kCursors[] = {
        {"IDC_ARROW", "left_ptr"},
        {"IDC_IBEAM", "xterm"},
        {"IDC_WAIT", "watch"},
        {"IDC_CROSS", "crosshair"},
        {"IDC_UPARROW", "center_ptr"},
        {"IDC_SIZE", "fleur"},
        {"IDC_SIZENWSE", "bottom_right_corner"},
        {"IDC_SIZENESW", "bottom_left_corner"},
        {"IDC_SIZEWE", "sb_h_double_arrow"},
        {"IDC_SIZENS", "sb_v_double_arrow"},
        {"IDC_SIZEALL", "fleur"},
        {"IDC_NO", "circle"},
        {"IDC_HELP", "question_arrow"},
        {"IDC_HAND", "hand2"},
    };
    for (const auto& entry : kCursors) {
        if (idcName == entry.idc) {
            return entry.theme;
        }
    }
    return nullptr;
}

namespace {

std::mutex g_cursorImageMutex;

// The images are constant and shared, so one that is replaced or unregistered lives on until the
// call that is using it returns. Guarded by g_cursorImageMutex.
std::map<std::string, std::shared_ptr<const WindowCursorImage>>& CursorImages() {
    static auto* images = new std::map<std::string, std::shared_ptr<const WindowCursorImage>>();
    return *images;
}

std::shared_ptr<const WindowCursorImage> CursorImageOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_cursorImageMutex);
    auto found = CursorImages().find(name);
    return found != CursorImages().end() ? found->second : nullptr;
}

}  // namespace

// Accepts sides from 1 to 256 pixels, exactly width * height pixels, so 1024 for 32 x 32, and a
// hot spot inside the image. The image is copied, and a name registered again gets the new one.
bool RegisterNativeCursorImage(const std::string& name, const WindowCursorImage& image) {
    if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256 ||
        image.argb.size() != static_cast<size_t>(image.width) * image.height || image.xHot < 0 ||
        image.xHot >= image.width || image.yHot < 0 || image.yHot >= image.height) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_cursorImageMutex);
    CursorImages()[name] = std::make_shared<const WindowCursorImage>(image);
    return true;
}

bool FindNativeCursorImage(const std::string& name, WindowCursorImage* image) {
    std::shared_ptr<const WindowCursorImage> found = CursorImageOf(name);
    // Copied without the lock; the share taken above keeps the image. A null target only asks
    // whether the name exists.
    if (found && image != nullptr) {
        *image = *found;
    }
    return found != nullptr;
}

bool UnregisterNativeCursorImage(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_cursorImageMutex);
    return CursorImages().erase(name) != 0;
}

bool SetNativeWindowCursor(WindowHandle window, const std::string& name, bool visible) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    std::shared_ptr<const WindowCursorImage> image = CursorImageOf(name);
    const char* theme = CursorThemeName(name);
    // Both the image and a theme name are given, and the backend prefers the image. The local
    // share keeps the pointer valid during the call.
    if (!Backend()->SetCursor(native, theme != nullptr ? theme : name.c_str(), image.get(),
                              visible)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    // Only a cursor that the backend accepted is recorded.
    record->cursor = name;
    return true;
}

std::string GetNativeWindowCursor(WindowHandle window) {
    RecordRef record(window);
    if (!record) {
        return std::string();
    }
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    return record->cursor;
}

bool GetScreenCursorPosition(WindowPoint* point) {
    return point != nullptr && Backend()->GetPointer(point);
}

bool SetScreenCursorPosition(const WindowPoint& point) {
    return Backend()->WarpPointer(point);
}

bool SetNativeWindowCapture(WindowHandle window, bool capture) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    Backend()->SetCapture(native, capture);
    return true;
}

// ---- messages ---------------------------------------------------------------

bool PostNativeMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // An unknown window has thread 0, which makes the call fail without posting.
    uint32_t thread = GetNativeWindowThreadId(window);
    return thread != 0 && PostQueueMessage(thread, ThreadMessage{window, message, wParam, lParam,
                                                                 0}) == kErrorSuccess;
}

// True with an answer, false when the window is unknown, its thread ended, the window went away
// before the message was served, or the time ran out. For a window of another thread, the call is
// put into that thread's sent queue and served when the thread next looks for messages.
bool SendNativeMessageTimeout(WindowHandle window, uint32_t message, uintptr_t wParam,
                              intptr_t lParam, uint32_t timeoutMs, intptr_t* result) {
    uint32_t thread = GetNativeWindowThreadId(window);
    if (thread == 0) {
        return false;
    }
    // The thread's own window is called directly, and the timeout plays no part. Queued, the
    // message would wait for the very thread that is waiting.
    if (thread == GetCurrentThreadId()) {
        intptr_t value = DispatchMessage(ThreadMessage{window, message, wParam, lParam, 0});
        if (result != nullptr) {
            *result = value;
        }
        return true;
    }
    std::shared_ptr<ThreadState> state = StateOf(thread);
    if (!state) {
        return false;
    }
    auto call = std::make_shared<SentCall>();
    call->window = window;
    call->message = message;
    call->wParam = wParam;
    call->lParam = lParam;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Tested in the same locked step that queues the call, so a thread that is ending either
        // refuses it here or fails it along with its other pending calls.
        if (state->ended) {
            return false;
        }
        state->sent.push_back(call);
    }
    // A thread that cannot be woken will not answer. Failing its pending calls, this one included,
    // ends the wait below at once.
    if (!WakeMessageQueue(thread)) {
        FailPending(*state);
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    // The answer may arrive before the wait begins. The predicate is tested first, so such an
    // answer is not missed.
    auto done = [&] { return call->done; };
    if (timeoutMs == kInfiniteWait) {
        call->finished.wait(lock, done);
    } else if (!call->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
        // Abandoned: the call stays shared with the queue, which finishes it
        // later without anyone reading the answer.
        return false;
    }
    if (call->failed) {
        return false;
    }
    if (result != nullptr) {
        *result = call->result;
    }
    return true;
}

// 0 also when the message could not be delivered; a caller that must tell the two apart uses
// SendNativeMessageTimeout.
intptr_t SendNativeMessage(WindowHandle window, uint32_t message, uintptr_t wParam,
                           intptr_t lParam) {
    intptr_t result = 0;
    SendNativeMessageTimeout(window, message, wParam, lParam, kInfiniteWait, &result);
    return result;
}

bool SetNativeTimer(WindowHandle window, uintptr_t id, uint32_t intervalMs) {
    RecordRef record(window);
    // Timers live in the state of the thread that owns the window, so other threads cannot set
    // them.
    if (!record || record->threadId != GetCurrentThreadId()) {
        return false;
    }
    ThreadState& state = OwnState();
    // An interval of 0 becomes 1 ms; otherwise the timer would be due again in the very moment it
    // fired.
    uint32_t interval = std::max<uint32_t>(intervalMs, 1);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto it = std::find_if(state.timers.begin(), state.timers.end(),
                               [&](const Timer& t) { return t.window == window && t.id == id; });
        // Setting a timer again restarts it with the new interval and does not add a second one.
        if (it != state.timers.end()) {
            it->interval = interval;
            it->due = NowMs() + interval;
        } else {
            state.timers.push_back(Timer{window, id, interval, NowMs() + interval});
        }
    }
    ArmTimerFd(state);
    return true;
}

// Looks only among the calling thread's timers. It does not check the window, so false just means
// that no such timer was set here.
bool KillNativeTimer(WindowHandle window, uintptr_t id) {
    ThreadState& state = OwnState();
    size_t removed;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        removed = std::erase_if(state.timers,
                                [&](const Timer& t) { return t.window == window && t.id == id; });
    }
    ArmTimerFd(state);
    return removed != 0;
}

bool PeekWindowMessage(ThreadMessage* message, void* window, uint32_t first, uint32_t last,
                       uint32_t flags) {
    if (message == nullptr) {
        return false;
    }
    bool remove = (flags & kPeekRemove) != 0;
    bool found = NextMessage(OwnState(), message, window, first, last, remove);
    // A message that was only looked at has not been taken yet, so GetMessageTime keeps answering
    // for the one before.
    if (found && remove) {
        t_messageTime = message->time;
    }
    return found;
}

uint32_t GetMessageTime() {
    return t_messageTime;
}

// Returns -1 for a null target, 0 for the quit message and 1 for others, so a loop that runs while
// the result is above 0 ends in both special cases.
int GetWindowMessage(ThreadMessage* message, void* window, uint32_t first, uint32_t last) {
    if (message == nullptr) {
        return -1;
    }
    ThreadState& state = OwnState();
    while (!NextMessage(state, message, window, first, last, true)) {
        WaitWindowMessage(kInfiniteWait);
    }
    t_messageTime = message->time;
    return message->message == kMessageQuit ? 0 : 1;
}

bool WaitWindowMessage(uint32_t timeoutMs) {
    ThreadState& state = OwnState();
    std::shared_ptr<WindowBackend> backend = Backend();
    uint64_t start = NowMs();
    for (;;) {
        // Emptied before the queues are checked. A wake that comes after this makes the descriptor
        // readable again, so the poll below returns at once; emptying it after the check could
        // swallow the wake of a message just posted.
        DrainMessageQueueWakeDescriptor();
        PumpBackend(state);
        if (AnythingReady(state)) {
            return true;
        }
        int waitMs = -1;
        if (timeoutMs != kInfiniteWait) {
            // The rest of the time is worked out anew in each round, since a wake-up may turn out
            // to bring nothing. With 100 ms allowed and 30 passed, 70 are left.
            uint64_t passed = NowMs() - start;
            if (passed >= timeoutMs) {
                return false;
            }
            waitMs = static_cast<int>(timeoutMs - passed);
        }
        pollfd fds[3] = {{MessageQueueWakeDescriptor(), POLLIN, 0},
                         {state.timerFd, POLLIN, 0},
                         {backend->ThreadDescriptor(), POLLIN, 0}};
        // The third entry takes part only when the backend has a connection to wait on.
        poll(fds, fds[2].fd >= 0 ? 3 : 2, waitMs);
        if (fds[1].revents & POLLIN) {
            // Reading clears the expiry; otherwise the descriptor would stay readable and later
            // polls would not sleep. The count itself is of no interest, as the due times tell
            // which timer it was.
            uint64_t expirations;
            [[maybe_unused]] ssize_t n = read(state.timerFd, &expirations, sizeof expirations);
        }
    }
}

// The share is held while f runs, so the native window stays usable. For the same reason f must
// not destroy the window: DestroyNativeWindow waits for this share to be given back.
bool WithNativeWindow(WindowHandle window,
                      const std::function<void(WindowBackend&, BackendWindow)>& f) {
    RecordRef record(window);
    BackendWindow native = record.Native();
    if (native == nullptr) {
        return false;
    }
    f(*Backend(), native);
    return true;
}

bool PumpMenuInput(const std::function<void(BackendWindow, const MenuInput&)>& handler,
                   uint32_t timeoutMs) {
    ThreadState& state = OwnState();
    std::shared_ptr<WindowBackend> backend = Backend();
    bool delivered = false;
    // Wraps the handler to note that something was delivered, which is the only sign of progress
    // with a backend that has no descriptor.
    std::function<void(BackendWindow, const MenuInput&)> counting = [&](BackendWindow native,
                                                                        const MenuInput& input) {
        delivered = true;
        handler(native, input);
    };
    // A handler may start another menu on this thread. The outer one is put back at the end, when
    // the local wrapper the pointer leads to goes away.
    const auto* outer = t_menuHandler;
    t_menuHandler = &counting;
    // Another thread may be waiting for an answer from this one, and an open menu must not hold it
    // up.
    while (DispatchSent(state)) {
    }
    int fd = backend->ThreadDescriptor();
    if (fd >= 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {MessageQueueWakeDescriptor(), POLLIN, 0}};
        // A wake for a message sent by another thread ends the wait as well; that message is
        // served in the next round.
        poll(fds, 2, static_cast<int>(timeoutMs));
        DrainMessageQueueWakeDescriptor();
    }
    PumpBackend(state);
    t_menuHandler = outer;
    // With a descriptor, a round that timed out still counts as true, so the menu stays open while
    // the user does nothing.
    return fd >= 0 || delivered;
}

void ScriptHeadlessMenuInput(WindowHandle window, const MenuInput& input) {
    RecordRef record(window);
    if (!record) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_headlessMutex);
    // Stored with the native window, the form in which a backend's events reach the sink.
    g_headlessMenuInputs.emplace_back(record.Native(), input);
}

void EndWindowThread() {
    uint32_t self = GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        for (WindowRecord* record : Windows()) {
            // A window of this thread still needs the connection, so nothing is ended while one is
            // left.
            if (record->threadId == self) {
                return;
            }
        }
    }
    Backend()->EndThread();
}

// ---- monitors and modes -----------------------------------------------------

std::vector<MonitorInfo> GetMonitors() {
    return Backend()->Monitors();
}

bool MonitorFromRect(const WindowRect& rect, MonitorInfo* monitor) {
    std::vector<MonitorInfo> monitors = GetMonitors();
    if (monitors.empty() || monitor == nullptr) {
        return false;
    }
    int64_t bestArea = 0;
    const MonitorInfo* best = nullptr;
    for (const MonitorInfo& m : monitors) {
        // The overlap in width; zero or less means there is none. For a rectangle at x = 1800 and
        // 400 wide, a monitor from 0 to 1920 gets 120, and the next one from 1920 gets 280 and
        // wins when the heights are equal.
        int64_t w = std::min<int64_t>(rect.x + rect.width, m.rect.x + m.rect.width) -
                    std::max(rect.x, m.rect.x);
        int64_t h = std::min<int64_t>(rect.y + rect.height, m.rect.y + m.rect.height) -
                    std::max(rect.y, m.rect.y);
        // Both sides are tested, since two negative lengths would multiply to a positive area. On
        // equal areas the monitor listed first stays.
        if (w > 0 && h > 0 && w * h > bestArea) {
            bestArea = w * h;
            best = &m;
        }
    }
    if (best == nullptr) {
        // The nearest by the distance between centres.
        int64_t bestDistance = INT64_MAX;
        for (const MonitorInfo& m : monitors) {
            int64_t dx = (rect.x + rect.width / 2) - (m.rect.x + m.rect.width / 2);
            int64_t dy = (rect.y + rect.height / 2) - (m.rect.y + m.rect.height / 2);
            if (dx * dx + dy * dy < bestDistance) {
                // Squared distances order the monitors just as the distances would, so no root is
                // taken.
                bestDistance = dx * dx + dy * dy;
                best = &m;
            }
        }
    }
    *monitor = *best;
    return true;
}

bool FindMonitor(const std::string& name, MonitorInfo* monitor) {
    for (const MonitorInfo& m : GetMonitors()) {
        if (m.name == name) {
            // The target may be null when only the existence of the name is asked.
            if (monitor != nullptr) {
                *monitor = m;
            }
            return true;
        }
    }
    return false;
}

WindowRect GetPrimaryScreenRect() {
    return Backend()->Screen();
}

std::vector<DisplayModeInfo> GetDisplayModes(const std::string& monitor) {
    return Backend()->Modes(monitor);
}

bool GetCurrentDisplayMode(const std::string& monitor, DisplayModeInfo* mode) {
    return mode != nullptr && Backend()->CurrentMode(monitor, mode);
}

bool ChangeDisplayMode(const std::string& monitor, const DisplayModeInfo& mode) {
    std::shared_ptr<WindowBackend> backend = Backend();
    std::lock_guard<std::mutex> lock(g_modesMutex);
    DisplayModeInfo before;
    // Read before the change, since afterwards the backend reports the new mode.
    bool known = backend->CurrentMode(monitor, &before);
    if (!backend->SetMode(monitor, mode)) {
        return false;
    }
    if (known) {
        // Going from 1920 to 1280 and on to 640 leaves 1920 saved, so restoring returns to what
        // was there before the program changed anything.
        SavedModes().emplace(monitor, before);  // keeps the first one
    }
    g_modesChanged.store(true);
    return true;
}

bool RestoreDisplayModes() {
    if (!g_modesChanged.load()) {
        return true;
    }
    std::shared_ptr<WindowBackend> backend;
    {
        std::lock_guard<std::mutex> lock(g_backendMutex);
        // Takes the backend there is instead of calling Backend, so that no display is opened
        // while the program is ending.
        backend = g_backend;
    }
    if (!backend) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_modesMutex);
    bool ok = true;
    for (auto it = SavedModes().begin(); it != SavedModes().end();) {
        // A mode that was restored is forgotten. One that failed stays in the map and keeps the
        // changed flag set, so a later call tries it again.
        if (backend->SetMode(it->first, it->second)) {
            it = SavedModes().erase(it);
        } else {
            ok = false;
            ++it;
        }
    }
    if (ok) {
        g_modesChanged.store(false);
    }
    return ok;
}

bool IsDisplayModeChanged() {
    return g_modesChanged.load();
}

// ---- input the messages refer to --------------------------------------------

uintptr_t GetMessageExtraInfo() {
    return t_extraInfo;
}

bool GetTouchInputInfo(intptr_t handle, uint32_t count, TouchInput* inputs) {
    std::lock_guard<std::mutex> lock(g_touchMutex);
    auto it = TouchInputs().find(handle);
    // Fewer contacts than were stored may be asked for, but not more. Reading does not use the
    // handle up; it lasts until CloseTouchInputHandle or until StoreTouchInputs drops it as the
    // oldest.
    if (it == TouchInputs().end() || inputs == nullptr || count > it->second.size()) {
        return false;
    }
    std::copy_n(it->second.begin(), count, inputs);
    return true;
}

bool CloseTouchInputHandle(intptr_t handle) {
    std::lock_guard<std::mutex> lock(g_touchMutex);
    return TouchInputs().erase(handle) != 0;
}

std::u16string GetImeCompositionString(WindowHandle window, uint32_t which) {
    RecordRef record(window);
    if (!record) {
        return {};
    }
    std::lock_guard<std::mutex> lock(record->dataMutex);
    // Anything other than kGcsResultStr answers with the string being composed.
    return which == kGcsResultStr ? record->imeResult : record->imeComposition;
}

bool SetImeCompositionForm(WindowHandle window, const ImeCompositionForm& form) {
    RecordRef record(window);
    if (!record) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(record->dataMutex);
        record->imeForm = form;
    }
    // Told after the lock is released. The form is kept here too, because ShowCompositionWindow
    // places its popup by it.
    Backend()->SetImeForm(record.Native(), form);
    return true;
}

ImeCompositionForm GetImeCompositionForm(WindowHandle window) {
    RecordRef record(window);
    if (!record) {
        return {};
    }
    std::lock_guard<std::mutex> lock(record->dataMutex);
    return record->imeForm;
}

uint32_t GetKeyModifiers() {
    // As the key message being handled had them, else as they are now.
    if (t_hasModifiers) {
        return t_modifiers;
    }
    return Backend()->KeyModifiers();
}

uint32_t GetNativeWindowProcessId(WindowHandle window) {
    // The windows in the table belong to this process, so being listed is enough.
    return Alive(window) ? static_cast<uint32_t>(getpid()) : 0;
}

namespace {
std::atomic<uint32_t> g_lastSystemCommand{0};
// The last key down of this thread's default handling was Alt.
thread_local bool t_altAlone = false;
}  // namespace

// The composition window: drawn on the window's UI thread from the string
// and form of the window, shown as a popup over the client area.
void ShowCompositionWindow(WindowHandle window) {
    RecordRef record(window);
    // The popup belongs to the window's UI thread, so a call from another thread does nothing.
    if (!record || record->threadId != GetCurrentThreadId()) {
        return;
    }
    std::u16string text;
    ImeCompositionForm form;
    {
        std::lock_guard<std::mutex> lock(record->dataMutex);
        text = record->imeComposition;
        form = record->imeForm;
    }
    // An empty string means that nothing is being composed any more, so the popup goes.
    if (text.empty()) {
        HideCompositionWindow(window);
        return;
    }
    CompositionImage image = DrawCompositionWindow(text, form);
    // The image is placed relative to the client area and the popup on the screen, so its origin
    // is converted.
    WindowPoint origin{image.rect.x, image.rect.y};
    ClientToScreen(window, &origin);
    WindowRect screen{origin.x, origin.y, image.rect.width, image.rect.height};
    void* popup = nullptr;
    {
        std::lock_guard<std::mutex> lock(record->dataMutex);
        popup = record->imePopup;
    }
    // A popup that is already open is used again at its new place and size; only the first string
    // opens one.
    if (popup == nullptr) {
        popup = Backend()->OpenMenuPopup(record.Native(), screen);
    }
    if (popup == nullptr) {
        return;
    }
    Backend()->PresentMenuPopup(popup, screen, image.pixels.data());
    std::lock_guard<std::mutex> lock(record->dataMutex);
    // Recorded after the drawing succeeded, so GetDrawnComposition does not report a window that
    // could not be opened.
    record->imePopup = popup;
    record->imeDrawn.shown = true;
    record->imeDrawn.image = std::move(image);
    record->imeDrawn.screen = screen;
    ++record->imeDrawn.draws;
}

void HideCompositionWindow(WindowHandle window) {
    RecordRef record(window);
    if (!record || record->threadId != GetCurrentThreadId()) {
        return;
    }
    void* popup = nullptr;
    {
        std::lock_guard<std::mutex> lock(record->dataMutex);
        popup = record->imePopup;
        // Taken out of the record under the lock and closed after it, so a second call finds null
        // and does not close the same popup again.
        record->imePopup = nullptr;
        record->imeDrawn.shown = false;
    }
    if (popup != nullptr) {
        Backend()->CloseMenuPopup(popup);
    }
}

DrawnComposition GetDrawnComposition(WindowHandle window) {
    RecordRef record(window);
    if (!record) {
        return DrawnComposition{};
    }
    std::lock_guard<std::mutex> lock(record->dataMutex);
    return record->imeDrawn;
}

// What happens to a message the window does not handle itself. Keys and presses on the menu strip
// become system commands or start the menu bar, closing destroys the window, and input method
// strings are shown or turned into characters. Messages not listed answer 0.
intptr_t DefaultWindowProc(WindowHandle window, uint32_t message, uintptr_t wParam,
                           intptr_t lParam) {
    switch (message) {
        case kWmClose:
            // Closing is only a request up to here: a window that handles kWmClose itself and does
            // not pass it on stays open.
            DestroyNativeWindow(window);
            return 0;
        case kWmKeyDown:
        case kWmSysKeyDown:
            // Alt pressed and released alone opens the menu bar, as does F10.
            t_altAlone = wParam == kVkMenu;
            if (wParam == 0x73 && message == kWmSysKeyDown) {  // Alt+F4
                SendNativeMessage(window, kWmSysCommand, kScClose, 0);
            } else if (wParam == kVkF10) {
                SendNativeMessage(window, kWmSysCommand, kScKeyMenu, 0);
            }
            return 0;
        case kWmKeyUp:
        case kWmSysKeyUp:
            // Another key pressed while Alt was down has cleared the flag, so releasing Alt after
            // Alt+F does not open the menu. The flag is cleared first, as the menu loop runs
            // inside the call that follows.
            if (wParam == kVkMenu && t_altAlone) {
                t_altAlone = false;
                SendNativeMessage(window, kWmSysCommand, kScKeyMenu, 0);
            }
            return 0;
        case kWmNcLButtonDown:
            if (wParam == kHtMenu) {
                // Taken as signed 16-bit values, because a screen left of or above the primary one
                // has negative coordinates: 0xFFF6 is -10 and not 65526.
                RunMenuBar(window, false, static_cast<int16_t>(lParam & 0xFFFF),
                           static_cast<int16_t>((lParam >> 16) & 0xFFFF));
            }
            return 0;
        case kWmSysCommand:
            g_lastSystemCommand.store(static_cast<uint32_t>(wParam));
            // The low four bits are not part of the command: 0xF063 is treated as 0xF060.
            switch (wParam & 0xFFF0) {
                case kScClose:
                    SendNativeMessage(window, kWmClose, 0, 0);
                    break;
                case kScMinimize:
                    ShowNativeWindow(window, kShowMinimize);
                    break;
                case kScMaximize:
                    ShowNativeWindow(window, kShowMaximized);
                    break;
                case kScRestore:
                    ShowNativeWindow(window, kShowRestore);
                    break;
                case kScKeyMenu:
                    RunMenuBar(window, true, 0, 0);
                    break;
                default:
                    break;
            }
            return 0;
        // Nothing is shown yet; the popup opens with the first string that is not empty.
        case kWmImeStartComposition:
            return 0;
        case kWmImeEndComposition:
            HideCompositionWindow(window);
            return 0;
        case kWmImeComposition:
            // The two flags are tested separately, since one message may bring both strings.
            if ((static_cast<uint32_t>(lParam) & kGcsCompStr) != 0) {
                ShowCompositionWindow(window);
            }
            if ((static_cast<uint32_t>(lParam) & kGcsResultStr) != 0) {
                // Works on a copy of the string and posts it one UTF-16 unit at a time, so a
                // character outside the basic plane arrives as two messages.
                for (char16_t unit : GetImeCompositionString(window, kGcsResultStr)) {
                    PostNativeMessage(window, kWmImeChar, unit, 1);
                }
            }
            return 0;
        case kWmPowerBroadcast:
            return 1;
        default:
            return 0;
    }
}

bool SetNativeWindowAspect(WindowHandle window, int32_t width, int32_t height,
                           const WindowFrame* frame) {
    RecordRef record(window);
    if (!record) {
        return false;
    }
    // A side of zero or less turns the ratio off. Both are set to 0, which CorrectUserSize reads
    // as none.
    if (width <= 0 || height <= 0) {
        width = height = 0;
    }
    {
        std::lock_guard<std::mutex> lock(record->dataMutex);
        record->aspectWidth = width;
        record->aspectHeight = height;
        // A null frame also takes back one given earlier.
        record->hasAspectFrame = frame != nullptr;
        if (frame != nullptr) {
            record->aspectFrame = *frame;
        }
    }
    Backend()->SetAspect(record.Native(), width, height);
    return true;
}

namespace {
std::mutex g_holdMutex;
int g_screenSaverHolds = 0;
int g_suspendHolds = 0;
}  // namespace

void HoldScreenSaver(bool hold) {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    int before = g_screenSaverHolds;
    // Holds are counted, and the backend hears only of the step from none to some and back: after
    // hold, hold, release, release it was called by the first and the last. A release too many
    // leaves the count at 0, so it does not use up a later hold.
    g_screenSaverHolds = std::max(0, g_screenSaverHolds + (hold ? 1 : -1));
    if ((before == 0) != (g_screenSaverHolds == 0)) {
        // Called under the lock, so that two threads cannot pass their changes to the backend in
        // the wrong order.
        Backend()->HoldScreenSaver(g_screenSaverHolds != 0);
    }
}

void HoldSystemSuspend(bool hold) {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    int before = g_suspendHolds;
    // Counted in the same way as the screen saver's holds but apart from them, so releasing one
    // does not touch the other.
    g_suspendHolds = std::max(0, g_suspendHolds + (hold ? 1 : -1));
    if ((before == 0) != (g_suspendHolds == 0)) {
        Backend()->HoldSystemSuspend(g_suspendHolds != 0);
    }
}

bool IsScreenSaverHeld() {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    return g_screenSaverHolds != 0;
}

bool IsSystemSuspendHeld() {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    return g_suspendHolds != 0;
}

// ---- clipboard --------------------------------------------------------------

bool GetClipboardText(std::string* utf8) {
    if (utf8 == nullptr) {
        return false;
    }
    // Read into a local string, so the caller's text stays as it was when the call fails.
    std::string text;
    // Text over the limit is refused as a whole and not cut short.
    if (!Backend()->GetClipboardText(&text) || text.size() > kClipboardTextLimit) {
        return false;
    }
    // The text ends at its first zero byte, as a C string would.
    size_t end = text.find('\0');
    if (end != std::string::npos) {
        text.resize(end);
    }
    *utf8 = std::move(text);
    return true;
}

bool SetClipboardText(const std::string& utf8) {
    return Backend()->SetClipboardText(utf8);
}

bool HasClipboardText() {
    std::string text;
    // Makes the same test as GetClipboardText, so true here means that text could be read at this
    // moment. The whole text is fetched to find out.
    return Backend()->GetClipboardText(&text) && text.size() <= kClipboardTextLimit;
}

// ---- headless scripting -----------------------------------------------------

void SetHeadlessMonitors(const std::vector<MonitorInfo>& monitors,
                         const std::vector<DisplayModeInfo>& modes,
                         const DisplayModeInfo& current) {
    std::lock_guard<std::mutex> lock(g_headlessMutex);
    // An empty list brings the default monitor, modes and current mode back at the next query.
    g_headlessMonitors = monitors;
    g_headlessModes = modes;
    g_headlessCurrent = current;
}

void ScriptHeadlessInput(const ScriptedInput& input) {
    uint32_t thread = GetNativeWindowThreadId(input.window);
    std::shared_ptr<ThreadState> state = StateOf(thread);
    // An unknown window has thread 0, which has no state, so its input is dropped.
    if (!state) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->input.push_back(
            InputMessage(ThreadMessage{input.window, input.message, input.wParam, input.lParam,
                                       static_cast<uint32_t>(NowMs())}));
    }
    WakeMessageQueue(thread);
}

void SetHeadlessFrame(const WindowFrame* frame) {
    std::lock_guard<std::mutex> lock(g_headlessMutex);
    // Null takes the frame away again, and GetFrame then reports that none is known.
    g_headlessHasFrame = frame != nullptr;
    if (frame != nullptr) {
        g_headlessFrame = *frame;
    }
}

namespace {
std::atomic<DroppedMessageHandler> g_windowDropped{nullptr};
}  // namespace

void NotifyDroppedMessage(const ThreadMessage& message) {
    // Loaded once, so that a handler removed at the same time cannot be null when it is called.
    DroppedMessageHandler handler = g_windowDropped.load();
    if (handler != nullptr) {
        handler(message);
    }
}

void SetWindowDroppedMessageHandler(DroppedMessageHandler handler) {
    g_windowDropped.store(handler);
    // Messages are dropped in two places, by NextMessage here and by the message queue itself, so
    // both get the handler.
    SetDroppedMessageHandler(handler);
}

namespace {
// Puts scripted input where the backend's events go, so that it is retrieved and filtered in the
// same way. It may be called from any thread, and the window's own is woken in case it sleeps.
void QueueInput(WindowHandle window, InputMessage message) {
    uint32_t thread = GetNativeWindowThreadId(window);
    std::shared_ptr<ThreadState> state = StateOf(thread);
    if (!state) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->input.push_back(std::move(message));
    }
    WakeMessageQueue(thread);
}
ThreadMessage Scripted(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return ThreadMessage{window, message, wParam, lParam, static_cast<uint32_t>(NowMs())};
}
}  // namespace

void ScriptHeadlessMouse(const ScriptedInput& input, uint32_t extraInfo) {
    QueueInput(
        input.window,
        InputMessage(Scripted(input.window, input.message, input.wParam, input.lParam), extraInfo));
}

void ScriptHeadlessTouch(WindowHandle window, const std::vector<TouchInput>& inputs) {
    if (inputs.empty()) {
        return;
    }
    // The same form as a contact from a backend: the count in wParam and a stored handle in
    // lParam, to be closed by whoever handles the message.
    QueueInput(window,
               InputMessage(Scripted(window, kWmTouch, inputs.size(), StoreTouchInputs(inputs))));
}

void ScriptHeadlessImeStart(WindowHandle window) {
    QueueInput(window, InputMessage(Scripted(window, kWmImeStartComposition, 0, 0)));
}

void ScriptHeadlessImePreedit(WindowHandle window, const std::u16string& text) {
    // The window's string changes only when this message is taken from the queue. An empty text
    // then hides the composition window.
    QueueInput(window, ImeMessage(window, kGcsCompStr, text, static_cast<uint32_t>(NowMs())));
}

void ScriptHeadlessImeEnd(WindowHandle window) {
    QueueInput(window, InputMessage(Scripted(window, kWmImeEndComposition, 0, 0)));
}

void ScriptHeadlessImeCommit(WindowHandle window, const std::u16string& text) {
    // By default handling the committed text comes back to the window as one kWmImeChar per UTF-16
    // unit.
    QueueInput(window, ImeMessage(window, kGcsResultStr, text, static_cast<uint32_t>(NowMs())));
}

uint32_t TakeLastDefaultSystemCommand() {
    // Read and cleared in one step, so a command is reported once; 0 means that none came since
    // the last call.
    return g_lastSystemCommand.exchange(0);
}

void SetHeadlessKeyModifiers(uint32_t modifiers) {
    std::lock_guard<std::mutex> lock(g_headlessMutex);
    // Used for key state asked outside a key message, and for scripted input, which carries no
    // modifiers of its own.
    g_headlessModifiers = modifiers;
}

}  // namespace Platform
