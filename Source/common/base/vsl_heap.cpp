// Block heaps and stack heaps.
//
// A block heap is a chain of segments. Each segment is an 80-byte header
// followed by blocks that fill it exactly; every block is an 8-byte header and
// a payload of a multiple of 8 bytes. The first block of a segment, the head
// block, is always free, anchors the segment's free list and is where new
// blocks are carved from (at its end). Blocks refer to one another with
// 32-bit distances and segment offsets, so the sizes stay the same whatever
// the pointer size.
//
// Besides the largest-free hint of the header, a segment keeps a bound of
// its free blocks other than the head block in the head block's third
// payload word, after the free-list links (the head block is never handed
// out and keeps at least 24 payload bytes): none of them is larger. A
// search passes over a segment in which, by that bound and the head block's
// own size, no block can fit, without walking its free list: a full or
// finely fragmented segment costs two reads instead of a walk. The hint of
// such a segment falls to the larger of the two sizes, which is what the
// walk would leave when the head block is the only free block.
#include "common/base/vsl_heap.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "common/base/vsl_heap_internal.h"
#include "common/kernels/vsl_processor.h"
#include "platform/core/address_sanitizer.h"
#include "platform/core/atomic.h"
#include "platform/thread/critical_section.h"
#include "platform/core/debug_output.h"
#include "platform/core/memory_probe.h"
#include "platform/ui/message_box.h"
#include "platform/core/page_memory.h"

struct VSLHeapSide;

// Segment header. The first segment of a heap is the heap handle and carries
// the heap-wide fields (last segment, lock, grow size).
struct VSLHeapSegment {
    VSLHeapSegment* m_pNext;   // next segment, null at the end
    VSLHeapSegment* m_pPrev;   // previous segment, null in the first
    uint32_t m_nHeadBlock;     // offset of the head block; 0 in a dedicated segment
    uint32_t m_nFreeBytes;     // payload bytes of the free blocks, head block included
    int32_t m_nLargestFree;    // largest-free hint: lowered by failed searches, raised by frees
    uint32_t m_nGrowSize;      // heap's grow size in the first segment, else 65,536
    VSLHeapSegment* m_pLast;   // first segment: last of the chain, null when alone
    uint32_t m_nFlags;         // flags given at creation
    uint32_t m_nSegmentSize;   // whole segment in bytes, a multiple of 4,096
    int32_t m_nRefCount;       // 1 + one per segment of another heap carved from this
    uint32_t m_nMemoryOffset;  // segment start less the start of its memory (parent block or pages)
    VSLHeapSegment* m_pParentHeap;  // heap the memory came from; null: the system
    VSLHeapSide* m_pSide;           // first segment: the heap's lock and segment index
    VSLHeapSegment* m_pHeap;        // the heap (first segment) this segment belongs to
};
static_assert(sizeof(VSLHeapSegment) == 80, "segment header must stay 80 bytes");

// Stack-heap chunk header; the first chunk is the handle.
struct VSLStackHeapChunk {
    VSLStackHeapChunk* m_pNext;     // next chunk
    VSLStackHeapChunk* m_pCurrent;  // first chunk: the chunk allocations come from
    uint32_t m_nGrowSize;           // size of further chunks
    uint32_t m_nDataOffset;         // data area, from the chunk start (32)
    uint32_t m_nCapacity;           // data bytes (chunk size less 32)
    uint32_t m_nUsed;               // data bytes handed out
};
static_assert(sizeof(VSLStackHeapChunk) == 32, "stack heap chunk header must stay 32 bytes");

namespace {

constexpr uint32_t kSegmentHeaderSize = 80;
constexpr uint32_t kBlockHeaderSize = 8;
constexpr uint32_t kHeadOverhead = 88;        // segment header + head block header
constexpr uint32_t kDedicatedOverhead = 128;  // + block header + the head block's 32 bytes
constexpr uint32_t kSegmentOverhead = 168;    // room an ordinary segment adds to a request
constexpr uint32_t kHeadReserve = 32;         // the head block never drops below this
constexpr uint32_t kDefaultSize = 65536;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kMaxSegment = 1u << 30;  // the head block must still describe it
constexpr size_t kMaxRequest = kMaxSegment - kPage;
constexpr uint32_t kShrinkMoveLimit = 256;
constexpr uint32_t kStackChunkHeader = 32;
constexpr size_t kMaxStackRequest = size_t(1) << 31;

// Word 0 of a block header.
enum : uint32_t {
    kFree = 0x80000000u,
    kLast = 0x40000000u,
    kHead = 0x20000000u,
    kMark = 0x10000000u,
    kSizeMask = 0x0FFFFFFFu,
};

// A block in use belongs to its caller, and its header word is only written
// by the thread that holds it, the heap's lock held or not: parking a block
// in the thread's cache of the global heap and taking it back (see below)
// change its head bit without the lock. A holder of the lock meanwhile reads
// that word when the block is the neighbour of one it frees, grows or moves,
// or when it walks the segment. So the word is read with relaxed atomic
// loads, and the two changes outside the lock are relaxed atomic stores
// (plain moves on x86); every other write is under the lock, to a free block
// or to the caller's own block, which no other thread reads meanwhile.
struct Block {
    uint32_t m_nInfo;  // flag bits and payload / 4
    uint32_t m_nBack;  // bytes back to the preceding block (to the segment in a head block)

    uint32_t Info() const {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(m_nInfo))
            .load(std::memory_order_relaxed);
    }
    // The head bit of the caller's own block, set or cleared outside the lock.
    void SetParked(bool bParked) {
        const uint32_t info = Info();
        std::atomic_ref<uint32_t>(m_nInfo).store(bParked ? info | kHead : info & ~kHead,
                                                 std::memory_order_relaxed);
    }
    uint32_t Payload() const { return (Info() & kSizeMask) << 2; }
    void SetPayload(uint32_t n) { m_nInfo = (Info() & ~kSizeMask) | (n >> 2); }
    bool Has(uint32_t bits) const { return (Info() & bits) != 0; }
    char* Data() { return reinterpret_cast<char*>(this) + kBlockHeaderSize; }
    Block* Next() { return reinterpret_cast<Block*>(Data() + Payload()); }
    Block* Prev() { return reinterpret_cast<Block*>(reinterpret_cast<char*>(this) - m_nBack); }
};
static_assert(sizeof(Block) == kBlockHeaderSize);

// The first two payload words of a free block: segment offsets of the
// previous and next free block (0: none).
struct FreeLinks {
    uint32_t m_nPrev;
    uint32_t m_nNext;
};

char* Base(VSLHeapSegment* s) {
    return reinterpret_cast<char*>(s);
}
Block* BlockAt(VSLHeapSegment* s, uint32_t offset) {
    return reinterpret_cast<Block*>(Base(s) + offset);
}
uint32_t OffsetOf(VSLHeapSegment* s, const Block* b) {
    return static_cast<uint32_t>(reinterpret_cast<const char*>(b) - Base(s));
}
Block* FirstBlock(VSLHeapSegment* s) {
    return BlockAt(s, kSegmentHeaderSize);
}
FreeLinks* Links(Block* b) {
    return reinterpret_cast<FreeLinks*>(b->Data());
}
Block* HeaderOf(const void* payload) {
    return reinterpret_cast<Block*>(const_cast<char*>(static_cast<const char*>(payload)) -
                                    kBlockHeaderSize);
}
void PointBack(Block* b, Block* preceding) {
    b->m_nBack =
        static_cast<uint32_t>(reinterpret_cast<char*>(b) - reinterpret_cast<char*>(preceding));
}
// The block after b points back to b again (after b moved or grew).
void FixFollower(Block* b) {
    if (!b->Has(kLast)) {
        PointBack(b->Next(), b);
    }
}
bool IsBlockInUse(const Block* b) {
    return (b->Info() & (kFree | kHead | kMark)) == kMark;
}
// A block parked in a thread's cache of the global heap (see the thread
// caches below): in use for the segment (its neighbours do not merge with
// it), but no block in use for the callers. The head bit without the free
// bit marks it: a head block is always free.
bool IsParkedBlock(const Block* b) {
    return (b->Info() & (kFree | kHead)) == kHead;
}
bool IsEmptySegment(VSLHeapSegment* s) {
    return (FirstBlock(s)->Info() & (kHead | kLast)) == (kHead | kLast);
}

uint32_t RoundUp(uint32_t n, uint32_t to) {
    return (n + to - 1) & ~(to - 1);
}
uint32_t RoundRequest(size_t n) {
    return n == 0 ? 8 : static_cast<uint32_t>((n + 7) & ~size_t(7));
}

void Unlink(VSLHeapSegment* s, Block* b) {
    FreeLinks* l = Links(b);
    if (l->m_nPrev != 0) {
        Links(BlockAt(s, l->m_nPrev))->m_nNext = l->m_nNext;
    }
    if (l->m_nNext != 0) {
        Links(BlockAt(s, l->m_nNext))->m_nPrev = l->m_nPrev;
    }
}

void InsertAfterHead(VSLHeapSegment* s, Block* b) {
    Block* head = BlockAt(s, s->m_nHeadBlock);
    FreeLinks* hl = Links(head);
    FreeLinks* bl = Links(b);
    uint32_t off = OffsetOf(s, b);
    bl->m_nPrev = s->m_nHeadBlock;
    bl->m_nNext = hl->m_nNext;
    if (hl->m_nNext != 0) {
        Links(BlockAt(s, hl->m_nNext))->m_nPrev = off;
    }
    hl->m_nNext = off;
}

// Moves a free block's header and links to a new address inside the same
// segment and repairs its list neighbours.
Block* MoveFreeHeader(VSLHeapSegment* s, Block* from, Block* to) {
    Block header = *from;
    FreeLinks links = *Links(from);
    *to = header;
    *Links(to) = links;
    uint32_t off = OffsetOf(s, to);
    if (links.m_nPrev != 0) {
        Links(BlockAt(s, links.m_nPrev))->m_nNext = off;
    }
    if (links.m_nNext != 0) {
        Links(BlockAt(s, links.m_nNext))->m_nPrev = off;
    }
    return to;
}

// The bound of the free blocks other than the head block: every one of them
// has at most this payload. Allocations only shrink free blocks, so it stays
// true; frees and in-place shrinking raise it, and a walk that finds nothing
// sets it to the exact largest.
uint32_t& OtherFreeBound(VSLHeapSegment* s) {
    return reinterpret_cast<uint32_t*>(FirstBlock(s)->Data())[2];
}

// Raises the hint and, for a block other than the head block, the bound.
void RaiseHint(VSLHeapSegment* s, Block* b) {
    uint32_t payload = b->Payload();
    if (static_cast<int32_t>(payload) > s->m_nLargestFree) {
        s->m_nLargestFree = static_cast<int32_t>(payload);
    }
    if (!b->Has(kHead) && payload > OtherFreeBound(s)) {
        OtherFreeBound(s) = payload;
    }
}

// True when no free block of the segment can hold the rounded size (the
// head block needs 32 bytes more, every other block 8 more), so that a walk
// would find nothing; the hint then falls to the larger of the head block's
// size and the bound.
bool PassOver(VSLHeapSegment* s, uint32_t nRounded) {
    const uint32_t head = FirstBlock(s)->Payload();
    const uint32_t other = OtherFreeBound(s);
    if (head >= nRounded + kHeadReserve || other >= nRounded + kBlockHeaderSize) {
        return false;
    }
    const auto largest = static_cast<int32_t>(std::max(head, other));
    if (largest < s->m_nLargestFree) {
        s->m_nLargestFree = largest;
    }
    return true;
}

// ---- process-wide state -------------------------------------------------

