// Object monitors: every script object can be entered by one execution
// context at a time, again and again by the same context, and waited on for
// notifications. The owner record and the waiter list of an object change
// only under SSystem::g_csmutexGlobal, which is never held while a thread
// waits; each blocked thread waits on an event of its own.
#include "common/script/od_monitor.h"

#include <atomic>

#include "common/script/od_context.h"
#include "common/script/od_exception.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODObject::Monitor, "Ondrel::ODObject::Monitor", SSystem::SSignalEvent)

namespace Ondrel {

namespace {

constexpr const char16_t* kNotOwner = u"オブジェクトモニタを所有していません";
constexpr const char16_t* kNegativeTimeout = u"タイムアウト時間が負数です";
constexpr const char16_t* kIllegalMonitorState = u"IllegalMonitorStateException";
constexpr const char16_t* kIllegalArgument = u"IllegalArgumentException";

// MonitorWait's results besides those of the wait itself.
constexpr int32_t kWaitRefused = 1;

// No limit, for SSynchronism::Wait and ODContext::WaitFor.
constexpr int64_t kNoLimit = -1;

// Waiting without owning the monitor: the message becomes the pending
// exception unless one is pending already.
void RaiseNotOwner(ODContext* pContext) {
    if (pContext->GetException() == nullptr) {
        pContext->SetException(pContext->NewException(kNotOwner, kIllegalMonitorState));
    }
}

}  // namespace

// ----------------------------------------------------------------- Monitor

ODObject::Monitor::Monitor(int32_t nKind) : m_nKind(nKind) {
    Create(false);
}

// -------------------------------------------------------------- monitors

// A node that was signalled is unlinked by the signalling thread while it
// holds the global lock, and SetSignal still touches the node after waking
// the waiter. So every waiter takes the global lock once after its wait
// (MonitorRemoveWaiter) before its node may end.
//
// The owner field changes under the global lock, with one exception: a free
// monitor is taken by a single compare-and-swap without the lock, so that an
// uncontended synchronized block costs one atomic operation to enter. That
// keeps the rest sound: only a holder frees the monitor, always under the
// lock and waking the queued nodes there, and a thread queues only under the
// lock after seeing the monitor held; an owner record is read (for its
// context) only under the lock, and its frame cannot end before its holder
// has left under the lock.

namespace {

using OwnerField = std::atomic_ref<ODObject::MonitorOwner*>;

// Takes a free monitor: true when the field was null and now holds the
// record.
bool TakeFree(ODObject::MonitorOwner*& rField, ODObject::MonitorOwner* pRecord) {
    ODObject::MonitorOwner* pFree = nullptr;
    return OwnerField(rField).compare_exchange_strong(pFree, pRecord, std::memory_order_acq_rel,
                                                      std::memory_order_acquire);
}

ODObject::MonitorOwner* LoadOwner(ODObject::MonitorOwner*& rField) {
    return OwnerField(rField).load(std::memory_order_acquire);
}

void StoreOwner(ODObject::MonitorOwner*& rField, ODObject::MonitorOwner* pRecord) {
    OwnerField(rField).store(pRecord, std::memory_order_release);
}

// Enters a free monitor with a new record: the record is filled only when
// the monitor looks free (so that a record already holding the monitor is
// never touched), and before it is published.
bool TakeFreeWithNewRecord(ODObject::MonitorOwner*& rField, ODObject::MonitorOwner* pRecord,
                           ODContext* pContext) {
    if (LoadOwner(rField) != nullptr) {
        return false;
    }
    pRecord->m_pOwner = pContext;
    pRecord->m_nCount = 1;
    return TakeFree(rField, pRecord);
}

}  // namespace

int32_t ODObject::MonitorEnter(MonitorOwner* pRecord, ODContext* pContext) {
    if (TakeFreeWithNewRecord(m_pMonitorOwner, pRecord, pContext)) {
        return 0;
    }
    SSystem::SCriticalSection& lock = *SSystem::g_csmutexGlobal;
    for (;;) {
        lock.Lock();
        if (TakeFreeWithNewRecord(m_pMonitorOwner, pRecord, pContext)) {
            lock.Unlock();
            return 0;
        }
        MonitorOwner* pOwner = LoadOwner(m_pMonitorOwner);
        if (pOwner == nullptr) {
            lock.Unlock();
            continue;  // taken and freed again meanwhile
        }
        if (pOwner->m_pOwner == pContext) {
            // Again by the holder: the first entry's record counts.
            ++pOwner->m_nCount;
            lock.Unlock();
            return 0;
        }
        lock.Unlock();

        // Held by another context: queue a node and sleep until the monitor
        // is freed, then compete again. The event is made outside the lock.
        Monitor node(Monitor::kindEnter);
        lock.Lock();
        pOwner = LoadOwner(m_pMonitorOwner);
        if (pOwner == nullptr || pOwner->m_pOwner == pContext) {
            lock.Unlock();
            continue;  // freed meanwhile
        }
        MonitorAddWaiter(&node);
        lock.Unlock();
        uint32_t nResult = node.Wait(kNoLimit);
        MonitorRemoveWaiter(&node);
        if (nResult != SSystem::SWAIT_SIGNALED) {
            return static_cast<int32_t>(nResult);
        }
    }
}

bool ODObject::MonitorLeave(ODContext* pContext) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    MonitorOwner* pRecord = LoadOwner(m_pMonitorOwner);
    if (pRecord == nullptr || pRecord->m_pOwner != pContext) {
        return false;
    }
    if (--pRecord->m_nCount > 0) {
        return false;
    }
    StoreOwner(m_pMonitorOwner, nullptr);
    if (m_pMonitorWaiters != nullptr) {
        MonitorNotifyAll(Monitor::kindEnter);
    }
    return true;
}

