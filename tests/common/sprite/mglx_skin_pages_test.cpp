// Skin pages built by the skin manager from skin archives written here:
// page and window set-up, control order and priorities, radio groups, tab
// stops, scroll-bar links, behaviour elements, the builders of each kind
// with shared and own styles, and the limits on sizes from attributes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite_button.h"
#include "common/sprite/mglx_sprite_edit.h"
#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_sprite_frame.h"
#include "common/sprite/mglx_sprite_progress_bar.h"
#include "common/sprite/mglx_sprite_rectangle.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/sprite/mglx_sprite_smart_text_view.h"
#include "common/sprite/mglx_sprite_text.h"
#include "common/media/audio/mgl_audio_player.h"
#include "mglx_message_test_support.h"
#include "mglx_skin_test_support.h"

using namespace MirelGL;

namespace {

// A skin of two images, a few shared styles and the pages the body gives.
std::vector<std::pair<std::string, skin_test::Bytes>> PageSkinFiles(const std::string& pages) {
    // The expected numbers in the tests below come from these shared styles, so a change here
    // moves them. "label" is a 40 x 12 rectangle at (2, 3) with font size 8. "radio" has an image
    // piece of 12 x 10 but no width or height of its own. The given pages go in after the styles,
    // inside the same "skin" element.
    const std::string index =
        "<skin><resource>"
        "<image id=\"bg\" src=\"bg.png\"/>"
        "<image id=\"pieces\" src=\"pieces.png\"/>"
        "</resource><declare_style>"
        "<style id=\"label\"><arrange left=\"2\" top=\"3\" width=\"40\" height=\"12\"/>"
        "<font face=\"MessageTestBox\" size=\"8\"/></style>"
        "<style id=\"radio\"><arrange type=\"radio\"/>"
        "<normal image=\"pieces:RECT(0,0,12,10)\"/></style>"
        "<style id=\"old_edit\" type=\"edit_text\"><arrange type=\"single\"/>"
        "<font face=\"MessageTestBox\" size=\"12\"/></style>"
        "<style id=\"new_edit\"><font face=\"MessageTestBox\" size=\"12\"/>"
        "<edit flags=\"multi_line line_wrap\"/></style>"
        "<style id=\"bar\"><arrange type=\"vert\"/><normal bar=\"pieces:RECT(0,0,4,4)\" "
        "column=\"pieces\"/></style>"
        "<style id=\"message\"><font face=\"MessageTestBox\" size=\"16\"/></style>"
        "</declare_style>" +
        pages + "</skin>";
    // The image sizes matter: "bg" must stay 64 x 48, because a page with that background is
    // expected to have a buffer of just this size. "pieces" is 32 x 16 with a one-pixel white
    // frame, large enough for each RECT cut from it.
    return {{"system.inf", skin_test::TextBytes(index)},
            {"bg.png", skin_test::SolidPng(64, 48, 0xFF102030)},
            {"pieces.png", skin_test::SolidPng(32, 16, 0xFF40A040, 0xFFFFFFFF)}};
}

// A page of the skin built into a new formed sprite (null when refused).
std::unique_ptr<MGLSpriteFormed> BuildPage(MGLSkinManager& manager, const std::string& pages,
                                           const char16_t* pwszID = u"p") {
    // A skin that cannot be read also ends as null, so a null result does not tell a bad archive
    // from a refused page.
    if (skin_test::ReadSkin(manager, PageSkinFiles(pages), true) != 0) {
        return nullptr;
    }
    // The caller owns the page. The tests declare the manager before the page, so the page is
    // destroyed first and the manager it points to is still there.
    return std::unique_ptr<MGLSpriteFormed>(manager.CreateFormedPage(pwszID));
}

// Looks a control up by its id and casts it to the expected sprite class. The pointer is borrowed
// from the page, so it must not be deleted or used after the page is gone.
template <class T>
T* Item(MGLSprite* pPage, const char16_t* pwszPath) {
    return vslDynamicCast<T>(pPage->FindItemByPath(pwszPath));
}

}  // namespace

