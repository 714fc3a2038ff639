#include "common/system/s_synchronism.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/system/s_object.h"
#include "platform/core/debug_output.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_local_slot.h"

namespace s_synchronism_test {

using namespace SSystem;
using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Collects the debug output while it lives.
class DebugCapture {
public:
    DebugCapture() { m_pfnOld = Platform::SetDebugOutputSink(&Sink, this, &m_pOldContext); }
    ~DebugCapture() { Platform::SetDebugOutputSink(m_pfnOld, m_pOldContext); }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    static void Sink(void* p, const char* text) {
        auto* self = static_cast<DebugCapture*>(p);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_text += text;
    }
    std::mutex m_mutex;
    std::string m_text;
    Platform::DebugOutputSink m_pfnOld;
    void* m_pOldContext = nullptr;
};

TEST(SSynchronismTest, ClassNames) {
    SSignalEvent e;
    SMutex m;
    EXPECT_STREQ(e.GetClassName(), "SSystem::SSignalEvent");
    EXPECT_STREQ(m.GetClassName(), "SSystem::SMutex");
    EXPECT_TRUE(m.IsKindOf(&SSynchronism::m_RuntimeClass));
    EXPECT_TRUE(m.IsKindOf(&SSynchronismInterface::m_RuntimeClass));
    EXPECT_STREQ(SSynchronism::m_RuntimeClass.m_pszClassName, "SSystem::SSynchronism");
    EXPECT_STREQ(SSynchronismInterface::m_RuntimeClass.m_pszClassName,
                 "SSystem::SSynchronismInterface");
}

TEST(SSynchronismTest, WaitWithoutHandleFailsAtOnce) {
    SSignalEvent e;
    SMutex m;
    EXPECT_EQ(e.Wait(0), SWAIT_FAILED);
    EXPECT_EQ(e.Wait(-1), SWAIT_FAILED);
    EXPECT_EQ(m.Wait(100), SWAIT_FAILED);
    EXPECT_EQ(e.Value(), 0u);
}

TEST(SSignalEventTest, ManualResetAndValue) {
    SSignalEvent e;
    ASSERT_EQ(e.Create(), 0);
    EXPECT_EQ(e.Value(), 0u);
    EXPECT_EQ(e.Wait(0), SWAIT_TIMEOUT);
    EXPECT_NE(e.SetSignal(), 0);
    EXPECT_EQ(e.Value(), 1u);
    EXPECT_EQ(e.Wait(0), SWAIT_SIGNALED);
    EXPECT_EQ(e.Wait(0), SWAIT_SIGNALED);  // stays signalled
    EXPECT_NE(e.ResetSignal(), 0);
    EXPECT_EQ(e.Value(), 0u);
    // Creating again replaces the handle; this one starts signalled.
    ASSERT_EQ(e.Create(true), 0);
    EXPECT_EQ(e.Wait(0), SWAIT_SIGNALED);
    e.Close();
    EXPECT_EQ(e.GetHandle(), nullptr);
    EXPECT_EQ(e.Wait(0), SWAIT_FAILED);
}

TEST(SSignalEventTest, TimedWaitTimesOut) {
    SSignalEvent e;
    e.Create();
    auto t0 = Clock::now();
    EXPECT_EQ(e.Wait(50), SWAIT_TIMEOUT);
    int64_t ms = MillisecondsSince(t0);
    EXPECT_GE(ms, 49);
    EXPECT_LT(ms, 5000);
}

// A pump that claims a window for one thread and counts paint dispatches.
class CountingPump : public SWaitMessagePump {
public:
    uint32_t m_nWindowThread = 0;
    std::atomic<int> m_nFinds{0};
    std::atomic<int> m_nPaints{0};
    int m_window = 0;
    void* FindWindowOfCurrentThread() override {
        // The window list is read under the global lock.
        EXPECT_TRUE(g_csmutexGlobal->IsLockedByCurrentThread());
        // Only the waiting thread's look-ups count: a thread that an earlier
        // test left behind may wait without limit while the pump is set.
        if (Platform::GetCurrentThreadId() != m_nWindowThread) {
            return nullptr;
        }
        m_nFinds.fetch_add(1);
        return &m_window;
    }
    void DispatchPaint(void* pWindow) override {
        EXPECT_EQ(pWindow, &m_window);
        m_nPaints.fetch_add(1);
    }
};

TEST(SSignalEventTest, UnlimitedWaitOfAWindowThreadKeepsPainting) {
    for (int64_t nTimeout : {int64_t(-1), int64_t(0x7FFFFFFF), int64_t(1) << 40}) {
        CountingPump pump;
        pump.m_nWindowThread = Platform::GetCurrentThreadId();
        SWaitMessagePump* pOld = SetWaitMessagePump(&pump);
        SSignalEvent e;
        e.Create();
        std::thread setter([&] {
            while (pump.m_nPaints.load() < 3) {
                Platform::Sleep(1);
            }
            e.SetSignal();
        });
        EXPECT_EQ(e.Wait(nTimeout), SWAIT_SIGNALED);
        setter.join();
        EXPECT_EQ(pump.m_nFinds.load(), 1);
        EXPECT_GE(pump.m_nPaints.load(), 3);
        EXPECT_EQ(SetWaitMessagePump(pOld), &pump);
    }
}

// A waiter may destroy the event as soon as the signal wakes it (a thread
// that finishes a job and signals is the usual case): the signalling thread
// must not touch the event after the signal.
TEST(SSignalEventTest, TheWokenWaiterMayDestroyTheEventAtOnce) {
    for (int i = 0; i < 2000; ++i) {
        auto* pEvent = new SSignalEvent;
        ASSERT_EQ(pEvent->Create(), 0);
        std::thread setter([pEvent] { pEvent->SetSignal(); });
        EXPECT_EQ(pEvent->Wait(-1), SWAIT_SIGNALED);
        delete pEvent;
        setter.join();
    }
}

TEST(SSignalEventTest, UnlimitedWaitWithoutAWindowIsAPlainWait) {
    CountingPump pump;  // the window belongs to no thread
    SWaitMessagePump* pOld = SetWaitMessagePump(&pump);
    SSignalEvent e;
    e.Create();
    std::thread setter([&] {
        Platform::Sleep(40);
        e.SetSignal();
    });
    EXPECT_EQ(e.Wait(-1), SWAIT_SIGNALED);
    setter.join();
    EXPECT_EQ(pump.m_nPaints.load(), 0);
    SetWaitMessagePump(pOld);
}

TEST(SMutexTest, OwnerCountAndValue) {
    SMutex m;
    ASSERT_EQ(m.Create(), 0);
    EXPECT_EQ(m.Value(), 1u);
    EXPECT_EQ(m.GetOwnerThreadId(), 0u);
    EXPECT_EQ(m.Wait(-1), SWAIT_SIGNALED);
    EXPECT_EQ(m.Wait(0), SWAIT_SIGNALED);
    EXPECT_EQ(m.GetLockCount(), 2);
    EXPECT_EQ(m.Value(), 0u);
    EXPECT_EQ(m.GetOwnerThreadId(), Platform::GetCurrentThreadId());
    uint32_t nOther = 0;
    std::thread([&] { nOther = m.Wait(20); }).join();
    EXPECT_EQ(nOther, SWAIT_TIMEOUT);
    m.Release();
    EXPECT_EQ(m.GetLockCount(), 1);
    EXPECT_EQ(m.Value(), 0u);
    m.Release();
    EXPECT_EQ(m.GetLockCount(), 0);
    EXPECT_EQ(m.Value(), 1u);
}

TEST(SMutexTest, FailedReleaseLeavesCountAndValue) {
    SMutex m;
    m.Create();
    ASSERT_EQ(m.Wait(-1), SWAIT_SIGNALED);
    std::thread([&] { m.Release(); }).join();  // not the owner: fails
    EXPECT_EQ(m.GetLockCount(), 1);
    EXPECT_EQ(m.Value(), 0u);
    m.Release();
    EXPECT_EQ(m.GetLockCount(), 0);
}

TEST(SMutexTest, ReleaseAllAndReacquireRestoreTheDepth) {
    SMutex m;
    m.Create();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m.Wait(-1), SWAIT_SIGNALED);
    }
    // Another thread that does not hold it gets 0 and changes nothing.
    uint32_t nOtherReleased = 99;
    std::thread([&] { nOtherReleased = m.ReleaseAll(); }).join();
    EXPECT_EQ(nOtherReleased, 0u);
    EXPECT_EQ(m.GetLockCount(), 3);

    EXPECT_EQ(m.ReleaseAll(), 3u);
    EXPECT_EQ(m.GetLockCount(), 0);
    EXPECT_EQ(m.Value(), 0u);  // left "held" for the reacquire
    // Now another thread can take it.
    uint32_t nOther = 99;
    std::thread([&] {
        nOther = m.Wait(5000);
        m.Release();
    }).join();
    EXPECT_EQ(nOther, SWAIT_SIGNALED);
    EXPECT_EQ(m.Reacquire(3), 0);
    EXPECT_EQ(m.GetLockCount(), 3);
    EXPECT_EQ(m.GetOwnerThreadId(), Platform::GetCurrentThreadId());
    std::thread([&] { nOther = m.Wait(10); }).join();
    EXPECT_EQ(nOther, SWAIT_TIMEOUT);
    m.Release();
    m.Release();
    m.Release();
    EXPECT_EQ(m.GetLockCount(), 0);
    EXPECT_EQ(m.ReleaseAll(), 0u);  // no longer held
}

