/*
 * Opens fonts through fontconfig and FreeType and turns their glyphs into coverage levels, sharing
 * loaded files between fonts. Opening a font matches the request to a file, takes a counted
 * reference on that file, derives a pixel size and metrics, and takes a counted size object on the
 * shared face. Glyph requests go through a least-recently-used cache in the font and reach
 * FreeType only on a miss. Two kinds of lock are used, one for the service tables and one per face
 * file, and no path here holds both at once. Files whose last font closes wait on an idle list up
 * to a limit, so that a reopen need not load them again.
 */
#include "platform/gfx/font_service.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <emmintrin.h>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Platform {

// A face file loaded once and shared by the fonts open on it.
struct FontFaceFile {
    // The same string as this entry's key in the service's file table, kept here so that a file
    // can be removed given only its pointer.
    std::string key;  // path, a zero byte, the face index
    FT_Face face = nullptr;
    // Guards the face: its glyph slot, its sizes and which size is active.
    std::mutex mutex;
    // Sizes by pixels per em with their fonts, shared by the fonts of one
    // size (under the mutex).
    std::unordered_map<uint32_t, std::pair<FT_Size, uint32_t>> sizes;
    // Zero exactly while the file waits on the idle list, apart from the moment of release itself.
    uint32_t nUsers = 0;  // open fonts (under the service lock)
    // The face's own style, read from the file when it is loaded: a weight of
    // 600 or more, and an italic or oblique design.
    bool bBold = false;
    bool bItalic = false;
    // Position in the service's idle list, meaningful only while bIdle is set; it lets a file
    // leave the middle of the list without a search.
    std::list<FontFaceFile*>::iterator idle;
    bool bIdle = false;
};

