// The X11 backend of the window service (the module "x11"): Xlib with
// XInitThreads, one connection per UI thread so that the events of a
// thread's windows arrive on that thread, and one more for queries from any
// thread; RandR 1.5 monitors and modes, XInput 2.2 for the touch
// capability, ARGB visuals for layered windows, Xcursor cursors, EWMH and
// ICCCM for styles, icons, full screen and activation.
#include <atomic>
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <dbus/dbus.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cwchar>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/ui/clipboard_x11.h"
#include "platform/ui/window_backend.h"

namespace Platform {
namespace {

// The last X error code seen on this thread. PresentImage clears it, sends XShmAttach, calls XSync
// and reads it back: the sync brings the server's answer in while the thread is still inside that
// step, so a refused attach shows up here as a nonzero code.
thread_local int t_lastXError = 0;

// Installed for the whole process by Open. Xlib's default handler ends the program on a protocol
// error, which would make ordinary races fatal, such as ActiveOther asking about another client's
// window that has just closed. Here the code is only recorded, and the calls that wait for a reply
// report the failure through their results.
int IgnoreErrors(Display*, XErrorEvent* error) {
    t_lastXError = error->error_code;
    return 0;
}

// Atom numbers are handed out by the server at run time, so the names must be resolved before a
// property or message can use them. The query connection loads its copy in Open, a UI thread's
// connection in ThreadConnection.
struct Atoms {
    Atom wmProtocols, wmDelete, netWmName, utf8, netWmIcon, netWmState, stateFullscreen, stateAbove,
        stateMaxV, stateMaxH, stateHidden, bypassCompositor, motifHints, allowedActions, actionMove,
        actionResize, actionMinimize, actionMaximizeH, actionMaximizeV, actionFullscreen,
        actionClose, frameExtents, activeWindow, workArea, netWmPid;
    // Resolves the names in a single XInternAtoms call, which costs one round trip to the server
    // instead of one per name.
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
        // False asks the server to create names it does not know yet, so the atoms are usable even
        // when no other client has mentioned them.
        XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, out);
        // Matched to names by position alone, so a new atom has to go into the same place in both
        // lists. Index 8, for example, is _NET_WM_STATE_MAXIMIZED_VERT and stateMaxV, while the
        // two maximize actions come with the horizontal one first.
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

// One UI thread's link to the server. ThreadConnection makes it and the thread's slot holds it;
// the X11Window records point to it without owning it.
struct Connection {
    Display* display = nullptr;
    Atoms atoms{};
    // Raised at the end of Create and lowered in Destroy. EndThread and the slot's destructor
    // close the connection only at 0, because a living window still reaches its display through
    // this record.
    int windows = 0;
    int xiOpcode = -1;  // XInput 2 (pointer events), -1 without
    // Touch events exist from XInput 2.2 on, so SelectPointerEvents asks for them only when this
    // is set.
    bool xiTouch = false;
    // Null when the locale is not supported, no input method opens, or it offers none of the
    // wanted styles. Windows then get no input context and TranslateKey uses XLookupString.
    XIM im = nullptr;
    // The style chosen by OpenInput; nonzero whenever im is left open. It decides how
    // CreateInputContext builds a context and whether SetImeForm has a spot to move.
    XIMStyle imStyle = 0;
};

// One image of the presenter's ring.
struct PresentBuffer {
    // Null while the slot is unused. The pixels belong to shm or to plainPixels, not to the image,
    // so the data pointer is cleared before an image is destroyed.
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    // Chooses the path in PresentBitmap: XShmPutImage with the ring's counting when true, a
    // copying XPutImage when false.
    bool shmAttached = false;
    std::vector<uint32_t> plainPixels;
};
// Frames the server may still be reading while the next one is copied.
constexpr int kPresentBuffers = 3;

// The presenter's copy: the rows of a large frame split over a few
// threads of its own (kept for the life of the process), the calling
// thread taking a share.
class PresentCopyWorkers {
public:
    static PresentCopyWorkers& Instance() {
        // Never deleted: the detached helpers wait on its mutex and condition variable until the
        // process ends, so destroying it at exit would take these away from under them.
        static auto* workers = new PresentCopyWorkers;
        return *workers;
    }
    // Runs body(part, parts) for every part, on the workers and the caller.
    void Run(int parts, const std::function<void(int, int)>& body) {
        std::unique_lock<std::mutex> run(m_runMutex);  // one frame at a time
        {
            // The run is published as a whole under m_mutex, so a waking helper cannot pair the
            // new body with the old part counts.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_body = &body;
            m_parts = parts;
            m_next = 0;
            m_done = 0;
            // Lets a helper tell this run from the last one it served, even when both functions
            // lie at the same address.
            ++m_generation;
        }
        m_wake.notify_all();
        // The caller takes parts too, so the run gets done even where there are no helpers at all.
        Work(body);
        std::unique_lock<std::mutex> lock(m_mutex);
        // Having no parts left to take is not the end: a helper may still be inside its last one.
        // The body and the pixels it refers to belong to the caller and must outlive that part.
        m_finished.wait(lock, [&] { return m_done == m_parts; });
        // With the body gone, a helper that slept through the whole run goes back to waiting
        // instead of entering Work with a dead pointer.
        m_body = nullptr;
    }
    // The helpers and the calling thread. CopyIntoPresentImage derives its number of parts from
    // this.
    int Threads() const { return static_cast<int>(m_threads.size()) + 1; }

private:
    PresentCopyWorkers() {
        // The count may be reported as 0 when it is unknown, which is treated like a single core.
        // With 8 cores there are min(3, 7) = 3 helpers, with 2 cores 1, with 1 or 0 none.
        unsigned cores = std::thread::hardware_concurrency();
        int helpers = static_cast<int>(std::min(3u, cores > 1 ? cores - 1 : 0u));
        for (int i = 0; i < helpers; ++i) {
            m_threads.emplace_back([this] { Loop(); });
            // Nothing joins these threads, as Loop does not return. Their std::thread objects stay
            // in the vector so that Threads can count them.
            m_threads.back().detach();
        }
    }
    // Takes parts of the current run while there are any; `body` is only
    // called while it is the current run's.
    void Work(const std::function<void(int, int)>& body) {
        for (;;) {
            int part, parts;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Comparing the address under the lock keeps a helper that woke late from taking
                // parts of the next run with the previous run's function.
                if (m_body != &body || m_next >= m_parts) {
                    return;
                }
                // Parts are taken one at a time from a shared counter, so a thread that is held up
                // takes fewer and the others make up for it.
                part = m_next++;
                parts = m_parts;
            }
            // Called without the lock, otherwise the parts would run one after another.
            body(part, parts);
            std::lock_guard<std::mutex> lock(m_mutex);
            // Whichever thread finishes the last part wakes Run. If that is the caller itself, its
            // wait finds the condition already true.
            if (++m_done == m_parts) {
                m_finished.notify_all();
            }
        }
    }
    void Loop() {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(int, int)>* body;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Both halves are needed. The generation keeps a helper from spinning on a run
                // whose parts are all taken but not finished; the null check covers a run that
                // ended before the helper woke.
                m_wake.wait(lock, [&] { return m_generation != seen && m_body != nullptr; });
                seen = m_generation;
                body = m_body;
            }
            Work(*body);
        }
    }
    // m_runMutex is taken first and held for a whole frame; m_mutex guards the fields of the
    // current run and is held for short moments only.
    std::mutex m_runMutex, m_mutex;
    std::condition_variable m_wake, m_finished;
    // Borrowed from the caller of Run and set only while that call is in progress.
    const std::function<void(int, int)>* m_body = nullptr;
    int m_parts = 0, m_next = 0, m_done = 0;
    uint64_t m_generation = 0;
    std::vector<std::thread> m_threads;
};

// The backend's record of one window, handed out as a BackendWindow and cast back in the window
// methods. Create allocates it and Destroy deletes it.
struct X11Window {
    Connection* connection = nullptr;
    Window window = 0;
    Visual* visual = nullptr;
    int depth = 0;
    // Stays 0 for a window with the default visual. A 32-bit visual needs a colormap of its own,
    // which Destroy frees after the window.
    Colormap colormap = 0;
    GC gc = nullptr;
    WindowStyle style;
    // The size of the whole X window, menu strip included, so the client height is height minus
    // strip. It is updated when a size is requested, which lets the ConfigureNotify handler
    // recognise sizes that came from elsewhere.
    int32_t width = 0, height = 0;
    int32_t x = 0, y = 0;
    Cursor cursor = 0;
    // Set once SetCursor has defined a cursor; from then on the old one is freed on replacement
    // and in Destroy.
    bool ownCursor = false;
    // Set by Show on the caller's thread and by the map events the window's
    // own thread pumps.
    std::atomic<bool> mapped{false};
    // Zero means no fixed ratio. ApplySizeHints uses the pair only for a resizable window.
    int32_t aspectWidth = 0, aspectHeight = 0;
    // Input method: the context, the text being composed and whether a
    // composition ran since the last commit.
    XIC ic = nullptr;
    // Kept as code points because the input method gives its change positions in characters. It is
    // converted to UTF-16 when reported, where one character may take two units.
    std::u32string preedit;
    bool composing = false;
    bool composedSinceCommit = false;
    // The key code of each key held: its release reports the same key even
    // when the keyboard was remapped in between.
    uint32_t pressedKeys[256] = {};
    // The presenter's images: a ring of shared-memory images (MIT-SHM)
    // that the server reads while the next frames are copied, or one plain
    // buffer. presents counts the frames put; the first `completed` of them
    // are known to be done (the server answered after them).
    PresentBuffer present[kPresentBuffers];
    uint64_t presents = 0, completed = 0;
    // The drawn menu bar: a child window of `strip` pixels at the top, whose
    // background is the bar's image; the client area is below it. In menu
    // mode the pointer and keyboard are grabbed for the menus.
    int32_t strip = 0;
    // Exists only while strip is above 0. It is a child of the window, so destroying the window
    // takes it along.
    Window stripWindow = 0;
    Pixmap stripPixmap = 0;
    // While set, Translate offers the window's events to TranslateMenuMode first, and Destroy has
    // grabs to release.
    bool menuMode = false;
    Display* D() const { return connection->display; }
    const Atoms& A() const { return connection->atoms; }
};

// A popup of the drawn menus: an override-redirect window whose background
// is its image, so that the server repaints it.
struct X11MenuPopup {
    Display* display = nullptr;
    Window window = 0;
    Pixmap pixmap = 0;
};

// A pixmap of 32-bit B, G, R, x pixels for a window's background.
Pixmap MenuPixmap(Display* d, Window window, Visual* visual, int depth, const uint32_t* pixels,
                  int32_t width, int32_t height) {
    Pixmap pixmap = XCreatePixmap(d, window, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), static_cast<unsigned>(depth));
    // Wraps the caller's pixels without copying. The line length of width * 4 means that the rows
    // must be tightly packed.
    XImage* image =
        XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                     reinterpret_cast<char*>(const_cast<uint32_t*>(pixels)),
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    if (image != nullptr) {
        GC gc = XCreateGC(d, pixmap, 0, nullptr);
        XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        XFreeGC(d, gc);
        image->data = nullptr;  // the caller's memory
        XDestroyImage(image);
    }
    return pixmap;
}

