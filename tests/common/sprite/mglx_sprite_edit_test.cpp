// The edit box: line starts, selection, editing, undo and redo, the
// clipboard, search, the input filter, the skin readers, the stored form,
// and the view (layout against the letterer, change bookkeeping, geometry,
// scrolling, the caret's blink and a drawn picture).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/sprite/mglx_letterer.h"
#include "common/sprite/mglx_sprite_edit.h"
#include "common/image/font/mgl_bitmap_font.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_xml_document.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_edit_test_support.h"
#include "support/artefact_png.h"

using namespace MirelGL;
using SSystem::SString;

namespace {

// Counts notifications and may rewrite the input text.
class CountingEditListener : public MGLSpriteEditListener {
public:
    int nText = 0, nSelection = 0, nScrolled = 0, nInput = 0;
    // While this is empty OnInputText leaves the text alone, so this listener can swap the input
    // for other text but cannot empty it.
    std::u16string replaceInput;
    void OnTextChanged(MGLSpriteEdit*) override { ++nText; }
    void OnSelectionChanged(MGLSpriteEdit*) override { ++nSelection; }
    void OnScrolled(MGLSpriteEdit*) override { ++nScrolled; }
    // The text comes by reference, and what is written here is what the input filter goes on with.
    // The count goes up whether or not the text is replaced.
    void OnInputText(MGLSpriteEdit*, SString& strText) override {
        ++nInput;
        if (!replaceInput.empty()) {
            strText = replaceInput.c_str();
        }
    }
};

// Records the lines the layout lays out (through the hook).
class HookedEdit : public MGLSpriteEdit {
public:
    // Lines in the order they were laid out, breaks included. Tests clear it just before the call
    // they examine, because creating a box or setting its text may already have laid lines out.
    std::vector<std::u16string> laidOut;
    // Text position of each recorded line's first character, kept in step with laidOut because one
    // hook call adds to both.
    std::vector<int32_t> starts;
    void OnLineLaidOut(const SString& strLine, int32_t nStart) override {
        laidOut.emplace_back(strLine.GetText(), strLine.GetLength());
        starts.push_back(nStart);
        // The base handler still runs, so the recording adds to the normal handling of the line
        // and does not replace it.
        MGLSpriteEdit::OnLineLaidOut(strLine, nStart);
    }
};

// Builds the string from pointer and length, so a zero character inside the text would not cut the
// comparison short.
std::u16string EditText(MGLSpriteEdit& edit) {
    const SString s = edit.GetText();
    return std::u16string(s.GetText(), s.GetLength());
}

std::u16string EditClipboard() {
    SString s;
    UI::Clipboard::GetPlaneText(s);
    return std::u16string(s.GetText(), s.GetLength());
}

// Returns start and end in text order. Which end holds the caret is lost here, so tests that care
// also ask GetCaretPosition.
std::pair<int32_t, int32_t> EditSelection(MGLSpriteEdit& edit) {
    int32_t s = 0, e = 0;
    edit.GetSelection(&s, &e);
    return {s, e};
}

// Makes one InsertText call per UTF-16 unit, as separate key presses would. The undo tests need
// this: a single call with the whole string would be one step anyway and would not show any
// merging.
void EditTypeChars(MGLSpriteEdit& edit, const char16_t* p) {
    for (; *p != 0; ++p) {
        const char16_t one[2] = {*p, 0};
        edit.InsertText(one);
    }
}

}  // namespace

// ------------------------------------------------------------ text model

TEST(MGLSpriteEdit, LineStartsEndAtCrLfCrAndLf) {
    // Declared before the box, so it is destroyed after it; the tests that use this scope keep the
    // same order.
    edit_test::CellFontScope fonts;
    struct Case {
        const char16_t* text;
        std::vector<int32_t> starts;
    };
    // A CR directly followed by an LF is one break, every other CR or LF is a break of its own.
    // "\r\r\n\n" therefore breaks after 1, 3 and 4, while "\n\r" is two breaks. A break at the end
    // of the text opens an empty last line, so "ab\r\n" has a line starting at 4.
    const Case cases[] = {
        {u"ab\r\ncd", {0, 4}}, {u"a\rb", {0, 2}},           {u"a\nb", {0, 2}}, {u"", {0}},
        {u"ab\r\n", {0, 4}},   {u"\r\r\n\n", {0, 1, 3, 4}}, {u"ab", {0}},      {u"\n\r", {0, 1, 2}},
    };
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    for (const Case& c : cases) {
        edit->SetText(SString(c.text));
        std::vector<int32_t> starts;
        for (int32_t i = 0; i < edit->GetLineCount(); ++i) {
            starts.push_back(edit->GetLineStart(i));
        }
        EXPECT_EQ(starts, c.starts) << "case of length " << edit->GetTextLength();
        // Asking for the line after the last gives the text length, so line i always runs from
        // GetLineStart(i) to GetLineStart(i + 1) without a special case for the last one.
        EXPECT_EQ(edit->GetLineStart(edit->GetLineCount()), edit->GetTextLength());
    }
    // Edits keep them up to date, also where a CR and an LF meet or part.
    struct Edit {
        const char16_t* text;
        int32_t from, to;
        const char16_t* insert;
        std::vector<int32_t> starts;
    };
    // Putting "\n" at 2 in "a\rb" joins two characters into one break, so the second line moves
    // from 2 to 3 and no line is added. Deleting the LF of "a\r\nb" goes the other way. An update
    // that looked only at the inserted characters, not at their neighbours, would get these cases
    // wrong.
    const Edit edits[] = {
        {u"a\rb", 2, 2, u"\n", {0, 3}},          {u"a\r\nb", 2, 3, u"", {0, 2}},
        {u"\nx", 0, 0, u"\r", {0, 2}},           {u"ab\ncd\nef", 1, 7, u"Z", {0}},
        {u"abc", 1, 2, u"\r\n\r", {0, 3, 4}},    {u"a\r", 2, 2, u"\n\n", {0, 3, 4}},
        {u"x\ny\nz", 0, 0, u"\n", {0, 1, 3, 5}},
    };
    for (const Edit& e : edits) {
        edit->SetText(SString(e.text));
        edit->SetSelection(e.from, e.to);
        // With an empty string this just deletes the selection, which is how the second case
        // removes its LF.
        edit->InsertText(e.insert);
        std::vector<int32_t> starts;
        for (int32_t i = 0; i < edit->GetLineCount(); ++i) {
            starts.push_back(edit->GetLineStart(i));
        }
        EXPECT_EQ(starts, e.starts) << e.from << "-" << e.to;
    }
    edit->SetText(SString(u"ab\r\ncd"));
    EXPECT_EQ(edit->GetLineOfPosition(3), 0);
    EXPECT_EQ(edit->GetLineOfPosition(4), 1);
    EXPECT_EQ(std::u16string(edit->GetLineText(0, 0).GetText()), u"ab\r\n");
    EXPECT_EQ(std::u16string(edit->GetLineText(1, 1).GetText()), u"d");
}

TEST(MGLSpriteEdit, SelectionIsOrderedClampedAndAlwaysNotified) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    CountingEditListener listener;
    edit->SetText(SString(u"abcdefg"));
    edit->SetListener(&listener);
    struct Case {
        int32_t anchor, caret, start, end, at;
    };
    // Fields are anchor, caret, start, end and caret position. A negative value or one past the
    // text means the end, 7 here: (3, -1) selects 3 to 7 with the caret at 7, and (100, 1) selects
    // 1 to 7 with the caret at 1. The caret stays at the end that was given as caret, even when it
    // comes first.
    const Case cases[] = {
        {5, 2, 2, 5, 2},   {2, 5, 2, 5, 5},  {-1, -1, 7, 7, 7},
        {100, 1, 1, 7, 1}, {3, -1, 3, 7, 7}, {50, 60, 7, 7, 7},
    };
    int n = 0;
    for (const Case& c : cases) {
        edit->SetSelection(c.anchor, c.caret);
        EXPECT_EQ(EditSelection(*edit), std::make_pair(c.start, c.end))
            << c.anchor << "," << c.caret;
        EXPECT_EQ(edit->GetCaretPosition(), c.at);
        EXPECT_EQ(listener.nSelection, ++n);
    }
    // A phase other than 0 is set first, otherwise the restart of the blink below could not be
    // told from no change.
    edit->SetBlinkPhase(300);
    edit->SetSelection(7, 7);  // unchanged, still told, blink restarted
    EXPECT_EQ(listener.nSelection, n + 1);
    EXPECT_EQ(edit->GetBlinkPhase(), 0);
}

