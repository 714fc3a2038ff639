#include "common/system/s_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/vsl_heap.h"
#include "common/base/vsl_sync.h"
#include "common/system/s_system_info.h"
#include "platform/core/debug_output.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_local_slot.h"
#include "platform/thread/waitable.h"
#include "support/captured_debug_output.h"

namespace {

using SSystem::SParallelProcedure;
using SSystem::SProcedure;
using SSystem::SSignalEvent;
using SSystem::SSyncProcedure;
using SSystem::SThread;

// Threads of this process now.
int CountTasks() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// Polls until the condition holds (true) or 20 s have passed (false).
template <class Condition>
bool WaitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int32_t RunningStockThreads() {
    return std::atomic_ref<int32_t>(SThread::m_countRunningStockThread).load();
}

int32_t IdleStockThreads() {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return SThread::m_countStockedThread;
}

// Collects the debug output (from any thread) while it lives.
class ThreadDebugCapture {
public:
    ThreadDebugCapture() {
        m_previous = Platform::SetDebugOutputSink(&Sink, this, &m_previousContext);
    }
    ~ThreadDebugCapture() { Platform::SetDebugOutputSink(m_previous, m_previousContext); }
    // How often the text was written.
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (size_t pos = m_text.find(text); pos != std::string::npos;
             pos = m_text.find(text, pos + text.size())) {
            ++n;
        }
        return n;
    }

private:
    static void Sink(void* pContext, const char* pText) {
        auto* p = static_cast<ThreadDebugCapture*>(pContext);
        std::lock_guard<std::mutex> lock(p->m_mutex);
        p->m_text += pText;
    }
    std::mutex m_mutex;
    std::string m_text;
    Platform::DebugOutputSink m_previous;
    void* m_previousContext = nullptr;
};

// A manual-reset event to hold threads back with.
class Gate {
public:
    Gate() { m_event.Create(false); }
    void Open() { m_event.SetSignal(); }
    void Pass() { m_event.Wait(-1); }

private:
    SSignalEvent m_event;
};

// Lets earlier tests' stock threads settle (retirements included).
void WaitForQuietPool() {
    ASSERT_TRUE(WaitUntil([] { return RunningStockThreads() == 0; }));
}

// ---------------------------------------------------------------- SThread

class Recorder : public SProcedure {
public:
    uint32_t Run() override {
        m_calls.push_back("Run");
        m_pSeen = SThread::GetCurrentThread();
        m_nThreadId = Platform::GetCurrentThreadId();
        return 7;
    }
    void OnBegin() override { m_calls.push_back("OnBegin"); }
    void OnEnd() override { m_calls.push_back("OnEnd"); }

    std::vector<std::string> m_calls;
    SThread* m_pSeen = nullptr;
    uint32_t m_nThreadId = 0;
};

TEST(SThreadTest, RunsBeginRunEndOnItsOwnThreadOnce) {
    auto* pThread = new SThread;
    EXPECT_STREQ(pThread->GetClassName(), "SSystem::SThread");
    EXPECT_EQ(pThread->Wait(0), SSystem::SWAIT_FAILED);  // no thread yet
    EXPECT_EQ(pThread->IsRunning(), 0);
    Recorder recorder;
    ASSERT_EQ(pThread->BeginThread(&recorder), 0);
    EXPECT_EQ(pThread->BeginThread(&recorder), 1);  // already begun
    EXPECT_EQ(pThread->Wait(-1), SSystem::SWAIT_SIGNALED);
    EXPECT_EQ(recorder.m_calls, (std::vector<std::string>{"OnBegin", "Run", "OnEnd"}));
    EXPECT_EQ(recorder.m_pSeen, pThread);
    EXPECT_EQ(recorder.m_nThreadId, pThread->GetThreadId());
    EXPECT_NE(recorder.m_nThreadId, Platform::GetCurrentThreadId());
    EXPECT_EQ(pThread->Value(), 1u);
    EXPECT_EQ(pThread->IsRunning(), 0);
    uint32_t nExit = 99;
    ASSERT_TRUE(Platform::GetExitCodeThread(pThread->GetHandle(), &nExit));
    EXPECT_EQ(nExit, 0u);  // Run's result is not passed on
    EXPECT_EQ(SThread::GetCurrentThread(), nullptr);
    delete pThread;
}

