// The GTK backend on a virtual X server: dialogs and message boxes run in a
// child process on an Xvfb display of the test's own, xdotool types keys
// into them, and the child prints each result. Skipped when this build has
// no GTK backend or Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/child_process.h"
#include "platform/ui/dialog.h"
#include "platform/ui/dialog_service.h"
#include "platform/ui/dialog_test_support.h"
#include "platform/ui/message_box.h"
#include "platform/ui/window_service.h"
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

// A window of the window service, then a message box owned by it and a
// dialog run on its thread; prints the window's X id first.
int ShowForWindow(const std::string& title) {
    if (Platform::StartDialogService() != Platform::DialogBackendKind::Gtk) {
        return kNoGtk;
    }
    Platform::NativeWindowParams params;
    params.className = "QgxDialogOwnerTest";
    params.title = title + "-owner";
    params.client = {10, 20, 200, 100};
    Platform::WindowHandle window = Platform::CreateNativeWindow(params);
    if (window == nullptr) {
        std::printf("no window: %s\n", Platform::WindowBackendError().c_str());
        return 98;
    }
    Platform::ShowNativeWindow(window, Platform::kShowShow);
    std::printf("owner 0x%llx\n",
                static_cast<unsigned long long>(Platform::GetNativeWindowSystemId(window)));
    std::fflush(stdout);
    int box = Platform::ShowOwnedMessageBox("続けますか？", (title + "-box").c_str(),
                                            Platform::kMbOkCancel, window);
    Platform::Dialog dialog(StartTemplate(title + "-dialog"));
    int shown = dialog.RunModal();
    Platform::DestroyNativeWindow(window);
    Platform::EndWindowThread();
    return box == Platform::kIdOk && shown == Platform::kIdOk ? 0 : 97;
}

// The WM_TRANSIENT_FOR of the shown window of that title, as xprop prints
// it.
// xdotool's search ends with an X error when a window it is looking at
// goes away meanwhile (the box closing while the dialog's window is
// sought), so a failed search is tried again until the time-out.
std::string TransientFor(const qgx_test::VirtualDisplay& display, const std::string& title) {
    std::string id;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (id.empty()) {
        Platform::ChildProcess search;
        if (search.StartProgram(
                {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"},
                {display.Variable()}) &&
            search.Wait(kTimeoutMs) == 0) {
            id = search.Output().substr(0, search.Output().find('\n'));
            break;
        }
        search.Kill();
        if (std::chrono::steady_clock::now() >= deadline) {
            return "no window " + title;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Platform::ChildProcess xprop;
    if (!xprop.StartProgram({"xprop", "-id", id, "WM_TRANSIENT_FOR"}, {display.Variable()})) {
        return "no xprop";
    }
    xprop.Wait(kTimeoutMs);
    return xprop.Output();
}

TEST_F(GtkDialogs, DialogsShownForAWindowAreTransientForIt) {
    if (Platform::FindProgram("xprop").empty()) {
        GTEST_SKIP() << "xprop is not installed";
    }
    const std::string title = "qgx-gtk-owner";
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction(
        [&] {
            int result = ShowForWindow(title);
            std::printf("done -> %d\n", result);
            std::fflush(stdout);
            return result;
        },
        [&] {
            std::vector<std::string> environment = Environment();
            environment.push_back("QGX_WINDOW_BACKEND=x11");
            return environment;
        }()));
    ASSERT_TRUE(child.WaitForOutput("\n", kTimeoutMs)) << child.Output() << child.Errors();
    std::string first = child.Output().substr(0, child.Output().find('\n'));
    ASSERT_EQ(first.rfind("owner 0x", 0), 0u) << child.Output() << child.Errors();
    const std::string owner = first.substr(6);
    for (const char* suffix : {"-box", "-dialog"}) {
        std::string transient = TransientFor(m_display, title + suffix);
        EXPECT_NE(transient.find("window id # " + owner), std::string::npos)
            << suffix << ": " << transient << " (owner " << owner << ")";
        Type(title + suffix, "Return");
    }
    EXPECT_TRUE(child.WaitForOutput("done -> 0\n", kTimeoutMs)) << child.Output();
    int code = child.Wait(kTimeoutMs);
    if (code < 0) {
        child.Kill();
    }
    EXPECT_EQ(code, 0) << child.Output() << child.Errors();
}

}  // namespace