TEST(MGLSpriteEdit, TextRangeIsClampedToTheText) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    edit->SetText(SString(u"abcdef"));
    EXPECT_EQ(std::u16string(edit->GetTextRange(2, 100).GetText()), u"cdef");
    // A negative start means the beginning here, unlike in SetSelection, where it means the end of
    // the text.
    EXPECT_EQ(std::u16string(edit->GetTextRange(-5, 2).GetText()), u"ab");
    EXPECT_TRUE(edit->GetTextRange(4, 4).IsEmpty());
    // A range given back to front is empty; the ends are not swapped as they are for a selection.
    EXPECT_TRUE(edit->GetTextRange(5, 2).IsEmpty());
    EXPECT_TRUE(edit->GetTextRange(9, 12).IsEmpty());
}

// ------------------------------------------------------------ editing and undo

TEST(MGLSpriteEdit, ReplaceAndDeleteSelectionMoveTheCaretAndFillTheRecord) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    edit->SetText(SString(u"hello world"));
    edit->SetSelection(6, 11);
    MGLSpriteEdit::UndoRecord record;
    // The record describes the change in terms of the new text: nStart to nEnd spans what was put
    // in, and strRemoved holds what was there. The insertion has 12 characters, so it runs from 6
    // to 18. Undo needs just these three values to restore the old text.
    edit->ReplaceSelection(SString(u"there\nfriend"), &record);
    EXPECT_EQ(EditText(*edit), u"hello there\nfriend");
    EXPECT_EQ(record.nStart, 6);
    EXPECT_EQ(record.nEnd, 18);
    EXPECT_EQ(std::u16string(record.strRemoved.GetText()), u"world");
    EXPECT_EQ(edit->GetCaretPosition(), 18);
    EXPECT_EQ(edit->GetLineCount(), 2);
    // An edit leaves the remembered x at -1, so a column kept from before the change is not
    // carried over.
    EXPECT_EQ(edit->GetRememberedX(), -1);

    edit->SetSelection(0, 6);
    MGLSpriteEdit::UndoRecord deleted;
    // Nothing is put in, so the record's span is empty (0 to 0) and only strRemoved tells what to
    // bring back.
    edit->DeleteSelection(&deleted);
    EXPECT_EQ(EditText(*edit), u"there\nfriend");
    EXPECT_EQ(deleted.nStart, 0);
    EXPECT_EQ(deleted.nEnd, 0);
    EXPECT_EQ(std::u16string(deleted.strRemoved.GetText()), u"hello ");
    EXPECT_EQ(EditSelection(*edit), std::make_pair(0, 0));
}

TEST(MGLSpriteEdit, TypedRunsMergeIntoOneUndoStep) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    CountingEditListener listener;
    edit->SetListener(&listener);
    // Three inserts that follow on from each other give one undo step, but the listener is told
    // after each of them. Notifications and undo steps must not be counted as the same thing.
    EditTypeChars(*edit, u"abc");
    EXPECT_EQ(edit->GetUndoCount(), 1u);
    EXPECT_EQ(listener.nText, 3);
    edit->Undo();
    EXPECT_EQ(EditText(*edit), u"");
    // Undo changes the text too, so it notifies once more: three inserts and one undo make 4.
    EXPECT_EQ(listener.nText, 4);
    EXPECT_TRUE(edit->CanRedo());
    edit->Redo();
    EXPECT_EQ(EditText(*edit), u"abc");

    // Typing, moving the caret and typing again: two steps.
    edit->SetText(SString(u"0123"));
    edit->SetSelection(4, 4);
    EditTypeChars(*edit, u"xy");
    // Moving the caret ends the run, so "z" opens a second step although it is typed straight
    // after "xy".
    edit->SetSelection(0, 0);
    EditTypeChars(*edit, u"z");
    EXPECT_EQ(EditText(*edit), u"z0123xy");
    // The first part of the test left one step on the stack after Redo. The count is 2 and not 3
    // because SetText dropped it.
    EXPECT_EQ(edit->GetUndoCount(), 2u);
    edit->Undo();
    EXPECT_EQ(EditText(*edit), u"0123xy");
    edit->Undo();
    EXPECT_EQ(EditText(*edit), u"0123");
    // A new edit empties the redo stack.
    EXPECT_EQ(edit->GetRedoCount(), 2u);
    EditTypeChars(*edit, u"q");
    EXPECT_EQ(edit->GetRedoCount(), 0u);
}

TEST(MGLSpriteEdit, CutGoesToTheClipboardAndUndoPutsItBack) {
    edit_test::CellFontScope fonts;
    edit_test::ClipboardScope clip;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    edit->SetText(SString(u"abxyzcd"));
    edit->SetSelection(2, 5);
    EXPECT_TRUE(edit->CanCut());
    edit->Cut();
    EXPECT_EQ(EditText(*edit), u"abcd");
    EXPECT_EQ(EditClipboard(), u"xyz");
    edit->Undo();
    EXPECT_EQ(EditText(*edit), u"abxyzcd");
    // Undo does not select the restored text again; it leaves an empty selection behind it, at 2 +
    // 3 = 5. Redo then collapses the selection to 2, where the text was taken out.
    EXPECT_EQ(EditSelection(*edit), std::make_pair(5, 5));
    edit->Redo();
    EXPECT_EQ(EditText(*edit), u"abcd");
    EXPECT_EQ(EditSelection(*edit), std::make_pair(2, 2));
    // Paste replaces the selection; its record undoes to the old text.
    edit->SetSelection(0, 1);
    edit->Paste();
    EXPECT_EQ(EditText(*edit), u"xyzbcd");
    EXPECT_EQ(edit->GetCaretPosition(), 3);
    edit->Undo();
    EXPECT_EQ(EditText(*edit), u"abcd");
    // Copy with an empty selection takes the whole line with its break.
    edit->SetText(SString(u"a\nbc\n"));
    // The caret stands between "b" and "c", inside the line that runs from 2 to 5. Copy takes that
    // line from its start, not from the caret.
    edit->SetSelection(3, 3);
    EXPECT_TRUE(edit->CanCopy());
    edit->Copy();
    EXPECT_EQ(EditClipboard(), u"bc\n");
}

TEST(MGLSpriteEdit, UndoStackKeepsTheLimitPlusOne) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    std::u16string text(300, u'x');
    // Marks the first character to be deleted, so that the oldest undo step can be recognised when
    // it has been dropped.
    text[0] = u'A';
    edit->SetText(SString(text.c_str()));
    for (int i = 0; i < 300; ++i) {
        // Each round selects one character and clears it. These deletions all happen at position 0
        // but stay separate steps, unlike typed characters.
        edit->SetSelection(0, 1);
        edit->Clear();
    }
    EXPECT_EQ(EditText(*edit), u"");
    // 300 steps were made and 257 are kept, so the 43 oldest are gone.
    EXPECT_EQ(edit->GetUndoCount(), 257u);
    // Undoing everything that is kept gives back the last 257 characters.
    while (edit->CanUndo()) {
        edit->Undo();
    }
    // The step that removed the "A" was the very first, so it is among the dropped ones and the
    // restored text is made of "x" alone.
    EXPECT_EQ(EditText(*edit), std::u16string(257, u'x'));
    // An empty Clear pushes nothing but is still told.
    CountingEditListener listener;
    edit->SetListener(&listener);
    // The loop above has undone everything, so this is 0 and an empty Clear would show up at once
    // if it pushed a record.
    const uint32_t nBefore = edit->GetUndoCount();
    edit->SetSelection(3, 3);
    edit->Clear();
    EXPECT_EQ(edit->GetUndoCount(), nBefore);
    EXPECT_EQ(listener.nText, 1);
}

