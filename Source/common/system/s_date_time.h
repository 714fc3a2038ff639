// The date-time record of file times, archive time stamps and dates: eight
// 16-bit fields, stored in files field by field, little-endian; and the
// day-number arithmetic of the proleptic Gregorian calendar.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace SSystem {

struct QGX_EXPORT DATE_TIME {
    int16_t m_nYear;        // signed: years before 1 count down from 0
    uint16_t m_nMonth;      // 1-12
    uint16_t m_nDay;        // 1-31
    uint16_t m_nDayOfWeek;  // 0 Sunday - 6 Saturday
    uint16_t m_nHour;
    uint16_t m_nMinute;
    uint16_t m_nSecond;
    uint16_t m_nMillisecond;

    // Fills the record with the local date and time now.
    void LoadLocalTime();
    // this - other of the first field that differs, in the order year,
    // month, day, hour, minute, second, millisecond; 0 when all are equal.
    // The day of the week takes no part.
    int32_t Compare(const DATE_TIME& other) const;
    // Sets year, month, day and day of the week from a day number (day 0 is
    // Monday, 1 January of year 1); the time of day stays as it is.
    void SetDayNumber(int64_t nDayNumber);
};
static_assert(sizeof(DATE_TIME) == 16, "DATE_TIME is eight 16-bit fields");

}  // namespace SSystem

extern "C" {

// Days from 1 January of year 1 (day 0) to the given date of the proleptic
// Gregorian calendar. A month outside 1-12 adds no month lengths.
QGX_EXPORT int64_t vslDateToDayNumber(int32_t nYear, int32_t nMonth, int32_t nDay);

}  // extern "C"
