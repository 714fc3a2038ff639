// The edit box's input: caret keys with Shift selection over CR LF pairs,
// deleting keys, Return with auto-indent, Tab and the block indent, the
// Control shortcuts, characters (surrogate pairs too), the input method,
// mouse selection by click, drag and double-click, the wheel, the context
// menu's items, the edit commands down the focus chain and read-only boxes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/sprite/mglx_sprite_edit.h"
#include "common/sprite/mglx_window_sprite.h"
#include "common/graphics/window/mgl_window_menu.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/system/s_system_info.h"
#include "mglx_edit_test_support.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "platform/ui/window_menu.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/window_display.h"

using namespace MirelGL;
using SSystem::SString;

namespace {

constexpr uint64_t kEditTestShift = 0x100000;
constexpr uint64_t kEditTestControl = 0x200000;

enum : uint64_t {
    kVkBack = 0x08,
    kVkTab = 0x09,
    kVkReturn = 0x0D,
    kVkPageUp = 0x21,
    kVkPageDown = 0x22,
    kVkEnd = 0x23,
    kVkHome = 0x24,
    kVkLeft = 0x25,
    kVkUp = 0x26,
    kVkRight = 0x27,
    kVkDown = 0x28,
    kVkDelete = 0x2E,
};

std::u16string InputText(MGLSpriteEdit& edit) {
    const SString s = edit.GetText();
    return std::u16string(s.GetText(), s.GetLength());
}

std::pair<int32_t, int32_t> InputSelection(MGLSpriteEdit& edit) {
    int32_t s = 0, e = 0;
    edit.GetSelection(&s, &e);
    return {s, e};
}

// A wide box (no wrapping in the tests' texts) in the cell font: 8 pixels
// a character, 16 a line.
std::unique_ptr<MGLSpriteEdit> InputEdit(const char16_t* pwszText, uint32_t nFlags = 0x33,
                                         int32_t nHeight = 64) {
    auto edit = edit_test::MakeEdit(400, nHeight, nFlags);
    edit->SetText(SString(pwszText));
    return edit;
}

}  // namespace

// ------------------------------------------------------------ caret keys

TEST(MGLSpriteEditInput, ShiftArrowsGrowAndShrinkTheSelection) {
    edit_test::CellFontScope fonts;
    auto edit = InputEdit(u"abcdef");
    edit->SetSelection(0, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(edit->OnKeyDown(kVkRight, kEditTestShift));
    }
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 3));
    EXPECT_EQ(edit->GetCaretPosition(), 3);
    EXPECT_TRUE(edit->OnKeyDown(kVkLeft, kEditTestShift));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 2));
    EXPECT_EQ(edit->GetCaretPosition(), 2);
    // Shift+End from a caret standing at the selection's start keeps the
    // far end as the anchor.
    edit->SetSelection(4, 2);
    EXPECT_TRUE(edit->OnKeyDown(kVkHome, kEditTestShift));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 4));
    EXPECT_EQ(edit->GetCaretPosition(), 0);
    // Without Shift the selection collapses to the moved caret.
    EXPECT_TRUE(edit->OnKeyDown(kVkEnd, 0));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(6, 6));
    // At the end Right moves nothing and is still handled.
    EXPECT_TRUE(edit->OnKeyDown(kVkRight, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 6);
    // Left and Right forget the remembered x.
    edit->SetRememberedX(40);
    EXPECT_TRUE(edit->OnKeyDown(kVkLeft, 0));
    EXPECT_EQ(edit->GetRememberedX(), -1);
}

TEST(MGLSpriteEditInput, ControlArrowsJumpByWords) {
    edit_test::CellFontScope fonts;
    auto edit = InputEdit(u"abc def");
    edit->SetSelection(0, 0);
    EXPECT_TRUE(edit->OnKeyDown(kVkRight, kEditTestControl));
    EXPECT_EQ(edit->GetCaretPosition(), 3);
    EXPECT_TRUE(edit->OnKeyDown(kVkRight, kEditTestControl));
    EXPECT_EQ(edit->GetCaretPosition(), 4);
    edit->SetSelection(6, 6);
    EXPECT_TRUE(edit->OnKeyDown(kVkLeft, kEditTestControl));
    EXPECT_EQ(edit->GetCaretPosition(), 4);
}

TEST(MGLSpriteEditInput, CrLfPairsMoveAndDeleteAsOne) {
    edit_test::CellFontScope fonts;
    auto edit = InputEdit(u"a\r\nb");
    edit->SetSelection(1, 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkRight, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 3);
    EXPECT_TRUE(edit->OnKeyDown(kVkLeft, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 1);
    edit->SetSelection(3, 3);
    EXPECT_TRUE(edit->OnKeyDown(kVkBack, 0));
    EXPECT_EQ(InputText(*edit), u"ab");
    EXPECT_EQ(edit->GetCaretPosition(), 1);
    edit->SetText(SString(u"a\r\nb"));
    edit->SetSelection(1, 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkDelete, 0));
    EXPECT_EQ(InputText(*edit), u"ab");
    // A lone CR or LF is one character.
    edit->SetText(SString(u"a\nb"));
    edit->SetSelection(2, 2);
    EXPECT_TRUE(edit->OnKeyDown(kVkBack, 0));
    EXPECT_EQ(InputText(*edit), u"ab");
    // Backspace at 0 and Delete at the end are handled and change nothing.
    const uint32_t nUndo = edit->GetUndoCount();
    edit->SetSelection(0, 0);
    EXPECT_TRUE(edit->OnKeyDown(kVkBack, 0));
    edit->SetSelection(2, 2);
    EXPECT_TRUE(edit->OnKeyDown(kVkDelete, 0));
    EXPECT_EQ(InputText(*edit), u"ab");
    EXPECT_EQ(edit->GetUndoCount(), nUndo);
    // A surrogate pair is one step for the caret and both deleting keys.
    edit->SetText(SString(u"a\U0001F600b\U0001F600"));
    edit->SetSelection(1, 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkRight, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 3);
    EXPECT_TRUE(edit->OnKeyDown(kVkLeft, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkDelete, 0));
    EXPECT_EQ(InputText(*edit), u"ab\U0001F600");
    edit->SetSelection(4, 4);
    EXPECT_TRUE(edit->OnKeyDown(kVkBack, 0));
    EXPECT_EQ(InputText(*edit), u"ab");
    // A selection is deleted whole by either key.
    edit->SetText(SString(u"abcdef"));
    edit->SetSelection(1, 4);
    EXPECT_TRUE(edit->OnKeyDown(kVkDelete, 0));
    EXPECT_EQ(InputText(*edit), u"aef");
    edit->SetSelection(3, 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkBack, 0));
    EXPECT_EQ(InputText(*edit), u"a");
}

