#include "common/image/font/mgl_font.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <emmintrin.h>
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

// A kept glyph: the metrics GetMetrics gives for it, then its coverage
// bytes (widthGlyph x heightGlyph; none for a character the face lacks).
struct MGLWindowsFont::CachedGlyph {
    MGLGlyphMetrics metrics;
    uint32_t nBytes;
    uint32_t nChar;
    const uint8_t* Coverage() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* Coverage() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// The kept glyphs of one font: an open-addressing table read without a lock,
// each slot one word holding the glyph's address (above bit 16) and its
// character (16 bits; 0 is an empty slot). Glyphs are added under the mutex
// and published with a release store; the table doubles (the old one kept
// until the next clear, since a reader may still walk it) and nothing is
// freed while the font is in use, so a glyph found once stays valid.
struct MGLWindowsFont::GlyphCache {
    // A table: word 0 holds the mask (low half) and the shift that takes
    // the hash's top bits (high half), the slots follow.
    using Slots = std::atomic<uint64_t>;
    explicit GlyphCache(std::atomic<const Slots*>& current) : pCurrent(current) {}
    std::atomic<const Slots*>& pCurrent;  // the font's m_pGlyphTable
    std::vector<std::unique_ptr<Slots[]>> tables;
    // The glyphs' memory: blocks of 4 KiB doubling up to kBlockBytes, kept
    // by a clear for the glyphs that follow, and blocks of their own for
    // larger glyphs. Block i holds BlockBytes(i).
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    std::vector<std::unique_ptr<uint64_t[]>> large;
    size_t nBlock = 0;  // blocks in use
    size_t nBlockFree = 0;
    uint8_t* pBlockNext = nullptr;
    std::atomic<uint32_t> nCount{0};
    std::mutex mutex;
    // Under the mutex: the platform's glyph and a glyph past the bound.
    Platform::FontGlyph rendered;
    std::vector<uint64_t> overflow;
    bool bNoRoom = false;  // an address did not fit a slot word: keep no more

    static constexpr size_t kBlockBytes = 64 * 1024;
    static size_t BlockBytes(size_t i) {
        return std::min(kBlockBytes, size_t{4096} << std::min<size_t>(i, 4));
    }
    static constexpr uint32_t kFirstSlots = 64;

    static uint32_t SlotOf(uint32_t nChar, uint64_t nHeader) {
        return ((nChar * 0x9E3779B1u) >> (nHeader >> 32)) & static_cast<uint32_t>(nHeader);
    }
    // A glyph's slot word; 0 when its address does not fit above the
    // character (never on the system's 47-bit user addresses).
    static uint64_t WordOf(const CachedGlyph* pGlyph) {
        const auto n = reinterpret_cast<uintptr_t>(pGlyph);
        return n >> 48 == 0 ? (uint64_t{n} << 16) | pGlyph->nChar : 0;
    }

    const CachedGlyph* Find(uint32_t nChar) const {
        const Slots* p = pCurrent.load(std::memory_order_acquire);
        return p != nullptr ? FindIn(p, nChar) : nullptr;
    }
    static const CachedGlyph* FindIn(const Slots* p, uint32_t nChar) {
        const uint64_t nHeader = p[0].load(std::memory_order_relaxed);
        const auto nMask = static_cast<uint32_t>(nHeader);
        for (uint32_t i = SlotOf(nChar, nHeader);; i = (i + 1) & nMask) {
            const uint64_t n = p[1 + i].load(std::memory_order_acquire);
            if (n == 0) {
                return nullptr;
            }
            if ((n & 0xFFFF) == nChar) {
                return reinterpret_cast<const CachedGlyph*>(static_cast<uintptr_t>(n >> 16));
            }
        }
    }

