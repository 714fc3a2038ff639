#include "common/system/s_heap_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <mutex>
#include <new>
#include <vector>

#include "common/system/s_allocator_hooks.h"
#include "platform/core/address_sanitizer.h"
#include "platform/core/cpu.h"
#include "platform/core/debug_output.h"
#include "platform/core/page_memory.h"
#include "platform/core/program_export.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SHeapMemory, "SSystem::SHeapMemory", VSLObject)

namespace SSystem {

namespace {

// Block header word: flags in the top bits, the payload size in 16-byte
// units below. The second word is the payload size of the block before.
constexpr uint64_t kFree = 1ull << 63;
constexpr uint64_t kLast = 1ull << 62;
constexpr uint64_t kFirst = 1ull << 61;
constexpr uint64_t kMark = 1ull << 60;
constexpr uint64_t kCached = 1ull << 59;      // allocated, parked in a thread cache
constexpr uint64_t kLargeBlock = 1ull << 58;  // the block of a large arena
constexpr uint64_t kFlagMask = kFree | kLast | kFirst | kMark | kCached | kLargeBlock;
constexpr uint64_t kUnitsMask = kLargeBlock - 1;

constexpr size_t kUnit = SHeapMemory::kGranule;
constexpr size_t kRegionSize = size_t(1) << SHeapMemory::kRegionShift;
constexpr size_t kMapEntries = 65536;

struct Header {
    uint64_t m_nWord;
    uint64_t m_nBackUnits;
};
static_assert(sizeof(Header) == SHeapMemory::kBlockHeaderSize);

// Links of a free block, in its payload.
struct FreeLinks {
    uint8_t* m_pPrev;
    uint8_t* m_pNext;
};

// Header words are read by the thread that parks a block in its cache and
// by the lock holder looking at neighbours, so they are accessed atomically
// (plain moves on this processor).
inline uint64_t LoadWord(const Header* h) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(h->m_nWord))
        .load(std::memory_order_relaxed);
}
inline void StoreWord(Header* h, uint64_t w) {
    std::atomic_ref<uint64_t>(h->m_nWord).store(w, std::memory_order_relaxed);
}
inline Header* HeaderOf(const void* pPayload) {
    return reinterpret_cast<Header*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(pPayload)) -
                                     sizeof(Header));
}
inline uint8_t* PayloadOf(Header* h) {
    return reinterpret_cast<uint8_t*>(h) + sizeof(Header);
}
inline uint64_t Units(uint64_t w) {
    return w & kUnitsMask;
}
inline bool IsAllocated(uint64_t w) {
    return (w & (kFree | kMark)) == kMark;
}
inline Header* NextHeader(Header* h, uint64_t w) {
    return reinterpret_cast<Header*>(PayloadOf(h) + Units(w) * kUnit);
}
inline Header* PrevHeader(Header* h) {
    return reinterpret_cast<Header*>(reinterpret_cast<uint8_t*>(h) - sizeof(Header) -
                                     h->m_nBackUnits * kUnit);
}
inline FreeLinks* LinksOf(uint8_t* pPayload) {
    return reinterpret_cast<FreeLinks*>(pPayload);
}
inline uint64_t UnitsFor(size_t n) {
    return n <= kUnit ? 1 : (n + kUnit - 1) / kUnit;
}

}  // namespace

// The first 48 bytes of every arena's region.
struct SHeapMemory::Arena {
    uint64_t m_nAreaSize;  // bytes of the block area
    uint8_t* m_pFreeHead;  // payload of the first free block
    Arena* m_pPrev;
    Arena* m_pNext;
    uint64_t m_nRegionAndKind;  // region size (a page multiple) | kind
    uint64_t m_nMaxFreeHint;    // no free payload in the arena is larger

    uint8_t* Area() { return reinterpret_cast<uint8_t*>(this) + kArenaHeaderSize; }
    // The word is read without the owner's lock (a block freed from another
    // thread asks which heap owns its arena) while the owner may be changing
    // the bucket bits beside it, so it is read and written as one atomic word.
    uint64_t RegionAndKind() const {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(m_nRegionAndKind))
            .load(std::memory_order_relaxed);
    }
    size_t RegionSize() const { return RegionAndKind() & ~uint64_t(0xFFF); }
    // The bucket a small arena is linked into sits in bits 1-5.
    uint32_t Bucket() const { return static_cast<uint32_t>((RegionAndKind() >> 1) & 31); }
    // The number of the heap that owns it sits in bits 6-11.
    uint32_t HeapNumber() const { return static_cast<uint32_t>((RegionAndKind() >> 6) & 63); }
    void SetBucket(uint32_t b) {
        std::atomic_ref<uint64_t>(m_nRegionAndKind)
            .store((RegionAndKind() & ~uint64_t(31 << 1)) | (b << 1), std::memory_order_relaxed);
    }
    uint32_t Kind() const { return static_cast<uint32_t>(RegionAndKind() & 1); }
    bool Holds(const void* p) const {
        auto* q = static_cast<const uint8_t*>(p);
        auto* pArea = reinterpret_cast<const uint8_t*>(this) + kArenaHeaderSize;
        return q >= pArea && q < pArea + m_nAreaSize;
    }
};
static_assert(sizeof(SHeapMemory::Arena) == SHeapMemory::kArenaHeaderSize);

// Arenas waiting for reuse, by size and, among equal sizes, by the order
// they came in (a stamp that only grows).
struct SHeapMemory::LargeCache {
    struct Entry {
        size_t m_nSize;
        uint64_t m_nStamp;
        Arena* m_pArena;
    };
    Entry m_aEntries[kLargeCacheSlots];
    uint32_t m_nCount;
    uint64_t m_nNextStamp;

    // The first entry of at least nSize bytes (m_nCount when none).
    uint32_t LowerBound(size_t nSize) const {
        return static_cast<uint32_t>(
            std::lower_bound(m_aEntries, m_aEntries + m_nCount, nSize,
                             [](const Entry& e, size_t n) { return e.m_nSize < n; }) -
            m_aEntries);
    }
    uint32_t UpperBound(size_t nSize) const {
        return static_cast<uint32_t>(
            std::upper_bound(m_aEntries, m_aEntries + m_nCount, nSize,
                             [](size_t n, const Entry& e) { return n < e.m_nSize; }) -
            m_aEntries);
    }
    Entry Remove(uint32_t i) {
        const Entry e = m_aEntries[i];
        std::copy(m_aEntries + i + 1, m_aEntries + m_nCount, m_aEntries + i);
        --m_nCount;
        return e;
    }
};