// Win32 virtual-key codes of the key symbols, the Japanese keyboard's
// keys included (Kanji, Henkan, Muhenkan, Hiragana_Katakana,
// Zenkaku_Hankaku).
struct KeyMapping {
    KeySym sym;
    uint32_t vk;
};
// Searched from the top, after X11VirtualKey has handled the letter, digit, function key and
// keypad digit ranges. Several symbols may share a code: semicolon and colon both give 0xBA.
constexpr KeyMapping kKeyTable[] = {
    {XK_BackSpace, 0x08},
    {XK_Tab, 0x09},
    {XK_ISO_Left_Tab, 0x09},
    {XK_Clear, 0x0C},
    {XK_Return, 0x0D},
    {XK_KP_Enter, 0x0D},
    {XK_Shift_L, 0x10},
    {XK_Shift_R, 0x10},
    {XK_Control_L, 0x11},
    {XK_Control_R, 0x11},
    {XK_Alt_L, 0x12},
    {XK_Alt_R, 0x12},
    {XK_Meta_L, 0x12},
    {XK_Meta_R, 0x12},
    {XK_Pause, 0x13},
    {XK_Caps_Lock, 0x14},
    {XK_Eisu_toggle, 0x14},
    {XK_Hiragana_Katakana, 0xF2},  // VK_OEM_COPY, the Japanese keyboard's kana key
    {XK_Hiragana, 0xF2},
    {XK_Katakana, 0xF2},
    {XK_Kanji, 0x19},  // VK_KANJI
    {XK_Escape, 0x1B},
    {XK_Henkan_Mode, 0x1C},      // VK_CONVERT
    {XK_Muhenkan, 0x1D},         // VK_NONCONVERT
    {XK_Zenkaku_Hankaku, 0xF3},  // VK_OEM_AUTO
    {XK_Zenkaku, 0xF4},          // VK_OEM_ENLW
    {XK_Hankaku, 0xF3},
    {XK_space, 0x20},
    {XK_Prior, 0x21},
    {XK_KP_Prior, 0x21},
    {XK_Next, 0x22},
    {XK_KP_Next, 0x22},
    {XK_End, 0x23},
    {XK_KP_End, 0x23},
    {XK_Home, 0x24},
    {XK_KP_Home, 0x24},
    {XK_Left, 0x25},
    {XK_KP_Left, 0x25},
    {XK_Up, 0x26},
    {XK_KP_Up, 0x26},
    {XK_Right, 0x27},
    {XK_KP_Right, 0x27},
    {XK_Down, 0x28},
    {XK_KP_Down, 0x28},
    {XK_Select, 0x29},
    {XK_Print, 0x2C},
    {XK_Execute, 0x2B},
    {XK_Insert, 0x2D},
    {XK_KP_Insert, 0x2D},
    {XK_Delete, 0x2E},
    {XK_KP_Delete, 0x2E},
    {XK_Help, 0x2F},
    {XK_Super_L, 0x5B},
    {XK_Super_R, 0x5C},
    {XK_Menu, 0x5D},
    {XK_KP_Multiply, 0x6A},
    {XK_KP_Add, 0x6B},
    {XK_KP_Separator, 0x6C},
    {XK_KP_Subtract, 0x6D},
    {XK_KP_Decimal, 0x6E},
    {XK_KP_Divide, 0x6F},
    {XK_Num_Lock, 0x90},
    {XK_Scroll_Lock, 0x91},
    {XK_semicolon, 0xBA},
    {XK_colon, 0xBA},
    {XK_equal, 0xBB},
    {XK_plus, 0xBB},
    {XK_comma, 0xBC},
    {XK_less, 0xBC},
    {XK_minus, 0xBD},
    {XK_underscore, 0xBD},
    {XK_period, 0xBE},
    {XK_greater, 0xBE},
    {XK_slash, 0xBF},
    {XK_question, 0xBF},
    {XK_grave, 0xC0},
    {XK_asciitilde, 0xC0},
    {XK_at, 0xC0},
    {XK_bracketleft, 0xDB},
    {XK_braceleft, 0xDB},
    {XK_backslash, 0xDC},
    {XK_bar, 0xDC},
    {XK_yen, 0xDC},
    {XK_bracketright, 0xDD},
    {XK_braceright, 0xDD},
    {XK_apostrophe, 0xDE},
    {XK_quotedbl, 0xDE},
    {XK_asciicircum, 0xDE},
};

}  // namespace

// Tries the contiguous ranges by arithmetic and then the table. A result of 0 means that the
// symbol has no virtual key; TranslateKey then sends no key message, though the key's text can
// still be delivered.
uint32_t X11VirtualKey(unsigned long symbol) {
    auto sym = static_cast<KeySym>(symbol);
    if (sym >= XK_a && sym <= XK_z) {
        // Both cases of a letter give the capital's code: XK_c becomes 'A' + 2 = 0x43.
        return static_cast<uint32_t>('A' + (sym - XK_a));
    }
    if ((sym >= XK_A && sym <= XK_Z) || (sym >= XK_0 && sym <= XK_9)) {
        // In these ranges the X symbol, the ASCII code and the virtual-key code are the same
        // number.
        return static_cast<uint32_t>(sym);
    }
    if (sym >= XK_F1 && sym <= XK_F24) {
        // XK_F5 gives 0x70 + 4 = 0x74, and XK_F24 gives 0x87.
        return static_cast<uint32_t>(0x70 + (sym - XK_F1));
    }
    if (sym >= XK_KP_0 && sym <= XK_KP_9) {
        // Keypad digits have codes apart from the digit row: XK_KP_5 gives 0x65 where XK_5 gives
        // 0x35.
        return static_cast<uint32_t>(0x60 + (sym - XK_KP_0));
    }
    for (const KeyMapping& m : kKeyTable) {
        if (m.sym == sym) {
            return m.vk;
        }
    }
    return 0;
}

