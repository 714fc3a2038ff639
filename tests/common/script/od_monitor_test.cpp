// Object monitors: re-entrant entry per context, waits with and without a
// limit, notifications to the latest waiter and to all, abort requests
// during a wait, synchronized calls that recurse, and the natives of "wait",
// "notify" and "notifyAll". Host threads each run their own context over one
// machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_exception.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_monitor.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_synchronism.h"
#include "platform/core/clock.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using Clock = std::chrono::steady_clock;
using ScriptTest::Utf8;

constexpr const char* kNotOwner = "オブジェクトモニタを所有していません";
constexpr const char* kNegativeTimeout = "タイムアウト時間が負数です";

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls until the condition holds, for at most two seconds.
bool WaitUntil(const std::function<bool()>& condition) {
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (MillisecondsSince(start) > 2000) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Nodes of one kind in the object's waiter list.
int CountWaiters(ODObject* pObject, int32_t nKind) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    int n = 0;
    for (ODObject::Monitor* p = pObject->m_pMonitorWaiters; p != nullptr; p = p->m_pNext) {
        n += p->m_nKind == nKind ? 1 : 0;
    }
    return n;
}

// The holder of the monitor and its depth (null and 0 while free).
struct OwnerState {
    ODContext* pOwner;
    int32_t nCount;
};
OwnerState Owner(ODObject* pObject) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // A free monitor is taken without the lock, by an atomic swap.
    ODObject::MonitorOwner* p = std::atomic_ref<ODObject::MonitorOwner*>(pObject->m_pMonitorOwner)
                                    .load(std::memory_order_acquire);
    return p != nullptr ? OwnerState{p->m_pOwner, p->m_nCount} : OwnerState{nullptr, 0};
}

// The pending exception's message and class name.
std::string MonitorPendingMessage(ODContext& context) {
    auto* p = static_cast<ODException*>(context.GetException());
    return p != nullptr ? Utf8(p->GetMessage()) : std::string();
}
std::string MonitorPendingClass(ODContext& context) {
    ODObject* p = context.GetException();
    ODClass* pClass = p != nullptr ? p->GetClass() : nullptr;
    return pClass != nullptr ? Utf8(pClass->GetName()) : std::string();
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pVM = new ODVirtualMachine;
        m_pVM->Initialize(0);
        m_pContext = m_pVM->GetMainContext();
        // The named exception classes are made here, before other threads
        // run.
        m_pVM->GetExceptionClass(u"IllegalMonitorStateException");
        m_pVM->GetExceptionClass(u"IllegalArgumentException");
        m_pObject = new ODDynamicObject(nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(Owner(m_pObject).pOwner, nullptr);
        EXPECT_EQ(m_pObject->m_pMonitorWaiters, nullptr);
        ODObject::Release(m_pObject);
        m_pContext->ClearException();
        delete m_pVM;
    }

    ODVirtualMachine* m_pVM = nullptr;
    ODContext* m_pContext = nullptr;
    ODObject* m_pObject = nullptr;
};

TEST_F(MonitorTest, NodeIsAnUnsignalledManualResetEvent) {
    ODObject::Monitor node(ODObject::Monitor::kindNotify);
    EXPECT_STREQ(node.GetClassName(), "Ondrel::ODObject::Monitor");
    EXPECT_TRUE(node.IsKindOf(&SSystem::SSignalEvent::m_RuntimeClass));
    EXPECT_NE(node.GetHandle(), nullptr);
    EXPECT_EQ(node.Value(), 0u);
    EXPECT_EQ(node.Wait(0), SSystem::SWAIT_TIMEOUT);
    node.SetSignal();
    // Manual reset: it stays signalled.
    EXPECT_EQ(node.Wait(0), SSystem::SWAIT_SIGNALED);
    EXPECT_EQ(node.Wait(0), SSystem::SWAIT_SIGNALED);
    EXPECT_EQ(node.m_nKind, 1);
    EXPECT_EQ(node.m_pNext, nullptr);
}

