// The font service: faces found and substituted through fontconfig and
// rendered through FreeType, with the metrics and glyph bitmaps a GDI font
// gives (cell or em heights, ascent and descent from the face's Windows
// metrics, hinted advances, 65-level grey or 1-bit coverage, synthesised
// bold and italic). Each open font keeps a bounded cache of its glyphs.
//
// Opening a font is cheap after the first of its kind: fontconfig's answer
// is kept per request (family, bold, italic), and a face file (path and
// index) is loaded once and shared by every font open on it, and the fonts
// of one em size share its size object. A shared face is locked while one of
// its fonts renders a glyph, so fonts may be opened, drawn and closed on any
// threads (one font object on one thread at a time). A face file whose last font
// closes stays loaded for the next font, among a bounded number of such idle
// files (least recently released freed first); the rest are freed at exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

struct FontRequest {
    std::string family;  // UTF-8; empty: the default face
    bool bold = false;
    bool italic = false;
    // Positive: the cell height in pixels (ascent + descent); negative: the
    // em height; 0: a cell of 16 pixels. Clamped to +-2,048.
    int32_t size = 16;
};

struct FontTextMetrics {
    int32_t ascent, descent, height, externalLeading;
};

struct FontGlyph {
    int32_t advance;  // hinted advance in pixels
    int32_t originX;  // left of the bitmap from the pen position
    int32_t originY;  // top of the bitmap above the baseline
    uint32_t width;   // bitmap width and height in pixels
    uint32_t height;
    // One byte per pixel, rows top-down without padding: grey levels 0 to
    // 64, or 0 and 1 for a mono glyph.
    std::vector<uint8_t> levels;
};

// The largest glyph bitmap side rendered; larger glyphs are refused.
constexpr uint32_t kFontMaxGlyphSide = 4096;
constexpr int32_t kFontMaxSize = 2048;
// Glyphs kept per open font.
constexpr uint32_t kFontGlyphCacheEntries = 4096;

class FontFace;

// Opens the best face for the request; null when fontconfig finds none.
FontFace* OpenFont(const FontRequest& request, FontTextMetrics* pMetrics);
void CloseFont(FontFace* pFace);
// The family name of the face the request matched.
std::string FontFamilyName(const FontFace* pFace);
// True when the face file itself is bold (a weight of 600 or more) or italic
// (italic or oblique). A bold or italic request on a face without one is
// synthesised: glyphs are emboldened or slanted.
bool FontHasRealBold(const FontFace* pFace);
bool FontHasRealItalic(const FontFace* pFace);
// The glyph of a Unicode code point (grey unless bMono); false when the face
// cannot render it. Served from the font's cache when it has it.
bool GetFontGlyph(FontFace* pFace, uint32_t nCode, bool bMono, const FontGlyph** ppGlyph);
// Renders the glyph into the record without keeping it in the font's cache
// (the record's level buffer is reused); false when the face cannot render
// it. For a caller that keeps glyphs of its own.
bool RenderFontGlyph(FontFace* pFace, uint32_t nCode, bool bMono, FontGlyph& glyph);
// Installed font families, each once, in fontconfig's order.
void EnumerateFontFamilies(std::vector<std::string>& families);

// Counts of renders and cache hits (for tests and benchmarks).
struct FontCacheCounts {
    uint64_t renders, hits;
};
FontCacheCounts GetFontCacheCounts(const FontFace* pFace);
// Drops every cached glyph of the font.
void ClearFontCache(FontFace* pFace);

// Bounds of the shared caches: face files kept loaded without an open font,
// and fontconfig answers kept. Face files with open fonts are never freed.
struct FontServiceLimits {
    uint32_t idleFaceFiles, matches;
};
constexpr FontServiceLimits kFontServiceDefaultLimits{8, 256};
// Sets the bounds (freeing what is over them at once); returns the previous.
FontServiceLimits SetFontServiceLimits(const FontServiceLimits& limits);

// What the shared caches did (for tests and benchmarks): fontconfig matches
// run and answered from the cache, face files loaded and fonts opened on a
// file already loaded; face files loaded now (open and idle) and answers kept.
struct FontServiceCounts {
    uint64_t matchesRun, matchHits, filesLoaded, fileShares;
    uint32_t filesOpen, filesIdle, matchesKept;
};
FontServiceCounts GetFontServiceCounts();
// True when both fonts render from the same loaded face file.
bool FontsShareFaceFile(const FontFace* pFace1, const FontFace* pFace2);
// Frees every face file without an open font and forgets the kept answers.
void ReleaseUnusedFonts();

}  // namespace Platform
