// Threads of the engine: the runnable body SProcedure, SThread (one thread
// running one procedure), per-thread storage by name, the process-wide pool
// of reusable "stock" threads, SParallelProcedure (a job spread over the
// pool and the calling thread) and SSyncProcedure (a procedure that others
// wait for).
//
// SThread stands on the platform layer's threads, the same service as the
// base library's VSLThread: either's handle can be waited for by the other's
// code.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

// A body that a thread runs: OnBegin, Run and OnEnd, in this order, on the
// thread itself.
class QGX_EXPORT SProcedure {
public:
    SProcedure() = default;
    virtual ~SProcedure();
    // The body; its result is not passed on by SThread.
    virtual uint32_t Run() = 0;
    virtual void OnBegin();
    virtual void OnEnd();
};

// The two thread-local slots: the SThread of each thread begun by
// SThread::BeginThread, and each thread's storage map. 0xFFFFFFFF until
// InitializeThreadSlots (or the first use of a thread or of storage)
// allocates them.
QGX_EXPORT extern uint32_t g_tlsThread;
QGX_EXPORT extern uint32_t g_tlsStorage;
// Allocates the two slots once per process (later calls do nothing).
QGX_EXPORT void InitializeThreadSlots();

// One platform thread running one procedure (not owned). Waiting on an
// SThread waits for its thread to end.
class QGX_EXPORT SThread : public SSynchronism {
    VSL_DECLARE_DYNAMIC(SThread)
public:
    // The function a stock thread runs.
    using PFN_STOCK_FUNCTION = void (*)(void* pArgument);
    class StockThreadProcedure;

    SThread() = default;
    ~SThread() override;

    // Forgets the procedure and closes the handle; the thread runs on.
    void Close() override;
    // 1 when the thread has ended, else 0.
    uint32_t Value() override;
    // 1 while a begun thread has not yet ended.
    virtual int IsRunning();
    // Starts the thread on pProcedure: 0, or 1 when a procedure is already
    // recorded or no thread could be made (the procedure stays recorded).
    virtual int BeginThread(SProcedure* pProcedure);

    SProcedure* GetProcedure() const { return m_pProcedure; }
    uint32_t GetThreadId() const { return m_nThreadId; }

    // The calling thread's SThread; null on threads it did not begin.
    static SThread* GetCurrentThread();
    // Stores a pointer-sized value under a name on the calling thread; the
    // previous value, or null when the name is new.
    static void* SetLocalStorage(const char16_t* pszName, void* pValue);
    // The calling thread's value of the name, or null.
    static void* GetLocalStorage(const char16_t* pszName);

    // Runs pfnFunction(pArgument) on an idle stock thread, or on a new one;
    // the SThread that runs it, or null when no thread could be begun.
    static SThread* BeginStockThread(PFN_STOCK_FUNCTION pfnFunction, void* pArgument);
    // At most this many stock threads wait idle: the logical processors of
    // the process's affinity mask plus 8.
    static uint32_t GetStockThreadIdleCap();
    // Ends every idle stock thread and frees its records (library close);
    // threads whose function has ended are waited for until they are back on
    // the idle list, and ended with the rest; threads still running a
    // function are left alone.
    static void EndIdleStockThreads();

    // The pool (the idle list and its count change under g_csmutexGlobal;
    // the running count by atomic operations only).
    static StockThreadProcedure* m_pStockThread;
    static int32_t m_countStockedThread;
    static int32_t m_countRunningStockThread;

protected:
    SProcedure* m_pProcedure = nullptr;
    uint32_t m_nThreadId = 0;

private:
    static uint32_t ThreadEntry(void* pStartRecord);
};

// A job that hands out pieces of work to several threads: the calling
// thread and up to 31 stock threads, together never more than the logical
// processors of the process (one token per extra thread, shared by every
// parallel procedure). Workers are brought in as the threads already at
// work find pieces to do; a worker that arrives after the calling thread
// ran out of pieces does none, and Execute does not wait for it.
class QGX_EXPORT SParallelProcedure {
public:
    SParallelProcedure();
    virtual ~SParallelProcedure();
    SParallelProcedure(const SParallelProcedure&) = delete;
    SParallelProcedure& operator=(const SParallelProcedure&) = delete;

    // Under the procedure's lock: puts the next piece of work into the
    // thread's parameter and returns true, or false when none is left.
    virtual bool NextTask(void* pParam) = 0;
    // Without the lock: does the piece of work in the parameter.
    virtual void DoTask(void* pParam) = 0;

    // Runs the job with up to min(nCount, 32) threads, ppParams[0] being the
    // calling thread's parameter; returns when every piece is done.
    void Execute(void** ppParams, uint32_t nCount);

    // The logical processor count the pool sizes itself by (read from the
    // affinity mask on first use), and a way to set it, for tests and
    // measurements (workers still running keep their tokens and give them
    // back into the new count).
    static uint32_t GetLogicalProcessorCount();
    static void SetLogicalProcessorCount(uint32_t nCount);

protected:
    // On a cache line of its own: every hand-out writes the lock, and the
    // threads working outside it keep reading the object's first line (its
    // table of virtual functions).
    alignas(64) SCriticalSection m_cs;
    int32_t m_nActiveWorkers = 0;
    SSignalEvent m_evDone;

private:
    // One run of Execute as the workers see it; it outlives the procedure
    // until the last worker started for it has let go of it.
    struct Run;
    static void WorkerFunction(void* pSlot);
    // Takes the lock for one hand-out.
    void LockForHandOut() {
        if (m_cs.IsLocked() || !m_cs.TryLock()) {
            LockForHandOutContended();
        }
    }
    void LockForHandOutContended();
    // Takes and does pieces until none is left; the first piece taken
    // starts more workers for the run (when there is one).
    void WorkLoop(Run* pRun, void* pParam);
};

// A procedure (or a wrapped one) that other threads wait for. It deletes
// itself once its holder closed it, its run ended and no wait is in
// progress; held on the stack and waited for, it ends with its scope.
class QGX_EXPORT SSyncProcedure : public VSLObject, public SProcedure {
    VSL_DECLARE_DYNAMIC(SSyncProcedure)
public:
    // pProcedure may be null when a derived class overrides Run; bOwns: the
    // wrapper deletes it after its run.
    explicit SSyncProcedure(SProcedure* pProcedure = nullptr, bool bOwns = false);
    ~SSyncProcedure() override;

    uint32_t Run() override;
    void OnBegin() override;
    void OnEnd() override;

    // Waits for the end of the run: 0 done, 4 timed out, 1 failed.
    uint32_t Wait(int64_t nTimeout);
    // The holder's release.
    void Close();

protected:
    uint8_t m_bClosed = 0;
    uint8_t m_bFinished = 0;
    uint8_t m_bOwnsProcedure = 0;
    int32_t m_nWaits = 0;
    SProcedure* m_pProcedure = nullptr;
    SSignalEvent m_evDone;
    SCriticalSection m_cs;
};

}  // namespace SSystem