TEST_F(MonitorTest, EnteringThreeTimesNeedsThreeLeaves) {
    ODContext& c = *m_pContext;
    ODObject::MonitorOwner records[3];
    for (auto& record : records) {
        EXPECT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
    }
    // The first entry's record holds the monitor; the others stay unused.
    EXPECT_EQ(m_pObject->m_pMonitorOwner, &records[0]);
    EXPECT_EQ(records[0].m_pOwner, &c);
    EXPECT_EQ(records[0].m_nCount, 3);
    EXPECT_EQ(records[1].m_pOwner, nullptr);

    std::atomic<bool> bEntered{false};
    std::thread other([&] {
        ODContext context(m_pVM, nullptr);
        ODObject::MonitorOwner record;
        EXPECT_EQ(m_pObject->MonitorEnter(&record, &context), 0);
        bEntered.store(true);
        EXPECT_EQ(Owner(m_pObject).pOwner, &context);
        EXPECT_TRUE(m_pObject->MonitorLeave(&context));
    });
    ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 0) == 1; }));
    EXPECT_FALSE(m_pObject->MonitorLeave(&c));
    EXPECT_FALSE(m_pObject->MonitorLeave(&c));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(bEntered.load());
    EXPECT_EQ(Owner(m_pObject).nCount, 1);
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
    other.join();
    EXPECT_TRUE(bEntered.load());
    // Leaving a free monitor, or one held by another context, changes
    // nothing.
    EXPECT_FALSE(m_pObject->MonitorLeave(&c));
    ODContext stranger(m_pVM, nullptr);
    ODObject::MonitorOwner record;
    EXPECT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
    EXPECT_FALSE(m_pObject->MonitorLeave(&stranger));
    EXPECT_EQ(Owner(m_pObject).pOwner, &c);
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
}

TEST_F(MonitorTest, WaitWithoutOwningRaisesAtOnce) {
    ODContext& c = *m_pContext;
    ODContext other(m_pVM, nullptr);
    ODObject::MonitorOwner record;
    // Free, then held by another context.
    for (bool bHeldByOther : {false, true}) {
        if (bHeldByOther) {
            ASSERT_EQ(m_pObject->MonitorEnter(&record, &other), 0);
        }
        Clock::time_point start = Clock::now();
        EXPECT_EQ(m_pObject->MonitorWait(&c, 0), 1);
        EXPECT_LT(MillisecondsSince(start), 100);
        EXPECT_EQ(MonitorPendingMessage(c), kNotOwner);
        EXPECT_EQ(MonitorPendingClass(c), "IllegalMonitorStateException");
        c.ClearException();
    }
    EXPECT_EQ(Owner(m_pObject).pOwner, &other);
    EXPECT_EQ(m_pObject->m_pMonitorWaiters, nullptr);
    // A pending exception stays.
    c.ThrowError(u"first");
    EXPECT_EQ(m_pObject->MonitorWait(&c, 10), 1);
    EXPECT_EQ(MonitorPendingMessage(c), "first");
    c.ClearException();
    EXPECT_TRUE(m_pObject->MonitorLeave(&other));
}

TEST_F(MonitorTest, TimedWaitReturnsHoldingTheMonitorAsDeep) {
    ODContext& c = *m_pContext;
    ODObject::MonitorOwner records[2];
    ASSERT_EQ(m_pObject->MonitorEnter(&records[0], &c), 0);
    ASSERT_EQ(m_pObject->MonitorEnter(&records[1], &c), 0);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(m_pObject->MonitorWait(&c, 50), 4);
    int64_t nElapsed = MillisecondsSince(start);
    EXPECT_GE(nElapsed, 45);
    EXPECT_LT(nElapsed, 1000);
    EXPECT_EQ(c.GetException(), nullptr);
    EXPECT_EQ(m_pObject->m_pMonitorOwner, &records[0]);
    EXPECT_EQ(Owner(m_pObject).pOwner, &c);
    EXPECT_EQ(Owner(m_pObject).nCount, 2);
    EXPECT_EQ(m_pObject->m_pMonitorWaiters, nullptr);
    EXPECT_FALSE(m_pObject->MonitorLeave(&c));
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
}