class GatedProcedure : public SProcedure {
public:
    uint32_t Run() override {
        m_gate.Pass();
        return 0;
    }
    Gate m_gate;
};

TEST(SThreadTest, CloseLetsTheThreadRunOnAndAllowsANewBegin) {
    SThread thread;
    GatedProcedure procedure;
    ASSERT_EQ(thread.BeginThread(&procedure), 0);
    EXPECT_EQ(thread.IsRunning(), 1);
    EXPECT_EQ(thread.Value(), 0u);
    EXPECT_EQ(thread.Wait(0), SSystem::SWAIT_TIMEOUT);
    Platform::Handle hSecond = Platform::DuplicateHandle(thread.GetHandle());
    thread.Close();
    EXPECT_EQ(thread.GetProcedure(), nullptr);
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.IsRunning(), 0);
    procedure.m_gate.Open();
    EXPECT_EQ(Platform::WaitForSingleObject(hSecond, Platform::kInfinite), Platform::kWaitObject0);
    Platform::CloseHandle(hSecond);
    Recorder recorder;
    ASSERT_EQ(thread.BeginThread(&recorder), 0);
    EXPECT_EQ(thread.Wait(-1), SSystem::SWAIT_SIGNALED);
    EXPECT_EQ(recorder.m_calls.size(), 3u);
}

// The base library's thread and SThread stand on the same platform threads:
// one wait covers both.
TEST(SThreadTest, SharesThePlatformThreadsWithTheBaseLibraryThread) {
    struct : SProcedure {
        uint32_t Run() override { return 0; }
    } procedure;
    SThread sthread;
    ASSERT_EQ(sthread.BeginThread(&procedure), 0);
    VSLThread vthread;
    static SThread* s_pSeen;
    s_pSeen = &sthread;
    ASSERT_EQ(vthread.Begin(
                  0, 0,
                  [](VSLThread*, uintptr_t) -> uint32_t {
                      s_pSeen = SThread::GetCurrentThread();
                      return 5;
                  },
                  0),
              0);
    const Platform::Handle handles[2] = {sthread.GetHandle(), vthread.m_hObject};
    EXPECT_EQ(Platform::WaitForMultipleObjects(2, handles, true, 10000), Platform::kWaitObject0);
    EXPECT_EQ(s_pSeen, nullptr);  // not an SThread's thread
    uint32_t nExit = 0;
    EXPECT_TRUE(Platform::GetExitCodeThread(vthread.m_hObject, &nExit));
    EXPECT_EQ(nExit, 5u);
}

TEST(SThreadTest, LocalStorageBelongsToEachThread) {
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(SThread::GetLocalStorage(u"SThreadTest.Name"), nullptr);
    EXPECT_EQ(SThread::SetLocalStorage(u"SThreadTest.Name", &a), nullptr);
    EXPECT_EQ(SThread::SetLocalStorage(u"SThreadTest.Name", &b), &a);
    EXPECT_EQ(SThread::SetLocalStorage(u"SThreadTest.Other", &c), nullptr);
    EXPECT_EQ(SThread::GetLocalStorage(u"SThreadTest.Name"), &b);
    EXPECT_EQ(SThread::GetLocalStorage(u"SThreadTest.name"), nullptr);  // names are exact

    // Another thread (begun by SThread, then a foreign one) sees its own map;
    // each map is freed when its thread ends.
    struct : SProcedure {
        uint32_t Run() override {
            m_pBefore = SThread::GetLocalStorage(u"SThreadTest.Name");
            SThread::SetLocalStorage(u"SThreadTest.Name", this);
            m_pAfter = SThread::GetLocalStorage(u"SThreadTest.Name");
            return 0;
        }
        void* m_pBefore = this;
        void* m_pAfter = nullptr;
    } procedure;
    SThread thread;
    ASSERT_EQ(thread.BeginThread(&procedure), 0);
    thread.Wait(-1);
    EXPECT_EQ(procedure.m_pBefore, nullptr);
    EXPECT_EQ(procedure.m_pAfter, &procedure);
    void* pForeign = &a;
    std::thread([&] {
        pForeign = SThread::GetLocalStorage(u"SThreadTest.Name");
        SThread::SetLocalStorage(u"SThreadTest.Name", &c);
    }).join();
    EXPECT_EQ(pForeign, nullptr);
    EXPECT_EQ(SThread::GetLocalStorage(u"SThreadTest.Name"), &b);
    SThread::SetLocalStorage(u"SThreadTest.Name", nullptr);
    SThread::SetLocalStorage(u"SThreadTest.Other", nullptr);
}

