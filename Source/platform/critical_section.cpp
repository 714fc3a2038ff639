/*
 * Builds a recursive lock on a pthread mutex placed in the object's own bytes, with the owner's id
 * and depth kept beside it. Both change only while the mutex is held; the id is atomic because
 * other threads may read it.
 */
#include "platform/critical_section.h"

#include <pthread.h>

#include <atomic>
#include <new>

#include "platform/thread_local_slot.h"

namespace Platform {

static_assert(sizeof(pthread_mutex_t) <= 48, "critical section storage too small");
static_assert(alignof(pthread_mutex_t) <= alignof(void*), "critical section storage misaligned");

namespace {
pthread_mutex_t* Mutex(unsigned char* storage) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}
}  // namespace

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (m_storage) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(Mutex(m_storage)); }

void CriticalSection::Enter() {
    pthread_mutex_lock(Mutex(m_storage));
    std::atomic_ref<uint32_t>(m_owner).store(GetCurrentThreadId(), std::memory_order_relaxed);
    ++m_recursion;
}

bool CriticalSection::TryEnter() {
    if (pthread_mutex_trylock(Mutex(m_storage)) != 0) {
        return false;
    }
    std::atomic_ref<uint32_t>(m_owner).store(GetCurrentThreadId(), std::memory_order_relaxed);
    ++m_recursion;
    return true;
}

void CriticalSection::Leave() {
    // Done before the unlock, after which another thread may write these fields. After two Enters,
    // the first Leave lowers the depth to 1 and keeps the owner.
    if (--m_recursion == 0) {
        std::atomic_ref<uint32_t>(m_owner).store(0, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(Mutex(m_storage));
}

uint32_t CriticalSection::OwnerThreadId() const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(m_owner)).load(std::memory_order_relaxed);
}

int32_t CriticalSection::RecursionCount() const {
    // The depth is not atomic, so only its owner reads it.
    return OwnerThreadId() == GetCurrentThreadId() ? m_recursion : 0;
}

}  // namespace Platform
