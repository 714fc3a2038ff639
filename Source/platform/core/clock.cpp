/*
 * Reads the system clocks and converts between Unix time and local calendar fields by the C
 * library's zone rules. Both ways to a LocalTime, from the present moment or from a nanosecond
 * count, end in FromBrokenDownTime, while LocalTimeToUnixTime goes back through mktime. The tick
 * counters use the monotonic clock, so setting the wall clock does not move them.
 */
#include "platform/core/clock.h"

#include <time.h>

namespace Platform {

namespace {

// A local time from its broken-down form and the nanoseconds of its second.
void FromBrokenDownTime(const tm& local, int64_t nanoseconds, LocalTime& t) {
    // tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2 and is
    // stored as 2024 and 3.
    t.year = static_cast<uint16_t>(local.tm_year + 1900);
    t.month = static_cast<uint16_t>(local.tm_mon + 1);
    t.dayOfWeek = static_cast<uint16_t>(local.tm_wday);
    t.day = static_cast<uint16_t>(local.tm_mday);
    t.hour = static_cast<uint16_t>(local.tm_hour);
    t.minute = static_cast<uint16_t>(local.tm_min);
    // A leap second reads as the last second of its minute.
    t.second = static_cast<uint16_t>(local.tm_sec < 60 ? local.tm_sec : 59);
    t.millisecond = static_cast<uint16_t>(nanoseconds / 1'000'000);
}

}  // namespace

void GetLocalTime(LocalTime& t) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    FromBrokenDownTime(local, now.tv_nsec, t);
}

int64_t GetUnixTimeMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool UnixTimeToLocalTime(int64_t nanoseconds, LocalTime& t) {
    int64_t seconds = nanoseconds / 1'000'000'000;
    int64_t rest = nanoseconds % 1'000'000'000;
    // Division rounds toward zero, so a moment before 1970 can leave a negative remainder. For -1
    // ns the quotient is 0 and the rest -1; the step makes that second -1 plus 999,999,999 ns.
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    time_t when = static_cast<time_t>(seconds);
    tm local{};
    // The year is checked before it is narrowed to 16 bits, and t is left untouched on failure.
    if (localtime_r(&when, &local) == nullptr || local.tm_year + 1900 < 1601 ||
        local.tm_year + 1900 > 30827) {
        return false;
    }
    FromBrokenDownTime(local, rest, t);
    return true;
}

bool LocalTimeToUnixTime(const LocalTime& t, int64_t* nanoseconds) {
    if (nanoseconds == nullptr || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
        t.hour > 23 || t.minute > 59 || t.second > 59 || t.millisecond > 999 || t.year < 1601) {
        return false;
    }
    tm local{};
    local.tm_year = t.year - 1900;
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.second;
    // A negative value makes mktime work out from the zone rules whether daylight-saving time
    // applies on that date.
    local.tm_isdst = -1;
    time_t when = mktime(&local);
    // -1 is also the proper result for the last second before 1970 UTC, so the value alone does
    // not mean failure.
    if (when == static_cast<time_t>(-1) &&
        (local.tm_year != t.year - 1900 || local.tm_sec != t.second)) {
        return false;
    }
    *nanoseconds = static_cast<int64_t>(when) * 1'000'000'000 +
                   static_cast<int64_t>(t.millisecond) * 1'000'000;
    return true;
}

uint32_t GetMillisecondCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum is built in 64 bits and cut only at the end, so the count wraps cleanly to 0 and
    // unsigned 32-bit differences stay right across one wrap.
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
    return static_cast<uint32_t>(ms);
}

bool QueryPerformanceCounter(uint64_t* pValue) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        *pValue = 0;
        return false;
    }
    *pValue =
        static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
    return true;
}

uint64_t GetPerformanceFrequency() {
    // One tick is one nanosecond, the unit QueryPerformanceCounter builds its value in; the two
    // must change together.
    return 1'000'000'000;
}

uint64_t GetCurrentThreadCpuTime() {
    timespec used{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(used.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(used.tv_nsec);
}

bool GetTimeZoneAt(int64_t unixSeconds, TimeZoneState* state) {
    state->biasMinutes = 0;
    state->daylight = false;
    state->name.clear();
    // localtime_r need not look at TZ again; tzset makes it.
    tzset();
    const time_t seconds = static_cast<time_t>(unixSeconds);
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return false;
    }
    // tm_gmtoff is seconds east of UTC, hence the sign change: 32400 gives -540, and -18000 gives
    // 300.
    state->biasMinutes = static_cast<int32_t>(-local.tm_gmtoff / 60);
    state->daylight = local.tm_isdst > 0;
    const char* name = tzname[state->daylight ? 1 : 0];
    if (name != nullptr) {
        state->name = name;
    }
    return true;
}

bool GetTimeZone(TimeZoneState* state) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return GetTimeZoneAt(now.tv_sec, state);
}

}  // namespace Platform
