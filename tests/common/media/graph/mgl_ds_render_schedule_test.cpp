/*
 * Checks when a frame is drawn, awaited or dropped, and what the schedule remembers afterwards, by
 * feeding a clock reading in by hand instead of running a graph. Times are in units of 100 ns, so
 * 10000 is one millisecond. A decision takes the sample times plus an Inputs value, may shift
 * those times, and updates running averages and pending figures in public fields, which the tests
 * set and read directly. Later tests take the statistics apart: recorded lateness and frame times
 * feed the averages and deviations, and reported proportions set the throttle. State carries over
 * from call to call, so the order of calls within a test matters.
 */
#include "common/media/graph/mgl_ds_render_schedule.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/media/graph/mgl_graph_base.h"
#include "common/media/graph/mgl_graph_com.h"

namespace {

using namespace MirelGL;

// A quality sink that keeps every message and answers as told.
struct QualityLog {
    // Send is static so that its address fits a plain function pointer; the log itself travels
    // through the void pointer. The Inputs value keeps only that pointer, so the log must outlive
    // the decision made with it.
    std::vector<Quality> messages;
    HRESULT answer = S_FALSE;
    static HRESULT Send(void* context, const Quality& q) {
        auto* log = static_cast<QualityLog*>(context);
        log->messages.push_back(q);
        return log->answer;
    }
};

// Zero for the stream start and the millisecond clock lets clockNow be read directly as stream
// time. Without a log the sendQuality and sendContext members keep their defaults.
MGLDSRenderSchedule::Inputs At(REFERENCE_TIME clockNow, QualityLog* log = nullptr) {
    MGLDSRenderSchedule::Inputs in;
    in.clockNow = clockNow;
    in.millisecondNow = 0;
    in.streamStart = 0;
    if (log != nullptr) {
        in.sendQuality = &QualityLog::Send;
        in.sendContext = log;
    }
    return in;
}

TEST(MGLDSRenderSchedule, DisplayBiasOnlyFromEightMilliseconds) {
    // The shift is 80000 (8 ms) and applies to start and end together, so the duration stays
    // 333333. A start of 80000 becomes 0, while 79999, one unit short of the limit, is left as it
    // is; a smaller start would turn negative if shifted.
    struct Case {
        REFERENCE_TIME start, end, clock, wantStart, wantEnd;
    } cases[] = {
        {50000, 383333, 50000, 50000, 383333},
        {80000, 413333, 80000, 0, 333333},
        {79999, 413332, 79999, 79999, 413332},
    };
    for (const Case& c : cases) {
        MGLDSRenderSchedule s;
        REFERENCE_TIME start = c.start, end = c.end;
        EXPECT_EQ(s.ShouldDrawSampleNow(At(c.clock), &start, &end), S_OK) << c.start;
        EXPECT_EQ(start, c.wantStart);
        EXPECT_EQ(end, c.wantEnd);
        // The schedule must remember the shifted start, since later lateness is measured against
        // it.
        EXPECT_EQ(s.m_tRememberedStart, c.wantStart);
    }
}

TEST(MGLDSRenderSchedule, ClockOffsetTakesTheMillisecondProductAsUnsigned32Bits) {
    // 0x80000000 ms would be far past 2^32 / 10000: the product wraps, as the
    // multimedia clock's arithmetic does 49.7 days into a session.
    struct Case {
        // 429497 x 10000 is 4294970000, which is 2704 past 2^32, so only 2704 is taken from the
        // clock. For 0xFFFFFFFF the product wraps to 4294957296. Widening to 64 bits before
        // multiplying would break both rows.
        uint32_t ms;
        REFERENCE_TIME clock, want;
    } cases[] = {
        {1000, 20000000, 20000000 - 10000000},
        {429497, 5000000000, 5000000000 - REFERENCE_TIME(uint32_t(429497u * 10000u))},
        {0xFFFFFFFFu, 0, -REFERENCE_TIME(uint32_t(0xFFFFFFFFu * 10000u))},
    };
    for (const Case& c : cases) {
        MGLDSRenderSchedule s;
        auto in = At(c.clock);
        in.millisecondNow = c.ms;
        REFERENCE_TIME start = 0, end = 333333;
        // The offset is stored as a side effect of the decision, so the result of the call is of
        // no interest here.
        s.ShouldDrawSampleNow(in, &start, &end);
        EXPECT_EQ(s.m_tClockOffset, c.want) << c.ms;
    }
}

// One sample of a sequence and what the schedule must look like after it.
struct Step {
    // The clock is stream time at the moment of the decision. It is compared with the shifted
    // start, not with the one given here: a frame starting at 333333 is exactly due at 253333.
    REFERENCE_TIME start, end, clock;
    int32_t renderAverage;  // set before the decision
    bool discontinuity;
    HRESULT sinkAnswer;
    HRESULT want;
    REFERENCE_TIME wantStart;
    // Expected fields after the decision, not changes made by it; a dropped frame therefore
    // repeats the values of the step before, except for the normal count.
    int32_t wantEarliness, wantWaitAverage, wantFrameAverage, wantFrameDuration, wantNormalCount;
    REFERENCE_TIME wantLastDraw;
    int32_t wantPendingLateness, wantPendingFrameTime;
};

void RunSequence(const char* name, const std::vector<Step>& steps) {
    // One schedule serves all steps, because each expectation builds on the averages and the last
    // draw time left by the step before.
    MGLDSRenderSchedule s;
    QualityLog log;
    int i = 0;
    for (const Step& st : steps) {
        // No rendering takes place here, so the render average is put in by hand. The drop needs
        // it: with 1000000, or 100 ms, the renderer counts as slow.
        s.m_nRenderAverage = st.renderAverage;
        log.answer = st.sinkAnswer;
        auto in = At(st.clock, &log);
        in.discontinuity = st.discontinuity;
        REFERENCE_TIME start = st.start, end = st.end;
        SCOPED_TRACE(testing::Message() << name << " step " << i++);
        EXPECT_EQ(s.ShouldDrawSampleNow(in, &start, &end), st.want);
        EXPECT_EQ(start, st.wantStart);
        EXPECT_EQ(s.m_nEarliness, st.wantEarliness);
        // The early frame is due at 920000 with the clock at 0, and a quarter of that, 230000,
        // enters the wait average. Frames drawn at once leave it at 0.
        EXPECT_EQ(s.m_nWaitAverage, st.wantWaitAverage);
        // The new average is a quarter of the latest frame time plus three quarters of the old
        // average, cut to a whole number. In the steady run (1000 + 3 x 333333) / 4 gives 250249,
        // then (253333 + 3 x 250249) / 4 gives 251020. A new frame duration restarts the average
        // from that duration: (340000 + 3 x 400000) / 4 is 385000.
        EXPECT_EQ(s.m_nFrameAverage, st.wantFrameAverage);
        // 340000 differs from 333333 by 6667, less than 1/32 of it (10416), so the old duration
        // stays. 400000 differs by 66667 and replaces it.
        EXPECT_EQ(s.m_nFrameDuration, st.wantFrameDuration);
        EXPECT_EQ(s.m_nNormalCount, st.wantNormalCount);
        // For a frame that has to wait this is the time it is due, 920000, not the clock at the
        // decision. A dropped frame leaves it alone, so the next frame time spans the gap: 5400000
        // - 5000000 = 400000.
        EXPECT_EQ(s.m_tLastDraw, st.wantLastDraw);
        // Lateness is the clock minus the shifted start: 5400000 - 586666 = 4813334 after the
        // drop.
        EXPECT_EQ(s.m_nPendingLateness, st.wantPendingLateness);
        // The first frame of a sequence has no real predecessor and measures from -1000, hence
        // 1000 for a draw at 0 and 5001000 for one at 5000000.
        EXPECT_EQ(s.m_nPendingFrameTime, st.wantPendingFrameTime);
    }
}

// The sink answers S_FALSE throughout, meaning that the supplier did not deal with the quality
// message, so the schedule has to act by itself. The normal count tells the modes apart: 1 after a
// normal wait, 0 after a draw at once and -1 after a drop.
TEST(MGLDSRenderSchedule, SequencesOfDecisions) {
    // Frames of 1/30 s arriving exactly when due: each drawn at once.
    RunSequence("steady",
                {
                    {0, 333333, 0, 0, false, S_FALSE, S_OK, 0, 0, 0, 250249, 333333, 0, 0, 0, 1000},
                    {333333, 666666, 253333, 0, false, S_FALSE, S_OK, 253333, 0, 0, 251020, 333333,
                     0, 253333, 0, 253333},
                });
    // A frame 92 ms early waits (normal mode), moved by no earliness yet.
    RunSequence("early", {
                             {1000000, 1333333, 0, 0, false, S_FALSE, S_FALSE, 920000, 0, 230000,
                              333333, 333333, 1, 920000, 0, 921000},
                         });
    // A late frame is drawn at once; the next one, late with a slow renderer
    // and a supplier that does not handle quality, is dropped; after the drop
    // the next frame is drawn at once.
    RunSequence("late, drop, after the drop",
                {
                    {0, 333333, 5000000, 0, false, S_FALSE, S_OK, 0, 0, 0, 1500249, 333333, 0,
                     5000000, 5000000, 5001000},
                    {333333, 666666, 5333333, 1000000, false, S_FALSE, E_FAIL, 253333, 0, 0,
                     1500249, 333333, -1, 5000000, 5000000, 5001000},
                    {666666, 999999, 5400000, 0, true, S_FALSE, S_OK, 586666, 0, 0, 1225186, 333333,
                     0, 5400000, 4813334, 400000},
                });
    // A duration within 1/32 of the last keeps the frame rate; 25 frames a
    // second after 30 changes it.
    RunSequence("rate change",
                {
                    {0, 333333, 0, 0, false, S_FALSE, S_OK, 0, 0, 0, 250249, 333333, 0, 0, 0, 1000},
                    {333333, 673333, 253333, 0, false, S_FALSE, S_OK, 253333, 0, 0, 251020, 333333,
                     0, 253333, 0, 253333},
                    {673333, 1073333, 593333, 0, false, S_FALSE, S_OK, 593333, 0, 0, 385000, 400000,
                     0, 593333, 0, 340000},
                });
}

TEST(MGLDSRenderSchedule, QualityMessages) {
    struct Case {
        // The averages are set directly, so each row tests one branch of the calculation without a
        // history of frames.
        int32_t frameAverage, renderAverage, waitAverage, late;
        // The proportion is in thousandths and falls by one for each millisecond late: 100 ms
        // gives 900, and 508 ms would give 492 but is held at 500. When early, the frame average
        // is divided by itself plus 20000 minus the wait average. That is a whole-number division,
        // so the result moves in steps of 1000 and stops at 2000.
        int32_t wantType, wantProportion;
        // Half the render average is added to the lateness: 5080000 + 200000 / 2 = 5180000.
        REFERENCE_TIME wantLate;
    } cases[] = {
        {-1, 0, 0, 5000000, 0, 1000, 5000000},          // no frame average yet
        {333333, 200000, 0, 5080000, 1, 500, 5180000},  // very late, flood
        {333333, 0, 0, 1000000, 0, 900, 1000000},       // 100 ms late
        {333333, 0, 100000, -50000, 0, 1000, -50000},   // 333333 / 253333 = 1
        {333333, 0, 200000, -50000, 0, 2000, -50000},   // 333333 / 153333 = 2
        {333333, 0, 333333, -50000, 0, 2000, -50000},   // waiting a whole frame
        {333333, 0, 400000, -50000, 0, 2000, -50000},   // divisor below zero
        {333333, 0, 313333, -50000, 0, 2000, -50000},   // 333333 / 40000 = 8, capped
        {333333, 0, 353333, -50000, 0, 2000, -50000},   // divisor exactly zero
        {333333, 0, 100000, -10000, 0, 1000, -10000},   // only slightly early
    };
    for (const Case& c : cases) {
        MGLDSRenderSchedule s;
        s.m_nFrameAverage = c.frameAverage;
        s.m_nRenderAverage = c.renderAverage;
        s.m_nWaitAverage = c.waitAverage;
        Quality q = s.MakeQuality(c.late, 777);
        EXPECT_EQ(q.Type, c.wantType) << c.waitAverage << " " << c.late;
        EXPECT_EQ(q.Proportion, c.wantProportion) << c.waitAverage << " " << c.late;
        EXPECT_EQ(q.Late, c.wantLate);
        EXPECT_EQ(q.TimeStamp, 777);
    }
}

TEST(MGLDSRenderSchedule, ThrottleFromProportion) {
    MGLDSRenderSchedule s;
    Quality q{};
    q.Proportion = 500;
    s.Notify(q);
    // 667 is the proportion plus 167, giving 583028 - 330000 = 253028, and OnRenderEnd returns
    // that as 25 whole milliseconds.
    EXPECT_EQ(s.m_nThrottle, 388880000 / 667 - 330000);
    EXPECT_EQ(s.OnRenderEnd(1.0), 25u);
    // At 1000 the formula itself would still give 3230, so the zero comes from a cut-off at full
    // rate and not from the arithmetic.
    for (int32_t p : {1000, 1500}) {
        q.Proportion = p;
        s.Notify(q);
        EXPECT_EQ(s.m_nThrottle, 0);
        EXPECT_EQ(s.OnRenderEnd(1.0), 0u);
    }
    // Nonsense proportions at or below -167 do not divide by zero.
    EXPECT_EQ(MGLDSRenderSchedule::ThrottleFor(-167), 388880000 / 167 - 330000);
    EXPECT_EQ(MGLDSRenderSchedule::ThrottleFor(INT32_MIN), 388880000 / 167 - 330000);
}

TEST(MGLDSRenderSchedule, RecordedLateness) {
    MGLDSRenderSchedule one;
    one.m_nFramesDrawn = 1;
    // With fewer than two frames drawn beforehand the lateness is kept out of the sums, but the
    // frame is still counted.
    one.RecordFrame(15000000, 333333);
    EXPECT_EQ(one.m_nLatenessSum, 0);
    EXPECT_EQ(one.m_nFramesDrawn, 2);
    one.RecordFrame(15000000, 333333);  // now two drawn before: 1 s
    EXPECT_EQ(one.m_nLatenessSum, 1000);

    MGLDSRenderSchedule five;
    five.m_nFramesDrawn = 5;
    five.RecordFrame(15000000, 333333);
    // Lateness is limited to one second either way, so +1500 ms and -1500 ms cancel in the sum and
    // add 1000 x 1000 each to the squares.
    five.RecordFrame(-15000000, -20000);
    EXPECT_EQ(five.m_nLatenessSum, 0);
    EXPECT_EQ(five.m_nLatenessSquares, 2000000);
    EXPECT_EQ(five.m_nFrameTimeSum, 33 + 1000);  // a negative frame time counts as 1 s
    EXPECT_EQ(five.m_nFramesDrawn, 7);
}

TEST(MGLDSRenderSchedule, SumsDoNotWrapOnLongPlayback) {
    MGLDSRenderSchedule s;
    for (int i = 0; i < 5000; ++i) {
        s.RecordFrame(20000000, 20000000);
    }
    // 4,998 frames a full second late: squares past 2^31.
    EXPECT_EQ(s.m_nLatenessSquares, 4998ll * 1000000);
    // Two frames recorded as 0 among 4,999: a deviation of 14 ms.
    EXPECT_EQ(s.DevSyncOffset(true), 14);
    // The frames drawn less one is the divisor, giving 999. The deviation above uses the same 4999
    // values: the variance is about 200, whose root is 14.1. It also squares the sum of 4998000,
    // which needs 64 bits as well.
    EXPECT_EQ(s.AvgSyncOffset(true), 4998000 / 4999);
}

TEST(MGLDSRenderSchedule, QualPropValues) {
    MGLDSRenderSchedule s;
    s.m_nFramesDrawn = 300;
    // The rate is in hundredths of a frame per second: 300 frames in 10000 ms are 30.00. For 30000
    // frames, 100000 times the count is 3000000000, too large for a signed 32-bit product. A
    // playing time of zero must give 0, not a division by it.
    EXPECT_EQ(s.AvgFrameRate(10000.0), 3000);
    s.m_nFramesDrawn = 30000;
    EXPECT_EQ(s.AvgFrameRate(1000000.0), 3000);
    EXPECT_EQ(s.AvgFrameRate(0.0), 0);

    // Frame times 30, 40, 50 ms over frames drawn - 2 = 4 values; without a
    // clock 0.
    MGLDSRenderSchedule j;
    j.m_nFramesDrawn = 3;
    for (int32_t f : {300000, 400000, 500000}) {
        j.RecordFrame(0, f);
    }
    // The sum is 120 and the squares add up to 5000, so (5000 - 120 x 120 / 4) / 3 is 466.7, whose
    // root 21.6 rounds to 22.
    EXPECT_EQ(j.Jitter(true), 22);
    EXPECT_EQ(j.Jitter(false), 0);
    // The divisor is the number of values less one, so a single value has to be answered with 0
    // before dividing.
    EXPECT_EQ(MGLDSRenderSchedule::StandardDeviation(true, 1, 100, 10), 0);
    EXPECT_EQ(MGLDSRenderSchedule::StandardDeviation(true, 2, 2 * 2 + 4 * 4, 6), 1);
}

TEST(MGLDSRenderSchedule, WaitEndMeasuresAgainstTheRememberedStart) {
    MGLDSRenderSchedule s;
    // The first wait has nothing to be measured against, so its own time, 100 ms, becomes the
    // remembered start and both pending figures stay 0.
    s.OnWaitEnd(100, 0);
    EXPECT_EQ(s.m_nPendingLateness, 0);
    EXPECT_EQ(s.m_nPendingFrameTime, 0);
    EXPECT_EQ(s.m_tRememberedStart, 1000000);
    s.m_tClockOffset = 500000;
    s.OnWaitEnd(110, 200000);
    // 500000 + 1100000 - 200000 - 1000000, and 1100000 - 1000000
    EXPECT_EQ(s.m_nPendingLateness, 400000);
    EXPECT_EQ(s.m_nPendingFrameTime, 100000);
    s.OnRenderStart();
    EXPECT_EQ(s.m_nFramesDrawn, 1);
}

TEST(MGLDSRenderSchedule, RenderAverageFollowsShortRenders) {
    MGLDSRenderSchedule s;
    s.OnRenderEnd(2.0);  // 20000: no average yet, last = 20000
    EXPECT_EQ(s.m_nRenderAverage, 0);
    EXPECT_EQ(s.m_nRenderLast, 20000);
    s.OnRenderEnd(3.0);  // 30000 < 2 x 20000
    // A render time enters the average only when it is below twice the last one, again with weight
    // one quarter: 30000 / 4 = 7500. A single slow render thus cannot spoil the average, but it
    // does become the new last value.
    EXPECT_EQ(s.m_nRenderAverage, 7500);
    s.OnRenderEnd(10.0);  // 100000: not below twice either
    EXPECT_EQ(s.m_nRenderAverage, 7500);
    EXPECT_EQ(s.m_nRenderLast, 100000);
}

TEST(MGLDSRenderSchedule, SampleTimes) {
    uint8_t bytes[16] = {};
    // The third and fourth rows have the same times and differ only in the clock, which shows that
    // waiting depends on having one.
    struct Case {
        bool timed;
        REFERENCE_TIME start, end;
        bool haveClock;
        REFERENCE_TIME clock;
        HRESULT want;
    } cases[] = {
        {false, 0, 0, true, 0, S_OK},                                 // no times: at once
        {true, 400000, 300000, true, 0, VFW_E_START_TIME_AFTER_END},  // ends before it starts
        {true, 10000000, 10333333, false, 0, S_OK},                   // no clock: at once
        {true, 10000000, 10333333, true, 0, S_FALSE},                 // a second early: wait
    };
    for (const Case& c : cases) {
        MGLMediaSample sample(nullptr, bytes, sizeof bytes);
        if (c.timed) {
            REFERENCE_TIME a = c.start, b = c.end;
            sample.SetTime(&a, &b);
        }
        MGLDSRenderSchedule s;
        REFERENCE_TIME start = -1, end = -1;
        EXPECT_EQ(s.GetSampleTimes(&sample, c.haveClock, At(c.clock), &start, &end), c.want)
            << c.start;
    }
}

TEST(MGLDSRenderSchedule, WithoutClockEverySampleIsDrawnAtOnceAndJitterIsZero) {
    uint8_t bytes[16] = {};
    MGLDSRenderSchedule s;
    for (int i = 0; i < 10; ++i) {
        MGLMediaSample sample(nullptr, bytes, sizeof bytes);
        // Starts lie ten seconds or more ahead of the clock reading of 0, so with a clock these
        // samples would have to wait.
        REFERENCE_TIME a = 100000000 + i * 333333, b = a + 333333;
        sample.SetTime(&a, &b);
        REFERENCE_TIME start, end;
        EXPECT_EQ(s.GetSampleTimes(&sample, false, At(0), &start, &end), S_OK);
        s.OnRenderStart();
        // The frame times differ widely, so a zero jitter can only come from the missing clock and
        // not from even frames.
        s.RecordFrame(0, i * 7777777);
    }
    EXPECT_EQ(s.Jitter(false), 0);
    EXPECT_EQ(s.AvgSyncOffset(false), 0);
    EXPECT_EQ(s.DevSyncOffset(false), 0);
}

}  // namespace
