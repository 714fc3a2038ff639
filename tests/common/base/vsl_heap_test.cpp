#include "common/base/vsl_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base/vsl_heap_internal.h"
#include "common/base/vsl_object.h"
#include "platform/core/address_sanitizer.h"
#include "platform/core/debug_output.h"
#include "platform/core/memory_probe.h"
#include "platform/ui/message_box.h"
#include "platform/core/page_memory.h"

namespace {

using VSLHeapInternal::Check;
using VSLHeapInternal::Segments;

char* Bytes(void* p) {
    return static_cast<char*>(p);
}

// A heap that is destroyed at the end of the test.
struct Heap {
    explicit Heap(uint32_t init = 0, uint32_t grow = 0, uint32_t flags = 0,
                  HVSLHEAP parent = nullptr)
        : h(vslHeapCreate(init, grow, flags, parent)) {}
    ~Heap() { vslHeapDestroy(h); }
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    HVSLHEAP h;
};

// Turns the page cache off while alive, so that released segments and chunks
// are unmapped at once and can be seen to go.
struct NoPageCache {
    NoPageCache() : previous(Platform::SetPageCacheLimit(0)) {}
    ~NoPageCache() { Platform::SetPageCacheLimit(previous); }
    NoPageCache(const NoPageCache&) = delete;
    NoPageCache& operator=(const NoPageCache&) = delete;
    size_t previous;
};

// Collects the debug output while alive.
struct DebugCapture {
    DebugCapture() { previous = Platform::SetDebugOutputSink(&Sink, this, &previousContext); }
    ~DebugCapture() { Platform::SetDebugOutputSink(previous, previousContext); }
    static void Sink(void* context, const char* text) {
        static_cast<DebugCapture*>(context)->text += text;
    }
    std::string text;
    Platform::DebugOutputSink previous;
    void* previousContext = nullptr;
};

// A scripted message box that records what it was asked.
struct BoxScript {
    BoxScript() { previous = Platform::SetMessageBoxHandler(&Handler, this, &previousContext); }
    ~BoxScript() { Platform::SetMessageBoxHandler(previous, previousContext); }
    static int Handler(void* context, const char* text, const char* caption, uint32_t type) {
        auto* self = static_cast<BoxScript*>(context);
        self->texts.push_back(text);
        self->captions.push_back(caption);
        self->types.push_back(type);
        if (self->onShow) {
            self->onShow();
        }
        size_t i = self->texts.size() - 1;
        return i < self->answers.size() ? self->answers[i] : Platform::kIdNo;
    }
    std::vector<int> answers;
    std::vector<std::string> texts, captions;
    std::vector<uint32_t> types;
    std::function<void()> onShow;
    Platform::MessageBoxHandler previous;
    void* previousContext = nullptr;
};

// Resets the page-refusal counter and the callback when a test ends.
struct NoMemoryScope {
    ~NoMemoryScope() {
        Platform::SetPageAllocateFailures(0);
        vslHeapHookNoMemory(nullptr);
        vslHeapSetGlobalFlag(0);
    }
};

const char* SegmentEnd(HVSLHEAP h) {
    return reinterpret_cast<const char*>(h) + Segments(h)[0].nSize;
}

// Carves the first segment's head block down to 24 bytes, so that further
// requests are served from freed blocks (the head block is always tried
// first). Meant for heaps whose first segment is small.
void* ExhaustHead(HVSLHEAP h) {
    uint32_t head = Segments(h)[0].nHeadPayload;
    void* filler = vslHeapAllocate(h, head - 32, 0);
    EXPECT_EQ(Segments(h)[0].nHeadPayload, 24u);
    return filler;
}

}  // namespace

// These tests look at the heap's own segments, free lists and chunks. In a
// build whose sanitizer sees the engine heap (each block a block of the C
// allocator) they run in the test program's entry with QGX_ENGINE_HEAP=real.
class VslHeapAlgorithmTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Platform::kAddressSanitizer && Platform::EngineHeapVisibleToSanitizer()) {
            GTEST_SKIP() << "the heap's own segments are used with QGX_ENGINE_HEAP=real";
        }
    }
};
using VslHeap = VslHeapAlgorithmTest;
using VslStackHeap = VslHeapAlgorithmTest;

// ---- sizes and layout ---------------------------------------------------------

TEST_F(VslHeap, RequestsRoundToMultiplesOfEightWithAMinimumOfEight) {
    Heap heap;
    struct Case {
        size_t request;
        intptr_t length;
    } cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 16}, {100, 104}, {4095, 4096}};
    for (const Case& c : cases) {
        void* p = vslHeapAllocate(heap.h, c.request, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(vslHeapGetLength(heap.h, p), c.length) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    }
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, FreshHeapCarvesBlocksFromTheEndOfItsHeadBlock) {
    Heap heap;
    auto before = Segments(heap.h);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].nSize, 65536u);
    EXPECT_EQ(before[0].nFreeBytes, 65536u - 88);
    EXPECT_EQ(before[0].nHeadPayload, 65536u - 88);
    EXPECT_EQ(before[0].nLargestFreeHint, 65536 - 88);

    void* a = vslHeapAllocate(heap.h, 24, 0);
    void* b = vslHeapAllocate(heap.h, 8, 0);
    EXPECT_EQ(Bytes(a), SegmentEnd(heap.h) - 24);
    EXPECT_EQ(Bytes(b), Bytes(a) - 8 - 8);
    EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, 65536u - 88 - 32 - 16);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, CreationRoundsSizesAndRefusesWhatAHeaderCannotDescribe) {
    Heap small(1, 0, 0);
    ASSERT_NE(small.h, nullptr);
    EXPECT_EQ(Segments(small.h)[0].nSize, 4096u);
    EXPECT_EQ(Segments(small.h)[0].nGrowSize, 65536u);
    Heap odd(5000, 12345, VSL_HEAP_NO_LOCK);
    EXPECT_EQ(Segments(odd.h)[0].nSize, 8192u);
    EXPECT_EQ(Segments(odd.h)[0].nGrowSize, 12345u);
    EXPECT_EQ(vslHeapCreate((1u << 30) + 1, 0, 0, nullptr), nullptr);
}

TEST_F(VslHeap, RequestsTooLargeForAHeaderGiveNull) {
    Heap heap;
    EXPECT_EQ(vslHeapAllocate(heap.h, size_t(1) << 30, 0), nullptr);
    EXPECT_EQ(vslHeapAllocate(heap.h, SIZE_MAX, 0), nullptr);
    EXPECT_EQ(vslHeapAllocate(heap.h, SIZE_MAX - 3, 0), nullptr);
    void* p = vslHeapAllocate(heap.h, 40, 0);
    EXPECT_EQ(vslHeapReallocate(heap.h, p, SIZE_MAX, 0), nullptr);
    EXPECT_EQ(vslHeapGetLength(heap.h, p), 40);
    EXPECT_EQ(Segments(heap.h).size(), 1u);
}

TEST_F(VslHeap, GetLengthRejectsWhatIsNoBlockInUse) {
    Heap heap;
    void* p = vslHeapAllocate(heap.h, 16, 0);
    EXPECT_EQ(vslHeapGetLength(nullptr, nullptr), -1);
    EXPECT_EQ(vslHeapGetLength(heap.h, Bytes(p) + 1), -1);
    // The head block's payload is not a block that was handed out.
    EXPECT_EQ(vslHeapGetLength(heap.h, reinterpret_cast<char*>(heap.h) + 88), -1);
    vslHeapFree(heap.h, p, 0);
    EXPECT_EQ(vslHeapGetLength(heap.h, p), -1);
}

// ---- dedicated segments ---------------------------------------------------------

TEST_F(VslHeap, HalfTheGrowSizeOrMoreGetsADedicatedSegmentReturnedAtOnceOnFree) {
    NoPageCache noCache;
    Heap heap;
    void* small = vslHeapAllocate(heap.h, 32760, 0);
    EXPECT_EQ(Segments(heap.h).size(), 1u);
    void* big = vslHeapAllocate(heap.h, 32767, 0);  // rounds to 32,768
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_TRUE(segs[1].bDedicated);
    EXPECT_EQ(segs[1].nSize, 36864u);  // 32,768 + 128 rounded up to 4,096
    EXPECT_EQ(segs[1].nFreeBytes, 32u);
    EXPECT_EQ(vslHeapGetLength(heap.h, big), 36864 - 128);
    EXPECT_EQ(Bytes(big), static_cast<const char*>(segs[1].pAddress) + 128);
    EXPECT_EQ(Check(heap.h), "");

    vslHeapFree(heap.h, big, 0);
    EXPECT_EQ(Segments(heap.h).size(), 1u);
    EXPECT_FALSE(Platform::IsMemoryReadable(segs[1].pAddress, 1));
    vslHeapFree(heap.h, small, 0);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, ReleasedSegmentsWaitInThePageCacheForTheNextSegmentOfTheirSize) {
    const size_t previous = Platform::SetPageCacheLimit(size_t(32) << 20);
    Platform::PageReleaseCache();
    {
        Heap heap;
        void* big = vslHeapAllocate(heap.h, 40000, 0);  // a dedicated segment
        ASSERT_NE(big, nullptr);
        std::memset(big, 0x33, 40000);
        vslHeapFree(heap.h, big, 0);
        EXPECT_EQ(Segments(heap.h).size(), 1u);  // out of the chain at once
        const size_t cached = Platform::PageCachedBytes();
        EXPECT_GT(cached, 40000u);
        void* again = vslHeapAllocate(heap.h, 40000, 0);  // same size: no new pages
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Platform::PageCachedBytes(), 0u);
        EXPECT_EQ(Check(heap.h), "");
        vslHeapFree(heap.h, again, 0);
    }
    // A lower limit gives the cached ranges back.
    EXPECT_GT(Platform::PageCachedBytes(), 0u);
    Platform::SetPageCacheLimit(0);
    EXPECT_EQ(Platform::PageCachedBytes(), 0u);
    Platform::SetPageCacheLimit(previous);
}

