// The window service: top-level and child windows of the engine's own, each
// owned by the thread that made it (its UI thread), with the message
// semantics the window layer relies on: registered message numbers, posted
// and sent messages, the retrieval order of sent, posted and input messages,
// then a paint message when something needs repainting and the queue is
// otherwise empty, and timer messages last.
//
// Two backends, chosen once per process (or again after
// ResetWindowServiceForTesting): QGX_WINDOW_BACKEND=x11|headless, and the
// headless one when it is unset and there is no DISPLAY. The X11 backend is
// the module "x11" (Xlib, one connection per UI thread, RandR monitors and
// modes, EWMH and ICCCM styles, Xcursor cursors); the headless backend keeps
// windows as records, takes input that tests script, shows a scripted set of
// monitors and modes, and keeps presented pixels in memory.
//
// Geometry follows the window layer's conventions: a window rectangle is the
// outer rectangle (client area plus the frame the window manager draws) in
// screen coordinates; a client rectangle starts at 0, 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread/message_queue.h"

namespace Platform {

struct WindowRecord;
// A window of this service; valid from CreateNativeWindow until its
// destruction's last message has been dispatched.
using WindowHandle = WindowRecord*;

struct WindowRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowRect&) const = default;
};
struct WindowPoint {
    int32_t x = 0, y = 0;
};
struct WindowFrame {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const WindowFrame&) const = default;
};

// Message numbers the service produces and the window layer handles; the
// numbers and parameter forms are those of the product's home system.
enum : uint32_t {
    kWmCreate = 0x0001,
    kWmDestroy = 0x0002,
    kWmMove = 0x0003,
    kWmSize = 0x0005,      // wParam kind (0 restored, 1 minimised, 2 maximised), lParam w | h << 16
    kWmActivate = 0x0006,  // wParam 1 active, 0 inactive
    kWmSetFocus = 0x0007,
    kWmKillFocus = 0x0008,
    kWmPaint = 0x000F,
    kWmClose = 0x0010,
    kWmActivateApp = 0x001C,
    kWmSetCursor = 0x0020,
    kWmNcDestroy = 0x0082,
    kWmKeyDown = 0x0100,
    kWmKeyUp = 0x0101,
    kWmChar = 0x0102,
    kWmSysKeyDown = 0x0104,
    kWmSysKeyUp = 0x0105,
    kWmTimer = 0x0113,
    kWmMouseMove = 0x0200,
    kWmLButtonDown = 0x0201,
    kWmLButtonUp = 0x0202,
    kWmLButtonDblClk = 0x0203,
    kWmRButtonDown = 0x0204,
    kWmRButtonUp = 0x0205,
    kWmRButtonDblClk = 0x0206,
    kWmMButtonDown = 0x0207,
    kWmMButtonUp = 0x0208,
    kWmMouseWheel = 0x020A,
    kWmMouseLeave = 0x02A3,
    kWmRegisteredFirst = 0xC000,
};

// Show commands.
enum : int {
    kShowHide = 0,
    kShowNormal = 1,
    kShowMaximized = 3,
    kShowMinimize = 6,
    kShowShow = 5,
    kShowRestore = 9,
};

// The shape of a window, as the window manager is asked for it.
struct WindowStyle {
    bool caption = true;       // title bar
    bool resizable = false;    // sizing frame
    bool maximizeBox = false;  // may be maximised
    bool minimizeBox = false;  // may be minimised
    bool systemMenu = false;   // window menu and close box
    bool closeBox = true;      // the close box works
    bool popup = false;        // no decoration at all
    bool child = false;        // a child inside its parent
    bool visible = false;
    bool topmost = false;  // kept above others (and unredirected at full screen)
    bool layered = false;  // per-pixel alpha
    bool operator==(const WindowStyle&) const = default;
};

struct NativeWindowParams {
    std::string className;  // WM_CLASS
    std::string title;      // UTF-8
    WindowRect client;      // client rectangle in screen coordinates
    WindowStyle style;
    WindowHandle parent = nullptr;
};

struct WindowCapabilities {
    bool touch = false;          // touch input (XInput 2.2)
    bool layered = false;        // per-pixel alpha windows (an ARGB visual)
    bool leaveTracking = false;  // pointer-leave messages
};

enum class WindowBackendKind { kHeadless, kX11 };

// The backend in use (chosen on first use).
WindowBackendKind ActiveWindowBackend();
const char* ActiveWindowBackendName();
// Why the X11 backend could not be used, when it was asked for; empty
// otherwise.
std::string WindowBackendError();
WindowCapabilities GetWindowCapabilities();
// Tests: drops the backend choice (no window may exist), so the next use
// chooses again from the environment.
void ResetWindowServiceForTesting();

constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

// Messages that can no longer be taken (their window was destroyed, or
// their thread's queue ended) go to this handler, on the thread that drops
// them, so that the window layer can fail the calls they carried.
void SetWindowDroppedMessageHandler(DroppedMessageHandler handler);

// Registered messages: one number from 0xC000 up per name (names compare
// ignoring ASCII case), the same for every thread; 0 for an empty name.
uint32_t RegisterWindowMessage(const char* name);

// The service's class table. A class is a name with the procedure tag of the
// window layer that registered it.
bool RegisterWindowClass(const std::string& name, uintptr_t procedureTag);
bool FindWindowClass(const std::string& name, uintptr_t* procedureTag);
bool UnregisterWindowClass(const std::string& name);

// Creates a window owned by the calling thread, which becomes its UI
// thread; null (with *error) when the backend cannot. kWmCreate is
// dispatched before it returns.
WindowHandle CreateNativeWindow(const NativeWindowParams& params, std::string* error = nullptr);
// Destroys a window of the calling thread: dispatches kWmDestroy and
// kWmNcDestroy, after which the handle is invalid. False for another
// thread's window or an invalid handle.
bool DestroyNativeWindow(WindowHandle window);
bool IsNativeWindow(WindowHandle window);
uint32_t GetNativeWindowThreadId(WindowHandle window);
// The display system's id of the window (the X window id on X11).
uint64_t GetNativeWindowSystemId(WindowHandle window);
// Window-layer data kept with the window (its object).
void SetNativeWindowUserData(WindowHandle window, void* data);
void* GetNativeWindowUserData(WindowHandle window);
// The windows of a class (WM_CLASS), oldest first.
std::vector<WindowHandle> FindNativeWindows(const std::string& className);

bool SetNativeWindowTitle(WindowHandle window, const std::string& utf8);
std::string GetNativeWindowTitle(WindowHandle window);
bool SetNativeWindowStyle(WindowHandle window, const WindowStyle& style);
WindowStyle GetNativeWindowStyle(WindowHandle window);
// Icon images as ARGB words (non-premultiplied), largest first or any order.
struct WindowIconImage {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> argb;
};
bool SetNativeWindowIcon(WindowHandle window, const std::vector<WindowIconImage>& images);
size_t GetNativeWindowIconCount(WindowHandle window);

// The outer rectangle is the client rectangle with a frame around it: the
// given one (the frame the caller counts with), else the one the window
// manager reports (none without a window manager).
bool MoveNativeWindow(WindowHandle window, const WindowRect& outer, bool repaint,
                      const WindowFrame* frame = nullptr);
bool GetNativeWindowRect(WindowHandle window, WindowRect* outer,
                         const WindowFrame* frame = nullptr);
bool GetNativeClientRect(WindowHandle window, WindowRect* client);
bool ClientToScreen(WindowHandle window, WindowPoint* point);
bool ScreenToClient(WindowHandle window, WindowPoint* point);
// The frame around the client area: what the window manager reports, or
// the given default without one (*known, when given, says which).
WindowFrame GetNativeWindowFrame(WindowHandle window, const WindowFrame& fallback,
                                 bool* known = nullptr);
bool ShowNativeWindow(WindowHandle window, int command);
bool IsNativeWindowVisible(WindowHandle window);
bool IsNativeWindowMinimized(WindowHandle window);
bool IsNativeWindowMaximized(WindowHandle window);
// Covers the window's monitor (with `above`, kept above every other window
// and past the compositor) or returns to the normal state.
bool SetNativeWindowFullScreen(WindowHandle window, bool fullScreen, bool above);
bool IsNativeWindowFullScreen(WindowHandle window);
bool SetForegroundNativeWindow(WindowHandle window);
WindowHandle GetForegroundNativeWindow();
// Brings the first top-level window of the class (and title, unless null)
// to the front: this service's windows first, then, on X11, any window of
// the display. False when none is found.
bool ActivateWindowByClass(const std::string& className, const char* title);
// Only this service's windows; never chooses a backend (false while the
// program has no window).
bool ActivateServiceWindow(const std::string& className, const char* title);

// Paint: marks the window for repainting (a kWmPaint comes out when the
// queue is otherwise empty) and clears the mark.
bool InvalidateNativeWindow(WindowHandle window);
bool ValidateNativeWindow(WindowHandle window);
bool HasUpdateRegion(WindowHandle window);
// Shows pixels (B, G, R, A words, rows top-down, stride in bytes) at the
// window's client origin.
bool PresentNativeWindow(WindowHandle window, const uint32_t* pixels, int32_t width, int32_t height,
                         int32_t stride);
