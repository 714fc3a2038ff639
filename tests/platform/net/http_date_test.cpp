/*
 * Tests a parser that turns the text of an HTTP date into calendar fields. A fixed table covers
 * accepted and refused spellings, a second test covers the explicit length and a null pointer, and
 * a third formats random dates and compares the parsed fields with std::chrono. Only the third
 * checks the day of the week.
 */
#include "platform/net/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace {

// The numeric fields are read only when ok is true, so the zeros in refused rows are fillers and
// not expected results.
struct DateCase {
    const char* text;
    bool ok;
    int year, month, day, hour, minute, second;
};

// The three forms a server may send, and what is not a date.
const DateCase kCases[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", true, 1994, 11, 6, 8, 49, 37},
    {"Sunday, 06-Nov-94 08:49:37 GMT", true, 1994, 11, 6, 8, 49, 37},
    {"Sun Nov  6 08:49:37 1994", true, 1994, 11, 6, 8, 49, 37},
    {"Thu, 29 Feb 2024 23:59:60 GMT", true, 2024, 2, 29, 23, 59, 60},
    {"wed, 01 jan 2025 00:00:00 gmt", true, 2025, 1, 1, 0, 0, 0},
    {"Saturday, 01-Jan-00 00:00:00 GMT", true, 2000, 1, 1, 0, 0, 0},
    {"Thursday, 01-Jan-70 00:00:00 GMT", true, 1970, 1, 1, 0, 0, 0},
    {"  Tue, 10 Dec 2024 10:11:12 GMT  ", true, 2024, 12, 10, 10, 11, 12},
    // The day name is not checked against the date: the date decides.
    {"Mon, 06 Nov 1994 08:49:37 GMT", true, 1994, 11, 6, 8, 49, 37},
    {"Sun, 29 Feb 2023 00:00:00 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 31 Apr 2023 00:00:00 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:49:37 PST", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:49:37", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 08:49:37 GMT trailing", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 94 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 006 Nov 1994 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun, 06 Nov 1994 8:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Funday, 06-Nov-94 08:49:37 GMT", false, 0, 0, 0, 0, 0, 0},
    {"Sun Nov  6 08:49:37", false, 0, 0, 0, 0, 0, 0},
    {"1994-11-06T08:49:37Z", false, 0, 0, 0, 0, 0, 0},
    {"", false, 0, 0, 0, 0, 0, 0},
};

// A wrong verdict ends the whole test at the ASSERT, so rows after it are not tried. The trace
// adds the row's text to the failure message.
TEST(HttpDate, ReadsTheThreeFormsAndRefusesTheRest) {
    for (const DateCase& c : kCases) {
        SCOPED_TRACE(c.text);
        Platform::HttpDate date{};
        std::string text(c.text);
        ASSERT_EQ(Platform::ParseHttpDate(text.data(), text.size(), date), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(date.year, c.year);
        EXPECT_EQ(date.month, c.month);
        EXPECT_EQ(date.day, c.day);
        EXPECT_EQ(date.hour, c.hour);
        EXPECT_EQ(date.minute, c.minute);
        EXPECT_EQ(date.second, c.second);
        EXPECT_EQ(date.millisecond, 0);
    }
}

TEST(HttpDate, AStopsAtItsLengthNotAtAZero) {
    const char text[] = "Sun, 06 Nov 1994 08:49:37 GMTxyz";
    Platform::HttpDate date{};
    // The array holds 29 characters of date, then xyz and the closing zero, 33 bytes in all.
    // Length 33 - 4 = 29 ends right after GMT and parses; 33 - 1 = 32 takes in xyz and is refused
    // as trailing text.
    EXPECT_TRUE(Platform::ParseHttpDate(text, sizeof text - 4, date));
    EXPECT_FALSE(Platform::ParseHttpDate(text, sizeof text - 1, date));
    EXPECT_FALSE(Platform::ParseHttpDate(nullptr, 0, date));
}

// Random dates written in each form with the standard calendar's names give
// back the date, and the day of the week that the standard calendar gives.
TEST(HttpDate, RoundTripsAgainstTheStandardCalendar) {
    using namespace std::chrono;
    // Indexed by c_encoding(), which counts from Sunday as 0, so Sunday must stay first in both
    // day tables.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The fixed seed makes the generator produce the same sequence on each run, so a failure can
    // be repeated.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> dayNumber(-3000, 40000);  // 1961 to 2079
    for (int i = 0; i < 2000; ++i) {
        sys_days day = sys_days(1970y / January / 1) + days(dayNumber(random));
        year_month_day ymd(day);
        unsigned weekdayIndex = weekday(day).c_encoding();
        int y = static_cast<int>(ymd.year());
        unsigned m = static_cast<unsigned>(ymd.month());
        unsigned d = static_cast<unsigned>(ymd.day());
        // Derives a varied but valid time from the loop counter: i = 25 gives hour 1, minute 175 %
        // 60 = 55 and second 325 % 60 = 25. Second 60 never occurs here; the table above covers
        // it.
        int hh = i % 24, mm = (i * 7) % 60, ss = (i * 13) % 60;
        char forms[3][64];
        std::snprintf(forms[0], sizeof forms[0], "%s, %02u %s %04d %02d:%02d:%02d GMT",
                      kDays[weekdayIndex], d, kMonths[m - 1], y, hh, mm, ss);
        // %2u pads a one-digit day with a blank, as in "Nov  6", where the other two forms write a
        // leading zero.
        std::snprintf(forms[2], sizeof forms[2], "%s %s %2u %02d:%02d:%02d %04d",
                      kDays[weekdayIndex], kMonths[m - 1], d, hh, mm, ss, y);
        // Two digits can name only a hundred years: 70 to 99 mean 19xx and 00 to 69 mean 20xx. A
        // date in 1961 would be written as 61 and read back as 2061, so this form is skipped
        // outside the window.
        bool twoDigitYear = y >= 1970 && y <= 2069;
        std::snprintf(forms[1], sizeof forms[1], "%s, %02u-%s-%02d %02d:%02d:%02d GMT",
                      kLongDays[weekdayIndex], d, kMonths[m - 1], y % 100, hh, mm, ss);
        for (int f = 0; f < 3; ++f) {
            if (f == 1 && !twoDigitYear) {
                continue;
            }
            SCOPED_TRACE(forms[f]);
            Platform::HttpDate date{};
            ASSERT_TRUE(
                Platform::ParseHttpDate(forms[f], std::char_traits<char>::length(forms[f]), date));
            EXPECT_EQ(date.year, y);
            EXPECT_EQ(date.month, m);
            EXPECT_EQ(date.day, d);
            // The parsed weekday must use the same numbering as c_encoding(), with Sunday as 0.
            EXPECT_EQ(date.dayOfWeek, weekdayIndex);
            EXPECT_EQ(date.hour, hh);
            EXPECT_EQ(date.minute, mm);
            EXPECT_EQ(date.second, ss);
        }
    }
}

}  // namespace