TEST(SMutexTest, AbandonedMutexIsAcquiredAndReported) {
    DebugCapture capture;
    SMutex m;
    m.Create();
    std::thread([&] { ASSERT_EQ(m.Wait(-1), SWAIT_SIGNALED); }).join();
    EXPECT_EQ(m.Wait(5000), SWAIT_SIGNALED);
    EXPECT_TRUE(m.WasAbandoned());
    EXPECT_EQ(m.GetOwnerThreadId(), Platform::GetCurrentThreadId());
    // The level of the ended thread is gone: the count is ours alone.
    EXPECT_EQ(m.GetLockCount(), 1);
    EXPECT_NE(capture.Text().find("SSystem::SMutex: acquired after its owner thread ended"),
              std::string::npos);
    m.Release();
    EXPECT_EQ(m.GetLockCount(), 0);
    EXPECT_EQ(m.Value(), 1u);
    uint32_t nOther = 99;
    std::thread([&] {
        nOther = m.Wait(5000);
        m.Release();
    }).join();
    EXPECT_EQ(nOther, SWAIT_SIGNALED);
    EXPECT_FALSE(m.WasAbandoned());
}

TEST(GlobalLocksTest, ExistAndStayTheSame) {
    InitializeSynchronization();
    SCriticalSection* pcs = g_csmutexGlobal;
    SMutex* pMutex = g_mutexGlobal;
    ASSERT_NE(pcs, nullptr);
    ASSERT_NE(pMutex, nullptr);
    EXPECT_NE(pMutex->GetHandle(), nullptr);
    InitializeSynchronization();
    EXPECT_EQ(g_csmutexGlobal.Get(), pcs);
    EXPECT_EQ(g_mutexGlobal.Get(), pMutex);
}

