/*
 * Turns a menu described in VM memory into engine descriptors and forwards the VM's menu natives
 * to the engine. The two create natives go through ConvertAndBuild, which drops the previous
 * lists, walks the records depth first with ConvertLevel and hands the top array to the engine.
 * Descriptors hold raw pointers into m_arrays and m_texts, so both lists have to stay as they are
 * until the next conversion. The other natives act on the menu under the same mutex. A native
 * returns nullptr unless `this` fails to resolve, in which case it returns an error text.
 */
#include "common/vm_bindings/graphics/vcs_window_menu_object.h"

#include <algorithm>
#include <cstring>

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::WindowMenuObject, "VCSMirel2::WindowMenuObject", VCSMirel2::Object,
                      MirelGL::MGLWindowMenu)

using MirelGL::MGLMenuItemDescriptor;
using MirelGL::MGLWindowMenu;

namespace VCSMirel2 {

namespace {

constexpr uint32_t kMenuRecordSize = sizeof(VMMenuItem);

// The records of one level as host copies: at most nLimit of them. A
// negative count counts the records up to the terminator (first 32 bytes
// zero), reading no further than the memory object goes; a positive count
// maps count x 40 bytes, and a level that does not map is empty.
std::vector<VMMenuItem> MenuReadLevel(Context* c, uint64_t nItems, int32_t nCount,
                                      uint64_t nLimit) {
    std::vector<VMMenuItem> records;
    if (nItems == 0 || nCount == 0) {
        return records;
    }
    VMMemoryScope scope(c);
    void* pHost = nullptr;
    if (nCount > 0) {
        const uint64_t nWanted = std::min<uint64_t>(uint64_t(nCount), nLimit);
        // The whole array has to map, even when nLimit lets only part of it be copied. The count
        // is widened first because the byte size can exceed 32 bits: 200,000,000 records take
        // 8,000,000,000 bytes.
        if (scope.Map(nItems, uint64_t(nCount) * kMenuRecordSize, &pHost) != VM_MAP_OK) {
            return records;
        }
        records.resize(size_t(nWanted));
        // A positive count is taken literally: an all-zero record inside it is copied as an item
        // and does not end the list.
        std::memcpy(records.data(), pHost, size_t(nWanted) * kMenuRecordSize);
        return records;
    }
    uint64_t nAvailable = 0;
    if (scope.MapAvailable(nItems, 0, &pHost, &nAvailable) != VM_MAP_OK) {
        return records;
    }
    const auto* pBytes = static_cast<const uint8_t*>(pHost);
    // A partial record at the end is ignored: 100 available bytes hold 2 whole records. Reaching
    // the end of the memory object without a terminator ends the list as a terminator would.
    const uint64_t nFit = nAvailable / kMenuRecordSize;
    static const uint8_t kZero[32] = {};
    for (uint64_t i = 0; i < nFit && records.size() < nLimit; ++i) {
        const uint8_t* pRecord = pBytes + i * kMenuRecordSize;
        // These 32 bytes run from nFlags through pSubItems, so the values of nSubItems and
        // nReserved do not matter in a terminator.
        if (std::memcmp(pRecord, kZero, 32) == 0) {
            break;
        }
        VMMenuItem item;
        std::memcpy(&item, pRecord, kMenuRecordSize);
        records.push_back(item);
    }
    return records;
}

}  // namespace

WindowMenuObject::~WindowMenuObject() = default;

// Invalidates the descriptor and text pointers of the last conversion, so it must run with m_mutex
// held.
void WindowMenuObject::ClearLists() {
    m_arrays.clear();
    m_texts.clear();
}

// The returned pointer stays valid while more texts are added, because push_back on a deque does
// not move existing elements. A vector could reallocate and leave earlier descriptors pointing at
// freed text.
const char16_t* WindowMenuObject::KeepText(Context* c, uint64_t nPointer) {
    SSystem::SString strText;
    vcsReadInputText(c, nPointer, strText);  // empty when it does not map
    m_texts.push_back(std::move(strText));
    return m_texts.back().GetText();
}

// path holds the levels from the top down to the one being converted, and nTotal counts records
// over the whole menu. Whenever null comes back for a level, *pnConverted is 0. Needs m_mutex
// held, since it appends to both lists.
const MGLMenuItemDescriptor* WindowMenuObject::ConvertLevel(Context* c, uint64_t nItems,
                                                            int32_t nCount, uint32_t nDepth,
                                                            std::vector<Level>& path,
                                                            uint32_t& nTotal,
                                                            int32_t* pnConverted) {
    *pnConverted = 0;
    if (nDepth > kMaxDepth) {
        // The engine refuses any list this deep: nothing more is read.
        return nullptr;
    }
    // Only the open levels are compared, and by pointer alone. A submenu shared by two sibling
    // items is no cycle: its entry is popped after the first visit, so it is converted a second
    // time.
    for (const Level& level : path) {
        if (nItems != 0 && level.nPointer == nItems) {
            // A list that reaches itself: the engine sees its own list again.
            *pnConverted = level.nCount;
            return level.pDescriptors;
        }
    }
    // One record more than the engine takes is enough for it to refuse.
    const uint64_t nLimit = uint64_t(kMaxItems) + 1 - std::min<uint32_t>(nTotal, kMaxItems + 1);
    // With nTotal at kMaxItems - 2, the limit is 3: a level of 10 records yields 3 and brings
    // nTotal to kMaxItems + 1, which stops further descent below.
    std::vector<VMMenuItem> records = MenuReadLevel(c, nItems, nCount, nLimit);
    if (records.empty()) {
        return nullptr;
    }
    nTotal += uint32_t(records.size());
    auto pArray = std::make_unique<MGLMenuItemDescriptor[]>(records.size());
    MGLMenuItemDescriptor* pDescriptors = pArray.get();
    // Each array is its own allocation, so pDescriptors stays valid when the recursion below makes
    // m_arrays grow.
    m_arrays.push_back(std::move(pArray));
    const int32_t nConverted = int32_t(records.size());
    // Pushed before the items are visited, so a submenu that leads back here finds this array,
    // although it is only partly filled at that moment.
    path.push_back(Level{nItems, pDescriptors, nConverted});
    for (size_t i = 0; i < records.size(); ++i) {
        const VMMenuItem& record = records[i];
        MGLMenuItemDescriptor& d = pDescriptors[i];
        d.flags = record.nFlags;
        d.second = record.nValue;
        d.pwszText = KeepText(c, record.pCaption);
        d.pwszName = KeepText(c, record.pName);
        // Once the item limit is exceeded no submenu is read any more, but the remaining records
        // of this level still get their flags and texts.
        if ((record.nFlags & itemPopup) != 0 && nTotal <= kMaxItems) {
            int32_t nSub = 0;
            d.pSubItems = ConvertLevel(c, record.pSubItems, record.nSubItems, nDepth + 1, path,
                                       nTotal, &nSub);
            d.nSubItems = nSub;
        }
    }
    path.pop_back();
    *pnConverted = nConverted;
    return pDescriptors;
}

int WindowMenuObject::ConvertAndBuild(Context* c, uint64_t nItems, int32_t nCount, bool bPopup) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Has to come before the conversion, which appends to the same lists. They are kept after the
    // return because the descriptors given to the engine point into them.
    ClearLists();
    std::vector<Level> path;
    uint32_t nTotal = 0;
    int32_t nConverted = 0;
    const MGLMenuItemDescriptor* pTop =
        ConvertLevel(c, nItems, nCount, 1, path, nTotal, &nConverted);
    return bPopup ? MGLWindowMenu::CreatePopupMenu(pTop, nConverted)
                  : MGLWindowMenu::CreateMenu(pTop, nConverted);
}

}  // namespace VCSMirel2

