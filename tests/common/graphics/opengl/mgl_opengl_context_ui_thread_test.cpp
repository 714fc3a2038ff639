// An OpenGL context current on a generic window's UI thread: work that other
// threads hand to it is run by that thread's message loop, with no frame
// (SwapBuffers, ProcessPending) to carry it; once the thread has ended, a
// waiting hand-over fails instead of waiting for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/graphics/window/ui_thread_test_support.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "platform/thread/thread_local_slot.h"
#include "support/opengl_test_context.h"
#include "support/scoped_environment.h"
#include "support/window_display.h"

using namespace MirelGL;

namespace {

using UiPumpClock = std::chrono::steady_clock;
constexpr auto kUiPumpPatience = std::chrono::seconds(10);

// Records where it ran and whether a context was current there.
class UiPumpProbeProcedure : public SSystem::SProcedure {
public:
    explicit UiPumpProbeProcedure(uint32_t nResult) : m_nResult(nResult) {}
    uint32_t Run() override {
        m_nThread = Platform::GetCurrentThreadId();
        m_bCurrent = MGLOpenGLContext::GetCurrentContext() != nullptr;
        ++m_nRuns;
        return m_nResult;
    }
    void OnEnd() override { ++m_nEnds; }
    bool WaitForEnd() const {
        const auto deadline = UiPumpClock::now() + kUiPumpPatience;
        while (m_nEnds == 0 && UiPumpClock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return m_nEnds != 0;
    }

    uint32_t m_nResult;
    std::atomic<uint32_t> m_nThread{0};
    std::atomic<bool> m_bCurrent{false};
    std::atomic<int> m_nRuns{0}, m_nEnds{0};
};

// A generic window (headless service) with an off-screen context made
// current on its UI thread, which then goes back to its message loop.
class OpenGLContextOnUIThreadTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_window.CreateWindow(u"gl", 160, 120, 0, nullptr), 0);
        std::string why;
        qgx_test::RunOnUIThread(m_window, [&] {
            m_nUIThread = Platform::GetCurrentThreadId();
            m_pContext = std::make_unique<MGLOpenGLContext>();
            if (m_pContext->Create(MGLOpenGLContextParams{}) != 0) {
                why = m_pContext->GetError();
                m_pContext.reset();
            }
        });
        if (!m_pContext) {
            m_window.CloseWindow();
            GTEST_SKIP() << "no OpenGL context: " << why;
        }
        ASSERT_NE(m_nUIThread, Platform::GetCurrentThreadId());
    }
    void TearDown() override {
        if (m_pContext && m_window.m_fExists) {
            qgx_test::RunOnUIThread(m_window, [&] { m_pContext.reset(); });
        }
        m_window.CloseWindow();
        m_pContext.reset();
        g_mglglSwitch = m_savedSwitches;
        g_mglglSettings = m_savedSettings;
    }

    qgx_test::HeadlessWindows m_headless;
    qgx_test::SoftwareGL m_software;
    qgx_test::ScopedEnvironmentVariable m_backend{"QGX_GL_BACKEND", "surfaceless"};
    MGLOpenGLSwitches m_savedSwitches = g_mglglSwitch;
    MGLOpenGLSettings m_savedSettings = g_mglglSettings;
    MGLGenericWindow m_window;
    std::unique_ptr<MGLOpenGLContext> m_pContext;
    uint32_t m_nUIThread = 0;
};

// Each wait word posted from another thread while the UI thread idles in
// its message loop.
struct UiPumpPostCase {
    uint32_t nWait;
    int nExpected;  // PostProcedure's answer
};

class OpenGLContextOnUIThreadPostTest : public OpenGLContextOnUIThreadTest,
                                        public testing::WithParamInterface<UiPumpPostCase> {};

