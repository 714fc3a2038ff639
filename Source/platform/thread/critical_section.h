// A recursive lock with the semantics of a Win32 critical section: the owner
// may enter again, and must leave as many times as it entered.
//
// Entering a free lock and leaving one that nobody waits for take one atomic
// operation each and stay inline; while the process has a single thread they
// take none (no other thread can see the lock word until a second thread is
// started, which orders everything before it). A lock held by another thread
// is watched for a short while before the thread sleeps on it in the kernel.
#pragma once

#include <atomic>
#include <cstdint>

namespace Platform {

namespace Detail {
// The calling thread's identifier once known (0 before the first request).
extern constinit thread_local uint32_t t_nThreadId;
uint32_t LoadThreadId();
inline uint32_t CurrentThreadId() {
    const uint32_t id = t_nThreadId;
    return id != 0 ? id : LoadThreadId();
}
// Nonzero while the process has a single thread; it turns zero before a
// second thread starts (from the run time's own word).
extern const char* const g_pSingleThreaded;
inline bool SingleThreaded() {
    return *g_pSingleThreaded != 0;
}
}  // namespace Detail

class CriticalSection {
public:
    CriticalSection() = default;
    ~CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() {
        const uint32_t self = Detail::CurrentThreadId();
        // Only the owner ever finds its own id here, so entering again takes
        // no atomic operation.
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_recursion;
            return;
        }
        if (Detail::SingleThreaded() && m_state.load(std::memory_order_acquire) == kFree) {
            m_state.store(kHeld, std::memory_order_relaxed);
            m_owner.store(self, std::memory_order_relaxed);
            m_recursion = 1;
            return;
        }
        uint32_t expected = kFree;
        if (m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            m_owner.store(self, std::memory_order_relaxed);
            m_recursion = 1;
            return;
        }
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_recursion;
            return;
        }
        EnterContended(self);
    }

    bool TryEnter() {
        const uint32_t self = Detail::CurrentThreadId();
        uint32_t expected = kFree;
        if (m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            m_owner.store(self, std::memory_order_relaxed);
            m_recursion = 1;
            return true;
        }
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_recursion;
            return true;
        }
        return false;
    }

    void Leave() {
        // Tested before it is written (not decremented in place), so that
        // the compiler does not merge it with a neighbouring counter of the
        // caller into one wide load, which would wait for the two narrow
        // stores of the entry to reach the cache.
        if (m_recursion != 1) {
            --m_recursion;
            return;
        }
        m_recursion = 0;
        m_owner.store(0, std::memory_order_relaxed);
        if (Detail::SingleThreaded() && m_state.load(std::memory_order_relaxed) == kHeld) {
            m_state.store(kFree, std::memory_order_release);
            return;
        }
        if (m_state.exchange(kFree, std::memory_order_release) == kWaited) {
            WakeOne();
        }
    }

    // Thread id of the owner (0 when free) and its recursion depth. Exact
    // only when read by the owner; other threads get a snapshot.
    uint32_t OwnerThreadId() const { return m_owner.load(std::memory_order_relaxed); }
    // True when a thread sleeps waiting for it (a snapshot).
    bool HasSleepingWaiters() const { return m_state.load(std::memory_order_relaxed) == kWaited; }
    int32_t RecursionCount() const {
        return OwnerThreadId() == Detail::CurrentThreadId() ? m_recursion : 0;
    }

private:
    // m_state: free, held, or held with (possibly) a thread asleep on it.
    enum : uint32_t { kFree = 0, kHeld = 1, kWaited = 2 };

    void EnterContended(uint32_t self);
    void WakeOne();

    std::atomic<uint32_t> m_state{kFree};
    std::atomic<uint32_t> m_owner{0};
    int32_t m_recursion = 0;  // touched by the owner only
};

// Enters on construction, leaves on destruction.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CriticalSectionLock() { m_cs.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& m_cs;
};

}  // namespace Platform
