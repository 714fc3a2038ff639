// Fonts beside FreeType, in the same run, with the same cache policy on both
// sides (cold: both caches empty at the start of each pass, so a character
// met again in the pass is served from the cache on both; warm: every glyph
// already kept by both):
// - MGLFont::GetMetrics with bitmaps for 2,000 characters (1,000 Japanese,
//   1,000 Latin, 1,189 distinct) of Noto Sans CJK JP at em heights of 16, 32
//   and 64 pixels, beside FreeType's FT_Load_Char + FT_Render_Glyph through a
//   thin harness on one face that keeps each rendered bitmap in a hash map by
//   character and copies it out on every call, as the font does (the warm
//   rows' reference is FreeType's own cache subsystem, in
//   freetype_cache_bench.cpp);
// - a 466-character Japanese and Latin paragraph at 16 pixels drawn into an
//   8-bit glyph area by the same drawing code on both sides;
// - the same characters from a bitmap font of 32-pixel glyphs scaled to 24
//   and 48 pixels by reference fonts, beside FreeType rendering them at 24
//   and 48 from the outlines.
// One thread on both sides; FreeType allocates through the C heap on both.
#include <benchmark/benchmark.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/image/font/mgl_bitmap_font.h"
#include "common/image/font/mgl_font.h"
#include "common/system/s_test_memory_file.h"
#include "font/bitmap_font_bytes.h"
#include "platform/gfx/font_service.h"

namespace {

using namespace MirelGL;

const std::vector<uint32_t>& Codes() {
    static std::vector<uint32_t> codes;
    if (codes.empty()) {
        for (uint32_t i = 0; i < 1000; ++i) {
            codes.push_back(0x4E00 + i * 7);
        }
        for (uint32_t i = 0; i < 1000; ++i) {
            const uint32_t k = i % 189;
            codes.push_back(k < 94 ? 0x21 + k : 0xA1 + (k - 94));
        }
    }
    return codes;
}

// The file fontconfig gives for the family, for the FreeType side.
std::string FontFile(const char* family) {
    FcInit();
    FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult r;
    FcPattern* m = FcFontMatch(nullptr, p, &r);
    FcChar8* file = nullptr;
    std::string out;
    if (m != nullptr && FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) {
        out = reinterpret_cast<const char*>(file);
    }
    if (m != nullptr) {
        FcPatternDestroy(m);
    }
    FcPatternDestroy(p);
    return out;
}

// A glyph the FreeType harness keeps: its placement and bitmap.
struct FreeTypeKeptGlyph {
    int32_t advance = 0, left = 0, top = 0;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bits;
};

struct FreeTypeSide {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    std::unordered_map<uint32_t, FreeTypeKeptGlyph> kept;
    uint64_t renders = 0;  // glyphs rendered into the cache
    FreeTypeSide() {
        FT_Init_FreeType(&lib);
        FT_New_Face(lib, FontFile("Noto Sans CJK JP").c_str(), 0, &face);
    }
    ~FreeTypeSide() {
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    void SetSize(int size) {
        kept.clear();
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
    }
    // The kept glyph of the character, rendered and kept the first time;
    // null when the face cannot render it.
    const FreeTypeKeptGlyph* Glyph(uint32_t c) {
        auto it = kept.find(c);
        if (it != kept.end()) {
            return &it->second;
        }
        if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) != 0 ||
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
            return nullptr;
        }
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& b = slot->bitmap;
        ++renders;
        FreeTypeKeptGlyph& g = kept[c];
        g.advance = static_cast<int32_t>((slot->advance.x + 32) >> 6);
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.width = b.width;
        g.height = b.rows;
        g.bits.resize(size_t{b.width} * b.rows);
        for (unsigned y = 0; y < b.rows; ++y) {
            std::memcpy(g.bits.data() + size_t{y} * b.width, b.buffer + int64_t{y} * b.pitch,
                        b.width);
        }
        return &g;
    }
    // Every code's bitmap copied out of the cache; the bytes copied.
    size_t CopyAll(std::vector<uint8_t>& out) {
        size_t total = 0;
        for (uint32_t c : Codes()) {
            if (const FreeTypeKeptGlyph* g = Glyph(c)) {
                std::memcpy(out.data(), g->bits.data(), g->bits.size());
                total += g->bits.size();
            }
        }
        return total;
    }
    // Renders every code without keeping anything; the bytes copied.
    size_t RenderAll(int size, std::vector<uint8_t>& out) {
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
        size_t total = 0;
        for (uint32_t c : Codes()) {
            if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) != 0 ||
                FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
                continue;
            }
            const FT_Bitmap& b = face->glyph->bitmap;
            for (unsigned y = 0; y < b.rows; ++y) {
                std::memcpy(out.data() + size_t{y} * b.width, b.buffer + int64_t{y} * b.pitch,
                            b.width);
            }
            total += size_t{b.width} * b.rows;
        }
        return total;
    }
};

