// The mouse scroller: drags in both grab modes with the click replay,
// inertia and its decay, the wheel, the clamp with either order of bounds,
// the scroll bars, and values that stop being finite.
#include "common/sprite/mglx_mouse_scroller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_button.h"
#include "common/image/mgl_image.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "common/sprite/mglx_window_sprite.h"
#include "support/window_display.h"

namespace MirelGL {
namespace {

uint64_t g_scrollerNow = 100000;
uint64_t ScrollerTestClock() {
    return g_scrollerNow;
}

// Installs the test clock for the life of the object.
class ScrollerClockScope {
public:
    ScrollerClockScope() : m_pfnPrevious(MGLSpriteMouseScroller::SetClock(&ScrollerTestClock)) {}
    ~ScrollerClockScope() { MGLSpriteMouseScroller::SetClock(m_pfnPrevious); }

private:
    MGLSpriteMouseScroller::ClockFunction m_pfnPrevious;
};

// Records what reaches the chained listener, in order.
class ScrollerLog : public MGLSpriteMouseScrollerListener {
public:
    bool OnButtonDown(MGLSprite*, double x, double y, uint64_t) override {
        return Add("down", x, y);
    }
    bool OnButtonUp(MGLSprite*, double x, double y, uint64_t) override { return Add("up", x, y); }
    bool AfterButtonDown(MGLSprite*, double x, double y, uint64_t) override {
        return Add("after down", x, y);
    }
    bool AfterButtonUp(MGLSprite*, double x, double y, uint64_t) override {
        return Add("after up", x, y);
    }
    bool OnButtonDblClk(MGLSprite*, double x, double y, uint64_t) override {
        return Add("double", x, y);
    }
    bool AfterButtonDblClk(MGLSprite*, double x, double y, uint64_t) override {
        return Add("after double", x, y);
    }
    bool OnMouseMove(MGLSprite*, double x, double y, uint64_t) override {
        return Add("move", x, y);
    }
    void OnMouseLeave(MGLSprite*, uint64_t) override { m_log.push_back("leave"); }
    bool OnMouseWheel(MGLSprite*, int32_t nDelta, double, double, uint64_t) override {
        m_log.push_back("wheel " + std::to_string(nDelta));
        return false;
    }
    void OnScrolled(MGLSprite* pSprite) override {
        ++m_scrolled;
        m_pScrolled = pSprite;
    }
    bool Add(const char* what, double x, double y) {
        m_log.push_back(std::string(what) + " " + std::to_string(static_cast<int>(x)) + "," +
                        std::to_string(static_cast<int>(y)));
        return m_bAnswer;
    }
    std::vector<std::string> m_log;
    int m_scrolled = 0;
    MGLSprite* m_pScrolled = nullptr;
    bool m_bAnswer = false;
};

// A child that takes presses, records leaves, and may claim its area.
class ScrollerChild : public MGLSprite {
public:
    ScrollerChild() { m_rectClickable = MGLRect{0, 0, 50, 50}; }
    bool OnButtonDown(double, double, uint64_t nFlags) override {
        m_downFlags.push_back(nFlags);
        return true;
    }
    void OnMouseLeave(uint64_t nFlags) override {
        m_leaveFlags.push_back(nFlags);
        MGLSprite::OnMouseLeave(nFlags);
    }
    bool ClaimsPoint(double, double) override { return m_bClaims; }
    std::vector<uint64_t> m_downFlags, m_leaveFlags;
    bool m_bClaims = false;
};

// A sprite that records the scroll positions it is given.
class ScrollerBar : public MGLSprite {
public:
    void SetScrollPos(int32_t nPos, int32_t iDirection) override {
        m_calls.push_back({nPos, iDirection});
    }
    std::vector<std::pair<int32_t, int32_t>> m_calls;
};

// The scrolled area: 400 pixels square.
class ScrollerArea : public MGLSprite {
public:
    ScrollerArea() { m_rectClickable = MGLRect{0, 0, 400, 400}; }
};

// A root, the scrolled area under it (with the scroller attached) and a
// child in the area.
struct ScrollerScene {
    ScrollerScene() {
        root.AddChild(&area);
        area.AddChild(&child);
        scroller.m_refListener.SetObject(&log);
        scroller.Attach(&area);
    }
    ~ScrollerScene() {
        scroller.Detach(&area);
        area.RemoveAllChildren();
        root.RemoveAllChildren();
    }
    MGLSprite root;
    ScrollerArea area;
    ScrollerChild child;
    ScrollerLog log;
    MGLSpriteMouseScroller scroller;
};

TEST(MGLSpriteMouseScroller, AttachesAsListenerAndTimerAndKnowsItsKinds) {
    ScrollerScene scene;
    EXPECT_EQ(scene.area.GetMouseListener(), static_cast<MGLSpriteMouseListener*>(&scene.scroller));
    EXPECT_EQ(scene.area.GetTimerCount(), 1u);
    EXPECT_TRUE(scene.scroller.IsKindOf(&MGLSpriteTimer::m_RuntimeClass));
    EXPECT_TRUE(scene.scroller.IsKindOf(&MGLSpriteMouseListener::m_RuntimeClass));
    EXPECT_EQ(scene.scroller.Duplicate(), nullptr);
    // Ticks leave the timer in place.
    scene.area.TickFrame(16);
    EXPECT_EQ(scene.area.GetTimerCount(), 1u);
    scene.scroller.Detach(&scene.area);
    EXPECT_EQ(scene.area.GetMouseListener(), nullptr);
    EXPECT_EQ(scene.area.GetTimerCount(), 0u);
    VSLObject* p = MGLObject::CreateObject(u"MirelGL::MGLSpriteMouseScroller");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetRuntimeClass(), &MGLSpriteMouseScroller::m_RuntimeClass);
    delete p;
}

// A press, a move of the given length along x, and the release, in either
// grab mode: short moves are clicks that the chained listener hears again
// (the release first), longer ones are not.
TEST(MGLSpriteMouseScroller, ClicksReachTheChainedListenerAsReleaseThenPress) {
    struct Case {
        uint8_t grab;
        double distance;
        std::vector<std::string> log;
        size_t childDowns;
        size_t childLeaves;
    };
    const Case cases[] = {
        // Without the grab the chained listener hears the press before the
        // children; the after-notifications replay the click. (The release
        // nobody handled then goes on through the sprite core, whose own
        // after-release reaches the chained listener too.)
        {0,
         15.0,
         {"down 100,100", "after up 115,100", "after down 115,100", "after up 115,100"},
         0,
         0},
        {0, 17.0, {"down 100,100", "up 117,100", "after up 117,100"}, 0, 0},
        // With the grab the press goes to the children without listeners;
        // the replay is the listener's own up and down; a drag beyond the
        // click distance makes the children leave.
        {1, 15.0, {"up 20,10", "down 20,10", "after up 20,10"}, 1, 0},
        {1, 17.0, {"up 22,10", "after up 22,10"}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.grab) + " " + std::to_string(c.distance));
        ScrollerClockScope clock;
        ScrollerScene scene;
        scene.scroller.m_grabBeforeChildren = c.grab;
        // (nothing moves: the pointer keeps its place in the area's space)
        const double x0 = c.grab != 0 ? 5.0 : 100.0, y0 = c.grab != 0 ? 10.0 : 100.0;
        EXPECT_TRUE(scene.area.OnButtonDown(x0, y0, 0));
        EXPECT_TRUE(scene.scroller.IsDragging());
        EXPECT_EQ(scene.root.GetMouseCapture(), &scene.area);
        g_scrollerNow += 10;
        scene.area.OnMouseMove(x0 + c.distance, y0, 0);
        EXPECT_EQ(scene.scroller.IsClickPossible(), c.distance < 16.0);
        EXPECT_FALSE(scene.area.OnButtonUp(x0 + c.distance, y0, 0));
        EXPECT_FALSE(scene.scroller.IsDragging());
        EXPECT_EQ(scene.root.GetMouseCapture(), nullptr);
        EXPECT_EQ(scene.log.m_log, c.log);
        ASSERT_EQ(scene.child.m_downFlags.size(), c.childDowns);
        for (uint64_t n : scene.child.m_downFlags) {
            EXPECT_EQ(n, MGLSpriteMouseScroller::kNoListeners);
        }
        ASSERT_EQ(scene.child.m_leaveFlags.size(), c.childLeaves);
        for (uint64_t n : scene.child.m_leaveFlags) {
            EXPECT_EQ(n, MGLSpriteMouseScroller::kNoListeners);
        }
    }
}