TEST(MGLSpriteEdit, ReadOnlyRefusesEveryEditIncludingUndo) {
    edit_test::CellFontScope fonts;
    edit_test::ClipboardScope clip;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    edit->SetText(SString(u"abc"));
    // Typed while the box is still editable, so that there is a step on the undo stack for the
    // read-only state to refuse. SetText leaves the caret at the end, which makes the text "abcd".
    EditTypeChars(*edit, u"d");
    // This is a copy. Changes to it have no effect on the box until it is handed back through
    // SetEditStyle, and the face is passed separately as a string.
    MGLEditStyle style = edit->GetEditStyle();
    style.nEditFlags |= MGLEditStyle::flagReadOnly;
    edit->SetEditStyle(&style, edit_test::kCellFace, nullptr);
    // A selection that is not empty is needed here: with an empty one Clear would have nothing to
    // remove, and the test would prove nothing about read-only.
    edit->SetSelection(0, 2);
    edit->InsertText(u"zz");
    edit->Clear();
    edit->Cut();
    edit->Paste();
    // The answer comes from the read-only flag and not from an empty stack: the count further down
    // shows that the step is still kept.
    EXPECT_FALSE(edit->CanUndo());
    EXPECT_FALSE(edit->CanCut());
    EXPECT_FALSE(edit->CanPaste());
    edit->Undo();
    EXPECT_EQ(EditText(*edit), u"abcd");
    EXPECT_EQ(edit->GetUndoCount(), 1u);
    // Copy still works.
    edit->Copy();
    EXPECT_EQ(EditClipboard(), u"ab");
}

// ------------------------------------------------------------ search and words

TEST(MGLSpriteEdit, FindFromStepsAwayFoldsAsciiAndMatchesWholeWords) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    struct Case {
        const char16_t* text;
        int32_t from;
        const char16_t* find;
        uint32_t flags;
        bool found;
        int32_t start, end, caret;
    };
    // Judging by the cases, flag 1 searches backwards, 2 folds ASCII case and 4 wants whole words.
    // A search never accepts a match at its own starting position: from 0 in "abab" it finds 2,
    // and from 2 it finds nothing. A forward match leaves the caret at its end, a backward one at
    // its start. The fold stops at ASCII, so "é" does not match "É".
    const Case cases[] = {
        {u"abab", 0, u"ab", 0, true, 2, 4, 4},     {u"abab", 4, u"ab", 1, true, 2, 4, 2},
        {u"abab", 2, u"ab", 0, false, 0, 0, 0},    {u"xxab", 0, u"AB", 2, true, 2, 4, 4},
        {u"xxab", 0, u"AB", 0, false, 0, 0, 0},    {u"x\u00E9", 0, u"\u00C9", 2, false, 0, 0, 0},
        {u"abc", 0, u"ab", 4, false, 0, 0, 0},     {u"x abc ab", 0, u"ab", 4, true, 6, 8, 8},
        {u"ab cd", 0, u"cd", 4, true, 3, 5, 5},    {u"cd ab cd", 8, u"cd", 5, true, 6, 8, 6},
        {u"cd ab cd", 6, u"cd", 5, true, 0, 2, 0}, {u"abab", 0, u"", 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        edit->SetText(SString(c.text));
        edit->SetSelection(0, 0);
        const bool found = edit->FindFrom(c.from, c.find, c.flags);
        EXPECT_EQ(found, c.found) << c.from << " flags " << c.flags;
        if (found) {
            // The expected range is compared only after a hit; the zeros in the other cases are
            // fillers.
            EXPECT_EQ(EditSelection(*edit), std::make_pair(c.start, c.end));
            EXPECT_EQ(edit->GetCaretPosition(), c.caret);
        }
    }
    // Find goes on from the selection's end.
    edit->SetText(SString(u"abab"));
    ASSERT_TRUE(edit->FindFrom(0, u"ab", 0));
    // The selection is now 2 to 4, so the search goes on from 4. There is a match at 0, but the
    // search does not wrap round to it.
    EXPECT_FALSE(edit->Find(u"ab", 0));
    EXPECT_FALSE(edit->FindFrom(0, nullptr, 0));
}

TEST(MGLSpriteEdit, WordRangesFollowTheClassTable) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    struct Case {
        char16_t c;
        int32_t cls;
    };
    // The classes are finer than letters against the rest: "?" and "_" count with the Latin
    // letters (1), quotes and brackets (3) are apart from other ASCII punctuation (2), and
    // hiragana (6), katakana (7) and kanji (9) each have their own. The long vowel mark 0x30FC is
    // in class 8 with Japanese punctuation, not with katakana, and "é" falls into 9.
    const Case classes[] = {
        {u' ', 0},   {0x0000, 0}, {u'"', 3},   {u'(', 3},   {u'}', 3},   {u'!', 2},   {u'-', 2},
        {0x7F, 2},   {u'a', 1},   {u'?', 1},   {u'_', 1},   {0x3000, 4}, {0xFF11, 5}, {0xFF5A, 5},
        {0x3042, 6}, {0x30A2, 7}, {0x3001, 8}, {0x30FC, 8}, {0x4E00, 9}, {0x00E9, 9},
    };
    for (const Case& c : classes) {
        EXPECT_EQ(edit->GetCharClass(c.c), c.cls) << static_cast<int>(c.c);
    }
    EXPECT_TRUE(edit->IsLineStartChar(0x3002));
    EXPECT_FALSE(edit->IsLineStartChar(u'a'));
    // Positions: "foo_bar" is 0 to 7, the comma 7, the space 8, the hiragana 9 to 13 and the
    // katakana 13 to 15. A word is the run of one class around the position, so the change of
    // script at 13 ends a word without any space.
    edit->SetText(SString(u"foo_bar, ひらがなカタ"));
    int32_t s = 0, e = 0;
    edit->GetWordRange(2, &s, &e);
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(0, 7));
    edit->GetWordRange(7, &s, &e);
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(7, 8));
    edit->GetWordRange(10, &s, &e);
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(9, 13));
    edit->GetWordRange(14, &s, &e);
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(13, 15));
    // At the end of the text there is no character to take a class from, and the range is empty.
    edit->GetWordRange(15, &s, &e);
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(15, 15));
}

// ------------------------------------------------------------ input filter

TEST(MGLSpriteEdit, InputFilterRulesInOrder) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0);
    struct Case {
        uint32_t flags;
        const char16_t* in;
        const char16_t* out;
    };
    // Tabs and line breaks are dropped unless their accept flag is set, so flags of 0 turn
    // "a\r\nb\tc" into "abc". The number style keeps digits alone. The deny flags work on their
    // own class only: denying letters leaves the hyphen and even the control character 0x01, and
    // denying 8-bit characters still lets an accepted tab through.
    const Case cases[] = {
        {MGLEditStyle::flagStyleNumber, u"ab 12\u3042\r\n", u"12"},
        {MGLEditStyle::flagDenyMBChar, u"a\u3042b", u"ab"},
        {0, u"a\r\nb\tc", u"abc"},
        {MGLEditStyle::flagAcceptReturn, u"a\r\nb\tc", u"a\r\nbc"},
        {MGLEditStyle::flagAcceptTab, u"a\r\nb\tc", u"ab\tc"},
        {MGLEditStyle::flagDeny8BitChar | MGLEditStyle::flagAcceptTab, u"a1\t\u3042", u"\t\u3042"},
        {MGLEditStyle::flagDenyNumber, u"a1-B2", u"a-B"},
        {MGLEditStyle::flagDenyAlphabet, u"a1-B2\x01", u"1-2\x01"},
    };
    for (const Case& c : cases) {
        MGLEditStyle style = edit->GetEditStyle();
        // Replaces the whole set of flags, so nothing carries over from one case to the next.
        style.nEditFlags = c.flags;
        edit->SetEditStyle(&style, edit_test::kCellFace, nullptr);
        SString text(c.in);
        edit->FilterInputText(text);
        EXPECT_EQ(std::u16string(text.GetText()), std::u16string(c.out)) << std::hex << c.flags;
    }
    // The listener sees the text first and may change it.
    CountingEditListener listener;
    listener.replaceInput = u"x9";
    edit->SetListener(&listener);
    SString text(u"ignored");
    edit->FilterInputText(text);
    EXPECT_EQ(listener.nInput, 1);
    // The listener turned "ignored" into "x9" and the filter then ran on that, removing the "x".
    // Whatever a listener supplies is thus held to the same rules as typed text.
    EXPECT_EQ(std::u16string(text.GetText()), u"9");  // deny_alphabet from the last case
}

TEST(MGLSpriteEdit, PasteFiltersButInsertTextDoesNot) {
    edit_test::CellFontScope fonts;
    edit_test::ClipboardScope clip;
    auto edit = edit_test::MakeEdit(200, 100, MGLEditStyle::flagStyleNumber);
    UI::Clipboard::SetPlaneText(u"ab 12");
    edit->Paste();
    EXPECT_EQ(EditText(*edit), u"12");
    // Text inserted by the program goes in as it is, even in a number box. A caller that wants the
    // rules applied has to call FilterInputText first.
    edit->InsertText(u"ab");
    EXPECT_EQ(EditText(*edit), u"12ab");
    // Without "accept_return" a pasted line break is dropped.
    auto lines = edit_test::MakeEdit(200, 100, 0);
    UI::Clipboard::SetPlaneText(u"a\r\nb");
    lines->Paste();
    EXPECT_EQ(EditText(*lines), u"ab");
}

// ------------------------------------------------------------ skin readers

namespace {

void ReadEditStyleElement(MGLEditStyle* pStyle, SString& face, SString& imeFace,
                          const std::string& xml, bool bEditText) {
    // The document lives only as long as this call, so results have to leave through the style and
    // the two strings. A failed ASSERT here ends this helper alone, and the calling test goes on
    // to check an unread style.
    SSystem::SXMLDocument doc;
    ASSERT_EQ(doc.ReadBytes(reinterpret_cast<const uint8_t*>(xml.data()),
                            static_cast<uint32_t>(xml.size())),
              0);
    const SSystem::SXMLDocument* pStyle0 = doc.GetChildElement(u"style");
    ASSERT_NE(pStyle0, nullptr);
    if (bEditText) {
        MGLEditStyle::ReadEditTextXML(pStyle, face, imeFace, pStyle0);
    } else {
        MGLEditStyle::ReadXML(pStyle, face, imeFace, pStyle0);
    }
}

}  // namespace

TEST(MGLEditStyle, DefaultsAndStoredFormOf176Bytes) {
    MGLEditStyle style;
    EXPECT_EQ(style.nEditFlags, 0x33u);
    EXPECT_EQ(style.nCaretWidth, 2);
    EXPECT_EQ(style.nCaretInterval, 1000);
    EXPECT_EQ(style.decoSelection.rgbaBody, 0xFF000000u);
    EXPECT_EQ(style.fontIme.nSize, 16);
    EXPECT_EQ(style.text.font.nSize, 16);
    // Each value is picked so that its bytes can be told apart: 0x12345 is stored low byte first,
    // which puts 0x45 at offset 116.
    style.nEditFlags = 0x12345;
    style.argbSelectionBack = 0x80402010;
    style.decoSelection.rgbaBody = 0xFF00FF00;
    style.fontIme.nSize = 24;
    uint8_t bytes[MGLEditStyle::kBinarySize];
    style.ToBinary(bytes);
    EXPECT_EQ(bytes[116], 0x45);
    EXPECT_EQ(bytes[132], 0x10);
    // This is the high byte of decoSelection.rgbaBody, stored at 140 to 143, so the check also
    // covers the byte order from the other end.
    EXPECT_EQ(bytes[143], 0xFF);
    EXPECT_EQ(bytes[168], 24);
    // Or-ing the four bytes gives 0 only if each of them is 0, so one check covers the whole
    // field.
    EXPECT_EQ(bytes[172] | bytes[173] | bytes[174] | bytes[175], 0);
    EXPECT_EQ(bytes[12] | bytes[13] | bytes[14] | bytes[15], 0);  // the face pointer
    MGLEditStyle back;
    back.FromBinary(bytes);
    EXPECT_EQ(back.nEditFlags, 0x12345u);
    EXPECT_EQ(back.argbSelectionBack, 0x80402010u);
    EXPECT_EQ(back.decoSelection.rgbaBody, 0xFF00FF00u);
    EXPECT_EQ(back.fontIme.nSize, 24);
    // An address means nothing in a stored form, so the face comes back null. Whoever loads a
    // style must point it at a string of its own, as the box does with its face.
    EXPECT_EQ(back.text.font.strFace, nullptr);
    EXPECT_EQ(back.text.context.strProhibition, g_wszEditLineStartSet);
}

TEST(MGLEditStyle, SkinReaders) {
    {
        MGLEditStyle style;
        SString face, ime;
        ReadEditStyleElement(&style, face, ime, "<style><edit caret_interval=\"500\"/></style>",
                             false);
        // An edit element without flags gives 0, not the 0x33 of a newly made style, and a missing
        // caret width gives 1 and not 2. Reading a skin therefore does not simply keep the
        // constructor's defaults for what is left out.
        EXPECT_EQ(style.nEditFlags, 0u);
        EXPECT_EQ(style.nCaretWidth, 1);
        EXPECT_EQ(style.nCaretInterval, 500);
    }
    {
        MGLEditStyle style;
        SString face, ime;
        // The double space and the unknown word in the list do not make the reader give up, and a
        // caret width that is not a number gives 1, the same as a missing one.
        ReadEditStyleElement(
            &style, face, ime,
            "<style><edit flags=\"multi_line line_wrap  read_only bogus underbar_caret\" "
            "caret_width=\"x\" caret_color=\"0x80FF0000\"/>"
            "<sel_text color=\"0x00FF00\"/><ime_font size=\"20\" bold=\"true\"/></style>",
            false);
        EXPECT_EQ(style.nEditFlags, 0x1u | 0x2u | 0x100u | 0x100000u | 0x10000000u);
        EXPECT_EQ(style.nCaretWidth, 1);
        EXPECT_EQ(style.argbCaret, 0x80FF0000u);
        // Only the colour part is compared; the attribute has six digits and says nothing about
        // alpha.
        EXPECT_EQ(style.decoSelection.rgbaBody & 0xFFFFFF, 0x00FF00u);
        EXPECT_EQ(style.fontIme.nSize, 20);
        EXPECT_EQ(style.fontIme.nStyles, static_cast<uint32_t>(styleBold));
    }
    {
        MGLEditStyle style;
        SString face, ime;
        ReadEditStyleElement(&style, face, ime,
                             "<style type=\"edit_text\"><arrange type=\"single\"/>"
                             "<caret width=\"3\" interval=\"250\" color=\"0x123456\"/>"
                             "<edit bottom=\"19\" color=\"0x00AABBCC\"/></style>",
                             true);
        EXPECT_EQ(style.nEditFlags, 0x20u);
        EXPECT_EQ(style.nCaretWidth, 3);
        EXPECT_EQ(style.nCaretInterval, 250);
        // A colour without alpha is made opaque in this form, and the caret colour also serves as
        // the selection background.
        EXPECT_EQ(style.argbCaret, 0xFF123456u);
        EXPECT_EQ(style.argbSelectionBack, 0xFF123456u);
        // The line pitch follows from the bottom row: rows 0 to 19 make 20.
        EXPECT_EQ(style.text.context.pitchLine, 20);
        EXPECT_EQ(style.text.decoration.rgbaBody, 0xFFAABBCCu);
        EXPECT_EQ(style.text.context.rectWritable.right, 0x7FFF);
    }
}

