/*
 * Maps thread-local slots directly onto pthread keys, with a mutex-guarded table of live keys so
 * that freeing an unknown or already freed index fails, and caches each thread's kernel id.
 */
#include "platform/thread/thread_local_slot.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/thread/critical_section.h"

namespace Platform {

namespace {
std::mutex g_tlsMutex;
std::vector<bool>& AllocatedKeys() {
    static std::vector<bool> keys;
    return keys;
}
}  // namespace

TlsIndex TlsAlloc() {
    pthread_key_t key;
    // No destructor is registered, so a value left in a slot at thread exit is not freed.
    if (pthread_key_create(&key, nullptr) != 0) {
        return kTlsOutOfIndexes;
    }
    std::lock_guard<std::mutex> lock(g_tlsMutex);
    auto& keys = AllocatedKeys();
    // Key 5 with a table of 3 entries grows it to 6.
    if (keys.size() <= key) {
        keys.resize(key + 1, false);
    }
    keys[key] = true;
    return static_cast<TlsIndex>(key);
}

bool TlsFree(TlsIndex index) {
    {
        std::lock_guard<std::mutex> lock(g_tlsMutex);
        auto& keys = AllocatedKeys();
        if (index >= keys.size() || !keys[index]) {
            return false;
        }
        // Cleared before the key is deleted: once deleted, pthread may hand the same key to a
        // concurrent TlsAlloc, whose mark a later clear would wipe out.
        keys[index] = false;
    }
    return pthread_key_delete(static_cast<pthread_key_t>(index)) == 0;
}

void* TlsGetValue(TlsIndex index) {
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

bool TlsSetValue(TlsIndex index, void* value) {
    return pthread_setspecific(static_cast<pthread_key_t>(index), value) == 0;
}

namespace Detail {
// 0 means not read yet, as no thread has the kernel id 0.
constinit thread_local uint32_t t_nThreadId = 0;

uint32_t LoadThreadId() {
    t_nThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_nThreadId;
}
}  // namespace Detail

uint32_t GetCurrentThreadId() {
    return Detail::CurrentThreadId();
}

}  // namespace Platform