TEST(MGLSpriteMouseScroller, ClickReplayAnswersWhatTheListenerAnswers) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    scene.scroller.m_grabBeforeChildren = 1;
    ASSERT_TRUE(scene.area.OnButtonDown(100, 100, 0));
    scene.log.m_bAnswer = true;
    EXPECT_TRUE(scene.area.OnButtonUp(100, 100, 0));
    // Without a chained listener a click is not handled.
    scene.scroller.m_refListener.SetObject(nullptr);
    ASSERT_TRUE(scene.area.OnButtonDown(100, 100, 0));
    EXPECT_FALSE(scene.area.OnButtonUp(100, 100, 0));
}

TEST(MGLSpriteMouseScroller, PressesThatDoNotStartADrag) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    scene.scroller.m_grabBeforeChildren = 1;
    // A child that claims the point keeps the press.
    scene.child.m_bClaims = true;
    EXPECT_TRUE(scene.area.OnButtonDown(10, 10, 0));  // the child took it
    EXPECT_FALSE(scene.scroller.IsDragging());
    EXPECT_EQ(scene.child.m_downFlags, std::vector<uint64_t>{0});
    // The right button goes to the chained listener.
    scene.child.m_bClaims = false;
    scene.area.OnButtonDown(200, 200, 1u << 16);
    EXPECT_FALSE(scene.scroller.IsDragging());
    EXPECT_EQ(scene.log.m_log.front(), "down 200,200");
    // Without the grab, a press a child handles starts nothing.
    scene.scroller.m_grabBeforeChildren = 0;
    EXPECT_TRUE(scene.area.OnButtonDown(10, 10, 0));
    EXPECT_FALSE(scene.scroller.IsDragging());
    // A leave while dragging ends the drag and still reaches the listener.
    EXPECT_TRUE(scene.area.OnButtonDown(200, 200, 0));
    EXPECT_TRUE(scene.scroller.IsDragging());
    scene.area.OnMouseLeave(0);
    EXPECT_FALSE(scene.scroller.IsDragging());
    EXPECT_EQ(scene.root.GetMouseCapture(), nullptr);
    EXPECT_EQ(scene.log.m_log.back(), "leave");
}

