#include "platform/gfx/font_service.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

namespace Platform {

namespace {

std::mutex g_mutexLibrary;  // FreeType library and fontconfig calls
FT_Library g_library = nullptr;

bool LibraryLocked() {
    if (g_library == nullptr) {
        if (FT_Init_FreeType(&g_library) != 0) {
            g_library = nullptr;
            return false;
        }
        FcInit();
    }
    return true;
}

int32_t RoundDiv(int64_t a, int64_t b) {
    return static_cast<int32_t>((a * 2 + (a >= 0 ? b : -b)) / (2 * b));
}

}  // namespace

class FontFace {
public:
    FT_Face face = nullptr;
    std::string family;
    bool bSynthBold = false;
    bool bSynthItalic = false;
    bool bRealBold = false;
    bool bRealItalic = false;
    FontTextMetrics metrics{};
    // Cache: key (code << 1 | mono), most recently used at the front.
    std::list<std::pair<uint64_t, FontGlyph>> lru;
    std::unordered_map<uint64_t, std::list<std::pair<uint64_t, FontGlyph>>::iterator> index;
    FontCacheCounts counts{};
};

FontFace* OpenFont(const FontRequest& request, FontTextMetrics* pMetrics) {
    std::lock_guard<std::mutex> lock(g_mutexLibrary);
    if (!LibraryLocked()) {
        return nullptr;
    }
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) {
        return nullptr;
    }
    if (!request.family.empty()) {
        FcPatternAddString(pattern, FC_FAMILY,
                           reinterpret_cast<const FcChar8*>(request.family.c_str()));
    }
    FcPatternAddInteger(pattern, FC_WEIGHT, request.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, request.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("ja"));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        return nullptr;
    }
    FcChar8* file = nullptr;
    int nIndex = 0;
    int nWeight = FC_WEIGHT_REGULAR;
    int nSlant = FC_SLANT_ROMAN;
    FcChar8* family = nullptr;
    FcPatternGetString(match, FC_FILE, 0, &file);
    FcPatternGetInteger(match, FC_INDEX, 0, &nIndex);
    FcPatternGetInteger(match, FC_WEIGHT, 0, &nWeight);
    FcPatternGetInteger(match, FC_SLANT, 0, &nSlant);
    FcPatternGetString(match, FC_FAMILY, 0, &family);
    auto* pFace = new FontFace;
    if (file == nullptr ||
        FT_New_Face(g_library, reinterpret_cast<const char*>(file), nIndex, &pFace->face) != 0) {
        FcPatternDestroy(match);
        delete pFace;
        return nullptr;
    }
    pFace->family = family != nullptr ? reinterpret_cast<const char*>(family) : "";
    FcPatternDestroy(match);
    pFace->bRealBold = nWeight >= FC_WEIGHT_DEMIBOLD;
    pFace->bRealItalic = nSlant != FC_SLANT_ROMAN;
    pFace->bSynthBold = request.bold && !pFace->bRealBold;
    pFace->bSynthItalic = request.italic && !pFace->bRealItalic;

    FT_Face face = pFace->face;
    int32_t size = std::clamp(request.size, -kFontMaxSize, kFontMaxSize);
    if (size == 0) {
        size = 16;
    }
    // GDI's rules: the Windows ascent and descent of the OS/2 table (hhea's
    // when there is none) give the cell; an integer em of pixels is chosen.
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    const int64_t upem = face->units_per_EM > 0 ? face->units_per_EM : 2048;
    int64_t winAscent = face->ascender;
    int64_t winDescent = -int64_t{face->descender};
    if (os2 != nullptr && os2->version != 0xFFFF && (os2->usWinAscent + os2->usWinDescent) > 0) {
        winAscent = os2->usWinAscent;
        winDescent = os2->usWinDescent;
    }
    if (winAscent + winDescent <= 0) {
        winAscent = upem * 4 / 5;
        winDescent = upem / 5;
    }
    int64_t ppem =
        size > 0 ? std::max<int64_t>(1, RoundDiv(int64_t{size} * upem, winAscent + winDescent))
                 : -int64_t{size};
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(ppem)) != 0) {
        CloseFont(pFace);
        return nullptr;
    }
    FontTextMetrics& m = pFace->metrics;
    m.ascent = RoundDiv(winAscent * ppem, upem);
    m.descent = RoundDiv(winDescent * ppem, upem);
    m.height = m.ascent + m.descent;
    int64_t lineGap = 0;
    if (hhea != nullptr) {
        lineGap = int64_t{hhea->Line_Gap} -
                  ((winAscent + winDescent) - (int64_t{hhea->Ascender} - hhea->Descender));
    }
    m.externalLeading = std::max(0, RoundDiv(lineGap * ppem, upem));
    if (pMetrics != nullptr) {
        *pMetrics = m;
    }
    return pFace;
}