// The maps live on the global heap. Destroying that heap (closing the
// library does) takes every thread's map with it: the thread then starts
// afresh, and neither a later lookup nor the thread's end reads or frees
// the memory of the old map (which would read a block of a heap that is
// gone, or of one made on the same pages since). Destroying the global heap
// would pull it from under every other test of this program (stock threads,
// other maps), so the test runs in a fresh process of its own, which ends
// through exit: this thread's thread-local guard frees its map then.
void LocalStorageGoesWithTheGlobalHeap() {
    int a = 0, b = 0;
    // What a thread reads after the heap went: before it sets anew, after.
    struct Seen {
        void* pBefore = this;
        void* pSetAgain = this;
        void* pAfter = nullptr;
    };
    auto run = [&](Seen& seen) {
        EXPECT_EQ(SThread::SetLocalStorage(u"SThreadTest.Gone", &a), nullptr);
        EXPECT_EQ(SThread::SetLocalStorage(u"SThreadTest.Kept", &a), nullptr);
        vslFreeGlobalHeap();
        seen.pBefore = SThread::GetLocalStorage(u"SThreadTest.Gone");
        seen.pSetAgain = SThread::SetLocalStorage(u"SThreadTest.Gone", &b);
        seen.pAfter = SThread::GetLocalStorage(u"SThreadTest.Gone");
    };
    QgxTest::CapturedDebugOutput quiet;  // the heap lists what it still held

    // A foreign thread: its map is freed by the thread-local guard.
    Seen foreign;
    std::thread([&] { run(foreign); }).join();
    EXPECT_EQ(foreign.pBefore, nullptr);
    EXPECT_EQ(foreign.pSetAgain, nullptr);
    EXPECT_EQ(foreign.pAfter, &b);

    // A thread SThread began: its entry routine frees the map.
    struct Procedure : SProcedure {
        explicit Procedure(decltype(run)& r) : m_run(r) {}
        uint32_t Run() override {
            m_run(m_seen);
            return 0;
        }
        decltype(run)& m_run;
        Seen m_seen;
    } procedure(run);
    SThread thread;
    EXPECT_EQ(thread.BeginThread(&procedure), 0);
    thread.Wait(-1);
    EXPECT_EQ(procedure.m_seen.pBefore, nullptr);
    EXPECT_EQ(procedure.m_seen.pSetAgain, nullptr);
    EXPECT_EQ(procedure.m_seen.pAfter, &b);

    // This thread's map, if an earlier test made one, went too; a new one
    // works, and the process's end frees it.
    EXPECT_EQ(SThread::GetLocalStorage(u"SThreadTest.Name"), nullptr);
    EXPECT_EQ(SThread::SetLocalStorage(u"SThreadTest.Gone", &b), nullptr);
    EXPECT_EQ(SThread::GetLocalStorage(u"SThreadTest.Gone"), &b);
    SThread::SetLocalStorage(u"SThreadTest.Gone", nullptr);
}

