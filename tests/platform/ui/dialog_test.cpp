// Dialogs, their message maps and message boxes, through the scripted
// backend.
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "platform/ui/dialog_backend.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "platform/ui/dialog_test_support.h"
#include "platform/ui/message_box.h"

namespace {

using namespace DialogTestSupport;
using Platform::DialogScript;

// Drives dialogs and message boxes against a scripted backend. A test queues button presses, value
// changes and answers, runs a dialog modally, then checks the result, the dialog's own state and
// the recorded transcript. Input has to be queued first, or come from handlers or another thread,
// because RunModal blocks until the dialog ends. The script object is shared state, so the fixture
// clears it around each test and starts and stops the dialog service with it. The plain TEST cases
// cover text, icon and button helpers without the service.
class ScriptedDialogs : public testing::Test {
protected:
    void SetUp() override {
        // Starting returns the backend actually in use. A fatal failure here makes GoogleTest skip
        // the test body, so no test runs against a different backend.
        ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
                  Platform::DialogBackendKind::Scripted);
        DialogScript::Get().Reset();
    }
    void TearDown() override {
        // One test stops the service itself, so this call must also work when the service is
        // already stopped. The reset after it drops input that a test left queued on purpose.
        Platform::StopDialogService();
        DialogScript::Get().Reset();
    }
    DialogScript& script = DialogScript::Get();
};

class AboutDialog : public Platform::Dialog {
public:
    AboutDialog() : Dialog(AboutTemplate()) {}

protected:
    // Runs before the dialog is shown, so the "show" record already carries these texts. Control
    // 1003 is left alone and therefore appears with its raw "(c) %YEAR%".
    void OnInit() override {
        SetCaption("このアプリについて");
        SetItemText(1002, "Sample version 1.0");
    }
};

// The start dialog in the way a program uses it: texts filled in when it
// starts, a window-menu item opening the about box, a start handler that
// tells the outcome in a message box and ends the dialog.
class StartDialog : public Platform::Dialog {
public:
    // Mapping the OK button replaces its default handling, so a press no longer ends the dialog
    // unless Start() calls End(). Both handlers capture this, which ties them to the object at its
    // present address.
    explicit StartDialog(bool succeed = true) : Dialog(StartTemplate()), m_succeed(succeed) {
        MapCommand(Platform::kIdOk, [this] { Start(); });
        MapSystemCommand(kAboutCommand, [this] {
            AboutDialog about;
            // Passing this makes the start dialog the owner, hence depth 2 in the transcript. The
            // call blocks inside the handler, and the start dialog takes no further action until
            // the about box has ended.
            aboutResult = about.RunModal(this);
        });
    }
    int starts = 0;
    int aboutResult = 0;

protected:
    void OnInit() override {
        AddSystemMenuSeparator();
        AddSystemMenuItem(kAboutCommand, "バージョン情報");
        SetCaption("Sample");
        SetItemText(kGroup, "Sample - 準備 1.0");
        std::string text = ItemText(kMessage);
        // The placeholder has to be present: if find() returned npos, replace() would throw
        // std::out_of_range. The 6 is the length of "%NAME%".
        text.replace(text.find("%NAME%"), 6, "Sample");
        SetItemText(kMessage, text);
    }

private:
    void Start() {
        ++starts;
        // With succeed set to false only the first attempt fails. The return skips End(), so a
        // second press is needed to reach the success message.
        if (!m_succeed && starts == 1) {
            Platform::ShowMessageBox("見つかりません。", "sample", Platform::kMbIconError);
            return;  // stays open
        }
        Platform::ShowMessageBox("完了しました。", "sample", Platform::kMbIconInformation);
        End(Platform::kIdOk);
    }
    bool m_succeed;
};