namespace {

// fontconfig's answer for one request.
struct FontMatchAnswer {
    std::string file;
    int nIndex = 0;
    // The family fontconfig settled on, which may differ from the one asked for, since it
    // substitutes a near match for an unknown name.
    std::string family;
};

// The tables come in pairs that must change together: matchIndex points into matches, and idle
// holds those entries of files that have no users. List iterators survive moves and other
// erasures, which is what lets them be stored.
struct FontServiceState {
    // The FreeType library (faces are made and freed under it), fontconfig
    // and the tables below.
    std::mutex mutex;
    FT_Library library = nullptr;
    // Answers by request key, most recently used first.
    std::list<std::pair<std::string, FontMatchAnswer>> matches;
    // An entry must leave this index before its list node is freed, or the index would keep a
    // dangling iterator.
    std::unordered_map<std::string, std::list<std::pair<std::string, FontMatchAnswer>>::iterator>
        matchIndex;
    std::unordered_map<std::string, std::unique_ptr<FontFaceFile>> files;
    // Files without an open font, most recently released first.
    std::list<FontFaceFile*> idle;
    FontServiceLimits limits = kFontServiceDefaultLimits;
    FontServiceCounts counts{};
    bool bExiting = false;
};

// Made once and never destroyed, so that fonts closed by other objects'
// destructors at exit still find it; idle files are freed at exit.
FontServiceState& FontService() {
    // Initialisation of a function-local static is serialised by the language, so several threads
    // may make the first call together.
    static FontServiceState* const s_pState = new FontServiceState;
    return *s_pState;
}

// The caller holds the service lock and the file has no users left, so the face can go without
// taking its own mutex. pFile is dangling on return.
void FreeFaceFileLocked(FontServiceState& s, FontFaceFile* pFile) {
    if (pFile->bIdle) {
        s.idle.erase(pFile->idle);
        pFile->bIdle = false;
    }
    if (pFile->face != nullptr) {
        FT_Done_Face(pFile->face);
    }
    s.files.erase(pFile->key);  // deletes the file
}

// Drops the longest-idle files from the back until at most nKeep remain; files with open fonts are
// not on this list and stay loaded.
void TrimIdleFilesLocked(FontServiceState& s, size_t nKeep) {
    while (s.idle.size() > nKeep) {
        FreeFaceFileLocked(s, s.idle.back());
    }
}

void TrimMatchesLocked(FontServiceState& s, size_t nKeep) {
    while (s.matches.size() > nKeep) {
        // The index entry goes first because its key is read from the list node that the next line
        // destroys.
        s.matchIndex.erase(s.matches.back().first);
        s.matches.pop_back();
    }
}

// Runs once at exit. Files still in use stay loaded, and the library stays too, because a later
// close still needs it to free its face.
void ReleaseFontServiceAtExit() {
    FontServiceState& s = FontService();
    std::lock_guard<std::mutex> lock(s.mutex);
    // From here on a file whose last font closes is freed at once instead of joining an idle list
    // that nobody would empty again.
    s.bExiting = true;
    TrimIdleFilesLocked(s, 0);
    TrimMatchesLocked(s, 0);
}

// Starts FreeType and fontconfig on first use. A failed start leaves the pointer null, so the next
// call tries again, and the exit handler is registered only after a successful one.
bool LibraryLocked(FontServiceState& s) {
    if (s.library == nullptr) {
        if (FT_Init_FreeType(&s.library) != 0) {
            s.library = nullptr;
            return false;
        }
        FcInit();
        std::atexit(ReleaseFontServiceAtExit);
    }
    return true;
}

// Divides to the nearest integer, halves away from zero, for a positive b. With b = 2, a = 5 gives
// (10 + 2) / 4 = 3 and a = -5 gives (-10 - 2) / 4 = -3; the sign of the added b matters because
// C++ division truncates toward zero.
int32_t RoundDiv(int64_t a, int64_t b) {
    return static_cast<int32_t>((a * 2 + (a >= 0 ? b : -b)) / (2 * b));
}

// fontconfig's best face for the request, from the kept answers when asked
// before; false when fontconfig finds none.
bool MatchFontLocked(FontServiceState& s, const FontRequest& request, FontMatchAnswer& answer) {
    std::string key = request.family;
    // The zero byte ends the family and one digit holds the style: regular '0', italic '1', bold
    // '2', bold italic '3'. Bold "Arial" thus becomes "Arial", a zero byte, '2'.
    key.push_back('\0');
    key.push_back(static_cast<char>('0' + (request.bold ? 2 : 0) + (request.italic ? 1 : 0)));
    auto it = s.matchIndex.find(key);
    if (it != s.matchIndex.end()) {
        // Moving the node to the front keeps its iterator valid, so the index needs no update.
        s.matches.splice(s.matches.begin(), s.matches, it->second);
        ++s.counts.matchHits;
        answer = it->second->second;
        return true;
    }
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) {
        return false;
    }
    // An empty family adds no name to the pattern, which leaves the choice to fontconfig's
    // defaults.
    if (!request.family.empty()) {
        FcPatternAddString(pattern, FC_FAMILY,
                           reinterpret_cast<const FcChar8*>(request.family.c_str()));
    }
    FcPatternAddInteger(pattern, FC_WEIGHT, request.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, request.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("ja"));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // The configuration's substitutions and then the defaults must be applied before matching;
    // FcFontMatch expects a pattern prepared this way.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    ++s.counts.matchesRun;
    if (match == nullptr) {
        return false;
    }
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    answer = FontMatchAnswer{};
    FcPatternGetString(match, FC_FILE, 0, &file);
    FcPatternGetInteger(match, FC_INDEX, 0, &answer.nIndex);
    FcPatternGetString(match, FC_FAMILY, 0, &family);
    // The strings belong to the match pattern, so they are copied before it is destroyed, and
    // whether a file was given is remembered here for the test after that.
    const bool bFile = file != nullptr;
    if (bFile) {
        answer.file = reinterpret_cast<const char*>(file);
    }
    if (family != nullptr) {
        answer.family = reinterpret_cast<const char*>(family);
    }
    FcPatternDestroy(match);
    if (!bFile) {
        return false;
    }
    // Only successful answers are kept, so a failed request asks fontconfig again. One place is
    // cleared before inserting; the test for zero keeps the subtraction from wrapping.
    if (s.limits.matches > 0) {
        TrimMatchesLocked(s, s.limits.matches - 1);
        s.matches.emplace_front(std::move(key), answer);
        // The key was moved into the list node, so the index must read it from there.
        s.matchIndex[s.matches.front().first] = s.matches.begin();
    }
    return true;
}