namespace {

uint32_t VirtualKey(KeySym sym) {
    return X11VirtualKey(sym);
}

// Turns X's modifier and button bits into the key flags of Win32 mouse messages. X numbers the
// middle button 2 and the right button 3, hence Button3Mask for 0x02 and Button2Mask for 0x10.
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

// Puts x in the low and y in the high 16 bits, as Win32 mouse messages do. Negative values keep
// their low 16 bits: Pack(-3, 5) is 0x0005FFFD, from which a reader gets -3 back by sign
// extension.
intptr_t Pack(int x, int y) {
    return static_cast<intptr_t>((static_cast<uint32_t>(x) & 0xFFFF) |
                                 ((static_cast<uint32_t>(y) & 0xFFFF) << 16));
}

// The sink of the events being pumped on this thread: the input method's
// callbacks run inside XFilterEvent and report through it.
thread_local WindowEventSink* t_sink = nullptr;

std::u16string ToUtf16(const std::u32string& text) {
    std::u16string out;
    for (char32_t c : text) {
        if (c >= 0x10000 && c <= 0x10FFFF) {
            // A code point above U+FFFF becomes a surrogate pair. U+1F600 minus 0x10000 is 0xF600;
            // its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else if (c < 0xD800 || (c >= 0xE000 && c < 0x10000)) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Lone surrogates and values above U+10FFFF have no UTF-16 form, so a replacement
            // character takes their place.
            out.push_back(u'\uFFFD');
        }
    }
    return out;
}

// UTF-8 to code points; a malformed sequence gives U+FFFD per byte.
std::u32string Utf8ToUtf32(const char* p, size_t n) {
    std::u32string out;
    size_t i = 0;
    while (i < n) {
        auto b = static_cast<unsigned char>(p[i]);
        // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot
        // start a sequence.
        int extra = b < 0x80             ? 0
                    : (b & 0xE0) == 0xC0 ? 1
                    : (b & 0xF0) == 0xE0 ? 2
                    : (b & 0xF8) == 0xF0 ? 3
                                         : -1;
        char32_t c = extra == 0   ? b
                     : extra == 1 ? (b & 0x1F)
                     : extra == 2 ? (b & 0x0F)
                                  : (b & 0x07);
        // The last byte of the sequence must lie inside the input. A sequence cut off at the end
        // fails here before anything past n is read.
        bool ok = extra >= 0 && i + static_cast<size_t>(extra) < n;
        for (int k = 1; ok && k <= extra; ++k) {
            auto t = static_cast<unsigned char>(p[i + k]);
            ok = (t & 0xC0) == 0x80;
            // Each continuation byte adds six bits. For E3 81 82 the value goes from 3 to 0xC1 and
            // then to 0x3042.
            c = (c << 6) | (t & 0x3F);
        }
        if (!ok || c > 0x10FFFF) {
            out.push_back(0xFFFD);
            // Only the lead byte is skipped, so a valid character right after a broken sequence is
            // still found.
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// The text of a preedit change, in the locale's encoding or as wide
// characters.
std::u32string XimText(const XIMText* text) {
    std::u32string out;
    // A null text is how an input method says that characters are only removed. The empty result
    // makes PreeditDraw's replace a plain deletion.
    if (text == nullptr) {
        return out;
    }
    if (text->encoding_is_wchar) {
        if (text->string.wide_char != nullptr) {
            for (unsigned short i = 0; i < text->length; ++i) {
                out.push_back(static_cast<char32_t>(text->string.wide_char[i]));
            }
        }
        return out;
    }
    const char* p = text->string.multi_byte;
    if (p == nullptr) {
        return out;
    }
    size_t n = std::strlen(p);
    std::mbstate_t state{};
    while (n > 0) {
        wchar_t wc = 0;
        // Decodes by the process's current locale, one character at a time; state carries what a
        // stateful encoding needs between calls.
        size_t used = std::mbrtowc(&wc, p, n, &state);
        // An invalid or incomplete sequence ends the conversion, and the characters decoded so far
        // are kept.
        if (used == 0 || used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
            break;
        }
        out.push_back(static_cast<char32_t>(wc));
        p += used;
        n -= used;
    }
    return out;
}

// On-the-spot input: the input method reports its composition through
// these; the window layer draws it.
int PreeditStart(XIC, XPointer client, XPointer) {
    auto* w = reinterpret_cast<X11Window*>(client);
    w->composing = true;
    // Tells TranslateKey that the next text from the input context is the result of a composition
    // rather than plain typing.
    w->composedSinceCommit = true;
    w->preedit.clear();
    if (t_sink != nullptr) {
        t_sink->OnInput(w, kWmImeStartComposition, 0, 0, 0);
    }
    return -1;  // no limit on the length
}

int PreeditDone(XIC, XPointer client, XPointer) {
    auto* w = reinterpret_cast<X11Window*>(client);
    // composedSinceCommit is left set, so text that arrives after the composition has ended is
    // still reported as its result.
    w->composing = false;
    w->preedit.clear();
    if (t_sink != nullptr) {
        t_sink->OnInput(w, kWmImeEndComposition, 0, 0, 0);
    }
    return 0;
}

// Applies one edit to the stored composition: chg_length characters from chg_first on are replaced
// by the new text. With "abc", first 1, length 1 and the text "XY", the composition becomes
// "aXYc".
int PreeditDraw(XIC, XPointer client, XPointer call) {
    auto* w = reinterpret_cast<X11Window*>(client);
    auto* draw = reinterpret_cast<XIMPreeditDrawCallbackStruct*>(call);
    if (draw == nullptr) {
        return 0;
    }
    // Position and length are clamped to the stored text, because std::u32string::replace throws
    // when the position is past the end. A position that is too large turns into an append.
    size_t first =
        std::min<size_t>(static_cast<size_t>(std::max(0, draw->chg_first)), w->preedit.size());
    size_t length = std::min<size_t>(static_cast<size_t>(std::max(0, draw->chg_length)),
                                     w->preedit.size() - first);
    w->preedit.replace(first, length, XimText(draw->text));
    if (t_sink != nullptr) {
        // The sink gets the whole composition after each change, not the edited piece.
        t_sink->OnImeString(w, kGcsCompStr, ToUtf16(w->preedit));
    }
    return 0;
}

// Caret moves are not passed on, but the callback style expects this callback to be supplied with
// the others.
int PreeditCaret(XIC, XPointer, XPointer) {
    return 0;
}

// The input method lives on the display connection, so it is closed first.
void CloseConnection(Connection* c) {
    if (c->im != nullptr) {
        XCloseIM(c->im);
    }
    XCloseDisplay(c->display);
    delete c;
}

// Methods on a window use the connection of the thread that created it, without a lock of this
// class. Screen-wide questions go through m_query under m_queryMutex. Events find their window
// through the registry, which the wrapping RegisteringBackend fills, so a window that is not yet
// registered gets none.
class X11Backend final : public WindowBackend {
public:
    bool Open(std::string* error) {
        // Has to come before the other Xlib calls of the process, since displays are used from
        // several threads here.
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
        // A layered window needs a 32-bit TrueColor visual for its alpha. Create makes the same
        // query and falls back to the default visual.
        m_caps.layered = XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &info) != 0;
        int opcode, event, errorBase;
        if (XQueryExtension(d, "XInputExtension", &opcode, &event, &errorBase)) {
            // The two numbers go in as the version wanted and come back as the one the server
            // offers. A server that answers 2.0 therefore leaves touch false.
            int major = 2, minor = 2;
            m_caps.touch = XIQueryVersion(d, &major, &minor) == Success &&
                           (major > 2 || (major == 2 && minor >= 2));
        }
        m_caps.leaveTracking = true;
        return true;
    }
    ~X11Backend() override {
        m_clipboard.reset();
        if (m_query.display != nullptr) {
            XCloseDisplay(m_query.display);
        }
    }

    const char* Name() const override { return "x11"; }
    WindowCapabilities Capabilities() override { return m_caps; }

    // The descriptor a thread can wait on for its events. It does not open a connection, so a
    // thread that has created no window gets -1.
    int ThreadDescriptor() override {
        Connection* c = ThreadConnection(false);
        return c != nullptr ? ConnectionNumber(c->display) : -1;
    }

    // Handles what is queued and returns without waiting for more. XPending also flushes pending
    // requests and reads what has arrived, so events caused by the sink's own calls may still be
    // handled in this round.
    void Pump(WindowEventSink& sink) override {
        Connection* c = ThreadConnection(false);
        if (c == nullptr) {
            return;
        }
        Display* d = c->display;
        // Saved and put back at the end, so that a Pump called from inside a sink callback leaves
        // the outer one with its own sink.
        WindowEventSink* outer = t_sink;
        t_sink = &sink;
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            // Must see every event before it is translated. The preedit callbacks run inside this
            // call and use t_sink, which is why that is set before the loop.
            if (XFilterEvent(&event, None)) {
                continue;  // the input method took it
            }
            // Extension events carry their data apart from the event. It has to be fetched with
            // XGetEventData and released again after use.
            if (event.type == GenericEvent && event.xcookie.extension == c->xiOpcode &&
                XGetEventData(d, &event.xcookie)) {
                TranslateXI(event.xcookie, sink);
                XFreeEventData(d, &event.xcookie);
                continue;
            }
            Translate(c, event, sink);
        }
        t_sink = outer;
    }

    // Does nothing while the thread still has windows. The slot's destructor repeats the check
    // when the thread ends.
    void EndThread() override {
        ThreadSlot& slot = Slot();
        if (slot.connection != nullptr && slot.connection->windows == 0) {
            CloseConnection(slot.connection);
            slot.connection = nullptr;
        }
    }

    // Builds the window unmapped on the calling thread's connection, which is opened here if need
    // be. The thread that creates a window is thus the one whose Pump receives its events.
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
        // X rejects a width or height of 0, so an empty client area becomes one pixel.
        w->width = std::max(1, params.client.width);
        w->height = std::max(1, params.client.height);
        w->x = params.client.x;
        w->y = params.client.y;
        XSetWindowAttributes attributes{};
        // The border pixel is not optional: a window whose depth differs from its parent's cannot
        // inherit the parent's border, and the server would refuse to create it.
        unsigned long mask = CWEventMask | CWBackPixel | CWBorderPixel;
        attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask |
                                ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                                EnterWindowMask | LeaveWindowMask | FocusChangeMask |
                                PropertyChangeMask;
        attributes.background_pixel = 0;
        attributes.border_pixel = 0;
        XVisualInfo info;
        if (params.style.layered && XMatchVisualInfo(d, screen, 32, TrueColor, &info) != 0) {
            // A visual other than the parent's also needs a matching colormap, for otherwise
            // creation fails with BadMatch.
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
        // Only a child style puts the window inside its parent. Other windows with a parent sit on
        // the root and are tied to it by the transient hint further down.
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
        SelectPointerEvents(c, w);
        // Gets the core event mask as well, because the input method may need more events and
        // adding them means setting the whole mask again.
        CreateInputContext(c, w, attributes.event_mask);
        XClassHint hint;
        std::string cls = params.className;
        hint.res_name = cls.data();
        hint.res_class = cls.data();
        XSetClassHint(d, w->window, &hint);
        // Announces WM_DELETE_WINDOW, so that the window manager sends a message on close, which
        // Translate turns into a close command, instead of cutting the connection.
        XSetWMProtocols(d, w->window, const_cast<Atom*>(&c->atoms.wmDelete), 1);
        // A long, because Xlib takes format 32 properties as arrays of long whatever its width.
        // ActiveOther reads this property back to recognise windows of this process.
        long pid = static_cast<long>(getpid());
        XChangeProperty(d, w->window, c->atoms.netWmPid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        if (parent != nullptr && !params.style.child) {
            XSetTransientForHint(d, w->window, static_cast<X11Window*>(parent)->window);
        }
        SetTitle(w, params.title);
        ApplyStyle(w);
        // Counted only once the window is complete; the early returns above leave the connection's
        // count alone.
        ++c->windows;
        XFlush(d);
        return w;
    }

    // The record is deleted at the end, so it must already be out of the registry;
    // RegisteringBackend::Destroy sees to that.
    void Destroy(BackendWindow window) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        if (w->ownCursor) {
            XFreeCursor(d, w->cursor);
        }
        if (w->ic != nullptr) {
            // The context's callbacks carry this record as their client data, so it has to go
            // before the record does.
            XDestroyIC(w->ic);
        }
        // Runs while the connection and window still exist, since detaching shared memory needs
        // the server to finish with it.
        FreePresentImage(w);
        if (w->menuMode) {
            EndMenuMode(w);
        }
        if (w->stripPixmap != 0) {
            XFreePixmap(d, w->stripPixmap);
        }
        XFreeGC(d, w->gc);
        XDestroyWindow(d, w->window);
        if (w->colormap != 0) {
            XFreeColormap(d, w->colormap);
        }
        XFlush(d);
        // From here on the connection may be closed by EndThread if this was the thread's last
        // window.
        --w->connection->windows;
        delete w;
    }

    uint64_t SystemId(BackendWindow window) override {
        return static_cast<X11Window*>(window)->window;
    }

    void SetTitle(BackendWindow window, const std::string& utf8) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        // The title is written twice: window managers that follow EWMH prefer _NET_WM_NAME, others
        // read WM_NAME. The length is given explicitly, so an empty title stores an empty
        // property.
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
        // Read before the new style replaces the old, so that Show runs only when the visibility
        // really changes and a mere style change does not map the window again.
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
            // _NET_WM_ICON is one flat list: width, height, then the pixels row by row, with the
            // images one after another. A 16x16 image takes 2 + 256 entries, each a long as Xlib
            // wants for format 32.
            data.push_back(image.width);
            data.push_back(image.height);
            for (uint32_t pixel : image.argb) {
                data.push_back(static_cast<long>(pixel));
            }
        }
        if (data.empty()) {
            // An empty list removes the property, so the window is left without an icon of its
            // own.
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
        // The strip is added above the client area. A 640x480 client at y = 100 with a strip of 20
        // becomes a window 500 high at y = 80, so the client area lands where it was asked for.
        w->height = std::max(1, client.height) + w->strip;
        w->x = client.x;
        w->y = client.y - w->strip;
        // The hints go first: a window that is not resizable has its minimum and maximum pinned to
        // its size, and the old values could make the window manager refuse the new one.
        ApplySizeHints(w);
        XMoveResizeWindow(w->D(), w->window, w->x, w->y, static_cast<unsigned>(w->width),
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
        // The x and y among the attributes are relative to the parent, which may be the window
        // manager's frame. Translating the window's origin gives its place on the root.
        XTranslateCoordinates(d, w->window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        *client = WindowRect{x, y + w->strip, attributes.width,
                             std::max(0, attributes.height - w->strip)};
        return true;
    }

    bool GetFrame(BackendWindow window, WindowFrame* frame) override {
        auto* w = static_cast<X11Window*>(window);
        // The property lists left, right, top and bottom, while the frame is filled as left, top,
        // right and bottom. The menu strip is added to the top, as it lies between the frame and
        // the client area. False is returned as long as no window manager has set the property.
        std::vector<long> values = CardinalProperty(w->D(), w->window, w->A().frameExtents);
        if (values.size() < 4) {
            return false;
        }
        *frame =
            WindowFrame{static_cast<int32_t>(values[0]), static_cast<int32_t>(values[2]) + w->strip,
                        static_cast<int32_t>(values[1]), static_cast<int32_t>(values[3])};
        return true;
    }

    // Changes the mapping and, for maximize and restore, asks the window manager for the state.
    // The mapped flag is set at once, because SetFullScreen picks its method by it before any map
    // event is pumped.
    void Show(BackendWindow window, int command) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        switch (command) {
            case kShowHide:
                XUnmapWindow(d, w->window);
                w->mapped = false;
                break;
            case kShowMinimize:
                // mapped is not touched here; an UnmapNotify clears it if the window manager
                // unmaps the window.
                XIconifyWindow(d, w->window, DefaultScreen(d));
                break;
            case kShowMaximized:
                XMapWindow(d, w->window);
                w->mapped = true;
                // Action 1 adds both maximized states in a single message.
                SendState(w, 1, w->A().stateMaxV, w->A().stateMaxH);
                break;
            case kShowRestore:
                XMapWindow(d, w->window);
                w->mapped = true;
                // Action 0 removes both maximized states, so a maximized window returns to its
                // normal size.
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
        // A value of 1 asks the compositor to leave the window alone, and 0 states no preference.
        // It is asked for only when the window is both full screen and above.
        long bypass = fullScreen && above ? 1 : 0;
        XChangeProperty(d, w->window, w->A().bypassCompositor, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&bypass), 1);
        // Under EWMH the state of a mapped window belongs to the window manager and is changed by
        // a message to the root; before mapping, the client writes the property itself.
        if (w->mapped) {
            SendState(w, fullScreen ? 1 : 0, w->A().stateFullscreen, 0);
            SendState(w, fullScreen && above ? 1 : 0, w->A().stateAbove, 0);
        } else {
            // Replaces the whole state list; leaving full screen writes an empty one.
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

    // The keyboard focus alone: no raise, no activation request to the
    // window manager. X refuses the focus for a window that is not shown.
    bool Focus(BackendWindow window) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        XWindowAttributes attributes;
        // IsViewable requires the ancestors to be mapped as well, which is the condition the
        // server sets for taking the focus.
        if (XGetWindowAttributes(d, w->window, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            XSetInputFocus(d, w->window, RevertToParent, CurrentTime);
        }
        XFlush(d);
        return true;
    }

    bool ActivateForeign(const std::string& className, const char* title) override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        Display* d = m_query.display;
        // The search works on the query connection, so it may be called from a thread without
        // windows.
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
        // Wraps the caller's pixels with the given stride. XPutImage copies them into the request,
        // so the caller may reuse the buffer once this returns.
        XImage* image =
            XCreateImage(d, w->visual, static_cast<unsigned>(w->depth), ZPixmap, 0,
                         reinterpret_cast<char*>(const_cast<uint32_t*>(pixels)),
                         static_cast<unsigned>(width), static_cast<unsigned>(height), 32, stride);
        if (image == nullptr) {
            return;
        }
        XPutImage(d, w->window, w->gc, image, 0, 0, 0, w->strip, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        image->data = nullptr;  // the caller's memory
        XDestroyImage(image);
        XFlush(d);
    }

    // Empties the whole ring and leaves the slots ready for PresentImage to fill again.
    static void FreePresentImage(X11Window* w) {
        Display* d = w->D();
        for (PresentBuffer& b : w->present) {
            if (b.image == nullptr) {
                continue;
            }
            if (b.shmAttached) {
                XShmDetach(d, &b.shm);  // after the puts that read it
                // Makes sure that the server has handled the detach before the memory is unmapped
                // and the slot reused.
                XSync(d, False);
                b.shmAttached = false;
            }
            if (b.shm.shmaddr != nullptr) {
                shmdt(b.shm.shmaddr);
                b.shm.shmaddr = nullptr;
            }
            // XDestroyImage would otherwise also try to free the pixels of a plain image, which
            // belong to the vector.
            b.image->data = nullptr;
            XDestroyImage(b.image);
            b.image = nullptr;
            b.plainPixels.clear();
        }
        // Nothing of the old ring is in flight any more, so the next frames need not wait for it.
        w->completed = w->presents;
    }

    // The ring's image `index` of at least this size: shared memory when
    // the server takes it, else a plain buffer.
    static XImage* PresentImage(X11Window* w, int index, int32_t width, int32_t height) {
        PresentBuffer& b = w->present[index];
        // An image that is large enough is kept and only its upper left part is used: a ring made
        // for 800x600 also serves 640x480, so shrinking a window costs no new memory.
        if (b.image != nullptr && b.image->width >= width && b.image->height >= height) {
            return b.image;
        }
        if (b.image != nullptr) {
            FreePresentImage(w);  // a new size: the whole ring anew
        }
        Display* d = w->D();
        auto uw = static_cast<unsigned>(width), uh = static_cast<unsigned>(height);
        if (XShmQueryExtension(d)) {
            XImage* image = XShmCreateImage(d, w->visual, static_cast<unsigned>(w->depth), ZPixmap,
                                            nullptr, &b.shm, uw, uh);
            // The copy writes one uint32_t per pixel, so another pixel size cannot be used.
            if (image != nullptr && image->bits_per_pixel == 32) {
                // The size comes from bytes_per_line, which Xlib chooses and which may exceed
                // width * 4. The mode 0600 limits the segment to this user.
                b.shm.shmid =
                    shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height,
                           IPC_CREAT | 0600);
                if (b.shm.shmid >= 0) {
                    void* address = shmat(b.shm.shmid, nullptr, 0);
                    shmctl(b.shm.shmid, IPC_RMID, nullptr);  // gone once both detach
                    if (address != reinterpret_cast<void*>(-1)) {
                        b.shm.shmaddr = static_cast<char*>(address);
                        image->data = b.shm.shmaddr;
                        b.shm.readOnly = False;
                        // Having the extension is not enough: a server on another machine cannot
                        // reach the segment. That shows only as an error of the attach, so the
                        // code is cleared before and read after a sync.
                        t_lastXError = 0;
                        XShmAttach(d, &b.shm);
                        XSync(d, False);
                        // The sync also proves that the frames put earlier are finished.
                        w->completed = w->presents;
                        if (t_lastXError == 0) {
                            b.shmAttached = true;
                            b.image = image;
                            return image;
                        }
                        // The server refused the segment. Unmapping it drops the last use, so the
                        // system releases it, and the plain buffer is tried next.
                        shmdt(b.shm.shmaddr);
                        b.shm.shmaddr = nullptr;
                    }
                }
            }
            // Reached when a step of the shared memory path failed; the image header is given back
            // without pixels.
            if (image != nullptr) {
                image->data = nullptr;
                XDestroyImage(image);
            }
        }
        // The fallback: ordinary memory of width * 4 bytes per row, sent through the connection
        // with each frame.
        b.plainPixels.assign(static_cast<size_t>(width) * height, 0);
        XImage* image =
            XCreateImage(d, w->visual, static_cast<unsigned>(w->depth), ZPixmap, 0,
                         reinterpret_cast<char*>(b.plainPixels.data()), uw, uh, 32, width * 4);
        if (image == nullptr || image->bits_per_pixel != 32) {
            if (image != nullptr) {
                image->data = nullptr;
                XDestroyImage(image);
            }
            b.plainPixels.clear();
            // Without a 32-bit image there is no way to present here, and PresentBitmap returns
            // false.
            return nullptr;
        }
        b.image = image;
        return image;
    }

    // The one pass: the bitmap's rows into the image, split over the copy
    // workers for large frames.
    static void CopyIntoPresentImage(XImage* image, const void* bits, int32_t width, int32_t height,
                                     int32_t bitCount, int32_t stride, bool bottomUp) {
        auto* dst = reinterpret_cast<uint32_t*>(image->data);
        const int32_t dstStride = image->bytes_per_line;
        // The limit is 262144 pixels. A 640x400 frame has 256000 and is copied on this thread,
        // while 1280x720 with 921600 is split; for small frames, waking the helpers would cost
        // more than it saves.
        if (static_cast<int64_t>(width) * height < (1 << 18)) {
            CopyBitmapRows(dst, dstStride, bits, width, height, bitCount, stride, bottomUp);
            return;
        }
        PresentCopyWorkers& workers = PresentCopyWorkers::Instance();
        // Twice as many parts as threads, so that a slow thread holds back a smaller piece. Four
        // threads give 8 parts.
        const int parts = workers.Threads() * 2;
        workers.Run(parts, [&](int part, int count) {
            // The end of one part is the start of the next, so the parts cover the rows without
            // gap or overlap. For 1080 rows in 8 parts, part 1 covers 135 to 270. The product is
            // formed in 64 bits so that it cannot overflow.
            int32_t y0 = static_cast<int32_t>(static_cast<int64_t>(height) * part / count);
            int32_t y1 = static_cast<int32_t>(static_cast<int64_t>(height) * (part + 1) / count);
            // Rows y0..y1 of the picture (top-down) come from these rows of
            // the bitmap.
            int32_t first = bottomUp ? height - y1 : y0;
            // In the example, a bottom-up bitmap holds picture rows 135 to 270 in its rows 1080 -
            // 270 = 810 to 945, so the source starts at row 810 and CopyBitmapRows reverses the
            // order inside the part.
            const auto* src =
                static_cast<const uint8_t*>(bits) + static_cast<size_t>(first) * stride;
            CopyBitmapRows(reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) +
                                                       static_cast<size_t>(y0) * dstStride),
                           dstStride, src, width, y1 - y0, bitCount, stride, bottomUp);
        });
    }

    bool PresentBitmap(BackendWindow window, const void* bits, int32_t width, int32_t height,
                       int32_t bitCount, int32_t stride, bool bottomUp) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        // The ring position follows the number of frames put, so an image comes round again after
        // kPresentBuffers frames.
        const int index = static_cast<int>(w->presents % kPresentBuffers);
        XImage* image = PresentImage(w, index, width, height);
        if (image == nullptr) {
            return false;
        }
        auto uw = static_cast<unsigned>(width), uh = static_cast<unsigned>(height);
        // XPutImage copies the pixels into the request, so this buffer is free again at once. The
        // frame is not counted, and the ring stays on this slot.
        if (!w->present[index].shmAttached) {
            CopyBitmapRows(reinterpret_cast<uint32_t*>(image->data), image->bytes_per_line, bits,
                           width, height, bitCount, stride, bottomUp);
            XPutImage(d, w->window, w->gc, image, 0, 0, 0, w->strip, uw, uh);
            XFlush(d);
            return true;
        }
        // The server may still read this image for the frame put
        // kPresentBuffers frames ago: wait for it (and the frames after it)
        // unless it is known to be done.
        if (w->presents >= kPresentBuffers && w->completed + kPresentBuffers <= w->presents) {
            XSync(d, False);
            w->completed = w->presents;
        }
        CopyIntoPresentImage(image, bits, width, height, bitCount, stride, bottomUp);
        // The last argument asks for no completion event; that a frame is done is learned from the
        // next sync instead. Until then the server may read the image, so its pixels must not
        // change.
        XShmPutImage(d, w->window, w->gc, image, 0, 0, 0, w->strip, uw, uh, False);
        XFlush(d);
        // Counted after the put, so completed can never include a frame that has not been sent.
        ++w->presents;
        return true;
    }

