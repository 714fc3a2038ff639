/*
 * Keeps menus as heap records in one process-wide table and runs the loop that tracks them. A
 * handle is a raw record pointer, compared with the table under g_menuMutex before it is followed.
 * A bar and a popup are tracked the same way: a MenuTracker is built, RunMenuLoop feeds it the
 * input that PumpMenuInput delivers and redraws through WithNativeWindow, and the chosen number is
 * posted to the owner window. Items are copied out before they are drawn, so the lock is not held
 * while the backend works, and what was drawn last is kept for GetDrawnMenus.
 */
#include "platform/ui/window_menu.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/thread/message_queue.h"
#include "platform/thread/thread_local_slot.h"
#include "platform/ui/menu_drawing.h"
#include "platform/ui/window_backend.h"

namespace Platform {

struct MenuRecord {
    bool popup = false;
    std::vector<MenuItemInfo> items;
};

namespace {

std::mutex g_menuMutex;
// Allocated once and not freed, so the table still works for code that runs while static objects
// are destroyed at exit.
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
// TrackNativePopupMenu takes this once and sets it back to 0, so one script serves one popup.
uint32_t g_scriptedChoice = 0;
TrackedPopup g_tracked;
// What the drawn menus showed last (under g_menuMutex).
std::map<WindowHandle, MenuImage>& DrawnBars() {
    static auto* map = new std::map<WindowHandle, MenuImage>;
    return *map;
}
std::vector<DrawnPopup> g_drawnPopups;
uint32_t g_menuLoops = 0;
uint32_t g_menusTracked = 0;  // menus being tracked now

// The caller holds g_menuMutex. The pointer is compared and not followed, so the handle of a
// deleted menu can be asked about.
bool Known(MenuHandle menu) {
    auto& list = Menus();
    return menu != nullptr && std::find(list.begin(), list.end(), menu) != list.end();
}

// The caller holds g_menuMutex. The record leaves the table before its submenus are visited: a
// menu that appears again below itself is then unknown and ends the recursion, and a submenu used
// by two items is deleted once. Depth starts at 0, so at most 65 levels are taken.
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
    // Windows that show this menu lose their entry, or GetNativeWindowMenu would hand out a
    // deleted record.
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
    // With 3 items a position of 100 becomes 3, and begin() + 3 is the end, which appends.
    position = std::min<uint32_t>(position, static_cast<uint32_t>(menu->items.size()));
    menu->items.insert(menu->items.begin() + position, item);
    return true;
}

bool SetNativeMenuItem(MenuHandle menu, uint32_t id, const MenuItemInfo& item) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    // 0 stands for "no command number" and several items may carry it, so it cannot name one.
    // Otherwise the first match is replaced whole, its number included.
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

// The inner block ends before the bar is drawn: DrawNativeMenuBar takes g_menuMutex again, and a
// std::mutex cannot be locked twice by one thread.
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
    {
        std::lock_guard<std::mutex> lock(g_menuMutex);
        ++BarDraws()[window];
    }
    PaintMenuStrip(window, -1);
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
        // Recorded before tracking starts, so it can be read while the popup is still open, and
        // for a scripted choice too.
        g_tracked = TrackedPopup{menu, x, y, owner, GetCurrentThreadId()};
        choice = g_scriptedChoice;
        g_scriptedChoice = 0;
    }
    if (choice == 0) {
        MenuTracker tracker(menu, x, y, GetPrimaryScreenRect());
        choice = RunMenuLoop(owner, tracker);
    }
    if (choice != 0) {
        // Posted, not sent: the owner handles the command from its queue after the menu has
        // closed. Choosing nothing still returns true.
        PostNativeMessage(owner, kWmCommand, choice, 0);
    }
    return true;
}

bool PaintMenuStrip(WindowHandle window, int32_t hot) {
    MenuHandle menu = GetNativeWindowMenu(window);
    std::vector<MenuItemInfo> items = GetNativeMenuItems(menu);
    return WithNativeWindow(window, [&](WindowBackend& backend, BackendWindow native) {
        if (menu == nullptr) {
            backend.SetMenuStrip(native, 0);
            std::lock_guard<std::mutex> lock(g_menuMutex);
            DrawnBars().erase(window);
            return;
        }
        // The strip gets its height before the client rectangle is read, because client rectangles
        // leave the strip out.
        backend.SetMenuStrip(native, kMenuBarHeight);
        WindowRect client;
        int32_t width = backend.GetClientRect(native, &client) ? client.width : 1;
        MenuImage image = DrawMenuBar(items, width, hot);
        backend.PresentMenuStrip(native, image.pixels.data(), image.width, image.height);
        std::lock_guard<std::mutex> lock(g_menuMutex);
        DrawnBars()[window] = std::move(image);
    });
}