TEST_F(VslHeap, DedicatedSegmentsStayBehindOrdinaryOnesAndEndTheSearch) {
    Heap heap(4096, 8192);
    void* big = vslHeapAllocate(heap.h, 4096, 0);   // half of 8,192: dedicated
    void* fill = vslHeapAllocate(heap.h, 3500, 0);  // first segment
    void* more = vslHeapAllocate(heap.h, 3500, 0);  // needs an ordinary segment
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_FALSE(segs[1].bDedicated);
    EXPECT_EQ(segs[1].nSize, 8192u);
    EXPECT_TRUE(segs[2].bDedicated);
    EXPECT_EQ(Check(heap.h), "");
    for (void* p : {big, fill, more})
        vslHeapFree(heap.h, p, 0);
    EXPECT_EQ(Segments(heap.h).size(), 2u);
    EXPECT_EQ(Check(heap.h), "");
}

// ---- merging, reuse and the search ------------------------------------------------

TEST_F(VslHeap, FreedNeighboursMergeAndTheHeapReturnsToOneFreeBlock) {
    Heap heap;
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i)
        blocks.push_back(vslHeapAllocate(heap.h, 40, 0));
    // Free in an order that exercises backward, forward and two-sided merges.
    for (int i : {1, 3, 2, 5, 0, 4}) {
        vslHeapFree(heap.h, blocks[i], 0);
        ASSERT_EQ(Check(heap.h), "") << "after freeing " << i;
    }
    auto segs = Segments(heap.h);
    EXPECT_EQ(segs[0].nFreeBytes, 65536u - 88);
    EXPECT_TRUE(segs[0].bEmpty);
}

TEST_F(VslHeap, MostRecentlyFreedBlockIsReusedFirst) {
    Heap heap(4096);
    void* z = vslHeapAllocate(heap.h, 200, 0);
    vslHeapAllocate(heap.h, 8, 0);  // keeps the blocks apart
    void* a = vslHeapAllocate(heap.h, 48, 0);
    vslHeapAllocate(heap.h, 8, 0);
    void* b = vslHeapAllocate(heap.h, 48, 0);
    vslHeapAllocate(heap.h, 8, 0);
    ExhaustHead(heap.h);
    vslHeapFree(heap.h, z, 0);
    vslHeapFree(heap.h, a, 0);
    vslHeapFree(heap.h, b, 0);
    // 48 fits 32 + 8 but not 32 + 32: the block is taken whole.
    void* c = vslHeapAllocate(heap.h, 32, 0);
    EXPECT_EQ(c, b);
    EXPECT_EQ(vslHeapGetLength(heap.h, c), 48);
    EXPECT_EQ(vslHeapAllocate(heap.h, 32, 0), a);
    EXPECT_EQ(Segments(heap.h).size(), 1u);
    EXPECT_EQ(Check(heap.h), "");
}

// The head block serves a request while it keeps 24 bytes more than the
// block's header; one granule less and the request goes to the freed blocks.
TEST_F(VslHeap, TheHeadBlockServesWhileItKeepsItsReserve) {
    struct Case {
        uint32_t headLeft;  // head payload less the rounded request
        bool fromHead;
    } cases[] = {{32, true}, {40, true}, {24, false}, {16, false}, {8, false}};
    for (const Case& c : cases) {
        Heap heap(4096);
        void* freed = vslHeapAllocate(heap.h, 96, 0);
        vslHeapAllocate(heap.h, 8, 0);
        uint32_t head = Segments(heap.h)[0].nHeadPayload;
        // Leave the head block with exactly 48 + headLeft bytes.
        vslHeapAllocate(heap.h, head - (48 + c.headLeft) - 8, 0);
        ASSERT_EQ(Segments(heap.h)[0].nHeadPayload, 48 + c.headLeft);
        vslHeapFree(heap.h, freed, 0);
        void* p = vslHeapAllocate(heap.h, 48, 0);
        EXPECT_EQ(p != freed && Bytes(p) != Bytes(freed) + 96 - 48, c.fromHead) << c.headLeft;
        if (c.fromHead) {
            EXPECT_EQ(Segments(heap.h)[0].nHeadPayload, c.headLeft - 8) << c.headLeft;
            EXPECT_EQ(vslHeapGetLength(heap.h, p), 48);
        } else {
            EXPECT_EQ(Bytes(p), Bytes(freed) + 96 - 48) << c.headLeft;  // split from its end
        }
        EXPECT_EQ(Segments(heap.h).size(), 1u);
        EXPECT_EQ(Check(heap.h), "") << c.headLeft;
    }
}

// A segment whose hint admits the request is walked before any later
// segment's head block is tried, even when that head block is large.
TEST_F(VslHeap, AFreedBlockInAnEarlierSegmentComesBeforeALaterHeadBlock) {
    Heap heap(4096);
    void* freed = vslHeapAllocate(heap.h, 96, 0);
    vslHeapAllocate(heap.h, 8, 0);
    ExhaustHead(heap.h);
    void* other = vslHeapAllocate(heap.h, 200, 0);  // makes a second segment
    ASSERT_EQ(Segments(heap.h).size(), 2u);
    vslHeapFree(heap.h, freed, 0);
    // Split from the freed block's end, not carved from the second segment.
    EXPECT_EQ(Bytes(vslHeapAllocate(heap.h, 48, 0)), Bytes(freed) + 96 - 48);
    // The 40 bytes left cannot hold another: the second segment's head serves.
    void* p = vslHeapAllocate(heap.h, 48, 0);
    EXPECT_EQ(Bytes(p), Bytes(other) - 8 - 48);
    EXPECT_EQ(Check(heap.h), "");
}

// Every size class up to 1 KiB: 8-byte aligned, its rounded length, the
// bytes its own, reused after a free, on a locked and an unlocked heap.
TEST_F(VslHeap, EverySmallSizeIsAlignedAndReusedAfterItsFree) {
    for (uint32_t flags : {0u, uint32_t(VSL_HEAP_NO_LOCK)}) {
        Heap heap(0, 0, flags);
        std::vector<void*> blocks;
        for (size_t n = 0; n <= 1024; ++n) {
            void* p = vslHeapAllocate(heap.h, n, 0);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << n;
            EXPECT_EQ(vslHeapGetLength(heap.h, p), n == 0 ? 8 : intptr_t((n + 7) & ~size_t(7)))
                << n;
            std::memset(p, int(n & 0xFF), n);
            blocks.push_back(p);
        }
        for (size_t n = 0; n <= 1024; ++n) {
            auto* p = static_cast<unsigned char*>(blocks[n]);
            EXPECT_TRUE(n == 0 || (p[0] == (n & 0xFF) && p[n - 1] == (n & 0xFF))) << n;
        }
        for (void* p : blocks) {
            vslHeapFree(heap.h, p, 0);
        }
        EXPECT_EQ(Check(heap.h), "");
        // Everything merged back: the same sizes fit again without a new segment.
        size_t segments = Segments(heap.h).size();
        for (size_t n = 0; n <= 1024; n += 8) {
            blocks[n] = vslHeapAllocate(heap.h, n, 0);
        }
        EXPECT_EQ(Segments(heap.h).size(), segments);
        for (size_t n = 0; n <= 1024; n += 8) {
            vslHeapFree(heap.h, blocks[n], 0);
        }
        EXPECT_EQ(Check(heap.h), "");
    }
}

// Blocks made on one thread and freed on another, while the first keeps
// allocating: the heap stays sound and ends with nothing in use.
TEST_F(VslHeap, BlocksFreedOnAnotherThreadGoBackToTheirHeap) {
    Heap heap;
    constexpr int kRounds = 4000;
    std::vector<std::atomic<void*>> slots(64);
    for (auto& slot : slots) {
        slot.store(nullptr);
    }
    std::atomic<bool> done{false};
    std::thread freer([&] {
        while (!done.load()) {
            for (auto& slot : slots) {
                if (void* p = slot.exchange(nullptr)) {
                    EXPECT_EQ(static_cast<unsigned char*>(p)[0], 0xA5);
                    vslHeapFree(heap.h, p, 0);
                }
            }
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        size_t n = 8 + size_t(i % 17) * 8;
        void* p = vslHeapAllocate(heap.h, n, 0);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xA5, n);
        for (;;) {
            void* expected = nullptr;
            if (slots[size_t(i) % slots.size()].compare_exchange_weak(expected, p)) {
                break;
            }
            std::this_thread::yield();
        }
    }
    done.store(true);
    freer.join();
    for (auto& slot : slots) {
        vslHeapFree(heap.h, slot.exchange(nullptr), 0);
    }
    EXPECT_EQ(Check(heap.h), "");
    DebugCapture capture;
    vslHeapDump(heap.h, 10);
    EXPECT_EQ(capture.text, "");
}

TEST_F(VslHeap, AFreeBlockOfExactlyTheRequestIsNotTaken) {
    Heap heap(4096);
    void* d = vslHeapAllocate(heap.h, 48, 0);
    vslHeapAllocate(heap.h, 8, 0);
    void* c = vslHeapAllocate(heap.h, 72, 0);
    vslHeapAllocate(heap.h, 8, 0);
    void* a = vslHeapAllocate(heap.h, 64, 0);
    vslHeapAllocate(heap.h, 8, 0);
    ExhaustHead(heap.h);
    vslHeapFree(heap.h, d, 0);
    vslHeapFree(heap.h, c, 0);
    vslHeapFree(heap.h, a, 0);  // the list: head, a, c, d
    void* p = vslHeapAllocate(heap.h, 64, 0);
    EXPECT_EQ(p, c);  // a has exactly 64 and needs 8 more; c has 72
    EXPECT_EQ(vslHeapGetLength(heap.h, p), 72);
    EXPECT_EQ(vslHeapGetLength(heap.h, a), -1);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, TheWalkStopsWhenTheRemainingFreeBytesCannotHoldTheRequest) {
    Heap heap(4096);
    void* c = vslHeapAllocate(heap.h, 80, 0);
    vslHeapAllocate(heap.h, 8, 0);
    void* a = vslHeapAllocate(heap.h, 64, 0);
    vslHeapAllocate(heap.h, 8, 0);
    ExhaustHead(heap.h);
    vslHeapFree(heap.h, c, 0);
    vslHeapFree(heap.h, a, 0);  // the list: head, a, c
    // Free bytes 24 + 64 + 80 less 32 is 136; after the head and a only 48
    // remain, below 64, so c is never looked at and a new segment is made.
    void* p = vslHeapAllocate(heap.h, 64, 0);
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].nLargestFreeHint, 64);  // the larger of 48 and the 64 seen
    EXPECT_EQ(vslHeapGetLength(heap.h, c), -1);
    EXPECT_NE(p, c);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, LargerFreeBlocksAreSplitFromTheirEnd) {
    Heap heap(4096);
    void* a = vslHeapAllocate(heap.h, 96, 0);
    vslHeapAllocate(heap.h, 8, 0);
    ExhaustHead(heap.h);
    vslHeapFree(heap.h, a, 0);
    uint32_t before = Segments(heap.h)[0].nFreeBytes;
    void* b = vslHeapAllocate(heap.h, 16, 0);  // 96 >= 16 + 32: split
    EXPECT_EQ(Bytes(b), Bytes(a) + 96 - 16);
    EXPECT_EQ(vslHeapGetLength(heap.h, b), 16);
    EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, before - 24);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, UnsuccessfulSearchLowersTheHintAndAFreeRaisesIt) {
    Heap heap(4096, 65536);
    void* big = vslHeapAllocate(heap.h, 4096 - 88 - 8 - 232, 0);  // leaves 232 in the head
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(Segments(heap.h)[0].nLargestFreeHint, 4096 - 88);
    void* other = vslHeapAllocate(heap.h, 1000, 0);  // does not fit: a new segment
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].nLargestFreeHint, 232);
    vslHeapFree(heap.h, big, 0);
    EXPECT_EQ(Segments(heap.h)[0].nLargestFreeHint, 4096 - 88);
    vslHeapFree(heap.h, other, 0);
    EXPECT_EQ(Check(heap.h), "");
}