    // Room for a glyph of n coverage bytes (under the mutex).
    CachedGlyph* Allocate(size_t nBytes) {
        const size_t nNeed = (sizeof(CachedGlyph) + nBytes + 7) & ~size_t{7};
        if (nNeed > kBlockBytes) {
            large.emplace_back(new uint64_t[nNeed / 8]);
            return new (large.back().get()) CachedGlyph;
        }
        while (nNeed > nBlockFree) {
            if (nBlock == blocks.size()) {
                blocks.emplace_back(new uint64_t[BlockBytes(nBlock) / 8]);
            }
            pBlockNext = reinterpret_cast<uint8_t*>(blocks[nBlock].get());
            nBlockFree = BlockBytes(nBlock);
            ++nBlock;
        }
        auto* pGlyph = new (pBlockNext) CachedGlyph;
        pBlockNext += nNeed;
        nBlockFree -= nNeed;
        return pGlyph;
    }

    static void Place(Slots* p, uint64_t nWord) {
        const uint64_t nHeader = p[0].load(std::memory_order_relaxed);
        uint32_t i = SlotOf(static_cast<uint32_t>(nWord & 0xFFFF), nHeader);
        while (p[1 + i].load(std::memory_order_relaxed) != 0) {
            i = (i + 1) & static_cast<uint32_t>(nHeader);
        }
        p[1 + i].store(nWord, std::memory_order_release);
    }

    // Publishes a glyph made by Allocate (under the mutex); false when it
    // cannot be kept. The table stays at most three quarters full.
    bool Publish(const CachedGlyph* pGlyph) {
        const uint64_t nWord = WordOf(pGlyph);
        if (nWord == 0) {
            return false;
        }
        Slots* pOld = tables.empty() ? nullptr : tables.back().get();
        const uint32_t nOldSize =
            pOld == nullptr ? 0
                            : static_cast<uint32_t>(pOld[0].load(std::memory_order_relaxed)) + 1;
        const uint32_t n = nCount.load(std::memory_order_relaxed) + 1;
        if (pOld == nullptr || n * 4 > nOldSize * 3) {
            const uint32_t nSize = pOld == nullptr ? kFirstSlots : nOldSize * 2;
            std::unique_ptr<Slots[]> pNew(new Slots[size_t{nSize} + 1]);
            // The shift: 32 - log2(nSize).
            uint32_t nShift = 32;
            for (uint32_t k = nSize; k > 1; k >>= 1) {
                --nShift;
            }
            pNew[0].store((uint64_t{nShift} << 32) | (nSize - 1), std::memory_order_relaxed);
            for (uint32_t i = 1; i <= nSize; ++i) {
                pNew[i].store(0, std::memory_order_relaxed);
            }
            for (uint32_t i = 1; i <= nOldSize; ++i) {
                if (const uint64_t nOld = pOld[i].load(std::memory_order_relaxed)) {
                    Place(pNew.get(), nOld);
                }
            }
            Place(pNew.get(), nWord);
            tables.push_back(std::move(pNew));
            pCurrent.store(tables.back().get(), std::memory_order_release);
        } else {
            Place(pOld, nWord);
        }
        nCount.store(n, std::memory_order_relaxed);
        return true;
    }

    // Needs the font to itself.
    void Clear() {
        pCurrent.store(nullptr, std::memory_order_relaxed);
        tables.clear();
        large.clear();
        nBlock = 0;
        nBlockFree = 0;
        pBlockNext = nullptr;
        nCount.store(0, std::memory_order_relaxed);
    }
};

namespace {

// Grey levels (0 to 64) as coverage bytes, min(255, g * 255 / 63) (exactly
// (g * 64 * 4145) >> 16 saturated, for every byte), or mono bits (0, 1) as 0
// and 255; 16 at a time.
void WindowsFontCoverage(uint8_t* pOut, const uint8_t* pLevels, size_t n, bool bMono) {
    size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    if (bMono) {
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pLevels + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i),
                             _mm_andnot_si128(_mm_cmpeq_epi8(v, zero), _mm_set1_epi8(-1)));
        }
        for (; i < n; ++i) {
            pOut[i] = pLevels[i] != 0 ? 255 : 0;
        }
        return;
    }
    const __m128i k = _mm_set1_epi16(4145);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pLevels + i));
        const __m128i lo = _mm_mulhi_epu16(_mm_slli_epi16(_mm_unpacklo_epi8(v, zero), 6), k);
        const __m128i hi = _mm_mulhi_epu16(_mm_slli_epi16(_mm_unpackhi_epi8(v, zero), 6), k);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i), _mm_packus_epi16(lo, hi));
    }
    for (; i < n; ++i) {
        pOut[i] = mglGrayLevelToCoverage(pLevels[i]);
    }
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
        m_pGlyphs = new GlyphCache(m_pGlyphTable);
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
inline int WindowsFontCopyGlyph(const Glyph& g, uint8_t* pBuffer, uint32_t nBufferSize,
                                MGLGlyphMetrics* pMetrics) {
    *pMetrics = g.metrics;
    if (pBuffer == nullptr) {
        return 0;
    }
    std::memcpy(pBuffer, g.Coverage(), std::min(g.nBytes, nBufferSize));
    return nBufferSize < g.nBytes ? 1 : 0;
}

