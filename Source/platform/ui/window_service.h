// The window service: top-level and child windows of the engine's own, each
// owned by the thread that made it (its UI thread), with the message
// semantics the window layer relies on: registered message numbers, posted
// and sent messages, the retrieval order of sent, posted and input messages,
// then a paint message when something needs repainting and the queue is
// otherwise empty, and timer messages last.
//
// Two backends, chosen once per process (or again after
// ResetWindowServiceForTesting): QGX_WINDOW_BACKEND=x11|headless; when it is
// unset, x11 with a DISPLAY and headless without. A backend the variable
// names that cannot be used (the module missing or not loading, no X server)
// is not replaced: every window is refused with the reason, which also goes
// to the debug output. Chosen by DISPLAY alone, an X11 backend that cannot be
// used gives way to the headless one, and the debug output says why. The X11 backend is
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
    kWmGetMinMaxInfo = 0x0024,  // lParam: MinMaxInfo*
    kWmNcDestroy = 0x0082,
    kWmNcLButtonDown = 0x00A1,  // wParam hit-test code (kHtMenu), lParam screen x | y << 16
    kWmKeyDown = 0x0100,
    kWmKeyUp = 0x0101,
    kWmChar = 0x0102,
    kWmDeadChar = 0x0103,
    kWmSysKeyDown = 0x0104,
    kWmSysKeyUp = 0x0105,
    kWmSysChar = 0x0106,
    kWmImeStartComposition = 0x010D,
    kWmImeEndComposition = 0x010E,
    kWmImeComposition = 0x010F,  // lParam: kGcsCompStr or kGcsResultStr
    kWmCommand = 0x0111,
    kWmSysCommand = 0x0112,  // wParam: kSc*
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
    kWmMButtonDblClk = 0x0209,
    kWmMouseWheel = 0x020A,
    kWmSizing = 0x0214,          // wParam: edge (kWmsz*), lParam: SizingRect* (outer)
    kWmPowerBroadcast = 0x0218,  // wParam: kPbt*
    kWmTouch = 0x0240,           // wParam: count, lParam: touch input handle
    kWmImeChar = 0x0286,         // wParam: one UTF-16 unit of the result
    kWmMouseLeave = 0x02A3,
    kMmJoy1Move = 0x03A0,
    kMmJoy2Move = 0x03A1,
    kMmJoy1ButtonDown = 0x03B5,
    kMmJoy2ButtonDown = 0x03B6,
    kMmJoy1ButtonUp = 0x03B7,
    kMmJoy2ButtonUp = 0x03B8,
    kWmRegisteredFirst = 0xC000,
};

// Hit-test codes.
enum : uint32_t { kHtMenu = 5 };

// System commands (kWmSysCommand).
enum : uint32_t {
    kScSize = 0xF000,
    kScMove = 0xF010,
    kScMinimize = 0xF020,
    kScMaximize = 0xF030,
    kScClose = 0xF060,
    kScMouseMenu = 0xF090,
    kScKeyMenu = 0xF100,
    kScRestore = 0xF120,
    kScTaskList = 0xF130,
    kScScreenSave = 0xF140,
    kScMonitorPower = 0xF170,
};
// Power broadcasts: the query whose refusal keeps the system awake.
enum : uint32_t { kPbtApmQuerySuspend = 0x0000 };
constexpr intptr_t kBroadcastQueryDeny = 0x424D5144;
// Sizing edges (kWmSizing).
enum : uint32_t {
    kWmszLeft = 1,
    kWmszRight = 2,
    kWmszTop = 3,
    kWmszTopLeft = 4,
    kWmszTopRight = 5,
    kWmszBottom = 6,
    kWmszBottomLeft = 7,
    kWmszBottomRight = 8,
};
// The rectangle kWmSizing proposes and the handler may change.
struct SizingRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
// What kWmGetMinMaxInfo asks: the smallest size the user may drag to.
struct MinMaxInfo {
    int32_t minTrackWidth = 0, minTrackHeight = 0;
};
// Extra information of a mouse message that the system made from a pen or
// touch contact (the masked bits of GetMessageExtraInfo).
constexpr uint32_t kTouchEmulatedMask = 0xFF515700;
// Composition strings (kWmImeComposition).
enum : uint32_t { kGcsCompStr = 0x0008, kGcsResultStr = 0x0800 };
// Composition window forms.
enum : uint32_t { kCfsPoint = 0x0002, kCfsRect = 0x0001 };

