/*
 * Lays out and paints menu bars and popups into pixel images, and turns mouse and keyboard input
 * into a chosen item id. Measuring, drawing and hit testing share the same label parsing, font and
 * row layout, so a rectangle tested against the pointer matches the one painted. The font is one
 * shared object behind a mutex, opened on first use after its functions are set. The tracker keeps
 * a stack of open popups, outermost first, and Feed moves it from state to state until Finish
 * records the result. Menu items are fetched again at each step instead of being kept in the
 * tracker.
 */
#include "platform/ui/menu_drawing.h"

#include <algorithm>
#include <mutex>

namespace Platform {

namespace {

constexpr int32_t kMenuBarPad = 7;        // left and right of a bar item's text
constexpr int32_t kMenuCheckColumn = 20;  // left of a popup row's text
constexpr int32_t kMenuArrowColumn = 18;  // right of a popup row's text
constexpr int32_t kMenuShortcutGap = 24;  // between a text and its shortcut
constexpr int32_t kMenuPopupBorder = 2;
constexpr int32_t kMenuFontCell = 15;

// Reads the lead byte for the sequence length, then folds in six bits from each following byte. C3
// A9 gives 3 from the lead, then (3 << 6) | 0x29 = U+00E9.
std::u32string MenuDecodeUtf8(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length test must come before the inner loop, which would otherwise read past the end
        // of a string cut off inside a sequence.
        if (n == 0 || i + n > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        bool valid = true;
        for (size_t k = 1; k < n; ++k) {
            auto t = static_cast<unsigned char>(s[i + k]);
            valid = valid && (t & 0xC0) == 0x80;
            cp = (cp << 6) | (t & 0x3F);
        }
        out.push_back(valid ? cp : 0xFFFD);
        // After a bad sequence only its first byte is skipped, so the text after it survives: C3
        // 41 becomes U+FFFD and then 'A'.
        i += valid ? n : 1;
    }
    return out;
}

// The inverse of the decoder, used to hand the text back once the '&' marks are gone. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
std::string MenuEncodeUtf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The menu font: the default face, and a face for Japanese for the code
// points the default face lacks, opened when the font functions are first
// there. Glyph lookups hold the lock.
struct MenuFont {
    // Not recursive: a function that holds it must not call TheMenuFont, MenuTextWidth or
    // MeasurePopup, which take it themselves.
    std::mutex mutex;
    MenuFontFunctions functions;
    FontFace* primary = nullptr;
    FontFace* japanese = nullptr;
    // Stand in until the default face opens, so text can be measured and placed without any face.
    FontTextMetrics metrics{12, 3, 15, 0};
    bool opened = false;
};

// Allocated once and never deleted, so the font stays usable while other static objects are being
// destroyed at exit.
MenuFont& MenuFontState() {
    static auto* font = new MenuFont;
    return *font;
}

// Opens the faces on the first call that finds both functions set. The lock is released on return,
// so callers take it again before they look up glyphs or read the metrics.
MenuFont& TheMenuFont() {
    MenuFont& font = MenuFontState();
    std::lock_guard<std::mutex> lock(font.mutex);
    if (!font.opened && font.functions.open != nullptr && font.functions.glyph != nullptr) {
        // Set before the attempt, so a face that fails to open is not tried again at every draw.
        font.opened = true;
        FontRequest request;
        request.size = kMenuFontCell;
        FontTextMetrics metrics{};
        font.primary = font.functions.open(request, &metrics);
        if (font.primary != nullptr) {
            font.metrics = metrics;
        }
        request.family = "Noto Sans CJK JP";
        // Passes no metrics: line height and baseline follow the default face even where a
        // character comes from this one.
        font.japanese = font.functions.open(request, nullptr);
    }
    return font;
}

// A character the font cannot draw: a box of the cell's size.
const FontGlyph* MenuBoxGlyph(const MenuFont& font) {
    // Built once, from the metrics at the first missing character, and shared from then on. With
    // an ascent of 12 the box is 10 high and 6 wide and advances the pen by 8.
    static const FontGlyph* box = [&] {
        auto* glyph = new FontGlyph;
        int32_t h = std::max(4, font.metrics.ascent - 2);
        glyph->advance = h * 2 / 3 + 2;
        glyph->originX = 1;
        // An origin as high as the box puts its last row directly above the baseline.
        glyph->originY = h;
        glyph->width = static_cast<uint32_t>(h * 2 / 3);
        glyph->height = static_cast<uint32_t>(h);
        glyph->levels.assign(glyph->width * glyph->height, 0);
        for (uint32_t y = 0; y < glyph->height; ++y) {
            for (uint32_t x = 0; x < glyph->width; ++x) {
                bool edge = x == 0 || y == 0 || x + 1 == glyph->width || y + 1 == glyph->height;
                // 64 is full coverage on the scale MenuBlend uses.
                glyph->levels[y * glyph->width + x] = edge ? 64 : 0;
            }
        }
        return glyph;
    }();
    return box;
}

// Tries the default face, then the Japanese one, then the box. Null comes back only for a space
// that neither face has; callers then advance by half the font height. The caller must hold the
// font lock.
const FontGlyph* MenuGlyph(MenuFont& font, char32_t c) {
    const FontGlyph* glyph = nullptr;
    if (font.primary != nullptr && font.functions.glyph(font.primary, c, false, &glyph)) {
        return glyph;
    }
    if (font.japanese != nullptr && font.functions.glyph(font.japanese, c, false, &glyph)) {
        return glyph;
    }
    return c == U' ' ? nullptr : MenuBoxGlyph(font);
}

// Must advance exactly as MenuDrawText does, or hit rectangles and right-aligned shortcuts would
// drift from the painted text. The caller holds the font lock.
int32_t MenuTextWidthLocked(MenuFont& font, const std::u32string& text) {
    int32_t width = 0;
    for (char32_t c : text) {
        const FontGlyph* glyph = MenuGlyph(font, c);
        width += glyph != nullptr ? glyph->advance : font.metrics.height / 2;
    }
    return width;
}

// Mixes each colour channel by level/64 and makes the result opaque. Level 0 keeps the background
// and 64 gives the pure text colour; level 32 of 255 over 0 gives 127.
uint32_t MenuBlend(uint32_t back, uint32_t fore, uint32_t level) {
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t b = (back >> shift) & 0xFF, f = (fore >> shift) & 0xFF;
        out |= ((b * (64 - level) + f * level) / 64) << shift;
    }
    return out;
}

// Clips the rectangle to the image first, so callers may pass one that lies partly or wholly
// outside. An empty intersection paints nothing.
void MenuFill(MenuImage& image, const WindowRect& r, uint32_t colour) {
    int32_t x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    int32_t x1 = std::min(image.width, r.x + r.width), y1 = std::min(image.height, r.y + r.height);
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
            image.pixels[static_cast<size_t>(y) * image.width + x] = 0xFF000000u | colour;
        }
    }
}