// Glyphs rendered per pass (the same on both sides: the cache policy is).
void RenderCounter(benchmark::State& state, uint64_t nRenders) {
    state.counters["renders"] =
        benchmark::Counter(double(nRenders), benchmark::Counter::kAvgIterations);
}

size_t GlyphsOf(MGLFontObject& font, std::vector<uint8_t>& out) {
    size_t total = 0;
    MGLGlyphMetrics m{};
    for (uint32_t c : Codes()) {
        if (font.GetMetrics(out.data(), static_cast<uint32_t>(out.size()), &m, c) == 0) {
            total += size_t(m.widthGlyph) * m.heightGlyph;
        }
    }
    return total;
}

// Arg 0: em height; arg 1: 1 cold (the cache emptied before each pass),
// 0 warm.
void BM_MGLFontGlyphs(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    MGLFontStyle style;
    style.nSize = -size;
    style.strFace = u"Noto Sans CJK JP";
    MGLFont font;
    font.SetStyle(&style);
    auto* pSystem = vslDynamicCast<MGLWindowsFont>(font.m_pFont);
    std::vector<uint8_t> out(256 * 256);
    GlyphsOf(font, out);
    const uint64_t nRenders0 = Platform::GetFontCacheCounts(pSystem->GetFace()).renders;
    for (auto _ : state) {
        if (cold) {
            pSystem->ClearGlyphCache();
        }
        benchmark::DoNotOptimize(GlyphsOf(font, out));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Codes().size()));
    RenderCounter(state, Platform::GetFontCacheCounts(pSystem->GetFace()).renders - nRenders0);
}
BENCHMARK(BM_MGLFontGlyphs)
    ->ArgsProduct({{16, 32, 64}, {1, 0}})
    ->ArgNames({"px", "cold"})
    ->Unit(benchmark::kMillisecond);

void BM_FreeTypeGlyphs(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    FreeTypeSide ft;
    ft.SetSize(size);
    std::vector<uint8_t> out(256 * 256);
    ft.CopyAll(out);
    const uint64_t nRenders0 = ft.renders;
    for (auto _ : state) {
        if (cold) {
            ft.kept.clear();
        }
        benchmark::DoNotOptimize(ft.CopyAll(out));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Codes().size()));
    RenderCounter(state, ft.renders - nRenders0);
}
BENCHMARK(BM_FreeTypeGlyphs)
    ->ArgsProduct({{16, 32, 64}, {1, 0}})
    ->ArgNames({"px", "cold"})
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------- paragraph

// 466 characters of Japanese and Latin text.
const std::u16string& ParagraphText() {
    static std::u16string text;
    if (text.empty()) {
        const std::u16string parts[] = {
            u"吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。",
            u"The quick brown fox jumps over the lazy dog, 1234567890 times. ",
            u"何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。",
            u"Typesetting mixed scripts needs care with spacing and line breaks. ",
            u"吾輩はここで始めて人間というものを見た。しかもあとで聞くとそれは書生という人間中で一"
            u"番獰悪な種族であったそうだ。",
        };
        for (size_t i = 0; text.size() < 466; ++i) {
            text += parts[i % 5];
        }
        text.resize(466);
    }
    return text;
}

constexpr int32_t kParagraphWidth = 480, kParagraphHeight = 480, kParagraphEm = 16;

// The drawing code of both sides: the glyph's coverage added (saturating,
// 16 pixels a step) into the 8-bit area at the pen, lines broken at the
// area's width.
struct ParagraphArea {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t{kParagraphWidth} * kParagraphHeight);
    int32_t x = 0, y = 0;
    void Start() {
        std::memset(pixels.data(), 0, pixels.size());
        x = 0;
        y = 0;
    }
    void Draw(int32_t advance, int32_t left, int32_t top, uint32_t width, uint32_t height,
              const uint8_t* bits) {
        if (x + advance > kParagraphWidth) {
            x = 0;
            y += kParagraphEm * 3 / 2;
        }
        // The glyph's box clipped to the area once, then each row added.
        const int32_t x0 = std::max(0, x + left),
                      x1 = std::min(kParagraphWidth, x + left + int32_t(width));
        const int32_t y0 = std::max(0, y + top),
                      y1 = std::min(kParagraphHeight, y + top + int32_t(height));
        for (int32_t py = y0; py < y1; ++py) {
            uint8_t* d = pixels.data() + size_t(py) * kParagraphWidth;
            const uint8_t* s = bits + size_t(py - y - top) * width - (x + left);
            int32_t px = x0;
            for (; px + 16 <= x1; px += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + px));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + px));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + px), _mm_adds_epu8(a, b));
            }
            for (; px < x1; ++px) {
                const uint32_t v = uint32_t{d[px]} + s[px];
                d[px] = static_cast<uint8_t>(v > 255 ? 255 : v);
            }
        }
        x += advance;
    }
};

