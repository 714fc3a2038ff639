// Inside the window service: what a backend of it does. The X11 backend
// lives in the module "x11" and is reached through its entry
// qgxPlatformX11Open; the headless one is part of the platform library.
// Backends know nothing of message order or window records: they make and
// shape native windows and turn their events into messages for the sink.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/menu_drawing.h"
#include "platform/ui/window_service.h"

namespace Platform {

// A backend's own window object.
using BackendWindow = void*;

// Receives translated events while a backend pumps a thread's connection.
class WindowEventSink {
public:
    virtual void OnEvent(BackendWindow window, uint32_t message, uintptr_t wParam,
                         intptr_t lParam) = 0;
    // The window must be repainted (an expose); no message of its own.
    virtual void OnExpose(BackendWindow window) = 0;
    // An input message with its extra information (GetMessageExtraInfo).
    virtual void OnInput(BackendWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                         uint32_t extraInfo) = 0;
    // A key or character message with the modifier keys (kMod*) held when
    // it happened: GetKeyModifiers answers them while it is handled.
    virtual void OnKey(BackendWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                       uint32_t modifiers) = 0;
    // Touch contacts: one kWmTouch message that refers to them.
    virtual void OnTouch(BackendWindow window, const std::vector<TouchInput>& inputs) = 0;
    // The input method's text: kGcsCompStr while composing, kGcsResultStr
    // when committed; one kWmImeComposition message.
    virtual void OnImeString(BackendWindow window, uint32_t which, const std::u16string& text) = 0;
    // Activation changed. Deactivated in favour of `other` (a window of this
    // backend, or null) which belongs to this process or not.
    virtual void OnActivate(BackendWindow window, bool active, BackendWindow other,
                            bool otherIsThisProcess) = 0;
    // The window was resized to this client rectangle (screen coordinates)
    // by the user; the window may correct the size (kWmSizing).
    virtual void OnUserResize(BackendWindow window, const WindowRect& client) = 0;
    // Input for the drawn menus: a press on a window's menu strip, and while
    // menu mode is on every pointer and key input (screen coordinates).
    virtual void OnMenuInput(BackendWindow window, const MenuInput& input) = 0;

protected:
    ~WindowEventSink() = default;
};

class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual const char* Name() const = 0;
    virtual WindowCapabilities Capabilities() = 0;

    // The calling thread's connection descriptor (opened on first use), -1
    // when the backend has none.
    virtual int ThreadDescriptor() = 0;
    // Reads what arrived on the calling thread's connection.
    virtual void Pump(WindowEventSink& sink) = 0;
    virtual void EndThread() = 0;

    virtual BackendWindow Create(const NativeWindowParams& params, BackendWindow parent,
                                 std::string* error) = 0;
    virtual void Destroy(BackendWindow window) = 0;
    // The display system's id of the window (the X window id).
    virtual uint64_t SystemId(BackendWindow window) = 0;
    virtual void SetTitle(BackendWindow window, const std::string& utf8) = 0;
    virtual void SetStyle(BackendWindow window, const WindowStyle& style) = 0;
    virtual void SetIcon(BackendWindow window, const std::vector<WindowIconImage>& images) = 0;
    // Client rectangle in screen coordinates.
    virtual void SetClientRect(BackendWindow window, const WindowRect& client) = 0;
    virtual bool GetClientRect(BackendWindow window, WindowRect* client) = 0;
    // The frame the window manager draws; false when none is known.
    virtual bool GetFrame(BackendWindow window, WindowFrame* frame) = 0;
    virtual void Show(BackendWindow window, int command) = 0;
    virtual void SetFullScreen(BackendWindow window, bool fullScreen, bool above) = 0;
    virtual void Activate(BackendWindow window) = 0;
    // Gives the window the keyboard focus without raising it. True when the
    // backend's own focus events report the change (kWmKillFocus and
    // kWmSetFocus come through the sink), false when the service posts them.
    virtual bool Focus(BackendWindow window) = 0;
    virtual bool ActivateForeign(const std::string& className, const char* title) = 0;
    virtual void Present(BackendWindow window, const uint32_t* pixels, int32_t width,
                         int32_t height, int32_t stride) = 0;
    // Shows a bitmap's pixels (24 or 32 bits, B, G, R[, x]) at the client
    // origin in one pass: rows bottom-up when bottomUp, stride in bytes.
    virtual bool PresentBitmap(BackendWindow window, const void* bits, int32_t width,
                               int32_t height, int32_t bitCount, int32_t stride, bool bottomUp) = 0;
    virtual bool Capture(BackendWindow window, std::vector<uint32_t>* pixels, int32_t* width,
                         int32_t* height) = 0;
    // Shows the cursor made from the image when one is given, else the theme
    // cursor of that name; hidden when not visible.
    virtual bool SetCursor(BackendWindow window, const char* themeName,
                           const WindowCursorImage* image, bool visible) = 0;
    virtual bool GetPointer(WindowPoint* point) = 0;
    virtual bool WarpPointer(const WindowPoint& point) = 0;
    virtual void SetCapture(BackendWindow window, bool capture) = 0;

