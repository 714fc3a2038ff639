// The terminal backend, driven through a pipe: each case runs a dialog in a
// child process whose standard input the test writes and whose output it
// reads; the dialog's result is the child's exit code.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/io/child_process.h"
#include "platform/ui/dialog.h"
#include "platform/ui/dialog_service.h"
#include "platform/ui/dialog_test_support.h"
#include "platform/ui/message_box.h"

namespace {

using namespace DialogTestSupport;

constexpr int kTerminalTimeoutMs = 20000;

// The start dialog with a window-menu item that ends it with 16, and a
// third button that changes the text and stays open.
struct MenuDialog : Platform::Dialog {
    MenuDialog() : Dialog(StartTemplate("端末")) {
        MapSystemCommand(kAboutCommand, [this] { End(kAboutCommand); });
        MapCommand(kExtra, [this] { SetItemText(kMessage, "詳しい説明です。"); });
    }
    void OnInit() override { AddSystemMenuItem(kAboutCommand, "バージョン情報"); }
};

int RunStartDialog() {
    Platform::StartDialogService(Platform::DialogBackendKind::Terminal);
    MenuDialog dialog;
    return dialog.RunModal();
}

struct ChildRun {
    int code;
    std::string output;
};

ChildRun RunChild(const std::function<int()>& body, const std::string& input) {
    Platform::ChildProcess child;
    EXPECT_TRUE(child.StartFunction(body));
    child.WriteInput(input);
    child.CloseInput();
    int code = child.Wait(kTerminalTimeoutMs);
    return {code, child.Output()};
}

TEST(TerminalDialog, KeysFromAPipePressTheButtons) {
    struct Case {
        const char* input;
        int result;
    } cases[] = {
        {"\n", Platform::kIdOk},             // Enter: the default button
        {"1\n", Platform::kIdOk},            // first button
        {"2\n", Platform::kIdCancel},        // second button: quit
        {"q\n", Platform::kIdCancel},        // q cancels
        {"\x1b\n", Platform::kIdCancel},     // so does Escape
        {"", Platform::kIdCancel},           // end of input
        {"a\n", kAboutCommand},              // the window-menu item
        {"  2  \r\n", Platform::kIdCancel},  // blanks and CR are ignored
        {"x\n7\n\n", Platform::kIdOk},       // unknown keys are asked again
        {"2", Platform::kIdCancel},          // a last line without its end
    };
    for (const Case& c : cases) {
        ChildRun run = RunChild(&RunStartDialog, c.input);
        EXPECT_EQ(run.code, c.result) << "input " << testing::PrintToString(c.input) << "\n"
                                      << run.output;
    }
}

TEST(TerminalDialog, PrintsTheTextsButtonsAndMenu) {
    ChildRun run = RunChild(&RunStartDialog, "x\n3\nq\n");
    EXPECT_EQ(run.code, Platform::kIdCancel);
    const std::string& out = run.output;
    EXPECT_NE(out.find("=== 端末 ===\n"
                       "--- %NAME% 1.0 ---\n"
                       "「%NAME%」を準備しました。\n"
                       "[Enter/1] 開始  [2] 終了  [3] Details  [Esc/q] close\n"
                       "[a] バージョン情報\n"
                       "> "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("? [Enter/1]"), std::string::npos) << out;  // after the unknown key
    // The changed text is shown again before the next key.
    EXPECT_NE(out.find("=== 端末 ===\n--- %NAME% 1.0 ---\n詳しい説明です。\n"), std::string::npos)
        << out;
}

int AskQuestion(uint32_t type) {
    Platform::StartDialogService(Platform::DialogBackendKind::Terminal);
    return Platform::ShowMessageBox("上書きしますか？", "確認", type);
}

TEST(TerminalDialog, MessageBoxesTakeTheirAnswerFromTheInput) {
    struct Case {
        uint32_t type;
        const char* input;
        int answer;
    } cases[] = {
        {Platform::kMbYesNo | Platform::kMbIconQuestion, "\n", Platform::kIdYes},
        {Platform::kMbYesNo, "n\n", Platform::kIdNo},
        {Platform::kMbYesNo, "", Platform::kIdNo},  // end of input: the cautious answer
        {Platform::kMbYesNo, "q\n", Platform::kIdNo},
        {Platform::kMbOkCancel, "C\n", Platform::kIdCancel},
        {Platform::kMbOkCancel, "z\no\n", Platform::kIdOk},
        {Platform::kMbAbortRetryIgnore, "i\n", Platform::kIdIgnore},
        {Platform::kMbRetryCancel, "\x1b\n", Platform::kIdCancel},
        {Platform::kMbOk | Platform::kMbIconError, "", Platform::kIdOk},
    };
    for (const Case& c : cases) {
        ChildRun run = RunChild([&] { return AskQuestion(c.type); }, c.input);
        EXPECT_EQ(run.code, c.answer) << c.type << " " << testing::PrintToString(c.input);
        EXPECT_NE(run.output.find("*** 確認 ***\n"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("上書きしますか？\n"), std::string::npos) << run.output;
    }
    ChildRun error = RunChild([] { return AskQuestion(Platform::kMbIconError); }, "\n");
    EXPECT_NE(
        error.output.find("*** 確認 ***\n(error) 上書きしますか？\n[Enter/o] OK  [Esc/q] OK\n> "),
        std::string::npos)
        << error.output;
}

TEST(TerminalDialog, AHandlersMessageBoxReadsTheNextLine) {
    auto body = [] {
        Platform::StartDialogService(Platform::DialogBackendKind::Terminal);
        Platform::Dialog dialog(StartTemplate("端末"));
        dialog.MapCommand(1, [&] {
            int answer = Platform::ShowMessageBox("本当に？", "確認", Platform::kMbYesNo);
            if (answer == Platform::kIdYes) {
                dialog.End(50);
            }
        });
        return dialog.RunModal();
    };
    ChildRun twice = RunChild(body, "\nn\n\ny\n");  // no: stays; yes: ends
    EXPECT_EQ(twice.code, 50);
    // The dialog is printed again after each message box, before its next key.
    const std::string& out = twice.output;
    size_t box = out.find("*** 確認 ***\n本当に？\n[Enter/y] Yes  [n] No  [Esc/q] No\n> ");
    ASSERT_NE(box, std::string::npos) << out;
    EXPECT_NE(out.find("=== 端末 ===\n", box), std::string::npos) << out;
    EXPECT_EQ(RunChild(body, "\n").code, Platform::kIdCancel);  // input ends in the box
}

TEST(TerminalDialog, OtherThreadsEndTheWaitingDialog) {
    auto body = [] {
        Platform::StartDialogService(Platform::DialogBackendKind::Terminal);
        Platform::Dialog dialog(StartTemplate("端末"));
        std::atomic<int> handled{0};
        dialog.MapCommand(kExtra, [&] {
            dialog.SetItemText(kMessage, "別のスレッドから");
            ++handled;
        });
        std::thread other([&] {
            while (!dialog.IsRunning()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            dialog.PostCommand(kExtra);
            // The change is shown when the dialog next waits: give it time
            // to get there after the handler, even on a loaded machine.
            while (handled.load() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            dialog.End(33);
        });
        int result = dialog.RunModal();
        other.join();
        return handled == 1 ? result : 100 + handled;
    };
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction(body));
    // Standard input stays open: only the other thread can end the dialog.
    EXPECT_EQ(child.Wait(kTerminalTimeoutMs), 33) << child.Output();
    EXPECT_NE(child.Output().find("別のスレッドから"), std::string::npos) << child.Output();
}

}  // namespace

// ---------------------------------------------------------------------------
// Value controls and the progress line

namespace {

constexpr int kEdit = 10, kCheck = 11, kBar = 16;

Platform::DialogTemplate TerminalValueTemplate() {
    using Platform::ControlKind;
    Platform::DialogTemplate t;
    t.id = 300;
    t.caption = "進行";
    t.style = Platform::kDialogKeepsRunning;
    t.controls = {
        {ControlKind::Text, 1000, "コピーしています", {0, 0, 10, 10}, 0},
        {ControlKind::Edit, kEdit, "", {0, 10, 10, 10}, 0},
        {ControlKind::CheckBox, kCheck, "確認", {0, 20, 10, 10}, 0},
        {ControlKind::ProgressBar, kBar, "", {0, 30, 10, 10}, 0},
        {ControlKind::Button, 2, "キャンセル", {0, 40, 10, 10}, 0},
    };
    return t;
}

}  // namespace

TEST(TerminalDialog, ValueControlsTakeTheirLettersAndTheBarRedrawsInPlace) {
    struct Progress : Platform::Dialog {
        Progress() : Dialog(TerminalValueTemplate()) {}
        void OnShown() override {
            // The driver's side: the bar advances while the dialog waits.
            worker = std::thread([this] {
                // Once the dialog is printed and waits for a key.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                for (int done = 0; done <= 100; done += 25) {
                    SetItemValue(kBar, done);
                }
                std::printf("\n<advanced>\n");
                std::fflush(stdout);
            });
        }
        void OnControlChanged(int id) override {
            std::printf("\n<changed %d %s %d>\n", id, ItemText(id).c_str(), ItemValue(id));
            std::fflush(stdout);
        }
        void OnCancel() override { End(40); }
        std::thread worker;
    };
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction([] {
        Platform::StartDialogService(Platform::DialogBackendKind::Terminal);
        Progress dialog;
        int result = dialog.RunModal();
        dialog.worker.join();
        return result;
    }));
    ASSERT_TRUE(child.WaitForOutput("<advanced>", kTerminalTimeoutMs)) << child.Output();
    child.WriteInput("A\n入力した文字\nB\n1\n");
    child.CloseInput();
    EXPECT_EQ(child.Wait(kTerminalTimeoutMs), 40) << child.Output();
    const std::string& out = child.Output();
    EXPECT_NE(out.find("[A] \"\"  [B] [ ] 確認"), std::string::npos) << out;
    EXPECT_NE(out.find("\n[                    ]   0%"), std::string::npos) << out;
    EXPECT_NE(out.find("\r[#####               ]  25%"), std::string::npos) << out;
    EXPECT_NE(out.find("\r[####################] 100%"), std::string::npos) << out;
    EXPECT_NE(out.find("text> "), std::string::npos) << out;
    EXPECT_NE(out.find("<changed 10 入力した文字 0>"), std::string::npos) << out;
    EXPECT_NE(out.find("<changed 11 確認 1>"), std::string::npos) << out;
    EXPECT_NE(out.find("[A] \"入力した文字\"  [B] [x] 確認"), std::string::npos) << out;
}

namespace {

int RunWithOkDisabled() {
    Platform::StartDialogService(Platform::DialogBackendKind::Terminal);
    MenuDialog dialog;
    dialog.EnableItem(Platform::kIdOk, false);
    return dialog.RunModal();
}

}  // namespace

// A disabled button's key is asked again; the others still work.
TEST(TerminalDialog, ADisabledButtonIgnoresItsKey) {
    ChildRun run = RunChild(&RunWithOkDisabled, "1\n2\n");
    EXPECT_EQ(run.code, Platform::kIdCancel) << run.output;
    EXPECT_NE(run.output.find("? [Enter/1]"), std::string::npos) << run.output;
}

TEST(TerminalDialog, ADisabledDefaultButtonIgnoresEnter) {
    ChildRun run = RunChild(&RunWithOkDisabled, "\nq\n");
    EXPECT_EQ(run.code, Platform::kIdCancel) << run.output;
    EXPECT_NE(run.output.find("? [Enter/1]"), std::string::npos) << run.output;
}
