// The X11 backend of the window service (the module "x11"): Xlib with
// XInitThreads, one connection per UI thread so that the events of a
// thread's windows arrive on that thread, and one more for queries from any
// thread; RandR 1.5 monitors and modes, XInput 2.2 for the touch
// capability, ARGB visuals for layered windows, Xcursor cursors, EWMH and
// ICCCM for styles, icons, full screen and activation.
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/window_backend.h"

namespace Platform {
namespace {

int IgnoreErrors(Display*, XErrorEvent*) {
    return 0;
}

struct Atoms {
    Atom wmProtocols, wmDelete, netWmName, utf8, netWmIcon, netWmState, stateFullscreen, stateAbove,
        stateMaxV, stateMaxH, stateHidden, bypassCompositor, motifHints, allowedActions, actionMove,
        actionResize, actionMinimize, actionMaximizeH, actionMaximizeV, actionFullscreen,
        actionClose, frameExtents, activeWindow, workArea, netWmPid;
    void Load(Display* d) {
        const char* names[] = {"WM_PROTOCOLS",
                               "WM_DELETE_WINDOW",
                               "_NET_WM_NAME",
                               "UTF8_STRING",
                               "_NET_WM_ICON",
                               "_NET_WM_STATE",
                               "_NET_WM_STATE_FULLSCREEN",
                               "_NET_WM_STATE_ABOVE",
                               "_NET_WM_STATE_MAXIMIZED_VERT",
                               "_NET_WM_STATE_MAXIMIZED_HORZ",
                               "_NET_WM_STATE_HIDDEN",
                               "_NET_WM_BYPASS_COMPOSITOR",
                               "_MOTIF_WM_HINTS",
                               "_NET_WM_ALLOWED_ACTIONS",
                               "_NET_WM_ACTION_MOVE",
                               "_NET_WM_ACTION_RESIZE",
                               "_NET_WM_ACTION_MINIMIZE",
                               "_NET_WM_ACTION_MAXIMIZE_HORZ",
                               "_NET_WM_ACTION_MAXIMIZE_VERT",
                               "_NET_WM_ACTION_FULLSCREEN",
                               "_NET_WM_ACTION_CLOSE",
                               "_NET_FRAME_EXTENTS",
                               "_NET_ACTIVE_WINDOW",
                               "_NET_WORKAREA",
                               "_NET_WM_PID"};
        Atom out[std::size(names)];
        XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, out);
        Atom* fields[] = {&wmProtocols,    &wmDelete,        &netWmName,       &utf8,
                          &netWmIcon,      &netWmState,      &stateFullscreen, &stateAbove,
                          &stateMaxV,      &stateMaxH,       &stateHidden,     &bypassCompositor,
                          &motifHints,     &allowedActions,  &actionMove,      &actionResize,
                          &actionMinimize, &actionMaximizeH, &actionMaximizeV, &actionFullscreen,
                          &actionClose,    &frameExtents,    &activeWindow,    &workArea,
                          &netWmPid};
        for (size_t i = 0; i < std::size(fields); ++i) {
            *fields[i] = out[i];
        }
    }
};

struct Connection {
    Display* display = nullptr;
    Atoms atoms{};
    int windows = 0;
};

struct X11Window {
    Connection* connection = nullptr;
    Window window = 0;
    Visual* visual = nullptr;
    int depth = 0;
    Colormap colormap = 0;
    GC gc = nullptr;
    WindowStyle style;
    int32_t width = 0, height = 0;
    int32_t x = 0, y = 0;
    Cursor cursor = 0;
    bool ownCursor = false;
    bool mapped = false;
    Display* D() const { return connection->display; }
    const Atoms& A() const { return connection->atoms; }
};

// Win32 virtual-key codes of the keys games use.
uint32_t VirtualKey(KeySym sym) {
    if (sym >= XK_a && sym <= XK_z) {
        return static_cast<uint32_t>('A' + (sym - XK_a));
    }
    if (sym >= XK_A && sym <= XK_Z) {
        return static_cast<uint32_t>(sym);
    }
    if (sym >= XK_0 && sym <= XK_9) {
        return static_cast<uint32_t>(sym);
    }
    if (sym >= XK_F1 && sym <= XK_F24) {
        return static_cast<uint32_t>(0x70 + (sym - XK_F1));
    }
    if (sym >= XK_KP_0 && sym <= XK_KP_9) {
        return static_cast<uint32_t>(0x60 + (sym - XK_KP_0));
    }
    switch (sym) {
        case XK_BackSpace:
            return 0x08;
        case XK_Tab:
            return 0x09;
        case XK_Return:
        case XK_KP_Enter:
            return 0x0D;
        case XK_Shift_L:
        case XK_Shift_R:
            return 0x10;
        case XK_Control_L:
        case XK_Control_R:
            return 0x11;
        case XK_Alt_L:
        case XK_Alt_R:
            return 0x12;
        case XK_Pause:
            return 0x13;
        case XK_Caps_Lock:
            return 0x14;
        case XK_Escape:
            return 0x1B;
        case XK_space:
            return 0x20;
        case XK_Prior:
            return 0x21;
        case XK_Next:
            return 0x22;
        case XK_End:
            return 0x23;
        case XK_Home:
            return 0x24;
        case XK_Left:
            return 0x25;
        case XK_Up:
            return 0x26;
        case XK_Right:
            return 0x27;
        case XK_Down:
            return 0x28;
        case XK_Insert:
            return 0x2D;
        case XK_Delete:
            return 0x2E;
        default:
            return 0;
    }
}

uintptr_t MouseKeys(unsigned state) {
    uintptr_t keys = 0;
    if (state & Button1Mask)
        keys |= 0x01;
    if (state & Button3Mask)
        keys |= 0x02;
    if (state & ShiftMask)
        keys |= 0x04;
    if (state & ControlMask)
        keys |= 0x08;
    if (state & Button2Mask)
        keys |= 0x10;
    return keys;
}

intptr_t Pack(int x, int y) {
    return static_cast<intptr_t>((static_cast<uint32_t>(x) & 0xFFFF) |
                                 ((static_cast<uint32_t>(y) & 0xFFFF) << 16));
}

class X11Backend final : public WindowBackend {
public:
    bool Open(std::string* error) {
        XInitThreads();
        XSetErrorHandler(IgnoreErrors);
        m_query.display = XOpenDisplay(nullptr);
        if (m_query.display == nullptr) {
            *error = "cannot open the display";
            return false;
        }
        m_query.atoms.Load(m_query.display);
        Display* d = m_query.display;
        XVisualInfo info;
        m_caps.layered = XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &info) != 0;
        int opcode, event, errorBase;
        if (XQueryExtension(d, "XInputExtension", &opcode, &event, &errorBase)) {
            int major = 2, minor = 2;
            m_caps.touch = XIQueryVersion(d, &major, &minor) == Success &&
                           (major > 2 || (major == 2 && minor >= 2));
        }
        m_caps.leaveTracking = true;
        return true;
    }
    ~X11Backend() override {
        if (m_query.display != nullptr) {
            XCloseDisplay(m_query.display);
        }
    }

