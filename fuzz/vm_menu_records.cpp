// VM menu-item records as a VM program may hand them to CreateMenu and
// CreatePopupMenu: a few blocks of VM memory filled with 40-byte records
// whose caption, name and submenu pointers are made from the bytes (into any
// block, at any offset, past a block's end, null or unmapped) with any
// count, so record graphs may nest deeply, reach themselves, end without a
// terminator or name texts that do not map. The conversion ends within the
// engine's limits, a refused menu adds nothing, and the sanitizers are the
// oracle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/vm/vcs_context.h"
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"
#include "common/vm_bindings/graphics/vcs_window_menu_object.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "vm_fuzz_support.h"

using namespace VCSMirel2;
using MirelGL::MGLWindowMenu;

namespace {

class MenuRecordReader {
public:
    MenuRecordReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint32_t U32() {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) {
            n |= uint32_t(Byte()) << (8 * i);
        }
        return n;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

size_t MenuRecordDepth(const std::vector<MGLWindowMenu::Item*>& items, size_t* pCount) {
    size_t nDeepest = 0;
    for (const MGLWindowMenu::Item* item : items) {
        ++*pCount;
        const size_t d = MenuRecordDepth(item->subItems, pCount);
        nDeepest = d > nDeepest ? d : nDeepest;
    }
    return items.empty() ? 0 : nDeepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool s_bRegistered = vcsRegisterGraphicsBindings();
    (void)s_bRegistered;
    vm_fuzz::FuzzVM vm;
    Context c;
    c.vm = &vm;
    std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
    MenuRecordReader in(data, size);

    // Blocks of records (a few of their own, so that ends are object ends)
    // and a block of texts.
    const uint32_t nRecords[] = {1, 3, 8, 24};
    std::vector<std::pair<uint64_t, uint32_t>> blocks;
    for (uint32_t n : nRecords) {
        const uint64_t p = vm.AllocateMemory(n * 40, 0);
        if (p != 0) {
            std::memset(vm.GetHostPointer(p, n * 40), 0, n * 40);
            blocks.emplace_back(p, n * 40);
        }
    }
    const uint64_t nTexts = vm.AllocateMemory(64, 0);
    if (blocks.empty() || nTexts == 0) {
        return 0;
    }
    {
        // "ID_A", "ID_B" and a text without its NUL at the block's end.
        const char16_t texts[32] = {u'I', u'D', u'_', u'A', 0,    u'I', u'D', u'_',
                                    u'B', 0,    u'x', 0,    u'y', u'y', u'y', u'y',
                                    u'y', u'y', u'y', u'y', u'y', u'y', u'y', u'y',
                                    u'y', u'y', u'y', u'y', u'y', u'y', u'y', u'y'};
        std::memcpy(vm.GetHostPointer(nTexts, 64), texts, 64);
    }
    auto pointer = [&](uint8_t nPick) -> uint64_t {
        switch (nPick % 8) {
            case 0:
                return 0;
            case 1:
                return nTexts + 2 * ((nPick >> 3) % 33);  // 64 and past: no text
            case 2:
                return 0xBAD0000000000000ull;
            default: {
                const auto& [p, nSize] = blocks[(nPick >> 3) % blocks.size()];
                // Record starts, and now and then an odd offset or the end.
                const uint32_t nAt = (nPick & 0x80) != 0 ? (nPick * 7) % (nSize + 1)
                                                         : 40 * (((nPick >> 5) & 3) % (nSize / 40));
                return p + nAt;
            }
        }
    };
    // Fill the records.
    for (const auto& [p, nSize] : blocks) {
        auto* pRecords = static_cast<VMMenuItem*>(vm.GetHostPointer(p, nSize));
        for (uint32_t i = 0; i < nSize / 40 && !in.Empty(); ++i) {
            VMMenuItem& r = pRecords[i];
            const uint8_t nFlags = in.Byte();
            r.nFlags = (nFlags & 1 ? MGLWindowMenu::itemChecked : 0) |
                       (nFlags & 2 ? MGLWindowMenu::itemDisabled : 0) |
                       (nFlags & 4 ? MGLWindowMenu::itemSeparator : 0) |
                       (nFlags & 8 ? MGLWindowMenu::itemPopup : 0) |
                       (nFlags & 16 ? 0 : MGLWindowMenu::itemCheckMark);
            if ((nFlags & 0xE0) == 0xE0) {
                r.nFlags = 0;  // a terminator
            }
            r.nValue = in.Byte();
            r.pCaption = pointer(in.Byte());
            r.pName = pointer(in.Byte());
            r.pSubItems = pointer(in.Byte());
            r.nSubItems = int32_t(int8_t(in.Byte()));
            if ((nFlags & 0x10) != 0 && (nFlags & 0x40) != 0) {
                r.nSubItems = int32_t(in.U32());  // huge or negative
            }
        }
    }

    auto* pMenu = new WindowMenuObject();
    uint64_t nMenu;
    {
        WorldLock world;
        nMenu = vm.AddObject(pMenu, 0);
    }
    for (int nCall = 0; nCall < 4 && !in.Empty(); ++nCall) {
        uint64_t slots[8] = {nMenu, pointer(in.Byte()), uint64_t(int64_t(int8_t(in.Byte())))};
        if ((slots[2] & 0x40) != 0) {
            slots[2] = in.U32();
        }
        const bool bPopup = (in.Byte() & 1) != 0;
        if (bPopup) {
            vcs_nakedcall_MirelGL_WindowMenu_CreatePopupMenu(&c, slots);
        } else {
            vcs_nakedcall_MirelGL_WindowMenu_CreateMenu(&c, slots);
        }
        size_t nItems = 0;
        const size_t nDepth = MenuRecordDepth(pMenu->GetItems(), &nItems);
        if (nDepth > MGLWindowMenu::kMaxDepth || nItems > MGLWindowMenu::kMaxItems ||
            nItems != pMenu->m_index.size()) {
            std::abort();
        }
        uint64_t item[8] = {nMenu, nTexts, 1, 0};
        vcs_nakedcall_MirelGL_WindowMenu_CheckMenuItem(&c, item);
        item[1] = nTexts + 10;
        item[2] = nTexts + 20;
        vcs_nakedcall_MirelGL_WindowMenu_SetMenuItemText(&c, item);
    }
    // The records go before the menu: the engine keeps its own texts.
    for (const auto& block : blocks) {
        vm.FreeMemory(block.first, &c);
    }
    uint64_t item[8] = {nMenu, 0, 0, 0};
    vcs_nakedcall_MirelGL_WindowMenu_EnableMenuItem(&c, item);
    vcs_nakedcall_MirelGL_WindowMenu_DeleteMenu(&c, item);
    return 0;
}