TEST_F(MonitorTest, TimedWaitLetsAnotherContextIn) {
    ODContext& c = *m_pContext;
    ODObject::MonitorOwner record;
    ASSERT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
    std::atomic<bool> bEntered{false};
    std::thread other([&] {
        ODContext context(m_pVM, nullptr);
        ODObject::MonitorOwner own;
        EXPECT_EQ(m_pObject->MonitorEnter(&own, &context), 0);
        bEntered.store(true);
        EXPECT_TRUE(m_pObject->MonitorLeave(&context));
    });
    ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 0) == 1; }));
    // The wait frees the monitor, so the other context gets in meanwhile.
    EXPECT_EQ(m_pObject->MonitorWait(&c, 200), 4);
    other.join();
    EXPECT_TRUE(bEntered.load());
    EXPECT_EQ(Owner(m_pObject).pOwner, &c);
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
}

TEST_F(MonitorTest, NegativeTimeoutRaises) {
    ODContext& c = *m_pContext;
    ODObject::MonitorOwner record;
    ASSERT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
    for (int64_t nTimeout : {int64_t{-1}, INT64_MIN}) {
        EXPECT_EQ(m_pObject->MonitorWait(&c, nTimeout), 1);
        EXPECT_EQ(MonitorPendingMessage(c), kNegativeTimeout);
        EXPECT_EQ(MonitorPendingClass(c), "IllegalArgumentException");
        c.ClearException();
        // Still held, as deep as before.
        EXPECT_EQ(Owner(m_pObject).pOwner, &c);
        EXPECT_EQ(Owner(m_pObject).nCount, 1);
    }
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
}

// A host thread with its own context that enters the object and waits
// without limit, then records the order in which it came back.
class Waiter {
public:
    Waiter(ODVirtualMachine* pVM, ODObject* pObject, std::atomic<int>* pOrder)
        : m_thread([this, pVM, pObject, pOrder] {
              ODContext context(pVM, nullptr);
              m_pContext.store(&context);
              ODObject::MonitorOwner record;
              EXPECT_EQ(pObject->MonitorEnter(&record, &context), 0);
              m_nResult = pObject->MonitorWait(&context, 0);
              m_nReturned.store(pOrder->fetch_add(1) + 1);
              m_bHeld = Owner(pObject).pOwner == &context;
              // Hold it a little, so that a second waiter would overlap.
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
              EXPECT_TRUE(pObject->MonitorLeave(&context));
              m_bDone.store(true);
              // The context ends once the test no longer looks at it.
              while (!m_bRelease.load()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~Waiter() {
        m_bRelease.store(true);
        m_thread.join();
    }
    int Returned() const { return m_nReturned.load(); }
    bool Done() const { return m_bDone.load(); }
    int32_t Result() const { return m_nResult; }
    bool Held() const { return m_bHeld; }

private:
    std::atomic<ODContext*> m_pContext{nullptr};
    std::atomic<int> m_nReturned{0};
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bRelease{false};
    int32_t m_nResult = -1;
    bool m_bHeld = false;
    std::thread m_thread;
};

TEST_F(MonitorTest, NotifyWakesTheLatestWaiter) {
    ODContext& c = *m_pContext;
    std::atomic<int> nOrder{0};
    Waiter first(m_pVM, m_pObject, &nOrder);
    ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 1) == 1; }));
    Waiter second(m_pVM, m_pObject, &nOrder);
    ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 1) == 2; }));

    ODObject::MonitorOwner record;
    ASSERT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
    m_pObject->MonitorNotify();
    EXPECT_EQ(CountWaiters(m_pObject, 1), 1);
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
    ASSERT_TRUE(WaitUntil([&] { return second.Done(); }));
    EXPECT_EQ(second.Returned(), 1);
    EXPECT_EQ(second.Result(), 0);
    EXPECT_TRUE(second.Held());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(first.Returned(), 0);

    ASSERT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
    m_pObject->MonitorNotify();
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
    ASSERT_TRUE(WaitUntil([&] { return first.Done(); }));
    EXPECT_EQ(first.Returned(), 2);
    EXPECT_EQ(first.Result(), 0);
    // A notification without waiters is lost.
    ASSERT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
    m_pObject->MonitorNotify();
    EXPECT_EQ(m_pObject->MonitorWait(&c, 20), 4);
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
}

