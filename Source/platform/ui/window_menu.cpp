#include "platform/ui/window_menu.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/thread/message_queue.h"
#include "platform/thread/thread_local_slot.h"

namespace Platform {

struct MenuRecord {
    bool popup = false;
    std::vector<MenuItemInfo> items;
};

namespace {

std::mutex g_menuMutex;
std::vector<MenuRecord*>& Menus() {
    static auto* menus = new std::vector<MenuRecord*>;
    return *menus;
}
std::map<WindowHandle, MenuHandle>& WindowMenus() {
    static auto* map = new std::map<WindowHandle, MenuHandle>;
    return *map;
}
std::map<WindowHandle, uint32_t>& BarDraws() {
    static auto* map = new std::map<WindowHandle, uint32_t>;
    return *map;
}
uint32_t g_scriptedChoice = 0;
TrackedPopup g_tracked;

bool Known(MenuHandle menu) {
    auto& list = Menus();
    return menu != nullptr && std::find(list.begin(), list.end(), menu) != list.end();
}

void DestroyLocked(MenuHandle menu, int depth) {
    if (!Known(menu) || depth > 64) {
        return;
    }
    std::erase(Menus(), menu);
    for (const MenuItemInfo& item : menu->items) {
        if (item.submenu != nullptr) {
            DestroyLocked(item.submenu, depth + 1);
        }
    }
    for (auto it = WindowMenus().begin(); it != WindowMenus().end();) {
        it = it->second == menu ? WindowMenus().erase(it) : std::next(it);
    }
    delete menu;
}

}  // namespace

MenuHandle CreateNativeMenu(bool popup) {
    auto* menu = new MenuRecord;
    menu->popup = popup;
    std::lock_guard<std::mutex> lock(g_menuMutex);
    Menus().push_back(menu);
    return menu;
}

bool DestroyNativeMenu(MenuHandle menu) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    if (!Known(menu)) {
        return false;
    }
    DestroyLocked(menu, 0);
    return true;
}

bool IsNativeMenu(MenuHandle menu) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    return Known(menu);
}

bool IsNativePopupMenu(MenuHandle menu) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    return Known(menu) && menu->popup;
}

bool InsertNativeMenuItem(MenuHandle menu, uint32_t position, const MenuItemInfo& item) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    if (!Known(menu)) {
        return false;
    }
    position = std::min<uint32_t>(position, static_cast<uint32_t>(menu->items.size()));
    menu->items.insert(menu->items.begin() + position, item);
    return true;
}

bool SetNativeMenuItem(MenuHandle menu, uint32_t id, const MenuItemInfo& item) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    if (!Known(menu) || id == 0) {
        return false;
    }
    for (MenuItemInfo& existing : menu->items) {
        if (existing.id == id) {
            existing = item;
            return true;
        }
    }
    return false;
}

std::vector<MenuItemInfo> GetNativeMenuItems(MenuHandle menu) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    return Known(menu) ? menu->items : std::vector<MenuItemInfo>{};
}

bool SetNativeWindowMenu(WindowHandle window, MenuHandle menu) {
    if (!IsNativeWindow(window)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_menuMutex);
        if (menu != nullptr && !Known(menu)) {
            return false;
        }
        if (menu == nullptr) {
            WindowMenus().erase(window);
        } else {
            WindowMenus()[window] = menu;
        }
    }
    return DrawNativeMenuBar(window);
}

MenuHandle GetNativeWindowMenu(WindowHandle window) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    auto it = WindowMenus().find(window);
    return it != WindowMenus().end() ? it->second : nullptr;
}

bool DrawNativeMenuBar(WindowHandle window) {
    if (!IsNativeWindow(window)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_menuMutex);
    ++BarDraws()[window];
    return true;
}

uint32_t GetNativeMenuBarDrawCount(WindowHandle window) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    auto it = BarDraws().find(window);
    return it != BarDraws().end() ? it->second : 0;
}

bool TrackNativePopupMenu(MenuHandle menu, int32_t x, int32_t y, WindowHandle owner) {
    uint32_t choice = 0;
    {
        std::lock_guard<std::mutex> lock(g_menuMutex);
        if (!Known(menu) || !IsNativeWindow(owner)) {
            return false;
        }
        g_tracked = TrackedPopup{menu, x, y, owner, GetCurrentThreadId()};
        choice = g_scriptedChoice;
        g_scriptedChoice = 0;
    }
    if (choice != 0) {
        PostNativeMessage(owner, kWmCommand, choice, 0);
    }
    return true;
}

void ScriptHeadlessMenuChoice(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    g_scriptedChoice = id;
}

TrackedPopup GetHeadlessTrackedPopup() {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    return g_tracked;
}

}  // namespace Platform
