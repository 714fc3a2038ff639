// The window menu: descriptors to items, command numbers, changes of built
// and unbuilt items, the popup on the window's UI thread, and the limits on
// what descriptors may describe.
#include "common/graphics/window/mgl_window_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/graphics/window/mgl_generic_window.h"
#include "platform/ui/window_menu.h"
#include "platform/io/child_process.h"
#include "platform/ui/menu_drawing.h"
#include "support/artefact_png.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;
using D = MGLMenuItemDescriptor;
using M = MGLWindowMenu;

TEST(MGLWindowMenu, CommandNumbersArePerNameAndProcessWide) {
    uint32_t count = M::m_mapCommandIDs.GetLength();
    uint32_t first = M::CommandIdFromName(u"ID_MENU_TEST_FIRST_NEW_NAME");
    uint32_t next = M::CommandIdFromName(u"ID_MENU_TEST_NEXT_NEW_NAME");
    EXPECT_EQ(first, 4096 + count);
    EXPECT_EQ(next, first + 1);
    EXPECT_EQ(M::CommandIdFromName(u"ID_MENU_TEST_FIRST_NEW_NAME"), first);
    EXPECT_EQ(M::CommandIdFromName(u""), 0u);
    EXPECT_EQ(M::CommandIdFromName(nullptr), 0u);
    SSystem::SString name;
    ASSERT_TRUE(M::CommandNameFromId(next, name));
    EXPECT_EQ(name, SSystem::SString(u"ID_MENU_TEST_NEXT_NEW_NAME"));
    EXPECT_FALSE(M::CommandNameFromId(4095, name));
    EXPECT_FALSE(M::CommandNameFromId(4096 + M::m_mapCommandIDs.GetLength(), name));
    // Two menus that use one name give it one number.
    D items[] = {{0, 0, u"Open", u"ID_MENU_TEST_SHARED"}};
    M a, b;
    ASSERT_EQ(a.CreateMenu(items, 1), 0);
    ASSERT_EQ(b.CreatePopupMenu(items, 1), 0);
    EXPECT_EQ(a.GetItems()[0]->nCommandId, b.GetItems()[0]->nCommandId);
    EXPECT_TRUE(Platform::IsNativePopupMenu(b.GetMenuHandle()));
    EXPECT_FALSE(Platform::IsNativePopupMenu(a.GetMenuHandle()));
}

TEST(MGLWindowMenu, DescriptorsBecomeNativeItems) {
    D file[] = {
        {M::itemCheckMark | M::itemChecked, 7, u"\u4fdd\u5b58", u"ID_SAVE"},
        {M::itemSeparator, 0, u"-", u"ID_MENU_TEST_SEPARATOR"},
        {M::itemRadioCheck | M::itemChecked | M::itemDisabled, 0, u"Radio", u"ID_RADIO"},
        {M::itemChecked, 0, u"Plain", nullptr},  // checked, but no check-mark kind
        {},                                      // the end of a list of count -1
        {0, 0, u"never read", u"ID_NEVER"},
    };
    D bar[] = {{M::itemPopup, 0, u"\u30d5\u30a1\u30a4\u30eb", u"ID_FILE", file, -1}};
    M menu;
    ASSERT_EQ(menu.CreateMenu(bar, 1), 0);
    ASSERT_EQ(menu.GetItems().size(), 1u);
    const M::Item* top = menu.GetItems()[0];
    ASSERT_EQ(top->subItems.size(), 4u);
    EXPECT_EQ(top->subItems[0]->second, 7u);
    std::vector<Platform::MenuItemInfo> shown = Platform::GetNativeMenuItems(menu.GetMenuHandle());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB");
    ASSERT_NE(shown[0].submenu, nullptr);
    std::vector<Platform::MenuItemInfo> sub = Platform::GetNativeMenuItems(shown[0].submenu);
    ASSERT_EQ(sub.size(), 4u);
    EXPECT_EQ(sub[0].text, "\xE4\xBF\x9D\xE5\xAD\x98");
    EXPECT_TRUE(sub[0].checked);
    EXPECT_EQ(sub[0].id, M::CommandIdFromName(u"ID_SAVE"));
    // A separator has no number, even with a name.
    EXPECT_TRUE(sub[1].separator);
    EXPECT_EQ(sub[1].id, 0u);
    EXPECT_EQ(top->subItems[1]->nCommandId, 0u);
    EXPECT_TRUE(sub[2].radio && sub[2].checked && sub[2].disabled);
    EXPECT_FALSE(sub[3].checked);
    EXPECT_EQ(sub[3].id, 0u);  // no name, no number
    EXPECT_EQ(menu.FindItem(u"ID_NEVER"), nullptr);
    menu.DeleteMenu();
    EXPECT_EQ(menu.GetMenuHandle(), nullptr);
    EXPECT_TRUE(menu.m_index.empty());
}

