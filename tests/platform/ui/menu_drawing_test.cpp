// Drawn menus: labels, what the bar and popups draw (separators, greyed,
// checked and submenu items), the tracker under mouse and keys, and the
// headless window's bar tracked from scripted presses and keys.
#include "platform/ui/menu_drawing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/window_backend.h"
#include "platform/ui/window_menu.h"
#include "support/window_display.h"

namespace {

using namespace Platform;

// File holds five rows: 0 Open, 1 a separator, 2 the greyed Save, 3 Recent with its submenu, 4 the
// checked Wrap. Edit holds Copy and Paste, and the bar's third item, Help, is a command without a
// popup. The tests address rows by these indices and commands by these ids, so a new row belongs
// at the end.
struct MenuFixture {
    MenuHandle bar = CreateNativeMenu(false);
    MenuHandle file = CreateNativeMenu(true);
    MenuHandle edit = CreateNativeMenu(true);
    MenuHandle recent = CreateNativeMenu(true);
    MenuFixture() {
        // Position 9 lies past the end of each of these menus, so every insertion appends and the
        // rows keep the order written here.
        InsertNativeMenuItem(recent, 9, MenuItemInfo{.text = "a.txt", .id = 201});
        InsertNativeMenuItem(recent, 9, MenuItemInfo{.text = "b.txt", .id = 202});
        InsertNativeMenuItem(file, 9, MenuItemInfo{.text = "&Open\tCtrl+O", .id = 101});
        InsertNativeMenuItem(file, 9, MenuItemInfo{.separator = true});
        InsertNativeMenuItem(file, 9, MenuItemInfo{.disabled = true, .text = "&Save", .id = 102});
        InsertNativeMenuItem(file, 9, MenuItemInfo{.text = "&Recent", .submenu = recent});
        InsertNativeMenuItem(file, 9, MenuItemInfo{.checked = true, .text = "&Wrap", .id = 103});
        InsertNativeMenuItem(edit, 9, MenuItemInfo{.text = "&Copy", .id = 111});
        InsertNativeMenuItem(edit, 9, MenuItemInfo{.text = "&Paste", .id = 112});
        InsertNativeMenuItem(bar, 9, MenuItemInfo{.text = "&File", .submenu = file});
        InsertNativeMenuItem(bar, 9, MenuItemInfo{.text = "&Edit", .submenu = edit});
        InsertNativeMenuItem(bar, 9, MenuItemInfo{.text = "&Help", .id = 120});
    }
    // The bar alone is passed on: file and edit hang below it as submenus, and recent hangs below
    // file.
    ~MenuFixture() { DestroyNativeMenu(bar); }
};

const WindowRect kMenuTestScreen{0, 0, 800, 600};
// The strip covers y from 100 to 100 + kMenuBarHeight, so a popup of the bar is expected to start
// at that lower edge.
const WindowRect kMenuTestBar{100, 100, 400, kMenuBarHeight};

// The centre of a bar item or popup row on the screen.
WindowPoint BarItemCentre(const MenuFixture& f, size_t index) {
    // The bar is drawn again with the tracker's width and no hot item (-1) just to learn the item
    // rectangles. These are relative to the image, so the strip's screen origin is added to them.
    MenuImage bar = DrawMenuBar(GetNativeMenuItems(f.bar), kMenuTestBar.width, -1);
    const WindowRect& r = bar.items.at(index).rect;
    return {kMenuTestBar.x + r.x + r.width / 2, kMenuTestBar.y + r.y + r.height / 2};
}
// Reads the tracker's popups as they are now, so the popup at that level must already be open;
// at() throws otherwise. The result goes stale as soon as another popup takes the level.
WindowPoint RowCentre(const MenuTracker& t, size_t level, size_t row) {
    const MenuTracker::Open& open = t.Popups().at(level);
    MenuImage image = DrawPopup(GetNativeMenuItems(open.menu), -1);
    const WindowRect& r = image.items.at(row).rect;
    return {open.rect.x + r.x + r.width / 2, open.rect.y + r.y + r.height / 2};
}

TEST(PlatformMenuDrawing, LabelsTakeMnemonicsAndShortcuts) {
    // The part after the tab becomes the shortcut, and the mnemonic is stored in lower case
    // whatever the label has. A doubled ampersand gives one plain character and no mnemonic, an
    // ampersand at the end is dropped, and a byte that is not valid UTF-8 turns into U+FFFD.
    const struct {
        const char* text;
        std::u32string shown, shortcut;
        char32_t mnemonic;
    } cases[] = {
        {"&Open\tCtrl+O", U"Open", U"Ctrl+O", U'o'},
        {"Save && Quit", U"Save & Quit", U"", 0},
        {"\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB(&F)", U"\u30d5\u30a1\u30a4\u30eb(F)",
         U"", U'f'},
        {"trailing&", U"trailing", U"", 0},
        {"bad \xFF byte", U"bad \uFFFD byte", U"", 0},
    };
    for (const auto& c : cases) {
        MenuLabel label = ParseMenuLabel(c.text);
        EXPECT_EQ(label.text, c.shown) << c.text;
        EXPECT_EQ(label.shortcut, c.shortcut) << c.text;
        EXPECT_EQ(label.mnemonic, c.mnemonic) << c.text;
    }
}

// The pixels of a rectangle of an image that are neither face nor highlight.
std::vector<uint32_t> InkOf(const MenuImage& image, const WindowRect& r, uint32_t face) {
    // Just the one colour given as face is left out, so a caller passes the highlight for a hot
    // row and the plain face for the others. The rectangle must lie inside the image, as the pixel
    // index is not range checked.
    std::vector<uint32_t> ink;
    for (int32_t y = r.y; y < r.y + r.height; ++y) {
        for (int32_t x = r.x; x < r.x + r.width; ++x) {
            // Rows follow one another without padding, so the index is y * width + x. The top byte
            // is masked off because the colour constants are compared as plain 0xRRGGBB values.
            uint32_t p = image.pixels[static_cast<size_t>(y) * image.width + x] & 0xFFFFFF;
            if (p != face) {
                ink.push_back(p);
            }
        }
    }
    return ink;
}

TEST(PlatformMenuDrawing, PopupDrawsSeparatorsGreyedChecksAndSubmenus) {
    MenuFixture f;
    MenuImage image = DrawPopup(GetNativeMenuItems(f.file), 0);
    ASSERT_EQ(image.items.size(), 5u);
    // Measuring and drawing have to agree on the size, since a popup is placed by its measured
    // size and hit by its drawn rows.
    EXPECT_EQ(image.width, MeasurePopup(GetNativeMenuItems(f.file)).width);
    EXPECT_EQ(image.items[0].text, "Open");
    EXPECT_TRUE(image.items[0].hot);
    EXPECT_TRUE(image.items[1].separator);
    EXPECT_EQ(image.items[1].rect.height, kMenuSeparatorHeight);
    EXPECT_TRUE(image.items[2].disabled);
    EXPECT_TRUE(image.items[3].submenu);
    EXPECT_TRUE(image.items[4].checked);
    // The hot row is the highlight with light text; the greyed row has only
    // grey ink; the others black ink; the separator an etched line.
    std::vector<uint32_t> hot = InkOf(image, image.items[0].rect, kMenuHotFace);
    ASSERT_FALSE(hot.empty());
    std::vector<uint32_t> grey = InkOf(image, image.items[2].rect, kMenuFace);
    ASSERT_FALSE(grey.empty());
    for (uint32_t p : grey) {
        // The lowest byte stands in for brightness here: ink may be lighter than the grey text
        // colour, but a darker pixel, such as black text, fails.
        EXPECT_GE(p & 0xFF, kMenuGreyText & 0xFF) << std::hex << p;
    }
    // Row 3 is neither hot nor greyed, so it shows the ordinary text colour.
    std::vector<uint32_t> normal = InkOf(image, image.items[3].rect, kMenuFace);
    EXPECT_NE(std::find(normal.begin(), normal.end(), kMenuText), normal.end());
    std::vector<uint32_t> line = InkOf(image, image.items[1].rect, kMenuFace);
    EXPECT_NE(std::find(line.begin(), line.end(), kMenuEdge), line.end());
    // The tick sits in the check column of the checked row only.
    auto checkColumn = [&](size_t row) {
        WindowRect r = image.items[row].rect;
        // The leftmost 16 pixels of the row. Row 3 must have no ink there at all, which also means
        // that label text starts to the right of this column.
        return InkOf(image, WindowRect{r.x, r.y, 16, r.height}, kMenuFace).size();
    };
    EXPECT_GT(checkColumn(4), 0u);
    EXPECT_EQ(checkColumn(3), 0u);
    // The arrow sits at the right of the submenu row only.
    auto arrowColumn = [&](size_t row) {
        WindowRect r = image.items[row].rect;
        // The rightmost 14 pixels of the row. Row 4 has no submenu and no shortcut, so nothing may
        // reach that far.
        return InkOf(image, WindowRect{r.x + r.width - 14, r.y, 14, r.height}, kMenuFace).size();
    };
    EXPECT_GT(arrowColumn(3), 0u);
    EXPECT_EQ(arrowColumn(4), 0u);
}

TEST(PlatformMenuDrawing, BarHighlightsItsHotItem) {
    MenuFixture f;
    MenuImage bar = DrawMenuBar(GetNativeMenuItems(f.bar), 300, 1);
    ASSERT_EQ(bar.items.size(), 3u);
    EXPECT_EQ(bar.height, kMenuBarHeight);
    EXPECT_EQ(bar.width, 300);
    EXPECT_FALSE(bar.items[0].hot);
    EXPECT_TRUE(bar.items[1].hot);
    // Neighbouring items touch without a gap, so no point between File and Edit falls outside
    // both.
    EXPECT_EQ(bar.items[1].rect.x, bar.items[0].rect.x + bar.items[0].rect.width);
    const WindowRect& r = bar.items[1].rect;
    // Samples the pixel one step in from the item's top left corner, where the highlight is
    // expected rather than a letter.
    EXPECT_EQ(bar.pixels[static_cast<size_t>(r.y + 1) * bar.width + r.x + 1] & 0xFFFFFF,
              kMenuHotFace);
}

// Keys from the keyboard start (Alt or F10) to the command they choose.
TEST(PlatformMenuDrawing, KeysWalkTheBarAndPopups) {
    MenuFixture f;
    // With File hot and nothing open, Down or Enter opens its popup on Open. Up from there wraps
    // to Wrap and a second Up reaches Recent, where Right opens the submenu on a.txt; one more
    // Down and Enter give 202. In the greyed case the second Down passes the separator and lands
    // on Save, which Enter refuses, so tracking goes on. Left from File wraps round to Help, hence
    // 120.
    const struct {
        const char* name;
        std::vector<uint32_t> keys;
        bool done;
        uint32_t chosen;
    } cases[] = {
        {"down opens, enter chooses the first", {kVkDown, kVkReturn}, true, 101},
        {"separator and greyed rows are passed or refused",
         {kVkDown, kVkDown, kVkReturn},
         false,
         0},
        {"up wraps to the last", {kVkReturn, kVkUp, kVkReturn}, true, 103},
        {"right opens the submenu",
         {kVkDown, kVkUp, kVkUp, kVkRight, kVkDown, kVkReturn},
         true,
         202},
        {"left closes the submenu, right there opens it again",
         {kVkDown, kVkUp, kVkUp, kVkRight, kVkLeft, kVkRight, kVkReturn},
         true,
         201},
        {"right on a plain row moves on the bar",
         {kVkDown, kVkUp, kVkUp, kVkRight, kVkLeft, kVkDown, kVkRight, kVkReturn},
         true,
         111},
        {"right on the bar moves to Edit", {kVkRight, kVkDown, kVkDown, kVkReturn}, true, 112},
        {"a bar command is chosen with enter", {kVkLeft, kVkReturn}, true, 120},
        {"esc closes the popup, then the bar", {kVkDown, kVkEscape, kVkEscape}, true, 0},
        {"esc once leaves the bar", {kVkDown, kVkEscape}, false, 0},
        {"alt again ends", {kVkDown, kVkMenu}, true, 0},
    };
    for (const auto& c : cases) {
        MenuTracker t(f.bar, kMenuTestBar, kMenuTestScreen);
        t.StartFromKeyboard();
        EXPECT_EQ(t.BarHot(), 0) << c.name;
        for (uint32_t key : c.keys) {
            t.Feed(MenuInput{MenuInput::kKey, 0, 0, key});
        }
        // Both values are needed to tell the outcomes apart: done with 0 means the menu ended
        // without a command, while not done with 0 means it is still being tracked.
        EXPECT_EQ(t.Done(), c.done) << c.name;
        EXPECT_EQ(t.Chosen(), c.chosen) << c.name;
    }
    // Right on a plain row ends on Edit's popup with File's closed.
    MenuTracker t(f.bar, kMenuTestBar, kMenuTestScreen);
    t.StartFromKeyboard();
    // The same walk as the table's case that chooses 111, without the final Enter, so that the
    // state just before the choice can be looked at.
    for (uint32_t key : {kVkDown, kVkUp, kVkUp, kVkRight, kVkLeft, kVkDown, kVkRight}) {
        t.Feed(MenuInput{MenuInput::kKey, 0, 0, key});
    }
    EXPECT_EQ(t.BarHot(), 1);
    ASSERT_EQ(t.Popups().size(), 1u);
    EXPECT_EQ(t.Popups()[0].menu, f.edit);
    // Mnemonics: E opens Edit, P chooses Paste.
    MenuTracker m(f.bar, kMenuTestBar, kMenuTestScreen);
    m.StartFromKeyboard();
    // One letter is sent in lower case and one in upper case, as mnemonics match either way.
    m.Feed(MenuInput{MenuInput::kChar, 0, 0, 'e'});
    m.Feed(MenuInput{MenuInput::kChar, 0, 0, 'P'});
    EXPECT_TRUE(m.Done());
    EXPECT_EQ(m.Chosen(), 112u);
}

TEST(PlatformMenuDrawing, MouseOpensFollowsAndChooses) {
    MenuFixture f;
    WindowPoint file = BarItemCentre(f, 0), edit = BarItemCentre(f, 1);
    // Mouse inputs carry a point and no key, so the last field stays 0.
    auto feed = [](MenuTracker& t, MenuInput::Kind kind, WindowPoint p) {
        t.Feed(MenuInput{kind, p.x, p.y, 0});
    };
    {
        // Click File, slide to Edit, click Paste.
        MenuTracker t(f.bar, kMenuTestBar, kMenuTestScreen);
        feed(t, MenuInput::kPress, file);
        feed(t, MenuInput::kRelease, file);
        // The release on the bar item leaves the popup open, which is what lets the pointer then
        // move to Edit without a button held.
        ASSERT_EQ(t.Popups().size(), 1u);
        EXPECT_EQ(t.Popups()[0].menu, f.file);
        EXPECT_EQ(t.Popups()[0].rect.y, kMenuTestBar.y + kMenuBarHeight);
        feed(t, MenuInput::kMotion, edit);
        // Still one popup: Edit's has replaced File's at level 0 instead of being added to it.
        ASSERT_EQ(t.Popups().size(), 1u);
        EXPECT_EQ(t.Popups()[0].menu, f.edit);
        // Worked out only now, because level 0 has to be Edit's popup; before the motion the same
        // call would have given a row of File.
        WindowPoint paste = RowCentre(t, 0, 1);
        feed(t, MenuInput::kMotion, paste);
        EXPECT_EQ(t.Popups()[0].hot, 1);
        feed(t, MenuInput::kPress, paste);
        // A press on a row does not choose it yet; the command is taken on the release.
        EXPECT_FALSE(t.Done());
        feed(t, MenuInput::kRelease, paste);
        EXPECT_TRUE(t.Done());
        EXPECT_EQ(t.Chosen(), 112u);
    }
    {
        // Hovering the submenu row opens it; a release on the greyed row
        // chooses nothing; a press outside ends without a command.
        MenuTracker t(f.bar, kMenuTestBar, kMenuTestScreen);
        feed(t, MenuInput::kPress, file);
        feed(t, MenuInput::kMotion, RowCentre(t, 0, 3));
        ASSERT_EQ(t.Popups().size(), 2u);
        EXPECT_EQ(t.Popups()[1].menu, f.recent);
        // The submenu opens to the right of its parent and may overlap it by at most 3 pixels.
        EXPECT_GE(t.Popups()[1].rect.x, t.Popups()[0].rect.x + t.Popups()[0].rect.width - 3);
        // Found while the submenu is open. Save belongs to level 0, so moving there closes level 1
        // and leaves one popup.
        WindowPoint save = RowCentre(t, 0, 2);
        feed(t, MenuInput::kMotion, save);
        EXPECT_EQ(t.Popups().size(), 1u);
        feed(t, MenuInput::kRelease, save);
        EXPECT_FALSE(t.Done());
        // This point lies right of and below the bar and clear of the popup under File, so the
        // press hits no item.
        feed(t, MenuInput::kPress, WindowPoint{700, 500});
        EXPECT_TRUE(t.Done());
        EXPECT_EQ(t.Chosen(), 0u);
    }
    {
        // A second press on the open bar item closes the menu.
        MenuTracker t(f.bar, kMenuTestBar, kMenuTestScreen);
        feed(t, MenuInput::kPress, file);
        feed(t, MenuInput::kRelease, file);
        feed(t, MenuInput::kPress, file);
        EXPECT_TRUE(t.Done());
        EXPECT_EQ(t.Chosen(), 0u);
    }
}

TEST(PlatformMenuDrawing, PopupsStayOnTheScreen) {
    MenuFixture f;
    WindowRect size = MeasurePopup(GetNativeMenuItems(f.file));
    // Opened at (790, 590) on an 800 by 600 screen, the popup would run over both edges. It is
    // turned to the left and upwards instead, so that its bottom right corner lies at the given
    // point.
    MenuTracker t(f.file, 790, 590, kMenuTestScreen);
    ASSERT_EQ(t.Popups().size(), 1u);
    EXPECT_EQ(t.Popups()[0].rect,
              (WindowRect{790 - size.width, 590 - size.height, size.width, size.height}));
    // Keys in a popup of its own: Esc ends it.
    t.Feed(MenuInput{MenuInput::kKey, 0, 0, kVkEscape});
    EXPECT_TRUE(t.Done());
}

// The headless window's bar: a scripted press on the strip reaches the
// default procedure as kWmNcLButtonDown, which tracks the bar through the
// scripted inputs that follow; F10 and Alt start it from the keyboard.
struct MenuWindowLog {
    // A function-local static, because the dispatcher is a plain function pointer without a
    // context. It outlives the test and has to be cleared before each script whose commands are
    // counted.
    static std::vector<ThreadMessage>& Seen() {
        static std::vector<ThreadMessage> seen;
        return seen;
    }
    static intptr_t Dispatch(const ThreadMessage& m) {
        // Recorded before the default procedure runs, so that a message which the procedure causes
        // to be dispatched stands after the one that led to it.
        Seen().push_back(m);
        return DefaultWindowProc(static_cast<WindowHandle>(m.window), m.message, m.wParam,
                                 m.lParam);
    }
};

TEST(PlatformMenuDrawing, HeadlessBarIsTrackedFromPressesAndKeys) {
    qgx_test::HeadlessWindows headless;
    SetMessageHandlers(nullptr, &MenuWindowLog::Dispatch);
    MenuWindowLog::Seen().clear();
    NativeWindowParams params;
    // The client area starts one bar height below y = 100, which leaves the strip at 100 to 100 +
    // kMenuBarHeight, the same place as kMenuTestBar.
    params.client = WindowRect{100, 100 + kMenuBarHeight, 400, 300};
    params.title = "menu";
    std::string error;
    WindowHandle window = CreateNativeWindow(params, &error);
    ASSERT_NE(window, nullptr) << error;
    MenuFixture f;
    ASSERT_TRUE(SetNativeWindowMenu(window, f.bar));
    DrawnMenus drawn = GetDrawnMenus(window);
    ASSERT_EQ(drawn.bar.items.size(), 3u);
    EXPECT_EQ(drawn.bar.items[0].text, "File");
    EXPECT_EQ(drawn.bar.width, 400);
    // The strip counts in the frame.
    WindowFrame frame = GetNativeWindowFrame(window, WindowFrame{});
    bool known = false;
    // The frame is compared only when the backend reports that it knows it.
    GetNativeWindowFrame(window, WindowFrame{}, &known);
    if (known) {
        EXPECT_EQ(frame.top, kMenuBarHeight);
    }
    // A chosen item arrives as kWmCommand with its id in wParam, so the list shows both which
    // commands came and how often.
    auto commands = [] {
        std::vector<uintptr_t> ids;
        for (const ThreadMessage& m : MenuWindowLog::Seen()) {
            if (m.message == kWmCommand) {
                ids.push_back(m.wParam);
            }
        }
        return ids;
    };
    // Takes messages of any window and any number and dispatches them until the queue is empty;
    // the menu tracking happens inside one of these dispatches.
    auto run = [&] {
        ThreadMessage m;
        while (PeekWindowMessage(&m, nullptr, 0, 0, 1)) {
            DispatchMessage(m);
        }
    };
    // Press File on the strip, release, then press and release on Wrap.
    WindowPoint file{100 + drawn.bar.items[0].rect.x + 5, 100 + 5};
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kPress, file.x, file.y, 0});
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kRelease, file.x, file.y, 0});
    // A separate tracker on the same bar rectangle and screen opens File's popup, just to tell
    // where Wrap will be. All inputs have to be scripted before run(), at a time when the window
    // has no popup open to measure.
    MenuTracker layout(f.bar, WindowRect{100, 100, 400, kMenuBarHeight}, GetPrimaryScreenRect());
    layout.Feed(MenuInput{MenuInput::kPress, file.x, file.y, 0});
    WindowPoint wrap = RowCentre(layout, 0, 4);
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kMotion, wrap.x, wrap.y, 0});
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kPress, wrap.x, wrap.y, 0});
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kRelease, wrap.x, wrap.y, 0});
    run();
    run();
    EXPECT_EQ(commands(), std::vector<uintptr_t>{103});
    drawn = GetDrawnMenus(window);
    // The last popup stays available after tracking has ended, still with Wrap hot.
    ASSERT_EQ(drawn.popups.size(), 1u);
    EXPECT_TRUE(drawn.popups[0].image.items[4].hot);
    EXPECT_EQ(drawn.popups[0].rect.y, 100 + kMenuBarHeight);
    EXPECT_FALSE(drawn.bar.items[0].hot);  // the bar is drawn plain again
    // F10, right, down, enter: Copy. Then Alt alone, Esc: nothing.
    MenuWindowLog::Seen().clear();
    // F10 makes File hot, Right moves to Edit, Down opens its popup on Copy and Enter chooses it,
    // which gives 111.
    ScriptHeadlessInput(ScriptedInput{window, kWmKeyDown, kVkF10, 0});
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kKey, 0, 0, kVkRight});
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kKey, 0, 0, kVkDown});
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kKey, 0, 0, kVkReturn});
    run();
    run();
    EXPECT_EQ(commands(), std::vector<uintptr_t>{111});
    MenuWindowLog::Seen().clear();
    // Alt counts as the menu key when it goes down and up with nothing between. Esc then ends the
    // tracking, as no popup is open.
    ScriptHeadlessInput(ScriptedInput{window, kWmKeyDown, kVkMenu, 0});
    ScriptHeadlessInput(ScriptedInput{window, kWmSysKeyUp, kVkMenu, 0});
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kKey, 0, 0, kVkEscape});
    run();
    run();
    EXPECT_TRUE(commands().empty());
    // Alt with another key between is no menu key.
    MenuWindowLog::Seen().clear();
    ScriptHeadlessInput(ScriptedInput{window, kWmKeyDown, kVkMenu, 0});
    ScriptHeadlessInput(ScriptedInput{window, kWmSysKeyDown, 'X', 0});
    ScriptHeadlessInput(ScriptedInput{window, kWmSysKeyUp, kVkMenu, 0});
    // If the bar were started all the same, Down and Enter would choose Open and 101 would show up
    // among the commands.
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kKey, 0, 0, kVkDown});
    ScriptHeadlessMenuInput(window, MenuInput{MenuInput::kKey, 0, 0, kVkReturn});
    run();
    run();
    EXPECT_TRUE(commands().empty());
    // Without a menu the strip goes.
    ASSERT_TRUE(SetNativeWindowMenu(window, nullptr));
    EXPECT_TRUE(GetDrawnMenus(window).bar.items.empty());
    DestroyNativeWindow(window);
    run();
    // The handlers are shared with other tests, so the log is taken out again.
    SetMessageHandlers(nullptr, nullptr);
}

}  // namespace