// ---- passing over segments in which nothing fits -------------------------------

namespace {

// Allocates blocks of one size until every segment of the heap is full (the
// front segment's head block is down to 24 bytes as well).
std::vector<void*> FillSegments(HVSLHEAP h, size_t nSize, size_t nSegments) {
    std::vector<void*> blocks;
    while (Segments(h).size() < nSegments || Segments(h)[1].nHeadPayload != 24) {
        blocks.push_back(vslHeapAllocate(h, nSize, 0));
        EXPECT_NE(blocks.back(), nullptr);
    }
    return blocks;
}

}  // namespace

TEST_F(VslHeap, AFreeInTheMiddleOfManyFullSegmentsIsFoundAndReused) {
    Heap heap(4096, 4096);
    std::vector<void*> blocks = FillSegments(heap.h, 40, 20);
    const size_t nSegments = Segments(heap.h).size();
    ASSERT_GE(nSegments, 20u);
    for (const auto& s : Segments(heap.h)) {
        EXPECT_EQ(s.nHeadPayload, 24u);
        EXPECT_EQ(s.nOtherFreeBound, 0u);
    }
    // One block in the middle. The walk of its segment reaches it only
    // while the free bytes less 32 and the head block's 24 cover the
    // request: 8 bytes here, split from the block's end.
    void* p = blocks[blocks.size() / 2];
    vslHeapFree(heap.h, p, 0);
    EXPECT_EQ(vslHeapAllocate(heap.h, 8, 0), Bytes(p) + 32);
    // Two neighbours merge into one block of 88; 112 - 56 leaves 56 for the
    // walk, and a request of 56 splits the block from its end.
    void* q = blocks[blocks.size() / 3];
    void* r = blocks[blocks.size() / 3 + 1];
    ASSERT_EQ(Bytes(r), Bytes(q) - 48);  // blocks are carved downwards
    vslHeapFree(heap.h, q, 0);
    vslHeapFree(heap.h, r, 0);
    EXPECT_EQ(vslHeapAllocate(heap.h, 56, 0), Bytes(r) + 32);
    EXPECT_EQ(Segments(heap.h).size(), nSegments);
    EXPECT_EQ(Check(heap.h), "");
    // Nothing fits any more: a new segment, put at the front.
    void* s = vslHeapAllocate(heap.h, 32, 0);
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), nSegments + 1);
    EXPECT_GE(Bytes(s), static_cast<const char*>(segs[1].pAddress));
    EXPECT_LT(Bytes(s), static_cast<const char*>(segs[1].pAddress) + segs[1].nSize);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, AWalkThatFindsNothingMeasuresTheSegmentExactly) {
    Heap heap(4096);
    void* a = vslHeapAllocate(heap.h, 64, 0);
    vslHeapAllocate(heap.h, 8, 0);
    ExhaustHead(heap.h);
    vslHeapFree(heap.h, a, 0);  // the list: head (24), a (64)
    EXPECT_EQ(Segments(heap.h)[0].nOtherFreeBound, 64u);
    // 40 would fit a, but the walk stops after the head block: 56 - 24 is
    // below 40. The hint falls to 32; the segment's bound stays at a's 64.
    void* p = vslHeapAllocate(heap.h, 40, 0);
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].nLargestFreeHint, 32);
    EXPECT_EQ(segs[0].nOtherFreeBound, 64u);
    vslHeapFree(heap.h, p, 0);
    // So 32 is still looked for in the first segment, and the walk reaches
    // a (32 remain after the head block) and splits it from its end.
    EXPECT_EQ(vslHeapAllocate(heap.h, 32, 0), Bytes(a) + 32);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, AFragmentedSegmentIsWalkedOnceForWhatItCannotHold) {
    Heap heap(8192, 65536);
    std::vector<void*> small;
    for (int i = 0; i < 40; ++i) {
        small.push_back(vslHeapAllocate(heap.h, 16, 0));
        vslHeapAllocate(heap.h, 8, 0);
    }
    void* big = vslHeapAllocate(heap.h, 40, 0);
    vslHeapAllocate(heap.h, 8, 0);
    ExhaustHead(heap.h);
    for (void* p : small) {
        vslHeapFree(heap.h, p, 0);
    }
    vslHeapFree(heap.h, big, 0);
    EXPECT_EQ(Segments(heap.h)[0].nOtherFreeBound, 40u);
    // 40 needs 48: nothing fits; the walk gives up once the remaining free
    // bytes fall below 40, and the bound becomes the exact largest.
    void* p = vslHeapAllocate(heap.h, 40, 0);
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].nOtherFreeBound, 40u);
    const int32_t hint = segs[0].nLargestFreeHint;
    // The same request again: the first segment is passed over.
    void* p2 = vslHeapAllocate(heap.h, 40, 0);
    EXPECT_EQ(Segments(heap.h)[0].nLargestFreeHint, hint);
    // 16 needs 24: big, the most recently freed, is taken whole.
    EXPECT_EQ(vslHeapAllocate(heap.h, 16, 0), big);
    void* q = vslHeapAllocate(heap.h, 24, 0);  // nothing left for 24 in the first
    segs = Segments(heap.h);
    EXPECT_EQ(segs[0].nOtherFreeBound, 16u);  // a walk measured it again
    vslHeapFree(heap.h, p2, 0);
    EXPECT_FALSE(Bytes(q) >= static_cast<const char*>(segs[0].pAddress) &&
                 Bytes(q) < static_cast<const char*>(segs[0].pAddress) + segs[0].nSize);
    vslHeapFree(heap.h, p, 0);
    vslHeapFree(heap.h, q, 0);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, RandomWorkOverManySegmentsKeepsEveryBoundTrue) {
    Heap heap(4096, 4096);
    std::mt19937 rng(21);
    std::vector<std::pair<void*, size_t>> live;
    for (int i = 0; i < 20000; ++i) {
        int action = static_cast<int>(rng() % 10);
        if (action < 6 || live.empty()) {
            size_t size = 1 + rng() % (rng() % 16 == 0 ? 1500 : 120);
            void* p = vslHeapAllocate(heap.h, size, 0);
            ASSERT_NE(p, nullptr);
            std::memset(p, static_cast<int>(size & 0xFF), size);
            live.emplace_back(p, size);
        } else {
            size_t k = rng() % live.size();
            auto [p, size] = live[k];
            ASSERT_EQ(static_cast<unsigned char*>(p)[size - 1], size & 0xFF);
            if (action < 9) {
                vslHeapFree(heap.h, p, 0);
                live[k] = live.back();
                live.pop_back();
            } else {
                size_t resized = 1 + rng() % 200;
                void* q = vslHeapReallocate(heap.h, p, resized, 0);
                ASSERT_NE(q, nullptr);
                std::memset(q, static_cast<int>(resized & 0xFF), resized);
                live[k] = {q, resized};
            }
        }
        if (i % 1000 == 999) {
            ASSERT_EQ(Check(heap.h), "") << "after step " << i;
        }
    }
    EXPECT_GT(Segments(heap.h).size(), 10u);
    for (auto [p, size] : live) {
        vslHeapFree(heap.h, p, 0);
    }
    EXPECT_EQ(Check(heap.h), "");
}

// ---- segments kept, released and reordered ---------------------------------