TEST(MGLSpriteMouseScroller, DraggingMovesAlongTheChosenAxesWithinTheBounds) {
    struct Case {
        uint32_t axes;
        double minX, maxX;
        double dx, dy;
        double x, y;
    };
    const Case cases[] = {
        {3, 0, 100, 30, 20, 30, 20}, {1, 0, 100, 30, 20, 30, 0},  // vertical drags move nothing
        {2, 0, 100, 30, 20, 0, 20},  {0, 0, 100, 30, 20, 0, 0},
        {1, 0, 100, 150, 0, 100, 0},                               // stops at max x
        {1, 100, 0, 150, 0, 100, 0},                               // reversed range, same clamp
        {1, 100, 0, -150, 0, 0, 0},  {1, -50, -10, 0, 0, -10, 0},  // the first move clamps in
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.axes) + " " + std::to_string(c.dx));
        ScrollerClockScope clock;
        ScrollerScene scene;
        scene.scroller.m_axes = c.axes;
        scene.scroller.m_minX = c.minX;
        scene.scroller.m_maxX = c.maxX;
        scene.scroller.m_minY = 0;
        scene.scroller.m_maxY = 100;
        ASSERT_TRUE(scene.area.OnButtonDown(200, 200, 0));
        g_scrollerNow += 50;
        // The pointer in the area's space: the area sits where it is now.
        scene.area.OnMouseMove(200 + c.dx, 200 + c.dy, 0);
        EXPECT_DOUBLE_EQ(scene.area.GetParameter().vDst.x, c.x);
        EXPECT_DOUBLE_EQ(scene.area.GetParameter().vDst.y, c.y);
        EXPECT_EQ(scene.log.m_scrolled, 1);
        EXPECT_EQ(scene.log.m_pScrolled, &scene.area);
        scene.area.OnButtonUp(200 + c.dx - c.x, 200 + c.dy - c.y, 0);
    }
}