TEST(MGLSpriteEditInput, HomeAndEndStopAtTheLineBreak) {
    edit_test::CellFontScope fonts;
    struct Case {
        const char16_t* pwszText;
        int32_t nCaret;
        uint64_t nKey;
        int32_t nExpected;
    };
    const Case cases[] = {
        {u"ab", 1, kVkEnd, 2},         // the last line ends at the text's end
        {u"ab\r\n", 4, kVkEnd, 4},     // an empty last line: nothing moves
        {u"ab\r\ncd", 0, kVkEnd, 2},   // before the CR LF pair
        {u"ab\rcd", 1, kVkEnd, 2},     // before a lone CR
        {u"ab\ncd", 0, kVkEnd, 2},     // before a lone LF
        {u"ab\r\ncd", 6, kVkHome, 4},  // the start of the caret's line
        {u"ab\r\ncd", 2, kVkHome, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(c.pwszText, c.pwszText + std::char_traits<char16_t>::length(c.pwszText)));
        auto edit = InputEdit(c.pwszText);
        edit->SetSelection(c.nCaret, c.nCaret);
        EXPECT_TRUE(edit->OnKeyDown(c.nKey, 0));
        EXPECT_EQ(edit->GetCaretPosition(), c.nExpected);
    }
}

TEST(MGLSpriteEditInput, UpAndDownKeepTheRememberedX) {
    edit_test::CellFontScope fonts;
    auto edit = InputEdit(u"abcd\r\nx\r\nabcd");
    edit->SetSelection(1, 1);
    // Up on the first row of an unscrolled text does not move.
    EXPECT_TRUE(edit->OnKeyDown(kVkUp, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 1);
    edit->SetSelection(3, 3);
    edit->SetRememberedX(-1);
    EXPECT_TRUE(edit->OnKeyDown(kVkDown, 0));
    EXPECT_EQ(edit->GetLineOfPosition(edit->GetCaretPosition()), 1);
    EXPECT_EQ(edit->GetRememberedX(), 24);
    EXPECT_TRUE(edit->OnKeyDown(kVkDown, kEditTestShift));
    EXPECT_EQ(edit->GetCaretPosition(), 12);  // column 3 again
    EXPECT_EQ(InputSelection(*edit), std::make_pair(7, 12));
    EXPECT_TRUE(edit->OnKeyDown(kVkUp, 0));
    EXPECT_EQ(edit->GetLineOfPosition(edit->GetCaretPosition()), 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkUp, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 3);
}

TEST(MGLSpriteEditInput, DownScrollsAtTheBottomAndPagesKeepTheScreenPoint) {
    edit_test::CellFontScope fonts;
    std::u16string text;
    for (int i = 0; i < 40; ++i) {
        text += u"line\r\n";
    }
    auto edit = InputEdit(text.c_str(), 0x33, 32);  // two rows in view
    edit->SetSelection(0, 0);
    EXPECT_TRUE(edit->OnKeyDown(kVkDown, 0));
    EXPECT_EQ(edit->GetLineOfPosition(edit->GetCaretPosition()), 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkDown, 0));
    EXPECT_EQ(edit->GetLineOfPosition(edit->GetCaretPosition()), 2);
    EXPECT_GT(edit->GetTopLine(), 0);
    // Page Down: 2 rows in view, so 4 rows at a time.
    const int32_t nTop = edit->GetTopLine();
    const int32_t nLine = edit->GetLineOfPosition(edit->GetCaretPosition());
    EXPECT_TRUE(edit->OnKeyDown(kVkPageDown, 0));
    EXPECT_EQ(edit->GetTopLine(), nTop + 4);
    EXPECT_EQ(edit->GetLineOfPosition(edit->GetCaretPosition()), nLine + 4);
    EXPECT_TRUE(edit->OnKeyDown(kVkPageUp, kEditTestShift));
    EXPECT_EQ(edit->GetTopLine(), nTop);
    EXPECT_EQ(edit->GetLineOfPosition(edit->GetCaretPosition()), nLine);
}