// Priorities follow the position of each node in the document, starting at 256 with steps of 16,
// and nodes that make no sprite still use up a step. The note is node 2 and "unknown" is node 4,
// so "c" gets 256 + 3 * 16 = 304 and "e" gets 256 + 5 * 16 = 336.
TEST(SkinPages, ControlsKeepDocumentOrderWithRoomBetween) {
    MGLSkinManager manager;
    auto page = BuildPage(manager,
                          "<window id=\"p\" buffered=\"false\">"
                          "<rectangle id=\"a\" width=\"4\" height=\"4\"/>"
                          "<rectangle id=\"b\" x=\"7\" y=\"-3\"/>"
                          "<!-- a note -->"
                          "<rectangle id=\"c\"/>"
                          "<unknown id=\"d\"/>"
                          "<image id=\"e\" rsrc=\"nothing\"/>"
                          "</window>");
    ASSERT_NE(page, nullptr);
    // Five elements and a note give four children: the element of unknown kind is passed over
    // without failing the page.
    ASSERT_EQ(page->GetChildCount(), 4u);
    const struct {
        const char16_t* pwszID;
        int32_t nPriority;
    } kCases[] = {{u"a", 256}, {u"b", 272}, {u"c", 304}, {u"e", 336}};
    for (const auto& c : kCases) {
        MGLSprite* p = page->FindItemByPath(c.pwszID);
        ASSERT_NE(p, nullptr) << skin_test::Narrow(SSystem::SString(c.pwszID));
        EXPECT_EQ(p->GetPriority(), c.nPriority);
    }
    EXPECT_EQ(page->FindItemByPath(u"d"), nullptr);
    const auto& v = page->FindItemByPath(u"b")->GetParameter().vDst;
    EXPECT_EQ(v.x, 7.0);
    EXPECT_EQ(v.y, -3.0);
    // An image sprite without a usable image is kept.
    EXPECT_EQ(page->FindItemByPath(u"e")->GetImage(), nullptr);
    EXPECT_EQ(page->GetSkinManager(), &manager);
}

// A button with group="false" carries on the group of the button before it, while a missing
// attribute or "true" starts a new one. The five buttons therefore form the groups r0 to r2, r3
// alone and r4 alone.
TEST(SkinPages, RadioGroupsFollowTheGroupAttribute) {
    MGLSkinManager manager;
    auto page = BuildPage(manager,
                          "<window id=\"p\" buffered=\"false\">"
                          "<button id=\"r0\" style=\"radio\"/>"
                          "<button id=\"r1\" style=\"radio\" group=\"false\"/>"
                          "<button id=\"r2\" style=\"radio\" group=\"false\"/>"
                          "<button id=\"r3\" style=\"radio\"/>"
                          "<button id=\"r4\" style=\"radio\" group=\"true\"/>"
                          "</window>");
    ASSERT_NE(page, nullptr);
    MGLSpriteButton* r[5];
    const bool kContinues[5] = {false, true, true, false, false};
    for (int i = 0; i < 5; ++i) {
        // Builds the ids "r0" to "r4"; the digit trick holds only for a single digit.
        const std::u16string id = u"r" + std::u16string(1, char16_t(u'0' + i));
        r[i] = Item<MGLSpriteButton>(page.get(), id.c_str());
        ASSERT_NE(r[i], nullptr);
        EXPECT_EQ((r[i]->GetUIFlags() & MGLSprite::uiGroupContinues) != 0, kContinues[i]) << i;
        // The type comes from the "arrange" element of the shared style, not from the button
        // element itself.
        EXPECT_EQ(r[i]->GetButtonStyle().typeButton, MGLSpriteButton::typeRadio);
        // Sized by the attributes, not the image: none given.
        EXPECT_EQ(r[i]->GetButtonSize().width, 0);
    }
    // The order matters. r3 is checked first, so that a later check in the first group would clear
    // it if the groups ran together. r2 is checked after r0 with r1 between them, which shows that
    // the group reaches further than the direct neighbour.
    r[3]->CheckButton(true);
    r[0]->CheckButton(true);
    r[2]->CheckButton(true);
    EXPECT_FALSE(r[0]->IsButtonChecked());
    EXPECT_TRUE(r[2]->IsButtonChecked());
    EXPECT_TRUE(r[3]->IsButtonChecked());  // another group
}

