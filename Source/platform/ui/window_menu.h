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
// The window's menu bar (null for none); the bar is drawn again.
bool SetNativeWindowMenu(WindowHandle window, MenuHandle menu);
MenuHandle GetNativeWindowMenu(WindowHandle window);
bool DrawNativeMenuBar(WindowHandle window);
// How often the window's menu bar was drawn (tests).
uint32_t GetNativeMenuBarDrawCount(WindowHandle window);
// Shows the popup at the screen point, owned by the window, and waits for
// the choice; a chosen item is posted to the owner as kWmCommand. False when
// the menu or window is unknown.
bool TrackNativePopupMenu(MenuHandle menu, int32_t x, int32_t y, WindowHandle owner);

// Headless: the command number the next tracked popup chooses (0 for
// none), and what the last tracked popup was.
void ScriptHeadlessMenuChoice(uint32_t id);
struct TrackedPopup {
    MenuHandle menu = nullptr;
    int32_t x = 0, y = 0;
    WindowHandle owner = nullptr;
    uint32_t threadId = 0;  // the thread that tracked it
};
TrackedPopup GetHeadlessTrackedPopup();

}  // namespace Platform
