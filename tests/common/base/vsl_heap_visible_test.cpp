// The engine heap as AddressSanitizer sees it in the test tree: every block
// is a block of the C allocator, so that a read past a block, a use after
// its free and a second free are reported where they happen. Skipped in
// builds without the sanitizer and with QGX_ENGINE_HEAP=real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/base/vsl_heap.h"
#include "common/base/vsl_heap_internal.h"
#include "common/base/vsl_object.h"
#include "common/system/s_array.h"
#include "platform/core/address_sanitizer.h"

namespace {

// Both conditions must hold: the sanitizer is built in, and this process chose the visible heap.
// With either one missing, the deliberate bad reads below would go unreported, so each test checks
// this before it touches a heap.
bool HeapIsVisible() {
    return Platform::kAddressSanitizer && Platform::EngineHeapVisibleToSanitizer();
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself. The do/while makes the expansion a single statement.
#define QGX_REQUIRE_VISIBLE_HEAP()                                                    \
    do {                                                                              \
        if (!HeapIsVisible()) {                                                       \
            GTEST_SKIP() << "the engine heap is not the sanitizer's in this process"; \
        }                                                                             \
    } while (false)

// Deriving from VSLObject sends new and delete through that class's operators, and the first death
// test looks for VSLObject::operator delete in the report.
class VisibleProbe : public VSLObject {
public:
    int32_t m_nValue = 7;
    int32_t m_anMore[5] = {};
};

// Reads through a pointer the compiler cannot see through.
int ReadInt(const int32_t* p) {
    // A volatile read has to be carried out even when its result is dropped, as the death tests
    // drop it.
    return *static_cast<const volatile int32_t*>(p);
}
int ReadByte(const void* p) {
    // Reads a single byte, so a probe at offset 12 touches byte 12 and nothing after it.
    return *static_cast<const volatile unsigned char*>(p);
}

// Destroys the heap on scope exit, including when a failed ASSERT returns early. Copying is
// deleted because two owners would destroy one handle twice.
struct OwnHeap {
    OwnHeap() : h(vslHeapCreate(0, 0, 0, nullptr)) {}
    ~OwnHeap() { vslHeapDestroy(h); }
    OwnHeap(const OwnHeap&) = delete;
    OwnHeap& operator=(const OwnHeap&) = delete;
    HVSLHEAP h;
};

}  // namespace

using VslHeapVisibleDeathTest = testing::Test;

TEST_F(VslHeapVisibleDeathTest, ADeletedEngineObjectReadIsReportedWithItsFree) {
    QGX_REQUIRE_VISIBLE_HEAP();
    // The threadsafe style starts the test program afresh for the child, which runs this test
    // again up to the death statement, so the skip check above is passed there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is ordered: the kind of error, then the stack that freed the block, then the
    // operator in that stack. (.|\n)* lets the match run across report lines.
    EXPECT_DEATH(
        {
            auto* probe = new VisibleProbe;
            const int32_t* p = &probe->m_nValue;
            delete probe;
            ReadInt(p);
        },
        "heap-use-after-free(.|\n)*freed by thread(.|\n)*VSLObject::operator delete");
}

// Eight int32_t fill 32 bytes, so index 8 reads bytes 32 to 35, just past the end. The test needs
// an array block without spare room. As 32 is already a multiple of 8, no rounding bytes follow
// and the report is an overflow.
TEST_F(VslHeapVisibleDeathTest, AReadOnePastAnArrayIsReported) {
    QGX_REQUIRE_VISIBLE_HEAP();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SSystem::SArray<int32_t> a;
            a.Reserve(8);
            a.SetCount(8);
            ReadInt(a.GetData() + 8);
        },
        "heap-buffer-overflow");
}

// A request for 12 bytes takes up 16. Byte 12 lies inside the C block, so it is caught because it
// is poisoned, and the report differs from the overflow expected above.
TEST_F(VslHeapVisibleDeathTest, TheBytesTheRoundingAddsAreNotToBeRead) {
    QGX_REQUIRE_VISIBLE_HEAP();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* p = vslHeapAllocate(nullptr, 12, 0);
            ReadByte(static_cast<char*>(p) + 12);
        },
        "use-after-poison");
}