// The loaded face file of the answer with one more user; null when
// FreeType cannot open it.
FontFaceFile* AcquireFaceFileLocked(FontServiceState& s, const FontMatchAnswer& answer) {
    std::string key = answer.file;
    key.push_back('\0');
    // The index belongs to the key because one collection file can hold several faces, each loaded
    // as an entry of its own.
    key += std::to_string(answer.nIndex);
    auto it = s.files.find(key);
    if (it != s.files.end()) {
        FontFaceFile* pFile = it->second.get();
        // A file taken from the idle list must leave it before it gains a user, or trimming could
        // free it under an open font.
        if (pFile->bIdle) {
            s.idle.erase(pFile->idle);
            pFile->bIdle = false;
        }
        ++pFile->nUsers;
        ++s.counts.fileShares;
        return pFile;
    }
    FT_Face face = nullptr;
    if (FT_New_Face(s.library, answer.file.c_str(), answer.nIndex, &face) != 0) {
        return nullptr;
    }
    auto file = std::make_unique<FontFaceFile>();
    file->key = key;
    file->face = face;
    // The style comes from the face itself, never from fontconfig's match:
    // fontconfig's synthetic rules mark an upright or regular face picked for
    // an italic or bold request as oblique or bold (with a slant matrix or an
    // embolden flag for the renderer to apply), so the match's slant and
    // weight describe what was asked, not what the file draws.
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // FreeType gives version 0xFFFF when the face has no real OS/2 table. In that case, or with a
    // weight of 0, the face's style flag decides.
    if (os2 != nullptr && os2->version != 0xFFFF && os2->usWeightClass != 0) {
        file->bBold = os2->usWeightClass >= 600;
    } else {
        file->bBold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    }
    file->bItalic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    file->nUsers = 1;
    // The object lives on the heap, so this pointer stays valid when the table takes ownership and
    // when it later rehashes.
    FontFaceFile* pFile = file.get();
    s.files.emplace(std::move(key), std::move(file));
    ++s.counts.filesLoaded;
    return pFile;
}

// Gives back one user. The last one parks the file at the front of the idle list or, at exit or
// with a limit of 0, frees it, so pFile must not be used afterwards.
void ReleaseFaceFileLocked(FontServiceState& s, FontFaceFile* pFile) {
    if (--pFile->nUsers > 0) {
        return;
    }
    if (s.bExiting || s.limits.idleFaceFiles == 0) {
        FreeFaceFileLocked(s, pFile);
        return;
    }
    // Makes room for this file first, so the list does not exceed its limit; the zero case has
    // already returned, so the subtraction cannot wrap.
    TrimIdleFilesLocked(s, s.limits.idleFaceFiles - 1);
    s.idle.push_front(pFile);
    pFile->idle = s.idle.begin();
    pFile->bIdle = true;
}

}  // namespace