// Reads back the client area (what the screen shows, on X11; what was last
// presented, headless) as B, G, R, A words.
bool CaptureNativeWindow(WindowHandle window, std::vector<uint32_t>* pixels, int32_t* width,
                         int32_t* height);

// Cursors: the name is an "IDC_*" name (see CursorForName) or an X cursor
// theme name; false when no such cursor exists (nothing changes then).
bool SetNativeWindowCursor(WindowHandle window, const std::string& name, bool visible);
std::string GetNativeWindowCursor(WindowHandle window);
// The X cursor theme name of an "IDC_*" name, or null for an unknown name.
const char* CursorThemeName(const std::string& idcName);
bool GetScreenCursorPosition(WindowPoint* point);
bool SetScreenCursorPosition(const WindowPoint& point);
bool SetNativeWindowCapture(WindowHandle window, bool capture);

// Messages. Posting goes to the owner thread's queue (false when it has
// none). Sending runs the message through the dispatcher: on the owner
// thread at once, from another thread through the owner's queue ahead of
// posted messages; the sender waits (up to the time-out, kInfinite for
// none). SendNativeMessageTimeout gives false when the time passed or the
// owner's queue ended first.
bool PostNativeMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);
intptr_t SendNativeMessage(WindowHandle window, uint32_t message, uintptr_t wParam,
                           intptr_t lParam);
bool SendNativeMessageTimeout(WindowHandle window, uint32_t message, uintptr_t wParam,
                              intptr_t lParam, uint32_t timeoutMs, intptr_t* result);
// Timers: kWmTimer with wParam id every interval while set.
bool SetNativeTimer(WindowHandle window, uintptr_t id, uint32_t intervalMs);
bool KillNativeTimer(WindowHandle window, uintptr_t id);

// Takes the calling thread's next message in the retrieval order (sent
// messages are dispatched inside, not returned). Filters as PeekMessage.
bool PeekWindowMessage(ThreadMessage* message, void* window, uint32_t first, uint32_t last,
                       uint32_t flags);
// Waits for the next message: 1, 0 for the quit message.
int GetWindowMessage(ThreadMessage* message, void* window, uint32_t first, uint32_t last);
// Waits until a message, a sent message, display input or a timer is due,
// or the time passed: true when something arrived.
bool WaitWindowMessage(uint32_t timeoutMs);
// Closes the calling thread's display connection once it owns no window.
void EndWindowThread();

// Monitors and display modes.
struct MonitorInfo {
    std::string name;  // output name ("VGA-0", "HEADLESS-1")
    WindowRect rect;
    WindowRect work;
    bool primary = false;
};
struct DisplayModeInfo {
    int32_t width = 0, height = 0;
    int32_t bitsPerPixel = 0;
    int32_t refresh = 0;  // Hz, truncated
    uint64_t id = 0;      // the backend's mode id
    bool operator==(const DisplayModeInfo&) const = default;
};
std::vector<MonitorInfo> GetMonitors();
// The monitor that the rectangle overlaps most, else the nearest; false
// without monitors.
bool MonitorFromRect(const WindowRect& rect, MonitorInfo* monitor);
bool FindMonitor(const std::string& name, MonitorInfo* monitor);
WindowRect GetPrimaryScreenRect();
std::vector<DisplayModeInfo> GetDisplayModes(const std::string& monitor);
bool GetCurrentDisplayMode(const std::string& monitor, DisplayModeInfo* mode);
// Switches a monitor to a mode; the mode it had first is remembered and
// given back by RestoreDisplayModes, which also runs at normal exit and from
// the fault reporter on a fatal signal.
bool ChangeDisplayMode(const std::string& monitor, const DisplayModeInfo& mode);
bool RestoreDisplayModes();
bool IsDisplayModeChanged();

// Headless backend: what tests script.
struct ScriptedInput {
    WindowHandle window = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};
void SetHeadlessMonitors(const std::vector<MonitorInfo>& monitors,
                         const std::vector<DisplayModeInfo>& modes, const DisplayModeInfo& current);
// Queues input messages for their windows' threads (they arrive as input,
// after posted messages).
void ScriptHeadlessInput(const ScriptedInput& input);
// The frame a headless window manager reports (default: none, so the
// caller's fallback is used).
void SetHeadlessFrame(const WindowFrame* frame);

}  // namespace Platform