TEST_F(MonitorTest, NotifyAllWakesBothAndTheyRegainInTurn) {
    ODContext& c = *m_pContext;
    std::atomic<int> nOrder{0};
    Waiter first(m_pVM, m_pObject, &nOrder);
    Waiter second(m_pVM, m_pObject, &nOrder);
    ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 1) == 2; }));

    ODObject::MonitorOwner record;
    ASSERT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
    m_pObject->MonitorNotifyAll(ODObject::Monitor::kindNotify);
    EXPECT_EQ(CountWaiters(m_pObject, 1), 0);
    // Both are woken but wait to enter while this context holds on.
    ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 0) == 2; }));
    EXPECT_EQ(nOrder.load(), 0);
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
    ASSERT_TRUE(WaitUntil([&] { return first.Done() && second.Done(); }));
    EXPECT_EQ(first.Result(), 0);
    EXPECT_EQ(second.Result(), 0);
    // Each came back holding the monitor alone.
    EXPECT_TRUE(first.Held());
    EXPECT_TRUE(second.Held());
    EXPECT_EQ(first.Returned() + second.Returned(), 3);
}

TEST_F(MonitorTest, NotifyDoesNotCheckOwnership) {
    std::atomic<int> nOrder{0};
    {
        Waiter waiter(m_pVM, m_pObject, &nOrder);
        ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 1) == 1; }));
        // No context holds the monitor, and this one wakes the waiter all
        // the same.
        EXPECT_EQ(Owner(m_pObject).pOwner, nullptr);
        m_pObject->MonitorNotify();
        ASSERT_TRUE(WaitUntil([&] { return waiter.Done(); }));
        EXPECT_EQ(waiter.Result(), 0);
    }
    {
        Waiter waiter(m_pVM, m_pObject, &nOrder);
        ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 1) == 1; }));
        EXPECT_EQ(ODMonitorNotifyAllNative(m_pContext, nullptr, m_pObject, nullptr, 0), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return waiter.Done(); }));
        EXPECT_EQ(waiter.Result(), 0);
    }
    EXPECT_EQ(m_pContext->GetException(), nullptr);
}

// A thread that waits without limit on an object it holds, and reports how
// long the wait took and how much processor time it used meanwhile.
struct AbortedWait {
    std::atomic<bool> bWaiting{false};
    std::atomic<bool> bDone{false};
    int32_t nResult = -1;
    uint64_t nCpuNanoseconds = 0;
    Clock::time_point returned;
    OwnerState owner{nullptr, 0};
};

TEST_F(MonitorTest, AbortEndsAWaitQuickly) {
    ODContext context(m_pVM, nullptr);
    AbortedWait seen;
    std::thread waiter([&] {
        ODObject::MonitorOwner records[2];
        ASSERT_EQ(m_pObject->MonitorEnter(&records[0], &context), 0);
        ASSERT_EQ(m_pObject->MonitorEnter(&records[1], &context), 0);
        seen.bWaiting.store(true);
        seen.nResult = m_pObject->MonitorWait(&context, 0);
        seen.returned = Clock::now();
        seen.owner = Owner(m_pObject);
        m_pObject->MonitorLeave(&context);
        m_pObject->MonitorLeave(&context);
    });
    ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 1) == 1; }));
    Clock::time_point requested = Clock::now();
    context.RequestAbort();
    waiter.join();
    EXPECT_EQ(seen.nResult, 2);
    // The wait is sliced in 10 ms steps; a loaded machine may add more.
    EXPECT_LT(
        std::chrono::duration_cast<std::chrono::milliseconds>(seen.returned - requested).count(),
        200);
    EXPECT_EQ(seen.owner.pOwner, &context);
    EXPECT_EQ(seen.owner.nCount, 2);
}