TEST(SThreadTest, LocalStorageGoesWithTheGlobalHeap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LocalStorageGoesWithTheGlobalHeap();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------ stock threads

void Increment(void* pArgument) {
    static_cast<std::atomic<int>*>(pArgument)->fetch_add(1);
}

TEST(StockThreadTest, RunsTheFunctionAndReusesItsThread) {
    WaitForQuietPool();
    const int32_t nIdle = IdleStockThreads();
    ThreadDebugCapture capture;
    std::atomic<int> hits{0};
    SThread* pFirst = SThread::BeginStockThread(&Increment, &hits);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        return hits.load() == 1 && RunningStockThreads() == 0 &&
               IdleStockThreads() == std::max(nIdle, 1);
    }));
    EXPECT_EQ(capture.Count("new StockThread\n"), nIdle == 0 ? 1 : 0);
    // The thread that went idle last is the next one used.
    SThread* pSecond = SThread::BeginStockThread(&Increment, &hits);
    EXPECT_EQ(pSecond, pFirst);
    ASSERT_TRUE(WaitUntil([&] { return hits.load() == 2 && RunningStockThreads() == 0; }));
    EXPECT_EQ(capture.Count("new StockThread\n"), nIdle == 0 ? 1 : 0);
    EXPECT_EQ(capture.Count("delete StockThread\n"), 0);
}

struct GatedCall {
    Gate* pGate;
    std::atomic<int>* pStarted;
    std::atomic<int>* pDone;
};

void PassGate(void* pArgument) {
    auto* p = static_cast<GatedCall*>(pArgument);
    p->pStarted->fetch_add(1);
    p->pGate->Pass();
    p->pDone->fetch_add(1);
}

TEST(StockThreadTest, IdleListStaysWithinItsCapAndNoThreadIsLeft) {
    WaitForQuietPool();
    ASSERT_TRUE(
        WaitUntil([] { return IdleStockThreads() <= int32_t(SThread::GetStockThreadIdleCap()); }));
    const auto nCap = static_cast<int32_t>(SThread::GetStockThreadIdleCap());
    EXPECT_EQ(nCap, static_cast<int32_t>(vslGetLogicalProcessorCount()) + 8);
    const int32_t nIdle = IdleStockThreads();
    const int nTasks = CountTasks();
    ThreadDebugCapture capture;

    // More functions at once than the cap: each needs a thread of its own.
    const int32_t nCalls = nCap + 4;
    Gate gate;
    std::atomic<int> started{0}, done{0};
    GatedCall call{&gate, &started, &done};
    for (int32_t i = 0; i < nCalls; ++i) {
        ASSERT_NE(SThread::BeginStockThread(&PassGate, &call), nullptr);
    }
    ASSERT_TRUE(WaitUntil([&] { return started.load() == nCalls; }));
    EXPECT_EQ(RunningStockThreads(), nCalls);
    EXPECT_EQ(IdleStockThreads(), 0);
    EXPECT_EQ(capture.Count("new StockThread\n"), nCalls - nIdle);
    gate.Open();

    // The first cap threads to finish go idle, the others retire; every
    // retired thread ends. (At most: a thread an earlier test left ending
    // may have gone meanwhile.)
    ASSERT_TRUE(WaitUntil([&] {
        return done.load() == nCalls && RunningStockThreads() == 0 && IdleStockThreads() == nCap &&
               capture.Count("delete StockThread\n") == nCalls - nCap &&
               CountTasks() <= nTasks + (nCap - nIdle);
    })) << "idle "
        << IdleStockThreads() << ", deleted " << capture.Count("delete StockThread\n")
        << ", threads " << CountTasks() << " (from " << nTasks << ")";
    EXPECT_EQ(capture.Count("new StockThread\n"), nCalls - nIdle);
}

// ------------------------------------------------------- SParallelProcedure

// Squares items; each thread's parameter records what it did.
class SquareProcedure : public SParallelProcedure {
public:
    struct Slot {
        int32_t nItem = -1;
        int32_t nTasks = 0;
        uint32_t nThreadId = 0;
    };