uint32_t RunMenuBar(WindowHandle window, bool fromKeyboard, int32_t x, int32_t y) {
    MenuHandle menu = GetNativeWindowMenu(window);
    WindowRect client;
    bool ok = menu != nullptr &&
              WithNativeWindow(window, [&](WindowBackend& backend, BackendWindow native) {
                  ok = backend.GetClientRect(native, &client);
              });
    if (!ok) {
        return 0;
    }
    // The bar lies directly above the client area: for a client at y = 100 it starts at 100 -
    // kMenuBarHeight and is as wide as the client.
    MenuTracker tracker(
        menu, WindowRect{client.x, client.y - kMenuBarHeight, client.width, kMenuBarHeight},
        GetPrimaryScreenRect());
    if (fromKeyboard) {
        tracker.StartFromKeyboard();
    } else {
        // This press arrived as a window message, not through the loop's handler, so the tracker
        // has to be given it here.
        tracker.Feed(MenuInput{MenuInput::kPress, x, y, 0});
    }
    uint32_t choice = RunMenuLoop(window, tracker);
    if (choice != 0) {
        PostNativeMessage(window, kWmCommand, choice, 0);
    }
    return choice;
}

// Runs until the tracker is done, the backend has no more input to offer, or menu mode could not
// begin. The last two give 0 unless the tracker is done already.
uint32_t RunMenuLoop(WindowHandle owner, MenuTracker& tracker) {
    struct Shown {
        void* popup;
        MenuHandle menu;
        WindowRect rect;
    };
    std::vector<Shown> shown;
    bool began = false;
    auto redraw = [&] {
        if (tracker.HasBar()) {
            PaintMenuStrip(owner, tracker.BarHot());
        }
        const std::vector<MenuTracker::Open>& open = tracker.Popups();
        std::vector<DrawnPopup> drawn;
        WithNativeWindow(owner, [&](WindowBackend& backend, BackendWindow native) {
            // Popups that changed menu or place are made anew.
            size_t keep = 0;
            // Counts the leading popups that can stay. With A, B, C shown and A, D open, keep is
            // 1: C and then B are closed, D is opened, and A and D are presented.
            while (keep < shown.size() && keep < open.size() &&
                   shown[keep].menu == open[keep].menu && shown[keep].rect == open[keep].rect) {
                ++keep;
            }
            while (shown.size() > keep) {
                backend.CloseMenuPopup(shown.back().popup);
                shown.pop_back();
            }
            for (size_t i = 0; i < open.size(); ++i) {
                MenuImage image = DrawPopup(GetNativeMenuItems(open[i].menu), open[i].hot);
                // The window takes the size of the drawn image, while Shown keeps the tracker's
                // own rectangle, so the comparison in the next redraw is like with like.
                WindowRect rect{open[i].rect.x, open[i].rect.y, image.width, image.height};
                if (i >= shown.size()) {
                    shown.push_back(
                        Shown{backend.OpenMenuPopup(native, rect), open[i].menu, open[i].rect});
                }
                backend.PresentMenuPopup(shown[i].popup, rect, image.pixels.data());
                drawn.push_back(DrawnPopup{rect, std::move(image)});
            }
        });
        std::lock_guard<std::mutex> lock(g_menuMutex);
        // A drawing without popups leaves the earlier record, so it can still be read after the
        // menus closed.
        if (!drawn.empty()) {
            g_drawnPopups = std::move(drawn);
        }
        ++g_menuLoops;
    };
    WithNativeWindow(owner, [&](WindowBackend& backend, BackendWindow native) {
        began = backend.BeginMenuMode(native);
    });
    // Clears the changes made before the loop; the redraw that follows shows them already.
    tracker.TakeChanged();
    redraw();
    {
        // Tracked from here: the grabs are taken and the menus drawn.
        std::lock_guard<std::mutex> lock(g_menuMutex);
        ++g_menusTracked;
    }
    while (began && !tracker.Done()) {
        // False means there is no descriptor to wait on and no input came, as when the headless
        // script has run out. Going on would spin without end.
        if (!PumpMenuInput([&](BackendWindow, const MenuInput& input) { tracker.Feed(input); },
                           100)) {
            break;
        }
        if (tracker.TakeChanged()) {
            redraw();
        }
    }
    WithNativeWindow(owner, [&](WindowBackend& backend, BackendWindow native) {
        for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
            backend.CloseMenuPopup(it->popup);
        }
        if (began) {
            backend.EndMenuMode(native);
        }
    });
    if (tracker.HasBar()) {
        PaintMenuStrip(owner, -1);
    }
    {
        std::lock_guard<std::mutex> lock(g_menuMutex);
        --g_menusTracked;
    }
    return tracker.Done() ? tracker.Chosen() : 0;
}

DrawnMenus GetDrawnMenus(WindowHandle window) {
    std::lock_guard<std::mutex> lock(g_menuMutex);
    // The bar belongs to the window asked for; the popups, the redraw count and the tracking flag
    // are shared by the whole process.
    DrawnMenus menus;
    auto it = DrawnBars().find(window);
    if (it != DrawnBars().end()) {
        menus.bar = it->second;
    }
    menus.popups = g_drawnPopups;
    menus.redraws = g_menuLoops;
    menus.tracking = g_menusTracked > 0;
    return menus;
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