// Draws the text with its baseline at y; returns the pen's end.
int32_t MenuDrawText(MenuFont& font, MenuImage& image, const std::u32string& text, int32_t x,
                     int32_t baseline, uint32_t colour) {
    for (char32_t c : text) {
        const FontGlyph* glyph = MenuGlyph(font, c);
        if (glyph == nullptr) {
            x += font.metrics.height / 2;
            continue;
        }
        for (uint32_t gy = 0; gy < glyph->height; ++gy) {
            int32_t py = baseline - glyph->originY + static_cast<int32_t>(gy);
            // Clipping is done per pixel and the pen still advances, so text cut off at an edge
            // returns the same end position as text that fits.
            if (py < 0 || py >= image.height) {
                continue;
            }
            for (uint32_t gx = 0; gx < glyph->width; ++gx) {
                int32_t px = x + glyph->originX + static_cast<int32_t>(gx);
                uint8_t level = glyph->levels[gy * glyph->width + gx];
                if (px < 0 || px >= image.width || level == 0) {
                    continue;
                }
                uint32_t& pixel = image.pixels[static_cast<size_t>(py) * image.width + px];
                // The level is capped because 64 - level is unsigned in MenuBlend and would wrap
                // for a larger value.
                pixel = MenuBlend(pixel, colour, std::min<uint32_t>(level, 64));
            }
        }
        x += glyph->advance;
    }
    return x;
}

// Centres the font's line in the given height, then goes down by the ascent. A 15 high font with
// ascent 12 in a 21 high row at 0 has its baseline at 3 + 12 = 15.
int32_t MenuBaseline(const MenuFont& font, int32_t top, int32_t height) {
    return top + (height - font.metrics.height) / 2 + font.metrics.ascent;
}

struct MenuPopupRow {
    int32_t y, height;
};