    bool Capture(BackendWindow window, std::vector<uint32_t>* pixels, int32_t* width,
                 int32_t* height) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        // Makes the server finish the frames already sent, so the picture read back includes them.
        XSync(d, False);
        XWindowAttributes attributes;
        // XGetImage fails for a window that is not viewable, so this is ruled out before asking.
        if (XGetWindowAttributes(d, w->window, &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            return false;
        }
        int32_t clientHeight = attributes.height - w->strip;
        if (clientHeight <= 0) {
            return false;
        }
        XImage* image =
            XGetImage(d, w->window, 0, w->strip, static_cast<unsigned>(attributes.width),
                      static_cast<unsigned>(clientHeight), AllPlanes, ZPixmap);
        if (image == nullptr) {
            return false;
        }
        *width = attributes.width;
        *height = clientHeight;
        pixels->resize(static_cast<size_t>(*width) * *height);
        for (int y = 0; y < *height; ++y) {
            for (int x = 0; x < *width; ++x) {
                // Only a window of depth 32 has real alpha. For others the top byte carries no
                // meaning and is set to 0xFF, which makes the pixel opaque.
                uint32_t p = static_cast<uint32_t>(XGetPixel(image, x, y));
                (*pixels)[static_cast<size_t>(y) * *width + x] =
                    attributes.depth == 32 ? p : (p | 0xFF000000u);
            }
        }
        XDestroyImage(image);
        return true;
    }

    bool SetCursor(BackendWindow window, const char* themeName, const WindowCursorImage* image,
                   bool visible) override {
        auto* w = static_cast<X11Window*>(window);
        Display* d = w->D();
        Cursor cursor = 0;
        if (!visible) {
            // X has no call to hide the pointer over a window, so it gets a 1x1 cursor whose mask
            // is empty and draws nothing.
            static const char kEmpty[1] = {0};
            Pixmap blank = XCreateBitmapFromData(d, w->window, kEmpty, 1, 1);
            XColor black{};
            cursor = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
            XFreePixmap(d, blank);
        } else if (image != nullptr) {
            // Xcursor takes premultiplied ARGB.
            XcursorImage* made = XcursorImageCreate(image->width, image->height);
            if (made == nullptr) {
                return false;
            }
            made->xhot = static_cast<XcursorDim>(image->xHot);
            made->yhot = static_cast<XcursorDim>(image->yHot);
            // The list must hold width * height pixels in row order, since it is copied entry by
            // entry into the image made above.
            for (size_t i = 0; i < image->argb.size(); ++i) {
                uint32_t p = image->argb[i];
                uint32_t a = p >> 24;
                // Multiplies a colour by alpha with rounding: for c = 200 and a = 128 it gives
                // (25600 + 127) / 255 = 100.
                auto scale = [&](uint32_t c) { return (c * a + 127) / 255; };
                made->pixels[i] = (a << 24) | (scale((p >> 16) & 0xFF) << 16) |
                                  (scale((p >> 8) & 0xFF) << 8) | scale(p & 0xFF);
            }
            cursor = XcursorImageLoadCursor(d, made);
            XcursorImageDestroy(made);
        } else {
            cursor = XcursorLibraryLoadCursor(d, themeName);
        }
        // A theme without the named cursor ends up here as well, and the window keeps the cursor
        // it had.
        if (cursor == 0) {
            return false;
        }
        // The new cursor is in place before the old one is freed, so the window is not left
        // without one.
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
        // The call returns false when the pointer is on another X screen, where these coordinates
        // would mean nothing.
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
        // Waits until the server has moved the pointer, so that a GetPointer right after it sees
        // the new place.
        XSync(d, False);
        return true;
    }

