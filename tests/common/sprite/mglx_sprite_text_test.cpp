/*
 * Checks text sprites and the letterer under them. The sprite tests set a style and a text, then
 * read back the image, the centre and the kept strings, since the sprite shows its text by
 * rendering one image and shifting its centre. The picture tests go through DrawPicture instead,
 * which lays out, decorates, flattens and saves a PNG, and they check the glyph positions copied
 * out on the way. Line and tab positions are checked as exact numbers, so the box sizes and font
 * sizes here belong together with the expected values.
 */
#include "common/sprite/mglx_sprite_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/sprite/mglx_letterer.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/font/mgl_font.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_test_memory_file.h"

using namespace MirelGL;
using SSystem::SString;

namespace {

MGLTextStyle LatinStyle(int32_t width, int32_t height) {
    MGLTextStyle style;
    style.font.strFace = u"DejaVu Sans";
    style.font.nSize = 24;
    // right and bottom are inclusive: a width of 300 gives right = 299.
    style.context.rectWritable = MGLBoundRect{0, 0, width - 1, height - 1};
    return style;
}

std::filesystem::path PictureDir() {
    std::filesystem::path dir = std::filesystem::path(QGX_TEST_BINARY_DIR) / "letterer-pictures";
    // An existing folder is no error here; a folder that can't be made throws and fails the test.
    std::filesystem::create_directories(dir);
    return dir;
}

// Lays the text out in the style, decorates and flattens it, and writes it
// over an opaque background as a PNG of the box's size; the letterer stays
// for checks of glyph positions (read before flattening into *pGlyphs).
void DrawPicture(const char* pszName, const MGLTextStyle& style, const char16_t* pwszText,
                 std::vector<MGLLetterer::Glyph>* pGlyphs = nullptr) {
    MGLFont font;
    // A failed ASSERT leaves only this helper; the calling test goes on with whatever glyphs it
    // has.
    ASSERT_EQ(font.SetStyle(&style.font), 0);
    MGLLetteringContext ctx = style.context;
    if ((ctx.flagVertical & 1) != 0) {
        // Vertical writing starts in the rightmost column: with right = 179 and a size of 24 the
        // pen begins at x = 156.
        ctx.ptPen = MGLPoint{ctx.rectWritable.right + 1 - style.font.nSize, ctx.rectWritable.top};
    } else {
        ctx.ptPen = MGLPoint{ctx.rectWritable.left, ctx.rectWritable.top};
    }
    MGLLetterer letterer;
    letterer.Layout(&font, &ctx, pwszText);
    if (pGlyphs != nullptr) {
        for (uint32_t i = 0; i < letterer.GetGlyphCount(); ++i) {
            // Copied by value, because the letterer is gone when the caller looks at them. Glyphs
            // are appended, so a caller that reuses its vector has to clear it first.
            pGlyphs->push_back(*letterer.GetGlyph(i));
        }
    }
    // Decoration comes before flattening, since only glyph 0's image is blended below and it has
    // to carry the whole decorated text.
    letterer.DecorateRange(&style.decoration, 0, -1);
    ASSERT_EQ(letterer.Flatten(), 0);
    const MGLLetterer::Glyph* g = letterer.GetGlyph(0);
    const MGLBoundRect& r = style.context.rectWritable;
    MGLImage picture;
    ASSERT_EQ(
        picture.CreateImage(r.right - r.left + 1, r.bottom - r.top + 1, formatARGB, 32, 0, 1, 0),
        0);
    const uint32_t kBackground = 0xFF303840;
    mglFillImageBuffer(picture.GetImageBuffer(), &kBackground, nullptr);
    // Glyph positions are in the coordinates of the writable box, while the picture starts at 0,
    // 0; taking off r.left and r.top converts one to the other.
    mglBlendImageBuffer(picture.GetImageBuffer(), g->pImage, g->xPos + g->xOrigin - r.left,
                        g->yPos + g->yOrigin - r.top, nullptr);
    RegisterStandardImageCodecs();
    const std::filesystem::path path = PictureDir() / (std::string(pszName) + ".png");
    const std::string narrow = path.string();
    // Widens byte by byte, which keeps the path intact as long as it is plain ASCII.
    const std::u16string wpath(narrow.begin(), narrow.end());
    EXPECT_EQ(picture.SaveImage(wpath.c_str(), u"image/png", 0), 0);
}

}  // namespace

