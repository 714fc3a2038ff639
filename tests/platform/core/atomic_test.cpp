/*
 * Checks the 32-bit atomic operations by the values they return and by a count shared between
 * threads.
 */
#include "platform/core/atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Atomic, IncrementAndDecrementReturnTheNewValue) {
    int32_t n = 0;
    EXPECT_EQ(Platform::InterlockedIncrement(&n), 1);
    EXPECT_EQ(Platform::InterlockedDecrement(&n), 0);
    EXPECT_EQ(Platform::InterlockedExchange(&n, 7), 0);
    // The new value comes before the expected one. 7 is not 6, so nothing is stored; either way
    // the old value is returned.
    EXPECT_EQ(Platform::InterlockedCompareExchange(&n, 9, 6), 7);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(Platform::InterlockedCompareExchange(&n, 9, 7), 7);
    EXPECT_EQ(n, 9);
}

TEST(Atomic, CountsFromManyThreadsAddUp) {
    int32_t n = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                Platform::InterlockedIncrement(&n);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(n, 80000);
}
