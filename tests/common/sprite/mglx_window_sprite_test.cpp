// The window sprite: the tick clock, the pointer-id table, the three
// adapters and their listeners, commands leaving the tree, fill and
// parallax, and a tree driven in real windows (headless and on a virtual X
// server), whose pictures are kept as artefacts.
#include "common/sprite/mglx_window_sprite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/captured_debug_output.h"
#include "support/window_display.h"

namespace MirelGL {
namespace {

// ------------------------------------------------------------ helpers

std::string WinspriteText(const SSystem::SString& str) {
    // Only ASCII survives the narrowing, which suffices for the command names in these tests. Null
    // text gives an empty string.
    std::string s;
    for (const char16_t* p = str.GetText(); p != nullptr && *p != 0; ++p) {
        s += static_cast<char>(*p);
    }
    return s;
}

// Milliseconds returned by the test clock. A test sets the value before it constructs its window,
// because the paint adapter takes its first tick time when it is bound.
std::atomic<uint64_t> g_winspriteNow{100000};
uint64_t WinspriteClock() {
    return g_winspriteNow.load();
}

// Installs the test clock for the life of the object.
class WinspriteClockScope {
public:
    // The clock is static and so shared by every paint adapter in the program. SetTickClock
    // returns the function it replaces, which the destructor puts back. Declare the scope before
    // the window, so that the window is bound under the test clock and destroyed before the old
    // one returns.
    WinspriteClockScope()
        : m_pfnPrevious(MGLSpriteWindowPaintInterface::SetTickClock(&WinspriteClock)) {}
    ~WinspriteClockScope() { MGLSpriteWindowPaintInterface::SetTickClock(m_pfnPrevious); }

private:
    MGLSpriteWindowPaintInterface::ClockFunction m_pfnPrevious;
};

// A child that records its ticks, button presses and key-less commands.
class WinspriteProbe : public MGLSprite {
public:
    // The inner scope releases the mutex before the base class runs, so a tick is never passed on
    // with the lock held.
    void TickFrame(int64_t nMilliSec) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ticks.push_back(nMilliSec);
        }
        MGLSprite::TickFrame(nMilliSec);
    }
    // Answering true takes the press, so it goes no further and a mouse listener must not see it.
    // The coordinates recorded are in the child's own space.
    bool OnButtonDown(double x, double y, uint64_t nFlags) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_downs.push_back({x, y});
        m_downFlags.push_back(nFlags);
        return true;
    }
    // A move is recorded whether or not it is taken; m_bHandleMoves only decides the answer.
    bool OnMouseMove(double x, double y, uint64_t nFlags) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_moves.push_back({x, y});
        m_moveFlags.push_back(nFlags);
        return m_bHandleMoves;
    }
    // The literal has static storage, so the returned pointer stays valid. The const_cast is there
    // only because the return type is a plain void pointer.
    void* GetCursorAt(double, double, uint64_t) override {
        return const_cast<char16_t*>(u"IDC_HAND");
    }
    // The counts are read under the lock because the real-window tests poll them while the window
    // is still delivering ticks and presses.
    size_t TickCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ticks.size();
    }
    size_t DownCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_downs.size();
    }

    // Guards the vectors below. Tests without a native window read them directly, as they make the
    // calls themselves on one thread; tests with a window take the lock or use the counting
    // methods.
    std::mutex m_mutex;
    std::vector<int64_t> m_ticks;
    std::vector<MGLRealPoint> m_downs, m_moves;
    std::vector<uint64_t> m_downFlags, m_moveFlags;
    bool m_bHandleMoves = false;
};

// A window sprite that records what its sprite part is asked to paint and
// which commands reach it.
class WinspriteRoot : public MGLWindowSprite {
public:
    // Notes the view index before painting as usual, so a test can see which view the paint
    // adapter chose for the selected parallax view.
    void Paint(MGLPaintContextInterface* pContext, const Perspective* pPerspective,
               int32_t iView) override {
        m_views.push_back(iView);
        MGLWindowSprite::Paint(pContext, pPerspective, iView);
    }
    // The base class still handles the move, but its answer is dropped: m_bHandle alone decides
    // whether the tree claims it.
    bool OnMouseMove(double x, double y, uint64_t nFlags) override {
        m_moves.push_back({x, y});
        m_moveFlags.push_back(nFlags);
        MGLWindowSprite::OnMouseMove(x, y, nFlags);
        return m_bHandle;
    }
    bool OnCommand(const SSystem::SString& strName, int64_t nParam, int64_t nCode,
                   int32_t nPriority, bool bOverwritable) override {
        // Recorded as "NAME priority", for example "ID_APP_BACK 5". Param and code are left out
        // here, as the key listener logs those.
        m_commands.push_back(WinspriteText(strName) + " " + std::to_string(nPriority));
        // Taken here, or on to the base (which passes it up and out to the
        // key listener).
        return m_bHandle ||
               MGLWindowSprite::OnCommand(strName, nParam, nCode, nPriority, bOverwritable);
    }
    void* GetCursorAt(double, double, uint64_t) override {
        return const_cast<char16_t*>(u"IDC_HAND");
    }
    std::vector<int32_t> m_views;
    std::vector<MGLRealPoint> m_moves;
    std::vector<uint64_t> m_moveFlags;
    std::vector<std::string> m_commands;
    // While true, the root claims moves and commands. For a command the base class is then not
    // even called, so nothing leaves the tree.
    bool m_bHandle = false;
};