TEST(SkinPages, WindowsAndPagesSetUpTheirSprite) {
    // Each row is one page and what must come of it. A window has a buffer unless "buffered" says
    // otherwise, and then needs both a width and a height: 30 without a height is refused. The
    // value "yes" does not count as true, so that window is built without a buffer. A page takes
    // its size from its background and is refused without one.
    const struct {
        const char* pszPage;
        bool bBuilt;
        // The limits work in two stages. A width of 99999 is first cut to 32768, and 32768 x 2 =
        // 65536 pixels is small enough to build. 32768 x 32768 passes the limit on each side but
        // makes 2^30 pixels, more than 2^24, so the window is refused.
        int32_t width, height;  // of the buffer; 0: none
        // The position is held to the same range on both sides of zero: 40000 becomes 32768 and
        // -40000 becomes -32768. In a refused row these values are not looked at.
        double x, y;
    } kCases[] = {
        {"<window id=\"p\" buffered=\"false\" x=\"5\" y=\"6\"/>", true, 0, 0, 5, 6},
        {"<window id=\"p\" width=\"30\" height=\"20\" x=\"-2\"/>", true, 30, 20, -2, 0},
        {"<window id=\"p\" buffered=\"true\" width=\"30\"/>", false, 0, 0, 0, 0},
        {"<window id=\"p\" buffered=\"yes\" height=\"7\"/>", true, 0, 0, 0, 0},
        {"<page id=\"p\" bg=\"bg\"/>", true, 64, 48, 0, 0},
        {"<page id=\"p\" bg=\"pieces:RECT(4,2,10,6)\"/>", true, 10, 6, 0, 0},
        {"<page id=\"p\"/>", false, 0, 0, 0, 0},
        {"<page id=\"p\" bg=\"missing\"/>", false, 0, 0, 0, 0},
        // Sizes are held within 32,768 pixels; a buffer of more than 2^24
        // pixels is not made.
        {"<window id=\"p\" width=\"99999\" height=\"2\" x=\"40000\" y=\"-40000\"/>", true, 32768, 2,
         32768, -32768},
        {"<window id=\"p\" width=\"32768\" height=\"32768\"/>", false, 0, 0, 0, 0},
        {"<window id=\"p\" width=\"-5\" height=\"5\"/>", false, 0, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        // A new manager for each row keeps the skin of one row from answering for the next, since
        // all rows use the id "p".
        MGLSkinManager manager;
        auto page = BuildPage(manager, c.pszPage);
        // The page text is printed on failure, because the row number alone would not show which
        // markup went wrong.
        ASSERT_EQ(page != nullptr, c.bBuilt) << c.pszPage;
        if (page == nullptr) {
            continue;
        }
        // A width of 0 in the table stands for "no buffer", so the image size is compared only for
        // buffered rows.
        EXPECT_EQ(page->IsBuffered(), c.width != 0) << c.pszPage;
        if (c.width != 0) {
            EXPECT_EQ(page->GetImageSize().width, c.width) << c.pszPage;
            EXPECT_EQ(page->GetImageSize().height, c.height) << c.pszPage;
        }
        EXPECT_EQ(page->GetParameter().vDst.x, c.x) << c.pszPage;
        EXPECT_EQ(page->GetParameter().vDst.y, c.y) << c.pszPage;
    }
    // A page's background is its first-painted child.
    MGLSkinManager manager;
    auto page = BuildPage(manager, "<page id=\"p\" bg=\"pieces:RECT(4,2,10,6)\"/>");
    ASSERT_NE(page, nullptr);
    MGLSprite* pBack = page->FindItemByPath(u"ID_BG");
    ASSERT_NE(pBack, nullptr);
    // This is the largest int32_t, so the controls, which count up from 256 in steps of 16, stay
    // below it in any page of sensible length.
    EXPECT_EQ(pBack->GetPriority(), 0x7FFFFFFF);
    // The last two numbers of RECT(4,2,10,6) are a width and a height, not a right and bottom
    // edge, which would give 6 x 4.
    EXPECT_EQ(pBack->GetImageSize().width, 10);
    EXPECT_EQ(pBack->GetImageSize().height, 6);
    // An id that the skin does not have gives null, not an empty page.
    EXPECT_EQ(manager.CreateFormedPage(u"unknown"), nullptr);
}

TEST(SkinPages, BuildingAgainStartsFromScratch) {
    MGLSkinManager manager;
    auto page = BuildPage(manager,
                          "<page id=\"p\" bg=\"bg\"><rectangle id=\"a\"/><rectangle id=\"b\"/>"
                          "</page><window id=\"w\" buffered=\"false\"><rectangle id=\"c\"/>"
                          "</window>");
    ASSERT_NE(page, nullptr);
    // Three children for two rectangles: the background sprite counts as a child too.
    EXPECT_EQ(page->GetChildCount(), 3u);
    // Building into a sprite that already holds a page replaces its children. If they were only
    // added, the count would be 6 here.
    ASSERT_EQ(manager.BuildFormedPage(page.get(), u"p"), 0);
    EXPECT_EQ(page->GetChildCount(), 3u);
    // A window has no background sprite, so one child is left, and the old "ID_BG" must be gone as
    // well.
    ASSERT_EQ(manager.BuildFormedPage(page.get(), u"w"), 0);
    EXPECT_EQ(page->GetChildCount(), 1u);
    EXPECT_NE(page->FindItemByPath(u"c"), nullptr);
    // Both an unknown id and a null sprite are reported as 1; success is 0.
    EXPECT_EQ(manager.BuildFormedPage(page.get(), u"nothing"), 1);
    EXPECT_EQ(manager.BuildFormedPage(nullptr, u"p"), 1);
}

TEST(SkinPages, TabStopsAndLinksAndBehaviour) {
    // The styles ask for the face "MessageTestBox". The scope is declared before the manager and
    // the page, so it lasts until both are gone.
    message_test::BoxFontScope font;
    MGLSkinManager manager;
    // The order of the elements is part of the test: "sb" stands before the view that names it,
    // and "late" stands after "early". The rectangle also names "sb", to show that such a control
    // does not take the bar over.
    auto page = BuildPage(manager,
                          "<window id=\"p\" buffered=\"false\">"
                          "<scroll_bar id=\"sb\" style=\"bar\" width=\"40\">"
                          "<command><bar pos=\"30\" range=\"100\"/></command></scroll_bar>"
                          "<smart_text id=\"t\" style=\"message\" width=\"80\" height=\"32\" "
                          "scroll_bar=\"sb\" text=\"a\"/>"
                          "<smart_text id=\"early\" style=\"message\" width=\"80\" height=\"32\" "
                          "scroll_bar=\"late\"/>"
                          "<scroll_bar id=\"late\" style=\"bar\" tab_stop=\"yes\"/>"
                          "<rectangle id=\"r\" scroll_bar=\"sb\"/>"
                          "</window>");
    ASSERT_NE(page, nullptr);
    // Scroll bars take key focus of their own: the page does too.
    EXPECT_NE(page->GetUIFlags() & MGLSprite::uiTabStop, 0u);
    auto* pBar = Item<MGLSpriteScrollBar>(page.get(), u"sb");
    auto* pView = Item<MGLSpriteSmartTextView>(page.get(), u"t");
    ASSERT_NE(pBar, nullptr);
    ASSERT_NE(pView, nullptr);
    // The length is read from "width" even though the style makes this a vertical bar.
    EXPECT_EQ(pBar->GetLength(), 40);
    EXPECT_EQ(pBar->GetSkin().horizontal, 0);
    // The link is made in both directions: the view knows its bar, and the bar reports to the view
    // as its listener.
    EXPECT_EQ(pView->GetScrollBar(), pBar);
    // The cast picks the listener base of the view, so that two pointers of the same type are
    // compared. The listener is still the view although the later rectangle names the same bar.
    EXPECT_EQ(pBar->GetScrollListener(), static_cast<MGLSpriteScrollListener*>(pView));
    // The command's element reached the bar.
    EXPECT_EQ(pBar->GetScrollRange(0), 100);
    EXPECT_EQ(pBar->GetScrollPos(0), 30);
    // A bar later in the document is not there yet when the view is built.
    EXPECT_EQ(Item<MGLSpriteSmartTextView>(page.get(), u"early")->GetScrollBar(), nullptr);
    // The failed look-up is not tried again once the bar exists, so neither side is linked. In a
    // skin, a bar has to be written before its view.
    EXPECT_EQ(Item<MGLSpriteScrollBar>(page.get(), u"late")->GetScrollListener(), nullptr);

    MGLSkinManager manager2;
    auto tabbed = BuildPage(manager2,
                            "<window id=\"p\" buffered=\"false\">"
                            "<rectangle id=\"a\"/><rectangle id=\"b\" tab_stop=\"true\"/>"
                            "</window>");
    ASSERT_NE(tabbed, nullptr);
    // There is no scroll bar on this page, so the flag can only have come from "b". One tab stop
    // among the children is enough to mark the page, but it does not spread to "a".
    EXPECT_NE(tabbed->GetUIFlags() & MGLSprite::uiTabStop, 0u);
    EXPECT_NE(tabbed->FindItemByPath(u"b")->GetUIFlags() & MGLSprite::uiTabStop, 0u);
    EXPECT_EQ(tabbed->FindItemByPath(u"a")->GetUIFlags() & MGLSprite::uiTabStop, 0u);
}

TEST(SkinPages, CommandElementsReachTheControl) {
    MGLSkinManager manager;
    auto page = BuildPage(manager,
                          "<window id=\"p\" buffered=\"false\">"
                          "<progress_bar id=\"pb\" width=\"50\">"
                          "<command><bar pos=\"30\" range=\"60\"/><!-- x --></command>"
                          "</progress_bar></window>");
    ASSERT_NE(page, nullptr);
    auto* pBar = Item<MGLSpriteProgressBar>(page.get(), u"pb");
    ASSERT_NE(pBar, nullptr);
    // The bar starts without a range of its own in the markup; 60 and 30 can only come from the
    // "bar" element inside "command". The note beside it is skipped.
    EXPECT_EQ(pBar->GetScrollRange(0), 60);
    EXPECT_EQ(pBar->GetScrollPos(0), 30);
    EXPECT_EQ(pBar->GetHorizontalLength(), 50);
    // No height is given, yet the vertical length is 50 too: the one width serves for both
    // directions.
    EXPECT_EQ(pBar->GetVerticalLength(), 50);
}

// Right and bottom edges are inclusive. The "label" style gives right = 2 + 40 - 1 = 41 and bottom
// = 3 + 12 - 1 = 14. A width of 100 on the element replaces only the width: right = 2 + 100 - 1 =
// 101, and the rest stays as the style has it.
TEST(SkinPages, StaticTextTakesItsStyleRectangle) {
    message_test::BoxFontScope font;
    MGLSkinManager manager;
    auto page = BuildPage(manager,
                          "<window id=\"p\" buffered=\"false\">"
                          "<static_text id=\"styled\" style=\"label\" text=\"ab\"/>"
                          "<static_text id=\"sized\" style=\"label\" width=\"100\" text=\"c\"/>"
                          "<static_text id=\"own\" style=\"label\" text=\"d\"><style>"
                          "<font size=\"10\"/><arrange left=\"5\"/></style></static_text>"
                          "<static_text id=\"bare\" text=\"e\"/>"
                          "<static_text id=\"bare_sized\" width=\"8\" height=\"9\"/>"
                          "<static_text id=\"unknown_style\" style=\"nothing\" width=\"8\" "
                          "height=\"9\"/>"
                          "</window>");
    ASSERT_NE(page, nullptr);
    // In "own", left="5" moves the left edge alone. The right edge stays at 41, so the rectangle
    // shrinks to 37 pixels. An unknown style name gives the same result as no style: a rectangle
    // at (0, 0) from the attributes.
    const struct {
        const char16_t* pwszID;
        MGLBoundRect rect;
        int32_t nSize;
    } kCases[] = {
        {u"styled", {2, 3, 41, 14}, 8},      {u"sized", {2, 3, 101, 14}, 8},
        {u"own", {5, 3, 41, 14}, 10},        {u"bare_sized", {0, 0, 7, 8}, 0},
        {u"unknown_style", {0, 0, 7, 8}, 0},
    };
    for (const auto& c : kCases) {
        auto* p = Item<MGLSpriteText>(page.get(), c.pwszID);
        ASSERT_NE(p, nullptr) << skin_test::Narrow(SSystem::SString(c.pwszID));
        const MGLBoundRect& r = p->GetTextStyle().context.rectWritable;
        EXPECT_EQ(r.left, c.rect.left);
        EXPECT_EQ(r.top, c.rect.top);
        EXPECT_EQ(r.right, c.rect.right);
        EXPECT_EQ(r.bottom, c.rect.bottom);
        // A size of 0 in the table means that the font size is not checked, as for the rows
        // without a usable style.
        if (c.nSize != 0) {
            EXPECT_EQ(p->GetTextStyle().font.nSize, c.nSize);
        }
    }
    EXPECT_EQ(skin_test::Narrow(page->FindItemByPath(u"styled")->GetText()), "ab");
    // The default style's rectangle is 0 x 0: the control is left out.
    EXPECT_EQ(page->FindItemByPath(u"bare"), nullptr);
}

TEST(SkinPages, SmartTextTakesMarkupFromItsTextElement) {
    message_test::BoxFontScope font;
    MGLSkinManager manager;
    // The Japanese letters are written as UTF-8 bytes. A hex escape runs on through any hex digits
    // after it, so a letter from a to f or a digit must not follow one directly in the same
    // literal.
    auto page = BuildPage(
        manager,
        "<window id=\"p\" buffered=\"false\">"
        "<smart_text id=\"inline\" style=\"message\" width=\"200\" height=\"40\">"
        "<text>\xe3\x81\x82<font color=\"0xff0000\">\xe3\x81\x84&amp;</font>\xe3\x81\x86<br/>"
        "\xe3\x81\x88<!-- n --><a href=\"https://e.org/?a=1&amp;b\">x</a></text></smart_text>"
        "<smart_text id=\"attr\" style=\"message\" width=\"200\" height=\"40\" text=\"plain\">"
        "<text>ignored<br/>ignored</text></smart_text>"
        "<smart_text id=\"nosize\" style=\"message\" width=\"200\"/>"
        "</window>");
    ASSERT_NE(page, nullptr);
    auto* pInline = Item<MGLSpriteSmartTextView>(page.get(), u"inline");
    ASSERT_NE(pInline, nullptr);
    // Written on one line: the text splits only at the "br".
    EXPECT_EQ(pInline->GetText(),
              SSystem::SString(u"あ<font color=\"0xff0000\">い&amp;</font>う<br/>え"
                               u"<a href=\"https://e.org/?a=1&amp;b\">x</a>"));
    // The one "br" makes two lines; the note inside the text leaves no trace.
    EXPECT_EQ(pInline->GetLineCount(), 2u);
    EXPECT_EQ(pInline->GetViewWidth(), 200);
    EXPECT_EQ(pInline->GetViewHeight(), 40);
    EXPECT_TRUE(pInline->IsBuffered());
    const MGLBoundRect& r = pInline->GetMessageStyle().text.context.rectWritable;
    EXPECT_EQ(r.right - r.left + 1, 200);
    // The writable height is 32766 + 1 = 32767, not the 40 of the view, so long text can run on
    // below the visible part. Only the width is bound to the view.
    EXPECT_EQ(r.bottom - r.top, 32766);
    EXPECT_EQ(pInline->GetMessageStyle().text.font.nSize, 16);
    auto* pAttr = Item<MGLSpriteSmartTextView>(page.get(), u"attr");
    ASSERT_NE(pAttr, nullptr);
    EXPECT_EQ(skin_test::Narrow(pAttr->GetText()), "plain");
    // The "text" attribute wins over the "text" element. One line confirms it, since the ignored
    // element holds a "br" and would give two.
    EXPECT_EQ(pAttr->GetLineCount(), 1u);
    // With a width but no height the view is left out, and the rest of the page is still built.
    EXPECT_EQ(page->FindItemByPath(u"nosize"), nullptr);
}

TEST(SkinPages, EditBoxesChooseTheirStyleReader) {
    message_test::BoxFontScope font;
    MGLSkinManager manager;
    auto page = BuildPage(manager,
                          "<window id=\"p\" buffered=\"false\">"
                          "<edit_text id=\"old\" style=\"old_edit\" width=\"60\" height=\"20\" "
                          "item_name=\"name\" text=\"abc\"/>"
                          "<edit_text id=\"new\" style=\"new_edit\" width=\"60\" height=\"20\">"
                          "<style><edit flags=\"read_only\"/></style></edit_text>"
                          "<edit_text id=\"flat\" style=\"old_edit\" width=\"60\"/>"
                          "</window>");
    ASSERT_NE(page, nullptr);
    auto* pOld = Item<MGLSpriteEdit>(page.get(), u"old");
    auto* pNew = Item<MGLSpriteEdit>(page.get(), u"new");
    ASSERT_NE(pOld, nullptr);
    ASSERT_NE(pNew, nullptr);
    // "old_edit" is marked type="edit_text" and says "single", which here has to mean that the
    // multi-line flag is off.
    EXPECT_EQ(pOld->GetEditStyle().nEditFlags & MGLEditStyle::flagMultiLine, 0u);
    EXPECT_EQ(pOld->GetEditStyle().text.font.nSize, 12);
    EXPECT_EQ(skin_test::Narrow(pOld->GetItemName()), "name");
    EXPECT_EQ(skin_test::Narrow(pOld->GetText()), "abc");
    EXPECT_EQ(pOld->GetImageSize().width, 60);
    EXPECT_EQ(pOld->GetImageSize().height, 20);
    // The own style child always uses the newer reader, over the shared one.
    EXPECT_EQ(pNew->GetEditStyle().nEditFlags, uint32_t{MGLEditStyle::flagReadOnly});
    // The own style replaces the flags as a whole: "read_only" does not join "multi_line" and
    // "line_wrap" but takes their place. What it does not mention, such as the font size of 12, is
    // kept from the shared style.
    EXPECT_EQ(pNew->GetEditStyle().text.font.nSize, 12);
    EXPECT_EQ(page->FindItemByPath(u"flat"), nullptr);
}

TEST(SkinPages, FramesRectanglesAndButtonsFromAttributes) {
    MGLSkinManager manager;
    auto page = BuildPage(manager,
                          "<window id=\"p\" buffered=\"false\">"
                          "<static_frame id=\"f\" width=\"30\" height=\"20\"><style><image "
                          "pane=\"pieces:RECT(0,0,4,4)\"/></style></static_frame>"
                          "<static_frame id=\"f0\" width=\"30\"/>"
                          "<rectangle id=\"r\" width=\"70000\" height=\"-3\" color=\"0x80FF0000\"/>"
                          "<button id=\"b\" style=\"radio\" width=\"50\" height=\"18\" text=\"OK\" "
                          "focus_se=\"none\"/>"
                          "<button id=\"big\" width=\"40000\" height=\"40000\" x=\"-99999999\"/>"
                          "</window>");
    ASSERT_NE(page, nullptr);
    auto* pFrame = Item<MGLSpriteFrame>(page.get(), u"f");
    ASSERT_NE(pFrame, nullptr);
    EXPECT_EQ(pFrame->GetRequestedSize().width, 30);
    EXPECT_EQ(pFrame->GetRequestedSize().height, 20);
    // The piece comes from the style written inside the element; the frame names no shared style.
    EXPECT_NE(pFrame->GetSkinPieces().piece[MGLSpriteFrame::piecePane].pImage, nullptr);
    // A frame needs both sizes, so the one without a height is left out.
    EXPECT_EQ(page->FindItemByPath(u"f0"), nullptr);
    auto* pRect = Item<MGLSpriteRectangle>(page.get(), u"r");
    ASSERT_NE(pRect, nullptr);
    // A rectangle is never refused for its size here: 70000 is cut to 32768 and -3 is raised to 0.
    // A buffered window with a negative width, by contrast, is not built.
    EXPECT_EQ(pRect->GetRectStyle().width, 32768);
    EXPECT_EQ(pRect->GetRectStyle().height, 0);
    EXPECT_EQ(pRect->GetRectStyle().color, 0x80FF0000u);
    auto* pButton = Item<MGLSpriteButton>(page.get(), u"b");
    ASSERT_NE(pButton, nullptr);
    EXPECT_EQ(pButton->GetButtonSize().width, 50);
    EXPECT_EQ(pButton->GetButtonSize().height, 18);
    EXPECT_EQ(skin_test::Narrow(pButton->GetText()), "OK");
    auto* pBig = Item<MGLSpriteButton>(page.get(), u"big");
    ASSERT_NE(pBig, nullptr);
    // The limit of 2^24 pixels for window buffers does not apply to a button: 32768 x 32768 is
    // kept.
    EXPECT_EQ(pBig->GetButtonSize().width, 32768);
    EXPECT_EQ(pBig->GetButtonSize().height, 32768);
    EXPECT_EQ(pBig->GetParameter().vDst.x, -32768.0);
}

TEST(SkinPages, ButtonFromASharedStyleTakesTheNormalImageSize) {
    MGLSkinManager manager;
    // No page is needed, because the button is made straight from a style.
    ASSERT_EQ(skin_test::ReadSkin(manager, PageSkinFiles(""), true), 0);
    // The caller owns the button. No element gives a size on this path, so it is taken from the
    // normal image, RECT(0,0,12,10), while a page button without sizes gets 0.
    std::unique_ptr<MGLSpriteButton> pButton(manager.CreateButton(u"radio"));
    ASSERT_NE(pButton, nullptr);
    EXPECT_EQ(pButton->GetButtonSize().width, 12);
    EXPECT_EQ(pButton->GetButtonSize().height, 10);
    EXPECT_EQ(pButton->GetButtonStyle().typeButton, MGLSpriteButton::typeRadio);
    EXPECT_EQ(manager.CreateButton(u"nothing"), nullptr);
}

namespace {

// A player that counts the plays it is asked for.
class PagesCountingPlayer : public MGLAudioPlayerInterface {
public:
    // Public, so that the test can read it through the pointer it keeps after passing the player
    // on.
    int nPlays = 0;
    intptr_t Open(const char16_t*, uint64_t, SSystem::SFileOpener*) override { return 1; }
    intptr_t Open(SSystem::SFileInterface*, bool, uint64_t) override { return 1; }
    // Without a clone there is no second counter that a play could go to unseen.
    MGLAudioPlayerInterface* ClonePlayer() override { return nullptr; }
    intptr_t Close() override { return 0; }
    intptr_t Play(uint64_t) override {
        ++nPlays;
        return 0;
    }
    intptr_t Stop() override { return 0; }
    intptr_t SetLoop(bool, int64_t, int64_t) override { return 0; }
    intptr_t Pause() override { return 0; }
    intptr_t Restart() override { return 0; }
    intptr_t GetVolume(float*, uint32_t) override { return 0; }
    intptr_t SetVolume(const float*, uint32_t) override { return 0; }
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 0; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
};

}  // namespace

TEST(SkinPages, ButtonSoundsComeFromTheSkinOnTheSystemLine) {
    MGLSkinManager manager;
    // The steps of BuildPage are done by hand here, because the sounds have to be added after the
    // skin is read and before the page is built.
    ASSERT_EQ(skin_test::ReadSkin(manager,
                                  PageSkinFiles("<window id=\"p\" buffered=\"false\">"
                                                "<button id=\"a\" style=\"radio\" width=\"20\" "
                                                "height=\"20\"/>"
                                                "<button id=\"b\" style=\"radio\" width=\"20\" "
                                                "height=\"20\" y=\"40\" focus_se=\"none\" "
                                                "pushed_se=\"click\"/>"
                                                "</window>"),
                                  true),
              0);
    auto* pFocusInner = new PagesCountingPlayer;
    auto* pClickInner = new PagesCountingPlayer;
    auto* pFocus = new MGLAudioPlayer(pFocusInner, true);
    auto* pClick = new MGLAudioPlayer(pClickInner, true);
    // The standard focus sound is found under this fixed name, while "click" is found by the name
    // in "pushed_se".
    manager.AddResource(u"IDSE_BUTTON_FOCUS", pFocus);
    manager.AddResource(u"click", pClick);
    std::unique_ptr<MGLSpriteFormed> page(manager.CreateFormedPage(u"p"));
    ASSERT_NE(page, nullptr);
    // The mask holds one bit for each line, so the line number has to be shifted into place. The
    // players are checked after the page is built, which is what puts them on this line.
    const uint32_t kSystemLine = 1u << MGLAudioPlayer::lineSystem;
    EXPECT_NE(pFocus->GetLineMask() & kSystemLine, 0u);
    EXPECT_NE(pClick->GetLineMask() & kSystemLine, 0u);
    // "a" covers y from 0 to 19 and "b" from 40 to 59, so the mouse points (5, 5) and (5, 45) each
    // hit one button.
    auto* pA = Item<MGLSpriteButton>(page.get(), u"a");
    auto* pB = Item<MGLSpriteButton>(page.get(), u"b");
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    // "a": the standard focus sound, no push sound (no such resource).
    page->OnMouseMove(5, 5, 0);
    EXPECT_EQ(pFocusInner->nPlays, 1);
    pA->PushButton(false);
    EXPECT_EQ(pClickInner->nPlays, 0);
    // "b": no focus sound, its own push sound.
    page->OnMouseMove(5, 45, 0);
    // The count stays at 1 although the mouse has moved to another button: focus_se="none" turns
    // off the standard sound that "a" gets without asking.
    EXPECT_EQ(pFocusInner->nPlays, 1);
    pB->PushButton(false);
    EXPECT_EQ(pClickInner->nPlays, 1);
}
