// Interlocked operations on plain 32-bit and pointer-sized words, for records
// whose layout holds a counter as an ordinary field.
#pragma once

#include <atomic>
#include <cstdint>

namespace Platform {

// Each returns the new value, like the classic interlocked calls.
inline int32_t InterlockedIncrement(int32_t* p) {
    return std::atomic_ref<int32_t>(*p).fetch_add(1, std::memory_order_acq_rel) + 1;
}
inline int32_t InterlockedDecrement(int32_t* p) {
    return std::atomic_ref<int32_t>(*p).fetch_sub(1, std::memory_order_acq_rel) - 1;
}
// Returns the previous value.
inline int32_t InterlockedExchange(int32_t* p, int32_t v) {
    return std::atomic_ref<int32_t>(*p).exchange(v, std::memory_order_acq_rel);
}
inline int32_t InterlockedExchangeAdd(int32_t* p, int32_t v) {
    return std::atomic_ref<int32_t>(*p).fetch_add(v, std::memory_order_acq_rel);
}
// Stores v when *p equals expected; returns the value found in *p.
inline int32_t InterlockedCompareExchange(int32_t* p, int32_t v, int32_t expected) {
    std::atomic_ref<int32_t>(*p).compare_exchange_strong(expected, v, std::memory_order_acq_rel);
    return expected;
}
template <class T>
inline T* InterlockedExchangePointer(T** p, T* v) {
    return std::atomic_ref<T*>(*p).exchange(v, std::memory_order_acq_rel);
}
template <class T>
inline T* InterlockedCompareExchangePointer(T** p, T* v, T* expected) {
    std::atomic_ref<T*>(*p).compare_exchange_strong(expected, v, std::memory_order_acq_rel);
    return expected;
}

// Tells the processor that the thread is waiting in a loop for another
// thread: the loop yields the core's resources and leaves memory alone for a
// moment (a few to some tens of nanoseconds, by processor).
inline void YieldProcessor() {
    __builtin_ia32_pause();
}

}  // namespace Platform