// A text sprite keeps the prohibited characters of a style it is given, and
// of a sprite it is copied from, whatever becomes of the caller's text.
TEST(MGLSpriteText, KeepsItsOwnCopyOfTheProhibitedCharacters) {
    MGLSpriteText sprite;
    {
        SString strProhibition(u"\u3001\u3002!");
        MGLTextStyle style = sprite.GetTextStyle();
        style.context.strProhibition = strProhibition.GetText();
        sprite.SetTextStyle(&style);
        strProhibition = u"XYZW";  // the caller's buffer changes, then goes
    }
    EXPECT_EQ(std::u16string(sprite.GetTextStyle().context.strProhibition), u"\u3001\u3002!");
    MGLSpriteText copy(sprite);
    // Both sides are pointers, so this compares addresses: the copy must hold a buffer of its own.
    // The text is compared in the next check.
    EXPECT_NE(copy.GetTextStyle().context.strProhibition,
              sprite.GetTextStyle().context.strProhibition);
    EXPECT_EQ(std::u16string(copy.GetTextStyle().context.strProhibition), u"\u3001\u3002!");
    // No prohibition given: the lettering default.
    MGLTextStyle plain = sprite.GetTextStyle();
    plain.context.strProhibition = nullptr;
    sprite.SetTextStyle(&plain);
    EXPECT_EQ(std::u16string(sprite.GetTextStyle().context.strProhibition),
              std::u16string(g_wszLetteringProhibition));
}

TEST(MGLSpriteText, TextIsShownAsOneImageAndEmptyTextHidesIt) {
    MGLSpriteText sprite;
    EXPECT_NE(sprite.GetUIFlags() & MGLSprite::uiTransparentToHits, 0u);
    EXPECT_EQ(sprite.GetImage(), nullptr);
    MGLTextStyle style = LatinStyle(300, 100);
    style.font.strFace = u"No Such Face;DejaVu Sans";  // not resolved by SetTextStyle
    sprite.SetTextStyle(&style);
    EXPECT_EQ(sprite.GetFace(), u"No Such Face;DejaVu Sans");
    // The first face doesn't exist, so the second one of the list is kept. The size 0 leaves the
    // 24 from the style in place, as checked below.
    sprite.SetTextFont(SString(u"No Such Face;DejaVu Sans"), 0);
    EXPECT_EQ(sprite.GetFace(), u"DejaVu Sans");
    EXPECT_EQ(sprite.GetTextStyle().font.nSize, 24);

    sprite.SetText(SString(u"Hello"));
    EXPECT_EQ(sprite.GetText(), u"Hello");
    ASSERT_NE(sprite.GetImage(), nullptr);
    EXPECT_EQ(sprite.GetImage(), sprite.GetTextImage());
    const MGLSize size = sprite.GetImage()->GetImageSize();
    // Loose limits, as the exact width depends on the font's rasterising. Staying under 100 in a
    // box 300 wide shows that the image is cut to the text and not to the box.
    EXPECT_GT(size.width, 40);
    EXPECT_LT(size.width, 100);
    const MGLPoint pos = sprite.GetTextImagePosition();
    // A centre is subtracted when a sprite is placed, so the negated position puts the image where
    // the layout wanted it: an image at (3, 5) gets the centre (-3, -5).
    EXPECT_EQ(sprite.GetParameter().vCenter.x, -pos.x);
    EXPECT_EQ(sprite.GetParameter().vCenter.y, -pos.y);

    sprite.SetText(SString(u""));
    EXPECT_EQ(sprite.GetImage(), nullptr);
    EXPECT_NE(sprite.GetTextImage(), nullptr);  // kept, unshown, until the next render
}

