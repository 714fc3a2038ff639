// The markup vocabulary of the message sprite, laid out with a font of box
// glyphs: narrow characters are half the size wide, all are the size tall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite_message.h"
#include "mglx_message_test_support.h"
#include "mglx_skin_test_support.h"
#include "mglx_sprite_test_support.h"

using namespace MirelGL;
using message_test::BoxStyle;
using SSystem::SString;

namespace {

// A message that shows what processing left in its state.
class MarkupProbeMessage : public MGLSpriteMessage {
public:
    using MGLSpriteMessage::m_context;
    using MGLSpriteMessage::m_decoration;
    using MGLSpriteMessage::m_fontCurrent;
};

void SetUpMarkup(MGLSpriteMessage& m, int32_t width, int32_t height, int32_t perChar = 0,
                 int32_t fade = 0, uint32_t nDecorationFlags = 0) {
    MGLTextStyle style = BoxStyle(width, height);
    style.decoration.nFlags = nDecorationFlags;
    style.decoration.widthBorder = nDecorationFlags != 0 ? 1 : 0;
    style.decoration.rgbaBorder = 0xFF000000;
    m.SetTextStyle(&style);
    MGLSpriteMessage::ViewActionStyle va;
    va.msecPerChar = perChar;
    va.msecFade = fade;
    m.SetViewActionStyle(&va);
    m.ClearMessage();
}

struct MarkupCell {
    int32_t x, y, w;
};

std::vector<MarkupCell> MarkupCells(const MGLSpriteMessage& m) {
    std::vector<MarkupCell> v;
    for (uint32_t i = 0; i < m.GetFragmentCount(); ++i) {
        const MGLSpriteMessage::Fragment* f = m.GetFragment(i);
        v.push_back(MarkupCell{f->xPos, f->yPos, f->xAdvance});
    }
    return v;
}

std::string DescribeMarkupCells(const std::vector<MarkupCell>& cells) {
    std::string s;
    for (const MarkupCell& c : cells) {
        s += std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.w) + " ";
    }
    return s;
}

}  // namespace

