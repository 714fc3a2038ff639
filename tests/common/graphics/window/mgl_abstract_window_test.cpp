/*
 * Tests frame pacing and the base behaviour of windows without opening a real one. The pacing
 * tests install a hand-moved clock, build a parameter whose last update is the current time, move
 * the clock, call PaceFrame and check the sleep, frame count and carried error. The window tests
 * use a stub subclass to check lock depth per thread, the list of registered windows, default
 * replies and interface setters. The last test covers mouse button dispatch and wheel scaling.
 */
#include "common/graphics/window/mgl_abstract_window.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/system/s_synchronism.h"

namespace {

using namespace MirelGL;

// A clock that tests move by hand; sleeping advances it.
struct ManualClock {
    static uint64_t now;
    static uint32_t slept;
    static uint64_t Read() { return now; }
    static void Sleep(uint32_t ms) {
        slept += ms;
        now += ms;
    }
    // Resets the shared statics, so each test or loop pass starts at 1000 with no sleep counted,
    // whatever ran before.
    ManualClock() {
        now = 1000;
        slept = 0;
        MGLWindowUpdateParameter::SetClock(&Read, &Sleep);
    }
    ~ManualClock() { MGLWindowUpdateParameter::SetClock(nullptr, nullptr); }
};
uint64_t ManualClock::now = 0;
uint32_t ManualClock::slept = 0;

// Elapsed time is zero until the test moves the clock. Create the ManualClock first, because its
// constructor resets the time copied here.
MGLWindowUpdateParameter Paced(uint32_t fps,
                               uint64_t flags = MGLWindowUpdateParameter::updateWaitFrames) {
    MGLWindowUpdateParameter p;
    p.flagsUpdate = flags;
    p.framesPerSec = fps;
    p.framesPast = 1;
    p.msecLastUpdate = ManualClock::now;
    return p;
}

// Pacing needs both a frame rate and the wait flag; each case lacks one. The preset 3 and 7 must
// therefore survive, although 50 ms have passed.
TEST(MGLWindowUpdateParameter, WithoutPacingOnlyTheTimesAreStored) {
    ManualClock clock;
    for (auto [fps, flags] :
         {std::pair<uint32_t, uint64_t>{0, MGLWindowUpdateParameter::updateWaitFrames}, {60, 0}}) {
        MGLWindowUpdateParameter p = Paced(fps, flags);
        p.framesPast = 3;
        p.msecFrameError = 7;
        ManualClock::now += 50;
        p.PaceFrame(9, 60);
        EXPECT_EQ(p.msecLastUpdate, ManualClock::now);
        EXPECT_EQ(p.msecRendering, 9u);
        EXPECT_EQ(p.framesPast, 3u);
        EXPECT_EQ(p.msecFrameError, 7);
        EXPECT_EQ(ManualClock::slept, 0u);
    }
}

// An early frame sleeps out its budget less one millisecond: 17 ms at 60
// frames per second and 20 ms at 50.
TEST(MGLWindowUpdateParameter, BudgetIsRoundedFrameTime) {
    for (auto [fps, budget] : {std::pair<uint32_t, uint32_t>{60, 17}, {50, 20}}) {
        ManualClock clock;
        MGLWindowUpdateParameter p = Paced(fps);
        p.PaceFrame(1, 60);  // elapsed 0
        EXPECT_EQ(ManualClock::slept, budget - 1) << fps;
        EXPECT_EQ(p.framesPast, 1u);
        // e = 0 + (budget - 1) - budget = -1, then decayed: -1 - (-1 >> 3) = 0.
        EXPECT_EQ(p.msecFrameError, 0);
    }
}

TEST(MGLWindowUpdateParameter, ALateFrameAdvancesAtMostFourFrames) {
    ManualClock clock;
    MGLWindowUpdateParameter p = Paced(60);
    // With a 17 ms budget, 100 ms elapsed leaves an error of 100 - 17 = 83. Decay takes off 83 >>
    // 3 = 10, giving 73, and the limit 4000 / 60 = 66 cuts it again.
    ManualClock::now += 100;
    p.PaceFrame(5, 60);
    EXPECT_EQ(p.framesPast, 4u);  // (60 * 100 + 900) / 1000 = 6, capped
    EXPECT_EQ(ManualClock::slept, 0u);
    EXPECT_EQ(p.msecFrameError, 66);  // 83 decayed to 73, clamped to 4000 / 60
}

// A stall so long that fps × elapsed passes 32 bits still counts as behind.
TEST(MGLWindowUpdateParameter, ALongStallDoesNotWrapTheFrameCount) {
    ManualClock clock;
    MGLWindowUpdateParameter p = Paced(60);
    // With the wrapped product, (44 + 900) / 1000 would be 0 frames, and the stall would pass for
    // an early frame.
    ManualClock::now += 71582789;  // 60 × this wraps to 44 in 32 bits
    p.PaceFrame(5, 60);
    EXPECT_EQ(p.framesPast, 4u);
}

// The rows sit on either side of two frames' worth of time. At 120 fps the margin is 1 ms, so 16
// ms of rendering makes 17; at 119 it is 3 ms, so 14 ms already does. Using 3 ms at 120 would turn
// the 15 ms row into 18 ms, or 2.16, and give 3 instead of 2.
TEST(MGLWindowUpdateParameter, MarginIsOneMillisecondFrom120Fps) {
    // framesPast 3 and an early frame: need = fps × (render + margin) rounded up.
    for (auto [fps, render, expected] :
         {std::tuple<uint32_t, uint32_t, uint32_t>{120, 16, 3},  // 120 × 17 → 2.04 → 3
          {119, 14, 3},                                          // 119 × 17 → 2.023 → 3
          {120, 15, 2},                                          // 120 × 16 → 1.92 → 2
          {119, 13, 2}}) {                                       // 119 × 16 → 1.904 → 2
        ManualClock clock;
        MGLWindowUpdateParameter p = Paced(fps);
        p.framesPast = 3;
        p.msecRendering = 0;
        p.PaceFrame(render, 0);
        EXPECT_EQ(p.framesPast, expected) << fps << " " << render;
    }
}

TEST(MGLWindowUpdateParameter, FrameErrorStaysWithinItsLimit) {
    ManualClock clock;
    MGLWindowUpdateParameter p = Paced(60);
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        // The fixed seed makes a failure repeatable, and unsigned overflow is well defined. The
        // low bit flips on every step, so the last argument of PaceFrame alternates between 0 and
        // 60.
        seed = seed * 1103515245 + 12345;
        ManualClock::now += (seed >> 16) % 90;
        p.PaceFrame((seed >> 8) % 40, (seed & 1) ? 60 : 0);
        if (seed & 2) {
            // Toggled after the call, so the new mode first applies to the next frame, with the
            // error carried over from the old one.
            p.flagsUpdate ^= MGLWindowUpdateParameter::updateVSync;
        }
        ASSERT_LE(p.msecFrameError, 66);
        ASSERT_GE(p.msecFrameError, -66);
        ASSERT_GE(p.framesPast, 1u);
        ASSERT_LE(p.framesPast, 4u);
    }
}

