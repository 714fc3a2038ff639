#include "common/system/s_thread.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "common/base/vsl_heap.h"
#include "common/base/vsl_heap_internal.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_system_info.h"
#include "platform/core/atomic.h"
#include "platform/core/debug_output.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_local_slot.h"

namespace SSystem {

VSL_IMPLEMENT_DYNAMIC(SThread, "SSystem::SThread", SSynchronism)
VSL_IMPLEMENT_DYNAMIC(SSyncProcedure, "SSyncProcedure", VSLObject)

uint32_t g_tlsThread = Platform::kTlsOutOfIndexes;
uint32_t g_tlsStorage = Platform::kTlsOutOfIndexes;

SThread::StockThreadProcedure* SThread::m_pStockThread = nullptr;
int32_t SThread::m_countStockedThread = 0;
int32_t SThread::m_countRunningStockThread = 0;

namespace {

// A thread's storage: pointer-sized values by name.
using StorageMap = SStrSortArray<void*>;

std::once_flag g_slotsOnce;

// Frees the map of a thread that SThread did not begin when that thread
// ends (threads it began free theirs in their entry routine), and remembers
// which global heap the thread's map was made on.
struct StorageGuard {
    bool m_bArmed = false;
    uint32_t m_nHeapGeneration = 0;
    ~StorageGuard();
};
thread_local StorageGuard t_storageGuard;

// The calling thread's map, or null. The map and its records live on the
// global heap; when that heap was destroyed since the map was made (the
// library was closed), they went with it: the thread then has no map, and
// nothing of the old one is read or freed.
StorageMap* CurrentStorageMap() {
    auto* pMap = static_cast<StorageMap*>(Platform::TlsGetValue(g_tlsStorage));
    if (pMap != nullptr &&
        t_storageGuard.m_nHeapGeneration != VSLHeapInternal::GlobalHeapGeneration()) {
        Platform::TlsSetValue(g_tlsStorage, nullptr);
        pMap = nullptr;
    }
    return pMap;
}

void FreeStorageMap() {
    StorageMap* pMap = CurrentStorageMap();
    if (pMap != nullptr) {
        Platform::TlsSetValue(g_tlsStorage, nullptr);
        pMap->~StorageMap();
        vslHeapFree(nullptr, pMap, 0);
    }
}

StorageGuard::~StorageGuard() {
    if (m_bArmed) {
        FreeStorageMap();
    }
}

// Watches for a condition that another thread is about to make true, for
// at most the given time, without sleeping in the kernel: true once it
// holds, false when the time ran out. For waits that usually end within
// microseconds, where a sleep and the wake-up would cost more than the wait
// itself.
template <class Condition>
bool WatchFor(Condition condition, std::chrono::microseconds limit) {
    if (condition()) {
        return true;
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 8; ++i) {
            Platform::YieldProcessor();
            if (condition()) {
                return true;
            }
        }
        // Let other threads of this processor run: the thread that makes
        // the condition true, or one that it woke, may be waiting for it.
        std::this_thread::yield();
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() - start >= limit) {
            return condition();
        }
    }
}

}  // namespace

void InitializeThreadSlots() {
    std::call_once(g_slotsOnce, [] {
        g_tlsThread = Platform::TlsAlloc();
        g_tlsStorage = Platform::TlsAlloc();
    });
}

// ---------------------------------------------------------------- SProcedure

SProcedure::~SProcedure() = default;

void SProcedure::OnBegin() {}

void SProcedure::OnEnd() {}

// ------------------------------------------------------------------- SThread

SThread::~SThread() {
    SThread::Close();
}

void SThread::Close() {
    m_pProcedure = nullptr;
    SSynchronism::Close();
}

uint32_t SThread::Value() {
    return m_hObject != nullptr &&
                   Platform::WaitForSingleObject(m_hObject, 0) == Platform::kWaitObject0
               ? 1
               : 0;
}