void CloseFont(FontFace* pFace) {
    if (pFace == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutexLibrary);
        if (pFace->face != nullptr) {
            FT_Done_Face(pFace->face);
        }
    }
    delete pFace;
}

std::string FontFamilyName(const FontFace* pFace) {
    return pFace != nullptr ? pFace->family : std::string();
}

bool FontHasRealBold(const FontFace* pFace) {
    return pFace != nullptr && pFace->bRealBold;
}

bool FontHasRealItalic(const FontFace* pFace) {
    return pFace != nullptr && pFace->bRealItalic;
}

namespace {

bool Render(FontFace* pFace, uint32_t nCode, bool bMono, FontGlyph& g) {
    FT_Face face = pFace->face;
    const FT_UInt index = FT_Get_Char_Index(face, nCode);
    if (index == 0 && nCode != 0) {
        return false;
    }
    const FT_Int32 flags = FT_LOAD_DEFAULT | (bMono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
    if (FT_Load_Glyph(face, index, flags) != 0) {
        return false;
    }
    FT_GlyphSlot slot = face->glyph;
    if (pFace->bSynthItalic) {
        FT_GlyphSlot_Oblique(slot);
    }
    if (pFace->bSynthBold) {
        FT_GlyphSlot_Embolden(slot);
    }
    if (FT_Render_Glyph(slot, bMono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) != 0) {
        return false;
    }
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.width > kFontMaxGlyphSide || bm.rows > kFontMaxGlyphSide) {
        return false;
    }
    g.advance = static_cast<int32_t>((slot->advance.x + 32) >> 6);
    g.originX = slot->bitmap_left;
    g.originY = slot->bitmap_top;
    g.width = bm.width;
    g.height = bm.rows;
    // 256 coverage levels to GDI's 65.
    static const auto kLevels = [] {
        std::array<uint8_t, 256> t{};
        for (uint32_t v = 0; v < 256; ++v) {
            t[v] = static_cast<uint8_t>((v * 64 + 127) / 255);
        }
        return t;
    }();
    g.levels.resize(static_cast<size_t>(bm.width) * bm.rows);
    for (uint32_t y = 0; y < bm.rows; ++y) {
        const uint8_t* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        uint8_t* out = g.levels.data() + static_cast<size_t>(y) * bm.width;
        if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
            for (uint32_t x = 0; x < bm.width; ++x) {
                out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
            }
        } else {
            for (uint32_t x = 0; x < bm.width; ++x) {
                out[x] = kLevels[row[x]];
            }
        }
    }
    return true;
}

}  // namespace

bool GetFontGlyph(FontFace* pFace, uint32_t nCode, bool bMono, const FontGlyph** ppGlyph) {
    if (pFace == nullptr || ppGlyph == nullptr) {
        return false;
    }
    const uint64_t key = (uint64_t{nCode} << 1) | (bMono ? 1 : 0);
    auto it = pFace->index.find(key);
    if (it != pFace->index.end()) {
        pFace->lru.splice(pFace->lru.begin(), pFace->lru, it->second);
        ++pFace->counts.hits;
        *ppGlyph = &it->second->second;
        return true;
    }
    FontGlyph g{};
    if (!Render(pFace, nCode, bMono, g)) {
        return false;
    }
    ++pFace->counts.renders;
    if (pFace->lru.size() >= kFontGlyphCacheEntries) {
        pFace->index.erase(pFace->lru.back().first);
        pFace->lru.pop_back();
    }
    pFace->lru.emplace_front(key, std::move(g));
    pFace->index[key] = pFace->lru.begin();
    *ppGlyph = &pFace->lru.front().second;
    return true;
}

void EnumerateFontFamilies(std::vector<std::string>& families) {
    families.clear();
    std::lock_guard<std::mutex> lock(g_mutexLibrary);
    if (!LibraryLocked()) {
        return;
    }
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* set = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, set);
    if (fonts != nullptr) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* family = nullptr;
            if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch) {
                std::string name(reinterpret_cast<const char*>(family));
                if (std::find(families.begin(), families.end(), name) == families.end()) {
                    families.push_back(name);
                }
            }
        }
        FcFontSetDestroy(fonts);
    }
    FcObjectSetDestroy(set);
    FcPatternDestroy(pattern);
}

FontCacheCounts GetFontCacheCounts(const FontFace* pFace) {
    return pFace != nullptr ? pFace->counts : FontCacheCounts{};
}

void ClearFontCache(FontFace* pFace) {
    if (pFace != nullptr) {
        pFace->lru.clear();
        pFace->index.clear();
    }
}

}  // namespace Platform