    void SetCapture(BackendWindow window, bool capture) override {
        auto* w = static_cast<X11Window*>(window);
        if (capture) {
            // With owner events off, the pointer's events are reported relative to this window
            // even when it is outside, so the coordinates can be negative or past the client area.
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
        // True limits the list to active monitors.
        XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &count);
        // _NET_WORKAREA holds x, y, width and height per desktop. Only the first four values are
        // used, and they cover all monitors together.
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
                // For a monitor of 1920x1080 at the origin and a work area of 3840x1050 at (0,
                // 30), the result is 1920x1050 at (0, 30). When the two do not overlap, the
                // monitor's full area stays.
                if (right > left && bottom > top) {
                    m.work = WindowRect{left, top, right - left, bottom - top};
                }
            }
            monitors.push_back(m);
        }
        if (list != nullptr) {
            XRRFreeMonitors(list);
        }
        // Callers get at least one monitor: without an answer from RandR, the whole X screen
        // stands in.
        if (monitors.empty()) {
            monitors.push_back(MonitorInfo{"default", Screen(d), Screen(d), true});
        }
        // RandR need not name a primary monitor; the first then takes that role, so the list has
        // one in any case.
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
                       // An output without a CRTC is connected to nothing that drives it, so it
                       // has no current mode and the result stays false.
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
            // The position and rotation are passed back unchanged; only the mode differs. The list
            // of outputs holds just this one. mode.id must be an id from Modes for the same
            // monitor, since size and refresh are not looked at.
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
        // Uses the variant without a lock: std::mutex may not be locked twice by a thread, and
        // Monitors locks m_queryMutex itself.
        for (const MonitorInfo& m : MonitorsUnlocked()) {
            if (m.primary) {
                return m.rect;
            }
        }
        return Screen(m_query.display);
    }

    uint32_t KeyModifiers() override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        XkbStateRec state;
        if (XkbGetState(m_query.display, XkbUseCoreKbd, &state) != Success) {
            return 0;
        }
        uint32_t held = 0;
        // Caps Lock is a toggle, so its locked state counts and not whether the key is down. The
        // others are read from the effective modifiers.
        if (state.locked_mods & LockMask) {
            held |= kModCapsLock;
        }
        if (state.mods & ShiftMask) {
            held |= kModShift;
        }
        if (state.mods & ControlMask) {
            held |= kModCtrl;
        }
        if (state.mods & Mod1Mask) {
            held |= kModAlt;
        }
        return held;
    }

    void SetAspect(BackendWindow window, int32_t width, int32_t height) override {
        auto* w = static_cast<X11Window*>(window);
        w->aspectWidth = width;
        w->aspectHeight = height;
        // The window's present size is left alone; the ratio takes effect when the window manager
        // next resizes it.
        ApplySizeHints(w);
        XFlush(w->D());
    }

    void SetImeForm(BackendWindow window, const ImeCompositionForm& form) override {
        auto* w = static_cast<X11Window*>(window);
        // Over-the-spot input methods draw at the spot: the caret point (or
        // the area's corner, on its baseline).
        if (w->ic == nullptr || (w->connection->imStyle & XIMPreeditPosition) == 0 ||
            (form.style & (kCfsPoint | kCfsRect)) == 0) {
            return;
        }
        // The spot is relative to the X window, so the strip is added. For an area at y = 50 with
        // height 16 under a strip of 20, it is 86.
        XPoint spot{static_cast<short>(form.rect.x),
                    static_cast<short>(form.rect.y + w->strip +
                                       (form.style & kCfsRect ? form.rect.height : 0))};
        XVaNestedList preedit = XVaCreateNestedList(0, XNSpotLocation, &spot, nullptr);
        XSetICValues(w->ic, XNPreeditAttributes, preedit, nullptr);
        XFree(preedit);
        XFlush(w->D());
    }

    void HoldScreenSaver(bool hold) override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        Display* d = m_query.display;
        int event = 0, error = 0;
        // The suspension belongs to this client and ends with the query connection. The extension
        // counts the calls, so holds and releases have to come in pairs.
        if (XScreenSaverQueryExtension(d, &event, &error)) {
            XScreenSaverSuspend(d, hold ? True : False);
            XFlush(d);
        }
    }

    // System suspend is held off by a logind "sleep" inhibitor in block
    // mode: a descriptor kept open while held. Without a system bus or
    // logind nothing is held.
    void HoldSystemSuspend(bool hold) override {
        std::lock_guard<std::mutex> lock(m_queryMutex);
        if (!hold) {
            if (m_inhibitor >= 0) {
                // Closing the descriptor is what releases the inhibitor; no further call to logind
                // is needed.
                close(m_inhibitor);
                m_inhibitor = -1;
            }
            return;
        }
        // One inhibitor is enough; asking again would replace the descriptor and leave the first
        // one open.
        if (m_inhibitor >= 0) {
            return;
        }
        DBusError error;
        dbus_error_init(&error);
        // A private connection, because it is closed below, which is not allowed for the shared
        // one that other code in the process may use.
        DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
        if (bus == nullptr) {
            dbus_error_free(&error);
            return;
        }
        // By default libdbus ends the process when a bus connection is lost.
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
        DBusMessage* call =
            dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "Inhibit");
        const char* what = "sleep";
        const char* who = "ZavraQGX";
        const char* why = "A game window is open";
        const char* mode = "block";
        DBusMessage* reply = nullptr;
        if (call != nullptr &&
            dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                                     DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode,
                                     DBUS_TYPE_INVALID)) {
            // Waits at most two seconds for the answer. On failure the reply is null and
            // m_inhibitor stays at -1, so a later call tries again.
            reply = dbus_connection_send_with_reply_and_block(bus, call, 2000, &error);
        }
        if (reply != nullptr) {
            int fd = -1;
            // The message hands out a duplicate of its descriptor, so it stays open after the
            // reply is released.
            if (dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
                m_inhibitor = fd;
            }
            dbus_message_unref(reply);
        }
        if (call != nullptr) {
            dbus_message_unref(call);
        }
        dbus_error_free(&error);
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }

    void SetMenuStrip(BackendWindow window, int32_t height) override {
        auto* w = static_cast<X11Window*>(window);
        height = std::max(0, height);
        if (height == w->strip) {
            return;
        }
        Display* d = w->D();
        // Taken with the old strip before that changes. A window 400 high at y = 100 without a
        // strip becomes 420 high at y = 80 for a strip of 20, with the client area still 400 high.
        int32_t clientHeight = std::max(1, w->height - w->strip);
        if (w->stripWindow != 0) {
            XDestroyWindow(d, w->stripWindow);
            w->stripWindow = 0;
        }
        if (w->stripPixmap != 0) {
            XFreePixmap(d, w->stripPixmap);
            w->stripPixmap = 0;
        }
        // The client area stays where it is; the window grows upwards.
        w->y += w->strip - height;
        w->strip = height;
        w->height = clientHeight + height;
        if (height > 0) {
            // The strip is made anew on each change of height. It shows the plain background
            // colour until PresentMenuStrip supplies an image.
            XSetWindowAttributes attributes{};
            // Motion over the strip is the strip's, not the client area's.
            attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
            attributes.background_pixel = 0xF0F0F0;
            attributes.border_pixel = 0;
            attributes.colormap = w->colormap;
            unsigned long mask = CWEventMask | CWBackPixel | CWBorderPixel;
            if (w->colormap != 0) {
                mask |= CWColormap;
            }
            w->stripWindow = XCreateWindow(d, w->window, 0, 0, static_cast<unsigned>(w->width),
                                           static_cast<unsigned>(height), 0, w->depth, InputOutput,
                                           w->visual, mask, &attributes);
            XMapWindow(d, w->stripWindow);
        }
        // The hints depend on the strip's height through the base size and the pinned size, so
        // they are renewed before the window is resized.
        ApplySizeHints(w);
        XMoveResizeWindow(d, w->window, w->x, w->y, static_cast<unsigned>(w->width),
                          static_cast<unsigned>(w->height));
        XFlush(d);
    }

    void PresentMenuStrip(BackendWindow window, const uint32_t* pixels, int32_t width,
                          int32_t height) override {
        auto* w = static_cast<X11Window*>(window);
        // A late picture for a strip that has been removed is dropped here.
        if (w->stripWindow == 0 || width <= 0 || height <= 0) {
            return;
        }
        Display* d = w->D();
        Pixmap pixmap = MenuPixmap(d, w->stripWindow, w->visual, w->depth, pixels, width, height);
        // The server paints this background itself whenever the strip is uncovered, which is why
        // the strip selects no expose events.
        XSetWindowBackgroundPixmap(d, w->stripWindow, pixmap);
        if (w->stripPixmap != 0) {
            XFreePixmap(d, w->stripPixmap);
        }
        w->stripPixmap = pixmap;
        // Setting a background does not repaint; clearing the window draws the new image at once.
        XClearWindow(d, w->stripWindow);
        XFlush(d);
    }

    void* OpenMenuPopup(BackendWindow owner, const WindowRect& screen) override {
        auto* w = static_cast<X11Window*>(owner);
        Display* d = w->D();
        auto* popup = new X11MenuPopup;
        // The popup lives on its owner's connection but is not counted in Connection::windows, so
        // it must be closed before that connection is.
        popup->display = d;
        XSetWindowAttributes attributes{};
        // Keeps the window manager from placing, framing or focusing the popup. It selects no
        // events of its own, as the owner's grabs deliver the input.
        attributes.override_redirect = True;
        attributes.save_under = True;
        attributes.background_pixel = 0xF0F0F0;
        attributes.border_pixel = 0;
        int screenNumber = DefaultScreen(d);
        popup->window = XCreateWindow(
            d, RootWindow(d, screenNumber), screen.x, screen.y,
            static_cast<unsigned>(std::max(1, screen.width)),
            static_cast<unsigned>(std::max(1, screen.height)), 0, DefaultDepth(d, screenNumber),
            InputOutput, DefaultVisual(d, screenNumber),
            CWOverrideRedirect | CWSaveUnder | CWBackPixel | CWBorderPixel, &attributes);
        Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
        Atom menu = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
        XChangeProperty(d, popup->window, type, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&menu), 1);
        XSetTransientForHint(d, popup->window, w->window);
        return popup;
    }

    void PresentMenuPopup(void* handle, const WindowRect& screen, const uint32_t* pixels) override {
        auto* popup = static_cast<X11MenuPopup*>(handle);
        Display* d = popup->display;
        int screenNumber = DefaultScreen(d);
        // The pixels must be tightly packed and match the size of screen, which also becomes the
        // popup's size.
        Pixmap pixmap =
            MenuPixmap(d, popup->window, DefaultVisual(d, screenNumber),
                       DefaultDepth(d, screenNumber), pixels, screen.width, screen.height);
        XSetWindowBackgroundPixmap(d, popup->window, pixmap);
        if (popup->pixmap != 0) {
            XFreePixmap(d, popup->pixmap);
        }
        popup->pixmap = pixmap;
        XMoveResizeWindow(d, popup->window, screen.x, screen.y, static_cast<unsigned>(screen.width),
                          static_cast<unsigned>(screen.height));
        // Mapped only now, after the first image is set, so the popup does not appear empty. Later
        // calls just raise and redraw it.
        XMapRaised(d, popup->window);
        XClearWindow(d, popup->window);
        XFlush(d);
    }

    void CloseMenuPopup(void* handle) override {
        auto* popup = static_cast<X11MenuPopup*>(handle);
        Display* d = popup->display;
        XDestroyWindow(d, popup->window);
        if (popup->pixmap != 0) {
            XFreePixmap(d, popup->pixmap);
        }
        XFlush(d);
        delete popup;
    }

    // Grabs the pointer and then the keyboard for the owner. Only when both succeed is menuMode
    // set; otherwise neither is kept.
    bool BeginMenuMode(BackendWindow owner) override {
        auto* w = static_cast<X11Window*>(owner);
        Display* d = w->D();
        // The grabs may meet another client's for a moment: a few tries.
        for (int attempt = 0; attempt < 50; ++attempt) {
            int pointer = XGrabPointer(d, w->window, False,
                                       ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                       GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
            // A window that is not viewable cannot hold a grab, and waiting a few milliseconds is
            // no cure, so the tries end at once.
            if (pointer == GrabNotViewable) {
                break;
            }
            if (pointer == GrabSuccess) {
                int keyboard =
                    XGrabKeyboard(d, w->window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
                if (keyboard == GrabSuccess) {
                    w->menuMode = true;
                    XFlush(d);
                    return true;
                }
                // A pointer grab without the keyboard would block other clients for nothing while
                // waiting for the next try.
                XUngrabPointer(d, CurrentTime);
                if (keyboard == GrabNotViewable) {
                    break;
                }
            }
            // Two milliseconds between tries, so 50 tries last about a tenth of a second.
            usleep(2000);
        }
        XFlush(d);
        return false;
    }

    void EndMenuMode(BackendWindow owner) override {
        auto* w = static_cast<X11Window*>(owner);
        Display* d = w->D();
        XUngrabKeyboard(d, CurrentTime);
        XUngrabPointer(d, CurrentTime);
        // From now on the window's events are translated as client input again.
        w->menuMode = false;
        XFlush(d);
    }

    bool GetClipboardText(std::string* utf8) override {
        X11ClipboardService* clipboard = Clipboard();
        return clipboard != nullptr && clipboard->Get(utf8, kClipboardTextLimit,
                                                      static_cast<int>(kClipboardAnswerTimeoutMs));
    }
    bool SetClipboardText(const std::string& utf8) override {
        X11ClipboardService* clipboard = Clipboard();
        return clipboard != nullptr && clipboard->Set(utf8);
    }

private:
    // The clipboard's service, started on first use (it lives as long as
    // the backend).
    X11ClipboardService* Clipboard() {
        std::lock_guard<std::mutex> lock(m_clipboardMutex);
        // If opening gives null, the pointer stays empty and the next call tries again. The mutex
        // keeps two threads from starting two services.
        if (!m_clipboard) {
            std::string why;
            m_clipboard = X11ClipboardService::Open(&why);
        }
        return m_clipboard.get();
    }

    // Holds a thread's connection and closes it at the end of the thread if EndThread has not done
    // so. A connection with windows left is kept, because their records still point to it.
    struct ThreadSlot {
        Connection* connection = nullptr;
        ~ThreadSlot() {
            if (connection != nullptr && connection->windows == 0) {
                CloseConnection(connection);
            }
        }
    };
    static ThreadSlot& Slot() {
        thread_local ThreadSlot slot;
        return slot;
    }

    // With open false it only looks, so that Pump and ThreadDescriptor do not connect a thread
    // that has no windows.
    Connection* ThreadConnection(bool open) {
        ThreadSlot& slot = Slot();
        if (slot.connection == nullptr && open) {
            Display* d = XOpenDisplay(nullptr);
            if (d == nullptr) {
                return nullptr;
            }
            Bool supported = False;
            // Without this, X reports a held key as alternating releases and presses. With it only
            // the presses repeat, and the release comes when the key is really let go.
            XkbSetDetectableAutoRepeat(d, True, &supported);
            slot.connection = new Connection;
            slot.connection->display = d;
            slot.connection->atoms.Load(d);
            OpenInput(slot.connection);
        }
        return slot.connection;
    }

    static WindowRect Screen(Display* d) {
        return WindowRect{0, 0, DisplayWidth(d, DefaultScreen(d)),
                          DisplayHeight(d, DefaultScreen(d))};
    }

    // The caller must hold m_queryMutex. Names and work areas are left empty, as Screen needs only
    // the rectangles and the primary mark.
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
        // The "current" variant returns what the server already knows, without probing the
        // monitors again, which can take long.
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
        if (res == nullptr) {
            return;
        }
        for (int i = 0; i < res->noutput; ++i) {
            XRROutputInfo* output = XRRGetOutputInfo(d, res, res->outputs[i]);
            if (output == nullptr) {
                continue;
            }
            // The output's name comes with a length, which is used here rather than counting on a
            // terminator.
            bool match = monitor == std::string(output->name, static_cast<size_t>(output->nameLen));
            if (match) {
                // res and output are freed right after the call, so the body must copy what it
                // wants to keep. When no output matches it is not called, and the callers keep
                // their empty or false result.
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
            // The refresh rate is the pixel clock divided by the pixels of a full frame, blanking
            // included: 148500000 / (2200 * 1125) = 60. The fraction is cut off, so 59.94 Hz
            // becomes 59.
            mode->refresh = total != 0 ? static_cast<int32_t>(info.dotClock / total) : 0;
            mode->id = info.id;
            return true;
        }
        return false;
    }

    // Reads up to 64 numbers from a property. A missing property, another type or an error gives
    // an empty list, so callers check the size before indexing.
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
                // Xlib returns format 32 data as an array of long, also where a long has 64 bits.
                const long* longs = reinterpret_cast<const long*>(data);
                values.assign(longs, longs + count);
            }
            XFree(data);
        }
        return values;
    }

    // Asks the window manager to change _NET_WM_STATE: action 1 adds and 0 removes up to two
    // states, and a second atom of 0 means none. The trailing 1 marks a request from a normal
    // application.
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
        // Sent to the root with the two substructure masks, which is where the window manager
        // listens; nothing is sent to the window itself.
        XSendEvent(d, DefaultRootWindow(d), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }

    // Asks the window manager first and then raises and focuses the window directly, which also
    // works when no window manager handles _NET_ACTIVE_WINDOW.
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
        // Setting the focus on a window that is not viewable is a protocol error, and mapping
        // through a window manager may not have taken effect yet.
        if (XGetWindowAttributes(d, window, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            XSetInputFocus(d, window, RevertToParent, CurrentTime);
        }
        XFlush(d);
    }

    // Looks for a window by either part of its WM_CLASS, depth first, and stops at the first
    // match. The root's children are depth 0.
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
                // Only windows without a class hint are entered, such as frames a window manager
                // puts around client windows. The search thus looks at most three levels below the
                // root.
                found = Search(d, children[i], className, title, depth + 1);
            }
        }
        if (children != nullptr) {
            XFree(children);
        }
        return found;
    }

    // Describes the window's present fields to the window manager, so the fields must be set
    // before the call and the resize request comes after it.
    static void ApplySizeHints(X11Window* w) {
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PPosition | PSize | PWinGravity;
        hints->x = w->x;
        hints->y = w->y;
        hints->width = w->width;
        hints->height = w->height;
        // Static gravity makes x and y mean the window's own corner instead of its frame's, so
        // adding a frame does not shift the client area.
        hints->win_gravity = StaticGravity;
        if (!w->style.resizable) {
            hints->flags |= PMinSize | PMaxSize;
            // Equal minimum and maximum sizes are the usual way to tell a window manager that a
            // window cannot be resized.
            hints->min_width = hints->max_width = w->width;
            hints->min_height = hints->max_height = w->height;
        } else if (w->aspectWidth > 0 && w->aspectHeight > 0) {
            // The ratio is the client area's: the menu strip is the base.
            hints->flags |= PAspect | PBaseSize;
            hints->base_width = 0;
            // The base size is subtracted before the ratio is checked: with a strip of 20 and a
            // ratio of 16:9, a window of 1600x920 fits, since 920 - 20 = 900.
            hints->base_height = w->strip;
            hints->min_aspect.x = hints->max_aspect.x = w->aspectWidth;
            hints->min_aspect.y = hints->max_aspect.y = w->aspectHeight;
        }
        XSetWMNormalHints(w->D(), w->window, hints);
        XFree(hints);
    }

    // Translates the style flags into two properties, the Motif hints for frame and buttons and
    // the list of allowed actions, and then renews the size hints, which depend on whether the
    // window is resizable.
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
        // Moving is allowed for every window. With no decoration bits set, as for a popup without
        // other flags, the window manager is asked for a bare window.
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
        // Follows the same flags as the Motif functions above, so the two properties do not
        // contradict each other.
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

    // XInput 2 and the input method of a new connection.
    static void OpenInput(Connection* c) {
        Display* d = c->display;
        int opcode, event, error;
        if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
            // XInput 2 expects each client to state its version before using it, so this is done
            // for every connection and not just once in Open.
            int major = 2, minor = 2;
            if (XIQueryVersion(d, &major, &minor) == Success && major >= 2) {
                c->xiOpcode = opcode;
                c->xiTouch = major > 2 || minor >= 2;
            }
        }
        static std::once_flag s_modifiers;
        // The modifiers are process-wide while connections open on several threads, so they are
        // set once, before the first input method is opened.
        std::call_once(s_modifiers, [] { XSetLocaleModifiers(""); });
        if (!XSupportsLocale()) {
            return;
        }
        c->im = XOpenIM(d, nullptr, nullptr, nullptr);
        if (c->im == nullptr) {
            return;
        }
        XIMStyles* styles = nullptr;
        if (XGetIMValues(c->im, XNQueryInputStyle, &styles, nullptr) != nullptr ||
            styles == nullptr) {
            XCloseIM(c->im);
            c->im = nullptr;
            return;
        }
        // On-the-spot first, then over-the-spot, then a plain context.
        const XIMStyle wanted[] = {XIMPreeditCallbacks | XIMStatusNothing,
                                   XIMPreeditPosition | XIMStatusNothing,
                                   XIMPreeditNothing | XIMStatusNothing};
        // The outer loop runs in order of preference, and the inner one stops once a style is set,
        // so the first wanted style that the input method supports wins.
        for (XIMStyle style : wanted) {
            for (unsigned short i = 0; i < styles->count_styles && c->imStyle == 0; ++i) {
                if (styles->supported_styles[i] == style) {
                    c->imStyle = style;
                }
            }
        }
        XFree(styles);
        if (c->imStyle == 0) {
            // No usable style: with im null, windows are made without a context and typing still
            // works through XLookupString.
            XCloseIM(c->im);
            c->im = nullptr;
        }
    }

    // Once these are selected, the server sends pointer input as XInput events to TranslateXI
    // instead of as core events, except under a core grab.
    static void SelectPointerEvents(Connection* c, X11Window* w) {
        if (c->xiOpcode < 0) {
            return;
        }
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_ButtonPress);
        XISetMask(mask, XI_ButtonRelease);
        XISetMask(mask, XI_Motion);
        if (c->xiTouch) {
            XISetMask(mask, XI_TouchBegin);
            XISetMask(mask, XI_TouchUpdate);
            XISetMask(mask, XI_TouchEnd);
        }
        // Master devices only, so a movement is not reported a second time by the physical device
        // behind the pointer.
        XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
        XISelectEvents(c->display, w->window, &events, 1);
    }

    struct ImCallbacks {
        XICCallback start, done, draw, caret;
    };

    // Makes the window's context to fit the connection's style. The window itself is the client
    // data of the callbacks, which is why Destroy ends the context before deleting it.
    static void CreateInputContext(Connection* c, X11Window* w, long eventMask) {
        if (c->im == nullptr) {
            return;
        }
        Display* d = c->display;
        if (c->imStyle & XIMPreeditCallbacks) {
            // The records are read when the context is made.
            ImCallbacks cb{};
            cb.start.client_data = reinterpret_cast<XPointer>(w);
            cb.start.callback = &PreeditStart;
            cb.done.client_data = reinterpret_cast<XPointer>(w);
            cb.done.callback = &PreeditDone;
            cb.draw.client_data = reinterpret_cast<XPointer>(w);
            cb.draw.callback = &PreeditDraw;
            cb.caret.client_data = reinterpret_cast<XPointer>(w);
            cb.caret.callback = &PreeditCaret;
            XVaNestedList preedit = XVaCreateNestedList(
                0, XNPreeditStartCallback, &cb.start, XNPreeditDoneCallback, &cb.done,
                XNPreeditDrawCallback, &cb.draw, XNPreeditCaretCallback, &cb.caret, nullptr);
            w->ic = XCreateIC(c->im, XNInputStyle, c->imStyle, XNClientWindow, w->window,
                              XNFocusWindow, w->window, XNPreeditAttributes, preedit, nullptr);
            // Frees only the argument list; the callback records are local and end with this
            // block.
            XFree(preedit);
        } else if (c->imStyle & XIMPreeditPosition) {
            XPoint spot{0, 0};
            XVaNestedList preedit = XVaCreateNestedList(0, XNSpotLocation, &spot, nullptr);
            w->ic = XCreateIC(c->im, XNInputStyle, c->imStyle, XNClientWindow, w->window,
                              XNFocusWindow, w->window, XNPreeditAttributes, preedit, nullptr);
            XFree(preedit);
        } else {
            w->ic = XCreateIC(c->im, XNInputStyle, c->imStyle, XNClientWindow, w->window,
                              XNFocusWindow, w->window, nullptr);
        }
        if (w->ic != nullptr) {
            long filter = 0;
            XGetICValues(w->ic, XNFilterEvents, &filter, nullptr);
            // XSelectInput replaces the whole mask, so the window's own events are given again
            // along with those the input method wants.
            XSelectInput(d, w->window, eventMask | filter);
        }
    }

    // Pointer and touch events of XInput 2. Pointer events that the server
    // made from a touch carry the touch mark in their extra information.
    void TranslateXI(XGenericEventCookie& cookie, WindowEventSink& sink) {
        auto* e = static_cast<XIDeviceEvent*>(cookie.data);
        X11Window* w = Find(e->event);
        if (w == nullptr) {
            return;
        }
        uint32_t extra = (e->flags & XIPointerEmulated) ? kTouchEmulatedMask : 0;
        unsigned state = static_cast<unsigned>(e->mods.effective);
        // The effective modifiers hold no button bits in XInput 2; the buttons come in a bit mask
        // of their own. They are merged into a core style state so that MouseKeys serves both
        // kinds of events.
        for (int button = 1; button <= 3; ++button) {
            if (button < e->buttons.mask_len * 8 && XIMaskIsSet(e->buttons.mask, button)) {
                state |= button == 1 ? Button1Mask : button == 2 ? Button2Mask : Button3Mask;
            }
        }
        uintptr_t keys = MouseKeys(state);
        // Positions are fractional. floor rounds them the same way on both sides of zero: -0.5
        // becomes -1, outside the window, where a plain cast would give 0.
        int x = static_cast<int>(std::floor(e->event_x));
        int y = static_cast<int>(std::floor(e->event_y)) - w->strip;
        switch (cookie.evtype) {
            case XI_Motion:
                sink.OnInput(w, kWmMouseMove, keys, Pack(x, y), extra);
                break;
            case XI_ButtonPress:
            case XI_ButtonRelease: {
                bool down = cookie.evtype == XI_ButtonPress;
                int button = e->detail;
                if (button >= 4 && button <= 7) {
                    // The wheel (never made from touch); one notch is 120.
                    if (down && button <= 5) {
                        // X reports the wheel as button 4 for up and 5 for down. For down, -120
                        // becomes 0xFF88 in 16 bits and thus 0xFF880000 before the key flags are
                        // added. The position is given in root coordinates, unlike that of the
                        // other pointer messages.
                        int delta = button == 4 ? 120 : -120;
                        sink.OnInput(
                            w, kWmMouseWheel,
                            (static_cast<uintptr_t>(static_cast<uint16_t>(delta)) << 16) | keys,
                            Pack(static_cast<int>(std::floor(e->root_x)),
                                 static_cast<int>(std::floor(e->root_y))),
                            0);
                    }
                    // The releases of wheel buttons, and buttons 6 and 7 altogether, are dropped.
                    break;
                }
                uint32_t message = button == 1   ? (down ? kWmLButtonDown : kWmLButtonUp)
                                   : button == 3 ? (down ? kWmRButtonDown : kWmRButtonUp)
                                   : button == 2 ? (down ? kWmMButtonDown : kWmMButtonUp)
                                                 : uint32_t{0};
                if (message != 0) {
                    sink.OnInput(w, message, keys, Pack(x, y), extra);
                }
                break;
            }
            case XI_TouchBegin:
            case XI_TouchUpdate:
            case XI_TouchEnd: {
                TouchInput input;
                // Touch positions are in hundredths of a pixel on the root: 100.25 becomes 10025.
                input.x = static_cast<int32_t>(std::lround(e->root_x * 100));
                input.y = static_cast<int32_t>(std::lround(e->root_y * 100));
                // The touch's number stays the same from begin to end, so the receiver can follow
                // several fingers at once.
                input.id = static_cast<uint32_t>(e->detail);
                input.flags = cookie.evtype == XI_TouchBegin    ? kTouchEventDown
                              : cookie.evtype == XI_TouchUpdate ? kTouchEventMove
                                                                : kTouchEventUp;
                if (e->flags & XITouchEmulatingPointer) {
                    input.flags |= kTouchEventPrimary;
                }
                input.time = static_cast<uint32_t>(e->time);
                sink.OnTouch(w, {input});
                break;
            }
            default:
                break;
        }
    }

    // The window that became active instead of `self`: one of this
    // process (listed, or marked with this process's _NET_WM_PID), or null
    // with *thisProcess false for another process's.
    X11Window* ActiveOther(Connection* c, X11Window* self, bool* thisProcess) {
        *thisProcess = false;
        Display* d = c->display;
        Window root = DefaultRootWindow(d);
        Window candidate = 0;
        {
            Atom type;
            int format;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // The window manager's view is asked first, as it names the top-level window rather
            // than an inner one.
            if (XGetWindowProperty(d, root, c->atoms.activeWindow, 0, 1, False, XA_WINDOW, &type,
                                   &format, &count, &after, &data) == Success &&
                data != nullptr) {
                if (format == 32 && count == 1) {
                    candidate = static_cast<Window>(*reinterpret_cast<const long*>(data));
                }
                XFree(data);
            }
        }
        // When focus is lost, the property may still name this window, because the window manager
        // updates it on its own time. The server's input focus is then the next source.
        if (candidate == 0 || candidate == self->window) {
            int revert = 0;
            XGetInputFocus(d, &candidate, &revert);
        }
        for (int depth = 0;
             depth < 64 && candidate != 0 && candidate != PointerRoot && candidate != root;
             ++depth) {
            if (candidate == self->window) {
                return nullptr;  // nothing newer is known
            }
            // May be a window of another UI thread, since the registry covers all of them.
            if (X11Window* ours = Find(candidate)) {
                *thisProcess = true;
                return ours;
            }
            // Windows of this process that are not in the registry are recognised by their process
            // id. The owner is then known but there is no record to return.
            std::vector<long> pid = CardinalProperty(d, candidate, c->atoms.netWmPid);
            if (!pid.empty()) {
                *thisProcess = pid[0] == static_cast<long>(getpid());
                return nullptr;
            }
            Window parent = 0, rootReturn = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, candidate, &rootReturn, &parent, &children, &count)) {
                break;
            }
            if (children != nullptr) {
                XFree(children);
            }
            // The focus may rest on an inner window without a process id, so its ancestors are
            // tried up to the root, at most 64 steps.
            candidate = parent;
        }
        return nullptr;
    }

    // Turns one key event into up to three kinds of reports: the key message, characters for its
    // text, or the result of a composition. Key messages use the virtual key; the text is looked
    // up separately, so either may be missing.
    void TranslateKey(X11Window* w, XKeyEvent& key, bool press, WindowEventSink& sink) {
        char text[256];
        KeySym sym = 0;
        std::u16string units;
        bool fromIc = false;
        if (press && w->ic != nullptr) {
            Status status = 0;
            int length = Xutf8LookupString(w->ic, &key, text, sizeof text - 1, &sym, &status);
            // Text that does not fit the buffer is dropped, while the key message is still sent.
            if (status == XBufferOverflow || length < 0) {
                length = 0;
            }
            if (status == XLookupChars || status == XLookupBoth) {
                units = ToUtf16(Utf8ToUtf32(text, static_cast<size_t>(length)));
            }
            // sym is filled only for these two statuses, so it is cleared for the others and not
            // used by mistake.
            if (status != XLookupKeySym && status != XLookupBoth) {
                sym = 0;
            }
            fromIc = true;
        } else {
            int length = XLookupString(&key, text, sizeof text, &sym, nullptr);
            if (press) {
                uint32_t unit = 0;
                // Symbols from 0x20 to 0xFF equal their Latin-1 and Unicode values. Symbols of the
                // form 0x01000000 plus a code point carry that code point, used here up to U+FFFF.
                if (sym >= 0x20 && sym <= 0xFF) {
                    unit = static_cast<uint32_t>(sym);
                } else if ((sym & 0xFF000000) == 0x01000000 && (sym & 0xFFFFFF) < 0x10000) {
                    unit = static_cast<uint32_t>(sym & 0xFFFF);
                } else if (length == 1 && static_cast<unsigned char>(text[0]) < 0x20) {
                    // Keys such as Return have no character symbol but do yield a control
                    // character: XK_Return gives 0x0D.
                    unit = static_cast<unsigned char>(text[0]);
                }
                if (unit != 0) {
                    units.push_back(static_cast<char16_t>(unit));
                }
            }
        }
        // Looks up the key's unshifted symbol, so Shift+1 on a US keyboard still gives the code of
        // 1 and not that of the exclamation mark. Key code 0 marks text sent by an input method,
        // which has no key.
        uint32_t vk = key.keycode != 0 ? VirtualKey(XLookupKeysym(&key, 0)) : 0;
        if (vk == 0 && sym != 0) {
            vk = VirtualKey(sym);
        }
        // A press stores the code it reported and the release takes it back, so the two match even
        // if the lookup has changed. With nothing stored, the release uses its own lookup.
        uint32_t& pressed = w->pressedKeys[key.keycode & 0xFF];
        if (press) {
            pressed = vk;
        } else if (pressed != 0) {
            vk = pressed;
            pressed = 0;
        }
        bool alt = (key.state & Mod1Mask) != 0;
        // Laid out like Win32's key data: a repeat count of 1 and the key code in bits 16 to 23.
        // Key code 38 gives 0x00260001.
        intptr_t lParam = static_cast<intptr_t>(1 | ((key.keycode & 0xFF) << 16));
        // The modifiers as the server's keyboard state had them at the key.
        uint32_t held = ((key.state & LockMask) ? uint32_t{kModCapsLock} : 0u) |
                        ((key.state & ShiftMask) ? uint32_t{kModShift} : 0u) |
                        ((key.state & ControlMask) ? uint32_t{kModCtrl} : 0u) |
                        (alt ? uint32_t{kModAlt} : 0u);
        if (!press) {
            if (vk != 0) {
                // The two top bits mark a release of a key that was down: 0x00260001 becomes
                // 0xC0260001.
                sink.OnKey(w, alt ? kWmSysKeyUp : kWmKeyUp, vk,
                           lParam | static_cast<intptr_t>(0xC0000000u), held);
            }
            return;
        }
        if (vk != 0) {
            sink.OnKey(w, alt ? kWmSysKeyDown : kWmKeyDown, vk, lParam, held);
        }
        if (units.empty()) {
            return;
        }
        // A string the input method commits (it sends it as a key of no
        // code, or after a composition) is the composition's result.
        if (fromIc && (key.keycode == 0 || w->composedSinceCommit)) {
            // Cleared once the result is delivered, so the next plain key goes through the
            // character messages again.
            w->composedSinceCommit = false;
            sink.OnImeString(w, kGcsResultStr, units);
            return;
        }
        // One message per UTF-16 unit, so U+1F600 arrives as two, 0xD83D and 0xDE00.
        for (char16_t unit : units) {
            sink.OnKey(w, alt ? kWmSysChar : kWmChar, unit, lParam, held);
        }
    }

    // Routes a core event: first to the window it names, else to the owner of a menu strip, else
    // nowhere. That last case covers events still queued for a window that has been destroyed.
    void Translate(Connection* c, XEvent& event, WindowEventSink& sink) {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);  // keys remapped: look them up anew
            return;
        }
        X11Window* w = Find(event.xany.window);
        if (w == nullptr) {
            if (X11Window* owner = FindStrip(event.xany.window)) {
                TranslateStrip(owner, event, sink);
            }
            return;
        }
        // Events that the menus do not take, such as exposes and focus changes, go on to the
        // normal handling below.
        if (w->menuMode && TranslateMenuMode(w, event, sink)) {
            return;
        }
        switch (event.type) {
            case Expose:
                // One uncovering can come as several rectangles. The count tells how many follow,
                // so only the last one triggers a repaint.
                if (event.xexpose.count == 0) {
                    sink.OnExpose(w);
                }
                break;
            case ConfigureNotify: {
                const XConfigureEvent& e = event.xconfigure;
                // Methods that resize the window store the new size before asking for it, so their
                // own ConfigureNotify compares equal here and is not reported.
                if (e.width != w->width || e.height != w->height) {
                    // A size the window did not ask for: the user's.
                    bool wider = e.width != w->width;
                    w->width = e.width;
                    w->height = e.height;
                    sink.OnUserResize(w, WindowRect{e.x, e.y + w->strip, e.width,
                                                    std::max(0, e.height - w->strip)});
                    // The strip is as wide as the window but has a fixed height, so only a new
                    // width matters. The menus are then asked for a new image, since the old one
                    // has the old width.
                    if (w->stripWindow != 0 && wider) {
                        XResizeWindow(w->D(), w->stripWindow, static_cast<unsigned>(e.width),
                                      static_cast<unsigned>(w->strip));
                        sink.OnMenuInput(w, MenuInput{MenuInput::kStripExposed, 0, 0, 0});
                    }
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
                    sink.OnEvent(w, kWmSysCommand, kScClose, 0);
                }
                break;
            case FocusIn:
                // A grab moves the keyboard for a while without a real change of focus, as menu
                // mode itself does. The two details concern the focus moving to a child of this
                // window and the focus following the pointer. None of these should activate or
                // deactivate the window.
                if (event.xfocus.mode == NotifyGrab || event.xfocus.mode == NotifyUngrab ||
                    event.xfocus.detail == NotifyInferior || event.xfocus.detail == NotifyPointer) {
                    break;
                }
                if (w->ic != nullptr) {
                    XSetICFocus(w->ic);
                }
                sink.OnActivate(w, true, nullptr, true);
                sink.OnEvent(w, kWmSetFocus, 0, 0);
                break;
            case FocusOut: {
                if (event.xfocus.mode == NotifyGrab || event.xfocus.mode == NotifyUngrab ||
                    event.xfocus.detail == NotifyInferior || event.xfocus.detail == NotifyPointer) {
                    break;
                }
                if (w->ic != nullptr) {
                    XUnsetICFocus(w->ic);
                }
                bool thisProcess = false;
                // Names the window that takes over, so that the sink can tell a switch inside this
                // process from one to another program.
                X11Window* other = ActiveOther(c, w, &thisProcess);
                sink.OnActivate(w, false, other, thisProcess);
                sink.OnEvent(w, kWmKillFocus, 0, 0);
                break;
            }
            case MotionNotify:
                sink.OnEvent(w, kWmMouseMove, MouseKeys(event.xmotion.state),
                             Pack(event.xmotion.x, event.xmotion.y - w->strip));
                break;
            case LeaveNotify:
                // Grabs and their release also produce leave events, with another mode, though the
                // pointer has not moved out.
                if (event.xcrossing.mode == NotifyNormal) {
                    sink.OnEvent(w, kWmMouseLeave, 0, 0);
                }
                break;
            case ButtonPress:
            case ButtonRelease: {
                // Core events arrive only without XInput 2 or under a grab.
                const XButtonEvent& e = event.xbutton;
                bool down = event.type == ButtonPress;
                if (e.button >= 4 && e.button <= 7) {
                    if (down && e.button <= 5) {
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
                    sink.OnEvent(w, message, MouseKeys(e.state), Pack(e.x, e.y - w->strip));
                }
                break;
            }
            case KeyPress:
            case KeyRelease:
                TranslateKey(w, event.xkey, event.type == KeyPress, sink);
                break;
            default:
                break;
        }
    }

    // The window whose menu strip is this X window.
    X11Window* FindStrip(Window window) {
        // Windows without a strip have stripWindow 0, so a search for 0 would find one of them.
        if (window == 0) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_registryMutex);
        auto it = std::find_if(m_registry.begin(), m_registry.end(),
                               [&](X11Window* w) { return w->stripWindow == window; });
        return it != m_registry.end() ? *it : nullptr;
    }

    // A press on the menu strip starts the bar's tracking.
    static void TranslateStrip(X11Window* w, XEvent& event, WindowEventSink& sink) {
        if (event.type == ButtonPress && event.xbutton.button == 1) {
            sink.OnMenuInput(
                w, MenuInput{MenuInput::kPress, event.xbutton.x_root, event.xbutton.y_root, 0});
        }
    }

    // In menu mode the grabbed pointer and keys go to the menus; true when
    // the event was taken.
    static bool TranslateMenuMode(X11Window* w, XEvent& event, WindowEventSink& sink) {
        switch (event.type) {
            case ButtonPress:
            case ButtonRelease:
                // Wheel buttons are taken but not reported, so the client area does not scroll
                // behind an open menu.
                if (event.xbutton.button <= 3) {
                    sink.OnMenuInput(w, MenuInput{event.type == ButtonPress ? MenuInput::kPress
                                                                            : MenuInput::kRelease,
                                                  event.xbutton.x_root, event.xbutton.y_root, 0});
                }
                return true;
            case MotionNotify:
                sink.OnMenuInput(w, MenuInput{MenuInput::kMotion, event.xmotion.x_root,
                                              event.xmotion.y_root, 0});
                return true;
            case KeyPress: {
                // A press can be reported twice: as a key for navigation and, below, as a
                // character for choosing an item by its letter.
                KeySym sym = XLookupKeysym(&event.xkey, 0);
                uint32_t vk = VirtualKey(sym);
                if (vk != 0) {
                    sink.OnMenuInput(w, MenuInput{MenuInput::kKey, 0, 0, vk});
                }
                char text[8] = {};
                KeySym typed = 0;
                int n = XLookupString(&event.xkey, text, sizeof text, &typed, nullptr);
                // Space and control characters are left out, as they reach the menus as keys only.
                if (n == 1 && static_cast<unsigned char>(text[0]) > 0x20) {
                    sink.OnMenuInput(
                        w, MenuInput{MenuInput::kChar, 0, 0, static_cast<unsigned char>(text[0])});
                }
                return true;
            }
            case KeyRelease:
                // Taken without a report, so the client area does not see releases of keys whose
                // presses went to the menus.
                return true;
            default:
                return false;
        }
    }

    // The backend window of an X window of this process.
    X11Window* Find(Window window) {
        // The registry holds the windows of all UI threads, so each access is locked. X window ids
        // are unique on the server, which lets one list serve all connections.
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
    // Used for questions that belong to no window. Access goes through m_queryMutex once Open has
    // finished.
    Connection m_query;
    std::mutex m_clipboardMutex;
    std::unique_ptr<X11ClipboardService> m_clipboard;
    std::mutex m_queryMutex;
    WindowCapabilities m_caps;
    // The descriptor of the held suspend inhibitor, or -1 when none is held. Guarded by
    // m_queryMutex.
    int m_inhibitor = -1;
    std::mutex m_registryMutex;
    // Borrowed pointers; the windows are deleted in Destroy, after they have been taken out of
    // this list.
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
            // Pump finds windows through the registry alone, so this must happen before the
            // creating thread pumps again, or the first expose and focus events would be lost.
            m_inner->Register(static_cast<X11Window*>(w));
        }
        return w;
    }
    void Destroy(BackendWindow window) override {
        // Taken out of the list first, because the inner Destroy deletes the record and other
        // threads may search the registry at any time.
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
    bool Focus(BackendWindow w) override { return m_inner->Focus(w); }
    bool ActivateForeign(const std::string& c, const char* t) override {
        return m_inner->ActivateForeign(c, t);
    }
    void Present(BackendWindow w, const uint32_t* p, int32_t wd, int32_t h, int32_t s) override {
        m_inner->Present(w, p, wd, h, s);
    }
    bool PresentBitmap(BackendWindow w, const void* b, int32_t wd, int32_t h, int32_t c, int32_t s,
                       bool up) override {
        return m_inner->PresentBitmap(w, b, wd, h, c, s, up);
    }
    bool Capture(BackendWindow w, std::vector<uint32_t>* p, int32_t* wd, int32_t* h) override {
        return m_inner->Capture(w, p, wd, h);
    }
    bool SetCursor(BackendWindow w, const char* n, const WindowCursorImage* i, bool v) override {
        return m_inner->SetCursor(w, n, i, v);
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
    uint32_t KeyModifiers() override { return m_inner->KeyModifiers(); }
    void SetAspect(BackendWindow w, int32_t x, int32_t y) override { m_inner->SetAspect(w, x, y); }
    void SetImeForm(BackendWindow w, const ImeCompositionForm& f) override {
        m_inner->SetImeForm(w, f);
    }
    void HoldScreenSaver(bool hold) override { m_inner->HoldScreenSaver(hold); }
    void HoldSystemSuspend(bool hold) override { m_inner->HoldSystemSuspend(hold); }
    bool GetClipboardText(std::string* utf8) override { return m_inner->GetClipboardText(utf8); }
    void SetMenuStrip(BackendWindow w, int32_t h) override { m_inner->SetMenuStrip(w, h); }
    void PresentMenuStrip(BackendWindow w, const uint32_t* p, int32_t wd, int32_t h) override {
        m_inner->PresentMenuStrip(w, p, wd, h);
    }
    void* OpenMenuPopup(BackendWindow o, const WindowRect& r) override {
        return m_inner->OpenMenuPopup(o, r);
    }
    void PresentMenuPopup(void* p, const WindowRect& r, const uint32_t* px) override {
        m_inner->PresentMenuPopup(p, r, px);
    }
    void CloseMenuPopup(void* p) override { m_inner->CloseMenuPopup(p); }
    bool BeginMenuMode(BackendWindow o) override { return m_inner->BeginMenuMode(o); }
    void EndMenuMode(BackendWindow o) override { m_inner->EndMenuMode(o); }
    bool SetClipboardText(const std::string& utf8) override {
        return m_inner->SetClipboardText(utf8);
    }

private:
    X11Backend* m_inner;
};

}  // namespace
}  // namespace Platform

// The module's entry point, exported under a plain C name so that it can be looked up by name. It
// returns an opened backend that the caller owns, or null with the reason in error.
extern "C" __attribute__((visibility("default"))) Platform::WindowBackend* qgxPlatformX11Open(
    uint32_t version, char* error, size_t errorSize) {
    auto fail = [&](const char* why) -> Platform::WindowBackend* {
        if (error != nullptr && errorSize != 0) {
            // The text is cut to fit and terminated in any case; a caller that passes no buffer
            // only gets the null result.
            std::snprintf(error, errorSize, "%s", why);
        }
        return nullptr;
    };
    // Checked before anything is created, because with another version the interface class may
    // have a different layout.
    if (version != Platform::kX11ModuleVersion) {
        return fail("x11 module version mismatch");
    }
    auto* backend = new Platform::X11Backend;
    std::string why;
    if (!backend->Open(&why)) {
        delete backend;
        return fail(why.c_str());
    }
    // The wrapper takes over the inner backend and deletes it in its destructor, so the caller has
    // a single object to delete.
    return new Platform::RegisteringBackend(backend);
}