int SThread::IsRunning() {
    return m_hObject != nullptr &&
                   Platform::WaitForSingleObject(m_hObject, 0) == Platform::kWaitTimeout
               ? 1
               : 0;
}

namespace {

// What a new thread starts with: its SThread and the procedure, copied when
// the thread was begun (Close may clear the SThread's own copy meanwhile).
struct ThreadStart {
    SThread* pThread;
    SProcedure* pProcedure;
};

}  // namespace

int SThread::BeginThread(SProcedure* pProcedure) {
    if (m_pProcedure != nullptr) {
        return 1;
    }
    InitializeThreadSlots();
    m_pProcedure = pProcedure;
    SSynchronism::Close();
    auto* pStart = new (std::nothrow) ThreadStart{this, pProcedure};
    if (pStart == nullptr) {
        return 1;
    }
    uint32_t nThreadId = 0;
    Platform::Handle hThread = Platform::CreateThread(&SThread::ThreadEntry, pStart, &nThreadId);
    if (hThread == nullptr) {
        delete pStart;
        return 1;
    }
    m_hObject = hThread;
    m_nThreadId = nThreadId;
    return 0;
}

uint32_t SThread::ThreadEntry(void* pStartRecord) {
    const ThreadStart start = *static_cast<ThreadStart*>(pStartRecord);
    delete static_cast<ThreadStart*>(pStartRecord);
    Platform::TlsSetValue(g_tlsThread, start.pThread);
    Platform::TlsSetValue(g_tlsStorage, nullptr);
    // The SThread may be closed or deleted while the procedure runs; neither
    // is touched from here on.
    if (start.pProcedure != nullptr) {
        start.pProcedure->OnBegin();
        start.pProcedure->Run();
        start.pProcedure->OnEnd();
    }
    FreeStorageMap();
    Platform::TlsSetValue(g_tlsThread, nullptr);
    return 0;
}

SThread* SThread::GetCurrentThread() {
    InitializeThreadSlots();
    return static_cast<SThread*>(Platform::TlsGetValue(g_tlsThread));
}

void* SThread::SetLocalStorage(const char16_t* pszName, void* pValue) {
    InitializeThreadSlots();
    StorageMap* pMap = CurrentStorageMap();
    if (pMap == nullptr) {
        // The generation is read before the heap is asked for the block: a
        // heap destroyed in between makes the map count as gone, not as made
        // on the heap that follows.
        const uint32_t nGeneration = VSLHeapInternal::GlobalHeapGeneration();
        void* pBlock = vslHeapAllocate(nullptr, sizeof(StorageMap), 0);
        if (pBlock == nullptr) {
            return nullptr;
        }
        pMap = new (pBlock) StorageMap();
        Platform::TlsSetValue(g_tlsStorage, pMap);
        t_storageGuard.m_nHeapGeneration = nGeneration;
        t_storageGuard.m_bArmed = true;
    }
    if (StorageMap::Element* pElement = pMap->Find(pszName); pElement != nullptr) {
        void* pPrevious = pElement->m_value;
        pElement->m_value = pValue;
        return pPrevious;
    }
    pMap->SetAt(pszName, pValue);
    return nullptr;
}

void* SThread::GetLocalStorage(const char16_t* pszName) {
    InitializeThreadSlots();
    StorageMap* pMap = CurrentStorageMap();
    if (pMap == nullptr) {
        return nullptr;
    }
    StorageMap::Element* pElement = pMap->Find(pszName);
    return pElement != nullptr ? pElement->m_value : nullptr;
}

// --------------------------------------------------------- the stock threads

class SThread::StockThreadProcedure : public SProcedure {
public:
    StockThreadProcedure() { m_evWake.Create(false); }
    ~StockThreadProcedure() override { delete m_pThread; }

    uint32_t Run() override;
    // Hands the thread its function (stored before): a thread still
    // watching sees it at once, a sleeping one gets its wake event.
    void Wake();