std::atomic<VSLHeapSegment*> g_pGlobalHeap{nullptr};
// How many global heaps were destroyed so far (see GlobalHeapGeneration).
std::atomic<uint32_t> g_nGlobalHeapGeneration{0};
std::atomic<uint32_t> g_nGlobalFlags{0};
std::atomic<PFN_VSL_HEAP_NO_MEMORY> g_pfnNoMemory{nullptr};
// Counts the segments the global heap gave up so far (see the thread caches).
std::atomic<uint32_t> g_nGlobalSegmentEpoch{0};
// How many holds of vslHeapLock the global heap has now: while it has any,
// the thread caches stand aside and every call waits for the lock.
std::atomic<uint32_t> g_nGlobalLockHolds{0};

std::mutex& GlobalHeapMutex() {
    static std::mutex mutex;
    return mutex;
}

uint32_t GlobalFlags() {
    return g_nGlobalFlags.load(std::memory_order_relaxed);
}

VSLHeapSegment* ResolveHeap(HVSLHEAP h) {
    if (h != nullptr) {
        return h;
    }
    VSLHeapSegment* heap = g_pGlobalHeap.load(std::memory_order_acquire);
    return heap != nullptr ? heap : vslGetGlobalHeap();
}
VSLHeapSegment* ExistingHeap(HVSLHEAP h) {
    return h != nullptr ? h : g_pGlobalHeap.load(std::memory_order_acquire);
}

const char kNoMemoryCaption[] = "◆ VSL メモリアロケーション ◆";
const char kNoMemoryText[] =
    "メモリ確保に失敗しました。\n他のアプリケーションで使用しているメモリを解放してください。\n"
    "メモリ確保を再実行しますか？";
const char kDumpTitle[] = "VSL の解放されていないメモリブロックがあります\n";

// Asks whether to try again after the system refused memory. Never called
// with a heap lock held by this module.
bool AskRetry(int nAttempt, uint32_t nFlags) {
    PFN_VSL_HEAP_NO_MEMORY pfn = g_pfnNoMemory.load(std::memory_order_acquire);
    if (pfn != nullptr) {
        int answer = pfn(nAttempt);
        return answer == 0 || answer == VSL_HEAP_RETRY;
    }
    if ((nFlags | GlobalFlags()) & VSL_HEAP_NULL_ON_FAILURE) {
        return false;
    }
    return Platform::ShowMessageBox(kNoMemoryText, kNoMemoryCaption, Platform::kMbYesNo) ==
           Platform::kIdYes;
}

}  // namespace

// Kept beside the first segment, so that the header keeps its 80 bytes: the
// lock of a heap made without the no-lock flag, and the heap's segments
// sorted by address, which finds the segment of a block without walking the
// chain. Side records sit on one process-wide list, so that a heap still
// alive at exit owns reachable memory.
struct VSLHeapSide {
    struct Range {
        const char* pBegin;
        const char* pEnd;
        VSLHeapSegment* pSegment;
    };
    std::optional<Platform::CriticalSection> lock;
    std::vector<Range> ranges;
    // The range found last: frees tend to come in runs within one segment.
    Range lastFound{nullptr, nullptr, nullptr};
    VSLHeapSide* pPrev = nullptr;
    VSLHeapSide* pNext = nullptr;
};