TEST(MGLSpriteEditInput, PagingWithNoLineHeightDoesNothing) {
    edit_test::CellFontScope fonts;
    MGLEditStyle style = edit_test::CellStyle(0x33);
    style.text.font.nSize = 0;
    style.text.context.pitchLine = 0;
    auto edit = std::make_unique<MGLSpriteEdit>();
    edit->CreateBuffer(100, 40, formatARGB, 32, bufferOnMemory, false, false, 0);
    edit->SetEditStyle(&style, edit_test::kCellFace, nullptr);
    edit->SetText(SString(u"a\r\nb\r\nc"));
    edit->SetSelection(2, 2);
    ASSERT_EQ(edit->GetLineHeight(), 0);
    EXPECT_TRUE(edit->OnKeyDown(kVkPageDown, 0));
    EXPECT_TRUE(edit->OnKeyDown(kVkPageUp, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 2);
}

// ------------------------------------------------------------ Return and Tab

TEST(MGLSpriteEditInput, ReturnWithAndWithoutItsFlags) {
    edit_test::CellFontScope fonts;
    // With auto-indent the line's leading spaces and tabs follow the break.
    auto edit = InputEdit(u"  \tab", 0x33 | MGLEditStyle::flagAutoIndent);
    edit->SetSelection(5, 5);
    EXPECT_TRUE(edit->OnKeyDown(kVkReturn, 0));
    EXPECT_EQ(InputText(*edit), u"  \tab\r\n  \t");
    EXPECT_EQ(edit->GetCaretPosition(), 10);
    // Without auto-indent only the break.
    edit = InputEdit(u"  ab", 0x33);
    edit->SetSelection(4, 4);
    EXPECT_TRUE(edit->OnKeyDown(kVkReturn, 0));
    EXPECT_EQ(InputText(*edit), u"  ab\r\n");
    // "accept_return" alone decides, also in a box without the multi-line
    // flag.
    edit = InputEdit(u"ab", MGLEditStyle::flagAcceptReturn);
    edit->SetSelection(1, 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkReturn, 0));
    EXPECT_EQ(InputText(*edit), u"a\r\nb");
    // Without "accept_return" (a single-line box) the key is the sprite
    // core's and the text stays.
    for (uint32_t nFlags : {0x20u, 0x21u}) {
        edit = InputEdit(u"ab", nFlags);
        edit->SetSelection(2, 2);
        EXPECT_FALSE(edit->OnKeyDown(kVkReturn, 0));
        EXPECT_EQ(InputText(*edit), u"ab");
    }
}

TEST(MGLSpriteEditInput, TabAndTheBlockIndent) {
    edit_test::CellFontScope fonts;
    const uint32_t nFlags = 0x33 | MGLEditStyle::flagMultiLineTab;
    auto edit = InputEdit(u"l1\r\nl2\r\nl3\r\nl4\r\nl5", nFlags);
    // Lines 2 to 4, the selection ending at the start of line 5.
    edit->SetSelection(4, 16);
    const uint32_t nUndo = edit->GetUndoCount();
    EXPECT_TRUE(edit->OnKeyDown(kVkTab, 0));
    EXPECT_EQ(InputText(*edit), u"l1\r\n\tl2\r\n\tl3\r\n\tl4\r\nl5");
    EXPECT_EQ(InputSelection(*edit), std::make_pair(4, 19));
    EXPECT_EQ(edit->GetCaretPosition(), 19);
    EXPECT_EQ(edit->GetUndoCount(), nUndo + 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkTab, kEditTestShift));
    EXPECT_EQ(InputText(*edit), u"l1\r\nl2\r\nl3\r\nl4\r\nl5");
    EXPECT_EQ(InputSelection(*edit), std::make_pair(4, 16));
    // Shift+Tab leaves lines without a leading tab as they are.
    edit->SetSelection(0, 8);
    EXPECT_TRUE(edit->OnKeyDown(kVkTab, kEditTestShift));
    EXPECT_EQ(InputText(*edit), u"l1\r\nl2\r\nl3\r\nl4\r\nl5");
    // Inside one line Tab inserts a tab over the selection.
    edit->SetSelection(0, 1);
    EXPECT_TRUE(edit->OnKeyDown(kVkTab, 0));
    EXPECT_EQ(InputText(*edit), u"\t1\r\nl2\r\nl3\r\nl4\r\nl5");
    // Without "multi_line_tab" a spanning selection is replaced by a tab.
    edit = InputEdit(u"a\r\nb", 0x33);
    edit->SetSelection(0, 4);
    EXPECT_TRUE(edit->OnKeyDown(kVkTab, 0));
    EXPECT_EQ(InputText(*edit), u"\t");
    // Without "accept_tab" the key is the sprite core's.
    edit = InputEdit(u"a", 0x13);
    edit->SetSelection(1, 1);
    EXPECT_FALSE(edit->OnKeyDown(kVkTab, 0));
    EXPECT_EQ(InputText(*edit), u"a");
}

// ------------------------------------------------------------ shortcuts and characters