    const char* Name() const override { return "x11"; }
    WindowCapabilities Capabilities() override { return m_caps; }

    int ThreadDescriptor() override {
        Connection* c = ThreadConnection(false);
        return c != nullptr ? ConnectionNumber(c->display) : -1;
    }

    void Pump(WindowEventSink& sink) override {
        Connection* c = ThreadConnection(false);
        if (c == nullptr) {
            return;
        }
        Display* d = c->display;
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            Translate(c, event, sink);
        }
    }

    void EndThread() override {
        ThreadSlot& slot = Slot();
        if (slot.connection != nullptr && slot.connection->windows == 0) {
            XCloseDisplay(slot.connection->display);
            delete slot.connection;
            slot.connection = nullptr;
        }
    }

    BackendWindow Create(const NativeWindowParams& params, BackendWindow parent,
                         std::string* error) override {
        Connection* c = ThreadConnection(true);
        if (c == nullptr) {
            *error = "cannot open the display";
            return nullptr;
        }
        Display* d = c->display;
        int screen = DefaultScreen(d);
        auto* w = new X11Window;
        w->connection = c;
        w->style = params.style;
        w->width = std::max(1, params.client.width);
        w->height = std::max(1, params.client.height);
        w->x = params.client.x;
        w->y = params.client.y;
        XSetWindowAttributes attributes{};
        unsigned long mask = CWEventMask | CWBackPixel | CWBorderPixel;
        attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask |
                                ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                                EnterWindowMask | LeaveWindowMask | FocusChangeMask |
                                PropertyChangeMask;
        attributes.background_pixel = 0;
        attributes.border_pixel = 0;
        XVisualInfo info;
        if (params.style.layered && XMatchVisualInfo(d, screen, 32, TrueColor, &info) != 0) {
            w->visual = info.visual;
            w->depth = 32;
            w->colormap = XCreateColormap(d, RootWindow(d, screen), info.visual, AllocNone);
            attributes.colormap = w->colormap;
            mask |= CWColormap;
        } else {
            w->visual = DefaultVisual(d, screen);
            w->depth = DefaultDepth(d, screen);
        }
        Window parentWindow = RootWindow(d, screen);
        if (parent != nullptr && params.style.child) {
            parentWindow = static_cast<X11Window*>(parent)->window;
        }
        w->window = XCreateWindow(d, parentWindow, w->x, w->y, static_cast<unsigned>(w->width),
                                  static_cast<unsigned>(w->height), 0, w->depth, InputOutput,
                                  w->visual, mask, &attributes);
        if (w->window == 0) {
            *error = "XCreateWindow failed";
            delete w;
            return nullptr;
        }
        w->gc = XCreateGC(d, w->window, 0, nullptr);
        XClassHint hint;
        std::string cls = params.className;
        hint.res_name = cls.data();
        hint.res_class = cls.data();
        XSetClassHint(d, w->window, &hint);
        XSetWMProtocols(d, w->window, const_cast<Atom*>(&c->atoms.wmDelete), 1);
        long pid = static_cast<long>(getpid());
        XChangeProperty(d, w->window, c->atoms.netWmPid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        if (parent != nullptr && !params.style.child) {
            XSetTransientForHint(d, w->window, static_cast<X11Window*>(parent)->window);
        }
        SetTitle(w, params.title);
        ApplyStyle(w);
        ++c->windows;
        XFlush(d);
        return w;
    }

    void Destroy(BackendWindow window) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        if (w->ownCursor) {
            XFreeCursor(d, w->cursor);
        }
        XFreeGC(d, w->gc);
        XDestroyWindow(d, w->window);
        if (w->colormap != 0) {
            XFreeColormap(d, w->colormap);
        }
        XFlush(d);
        --w->connection->windows;
        delete w;
    }

    uint64_t SystemId(BackendWindow window) override {
        return static_cast<X11Window*>(window)->window;
    }

    void SetTitle(BackendWindow window, const std::string& utf8) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        XChangeProperty(d, w->window, w->A().netWmName, w->A().utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()),
                        static_cast<int>(utf8.size()));
        XChangeProperty(d, w->window, XA_WM_NAME, w->A().utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()),
                        static_cast<int>(utf8.size()));
        XFlush(d);
    }

    void SetStyle(BackendWindow window, const WindowStyle& style) override {
        auto* w = static_cast<X11Window*>(window);
        bool wasVisible = w->style.visible;
        w->style = style;
        ApplyStyle(w);
        if (style.visible != wasVisible) {
            Show(w, style.visible ? kShowShow : kShowHide);
        }
        XFlush(w->D());
    }

    void SetIcon(BackendWindow window, const std::vector<WindowIconImage>& images) override {
        auto* w = static_cast<X11Window*>(window);
        std::vector<long> data;
        for (const WindowIconImage& image : images) {
            data.push_back(image.width);
            data.push_back(image.height);
            for (uint32_t pixel : image.argb) {
                data.push_back(static_cast<long>(pixel));
            }
        }
        if (data.empty()) {
            XDeleteProperty(w->D(), w->window, w->A().netWmIcon);
        } else {
            XChangeProperty(w->D(), w->window, w->A().netWmIcon, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
        }
        XFlush(w->D());
    }

    void SetClientRect(BackendWindow window, const WindowRect& client) override {
        auto* w = static_cast<X11Window*>(window);
        w->width = std::max(1, client.width);
        w->height = std::max(1, client.height);
        w->x = client.x;
        w->y = client.y;
        ApplySizeHints(w);
        XMoveResizeWindow(w->D(), w->window, client.x, client.y, static_cast<unsigned>(w->width),
                          static_cast<unsigned>(w->height));
        XFlush(w->D());
    }

    bool GetClientRect(BackendWindow window, WindowRect* client) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, w->window, &attributes) == 0) {
            return false;
        }
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d, w->window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        *client = WindowRect{x, y, attributes.width, attributes.height};
        return true;
    }

    bool GetFrame(BackendWindow window, WindowFrame* frame) override {
        auto* w = static_cast<X11Window*>(window);
        std::vector<long> values = CardinalProperty(w->D(), w->window, w->A().frameExtents);
        if (values.size() < 4) {
            return false;
        }
        *frame = WindowFrame{static_cast<int32_t>(values[0]), static_cast<int32_t>(values[2]),
                             static_cast<int32_t>(values[1]), static_cast<int32_t>(values[3])};
        return true;
    }

    void Show(BackendWindow window, int command) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        switch (command) {
            case kShowHide:
                XUnmapWindow(d, w->window);
                w->mapped = false;
                break;
            case kShowMinimize:
                XIconifyWindow(d, w->window, DefaultScreen(d));
                break;
            case kShowMaximized:
                XMapWindow(d, w->window);
                w->mapped = true;
                SendState(w, 1, w->A().stateMaxV, w->A().stateMaxH);
                break;
            case kShowRestore:
                XMapWindow(d, w->window);
                w->mapped = true;
                SendState(w, 0, w->A().stateMaxV, w->A().stateMaxH);
                break;
            default:
                XMapWindow(d, w->window);
                w->mapped = true;
                break;
        }
        XFlush(d);
    }

    void SetFullScreen(BackendWindow window, bool fullScreen, bool above) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        long bypass = fullScreen && above ? 1 : 0;
        XChangeProperty(d, w->window, w->A().bypassCompositor, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&bypass), 1);
        if (w->mapped) {
            SendState(w, fullScreen ? 1 : 0, w->A().stateFullscreen, 0);
            SendState(w, fullScreen && above ? 1 : 0, w->A().stateAbove, 0);
        } else {
            std::vector<Atom> states;
            if (fullScreen) {
                states.push_back(w->A().stateFullscreen);
                if (above) {
                    states.push_back(w->A().stateAbove);
                }
            }
            XChangeProperty(d, w->window, w->A().netWmState, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(states.data()),
                            static_cast<int>(states.size()));
        }
        XFlush(d);
    }

    void Activate(BackendWindow window) override {
        auto* w = static_cast<X11Window*>(window);
        ActivateX(w->D(), w->window, w->A());
    }

    bool ActivateForeign(const std::string& className, const char* title) override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        Display* d = m_query.display;
        Window found = Search(d, DefaultRootWindow(d), className, title, 0);
        if (found == 0) {
            return false;
        }
        ActivateX(d, found, m_query.atoms);
        return true;
    }

    void Present(BackendWindow window, const uint32_t* pixels, int32_t width, int32_t height,
                 int32_t stride) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        XImage* image =
            XCreateImage(d, w->visual, static_cast<unsigned>(w->depth), ZPixmap, 0,
                         reinterpret_cast<char*>(const_cast<uint32_t*>(pixels)),
                         static_cast<unsigned>(width), static_cast<unsigned>(height), 32, stride);
        if (image == nullptr) {
            return;
        }
        XPutImage(d, w->window, w->gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        image->data = nullptr;  // the caller's memory
        XDestroyImage(image);
        XFlush(d);
    }

    bool Capture(BackendWindow window, std::vector<uint32_t>* pixels, int32_t* width,
                 int32_t* height) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        XSync(d, False);
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, w->window, &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            return false;
        }
        XImage* image = XGetImage(d, w->window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            return false;
        }
        *width = attributes.width;
        *height = attributes.height;
        pixels->resize(static_cast<size_t>(*width) * *height);
        for (int y = 0; y < *height; ++y) {
            for (int x = 0; x < *width; ++x) {
                uint32_t p = static_cast<uint32_t>(XGetPixel(image, x, y));
                (*pixels)[static_cast<size_t>(y) * *width + x] =
                    attributes.depth == 32 ? p : (p | 0xFF000000u);
            }
        }
        XDestroyImage(image);
        return true;
    }

    bool SetCursor(BackendWindow window, const char* themeName, bool visible) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        Cursor cursor = 0;
        if (!visible) {
            static const char kEmpty[1] = {0};
            Pixmap blank = XCreateBitmapFromData(d, w->window, kEmpty, 1, 1);
            XColor black{};
            cursor = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
            XFreePixmap(d, blank);
        } else {
            cursor = XcursorLibraryLoadCursor(d, themeName);
        }
        if (cursor == 0) {
            return false;
        }
        XDefineCursor(d, w->window, cursor);
        if (w->ownCursor) {
            XFreeCursor(d, w->cursor);
        }
        w->cursor = cursor;
        w->ownCursor = true;
        XFlush(d);
        return true;
    }

    bool GetPointer(WindowPoint* point) override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        Display* d = m_query.display;
        Window root, child;
        int rx, ry, wx, wy;
        unsigned mask;
        if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
            return false;
        }
        *point = WindowPoint{rx, ry};
        return true;
    }

    bool WarpPointer(const WindowPoint& point) override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        Display* d = m_query.display;
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, point.x, point.y);
        XSync(d, False);
        return true;
    }

    void SetCapture(BackendWindow window, bool capture) override {
        auto* w = static_cast<X11Window*>(window);
        if (capture) {
            XGrabPointer(w->D(), w->window, False,
                         ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime);
        } else {
            XUngrabPointer(w->D(), CurrentTime);
        }
        XFlush(w->D());
    }

    std::vector<MonitorInfo> Monitors() override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        Display* d = m_query.display;
        Window root = DefaultRootWindow(d);
        std::vector<MonitorInfo> monitors;
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &count);
        std::vector<long> work = CardinalProperty(d, root, m_query.atoms.workArea);
        for (int i = 0; i < count; ++i) {
            MonitorInfo m;
            char* name = XGetAtomName(d, list[i].name);
            m.name = name != nullptr ? name : "";
            if (name != nullptr) {
                XFree(name);
            }
            m.rect = WindowRect{list[i].x, list[i].y, list[i].width, list[i].height};
            m.primary = list[i].primary != 0;
            m.work = m.rect;
            if (work.size() >= 4) {
                // The desktop's work area, cut to this monitor.
                int32_t left = std::max<int32_t>(m.rect.x, static_cast<int32_t>(work[0]));
                int32_t top = std::max<int32_t>(m.rect.y, static_cast<int32_t>(work[1]));
                int32_t right = std::min<int32_t>(m.rect.x + m.rect.width,
                                                  static_cast<int32_t>(work[0] + work[2]));
                int32_t bottom = std::min<int32_t>(m.rect.y + m.rect.height,
                                                   static_cast<int32_t>(work[1] + work[3]));
                if (right > left && bottom > top) {
                    m.work = WindowRect{left, top, right - left, bottom - top};
                }
            }
            monitors.push_back(m);
        }
        if (list != nullptr) {
            XRRFreeMonitors(list);
        }
        if (monitors.empty()) {
            monitors.push_back(MonitorInfo{"default", Screen(d), Screen(d), true});
        }
        if (std::none_of(monitors.begin(), monitors.end(),
                         [](const MonitorInfo& m) { return m.primary; })) {
            monitors.front().primary = true;
        }
        return monitors;
    }

    std::vector<DisplayModeInfo> Modes(const std::string& monitor) override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        std::vector<DisplayModeInfo> modes;
        WithOutput(monitor,
                   [&](Display* d, XRRScreenResources* res, XRROutputInfo* output, RROutput) {
                       for (int i = 0; i < output->nmode; ++i) {
                           DisplayModeInfo mode;
                           if (ModeInfo(d, res, output->modes[i], &mode)) {
                               modes.push_back(mode);
                           }
                       }
                   });
        return modes;
    }

    bool CurrentMode(const std::string& monitor, DisplayModeInfo* mode) override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        bool found = false;
        WithOutput(monitor,
                   [&](Display* d, XRRScreenResources* res, XRROutputInfo* output, RROutput) {
                       if (output->crtc == 0) {
                           return;
                       }
                       XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, output->crtc);
                       if (crtc != nullptr) {
                           found = ModeInfo(d, res, crtc->mode, mode);
                           XRRFreeCrtcInfo(crtc);
                       }
                   });
        return found;
    }

    bool SetMode(const std::string& monitor, const DisplayModeInfo& mode) override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        bool done = false;
        WithOutput(monitor, [&](Display* d, XRRScreenResources* res, XRROutputInfo* output,
                                RROutput id) {
            if (output->crtc == 0) {
                return;
            }
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, output->crtc);
            if (crtc == nullptr) {
                return;
            }
            Status status = XRRSetCrtcConfig(d, res, output->crtc, CurrentTime, crtc->x, crtc->y,
                                             static_cast<RRMode>(mode.id), crtc->rotation, &id, 1);
            done = status == RRSetConfigSuccess;
            XRRFreeCrtcInfo(crtc);
            XSync(d, False);
        });
        return done;
    }

    WindowRect Screen() override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        for (const MonitorInfo& m : MonitorsUnlocked()) {
            if (m.primary) {
                return m.rect;
            }
        }
        return Screen(m_query.display);
    }

