// Whole pages of memory from the system, committed read-write (never
// executable).
#pragma once

#include <cstddef>

namespace Platform {

constexpr size_t kPageSize = 4096;

// Returns zero-filled, page-aligned memory of at least size bytes, or null.
void* PageAllocate(size_t size);
// As PageAllocate, but the pages are left out until first touched, each on
// its own: for a large zeroed table of which only a few pages may ever be
// used. Given back with PageFree.
void* PageAllocateUntouched(size_t size);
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

namespace Platform {

// Ranges that their owner resizes, moves or keeps mapped for reuse (the large
// blocks of the system layer's heap). The pages keep their contents: nothing
// is copied, and a range kept for reuse is neither unmapped nor faulted in
// again.
//
// Grows or shrinks a range from PageAllocate where it lies; false (nothing
// changed) when the addresses after it are taken or the system refuses.
bool PageResizeInPlace(void* address, size_t oldSize, size_t newSize);
// Addresses without pages behind them (nothing is committed), aligned to
// alignment (a power of two of at least a page), for PageMoveInto; given
// back with PageFree when unused. Null when the system refuses.
void* PageReserveAligned(size_t size, size_t alignment);
// Moves a range from PageAllocate, with its pages, onto a range from
// PageReserveAligned of at least newSize bytes and sizes it to newSize (the
// pages beyond the old size read as zero); the old addresses are given back.
// False when the system refuses (a range that is not one mapping, say): the
// old range is unchanged, and the reserved one is to be given back.
bool PageMoveInto(void* address, size_t oldSize, void* target, size_t newSize);
// A range that its owner keeps mapped, unused, for a later block: what it
// holds is dead, so the leak checker stops scanning it until
// PageResumeFromHold. Both do nothing in builds without the leak checker.
void PageHoldForReuse(void* address, size_t size);
void PageResumeFromHold(void* address, size_t size);

}  // namespace Platform
