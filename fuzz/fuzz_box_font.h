// A font of box glyphs for the fuzz targets that lay text out: a glyph is a
// box of the style's size (held to 1 to kLargest pixels), full width from
// U+0100 on and half width below, filled by kFill (a byte per pixel index).
// No file, no system font: the layout code is what is fuzzed.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "common/image/font/mgl_font.h"

namespace qgx_fuzz {

template <int32_t kLargest, uint8_t (*kFill)(uint32_t)>
class BoxFont : public MirelGL::MGLFontObject {
public:
    int32_t m_nSize = 16;
    MirelGL::MGLFontObject* CreateInstance(const MirelGL::MGLFontStyle* pStyle) override {
        auto* p = new BoxFont;
        p->SetStyle(pStyle);
        return p;
    }
    int SetStyle(const MirelGL::MGLFontStyle* pStyle) override {
        const int64_t n = pStyle->nSize < 0 ? -int64_t{pStyle->nSize} : pStyle->nSize;
        m_nSize = static_cast<int32_t>(n % kLargest) + 1;
        return 0;
    }
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MirelGL::MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override {
        *pMetrics = MirelGL::MGLGlyphMetrics{};
        pMetrics->advance = nCode >= 0x100 ? m_nSize : (m_nSize + 1) / 2;
        pMetrics->height = m_nSize;
        pMetrics->widthGlyph = pMetrics->advance;
        pMetrics->heightGlyph = m_nSize;
        const uint32_t n = static_cast<uint32_t>(pMetrics->widthGlyph * pMetrics->heightGlyph);
        if (pBuffer != nullptr) {
            if (nBufferSize < n) {
                std::abort();  // the caller's buffer must hold the glyph it asked for
            }
            for (uint32_t i = 0; i < n; ++i) {
                pBuffer[i] = kFill(i);
            }
        }
        return 0;
    }
};

}  // namespace qgx_fuzz
