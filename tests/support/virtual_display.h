// A virtual X server of a test's own (Xvfb) and key input to its windows
// (xdotool), for tests of the GTK dialogs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/io/child_process.h"
#include "platform/ui/dialog_service.h"

namespace qgx_test {

class VirtualDisplay {
public:
    // Only a failing test waits this long: a GTK dialog of the sanitizer
    // tree can take over 20 s to show on a loaded machine.
    static constexpr int kTimeoutMs = 60000;

    // True when Xvfb and xdotool are installed.
    static bool Available() {
        return !Platform::FindProgram("Xvfb").empty() && !Platform::FindProgram("xdotool").empty();
    }

    // Starts the server; Xvfb picks a free display and prints its number.
    // False (with the server's errors in *pWhy) when it does not come up.
    bool Start(std::string* pWhy) {
        if (!m_server.StartProgram(
                {"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}) ||
            !m_server.WaitForOutput("\n", kTimeoutMs)) {
            *pWhy = m_server.Errors();
            return false;
        }
        m_variable = "DISPLAY=:" + m_server.Output().substr(0, m_server.Output().find('\n'));
        return true;
    }

    // A server that ends by itself removes its socket and lock file.
    void Stop() { m_server.Stop(kTimeoutMs); }

    // "DISPLAY=:N", for a child's environment.
    const std::string& Variable() const { return m_variable; }

    // Types a key into the window of that title: waits for the window and
    // gives it the focus, then types through the X test extension (a
    // separate call, so the key is real input to the focused window rather
    // than an event sent to a window that the key may already have closed).
    void Type(const std::string& title, const std::string& key) {
        if (!Focus(title)) {
            return;
        }
        Platform::ChildProcess typist;
        EXPECT_TRUE(typist.StartProgram({"xdotool", "key", key}, {m_variable}));
        EXPECT_EQ(typist.Wait(kTimeoutMs), 0) << typist.Errors();
    }

    // Types a text (a character at a time) into the window of that title.
    void TypeText(const std::string& title, const std::string& text) {
        if (!Focus(title)) {
            return;
        }
        Platform::ChildProcess typist;
        EXPECT_TRUE(typist.StartProgram({"xdotool", "type", "--delay", "40", text}, {m_variable}));
        EXPECT_EQ(typist.Wait(kTimeoutMs), 0) << typist.Errors();
    }

    // Gives the focus to the window of that title once it is shown. xdotool
    // walks the whole window tree, and a window that closes during the walk
    // (the dialog before this one, a GTK pop-up) ends it with BadWindow: the
    // search is then made again, until the time is up.
    bool Focus(const std::string& title) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        for (;;) {
            Platform::ChildProcess focus;
            EXPECT_TRUE(focus.StartProgram({"xdotool", "search", "--sync", "--onlyvisible",
                                            "--name", "^" + title + "$", "windowfocus", "--sync"},
                                           {m_variable}));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            const int status = focus.Wait(static_cast<int>(std::max<long long>(left, 1)));
            if (status == 0) {
                return true;
            }
            const bool vanished = focus.Errors().find("BadWindow") != std::string::npos;
            if (!vanished || std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "no window " << title << ": " << focus.Errors();
                focus.Kill();
                return false;
            }
        }
    }

private:
    Platform::ChildProcess m_server;
    std::string m_variable;
};

// A test fixture with a virtual display of its own, started for each test;
// the test is skipped where the GTK dialogs or the display tools are missing.
class VirtualDisplayTest : public testing::Test {
protected:
    void SetUp() override {
        if (!Platform::DialogServiceHasGtk()) {
            GTEST_SKIP() << "built without the GTK backend";
        }
        if (!VirtualDisplay::Available()) {
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        }
        std::string why;
        ASSERT_TRUE(m_display.Start(&why)) << why;
    }
    void TearDown() override { m_display.Stop(); }

    VirtualDisplay m_display;
};

}  // namespace qgx_test