TEST(MGLSpriteText, BoxAlignmentMovesTheCentre) {
    struct Case {
        // Horizontal and vertical choices add up: 1 is right and 2 centred, 16 is bottom and 32
        // middle, so 33 = 32 + 1 is right and middle.
        uint32_t boxAlign;
        double kx, ky;  // share of the spare width and height
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 0.5, 0}, {16, 0, 1}, {33, 1, 0.5}, {34, 0.5, 0.5}};
    for (const Case& c : cases) {
        MGLSpriteText sprite;
        MGLTextStyle style = LatinStyle(300, 100);
        style.boxAlign = c.boxAlign;
        sprite.SetTextStyle(&style);
        sprite.SetText(SString(u"Box"));
        ASSERT_NE(sprite.GetImage(), nullptr);
        const MGLSize size = sprite.GetImage()->GetImageSize();
        const MGLPoint pos = sprite.GetTextImagePosition();
        // An image 60 wide leaves 240 of the 300 spare; centred, half of it moves the centre by
        // -120 and so the image 120 to the right.
        EXPECT_DOUBLE_EQ(sprite.GetParameter().vCenter.x, -pos.x - (300 - size.width) * c.kx);
        EXPECT_DOUBLE_EQ(sprite.GetParameter().vCenter.y, -pos.y - (100 - size.height) * c.ky);
    }
}

TEST(MGLSpriteText, BoxNarrowerThanOneGlyphShowsNothing) {
    MGLSpriteText sprite;
    MGLTextStyle style = LatinStyle(5, 100);
    sprite.SetTextStyle(&style);
    sprite.SetText(SString(u"W"));
    EXPECT_EQ(sprite.GetImage(), nullptr);
    // Unlike a text emptied after it was shown, no earlier image exists here to be kept.
    EXPECT_EQ(sprite.GetTextImage(), nullptr);
}

TEST(MGLSpriteText, DuplicateRendersItsOwnImage) {
    MGLSpriteText sprite;
    MGLTextStyle style = LatinStyle(300, 100);
    sprite.SetTextStyle(&style);
    sprite.SetText(SString(u"Copy"));
    MGLObject* pCopy = sprite.Duplicate();
    auto* pText = dynamic_cast<MGLSpriteText*>(pCopy);
    ASSERT_NE(pText, nullptr);
    EXPECT_EQ(pText->GetText(), u"Copy");
    ASSERT_NE(pText->GetImage(), nullptr);
    // Equal widths from different images: the duplicate must not share the image of its source.
    EXPECT_NE(pText->GetImage(), sprite.GetImage());
    EXPECT_EQ(pText->GetImage()->GetImageWidth(), sprite.GetImage()->GetImageWidth());
    EXPECT_EQ(pText->GetTextStyle().font.strFace, pText->GetFace().GetText());
    // pText points to the same object, so this one delete ends both.
    delete pCopy;

    VSLObject* pMade = MGLObject::CreateObject(u"MirelGL::MGLSpriteText");
    ASSERT_NE(pMade, nullptr);
    EXPECT_TRUE(pMade->IsKindOf(&MGLSpriteText::m_RuntimeClass));
    delete pMade;
}

// Pictures of laid-out text with the system's fonts, kept as artefacts
// under the test binary folder (letterer-pictures/).
TEST(MGLLettererPictures, JapaneseWithProhibitionAndVerticalWriting) {
    MGLTextStyle style;
    style.font.strFace = u"Noto Sans CJK JP";
    style.font.nSize = 24;
    // 172 pixels wide and 144 high: seven glyphs of 24 with 4 pixels to spare, and six lines.
    style.context.rectWritable = MGLBoundRect{0, 0, 24 * 7 + 3, 24 * 6 - 1};
    const char16_t* kText =
        u"吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。"
        u"何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。";
    std::vector<MGLLetterer::Glyph> glyphs;
    DrawPicture("japanese-prohibition", style, kText, &glyphs);
    // No line begins with a prohibited character.
    ASSERT_FALSE(glyphs.empty());
    for (size_t i = 1; i < glyphs.size(); ++i) {
        // A change of y marks the first glyph of a new line. The loop starts at 1, so the very
        // first glyph of the text is not tested.
        if (glyphs[i].yPos != glyphs[i - 1].yPos) {
            const char16_t wch = static_cast<char16_t>(glyphs[i].wch);
            EXPECT_EQ(std::u16string(g_wszLetteringProhibition).find(wch), std::u16string::npos)
                << "glyph " << i;
        }
    }

    style.context.flagVertical = 1;
    style.context.pitchLine = 30;
    // Six columns of pitch 30, each with room for eight glyphs of 24. The first column is at x =
    // 156, the next at 126.
    style.context.rectWritable = MGLBoundRect{0, 0, 30 * 6 - 1, 24 * 8 - 1};
    glyphs.clear();
    DrawPicture("japanese-vertical", style, kText, &glyphs);
    for (size_t i = 1; i < glyphs.size(); ++i) {
        if (glyphs[i].xPos != glyphs[i - 1].xPos) {
            EXPECT_EQ(glyphs[i].xPos, glyphs[i - 1].xPos - 30);  // columns right to left
            EXPECT_EQ(std::u16string(g_wszLetteringProhibition)
                          .find(static_cast<char16_t>(glyphs[i].wch)),
                      std::u16string::npos);
        }
    }
}