// The narrow path: the character through Shift-JIS, back to Unicode for the
// renderer (kept out of the lookup's way).
[[gnu::noinline]] uint32_t WindowsFontNarrowChar(uint32_t nChar) {
    const char16_t unit = static_cast<char16_t>(nChar);
    SSystem::SArray<uint8_t> sjis;
    SSystem::vslEncodeText(sjis, SSystem::encodingShiftJIS, &unit, 1);
    SString back;
    SSystem::vslDecodeText(back, SSystem::encodingShiftJIS, sjis.GetData(),
                           static_cast<int>(sjis.GetLength()));
    return back.GetLength() == 1 ? back.GetText()[0] : u'?';
}

}  // namespace

int MGLWindowsFont::GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                               uint32_t nCode) {
    uint32_t nChar = nCode & 0xFFFF;
    if (nChar >= 128) {
        const uint32_t nPlatform =
            m_nPlatformOverride != 0 ? m_nPlatformOverride : SSystem::g_infoPlatform.m_nPlatform;
        if (nPlatform != SSystem::PLATFORM_WINDOWS_NT) {
            nChar = WindowsFontNarrowChar(nChar);
        }
    }
    // A table is there only while the font has a face.
    const GlyphCache::Slots* pTable = m_pGlyphTable.load(std::memory_order_acquire);
    if (pTable != nullptr && pMetrics != nullptr) {
        if (const CachedGlyph* pGlyph = GlyphCache::FindIn(pTable, nChar)) {
            return WindowsFontCopyGlyph(*pGlyph, pBuffer, nBufferSize, pMetrics);
        }
    }
    if (m_pFace == nullptr || pMetrics == nullptr) {
        return 1;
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
        return WindowsFontCopyGlyph(*pGlyph, pBuffer, nBufferSize, pMetrics);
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
    const bool bKeep =
        !cache.bNoRoom && cache.nCount.load(std::memory_order_relaxed) < kMaxCachedGlyphs;
    CachedGlyph* pGlyph = nullptr;
    if (bKeep) {
        pGlyph = cache.Allocate(nBytes);
    } else {
        cache.overflow.resize((sizeof(CachedGlyph) + nBytes + 7) / 8);
        pGlyph = new (cache.overflow.data()) CachedGlyph;
    }
    // An empty glyph (the face has none) keeps the font's metrics alone.
    pGlyph->metrics =
        MGLGlyphMetrics{0, m_ascent, m_descent, m_externalLeading, 0, m_height, 0, 0, 0, 0};
    if (bFound) {
        pGlyph->metrics.advance = r.advance;
        pGlyph->metrics.xGlyph = r.originX;
        pGlyph->metrics.yGlyph = m_ascent - r.originY;
        pGlyph->metrics.widthGlyph = static_cast<int32_t>(r.width);
        pGlyph->metrics.heightGlyph = static_cast<int32_t>(r.height);
    }
    pGlyph->nBytes = static_cast<uint32_t>(nBytes);
    pGlyph->nChar = nChar;
    WindowsFontCoverage(pGlyph->Coverage(), r.levels.data(), nBytes, bMono);
    if (bKeep && !cache.Publish(pGlyph)) {
        cache.bNoRoom = true;  // the rest go through the overflow glyph
    }
    return WindowsFontCopyGlyph(*pGlyph, pBuffer, nBufferSize, pMetrics);
}

}  // namespace MirelGL
