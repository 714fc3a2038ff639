/*
 * Exercises the window class through a derived probe: creating and closing a display, calls that
 * cross into its UI thread, giving up the lock, input draining, styles, class names, full screen
 * and docking. A window made without a parent runs its message loop on a thread of its own, so the
 * tests either wait for results through its public calls or run a lambda on that thread when they
 * touch state it owns. Fixture tests run against headless windows with a 1920 × 1080 screen. The
 * two plain tests choose their own backend: one makes it fail to load, the other opens a real X11
 * window and is skipped when no virtual display starts. Status calls return 0 for success and 1
 * for a refusal, so the probe's own method returns 7 to stand apart from both.
 */
#include "common/graphics/window/ui_thread_test_support.h"
#include "common/graphics/window/mgl_generic_window.h"

#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/core/backend_module.h"
#include "platform/io/child_process.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/thread_local_slot.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/captured_debug_output.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;
using Clock = std::chrono::steady_clock;

// A window whose tests look into its UI thread.
class ProbeWindow : public MGLGenericWindow {
public:
    using MGLGenericWindow::MGLGenericWindow;
    // Atomic because WindowProc raises it on the UI thread while the test body resets it from its
    // own thread.
    std::atomic<int> userMessages{0};
    // Off by default, so that ending the thread needs no lock except in the test that sets this
    // before closing.
    std::atomic<bool> lockOnExit{false};

    // Counts user messages and swallows them, so a test can tell exactly how many were dispatched;
    // the rest must reach the base class, which does the real window work.
    intptr_t WindowProc(uint32_t nMessage, uintptr_t wParam, intptr_t lParam) override {
        if (nMessage == Platform::kMessageUser) {
            ++userMessages;
            return 0;
        }
        return MGLGenericWindow::WindowProc(nMessage, wParam, lParam);
    }
    // Runs on the UI thread as it ends. With lockOnExit set it blocks here for as long as another
    // thread holds the window lock, which is what a closing caller has to allow for.
    void OnUIThreadExit() override {
        if (lockOnExit) {
            Lock(-1);
            Unlock();
        }
    }
    // Can return only once the lock has been free for this thread, so a result of 7 proves that
    // the caller let go of it.
    int LockOnUIThread(void*) {
        Lock(-1);
        Unlock();
        return 7;
    }
    // Reports the thread it runs on through p, which must point to a uint32_t that stays alive
    // until the call has returned.
    int ThreadIdStep(void* p) {
        *static_cast<uint32_t*>(p) = Platform::GetCurrentThreadId();
        return 0;
    }
};

class MGLGenericWindowTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the headless setup is made before the body
    // runs and outlives the windows declared inside it.
    qgx_test::HeadlessWindows m_headless;
};

// A window backend asked for by QGX_WINDOW_BACKEND whose module cannot be
// loaded: the display is refused (never a headless window in its place), and
// the debug output names the module and the folder searched.
TEST(MGLGenericWindowBackend, DisplayIsRefusedWhenTheAskedBackendCannotLoad) {
    // Holds no files, so looking for the module here must fail; its path is also the text expected
    // in the debug output further down.
    qgx_test::TempDirectory empty;
    qgx_test::ScopedEnvironmentVariable backend("QGX_WINDOW_BACKEND", "x11");
    Platform::SetBackendModuleFolderForTesting(empty.Path().string());
    Platform::ResetWindowServiceForTesting();
    {
        QgxTest::CapturedDebugOutput debug;
        ProbeWindow window;
        // A refused creation returns 1 and must leave no trace of a window: neither the exists
        // flag nor a handle.
        EXPECT_EQ(window.CreateDisplay(u"refused", 0, 320, 240, 0, 0), 1);
        EXPECT_FALSE(window.m_fExists);
        EXPECT_EQ(window.GetWindowHandle(), nullptr);
        EXPECT_NE(debug.Text().find("No window can be made: QGX_WINDOW_BACKEND=x11, but the "
                                    "backend module libqgx_platform_x11.so cannot be loaded"),
                  std::string::npos)
            << debug.Text();
        EXPECT_NE(debug.Text().find("(" + empty.Path().string() + ")"), std::string::npos)
            << debug.Text();
    }
    {
        // A window whose creation failed is deleted at once: its UI thread
        // must be over by then (the sanitizers catch a thread still ending
        // in the deleted window).
        // The thread's exit is slowed so that the old order shows at once.
        struct SlowExitWindow : ProbeWindow {
            // A plain int is enough because the test reads it after the creation call has
            // returned, by when the UI thread must have ended. Were the thread still running, this
            // would be a data race.
            int nExits = 0;
            // Sleeps before counting, so a creation call that returned without waiting for the
            // thread would still find the old count.
            void OnUIThreadExit() override {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++nExits;
                ProbeWindow::OnUIThreadExit();
            }
        };
        QgxTest::CapturedDebugOutput debug;
        // Both creation calls fail in each round, and each has started and ended a UI thread of
        // its own: the count goes from 0 to 1 after CreateDisplay and to 2 after CreateWindow. The
        // window is then deleted at the end of the round.
        for (int i = 0; i < 3; ++i) {
            auto window = std::make_unique<SlowExitWindow>();
            EXPECT_EQ(window->CreateDisplay(u"refused", 0, 320, 240, 0, 0), 1);
            EXPECT_EQ(window->nExits, 1);
            EXPECT_EQ(window->CreateWindow(u"refused", 320, 240, 0, nullptr), 1);
            EXPECT_EQ(window->nExits, 2);
        }
    }
    // The folder setting is global to the process, so it is put back before the temporary
    // directory goes away and later tests look for a backend.
    Platform::SetBackendModuleFolderForTesting({});
    Platform::ResetWindowServiceForTesting();
}