TEST(MGLWindowMenu, ChangesToAnUnbuiltMenuShowAtTheBuild) {
    D items[] = {{M::itemCheckMark, 0, u"Grid", u"ID_GRID"}, {0, 0, u"Old", u"ID_TEXT"}};
    M menu;
    ASSERT_EQ(menu.SetMenuItems(menu.m_items, items, 2), 0);
    EXPECT_EQ(menu.CheckMenuItem(u"ID_GRID", true), 1);
    EXPECT_EQ(menu.EnableMenuItem(u"ID_TEXT", false), 1);
    EXPECT_EQ(menu.SetMenuItemText(u"ID_UNKNOWN", u"x"), 1);
    menu.m_hMenu = menu.BuildMenu(menu.m_items, false);
    std::vector<Platform::MenuItemInfo> shown = Platform::GetNativeMenuItems(menu.m_hMenu);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].checked);
    EXPECT_TRUE(shown[1].disabled);
    // Built: the change reaches the native item at once.
    EXPECT_EQ(menu.SetMenuItemText(u"ID_TEXT", u"\u65b0\u3057\u3044"), 0);
    EXPECT_EQ(menu.EnableMenuItem(u"ID_TEXT", true), 0);
    EXPECT_EQ(menu.CheckMenuItem(u"ID_GRID", false), 0);
    shown = Platform::GetNativeMenuItems(menu.m_hMenu);
    EXPECT_EQ(shown[1].text, "\xE6\x96\xB0\xE3\x81\x97\xE3\x81\x84");
    EXPECT_FALSE(shown[1].disabled);
    EXPECT_FALSE(shown[0].checked);
}

TEST(MGLWindowMenu, DescriptorsThatNestTooDeepLoopOrOverflowAreRefused) {
    // 16 levels are built; 17 are refused.
    for (uint32_t levels : {16u, 17u}) {
        std::vector<D> chain(levels);
        for (uint32_t i = 0; i < levels; ++i) {
            chain[i] = D{i + 1 < levels ? uint32_t{M::itemPopup} : 0u,
                         0,
                         u"level",
                         u"ID_LEVEL",
                         i + 1 < levels ? &chain[i + 1] : nullptr,
                         i + 1 < levels ? 1 : 0};
        }
        M menu;
        EXPECT_EQ(menu.CreateMenu(chain.data(), 1), levels <= 16 ? 0 : 1) << levels;
        EXPECT_EQ(menu.m_index.size(), levels <= 16 ? levels : 0u);
    }
    // A list that contains itself, directly or through another.
    D self[1];
    self[0] = D{M::itemPopup, 0, u"self", u"ID_SELF", self, 1};
    D outer[1], inner[1];
    outer[0] = D{M::itemPopup, 0, u"outer", u"ID_OUTER", inner, 1};
    inner[0] = D{M::itemPopup, 0, u"inner", u"ID_INNER", outer, 1};
    M menu;
    EXPECT_EQ(menu.CreateMenu(self, 1), 1);
    EXPECT_EQ(menu.CreateMenu(outer, 1), 1);
    EXPECT_TRUE(menu.m_index.empty());
    // Too many items, and a list of count -1 without its end.
    std::vector<D> many(M::kMaxItems + 1, D{0, 0, u"item", u"ID_MANY"});
    EXPECT_EQ(menu.CreateMenu(many.data(), static_cast<int32_t>(many.size())), 1);
    EXPECT_EQ(menu.CreateMenu(many.data(), -1), 1);
    EXPECT_EQ(menu.CreateMenu(many.data(), static_cast<int32_t>(M::kMaxItems)), 0);
    // The same list twice side by side is no loop.
    D leaf[] = {{0, 0, u"leaf", u"ID_LEAF"}};
    D twice[] = {{M::itemPopup, 0, u"a", u"ID_A", leaf, 1},
                 {M::itemPopup, 0, u"b", u"ID_B", leaf, 1}};
    EXPECT_EQ(menu.CreateMenu(twice, 2), 0);
}