void BM_MGLFontParagraph(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    MGLFontStyle style;
    style.nSize = -kParagraphEm;
    style.strFace = u"Noto Sans CJK JP";
    MGLFont font;
    font.SetStyle(&style);
    auto* pSystem = vslDynamicCast<MGLWindowsFont>(font.m_pFont);
    ParagraphArea area;
    std::vector<uint8_t> bits(64 * 64);
    auto draw = [&] {
        area.Start();
        for (char16_t c : ParagraphText()) {
            MGLGlyphMetrics m{};
            font.GetMetrics(bits.data(), static_cast<uint32_t>(bits.size()), &m, c);
            area.Draw(m.advance, m.xGlyph, m.yGlyph, static_cast<uint32_t>(m.widthGlyph),
                      static_cast<uint32_t>(m.heightGlyph), bits.data());
        }
    };
    draw();
    const uint64_t nRenders0 = Platform::GetFontCacheCounts(pSystem->GetFace()).renders;
    for (auto _ : state) {
        if (cold) {
            pSystem->ClearGlyphCache();
        }
        draw();
        benchmark::DoNotOptimize(area.pixels.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ParagraphText().size()));
    RenderCounter(state, Platform::GetFontCacheCounts(pSystem->GetFace()).renders - nRenders0);
}
BENCHMARK(BM_MGLFontParagraph)->Arg(1)->Arg(0)->ArgName("cold")->Unit(benchmark::kMicrosecond);

void BM_FreeTypeParagraph(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    FreeTypeSide ft;
    ft.SetSize(kParagraphEm);
    const int32_t ascent = static_cast<int32_t>(ft.face->size->metrics.ascender >> 6);
    ParagraphArea area;
    std::vector<uint8_t> bits(64 * 64);
    auto draw = [&] {
        area.Start();
        for (char16_t c : ParagraphText()) {
            if (const FreeTypeKeptGlyph* g = ft.Glyph(c)) {
                std::memcpy(bits.data(), g->bits.data(), std::min(g->bits.size(), bits.size()));
                area.Draw(g->advance, g->left, ascent - g->top, g->width, g->height, bits.data());
            }
        }
    };
    draw();
    const uint64_t nRenders0 = ft.renders;
    for (auto _ : state) {
        if (cold) {
            ft.kept.clear();
        }
        draw();
        benchmark::DoNotOptimize(area.pixels.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ParagraphText().size()));
    RenderCounter(state, ft.renders - nRenders0);
}
BENCHMARK(BM_FreeTypeParagraph)->Arg(1)->Arg(0)->ArgName("cold")->Unit(benchmark::kMicrosecond);

// A bitmap font of 32-pixel glyphs rendered through the system font.
MGLBitmapFontLoader* Loader() {
    static MGLBitmapFontLoader* pLoader = nullptr;
    if (pLoader == nullptr) {
        MGLFontStyle style;
        style.nSize = -32;
        style.strFace = u"Noto Sans CJK JP";
        MGLFont font;
        font.SetStyle(&style);
        BitmapFontTest::Face face{};
        face.size = 32;
        uint32_t offset = 0;
        std::vector<uint8_t> bits(256 * 256);
        for (uint32_t c : Codes()) {
            MGLGlyphMetrics m{};
            if (font.GetMetrics(bits.data(), static_cast<uint32_t>(bits.size()), &m, c) != 0) {
                continue;
            }
            face.metrics[1] = m.ascent;
            face.metrics[2] = m.descent;
            face.metrics[3] = m.externalLeading;
            face.metrics[5] = m.height;
            if ((offset & 0xFFFF) > 65516) {
                offset = (offset | 0xFFFF) + 1;
            }
            BitmapFontTest::Glyph g{c,        offset,       m.advance,     m.xGlyph,
                                    m.yGlyph, m.widthGlyph, m.heightGlyph, {}};
            g.bits.assign(bits.begin(), bits.begin() + m.widthGlyph * m.heightGlyph);
            offset += 20 + static_cast<uint32_t>(g.bits.size());
            face.glyphs.push_back(std::move(g));
        }
        pLoader = new MGLBitmapFontLoader;
        pLoader->Load(new s_test::MemoryFile(BitmapFontTest::FontFile({face})));
    }
    return pLoader;
}

void BM_BitmapFontScaled(benchmark::State& state) {
    MGLFontStyle style;
    style.nSize = static_cast<int32_t>(state.range(0));
    std::unique_ptr<MGLFontObject> font(Loader()->CreateInstance(&style));
    std::vector<uint8_t> out(256 * 256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(GlyphsOf(*font, out));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Codes().size()));
}
BENCHMARK(BM_BitmapFontScaled)->Arg(24)->Arg(48)->ArgName("px")->Unit(benchmark::kMillisecond);

void BM_FreeTypeOutlines(benchmark::State& state) {
    FreeTypeSide ft;
    std::vector<uint8_t> out(256 * 256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ft.RenderAll(static_cast<int>(state.range(0)), out));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Codes().size()));
}
BENCHMARK(BM_FreeTypeOutlines)->Arg(24)->Arg(48)->ArgName("px")->Unit(benchmark::kMillisecond);

}  // namespace