TEST(MGLSpriteMouseScroller, DragFollowsThePointerInTheParentsSpaceAndMeasuresVelocity) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    scene.scroller.m_axes = 3;
    scene.scroller.m_minX = scene.scroller.m_minY = -1000;
    scene.scroller.m_maxX = scene.scroller.m_maxY = 1000;
    ASSERT_TRUE(scene.area.OnButtonDown(200, 200, 0));
    // Each move is given in the area's space, which moves with it: the
    // pointer at parent (210, 200), then at (230, 195).
    g_scrollerNow += 50;
    scene.area.OnMouseMove(210, 200, 0);
    EXPECT_DOUBLE_EQ(scene.area.GetParameter().vDst.x, 10);
    EXPECT_DOUBLE_EQ(scene.scroller.m_velocityX, 200);
    g_scrollerNow += 100;
    scene.area.OnMouseMove(220, 195, 0);
    EXPECT_DOUBLE_EQ(scene.area.GetParameter().vDst.x, 30);
    EXPECT_DOUBLE_EQ(scene.area.GetParameter().vDst.y, -5);
    EXPECT_DOUBLE_EQ(scene.scroller.m_velocityX, 200);
    EXPECT_DOUBLE_EQ(scene.scroller.m_velocityY, -50);
    // No time passed: the velocity stays as measured (the pointer at
    // parent (240, 190)).
    scene.area.OnMouseMove(210, 195, 0);
    EXPECT_DOUBLE_EQ(scene.scroller.m_velocityX, 200);
    // While the button is held the timer moves nothing and nothing decays.
    g_scrollerNow += 500;
    scene.area.TickFrame(500);
    EXPECT_DOUBLE_EQ(scene.area.GetParameter().vDst.x, 40);
    EXPECT_DOUBLE_EQ(scene.scroller.m_velocityX, 200);
    scene.area.OnButtonUp(200, 195, 0);
    // After the release the content glides on.
    g_scrollerNow += 100;
    scene.area.TickFrame(100);
    EXPECT_GT(scene.area.GetParameter().vDst.x, 40);
}

TEST(MGLSpriteMouseScroller, InertiaDecaysToThePowerOfTheSecondsAndStops) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    scene.scroller.m_axes = 1;
    scene.scroller.m_maxX = 10000;
    scene.scroller.m_velocityX = 100;
    double expected = 0;
    for (int i = 0; i < 10; ++i) {
        g_scrollerNow += 100;
        scene.area.TickFrame(100);
        expected += 100 * std::pow(0.1, (i + 1) / 10.0) * 0.1;
    }
    EXPECT_NEAR(scene.scroller.m_velocityX, 10.0, 1e-9);
    EXPECT_NEAR(scene.area.GetParameter().vDst.x, expected, 1e-9);
    EXPECT_EQ(scene.log.m_scrolled, 10);
    // The step is the smaller of the tick's time and the clock's.
    g_scrollerNow += 1000;
    scene.area.TickFrame(100);
    EXPECT_NEAR(scene.scroller.m_velocityX, 10.0 * std::pow(0.1, 0.1), 1e-9);
    // Below 0.5 pixels per second it stops, and nothing moves.
    scene.scroller.m_velocityX = 0.6;
    const double x = scene.area.GetParameter().vDst.x;
    g_scrollerNow += 100;
    scene.area.TickFrame(100);
    EXPECT_EQ(scene.scroller.m_velocityX, 0.0);
    EXPECT_EQ(scene.area.GetParameter().vDst.x, x);
    EXPECT_EQ(scene.log.m_scrolled, 11);
    // A decay of 0 stops at once.
    scene.scroller.m_velocityX = 100;
    scene.scroller.m_decay = 0;
    g_scrollerNow += 16;
    scene.area.TickFrame(16);
    EXPECT_EQ(scene.scroller.m_velocityX, 0.0);
}