TEST(MGLSpriteEdit, OptionElementSetsFlags) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    const std::string xml =
        "<option deny=\"return alphabet mbchar\" accept=\"tab number\" wordwrap=\"0\" tab=\"40\" "
        "auto_indent=\"1\"/>";
    SSystem::SXMLDocument doc;
    ASSERT_EQ(doc.ReadBytes(reinterpret_cast<const uint8_t*>(xml.data()),
                            static_cast<uint32_t>(xml.size())),
              0);
    SSystem::SXMLDocument* pOption = doc.GetChildElement(u"option");
    ASSERT_NE(pOption, nullptr);
    edit->ParseSkinElement(pOption, nullptr);
    // The element changes the existing flags and does not replace them: 0x33 loses 0x2 and 0x10,
    // keeps 0x1 and 0x20, and gains 0x40, 0x1000 and 0x8000.
    EXPECT_EQ(edit->GetEditStyle().nEditFlags, 0x1u | 0x20u | 0x40u | 0x1000u | 0x8000u);
    EXPECT_EQ(edit->GetEditStyle().text.context.pitchTab, 40);
}

// ------------------------------------------------------------ stored form

TEST(MGLSpriteEdit, SavedLoadedAndDuplicated) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    edit->SetText(SString(u"line one\r\nline two"));
    edit->SetItemName(SString(u"Caption"));
    edit->SetSelection(2, 4);
    s_test::MemoryFile file;
    ASSERT_EQ(MGLObject::WriteObject(edit.get(), &file), 0);
    // The memory file has one position for reading and writing, so it must go back to 0 or the
    // reader would begin behind the data.
    file.m_nPos = 0;
    std::unique_ptr<MGLObject> pRead(MGLObject::ReadObject(&file));
    auto* pEdit = dynamic_cast<MGLSpriteEdit*>(pRead.get());
    ASSERT_NE(pEdit, nullptr);
    EXPECT_EQ(EditText(*pEdit), u"line one\r\nline two");
    EXPECT_EQ(std::u16string(pEdit->GetItemName().GetText()), u"Caption");
    EXPECT_EQ(std::u16string(pEdit->GetFace().GetText()), edit_test::kCellFace);
    // Compares addresses: the loaded style has to point into the loaded box's own face string.
    EXPECT_EQ(pEdit->GetEditStyle().text.font.strFace, pEdit->GetFace().GetText());
    EXPECT_EQ(pEdit->GetLineCount(), 2);
    // Loading builds the line images itself; nothing has been painted at this point.
    EXPECT_GT(pEdit->GetLineImageCount(), 0u);

    // Loading a shorter text into a box with a selection further on keeps
    // the selection inside the new text.
    auto other = edit_test::MakeEdit(200, 100, 0x33);
    other->SetText(SString(std::u16string(60, u'q').c_str()));
    // Puts the caret at 62 and a step on the undo stack. Both belong to the old text and would be
    // out of range in the two characters loaded below.
    EditTypeChars(*other, u"zz");
    std::unique_ptr<MGLSpriteEdit> shortEdit = edit_test::MakeEdit(200, 100, 0x33);
    shortEdit->SetText(SString(u"ab"));
    s_test::MemoryFile small;
    ASSERT_EQ(shortEdit->Save(&small), 0);
    small.m_nPos = 0;
    ASSERT_EQ(other->Load(&small), 0);
    EXPECT_EQ(EditText(*other), u"ab");
    EXPECT_LE(EditSelection(*other).second, 2);
    EXPECT_LE(other->GetCaretPosition(), 2);
    EXPECT_EQ(other->GetUndoCount(), 0u);

    // A duplicate has its own strings, the view and the selection, and no
    // listener or undo.
    CountingEditListener listener;
    edit->SetListener(&listener);
    // Gives the original a listener and an undo step, so that their absence in the copy means
    // something.
    EditTypeChars(*edit, u"x");
    std::unique_ptr<MGLObject> pDup(edit->Duplicate());
    auto* pCopy = dynamic_cast<MGLSpriteEdit*>(pDup.get());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(EditText(*pCopy), EditText(*edit));
    EXPECT_EQ(pCopy->GetCaretPosition(), edit->GetCaretPosition());
    EXPECT_EQ(pCopy->GetListener(), nullptr);
    EXPECT_EQ(pCopy->GetUndoCount(), 0u);
    EXPECT_TRUE(pCopy->GetItemName().IsEmpty());
    EXPECT_EQ(pCopy->GetEditStyle().text.font.strFace, pCopy->GetFace().GetText());
    // The two boxes must not share the string: the copy may outlive the original, and its style
    // would then point at freed memory.
    EXPECT_NE(pCopy->GetFace().GetText(), edit->GetFace().GetText());
    EXPECT_EQ(pCopy->GetLineImageCount(), edit->GetLineImageCount());
}

// ------------------------------------------------------------ layout and geometry

TEST(MGLSpriteEdit, CellsAreTheLetterersGlyphPositions) {
    edit_test::CellFontScope fonts;
    // Wrapping is switched off so that the line stays in one row, like the letterer's below, whose
    // writable area is practically unlimited.
    auto edit = edit_test::MakeEdit(400, 100, 0x33 & ~MGLEditStyle::flagLineWrap);
    const char16_t* kLine = u"ab\tcかな d";
    edit->SetText(SString((std::u16string(kLine) + u"\r\nxy").c_str()));
    // The same line through the letterer directly.
    MGLFontStyle fontStyle;
    fontStyle.strFace = edit_test::kCellFace;
    fontStyle.nSize = 16;
    MGLFont font;
    ASSERT_EQ(font.SetStyle(&fontStyle), 0);
    MGLLetteringContext ctx;
    ctx.rectWritable = MGLBoundRect{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
    // Line pitch and tab pitch have to equal those the box uses, or the glyph positions could not
    // be compared one by one.
    ctx.pitchLine = 16;
    ctx.pitchTab = 64;
    ctx.minHyphening = 0;
    MGLLetterer letterer;
    const std::u16string line = std::u16string(kLine) + u"\r\n";
    letterer.Layout(&font, &ctx, line.c_str());
    // One glyph per character, the CR and LF included, is what allows the loop to use the glyph
    // index as a text position.
    ASSERT_EQ(letterer.GetGlyphCount(), line.size());
    for (uint32_t i = 0; i < letterer.GetGlyphCount(); ++i) {
        MGLRect r;
        ASSERT_TRUE(edit->GetCharRect(static_cast<int32_t>(i), &r)) << i;
        EXPECT_EQ(r.x, letterer.GetGlyph(i)->xPos) << i;
        EXPECT_EQ(r.y, letterer.GetGlyph(i)->yPos) << i;
        EXPECT_EQ(r.height, 16);
    }
    MGLRect r;
    ASSERT_TRUE(edit->GetCharRect(2, &r));  // the tab reaches the next stop
    // The tab starts after two cells of 8 pixels, at 16, and runs to the stop at 64, so it is 48
    // wide.
    EXPECT_EQ(r.width, 64 - 16);
    ASSERT_TRUE(edit->GetCharRect(static_cast<int32_t>(line.size()), &r));
    EXPECT_EQ(std::make_pair(r.x, r.y), std::make_pair(0, 16));
    // The end of the text is just after the last cell.
    ASSERT_TRUE(edit->GetCharRect(edit->GetTextLength(), &r));
    EXPECT_EQ(std::make_pair(r.x, r.y), std::make_pair(16, 16));
    EXPECT_EQ(r.width, 0);
    // Points map back onto the cells.
    EXPECT_EQ(edit->HitTest(9, 3), 1);
    EXPECT_EQ(edit->HitTest(70, 3), 3);
    // The row holds positions 0 to 9 with the CR at 8. A point far to the right gives the CR and
    // not the LF, so a click there stays in front of the break.
    EXPECT_EQ(edit->HitTest(300, 3), static_cast<int32_t>(line.size()) - 2);  // the CR ends the row
    // On the last line, which has no break, the same kind of point gives the last character and
    // not the end of the text.
    EXPECT_EQ(edit->HitTest(300, 20), edit->GetTextLength() - 1);
    // Two rows of 16 pixels end at 32, so y = 40 is below the text and hits nothing.
    EXPECT_EQ(edit->HitTest(3, 40), -1);
    int32_t x = 0, y = 0;
    edit->PositionToPoint(5, &x, &y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(letterer.GetGlyph(5)->xPos, 0));
}

TEST(MGLSpriteEdit, EndOfATextEndingInLfIsOneLineBelow) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    MGLRect r;
    ASSERT_TRUE(edit->GetCharRect(0, &r));  // empty text
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.height, 16);
    edit->SetText(SString(u"abc\ndef\n"));
    // Position 8 is the end of the text. The final LF opens a third, empty line, which lies at 2 ×
    // 16 = 32.
    ASSERT_TRUE(edit->GetCharRect(8, &r));
    EXPECT_EQ(std::make_pair(r.x, r.y), std::make_pair(0, 32));
    // A lone CR also ends a row: the next line is drawn below it.
    edit->SetText(SString(u"ab\rcd"));
    ASSERT_TRUE(edit->GetCharRect(3, &r));
    EXPECT_EQ(std::make_pair(r.x, r.y), std::make_pair(0, 16));
}