// One contact of a touch message: the position in hundredths of a screen
// pixel, the contact's identifier and what happened.
struct TouchInput {
    int32_t x = 0, y = 0;
    uint32_t id = 0;
    uint32_t flags = 0;  // kTouchEvent*
    uint32_t time = 0;
};
enum : uint32_t {
    kTouchEventMove = 0x0001,
    kTouchEventDown = 0x0002,
    kTouchEventUp = 0x0004,
    kTouchEventPrimary = 0x0010,
};

// Modifier keys (GetKeyModifiers).
enum : uint32_t { kModCapsLock = 1, kModShift = 2, kModCtrl = 4, kModAlt = 8 };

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
// Why the X11 backend could not be used when it was asked for or chosen by
// DISPLAY (the module's file, the loader's reason, the folders searched), or
// why QGX_WINDOW_BACKEND names nothing; empty otherwise.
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

// Called on the destroying thread as a window's destruction begins, before
// its destroy messages and while its picture is still there (a recorder
// takes the last picture a window showed); nullptr for none.
using WindowDestroyObserver = void (*)(WindowHandle window);
void SetWindowDestroyObserver(WindowDestroyObserver observer);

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
// Gives the keyboard focus to the window without raising it or activating
// it (a window asking for the keys, not the user switching windows): the
// window that had the focus gets kWmKillFocus and this one kWmSetFocus,
// posted to their threads; nothing when it has the focus already. On X11
// the messages follow the server's focus events (the window must be shown).
// False for an invalid handle.
bool SetNativeWindowFocus(WindowHandle window);
// The window of this service that has the keyboard focus, or null.
WindowHandle GetNativeWindowFocus();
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
// The presenter: shows the bitmap selected into a memory surface (24 or 32
// bits, either row order) at the window's client origin. On X11 the rows go
// in one pass into a shared-memory image of the window's own (a plain image
// without MIT-SHM). False without a bitmap or for another depth.
class MemorySurface;
bool PresentMemorySurface(WindowHandle window, const MemorySurface* surface);
// Reads back the client area (what the screen shows, on X11; what was last
// presented, headless) as B, G, R, A words.
bool CaptureNativeWindow(WindowHandle window, std::vector<uint32_t>* pixels, int32_t* width,
                         int32_t* height);

// Cursors: the name is a cursor image registered under it (below), an
// "IDC_*" name (see CursorThemeName) or an X cursor theme name, tried in that
// order; false when no such cursor exists (nothing changes then).
bool SetNativeWindowCursor(WindowHandle window, const std::string& name, bool visible);
std::string GetNativeWindowCursor(WindowHandle window);
// The X cursor theme name of an "IDC_*" name, or null for an unknown name.
const char* CursorThemeName(const std::string& idcName);
// A cursor made from pixels (ARGB words, not premultiplied, rows top-down)
// with its hot spot inside the image.
struct WindowCursorImage {
    int32_t width = 0, height = 0;
    int32_t xHot = 0, yHot = 0;
    std::vector<uint32_t> argb;
};
// Registers a cursor image under a name for the whole process (replacing one
// of the same name); false for an empty or inconsistent image (sides of 1 to
// 256 pixels, width × height words, the hot spot inside).
bool RegisterNativeCursorImage(const std::string& name, const WindowCursorImage& image);
// The image registered under the name (image may be null): false when none.
bool FindNativeCursorImage(const std::string& name, WindowCursorImage* image);
// Forgets the image of the name; false when none was registered.
bool UnregisterNativeCursorImage(const std::string& name);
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