using namespace VCSMirel2;

#define WINDOW_MENU_BEGIN(Name)                               \
    auto* pMenu = vcsResolveObject<MGLWindowMenu>(c, a[0]);   \
    if (pMenu == nullptr) {                                   \
        return u"invalid this pointer at WindowMenu::" #Name; \
    }

namespace {

// The menu's lock, when `this` is a menu wrapper (not taken otherwise).
std::unique_lock<std::mutex> MenuLock(Context* c, const uint64_t* a) {
    auto* pWrapper = vcsResolveObject<WindowMenuObject>(c, a[0]);
    return pWrapper != nullptr ? std::unique_lock<std::mutex>(pWrapper->GetLock())
                               : std::unique_lock<std::mutex>();
}

}  // namespace

const char16_t* vcs_nakedcall_MirelGL_WindowMenu_CreateMenu(Context* c, uint64_t* a) {
    auto* pWrapper = vcsResolveObject<WindowMenuObject>(c, a[0]);
    if (pWrapper == nullptr) {
        return u"invalid this pointer at WindowMenu::CreateMenu";
    }
    // ConvertAndBuild locks the menu itself, and std::mutex is not recursive, so MenuLock must not
    // be held here. Its result is dropped: VM code receives 0.
    pWrapper->ConvertAndBuild(c, a[1], vcsSlotInt(a[2]), false);
    vcsSetResultU64(c, 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_WindowMenu_CreatePopupMenu(Context* c, uint64_t* a) {
    auto* pWrapper = vcsResolveObject<WindowMenuObject>(c, a[0]);
    if (pWrapper == nullptr) {
        return u"invalid this pointer at WindowMenu::CreatePopupMenu";
    }
    pWrapper->ConvertAndBuild(c, a[1], vcsSlotInt(a[2]), true);
    vcsSetResultU64(c, 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_WindowMenu_DeleteMenu(Context* c, uint64_t* a) {
    WINDOW_MENU_BEGIN(DeleteMenu)
    auto lock = MenuLock(c, a);
    pMenu->DeleteMenu();
    vcsSetResultU64(c, 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_WindowMenu_ShowPopupMenu(Context* c, uint64_t* a) {
    WINDOW_MENU_BEGIN(ShowPopupMenu)
    auto* pWindow = vcsResolveObject<MirelGL::MGLAbstractWindow>(c, a[1]);
    if (pWindow == nullptr) {
        vcsSetResultInt(c, 1);
        return nullptr;
    }
    // One slot carries both coordinates, x in the low half and y in the high half:
    // 0x0000001E00000014 gives x = 20 and y = 30. The casts keep negative values.
    const int32_t x = int32_t(uint32_t(a[2]));
    const int32_t y = int32_t(uint32_t(a[2] >> 32));
    auto lock = MenuLock(c, a);
    vcsSetResultInt(c, pMenu->ShowPopupMenu(double(x), double(y), pWindow));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_WindowMenu_EnableMenuItem(Context* c, uint64_t* a) {
    WINDOW_MENU_BEGIN(EnableMenuItem)
    SSystem::SString strName;
    // The name is copied out of VM memory before the lock is taken, and a pointer that does not
    // map reaches the engine as an empty name.
    vcsReadInputText(c, a[1], strName);
    auto lock = MenuLock(c, a);
    vcsSetResultInt(c, pMenu->EnableMenuItem(strName.GetText(), vcsSlotBool(a[2])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_WindowMenu_CheckMenuItem(Context* c, uint64_t* a) {
    WINDOW_MENU_BEGIN(CheckMenuItem)
    SSystem::SString strName;
    vcsReadInputText(c, a[1], strName);
    auto lock = MenuLock(c, a);
    vcsSetResultInt(c, pMenu->CheckMenuItem(strName.GetText(), vcsSlotBool(a[2])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_WindowMenu_SetMenuItemText(Context* c, uint64_t* a) {
    WINDOW_MENU_BEGIN(SetMenuItemText)
    SSystem::SString strName;
    SSystem::SString strText;
    vcsReadInputText(c, a[1], strName);
    vcsReadInputText(c, a[2], strText);
    auto lock = MenuLock(c, a);
    vcsSetResultInt(c, pMenu->SetMenuItemText(strName.GetText(), strText.GetText()));
    return nullptr;
}

#undef WINDOW_MENU_BEGIN

Object* vcs_new_object_MirelGL_WindowMenu(Context*, uint32_t) {
    return new WindowMenuObject;
}
