#include "platform/core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "support/scoped_environment.h"

namespace {

TEST(ClockTest, LocalTimeMatchesTheCLibrary) {
    Platform::LocalTime t{};
    std::time_t before = std::time(nullptr);
    Platform::GetLocalTime(t);
    std::time_t after = std::time(nullptr);
    // Taken between two readings of the C library's clock, so it matches one
    // of them; time() reads the kernel's coarse clock, which can still show
    // the previous second for a few milliseconds after the precise clock has
    // passed it, so the second after the last reading counts too.
    bool bMatched = false;
    for (std::time_t s : {before, after, after + 1}) {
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

TEST(ClockTest, LocalTimeRoundTrip) {
    Platform::LocalTime t{2024, 2, 0, 29, 23, 59, 58, 125};
    int64_t ns = 0;
    ASSERT_TRUE(Platform::LocalTimeToUnixTime(t, &ns));
    std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
    std::tm local{};
    localtime_r(&seconds, &local);
    EXPECT_EQ(local.tm_year + 1900, 2024);
    EXPECT_EQ(local.tm_mday, 29);
    EXPECT_EQ(local.tm_hour, 23);
    Platform::LocalTime back{};
    ASSERT_TRUE(Platform::UnixTimeToLocalTime(ns, back));
    EXPECT_EQ(back.year, 2024);
    EXPECT_EQ(back.month, 2);
    EXPECT_EQ(back.day, 29);
    EXPECT_EQ(back.dayOfWeek, 4);  // a Thursday
    EXPECT_EQ(back.second, 58);
    EXPECT_EQ(back.millisecond, 125);
    // Times before 1970 keep their milliseconds.
    Platform::LocalTime early{1960, 1, 0, 1, 12, 0, 0, 1};
    ASSERT_TRUE(Platform::LocalTimeToUnixTime(early, &ns));
    ASSERT_TRUE(Platform::UnixTimeToLocalTime(ns, back));
    EXPECT_EQ(back.year, 1960);
    EXPECT_EQ(back.millisecond, 1);
    Platform::LocalTime bad{2024, 13, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(Platform::LocalTimeToUnixTime(bad, &ns));
    EXPECT_FALSE(Platform::LocalTimeToUnixTime(t, nullptr));
}

// Puts TZ back and lets the C library read it again.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) : m_tz("TZ", zone) {}
    ~ScopedTimeZone() {
        Platform::TimeZoneState state;
        Platform::GetTimeZone(&state);  // re-reads TZ
    }

private:
    qgx_test::ScopedEnvironmentVariable m_tz;
};

TEST(ClockTest, TimeZoneAcrossDaylightSavingChanges) {
    struct Case {
        const char* zone;
        int64_t unixSeconds;
        int32_t biasMinutes;
        bool daylight;
        const char* name;
    };
    // New York: 2024-03-10 07:00 UTC (2:00 EST becomes 3:00 EDT) and
    // 2024-11-03 06:00 UTC (2:00 EDT becomes 1:00 EST), each one second
    // before and at the change.
    const Case cases[] = {
        {"Asia/Tokyo", 1710054000, -540, false, "JST"},
        {"Asia/Tokyo", 1720000000, -540, false, "JST"},
        {"America/New_York", 1710053999, 300, false, "EST"},
        {"America/New_York", 1710054000, 240, true, "EDT"},
        {"America/New_York", 1730613599, 240, true, "EDT"},
        {"America/New_York", 1730613600, 300, false, "EST"},
        {"UTC", 1730613600, 0, false, "UTC"},
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.zone);
        Platform::TimeZoneState state;
        ASSERT_TRUE(Platform::GetTimeZoneAt(c.unixSeconds, &state)) << c.zone;
        EXPECT_EQ(state.biasMinutes, c.biasMinutes) << c.zone << " " << c.unixSeconds;
        EXPECT_EQ(state.daylight, c.daylight) << c.zone << " " << c.unixSeconds;
        EXPECT_EQ(state.name, c.name) << c.zone << " " << c.unixSeconds;
    }
}

TEST(ClockTest, TimeZoneNowFollowsTz) {
    ScopedTimeZone zone("Asia/Tokyo");
    Platform::TimeZoneState state;
    ASSERT_TRUE(Platform::GetTimeZone(&state));
    EXPECT_EQ(state.biasMinutes, -540);
    EXPECT_EQ(state.name, "JST");
}

}  // namespace

namespace {

TEST(ClockTest, ThreadCpuTimeCountsWorkNotSleep) {
    // Sleeping costs the thread next to no processor time.
    uint64_t nBefore = Platform::GetCurrentThreadCpuTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t nSlept = Platform::GetCurrentThreadCpuTime() - nBefore;
    EXPECT_LT(nSlept, 20'000'000u);
    // Spinning for 30 ms of wall time costs processor time that grows
    // (a loaded machine may give the thread less than the wall time).
    nBefore = Platform::GetCurrentThreadCpuTime();
    auto start = std::chrono::steady_clock::now();
    volatile uint64_t nSink = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(30)) {
        nSink = nSink + 1;
    }
    uint64_t nSpun = Platform::GetCurrentThreadCpuTime() - nBefore;
    EXPECT_GT(nSpun, 1'000'000u);
    EXPECT_LT(nSpun, 1'000'000'000u);
    // Another thread's work is not counted.
    uint64_t nOther = 0;
    nBefore = Platform::GetCurrentThreadCpuTime();
    std::thread worker([&] {
        uint64_t n0 = Platform::GetCurrentThreadCpuTime();
        auto t0 = std::chrono::steady_clock::now();
        volatile uint64_t nWork = 0;
        while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(30)) {
            nWork = nWork + 1;
        }
        nOther = Platform::GetCurrentThreadCpuTime() - n0;
    });
    worker.join();
    EXPECT_GT(nOther, 1'000'000u);
    EXPECT_LT(Platform::GetCurrentThreadCpuTime() - nBefore, 20'000'000u);
}

}  // namespace

namespace {

// The real-time clock in UTC milliseconds, whatever the zone: it agrees
// with the C library's time() and does not move with TZ.
TEST(ClockTest, UnixTimeMillisecondsIgnoresTheZone) {
    for (const char* pszZone : {"UTC", "Asia/Tokyo", "America/New_York", "Australia/Adelaide"}) {
        ScopedTimeZone zone(pszZone);
        const int64_t nBefore = static_cast<int64_t>(std::time(nullptr));
        const int64_t nMillis = Platform::GetUnixTimeMilliseconds();
        const int64_t nAfter = static_cast<int64_t>(std::time(nullptr));
        EXPECT_GE(nMillis / 1000, nBefore) << pszZone;
        // time() reads the coarse clock, up to a tick behind the precise one.
        EXPECT_LE(nMillis / 1000, nAfter + 1) << pszZone;
    }
}

}  // namespace
