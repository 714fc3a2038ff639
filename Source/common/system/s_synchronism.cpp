/*
 * Puts waitable events and a recursive, depth-counting mutex over platform handles, and supplies
 * the two process-wide locks. A wait passes its platform result to FinishWait, which translates it
 * and, on success, runs the virtual OnSignaled on the waiting thread; the mutex does its
 * bookkeeping there. Create has to come before a wait, since a null handle makes Wait fail at
 * once. Signal value, owner and depth sit in plain fields reached through atomic references, while
 * the platform object alone decides who gets through.
 */
#include "common/system/s_synchronism.h"

#include <atomic>

#include "platform/core/debug_output.h"
#include "platform/thread/thread_local_slot.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SCriticalSection, "SSystem::SCriticalSection", VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SSynchronismInterface, "SSystem::SSynchronismInterface", VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SSynchronism, "SSystem::SSynchronism",
                      SSystem::SSynchronismInterface)
VSL_IMPLEMENT_DYNAMIC(SSystem::SSignalEvent, "SSystem::SSignalEvent", SSystem::SSynchronism)
VSL_IMPLEMENT_DYNAMIC(SSystem::SMutex, "SSystem::SMutex", SSystem::SSynchronism)

namespace SSystem {

namespace {

// Waits without limit poll in steps of this many milliseconds.
constexpr uint32_t kPaintPollMilliseconds = 10;

// A wait loads this pointer once and uses it until it ends, so a replaced pump must outlive the
// waits already running.
std::atomic<SWaitMessagePump*> g_pPump{nullptr};

template <class T>
T LoadRelaxed(const T& v) {
    // atomic_ref needs a non-const object, hence the cast. Relaxed order makes the read itself
    // atomic but orders no other memory around it.
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}
template <class T>
void StoreRelaxed(T& v, T x) {
    std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
}

bool Acquired(uint32_t nResult) {
    return nResult == Platform::kWaitObject0 || nResult == Platform::kWaitAbandoned0;
}

}  // namespace

// -------------------------------------------------------- SCriticalSection

bool SCriticalSection::IsLockedByCurrentThread() const {
    // Only the calling thread can enter or leave under its own id, so the answer cannot go stale
    // while it is being used.
    return m_cs.OwnerThreadId() == Platform::GetCurrentThreadId();
}

// ------------------------------------------------------------ SSynchronism

SSynchronism::~SSynchronism() {
    // A destructor does not dispatch to overrides in derived classes, so the qualified call names
    // the version that runs.
    SSynchronism::Close();
}

void SSynchronism::SetValue(uint32_t nValue) {
    StoreRelaxed(m_nSignalValue, nValue);
}

uint32_t SSynchronism::GetValue() const {
    return LoadRelaxed(m_nSignalValue);
}

bool SSynchronism::WasAbandoned() const {
    return LoadRelaxed(m_bAbandoned) != 0;
}

void SSynchronism::OnSignaled() {}

void SSynchronism::Close() {
    if (m_hObject != nullptr) {
        Platform::CloseHandle(m_hObject);
        // Clearing the handle makes a second Close, or the destructor after a Close, do nothing.
        m_hObject = nullptr;
    }
}

uint32_t SSynchronism::Value() {
    return GetValue();
}

uint32_t SSynchronism::FinishWait(uint32_t nResult) {
    if (nResult == Platform::kWaitTimeout) {
        return SWAIT_TIMEOUT;
    }
    if (!Acquired(nResult)) {
        return SWAIT_FAILED;
    }
    // A mutex whose owner ended without releasing it is now ours: it counts
    // as acquired (so the caller releases it), and the fact is reported.
    bool bAbandoned = nResult == Platform::kWaitAbandoned0;
    // Stored before OnSignaled runs, because the mutex reads it there to decide whether the old
    // depth still counts.
    StoreRelaxed(m_bAbandoned, static_cast<uint8_t>(bAbandoned));
    if (bAbandoned) {
        Platform::DebugOutputFormat(
            "%s: acquired after its owner thread ended without releasing it\n", GetClassName());
    }
    OnSignaled();
    return SWAIT_SIGNALED;
}

uint32_t SSynchronism::Wait(int64_t nTimeout) {
    Platform::Handle h = m_hObject;
    if (h == nullptr) {
        return SWAIT_FAILED;
    }
    if (nTimeout != -1 && nTimeout < 0x7FFFFFFF) {
        return FinishWait(Platform::WaitForSingleObject(h, static_cast<uint32_t>(nTimeout)));
    }
    // No limit. First a short poll.
    uint32_t nResult = Platform::WaitForSingleObject(h, kPaintPollMilliseconds);
    if (Acquired(nResult)) {
        return FinishWait(nResult);
    }
    void* pWindow = nullptr;
    SWaitMessagePump* pPump = g_pPump.load();
    if (pPump != nullptr) {
        // The global lock covers just the window lookup. It is released before the long wait and
        // before painting, so other threads can use the window list meanwhile.
        SCriticalSectionLock lock(g_csmutexGlobal);
        pWindow = pPump->FindWindowOfCurrentThread();
    }
    if (pWindow == nullptr) {
        return FinishWait(Platform::WaitForSingleObject(h, Platform::kInfinite));
    }
    for (;;) {
        // Each round waits up to 10 ms. A timeout leads to a paint and another round; success or
        // failure ends the loop through FinishWait.
        nResult = Platform::WaitForSingleObject(h, kPaintPollMilliseconds);
        if (nResult != Platform::kWaitTimeout) {
            return FinishWait(nResult);
        }
        pPump->DispatchPaint(pWindow);
    }
}

SWaitMessagePump* SetWaitMessagePump(SWaitMessagePump* pPump) {
    return g_pPump.exchange(pPump);
}

// ------------------------------------------------------------ SSignalEvent

int SSignalEvent::Create(bool bSignaled) {
    Close();
    m_hObject = Platform::CreateEvent(true, bSignaled);
    SetValue(bSignaled ? 1 : 0);
    return m_hObject != nullptr ? 0 : 1;
}

uint32_t SSignalEvent::Value() {
    if (m_hObject == nullptr) {
        return 0;
    }
    // With a zero timeout this asks without blocking, and because the event is manual-reset, the
    // probe does not use up the signal.
    return Platform::WaitForSingleObject(m_hObject, 0) == Platform::kWaitObject0 ? 1 : 0;
}

int SSignalEvent::SetSignal() {
    // The value first: a waiter that the signal wakes may destroy the event
    // at once, so the signal is the last use of this object.
    SetValue(1);
    return Platform::SetEvent(m_hObject) ? 1 : 0;
}

int SSignalEvent::ResetSignal() {
    int nResult = Platform::ResetEvent(m_hObject) ? 1 : 0;
    SetValue(0);
    return nResult;
}

// ------------------------------------------------------------------ SMutex

int SMutex::Create() {
    Close();
    m_hObject = Platform::CreateMutex(false);
    SetValue(1);
    SetOwner(0);
    std::atomic_ref<int32_t>(m_nLockCount).store(0);
    return m_hObject != nullptr ? 0 : 1;
}

void SMutex::SetOwner(uint32_t nThreadId) {
    StoreRelaxed(m_nOwnerThreadId, nThreadId);
}

uint32_t SMutex::GetOwnerThreadId() const {
    return LoadRelaxed(m_nOwnerThreadId);
}

int32_t SMutex::GetLockCount() const {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_nLockCount)).load();
}