TEST(MGLLettererPictures, LatinHyphenationTabsJustificationAndDecoration) {
    MGLTextStyle style = LatinStyle(210, 200);
    style.font.nSize = 20;
    std::vector<MGLLetterer::Glyph> glyphs;
    DrawPicture("latin-hyphenation", style,
                u"Internationalization of extraordinarily incomprehensible "
                u"characteristics demonstrates hyphenation and justification.",
                &glyphs);
    bool bHyphen = false;
    for (const MGLLetterer::Glyph& g : glyphs) {
        // The text itself has no hyphen, so one found among the glyphs was put in by the layout.
        bHyphen = bHyphen || g.wch == u'-';
    }
    EXPECT_TRUE(bHyphen);

    glyphs.clear();
    DrawPicture("tabs", style, u"a\tb\tc\nlonger\tx\n\tindented", &glyphs);
    // Tabs count as glyphs: a, tab, b, tab, c have the indices 0 to 4, so b is 2 and c is 4.
    EXPECT_EQ(glyphs[2].xPos, 64);  // 'b' on the first stop
    EXPECT_EQ(glyphs[4].xPos, 128);

    MGLTextStyle deco = LatinStyle(320, 120);
    deco.font.nSize = 40;
    deco.decoration.nFlags =
        MGLLetteringDecoration::flagBorder | MGLLetteringDecoration::flagShadow;
    deco.decoration.rgbaBody = 0xFFFFE060;
    deco.decoration.widthBorder = 2;
    deco.decoration.rgbaBorder = 0xFF802000;
    deco.decoration.rgbaShadow = 0x80000000;
    deco.decoration.ptShadow = MGLPoint{4, 4};
    // No glyphs are asked for; this only checks that layout, flattening and saving succeed with
    // both decorations on.
    DrawPicture("border-shadow", deco, u"Border & Shadow");
}

// A text sprite written as an object record comes back as a text sprite with
// its text and style, and shows its text again.
TEST(MGLSpriteText, SavedAndLoadedWithTheSpriteBody) {
    MGLSpriteText sprite;
    MGLTextStyle style = LatinStyle(300, 100);
    style.boxAlign = 34;
    sprite.SetTextStyle(&style);
    sprite.SetText(SString(u"Saved"));
    sprite.SetPosition(12, 34);
    s_test::MemoryFile file;
    ASSERT_EQ(MGLObject::WriteObject(&sprite, &file), 0);
    // Writing left the position at the end of the record, so it goes back to the start before
    // reading.
    file.m_nPos = 0;
    MGLObject* pRead = MGLObject::ReadObject(&file);
    auto* pText = dynamic_cast<MGLSpriteText*>(pRead);
    ASSERT_NE(pText, nullptr);
    EXPECT_EQ(pText->GetText(), u"Saved");
    EXPECT_EQ(pText->GetTextStyle().boxAlign, 34u);
    EXPECT_EQ(pText->GetParameter().vDst.x, 12);
    EXPECT_EQ(pText->GetParameter().vDst.y, 34);
    ASSERT_NE(pText->GetImage(), nullptr);
    EXPECT_EQ(pText->GetImage()->GetImageWidth(), sprite.GetImage()->GetImageWidth());
    delete pRead;
}
