// The window menu as a VM object. VM code describes a menu as an array of
// 40-byte item records in VM memory; CreateMenu and CreatePopupMenu convert
// them into the engine's item descriptors, which point into texts and
// arrays this object owns until the next conversion, and build the menu.
//
// Several VM threads may call the natives of one menu at once: each native
// uses the lists and the engine menu under the menu's own lock, so one
// conversion never frees what another is building or handing on.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/graphics/window/mgl_window_menu.h"
#include "common/system/s_string.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// The menu-item record in VM memory.
struct VMMenuItem {
    uint32_t nFlags;     // 0x2000: the item has a submenu
    uint32_t nValue;     // passed to the engine unchanged
    uint64_t pCaption;   // VM pointer to the caption text
    uint64_t pName;      // VM pointer to the item name
    uint64_t pSubItems;  // VM pointer to the submenu's records
    int32_t nSubItems;   // negative: up to a terminator record
    uint32_t nReserved;
};
static_assert(sizeof(VMMenuItem) == 40, "a VM menu-item record is 40 bytes");

class QGX_EXPORT WindowMenuObject : public Object, public MirelGL::MGLWindowMenu {
    VSL_DECLARE_DYNAMIC(WindowMenuObject)
public:
    WindowMenuObject() = default;
    ~WindowMenuObject() override;

    const char16_t* GetVMClassName() const override { return u"MirelGL::WindowMenu"; }

    // Converts the records at nItems (nCount of them; negative: up to the
    // terminator) and builds the menu bar (or the popup menu). The
    // conversion reads no deeper than the engine's nesting limit, no more
    // items than its item limit, and a submenu that leads back to a list
    // being converted points at that list's descriptors, so such a menu
    // reaches the engine as descriptors it refuses. The engine's result.
    // Takes the menu's lock.
    int ConvertAndBuild(Context* c, uint64_t nItems, int32_t nCount, bool bPopup);

    // The lock under which the natives use the lists and the engine menu.
    std::mutex& GetLock() { return m_mutex; }

    // The converted descriptor arrays and texts (tests).
    size_t GetDescriptorArrayCount() const { return m_arrays.size(); }
    size_t GetTextCount() const { return m_texts.size(); }

private:
    struct Level {
        uint64_t nPointer;
        const MirelGL::MGLMenuItemDescriptor* pDescriptors;
        int32_t nCount;
    };
    // Converts one level; the descriptors and their count.
    const MirelGL::MGLMenuItemDescriptor* ConvertLevel(Context* c, uint64_t nItems, int32_t nCount,
                                                       uint32_t nDepth, std::vector<Level>& path,
                                                       uint32_t& nTotal, int32_t* pnConverted);
    const char16_t* KeepText(Context* c, uint64_t nPointer);
    void ClearLists();

    std::vector<std::unique_ptr<MirelGL::MGLMenuItemDescriptor[]>> m_arrays;
    std::deque<SSystem::SString> m_texts;
    std::mutex m_mutex;
};

}  // namespace VCSMirel2

#define VCS_WINDOW_MENU_NATIVE(Name)                                                            \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_WindowMenu_##Name(VCSMirel2::Context* c, \
                                                                         uint64_t* a)
VCS_WINDOW_MENU_NATIVE(CreateMenu);
VCS_WINDOW_MENU_NATIVE(CreatePopupMenu);
VCS_WINDOW_MENU_NATIVE(DeleteMenu);
VCS_WINDOW_MENU_NATIVE(ShowPopupMenu);
VCS_WINDOW_MENU_NATIVE(EnableMenuItem);
VCS_WINDOW_MENU_NATIVE(CheckMenuItem);
VCS_WINDOW_MENU_NATIVE(SetMenuItemText);
#undef VCS_WINDOW_MENU_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_WindowMenu(VCSMirel2::Context* c,
                                                                  uint32_t nClassIndex);
