/*
 * Checks the recursion count, owner id and mutual exclusion of a critical section. The cases enter
 * and leave it on the test's own thread and probe it from short-lived helper threads, because the
 * owner can always enter again and so cannot see the lock refuse. Joining a helper before reading
 * its result keeps the shared flags free of races.
 */
#include "platform/thread/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/thread/thread_local_slot.h"

TEST(CriticalSection, IsRecursiveAndTracksItsOwner) {
    Platform::CriticalSection cs;
    EXPECT_EQ(cs.OwnerThreadId(), 0u);
    cs.Enter();
    cs.Enter();
    EXPECT_EQ(cs.OwnerThreadId(), Platform::GetCurrentThreadId());
    EXPECT_EQ(cs.RecursionCount(), 2);
    bool otherGotIt = true;
    // Another thread must try here: on the owner's thread TryEnter would only raise the count to
    // 3.
    std::thread([&] { otherGotIt = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    cs.Leave();
    cs.Leave();
    EXPECT_EQ(cs.OwnerThreadId(), 0u);
    std::thread([&] {
        otherGotIt = cs.TryEnter();
        // Only the thread that got the lock may give it back, so the helper leaves before it ends.
        if (otherGotIt)
            cs.Leave();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(CriticalSection, ExcludesOtherThreads) {
    Platform::CriticalSection cs;
    // A plain long, so two threads inside the lock at once could lose increments and miss 8 *
    // 20000 = 160000.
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
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 160000);
}

TEST(CriticalSection, TheOwnerMayTryAgainAndMustLeaveAsOftenAsItEntered) {
    Platform::CriticalSection cs;
    ASSERT_TRUE(cs.TryEnter());
    EXPECT_TRUE(cs.TryEnter());
    cs.Enter();
    EXPECT_EQ(cs.RecursionCount(), 3);
    cs.Leave();
    cs.Leave();
    // Three entries less two leaves give a count of 1, so the thread still owns the lock.
    EXPECT_EQ(cs.OwnerThreadId(), Platform::GetCurrentThreadId());
    cs.Leave();
    EXPECT_EQ(cs.OwnerThreadId(), 0u);
    EXPECT_EQ(cs.RecursionCount(), 0);
}

// The lock is taken before any other thread runs, and threads that find it
// held long past their spin go to sleep; leaving wakes them one after the
// other.
TEST(CriticalSection, SleepingWaitersAreWokenWhenTheOwnerLeaves) {
    Platform::CriticalSection cs;
    cs.Enter();
    std::atomic<int> entered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            Platform::CriticalSectionLock lock(cs);
            EXPECT_EQ(cs.OwnerThreadId(), Platform::GetCurrentThreadId());
            entered.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(entered.load(), 0);
    cs.Leave();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(entered.load(), 4);
    EXPECT_EQ(cs.OwnerThreadId(), 0u);
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
}
