// A watchdog for the script fuzz targets: requests an abort of a context
// once its budget has passed, unless the run ends first; Fired tells which.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/script/od_context.h"

namespace QgxFuzz {

class ScriptAbortTimer {
public:
    ScriptAbortTimer(Ondrel::ODContext* pContext, std::chrono::milliseconds budget)
        : m_thread([this, pContext, budget] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_condition.wait_for(lock, budget, [this] { return m_bDone; })) {
                  m_bFired = true;
                  pContext->RequestAbort();
              }
          }) {}
    ~ScriptAbortTimer() { Stop(); }
    ScriptAbortTimer(const ScriptAbortTimer&) = delete;
    ScriptAbortTimer& operator=(const ScriptAbortTimer&) = delete;

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_condition.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool Fired() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bFired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_bDone = false;
    bool m_bFired = false;
    std::thread m_thread;
};

}  // namespace QgxFuzz
