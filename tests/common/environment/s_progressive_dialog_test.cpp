// The progress dialog through the scripted dialog service.
#include "common/environment/s_progressive_dialog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/environment/environment_test_support.h"
#include "platform/io/child_process.h"
#include "platform/thread/thread.h"
#include "platform/ui/message_box.h"

namespace {

using EnvironmentTestSupport::ScriptedService;
using SSystem::SProgressiveDialog;
using SSystem::SProgressiveUserInterface;

// Gives these tests a suite name of their own; script and WaitForTranscript come from
// ScriptedService. A test queues presses or answers on script, drives the dialog, and then
// compares the text the service recorded, so the exact wording and order of the records are part
// of what is checked.
class ProgressDialog : public ScriptedService {};

TEST_F(ProgressDialog, StatusIsScaledIntoTheBarsRange) {
    SProgressiveDialog dialog;
    EXPECT_EQ(dialog.SetStatus(1, 2), 1);  // not shown
    ASSERT_EQ(dialog.Create(), 0);
    // The opening records have to land before the loop resets the script. A late one would
    // otherwise turn up in the first case's exact comparison.
    ASSERT_TRUE(WaitForTranscript("closed input 1001\n"));
    EXPECT_EQ(dialog.Create(), 1);  // already shown
    // The expected records fit halving both numbers together until the total is at most 32767. For
    // 70000 of 100000 the total goes 50000, 25000, so the bar gets 17500 of 25000. 0x8000 is one
    // too many and drops to 16384, while 0x7FFF passes unchanged. A total of 0 is accepted and
    // gives an empty range.
    struct Case {
        uint32_t done, total;
        const char* record;
    } cases[] = {
        {70000, 100000, "range 1001 1001 0..25000\nvalue 1001 1001 17500\n"},
        {5, 10, "range 1001 1001 0..10\nvalue 1001 1001 5\n"},
        {0x7FFF, 0x7FFF, "range 1001 1001 0..32767\nvalue 1001 1001 32767\n"},
        {0xFFFFFFFF, 0xFFFFFFFF, "range 1001 1001 0..32767\nvalue 1001 1001 32767\n"},
        {0x8000, 0x8000, "range 1001 1001 0..16384\nvalue 1001 1001 16384\n"},
        {0, 0, "range 1001 1001 0..0\nvalue 1001 1001 0\n"},
    };
    for (const Case& c : cases) {
        script.Reset();
        EXPECT_EQ(dialog.SetStatus(c.done, c.total), 0);
        EXPECT_EQ(script.Transcript(), c.record) << c.done << " of " << c.total;
    }
    dialog.Close();
    // A closed dialog refuses status just as one not yet created does, and closing it from the
    // program doesn't count as a cancel.
    EXPECT_EQ(dialog.SetStatus(1, 2), 1);
    EXPECT_FALSE(dialog.IsCanceled());
}

TEST_F(ProgressDialog, TextsBeforeCreateAreKeptTextsWhileShownAreNot) {
    SProgressiveDialog dialog;
    dialog.SetCaption(u"更新");
    dialog.SetMessage(u"ファイルをコピーしています");
    ASSERT_EQ(dialog.Create(), 0);
    ASSERT_TRUE(WaitForTranscript("closed input 1001\n"));
    // These two reach the open dialog as "caption" and "text" records, but the second Create shows
    // the earlier texts again.
    dialog.SetCaption(u"途中の題");
    dialog.SetMessage(u"残り 3 ファイル");
    dialog.Close();
    ASSERT_EQ(dialog.Create(), 0);
    // The first showing already left a "closed input" record, so waiting for that alone would
    // succeed at once. Starting the text at the first showing's "end" record ties the wait to the
    // second one.
    ASSERT_TRUE(WaitForTranscript("end 1001 -> 1\nshow 1001 \"更新\"") &&
                WaitForTranscript("end 1001 -> 1\nshow 1001 \"更新\" depth 1: button 2 "
                                  "\"キャンセル\" | text 1000 \"ファイルをコピーしています\" | "
                                  "progress 1001 \"Progress1\" 0..100=0\nclosed input 1001\n"));
    dialog.Close();
    // Used twice below, because both showings must be recorded identically.
    const std::string shown =
        "show 1001 \"更新\" depth 1: button 2 \"キャンセル\" | "
        "text 1000 \"ファイルをコピーしています\" | progress 1001 \"Progress1\" 0..100=0\n"
        "closed input 1001\n";
    EXPECT_EQ(script.Transcript(), shown +
                                       "caption 1001 \"途中の題\"\n"
                                       "text 1001 1000 \"残り 3 ファイル\"\n"
                                       "end 1001 -> 1\n" +
                                       shown + "end 1001 -> 1\n");
}

TEST_F(ProgressDialog, CancelIsOnlyARequestUntilClose) {
    // Queued before Create, since the script plays its input as soon as the dialog is shown.
    script.Press(SProgressiveDialog::idCancel);
    script.Cancel();  // the close box too
    SProgressiveDialog dialog;
    ASSERT_EQ(dialog.Create(), 0);
    // Create returns once the dialog is shown; the script's presses follow.
    ASSERT_TRUE(WaitForTranscript("closed input 1001\n"));
    EXPECT_TRUE(dialog.IsCanceled());
    // Cancelling only sets a flag: status calls still succeed, so a working loop has to ask
    // IsCanceled itself and then call Close.
    EXPECT_EQ(dialog.SetStatus(1, 2), 0);  // still shown
    dialog.Close();
    EXPECT_TRUE(dialog.IsCanceled());  // until the next Create
    EXPECT_NE(script.Transcript().find("press 1001 2\ncancel 1001\nclosed input 1001\n"),
              std::string::npos)
        << script.Transcript();
    ASSERT_EQ(dialog.Create(), 0);
    EXPECT_FALSE(dialog.IsCanceled());
}

TEST_F(ProgressDialog, ConfirmAsksWithTheKindsButtonsOwnedByTheDialog) {
    // Kinds 1 to 5 expect 0x20 plus a digit that differs from the kind in some cases: kind 2 gives
    // 0x24 and kind 5 gives 0x22. The result depends on the button as well as the kind, so kind 5
    // appears twice, with Abort giving 5 and Ignore 6. The unlisted kind 9 still shows a box, of
    // type 0x0.
    struct Case {
        int kind;
        int answer;  // scripted
        int result;
        const char* type;
    } cases[] = {
        {0, Platform::kIdOk, 0, "0x40"},    {1, Platform::kIdCancel, 1, "0x21"},
        {1, Platform::kIdOk, 0, "0x21"},    {2, Platform::kIdYes, 2, "0x24"},
        {3, Platform::kIdNo, 3, "0x23"},    {4, Platform::kIdRetry, 4, "0x25"},
        {5, Platform::kIdAbort, 5, "0x22"}, {5, Platform::kIdIgnore, 6, "0x22"},
        {9, Platform::kIdOk, 0, "0x0"},
    };
    SProgressiveDialog dialog;
    for (const Case& c : cases) {
        script.Reset();
        script.Answer(c.answer);
        EXPECT_EQ(dialog.Confirm(u"続けますか？", u"Quillmere", c.kind), c.result);
        EXPECT_EQ(script.Transcript(), std::string("message \"続けますか？\" \"Quillmere\" ") +
                                           c.type + " -> " + std::to_string(c.answer) + "\n");
    }
    // While shown, the box is the progress dialog's (depth 1 is its owner).
    ASSERT_EQ(dialog.Create(), 0);
    ASSERT_TRUE(WaitForTranscript("closed input 1001\n"));
    // Drops the records of the progress dialog's own opening, so that the message box is the
    // single record left to count.
    script.Reset();
    dialog.Confirm(u"中止しますか？", u"Quillmere", 1);
    std::vector<Platform::ScriptedRecord> records = script.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].depth, 1);
    dialog.Close();
    script.Reset();
    // With the progress dialog closed the box has no owner, hence depth 0.
    dialog.Confirm(u"終わりました", u"Quillmere", 0);
    EXPECT_EQ(script.Records()[0].depth, 0);
}