TEST_F(VslHeap, OneEmptyOrdinarySegmentIsKeptAtTheFront) {
    NoPageCache noCache;
    Heap heap(4096, 8192);
    void* f = vslHeapAllocate(heap.h, 3000, 0);   // first segment
    void* a1 = vslHeapAllocate(heap.h, 3000, 0);  // segment A
    void* a2 = vslHeapAllocate(heap.h, 3000, 0);  // still A
    void* b1 = vslHeapAllocate(heap.h, 3000, 0);  // segment B, inserted before A
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 3u);
    const void* A = segs[2].pAddress;
    const void* B = segs[1].pAddress;

    vslHeapFree(heap.h, a1, 0);
    vslHeapFree(heap.h, a2, 0);  // A empties: kept, moved to the front
    segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[1].pAddress, A);
    EXPECT_TRUE(segs[1].bEmpty);
    EXPECT_EQ(segs[2].pAddress, B);

    vslHeapFree(heap.h, b1, 0);  // B empties too: A, which was at the front, goes
    segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1].pAddress, B);
    EXPECT_TRUE(segs[1].bEmpty);
    EXPECT_FALSE(Platform::IsMemoryReadable(A, 1));
    EXPECT_EQ(vslVerifyHeapChain(heap.h), 0);

    // The kept segment serves the next request without a new one.
    void* again = vslHeapAllocate(heap.h, 3000, 0);
    EXPECT_EQ(Segments(heap.h).size(), 2u);
    vslHeapFree(heap.h, again, 0);
    vslHeapFree(heap.h, f, 0);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, ASegmentWithMoreFreeBytesRisesOnePlacePerFree) {
    Heap heap(4096, 8192);
    vslHeapAllocate(heap.h, 3900, 0);  // fills the first segment
    std::vector<void*> a, b;
    for (int i = 0; i < 3; ++i)
        a.push_back(vslHeapAllocate(heap.h, 2500, 0));  // segment A
    for (int i = 0; i < 3; ++i)
        b.push_back(vslHeapAllocate(heap.h, 2500, 0));  // segment B
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 3u);
    const void* B = segs[1].pAddress;
    const void* A = segs[2].pAddress;
    EXPECT_EQ(segs[1].nFreeBytes, segs[2].nFreeBytes);
    vslHeapFree(heap.h, a[0], 0);  // A now has more free bytes than B: swaps ahead
    segs = Segments(heap.h);
    EXPECT_EQ(segs[1].pAddress, A);
    EXPECT_EQ(segs[2].pAddress, B);
    vslHeapFree(heap.h, b[0], 0);  // B behind A with as many free bytes: stays
    segs = Segments(heap.h);
    EXPECT_EQ(segs[1].pAddress, A);
    EXPECT_EQ(vslVerifyHeapChain(heap.h), 0);
    EXPECT_EQ(Check(heap.h), "");
}

// ---- reallocation ---------------------------------------------------------------

TEST_F(VslHeap, ReallocateKeepsTheAddressWhenTheSizeRoundsToTheSame) {
    Heap heap;
    void* p = vslHeapAllocate(heap.h, 20, 0);  // 24
    EXPECT_EQ(vslHeapReallocate(heap.h, p, 17, 0), p);
    EXPECT_EQ(vslHeapReallocate(heap.h, p, 24, 0), p);
    EXPECT_EQ(vslHeapGetLength(heap.h, p), 24);
}

TEST_F(VslHeap, ReallocateNullAllocatesAndRejectsWhatIsNoBlock) {
    Heap heap;
    void* p = vslHeapReallocate(heap.h, nullptr, 10, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vslHeapGetLength(heap.h, p), 16);
    EXPECT_EQ(vslHeapReallocate(heap.h, Bytes(p) + 1, 40, 0), nullptr);
    vslHeapFree(heap.h, p, 0);
    EXPECT_EQ(vslHeapReallocate(heap.h, p, 40, 0), nullptr);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, GrowingIntoAFreeNeighbourKeepsTheAddress) {
    struct Case {
        uint32_t grownTo;
        intptr_t length;
        uint32_t taken;  // free bytes that the growth takes
    } cases[] = {
        {80, 80, 40},     // missing 40 < 200 / 2: the neighbour's header moves up
        {136, 136, 96},   // missing 96, still below half
        {144, 248, 200},  // missing 104: the neighbour is absorbed whole
        {248, 248, 200},  // everything, header included
    };
    for (const Case& c : cases) {
        Heap heap;
        void* top = vslHeapAllocate(heap.h, 200, 0);
        void* p = vslHeapAllocate(heap.h, 40, 0);  // just below top
        vslHeapAllocate(heap.h, 8, 0);
        std::memset(p, 0x5A, 40);
        vslHeapFree(heap.h, top, 0);
        uint32_t freeBefore = Segments(heap.h)[0].nFreeBytes;
        EXPECT_EQ(vslHeapReallocate(heap.h, p, c.grownTo, 0), p) << c.grownTo;
        EXPECT_EQ(vslHeapGetLength(heap.h, p), c.length) << c.grownTo;
        EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, freeBefore - c.taken) << c.grownTo;
        EXPECT_EQ(Bytes(p)[39], 0x5A);
        EXPECT_EQ(Check(heap.h), "") << c.grownTo;
    }
}

TEST_F(VslHeap, GrowingWithoutRoomMovesTheData) {
    Heap heap;
    void* top = vslHeapAllocate(heap.h, 16, 0);
    void* p = vslHeapAllocate(heap.h, 40, 0);
    for (int i = 0; i < 40; ++i)
        Bytes(p)[i] = static_cast<char>(i);
    void* q = vslHeapReallocate(heap.h, p, 400, 0);
    ASSERT_NE(q, p);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(Bytes(q)[i], static_cast<char>(i));
    EXPECT_EQ(vslHeapGetLength(heap.h, p), -1);
    EXPECT_EQ(vslHeapGetLength(heap.h, top), 16);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, ShrinkingFollowsTheNeighbourAndLastBlockRules) {
    // A free block after it takes the released tail.
    {
        Heap heap;
        void* top = vslHeapAllocate(heap.h, 64, 0);
        void* p = vslHeapAllocate(heap.h, 200, 0);
        vslHeapAllocate(heap.h, 8, 0);
        vslHeapFree(heap.h, top, 0);
        uint32_t before = Segments(heap.h)[0].nFreeBytes;
        EXPECT_EQ(vslHeapReallocate(heap.h, p, 50, 0), p);
        EXPECT_EQ(vslHeapGetLength(heap.h, p), 56);
        EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, before + 144);
        EXPECT_EQ(Check(heap.h), "");
        // Freeing p now merges it with the grown neighbour.
        vslHeapFree(heap.h, p, 0);
        EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, before + 200 + 8);
        EXPECT_EQ(Check(heap.h), "");
    }
    // A block in use after it: nothing changes.
    {
        Heap heap;
        vslHeapAllocate(heap.h, 64, 0);
        void* p = vslHeapAllocate(heap.h, 200, 0);
        EXPECT_EQ(vslHeapReallocate(heap.h, p, 50, 0), p);
        EXPECT_EQ(vslHeapGetLength(heap.h, p), 200);
    }
    // The last block of its segment moves when it shrinks to 256 bytes or less...
    {
        Heap heap;
        void* p = vslHeapAllocate(heap.h, 2000, 0);
        std::memset(p, 0x33, 2000);
        void* q = vslHeapReallocate(heap.h, p, 256, 0);
        EXPECT_NE(q, p);
        EXPECT_EQ(vslHeapGetLength(heap.h, q), 256);
        EXPECT_EQ(Bytes(q)[255], 0x33);
        EXPECT_EQ(vslHeapGetLength(heap.h, p), -1);
        EXPECT_EQ(Check(heap.h), "");
    }
    // ...or to a sixteenth of the grow size, and stays otherwise.
    {
        Heap heap;
        void* p = vslHeapAllocate(heap.h, 8000, 0);
        EXPECT_NE(vslHeapReallocate(heap.h, p, 4096, 0), p);
        Heap fresh;
        void* s = vslHeapAllocate(fresh.h, 8000, 0);
        EXPECT_EQ(vslHeapReallocate(fresh.h, s, 4104, 0), s);
        EXPECT_EQ(vslHeapGetLength(fresh.h, s), 8000);
        EXPECT_EQ(Check(heap.h), "");
    }
}

TEST_F(VslHeap, ReallocateAnswersNullWhenTheMoveFailsAndKeepsTheOldBlock) {
    NoMemoryScope scope;
    Heap heap(4096, 8192, VSL_HEAP_NULL_ON_FAILURE);
    void* p = vslHeapAllocate(heap.h, 1000, 0);
    std::memset(p, 0x77, 1000);
    Platform::SetPageAllocateFailures(1);
    EXPECT_EQ(vslHeapReallocate(heap.h, p, 3900, 0), nullptr);
    EXPECT_EQ(vslHeapGetLength(heap.h, p), 1000);
    EXPECT_EQ(Bytes(p)[999], 0x77);
    EXPECT_EQ(Check(heap.h), "");
}

// ---- double free and foreign addresses --------------------------------------------

TEST_F(VslHeap, FreeingTwiceChangesNothing) {
    Heap heap;
    void* a = vslHeapAllocate(heap.h, 40, 0);
    void* b = vslHeapAllocate(heap.h, 40, 0);
    void* c = vslHeapAllocate(heap.h, 40, 0);
    vslHeapFree(heap.h, b, 0);  // both neighbours in use: b joins the free list
    uint32_t free1 = Segments(heap.h)[0].nFreeBytes;
    vslHeapFree(heap.h, b, 0);
    EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, free1);
    EXPECT_EQ(Check(heap.h), "");

    // c is absorbed backwards into the head block, which then absorbs b; the
    // stale headers of both must not pass for blocks in use afterwards.
    vslHeapFree(heap.h, c, 0);
    uint32_t free2 = Segments(heap.h)[0].nFreeBytes;
    EXPECT_EQ(free2, free1 + 48 + 8);
    EXPECT_EQ(vslHeapGetLength(heap.h, c), -1);
    vslHeapFree(heap.h, c, 0);
    vslHeapFree(heap.h, b, 0);
    EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, free2);
    EXPECT_EQ(vslHeapReallocate(heap.h, c, 80, 0), nullptr);
    EXPECT_EQ(Check(heap.h), "");

    vslHeapFree(heap.h, a, 0);
    vslHeapFree(heap.h, a, 0);
    EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, 65536u - 88);
    EXPECT_EQ(Check(heap.h), "");
    // The heap still hands out the same memory as a fresh one.
    EXPECT_EQ(Bytes(vslHeapAllocate(heap.h, 40, 0)), Bytes(a));
}

TEST_F(VslHeap, FreeIgnoresAddressesOutsideTheHeap) {
    Heap heap;
    Heap other;
    void* p = vslHeapAllocate(heap.h, 16, 0);
    void* q = vslHeapAllocate(other.h, 16, 0);
    void* r = vslHeapAllocate(other.h, 16, 0);  // q is found by address, r by its head block
    uint32_t before = Segments(other.h)[0].nFreeBytes;
    vslHeapFree(heap.h, q, 0);
    vslHeapFree(heap.h, r, 0);
    EXPECT_EQ(Segments(other.h)[0].nFreeBytes, before);
    EXPECT_EQ(vslHeapReallocate(heap.h, q, 40, 0), nullptr);
    EXPECT_EQ(vslHeapReallocate(heap.h, r, 40, 0), nullptr);
    vslHeapFree(heap.h, nullptr, 0);
    vslHeapFree(heap.h, Bytes(p) + 4, 0);
    EXPECT_EQ(vslHeapGetLength(heap.h, p), 16);
    // Inside a block, after a zero word, as an arena lays out its objects.
    auto* pInner = static_cast<uint64_t*>(vslHeapAllocate(heap.h, 64, 0));
    pInner[0] = 0;
    vslHeapFree(heap.h, pInner + 1, 0);
    EXPECT_EQ(vslHeapGetLength(heap.h, pInner + 1), -1);
    EXPECT_EQ(vslHeapGetLength(heap.h, pInner), 64);
    EXPECT_EQ(Check(heap.h), "");
    EXPECT_EQ(Check(other.h), "");
}

// ---- zero-fill ----------------------------------------------------------------------

TEST_F(VslHeap, ZeroFillFromHeapCallOrProcessFlags) {
    NoMemoryScope scope;
    enum Source { kHeapFlag, kCallFlag, kProcessFlag };
    for (Source source : {kHeapFlag, kCallFlag, kProcessFlag}) {
        Heap heap(4096, 0, source == kHeapFlag ? uint32_t(VSL_HEAP_ZERO_INIT) : 0u);
        uint32_t call = source == kCallFlag ? uint32_t(VSL_HEAP_ZERO_INIT) : 0u;
        void* dirty = vslHeapAllocate(heap.h, 96, 0);
        std::memset(dirty, 0xEE, 96);
        vslHeapAllocate(heap.h, 8, 0);
        ExhaustHead(heap.h);
        vslHeapFree(heap.h, dirty, 0);
        if (source == kProcessFlag) {
            EXPECT_EQ(vslHeapSetGlobalFlag(VSL_HEAP_ZERO_INIT), VSL_HEAP_ZERO_INIT);
        }
        void* p = vslHeapAllocate(heap.h, 64, call);  // carved from the dirty block's end
        ASSERT_EQ(Bytes(p), Bytes(dirty) + 32) << source;
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(Bytes(p)[i], 0) << source << " byte " << i;
        vslHeapSetGlobalFlag(0);
    }
    // Growing in place zeroes the new part; shrinking zeroes the released end.
    Heap heap(0, 0, VSL_HEAP_ZERO_INIT);
    void* top = vslHeapAllocate(heap.h, 200, 0);
    void* p = vslHeapAllocate(heap.h, 40, 0);
    vslHeapAllocate(heap.h, 8, 0);
    vslHeapFree(heap.h, top, 0);
    std::memset(Bytes(top) + 8, 0xCD, 192);  // stale bytes behind the free links
    std::memset(p, 0xAB, 40);
    ASSERT_EQ(vslHeapReallocate(heap.h, p, 80, 0), p);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(static_cast<unsigned char>(Bytes(p)[i]), 0xAB);
    for (int i = 40; i < 80; ++i)
        ASSERT_EQ(Bytes(p)[i], 0) << i;
    std::memset(p, 0xAB, 80);
    ASSERT_EQ(vslHeapReallocate(heap.h, p, 20, 0), p);
    EXPECT_EQ(vslHeapGetLength(heap.h, p), 24);
    for (int i = 20; i < 24; ++i)
        ASSERT_EQ(Bytes(p)[i], 0) << i;
    EXPECT_EQ(Check(heap.h), "");
    EXPECT_EQ(vslHeapGetGlobalFlag(), 0u);
}

// ---- aligned blocks -----------------------------------------------------------------

TEST_F(VslHeap, AlignedBlocksStartOnTheirAlignmentAndFreeWhole) {
    Heap heap;
    const uint32_t empty = Segments(heap.h)[0].nFreeBytes;
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t align : {16, 32, 64, 256}) {
        for (size_t size : {1, 24, 100, 3000}) {
            void* p = vslHeapAllocateAligned(heap.h, size, align, 0);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
            std::memset(p, 0x6B, size);
            blocks.emplace_back(p, size);
        }
    }
    EXPECT_EQ(Check(heap.h), "");
    for (auto [p, size] : blocks) {
        ASSERT_EQ(static_cast<unsigned char>(Bytes(p)[size - 1]), 0x6B);
        vslHeapFreeAligned(heap.h, p, 0);
    }
    EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, empty);
    EXPECT_EQ(Check(heap.h), "");

    // Up to 8 it is an ordinary block; other alignments are refused.
    void* plain = vslHeapAllocateAligned(heap.h, 10, 8, 0);
    EXPECT_EQ(vslHeapGetLength(heap.h, plain), 16);
    vslHeapFreeAligned(heap.h, plain, 0);
    EXPECT_EQ(vslHeapAllocateAligned(heap.h, 10, 24, 0), nullptr);
    EXPECT_EQ(vslHeapAllocateAligned(heap.h, 10, 8192, 0), nullptr);
    EXPECT_EQ(vslHeapAllocateAligned(heap.h, SIZE_MAX - 8, 64, 0), nullptr);
    vslHeapFreeAligned(heap.h, nullptr, 0);
    EXPECT_EQ(Segments(heap.h)[0].nFreeBytes, empty);
}

namespace {
struct alignas(64) CacheLineObject : VSLObject {
    unsigned char bytes[40];
};
}  // namespace

TEST_F(VslHeap, OverAlignedEngineObjectsComeAlignedFromTheGlobalHeap) {
    std::vector<CacheLineObject*> objects;
    for (int i = 0; i < 16; ++i) {
        objects.push_back(new CacheLineObject);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(objects.back()) % 64, 0u);
    }
    for (CacheLineObject* p : objects)
        delete p;
    EXPECT_EQ(Check(nullptr), "");
    // Plain engine objects stay ordinary blocks of the global heap.
    auto* plain = new VSLObject;
    EXPECT_EQ(vslHeapGetLength(nullptr, plain), 8);
    delete plain;
}

// ---- dump and chain check -------------------------------------------------------------

TEST_F(VslHeap, DumpWritesTheBlocksInUseByteForByte) {
    Heap heap;
    auto* top = static_cast<unsigned char*>(vslHeapAllocate(heap.h, 8, 0));  // segment end
    auto* mid = static_cast<unsigned char*>(vslHeapAllocate(heap.h, 32, 0));
    void* gone = vslHeapAllocate(heap.h, 16, 0);
    vslHeapFree(heap.h, gone, 0);
    for (int i = 0; i < 8; ++i)
        top[i] = static_cast<unsigned char>(0xF0 + i);
    for (int i = 0; i < 32; ++i)
        mid[i] = static_cast<unsigned char>(i * 7);

    char line[200];
    std::string expected = "VSL の解放されていないメモリブロックがあります\n";
    std::snprintf(line, sizeof(line),
                  "block %08" PRIXPTR "H (32 bytes) :", reinterpret_cast<uintptr_t>(mid));
    expected += line;
    for (int i = 0; i < 16; ++i) {
        std::snprintf(line, sizeof(line), " %02X", mid[i]);
        expected += line;
    }
    expected += "\n";
    // The block at the segment's end: the line stops where the segment does.
    std::snprintf(line, sizeof(line),
                  "block %08" PRIXPTR "H (8 bytes) :", reinterpret_cast<uintptr_t>(top));
    expected += line;
    expected += " F0 F1 F2 F3 F4 F5 F6 F7\n";
    {
        DebugCapture capture;
        vslHeapDump(heap.h, 100);
        EXPECT_EQ(capture.text, expected);
    }
    {
        DebugCapture capture;
        vslHeapDump(heap.h, 1);
        EXPECT_EQ(std::count(capture.text.begin(), capture.text.end(), '\n'), 2);
    }
}

TEST_F(VslHeap, DumpOfAHeapWithoutBlocksInUseWritesNothing) {
    Heap heap;
    vslHeapFree(heap.h, vslHeapAllocate(heap.h, 100, 0), 0);
    DebugCapture capture;
    vslHeapDump(heap.h, 100);
    EXPECT_EQ(capture.text, "");
}

TEST_F(VslHeap, DumpCoversEverySegment) {
    Heap heap(4096, 8192);
    vslHeapAllocate(heap.h, 3000, 0);
    vslHeapAllocate(heap.h, 3000, 0);
    vslHeapAllocate(heap.h, 5000, 0);  // dedicated
    ASSERT_EQ(Segments(heap.h).size(), 3u);
    DebugCapture capture;
    vslHeapDump(heap.h, 100);
    EXPECT_NE(capture.text.find("(3000 bytes)"), std::string::npos);
    EXPECT_NE(capture.text.find("(8064 bytes)"), std::string::npos);
    EXPECT_EQ(std::count(capture.text.begin(), capture.text.end(), '\n'), 4);
}

TEST_F(VslHeap, ChainCheckReportsBrokenLinksWithoutFaulting) {
    Heap heap(4096, 8192);
    EXPECT_EQ(vslVerifyHeapChain(heap.h), 0);
    for (int i = 0; i < 4; ++i)
        vslHeapAllocate(heap.h, 3000, 0);
    EXPECT_EQ(vslVerifyHeapChain(heap.h), 0);
    auto segs = Segments(heap.h);
    ASSERT_EQ(segs.size(), 3u);

    // The header's first words are the next and previous segment.
    auto** second = static_cast<void**>(const_cast<void*>(segs[1].pAddress));
    void* savedPrev = second[1];
    second[1] = second;
    {
        DebugCapture capture;
        EXPECT_EQ(vslVerifyHeapChain(heap.h), 1);
        EXPECT_NE(capture.text.find("vslVerifyHeapChain"), std::string::npos);
    }
    second[1] = savedPrev;
    void* savedNext = second[0];
    second[0] = reinterpret_cast<void*>(uintptr_t(16));  // unreadable
    {
        DebugCapture capture;
        EXPECT_EQ(vslVerifyHeapChain(heap.h), 1);
    }
    second[0] = second;  // a link to itself
    {
        DebugCapture capture;
        EXPECT_EQ(vslVerifyHeapChain(heap.h), 1);
    }
    second[0] = nullptr;  // the chain ends early: the recorded last is not reached
    {
        DebugCapture capture;
        EXPECT_EQ(vslVerifyHeapChain(heap.h), 1);
    }
    second[0] = savedNext;
    EXPECT_EQ(vslVerifyHeapChain(heap.h), 0);
}

