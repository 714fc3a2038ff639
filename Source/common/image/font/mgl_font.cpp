#include "common/image/font/mgl_font.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/image/mgl_image_object.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"
#include "common/system/s_text_encoding.h"
#include "platform/gfx/font_service.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLFontObject, "MirelGL::MGLFontObject", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLWindowsFont, "MirelGL::MGLWindowsFont", MirelGL::MGLFontObject)

namespace MirelGL {

using SSystem::g_csmutexGlobal;
using SSystem::SCriticalSectionLock;
using SSystem::SString;

// MGLFont's record by hand: its kind questions also go to the held object.
VSLRuntimeClass MGLFont::m_RuntimeClass = {"MirelGL::MGLFont", &MGLFontObject::m_RuntimeClass,
                                           nullptr};
const VSLRuntimeClass* MGLFont::GetRuntimeClass() const {
    return &m_RuntimeClass;
}
const char* MGLFont::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}
bool MGLFont::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (VSLRuntime::KindList<MGLFont, MGLFontObject>::IsKindOf(this, pClass)) {
        return true;
    }
    return m_pFont != nullptr && m_pFont != this && m_pFont->IsKindOf(pClass);
}
void* MGLFont::DynamicCast(const VSLRuntimeClass* pClass) {
    if (void* p = VSLRuntime::KindList<MGLFont, MGLFontObject>::DynamicCast(this, pClass)) {
        return p;
    }
    return m_pFont != nullptr && m_pFont != this ? m_pFont->DynamicCast(pClass) : nullptr;
}

MGLFontStockTable* MGLFont::m_pFontStock = nullptr;
MGLFontRemapTable* MGLFont::m_pFontRemap = nullptr;
uint32_t MGLWindowsFont::m_nPlatformOverride = 0;

int MGLFontObject::DrawGlyphImage(MGLImageObject* pImage, MGLGlyphMetrics* pMetrics, uint32_t nCode,
                                  uint32_t nColor) {
    if (pImage == nullptr || pMetrics == nullptr) {
        return 3;
    }
    int nResult = GetMetrics(nullptr, 0, pMetrics, nCode);
    if (nResult != 0) {
        return nResult;
    }
    const uint64_t nBytes = uint64_t{static_cast<uint32_t>(std::max(0, pMetrics->widthGlyph))} *
                            static_cast<uint32_t>(std::max(0, pMetrics->heightGlyph));
    if (nBytes > uint64_t{Platform::kFontMaxGlyphSide} * Platform::kFontMaxGlyphSide) {
        return 1;
    }
    std::vector<uint8_t> coverage(static_cast<size_t>(nBytes));
    nResult = GetMetrics(coverage.data(), static_cast<uint32_t>(nBytes), pMetrics, nCode);
    if (nResult != 0) {
        return nResult;
    }
    nResult =
        pImage->CreateImage(pMetrics->widthGlyph, pMetrics->heightGlyph, formatARGB, 32, 0, 1, 0);
    if (nResult != 0) {
        return nResult;
    }
    MGLImageBufferInfo info{};
    auto* pPixels = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockWrite, nullptr));
    if (pPixels == nullptr) {
        return nBytes == 0 ? 0 : 1;
    }
    const uint8_t* pc = coverage.data();
    for (int32_t y = 0; y < pMetrics->heightGlyph; ++y) {
        auto* row = pPixels + int64_t{y} * info.pitchLine;
        for (int32_t x = 0; x < pMetrics->widthGlyph; ++x, ++pc) {
            const uint32_t k = uint32_t{*pc} + 1;
            uint32_t px = 0;
            for (int s = 0; s < 32; s += 8) {
                px |= ((((nColor >> s) & 0xFF) * k) >> 8) << s;
            }
            std::memcpy(row + int64_t{x} * info.pitchPixel, &px, 4);
        }
    }
    return pImage->UnlockBuffer(lockWrite);
}

MGLFont::~MGLFont() {
    if (m_fOwned) {
        delete m_pFont;
    }
}

MGLFontObject* MGLFont::CreateInstance(const MGLFontStyle* pStyle) {
    auto* p = new MGLFont;
    p->SetStyle(pStyle);
    return p;
}