// The expected kind is a use of freed memory, not the sanitizer's own double-free report, so the
// second call has to be caught before the block reaches the C allocator again.
TEST_F(VslHeapVisibleDeathTest, ASecondFreeIsReportedWhereItHappens) {
    QGX_REQUIRE_VISIBLE_HEAP();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* p = vslHeapAllocate(nullptr, 40, 0);
            vslHeapFree(nullptr, p, 0);
            vslHeapFree(nullptr, p, 0);
        },
        "heap-use-after-free(.|\n)*vslHeapFree");
}

// The test itself reads the old address, so the vslHeapReallocate frame in the report comes from
// the stack that freed the old block.
TEST_F(VslHeapVisibleDeathTest, AnAddressKeptAcrossAReallocationIsReported) {
    QGX_REQUIRE_VISIBLE_HEAP();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Even a reallocation that the real heap could do in place moves.
    EXPECT_DEATH(
        {
            auto* p = static_cast<int32_t*>(vslHeapAllocate(nullptr, 64, 0));
            std::memset(p, 0, 64);
            void* q = vslHeapReallocate(nullptr, p, 56, 0);
            static_cast<void>(q);
            ReadInt(p);
        },
        "heap-use-after-free(.|\n)*vslHeapReallocate");
}

// The block is never freed by itself. Finding vslHeapDestroy in the report shows that destroying
// the heap released it.
TEST_F(VslHeapVisibleDeathTest, BlocksGoWithTheirDestroyedHeap) {
    QGX_REQUIRE_VISIBLE_HEAP();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HVSLHEAP h = vslHeapCreate(0, 0, VSL_HEAP_NO_LOCK, nullptr);
            auto* p = static_cast<int32_t*>(vslHeapAllocate(h, 16, VSL_HEAP_ZERO_INIT));
            vslHeapDestroy(h);
            ReadInt(p);
        },
        "heap-use-after-free(.|\n)*vslHeapDestroy");
}

// Leaving at mark must also release later, which was allocated after it, although its address is
// never passed.
TEST_F(VslHeapVisibleDeathTest, AStackHeapsLeftAllocationsAreFreed) {
    QGX_REQUIRE_VISIBLE_HEAP();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HVSLSTACKHEAP h = vslStackHeapCreate(0, 0, 0);
            void* keep = vslStackHeapAllocate(h, 32);
            void* mark = vslStackHeapAllocate(h, 16);
            auto* later = static_cast<int32_t*>(vslStackHeapAllocate(h, 16));
            static_cast<void>(keep);
            vslStackHeapLeave(h, mark);
            ReadInt(later);
        },
        "heap-use-after-free");
}

