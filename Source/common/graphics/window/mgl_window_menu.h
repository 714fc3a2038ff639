// The window menu: a menu bar or popup menu built from a tree of named
// items. Each item name maps to a command number through one process-wide
// table, so that a chosen item comes back to its window as a command number
// and reaches the command interface by name. The virtual machine's menu
// object feeds it item descriptors.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"
#include "platform/ui/window_menu.h"

namespace MirelGL {

// One item descriptor: the eight words of the VM's record, pointers native.
struct MGLMenuItemDescriptor {
    uint32_t flags = 0;
    uint32_t second = 0;
    const char16_t* pwszText = nullptr;
    const char16_t* pwszName = nullptr;  // may be null
    const MGLMenuItemDescriptor* pSubItems = nullptr;
    int32_t nSubItems = 0;  // negative: up to a descriptor whose first five words are 0
    uint32_t reserved[2] = {0, 0};
};

class QGX_EXPORT MGLWindowMenu : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLWindowMenu)
public:
    // The first command number; a name's number is this plus its index.
    enum : uint32_t { kFirstCommandId = 4096 };
    // Item flags.
    enum : uint32_t {
        itemChecked = 0x1,
        itemDisabled = 0x2,
        itemCheckMark = 0x10,
        itemRadioCheck = 0x20,
        itemSeparator = 0x1000,
        itemPopup = 0x2000,
    };
    // Limits on what descriptors may describe: nesting depth and items.
    enum : uint32_t { kMaxDepth = 16, kMaxItems = 4096 };

    struct Item {
        uint32_t flags = 0;
        uint32_t second = 0;
        SSystem::SString name;
        SSystem::SString text;
        std::vector<Item*> subItems;
        Platform::MenuHandle hSubMenu = nullptr;
        Platform::MenuHandle hParent = nullptr;
        uint32_t nCommandId = 0;
    };

    MGLWindowMenu() = default;
    ~MGLWindowMenu() override;

    // Builds items from the descriptors and appends them; 1 (and nothing
    // added) when the descriptors nest deeper than kMaxDepth, describe more
    // than kMaxItems items, or a list reaches itself.
    int SetMenuItems(std::vector<Item*>& items, const MGLMenuItemDescriptor* pDescriptors,
                     int32_t nCount);
    int CreateMenu(const MGLMenuItemDescriptor* pDescriptors, int32_t nCount);
    int CreatePopupMenu(const MGLMenuItemDescriptor* pDescriptors, int32_t nCount);
    Platform::MenuHandle BuildMenu(const std::vector<Item*>& items, bool fPopup);
    void DeleteMenu();
    int EnableMenuItem(const char16_t* pwszName, bool fEnable);
    int CheckMenuItem(const char16_t* pwszName, bool fCheck);
    int SetMenuItemText(const char16_t* pwszName, const char16_t* pwszText);
    // Shows the popup at the point (view coordinates) on the window's UI
    // thread; 1 in every case.
    int ShowPopupMenu(double x, double y, MGLAbstractWindow* pWindow);
    void SetWindow(MGLAbstractWindow* pWindow);

    Platform::MenuHandle GetMenuHandle() const { return m_hMenu; }
    const std::vector<Item*>& GetItems() const { return m_items; }
    // The item of that name (any one of equal names), or null.
    Item* FindItem(const char16_t* pwszName) const;
    // The native record of an item.
    static Platform::MenuItemInfo MakeItemInfo(const Item& item);

    // The command table (under SSystem::g_csmutexGlobal): 0 for a null or
    // empty name, else the name's number (a new name is appended).
    static uint32_t CommandIdFromName(const char16_t* pwszName);
    // The name of a number; false (and nothing written) outside the table.
    static bool CommandNameFromId(uint32_t nId, SSystem::SString& name);

    // Command names in the order they were first registered; only grows.
    static SSystem::SObjectArray<SSystem::SString> m_mapCommandIDs;

    class UpdateMenuBarProcedure;

    Platform::MenuHandle m_hMenu = nullptr;
    SSystem::SSmartReference<MGLAbstractWindow> m_refWindow;
    std::vector<std::pair<SSystem::SString, Item*>> m_index;  // sorted by name; owns
    std::vector<Item*> m_items;                               // top level

private:
    bool Validate(const MGLMenuItemDescriptor* p, int32_t n, uint32_t depth,
                  std::vector<const MGLMenuItemDescriptor*>& path, uint32_t& total) const;
    void Build(std::vector<Item*>& items, const MGLMenuItemDescriptor* p, int32_t n);
    int ChangeItem(const char16_t* pwszName, void (*change)(Item&, const void*), const void* p);
};

// Tracks the popup on the window's UI thread, then deletes itself.
class MGLWindowMenu::UpdateMenuBarProcedure : public SSystem::SProcedure {
public:
    UpdateMenuBarProcedure(Platform::MenuHandle hMenu, int32_t x, int32_t y,
                           Platform::WindowHandle hWnd)
        : m_hMenu(hMenu), m_x(x), m_y(y), m_hWnd(hWnd) {}
    uint32_t Run() override;
    void OnEnd() override { delete this; }

private:
    Platform::MenuHandle m_hMenu;
    int32_t m_x, m_y;
    Platform::WindowHandle m_hWnd;
};

}  // namespace MirelGL