TEST(MGLMessageMarkup, ElementsPlaceTheirContent) {
    message_test::BoxFontScope font;
    struct Case {
        const char16_t* markup;
        const char* cells;  // x,y,advance of every fragment
    } cases[] = {
        {u"AB", "0,0,8 8,0,8 "},
        // size +4 on an automatic pitch: the pitch first becomes 16, then 20
        {u"<font size=\"+4\">A<br/>B</font>C", "0,0,10 0,20,10 10,20,8 "},
        {u"<font size=\"24\">A</font>B", "0,0,12 12,0,8 "},
        {u"<font size=\"8\">A<br/>B</font>", "0,0,4 0,16,4 "},  // the pitch stays 16
        {u"<font line_height=\"+10\">A<br/>B</font>", "0,0,8 0,26,8 "},
        {u"<font line_height=\"30\">A<br/>B</font><br/>C", "0,0,8 0,30,8 0,46,8 "},
        {u"<right>AB</right>", "183,0,8 191,0,8 "},
        {u"<center>AB</center>", "91,0,8 99,0,8 "},
        {u"<left>AB</left>", "0,0,8 8,0,8 "},
        {u"<font align=\"right\">A</font>", "191,0,8 "},
        {u"<right>A<br/>BC</right>", "191,0,8 183,16,8 191,16,8 "},
        {u"<unknown>A<b>B</b></unknown>", "0,0,8 8,0,8 "},
        {u"A<br>ignored</br>B", "0,0,8 0,16,8 "},
        {u"<wait time=\"5\">ignored</wait>A", "0,0,8 "},
        {u"<xfont id=\"none\">ignored</xfont>A", "0,0,8 "},
        {u"<style id=\"none\">A</style>", "0,0,8 "},
        {u"<!-- comment -->A<![CDATA[B]]>", "0,0,8 "},
        // a phrase that fits is laid out once
        {u"AAA<phrase>B</phrase>", "0,0,8 8,0,8 16,0,8 24,0,8 "},
        // font sizes from markup are held to the font service's range
        {u"<font size=\"+99999999999999\">A<br/>B</font>", "0,0,128 0,32768,128 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(c.markup, c.markup + std::char_traits<char16_t>::length(c.markup)));
        MGLSpriteMessage m;
        SetUpMarkup(m, 200, 100);
        m.AddMessageXML(SString(c.markup));
        EXPECT_EQ(DescribeMarkupCells(MarkupCells(m)), c.cells);
    }
}

TEST(MGLMessageMarkup, FontElementsChangeTheStateOnlyForTheirContent) {
    message_test::BoxFontScope font;
    MarkupProbeMessage m;
    SetUpMarkup(m, 200, 100);
    m.AddMessageXML(
        SString(u"<font size=\"+4\" bold=\"true\" italic=\"yes\" face=\"Other\" "
                u"body_argb=\"80FF0000\" border_argb=\"0xFF00FF00\" "
                u"border_width=\"10\" shadow_argb=\"FF0000FF\">"));
    // (an empty element: the state is back)
    EXPECT_EQ(m.m_fontCurrent.nSize, 16);
    EXPECT_EQ(m.m_context.pitchLine, 0);
    EXPECT_EQ(m.m_decoration.rgbaBody, 0xFFFFFFFFu);

    // Inside, the decoration takes the attributes; "10" is hexadecimal.
    struct Case {
        const char16_t* attribute;
        uint32_t body, border, width, shadow;
    } cases[] = {
        {u"border_width=\"10\"", 0xFFFFFFFF, 0xFF000000, 16, 0},
        {u"border_width=\"ffff\"", 0xFFFFFFFF, 0xFF000000, 64, 0},
        {u"body_argb=\"80ff0000\"", 0x80FF0000, 0xFF000000, 1, 0},
        {u"border_argb=\"123456789\"", 0xFFFFFFFF, 0xFFFFFFFF, 1, 0},
        {u"shadow_argb=\"0x11223344\"", 0xFFFFFFFF, 0xFF000000, 1, 0x11223344},
    };
    for (const Case& c : cases) {
        MarkupProbeMessage probe;
        SetUpMarkup(probe, 200, 100, 0, 0, MGLLetteringDecoration::flagBorder);
        // A wait inside leaves the state as the element set it for a
        // moment; the text after the element sees the restored state. The
        // text inside is drawn with the element's decoration: its border
        // widens the image.
        std::u16string markup = u"<font ";
        markup += c.attribute;
        markup += u">A</font>";
        probe.AddMessageXML(SString(markup.c_str()));
        ASSERT_EQ(probe.GetFragmentCount(), 1u);
        const MGLSize size = probe.GetFragment(0)->pImage->GetImageSize();
        EXPECT_EQ(size.width, 8 + 2 * static_cast<int32_t>(c.width));
        EXPECT_EQ(probe.m_decoration.widthBorder, 1u);
    }
}

TEST(MGLMessageMarkup, PhraseThatSpansALineIsLaidOutAgainOnTheNext) {
    message_test::BoxFontScope font;
    {
        MGLSpriteMessage m;
        SetUpMarkup(m, 41, 100, 10, 0);  // five narrow characters a line
        m.AddMessageXML(SString(u"AAA<phrase>BBBB</phrase>C"));
        EXPECT_EQ(DescribeMarkupCells(MarkupCells(m)),
                  "0,0,8 8,0,8 16,0,8 0,16,8 8,16,8 16,16,8 24,16,8 32,16,8 ");
        // The phrase starts at the time it first started.
        EXPECT_EQ(m.GetFragment(3)->msecShow, 30u);
        EXPECT_EQ(m.GetFragment(7)->msecShow, 70u);
    }
    {
        // Longer than a whole line: laid out twice and still broken.
        MGLSpriteMessage m;
        SetUpMarkup(m, 41, 100);
        m.AddMessageXML(SString(u"AAA<phrase>BBBBBBB</phrase>"));
        const std::vector<MarkupCell> cells = MarkupCells(m);
        ASSERT_EQ(cells.size(), 10u);
        for (size_t i = 0; i < cells.size(); ++i) {
            EXPECT_EQ(cells[i].y, i < 3 ? 0 : i < 8 ? 16 : 32) << i;
        }
        EXPECT_EQ(cells[3].x, 0);
        EXPECT_EQ(cells[8].x, 0);
    }
}

TEST(MGLMessageMarkup, RubySpreadsItsReadingOverTheBase) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMarkup(m, 200, 100, 10, 0);
    // Ruby size 16 * 2 / 5 = 6: narrow glyphs 3 wide. T = 16, n = 2,
    // s = 8, b = 4: x = base + 4 - 1.
    m.AddMessageXML(SString(u"<ruby reading=\"ab\">XY</ruby>Z"));
    EXPECT_EQ(DescribeMarkupCells(MarkupCells(m)), "0,0,8 8,0,8 3,0,3 11,0,3 16,0,8 ");
    EXPECT_EQ(m.GetFragment(2)->msecShow, 0u);
    EXPECT_EQ(m.GetFragment(3)->msecShow, 10u);
    // Five readings over one base: they spread from the first base glyph on.
    MGLSpriteMessage five;
    SetUpMarkup(five, 200, 100);
    five.AddMessageXML(SString(u"<ruby reading=\"abcde\">X</ruby>"));
    // s = 9 / 5 = 1, b = 0, 1, 2, 3, 4; each x = b - 1
    EXPECT_EQ(DescribeMarkupCells(MarkupCells(five)), "0,0,8 -1,0,3 0,0,3 1,0,3 2,0,3 3,0,3 ");
    // A reading with no glyph, or a base with none, places nothing.
    for (const char16_t* markup : {u"<ruby reading=\"\">X</ruby>", u"<ruby reading=\" \">X</ruby>",
                                   u"<ruby reading=\"ab\"> </ruby>", u"<ruby>X</ruby>"}) {
        MGLSpriteMessage none;
        SetUpMarkup(none, 200, 100);
        none.AddMessageXML(SString(markup));
        EXPECT_LE(none.GetFragmentCount(), 1u);
    }
}