// ---- parent heaps --------------------------------------------------------------------

TEST_F(VslHeap, ChildHeapsTakeTheirSegmentsFromTheParentAndKeepItAlive) {
    NoPageCache noCache;
    HVSLHEAP parent = vslHeapCreate(0, 0, 0, nullptr);
    uint32_t parentFree = Segments(parent)[0].nFreeBytes;
    HVSLHEAP child = vslHeapCreate(8192, 8192, 0, parent);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(child) % 16, 0u);
    EXPECT_EQ(Segments(parent)[0].nRefCount, 2);
    EXPECT_EQ(Segments(child)[0].pParentHeap, parent);
    EXPECT_EQ(Segments(parent)[0].nFreeBytes, parentFree - (8192 + 16 + 8));

    // A large request stays ordinary in a child and comes from the parent too.
    void* big = vslHeapAllocate(child, 6000, 0);
    ASSERT_EQ(Segments(child).size(), 1u);
    void* more = vslHeapAllocate(child, 6000, 0);
    auto segs = Segments(child);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_FALSE(segs[1].bDedicated);
    EXPECT_EQ(segs[1].nSize, 8192u);  // 6,000 + 168 rounded up, no grow minimum
    EXPECT_EQ(segs[1].pParentHeap, parent);
    EXPECT_EQ(Segments(parent)[0].nRefCount, 3);
    EXPECT_EQ(Check(parent), "");

    vslHeapFree(child, more, 0);  // an empty extra segment is kept
    EXPECT_EQ(Segments(parent)[0].nRefCount, 3);
    vslHeapDestroy(parent);  // the child still holds it
    EXPECT_EQ(Segments(parent)[0].nRefCount, 2);
    void* p = vslHeapAllocate(child, 100, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(Check(child), "");
    vslHeapFree(child, big, 0);
    vslHeapDestroy(child);  // gives every segment back: the parent goes with it
    EXPECT_FALSE(Platform::IsMemoryReadable(parent, 1));
}

// ---- out of memory -----------------------------------------------------------------

namespace {
std::vector<int> g_attempts;
int g_retriesLeft = 0;
int RetryCallback(int attempt) {
    g_attempts.push_back(attempt);
    return g_retriesLeft-- > 0 ? (attempt % 2 == 0 ? VSL_HEAP_RETRY : 0) : 7;
}
}  // namespace

