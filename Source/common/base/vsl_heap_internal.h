// Read-only views of a block heap's inner state, for the heap's own tests,
// diagnostics and the library's records on the global heap. Not exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/vsl_heap.h"

namespace VSLHeapInternal {

struct SegmentInfo {
    const void* pAddress = nullptr;
    uint32_t nSize = 0;
    uint32_t nFreeBytes = 0;
    uint32_t nHeadPayload = 0;  // payload of the segment's first (head) block
    int32_t nLargestFreeHint = 0;
    // No free block but the head block is larger (ordinary segments).
    uint32_t nOtherFreeBound = 0;
    bool bDedicated = false;
    bool bEmpty = false;
    HVSLHEAP pParentHeap = nullptr;
    int32_t nRefCount = 0;
    uint32_t nGrowSize = 0;
};

// Counts the global heaps destroyed so far (by vslFreeGlobalHeap, or by
// vslHeapDestroy of the global heap). A block taken from the global heap is
// still there for as long as this count has not changed since.
uint32_t GlobalHeapGeneration();

// The segments of a heap in chain order (heap 0: the global heap, if any).
std::vector<SegmentInfo> Segments(HVSLHEAP hHeap);

// Walks every segment, block and free list and checks that they agree.
// Returns an empty text for a sound heap, else what is wrong and where.
std::string Check(HVSLHEAP hHeap);

// The blocks in use of a heap (null: the global heap, none when there is
// none), sorted by address.
std::vector<const void*> LiveBlocks(HVSLHEAP hHeap);

// Counts the blocks in use that are not in `except` (sorted by address) and
// writes the first nMaxLines of them to the debug output as vslHeapDump does.
size_t DumpBlocksExcept(HVSLHEAP hHeap, const std::vector<const void*>& except, int nMaxLines);

}  // namespace VSLHeapInternal