namespace {

using Arena = SHeapMemory::Arena;

void PushFree(Arena* a, Header* h) {
    uint8_t* p = PayloadOf(h);
    FreeLinks* l = LinksOf(p);
    l->m_pPrev = nullptr;
    l->m_pNext = a->m_pFreeHead;
    if (a->m_pFreeHead != nullptr) {
        LinksOf(a->m_pFreeHead)->m_pPrev = p;
    }
    a->m_pFreeHead = p;
}

void UnlinkFree(Arena* a, Header* h) {
    FreeLinks* l = LinksOf(PayloadOf(h));
    if (l->m_pPrev != nullptr) {
        LinksOf(l->m_pPrev)->m_pNext = l->m_pNext;
    } else {
        a->m_pFreeHead = l->m_pNext;
    }
    if (l->m_pNext != nullptr) {
        LinksOf(l->m_pNext)->m_pPrev = l->m_pPrev;
    }
}

void InitArena(Arena* a, size_t nRegion, uint32_t nKind, uint32_t nHeapNumber) {
    a->m_nAreaSize = (nRegion - SHeapMemory::kArenaHeaderSize) & ~uint64_t(kUnit - 1);
    a->m_pFreeHead = nullptr;
    a->m_pPrev = nullptr;
    a->m_pNext = nullptr;
    a->m_nRegionAndKind = nRegion | nKind | (uint64_t(nHeapNumber & 63) << 6);
    auto* h = reinterpret_cast<Header*>(a->Area());
    uint64_t nUnits = (a->m_nAreaSize - sizeof(Header)) / kUnit;
    StoreWord(h, kFree | kFirst | kLast | kMark | nUnits);
    h->m_nBackUnits = 0;
    PushFree(a, h);
    a->m_nMaxFreeHint = nUnits * kUnit;
}

// First fit of n bytes in one arena: carved from the high end of the first
// free block that holds it. Null when nothing fits.
uint8_t* FirstFit(Arena* a, size_t n) {
    if (a->m_nMaxFreeHint < n) {
        return nullptr;
    }
    const uint64_t c = UnitsFor(n);
    uint64_t nLargest = 0;
    for (uint8_t* p = a->m_pFreeHead; p != nullptr; p = LinksOf(p)->m_pNext) {
        Header* h = HeaderOf(p);
        uint64_t w = LoadWord(h);
        uint64_t u = Units(w);
        if (u < c) {
            nLargest = std::max(nLargest, u);
            continue;
        }
        uint64_t r = (u - c) * kUnit;
        if (r <= SHeapMemory::kMaxUnsplitRemainder) {
            UnlinkFree(a, h);
            StoreWord(h, w & ~kFree);
            return p;
        }
        // The free block keeps its place and shrinks; the new block is
        // carved from its high end.
        uint64_t nFreeUnits = (r - sizeof(Header)) / kUnit;
        StoreWord(h, (w & ~(kLast | kUnitsMask)) | nFreeUnits);
        auto* nh = reinterpret_cast<Header*>(p + nFreeUnits * kUnit);
        uint64_t nw = kMark | (w & kLast) | c;
        StoreWord(nh, nw);
        nh->m_nBackUnits = nFreeUnits;
        if ((w & kLast) == 0) {
            NextHeader(nh, nw)->m_nBackUnits = c;
        }
        return PayloadOf(nh);
    }
    a->m_nMaxFreeHint = nLargest * kUnit;
    return nullptr;
}

// Frees a block within its arena and merges it with free neighbours.
// Returns the merged block's header, or null when the block was not
// allocated (nothing happens then).
Header* FreeInArena(Arena* a, Header* h) {
    uint64_t w = LoadWord(h);
    if (!IsAllocated(w)) {
        return nullptr;
    }
    w = (w & ~kCached) | kFree;
    StoreWord(h, w);
    PushFree(a, h);
    while ((w & kLast) == 0) {
        Header* nx = NextHeader(h, w);
        uint64_t nw = LoadWord(nx);
        if ((nw & kFree) == 0) {
            break;
        }
        UnlinkFree(a, nx);
        w = ((w | nw) & kFlagMask & ~kCached) | (Units(w) + Units(nw) + 1);
        StoreWord(h, w);
        if ((w & kLast) == 0) {
            NextHeader(h, w)->m_nBackUnits = Units(w);
        }
    }
    while ((w & kFirst) == 0) {
        Header* pv = PrevHeader(h);
        uint64_t pw = LoadWord(pv);
        if ((pw & kFree) == 0) {
            break;
        }
        UnlinkFree(a, h);
        pw = ((pw | w) & kFlagMask & ~kCached) | (Units(pw) + Units(w) + 1);
        StoreWord(pv, pw);
        if ((pw & kLast) == 0) {
            NextHeader(pv, pw)->m_nBackUnits = Units(pw);
        }
        h = pv;
        w = pw;
    }
    a->m_nMaxFreeHint = std::max<uint64_t>(a->m_nMaxFreeHint, Units(w) * kUnit);
    return h;
}

bool IsEmptyBlock(const Header* h) {
    uint64_t w = LoadWord(h);
    return (w & (kFree | kFirst | kLast)) == (kFree | kFirst | kLast);
}

size_t RoundUp(size_t n, size_t nTo) {
    return (n + nTo - 1) / nTo * nTo;
}

}  // namespace

// ------------------------------------------------------------------ heap

namespace {

// The limit of a new cache of freed large blocks: QGX_LARGE_BLOCK_CACHE_MIB
// when set, none while the page cache is turned off (QGX_PAGE_CACHE_MIB=0),
// the default otherwise.
size_t DefaultLargeCacheLimit() {
    static const size_t s_nLimit = [] {
        auto mebibytes = [](const char* pszName, size_t& nOut) {
            const char* psz = std::getenv(pszName);
            if (psz == nullptr || *psz == 0) {
                return false;
            }
            char* pEnd = nullptr;
            unsigned long long n = std::strtoull(psz, &pEnd, 10);
            if (pEnd == nullptr || *pEnd != 0 || n > (size_t(-1) >> 21)) {
                return false;
            }
            nOut = size_t(n) << 20;
            return true;
        };
        size_t n = 0;
        if (mebibytes("QGX_LARGE_BLOCK_CACHE_MIB", n)) {
            return n;
        }
        if (mebibytes("QGX_PAGE_CACHE_MIB", n) && n == 0) {
            return size_t(0);
        }
        return SHeapMemory::kDefaultLargeCacheBytes;
    }();
    return s_nLimit;
}

}  // namespace

SHeapMemory::SHeapMemory(uint32_t nMaxSpareArenas, SHeapMemory* pMapOwner, uint32_t nHeapNumber)
    : m_nMaxSpareArenas(nMaxSpareArenas),
      m_nHeapNumber(nHeapNumber & 63),
      m_pCacheOwner(pMapOwner != nullptr ? pMapOwner : this) {
    m_nPageSize = Platform::kPageSize != 0 ? Platform::kPageSize : 65536;
    m_nSmallArenaSize = RoundUp(std::max<size_t>(m_nPageSize, 65536), m_nPageSize);
    if (pMapOwner != nullptr) {
        m_pppMap = pMapOwner->m_pppMap;
        m_bOwnsMap = false;
    } else {
        m_pppMap = static_cast<Arena***>(Platform::PageAllocate(kMapEntries * sizeof(Arena**)));
        m_nLargeCacheLimit = DefaultLargeCacheLimit();
    }
}

SHeapMemory::~SHeapMemory() {
    std::vector<Arena**> heads{&m_pLargeArenas};
    for (Arena*& pHead : m_apSmallArenas) {
        heads.push_back(&pHead);
    }
    for (Arena** ppHead : heads) {
        while (*ppHead != nullptr) {
            Arena* a = *ppHead;
            *ppHead = a->m_pNext;
            Platform::PageFree(a, a->RegionSize());
        }
    }
    while (m_pSpareArenas != nullptr) {
        Arena* a = m_pSpareArenas;
        m_pSpareArenas = a->m_pNext;
        Platform::PageFree(a, a->RegionSize());
    }
    if (m_nChunkSlotsLeft != 0) {
        Platform::PageFree(m_pChunkNext, m_nChunkSlotsLeft * m_nSmallArenaSize);
    }
    if (m_pLargeCache != nullptr) {
        SetLargeCacheLimit(0);
        Platform::PageFree(m_pLargeCache, sizeof(LargeCache));
    }
    if (m_pppMap != nullptr && m_bOwnsMap) {
        for (size_t i = 0; i < kMapEntries; ++i) {
            if (m_pppMap[i] != nullptr) {
                Platform::PageFree(m_pppMap[i], kMapEntries * sizeof(Arena*));
            }
        }
        Platform::PageFree(m_pppMap, kMapEntries * sizeof(Arena**));
    }
}

void SHeapMemory::SetForeignAllocator(void* (*pfnRealloc)(void*, size_t), void (*pfnFree)(void*)) {
    m_pfnForeignRealloc = pfnRealloc;
    m_pfnForeignFree = pfnFree;
}

void SHeapMemory::OutOfMemory(size_t n) {
    Platform::DebugOutputFormat("SHeapMemory: the system gave no memory for %zu bytes\n", n);
}

namespace {
// Where a new arena starts: on a region boundary, and a large arena of a
// large page or more on a large page.
size_t LargeArenaAlignment(uint32_t nKind, size_t nRegionSize) {
    return nKind == SHeapMemory::ARENA_LARGE && nRegionSize >= Platform::kLargePageSize &&
                   Platform::kLargePageSize > kRegionSize
               ? Platform::kLargePageSize
               : kRegionSize;
}
}  // namespace

