// Synchronisation objects of VM programs: signal events, counting semaphores
// and recursive mutexes. Each keeps its own 64-bit value under its own
// critical section and uses a manual-reset event only to wake waiters early;
// a wait polls in steps of at most 10 ms so that a VM thread being stopped
// leaves it. The value is saved and restored with the VM's state.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/system/s_synchronism.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// Results of Wait.
enum : int {
    VM_WAIT_ACQUIRED = 0,
    VM_WAIT_STOPPED = 2,
    VM_WAIT_TIMEOUT = 4,
};

class QGX_EXPORT SynchronismObject : public Object {
    VSL_DECLARE_DYNAMIC(SynchronismObject)
public:
    SynchronismObject();
    // Waits until every thread inside Wait has left it.
    ~SynchronismObject() override;

    // The value, read under the critical section.
    virtual int64_t GetValue();
    // The value when the critical section is free at once (false otherwise,
    // nothing waited for): the inline form of Synchronism::Value.
    bool TryGetValue(int64_t& nValue);
    // Waits until the object is available (value > 0) and takes it: 0, or 2
    // when the context stops running, 4 after the time-out (milliseconds;
    // all ones waits without limit). Always tries at least once. A thread
    // that waits must be counted with EnterWait first (see below).
    virtual int Wait(Context* pContext, uint64_t nTimeout);
    // Runs under the critical section right after a successful test.
    virtual void OnAcquire(Context* pContext);

    // Waiters. A released object (DetachFromVM) sets its event, every waiter
    // returns 4 at its next step, and the object is deleted only after the
    // last one has left: a native counts itself with EnterWait while it
    // still holds the VM's lock from the handle lookup, and LeaveWait is the
    // last thing it does with the object.
    void EnterWait() { m_nWaiters.fetch_add(1, std::memory_order_seq_cst); }
    void LeaveWait() { m_nWaiters.fetch_sub(1, std::memory_order_seq_cst); }
    uint32_t GetWaiterCount() const { return m_nWaiters.load(std::memory_order_seq_cst); }
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

    // The value (8 bytes); the event follows the value after a load.
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;

    // The handle of the calling context's VM thread object, 0 without one.
    static uint32_t CallerHandle(Context* pContext);

protected:
    // Sets or resets the event so that it is set exactly when value > 0.
    // Under the critical section.
    void SyncEvent();
    // Waits until no thread is inside Wait.
    void DrainWaiters();

    SSystem::SSignalEvent m_event;
    SSystem::SCriticalSection m_cs;
    // Changed under the critical section; read without it by the value
    // query (a snapshot, as a query under the lock would give).
    std::atomic<int64_t> m_nValue{0};
    std::atomic<uint32_t> m_nWaiters{0};
    std::atomic<bool> m_bReleased{false};
};

class QGX_EXPORT SignalEventObject : public SynchronismObject {
    VSL_DECLARE_DYNAMIC(SignalEventObject)
public:
    explicit SignalEventObject(bool bSignaled = false);
    ~SignalEventObject() override;

    const char16_t* GetVMClassName() const override { return u"SSystem::SignalEvent"; }
    virtual void SetSignal();
    virtual void ResetSignal();
};

class QGX_EXPORT SemaphoreObject : public SynchronismObject {
    VSL_DECLARE_DYNAMIC(SemaphoreObject)
public:
    // An initial count above the maximum starts at the maximum.
    SemaphoreObject(int64_t nInitial = 1, int64_t nMaximum = 1);
    ~SemaphoreObject() override;

    const char16_t* GetVMClassName() const override { return u"SSystem::Semaphore"; }
    void OnAcquire(Context* pContext) override;
    // One count back, up to the maximum (nothing at the maximum).
    virtual void Release();
    int64_t GetMaximum();

    // Count (8), maximum (8).
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;

protected:
    int64_t m_nMaximum;
};

class QGX_EXPORT MutexObject : public SynchronismObject {
    VSL_DECLARE_DYNAMIC(MutexObject)
public:
    MutexObject();
    ~MutexObject() override;

    const char16_t* GetVMClassName() const override { return u"SSystem::Mutex"; }
    // The owner waiting again only counts one level more.
    int Wait(Context* pContext, uint64_t nTimeout) override;
    void OnAcquire(Context* pContext) override;
    // One level less when the caller owns it; free at 0. Another thread's
    // release changes nothing.
    virtual void Release(Context* pContext);
    uint32_t GetOwner();
    uint32_t GetRecursion();

    // Value (8), owner handle (4), recursion count (4).
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;

protected:
    uint32_t m_hOwner = 0;
    uint32_t m_nRecursion = 0;
};

}  // namespace VCSMirel2

// The natives and constructors of the synchronisation objects.
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Synchronism_Value(VCSMirel2::Context* c,
                                                                     uint64_t* a);
// The inline variant of Synchronism::Value, called from inside the
// interpreter loop (NativeBinding::RegisterInlineNatives): it never waits, and
// declines whenever the VM's lock or the object's lock is taken.
QGX_EXPORT const char16_t* vcsInlineSynchronismValue(VCSMirel2::Context* c, uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Synchronism_Wait(VCSMirel2::Context* c,
                                                                    uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_SignalEvent_Create(VCSMirel2::Context* c,
                                                                      uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_SignalEvent_SetSignal(VCSMirel2::Context* c,
                                                                         uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_SignalEvent_ResetSignal(VCSMirel2::Context* c,
                                                                           uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Semaphore_Create(VCSMirel2::Context* c,
                                                                    uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Semaphore_Release(VCSMirel2::Context* c,
                                                                     uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Mutex_Create(VCSMirel2::Context* c, uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Mutex_Release(VCSMirel2::Context* c,
                                                                 uint64_t* a);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_SignalEvent(VCSMirel2::Context* c,
                                                                   uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_Semaphore(VCSMirel2::Context* c,
                                                                 uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_Mutex(VCSMirel2::Context* c,
                                                             uint32_t nClassIndex);
