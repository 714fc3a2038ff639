#include "common/image/font/mgl_font.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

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

// A kept glyph: its placement, then its coverage bytes (width x height).
struct MGLWindowsFont::CachedGlyph {
    uint32_t nChar;
    int32_t advance;
    int32_t originX;
    int32_t originY;
    uint32_t width;
    uint32_t height;
    bool bFound;  // false: the face has no glyph (an empty glyph)
    const uint8_t* Coverage() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* Coverage() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// The kept glyphs of one font: an open-addressing table of glyph pointers,
// read without a lock. Glyphs are added under the mutex and published with a
// release store; the table doubles (the old one kept until the next clear,
// since a reader may still walk it) and nothing is freed while the font is
// in use, so a pointer read once stays valid.
struct MGLWindowsFont::GlyphCache {
    struct Slots {
        uint32_t nMask;
        std::unique_ptr<std::atomic<const CachedGlyph*>[]> p;
    };
    std::atomic<const Slots*> pCurrent{nullptr};
    std::vector<std::unique_ptr<Slots>> tables;
    // The glyphs' memory: blocks of at least kBlockBytes.
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    size_t nBlockFree = 0;
    uint8_t* pBlockNext = nullptr;
    std::atomic<uint32_t> nCount{0};
    std::mutex mutex;
    // Under the mutex: the platform's glyph and a glyph past the bound.
    Platform::FontGlyph rendered;
    std::vector<uint64_t> overflow;

    static constexpr size_t kBlockBytes = 64 * 1024;
    static constexpr uint32_t kFirstSlots = 256;

    static uint32_t SlotOf(uint32_t nChar, uint32_t nMask) {
        return ((nChar * 0x9E3779B1u) >> 15) & nMask;
    }

    const CachedGlyph* Find(uint32_t nChar) const {
        const Slots* pSlots = pCurrent.load(std::memory_order_acquire);
        if (pSlots == nullptr) {
            return nullptr;
        }
        for (uint32_t i = SlotOf(nChar, pSlots->nMask);; i = (i + 1) & pSlots->nMask) {
            const CachedGlyph* pGlyph = pSlots->p[i].load(std::memory_order_acquire);
            if (pGlyph == nullptr || pGlyph->nChar == nChar) {
                return pGlyph;
            }
        }
    }

    // Room for a glyph of n coverage bytes (under the mutex).
    CachedGlyph* Allocate(size_t nBytes) {
        const size_t nNeed = (sizeof(CachedGlyph) + nBytes + 7) & ~size_t{7};
        if (nNeed > nBlockFree) {
            const size_t nBlock = std::max(nNeed, kBlockBytes);
            blocks.emplace_back(new uint64_t[nBlock / 8]);
            pBlockNext = reinterpret_cast<uint8_t*>(blocks.back().get());
            nBlockFree = nBlock;
        }
        auto* pGlyph = new (pBlockNext) CachedGlyph;
        pBlockNext += nNeed;
        nBlockFree -= nNeed;
        return pGlyph;
    }

    static void Place(std::atomic<const CachedGlyph*>* p, uint32_t nMask, const CachedGlyph* g) {
        uint32_t i = SlotOf(g->nChar, nMask);
        while (p[i].load(std::memory_order_relaxed) != nullptr) {
            i = (i + 1) & nMask;
        }
        p[i].store(g, std::memory_order_release);
    }

    // Publishes a glyph made by Allocate (under the mutex); the table stays
    // at most half full.
    void Publish(const CachedGlyph* pGlyph) {
        const Slots* pSlots = pCurrent.load(std::memory_order_relaxed);
        const uint32_t n = nCount.load(std::memory_order_relaxed) + 1;
        if (pSlots == nullptr || n * 2 > pSlots->nMask + 1) {
            const uint32_t nSize = pSlots == nullptr ? kFirstSlots : (pSlots->nMask + 1) * 2;
            auto pNew = std::make_unique<Slots>();
            pNew->nMask = nSize - 1;
            pNew->p.reset(new std::atomic<const CachedGlyph*>[nSize]);
            for (uint32_t i = 0; i < nSize; ++i) {
                pNew->p[i].store(nullptr, std::memory_order_relaxed);
            }
            if (pSlots != nullptr) {
                for (uint32_t i = 0; i <= pSlots->nMask; ++i) {
                    if (const CachedGlyph* g = pSlots->p[i].load(std::memory_order_relaxed)) {
                        Place(pNew->p.get(), pNew->nMask, g);
                    }
                }
            }
            Place(pNew->p.get(), pNew->nMask, pGlyph);
            tables.push_back(std::move(pNew));
            pCurrent.store(tables.back().get(), std::memory_order_release);
        } else {
            Place(pSlots->p.get(), pSlots->nMask, pGlyph);
        }
        nCount.store(n, std::memory_order_relaxed);
    }