// Has no lock, unlike the key listener: the tests using it call the adapters directly and read the
// log on the same thread. Moves and presses are answered with true, so a false from the adapter
// shows that the listener's answer was not used.
class WinspriteMouseListener : public MGLSpriteMouseListener {
public:
    bool OnMouseMove(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override {
        m_log.push_back({pSprite, x, y, nFlags, "move"});
        return true;
    }
    // A leave carries no position, so the entry holds zeros for it.
    void OnMouseLeave(MGLSprite* pSprite, uint64_t nFlags) override {
        m_log.push_back({pSprite, 0, 0, nFlags, "leave"});
    }
    bool OnButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override {
        m_log.push_back({pSprite, x, y, nFlags, "down"});
        return true;
    }
    // Filled by brace lists in the handlers above, so the order of the fields matters.
    struct Entry {
        MGLSprite* pSprite;
        double x, y;
        uint64_t nFlags;
        std::string what;
    };
    std::vector<Entry> m_log;
};

// Logs each event as one line that Has compares in full. It is locked because the real-window
// tests poll it while the window delivers keys.
class WinspriteKeyListener : public MGLSpriteKeyListener {
public:
    bool OnKeyDown(MGLSprite* pSprite, uint64_t nKeyCode, uint64_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back("key " + std::to_string(nKeyCode));
        m_pLastSprite = pSprite;
        return true;
    }
    bool OnChar(MGLSprite*, char16_t wch) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The character is logged as a number, so u'x' becomes "char 120".
        m_log.push_back("char " + std::to_string(static_cast<int>(wch)));
        return true;
    }
    bool OnCommand(MGLSprite* pSprite, const SSystem::SString& strName, int64_t nParam,
                   int64_t nCode, int32_t nPriority, bool) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The order is name, param, code, priority: "command ID_APP_BACK 3 4 5" means param 3,
        // code 4 and priority 5.
        m_log.push_back("command " + WinspriteText(strName) + " " + std::to_string(nParam) + " " +
                        std::to_string(nCode) + " " + std::to_string(nPriority));
        m_pLastSprite = pSprite;
        return true;
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& s : m_log) {
            if (s == line) {
                return true;
            }
        }
        return false;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    // The sprite passed with the latest key or command, which tells a test whether the event came
    // from the views' tree or the direct one. OnChar leaves it alone.
    MGLSprite* m_pLastSprite = nullptr;
};

// ASSERT_NE returns from this function only, so the calling test carries on after a failed lock.
// It also requires the function to return void.
void WinspriteFill(MGLImage& image, uint32_t argb) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < info.height; ++y) {
        // pitchLine is the distance between rows in bytes and need not equal width times 4, so
        // each row is addressed from the buffer's start before the cast to pixels.
        auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
        for (int32_t x = 0; x < info.width; ++x) {
            row[x] = argb;
        }
    }
    image.UnlockBuffer(lockWrite);
}

// The caller must keep x and y inside the image, as nothing checks them. If the buffer cannot be
// locked, the result is a value that no test expects, so the comparison fails visibly.
uint32_t WinspritePixel(MGLImage& image, int32_t x, int32_t y) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    if (p == nullptr) {
        return 0xDEADBEEF;
    }
    uint32_t v = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine)[x];
    image.UnlockBuffer(lockRead);
    return v;
}

class WinspriteImage : public MGLImage {
public:
    // 32-bit ARGB is what WinspriteFill and WinspritePixel assume when they treat a pixel as one
    // uint32_t.
    WinspriteImage(int32_t w, int32_t h, uint32_t argb) {
        CreateImage(w, h, formatARGB, 32, 0, 1, 0);
        WinspriteFill(*this, argb);
    }
};