class MenuCommands : public MGLCommandInterface {
public:
    bool OnCommand(MGLAbstractWindow*, const char16_t* name, uint64_t, uint64_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_names.push_back(name);
        return true;
    }
    std::vector<std::u16string> Names() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_names;
    }

private:
    std::mutex m_mutex;
    std::vector<std::u16string> m_names;
};

TEST(MGLWindowMenu, AttachedBarAndPopupOnTheUIThread) {
    qgx_test::HeadlessWindows headless;
    // A producer that shows the view at the client's scale.
    MGLGenericWindow window(new MGLWindowViewProducer);
    ASSERT_EQ(window.CreateDisplay(u"menu", 0, 320, 240, 0, 0), 0);
    MenuCommands commands;
    window.SetCommandInterface(&commands);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    D items[] = {{0, 0, u"\u958b\u304f", u"ID_MENU_TEST_OPEN"},
                 {0, 0, u"\u9589\u3058\u308b", u"ID_MENU_TEST_CLOSE"}};
    M menu;
    EXPECT_EQ(menu.ShowPopupMenu(1, 2, &window), 1);  // no menu yet
    ASSERT_EQ(menu.CreatePopupMenu(items, 2), 0);
    ASSERT_EQ(window.AttachMenu(&menu), 0);
    EXPECT_EQ(Platform::GetNativeWindowMenu(hWnd), menu.GetMenuHandle());
    uint32_t draws = Platform::GetNativeMenuBarDrawCount(hWnd);
    EXPECT_EQ(menu.EnableMenuItem(u"ID_MENU_TEST_OPEN", false), 0);
    EXPECT_EQ(Platform::GetNativeMenuBarDrawCount(hWnd), draws + 1);
    // The popup is tracked on the UI thread at the screen point; the chosen
    // item's name reaches the command interface.
    Platform::ScriptHeadlessMenuChoice(M::CommandIdFromName(u"ID_MENU_TEST_CLOSE"));
    EXPECT_EQ(menu.ShowPopupMenu(10.7, 20.2, &window), 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (commands.Names().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(commands.Names(), std::vector<std::u16string>{u"ID_MENU_TEST_CLOSE"});
    Platform::TrackedPopup tracked = Platform::GetHeadlessTrackedPopup();
    EXPECT_EQ(tracked.menu, menu.GetMenuHandle());
    EXPECT_EQ(tracked.owner, hWnd);
    EXPECT_EQ(tracked.threadId, window.GetUIThreadId());
    Platform::WindowPoint at{11, 20};  // rounded through single precision, then truncated
    Platform::ClientToScreen(hWnd, &at);
    EXPECT_EQ(tracked.x, at.x);
    EXPECT_EQ(tracked.y, at.y);
    // Deleting the menu detaches it from the window.
    menu.DeleteMenu();
    EXPECT_EQ(Platform::GetNativeWindowMenu(hWnd), nullptr);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

// The presses that reach the window's client area.
class MenuClientPresses : public MGLMouseInterface {
public:
    bool OnButtonDown(MGLAbstractWindow*, int32_t x, int32_t y, uint64_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_presses.emplace_back(x, y);
        return true;
    }
    std::vector<std::pair<int32_t, int32_t>> Presses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_presses;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<int32_t, int32_t>> m_presses;
};

bool MenuWaitUntil(const std::function<bool()>& done, int seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The drawn menu bar on a virtual X server: xdotool clicks a Japanese bar
// item and a Japanese row, and walks the menus with F10, Alt, the arrows,
// Enter and Esc; the chosen items' names reach the command interface. The
// open menu is kept as a screenshot.
TEST(MGLWindowMenuX11, DrawnBarAndPopupsTakeTheMouseAndKeys) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    if (Platform::FindProgram("xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    MGLGenericWindow window(new MGLWindowViewProducer);
    ASSERT_EQ(window.CreateDisplay(u"menu", 0, 320, 240, 0, 0), 0);
    MenuCommands commands;
    window.SetCommandInterface(&commands);
    MenuClientPresses presses;
    window.SetMouseInterface(&presses);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    D recent[] = {{0, 0, u"a.txt", u"ID_MENU_X11_RECENT_A"}};
    D file[] = {
        {0, 0, u"\u958b\u304f(&O)\tCtrl+O", u"ID_MENU_X11_OPEN"},
        {M::itemSeparator, 0, u"-", nullptr},
        {M::itemDisabled, 0, u"\u4fdd\u5b58(&S)", u"ID_MENU_X11_SAVE"},
        {M::itemPopup, 0, u"\u6700\u8fd1\u4f7f\u3063\u305f\u30d5\u30a1\u30a4\u30eb",
         u"ID_MENU_X11_RECENT", recent, 1},
        {M::itemCheckMark | M::itemChecked, 0, u"\u6298\u308a\u8fd4\u3057(&W)",
         u"ID_MENU_X11_WRAP"},
    };
    D edit[] = {{0, 0, u"\u30b3\u30d4\u30fc(&C)", u"ID_MENU_X11_COPY"},
                {0, 0, u"\u8cbc\u308a\u4ed8\u3051(&P)", u"ID_MENU_X11_PASTE"}};
    D bar[] = {{M::itemPopup, 0, u"\u30d5\u30a1\u30a4\u30eb(&F)", u"ID_MENU_X11_FILE", file, 5},
               {M::itemPopup, 0, u"\u7de8\u96c6(&E)", u"ID_MENU_X11_EDIT", edit, 2}};
    M menu;
    ASSERT_EQ(menu.CreateMenu(bar, 2), 0);
    ASSERT_EQ(window.AttachMenu(&menu), 0);
    std::vector<uint32_t> pixels;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(
        MenuWaitUntil([&] { return Platform::CaptureNativeWindow(hWnd, &pixels, &w, &h); }));
    // The strip lies above the client area, which kept its size.
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    Platform::WindowPoint origin{0, 0};
    ASSERT_TRUE(Platform::ClientToScreen(hWnd, &origin));
    Platform::DrawnMenus drawn = Platform::GetDrawnMenus(hWnd);
    ASSERT_EQ(drawn.bar.items.size(), 2u);
    EXPECT_EQ(drawn.bar.items[0].text, "\u30d5\u30a1\u30a4\u30eb(F)");
    auto xdotool = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        display.Run(arguments);
    };
    auto tracking = [&] { return Platform::GetDrawnMenus(hWnd).tracking; };
    // The menu's commands (the window sends commands of its own too).
    auto menuNames = [&] {
        std::vector<std::u16string> names;
        for (const std::u16string& name : commands.Names()) {
            if (name.rfind(u"ID_MENU_X11_", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    };
    auto names = [&](std::vector<std::u16string> expected) {
        return MenuWaitUntil([&] { return menuNames() == expected; });
    };
    // Click File on the strip: its popup opens below the bar item.
    const Platform::WindowRect fileItem = drawn.bar.items[0].rect;
    int32_t stripY = origin.y - Platform::kMenuBarHeight;
    xdotool({"mousemove", std::to_string(origin.x + fileItem.x + fileItem.width / 2),
             std::to_string(stripY + Platform::kMenuBarHeight / 2)});
    xdotool({"click", "1"});
    ASSERT_TRUE(MenuWaitUntil([&] {
        Platform::DrawnMenus now = Platform::GetDrawnMenus(hWnd);
        return now.tracking && now.popups.size() == 1 && now.bar.items[0].hot;
    }));
    drawn = Platform::GetDrawnMenus(hWnd);
    const Platform::DrawnPopup popup = drawn.popups[0];
    EXPECT_EQ(popup.rect.x, origin.x + fileItem.x);
    EXPECT_EQ(popup.rect.y, origin.y);
    ASSERT_EQ(popup.image.items.size(), 5u);
    EXPECT_TRUE(popup.image.items[1].separator);
    EXPECT_TRUE(popup.image.items[2].disabled);
    EXPECT_TRUE(popup.image.items[4].checked);
    // Hover the submenu row, then keep the screen with both popups open.
    auto rowCentre = [&](const Platform::DrawnPopup& p, size_t row) {
        const Platform::WindowRect& r = p.image.items[row].rect;
        return std::pair<std::string, std::string>{std::to_string(p.rect.x + r.x + r.width / 2),
                                                   std::to_string(p.rect.y + r.y + r.height / 2)};
    };
    auto [subX, subY] = rowCentre(popup, 3);
    xdotool({"mousemove", subX, subY});
    ASSERT_TRUE(MenuWaitUntil([&] { return Platform::GetDrawnMenus(hWnd).popups.size() == 2; }));
    // The screenshot of the strip and both popups (ImageMagick's import
    // overwrites the placeholder that names the artefact's path).
    std::string shot =
        qgx_test::SaveArtefactPng("mgl_window_menu_x11.png", std::vector<uint32_t>(1, 0), 1, 1);
    if (!Platform::FindProgram("import").empty() && !shot.empty()) {
        display.Run({"import", "-window", "root", "-crop",
                     "360x240+" + std::to_string(origin.x) + "+" + std::to_string(stripY), shot});
    }
    // Choose the checked Japanese row: its name reaches OnCommand.
    auto [wrapX, wrapY] = rowCentre(popup, 4);
    xdotool({"mousemove", wrapX, wrapY});
    xdotool({"click", "1"});
    EXPECT_TRUE(names({u"ID_MENU_X11_WRAP"}));
    EXPECT_TRUE(MenuWaitUntil([&] { return !tracking(); }));
    // The keyboard, with the pointer over the client area.
    xdotool({"mousemove", std::to_string(origin.x + 100), std::to_string(origin.y + 100)});
    const struct {
        std::vector<std::string> keys;
        std::vector<std::u16string> chosen;
    } cases[] = {
        {{"F10", "Right", "Down", "Return"}, {u"ID_MENU_X11_COPY"}},
        {{"alt", "Right", "Down", "Down", "Return"}, {u"ID_MENU_X11_PASTE"}},
        {{"F10", "Down", "Up", "Up", "Right", "Return"}, {u"ID_MENU_X11_RECENT_A"}},
        {{"F10", "Down", "Down", "Return"}, {}},  // the greyed row
        {{"F10", "Down", "Escape", "Escape"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::u16string> before = menuNames();
        xdotool({"key", c.keys[0]});
        ASSERT_TRUE(MenuWaitUntil(tracking)) << c.keys[0];
        for (size_t i = 1; i < c.keys.size(); ++i) {
            xdotool({"key", c.keys[i]});
        }
        if (!c.chosen.empty()) {
            std::vector<std::u16string> expected = before;
            expected.insert(expected.end(), c.chosen.begin(), c.chosen.end());
            EXPECT_TRUE(names(expected)) << c.keys[0] << " " << c.keys.back();
        } else if (c.keys.back() != "Escape") {
            xdotool({"key", "Escape"});
            xdotool({"key", "Escape"});
        }
        EXPECT_TRUE(MenuWaitUntil([&] { return !tracking(); })) << c.keys.back();
        EXPECT_EQ(menuNames().size(), before.size() + c.chosen.size());
    }
    // A popup of its own, shown at a point of the view on the UI thread.
    M context;
    ASSERT_EQ(context.CreatePopupMenu(edit, 2), 0);
    std::vector<std::u16string> before = menuNames();
    MGLWindowVector at{40, 50};
    window.ScreenPositionFromClient(at);
    EXPECT_EQ(context.ShowPopupMenu(40, 50, &window), 1);
    ASSERT_TRUE(MenuWaitUntil(tracking));
    drawn = Platform::GetDrawnMenus(hWnd);
    ASSERT_EQ(drawn.popups.size(), 1u);
    EXPECT_EQ(drawn.popups[0].rect.x, static_cast<int32_t>(at.x));
    EXPECT_EQ(drawn.popups[0].rect.y, static_cast<int32_t>(at.y));
    for (const char* key : {"Down", "Down", "Return"}) {
        xdotool({"key", key});
    }
    before.push_back(u"ID_MENU_X11_PASTE");
    EXPECT_TRUE(names(before));
    EXPECT_TRUE(MenuWaitUntil([&] { return !tracking(); }));
    // Clicks on the strip and the popups were the menu's; a click in the
    // client area is at client coordinates below the strip.
    xdotool({"mousemove", std::to_string(origin.x + 100), std::to_string(origin.y + 7)});
    xdotool({"click", "1"});
    EXPECT_TRUE(MenuWaitUntil([&] { return !presses.Presses().empty(); }));
    EXPECT_EQ(presses.Presses(), (std::vector<std::pair<int32_t, int32_t>>{{100, 7}}));
    window.SetMouseInterface(nullptr);
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace
