// The block allocator behind the allocator hooks: first fit over boundary-
// tagged blocks inside arenas of whole pages, a dedicated arena for every
// large block, and a map from 64 KB address regions to arenas; each heap is
// guarded by its own critical section. The process-wide heap is made of a
// few such heaps over one map, with a per-thread cache of blocks in front of
// them for the hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class SHeapMemory : public VSLObject {
    VSL_DECLARE_DYNAMIC(SHeapMemory)
public:
    struct Arena;

    enum : uint32_t { ARENA_SMALL = 0, ARENA_LARGE = 1 };
    // Payloads are multiples of 16 bytes, at least 16, and 16-aligned.
    static constexpr size_t kGranule = 16;
    // Arena header and block header in front of the first payload.
    static constexpr size_t kArenaHeaderSize = 48;
    static constexpr size_t kBlockHeaderSize = 16;
    // A free block whose remainder after a request would be this or less is
    // handed out whole.
    static constexpr size_t kMaxUnsplitRemainder = 32;
    // Regions of the address map.
    static constexpr unsigned kRegionShift = 16;

    // nMaxSpareArenas: how many completely free small arenas are kept for
    // reuse instead of being given back (one by default). Heaps that split
    // one address map between them (pMapOwner: the heap whose map is used,
    // which must outlive them) each get their own number, kept in their
    // arenas, so that a block's heap can be found from the map.
    explicit SHeapMemory(uint32_t nMaxSpareArenas = 1, SHeapMemory* pMapOwner = nullptr,
                         uint32_t nHeapNumber = 0);
    ~SHeapMemory() override;
    SHeapMemory(const SHeapMemory&) = delete;
    SHeapMemory& operator=(const SHeapMemory&) = delete;

    // A payload of at least n bytes (at least 16). Null only when the
    // system gives no memory; then one diagnostic line is written.
    void* Allocate(size_t n);
    // A payload of at least n bytes starting with the old contents; p itself
    // when it already holds n bytes or can grow into a free neighbour.
    void* Reallocate(void* p, size_t n);
    // Releases the block of p. A block that is not allocated is ignored.
    void Free(void* p);
    // The arena whose block area holds p, or null.
    Arena* FindArena(const void* p) const;
    // The arena whose region holds p, or null: the same for every pointer
    // that a block of this heap can have, and one map read.
    Arena* FindRegionArena(const void* p) const {
        auto n = reinterpret_cast<uintptr_t>(p) >> kRegionShift;
        if (m_pppMap == nullptr || (n >> 32) != 0) {
            return nullptr;
        }
        Arena** ppLeaf = __atomic_load_n(&m_pppMap[n >> 16], __ATOMIC_ACQUIRE);
        return ppLeaf != nullptr ? __atomic_load_n(&ppLeaf[n & 0xFFFF], __ATOMIC_ACQUIRE) : nullptr;
    }

    // Pointers that no arena holds go back to the allocator that made them.
    void SetForeignAllocator(void* (*pfnRealloc)(void*, size_t), void (*pfnFree)(void*));

    // Several blocks of n bytes at once, under one lock (front caches).
    // Returns how many were made.
    uint32_t AllocateBatch(size_t n, void** ppBlocks, uint32_t nCount);
    // Frees blocks under one lock; each is a block of this heap.
    void FreeBatch(void* const* ppBlocks, uint32_t nCount);

    // Facts about the heap and its blocks.
    size_t GetPageSize() const { return m_nPageSize; }
    size_t GetSmallArenaSize() const { return m_nSmallArenaSize; }
    // Requests above this get an arena of their own.
    size_t GetLargeRequestLimit() const { return m_nSmallArenaSize - 80; }
    // Payload size of an allocated block of this heap (0 otherwise).
    size_t GetBlockSize(const void* p) const;
    uint32_t GetArenaCount(uint32_t nKind) const;
    bool HasSpareArena() const;
    uint32_t GetSpareArenaCount() const;
    static uint32_t GetArenaKind(const Arena* pArena);
    // The number of the heap that made the arena (see the constructor).
    static uint32_t GetArenaHeapNumber(const Arena* pArena);
    uint32_t GetHeapNumber() const { return m_nHeapNumber; }
    static size_t GetArenaRegionSize(const Arena* pArena);
    static const void* GetArenaRegion(const Arena* pArena);
    // Walks every arena and checks headers, links and free lists.
    bool Verify() const;

    // Freed large blocks: the arena of a large block, once the block is
    // freed, waits mapped in for a later large block that it holds with at
    // most a quarter to spare (the smallest such arena, the one freed last
    // among equals), so that blocks made and freed again and again cost
    // neither page faults nor unmapping (which stops every thread of the
    // process for a flush of address translations). The cache is shared by
    // heaps over one map and bounded: at most kLargeCacheSlots arenas and
    // the limit in bytes, those freed longest ago given back first; an
    // arena above the limit is given back at once. The limit is
    // kDefaultLargeCacheBytes, or QGX_LARGE_BLOCK_CACHE_MIB mebibytes when
    // that environment variable is set; QGX_PAGE_CACHE_MIB=0 (the hunt for
    // stray pointers into released memory) turns it off as well.
    static constexpr uint32_t kLargeCacheSlots = 4096;
    static constexpr size_t kDefaultLargeCacheBytes = size_t(256) << 20;
    // Sets the limit (0 turns the cache off) and returns the previous one;
    // lowering it gives back what no longer fits.
    size_t SetLargeCacheLimit(size_t nBytes);
    size_t GetLargeCacheLimit() const;
    // Bytes of the arenas waiting now, and how many there are.
    size_t GetLargeCacheBytes() const;
    uint32_t GetLargeCacheCount() const;
    // Gives every waiting arena back to the system.
    void ReleaseLargeCache() { SetLargeCacheLimit(SetLargeCacheLimit(0)); }