// Input that a message refers to.
// The extra information of the message last taken by the calling thread
// (kTouchEmulatedMask bits for a mouse message made from touch).
uintptr_t GetMessageExtraInfo();
// The time of the message last taken by the calling thread (milliseconds of
// the monotonic clock).
uint32_t GetMessageTime();
// The contacts of a kWmTouch message; false for a closed or unknown handle
// or a count above the handle's. The handle stays valid until closed.
bool GetTouchInputInfo(intptr_t handle, uint32_t count, TouchInput* inputs);
bool CloseTouchInputHandle(intptr_t handle);
// The string a kWmImeComposition message refers to (kGcsCompStr: the text
// being composed, kGcsResultStr: the text committed), UTF-16.
std::u16string GetImeCompositionString(WindowHandle window, uint32_t which);
// Where the input method shows the composition (client coordinates): at a
// point (kCfsPoint, rect's x and y) or in an area (kCfsRect), and the font.
struct ImeCompositionForm {
    uint32_t style = 0;
    WindowRect rect;
    std::string fontFace;  // UTF-8, empty for the default
    int32_t fontHeight = 0;
};
bool SetImeCompositionForm(WindowHandle window, const ImeCompositionForm& form);
ImeCompositionForm GetImeCompositionForm(WindowHandle window);
// The modifier keys held now (kMod* bits; Caps Lock when locked).
uint32_t GetKeyModifiers();
// The process that owns a window (this one for every window of the
// service); 0 for none.
uint32_t GetNativeWindowProcessId(WindowHandle window);
// The default handling of a message (what a window does not handle
// itself): kWmSysCommand carries out the command (kScClose sends kWmClose),
// Alt+F4 (kWmSysKeyDown) asks for kScClose, F10 and Alt pressed and
// released alone ask for kScKeyMenu, which tracks the menu bar from the
// keyboard, a kWmNcLButtonDown on kHtMenu tracks it from the mouse,
// kWmClose destroys the window, a result kWmImeComposition posts one
// kWmImeChar per UTF-16 unit, kWmPowerBroadcast grants.
intptr_t DefaultWindowProc(WindowHandle window, uint32_t message, uintptr_t wParam,
                           intptr_t lParam);
// Keeps the window's client area at this aspect ratio while the user sizes
// it (0, 0 for none): size hints, and a kWmSizing sent after a resize that
// left the ratio so that the window can correct it.
// The frame is the one the window counts its outer rectangle with (null:
// the window manager's).
bool SetNativeWindowAspect(WindowHandle window, int32_t width, int32_t height,
                           const WindowFrame* frame = nullptr);
// Holds the screen saver and monitor power-down off (or lets them run),
// and system suspend; counted over the callers.
void HoldScreenSaver(bool hold);
void HoldSystemSuspend(bool hold);
bool IsScreenSaverHeld();
bool IsSystemSuspendHeld();

// The desktop clipboard's text, UTF-8. On X11 it is the CLIPBOARD
// selection: offered as UTF8_STRING, text/plain;charset=utf-8 and (Latin-1,
// with "?" for what Latin-1 lacks) STRING, and read in the first of those
// that the owner gives. A service thread of its own owns the selection after
// SetClipboardText and answers other programs until one of them takes it
// (so the text lives as long as the process, as X11 clipboards do). The
// headless backend keeps the text in the process.
// The longest text taken from another program.
constexpr size_t kClipboardTextLimit = size_t{16} << 20;
// How long a reader waits for the owner's next answer.
constexpr uint32_t kClipboardAnswerTimeoutMs = 1000;
// False (with *utf8 unchanged) when the clipboard holds no text, the owner
// does not answer in time, or the text is longer than kClipboardTextLimit.
// The text ends at its first zero byte.
bool GetClipboardText(std::string* utf8);
// Takes the clipboard with the text; false when it cannot be taken.
bool SetClipboardText(const std::string& utf8);
// True when the clipboard holds a text that GetClipboardText would give.
bool HasClipboardText();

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
// A mouse message with its extra information (kTouchEmulatedMask for one
// made from touch).
void ScriptHeadlessMouse(const ScriptedInput& input, uint32_t extraInfo);
// A touch message carrying these contacts.
void ScriptHeadlessTouch(WindowHandle window, const std::vector<TouchInput>& inputs);
// Input method: a composition starts, shows text, ends; a commit.
void ScriptHeadlessImeStart(WindowHandle window);
void ScriptHeadlessImePreedit(WindowHandle window, const std::u16string& text);
void ScriptHeadlessImeEnd(WindowHandle window);
void ScriptHeadlessImeCommit(WindowHandle window, const std::u16string& text);
// The modifier keys GetKeyModifiers reports.
void SetHeadlessKeyModifiers(uint32_t modifiers);
// The last system command the default handling carried out (any backend),
// then 0 until the next.
uint32_t TakeLastDefaultSystemCommand();

}  // namespace Platform
