// A message sprite laying out 5,000 characters of marked-up Japanese text
// (font size and colour changes, line breaks, links) into a 640-pixel box at
// 24 pixels with Noto Sans CJK JP, shown at once: markup parsing, the
// letterer's line breaking, one decorated 32-bit image per inked character
// and one merged image per link state. Beside it Pango (through its FreeType
// back end, the same face) lays the equivalent Pango markup out at the same
// width and renders it into an 8-bit bitmap, so that both sides turn every
// glyph into pixels. One thread on both sides; both allocate through the C
// heap. The font caches are warm on both sides.
#include <benchmark/benchmark.h>
#include <pango/pangoft2.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_message.h"
#include "common/image/font/mgl_font.h"

namespace {

using namespace MirelGL;

constexpr int32_t kMessageBenchWidth = 640;
constexpr int32_t kMessageBenchSize = 24;
constexpr size_t kMessageBenchCharacters = 5000;

// One paragraph of marked-up text, in the message vocabulary and in Pango's;
// repeated until the plain text holds 5,000 characters.
struct MessageBenchPiece {
    const char* message;
    const char* pango;
    size_t nCharacters;
};

const MessageBenchPiece kMessageBenchPieces[] = {
    {"吾輩は猫である。名前はまだ無い。", "吾輩は猫である。名前はまだ無い。", 16},
    {"<font size=\"+8\" body_argb=\"ffff8040\">どこで生れたか</font>とんと見当がつかぬ。",
     "<span size=\"24576\" foreground=\"#ff8040\">どこで生れたか</span>とんと見当がつかぬ。", 16},
    {"<br/>", "\n", 0},
    {"何でも薄暗い<a "
     "href=\"https://example.org/\">じめじめした所</"
     "a>でニャーニャー泣いていた事だけは記憶している。",
     "何でも薄暗い<u><span "
     "foreground=\"#0000ff\">じめじめした所</span></"
     "u>でニャーニャー泣いていた事だけは記憶している。",
     37},
};

std::string MessageBenchText(bool bPango) {
    std::string text;
    size_t n = 0;
    while (n < kMessageBenchCharacters) {
        for (const MessageBenchPiece& piece : kMessageBenchPieces) {
            text += bPango ? piece.pango : piece.message;
            n += piece.nCharacters;
        }
    }
    return text;
}

void BM_MessageSpriteLayout(benchmark::State& state) {
    const SSystem::SString markup(MessageBenchText(false).c_str());
    MGLTextStyle style;
    style.font.strFace = u"Noto Sans CJK JP";
    style.font.nSize = kMessageBenchSize;
    style.context.rectWritable = MGLBoundRect{0, 0, kMessageBenchWidth - 1, 0x3FFFFFFF};
    MGLSpriteMessage message;
    message.SetTextStyle(&style);
    uint32_t nFragments = 0;
    for (auto _ : state) {
        message.SetText(markup);
        nFragments = message.GetMessageCharacterCount();
        benchmark::DoNotOptimize(nFragments);
    }
    state.counters["fragments"] = nFragments;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessageBenchCharacters);
}
BENCHMARK(BM_MessageSpriteLayout)->Unit(benchmark::kMillisecond);

void BM_PangoLayout(benchmark::State& state) {
    const std::string markup = MessageBenchText(true);
    PangoFontMap* pMap = pango_ft2_font_map_new();
    pango_ft2_font_map_set_resolution(PANGO_FT2_FONT_MAP(pMap), 72, 72);
    PangoContext* pContext = pango_font_map_create_context(pMap);
    PangoFontDescription* pDescription = pango_font_description_from_string("Noto Sans CJK JP");
    pango_font_description_set_absolute_size(pDescription, kMessageBenchSize * PANGO_SCALE);
    int nHeight = 0;
    for (auto _ : state) {
        PangoLayout* pLayout = pango_layout_new(pContext);
        pango_layout_set_font_description(pLayout, pDescription);
        pango_layout_set_width(pLayout, kMessageBenchWidth * PANGO_SCALE);
        pango_layout_set_wrap(pLayout, PANGO_WRAP_CHAR);
        pango_layout_set_markup(pLayout, markup.data(), static_cast<int>(markup.size()));
        int nWidth = 0;
        pango_layout_get_pixel_size(pLayout, &nWidth, &nHeight);
        FT_Bitmap bitmap;
        std::memset(&bitmap, 0, sizeof(bitmap));
        bitmap.width = static_cast<unsigned>(kMessageBenchWidth);
        bitmap.rows = static_cast<unsigned>(nHeight);
        bitmap.pitch = kMessageBenchWidth;
        bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
        bitmap.num_grays = 256;
        std::vector<uint8_t> pixels(static_cast<size_t>(kMessageBenchWidth) * nHeight);
        bitmap.buffer = pixels.data();
        pango_ft2_render_layout(&bitmap, pLayout, 0, 0);
        benchmark::DoNotOptimize(pixels.data());
        g_object_unref(pLayout);
    }
    state.counters["height"] = nHeight;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessageBenchCharacters);
    pango_font_description_free(pDescription);
    g_object_unref(pContext);
    g_object_unref(pMap);
}
BENCHMARK(BM_PangoLayout)->Unit(benchmark::kMillisecond);

}  // namespace
