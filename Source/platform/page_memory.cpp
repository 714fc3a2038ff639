/*
 * Hands out and takes back anonymous private mappings in multiples of kPageSize. PageAllocate and
 * PageFree round the size in the same way, so the caller passes the same number to both. In builds
 * with a leak checker each mapping is also registered as a root region, and a mutex-guarded map
 * mirrors those registrations so that a partial free can be split correctly.
 */
#include "platform/page_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QGX_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QGX_LEAK_CHECKER 1
#endif
#endif
#if defined(QGX_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>

#include <map>
#include <mutex>
#endif

namespace Platform {

namespace {
std::atomic<int> g_failures{0};

#if defined(QGX_LEAK_CHECKER)
// Objects allocated elsewhere may be referenced only from our own heaps: the
// leak checker must scan these pages like any other heap memory. Callers may
// give back part of a mapping, so the registered ranges are tracked here and
// split as needed.
std::mutex g_rootMutex;
// Allocated once and never destroyed, so pages can still be freed while static objects are being
// torn down at exit.
std::map<uintptr_t, size_t>& RootRegions() {
    static auto* regions = new std::map<uintptr_t, size_t>;
    return *regions;
}

void RegisterRoot(void* p, size_t size) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    __lsan_register_root_region(p, size);
    RootRegions()[reinterpret_cast<uintptr_t>(p)] = size;
}

void UnregisterRoot(void* p, size_t size) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    auto& regions = RootRegions();
    uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    uintptr_t end = begin + size;
    // The region that covers begin may start before it, so the search steps back one from the
    // first region that starts later.
    auto it = regions.upper_bound(begin);
    if (it != regions.begin()) {
        --it;
    }
    while (it != regions.end() && it->first < end) {
        uintptr_t rBegin = it->first;
        uintptr_t rEnd = rBegin + it->second;
        if (rEnd <= begin) {
            ++it;
            continue;
        }
        // A registration is removed with exactly the start and size it was made with, so the whole
        // region goes and the parts outside the freed range are registered anew. Freeing 0x2000 to
        // 0x3000 of a region from 0x1000 to 0x5000 leaves 0x1000 to 0x2000 and 0x3000 to 0x5000.
        __lsan_unregister_root_region(reinterpret_cast<void*>(rBegin), it->second);
        it = regions.erase(it);
        if (rBegin < begin) {
            __lsan_register_root_region(reinterpret_cast<void*>(rBegin), begin - rBegin);
            regions[rBegin] = begin - rBegin;
        }
        if (rEnd > end) {
            __lsan_register_root_region(reinterpret_cast<void*>(end), rEnd - end);
            it = regions.emplace(end, rEnd - end).first;
            ++it;
        }
    }
}
#endif
}  // namespace

void* PageAllocate(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    int pending = g_failures.load(std::memory_order_relaxed);
    while (pending > 0) {
        // A failed exchange reloads pending, so threads racing here use up exactly as many
        // failures as were set.
        if (g_failures.compare_exchange_weak(pending, pending - 1)) {
            return nullptr;
        }
    }
    // Rounds up to whole pages: 1 gives 4096 and 4097 gives 8192. A size within a page of the
    // maximum wraps to a small number, which the next test catches.
    size_t rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
    if (rounded < size) {
        return nullptr;
    }
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
#if defined(QGX_LEAK_CHECKER)
    RegisterRoot(p, rounded);
#endif
    return p;
}

void PageFree(void* address, size_t size) {
    if (address == nullptr || size == 0) {
        return;
    }
    size_t rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
#if defined(QGX_LEAK_CHECKER)
    // Must come before munmap: afterwards the checker could scan unmapped memory, or another
    // thread could register the same address again.
    UnregisterRoot(address, rounded);
#endif
    munmap(address, rounded);
}

void SetPageAllocateFailures(int count) { g_failures.store(count); }

}  // namespace Platform