// Stacks the rows below the top border, with y relative to the popup's top edge. There is one row
// per item, separators included, so rows and items share an index; measuring, drawing and hit
// testing all rely on that.
std::vector<MenuPopupRow> MenuPopupRows(const std::vector<MenuItemInfo>& items) {
    std::vector<MenuPopupRow> rows;
    int32_t y = kMenuPopupBorder;
    for (const MenuItemInfo& item : items) {
        int32_t h = item.separator ? kMenuSeparatorHeight : kMenuRowHeight;
        rows.push_back(MenuPopupRow{y, h});
        y += h;
    }
    return rows;
}

}  // namespace

void SetMenuFontFunctions(const MenuFontFunctions& functions) {
    MenuFont& font = MenuFontState();
    std::lock_guard<std::mutex> lock(font.mutex);
    // The first set with an open function stays; later calls are ignored, so faces already opened
    // keep the functions they came from.
    if (font.functions.open == nullptr) {
        font.functions = functions;
    }
}

MenuFontFunctions GetMenuFontFunctions() {
    MenuFont& font = MenuFontState();
    std::lock_guard<std::mutex> lock(font.mutex);
    return font.functions;
}

// Splits at the first tab into text and shortcut and takes the '&' marks out of the text. "&Save
// &&As\tF2" gives the text "Save &As", the mnemonic 's' and the shortcut "F2".
MenuLabel ParseMenuLabel(const std::string& utf8) {
    MenuLabel label;
    std::u32string all = MenuDecodeUtf8(utf8);
    bool inShortcut = false;
    for (size_t i = 0; i < all.size(); ++i) {
        char32_t c = all[i];
        if (c == U'\t' && !inShortcut) {
            inShortcut = true;
            continue;
        }
        // In the shortcut part '&' and further tabs are ordinary characters and are kept.
        std::u32string& out = inShortcut ? label.shortcut : label.text;
        if (c == U'&' && !inShortcut) {
            if (i + 1 < all.size() && all[i + 1] == U'&') {
                out.push_back(U'&');
                ++i;
            } else if (i + 1 < all.size() && label.mnemonic == 0) {
                char32_t m = all[i + 1];
                // Folded to lower case for ASCII letters only, to match the folding of typed
                // characters in MenuTracker::Feed.
                label.mnemonic = m >= U'A' && m <= U'Z' ? m - U'A' + U'a' : m;
            }
            continue;
        }
        out.push_back(c);
    }
    return label;
}

int32_t MenuTextWidth(const std::u32string& text) {
    MenuFont& font = TheMenuFont();
    std::lock_guard<std::mutex> lock(font.mutex);
    return MenuTextWidthLocked(font, text);
}

// Lays the items out from left to right and records one drawn item per menu item, so indexes
// match. A hot of -1 highlights nothing. The width clips the painting but does not change the item
// rectangles, which BarItemRects depends on.
MenuImage DrawMenuBar(const std::vector<MenuItemInfo>& items, int32_t width, int32_t hot) {
    MenuFont& font = TheMenuFont();
    std::lock_guard<std::mutex> lock(font.mutex);
    MenuImage image;
    image.width = std::max(1, width);
    image.height = kMenuBarHeight;
    image.pixels.assign(static_cast<size_t>(image.width) * image.height, 0xFF000000u | kMenuFace);
    int32_t x = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItemInfo& item = items[i];
        MenuDrawnItem drawn;
        drawn.separator = item.separator;
        drawn.disabled = item.disabled;
        drawn.checked = item.checked;
        drawn.submenu = item.submenu != nullptr;
        drawn.hot = static_cast<int32_t>(i) == hot;
        if (item.separator) {
            // A separator takes no width in the bar but still gets an entry, to keep the indexes
            // in step.
            drawn.rect = WindowRect{x, 0, 0, kMenuBarHeight};
            image.items.push_back(drawn);
            continue;
        }
        MenuLabel label = ParseMenuLabel(item.text);
        int32_t w = MenuTextWidthLocked(font, label.text) + 2 * kMenuBarPad;
        drawn.rect = WindowRect{x, 0, w, kMenuBarHeight};
        drawn.text = MenuEncodeUtf8(label.text);
        // The highlight goes down before the text, because glyph edges are blended with the pixels
        // already there.
        if (drawn.hot) {
            MenuFill(image, drawn.rect, kMenuHotFace);
        }
        uint32_t colour = item.disabled ? kMenuGreyText : drawn.hot ? kMenuHotText : kMenuText;
        MenuDrawText(font, image, label.text, x + kMenuBarPad,
                     MenuBaseline(font, 0, kMenuBarHeight), colour);
        image.items.push_back(drawn);
        x += w;
    }
    // Painted last, so the light bottom line also runs across a highlighted item.
    MenuFill(image, WindowRect{0, kMenuBarHeight - 1, image.width, 1}, 0xFFFFFF);
    return image;
}