// The condition runs at least once and again every 5 ms until the time is up. It runs on the
// test's thread, so whatever it shares with a live window needs its own lock.
template <class F>
bool WinspriteWaitFor(F condition, int nMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ------------------------------------------------------------ clock

TEST(MGLWindowSprite, TicksOncePerMillisecondAndAtMostOneSecond) {
    WinspriteClockScope clock;
    g_winspriteNow = 100000;
    MGLWindowSprite window;
    WinspriteProbe child;
    window.AddChild(&child);
    EXPECT_EQ(window.m_spiPaint.GetLastTick(), 100000u);
    // Two timer events in the same millisecond: one tick.
    g_winspriteNow = 100016;
    // The step comes from the clock and not from the second argument: 100016 - 100000 gives 16 ms,
    // and the next call finds 0 ms elapsed and passes nothing on.
    window.m_spiPaint.OnTimer(&window, 1);
    window.m_spiPaint.OnTimer(&window, 2);
    // A stall of 5 s resumes with one step of 1,000 ms.
    g_winspriteNow = 105016;
    // 105016 - 100016 is 5,000 ms, which is cut to 1,000.
    window.m_spiPaint.OnTimer(&window, 3);
    // A clock that went back does not tick either.
    g_winspriteNow = 105000;
    // 105000 lies 16 ms before the last tick. A plain unsigned difference would wrap to a huge
    // number and be cut to another 1,000 ms step, so going backwards has to be told apart from a
    // stall.
    window.m_spiPaint.OnTimer(&window, 4);
    EXPECT_EQ(child.m_ticks, (std::vector<int64_t>{16, 1000}));
    // The child is declared after the window and is destroyed first, so it must leave the tree
    // before the test ends.
    window.RemoveChild(&child);
}

TEST(MGLWindowSprite, FirstTickLongAfterBindingPassesOneSecond) {
    WinspriteClockScope clock;
    // The window is bound at 7, so the first event at 5007 measures 5,000 ms from the binding. The
    // one-second limit thus holds for the very first tick as well.
    g_winspriteNow = 7;
    MGLWindowSprite window;
    WinspriteProbe child;
    window.AddChild(&child);
    g_winspriteNow = 5007;
    window.m_spiPaint.OnTimer(&window, 1);
    EXPECT_EQ(child.m_ticks, (std::vector<int64_t>{1000}));
    // The direct tree ticks too, before the views' tree.
    WinspriteProbe direct;
    window.m_spriteDirect.AddChild(&direct);
    g_winspriteNow = 5040;
    // Both trees share one tick time: the direct child was added after the tick at 5007 and still
    // gets 5040 - 5007 = 33 ms.
    window.m_spiPaint.OnTimer(&window, 2);
    EXPECT_EQ(direct.m_ticks, (std::vector<int64_t>{33}));
    window.m_spriteDirect.RemoveChild(&direct);
    window.RemoveChild(&child);
}

// Adapters built on their own have no window sprite behind them. Each call has to notice this
// before it touches its arguments, which are null here.
TEST(MGLWindowSprite, UnboundAdaptersDoNothing) {
    MGLSpriteWindowPaintInterface paint;
    MGLSpriteWindowMouseInterface mouse;
    MGLSpriteWindowKeyInterface key;
    paint.OnTimer(nullptr, 0);
    paint.PreparePaint(nullptr);
    paint.Paint(nullptr, nullptr);
    EXPECT_FALSE(mouse.OnMouseMove(nullptr, 1, 2, 0));
    EXPECT_FALSE(mouse.OnButtonDown(nullptr, 1, 2, 7));
    mouse.OnMouseLeave(nullptr, 7);
    // The press carried pointer id 7, yet the table is still empty, so an unbound adapter gives up
    // before it maps the id.
    EXPECT_EQ(mouse.GetPointerIds().GetLength(), 0u);
    EXPECT_FALSE(key.OnKeyDown(nullptr, 65, 0));
    EXPECT_FALSE(key.OnCommand(nullptr, u"ID_APP_BACK", 0, 0));
}

// ------------------------------------------------------------ pointer ids

std::vector<uint32_t> WinspriteTable(const MGLSpriteWindowMouseInterface& mouse) {
    // In the copy, the position is the index handed out and the value is the raw pointer id; 0
    // marks a free place, apart from place 0, which belongs to the mouse.
    const auto& a = mouse.GetPointerIds();
    return std::vector<uint32_t>(a.GetData(), a.GetData() + a.GetLength());
}

// Follows one table through a series of mappings and releases, so each expectation depends on the
// steps before it.
TEST(MGLWindowSprite, PointerIdsTakeTheLowestFreeIndex) {
    MGLSpriteWindowMouseInterface mouse;
    EXPECT_EQ(mouse.MapPointerId(0), 0u);
    EXPECT_EQ(mouse.MapPointerId(7), 1u);
    EXPECT_EQ(mouse.MapPointerId(9), 2u);
    EXPECT_EQ(mouse.MapPointerId(7), 1u);
    EXPECT_EQ(WinspriteTable(mouse), (std::vector<uint32_t>{0, 7, 9}));
    // Releasing an id in the middle only clears its place.
    mouse.ReleasePointerId(7);
    // Id 9 keeps index 2. Closing the gap would change the index of a pointer that is still in
    // use.
    EXPECT_EQ(WinspriteTable(mouse), (std::vector<uint32_t>{0, 0, 9}));
    // The place that 7 left is reused before the table grows.
    EXPECT_EQ(mouse.MapPointerId(11), 1u);
    EXPECT_EQ(mouse.MapPointerId(0), 0u);
    // Releasing the last one shrinks the table; an unknown id changes nothing.
    mouse.ReleasePointerId(9);
    EXPECT_EQ(WinspriteTable(mouse), (std::vector<uint32_t>{0, 11}));
    mouse.ReleasePointerId(12345);
    EXPECT_EQ(WinspriteTable(mouse), (std::vector<uint32_t>{0, 11}));
    // Releasing 11 leaves only the mouse's place, and releasing id 0 then removes that one too.
    mouse.ReleasePointerId(11);
    mouse.ReleasePointerId(0);
    EXPECT_EQ(WinspriteTable(mouse).size(), 0u);
    // A touch point first: place 0 stays the mouse's.
    EXPECT_EQ(mouse.MapPointerId(5), 1u);
    EXPECT_EQ(WinspriteTable(mouse), (std::vector<uint32_t>{0, 5}));
    // The id is replaced by its index; every other bit stays.
    const uint64_t flags = (uint64_t(0xAB) << 40) | (uint64_t(1) << 24) | (uint64_t(2) << 16) | 5;
    EXPECT_EQ(mouse.MapPointerFlags(flags), (flags & ~uint64_t(0xFFFF)) | 1);
}

TEST(MGLWindowSprite, PointerTableOverflowEmptiesIt) {
    QgxTest::CapturedDebugOutput output;
    MGLSpriteWindowMouseInterface mouse;
    // Ids 1 to 255 each get their own number as index, and together with the mouse's place they
    // fill all 256 entries without a message.
    for (uint32_t id = 1; id < MGLSpriteWindowMouseInterface::kMaxPointerIds; ++id) {
        ASSERT_EQ(mouse.MapPointerId(id), id);
    }
    EXPECT_EQ(mouse.GetPointerIds().GetLength(), 256u);
    EXPECT_EQ(output.Text(), "");
    // One id more empties the table and starts again, so 1000 gets index 1 and the indices handed
    // out earlier no longer hold.
    EXPECT_EQ(mouse.MapPointerId(1000), 1u);
    EXPECT_EQ(output.Text(), "too much mouse IDs.\n");
    EXPECT_EQ(WinspriteTable(mouse), (std::vector<uint32_t>{0, 1000}));
}

// ------------------------------------------------------------ mouse

TEST(MGLWindowSprite, HandledMoveIsHiddenFromTheListenerButSetsTheCursor) {
    WinspriteRoot window;
    window.SetPosition(10, 20);  // the tree's space is the window's moved by (10, 20)
    WinspriteMouseListener listener;
    window.m_spiMouse.SetMouseListener(&listener);
    window.m_spiMouse.SetMouseListener(&listener);  // the same one again: nothing changes
    EXPECT_EQ(window.m_spiMouse.GetMouseListener(), &listener);

    window.m_bHandle = true;
    EXPECT_TRUE(window.m_spiMouse.OnMouseMove(&window, 50, 60, 0));
    // The cursor name comes from the root's GetCursorAt, so it is set even though the listener
    // never hears of the move.
    EXPECT_EQ(window.GetCursorName(), SSystem::SString(u"IDC_HAND"));
    EXPECT_TRUE(listener.m_log.empty());
    ASSERT_EQ(window.m_moves.size(), 1u);
    // 50 - 10 and 60 - 20 both give 40, the point in the tree's space.
    EXPECT_DOUBLE_EQ(window.m_moves[0].x, 40.0);
    EXPECT_DOUBLE_EQ(window.m_moves[0].y, 40.0);

    // Unhandled: the listener gets the window's coordinates and the flags
    // with the touch id replaced by its index.
    window.m_bHandle = false;
    // Bit 24 is set beside raw id 77. The earlier move with id 0 holds place 0, so 77 gets index
    // 1, and both the tree and the listener see 1 in the low word.
    const uint64_t touch = (uint64_t(1) << 24) | 77;
    EXPECT_TRUE(window.m_spiMouse.OnMouseMove(&window, 50, 60, touch));
    ASSERT_EQ(listener.m_log.size(), 1u);
    EXPECT_EQ(listener.m_log[0].pSprite, window.GetSpritePart());
    EXPECT_DOUBLE_EQ(listener.m_log[0].x, 50.0);
    EXPECT_DOUBLE_EQ(listener.m_log[0].y, 60.0);
    EXPECT_EQ(listener.m_log[0].nFlags, (uint64_t(1) << 24) | 1);
    EXPECT_EQ(window.m_moveFlags.back(), (uint64_t(1) << 24) | 1);

    // Leave: the tree and the listener hear it, then the id is released.
    window.m_spiMouse.OnMouseLeave(&window, touch);
    ASSERT_EQ(listener.m_log.size(), 2u);
    EXPECT_EQ(listener.m_log[1].what, "leave");
    EXPECT_EQ(listener.m_log[1].nFlags, (uint64_t(1) << 24) | 1);
    // The leave event still carried index 1, so the id is given back only after everyone was told.
    // The mouse's own entry stays.
    EXPECT_EQ(WinspriteTable(window.m_spiMouse), (std::vector<uint32_t>{0}));

    // No listener: false.
    window.m_spiMouse.SetMouseListener(nullptr);
    // The tree does not claim the move and nobody else is there to do so.
    EXPECT_FALSE(window.m_spiMouse.OnMouseMove(&window, 50, 60, 0));
}

TEST(MGLWindowSprite, ButtonsReachChildrenInTheTreesSpace) {
    MGLWindowSprite window;
    window.SetPosition(100, 0);
    WinspriteImage image(40, 30, 0xFFFF0000);
    WinspriteProbe child;
    child.SetImage(&image);
    child.SetPosition(5, 5);
    window.AddChild(&child);
    WinspriteMouseListener listener;
    window.m_spiMouse.SetMouseListener(&listener);

    // x is 110 - 100 - 5 = 5 and y is 12 - 0 - 5 = 7: first the window's position is taken off,
    // then the child's.
    EXPECT_TRUE(window.m_spiMouse.OnButtonDown(&window, 110, 12, 0));
    ASSERT_EQ(child.m_downs.size(), 1u);
    EXPECT_DOUBLE_EQ(child.m_downs[0].x, 5.0);
    EXPECT_DOUBLE_EQ(child.m_downs[0].y, 7.0);
    EXPECT_TRUE(listener.m_log.empty());
    // A press beside the child goes to the listener, in window pixels.
    EXPECT_TRUE(window.m_spiMouse.OnButtonDown(&window, 300, 200, 0));
    ASSERT_EQ(listener.m_log.size(), 1u);
    EXPECT_EQ(listener.m_log[0].what, "down");
    EXPECT_DOUBLE_EQ(listener.m_log[0].x, 300.0);

    // The direct tree gets raw client pixels, through the same id table.
    WinspriteProbe direct;
    direct.SetImage(&image);
    window.m_spriteDirect.AddChild(&direct);
    // The window's offset of 100 is not taken off here, so the direct child at the origin sees x
    // as 12.
    EXPECT_TRUE(window.m_directMouse.OnButtonDown(&window, 12, 12, (uint64_t(1) << 24) | 40));
    ASSERT_EQ(direct.m_downs.size(), 1u);
    EXPECT_DOUBLE_EQ(direct.m_downs[0].x, 12.0);
    EXPECT_EQ(direct.m_downFlags[0], (uint64_t(1) << 24) | 1);
    // The press came through m_directMouse but the id is entered in m_spiMouse's table, so a
    // pointer has the same index in both layers. A leave through either adapter must therefore
    // release it there.
    EXPECT_EQ(WinspriteTable(window.m_spiMouse), (std::vector<uint32_t>{0, 40}));
    window.m_directMouse.OnMouseLeave(&window, (uint64_t(1) << 24) | 40);
    EXPECT_EQ(WinspriteTable(window.m_spiMouse), (std::vector<uint32_t>{0}));
    // The point misses the direct sprite. The answer is false although a mouse listener is set
    // that says true to every press, so the direct adapter does not fall back on it.
    EXPECT_FALSE(window.m_directMouse.OnButtonDown(&window, 300, 300, 0));
    window.m_spriteDirect.RemoveChild(&direct);
    window.RemoveChild(&child);
}

// ------------------------------------------------------------ keys and commands

TEST(MGLWindowSprite, CommandPriorities) {
    struct Case {
        const char16_t* name;
        int32_t priority;
    };
    // ID_APP_BACKWARD starts with ID_APP_BACK and still gets 0, so the whole name has to match. An
    // empty name is allowed and also gets 0.
    const Case cases[] = {{u"ID_APP_EXIT", 5},      {u"ID_APP_BACK", 5},     {u"ID_APP_SUSPEND", 5},
                          {u"ID_WINDOW_ACTIVE", 0}, {u"ID_APP_BACKWARD", 0}, {u"", 0}};
    WinspriteRoot window;
    WinspriteKeyListener listener;
    window.m_spiKey.SetKeyListener(&listener);
    for (const Case& c : cases) {
        window.m_commands.clear();
        listener.m_log.clear();
        // The root does not take the command, so the true comes from the key listener at the end
        // of the path.
        EXPECT_TRUE(window.m_spiKey.OnCommand(&window, c.name, 3, 4));
        const std::string name = WinspriteText(SSystem::SString(c.name));
        ASSERT_EQ(window.m_commands.size(), 1u);
        EXPECT_EQ(window.m_commands[0], name + " " + std::to_string(c.priority));
        // The tree did not take it: it left the tree and reached the
        // listener with the same values.
        ASSERT_EQ(listener.m_log.size(), 1u);
        EXPECT_EQ(listener.m_log[0], "command " + name + " 3 4 " + std::to_string(c.priority));
    }
    // A command the tree takes does not reach the listener.
    window.m_bHandle = true;
    listener.m_log.clear();
    EXPECT_TRUE(window.m_spiKey.OnCommand(&window, u"ID_APP_BACK", 0, 0));
    EXPECT_TRUE(listener.m_log.empty());
}

TEST(MGLWindowSprite, KeysTheTreeLeavesReachTheListener) {
    MGLWindowSprite window;
    // Without a listener an unclaimed key is reported as not handled.
    EXPECT_FALSE(window.m_spiKey.OnKeyDown(&window, 65, 0));
    WinspriteKeyListener listener;
    window.m_spiKey.SetKeyListener(&listener);
    EXPECT_TRUE(window.m_spiKey.OnKeyDown(&window, 65, 0));
    EXPECT_TRUE(window.m_spiKey.OnChar(&window, u'x'));
    EXPECT_EQ(listener.m_log, (std::vector<std::string>{"key 65", "char 120"}));
    EXPECT_EQ(listener.m_pLastSprite, window.GetSpritePart());
    window.m_spiKey.SetKeyListener(nullptr);
    EXPECT_FALSE(window.m_spiKey.OnKeyDown(&window, 65, 0));
}

TEST(MGLWindowSprite, CommandsLeavingEitherTreeReachTheKeyListener) {
    MGLWindowSprite window;
    MGLSprite child, direct;
    child.SetID(SSystem::SString(u"ok"));
    direct.SetID(SSystem::SString(u"menu"));
    window.AddChild(&child);
    window.m_spriteDirect.AddChild(&direct);
    WinspriteKeyListener listener;
    window.m_spiKey.SetKeyListener(&listener);
    // The command starts at the child, climbs to the root of its tree and leaves it there for the
    // key listener.
    EXPECT_TRUE(child.PassCommandUp(SSystem::SString(u"ID_PUSH"), 1, 2, 0, false));
    EXPECT_EQ(listener.m_pLastSprite, window.GetSpritePart());
    EXPECT_TRUE(direct.PassCommandUp(SSystem::SString(u"ID_PUSH"), 5, 6, 3, true));
    // The listener is told which root the command left. For the direct tree this is m_spriteDirect
    // and not the window's sprite part.
    EXPECT_EQ(listener.m_pLastSprite, &window.m_spriteDirect);
    ASSERT_EQ(listener.m_log.size(), 2u);
    window.m_spriteDirect.RemoveChild(&direct);
    window.RemoveChild(&child);
}

// ------------------------------------------------------------ kinds and the factory

TEST(MGLWindowSprite, KindsCastsAndTheFactory) {
    MGLWindowSprite window;
    MGLSprite* pSprite = window.GetSpritePart();
    // The window sprite joins a sprite part and a window part in one object. Asked through the
    // sprite part, it must also answer to the window classes.
    EXPECT_TRUE(pSprite->IsKindOf(&MGLWindowSprite::m_RuntimeClass));
    EXPECT_TRUE(pSprite->IsKindOf(&MGLGenericWindowQGX3View::m_RuntimeClass));
    EXPECT_TRUE(pSprite->IsKindOf(&MGLAbstractWindow::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<MGLAbstractWindow>(pSprite), static_cast<MGLAbstractWindow*>(&window));
    // A cast to the common base from the window part must give the sprite part's base address, so
    // that the object has one identity from either side.
    EXPECT_EQ(vslDynamicCast<SSystem::SObject>(window.GetWindowPart()),
              static_cast<SSystem::SObject*>(pSprite));
    EXPECT_EQ(vslDynamicCast<MGLWindowSprite>(window.GetWindowPart()), &window);
    // The direct sprite is a plain sprite to the outside.
    EXPECT_EQ(window.m_spriteDirect.GetRuntimeClass(), &MGLSprite::m_RuntimeClass);

    // The factory finds the class by its qualified name. The caller owns the result and deletes it
    // through the base pointer.
    VSLObject* pMade = MGLObject::CreateObject(u"MirelGL::MGLWindowSprite");
    ASSERT_NE(pMade, nullptr);
    EXPECT_NE(vslDynamicCast<MGLWindowSprite>(pMade), nullptr);
    delete pMade;
    struct Adapter {
        const char16_t* name;
        const VSLRuntimeClass* pInterface;
    };
    // Pairs each adapter with an interface class it has to answer to. The paint adapter is checked
    // as a timer and the key adapter as a command receiver, as each serves more than one role.
    const Adapter adapters[] = {
        {u"MirelGL::MGLSpriteWindowPaintInterface", &MGLWindowInterfaceClasses::m_TimerInterface},
        {u"MirelGL::MGLSpriteWindowMouseInterface", &MGLWindowInterfaceClasses::m_MouseInterface},
        {u"MirelGL::MGLSpriteWindowKeyInterface", &MGLWindowInterfaceClasses::m_CommandInterface},
    };
    for (const Adapter& a : adapters) {
        VSLObject* p = MGLObject::CreateObject(a.name);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->IsKindOf(a.pInterface));
        EXPECT_NE(p->DynamicCast(a.pInterface), nullptr);
        // An unrelated class must be refused by both queries, not only by the cast.
        EXPECT_FALSE(p->IsKindOf(&MGLSprite::m_RuntimeClass));
        EXPECT_EQ(p->DynamicCast(&MGLSprite::m_RuntimeClass), nullptr);
        delete p;
    }
}

TEST(MGLWindowSprite, FindWindowSpriteMapsThePointUp) {
    MGLWindowSprite window;
    MGLSprite middle, leaf;
    middle.SetPosition(10, 20);
    leaf.SetPosition(1, 2);
    window.AddChild(&middle);
    middle.AddChild(&leaf);
    // The leaf's origin is moved by each position on the way up: x is 0 + 1 + 10 = 11 and y is 0 +
    // 2 + 20 = 22.
    MGLRealPoint pt{0, 0};
    EXPECT_EQ(MGLWindowSprite::FindWindowSprite(&leaf, &pt), &window);
    EXPECT_DOUBLE_EQ(pt.x, 11.0);
    EXPECT_DOUBLE_EQ(pt.y, 22.0);
    MGLSprite lone;
    // The point is optional, and a sprite with no window sprite above it gives null.
    EXPECT_EQ(MGLWindowSprite::FindWindowSprite(&lone, nullptr), nullptr);
    EXPECT_EQ(MGLWindowSprite::FindWindowSprite(window.GetWindowPart(), nullptr), &window);
    // All three objects live on the stack and the window is destroyed last, so the tree is taken
    // apart before the test ends.
    middle.RemoveChild(&leaf);
    window.RemoveChild(&middle);
}

TEST(MGLWindowSprite, TreeAndWindowShareOneLock) {
    MGLWindowSprite window;
    EXPECT_EQ(window.GetSpritePart()->GetLockDepth(), 0u);
    // Locked through one part and counted through the other, the depth agrees. Locking through the
    // sprite part then adds a second level instead of blocking.
    ASSERT_EQ(window.GetWindowPart()->Lock(-1), 0u);
    EXPECT_EQ(window.GetSpritePart()->GetLockDepth(), 1u);
    ASSERT_EQ(window.GetSpritePart()->Lock(-1), 0u);
    EXPECT_EQ(window.GetWindowPart()->GetLockDepth(), 2);
    // The returned depth is what RestoreLock needs later to bring back the same nesting.
    EXPECT_EQ(window.GetWindowPart()->ReleaseLockAll(), 2u);
    EXPECT_EQ(window.GetSpritePart()->GetLockDepth(), 0u);
    window.GetSpritePart()->RestoreLock(2);
    EXPECT_EQ(window.GetWindowPart()->GetLockDepth(), 2);
    // One level is given back through each part, which works only because they share the lock.
    window.GetSpritePart()->Unlock();
    window.GetWindowPart()->Unlock();
    EXPECT_EQ(window.GetSpritePart()->GetLockDepth(), 0u);
    // Another thread waits for it.
    ASSERT_EQ(window.GetSpritePart()->Lock(-1), 0u);
    uint32_t nOther = 99;
    // A timeout of 0 makes the other thread give up at once. Waiting without a limit would never
    // end, as this thread keeps the lock while it joins. The failed attempt holds nothing that
    // would need an unlock.
    std::thread other([&] { nOther = window.GetWindowPart()->Lock(0); });
    other.join();
    EXPECT_NE(nOther, 0u);
    window.GetSpritePart()->Unlock();
}

TEST(MGLWindowSprite, CaptureWithoutAWindowIsRecordedAndReportsFailure) {
    MGLWindowSprite window;
    WinspriteImage image(10, 10, 0xFFFFFFFF);
    WinspriteProbe child;
    child.SetImage(&image);
    window.AddChild(&child);
    // The tree records the capture; without a native window the result is 1.
    EXPECT_EQ(child.SetMouseCapture(), 1);
    EXPECT_EQ(window.GetMouseCapture(), &child);
    // A press far outside the child goes to the captured child.
    EXPECT_TRUE(window.m_spiMouse.OnButtonDown(&window, 500, 400, 0));
    EXPECT_EQ(child.DownCount(), 1u);
    EXPECT_EQ(window.ReleaseMouseCapture(), 1);
    window.RemoveChild(&child);
}

TEST(MGLWindowSprite, HoverFollowsATreeUnderAStillCursor) {
    // Declared first so that headless mode lasts until the window has been destroyed.
    qgx_test::HeadlessWindows headless;
    MGLWindowSprite window;
    WinspriteImage image(400, 300, 0xFFFFFFFF);
    WinspriteProbe child;
    child.SetImage(&image);
    window.AddChild(&child);
    ASSERT_EQ(window.CreateDisplay(u"hover", 0, 160, 120, 0, 0), 0);
    MGLWindowPoint pt;
    ASSERT_EQ(window.GetCursorPosition(pt, 0), 0);
    // The tree is moved so that the cursor lies over the child.
    window.Lock(-1);
    // Puts the image's corner 200 left of and 150 above the cursor, so the cursor is at the middle
    // of the 400 by 300 image wherever it happens to be.
    child.SetPosition(pt.x - 200.0, pt.y - 150.0);
    window.UpdateMouseHover();
    window.GetSpritePart()->Unlock();
    {
        std::lock_guard<std::mutex> lock(child.m_mutex);
        // The last move is checked rather than the count, since the live window may deliver moves
        // of its own.
        ASSERT_FALSE(child.m_moves.empty());
        EXPECT_DOUBLE_EQ(child.m_moves.back().x, 200.0);
        EXPECT_DOUBLE_EQ(child.m_moves.back().y, 150.0);
        EXPECT_EQ(child.m_moveFlags.back(), 0u);
    }
    EXPECT_EQ(window.CloseDisplay(), 0);
    window.RemoveChild(&child);
}

// ------------------------------------------------------------ painting

TEST(MGLWindowSprite, FillParallaxAndTheDirectLayer) {
    MGLStandardRenderContext renderer;
    WinspriteImage target(32, 32, 0xFF123456);
    WinspriteRoot window;
    window.SetPerspectiveParallax(3.0f, 4.0f, 5.0f);
    // The static_cast first moves to the interface base, and only that address is then
    // reinterpreted as the context type the adapters take. Reinterpreting the renderer's own
    // address could point at the wrong base.
    auto* pContext =
        reinterpret_cast<MGLRenderContext*>(static_cast<S3DRenderContextInterface*>(&renderer));

    struct Case {
        int32_t nSelected;
        int32_t nPainted;
    };
    // Views 0 and 1 are painted under their own number. Everything else tried, 2 as well as
    // negative values, is painted as -1.
    const Case cases[] = {{0, 0}, {1, 1}, {2, -1}, {-1, -1}, {-7, -1}};
    for (const Case& c : cases) {
        // The target is refilled for each case, so the 0 read afterwards can come only from this
        // frame's clear.
        WinspriteFill(target, 0xFF123456);
        ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
        renderer.SelectParallaxView(c.nSelected);
        window.m_views.clear();
        window.m_spiPaint.Paint(&window, pContext);
        // Each frame keeps this order: attach, paint, finish, detach. The image is read only after
        // that.
        renderer.Finish();
        renderer.DetachTargetImage();
        EXPECT_EQ(window.m_views, (std::vector<int32_t>{c.nPainted})) << c.nSelected;
        // Cleared to ARGB 0 by default.
        EXPECT_EQ(WinspritePixel(target, 5, 5), 0u);
        EXPECT_DOUBLE_EQ(renderer.GetParallax(), 3.0);
    }
    // With the fill off the frame is not cleared.
    EXPECT_EQ(window.SetFillBackColor(0xFF00FF00, false), 0);
    uint32_t argb = 0;
    // The return value says whether filling is on, and the colour comes through the pointer. The
    // colour is stored even while the fill is off.
    EXPECT_FALSE(window.GetFillBackColor(&argb));
    EXPECT_EQ(argb, 0xFF00FF00u);
    WinspriteFill(target, 0xFF123456);
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    window.m_spiPaint.Paint(&window, pContext);
    renderer.Finish();
    renderer.DetachTargetImage();
    EXPECT_EQ(WinspritePixel(target, 5, 5), 0xFF123456u);
    // Filled with a colour.
    window.SetFillBackColor(0xFF00FF00, true);
    // The target still holds the old colour from the frame before, so green can come only from the
    // fill.
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    window.m_spiPaint.Paint(&window, pContext);
    renderer.Finish();
    renderer.DetachTargetImage();
    EXPECT_EQ(WinspritePixel(target, 5, 5), 0xFF00FF00u);
    // The direct layer never clears.
    WinspriteFill(target, 0xFF123456);
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    // The window's green fill is still on at this point, yet the direct adapter leaves the target
    // as it was. Clearing here would wipe out the views drawn beneath it.
    window.m_directPaint.Paint(&window, pContext);
    renderer.Finish();
    renderer.DetachTargetImage();
    EXPECT_EQ(WinspritePixel(target, 5, 5), 0xFF123456u);
}

// ------------------------------------------------------------ real windows

constexpr int32_t kWinspriteW = 160, kWinspriteH = 120;

// A tree of a red image at (20, 10) in the views and a blue one at
// (120, 90) in the direct layer.
struct WinspriteScene {
    // The images, probes and listener stand before the window, so they are destroyed after it. The
    // window's trees and key adapter hold pointers to them.
    WinspriteImage red{40, 30, 0xFFFF0000};
    WinspriteImage blue{20, 20, 0xFF0000FF};
    WinspriteProbe child;
    WinspriteProbe direct;
    WinspriteKeyListener keys;
    MGLWindowSprite window;

    WinspriteScene() {
        child.SetImage(&red);
        child.SetPosition(20, 10);
        window.AddChild(&child);
        direct.SetImage(&blue);
        direct.SetPosition(120, 90);
        window.m_spriteDirect.AddChild(&direct);
        // Set before any test creates the display, so commands sent early in the window's life are
        // heard as well.
        window.m_spiKey.SetKeyListener(&keys);
    }
    ~WinspriteScene() {
        // Reached with the window still open when a failed ASSERT leaves a test early. The display
        // is closed before the children are taken out.
        if (window.m_fExists) {
            window.CloseDisplay();
        }
        window.m_spriteDirect.RemoveChild(&direct);
        window.RemoveChild(&child);
    }
    Platform::WindowHandle Handle() {
        return static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    }
    // Renders a frame and reads back what the window shows.
    std::vector<uint32_t> Frame(int32_t* w, int32_t* h) {
        MGLWindowUpdateParameter param;
        // Only EXPECT can be used here, because ASSERT needs a function that returns void. After a
        // failure the caller must check the size before it uses the pixels.
        EXPECT_EQ(window.UpdateWindow(&param), 0);
        std::vector<uint32_t> shown;
        EXPECT_TRUE(Platform::CaptureNativeWindow(Handle(), &shown, w, h));
        return shown;
    }
    void CheckFrame(const char* artefact) {
        int32_t w = 0, h = 0;
        std::vector<uint32_t> shown = Frame(&w, &h);
        // The size checks come first because the lookup below indexes the buffer without a bounds
        // check.
        ASSERT_EQ(w, kWinspriteW);
        ASSERT_EQ(h, kWinspriteH);
        auto at = [&](int32_t x, int32_t y) { return shown[size_t(y) * w + x] & 0xFFFFFFu; };
        // Red covers x 20 to 59 and y 10 to 39, so (59, 39) is its last pixel and (61, 20) lies
        // just past its right edge. Blue covers 120 to 139 by 90 to 109, with (130, 100) near its
        // middle. The lookup masks off the top byte.
        EXPECT_EQ(at(30, 20), 0xFF0000u);
        EXPECT_EQ(at(59, 39), 0xFF0000u);
        EXPECT_EQ(at(61, 20), 0u);
        EXPECT_EQ(at(130, 100), 0x0000FFu);
        EXPECT_EQ(at(5, 100), 0u);
        // The saved picture is made opaque, whatever the capture left in the top byte.
        for (uint32_t& pixel : shown) {
            pixel |= 0xFF000000u;
        }
        qgx_test::SaveArtefactPng(artefact, shown, w, h);
    }
};

// Packs a client position as mouse messages carry it, y in the high word and x in the low one:
// (25, 14) becomes 14 * 65536 + 25 = 917529. The mask keeps a negative x from spilling into y.
intptr_t WinspritePack(int32_t x, int32_t y) {
    return static_cast<intptr_t>((static_cast<uint32_t>(y) << 16) |
                                 (static_cast<uint32_t>(x) & 0xFFFF));
}

TEST(MGLWindowSprite, DrivesATreeInAHeadlessWindow) {
    qgx_test::HeadlessWindows headless;
    WinspriteScene scene;
    // Nothing is installed before the window exists.
    EXPECT_EQ(scene.window.m_pPaintInterface, nullptr);
    ASSERT_EQ(scene.window.CreateDisplay(u"winsprite", 0, kWinspriteW, kWinspriteH, 0, 0), 0);
    // Creating the display installs one adapter in several places: m_spiPaint paints and ticks,
    // m_spiKey takes keys, characters and commands, and the direct layer has its own paint and
    // mouse adapters.
    EXPECT_EQ(scene.window.m_pPaintInterface, &scene.window.m_spiPaint);
    EXPECT_EQ(scene.window.m_pTimerInterface, &scene.window.m_spiPaint);
    EXPECT_EQ(scene.window.m_pDirectPaintInterface, &scene.window.m_directPaint);
    EXPECT_EQ(scene.window.m_pMouseInterface, &scene.window.m_spiMouse);
    EXPECT_EQ(scene.window.m_pDirectMouseInterface, &scene.window.m_directMouse);
    EXPECT_EQ(scene.window.m_pKeyInterface, &scene.window.m_spiKey);
    EXPECT_EQ(scene.window.m_pCharInputInterface, &scene.window.m_spiKey);
    EXPECT_EQ(scene.window.m_pCommandInterface, &scene.window.m_spiKey);
    scene.CheckFrame("mglx_window_sprite_headless.png");

    // The frame timer ticks the tree.
    EXPECT_TRUE(WinspriteWaitFor([&] { return scene.child.TickCount() > 0; }));
    // A press on the red image reaches the child, in its own space; a key
    // the tree leaves and the window's activation reach the key listener.
    Platform::ScriptHeadlessInput(Platform::ScriptedInput{scene.Handle(), Platform::kWmLButtonDown,
                                                          1, WinspritePack(25, 14)});
    Platform::ScriptHeadlessInput(
        Platform::ScriptedInput{scene.Handle(), Platform::kWmKeyDown, 66, 0});
    Platform::ScriptHeadlessInput(
        Platform::ScriptedInput{scene.Handle(), Platform::kWmActivate, 1, 0});
    // The scripted input is handled by the window some time after it was posted, so each effect is
    // waited for.
    EXPECT_TRUE(WinspriteWaitFor([&] { return scene.child.DownCount() > 0; }));
    EXPECT_TRUE(WinspriteWaitFor([&] { return scene.keys.Has("key 66"); }));
    // Activation arrives as a command with param, code and priority all 0.
    EXPECT_TRUE(WinspriteWaitFor([&] { return scene.keys.Has("command ID_WINDOW_ACTIVE 0 0 0"); }));
    {
        // The window is still running, so the recorded press is read under the child's mutex.
        std::lock_guard<std::mutex> lock(scene.child.m_mutex);
        ASSERT_FALSE(scene.child.m_downs.empty());
        EXPECT_DOUBLE_EQ(scene.child.m_downs[0].x, 5.0);
        EXPECT_DOUBLE_EQ(scene.child.m_downs[0].y, 4.0);
    }
    // The direct layer takes presses on its sprites first.
    Platform::ScriptHeadlessInput(Platform::ScriptedInput{scene.Handle(), Platform::kWmLButtonDown,
                                                          1, WinspritePack(125, 95)});
    EXPECT_TRUE(WinspriteWaitFor([&] { return scene.direct.DownCount() > 0; }));
    EXPECT_EQ(scene.window.CloseDisplay(), 0);
    // Closing leaves the interfaces installed.
    EXPECT_EQ(scene.window.m_pPaintInterface, &scene.window.m_spiPaint);
}

// A tree that never changes is shown all the same: the window's first paint
// may come before its interfaces are installed, so it paints the tree again
// once they are. Several windows, as the first paint's moment varies.
TEST(MGLWindowSprite, StillTreeIsShownWithoutAnUpdate) {
    qgx_test::HeadlessWindows headless;
    for (int i = 0; i < 6; ++i) {
        // Adds the number of the run to a failure message.
        SCOPED_TRACE(i);
        WinspriteScene scene;
        ASSERT_EQ(scene.window.CreateDisplay(u"still", 0, kWinspriteW, kWinspriteH, 0, 0), 0);
        std::vector<uint32_t> shown;
        int32_t w = 0, h = 0;
        // CheckFrame is not used here because it calls UpdateWindow, which would itself paint the
        // tree and hide a missing first picture.
        EXPECT_TRUE(WinspriteWaitFor(
            [&] {
                // The order of the tests matters: the pixel is indexed only after the capture has
                // succeeded with the expected width.
                return Platform::CaptureNativeWindow(scene.Handle(), &shown, &w, &h) &&
                       w == kWinspriteW &&
                       (shown[size_t(20) * size_t(w) + 30] & 0xFFFFFFu) == 0xFF0000u;
            },
            3000));
        EXPECT_EQ(scene.window.CloseDisplay(), 0);
    }
}

// A tab stop that counts the focus it gains and loses.
class WinspriteFocusProbe : public MGLSprite {
public:
    WinspriteFocusProbe() { ModifyUIFlags(0, uiTabStop); }
    void OnSetFocus() override {
        ++m_nSet;
        MGLSprite::OnSetFocus();
    }
    void OnKillFocus() override {
        ++m_nKilled;
        MGLSprite::OnKillFocus();
    }
    // Atomic because the test polls m_nKilled while the window may still be handling its loss of
    // focus.
    std::atomic<int> m_nSet{0}, m_nKilled{0};
};

// A sprite taking the key focus takes its window's: the other window's tree
// loses its focus chain when its window loses the keys.
TEST(MGLWindowSprite, KeyFocusTakesTheWindowsFocus) {
    qgx_test::HeadlessWindows headless;
    MGLWindowSprite first, second;
    WinspriteFocusProbe a, b;
    first.AddChild(&a);
    second.AddChild(&b);
    // Without a window only the tree records it.
    EXPECT_EQ(a.SetKeyFocus(), 1);  // the root has no parent
    EXPECT_EQ(a.m_nSet.load(), 1);
    ASSERT_EQ(first.CreateDisplay(u"first", 0, 64, 48, 0, 0), 0);
    ASSERT_EQ(second.CreateDisplay(u"second", 0, 64, 48, 0, 0), 0);
    auto hFirst = static_cast<Platform::WindowHandle>(first.GetWindowHandle());
    auto hSecond = static_cast<Platform::WindowHandle>(second.GetWindowHandle());
    // Noted after both windows exist, so that a change found later can come only from SetKeyFocus.
    Platform::WindowHandle hForeground = Platform::GetForegroundNativeWindow();

    // The sprite already had the focus in its tree. Asking again now that there is a window must
    // still move the native focus.
    a.SetKeyFocus();
    EXPECT_EQ(Platform::GetNativeWindowFocus(), hFirst);
    EXPECT_EQ(Platform::GetForegroundNativeWindow(), hForeground);  // not activated
    b.SetKeyFocus();
    EXPECT_EQ(Platform::GetNativeWindowFocus(), hSecond);
    // The first tree learns of its loss through its own window, which may happen after SetKeyFocus
    // has returned, so the flags are looked at only after this wait.
    EXPECT_TRUE(WinspriteWaitFor([&] { return a.m_nKilled.load() > 0; }));
    EXPECT_EQ(a.GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    EXPECT_NE(b.GetUIFlags() & MGLSprite::uiHasFocus, 0u);

    EXPECT_EQ(first.CloseDisplay(), 0);
    EXPECT_EQ(second.CloseDisplay(), 0);
    first.RemoveChild(&a);
    second.RemoveChild(&b);
}

TEST(MGLWindowSprite, DrivesATreeOnX11) {
    qgx_test::WindowDisplay display;
    std::string why;
    // Where no virtual X server can be started, the test is skipped with the reason given.
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    WinspriteScene scene;
    ASSERT_EQ(scene.window.CreateDisplay(u"winsprite", 0, kWinspriteW, kWinspriteH, 0, 0), 0);
    // Wait until the window is shown and can be read back.
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    // Allows 20 s, twice the default, for the window to appear on the virtual display.
    EXPECT_TRUE(WinspriteWaitFor(
        [&] { return Platform::CaptureNativeWindow(scene.Handle(), &pixels, &w, &h); }, 20000));
    scene.CheckFrame("mglx_window_sprite_x11.png");
    EXPECT_TRUE(WinspriteWaitFor([&] { return scene.child.TickCount() > 0; }));
    // Without xdotool the picture and the ticks are still checked, and only the real input is left
    // out.
    if (!Platform::FindProgram("xdotool").empty()) {
        // A real click on the red image and a real key.
        display.Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^winsprite$",
                     "windowfocus", "--sync", "mousemove", "--window", "%1", "30", "20", "click",
                     "1", "key", "b"});
        // The click at (30, 20) falls inside the red image, which starts at (20, 10).
        EXPECT_TRUE(WinspriteWaitFor([&] { return scene.child.DownCount() > 0; }));
        // The typed lower-case b arrives as key code 66, the code of the letter key and not of the
        // character.
        EXPECT_TRUE(WinspriteWaitFor([&] { return scene.keys.Has("key 66"); }));
    }
    EXPECT_EQ(scene.window.CloseDisplay(), 0);
}

}  // namespace
}  // namespace MirelGL
