/*
 * Checks calendar arithmetic on DATE_TIME: turning a date into a day number, turning it back with
 * the weekday, comparing two values and loading the local clock. Day 0 is 1 January of year 1, and
 * years of 0 and below continue the same calendar backwards. The standard library's calendar
 * serves as the independent reference, beside a table of fixed values.
 */
#include "common/system/s_date_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace {

using SSystem::DATE_TIME;
namespace chr = std::chrono;

// The day number of a date by the standard library's civil calendar.
int64_t ChronoDayNumber(int y, unsigned m, unsigned d) {
    // Standard day counts start at 1 January 1970, so subtracting the day for year 1 moves the
    // origin; 1970-01-01 becomes 719162.
    const chr::sys_days date{chr::year{y} / chr::month{m} / chr::day{d}};
    const chr::sys_days first{chr::year{1} / chr::January / 1};
    return (date - first).count();
}

DATE_TIME Date(int16_t y, uint16_t m, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
               uint16_t ms = 0, uint16_t dow = 0) {
    // The weekday is the last parameter but the fourth member, because few callers need to give
    // it.
    return DATE_TIME{y, m, d, dow, h, mi, s, ms};
}

TEST(DateTimeTest, DayNumbersOfKnownDates) {
    struct Case {
        int32_t y, m, d;
        int64_t n;
    };
    // Year 0 is a leap year, hence -366 for its first day. Year -399 starts one full 400-year
    // cycle, 146097 days, before day 0.
    const Case cases[] = {
        {1, 1, 1, 0},           {1, 1, 2, 1},           {2000, 3, 1, 730179},
        {1970, 1, 1, 719162},   {2000, 2, 29, 730178},  {1900, 3, 1, 693654},
        {2000, 12, 31, 730484}, {2004, 12, 31, 731945}, {1, 13, 5, 4},  // month 13 adds nothing
        {0, 1, 1, -366},        {-399, 1, 1, -146097},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vslDateToDayNumber(c.y, c.m, c.d), c.n) << c.y << "-" << c.m << "-" << c.d;
    }
}

TEST(DateTimeTest, DayNumbersAgreeWithTheStandardCalendar) {
    for (int y : {-1200, -401, -400, -1, 0, 1, 4, 99, 100, 400, 1582, 1900, 1999, 2000, 2024, 2100,
                  9999, 32767}) {
        for (unsigned m = 1; m <= 12; ++m) {
            // 28 is the highest day that exists in every month, so the reference date is always
            // valid.
            for (unsigned d : {1u, 15u, 28u}) {
                ASSERT_EQ(vslDateToDayNumber(y, static_cast<int32_t>(m), static_cast<int32_t>(d)),
                          ChronoDayNumber(y, m, d))
                    << y << "-" << m << "-" << d;
            }
        }
    }
}

