// A virtual X server (Xvfb) for the tests of the window service: started
// per test, with DISPLAY pointing at it and the X11 backend chosen for the
// life of the object. Tests skip with a message when Xvfb is missing or the
// server does not come up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/io/child_process.h"
#include "platform/ui/window_service.h"
#include "support/scoped_environment.h"

namespace qgx_test {

class WindowDisplay {
public:
    static constexpr int kTimeoutMs = 15000;

    // Starts the server; false (with why) when it cannot.
    bool Start(std::string* why, const char* screen = "800x600x24") {
        if (Platform::FindProgram("Xvfb").empty()) {
            *why = "Xvfb is not installed";
            return false;
        }
        if (!m_server.StartProgram({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten",
                                    "tcp", "+extension", "RANDR"}) ||
            !m_server.WaitForOutput("\n", kTimeoutMs)) {
            *why = "Xvfb did not start: " + m_server.Errors();
            return false;
        }
        m_name = ":" + m_server.Output().substr(0, m_server.Output().find('\n'));
        m_display = std::make_unique<ScopedEnvironmentVariable>("DISPLAY", m_name.c_str());
        m_backend = std::make_unique<ScopedEnvironmentVariable>("QGX_WINDOW_BACKEND", "x11");
        Platform::ResetWindowServiceForTesting();
        if (Platform::ActiveWindowBackend() != Platform::WindowBackendKind::kX11) {
            *why = "the X11 window backend is not available: " + Platform::WindowBackendError();
            Stop();
            return false;
        }
        return true;
    }

    void Stop() {
        Platform::ResetWindowServiceForTesting();
        m_backend.reset();
        m_display.reset();
        m_server.Stop(kTimeoutMs);
    }

    ~WindowDisplay() {
        if (m_display) {
            Stop();
        }
    }

    // ":N".
    const std::string& Name() const { return m_name; }

    // Output of a tool run against the display (xprop, xdpyinfo), or empty.
    std::string Run(const std::vector<std::string>& arguments) {
        Platform::ChildProcess tool;
        if (!tool.StartProgram(arguments, {"DISPLAY=" + m_name})) {
            return "";
        }
        tool.Wait(kTimeoutMs);
        return tool.Output();
    }

private:
    Platform::ChildProcess m_server;
    std::string m_name;
    std::unique_ptr<ScopedEnvironmentVariable> m_display;
    std::unique_ptr<ScopedEnvironmentVariable> m_backend;
};

// Headless window service for the life of the object.
class HeadlessWindows {
public:
    HeadlessWindows() : m_backend("QGX_WINDOW_BACKEND", "headless") {
        Platform::ResetWindowServiceForTesting();
    }
    ~HeadlessWindows() { Platform::ResetWindowServiceForTesting(); }

private:
    ScopedEnvironmentVariable m_backend;
};

}  // namespace qgx_test