namespace {

std::mutex& SideListMutex() {
    static std::mutex mutex;
    return mutex;
}
VSLHeapSide* g_pSideList = nullptr;

VSLHeapSide* NewSide(bool bLocked) {
    auto* side = new (std::nothrow) VSLHeapSide;
    if (side == nullptr) {
        return nullptr;
    }
    if (bLocked) {
        side->lock.emplace();
    }
    std::lock_guard<std::mutex> guard(SideListMutex());
    side->pNext = g_pSideList;
    if (g_pSideList != nullptr) {
        g_pSideList->pPrev = side;
    }
    g_pSideList = side;
    return side;
}

void DeleteSide(VSLHeapSide* side) {
    if (side == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(SideListMutex());
        if (side->pPrev != nullptr) {
            side->pPrev->pNext = side->pNext;
        } else {
            g_pSideList = side->pNext;
        }
        if (side->pNext != nullptr) {
            side->pNext->pPrev = side->pPrev;
        }
    }
    delete side;
}

bool BeginsBefore(const char* p, const VSLHeapSide::Range& r) {
    return p < r.pBegin;
}

// Adds a segment to its heap's index; false when there is no memory for it.
bool AddRange(VSLHeapSegment* heap, VSLHeapSegment* s) {
    auto& ranges = heap->m_pSide->ranges;
    VSLHeapSide::Range range{Base(s), Base(s) + s->m_nSegmentSize, s};
    auto at = std::upper_bound(ranges.begin(), ranges.end(), range.pBegin, &BeginsBefore);
    try {
        ranges.insert(at, range);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void RemoveRange(VSLHeapSegment* heap, VSLHeapSegment* s) {
    if (heap == g_pGlobalHeap.load(std::memory_order_relaxed)) {
        // The threads' notes of the global heap's segments go stale.
        g_nGlobalSegmentEpoch.fetch_add(1, std::memory_order_relaxed);
    }
    auto& ranges = heap->m_pSide->ranges;
    auto at = std::upper_bound(ranges.begin(), ranges.end(), Base(s), &BeginsBefore);
    if (at != ranges.begin() && (at - 1)->pSegment == s) {
        ranges.erase(at - 1);
    }
    if (heap->m_pSide->lastFound.pSegment == s) {
        heap->m_pSide->lastFound = VSLHeapSide::Range{nullptr, nullptr, nullptr};
    }
}

// The heap's segment whose address range holds p, or null: the same answer
// as a walk along the chain, found by a binary search.
VSLHeapSegment* SearchRanges(VSLHeapSide* side, const char* p);

inline VSLHeapSegment* SegmentHolding(VSLHeapSegment* heap, const char* p) {
    VSLHeapSide* side = heap->m_pSide;
    if (p >= side->lastFound.pBegin && p < side->lastFound.pEnd) {
        return side->lastFound.pSegment;
    }
    return SearchRanges(side, p);
}

[[gnu::noinline]] VSLHeapSegment* SearchRanges(VSLHeapSide* side, const char* p) {
    const auto& ranges = side->ranges;
    size_t n = ranges.size();
    if (n == 0 || p < ranges[0].pBegin) {
        return nullptr;
    }
    // Branch-free search for the last range that begins at or before p.
    const VSLHeapSide::Range* base = ranges.data();
    while (n > 1) {
        size_t half = n / 2;
        base = base[half].pBegin <= p ? base + half : base;
        n -= half;
    }
    if (p >= base->pEnd) {
        return nullptr;
    }
    side->lastFound = *base;
    return base->pSegment;
}

Platform::CriticalSection* LockOf(VSLHeapSegment* heap) {
    VSLHeapSide* side = heap->m_pSide;
    return side != nullptr && side->lock ? &*side->lock : nullptr;
}

// Holds a heap's lock for one operation unless the effective flags say
// no-lock. Like a critical section with a spin count, a contended lock is
// watched for a short while before the thread blocks on it (the lock does
// that itself).
class HeapHold {
public:
    HeapHold(VSLHeapSegment* heap, uint32_t nFlags)
        : m_pLock((nFlags & VSL_HEAP_NO_LOCK) ? nullptr : LockOf(heap)) {
        if (m_pLock != nullptr) {
            m_pLock->Enter();
        }
    }
    ~HeapHold() { Release(); }
    HeapHold(const HeapHold&) = delete;
    HeapHold& operator=(const HeapHold&) = delete;
    void Release() {
        if (m_pLock != nullptr) {
            m_pLock->Leave();
            m_pLock = nullptr;
        }
    }

private:
    Platform::CriticalSection* m_pLock;
};

// ---- segments -----------------------------------------------------------

void ReleaseSegment(VSLHeapSegment* s);

// Offsets of segments within their pages: 0, 128, ... 3,968, in turn.
uint32_t NextColour() {
    static std::atomic<uint32_t> next{0};
    return (next.fetch_add(1, std::memory_order_relaxed) % 32) * 128;
}

// Makes one segment of a size already rounded to 4,096; asks nobody. Only a
// heap's first segment has a side record.
VSLHeapSegment* CreateSegment(uint32_t nSize, uint32_t nGrowSize, uint32_t nFlags,
                              VSLHeapSegment* pParent, bool bFurther) {
    char* memory;
    void* pMemory = nullptr;
    if (pParent != nullptr) {
        // The parent is asked quietly: whether to retry is decided here.
        pMemory = vslHeapAllocate(pParent, size_t(nSize) + 16,
                                  VSL_HEAP_ZERO_INIT | VSL_HEAP_NULL_ON_FAILURE);
        if (pMemory == nullptr) {
            return nullptr;
        }
        uintptr_t at = (reinterpret_cast<uintptr_t>(pMemory) + 15) & ~uintptr_t(15);
        memory = reinterpret_cast<char*>(at);
    } else {
        // One page more than the segment, which starts at a varying multiple
        // of 128 bytes into it: segment headers and head blocks then spread
        // over the cache sets instead of all falling into the same ones.
        char* pages = static_cast<char*>(Platform::PageAllocateReused(size_t(nSize) + kPage));
        if (pages == nullptr) {
            return nullptr;
        }
        memory = pages + NextColour();
        pMemory = pages;
    }
    VSLHeapSide* pSide = nullptr;
    if (!bFurther) {
        pSide = NewSide(!(nFlags & VSL_HEAP_NO_LOCK));
        if (pSide == nullptr) {
            if (pParent != nullptr) {
                vslHeapFree(pParent, pMemory, 0);
            } else {
                Platform::PageFreeForReuse(pMemory, size_t(nSize) + kPage);
            }
            return nullptr;
        }
    }
    auto* s = new (memory) VSLHeapSegment{};
    s->m_nGrowSize = nGrowSize;
    s->m_nFlags = nFlags;
    s->m_nSegmentSize = nSize;
    s->m_nRefCount = 1;
    s->m_pParentHeap = pParent;
    s->m_nMemoryOffset = static_cast<uint32_t>(memory - static_cast<char*>(pMemory));
    s->m_pSide = pSide;
    s->m_pHeap = s;
    if (pParent != nullptr) {
        Platform::InterlockedIncrement(&pParent->m_nRefCount);
    }
    Block* head = FirstBlock(s);
    head->m_nInfo = kFree | kLast | kHead | kMark;
    head->SetPayload(nSize - kHeadOverhead);
    head->m_nBack = kSegmentHeaderSize;
    *Links(head) = FreeLinks{0, 0};
    OtherFreeBound(s) = 0;
    s->m_nHeadBlock = kSegmentHeaderSize;
    s->m_nFreeBytes = nSize - kHeadOverhead;
    s->m_nLargestFree = static_cast<int32_t>(nSize - kHeadOverhead);
    if (pSide != nullptr && !AddRange(s, s)) {
        DeleteSide(pSide);
        s->m_pSide = nullptr;
        ReleaseSegment(s);
        return nullptr;
    }
    return s;
}

// Gives a segment's memory back to where it came from. The lock, if any, is
// the caller's business.
void ReleaseSegment(VSLHeapSegment* s) {
    VSLHeapSegment* pParent = s->m_pParentHeap;
    if (pParent != nullptr) {
        void* pParentBlock = Base(s) - s->m_nMemoryOffset;
        vslHeapFree(pParent, pParentBlock, 0);
        vslHeapDestroy(pParent);
    } else {
        char* pages = Base(s) - s->m_nMemoryOffset;
        size_t size = size_t(s->m_nSegmentSize) + kPage;
        Platform::PageFreeForReuse(pages, size);
    }
}

void UnlinkSegment(VSLHeapSegment* heap, VSLHeapSegment* s) {
    s->m_pPrev->m_pNext = s->m_pNext;
    if (s->m_pNext != nullptr) {
        s->m_pNext->m_pPrev = s->m_pPrev;
    } else {
        heap->m_pLast = s->m_pPrev == heap ? nullptr : s->m_pPrev;
    }
    s->m_pNext = s->m_pPrev = nullptr;
}

void InsertAfterFirst(VSLHeapSegment* heap, VSLHeapSegment* s) {
    s->m_pPrev = heap;
    s->m_pNext = heap->m_pNext;
    if (heap->m_pNext != nullptr) {
        heap->m_pNext->m_pPrev = s;
    } else {
        heap->m_pLast = s;
    }
    heap->m_pNext = s;
}

void Append(VSLHeapSegment* heap, VSLHeapSegment* s) {
    VSLHeapSegment* last = heap->m_pLast != nullptr ? heap->m_pLast : heap;
    last->m_pNext = s;
    s->m_pPrev = last;
    s->m_pNext = nullptr;
    heap->m_pLast = s;
}

// Swaps s with its predecessor p (neither is the first segment).
void RaiseSegment(VSLHeapSegment* heap, VSLHeapSegment* s) {
    VSLHeapSegment* p = s->m_pPrev;
    VSLHeapSegment* before = p->m_pPrev;
    VSLHeapSegment* after = s->m_pNext;
    before->m_pNext = s;
    s->m_pPrev = before;
    s->m_pNext = p;
    p->m_pPrev = s;
    p->m_pNext = after;
    if (after != nullptr) {
        after->m_pPrev = p;
    } else {
        heap->m_pLast = p;
    }
}

// The segment of this heap that holds block b, or null.
inline VSLHeapSegment* FindSegment(VSLHeapSegment* heap, Block* b) {
    Block* preceding = b->Prev();
    if ((preceding->Info() & (kFree | kHead | kMark)) == (kFree | kHead | kMark)) {
        auto* s = reinterpret_cast<VSLHeapSegment*>(reinterpret_cast<char*>(preceding) -
                                                    preceding->m_nBack);
        return s->m_pHeap == heap ? s : nullptr;
    }
    return SegmentHolding(heap, reinterpret_cast<const char*>(b));
}

// ---- allocation and free, lock held ------------------------------------

// Splits a block of the rounded size off the end of free block b, which
// keeps its place and links.
inline Block* CarveFromEnd(VSLHeapSegment* s, Block* b, uint32_t nRounded) {
    const uint32_t info = b->m_nInfo;
    const uint32_t remaining = ((info & kSizeMask) << 2) - nRounded - kBlockHeaderSize;
    auto* nb = reinterpret_cast<Block*>(b->Data() + remaining);
    nb->m_nInfo = kMark | (info & kLast) | (nRounded >> 2);
    nb->m_nBack = remaining + kBlockHeaderSize;
    b->m_nInfo = (info & ~(kLast | kSizeMask)) | (remaining >> 2);
    if (!(info & kLast)) {
        reinterpret_cast<Block*>(nb->Data() + nRounded)->m_nBack = nRounded + kBlockHeaderSize;
    }
    s->m_nFreeBytes -= nRounded + kBlockHeaderSize;
    return nb;
}

// Hands out a block of the rounded size from free block b of segment s.
Block* TakeBlock(VSLHeapSegment* s, Block* b, uint32_t nRounded) {
    uint32_t payload = b->Payload();
    if (b->Has(kHead) || payload >= nRounded + kHeadReserve) {
        return CarveFromEnd(s, b, nRounded);
    }
    Unlink(s, b);
    b->m_nInfo &= ~kFree;
    s->m_nFreeBytes -= payload;
    return b;
}

// Walks a segment's free list for a block of the rounded size, once the
// caller found that the head block, where the list starts, cannot hold it
// (it needs 32 bytes more). Every block after it needs 8 more, so the loop
// tests one size only.
Block* SearchSegment(VSLHeapSegment* s, uint32_t nRounded) {
    Block* head = BlockAt(s, s->m_nHeadBlock);
    const uint32_t headPayload = head->Payload();
    int64_t remaining = int64_t(s->m_nFreeBytes) - kHeadReserve - headPayload;
    uint32_t other = 0;  // largest payload seen but the head block's
    uint32_t off = Links(head)->m_nNext;
    if (remaining >= nRounded) {
        const uint32_t need = nRounded + kBlockHeaderSize;
        while (off != 0) {
            Block* b = BlockAt(s, off);
            const uint32_t payload = b->Payload();
            if (payload >= need) {
                return TakeBlock(s, b, nRounded);
            }
            other = std::max(other, payload);
            remaining -= payload;
            off = Links(b)->m_nNext;
            if (remaining < nRounded) {
                break;
            }
        }
    }
    const int64_t largest = std::max(headPayload, other);
    int64_t bound = remaining > largest ? remaining : largest;
    if (bound < s->m_nLargestFree) {
        s->m_nLargestFree = static_cast<int32_t>(bound);
    }
    // Nothing was taken: measure the largest block other than the head
    // block exactly. The blocks the walk left unseen hold fewer than the
    // rounded size plus 32 bytes together, so they are few.
    for (; off != 0; off = Links(BlockAt(s, off))->m_nNext) {
        other = std::max(other, BlockAt(s, off)->Payload());
    }
    OtherFreeBound(s) = other;
    return nullptr;
}

// Allocation under the heap's hold. Null only when a new segment could not
// be made; *pSegmentFailed then tells the caller to ask about a retry.
Block* AllocateLocked(VSLHeapSegment* heap, uint32_t nRounded, uint32_t nFlags,
                      bool* pSegmentFailed) {
    *pSegmentFailed = false;
    uint32_t nSegmentFlags = (nFlags & VSL_HEAP_NULL_ON_FAILURE) | VSL_HEAP_NO_LOCK;
    if (heap->m_pParentHeap == nullptr && nRounded >= heap->m_nGrowSize / 2) {
        uint32_t nSize = RoundUp(nRounded + kDedicatedOverhead, kPage);
        VSLHeapSegment* s = CreateSegment(nSize, kDefaultSize, nSegmentFlags, nullptr, true);
        if (s == nullptr || !AddRange(heap, s)) {
            if (s != nullptr) {
                ReleaseSegment(s);
            }
            *pSegmentFailed = true;
            return nullptr;
        }
        s->m_pHeap = heap;
        Append(heap, s);
        s->m_nHeadBlock = 0;
        Block* head = FirstBlock(s);
        // Carve the whole segment but the head block's 32 bytes.
        uint32_t payload = nSize - kDedicatedOverhead;
        auto* b = reinterpret_cast<Block*>(head->Data() + kHeadReserve);
        b->m_nInfo = kMark | kLast | (payload >> 2);
        PointBack(b, head);
        head->m_nInfo &= ~kLast;
        head->SetPayload(kHeadReserve);
        s->m_nFreeBytes = kHeadReserve;
        return b;
    }
    for (VSLHeapSegment* s = heap; s != nullptr && s->m_nHeadBlock != 0; s = s->m_pNext) {
        if (s->m_nLargestFree < static_cast<int32_t>(nRounded)) {
            continue;
        }
        // The walk starts at the head block: when it fits, it is what the
        // walk would take, so neither the bound nor the list is read.
        Block* head = FirstBlock(s);
        if (head->Payload() >= nRounded + kHeadReserve) {
            return CarveFromEnd(s, head, nRounded);
        }
        if (PassOver(s, nRounded)) {
            continue;
        }
        if (Block* b = SearchSegment(s, nRounded)) {
            return b;
        }
    }
    uint32_t nSize = nRounded + kSegmentOverhead;
    if (heap->m_pParentHeap == nullptr) {
        uint32_t grow = heap->m_nGrowSize < kMaxSegment ? heap->m_nGrowSize : kMaxSegment;
        if (nSize < grow) {
            nSize = grow;
        }
    }
    nSize = RoundUp(nSize, kPage);
    VSLHeapSegment* s =
        CreateSegment(nSize, kDefaultSize, nSegmentFlags, heap->m_pParentHeap, true);
    if (s == nullptr || !AddRange(heap, s)) {
        if (s != nullptr) {
            ReleaseSegment(s);
        }
        *pSegmentFailed = true;
        return nullptr;
    }
    s->m_pHeap = heap;
    InsertAfterFirst(heap, s);
    return TakeBlock(s, FirstBlock(s), nRounded);
}

// The common case of AllocateLocked, inline: the first segment whose hint
// admits the request has a head block that holds it. Null when the request
// needs anything else (a dedicated segment, a walk, a new segment); the
// caller then goes the whole way, which finds the same segments again.
inline Block* AllocateFromAHead(VSLHeapSegment* heap, uint32_t nRounded) {
    if (heap->m_pParentHeap == nullptr && nRounded >= heap->m_nGrowSize / 2) {
        return nullptr;
    }
    VSLHeapSegment* s = heap;
    while (s->m_nLargestFree < static_cast<int32_t>(nRounded)) {
        s = s->m_pNext;
        if (s == nullptr || s->m_nHeadBlock == 0) {
            return nullptr;
        }
    }
    Block* head = FirstBlock(s);
    if (head->Payload() < nRounded + kHeadReserve) {
        return nullptr;
    }
    return CarveFromEnd(s, head, nRounded);
}

// After the system refused a new segment: asks about each retry, as often
// as the answer says, and allocates again under the hold.
[[gnu::noinline]] Block* AllocateAfterRefusal(VSLHeapSegment* heap, uint32_t nRounded,
                                              uint32_t nFlags) {
    for (int attempt = 0;; ++attempt) {
        if (!AskRetry(attempt, nFlags)) {
            return nullptr;
        }
        bool failed;
        HeapHold hold(heap, nFlags);
        if (Block* b = AllocateLocked(heap, nRounded, nFlags, &failed)) {
            return b;
        }
    }
}

// Each header word is read once and the merged block's word is kept in a
// register; the block behind the merged one is pointed back once, after
// both merges.
void FreeLocked(VSLHeapSegment* heap, VSLHeapSegment* s, Block* b) {
    const uint32_t info = b->m_nInfo;
    const uint32_t payload = (info & kSizeMask) << 2;
    Block* preceding = b->Prev();
    const uint32_t precedingInfo = preceding->Info();
    Block* merged;
    uint32_t mergedInfo;
    bool moved = false;  // the merged block's end moved, or its start did
    if (precedingInfo & kFree) {
        const uint32_t size = ((precedingInfo & kSizeMask) << 2) + payload + kBlockHeaderSize;
        mergedInfo = (precedingInfo & ~kSizeMask) | (info & kLast) | (size >> 2);
        preceding->m_nInfo = mergedInfo;
        // The absorbed header is no block any more: a second free of it is ignored.
        b->m_nInfo = info & ~(kMark | kLast);
        merged = preceding;
        moved = true;
        s->m_nFreeBytes += payload + kBlockHeaderSize;
    } else {
        mergedInfo = info | kFree;
        b->m_nInfo = mergedInfo;
        InsertAfterHead(s, b);
        s->m_nFreeBytes += payload;
        merged = b;
    }
    if (!(mergedInfo & kLast)) {
        auto* next = reinterpret_cast<Block*>(merged->Data() + ((mergedInfo & kSizeMask) << 2));
        const uint32_t nextInfo = next->Info();
        if (nextInfo & kFree) {
            Unlink(s, next);
            const uint32_t size =
                ((mergedInfo & kSizeMask) << 2) + ((nextInfo & kSizeMask) << 2) + kBlockHeaderSize;
            mergedInfo = (mergedInfo & ~kSizeMask) | (nextInfo & kLast) | (size >> 2);
            merged->m_nInfo = mergedInfo;
            next->m_nInfo = nextInfo & ~(kMark | kLast);
            moved = true;
            s->m_nFreeBytes += kBlockHeaderSize;
        }
        if (moved && !(mergedInfo & kLast)) {
            const uint32_t size = (mergedInfo & kSizeMask) << 2;
            reinterpret_cast<Block*>(merged->Data() + size)->m_nBack = size + kBlockHeaderSize;
        }
    }
    const uint32_t mergedPayload = (mergedInfo & kSizeMask) << 2;
    if (static_cast<int32_t>(mergedPayload) > s->m_nLargestFree) {
        s->m_nLargestFree = static_cast<int32_t>(mergedPayload);
    }
    if (!(mergedInfo & kHead) && mergedPayload > OtherFreeBound(s)) {
        OtherFreeBound(s) = mergedPayload;
    }
    if (s == heap) {
        return;
    }
    if ((mergedInfo & (kHead | kLast)) == (kHead | kLast)) {
        if (s->m_nHeadBlock == 0) {
            UnlinkSegment(heap, s);
            RemoveRange(heap, s);
            ReleaseSegment(s);
            return;
        }
        VSLHeapSegment* front = heap->m_pNext;
        if (front != s) {
            UnlinkSegment(heap, s);
            InsertAfterFirst(heap, s);
            if (front != nullptr && front->m_nHeadBlock != 0 && IsEmptySegment(front)) {
                UnlinkSegment(heap, front);
                RemoveRange(heap, front);
                ReleaseSegment(front);
            }
        }
        return;
    }
    VSLHeapSegment* p = s->m_pPrev;
    if (p != heap && p->m_nFreeBytes < s->m_nFreeBytes) {
        RaiseSegment(heap, s);
    }
}

void ZeroTail(Block* b, size_t nFrom) {
    if (nFrom < b->Payload()) {
        vslFillMemory(b->Data() + nFrom, 0, b->Payload() - nFrom);
    }
}

// Reallocation under the heap's hold; see AllocateLocked for *pSegmentFailed.
void* ReallocateLocked(VSLHeapSegment* heap, VSLHeapSegment* s, Block* b, size_t nBytes,
                       uint32_t nRounded, uint32_t nFlags, bool* pSegmentFailed) {
    *pSegmentFailed = false;
    const bool zero = (nFlags & VSL_HEAP_ZERO_INIT) != 0;
    const uint32_t current = b->Payload();
    if (nRounded == current) {
        return b->Data();
    }
    if (nRounded < current) {
        if (!b->Has(kLast)) {
            Block* next = b->Next();
            if (next->Has(kFree)) {
                uint32_t released = current - nRounded;
                auto* moved = reinterpret_cast<Block*>(reinterpret_cast<char*>(next) - released);
                MoveFreeHeader(s, next, moved);
                moved->SetPayload(moved->Payload() + released);
                b->SetPayload(nRounded);
                PointBack(moved, b);
                FixFollower(moved);
                s->m_nFreeBytes += released;
                RaiseHint(s, moved);
            }
        } else if (nRounded <= kShrinkMoveLimit || nRounded <= heap->m_nGrowSize / 16) {
            bool failed;
            Block* nb = AllocateLocked(heap, nRounded, nFlags, &failed);
            if (nb != nullptr) {
                if (zero) {
                    vslFillMemory(nb->Data(), 0, nb->Payload());
                }
                vslMoveMemory(nb->Data(), b->Data(), nBytes);
                FreeLocked(heap, s, b);
                return nb->Data();
            }
            // Keeping the larger block satisfies the request as well.
        }
        if (zero) {
            ZeroTail(b, nBytes);
        }
        return b->Data();
    }
    if (!b->Has(kLast)) {
        Block* next = b->Next();
        uint32_t nextPayload = next->Payload();
        if (next->Has(kFree) && current + kBlockHeaderSize + nextPayload >= nRounded) {
            uint32_t missing = nRounded - current;
            if (missing < nextPayload / 2) {
                auto* moved = reinterpret_cast<Block*>(reinterpret_cast<char*>(next) + missing);
                MoveFreeHeader(s, next, moved);
                moved->SetPayload(nextPayload - missing);
                b->SetPayload(nRounded);
                PointBack(moved, b);
                FixFollower(moved);
                s->m_nFreeBytes -= missing;
            } else {
                Unlink(s, next);
                b->SetPayload(current + kBlockHeaderSize + nextPayload);
                b->m_nInfo |= next->m_nInfo & kLast;
                next->m_nInfo &= ~(kMark | kLast);
                FixFollower(b);
                s->m_nFreeBytes -= nextPayload;
            }
            if (zero) {
                ZeroTail(b, current);
            }
            return b->Data();
        }
    }
    Block* nb = AllocateLocked(heap, nRounded, nFlags, pSegmentFailed);
    if (nb == nullptr) {
        return nullptr;
    }
    if (zero) {
        vslFillMemory(nb->Data(), 0, nb->Payload());
    }
    vslMoveMemory(nb->Data(), b->Data(), current);
    FreeLocked(heap, s, b);
    return nb->Data();
}

// Formats one dump line of a block in use; bytes beyond the segment's end
// are not read (the line simply ends there).
void DumpBlock(Block* b, const char* pSegmentEnd) {
    char line[160];
    int n = std::snprintf(line, sizeof(line), "block %08" PRIXPTR "H (%d bytes) :",
                          reinterpret_cast<uintptr_t>(b->Data()), static_cast<int>(b->Payload()));
    const auto* p = reinterpret_cast<const unsigned char*>(b->Data());
    for (int i = 0; i < 16 && p + i < reinterpret_cast<const unsigned char*>(pSegmentEnd); ++i) {
        n += std::snprintf(line + n, sizeof(line) - n, " %02X", p[i]);
    }
    std::snprintf(line + n, sizeof(line) - n, "\n");
    Platform::DebugOutput(line);
}

}  // namespace

// ---- thread caches of the global heap -------------------------------------

namespace {

// Small blocks freed to the global heap wait in a cache of the freeing
// thread, one list per payload size, and are handed out again by that
// thread without the heap's lock. For the heap they stay in use (no
// neighbour merges with them); for the callers they are free: they carry
// the head bit without the free bit (IsParkedBlock), so a second free, a
// length query, a reallocation, the dumps and the lists of live blocks
// treat them as free blocks. A thread hands its blocks back to the heap
// when a list is full (half of it, under one hold) and when it ends.
//
// A free only parks a block of a segment the thread has seen to belong to
// the global heap (under the lock, on an earlier free): an address of
// another heap is still ignored. The notes lapse whenever the global heap
// gives up a segment, and the whole cache when the global heap is
// destroyed (its blocks went with it).
constexpr uint32_t kParkedClasses = 32;  // payloads of 8 to 256 bytes
constexpr uint32_t kLargestParked = kParkedClasses * 8;
constexpr uint32_t kParkedBytes = 32 * 1024;  // per list
constexpr uint32_t kMaxParked = 512;          // blocks per list
// Blocks a full list gives back under one hold: a few, so that the hold
// stays short when other threads wait for the lock.
constexpr uint32_t kParkedReturn = 8;
// Bytes a thread keeps parked in all: beyond it a free goes to the heap,
// so that a thread that frees many sizes does not keep blocks the heap
// could merge and hand out for other sizes.
constexpr uint32_t kParkedBudget = 64 * 1024;
// Notes by 64 KiB granule of the address, one segment each: a free looks
// at one note.
constexpr uint32_t kSegmentNotes = 64;
constexpr uint32_t kNoteShift = 16;
inline uint32_t NoteSlot(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> kNoteShift) % kSegmentNotes;
}

constexpr uint32_t ParkLimit(uint32_t c) {
    uint32_t n = kParkedBytes / ((c + 1) * 8);
    return n > kMaxParked ? kMaxParked : n;
}

struct GlobalHeapCache {
    Block* m_apLists[kParkedClasses];
    uint16_t m_anCounts[kParkedClasses];
    uint32_t m_nParkedBytes;
    struct Note {
        const char* pBegin;
        const char* pEnd;
    } m_aNotes[kSegmentNotes];
    uint32_t m_nGeneration;  // of the global heap the parked blocks belong to
    uint32_t m_nEpoch;       // of the segment notes
    uint8_t m_nState;        // 0 unused, 1 active, 2 its thread is ending
};
constinit thread_local GlobalHeapCache t_heapCache = {};

inline Block* NextParked(Block* b) {
    return *reinterpret_cast<Block**>(b->Data());
}

// Forgets every parked block without touching it (its heap is gone).
void DropParked(GlobalHeapCache& tc, uint32_t nGeneration) {
    for (uint32_t c = 0; c < kParkedClasses; ++c) {
        tc.m_apLists[c] = nullptr;
        tc.m_anCounts[c] = 0;
    }
    tc.m_nParkedBytes = 0;
    tc.m_nGeneration = nGeneration;
}

// Gives the blocks of list c beyond nKeep back to the global heap, which
// is the one they came from.
void ReturnParked(GlobalHeapCache& tc, VSLHeapSegment* heap, uint32_t c, uint32_t nKeep) {
    HeapHold hold(heap, heap->m_nFlags | GlobalFlags());
    while (tc.m_anCounts[c] > nKeep) {
        Block* b = tc.m_apLists[c];
        tc.m_apLists[c] = NextParked(b);
        --tc.m_anCounts[c];
        tc.m_nParkedBytes -= (c + 1) * 8;
        b->SetParked(false);
        if (VSLHeapSegment* s = FindSegment(heap, b)) {
            FreeLocked(heap, s, b);
        }
    }
}

struct GlobalHeapCacheReleaser {
    ~GlobalHeapCacheReleaser() {
        GlobalHeapCache& tc = t_heapCache;
        tc.m_nState = 2;
        // The global heap cannot be destroyed meanwhile.
        std::lock_guard<std::mutex> lock(GlobalHeapMutex());
        VSLHeapSegment* heap = g_pGlobalHeap.load(std::memory_order_acquire);
        if (heap != nullptr &&
            tc.m_nGeneration == g_nGlobalHeapGeneration.load(std::memory_order_acquire)) {
            for (uint32_t c = 0; c < kParkedClasses; ++c) {
                if (tc.m_anCounts[c] != 0) {
                    ReturnParked(tc, heap, c, 0);
                }
            }
        }
        DropParked(tc, 0);
    }
};
thread_local GlobalHeapCacheReleaser t_heapCacheReleaser;

inline bool IsGlobalHeapHandle(HVSLHEAP h) {
    return h == nullptr || h == g_pGlobalHeap.load(std::memory_order_relaxed);
}

// A parked block of nBytes (at most kLargestParked) for the global heap,
// or null.
inline void* TakeParked(size_t nBytes, uint32_t nFlags) {
    GlobalHeapCache& tc = t_heapCache;
    const uint32_t c = (RoundRequest(nBytes) >> 3) - 1;
    Block* b = tc.m_apLists[c];
    if (b == nullptr || g_nGlobalLockHolds.load(std::memory_order_relaxed) != 0) {
        return nullptr;
    }
    if (tc.m_nGeneration != g_nGlobalHeapGeneration.load(std::memory_order_relaxed)) {
        DropParked(tc, g_nGlobalHeapGeneration.load(std::memory_order_relaxed));
        return nullptr;
    }
    tc.m_apLists[c] = NextParked(b);
    --tc.m_anCounts[c];
    tc.m_nParkedBytes -= (c + 1) * 8;
    b->SetParked(false);
    if ((nFlags | GlobalFlags()) & VSL_HEAP_ZERO_INIT) {
        vslFillMemory(b->Data(), 0, b->Payload());
    }
    return b->Data();
}

// Parks a block in use of at most kLargestParked bytes that was freed to
// the global heap; false when the caller must free it the usual way.
inline bool ParkBlock(Block* b) {
    GlobalHeapCache& tc = t_heapCache;
    if (tc.m_nState != 1 || g_nGlobalLockHolds.load(std::memory_order_relaxed) != 0) {
        return false;
    }
    const uint32_t nGeneration = g_nGlobalHeapGeneration.load(std::memory_order_relaxed);
    if (tc.m_nGeneration != nGeneration) {
        DropParked(tc, nGeneration);
    }
    if (tc.m_nEpoch != g_nGlobalSegmentEpoch.load(std::memory_order_relaxed)) {
        return false;
    }
    const char* p = reinterpret_cast<const char*>(b);
    const auto& note = tc.m_aNotes[NoteSlot(p)];
    if (p < note.pBegin || p >= note.pEnd) {
        return false;
    }
    const uint32_t c = (b->Payload() >> 3) - 1;
    if (tc.m_nParkedBytes + (c + 1) * 8 > kParkedBudget) {
        return false;
    }
    if (tc.m_anCounts[c] >= ParkLimit(c)) {
        VSLHeapSegment* heap = g_pGlobalHeap.load(std::memory_order_acquire);
        if (heap == nullptr) {
            return false;
        }
        ReturnParked(tc, heap, c, ParkLimit(c) - kParkedReturn);
    }
    b->SetParked(true);
    *reinterpret_cast<Block**>(b->Data()) = tc.m_apLists[c];
    tc.m_apLists[c] = b;
    ++tc.m_anCounts[c];
    tc.m_nParkedBytes += (c + 1) * 8;
    return true;
}

// Notes, under the global heap's hold, that segment s of it holds block b
// and the other blocks of b's granule, which the calling thread may park.
void NoteGlobalSegment(VSLHeapSegment* s, const Block* b) {
    GlobalHeapCache& tc = t_heapCache;
    if (tc.m_nState == 2 || s->m_nHeadBlock == 0) {
        return;  // dedicated segments hold no small blocks
    }
    if (tc.m_nState == 0) {
        // Make sure the cache goes back to the heap at the thread's end.
        static_cast<void>(&t_heapCacheReleaser);
        tc.m_nState = 1;
        tc.m_nGeneration = g_nGlobalHeapGeneration.load(std::memory_order_relaxed);
    }
    const uint32_t nEpoch = g_nGlobalSegmentEpoch.load(std::memory_order_relaxed);
    if (tc.m_nEpoch != nEpoch) {
        for (auto& note : tc.m_aNotes) {
            note = {};
        }
        tc.m_nEpoch = nEpoch;
    }
    const char* pBegin = Base(s);
    tc.m_aNotes[NoteSlot(b)] = {pBegin, pBegin + s->m_nSegmentSize};
}

}  // namespace

// ---- heaps that AddressSanitizer sees ---------------------------------------
//
// In a build with AddressSanitizer (unless QGX_ENGINE_HEAP=real) a heap
// hands out blocks of the C allocator instead of carving its segments, so
// that the sanitizer sees every block: a read past one, a use after its
// free (with where it was allocated and freed) and a second free are
// reported. The heap keeps what its callers rely on: the payload rounded to
// 8 bytes (the bytes past the request are poisoned), zero-filling, the
// out-of-memory questions, the heap lock, the blocks that go with the heap
// when it is destroyed (each heap lists its blocks), the dumps and the lists
// of blocks in use. A reallocation always moves the block, so that a pointer
// kept into the old one is seen. Segments, free lists, the thread caches
// and the segment index are not used by such a heap; their tests run on the
// real heap (QGX_ENGINE_HEAP=real).
//
// The handle is a segment header of 80 bytes with no blocks, marked by
// kVisibleHeapFlag among its flags; its side record holds the lock and the
// list of blocks.

namespace {

constexpr uint32_t kVisibleHeapFlag = 0x40000000u;

// The 48 bytes before a visible block's payload. The tag, the last word
// before the payload, names a block in use (or freed) by its own address,
// so that an address that is no block (an arena's object after a zero
// word, a pointer into a block) is told apart.
struct VisibleBlock {
    VisibleBlock* pPrev;
    VisibleBlock* pNext;
    VSLHeapSegment* pHeap;
    uint32_t nPayload;     // the request rounded to 8, what the length answers
    uint32_t nRequest;     // the bytes asked for; the rest is poisoned
    uint64_t nBaseOffset;  // header less the start of its C block
    uint64_t nTag;
};
static_assert(sizeof(VisibleBlock) == 48);

constexpr uint64_t kVisibleLiveTag = 0x51475848454150ULL;  // "QGXHEAP"
constexpr uint64_t kVisibleFreedTag = 0x46524545444250ULL;

// The process's choice (see Platform::EngineHeapVisibleToSanitizer): every
// heap of the process is a visible one, or none.
inline bool IsVisibleMode() {
    return Platform::kAddressSanitizer && Platform::EngineHeapVisibleToSanitizer();
}

inline bool IsVisibleHeap(const VSLHeapSegment* heap) {
    return Platform::kAddressSanitizer && heap != nullptr && (heap->m_nFlags & kVisibleHeapFlag);
}

// The tag word before an address, read without the sanitizer's check: the
// address may be anything a caller hands in (its word before may lie in
// the sanitizer's own red zone).
#if defined(QGX_ADDRESS_SANITIZER)
__attribute__((no_sanitize("address")))
#endif
uint64_t
VisibleTagBefore(const void* p) {
    return *reinterpret_cast<const uint64_t*>(static_cast<const char*>(p) - 8);
}

inline uint64_t TagOf(uint64_t tag, const void* p) {
    return tag ^ reinterpret_cast<uintptr_t>(p);
}

inline VisibleBlock* VisibleHeaderOf(const void* p) {
    return reinterpret_cast<VisibleBlock*>(const_cast<char*>(static_cast<const char*>(p)) -
                                           sizeof(VisibleBlock));
}

// The visible block in use at p, or null.
inline VisibleBlock* LiveVisibleBlock(const void* p) {
    if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & 7) != 0 ||
        VisibleTagBefore(p) != TagOf(kVisibleLiveTag, p)) {
        return nullptr;
    }
    return VisibleHeaderOf(p);
}