// The widest text and the widest shortcut are taken separately, so shortcuts line up in a column
// of their own. Text 50 and shortcut 40 give 20 + 50 + 24 + 40 + 18 + 4 = 156. An empty menu still
// gets a small visible box.
WindowRect MeasurePopup(const std::vector<MenuItemInfo>& items) {
    MenuFont& font = TheMenuFont();
    std::lock_guard<std::mutex> lock(font.mutex);
    int32_t text = 0, shortcut = 0;
    for (const MenuItemInfo& item : items) {
        if (!item.separator) {
            MenuLabel label = ParseMenuLabel(item.text);
            text = std::max(text, MenuTextWidthLocked(font, label.text));
            shortcut = std::max(shortcut, MenuTextWidthLocked(font, label.shortcut));
        }
    }
    int32_t width = kMenuCheckColumn + text + (shortcut > 0 ? kMenuShortcutGap + shortcut : 0) +
                    kMenuArrowColumn + 2 * kMenuPopupBorder;
    int32_t height = 2 * kMenuPopupBorder;
    for (const MenuPopupRow& row : MenuPopupRows(items)) {
        height += row.height;
    }
    return WindowRect{0, 0, std::max(width, 60), std::max(height, 2 * kMenuPopupBorder + 4)};
}

MenuImage DrawPopup(const std::vector<MenuItemInfo>& items, int32_t hot) {
    // Must come before the lock below: MeasurePopup takes the same mutex, and locking it twice on
    // one thread would hang.
    WindowRect size = MeasurePopup(items);
    MenuFont& font = TheMenuFont();
    std::lock_guard<std::mutex> lock(font.mutex);
    MenuImage image;
    image.width = size.width;
    image.height = size.height;
    image.pixels.assign(static_cast<size_t>(image.width) * image.height, 0xFF000000u | kMenuFace);
    // A raised edge: light top and left, dark bottom and right.
    MenuFill(image, WindowRect{0, 0, image.width, 1}, 0xFFFFFF);
    // The order of these fills settles the corners: each later line overwrites the end of an
    // earlier one where they cross.
    MenuFill(image, WindowRect{0, 0, 1, image.height}, 0xFFFFFF);
    MenuFill(image, WindowRect{0, image.height - 1, image.width, 1}, 0x404040);
    MenuFill(image, WindowRect{image.width - 1, 0, 1, image.height}, 0x404040);
    MenuFill(image, WindowRect{1, image.height - 2, image.width - 2, 1}, kMenuEdge);
    MenuFill(image, WindowRect{image.width - 2, 1, 1, image.height - 2}, kMenuEdge);
    std::vector<MenuPopupRow> rows = MenuPopupRows(items);
    int32_t inner = image.width - 2 * kMenuPopupBorder;
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItemInfo& item = items[i];
        MenuDrawnItem drawn;
        drawn.rect = WindowRect{kMenuPopupBorder, rows[i].y, inner, rows[i].height};
        drawn.separator = item.separator;
        drawn.disabled = item.disabled;
        drawn.checked = item.checked;
        drawn.submenu = item.submenu != nullptr;
        // A separator is never drawn hot, even when the pointer rests on it and the tracker
        // reports its row.
        drawn.hot = static_cast<int32_t>(i) == hot && !item.separator;
        if (item.separator) {
            // Two lines, dark above light, make an engraved groove across the middle of the row.
            int32_t mid = rows[i].y + rows[i].height / 2;
            MenuFill(image, WindowRect{kMenuPopupBorder + 1, mid - 1, inner - 2, 1}, kMenuEdge);
            MenuFill(image, WindowRect{kMenuPopupBorder + 1, mid, inner - 2, 1}, 0xFFFFFF);
            image.items.push_back(drawn);
            continue;
        }
        MenuLabel label = ParseMenuLabel(item.text);
        drawn.text = MenuEncodeUtf8(label.text);
        if (drawn.hot) {
            MenuFill(image, drawn.rect, kMenuHotFace);
        }
        uint32_t colour = item.disabled ? kMenuGreyText : drawn.hot ? kMenuHotText : kMenuText;
        int32_t top = rows[i].y;
        int32_t baseline = MenuBaseline(font, top, rows[i].height);
        if (item.checked) {
            // A tick, or a dot for a radio item.
            int32_t cx = kMenuPopupBorder + 8, cy = top + rows[i].height / 2;
            if (item.radio) {
                // Three overlapping bars, 5x5, 7x3 and 3x7, add up to a 7 pixel dot with its
                // corners cut off.
                MenuFill(image, WindowRect{cx - 2, cy - 2, 5, 5}, colour);
                MenuFill(image, WindowRect{cx - 3, cy - 1, 7, 3}, colour);
                MenuFill(image, WindowRect{cx - 1, cy - 3, 3, 7}, colour);
            } else {
                // The short stroke goes down over three columns; the next loop carries on from its
                // end and climbs over five.
                for (int32_t k = 0; k < 3; ++k) {
                    MenuFill(image, WindowRect{cx - 3 + k, cy - 1 + k, 1, 3}, colour);
                }
                for (int32_t k = 0; k < 5; ++k) {
                    MenuFill(image, WindowRect{cx + k, cy + 1 - k, 1, 3}, colour);
                }
            }
        }
        MenuDrawText(font, image, label.text, kMenuPopupBorder + kMenuCheckColumn, baseline,
                     colour);
        if (!label.shortcut.empty()) {
            // Right-aligned: the shortcut ends where the arrow column begins, whatever its own
            // width.
            int32_t w = MenuTextWidthLocked(font, label.shortcut);
            MenuDrawText(font, image, label.shortcut,
                         image.width - kMenuPopupBorder - kMenuArrowColumn - w, baseline, colour);
        }
        if (item.submenu != nullptr) {
            // A right-pointing triangle.
            int32_t ax = image.width - kMenuPopupBorder - 12, ay = top + rows[i].height / 2;
            // Four columns of height 7, 5, 3 and 1, each starting one pixel lower, form the
            // triangle.
            for (int32_t k = 0; k < 4; ++k) {
                MenuFill(image, WindowRect{ax + k, ay - 3 + k, 1, 7 - 2 * k}, colour);
            }
        }
        image.items.push_back(drawn);
    }
    return image;
}