TEST(MGLSpriteMouseScroller, AStalledFrameMovesAtMostOneSecond) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    scene.scroller.m_axes = 2;
    scene.scroller.m_maxY = 10000;
    scene.scroller.m_velocityY = 100;
    g_scrollerNow += 5000;
    scene.area.TickFrame(5000);
    EXPECT_NEAR(scene.scroller.m_velocityY, 10.0, 1e-9);
    EXPECT_NEAR(scene.area.GetParameter().vDst.y, 10.0, 1e-9);
}

TEST(MGLSpriteMouseScroller, TheWheelGivesVelocityByItsFactors) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    scene.scroller.m_axes = 3;
    scene.scroller.m_maxX = scene.scroller.m_maxY = 1000;
    // Handled even though the chained listener answers false.
    EXPECT_TRUE(scene.area.OnMouseWheel(256, 10, 10, 0));
    EXPECT_EQ(scene.scroller.m_velocityX, 0.0);
    EXPECT_EQ(scene.scroller.m_velocityY, 256.0);
    EXPECT_EQ(scene.log.m_log, std::vector<std::string>{"wheel 256"});
    g_scrollerNow += 100;
    scene.area.TickFrame(100);
    EXPECT_EQ(scene.area.GetParameter().vDst.x, 0.0);  // only vertically
    EXPECT_GT(scene.area.GetParameter().vDst.y, 0.0);
    scene.scroller.m_wheelFactorX = 128;
    EXPECT_TRUE(scene.area.OnMouseWheel(-512, 10, 10, 0));
    EXPECT_EQ(scene.scroller.m_velocityX, -256.0);
    EXPECT_EQ(scene.scroller.m_velocityY, -512.0);
    // Without a chained listener it is still handled.
    scene.scroller.m_refListener.SetObject(nullptr);
    EXPECT_TRUE(scene.area.OnMouseWheel(256, 10, 10, 0));
}

TEST(MGLSpriteMouseScroller, BarsGetTheRoundedScaledOffsets) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    ScrollerBar horizontal, vertical;
    scene.scroller.m_refHorizontalBar.SetObject(&horizontal);
    scene.scroller.m_refVerticalBar.SetObject(&vertical);
    scene.scroller.m_minX = 10;
    scene.scroller.m_maxX = 500;
    scene.scroller.m_minY = -20;
    scene.scroller.m_maxY = 500;
    scene.scroller.m_barScaleX = 0.5;
    scene.scroller.m_barScaleY = 0.25;
    scene.scroller.ClampAndMove(17, 22, &scene.area);  // 3.5 and 10.5
    scene.scroller.ClampAndMove(16, 23, &scene.area);  // 3 and 10.75
    scene.scroller.ClampAndMove(0, 600, &scene.area);  // clamped: 0 and 130
    const std::vector<std::pair<int32_t, int32_t>> h = {{4, 1}, {3, 1}, {0, 1}};
    const std::vector<std::pair<int32_t, int32_t>> v = {{11, 2}, {11, 2}, {130, 2}};
    EXPECT_EQ(horizontal.m_calls, h);
    EXPECT_EQ(vertical.m_calls, v);
    EXPECT_EQ(scene.log.m_scrolled, 3);
    // An empty target changes nothing.
    scene.scroller.ClampAndMove(1, 1, nullptr);
    EXPECT_EQ(horizontal.m_calls.size(), 3u);
}