    StockThreadProcedure* m_pNext = nullptr;
    SThread* m_pThread = nullptr;
    SSignalEvent m_evWake;
    PFN_STOCK_FUNCTION m_pfnFunction = nullptr;
    void* m_pArgument = nullptr;

private:
    // An idle thread first watches this word for a while, then marks it
    // and sleeps on the wake event. Whoever hands it a function sets it to
    // woken and sets the event only when the thread had gone to sleep.
    enum : uint32_t { kWatching = 0, kSleeping = 1, kWoken = 2 };
    std::atomic<uint32_t> m_nWakeState{kWatching};
};

namespace {

// Runs on another stock thread: deletes a stock thread's procedure once its
// thread has ended. The wait has no limit: the thread calls its procedure's
// OnEnd after Run returns, so the procedure must outlive it.
void RetireStockThread(void* pArgument) {
    auto* pProcedure = static_cast<SThread::StockThreadProcedure*>(pArgument);
    pProcedure->m_pThread->Wait(-1);
    delete pProcedure;
    Platform::DebugTrace("delete StockThread\n");
}

// Handed to an idle stock thread to end it.
void EndStockThread(void*) {}

// Stock threads whose function has ended and that are not yet back on the
// idle list (or gone to retire): the library's close waits for them, so that
// none puts itself on the list after the close has emptied it.
std::atomic<int32_t> g_nReturningStockThreads{0};

}  // namespace

void SThread::EndIdleStockThreads() {
    for (;;) {
        g_csmutexGlobal->Lock();
        StockThreadProcedure* pProcedure = m_pStockThread;
        if (pProcedure == nullptr) {
            g_csmutexGlobal->Unlock();
            if (g_nReturningStockThreads.load(std::memory_order_acquire) == 0) {
                return;
            }
            std::this_thread::yield();
            continue;
        }
        m_pStockThread = pProcedure->m_pNext;
        pProcedure->m_pNext = nullptr;
        --m_countStockedThread;
        Platform::InterlockedIncrement(&m_countRunningStockThread);
        pProcedure->m_pfnFunction = &EndStockThread;
        pProcedure->m_pArgument = nullptr;
        pProcedure->Wake();
        g_csmutexGlobal->Unlock();
        pProcedure->m_pThread->Wait(-1);
        delete pProcedure;
    }
}

uint32_t SThread::GetStockThreadIdleCap() {
    return vslGetLogicalProcessorCount() + 8;
}

SThread* SThread::BeginStockThread(PFN_STOCK_FUNCTION pfnFunction, void* pArgument) {
    g_csmutexGlobal->Lock();
    StockThreadProcedure* pProcedure = m_pStockThread;
    if (pProcedure != nullptr) {
        m_pStockThread = pProcedure->m_pNext;
        pProcedure->m_pNext = nullptr;
        --m_countStockedThread;
    } else {
        // A trace of the debug output: the default stderr sink leaves it out.
        Platform::DebugTrace("new StockThread\n");
        pProcedure = new (std::nothrow) StockThreadProcedure;
        SThread* pThread = pProcedure != nullptr ? new SThread : nullptr;
        if (pThread == nullptr || pProcedure->m_evWake.GetHandle() == nullptr) {
            delete pProcedure;
            g_csmutexGlobal->Unlock();
            return nullptr;
        }
        pProcedure->m_pThread = pThread;
        pProcedure->m_evWake.ResetSignal();
        if (pThread->BeginThread(pProcedure) != 0) {
            delete pProcedure;
            g_csmutexGlobal->Unlock();
            return nullptr;
        }
    }
    Platform::InterlockedIncrement(&m_countRunningStockThread);
    pProcedure->m_pfnFunction = pfnFunction;
    pProcedure->m_pArgument = pArgument;
    SThread* pThread = pProcedure->m_pThread;
    // Woken while the pool's lock is still held, so the function and its
    // argument are in place, and the pool's counts final, before it runs.
    pProcedure->Wake();
    g_csmutexGlobal->Unlock();
    return pThread;
}

