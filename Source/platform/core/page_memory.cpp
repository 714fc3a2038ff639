#include "platform/core/page_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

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

namespace {

// True when the failure hook asks this request to fail.
bool SimulatedFailure() {
    int pending = g_failures.load(std::memory_order_relaxed);
    while (pending > 0) {
        if (g_failures.compare_exchange_weak(pending, pending - 1)) {
            return true;
        }
    }
    return false;
}

size_t RoundToPages(size_t size) {
    return (size + kPageSize - 1) & ~(kPageSize - 1);
}

// Ranges up to this size (a heap segment, a stack heap's chunk) are used at
// once and mostly whole: their pages are made present by the mapping itself,
// one system call instead of a fault per page.
constexpr size_t kPopulatedRange = size_t(128) << 10;

void* MapPages(size_t rounded, bool bPopulate = true) {
    const int flags =
        MAP_PRIVATE | MAP_ANONYMOUS | (bPopulate && rounded <= kPopulatedRange ? MAP_POPULATE : 0);
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
#if defined(QGX_LEAK_CHECKER)
    RegisterRoot(p, rounded);
#endif
    return p;
}

void UnmapPages(void* address, size_t rounded) {
#if defined(QGX_LEAK_CHECKER)
    UnregisterRoot(address, rounded);
#endif
    munmap(address, rounded);
}

// The cache of ranges given back for reuse. It has places for the segments
// of a large tree (a 2 MB XML document takes some 350 heap segments of
// 68 KiB) and for the document's decoded text, so that reading it again
// costs neither system calls nor page faults. Ranges are matched by exact size,
// most recently given back first; a range above kMaxCachedRange or the limit
// is unmapped at once, and one that would take the cache above the limit or
// kSlots ranges pushes out the oldest. While cached, a range is no root of the
// leak checker: what it still holds is dead.
constexpr size_t kSlots = 512;
constexpr size_t kMaxCachedRange = size_t(16) << 20;
constexpr size_t kDefaultCachedBytes = size_t(32) << 20;

struct CachedRange {
    void* pAddress;
    size_t nSize;
};

struct PageCache {
    std::mutex mutex;
    CachedRange ranges[kSlots];
    size_t nCount = 0;
    size_t nBytes = 0;
    size_t nLimit = kDefaultCachedBytes;
};

PageCache& Cache() {
    static auto* cache = [] {
        auto* made = new PageCache;  // never destroyed: usable during exit
        if (const char* text = getenv("QGX_PAGE_CACHE_MIB"); text != nullptr && *text != 0) {
            char* end = nullptr;
            unsigned long long mib = strtoull(text, &end, 10);
            if (end != nullptr && *end == 0 && mib <= (size_t(-1) >> 21)) {
                made->nLimit = size_t(mib) << 20;
            }
        }
        return made;
    }();
    return *cache;
}

void* TakeCached(size_t rounded) {
    PageCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (size_t i = cache.nCount; i-- > 0;) {
        if (cache.ranges[i].nSize == rounded) {
            void* p = cache.ranges[i].pAddress;
            for (size_t j = i + 1; j < cache.nCount; ++j) {
                cache.ranges[j - 1] = cache.ranges[j];
            }
            --cache.nCount;
            cache.nBytes -= rounded;
            return p;
        }
    }
    return nullptr;
}

// Keeps a range, making room by giving back the ranges given back longest ago
// (ranges of sizes no longer asked for must not fill the cache for good).
bool PutCached(void* address, size_t rounded) {
    if (rounded > kMaxCachedRange) {
        return false;
    }
    CachedRange evicted[kSlots];
    size_t nEvicted = 0;
    {
        PageCache& cache = Cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (rounded > cache.nLimit) {
            return false;
        }
        while (cache.nCount == kSlots || cache.nBytes + rounded > cache.nLimit) {
            evicted[nEvicted++] = cache.ranges[0];
            cache.nBytes -= cache.ranges[0].nSize;
            std::copy(cache.ranges + 1, cache.ranges + cache.nCount, cache.ranges);
            --cache.nCount;
        }
        cache.ranges[cache.nCount++] = CachedRange{address, rounded};
        cache.nBytes += rounded;
    }
    for (size_t i = 0; i < nEvicted; ++i) {
        munmap(evicted[i].pAddress, evicted[i].nSize);
    }
    return true;
}

}  // namespace

void* PageAllocate(size_t size) {
    if (size == 0 || SimulatedFailure()) {
        return nullptr;
    }
    size_t rounded = RoundToPages(size);
    if (rounded < size) {
        return nullptr;
    }
    return MapPages(rounded);
}

void* PageAllocateUntouched(size_t size) {
    if (size == 0 || SimulatedFailure()) {
        return nullptr;
    }
    size_t rounded = RoundToPages(size);
    if (rounded < size) {
        return nullptr;
    }
    return MapPages(rounded, false);
}

void PageFree(void* address, size_t size) {
    if (address == nullptr || size == 0) {
        return;
    }
    UnmapPages(address, RoundToPages(size));
}

void PageAdviseLarge(void* address, size_t size) {
    if (address != nullptr && size != 0) {
        madvise(address, RoundToPages(size), MADV_HUGEPAGE);
    }
}

