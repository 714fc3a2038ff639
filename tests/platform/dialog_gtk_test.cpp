// The GTK backend on a virtual X server: a dialog or message box runs in a
// child process on its own Xvfb display, xdotool types a key into it, and
// the result comes back as the child's exit code. Skipped when this build
// has no GTK backend or Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.h"
#include "platform/dialog.h"
#include "platform/dialog_service.h"
#include "platform/dialog_test_support.h"
#include "platform/message_box.h"

namespace {

using namespace DialogTestSupport;

constexpr int kTimeoutMs = 15000;
constexpr int kNoGtk = 99;

class GtkDialogs : public testing::Test {
protected:
    void SetUp() override {
        if (!Platform::DialogServiceHasGtk()) {
            GTEST_SKIP() << "built without the GTK backend";
        }
        if (Platform::FindProgram("Xvfb").empty() || Platform::FindProgram("xdotool").empty()) {
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        }
        // Xvfb picks a free display and prints its number.
        ASSERT_TRUE(m_server.StartProgram(
            {"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}));
        ASSERT_TRUE(m_server.WaitForOutput("\n", kTimeoutMs)) << m_server.Errors();
        std::string number = m_server.Output().substr(0, m_server.Output().find('\n'));
        m_display = "DISPLAY=:" + number;
    }

    void TearDown() override { m_server.Kill(); }

    // Runs body in a child on the display, types the key into the window of
    // that title, and returns the child's exit code.
    int RunAndType(const std::function<int()>& body, const std::string& title,
                   const std::string& key) {
        Platform::ChildProcess child;
        EXPECT_TRUE(
            child.StartFunction(body, {m_display, "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND=gtk"}));
        // Wait for the window and give it the focus, then type through the
        // X test extension (a separate call, so the key is real input to the
        // focused window rather than an event sent to a window that the key
        // may already have closed).
        Platform::ChildProcess focus;
        EXPECT_TRUE(focus.StartProgram({"xdotool", "search", "--sync", "--onlyvisible", "--name",
                                        "^" + title + "$", "windowfocus", "--sync"},
                                       {m_display}));
        EXPECT_EQ(focus.Wait(kTimeoutMs), 0) << focus.Errors();
        Platform::ChildProcess typist;
        EXPECT_TRUE(typist.StartProgram({"xdotool", "key", key}, {m_display}));
        EXPECT_EQ(typist.Wait(kTimeoutMs), 0) << typist.Errors();
        int code = child.Wait(kTimeoutMs);
        if (code < 0) {
            child.Kill();
        }
        EXPECT_NE(code, kNoGtk) << "GTK did not start on the display: " << child.Errors();
        return code;
    }

    Platform::ChildProcess m_server;
    std::string m_display;
};

int ShowDialog(const std::string& title) {
    if (Platform::StartDialogService() != Platform::DialogBackendKind::Gtk) {
        return kNoGtk;
    }
    Platform::RegisterIcon(128, SolidIcon(0xFF2060C0));
    Platform::Dialog dialog(StartTemplate(title));
    dialog.SetIcon(128);
    dialog.SetItemText(kMessage, "開始ボタンを押すと準備を始めます。");
    return dialog.RunModal();
}

int AskQuestion(const std::string& title) {
    if (Platform::StartDialogService() != Platform::DialogBackendKind::Gtk) {
        return kNoGtk;
    }
    return Platform::ShowMessageBox("続けますか？", title.c_str(),
                                    Platform::kMbYesNo | Platform::kMbIconQuestion);
}

TEST_F(GtkDialogs, KeysReachTheWindow) {
    struct Case {
        const char* key;
        bool messageBox;
        int result;
    } cases[] = {
        {"Return", false, Platform::kIdOk},  // the default button has the focus
        {"Escape", false, Platform::kIdCancel},
        {"Return", true, Platform::kIdYes},  // the first button of a message box
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string title = "qgx-gtk-test-" + std::to_string(++n);
        auto body = [&] { return c.messageBox ? AskQuestion(title) : ShowDialog(title); };
        EXPECT_EQ(RunAndType(body, title, c.key), c.result) << c.key << " " << c.messageBox;
    }
}

}  // namespace