// What callers rely on stays as it was.
TEST(VslHeapVisible, BlocksKeepTheHeapsContract) {
    QGX_REQUIRE_VISIBLE_HEAP();
    OwnHeap heap;
    struct Case {
        size_t nRequest;
        intptr_t nLength;
    };
    // Lengths round up to a multiple of 8, with 8 as the least: 0 and 1 give 8, 12 gives 16, 100
    // gives 104, and 70000 is already a multiple.
    const Case cases[] = {{0, 8}, {1, 8}, {8, 8}, {12, 16}, {100, 104}, {70000, 70000}};
    std::vector<void*> blocks;
    for (const Case& c : cases) {
        void* p = vslHeapAllocate(heap.h, c.nRequest, VSL_HEAP_ZERO_INIT);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(vslHeapGetLength(heap.h, p), c.nLength) << c.nRequest;
        const auto* bytes = static_cast<const unsigned char*>(p);
        // Checks the requested bytes and no further, since reading the rounding bytes would itself
        // be reported.
        EXPECT_TRUE(std::all_of(bytes, bytes + c.nRequest, [](unsigned char b) { return b == 0; }));
        blocks.push_back(p);
    }
    // The vectors are compared position by position, so LiveBlocks has to answer in ascending
    // address order. Allocation order promises nothing of the kind, hence the sort.
    std::vector<const void*> expected(blocks.begin(), blocks.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(VSLHeapInternal::LiveBlocks(heap.h), expected);

    // An address that is no block in use is ignored by a free and has no length.
    char* inside = static_cast<char*>(blocks[4]) + 16;
    // Offset 16 in the 100-byte block is still 8-aligned, so alignment alone cannot give it away
    // as no block.
    vslHeapFree(heap.h, inside, 0);
    EXPECT_EQ(vslHeapGetLength(heap.h, inside), -1);
    uint64_t words[4] = {0, 0, 0, 0};  // an object after a zero word, as an arena places it
    vslHeapFree(heap.h, &words[1], 0);
    // A block of another heap is not this heap's to free.
    OwnHeap other;
    vslHeapFree(other.h, blocks[0], 0);
    // A length of 8 and not -1 shows that the block survived the other heap's free.
    EXPECT_EQ(vslHeapGetLength(heap.h, blocks[0]), 8);

    // Reallocation keeps the contents and zero-fills what grows on a zeroing heap.
    auto* r = static_cast<unsigned char*>(vslHeapReallocate(heap.h, blocks[3], 5, 0));
    ASSERT_NE(r, nullptr);
    std::memcpy(r, "abcde", 5);
    r = static_cast<unsigned char*>(vslHeapReallocate(heap.h, r, 40, VSL_HEAP_ZERO_INIT));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::memcmp(r, "abcde", 5), 0);
    // The fill has to start at the 5 bytes last requested, not at the rounded length of 8, or
    // bytes 5 to 7 could keep old contents.
    EXPECT_TRUE(std::all_of(r + 5, r + 40, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(vslHeapGetLength(heap.h, r), 40);
    // The old address went stale when the block was reallocated. Left in the list, it would be
    // freed a second time below.
    blocks[3] = r;

    for (void* p : blocks) {
        vslHeapFree(heap.h, p, 0);
        // Asking for the length of a freed address answers -1, whereas freeing it again is
        // reported.
        EXPECT_EQ(vslHeapGetLength(heap.h, p), -1);
    }
    EXPECT_TRUE(VSLHeapInternal::LiveBlocks(heap.h).empty());
}

TEST(VslHeapVisible, AlignedBlocksAndChildHeaps) {
    QGX_REQUIRE_VISIBLE_HEAP();
    HVSLHEAP parent = vslHeapCreate(0, 0, 0, nullptr);
    HVSLHEAP child = vslHeapCreate(0, 0, VSL_HEAP_NO_LOCK, parent);
    // Blocks from vslHeapAllocateAligned go back through vslHeapFreeAligned, on the same heap.
    for (size_t align : {16u, 64u, 256u, 4096u}) {
        void* p = vslHeapAllocateAligned(child, 24, align, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
        std::memset(p, 1, 24);
        vslHeapFreeAligned(child, p, 0);
    }
    // Left in use on purpose, so that there is a block to write to once the parent's handle is
    // destroyed. It goes with the child at the end.
    void* kept = vslHeapAllocate(child, 32, 0);
    // The child keeps its parent alive until it goes.
    vslHeapDestroy(parent);
    std::memset(kept, 2, 32);
    // The one block is kept, so the four aligned ones have left the list.
    EXPECT_EQ(VSLHeapInternal::LiveBlocks(child).size(), 1u);
    vslHeapDestroy(child);
}

TEST(VslHeapVisible, AStackHeapLeavesWhatFollowsAnAddressAndIsReused) {
    QGX_REQUIRE_VISIBLE_HEAP();
    HVSLSTACKHEAP h = vslStackHeapCreate(0, 0, 0);
    auto* a = static_cast<char*>(vslStackHeapAllocate(h, 20));
    auto* b = static_cast<char*>(vslStackHeapAllocate(h, 100000));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    std::memset(a, 1, 20);
    std::memset(b, 2, 100000);
    vslStackHeapLeave(h, b);
    // Byte 19 is the last of the first block, which was allocated before b and must stay readable
    // after leaving at b.
    EXPECT_EQ(a[19], 1);
    // After the reset a and b must not be used, but the handle still serves new allocations until
    // it is destroyed.
    vslStackHeapReset(h);
    auto* c = static_cast<char*>(vslStackHeapAllocate(h, 16));
    std::memset(c, 3, 16);
    vslStackHeapDestroy(h);
}
