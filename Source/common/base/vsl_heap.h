// Block heaps and stack heaps: the library's own allocators. Heap 0 (null)
// is the global heap, made on first use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/qgx_export.h"

struct VSLHeapSegment;
struct VSLStackHeapChunk;
using HVSLHEAP = VSLHeapSegment*;
using HVSLSTACKHEAP = VSLStackHeapChunk*;

// Heap flags: at creation, per call, and in the process-wide flags word.
enum : uint32_t {
    VSL_HEAP_ZERO_INIT = 1,        // zero-fill every allocated block
    VSL_HEAP_NO_LOCK = 2,          // one thread only: no critical section
    VSL_HEAP_NULL_ON_FAILURE = 4,  // return null when memory runs out, ask nobody
};

// Answer of the out-of-memory callback that asks for a retry (0 does too).
enum : int { VSL_HEAP_RETRY = 6 };

using PFN_VSL_HEAP_NO_MEMORY = int (*)(int nAttempt);

extern "C" {

QGX_EXPORT HVSLHEAP vslHeapCreate(uint32_t nInitSize, uint32_t nGrowSize, uint32_t nFlags,
                                  HVSLHEAP hParent);
QGX_EXPORT void vslHeapDestroy(HVSLHEAP hHeap);
QGX_EXPORT void* vslHeapAllocate(HVSLHEAP hHeap, size_t nBytes, uint32_t nFlags);
// An address that is not a block in use of the heap is ignored: null, one
// not 8-byte aligned, or one whose header word lacks the block mark (an
// arena places its objects after a zero word, so that deleting one frees
// nothing).
QGX_EXPORT void vslHeapFree(HVSLHEAP hHeap, void* pBlock, uint32_t nFlags);
QGX_EXPORT void* vslHeapReallocate(HVSLHEAP hHeap, void* pBlock, size_t nBytes, uint32_t nFlags);
// The payload size of a block, or -1 for an address that is not a block in use.
QGX_EXPORT intptr_t vslHeapGetLength(HVSLHEAP hHeap, const void* pBlock);
QGX_EXPORT void vslHeapLock(HVSLHEAP hHeap);
QGX_EXPORT void vslHeapUnlock(HVSLHEAP hHeap);
QGX_EXPORT uint32_t vslHeapGetGlobalFlag();
QGX_EXPORT uint32_t vslHeapSetGlobalFlag(uint32_t nFlags);
QGX_EXPORT PFN_VSL_HEAP_NO_MEMORY vslHeapHookNoMemory(PFN_VSL_HEAP_NO_MEMORY pfnCallback);
QGX_EXPORT void vslHeapDump(HVSLHEAP hHeap, int nMaxLines);
// 0 when the segment chain is sound, 1 when it is not.
QGX_EXPORT int vslVerifyHeapChain(HVSLHEAP hHeap);
QGX_EXPORT HVSLHEAP vslGetGlobalHeap();
QGX_EXPORT void vslFreeGlobalHeap();

// Blocks aligned beyond 8 bytes (a power of two up to 4,096), for classes
// that need it: the block's start is moved up to the alignment. Such a block
// is freed with vslHeapFreeAligned only.
QGX_EXPORT void* vslHeapAllocateAligned(HVSLHEAP hHeap, size_t nBytes, size_t nAlign,
                                        uint32_t nFlags);
QGX_EXPORT void vslHeapFreeAligned(HVSLHEAP hHeap, void* pBlock, uint32_t nFlags);

QGX_EXPORT HVSLSTACKHEAP vslStackHeapCreate(uint32_t nInitSize, uint32_t nGrowSize,
                                            uint32_t nReserved);
QGX_EXPORT void* vslStackHeapAllocate(HVSLSTACKHEAP hHeap, size_t nBytes);
QGX_EXPORT void vslStackHeapLeave(HVSLSTACKHEAP hHeap, void* pAddress);
QGX_EXPORT void vslStackHeapFree(HVSLSTACKHEAP hHeap);
QGX_EXPORT void vslStackHeapDestroy(HVSLSTACKHEAP hHeap);
// Like vslStackHeapFree, but the chunks stay mapped for the allocations that
// follow: a heap refilled with the same sizes (a frame's) maps and faults in
// no pages again. A kept chunk too small for a later request is given back.
QGX_EXPORT void vslStackHeapReset(HVSLSTACKHEAP hHeap);

}  // extern "C"