struct VisibleHeapState {
    VisibleBlock* pFirst = nullptr;
};

VisibleHeapState* VisibleState(VSLHeapSegment* heap) {
    return reinterpret_cast<VisibleHeapState*>(&heap->m_pLast);
}

// Holds a visible heap's lock (always there: the lock costs nothing next to
// the sanitizer, and it keeps the block list sound whatever the flags say).
class VisibleHold {
public:
    explicit VisibleHold(VSLHeapSegment* heap) : m_lock(*heap->m_pSide->lock) { m_lock.Enter(); }
    ~VisibleHold() { m_lock.Leave(); }
    VisibleHold(const VisibleHold&) = delete;
    VisibleHold& operator=(const VisibleHold&) = delete;

private:
    Platform::CriticalSection& m_lock;
};

HVSLHEAP CreateVisibleHeap(uint32_t nGrowSize, uint32_t nFlags, VSLHeapSegment* pParent) {
    auto* heap = static_cast<VSLHeapSegment*>(std::calloc(1, sizeof(VSLHeapSegment)));
    if (heap == nullptr) {
        return nullptr;
    }
    VSLHeapSide* side = NewSide(true);
    if (side == nullptr) {
        std::free(heap);
        return nullptr;
    }
    new (heap) VSLHeapSegment{};
    heap->m_nGrowSize = nGrowSize;
    heap->m_nFlags = nFlags | kVisibleHeapFlag;
    heap->m_nRefCount = 1;
    heap->m_pParentHeap = pParent;
    heap->m_pSide = side;
    heap->m_pHeap = heap;
    static_assert(sizeof(VisibleHeapState) <= sizeof(heap->m_pLast));
    new (VisibleState(heap)) VisibleHeapState{};
    if (pParent != nullptr) {
        // As a heap carved from its parent, it keeps the parent alive.
        Platform::InterlockedIncrement(&pParent->m_nRefCount);
    }
    return heap;
}