// ---- tracking ---------------------------------------------------------------

MenuTracker::MenuTracker(MenuHandle bar, const WindowRect& barRect, const WindowRect& screen)
    : m_bar(bar), m_barRect(barRect), m_screen(screen) {}

// Opens the popup with its corner at the given point. Where it would cross the right or bottom
// edge of the screen, it flips to the other side of the point, but not past the screen's left or
// top. At x 780 on an 800 wide screen, a popup 100 wide starts at 680.
MenuTracker::MenuTracker(MenuHandle popup, int32_t x, int32_t y, const WindowRect& screen)
    : m_screen(screen) {
    Open open;
    open.menu = popup;
    WindowRect size = MeasurePopup(GetNativeMenuItems(popup));
    open.rect = WindowRect{x, y, size.width, size.height};
    if (open.rect.x + open.rect.width > m_screen.x + m_screen.width) {
        open.rect.x = std::max(m_screen.x, x - open.rect.width);
    }
    if (open.rect.y + open.rect.height > m_screen.y + m_screen.height) {
        open.rect.y = std::max(m_screen.y, y - open.rect.height);
    }
    m_open.push_back(open);
}

// Gets the rectangles by drawing the bar one pixel wide: they depend on the texts alone, and the
// small image costs little. They are then moved to the bar's position on the screen.
std::vector<WindowRect> MenuTracker::BarItemRects() const {
    std::vector<WindowRect> rects;
    if (m_bar == nullptr) {
        return rects;
    }
    for (const MenuDrawnItem& item : DrawMenuBar(GetNativeMenuItems(m_bar), 1, -1).items) {
        WindowRect r = item.rect;
        rects.push_back(WindowRect{r.x + m_barRect.x, r.y + m_barRect.y, r.width, r.height});
    }
    return rects;
}

// Turns the popup's own row positions into screen coordinates, the same ones the pointer input is
// compared with.
std::vector<WindowRect> MenuTracker::PopupItemRects(const Open& open) const {
    std::vector<WindowRect> rects;
    int32_t inner = open.rect.width - 2 * kMenuPopupBorder;
    for (const MenuPopupRow& row : MenuPopupRows(GetNativeMenuItems(open.menu))) {
        rects.push_back(
            WindowRect{open.rect.x + kMenuPopupBorder, open.rect.y + row.y, inner, row.height});
    }
    return rects;
}

