/*
 * Runs the window service through its public calls, mostly on headless windows and, where an X
 * server can be started, on a virtual display. Each test makes its windows on its own thread,
 * scripts or posts messages, and takes them from that thread's queue; DispatchLog stands in for
 * the window procedure and records what gets dispatched. Backend choice, message handlers,
 * observers and cursor images are shared by the whole program, so tests reset them when done.
 * Tests with a second thread depend on the owning thread looking for messages, because that is
 * when sent messages are dispatched.
 */
#include "platform/ui/window_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/backend_module.h"
#include "platform/fault/fault_handler.h"
#include "platform/gfx/memory_surface.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/dialog_backend.h"
#include "platform/ui/message_box.h"
#include "support/artefact_png.h"
#include "support/captured_debug_output.h"
#include "support/temp_directory.h"
#include "support/window_display.h"

namespace {

using namespace Platform;

// Records what the dispatcher sees, and restores the handlers afterwards.
struct DispatchLog {
    // Static, because the dispatcher is a plain function pointer, so there can be one log at a
    // time. The mutex covers tests in which several threads have messages dispatched or read the
    // list.
    static std::mutex mutex;
    static std::vector<std::pair<void*, uint32_t>> seen;
    // Records and returns without calling the default procedure: kWmClose destroys nothing here
    // and kWmPaint validates nothing. The result is the message number plus 1000, so a sender can
    // recognise that its answer came from here.
    static intptr_t Dispatch(const ThreadMessage& m) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(m.window, m.message);
        return static_cast<intptr_t>(m.message) + 1000;
    }
    DispatchLog() {
        seen.clear();
        SetMessageHandlers(nullptr, &DispatchLog::Dispatch);
    }
    ~DispatchLog() { SetMessageHandlers(nullptr, nullptr); }
    // Returns a copy taken under the lock, so callers can go through it while further messages are
    // recorded.
    std::vector<uint32_t> Messages() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint32_t> out;
        for (auto& [w, m] : seen) {
            out.push_back(m);
        }
        return out;
    }
};
std::mutex DispatchLog::mutex;
std::vector<std::pair<void*, uint32_t>> DispatchLog::seen;

// The client size of 320 by 240 is repeated in the pixel buffers and captures of the tests below
// and has to change together with them.
NativeWindowParams Params(const char* title) {
    NativeWindowParams params;
    params.className = "QgxWindowServiceTest";
    params.title = title;
    params.client = {10, 20, 320, 240};
    return params;
}

TEST(PlatformWindowService, RegisteredMessagesAreOnePerNameFrom0xC000) {
    uint32_t a = RegisterWindowMessage("QGX_TEST_MESSAGE_A");
    uint32_t b = RegisterWindowMessage("QGX_TEST_MESSAGE_B");
    EXPECT_GE(a, 0xC000u);
    EXPECT_GE(b, 0xC000u);
    EXPECT_NE(a, b);
    // Names are compared without regard to case, so this is the first message again and not a
    // third one.
    EXPECT_EQ(RegisterWindowMessage("qgx_test_message_a"), a);
    // Zero is the failure value, which lies outside the range of valid numbers.
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
    EXPECT_EQ(RegisterWindowMessage(nullptr), 0u);
}

TEST(PlatformWindowService, HeadlessIsChosenWithoutDisplay) {
    qgx_test::ScopedEnvironmentVariable noBackend("QGX_WINDOW_BACKEND", nullptr);
    qgx_test::ScopedEnvironmentVariable noDisplay("DISPLAY", nullptr);
    // The choice of backend is kept once it is made. The reset makes the next question choose
    // again from the variables just set, and the one at the end drops this choice for later tests.
    ResetWindowServiceForTesting();
    EXPECT_EQ(ActiveWindowBackend(), WindowBackendKind::kHeadless);
    EXPECT_STREQ(ActiveWindowBackendName(), "headless");
    ResetWindowServiceForTesting();
}

