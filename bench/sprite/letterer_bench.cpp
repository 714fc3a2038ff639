// Laying out 10,000 characters of mixed Japanese and Latin text into a
// 640-pixel box at 24 pixels with Noto Sans CJK JP: the letterer (line
// breaking with prohibition and hyphenation, alignment, one 8-bit glyph image
// per inked character), without and with a border-and-shadow decoration of
// every glyph; beside a thin FreeType + HarfBuzz harness that shapes the same
// text with the same face, places the glyphs greedily into the same width (a
// new line at the first glyph that does not fit) and copies each glyph bitmap
// out as the letterer does, from a cache of the bitmaps FreeType rendered,
// by glyph. Both sides have the same cache policy: warm (every glyph kept
// before the timed passes) and cold (both caches emptied before each pass,
// so a glyph met again in the pass comes from the cache on both). One thread
// on both sides; both allocate through the C heap.
#include <benchmark/benchmark.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/sprite/mglx_letterer.h"
#include "common/image/font/mgl_font.h"
#include "platform/gfx/font_service.h"

namespace {

using namespace MirelGL;

constexpr int32_t kLettererBenchWidth = 640;
constexpr int32_t kLettererBenchSize = 24;

const std::u16string& BenchText() {
    static std::u16string text;
    if (text.empty()) {
        const std::u16string parts[] = {
            u"吾輩は猫である。名前はまだ無い。",
            u"The quick brown fox jumps over the lazy dog. ",
            u"どこで生れたかとんと見当がつかぬ。",
            u"Internationalization needs careful typesetting, ",
            u"何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。",
        };
        for (size_t i = 0; text.size() < 10000; ++i) {
            text += parts[i % 5];
        }
        text.resize(10000);
    }
    return text;
}

std::string LettererBenchFontFile(const char* family) {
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

void LayOut(MGLFont& font, const MGLLetteringDecoration* pDecoration) {
    MGLLetteringContext ctx;
    ctx.rectWritable = MGLBoundRect{0, 0, kLettererBenchWidth - 1, 1 << 30};
    MGLLetterer letterer;
    const uint32_t n = letterer.Layout(&font, &ctx, BenchText().c_str());
    if (pDecoration != nullptr) {
        letterer.DecorateRange(pDecoration, 0, -1);
    }
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(letterer.GetGlyph(0));
}

void RunLetterer(benchmark::State& state, bool bDecorate) {
    const bool bCold = state.range(0) != 0;
    MGLFontStyle style;
    style.strFace = u"Noto Sans CJK JP";
    style.nSize = kLettererBenchSize;
    MGLFont font;
    if (font.SetStyle(&style) != 0) {
        state.SkipWithError("no Noto Sans CJK JP");
        return;
    }
    auto* pSystem = vslDynamicCast<MGLWindowsFont>(font.m_pFont);
    MGLLetteringDecoration decoration;
    decoration.nFlags = MGLLetteringDecoration::flagBorder | MGLLetteringDecoration::flagShadow;
    decoration.rgbaBody = 0xFFFFE060;
    decoration.widthBorder = 1;
    decoration.rgbaBorder = 0xFF802000;
    decoration.rgbaShadow = 0x80000000;
    decoration.ptShadow = MGLPoint{2, 2};
    LayOut(font, bDecorate ? &decoration : nullptr);  // warms the glyph cache
    for (auto _ : state) {
        if (bCold && pSystem != nullptr) {
            pSystem->ClearGlyphCache();
        }
        LayOut(font, bDecorate ? &decoration : nullptr);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    if (pSystem != nullptr) {
        state.counters["renders"] =
            benchmark::Counter(double(Platform::GetFontCacheCounts(pSystem->GetFace()).renders),
                               benchmark::Counter::kAvgIterations);
    }
}

void BM_LettererLayout(benchmark::State& state) {
    RunLetterer(state, false);
}
BENCHMARK(BM_LettererLayout)->Arg(1)->Arg(0)->ArgName("cold")->Unit(benchmark::kMillisecond);

void BM_LettererLayoutDecorated(benchmark::State& state) {
    RunLetterer(state, true);
}
BENCHMARK(BM_LettererLayoutDecorated)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("cold")
    ->Unit(benchmark::kMillisecond);

// A glyph bitmap the reference keeps, by glyph index.
struct HarfBuzzKeptGlyph {
    uint32_t width = 0, rows = 0;
    std::vector<uint8_t> bits;
};

// The reference: HarfBuzz shapes, greedy placement, FreeType renders each
// glyph once into the cache and every placed glyph copies its bitmap out.
void BM_FreeTypeHarfBuzzLayout(benchmark::State& state) {
    const bool bCold = state.range(0) != 0;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    FT_Init_FreeType(&lib);
    if (FT_New_Face(lib, LettererBenchFontFile("Noto Sans CJK JP").c_str(), 0, &face) != 0) {
        state.SkipWithError("no Noto Sans CJK JP");
        FT_Done_FreeType(lib);
        return;
    }
    FT_Set_Pixel_Sizes(face, 0, kLettererBenchSize);
    hb_font_t* font = hb_ft_font_create_referenced(face);
    const std::u16string& text = BenchText();
    struct Placed {
        int32_t x, y;
        std::vector<uint8_t> bitmap;
    };
    std::unordered_map<uint32_t, HarfBuzzKeptGlyph> kept;
    auto layOut = [&] {
        hb_buffer_t* buffer = hb_buffer_create();
        hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t*>(text.data()),
                            static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(font, buffer, nullptr, 0);
        unsigned int count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
        std::vector<Placed> placed(count);
        int32_t x = 0;
        int32_t y = 0;
        for (unsigned int i = 0; i < count; ++i) {
            const int32_t advance = pos[i].x_advance >> 6;
            if (x + advance > kLettererBenchWidth) {
                x = 0;
                y += kLettererBenchSize;
            }
            placed[i].x = x + (pos[i].x_offset >> 6);
            placed[i].y = y;
            x += advance;
            auto it = kept.find(info[i].codepoint);
            if (it == kept.end()) {
                if (FT_Load_Glyph(face, info[i].codepoint, FT_LOAD_RENDER) != 0) {
                    continue;
                }
                const FT_Bitmap& b = face->glyph->bitmap;
                HarfBuzzKeptGlyph g;
                g.width = b.width;
                g.rows = b.rows;
                g.bits.resize(static_cast<size_t>(b.rows) * b.width);
                for (unsigned int row = 0; row < b.rows; ++row) {
                    std::memcpy(g.bits.data() + static_cast<size_t>(row) * b.width,
                                b.buffer + static_cast<ptrdiff_t>(row) * b.pitch, b.width);
                }
                it = kept.emplace(info[i].codepoint, std::move(g)).first;
            }
            placed[i].bitmap = it->second.bits;
        }
        benchmark::DoNotOptimize(placed.data());
        hb_buffer_destroy(buffer);
    };
    layOut();
    for (auto _ : state) {
        if (bCold) {
            kept.clear();
        }
        layOut();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    hb_font_destroy(font);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}
BENCHMARK(BM_FreeTypeHarfBuzzLayout)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("cold")
    ->Unit(benchmark::kMillisecond);

}  // namespace
