// Helpers of the message sprite and text view tests: a font of box glyphs
// registered in the font stock under its own face name (removed again when
// the helper goes), and a style that writes with it into a box.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/sprite/mglx_sprite_message.h"
#include "common/image/font/mgl_font.h"
#include "common/system/s_synchronism.h"

namespace message_test {

inline constexpr const char16_t* kBoxFace = u"MessageTestBox";

// Box glyphs of the style's size s: characters below U+0100 are s / 2 wide,
// others s; every glyph is s tall and fully inked (blanks have no ink).
class BoxFont : public MirelGL::MGLFontObject {
public:
    int32_t m_nSize = 16;
    MirelGL::MGLFontObject* CreateInstance(const MirelGL::MGLFontStyle* pStyle) override {
        auto* p = new BoxFont;
        p->SetStyle(pStyle);
        return p;
    }
    int SetStyle(const MirelGL::MGLFontStyle* pStyle) override {
        m_nSize = std::clamp(pStyle->nSize < 0 ? -pStyle->nSize : pStyle->nSize, 2, 256);
        return 0;
    }
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MirelGL::MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override {
        *pMetrics = MirelGL::MGLGlyphMetrics{};
        pMetrics->advance = nCode >= 0x100 ? m_nSize : m_nSize / 2;
        pMetrics->height = m_nSize;
        pMetrics->ascent = m_nSize;
        pMetrics->widthGlyph = pMetrics->advance;
        pMetrics->heightGlyph = m_nSize;
        if (pBuffer != nullptr) {
            const uint32_t n = static_cast<uint32_t>(pMetrics->widthGlyph * pMetrics->heightGlyph);
            if (nBufferSize < n) {
                return 1;
            }
            std::fill(pBuffer, pBuffer + n, uint8_t{255});
        }
        return 0;
    }
};

// Registers the box font for the life of the object.
class BoxFontScope {
public:
    BoxFontScope() { MirelGL::MGLFont::AddFontStock(kBoxFace, new BoxFont); }
    ~BoxFontScope() {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        if (MirelGL::MGLFont::m_pFontStock != nullptr) {
            const int32_t i = MirelGL::MGLFont::m_pFontStock->FindIndex(kBoxFace);
            if (i >= 0) {
                MirelGL::MGLFont::m_pFontStock->RemoveAt(static_cast<uint32_t>(i));
            }
        }
    }
    BoxFontScope(const BoxFontScope&) = delete;
    BoxFontScope& operator=(const BoxFontScope&) = delete;
};

// The box font at the size, writing into (0, 0)-(width - 1, height - 1).
inline MirelGL::MGLTextStyle BoxStyle(int32_t width, int32_t height, int32_t nSize = 16) {
    MirelGL::MGLTextStyle style;
    style.font.strFace = kBoxFace;
    style.font.nSize = nSize;
    style.context.rectWritable = MirelGL::MGLBoundRect{0, 0, width - 1, height - 1};
    style.context.minHyphening = 0;
    return style;
}

}  // namespace message_test