TEST(DateTimeTest, SetDayNumberIsTheInverseWithTheWeekday) {
    EXPECT_EQ(vslDateToDayNumber(1, 1, 1), 0);
    DATE_TIME t = Date(9, 9, 9, 12, 34, 56, 789);
    // Filled with other values first, so that a date field left unset would show.
    t.SetDayNumber(0);
    EXPECT_EQ(t.m_nYear, 1);
    EXPECT_EQ(t.m_nMonth, 1);
    EXPECT_EQ(t.m_nDay, 1);
    EXPECT_EQ(t.m_nDayOfWeek, 1);  // Monday
    // The time of day stays.
    EXPECT_EQ(t.m_nHour, 12);
    EXPECT_EQ(t.m_nMinute, 34);
    EXPECT_EQ(t.m_nSecond, 56);
    EXPECT_EQ(t.m_nMillisecond, 789);

    // The last day of a 400-year cycle and of a plain leap year.
    for (int16_t y : {2000, 2004, 1600, 2100, 1}) {
        DATE_TIME r{};
        // These days are where plain division goes one too far. For 1600-12-31 the remainder in
        // the cycle is 146096, and 146096 / 36524 gives 4 although a cycle only has centuries 0 to
        // 3. Likewise 1460 / 365 gives 4 at the end of 2004.
        r.SetDayNumber(vslDateToDayNumber(y, 12, 31));
        EXPECT_EQ(r.m_nYear, y);
        EXPECT_EQ(r.m_nMonth, 12);
        EXPECT_EQ(r.m_nDay, 31);
    }

    // Every day from 401 BC (year -400) to 2401, weekday from the standard library.
    const int64_t nFirst = ChronoDayNumber(-400, 1, 1);
    const int64_t nLast = ChronoDayNumber(2401, 12, 31);
    // Walks about a million consecutive days, which takes in more than seven 400-year cycles on
    // both sides of day 0.
    for (int64_t n = nFirst; n <= nLast; ++n) {
        DATE_TIME r{};
        r.SetDayNumber(n);
        const chr::sys_days day = chr::sys_days{chr::year{1} / chr::January / 1} + chr::days{n};
        const chr::year_month_day ymd{day};
        ASSERT_EQ(r.m_nYear, int(ymd.year())) << n;
        ASSERT_EQ(r.m_nMonth, unsigned(ymd.month())) << n;
        ASSERT_EQ(r.m_nDay, unsigned(ymd.day())) << n;
        // Both sides number the weekdays from 0 for Sunday to 6 for Saturday.
        ASSERT_EQ(r.m_nDayOfWeek, chr::weekday{day}.c_encoding()) << n;
        ASSERT_EQ(vslDateToDayNumber(r.m_nYear, r.m_nMonth, r.m_nDay), n);
    }
}

TEST(DateTimeTest, CompareTakesTheFirstDifferingFieldAndIgnoresTheWeekday) {
    struct Case {
        DATE_TIME a, b;
        int32_t expected;
    };
    // The result is the plain difference of the first differing field, not just a sign: March
    // against January gives 2, and year -5 against 3 gives -8. In the last case the day decides,
    // so the later hour on the other side has no effect.
    const Case cases[] = {
        {Date(2000, 1, 1, 0, 0, 0, 0, 6), Date(2000, 1, 1, 0, 0, 0, 0, 2), 0},
        {Date(2001, 1, 1), Date(2000, 12, 31), 1},
        {Date(-5, 1, 1), Date(3, 1, 1), -8},
        {Date(2000, 3, 1), Date(2000, 1, 31), 2},
        {Date(2000, 1, 1, 5), Date(2000, 1, 1, 7), -2},
        {Date(2000, 1, 1, 0, 0, 0, 999), Date(2000, 1, 1, 0, 0, 0, 1), 998},
        {Date(2000, 1, 2, 0, 0, 0, 0), Date(2000, 1, 1, 23, 59, 59, 999), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.Compare(c.b), c.expected);
        EXPECT_EQ(c.b.Compare(c.a), -c.expected);
    }
}

TEST(DateTimeTest, LoadLocalTimeReadsTheLocalClock) {
    DATE_TIME t{};
    // The clock is sampled on both sides of the call, and a match with either is enough, so a
    // minute that turns over in between does not fail the test.
    const std::time_t before = std::time(nullptr);
    t.LoadLocalTime();
    const std::time_t after = std::time(nullptr);
    bool bMatched = false;
    for (std::time_t s : {before, after}) {
        std::tm local{};
        localtime_r(&s, &local);
        // tm_year counts from 1900 and tm_mon from 0, hence the corrections. Seconds are left out
        // of the comparison.
        bMatched |= t.m_nYear == local.tm_year + 1900 && t.m_nMonth == local.tm_mon + 1 &&
                    t.m_nDay == local.tm_mday && t.m_nDayOfWeek == local.tm_wday &&
                    t.m_nHour == local.tm_hour && t.m_nMinute == local.tm_min;
    }
    EXPECT_TRUE(bMatched);
    // Its weekday agrees with the day-number arithmetic.
    DATE_TIME d = t;
    // Recomputes the weekday from the date alone, replacing the one that was loaded.
    d.SetDayNumber(vslDateToDayNumber(t.m_nYear, t.m_nMonth, t.m_nDay));
    EXPECT_EQ(d.m_nDayOfWeek, t.m_nDayOfWeek);
}

}  // namespace
