// Installs empty font remap and stock tables for the life of a scope and puts
// the process's back afterwards.
#pragma once

#include "common/image/font/mgl_font.h"

namespace FontTest {

struct Tables {
    MirelGL::MGLFontStockTable* pSavedStock = MirelGL::MGLFont::m_pFontStock;
    MirelGL::MGLFontRemapTable* pSavedRemap = MirelGL::MGLFont::m_pFontRemap;
    Tables() {
        MirelGL::MGLFont::m_pFontStock = nullptr;
        MirelGL::MGLFont::m_pFontRemap = nullptr;
    }
    ~Tables() {
        delete MirelGL::MGLFont::m_pFontStock;
        delete MirelGL::MGLFont::m_pFontRemap;
        MirelGL::MGLFont::m_pFontStock = pSavedStock;
        MirelGL::MGLFont::m_pFontRemap = pSavedRemap;
    }
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;
};

}  // namespace FontTest
