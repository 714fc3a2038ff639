// The custom dialog: its row layout (no display needed) and its runs through
// the scripted dialog service.
#include "common/environment/s_custom_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/environment/environment_test_support.h"
#include "common/environment/s_environment_text.h"
#include "platform/ui/dialog.h"

namespace {

using EnvironmentTestSupport::ScriptedService;
using SSystem::SCustomDialog;
using Info = SCustomDialog::ELEMENT_INFO;
using Rect = SCustomDialog::LAYOUT_RECT;

// Covers a dialog built from a flat array of items, in two halves. The layout tests hand made-up
// sizes to static functions and compare the rectangles, so no window is involved. The run tests
// queue input on a scripted dialog service, call DoModal, which plays that input back, and then
// check the result, the values held by the items and the transcript. Input has to be queued before
// DoModal, and a Reset separates one run's input and transcript from the next.
Info Element(const char16_t* id, uint32_t type, uint32_t flags, const char16_t* text = u"",
             int32_t value = 0) {
    // Value initialization leaves the callback, user data, options and minimum width null or zero
    // until a test sets them.
    Info info{};
    info.id = id;
    info.type = type;
    info.flags = flags;
    info.text = text;
    info.value = value;
    // The scroll bar test depends on this range: its page step is 100 / 16 = 6.
    info.maximum = 100;
    return info;
}

// Lays out items of the given sizes; returns the layout's size.
Rect Layout(const std::vector<Info>& items, std::vector<Rect>& rects,
            const std::vector<std::pair<int, int>>& sizes) {
    rects.clear();
    // Only the sizes go in. LayoutItems works on the same vector, filling in the positions and
    // also changing sizes where an item has to grow, such as a group box.
    for (auto [w, h] : sizes) {
        rects.push_back({0, 0, w, h});
    }
    return SCustomDialog::LayoutItems(items, rects);
}

void ExpectRects(const std::vector<Rect>& rects, const std::vector<Rect>& expected) {
    // An ASSERT, because the loop indexes both vectors with the same counter.
    ASSERT_EQ(rects.size(), expected.size());
    for (size_t i = 0; i < rects.size(); ++i) {
        EXPECT_EQ(rects[i].x, expected[i].x) << "item " << i;
        EXPECT_EQ(rects[i].y, expected[i].y) << "item " << i;
        EXPECT_EQ(rects[i].width, expected[i].width) << "item " << i;
        EXPECT_EQ(rects[i].height, expected[i].height) << "item " << i;
    }
}

TEST(CustomDialogLayout, ButtonsOfARightAlignedRowEndAtTheRightEdge) {
    std::vector<Info> items = {
        Element(u"label", SCustomDialog::itemText, 0),
        Element(u"name", SCustomDialog::itemEdit, SCustomDialog::flagEndOfLine),
        Element(u"ok", SCustomDialog::itemButton, SCustomDialog::flagPositiveButton),
        Element(u"cancel", SCustomDialog::itemButton,
                SCustomDialog::flagNegativeButton | SCustomDialog::flagEndOfLine |
                    SCustomDialog::flagLineRight),
    };
    std::vector<Rect> rects;
    // The first row is 18 high, so the 16 high label is centred one pixel down, at 17. The second
    // row starts at 16 + 18 + 6 = 40. Before the shift the buttons stand at 16 and 54, and the row
    // ends at 54 + 58 + 8 + 16 = 136; adding 12 gives 28 and 66.
    Rect size = Layout(items, rects, {{36, 16}, {64, 18}, {30, 22}, {58, 22}});
    // Row 1 ends at 60 + 64 + 8 + 16 = 148 (the right edge); row 2 at 136 and
    // moves right by 12.
    ExpectRects(rects, {{16, 17, 36, 16}, {60, 16, 64, 18}, {28, 40, 30, 22}, {66, 40, 58, 22}});
    EXPECT_EQ(size.width, 132);  // 148 - 16
    EXPECT_EQ(size.height, 52);  // two rows and their gaps
    // The last button stops 24 before the edge because the gap of 8 after an item and the margin
    // of 16 belong to the row.
    EXPECT_EQ(rects[3].x + rects[3].width, 148 - 24);
}

TEST(CustomDialogLayout, AGroupBoxHoldsItsItemsAndMovesWithThem) {
    std::vector<Info> items = {
        Element(u"group", SCustomDialog::itemGroupBox, 0),
        Element(u"check", SCustomDialog::itemCheck,
                SCustomDialog::flagEndOfGroupBox | SCustomDialog::flagEndOfLine),
        Element(u"after", SCustomDialog::itemText, 0),
    };
    std::vector<Rect> rects;
    // The check box's end-of-line flag closes the row inside the box, so the text that follows
    // still stands on the box's own row. The inner range is 50 + 8 + 16 = 74 wide and 18 + 6 = 24
    // high. The text starts at 16 + 88 + 8 = 112 and is centred against the box at 16 + (60 - 16)
    // / 2 = 38.
    Rect size = Layout(items, rects, {{40, 20}, {50, 18}, {30, 16}});
    // Inside: the check box at (c, c + 4) = (20, 24); the inner range is 74
    // by 24, so the box is 74 + 30 - 16 by 24 + 20 + 16.
    ExpectRects(rects, {{16, 16, 88, 60}, {36, 40, 50, 18}, {112, 38, 30, 16}});
    EXPECT_EQ(size.width, 150);
    EXPECT_EQ(size.height, 66);
}

TEST(CustomDialogLayout, ColumnsLineUpAndTheRestOfTheRowFollows) {
    std::vector<Info> items = {
        Element(u"a", SCustomDialog::itemText, 0),
        Element(u"a-edit", SCustomDialog::itemEdit,
                SCustomDialog::flagArrangeCol1 | SCustomDialog::flagEndOfLine),
        Element(u"b", SCustomDialog::itemText, 0),
        Element(u"b-edit", SCustomDialog::itemEdit,
                SCustomDialog::flagArrangeCol1 | SCustomDialog::flagEndOfLine),
    };
    std::vector<Rect> rects;
    // Without the column flag the edits would start at 16 + 20 + 8 = 44 and 16 + 60 + 8 = 84. The
    // column takes the larger, so both stand at 84, and the width is 84 + 64 + 8 + 16 - 16 = 156.
    Rect size = Layout(items, rects, {{20, 16}, {64, 18}, {60, 16}, {64, 18}});
    ExpectRects(rects, {{16, 17, 20, 16}, {84, 16, 64, 18}, {16, 41, 60, 16}, {84, 40, 64, 18}});
    EXPECT_EQ(size.width, 156);
}

TEST(CustomDialogLayout, FullWidthAndCentredRows) {
    std::vector<Info> items = {
        Element(u"t", SCustomDialog::itemText, SCustomDialog::flagEndOfLine),
        Element(u"bar", SCustomDialog::itemProgress,
                SCustomDialog::flagFullWidth | SCustomDialog::flagEndOfLine),
        Element(u"ok", SCustomDialog::itemButton,
                SCustomDialog::flagLineCenter | SCustomDialog::flagEndOfLine),
    };
    std::vector<Rect> rects;
    // The full-width bar grows from 100 to 108, since 140 - 16 - 16 = 108. The button moves by
    // (140 - 70) / 2 = 35, from 16 to 51. The rows start at 16, 16 + 16 + 6 = 38 and 38 + 16 + 6 =
    // 60.
    Layout(items, rects, {{40, 16}, {100, 16}, {30, 22}});
    // The widest row ends at 140: the bar reaches 16 before it, and the
    // button's row (ending at 70) moves right by half the difference.
    ExpectRects(rects, {{16, 16, 40, 16}, {16, 38, 108, 16}, {51, 60, 30, 22}});
}

TEST(CustomDialogLayout, ControlSizesFollowTheKindAndTheText) {
    auto measure = [](const std::string& text, int* w, int* h) {
        *w = 7 * int(text.size());
        *h = 14;
        return true;
    };
    // Leaves the outputs unset, so a size can come only from the fallback values.
    auto failing = [](const std::string&, int*, int*) { return false; };
    Info multi = Element(u"", SCustomDialog::itemEdit, 0);
    multi.options = SSystem::editboxStyleMultiLine;
    Info wide = Element(u"", SCustomDialog::itemText, SCustomDialog::flagMinWidth);
    wide.minWidth = 80;
    // From the measured 21 by 14, a text is 21 + 8 by 14 + 2, a button 21 + 16 by 14 + 8, and a
    // check box 21 + 24 by 14 + 4. A multi-line edit is three lines high, 3 * 14 + 4 = 46. An edit
    // stays 64 wide even when measuring fails, so its width does not come from the text, and a
    // kind that is not known takes no room at all.
    struct Case {
        Info info;
        bool measured;
        int width, height;
    } cases[] = {
        {Element(u"", SCustomDialog::itemText, 0), true, 29, 16},
        {Element(u"", SCustomDialog::itemEdit, 0), true, 64, 18},
        {multi, true, 64, 46},
        {Element(u"", SCustomDialog::itemButton, 0), true, 37, 22},
        {Element(u"", SCustomDialog::itemCheck, 0), true, 45, 18},
        {Element(u"", SCustomDialog::itemRadio, 0), true, 45, 18},
        {Element(u"", SCustomDialog::itemGroupBox, 0), true, 45, 18},
        {Element(u"", SCustomDialog::itemProgress, 0), true, 100, 16},
        {Element(u"", SCustomDialog::itemScroll, 0), true, 100, 16},
        {Element(u"", SCustomDialog::itemDropDownList, 0), true, 64, 22},
        {Element(u"", SCustomDialog::itemNull, 0), true, 0, 0},
        {Element(u"", 12, 0), true, 0, 0},
        {wide, true, 80, 16},
        {Element(u"", SCustomDialog::itemText, 0), false, 208, 22},  // 200 by 20
        {Element(u"", SCustomDialog::itemEdit, 0), false, 64, 20},   // line height 16
    };
    for (const Case& c : cases) {
        // The unary plus turns each lambda into a plain function pointer, so both branches have
        // the same type.
        Rect size = SCustomDialog::ControlSize(c.info, "abc", c.measured ? +measure : +failing);
        EXPECT_EQ(size.width, c.width) << "kind " << c.info.type;
        EXPECT_EQ(size.height, c.height) << "kind " << c.info.type;
    }
}

// ---------------------------------------------------------------------------
// Runs

class CustomDialog : public ScriptedService {
protected:
    // A label, a name field (wide enough to push the buttons' row), and OK
    // and cancel at the right.
    void UseNameDialog(SCustomDialog& dialog, SCustomDialog::Callback callback = nullptr) {
        Info name = Element(u"name", SCustomDialog::itemEdit,
                            SCustomDialog::flagEndOfLine | SCustomDialog::flagMinWidth);
        name.minWidth = 150;
        Info ok =
            Element(u"ok", SCustomDialog::itemButton, SCustomDialog::flagPositiveButton, u"OK");
        ok.callback = callback;
        ok.userData = this;
        // Controls are numbered from 100 in the order of this array, so the scripts below type
        // into 101, press 102 for OK and press 103 for cancel. Moving an item changes those
        // numbers.
        Info items[] = {
            Element(u"label", SCustomDialog::itemText, 0, u"名前"),
            name,
            ok,
            Element(u"cancel", SCustomDialog::itemButton,
                    SCustomDialog::flagNegativeButton | SCustomDialog::flagEndOfLine |
                        SCustomDialog::flagLineRight,
                    u"キャンセル"),
        };
        dialog.SetCustomItems(items, 4);
        // The caption is set apart from the items, and it shows up in quotes after the window's
        // number in the transcript.
        dialog.m_strCaption = SSystem::SString(u"題");
    }
    std::vector<std::string> calls;
};

TEST_F(CustomDialog, ButtonsEndWithTheirKindAndTheCloseBoxCancels) {
    // Each case queues at most one input. The platform's own OK id is not the id of the item named
    // "ok", which is 102, so pressing it does not give the positive result.
    struct Case {
        void (*act)(Platform::DialogScript&);
        int result;
    } cases[] = {
        {[](Platform::DialogScript& s) { s.Press(102); }, SCustomDialog::resultPositive},
        {[](Platform::DialogScript& s) { s.Press(103); }, SCustomDialog::resultNegative},
        {[](Platform::DialogScript& s) { s.Cancel(); }, SCustomDialog::resultNegative},
        {[](Platform::DialogScript&) {}, SCustomDialog::resultNegative},  // no input left
        {[](Platform::DialogScript& s) { s.Press(Platform::kIdOk); },
         SCustomDialog::resultNegative},
    };
    for (const Case& c : cases) {
        // Drops the input and the transcript of the previous case, so each dialog sees only its
        // own.
        script.Reset();
        SCustomDialog dialog;
        UseNameDialog(dialog);
        c.act(script);
        EXPECT_EQ(dialog.DoModal(0, 0, nullptr), c.result);
    }

    // The first run's window: sizes measured by the script (7 pixels per
    // ASCII character, 14 for others, 14 high), the buttons at the right.
    script.Reset();
    script.Press(102);
    SCustomDialog dialog;
    UseNameDialog(dialog);
    dialog.DoModal(0, 0, nullptr);
    std::vector<Platform::ScriptedRecord> records = script.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(script.Transcript(),
              "show 1100 \"題\" depth 1: text 100 \"名前\" | edit 101 \"\" | button 102 \"OK\" | "
              "button 103 \"キャンセル\"\n"
              "press 1100 102\n"
              "end 1100 -> 0\n");
    const auto& controls = records[0].controls;
    ASSERT_EQ(controls.size(), 4u);
    EXPECT_EQ(controls[0].rect.x, 16);
    // Two wide characters measure 28, and a text adds 8.
    EXPECT_EQ(controls[0].rect.width, 36);
    // The minimum width replaces the usual 64 of an edit.
    EXPECT_EQ(controls[1].rect.width, 150);
    // Row 1 ends at 16 + 36 + 8 + 150 + 8 + 16 = 234; the buttons (30 and
    // 86 wide) end 24 before it.
    EXPECT_EQ(controls[3].rect.x + controls[3].rect.width, 234 - 24);
    // The cancel button starts at 210 - 86 = 124, and OK ends 8 before it, at 86 + 30 = 116.
    EXPECT_EQ(controls[2].rect.x + 30 + 8, controls[3].rect.x);
}

TEST_F(CustomDialog, ValuesAreReadBackAndKeptAcrossRuns) {
    SCustomDialog dialog;
    UseNameDialog(dialog);
    // Queued ahead of the press, because the press ends the dialog and the text has to be in the
    // field by then.
    script.Type(101, "42");
    script.Press(102);
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), 0);
    // The number is parsed from the typed text, so one edit answers to both getters.
    EXPECT_EQ(dialog.GetInputIntegerAs(u"name"), 42);
    EXPECT_EQ(SSystem::EnvironmentNarrow(dialog.GetInputStringAs(u"name")), "42");
    EXPECT_EQ(SSystem::EnvironmentNarrow(dialog.GetInputStringAs(u"label")), "名前");
    EXPECT_EQ(dialog.GetInputIntegerAs(u"label"), 0);  // not a number
    // An unknown id and a text that is not a number both give 0, so this getter alone cannot tell
    // whether an item exists.
    EXPECT_EQ(dialog.GetInputIntegerAs(u"nothing"), 0);
    EXPECT_EQ(dialog.GetInputStringAs(u"nothing"), nullptr);
    EXPECT_EQ(dialog.FindItem(u"Name"), nullptr);  // ids compare exactly
    dialog.SetItemIntegerAs(u"nothing", 5);        // ignored
    dialog.SetItemStringAs(u"nothing", u"x");

    // The next run starts from what the last one left; ids start at 100 again.
    script.Reset();
    script.Press(103);
    // This run ends through the negative button, and the edit is shown with the text typed in the
    // run before.
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), 1);
    EXPECT_NE(script.Transcript().find("edit 101 \"42\""), std::string::npos)
        << script.Transcript();
}