TEST(MGLSpriteMouseScroller, ValuesThatAreNotFiniteBecomeZero) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    scene.scroller.m_axes = 3;
    scene.scroller.m_minX = scene.scroller.m_minY = -100;
    scene.scroller.m_maxX = scene.scroller.m_maxY = 100;
    const double inf = std::numeric_limits<double>::infinity();
    scene.scroller.ClampAndMove(std::nan(""), inf, &scene.area);
    EXPECT_EQ(scene.area.GetParameter().vDst.x, 0.0);
    EXPECT_EQ(scene.area.GetParameter().vDst.y, 0.0);
    scene.scroller.m_wheelFactorY = inf;
    scene.area.OnMouseWheel(256, 0, 0, 0);
    EXPECT_EQ(scene.scroller.m_velocityY, 0.0);
    scene.scroller.m_velocityX = std::nan("");
    scene.scroller.m_velocityY = inf;
    g_scrollerNow += 16;
    scene.area.TickFrame(16);
    EXPECT_EQ(scene.scroller.m_velocityX, 0.0);
    EXPECT_EQ(scene.scroller.m_velocityY, 0.0);
    EXPECT_TRUE(std::isfinite(scene.area.GetParameter().vDst.x));
    EXPECT_TRUE(std::isfinite(scene.area.GetParameter().vDst.y));
}

TEST(MGLSpriteMouseScroller, AnotherTargetMovesInsteadOfTheArea) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    MGLSprite content;
    scene.scroller.m_refTarget.SetObject(&content);
    scene.scroller.m_axes = 2;
    scene.scroller.m_minY = -300;
    ASSERT_TRUE(scene.area.OnButtonDown(200, 200, 0));
    g_scrollerNow += 10;
    scene.area.OnMouseMove(200, 150, 0);
    EXPECT_EQ(content.GetParameter().vDst.y, -50.0);
    EXPECT_EQ(scene.area.GetParameter().vDst.y, 0.0);
    EXPECT_EQ(scene.log.m_pScrolled, &content);
    scene.area.OnButtonUp(200, 150, 0);
}

TEST(MGLSpriteMouseScroller, DoubleClicksAndMovesGoToTheChainedListener) {
    ScrollerClockScope clock;
    ScrollerScene scene;
    scene.log.m_bAnswer = true;
    EXPECT_TRUE(scene.scroller.OnButtonDblClk(&scene.area, 1, 2, 0));
    EXPECT_TRUE(scene.scroller.AfterButtonDblClk(&scene.area, 1, 2, 0));
    EXPECT_TRUE(scene.scroller.AfterButtonUp(&scene.area, 3, 4, 0));
    EXPECT_TRUE(scene.scroller.OnMouseMove(&scene.area, 5, 6, 0));
    EXPECT_EQ(scene.log.m_log, (std::vector<std::string>{"double 1,2", "after double 1,2",
                                                         "after up 3,4", "move 5,6"}));
    scene.scroller.m_refListener.SetObject(nullptr);
    EXPECT_FALSE(scene.scroller.OnButtonDblClk(&scene.area, 1, 2, 0));
    EXPECT_FALSE(scene.scroller.OnMouseMove(&scene.area, 5, 6, 0));
}

// An area that records the moves that reach it.
class ScrollerMoveArea : public ScrollerArea {
public:
    bool OnMouseMove(double x, double y, uint64_t nFlags) override {
        m_moves.push_back({x, y});
        return MGLSprite::OnMouseMove(x, y, nFlags);
    }
    std::vector<MGLRealPoint> m_moves;
};

