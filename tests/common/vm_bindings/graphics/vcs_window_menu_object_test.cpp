// The window-menu natives: VM item records converted into the engine's
// descriptors (counts, terminators, submenus, unmapped texts), the limits
// that keep a malformed record graph from recursing without end, and the
// item natives by name.
#include "common/vm_bindings/graphics/vcs_window_menu_object.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/graphics/window/mgl_window_menu.h"
#include "common/vm_bindings/graphics/vcs_window_natives.h"
#include "graphics_bindings_test_support.h"
#include "support/window_display.h"

namespace {

using namespace VCSMirel2;
using GraphicsBindingsTest::GraphicsRig;
using MirelGL::MGLWindowMenu;

// Holds one menu object, both as the handle that natives take and as the pointer that the checks
// read. A test lays out 40-byte item records in VM memory, calls Create, and then compares the
// engine's item tree with the records.
class MenuRig : public GraphicsRig {
public:
    MenuRig() {
        m_nMenu = Add(vcs_new_object_MirelGL_WindowMenu(Ctx(), 0));
        m_pMenu = ObjectOf<WindowMenuObject>(m_nMenu);
    }
    // An array of n records (plus nSpare zero records) at the end of a
    // memory object of its own.
    uint64_t Records(uint32_t n, uint32_t nSpare = 0) {
        const uint32_t nBytes = (n + nSpare) * 40;
        return AtEnd(nBytes);
    }
    VMMenuItem* At(uint64_t nArray, uint32_t i) {
        return static_cast<VMMenuItem*>(Host(nArray + uint64_t(i) * 40, 40));
    }
    // Caption and name are stored as two separate texts in VM memory, so each converted item
    // accounts for two in GetTextCount. Without the popup flag in nFlags, a submenu pointer given
    // here is ignored.
    void Item(uint64_t nArray, uint32_t i, uint32_t nFlags, const std::u16string& name,
              uint64_t nSub = 0, int32_t nSubCount = 0) {
        VMMenuItem* p = At(nArray, i);
        p->nFlags = nFlags;
        p->nValue = i;
        p->pCaption = Text(u"Caption " + name);
        p->pName = Text(name);
        p->pSubItems = nSub;
        p->nSubItems = nSubCount;
    }
    // The count goes through uint32_t first, so -1 becomes 0xFFFFFFFF in the argument word and is
    // not widened to 64 set bits.
    std::u16string Create(uint64_t nItems, int32_t nCount, bool bPopup = false) {
        return Call(
            bPopup ? u"MirelGL::WindowMenu::CreatePopupMenu" : u"MirelGL::WindowMenu::CreateMenu",
            {m_nMenu, nItems, uint64_t(uint32_t(nCount))});
    }
    size_t Items() const { return m_pMenu->GetItems().size(); }

