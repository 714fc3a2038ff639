// The layers below the windows reach them through the hooks the window
// library installs: message-box owners, window activation by class and the
// wait that keeps a UI thread's window painted.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

#include "common/environment/s_custom_dialog.h"
#include "common/environment/s_environment.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "common/system/s_system_info.h"
#include "platform/thread/thread_local_slot.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "support/temp_directory.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;

// Stands in for a real renderer and only counts presents. The count is atomic because the test
// thread polls it while the procedure on the UI thread reads it too.
class CountingProducer : public MGLWindowViewProducer {
public:
    int BeginRender(MGLGenericWindow*) override { return 0; }
    void Present(MGLGenericWindow*, bool, uint32_t) override { ++painted; }
    std::atomic<int> painted{0};
};

// Dialogs go to a scripted backend that records them instead of showing them. The script is reset
// before and after each test so that records and prepared answers don't carry over. The headless
// windows are a member, so they exist before SetUp and outlast TearDown.
class WindowCallers : public testing::Test {
protected:
    void SetUp() override {
        Platform::StartDialogService(Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
    }
    void TearDown() override {
        Platform::DialogScript::Get().Reset();
        Platform::StopDialogService();
    }
    // Returns copies in the order of recording, so the list a test holds does not grow when it
    // shows another box.
    std::vector<Platform::ScriptedRecord> MessageBoxes() {
        std::vector<Platform::ScriptedRecord> boxes;
        for (const auto& r : Platform::DialogScript::Get().Records()) {
            if (r.kind == Platform::ScriptedRecord::Kind::MessageBox) {
                boxes.push_back(r);
            }
        }
        return boxes;
    }
    qgx_test::HeadlessWindows m_headless;
};

// An explicit owner is used as given, while a null owner falls back to the window created first,
// not to the latest one. Once both windows are closed, the same call has no owner at all.
TEST_F(WindowCallers, MessageBoxIsOwnedByTheGivenOrTheFirstWindow) {
    MGLGenericWindow first, second;
    ASSERT_EQ(first.CreateDisplay(u"first", 0, 200, 100, 0, 0), 0);
    ASSERT_EQ(second.CreateDisplay(u"second", 0, 200, 100, 0, 0), 0);
    vslMessageBox(u"to the second", u"box", 0, &second);
    vslMessageBox(u"to the first", u"box", 0, nullptr);
    std::vector<Platform::ScriptedRecord> boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].ownerWindow, second.GetWindowHandle());
    EXPECT_EQ(boxes[1].ownerWindow, first.GetWindowHandle());
    // Objects that are windows resolve to themselves, others to nothing.
    EXPECT_EQ(mglWindowOfObject(&second), &second);
    SSystem::SObject other;
    EXPECT_EQ(mglWindowOfObject(&other), nullptr);
    EXPECT_EQ(mglWindowOfObject(nullptr), nullptr);
    EXPECT_EQ(second.CloseDisplay(), 0);
    EXPECT_EQ(first.CloseDisplay(), 0);
    vslMessageBox(u"no window", u"box", 0, nullptr);
    EXPECT_EQ(MessageBoxes().back().ownerWindow, nullptr);
}

