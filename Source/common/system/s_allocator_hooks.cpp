/*
 * The three hooks start as plain function addresses, set before any constructor of a global object
 * runs, so such constructors can already allocate through them.
 */
#include "common/system/s_allocator_hooks.h"

#include "common/base/vsl_heap.h"

namespace {
void* GlobalHeapMalloc(size_t nBytes) {
    return vslHeapAllocate(nullptr, nBytes, 0);
}
void* GlobalHeapRealloc(void* pBlock, size_t nBytes) {
    return vslHeapReallocate(nullptr, pBlock, nBytes, 0);
}
void GlobalHeapFree(void* pBlock) {
    vslHeapFree(nullptr, pBlock, 0);
}
}  // namespace

void* (*vsl_stub_malloc)(size_t) = &GlobalHeapMalloc;
void* (*vsl_stub_relloc)(void*, size_t) = &GlobalHeapRealloc;
void (*vsl_stub_free)(void*) = &GlobalHeapFree;