TEST_F(MGLGenericWindowTest, DisplayIsCreatedOnItsOwnThreadAndClosed) {
    ProbeWindow window;
    ASSERT_EQ(window.CreateDisplay(u"display", 0, 640, 480, 0, 0), 0);
    EXPECT_TRUE(window.m_fExists);
    EXPECT_NE(window.GetUIThreadId(), Platform::GetCurrentThreadId());
    // A second creation on a living window is refused, and the size read next is still 640 × 480,
    // so the refused call changed nothing.
    EXPECT_EQ(window.CreateDisplay(u"again", 0, 320, 200, 0, 0), 1);
    MGLWindowSize size;
    ASSERT_EQ(window.GetDisplaySize(size), 0);
    EXPECT_EQ(size.w, 640);
    EXPECT_EQ(size.h, 480);
    EXPECT_EQ(Platform::GetNativeWindowTitle(
                  static_cast<Platform::WindowHandle>(window.GetWindowHandle())),
              "display");
    {
        // The list of windows is shared by all UI threads and is read under the global lock.
        // Finding this window first also shows that no other window stands before it. The inner
        // scope frees the lock well before the window is closed.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        EXPECT_EQ(MGLAbstractWindow::GetFirstWindow(), &window);
    }
    // Centred on the primary screen (1920 × 1080) by its outer size: a fixed
    // frame of 3 and a caption of 19 around 640 × 480.
    MGLWindowRect rect;
    // The outer size is 640 + 2 × 3 = 646 by 480 + 2 × 3 + 19 = 505. Centring gives x = 1274 / 2 =
    // 637 and y = 575 / 2 = 287, the half pixel being dropped by integer division.
    ASSERT_TRUE(window.GetWindowRect(rect));
    EXPECT_EQ(rect.w, 646);
    EXPECT_EQ(rect.h, 505);
    EXPECT_EQ(rect.x, (1920 - 646) / 2);
    EXPECT_EQ(rect.y, (1080 - 505) / 2);
    EXPECT_EQ(window.CloseDisplay(), 0);
    EXPECT_FALSE(window.m_fExists);
    // With the display already gone there is nothing to close, which is reported as 1.
    EXPECT_EQ(window.CloseDisplay(), 1);
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        EXPECT_EQ(MGLAbstractWindow::GetFirstWindow(), nullptr);
    }
    // A closed window can be made again.
    ASSERT_EQ(window.CreateDisplay(u"display", 0, 320, 240, 0, 0), 0);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

