// Fonts beside FreeType, in the same run:
// - MGLFont::GetMetrics with bitmaps for 2,000 characters (1,000 Japanese,
//   1,000 Latin) of Noto Sans CJK JP at em heights of 16, 32 and 64 pixels,
//   with the font's glyph cache cleared before each pass (cold) and kept
//   (warm), beside FreeType's FT_Load_Char + FT_Render_Glyph copying each
//   bitmap out through a thin harness on one face;
// - the same characters from a bitmap font of 32-pixel glyphs scaled to 24
//   and 48 pixels by reference fonts, beside FreeType rendering them at 24
//   and 48 from the outlines.
// One thread on both sides; FreeType allocates through the C heap on both.
#include <benchmark/benchmark.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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

struct FreeTypeSide {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    FreeTypeSide() {
        FT_Init_FreeType(&lib);
        FT_New_Face(lib, FontFile("Noto Sans CJK JP").c_str(), 0, &face);
    }
    ~FreeTypeSide() {
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    // Renders every code and copies its bitmap; the bytes copied.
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
    for (auto _ : state) {
        if (cold) {
            Platform::ClearFontCache(pSystem->GetFace());
        }
        benchmark::DoNotOptimize(GlyphsOf(font, out));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Codes().size()));
}
BENCHMARK(BM_MGLFontGlyphs)
    ->ArgsProduct({{16, 32, 64}, {1, 0}})
    ->ArgNames({"px", "cold"})
    ->Unit(benchmark::kMillisecond);

void BM_FreeTypeGlyphs(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    FreeTypeSide ft;
    std::vector<uint8_t> out(256 * 256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ft.RenderAll(size, out));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Codes().size()));
}
BENCHMARK(BM_FreeTypeGlyphs)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->ArgName("px")
    ->Unit(benchmark::kMillisecond);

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
