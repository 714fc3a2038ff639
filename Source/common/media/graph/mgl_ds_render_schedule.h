// Frame scheduling and quality control of the engine's video renderer: for
// each sample that arrives while the graph runs, whether to draw it now, wait
// until it is due or drop it; the quality messages sent upstream; the throttle
// asked for by a downstream quality message; and the playback statistics of
// IQualProp.
//
// The arithmetic is kept apart from the filter and takes every clock reading
// as an argument (reference-clock time, the multimedia millisecond count,
// stopwatch readings), so that it runs the same on a scripted clock. Times are
// reference times in 100-ns units; all divisions truncate toward zero.
#pragma once

#include <cstdint>

#include "common/media/graph/mgl_graph_interfaces.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

constexpr HRESULT VFW_E_START_TIME_AFTER_END = HRESULT(0x80040228u);

class QGX_EXPORT MGLDSRenderSchedule {
public:
    // Where quality messages go; returns the sink's answer (S_FALSE when
    // there is no sink).
    using QualitySender = HRESULT (*)(void* context, const Quality& quality);

    // What one decision reads.
    struct Inputs {
        REFERENCE_TIME clockNow = 0;  // the reference clock's time
        uint32_t millisecondNow = 0;  // the multimedia millisecond count
        REFERENCE_TIME streamStart = 0;
        bool discontinuity = false;  // the sample follows a gap
        QualitySender sendQuality = nullptr;
        void* sendContext = nullptr;
    };

    MGLDSRenderSchedule() { ResetStreamingTimes(); }

    // Decides on a sample with the given times: S_OK draw now, S_FALSE wait
    // until start (which may have been moved), E_FAIL drop it.
    HRESULT ShouldDrawSampleNow(const Inputs& in, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd);

    // Reads a sample's times and decides on it: S_OK (draw now) when the
    // times cannot be read or there is no clock, VFW_E_START_TIME_AFTER_END
    // when the sample ends before it starts, else ShouldDrawSampleNow with the
    // sample's discontinuity flag.
    HRESULT GetSampleTimes(IMediaSample* pSample, bool haveClock, Inputs in, REFERENCE_TIME* pStart,
                           REFERENCE_TIME* pEnd);

    // The quality message for a lateness and a stream time, as it is sent.
    Quality MakeQuality(int32_t late, REFERENCE_TIME real) const;

    // A downstream quality message: sets the throttle from its proportion.
    void Notify(const Quality& quality);

    // After waiting for render time (millisecond count and stream start).
    void OnWaitEnd(uint32_t millisecondNow, REFERENCE_TIME streamStart);
    // Before a frame is converted: records the pending measurements.
    void OnRenderStart() { RecordFrame(m_nPendingLateness, m_nPendingFrameTime); }
    // After a frame is converted, with the render stopwatch's milliseconds:
    // returns how many milliseconds to sleep (the throttle), 0 for none.
    uint32_t OnRenderEnd(double renderMilliseconds);
    // Records one drawn frame's lateness and frame time.
    void RecordFrame(int32_t lateness, int32_t frameTime);

    void CountDropped() { ++m_nFramesDropped; }
    void ResetStreamingTimes();

    // IQualProp values. streamingMilliseconds is the streaming stopwatch.
    int32_t FramesDropped() const { return m_nFramesDropped; }
    int32_t FramesDrawn() const { return m_nFramesDrawn; }
    int32_t AvgFrameRate(double streamingMilliseconds) const;
    int32_t Jitter(bool haveClock) const;
    int32_t AvgSyncOffset(bool haveClock) const;
    int32_t DevSyncOffset(bool haveClock) const;
    // Standard deviation of n values given their sum and sum of squares,
    // rounded; 0 without a clock or for n <= 1.
    static int32_t StandardDeviation(bool haveClock, int64_t n, int64_t sumOfSquares, int64_t sum);

    // The throttle for a proportion in thousandths (0 at 1000 or above).
    static int32_t ThrottleFor(int32_t proportion);

    // State, readable for tests and the filter.
    REFERENCE_TIME m_tRememberedStart = 0;
    REFERENCE_TIME m_tLastDraw = -1000;
    REFERENCE_TIME m_tClockOffset = 0;
    int32_t m_nEarliness = 0;
    int32_t m_nWaitAverage = 0;
    int32_t m_nFrameAverage = -1;
    int32_t m_nFrameDuration = 0;
    int32_t m_nNormalCount = 0;
    int32_t m_nRenderAverage = 0;
    int32_t m_nRenderLast = 0;
    int32_t m_nThrottle = 0;
    int32_t m_nFramesDropped = 0;
    int32_t m_nFramesDrawn = 0;
    int32_t m_nPendingLateness = 0;
    int32_t m_nPendingFrameTime = 0;
    // Sums in milliseconds. 64-bit, so that long playback does not wrap them.
    int64_t m_nLatenessSum = 0;
    int64_t m_nLatenessSquares = 0;
    int64_t m_nFrameTimeSum = 0;
    int64_t m_nFrameTimeSquares = 0;
};

}  // namespace MirelGL
