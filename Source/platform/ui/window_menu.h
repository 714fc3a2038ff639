// Menus of the window service: menu bars and popup menus as records of
// items (text, command number, state, submenu). A window shows the menu bar
// attached to it; a popup is tracked at a screen point and the chosen item
// comes back to its owner window as kWmCommand with the item's number.
//
// The headless backend keeps the records and takes the choice a test
// scripts; drawing on X11 (a strip above the client area, override-redirect
// popups) belongs to the backend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/window_service.h"

namespace Platform {

struct MenuRecord;
using MenuHandle = MenuRecord*;

struct MenuItemInfo {
    bool separator = false;
    bool radio = false;  // a radio-check item
    bool checked = false;
    bool disabled = false;  // greyed
    std::string text;       // UTF-8
    MenuHandle submenu = nullptr;
    uint32_t id = 0;  // command number, 0 for none
    bool operator==(const MenuItemInfo&) const = default;
};

// What one drawing shows: the pixels and, for tests, each item as drawn.
struct MenuDrawnItem {
    WindowRect rect;  // relative to the image
    std::string text;
    bool separator = false, disabled = false, checked = false, hot = false, submenu = false;
};
struct MenuImage {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    std::vector<MenuDrawnItem> items;
};

// One input while a menu is tracked: a pointer press, motion or release at a
// screen point, or a key; kStripExposed asks for the menu strip to be drawn
// again (it was exposed or resized).
struct MenuInput {
    enum Kind : uint8_t { kPress, kMotion, kRelease, kKey, kChar, kStripExposed } kind = kMotion;
    int32_t x = 0, y = 0;
    uint32_t key = 0;  // virtual key, or the character of kChar
};

MenuHandle CreateNativeMenu(bool popup);
// Destroys the menu and its submenus; false for an unknown handle.
bool DestroyNativeMenu(MenuHandle menu);
bool IsNativeMenu(MenuHandle menu);
bool IsNativePopupMenu(MenuHandle menu);
// Inserts at the position (past the end: appended).
bool InsertNativeMenuItem(MenuHandle menu, uint32_t position, const MenuItemInfo& item);
// Replaces the item with the command number; false when there is none.
bool SetNativeMenuItem(MenuHandle menu, uint32_t id, const MenuItemInfo& item);
std::vector<MenuItemInfo> GetNativeMenuItems(MenuHandle menu);
// The window's menu bar (null for none); the bar is drawn again. Where the
// backend has no menus of its own the service draws the bar as a strip of
// kMenuBarHeight pixels above the client area, and popups as windows over
// everything, with the engine's font; the mouse and the keys (Alt or F10,
// the arrows, Enter, Esc, mnemonics) go through them and the chosen item
// comes to the window as kWmCommand.
bool SetNativeWindowMenu(WindowHandle window, MenuHandle menu);
MenuHandle GetNativeWindowMenu(WindowHandle window);
bool DrawNativeMenuBar(WindowHandle window);
// How often the window's menu bar was drawn (tests).
uint32_t GetNativeMenuBarDrawCount(WindowHandle window);
// Shows the popup at the screen point, owned by the window, and waits for
// the choice; a chosen item is posted to the owner as kWmCommand. False when
// the menu or window is unknown.
bool TrackNativePopupMenu(MenuHandle menu, int32_t x, int32_t y, WindowHandle owner);

// Tracks the window's menu bar on the calling thread (its UI thread) from a
// press at a screen point or from the keyboard; a chosen item is posted as
// kWmCommand and returned (0 for none). The default window procedure runs
// it for a press on the strip and for kScKeyMenu.
uint32_t RunMenuBar(WindowHandle window, bool fromKeyboard, int32_t x, int32_t y);

// What the drawn menus showed: the window's bar as drawn last, the popups
// as the last drawing with popups open showed them (screen rectangles), and
// how often a tracked menu was drawn, and whether a menu is tracked now.
struct DrawnPopup {
    WindowRect rect;
    MenuImage image;
};
struct DrawnMenus {
    MenuImage bar;
    std::vector<DrawnPopup> popups;
    uint32_t redraws = 0;
    bool tracking = false;
};
DrawnMenus GetDrawnMenus(WindowHandle window);

// Headless: the command number the next tracked popup chooses (0 for
// none), and what the last tracked popup was. Without a scripted choice the
// popup is tracked through the scripted menu inputs (ScriptHeadlessMenuInput).
void ScriptHeadlessMenuChoice(uint32_t id);
struct TrackedPopup {
    MenuHandle menu = nullptr;
    int32_t x = 0, y = 0;
    WindowHandle owner = nullptr;
    uint32_t threadId = 0;  // the thread that tracked it
};
TrackedPopup GetHeadlessTrackedPopup();
// A menu input of the headless backend: one is delivered per pump of the
// window's thread (a press on the strip starts the bar's tracking).
void ScriptHeadlessMenuInput(WindowHandle window, const MenuInput& input);

}  // namespace Platform