// Arenas start on a region boundary, so a region never holds two arenas and
// one map read finds the arena of any pointer.
SHeapMemory::Arena* SHeapMemory::NewArena(size_t nRegionSize, uint32_t nKind) {
    if (nRegionSize > (size_t(1) << 46)) {
        return nullptr;
    }
    if (nKind == ARENA_SMALL && nRegionSize == m_nSmallArenaSize) {
        // An arena given back before (by any heap) waits in the page cache,
        // mapped in: taken again without system calls or page faults.
        if (void* p = Platform::PageTakeCached(nRegionSize); p != nullptr) {
            if ((reinterpret_cast<uintptr_t>(p) & (kRegionSize - 1)) == 0) {
                auto* a = static_cast<Arena*>(p);
                InitArena(a, nRegionSize, nKind, m_nHeapNumber);
                if (Register(a)) {
                    return a;
                }
            }
            Platform::PageFreeForReuse(p, nRegionSize);
        }
        // Small arenas are cut from chunks of several, so that the system is
        // asked (and its address space trimmed to alignment) once per chunk.
        // A chunk is one large page, aligned to it and backed by it where
        // the system allows: blocks all over the arenas are then reached
        // through a few address translations instead of one per 4 KiB.
        if (m_nChunkSlotsLeft == 0) {
            size_t nAlign = std::max(kRegionSize, Platform::kLargePageSize);
            size_t nSlots = std::max<size_t>(kArenasPerChunk, nAlign / m_nSmallArenaSize);
            size_t nChunk = m_nSmallArenaSize * nSlots;
            auto* pBase = static_cast<uint8_t*>(Platform::PageAllocate(nChunk + nAlign));
            if (pBase == nullptr) {
                return nullptr;
            }
            auto* pStart =
                reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(pBase), nAlign));
            if (pStart != pBase) {
                Platform::PageFree(pBase, static_cast<size_t>(pStart - pBase));
            }
            size_t nTail = static_cast<size_t>((pBase + nChunk + nAlign) - (pStart + nChunk));
            if (nTail != 0) {
                Platform::PageFree(pStart + nChunk, nTail);
            }
            Platform::PageAdviseLarge(pStart, nChunk);
            m_pChunkNext = pStart;
            m_nChunkSlotsLeft = static_cast<uint32_t>(nSlots);
        }
        auto* a = reinterpret_cast<Arena*>(m_pChunkNext);
        m_pChunkNext += m_nSmallArenaSize;
        --m_nChunkSlotsLeft;
        InitArena(a, nRegionSize, nKind, m_nHeapNumber);
        if (!Register(a)) {
            Platform::PageFree(a, nRegionSize);
            return nullptr;
        }
        return a;
    }
    if (nKind == ARENA_LARGE) {
        // A large arena given back before waits in the page cache: taken
        // again without system calls or page faults when it is still
        // aligned to a region (the cache also holds other ranges).
        if (void* p = Platform::PageTakeCached(nRegionSize); p != nullptr) {
            if ((reinterpret_cast<uintptr_t>(p) & (kRegionSize - 1)) == 0) {
                auto* a = static_cast<Arena*>(p);
                InitArena(a, nRegionSize, nKind, m_nHeapNumber);
                if (Register(a)) {
                    return a;
                }
            }
            Platform::PageFreeForReuse(p, nRegionSize);
        }
    }
    // A large arena of a large page or more starts on a large page and asks
    // for large pages: a block written from end to end then faults in 2 MiB
    // at a time rather than 4 KiB (at most the block's own size is ever
    // backed).
    const size_t nAlign = LargeArenaAlignment(nKind, nRegionSize);
    size_t nMapped = nRegionSize + nAlign;
    auto* pBase = static_cast<uint8_t*>(Platform::PageAllocate(nMapped));
    if (pBase == nullptr) {
        return nullptr;
    }
    auto nStart = RoundUp(reinterpret_cast<uintptr_t>(pBase), nAlign);
    auto* pStart = reinterpret_cast<uint8_t*>(nStart);
    if (pStart != pBase) {
        Platform::PageFree(pBase, static_cast<size_t>(pStart - pBase));
    }
    size_t nTail = static_cast<size_t>((pBase + nMapped) - (pStart + nRegionSize));
    if (nTail != 0) {
        Platform::PageFree(pStart + nRegionSize, nTail);
    }
    if (nAlign != kRegionSize) {
        Platform::PageAdviseLarge(pStart, nRegionSize);
    }
    auto* a = reinterpret_cast<Arena*>(pStart);
    InitArena(a, nRegionSize, nKind, m_nHeapNumber);
    if (!Register(a)) {
        Platform::PageFree(a, nRegionSize);
        return nullptr;
    }
    return a;
}

void SHeapMemory::ReleaseArena(Arena* a) {
    Unregister(a);
    // Released arenas wait in the process-wide page cache (bounded, and off
    // when its limit is 0) for the next arena of the same size: giving pages
    // back to the system stops every thread of the process for a flush of
    // its address translations, and pages asked for again fault in one by
    // one. Large arenas come and go with single large blocks; small ones
    // with the batches of the thread caches and with threads that end.
    Platform::PageFreeForReuse(a, a->RegionSize());
}

void SHeapMemory::SetMapEntry(uintptr_t nRegion, Arena* pArena) {
    Arena** ppLeaf =
        std::atomic_ref<Arena**>(m_pppMap[nRegion >> 16]).load(std::memory_order_acquire);
    if (ppLeaf == nullptr) {
        if (pArena == nullptr) {
            return;
        }
        auto** ppNew = static_cast<Arena**>(Platform::PageAllocate(kMapEntries * sizeof(Arena*)));
        if (ppNew == nullptr) {
            return;
        }
        // Heaps sharing the map may add the same leaf at once: one wins.
        Arena** ppExpected = nullptr;
        if (std::atomic_ref<Arena**>(m_pppMap[nRegion >> 16])
                .compare_exchange_strong(ppExpected, ppNew, std::memory_order_acq_rel)) {
            ppLeaf = ppNew;
        } else {
            Platform::PageFree(ppNew, kMapEntries * sizeof(Arena*));
            ppLeaf = ppExpected;
        }
    }
    std::atomic_ref<Arena*>(ppLeaf[nRegion & 0xFFFF]).store(pArena, std::memory_order_release);
}

bool SHeapMemory::Register(Arena* a) {
    return RegisterRange(a, a->RegionSize());
}

bool SHeapMemory::RegisterRange(Arena* a, size_t nRegionSize) {
    if (m_pppMap == nullptr) {
        return false;
    }
    auto nBase = reinterpret_cast<uintptr_t>(a);
    uintptr_t nFirst = nBase >> kRegionShift;
    uintptr_t nLast = (nBase + nRegionSize - 1) >> kRegionShift;
    if ((nLast >> 32) != 0) {
        return false;  // beyond the 48-bit addresses the map covers
    }
    for (uintptr_t r = nFirst; r <= nLast; ++r) {
        SetMapEntry(r, a);
        Arena** ppLeaf =
            std::atomic_ref<Arena**>(m_pppMap[r >> 16]).load(std::memory_order_acquire);
        if (ppLeaf == nullptr || ppLeaf[r & 0xFFFF] != a) {
            for (uintptr_t k = nFirst; k < r; ++k) {
                SetMapEntry(k, nullptr);
            }
            return false;
        }
    }
    return true;
}

void SHeapMemory::Unregister(Arena* a) {
    UnregisterRange(a, a->RegionSize());
}

void SHeapMemory::UnregisterRange(Arena* a, size_t nRegionSize) {
    auto nBase = reinterpret_cast<uintptr_t>(a);
    for (uintptr_t r = nBase >> kRegionShift; r <= (nBase + nRegionSize - 1) >> kRegionShift; ++r) {
        SetMapEntry(r, nullptr);
    }
}

SHeapMemory::Arena* SHeapMemory::FindArena(const void* p) const {
    Arena* a = FindRegionArena(p);
    return a != nullptr && a->Holds(p) ? a : nullptr;
}

void SHeapMemory::PushArena(Arena*& pHead, Arena* a) {
    a->m_pPrev = nullptr;
    a->m_pNext = pHead;
    if (pHead != nullptr) {
        pHead->m_pPrev = a;
    }
    pHead = a;
}

void SHeapMemory::UnlinkArena(Arena*& pHead, Arena* a) {
    if (a->m_pPrev != nullptr) {
        a->m_pPrev->m_pNext = a->m_pNext;
    } else {
        pHead = a->m_pNext;
    }
    if (a->m_pNext != nullptr) {
        a->m_pNext->m_pPrev = a->m_pPrev;
    }
    a->m_pPrev = nullptr;
    a->m_pNext = nullptr;
}

