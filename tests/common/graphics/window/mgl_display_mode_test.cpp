/*
 * Checks how a requested screen mode is matched, applied and undone, and how window rectangles are
 * fitted to monitors. The fixture gives the headless window service two monitors side by side and
 * seven modes, so the expected levels, mode numbers and coordinates follow from those tables. A
 * search leaves the mode it found in the MGLDisplayMode object and the switch then uses it, so
 * FindDisplayMode has to come before ChangeDisplayMode. The last test asks a virtual X server
 * instead and is skipped when that cannot start.
 */
#include "common/graphics/window/mgl_display_mode.h"

#include <gtest/gtest.h>

#include "platform/ui/window_service.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;
using Platform::DisplayModeInfo;
using Platform::MonitorInfo;

class MGLDisplayModeTest : public testing::Test {
protected:
    void SetUp() override {
        // The fifth number is the idMode that the tests compare. 640x480 appears three times,
        // differing in depth or rate, so that a search can stop at different levels.
        std::vector<DisplayModeInfo> modes = {
            {1024, 768, 24, 60, 1}, {800, 600, 24, 60, 2}, {640, 480, 16, 60, 3},
            {640, 480, 24, 60, 4},  {640, 480, 24, 75, 5}, {720, 576, 24, 50, 6},
            {1280, 720, 24, 60, 7},
        };
        // The second monitor starts at x = 1024, right where the first one ends. The first work
        // area is 28 rows shorter than its monitor, which tells the two rectangles apart.
        // modes[0], 1024x768 at 24 bits and 60 Hz, is the current mode.
        Platform::SetHeadlessMonitors(
            {MonitorInfo{"HEADLESS-1", {0, 0, 1024, 768}, {0, 0, 1024, 740}, true},
             MonitorInfo{"HEADLESS-2", {1024, 0, 800, 600}, {1024, 0, 800, 600}, false}},
            modes, modes[0]);
    }
    qgx_test::HeadlessWindows m_headless;
};

TEST_F(MGLDisplayModeTest, ExactSizeDepthAndRateGiveLevelFour) {
    MGLDisplayMode mode;
    EXPECT_EQ(mode.FindDisplayMode(640, 480, 24, 75, u"HEADLESS-1"), 4);
    EXPECT_EQ(mode.GetFoundMode().idMode, 5u);
    // Without the rate the first mode with the size and depth is kept at 3.
    EXPECT_EQ(mode.FindDisplayMode(640, 480, 32, 85, u"HEADLESS-1"), 2);
    // No mode has the 32 bits asked for above, so that search stops at the size. With 24 bits,
    // modes 4 and 5 both fit except for the rate.
    EXPECT_EQ(mode.FindDisplayMode(640, 480, 24, 85, u"HEADLESS-1"), 3);
    EXPECT_EQ(mode.GetFoundMode().idMode, 4u);
    // 0 depth and rate mean the current ones (24 bits, 60 Hz).
    EXPECT_EQ(mode.FindDisplayMode(640, 480, 0, 0, nullptr), 4);
    EXPECT_EQ(mode.GetFoundMode().idMode, 4u);
}

TEST_F(MGLDisplayModeTest, NoExactSizeKeepsTheSmallestLargerModeAtLevelOne) {
    MGLDisplayMode mode;
    // Four modes are at least 700x500; 720x576 is the smallest of them and wins although it runs
    // at 50 Hz.
    EXPECT_EQ(mode.FindDisplayMode(700, 500, 24, 60, u"HEADLESS-1"), 1);
    EXPECT_EQ(mode.GetFoundMode().nWidth, 720);
    EXPECT_EQ(mode.GetFoundMode().nHeight, 576);
    EXPECT_EQ(mode.FindDisplayMode(2000, 2000, 24, 60, u"HEADLESS-1"), 0);
}