TEST(MGLSpriteEditInput, ControlShortcuts) {
    edit_test::CellFontScope fonts;
    edit_test::ClipboardScope clipboard;
    auto edit = InputEdit(u"hello world");
    // Ctrl+A then a typed character: one undo step.
    EXPECT_TRUE(edit->OnKeyDown('A', kEditTestControl));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 11));
    EXPECT_EQ(edit->GetCaretPosition(), 11);
    const uint32_t nUndo = edit->GetUndoCount();
    EXPECT_TRUE(edit->OnChar(u'x'));
    EXPECT_EQ(InputText(*edit), u"x");
    EXPECT_EQ(edit->GetUndoCount(), nUndo + 1);
    EXPECT_TRUE(edit->OnKeyDown('Z', kEditTestControl));
    EXPECT_EQ(InputText(*edit), u"hello world");
    EXPECT_TRUE(edit->OnKeyDown('Y', kEditTestControl | kEditTestShift));
    EXPECT_EQ(InputText(*edit), u"x");
    // Copy, cut and paste through the clipboard.
    edit->SetText(SString(u"abc"));
    edit->SetSelection(0, 2);
    EXPECT_TRUE(edit->OnKeyDown('C', kEditTestControl));
    SString clip;
    ASSERT_TRUE(UI::Clipboard::GetPlaneText(clip));
    EXPECT_TRUE(clip == u"ab");
    EXPECT_TRUE(edit->OnKeyDown('X', kEditTestControl));
    EXPECT_EQ(InputText(*edit), u"c");
    edit->SetSelection(1, 1);
    EXPECT_TRUE(edit->OnKeyDown('V', kEditTestControl));
    EXPECT_EQ(InputText(*edit), u"cab");
    // Other Control keys are the sprite core's; letters without Control
    // are not keys of the edit box.
    EXPECT_FALSE(edit->OnKeyDown('Q', kEditTestControl));
    EXPECT_FALSE(edit->OnKeyDown('A', 0));
    EXPECT_EQ(InputText(*edit), u"cab");
}

TEST(MGLSpriteEditInput, CharactersFilteredAndSurrogatePairsWhole) {
    edit_test::CellFontScope fonts;
    auto edit = InputEdit(u"");
    // Control characters change nothing and are handled.
    for (char16_t c : {u'\0', u'\b', u'\t', u'\r', u'\n', u'\x1f'}) {
        EXPECT_TRUE(edit->OnChar(c));
    }
    EXPECT_EQ(InputText(*edit), u"");
    EXPECT_EQ(edit->GetUndoCount(), 0u);
    EXPECT_TRUE(edit->OnChar(u' '));
    EXPECT_TRUE(edit->OnChar(u'あ'));
    EXPECT_EQ(InputText(*edit), u" あ");
    // A pair arrives as two characters and is inserted as one text: the
    // caret never stands between its halves.
    EXPECT_TRUE(edit->OnChar(0xD83D));
    EXPECT_EQ(InputText(*edit), u" あ");
    EXPECT_TRUE(edit->OnChar(0xDE00));
    EXPECT_EQ(InputText(*edit), u" あ\U0001F600");
    EXPECT_EQ(edit->GetCaretPosition(), 4);
    // Lone halves are dropped.
    EXPECT_TRUE(edit->OnChar(0xDE00));
    EXPECT_TRUE(edit->OnChar(0xD83D));
    EXPECT_TRUE(edit->OnChar(u'z'));
    EXPECT_EQ(InputText(*edit), u" あ\U0001F600z");
    // The input filter: a number box keeps digits only.
    edit = InputEdit(u"", 0x33 | MGLEditStyle::flagStyleNumber);
    for (char16_t c : {u'1', u'a', u'2', u'-'}) {
        EXPECT_TRUE(edit->OnChar(c));
    }
    EXPECT_EQ(InputText(*edit), u"12");
    edit = InputEdit(u"", 0x33 | MGLEditStyle::flagDenyMBChar);
    EXPECT_TRUE(edit->OnChar(0xD83D));
    EXPECT_TRUE(edit->OnChar(0xDE00));
    EXPECT_TRUE(edit->OnChar(u'k'));
    EXPECT_EQ(InputText(*edit), u"k");
}

// ------------------------------------------------------------ input method

TEST(MGLSpriteEditInput, CompositionFormAndResult) {
    edit_test::CellFontScope fonts;
    auto edit = InputEdit(u"ab\r\ncd");
    edit->SetPosition(10, 20);
    edit->SetSelection(5, 5);
    MGLImeCompositionRequest request;
    EXPECT_TRUE(edit->OnStartComposition(&request));
    EXPECT_EQ(request.flags, 7u);
    EXPECT_EQ(request.ptCaret.x, 10 + 8);
    EXPECT_EQ(request.ptCaret.y, 20 + 16);
    EXPECT_EQ(request.rectArea.x, 10);
    EXPECT_EQ(request.rectArea.y, 20);
    EXPECT_EQ(request.rectArea.w, 400);
    EXPECT_EQ(request.rectArea.h, 64);
    EXPECT_EQ(std::u16string(request.pwszFontFace), edit_test::kCellFace);
    EXPECT_EQ(request.nFontHeight, 16);
    // The input-method font with its flag.
    MGLEditStyle style = edit_test::CellStyle(0x33 | MGLEditStyle::flagImeFont);
    style.fontIme.nSize = 24;
    edit->SetEditStyle(&style, edit_test::kCellFace, u"IME Face");
    EXPECT_TRUE(edit->OnStartComposition(&request));
    EXPECT_EQ(std::u16string(request.pwszFontFace), u"IME Face");
    EXPECT_EQ(request.nFontHeight, 24);
    // Only a finished string is inserted, filtered, up to its length.
    const char16_t wszText[] = u"日本語です";
    MGLImeComposition composing{0, wszText, 3};
    EXPECT_TRUE(edit->OnCompositionString(&composing));
    EXPECT_EQ(InputText(*edit), u"ab\r\ncd");
    MGLImeComposition result{1, wszText, 3};
    EXPECT_TRUE(edit->OnCompositionString(&result));
    EXPECT_EQ(InputText(*edit), u"ab\r\nc日本語d");
    EXPECT_EQ(edit->GetCaretPosition(), 8);
    style.nEditFlags |= MGLEditStyle::flagDenyMBChar;
    edit->SetEditStyle(&style, edit_test::kCellFace, nullptr);
    EXPECT_TRUE(edit->OnCompositionString(&result));
    EXPECT_EQ(InputText(*edit), u"ab\r\nc日本語d");
}

