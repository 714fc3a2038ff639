/*
 * Lays out a composition string and paints it into a pixel image. DrawCompositionWindow makes two
 * passes over the code points: the first measures glyphs and assigns each to a line and column,
 * which fixes the image size, and the second fetches the glyphs again and blends them in. Fonts
 * come from a process-wide cache whose lock is held for the whole drawing. A character is looked
 * up in the requested face, then in the Japanese face, and is otherwise drawn as an empty box, so
 * text can be drawn without a font service.
 */
#include "platform/ui/composition_window.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/ui/menu_drawing.h"

namespace Platform {

namespace {

constexpr int32_t kCompositionPad = 1;    // around the text
constexpr size_t kCompositionFonts = 16;  // faces kept open per request

// A font of one request with its fallback face for Japanese.
struct CompositionFont {
    // Null when the font functions are absent or the face could not be opened; glyph lookup then
    // moves on to the next choice.
    FontFace* primary = nullptr;
    FontFace* japanese = nullptr;
    FontTextMetrics metrics{13, 3, 16, 0};
    std::string family;
};

// The mutex guards the map and also the use of the faces in it, because the drawing code holds it
// until the image is done.
struct CompositionFonts {
    std::mutex mutex;
    std::map<std::pair<std::string, int32_t>, CompositionFont> fonts;
};

CompositionFonts& TheCompositionFonts() {
    // Allocated once and not freed, so no destructor runs at process exit while another thread may
    // still be drawing.
    static auto* fonts = new CompositionFonts;
    return *fonts;
}

// The font of the request, opened once (under the fonts' lock). Past the
// bound, further requests share the default face.
CompositionFont& CompositionFontOf(CompositionFonts& all, const std::string& family, int32_t size) {
    // The key holds the size as asked, so 0 and 16 get separate entries although both open a
    // 16-pixel cell.
    auto key = std::make_pair(family, size);
    auto it = all.fonts.find(key);
    if (it != all.fonts.end()) {
        return it->second;
    }
    // The default key is exempt from the bound, which ends the recursion after one step. It can
    // therefore become a seventeenth entry.
    if (all.fonts.size() >= kCompositionFonts && !(family.empty() && size == 0)) {
        return CompositionFontOf(all, std::string(), 0);
    }
    // The entry is made before the faces are opened, so a failed open is remembered too and not
    // tried again. References to map elements stay valid when others are added.
    CompositionFont& font = all.fonts[key];
    MenuFontFunctions functions = GetMenuFontFunctions();
    int32_t cell = size != 0 ? size : kCompositionDefaultCell;
    // Glyph lookup calls the glyph function without a null check whenever a face is set, so no
    // face is opened unless that function exists.
    if (functions.open != nullptr && functions.glyph != nullptr) {
        FontRequest request;
        request.family = family;
        request.size = cell;
        FontTextMetrics metrics{};
        font.primary = functions.open(request, &metrics);
        if (font.primary != nullptr) {
            font.metrics = metrics;
            if (functions.family != nullptr) {
                font.family = functions.family(font.primary);
            }
        }
        // The same size is asked for again, but no metrics are taken: the line layout follows the
        // primary face or the computed cell below.
        request.family = "Noto Sans CJK JP";
        font.japanese = functions.open(request, nullptr);
    }
    if (font.primary == nullptr) {
        // No font service: boxes in a cell of the asked height.
        int32_t h = std::max(4, cell < 0 ? -cell * 5 / 4 : cell);
        // A negative size is scaled by 5/4: -12 gives h = 15 with an ascent of 12, while 16 gives
        // an ascent of 13 and 3 below the baseline.
        font.metrics = FontTextMetrics{h - h / 5, h / 5, h, 0};
    }
    return font;
}

// Fills the caller's glyph with a hollow rectangle standing on the baseline. An ascent of 13 gives
// a box 7 wide and 11 high with an advance of 9, leaving one blank column on both sides.
const FontGlyph* CompositionBox(const CompositionFont& font, FontGlyph& box) {
    int32_t h = std::max(4, font.metrics.ascent - 2);
    box.advance = h * 2 / 3 + 2;
    box.originX = 1;
    box.originY = h;
    box.width = static_cast<uint32_t>(h * 2 / 3);
    box.height = static_cast<uint32_t>(h);
    box.levels.assign(static_cast<size_t>(box.width) * box.height, 0);
    for (uint32_t y = 0; y < box.height; ++y) {
        for (uint32_t x = 0; x < box.width; ++x) {
            bool edge = x == 0 || y == 0 || x + 1 == box.width || y + 1 == box.height;
            box.levels[y * box.width + x] = edge ? 64 : 0;
        }
    }
    return &box;
}

// The result may point into the caller's box, which a later call can overwrite, so use it before
// asking for another glyph.
const FontGlyph* CompositionGlyph(const CompositionFont& font, char32_t c, FontGlyph& box) {
    MenuFontFunctions functions = GetMenuFontFunctions();
    const FontGlyph* glyph = nullptr;
    if (font.primary != nullptr && functions.glyph(font.primary, c, false, &glyph)) {
        return glyph;
    }
    if (font.japanese != nullptr && functions.glyph(font.japanese, c, false, &glyph)) {
        return glyph;
    }
    // A space that no face has yields null instead of a box; the caller then advances by half a
    // cell and paints nothing.
    return c == U' ' ? nullptr : CompositionBox(font, box);
}

// Joins surrogate pairs into one code point: D83D DE00 becomes 1F600. An unpaired half is passed
// on unchanged as a character of its own.
std::u32string CompositionCodePoints(const std::u16string& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

// Mixes the three colour bytes separately with a level from 0 (back) to 64 (fore); black on white
// at 32 gives 127. A level above 64 would wrap the unsigned subtraction, so the caller caps it.
uint32_t CompositionBlend(uint32_t back, uint32_t fore, uint32_t level) {
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t b = (back >> shift) & 0xFF, f = (fore >> shift) & 0xFF;
        out |= ((b * (64 - level) + f * level) / 64) << shift;
    }
    return out;
}

}  // namespace

CompositionImage DrawCompositionWindow(const std::u16string& text, const ImeCompositionForm& form) {
    CompositionImage image;
    image.text = text;
    if (text.empty()) {
        return image;
    }
    CompositionFonts& all = TheCompositionFonts();
    std::lock_guard<std::mutex> lock(all.mutex);
    const CompositionFont& font = CompositionFontOf(all, form.fontFace, form.fontHeight);
    image.fontFamily = font.family;
    const int32_t cell = std::max(1, font.metrics.height);
    const int32_t lineHeight = cell + 2;  // the dotted line and a gap under the cell
    image.cellHeight = cell;
    // Lines: one at a point; wrapped at the area's width in an area.
    std::u32string points = CompositionCodePoints(text);
    FontGlyph box;
    struct Placed {
        char32_t c;
        int32_t x, line, advance;
    };
    std::vector<Placed> placed;
    // An area no wider than its padding has no room for text, so it is laid out as a single
    // unwrapped line, though still placed at the area's corner.
    const bool area = form.style == kCfsRect && form.rect.width > 2 * kCompositionPad;
    const int32_t limit = area ? form.rect.width - 2 * kCompositionPad : INT32_MAX;
    int32_t x = 0, line = 0, widest = 0;
    for (char32_t c : points) {
        const FontGlyph* glyph = CompositionGlyph(font, c, box);
        int32_t advance = glyph != nullptr ? glyph->advance : cell / 2;
        // The x > 0 test keeps a glyph wider than the area on its own line instead of leaving an
        // empty line before it. With a limit of 40 and advances of 16, the third glyph would end
        // at 48 and wraps.
        if (x > 0 && x + advance > limit) {
            ++line;
            x = 0;
        }
        placed.push_back(Placed{c, x, line, advance});
        x += advance;
        widest = std::max(widest, x);
    }
    image.lines = line + 1;
    image.rect.x = form.style == kCfsPoint || form.style == kCfsRect ? form.rect.x : 0;
    image.rect.y = form.style == kCfsPoint || form.style == kCfsRect ? form.rect.y : 0;
    image.rect.width = area ? form.rect.width : widest + 2 * kCompositionPad;
    image.rect.height = image.lines * lineHeight + 2 * kCompositionPad;
    const int32_t w = image.rect.width, h = image.rect.height;
    image.pixels.assign(static_cast<size_t>(w) * h, 0xFF000000u | kCompositionFace);
    std::vector<int32_t> lineEnds(static_cast<size_t>(image.lines), 0);
    for (const Placed& p : placed) {
        const FontGlyph* glyph = CompositionGlyph(font, p.c, box);
        const int32_t left = kCompositionPad + p.x;
        const int32_t top = kCompositionPad + p.line * lineHeight;
        // Set before the null check so that spaces are underlined as well.
        lineEnds[static_cast<size_t>(p.line)] = left + p.advance;
        if (glyph == nullptr) {
            continue;
        }
        const int32_t baseline = top + font.metrics.ascent;
        for (uint32_t gy = 0; gy < glyph->height; ++gy) {
            int32_t py = baseline - glyph->originY + static_cast<int32_t>(gy);
            // Rows outside the cell are cut off, so a tall glyph cannot run into the dotted line
            // or a neighbouring line.
            if (py < top || py >= top + cell || py >= h) {
                continue;
            }
            for (uint32_t gx = 0; gx < glyph->width; ++gx) {
                int32_t px = left + glyph->originX + static_cast<int32_t>(gx);
                uint8_t level = glyph->levels[gy * glyph->width + gx];
                if (px < 0 || px >= w || level == 0) {
                    continue;
                }
                uint32_t& pixel = image.pixels[static_cast<size_t>(py) * w + px];
                pixel = CompositionBlend(pixel, kCompositionText, std::min<uint32_t>(level, 64));
            }
        }
    }
    // The dotted line under each line's text.
    for (int32_t l = 0; l < image.lines; ++l) {
        // With a 16-pixel cell the first line's text fills rows 1 to 16, row 17 stays blank and
        // the dots go in row 18.
        int32_t y = kCompositionPad + l * lineHeight + cell + 1;
        for (int32_t px = kCompositionPad; px < lineEnds[static_cast<size_t>(l)] && px < w;
             px += 2) {
            image.pixels[static_cast<size_t>(y) * w + px] = 0xFF000000u | kCompositionText;
        }
    }
    return image;
}

}  // namespace Platform
