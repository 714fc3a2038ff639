// The GTK backend on a virtual X server: dialogs and message boxes run in a
// child process on an Xvfb display of the test's own, xdotool types keys
// into them, and the child prints each result. Skipped when this build has
// no GTK backend or Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "platform/io/child_process.h"
#include "platform/ui/dialog.h"
#include "platform/ui/dialog_service.h"
#include "platform/ui/dialog_test_support.h"
#include "platform/ui/message_box.h"
#include "support/virtual_display.h"

namespace {

using namespace DialogTestSupport;

constexpr int kTimeoutMs = 15000;
constexpr int kNoGtk = 99;

class GtkDialogs : public qgx_test::VirtualDisplayTest {
protected:
    void Type(const std::string& title, const std::string& key) { m_display.Type(title, key); }

    // The environment of a child that shows its dialogs on the display.
    std::vector<std::string> Environment() const {
        return {m_display.Variable(), "WAYLAND_DISPLAY", "QGX_DIALOG_BACKEND=gtk",
                "NO_AT_BRIDGE=1"};
    }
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

// The start button's handler asks a question owned by the dialog; the answer
// decides the result.
int AskFromHandler(const std::string& title) {
    if (Platform::StartDialogService() != Platform::DialogBackendKind::Gtk) {
        return kNoGtk;
    }
    Platform::Dialog dialog(StartTemplate(title));
    dialog.MapCommand(1, [&] {
        int answer = Platform::ShowMessageBox("適用しますか？", (title + "-box").c_str(),
                                              Platform::kMbOkCancel);
        dialog.End(answer == Platform::kIdCancel ? 40 : 41);
    });
    return dialog.RunModal();
}

TEST_F(GtkDialogs, KeysReachTheWindow) {
    enum class Body { Dialog, Question, Nested };
    struct Case {
        Body body;
        std::vector<std::pair<const char*, const char*>> keys;  // title suffix, key
        int result;
    };
    static const Case cases[] = {
        {Body::Dialog, {{"", "Return"}}, Platform::kIdOk},  // the default button has the focus
        {Body::Dialog, {{"", "Escape"}}, Platform::kIdCancel},
        {Body::Question, {{"", "Return"}}, Platform::kIdYes},      // a message box's first button
        {Body::Nested, {{"", "Return"}, {"-box", "Escape"}}, 40},  // Escape cancels the box
    };
    auto title = [](size_t n) { return "qgx-gtk-test-" + std::to_string(n + 1); };

    // One child shows every case in turn (GTK starts once) and prints each
    // result as it comes.
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction(
        [&] {
            for (size_t n = 0; n < std::size(cases); ++n) {
                int result = -1;
                switch (cases[n].body) {
                    case Body::Dialog:
                        result = ShowDialog(title(n));
                        break;
                    case Body::Question:
                        result = AskQuestion(title(n));
                        break;
                    case Body::Nested:
                        result = AskFromHandler(title(n));
                        break;
                }
                std::printf("%s -> %d\n", title(n).c_str(), result);
                std::fflush(stdout);
                if (result == kNoGtk) {
                    return kNoGtk;
                }
            }
            return 0;
        },
        Environment()));
    for (size_t n = 0; n < std::size(cases); ++n) {
        for (const auto& [suffix, key] : cases[n].keys) {
            Type(title(n) + suffix, key);
        }
        std::string line = title(n) + " -> " + std::to_string(cases[n].result) + "\n";
        EXPECT_TRUE(child.WaitForOutput(line, kTimeoutMs)) << line << child.Output();
    }
    int code = child.Wait(kTimeoutMs);
    if (code < 0) {
        child.Kill();
    }
    EXPECT_EQ(code, 0) << child.Output() << child.Errors();
}

}  // namespace