    explicit SquareProcedure(int32_t nItems) : m_results(nItems, 0), m_nItems(nItems) {}

    bool NextTask(void* pParam) override {
        EXPECT_TRUE(m_cs.IsLockedByCurrentThread());
        if (m_nNext >= m_nItems) {
            return false;
        }
        static_cast<Slot*>(pParam)->nItem = m_nNext++;
        return true;
    }
    void DoTask(void* pParam) override {
        auto* pSlot = static_cast<Slot*>(pParam);
        RaisePeak(m_nMaxConcurrent, m_nConcurrent.fetch_add(1) + 1);
        if (m_pSharedNow != nullptr) {
            RaisePeak(*m_pSharedPeak, m_pSharedNow->fetch_add(1) + 1);
        }
        const auto x = static_cast<uint64_t>(pSlot->nItem);
        m_results[pSlot->nItem] = x * x + 1;
        ++pSlot->nTasks;
        pSlot->nThreadId = Platform::GetCurrentThreadId();
        if (m_bSlow) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (m_pSharedNow != nullptr) {
            m_pSharedNow->fetch_sub(1);
        }
        m_nConcurrent.fetch_sub(1);
    }

    std::vector<uint64_t> m_results;
    std::atomic<int32_t> m_nConcurrent{0};
    std::atomic<int32_t> m_nMaxConcurrent{0};
    bool m_bSlow = false;
    // Counts shared with other procedures.
    std::atomic<int32_t>* m_pSharedNow = nullptr;
    std::atomic<int32_t>* m_pSharedPeak = nullptr;

private:
    static void RaisePeak(std::atomic<int32_t>& peak, int32_t nNow) {
        int32_t nMax = peak.load();
        while (nNow > nMax && !peak.compare_exchange_weak(nMax, nNow)) {
        }
    }

    int32_t m_nItems;
    int32_t m_nNext = 0;
};

// Items that wait (up to 20 s) until all of them run at the same time.
class BarrierProcedure : public SParallelProcedure {
public:
    explicit BarrierProcedure(int32_t nItems) : m_nItems(nItems) {}
    bool NextTask(void*) override { return m_nNext < m_nItems ? (++m_nNext, true) : false; }
    void DoTask(void*) override {
        m_nArrived.fetch_add(1);
        if (!WaitUntil([this] { return m_nArrived.load() >= m_nItems; })) {
            m_bAllMet = false;
        }
    }
    std::atomic<bool> m_bAllMet{true};

private:
    int32_t m_nItems;
    int32_t m_nNext = 0;
    std::atomic<int32_t> m_nArrived{0};
};

// Sets the processor count the pool sizes itself by, and puts it back.
class ScopedProcessorCount {
public:
    explicit ScopedProcessorCount(uint32_t n) { SParallelProcedure::SetLogicalProcessorCount(n); }
    ~ScopedProcessorCount() {
        SParallelProcedure::SetLogicalProcessorCount(vslGetLogicalProcessorCount());
    }
};