TEST_F(ProgressDialog, DestroyingAShownDialogClosesIt) {
    {
        SProgressiveDialog dialog;
        ASSERT_EQ(dialog.Create(), 0);
    }
    // Looked for without a wait, so the destructor must have finished closing the dialog by the
    // time it returns.
    EXPECT_NE(script.Transcript().find("end 1001 -> 1\n"), std::string::npos);
}

// Uses plain TEST, as none of these checks shows a dialog: the class data and the static
// MakeTemplate work without a dialog service.
TEST(ProgressDialogClass, RuntimeClassesAndTheTemplate) {
    SProgressiveDialog dialog;
    EXPECT_STREQ(dialog.GetClassName(), "SSystem::SProgressiveDialog");
    EXPECT_TRUE(dialog.IsKindOf(&SProgressiveUserInterface::m_RuntimeClass));
    EXPECT_TRUE(dialog.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_STREQ(SProgressiveUserInterface::m_RuntimeClass.m_pszClassName,
                 "SSystem::SProgressiveUserInterface");
    Platform::DialogTemplate t = SProgressiveDialog::MakeTemplate();
    EXPECT_EQ(t.width, 295);
    EXPECT_EQ(t.height, 83);
    EXPECT_EQ(t.caption, "");
    EXPECT_EQ(t.fontName, "ＭＳ Ｐゴシック");
    EXPECT_EQ(t.fontPoints, 9);
}

}  // namespace

