// Window menu descriptors as a VM program may hand them over: a pool of
// descriptors whose sub-item pointers are made from the bytes (so lists may
// nest deeply, overlap, end early or reach themselves). A menu is either
// refused or built within the limits: at most 16 levels and 4096 items, and
// every built item has its native record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/graphics/window/mgl_window_menu.h"

namespace {

using MirelGL::MGLMenuItemDescriptor;
using MirelGL::MGLWindowMenu;

size_t Depth(const std::vector<MGLWindowMenu::Item*>& items, size_t* count) {
    size_t deepest = 0;
    for (const MGLWindowMenu::Item* item : items) {
        ++*count;
        size_t d = Depth(item->subItems, count);
        deepest = d > deepest ? d : deepest;
    }
    return items.empty() ? 0 : deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kPool = 64;
    static const char16_t* const kNames[] = {nullptr, u"", u"ID_A", u"ID_B", u"ID_FUZZ_MENU"};
    // Past the pool, zero (end) descriptors: a positive count of up to 47
    // from any pool entry stays inside the memory handed over, as it would
    // inside a program's memory.
    std::vector<MGLMenuItemDescriptor> pool(kPool + 48);
    size_t n = size / 4 < kPool ? size / 4 : kPool;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = data + i * 4;
        MGLMenuItemDescriptor& d = pool[i];
        d.flags = (p[0] & 1 ? MGLWindowMenu::itemChecked : 0) |
                  (p[0] & 2 ? MGLWindowMenu::itemDisabled : 0) |
                  (p[0] & 4 ? MGLWindowMenu::itemCheckMark : 0) |
                  (p[0] & 8 ? MGLWindowMenu::itemRadioCheck : 0) |
                  (p[0] & 16 ? MGLWindowMenu::itemSeparator : 0) |
                  (p[0] & 32 ? MGLWindowMenu::itemPopup : 0);
        d.pwszText = p[0] & 64 ? u"\u9805\u76ee" : nullptr;
        d.pwszName = kNames[p[3] % 5];
        d.pSubItems = &pool[p[1] % kPool];
        d.nSubItems = static_cast<int8_t>(p[2]) % 48;
    }
    int32_t count = size > 0 ? static_cast<int8_t>(data[0]) % 40 : 0;
    MGLWindowMenu menu;
    int result =
        (size & 1) ? menu.CreatePopupMenu(pool.data(), count) : menu.CreateMenu(pool.data(), count);
    if (result == 0) {
        size_t items = 0;
        size_t depth = Depth(menu.GetItems(), &items);
        if (depth > MGLWindowMenu::kMaxDepth || items > MGLWindowMenu::kMaxItems ||
            items != menu.m_index.size() ||
            Platform::GetNativeMenuItems(menu.GetMenuHandle()).size() != menu.GetItems().size()) {
            std::abort();
        }
        menu.CheckMenuItem(u"ID_A", true);
        menu.SetMenuItemText(u"ID_B", u"x");
    } else if (!menu.m_index.empty()) {
        std::abort();  // a refused list adds nothing
    }
    menu.DeleteMenu();
    return 0;
}