namespace {
uint32_t BucketFor(uint64_t nBytes) {
    return nBytes < kUnit
               ? 0
               : std::min<uint32_t>(63u - static_cast<uint32_t>(__builtin_clzll(nBytes)), 16);
}
}  // namespace

void SHeapMemory::LinkSmall(Arena* a) {
    uint32_t b = BucketFor(a->m_nMaxFreeHint);
    a->SetBucket(b);
    PushArena(m_apSmallArenas[b], a);
}

void SHeapMemory::UnlinkSmall(Arena* a) {
    UnlinkArena(m_apSmallArenas[a->Bucket()], a);
}

void* SHeapMemory::AllocateLarge(size_t n) {
    if (n > (size_t(1) << 46)) {
        OutOfMemory(n);
        return nullptr;
    }
    size_t nRegion = RoundUp(RoundUp(n, kUnit) + kArenaHeaderSize + kBlockHeaderSize, m_nPageSize);
    Arena* a = TakeCachedLarge(nRegion);
    if (a == nullptr) {
        a = NewArena(nRegion, ARENA_LARGE);
    }
    if (a == nullptr) {
        OutOfMemory(n);
        return nullptr;
    }
    PushArena(m_pLargeArenas, a);
    // The block takes the whole arena (a cached one may be larger).
    uint8_t* p = FirstFit(a, a->RegionSize() - kArenaHeaderSize - kBlockHeaderSize);
    StoreWord(HeaderOf(p), LoadWord(HeaderOf(p)) | kLargeBlock);
    return p;
}

// ------------------------------------------------------- freed large blocks

SHeapMemory::Arena* SHeapMemory::TakeCachedLarge(size_t nRegion) {
    SHeapMemory& owner = *m_pCacheOwner;
    Arena* a = nullptr;
    size_t nSize = 0;
    {
        SCriticalSectionLock lock(owner.m_largeCacheLock);
        LargeCache* pCache = owner.m_pLargeCache;
        if (pCache == nullptr || pCache->m_nCount == 0) {
            return nullptr;
        }
        // The smallest that holds it, with at most a quarter to spare; the
        // one that came in last among equals (its pages the likeliest to be
        // in the processor's caches).
        const uint32_t i = pCache->LowerBound(nRegion);
        if (i == pCache->m_nCount || pCache->m_aEntries[i].m_nSize > nRegion + nRegion / 4) {
            return nullptr;
        }
        const LargeCache::Entry e =
            pCache->Remove(pCache->UpperBound(pCache->m_aEntries[i].m_nSize) - 1);
        a = e.m_pArena;
        nSize = e.m_nSize;
        owner.m_nLargeCachedBytes -= nSize;
    }
    Platform::PageResumeFromHold(a, nSize);
    InitArena(a, nSize, ARENA_LARGE, m_nHeapNumber);
    if (!Register(a)) {
        Platform::PageFree(a, nSize);
        return nullptr;
    }
    return a;
}

void SHeapMemory::EvictOldestLarge() {
    LargeCache* pCache = m_pCacheOwner->m_pLargeCache;
    uint32_t nOldest = 0;
    for (uint32_t i = 1; i < pCache->m_nCount; ++i) {
        if (pCache->m_aEntries[i].m_nStamp < pCache->m_aEntries[nOldest].m_nStamp) {
            nOldest = i;
        }
    }
    const LargeCache::Entry e = pCache->Remove(nOldest);
    m_pCacheOwner->m_nLargeCachedBytes -= e.m_nSize;
    // Where released arenas go (the page cache keeps what fits there).
    Platform::PageFreeForReuse(e.m_pArena, e.m_nSize);
}

bool SHeapMemory::CacheLarge(Arena* a) {
    SHeapMemory& owner = *m_pCacheOwner;
    const size_t nSize = a->RegionSize();
    SCriticalSectionLock lock(owner.m_largeCacheLock);
    if (nSize > owner.m_nLargeCacheLimit) {
        return false;
    }
    if (owner.m_pLargeCache == nullptr) {
        owner.m_pLargeCache =
            static_cast<LargeCache*>(Platform::PageAllocate(sizeof(LargeCache)));  // zeroed
        if (owner.m_pLargeCache == nullptr) {
            return false;
        }
    }
    LargeCache* pCache = owner.m_pLargeCache;
    Unregister(a);
    Platform::PageHoldForReuse(a, nSize);
    while (pCache->m_nCount != 0 &&
           (pCache->m_nCount == kLargeCacheSlots ||
            owner.m_nLargeCachedBytes + nSize > owner.m_nLargeCacheLimit)) {
        EvictOldestLarge();
    }
    const uint32_t i = pCache->UpperBound(nSize);
    std::copy_backward(pCache->m_aEntries + i, pCache->m_aEntries + pCache->m_nCount,
                       pCache->m_aEntries + pCache->m_nCount + 1);
    pCache->m_aEntries[i] = LargeCache::Entry{nSize, pCache->m_nNextStamp++, a};
    ++pCache->m_nCount;
    owner.m_nLargeCachedBytes += nSize;
    return true;
}

size_t SHeapMemory::SetLargeCacheLimit(size_t nBytes) {
    SHeapMemory& owner = *m_pCacheOwner;
    SCriticalSectionLock lock(owner.m_largeCacheLock);
    const size_t nPrevious = owner.m_nLargeCacheLimit;
    owner.m_nLargeCacheLimit = nBytes;
    if (owner.m_pLargeCache != nullptr) {
        if (nBytes == 0) {
            LargeCache* pCache = owner.m_pLargeCache;
            for (uint32_t i = 0; i < pCache->m_nCount; ++i) {
                Platform::PageFreeForReuse(pCache->m_aEntries[i].m_pArena,
                                           pCache->m_aEntries[i].m_nSize);
            }
            pCache->m_nCount = 0;
            owner.m_nLargeCachedBytes = 0;
        }
        while (owner.m_nLargeCachedBytes > nBytes) {
            EvictOldestLarge();
        }
    }
    return nPrevious;
}

size_t SHeapMemory::GetLargeCacheLimit() const {
    SCriticalSectionLock lock(m_pCacheOwner->m_largeCacheLock);
    return m_pCacheOwner->m_nLargeCacheLimit;
}

size_t SHeapMemory::GetLargeCacheBytes() const {
    SCriticalSectionLock lock(m_pCacheOwner->m_largeCacheLock);
    return m_pCacheOwner->m_nLargeCachedBytes;
}

uint32_t SHeapMemory::GetLargeCacheCount() const {
    SCriticalSectionLock lock(m_pCacheOwner->m_largeCacheLock);
    return m_pCacheOwner->m_pLargeCache != nullptr ? m_pCacheOwner->m_pLargeCache->m_nCount : 0;
}

namespace {

// A large arena's sizes for a region of nRegion bytes: its one block takes
// the whole block area.
void SizeLargeArena(Arena* a, size_t nRegion) {
    a->m_nAreaSize = (nRegion - SHeapMemory::kArenaHeaderSize) & ~uint64_t(kUnit - 1);
    std::atomic_ref<uint64_t>(a->m_nRegionAndKind)
        .store((a->RegionAndKind() & uint64_t(0xFFF)) | nRegion, std::memory_order_relaxed);
    auto* h = reinterpret_cast<Header*>(a->Area());
    StoreWord(h, (LoadWord(h) & kFlagMask) | (a->m_nAreaSize - sizeof(Header)) / kUnit);
    a->m_nMaxFreeHint = 0;
}

}  // namespace