TEST_F(MGLGenericWindowTest, LayeredWindowMakesItsColourAndDepthImages) {
    ProbeWindow window;
    ASSERT_EQ(
        window.CreateWindow(u"layered", 200, 120, MGLGenericWindow::flagLayeredWindow, nullptr), 0);
    ASSERT_TRUE(window.IsLayered());
    struct Case {
        MGLSmartImage* image;
        uint32_t format, depth;
        // Compared as a mask: these bits must be present, while further bits in the record are
        // allowed.
        uint64_t imageFlags;  // what the record carries for the buffer flag asked
    } cases[] = {
        // a render target: 4-byte aligned packed rows
        {&window.m_imgLayered, 0x4000001, 32, imageFlagPixelAlign4 | imageFlagPackedLine},
        // on the device only: no pixel memory, neither readable nor writable
        {&window.m_imgLayeredDepth, 8197, 32,
         imageFlagNoBuffer | imageFlagNoReadable | imageFlagNoWritable},
    };
    for (const Case& c : cases) {
        MGLImageBufferInfo info;
        ASSERT_EQ(c.image->GetImageInfo(&info), 0) << c.format;
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.depth, c.depth);
        EXPECT_EQ(info.width, window.m_sizeClient.w);
        EXPECT_EQ(info.height, window.m_sizeClient.h);
        const uint64_t flags = c.image->GetImageBuffer()->nFlags;
        EXPECT_EQ(flags & c.imageFlags, c.imageFlags) << c.format;
    }
    // The colour image has pixels to read back; the depth image has none.
    EXPECT_NE(window.m_imgLayered.GetImageBuffer()->pImage, nullptr);
    // With no pixel memory the pointer stays null, so code that reads the depth image back must
    // not expect a buffer.
    EXPECT_EQ(window.m_imgLayeredDepth.GetImageBuffer()->pImage, nullptr);
    // The images follow the client size and are kept while it stays (made
    // on the window's thread, which presents them as it paints).
    MGLImageBuffer* pColour = window.m_imgLayered.GetImageBuffer();
    // The client size has not changed, so the same buffer object must remain; comparing its
    // address shows that the images were not made anew.
    qgx_test::RunOnUIThread(window, [&] { window.PrepareLayeredBuffers(); });
    EXPECT_EQ(window.m_imgLayered.GetImageBuffer(), pColour);
    // Changes the recorded client size directly, without resizing the native window, so the new
    // images can come only from PrepareLayeredBuffers comparing sizes. Both steps share one lambda
    // so that no message is handled between them.
    qgx_test::RunOnUIThread(window, [&] {
        window.m_sizeClient = MGLWindowSize{64, 48};
        window.PrepareLayeredBuffers();
    });
    MGLImageBufferInfo info;
    ASSERT_EQ(window.m_imgLayeredDepth.GetImageInfo(&info), 0);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// CloseDisplay normally waits for the UI thread to end. Called on that very thread the wait could
// never finish, so it must return 0 first and let the thread end afterwards.
TEST_F(MGLGenericWindowTest, CloseFromTheOwnUIThreadDoesNotWaitForItself) {
    ProbeWindow window;
    ASSERT_EQ(window.CreateDisplay(u"self", 0, 320, 240, 0, 0), 0);
    int result = -1;
    qgx_test::RunOnUIThread(window, [&] { result = window.CloseDisplay(); });
    EXPECT_EQ(result, 0);
    // The thread may still be ending when the lambda returns, so the test joins it before reading
    // m_fExists and before the window is destroyed.
    window.m_thread.Wait(-1);
    EXPECT_FALSE(window.m_fExists);
}