TEST(MGLSpriteEdit, ChangesRebuildOnlyTheLinesTheyTouch) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit<HookedEdit>(300, 200, 0x33);
    // Each line takes 6 positions with its break, so lines start at 0, 6, 12, 18 and 24; the
    // numbers below build on this.
    edit->SetText(SString(u"line0\nline1\nline2\nline3\nline4"));
    edit->SetSelection(13, 15);
    // A selection change lays out the lines whose selection offsets
    // (clamped to the line) change: here line 2 only.
    edit->laidOut.clear();
    edit->SetSelection(14, 15);
    EXPECT_EQ(edit->laidOut, std::vector<std::u16string>{u"line2\n"});
    // From line 2 to an empty selection in line 4: only line 2 drew
    // selected characters; lines whose selection stays empty (3 and 4, the
    // offsets moving from (0, 0) to (6, 6) and (1, 1)) are kept.
    edit->laidOut.clear();
    edit->SetSelection(25, 25);
    EXPECT_EQ(edit->laidOut, std::vector<std::u16string>{u"line2\n"});
    // A one-character insertion lays out its own line once; the later
    // images are moved, not rendered again.
    edit->SetSelection(20, 20);
    edit->laidOut.clear();
    edit->starts.clear();
    edit->InsertText(u"X");
    EXPECT_EQ(edit->laidOut, std::vector<std::u16string>{u"liXne3\n"});
    EXPECT_EQ(edit->starts, std::vector<int32_t>{18});
    MGLRect r;
    ASSERT_TRUE(edit->GetCharRect(25, &r));  // 'l' of line4, now at 25
    EXPECT_EQ(std::make_pair(r.x, r.y), std::make_pair(0, 64));
    // Bookmarks move with the text and go when their text goes.
    edit->GetBookmarks().push_back(std::make_unique<MGLSpriteEdit::Bookmark>());
    edit->GetBookmarks().back()->nPosition = 26;
    edit->GetBookmarks().push_back(std::make_unique<MGLSpriteEdit::Bookmark>());
    edit->GetBookmarks().back()->nPosition = 3;
    // Removes positions 1 to 4. The bookmark at 3 lies inside and goes, the one at 26 moves back
    // by three to 23.
    edit->SetSelection(1, 4);
    edit->Clear();
    ASSERT_EQ(edit->GetBookmarks().size(), 1u);
    EXPECT_EQ(edit->GetBookmarks()[0]->nPosition, 23);
}

TEST(MGLSpriteEdit, PasswordStyleShowsStars) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit<HookedEdit>(300, 200, 0x33 | MGLEditStyle::flagStylePassword);
    edit->laidOut.clear();
    edit->SetText(SString(u"ab\r\n"));
    ASSERT_FALSE(edit->laidOut.empty());
    // Only the characters are masked. The break is kept, since the layout needs it to end the row,
    // and the stored text below is untouched.
    EXPECT_EQ(edit->laidOut.front(), u"**\r\n");
    EXPECT_EQ(EditText(*edit), u"ab\r\n");
}

TEST(MGLSpriteEdit, WrappedRowsHitTestsAndRowCounts) {
    edit_test::CellFontScope fonts;
    // A cell is 8 pixels wide, so 80 pixels hold 10 cells, and a height of 64 shows four rows. The
    // first line wraps into rows starting at 0, 10 and 20, and "z" at 23 takes the fourth row.
    auto edit = edit_test::MakeEdit(80, 64, 0x33);  // 10 cells a row
    edit->SetText(SString(u"aaaaaaaaaabbbbbbbbbbcc\nz"));
    edit->SetSelection(0, 0);
    EXPECT_EQ(edit->GetRowCount(0), 3);
    EXPECT_EQ(edit->GetRowCount(1), 1);
    MGLRect r;
    ASSERT_TRUE(edit->GetCharRect(10, &r));
    EXPECT_EQ(std::make_pair(r.x, r.y), std::make_pair(0, 16));
    ASSERT_TRUE(edit->GetCharRect(23, &r));
    EXPECT_EQ(std::make_pair(r.x, r.y), std::make_pair(0, 48));
    EXPECT_EQ(edit->HitTest(4, 20), 10);
    // y = 36 is in the third row, which starts at 20, and x = 12 is in its second cell, so the
    // answer is 21.
    EXPECT_EQ(edit->HitTest(12, 36), 21);
    EXPECT_EQ(edit->HitTest(70, 36), 22);  // right of the row's LF
    EXPECT_EQ(edit->HitTest(5, 60), 23);
    EXPECT_EQ(edit->HitTest(5, 70), -1);
    // Scrolling down by rows moves inside the wrapped line first.
    CountingEditListener listener;
    edit->SetListener(&listener);
    edit->ScrollRows(1);
    EXPECT_EQ(edit->GetTopLine(), 0);
    EXPECT_EQ(edit->GetVertScroll(), 16);
    EXPECT_EQ(listener.nScrolled, 1);
    // One row was scrolled already, so two more pass the line's three rows and the next line comes
    // to the top with no offset left.
    edit->ScrollRows(2);
    EXPECT_EQ(edit->GetTopLine(), 1);
    EXPECT_EQ(edit->GetVertScroll(), 0);
    // Up by one from the next line shows the wrapped line's last row.
    edit->ScrollRows(-1);
    EXPECT_EQ(edit->GetTopLine(), 0);
    // This offset counts characters: two rows of 10 are above the view. GetVertScroll counts
    // pixels, which is why one row gave 16 above.
    EXPECT_EQ(edit->GetTopOffset(), 20);
    ASSERT_TRUE(edit->GetCharRect(20, &r));
    EXPECT_EQ(r.y, 0);
    // Asking for more rows than there are stops at the beginning of the text.
    edit->ScrollRows(-5);
    EXPECT_EQ(edit->GetTopLine(), 0);
    EXPECT_EQ(edit->GetTopOffset(), 0);
    EXPECT_EQ(edit->GetVertScroll(), 0);
}

