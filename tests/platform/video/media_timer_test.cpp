/*
 * Exercises the media timers: when one-shot and periodic timers fire, what killing them
 * guarantees, which arguments are refused, how period requests are counted and how the time can be
 * hooked. Most timing tests pass FireLog::Record as the callback and a FireLog on the test's stack
 * as its context. Callbacks run while the test thread waits, so the log guards its vectors with a
 * mutex and wakes WaitFor through a condition variable. A test first waits for the firings it
 * needs, then sleeps past further due times to show that nothing more arrives. The log must
 * outlive its timer, which holds a plain pointer to it.
 */
#include "platform/video/media_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/clock.h"

namespace {

using namespace Platform;
using Clock = std::chrono::steady_clock;

struct FireLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> times;
    std::vector<uint32_t> ids;

    static void Record(uint32_t id, void* context) {
        auto* log = static_cast<FireLog*>(context);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->times.push_back(Clock::now());
        log->ids.push_back(id);
        log->changed.notify_all();
    }
    // Returns as soon as the count is reached, so the generous limits in the tests cost time only
    // on failure. The predicate is checked before sleeping too, so firings recorded before the
    // call are not missed.
    bool WaitFor(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return times.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
};

// The cast drops the fraction: 39.9 ms counts as 39.
int64_t MillisecondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

TEST(MediaTimer, OneShotFiresOnceAfterItsDelay) {
    FireLog log;
    auto t0 = Clock::now();
    uint32_t id = MediaTimerSetEvent(40, 10, &FireLog::Record, &log, kMediaTimerOneShot);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(log.WaitFor(1, std::chrono::seconds(5)));
    // One millisecond below the delay of 40, because the difference is truncated.
    EXPECT_GE(MillisecondsBetween(t0, log.times[0]), 39);
    EXPECT_EQ(log.ids[0], id);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(log.Count(), 1u);
    // A fired one-shot timer is gone.
    EXPECT_FALSE(MediaTimerKillEvent(id));
}

TEST(MediaTimer, PeriodicFiresUntilKilled) {
    FireLog log;
    uint32_t id = MediaTimerSetEvent(10, 1, &FireLog::Record, &log, kMediaTimerPeriodic);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(log.WaitFor(4, std::chrono::seconds(5)));
    EXPECT_TRUE(MediaTimerKillEvent(id));
    // Counted after the kill has returned, so a firing that slipped in before it does not fail the
    // test. The sleep then spans about five periods of 10 ms.
    size_t after = log.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Count(), after);
    EXPECT_FALSE(MediaTimerKillEvent(id));
}

TEST(MediaTimer, KilledBeforeDueNeverFires) {
    FireLog log;
    uint32_t id = MediaTimerSetEvent(60, 10, &FireLog::Record, &log, kMediaTimerOneShot);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(MediaTimerKillEvent(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(log.Count(), 0u);
}

TEST(MediaTimer, EarlierTimerSetLaterFiresFirst) {
    FireLog log;
    // The timer due last is set first, so a service already waiting for 300 ms has to take up the
    // one due in 20 ms.
    uint32_t late = MediaTimerSetEvent(300, 10, &FireLog::Record, &log, kMediaTimerOneShot);
    uint32_t early = MediaTimerSetEvent(20, 10, &FireLog::Record, &log, kMediaTimerOneShot);
    ASSERT_TRUE(log.WaitFor(1, std::chrono::seconds(5)));
    EXPECT_EQ(log.ids[0], early);
    // True shows that the late timer was still pending; killing it also keeps it from writing to
    // the log after the test has ended.
    EXPECT_TRUE(MediaTimerKillEvent(late));
}

TEST(MediaTimer, KillWaitsForARunningCallback) {
    struct Slow {
        std::atomic<bool> entered{false};
        std::atomic<bool> done{false};
        static void Run(uint32_t, void* context) {
            auto* self = static_cast<Slow*>(context);
            self->entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            self->done = true;
        }
    } slow;
    uint32_t id = MediaTimerSetEvent(5, 1, &Slow::Run, &slow, kMediaTimerOneShot);
    ASSERT_NE(id, 0u);
    // The kill must come while the callback is inside its 60 ms sleep; killing earlier would only
    // cancel the timer and leave done false.
    while (!slow.entered) {
        std::this_thread::yield();
    }
    MediaTimerKillEvent(id);
    EXPECT_TRUE(slow.done);
}

TEST(MediaTimer, KillFromItsOwnCallbackDoesNotWait) {
    struct Self {
        uint32_t id = 0;
        FireLog log;
        static void Run(uint32_t id, void* context) {
            auto* self = static_cast<Self*>(context);
            // Uses the id passed in, as the callback may run before the test thread has stored the
            // result in self.id. A kill that waited here for the running callback would wait for
            // itself.
            MediaTimerKillEvent(id);
            FireLog::Record(id, &self->log);
        }
    } self;
    self.id = MediaTimerSetEvent(5, 1, &Self::Run, &self, kMediaTimerPeriodic);
    ASSERT_NE(self.id, 0u);
    ASSERT_TRUE(self.log.WaitFor(1, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(self.log.Count(), 1u);
}

TEST(MediaTimer, RefusedArguments) {
    FireLog log;
    EXPECT_EQ(MediaTimerSetEvent(10, 1, nullptr, &log, kMediaTimerOneShot), 0u);
    EXPECT_EQ(MediaTimerSetEvent(0, 1, &FireLog::Record, &log, kMediaTimerOneShot), 0u);
    EXPECT_FALSE(MediaTimerKillEvent(0));
    EXPECT_FALSE(MediaTimerKillEvent(0xFFFFFFF0u));
}

TEST(MediaTimer, PeriodRequestsAreCounted) {
    // Compared with a starting count, since requests may already be outstanding in the process.
    uint32_t before = MediaTimerPeriodRequests();
    EXPECT_TRUE(MediaTimerBeginPeriod(1));
    EXPECT_TRUE(MediaTimerBeginPeriod(1));
    EXPECT_EQ(MediaTimerPeriodRequests(), before + 2);
    EXPECT_FALSE(MediaTimerBeginPeriod(0));
    EXPECT_TRUE(MediaTimerEndPeriod(1));
    EXPECT_TRUE(MediaTimerEndPeriod(1));
    EXPECT_EQ(MediaTimerPeriodRequests(), before);
    // Only with no other request outstanding must one more end be refused.
    if (before == 0) {
        EXPECT_FALSE(MediaTimerEndPeriod(1));
    }
}

TEST(MediaTimer, TimeIsTheWrappingMillisecondCountUnlessHooked) {
    uint32_t a = GetMillisecondCount();
    uint32_t t = MediaTimerGetTime();
    uint32_t b = GetMillisecondCount();
    // Unsigned differences stay right across the wrap: with a = 0xFFFFFFFE, t = 0 and b = 1 they
    // are 2 and 3.
    EXPECT_LE(t - a, b - a);

    uint32_t scripted = 0xFFFFFFFEu;
    MediaTimerClockHook hook;
    hook.now = [](void* context) { return (*static_cast<uint32_t*>(context))++; };
    hook.context = &scripted;
    MediaTimerClockHook old = SetMediaTimerClockHook(hook);
    EXPECT_EQ(MediaTimerGetTime(), 0xFFFFFFFEu);
    EXPECT_EQ(MediaTimerGetTime(), 0xFFFFFFFFu);
    EXPECT_EQ(MediaTimerGetTime(), 0u);
    // The hook points at a local variable, so the old one has to be back before the test returns.
    SetMediaTimerClockHook(old);
}

}  // namespace
