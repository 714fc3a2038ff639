// The media timer service: one-shot and periodic callbacks at millisecond
// delays, and the wrapping 32-bit millisecond clock the video renderer
// schedules against.
//
// Every timer of the process runs on one thread that waits on a timerfd armed
// for the earliest due timer; callbacks are called on that thread, one at a
// time. Linux timers already have sub-millisecond resolution, so raising the
// timer resolution only counts the requests and changes nothing.
#pragma once

#include <cstdint>

namespace Platform {

// Called on the timer thread with the timer's id and the caller's context.
using MediaTimerCallback = void (*)(uint32_t id, void* context);

enum : uint32_t { kMediaTimerOneShot = 0, kMediaTimerPeriodic = 1 };

// Starts a timer that fires after delay milliseconds (then every delay
// milliseconds when periodic). The resolution is accepted and ignored. The
// id is never 0; 0 when the callback is null, the delay is 0 or the timer
// thread cannot be started.
uint32_t MediaTimerSetEvent(uint32_t delayMs, uint32_t resolutionMs, MediaTimerCallback callback,
                            void* context, uint32_t flags);

// Ends a timer; false for an unknown id (also a one-shot timer that already
// fired). When its callback is running on the timer thread and this is called
// from another thread, it returns after the callback has ended, so the
// context may be freed afterwards. Called from the callback itself it only
// marks the timer ended.
bool MediaTimerKillEvent(uint32_t id);

// Milliseconds of the monotonic clock cut to 32 bits: wraps after 49.7 days
// as the multimedia clock does. A hook installed for tests answers instead.
uint32_t MediaTimerGetTime();

// Requests of a finer resolution: counted, nothing else. End fails (false)
// when no request is open; the period must not be 0.
bool MediaTimerBeginPeriod(uint32_t periodMs);
bool MediaTimerEndPeriod(uint32_t periodMs);
// Open requests.
uint32_t MediaTimerPeriodRequests();

// Test hook: a scripted clock for MediaTimerGetTime (null restores the real
// one). Returns the hook it replaces.
struct MediaTimerClockHook {
    uint32_t (*now)(void* context) = nullptr;
    void* context = nullptr;
};
MediaTimerClockHook SetMediaTimerClockHook(MediaTimerClockHook hook);

}  // namespace Platform