TEST(MGLSpriteEdit, KeepingTheCaretInView) {
    edit_test::CellFontScope fonts;
    // Without wrapping the caret stays two font sizes inside the right edge.
    auto edit = edit_test::MakeEdit(100, 48, 0x31);
    edit->SetText(SString(std::u16string(40, u'w').c_str()));
    MGLRect r;
    ASSERT_TRUE(edit->GetCaretRect(&r));
    EXPECT_EQ(r.x, 100 - 2 * 16);
    // The caret is at 40 × 8 = 320 in the text and is held at 100 − 32 = 68 in the view, so the
    // view is scrolled by 252.
    EXPECT_EQ(edit->GetHorzScroll(), 40 * 8 - (100 - 32));
    edit->SetSelection(0, 0);
    EXPECT_EQ(edit->GetHorzScroll(), 0);

    // A caret far below the view brings its line near the bottom.
    std::u16string lines;
    for (int i = 0; i < 50; ++i) {
        lines += u"row\n";
    }
    edit->SetText(SString(lines.c_str()));
    edit->SetSelection(4 * 30, 4 * 30);
    ASSERT_TRUE(edit->GetCaretRect(&r));
    EXPECT_GE(r.y, 0);
    EXPECT_LT(r.y, 48);
    // Asks the hit test for the line at the caret's place, which shows that scrolling, geometry
    // and hit test agree on the same view.
    EXPECT_EQ(edit->GetLineOfPosition(edit->HitTest(1, r.y + 1)), 30);
    // Rows up and down without wrapping move the top line.
    const int32_t top = edit->GetTopLine();
    edit->ScrollRows(-2);
    EXPECT_EQ(edit->GetTopLine(), top - 2);
    edit->ScrollRows(3);
    EXPECT_EQ(edit->GetTopLine(), top + 1);

    // The end of one wrapped line far longer than the view comes into view.
    auto longLine = edit_test::MakeEdit(80, 32, 0x33);
    longLine->SetText(SString(std::u16string(3000, u'm').c_str()));
    ASSERT_TRUE(longLine->GetCaretRect(&r));
    EXPECT_GE(r.y, 0);
    EXPECT_LT(r.y, 32);
    // 3000 characters fill 300 rows of 10 exactly, in a view of two rows. The last row is full, so
    // one pixel left of the caret is the last character's cell.
    EXPECT_EQ(longLine->HitTest(r.x - 1, r.y + 1), 2999);
    longLine->SetSelection(0, 0);
    ASSERT_TRUE(longLine->GetCaretRect(&r));
    EXPECT_EQ(std::make_pair(r.x, r.y), std::make_pair(0, 0));

    // A sprite without height keeps the view and returns.
    auto flat = edit_test::MakeEdit(0, 0, 0x33);
    // No row fits into a height of 0, so bringing the caret into view cannot succeed. The call has
    // to return without moving the view or making line images.
    flat->SetText(SString(lines.c_str()));
    flat->SetSelection(100, 100);
    EXPECT_EQ(flat->GetTopLine(), 0);
    EXPECT_EQ(flat->GetLineImageCount(), 0u);
    // One pixel is less than a row, so the caret's line can never be fully visible; the search for
    // a top line must still come to an end.
    auto thin = edit_test::MakeEdit(100, 1, 0x33);
    thin->SetText(SString(lines.c_str()));
    thin->SetSelection(150, 150);
    EXPECT_TRUE(thin->GetCharRect(150, &r));
}

TEST(MGLSpriteEdit, CaretShapesAndBlink) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(200, 100, 0x33);
    edit->SetText(SString(u"abc"));
    edit->SetSelection(1, 1);
    MGLEditStyle style = edit->GetEditStyle();
    struct Case {
        uint32_t flags;
        int32_t width;
        MGLRect rect;
    };
    // The caret is at position 1, so its cell starts at x = 8. A bar takes the caret width and the
    // height of the row. An underbar of 3 takes the width of the cell and lies at its bottom, at
    // 16 − 3 = 13.
    const Case cases[] = {
        {0, 2, {8, 0, 2, 16}},
        {0, 0, {8, 0, 8, 16}},  // width 0: the whole cell
        {MGLEditStyle::flagUnderbarCaret, 3, {8, 13, 8, 3}},
        {MGLEditStyle::flagUnderbarCaret, 0, {8, 16, 8, 16}},
    };
    for (const Case& c : cases) {
        style.nEditFlags = c.flags;
        style.nCaretWidth = c.width;
        edit->SetEditStyle(&style, edit_test::kCellFace, nullptr);
        MGLRect r;
        ASSERT_TRUE(edit->GetCaretRect(&r));
        EXPECT_EQ(std::vector<int32_t>({r.x, r.y, r.width, r.height}),
                  std::vector<int32_t>({c.rect.x, c.rect.y, c.rect.width, c.rect.height}))
            << c.flags << " " << c.width;
    }
    // At the end of the text a zero-width bar gets half the font size.
    style.nEditFlags = 0;
    style.nCaretWidth = 0;
    edit->SetEditStyle(&style, edit_test::kCellFace, nullptr);
    edit->SetSelection(-1, -1);
    MGLRect r;
    ASSERT_TRUE(edit->GetCaretRect(&r));
    // There is no character here to take a width from, so it is 16 / 2 = 8.
    EXPECT_EQ(r.width, 8);

    // Blink: full at 0, gone at 500, full again at 1000.
    style.nCaretInterval = 1000;
    edit->SetEditStyle(&style, edit_test::kCellFace, nullptr);
    // The fade falls evenly to 0 at half the interval and rises again: with 1000 as interval, 250
    // is half way down and gives 128 of 256.
    const std::pair<int32_t, int32_t> phases[] = {
        {0, 256}, {250, 128}, {500, 0}, {750, 128}, {1000, 256}};
    for (auto [phase, fade] : phases) {
        edit->SetBlinkPhase(phase);
        EXPECT_EQ(edit->GetCaretFade(), fade) << phase;
    }
    edit->SetBlinkPhase(0);
    edit->TickFrame(600);
    EXPECT_EQ(edit->GetBlinkPhase(), 600);
    edit->TickFrame(600);
    // 600 + 600 = 1200, which wraps at the interval of 1000 and leaves 200.
    EXPECT_EQ(edit->GetBlinkPhase(), 200);
    style.nCaretInterval = 0;
    edit->SetEditStyle(&style, edit_test::kCellFace, nullptr);
    edit->TickFrame(300);
    // An interval of 0 stops the blinking: the phase stays where it was, and the caret is drawn in
    // full whatever that phase is.
    EXPECT_EQ(edit->GetBlinkPhase(), 200);
    EXPECT_EQ(edit->GetCaretFade(), 256);
}

// ------------------------------------------------------------ drawing