// Highlights the first bar item without opening its popup; Down, Return or a mnemonic opens it. An
// empty bar ends the tracking at once with nothing chosen.
void MenuTracker::StartFromKeyboard() {
    if (m_bar != nullptr && !GetNativeMenuItems(m_bar).empty()) {
        m_barHot = 0;
        m_changed = true;
    } else if (m_bar != nullptr) {
        Finish(0);
    }
}

// Keeps the popups below the given level and drops the rest, so CloseFrom(0) closes all of them.
// References to the dropped entries are invalid afterwards.
void MenuTracker::CloseFrom(size_t level) {
    if (m_open.size() > level) {
        m_open.resize(level);
        m_changed = true;
    }
}

// Makes the item hot even when it has no popup or is disabled, with whatever was open closed. The
// popup hangs below the item, is pushed left to stay on the screen, and goes above the item when
// there is no room below.
void MenuTracker::OpenBarItem(int32_t index, bool selectFirst) {
    CloseFrom(0);
    m_barHot = index;
    m_changed = true;
    std::vector<MenuItemInfo> items = GetNativeMenuItems(m_bar);
    std::vector<WindowRect> rects = BarItemRects();
    if (index < 0 || index >= static_cast<int32_t>(items.size()) ||
        items[index].submenu == nullptr || items[index].disabled) {
        return;
    }
    Open open;
    open.menu = items[index].submenu;
    WindowRect size = MeasurePopup(GetNativeMenuItems(open.menu));
    const WindowRect& item = rects[index];
    open.rect = WindowRect{item.x, item.y + item.height, size.width, size.height};
    if (open.rect.x + open.rect.width > m_screen.x + m_screen.width) {
        open.rect.x = std::max(m_screen.x, m_screen.x + m_screen.width - open.rect.width);
    }
    if (open.rect.y + open.rect.height > m_screen.y + m_screen.height) {
        open.rect.y = std::max(m_screen.y, item.y - open.rect.height);
    }
    m_open.push_back(open);
    // Keyboard opening selects a row so that the arrows and Return have a starting point; mouse
    // opening leaves that to the pointer.
    if (selectFirst) {
        MoveHot(m_open.back(), 1);
    }
}

// Replaces whatever is open beyond the given level with the submenu of one of its rows. The level
// must be open. An item without a usable submenu just leaves the deeper popups closed.
void MenuTracker::OpenSubmenu(size_t level, int32_t index, bool selectFirst) {
    CloseFrom(level + 1);
    std::vector<MenuItemInfo> items = GetNativeMenuItems(m_open[level].menu);
    if (index < 0 || index >= static_cast<int32_t>(items.size()) ||
        items[index].submenu == nullptr || items[index].disabled) {
        return;
    }
    Open open;
    open.menu = items[index].submenu;
    WindowRect size = MeasurePopup(GetNativeMenuItems(open.menu));
    const WindowRect& parent = m_open[level].rect;
    WindowRect row = PopupItemRects(m_open[level])[index];
    open.rect =
        WindowRect{parent.x + parent.width - 3, row.y - kMenuPopupBorder, size.width, size.height};
    if (open.rect.x + open.rect.width > m_screen.x + m_screen.width) {
        open.rect.x = std::max(m_screen.x, parent.x - open.rect.width + 3);
    }
    if (open.rect.y + open.rect.height > m_screen.y + m_screen.height) {
        open.rect.y = std::max(m_screen.y, m_screen.y + m_screen.height - open.rect.height);
    }
    // The reference to the parent's rectangle must not be used after this, since the push may move
    // the entries.
    m_open.push_back(open);
    m_changed = true;
    if (selectFirst) {
        MoveHot(m_open.back(), 1);
    }
}

void MenuTracker::MoveHot(Open& open, int32_t step) {
    std::vector<MenuItemInfo> items = GetNativeMenuItems(open.menu);
    auto n = static_cast<int32_t>(items.size());
    if (n == 0) {
        return;
    }
    int32_t at = open.hot;
    for (int32_t tries = 0; tries < n; ++tries) {
        // With nothing hot, Down starts at the first row and Up at the last. Otherwise it wraps:
        // from row 0 of 4 a step of -1 gives (-1 % 4 + 4) % 4 = 3. Disabled rows are visited, only
        // separators are passed over.
        at = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
        if (!items[at].separator) {
            open.hot = at;
            m_changed = true;
            return;
        }
    }
}