void ReleaseVisibleBlock(VisibleBlock* v) {
    void* payload = reinterpret_cast<char*>(v) + sizeof(VisibleBlock);
    Platform::UnpoisonMemory(payload, v->nPayload);
    v->nTag = TagOf(kVisibleFreedTag, payload);
    std::free(reinterpret_cast<char*>(v) - v->nBaseOffset);
}

void DestroyVisibleHeap(VSLHeapSegment* heap) {
    VSLHeapSegment* pParent = heap->m_pParentHeap;
    {
        VisibleHold hold(heap);
        VisibleBlock* v = VisibleState(heap)->pFirst;
        while (v != nullptr) {
            VisibleBlock* next = v->pNext;
            ReleaseVisibleBlock(v);
            v = next;
        }
        VisibleState(heap)->pFirst = nullptr;
    }
    DeleteSide(heap->m_pSide);
    std::free(heap);
    if (pParent != nullptr) {
        vslHeapDestroy(pParent);
    }
}

// A block of nBytes aligned to nAlign (a power of two of at least 16), or
// null once the system refused and nobody asked for a retry.
void* VisibleAllocate(VSLHeapSegment* heap, size_t nBytes, size_t nAlign, uint32_t nFlags) {
    if (nBytes > kMaxRequest) {
        return nullptr;
    }
    const uint32_t flags = heap->m_nFlags | GlobalFlags() | nFlags;
    const uint32_t nRounded = RoundRequest(nBytes);
    const size_t nLead = std::max<size_t>(sizeof(VisibleBlock), nAlign);
    char* base = nullptr;
    for (int attempt = 0;; ++attempt) {
        void* memory = nullptr;
        if (nAlign <= 16) {
            memory = std::malloc(nLead + nRounded);
        } else {
            memory = std::aligned_alloc(nAlign, RoundUp(static_cast<uint32_t>(nLead + nRounded),
                                                        static_cast<uint32_t>(nAlign)));
        }
        if (memory != nullptr) {
            base = static_cast<char*>(memory);
            break;
        }
        if (!AskRetry(attempt, flags)) {
            return nullptr;
        }
    }
    char* payload = base + nLead;
    auto* v = VisibleHeaderOf(payload);
    v->pPrev = nullptr;
    v->pHeap = heap;
    v->nPayload = nRounded;
    v->nRequest = static_cast<uint32_t>(nBytes);
    v->nBaseOffset = static_cast<uint64_t>(reinterpret_cast<char*>(v) - base);
    v->nTag = TagOf(kVisibleLiveTag, payload);
    if (flags & VSL_HEAP_ZERO_INIT) {
        std::memset(payload, 0, nRounded);
    }
    // The bytes the rounding adds belong to the block (its length says so)
    // but were not asked for: a read there is reported.
    Platform::PoisonMemory(payload + nBytes, nRounded - nBytes);
    {
        VisibleHold hold(heap);
        VisibleHeapState* state = VisibleState(heap);
        v->pNext = state->pFirst;
        if (state->pFirst != nullptr) {
            state->pFirst->pPrev = v;
        }
        state->pFirst = v;
    }
    return payload;
}

