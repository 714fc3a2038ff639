// The layers below the windows reach them through the hooks the window
// library installs: message-box owners, window activation by class and the
// wait that keeps a UI thread's window painted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/environment/s_shell_dialogs.h"
#include "common/mirelgl/window/mgl_generic_window.h"
#include "common/system/s_system_info.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;

// Counts the paint calls. The counter is atomic, so threads other than the painting one may read
// it.
class CountingProducer : public MGLWindowViewProducer {
public:
    void PaintWindow(MGLGenericWindow*) override { ++painted; }
    std::atomic<int> painted{0};
};

// Runs the tests against the scripted dialog backend, whose records show which owner a message box
// was given. The headless display is a member, so it exists before SetUp starts the service and
// outlives TearDown.
class WindowCallers : public testing::Test {
protected:
    // The service has to run before its script is reset; TearDown goes the other way round.
    // Resetting at both ends keeps the records of one test out of the next.
    void SetUp() override {
        Platform::StartDialogService(Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
    }
    void TearDown() override {
        Platform::DialogScript::Get().Reset();
        Platform::StopDialogService();
    }
    // Picks the message boxes out of the script's records and keeps their order, so boxes[0] is
    // the first one shown.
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

// A given window wins over the first one, and null falls back to the window created first.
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
    // Both windows must be closed before the last message box, which checks that null is the owner
    // once no window is left.
    EXPECT_EQ(second.CloseDisplay(), 0);
    EXPECT_EQ(first.CloseDisplay(), 0);
    vslMessageBox(u"no window", u"box", 0, nullptr);
    EXPECT_EQ(MessageBoxes().back().ownerWindow, nullptr);
}

// A result of 0 means a window was found and 1 that none was. A null title matches by class alone,
// while a given title has to match as well.
TEST_F(WindowCallers, ActivateWindowFindsEngineWindowsByTheirClass) {
    MGLGenericWindow window;
    ASSERT_EQ(window.CreateDisplay(u"engine", 0, 200, 100, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    EXPECT_EQ(SSystem::ActivateWindow(nullptr, u"ZavraQGX4_MGLGenericWindow"), 0);
    EXPECT_EQ(Platform::GetForegroundNativeWindow(), hWnd);
    EXPECT_EQ(SSystem::ActivateWindow(u"engine", u"ZavraQGX4_MGLGenericWindow"), 0);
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
    // Runs on the UI thread and blocks it. Between the two reads of the counter that thread does
    // nothing but request an update and wait, so an increase shows that the wait itself let the
    // window paint.
    class Waiter : public SSystem::SProcedure {
    public:
        Waiter(MGLGenericWindow& w, SSystem::SSignalEvent& e, CountingProducer& p,
               std::promise<int>& out)
            : m_window(w), m_event(e), m_producer(p), m_out(out) {}
        uint32_t Run() override {
            // Paints from before the wait, such as those of the window's creation, are taken off
            // through this start value.
            int before = m_producer.painted;
            m_window.PostUpdate(nullptr);
            m_event.Wait(-1);
            m_out.set_value(m_producer.painted - before);
            return 0;
        }

    private:
        MGLGenericWindow& m_window;
        SSystem::SSignalEvent& m_event;
        CountingProducer& m_producer;
        std::promise<int>& m_out;
    } waiter(window, event, *producer, paintedDuringWait);
    ASSERT_EQ(window.PostUIThread(&waiter), 0);
    // Leaves the UI thread time to enter the wait and paint. A signal sent at once could end the
    // wait before any paint had happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    event.SetSignal();
    std::future<int> painted = paintedDuringWait.get_future();
    // The time limit turns a stuck UI thread into a failure instead of a hang. Waiting here also
    // keeps the waiter, the event and the promise alive until Run has used them, as all three are
    // locals of this test.
    ASSERT_EQ(painted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Only a lower bound, because the number of paints during the wait depends on timing.
    EXPECT_GE(painted.get(), 1);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace
