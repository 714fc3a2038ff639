/*
 * Checks how style XML and the packed binary form turn into MGLTextStyle fields. Most tests start
 * from known field values, pass a fragment through ReadStyle and compare what was replaced with
 * what was kept, since attributes that are left out usually keep the current value. The remaining
 * tests call the face list resolver and the binary conversion directly.
 */
#include "common/sprite/mglx_text_style.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/system/s_xml_document.h"

using namespace MirelGL;
using SSystem::SString;
using SSystem::SXMLDocument;

namespace {

// Reads <style>children</style> into the style.
void ReadStyle(MGLTextStyle* pStyle, SString& strFace, const std::string& children) {
    const std::string text = "<style>" + children + "</style>";
    SXMLDocument doc;
    // ASSERT leaves only this helper, not the calling test, so after a parse failure the caller
    // goes on and compares a style that was never read.
    ASSERT_EQ(doc.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()),
                            static_cast<uint32_t>(text.size())),
              0);
    // The document object is the parent of the root element, so the style element has to be
    // fetched before ReadXML can see its children.
    const SXMLDocument* pStyleElement = doc.GetChildElement(u"style");
    ASSERT_NE(pStyleElement, nullptr);
    MGLTextStyle::ReadXML(pStyle, strFace, pStyleElement);
}

}  // namespace

TEST(MGLTextStyle, BoxAlignWords) {
    // The values are sums of one horizontal and one vertical part: right is 1, center 2, bottom 16
    // and vcenter 32, so "right vcenter" gives 33. Words are case sensitive, which is why "Right
    // sideways" adds nothing.
    struct Case {
        const char* value;
        uint32_t expected;
    } cases[] = {
        {"right vcenter", 33}, {"center center", 2},  {"", 0},
        {"left top", 0},       {"bottom  right", 17}, {"Right sideways", 0},
    };
    for (const Case& c : cases) {
        MGLTextStyle style;
        // A nonzero start shows that the attribute replaces the old value even when it is empty or
        // holds no known word.
        style.boxAlign = 0x99;
        SString face;
        ReadStyle(&style, face, std::string("<arrange box_align=\"") + c.value + "\"/>");
        EXPECT_EQ(style.boxAlign, c.expected) << c.value;
    }
}

TEST(MGLTextStyle, AlignWordsAndVerticalWriting) {
    struct Case {
        const char* value;
        uint16_t type, vertical;
    } cases[] = {
        {"left", 0, 0},       {"right", 1, 0}, {"center", 2, 0},
        {"accordance", 3, 0}, {"top", 0, 1},   {"bottom", 2, 1},  // unknown: unchanged
    };
    for (const Case& c : cases) {
        MGLTextStyle style;
        // Both fields start away from zero, so "left" must clear them both, "top" must reset the
        // alignment yet keep vertical writing, and an unknown word must leave 2 and 1 as they are.
        style.context.typeAlignment = 2;
        style.context.flagVertical = 1;
        SString face;
        ReadStyle(&style, face, std::string("<arrange align=\"") + c.value + "\"/>");
        EXPECT_EQ(style.context.typeAlignment, c.type) << c.value;
        EXPECT_EQ(style.context.flagVertical, c.vertical) << c.value;
    }
}

TEST(MGLTextStyle, WritableRectangleFromLeftTopWidthHeight) {
    // Right and bottom edges are inclusive: a width of 100 from left 10 ends at 10 + 100 - 1 =
    // 109. A left edge alone may pass the right one, as 50 and 29 show, and is not corrected. In
    // the clamped case both numbers are limited first, giving -32768 + 32768 - 1 = -1, and a width
    // of -5 gives 10 - 5 - 1 = 4.
    struct Case {
        const char* attributes;
        MGLBoundRect expected;
    } cases[] = {
        {"width=\"100\"", {10, 20, 109, 39}},  // keeps the left edge
        {"left=\"50\"", {50, 20, 29, 39}},     // keeps the right edge
        {"left=\"5\" top=\"6\" width=\"7\" height=\"8\"", {5, 6, 11, 13}},
        {"width=\"0x10\"", {10, 20, 25, 39}},  // numeric literals
        // Held within 32,768 pixels.
        {"left=\"-99999999\" width=\"99999999\"", {-32768, 20, -1, 39}},
        {"width=\"-5\"", {10, 20, 4, 39}},
    };
    for (const Case& c : cases) {
        MGLTextStyle style;
        style.context.rectWritable = MGLBoundRect{10, 20, 29, 39};
        SString face;
        ReadStyle(&style, face, std::string("<arrange ") + c.attributes + "/>");
        const MGLBoundRect& r = style.context.rectWritable;
        EXPECT_EQ(r.left, c.expected.left) << c.attributes;
        EXPECT_EQ(r.top, c.expected.top) << c.attributes;
        EXPECT_EQ(r.right, c.expected.right) << c.attributes;
        EXPECT_EQ(r.bottom, c.expected.bottom) << c.attributes;
    }
}

TEST(MGLTextStyle, ArrangeNumbers) {
    MGLTextStyle style;
    SString face;
    ReadStyle(&style, face,
              "<arrange line_height=\"30\" indent=\"4\" pitch=\"12\" tab_pitch=\"48\"/>"
              "<arrange line_height=\"99\"/>");  // only the first child counts
    EXPECT_EQ(style.context.pitchLine, 30);
    EXPECT_EQ(style.context.widthIndent, 4);
    EXPECT_EQ(style.context.pitchChar, 12);
    EXPECT_EQ(style.context.pitchTab, 48);
}

TEST(MGLTextStyle, FontSizeStylesAndClamp) {
    MGLTextStyle style;
    style.font.nStyles = styleBold | styleNoSmooth;
    SString face;
    ReadStyle(&style, face, "<font face=\"Some Face\" size=\"30\" italic=\"true\"/>");
    EXPECT_EQ(face, u"Some Face");
    // This compares addresses: the font points into the text held by face and has no copy, so face
    // must outlive the style's use of it.
    EXPECT_EQ(style.font.strFace, face.GetText());
    EXPECT_EQ(style.font.nSize, 30);
    EXPECT_EQ(style.font.nStyles, styleBold | styleItalic | styleNoSmooth);  // bold kept
    // Only "true" was seen to set a style; "yes" counts as false and so removes bold, while
    // italic, not mentioned here, stays on.
    ReadStyle(&style, face, "<font bold=\"yes\" size=\"1000000\"/>");
    EXPECT_EQ(face, u"Some Face");  // the current face by default
    EXPECT_EQ(style.font.nStyles, styleItalic | styleNoSmooth);
    EXPECT_EQ(style.font.nSize, kTextStyleMaxFontSize);
    ReadStyle(&style, face, "<font size=\"-1000000\"/>");
    // The limit applies to the magnitude, so negative sizes stay negative.
    EXPECT_EQ(style.font.nSize, -kTextStyleMaxFontSize);
}

TEST(MGLTextStyle, DecorationColours) {
    {
        MGLTextStyle style;
        SString face;
        // Without a transparency attribute the colour takes over the alpha already there: the body
        // is opaque by default and the border is not drawn.
        ReadStyle(&style, face, "<text color=\"0xFF0000\"/><border color=\"0x0000FF\"/>");
        EXPECT_EQ(style.decoration.rgbaBody, 0xFFFF0000u);
        EXPECT_EQ(style.decoration.rgbaBorder, 0u);  // alpha 0 before: transparency 256
        EXPECT_EQ(style.decoration.nFlags, 0u);
    }
    {
        MGLTextStyle style;
        SString face;
        ReadStyle(&style, face,
                  "<text transparency=\"128\"/>"
                  "<border color=\"0x0000FF\" transparency=\"0\"/>"
                  "<shadow color=\"0x808080\" transparency=\"64\" x=\"2\" y=\"3\"/>");
        // Transparency runs from 0 to 256 and colours are stored multiplied by alpha. At 128 the
        // white body becomes 255 * 128 / 256 = 127, or 0x7F, in each channel. For the shadow at
        // 64, alpha is 255 * 192 / 256 = 191, or 0xBF, and 0x80 becomes 0x60.
        EXPECT_EQ(style.decoration.rgbaBody, 0x7F7F7F7Fu);
        EXPECT_EQ(style.decoration.rgbaBorder, 0xFF0000FFu);
        EXPECT_EQ(style.decoration.widthBorder, 1u);
        EXPECT_EQ(style.decoration.rgbaShadow, 0xBF606060u);
        // Bit 0 stands for the shadow and bit 1 for the border; the border also received a width
        // of 1 without asking for one.
        EXPECT_EQ(style.decoration.nFlags, 3u);
        EXPECT_EQ(style.decoration.ptShadow.x, 2);
        EXPECT_EQ(style.decoration.ptShadow.y, 3);
        // A transparency of 256 turns the border off again.
        ReadStyle(&style, face, "<border transparency=\"256\"/><shadow color=\"0x808080\"/>");
        EXPECT_EQ(style.decoration.rgbaBorder, 0u);
        EXPECT_EQ(style.decoration.widthBorder, 0u);
        EXPECT_EQ(style.decoration.nFlags, 1u);  // the shadow keeps its alpha
    }
}

TEST(MGLTextStyle, FaceListsResolveToTheFirstInstalled) {
    // With no installed face in a list the last name is taken, and a single name passes through
    // even if it is not installed. The test needs DejaVu Sans on the machine; the third case holds
    // whether or not the second face exists.
    struct Case {
        const char16_t* list;
        const char16_t* expected;
    } cases[] = {
        {u"No Such Face 1;DejaVu Sans;No Such Face 2", u"DejaVu Sans"},
        {u"No Such Face 1;No Such Face 2;No Such Face 3", u"No Such Face 3"},
        {u"DejaVu Sans;Noto Sans CJK JP", u"DejaVu Sans"},
        {u"No Such Face", u"No Such Face"},  // not a list: kept
    };
    for (const Case& c : cases) {
        SString face(c.list);
        mglResolveFaceList(face);
        EXPECT_EQ(face, c.expected);
    }
}

TEST(MGLTextStyle, FaceListsTakeARemappedNameBeforeAnInstalledOne) {
    // A remap table of the test's own; the process's comes back afterwards.
    struct SavedRemap {
        MGLFontRemapTable* pSaved = MGLFont::m_pFontRemap;
        // The member initialiser has saved the pointer before this runs, so AddFontRemap starts
        // without a table and the destructor deletes only the test's own.
        SavedRemap() { MGLFont::m_pFontRemap = nullptr; }
        ~SavedRemap() {
            delete MGLFont::m_pFontRemap;
            MGLFont::m_pFontRemap = pSaved;
        }
    } saved;
    MGLFont::AddFontRemap(u"Style Test Remapped", u"DejaVu Sans");
    SString face(u"No Such Face 1;Style Test Remapped;DejaVu Sans");
    mglResolveFaceList(face);
    // The result is the remapped name itself, not the face it maps to.
    EXPECT_EQ(face, u"Style Test Remapped");
    SString other(u"No Such Face 1;Style Test Not Remapped;DejaVu Sans");
    mglResolveFaceList(other);
    EXPECT_EQ(other, u"DejaVu Sans");
}

TEST(MGLTextStyle, BinaryFormIs116Bytes) {
    MGLTextStyle a;
    a.boxAlign = 33;
    a.font.nStyles = styleBold;
    a.font.nSize = 24;
    a.context.pitchLine = 30;
    a.decoration.nFlags = 3;
    a.decoration.rgbaBorder = 0x11223344;
    a.decoration.ptShadow = MGLPoint{-2, 5};
    uint8_t bytes[MGLTextStyle::kBinarySize];
    a.ToBinary(bytes);
    EXPECT_EQ(bytes[0], 33);
    EXPECT_EQ(bytes[8], 24);
    // The face pointer has no meaning outside the process, so a null face is what comes back after
    // FromBinary.
    EXPECT_EQ(bytes[12] | bytes[13] | bytes[14] | bytes[15], 0);
    EXPECT_EQ(bytes[16 + 52], 30);  // pitchLine in the context
    EXPECT_EQ(bytes[88], 3);        // the decoration's flags
    // Numbers are stored low byte first, so 0x11223344 begins with 0x44.
    EXPECT_EQ(bytes[100], 0x44);
    MGLTextStyle b;
    static const char16_t kOwnSet[] = u"x";
    b.context.strProhibition = kOwnSet;
    b.FromBinary(bytes);
    EXPECT_EQ(b.font.strFace, nullptr);
    // The prohibition set is not part of the binary form; reading must leave the receiver's own
    // pointer alone, which is compared by address.
    EXPECT_EQ(b.context.strProhibition, kOwnSet);
    uint8_t again[MGLTextStyle::kBinarySize];
    b.ToBinary(again);
    // Writing the copy again and comparing all bytes also covers fields not checked one by one,
    // such as the negative shadow offset.
    EXPECT_EQ(std::memcmp(bytes, again, sizeof(bytes)), 0);
}
