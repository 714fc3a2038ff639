/*
 * Holds back a renderer's end-of-stream notice until the clock reaches the stream's end time. Send
 * works out the wait and either calls Notify at once or arms a one-shot timer, whose callback goes
 * back through Send so that the clock is read again. The timer id doubles as the mark that a wait
 * is pending and as the signal that makes a callback give up. The flags and times are used under
 * the renderer's recursive lock, which lets Send call Notify while holding it.
 */
#include "common/media/graph/mgl_ds_render_end_of_stream.h"

#include <chrono>
#include <thread>

#include "platform/video/media_timer.h"

namespace MirelGL {

MGLDSRenderEndOfStream::MGLDSRenderEndOfStream(std::recursive_mutex& rendererLock,
                                               ClockReader clock, Deliverer deliver, void* context)
    : m_lock(rendererLock), m_pfnClock(clock), m_pfnDeliver(deliver), m_pContext(context) {}

MGLDSRenderEndOfStream::~MGLDSRenderEndOfStream() {
    uint32_t id = m_nTimerId.exchange(0);
    if (id != 0) {
        Platform::MediaTimerKillEvent(id);
    }
    // A callback that has already cleared the id may still be delivering
    // and leaving the renderer lock: ending its timer waits for it.
    const uint32_t nCallback = m_nCallbackId.load();
    if (nCallback != 0 && nCallback != id) {
        Platform::MediaTimerKillEvent(nCallback);
    }
}

void MGLDSRenderEndOfStream::Send() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_bEndOfStream || m_bDelivered || m_nTimerId != 0) {
        return;
    }
    REFERENCE_TIME now = 0;
    if (m_pfnClock == nullptr || !m_pfnClock(m_pContext, &now)) {
        Notify();
        return;
    }
    // From 100 ns units to milliseconds: start 50000000, end 20000000 and now 69000000 leave 100
    // ms. A time already past comes out negative and is delivered at once.
    const int64_t delay = (m_tStreamStart + m_tEndOfStream - now) / 10000;
    if (delay < kImmediateMilliseconds) {
        Notify();
        return;
    }
    // A clamped wait ends early, but Send then arms another timer for the rest.
    const uint32_t ms = delay > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(delay);
    const uint32_t id =
        Platform::MediaTimerSetEvent(ms, 10, &TimerFired, this, Platform::kMediaTimerOneShot);
    if (id == 0) {
        Notify();
        return;
    }
    m_nTimerId = id;
}

void MGLDSRenderEndOfStream::TimerFired(uint32_t id, void* context) {
    auto* self = static_cast<MGLDSRenderEndOfStream*>(context);
    self->m_nCallbackId = id;
    // Cancel may hold the renderer lock while it ends this timer: it clears
    // the id first, and the callback then gives up instead of waiting.
    std::unique_lock<std::recursive_mutex> lock(self->m_lock, std::defer_lock);
    while (!lock.try_lock()) {
        if (self->m_nTimerId != id) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (self->m_nTimerId != id) {
        return;
    }
    // Must be cleared before Send, which returns early while an id is set.
    self->m_nTimerId = 0;
    self->Send();
}

void MGLDSRenderEndOfStream::Notify() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Leaves m_bDelivered unset, so a later Send can still deliver.
    if (!m_bStreaming) {
        return;
    }
    m_nTimerId = 0;
    m_bDelivered = true;
    if (m_pfnDeliver != nullptr) {
        m_pfnDeliver(m_pContext);
    }
}

void MGLDSRenderEndOfStream::Cancel() {
    uint32_t id = m_nTimerId.exchange(0);
    if (id != 0) {
        Platform::MediaTimerKillEvent(id);
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_bEndOfStream = false;
    m_bDelivered = false;
    m_tEndOfStream = 0;
}

}  // namespace MirelGL