void* PageAllocateReused(size_t size) {
    if (size == 0 || SimulatedFailure()) {
        return nullptr;
    }
    size_t rounded = RoundToPages(size);
    if (rounded < size) {
        return nullptr;
    }
    if (void* p = TakeCached(rounded)) {
#if defined(QGX_LEAK_CHECKER)
        RegisterRoot(p, rounded);
#endif
        return p;
    }
    void* p = MapPages(rounded);
    if (p == nullptr && PageCachedBytes() != 0) {
        // Cached ranges of other sizes may be what the system is missing.
        PageReleaseCache();
        p = MapPages(rounded);
    }
    return p;
}

void* PageTakeCached(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    size_t rounded = RoundToPages(size);
    if (rounded < size) {
        return nullptr;
    }
    void* p = TakeCached(rounded);
#if defined(QGX_LEAK_CHECKER)
    if (p != nullptr) {
        RegisterRoot(p, rounded);
    }
#endif
    return p;
}

void PageFreeForReuse(void* address, size_t size) {
    if (address == nullptr || size == 0) {
        return;
    }
    size_t rounded = RoundToPages(size);
#if defined(QGX_LEAK_CHECKER)
    UnregisterRoot(address, rounded);
#endif
    if (!PutCached(address, rounded)) {
        munmap(address, rounded);
    }
}

void PageReleaseCache() {
    CachedRange ranges[kSlots];
    size_t count;
    {
        PageCache& cache = Cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        count = cache.nCount;
        std::copy(cache.ranges, cache.ranges + count, ranges);
        cache.nCount = 0;
        cache.nBytes = 0;
    }
    for (size_t i = 0; i < count; ++i) {
        munmap(ranges[i].pAddress, ranges[i].nSize);
    }
}

size_t SetPageCacheLimit(size_t bytes) {
    size_t previous;
    {
        PageCache& cache = Cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        previous = cache.nLimit;
        cache.nLimit = bytes;
    }
    if (bytes < previous) {
        PageReleaseCache();
    }
    return previous;
}

size_t PageCachedBytes() {
    PageCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.nBytes;
}

void SetPageAllocateFailures(int count) {
    g_failures.store(count);
}

}  // namespace Platform

namespace Platform {

bool PageResizeInPlace(void* address, size_t oldSize, size_t newSize) {
    if (address == nullptr || oldSize == 0 || newSize == 0) {
        return false;
    }
    const size_t oldRounded = RoundToPages(oldSize);
    const size_t newRounded = RoundToPages(newSize);
    if (newRounded < newSize) {
        return false;
    }
    if (newRounded == oldRounded) {
        return true;
    }
    if (newRounded > oldRounded && SimulatedFailure()) {
        return false;
    }
    // Without MREMAP_MAYMOVE the range stays where it is or nothing happens.
    if (mremap(address, oldRounded, newRounded, 0) == MAP_FAILED) {
        return false;
    }
#if defined(QGX_LEAK_CHECKER)
    UnregisterRoot(address, oldRounded);
    RegisterRoot(address, newRounded);
#endif
    return true;
}

void* PageReserveAligned(size_t size, size_t alignment) {
    if (size == 0 || alignment < kPageSize || (alignment & (alignment - 1)) != 0) {
        return nullptr;
    }
    const size_t rounded = RoundToPages(size);
    const size_t reserved = rounded + alignment;
    if (rounded < size || reserved < rounded || SimulatedFailure()) {
        return nullptr;
    }
    void* base =
        mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    const uintptr_t baseAddress = reinterpret_cast<uintptr_t>(base);
    const uintptr_t start = (baseAddress + alignment - 1) & ~(uintptr_t(alignment) - 1);
    if (start != baseAddress) {
        munmap(base, start - baseAddress);
    }
    const uintptr_t end = start + rounded;
    if (end != baseAddress + reserved) {
        munmap(reinterpret_cast<void*>(end), baseAddress + reserved - end);
    }
    return reinterpret_cast<void*>(start);
}

bool PageMoveInto(void* address, size_t oldSize, void* target, size_t newSize) {
    if (address == nullptr || target == nullptr || oldSize == 0 || newSize == 0) {
        return false;
    }
    const size_t oldRounded = RoundToPages(oldSize);
    const size_t newRounded = RoundToPages(newSize);
    if (newRounded < newSize) {
        return false;
    }
    // The moved range replaces the reserved addresses it lands on.
    if (mremap(address, oldRounded, newRounded, MREMAP_MAYMOVE | MREMAP_FIXED, target) ==
        MAP_FAILED) {
        // The kernel may have taken the reserved addresses away before it
        // failed (a source it could not move whole): reserve them again at
        // once, so that freeing the reservation later cannot unmap what
        // another thread mapped there. Where they are still mapped (the
        // failure came first), they are still the reservation.
        void* again =
            mmap(target, newRounded, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (again != MAP_FAILED && again != target) {
            // An old kernel that takes the flag as a hint: not our range.
            munmap(again, newRounded);
        }
        return false;
    }
#if defined(QGX_LEAK_CHECKER)
    UnregisterRoot(address, oldRounded);
    RegisterRoot(target, newRounded);
#endif
    return true;
}

void PageHoldForReuse(void* address, size_t size) {
#if defined(QGX_LEAK_CHECKER)
    if (address != nullptr && size != 0) {
        UnregisterRoot(address, RoundToPages(size));
    }
#else
    static_cast<void>(address);
    static_cast<void>(size);
#endif
}

void PageResumeFromHold(void* address, size_t size) {
#if defined(QGX_LEAK_CHECKER)
    if (address != nullptr && size != 0) {
        RegisterRoot(address, RoundToPages(size));
    }
#else
    static_cast<void>(address);
    static_cast<void>(size);
#endif
}

}  // namespace Platform
