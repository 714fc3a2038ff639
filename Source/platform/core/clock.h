// Clocks: the local date and time, a millisecond counter that wraps at 32
// bits like the multimedia timer, and a high-resolution counter.
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// The local date and time, field for field as the engine's date records
// hold them.
struct LocalTime {
    uint16_t year;
    uint16_t month;      // 1-12
    uint16_t dayOfWeek;  // 0 Sunday - 6 Saturday
    uint16_t day;        // 1-31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};

void GetLocalTime(LocalTime& time);

// A point in time (nanoseconds since 1970-01-01 UTC) as local date and time;
// false when it lies outside what the record can hold.
bool UnixTimeToLocalTime(int64_t nanoseconds, LocalTime& time);
// The point in time that a local date and time names (the day of the week is
// not read); false for a date the system cannot place.
bool LocalTimeToUnixTime(const LocalTime& time, int64_t* nanoseconds);

// The real-time clock: milliseconds since 1970-01-01 00:00 UTC (before
// that: negative).
int64_t GetUnixTimeMilliseconds();

// Milliseconds of a monotonic clock, cut to 32 bits (wraps after 49.7 days).
uint32_t GetMillisecondCount();

// The high-resolution counter and its ticks per second. The counter is read
// from a monotonic clock; false (and 0) when it cannot be read.
bool QueryPerformanceCounter(uint64_t* pValue);
uint64_t GetPerformanceFrequency();

// Processor time the calling thread has used so far, in nanoseconds (user
// and system time together); 0 when it cannot be read.
uint64_t GetCurrentThreadCpuTime();

// The local time zone at one moment, as the C library's zone rules (the TZ
// environment variable, else the system's zone) give it.
struct TimeZoneState {
    int32_t biasMinutes;  // UTC minus local time, in minutes (Tokyo: -540)
    bool daylight;        // daylight-saving time is in force
    std::string name;     // the zone's abbreviation for that state ("JST", "EDT")
};

// The zone at the given second of the Unix epoch; false (bias 0, no name)
// when the C library cannot convert that moment. The zone rules are read
// again on every call, so a changed TZ takes effect at once.
bool GetTimeZoneAt(int64_t unixSeconds, TimeZoneState* state);
// The zone now.
bool GetTimeZone(TimeZoneState* state);

}  // namespace Platform