// ------------------------------------------------------------ mouse

TEST(MGLSpriteEditInput, ClickDragAndDoubleClickSelect) {
    edit_test::CellFontScope fonts;
    auto edit = InputEdit(u"abc def");
    // A double-click on the first word, then a drag onto the second.
    EXPECT_TRUE(edit->OnLButtonDblClk(9, 8, 0));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 3));
    EXPECT_TRUE(edit->IsDragging());
    EXPECT_TRUE(edit->IsWordDragging());
    EXPECT_TRUE(edit->OnMouseMove(8 * 5 + 2, 8, 0));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 7));
    EXPECT_TRUE(edit->HasDragMoved());
    EXPECT_FALSE(edit->OnLButtonUp(8 * 5 + 2, 8, 0));
    EXPECT_FALSE(edit->IsDragging());
    // A press places the caret; a drag selects from it.
    EXPECT_TRUE(edit->OnLButtonDown(8 + 2, 8, 0));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(1, 1));
    EXPECT_FALSE(edit->IsWordDragging());
    EXPECT_TRUE(edit->OnMouseMove(8 * 4 + 2, 8, 0));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(1, 4));
    EXPECT_EQ(edit->GetCaretPosition(), 4);
    EXPECT_TRUE(edit->OnMouseMove(2, 8, 0));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 1));
    EXPECT_EQ(edit->GetCaretPosition(), 0);
    // Back on the anchor: not a move any more.
    EXPECT_TRUE(edit->OnMouseMove(8 + 2, 8, 0));
    EXPECT_FALSE(edit->HasDragMoved());
    // Leaving the sprite ends the drag; later moves select nothing.
    edit->OnMouseLeave(0);
    EXPECT_FALSE(edit->IsDragging());
    edit->OnMouseMove(8 * 6 + 2, 8, 0);
    EXPECT_EQ(InputSelection(*edit), std::make_pair(1, 1));
    EXPECT_FALSE(edit->OnLButtonUp(0, 0, 0));
    // Right of the last character puts the caret at the end; a point below
    // the text hits its last row.
    ASSERT_EQ(edit->HitTest(8 * 7 + 1, 8), 6);  // the hit test gives the last character
    EXPECT_TRUE(edit->OnLButtonDown(8 * 7 + 1, 8, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 7);
    edit->OnLButtonUp(0, 0, 0);
    EXPECT_TRUE(edit->OnLButtonDown(8 * 2 + 2, 50, 0));
    EXPECT_EQ(edit->GetCaretPosition(), 2);
    edit->OnLButtonUp(0, 0, 0);
    // The cursor is the I-beam wherever the pointer is.
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(edit->GetCursorAt(1, 1, 0))),
              u"IDC_IBEAM");
}

TEST(MGLSpriteEditInput, PressTakesTheFocusAndTheCapture) {
    edit_test::CellFontScope fonts;
    MGLSprite root;
    auto owned = InputEdit(u"abc");
    MGLSpriteEdit* edit = owned.release();
    root.AttachChild(edit);
    EXPECT_TRUE(edit->OnLButtonDown(2, 8, 0));
    EXPECT_EQ(root.GetMouseCapture(), edit);
    EXPECT_NE(edit->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    EXPECT_FALSE(edit->OnLButtonUp(2, 8, 0));
    EXPECT_EQ(root.GetMouseCapture(), nullptr);
    // Keys and characters reach the box down the focus chain.
    EXPECT_TRUE(root.OnChar(u'x'));
    EXPECT_TRUE(root.OnKeyDown(kVkLeft, kEditTestShift));
    EXPECT_EQ(InputText(*edit), u"xabc");
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 1));
    // A window's command comes back down the focus chain.
    EXPECT_TRUE(root.OnCommand(SString(u"ID_EDIT_SELECT_ALL"), 0, 0, 0, false));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 4));
    EXPECT_FALSE(root.OnCommand(SString(u"ID_EDIT_FIND"), 0, 0, 0, false));
}

TEST(MGLSpriteEditInput, WheelScrollsFourRowsANotch) {
    edit_test::CellFontScope fonts;
    std::u16string text;
    for (int i = 0; i < 20; ++i) {
        text += u"x\r\n";
    }
    auto edit = InputEdit(text.c_str(), 0x33, 32);
    edit->SetSelection(0, 0);
    EXPECT_TRUE(edit->OnMouseWheel(-256, 0, 0, 0));
    EXPECT_EQ(edit->GetTopLine(), 4);
    EXPECT_TRUE(edit->OnMouseWheel(128, 0, 0, 0));
    EXPECT_EQ(edit->GetTopLine(), 2);
    EXPECT_TRUE(edit->OnMouseWheel(63, 0, 0, 0));  // under a row: nothing
    EXPECT_EQ(edit->GetTopLine(), 2);
}

// ------------------------------------------------------------ right button, menu, commands

TEST(MGLSpriteEditInput, RightPressKeepsASelectionItHits) {
    edit_test::CellFontScope fonts;
    auto edit = InputEdit(u"abcdef");
    edit->SetSelection(1, 4);
    EXPECT_TRUE(edit->OnRButtonDown(8 * 2 + 2, 8, 0));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(1, 4));
    EXPECT_TRUE(edit->OnRButtonDown(8 * 5 + 2, 8, 0));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(5, 5));
    EXPECT_FALSE(edit->OnRButtonDown(8 * 2, 60, 0));  // no character there
    // Without a window sprite no menu is shown.
    EXPECT_FALSE(edit->OnRButtonUp(8, 8, 0));
    EXPECT_EQ(edit->GetContextMenu(), nullptr);
}

