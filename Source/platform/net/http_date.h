// Dates of HTTP headers ("Date", "Last-Modified"): the three forms a server
// may send, read into a calendar record in the order the time queries of the
// platform give it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {

// A calendar time in UTC. The day of the week follows the month, as in the
// platform's time record (0 Sunday - 6 Saturday).
struct HttpDate {
    uint16_t year;
    uint16_t month;  // 1-12
    uint16_t dayOfWeek;
    uint16_t day;  // 1-31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};

// Reads "Sun, 06 Nov 1994 08:49:37 GMT" (the preferred form), "Sunday,
// 06-Nov-94 08:49:37 GMT" (two-digit years: 70-99 are 19xx, the rest 20xx)
// or "Sun Nov  6 08:49:37 1994". Names of days and months ignore case; the
// day of the week is computed from the date, not taken from the text.
// False for anything else, or for a date that does not exist (31 April,
// 29 February of a common year, hours past 23, seconds past 60).
bool ParseHttpDate(const char* text, size_t length, HttpDate& date);

}  // namespace Platform