TEST(SParallelProcedureTest, GivesTheSerialResultWithAnyNumberOfProcessors) {
    constexpr int32_t kItems = 600;
    std::vector<uint64_t> serial(kItems);
    for (int32_t i = 0; i < kItems; ++i) {
        serial[i] = uint64_t(i) * uint64_t(i) + 1;
    }
    for (uint32_t nProcessors : {1u, 2u, 8u}) {
        ScopedProcessorCount processors(nProcessors);
        for (uint32_t nCount : {1u, 3u, 8u, 40u}) {
            SCOPED_TRACE(testing::Message()
                         << nProcessors << " processors, " << nCount << " params");
            SquareProcedure procedure(kItems);
            procedure.m_bSlow = nProcessors > 1;  // give the workers a share
            std::vector<SquareProcedure::Slot> slots(nCount);
            std::vector<void*> params(nCount);
            for (uint32_t i = 0; i < nCount; ++i) {
                params[i] = &slots[i];
            }
            procedure.Execute(params.data(), nCount);
            EXPECT_EQ(procedure.m_results, serial);
            int32_t nTotal = 0;
            std::set<uint32_t> threads;
            for (uint32_t i = 0; i < nCount; ++i) {
                nTotal += slots[i].nTasks;
                if (slots[i].nTasks != 0) {
                    threads.insert(slots[i].nThreadId);
                }
                if (i >= 32) {
                    EXPECT_EQ(slots[i].nTasks, 0) << "param " << i << " of " << nCount;
                }
            }
            EXPECT_EQ(nTotal, kItems);
            // The calling thread works with the first parameter (under
            // load the workers may take every item before it starts).
            if (slots[0].nTasks != 0) {
                EXPECT_EQ(slots[0].nThreadId, Platform::GetCurrentThreadId());
            }
            EXPECT_LE(threads.size(), std::min<size_t>({nCount, 32, nProcessors}));
            EXPECT_LE(procedure.m_nMaxConcurrent.load(), int32_t(std::min(nCount, nProcessors)));
            if (nProcessors == 1 || nCount == 1) {
                EXPECT_EQ(slots[0].nTasks, kItems);  // no worker was started
            }
        }
    }
}

TEST(SParallelProcedureTest, ConcurrentProceduresShareTheWorkerTokens) {
    ScopedProcessorCount processors(3);  // two tokens for the whole process
    std::atomic<int32_t> now{0}, peak{0};
    SquareProcedure first(300), second(300);
    for (SquareProcedure* p : {&first, &second}) {
        p->m_bSlow = true;
        p->m_pSharedNow = &now;
        p->m_pSharedPeak = &peak;
    }
    auto run = [](SquareProcedure& procedure) {
        std::vector<SquareProcedure::Slot> slots(8);
        std::vector<void*> params;
        for (auto& slot : slots) {
            params.push_back(&slot);
        }
        procedure.Execute(params.data(), 8);
    };
    std::thread a([&] { run(first); });
    std::thread b([&] { run(second); });
    a.join();
    b.join();
    // Both calling threads and at most two workers between them.
    EXPECT_LE(peak.load(), 4);
    EXPECT_LE(first.m_nMaxConcurrent.load(), 3);
    EXPECT_LE(second.m_nMaxConcurrent.load(), 3);
    EXPECT_EQ(first.m_results.back(), 299u * 299u + 1);
    EXPECT_EQ(second.m_results.back(), 299u * 299u + 1);
    // Every token came back: a later procedure gets both workers again
    // (three items that each wait until all three run at once).
    BarrierProcedure third(3);
    std::vector<SquareProcedure::Slot> slots(3);
    void* params[3] = {&slots[0], &slots[1], &slots[2]};
    third.Execute(params, 3);
    EXPECT_TRUE(third.m_bAllMet);
}

TEST(SParallelProcedureTest, TinyPiecesAndShortJobsEachRunOnceAndLeaveNoWorkerBehind) {
    ScopedProcessorCount processors(8);
    auto runJob = [](int32_t nItems) {
        auto procedure = std::make_unique<SquareProcedure>(nItems);
        std::vector<SquareProcedure::Slot> slots(8);
        std::vector<void*> params;
        for (auto& slot : slots) {
            params.push_back(&slot);
        }
        procedure->Execute(params.data(), 8);
        int32_t nTotal = 0;
        for (const auto& slot : slots) {
            nTotal += slot.nTasks;
        }
        EXPECT_EQ(nTotal, nItems);
        for (int32_t i = 0; i < nItems; ++i) {
            ASSERT_EQ(procedure->m_results[i], uint64_t(i) * uint64_t(i) + 1) << i;
        }
        // Deleted at once: a worker that arrives late must not touch it.
    };
    // Many pieces too small to share: they contend for the hand-out.
    runJob(20000);
    // Jobs that the calling thread finishes before its workers come in.
    for (int i = 0; i < 200; ++i) {
        runJob(i % 3);
    }
    // The tokens of the turned-away workers are back at once: the next
    // procedure gets two workers again (three items that wait for each
    // other).
    BarrierProcedure barrier(3);
    std::vector<SquareProcedure::Slot> slots(3);
    void* params[3] = {&slots[0], &slots[1], &slots[2]};
    barrier.Execute(params, 3);
    EXPECT_TRUE(barrier.m_bAllMet);
}