// Frees a visible block of the heap. A block freed before is read once,
// so that the sanitizer reports the second free where it happens (with the
// first free's place) while it still knows the block.
void VisibleFree(VSLHeapSegment* heap, void* pBlock) {
    if (pBlock == nullptr || (reinterpret_cast<uintptr_t>(pBlock) & 7) != 0) {
        return;
    }
    const uint64_t tag = VisibleTagBefore(pBlock);
    if (tag == TagOf(kVisibleFreedTag, pBlock)) {
        Platform::TouchMemory(pBlock);
        return;
    }
    if (tag != TagOf(kVisibleLiveTag, pBlock)) {
        return;
    }
    VisibleBlock* v = VisibleHeaderOf(pBlock);
    {
        VisibleHold hold(heap);
        if (v->pHeap != heap || v->nTag != TagOf(kVisibleLiveTag, pBlock)) {
            return;
        }
        if (v->pPrev != nullptr) {
            v->pPrev->pNext = v->pNext;
        } else {
            VisibleState(heap)->pFirst = v->pNext;
        }
        if (v->pNext != nullptr) {
            v->pNext->pPrev = v->pPrev;
        }
        v->nTag = TagOf(kVisibleFreedTag, pBlock);
    }
    ReleaseVisibleBlock(v);
}

void* VisibleReallocate(VSLHeapSegment* heap, void* pBlock, size_t nBytes, uint32_t nFlags) {
    VisibleBlock* v = LiveVisibleBlock(pBlock);
    if (v == nullptr || v->pHeap != heap) {
        return nullptr;
    }
    void* result = VisibleAllocate(heap, nBytes, 16, nFlags & ~uint32_t(VSL_HEAP_ZERO_INIT));
    if (result == nullptr) {
        return nullptr;
    }
    const uint32_t nKeep = std::min<uint32_t>(v->nRequest, static_cast<uint32_t>(nBytes));
    std::memcpy(result, pBlock, nKeep);
    if ((heap->m_nFlags | GlobalFlags() | nFlags) & VSL_HEAP_ZERO_INIT) {
        // As the real heap does: what grows beyond the old payload is zero.
        const uint32_t nNew = RoundRequest(nBytes);
        if (nNew > nKeep) {
            Platform::UnpoisonMemory(static_cast<char*>(result) + nKeep, nNew - nKeep);
            std::memset(static_cast<char*>(result) + nKeep, 0, nNew - nKeep);
            Platform::PoisonMemory(static_cast<char*>(result) + nBytes, nNew - nBytes);
        }
    }
    VisibleFree(heap, pBlock);
    return result;
}

void DumpVisibleBlock(const VisibleBlock* v) {
    char line[160];
    const auto* p = reinterpret_cast<const unsigned char*>(v) + sizeof(VisibleBlock);
    int n = std::snprintf(line, sizeof(line),
                          "block %08" PRIXPTR "H (%d bytes) :", reinterpret_cast<uintptr_t>(p),
                          static_cast<int>(v->nPayload));
    for (uint32_t i = 0; i < 16 && i < v->nRequest; ++i) {
        n += std::snprintf(line + n, sizeof(line) - n, " %02X", p[i]);
    }
    std::snprintf(line + n, sizeof(line) - n, "\n");
    Platform::DebugOutput(line);
}

// The blocks in use of a visible heap, sorted by address.
std::vector<const VisibleBlock*> VisibleBlocksInUse(VSLHeapSegment* heap) {
    std::vector<const VisibleBlock*> result;
    VisibleHold hold(heap);
    for (const VisibleBlock* v = VisibleState(heap)->pFirst; v != nullptr; v = v->pNext) {
        result.push_back(v);
    }
    std::sort(result.begin(), result.end());
    return result;
}

const void* PayloadOf(const VisibleBlock* v) {
    return reinterpret_cast<const char*>(v) + sizeof(VisibleBlock);
}

}  // namespace

// ---- exported block-heap interface ------------------------------------------

HVSLHEAP vslHeapCreate(uint32_t nInitSize, uint32_t nGrowSize, uint32_t nFlags, HVSLHEAP hParent) {
    if (nInitSize > kMaxSegment) {
        return nullptr;
    }
    uint32_t nSize = nInitSize == 0 ? kDefaultSize : RoundUp(nInitSize, kPage);
    if (nGrowSize == 0) {
        nGrowSize = kDefaultSize;
    }
    if (IsVisibleMode()) {
        return CreateVisibleHeap(nGrowSize, nFlags, hParent);
    }
    for (int attempt = 0;; ++attempt) {
        if (VSLHeapSegment* s = CreateSegment(nSize, nGrowSize, nFlags, hParent, false)) {
            return s;
        }
        if (!AskRetry(attempt, nFlags)) {
            return nullptr;
        }
    }
}

