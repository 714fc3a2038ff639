/*
 * Drives MGLDSRenderEndOfStream with a hand-set clock and a counting callback to see when the end
 * of a stream is delivered: at once if the end time is near or there is no clock, otherwise by a
 * timer. Each test sets up streaming, end time and the end-of-stream flag, calls Send, then reads
 * the count or waits for the callback. EndOfStreamRig is shared with the timer's thread, so it is
 * declared before the object under test and outlives it.
 */
#include "common/media/graph/mgl_ds_render_end_of_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace MirelGL;
using Clock = std::chrono::steady_clock;

// A scripted reference clock and the deliveries it sees.
struct EndOfStreamRig {
    std::recursive_mutex rendererLock;
    bool haveClock = true;
    REFERENCE_TIME clockNow = 0;
    // Separate from rendererLock, so deliveries can be counted whether or not the test holds the
    // renderer's lock.
    std::mutex mutex;
    std::condition_variable delivered;
    int deliveries = 0;
    Clock::time_point deliveredAt;

    static bool Read(void* context, REFERENCE_TIME* pNow) {
        auto* rig = static_cast<EndOfStreamRig*>(context);
        *pNow = rig->clockNow;
        return rig->haveClock;
    }
    static void Deliver(void* context) {
        auto* rig = static_cast<EndOfStreamRig*>(context);
        std::lock_guard<std::mutex> lock(rig->mutex);
        ++rig->deliveries;
        rig->deliveredAt = Clock::now();
        rig->delivered.notify_all();
    }
    int Deliveries() {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries;
    }
    // The predicate checks the count, so a delivery made before the wait began also ends it.
    bool WaitDelivered(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return delivered.wait_for(lock, limit, [&] { return deliveries > 0; });
    }
};

TEST(MGLDSRenderEndOfStream, NearEndsAtOnceFarEndsByTimer) {
    // 30 ms ahead of the clock: at once.
    {
        EndOfStreamRig rig;
        MGLDSRenderEndOfStream eos(rig.rendererLock, &EndOfStreamRig::Read,
                                   &EndOfStreamRig::Deliver, &rig);
        eos.SetStreaming(true);
        eos.SetStreamStart(1000000);
        rig.clockNow = 5000000;
        // The end in stream time is 4300000. Adding the stream start of 1000000 gives 5300000,
        // which is 300000 units of 100 ns, or 30 ms, after the clock.
        eos.SetEndTime(5000000 - 1000000 + 300000);
        eos.SetEndOfStream();
        eos.Send();
        EXPECT_EQ(rig.Deliveries(), 1);
        EXPECT_TRUE(eos.IsDelivered());
        eos.Send();  // delivered once only
        EXPECT_EQ(rig.Deliveries(), 1);
    }
    // 200 ms ahead: by a timer about 200 ms later.
    {
        EndOfStreamRig rig;
        MGLDSRenderEndOfStream eos(rig.rendererLock, &EndOfStreamRig::Read,
                                   &EndOfStreamRig::Deliver, &rig);
        eos.SetStreaming(true);
        rig.clockNow = 0;
        eos.SetEndTime(2000000);
        eos.SetEndOfStream();
        auto t0 = Clock::now();
        eos.Send();
        EXPECT_EQ(rig.Deliveries(), 0);
        EXPECT_NE(eos.TimerId(), 0u);
        {
            // The timer's thread may read clockNow, so the clock is moved under the renderer lock.
            std::lock_guard<std::recursive_mutex> lock(rig.rendererLock);
            rig.clockNow = 2000000;  // the clock has reached the end when the timer fires
        }
        ASSERT_TRUE(rig.WaitDelivered(std::chrono::seconds(5)));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(rig.deliveredAt - t0);
        // One millisecond of slack covers the truncation to whole milliseconds. Lateness is
        // limited only by the 5 second wait.
        EXPECT_GE(waited.count(), 199);
        EXPECT_EQ(eos.TimerId(), 0u);
    }
}

TEST(MGLDSRenderEndOfStream, WithoutClockOrStreaming) {
    EndOfStreamRig rig;
    rig.haveClock = false;
    MGLDSRenderEndOfStream eos(rig.rendererLock, &EndOfStreamRig::Read, &EndOfStreamRig::Deliver,
                               &rig);
    eos.SetEndTime(100000000);
    eos.Send();  // the end was not signalled
    EXPECT_EQ(rig.Deliveries(), 0);
    eos.SetEndOfStream();
    eos.Send();  // not streaming: nothing
    EXPECT_EQ(rig.Deliveries(), 0);
    EXPECT_FALSE(eos.IsDelivered());
    eos.SetStreaming(true);
    eos.Send();  // no clock: at once, however far the end
    EXPECT_EQ(rig.Deliveries(), 1);
}

TEST(MGLDSRenderEndOfStream, CancelKillsThePendingTimer) {
    EndOfStreamRig rig;
    MGLDSRenderEndOfStream eos(rig.rendererLock, &EndOfStreamRig::Read, &EndOfStreamRig::Deliver,
                               &rig);
    eos.SetStreaming(true);
    eos.SetEndTime(1000000);  // 100 ms
    eos.SetEndOfStream();
    eos.Send();
    ASSERT_NE(eos.TimerId(), 0u);
    {
        // With the renderer lock held, as the filter's disconnection does.
        std::lock_guard<std::recursive_mutex> lock(rig.rendererLock);
        eos.Cancel();
    }
    // Cancel also forgets that the end was signalled, so another Send would need SetEndOfStream
    // again.
    EXPECT_FALSE(eos.IsEndOfStream());
    EXPECT_EQ(eos.TimerId(), 0u);
    // Twice the timer's 100 ms, so a timer that survived Cancel would have delivered by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rig.Deliveries(), 0);
}

TEST(MGLDSRenderEndOfStream, CancelWhileTheTimerWaitsForTheLock) {
    EndOfStreamRig rig;
    MGLDSRenderEndOfStream eos(rig.rendererLock, &EndOfStreamRig::Read, &EndOfStreamRig::Deliver,
                               &rig);
    eos.SetStreaming(true);
    eos.SetEndTime(600000);  // 60 ms
    eos.SetEndOfStream();
    eos.Send();
    ASSERT_NE(eos.TimerId(), 0u);
    // Taken well before the 60 ms are over. Being declared after eos, the lock is released before
    // eos is destroyed.
    std::lock_guard<std::recursive_mutex> lock(rig.rendererLock);
    // The timer fires while the lock is held here, then Cancel must not
    // wait for it forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    eos.Cancel();
    EXPECT_EQ(rig.Deliveries(), 0);
}

}  // namespace