void* SHeapMemory::GrowLarge(Arena* a, void* p, size_t n) {
    if (n > (size_t(1) << 46) || static_cast<uint8_t*>(p) != a->Area() + sizeof(Header)) {
        return nullptr;
    }
    const size_t nOld = a->RegionSize();
    const size_t nRegion =
        RoundUp(RoundUp(n, kUnit) + kArenaHeaderSize + kBlockHeaderSize, m_nPageSize);
    // Where it lies, when the addresses after it are free.
    const size_t nAlign = LargeArenaAlignment(ARENA_LARGE, nRegion);
    if (Platform::PageResizeInPlace(a, nOld, nRegion)) {
        if (RegisterRange(a, nRegion)) {
            if (nAlign != kRegionSize) {
                Platform::PageAdviseLarge(a, nRegion);
            }
            SizeLargeArena(a, nRegion);
            return p;
        }
        // The map could not take the new addresses (RegisterRange cleared
        // what it set): back to the old size.
        Platform::PageResizeInPlace(a, nRegion, nOld);
        Register(a);
        return nullptr;
    }
    // Elsewhere, its pages moved rather than copied. The new place is in
    // the map before the pages arrive, so that nothing can fail after.
    void* pTarget = Platform::PageReserveAligned(nRegion, nAlign);
    if (pTarget == nullptr) {
        return nullptr;
    }
    auto* b = static_cast<Arena*>(pTarget);
    if (!RegisterRange(b, nRegion)) {
        Platform::PageFree(pTarget, nRegion);
        return nullptr;
    }
    UnlinkArena(m_pLargeArenas, a);
    if (!Platform::PageMoveInto(a, nOld, pTarget, nRegion)) {
        UnregisterRange(b, nRegion);
        Platform::PageFree(pTarget, nRegion);
        PushArena(m_pLargeArenas, a);
        return nullptr;
    }
    UnregisterRange(a, nOld);
    if (nAlign != kRegionSize) {
        Platform::PageAdviseLarge(b, nRegion);
    }
    SizeLargeArena(b, nRegion);
    PushArena(m_pLargeArenas, b);
    return b->Area() + sizeof(Header);
}

void* SHeapMemory::AllocateLocked(size_t n) {
    if (n > GetLargeRequestLimit()) {
        return AllocateLarge(n);
    }
    // Arenas whose largest free block may hold n: from the bucket of n up.
    for (uint32_t b = BucketFor(std::max<size_t>(n, kUnit)); b < kSmallBuckets; ++b) {
        Arena* a = m_apSmallArenas[b];
        while (a != nullptr) {
            Arena* pNext = a->m_pNext;
            if (uint8_t* p = FirstFit(a, n)) {
                return p;
            }
            // The walk found the arena's largest free block: file it there.
            if (BucketFor(a->m_nMaxFreeHint) != b) {
                UnlinkSmall(a);
                LinkSmall(a);
            }
            a = pNext;
        }
    }
    Arena* a = m_pSpareArenas;
    if (a != nullptr) {
        m_pSpareArenas = a->m_pNext;
        --m_nSpareArenas;
    } else {
        a = NewArena(m_nSmallArenaSize, ARENA_SMALL);
        if (a == nullptr) {
            OutOfMemory(n);
            return nullptr;
        }
    }
    uint8_t* p = FirstFit(a, n);
    LinkSmall(a);
    return p;
}

void* SHeapMemory::Allocate(size_t n) {
    SCriticalSectionLock lock(m_lock);
    return AllocateLocked(n);
}

uint32_t SHeapMemory::AllocateBatch(size_t n, void** ppBlocks, uint32_t nCount) {
    if (nCount == 0) {
        return 0;
    }
    const uint64_t c = UnitsFor(n);
    const size_t nStride = c * kUnit + sizeof(Header);
    // One block for the whole batch, cut into blocks of n bytes: one search
    // instead of one per block, and the blocks lie side by side.
    uint32_t nJoined = std::min<uint32_t>(nCount, static_cast<uint32_t>(32768 / nStride));
    SCriticalSectionLock lock(m_lock);
    uint32_t i = 0;
    if (nJoined >= 2 && n <= GetLargeRequestLimit()) {
        auto* p = static_cast<uint8_t*>(AllocateLocked(nJoined * nStride - sizeof(Header)));
        if (p != nullptr) {
            Header* h = HeaderOf(p);
            uint64_t w = LoadWord(h);
            uint64_t nTotalUnits = Units(w);
            for (uint32_t k = 0; k < nJoined; ++k) {
                Header* hk = HeaderOf(p + k * nStride);
                bool bLastPiece = k + 1 == nJoined;
                // The last piece takes what the joined block had beyond the
                // pieces (a remainder too small to split off).
                uint64_t u = bLastPiece ? nTotalUnits - (nJoined - 1) * (c + 1) : c;
                uint64_t flags =
                    kMark | (k == 0 ? (w & kFirst) : 0) | (bLastPiece ? (w & kLast) : 0);
                StoreWord(hk, flags | u);
                if (k != 0) {
                    hk->m_nBackUnits = c;
                }
                if (bLastPiece && (w & kLast) == 0) {
                    NextHeader(hk, flags | u)->m_nBackUnits = u;
                }
                ppBlocks[i++] = p + k * nStride;
            }
            return i;
        }
    }
    for (; i < nCount; ++i) {
        ppBlocks[i] = AllocateLocked(n);
        if (ppBlocks[i] == nullptr) {
            break;
        }
    }
    return i;
}

void SHeapMemory::FreeLocked(Arena* a, void* p) {
    Header* h = FreeInArena(a, HeaderOf(p));
    if (h == nullptr) {
        return;
    }
    if (a->Kind() == ARENA_LARGE) {
        UnlinkArena(m_pLargeArenas, a);
        if (!CacheLarge(a)) {
            ReleaseArena(a);
        }
        return;
    }
    UnlinkSmall(a);
    if (IsEmptyBlock(h)) {
        if (a->Kind() == ARENA_SMALL && m_nSpareArenas < m_nMaxSpareArenas) {
            a->m_pNext = m_pSpareArenas;  // kept, still registered
            m_pSpareArenas = a;
            ++m_nSpareArenas;
        } else {
            ReleaseArena(a);
        }
    } else {
        LinkSmall(a);  // at the head of the bucket of its largest free block
    }
}

void SHeapMemory::ForeignFree(void* p) {
    if (m_pfnForeignFree != nullptr) {
        m_pfnForeignFree(p);
    } else {
        Platform::DebugOutputFormat("SHeapMemory: %p is not a block of this heap; not freed\n", p);
    }
}

void SHeapMemory::Free(void* p) {
    if (p == nullptr) {
        return;
    }
    Arena* a = FindArena(p);
    if (a == nullptr) {
        ForeignFree(p);
        return;
    }
    SCriticalSectionLock lock(m_lock);
    FreeLocked(a, p);
}

void SHeapMemory::FreeBatch(void* const* ppBlocks, uint32_t nCount) {
    SCriticalSectionLock lock(m_lock);
    for (uint32_t i = 0; i < nCount; ++i) {
        if (Arena* a = FindArena(ppBlocks[i])) {
            FreeLocked(a, ppBlocks[i]);
        }
    }
}

