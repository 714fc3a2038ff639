/*
 * Turns calendar dates into a running count of days and back, and fills and compares date-time
 * records. Both directions use the same leap-year rule and month table and count from 1 January of
 * year 1 as day 0, so SetDayNumber undoes vslDateToDayNumber for real dates whose year fits 16
 * bits. No state is kept between calls.
 */
#include "common/system/s_date_time.h"

#include "platform/core/clock.h"

namespace {

constexpr int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeapYear(int64_t nYear) {
    return nYear % 4 == 0 && (nYear % 100 != 0 || nYear % 400 == 0);
}

int32_t MonthLength(int64_t nYear, int32_t nMonth) {
    return nMonth == 2 && IsLeapYear(nYear) ? 29 : kMonthDays[nMonth - 1];
}

// Floor division, so that years before 1 and negative day numbers count
// back through the same cycles as the years after.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

namespace SSystem {

void DATE_TIME::LoadLocalTime() {
    Platform::LocalTime t{};
    Platform::GetLocalTime(t);
    m_nYear = static_cast<int16_t>(t.year);
    m_nMonth = t.month;
    m_nDay = t.day;
    m_nDayOfWeek = t.dayOfWeek;
    m_nHour = t.hour;
    m_nMinute = t.minute;
    m_nSecond = t.second;
    m_nMillisecond = t.millisecond;
}

int32_t DATE_TIME::Compare(const DATE_TIME& other) const {
    if (m_nYear != other.m_nYear) {
        return int32_t{m_nYear} - int32_t{other.m_nYear};
    }
    const uint16_t DATE_TIME::*const kFields[] = {
        &DATE_TIME::m_nMonth,  &DATE_TIME::m_nDay,    &DATE_TIME::m_nHour,
        &DATE_TIME::m_nMinute, &DATE_TIME::m_nSecond, &DATE_TIME::m_nMillisecond};
    for (auto field : kFields) {
        if (this->*field != other.*field) {
            return int32_t{this->*field} - int32_t{other.*field};
        }
    }
    return 0;
}

// Peels off whole cycles, longest first: 146097 days are 400 years, 36524 are 100, 1461 are 4 and
// 365 are one. For 730119 the counts are 4, 3, 24 and 3 with 0 days left, giving year 1600 + 300 +
// 96 + 3 + 1 = 2000, 1 January.
void DATE_TIME::SetDayNumber(int64_t n) {
    const int64_t q400 = FloorDiv(n, 146097);
    int64_t rest = n - q400 * 146097;
    int64_t q100 = rest / 36524;
    if (q100 > 3) {
        q100 = 3;  // the last day of a 400-year cycle
    }
    rest -= q100 * 36524;
    const int64_t q4 = rest / 1461;
    rest -= q4 * 1461;
    int64_t q1 = rest / 365;
    if (q1 > 3) {
        q1 = 3;  // the last day of a leap year
    }
    rest -= q1 * 365;
    const int64_t nYear = 400 * q400 + 100 * q100 + 4 * q4 + q1 + 1;
    int32_t nMonth = 1;
    while (nMonth < 12 && rest >= MonthLength(nYear, nMonth)) {
        rest -= MonthLength(nYear, nMonth);
        ++nMonth;
    }
    m_nYear = static_cast<int16_t>(nYear);
    m_nMonth = static_cast<uint16_t>(nMonth);
    m_nDay = static_cast<uint16_t>(rest + 1);
    // Day 0 is a Monday, hence the 1 added to make Sunday 0. A C++ remainder takes the sign of the
    // dividend, so day -3 gives -2 and is lifted to 5, a Friday.
    int64_t nWeekDay = (n + 1) % 7;
    if (nWeekDay < 0) {
        nWeekDay += 7;
    }
    m_nDayOfWeek = static_cast<uint16_t>(nWeekDay);
}

}  // namespace SSystem

int64_t vslDateToDayNumber(int32_t nYear, int32_t nMonth, int32_t nDay) {
    const int64_t y = int64_t{nYear} - 1;
    int64_t n = y * 365 + FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400);
    if (nMonth >= 1 && nMonth <= 12) {
        for (int32_t m = 1; m < nMonth; ++m) {
            n += MonthLength(nYear, m);
        }
    }
    return n + (int64_t{nDay} - 1);
}
