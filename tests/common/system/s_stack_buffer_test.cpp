#include "common/system/s_stack_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace s_stack_buffer_test {

using namespace SSystem;

uintptr_t Address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

TEST(SStackBufferTest, SmallAllocationsAreAlignedAndPacked) {
    SStackBuffer arena;
    EXPECT_STREQ(arena.GetClassName(), "SSystem::SStackBuffer");
    EXPECT_EQ(arena.GetBlockSize(), 4096u);
    void* pFirst = arena.Allocate(1);
    ASSERT_NE(pFirst, nullptr);
    for (int i = 1; i < 10; ++i) {
        void* p = arena.Allocate(1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Address(p) % 16, 0u);
        EXPECT_EQ(Address(p) - Address(pFirst), 16u * i);
    }
    // A new arena block reads as zeros.
    auto* pBytes = static_cast<uint8_t*>(arena.Allocate(100));
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(pBytes[i], 0);
    }
    // A zero-byte request gives the current place without using it.
    void* pZero = arena.Allocate(0);
    void* pNext = arena.Allocate(16);
    EXPECT_EQ(pZero, pNext);
}

TEST(SStackBufferTest, ReleaseGivesBackOnlyTheLatestAllocation) {
    SStackBuffer arena;
    void* pA = arena.Allocate(40);
    void* pB = arena.Allocate(100);
    EXPECT_FALSE(arena.Release(pA, 40));  // not the latest: pB lies after it
    EXPECT_FALSE(arena.Release(nullptr, 0));
    EXPECT_TRUE(arena.Release(pB, 100));
    EXPECT_TRUE(arena.Release(pA, 40));
    EXPECT_EQ(arena.Allocate(16), pA);  // the space is used again
    void* pLarge = arena.Allocate(4000);
    EXPECT_FALSE(arena.Release(pLarge, 4000));  // a block of its own stays until Reset
}

TEST(SStackBufferTest, LargeRequestsAndReset) {
    SStackBuffer arena;
    void* pInBlock = arena.Allocate(2048);
    ASSERT_NE(pInBlock, nullptr);
    EXPECT_EQ(arena.GetArenaBlockCount(), 1u);
    EXPECT_EQ(arena.GetLargeBlockCount(), 0u);
    void* pLarge = arena.Allocate(2049);
    ASSERT_NE(pLarge, nullptr);
    EXPECT_EQ(Address(pLarge) % 16, 0u);
    std::memset(pLarge, 0xAB, 2049);
    EXPECT_EQ(arena.GetLargeBlockCount(), 1u);
    EXPECT_EQ(arena.GetArenaBlockCount(), 1u);
    std::memset(pInBlock, 0x5A, 8);
    EXPECT_EQ(arena.Reset(), 0);
    EXPECT_EQ(arena.GetLargeBlockCount(), 0u);
    EXPECT_EQ(arena.GetArenaBlockCount(), 1u);
    EXPECT_EQ(arena.GetCurrentBlock(), 0u);
    // Block 0 is used again from its start, keeping what was written.
    void* pAgain = arena.Allocate(2048);
    EXPECT_EQ(pAgain, pInBlock);
    EXPECT_EQ(static_cast<uint8_t*>(pAgain)[0], 0x5A);
}

TEST(SStackBufferTest, RequestsNeverGoBackToAnEarlierBlock) {
    SStackBuffer arena;
    auto* p1 = static_cast<uint8_t*>(arena.Allocate(2000));
    auto* p2 = static_cast<uint8_t*>(arena.Allocate(2000));
    auto* p3 = static_cast<uint8_t*>(arena.Allocate(2000));
    ASSERT_TRUE(p1 && p2 && p3);
    EXPECT_EQ(p2 - p1, 2000);
    EXPECT_EQ(arena.GetArenaBlockCount(), 2u);
    EXPECT_EQ(arena.GetCurrentBlock(), 1u);
    // Room left in block 0 is not used by a later small request.
    auto* p4 = static_cast<uint8_t*>(arena.Allocate(16));
    EXPECT_EQ(p4 - p3, 2000);
    arena.Reset();
    EXPECT_EQ(arena.Allocate(2000), p1);
    EXPECT_EQ(arena.Allocate(2000), p2);
    EXPECT_EQ(arena.Allocate(2000), p3);  // reused, not a new block
    EXPECT_EQ(arena.GetArenaBlockCount(), 2u);
}

TEST(SStackBufferTest, ImpossibleRequests) {
    SStackBuffer tiny(8);
    EXPECT_EQ(tiny.Allocate(4), nullptr);  // no block of 8 bytes holds 16
    SStackBuffer arena;
    EXPECT_EQ(arena.Allocate(SIZE_MAX), nullptr);
    EXPECT_EQ(arena.GetLargeBlockCount(), 0u);
}

}  // namespace s_stack_buffer_test