TEST(MGLSpriteMouseScroller, InertiaResendsThePointerThroughTheWindowSprite) {
    qgx_test::HeadlessWindows headless;
    ScrollerClockScope clock;
    MGLWindowSprite window;
    ScrollerMoveArea area;
    MGLSpriteMouseScroller scroller;
    window.AddChild(&area);
    ASSERT_EQ(window.CreateDisplay(u"scroller", 0, 160, 120, 0, 0), 0);
    MGLWindowPoint pt;
    ASSERT_EQ(window.GetCursorPosition(pt, 0), 0);
    window.Lock(-1);
    area.SetPosition(pt.x - 200.0, pt.y - 150.0);
    scroller.m_axes = 1;
    scroller.m_minX = -10000;
    scroller.m_maxX = 10000;
    scroller.m_minY = scroller.m_maxY = pt.y - 150.0;
    scroller.m_velocityX = 100;
    scroller.m_decay = 1.0;  // no decay: 10 pixels in 100 ms
    // (called here as the frame would: not in the timer list, so the
    // window's own frames leave the area alone)
    area.m_moves.clear();
    g_scrollerNow += 100;
    scroller.OnTimer(&area, 100);
    window.GetSpritePart()->Unlock();
    EXPECT_DOUBLE_EQ(area.GetParameter().vDst.x, pt.x - 190.0);
    // The cursor did not move, the area did: the move reaches the area at
    // its new place under the cursor.
    ASSERT_FALSE(area.m_moves.empty());
    EXPECT_DOUBLE_EQ(area.m_moves.back().x, 190.0);
    EXPECT_DOUBLE_EQ(area.m_moves.back().y, 150.0);
    // Nothing moves: nothing is sent.
    scroller.m_velocityX = 0;
    area.m_moves.clear();
    window.Lock(-1);
    g_scrollerNow += 100;
    scroller.OnTimer(&area, 100);
    window.GetSpritePart()->Unlock();
    EXPECT_TRUE(area.m_moves.empty());
    EXPECT_EQ(window.CloseDisplay(), 0);
    window.RemoveChild(&area);
}

// ------------------------------------------------------------ on X11

template <class F>
bool ScrollerWaitFor(F condition, int nMs = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The window-level key listener: counts the commands that leave the tree.
class ScrollerWindowKeys : public MGLSpriteKeyListener {
public:
    bool OnCommand(MGLSprite*, const SSystem::SString& strName, int64_t, int64_t, int32_t,
                   bool) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nOk += strName == u"ok" ? 1 : 0;
        return true;
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nOk;
    }
    std::mutex m_mutex;
    int m_nOk = 0;
};