int MGLFont::SetStyle(const MGLFontStyle* pStyle) {
    if (m_fOwned) {
        delete m_pFont;
    }
    m_pFont = nullptr;
    m_fOwned = false;
    if (pStyle == nullptr) {
        return 3;
    }
    MGLFontObject* pStock = nullptr;
    {
        SCriticalSectionLock lock(g_csmutexGlobal);
        if (m_pFontStock != nullptr && pStyle->strFace != nullptr) {
            pStock = m_pFontStock->Lookup(pStyle->strFace);
        }
    }
    if (pStock != nullptr) {
        if (MGLFontObject* p = pStock->CreateInstance(pStyle)) {
            m_pFont = p;
            m_fOwned = true;
            return 0;
        }
    }
    auto* pFont = new MGLWindowsFont;
    m_pFont = pFont;
    m_fOwned = true;
    return pFont->SetStyle(pStyle);
}

int MGLFont::GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                        uint32_t nCode) {
    if (m_pFont == nullptr) {
        return 1;
    }
    return m_pFont->GetMetrics(pBuffer, nBufferSize, pMetrics, nCode);
}

void MGLFont::AddFontRemap(const char16_t* pwszFace, const char16_t* pwszReplacement) {
    if (pwszFace == nullptr) {
        return;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (m_pFontRemap == nullptr) {
        m_pFontRemap = new MGLFontRemapTable;
    }
    m_pFontRemap->SetAt(pwszFace, new SString(pwszReplacement != nullptr ? pwszReplacement : u""));
}

SString MGLFont::RemapFaceName(const char16_t* pwszFace) {
    SString name(pwszFace != nullptr ? pwszFace : u"");
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (m_pFontRemap == nullptr) {
        return name;
    }
    // A table that maps names in a circle ends at the first name met again.
    std::vector<std::u16string> seen{std::u16string(name.GetText())};
    for (int step = 0; step < kFontRemapMaxSteps; ++step) {
        const SString* pNext = m_pFontRemap->Lookup(name.GetText());
        if (pNext == nullptr) {
            break;
        }
        const std::u16string next(pNext->GetText());
        if (std::find(seen.begin(), seen.end(), next) != seen.end()) {
            break;
        }
        seen.push_back(next);
        name = *pNext;
    }
    return name;
}

void MGLFont::AddFontStock(const char16_t* pwszFace, MGLFontObject* pFont) {
    if (pwszFace == nullptr) {
        delete pFont;
        return;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (m_pFontStock == nullptr) {
        m_pFontStock = new MGLFontStockTable;
    }
    m_pFontStock->SetAt(pwszFace, pFont);
}

void MGLFont::EnumerateFonts(SSystem::SObjectArray<SString>& list) {
    list.RemoveAll();
    std::vector<std::string> families;
    Platform::EnumerateFontFamilies(families);
    for (const std::string& f : families) {
        auto* p = new SString;
        SSystem::vslDecodeText(*p, SSystem::encodingUTF8,
                               reinterpret_cast<const uint8_t*>(f.data()),
                               static_cast<int>(f.size()));
        list.Add(p);
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (m_pFontRemap != nullptr) {
        for (uint32_t i = 0; i < m_pFontRemap->GetLength(); ++i) {
            list.Add(new SString(m_pFontRemap->GetAt(i)->m_strName));
        }
    }
    if (m_pFontStock != nullptr) {
        for (uint32_t i = 0; i < m_pFontStock->GetLength(); ++i) {
            list.Add(new SString(m_pFontStock->GetAt(i)->m_strName));
        }
    }
}

MGLWindowsFont::~MGLWindowsFont() {
    Platform::CloseFont(m_pFace);
}

MGLFontObject* MGLWindowsFont::CreateInstance(const MGLFontStyle* pStyle) {
    auto* p = new MGLFont;
    p->SetStyle(pStyle);
    return p;
}

int MGLWindowsFont::SetStyle(const MGLFontStyle* pStyle) {
    Platform::CloseFont(m_pFace);
    m_pFace = nullptr;
    if (pStyle == nullptr) {
        return 3;
    }
    // The face: the remapped name in UTF-8, cut at 31 bytes on a character
    // boundary; the standard names without a remap become the system's.
    const SString face = MGLFont::RemapFaceName(pStyle->strFace);
    SSystem::SArray<uint8_t> bytes;
    SSystem::vslEncodeText(bytes, SSystem::encodingUTF8, face.GetText());
    uint32_t n = std::min<uint32_t>(bytes.GetLength(), 31);
    while (n > 0 && n < bytes.GetLength() && (bytes[n] & 0xC0) == 0x80) {
        --n;
    }
    m_faceName.assign(bytes.GetData(), bytes.GetData() + n);
    m_faceName.push_back(0);
    Platform::FontRequest request;
    request.family.assign(m_faceName.data());
    if (request.family == "Default") {
        request.family = "sans-serif";
    } else if (request.family == "FixedDefault") {
        request.family = "monospace";
    }
    m_nRequestedSize = std::clamp(pStyle->nSize, -Platform::kFontMaxSize, Platform::kFontMaxSize);
    request.size = m_nRequestedSize;
    request.bold = (pStyle->nStyles & styleBold) != 0;
    request.italic = (pStyle->nStyles & styleItalic) != 0;
    m_nWeight = request.bold ? 700 : 0;
    m_fItalic = request.italic;
    m_fSmooth = (pStyle->nStyles & styleNoSmooth) == 0;
    Platform::FontTextMetrics tm{};
    m_pFace = Platform::OpenFont(request, &tm);
    if (m_pFace == nullptr) {
        return 1;
    }
    m_ascent = tm.ascent;
    m_descent = tm.descent;
    m_height = tm.height;
    m_externalLeading = tm.externalLeading;
    return 0;
}

int MGLWindowsFont::GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                               uint32_t nCode) {
    if (m_pFace == nullptr || pMetrics == nullptr) {
        return 1;
    }
    pMetrics->reserved = 0;
    pMetrics->ascent = m_ascent;
    pMetrics->descent = m_descent;
    pMetrics->externalLeading = m_externalLeading;
    pMetrics->height = m_height;
    pMetrics->advance = 0;
    pMetrics->xGlyph = pMetrics->yGlyph = pMetrics->widthGlyph = pMetrics->heightGlyph = 0;

    uint32_t nChar = nCode & 0xFFFF;
    const uint32_t nPlatform =
        m_nPlatformOverride != 0 ? m_nPlatformOverride : SSystem::g_infoPlatform.m_nPlatform;
    if (nPlatform != SSystem::PLATFORM_WINDOWS_NT && nChar >= 128) {
        // The narrow path: the character through Shift-JIS, back to Unicode
        // for the renderer.
        const char16_t unit = static_cast<char16_t>(nChar);
        SSystem::SArray<uint8_t> sjis;
        SSystem::vslEncodeText(sjis, SSystem::encodingShiftJIS, &unit, 1);
        SString back;
        SSystem::vslDecodeText(back, SSystem::encodingShiftJIS, sjis.GetData(),
                               static_cast<int>(sjis.GetLength()));
        nChar = back.GetLength() == 1 ? back.GetText()[0] : u'?';
    }
    const Platform::FontGlyph* pGlyph = nullptr;
    bool bMono = !m_fSmooth;
    bool bFound = false;
    if (m_fSmooth) {
        bFound = Platform::GetFontGlyph(m_pFace, nChar, false, &pGlyph);
    }
    if (!bFound) {
        bMono = true;
        bFound = Platform::GetFontGlyph(m_pFace, nChar, true, &pGlyph);
    }
    if (!bFound) {
        return 0;  // an empty glyph with the font's metrics
    }
    pMetrics->advance = pGlyph->advance;
    pMetrics->xGlyph = pGlyph->originX;
    pMetrics->yGlyph = m_ascent - pGlyph->originY;
    pMetrics->widthGlyph = static_cast<int32_t>(pGlyph->width);
    pMetrics->heightGlyph = static_cast<int32_t>(pGlyph->height);
    if (pBuffer == nullptr) {
        return 0;
    }
    const uint64_t nBytes = uint64_t{pGlyph->width} * pGlyph->height;
    const uint64_t nCopy = std::min<uint64_t>(nBytes, nBufferSize);
    // Levels to coverage bytes through a table (mono glyphs hold 0 and 1).
    static const auto kCoverage = [] {
        std::array<uint8_t, 256> t{};
        for (uint32_t g = 0; g < 256; ++g) {
            t[g] = mglGrayLevelToCoverage(g);
        }
        return t;
    }();
    static const auto kMono = [] {
        std::array<uint8_t, 256> t{};
        for (uint32_t g = 1; g < 256; ++g) {
            t[g] = 255;
        }
        return t;
    }();
    const uint8_t* pTable = bMono ? kMono.data() : kCoverage.data();
    const uint8_t* pLevels = pGlyph->levels.data();
    for (uint64_t i = 0; i < nCopy; ++i) {
        pBuffer[i] = pTable[pLevels[i]];
    }
    return nBufferSize < nBytes ? 1 : 0;
}

}  // namespace MirelGL
