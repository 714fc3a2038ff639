// The script thread object (class "Thread"): one thread of script execution
// of a machine, with its own execution context and its own system thread.
// The object is the procedure its system thread runs (begin hook, Run, end
// hook): Run calls the object's method "run" on the thread's context, and
// the end hook lets the context go, so a thread runs at most once. The
// machine keeps the started ones in a doubly linked list while they run. The
// machine's main thread object stands for the host thread.
//
// Lifetime: the running thread does not hold its object. When the last
// reference goes while the thread runs, finalisation asks the thread to stop
// and waits for it (ODThread::StopAndWait); a thread that does not end in
// that time, or whose own code dropped the last reference, keeps the object
// and deletes it (and its context) in its end hook.
//
// RunnableProcedure carries a script "Runnable" to a thread the engine owns
// (a window's UI thread): the owner calls its begin hook, Run and end hook
// once; Run calls the runnable's "run" in a fresh context, and the end hook
// deletes the procedure.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/script/od_object.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODVirtualMachine;

class QGX_EXPORT ODThread : public ODObject, public SSystem::SProcedure {
    VSL_DECLARE_DYNAMIC(ODThread)
public:
    // Waits of StopAndWait: at most this many steps of one millisecond.
    static constexpr int32_t kStopWaitSteps = 10000;

    // A thread object of the class (not counted, may be null) for the
    // machine, with a new context of its own (the context counts the
    // machine; its owner is this object, not counted) and the target (a
    // Runnable, counted; may be null).
    ODThread(ODVirtualMachine* pVM, ODObject* pTarget, ODClass* pClass);
    ODThread(ODVirtualMachine* pVM, ODClass* pClass) : ODThread(pVM, nullptr, pClass) {}
    ~ODThread() override;

    // While the system thread runs (not from the thread itself): up to
    // kStopWaitSteps times, requests an abort in the context and waits one
    // millisecond for the thread to end. Always true.
    virtual bool StopAndWait();
    // Test hook: the number of waits of StopAndWait (kStopWaitSteps unless
    // set; 0 puts the default back).
    static void SetStopWaitSteps(int32_t nSteps);

    // Starts the system thread on this object's procedure and lists the
    // object in its machine. False when the context is missing or the
    // object was started before (nothing happens then).
    bool Start();
    // Replaces the target: the new one (may be null) gains a reference, the
    // old one is released through the thread's context, or the caller's
    // when the thread has none.
    void SetTarget(ODContext* pCaller, ODObject* pTarget);
    ODObject* GetTarget() const { return m_pTarget; }

    // Raises the count unless it is 0 already (the object is being
    // finalised): the thread's own code and the machine take their
    // references this way.
    bool TryRetain();

    // Set while the procedure is started and has not passed its end hook.
    void SetRunning(bool bRunning) { m_bRunning.store(bRunning, std::memory_order_release); }
    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }

    ODContext* GetContext() const { return m_pContext; }
    ODVirtualMachine* GetVirtualMachine() const { return m_pVM; }
    SSystem::SThread& GetSystemThread() { return m_thread; }

    // --- ODObject ---
    // The default finalisation, then StopAndWait; the context is deleted
    // once the thread has ended, else the thread keeps the object.
    bool Finalize(ODContext* pContext) override;
    // A new thread object of the same class and target with a context and
    // system thread of its own.
    ODObject* Duplicate(ODContext* pContext) override;

    // --- SProcedure ---
    uint32_t Run() override;
    void OnBegin() override;
    void OnEnd() override;

    // --- fields ---
    ODVirtualMachine* m_pVM = nullptr;  // not counted (the context counts it)
    ODContext* m_pContext = nullptr;    // owned; null once the thread ended
    ODObject* m_pTarget = nullptr;      // counted
    // Links of the machine's thread list (ODVirtualMachine::AddThread).
    ODThread* m_pPrevThread = nullptr;
    ODThread* m_pNextThread = nullptr;

    class RunnableProcedure;

private:
    // Deletes the context (its owner link cleared first); target released
    // through it.
    void DropContext();

    SSystem::SThread m_thread;
    std::atomic<bool> m_bRunning{false};
    // Under SSystem::g_csmutexGlobal: the end hook has passed its last use
    // of the object; finalisation left the object to the end hook.
    bool m_bEnded = false;
    bool m_bLeftToThread = false;
};

class QGX_EXPORT ODThread::RunnableProcedure : public VSLObject, public SSystem::SProcedure {
    VSL_DECLARE_DYNAMIC(ODThread::RunnableProcedure)
public:
    // pVM must not be null; the runnable gains a reference (may be null).
    // The second and fourth arguments are not used.
    RunnableProcedure(ODVirtualMachine* pVM, void* pUnused1, ODObject* pRunnable, void* pUnused2);
    ~RunnableProcedure() override;

    // Calls the runnable's "run" once in a fresh context, then lets go of
    // the runnable and the machine; an exception of the call is dropped.
    uint32_t Run() override;
    void OnBegin() override;
    // Deletes the procedure when auto-delete is set.
    void OnEnd() override;

    ODVirtualMachine* m_pVM = nullptr;  // counted until Run
    ODObject* m_pThis = nullptr;        // always null
    ODObject* m_pTarget = nullptr;      // counted until Run
    uint8_t m_bAutoDelete = 1;
};

}  // namespace Ondrel