TEST_F(VslHeap, OutOfMemoryCallbackIsAskedWithTheAttemptNumber) {
    NoMemoryScope scope;
    Heap heap(4096, 8192);
    void* fill = vslHeapAllocate(heap.h, 3900, 0);
    EXPECT_EQ(vslHeapHookNoMemory(&RetryCallback), &RetryCallback);

    g_attempts.clear();
    g_retriesLeft = 3;
    Platform::SetPageAllocateFailures(3);
    void* p = vslHeapAllocate(heap.h, 1000, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(g_attempts, (std::vector<int>{0, 1, 2}));

    g_attempts.clear();
    g_retriesLeft = 1;
    Platform::SetPageAllocateFailures(5);
    EXPECT_EQ(vslHeapAllocate(heap.h, 5000, 0), nullptr);  // dedicated segment refused
    EXPECT_EQ(g_attempts, (std::vector<int>{0, 1}));
    EXPECT_EQ(Check(heap.h), "");

    g_attempts.clear();
    g_retriesLeft = 0;
    Platform::SetPageAllocateFailures(1);
    EXPECT_EQ(vslHeapCreate(0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(g_attempts, (std::vector<int>{0}));
    vslHeapFree(heap.h, fill, 0);
    vslHeapFree(heap.h, p, 0);
}

TEST_F(VslHeap, OutOfMemoryAsksTheUserWithoutHoldingTheLock) {
    NoMemoryScope scope;
    Heap heap(4096, 8192);
    vslHeapAllocate(heap.h, 3900, 0);
    BoxScript box;
    box.answers = {Platform::kIdYes, Platform::kIdNo};
    std::atomic<int> otherThreadGotIn{0};
    box.onShow = [&] {
        // Another thread must be able to use the heap while the box is up.
        auto other = std::async(std::launch::async, [&] {
            void* q = vslHeapAllocate(heap.h, 8, 0);
            vslHeapFree(heap.h, q, 0);
            ++otherThreadGotIn;
        });
        EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    };
    Platform::SetPageAllocateFailures(2);
    EXPECT_EQ(vslHeapAllocate(heap.h, 1000, 0), nullptr);  // Yes, then No
    ASSERT_EQ(box.texts.size(), 2u);
    EXPECT_EQ(otherThreadGotIn, 2);
    EXPECT_EQ(box.captions[0], "◆ VSL メモリアロケーション ◆");
    EXPECT_EQ(
        box.texts[0],
        "メモリ確保に失敗しました。\n他のアプリケーションで使用しているメモリを解放してください。\n"
        "メモリ確保を再実行しますか？");
    EXPECT_EQ(box.types[0] & Platform::kMbButtonMask, Platform::kMbYesNo);

    // Yes retries and succeeds once the system gives memory again.
    box.texts.clear();
    box.answers = {Platform::kIdYes};
    box.onShow = nullptr;
    Platform::SetPageAllocateFailures(1);
    void* p = vslHeapAllocate(heap.h, 1000, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(box.texts.size(), 1u);
    EXPECT_EQ(Check(heap.h), "");
}

TEST_F(VslHeap, OutOfMemoryHeadlessAnswerAndNullOnFailureGiveNull) {
    NoMemoryScope scope;
    Heap heap(4096, 8192);
    vslHeapAllocate(heap.h, 3900, 0);
    {
        DebugCapture capture;  // the headless box writes its text here
        Platform::SetPageAllocateFailures(1);
        EXPECT_EQ(vslHeapAllocate(heap.h, 1000, 0), nullptr);
        EXPECT_NE(capture.text.find("メモリ確保に失敗しました。"), std::string::npos);
    }
    BoxScript box;
    struct Case {
        uint32_t heapFlags, callFlags, processFlags;
    } cases[] = {{VSL_HEAP_NULL_ON_FAILURE, 0, 0},
                 {0, VSL_HEAP_NULL_ON_FAILURE, 0},
                 {0, 0, VSL_HEAP_NULL_ON_FAILURE}};
    for (const Case& c : cases) {
        Heap h(4096, 8192, c.heapFlags);
        vslHeapAllocate(h.h, 3900, 0);
        vslHeapSetGlobalFlag(c.processFlags);
        Platform::SetPageAllocateFailures(1);
        EXPECT_EQ(vslHeapAllocate(h.h, 1000, c.callFlags), nullptr);
        vslHeapSetGlobalFlag(0);
        Platform::SetPageAllocateFailures(0);
    }
    EXPECT_TRUE(box.texts.empty());
}

// ---- locking -------------------------------------------------------------------------

TEST_F(VslHeap, HeapLockGroupsCallsAgainstOtherThreads) {
    Heap heap;
    vslHeapLock(heap.h);
    vslHeapLock(heap.h);  // recursive
    void* mine = vslHeapAllocate(heap.h, 8, 0);
    std::atomic<bool> done{false};
    std::thread other([&] {
        vslHeapFree(heap.h, vslHeapAllocate(heap.h, 8, 0), 0);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);
    vslHeapUnlock(heap.h);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done);
    vslHeapUnlock(heap.h);
    other.join();
    EXPECT_TRUE(done);
    vslHeapFree(heap.h, mine, 0);
}

TEST_F(VslHeap, ConcurrentAllocationFromEightThreadsKeepsTheHeapSound) {
    Heap heap;
    constexpr int kThreads = 8;
    std::atomic<int> corrupt{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1234 + t);
            std::vector<std::pair<unsigned char*, size_t>> live;
            for (int i = 0; i < 4000; ++i) {
                int action = static_cast<int>(rng() % 10);
                if (action < 5 || live.empty()) {
                    size_t size = (rng() % 8 == 0) ? 1000 + rng() % 40000 : 1 + rng() % 300;
                    auto* p = static_cast<unsigned char*>(vslHeapAllocate(heap.h, size, 0));
                    if (p == nullptr) {
                        ++corrupt;
                        continue;
                    }
                    std::memset(p, t + 1, size);
                    live.emplace_back(p, size);
                } else {
                    size_t k = rng() % live.size();
                    auto [p, size] = live[k];
                    for (size_t j = 0; j < size; j += 7) {
                        if (p[j] != t + 1) {
                            ++corrupt;
                            break;
                        }
                    }
                    if (action < 8) {
                        vslHeapFree(heap.h, p, 0);
                        live[k] = live.back();
                        live.pop_back();
                    } else {
                        size_t grown = 1 + rng() % 600;
                        auto* q =
                            static_cast<unsigned char*>(vslHeapReallocate(heap.h, p, grown, 0));
                        if (q == nullptr) {
                            ++corrupt;
                            continue;
                        }
                        if (grown > size)
                            std::memset(q + size, t + 1, grown - size);
                        live[k] = {q, grown};
                    }
                }
            }
            for (auto [p, size] : live)
                vslHeapFree(heap.h, p, 0);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(corrupt, 0);
    EXPECT_EQ(Check(heap.h), "");
    for (const auto& s : Segments(heap.h)) {
        EXPECT_TRUE(s.bEmpty);
        EXPECT_FALSE(s.bDedicated);
    }
}

// ---- the global heap ----------------------------------------------------------------

// Destroying the global heap pulls it from under every other test of this
// program (threads, maps and objects made on it), so the tests that do run
// in a fresh process of their own.
namespace {

void RunIsolated(void (*body)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

void NullHeapMeansTheGlobalHeapMadeOnFirstUse() {
    NoPageCache noCache;
    std::atomic<HVSLHEAP> seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] { seen[i] = vslGetGlobalHeap(); });
    }
    for (auto& t : threads)
        t.join();
    HVSLHEAP global = seen[0];
    ASSERT_NE(global, nullptr);
    for (auto& s : seen)
        EXPECT_EQ(s.load(), global);

    void* p = vslHeapAllocate(nullptr, 24, 0);
    EXPECT_EQ(vslHeapGetLength(nullptr, p), 24);
    EXPECT_EQ(vslHeapReallocate(nullptr, p, 20, 0), p);
    EXPECT_EQ(Check(nullptr), "");
    char expected[64];
    std::snprintf(expected, sizeof(expected),
                  "block %08" PRIXPTR "H (24 bytes) :", reinterpret_cast<uintptr_t>(p));
    {
        DebugCapture capture;
        vslFreeGlobalHeap();  // dumps what is left, then destroys
        EXPECT_NE(capture.text.find(expected), std::string::npos);
    }
    EXPECT_FALSE(Platform::IsMemoryReadable(global, 1));
    // The next use makes a fresh one.
    EXPECT_NE(vslGetGlobalHeap(), nullptr);
    EXPECT_EQ(Segments(nullptr)[0].nFreeBytes, 65536u - 88);
    vslFreeGlobalHeap();
    vslFreeGlobalHeap();  // nothing left: harmless
}

}  // namespace

TEST_F(VslHeap, NullHeapMeansTheGlobalHeapMadeOnFirstUse) {
    RunIsolated(&NullHeapMeansTheGlobalHeapMadeOnFirstUse);
}

namespace {
void DestroyingTheGlobalHeapClearsTheGlobalPointer() {
    HVSLHEAP global = vslGetGlobalHeap();
    const uint32_t nGeneration = VSLHeapInternal::GlobalHeapGeneration();
    vslHeapDestroy(global);
    EXPECT_EQ(VSLHeapInternal::GlobalHeapGeneration(), nGeneration + 1);
    HVSLHEAP again = vslGetGlobalHeap();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Segments(nullptr)[0].nRefCount, 1);
    EXPECT_EQ(Check(nullptr), "");
    // Another heap's end, or freeing a global heap that is not there, leaves
    // the count alone; freeing the global heap counts once.
    vslHeapDestroy(vslHeapCreate(0, 0, 0, nullptr));
    EXPECT_EQ(VSLHeapInternal::GlobalHeapGeneration(), nGeneration + 1);
    vslFreeGlobalHeap();
    vslFreeGlobalHeap();
    EXPECT_EQ(VSLHeapInternal::GlobalHeapGeneration(), nGeneration + 2);
}
}  // namespace

TEST_F(VslHeap, DestroyingTheGlobalHeapClearsTheGlobalPointer) {
    RunIsolated(&DestroyingTheGlobalHeapClearsTheGlobalPointer);
}

// ---- thread caches of the global heap ----------------------------------------------

namespace {

uint64_t GlobalFreeBytes() {
    uint64_t n = 0;
    for (const auto& s : Segments(nullptr)) {
        n += s.nFreeBytes;
    }
    return n;
}

bool IsLiveGlobalBlock(const void* p) {
    std::vector<const void*> live = VSLHeapInternal::LiveBlocks(nullptr);
    return std::binary_search(live.begin(), live.end(), p);
}

// Frees a first block of the global heap the slow way, so that the calling
// thread knows the heap's segment and parks the frees that follow.
void WarmGlobalCache() {
    void* p = vslHeapAllocate(nullptr, 8, 0);
    void* q = vslHeapAllocate(nullptr, 8, 0);
    vslHeapFree(nullptr, p, 0);
    vslHeapFree(nullptr, q, 0);
}

}  // namespace

namespace {

// In a process of its own: a fresh global heap has one segment, which the
// first free notes, so that every free below is parked.
void GlobalHeapFreesAtEachSizeClassEdgeLookFreeAndComeBackWhole() {
    WarmGlobalCache();
    void* pBallast = vslHeapAllocate(nullptr, 8, 0);
    struct Case {
        size_t n;
        intptr_t nLength;
        bool bParked;  // the free leaves the heap's free bytes as they were
    };
    const Case cases[] = {{0, 8, true},       {1, 8, true},      {8, 8, true},
                          {9, 16, true},      {248, 248, true},  {249, 256, true},
                          {256, 256, true},   {257, 264, false}, {264, 264, false},
                          {1000, 1000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        void* p = vslHeapAllocate(nullptr, c.n, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(vslHeapGetLength(nullptr, p), c.nLength);
        EXPECT_TRUE(IsLiveGlobalBlock(p));
        std::memset(p, 0x5A, size_t(c.nLength));
        const uint64_t nFreeBefore = GlobalFreeBytes();
        vslHeapFree(nullptr, p, 0);
        EXPECT_EQ(GlobalFreeBytes() == nFreeBefore, c.bParked);
        // Free for every caller: no length, not live, a second free and a
        // reallocation change nothing, and the heap stays sound.
        EXPECT_EQ(vslHeapGetLength(nullptr, p), -1);
        EXPECT_FALSE(IsLiveGlobalBlock(p));
        vslHeapFree(nullptr, p, 0);
        vslHeapFreeAligned(nullptr, p, 0);
        EXPECT_EQ(vslHeapReallocate(nullptr, p, 8, 0), nullptr);
        EXPECT_EQ(Check(nullptr), "");
        void* q = vslHeapAllocate(nullptr, c.n, 0);
        if (c.bParked) {
            EXPECT_EQ(q, p);
        }
        EXPECT_EQ(vslHeapGetLength(nullptr, q), c.nLength);
        EXPECT_TRUE(IsLiveGlobalBlock(q));
        vslHeapFree(nullptr, q, 0);
    }
    vslHeapFree(nullptr, pBallast, 0);
    EXPECT_EQ(Check(nullptr), "");
}

}  // namespace

TEST_F(VslHeap, GlobalHeapFreesAtEachSizeClassEdgeLookFreeAndComeBackWhole) {
    RunIsolated(&GlobalHeapFreesAtEachSizeClassEdgeLookFreeAndComeBackWhole);
}

namespace {

// In a process of its own: a fresh global heap has one segment, which the
// first free notes, so that every free below is parked.
void AParkedGlobalBlockIsZeroFilledWhenTheFlagsAskForIt() {
    WarmGlobalCache();
    auto* p = static_cast<unsigned char*>(vslHeapAllocate(nullptr, 64, 0));
    std::memset(p, 0xAB, 64);
    vslHeapFree(nullptr, p, 0);
    const uint32_t nFlags = vslHeapGetGlobalFlag();
    vslHeapSetGlobalFlag(nFlags | VSL_HEAP_ZERO_INIT);
    auto* q = static_cast<unsigned char*>(vslHeapAllocate(nullptr, 64, 0));
    vslHeapSetGlobalFlag(nFlags);
    EXPECT_EQ(q, p);
    EXPECT_TRUE(std::all_of(q, q + 64, [](unsigned char c) { return c == 0; }));
    std::memset(q, 0xAB, 64);
    vslHeapFree(nullptr, q, 0);
    auto* r = static_cast<unsigned char*>(vslHeapAllocate(nullptr, 64, VSL_HEAP_ZERO_INIT));
    EXPECT_TRUE(std::all_of(r, r + 64, [](unsigned char c) { return c == 0; }));
    vslHeapFree(nullptr, r, 0);
}

}  // namespace

TEST_F(VslHeap, AParkedGlobalBlockIsZeroFilledWhenTheFlagsAskForIt) {
    RunIsolated(&AParkedGlobalBlockIsZeroFilledWhenTheFlagsAskForIt);
}

namespace {

// In a process of its own, so that the blocks come from one segment of a
// fresh global heap, which the ballast keeps in use.
void BlocksParkedByAnEndingThreadGoBackToTheGlobalHeap() {
    WarmGlobalCache();
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) {
        blocks.push_back(vslHeapAllocate(nullptr, 16 + (i % 8) * 24, 0));
    }
    // Keeps the blocks' segment from emptying, so that its free bytes count.
    void* pBallast = vslHeapAllocate(nullptr, 8, 0);
    uint64_t nFreeInThread = 0;
    std::thread other([&] {
        WarmGlobalCache();
        for (void* p : blocks) {
            vslHeapFree(nullptr, p, 0);  // allocated on another thread
        }
        nFreeInThread = GlobalFreeBytes();
        for (void* p : blocks) {
            EXPECT_FALSE(IsLiveGlobalBlock(p));
        }
    });
    other.join();
    uint64_t nParked = 0;
    for (int i = 0; i < 200; ++i) {
        nParked += 16 + (i % 8) * 24;
    }
    EXPECT_GE(GlobalFreeBytes(), nFreeInThread + nParked);
    EXPECT_EQ(Check(nullptr), "");
    vslHeapFree(nullptr, pBallast, 0);
}

}  // namespace

TEST_F(VslHeap, BlocksParkedByAnEndingThreadGoBackToTheGlobalHeap) {
    RunIsolated(&BlocksParkedByAnEndingThreadGoBackToTheGlobalHeap);
}

TEST_F(VslHeap, ManyThreadsTradingGlobalBlocksKeepTheHeapSound) {
    const std::vector<const void*> before = VSLHeapInternal::LiveBlocks(nullptr);
    constexpr int kThreads = 8;
    std::mutex mutex;
    std::vector<void*> shared;  // blocks one thread made and another frees
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(uint32_t(t) * 7919u + 1u);
            std::vector<std::pair<unsigned char*, size_t>> mine;
            for (int i = 0; i < 20000; ++i) {
                uint32_t r = random();
                if (mine.size() < 64 && (r & 3) != 0) {
                    size_t n = 1 + (r >> 8) % 300;
                    auto* p = static_cast<unsigned char*>(vslHeapAllocate(nullptr, n, 0));
                    ASSERT_NE(p, nullptr);
                    ASSERT_GE(vslHeapGetLength(nullptr, p), intptr_t(n));
                    std::memset(p, t, n);
                    mine.emplace_back(p, n);
                    continue;
                }
                if (mine.empty()) {
                    continue;
                }
                auto [p, n] = mine[(r >> 8) % mine.size()];
                std::swap(mine[(r >> 8) % mine.size()], mine.back());
                mine.pop_back();
                ASSERT_TRUE(std::all_of(p, p + n, [t](unsigned char c) { return c == t; }));
                if ((r & 16) != 0) {
                    vslHeapFree(nullptr, p, 0);
                    continue;
                }
                std::memset(p, 0xEE, n);
                std::lock_guard<std::mutex> guard(mutex);
                shared.push_back(p);
                if (shared.size() > 32) {
                    for (void* q : shared) {
                        vslHeapFree(nullptr, q, 0);
                    }
                    shared.clear();
                }
            }
            for (auto [p, n] : mine) {
                vslHeapFree(nullptr, p, 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (void* q : shared) {
        vslHeapFree(nullptr, q, 0);
    }
    EXPECT_EQ(Check(nullptr), "");
    EXPECT_EQ(VSLHeapInternal::LiveBlocks(nullptr), before);
}

TEST_F(VslHeap, LockingTheGlobalHeapHoldsOffOtherThreadsParkedBlocks) {
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread other([&] {
        WarmGlobalCache();  // a block of 8 bytes now waits in this thread's cache
        ready = true;
        while (!go) {
            std::this_thread::yield();
        }
        vslHeapFree(nullptr, vslHeapAllocate(nullptr, 8, 0), 0);
        done = true;
    });
    while (!ready) {
        std::this_thread::yield();
    }
    vslHeapLock(nullptr);
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);
    vslHeapUnlock(nullptr);
    other.join();
    EXPECT_TRUE(done);
}

namespace {

void ParkedBlocksDieWithTheGlobalHeap() {
    WarmGlobalCache();
    void* p = vslHeapAllocate(nullptr, 40, 0);
    vslHeapFree(nullptr, p, 0);  // parked
    vslFreeGlobalHeap();         // nothing in use is reported
    void* q = vslHeapAllocate(nullptr, 40, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(IsLiveGlobalBlock(q));
    EXPECT_EQ(vslHeapGetLength(nullptr, q), 40);
    EXPECT_EQ(Check(nullptr), "");
    vslHeapFree(nullptr, q, 0);
    EXPECT_FALSE(IsLiveGlobalBlock(q));
    std::thread other([] { WarmGlobalCache(); });  // ends with parked blocks
    other.join();
    EXPECT_EQ(Check(nullptr), "");
    vslFreeGlobalHeap();
}

}  // namespace

TEST_F(VslHeap, ParkedBlocksDieWithTheGlobalHeap) {
    RunIsolated(&ParkedBlocksDieWithTheGlobalHeap);
}

// Threads that start one after another each bring blocks of many sizes,
// hand some to a thread that frees them, and end with the rest unused,
// while another thread walks and checks the heap.
TEST_F(VslHeap, ThreadsBringingBlocksWhileTheHeapIsWalkedKeepItSound) {
    const std::vector<const void*> before = VSLHeapInternal::LiveBlocks(nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> nWalks{0};
    std::thread walker([&] {
        while (!stop) {
            EXPECT_EQ(Check(nullptr), "");
            static_cast<void>(VSLHeapInternal::LiveBlocks(nullptr));
            ++nWalks;
        }
    });
    std::mutex mutex;
    std::vector<std::pair<unsigned char*, size_t>> handed;
    std::atomic<bool> producing{true};
    std::thread freer([&] {
        for (;;) {
            std::vector<std::pair<unsigned char*, size_t>> batch;
            {
                std::lock_guard<std::mutex> guard(mutex);
                batch.swap(handed);
            }
            for (const auto& block : batch) {
                const auto fill = static_cast<unsigned char>(block.second & 0xFF);
                EXPECT_TRUE(std::all_of(block.first, block.first + block.second,
                                        [fill](unsigned char c) { return c == fill; }));
                vslHeapFree(nullptr, block.first, 0);
            }
            if (batch.empty()) {
                if (!producing) {
                    std::lock_guard<std::mutex> guard(mutex);
                    if (handed.empty()) {
                        break;
                    }
                }
                std::this_thread::yield();
            }
        }
    });
    for (int round = 0; round < 40; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, round, t] {
                std::mt19937 random(uint32_t(round * 4 + t + 1));
                std::vector<std::pair<unsigned char*, size_t>> mine;
                for (int i = 0; i < 200; ++i) {
                    const size_t n = 1 + random() % 256;
                    auto* p = static_cast<unsigned char*>(vslHeapAllocate(nullptr, n, 0));
                    ASSERT_NE(p, nullptr);
                    std::memset(p, int(n & 0xFF), n);
                    mine.emplace_back(p, n);
                }
                for (size_t i = 0; i < mine.size(); ++i) {
                    if (i % 2 == 0) {
                        std::lock_guard<std::mutex> guard(mutex);
                        handed.push_back(mine[i]);
                    } else {
                        vslHeapFree(nullptr, mine[i].first, 0);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    producing = false;
    freer.join();
    stop = true;
    walker.join();
    EXPECT_GT(nWalks.load(), 0);
    EXPECT_EQ(Check(nullptr), "");
    EXPECT_EQ(VSLHeapInternal::LiveBlocks(nullptr), before);
}

// ---- stack heaps -----------------------------------------------------------------------

namespace {
struct StackHeap {
    explicit StackHeap(uint32_t init = 0, uint32_t grow = 0)
        : h(vslStackHeapCreate(init, grow, 0)) {}
    ~StackHeap() { vslStackHeapDestroy(h); }
    StackHeap(const StackHeap&) = delete;
    StackHeap& operator=(const StackHeap&) = delete;
    HVSLSTACKHEAP h;
};
}  // namespace

TEST_F(VslStackHeap, AllocationsAreSixteenAlignedBumpsOfTheCurrentChunk) {
    StackHeap heap(4096);
    ASSERT_NE(heap.h, nullptr);
    char* first = static_cast<char*>(vslStackHeapAllocate(heap.h, 1));
    EXPECT_EQ(first, reinterpret_cast<char*>(heap.h) + 32);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
    char* second = static_cast<char*>(vslStackHeapAllocate(heap.h, 17));
    EXPECT_EQ(second, first + 16);
    char* third = static_cast<char*>(vslStackHeapAllocate(heap.h, 16));
    EXPECT_EQ(third, second + 32);
    // What no longer fits opens a new chunk of at least the grow size.
    char* big = static_cast<char*>(vslStackHeapAllocate(heap.h, 4096));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 4096, 32u);
    std::memset(big, 1, 4096);
    char* next = static_cast<char*>(vslStackHeapAllocate(heap.h, 100));
    EXPECT_EQ(next, big + 4096);
}

TEST_F(VslStackHeap, LeaveRollsBackTheCurrentChunkOnly) {
    StackHeap heap(4096, 4096);
    char* a = static_cast<char*>(vslStackHeapAllocate(heap.h, 64));
    char* b = static_cast<char*>(vslStackHeapAllocate(heap.h, 64));
    vslStackHeapAllocate(heap.h, 64);
    vslStackHeapLeave(heap.h, b + 8);  // not 16-aligned: ignored
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 16), b + 128);
    vslStackHeapLeave(heap.h, b);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 16), b);
    vslStackHeapLeave(heap.h, b + 4000);  // beyond the used part: ignored
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 16), b + 16);

    char* c = static_cast<char*>(vslStackHeapAllocate(heap.h, 4000));  // a new chunk
    ASSERT_NE(c, nullptr);
    vslStackHeapLeave(heap.h, a);  // an earlier chunk: ignored
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 16), c + 4000);
    vslStackHeapLeave(heap.h, c);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 16), c);
}

