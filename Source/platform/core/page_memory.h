// Whole pages of memory from the system, committed read-write (never
// executable).
#pragma once

#include <cstddef>

namespace Platform {

constexpr size_t kPageSize = 4096;

// Returns zero-filled, page-aligned memory of at least size bytes, or null.
void* PageAllocate(size_t size);
// Gives back memory from PageAllocate; size must be the size asked for.
void PageFree(void* address, size_t size);

// Pages that are given back and asked for again often (the segments of the
// block heaps): a range given back here is kept in a small process-wide cache
// instead of being unmapped, up to a bound, and handed out again for a
// request of exactly the same size. Such a range comes back with whatever it
// held before, already mapped in, so it costs neither system calls nor page
// faults. Contents are undefined; everything else is as PageAllocate (the
// failure hook included). Ranges from here go back with PageFreeForReuse.
void* PageAllocateReused(size_t size);
void PageFreeForReuse(void* address, size_t size);
// A cached range of exactly that size (rounded up to pages), or null when
// the cache holds none: never asks the system.
void* PageTakeCached(size_t size);
// Gives every cached range back to the system.
void PageReleaseCache();
// Bytes held in the cache now.
size_t PageCachedBytes();
// Sets the most bytes the cache may hold and returns the previous figure. The
// default is 32 MiB, or QGX_PAGE_CACHE_MIB mebibytes when that environment
// variable is set; 0 turns the cache off, so that every range given back is
// unmapped at once (what a hunt for stray pointers into released memory
// wants). Lowering the figure gives back what is cached now.
size_t SetPageCacheLimit(size_t bytes);

// Asks the system to back a range from PageAllocate with large pages where
// it can (fewer address-translation misses for memory used all over); a
// hint only: the range behaves the same either way.
constexpr size_t kLargePageSize = 2 * 1024 * 1024;
void PageAdviseLarge(void* address, size_t size);

// Test hook: when set, PageAllocate fails while the counter is positive,
// lowering it at each failure (simulates the system refusing memory).
void SetPageAllocateFailures(int count);

}  // namespace Platform