    // Needs the font to itself.
    void Clear() {
        pCurrent.store(nullptr, std::memory_order_relaxed);
        tables.clear();
        blocks.clear();
        nBlockFree = 0;
        pBlockNext = nullptr;
        nCount.store(0, std::memory_order_relaxed);
    }
};

namespace {

// Grey levels (0 to 64) and mono bits (0, 1) as coverage bytes.
const std::array<uint8_t, 256>& WindowsFontCoverage(bool bMono) {
    static const auto kGrey = [] {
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
    return bMono ? kMono : kGrey;
}

}  // namespace

MGLWindowsFont::~MGLWindowsFont() {
    Platform::CloseFont(m_pFace);
    delete m_pGlyphs;
}

void MGLWindowsFont::ClearGlyphCache() {
    if (m_pGlyphs != nullptr) {
        m_pGlyphs->Clear();
    }
}

uint32_t MGLWindowsFont::GetCachedGlyphCount() const {
    return m_pGlyphs != nullptr ? m_pGlyphs->nCount.load(std::memory_order_relaxed) : 0;
}

MGLFontObject* MGLWindowsFont::CreateInstance(const MGLFontStyle* pStyle) {
    auto* p = new MGLFont;
    p->SetStyle(pStyle);
    return p;
}

int MGLWindowsFont::SetStyle(const MGLFontStyle* pStyle) {
    Platform::CloseFont(m_pFace);
    m_pFace = nullptr;
    ClearGlyphCache();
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
    if (m_pGlyphs == nullptr) {
        m_pGlyphs = new GlyphCache;
    }
    m_ascent = tm.ascent;
    m_descent = tm.descent;
    m_height = tm.height;
    m_externalLeading = tm.externalLeading;
    return 0;
}

namespace {

// The kept glyph's metrics and coverage into the caller's buffer.
template <typename Glyph>
int WindowsFontCopyGlyph(const Glyph& g, int32_t nAscent, uint8_t* pBuffer, uint32_t nBufferSize,
                         MGLGlyphMetrics* pMetrics) {
    if (!g.bFound) {
        return 0;  // an empty glyph with the font's metrics
    }
    pMetrics->advance = g.advance;
    pMetrics->xGlyph = g.originX;
    pMetrics->yGlyph = nAscent - g.originY;
    pMetrics->widthGlyph = static_cast<int32_t>(g.width);
    pMetrics->heightGlyph = static_cast<int32_t>(g.height);
    if (pBuffer == nullptr) {
        return 0;
    }
    const uint64_t nBytes = uint64_t{g.width} * g.height;
    std::memcpy(pBuffer, g.Coverage(),
                static_cast<size_t>(std::min<uint64_t>(nBytes, nBufferSize)));
    return nBufferSize < nBytes ? 1 : 0;
}

}  // namespace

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
    if (const CachedGlyph* pGlyph = m_pGlyphs->Find(nChar)) {
        return WindowsFontCopyGlyph(*pGlyph, m_ascent, pBuffer, nBufferSize, pMetrics);
    }
    return FillGlyph(pBuffer, nBufferSize, pMetrics, nChar);
}

// A character not kept yet: rendered under the font's lock (unless another
// thread kept it meanwhile), grey first when smoothing, else or then mono.
int MGLWindowsFont::FillGlyph(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                              uint32_t nChar) {
    GlyphCache& cache = *m_pGlyphs;
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (const CachedGlyph* pGlyph = cache.Find(nChar)) {
        return WindowsFontCopyGlyph(*pGlyph, m_ascent, pBuffer, nBufferSize, pMetrics);
    }
    Platform::FontGlyph& r = cache.rendered;
    bool bMono = !m_fSmooth;
    bool bFound = false;
    if (m_fSmooth) {
        bFound = Platform::RenderFontGlyph(m_pFace, nChar, false, r);
    }
    if (!bFound) {
        bMono = true;
        bFound = Platform::RenderFontGlyph(m_pFace, nChar, true, r);
    }
    const size_t nBytes = bFound ? size_t{r.width} * r.height : 0;
    const bool bKeep = cache.nCount.load(std::memory_order_relaxed) < kMaxCachedGlyphs;
    CachedGlyph* pGlyph = nullptr;
    if (bKeep) {
        pGlyph = cache.Allocate(nBytes);
    } else {
        cache.overflow.resize((sizeof(CachedGlyph) + nBytes + 7) / 8);
        pGlyph = new (cache.overflow.data()) CachedGlyph;
    }
    pGlyph->nChar = nChar;
    pGlyph->bFound = bFound;
    pGlyph->advance = bFound ? r.advance : 0;
    pGlyph->originX = bFound ? r.originX : 0;
    pGlyph->originY = bFound ? r.originY : 0;
    pGlyph->width = bFound ? r.width : 0;
    pGlyph->height = bFound ? r.height : 0;
    const uint8_t* pTable = WindowsFontCoverage(bMono).data();
    uint8_t* pOut = pGlyph->Coverage();
    for (size_t i = 0; i < nBytes; ++i) {
        pOut[i] = pTable[r.levels[i]];
    }
    if (bKeep) {
        cache.Publish(pGlyph);
    }
    return WindowsFontCopyGlyph(*pGlyph, m_ascent, pBuffer, nBufferSize, pMetrics);
}

}  // namespace MirelGL