TEST_F(CustomDialog, RadioButtonsGroupUntilEndOfRadio) {
    // The end flag on r3 closes the first group, so r4 starts a group of its own and both groups
    // can hold a set button at once. In the transcript, "radio+" marks the first button of a
    // group.
    Info items[] = {
        Element(u"r1", SCustomDialog::itemRadio, 0, u"一", 1),
        Element(u"r2", SCustomDialog::itemRadio, 0, u"二"),
        Element(u"r3", SCustomDialog::itemRadio, SCustomDialog::flagEndOfRadio, u"三"),
        Element(u"r4", SCustomDialog::itemRadio, SCustomDialog::flagEndOfLine, u"四", 1),
    };
    SCustomDialog dialog;
    dialog.SetCustomItems(items, 4);
    script.SetValue(102, 1);  // r3: clears r1, not r4
    script.Cancel();
    // A cancelled run still reads its controls back, which is why the checks below find r3 set and
    // r1 cleared.
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), 1);
    EXPECT_EQ(script.Transcript(),
              "show 1100 \"\" depth 1: radio+ 100 \"一\" =1 | radio 101 \"二\" =0 | "
              "radio 102 \"三\" =0 | radio+ 103 \"四\" =1\n"
              "set 1100 102 1\n"
              "cancel 1100\n"
              "end 1100 -> 1\n");
    EXPECT_EQ(dialog.GetInputIntegerAs(u"r1"), 0);
    EXPECT_EQ(dialog.GetInputIntegerAs(u"r3"), 1);
    EXPECT_EQ(dialog.GetInputIntegerAs(u"r4"), 1);
}

