#include "platform/core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace {

TEST(ClockTest, LocalTimeMatchesTheCLibrary) {
    Platform::LocalTime t{};
    std::time_t before = std::time(nullptr);
    Platform::GetLocalTime(t);
    std::time_t after = std::time(nullptr);
    // Taken between two readings of the C library's clock (retry when a
    // second boundary falls in between is not needed: compare with both).
    bool bMatched = false;
    for (std::time_t s : {before, after}) {
        std::tm local{};
        localtime_r(&s, &local);
        if (t.year == local.tm_year + 1900 && t.month == local.tm_mon + 1 &&
            t.day == local.tm_mday && t.dayOfWeek == local.tm_wday && t.hour == local.tm_hour &&
            t.minute == local.tm_min && t.second == local.tm_sec) {
            bMatched = true;
        }
    }
    EXPECT_TRUE(bMatched);
    EXPECT_LT(t.millisecond, 1000);
}

TEST(ClockTest, CountersAdvance) {
    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_TRUE(Platform::QueryPerformanceCounter(&a));
    uint32_t m0 = Platform::GetMillisecondCount();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(Platform::QueryPerformanceCounter(&b));
    uint32_t m1 = Platform::GetMillisecondCount();
    EXPECT_GE(b - a, Platform::GetPerformanceFrequency() / 1000 * 5);
    EXPECT_GE(uint32_t(m1 - m0), 4u);
    EXPECT_LT(uint32_t(m1 - m0), 10000u);
}

}  // namespace