TEST_F(ScriptedDialogs, ShowsTheInitialisedTemplateAndRunsTheHandlers) {
    Platform::RegisterIcon(128, SolidIcon(0xFF3366CC));
    // Nested dialogs draw from one queue. The system command opens the about box, whose loop takes
    // the first press of 1 while the start dialog's handler is still waiting; the second press
    // then goes to the start dialog.
    script.ChooseSystemCommand(kAboutCommand);
    script.Press(1);  // the about box's OK
    script.Press(1);  // start
    StartDialog dialog;
    dialog.SetIcon(128);
    EXPECT_EQ(dialog.RunModal(), Platform::kIdOk);
    EXPECT_EQ(dialog.aboutResult, Platform::kIdOk);
    EXPECT_EQ(dialog.starts, 1);
    // The whole order is compared: the about box opens and ends inside the system command, and the
    // message is recorded between "press 102 1" and "end 102" because Start() shows it before
    // calling End(). An asterisk marks the default button. No answer was queued for the message
    // box, so it returns 1, its OK button.
    EXPECT_EQ(script.Transcript(),
              "show 102 \"Sample\" depth 1: button 1* \"開始\" | button 2 \"終了\" | "
              "button 3 \"&Details\" | text 1001 \"「Sample」を準備しました。\" | "
              "group 1000 \"Sample - 準備 1.0\" ; menu - 16 \"バージョン情報\" ; icon 128\n"
              "system 102 16\n"
              "show 100 \"このアプリについて\" depth 2: icon 128 | "
              "text 1002 \"Sample version 1.0\" | text 1003 \"(c) %YEAR%\" | button 1* \"OK\"\n"
              "press 100 1\n"
              "end 100 -> 1\n"
              "press 102 1\n"
              "message \"完了しました。\" \"sample\" 0x40 -> 1\n"
              "end 102 -> 1\n");
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_EQ(Platform::ActiveDialog(), nullptr);
}

TEST_F(ScriptedDialogs, AHandlerMayShowAMessageAndKeepTheDialogOpen) {
    script.Press(1);
    script.Press(1);
    StartDialog dialog(/*succeed=*/false);
    EXPECT_EQ(dialog.RunModal(), Platform::kIdOk);
    EXPECT_EQ(dialog.starts, 2);
    // The six records are show, press, error message, press, success message, end. The size
    // assertion is fatal so that the indexing below cannot run past the end.
    std::vector<Platform::ScriptedRecord> records = script.Records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[2].kind, Platform::ScriptedRecord::Kind::MessageBox);
    EXPECT_EQ(records[2].text, "見つかりません。");
    EXPECT_EQ(records[2].caption, "sample");
    EXPECT_EQ(records[2].type, Platform::kMbIconError);
    EXPECT_EQ(records[2].depth, 1);  // owned by the start dialog
    EXPECT_EQ(records[3].kind, Platform::ScriptedRecord::Kind::Action);
    EXPECT_EQ(records[4].text, "完了しました。");
    EXPECT_EQ(records[5].kind, Platform::ScriptedRecord::Kind::DialogEnded);
}

TEST_F(ScriptedDialogs, DefaultHandlingOfOkCancelAndOtherButtons) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so each case can queue its
        // own input on the script it is handed.
        void (*script)(DialogScript&);
        int result;
    } cases[] = {
        {"start is OK", [](DialogScript& s) { s.Press(1); }, Platform::kIdOk},
        {"quit is cancel", [](DialogScript& s) { s.Press(2); }, Platform::kIdCancel},
        {"Escape or close box", [](DialogScript& s) { s.Cancel(); }, Platform::kIdCancel},
        {"closed input", [](DialogScript&) {}, Platform::kIdCancel},
        {"unmapped button does nothing",
         [](DialogScript& s) {
             s.Press(kExtra);
             s.Press(2);
         },
         Platform::kIdCancel},
    };
    for (const Case& c : cases) {
        script.Reset();
        c.script(script);
        Platform::Dialog dialog(StartTemplate());
        EXPECT_EQ(dialog.RunModal(), c.result) << c.name;
        // An empty queue shows that the dialog did not end early. In the last case, had the
        // unmapped button closed the dialog, the press of 2 would still be waiting.
        EXPECT_EQ(script.PendingActions(), 0u) << c.name;
    }
}