void vslHeapDestroy(HVSLHEAP hHeap) {
    if (hHeap == nullptr) {
        return;
    }
    if (Platform::InterlockedDecrement(&hHeap->m_nRefCount) > 0) {
        return;
    }
    VSLHeapSegment* expected = hHeap;
    if (g_pGlobalHeap.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
        // Every block still in use on it goes with it.
        g_nGlobalHeapGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    if (IsVisibleHeap(hHeap)) {
        DestroyVisibleHeap(hHeap);
        return;
    }
    DeleteSide(hHeap->m_pSide);
    hHeap->m_pSide = nullptr;
    VSLHeapSegment* s = hHeap;
    while (s != nullptr) {
        VSLHeapSegment* next = s->m_pNext;
        ReleaseSegment(s);
        s = next;
    }
}

void* vslHeapAllocate(HVSLHEAP hHeap, size_t nBytes, uint32_t nFlags) {
    if (IsVisibleMode()) {
        VSLHeapSegment* heap = ResolveHeap(hHeap);
        return heap != nullptr ? VisibleAllocate(heap, nBytes, 16, nFlags) : nullptr;
    }
    if (nBytes <= kLargestParked && IsGlobalHeapHandle(hHeap)) {
        if (void* p = TakeParked(nBytes, nFlags)) {
            return p;
        }
    }
    VSLHeapSegment* heap = ResolveHeap(hHeap);
    if (heap == nullptr || nBytes > kMaxRequest) {
        return nullptr;
    }
    const uint32_t flags = heap->m_nFlags | GlobalFlags() | nFlags;
    const uint32_t nRounded = RoundRequest(nBytes);
    Block* b;
    {
        HeapHold hold(heap, flags);
        b = AllocateFromAHead(heap, nRounded);
        if (b == nullptr) {
            bool failed;
            b = AllocateLocked(heap, nRounded, flags, &failed);
        }
    }
    if (b == nullptr) {
        b = AllocateAfterRefusal(heap, nRounded, flags);
        if (b == nullptr) {
            return nullptr;
        }
    }
    if (flags & VSL_HEAP_ZERO_INIT) {
        vslFillMemory(b->Data(), 0, b->Payload());
    }
    return b->Data();
}

void vslHeapFree(HVSLHEAP hHeap, void* pBlock, uint32_t nFlags) {
    if (pBlock == nullptr || (reinterpret_cast<uintptr_t>(pBlock) & 7) != 0) {
        return;
    }
    if (IsVisibleMode()) {
        if (VSLHeapSegment* heap = ExistingHeap(hHeap)) {
            VisibleFree(heap, pBlock);
        }
        return;
    }
    Block* b = HeaderOf(pBlock);
    if (!IsBlockInUse(b)) {
        return;
    }
    const bool bGlobal = IsGlobalHeapHandle(hHeap);
    if (bGlobal && b->Payload() <= kLargestParked && ParkBlock(b)) {
        return;
    }
    VSLHeapSegment* heap = ResolveHeap(hHeap);
    if (heap == nullptr) {
        return;
    }
    HeapHold hold(heap, heap->m_nFlags | GlobalFlags() | nFlags);
    if (!IsBlockInUse(b)) {
        return;
    }
    VSLHeapSegment* s = FindSegment(heap, b);
    if (s != nullptr) {
        if (bGlobal && heap == g_pGlobalHeap.load(std::memory_order_relaxed)) {
            NoteGlobalSegment(s, b);
        }
        FreeLocked(heap, s, b);
    }
}

void* vslHeapReallocate(HVSLHEAP hHeap, void* pBlock, size_t nBytes, uint32_t nFlags) {
    if (pBlock == nullptr) {
        return vslHeapAllocate(hHeap, nBytes, nFlags);
    }
    if ((reinterpret_cast<uintptr_t>(pBlock) & 7) != 0 || nBytes > kMaxRequest) {
        return nullptr;
    }
    if (IsVisibleMode()) {
        VSLHeapSegment* heap = ExistingHeap(hHeap);
        return heap != nullptr ? VisibleReallocate(heap, pBlock, nBytes, nFlags) : nullptr;
    }
    Block* b = HeaderOf(pBlock);
    if (!IsBlockInUse(b)) {
        return nullptr;
    }
    VSLHeapSegment* heap = ResolveHeap(hHeap);
    if (heap == nullptr) {
        return nullptr;
    }
    const uint32_t flags = heap->m_nFlags | GlobalFlags() | nFlags;
    const uint32_t nRounded = RoundRequest(nBytes);
    for (int attempt = 0;; ++attempt) {
        bool failed;
        void* result;
        {
            HeapHold hold(heap, flags);
            VSLHeapSegment* s = IsBlockInUse(b) ? FindSegment(heap, b) : nullptr;
            if (s == nullptr) {
                return nullptr;
            }
            result = ReallocateLocked(heap, s, b, nBytes, nRounded, flags, &failed);
        }
        if (result != nullptr || !failed) {
            return result;
        }
        if (!AskRetry(attempt, flags)) {
            return nullptr;
        }
    }
}

// The block is asked for with room to slide its start up to the alignment.
// When the start moves, the word before it holds the distance back to the
// block's payload: a word without the block mark, which tells the free below
// that it is not a block header.
void* vslHeapAllocateAligned(HVSLHEAP hHeap, size_t nBytes, size_t nAlign, uint32_t nFlags) {
    if (nAlign <= 8) {
        return vslHeapAllocate(hHeap, nBytes, nFlags);
    }
    if ((nAlign & (nAlign - 1)) != 0 || nAlign > kPage || nBytes > kMaxRequest - nAlign) {
        return nullptr;
    }
    if (IsVisibleMode()) {
        VSLHeapSegment* heap = ResolveHeap(hHeap);
        return heap != nullptr ? VisibleAllocate(heap, nBytes, nAlign, nFlags) : nullptr;
    }
    char* p = static_cast<char*>(vslHeapAllocate(hHeap, nBytes + nAlign - 8, nFlags));
    if (p == nullptr) {
        return nullptr;
    }
    uintptr_t at = (reinterpret_cast<uintptr_t>(p) + nAlign - 1) & ~uintptr_t(nAlign - 1);
    char* q = reinterpret_cast<char*>(at);
    if (q != p) {
        Block* word = HeaderOf(q);
        word->m_nInfo = static_cast<uint32_t>(q - p);
        word->m_nBack = 0;
    }
    return q;
}

void vslHeapFreeAligned(HVSLHEAP hHeap, void* pBlock, uint32_t nFlags) {
    if (pBlock == nullptr || (reinterpret_cast<uintptr_t>(pBlock) & 7) != 0) {
        return;
    }
    if (IsVisibleMode()) {
        if (VSLHeapSegment* heap = ExistingHeap(hHeap)) {
            VisibleFree(heap, pBlock);
        }
        return;
    }
    char* q = static_cast<char*>(pBlock);
    const Block* word = HeaderOf(q);
    if (!(word->m_nInfo & kMark)) {
        uint32_t distance = word->m_nInfo;
        if (distance == 0 || distance >= kPage || (distance & 7) != 0) {
            return;
        }
        q -= distance;
    }
    vslHeapFree(hHeap, q, nFlags);
}

intptr_t vslHeapGetLength(HVSLHEAP, const void* pBlock) {
    if (pBlock == nullptr || (reinterpret_cast<uintptr_t>(pBlock) & 7) != 0) {
        return -1;
    }
    if (IsVisibleMode()) {
        const VisibleBlock* v = LiveVisibleBlock(pBlock);
        return v != nullptr ? static_cast<intptr_t>(v->nPayload) : -1;
    }
    const Block* b = HeaderOf(pBlock);
    return IsBlockInUse(b) ? static_cast<intptr_t>(b->Payload()) : -1;
}

void vslHeapLock(HVSLHEAP hHeap) {
    VSLHeapSegment* heap = ResolveHeap(hHeap);
    if (IsVisibleHeap(heap)) {
        heap->m_pSide->lock->Enter();
        return;
    }
    if (heap != nullptr && !(heap->m_nFlags & VSL_HEAP_NO_LOCK) && LockOf(heap) != nullptr) {
        LockOf(heap)->Enter();
        if (heap == g_pGlobalHeap.load(std::memory_order_relaxed)) {
            // Other threads' calls wait for the lock instead of their caches.
            g_nGlobalLockHolds.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void vslHeapUnlock(HVSLHEAP hHeap) {
    VSLHeapSegment* heap = ResolveHeap(hHeap);
    if (IsVisibleHeap(heap)) {
        heap->m_pSide->lock->Leave();
        return;
    }
    if (heap != nullptr && !(heap->m_nFlags & VSL_HEAP_NO_LOCK) && LockOf(heap) != nullptr) {
        if (heap == g_pGlobalHeap.load(std::memory_order_relaxed)) {
            g_nGlobalLockHolds.fetch_sub(1, std::memory_order_relaxed);
        }
        LockOf(heap)->Leave();
    }
}

uint32_t vslHeapGetGlobalFlag() {
    return GlobalFlags();
}

uint32_t vslHeapSetGlobalFlag(uint32_t nFlags) {
    g_nGlobalFlags.store(nFlags, std::memory_order_relaxed);
    return nFlags;
}

PFN_VSL_HEAP_NO_MEMORY vslHeapHookNoMemory(PFN_VSL_HEAP_NO_MEMORY pfnCallback) {
    g_pfnNoMemory.store(pfnCallback, std::memory_order_release);
    return pfnCallback;
}

void vslHeapDump(HVSLHEAP hHeap, int nMaxLines) {
    VSLHeapSegment* heap = ExistingHeap(hHeap);
    if (heap == nullptr || nMaxLines <= 0) {
        return;
    }
    if (IsVisibleHeap(heap)) {
        int lines = 0;
        for (const VisibleBlock* v : VisibleBlocksInUse(heap)) {
            if (lines == 0) {
                Platform::DebugOutput(kDumpTitle);
            }
            DumpVisibleBlock(v);
            if (++lines >= nMaxLines) {
                return;
            }
        }
        return;
    }
    HeapHold hold(heap, heap->m_nFlags | GlobalFlags());
    int lines = 0;
    for (VSLHeapSegment* s = heap; s != nullptr; s = s->m_pNext) {
        const char* end = Base(s) + s->m_nSegmentSize;
        Block* b = FirstBlock(s);
        for (;;) {
            if (!b->Has(kFree) && !IsParkedBlock(b)) {
                if (lines == 0) {
                    Platform::DebugOutput(kDumpTitle);
                }
                DumpBlock(b, end);
                if (++lines >= nMaxLines) {
                    return;
                }
            }
            if (b->Has(kLast)) {
                break;
            }
            Block* next = b->Next();
            // A header outside its segment means a broken heap: stop here.
            if (reinterpret_cast<const char*>(next) + kBlockHeaderSize > end || next <= b) {
                return;
            }
            b = next;
        }
    }
}

int vslVerifyHeapChain(HVSLHEAP hHeap) {
    VSLHeapSegment* heap = ExistingHeap(hHeap);
    if (heap == nullptr || IsVisibleHeap(heap)) {
        return 0;  // a visible heap has no segment chain
    }
    VSLHeapSegment first;
    if (Platform::ReadMemorySafely(heap, &first, sizeof(first)) != sizeof(first)) {
        Platform::DebugOutputFormat("vslVerifyHeapChain: heap %p cannot be read\n",
                                    static_cast<void*>(heap));
        return 1;
    }
    HeapHold hold(heap, first.m_nFlags | GlobalFlags());
    // Every segment is read through the safe copy: a broken link is reported,
    // never followed into a fault. The step bound catches a link to itself.
    VSLHeapSegment* prev = nullptr;
    VSLHeapSegment* at = heap;
    VSLHeapSegment* last = heap;
    for (uint32_t steps = 0; at != nullptr; ++steps) {
        VSLHeapSegment header;
        if (steps > (1u << 24) ||
            Platform::ReadMemorySafely(at, &header, sizeof(header)) != sizeof(header)) {
            Platform::DebugOutputFormat("vslVerifyHeapChain: segment %p cannot be read\n",
                                        static_cast<void*>(at));
            return 1;
        }
        if (header.m_pPrev != prev) {
            Platform::DebugOutputFormat(
                "vslVerifyHeapChain: segment %p names %p as previous segment instead of %p\n",
                static_cast<void*>(at), static_cast<void*>(header.m_pPrev),
                static_cast<void*>(prev));
            return 1;
        }
        prev = at;
        last = at;
        at = header.m_pNext;
    }
    VSLHeapSegment* recorded = heap->m_pLast;
    if (last != heap && recorded != last) {
        Platform::DebugOutputFormat(
            "vslVerifyHeapChain: last segment is %p but the heap records %p\n",
            static_cast<void*>(last), static_cast<void*>(recorded));
        return 1;
    }
    if (last == heap && recorded != nullptr && recorded != heap) {
        Platform::DebugOutputFormat(
            "vslVerifyHeapChain: heap %p has no further segment but records %p as last\n",
            static_cast<void*>(heap), static_cast<void*>(recorded));
        return 1;
    }
    return 0;
}

HVSLHEAP vslGetGlobalHeap() {
    VSLHeapSegment* heap = g_pGlobalHeap.load(std::memory_order_acquire);
    if (heap != nullptr) {
        return heap;
    }
    std::lock_guard<std::mutex> lock(GlobalHeapMutex());
    heap = g_pGlobalHeap.load(std::memory_order_acquire);
    if (heap == nullptr) {
        heap = vslHeapCreate(0, 0, 0, nullptr);
        g_pGlobalHeap.store(heap, std::memory_order_release);
    }
    return heap;
}

void vslFreeGlobalHeap() {
    std::lock_guard<std::mutex> lock(GlobalHeapMutex());
    VSLHeapSegment* heap = g_pGlobalHeap.load(std::memory_order_acquire);
    if (heap == nullptr) {
        return;
    }
    vslHeapDump(heap, 100);
    vslHeapDestroy(heap);
    g_pGlobalHeap.store(nullptr, std::memory_order_release);
}

// ---- stack heaps ------------------------------------------------------------

// In the visible mode of the heaps (see above) each allocation of a stack
// heap is a block of the C allocator too, kept on the heap's own stack of
// blocks: leaving an address frees the blocks allocated after it, and the
// sanitizer sees a pointer kept into one of them.
namespace {

struct VisibleStackBlock {
    VisibleStackBlock* pBelow;
    size_t nSize;
};
static_assert(sizeof(VisibleStackBlock) == 16);

// The handle of a visible stack heap: a chunk header without data (its data
// offset 0 tells it apart) and the top of its stack.
struct VisibleStackHeap {
    VSLStackHeapChunk header;
    VisibleStackBlock* pTop;
};

VisibleStackHeap* VisibleStackOf(HVSLSTACKHEAP h) {
    return h->m_nDataOffset == 0 ? reinterpret_cast<VisibleStackHeap*>(h) : nullptr;
}

char* VisibleStackData(VisibleStackBlock* b) {
    return reinterpret_cast<char*>(b + 1);
}

void PopVisibleStack(VisibleStackHeap* heap) {
    VisibleStackBlock* b = heap->pTop;
    heap->pTop = b->pBelow;
    std::free(b);
}

}  // namespace

HVSLSTACKHEAP vslStackHeapCreate(uint32_t nInitSize, uint32_t nGrowSize, uint32_t) {
    if (nInitSize > kMaxStackRequest) {
        return nullptr;
    }
    if (IsVisibleMode()) {
        auto* heap = static_cast<VisibleStackHeap*>(std::calloc(1, sizeof(VisibleStackHeap)));
        if (heap == nullptr) {
            return nullptr;
        }
        heap->header.m_pCurrent = &heap->header;
        heap->header.m_nGrowSize = nGrowSize == 0 ? kDefaultSize : nGrowSize;
        return &heap->header;
    }
    uint32_t nSize = nInitSize == 0 ? kDefaultSize : RoundUp(nInitSize, kPage);
    if (nSize <= kStackChunkHeader) {
        nSize = kPage;
    }
    void* memory = Platform::PageAllocateReused(nSize);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* c = new (memory) VSLStackHeapChunk{};
    c->m_pCurrent = c;
    c->m_nGrowSize = nGrowSize == 0 ? kDefaultSize : nGrowSize;
    c->m_nDataOffset = kStackChunkHeader;
    c->m_nCapacity = nSize - kStackChunkHeader;
    return c;
}

void* vslStackHeapAllocate(HVSLSTACKHEAP hHeap, size_t nBytes) {
    if (hHeap == nullptr || nBytes > kMaxStackRequest) {
        return nullptr;
    }
    const uint32_t size = static_cast<uint32_t>((nBytes + 15) & ~size_t(15));
    if (VisibleStackHeap* heap = VisibleStackOf(hHeap)) {
        auto* b = static_cast<VisibleStackBlock*>(std::malloc(sizeof(VisibleStackBlock) + size));
        if (b == nullptr) {
            return nullptr;
        }
        b->pBelow = heap->pTop;
        b->nSize = size;
        heap->pTop = b;
        Platform::PoisonMemory(VisibleStackData(b) + nBytes, size - nBytes);
        return VisibleStackData(b);
    }
    VSLStackHeapChunk* c = hHeap->m_pCurrent;
    if (uint64_t(c->m_nUsed) + size <= c->m_nCapacity) {
        char* p = reinterpret_cast<char*>(c) + c->m_nDataOffset + c->m_nUsed;
        c->m_nUsed += size;
        return p;
    }
    // Chunks kept by vslStackHeapReset follow the current one: take the next
    // that fits, giving back those too small for this request.
    while (c->m_pNext != nullptr) {
        VSLStackHeapChunk* next = c->m_pNext;
        if (size <= next->m_nCapacity) {
            next->m_nUsed = size;
            hHeap->m_pCurrent = next;
            return reinterpret_cast<char*>(next) + next->m_nDataOffset;
        }
        c->m_pNext = next->m_pNext;
        Platform::PageFreeForReuse(next, size_t(next->m_nCapacity) + kStackChunkHeader);
    }
    uint64_t want = uint64_t(size) + kStackChunkHeader;
    if (want < hHeap->m_nGrowSize) {
        want = hHeap->m_nGrowSize;
    }
    want = (want + kPage - 1) & ~uint64_t(kPage - 1);
    if (want > 0xFFFFF000u) {
        return nullptr;
    }
    void* memory = Platform::PageAllocateReused(want);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* n = new (memory) VSLStackHeapChunk{};
    n->m_pNext = c->m_pNext;
    n->m_pCurrent = n;
    n->m_nGrowSize = hHeap->m_nGrowSize;
    n->m_nDataOffset = kStackChunkHeader;
    n->m_nCapacity = static_cast<uint32_t>(want) - kStackChunkHeader;
    n->m_nUsed = size;
    c->m_pNext = n;
    hHeap->m_pCurrent = n;
    return reinterpret_cast<char*>(n) + n->m_nDataOffset;
}

void vslStackHeapLeave(HVSLSTACKHEAP hHeap, void* pAddress) {
    if (hHeap == nullptr) {
        return;
    }
    if (VisibleStackHeap* heap = VisibleStackOf(hHeap)) {
        // As in a chunk: an address inside the allocations leaves what was
        // allocated from it on (a block that begins there goes too).
        const char* at = static_cast<const char*>(pAddress);
        VisibleStackBlock* found = heap->pTop;
        while (found != nullptr &&
               !(at >= VisibleStackData(found) && at < VisibleStackData(found) + found->nSize)) {
            found = found->pBelow;
        }
        if (found == nullptr || (reinterpret_cast<uintptr_t>(at) & 15) != 0) {
            return;
        }
        while (heap->pTop != found) {
            PopVisibleStack(heap);
        }
        if (at == VisibleStackData(found)) {
            PopVisibleStack(heap);
        } else {
            Platform::PoisonMemory(at, VisibleStackData(found) + found->nSize - at);
        }
        return;
    }
    VSLStackHeapChunk* c = hHeap->m_pCurrent;
    const char* data = reinterpret_cast<const char*>(c) + c->m_nDataOffset;
    const char* at = static_cast<const char*>(pAddress);
    if (at >= data && at < data + c->m_nUsed && (reinterpret_cast<uintptr_t>(at) & 15) == 0) {
        c->m_nUsed = static_cast<uint32_t>(at - data);
    }
}

void vslStackHeapFree(HVSLSTACKHEAP hHeap) {
    if (hHeap == nullptr) {
        return;
    }
    if (VisibleStackHeap* heap = VisibleStackOf(hHeap)) {
        while (heap->pTop != nullptr) {
            PopVisibleStack(heap);
        }
        return;
    }
    VSLStackHeapChunk* c = hHeap->m_pNext;
    while (c != nullptr) {
        VSLStackHeapChunk* next = c->m_pNext;
        size_t size = size_t(c->m_nCapacity) + kStackChunkHeader;
        Platform::PageFreeForReuse(c, size);
        c = next;
    }
    hHeap->m_pNext = nullptr;
    hHeap->m_pCurrent = hHeap;
    hHeap->m_nUsed = 0;
}

void vslStackHeapReset(HVSLSTACKHEAP hHeap) {
    if (hHeap == nullptr) {
        return;
    }
    if (VisibleStackOf(hHeap) != nullptr) {
        vslStackHeapFree(hHeap);
        return;
    }
    for (VSLStackHeapChunk* c = hHeap; c != nullptr; c = c->m_pNext) {
        c->m_nUsed = 0;
    }
    hHeap->m_pCurrent = hHeap;
}

void vslStackHeapDestroy(HVSLSTACKHEAP hHeap) {
    if (hHeap == nullptr) {
        return;
    }
    vslStackHeapFree(hHeap);
    if (VisibleStackOf(hHeap) != nullptr) {
        std::free(hHeap);
        return;
    }
    size_t size = size_t(hHeap->m_nCapacity) + kStackChunkHeader;
    Platform::PageFreeForReuse(hHeap, size);
}

// ---- inspection for the tests -------------------------------------------------

namespace VSLHeapInternal {

uint32_t GlobalHeapGeneration() {
    return g_nGlobalHeapGeneration.load(std::memory_order_acquire);
}

std::vector<SegmentInfo> Segments(HVSLHEAP hHeap) {
    std::vector<SegmentInfo> result;
    VSLHeapSegment* heap = ExistingHeap(hHeap);
    if (heap == nullptr || IsVisibleHeap(heap)) {
        return result;
    }
    HeapHold hold(heap, heap->m_nFlags | GlobalFlags());
    for (VSLHeapSegment* s = heap; s != nullptr; s = s->m_pNext) {
        SegmentInfo info;
        info.pAddress = s;
        info.nSize = s->m_nSegmentSize;
        info.nFreeBytes = s->m_nFreeBytes;
        info.nHeadPayload = FirstBlock(s)->Payload();
        info.nLargestFreeHint = s->m_nLargestFree;
        info.nOtherFreeBound = s->m_nHeadBlock != 0 ? OtherFreeBound(s) : 0;
        info.bDedicated = s->m_nHeadBlock == 0;
        info.bEmpty = IsEmptySegment(s);
        info.pParentHeap = s->m_pParentHeap;
        info.nRefCount = s->m_nRefCount;
        info.nGrowSize = s->m_nGrowSize;
        result.push_back(info);
    }
    return result;
}

std::string Check(HVSLHEAP hHeap) {
    VSLHeapSegment* heap = ExistingHeap(hHeap);
    if (heap == nullptr || IsVisibleHeap(heap)) {
        return {};
    }
    HeapHold hold(heap, heap->m_nFlags | GlobalFlags());
    char text[256];
    auto fail = [&](const char* what, const void* where) {
        std::snprintf(text, sizeof(text), "%s at %p", what, where);
        return std::string(text);
    };
    // The index of segments by address names exactly the chain's segments.
    size_t chained = 0;
    for (VSLHeapSegment* s = heap; s != nullptr; s = s->m_pNext) {
        ++chained;
        if (SegmentHolding(heap, Base(s)) != s ||
            SegmentHolding(heap, Base(s) + s->m_nSegmentSize - 1) != s) {
            return fail("segment missing from the index", s);
        }
    }
    if (chained != heap->m_pSide->ranges.size()) {
        return fail("index names segments that are not in the chain", heap);
    }
    bool seenDedicated = false;
    for (VSLHeapSegment* s = heap; s != nullptr; s = s->m_pNext) {
        if (s->m_pHeap != heap) {
            return fail("segment of another heap", s);
        }
        if (s->m_nHeadBlock == 0) {
            seenDedicated = true;
        } else if (seenDedicated) {
            return fail("ordinary segment behind a dedicated one", s);
        }
        const char* end = Base(s) + s->m_nSegmentSize;
        uint64_t freeBytes = 0;
        size_t freeBlocks = 0;
        Block* prev = nullptr;
        Block* b = FirstBlock(s);
        for (;;) {
            // One reading of the header: a block in use may be parked or
            // taken back by its thread meanwhile.
            const Block header = {b->Info(), b->m_nBack};
            if (!header.Has(kMark)) {
                return fail("block without mark", b);
            }
            if ((prev == nullptr) != header.Has(kHead) &&
                (prev == nullptr || !IsParkedBlock(&header))) {
                return fail("head bit misplaced", b);
            }
            if (prev != nullptr && b->Prev() != prev) {
                return fail("broken back link", b);
            }
            if (prev == nullptr && b->m_nBack != kSegmentHeaderSize) {
                return fail("head block does not name its segment", b);
            }
            if (header.Payload() < 8 || (header.Payload() & 7) != 0) {
                return fail("bad payload size", b);
            }
            if (header.Has(kFree)) {
                if (prev != nullptr && prev->Has(kFree)) {
                    return fail("two free neighbours", b);
                }
                if (s->m_nHeadBlock != 0 && !header.Has(kHead) &&
                    header.Payload() > OtherFreeBound(s)) {
                    return fail("free block above the segment's bound", b);
                }
                freeBytes += header.Payload();
                ++freeBlocks;
            }
            if (b->Data() + header.Payload() > end) {
                return fail("block runs past its segment", b);
            }
            if (header.Has(kLast)) {
                if (b->Data() + header.Payload() != end) {
                    return fail("last block does not end the segment", b);
                }
                break;
            }
            prev = b;
            b = b->Next();
        }
        if (freeBytes != s->m_nFreeBytes) {
            return fail("free bytes do not match the free blocks", s);
        }
        if (s->m_nHeadBlock != 0) {
            // The free list holds exactly the free blocks, head first.
            size_t listed = 0;
            uint32_t prevOff = 0;
            for (uint32_t off = s->m_nHeadBlock; off != 0; off = Links(BlockAt(s, off))->m_nNext) {
                Block* f = BlockAt(s, off);
                if (!f->Has(kFree) || Links(f)->m_nPrev != prevOff || ++listed > freeBlocks) {
                    return fail("broken free list", f);
                }
                prevOff = off;
            }
            if (listed != freeBlocks) {
                return fail("free block missing from the list", s);
            }
        } else if (freeBlocks != 1) {
            return fail("dedicated segment with more than its head block free", s);
        }
    }
    return {};
}

std::vector<const void*> LiveBlocks(HVSLHEAP hHeap) {
    std::vector<const void*> result;
    VSLHeapSegment* heap = ExistingHeap(hHeap);
    if (heap == nullptr) {
        return result;
    }
    if (IsVisibleHeap(heap)) {
        for (const VisibleBlock* v : VisibleBlocksInUse(heap)) {
            result.push_back(PayloadOf(v));
        }
        return result;
    }
    HeapHold hold(heap, heap->m_nFlags | GlobalFlags());
    for (VSLHeapSegment* s = heap; s != nullptr; s = s->m_pNext) {
        const char* end = Base(s) + s->m_nSegmentSize;
        for (Block* b = FirstBlock(s);;) {
            if (!b->Has(kFree) && !IsParkedBlock(b)) {
                result.push_back(b->Data());
            }
            if (b->Has(kLast)) {
                break;
            }
            Block* next = b->Next();
            if (reinterpret_cast<const char*>(next) + kBlockHeaderSize > end || next <= b) {
                break;  // a broken heap: what was found so far
            }
            b = next;
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

size_t DumpBlocksExcept(HVSLHEAP hHeap, const std::vector<const void*>& except, int nMaxLines) {
    VSLHeapSegment* heap = ExistingHeap(hHeap);
    if (heap == nullptr) {
        return 0;
    }
    if (IsVisibleHeap(heap)) {
        size_t nVisible = 0;
        for (const VisibleBlock* v : VisibleBlocksInUse(heap)) {
            if (std::binary_search(except.begin(), except.end(), PayloadOf(v))) {
                continue;
            }
            if (nVisible == 0 && nMaxLines > 0) {
                Platform::DebugOutput(kDumpTitle);
            }
            if (nVisible < static_cast<size_t>(std::max(nMaxLines, 0))) {
                DumpVisibleBlock(v);
            }
            ++nVisible;
        }
        return nVisible;
    }
    HeapHold hold(heap, heap->m_nFlags | GlobalFlags());
    size_t nFound = 0;
    for (VSLHeapSegment* s = heap; s != nullptr; s = s->m_pNext) {
        const char* end = Base(s) + s->m_nSegmentSize;
        for (Block* b = FirstBlock(s);;) {
            if (!b->Has(kFree) && !IsParkedBlock(b) &&
                !std::binary_search(except.begin(), except.end(),
                                    static_cast<const void*>(b->Data()))) {
                if (nFound == 0 && nMaxLines > 0) {
                    Platform::DebugOutput(kDumpTitle);
                }
                if (nFound < static_cast<size_t>(std::max(nMaxLines, 0))) {
                    DumpBlock(b, end);
                }
                ++nFound;
            }
            if (b->Has(kLast)) {
                break;
            }
            Block* next = b->Next();
            if (reinterpret_cast<const char*>(next) + kBlockHeaderSize > end || next <= b) {
                break;
            }
            b = next;
        }
    }
    return nFound;
}

}  // namespace VSLHeapInternal