// One open font: a reference on a shared file and size, plus its own glyph cache. The cache and
// its counts have no lock of their own, so calls on one font must not overlap between threads;
// different fonts on the same file may be used in parallel.
class FontFace {
public:
    FontFaceFile* pFile = nullptr;
    // Null until the size has been acquired, which tells CloseFont whether there is a size
    // reference to give back.
    FT_Size size = nullptr;  // the size of its em on the shared face
    uint32_t nPixelsPerEm = 0;
    std::string family;
    // Set when the style was asked for but the file does not draw it; the renderer then thickens
    // or slants the glyphs itself.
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

// Returns null when the library, the match, the file or the size fails, and leaves pMetrics
// untouched then. A font it returns must go back through CloseFont.
FontFace* OpenFont(const FontRequest& request, FontTextMetrics* pMetrics) {
    FontServiceState& s = FontService();
    FontMatchAnswer answer;
    FontFaceFile* pFile = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!LibraryLocked(s) || !MatchFontLocked(s, request, answer)) {
            return nullptr;
        }
        pFile = AcquireFaceFileLocked(s, answer);
        if (pFile == nullptr) {
            return nullptr;
        }
    }
    auto* pFace = new FontFace;
    pFace->pFile = pFile;
    pFace->family = std::move(answer.family);
    // Read without the face lock: the style is set before the file enters the table and does not
    // change afterwards.
    pFace->bRealBold = pFile->bBold;
    pFace->bRealItalic = pFile->bItalic;
    pFace->bSynthBold = request.bold && !pFace->bRealBold;
    pFace->bSynthItalic = request.italic && !pFace->bRealItalic;

    // A positive size is the height of the whole cell, a negative one the em in pixels, and 0
    // stands for a cell of 16.
    int32_t size = std::clamp(request.size, -kFontMaxSize, kFontMaxSize);
    if (size == 0) {
        size = 16;
    }
    std::unique_lock<std::mutex> faceLock(pFile->mutex);
    FT_Face face = pFile->face;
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
    // Unusable metrics fall back to an ascent of four fifths and a descent of one fifth of the em,
    // which also keeps the divisor below positive.
    if (winAscent + winDescent <= 0) {
        winAscent = upem * 4 / 5;
        winDescent = upem / 5;
    }
    // Example: size 20, 1000 units per em, ascent 900 and descent 300 give 20 * 1000 / 1200 =
    // 16.67, so an em of 17 pixels. Size -20 gives 20 pixels directly.
    int64_t ppem =
        size > 0 ? std::max<int64_t>(1, RoundDiv(int64_t{size} * upem, winAscent + winDescent))
                 : -int64_t{size};
    // The size object of this em, shared with the fonts of the same em.
    pFace->nPixelsPerEm = static_cast<uint32_t>(ppem);
    auto sized = pFile->sizes.find(pFace->nPixelsPerEm);
    if (sized != pFile->sizes.end()) {
        pFace->size = sized->second.first;
        ++sized->second.second;
    } else {
        FT_Size ftSize = nullptr;
        if (FT_New_Size(face, &ftSize) != 0) {
            // The lock must be released first: CloseFont may free the file together with this
            // mutex. The font's size is still null, so only the file reference is given back.
            faceLock.unlock();
            CloseFont(pFace);
            return nullptr;
        }
        // FT_Set_Pixel_Sizes changes the face's active size, so the new one is activated first;
        // otherwise it would resize another font's.
        if (FT_Activate_Size(ftSize) != 0 ||
            FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(ppem)) != 0) {
            FT_Done_Size(ftSize);
            faceLock.unlock();
            CloseFont(pFace);
            return nullptr;
        }
        pFile->sizes.emplace(pFace->nPixelsPerEm, std::make_pair(ftSize, 1u));
        pFace->size = ftSize;
    }
    FontTextMetrics& m = pFace->metrics;
    // Ascent and descent are rounded separately and the height is their sum, so it can differ from
    // the size asked for. In the example above, 15.3 and 5.1 give 15 + 5 = 20.
    m.ascent = RoundDiv(winAscent * ppem, upem);
    m.descent = RoundDiv(winDescent * ppem, upem);
    m.height = m.ascent + m.descent;
    int64_t lineGap = 0;
    if (hhea != nullptr) {
        // The part of hhea's line gap that the cell does not already cover. A gap of 300 with hhea
        // heights 800 and -200 and a cell of 1200 leaves 300 - (1200 - 1000) = 100 units, or 2
        // pixels at 17 per em; a negative rest becomes 0.
        lineGap = int64_t{hhea->Line_Gap} -
                  ((winAscent + winDescent) - (int64_t{hhea->Ascender} - hhea->Descender));
    }
    m.externalLeading = std::max(0, RoundDiv(lineGap * ppem, upem));
    faceLock.unlock();
    if (pMetrics != nullptr) {
        *pMetrics = m;
    }
    return pFace;
}