    // Members are initialised before the constructor body runs, so this is in place before the
    // menu is created.
    qgx_test::HeadlessWindows m_headless;
    uint64_t m_nMenu;
    WindowMenuObject* m_pMenu;
};

// One menu serves all the cases, so a case that wants 0 also shows that the items of the case
// before it were removed: "count 2 of three" leaves two, and the null pointer after it leaves
// none.
TEST(VmWindowMenu, RecordCountsAndTerminators) {
    MenuRig rig;
    // Three records, then a terminator, in an object that ends there.
    const uint64_t nThree = rig.Records(3, 1);
    for (uint32_t i = 0; i < 3; ++i) {
        rig.Item(nThree, i, 0, u"item" + std::u16string(1, char16_t(u'0' + i)));
    }
    // Two records and no terminator before the object ends.
    const uint64_t nOpen = rig.Records(2);
    rig.Item(nOpen, 0, 0, u"a");
    rig.Item(nOpen, 1, 0, u"b");
    // A positive count is mapped as one block: 3 records need 120 bytes, nOpen has 80, and so none
    // are taken instead of the two that exist. A negative count goes record by record and stops at
    // a terminator or where the object ends, which yields both records of nOpen.
    struct Case {
        const char* name;
        uint64_t nItems;
        int32_t nCount;
        size_t nWant;
    } cases[] = {
        {"count -1 up to the terminator", nThree, -1, 3},
        {"count 2 of three", nThree, 2, 2},
        {"null pointer", 0, 3, 0},
        {"count 0", nThree, 0, 0},
        {"negative count stops at the object's end", nOpen, -5, 2},
        {"count past the object's end maps nothing", nOpen, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.Create(c.nItems, c.nCount), u"<null>");
        // r0 is 0 in all cases, including those that leave the menu empty, so the number of items
        // is the only sign of what was converted.
        EXPECT_EQ(rig.R0(), 0u);
        EXPECT_EQ(rig.Items(), c.nWant);
    }
    EXPECT_EQ(rig.Create(nThree, -1, true), u"<null>");
    EXPECT_EQ(rig.Items(), 3u);
    EXPECT_NE(rig.m_pMenu->FindItem(u"item2"), nullptr);
    EXPECT_EQ(rig.m_pMenu->FindItem(u"item2")->text, SSystem::SString(u"Caption item2"));
}

// Both top records name the same submenu array, so the flag is the only thing that decides whether
// its two items appear. The search by name at the end goes down into submenus, since sub1 exists
// only there.
TEST(VmWindowMenu, SubmenusOnlyWithTheirFlag) {
    MenuRig rig;
    const uint64_t nSub = rig.Records(2);
    rig.Item(nSub, 0, 0, u"sub0");
    rig.Item(nSub, 1, 0, u"sub1");
    const uint64_t nTop = rig.Records(2);
    rig.Item(nTop, 0, MGLWindowMenu::itemPopup, u"with", nSub, 2);
    rig.Item(nTop, 1, 0, u"without", nSub, 2);  // the pointer is ignored
    // An unmapped caption gives an empty text, no error.
    rig.At(nTop, 1)->pCaption = 0xDEAD00000000ull;
    EXPECT_EQ(rig.Create(nTop, 2), u"<null>");
    ASSERT_EQ(rig.Items(), 2u);
    EXPECT_EQ(rig.m_pMenu->GetItems()[0]->subItems.size(), 2u);
    EXPECT_TRUE(rig.m_pMenu->GetItems()[1]->subItems.empty());
    EXPECT_TRUE(rig.m_pMenu->GetItems()[1]->text.IsEmpty());
    EXPECT_NE(rig.m_pMenu->FindItem(u"sub1"), nullptr);
}

TEST(VmWindowMenu, SecondCreateReplacesTheMenuAndItsLists) {
    MenuRig rig;
    const uint64_t nFirst = rig.Records(2);
    rig.Item(nFirst, 0, 0, u"first0");
    rig.Item(nFirst, 1, 0, u"first1");
    const uint64_t nSecond = rig.Records(1);
    rig.Item(nSecond, 0, 0, u"second");
    EXPECT_EQ(rig.Create(nFirst, 2), u"<null>");
    // Two items with a caption and a name each make 4 texts. The second menu has one item and so 2
    // texts and one descriptor array; anything higher would mean that the first menu's lists were
    // still held.
    EXPECT_EQ(rig.m_pMenu->GetTextCount(), 4u);
    EXPECT_EQ(rig.Create(nSecond, 1), u"<null>");
    EXPECT_EQ(rig.Items(), 1u);
    EXPECT_EQ(rig.m_pMenu->GetTextCount(), 2u);
    EXPECT_EQ(rig.m_pMenu->GetDescriptorArrayCount(), 1u);
    EXPECT_EQ(rig.m_pMenu->FindItem(u"first0"), nullptr);
    // The engine keeps its own texts: freeing the records changes nothing.
    rig.Vm().FreeMemory(nSecond, rig.Ctx());
    // The records are already freed at this point. The lookup of "second" and the change of its
    // caption can only work on what the engine copied.
    EXPECT_EQ(rig.Call(u"MirelGL::WindowMenu::SetMenuItemText",
                       {rig.m_nMenu, rig.Text(u"second"), rig.Text(u"renamed")}),
              u"<null>");
    EXPECT_EQ(rig.m_pMenu->FindItem(u"second")->text, SSystem::SString(u"renamed"));
    EXPECT_EQ(rig.Call(u"MirelGL::WindowMenu::DeleteMenu", {rig.m_nMenu}), u"<null>");
    EXPECT_EQ(rig.Items(), 0u);
}

// Record graphs the engine refuses: the conversion stops at the engine's
// limits, hands on what the engine then refuses, and r0 stays 0.
TEST(VmWindowMenu, MalformedGraphsEndWithoutItems) {
    MenuRig rig;
    // A submenu that is its own array.
    const uint64_t nSelf = rig.Records(1);
    // The count is -1 and the object holds a single record, so each level reads one item and then
    // meets the object's end. Only the depth limit stops the descent.
    rig.Item(nSelf, 0, MGLWindowMenu::itemPopup, u"self", nSelf, -1);
    // A two-level cycle.
    const uint64_t nA = rig.Records(1);
    const uint64_t nB = rig.Records(1);
    rig.Item(nA, 0, MGLWindowMenu::itemPopup, u"a", nB, 1);
    rig.Item(nB, 0, MGLWindowMenu::itemPopup, u"b", nA, 1);
    // Chains of nested submenus, 16 and 17 levels deep.
    auto chain = [&](uint32_t nLevels) {
        uint64_t nInner = 0;
        for (uint32_t i = 0; i < nLevels; ++i) {
            const uint64_t n = rig.Records(1);
            rig.Item(n, 0, nInner != 0 ? MGLWindowMenu::itemPopup : 0,
                     u"level" + std::u16string(1, char16_t(u'A' + i)), nInner, 1);
            nInner = n;
        }
        return nInner;
    };
    const uint64_t nDeep16 = chain(MGLWindowMenu::kMaxDepth);
    const uint64_t nDeep17 = chain(MGLWindowMenu::kMaxDepth + 1);
    // One level with more items than the engine takes.
    const uint32_t nMany = MGLWindowMenu::kMaxItems + 1;
    const uint64_t nWide = rig.Alloc(nMany * 40);
    // Non-zero flags keep these records from being all zero, the form that serves as a terminator.
    // Captions and names stay null, which is enough for counting.
    for (uint32_t i = 0; i < nMany; ++i) {
        rig.At(nWide, i)->nFlags = 0x10;
    }
    // The accepted cases mark the exact limits: 16 levels pass and 17 do not, kMaxItems items pass
    // and one more does not. A refused graph leaves no items at all, not a menu cut short, and
    // still reports no error text.
    struct Case {
        const char* name;
        uint64_t nItems;
        int32_t nCount;
        size_t nWant;
    } cases[] = {
        {"self", nSelf, 1, 0},
        {"cycle", nA, 1, 0},
        {"16 levels", nDeep16, 1, 1},
        {"17 levels", nDeep17, 1, 0},
        {"too many items", nWide, int32_t(nMany), 0},
        {"as many as it takes", nWide, int32_t(nMany - 1), nMany - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.Create(c.nItems, c.nCount), u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
        EXPECT_EQ(rig.Items(), c.nWant);
    }
}

// Item natives report an unknown name through r0, while a wrong `this` gives an error text. The
// two channels are checked separately.
TEST(VmWindowMenu, ItemNativesAndErrors) {
    MenuRig rig;
    const uint64_t nTop = rig.Records(1);
    rig.Item(nTop, 0, 0, u"known");
    EXPECT_EQ(rig.Create(nTop, 1), u"<null>");
    // The engine's own answers, by name.
    MGLWindowMenu engine;
    const uint64_t nUnknown = rig.Text(u"unknown");
    EXPECT_EQ(rig.Call(u"MirelGL::WindowMenu::EnableMenuItem", {rig.m_nMenu, nUnknown, 1}),
              u"<null>");
    // The expected code comes from an empty engine menu, which cannot know the name either, so the
    // test does not depend on the number. r0 is narrowed to 32 bits because the engine's result is
    // a signed int.
    EXPECT_EQ(int32_t(rig.R0()), engine.EnableMenuItem(u"unknown", true));
    EXPECT_NE(int32_t(rig.R0()), 0);
    EXPECT_EQ(rig.Call(u"MirelGL::WindowMenu::CheckMenuItem", {rig.m_nMenu, rig.Text(u"known"), 1}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_NE(rig.m_pMenu->FindItem(u"known")->flags & MGLWindowMenu::itemChecked, 0u);
    // ShowPopupMenu on a handle that is no window: 1 and nothing shown.
    EXPECT_EQ(rig.Call(u"MirelGL::WindowMenu::ShowPopupMenu", {rig.m_nMenu, rig.m_nMenu, 0, 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    const struct {
        const char16_t* native;
        const char16_t* error;
    } bad[] = {
        {u"MirelGL::WindowMenu::CreateMenu", u"invalid this pointer at WindowMenu::CreateMenu"},
        {u"MirelGL::WindowMenu::CreatePopupMenu",
         u"invalid this pointer at WindowMenu::CreatePopupMenu"},
        {u"MirelGL::WindowMenu::DeleteMenu", u"invalid this pointer at WindowMenu::DeleteMenu"},
        {u"MirelGL::WindowMenu::ShowPopupMenu",
         u"invalid this pointer at WindowMenu::ShowPopupMenu"},
        {u"MirelGL::WindowMenu::EnableMenuItem",
         u"invalid this pointer at WindowMenu::EnableMenuItem"},
        {u"MirelGL::WindowMenu::CheckMenuItem",
         u"invalid this pointer at WindowMenu::CheckMenuItem"},
        {u"MirelGL::WindowMenu::SetMenuItemText",
         u"invalid this pointer at WindowMenu::SetMenuItemText"},
    };
    // nTop is the address of item records, not an object handle, so it must fail as `this`. The
    // other arguments are zero, and the text still names `this`, so that check wins over any
    // complaint about them.
    for (const auto& b : bad) {
        EXPECT_EQ(rig.Call(b.native, {nTop, 0, 0, 0}), b.error);
    }
}

// Two VM threads that build, change and delete one menu at the same time:
// each call finds the menu's lists and items whole (one call at a time),
// and the menu ends as one of the calls left it.
TEST(VmWindowMenu, TwoThreadsUseOneMenu) {
    MenuRig rig;
    const uint64_t nSub = rig.Records(3);
    for (uint32_t i = 0; i < 3; ++i) {
        rig.Item(nSub, i, 0, u"sub" + std::u16string(1, char16_t(u'0' + i)));
    }
    const uint64_t nTop = rig.Records(2);
    rig.Item(nTop, 0, MGLWindowMenu::itemPopup, u"file", nSub, 3);
    rig.Item(nTop, 1, 0, u"quit");
    const uint64_t nName = rig.Text(u"sub1");
    const uint64_t nText = rig.Text(u"renamed");
    std::atomic<int> nErrors{0};
    // Each thread needs its own context, as two calls cannot share one. The second thread uses the
    // local one, set to running by hand; the test thread keeps the rig's context and leaves its
    // local unused.
    auto work = [&](bool bOther) {
        VCSMirel2::Context own;
        own.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(own.runState).store(VCSMirel2Processor::RUN_RUNNING);
        VCSMirel2::Context* c = bOther ? &own : rig.Ctx();
        // The divisors 3, 2 and 7 share no factor, so the mix of create, change and delete repeats
        // only after 42 rounds and the two threads meet in many combinations.
        for (int i = 0; i < 300; ++i) {
            const std::u16string strCreate =
                rig.CallOn(c,
                           i % 3 == 0 ? u"MirelGL::WindowMenu::CreateMenu"
                                      : u"MirelGL::WindowMenu::CreatePopupMenu",
                           {rig.m_nMenu, nTop, 2});
            const std::u16string strChange =
                rig.CallOn(c,
                           i % 2 == 0 ? u"MirelGL::WindowMenu::SetMenuItemText"
                                      : u"MirelGL::WindowMenu::CheckMenuItem",
                           {rig.m_nMenu, nName, i % 2 == 0 ? nText : 1});
            const std::u16string strDelete =
                i % 7 == 0 ? rig.CallOn(c, u"MirelGL::WindowMenu::DeleteMenu", {rig.m_nMenu})
                           : u"<null>";
            // Only error texts are counted. The other thread may delete the menu between this
            // thread's create and its change, so a change that finds no item is legitimate, and
            // its r0 is not checked.
            if (strCreate != u"<null>" || strChange != u"<null>" || strDelete != u"<null>") {
                ++nErrors;
            }
        }
    };
    std::thread other(work, true);
    work(false);
    other.join();
    EXPECT_EQ(nErrors.load(), 0);
    // What the loops leave behind depends on how the threads interleaved, so the menu is built
    // once more before anything is counted.
    EXPECT_EQ(rig.Create(nTop, 2, true), u"<null>");
    EXPECT_EQ(rig.Items(), 2u);
    ASSERT_NE(rig.m_pMenu->FindItem(u"sub2"), nullptr);
    // One array for the top level and one for the submenu. The texts come from 2 top items and 3
    // sub items with two each, 10 in all; leftovers from the 600 earlier creates would raise
    // either count.
    EXPECT_EQ(rig.m_pMenu->GetDescriptorArrayCount(), 2u);
    EXPECT_EQ(rig.m_pMenu->GetTextCount(), 10u);
}

}  // namespace