// An action that does not fit the dialog is used up, noted as a mismatch, and the loop goes on to
// the next one. Control 1001 exists but is a text, so it counts as a missing button. Only the
// final press of 2 ends the run.
TEST_F(ScriptedDialogs, MismatchingActionsAreRecordedAndSkipped) {
    script.Press(1001);                         // a text, not a button
    script.ChooseSystemCommand(kAboutCommand);  // the plain dialog has no menu
    script.Press(2);
    Platform::Dialog dialog(StartTemplate());
    EXPECT_EQ(dialog.RunModal(), Platform::kIdCancel);
    EXPECT_EQ(script.Transcript(),
              "show 102 \"%NAME%\" depth 1: button 1* \"開始\" | button 2 \"終了\" | "
              "button 3 \"&Details\" | text 1001 \"「%NAME%」を準備しました。\" | "
              "group 1000 \"%NAME% 1.0\"\n"
              "mismatch 102 press of a button the dialog lacks (1001)\n"
              "mismatch 102 system command the menu lacks (16)\n"
              "press 102 2\n"
              "end 102 -> 2\n");
}

TEST_F(ScriptedDialogs, HandlersChangeTextsWhileShown) {
    script.Press(kExtra);
    script.Press(kExtra);
    Platform::Dialog dialog(StartTemplate());
    int presses = 0;
    dialog.MapCommand(kExtra, [&] {
        ++presses;
        EXPECT_TRUE(dialog.SetItemText(kMessage, "押した回数: " + std::to_string(presses)));
        dialog.SetCaption("更新");
        if (presses == 2) {
            // The first press changes the texts and leaves the dialog open; the second passes 42
            // to End(), and RunModal returns that number unchanged even though it is no button id.
            dialog.End(42);
        }
    });
    EXPECT_EQ(dialog.RunModal(), 42);
    // Texts stay readable after the dialog has ended, since the object keeps them apart from what
    // the backend shows. For an id without a control, setting returns false and reading gives an
    // empty string.
    EXPECT_EQ(dialog.ItemText(kMessage), "押した回数: 2");
    EXPECT_EQ(dialog.Caption(), "更新");
    EXPECT_FALSE(dialog.SetItemText(4242, "x"));
    EXPECT_EQ(dialog.ItemText(4242), "");
    std::string transcript = script.Transcript();
    // Searching for both lines as one string also checks that the caption record directly follows
    // the text record of the same press.
    EXPECT_NE(transcript.find("text 102 1001 \"押した回数: 1\"\ncaption 102 \"更新\"\n"),
              std::string::npos)
        << transcript;
    EXPECT_NE(transcript.find("end 102 -> 42\n"), std::string::npos);
}

TEST_F(ScriptedDialogs, MappingReplacesAndRemovesHandlers) {
    Platform::Dialog dialog(StartTemplate());
    int first = 0, second = 0;
    dialog.MapCommand(2, [&] { ++first; });
    // A second mapping for the same id takes the place of the first instead of adding to it, so
    // first stays 0.
    dialog.MapCommand(2, [&] {
        ++second;
        dialog.End(9);
    });
    script.Press(2);
    EXPECT_EQ(dialog.RunModal(), 9);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);

    dialog.MapCommand(2, nullptr);  // back to the default cancel handling
    // The same object is run a second time. With its handler gone, button 2 ends the dialog with
    // kIdCancel again, and second stays at 1.
    script.Press(2);
    EXPECT_EQ(dialog.RunModal(), Platform::kIdCancel);
    EXPECT_EQ(second, 1);
}

class StubbornDialog : public Platform::Dialog {
public:
    StubbornDialog() : Dialog(StartTemplate()) {}
    int cancels = 0;

protected:
    // Both a cancel action and the default handling of button 2 arrive here. As End() is not
    // called, the dialog stays open after either.
    void OnCancel() override { ++cancels; }  // refuses to close
};

