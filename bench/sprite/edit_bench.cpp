// The edit box: typing one character into the middle of a 10,000-line
// Japanese text shown in a 640 x 480 edit box with Noto Sans CJK JP at 16
// pixels (the change bookkeeping, the layout of the visible lines, which
// lays out again only the line that changed, and painting the view), beside
// Pango laying out the same visible lines after the same change
// (pango_layout_set_text and pango_layout_get_extents per line, with the
// same face and size through PangoFT2). And FindFrom over a 1 MiB text
// (524,288 UTF-16 units) for a word at its end, beside std::search over the
// same units. One thread on both sides; both allocate through the C heap.
#include <benchmark/benchmark.h>
#include <pango/pango.h>
#include <pango/pangoft2.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_edit.h"
#include "common/image/paint/mgl_paint_context.h"

namespace {

using namespace MirelGL;

constexpr int32_t kEditBenchWidth = 640;
constexpr int32_t kEditBenchHeight = 480;
constexpr int kEditBenchLines = 10000;

const std::u16string& EditBenchText() {
    static std::u16string text;
    if (text.empty()) {
        const std::u16string lines[] = {
            u"吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。",
            u"何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。",
            u"吾輩はここで始めて人間というものを見た。",
        };
        for (int i = 0; i < kEditBenchLines; ++i) {
            text += lines[i % 3];
            if (i + 1 < kEditBenchLines) {
                text += u"\n";
            }
        }
    }
    return text;
}

std::string EditBenchUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const uint32_t c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void BM_EditTypeInMiddle(benchmark::State& state) {
    MGLSpriteEdit edit;
    edit.CreateBuffer(kEditBenchWidth, kEditBenchHeight, formatARGB, 32, bufferOnMemory, false,
                      false, 0);
    MGLEditStyle style;
    style.nEditFlags = 0x31;  // no wrapping
    style.text.font.nSize = 16;
    edit.SetEditStyle(&style, u"Noto Sans CJK JP", nullptr);
    edit.SetText(SSystem::SString(EditBenchText().c_str()));
    const int32_t at = edit.GetLineStart(kEditBenchLines / 2) + 5;
    edit.SetSelection(at, at);
    edit.ModifyUIFlags(0, MGLSprite::uiHasFocus);
    MGLImage target;
    target.CreateImage(kEditBenchWidth, kEditBenchHeight, formatARGB, 32, 0, 1, 0);
    MGLPaintContext context;
    int nTyped = 0;
    for (auto _ : state) {
        // The line goes back to its first form every 32 characters (one
        // undo step, not timed), so every iteration lays out a line of
        // the same length; the Pango side does the same.
        if (++nTyped % 32 == 0) {
            state.PauseTiming();
            edit.Undo();
            edit.SetSelection(at, at);
            state.ResumeTiming();
        }
        edit.InsertText(u"猫");
        // The view is painted over the last frame (clearing the target is
        // the window's work, not the edit box's).
        context.AttachTargetImage(&target, nullptr, nullptr);
        edit.PaintChildren(&context, 0);
        context.Finish();
        context.DetachTargetImage();
    }
    benchmark::DoNotOptimize(target.GetImageBuffer());
}
BENCHMARK(BM_EditTypeInMiddle)->Unit(benchmark::kMicrosecond);

void BM_PangoVisibleLinesAfterTyping(benchmark::State& state) {
    PangoFontMap* pMap = pango_ft2_font_map_new();
    pango_ft2_font_map_set_resolution(PANGO_FT2_FONT_MAP(pMap), 72, 72);
    PangoContext* pContext = pango_font_map_create_context(pMap);
    PangoFontDescription* pFont = pango_font_description_from_string("Noto Sans CJK JP");
    pango_font_description_set_absolute_size(pFont, 16 * PANGO_SCALE);
    pango_context_set_font_description(pContext, pFont);
    PangoLayout* pLayout = pango_layout_new(pContext);
    // The visible lines around the middle, as UTF-8; the changed line grows
    // by one character per iteration, as the edit box's does.
    const int nVisible = kEditBenchHeight / 16;
    std::vector<std::string> lines;
    const std::u16string& text = EditBenchText();
    size_t pos = 0;
    for (int i = 0; i < kEditBenchLines / 2 - 3 && pos != std::u16string::npos; ++i) {
        pos = text.find(u'\n', pos) + 1;
    }
    for (int i = 0; i < nVisible; ++i) {
        const size_t end = text.find(u'\n', pos);
        lines.push_back(EditBenchUtf8(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    const size_t iChanged = 3;
    const std::string cat = EditBenchUtf8(u"猫");
    const std::string original = lines[iChanged];
    int nTyped = 0;
    for (auto _ : state) {
        if (++nTyped % 32 == 0) {
            state.PauseTiming();
            lines[iChanged] = original;
            state.ResumeTiming();
        }
        // The same change: a character after the fifth of the line.
        lines[iChanged].insert(5 * 3, cat);
        PangoRectangle ink, logical;
        for (const std::string& line : lines) {
            pango_layout_set_text(pLayout, line.data(), static_cast<int>(line.size()));
            pango_layout_get_extents(pLayout, &ink, &logical);
            benchmark::DoNotOptimize(logical);
        }
    }
    g_object_unref(pLayout);
    pango_font_description_free(pFont);
    g_object_unref(pContext);
    g_object_unref(pMap);
}
BENCHMARK(BM_PangoVisibleLinesAfterTyping)->Unit(benchmark::kMicrosecond);

const std::u16string& FindBenchText() {
    static std::u16string text;
    if (text.empty()) {
        const std::u16string words = u"alpha beta gamma delta epsilon あいうえお ";
        while (text.size() < 524288 - 8) {
            text += words;
        }
        text.resize(524288 - 8);
        text += u" zebra!!";
    }
    return text;
}

void BM_EditFindFrom(benchmark::State& state) {
    MGLSpriteEdit edit;  // no size: the search alone, the view lays out nothing
    edit.SetText(SSystem::SString(FindBenchText().c_str()));
    for (auto _ : state) {
        const bool bFound = edit.FindFrom(0, u"zebra", 0);
        benchmark::DoNotOptimize(bFound);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 524288);
}
BENCHMARK(BM_EditFindFrom)->Unit(benchmark::kMicrosecond);

void BM_StdSearchSameUnits(benchmark::State& state) {
    const std::u16string& text = FindBenchText();
    const std::u16string needle = u"zebra";
    for (auto _ : state) {
        // The same start as FindFrom: one unit after position 0.
        auto it = std::search(text.begin() + 1, text.end(), needle.begin(), needle.end());
        benchmark::DoNotOptimize(it);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 524288);
}
BENCHMARK(BM_StdSearchSameUnits)->Unit(benchmark::kMicrosecond);

}  // namespace
