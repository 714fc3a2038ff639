// Drawn menus over texts a VM program may give its items: arbitrary UTF-8
// (invalid sequences, tabs, '&' marks), separators, greyed, checked and
// submenu items, drawn as a bar and as popups with the engine's font, then
// tracked through inputs made from the bytes. Every item is drawn once, the
// popup is as large as measured, popups stay on the screen, and a chosen
// command is one of an enabled item.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gfx/font_service.h"
#include "platform/ui/menu_drawing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool s_font = [] {
        Platform::SetMenuFontFunctions({&Platform::OpenFont, &Platform::GetFontGlyph});
        return true;
    }();
    (void)s_font;
    using namespace Platform;
    // Items: a flag byte, a length byte, then that many text bytes.
    MenuHandle bar = CreateNativeMenu(false);
    MenuHandle sub = CreateNativeMenu(true);
    std::vector<uint32_t> enabled;
    size_t at = 0;
    uint32_t id = 1;
    while (at + 2 <= size && id < 40) {
        uint8_t flags = data[at], length = data[at + 1] % 48;
        at += 2;
        size_t n = length < size - at ? length : size - at;
        MenuItemInfo item;
        item.text.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
        item.separator = (flags & 1) != 0;
        item.disabled = (flags & 2) != 0;
        item.checked = (flags & 4) != 0;
        item.radio = (flags & 8) != 0;
        item.id = item.separator ? 0 : id++;
        bool toBar = (flags & 16) != 0;
        if (toBar && (flags & 32) != 0) {
            item.submenu = sub;
        }
        if (!item.separator && !item.disabled && item.submenu == nullptr) {
            enabled.push_back(item.id);
        }
        InsertNativeMenuItem(toBar ? bar : sub, 999, item);
        (void)ParseMenuLabel(item.text);
    }
    std::vector<MenuItemInfo> barItems = GetNativeMenuItems(bar);
    std::vector<MenuItemInfo> subItems = GetNativeMenuItems(sub);
    MenuImage image = DrawMenuBar(barItems, 400, static_cast<int32_t>(size % 5) - 1);
    WindowRect measured = MeasurePopup(subItems);
    MenuImage popup = DrawPopup(subItems, static_cast<int32_t>(size % 7) - 1);
    if (image.items.size() != barItems.size() || popup.items.size() != subItems.size() ||
        popup.width != measured.width || popup.height != measured.height ||
        popup.pixels.size() != static_cast<size_t>(popup.width) * popup.height) {
        std::abort();
    }
    // Tracking: the rest of the bytes as inputs over a small screen.
    const WindowRect screen{0, 0, 640, 480};
    MenuTracker tracker(bar, WindowRect{0, 0, 400, kMenuBarHeight}, screen);
    static const uint32_t kKeys[] = {kVkDown, kVkUp, kVkLeft, kVkRight, kVkReturn, kVkEscape};
    if (size > 0 && (data[0] & 64) != 0) {
        tracker.StartFromKeyboard();
    }
    for (size_t i = 0; i + 2 < size && !tracker.Done(); i += 3) {
        MenuInput input;
        input.kind = static_cast<MenuInput::Kind>(data[i] % 5);
        input.x = data[i + 1] * 3;
        input.y = data[i + 2] * 2;
        input.key = input.kind == MenuInput::kChar ? data[i + 1] : kKeys[data[i + 1] % 6];
        tracker.Feed(input);
        for (const MenuTracker::Open& open : tracker.Popups()) {
            if (open.rect.x < screen.x || open.rect.y < screen.y ||
                (open.rect.x + open.rect.width > screen.width && open.rect.width <= screen.width) ||
                (open.rect.y + open.rect.height > screen.height &&
                 open.rect.height <= screen.height)) {
                std::abort();
            }
        }
    }
    if (tracker.Chosen() != 0 &&
        std::find(enabled.begin(), enabled.end(), tracker.Chosen()) == enabled.end()) {
        std::abort();
    }
    DestroyNativeMenu(bar);
    DestroyNativeMenu(sub);
    return 0;
}
