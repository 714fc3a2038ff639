/*
 * Each sample's decision turns its times and the clock readings into draw, wait or drop, and
 * leaves pending measurements behind for the statistics. GetSampleTimes feeds ShouldDrawSampleNow;
 * after a wait, OnWaitEnd replaces the pending values; OnRenderStart hands them to RecordFrame,
 * and OnRenderEnd folds the conversion time into the render average. That average feeds back into
 * the next drop test and quality message. The calls must follow this order for each frame, and
 * since no lock is taken here, callers have to serialise them.
 */
#include "common/media/graph/mgl_ds_render_schedule.h"

#include <cmath>

#include "common/media/graph/mgl_graph_com.h"

namespace MirelGL {

namespace {

constexpr REFERENCE_TIME kScheduleDisplayBias = 80000;        // 8 ms
// Below the int32_t maximum, so values clamped to it can be narrowed without loss.
constexpr REFERENCE_TIME kScheduleLatenessLimit = 500000000;  // 50 s
constexpr REFERENCE_TIME kScheduleMaxFrameTime = 10000000;    // 1 s
constexpr int64_t kScheduleWaitThreshold = 80000;             // 8 ms
constexpr int64_t kScheduleShortWait = 20000;                 // 2 ms
constexpr int64_t kScheduleTooEarly = -9000000;               // 0.9 s

int64_t ScheduleClamp(int64_t value, int64_t limit) {
    return value > limit ? limit : (value < -limit ? -limit : value);
}

}  // namespace

void MGLDSRenderSchedule::ResetStreamingTimes() {
    m_tRememberedStart = 0;
    m_tLastDraw = -1000;
    m_nEarliness = 0;
    m_nWaitAverage = 0;
    // -1 marks an unknown frame rate; MakeQuality then keeps the proportion at 1000.
    m_nFrameAverage = -1;
    m_nFrameDuration = 0;
    m_nNormalCount = 0;
    m_nRenderAverage = 0;
    m_nRenderLast = 0;
    m_nThrottle = 0;
    m_nFramesDropped = 0;
    m_nFramesDrawn = 0;
    m_nPendingLateness = 0;
    m_nPendingFrameTime = 0;
    m_nLatenessSum = 0;
    m_nLatenessSquares = 0;
    m_nFrameTimeSum = 0;
    m_nFrameTimeSquares = 0;
}

Quality MGLDSRenderSchedule::MakeQuality(int32_t late, REFERENCE_TIME real) const {
    Quality q{};
    // Type 1 (flood) means that converting a frame takes at least half the frame interval;
    // otherwise 0 (famine).
    q.Type = (m_nFrameAverage >= 0 && 2 * int64_t(m_nRenderAverage) >= m_nFrameAverage) ? 1 : 0;
    int64_t proportion = 1000;
    if (m_nFrameAverage >= 0) {
        if (late <= 0 && m_nWaitAverage > kScheduleShortWait && late < -kScheduleShortWait) {
            // The 2000 case is taken first: it also covers every divisor of
            // zero or below.
            if (m_nWaitAverage >= m_nFrameAverage) {
                proportion = 2000;
            } else {
                // The wait average is above 2 ms and below the frame average here, so the divisor
                // is positive and the ratio at least 1. With a 40 ms frame average, a 20 ms wait
                // gives 400000 / 220000 = 1, so 1000; a 30 ms wait gives 3, capped to 2000.
                int64_t ratio = int64_t(m_nFrameAverage) /
                                (int64_t(m_nFrameAverage) - m_nWaitAverage + kScheduleShortWait);
                proportion = 1000 * ratio;
                if (proportion > 2000) {
                    proportion = 2000;
                }
            }
        } else if (late > 0) {
            // One thousandth less per millisecond late: 200 ms late asks for 800, and from 500 ms
            // on the floor of 500 holds.
            proportion = 1000 - int64_t(late) / 10000;
            if (proportion < 500) {
                proportion = 500;
            }
        }
    }
    q.Proportion = static_cast<LONG>(proportion);
    q.Late = int64_t(late) + m_nRenderAverage / 2;
    q.TimeStamp = real;
    return q;
}

HRESULT MGLDSRenderSchedule::ShouldDrawSampleNow(const Inputs& in, REFERENCE_TIME* pStart,
                                                 REFERENCE_TIME* pEnd) {
    REFERENCE_TIME start = *pStart;
    REFERENCE_TIME end = *pEnd;
    // 1. Frames are shown a little before they are due.
    if (start >= kScheduleDisplayBias) {
        start -= kScheduleDisplayBias;
        end -= kScheduleDisplayBias;
    }
    m_tRememberedStart = start;
    // 2. Where the clock is.
    REFERENCE_TIME now = in.clockNow;
    // The product wraps at 32 bits. OnWaitEnd adds a count wrapped the same way and narrows the
    // difference to 32 bits, which removes the wraps.
    m_tClockOffset = now - REFERENCE_TIME(uint32_t(in.millisecondNow * 10000u));
    REFERENCE_TIME real = now - in.streamStart;
    int32_t late = static_cast<int32_t>(ScheduleClamp(real - start, kScheduleLatenessLimit));
    // 3. Tell the supplier.
    bool supplierHandles = false;
    // Sent before the averages change, so the message describes the state up to the previous
    // sample. An S_OK answer loosens the drop test below.
    if (in.sendQuality != nullptr) {
        supplierHandles = in.sendQuality(in.sendContext, MakeQuality(late, real)) == S_OK;
    }
    // 4. A new frame rate.
    int32_t duration = static_cast<int32_t>(end - start);
    // Changes within 1/32 are ignored: at 40 ms, a duration up to 41.25 ms keeps the running
    // average.
    int64_t tolerance = m_nFrameDuration / 32;
    if (duration > m_nFrameDuration + tolerance || duration < m_nFrameDuration - tolerance) {
        m_nFrameAverage = duration;
        m_nFrameDuration = duration;
    }
    // 5, 6. Earliness.
    bool justDropped = (supplierHandles && in.discontinuity) || m_nNormalCount == -1;
    // Earliness is zero or negative. While samples come earlier than it, it shrinks by an eighth
    // per sample (-80000 becomes -70000), so frames drawn early drift back to their due time
    // instead of jumping.
    if (late > 0) {
        m_nEarliness = 0;
    } else if (late >= m_nEarliness || justDropped) {
        m_nEarliness = late;
    } else {
        m_nEarliness = m_nEarliness - m_nEarliness / 8;
    }
    // 7. Averages.
    int32_t newWaitAverage =
        static_cast<int32_t>(((late < 0 ? -int64_t(late) : 0) + 3 * int64_t(m_nWaitAverage)) / 4);
    REFERENCE_TIME sinceDraw = real - m_tLastDraw;
    int32_t frameTime =
        static_cast<int32_t>(sinceDraw > kScheduleMaxFrameTime ? kScheduleMaxFrameTime : sinceDraw);
    // 8. Draw or drop.
    bool draw =
        3 * int64_t(m_nRenderAverage) <= m_nFrameAverage ||
        (supplierHandles ? int64_t(late) <= 4 * int64_t(duration) : 2 * int64_t(late) < duration) ||
        m_nWaitAverage > kScheduleWaitThreshold || sinceDraw > kScheduleMaxFrameTime;
    // For 40 ms frames on a slow renderer, a sample passes when less than 20 ms late, or up to 160
    // ms if the supplier handles quality. The one-second test keeps some frames coming however
    // late they are. A drop leaves the last draw time alone, so that test eventually passes, and
    // the count of -1 marks the next sample as following a drop.
    if (!draw) {
        m_nWaitAverage = newWaitAverage;
        m_nNormalCount = -1;
        *pStart = start;
        *pEnd = end;
        return E_FAIL;
    }
    // 9. At once?
    bool atOnce = justDropped ||
                  (m_nFrameAverage > int64_t(duration) + duration / 16 &&
                   int64_t(late) > -10 * int64_t(duration)) ||
                  (int64_t(late) + duration > 0 && m_nWaitAverage <= kScheduleShortWait);
    // Overrides all the reasons above: a sample due more than 0.9 s ahead waits even after a drop.
    if (late < kScheduleTooEarly) {
        atOnce = false;
    }
    if (atOnce) {
        // 10.
        m_nWaitAverage = static_cast<int32_t>(3 * int64_t(m_nWaitAverage) / 4);
        // Averages the measured interval: 80 ms after a 40 ms average gives 50 ms. While this
        // stays over 1/16 above the nominal duration, later samples keep being drawn at once to
        // catch up.
        m_nFrameAverage =
            static_cast<int32_t>((int64_t(frameTime) + 3 * int64_t(m_nFrameAverage)) / 4);
        m_tLastDraw = real;
        m_nNormalCount = 0;
        m_nPendingLateness = late;
        m_nPendingFrameTime = frameTime;
        if (late < m_nEarliness) {
            m_nEarliness = late;
        }
        *pStart = start;
        *pEnd = end;
        return S_OK;
    }
    // 11. Normal mode.
    m_nNormalCount = static_cast<int32_t>(int64_t(m_nNormalCount) + 1);
    m_nFrameAverage = duration;
    // Moves the due time earlier by the earliness, but by at most one frame.
    start += m_nEarliness > -duration ? m_nEarliness : -int64_t(duration);
    m_nWaitAverage = newWaitAverage;
    *pStart = start;
    *pEnd = end;
    if (late < 0) {
        frameTime =
            static_cast<int32_t>(ScheduleClamp(start - m_tLastDraw, kScheduleLatenessLimit));
        // The planned time stands in for the draw time, as the frame has not been shown yet.
        m_tLastDraw = start;
        m_nPendingLateness =
            static_cast<int32_t>(ScheduleClamp(start - m_tRememberedStart, kScheduleLatenessLimit));
        m_nPendingFrameTime = frameTime;
        return S_FALSE;
    }
    m_tLastDraw = real;
    m_nPendingLateness = late;
    m_nPendingFrameTime = frameTime;
    return S_OK;
}

HRESULT MGLDSRenderSchedule::GetSampleTimes(IMediaSample* pSample, bool haveClock, Inputs in,
                                            REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) {
    if (pSample == nullptr || pStart == nullptr || pEnd == nullptr) {
        return E_POINTER;
    }
    if (FAILED(pSample->GetTime(pStart, pEnd))) {
        return S_OK;
    }
    if (*pEnd < *pStart) {
        return VFW_E_START_TIME_AFTER_END;
    }
    if (!haveClock) {
        return S_OK;
    }
    in.discontinuity = pSample->IsDiscontinuity() == S_OK;
    return ShouldDrawSampleNow(in, pStart, pEnd);
}

int32_t MGLDSRenderSchedule::ThrottleFor(int32_t proportion) {
    if (proportion >= 1000) {
        return 0;
    }
    // A proportion below 0 is not a meaningful request; at -167 the formula
    // would divide by zero.
    int64_t p = proportion < 0 ? 0 : proportion;
    // A proportion of 500 gives 253028, about 25 ms; 0 gives about 200 ms.
    return static_cast<int32_t>(388880000 / (p + 167) - 330000);
}

void MGLDSRenderSchedule::Notify(const Quality& quality) {
    m_nThrottle = ThrottleFor(quality.Proportion);
}

void MGLDSRenderSchedule::OnWaitEnd(uint32_t millisecondNow, REFERENCE_TIME streamStart) {
    int32_t tr = static_cast<int32_t>(millisecondNow * 10000u);
    if (m_tRememberedStart == 0) {
        m_nPendingLateness = 0;
        m_nPendingFrameTime = 0;
    } else {
        m_nPendingLateness =
            static_cast<int32_t>(m_tClockOffset + tr - streamStart - m_tRememberedStart);
        m_nPendingFrameTime = static_cast<int32_t>(tr - m_tRememberedStart);
    }
    m_tRememberedStart = tr;
}

void MGLDSRenderSchedule::RecordFrame(int32_t lateness, int32_t frameTime) {
    int64_t l = lateness / 10000;
    if (l > 1000 || l < -1000) {
        l = m_nFramesDrawn <= 1 ? 0 : (l > 0 ? 1000 : -1000);
    }
    // The first two frames are left out of the lateness sums and the first three out of the frame
    // times.
    if (m_nFramesDrawn > 1) {
        m_nLatenessSum += l;
        m_nLatenessSquares += l * l;
    }
    if (m_nFramesDrawn > 2) {
        int64_t f = frameTime / 10000;
        if (f > 1000 || f < 0) {
            f = 1000;
        }
        m_nFrameTimeSum += f;
        m_nFrameTimeSquares += f * f;
    }
    m_nFramesDrawn = static_cast<int32_t>(int64_t(m_nFramesDrawn) + 1);
}

uint32_t MGLDSRenderSchedule::OnRenderEnd(double renderMilliseconds) {
    int64_t r = std::llround(renderMilliseconds * 10000.0);
    // A lone spike is skipped, but a repeated one counts because the last time is stored
    // regardless. After steady 5 ms renders, a first 40 ms one leaves the average alone; a second
    // makes it 13.75 ms.
    if (r < 2 * int64_t(m_nRenderAverage) || r < 2 * int64_t(m_nRenderLast)) {
        m_nRenderAverage = static_cast<int32_t>((r + 3 * int64_t(m_nRenderAverage)) / 4);
    }
    m_nRenderLast = static_cast<int32_t>(r);
    int32_t throttle = m_nThrottle;
    return throttle > 0 ? uint32_t(throttle / 10000) : 0;
}

int32_t MGLDSRenderSchedule::StandardDeviation(bool haveClock, int64_t n, int64_t sumOfSquares,
                                               int64_t sum) {
    if (!haveClock || n <= 1) {
        return 0;
    }
    double x = (double(sumOfSquares) - double(sum) * double(sum) / double(n)) / double(n - 1);
    // Rounding can push the variance slightly below zero, hence the guard before the root.
    return static_cast<int32_t>(std::llround(std::sqrt(x > 0 ? x : 0.0)));
}

int32_t MGLDSRenderSchedule::AvgFrameRate(double streamingMilliseconds) const {
    if (streamingMilliseconds < 1e-8) {
        return 0;
    }
    // Frames per 100 seconds: 250 frames in 10000 ms give 2500, meaning 25 per second.
    return static_cast<int32_t>(
        std::llround(double(m_nFramesDrawn) * 100000.0 / streamingMilliseconds));
}

int32_t MGLDSRenderSchedule::Jitter(bool haveClock) const {
    return StandardDeviation(haveClock, int64_t(m_nFramesDrawn) - 2, m_nFrameTimeSquares,
                             m_nFrameTimeSum);
}

int32_t MGLDSRenderSchedule::AvgSyncOffset(bool haveClock) const {
    if (!haveClock || m_nFramesDrawn <= 1) {
        return 0;
    }
    return static_cast<int32_t>(m_nLatenessSum / (int64_t(m_nFramesDrawn) - 1));
}

int32_t MGLDSRenderSchedule::DevSyncOffset(bool haveClock) const {
    return StandardDeviation(haveClock, int64_t(m_nFramesDrawn) - 1, m_nLatenessSquares,
                             m_nLatenessSum);
}

}  // namespace MirelGL