TEST(MGLSpriteEdit, DrawsSelectionTextAndCaret) {
    edit_test::CellFontScope fonts;
    auto edit = edit_test::MakeEdit(160, 48, 0x33);
    MGLEditStyle style = edit->GetEditStyle();
    style.text.decoration.rgbaBody = 0xFFFFFFFF;
    style.argbSelectionBack = 0xFF2060C0;
    style.decoSelection.rgbaBody = 0xFFFFFF00;
    style.argbCaret = 0xFFFF0000;
    style.nCaretWidth = 2;
    edit->SetEditStyle(&style, edit_test::kCellFace, nullptr);
    edit->SetText(SString(u"Hello, world\nかなカナ"));
    edit->SetSelection(2, 5);
    // These two earlier selections must leave no trace. Lines that drew selected characters have
    // to be rendered again when the selection moves on to 3 to 6.
    edit->SetSelection(15, 13);  // selection over the second line, caret at its start
    edit->SetSelection(3, 6);
    // The first argument lists the flags to clear and the second those to set. The focus is needed
    // for the caret to be drawn.
    edit->ModifyUIFlags(0, MGLSprite::uiHasFocus);

    MGLImage target;
    ASSERT_EQ(target.CreateImage(160, 48, formatARGB, 32, 0, 1, 0), 0);
    MGLPaintContext context;
    context.AttachTargetImage(&target, nullptr, nullptr);
    // The target is used for several pictures, so it is cleared each time; otherwise a faded caret
    // would be mixed with the one drawn before.
    context.FillClearTarget(0xFF000000, 0);
    edit->PaintChildren(&context, 0);
    context.Finish();
    context.DetachTargetImage();
    const std::vector<uint32_t> pixels = edit_test::EditPixels(target);
    edit_test::CheckEditGolden("edit_box_cells_phase0.png", pixels, 160, 48, 0);
    const auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * 160 + x]; };
    // Cell 3 covers x from 24 to 32 and is the first selected one. Row 1 is above the glyph and
    // shows the background, row 8 passes through it.
    EXPECT_EQ(at(8 * 3 + 3, 1), 0xFF2060C0u);  // selection background above the ink
    EXPECT_EQ(at(8 * 3 + 3, 8), 0xFFFFFF00u);  // selected ink
    EXPECT_EQ(at(8 * 1 + 3, 8), 0xFFFFFFFFu);  // unselected ink
    EXPECT_EQ(at(8 * 1 + 3, 1), 0xFF000000u);  // background
    // The selection ends at 6, where the caret is, so its bar starts at 48. The next check takes
    // its second column and the bottom row of the line.
    EXPECT_EQ(at(8 * 6, 1), 0xFFFF0000u);      // the caret at 6
    EXPECT_EQ(at(8 * 6 + 1, 15), 0xFFFF0000u);
    EXPECT_EQ(at(16 + 3, 16 + 8), 0xFFFFFFFFu);  // a kana on the second line
    // The caret fades over the blink interval: half at 250, gone at 500.
    for (int32_t phase : {250, 500}) {
        edit->SetBlinkPhase(phase);
        context.AttachTargetImage(&target, nullptr, nullptr);
        context.FillClearTarget(0xFF000000, 0);
        edit->PaintChildren(&context, 0);
        context.Finish();
        context.DetachTargetImage();
        const std::vector<uint32_t> faded = edit_test::EditPixels(target);
        edit_test::CheckEditGolden("edit_box_cells_phase" + std::to_string(phase) + ".png", faded,
                                   160, 48, 0);
        // Index 48 is the top pixel of the caret's first column. Position 6 is a space, so behind
        // the caret there is just the cleared black.
        EXPECT_EQ(faded[8 * 6], phase == 250 ? 0xFF7F0000u : 0xFF000000u);  // 255 × 128 / 256
    }
    // Back to a full caret, so that its absence below is due to the focus and not to the blink.
    edit->SetBlinkPhase(0);
    // Without the focus there is no caret.
    edit->ModifyUIFlags(MGLSprite::uiHasFocus, 0);
    context.AttachTargetImage(&target, nullptr, nullptr);
    context.FillClearTarget(0xFF000000, 0);
    edit->PaintChildren(&context, 0);
    context.Finish();
    context.DetachTargetImage();
    EXPECT_NE(edit_test::EditPixels(target)[8 * 6], 0xFFFF0000u);
}

TEST(MGLSpriteEdit, SystemFontPictureWithWrapAndSelection) {
    // Japanese and Latin in the system's fonts, kept as an artefact.
    for (bool bWrap : {false, true}) {
        // The two flag values differ only in 0x2, the line wrap.
        auto edit = edit_test::MakeEdit(220, 80, bWrap ? 0x33 : 0x31, u"Noto Sans CJK JP");
        MGLEditStyle style = edit->GetEditStyle();
        style.argbSelectionBack = 0xFF3050A0;
        style.argbCaret = 0xFF40FF40;
        edit->SetEditStyle(&style, u"Noto Sans CJK JP", nullptr);
        edit->SetText(
            SString(u"吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。\nThe "
                    u"quick brown fox jumps over the lazy dog."));
        edit->SetSelection(3, 20);
        edit->ModifyUIFlags(0, MGLSprite::uiHasFocus);
        MGLImage target;
        ASSERT_EQ(target.CreateImage(220, 80, formatARGB, 32, 0, 1, 0), 0);
        MGLPaintContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        context.FillClearTarget(0xFF202020, 0);
        edit->PaintChildren(&context, 0);
        context.Finish();
        context.DetachTargetImage();
        const std::vector<uint32_t> pixels = edit_test::EditPixels(target);
        // The last argument is 8 here, where the font comes from the system, and 0 in the tests
        // that bring their own font.
        edit_test::CheckEditGolden(bWrap ? "edit_box_noto_wrap.png" : "edit_box_noto.png", pixels,
                                   220, 80, 8);
        size_t nSelected = 0;
        for (uint32_t p : pixels) {
            // Counts pixels that have exactly the selection colour. This does not depend on the
            // shapes of the glyphs, so it holds whatever the font draws.
            nSelected += p == 0xFF3050A0u;
        }
        EXPECT_GT(nSelected, 100u);
        MGLRect r;
        ASSERT_TRUE(edit->GetCaretRect(&r));
    }
}

// Japanese and Latin in the bitmap font of the letterer's goldens (Noto
// Sans CJK JP at 16 pixels, pre-rendered), with and without wrapping, a
// selection and a caret: compared exactly with the kept pictures.
TEST(MGLSpriteEdit, BitmapFontPicturesMatchExactly) {
    edit_test::CellFontScope fonts;
    std::ifstream in(std::filesystem::path(QGX_TEST_DATA_DIR) / "common" / "sprite" / "data" /
                         "letterer_golden_16.fnt",
                     std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A file that cannot be opened gives no bytes, so this stops the test before the loader sees
    // empty input.
    ASSERT_FALSE(bytes.empty());
    auto loader = std::make_unique<MGLBitmapFontLoader>();
    ASSERT_EQ(loader->Load(new s_test::MemoryFile(bytes)), 0);
    // The font has to be registered under this name before a box asks for it. After release the
    // unique_ptr no longer deletes the loader.
    MGLFont::AddFontStock(u"Edit Bitmap", loader.release());
    for (bool bWrap : {false, true}) {
        auto edit = edit_test::MakeEdit(200, 72, bWrap ? 0x33 : 0x31, u"Edit Bitmap");
        MGLEditStyle style = edit->GetEditStyle();
        style.argbSelectionBack = 0xFF3050A0;
        style.decoSelection.rgbaBody = 0xFFFFFF80;
        style.argbCaret = 0xFF40FF40;
        edit->SetEditStyle(&style, u"Edit Bitmap", nullptr);
        edit->SetText(
            SString(u"わがはいはねこである。なまえはまだない。どこでうまれたか。\n"
                    u"The quick brown fox jumps over the lazy dog."));
        // The anchor comes after the caret. The first line has 29 characters and a break, so 30 is
        // the start of the second line: the selection covers the rest of the first line from 6,
        // with the caret at its front.
        edit->SetSelection(30, 6);
        edit->ModifyUIFlags(0, MGLSprite::uiHasFocus);
        MGLImage target;
        ASSERT_EQ(target.CreateImage(200, 72, formatARGB, 32, 0, 1, 0), 0);
        MGLPaintContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        context.FillClearTarget(0xFF202020, 0);
        edit->PaintChildren(&context, 0);
        context.Finish();
        context.DetachTargetImage();
        edit_test::CheckEditGolden(bWrap ? "edit_box_bitmap_wrap.png" : "edit_box_bitmap.png",
                                   edit_test::EditPixels(target), 200, 72, 0);
    }
}