namespace {

// How long an idle stock thread watches for its next function before it
// sleeps: long enough for a caller that hands out jobs back to back.
constexpr std::chrono::microseconds kIdleWatch{50};

}  // namespace

void SThread::StockThreadProcedure::Wake() {
    if (m_nWakeState.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) {
        m_evWake.SetSignal();
    }
}

uint32_t SThread::StockThreadProcedure::Run() {
    const auto nIdleCap = static_cast<int32_t>(GetStockThreadIdleCap());
    for (;;) {
        const bool bSeen = WatchFor(
            [this] { return m_nWakeState.load(std::memory_order_acquire) == kWoken; }, kIdleWatch);
        uint32_t nWatching = kWatching;
        if (!bSeen &&
            m_nWakeState.compare_exchange_strong(nWatching, kSleeping, std::memory_order_acq_rel)) {
            const uint32_t nWait = m_evWake.Wait(-1);
            if (nWait != SWAIT_SIGNALED) {
                return nWait;
            }
            m_evWake.ResetSignal();
        }
        // Woken; watching again once it is back on the idle list (the
        // pool's lock orders this before any later Wake).
        m_nWakeState.store(kWatching, std::memory_order_relaxed);
        m_pfnFunction(m_pArgument);
        if (m_pfnFunction == &EndStockThread) {
            Platform::InterlockedDecrement(&m_countRunningStockThread);
            return 0;
        }
        g_nReturningStockThreads.fetch_add(1, std::memory_order_acq_rel);
        Platform::InterlockedDecrement(&m_countRunningStockThread);
        m_pfnFunction = nullptr;
        m_pArgument = nullptr;

        g_csmutexGlobal->Lock();
        if (m_countStockedThread >= nIdleCap) {
            g_csmutexGlobal->Unlock();
            if (BeginStockThread(&RetireStockThread, this) != nullptr) {
                g_nReturningStockThreads.fetch_sub(1, std::memory_order_acq_rel);
                return 1;
            }
            g_csmutexGlobal->Lock();
        }
        m_pNext = m_pStockThread;
        m_pStockThread = this;
        ++m_countStockedThread;
        g_nReturningStockThreads.fetch_sub(1, std::memory_order_acq_rel);
        g_csmutexGlobal->Unlock();
    }
}

// -------------------------------------------------------- SParallelProcedure

