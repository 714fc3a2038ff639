/*
 * Checks that the 64-bit tick count agrees with the platform's 32-bit millisecond count, advances
 * over a short sleep, and does not decrease between successive reads in each of four threads
 * running at once.
 */
#include "common/system/s_tick_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/core/clock.h"

namespace {

TEST(TickCountTest, FollowsTheMillisecondCount) {
    uint64_t a = vslGetTickCount64();
    // Read after a, so the unsigned difference is the small elapsed time even if the low 32 bits
    // wrap in between: 2 - 0xFFFFFFFE is 4.
    uint32_t m = Platform::GetMillisecondCount();
    // Same low 32 bits as the system count (give or take the time between).
    EXPECT_LE(uint32_t(m - uint32_t(a)), 50u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    uint64_t b = vslGetTickCount64();
    EXPECT_GE(b - a, 2u);
    EXPECT_LT(b - a, 10000u);
}

TEST(TickCountTest, NeverGoesBackAcrossThreads) {
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    bool bOk[4] = {true, true, true, true};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&bOk, t] {
            uint64_t nPrevious = vslGetTickCount64();
            for (int i = 0; i < 2000; ++i) {
                uint64_t n = vslGetTickCount64();
                if (n < nPrevious) {
                    bOk[t] = false;
                }
                nPrevious = n;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (bool b : bOk) {
        EXPECT_TRUE(b);
    }
}

}  // namespace