namespace {

// On a terminal the dialog prints its texts once and redraws the bar's line
// in place; cancel ("1", its only button) is a request the program sees.
TEST(ProgressDialogTerminal, TheBarLineUpdatesInPlace) {
    // The dialog runs in a child process so that the test can feed its input and capture its
    // output. The function's return value becomes the exit code: 2 when Create fails, 3 when no
    // cancel arrives, 0 when it does.
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction([] {
        Platform::StartDialogService(Platform::DialogBackendKind::Terminal);
        SProgressiveDialog dialog;
        dialog.SetCaption(u"更新");
        dialog.SetMessage(u"ファイルをコピーしています");
        if (dialog.Create() != 0) {
            return 2;
        }
        Platform::Sleep(300);  // printed and waiting for a key
        // Steps through 0, 25000, 50000, 75000 and 100000. At 50000 half of the 20 cells are
        // filled, which is the 50% line looked for below.
        for (uint32_t done = 0; done <= 100000; done += 25000) {
            dialog.SetStatus(done, 100000);
        }
        std::printf("\n<done>\n");
        // The parent holds back the key until it reads this marker, so the marker must not stay in
        // the output buffer.
        std::fflush(stdout);
        // Bounded, so that a lost cancel ends in exit code 3 instead of a hang.
        for (int i = 0; i < 2000 && !dialog.IsCanceled(); ++i) {
            Platform::Sleep(5);
        }
        bool cancelled = dialog.IsCanceled();
        dialog.Close();
        return cancelled ? 0 : 3;
    }));
    ASSERT_TRUE(child.WaitForOutput("<done>", 20000)) << child.Output();
    child.WriteInput("1\n");
    child.CloseInput();
    EXPECT_EQ(child.Wait(20000), 0) << child.Output();
    const std::string& out = child.Output();
    EXPECT_NE(out.find("=== 更新 ===\nファイルをコピーしています\n[1] キャンセル"),
              std::string::npos)
        << out;
    // The leading carriage return is what shows that the line was redrawn in place.
    EXPECT_NE(out.find("\r[##########          ]  50%"), std::string::npos) << out;
    EXPECT_NE(out.find("\r[####################] 100%"), std::string::npos) << out;
}

}  // namespace
