// The script thread object (class "Thread"): one thread of script execution
// of a machine, with its own execution context. The machine keeps the live
// ones in a doubly linked list while their procedures run; the thread class
// library runs the procedure and completes the class. The machine's main
// thread object stands for the host thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/script/od_object.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODVirtualMachine;

class QGX_EXPORT ODThread : public ODObject {
    VSL_DECLARE_DYNAMIC(ODThread)
public:
    // Waits of StopAndWait: at most this many steps of one millisecond.
    static constexpr int32_t kStopWaitSteps = 10000;

    // A thread object of the class (not counted, may be null) for the
    // machine, with a new context of its own (the context counts the
    // machine; its owner is this object, not counted).
    ODThread(ODVirtualMachine* pVM, ODClass* pClass);
    ~ODThread() override;

    // While the system thread runs: up to kStopWaitSteps times, requests an
    // abort in the context and waits one millisecond for the thread to end.
    // Always true.
    virtual bool StopAndWait();

    // Set by the runner of the procedure while its system thread runs.
    void SetRunning(bool bRunning) { m_bRunning.store(bRunning, std::memory_order_release); }
    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }

    ODContext* GetContext() const { return m_pContext; }
    ODVirtualMachine* GetVirtualMachine() const { return m_pVM; }

    // --- fields ---
    ODVirtualMachine* m_pVM = nullptr;  // not counted (the context counts it)
    ODContext* m_pContext = nullptr;    // owned
    // Links of the machine's thread list (ODVirtualMachine::AddThread).
    ODThread* m_pPrevThread = nullptr;
    ODThread* m_pNextThread = nullptr;

private:
    std::atomic<bool> m_bRunning{false};
};

}  // namespace Ondrel