int32_t ODObject::MonitorWait(ODContext* pContext, int64_t nTimeout) {
    SSystem::SCriticalSection& lock = *SSystem::g_csmutexGlobal;
    lock.Lock();
    MonitorOwner* pRecord = LoadOwner(m_pMonitorOwner);
    if (pRecord == nullptr || pRecord->m_pOwner != pContext) {
        lock.Unlock();
        RaiseNotOwner(pContext);
        return kWaitRefused;
    }
    if (nTimeout < 0) {
        lock.Unlock();
        pContext->ThrowError(kNegativeTimeout, kIllegalArgument);
        return kWaitRefused;
    }
    lock.Unlock();

    // The owner record keeps the context and its depth while the monitor is
    // let go; the same record is put back afterwards. Only this context can
    // give the monitor up, so it is still ours when the lock is taken again.
    Monitor node(Monitor::kindNotify);
    lock.Lock();
    StoreOwner(m_pMonitorOwner, nullptr);
    MonitorNotifyAll(Monitor::kindEnter);
    MonitorAddWaiter(&node);
    lock.Unlock();

    const uint32_t nResult = pContext->WaitFor(&node, nTimeout == 0 ? kNoLimit : nTimeout);
    MonitorRemoveWaiter(&node);

    // Take the monitor back. These waits do not look at the abort request:
    // after an abort every abortable wait returns at once, and the loop
    // would spin until the other owner leaves.
    lock.Lock();
    while (!TakeFree(m_pMonitorOwner, pRecord)) {
        lock.Unlock();
        Monitor enter(Monitor::kindEnter);
        lock.Lock();
        if (TakeFree(m_pMonitorOwner, pRecord)) {
            break;
        }
        MonitorAddWaiter(&enter);
        lock.Unlock();
        enter.Wait(kNoLimit);
        MonitorRemoveWaiter(&enter);
        lock.Lock();
    }
    lock.Unlock();
    return static_cast<int32_t>(nResult);
}

void ODObject::MonitorNotify() {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    for (Monitor** ppLink = &m_pMonitorWaiters; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNext) {
        Monitor* pNode = *ppLink;
        if (pNode->m_nKind == Monitor::kindNotify) {
            *ppLink = pNode->m_pNext;
            pNode->m_pNext = nullptr;
            pNode->SetSignal();
            return;
        }
    }
}

void ODObject::MonitorNotifyAll(int32_t nKind) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    Monitor** ppLink = &m_pMonitorWaiters;
    while (*ppLink != nullptr) {
        Monitor* pNode = *ppLink;
        if (pNode->m_nKind == nKind) {
            *ppLink = pNode->m_pNext;
            pNode->m_pNext = nullptr;
            pNode->SetSignal();
        } else {
            ppLink = &pNode->m_pNext;
        }
    }
}

void ODObject::MonitorAddWaiter(Monitor* pNode) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    pNode->m_pNext = m_pMonitorWaiters;
    m_pMonitorWaiters = pNode;
}

void ODObject::MonitorRemoveWaiter(Monitor* pNode) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    for (Monitor** ppLink = &m_pMonitorWaiters; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNext) {
        if (*ppLink == pNode) {
            *ppLink = pNode->m_pNext;
            pNode->m_pNext = nullptr;
            return;
        }
    }
}

// -------------------------------------------------- the script methods

ODObject* ODMonitorWaitNative(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    int64_t nTimeout = 0;
    if (nArgCount > 0 && ppArgs != nullptr && ppArgs[0] != nullptr) {
        ODObject* pArg = ppArgs[0]->Dereference();
        int64_t nValue = 0;
        if (pArg != nullptr && pArg->GetInteger(nValue)) {
            nTimeout = nValue;
        }
    }
    if (pThis == nullptr) {
        RaiseNotOwner(pContext);
        return nullptr;
    }
    pThis->MonitorWait(pContext, nTimeout);
    return nullptr;
}

ODObject* ODMonitorNotifyNative(ODContext*, void*, ODObject* pThis, ODObject**, int32_t) {
    if (pThis != nullptr) {
        pThis->MonitorNotify();
    }
    return nullptr;
}

ODObject* ODMonitorNotifyAllNative(ODContext*, void*, ODObject* pThis, ODObject**, int32_t) {
    if (pThis != nullptr) {
        pThis->MonitorNotifyAll(ODObject::Monitor::kindNotify);
    }
    return nullptr;
}

}  // namespace Ondrel