TEST(MGLSpriteEditInput, ContextMenuItemsAndTheirDisabledRules) {
    edit_test::CellFontScope fonts;
    edit_test::ClipboardScope clipboard;
    UI::Clipboard::SetPlaneText(u"");
    const char16_t* const kTexts[8] = {u"切り取り\tCtrl+X", u"コピー\tCtrl+C",
                                       u"貼り付け\tCtrl+V", u"削除\tDel",
                                       u"全て選択\tCtrl+A", u"",
                                       u"元に戻す\tCtrl+Z", u"やり直し\tCtrl+Y"};
    // An empty read-only box: everything but "全て選択" is disabled.
    auto edit = InputEdit(u"", 0x33 | MGLEditStyle::flagReadOnly);
    std::vector<std::pair<uint32_t, SString>> items;
    edit->MakeContextMenuItems(items);
    ASSERT_EQ(items.size(), 8u);
    const uint32_t kEmptyFlags[8] = {2, 2, 2, 2, 0, 0x1000, 2, 2};
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].first, kEmptyFlags[i]);
        EXPECT_TRUE(items[i].second == kTexts[i]);
    }
    // An editable box with a selection, clipboard text and an undo step.
    UI::Clipboard::SetPlaneText(u"p");
    edit = InputEdit(u"abc");
    edit->SetSelection(0, 1);
    edit->OnChar(u'z');
    edit->SetSelection(0, 1);
    edit->MakeContextMenuItems(items);
    const uint32_t kFullFlags[8] = {0, 0, 0, 0, 0, 0x1000, 0, 2};
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].first, kFullFlags[i]);
    }
}

TEST(MGLSpriteEditInput, EditCommands) {
    edit_test::CellFontScope fonts;
    edit_test::ClipboardScope clipboard;
    auto edit = InputEdit(u"abc");
    struct Case {
        const char16_t* pwszCommand;
        bool bHandled;
        const char16_t* pwszText;
    };
    edit->SetSelection(0, 1);
    const Case cases[] = {
        {u"ID_EDIT_COPY", true, u"abc"},  {u"ID_EDIT_CUT", true, u"bc"},
        {u"ID_EDIT_PASTE", true, u"abc"}, {u"ID_EDIT_UNDO", true, u"bc"},
        {u"ID_EDIT_REDO", true, u"abc"},  {u"ID_EDIT_SELECT_ALL", true, u"abc"},
        {u"ID_EDIT_CLEAR", true, u""},    {u"ID_EDIT_OTHER", false, u""},
        {u"id_edit_undo", false, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pwszCommand, c.pwszCommand + 12));
        EXPECT_EQ(edit->OnFocusCommand(SString(c.pwszCommand), 0, 0), c.bHandled);
        EXPECT_EQ(InputText(*edit), c.pwszText);
    }
}

// ------------------------------------------------------------ read-only

TEST(MGLSpriteEditInput, ReadOnlyMovesButNeverEdits) {
    edit_test::CellFontScope fonts;
    edit_test::ClipboardScope clipboard;
    UI::Clipboard::SetPlaneText(u"p");
    auto edit =
        InputEdit(u"ab\r\ncd", 0x33 | MGLEditStyle::flagReadOnly | MGLEditStyle::flagAutoIndent);
    edit->SetSelection(1, 1);
    const std::pair<uint64_t, uint64_t> keys[] = {
        {kVkBack, 0},
        {kVkDelete, 0},
        {kVkReturn, 0},
        {kVkTab, 0},
        {'V', kEditTestControl},
        {'X', kEditTestControl},
        {'Z', kEditTestControl},
    };
    for (const auto& k : keys) {
        EXPECT_TRUE(edit->OnKeyDown(k.first, k.second));
    }
    EXPECT_TRUE(edit->OnChar(u'q'));
    MGLImeComposition result{1, u"w", 1};
    EXPECT_TRUE(edit->OnCompositionString(&result));
    EXPECT_EQ(InputText(*edit), u"ab\r\ncd");
    EXPECT_EQ(edit->GetUndoCount(), 0u);
    // The caret keys and selections still work, and so does copying.
    EXPECT_TRUE(edit->OnKeyDown(kVkEnd, kEditTestShift));
    EXPECT_EQ(InputSelection(*edit), std::make_pair(1, 2));
    EXPECT_TRUE(edit->OnKeyDown('C', kEditTestControl));
    SString clip;
    ASSERT_TRUE(UI::Clipboard::GetPlaneText(clip));
    EXPECT_TRUE(clip == u"b");
}

// ------------------------------------------------------------ text-input dialog

