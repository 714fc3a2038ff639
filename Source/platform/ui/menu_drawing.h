// Drawn menus: where the backend has no menus of its own, the window service
// lays out and paints the menu bar strip and the popup menus itself, with the
// engine's font from the font service, and follows the mouse and the
// keyboard through them (MenuTracker). Pixels are 32-bit B, G, R, x words,
// rows top-down; coordinates are screen coordinates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gfx/font_service.h"
#include "platform/ui/window_menu.h"

namespace Platform {

// The strip's height (the frame counts with it) and a popup row's height.
constexpr int32_t kMenuBarHeight = 19;
constexpr int32_t kMenuRowHeight = 19;
constexpr int32_t kMenuSeparatorHeight = 9;

// Colours of the drawn menus (0xRRGGBB).
constexpr uint32_t kMenuFace = 0xF0F0F0;
constexpr uint32_t kMenuText = 0x000000;
constexpr uint32_t kMenuGreyText = 0x6D6D6D;
constexpr uint32_t kMenuHotFace = 0x3399FF;
constexpr uint32_t kMenuHotText = 0xFFFFFF;
constexpr uint32_t kMenuEdge = 0x808080;

// The text of an item as drawn: a single '&' marks the mnemonic and is not
// drawn ("&&" draws one '&'); the text after a tab is the shortcut, drawn
// at the right. *mnemonic gets the marked character (lower-cased ASCII), 0
// for none.
struct MenuLabel {
    std::u32string text, shortcut;
    char32_t mnemonic = 0;
};
MenuLabel ParseMenuLabel(const std::string& utf8);

// The font service's functions the drawn menus use. The service is built
// into the image library, above this one, so the window layer registers
// them (the engine's default face, which fontconfig matches for Japanese);
// until then each character is drawn as a box.
struct MenuFontFunctions {
    FontFace* (*open)(const FontRequest&, FontTextMetrics*) = nullptr;
    bool (*glyph)(FontFace*, uint32_t, bool, const FontGlyph**) = nullptr;
    // The family a face matched (the composition window reports it).
    std::string (*family)(const FontFace*) = nullptr;
};
void SetMenuFontFunctions(const MenuFontFunctions& functions);
// The functions registered (null ones before).
MenuFontFunctions GetMenuFontFunctions();

// Width of a text in the menu font; the font's glyphs for a code point the
// first face lacks come from a face for Japanese.
int32_t MenuTextWidth(const std::u32string& text);

// The bar of `width` pixels with the items of `menu`, item `hot` (-1 none)
// highlighted.
MenuImage DrawMenuBar(const std::vector<MenuItemInfo>& items, int32_t width, int32_t hot);
// The popup's size for its items.
WindowRect MeasurePopup(const std::vector<MenuItemInfo>& items);
MenuImage DrawPopup(const std::vector<MenuItemInfo>& items, int32_t hot);

// Virtual-key codes the tracker reads.
enum : uint32_t {
    kVkReturn = 0x0D,
    kVkEscape = 0x1B,
    kVkMenu = 0x12,  // Alt
    kVkLeft = 0x25,
    kVkUp = 0x26,
    kVkRight = 0x27,
    kVkDown = 0x28,
    kVkF10 = 0x79,
};

// The state of a tracked menu: the bar (when the menu is a window's bar) and
// the open popups, innermost last. Pure state: the caller draws what
// Changed() says and shows the popups where Popups() puts them.
class MenuTracker {
public:
    struct Open {
        MenuHandle menu = nullptr;
        WindowRect rect;  // screen
        int32_t hot = -1;
    };
    // A window's bar at `bar` (screen); `screen` bounds the popups.
    MenuTracker(MenuHandle bar, const WindowRect& barRect, const WindowRect& screen);
    // A popup at a point (no bar).
    MenuTracker(MenuHandle popup, int32_t x, int32_t y, const WindowRect& screen);

    // Starts from the keyboard: the first bar item is highlighted.
    void StartFromKeyboard();
    void Feed(const MenuInput& input);

    bool Done() const { return m_done; }
    // The chosen command number, 0 for none.
    uint32_t Chosen() const { return m_chosen; }
    int32_t BarHot() const { return m_barHot; }
    const std::vector<Open>& Popups() const { return m_open; }
    bool HasBar() const { return m_bar != nullptr; }
    const WindowRect& BarRect() const { return m_barRect; }
    // Set by every input that changed what is shown.
    bool TakeChanged() {
        bool changed = m_changed;
        m_changed = false;
        return changed;
    }

private:
    std::vector<WindowRect> BarItemRects() const;
    std::vector<WindowRect> PopupItemRects(const Open& open) const;
    void OpenBarItem(int32_t index, bool selectFirst);
    void OpenSubmenu(size_t level, int32_t index, bool selectFirst);
    void CloseFrom(size_t level);
    void MoveHot(Open& open, int32_t step);
    void MoveBar(int32_t step);
    void Activate(size_t level, int32_t index, bool fromKeyboard);
    void ChooseBarCommand(int32_t index);
    // The popup level and row under a point; false when none.
    bool HitPopup(int32_t x, int32_t y, size_t* level, int32_t* row) const;
    int32_t HitBar(int32_t x, int32_t y) const;
    void Finish(uint32_t chosen);

    MenuHandle m_bar = nullptr;
    WindowRect m_barRect, m_screen;
    int32_t m_barHot = -1;
    std::vector<Open> m_open;
    bool m_done = false, m_changed = true, m_pressedOnOpen = false;
    uint32_t m_chosen = 0;
};

}  // namespace Platform