void MenuTracker::MoveBar(int32_t step) {
    std::vector<MenuItemInfo> items = GetNativeMenuItems(m_bar);
    auto n = static_cast<int32_t>(items.size());
    if (n == 0) {
        return;
    }
    int32_t at = m_barHot;
    // At most one round, so a menu of nothing but separators cannot loop for ever.
    for (int32_t tries = 0; tries < n; ++tries) {
        at = ((at < 0 ? 0 : at + step) % n + n) % n;
        if (!items[at].separator) {
            break;
        }
    }
    bool wasOpen = !m_open.empty();
    if (wasOpen) {
        // Moving along the bar with a popup open opens the neighbour's popup too; with none open,
        // only the highlight moves.
        OpenBarItem(at, true);
    } else {
        m_barHot = at;
        m_changed = true;
    }
}

// Acts on a row of an open popup: a submenu opens, a command ends the tracking with its id. A
// separator, a disabled row or index -1 does nothing and leaves the menu open.
void MenuTracker::Activate(size_t level, int32_t index, bool fromKeyboard) {
    std::vector<MenuItemInfo> items = GetNativeMenuItems(m_open[level].menu);
    if (index < 0 || index >= static_cast<int32_t>(items.size())) {
        return;
    }
    const MenuItemInfo& item = items[index];
    if (item.separator || item.disabled) {
        return;
    }
    if (item.submenu != nullptr) {
        OpenSubmenu(level, index, fromKeyboard);
        return;
    }
    Finish(item.id);
}

// Handles bar items that are commands themselves. Callers may use it right after OpenBarItem,
// because it does nothing for an item that has a submenu.
void MenuTracker::ChooseBarCommand(int32_t index) {
    std::vector<MenuItemInfo> items = GetNativeMenuItems(m_bar);
    if (index >= 0 && index < static_cast<int32_t>(items.size()) &&
        items[index].submenu == nullptr && !items[index].separator && !items[index].disabled) {
        Finish(items[index].id);
    }
}

// Ends the tracking with the chosen id, or 0 when the menu was dismissed. From here on Feed
// ignores input; m_changed lets the closed state be shown.
void MenuTracker::Finish(uint32_t chosen) {
    m_chosen = chosen;
    m_done = true;
    m_open.clear();
    m_barHot = -1;
    m_changed = true;
}

bool MenuTracker::HitPopup(int32_t x, int32_t y, size_t* level, int32_t* row) const {
    // Searches from the innermost popup outwards, because a submenu lies over its parent where
    // they overlap. The first popup that contains the point wins.
    for (size_t i = m_open.size(); i-- > 0;) {
        const WindowRect& r = m_open[i].rect;
        if (x < r.x || y < r.y || x >= r.x + r.width || y >= r.y + r.height) {
            continue;
        }
        *level = i;
        *row = -1;
        // A point on the border is still a hit, with row -1, so it does not count as outside the
        // menu.
        std::vector<WindowRect> rows = PopupItemRects(m_open[i]);
        for (size_t k = 0; k < rows.size(); ++k) {
            if (y >= rows[k].y && y < rows[k].y + rows[k].height) {
                *row = static_cast<int32_t>(k);
            }
        }
        return true;
    }
    return false;
}