namespace {

constexpr uint32_t kMaxParallelThreads = 32;

std::atomic<bool> g_bProcessorCountRead{false};
uint32_t g_nLogicalProcessorCount = 0;
int32_t g_nFreeWorkerTokens = 0;

void ReadProcessorCount() {
    if (g_bProcessorCountRead.load(std::memory_order_acquire)) {
        return;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (!g_bProcessorCountRead.load(std::memory_order_relaxed)) {
        g_nLogicalProcessorCount = vslGetLogicalProcessorCount();
        Platform::InterlockedExchange(
            &g_nFreeWorkerTokens,
            g_nLogicalProcessorCount > 1 ? static_cast<int32_t>(g_nLogicalProcessorCount - 1) : 0);
        g_bProcessorCountRead.store(true, std::memory_order_release);
    }
}

}  // namespace

SParallelProcedure::SParallelProcedure() {
    m_evDone.Create(false);
}

SParallelProcedure::~SParallelProcedure() = default;

uint32_t SParallelProcedure::GetLogicalProcessorCount() {
    ReadProcessorCount();
    return g_nLogicalProcessorCount;
}

void SParallelProcedure::SetLogicalProcessorCount(uint32_t nCount) {
    ReadProcessorCount();
    SCriticalSectionLock lock(g_csmutexGlobal);
    // The pool changes by the difference, so that tokens still out with
    // workers that are finishing come back into the right count.
    auto tokensOf = [](uint32_t n) { return n > 1 ? static_cast<int32_t>(n - 1) : 0; };
    Platform::InterlockedExchangeAdd(&g_nFreeWorkerTokens,
                                     tokensOf(nCount) - tokensOf(g_nLogicalProcessorCount));
    g_nLogicalProcessorCount = nCount;
}

namespace {

// A thread that finds the hand-out lock held looks again after pauses that
// double up to this many; meanwhile it keeps off the lock's cache line, so
// the holder takes piece after piece at the speed of one thread instead of
// every hand-out moving the line between processors.
constexpr uint32_t kHandOutPauses = 256;
// After this long without getting it, the thread waits on the lock as usual
// (which sleeps when it stays held).
constexpr std::chrono::microseconds kHandOutWatch{100};
// Each thread that takes its first piece starts this many more workers, so
// that a job that one thread finishes quickly wakes few of them, and a long
// one has them all working after a few wake-ups.
constexpr uint32_t kStartFanOut = 2;
// How long the calling thread watches for the last worker to leave before
// it sleeps on the done event.
constexpr std::chrono::microseconds kDoneWatch{100};

}  // namespace

struct SParallelProcedure::Run {
    // What a started worker is handed: its run and its parameter's index.
    struct Slot {
        Run* pRun;
        int32_t nIndex;
    };
    // m_nState: kClosed once the calling thread has finished its own loop;
    // from then on workers that have not come in yet stay out. Below it,
    // the workers on their way (started, not yet in) and the workers in.
    static constexpr uint32_t kClosed = 0x80000000u;
    static constexpr uint32_t kOneOnTheWay = 0x100u;
    static constexpr uint32_t kInMask = 0xFFu;

    // Counts a worker about to be started, unless the run is closed.
    bool AddOnTheWay() {
        uint32_t nState = m_nState.load(std::memory_order_relaxed);
        do {
            if ((nState & kClosed) != 0) {
                return false;
            }
        } while (!m_nState.compare_exchange_weak(nState, nState + kOneOnTheWay,
                                                 std::memory_order_relaxed));
        return true;
    }
    // A worker that could not be started: true when its token is still the
    // starter's to give back (the run is not closed; closing gives back the
    // tokens of every worker then on its way).
    bool RemoveOnTheWay() {
        uint32_t nState = m_nState.load(std::memory_order_relaxed);
        do {
            if ((nState & kClosed) != 0) {
                return false;
            }
        } while (!m_nState.compare_exchange_weak(nState, nState - kOneOnTheWay,
                                                 std::memory_order_relaxed));
        return true;
    }
    // An arriving worker comes in unless the run is closed (then its token
    // was given back by the closing).
    bool Enter() {
        uint32_t nState = m_nState.load(std::memory_order_relaxed);
        do {
            if ((nState & kClosed) != 0) {
                return false;
            }
        } while (!m_nState.compare_exchange_weak(nState, nState - kOneOnTheWay + 1,
                                                 std::memory_order_acquire,
                                                 std::memory_order_relaxed));
        return true;
    }
    void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    // Starts up to nMore workers on the parameters not yet given out; each
    // holds a token and a reference to the run.
    void StartWorkers(uint32_t nMore);