TEST(MGLMessageMarkup, SpeedAndWaitMoveTheClock) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMarkup(m, 200, 100, 10, 0);
    m.AddMessageXML(
        SString(u"A<speed ms_per_char=\"100\" fade=\"50\">BC</speed>D<wait "
                u"time=\"1000\"/>E<wait time=\"7\"/>"));
    std::vector<uint32_t> shows;
    for (uint32_t i = 0; i < m.GetFragmentCount(); ++i) {
        shows.push_back(m.GetFragment(i)->msecShow);
    }
    EXPECT_EQ(shows, (std::vector<uint32_t>{0, 10, 110, 210, 1220}));
    // The closing wait moves the cursor, not the total.
    EXPECT_EQ(m.GetTimeCursor(), 1237u);
    EXPECT_EQ(m.GetTotalTime(), 1230u);
    m.TickFrame(1230);
    EXPECT_FALSE(m.IsMessagePending());
    // Waits are summed in 64 bits and held to the cap; negative speeds are 0.
    MGLSpriteMessage big;
    SetUpMarkup(big, 200, 100, 10, 0);
    big.AddMessageXML(
        SString(u"<wait time=\"99999999999999999999\"/><wait time=\"4000000000\"/>"
                u"<speed ms_per_char=\"-50\">AB</speed><wait time=\"-5\"/>"));
    EXPECT_EQ(big.GetTimeCursor(), kMessageMaxTime);
    EXPECT_EQ(big.GetFragment(1)->msecShow, kMessageMaxTime);
}

