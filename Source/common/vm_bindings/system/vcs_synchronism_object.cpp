/*
 * Waiting rests on a 64-bit value that each object keeps under its critical section: a wait
 * succeeds when the value is above 0, and OnAcquire then decides what taking the object costs.
 * Signal events, semaphores and mutexes share the Wait loop of the base class and differ in their
 * OnAcquire and in how they raise the value again. The natives at the end turn a handle slot into
 * an object and call these methods. Wait needs a fixed order there: EnterWait under the VM's lock,
 * then Wait, then LeaveWait, because release blocks until the waiter count is 0.
 */
#include "common/vm_bindings/system/vcs_synchronism_object.h"

#include <chrono>
#include <thread>

#include "common/system/s_tick_count.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vcs_virtual_machine.h"
#include "common/vm_bindings/vcs_native_frame.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::SynchronismObject, "VCSMirel2::SynchronismObject",
                      VCSMirel2::Object)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::SignalEventObject, "VCSMirel2::SignalEventObject",
                      VCSMirel2::SynchronismObject)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::SemaphoreObject, "VCSMirel2::SemaphoreObject",
                      VCSMirel2::SynchronismObject)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::MutexObject, "VCSMirel2::MutexObject",
                      VCSMirel2::SynchronismObject)

namespace VCSMirel2 {

namespace {

// A null context counts as not running, so a wait without a context ends with VM_WAIT_STOPPED. The
// state may change while the loop waits, hence the atomic read; relaxed order is enough because no
// other data is read on the strength of it.
bool SyncContextRunning(Context* c) {
    return c != nullptr && std::atomic_ref<uint32_t>(c->runState).load(std::memory_order_relaxed) ==
                               VCSMirel2Processor::RUN_RUNNING;
}

}  // namespace

// ---------------------------------------------------------------------------
// SynchronismObject

SynchronismObject::SynchronismObject() {
    // The value is still 0 here. Derived constructors set their own value afterwards and call
    // SyncEvent, so the event has to exist by then.
    m_event.Create(false);
}

// Repeats the release steps of DetachFromVM, which covers an object destroyed without having been
// detached.
SynchronismObject::~SynchronismObject() {
    m_bReleased.store(true, std::memory_order_seq_cst);
    m_event.SetSignal();
    DrainWaiters();
}

// Polls once per millisecond. A waiter may need a whole 10 ms slice before it notices the release,
// so several rounds are normal. An EnterWait without its LeaveWait would keep this loop running
// for ever, and so would a call from a thread that is itself counted as a waiter.
void SynchronismObject::DrainWaiters() {
    while (m_nWaiters.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SynchronismObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    // The flag goes up before the event is set, so a waiter woken by the event finds it on its
    // next pass. The base class detaches only after the last waiter has gone.
    m_bReleased.store(true, std::memory_order_seq_cst);
    m_event.SetSignal();
    DrainWaiters();
    Object::DetachFromVM(pVM, pContext);
}

void SynchronismObject::SyncEvent() {
    if (m_nValue > 0) {
        m_event.SetSignal();
    } else {
        m_event.ResetSignal();
    }
}

int64_t SynchronismObject::GetValue() {
    SSystem::SCriticalSectionLock lock(m_cs);
    return m_nValue;
}

bool SynchronismObject::TryGetValue(int64_t& nValue) {
    // One atomic load without m_cs, so a thread holding that lock cannot delay the reader. The
    // value may have changed by the time it is used.
    nValue = m_nValue.load(std::memory_order_acquire);
    return true;
}

int SynchronismObject::Wait(Context* pContext, uint64_t nTimeout) {
    // All ones means no limit; the start time is then never used and the clock is not read.
    const bool bInfinite = nTimeout == ~uint64_t(0);
    const uint64_t nStart = bInfinite ? 0 : vslGetTickCount64();
    for (;;) {
        if (m_bReleased.load(std::memory_order_seq_cst)) {
            return VM_WAIT_TIMEOUT;  // released while waiting
        }
        if (!SyncContextRunning(pContext)) {
            return VM_WAIT_STOPPED;
        }
        {
            // Test and take happen under one hold of the lock, so two waiters cannot both take the
            // last count of a semaphore.
            SSystem::SCriticalSectionLock lock(m_cs);
            if (m_nValue > 0) {
                OnAcquire(pContext);
                return VM_WAIT_ACQUIRED;
            }
            // Resetting under the same lock as the test keeps a wake-up from being lost: whoever
            // raises the value next needs this lock too, and so sets the event after this reset.
            // The event set by a release is not under the lock and can be cleared here; the short
            // slice then bounds the delay until m_bReleased is seen.
            m_event.ResetSignal();
        }
        // With a time-out of 25 ms and waits that run their full length, the slices are 10, 10 and
        // 5, and the next pass returns VM_WAIT_TIMEOUT. With 0 the value is tested once and the
        // elapsed time of 0 already ends the wait.
        int64_t nSlice = 10;
        if (!bInfinite) {
            const int64_t nElapsed = int64_t(vslGetTickCount64() - nStart);
            if (nElapsed >= int64_t(nTimeout)) {
                return VM_WAIT_TIMEOUT;
            }
            const int64_t nRemaining = int64_t(nTimeout) - nElapsed;
            if (nRemaining < nSlice) {
                nSlice = nRemaining;
            }
        }
        // The result of this wait is ignored: signalled or timed out, the next pass tests the
        // flag, the context and the value again.
        m_event.Wait(nSlice);
    }
}

// Taking costs nothing by default. A signal event keeps this version, so one SetSignal lets every
// waiter through until ResetSignal.
void SynchronismObject::OnAcquire(Context*) {}

// The handle serves as the mutex owner's identity. Contexts without a thread object all yield 0
// and so count as the same caller.
uint32_t SynchronismObject::CallerHandle(Context* pContext) {
    if (pContext == nullptr || pContext->owner == nullptr) {
        return 0;
    }
    ThreadObject* pThread = vslDynamicCast<ThreadObject>(pContext->owner);
    return pThread != nullptr ? pThread->GetHandle() : 0;
}

int SynchronismObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    SSystem::SCriticalSectionLock lock(m_cs);
    return vcsWriteU64(pFile, uint64_t(m_nValue)) ? 0 : 1;
}

int SynchronismObject::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                     Context* pContext) {
    return SaveState(pFile, pVM, pContext);
}

int SynchronismObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    uint64_t n;
    if (!vcsReadU64(pFile, n)) {
        return 1;
    }
    // The file is read before the lock is taken, so slow input does not hold up waiters, and a
    // failed read leaves the value as it was. SyncEvent then wakes waiters if the loaded value is
    // above 0.
    SSystem::SCriticalSectionLock lock(m_cs);
    m_nValue = int64_t(n);
    SyncEvent();
    return 0;
}

int SynchronismObject::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                     Context* pContext) {
    return LoadState(pFile, pVM, pContext);
}

// ---------------------------------------------------------------------------
// SignalEventObject

SignalEventObject::SignalEventObject(bool bSignaled) {
    m_nValue = bSignaled ? 1 : 0;
    SyncEvent();
}

SignalEventObject::~SignalEventObject() = default;

void SignalEventObject::SetSignal() {
    SSystem::SCriticalSectionLock lock(m_cs);
    // Signals do not add up: setting twice still leaves 1, and a single reset clears it.
    m_nValue = 1;
    m_event.SetSignal();
}

void SignalEventObject::ResetSignal() {
    SSystem::SCriticalSectionLock lock(m_cs);
    m_nValue = 0;
    m_event.ResetSignal();
}

// ---------------------------------------------------------------------------
// SemaphoreObject

SemaphoreObject::SemaphoreObject(int64_t nInitial, int64_t nMaximum) : m_nMaximum(nMaximum) {
    // An initial 5 with a maximum of 3 starts at 3. An initial 0 makes the first wait block until
    // a Release.
    m_nValue = nInitial > nMaximum ? nMaximum : nInitial;
    SyncEvent();
}

SemaphoreObject::~SemaphoreObject() = default;

void SemaphoreObject::OnAcquire(Context*) {
    // Called by Wait with m_cs held. From 2 the count drops to 1 and the event stays set for the
    // next waiter; from 1 it drops to 0 and the event is reset.
    --m_nValue;
    if (m_nValue <= 0) {
        m_event.ResetSignal();
    }
}

void SemaphoreObject::Release() {
    SSystem::SCriticalSectionLock lock(m_cs);
    if (m_nValue < m_nMaximum) {
        ++m_nValue;
        // The event may wake several waiters for this one count. The first to get the lock takes
        // it; the others find 0, reset the event and wait on.
        SyncEvent();
    }
}