// Threads take both global locks in the engine's order (the mutex, then the
// critical section), drop the mutex completely around a wait and take it
// back, and attach references meanwhile. Run under the thread sanitizer
// this checks the locks and the counters for races.
TEST(GlobalLocksTest, ManyThreadsHammerTheGlobalLocks) {
    SMutex* pMutex = g_mutexGlobal;
    SObject shared;
    int64_t nGuarded = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            SSignalEvent idle;
            idle.Create();
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(pMutex->Wait(-1), SWAIT_SIGNALED);
                ASSERT_EQ(pMutex->Wait(-1), SWAIT_SIGNALED);
                {
                    SCriticalSectionLock lock(g_csmutexGlobal);
                    SSyncReference ref(&shared);
                    ++nGuarded;
                }
                if ((i + t) % 16 == 0) {
                    uint32_t n = pMutex->ReleaseAll();
                    EXPECT_EQ(n, 2u);
                    idle.Wait(0);
                    EXPECT_EQ(pMutex->Reacquire(n), 0);
                }
                ++nGuarded;
                pMutex->Release();
                pMutex->Release();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(nGuarded, 2 * kThreads * kRounds);
    EXPECT_EQ(pMutex->GetLockCount(), 0);
    EXPECT_EQ(shared.GetFirstReference(), nullptr);
}

}  // namespace s_synchronism_test