// Logs the item's id, the event and the value at the time of the call, so the order of calls and
// the state they saw can be compared as text. The user data must point to a vector of strings. For
// the item "check" it also changes three other items, to show that a callback may alter the dialog
// while it is on screen.
int RecordCall(SCustomDialog* dialog, SCustomDialog::Item* item, int event, void* data) {
    auto* calls = static_cast<std::vector<std::string>*>(data);
    calls->push_back(SSystem::EnvironmentNarrow(item->m_info.id) + " " + std::to_string(event) +
                     " " + std::to_string(item->m_info.value));
    if (SSystem::EnvironmentNarrow(item->m_info.id) == "check") {
        dialog->SetItemIntegerAs(u"bar", 50);
        dialog->SetItemStringAs(u"label", u"変更");
        dialog->SetItemIntegerAs(u"count", 7);
    }
    // Zero leaves the event to the dialog's usual handling.
    return 0;
}

TEST_F(CustomDialog, AScrollBarPagesBySixteenthsAndStopsAtItsEnd) {
    Info scroll = Element(u"scroll", SCustomDialog::itemScroll, SCustomDialog::flagEndOfLine);
    scroll.callback = &RecordCall;
    scroll.userData = &calls;
    SCustomDialog dialog;
    dialog.SetCustomItems(&scroll, 1);
    // Sixteen steps of 6 reach 96. The seventeenth would give 102 and is held at the maximum of
    // 100.
    for (int i = 0; i < 17; ++i) {
        script.Scroll(100, Platform::kScrollPageRight);
    }
    script.Scroll(100, Platform::kScrollLineLeft);
    // The value stays at 99, but the callback is still called, so 99 appears twice in the expected
    // list.
    script.Scroll(100, Platform::kScrollThumbTrack, 3);         // changes nothing
    // The position is cut to 16 bits, 70000 - 65536 = 4464, and then held at the maximum of 100.
    script.Scroll(100, Platform::kScrollThumbPosition, 70000);  // 16-bit: 4464
    script.Scroll(100, Platform::kScrollThumbPosition, 30);
    script.Scroll(100, Platform::kScrollLeft);
    script.Scroll(100, Platform::kScrollPageLeft);  // stays at the minimum
    script.Cancel();
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), 1);
    std::vector<std::string> expected;
    // The first sixteen page steps: 6, 12 and so on up to 96. The seventeenth breaks the pattern
    // and opens the list below.
    for (int i = 1; i <= 16; ++i) {
        expected.push_back("scroll 2 " + std::to_string(6 * i));
    }
    // In order: the last page step, one line left, the ignored tracking, the oversized position,
    // the position 30, the jump to the start, and the page left that stays there.
    for (int value : {100, 99, 99, 100, 30, 0, 0}) {
        expected.push_back("scroll 2 " + std::to_string(value));
    }
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(dialog.GetInputIntegerAs(u"scroll"), 0);
}