// A scrolled area of a window moved by a real drag, and a button in it
// pushed by a real click that the scroller lets through.
TEST(MGLSpriteMouseScroller, DragsAndClicksOnX11) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    if (Platform::FindProgram("xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    MGLImage content;
    content.CreateImage(400, 300, formatARGB, 32, 0, 1, 0);
    {
        MGLImageBufferInfo info;
        auto* p = static_cast<uint8_t*>(content.LockBuffer(&info, lockWrite, nullptr));
        ASSERT_NE(p, nullptr);
        for (int32_t y = 0; y < info.height; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
            for (int32_t x = 0; x < info.width; ++x) {
                row[x] = 0xFF000000u | static_cast<uint32_t>(x * 255 / 400) << 16 |
                         static_cast<uint32_t>(y * 255 / 300) << 8 | 0x40;
            }
        }
        content.UnlockBuffer(lockWrite);
    }
    MGLImage face;
    face.CreateImage(60, 30, formatARGB, 32, 0, 1, 0);
    {
        MGLImageBufferInfo info;
        auto* p = static_cast<uint8_t*>(face.LockBuffer(&info, lockWrite, nullptr));
        ASSERT_NE(p, nullptr);
        for (int32_t y = 0; y < info.height; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(p + static_cast<ptrdiff_t>(y) * info.pitchLine);
            for (int32_t x = 0; x < info.width; ++x) {
                row[x] = 0xFFFFFFFFu;
            }
        }
        face.UnlockBuffer(lockWrite);
    }
    ScrollerWindowKeys keys;
    MGLWindowSprite window;
    auto* pArea = new MGLSprite();
    pArea->SetImage(&content);
    auto* pButton = new MGLSpriteButton();
    MGLImageObject* apFaces[MGLSpriteButton::statusCount];
    for (MGLImageObject*& pFace : apFaces) {
        pFace = &face;
    }
    pButton->SetupSimpleButton(apFaces, true, nullptr, MGLSize{60, 30}, nullptr, nullptr, nullptr,
                               MGLSpriteButton::flagAllStatus);
    pButton->SetID(SSystem::SString("ok"));
    pButton->SetPosition(120, 95);
    pArea->AttachChild(pButton);
    window.AttachChild(pArea);
    window.m_spiKey.SetKeyListener(&keys);
    MGLSpriteMouseScroller scroller;
    scroller.m_axes = 3;
    scroller.m_minX = -200;
    scroller.m_minY = -150;
    scroller.m_grabBeforeChildren = 1;
    scroller.m_decay = 0;  // no glide: the content stays where the drag left it
    scroller.Attach(pArea);
    ASSERT_EQ(window.CreateDisplay(u"scroller", 0, 200, 150, 0, 0), 0);
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    const auto handle = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    ASSERT_TRUE(
        ScrollerWaitFor([&] { return Platform::CaptureNativeWindow(handle, &pixels, &w, &h); }));
    auto position = [&] {
        MGLSpriteLockScope lock(window.GetSpritePart(), __LINE__);
        return MGLRealPoint{pArea->GetParameter().vDst.x, pArea->GetParameter().vDst.y};
    };

    // A drag from (100, 75) to (60, 45) moves the content by (-40, -30).
    display.Run({"xdotool",     "search",    "--sync",    "--onlyvisible", "--name",   "^scroller$",
                 "windowfocus", "--sync",    "mousemove", "--window",      "%1",       "100",
                 "75",          "mousedown", "1",         "mousemove",     "--window", "%1",
                 "80",          "60",        "mousemove", "--window",      "%1",       "60",
                 "45",          "mouseup",   "1"});
    EXPECT_TRUE(ScrollerWaitFor([&] {
        const MGLRealPoint p = position();
        return p.x == -40.0 && p.y == -30.0 && !scroller.IsDragging();
    })) << position().x
        << "," << position().y;
    EXPECT_EQ(keys.Count(), 0);
    // A click on the button, now at (80, 65) of the window, pushes it.
    display.Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^scroller$",
                 "mousemove", "--window", "%1", "110", "80", "click", "1"});
    EXPECT_TRUE(ScrollerWaitFor([&] { return keys.Count() == 1; }));
    EXPECT_EQ(position().x, -40.0);
    {
        MGLWindowUpdateParameter param;
        EXPECT_EQ(window.UpdateWindow(&param), 0);
    }
    if (Platform::CaptureNativeWindow(handle, &pixels, &w, &h)) {
        for (uint32_t& pixel : pixels) {
            pixel |= 0xFF000000u;
        }
        qgx_test::SaveArtefactPng("mglx_mouse_scroller_x11.png", pixels, w, h);
        // The content's corner pixel (40, 30) now shows at the window's
        // origin.
        ASSERT_EQ(w, 200);
        EXPECT_EQ(pixels[0] & 0xFFFFFFu, (40u * 255 / 400) << 16 | (30u * 255 / 300) << 8 | 0x40);
    }
    EXPECT_EQ(window.CloseDisplay(), 0);
    {
        MGLSpriteLockScope lock(window.GetSpritePart(), __LINE__);
        scroller.Detach(pArea);
    }
    window.m_spiKey.SetKeyListener(nullptr);
    window.RemoveAllChildren();
}

}  // namespace
}  // namespace MirelGL