TEST_P(OpenGLContextOnUIThreadPostTest, IdleMessageLoopRunsWhatOtherThreadsPost) {
    const UiPumpPostCase& c = GetParam();
    UiPumpProbeProcedure procedure(23);
    std::atomic<int> nAnswer{-1};
    std::thread poster([&] { nAnswer = m_pContext->PostProcedure(&procedure, c.nWait); });
    const bool bRan = procedure.WaitForEnd();
    if (!bRan) {
        // Nothing woke the loop: ending the UI thread frees a waiting
        // poster, and ending the context lets go of what it queued.
        m_window.CloseWindow();
        poster.join();
        m_pContext.reset();
    } else {
        poster.join();
    }
    ASSERT_TRUE(bRan) << "the UI thread's message loop never ran the procedure";
    EXPECT_EQ(nAnswer, c.nExpected);
    EXPECT_EQ(procedure.m_nRuns, 1);
    EXPECT_EQ(procedure.m_nEnds, 1);
    EXPECT_EQ(procedure.m_nThread, m_nUIThread);
    EXPECT_TRUE(procedure.m_bCurrent);
}

INSTANTIATE_TEST_SUITE_P(
    Words, OpenGLContextOnUIThreadPostTest,
    testing::Values(UiPumpPostCase{0, 0},    // queued; the loop runs and releases it
                    UiPumpPostCase{1, 23}),  // the poster waits for the loop's result
    [](const testing::TestParamInfo<UiPumpPostCase>& info) {
        return "Word" + std::to_string(info.param.nWait);
    });

TEST_F(OpenGLContextOnUIThreadTest, BurstOfPostsAllRunOnTheUIThread) {
    // More posts than a thread's message queue holds, many made while the
    // loop is already running the context's queue: none is left behind.
    constexpr int kPosts = 12000;
    std::vector<std::unique_ptr<UiPumpProbeProcedure>> procedures;
    for (int n = 0; n < kPosts; ++n) {
        procedures.push_back(std::make_unique<UiPumpProbeProcedure>(uint32_t(n)));
    }
    std::thread poster([&] {
        for (auto& p : procedures) {
            EXPECT_EQ(m_pContext->PostProcedure(p.get(), 0), 0);
        }
    });
    poster.join();
    if (!procedures.back()->WaitForEnd()) {
        m_window.CloseWindow();
        m_pContext.reset();
        FAIL() << "the UI thread's message loop left posts queued";
    }
    for (auto& p : procedures) {
        ASSERT_EQ(p->m_nRuns, 1) << p->m_nResult;
        ASSERT_EQ(p->m_nThread, m_nUIThread);
    }
}

TEST_F(OpenGLContextOnUIThreadTest, EndedUIThreadFailsWaitingPosts) {
    UiPumpProbeProcedure before(5);
    std::thread([&] { EXPECT_EQ(m_pContext->PostProcedure(&before, 0), 0); }).join();
    if (!before.WaitForEnd()) {
        m_window.CloseWindow();
        m_pContext.reset();
        FAIL() << "the UI thread's message loop never ran the procedure";
    }
    EXPECT_EQ(before.m_nThread, m_nUIThread);

    // The window closes with the context still current on its thread.
    ASSERT_EQ(m_window.CloseWindow(), 0);
    UiPumpProbeProcedure waiting(5);
    std::promise<int> answer;
    std::future<int> future = answer.get_future();
    std::thread poster([&] { answer.set_value(m_pContext->PostProcedure(&waiting, 1)); });
    const bool bAnswered = future.wait_for(kUiPumpPatience) == std::future_status::ready;
    if (!bAnswered) {
        // Leave the poster blocked rather than hang the test program.
        poster.detach();
        m_pContext.release();
        FAIL() << "a waiting post to a context whose UI thread ended never returned";
    }
    poster.join();
    EXPECT_EQ(future.get(), 1);
    EXPECT_EQ(waiting.m_nRuns, 0);
    // Queued work is still taken, and released unrun when the context ends.
    UiPumpProbeProcedure queued(5);
    EXPECT_EQ(m_pContext->PostProcedure(&queued, 0), 0);
    m_pContext.reset();
    EXPECT_EQ(queued.m_nRuns, 0);
    EXPECT_EQ(queued.m_nEnds, 1);
}

}  // namespace