// ------------------------------------------------------------ SSyncProcedure

class TrackedSync : public SSyncProcedure {
public:
    TrackedSync(std::atomic<bool>* pDeleted, Gate* pGate) : m_pDeleted(pDeleted), m_pGate(pGate) {}
    ~TrackedSync() override { m_pDeleted->store(true); }
    uint32_t Run() override {
        if (m_pGate != nullptr) {
            m_pGate->Pass();
        }
        return 0;
    }

private:
    std::atomic<bool>* m_pDeleted;
    Gate* m_pGate;
};

TEST(SSyncProcedureTest, ClosedBeforeTheRunEndsItIsDeletedByTheEnd) {
    std::atomic<bool> deleted{false};
    Gate gate;
    auto* pSync = new TrackedSync(&deleted, &gate);
    EXPECT_STREQ(pSync->GetClassName(), "SSyncProcedure");
    SThread thread;
    ASSERT_EQ(thread.BeginThread(pSync), 0);
    pSync->Close();
    EXPECT_FALSE(deleted.load());
    gate.Open();
    thread.Wait(-1);
    EXPECT_TRUE(deleted.load());
}

TEST(SSyncProcedureTest, RunEndedFirstItIsDeletedByClose) {
    std::atomic<bool> deleted{false};
    auto* pSync = new TrackedSync(&deleted, nullptr);
    SThread thread;
    ASSERT_EQ(thread.BeginThread(pSync), 0);
    EXPECT_EQ(pSync->Wait(-1), SSystem::SWAIT_SIGNALED);
    thread.Wait(-1);
    EXPECT_FALSE(deleted.load());
    EXPECT_EQ(pSync->Wait(0), SSystem::SWAIT_SIGNALED);  // stays done
    pSync->Close();
    EXPECT_TRUE(deleted.load());
}

TEST(SSyncProcedureTest, WrapsAProcedureAndDeletesItWhenOwned) {
    struct Owned : SProcedure {
        explicit Owned(std::vector<std::string>* pCalls) : m_pCalls(pCalls) {}
        ~Owned() override { m_pCalls->push_back("deleted"); }
        uint32_t Run() override {
            m_pCalls->push_back("Run");
            return 3;
        }
        void OnBegin() override { m_pCalls->push_back("OnBegin"); }
        void OnEnd() override { m_pCalls->push_back("OnEnd"); }
        std::vector<std::string>* m_pCalls;
    };
    for (bool bOwns : {true, false}) {
        std::vector<std::string> calls;
        auto* pWrapped = new Owned(&calls);
        {
            // On the stack, waited for, never closed: it ends with its scope.
            SSyncProcedure sync(pWrapped, bOwns);
            EXPECT_EQ(sync.Wait(0), SSystem::SWAIT_TIMEOUT);  // not run yet
            SThread thread;
            ASSERT_EQ(thread.BeginThread(&sync), 0);
            EXPECT_EQ(sync.Wait(-1), SSystem::SWAIT_SIGNALED);
            thread.Wait(-1);
        }
        std::vector<std::string> expected{"OnBegin", "Run", "OnEnd"};
        if (bOwns) {
            expected.push_back("deleted");
        }
        EXPECT_EQ(calls, expected);
        if (!bOwns) {
            delete pWrapped;
        }
    }
    // An owned procedure that never ran goes with its wrapper.
    std::vector<std::string> calls;
    { SSyncProcedure sync(new Owned(&calls), true); }
    EXPECT_EQ(calls, (std::vector<std::string>{"deleted"}));
}

}  // namespace