// Gives fixed replies with no real window behind them, leaving the base class's own locking,
// listing and defaults to be tested.
class PlainWindow : public MGLAbstractWindow {
public:
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    MGLRenderContext* GetRenderContext(uint32_t) override { return nullptr; }
    void ReleaseRenderContext(MGLRenderContext*) override {}
    VSLObject* GetRenderDevice() override { return nullptr; }
    void* GetWindowHandle() override { return nullptr; }
};

TEST(MGLAbstractWindow, LockDepthIsZeroOffTheOwnerAndCountsOnIt) {
    PlainWindow window;
    EXPECT_EQ(window.GetLockDepth(), 0);
    ASSERT_EQ(window.Lock(-1), 0u);
    ASSERT_EQ(window.LockAt(__FILE__, __LINE__, 10), 0u);
    EXPECT_EQ(window.GetLockDepth(), 2);
    // The depth is that of the calling thread: this one sees 0 while the main thread still holds
    // two levels.
    std::thread other([&] { EXPECT_EQ(window.GetLockDepth(), 0); });
    other.join();
    EXPECT_EQ(window.GetLockDepth(), 2);
    // Gives up both levels at once and returns their number, which RestoreLock needs to take the
    // same depth again.
    EXPECT_EQ(window.ReleaseLockAll(), 2u);
    EXPECT_EQ(window.GetLockDepth(), 0);
    EXPECT_EQ(window.RestoreLock(2), 0u);
    EXPECT_EQ(window.GetLockDepth(), 2);
    window.Unlock();
    window.Unlock();
    EXPECT_EQ(window.GetLockDepth(), 0);
}

