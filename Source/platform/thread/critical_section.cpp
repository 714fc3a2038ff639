#include "platform/thread/critical_section.h"

#include <linux/futex.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

namespace {

// Rounds of watching a held lock before sleeping: about as long as a short
// hold of a heap or list lock by another thread.
constexpr int kSpinCount = 100;

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace

namespace Detail {
const char* const g_pSingleThreaded = &__libc_single_threaded;
}  // namespace Detail

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the lock word must be a plain 32-bit word for the kernel");

void CriticalSection::EnterContended(uint32_t self) {
    // Watch the word with growing pauses, so that the threads that wait do
    // not all rush at the line each time it is let go.
    int pauses = 1;
    for (int spin = 0; spin < kSpinCount; spin += pauses, pauses = pauses < 64 ? pauses * 2 : 64) {
        for (int i = 0; i < pauses; ++i) {
            __builtin_ia32_pause();
        }
        uint32_t expected = kFree;
        if (m_state.load(std::memory_order_relaxed) == kFree &&
            m_state.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            m_owner.store(self, std::memory_order_relaxed);
            m_recursion = 1;
            return;
        }
    }
    // Mark the lock as waited for, and sleep while someone else holds it. A
    // thread that got it this way leaves it marked: at worst one wake-up too
    // many when it leaves.
    while (m_state.exchange(kWaited, std::memory_order_acquire) != kFree) {
        FutexWait(&m_state, kWaited);
    }
    m_owner.store(self, std::memory_order_relaxed);
    m_recursion = 1;
}

void CriticalSection::WakeOne() {
    FutexWakeOne(&m_state);
}

}  // namespace Platform