    virtual std::vector<MonitorInfo> Monitors() = 0;
    virtual std::vector<DisplayModeInfo> Modes(const std::string& monitor) = 0;
    virtual bool CurrentMode(const std::string& monitor, DisplayModeInfo* mode) = 0;
    virtual bool SetMode(const std::string& monitor, const DisplayModeInfo& mode) = 0;
    virtual WindowRect Screen() = 0;

    virtual uint32_t KeyModifiers() = 0;
    virtual void SetAspect(BackendWindow window, int32_t width, int32_t height) = 0;
    virtual void SetImeForm(BackendWindow window, const ImeCompositionForm& form) = 0;
    virtual void HoldScreenSaver(bool hold) = 0;
    virtual void HoldSystemSuspend(bool hold) = 0;

    // Drawn menus. The menu strip is `height` pixels (0: none) at the top of
    // the native window, above the client area: client rectangles, pointer
    // positions and presented pixels leave it out.
    virtual void SetMenuStrip(BackendWindow window, int32_t height) = 0;
    virtual void PresentMenuStrip(BackendWindow window, const uint32_t* pixels, int32_t width,
                                  int32_t height) = 0;
    // A popup window over everything (override-redirect), shown at once.
    virtual void* OpenMenuPopup(BackendWindow owner, const WindowRect& screen) = 0;
    virtual void PresentMenuPopup(void* popup, const WindowRect& screen,
                                  const uint32_t* pixels) = 0;
    virtual void CloseMenuPopup(void* popup) = 0;
    // Menu mode: the pointer and keyboard are taken and arrive as
    // OnMenuInput of the owner until it ends.
    virtual bool BeginMenuMode(BackendWindow owner) = 0;
    virtual void EndMenuMode(BackendWindow owner) = 0;

    // The desktop clipboard's text (UTF-8); see GetClipboardText.
    virtual bool GetClipboardText(std::string* utf8) = 0;
    virtual bool SetClipboardText(const std::string& utf8) = 0;
};

// Between the window service and its drawn menus (window_menu.cpp).
// Calls f with the backend and the window's native object while the window
// is kept alive; false when the window does not exist.
bool WithNativeWindow(WindowHandle window,
                      const std::function<void(WindowBackend&, BackendWindow)>& f);
// One round of a menu's loop on the calling thread: waits up to timeoutMs
// for input, serves sent messages and gives menu inputs to the handler.
// False when the backend has nothing to wait on and nothing came.
bool PumpMenuInput(const std::function<void(BackendWindow, const MenuInput&)>& handler,
                   uint32_t timeoutMs);
// Draws the window's menu strip with bar item `hot` highlighted (-1 none),
// or takes the strip away when the window has no menu.
bool PaintMenuStrip(WindowHandle window, int32_t hot);
// Shows and follows the tracker's menus until it is done; the chosen
// command number, 0 for none.
uint32_t RunMenuLoop(WindowHandle owner, MenuTracker& tracker);

// The presenters' one pass: the rows of a 24- or 32-bit bitmap (bottom-up
// or top-down) into 32-bit B, G, R, x pixels top-down; 24-bit pixels are
// widened with x = 0xFF.
inline void CopyBitmapRows(uint32_t* dst, int32_t dstStride, const void* bits, int32_t width,
                           int32_t height, int32_t bitCount, int32_t stride, bool bottomUp) {
    const auto* base = static_cast<const uint8_t*>(bits);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = base + static_cast<size_t>(bottomUp ? height - 1 - y : y) * stride;
        auto* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) +
                                                static_cast<size_t>(y) * dstStride);
        if (bitCount == 32) {
            std::memcpy(out, src, static_cast<size_t>(width) * 4);
        } else {
            for (int32_t x = 0; x < width; ++x, src += 3) {
                out[x] = src[0] | (uint32_t{src[1]} << 8) | (uint32_t{src[2]} << 16) | 0xFF000000u;
            }
        }
    }
}

// The module's entry: a new backend on the display named by DISPLAY, or
// null (with the reason in *error, a buffer of errorSize bytes).
constexpr uint32_t kX11ModuleVersion = 5;
using X11BackendOpen = WindowBackend* (*)(uint32_t version, char* error, size_t errorSize);

}  // namespace Platform