void* SHeapMemory::Reallocate(void* p, size_t n) {
    if (p == nullptr) {
        return Allocate(n);
    }
    Arena* a = FindArena(p);
    if (a == nullptr) {
        if (m_pfnForeignRealloc != nullptr) {
            return m_pfnForeignRealloc(p, n);
        }
        Platform::DebugOutputFormat("SHeapMemory: %p is not a block of this heap; not resized\n",
                                    p);
        return nullptr;
    }
    size_t nOld;
    {
        SCriticalSectionLock lock(m_lock);
        Header* h = HeaderOf(p);
        uint64_t w = LoadWord(h);
        if (!IsAllocated(w)) {
            // Not a live block: a fresh one, nothing copied.
            return AllocateLocked(n);
        }
        nOld = Units(w) * kUnit;
        if (n <= nOld) {
            return p;
        }
        if ((w & kLast) == 0) {
            Header* nx = NextHeader(h, w);
            uint64_t nw = LoadWord(nx);
            uint64_t e = nOld + sizeof(Header) + Units(nw) * kUnit;
            if ((nw & kFree) != 0 && e >= n) {
                UnlinkFree(a, nx);
                uint64_t g = UnitsFor(n) * kUnit;
                if (e - g > kMaxUnsplitRemainder) {
                    uint64_t nw2 = (w & ~(kLast | kUnitsMask)) | (g / kUnit);
                    StoreWord(h, nw2);
                    auto* nf = reinterpret_cast<Header*>(static_cast<uint8_t*>(p) + g);
                    uint64_t nFreeUnits = (e - g - sizeof(Header)) / kUnit;
                    uint64_t fw = kFree | kMark | (nw & kLast) | nFreeUnits;
                    StoreWord(nf, fw);
                    nf->m_nBackUnits = g / kUnit;
                    if ((nw & kLast) == 0) {
                        NextHeader(nf, fw)->m_nBackUnits = nFreeUnits;
                    }
                    PushFree(a, nf);
                } else {
                    uint64_t nw2 = (w & ~kUnitsMask) | (nw & kLast) | (e / kUnit);
                    StoreWord(h, nw2);
                    if ((nw & kLast) == 0) {
                        NextHeader(h, nw2)->m_nBackUnits = e / kUnit;
                    }
                }
                return p;
            }
        }
        if (n <= GetLargeRequestLimit() && a->Kind() == ARENA_SMALL) {
            if (uint8_t* q = FirstFit(a, n)) {
                std::memcpy(q, p, nOld);
                FreeLocked(a, p);
                return q;
            }
            UnlinkSmall(a);  // the walk corrected its largest free block
            LinkSmall(a);
        }
        if (a->Kind() == ARENA_LARGE && n > GetLargeRequestLimit() && n <= (size_t(1) << 46)) {
            // A freed arena that holds it, its pages in already: one copy
            // of what the block holds costs less than faulting in what it
            // gains.
            const size_t nRegion =
                RoundUp(RoundUp(n, kUnit) + kArenaHeaderSize + kBlockHeaderSize, m_nPageSize);
            if (Arena* b = TakeCachedLarge(nRegion)) {
                PushArena(m_pLargeArenas, b);
                uint8_t* q = FirstFit(b, b->RegionSize() - kArenaHeaderSize - kBlockHeaderSize);
                StoreWord(HeaderOf(q), LoadWord(HeaderOf(q)) | kLargeBlock);
                std::memcpy(q, p, nOld);
                FreeLocked(a, p);
                return q;
            }
            // Otherwise the block grows with its pages, not through a copy.
            if (void* q = GrowLarge(a, p, n)) {
                return q;
            }
        }
    }
    void* q = Allocate(n);
    if (q == nullptr) {
        return nullptr;  // the old block stays as it was
    }
    std::memcpy(q, p, std::min(nOld, n));
    Free(p);
    return q;
}

size_t SHeapMemory::GetBlockSize(const void* p) const {
    if (p == nullptr || FindArena(p) == nullptr) {
        return 0;
    }
    uint64_t w = LoadWord(HeaderOf(p));
    return IsAllocated(w) ? Units(w) * kUnit : 0;
}

uint32_t SHeapMemory::GetArenaCount(uint32_t nKind) const {
    SCriticalSectionLock lock(const_cast<SCriticalSection&>(m_lock));
    uint32_t n = 0;
    if (nKind == ARENA_SMALL) {
        for (Arena* pHead : m_apSmallArenas) {
            for (Arena* a = pHead; a != nullptr; a = a->m_pNext) {
                ++n;
            }
        }
    } else {
        for (Arena* a = m_pLargeArenas; a != nullptr; a = a->m_pNext) {
            ++n;
        }
    }
    return n;
}

bool SHeapMemory::HasSpareArena() const {
    return GetSpareArenaCount() != 0;
}

uint32_t SHeapMemory::GetSpareArenaCount() const {
    SCriticalSectionLock lock(const_cast<SCriticalSection&>(m_lock));
    return m_nSpareArenas;
}

uint32_t SHeapMemory::GetArenaHeapNumber(const Arena* a) {
    return a->HeapNumber();
}
uint32_t SHeapMemory::GetArenaKind(const Arena* a) {
    return a->Kind();
}
size_t SHeapMemory::GetArenaRegionSize(const Arena* a) {
    return a->RegionSize();
}
const void* SHeapMemory::GetArenaRegion(const Arena* a) {
    return a;
}