TEST_F(CustomDialog, CallbacksSeeChangesAndMayKeepTheDialogOpen) {
    Info check = Element(u"check", SCustomDialog::itemCheck, 0, u"確認");
    check.callback = &RecordCall;
    check.userData = &calls;
    Info stay =
        Element(u"stay", SCustomDialog::itemButton, SCustomDialog::flagPositiveButton, u"残る");
    // A value other than zero tells the dialog that the click is dealt with, so the positive flag
    // of this button does not end the run.
    stay.callback = [](SCustomDialog*, SCustomDialog::Item* item, int event, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(
            SSystem::EnvironmentNarrow(item->m_info.id) + " " + std::to_string(event));
        return 1;  // handled: the dialog stays
    };
    stay.userData = &calls;
    // Numbered from 100, this gives check 101, bar 102, count 103, list 104, stay 105, plain 106
    // and neutral 107, which are the ids the script uses.
    Info items[] = {
        Element(u"label", SCustomDialog::itemText, 0, u"元"),
        check,
        Element(u"bar", SCustomDialog::itemProgress, SCustomDialog::flagEndOfLine),
        Element(u"count", SCustomDialog::itemEdit, 0, u"1"),
        Element(u"list", SCustomDialog::itemDropDownList, SCustomDialog::flagEndOfLine,
                u"赤\n緑\n青", 0),
        stay,
        Element(u"plain", SCustomDialog::itemButton, 0, u"何もしない"),
        Element(u"neutral", SCustomDialog::itemButton, SCustomDialog::flagNeutralButton, u"後で"),
    };
    SCustomDialog dialog;
    dialog.SetCustomItems(items, 8);
    // Comes first, since its callback changes the label, the bar and the count that are checked
    // after the run.
    script.SetValue(101, 1);  // the check box
    script.Press(105);        // stay: its callback keeps the dialog
    script.Press(106);        // a button without a kind does nothing
    script.SetValue(104, 2);  // the list
    script.Press(107);        // neutral: 7
    // Only the last press ends the dialog. Had "stay" or "plain" ended it, the list would still be
    // at 0 and the result would differ.
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), SCustomDialog::resultNeutral);
    // The item already holds its new value of 1 when its callback runs. The other items that were
    // changed or pressed have no callback and leave no entry.
    EXPECT_EQ(calls, (std::vector<std::string>{"check 2 1", "stay 1"}));
    EXPECT_EQ(dialog.GetInputIntegerAs(u"check"), 1);
    EXPECT_EQ(dialog.GetInputIntegerAs(u"bar"), 50);
    EXPECT_EQ(dialog.GetInputIntegerAs(u"count"), 7);
    // For a list the value is the index of the chosen line, counted from 0, so 2 is the third
    // entry.
    EXPECT_EQ(dialog.GetInputIntegerAs(u"list"), 2);
    EXPECT_EQ(SSystem::EnvironmentNarrow(dialog.GetInputStringAs(u"label")), "変更");
    // A null string does not prove that an item is missing: a list that exists has a number but no
    // string.
    EXPECT_EQ(dialog.GetInputStringAs(u"list"), nullptr);
    // The items were checked above; the transcript shows that the same changes also reached the
    // controls while the dialog was open.
    const std::string transcript = script.Transcript();
    EXPECT_NE(transcript.find("value 1100 102 50\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("text 1100 100 \"変更\"\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("text 1100 103 \"7\"\n"), std::string::npos) << transcript;
    // The item's text is split at its line breaks into entries, and the value 0 selects the first
    // when the dialog is shown.
    EXPECT_NE(transcript.find("list 104 \"赤|緑|青\" =0"), std::string::npos) << transcript;
}

