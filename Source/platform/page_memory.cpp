#include "platform/page_memory.h"

#include <sys/mman.h>

#include <atomic>

namespace Platform {

namespace {
std::atomic<int> g_failures{0};
}

void* PageAllocate(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    int pending = g_failures.load(std::memory_order_relaxed);
    while (pending > 0) {
        if (g_failures.compare_exchange_weak(pending, pending - 1)) {
            return nullptr;
        }
    }
    size_t rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
    if (rounded < size) {
        return nullptr;
    }
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void PageFree(void* address, size_t size) {
    if (address == nullptr || size == 0) {
        return;
    }
    size_t rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
    munmap(address, rounded);
}

void SetPageAllocateFailures(int count) { g_failures.store(count); }

}  // namespace Platform