TEST_F(MGLGenericWindowTest, ChildMadeOnItsParentsThreadIsMadeAtOnce) {
    ProbeWindow parent;
    ASSERT_EQ(parent.CreateDisplay(u"parent", 0, 320, 240, 0, 0), 0);
    ProbeWindow child;
    int result = -1;
    // The parent's thread is busy with this lambda, so a creation that was queued to it and waited
    // for would never run. The child must be created directly inside the call.
    qgx_test::RunOnUIThread(parent,
                            [&] { result = child.CreateWindow(u"child", 100, 50, 0, &parent); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(child.m_fExists);
    EXPECT_EQ(child.GetUIThreadId(), parent.GetUIThreadId());
    // Calls to the child travel to the shared thread.
    uint32_t ran = 0;
    // A pointer to a method of the derived class needs an explicit cast to the base class's method
    // type. The call is valid because the object it runs on really is a ProbeWindow.
    EXPECT_EQ(child.CallMethodOnUIThread(
                  static_cast<MGLGenericWindow::PFN_UI_METHOD>(&ProbeWindow::ThreadIdStep), &ran),
              0);
    EXPECT_EQ(ran, parent.GetUIThreadId());
    // The child lives on the parent's thread, so it is closed first, while that thread still runs
    // its message loop.
    EXPECT_EQ(child.CloseWindow(), 0);
    EXPECT_FALSE(child.m_fExists);
    EXPECT_EQ(parent.CloseDisplay(), 0);
}

TEST_F(MGLGenericWindowTest, CallWhileHoldingTheLockGivesItUpAfter100Ms) {
    ProbeWindow window;
    ASSERT_EQ(window.CreateDisplay(u"lock", 0, 320, 240, 0, 0), 0);
    ASSERT_EQ(window.Lock(-1), 0u);
    // Taken twice so that the lock is two levels deep; releasing a single level would still keep
    // the UI thread out.
    ASSERT_EQ(window.Lock(-1), 0u);
    auto start = Clock::now();
    // The method blocks on the lock held here. After waiting at least 100 ms the call gives up
    // both levels, the method gets through and returns 7, and both levels are taken back before
    // the call returns.
    int result = window.CallMethodOnUIThread(
        static_cast<MGLGenericWindow::PFN_UI_METHOD>(&ProbeWindow::LockOnUIThread), nullptr);
    auto waited = Clock::now() - start;
    EXPECT_EQ(result, 7);
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // The depth must be 2 again, as the caller still owes two calls to Unlock.
    EXPECT_EQ(window.GetLockDepth(), 2);
    window.Unlock();
    window.Unlock();
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// Closing waits for the UI thread to end; that thread may need the lock the
// caller holds, so the wait gives it up.
TEST_F(MGLGenericWindowTest, CloseWhileHoldingTheLockDoesNotDeadlock) {
    ProbeWindow window;
    ASSERT_EQ(window.CreateDisplay(u"close", 0, 320, 240, 0, 0), 0);
    window.lockOnExit = true;
    // Lock, close and unlock all happen on this one worker thread, since a lock belongs to the
    // thread that took it. The depth is read before Unlock, so 1 means that the lock was taken
    // back after the wait.
    auto closing = std::async(std::launch::async, [&] {
        window.Lock(-1);
        int result = window.CloseDisplay();
        int32_t depth = window.GetLockDepth();
        window.Unlock();
        return std::pair<int, int32_t>(result, depth);
    });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [result, depth] = closing.get();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(depth, 1);
}

// A call whose UI thread's queue ends before taking it fails with 1.
TEST_F(MGLGenericWindowTest, CallToAnEndingQueueFails) {
    ProbeWindow window;
    ASSERT_EQ(window.CreateDisplay(u"ending", 0, 320, 240, 0, 0), 0);
    std::promise<void> callPosted;
    std::shared_future<void> posted = callPosted.get_future().share();
    // Keeps the UI thread busy so that it cannot take the call posted behind it, then ends that
    // thread's own queue with the call still waiting in it. The extra 20 ms give the calling
    // thread more time to post.
    qgx_test::UIThreadFunctionProcedure blocker([&] {
        posted.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Platform::EndMessageQueue();
    });
    ASSERT_EQ(window.PostUIThread(&blocker), 0);
    // Runs on another thread because the call blocks until it is answered or its queue ends.
    auto call = std::async(std::launch::async, [&] {
        uint32_t ran = 0;
        return window.CallMethodOnUIThread(
            static_cast<MGLGenericWindow::PFN_UI_METHOD>(&ProbeWindow::ThreadIdStep), &ran);
    });
    // Nothing signals that the call has been queued, so the test allows it 20 ms here, on top of
    // the pause in the blocker.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    callPosted.set_value();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call.get(), 1);
    // The blocker is a local object that the UI thread uses, so it must have finished before it
    // goes out of scope.
    blocker.Wait();
    // The UI thread's loop makes its queue again when it next waits for a
    // message; until then calls to it fail as the ended queue's did.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Platform::HasMessageQueue(window.GetUIThreadId()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(window.CloseDisplay(), 0);
}

TEST_F(MGLGenericWindowTest, ProcessUserInputStopsAfter256Messages) {
    ProbeWindow window;
    ASSERT_EQ(window.CreateDisplay(u"input", 0, 320, 240, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    // With a long timeout 256 of the 300 messages are taken and 44 stay queued. With a timeout of
    // 0 one message is still handled, since the time is looked at after a dispatch, and 299 stay
    // queued.
    for (auto [timeoutValue, expectedValue] : {std::pair<uint64_t, int>{1000000, 256}, {0, 1}}) {
        uint64_t timeout = timeoutValue;
        int expected = expectedValue;
        window.userMessages = 0;
        // Posting and processing share one lambda on the UI thread, so the thread's own loop
        // cannot take messages in between and spoil the count.
        qgx_test::RunOnUIThread(window, [&] {
            for (int i = 0; i < 300; ++i) {
                Platform::PostNativeMessage(hWnd, Platform::kMessageUser, 0, 0);
            }
            EXPECT_EQ(window.ProcessUserInput(timeout), 0);
            EXPECT_EQ(window.userMessages.load(), expected) << timeout;
            // The rest go through the loop.
            window.ProcessUserInput(1000000);
            // Two rounds are needed after the zero timeout: 256 + 43 = 299. Messages left over
            // would be counted in the next case.
            window.ProcessUserInput(1000000);
        });
    }
    EXPECT_EQ(window.CloseDisplay(), 0);
    EXPECT_EQ(window.ProcessUserInput(0), 1);
}

TEST_F(MGLGenericWindowTest, CursorRules) {
    ProbeWindow window;
    EXPECT_FALSE(window.IsShowCursor());
    ASSERT_EQ(window.CreateDisplay(u"cursor", 0, 320, 240, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    EXPECT_EQ(window.SetCursor(u"IDC_IBEAM"), 0);
    EXPECT_EQ(Platform::GetNativeWindowCursor(hWnd), "IDC_IBEAM");
    // Changes the native cursor behind the window's back. If setting the same name again did any
    // work, IDC_WAIT would be replaced.
    Platform::SetNativeWindowCursor(hWnd, "IDC_WAIT", false);
    EXPECT_EQ(window.SetCursor(u"IDC_IBEAM"), 0);  // the same name: nothing happens
    EXPECT_EQ(Platform::GetNativeWindowCursor(hWnd), "IDC_WAIT");
    EXPECT_EQ(window.SetCursor(u"NO_SUCH_CURSOR"), 0);
    // An unknown name falls back to the arrow, yet the call succeeds and the window remembers the
    // name as it was given.
    EXPECT_EQ(Platform::GetNativeWindowCursor(hWnd), "IDC_ARROW");
    EXPECT_TRUE(window.GetCursorName() == u"NO_SUCH_CURSOR");
    // No frame images are given, so there is nothing to build a frame from and the call is
    // refused.
    EXPECT_EQ(window.SetExteriorBackgroundFrame(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

TEST_F(MGLGenericWindowTest, StylesFollowTheOptionalFlags) {
    using W = MGLGenericWindow;
    struct Case {
        uint64_t flags;
        bool fullScreen;
        // All bits in set must appear in the style and no bit in clear may. The pairs show how
        // flags depend on each other: a maximise box needs a variable size as well, and full
        // screen drops the caption and frame whatever the flags ask.
        uint32_t set, clear;
    } cases[] = {
        {0, false, W::styleCaption | W::styleVisible, W::styleThickFrame | W::styleSysMenu},
        {W::flagAllowMaximize, false, W::styleCaption, W::styleMaximizeBox | W::styleThickFrame},
        {W::flagAllowMaximize | W::flagVariableWindowSize, false,
         W::styleMaximizeBox | W::styleThickFrame | W::styleSysMenu, 0},
        {W::flagAllowMinimize, false, W::styleMinimizeBox | W::styleSysMenu, 0},
        {W::flagPopupWindow | W::flagInvisibleWindow, false, W::stylePopup,
         W::styleCaption | W::styleVisible},
        {W::flagVariableWindowSize | W::flagAllowMaximize, true, 0,
         W::styleCaption | W::styleThickFrame | W::styleMaximizeBox},
        {W::flagChildWindow, false, W::styleChild | W::styleClipSiblings, 0},
    };
    ProbeWindow window;
    for (const Case& c : cases) {
        // No window exists here; the flags are written straight to the field because the style is
        // worked out from them alone.
        window.m_nOptionalFlags = c.flags;
        uint32_t style = window.MakeWindowStyle(0, c.fullScreen);
        EXPECT_EQ(style & c.set, c.set) << std::hex << c.flags;
        EXPECT_EQ(style & c.clear, 0u) << std::hex << c.flags;
    }
    window.m_nOptionalFlags = W::flagUseDblClick;
    // The IME class bit passed in does not survive, and NoClose is present because flagAllowClose
    // is missing. With that flag alone, as checked next, no class bits remain.
    EXPECT_EQ(window.MakeClassStyle(W::classIme), W::classDblClks | W::classNoClose);
    window.m_nOptionalFlags = W::flagAllowClose;
    EXPECT_EQ(window.MakeClassStyle(0), 0u);
}

TEST_F(MGLGenericWindowTest, ClassIsReusedAndNumberedAfterAForeignOne) {
    // Registered classes outlast the windows that used them, so names left by earlier tests are
    // removed to start from a known state.
    Platform::UnregisterWindowClass("ZavraQGX4_MGLGenericWindow");
    Platform::UnregisterWindowClass("ZavraQGX4_MGLGenericWindow0");
    Platform::UnregisterWindowClass("ZavraQGX4_MGLGenericWindow1");
    ProbeWindow a, b;
    ASSERT_EQ(a.RegisterWindowClass(), 0);
    ASSERT_EQ(b.RegisterWindowClass(), 0);
    EXPECT_TRUE(b.GetClassName16() == u"ZavraQGX4_MGLGenericWindow");
    EXPECT_FALSE(b.IsNumberedClass());
    // A foreign class of that name.
    Platform::UnregisterWindowClass("ZavraQGX4_MGLGenericWindow");
    // The name is now taken by a registration that is not the window's own, so it cannot be
    // reused. c moves on to suffix 0, and d, finding both names taken, gets suffix 1 rather than
    // sharing c's class.
    ASSERT_TRUE(Platform::RegisterWindowClass("ZavraQGX4_MGLGenericWindow", 12345));
    ProbeWindow c, d;
    ASSERT_EQ(c.RegisterWindowClass(), 0);
    EXPECT_TRUE(c.GetClassName16() == u"ZavraQGX4_MGLGenericWindow0");
    EXPECT_TRUE(c.IsNumberedClass());
    ASSERT_EQ(d.RegisterWindowClass(), 0);
    EXPECT_TRUE(d.GetClassName16() == u"ZavraQGX4_MGLGenericWindow1");
    // Clears the foreign class too, otherwise later windows in this process would get numbered
    // names, and the X11 test expects the plain one.
    Platform::UnregisterWindowClass("ZavraQGX4_MGLGenericWindow");
    Platform::UnregisterWindowClass("ZavraQGX4_MGLGenericWindow0");
    Platform::UnregisterWindowClass("ZavraQGX4_MGLGenericWindow1");
}

TEST_F(MGLGenericWindowTest, FullScreenCoversTheMonitorAndDropsTheMaximiseRequest) {
    ProbeWindow window;
    window.m_nOptionalFlags = MGLGenericWindow::flagVariableWindowSize;
    ASSERT_EQ(window.CreateDisplay(u"full", 0, 640, 480, 0, 0), 0);
    ASSERT_EQ(window.ChangeCooperationLevel(3), 0);
    EXPECT_TRUE(window.IsFullScreen());
    MGLWindowRect rect;
    ASSERT_TRUE(window.GetWindowRect(rect));
    EXPECT_EQ(rect.w, 1920);
    EXPECT_EQ(rect.h, 1080);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    // A maximise request made in full screen is dropped from the flags rather than kept for later,
    // and the native window is left as it is.
    window.SetOptionalFlags(window.GetOptionalFlags() | MGLGenericWindow::flagDoMaximize);
    EXPECT_EQ(window.GetOptionalFlags() & MGLGenericWindow::flagDoMaximize, 0u);
    EXPECT_FALSE(Platform::IsNativeWindowMaximized(hWnd));
    ASSERT_EQ(window.ChangeCooperationLevel(0), 0);
    EXPECT_FALSE(window.IsFullScreen());
    ASSERT_TRUE(window.GetWindowRect(rect));
    // A variable-size window has a thicker frame than the fixed one, 4 on each side instead of 3,
    // so the restored window is 648 × 507 around its 640 × 480 client area.
    EXPECT_EQ(rect.w, 640 + 8);
    EXPECT_EQ(rect.h, 480 + 8 + 19);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

TEST_F(MGLGenericWindowTest, FullScreenSwitchesTheModeWhenAllowedAndGivesItBack) {
    std::vector<Platform::DisplayModeInfo> modes = {{1920, 1080, 24, 60, 1}, {640, 480, 24, 60, 2}};
    // Replaces the fixture's screen with one that offers a 640 × 480 mode matching the display
    // size, and starts in 1920 × 1080.
    Platform::SetHeadlessMonitors(
        {Platform::MonitorInfo{"HEADLESS-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}}, modes,
        modes[0]);
    ProbeWindow window;
    ASSERT_EQ(window.CreateDisplay(u"mode", 0, 640, 480, 0, 0), 0);
    // Without this permission full screen would have to leave the monitor's mode alone, so it is
    // given before the level changes.
    window.EnableChangePhysicalMode(true);
    ASSERT_EQ(window.ChangeCooperationLevel(7), 0);
    Platform::DisplayModeInfo now;
    ASSERT_TRUE(Platform::GetCurrentDisplayMode("HEADLESS-1", &now));
    EXPECT_EQ(now.width, 640);
    ASSERT_EQ(window.ChangeCooperationLevel(0), 0);
    ASSERT_TRUE(Platform::GetCurrentDisplayMode("HEADLESS-1", &now));
    EXPECT_EQ(now.width, 1920);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

TEST_F(MGLGenericWindowTest, DockingPlacesTheChildAgainstItsParent) {
    ProbeWindow parent;
    parent.InitWindowPosition(400, 300, nullptr);
    ASSERT_EQ(parent.CreateDisplay(u"parent", 0, 400, 300, 0, 0), 0);
    MGLWindowRect p;
    ASSERT_TRUE(parent.GetWindowRect(p));
    ProbeWindow child;
    // With no frame or caption the child's outer rectangle equals its client size, so the expected
    // sizes below need no allowance for borders.
    child.m_nOptionalFlags = MGLGenericWindow::flagPopupWindow;  // no frame
    ASSERT_EQ(child.CreateWindow(u"child", 100, 50, 0, &parent), 0);
    struct Case {
        uint32_t flags;
        // The outer rectangle in screen coordinates. The offsets 3 and 22 = 3 + 19 lead from the
        // parent's corner to its client area. When sizes follow the parent, docking at the side
        // scales by 300 / 50 = 6 to 600 × 300, and docking below scales by 400 / 100 = 4 to 400 ×
        // 200.
        MGLWindowRect want;
    } cases[] = {
        {MGLGenericWindow::layoutDockingUnder, {p.x + 3, p.y - 50, 100, 50}},   // above
        {MGLGenericWindow::layoutDockingUpper, {p.x + 3, p.y + p.h, 100, 50}},  // below
        {MGLGenericWindow::layoutDockingRight, {p.x + p.w, p.y + 22, 100, 50}},
        {MGLGenericWindow::layoutDockingLeft, {p.x - 100, p.y + 22, 100, 50}},
        // According: the parent's 300-pixel client height, the width kept in ratio.
        {MGLGenericWindow::layoutDockingRight | MGLGenericWindow::layoutAlignAccording,
         {p.x + p.w, p.y + 22, 600, 300}},
        {MGLGenericWindow::layoutDockingUpper | MGLGenericWindow::layoutAlignAccording,
         {p.x + 3, p.y + p.h, 400, 200}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(child.SetWindowLayout(c.flags, 0, 0), 0);
        // The layout size is the display size: keep it 100 × 50 (set on the
        // window's thread, after the size messages of the last layout).
        qgx_test::RunOnUIThread(child, [&] { child.m_sizeDisplay = MGLWindowSize{100, 50}; });
        MGLWindowRect r;
        ASSERT_TRUE(child.GetWindowRect(r));
        EXPECT_EQ(r.x, c.want.x) << c.flags;
        EXPECT_EQ(r.y, c.want.y) << c.flags;
        EXPECT_EQ(r.w, c.want.w) << c.flags;
        EXPECT_EQ(r.h, c.want.h) << c.flags;
    }
    EXPECT_EQ(child.CloseWindow(), 0);
    EXPECT_EQ(parent.CloseDisplay(), 0);
}

// A real window on a virtual X server: class, UTF-8 title, size hints,
// closed from another thread, and a screenshot kept as a test artefact.
class PatternProducer : public MGLWindowViewProducer {
public:
    int BeginRender(MGLGenericWindow*) override { return 0; }
    // Draws a checkerboard of 40-pixel squares at the current client size, in packed rows of four
    // bytes a pixel. Square (0, 0) is blue and its neighbours are yellow, so fixed positions in
    // the screenshot have known colours.
    void Present(MGLGenericWindow* pWindow, bool, uint32_t) override {
        MGLWindowSize size = pWindow->m_sizeClient;
        std::vector<uint32_t> pixels(static_cast<size_t>(size.w) * size.h);
        for (int32_t y = 0; y < size.h; ++y) {
            for (int32_t x = 0; x < size.w; ++x) {
                bool check = ((x / 40) + (y / 40)) % 2 == 0;
                pixels[static_cast<size_t>(y) * size.w + x] = check ? 0xFF2050C0u : 0xFFF0C020u;
            }
        }
        Platform::PresentNativeWindow(
            static_cast<Platform::WindowHandle>(pWindow->GetWindowHandle()), pixels.data(), size.w,
            size.h, size.w * 4);
        // Raised after the pixels have been handed over, so a test that sees a count above zero
        // knows that a frame was presented.
        ++painted;
    }
    std::atomic<int> painted{0};
};

TEST(MGLGenericWindowX11, RealWindowOnAVirtualDisplay) {
    qgx_test::WindowDisplay display;
    std::string why;
    // Machines without a usable virtual display skip the test with the reason instead of failing
    // it.
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    auto* producer = new PatternProducer;
    ProbeWindow window(producer);
    window.m_nOptionalFlags = MGLGenericWindow::flagAllowClose;
    ASSERT_EQ(window.CreateDisplay(u"\u30B2\u30FC\u30E0 window", 0, 320, 240, 0, 0), 0);
    // Painting happens on the UI thread some time after creation, so the test polls for up to 200
    // × 10 ms = 2 s.
    for (int i = 0; i < 200 && producer->painted == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(producer->painted.load(), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    char id[32];
    std::snprintf(id, sizeof id, "0x%llx",
                  static_cast<unsigned long long>(Platform::GetNativeWindowSystemId(hWnd)));
    std::string props = display.Run({"xprop", "-id", id});
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"ZavraQGX4_MGLGenericWindow\""), std::string::npos)
        << props;
    // The title was given as UTF-16; each of its three kana must arrive as three UTF-8 bytes, for
    // example U+30B2 as E3 82 B2.
    EXPECT_NE(
        props.find("_NET_WM_NAME(UTF8_STRING) = \"\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0 window\""),
        std::string::npos)
        << props;
    // The window has no variable size, so its hints must hold it at the client size.
    EXPECT_NE(props.find("program specified maximum size: 320 by 240"), std::string::npos);
    // The screenshot, kept beside the test program.
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(Platform::CaptureNativeWindow(hWnd, &pixels, &w, &h));
    EXPECT_EQ(w, 320);
    // Row 10, column 10 lies in square (0, 0), which is blue; column 50 below lies in square (1,
    // 0), which is yellow. The mask leaves out the top byte and compares colour alone.
    EXPECT_EQ(pixels[10 * 320 + 10] & 0xFFFFFF, 0x2050C0u);
    EXPECT_EQ(pixels[10 * 320 + 50] & 0xFFFFFF, 0xF0C020u);
    std::string kept = qgx_test::SaveArtefactPng("mgl_generic_window_x11.png", pixels, w, h);
    EXPECT_FALSE(kept.empty());
    // The whole screen as a user sees it, when xwd is there.
    if (!Platform::FindProgram("xwd").empty()) {
        // Cutting the last four characters removes .png, so the screen dump sits beside the
        // screenshot under the same base name.
        display.Run(
            {"xwd", "-root", "-silent", "-out", kept.substr(0, kept.size() - 4) + "_screen.xwd"});
    }
    // Closed from another thread.
    auto closing = std::async(std::launch::async, [&] { return window.CloseDisplay(); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(closing.get(), 0);
    // The server must no longer know the window, so asking for the old id yields no class
    // property.
    EXPECT_EQ(display.Run({"xprop", "-id", id}).find("WM_CLASS"), std::string::npos);
}

}  // namespace