int32_t MenuTracker::HitBar(int32_t x, int32_t y) const {
    if (m_bar == nullptr) {
        return -1;
    }
    std::vector<WindowRect> rects = BarItemRects();
    std::vector<MenuItemInfo> items = GetNativeMenuItems(m_bar);
    for (size_t i = 0; i < rects.size() && i < items.size(); ++i) {
        const WindowRect& r = rects[i];
        if (!items[i].separator && x >= r.x && y >= r.y && x < r.x + r.width &&
            y < r.y + r.height) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

void MenuTracker::Feed(const MenuInput& input) {
    if (m_done) {
        return;
    }
    size_t level = 0;
    int32_t row = -1;
    switch (input.kind) {
        case MenuInput::kPress: {
            // A press inside a popup does nothing by itself, so the button can be pressed, dragged
            // to another row and released there.
            if (HitPopup(input.x, input.y, &level, &row)) {
                m_pressedOnOpen = false;
                return;  // chosen at the release
            }
            int32_t bar = HitBar(input.x, input.y);
            if (bar >= 0) {
                if (bar == m_barHot && !m_open.empty()) {
                    Finish(0);  // a second click on the open item closes the menu
                    return;
                }
                OpenBarItem(bar, false);
                // Lets a drag along the bar go on from item to item even when the pressed one has
                // no popup to show.
                m_pressedOnOpen = true;
                return;
            }
            Finish(0);  // a press outside the menu ends it
            return;
        }
        case MenuInput::kMotion:
        case MenuInput::kRelease: {
            if (HitPopup(input.x, input.y, &level, &row)) {
                Open& open = m_open[level];
                if (input.kind == MenuInput::kRelease) {
                    Activate(level, row, false);
                    return;
                }
                // Acts only when the pointer changes rows, so moving within a row does not reopen
                // its submenu. On the border row is -1, which clears the highlight and closes the
                // deeper popups.
                if (row != open.hot) {
                    open.hot = row;
                    m_changed = true;
                    CloseFrom(level + 1);
                    if (row >= 0) {
                        OpenSubmenu(level, row, false);
                    }
                }
                return;
            }
            int32_t bar = HitBar(input.x, input.y);
            // Without an open popup or a press on the bar, merely passing over the items changes
            // nothing.
            if (bar >= 0 && input.kind == MenuInput::kMotion && bar != m_barHot &&
                (!m_open.empty() || m_pressedOnOpen)) {
                OpenBarItem(bar, false);
            }
            // Releasing over an item with a popup leaves the popup open, so a plain click opens a
            // menu that stays.
            if (bar >= 0 && input.kind == MenuInput::kRelease && bar == m_barHot) {
                ChooseBarCommand(bar);  // a bar item without a popup is a command
            }
            return;
        }
        case MenuInput::kChar: {
            // A mnemonic chooses in the innermost popup, or opens a bar item.
            char32_t c = input.key >= 'A' && input.key <= 'Z' ? input.key - 'A' + 'a' : input.key;
            MenuHandle menu = !m_open.empty() ? m_open.back().menu : m_bar;
            std::vector<MenuItemInfo> items = GetNativeMenuItems(menu);
            for (size_t i = 0; i < items.size(); ++i) {
                if (!items[i].separator && ParseMenuLabel(items[i].text).mnemonic == c) {
                    if (!m_open.empty()) {
                        // The highlight moves to the row first, so it shows even when the row only
                        // opens a submenu or is disabled.
                        m_open.back().hot = static_cast<int32_t>(i);
                        Activate(m_open.size() - 1, static_cast<int32_t>(i), true);
                    } else {
                        OpenBarItem(static_cast<int32_t>(i), true);
                    }
                    return;
                }
            }
            return;
        }
        case MenuInput::kStripExposed:
            m_changed = true;
            return;
        case MenuInput::kKey:
            break;
    }
    // Keys.
    bool inPopup = !m_open.empty();
    switch (input.key) {
        case kVkEscape:
            if (!inPopup) {
                Finish(0);
            } else if (m_open.size() == 1 && m_bar == nullptr) {
                Finish(0);
            } else {
                CloseFrom(m_open.size() - 1);  // back to the bar or the parent popup
            }
            return;
        case kVkMenu:
        case kVkF10:
            Finish(0);
            return;
        case kVkUp:
        case kVkDown:
            if (inPopup) {
                MoveHot(m_open.back(), input.key == kVkDown ? 1 : -1);
            } else if (m_barHot >= 0) {
                OpenBarItem(m_barHot, true);
                // For an item with a popup this does nothing; for a command, the call above only
                // highlighted it and this one chooses it.
                ChooseBarCommand(m_barHot);
            }
            return;
        case kVkLeft:
            // Left closes a submenu first. From the outermost popup it moves to the previous bar
            // item, or does nothing when there is no bar.
            if (m_open.size() > 1) {
                CloseFrom(m_open.size() - 1);
            } else if (m_bar != nullptr) {
                MoveBar(-1);
            }
            return;
        case kVkRight:
            if (inPopup) {
                Open& open = m_open.back();
                std::vector<MenuItemInfo> items = GetNativeMenuItems(open.menu);
                if (open.hot >= 0 && open.hot < static_cast<int32_t>(items.size()) &&
                    items[open.hot].submenu != nullptr && !items[open.hot].disabled) {
                    OpenSubmenu(m_open.size() - 1, open.hot, true);
                    return;
                }
            }
            // Reached when the hot row has no submenu to open: Right then leaves the popups,
            // however deep, for the next bar item.
            if (m_bar != nullptr) {
                MoveBar(1);
            }
            return;
        case kVkReturn:
            if (inPopup) {
                // With no row hot the index is -1 and Activate ignores it, so Return leaves the
                // popup open.
                Activate(m_open.size() - 1, m_open.back().hot, true);
            } else if (m_barHot >= 0) {
                OpenBarItem(m_barHot, true);
                ChooseBarCommand(m_barHot);
            }
            return;
        default:
            return;
    }
}

}  // namespace Platform
