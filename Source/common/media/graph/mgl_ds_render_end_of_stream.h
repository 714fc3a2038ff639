// End-of-stream delivery of the engine video renderer: the end is announced
// (EC_COMPLETE) when the clock reaches the stop time of the last sample. An
// end less than 50 ms ahead is delivered at once, a later one by a one-shot
// media timer that checks again when it fires.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/media/graph/mgl_graph_com.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLDSRenderEndOfStream {
public:
    // The clock: false without one. Delivery: the end is announced (called
    // with the renderer lock held, only while streaming).
    using ClockReader = bool (*)(void* context, REFERENCE_TIME* pNow);
    using Deliverer = void (*)(void* context);

    // Ends closer than this are delivered at once.
    static constexpr int64_t kImmediateMilliseconds = 50;

    MGLDSRenderEndOfStream(std::recursive_mutex& rendererLock, ClockReader clock, Deliverer deliver,
                           void* context);
    ~MGLDSRenderEndOfStream();
    MGLDSRenderEndOfStream(const MGLDSRenderEndOfStream&) = delete;
    MGLDSRenderEndOfStream& operator=(const MGLDSRenderEndOfStream&) = delete;

    // The stream start given to Run and the stop time of the last sample.
    void SetStreamStart(REFERENCE_TIME t) { m_tStreamStart = t; }
    void SetEndTime(REFERENCE_TIME t) { m_tEndOfStream = t; }
    void SetStreaming(bool bStreaming) { m_bStreaming = bStreaming; }
    // The upstream filter signalled the end.
    void SetEndOfStream() { m_bEndOfStream = true; }

    // Delivers now, or arms the timer, when the end was signalled, not yet
    // delivered and no timer is pending.
    void Send();
    // Announces the end (while streaming): clears the timer id and sets the
    // delivered flag.
    void Notify();
    // Kills a pending timer, then clears the end, the delivered flag and the
    // end time. Safe with the renderer lock held.
    void Cancel();
    // Streaming stopped: delivered flag cleared.
    void ClearDelivered() { m_bDelivered = false; }

    bool IsEndOfStream() const { return m_bEndOfStream; }
    bool IsDelivered() const { return m_bDelivered; }
    uint32_t TimerId() const { return m_nTimerId; }

private:
    static void TimerFired(uint32_t id, void* context);

    std::recursive_mutex& m_lock;
    ClockReader m_pfnClock;
    Deliverer m_pfnDeliver;
    void* m_pContext;
    REFERENCE_TIME m_tStreamStart = 0;
    REFERENCE_TIME m_tEndOfStream = 0;
    bool m_bStreaming = false;
    bool m_bEndOfStream = false;
    bool m_bDelivered = false;
    std::atomic<uint32_t> m_nTimerId{0};
    // The timer whose callback entered last: the destructor waits for it
    // even when the callback has already cleared m_nTimerId.
    std::atomic<uint32_t> m_nCallbackId{0};
};

}  // namespace MirelGL