TEST_F(MonitorTest, AbortedWaitSleepsUntilTheMonitorIsFree) {
    ODContext& c = *m_pContext;
    ODContext context(m_pVM, nullptr);
    AbortedWait seen;
    std::thread waiter([&] {
        ODObject::MonitorOwner record;
        ASSERT_EQ(m_pObject->MonitorEnter(&record, &context), 0);
        seen.bWaiting.store(true);
        uint64_t nCpuBefore = Platform::GetCurrentThreadCpuTime();
        seen.nResult = m_pObject->MonitorWait(&context, 0);
        seen.nCpuNanoseconds = Platform::GetCurrentThreadCpuTime() - nCpuBefore;
        seen.owner = Owner(m_pObject);
        m_pObject->MonitorLeave(&context);
        seen.bDone.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 1) == 1; }));
    // Another context takes the monitor, then the waiter is stopped: its
    // wait ends, but it must get the monitor back before it returns.
    ODObject::MonitorOwner record;
    ASSERT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
    context.RequestAbort();
    ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 0) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(seen.bDone.load());
    EXPECT_TRUE(m_pObject->MonitorLeave(&c));
    waiter.join();
    EXPECT_EQ(seen.nResult, 2);
    EXPECT_EQ(seen.owner.pOwner, &context);
    EXPECT_EQ(seen.owner.nCount, 1);
    // Sleeping, not polling: far below the 200 ms that a busy loop takes.
    EXPECT_LT(seen.nCpuNanoseconds, 50'000'000u);
}

// A synchronized native that calls itself on the same this-object through
// the context until the depth is reached.
struct Recursion {
    ODObject* pFunction = nullptr;
    int nDepth = 0;
    int nLimit = 3;
    int32_t nCountAtBottom = 0;
};

ODObject* RecursingSynchronized(ODContext* pContext, void* pUserData, ODObject* pThis, ODObject**,
                                int32_t) {
    auto* pRecursion = static_cast<Recursion*>(pUserData);
    if (++pRecursion->nDepth < pRecursion->nLimit) {
        pContext->ReleaseObject(
            pContext->CallFunction(pRecursion->pFunction, pThis, nullptr, 0, 1, nullptr));
    } else {
        pRecursion->nCountAtBottom = Owner(pThis).nCount;
    }
    return nullptr;
}

TEST_F(MonitorTest, SynchronizedMethodRecursesWithoutBlocking) {
    ODContext& c = *m_pContext;
    Recursion recursion;
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->m_pfnNative = &RecursingSynchronized;
    pPrototype->m_pUserData = &recursion;
    pPrototype->m_flags = ODFunctionPrototype::flagSynchronized;
    recursion.pFunction =
        new ODFunctionObject(pPrototype, c.GetBuiltinClass(ODContext::classFunction));
    std::atomic<bool> bDone{false};
    std::thread runner([&] {
        ODContext context(m_pVM, nullptr);
        context.ReleaseObject(
            context.CallFunction(recursion.pFunction, m_pObject, nullptr, 0, 1, nullptr));
        EXPECT_EQ(context.GetException(), nullptr);
        bDone.store(true);
    });
    EXPECT_TRUE(WaitUntil([&] { return bDone.load(); }));
    runner.join();
    EXPECT_EQ(recursion.nDepth, 3);
    EXPECT_EQ(recursion.nCountAtBottom, 3);
    c.ReleaseObject(recursion.pFunction);
}