int64_t SemaphoreObject::GetMaximum() {
    SSystem::SCriticalSectionLock lock(m_cs);
    return m_nMaximum;
}

int SemaphoreObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                               Context* pContext) {
    // Held over both writes so that count and maximum belong to the same moment. The base method
    // enters m_cs again on this thread, so the lock must allow nested entry.
    SSystem::SCriticalSectionLock lock(m_cs);
    if (SynchronismObject::SaveState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    return vcsWriteU64(pFile, uint64_t(m_nMaximum)) ? 0 : 1;
}

int SemaphoreObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                               Context* pContext) {
    if (SynchronismObject::LoadState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    uint64_t n;
    if (!vcsReadU64(pFile, n)) {
        return 1;
    }
    SSystem::SCriticalSectionLock lock(m_cs);
    m_nMaximum = int64_t(n);
    return 0;
}

// ---------------------------------------------------------------------------
// MutexObject

MutexObject::MutexObject() {
    m_nValue = 1;
    SyncEvent();
}

MutexObject::~MutexObject() = default;

int MutexObject::Wait(Context* pContext, uint64_t nTimeout) {
    {
        SSystem::SCriticalSectionLock lock(m_cs);
        // The recursion test comes first because a free mutex has owner 0, which a caller without
        // a thread object would match. Re-entry must be handled here, since the value is 0 while
        // the mutex is held and the base loop would wait for its own caller.
        if (m_nRecursion != 0 && m_hOwner == CallerHandle(pContext)) {
            ++m_nRecursion;
            return VM_WAIT_ACQUIRED;
        }
    }
    return SynchronismObject::Wait(pContext, nTimeout);
}

void MutexObject::OnAcquire(Context* pContext) {
    m_hOwner = CallerHandle(pContext);
    m_nRecursion = 1;
    m_nValue = 0;
    m_event.ResetSignal();
}

void MutexObject::Release(Context* pContext) {
    SSystem::SCriticalSectionLock lock(m_cs);
    // After two waits by one thread the recursion is 2 and the value 0. The first Release leaves 1
    // and the mutex stays held; the second reaches 0, clears the owner, sets the value to 1 and
    // wakes the waiters.
    if (CallerHandle(pContext) != m_hOwner) {
        return;
    }
    if (m_nRecursion > 0) {
        --m_nRecursion;
    }
    if (m_nRecursion == 0) {
        m_hOwner = 0;
        m_nValue = 1;
        m_event.SetSignal();
    }
}

uint32_t MutexObject::GetOwner() {
    SSystem::SCriticalSectionLock lock(m_cs);
    return m_hOwner;
}

uint32_t MutexObject::GetRecursion() {
    SSystem::SCriticalSectionLock lock(m_cs);
    return m_nRecursion;
}

int MutexObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) {
    SSystem::SCriticalSectionLock lock(m_cs);
    if (SynchronismObject::SaveState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    return vcsWriteU32(pFile, m_hOwner) && vcsWriteU32(pFile, m_nRecursion) ? 0 : 1;
}

int MutexObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) {
    if (SynchronismObject::LoadState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    // Both fields go into locals first, so a short read changes neither, and they are then
    // replaced together under the lock.
    uint32_t hOwner;
    uint32_t nRecursion;
    if (!vcsReadU32(pFile, hOwner) || !vcsReadU32(pFile, nRecursion)) {
        return 1;
    }
    SSystem::SCriticalSectionLock lock(m_cs);
    m_hOwner = hOwner;
    m_nRecursion = nRecursion;
    return 0;
}

}  // namespace VCSMirel2

// ---------------------------------------------------------------------------
// Natives

using VCSMirel2::Context;
using VCSMirel2::MutexObject;
using VCSMirel2::SemaphoreObject;
using VCSMirel2::SignalEventObject;
using VCSMirel2::SynchronismObject;

const char16_t* vcs_nakedcall_SSystem_Synchronism_Value(Context* c, uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<SynchronismObject>();
    if (p == nullptr) {
        return u"invalid this pointer at Synchronism::Value";
    }
    VCSMirel2::vcsSetResultU64(c, uint64_t(p->GetValue()));
    return nullptr;
}