TEST_F(VslStackHeap, FreeReleasesFurtherChunksAndStartsOverAtTheFirst) {
    NoPageCache noCache;
    StackHeap heap(4096, 4096);
    char* a = static_cast<char*>(vslStackHeapAllocate(heap.h, 1000));
    char* b = static_cast<char*>(vslStackHeapAllocate(heap.h, 8000));
    char* c = static_cast<char*>(vslStackHeapAllocate(heap.h, 8000));
    ASSERT_NE(c, nullptr);
    vslStackHeapFree(heap.h);
    EXPECT_FALSE(Platform::IsMemoryReadable(b, 1));
    EXPECT_FALSE(Platform::IsMemoryReadable(c, 1));
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 8), a);
    vslStackHeapDestroy(nullptr);
    vslStackHeapFree(nullptr);
    EXPECT_EQ(vslStackHeapAllocate(nullptr, 8), nullptr);
}

TEST_F(VslStackHeap, ResetKeepsTheChunksForTheSameAllocationsAgain) {
    NoPageCache noCache;
    StackHeap heap(4096, 4096);
    char* a = static_cast<char*>(vslStackHeapAllocate(heap.h, 1000));
    char* b = static_cast<char*>(vslStackHeapAllocate(heap.h, 8000));
    char* c = static_cast<char*>(vslStackHeapAllocate(heap.h, 20000));
    char* d = static_cast<char*>(vslStackHeapAllocate(heap.h, 16));
    ASSERT_NE(c, nullptr);
    std::memset(c, 7, 20000);
    vslStackHeapReset(heap.h);
    // Still mapped, and the same requests land where they did.
    EXPECT_TRUE(Platform::IsMemoryReadable(b, 8000));
    EXPECT_TRUE(Platform::IsMemoryReadable(c, 20000));
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 1000), a);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 8000), b);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 20000), c);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 16), d);
    // A kept chunk too small for a request is given back; the next that fits
    // is taken, and a new one made when none is left.
    vslStackHeapReset(heap.h);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 1000), a);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 12000), c);
    EXPECT_FALSE(Platform::IsMemoryReadable(b, 1));
    char* e = static_cast<char*>(vslStackHeapAllocate(heap.h, 20000));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e, c);
    std::memset(e, 1, 20000);
    // Free still gives every further chunk back.
    vslStackHeapFree(heap.h);
    EXPECT_FALSE(Platform::IsMemoryReadable(c, 1));
    EXPECT_FALSE(Platform::IsMemoryReadable(e, 1));
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 8), a);
    vslStackHeapReset(nullptr);
}

TEST_F(VslStackHeap, RefusedMemoryGivesNullAndLeavesTheHeapAsItWas) {
    NoMemoryScope scope;
    Platform::SetPageAllocateFailures(1);
    EXPECT_EQ(vslStackHeapCreate(0, 0, 0), nullptr);
    StackHeap heap(4096, 4096);
    char* a = static_cast<char*>(vslStackHeapAllocate(heap.h, 4000));
    Platform::SetPageAllocateFailures(1);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 1000), nullptr);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, 48), a + 4000);
    EXPECT_EQ(vslStackHeapAllocate(heap.h, size_t(1) << 40), nullptr);
}
