// The date-time record of file times, archive time stamps and dates: eight
// 16-bit fields, stored in files field by field, little-endian.
#pragma once

#include <cstdint>

namespace SSystem {

struct DATE_TIME {
    uint16_t m_nYear;
    uint16_t m_nMonth;      // 1-12
    uint16_t m_nDay;        // 1-31
    uint16_t m_nDayOfWeek;  // 0 Sunday - 6 Saturday
    uint16_t m_nHour;
    uint16_t m_nMinute;
    uint16_t m_nSecond;
    uint16_t m_nMillisecond;
};
static_assert(sizeof(DATE_TIME) == 16, "DATE_TIME is eight 16-bit fields");

}  // namespace SSystem