const char16_t* vcsInlineSynchronismValue(Context* c, uint64_t* a) {
    // The thread counts as running VM code here, so no object goes away
    // meanwhile; the lookup still takes the VM's lock, but only when it is
    // free at once.
    const uint32_t hObject = VCSMirel2::vcsSlotHandle(a[0]);
    VCSMirel2::VirtualMachine* pVM = c->vm;
    // TryLock stands last, so a declined call never leaves the VM's lock held.
    if (hObject == 0 || pVM == nullptr || !pVM->GetLock().TryLock()) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    SynchronismObject* p = nullptr;
    try {
        p = vslDynamicCast<SynchronismObject>(pVM->GetObject(hObject));
    } catch (...) {
        // A throwing lookup counts as not found, so the Unlock below is still reached.
        p = nullptr;
    }
    pVM->GetLock().Unlock();
    int64_t nValue;
    if (p == nullptr || !p->TryGetValue(nValue)) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;  // the native answers
    }
    VCSMirel2::vcsSetResultU64(c, uint64_t(nValue));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Synchronism_Wait(Context* c, uint64_t* a) {
    // The lookup and the waiter count under one hold of the VM's lock, so a
    // release either finds this waiter counted or this lookup finds nothing.
    SynchronismObject* p = nullptr;
    const uint32_t hObject = VCSMirel2::vcsSlotHandle(a[0]);
    if (hObject != 0 && c->vm != nullptr) {
        c->vm->Lock();
        p = vslDynamicCast<SynchronismObject>(c->vm->GetObject(hObject));
        if (p != nullptr) {
            p->EnterWait();
        }
        // The lock is dropped before the wait; otherwise other threads could not look up the
        // object to signal or release it.
        c->vm->Unlock();
    }
    if (p == nullptr) {
        return u"invalid this pointer at Synchronism::Wait";
    }
    // A virtual call, so a mutex handles re-entry by its owner before the common loop runs.
    const int n = p->Wait(c, a[1]);
    VCSMirel2::vcsSetResultInt(c, n);
    p->LeaveWait();  // the last touch: the object may go right after
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_SignalEvent_Create(Context* c, uint64_t* a) {
    const bool bSignaled = VCSMirel2::vcsSlotBool(a[0]);
    VCSMirel2::vcsCreateAndRegister(c, [bSignaled] { return new SignalEventObject(bSignaled); });
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_SignalEvent_SetSignal(Context* c, uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<SignalEventObject>();
    if (p == nullptr) {
        return u"invalid this pointer at SignalEvent::SetSignal";
    }
    p->SetSignal();
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_SignalEvent_ResetSignal(Context* c, uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<SignalEventObject>();
    if (p == nullptr) {
        return u"invalid this pointer at SignalEvent::ResetSignal";
    }
    p->ResetSignal();
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Semaphore_Create(Context* c, uint64_t* a) {
    const int64_t nInitial = int64_t(a[0]);
    const int64_t nMaximum = int64_t(a[1]);
    VCSMirel2::vcsCreateAndRegister(
        c, [nInitial, nMaximum] { return new SemaphoreObject(nInitial, nMaximum); });
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Semaphore_Release(Context* c, uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<SemaphoreObject>();
    if (p == nullptr) {
        return u"invalid this pointer at SSemaphore::Release";
    }
    p->Release();
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Mutex_Create(Context* c, uint64_t*) {
    VCSMirel2::vcsCreateAndRegister(c, [] { return new MutexObject(); });
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Mutex_Release(Context* c, uint64_t* a) {
    VCSMirel2::HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<MutexObject>();
    if (p == nullptr) {
        return u"invalid this pointer at Mutex::Release";
    }
    // The context is passed on because the mutex compares its thread handle with the owner.
    p->Release(c);
    return nullptr;
}

VCSMirel2::Object* vcs_new_object_SSystem_SignalEvent(Context*, uint32_t) {
    return new SignalEventObject(false);
}

// One count of at most one: the first wait succeeds and the next blocks until a Release.
VCSMirel2::Object* vcs_new_object_SSystem_Semaphore(Context*, uint32_t) {
    return new SemaphoreObject(1, 1);
}

VCSMirel2::Object* vcs_new_object_SSystem_Mutex(Context*, uint32_t) {
    return new MutexObject();
}