// Runs while the mutex is held. A first acquisition brings the depth from 0 to 1 and a nested one
// from 1 to 2; after an abandoned owner it restarts at 1.
void SMutex::OnSignaled() {
    SetOwner(Platform::GetCurrentThreadId());
    if (WasAbandoned()) {
        // The levels of the thread that ended are gone with it.
        std::atomic_ref<int32_t>(m_nLockCount).store(0);
    }
    std::atomic_ref<int32_t>(m_nLockCount).fetch_add(1);
    SetValue(0);
}

void SMutex::Release() {
    uint32_t nOldValue = GetValue();
    // fetch_sub returns the old count, hence the extra -1: depth 2 becomes 1 and the value stays
    // 0, depth 1 becomes 0 and the value turns 1. This precedes ReleaseMutex because another
    // thread may acquire and write these fields right after it. If the platform refuses, both are
    // put back.
    if (std::atomic_ref<int32_t>(m_nLockCount).fetch_sub(1) - 1 == 0) {
        SetValue(1);
    }
    if (!Platform::ReleaseMutex(m_hObject)) {
        std::atomic_ref<int32_t>(m_nLockCount).fetch_add(1);
        SetValue(nOldValue);
    }
}

uint32_t SMutex::ReleaseAll() {
    // Release leaves the recorded owner in place, so a matching id does not prove possession; the
    // probe below settles it.
    if (m_hObject == nullptr || GetOwnerThreadId() != Platform::GetCurrentThreadId()) {
        return 0;
    }
    // The probe takes one more level when this thread holds the mutex.
    if (!Acquired(Platform::WaitForSingleObject(m_hObject, 0))) {
        return 0;
    }
    std::atomic_ref<int32_t> count(m_nLockCount);
    uint32_t n = static_cast<uint32_t>(count.load());
    for (uint32_t i = 0; i < n; ++i) {
        Platform::ReleaseMutex(m_hObject);
        count.fetch_sub(1);
    }
    // Gives up the probe's own level. At depth 3 the probe makes 4 platform levels, the loop
    // releases 3 and this the last, so the mutex stays ours until the count is down to 0. The
    // result 3 is what Reacquire needs.
    Platform::ReleaseMutex(m_hObject);
    return n;
}