private:
    struct ThreadSlot {
        Connection* connection = nullptr;
        ~ThreadSlot() {
            if (connection != nullptr && connection->windows == 0) {
                XCloseDisplay(connection->display);
                delete connection;
            }
        }
    };
    static ThreadSlot& Slot() {
        thread_local ThreadSlot slot;
        return slot;
    }

    Connection* ThreadConnection(bool open) {
        ThreadSlot& slot = Slot();
        if (slot.connection == nullptr && open) {
            Display* d = XOpenDisplay(nullptr);
            if (d == nullptr) {
                return nullptr;
            }
            Bool supported = False;
            XkbSetDetectableAutoRepeat(d, True, &supported);
            slot.connection = new Connection;
            slot.connection->display = d;
            slot.connection->atoms.Load(d);
        }
        return slot.connection;
    }

    static WindowRect Screen(Display* d) {
        return WindowRect{0, 0, DisplayWidth(d, DefaultScreen(d)),
                          DisplayHeight(d, DefaultScreen(d))};
    }

    std::vector<MonitorInfo> MonitorsUnlocked() {
        Display* d = m_query.display;
        std::vector<MonitorInfo> monitors;
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
        for (int i = 0; i < count; ++i) {
            monitors.push_back(
                MonitorInfo{"",
                            WindowRect{list[i].x, list[i].y, list[i].width, list[i].height},
                            {},
                            list[i].primary != 0});
        }
        if (list != nullptr) {
            XRRFreeMonitors(list);
        }
        return monitors;
    }

    template <class F>
    void WithOutput(const std::string& monitor, F&& body) {
        Display* d = m_query.display;
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
        if (res == nullptr) {
            return;
        }
        for (int i = 0; i < res->noutput; ++i) {
            XRROutputInfo* output = XRRGetOutputInfo(d, res, res->outputs[i]);
            if (output == nullptr) {
                continue;
            }
            bool match = monitor == std::string(output->name, static_cast<size_t>(output->nameLen));
            if (match) {
                body(d, res, output, res->outputs[i]);
            }
            XRRFreeOutputInfo(output);
            if (match) {
                break;
            }
        }
        XRRFreeScreenResources(res);
    }

    static bool ModeInfo(Display* d, XRRScreenResources* res, RRMode id, DisplayModeInfo* mode) {
        for (int i = 0; i < res->nmode; ++i) {
            const XRRModeInfo& info = res->modes[i];
            if (info.id != id) {
                continue;
            }
            mode->width = static_cast<int32_t>(info.width);
            mode->height = static_cast<int32_t>(info.height);
            mode->bitsPerPixel = DefaultDepth(d, DefaultScreen(d));
            uint64_t total = static_cast<uint64_t>(info.hTotal) * info.vTotal;
            mode->refresh = total != 0 ? static_cast<int32_t>(info.dotClock / total) : 0;
            mode->id = info.id;
            return true;
        }
        return false;
    }

    static std::vector<long> CardinalProperty(Display* d, Window window, Atom property) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        if (XGetWindowProperty(d, window, property, 0, 64, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                const long* longs = reinterpret_cast<const long*>(data);
                values.assign(longs, longs + count);
            }
            XFree(data);
        }
        return values;
    }

    static void SendState(X11Window* w, long action, Atom first, Atom second) {
        Display* d = w->D();
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w->window;
        event.xclient.message_type = w->A().netWmState;
        event.xclient.format = 32;
        event.xclient.data.l[0] = action;
        event.xclient.data.l[1] = static_cast<long>(first);
        event.xclient.data.l[2] = static_cast<long>(second);
        event.xclient.data.l[3] = 1;
        XSendEvent(d, DefaultRootWindow(d), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }

    static void ActivateX(Display* d, Window window, const Atoms& atoms) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atoms.activeWindow;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, DefaultRootWindow(d), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XMapRaised(d, window);
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, window, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            XSetInputFocus(d, window, RevertToParent, CurrentTime);
        }
        XFlush(d);
    }

    static Window Search(Display* d, Window parent, const std::string& className, const char* title,
                         int depth) {
        Window root, up, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, parent, &root, &up, &children, &count) == 0) {
            return 0;
        }
        Window found = 0;
        for (unsigned i = 0; i < count && found == 0; ++i) {
            XClassHint hint{};
            if (XGetClassHint(d, children[i], &hint) != 0) {
                bool match = (hint.res_class != nullptr && className == hint.res_class) ||
                             (hint.res_name != nullptr && className == hint.res_name);
                if (hint.res_name != nullptr)
                    XFree(hint.res_name);
                if (hint.res_class != nullptr)
                    XFree(hint.res_class);
                if (match && title != nullptr) {
                    char* name = nullptr;
                    match = XFetchName(d, children[i], &name) != 0 && name != nullptr &&
                            std::strcmp(name, title) == 0;
                    if (name != nullptr)
                        XFree(name);
                }
                if (match) {
                    found = children[i];
                }
            } else if (depth < 2) {
                found = Search(d, children[i], className, title, depth + 1);
            }
        }
        if (children != nullptr) {
            XFree(children);
        }
        return found;
    }

    static void ApplySizeHints(X11Window* w) {
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PPosition | PSize | PWinGravity;
        hints->x = w->x;
        hints->y = w->y;
        hints->width = w->width;
        hints->height = w->height;
        hints->win_gravity = StaticGravity;
        if (!w->style.resizable) {
            hints->flags |= PMinSize | PMaxSize;
            hints->min_width = hints->max_width = w->width;
            hints->min_height = hints->max_height = w->height;
        }
        XSetWMNormalHints(w->D(), w->window, hints);
        XFree(hints);
    }

    static void ApplyStyle(X11Window* w) {
        Display* d = w->D();
        const WindowStyle& s = w->style;
        // _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
        enum : long {
            kFunctions = 1,
            kDecorations = 2,
            kFuncResize = 2,
            kFuncMove = 4,
            kFuncMinimize = 8,
            kFuncMaximize = 16,
            kFuncClose = 32,
            kDecorBorder = 2,
            kDecorResize = 4,
            kDecorTitle = 8,
            kDecorMenu = 16,
            kDecorMinimize = 32,
            kDecorMaximize = 64,
        };
        long motif[5] = {kFunctions | kDecorations, kFuncMove, 0, 0, 0};
        if (!s.popup) {
            motif[2] |= kDecorBorder;
            if (s.caption)
                motif[2] |= kDecorTitle;
            if (s.systemMenu)
                motif[2] |= kDecorMenu;
        }
        if (s.resizable) {
            motif[1] |= kFuncResize;
            motif[2] |= kDecorResize;
        }
        if (s.minimizeBox) {
            motif[1] |= kFuncMinimize;
            motif[2] |= kDecorMinimize;
        }
        if (s.maximizeBox) {
            motif[1] |= kFuncMaximize;
            motif[2] |= kDecorMaximize;
        }
        if (s.closeBox)
            motif[1] |= kFuncClose;
        XChangeProperty(d, w->window, w->A().motifHints, w->A().motifHints, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(motif), 5);
        std::vector<Atom> actions = {w->A().actionMove, w->A().actionFullscreen};
        if (s.resizable)
            actions.push_back(w->A().actionResize);
        if (s.minimizeBox)
            actions.push_back(w->A().actionMinimize);
        if (s.maximizeBox) {
            actions.push_back(w->A().actionMaximizeH);
            actions.push_back(w->A().actionMaximizeV);
        }
        if (s.closeBox)
            actions.push_back(w->A().actionClose);
        XChangeProperty(d, w->window, w->A().allowedActions, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(actions.data()),
                        static_cast<int>(actions.size()));
        ApplySizeHints(w);
    }

    void Translate(Connection* c, XEvent& event, WindowEventSink& sink) {
        X11Window* w = Find(event.xany.window);
        if (w == nullptr) {
            return;
        }
        switch (event.type) {
            case Expose:
                if (event.xexpose.count == 0) {
                    sink.OnExpose(w);
                }
                break;
            case ConfigureNotify: {
                const XConfigureEvent& e = event.xconfigure;
                if (e.width != w->width || e.height != w->height) {
                    w->width = e.width;
                    w->height = e.height;
                    sink.OnEvent(w, kWmSize, 0, Pack(e.width, e.height));
                }
                break;
            }
            case MapNotify:
                w->mapped = true;
                sink.OnExpose(w);
                break;
            case UnmapNotify:
                w->mapped = false;
                break;
            case ClientMessage:
                if (event.xclient.message_type == c->atoms.wmProtocols &&
                    static_cast<Atom>(event.xclient.data.l[0]) == c->atoms.wmDelete) {
                    sink.OnEvent(w, kWmClose, 0, 0);
                }
                break;
            case FocusIn:
                sink.OnEvent(w, kWmActivate, 1, 0);
                sink.OnEvent(w, kWmSetFocus, 0, 0);
                break;
            case FocusOut:
                sink.OnEvent(w, kWmActivate, 0, 0);
                sink.OnEvent(w, kWmKillFocus, 0, 0);
                break;
            case MotionNotify:
                sink.OnEvent(w, kWmMouseMove, MouseKeys(event.xmotion.state),
                             Pack(event.xmotion.x, event.xmotion.y));
                break;
            case LeaveNotify:
                sink.OnEvent(w, kWmMouseLeave, 0, 0);
                break;
            case ButtonPress:
            case ButtonRelease: {
                const XButtonEvent& e = event.xbutton;
                bool down = event.type == ButtonPress;
                if (e.button == 4 || e.button == 5) {
                    if (down) {
                        int delta = e.button == 4 ? 120 : -120;
                        sink.OnEvent(w, kWmMouseWheel,
                                     (static_cast<uintptr_t>(static_cast<uint16_t>(delta)) << 16) |
                                         MouseKeys(e.state),
                                     Pack(e.x_root, e.y_root));
                    }
                    break;
                }
                uint32_t message = e.button == 1   ? (down ? kWmLButtonDown : kWmLButtonUp)
                                   : e.button == 3 ? (down ? kWmRButtonDown : kWmRButtonUp)
                                   : e.button == 2 ? (down ? kWmMButtonDown : kWmMButtonUp)
                                                   : uint32_t{0};
                if (message != 0) {
                    sink.OnEvent(w, message, MouseKeys(e.state), Pack(e.x, e.y));
                }
                break;
            }
            case KeyPress:
            case KeyRelease: {
                char text[32];
                KeySym sym = 0;
                int length = XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
                uint32_t vk = VirtualKey(XLookupKeysym(&event.xkey, 0));
                if (vk == 0) {
                    vk = VirtualKey(sym);
                }
                bool alt = (event.xkey.state & Mod1Mask) != 0;
                intptr_t lParam = static_cast<intptr_t>(1 | ((event.xkey.keycode & 0xFF) << 16));
                if (event.type == KeyPress) {
                    if (vk != 0) {
                        sink.OnEvent(w, alt ? kWmSysKeyDown : kWmKeyDown, vk, lParam);
                    }
                    uint32_t unit = 0;
                    if (sym >= 0x20 && sym <= 0xFF) {
                        unit = static_cast<uint32_t>(sym);
                    } else if ((sym & 0xFF000000) == 0x01000000 && (sym & 0xFFFFFF) < 0x10000) {
                        unit = static_cast<uint32_t>(sym & 0xFFFF);
                    } else if (length == 1 && static_cast<unsigned char>(text[0]) < 0x20) {
                        unit = static_cast<unsigned char>(text[0]);
                    }
                    if (unit != 0) {
                        sink.OnEvent(w, kWmChar, unit, lParam);
                    }
                } else if (vk != 0) {
                    sink.OnEvent(w, alt ? kWmSysKeyUp : kWmKeyUp, vk,
                                 lParam | static_cast<intptr_t>(0xC0000000u));
                }
                break;
            }
            default:
                break;
        }
    }

    // The backend window of an X window of this process.
    X11Window* Find(Window window) {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        auto it = std::find_if(m_registry.begin(), m_registry.end(),
                               [&](X11Window* w) { return w->window == window; });
        return it != m_registry.end() ? *it : nullptr;
    }