// Counts its calls and answers each cancel with true, which asks the dialog to stay open. The text
// it sets at the start lets the test see that the listener runs once the controls exist and before
// any scripted input is played.
class KeepOpen : public SCustomDialog::Listener {
public:
    int inits = 0, cancels = 0;
    void OnInitDialog(SCustomDialog* dialog) override {
        ++inits;
        dialog->SetItemStringAs(u"label", u"開始");
    }
    bool OnCancel(SCustomDialog*) override {
        ++cancels;
        return true;
    }
};

TEST_F(CustomDialog, AListenerMayRefuseTheCancel) {
    SCustomDialog dialog;
    UseNameDialog(dialog);
    KeepOpen listener;
    dialog.m_pListener = &listener;
    // The press after this is played only if the cancel was refused, so its line in the transcript
    // is part of the proof.
    script.Cancel();    // Escape or the close box: refused
    script.Press(103);  // the negative button still ends it
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), SCustomDialog::resultNegative);
    EXPECT_EQ(listener.inits, 1);
    // Still one: the negative button ends the dialog without asking the listener.
    EXPECT_EQ(listener.cancels, 1);
    EXPECT_NE(script.Transcript().find("text 1100 100 \"開始\"\ncancel 1100\npress 1100 103\n"),
              std::string::npos)
        << script.Transcript();

    // With no input left nobody can answer: the dialog ends as cancelled.
    script.Reset();
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), SCustomDialog::resultNegative);
    // The listener was asked once more and refused again, but its answer did not count this time.
    // Otherwise a run without input could not come to an end.
    EXPECT_EQ(listener.cancels, 2);
}