TEST_F(MGLDisplayModeTest, ClampingMovesAndNarrows) {
    MGLDisplayMode mode;
    // In the first case 850 + 300 passes 1024, so x becomes 1024 - 300 = 724. In the last, 1500 +
    // 300 = 1800 still fits the second monitor, which ends at 1824, so only y and the height
    // change.
    struct Case {
        MGLWindowPoint pt;
        MGLWindowSize size;
        bool keep;
        MGLWindowPoint wantPt;
        MGLWindowSize wantSize;
    } cases[] = {
        {{850, 100}, {300, 200}, false, {724, 100}, {300, 200}},  // past the right edge
        {{-50, -20}, {300, 200}, false, {0, 0}, {300, 200}},      // past the left and top
        {{100, 100}, {1200, 200}, false, {0, 100}, {1024, 200}},  // too wide: narrowed
        {{100, 100}, {1200, 200}, true, {0, 100}, {1200, 200}},   // kept
        {{1500, 100}, {300, 900}, false, {1500, 0}, {300, 600}},  // on the second monitor
    };
    for (const Case& c : cases) {
        MGLWindowPoint pt = c.pt;
        MGLWindowSize size = c.size;
        mode.ClampToMonitor(pt, size, c.keep);
        EXPECT_EQ(pt.x, c.wantPt.x) << c.pt.x;
        EXPECT_EQ(pt.y, c.wantPt.y) << c.pt.x;
        EXPECT_EQ(size.w, c.wantSize.w) << c.pt.x;
        EXPECT_EQ(size.h, c.wantSize.h) << c.pt.x;
    }
}

TEST_F(MGLDisplayModeTest, MonitorsAreFoundByRectangleAndName) {
    MGLDisplayMode mode;
    SSystem::SString name;
    MGLMonitorHandle handle = 0;
    ASSERT_NE(mode.GetMonitorName(MGLWindowRect{1100, 10, 100, 100}, name, &handle), nullptr);
    EXPECT_TRUE(name == u"HEADLESS-2");
    MGLWindowRect monitor, work;
    ASSERT_EQ(mode.GetMonitorRects(handle, monitor, work), 0);
    EXPECT_EQ(monitor.x, 1024);
    EXPECT_EQ(mode.FindMonitorByName(u"HEADLESS-1", monitor, work, &handle), 0);
    EXPECT_EQ(work.h, 740);
    EXPECT_EQ(mode.FindMonitorByName(u"\\\\.\\DISPLAY1", monitor, work, &handle), 1);
    // Starts at 7 so that the 0 expected below proves the call wrote it.
    uint32_t index = 7;
    EXPECT_EQ(mode.GetAdapterOfMonitor(nullptr, handle, &index), nullptr);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(mode.GetMonitorFrequency(u"HEADLESS-1"), 60u);
}

// A switched mode is given back when the object goes, and by the service's
// own restore (normal exit, fatal signal) when the object never does.
TEST_F(MGLDisplayModeTest, SwitchedModeIsRestored) {
    {
        // The inner block ends the object's life, so the checks after it see what its destructor
        // did.
        MGLDisplayMode mode;
        ASSERT_EQ(mode.FindDisplayMode(800, 600, 24, 60, u"HEADLESS-1"), 4);
        ASSERT_EQ(mode.ChangeDisplayMode(u"HEADLESS-1"), 0);
        Platform::DisplayModeInfo now;
        Platform::GetCurrentDisplayMode("HEADLESS-1", &now);
        EXPECT_EQ(now.width, 800);
        EXPECT_TRUE(mode.IsChanged());
    }
    Platform::DisplayModeInfo now;
    Platform::GetCurrentDisplayMode("HEADLESS-1", &now);
    EXPECT_EQ(now.width, 1024);
    EXPECT_FALSE(Platform::IsDisplayModeChanged());
}

// Does without the fixture, so the monitor and its modes come from the X server.
TEST(MGLDisplayModeX11, MonitorsAndCurrentModeThroughRandR) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why, "1024x768x24")) {
        GTEST_SKIP() << why;
    }
    MGLDisplayMode mode;
    SSystem::SString name;
    MGLMonitorHandle handle = 0;
    ASSERT_NE(mode.GetMonitorName(MGLWindowRect{10, 10, 100, 100}, name, &handle), nullptr);
    MGLWindowRect monitor, work;
    ASSERT_EQ(mode.GetMonitorRects(handle, monitor, work), 0);
    EXPECT_EQ(monitor.w, 1024);
    EXPECT_EQ(monitor.h, 768);
    EXPECT_EQ(mode.FindDisplayMode(1024, 768, 0, 0, name.GetText()), 4);
}

}  // namespace
