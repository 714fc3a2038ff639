// Random sequences of edit box operations over random UTF-16 text: setting
// the text, selecting, inserting, clearing, undo and redo, search, scrolling
// by rows, resizing and style changes, in a font of boxes. After every
// operation the selection lies inside the text; at the end, undoing
// everything gives back the text last set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sprite/mglx_sprite_edit.h"

using namespace MirelGL;

namespace {

// Both the font registration and each SetEditStyle call use this name, which ties the edit box to
// the box font below.
constexpr const char16_t* kEditOpsFace = u"Fuzz Edit Ops Boxes";

// Every glyph is a solid box 12 high, 12 wide for codes from 0x3000 up and 6 wide below. SetStyle
// ignores its argument, so the layout depends on the characters and not on the requested font
// size.
class EditOpsFont : public MGLFontObject {
public:
    MGLFontObject* CreateInstance(const MGLFontStyle*) override { return new EditOpsFont; }
    int SetStyle(const MGLFontStyle*) override { return 0; }
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override {
        *pMetrics = MGLGlyphMetrics{};
        pMetrics->advance = nCode >= 0x3000 ? 12 : 6;
        pMetrics->height = 12;
        pMetrics->widthGlyph = pMetrics->advance;
        pMetrics->heightGlyph = 12;
        // One byte per pixel: 72 bytes for a narrow box, 144 for a wide one. A null buffer asks
        // for the metrics alone; a buffer too small for the box ends the run.
        const uint32_t n = static_cast<uint32_t>(pMetrics->widthGlyph * 12);
        if (pBuffer != nullptr) {
            if (nBufferSize < n) {
                std::abort();
            }
            std::memset(pBuffer, 0xFF, n);
        }
        return 0;
    }
};

// Characters a text is made of: letters, blanks, breaks, kana, punctuation.
const char16_t kEditOpsAlphabet[] = u"ab AB1\t\r\n\r\n、。かカー,.!\u3000\uFF21x";

// Hands out the fuzz input byte by byte. Once it is used up, Byte() gives zeros, so an operation
// begun on the last byte still completes with defined arguments.
struct EditOpsReader {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() {
        if (n == 0) {
            return 0;
        }
        --n;
        return *p++;
    }
    // Reads the byte as signed, -128 to 127 (0xFF gives -1), so positions and row counts can also
    // be negative or past the end.
    int32_t Small() { return static_cast<int8_t>(Byte()); }
    std::u16string Text(size_t nMax) {
        const size_t len = Byte() % (nMax + 1);
        std::u16string s;
        for (size_t i = 0; i < len; ++i) {
            // The -1 keeps the array's terminating zero out of the choice; a zero inside the text
            // would cut it short where callers pass c_str().
            s += kEditOpsAlphabet[Byte() % (sizeof(kEditOpsAlphabet) / 2 - 1)];
        }
        return s;
    }
};

// The caret must sit at one end of the selection, not merely inside the text.
void EditOpsCheck(MGLSpriteEdit& edit) {
    int32_t s = 0, e = 0;
    edit.GetSelection(&s, &e);
    const int32_t c = edit.GetCaretPosition();
    if (s < 0 || s > e || e > edit.GetTextLength() || (c != s && c != e)) {
        std::abort();
    }
    // The line starts kept up to date change by change agree with a scan
    // of the whole text.
    const SSystem::SString text = edit.GetText();
    const char16_t* p = text.GetText();
    const int32_t n = static_cast<int32_t>(text.GetLength());
    // Index of the next line start to compare. For "ab\r\nc" the starts are 0 and 4, and it ends
    // at 2, the expected line count.
    int32_t iLine = 0;
    if (edit.GetLineStart(iLine++) != 0) {
        std::abort();
    }
    for (int32_t i = 0; i < n; ++i) {
        // Steps onto the \n so that the pair counts as one break, with the next line starting
        // after both.
        if (p[i] == u'\r' && i + 1 < n && p[i + 1] == u'\n') {
            ++i;
        }
        if (p[i] == u'\r' || p[i] == u'\n') {
            if (edit.GetLineStart(iLine++) != i + 1) {
                std::abort();
            }
        }
    }
    if (edit.GetLineCount() != iLine) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static initializer runs once per process, so later inputs reuse the registered font.
    static const bool bFont = [] {
        MGLFont::AddFontStock(kEditOpsFace, new EditOpsFont);
        return true;
    }();
    (void)bFont;
    EditOpsReader in{data, size};
    MGLSpriteEdit edit;
    edit.CreateBuffer(96, 40, formatARGB, 32, bufferOnMemory, false, false, 0);
    MGLEditStyle style;
    style.text.font.nSize = 12;
    edit.SetEditStyle(&style, kEditOpsFace, nullptr);
    // The text that undoing must lead back to; empty until the first SetText, like the new edit
    // box.
    SSystem::SString base;
    // Fewer edits than the undo limit, so that nothing is forgotten.
    for (int nOps = 0; nOps < 200 && in.n > 0; ++nOps) {
        switch (in.Byte() % 10) {
            case 0:
                // Setting the text moves the baseline: the final check expects undo to stop here
                // and not reach earlier texts.
                base = SSystem::SString(in.Text(60).c_str());
                edit.SetText(base);
                break;
            case 1: {
                // Read into a local first, because the order in which two arguments are evaluated
                // is not fixed and the same input must replay the same way.
                const int32_t a = in.Small();
                edit.SetSelection(a, in.Small());
                break;
            }
            case 2:
                edit.InsertText(in.Text(12).c_str());
                break;
            case 3:
                edit.Clear();
                break;
            case 4:
                edit.Undo();
                break;
            case 5:
                edit.Redo();
                break;
            case 6: {
                const int32_t at = in.Small();
                const uint32_t flags = in.Byte() & 7;
                edit.FindFrom(at, in.Text(3).c_str(), flags);
                break;
            }
            case 7:
                edit.ScrollRows(in.Small());
                break;
            case 8: {
                const int32_t w = in.Byte() % 120;
                const int32_t h = in.Byte() % 60;
                // A zero width or height keeps the present buffer; the layout and the scroll to
                // the caret still run.
                if (w > 0 && h > 0) {
                    edit.CreateBuffer(w, h, formatARGB, 32, bufferOnMemory, false, false, 0);
                }
                edit.UpdateLayout();
                edit.EnsureVisible(edit.GetCaretPosition());
                break;
            }
            default: {
                MGLEditStyle s = edit.GetEditStyle();
                const uint32_t bits[] = {MGLEditStyle::flagLineWrap,
                                         MGLEditStyle::flagStylePassword,
                                         MGLEditStyle::flagUnderbarCaret};
                // Flips one flag on a copy of the current style, so drawing the same flag again
                // turns it back off.
                s.nEditFlags ^= bits[in.Byte() % 3];
                // The remainder keeps its sign, giving -3 to 3: -5 becomes -1.
                s.nCaretWidth = in.Small() % 4;
                edit.SetEditStyle(&s, kEditOpsFace, nullptr);
                break;
            }
        }
        EditOpsCheck(edit);
        const int32_t hit = edit.HitTest(in.Small(), in.Small());
        if (hit < -1 || hit > edit.GetTextLength()) {
            std::abort();
        }
    }
    // Checks the selection and line starts after each step back as well, not only once the
    // baseline is reached.
    while (edit.CanUndo()) {
        edit.Undo();
        EditOpsCheck(edit);
    }
    if (edit.GetText() != base) {
        std::abort();
    }
    return 0;
}
