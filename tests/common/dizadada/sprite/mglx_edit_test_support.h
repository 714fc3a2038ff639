// Helpers of the edit box and edit column tests: a font of fixed cells
// registered under a face of its own for the life of a scope, the process
// clipboard kept and put back, and edit boxes of a size and flags.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/dizadada/sprite/mglx_clipboard_text.h"
#include "common/dizadada/sprite/mglx_sprite_edit.h"
#include "common/mirelgl/image/font/mgl_font.h"
#include "common/mirelgl/image/mgl_image.h"

namespace edit_test {

// Every character below U+3000 is 8 pixels wide, the others 16; every cell
// is 16 high, and the ink of a visible character is a solid box inset by one
// pixel at the sides and two at the top.
class CellFont : public MirelGL::MGLFontObject {
public:
    MirelGL::MGLFontObject* CreateInstance(const MirelGL::MGLFontStyle*) override {
        return new CellFont;
    }
    int SetStyle(const MirelGL::MGLFontStyle*) override { return 0; }
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MirelGL::MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override {
        const int32_t advance = nCode < 0x3000 ? 8 : 16;
        *pMetrics = {0, 13, 3, 0, advance, 16, 1, 2, advance - 2, 12};
        if (pBuffer != nullptr) {
            const uint32_t n = static_cast<uint32_t>((advance - 2) * 12);
            std::memset(pBuffer, nCode > 0x20 ? 255 : 0, n < nBufferSize ? n : nBufferSize);
        }
        return 0;
    }
};

inline constexpr const char16_t* kCellFace = u"Edit Test Cells";

// Empty font tables with the cell font, the process's back afterwards.
struct CellFontScope {
    MirelGL::MGLFontStockTable* pSavedStock = MirelGL::MGLFont::m_pFontStock;
    MirelGL::MGLFontRemapTable* pSavedRemap = MirelGL::MGLFont::m_pFontRemap;
    CellFontScope() {
        MirelGL::MGLFont::m_pFontStock = nullptr;
        MirelGL::MGLFont::m_pFontRemap = nullptr;
        MirelGL::MGLFont::AddFontStock(kCellFace, new CellFont);
    }
    ~CellFontScope() {
        delete MirelGL::MGLFont::m_pFontStock;
        delete MirelGL::MGLFont::m_pFontRemap;
        MirelGL::MGLFont::m_pFontStock = pSavedStock;
        MirelGL::MGLFont::m_pFontRemap = pSavedRemap;
    }
    CellFontScope(const CellFontScope&) = delete;
    CellFontScope& operator=(const CellFontScope&) = delete;
};

// Keeps the clipboard's text and puts it back.
struct ClipboardScope {
    SSystem::SString saved;
    bool bHad;
    ClipboardScope() : bHad(MirelGL::UI::Clipboard::GetPlaneText(saved)) {}
    ~ClipboardScope() { MirelGL::UI::Clipboard::SetPlaneText(bHad ? saved.GetText() : u""); }
    ClipboardScope(const ClipboardScope&) = delete;
    ClipboardScope& operator=(const ClipboardScope&) = delete;
};

inline MirelGL::MGLEditStyle CellStyle(uint32_t nFlags) {
    MirelGL::MGLEditStyle style;
    style.nEditFlags = nFlags;
    style.text.font.nSize = 16;
    return style;
}

// An edit box of the size in the cell font (a size of 0 makes no image).
template <class T = MirelGL::MGLSpriteEdit>
std::unique_ptr<T> MakeEdit(int32_t nWidth, int32_t nHeight, uint32_t nFlags,
                            const char16_t* pwszFace = kCellFace) {
    auto p = std::make_unique<T>();
    if (nWidth > 0 && nHeight > 0) {
        p->CreateBuffer(nWidth, nHeight, MirelGL::formatARGB, 32, MirelGL::bufferOnMemory, false,
                        false, 0);
    }
    const MirelGL::MGLEditStyle style = CellStyle(nFlags);
    p->SetEditStyle(&style, pwszFace, nullptr);
    return p;
}

inline std::vector<uint32_t> EditPixels(MirelGL::MGLImage& image) {
    const MirelGL::MGLImageBuffer* p = image.GetImageBuffer();
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < p->height; ++y) {
        const uint8_t* row = p->pImage + static_cast<ptrdiff_t>(y) * p->pitchLine;
        for (int32_t x = 0; x < p->width; ++x) {
            const uint8_t* q = row + 4 * x;
            out.push_back(static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
                          (static_cast<uint32_t>(q[2]) << 16) |
                          (static_cast<uint32_t>(q[3]) << 24));
        }
    }
    return out;
}

}  // namespace edit_test