// Accepts null and also a font whose opening stopped before it had a size. Glyph pointers obtained
// from this font end with it.
void CloseFont(FontFace* pFace) {
    if (pFace == nullptr) {
        return;
    }
    FontFaceFile* pFile = pFace->pFile;
    // The size goes before the file reference, because releasing the last reference may free the
    // face that owns the size.
    if (pFace->size != nullptr) {
        std::lock_guard<std::mutex> faceLock(pFile->mutex);
        auto sized = pFile->sizes.find(pFace->nPixelsPerEm);
        if (sized != pFile->sizes.end() && --sized->second.second == 0) {
            FT_Done_Size(sized->second.first);
            pFile->sizes.erase(sized);
        }
    }
    {
        FontServiceState& s = FontService();
        std::lock_guard<std::mutex> lock(s.mutex);
        ReleaseFaceFileLocked(s, pFile);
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

// 256 coverage levels to GDI's 65: (v * 64 + 127) / 255, which is exactly
// ((v * 64 + 128) * 257) >> 16 for every byte; 16 at a time.
void FontCoverageToLevels(uint8_t* pOut, const uint8_t* pIn, size_t n) {
    size_t i = 0;
    // Each byte is widened to 16 bits; the largest value, 255 * 64 + 128 = 16448, fits, and the
    // high half of the product with 257 is the shift by 16.
    const __m128i zero = _mm_setzero_si128();
    const __m128i k = _mm_set1_epi16(257);
    const __m128i half = _mm_set1_epi16(128);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + i));
        const __m128i lo =
            _mm_mulhi_epu16(_mm_add_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(v, zero), 6), half), k);
        const __m128i hi =
            _mm_mulhi_epu16(_mm_add_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(v, zero), 6), half), k);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i), _mm_packus_epi16(lo, hi));
    }
    for (; i < n; ++i) {
        pOut[i] = static_cast<uint8_t>((uint32_t{pIn[i]} * 64 + 127) / 255);
    }
}

// Under the face file's lock.
bool RenderLocked(FontFace* pFace, uint32_t nCode, bool bMono, FontGlyph& g) {
    FT_Face face = pFace->pFile->face;
    // Fonts of other sizes share this face, so whichever rendered last left its own size active.
    if (FT_Activate_Size(pFace->size) != 0) {
        return false;
    }
    const FT_UInt index = FT_Get_Char_Index(face, nCode);
    // Index 0 is the font's missing-glyph shape. It counts as a failure for an ordinary code,
    // while code 0 asks for it and gets it.
    if (index == 0 && nCode != 0) {
        return false;
    }
    // A slant is applied to outlines only, so embedded bitmaps are not used
    // for a synthesised italic.
    const FT_Int32 flags = FT_LOAD_DEFAULT | (bMono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL) |
                           (pFace->bSynthItalic ? FT_LOAD_NO_BITMAP : 0);
    if (FT_Load_Glyph(face, index, flags) != 0) {
        return false;
    }
    FT_GlyphSlot slot = face->glyph;
    // Both effects work on the loaded glyph, so they must come between loading and rendering.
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
    // The advance is in 64ths of a pixel, rounded to nearest: 609 gives 641 >> 6 = 10. It is read
    // after emboldening, which can widen it.
    g.advance = static_cast<int32_t>((slot->advance.x + 32) >> 6);
    g.originX = slot->bitmap_left;
    g.originY = slot->bitmap_top;
    g.width = bm.width;
    g.height = bm.rows;
    // Empty for a glyph without ink such as a space, which still succeeds and carries its advance.
    g.levels.resize(static_cast<size_t>(bm.width) * bm.rows);
    for (uint32_t y = 0; y < bm.rows; ++y) {
        // Rows are pitch bytes apart, which can exceed the width because of padding; the output
        // rows are packed without gaps.
        const uint8_t* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        uint8_t* out = g.levels.data() + static_cast<size_t>(y) * bm.width;
        if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
            for (uint32_t x = 0; x < bm.width; ++x) {
                // Eight pixels per byte, leftmost in the highest bit: x = 10 reads byte 1 shifted
                // by 5. Mono glyphs therefore hold 0 or 1, while smooth ones hold 0 to 64.
                out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
            }
        } else {
            FontCoverageToLevels(out, row, bm.width);
        }
    }
    return true;
}

}  // namespace