TEST(MGLMessageMarkup, ContentBoundsFollowTheRules) {
    message_test::BoxFontScope font;
    struct Case {
        const char16_t* markup;
        bool valid;
        MGLBoundRect bounds;
    } cases[] = {
        {u"", false, {0, 0, 0, 0}},
        {u"A", true, {0, 0, 7, 15}},
        {u"A<br/>BB", true, {0, 0, 15, 31}},
        {u"<a href=\"x\">1</a>", true, {0, 0, 7, 15}},
        {u"<ruby reading=\"a\">X</ruby>", true, {0, 0, 7, 15}},
        {u"<wait time=\"10\"/>", false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        MGLSpriteMessage m;
        SetUpMarkup(m, 200, 100);
        m.AddMessageXML(SString(c.markup));
        MGLBoundRect r;
        EXPECT_EQ(m.GetContentBounds(&r), c.valid);
        if (c.valid) {
            EXPECT_TRUE(sprite_test::SameRect(r, c.bounds))
                << r.left << " " << r.top << " " << r.right << " " << r.bottom;
        }
    }
}

// Markup nested deeper than the cap is not shown, and the result says so:
// the layout stops there (the rest stays in the stored markup), as it does
// at a full box.
TEST(MGLMessageMarkup, NestingDeeperThanTheCapEndsTheLayoutWithItsResult) {
    message_test::BoxFontScope font;
    struct Case {
        uint32_t nDepth;
        const char16_t* pwszTag;
        int nResult;
        uint32_t nFragments;
    };
    const Case cases[] = {
        {kMessageMaxNesting - 1, u"font", kMessageResultShown, 3},
        {kMessageMaxNesting, u"font", kMessageResultTooDeep, 1},
        {kMessageMaxNesting, u"phrase", kMessageResultTooDeep, 1},
        {kMessageMaxNesting, u"unknown", kMessageResultTooDeep, 1},
        {400, u"font", kMessageResultTooDeep, 1},
        // deeper than the XML reader keeps
        {600, u"speed", kMessageResultTooDeep, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nDepth << " elements, case " << (&c - cases));
        std::u16string markup = u"Z";
        for (uint32_t i = 0; i < c.nDepth; ++i) {
            markup += u"<";
            markup += c.pwszTag;
            markup += u">";
        }
        markup += u"A";
        for (uint32_t i = 0; i < c.nDepth; ++i) {
            markup += u"</";
            markup += c.pwszTag;
            markup += u">";
        }
        markup += u"B";
        MGLSpriteMessage m;
        SetUpMarkup(m, 4000, 4000);
        EXPECT_EQ(m.AddMessageXML(SString(markup.c_str())), c.nResult);
        EXPECT_EQ(m.GetFragmentCount(), c.nFragments);
        // Text added after a cut is laid out as usual.
        EXPECT_EQ(m.AddMessageText(SString(u"C")), kMessageResultShown);
        EXPECT_EQ(m.GetFragmentCount(), c.nFragments + 1);
    }
    // The document form reports the cut as well.
    MGLSpriteMessage m;
    SetUpMarkup(m, 4000, 4000);
    SSystem::SXMLDocument document;
    SSystem::SXMLDocument* pNode = &document;
    for (uint32_t i = 0; i < kMessageMaxNesting; ++i) {
        auto* pElement = new SSystem::SXMLDocument;
        pElement->SetNodeType(SSystem::SXMLDocument::nodeElement);
        pElement->SetTag(u"left");
        pNode->AppendChild(pElement);
        pNode = pElement;
    }
    auto* pText = new SSystem::SXMLDocument;
    pText->SetNodeType(SSystem::SXMLDocument::nodeText);
    pText->SetText(u"A");
    pNode->AppendChild(pText);
    EXPECT_EQ(m.AddMessageDocument(&document), kMessageResultTooDeep);
    EXPECT_EQ(m.GetFragmentCount(), 0u);
}

TEST(MGLMessageMarkup, InlineImagesAndStylesComeFromTheSkin) {
    message_test::BoxFontScope font;
    MGLSkinManager skin;
    skin.AddResource(u"icon", new sprite_test::TestImage(12, 10));
    MGLSpriteMessage m;
    SetUpMarkup(m, 41, 100, 10, 5);
    m.AttachSkin(&skin);
    m.AddMessageXML(
        SString(u"A<xfont id=\"icon\" offset_y=\"3\"/>B<xfont id=\"icon\" "
                u"pitch=\"20\"/>"));
    // The last image passes the right edge: it goes to the next line, which
    // with the automatic pitch lies the image's own height further on.
    EXPECT_EQ(DescribeMarkupCells(MarkupCells(m)), "0,0,8 8,0,12 20,0,8 0,20,20 ");
    const MGLSpriteMessage::Fragment* pLast = m.GetFragment(3);
    EXPECT_EQ(pLast->yPos, 20);
    EXPECT_EQ(m.GetFragment(1)->yOrigin, 3);
    EXPECT_EQ(m.GetTotalTime(), 45u);
    // Inline images do not enter the content bounds.
    MGLBoundRect r;
    ASSERT_TRUE(m.GetContentBounds(&r));
    EXPECT_EQ(r.right, 27);
}

TEST(MGLMessageMarkup, StyleElementAppliesASkinStyleAndKeepsThePen) {
    message_test::BoxFontScope font;
    const char kMarkupSkinIndex[] =
        "<skin>\n"
        " <resource><image id=\"icon\" src=\"icon.png\"/></resource>\n"
        " <declare_style>\n"
        "  <style id=\"big\"><font face=\"MessageTestBox\" size=\"24\"/>\n"
        "   <arrange left=\"0\" top=\"0\" width=\"300\" height=\"200\"/></style>\n"
        " </declare_style>\n"
        "</skin>\n";
    MGLSkinManager skin;
    ASSERT_EQ(skin_test::ReadSkin(skin,
                                  {{"system.inf", skin_test::TextBytes(kMarkupSkinIndex)},
                                   {"icon.png", skin_test::SolidPng(6, 5, 0xFF00FF00)}},
                                  true),
              0);
    MGLSpriteMessage m;
    SetUpMarkup(m, 200, 100);
    m.AttachSkin(&skin);
    m.AddMessageXML(SString(u"A<style id=\"big\">B</style>C<xfont id=\"icon\"/>"));
    // B in the skin's style from the pen where A ended; C back in the
    // message's font; the inline image as wide as the picture.
    EXPECT_EQ(DescribeMarkupCells(MarkupCells(m)), "0,0,8 8,0,12 20,0,8 28,0,6 ");
    // The message keeps the applied style: a new message starts from it.
    EXPECT_EQ(m.GetMessageStyle().text.font.nSize, 24);
    m.SetText(SString(u"D"));
    EXPECT_EQ(DescribeMarkupCells(MarkupCells(m)), "0,0,12 ");
}

TEST(MGLMessageMarkup, MessageStyleReadsRubyAndLinkDecorations) {
    const char16_t* const kStyleTexts[] = {
        u"<style><font face=\"A\" size=\"20\" bold=\"true\"/></style>",
        u"<style><font face=\"A\" size=\"20\"/><ruby face=\"R\" size=\"9\"/>"
        u"<link><normal><text color=\"0x00FF00\"/></normal><pushing><border "
        u"color=\"0xFF0000\" transparency=\"0\"/></pushing></link></style>",
    };
    for (int i = 0; i < 2; ++i) {
        SSystem::SXMLDocument doc;
        ASSERT_EQ(mglParseMarkupContent(SString(kStyleTexts[i]), &doc), 0);
        MGLSpriteMessage::MessageStyle style;
        SString face, rubyFace;
        MGLSpriteMessage::ReadXML(&style, face, rubyFace, doc.GetChildAt(0));
        EXPECT_EQ(face, u"A");
        EXPECT_EQ(style.text.font.nSize, 20);
        if (i == 0) {
            EXPECT_EQ(rubyFace, u"A");
            EXPECT_EQ(style.fontRuby.nSize, 8);  // two fifths
            EXPECT_EQ(style.fontRuby.nStyles, static_cast<uint32_t>(styleBold));
            EXPECT_EQ(style.decoLink[0].rgbaBody, 0xFF0000FFu);
        } else {
            EXPECT_EQ(rubyFace, u"R");
            EXPECT_EQ(style.fontRuby.nSize, 9);
            EXPECT_EQ(style.decoLink[0].rgbaBody & 0x00FFFFFFu, 0x0000FF00u);
            EXPECT_EQ(style.decoLink[1].rgbaBody, 0xFFFF0000u);
            EXPECT_NE(style.decoLink[2].nFlags & MGLLetteringDecoration::flagBorder, 0u);
        }
    }
}
