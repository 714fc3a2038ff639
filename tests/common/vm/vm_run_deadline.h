// A bound on a VM call that must end by itself. When the call has not ended
// by the deadline, the context is told to finish (the shell's loop looks at
// the run state between its passes), so a fault that would hold a thread
// for ever fails the test instead of hanging the test program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/vm/vcs_context.h"

namespace VmTest {

class RunDeadline {
public:
    explicit RunDeadline(VCSMirel2Processor::Context* pContext,
                         std::chrono::milliseconds limit = std::chrono::seconds(20))
        : m_thread([this, pContext, limit] { Watch(pContext, limit); }) {}
    ~RunDeadline() { Finish(); }
    RunDeadline(const RunDeadline&) = delete;
    RunDeadline& operator=(const RunDeadline&) = delete;

    // Ends the watch once the call returned; true when the deadline had
    // passed (the call was stopped from outside).
    bool Finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_bExpired;
    }

private:
    void Watch(VCSMirel2Processor::Context* pContext, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_cv.wait_for(lock, limit, [this] { return m_bDone; })) {
            return;
        }
        m_bExpired = true;
        // Again until the call has returned: a run may set the state back
        // to running when it begins a pass.
        while (!m_bDone) {
            pContext->SetRunState(VCSMirel2Processor::RUN_FINISHED);
            m_cv.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDone = false;
    bool m_bExpired = false;
    std::thread m_thread;  // last: it starts watching once the rest exists
};

}  // namespace VmTest
