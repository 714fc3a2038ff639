#include "common/system/s_heap_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/system/s_allocator_hooks.h"
#include "platform/debug_output.h"
#include "platform/page_memory.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SHeapMemory, "SSystem::SHeapMemory", VSLObject)

namespace SSystem {

namespace {

// Block header word: flags in the top bits, the payload size in 16-byte
// units below. The second word is the payload size of the block before.
constexpr uint64_t kFree = 1ull << 63;
constexpr uint64_t kLast = 1ull << 62;
constexpr uint64_t kFirst = 1ull << 61;
constexpr uint64_t kMark = 1ull << 60;
constexpr uint64_t kCached = 1ull << 59;  // allocated, parked in a thread cache
constexpr uint64_t kFlagMask = kFree | kLast | kFirst | kMark | kCached;
constexpr uint64_t kUnitsMask = kCached - 1;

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
    size_t RegionSize() const { return m_nRegionAndKind & ~uint64_t(0xFFF); }
    uint32_t Kind() const { return static_cast<uint32_t>(m_nRegionAndKind & 1); }
    bool Holds(const void* p) const {
        auto* q = static_cast<const uint8_t*>(p);
        auto* pArea = reinterpret_cast<const uint8_t*>(this) + kArenaHeaderSize;
        return q >= pArea && q < pArea + m_nAreaSize;
    }
};
static_assert(sizeof(SHeapMemory::Arena) == SHeapMemory::kArenaHeaderSize);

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

void InitArena(Arena* a, size_t nRegion, uint32_t nKind) {
    a->m_nAreaSize = (nRegion - SHeapMemory::kArenaHeaderSize) & ~uint64_t(kUnit - 1);
    a->m_pFreeHead = nullptr;
    a->m_pPrev = nullptr;
    a->m_pNext = nullptr;
    a->m_nRegionAndKind = nRegion | nKind;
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

SHeapMemory::SHeapMemory() {
    m_nPageSize = Platform::kPageSize != 0 ? Platform::kPageSize : 65536;
    m_nSmallArenaSize = RoundUp(std::max<size_t>(m_nPageSize, 65536), m_nPageSize);
    m_pppMap = static_cast<Arena***>(Platform::PageAllocate(kMapEntries * sizeof(Arena**)));
}

SHeapMemory::~SHeapMemory() {
    for (Arena** ppHead : {&m_pSmallArenas, &m_pLargeArenas}) {
        while (*ppHead != nullptr) {
            Arena* a = *ppHead;
            *ppHead = a->m_pNext;
            Platform::PageFree(a, a->RegionSize());
        }
    }
    if (m_pSpareArena != nullptr) {
        Platform::PageFree(m_pSpareArena, m_pSpareArena->RegionSize());
    }
    if (m_pppMap != nullptr) {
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

// Arenas start on a region boundary, so a region never holds two arenas and
// one map read finds the arena of any pointer.
SHeapMemory::Arena* SHeapMemory::NewArena(size_t nRegionSize, uint32_t nKind) {
    if (nRegionSize > (size_t(1) << 46)) {
        return nullptr;
    }
    size_t nMapped = nRegionSize + kRegionSize;
    auto* pBase = static_cast<uint8_t*>(Platform::PageAllocate(nMapped));
    if (pBase == nullptr) {
        return nullptr;
    }
    auto nStart = RoundUp(reinterpret_cast<uintptr_t>(pBase), kRegionSize);
    auto* pStart = reinterpret_cast<uint8_t*>(nStart);
    if (pStart != pBase) {
        Platform::PageFree(pBase, static_cast<size_t>(pStart - pBase));
    }
    size_t nTail = static_cast<size_t>((pBase + nMapped) - (pStart + nRegionSize));
    if (nTail != 0) {
        Platform::PageFree(pStart + nRegionSize, nTail);
    }
    auto* a = reinterpret_cast<Arena*>(pStart);
    InitArena(a, nRegionSize, nKind);
    if (!Register(a)) {
        Platform::PageFree(a, nRegionSize);
        return nullptr;
    }
    return a;
}

void SHeapMemory::ReleaseArena(Arena* a) {
    Unregister(a);
    Platform::PageFree(a, a->RegionSize());
}

void SHeapMemory::SetMapEntry(uintptr_t nRegion, Arena* pArena) {
    Arena** ppLeaf =
        std::atomic_ref<Arena**>(m_pppMap[nRegion >> 16]).load(std::memory_order_acquire);
    if (ppLeaf == nullptr) {
        if (pArena == nullptr) {
            return;
        }
        ppLeaf = static_cast<Arena**>(Platform::PageAllocate(kMapEntries * sizeof(Arena*)));
        if (ppLeaf == nullptr) {
            return;
        }
        std::atomic_ref<Arena**>(m_pppMap[nRegion >> 16]).store(ppLeaf, std::memory_order_release);
    }
    std::atomic_ref<Arena*>(ppLeaf[nRegion & 0xFFFF]).store(pArena, std::memory_order_release);
}

bool SHeapMemory::Register(Arena* a) {
    if (m_pppMap == nullptr) {
        return false;
    }
    auto nBase = reinterpret_cast<uintptr_t>(a);
    uintptr_t nFirst = nBase >> kRegionShift;
    uintptr_t nLast = (nBase + a->RegionSize() - 1) >> kRegionShift;
    if ((nLast >> 32) != 0) {
        return false;  // beyond the 48-bit addresses the map covers
    }
    for (uintptr_t r = nFirst; r <= nLast; ++r) {
        SetMapEntry(r, a);
        Arena** ppLeaf = m_pppMap[r >> 16];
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
    auto nBase = reinterpret_cast<uintptr_t>(a);
    for (uintptr_t r = nBase >> kRegionShift; r <= (nBase + a->RegionSize() - 1) >> kRegionShift;
         ++r) {
        SetMapEntry(r, nullptr);
    }
}

SHeapMemory::Arena* SHeapMemory::FindArena(const void* p) const {
    auto n = reinterpret_cast<uintptr_t>(p) >> kRegionShift;
    if (m_pppMap == nullptr || (n >> 32) != 0) {
        return nullptr;
    }
    Arena** ppLeaf = std::atomic_ref<Arena**>(m_pppMap[n >> 16]).load(std::memory_order_acquire);
    if (ppLeaf == nullptr) {
        return nullptr;
    }
    Arena* a = std::atomic_ref<Arena*>(ppLeaf[n & 0xFFFF]).load(std::memory_order_acquire);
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

void* SHeapMemory::AllocateLarge(size_t n) {
    if (n > (size_t(1) << 46)) {
        OutOfMemory(n);
        return nullptr;
    }
    size_t nRegion = RoundUp(RoundUp(n, kUnit) + kArenaHeaderSize + kBlockHeaderSize, m_nPageSize);
    Arena* a = NewArena(nRegion, ARENA_LARGE);
    if (a == nullptr) {
        OutOfMemory(n);
        return nullptr;
    }
    PushArena(m_pLargeArenas, a);
    return FirstFit(a, nRegion - kArenaHeaderSize - kBlockHeaderSize);
}

void* SHeapMemory::AllocateLocked(size_t n) {
    if (n > GetLargeRequestLimit()) {
        return AllocateLarge(n);
    }
    for (Arena* a = m_pSmallArenas; a != nullptr; a = a->m_pNext) {
        if (uint8_t* p = FirstFit(a, n)) {
            return p;
        }
    }
    Arena* a = m_pSpareArena;
    if (a != nullptr) {
        m_pSpareArena = nullptr;
    } else {
        a = NewArena(m_nSmallArenaSize, ARENA_SMALL);
        if (a == nullptr) {
            OutOfMemory(n);
            return nullptr;
        }
    }
    PushArena(m_pSmallArenas, a);
    return FirstFit(a, n);
}

void* SHeapMemory::Allocate(size_t n) {
    SCriticalSectionLock lock(m_lock);
    return AllocateLocked(n);
}

uint32_t SHeapMemory::AllocateBatch(size_t n, void** ppBlocks, uint32_t nCount) {
    SCriticalSectionLock lock(m_lock);
    uint32_t i = 0;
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
    Arena*& pHead = a->Kind() == ARENA_SMALL ? m_pSmallArenas : m_pLargeArenas;
    if (IsEmptyBlock(h)) {
        UnlinkArena(pHead, a);
        if (a->Kind() == ARENA_SMALL && m_pSpareArena == nullptr) {
            m_pSpareArena = a;  // kept, still registered
        } else {
            ReleaseArena(a);
        }
    } else if (pHead != a) {
        UnlinkArena(pHead, a);
        PushArena(pHead, a);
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
    for (Arena* a = nKind == ARENA_SMALL ? m_pSmallArenas : m_pLargeArenas; a != nullptr;
         a = a->m_pNext) {
        ++n;
    }
    return n;
}

bool SHeapMemory::HasSpareArena() const {
    SCriticalSectionLock lock(const_cast<SCriticalSection&>(m_lock));
    return m_pSpareArena != nullptr;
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
    for (Arena* a = m_pSmallArenas; a != nullptr; a = a->m_pNext) {
        if (!check(a)) {
            return false;
        }
    }
    for (Arena* a = m_pLargeArenas; a != nullptr; a = a->m_pNext) {
        if (!check(a)) {
            return false;
        }
    }
    return m_pSpareArena == nullptr || check(m_pSpareArena);
}

// ---------------------------------------------- the hooks and thread caches

namespace {

std::atomic<SHeapMemory*> g_pProcessHeap{nullptr};

// Small blocks freed through the hooks are parked per thread, by payload
// size, and handed out again without the heap's lock; the heap sees them as
// allocated. Batches move between a cache and the heap under one lock.
constexpr uint32_t kCacheClasses = 128;  // payloads of 16 to 2,048 bytes
constexpr size_t kCacheMaxBytes = kCacheClasses * kUnit;

struct ThreadCache {
    uint8_t* m_apBins[kCacheClasses];
    uint16_t m_anCounts[kCacheClasses];
    uint8_t m_nState;  // 0 unused, 1 active, 2 its thread is ending
};
constinit thread_local ThreadCache t_cache = {};

uint32_t BinLimit(uint32_t c) {
    uint32_t n = static_cast<uint32_t>(32768 / ((c + 1) * kUnit));
    return std::clamp<uint32_t>(n, 8, 64);
}

void FlushBin(SHeapMemory* pHeap, ThreadCache& tc, uint32_t c, uint32_t nKeep) {
    void* apBlocks[64];
    while (tc.m_anCounts[c] > nKeep) {
        uint32_t n = 0;
        while (tc.m_anCounts[c] > nKeep && n < 64) {
            uint8_t* p = tc.m_apBins[c];
            tc.m_apBins[c] = *reinterpret_cast<uint8_t**>(p);
            --tc.m_anCounts[c];
            apBlocks[n++] = p;
        }
        pHeap->FreeBatch(apBlocks, n);
    }
}

struct ThreadCacheReleaser {
    ~ThreadCacheReleaser() {
        ThreadCache& tc = t_cache;
        if (SHeapMemory* pHeap = g_pProcessHeap.load(std::memory_order_acquire)) {
            for (uint32_t c = 0; c < kCacheClasses; ++c) {
                FlushBin(pHeap, tc, c, 0);
            }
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

ThreadCache* ActiveCache() {
    ThreadCache& tc = t_cache;
    if (tc.m_nState == 1) {
        return &tc;
    }
    if (tc.m_nState == 2) {
        return nullptr;
    }
    // First use on this thread: make sure the cache is emptied at its end.
    static_cast<void>(&t_releaser);
    tc.m_nState = 1;
    return &tc;
}

void* HookAllocate(size_t n) {
    SHeapMemory* pHeap = g_pProcessHeap.load(std::memory_order_relaxed);
    ThreadCache* tc;
    if (n > kCacheMaxBytes || (tc = ActiveCache()) == nullptr) {
        return pHeap->Allocate(n);
    }
    uint32_t c = static_cast<uint32_t>(UnitsFor(n) - 1);
    uint8_t* p = tc->m_apBins[c];
    if (p != nullptr) {
        tc->m_apBins[c] = *reinterpret_cast<uint8_t**>(p);
        --tc->m_anCounts[c];
        MarkCached(p, false);
        return p;
    }
    void* apBlocks[32];
    uint32_t nWant = std::min<uint32_t>(BinLimit(c) / 2, 32);
    uint32_t nGot = pHeap->AllocateBatch((c + 1) * kUnit, apBlocks, nWant);
    if (nGot == 0) {
        return nullptr;
    }
    for (uint32_t i = 1; i < nGot; ++i) {
        auto* q = static_cast<uint8_t*>(apBlocks[i]);
        uint32_t k = static_cast<uint32_t>(Units(LoadWord(HeaderOf(q))) - 1);
        if (k >= kCacheClasses) {
            pHeap->Free(q);
            continue;
        }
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
    SHeapMemory* pHeap = g_pProcessHeap.load(std::memory_order_relaxed);
    if (pHeap->FindArena(p) == nullptr) {
        pHeap->Free(p);  // hands it to the allocator that made it
        return;
    }
    uint64_t w = LoadWord(HeaderOf(p));
    if (!IsAllocated(w) || (w & kCached) != 0) {
        return;  // not a live block (freed twice): ignored
    }
    uint64_t u = Units(w);
    ThreadCache* tc;
    if (u > kCacheClasses || (tc = ActiveCache()) == nullptr) {
        pHeap->Free(p);
        return;
    }
    uint32_t c = static_cast<uint32_t>(u - 1);
    if (tc->m_anCounts[c] >= BinLimit(c)) {
        FlushBin(pHeap, *tc, c, BinLimit(c) / 2);
    }
    MarkCached(p, true);
    *reinterpret_cast<uint8_t**>(p) = tc->m_apBins[c];
    tc->m_apBins[c] = static_cast<uint8_t*>(p);
    ++tc->m_anCounts[c];
}

void* HookReallocate(void* p, size_t n) {
    if (p == nullptr) {
        return HookAllocate(n);
    }
    SHeapMemory* pHeap = g_pProcessHeap.load(std::memory_order_relaxed);
    if (pHeap->FindArena(p) == nullptr) {
        return pHeap->Reallocate(p, n);  // hands it to the allocator that made it
    }
    uint64_t w = LoadWord(HeaderOf(p));
    if (!IsAllocated(w) || (w & kCached) != 0) {
        return HookAllocate(n);  // not a live block: a fresh one, nothing copied
    }
    size_t nOld = Units(w) * kUnit;
    if (n <= nOld) {
        return p;
    }
    if (nOld > kCacheMaxBytes || n > kCacheMaxBytes) {
        return pHeap->Reallocate(p, n);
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
        void* pStorage = std::malloc(sizeof(SHeapMemory));
        if (pStorage == nullptr) {
            Platform::DebugOutput("SHeapMemory: the heap could not be made\n");
            return;
        }
        auto* pHeap = new (pStorage) SHeapMemory;
        pHeap->SetForeignAllocator(vsl_stub_relloc, vsl_stub_free);
        g_pProcessHeap.store(pHeap, std::memory_order_release);
        vsl_stub_malloc = &HookAllocate;
        vsl_stub_relloc = &HookReallocate;
        vsl_stub_free = &HookFree;
    });
}

SHeapMemory* GetProcessHeapMemory() {
    return g_pProcessHeap.load(std::memory_order_acquire);
}

}  // namespace SSystem
