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

// Test hook: when set, PageAllocate fails while the counter is positive,
// lowering it at each failure (simulates the system refusing memory).
void SetPageAllocateFailures(int count);

}  // namespace Platform
