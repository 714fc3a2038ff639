/*
 * Builds a readable page followed by a freed one and checks that safe reads and readability
 * queries report that edge through their results instead of faulting.
 */
#include "platform/core/memory_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/core/page_memory.h"

TEST(MemoryProbe, CopiesReadableBytesAndStopsAtTheFirstUnreadablePage) {
    // Two pages, the second given back: a read across the edge stops there.
    auto* p = static_cast<unsigned char*>(Platform::PageAllocate(2 * Platform::kPageSize));
    ASSERT_NE(p, nullptr);
    Platform::PageFree(p + Platform::kPageSize, Platform::kPageSize);
    for (size_t i = 0; i < Platform::kPageSize; ++i)
        p[i] = static_cast<unsigned char>(i);
    unsigned char buffer[64];
    EXPECT_EQ(Platform::ReadMemorySafely(p + 100, buffer, 64), 64u);
    EXPECT_EQ(std::memcmp(buffer, p + 100, 64), 0);
    // Starting 16 bytes before the edge and asking for 64 gives a partial copy, and the result is
    // the 16 bytes actually copied.
    EXPECT_EQ(Platform::ReadMemorySafely(p + Platform::kPageSize - 16, buffer, 64), 16u);
    EXPECT_EQ(std::memcmp(buffer, p + Platform::kPageSize - 16, 16), 0);
    EXPECT_EQ(Platform::ReadMemorySafely(p + Platform::kPageSize, buffer, 64), 0u);
    EXPECT_EQ(Platform::ReadMemorySafely(nullptr, buffer, 8), 0u);
    EXPECT_EQ(Platform::ReadMemorySafely(p, buffer, 0), 0u);

    EXPECT_TRUE(Platform::IsMemoryReadable(p, Platform::kPageSize));
    EXPECT_FALSE(Platform::IsMemoryReadable(p, Platform::kPageSize + 1));
    EXPECT_FALSE(Platform::IsMemoryReadable(reinterpret_cast<void*>(uintptr_t(16)), 1));
    // The end of this range wraps: UINTPTR_MAX - 4 plus 16 is 11, so a check that only compared
    // end addresses could be fooled.
    EXPECT_FALSE(Platform::IsMemoryReadable(reinterpret_cast<void*>(UINTPTR_MAX - 4), 16));
    EXPECT_TRUE(Platform::IsMemoryReadable(p, 0));
    // The second page was freed above, so only the first is left to give back.
    Platform::PageFree(p, Platform::kPageSize);
}
