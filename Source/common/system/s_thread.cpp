#include "common/system/s_thread.h"

#include <atomic>
#include <mutex>
#include <new>

#include "common/base/vsl_heap.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_system_info.h"
#include "platform/core/atomic.h"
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

void FreeStorageMap() {
    auto* pMap = static_cast<StorageMap*>(Platform::TlsGetValue(g_tlsStorage));
    if (pMap != nullptr) {
        Platform::TlsSetValue(g_tlsStorage, nullptr);
        pMap->~StorageMap();
        vslHeapFree(nullptr, pMap, 0);
    }
}

// Frees the map of a thread that SThread did not begin when that thread
// ends (threads it began free theirs in their entry routine).
struct StorageGuard {
    bool m_bArmed = false;
    ~StorageGuard() {
        if (m_bArmed) {
            FreeStorageMap();
        }
    }
};
thread_local StorageGuard t_storageGuard;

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
    auto* pMap = static_cast<StorageMap*>(Platform::TlsGetValue(g_tlsStorage));
    if (pMap == nullptr) {
        void* pBlock = vslHeapAllocate(nullptr, sizeof(StorageMap), 0);
        if (pBlock == nullptr) {
            return nullptr;
        }
        pMap = new (pBlock) StorageMap();
        Platform::TlsSetValue(g_tlsStorage, pMap);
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
    auto* pMap = static_cast<StorageMap*>(Platform::TlsGetValue(g_tlsStorage));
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

    StockThreadProcedure* m_pNext = nullptr;
    SThread* m_pThread = nullptr;
    SSignalEvent m_evWake;
    PFN_STOCK_FUNCTION m_pfnFunction = nullptr;
    void* m_pArgument = nullptr;
};

namespace {

// Runs on another stock thread: deletes a stock thread's procedure once its
// thread has ended. The wait has no limit: the thread calls its procedure's
// OnEnd after Run returns, so the procedure must outlive it.
void RetireStockThread(void* pArgument) {
    auto* pProcedure = static_cast<SThread::StockThreadProcedure*>(pArgument);
    pProcedure->m_pThread->Wait(-1);
    delete pProcedure;
    vslDebugPrintf("delete StockThread\n");
}

}  // namespace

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
        vslDebugPrintf("new StockThread\n");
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
    g_csmutexGlobal->Unlock();
    // Off the idle list the procedure is this caller's alone until its
    // thread runs the function: it is woken outside the pool's lock, which
    // threads going idle and other starts need meanwhile.
    pProcedure->m_evWake.SetSignal();
    return pThread;
}

uint32_t SThread::StockThreadProcedure::Run() {
    const auto nIdleCap = static_cast<int32_t>(GetStockThreadIdleCap());
    for (;;) {
        const uint32_t nWait = m_evWake.Wait(-1);
        if (nWait != SWAIT_SIGNALED) {
            return nWait;
        }
        m_evWake.ResetSignal();
        m_pfnFunction(m_pArgument);
        Platform::InterlockedDecrement(&m_countRunningStockThread);
        m_pfnFunction = nullptr;
        m_pArgument = nullptr;

        g_csmutexGlobal->Lock();
        if (m_countStockedThread >= nIdleCap) {
            g_csmutexGlobal->Unlock();
            if (BeginStockThread(&RetireStockThread, this) != nullptr) {
                return 1;
            }
            g_csmutexGlobal->Lock();
        }
        m_pNext = m_pStockThread;
        m_pStockThread = this;
        ++m_countStockedThread;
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

struct SParallelProcedure::WorkerStart {
    SParallelProcedure* pProcedure;
    void* pParam;
};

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

void SParallelProcedure::WorkLoop(void* pParam) {
    for (;;) {
        m_cs.Lock();
        if (!NextTask(pParam)) {
            m_cs.Unlock();
            return;
        }
        m_cs.Unlock();
        DoTask(pParam);
    }
}

void SParallelProcedure::WorkerFunction(void* pStart) {
    const WorkerStart start = *static_cast<WorkerStart*>(pStart);
    SParallelProcedure* pThis = start.pProcedure;
    pThis->WorkLoop(start.pParam);
    // The last one out signals under the lock, which Execute takes before it
    // returns: the procedure outlives the signal.
    pThis->m_cs.Lock();
    if (Platform::InterlockedDecrement(&pThis->m_nActiveWorkers) == 0) {
        pThis->m_evDone.SetSignal();
    }
    pThis->m_cs.Unlock();
    Platform::InterlockedIncrement(&g_nFreeWorkerTokens);
}

void SParallelProcedure::Execute(void** ppParams, uint32_t nCount) {
    ReadProcessorCount();
    const uint32_t n = nCount < kMaxParallelThreads ? nCount : kMaxParallelThreads;
    // The calling thread counts as one worker until its own loop is done, so
    // the event is reset once, before any worker can finish, and no worker
    // can signal it before the caller's count is gone.
    m_evDone.ResetSignal();
    Platform::InterlockedExchange(&m_nActiveWorkers, 1);
    WorkerStart starts[kMaxParallelThreads];
    for (uint32_t i = 1; i < n; ++i) {
        if (Platform::InterlockedDecrement(&g_nFreeWorkerTokens) < 0) {
            Platform::InterlockedIncrement(&g_nFreeWorkerTokens);
            break;
        }
        Platform::InterlockedIncrement(&m_nActiveWorkers);
        starts[i] = {this, ppParams[i]};
        if (SThread::BeginStockThread(&SParallelProcedure::WorkerFunction, &starts[i]) == nullptr) {
            Platform::InterlockedIncrement(&g_nFreeWorkerTokens);
            Platform::InterlockedDecrement(&m_nActiveWorkers);  // the caller's count remains
            break;
        }
    }
    // With no parameters at all the calling thread still asks for work,
    // with a null parameter.
    WorkLoop(n > 0 ? ppParams[0] : nullptr);
    if (Platform::InterlockedDecrement(&m_nActiveWorkers) != 0) {
        m_evDone.Wait(-1);
    }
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