bool SHeapMemory::Verify() const {
    SCriticalSectionLock lock(const_cast<SCriticalSection&>(m_lock));
    auto check = [this](Arena* a) {
        if (FindArena(a->Area() + sizeof(Header)) != a) {
            return false;
        }
        uint8_t* pEnd = a->Area() + a->m_nAreaSize;
        auto* h = reinterpret_cast<Header*>(a->Area());
        uint64_t nPrevUnits = 0;
        uint32_t nFree = 0;
        bool bFirst = true;
        for (;;) {
            uint64_t w = LoadWord(h);
            if ((w & kMark) == 0 || ((w & kFirst) != 0) != bFirst ||
                h->m_nBackUnits != nPrevUnits) {
                return false;
            }
            if ((w & kFree) != 0) {
                ++nFree;
                if (!bFirst && (LoadWord(PrevHeader(h)) & kFree) != 0) {
                    return false;  // two free neighbours were not merged
                }
            }
            bFirst = false;
            nPrevUnits = Units(w);
            if ((w & kLast) != 0) {
                return PayloadOf(h) + Units(w) * kUnit <= pEnd && [&] {
                    uint32_t nListed = 0;
                    for (uint8_t* p = a->m_pFreeHead; p != nullptr; p = LinksOf(p)->m_pNext) {
                        if ((LoadWord(HeaderOf(p)) & kFree) == 0 || ++nListed > nFree) {
                            return false;
                        }
                    }
                    return nListed == nFree;
                }();
            }
            h = NextHeader(h, w);
            if (reinterpret_cast<uint8_t*>(h) >= pEnd) {
                return false;
            }
        }
    };
    for (uint32_t b = 0; b < kSmallBuckets; ++b) {
        for (Arena* a = m_apSmallArenas[b]; a != nullptr; a = a->m_pNext) {
            if (!check(a) || a->Bucket() != b || BucketFor(a->m_nMaxFreeHint) != b) {
                return false;
            }
        }
    }
    for (Arena* a = m_pLargeArenas; a != nullptr; a = a->m_pNext) {
        if (!check(a)) {
            return false;
        }
    }
    for (Arena* a = m_pSpareArenas; a != nullptr; a = a->m_pNext) {
        if (!check(a) || !IsEmptyBlock(reinterpret_cast<Header*>(a->Area()))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------- the hooks and thread caches

namespace {

// The process-wide heap in parts over one map: part 0 owns the map. Parts
// are made once, before the hooks lead to them, and never destroyed.
constexpr uint32_t kMaxParts = 16;
constexpr uint32_t kPartSpareArenas = 64;
SHeapMemory* g_apParts[kMaxParts];
std::atomic<uint32_t> g_nParts{0};
// Threads whose caches allocate from each part now: a new thread takes the
// part with the fewest, so that threads that come and go (a pool, a
// benchmark's workers) do not end up two to a part beside an idle one.
std::atomic<uint32_t> g_anPartThreads[kMaxParts];

inline SHeapMemory* Part(uint32_t i) {
    return g_apParts[i];
}
inline SHeapMemory* PartOf(const SHeapMemory::Arena* a) {
    return g_apParts[a->HeapNumber()];
}

// Blocks freed through the hooks are parked per thread, by size class, and
// handed out again without the heap's lock; the heap sees them as allocated.
// Batches move between a cache and the heap under one lock. Classes go in
// 16-byte steps up to 1,024 bytes, then in four steps per doubling up to the
// largest small request; a request takes a block of its class's size.
constexpr uint32_t kFineClasses = 64;
constexpr uint32_t kCacheClasses = kFineClasses + 24;
constexpr size_t kLargestClass = 65536 - 80;
constexpr size_t kBinBudget = 128 * 1024;

inline uint32_t Log2(size_t n) {
    return 63u - static_cast<uint32_t>(__builtin_clzll(n));
}

constexpr size_t ClassSize(uint32_t c) {
    if (c < kFineClasses) {
        return (c + 1) * kUnit;
    }
    uint32_t k = c - kFineClasses;
    size_t nBase = size_t(1) << (10 + k / 4);
    size_t n = nBase + (k % 4 + 1) * (nBase >> 2);
    return n < kLargestClass ? n : kLargestClass;
}

// The smallest class that holds n bytes (n at most kLargestClass).
inline uint32_t ClassForRequest(size_t n) {
    if (n <= 1024) {
        return static_cast<uint32_t>(UnitsFor(n) - 1);
    }
    uint32_t e = Log2(n - 1);
    size_t nBase = size_t(1) << e;
    // Steps of a quarter of the doubling: a shift, not a division.
    size_t nStep = nBase >> 2;
    auto j = static_cast<uint32_t>((n - nBase + nStep - 1) >> (e - 2));
    return kFineClasses + (e - 10) * 4 + j - 1;
}

// The largest class that a payload of this size serves.
inline uint32_t ClassForBlock(size_t nPayload) {
    if (nPayload >= kLargestClass) {
        return kCacheClasses - 1;
    }
    if (nPayload < 1280) {
        return static_cast<uint32_t>(std::min<size_t>(nPayload / kUnit, kFineClasses) - 1);
    }
    uint32_t e = Log2(nPayload);
    size_t nBase = size_t(1) << e;
    auto j = static_cast<uint32_t>((nPayload - nBase) >> (e - 2));
    return kFineClasses + (e - 10) * 4 + j - 1;
}

// A freed block waits in a short ring before it is filed in its bin: its
// header, which says its class, is fetched from memory when it enters and
// read when it leaves, some frees later, so that a free does not stall on
// the header of a block that has left the processor's caches.
constexpr uint32_t kDeferredFrees = 8;

struct ThreadCache {
    void* m_apDeferred[kDeferredFrees];
    uint32_t m_nDeferredNext;
    uint8_t* m_apBins[kCacheClasses];
    uint16_t m_anCounts[kCacheClasses];
    // How often a bin's limit has doubled (see BinLimit).
    uint8_t m_anGrowth[kCacheClasses];
    uint8_t m_nState;  // 0 unused, 1 active, 2 its thread is ending
    uint8_t m_nPart;   // the part of the heap this thread allocates from
};
constinit thread_local ThreadCache t_cache = {};

// A bin holds up to 128 KiB of its class (at least 4 and at most 64
// blocks) at first: the larger classes, which a bin of two sent to the
// heap's lock about every other time, now stay in the cache as the small
// ones do. A bin that runs empty again and again doubles its limit (six
// times at most, up to 1,024 blocks and 512 KiB), so that a thread that keeps
// asking for blocks moves them in larger batches and a thread that makes and
// frees a few hundred blocks of one class each round (a document's strings)
// keeps them all instead of sending most through the heap's lock, while one
// that asks once takes no more than before.
constexpr uint32_t kMaxBinGrowth = 6;
constexpr size_t kGrownBinBudget = 512 * 1024;
constexpr size_t kMaxGrownBin = 1024;
struct BinLimits {
    uint16_t m_an[kCacheClasses];
    uint16_t m_anGrown[kCacheClasses];
    constexpr BinLimits() : m_an(), m_anGrown() {
        for (uint32_t c = 0; c < kCacheClasses; ++c) {
            size_t n = kBinBudget / ClassSize(c);
            m_an[c] = static_cast<uint16_t>(n < 4 ? 4 : n > 64 ? 64 : n);
            size_t nGrown = kGrownBinBudget / ClassSize(c);
            m_anGrown[c] = static_cast<uint16_t>(nGrown < m_an[c]        ? m_an[c]
                                                 : nGrown > kMaxGrownBin ? kMaxGrownBin
                                                                         : nGrown);
        }
    }
};
constexpr BinLimits kBinLimits;
inline uint32_t BinLimit(const ThreadCache& tc, uint32_t c) {
    return std::min<uint32_t>(uint32_t(kBinLimits.m_an[c]) << tc.m_anGrowth[c],
                              kBinLimits.m_anGrown[c]);
}

// Gives blocks back to the parts that made them, a run of blocks of one
// part under one lock.
void FreeToParts(void* const* ppBlocks, uint32_t n) {
    uint32_t i = 0;
    while (i < n) {
        SHeapMemory* pPart = PartOf(Part(0)->FindRegionArena(ppBlocks[i]));
        uint32_t k = i + 1;
        while (k < n && PartOf(Part(0)->FindRegionArena(ppBlocks[k])) == pPart) {
            ++k;
        }
        pPart->FreeBatch(ppBlocks + i, k - i);
        i = k;
    }
}

void FlushBin(ThreadCache& tc, uint32_t c, uint32_t nKeep) {
    void* apBlocks[64];
    while (tc.m_anCounts[c] > nKeep) {
        uint32_t n = 0;
        while (tc.m_anCounts[c] > nKeep && n < 64) {
            uint8_t* p = tc.m_apBins[c];
            tc.m_apBins[c] = *reinterpret_cast<uint8_t**>(p);
            --tc.m_anCounts[c];
            apBlocks[n++] = p;
        }
        FreeToParts(apBlocks, n);
    }
}

void FileFreedBlock(ThreadCache& tc, void* p);
void FileDeferredFrees(ThreadCache& tc);

struct ThreadCacheReleaser {
    ~ThreadCacheReleaser() {
        ThreadCache& tc = t_cache;
        if (g_nParts.load(std::memory_order_acquire) != 0) {
            FileDeferredFrees(tc);
            for (uint32_t c = 0; c < kCacheClasses; ++c) {
                FlushBin(tc, c, 0);
            }
        }
        if (tc.m_nState == 1) {
            g_anPartThreads[tc.m_nPart].fetch_sub(1, std::memory_order_relaxed);
        }
        tc.m_nState = 2;
    }
};
thread_local ThreadCacheReleaser t_releaser;

inline void MarkCached(void* p, bool bCached) {
    Header* h = HeaderOf(p);
    uint64_t w = LoadWord(h);
    StoreWord(h, bCached ? (w | kCached) : (w & ~kCached));
}

// First use of the cache on a thread, or use while the thread is ending.
__attribute__((noinline)) ThreadCache* ActivateCache(SHeapMemory*& pHome) {
    ThreadCache& tc = t_cache;
    if (tc.m_nState == 0) {
        // Make sure the cache is emptied at the thread's end, and give the
        // thread its part.
        static_cast<void>(&t_releaser);
        uint32_t nParts = g_nParts.load(std::memory_order_relaxed);
        uint32_t nBest = 0;
        uint32_t nFewest = UINT32_MAX;
        for (uint32_t i = 0; i < nParts; ++i) {
            uint32_t n = g_anPartThreads[i].load(std::memory_order_relaxed);
            if (n < nFewest) {
                nFewest = n;
                nBest = i;
            }
        }
        g_anPartThreads[nBest].fetch_add(1, std::memory_order_relaxed);
        tc.m_nPart = static_cast<uint8_t>(nBest);
        tc.m_nState = 1;
    }
    pHome = Part(tc.m_nPart);
    return tc.m_nState == 1 ? &tc : nullptr;
}

// The calling thread's cache (null once its thread is ending); pHome gets
// the part the thread allocates from either way.
inline ThreadCache* ActiveCache(SHeapMemory*& pHome) {
    ThreadCache& tc = t_cache;
    if (__builtin_expect(tc.m_nState != 1, 0)) {
        return ActivateCache(pHome);
    }
    pHome = Part(tc.m_nPart);
    return &tc;
}

// Whether p waits in the ring of deferred frees.
// Eight pointers compared two at a time, without branches: a pointer
// matches when both of its halves do.
inline bool IsDeferred(const ThreadCache& tc, const void* p) {
    static_assert(kDeferredFrees % 2 == 0);
    const __m128i k = _mm_set1_epi64x(static_cast<long long>(reinterpret_cast<uintptr_t>(p)));
    __m128i any = _mm_setzero_si128();
    for (uint32_t i = 0; i < kDeferredFrees; i += 2) {
        __m128i e = _mm_cmpeq_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(&tc.m_apDeferred[i])), k);
        any = _mm_or_si128(any, _mm_and_si128(e, _mm_shuffle_epi32(e, _MM_SHUFFLE(2, 3, 0, 1))));
    }
    return _mm_movemask_epi8(any) != 0;
}

// Files a freed block of the calling thread: in its bin, or back to its
// part when it is a large block.
void FileFreedBlock(ThreadCache& tc, void* p) {
    uint64_t w = LoadWord(HeaderOf(p));
    if (!IsAllocated(w) || (w & kCached) != 0) {
        return;  // not a live block (freed twice): ignored
    }
    if ((w & kLargeBlock) != 0) {
        PartOf(Part(0)->FindRegionArena(p))->Free(p);
        return;
    }
    uint32_t c = ClassForBlock(Units(w) * kUnit);
    if (uint32_t nLimit = BinLimit(tc, c); tc.m_anCounts[c] >= nLimit) {
        FlushBin(tc, c, nLimit / 2);
    }
    StoreWord(HeaderOf(p), w | kCached);
    *reinterpret_cast<uint8_t**>(p) = tc.m_apBins[c];
    tc.m_apBins[c] = static_cast<uint8_t*>(p);
    ++tc.m_anCounts[c];
}

void FileDeferredFrees(ThreadCache& tc) {
    for (uint32_t i = 0; i < kDeferredFrees; ++i) {
        uint32_t k = (tc.m_nDeferredNext + i) % kDeferredFrees;
        if (void* p = tc.m_apDeferred[k]; p != nullptr) {
            tc.m_apDeferred[k] = nullptr;
            FileFreedBlock(tc, p);
        }
    }
}

void* HookAllocate(size_t n) {
    SHeapMemory* pHeap;
    ThreadCache* tc = ActiveCache(pHeap);
    if (n > kLargestClass || tc == nullptr) {
        return pHeap->Allocate(n);
    }
    uint32_t c = ClassForRequest(n);
    uint8_t* p = tc->m_apBins[c];
    if (p == nullptr) {
        // Blocks freed a moment ago may be of this class.
        FileDeferredFrees(*tc);
        p = tc->m_apBins[c];
    }
    if (p != nullptr) {
        uint8_t* pNext = *reinterpret_cast<uint8_t**>(p);
        // The next block of the bin may have left the caches since it was
        // filed: fetch its header and link now, before they are needed
        // (two lines when the payload starts a line). A prefetch never
        // faults, so an empty bin's null needs no test.
        __builtin_prefetch(
            reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(pNext) - sizeof(Header)), 1);
        __builtin_prefetch(pNext, 1);
        tc->m_apBins[c] = pNext;
        --tc->m_anCounts[c];
        MarkCached(p, false);
        return p;
    }
    void* apBlocks[32];
    uint32_t nWant = std::clamp<uint32_t>(BinLimit(*tc, c) / 2, 1, 32);
    if (tc->m_anGrowth[c] < kMaxBinGrowth) {
        ++tc->m_anGrowth[c];
    }
    uint32_t nGot = pHeap->AllocateBatch(ClassSize(c), apBlocks, nWant);
    if (nGot == 0) {
        return nullptr;
    }
    for (uint32_t i = 1; i < nGot; ++i) {
        auto* q = static_cast<uint8_t*>(apBlocks[i]);
        uint32_t k = ClassForBlock(Units(LoadWord(HeaderOf(q))) * kUnit);
        MarkCached(q, true);
        *reinterpret_cast<uint8_t**>(q) = tc->m_apBins[k];
        tc->m_apBins[k] = q;
        ++tc->m_anCounts[k];
    }
    return apBlocks[0];
}

void HookFree(void* p) {
    if (p == nullptr) {
        return;
    }
    SHeapMemory::Arena* pArena = Part(0)->FindRegionArena(p);
    if (pArena == nullptr) {
        Part(0)->Free(p);  // hands it to the allocator that made it
        return;
    }
    SHeapMemory* pHome;
    ThreadCache* tc = ActiveCache(pHome);
    // A large block goes back at once: only small blocks wait in the ring.
    // The one block of a large arena starts right after the arena's header,
    // so only a block there needs a look at the arena's kind (a line that
    // may have left the caches).
    bool bFirstInArena = static_cast<uint8_t*>(p) == reinterpret_cast<uint8_t*>(pArena) +
                                                         SHeapMemory::kArenaHeaderSize +
                                                         SHeapMemory::kBlockHeaderSize;
    if (tc == nullptr ||
        (bFirstInArena && SHeapMemory::GetArenaKind(pArena) == SHeapMemory::ARENA_LARGE)) {
        uint64_t w = LoadWord(HeaderOf(p));
        if (IsAllocated(w) && (w & kCached) == 0) {
            PartOf(pArena)->Free(p);
        }
        return;
    }
    if (IsDeferred(*tc, p)) {
        return;  // freed twice: ignored
    }
    __builtin_prefetch(HeaderOf(p), 1);
    uint32_t k = tc->m_nDeferredNext;
    void* pOldest = tc->m_apDeferred[k];
    tc->m_apDeferred[k] = p;
    tc->m_nDeferredNext = (k + 1) % kDeferredFrees;
    if (pOldest != nullptr) {
        FileFreedBlock(*tc, pOldest);
    }
}

void* HookReallocate(void* p, size_t n) {
    if (p == nullptr) {
        return HookAllocate(n);
    }
    SHeapMemory::Arena* pArena = Part(0)->FindRegionArena(p);
    if (pArena == nullptr) {
        return Part(0)->Reallocate(p, n);  // hands it to the allocator that made it
    }
    uint64_t w = LoadWord(HeaderOf(p));
    SHeapMemory* pHome;
    ThreadCache* tc = ActiveCache(pHome);
    if (!IsAllocated(w) || (w & kCached) != 0 || (tc != nullptr && IsDeferred(*tc, p))) {
        return HookAllocate(n);  // not a live block: a fresh one, nothing copied
    }
    size_t nOld = Units(w) * kUnit;
    if (n <= nOld) {
        return p;
    }
    if (n > kLargestClass) {
        return PartOf(pArena)->Reallocate(p, n);
    }
    void* q = HookAllocate(n);
    if (q != nullptr) {
        std::memcpy(q, p, nOld);
        HookFree(p);
    }
    return q;
}

}  // namespace

