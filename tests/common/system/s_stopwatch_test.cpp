/*
 * Measures real sleeps with a stopwatch that reads whole and real milliseconds, restarts at a
 * chosen reading and can be frozen. The lower bounds follow from the sleeps, while the upper
 * bounds come from an outer clock or leave slack for a slow machine.
 */
#include "common/system/s_stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using SSystem::SStopwatch;

TEST(StopwatchTest, CountsMillisecondsFromItsStart) {
    const auto t0 = std::chrono::steady_clock::now();
    SStopwatch watch;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t nMs = watch.GetElapsedMs();
    const double rMs = watch.GetElapsedMsReal();
    // Taken after both readings, from a clock started before the watch, so it bounds them from
    // above. The cast drops the fraction, hence the extra 1.0 allowed for the real reading.
    const auto nOuter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(nMs, 30);
    EXPECT_LE(nMs, nOuter);
    EXPECT_GE(rMs, static_cast<double>(nMs));
    EXPECT_LE(rMs, static_cast<double>(nOuter) + 1.0);
}

TEST(StopwatchTest, SetElapsedRestartsAtTheGivenReading) {
    SStopwatch watch;
    watch.SetElapsedMs(5000);
    EXPECT_GE(watch.GetElapsedMs(), 5000);
    EXPECT_LT(watch.GetElapsedMs(), 5100);
    watch.SetElapsedMs(0);
    EXPECT_LT(watch.GetElapsedMs(), 100);
    // Readings far beyond the range where ticks * 1000 fits in 64 bits
    // (about 106 days at a nanosecond counter) stay exact.
    for (int64_t nMs : {int64_t{200} * 86'400'000, int64_t{50'000} * 86'400'000}) {
        watch.SetElapsedMs(nMs);
        EXPECT_GE(watch.GetElapsedMs(), nMs);
        EXPECT_LT(watch.GetElapsedMs(), nMs + 100);
    }
}

TEST(StopwatchTest, AFrozenStopwatchKeepsItsReadingUntilSetAgain) {
    SStopwatch watch;
    watch.SetElapsedMs(1234);
    watch.Freeze();
    const double rFrozen = watch.GetElapsedMsReal();
    const int64_t nFrozen = watch.GetElapsedMs();
    EXPECT_GE(rFrozen, 1234.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watch.Freeze();  // a second freeze keeps the first reading
    EXPECT_EQ(watch.GetElapsedMsReal(), rFrozen);
    EXPECT_EQ(watch.GetElapsedMs(), nFrozen);
    // The whole reading must be the nearest one: 1234.7 cut down to 1234 would fail.
    EXPECT_LE(std::abs(static_cast<double>(nFrozen) - rFrozen), 0.5);
    watch.SetElapsedMs(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // 10 + 5 = 15 is reached only if setting a reading also ends the freeze.
    EXPECT_GE(watch.GetElapsedMs(), 15);
}

}  // namespace
