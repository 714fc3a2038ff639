/*
 * Builds native menu bars and popup menus from trees of item descriptors, then changes single
 * items by name. A descriptor tree is checked as a whole, copied into Item objects, and the native
 * menu is made from those objects. m_index owns the items and keeps them sorted by name for
 * lookup, while the tree vectors only borrow them. A process-wide table gives each non-empty item
 * name a command number and turns a number back into its name. The global mutex guards that table
 * and the reference to the window.
 */
#include "common/graphics/window/mgl_window_menu.h"

#include <algorithm>

#include "common/graphics/window/mgl_window_text.h"
#include "common/system/s_synchronism.h"
#include "platform/gfx/font_service.h"
#include "platform/ui/menu_drawing.h"

namespace MirelGL {

using SSystem::g_csmutexGlobal;

VSL_IMPLEMENT_DYNAMIC(MGLWindowMenu, "MGLWindowMenu", SSystem::SObject)

SSystem::SObjectArray<SSystem::SString> MGLWindowMenu::m_mapCommandIDs;

namespace {

bool IsEnd(const MGLMenuItemDescriptor& d) {
    return d.flags == 0 && d.second == 0 && d.pwszText == nullptr && d.pwszName == nullptr &&
           d.pSubItems == nullptr;
}

// The count of a list: a negative one ends at its end descriptor, looked
// for within the item limit (-1 when there is none).
int32_t CountOf(const MGLMenuItemDescriptor* p, int32_t n) {
    if (n >= 0) {
        return n;
    }
    if (p == nullptr) {
        return 0;
    }
    // The bound is inclusive: a full list of 4096 items whose end descriptor sits at index 4096
    // still counts, and nothing beyond that index is read.
    for (uint32_t i = 0; i <= MGLWindowMenu::kMaxItems; ++i) {
        if (IsEnd(p[i])) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

}  // namespace

MGLWindowMenu::~MGLWindowMenu() {
    DeleteMenu();
}

// Walks the whole tree before anything is allocated, so a refused tree leaves the items as they
// were. The outermost list has depth 1; 16 nested lists pass, and a 17th fails even when it is
// empty.
bool MGLWindowMenu::Validate(const MGLMenuItemDescriptor* p, int32_t n, uint32_t depth,
                             std::vector<const MGLMenuItemDescriptor*>& path,
                             uint32_t& total) const {
    if (depth > kMaxDepth) {
        return false;
    }
    int32_t count = CountOf(p, n);
    if (count < 0) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    // The path holds just the lists from the outermost down to this one. Two siblings may
    // therefore share one sub-list, which is then counted twice, while a list nested in itself
    // would recurse without end. A null list gets this far only with a positive count.
    if (p == nullptr || std::find(path.begin(), path.end(), p) != path.end()) {
        return false;  // a list that reaches itself
    }
    // The total is at most 4096 before this and a count at most 2147483647, so the unsigned sum
    // cannot wrap.
    total += static_cast<uint32_t>(count);
    if (total > kMaxItems) {
        return false;
    }
    path.push_back(p);
    for (int32_t i = 0; i < count; ++i) {
        if ((p[i].flags & itemPopup) &&
            !Validate(p[i].pSubItems, p[i].nSubItems, depth + 1, path, total)) {
            return false;
        }
    }
    path.pop_back();
    return true;
}

// Call this only with descriptors that Validate has accepted: the recursion has no depth, size or
// cycle check of its own.
void MGLWindowMenu::Build(std::vector<Item*>& items, const MGLMenuItemDescriptor* p, int32_t n) {
    int32_t count = CountOf(p, n);
    for (int32_t i = 0; i < count; ++i) {
        const MGLMenuItemDescriptor& d = p[i];
        auto* item = new Item;
        item->flags = d.flags;
        item->second = d.second;
        item->name = SSystem::SString(d.pwszName != nullptr ? d.pwszName : u"");
        item->text = SSystem::SString(d.pwszText != nullptr ? d.pwszText : u"");
        // An equal name goes in after those already there, so equal names stay in build order and
        // the lower_bound in FindItem lands on the first one built. Both searches need the same
        // ordering.
        auto at = std::upper_bound(
            m_index.begin(), m_index.end(), item->name,
            [](const SSystem::SString& name, const std::pair<SSystem::SString, Item*>& entry) {
                return std::u16string_view(name.GetText()) <
                       std::u16string_view(entry.first.GetText());
            });
        m_index.insert(at, {item->name, item});
        items.push_back(item);
        if (d.flags & itemPopup) {
            Build(item->subItems, d.pSubItems, d.nSubItems);
        }
    }
}

int MGLWindowMenu::SetMenuItems(std::vector<Item*>& items, const MGLMenuItemDescriptor* p,
                                int32_t nCount) {
    std::vector<const MGLMenuItemDescriptor*> path;
    // Items already owned count towards the limit: with 4000 present, a tree of 97 more is
    // refused.
    uint32_t total = static_cast<uint32_t>(m_index.size());
    if (!Validate(p, nCount, 1, path, total)) {
        return 1;
    }
    Build(items, p, nCount);
    return 0;
}

int MGLWindowMenu::CreateMenu(const MGLMenuItemDescriptor* p, int32_t nCount) {
    // The old menu goes first, so descriptors that fail the check leave the object empty with a
    // null handle, not with its former menu.
    DeleteMenu();
    if (SetMenuItems(m_items, p, nCount) != 0) {
        return 1;
    }
    m_hMenu = BuildMenu(m_items, false);
    return 0;
}

int MGLWindowMenu::CreatePopupMenu(const MGLMenuItemDescriptor* p, int32_t nCount) {
    DeleteMenu();
    if (SetMenuItems(m_items, p, nCount) != 0) {
        return 1;
    }
    m_hMenu = BuildMenu(m_items, true);
    return 0;
}

Platform::MenuItemInfo MGLWindowMenu::MakeItemInfo(const Item& item) {
    Platform::MenuItemInfo info;
    if (item.flags & itemSeparator) {
        info.separator = true;
        return info;
    }
    info.text = WindowTextToUtf8(item.text.GetText());
    // The checked bit reaches the native record only beside a radio or check mark flag. Without
    // either, CheckMenuItem changes the stored flag but not the picture.
    if (item.flags & itemRadioCheck) {
        info.radio = true;
        info.checked = (item.flags & itemChecked) != 0;
    } else if (item.flags & itemCheckMark) {
        info.checked = (item.flags & itemChecked) != 0;
    }
    info.disabled = (item.flags & itemDisabled) != 0;
    if (item.flags & itemPopup) {
        info.submenu = item.hSubMenu;
    }
    info.id = item.nCommandId;
    return info;
}

Platform::MenuHandle MGLWindowMenu::BuildMenu(const std::vector<Item*>& items, bool fPopup) {
    // Menus the window service draws itself use the engine's font.
    static const bool s_fontRegistered = [] {
        Platform::SetMenuFontFunctions(
            {&Platform::OpenFont, &Platform::GetFontGlyph, &Platform::FontFamilyName});
        return true;
    }();
    (void)s_fontRegistered;
    Platform::MenuHandle hMenu = Platform::CreateNativeMenu(fPopup);
    uint32_t position = 0;
    for (Item* item : items) {
        item->hParent = hMenu;
        if ((item->flags & itemSeparator) == 0) {
            if (item->flags & itemPopup) {
                // The submenu has to exist before MakeItemInfo runs below, which copies its handle
                // into the parent's record.
                item->hSubMenu = BuildMenu(item->subItems, true);
            }
            // Separators and unnamed items keep number 0, so ChangeItem does not try to update
            // them in the native menu.
            item->nCommandId = CommandIdFromName(item->name.GetText());
        }
        Platform::InsertNativeMenuItem(hMenu, position++, MakeItemInfo(*item));
    }
    return hMenu;
}

void MGLWindowMenu::DeleteMenu() {
    SSystem::SSmartReference<MGLAbstractWindow> window;
    {
        // The lock covers only the copying of the reference; the window is called after it is
        // released.
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        window.SetObject(m_refWindow.Get());
    }
    if (window.Get() != nullptr) {
        // The window lets go of the menu before the native handle is destroyed.
        window.Get()->AttachMenu(nullptr);
    }
    if (m_hMenu != nullptr) {
        Platform::DestroyNativeMenu(m_hMenu);
        m_hMenu = nullptr;
    }
    // These are borrowed pointers; the items themselves, nested ones included, are deleted through
    // the index.
    m_items.clear();
    for (auto& entry : m_index) {
        delete entry.second;
    }
    m_index.clear();
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    m_refWindow.SetObject(nullptr);
}

MGLWindowMenu::Item* MGLWindowMenu::FindItem(const char16_t* pwszName) const {
    // Null is looked up as the empty name, so it finds the first unnamed item if there is one.
    std::u16string_view name(pwszName != nullptr ? pwszName : u"");
    auto at = std::lower_bound(
        m_index.begin(), m_index.end(), name,
        [](const std::pair<SSystem::SString, Item*>& entry, std::u16string_view key) {
            return std::u16string_view(entry.first.GetText()) < key;
        });
    if (at == m_index.end() || std::u16string_view(at->first.GetText()) != name) {
        return nullptr;
    }
    return at->second;
}

int MGLWindowMenu::ChangeItem(const char16_t* pwszName, void (*change)(Item&, const void*),
                              const void* p) {
    Item* item = FindItem(pwszName);
    if (item == nullptr) {
        return 1;
    }
    // The change is made before the native menu is considered, so it stays in the item even when 1
    // is returned below.
    change(*item, p);
    if (item->hParent == nullptr || item->nCommandId == 0) {
        return 1;  // shown at the next build
    }
    Platform::SetNativeMenuItem(item->hParent, item->nCommandId, MakeItemInfo(*item));
    SSystem::SSmartReference<MGLAbstractWindow> window;
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        window.SetObject(m_refWindow.Get());
    }
    if (window.Get() != nullptr && window.Get()->GetWindowHandle() != nullptr) {
        Platform::DrawNativeMenuBar(
            static_cast<Platform::WindowHandle>(window.Get()->GetWindowHandle()));
    }
    return 0;
}

int MGLWindowMenu::EnableMenuItem(const char16_t* pwszName, bool fEnable) {
    // The lambda captures nothing so that it converts to a plain function pointer. The value
    // travels by address, which is valid because ChangeItem calls back before it returns.
    return ChangeItem(
        pwszName,
        [](Item& item, const void* p) {
            item.flags &= ~uint32_t{itemDisabled};
            if (!*static_cast<const bool*>(p)) {
                item.flags |= itemDisabled;
            }
        },
        &fEnable);
}

int MGLWindowMenu::CheckMenuItem(const char16_t* pwszName, bool fCheck) {
    return ChangeItem(
        pwszName,
        [](Item& item, const void* p) {
            item.flags &= ~uint32_t{itemChecked};
            if (*static_cast<const bool*>(p)) {
                item.flags |= itemChecked;
            }
        },
        &fCheck);
}

int MGLWindowMenu::SetMenuItemText(const char16_t* pwszName, const char16_t* pwszText) {
    return ChangeItem(
        pwszName,
        [](Item& item, const void* p) {
            auto text = static_cast<const char16_t*>(p);
            item.text = SSystem::SString(text != nullptr ? text : u"");
        },
        pwszText);
}

uint32_t MGLWindowMenu::UpdateMenuBarProcedure::Run() {
    Platform::TrackNativePopupMenu(m_hMenu, m_x, m_y, m_hWnd);
    return 0;
}

int MGLWindowMenu::ShowPopupMenu(double x, double y, MGLAbstractWindow* pWindow) {
    if (m_hMenu == nullptr || pWindow == nullptr) {
        return 1;
    }
    MGLWindowVector v{x, y};
    pWindow->ScreenPositionFromClient(v);
    // The procedure keeps the bare menu handle, so the menu must last until Run has used it. Once
    // posted, the procedure deletes itself in OnEnd; if posting fails, it is deleted here.
    auto* pProcedure =
        new UpdateMenuBarProcedure(m_hMenu, static_cast<int32_t>(v.x), static_cast<int32_t>(v.y),
                                   static_cast<Platform::WindowHandle>(pWindow->GetWindowHandle()));
    if (pWindow->PostUIThread(pProcedure) != 0) {
        delete pProcedure;
    }
    return 1;
}

void MGLWindowMenu::SetWindow(MGLAbstractWindow* pWindow) {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    m_refWindow.SetObject(pWindow);
}

uint32_t MGLWindowMenu::CommandIdFromName(const char16_t* pwszName) {
    if (pwszName == nullptr || pwszName[0] == u'\0') {
        return 0;
    }
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    SSystem::SString name(pwszName);
    uint32_t n = m_mapCommandIDs.GetLength();
    // The lock spans search and append, so two threads cannot enter one name twice. The first name
    // gets 4096 and the next 4097; numbers stay valid because entries are not removed or moved.
    for (uint32_t i = 0; i < n; ++i) {
        const SSystem::SString* p = m_mapCommandIDs.GetAt(i);
        if (p != nullptr && *p == name) {
            return kFirstCommandId + i;
        }
    }
    m_mapCommandIDs.Add(new SSystem::SString(name));
    return kFirstCommandId + n;
}

bool MGLWindowMenu::CommandNameFromId(uint32_t nId, SSystem::SString& name) {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    // With three names in the table, 4096 to 4098 pass and 4099 fails. Testing the lower bound
    // first keeps the unsigned subtraction from wrapping.
    if (nId < kFirstCommandId || nId - kFirstCommandId >= m_mapCommandIDs.GetLength()) {
        return false;
    }
    const SSystem::SString* p = m_mapCommandIDs.GetAt(nId - kFirstCommandId);
    if (p == nullptr) {
        return false;
    }
    name = *p;
    return true;
}

}  // namespace MirelGL