namespace {

// The platform record set to the code whose clicks open the text-input
// dialog, with the scripted dialog service; both put back afterwards.
class EditInputDialogTest : public testing::Test {
protected:
    void SetUp() override {
        m_savedPlatform = SSystem::g_infoPlatform;
        SSystem::g_infoPlatform.m_nPlatform = MGLSpriteEdit::kInputDialogPlatform;
        ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
                  Platform::DialogBackendKind::Scripted);
        script.Reset();
    }
    void TearDown() override {
        Platform::StopDialogService();
        script.Reset();
        SSystem::g_infoPlatform = m_savedPlatform;
    }
    bool WaitFor(const std::string& text) {
        for (int i = 0; i < 10000; ++i) {
            if (script.Transcript().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Waits until the job took the edit box's lock after the dialog ended.
    static void SettleJob(MGLSpriteEdit& edit) {
        for (int i = 0; i < 50; ++i) {
            MGLSpriteLockScope lock(&edit, __LINE__);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    Platform::DialogScript& script = Platform::DialogScript::Get();
    SSystem::PLATFORM_INFORMATION m_savedPlatform{};
};

class TextCountingListener : public MGLSpriteEditListener {
public:
    std::atomic<int> nText{0};
    void OnTextChanged(MGLSpriteEdit*) override { ++nText; }
};

}  // namespace

TEST_F(EditInputDialogTest, AClickEditsThroughTheDialog) {
    edit_test::CellFontScope fonts;
    script.Type(SSystem::SMessageEditBoxDialog::idInput, "12ab34");
    script.Press(Platform::kIdOk);
    auto edit = InputEdit(u"7", 0x33 | MGLEditStyle::flagStyleNumber);
    edit->SetItemName(SString(u"数"));
    TextCountingListener listener;
    edit->SetListener(&listener);
    EXPECT_TRUE(edit->OnLButtonDown(2, 8, 0));
    EXPECT_FALSE(edit->OnLButtonUp(2, 8, 0));
    ASSERT_TRUE(WaitFor("end 1005 -> 1"));
    for (int i = 0; i < 5000 && listener.nText < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SettleJob(*edit);
    // The entered text went through the number filter; SetText notified
    // and the job once more.
    EXPECT_EQ(InputText(*edit), u"1234");
    EXPECT_EQ(listener.nText, 2);
    EXPECT_EQ(edit->GetUndoCount(), 0u);
    const std::string transcript = script.Transcript();
    EXPECT_NE(transcript.find("show 1005 \"数\""), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("edit 1005 \"7\""), std::string::npos) << transcript;
    edit->SetListener(nullptr);
}

TEST_F(EditInputDialogTest, CancelAndDragsLeaveTheText) {
    edit_test::CellFontScope fonts;
    script.Press(Platform::kIdCancel);
    auto edit = InputEdit(u"abc");
    EXPECT_TRUE(edit->OnLButtonDown(2, 8, 0));
    EXPECT_FALSE(edit->OnLButtonUp(2, 8, 0));
    ASSERT_TRUE(WaitFor("end 1005 -> 2"));
    SettleJob(*edit);
    EXPECT_EQ(InputText(*edit), u"abc");
    // A drag that moved the selection opens no dialog.
    script.Reset();
    EXPECT_TRUE(edit->OnLButtonDown(2, 8, 0));
    EXPECT_TRUE(edit->OnMouseMove(8 * 2 + 2, 8, 0));
    EXPECT_FALSE(edit->OnLButtonUp(8 * 2 + 2, 8, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(script.Transcript(), "");
    EXPECT_EQ(InputSelection(*edit), std::make_pair(0, 2));
}

TEST_F(EditInputDialogTest, TheJobOutlivesItsEditBox) {
    edit_test::CellFontScope fonts;
    script.Type(SSystem::SMessageEditBoxDialog::idInput, "late");
    script.Press(Platform::kIdOk);
    auto edit = InputEdit(u"abc");
    // The job is made and run directly after the box is gone.
    auto* pJob = new MGLSpriteEdit::InputDialogJob(edit.get());
    EXPECT_EQ(pJob->m_nFlags, 1u);  // multi-line
    edit.reset();
    MGLSpriteEdit::InputDialogJob::Procedure(pJob);  // deletes the job
    EXPECT_NE(script.Transcript().find("end 1005 -> 1"), std::string::npos);
}

// ------------------------------------------------------------ in a window

namespace {

template <class F>
bool EditInputWaitFor(F condition, int nMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

intptr_t EditInputPack(int32_t x, int32_t y) {
    return static_cast<intptr_t>((static_cast<uint32_t>(y) << 16) |
                                 (static_cast<uint32_t>(x) & 0xFFFF));
}

std::string EditInputNarrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

std::u16string EditInputClipboard() {
    SString s;
    if (!UI::Clipboard::GetPlaneText(s)) {
        return u"<none>";
    }
    return std::u16string(s.GetText(), s.GetLength());
}

// An edit box at (20, 10) in a window sprite of 240 × 80.
struct EditInputWindowScene {
    MGLWindowSprite window;
    std::unique_ptr<MGLSpriteEdit> edit = edit_test::MakeEdit(200, 40, 0x33);
    EditInputWindowScene() {
        edit->SetPosition(20, 10);
        window.AddChild(edit.get());
    }
    ~EditInputWindowScene() { window.RemoveChild(edit.get()); }
    Platform::WindowHandle Handle() {
        return static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    }
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
        Platform::ScriptHeadlessInput(Platform::ScriptedInput{Handle(), message, wParam, lParam});
    }
    std::u16string Text() { return InputText(*edit); }
};

}  // namespace

TEST(MGLSpriteEditInputWindow, TypedSelectedAndCopiedThroughTheContextMenu) {
    qgx_test::HeadlessWindows headless;
    edit_test::CellFontScope fonts;
    edit_test::ClipboardScope clipboard;
    UI::Clipboard::SetPlaneText(u"");
    EditInputWindowScene scene;
    ASSERT_EQ(scene.window.CreateDisplay(u"editinput", 0, 240, 80, 0, 0), 0);
    // A click gives the box the focus; characters (a pair among them) and
    // a Backspace follow.
    scene.Post(Platform::kWmLButtonDown, 1, EditInputPack(22, 18));
    scene.Post(Platform::kWmLButtonUp, 0, EditInputPack(22, 18));
    for (char16_t c : {u'h', u'i', u'!', char16_t(0xD83D), char16_t(0xDE00)}) {
        scene.Post(Platform::kWmChar, c, 1);
    }
    scene.Post(Platform::kWmKeyDown, 0x08, 1);
    scene.Post(Platform::kWmChar, u'x', 1);
    EXPECT_TRUE(EditInputWaitFor([&] { return scene.Text() == u"hi!x"; }))
        << "text: " << EditInputNarrow(scene.Text()) << " flags " << scene.edit->GetUIFlags()
        << " caret " << scene.edit->GetCaretPosition();
    // A drag over "hi", then a right click in it and the menu's "コピー".
    scene.Post(Platform::kWmLButtonDown, 1, EditInputPack(22, 18));
    scene.Post(Platform::kWmMouseMove, 1, EditInputPack(20 + 16 + 2, 18));
    scene.Post(Platform::kWmLButtonUp, 0, EditInputPack(20 + 16 + 2, 18));
    EXPECT_TRUE(
        EditInputWaitFor([&] { return InputSelection(*scene.edit) == std::make_pair(0, 2); }));
    Platform::ScriptHeadlessMenuChoice(MGLWindowMenu::CommandIdFromName(u"ID_EDIT_COPY"));
    scene.Post(Platform::kWmRButtonDown, 2, EditInputPack(30, 18));
    scene.Post(Platform::kWmRButtonUp, 0, EditInputPack(30, 18));
    EXPECT_TRUE(EditInputWaitFor([&] { return EditInputClipboard() == u"hi"; }))
        << "clipboard: " << EditInputNarrow(EditInputClipboard());
    {
        MGLSpriteLockScope lock(scene.edit.get(), __LINE__);
        MGLWindowMenu* pMenu = scene.edit->GetContextMenu();
        ASSERT_NE(pMenu, nullptr);
        EXPECT_EQ(Platform::GetHeadlessTrackedPopup().menu, pMenu->GetMenuHandle());
        const std::vector<Platform::MenuItemInfo> items =
            Platform::GetNativeMenuItems(pMenu->GetMenuHandle());
        ASSERT_EQ(items.size(), 8u);
        EXPECT_EQ(items[1].text, "コピー\tCtrl+C");
        EXPECT_FALSE(items[1].disabled);
        EXPECT_TRUE(items[5].separator);
        EXPECT_TRUE(items[7].disabled);  // nothing to redo
    }
    // The popup was tracked at the click's point on the screen.
    Platform::WindowPoint at{30, 18};
    Platform::ClientToScreen(scene.Handle(), &at);
    EXPECT_EQ(Platform::GetHeadlessTrackedPopup().x, at.x);
    EXPECT_EQ(Platform::GetHeadlessTrackedPopup().y, at.y);
    EXPECT_EQ(scene.window.CloseDisplay(), 0);
}

TEST(MGLSpriteEditInputWindow, TypedOnX11AndCopiedToTheDesktopClipboard) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    if (Platform::FindProgram("xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    edit_test::CellFontScope fonts;
    EditInputWindowScene scene;
    ASSERT_EQ(scene.window.CreateDisplay(u"editinput", 0, 240, 80, 0, 0), 0);
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    EXPECT_TRUE(EditInputWaitFor(
        [&] { return Platform::CaptureNativeWindow(scene.Handle(), &pixels, &w, &h); }));
    // A real click into the box, typed text and Shift with the arrows.
    display.Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^editinput$",
                 "windowfocus", "--sync", "mousemove", "--window", "%1", "22", "18", "click", "1",
                 "type", "--delay", "20", "hello"});
    EXPECT_TRUE(EditInputWaitFor([&] { return scene.Text() == u"hello"; }))
        << "text: " << EditInputNarrow(scene.Text());
    display.Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^editinput$",
                 "windowfocus", "--sync", "key", "--delay", "20", "shift+Left", "shift+Left"});
    EXPECT_TRUE(
        EditInputWaitFor([&] { return InputSelection(*scene.edit) == std::make_pair(3, 5); }));
    // A real right click opens the context menu; its "コピー" is chosen.
    Platform::ScriptHeadlessMenuChoice(MGLWindowMenu::CommandIdFromName(u"ID_EDIT_COPY"));
    display.Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^editinput$",
                 "mousemove", "--window", "%1", "50", "18", "click", "3"});
    EXPECT_TRUE(EditInputWaitFor([&] { return EditInputClipboard() == u"lo"; }))
        << "clipboard: " << EditInputNarrow(EditInputClipboard());
    if (!Platform::FindProgram("xclip").empty()) {
        std::string pasted;
        EXPECT_TRUE(EditInputWaitFor(
            [&] {
                pasted = display.Run({"xclip", "-o", "-selection", "clipboard"});
                return pasted == "lo";
            },
            10000))
            << "xclip: " << pasted;
    }
    {
        MGLWindowUpdateParameter param;
        scene.window.UpdateWindow(&param);
    }
    if (Platform::CaptureNativeWindow(scene.Handle(), &pixels, &w, &h)) {
        for (uint32_t& pixel : pixels) {
            pixel |= 0xFF000000u;
        }
        qgx_test::SaveArtefactPng("mglx_sprite_edit_input_x11.png", pixels, w, h);
    }
    EXPECT_EQ(scene.window.CloseDisplay(), 0);
}