public:
    void Register(X11Window* w) {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        m_registry.push_back(w);
    }
    void Unregister(X11Window* w) {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        std::erase(m_registry, w);
    }

private:
    Connection m_query;
    std::mutex m_queryMutex;
    WindowCapabilities m_caps;
    std::mutex m_registryMutex;
    std::vector<X11Window*> m_registry;
};

// Registration wraps creation and destruction so that events find their
// window.
class RegisteringBackend final : public WindowBackend {
public:
    explicit RegisteringBackend(X11Backend* inner) : m_inner(inner) {}
    ~RegisteringBackend() override { delete m_inner; }
    const char* Name() const override { return m_inner->Name(); }
    WindowCapabilities Capabilities() override { return m_inner->Capabilities(); }
    int ThreadDescriptor() override { return m_inner->ThreadDescriptor(); }
    void Pump(WindowEventSink& sink) override { m_inner->Pump(sink); }
    void EndThread() override { m_inner->EndThread(); }
    BackendWindow Create(const NativeWindowParams& params, BackendWindow parent,
                         std::string* error) override {
        BackendWindow w = m_inner->Create(params, parent, error);
        if (w != nullptr) {
            m_inner->Register(static_cast<X11Window*>(w));
        }
        return w;
    }
    void Destroy(BackendWindow window) override {
        m_inner->Unregister(static_cast<X11Window*>(window));
        m_inner->Destroy(window);
    }
    uint64_t SystemId(BackendWindow w) override { return static_cast<X11Window*>(w)->window; }
    void SetTitle(BackendWindow w, const std::string& t) override { m_inner->SetTitle(w, t); }
    void SetStyle(BackendWindow w, const WindowStyle& s) override { m_inner->SetStyle(w, s); }
    void SetIcon(BackendWindow w, const std::vector<WindowIconImage>& i) override {
        m_inner->SetIcon(w, i);
    }
    void SetClientRect(BackendWindow w, const WindowRect& r) override {
        m_inner->SetClientRect(w, r);
    }
    bool GetClientRect(BackendWindow w, WindowRect* r) override {
        return m_inner->GetClientRect(w, r);
    }
    bool GetFrame(BackendWindow w, WindowFrame* f) override { return m_inner->GetFrame(w, f); }
    void Show(BackendWindow w, int c) override { m_inner->Show(w, c); }
    void SetFullScreen(BackendWindow w, bool f, bool a) override {
        m_inner->SetFullScreen(w, f, a);
    }
    void Activate(BackendWindow w) override { m_inner->Activate(w); }
    bool ActivateForeign(const std::string& c, const char* t) override {
        return m_inner->ActivateForeign(c, t);
    }
    void Present(BackendWindow w, const uint32_t* p, int32_t wd, int32_t h, int32_t s) override {
        m_inner->Present(w, p, wd, h, s);
    }
    bool Capture(BackendWindow w, std::vector<uint32_t>* p, int32_t* wd, int32_t* h) override {
        return m_inner->Capture(w, p, wd, h);
    }
    bool SetCursor(BackendWindow w, const char* n, bool v) override {
        return m_inner->SetCursor(w, n, v);
    }
    bool GetPointer(WindowPoint* p) override { return m_inner->GetPointer(p); }
    bool WarpPointer(const WindowPoint& p) override { return m_inner->WarpPointer(p); }
    void SetCapture(BackendWindow w, bool c) override { m_inner->SetCapture(w, c); }
    std::vector<MonitorInfo> Monitors() override { return m_inner->Monitors(); }
    std::vector<DisplayModeInfo> Modes(const std::string& m) override { return m_inner->Modes(m); }
    bool CurrentMode(const std::string& m, DisplayModeInfo* mode) override {
        return m_inner->CurrentMode(m, mode);
    }
    bool SetMode(const std::string& m, const DisplayModeInfo& mode) override {
        return m_inner->SetMode(m, mode);
    }
    WindowRect Screen() override { return m_inner->Screen(); }

private:
    X11Backend* m_inner;
};

}  // namespace
}  // namespace Platform

extern "C" __attribute__((visibility("default"))) Platform::WindowBackend* qgxPlatformX11Open(
    uint32_t version, char* error, size_t errorSize) {
    auto fail = [&](const char* why) -> Platform::WindowBackend* {
        if (error != nullptr && errorSize != 0) {
            std::snprintf(error, errorSize, "%s", why);
        }
        return nullptr;
    };
    if (version != Platform::kX11ModuleVersion) {
        return fail("x11 module version mismatch");
    }
    auto* backend = new Platform::X11Backend;
    std::string why;
    if (!backend->Open(&why)) {
        delete backend;
        return fail(why.c_str());
    }
    return new Platform::RegisteringBackend(backend);
}