void InitializeHeapMemory() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        // Two parts per processor: with more threads than processors, a
        // thread that the system stops while it holds its part's lock (a
        // batch takes a while) would keep the thread sharing that part
        // waiting for the rest of a time slice.
        uint32_t nParts = static_cast<uint32_t>(
            std::clamp(2 * Platform::LogicalProcessorCount(), 1, static_cast<int>(kMaxParts)));
        for (uint32_t i = 0; i < nParts; ++i) {
            void* pStorage = std::malloc(sizeof(SHeapMemory));
            if (pStorage == nullptr) {
                if (i == 0) {
                    Platform::DebugOutput("SHeapMemory: the heap could not be made\n");
                    return;
                }
                nParts = i;
                break;
            }
            // Blocks move through the thread caches in batches, which
            // empties and refills arenas often: each part keeps up to 64
            // empty arenas (4 MiB), so that pages are not given back and
            // asked for again all the time; giving pages back stops every
            // thread of the process for a flush of address translations.
            g_apParts[i] =
                new (pStorage) SHeapMemory(kPartSpareArenas, i == 0 ? nullptr : g_apParts[0], i);
            g_apParts[i]->SetForeignAllocator(vsl_stub_relloc, vsl_stub_free);
        }
        g_nParts.store(nParts, std::memory_order_release);
        if (Platform::kAddressSanitizer && Platform::EngineHeapVisibleToSanitizer()) {
            // The hooks stay on the base library's heap, whose blocks the
            // sanitizer sees one by one; this heap carves its own arenas.
            return;
        }
        vsl_stub_malloc = &HookAllocate;
        vsl_stub_relloc = &HookReallocate;
        vsl_stub_free = &HookFree;
        AdoptProgramAllocatorHooks();
    });
}

void AdoptProgramAllocatorHooks(void* (*pfnFind)(const char* pszName)) {
    if (pfnFind == nullptr) {
        pfnFind = &Platform::FindProgramExport;
    }
    // A program linked with this library finds its own variables here, and
    // they hold what they hold already.
    if (auto* p = static_cast<void* (**)(size_t)>(pfnFind("vsl_stub_malloc")); p != nullptr) {
        vsl_stub_malloc = *p;
    }
    if (auto* p = static_cast<void* (**)(void*, size_t)>(pfnFind("vsl_stub_relloc"));
        p != nullptr) {
        vsl_stub_relloc = *p;
    }
    if (auto* p = static_cast<void (**)(void*)>(pfnFind("vsl_stub_free")); p != nullptr) {
        vsl_stub_free = *p;
    }
}

SHeapMemory* GetProcessHeapMemory(uint32_t nPart) {
    return nPart < g_nParts.load(std::memory_order_acquire) ? g_apParts[nPart] : nullptr;
}

uint32_t GetProcessHeapMemoryPartCount() {
    return g_nParts.load(std::memory_order_acquire);
}

}  // namespace SSystem