TEST_F(WindowCallers, ActivateWindowFindsEngineWindowsByTheirClass) {
    MGLGenericWindow window;
    ASSERT_EQ(window.CreateDisplay(u"engine", 0, 200, 100, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    // A null title matches on the class alone. The result is 0 when a window was found and 1 when
    // none was.
    EXPECT_EQ(SSystem::ActivateWindow(nullptr, u"ZavraQGX4_MGLGenericWindow"), 0);
    EXPECT_EQ(Platform::GetForegroundNativeWindow(), hWnd);
    EXPECT_EQ(SSystem::ActivateWindow(u"engine", u"ZavraQGX4_MGLGenericWindow"), 0);
    // Class and title must both match: the right class does not make up for a wrong title.
    EXPECT_EQ(SSystem::ActivateWindow(u"other title", u"ZavraQGX4_MGLGenericWindow"), 1);
    // The default class is another one.
    EXPECT_EQ(SSystem::ActivateWindow(nullptr, nullptr), 1);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// A UI thread that waits without limit keeps its window painted.
TEST_F(WindowCallers, WaitOnAUIThreadKeepsItsWindowPainted) {
    auto* producer = new CountingProducer;
    MGLGenericWindow window(producer);
    ASSERT_EQ(window.CreateDisplay(u"wait", 0, 200, 100, 0, 0), 0);
    SSystem::SSignalEvent event;
    event.Create(false);
    std::promise<int> paintedDuringWait;
    // Runs on the window's UI thread and blocks it there. It holds references to locals of the
    // test, which therefore waits for the promise before it leaves the scope.
    class Waiter : public SSystem::SProcedure {
    public:
        Waiter(MGLGenericWindow& w, SSystem::SSignalEvent& e, CountingProducer& p,
               std::promise<int>& out)
            : m_window(w), m_event(e), m_producer(p), m_out(out) {}
        uint32_t Run() override {
            // Paints made before this point, such as one for the window's creation, are taken out
            // of the result.
            int before = m_producer.painted;
            // Tells the test thread which count to wait for. The value is at least 1, so 0 can
            // mean that Run has not started yet. If two paints came before, this is 3 and the
            // reported difference is at least 1.
            waiting = before + 1;
            // Requested before the wait begins. Since Run occupies the UI thread, the paint has to
            // be handled from within Wait.
            m_window.PostUpdate(nullptr);
            m_event.Wait(-1);
            m_out.set_value(m_producer.painted - before);
            return 0;
        }

        std::atomic<int> waiting{0};  // the count that shows a paint in the wait

    private:
        MGLGenericWindow& m_window;
        SSystem::SSignalEvent& m_event;
        CountingProducer& m_producer;
        std::promise<int>& m_out;
    } waiter(window, event, *producer, paintedDuringWait);
    ASSERT_EQ(window.PostUIThread(&waiter), 0);
    // The wait ends once a paint happened in it (or after a generous limit,
    // when the check below then fails), however slow the machine is.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((waiter.waiting == 0 || producer->painted < waiter.waiting) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Signalled even when the loop above ran into its limit; otherwise the UI thread would stay in
    // its unlimited wait and the promise would never be set.
    event.SetSignal();
    std::future<int> painted = paintedDuringWait.get_future();
    // A limited wait turns a stuck UI thread into a failed test instead of a hanging one. The
    // future may be taken after the value was set, as the shared state keeps it.
    ASSERT_EQ(painted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(painted.get(), 1);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace

namespace {

using namespace MirelGL;

// Uses the same scripted backend and headless windows as the message-box tests, but looks at the
// thread on which each file chooser was recorded.
class ChooserCallers : public testing::Test {
protected:
    void SetUp() override {
        Platform::StartDialogService(Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
    }
    void TearDown() override {
        Platform::DialogScript::Get().Reset();
        Platform::StopDialogService();
    }
    // Later records overwrite earlier ones, so the latest chooser wins. The result is 0 when no
    // chooser was recorded, and records of other kinds are skipped.
    uint32_t LastChooserThread() {
        uint32_t thread = 0;
        for (const auto& r : Platform::DialogScript::Get().Records()) {
            if (r.kind == Platform::ScriptedRecord::Kind::FileChooser) {
                thread = r.threadId;
            }
        }
        return thread;
    }
    qgx_test::HeadlessWindows m_headless;
};

// From another thread a chooser runs on the first window's UI thread while
// the caller waits; on that UI thread it runs at once; without a window on
// the calling thread.
TEST_F(ChooserCallers, ChoosersRunOnTheOwnerWindowsThread) {
    MGLGenericWindow window;
    ASSERT_EQ(window.CreateDisplay(u"owner", 0, 200, 100, 0, 0), 0);
    // Asked from the native window rather than from the engine, so the expected thread doesn't
    // depend on the code that forwards the choosers.
    uint32_t uiThread = Platform::GetNativeWindowThreadId(
        static_cast<Platform::WindowHandle>(window.GetWindowHandle()));
    // The answer has to be in the script before the dialog opens, because the call below returns
    // only once the chooser is done.
    Platform::DialogScript::Get().ChooseFile("/tmp/chosen.txt");
    SSystem::SString path;
    ASSERT_EQ(SSystem::BrowseOpenFileDialog(path, u"open", nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(path == u"/tmp/chosen.txt");
    EXPECT_EQ(LastChooserThread(), uiThread);

    // A cancelled chooser is reported as 1, a completed one as 0. The directory chooser is
    // forwarded to the UI thread like the file choosers.
    Platform::DialogScript::Get().CancelChooser();
    EXPECT_EQ(SSystem::BrowseDirectoryDialog(path, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(LastChooserThread(), uiThread);

    std::promise<int> onUIThread;
    // Opens a chooser while already on the UI thread. Handing it over to that thread and waiting
    // would block forever here, as the thread is busy with this very procedure.
    class Chooser : public SSystem::SProcedure {
    public:
        explicit Chooser(std::promise<int>& out) : m_out(out) {}
        uint32_t Run() override {
            SSystem::SString chosen;
            Platform::DialogScript::Get().ChooseFile("/tmp/saved.txt");
            m_out.set_value(
                SSystem::BrowseSaveFileDialog(chosen, u"save", nullptr, nullptr, nullptr));
            return 0;
        }
        std::promise<int>& m_out;
    } chooser(onUIThread);
    ASSERT_EQ(window.PostUIThread(&chooser), 0);
    std::future<int> result = onUIThread.get_future();
    // The limit makes such a deadlock show up as a failure.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(LastChooserThread(), uiThread);
    EXPECT_EQ(window.CloseDisplay(), 0);

    // The window is closed now, so there is no UI thread to forward to and the chooser is recorded
    // on the test's own thread.
    Platform::DialogScript::Get().ChooseFile("/tmp/here.txt");
    ASSERT_EQ(SSystem::BrowseOpenFileDialog(path, u"open", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(LastChooserThread(), Platform::GetCurrentThreadId());
}

// Notes the thread on which the dialog is initialised, which is the thread the dialog runs on.
class ThreadListener : public SSystem::SCustomDialog::Listener {
public:
    void OnInitDialog(SSystem::SCustomDialog*) override { thread = Platform::GetCurrentThreadId(); }
    // A plain integer is enough: the test reads it after the future is ready or after DoModal has
    // returned, when the dialog is over. The value 0 means that no dialog was initialised.
    uint32_t thread = 0;
};

// Shows the same dialog object twice: first from a procedure on the window's UI thread, where it
// must stay, then from the test thread, which has no window.
TEST_F(ChooserCallers, CustomDialogRunsOnItsOwnerWindowsThread) {
    MGLGenericWindow window;
    ASSERT_EQ(window.CreateDisplay(u"owner", 0, 200, 100, 0, 0), 0);
    uint32_t uiThread = Platform::GetNativeWindowThreadId(
        static_cast<Platform::WindowHandle>(window.GetWindowHandle()));
    ThreadListener listener;
    SSystem::SCustomDialog dialog;
    dialog.m_pListener = &listener;
    std::promise<int> shown;
    class Shower : public SSystem::SProcedure {
    public:
        Shower(SSystem::SCustomDialog& d, std::promise<int>& out) : m_dialog(d), m_out(out) {}
        uint32_t Run() override {
            // Prepares the answer that ends the modal dialog; without it nobody would close the
            // dialog. A cancelled dialog makes DoModal return 1.
            Platform::DialogScript::Get().Cancel();
            m_out.set_value(m_dialog.DoModal(0, 0, nullptr));
            return 0;
        }
        SSystem::SCustomDialog& m_dialog;
        std::promise<int>& m_out;
    } shower(dialog, shown);
    ASSERT_EQ(window.PostUIThread(&shower), 0);
    std::future<int> result = shown.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(listener.thread, uiThread);
    // From a thread without a window it still gets a thread of its own.
    listener.thread = 0;
    // The second run gets a cancel of its own, given before the call since DoModal blocks this
    // thread until the dialog is closed.
    Platform::DialogScript::Get().Cancel();
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), 1);
    EXPECT_NE(listener.thread, Platform::GetCurrentThreadId());
    // Rules out a dialog that was never initialised, which would also differ from the current
    // thread.
    EXPECT_NE(listener.thread, 0u);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace

namespace {

using namespace MirelGL;

// The icon file named by the environment becomes the window's icon.
class IconEnvironment : public SSystem::SEnvironment {
public:
    // Takes the path by value and moves it into the member, so the environment doesn't depend on
    // the caller's string.
    explicit IconEnvironment(std::u16string path) : m_path(std::move(path)) {}
    // Answers a single key, compared exactly and with backslashes as separators. Any other key
    // reports false and leaves the output untouched, so the window falls back to what it does
    // without a setting.
    bool GetEnvironmentString(SSystem::SString& strValue, const char16_t* pwszPath) override {
        if (std::u16string(pwszPath) == u"nivolen\\icon\\src") {
            strValue = SSystem::SString(m_path.c_str());
            return true;
        }
        return false;
    }

private:
    std::u16string m_path;
};

TEST(MGLGenericWindowIcon, IconFileOfTheEnvironmentIsSet) {
    qgx_test::HeadlessWindows headless;
    qgx_test::TempDirectory dir;
    // A 1 × 1 icon of 24 bits.
    const uint8_t kIcon[] = {0,  0, 1, 0, 1, 0,                                    // directory
                             1,  1, 0, 0, 1, 0, 24, 0, 48, 0, 0, 0, 22, 0, 0,  0,  // entry
                             40, 0, 0, 0, 1, 0, 0,  0, 2,  0, 0, 0, 1,  0, 24, 0,  // header
                             0,  0, 0, 0, 0, 0, 0,  0, 0,  0, 0, 0, 0,  0, 0,  0,
                             0,  0, 0, 0, 0, 0, 0,  0, 1,  2, 3, 0, 0,  0, 0,  0};  // pixel, mask
    // The icon goes into a temporary directory because the window is given a path and reads the
    // file itself.
    std::string file = (dir.Path() / "game.ico").string();
    {
        // The inner scope closes the stream, so the bytes are on disk before the window opens the
        // file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(kIcon), sizeof kIcon);
    }
    std::u16string path;
    // The path is handed over with backslashes, the separator of the engine's paths, so the
    // window's file access has to map them back. Each byte becomes one UTF-16 unit, which fits an
    // ASCII path.
    for (char c : file) {
        path += static_cast<char16_t>(c == '/' ? '\\' : c);
    }
    IconEnvironment environment(path);
    MGLGenericWindow window;
    // Set before CreateDisplay, since the icon is expected as soon as that call has returned. The
    // environment is declared ahead of the window and so outlives it.
    window.m_pEnvironment = &environment;
    ASSERT_EQ(window.CreateDisplay(u"icon", 0, 100, 100, 0, 0), 0);
    EXPECT_EQ(Platform::GetNativeWindowIconCount(
                  static_cast<Platform::WindowHandle>(window.GetWindowHandle())),
              1u);
    EXPECT_EQ(window.CloseDisplay(), 0);
    // Without the key there is no icon.
    IconEnvironment none(u"");
    MGLGenericWindow plain;
    plain.m_pEnvironment = &none;
    ASSERT_EQ(plain.CreateDisplay(u"plain", 0, 100, 100, 0, 0), 0);
    EXPECT_EQ(Platform::GetNativeWindowIconCount(
                  static_cast<Platform::WindowHandle>(plain.GetWindowHandle())),
              0u);
    EXPECT_EQ(plain.CloseDisplay(), 0);
}

}  // namespace