TEST_F(MonitorTest, WaitNativeTakesItsTimeoutFromTheArgument) {
    ODContext& c = *m_pContext;
    struct Case {
        const char* name;
        bool bOwn;
        ODObject* pArg;  // null: no argument
        const char* message;
        int64_t nMinMs;
    };
    ODObject* pMinus = c.NewInteger(-1, ODInteger::widthS64);
    ODObject* pTwenty = c.NewInteger(20, ODInteger::widthS64);
    ODObject* pText = c.NewString(SSystem::SString(u"x"));
    const Case cases[] = {
        {"not owned", false, nullptr, kNotOwner, 0},
        {"not owned with a timeout", false, pTwenty, kNotOwner, 0},
        {"negative", true, pMinus, kNegativeTimeout, 0},
        {"twenty", true, pTwenty, "", 18},
    };
    for (const Case& k : cases) {
        ODObject::MonitorOwner record;
        if (k.bOwn) {
            ASSERT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
        }
        ODObject* args[1] = {k.pArg};
        Clock::time_point start = Clock::now();
        EXPECT_EQ(ODMonitorWaitNative(&c, nullptr, m_pObject, args, k.pArg != nullptr ? 1 : 0),
                  nullptr);
        EXPECT_GE(MillisecondsSince(start), k.nMinMs) << k.name;
        EXPECT_EQ(MonitorPendingMessage(c), k.message) << k.name;
        c.ClearException();
        if (k.bOwn) {
            EXPECT_EQ(Owner(m_pObject).pOwner, &c) << k.name;
            EXPECT_TRUE(m_pObject->MonitorLeave(&c)) << k.name;
        }
    }
    // Without an argument, or with one that has no integer, the wait has no
    // limit: a notification from another thread ends it.
    for (ODObject* pArg : {static_cast<ODObject*>(nullptr), pText}) {
        ODObject::MonitorOwner record;
        ASSERT_EQ(m_pObject->MonitorEnter(&record, &c), 0);
        std::thread notifier([&] {
            ASSERT_TRUE(WaitUntil([&] { return CountWaiters(m_pObject, 1) == 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ODMonitorNotifyNative(nullptr, nullptr, m_pObject, nullptr, 0);
        });
        ODObject* args[1] = {pArg};
        Clock::time_point start = Clock::now();
        ODMonitorWaitNative(&c, nullptr, m_pObject, args, pArg != nullptr ? 1 : 0);
        EXPECT_GE(MillisecondsSince(start), 18);
        notifier.join();
        EXPECT_EQ(c.GetException(), nullptr);
        EXPECT_TRUE(m_pObject->MonitorLeave(&c));
    }
    c.ReleaseObject(pMinus);
    c.ReleaseObject(pTwenty);
    c.ReleaseObject(pText);
}

// Eight host threads, each with its own context, enter shared objects in
// nested pairs, change counters that only the monitors guard, and wait for
// and signal each other with short limits. The thread sanitizer checks the
// ordering in its tree.
TEST_F(MonitorTest, EightThreadsContendAndSignal) {
    constexpr int kThreads = 8;
    constexpr int kObjects = 3;
    constexpr int kRounds = 200;
    ODObject* objects[kObjects];
    int64_t counters[kObjects] = {};
    for (ODObject*& p : objects) {
        p = new ODDynamicObject(nullptr);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ODContext context(m_pVM, nullptr);
            for (int i = 0; i < kRounds; ++i) {
                int k = (t + i) % kObjects;
                ODObject* pObject = objects[k];
                ODObject::MonitorOwner outer;
                ODObject::MonitorOwner inner;
                ASSERT_EQ(pObject->MonitorEnter(&outer, &context), 0);
                ASSERT_EQ(pObject->MonitorEnter(&inner, &context), 0);
                const int64_t nBefore = counters[k];
                const int nAction = (t * 7 + i) % 5;
                switch (nAction) {
                    case 0:
                        // Short waits: a lost notification cannot hang the test.
                        EXPECT_NE(pObject->MonitorWait(&context, 1 + i % 3), 1);
                        break;
                    case 1:
                        pObject->MonitorNotify();
                        break;
                    case 2:
                        pObject->MonitorNotifyAll(ODObject::Monitor::kindNotify);
                        break;
                    default:
                        std::this_thread::yield();
                        break;
                }
                // Only a wait lets other threads change the counter meanwhile.
                if (nAction != 0) {
                    EXPECT_EQ(counters[k], nBefore);
                }
                counters[k] = counters[k] + 1;
                EXPECT_EQ(Owner(pObject).pOwner, &context);
                EXPECT_FALSE(pObject->MonitorLeave(&context));
                EXPECT_TRUE(pObject->MonitorLeave(&context));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int64_t nTotal = 0;
    for (int k = 0; k < kObjects; ++k) {
        EXPECT_EQ(objects[k]->m_pMonitorOwner, nullptr);
        EXPECT_EQ(objects[k]->m_pMonitorWaiters, nullptr);
        nTotal += counters[k];
        ODObject::Release(objects[k]);
    }
    EXPECT_EQ(nTotal, int64_t{kThreads} * kRounds);
    EXPECT_EQ(m_pContext->GetException(), nullptr);
}

}  // namespace
