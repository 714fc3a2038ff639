// Placeholder over malloc until the block heap lands; same interface.
#include "common/base/vsl_heap.h"

#include <cstdlib>
#include <cstring>

namespace {
struct Header {
    size_t size;
    size_t pad;
};
uint32_t g_globalFlags = 0;
PFN_VSL_HEAP_NO_MEMORY g_pfnNoMemory = nullptr;
}  // namespace

HVSLHEAP vslHeapCreate(uint32_t, uint32_t, uint32_t, HVSLHEAP) {
    return reinterpret_cast<HVSLHEAP>(std::calloc(1, 16));
}
void vslHeapDestroy(HVSLHEAP h) { std::free(h); }
void* vslHeapAllocate(HVSLHEAP, size_t n, uint32_t flags) {
    n = n == 0 ? 8 : (n + 7) & ~size_t(7);
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
    if (!h) return nullptr;
    h->size = n;
    if ((flags | g_globalFlags) & VSL_HEAP_ZERO_INIT) std::memset(h + 1, 0, n);
    return h + 1;
}
void vslHeapFree(HVSLHEAP, void* p, uint32_t) {
    if (p) std::free(static_cast<Header*>(p) - 1);
}
void* vslHeapReallocate(HVSLHEAP hh, void* p, size_t n, uint32_t flags) {
    if (!p) return vslHeapAllocate(hh, n, flags);
    void* q = vslHeapAllocate(hh, n, flags);
    if (!q) return nullptr;
    size_t old = (static_cast<Header*>(p) - 1)->size;
    std::memcpy(q, p, old < n ? old : n);
    vslHeapFree(hh, p, 0);
    return q;
}
intptr_t vslHeapGetLength(HVSLHEAP, const void* p) {
    return p ? static_cast<intptr_t>((static_cast<const Header*>(p) - 1)->size) : -1;
}
void vslHeapLock(HVSLHEAP) {}
void vslHeapUnlock(HVSLHEAP) {}
uint32_t vslHeapGetGlobalFlag() { return g_globalFlags; }
uint32_t vslHeapSetGlobalFlag(uint32_t f) { return g_globalFlags = f; }
PFN_VSL_HEAP_NO_MEMORY vslHeapHookNoMemory(PFN_VSL_HEAP_NO_MEMORY pfn) { return g_pfnNoMemory = pfn; }
void vslHeapDump(HVSLHEAP, int) {}
int vslVerifyHeapChain(HVSLHEAP) { return 0; }
HVSLHEAP vslGetGlobalHeap() { return nullptr; }
void vslFreeGlobalHeap() {}
HVSLSTACKHEAP vslStackHeapCreate(uint32_t, uint32_t, uint32_t) { return nullptr; }
void* vslStackHeapAllocate(HVSLSTACKHEAP, size_t) { return nullptr; }
void vslStackHeapLeave(HVSLSTACKHEAP, void*) {}
void vslStackHeapFree(HVSLSTACKHEAP) {}
void vslStackHeapDestroy(HVSLSTACKHEAP) {}
