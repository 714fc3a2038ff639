/*
 * Keeps timers in one table and runs their callbacks on a single detached thread, started by the
 * first successful MediaTimerSetEvent. Setting or killing a timer changes the table under the
 * mutex and rearms the timerfd for the earliest due time. The thread wakes from its read, runs
 * what is due with the mutex released, then rearms. The id of the running callback is shared
 * through the state, which lets MediaTimerKillEvent wait for that callback to end.
 */
#include "platform/video/media_timer.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/clock.h"

namespace Platform {

namespace {

struct MediaTimerEntry {
    // Absolute time on CLOCK_MONOTONIC, the same clock as the timerfd, so it can be armed without
    // conversion to a delay.
    uint64_t dueNs = 0;
    uint64_t periodNs = 0;  // 0: one-shot
    MediaTimerCallback callback = nullptr;
    void* context = nullptr;
};

// The state lives for the whole process (never destroyed), so that a timer
// thread still running at exit finds its locks intact.
struct MediaTimerState {
    std::mutex mutex;
    std::condition_variable callbackEnded;
    std::map<uint32_t, MediaTimerEntry> timers;
    uint32_t nextId = 1;
    int timerFd = -1;
    bool started = false;
    std::thread::id threadId;
    uint32_t runningId = 0;  // timer whose callback is running, 0 when none
    uint32_t periodRequests = 0;
    MediaTimerClockHook clockHook;
};

MediaTimerState& MediaTimerGlobal() {
    static MediaTimerState* state = new MediaTimerState();
    return *state;
}

uint64_t MediaTimerNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<uint64_t>(now.tv_nsec);
}

// Arms the timerfd for the earliest timer (disarms it without one). Called
// with the mutex held.
void MediaTimerArm(MediaTimerState& state) {
    // An all-zero spec disarms the descriptor, which is what an empty table leaves here.
    itimerspec spec{};
    if (!state.timers.empty()) {
        uint64_t due = UINT64_MAX;
        for (const auto& [id, entry] : state.timers) {
            due = entry.dueNs < due ? entry.dueNs : due;
        }
        if (due == 0) {
            due = 1;  // 0 would disarm
        }
        // The timerfd wants seconds and the rest apart: 2'500'000'000 ns becomes 2 s and
        // 500'000'000 ns. A time already past expires at once, so a late timer is not lost.
        spec.it_value.tv_sec = static_cast<time_t>(due / 1'000'000'000ull);
        spec.it_value.tv_nsec = static_cast<long>(due % 1'000'000'000ull);
    }
    timerfd_settime(state.timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void MediaTimerThreadMain(MediaTimerState* state) {
    for (;;) {
        uint64_t expirations = 0;
        // Blocks until the armed time. The expiration count is not used: the table and the clock
        // decide what is due, so an interrupted read merely causes a harmless scan.
        ssize_t got = read(state->timerFd, &expirations, sizeof(expirations));
        if (got < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        // The search starts over after each callback, because the table may have changed while the
        // mutex was released and an iterator could be stale.
        for (;;) {
            uint64_t now = MediaTimerNowNs();
            auto due = state->timers.end();
            for (auto it = state->timers.begin(); it != state->timers.end(); ++it) {
                // The strict comparison lets the lowest id go first among equal due times, as the
                // map is ordered by id.
                if (it->second.dueNs <= now &&
                    (due == state->timers.end() || it->second.dueNs < due->second.dueNs)) {
                    due = it;
                }
            }
            if (due == state->timers.end()) {
                break;
            }
            uint32_t id = due->first;
            // A copy, since the entry may be erased here or by a kill during the callback.
            MediaTimerEntry entry = due->second;
            if (entry.periodNs == 0) {
                state->timers.erase(due);
            } else {
                // Advancing from the due time rather than from now avoids drift. With a period of
                // 10 ms and a due time of 100, running at 105 gives 110; running at 135 gives 145,
                // and the missed ticks are dropped.
                due->second.dueNs += entry.periodNs;
                if (due->second.dueNs <= now) {
                    due->second.dueNs = now + entry.periodNs;  // fell behind: skip
                }
            }
            // Set before the mutex is released, so that a kill arriving during the callback sees
            // it and waits.
            state->runningId = id;
            lock.unlock();
            entry.callback(id, entry.context);
            lock.lock();
            state->runningId = 0;
            state->callbackEnded.notify_all();
        }
        MediaTimerArm(*state);
    }
}

// Starts the timer thread on first use; called with the mutex held.
bool MediaTimerStart(MediaTimerState& state) {
    if (state.started) {
        return true;
    }
    state.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (state.timerFd < 0) {
        return false;
    }
    try {
        std::thread thread(MediaTimerThreadMain, &state);
        state.threadId = thread.get_id();
        thread.detach();
    } catch (...) {
        close(state.timerFd);
        state.timerFd = -1;
        return false;
    }
    state.started = true;
    return true;
}

}  // namespace

uint32_t MediaTimerSetEvent(uint32_t delayMs, uint32_t /*resolutionMs*/,
                            MediaTimerCallback callback, void* context, uint32_t flags) {
    if (callback == nullptr || delayMs == 0) {
        return 0;
    }
    MediaTimerState& state = MediaTimerGlobal();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!MediaTimerStart(state)) {
        return 0;
    }
    uint32_t id = state.nextId;
    // Skips 0 after the counter wraps, ids still in the table, and the id of a running one-shot
    // timer, which has left the table but may still be waited for.
    while (id == 0 || state.timers.count(id) != 0 || id == state.runningId) {
        ++id;
    }
    state.nextId = id + 1;
    MediaTimerEntry entry;
    // Widened before multiplying: in 32 bits the product would overflow from 4295 ms on.
    uint64_t delayNs = static_cast<uint64_t>(delayMs) * 1'000'000ull;
    entry.dueNs = MediaTimerNowNs() + delayNs;
    entry.periodNs = (flags & kMediaTimerPeriodic) != 0 ? delayNs : 0;
    entry.callback = callback;
    entry.context = context;
    state.timers[id] = entry;
    MediaTimerArm(state);
    return id;
}

bool MediaTimerKillEvent(uint32_t id) {
    MediaTimerState& state = MediaTimerGlobal();
    std::unique_lock<std::mutex> lock(state.mutex);
    bool found = id != 0 && state.timers.erase(id) != 0;
    // A one-shot callback that is running has left the table already: it is
    // waited for all the same, so that its context may be freed.
    if (id != 0 && std::this_thread::get_id() != state.threadId) {
        // The timer thread is excluded above because it would wait for its own callback to return,
        // and so forever.
        state.callbackEnded.wait(lock, [&] { return state.runningId != id; });
    }
    if (found) {
        MediaTimerArm(state);
    }
    return found;
}

uint32_t MediaTimerGetTime() {
    MediaTimerState& state = MediaTimerGlobal();
    // The hook is copied and called without the mutex, so it may itself use the timer functions.
    MediaTimerClockHook hook;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        hook = state.clockHook;
    }
    if (hook.now != nullptr) {
        return hook.now(hook.context);
    }
    return GetMillisecondCount();
}

bool MediaTimerBeginPeriod(uint32_t periodMs) {
    if (periodMs == 0) {
        return false;
    }
    MediaTimerState& state = MediaTimerGlobal();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.periodRequests;
    return true;
}

bool MediaTimerEndPeriod(uint32_t periodMs) {
    MediaTimerState& state = MediaTimerGlobal();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (periodMs == 0 || state.periodRequests == 0) {
        return false;
    }
    --state.periodRequests;
    return true;
}

uint32_t MediaTimerPeriodRequests() {
    MediaTimerState& state = MediaTimerGlobal();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.periodRequests;
}

MediaTimerClockHook SetMediaTimerClockHook(MediaTimerClockHook hook) {
    MediaTimerState& state = MediaTimerGlobal();
    std::lock_guard<std::mutex> lock(state.mutex);
    MediaTimerClockHook old = state.clockHook;
    state.clockHook = hook;
    return old;
}

}  // namespace Platform