// The returned glyph belongs to the cache and stays valid until it is evicted, the cache is
// cleared or the font is closed; a later miss may evict it. Failures are not cached, so an
// undrawable code is tried again on each call.
bool GetFontGlyph(FontFace* pFace, uint32_t nCode, bool bMono, const FontGlyph** ppGlyph) {
    if (pFace == nullptr || ppGlyph == nullptr) {
        return false;
    }
    // Mono and smooth forms of a code are separate entries: 0x41 has key 0x82 smooth and 0x83
    // mono.
    const uint64_t key = (uint64_t{nCode} << 1) | (bMono ? 1 : 0);
    auto it = pFace->index.find(key);
    if (it != pFace->index.end()) {
        pFace->lru.splice(pFace->lru.begin(), pFace->lru, it->second);
        ++pFace->counts.hits;
        *ppGlyph = &it->second->second;
        return true;
    }
    // Rendered into a local first, so a failure neither evicts a glyph nor leaves a half-filled
    // entry.
    FontGlyph g{};
    {
        std::lock_guard<std::mutex> faceLock(pFace->pFile->mutex);
        if (!RenderLocked(pFace, nCode, bMono, g)) {
            return false;
        }
    }
    ++pFace->counts.renders;
    // The least recently used glyph is at the back; its index entry goes while its key can still
    // be read.
    if (pFace->lru.size() >= kFontGlyphCacheEntries) {
        pFace->index.erase(pFace->lru.back().first);
        pFace->lru.pop_back();
    }
    pFace->lru.emplace_front(key, std::move(g));
    pFace->index[key] = pFace->lru.begin();
    *ppGlyph = &pFace->lru.front().second;
    return true;
}

// Renders into the caller's own glyph without reading or filling the cache, so the result does not
// depend on later evictions.
bool RenderFontGlyph(FontFace* pFace, uint32_t nCode, bool bMono, FontGlyph& glyph) {
    if (pFace == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> faceLock(pFace->pFile->mutex);
    if (!RenderLocked(pFace, nCode, bMono, glyph)) {
        return false;
    }
    ++pFace->counts.renders;
    return true;
}

// Lists family names in fontconfig's order, without repeats; the list is left empty when the
// library cannot start.
void EnumerateFontFamilies(std::vector<std::string>& families) {
    families.clear();
    FontServiceState& s = FontService();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!LibraryLocked(s)) {
        return;
    }
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* set = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, set);
    if (fonts != nullptr) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* family = nullptr;
            // Only the first name of a font is taken. Several styles of one family report the same
            // name, hence the search before adding.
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

// Invalidates glyph pointers handed out earlier; the hit and render counts keep running.
void ClearFontCache(FontFace* pFace) {
    if (pFace != nullptr) {
        pFace->lru.clear();
        pFace->index.clear();
    }
}

// Lower limits take effect at once by trimming both lists, while files with open fonts stay. The
// old limits are returned so that a caller can restore them.
FontServiceLimits SetFontServiceLimits(const FontServiceLimits& limits) {
    FontServiceState& s = FontService();
    std::lock_guard<std::mutex> lock(s.mutex);
    const FontServiceLimits previous = s.limits;
    s.limits = limits;
    TrimIdleFilesLocked(s, limits.idleFaceFiles);
    TrimMatchesLocked(s, limits.matches);
    return previous;
}

FontServiceCounts GetFontServiceCounts() {
    FontServiceState& s = FontService();
    std::lock_guard<std::mutex> lock(s.mutex);
    FontServiceCounts counts = s.counts;
    // The file table holds open and idle files together, so the open ones are the difference.
    counts.filesOpen = static_cast<uint32_t>(s.files.size() - s.idle.size());
    counts.filesIdle = static_cast<uint32_t>(s.idle.size());
    counts.matchesKept = static_cast<uint32_t>(s.matches.size());
    return counts;
}

// True for two fonts on one loaded file even when their sizes or synthesised styles differ; false
// when either is null.
bool FontsShareFaceFile(const FontFace* pFace1, const FontFace* pFace2) {
    return pFace1 != nullptr && pFace2 != nullptr && pFace1->pFile == pFace2->pFile;
}

// Empties both kept lists but leaves the limits alone, so they fill again with later use.
void ReleaseUnusedFonts() {
    FontServiceState& s = FontService();
    std::lock_guard<std::mutex> lock(s.mutex);
    TrimIdleFilesLocked(s, 0);
    TrimMatchesLocked(s, 0);
}

}  // namespace Platform