TEST_F(ScriptedDialogs, OverriddenCancelKeepsTheDialogButClosedInputEndsIt) {
    StubbornDialog dialog;
    script.Cancel();
    script.Press(2);
    script.Press(1);
    EXPECT_EQ(dialog.RunModal(), Platform::kIdOk);
    // The cancel action and the press of 2 account for the two calls; the press of 1 then ends the
    // run through the default OK handling.
    EXPECT_EQ(dialog.cancels, 2);

    script.Reset();
    script.Cancel();
    EXPECT_EQ(dialog.RunModal(), Platform::kIdCancel);  // input ran out
    // The counter carries over from the first run: the queued cancel makes it 3 and the exhausted
    // input makes it 4. After that last attempt the dialog is ended despite the refusal, otherwise
    // the loop would wait for input that cannot come.
    EXPECT_EQ(dialog.cancels, 4);
}

class EndsAtOnce : public Platform::Dialog {
public:
    EndsAtOnce() : Dialog(StartTemplate()) {}

protected:
    // Ending here makes RunModal return 77 before the backend is involved, so the transcript holds
    // neither a show nor an end record.
    void OnInit() override { End(77); }
};

TEST_F(ScriptedDialogs, EndDuringInitialisationShowsNothing) {
    EndsAtOnce dialog;
    EXPECT_EQ(dialog.RunModal(), 77);
    EXPECT_EQ(script.Transcript(), "");
}

TEST_F(ScriptedDialogs, RunningARunningDialogAgainFails) {
    Platform::Dialog dialog(StartTemplate());
    int nested = 0;
    dialog.MapCommand(kExtra, [&] {
        // The nested call returns -1 at once and must not disturb the outer run: the dialog is
        // still the active one, and the End(5) below still decides the outer result.
        nested = dialog.RunModal();
        EXPECT_EQ(Platform::ActiveDialog(), &dialog);
        dialog.End(5);
    });
    script.Press(kExtra);
    EXPECT_EQ(dialog.RunModal(), 5);
    EXPECT_EQ(nested, -1);
}

TEST_F(ScriptedDialogs, AThrowingHandlerLeavesTheDialogClosed) {
    Platform::Dialog dialog(StartTemplate());
    dialog.MapCommand(kExtra, [] { throw std::runtime_error("boom"); });
    script.Press(kExtra);
    // The exception passes through RunModal to the caller. On the way out the running state and
    // the active dialog have to be cleared, or the second run below would be refused as nested.
    EXPECT_THROW(dialog.RunModal(), std::runtime_error);
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_EQ(Platform::ActiveDialog(), nullptr);
    script.Press(1);
    EXPECT_EQ(dialog.RunModal(), Platform::kIdOk);  // runs again
}