    std::atomic<uint32_t> m_nState{0};
    std::atomic<int32_t> m_nRefs{1};  // the calling thread's
    std::atomic<int32_t> m_nNextThread{1};
    SParallelProcedure* m_pProcedure = nullptr;
    void** m_ppParams = nullptr;
    int32_t m_nThreads = 0;
    Slot m_slots[kMaxParallelThreads] = {};
};

void SParallelProcedure::Run::StartWorkers(uint32_t nMore) {
    for (; nMore > 0; --nMore) {
        if (m_nNextThread.load(std::memory_order_relaxed) >= m_nThreads) {
            return;
        }
        if (Platform::InterlockedDecrement(&g_nFreeWorkerTokens) < 0) {
            Platform::InterlockedIncrement(&g_nFreeWorkerTokens);
            return;
        }
        const int32_t i = m_nNextThread.fetch_add(1, std::memory_order_relaxed);
        if (i >= m_nThreads) {
            Platform::InterlockedIncrement(&g_nFreeWorkerTokens);
            return;
        }
        if (!AddOnTheWay()) {
            Platform::InterlockedIncrement(&g_nFreeWorkerTokens);
            return;
        }
        m_slots[i] = {this, i};
        AddRef();
        if (SThread::BeginStockThread(&SParallelProcedure::WorkerFunction, &m_slots[i]) ==
            nullptr) {
            // The starting thread still holds its own reference.
            if (RemoveOnTheWay()) {
                Platform::InterlockedIncrement(&g_nFreeWorkerTokens);
            }
            m_nRefs.fetch_sub(1, std::memory_order_relaxed);
            m_nNextThread.store(m_nThreads, std::memory_order_relaxed);  // no more for this run
            return;
        }
    }
}

void SParallelProcedure::LockForHandOutContended() {
    const auto start = std::chrono::steady_clock::now();
    uint32_t nPauses = 1;
    for (;;) {
        for (uint32_t i = 0; i < nPauses; ++i) {
            Platform::YieldProcessor();
        }
        if (!m_cs.IsLocked() && m_cs.TryLock()) {
            return;
        }
        if (nPauses < kHandOutPauses) {
            nPauses *= 2;
            continue;
        }
        if (std::chrono::steady_clock::now() - start >= kHandOutWatch) {
            m_cs.Lock();
            return;
        }
        // A held lock whose holder is not running (more threads than
        // processors) is let go sooner when the holder gets this processor.
        std::this_thread::yield();
    }
}

void SParallelProcedure::WorkLoop(Run* pRun, void* pParam) {
    bool bStarted = pRun == nullptr;
    for (;;) {
        LockForHandOut();
        if (!NextTask(pParam)) {
            m_cs.Unlock();
            return;
        }
        m_cs.Unlock();
        if (!bStarted) {
            // There is work: bring in more threads before doing this piece
            // (which may wait for the others).
            bStarted = true;
            pRun->StartWorkers(kStartFanOut);
        }
        DoTask(pParam);
    }
}

void SParallelProcedure::WorkerFunction(void* pSlot) {
    const Run::Slot slot = *static_cast<Run::Slot*>(pSlot);
    Run* pRun = slot.pRun;
    // A worker that arrives after the calling thread ran out of work stays
    // out: the procedure may be gone by now, and its token is back already.
    if (pRun->Enter()) {
        SParallelProcedure* pThis = pRun->m_pProcedure;
        Platform::InterlockedIncrement(&pThis->m_nActiveWorkers);
        pThis->WorkLoop(pRun, pRun->m_ppParams[slot.nIndex]);
        // The last one out after the calling thread signals under the lock,
        // which Execute takes before it returns: the procedure outlives the
        // signal.
        pThis->m_cs.Lock();
        Platform::InterlockedDecrement(&pThis->m_nActiveWorkers);
        const uint32_t nState = pRun->m_nState.fetch_sub(1, std::memory_order_acq_rel);
        if ((nState & Run::kClosed) != 0 && (nState & Run::kInMask) == 1) {
            pThis->m_evDone.SetSignal();
        }
        pThis->m_cs.Unlock();
        Platform::InterlockedIncrement(&g_nFreeWorkerTokens);
    }
    pRun->Release();
}

void SParallelProcedure::Execute(void** ppParams, uint32_t nCount) {
    ReadProcessorCount();
    const uint32_t n = nCount < kMaxParallelThreads ? nCount : kMaxParallelThreads;
    m_evDone.ResetSignal();
    Platform::InterlockedExchange(&m_nActiveWorkers, 1);  // the calling thread
    // Workers are started by the threads that take part (the calling thread
    // first) as they find work, on params[1] onwards.
    Run* pRun = nullptr;
    if (n > 1 &&
        std::atomic_ref<int32_t>(g_nFreeWorkerTokens).load(std::memory_order_relaxed) > 0) {
        pRun = new (std::nothrow) Run;
        if (pRun != nullptr) {
            pRun->m_pProcedure = this;
            pRun->m_ppParams = ppParams;
            pRun->m_nThreads = static_cast<int32_t>(n);
        }
    }
    // With no parameters at all the calling thread still asks for work,
    // with a null parameter.
    WorkLoop(pRun, n > 0 ? ppParams[0] : nullptr);
    if (pRun != nullptr) {
        // Turn away the workers still on their way, giving their tokens
        // back at once; wait for those inside.
        const uint32_t nState = pRun->m_nState.fetch_or(Run::kClosed, std::memory_order_acq_rel);
        const auto nOnTheWay = static_cast<int32_t>((nState & ~Run::kClosed) / Run::kOneOnTheWay);
        if (nOnTheWay != 0) {
            Platform::InterlockedExchangeAdd(&g_nFreeWorkerTokens, nOnTheWay);
        }
        if ((nState & Run::kInMask) != 0 &&
            !WatchFor(
                [pRun] {
                    return (pRun->m_nState.load(std::memory_order_acquire) & Run::kInMask) == 0;
                },
                kDoneWatch)) {
            m_evDone.Wait(-1);
        }
        pRun->Release();
    }
    Platform::InterlockedDecrement(&m_nActiveWorkers);
    // A worker that signalled may still hold the lock; wait until it let go.
    m_cs.Lock();
    m_cs.Unlock();
}

// ------------------------------------------------------------ SSyncProcedure

SSyncProcedure::SSyncProcedure(SProcedure* pProcedure, bool bOwns)
    : m_bOwnsProcedure(bOwns ? 1 : 0), m_pProcedure(pProcedure) {
    m_evDone.Create(false);
}

SSyncProcedure::~SSyncProcedure() {
    // An owned procedure that never ran is still the wrapper's to delete.
    if (m_bOwnsProcedure != 0) {
        delete m_pProcedure;
    }
}

uint32_t SSyncProcedure::Run() {
    return m_pProcedure != nullptr ? m_pProcedure->Run() : 0;
}

void SSyncProcedure::OnBegin() {
    if (m_pProcedure != nullptr) {
        m_pProcedure->OnBegin();
    }
}

void SSyncProcedure::OnEnd() {
    if (m_pProcedure != nullptr) {
        m_pProcedure->OnEnd();
        if (m_bOwnsProcedure != 0) {
            delete m_pProcedure;
            m_pProcedure = nullptr;
        }
    }
    m_cs.Lock();
    m_evDone.SetSignal();
    if (m_bClosed != 0 && m_nWaits == 0) {
        m_cs.Unlock();
        delete this;
        return;
    }
    m_bFinished = 1;
    m_cs.Unlock();
}

uint32_t SSyncProcedure::Wait(int64_t nTimeout) {
    m_cs.Lock();
    ++m_nWaits;
    m_cs.Unlock();
    const uint32_t nResult = m_evDone.Wait(nTimeout);
    m_cs.Lock();
    --m_nWaits;
    if (m_bFinished != 0 && m_bClosed != 0 && m_nWaits == 0) {
        m_cs.Unlock();
        delete this;
        return nResult;
    }
    m_cs.Unlock();
    return nResult;
}

void SSyncProcedure::Close() {
    m_cs.Lock();
    m_bClosed = 1;
    if (m_bFinished != 0 && m_nWaits == 0) {
        m_cs.Unlock();
        delete this;
        return;
    }
    m_cs.Unlock();
}

}  // namespace SSystem
