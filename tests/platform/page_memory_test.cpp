/*
 * Checks that page allocations start on a page boundary, are zero-filled and can be written
 * throughout, and that refused requests give null.
 */
#include "platform/page_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

TEST(PageMemory, IsPageAlignedZeroedAndWritable) {
    auto* p = static_cast<unsigned char*>(Platform::PageAllocate(10000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % Platform::kPageSize, 0u);
    for (size_t i = 0; i < 10000; ++i) ASSERT_EQ(p[i], 0);
    std::memset(p, 0xAB, 10000);
    Platform::PageFree(p, 10000);
}

TEST(PageMemory, ZeroSizeAndSimulatedFailuresGiveNull) {
    EXPECT_EQ(Platform::PageAllocate(0), nullptr);
    // The count is used up by the next two requests, so the third succeeds again.
    Platform::SetPageAllocateFailures(2);
    EXPECT_EQ(Platform::PageAllocate(4096), nullptr);
    EXPECT_EQ(Platform::PageAllocate(4096), nullptr);
    void* p = Platform::PageAllocate(4096);
    EXPECT_NE(p, nullptr);
    Platform::PageFree(p, 4096);
}