int SMutex::Reacquire(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t nResult = Platform::WaitForSingleObject(m_hObject, Platform::kInfinite);
        if (!Acquired(nResult)) {
            return 1;
        }
        // Does the bookkeeping of FinishWait and OnSignaled by hand, without painting. The value
        // is not written, as ReleaseAll left it at "held".
        StoreRelaxed(m_bAbandoned, static_cast<uint8_t>(nResult == Platform::kWaitAbandoned0));
        SetOwner(Platform::GetCurrentThreadId());
        if (WasAbandoned()) {
            std::atomic_ref<int32_t>(m_nLockCount).store(0);
        }
        std::atomic_ref<int32_t>(m_nLockCount).fetch_add(1);
    }
    return 0;
}

// ------------------------------------------------------- process-wide locks

namespace {

// Made once, on first use, in static storage, and never destroyed: objects
// destroyed at exit may still take them.
SCriticalSection* GlobalCriticalSection() {
    alignas(SCriticalSection) static unsigned char s_storage[sizeof(SCriticalSection)];
    static SCriticalSection* const s_pcs = new (s_storage) SCriticalSection;
    return s_pcs;
}

SMutex* GlobalMutex() {
    alignas(SMutex) static unsigned char s_storage[sizeof(SMutex)];
    // Create runs inside the static's initialiser, so threads arriving at the same time wait until
    // the handle has been made.
    static SMutex* const s_pMutex = [] {
        auto* p = new (s_storage) SMutex;
        p->Create();
        return p;
    }();
    return s_pMutex;
}

}  // namespace

// Holds just a function address, fixed at compile time; the lock itself is built when first used.
constinit const SProcessGlobal<SCriticalSection> g_csmutexGlobal(&GlobalCriticalSection);
constinit const SProcessGlobal<SMutex> g_mutexGlobal(&GlobalMutex);

void InitializeSynchronization() {
    GlobalCriticalSection();
    GlobalMutex();
}

}  // namespace SSystem