private:
    Arena* NewArena(size_t nRegionSize, uint32_t nKind);
    void ReleaseArena(Arena* pArena);
    bool Register(Arena* pArena);
    void Unregister(Arena* pArena);
    // The same for nRegionSize bytes from pArena, whatever its header says.
    bool RegisterRange(Arena* pArena, size_t nRegionSize);
    void UnregisterRange(Arena* pArena, size_t nRegionSize);
    void SetMapEntry(uintptr_t nRegion, Arena* pArena);
    void PushArena(Arena*& pHead, Arena* pArena);
    void UnlinkArena(Arena*& pHead, Arena* pArena);
    void LinkSmall(Arena* pArena);
    void UnlinkSmall(Arena* pArena);
    void* AllocateLocked(size_t n);
    void* AllocateLarge(size_t n);
    // The cache of freed large blocks (m_pCacheOwner's).
    Arena* TakeCachedLarge(size_t nRegionSize);
    bool CacheLarge(Arena* pArena);
    // Gives back the arena freed longest ago (under the cache's lock).
    void EvictOldestLarge();
    // Grows the large block of p in place or moves it with its pages; null
    // (the block unchanged) when neither can be done.
    void* GrowLarge(Arena* pArena, void* p, size_t n);
    void FreeLocked(Arena* pArena, void* p);
    void ForeignFree(void* p);
    void OutOfMemory(size_t n);

    SCriticalSection m_lock;
    size_t m_nPageSize;
    size_t m_nSmallArenaSize;
    // Small arenas with free space, by the size of their largest free block
    // (bucket b: from 2^b up to 2^(b+1); bucket 0: none that holds 16 bytes),
    // most recently freed into first.
    static constexpr uint32_t kSmallBuckets = 17;
    Arena* m_apSmallArenas[kSmallBuckets] = {};
    Arena* m_pLargeArenas = nullptr;
    Arena* m_pSpareArenas = nullptr;  // linked through their next links
    uint32_t m_nSpareArenas = 0;
    uint32_t m_nMaxSpareArenas;
    // Two-level map of 64 KB regions: 65,536 leaves of 65,536 entries cover
    // 48-bit addresses; leaves are made when first needed.
    Arena*** m_pppMap = nullptr;
    // Small arenas not yet used in the last chunk taken from the system (at
    // least kArenasPerChunk, and a whole large page).
    static constexpr uint32_t kArenasPerChunk = 16;
    uint8_t* m_pChunkNext = nullptr;
    uint32_t m_nChunkSlotsLeft = 0;
    bool m_bOwnsMap = true;
    uint32_t m_nHeapNumber;
    void* (*m_pfnForeignRealloc)(void*, size_t) = nullptr;
    void (*m_pfnForeignFree)(void*) = nullptr;
    // The heap whose cache of freed large blocks this one uses (itself or
    // the map owner); only the owner's fields below are used.
    struct LargeCache;
    SHeapMemory* m_pCacheOwner;
    SCriticalSection m_largeCacheLock;
    LargeCache* m_pLargeCache = nullptr;  // made on first use
    size_t m_nLargeCachedBytes = 0;
    size_t m_nLargeCacheLimit = 0;
};

// Installs the process-wide heap into the allocator hooks (once; later calls
// do nothing). Blocks made before by the earlier hooks stay valid: the heap
// hands them back to that allocator.
QGX_EXPORT void InitializeHeapMemory();
// Takes the allocator hooks that the host program provides: for each of the
// names "vsl_stub_malloc", "vsl_stub_relloc" and "vsl_stub_free" that
// pfnFind finds (null: the program's own exports), the hook takes the value
// stored in the variable found, so that every module of the process uses
// the host's allocator. InitializeHeapMemory does this once the heap is in.
QGX_EXPORT void AdoptProgramAllocatorHooks(void* (*pfnFind)(const char* pszName) = nullptr);
// The process-wide heap, or null before InitializeHeapMemory. It is split
// into a few heaps over one address map, each under its own lock, so that
// threads rarely wait for each other; threads take turns among them.
QGX_EXPORT SHeapMemory* GetProcessHeapMemory(uint32_t nPart = 0);
QGX_EXPORT uint32_t GetProcessHeapMemoryPartCount();

}  // namespace SSystem
