// Feeds arbitrary bytes to the bitmap font loader: a loaded file's faces
// serve glyphs at their own sizes and scaled to others, with a small page
// cache; every glyph's bitmap fits the box its metrics give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/image/font/mgl_bitmap_font.h"
#include "s_test_memory_file.h"

using namespace MirelGL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MGLBitmapFontLoader loader;
    loader.SetCacheLimit(2);
    if (loader.Load(new s_test::MemoryFile(std::vector<uint8_t>(data, data + size))) != 0) {
        return 0;
    }
    const uint32_t codes[] = {0, 'A', 'a', 0x3042, 0xFFFF, 0x10041};
    for (int32_t nSize : {16, 7, 33, -12, 0}) {
        MGLFontStyle style;
        style.nSize = nSize;
        std::unique_ptr<MGLFontObject> font(loader.CreateInstance(&style));
        for (uint32_t code : codes) {
            MGLGlyphMetrics m{};
            if (font->GetMetrics(nullptr, 0, &m, code) != 0) {
                continue;
            }
            if (m.widthGlyph < 0 || m.heightGlyph < 0 || m.widthGlyph > kBitmapFontMaxGlyphSide ||
                m.heightGlyph > kBitmapFontMaxGlyphSide) {
                std::abort();
            }
            std::vector<uint8_t> bits(static_cast<size_t>(m.widthGlyph) * m.heightGlyph * 4 + 1);
            font->GetMetrics(bits.data(), static_cast<uint32_t>(bits.size()), &m, code);
        }
    }
    return 0;
}