TEST(MGLAbstractWindow, ListHoldsAWindowOnce) {
    PlainWindow a, b;
    a.RegisterWindow();
    a.RegisterWindow();
    b.RegisterWindow();
    b.RegisterWindow();  // b is last: its link is empty, the list walk finds it
    int count = 0;
    {
        // Held for the whole walk so that the links can't change under it; the block ends the hold
        // before the list is altered again.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        for (MGLAbstractWindow* w = MGLAbstractWindow::GetFirstWindow(); w != nullptr;
             w = w->GetNextWindow()) {
            count += (w == &a || w == &b) ? 1 : 0;
        }
    }
    EXPECT_EQ(count, 2);
    PlainWindow unlisted;
    // Removing a window that was never registered has to leave the others linked.
    unlisted.UnregisterWindow();
    a.UnregisterWindow();
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        EXPECT_EQ(MGLAbstractWindow::GetFirstWindow(), &b);
    }
}

TEST(MGLAbstractWindow, DefaultsAndInterfaceSetters) {
    PlainWindow window;
    MGLWindowSize size;
    EXPECT_EQ(window.CreateDisplay(u"x", 0, 640, 480, 0, 0), 1);
    EXPECT_EQ(window.GetDisplaySize(size), 1);
    EXPECT_EQ(window.ChangeWindowSize(10, 10), 1);
    EXPECT_FALSE(window.IsWindowActive());
    MGLWindowVector v{1.5, 2.5};
    window.ScreenPositionFromClient(v);
    EXPECT_EQ(v.x, 1.5);
    MGLKeyInterface keys;
    // The setter returns the previous interface. Setting null afterwards also matters for
    // lifetime: keys is destroyed before window, which would otherwise keep a dangling pointer.
    EXPECT_EQ(window.SetKeyInterface(&keys), nullptr);
    EXPECT_EQ(window.SetKeyInterface(nullptr), &keys);
    EXPECT_EQ(window.GetLockDepth(), 0);  // the setter let the lock go
}

// Each handler returns its new count as a bool, so it reports the click as handled. The middle
// button has no override here.
struct CountingMouse : MGLMouseInterface {
    int left = 0, right = 0;
    bool OnLButtonDown(MGLAbstractWindow*, int32_t, int32_t, uint64_t) override { return ++left; }
    bool OnRButtonDown(MGLAbstractWindow*, int32_t, int32_t, uint64_t) override { return ++right; }
};

TEST(MGLMouseInterface, ButtonsDispatchByTheirBitsAndTheMiddleIsNotHandled) {
    CountingMouse mouse;
    // The button bit is widened to 64 bits before the shift, matching the width of the flags
    // argument.
    EXPECT_TRUE(mouse.OnButtonDown(nullptr, 0, 0, uint64_t{mouseButtonLeft} << mouseButtonShift));
    EXPECT_TRUE(mouse.OnButtonDown(nullptr, 0, 0, uint64_t{mouseButtonRight} << mouseButtonShift));
    EXPECT_FALSE(
        mouse.OnButtonDown(nullptr, 0, 0, uint64_t{mouseButtonMiddle} << mouseButtonShift));
    EXPECT_EQ(mouse.left, 1);
    EXPECT_EQ(mouse.right, 1);
    EXPECT_EQ(MGLWheelDelta(120), 256);
    // Half of 120 keeps its value only if the multiplication comes first: -60 * 256 / 120 = -128,
    // whereas -60 / 120 is already 0 in integers.
    EXPECT_EQ(MGLWheelDelta(-60), -128);
    EXPECT_EQ(MGLWheelDelta(1), 2);  // 256 / 120 truncated
}

}  // namespace
