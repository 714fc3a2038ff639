// Reads a stored edit box or edit column from outside data, then lays it
// out, scrolls, hit-tests and paints it in a font of boxes. The first byte
// chooses the class (bit 0: column) and the sprite's size; the rest is the
// object's stored body. The selection must stay inside the text, the style
// must point at the loaded faces, and a box saved again must load again to
// the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_box_font.h"
#include "common/sprite/mglx_edit_column.h"
#include "common/sprite/mglx_sprite_edit.h"
#include "common/image/paint/mgl_paint_context.h"
#include "s_test_memory_file.h"

using namespace MirelGL;

namespace {

constexpr const char16_t* kEditRecordsFace = u"Fuzz Edit Boxes";

uint8_t EditRecordsGlyphFill(uint32_t) {
    return 0xC0;
}
// Box glyphs of the style's size (1 to 32 pixels).
using EditRecordsFont = qgx_fuzz::BoxFont<32, EditRecordsGlyphFill>;

void EditRecordsCheck(MGLSpriteEdit& edit) {
    int32_t s = 0, e = 0;
    edit.GetSelection(&s, &e);
    const int32_t n = edit.GetTextLength();
    const int32_t caret = edit.GetCaretPosition();
    if (s < 0 || s > e || e > n || caret < 0 || caret > n) {
        std::abort();
    }
    // The style points at the face string's own buffer (an empty string
    // has none: any empty text will do).
    const char16_t* pFace = edit.GetEditStyle().text.font.strFace;
    const SSystem::SString& face = edit.GetFace();
    if (pFace == nullptr ||
        (face.GetBuffer() != nullptr ? pFace != face.GetBuffer() : pFace[0] != 0) ||
        edit.GetEditStyle().text.context.strProhibition != g_wszEditLineStartSet) {
        std::abort();
    }
    if (edit.GetLineCount() < 1 || edit.GetLineStart(0) != 0) {
        std::abort();
    }
}

void EditRecordsExercise(MGLSpriteEdit& edit, int32_t w, int32_t h) {
    edit.SetTextFont(SSystem::SString(kEditRecordsFace), 0);
    edit.CreateBuffer(w, h, formatARGB, 32, bufferOnMemory, false, false, 0);
    edit.UpdateLayout();
    edit.SetSelection(-1, -1);
    EditRecordsCheck(edit);
    edit.ScrollRows(3);
    edit.ScrollRows(-2);
    edit.SetSelection(0, edit.GetTextLength() / 2);
    EditRecordsCheck(edit);
    const int32_t hit = edit.HitTest(w / 2, h / 2);
    if (hit < -1 || hit > edit.GetTextLength()) {
        std::abort();
    }
    MGLRect r;
    edit.GetCaretRect(&r);
    int32_t x = 0, y = 0;
    edit.PositionToPoint(edit.GetTextLength(), &x, &y);
    edit.TickFrame(123);
    edit.ModifyUIFlags(0, MGLSprite::uiHasFocus);
    MGLImage target;
    if (target.CreateImage(w, h, formatARGB, 32, 0, 1, 0) == 0) {
        MGLPaintContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        edit.PaintChildren(&context, 0);
        context.Finish();
        context.DetachTargetImage();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool bFont = [] {
        MGLFont::AddFontStock(kEditRecordsFace, new EditRecordsFont);
        // The face of the seeds, so that their layouts stay in the box font.
        MGLFont::AddFontStock(u"Edit Test Cells", new EditRecordsFont);
        return true;
    }();
    (void)bFont;
    if (size < 1) {
        return 0;
    }
    const int32_t w = 8 + (data[0] >> 1 & 7) * 12;
    const int32_t h = 4 + (data[0] >> 4) * 6;
    s_test::MemoryFile file(std::vector<uint8_t>(data + 1, data + size));
    if ((data[0] & 1) == 0) {
        MGLSpriteEdit edit;
        if (edit.Load(&file) != 0) {
            EditRecordsCheck(edit);
            return 0;
        }
        EditRecordsCheck(edit);
        EditRecordsExercise(edit, w, h);
        // Saved again, the box loads again to the same text.
        s_test::MemoryFile again;
        if (edit.Save(&again) != 0) {
            std::abort();
        }
        again.m_nPos = 0;
        MGLSpriteEdit back;
        if (back.Load(&again) != 0 || back.GetText() != edit.GetText()) {
            std::abort();
        }
        return 0;
    }
    MGLSpriteEditColumn column;
    if (column.Load(&file) != 0) {
        return 0;
    }
    MGLEditNumberStyle style = column.GetNumberStyle();
    column.SetNumberStyle(&style, kEditRecordsFace);
    if (MGLSpriteEdit* pEdit = column.GetEdit()) {
        EditRecordsCheck(*pEdit);
        pEdit->SetTextFont(SSystem::SString(kEditRecordsFace), 0);
    }
    column.SetColumnSize(w + 32, h);
    column.RenderNumbers();
    MGLImage target;
    if (target.CreateImage(w + 32, h, formatARGB, 32, 0, 1, 0) == 0) {
        MGLPaintContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        column.PaintChildren(&context, 0);
        context.Finish();
        context.DetachTargetImage();
    }
    s_test::MemoryFile again;
    column.Save(&again);
    return 0;
}
