// Helpers of the edit box and edit column tests: a font of fixed cells
// registered under a face of its own for the life of a scope, the process
// clipboard kept and put back, and edit boxes of a size and flags.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/sprite/mglx_clipboard_text.h"
#include "common/sprite/mglx_sprite_edit.h"
#include "common/image/font/mgl_font.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/mgl_image.h"
#include "support/artefact_png.h"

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

// Keeps the picture as an artefact and compares it with the kept golden
// picture of that name (golden/ beside the tests), read through libpng:
// every channel within the tolerance (0: exact). QGX_UPDATE_GOLDEN=1 writes
// the golden instead.
inline void CheckEditGolden(const std::string& name, const std::vector<uint32_t>& pixels,
                            int32_t width, int32_t height, int32_t nTolerance) {
    SCOPED_TRACE(name);
    const std::string artefact = qgx_test::SaveArtefactPng(name, pixels, width, height);
    ASSERT_FALSE(artefact.empty());
    const std::filesystem::path golden =
        std::filesystem::path(QGX_TEST_DATA_DIR) / "common" / "sprite" / "golden" / name;
    const char* pszUpdate = std::getenv("QGX_UPDATE_GOLDEN");
    if (pszUpdate != nullptr && std::string(pszUpdate) == "1") {
        std::filesystem::copy_file(artefact, golden,
                                   std::filesystem::copy_options::overwrite_existing);
        return;
    }
    MirelGL::RegisterStandardImageCodecs();
    const std::string narrow = golden.string();
    const std::u16string wide(narrow.begin(), narrow.end());
    MirelGL::MGLImage kept;
    ASSERT_EQ(kept.LoadImage(wide.c_str(), u"image/png"), 0) << "no golden " << narrow;
    ASSERT_EQ(kept.GetImageWidth(), width);
    ASSERT_EQ(kept.GetImageHeight(), height);
    const std::vector<uint32_t> expected = EditPixels(kept);
    int32_t worst = 0;
    for (size_t i = 0; i < pixels.size() && i < expected.size(); ++i) {
        for (int shift = 0; shift < 32; shift += 8) {
            const int32_t d = std::abs(static_cast<int32_t>((pixels[i] >> shift) & 0xFF) -
                                       static_cast<int32_t>((expected[i] >> shift) & 0xFF));
            worst = std::max(worst, d);
        }
    }
    EXPECT_LE(worst, nTolerance);
}

}  // namespace edit_test