TEST(CustomDialogClass, RuntimeClasses) {
    SCustomDialog dialog;
    SCustomDialog::Listener listener;
    EXPECT_STREQ(dialog.GetClassName(), "SSystem::SCustomDialog");
    // The nested listener's registered name carries the name of the class around it.
    EXPECT_STREQ(listener.GetClassName(), "SSystem::SCustomDialog::Listener");
}

}  // namespace

namespace {

// Ends the dialog from its start with a code of its own (2, which the
// dialog's own ending would take for a cancel), after disabling OK and
// reading the items back.
class EndingListener : public SCustomDialog::Listener {
public:
    void OnInitDialog(SCustomDialog* pDialog) override {
        // Recorded here because the window exists only during the run; the test finds it null
        // before and after.
        bShown = pDialog->GetDialogWindow() != nullptr;
        pDialog->EnableItemAs(u"ok", false);
        // An id that matches no item is passed over, and the calls after it still take effect.
        pDialog->EnableItemAs(u"nothing", false);
        pDialog->ReadBackItems();
        // Called while the dialog is still starting, ahead of the press that the test has queued.
        pDialog->EndDialog(2);
    }
    bool bShown = false;
};

}  // namespace

TEST_F(CustomDialog, EndDialogAndEnableItemActWhileShown) {
    SCustomDialog dialog;
    UseNameDialog(dialog);
    // Not shown: nothing happens.
    dialog.EnableItemAs(u"ok", false);
    // The 5 is not kept for later: the run below returns the listener's 2.
    dialog.EndDialog(5);
    EXPECT_EQ(dialog.GetDialogWindow(), nullptr);
    EndingListener listener;
    dialog.m_pListener = &listener;
    script.Press(102);
    // The queued press of OK would have returned 0, so 2 shows that the ending made at the start
    // wins and that its code is passed on unchanged.
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), 2);
    EXPECT_TRUE(listener.bShown);
    EXPECT_EQ(dialog.GetDialogWindow(), nullptr);
    const std::string transcript = script.Transcript();
    // Window 1100, control 102, state 0: the OK button was disabled on screen. The unknown id is
    // not in this check.
    EXPECT_NE(transcript.find("enable 1100 102 0\n"), std::string::npos) << transcript;
    // The next run starts with every control enabled and ends as before.
    dialog.m_pListener = nullptr;
    // Clears the input and transcript of the first run, whose press of OK may not have been used
    // up.
    script.Reset();
    script.Press(102);
    // The same button that was disabled in the last run is pressed here and gives the positive
    // result, so neither the disabling nor the code 2 carried over.
    EXPECT_EQ(dialog.DoModal(0, 0, nullptr), 0);
}
