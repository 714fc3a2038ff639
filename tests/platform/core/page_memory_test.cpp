#include "platform/core/page_memory.h"

#include "platform/core/memory_probe.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

TEST(PageMemory, IsPageAlignedZeroedAndWritable) {
    auto* p = static_cast<unsigned char*>(Platform::PageAllocate(10000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % Platform::kPageSize, 0u);
    for (size_t i = 0; i < 10000; ++i)
        ASSERT_EQ(p[i], 0);
    std::memset(p, 0xAB, 10000);
    Platform::PageFree(p, 10000);
}

TEST(PageMemory, ZeroSizeAndSimulatedFailuresGiveNull) {
    EXPECT_EQ(Platform::PageAllocate(0), nullptr);
    Platform::SetPageAllocateFailures(2);
    EXPECT_EQ(Platform::PageAllocate(4096), nullptr);
    EXPECT_EQ(Platform::PageAllocate(4096), nullptr);
    void* p = Platform::PageAllocate(4096);
    EXPECT_NE(p, nullptr);
    Platform::PageFree(p, 4096);
}

// Untouched ranges read as zero and get their pages only where touched.
TEST(PageMemory, UntouchedRangesAreZeroAndMappedInOnlyWhereTouched) {
    constexpr size_t kPages = 16;
    constexpr size_t n = kPages * Platform::kPageSize;
    auto* p = static_cast<unsigned char*>(Platform::PageAllocateUntouched(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % Platform::kPageSize, 0u);
    unsigned char resident[kPages] = {};
    ASSERT_EQ(mincore(p, n, resident), 0);
    for (size_t i = 0; i < kPages; ++i) {
        EXPECT_EQ(resident[i] & 1, 0) << "page " << i;
    }
    p[5 * Platform::kPageSize + 17] = 0x5A;
    ASSERT_EQ(mincore(p, n, resident), 0);
    for (size_t i = 0; i < kPages; ++i) {
        EXPECT_EQ(resident[i] & 1, i == 5 ? 1 : 0) << "page " << i;
    }
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(p[i], i == 5 * Platform::kPageSize + 17 ? 0x5A : 0) << i;
    }
    Platform::PageFree(p, n);

    EXPECT_EQ(Platform::PageAllocateUntouched(0), nullptr);
    Platform::SetPageAllocateFailures(1);
    EXPECT_EQ(Platform::PageAllocateUntouched(4096), nullptr);
    void* q = Platform::PageAllocateUntouched(4096);
    EXPECT_NE(q, nullptr);
    Platform::PageFree(q, 4096);
}

TEST(PageMemory, RangesGivenBackForReuseComeBackForTheSameSizeOnly) {
    Platform::PageReleaseCache();
    auto* p = static_cast<unsigned char*>(Platform::PageAllocateReused(3 * 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % Platform::kPageSize, 0u);
    std::memset(p, 0x5A, 3 * 4096);
    Platform::PageFreeForReuse(p, 3 * 4096);
    EXPECT_EQ(Platform::PageCachedBytes(), 3u * 4096);
    void* other = Platform::PageAllocateReused(2 * 4096);  // another size: a new range
    EXPECT_NE(other, p);
    auto* again = static_cast<unsigned char*>(Platform::PageAllocateReused(3 * 4096 - 100));
    EXPECT_EQ(again, p);
    EXPECT_EQ(Platform::PageCachedBytes(), 0u);
    EXPECT_EQ(again[0], 0x5A);  // contents are not cleared
    Platform::PageFreeForReuse(again, 3 * 4096);
    Platform::PageFreeForReuse(other, 2 * 4096);
    Platform::PageReleaseCache();
    EXPECT_EQ(Platform::PageCachedBytes(), 0u);
}

TEST(PageMemory, ReuseObeysTheFailureHookAndLeavesHugeRangesUncached) {
    Platform::PageReleaseCache();
    void* p = Platform::PageAllocateReused(4096);
    ASSERT_NE(p, nullptr);
    Platform::PageFreeForReuse(p, 4096);
    Platform::SetPageAllocateFailures(1);
    EXPECT_EQ(Platform::PageAllocateReused(4096), nullptr);
    EXPECT_EQ(Platform::PageAllocateReused(4096), p);
    Platform::PageFreeForReuse(p, 4096);
    const size_t huge = size_t(32) << 20;
    void* big = Platform::PageAllocateReused(huge);
    ASSERT_NE(big, nullptr);
    Platform::PageFreeForReuse(big, huge);
    EXPECT_EQ(Platform::PageCachedBytes(), 4096u);
    EXPECT_EQ(Platform::PageAllocateReused(0), nullptr);
    Platform::PageReleaseCache();
}

TEST(PageMemory, AFullCacheMakesRoomByGivingBackItsOldestRanges) {
    // A limit that the ranges below stay under, so that only the number of
    // places pushes ranges out (the pages are never touched).
    const size_t previous = Platform::SetPageCacheLimit(size_t(1) << 30);
    Platform::PageReleaseCache();
    // More ranges than the cache has places, each of its own size.
    std::vector<std::pair<void*, size_t>> ranges;
    for (size_t i = 1; i <= 520; ++i) {
        ranges.emplace_back(Platform::PageAllocateReused(i * 4096), i * 4096);
        ASSERT_NE(ranges.back().first, nullptr);
    }
    for (const auto& [p, size] : ranges) {
        Platform::PageFreeForReuse(p, size);
    }
    EXPECT_FALSE(Platform::IsMemoryReadable(ranges[0].first, 1));            // pushed out
    EXPECT_EQ(Platform::PageAllocateReused(520 * 4096), ranges[519].first);  // kept
    Platform::PageFreeForReuse(ranges[519].first, 520 * 4096);
    // A limit below the bytes held gives them back; a range above it is not kept.
    Platform::SetPageCacheLimit(8192);
    EXPECT_EQ(Platform::PageCachedBytes(), 0u);
    void* p = Platform::PageAllocateReused(3 * 4096);
    Platform::PageFreeForReuse(p, 3 * 4096);
    EXPECT_EQ(Platform::PageCachedBytes(), 0u);
    Platform::SetPageCacheLimit(previous);
    Platform::PageReleaseCache();
}

TEST(PageMemory, TakingFromTheCacheNeverAsksTheSystem) {
    Platform::PageReleaseCache();
    EXPECT_EQ(Platform::PageTakeCached(0), nullptr);
    EXPECT_EQ(Platform::PageTakeCached(3 * Platform::kPageSize), nullptr);
    void* p = Platform::PageAllocateReused(3 * Platform::kPageSize);
    ASSERT_NE(p, nullptr);
    Platform::PageFreeForReuse(p, 3 * Platform::kPageSize);
    if (Platform::PageCachedBytes() == 0) {
        GTEST_SKIP() << "the page cache is turned off";
    }
    EXPECT_EQ(Platform::PageTakeCached(2 * Platform::kPageSize), nullptr);
    EXPECT_EQ(Platform::PageTakeCached(3 * Platform::kPageSize - 100), p);  // rounded to pages
    EXPECT_EQ(Platform::PageCachedBytes(), 0u);
    Platform::PageFreeForReuse(p, 3 * Platform::kPageSize);
    Platform::PageReleaseCache();
}

TEST(PageMemory, TheLargePageHintKeepsTheRangeAsItWas) {
    size_t n = 2 * Platform::kLargePageSize;
    auto* p = static_cast<uint8_t*>(Platform::PageAllocate(n));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[n - 1] = 2;
    Platform::PageAdviseLarge(p, n);
    Platform::PageAdviseLarge(nullptr, n);  // ignored
    Platform::PageAdviseLarge(p, 0);        // ignored
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[n - 1], 2);
    EXPECT_EQ(p[n / 2], 0);
    p[n / 2] = 3;
    EXPECT_EQ(p[n / 2], 3);
    Platform::PageFree(p, n);
}

// A range resized where it lies or moved onto reserved addresses keeps its
// pages; what it gains reads as zero.
TEST(PageMemory, RangesGrowAndMoveWithTheirContents) {
    const size_t n = 5 * Platform::kPageSize;
    auto* p = static_cast<uint8_t*>(Platform::PageAllocate(n));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(i * 13);
    }
    size_t nNow = n;
    // Growing where it lies needs free addresses after it: either way the
    // range is as it was or larger.
    if (Platform::PageResizeInPlace(p, n, 2 * n)) {
        nNow = 2 * n;
        EXPECT_EQ(p[2 * n - 1], 0);
    }
    EXPECT_EQ(p[n - 1], static_cast<uint8_t>((n - 1) * 13));
    const size_t nAlign = size_t(1) << 16;
    void* pTarget = Platform::PageReserveAligned(8 * n, nAlign);
    ASSERT_NE(pTarget, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pTarget) % nAlign, 0u);
    ASSERT_TRUE(Platform::PageMoveInto(p, nNow, pTarget, 8 * n));
    auto* q = static_cast<uint8_t*>(pTarget);
    bool bSame = true;
    for (size_t i = 0; i < n; ++i) {
        bSame = bSame && q[i] == static_cast<uint8_t>(i * 13);
    }
    EXPECT_TRUE(bSame);
    EXPECT_EQ(q[8 * n - 1], 0);
    q[8 * n - 1] = 9;
    // shrinking where it lies always works
    EXPECT_TRUE(Platform::PageResizeInPlace(q, 8 * n, n));
    EXPECT_EQ(q[n - 1], static_cast<uint8_t>((n - 1) * 13));
    Platform::PageFree(q, n);
    // Unused reserved addresses go back with PageFree; bad arguments fail.
    void* pUnused = Platform::PageReserveAligned(n, nAlign);
    ASSERT_NE(pUnused, nullptr);
    Platform::PageFree(pUnused, n);
    EXPECT_EQ(Platform::PageReserveAligned(n, 3 * Platform::kPageSize), nullptr);
    EXPECT_FALSE(Platform::PageMoveInto(nullptr, n, pTarget, n));
    EXPECT_FALSE(Platform::PageResizeInPlace(nullptr, n, n));
}

// A move the system refuses after it let go of the reserved addresses (a
// source that is no longer mapped): the reservation is made again, so the
// range handed back to PageFree is still the caller's.
TEST(PageMemory, AFailedMoveKeepsTheReservation) {
    const size_t n = 3 * Platform::kPageSize;
    auto* p = static_cast<uint8_t*>(Platform::PageAllocate(n));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(munmap(p, n), 0);
    void* target = Platform::PageReserveAligned(n, Platform::kPageSize);
    ASSERT_NE(target, nullptr);
    EXPECT_FALSE(Platform::PageMoveInto(p, n, target, n));
    // still mapped: a fixed mapping that may not replace is refused
    void* probe = mmap(target, n, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_EQ(probe, MAP_FAILED);
    if (probe != MAP_FAILED) {
        munmap(probe, n);
    }
    Platform::PageFree(target, n);
}
