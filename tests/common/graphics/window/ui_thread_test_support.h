// Running a test's function on an engine window's UI thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <utility>

#include "common/graphics/window/mgl_abstract_window.h"

namespace qgx_test {

// A procedure that runs a function on the UI thread and signals.
class UIThreadFunctionProcedure : public SSystem::SProcedure {
public:
    explicit UIThreadFunctionProcedure(std::function<void()> body) : m_body(std::move(body)) {}
    uint32_t Run() override {
        m_body();
        return 0;
    }
    void OnEnd() override { m_done.set_value(); }
    void Wait() { m_done.get_future().wait(); }

private:
    std::function<void()> m_body;
    std::promise<void> m_done;
};

// Runs `body` on the window's UI thread and waits for it.
inline void RunOnUIThread(MirelGL::MGLAbstractWindow& window, std::function<void()> body) {
    UIThreadFunctionProcedure procedure(std::move(body));
    ASSERT_EQ(window.PostUIThread(&procedure), 0);
    procedure.Wait();
}

}  // namespace qgx_test
