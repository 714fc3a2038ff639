/*
 * Checks the recursive lock from two sides: ownership and recursion count on one thread while a
 * second one probes it, then mutual exclusion under eight contending threads.
 */
#include "platform/critical_section.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/thread_local_slot.h"

TEST(CriticalSection, IsRecursiveAndTracksItsOwner) {
    Platform::CriticalSection cs;
    EXPECT_EQ(cs.OwnerThreadId(), 0u);
    cs.Enter();
    cs.Enter();
    EXPECT_EQ(cs.OwnerThreadId(), Platform::GetCurrentThreadId());
    EXPECT_EQ(cs.RecursionCount(), 2);
    bool otherGotIt = true;
    // The probe needs a thread of its own, since a recursive lock would let its owner in again.
    std::thread([&] { otherGotIt = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    cs.Leave();
    cs.Leave();
    EXPECT_EQ(cs.OwnerThreadId(), 0u);
    std::thread([&] {
        otherGotIt = cs.TryEnter();
        if (otherGotIt) cs.Leave();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(CriticalSection, ExcludesOtherThreads) {
    Platform::CriticalSection cs;
    // A plain long: increments lost through overlapping would leave it short of 8 * 20000 =
    // 160000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                Platform::CriticalSectionLock lock(cs);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 160000);
}
