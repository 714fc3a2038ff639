// The edit box's input: keys and characters, the input method, the mouse
// with its drag selection, the context menu, the edit commands and the
// text-input dialog of the platform that edits through it. Every handler
// ends in the editing and view operations, which take the lock themselves.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/sprite/mglx_sprite_edit.h"
#include "common/sprite/mglx_window_sprite.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/graphics/window/mgl_window_menu.h"
#include "common/system/s_system_info.h"
#include "common/system/s_thread.h"

namespace MirelGL {

namespace {

// Modifier bits as they arrive in the nKeyFlags word of OnKeyDown. They are tested with a mask, so
// other bits in the word do no harm.
constexpr uint64_t kEditInputShift = 0x100000;
constexpr uint64_t kEditInputControl = 0x200000;

// Windows virtual-key codes the edit box acts on.
enum : uint64_t {
    kEditKeyBack = 0x08,
    kEditKeyTab = 0x09,
    kEditKeyReturn = 0x0D,
    kEditKeyPageUp = 0x21,
    kEditKeyPageDown = 0x22,
    kEditKeyEnd = 0x23,
    kEditKeyHome = 0x24,
    kEditKeyLeft = 0x25,
    kEditKeyUp = 0x26,
    kEditKeyRight = 0x27,
    kEditKeyDown = 0x28,
    kEditKeyDelete = 0x2E,
};

// One row of the context menu. MakeContextMenuItems joins label and shortcut with a tab,
// OnRButtonUp hands pwszCommand to the menu as the item's name, and OnFocusCommand compares
// against the same command strings, so a command renamed here has to be renamed there too. The
// row's index also ties it to the bDisabled array, which lists its values in the same order.
struct EditMenuEntry {
    const char16_t* pwszLabel;
    const char16_t* pwszShortcut;
    const char16_t* pwszCommand;
};

// The context menu in order; the separator has no label.
constexpr EditMenuEntry kEditMenuEntries[8] = {
    {u"切り取り", u"Ctrl+X", u"ID_EDIT_CUT"},        {u"コピー", u"Ctrl+C", u"ID_EDIT_COPY"},
    {u"貼り付け", u"Ctrl+V", u"ID_EDIT_PASTE"},      {u"削除", u"Del", u"ID_EDIT_CLEAR"},
    {u"全て選択", u"Ctrl+A", u"ID_EDIT_SELECT_ALL"}, {nullptr, nullptr, nullptr},
    {u"元に戻す", u"Ctrl+Z", u"ID_EDIT_UNDO"},       {u"やり直し", u"Ctrl+Y", u"ID_EDIT_REDO"},
};

// The sign test has to come before the cast: a step back from position 0 or 1 passes a negative i,
// which would turn into a huge unsigned index. The + 1 keeps the second character inside the text
// as well.
bool EditInputIsCrLf(const SSystem::SString& text, int32_t i) {
    return i >= 0 && static_cast<uint32_t>(i) + 1 < text.GetLength() &&
           text.GetText()[i] == u'\r' && text.GetText()[i + 1] == u'\n';
}

// True when i holds a high half (D800 to DBFF) and i + 1 a low half (DC00 to DFFF). A lone half
// counts as an ordinary character, so the caret can still step over it.
bool EditInputIsSurrogatePair(const SSystem::SString& text, int32_t i) {
    if (i < 0 || static_cast<uint32_t>(i) + 1 >= text.GetLength()) {
        return false;
    }
    const char16_t a = text.GetText()[i], b = text.GetText()[i + 1];
    return a >= 0xD800 && a < 0xDC00 && b >= 0xDC00 && b < 0xE000;
}

// The characters a caret step forward from i passes: a CR LF pair and a
// surrogate pair are one step.
int32_t EditInputStepForward(const SSystem::SString& text, int32_t i) {
    return EditInputIsCrLf(text, i) || EditInputIsSurrogatePair(text, i) ? 2 : 1;
}

// The same for a step back to i.
int32_t EditInputStepBack(const SSystem::SString& text, int32_t i) {
    // For a caret at 7 this looks at characters 5 and 6, and returns 2 if they form a pair. For a
    // caret at 1 it asks about index -1, which both helpers refuse, so the step is 1.
    return EditInputIsCrLf(text, i - 2) || EditInputIsSurrogatePair(text, i - 2) ? 2 : 1;
}

int32_t EditInputTruncate(double v) {
    if (!(v > -2147483648.0)) {
        return v != v ? 0 : INT32_MIN;
    }
    if (!(v < 2147483647.0)) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(v);
}

}  // namespace

// ------------------------------------------------------------ keys

bool MGLSpriteEdit::OnKeyDown(uint64_t nKeyCode, uint64_t nKeyFlags) {
    // Keys pass through three stages: the Control shortcuts, the editing keys that replace text,
    // and the caret keys that share the code at the end. Keys the box doesn't act on, and Tab or
    // Return when the style refuses them, go to the base class, whose result is returned.
    const bool bShift = (nKeyFlags & kEditInputShift) != 0;
    // Letter keys arrive as their uppercase character codes, hence the plain character constants.
    // A Control combination not listed here falls through to the second switch, which is how
    // Control with an arrow key reaches the caret code.
    if ((nKeyFlags & kEditInputControl) != 0) {
        switch (nKeyCode) {
            case 'X':
                Cut();
                return true;
            case 'C':
                Copy();
                return true;
            case 'V':
                Paste();
                return true;
            case 'Z':
                Undo();
                return true;
            case 'Y':
                Redo();
                return true;
            case 'A':
                SetSelection(0, -1);
                return true;
            default:
                break;
        }
    }
    const bool bControl = (nKeyFlags & kEditInputControl) != 0;
    const uint32_t f = m_style.nEditFlags;
    switch (nKeyCode) {
        case kEditKeyTab: {
            if ((f & MGLEditStyle::flagAcceptTab) == 0) {
                return MGLSprite::OnKeyDown(nKeyCode, nKeyFlags);
            }
            MGLSpriteLockScope lock(this, __LINE__);
            // A plain tab goes in when block indenting is off or the selection begins and ends on
            // one line. InsertText puts its text in place of the selection, which Delete and
            // Backspace below rely on too.
            if ((f & MGLEditStyle::flagMultiLineTab) == 0 ||
                GetLineOfPosition(m_nSelStart) == GetLineOfPosition(m_nSelEnd)) {
                InsertText(u"\t");
                return true;
            }
            // The block indent: every line the selection touches (a
            // selection ending at a line's start leaves that line out).
            const int32_t iFirst = GetLineOfPosition(m_nSelStart);
            int32_t iLast = GetLineOfPosition(m_nSelEnd);
            if (m_nSelEnd == GetLineStart(iLast) && iLast > iFirst) {
                --iLast;
            }
            // The replacement for the whole block is put together first and goes in with a single
            // InsertText. No line breaks are added here, so the lines must bring their own: the
            // range replaced runs up to the start of the line after the block.
            SSystem::SString block;
            for (int32_t i = iFirst; i <= iLast; ++i) {
                SSystem::SString line = GetLineText(i, 0);
                if (!bShift) {
                    block.AppendChar(u'\t');
                    // With Shift, one leading tab is taken off. A line that starts with something
                    // else, spaces included, is copied unchanged.
                    block.Append(line);
                } else if (line.GetLength() > 0 && line.GetText()[0] == u'\t') {
                    block.Append(SSystem::SString::FromPart(
                        line.GetText() + 1, static_cast<int>(line.GetLength() - 1)));
                } else {
                    block.Append(line);
                }
            }
            SetSelection(GetLineStart(iFirst), GetLineStart(iLast + 1));
            InsertText(block.GetText());
            // The line starts are asked for again because the insert has moved them: three lines
            // indented by one tab push the end of the block 3 characters on. Selecting the block
            // again lets a repeated Tab act on the same lines.
            SetSelection(GetLineStart(iFirst), GetLineStart(iLast + 1));
            return true;
        }
        case kEditKeyReturn: {
            if ((f & MGLEditStyle::flagAcceptReturn) == 0) {
                return MGLSprite::OnKeyDown(nKeyCode, nKeyFlags);
            }
            MGLSpriteLockScope lock(this, __LINE__);
            SSystem::SString insert(u"\r\n");
            // Auto indent repeats the leading spaces and tabs of the caret's line after the line
            // break. With the caret at the end of a line that starts with a tab and two spaces,
            // the inserted text is CR, LF, tab, space, space. The scan stops at the next line's
            // start, so it can't run into the following line.
            if ((f & MGLEditStyle::flagAutoIndent) != 0) {
                const int32_t iLine = GetLineOfPosition(m_nCaret);
                const int32_t nEnd = std::min(GetLineStart(iLine + 1), GetTextLength());
                const char16_t* p = m_strText.GetText();
                for (int32_t i = GetLineStart(iLine); i < nEnd && (p[i] == u' ' || p[i] == u'\t');
                     ++i) {
                    insert.AppendChar(p[i]);
                }
            }
            InsertText(insert.GetText());
            return true;
        }
        case kEditKeyDelete: {
            MGLSpriteLockScope lock(this, __LINE__);
            const int32_t c = m_nCaret;
            if (c >= GetTextLength()) {
                return true;
            }
            // Without a selection, the next caret step is selected first, and replacing it with
            // empty text then removes it. Going through EditInputStepForward takes a CR LF or a
            // surrogate pair out whole instead of leaving half of it behind.
            if (m_nSelStart == m_nSelEnd) {
                SetSelection(c, c + EditInputStepForward(m_strText, c));
            }
            InsertText(u"");
            return true;
        }
        case kEditKeyBack: {
            MGLSpriteLockScope lock(this, __LINE__);
            const int32_t c = m_nCaret;
            if (c <= 0) {
                return true;
            }
            if (m_nSelStart == m_nSelEnd) {
                // The second argument of SetSelection is the end where the caret goes, so the
                // caret ends up at the lower position.
                SetSelection(c, c - EditInputStepBack(m_strText, c));
            }
            InsertText(u"");
            return true;
        }
        case kEditKeyLeft:
        case kEditKeyRight:
        case kEditKeyUp:
        case kEditKeyDown:
        case kEditKeyPageUp:
        case kEditKeyPageDown:
        case kEditKeyHome:
        case kEditKeyEnd:
            // The caret keys leave the switch here and share the lock, the anchor and the final
            // SetSelection below.
            break;
        default:
            return MGLSprite::OnKeyDown(nKeyCode, nKeyFlags);
    }

    // The caret keys.
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t nOld = m_nCaret;
    // The anchor is the end of the selection where the caret is not. For a selection 3 to 8 with
    // the caret at 8 it is 3, and with the caret at 3 it is 8. With nothing selected both ends
    // equal the caret, so Shift starts a new selection from there.
    const int32_t nShiftAnchor = m_nCaret == m_nSelEnd ? m_nSelStart : m_nSelEnd;
    const int32_t nLength = GetTextLength();
    const int32_t lh = GetLineHeight();
    int32_t c = nOld;
    // The caret's point (the middle of its cell when it is laid out) with
    // the remembered x.
    auto caretPoint = [&](int32_t* pX, int32_t* pY) {
        MGLRect r;
        if (GetCharRect(m_nCaret, &r)) {
            *pX = r.x;
            *pY = r.y + r.height / 2;
        } else {
            // The caret may lie outside the lines laid out; PositionToPoint then gives an
            // estimated point.
            PositionToPoint(m_nCaret, pX, pY);
        }
        // The first Up or Down stores the caret's x and later ones reuse it, so passing through a
        // short line doesn't lose the column. Left and Right set it back to -1, which means
        // nothing is remembered.
        if (m_xRemembered == -1) {
            m_xRemembered = *pX;
        } else {
            *pX = m_xRemembered;
        }
    };
    switch (nKeyCode) {
        case kEditKeyLeft:
            if (c > 0) {
                c -= EditInputStepBack(m_strText, c);
                // The caret has already gone back one step when the word is looked up. A caret at
                // the start of a word therefore falls into what precedes it and moves on, instead
                // of finding the same start again.
                if (bControl) {
                    int32_t s = c, e = c;
                    GetWordRange(c, &s, &e);
                    c = s;
                }
            }
            m_xRemembered = -1;
            break;
        case kEditKeyRight:
            if (c < nLength) {
                if (bControl) {
                    int32_t s = c, e = c;
                    GetWordRange(c, &s, &e);
                    c = e;
                } else {
                    c += EditInputStepForward(m_strText, c);
                }
            }
            m_xRemembered = -1;
            break;
        case kEditKeyDown: {
            // Control with Down scrolls by one row. If the caret is still laid out and not above
            // the top edge, it keeps its position and the key goes to the base class. If it has
            // scrolled off, the code goes on and moves it as a plain Down would.
            if (bControl) {
                ScrollRows(1);
                MGLRect r;
                if (GetCharRect(m_nCaret, &r) && r.y >= 0) {
                    return MGLSprite::OnKeyDown(nKeyCode, nKeyFlags);
                }
            }
            int32_t x = 0, y = 0;
            caretPoint(&x, &y);
            // The sum is formed in double and saturated by EditInputTruncate, so a y near the
            // int32_t limit can't overflow.
            int32_t t = HitTest(x, EditInputTruncate(static_cast<double>(y) + lh));
            // A miss with more lines to come means the next row is below what is laid out. After
            // scrolling by one row that row stands where the caret's row was, so the hit test
            // repeats with the old y rather than y + lh.
            if (t < 0 && GetLineOfPosition(m_nCaret) < GetLineCount() - 1) {
                ScrollRows(1);
                t = HitTest(x, y);
            }
            if (t >= 0) {
                c = t;
            }
            break;
        }
        case kEditKeyUp: {
            if (bControl) {
                ScrollRows(-1);
                MGLRect r;
                // The mirror of Control with Down: the caret stays put as long as its bottom edge
                // is still within the sprite. The sum is taken in 64 bits to keep it from
                // overflowing.
                if (GetCharRect(m_nCaret, &r) && int64_t{r.y} + r.height <= SpriteHeight()) {
                    return MGLSprite::OnKeyDown(nKeyCode, nKeyFlags);
                }
            }
            int32_t x = 0, y = 0;
            caretPoint(&x, &y);
            // With a full row between the caret's point and the top, the row above is hit
            // directly. Otherwise the view scrolls back one row, provided it isn't at the start of
            // the text already, and the same y then falls on the row above.
            if (y >= lh) {
                const int32_t t = HitTest(x, y - lh);
                if (t >= 0) {
                    c = t;
                }
            } else if (m_iTopLine > 0 || m_nTopOffset > 0 || m_yScroll > 0) {
                ScrollRows(-1);
                const int32_t t = HitTest(x, y);
                if (t >= 0) {
                    c = t;
                }
            }
            break;
        }
        case kEditKeyPageUp:
        case kEditKeyPageDown: {
            if (lh <= 0) {
                return true;  // no rows to page by
            }
            const int32_t nRows = SpriteHeight() / lh;
            // A page is half the rows in view, but no fewer than 4: 20 rows give 10, 10 rows give
            // 5, and 8 rows give 4.
            const int32_t k = nRows / 2 < 5 ? 4 : nRows / 2;
            int32_t x = 0, y = 0;
            // The point is taken before scrolling and hit again afterwards, so the caret keeps its
            // place in the view while the text moves under it. If nothing is hit there, the caret
            // keeps its old position.
            PositionToPoint(m_nCaret, &x, &y);
            ScrollRows(nKeyCode == kEditKeyPageUp ? -k : k);
            const int32_t t = HitTest(x, y);
            if (t >= 0) {
                c = t;
            }
            break;
        }
        case kEditKeyHome:
            // This goes to the start of the line in the text; rows made by wrapping play no part
            // in it.
            c = GetLineStart(GetLineOfPosition(c));
            break;
        case kEditKeyEnd: {
            const int32_t iLine = GetLineOfPosition(c);
            if (iLine >= GetLineCount() - 1) {
                c = nLength;
            } else {
                int32_t e = GetLineStart(iLine + 1);
                const char16_t* p = m_strText.GetText();
                // The next line's start lies behind the line break, which has to be stepped over.
                // If the next line starts at 17 and CR LF stands at 15 and 16, the caret goes to
                // 15; a lone CR or LF takes back one character.
                if (e >= 2 && p[e - 2] == u'\r' && p[e - 1] == u'\n') {
                    e -= 2;
                } else if (e >= 1 && (p[e - 1] == u'\r' || p[e - 1] == u'\n')) {
                    e -= 1;
                }
                c = e;
            }
            break;
        }
        default:
            break;
    }
    // Without Shift both arguments are the same, which also drops an existing selection when the
    // caret didn't move. With Shift the anchor stays and the caret end follows.
    SetSelection(bShift ? nShiftAnchor : c, c);
    return true;
}

// ------------------------------------------------------------ characters and input method

bool MGLSpriteEdit::OnChar(char16_t wch) {
    MGLSpriteLockScope lock(this, __LINE__);
    // The stored high half is taken out and cleared before anything else. It therefore pairs with
    // the very next character or is lost, and can't join a low half that arrives later.
    const char16_t wchHigh = m_wchPendingHigh;
    m_wchPendingHigh = 0;
    // Control characters are consumed without inserting anything. Tab, Return and Backspace have
    // their effect in OnKeyDown, and inserting their characters here as well would apply them
    // twice.
    if (wch < 0x20) {
        return true;
    }
    if (wch >= 0xD800 && wch < 0xDC00) {
        m_wchPendingHigh = wch;  // the pair is inserted with its low half
        return true;
    }
    SSystem::SString text;
    if (wch >= 0xDC00 && wch < 0xE000) {
        if (wchHigh == 0) {
            return true;  // a low half without its high half is dropped
        }
        // Both halves go into one string, so the filter and the insert see the whole character:
        // D83D followed by DE00 goes in as a single pair.
        text.AppendChar(wchHigh);
    }
    text.AppendChar(wch);
    FilterInputText(text);
    // The filter may leave nothing. Calling InsertText with an empty string would delete the
    // current selection, so it is skipped.
    if (!text.IsEmpty()) {
        InsertText(text.GetText());
    }
    return true;
}

bool MGLSpriteEdit::OnStartComposition(MGLImeCompositionRequest* pRequest) {
    if (pRequest == nullptr) {
        return true;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    // The flags name the parts of the request filled in below: the caret point, the area and the
    // font. A null request counts as handled.
    pRequest->flags = MGLImeCompositionRequest::flagCaretPoint |
                      MGLImeCompositionRequest::flagArea | MGLImeCompositionRequest::flagFont;
    int32_t x = 0, y = 0;
    PositionToPoint(m_nCaret, &x, &y);
    MGLRealPoint p = {static_cast<double>(x), static_cast<double>(y)};
    LocalToParent(&p);
    pRequest->ptCaret.x = EditInputTruncate(p.x);
    pRequest->ptCaret.y = EditInputTruncate(p.y);
    const int32_t w = SpriteWidth(), h = SpriteHeight();
    // The bound rectangle includes its right and bottom edges, hence w - 1 and h - 1 here and the
    // + 1 when it is turned back into a size: a width of 100 gives right = 99 and comes out as 100
    // again. If the conversion to the parent fails, the sprite's own rectangle is used.
    MGLBoundRect r = {0, 0, w - 1, h - 1};
    if (LocalRectToParent(&r)) {
        pRequest->rectArea =
            MGLWindowRect{r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1};
    } else {
        pRequest->rectArea = MGLWindowRect{0, 0, w, h};
    }
    const MGLFontStyle& font =
        (m_style.nEditFlags & MGLEditStyle::flagImeFont) != 0 ? m_style.fontIme : m_style.text.font;
    pRequest->pwszFontFace = font.strFace;
    pRequest->nFontHeight = font.nSize;
    return true;
}

bool MGLSpriteEdit::OnCompositionString(const MGLImeComposition* pComposition) {
    // Composition messages without bit 0 in fResult, or without text, are reported as handled and
    // leave the edit box unchanged.
    if (pComposition == nullptr || (pComposition->fResult & 1) == 0 ||
        pComposition->pwszText == nullptr) {
        return true;
    }
    MGLSpriteLockScope lock(this, __LINE__);
    // A high half left over from OnChar must not pair with a character that comes after the
    // composed text.
    m_wchPendingHigh = 0;
    // The string up to its length or its first NUL, whichever comes first.
    uint32_t n = 0;
    while (n < pComposition->nLength && pComposition->pwszText[n] != 0) {
        ++n;
    }
    SSystem::SString text = SSystem::SString::FromPart(pComposition->pwszText, static_cast<int>(n));
    FilterInputText(text);
    if (!text.IsEmpty()) {
        InsertText(text.GetText());
    }
    return true;
}

// ------------------------------------------------------------ mouse

void* MGLSpriteEdit::GetCursorAt(double, double, uint64_t) {
    return const_cast<char16_t*>(u"IDC_IBEAM");
}

bool MGLSpriteEdit::OnMouseWheel(int32_t nDelta, double, double, uint64_t) {
    // The factor is -4 / 256, worked out in 64 bits and cut toward zero: a delta of 120 gives -480
    // / 256 = -1, one row up, and -120 gives one row down. A delta smaller than 64 in size gives 0
    // rows.
    ScrollRows(static_cast<int32_t>(int64_t{nDelta} * -4 / 256));
    return true;
}

bool MGLSpriteEdit::OnLButtonDown(double x, double y, uint64_t nFlags) {
    SetKeyFocus();
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t xi = EditInputTruncate(x), yi = EditInputTruncate(y);
    int32_t c = HitTest(xi, yi);
    if (c < 0 && GetLineCount() > 0) {
        // A point below the text hits its last row.
        const int32_t iLast = GetLineCount() - 1;
        MGLRect r;
        if (GetCharRect(GetLineStart(iLast), &r)) {
            // The middle of the line's last wrapped row. With a line height of 20, three rows and
            // a first cell at y 40 of height 20, this is 20 * 2 + 40 + 10 = 90.
            const int64_t yRow =
                int64_t{GetLineHeight()} * (GetRowCount(iLast) - 1) + r.y + r.height / 2;
            c = HitTest(xi, EditInputTruncate(static_cast<double>(yRow)));
        }
    }
    // HitTest returns a character, not a gap between two, so the position behind the last
    // character has to be worked out from x. In a text of 5 characters, a click at or beyond the
    // right edge of character 4 puts the caret at 5.
    if (c > 0 && c + 1 == GetTextLength()) {
        MGLRect r;
        if (GetCharRect(c, &r) && int64_t{xi} >= int64_t{r.x} + r.width) {
            c = GetTextLength();
        }
    }
    if (c < 0) {
        return MGLSprite::OnLButtonDown(x, y, nFlags);
    }
    SetSelection(c, c);
    SetMouseCapture();
    // Starts a drag by characters. Both anchors are the clicked position, and m_bMoved stays 0
    // until OnMouseMove reaches another one; OnLButtonUp uses it to tell a click from a drag.
    m_bDragging = 1;
    m_bWordMode = 0;
    m_bMoved = 0;
    m_nAnchorStart = c;
    m_nAnchorEnd = c;
    return true;
}

bool MGLSpriteEdit::OnLButtonDblClk(double x, double y, uint64_t) {
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t c = HitTest(EditInputTruncate(x), EditInputTruncate(y));
    if (c < 0) {
        return false;
    }
    int32_t s = c, e = c;
    GetWordRange(c, &s, &e);
    SetSelection(s, e);
    SetMouseCapture();
    m_bDragging = 1;
    m_bWordMode = 1;
    m_bMoved = 0;
    // The whole word is the anchor, so the drag that follows can grow to either side without
    // giving up any of the word clicked first.
    m_nAnchorStart = s;
    m_nAnchorEnd = e;
    return true;
}

bool MGLSpriteEdit::OnMouseMove(double x, double y, uint64_t nFlags) {
    if (m_bDragging == 0) {
        return MGLSprite::OnMouseMove(x, y, nFlags);
    }
    MGLSpriteLockScope lock(this, __LINE__);
    const int32_t e = HitTest(EditInputTruncate(x), EditInputTruncate(y));
    if (e < 0) {
        return MGLSprite::OnMouseMove(x, y, nFlags);
    }
    if (m_bWordMode == 0) {
        // This is worked out afresh on each move, so dragging back to the starting position counts
        // as not having moved.
        m_bMoved = e != m_nAnchorStart ? 1 : 0;
        // SetSelection is called just when the range differs, which spares a redraw for movements
        // within one character. The anchor goes first, so the caret follows the pointer in both
        // directions.
        if (std::min(e, m_nAnchorStart) != m_nSelStart ||
            std::max(e, m_nAnchorStart) != m_nSelEnd) {
            SetSelection(m_nAnchorStart, e);
        }
    } else {
        int32_t s = e, t = e;
        GetWordRange(e, &s, &t);
        // The selection covers the anchor word and the word under the pointer. With an anchor of
        // 10 to 15, a pointer over 20 to 25 selects 10 to 25, and one over 2 to 6 selects 2 to 15.
        const int32_t nStart = std::min(m_nAnchorStart, s);
        const int32_t nEnd = std::max(m_nAnchorEnd, t);
        if (nStart != m_nSelStart || nEnd != m_nSelEnd) {
            m_bMoved = 1;
            SetSelection(nStart, nEnd);
        }
    }
    return true;
}

void MGLSpriteEdit::OnMouseLeave(uint64_t nFlags) {
    m_bDragging = 0;
    MGLSprite::OnMouseLeave(nFlags);
}

bool MGLSpriteEdit::OnLButtonUp(double, double, uint64_t) {
    if (m_bDragging == 0) {
        return false;
    }
    ReleaseMouseCapture();
    m_bDragging = 0;
    // On the platform that edits through a dialog, a click that selected nothing by dragging opens
    // the dialog. After a drag, and on other platforms, the sprite takes the keyboard focus.
    if (m_bMoved != 0 || SSystem::g_infoPlatform.m_nPlatform != kInputDialogPlatform) {
        SetKeyFocus();
    } else {
        BeginInputDialog();
    }
    return false;
}

bool MGLSpriteEdit::OnRButtonDown(double x, double y, uint64_t) {
    MGLSpriteLockScope lock(this, __LINE__);
    if (m_pMenu != nullptr) {
        // The menu of the previous right click is torn down first. DeleteMenu runs in any case,
        // but the object is deleted just when the edit box owns it.
        m_pMenu->DeleteMenu();
        if (m_bMenuOwned) {
            delete m_pMenu;
        }
        m_pMenu = nullptr;
        m_bMenuOwned = false;
    }
    const int32_t c = HitTest(EditInputTruncate(x), EditInputTruncate(y));
    if (c < 0) {
        return false;
    }
    // A right click inside the selection keeps it, so the menu's commands apply to it. Elsewhere
    // the caret moves to the click. The end is exclusive: for a selection 3 to 8, position 8 lies
    // outside.
    if (c < m_nSelStart || c >= m_nSelEnd) {
        SetSelection(c, c);
    }
    return true;
}

void MGLSpriteEdit::MakeContextMenuItems(
    std::vector<std::pair<uint32_t, SSystem::SString>>& items) {
    MGLSpriteLockScope lock(this, __LINE__);
    const bool bCut = CanCut();
    // The values follow the order of kEditMenuEntries. Cut and clear share one condition, select
    // all stays enabled, and the entry for the separator at index 5 isn't read.
    const bool bDisabled[8] = {!bCut, !CanCopy(), !CanPaste(), !bCut,
                               false, false,      !CanUndo(),  !CanRedo()};
    items.clear();
    for (uint32_t i = 0; i < 8; ++i) {
        const EditMenuEntry& entry = kEditMenuEntries[i];
        if (entry.pwszLabel == nullptr) {
            items.emplace_back(MGLWindowMenu::itemSeparator, SSystem::SString());
            continue;
        }
        SSystem::SString text(entry.pwszLabel);
        text.AppendChar(u'\t');
        text.Append(SSystem::SString(entry.pwszShortcut));
        items.emplace_back(bDisabled[i] ? MGLWindowMenu::itemDisabled : 0u, std::move(text));
    }
}

bool MGLSpriteEdit::OnRButtonUp(double x, double y, uint64_t) {
    MGLRealPoint p = {x, y};
    // p goes in by address and serves afterwards as the place of the popup, so this call has to
    // come before ShowPopupMenu.
    MGLWindowSprite* pWindow = MGLWindowSprite::FindWindowSprite(this, &p);
    if (pWindow == nullptr) {
        return false;
    }
    std::vector<std::pair<uint32_t, SSystem::SString>> items;
    MakeContextMenuItems(items);
    MGLMenuItemDescriptor descriptors[8];
    for (uint32_t i = 0; i < 8; ++i) {
        descriptors[i].flags = items[i].first;
        if ((items[i].first & MGLWindowMenu::itemSeparator) == 0) {
            // The descriptors hold pointers into the strings of items, so items has to stay alive
            // and unchanged until SetMenuItems has read them.
            descriptors[i].pwszText = items[i].second.GetText();
            descriptors[i].pwszName = kEditMenuEntries[i].pwszCommand;
        }
    }
    MGLWindowMenu* pMenu = nullptr;
    {
        // The lock covers the exchange of the menu object and is released before ShowPopupMenu.
        // The old menu is removed here as well, since one may still exist if no right-button press
        // came between.
        MGLSpriteLockScope lock(this, __LINE__);
        if (m_pMenu != nullptr) {
            m_pMenu->DeleteMenu();
            if (m_bMenuOwned) {
                delete m_pMenu;
            }
        }
        pMenu = new MGLWindowMenu;
        m_pMenu = pMenu;
        m_bMenuOwned = true;
        pMenu->SetMenuItems(pMenu->m_items, descriptors, 8);
        pMenu->m_hMenu = pMenu->BuildMenu(pMenu->m_items, true);
    }
    pMenu->ShowPopupMenu(p.x, p.y, pWindow->GetWindowPart());
    SetKeyFocus();
    return true;
}

// ------------------------------------------------------------ commands

bool MGLSpriteEdit::OnFocusCommand(const SSystem::SString& strName, int64_t, int64_t) {
    // These are the command names from kEditMenuEntries, and they lead to the same operations as
    // the Control shortcuts. An unknown name returns false and changes nothing.
    if (strName == u"ID_EDIT_CUT") {
        Cut();
    } else if (strName == u"ID_EDIT_COPY") {
        Copy();
    } else if (strName == u"ID_EDIT_PASTE") {
        Paste();
    } else if (strName == u"ID_EDIT_CLEAR") {
        Clear();
    } else if (strName == u"ID_EDIT_UNDO") {
        Undo();
    } else if (strName == u"ID_EDIT_REDO") {
        Redo();
    } else if (strName == u"ID_EDIT_SELECT_ALL") {
        SetSelection(0, -1);
    } else {
        return false;
    }
    return true;
}

// ------------------------------------------------------------ text-input dialog

MGLSpriteEdit::InputDialogJob::InputDialogJob(MGLSpriteEdit* pEdit) {
    // Everything Run needs is copied under the lock, because Run works on another thread while the
    // edit box may go on changing. The edit box itself is held through a reference that Run checks
    // for null.
    MGLSpriteLockScope lock(pEdit, __LINE__);
    m_refEdit.SetObject(pEdit);
    m_strText = pEdit->m_strText;
    m_strItemName = pEdit->m_strItemName;
    const uint32_t f = pEdit->m_style.nEditFlags;
    m_nFlags = ((f & MGLEditStyle::flagMultiLine) != 0 ? SSystem::editboxStyleMultiLine : 0u) |
               ((f & MGLEditStyle::flagStyleNumber) != 0 ? SSystem::editboxStyleNumber : 0u) |
               ((f & MGLEditStyle::flagStylePassword) != 0 ? SSystem::editboxStylePassword : 0u);
}

void MGLSpriteEdit::InputDialogJob::Run() {
    SSystem::SMessageEditBoxDialog dialog;
    const int nResult = dialog.DoModal(m_strText.GetText(), nullptr,
                                       m_strItemName.IsEmpty() ? nullptr : m_strItemName.GetText(),
                                       m_nFlags, nullptr);
    // A result other than 0 leaves the text as it was. The lock isn't held while the dialog is
    // open.
    if (nResult != 0) {
        return;
    }
    // The edit box may be gone by the time the dialog closes, and the entered text is then
    // dropped.
    MGLSpriteEdit* pEdit = m_refEdit.Get();
    if (pEdit == nullptr) {
        return;
    }
    MGLSpriteLockScope lock(pEdit, __LINE__);
    SSystem::SString text = dialog.GetText();
    // The dialog's text passes the same filter as typed and composed text before it replaces the
    // whole content.
    pEdit->FilterInputText(text);
    pEdit->SetText(text);
    if (MGLSpriteEditListener* pListener = pEdit->GetListener()) {
        pListener->OnTextChanged(pEdit);
    }
}

// Thread entry point. It owns the job from here on and deletes it once Run has returned.
void MGLSpriteEdit::InputDialogJob::Procedure(void* pJob) {
    auto* p = static_cast<InputDialogJob*>(pJob);
    p->Run();
    delete p;
}

bool MGLSpriteEdit::BeginInputDialog() {
    auto* pJob = new InputDialogJob(this);
    // Ownership of the job passes to the thread just when the thread starts. If it doesn't,
    // Procedure won't run, so the job is deleted here.
    if (SSystem::SThread::BeginStockThread(&InputDialogJob::Procedure, pJob) == nullptr) {
        delete pJob;
        return false;
    }
    return true;
}

}  // namespace MirelGL