// A backend that QGX_WINDOW_BACKEND names and that cannot be used refuses
// every window with the reason, which the debug output gives too; the choice
// by DISPLAY alone falls back to headless windows and says so.
TEST(PlatformWindowService, AskedForBackendThatCannotBeUsedRefusesWindows) {
    qgx_test::TempDirectory temp;
    // Both paths are kept as strings for the whole test because the cases store their c_str()
    // pointers.
    const std::string empty = (temp.Path() / "empty").string();
    const std::string broken = (temp.Path() / "broken").string();
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(broken);
    // A file with the right name that cannot be loaded, so that its message can be told from the
    // one for a missing module.
    std::ofstream(broken + "/libqgx_platform_x11.so") << "not a library\n";
    // Asked before any case replaces the module folder, so it tells whether the tree's own X11
    // module was built.
    const bool x11Built = !BackendModulePath("x11").empty();
    struct Case {
        const char* wanted;   // QGX_WINDOW_BACKEND, null: unset
        const char* modules;  // the module folder; null: the tree's own
        bool refused;
        std::vector<std::string> said;  // in the error and the debug output
    };
    // Backend names are matched exactly, so "X11" is refused by its name before any module
    // matters. The last case names no backend and therefore falls back to headless windows instead
    // of refusing.
    const Case cases[] = {
        {"x11",
         empty.c_str(),
         true,
         {"QGX_WINDOW_BACKEND=x11, but the backend module libqgx_platform_x11.so cannot be "
          "loaded: no such file in the folders searched (" +
          empty + ")"}},
        {"x11",
         broken.c_str(),
         true,
         {"libqgx_platform_x11.so cannot be loaded: " + broken + "/libqgx_platform_x11.so: ",
          "(folders searched: " + broken + ")"}},
        // The module is there, the display is not.
        {"x11",
         nullptr,
         true,
         {"QGX_WINDOW_BACKEND=x11, but the X11 window backend cannot start on DISPLAY=:4093: "}},
        {"X11", nullptr, true, {"QGX_WINDOW_BACKEND=X11 names no window backend"}},
        {nullptr,
         empty.c_str(),
         false,
         {"Windows are headless: the X11 window backend is not available: the backend module "
          "libqgx_platform_x11.so cannot be loaded: no such file in the folders searched (" +
          empty + ")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wanted != nullptr ? c.wanted : "(unset)") + " " +
                     (c.modules != nullptr ? c.modules : "(tree)"));
        // Only the case that needs the real module is skipped. A case without a module folder must
        // name a backend, because a std::string cannot be made from a null pointer.
        if (c.modules == nullptr && std::string(c.wanted) == "x11" && !x11Built) {
            continue;
        }
        qgx_test::ScopedEnvironmentVariable backend("QGX_WINDOW_BACKEND", c.wanted);
        qgx_test::ScopedEnvironmentVariable display("DISPLAY", ":4093");  // no server there
        SetBackendModuleFolderForTesting(c.modules != nullptr ? c.modules : "");
        QgxTest::CapturedDebugOutput debug;
        // Comes after the variables, the module folder and the capture are in place, since the
        // next window makes the choice and reports it.
        ResetWindowServiceForTesting();
        DispatchLog log;
        std::string error;
        WindowHandle window = CreateNativeWindow(Params("refused"), &error);
        // The active backend reads as headless in both outcomes, so the kind alone does not tell a
        // refusal from a fallback.
        EXPECT_EQ(ActiveWindowBackend(), WindowBackendKind::kHeadless);
        if (c.refused) {
            EXPECT_EQ(window, nullptr);
            EXPECT_EQ(error, WindowBackendError());
            EXPECT_EQ(debug.Text(), "No window can be made: " + error + "\n");
        } else {
            EXPECT_NE(window, nullptr) << error;
            EXPECT_TRUE(DestroyNativeWindow(window));
            // A fallback is no error of the window call, so its reason is looked for in the debug
            // output instead.
            error = debug.Text();
        }
        for (const std::string& part : c.said) {
            EXPECT_NE(error.find(part), std::string::npos) << part << " in " << error;
        }
        // Undone inside the loop, so that the next case starts with the usual folders and no
        // backend chosen.
        SetBackendModuleFolderForTesting({});
        ResetWindowServiceForTesting();
    }
}

// Sent, posted, input, paint when nothing else is queued, timers last.
TEST(PlatformWindowService, RetrievalOrderIsSentPostedInputPaintTimer) {
    qgx_test::HeadlessWindows headless;
    DispatchLog log;
    WindowHandle window = CreateNativeWindow(Params("order"));
    ASSERT_NE(window, nullptr);
    // The sources are filled in the reverse of the expected order: timer, paint, input, posted,
    // sent. The result then shows their rank and not their arrival. The sleep lets the 1 ms timer
    // fall due before anything is fetched.
    ASSERT_TRUE(SetNativeTimer(window, 7, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(InvalidateNativeWindow(window));
    ScriptHeadlessInput({window, kWmKeyDown, 0x41, 0});
    ASSERT_TRUE(PostNativeMessage(window, kMessageUser + 1, 0, 0));
    std::atomic<bool> sent{false};
    intptr_t sentResult = 0;
    std::thread sender([&] {
        // Blocks its thread until the window's thread has dispatched the message, so it needs a
        // thread of its own.
        sent = SendNativeMessageTimeout(window, kMessageUser + 2, 0, 0, 5000, &sentResult);
    });
    // The sent message is dispatched while the thread looks for messages.
    while (log.Messages().size() < 2) {  // kWmCreate, then the sent one
        WaitWindowMessage(100);
        ThreadMessage peek;
        // Looking without removing is enough to have the sent message dispatched, and it leaves
        // the other four in place for the order check.
        PeekWindowMessage(&peek, nullptr, 0, 0, kPeekNoRemove);
    }
    sender.join();
    EXPECT_TRUE(sent);
    // The sum is what DispatchLog::Dispatch returns for this message, so the result has travelled
    // back to the sending thread.
    EXPECT_EQ(sentResult, static_cast<intptr_t>(kMessageUser + 2 + 1000));
    std::vector<uint32_t> order;
    ThreadMessage message;
    // Bounded at four because the timer may fire again. The paint has to be validated on the way,
    // or it would come back each time and the timer would not get its turn.
    for (int i = 0; i < 4 && PeekWindowMessage(&message, nullptr, 0, 0, kPeekRemove); ++i) {
        order.push_back(message.message);
        if (message.message == kWmPaint) {
            ValidateNativeWindow(window);
        }
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{kMessageUser + 1, kWmKeyDown, kWmPaint, kWmTimer}));
    EXPECT_TRUE(DestroyNativeWindow(window));
    EXPECT_EQ(log.Messages().back(), kWmNcDestroy);
    EXPECT_FALSE(IsNativeWindow(window));
}

// The focus messages waiting in this thread's queue, as (window, message).
std::vector<std::pair<WindowHandle, uint32_t>> TakeFocusMessages() {
    std::vector<std::pair<WindowHandle, uint32_t>> out;
    ThreadMessage message;
    // The two focus messages bound the filter range, so anything else in the queue stays there.
    while (PeekWindowMessage(&message, nullptr, kWmSetFocus, kWmKillFocus, kPeekRemove)) {
        out.emplace_back(static_cast<WindowHandle>(message.window), message.message);
    }
    return out;
}

TEST(PlatformWindowService, FocusMovesWithoutActivatingTheWindow) {
    qgx_test::HeadlessWindows headless;
    using Seen = std::vector<std::pair<WindowHandle, uint32_t>>;
    WindowHandle a = CreateNativeWindow(Params("a"));
    WindowHandle b = CreateNativeWindow(Params("b"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(SetForegroundNativeWindow(b));
    // Bringing b to the front in headless mode does not give it the focus, which is why the first
    // focus change below has no loser to notify.
    EXPECT_EQ(GetNativeWindowFocus(), nullptr);

    EXPECT_TRUE(SetNativeWindowFocus(a));
    EXPECT_EQ(GetNativeWindowFocus(), a);
    EXPECT_EQ(GetForegroundNativeWindow(), b);  // the focus alone moved
    EXPECT_EQ(TakeFocusMessages(), (Seen{{a, kWmSetFocus}}));
    // Asking again changes nothing.
    EXPECT_TRUE(SetNativeWindowFocus(a));
    EXPECT_EQ(TakeFocusMessages(), Seen{});
    // The window that had it hears first.
    EXPECT_TRUE(SetNativeWindowFocus(b));
    EXPECT_EQ(GetNativeWindowFocus(), b);
    EXPECT_EQ(TakeFocusMessages(), (Seen{{a, kWmKillFocus}, {b, kWmSetFocus}}));

    // From another thread the messages still reach the windows' thread.
    std::thread other([&] { EXPECT_TRUE(SetNativeWindowFocus(a)); });
    // Joined before the queue is read, so both messages are already waiting.
    other.join();
    EXPECT_EQ(TakeFocusMessages(), (Seen{{b, kWmKillFocus}, {a, kWmSetFocus}}));

    EXPECT_FALSE(SetNativeWindowFocus(nullptr));
    EXPECT_TRUE(DestroyNativeWindow(a));
    EXPECT_EQ(GetNativeWindowFocus(), nullptr);  // gone with its window
    EXPECT_FALSE(SetNativeWindowFocus(a));
    EXPECT_TRUE(SetNativeWindowFocus(b));
    // Nothing about a is in the list: its window was destroyed while it had the focus, so b gains
    // it without a kill message to anyone.
    EXPECT_EQ(TakeFocusMessages(), (Seen{{b, kWmSetFocus}}));
    EXPECT_TRUE(DestroyNativeWindow(b));
    EndWindowThread();
}

TEST(PlatformWindowService, PaintWaitsForAnEmptyQueueAndRepeatsUntilValidated) {
    qgx_test::HeadlessWindows headless;
    DispatchLog log;
    WindowHandle window = CreateNativeWindow(Params("paint"));
    ASSERT_NE(window, nullptr);
    // Invalidated before the post, yet the posted message comes out first: a paint is made up only
    // once nothing else is queued.
    InvalidateNativeWindow(window);
    PostNativeMessage(window, kMessageUser, 0, 0);
    ThreadMessage message;
    ASSERT_TRUE(PeekWindowMessage(&message, nullptr, 0, 0, kPeekRemove));
    EXPECT_EQ(message.message, kMessageUser);
    ASSERT_TRUE(PeekWindowMessage(&message, nullptr, 0, 0, kPeekRemove));
    EXPECT_EQ(message.message, kWmPaint);
    // kPeekRemove does not use up a paint. It comes from the update region, which stays until
    // ValidateNativeWindow clears it.
    ASSERT_TRUE(PeekWindowMessage(&message, nullptr, 0, 0, kPeekRemove));
    EXPECT_EQ(message.message, kWmPaint);
    ValidateNativeWindow(window);
    EXPECT_FALSE(PeekWindowMessage(&message, nullptr, 0, 0, kPeekRemove));
    DestroyNativeWindow(window);
}

TEST(PlatformWindowService, OneWaitCoversPostsFromOtherThreads) {
    qgx_test::HeadlessWindows headless;
    DispatchLog log;
    WindowHandle window = CreateNativeWindow(Params("wait"));
    ASSERT_NE(window, nullptr);
    std::thread poster([&] {
        // The delay makes it likely that the main thread is already inside GetWindowMessage when
        // the post arrives, so that the post has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PostNativeMessage(window, kMessageUser + 3, 5, 6);
    });
    ThreadMessage message;
    EXPECT_EQ(GetWindowMessage(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.message, kMessageUser + 3);
    EXPECT_EQ(message.wParam, 5u);
    poster.join();
    // With the queue empty the wait runs out and says so with false.
    EXPECT_FALSE(WaitWindowMessage(20));
    DestroyNativeWindow(window);
}

// A call sent to a thread whose queue ends fails instead of waiting for
// ever, and the posted messages it held reach the dropped-message handler.
TEST(PlatformWindowService, CallsToAnEndingThreadFail) {
    qgx_test::HeadlessWindows headless;
    DispatchLog log;
    // Static because the handler captures nothing; set to 0 again on the next line, since it keeps
    // its value when the test is repeated in one process.
    static std::atomic<int> dropped{0};
    dropped = 0;
    SetWindowDroppedMessageHandler([](const ThreadMessage& m) {
        // Counts the posted message alone, as others may be dropped when the queue ends.
        if (m.message == kMessageUser + 9) {
            ++dropped;
        }
    });
    std::atomic<WindowHandle> window{nullptr};
    std::atomic<bool> release{false};
    std::thread ui([&] {
        // Made on this thread, so the window's messages go to its queue. The loop below takes none
        // of them, and both the post and the call are still pending when the queue ends.
        window = CreateNativeWindow(Params("ending"));
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Ends without destroying its window or taking its messages.
        EndMessageQueue();
    });
    while (window.load() == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(PostNativeMessage(window, kMessageUser + 9, 0, 0));
    std::thread sender([&] {
        intptr_t result = 0;
        // With an endless wait, nothing but the end of the other queue can make this call return.
        EXPECT_FALSE(SendNativeMessageTimeout(window, kMessageUser, 0, 0, kInfiniteWait, &result));
    });
    // Gives the sender time to be waiting before the queue ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    ui.join();
    sender.join();
    EXPECT_EQ(dropped.load(), 1);
    SetWindowDroppedMessageHandler(nullptr);
}

TEST(PlatformWindowService, MessagesOfADestroyedWindowAreDropped) {
    qgx_test::HeadlessWindows headless;
    DispatchLog log;
    static std::atomic<int> dropped{0};
    dropped = 0;
    // Counts every dropped message, so the expected 1 also means that the destruction itself adds
    // none.
    SetWindowDroppedMessageHandler([](const ThreadMessage&) { ++dropped; });
    WindowHandle window = CreateNativeWindow(Params("dropped"));
    PostNativeMessage(window, kMessageUser, 0, 0);
    DestroyNativeWindow(window);
    ThreadMessage message;
    EXPECT_FALSE(PeekWindowMessage(&message, nullptr, 0, 0, kPeekRemove));
    EXPECT_EQ(dropped.load(), 1);
    SetWindowDroppedMessageHandler(nullptr);
}

TEST(PlatformWindowService, LookupsRacingTheDestructionReadALiveRecord) {
    // A second thread keeps reading a window through its handle while the
    // owner destroys it; a record or a native window freed under a lookup is
    // a use after free (reported by the address sanitiser).
    qgx_test::HeadlessWindows headless;
    std::atomic<WindowHandle> shared{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    // The results are ignored, as any of these calls may meet a window that is already gone. What
    // counts is that each lookup touches live memory.
    std::thread reader([&] {
        while (!stop) {
            WindowHandle window = shared.load();
            if (window == nullptr) {
                continue;
            }
            GetNativeWindowCursor(window);
            GetNativeWindowStyle(window);
            IsNativeWindowVisible(window);
            GetNativeWindowUserData(window);
            GetNativeWindowThreadId(window);
            GetNativeWindowIconCount(window);
            // ... and the native window behind it
            WindowRect client;
            GetNativeClientRect(window, &client);
            std::vector<uint32_t> pixels;
            int32_t width = 0, height = 0;
            CaptureNativeWindow(window, &pixels, &width, &height);
            // Counted after a full round, so the owner can tell how far the reader has come.
            ++reads;
        }
    });
    // 200 characters do not fit into a string's internal buffer, so the name lies on the heap,
    // where a read after its release can be noticed.
    const std::string longCursor(200, 'c');
    for (int i = 0; i < 400; ++i) {
        WindowHandle window = CreateNativeWindow(Params("raced"));
        ASSERT_NE(window, nullptr);
        SetNativeWindowCursor(window, longCursor, true);
        shared = window;
        uint64_t before = reads.load();
        // Waits for one finished round, so the destruction begins with the reader already at work
        // on this handle.
        while (reads.load() == before) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(DestroyNativeWindow(window));
        // The handle stays published a moment after its window is gone.
        before = reads.load();
        // Two rounds, because the one under way may have begun before the destruction; the second
        // began after it and so looked up a dead handle throughout.
        while (reads.load() < before + 2) {
            std::this_thread::yield();
        }
        shared = nullptr;
    }
    stop = true;
    reader.join();
}

TEST(PlatformWindowService, HeadlessModesAreScriptedAndRestored) {
    qgx_test::HeadlessWindows headless;
    DisplayModeInfo desktop{1024, 768, 24, 60, 1};
    DisplayModeInfo small{640, 480, 24, 60, 2};
    // The work area is 28 rows shorter than the monitor. The list of modes is complete, so the 333
    // by 333 mode asked for below is refused.
    SetHeadlessMonitors({MonitorInfo{"HEADLESS-1", {0, 0, 1024, 768}, {0, 0, 1024, 740}, true}},
                        {desktop, small}, desktop);
    ASSERT_TRUE(ChangeDisplayMode("HEADLESS-1", small));
    DisplayModeInfo now;
    ASSERT_TRUE(GetCurrentDisplayMode("HEADLESS-1", &now));
    EXPECT_EQ(now, small);
    EXPECT_TRUE(IsDisplayModeChanged());
    EXPECT_FALSE(ChangeDisplayMode("HEADLESS-1", DisplayModeInfo{333, 333, 24, 60, 9}));
    // One restore leads back to the desktop mode given to SetHeadlessMonitors, and the changed
    // flag falls with it.
    EXPECT_TRUE(RestoreDisplayModes());
    ASSERT_TRUE(GetCurrentDisplayMode("HEADLESS-1", &now));
    EXPECT_EQ(now, desktop);
    EXPECT_FALSE(IsDisplayModeChanged());
}

TEST(PlatformWindowService, CursorNamesMapToThemeCursors) {
    EXPECT_STREQ(CursorThemeName("IDC_ARROW"), "left_ptr");
    EXPECT_STREQ(CursorThemeName("IDC_IBEAM"), "xterm");
    EXPECT_STREQ(CursorThemeName("IDC_WAIT"), "watch");
    // A name outside the table gives null rather than a default cursor.
    EXPECT_EQ(CursorThemeName("IDC_NOT_A_CURSOR"), nullptr);
}

TEST(PlatformWindowService, CursorImagesAreRegisteredByNameAndComeFirst) {
    qgx_test::HeadlessWindows headless;
    struct Case {
        const char* what;
        WindowCursorImage image;
        bool accepted;
    } cases[] = {
        {"good", {2, 1, 1, 0, {0xFF000000u, 0u}}, true},
        {"no pixels", {0, 0, 0, 0, {}}, false},
        {"257 wide", {257, 1, 0, 0, std::vector<uint32_t>(257)}, false},
        {"too few words", {2, 2, 0, 0, {0u, 0u, 0u}}, false},
        {"hot spot right of the image", {2, 1, 2, 0, {0u, 0u}}, false},
        {"hot spot above the image", {2, 1, 0, -1, {0u, 0u}}, false},
    };
    for (const Case& c : cases) {
        // All cases use one name, with the good image first. The lookup afterwards thus also shows
        // that a refused image does not replace the one already registered.
        EXPECT_EQ(RegisterNativeCursorImage("QGX_TEST_CURSOR", c.image), c.accepted) << c.what;
    }
    WindowCursorImage found;
    ASSERT_TRUE(FindNativeCursorImage("QGX_TEST_CURSOR", &found));
    EXPECT_EQ(found.xHot, 1);
    EXPECT_EQ(found.argb, cases[0].image.argb);
    // A registered image takes its name even from the cursor table.
    ASSERT_TRUE(RegisterNativeCursorImage("IDC_WAIT", cases[0].image));
    WindowHandle window = CreateNativeWindow(Params("cursor"));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(SetNativeWindowCursor(window, "QGX_TEST_CURSOR", true));
    EXPECT_EQ(GetNativeWindowCursor(window), "QGX_TEST_CURSOR");
    EXPECT_TRUE(SetNativeWindowCursor(window, "IDC_WAIT", true));
    EXPECT_EQ(GetNativeWindowCursor(window), "IDC_WAIT");
    EXPECT_TRUE(DestroyNativeWindow(window));
    EndWindowThread();
    // The registry outlives the test, and IDC_WAIT would stay covered by the test image. Removing
    // a name a second time reports that nothing was there.
    EXPECT_TRUE(UnregisterNativeCursorImage("QGX_TEST_CURSOR"));
    EXPECT_TRUE(UnregisterNativeCursorImage("IDC_WAIT"));
    EXPECT_FALSE(UnregisterNativeCursorImage("IDC_WAIT"));
    EXPECT_FALSE(FindNativeCursorImage("QGX_TEST_CURSOR", nullptr));
    // Headless windows belong to no X window: dialogs are shown without one.
    WindowHandle owner = CreateNativeWindow(Params("owner"));
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(DialogOwnerSystemWindow(), 0u);
    EXPECT_TRUE(DestroyNativeWindow(owner));
    EndWindowThread();
}

// ---- on a virtual X server ---------------------------------------------------

class PlatformWindowServiceX11 : public testing::Test {
protected:
    // A machine on which the X server cannot be started skips these tests with the reason instead
    // of failing them. The display is a member, so every test gets its own.
    void SetUp() override {
        std::string why;
        if (!m_display.Start(&why)) {
            GTEST_SKIP() << why;
        }
    }
    qgx_test::WindowDisplay m_display;
};

TEST_F(PlatformWindowServiceX11, WindowCarriesClassTitleHintsAndIcon) {
    DispatchLog log;
    // A title beyond ASCII, so that the property can be seen to hold UTF-8.
    NativeWindowParams params = Params("\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88 window");
    params.className = "ZavraQGX4_MGLGenericWindow";
    WindowHandle window = CreateNativeWindow(params);
    ASSERT_NE(window, nullptr) << WindowBackendError();
    // Two pixels in ARGB, matching the "2 x 1" that xprop is expected to print further down.
    WindowIconImage icon{2, 1, {0xFFFF0000u, 0x8000FF00u}};
    SetNativeWindowIcon(window, {icon});
    ShowNativeWindow(window, kShowShow);
    std::vector<uint32_t> pixels(320 * 240, 0xFF2060A0u);
    // Wait until the server shows it, then draw (a loaded machine's server
    // may take seconds).
    auto shownBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An update region appears once the server has exposed the window, and waiting for messages is
    // what lets that event in. If the deadline passes, the loop just ends and the checks after it
    // decide.
    while (!HasUpdateRegion(window) && std::chrono::steady_clock::now() < shownBy) {
        WaitWindowMessage(20);
    }
    ASSERT_TRUE(PresentNativeWindow(window, pixels.data(), 320, 240, 320 * 4));
    std::vector<uint32_t> shown;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(CaptureNativeWindow(window, &shown, &w, &h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    // The pixel at the centre, x = 160 and y = 120, without its top byte.
    EXPECT_EQ(shown[120 * 320 + 160] & 0xFFFFFFu, 0x2060A0u);

    char id[32];
    // xprop takes the window id in this hexadecimal form.
    std::snprintf(id, sizeof id, "0x%llx",
                  static_cast<unsigned long long>(GetNativeWindowSystemId(window)));
    std::string props = m_display.Run({"xprop", "-id", id});
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"ZavraQGX4_MGLGenericWindow\""), std::string::npos)
        << props;
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"" + params.title + "\""), std::string::npos)
        << props;
    // The hint equals the client size given in Params().
    EXPECT_NE(props.find("program specified minimum size: 320 by 240"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL) = \tIcon (2 x 1)"), std::string::npos) << props;
    EXPECT_NE(props.find("_MOTIF_WM_HINTS"), std::string::npos);

    // Closed from another thread through a sent message that destroys it.
    std::thread closer([&] { SendNativeMessage(window, kWmClose, 0, 0); });
    while (log.Messages().back() != kWmClose) {
        WaitWindowMessage(50);
        ThreadMessage peek;
        PeekWindowMessage(&peek, nullptr, 0, 0, kPeekNoRemove);
    }
    closer.join();
    EXPECT_TRUE(DestroyNativeWindow(window));
    // Once the window is destroyed, the same id no longer yields a class.
    EXPECT_EQ(m_display.Run({"xprop", "-id", id}).find("WM_CLASS"), std::string::npos);
    EndWindowThread();
}

// Two windows at one place, the later shown on top: the focus goes to the
// one below, which stays below (what the screen shows over it is the other).
TEST_F(PlatformWindowServiceX11, FocusDoesNotRaiseTheWindow) {
    WindowHandle below = CreateNativeWindow(Params("focus below"));
    ASSERT_NE(below, nullptr) << WindowBackendError();
    ShowNativeWindow(below, kShowShow);
    // One deadline serves all the waits of this test, so together they cannot exceed 20 seconds.
    auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!HasUpdateRegion(below) && std::chrono::steady_clock::now() < by) {
        WaitWindowMessage(20);
    }
    // Created only after the first one has been waited for, so that it ends up on top. Both take
    // their place from Params() and cover each other completely.
    WindowHandle above = CreateNativeWindow(Params("focus above"));
    ASSERT_NE(above, nullptr);
    ShowNativeWindow(above, kShowShow);
    while (!HasUpdateRegion(above) && std::chrono::steady_clock::now() < by) {
        WaitWindowMessage(20);
    }
    std::vector<uint32_t> red(320 * 240, 0xFFFF0000u), blue(320 * 240, 0xFF0000FFu);
    ASSERT_TRUE(PresentNativeWindow(above, blue.data(), 320, 240, 320 * 4));

    EXPECT_TRUE(SetNativeWindowFocus(below));
    bool focused = false;
    while (!focused && std::chrono::steady_clock::now() < by) {
        WaitWindowMessage(20);
        for (auto& [window, message] : TakeFocusMessages()) {
            // Keeps an earlier hit while the rest of the batch is gone through, as the messages
            // are taken out of the queue and cannot be looked at again.
            focused = focused || (window == below && message == kWmSetFocus);
        }
    }
    EXPECT_TRUE(focused);
    EXPECT_EQ(GetNativeWindowFocus(), below);
    // Drawn after the focus came, the window below still does not show
    // through: the one above is whole.
    ASSERT_TRUE(PresentNativeWindow(below, red.data(), 320, 240, 320 * 4));
    std::vector<uint32_t> shown;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(CaptureNativeWindow(above, &shown, &w, &h));
    ASSERT_EQ(w, 320);
    // Blue is the colour of the upper window; red here would mean that the lower one had been
    // raised.
    EXPECT_EQ(shown[120 * 320 + 160] & 0xFFFFFFu, 0x0000FFu);

    // The window's activation, by contrast, raises it over the other.
    ASSERT_TRUE(SetForegroundNativeWindow(below));
    bool raised = false;
    // The raise takes effect at the server some time later. Each round therefore presents the red
    // picture again and captures it, until the centre is red or the time is up.
    while (!raised && std::chrono::steady_clock::now() < by) {
        WaitWindowMessage(20);
        TakeFocusMessages();
        PresentNativeWindow(below, red.data(), 320, 240, 320 * 4);
        raised = CaptureNativeWindow(below, &shown, &w, &h) &&
                 (shown[120 * 320 + 160] & 0xFFFFFFu) == 0xFF0000u;
    }
    EXPECT_TRUE(raised);
    EXPECT_TRUE(DestroyNativeWindow(above));
    EXPECT_TRUE(DestroyNativeWindow(below));
    EndWindowThread();
}

// What the owner lookup of the dialogs answers while a message box is shown.
uint64_t g_ownerSeenByBox = 0;
// Stands in for the message box and asks for the owner from inside the call, the only time at
// which an explicitly given owner applies.
int RecordDialogOwner(void*, const char*, const char*, uint32_t) {
    g_ownerSeenByBox = DialogOwnerSystemWindow();
    return kIdOk;
}

TEST_F(PlatformWindowServiceX11, DialogsBelongToTheWindowOfTheirThreadOrToTheGivenOwner) {
    EXPECT_EQ(DialogOwnerSystemWindow(), 0u);  // no window yet
    WindowHandle first = CreateNativeWindow(Params("first"));
    WindowHandle second = CreateNativeWindow(Params("second"));
    NativeWindowParams childParams = Params("child");
    // A child window has to be made known as one by its style as well as by its parent.
    childParams.style.child = true;
    childParams.parent = second;
    WindowHandle child = CreateNativeWindow(childParams);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(child, nullptr);
    const uint64_t firstId = GetNativeWindowSystemId(first);
    const uint64_t secondId = GetNativeWindowSystemId(second);
    // The oldest window of the thread.
    EXPECT_EQ(DialogOwnerSystemWindow(), firstId);
    // Another thread has no window of its own.
    uint64_t elsewhere = 1;
    // Starts at 1, so the 0 compared below must come from the lookup.
    std::thread([&] { elsewhere = DialogOwnerSystemWindow(); }).join();
    EXPECT_EQ(elsewhere, 0u);
    // A message box's owner, and a child's top-level window.
    void* previousContext = nullptr;
    MessageBoxHandler previous =
        SetMessageBoxHandler(&RecordDialogOwner, nullptr, &previousContext);
    struct Case {
        WindowHandle owner;
        // An explicit owner wins over the thread's oldest window. A child is replaced by its
        // top-level window, which is second, and null falls back to first.
        uint64_t expected;
    } cases[] = {{second, secondId}, {child, secondId}, {nullptr, firstId}};
    for (const Case& c : cases) {
        // Cleared each time, so a handler that was not called cannot pass with the value of the
        // case before.
        g_ownerSeenByBox = 0;
        ShowOwnedMessageBox("text", "caption", kMbOk, c.owner);
        EXPECT_EQ(g_ownerSeenByBox, c.expected);
    }
    SetMessageBoxHandler(previous, previousContext);
    EXPECT_TRUE(DestroyNativeWindow(child));
    EXPECT_TRUE(DestroyNativeWindow(second));
    EXPECT_TRUE(DestroyNativeWindow(first));
    EXPECT_EQ(DialogOwnerSystemWindow(), 0u);
    EndWindowThread();
}

TEST_F(PlatformWindowServiceX11, MonitorsAndModesComeFromRandR) {
    std::vector<MonitorInfo> monitors = GetMonitors();
    ASSERT_FALSE(monitors.empty());
    EXPECT_TRUE(monitors.front().primary);
    // 800 by 600 at 24 bits is the size of the virtual screen; the mode and the primary rectangle
    // have to agree with it.
    EXPECT_EQ(monitors.front().rect, (WindowRect{0, 0, 800, 600}));
    DisplayModeInfo mode;
    ASSERT_TRUE(GetCurrentDisplayMode(monitors.front().name, &mode)) << monitors.front().name;
    EXPECT_EQ(mode.width, 800);
    EXPECT_EQ(mode.height, 600);
    EXPECT_EQ(mode.bitsPerPixel, 24);
    std::vector<DisplayModeInfo> modes = GetDisplayModes(monitors.front().name);
    // The current mode is compared as a whole with the list, refresh rate and the other fields
    // included.
    EXPECT_NE(std::find(modes.begin(), modes.end(), mode), modes.end());
    EXPECT_EQ(GetPrimaryScreenRect(), (WindowRect{0, 0, 800, 600}));
}

// A layered window has an ARGB visual: premultiplied pixels presented
// through the presenter come back from the server exactly, alpha included.
TEST_F(PlatformWindowServiceX11, LayeredWindowsKeepPremultipliedAlpha) {
    if (!GetWindowCapabilities().layered) {
        GTEST_SKIP() << "the server has no 32-bit visual";
    }
    NativeWindowParams params = Params("layered");
    params.style.layered = true;
    params.client = WindowRect{40, 30, 64, 48};
    WindowHandle window = CreateNativeWindow(params);
    ASSERT_NE(window, nullptr) << WindowBackendError();
    ShowNativeWindow(window, kShowShow);
    auto shownBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!HasUpdateRegion(window) && std::chrono::steady_clock::now() < shownBy) {
        WaitWindowMessage(20);
    }
    char id[32];
    std::snprintf(id, sizeof id, "0x%llx",
                  static_cast<unsigned long long>(GetNativeWindowSystemId(window)));
    std::string info = m_display.Run({"xwininfo", "-id", id});
    // No output means that the tool gave no answer, and the depth is then left to the pixel
    // comparison below.
    if (!info.empty()) {
        EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
    }
    // Premultiplied pixels: alpha from 0 to 252 across, each channel at
    // most its alpha; both row orders of the bitmap.
    std::vector<uint32_t> expected(64 * 48);
    for (int32_t y = 0; y < 48; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            // For x = 30, y = 10: alpha is 120, red 120 * 10 / 47 = 25, green 60 and blue 120 - 25
            // = 95, together 0x78193C5F. Red grows to the full alpha at y = 47 while blue falls to
            // 0, so no channel exceeds its alpha and a swapped row order shows.
            uint32_t a = static_cast<uint32_t>(x * 4);
            uint32_t r = a * static_cast<uint32_t>(y) / 47, g = a / 2, b = a - r;
            expected[static_cast<size_t>(y) * 64 + x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    // A positive height in the header means that the bottom row comes first in memory, a negative
    // one the top row. Both have to give the same picture.
    for (bool bottomUp : {true, false}) {
        MemorySurface* surface = CreateMemorySurface();
        void* bits = nullptr;
        SurfaceBitmap* bitmap =
            CreateSurfaceBitmap(SurfaceBitmapHeader{64, bottomUp ? 48 : -48, 32, 0}, &bits);
        ASSERT_NE(bitmap, nullptr);
        auto* words = static_cast<uint32_t*>(bits);
        for (int32_t y = 0; y < 48; ++y) {
            // In a bottom-up bitmap picture row 0 goes to memory row 47 and row 47 to memory row
            // 0.
            std::memcpy(words + static_cast<size_t>(bottomUp ? 47 - y : y) * 64,
                        &expected[static_cast<size_t>(y) * 64], 64 * 4);
        }
        SelectSurfaceBitmap(surface, bitmap);
        ASSERT_TRUE(PresentMemorySurface(window, surface));
        std::vector<uint32_t> shown;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(CaptureNativeWindow(window, &shown, &w, &h));
        ASSERT_EQ(w, 64);
        ASSERT_EQ(h, 48);
        size_t differ = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
            // Counts the differing pixels, so that a wrong picture gives one failure and not up to
            // 3072. The pixel at x = 30, y = 10 is printed as a sample.
            differ += shown[i] != expected[i] ? 1 : 0;
        }
        EXPECT_EQ(differ, 0u) << bottomUp << " " << std::hex << shown[64 * 10 + 30] << " "
                              << expected[64 * 10 + 30];
        if (bottomUp) {
            qgx_test::SaveArtefactPng("window_layered_argb_x11.png", shown, w, h);
        }
        // The bitmap is taken out of the surface before either is deleted.
        SelectSurfaceBitmap(surface, nullptr);
        DeleteSurfaceBitmap(bitmap);
        DeleteMemorySurface(surface);
    }
    EXPECT_TRUE(DestroyNativeWindow(window));
    EndWindowThread();
}

}  // namespace

namespace {

using namespace Platform;

// Holds the hook found in place, for the replacement to call; a global, because the replacement is
// a function without captures.
FatalFaultHook g_serviceHook = nullptr;

void CrashWithAChangedMode() {
    DisplayModeInfo desktop{1024, 768, 24, 60, 1};
    DisplayModeInfo small{640, 480, 24, 60, 2};
    SetHeadlessMonitors({MonitorInfo{"HEADLESS-1", {0, 0, 1024, 768}, {0, 0, 1024, 768}, true}},
                        {desktop, small}, desktop);
    ChangeDisplayMode("HEADLESS-1", small);
    // Fetched after the mode has been changed, so a hook installed by then is the one that gets
    // wrapped.
    g_serviceHook = SetFatalFaultHook(nullptr);
    SetFatalFaultHook([] {
        if (g_serviceHook != nullptr) {
            // The earlier hook runs first, so the line printed next tells the state it leaves
            // behind. That line is what the death test looks for.
            g_serviceHook();
        }
        std::fputs(IsDisplayModeChanged() ? "still changed\n" : "mode restored\n", stderr);
        std::fflush(stderr);
    });
    SetUnhandledExceptionFilter([](ExceptionPointers*) { return int{kExceptionExecuteHandler}; });
    // Ends the process, so this function may be called only from the child of a death test.
    std::raise(SIGSEGV);
}

// Headless captures show what a screen shows: shown children (and theirs)
// over their parent at their places, clipped to the parent; hidden ones and
// those never presented into leave the parent's pixels. A child of another
// thread outlives its parent without a place to show.
TEST(PlatformWindowService, HeadlessCapturesShowShownChildrenOverTheirParent) {
    qgx_test::HeadlessWindows headless;
    // A null parent makes a top-level window. Colour 0 means that nothing is presented, which
    // leaves the window without a picture of its own.
    auto make = [](WindowHandle parent, WindowRect client, uint32_t colour) {
        NativeWindowParams params;
        params.className = "QgxWindowServiceChildren";
        params.client = client;
        params.style.child = parent != nullptr;
        params.parent = parent;
        WindowHandle window = CreateNativeWindow(params);
        std::vector<uint32_t> pixels(size_t(client.width) * size_t(client.height), colour);
        if (window != nullptr && colour != 0) {
            PresentNativeWindow(window, pixels.data(), client.width, client.height,
                                client.width * 4);
        }
        return window;
    };
    // Turns a picture into text, one letter per pixel and a bar after each row, so that whole
    // pictures can be compared as strings. A colour outside the table becomes '?' and fails the
    // comparison.
    auto capture = [](WindowHandle window) {
        std::vector<uint32_t> pixels;
        int32_t width = 0, height = 0;
        EXPECT_TRUE(CaptureNativeWindow(window, &pixels, &width, &height));
        std::string rows;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const uint32_t p = pixels[size_t(y) * size_t(width) + x];
                rows += p == 0xFF111111u   ? '.'
                        : p == 0xFFAA0000u ? 'a'
                        : p == 0xFF00BB00u ? 'b'
                        : p == 0xFF0000CCu ? 'c'
                        : p == 0xFFFFFFFFu ? 'w'
                        : p == 0xFF000000u ? '_'
                                           : '?';
            }
            rows += '|';
        }
        return rows;
    };
    WindowHandle parent = make(nullptr, {0, 0, 8, 5}, 0xFF111111u);
    ASSERT_NE(parent, nullptr);
    WindowHandle a = make(parent, {2, 1, 3, 2}, 0xFFAA0000u);
    // At (6, 3) with 4 by 4 pixels in a parent of 8 by 5, just columns 6 and 7 of rows 3 and 4
    // remain, hence the two rows ending in "bb".
    WindowHandle b = make(parent, {6, 3, 4, 4}, 0xFF00BB00u);
    WindowHandle c = make(parent, {0, 0, 2, 2}, 0xFF0000CCu);
    // Its place is relative to a, which is 3 by 2: from (1, 1) on, two pixels of the last row are
    // left, giving "aww".
    WindowHandle w = make(a, {1, 1, 5, 5}, 0xFFFFFFFFu);
    WindowHandle bare = make(parent, {0, 4, 2, 1}, 0);  // never presented into
    ASSERT_TRUE(a && b && c && w && bare);
    // Nothing shown: the parent's own pixels.
    EXPECT_EQ(capture(parent), "........|........|........|........|........|");
    // c is left out on purpose and stays hidden; bare is shown but has no pixels, so the parent's
    // dots remain at the start of the last row.
    for (WindowHandle shown : {a, b, w, bare}) {
        ShowNativeWindow(shown, kShowShow);
    }
    // b is cut at the parent's edge, w (a's child) at a's; c is hidden.
    EXPECT_EQ(capture(parent), "........|..aaa...|..aww...|......bb|......bb|");
    // A child's own capture is what was presented into it.
    EXPECT_EQ(capture(a), "aaa|aww|");
    // A parent never presented into: black under its children.
    WindowHandle empty = make(nullptr, {0, 0, 4, 2}, 0);
    WindowHandle inner = make(empty, {1, 0, 2, 1}, 0xFFAA0000u);
    ShowNativeWindow(inner, kShowShow);
    EXPECT_EQ(capture(empty), "_aa_|____|");
    EXPECT_TRUE(DestroyNativeWindow(empty));
    // A child made on the same thread goes with its parent.
    EXPECT_FALSE(IsNativeWindow(inner));
    // A child of another thread, its parent destroyed under it.
    std::atomic<WindowHandle> other{nullptr};
    std::atomic<bool> parentGone{false};
    std::string orphan;
    std::thread owner([&] {
        other = make(parent, {0, 0, 2, 2}, 0xFF00BB00u);
        ShowNativeWindow(other, kShowShow);
        // Keeps the thread, and with it the window, alive until the parent has been destroyed.
        while (!parentGone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        orphan = capture(other);
        // The destruction of the parent has not taken this window along, so its own thread still
        // has to destroy it.
        EXPECT_TRUE(DestroyNativeWindow(other));
        EndWindowThread();
    });
    while (other.load() == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(capture(parent), "bb......|bbaaa...|..aww...|......bb|......bb|");
    EXPECT_TRUE(DestroyNativeWindow(parent));
    parentGone = true;
    owner.join();
    // The 2 by 2 picture is intact although the parent it was shown in no longer exists.
    EXPECT_EQ(orphan, "bb|bb|");
    EndWindowThread();
}

// A fault that ends the program gives the desktop its display mode back.
TEST(PlatformWindowServiceDeathTest, AFatalFaultGivesTheDisplayModeBack) {
    // The style is a setting for the whole test program and is put back at the end. With
    // "threadsafe" the child runs the test binary anew instead of going on from a fork, which
    // matters when other threads may exist.
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qgx_test::HeadlessWindows headless;
    // Any way of ending is accepted; the text on the standard error output decides.
    EXPECT_EXIT(
        CrashWithAChangedMode(), [](int) { return true; }, "mode restored");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace

// The destroy observer sees the window first (children before their
// parent), while its picture can still be taken and before its destroy
// messages.
TEST(PlatformWindowService, DestroyObserverSeesTheWindowBeforeItsDestroyMessages) {
    qgx_test::HeadlessWindows headless;
    DispatchLog log;
    // each window observed, with the messages dispatched for it before
    static std::vector<std::pair<WindowHandle, std::vector<uint32_t>>> seen;
    // Static like the list above it, as the observer captures nothing, and cleared so that a
    // repeated run starts empty.
    static std::vector<int32_t> widths;
    seen.clear();
    widths.clear();
    SetWindowDestroyObserver([](WindowHandle window) {
        std::vector<uint32_t> before;
        {
            // Held only while the log is copied. Dispatch locks the same mutex, so keeping it
            // across a window call that dispatches a message could block the thread on itself.
            std::lock_guard<std::mutex> lock(DispatchLog::mutex);
            for (const auto& [w, m] : DispatchLog::seen) {
                if (w == window) {
                    before.push_back(m);
                }
            }
        }
        seen.emplace_back(window, before);
        std::vector<uint32_t> pixels;
        int32_t nWidth = 0, nHeight = 0;
        // A failed capture is noted as -1, which keeps the widths in step with the windows
        // observed.
        widths.push_back(CaptureNativeWindow(window, &pixels, &nWidth, &nHeight) ? nWidth : -1);
    });
    WindowHandle parent = CreateNativeWindow(Params("parent"));
    NativeWindowParams childParams = Params("child");
    childParams.parent = parent;
    WindowHandle child = CreateNativeWindow(childParams);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(child, nullptr);
    const std::vector<uint32_t> picture(320 * 240, 0xFF336699u);
    ASSERT_TRUE(PresentNativeWindow(parent, picture.data(), 320, 240, 320 * 4));
    {
        std::lock_guard<std::mutex> lock(DispatchLog::mutex);
        // Drops the messages of creation, so that anything found before the observer ran must come
        // from the destruction.
        DispatchLog::seen.clear();
    }
    ASSERT_TRUE(DestroyNativeWindow(parent));
    SetWindowDestroyObserver(nullptr);
    // One call destroys both windows, and each is observed once.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, child);
    EXPECT_EQ(seen[1].first, parent);
    // The parent alone is checked for its width, since it is the one a picture was presented to.
    EXPECT_EQ(widths[1], 320);
    EXPECT_TRUE(seen[0].second.empty());
    EXPECT_TRUE(seen[1].second.empty());
    // and the destroy messages still came
    const std::vector<uint32_t> after = log.Messages();
    EXPECT_NE(std::find(after.begin(), after.end(), kWmDestroy), after.end());
}