TEST_F(ScriptedDialogs, CommandsPostedFromAnotherThreadRunOnTheLoop) {
    Platform::Dialog dialog(StartTemplate());
    std::thread::id handlerThread;
    dialog.MapCommand(kExtra, [&] {
        handlerThread = std::this_thread::get_id();
        dialog.End(3);
    });
    dialog.PostCommand(kExtra);  // not running: ignored
    // The first action starts a thread that posts the command; the scripted
    // backend takes posted events before its own actions.
    dialog.MapCommand(2, [&] { std::thread([&] { dialog.PostCommand(kExtra); }).join(); });
    script.Press(2);
    EXPECT_EQ(dialog.RunModal(), 3);
    // RunModal runs its loop on the calling thread, so the handler must see the test's own thread
    // id although another thread posted the command.
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST_F(ScriptedDialogs, MessageBoxesAreRecordedAndAnsweredAsTold) {
    struct Case {
        uint32_t type;
        int scripted;  // 0: nothing queued
        int answer;
        // True when the queued answer is not among the box's buttons. It is then recorded as a
        // mismatch and the unattended answer is used: a yes/no box told kIdCancel returns kIdNo,
        // just as an OK/cancel box with nothing queued returns kIdCancel.
        bool mismatch;
    } cases[] = {
        {Platform::kMbOk, 0, Platform::kIdOk, false},
        {Platform::kMbOkCancel, Platform::kIdOk, Platform::kIdOk, false},
        {Platform::kMbOkCancel, 0, Platform::kIdCancel, false},
        {Platform::kMbYesNo | Platform::kMbIconQuestion, Platform::kIdYes, Platform::kIdYes, false},
        {Platform::kMbYesNo, Platform::kIdCancel, Platform::kIdNo, true},
        {Platform::kMbYesNoCancel, Platform::kIdNo, Platform::kIdNo, false},
        {Platform::kMbAbortRetryIgnore, Platform::kIdIgnore, Platform::kIdIgnore, false},
        {Platform::kMbAbortRetryIgnore, 0, Platform::kIdAbort, false},
        {Platform::kMbRetryCancel, Platform::kIdRetry, Platform::kIdRetry, false},
        {Platform::kMbOk | Platform::kMbIconWarning, Platform::kIdYes, Platform::kIdOk, true},
    };
    for (const Case& c : cases) {
        script.Reset();
        if (c.scripted != 0) {
            script.Answer(c.scripted);
        }
        EXPECT_EQ(Platform::ShowMessageBox("続けますか？", "確認", c.type), c.answer) << c.type;
        std::vector<Platform::ScriptedRecord> records = script.Records();
        // A refused answer adds a mismatch record ahead of the message record. Without one,
        // front() and back() are the same record, so the checks on back() hold for both cases.
        ASSERT_EQ(records.size(), c.mismatch ? 2u : 1u) << c.type;
        EXPECT_EQ(records.front().kind, c.mismatch ? Platform::ScriptedRecord::Kind::Mismatch
                                                   : Platform::ScriptedRecord::Kind::MessageBox);
        EXPECT_EQ(records.back().text, "続けますか？");
        EXPECT_EQ(records.back().caption, "確認");
        EXPECT_EQ(records.back().type, c.type);
        EXPECT_EQ(records.back().answer, c.answer);
        EXPECT_EQ(records.back().depth, 0);  // no dialog owns it
    }
    script.Reset();
    // Null pointers are accepted: a null text is shown as an empty string and a null caption as
    // "Error".
    Platform::ShowMessageBox(nullptr, nullptr, Platform::kMbOk);
    EXPECT_EQ(script.Transcript(), "message \"\" \"Error\" 0x0 -> 1\n");
}

TEST_F(ScriptedDialogs, StoppingTheServiceRestoresTheHeadlessMessageBox) {
    Platform::StopDialogService();
    EXPECT_EQ(Platform::CurrentDialogBackend(), Platform::DialogBackendKind::None);
    // This answer would be valid for the box, yet it must stay unused. With the service stopped,
    // the call returns kIdNo by itself, records nothing and leaves the queue at one entry.
    script.Answer(Platform::kIdYes);
    EXPECT_EQ(Platform::ShowMessageBox("q", "c", Platform::kMbYesNo), Platform::kIdNo);
    EXPECT_EQ(script.Transcript(), "");
    EXPECT_EQ(script.PendingAnswers(), 1u);
}

// A single ampersand becomes the backend's mark, a doubled one becomes a literal ampersand, and a
// trailing one is dropped. A mark character already in the text is doubled, so "snake_case" gives
// "snake__case" for '_'. Mark 0 removes the ampersand without a substitute, and noPrefix passes
// the text through unchanged.
TEST(DialogText, MnemonicMarksBecomeTheBackendsOwn) {
    struct Case {
        const char* text;
        bool noPrefix;
        char mark;
        const char* shown;
    } cases[] = {
        {"&Start", false, '_', "_Start"},
        {"a&&b", false, '_', "a&b"},
        {"snake_case", false, '_', "snake__case"},
        {"&Start", false, 0, "Start"},
        {"end&", false, '_', "end"},
        {"&Start_&&", true, '_', "&Start_&&"},
        {"開始(&S)", false, '_', "開始(_S)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::ShownText(c.text, c.noPrefix, c.mark), c.shown) << c.text;
    }
}

TEST(DialogIcon, ClosestImageAndRegistry) {
    Platform::Icon icon = SolidIcon(0xFF000000);
    struct Case {
        // The images are 16, 32, 48 and 256 wide, and the nearest width wins. 40 is 8 away from
        // both 32 and 48, and the tie goes to the smaller; 41 is 9 from 32 but 7 from 48. Sizes
        // outside the range get the nearest end.
        int wanted, width;
    } cases[] = {{16, 16}, {20, 16}, {30, 32}, {40, 32}, {41, 48}, {1000, 256}, {0, 16}};
    for (const Case& c : cases) {
        ASSERT_NE(icon.Closest(c.wanted), nullptr);
        EXPECT_EQ(icon.Closest(c.wanted)->width, c.width) << c.wanted;
    }
    EXPECT_EQ(Platform::Icon().Closest(32), nullptr);

    Platform::RegisterIcon(9001, icon);
    // Registering an id again replaces its icon, which the white pixel below confirms. An id that
    // was not registered gives a null pointer.
    Platform::RegisterIcon(9001, SolidIcon(0xFFFFFFFF));
    ASSERT_NE(Platform::FindIcon(9001), nullptr);
    EXPECT_EQ(Platform::FindIcon(9001)->images[0].pixels[0], 0xFFFFFFFFu);
    EXPECT_EQ(Platform::FindIcon(9002), nullptr);
}

TEST(DialogMessageBoxButtons, EachTypeOffersItsButtonsDefaultFirst) {
    using V = std::vector<int>;
    // Icon bits do not affect the button list. The first button listed is not the unattended
    // answer: an OK/cancel box lists OK first but returns kIdCancel when nothing is queued.
    EXPECT_EQ(Platform::MessageBoxButtons(Platform::kMbOk | Platform::kMbIconError),
              V{Platform::kIdOk});
    // The extra parentheses are needed because the preprocessor would take the comma inside the
    // braces as separating macro arguments.
    EXPECT_EQ(Platform::MessageBoxButtons(Platform::kMbOkCancel),
              (V{Platform::kIdOk, Platform::kIdCancel}));
    EXPECT_EQ(Platform::MessageBoxButtons(Platform::kMbAbortRetryIgnore),
              (V{Platform::kIdAbort, Platform::kIdRetry, Platform::kIdIgnore}));
    EXPECT_EQ(Platform::MessageBoxButtons(Platform::kMbYesNoCancel),
              (V{Platform::kIdYes, Platform::kIdNo, Platform::kIdCancel}));
    EXPECT_EQ(Platform::MessageBoxButtons(Platform::kMbYesNo),
              (V{Platform::kIdYes, Platform::kIdNo}));
    EXPECT_EQ(Platform::MessageBoxButtons(Platform::kMbRetryCancel),
              (V{Platform::kIdRetry, Platform::kIdCancel}));
    EXPECT_EQ(Platform::MessageBoxButtons(0x7), V{Platform::kIdOk});  // unknown set
}

}  // namespace

// ---------------------------------------------------------------------------
// Value controls

namespace {

// The expected transcripts and some later tests spell these ids out as numbers, so a change here
// has to be carried over to them.
constexpr int kEdit = 10, kCheck = 11, kRadioA = 12, kRadioB = 13, kLabel = 14, kRadioC = 15,
              kBar = 16, kScroll = 17, kList = 18;

// The order of the controls matters as well as their ids: the radio group test addresses them by
// position, with A at 2, B at 3, the text at 4 and C at 5. List entries are separated by newlines
// within one text.
Platform::DialogTemplate ValueTemplate() {
    using Platform::ControlKind;
    Platform::DialogTemplate t;
    t.id = 300;
    t.caption = "値";
    t.width = 200;
    t.height = 120;
    t.style = Platform::kDialogPixels;
    auto control = [](ControlKind kind, int id, std::string text, uint32_t style = 0,
                      int value = 0) {
        Platform::ControlTemplate c;
        c.kind = kind;
        c.id = id;
        c.text = std::move(text);
        c.style = style;
        c.value = value;
        return c;
    };
    t.controls = {
        control(ControlKind::Edit, kEdit, "初め", Platform::kControlPassword),
        control(ControlKind::CheckBox, kCheck, "確認", 0, 1),
        control(ControlKind::RadioButton, kRadioA, "A", Platform::kControlGroup, 1),
        control(ControlKind::RadioButton, kRadioB, "B"),
        control(ControlKind::Text, kLabel, "間"),
        control(ControlKind::RadioButton, kRadioC, "C"),  // same group across the text
        control(ControlKind::ProgressBar, kBar, ""),
        control(ControlKind::ScrollBar, kScroll, ""),
        control(ControlKind::DropDownList, kList, "一\n二\n三", 0, 1),
        control(ControlKind::Button, Platform::kIdOk, "OK", Platform::kControlDefault),
    };
    return t;
}

// Records what the loop reports and ends on OK.
class ValueDialog : public Platform::Dialog {
public:
    ValueDialog() : Dialog(ValueTemplate()) {}
    std::vector<std::string> events;

protected:
    void OnShown() override { events.push_back("shown"); }
    // Reading the text and value back from the dialog, instead of from arguments, shows that its
    // state is already updated when this is called.
    void OnControlChanged(int id) override {
        events.push_back("changed " + std::to_string(id) + " " + ItemText(id) + " " +
                         std::to_string(ItemValue(id)));
    }
    void OnScroll(int id, int code, int position) override {
        events.push_back("scroll " + std::to_string(id) + " " + std::to_string(code) + " " +
                         std::to_string(position));
        // Storing the position is what adds "value 300 17 40" after the scroll record, and the
        // test later reads 40 back from the control.
        SetItemValue(id, position);
    }
};

}  // namespace

TEST_F(ScriptedDialogs, ValueControlsShowChangeAndReadBack) {
    ValueDialog dialog;
    script.Type(kEdit, "秘密の言葉");
    script.SetValue(kRadioC, 1);
    script.SetValue(kList, 2);
    script.Scroll(kScroll, Platform::kScrollThumbPosition, 40);
    script.SetValue(kEdit, 1);  // an edit is typed into, not set: skipped
    script.Press(Platform::kIdOk);
    // Set before the run, the range is already part of the show record as "0..500=0" and produces
    // no record of its own. The scroll bar, whose range is not set, shows 0..100.
    EXPECT_TRUE(dialog.SetItemRange(kBar, 0, 500));
    EXPECT_EQ(dialog.RunModal(), Platform::kIdOk);

    EXPECT_EQ(dialog.ItemText(kEdit), "秘密の言葉");  // the model keeps what was typed
    EXPECT_EQ(dialog.ItemValue(kRadioA), 0);          // choosing C cleared A
    EXPECT_EQ(dialog.ItemValue(kRadioC), 1);
    EXPECT_EQ(dialog.ItemValue(kList), 2);
    EXPECT_EQ(dialog.ItemValue(kScroll), 40);
    int minimum = 0, maximum = 0;
    EXPECT_TRUE(dialog.ItemRange(kBar, &minimum, &maximum));
    EXPECT_EQ(maximum, 500);
    EXPECT_FALSE(dialog.SetItemValue(99, 1));
    EXPECT_EQ(dialog.ItemValue(99), 0);

    std::vector<std::string> expected = {
        "shown",          "changed 10 秘密の言葉 0", "changed 15 C 1", "changed 18 一\n二\n三 2",
        "scroll 17 4 40",
    };
    // Choosing C clears A without a change event for A, the scroll is reported through OnScroll
    // alone, and the rejected change of the edit leaves no event.
    EXPECT_EQ(dialog.events, expected);
    EXPECT_EQ(script.Transcript(),
              "show 300 \"値\" depth 1: edit 10 \"初め\" (password) | check 11 \"確認\" =1 | "
              "radio+ 12 \"A\" =1 | radio 13 \"B\" =0 | text 14 \"間\" | radio 15 \"C\" =0 | "
              "progress 16 \"\" 0..500=0 | scroll 17 \"\" 0..100=0 | list 18 \"一|二|三\" =1 | "
              "button 1* \"OK\"\n"
              "type 300 10 \"秘密の言葉\"\n"
              "set 300 15 1\n"
              "set 300 18 2\n"
              "scroll 300 17 4 40\n"
              "value 300 17 40\n"
              "mismatch 300 change of a control the dialog lacks (10)\n"
              "press 300 1\n"
              "end 300 -> 1\n");
}

TEST_F(ScriptedDialogs, RadioGroupsRunFromGroupMarkToGroupMark) {
    Platform::DialogTemplate t = ValueTemplate();
    // The argument is a position in the controls list, not a control id. From C the group reaches
    // back to the mark on A and skips the text between them. Once C carries a mark too, the group
    // from B stops before it and C stands alone.
    std::vector<size_t> group = Platform::RadioGroupOf(t, 5);  // C: A's group, across the text
    EXPECT_EQ(group, (std::vector<size_t>{2, 3, 5}));
    t.controls[5].style |= Platform::kControlGroup;  // C starts a group of its own
    EXPECT_EQ(Platform::RadioGroupOf(t, 3), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(Platform::RadioGroupOf(t, 5), (std::vector<size_t>{5}));
}

TEST_F(ScriptedDialogs, ADialogThatKeepsRunningIgnoresClosedInputUntilEnded) {
    Platform::DialogTemplate t = ValueTemplate();
    t.style |= Platform::kDialogKeepsRunning;
    struct Kept : Platform::Dialog {
        using Dialog::Dialog;
        int cancels = 0;
        void OnCancel() override { ++cancels; }
    } dialog(t);
    std::thread ender([&] {
        // Waits until the dialog runs before touching it, so that the value change and the End()
        // reach a live loop. The value is set first so that its record exists by the time the run
        // ends.
        while (!dialog.IsRunning()) {
            std::this_thread::yield();
        }
        dialog.SetItemValue(kBar, 30);
        dialog.End(5);
    });
    EXPECT_EQ(dialog.RunModal(), 5);
    // Joining before dialog and ender go out of scope is required: the thread refers to dialog,
    // and destroying a joinable std::thread terminates the program.
    ender.join();
    EXPECT_EQ(dialog.cancels, 0);  // closed input is no cancel here
    EXPECT_NE(script.Transcript().find("value 300 16 30\n"), std::string::npos);
}

namespace {

// Disables its OK button once shown; the check box was disabled before.
class EnablingDialog : public Platform::Dialog {
public:
    EnablingDialog() : Dialog(ValueTemplate()) {}

protected:
    // Disabling the button only after the dialog is shown gives the change its own "enable 300 1
    // 0" record.
    void OnShown() override { EnableItem(1, false); }
};

}  // namespace

TEST_F(ScriptedDialogs, DisabledControlsTakeNoInput) {
    EnablingDialog dialog;
    EXPECT_TRUE(dialog.EnableItem(11, false));
    // An unknown id makes both calls return false, so a false from IsItemEnabled can mean either a
    // disabled control or none at all.
    EXPECT_FALSE(dialog.EnableItem(99, false));
    EXPECT_FALSE(dialog.IsItemEnabled(11));
    EXPECT_TRUE(dialog.IsItemEnabled(10));
    EXPECT_FALSE(dialog.IsItemEnabled(99));
    script.Press(1);
    script.SetValue(11, 0);
    // Needed to end the run, since the press of the disabled OK button and the change of the
    // disabled check box are both recorded as mismatches and skipped.
    script.Cancel();
    EXPECT_EQ(dialog.RunModal(), Platform::kIdCancel);
    EXPECT_FALSE(dialog.IsItemEnabled(1));  // the model keeps it
    const std::string transcript = script.Transcript();
    EXPECT_NE(transcript.find("enable 300 1 0\n"
                              "mismatch 300 press of a disabled button (1)\n"
                              "mismatch 300 change of a disabled control (11)\n"
                              "cancel 300\n"),
              std::string::npos)
        << transcript;
    // Enabled again for the next run, the button ends it.
    EXPECT_TRUE(dialog.EnableItem(11, true));
    // In the second run the check box takes its new value because it was enabled again. OnShown
    // disables the OK button once more, so this run too is ended by the cancel action.
    script.Reset();
    script.SetValue(11, 0);
    script.Cancel();
    EXPECT_EQ(dialog.RunModal(), Platform::kIdCancel);
    EXPECT_NE(script.Transcript().find("set 300 11 0\n"), std::string::npos) << script.Transcript();
}
