#include "common/sprite/mglx_letterer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/mgl_pixel_functions.h"

using namespace MirelGL;

namespace {

// A font of box glyphs: narrow characters 10 pixels wide, wide ones 20, all
// 20 tall; 'T' is 40 tall. The bitmap is the cell less a 1-pixel margin,
// full coverage. With m_bFail every request fails.
class BoxFont : public MGLFontObject {
public:
    bool m_bFail = false;
    int m_nBitmapCalls = 0;

    MGLFontObject* CreateInstance(const MGLFontStyle*) override { return nullptr; }
    int SetStyle(const MGLFontStyle*) override { return 0; }
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override {
        if (m_bFail) {
            return 1;
        }
        *pMetrics = MGLGlyphMetrics{};
        pMetrics->advance = nCode >= 0x100 ? 20 : 10;
        pMetrics->height = nCode == u'T' ? 40 : 20;
        pMetrics->ascent = 16;
        pMetrics->xGlyph = 1;
        pMetrics->yGlyph = 1;
        pMetrics->widthGlyph = pMetrics->advance - 2;
        pMetrics->heightGlyph = pMetrics->height - 2;
        if (pBuffer != nullptr) {
            ++m_nBitmapCalls;
            const uint32_t n = static_cast<uint32_t>(pMetrics->widthGlyph * pMetrics->heightGlyph);
            if (nBufferSize < n) {
                return 1;
            }
            std::fill(pBuffer, pBuffer + n, uint8_t{255});
        }
        return 0;
    }
};

// Box glyphs but for a few drawn as real fonts draw them: "f" inks 3
// pixels past its advance, "j" 2 pixels before its pen; "。" sits at the
// bottom left of its cell and "ー" is a bar across it (coverage 10 x + y + 1,
// so a turn can be read back). The vertical form U+FE12 of "。" (top right)
// is there with m_nForms 0; 1 refuses it, 2 gives it empty, as a font
// without it does, and 3 draws it as "?".
class InkFont : public BoxFont {
public:
    int m_nForms = 0;

    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override {
        if (nCode == 0xFE12 && m_nForms == 1) {
            return 1;
        }
        if (nCode == 0xFE12 && m_nForms == 3) {
            nCode = u'?';  // a narrow font: no Shift-JIS code, drawn as "?"
        }
        if (nCode == 0xFE12 && m_nForms == 2) {
            *pMetrics = MGLGlyphMetrics{};
            pMetrics->height = 20;
            return 0;
        }
        const int nResult = BoxFont::GetMetrics(nullptr, 0, pMetrics, nCode);
        if (nResult != 0) {
            return nResult;
        }
        if (nCode == u'f') {
            pMetrics->xGlyph = 0;
            pMetrics->widthGlyph = 13;
        } else if (nCode == u'j') {
            pMetrics->xGlyph = -2;
            pMetrics->widthGlyph = 10;
        } else if (nCode == 0x3002) {
            pMetrics->xGlyph = 1;
            pMetrics->yGlyph = 13;
            pMetrics->widthGlyph = pMetrics->heightGlyph = 5;
        } else if (nCode == 0xFE12) {
            pMetrics->xGlyph = 12;
            pMetrics->yGlyph = 2;
            pMetrics->widthGlyph = pMetrics->heightGlyph = 6;
        } else if (nCode == 0x30FC) {
            pMetrics->xGlyph = 2;
            pMetrics->yGlyph = 9;
            pMetrics->widthGlyph = 16;
            pMetrics->heightGlyph = 2;
        }
        if (pBuffer != nullptr) {
            const uint32_t w = static_cast<uint32_t>(pMetrics->widthGlyph);
            const uint32_t h = static_cast<uint32_t>(pMetrics->heightGlyph);
            if (nBufferSize < w * h) {
                return 1;
            }
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    pBuffer[y * w + x] = static_cast<uint8_t>(10 * x + y + 1);
                }
            }
        }
        return 0;
    }
};

MGLLetteringContext Box(int32_t width, int32_t height) {
    MGLLetteringContext ctx;
    ctx.rectWritable = MGLBoundRect{0, 0, width - 1, height - 1};
    return ctx;
}

// The characters of the glyphs, for comparing line contents.
std::u16string Chars(MGLLetterer& l, uint32_t first, uint32_t count) {
    std::u16string s;
    for (uint32_t i = first; i < first + count; ++i) {
        s.push_back(static_cast<char16_t>(l.GetGlyph(i)->wch));
    }
    return s;
}

// The index of the first glyph on the row (horizontal writing) at y.
std::u16string Row(MGLLetterer& l, int32_t y) {
    std::u16string s;
    for (uint32_t i = 0; i < l.GetGlyphCount(); ++i) {
        if (l.GetGlyph(i)->yPos == y) {
            s.push_back(static_cast<char16_t>(l.GetGlyph(i)->wch));
        }
    }
    return s;
}

bool LettererTestIsProhibited(uint32_t wch) {
    for (const char16_t* p = g_wszLetteringProhibition; *p != 0; ++p) {
        if (*p == wch) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(MGLLetterer, EmptyOrNullTextLaysOutNothing) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(100, 100);
    EXPECT_EQ(l.Layout(&font, &ctx, u""), 0u);
    EXPECT_EQ(l.Layout(&font, &ctx, nullptr), 0u);
    EXPECT_EQ(l.GetGlyphCount(), 0u);
    EXPECT_EQ(ctx.ptPen.x, 0);
    EXPECT_EQ(ctx.ptPen.y, 0);
}

TEST(MGLLetterer, LineFeedBelongsToItsLineAndMovesThePen) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(100, 100);
    ctx.widthIndent = 7;  // not used after a line feed
    ASSERT_EQ(l.Layout(&font, &ctx, u"\n"), 1u);
    ASSERT_EQ(l.GetGlyphCount(), 1u);
    EXPECT_EQ(l.GetGlyph(0)->xAdvance, 0);
    EXPECT_EQ(l.GetGlyph(0)->yAdvance, 0);
    EXPECT_EQ(l.GetGlyph(0)->pImage, nullptr);
    EXPECT_EQ(ctx.ptPen.x, 0);
    EXPECT_EQ(ctx.ptPen.y, 20);

    MGLLetterer l2;
    MGLLetteringContext ctx2 = Box(100, 100);
    ASSERT_EQ(l2.Layout(&font, &ctx2, u"ab\ncd"), 5u);
    EXPECT_EQ(Row(l2, 0), u"ab\n");
    EXPECT_EQ(Row(l2, 20), u"cd");
    EXPECT_EQ(ctx2.ptPen.x, 20);  // after the last line
    EXPECT_EQ(ctx2.ptPen.y, 20);
}

TEST(MGLLetterer, TabsGoToTheNextStop) {
    struct Case {
        int32_t pitchTab, pitchChar, offsetChar;
        const char16_t* text;
        int32_t xAfterTab;
    } cases[] = {
        {0, 0, 0, u"\tx", 64},      // automatic stops of 64
        {0, 0, 0, u"ab\tx", 64},    // from 20 to the first stop
        {30, 0, 0, u"ab\tx", 30},   // a pitch of its own
        {30, 0, 0, u"abc\tx", 60},  // exactly on a stop: the next one
        {0, 5, 0, u"\tx", 20},      // four fixed pitches
        {0, 10, -10, u"\tx", 64},   // pitch and offset cancel: 64, no division by zero
        {0, 10, -30, u"\tx", 64},   // a negative automatic pitch
    };
    BoxFont font;
    for (const Case& c : cases) {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(300, 100);
        ctx.pitchTab = c.pitchTab;
        ctx.pitchChar = c.pitchChar;
        ctx.offsetChar = c.offsetChar;
        const uint32_t n = static_cast<uint32_t>(std::u16string(c.text).size());
        ASSERT_EQ(l.Layout(&font, &ctx, c.text), n) << c.pitchTab << " " << c.pitchChar;
        const MGLLetterer::Glyph* pX = l.GetGlyph(n - 1);
        if (c.pitchChar == 0) {
            EXPECT_EQ(pX->xPos, c.xAfterTab) << c.pitchTab << " " << c.offsetChar;
        } else {
            // Fixed pitch places by the pitch; the tab's advance is what moved.
            EXPECT_EQ(l.GetGlyph(n - 2)->xAdvance, c.xAfterTab) << c.offsetChar;
        }
    }
}

TEST(MGLLetterer, GlyphWiderThanTheLineReturnsItsIndex) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(15, 100);  // a narrow glyph fits, a wide one never
    EXPECT_EQ(l.Layout(&font, &ctx, u"a\u3042b"), 1u);
    EXPECT_EQ(l.GetGlyphCount(), 1u);
    EXPECT_EQ(Chars(l, 0, 1), u"a");
    // Empty lines follow until the bottom check stops: the pen stands on the
    // first line whose top lies below the rectangle (bottom 99).
    EXPECT_EQ(ctx.ptPen.x, 0);
    EXPECT_EQ(ctx.ptPen.y, 120);

    // Columns: the pen stands on the first column left of the rectangle.
    MGLLetterer v;
    MGLLetteringContext cv = Box(100, 25);  // 'T' is 40 tall: never placed
    cv.flagVertical = 1;
    cv.ptPen = MGLPoint{80, 0};
    EXPECT_EQ(v.Layout(&font, &cv, u"aTb"), 1u);
    EXPECT_EQ(v.GetGlyphCount(), 1u);
    EXPECT_EQ(cv.ptPen.x, -10);
    EXPECT_EQ(cv.ptPen.y, 0);

    // A fixed line pitch enters the bottom check: the last line starts at 80
    // (80 - 1 + 20 <= 99), the next at 100 stops.
    MGLLetterer f;
    MGLLetteringContext cf = Box(15, 100);
    cf.pitchLine = 20;
    EXPECT_EQ(f.Layout(&font, &cf, u"\u3042"), 0u);
    EXPECT_EQ(cf.ptPen.y, 100);
}

TEST(MGLLetterer, FontWithoutMetricsEndsTheLayout) {
    // No metrics means no line height: the lines would never move on.
    BoxFont font;
    font.m_bFail = true;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(50, 1000000);
    ctx.offsetChar = 100;  // nothing fits
    EXPECT_EQ(l.Layout(&font, &ctx, u"abc"), 0u);
    EXPECT_EQ(l.GetGlyphCount(), 0u);

    // With a pitch and metrics the empty lines stop at the first repeat.
    BoxFont font2;
    MGLLetterer l2;
    MGLLetteringContext ctx2 = Box(15, 2000000000);
    ctx2.pitchLine = -5;
    EXPECT_EQ(l2.Layout(&font2, &ctx2, u"\u3042"), 0u);
}

TEST(MGLLetterer, ProhibitedCharactersCarryThePrecedingOnes) {
    // Every text is one wide character longer than its line.
    struct Case {
        uint32_t maxProhibition;
        const char16_t* text;
        const char16_t* firstLine;
        const char16_t* secondLine;
    } cases[] = {
        // "、" no longer fits: it moves with the character before it.
        {3, u"あいうえ、", u"あいう", u"え、"},
        // A run of two prohibited characters at the break goes with the one
        // before it.
        {3, u"あいうえ。、", u"あいう", u"え。、"},
        // A run of three begins the next line itself: no more than three
        // characters are carried.
        {3, u"あいうえ」。、", u"あいうえ", u"」。、"},
        {3, u"あいう」」。、", u"あいう」", u"」。、"},
        {2, u"あいうえ、", u"あいう", u"え、"},
        {2, u"あいうえ。、", u"あいうえ", u"。、"},
        {4, u"あいうえ」。、", u"あいう", u"え」。、"},
        {4, u"あい」」」。、", u"あい」", u"」」。、"},
        // 0 and 1 carry exactly one character.
        {1, u"あいうえ。、", u"あいうえ", u"。、"},
        {0, u"あいうえ。、", u"あいうえ", u"。、"},
    };
    BoxFont font;
    for (const Case& c : cases) {
        MGLLetterer l;
        const uint32_t n = static_cast<uint32_t>(std::u16string(c.text).size());
        MGLLetteringContext ctx = Box(20 * (static_cast<int32_t>(n) - 1) + 1, 200);
        ctx.maxProhibition = c.maxProhibition;
        ASSERT_EQ(l.Layout(&font, &ctx, c.text), n);
        EXPECT_EQ(Row(l, 0), c.firstLine) << c.maxProhibition << " " << n;
        EXPECT_EQ(Row(l, 20), c.secondLine) << c.maxProhibition << " " << n;
    }
}

TEST(MGLLetterer, WordLongerThanTheLineBreaksWhereItOverflows) {
    // Too few letters for a hyphen, but moving the word whole cannot help:
    // it begins the line.
    struct Case {
        int32_t width;
        uint32_t minHyphening;
        const char16_t* text;
        std::vector<std::u16string> rows;
    } cases[] = {
        {51, 7, u"abcdefghijk", {u"abcde", u"fghij", u"k"}},
        // The word moves first, as a shorter one (the blank in front ends
        // the line); once the word begins a line it breaks.
        {91, 20, u"xy abcdefghijklmn", {u"xy ", u"abcdefghi", u"jklmn"}},
        // A word after a blank still moves whole.
        {91, 20, u"xy abcdefg", {u"xy ", u"abcdefg"}},
    };
    BoxFont font;
    for (const Case& c : cases) {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(c.width, 200);
        ctx.minHyphening = c.minHyphening;
        ASSERT_EQ(l.Layout(&font, &ctx, c.text), std::u16string(c.text).size());
        for (size_t r = 0; r < c.rows.size(); ++r) {
            EXPECT_EQ(Row(l, static_cast<int32_t>(20 * r)), c.rows[r])
                << c.width << " " << c.minHyphening << " " << r;
        }
    }
}

TEST(MGLLetterer, BlanksWhereALineBreaksEndItWithNoWidth) {
    struct Case {
        int32_t width;
        const char16_t* text;
        std::vector<std::u16string> rows;
        int32_t lineEnd;  // where the first line's last letter ends
    } cases[] = {
        // A blank that no longer fits.
        {50, u"abcd efgh", {u"abcd ", u"efgh"}, 50},
        {50, u"abcd  efgh", {u"abcd  ", u"efgh"}, 50},
        // The blank in front of a word that moves whole.
        {100, u"abc defghijk", {u"abc ", u"defghijk"}, 100},
        // A blank that begins the text is the writer's.
        {100, u" ab", {u" ab"}, 30},
    };
    BoxFont font;
    for (const Case& c : cases) {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(c.width, 200);
        ASSERT_EQ(l.Layout(&font, &ctx, c.text), std::u16string(c.text).size()) << c.width;
        for (size_t r = 0; r < c.rows.size(); ++r) {
            EXPECT_EQ(Row(l, static_cast<int32_t>(20 * r)), c.rows[r]) << c.width << " " << r;
        }
        // Justified lines reach the edge with their last letter; the blanks
        // stand after it and take no room.
        const std::u16string first = c.rows[0];
        const size_t nLast = first.find_last_not_of(u' ');
        const MGLLetterer::Glyph* pLast = l.GetGlyph(static_cast<uint32_t>(nLast));
        EXPECT_EQ(pLast->xPos + pLast->xAdvance, c.lineEnd) << c.width;
        for (size_t b = nLast + 1; b < first.size() && c.rows.size() > 1; ++b) {
            const MGLLetterer::Glyph* pBlank = l.GetGlyph(static_cast<uint32_t>(b));
            EXPECT_EQ(pBlank->xAdvance, 0);
            EXPECT_EQ(pBlank->yAdvance, 0);
            EXPECT_EQ(pBlank->xPos, c.lineEnd);
        }
    }
}

TEST(MGLLetterer, InkPastTheCellStaysInsideTheRectangle) {
    InkFont font;
    const auto inkRight = [](const MGLLetterer::Glyph* g) {
        return g->xPos + g->xOrigin + g->pImage->width;
    };
    // A glyph fits only when its ink does (never hyphenating).
    for (const auto& [width, first] : {std::pair{52, u"aaaa"}, std::pair{53, u"aaaaf"}}) {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(width, 200);
        ctx.minHyphening = 0;
        ASSERT_EQ(l.Layout(&font, &ctx, u"aaaaf"), 5u);
        EXPECT_EQ(Row(l, 0), std::u16string(first)) << width;
    }
    // A justified line ends with its ink at the edge: 3 pixels fewer to spread.
    {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(50, 200);
        ASSERT_EQ(l.Layout(&font, &ctx, u"aaaf bbb"), 8u);
        EXPECT_EQ(Row(l, 0), u"aaaf ");
        EXPECT_EQ(l.GetGlyph(3)->xPos, 37);
        EXPECT_EQ(inkRight(l.GetGlyph(3)), 50);
    }
    // End and centre alignment, and a line whose first glyph inks before
    // the pen.
    struct Case {
        uint16_t type;
        const char16_t* text;
        int32_t xFirst;
    } cases[] = {
        {letterAlignEnd, u"af", 37},
        {letterAlignCenter, u"af", 18},  // 19 pixels free on either side of the ink
        {letterAlignStart, u"ja", 2},
        {letterAlignJustify, u"ja", 2},
    };
    for (const Case& c : cases) {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(60, 200);
        ctx.typeAlignment = c.type;
        ASSERT_EQ(l.Layout(&font, &ctx, c.text), 2u);
        EXPECT_EQ(l.GetGlyph(0)->xPos, c.xFirst) << c.type;
        for (uint32_t g = 0; g < 2; ++g) {
            EXPECT_GE(l.GetGlyph(g)->xPos + l.GetGlyph(g)->xOrigin, 0) << c.type;
            EXPECT_LE(inkRight(l.GetGlyph(g)), 60) << c.type;
        }
    }
    // A line's first glyph is placed even when its ink is wider than the line.
    MGLLetterer l;
    MGLLetteringContext ctx = Box(12, 200);
    EXPECT_EQ(l.Layout(&font, &ctx, u"f"), 1u);
    EXPECT_EQ(l.GetGlyph(0)->xPos, 0);
}

TEST(MGLLetterer, VerticalWritingTakesVerticalForms) {
    struct Case {
        int nForms;
        bool vertical;
        int32_t xOrigin, yOrigin, size;
    } cases[] = {
        // The font's vertical form of "。" (the glyph keeps the character).
        {0, true, 12, 2, 6},
        // Without one the horizontal glyph moves from the bottom left to
        // the top right: 20 x 5 / 8, rounded, both ways.
        {1, true, 1 + 13, 13 - 13, 5},
        {2, true, 1 + 13, 13 - 13, 5},
        {3, true, 1 + 13, 13 - 13, 5},
        // Horizontal writing keeps the horizontal glyph.
        {0, false, 1, 13, 5},
    };
    for (const Case& c : cases) {
        InkFont font;
        font.m_nForms = c.nForms;
        MGLLetterer l;
        MGLLetteringContext ctx = Box(100, 100);
        ctx.flagVertical = c.vertical ? 1 : 0;
        ASSERT_EQ(l.Layout(&font, &ctx, u"あ。"), 2u);
        const MGLLetterer::Glyph* g = l.GetGlyph(1);
        EXPECT_EQ(g->wch, 0x3002u);
        EXPECT_EQ(g->xOrigin, c.xOrigin) << c.nForms << c.vertical;
        EXPECT_EQ(g->yOrigin, c.yOrigin) << c.nForms << c.vertical;
        ASSERT_NE(g->pImage, nullptr);
        EXPECT_EQ(g->pImage->width, c.size);
        EXPECT_EQ(g->xAdvance, 20);
    }

    // "ー" turns a quarter clockwise about its cell's centre: the bar's top
    // row becomes its right column, its left end the top.
    InkFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(100, 100);
    ctx.flagVertical = 1;
    ASSERT_EQ(l.Layout(&font, &ctx, u"ー"), 1u);
    const MGLLetterer::Glyph* g = l.GetGlyph(0);
    ASSERT_NE(g->pImage, nullptr);
    EXPECT_EQ(g->pImage->width, 2);
    EXPECT_EQ(g->pImage->height, 16);
    EXPECT_EQ(g->xOrigin, 9);  // (20 + 20) / 2 - 9 - 2
    EXPECT_EQ(g->yOrigin, 2);  // (20 - 20) / 2 + 2
    const auto at = [g](int32_t x, int32_t y) {
        return g->pImage->pImage[static_cast<ptrdiff_t>(y) * g->pImage->pitchLine + x];
    };
    EXPECT_EQ(at(1, 0), 1);     // source (0, 0)
    EXPECT_EQ(at(0, 0), 2);     // source (0, 1)
    EXPECT_EQ(at(1, 15), 151);  // source (15, 0)
    EXPECT_EQ(at(0, 15), 152);  // source (15, 1)
}

TEST(MGLLetterer, LatinWordAfterAProhibitedCharacterLeavesItOnTheLine) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(85, 200);  // あいう。 fit, the A no longer
    ASSERT_EQ(l.Layout(&font, &ctx, u"あいう。ABC"), 7u);
    EXPECT_EQ(Row(l, 0), u"あいう。");
    EXPECT_EQ(Row(l, 20), u"ABC");

    // In Latin text too; any other character moves with the word.
    struct Case {
        const char16_t* text;
        const char16_t* firstLine;
        const char16_t* secondLine;
    } cases[] = {
        {u"abcdefg. hijk.lmnopq", u"abcdefg. hijk.", u"lmnopq"},
        {u"abcdefg. hijk-lmnopq", u"abcdefg. hijk", u"-lmnopq"},
    };
    for (const Case& c : cases) {
        MGLLetterer m;
        MGLLetteringContext cm = Box(150, 200);  // fourteen narrow characters
        ASSERT_EQ(m.Layout(&font, &cm, c.text), std::u16string(c.text).size());
        EXPECT_EQ(Row(m, 0), c.firstLine);
        EXPECT_EQ(Row(m, 20), c.secondLine);
    }
}

TEST(MGLLetterer, ProhibitedCharacterNeverBeginsANarrowLine) {
    // Lines with room for a single character in front of a prohibited one:
    // that character goes along to the next line even when its own line is
    // left empty; where the next line has no room for the pair either, the
    // layout ends at the carried character, as for a glyph too wide.
    struct Case {
        int32_t width;
        int32_t penX;  // where the first line starts
        const char16_t* text;
        uint32_t consumed;
        std::vector<std::u16string> rows;
    } cases[] = {
        {25, 0, u"あ、", 0, {u"", u""}},
        {25, 0, u"あい、", 1, {u"あ", u""}},
        {25, 0, u"ab、", 1, {u"a", u""}},
        // A line that starts further on: the pair fits the next one.
        {45, 20, u"あ、い", 3, {u"", u"あ、", u"い"}},
        // A prohibited character that begins a line after a line feed and
        // does not fit there never reaches back into the line before.
        {15, 0, u"a\n、", 2, {u"a\n", u""}},
    };
    BoxFont font;
    for (const Case& c : cases) {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(c.width, 200);
        ctx.ptPen.x = c.penX;
        EXPECT_EQ(l.Layout(&font, &ctx, c.text), c.consumed) << c.width << " " << c.penX;
        for (size_t r = 0; r < c.rows.size(); ++r) {
            EXPECT_EQ(Row(l, static_cast<int32_t>(20 * r)), c.rows[r])
                << c.width << " " << c.penX << " row " << r;
        }
        for (uint32_t g = 0; g < l.GetGlyphCount(); ++g) {
            const MGLLetterer::Glyph* p = l.GetGlyph(g);
            EXPECT_FALSE(p->xPos == 0 && LettererTestIsProhibited(p->wch) && p->wch != u'\n')
                << "glyph " << g << " begins a line";
        }
        if (c.consumed < std::u16string(c.text).size()) {
            // Stopped at the bottom: the pen is on the first line below it.
            EXPECT_EQ(ctx.ptPen.y, 220) << c.width << " " << c.penX;
        }
    }
    // Columns alike.
    MGLLetterer v;
    MGLLetteringContext cv = Box(100, 25);
    cv.flagVertical = 1;
    cv.ptPen = MGLPoint{80, 0};
    EXPECT_EQ(v.Layout(&font, &cv, u"あ、"), 0u);
    EXPECT_EQ(v.GetGlyphCount(), 0u);
}

TEST(MGLLetterer, LatinWordsAreHyphenatedAfterEnoughLetters) {
    struct Case {
        uint32_t minHyphening;
        const char16_t* text;
        const char16_t* firstLine;
        const char16_t* secondLine;
    } cases[] = {
        // Six letters before the break: a hyphen, and the last letter that
        // would leave no room for it moves too.
        {7, u"ab cdefghijkl", u"ab cdefg-", u"hijkl"},
        // Five letters: the word moves whole; the blank in front ends the
        // line it leaves.
        {7, u"abc defghijk", u"abc ", u"defghijk"},
        // A hyphen needs three letters.
        {1, u"ab cdefghijkl", u"ab cdefg", u"hijkl"},
        {2, u"ab cdefghijkl", u"ab cdef", u"ghijkl"},
        {3, u"ab cdefghijkl", u"ab cdefg-", u"hijkl"},
        {0, u"ab cdefghijkl", u"ab cdefgh", u"ijkl"},
    };
    BoxFont font;
    for (const Case& c : cases) {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(100, 200);
        ctx.minHyphening = c.minHyphening;
        ASSERT_EQ(l.Layout(&font, &ctx, c.text), std::u16string(c.text).size());
        EXPECT_EQ(Row(l, 0), c.firstLine)
            << c.minHyphening << " " << std::string(c.text, c.text + 3);
        EXPECT_EQ(Row(l, 20), c.secondLine) << c.minHyphening;
    }
}

TEST(MGLLetterer, BrokenLinesAreJustifiedAndTheLastIsNot) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(70, 200);
    ASSERT_EQ(l.Layout(&font, &ctx, u"あいうえ"), 4u);
    // 60 pixels of glyphs in 70: gaps of 5 and 5.
    EXPECT_EQ(l.GetGlyph(0)->xPos, 0);
    EXPECT_EQ(l.GetGlyph(1)->xPos, 25);
    EXPECT_EQ(l.GetGlyph(2)->xPos, 50);
    EXPECT_EQ(l.GetGlyph(3)->xPos, 0);
    EXPECT_EQ(l.GetGlyph(3)->yPos, 20);

    // A line ended by a line feed keeps the alignment of the context.
    MGLLetterer f;
    MGLLetteringContext cf = Box(70, 200);
    ASSERT_EQ(f.Layout(&font, &cf, u"あい\nうえおか"), 7u);
    EXPECT_EQ(f.GetGlyph(1)->xPos, 20);
    EXPECT_EQ(f.GetGlyph(3)->xPos, 0);  // the next line is broken: justified
    EXPECT_EQ(f.GetGlyph(4)->xPos, 25);
    EXPECT_EQ(f.GetGlyph(6)->xPos, 0);
    EXPECT_EQ(f.GetGlyph(6)->yPos, 40);

    // End and centre alignment of the last line.
    for (const auto& [type, x] :
         {std::pair{letterAlignEnd, 49}, std::pair{letterAlignCenter, 25}}) {
        MGLLetterer m;
        MGLLetteringContext c = Box(70, 200);
        c.typeAlignment = type;
        ASSERT_EQ(m.Layout(&font, &c, u"あ"), 1u);
        EXPECT_EQ(m.GetGlyph(0)->xPos, x) << type;
    }
}

TEST(MGLLetterer, AutomaticLinePitchFollowsTheTallestGlyph) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(100, 1000);
    ASSERT_EQ(l.Layout(&font, &ctx, u"ab\nT\ncd\nef"), 10u);
    EXPECT_EQ(Row(l, 0), u"ab\n");
    EXPECT_EQ(Row(l, 20), u"T\n");
    EXPECT_EQ(Row(l, 60), u"cd\n");
    EXPECT_EQ(Row(l, 100), u"ef");

    // A line starts while its top is inside the rectangle.
    MGLLetterer m;
    MGLLetteringContext c = Box(100, 46);  // bottom 45
    EXPECT_EQ(m.Layout(&font, &c, u"a\nb\nc\nd"), 6u);
    EXPECT_EQ(Row(m, 40), u"c\n");
    EXPECT_EQ(m.GetGlyphCount(), 6u);

    // A fixed pitch moves glyphs three quarters of the spare height down.
    MGLLetterer f;
    MGLLetteringContext cf = Box(100, 1000);
    cf.pitchLine = 30;
    ASSERT_EQ(f.Layout(&font, &cf, u"a"), 1u);
    EXPECT_EQ(f.GetGlyph(0)->yOrigin, 1 + 10 - (10 >> 2));
}

TEST(MGLLetterer, VerticalWritingFillsColumnsFromRightToLeft) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(100, 50);
    ctx.flagVertical = 1;
    ctx.ptPen = MGLPoint{80, 0};
    ASSERT_EQ(l.Layout(&font, &ctx, u"あいう"), 3u);
    EXPECT_EQ(l.GetGlyph(0)->xPos, 80);
    EXPECT_EQ(l.GetGlyph(0)->yPos, 0);
    EXPECT_EQ(l.GetGlyph(1)->xPos, 80);
    EXPECT_EQ(l.GetGlyph(1)->yPos, 30);  // justified: 40 pixels in 50
    EXPECT_EQ(l.GetGlyph(2)->xPos, 60);
    EXPECT_EQ(l.GetGlyph(2)->yPos, 0);
}

TEST(MGLLetterer, FixedPitchPlacesAndScaleAndOffsetOnlyMeasure) {
    struct Case {
        int32_t pitchChar, offsetChar, scalePitch;
        const char16_t* text;
        uint32_t nFirstLine;
        std::vector<int32_t> xFirstLine;
    } cases[] = {
        // A fixed pitch places every character one pitch on, wide or narrow;
        // a broken line is not spread.
        {15, 0, 0x10000, u"aあbいcうdえ", 6, {0, 15, 30, 45, 60, 75}},
        // An offset widens the width test only: the line is spread to the
        // right edge (spare 40 over 5 gaps).
        {0, 5, 0x10000, u"abcdefgh", 6, {0, 18, 36, 54, 72, 90}},
        // Half the advance in the width test: nineteen glyphs of 10 pixels
        // "fit", and justifying them into 100 pixels draws them closer.
        {0, 0, 0x8000, u"abcdefghijklmnopqrstu", 19, {0, 5, 10, 15}},
    };
    BoxFont font;
    for (const Case& c : cases) {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(100, 200);
        ctx.minHyphening = 0;
        ctx.pitchChar = c.pitchChar;
        ctx.offsetChar = c.offsetChar;
        ctx.scalePitch = c.scalePitch;
        ASSERT_EQ(l.Layout(&font, &ctx, c.text), std::u16string(c.text).size());
        EXPECT_EQ(Row(l, 0).size(), c.nFirstLine) << c.pitchChar << " " << c.offsetChar;
        for (size_t k = 0; k < c.xFirstLine.size(); ++k) {
            EXPECT_EQ(l.GetGlyph(static_cast<uint32_t>(k))->xPos, c.xFirstLine[k])
                << c.pitchChar << " " << c.offsetChar << " " << k;
        }
        EXPECT_EQ(l.GetGlyph(c.nFirstLine)->xPos, 0);
        EXPECT_EQ(l.GetGlyph(c.nFirstLine)->yPos, 20);
    }
    // The last glyph of the squeezed line ends at the right edge.
    MGLLetterer s;
    MGLLetteringContext cs = Box(100, 200);
    cs.minHyphening = 0;
    cs.scalePitch = 0x8000;
    ASSERT_EQ(s.Layout(&font, &cs, u"abcdefghijklmnopqrstu"), 21u);
    EXPECT_EQ(s.GetGlyph(18)->xPos, 90);

    // With a fixed pitch the cross size is taken as 0: three quarters of the
    // line pitch move every glyph down, whatever its height.
    MGLLetterer f;
    MGLLetteringContext cf = Box(100, 200);
    cf.pitchChar = 12;
    cf.pitchLine = 24;
    ASSERT_EQ(f.Layout(&font, &cf, u"aT"), 2u);
    EXPECT_EQ(f.GetGlyph(0)->yOrigin, 1 + 24 - (24 >> 2));
    EXPECT_EQ(f.GetGlyph(1)->yOrigin, 1 + 24 - (24 >> 2));
    EXPECT_EQ(f.GetGlyph(1)->xPos, 12);
}

TEST(MGLLetterer, IndentFollowsABrokenLine) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(100, 200);
    ctx.minHyphening = 0;
    ctx.widthIndent = 7;
    // Nine fit on the first line; the indented second line holds nine too.
    ASSERT_EQ(l.Layout(&font, &ctx, u"abcdefghijklmnopqrst\nu"), 22u);
    EXPECT_EQ(l.GetGlyph(9)->xPos, 7);
    EXPECT_EQ(l.GetGlyph(9)->yPos, 20);
    EXPECT_EQ(l.GetGlyph(18)->yPos, 40);
    EXPECT_EQ(l.GetGlyph(18)->xPos, 7);
    EXPECT_EQ(l.GetGlyph(21)->xPos, 0);  // after a line feed: no indent

    MGLLetterer v;
    MGLLetteringContext cv = Box(100, 50);
    cv.flagVertical = 1;
    cv.ptPen = MGLPoint{80, 0};
    cv.widthIndent = 4;
    ASSERT_EQ(v.Layout(&font, &cv, u"あいう"), 3u);
    EXPECT_EQ(v.GetGlyph(2)->xPos, 60);
    EXPECT_EQ(v.GetGlyph(2)->yPos, 4);
}

TEST(MGLLetterer, WideNarrowOffsetsWidenThePrecedingGlyph) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(300, 100);
    ctx.offsetNarrowWide = 3;
    ctx.offsetWideNarrow = 5;
    ASSERT_EQ(l.Layout(&font, &ctx, u"aあb"), 3u);
    EXPECT_EQ(l.GetGlyph(0)->xAdvance, 13);
    EXPECT_EQ(l.GetGlyph(1)->xPos, 13);
    EXPECT_EQ(l.GetGlyph(1)->xAdvance, 25);
    EXPECT_EQ(l.GetGlyph(2)->xPos, 38);
}

TEST(MGLLetterer, BlanksCostNoImage) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(300, 100);
    ASSERT_EQ(l.Layout(&font, &ctx, u"a \u3000b"), 4u);
    EXPECT_NE(l.GetGlyph(0)->pImage, nullptr);
    EXPECT_EQ(l.GetGlyph(1)->pImage, nullptr);
    EXPECT_EQ(l.GetGlyph(2)->pImage, nullptr);
    EXPECT_EQ(font.m_nBitmapCalls, 2);
    EXPECT_EQ(l.GetGlyph(0)->pImage->format, formatGray);
}

namespace {

uint32_t PixelAt(const MGLImageBuffer* p, int32_t x, int32_t y) {
    const uint8_t* q = p->pImage + static_cast<ptrdiff_t>(y) * p->pitchLine + 4 * x;
    return static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
           (static_cast<uint32_t>(q[2]) << 16) | (static_cast<uint32_t>(q[3]) << 24);
}

}  // namespace

TEST(MGLLetterer, DecorationColoursAndGrowsTheGlyph) {
    BoxFont font;
    struct Case {
        uint32_t nFlags, widthBorder;
        MGLPoint ptShadow;
        int32_t width, height;  // of the decorated 8 x 18 glyph
    } cases[] = {
        {0, 0, {0, 0}, 8, 18},
        {MGLLetteringDecoration::flagBorder, 2, {0, 0}, 12, 22},
        {MGLLetteringDecoration::flagShadow, 0, {3, 4}, 11, 22},
        {MGLLetteringDecoration::flagShadow, 0, {-3, 0}, 11, 18},
        {3, 1, {5, 5}, 14, 24},
        // The border is held to 64 pixels, the shadow offset to 1,024.
        {MGLLetteringDecoration::flagBorder, 100000, {0, 0}, 8 + 128, 18 + 128},
        {MGLLetteringDecoration::flagShadow, 0, {100000, -2000000000}, 8 + 1024, 18 + 1024},
        {3, 3, {-30000, 30000}, 8 + 1024 + 3, 18 + 1024 + 3},
    };
    for (const Case& c : cases) {
        MGLLetterer l;
        MGLLetteringContext ctx = Box(300, 100);
        ASSERT_EQ(l.Layout(&font, &ctx, u"a"), 1u);
        MGLLetteringDecoration deco;
        deco.nFlags = c.nFlags;
        deco.rgbaBody = 0xFF00FF00;
        deco.widthBorder = c.widthBorder;
        deco.rgbaBorder = 0xFF0000FF;
        deco.rgbaShadow = 0x80000000;
        deco.ptShadow = c.ptShadow;
        EXPECT_EQ(l.DecorateRange(&deco, 0, -1), 0);
        const MGLImageBuffer* p = l.GetGlyph(0)->pImage;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->format, formatARGB);
        EXPECT_EQ(p->width, c.width) << c.nFlags << " " << c.widthBorder;
        EXPECT_EQ(p->height, c.height) << c.nFlags << " " << c.widthBorder;
        // The body is green where the glyph is full.
        // (the glyph's place in the image: the farther of shadow and border)
        const int32_t border =
            (c.nFlags & 2) ? static_cast<int32_t>(std::min(c.widthBorder, 64u)) : 0;
        const int32_t bx = std::max(std::clamp(-c.ptShadow.x, 0, 1024), border);
        const int32_t by = std::max(std::clamp(-c.ptShadow.y, 0, 1024), border);
        EXPECT_EQ(PixelAt(p, bx + 4, by + 9), 0xFF00FF00u);
        if ((c.nFlags & MGLLetteringDecoration::flagBorder) != 0) {
            EXPECT_EQ(PixelAt(p, bx - 1, by + 9), 0xFF0000FFu);  // the border beside the glyph
            EXPECT_EQ(PixelAt(p, bx + 4, by - 1), 0xFF0000FFu);
        }
        // Origin and advance stay.
        EXPECT_EQ(l.GetGlyph(0)->xOrigin, 1);
        EXPECT_EQ(l.GetGlyph(0)->xAdvance, 10);
    }
}

TEST(MGLLetterer, WhiteBodyWithoutFlagsOnlyConverts) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(300, 100);
    ASSERT_EQ(l.Layout(&font, &ctx, u"a"), 1u);
    MGLLetteringDecoration deco;
    l.DecorateGlyph(&deco, l.GetGlyph(0));
    const MGLImageBuffer* p = l.GetGlyph(0)->pImage;
    ASSERT_EQ(p->format, formatARGB);
    EXPECT_EQ(p->width, 8);
    EXPECT_EQ(PixelAt(p, 0, 0), 0xFFFFFFFFu);
}

TEST(MGLLetterer, FlattenMergesEveryGlyph) {
    BoxFont font;
    MGLLetterer l;
    EXPECT_EQ(l.Flatten(), 1);  // nothing to merge
    MGLLetteringContext ctx = Box(300, 100);
    ctx.ptPen = MGLPoint{5, 7};
    ASSERT_EQ(l.Layout(&font, &ctx, u"a b\nc"), 5u);
    ASSERT_EQ(l.Flatten(), 0);
    ASSERT_EQ(l.GetGlyphCount(), 1u);
    const MGLLetterer::Glyph* g = l.GetGlyph(0);
    EXPECT_EQ(g->xPos, 0);  // the second line starts at the left edge
    EXPECT_EQ(g->yPos, 7);
    EXPECT_EQ(g->xOrigin, 1);
    EXPECT_EQ(g->yOrigin, 1);
    EXPECT_EQ(g->xAdvance, 35);
    EXPECT_EQ(g->yAdvance, 40);
    EXPECT_EQ(g->pImage->width, 33);  // from x 1 to 34
    EXPECT_EQ(g->pImage->height, 38);
    EXPECT_EQ(PixelAt(g->pImage, 5, 0), 0xFFFFFFFFu);   // 'a' at x 5 + 1
    EXPECT_EQ(PixelAt(g->pImage, 0, 20), 0xFFFFFFFFu);  // 'c' at x 1

    MGLRect r;
    l.GetBounds(&r);
    EXPECT_EQ(r.x, 1);
    EXPECT_EQ(r.y, 8);
    EXPECT_EQ(r.width, 35);
    EXPECT_EQ(r.height, 40);
}

TEST(MGLLetterer, CopyDecoratedGlyphAndDrawCharacter) {
    BoxFont font;
    MGLLetterer l;
    MGLLetterer::Glyph copy = {};
    MGLLetteringDecoration deco;
    EXPECT_EQ(l.CopyDecoratedGlyph(&copy, &deco), 1);
    MGLLetteringContext ctx = Box(300, 100);
    ASSERT_EQ(l.Layout(&font, &ctx, u"a"), 1u);
    deco.rgbaBody = 0xFF0000FF;
    ASSERT_EQ(l.CopyDecoratedGlyph(&copy, &deco), 0);
    ASSERT_NE(copy.pImage, nullptr);
    EXPECT_NE(copy.pImage, l.GetGlyph(0)->pImage);
    EXPECT_EQ(PixelAt(copy.pImage, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(l.GetGlyph(0)->pImage->format, formatGray);  // the letterer's stays
    mglReleaseImageBuffer(copy.pImage);

    MGLImage target;
    MGLPoint origin = {};
    int32_t advance = 0;
    EXPECT_EQ(l.DrawCharacter(&target, &origin, &advance, &font, &deco, u'\u3042'), 0);
    EXPECT_EQ(origin.x, 1);
    EXPECT_EQ(origin.y, 1);
    EXPECT_EQ(advance, 20);
    EXPECT_EQ(target.GetImageWidth(), 18);
    EXPECT_EQ(target.GetImageHeight(), 18);
}

TEST(MGLLetteringContext, BinaryFormKeepsTheFieldsAndTheSet) {
    MGLLetteringContext a;
    a.ptPen = MGLPoint{-1, 2};
    a.rectWritable = MGLBoundRect{3, 4, 5, 6};
    a.typeAlignment = 3;
    a.flagVertical = 1;
    a.pitchChar = 7;
    a.offsetChar = -8;
    a.scalePitch = 0x18000;
    a.offsetWideNarrow = 9;
    a.offsetNarrowWide = 10;
    a.pitchTab = 11;
    a.pitchLine = 12;
    a.widthIndent = 13;
    a.minHyphening = 14;
    a.maxProhibition = 15;
    uint8_t bytes[MGLLetteringContext::kBinarySize];
    std::memset(bytes, 0xCC, sizeof(bytes));
    a.ToBinary(bytes);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[24], 3);
    EXPECT_EQ(bytes[26], 1);
    EXPECT_EQ(bytes[28], 7);
    EXPECT_EQ(bytes[64], 15);
    EXPECT_EQ(bytes[68] | bytes[69] | bytes[70] | bytes[71], 0);
    static const char16_t kOwnSet[] = u"x";
    MGLLetteringContext b;
    b.strProhibition = kOwnSet;
    b.FromBinary(bytes);
    EXPECT_EQ(b.strProhibition, kOwnSet);
    uint8_t again[MGLLetteringContext::kBinarySize];
    b.ToBinary(again);
    EXPECT_EQ(std::memcmp(bytes, again, sizeof(bytes)), 0);
    EXPECT_EQ(std::u16string(g_wszLetteringProhibition).size(), 44u);
}

TEST(MGLLetterer, LayoutsAppendAndTruncateShortens) {
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(100, 200);
    ASSERT_EQ(l.Layout(&font, &ctx, u"a"), 1u);
    EXPECT_EQ(ctx.ptPen.x, 10);  // the next text continues here
    ASSERT_EQ(l.Layout(&font, &ctx, u"c ghijklmnop"), 12u);
    ASSERT_EQ(l.GetGlyphCount(), 14u);  // one hyphen
    EXPECT_EQ(l.GetGlyph(1)->xPos, 10);
    EXPECT_EQ(Row(l, 0), u"ac ghijk-");
    EXPECT_EQ(Row(l, 20), u"lmnop");
    EXPECT_EQ(l.GetGlyph(14), nullptr);
    l.Truncate(3);
    EXPECT_EQ(l.GetGlyphCount(), 3u);
    l.Truncate(10);
    EXPECT_EQ(l.GetGlyphCount(), 3u);
}

TEST(MGLLetterer, FlattenFarOutGlyphsWithoutWrapping) {
    // A huge line pitch moves the glyph far down in its cell: cell and
    // image positions no longer fit 32 bits together.
    BoxFont font;
    MGLLetterer l;
    MGLLetteringContext ctx = Box(100, 100);
    ctx.rectWritable.bottom = INT32_MAX;
    ctx.ptPen = MGLPoint{0, 1000000000};
    ctx.pitchLine = 2000000000;
    ASSERT_EQ(l.Layout(&font, &ctx, u"a"), 1u);
    const int32_t yOrigin = l.GetGlyph(0)->yOrigin;
    EXPECT_EQ(yOrigin, 1 + (2000000000 - 20) - ((2000000000 - 20) >> 2));
    ASSERT_EQ(l.Flatten(), 0);
    EXPECT_EQ(l.GetGlyph(0)->yPos, 1000000000);
    EXPECT_EQ(l.GetGlyph(0)->yOrigin, yOrigin);
    EXPECT_EQ(PixelAt(l.GetGlyph(0)->pImage, 0, 0), 0xFFFFFFFFu);
}

namespace {

// The border as a straightforward reading of its rule: the glyph added into
// a cleared image at (b, b), then b times the image shifted by one pixel
// each way added into a second one, which is copied back; coloured by the
// border colour and put under the coloured body.
MGLImageBuffer* LettererReferenceBorder(const MGLImageBuffer* pGlyph, uint32_t nBorder,
                                        uint32_t rgbaBody, uint32_t rgbaBorder) {
    const int32_t w = pGlyph->width;
    const int32_t h = pGlyph->height;
    const int32_t b = static_cast<int32_t>(nBorder);
    MGLImageBuffer* pBody = mglCreateLetteringImage(w, h);
    mglFillImageBuffer(pBody, &rgbaBody, nullptr);
    mglMultiplierBlendImageBuffer(pBody, pGlyph, 0, 0, nullptr);
    MGLImageBuffer* pResult = mglCreateLetteringImage(w + 2 * b, h + 2 * b);
    MGLImageBuffer* pA = mglCreateLetteringImage(w + 2 * b, h + 2 * b);
    MGLImageBuffer* pB = mglCreateLetteringImage(w + 2 * b, h + 2 * b);
    mglAdditionalBlendImageBuffer(pB, pGlyph, b, b, nullptr);
    for (int32_t s = 0; s < b; ++s) {
        mglAdditionalBlendImageBuffer(pA, pB, -1, 0, nullptr);
        mglAdditionalBlendImageBuffer(pA, pB, 1, 0, nullptr);
        mglAdditionalBlendImageBuffer(pA, pB, 0, -1, nullptr);
        mglAdditionalBlendImageBuffer(pA, pB, 0, 1, nullptr);
        mglCopyImageBuffer(pB, pA, 0, 0, nullptr);
    }
    mglFillImageBuffer(pA, &rgbaBorder, nullptr);
    mglMultiplierBlendImageBuffer(pA, pB, 0, 0, nullptr);
    mglBlendImageBuffer(pResult, pA, 0, 0, nullptr);
    mglBlendImageBuffer(pResult, pBody, b, b, nullptr);
    mglReleaseImageBuffer(pA);
    mglReleaseImageBuffer(pB);
    mglReleaseImageBuffer(pBody);
    return pResult;
}

}  // namespace

TEST(MGLLetterer, BorderMatchesItsRuleForAnyCoverage) {
    struct Case {
        int32_t width, height;
        bool bAlike;  // the four channels equal, as glyphs have them
        uint32_t nBorder;
    } cases[] = {
        {7, 11, true, 0}, {7, 11, true, 1},  {7, 11, true, 3}, {7, 11, true, 9},  {7, 11, true, 64},
        {1, 1, true, 5},  {30, 5, true, 17}, {9, 9, false, 4}, {9, 9, false, 64}, {12, 3, false, 1},
    };
    uint32_t seed = 7;
    for (const Case& c : cases) {
        MGLImageBuffer* pGlyph = mglCreateLetteringImage(c.width, c.height);
        ASSERT_NE(pGlyph, nullptr);
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < c.width; ++x) {
                uint8_t* p = pGlyph->pImage + y * pGlyph->pitchLine + 4 * x;
                for (int k = 0; k < 4; ++k) {
                    seed = seed * 1664525u + 1013904223u;
                    // Ink, holes and faint edges.
                    const uint32_t r = seed >> 24;
                    const uint8_t v = r < 60 ? 0 : r < 120 ? static_cast<uint8_t>(r - 59) : 255;
                    p[k] = (c.bAlike && k > 0) ? p[0] : v;
                }
            }
        }
        MGLImageBuffer* pReference =
            LettererReferenceBorder(pGlyph, c.nBorder, 0xFF20C040u, 0xC0102030u);
        MGLLetterer l;
        MGLLetterer::Glyph g = {};
        g.pImage = pGlyph;
        MGLLetteringDecoration deco;
        deco.nFlags = MGLLetteringDecoration::flagBorder;
        deco.rgbaBody = 0xFF20C040u;
        deco.widthBorder = c.nBorder;
        deco.rgbaBorder = 0xC0102030u;
        l.DecorateGlyph(&deco, &g);
        ASSERT_NE(g.pImage, nullptr);
        ASSERT_EQ(g.pImage->width, pReference->width);
        ASSERT_EQ(g.pImage->height, pReference->height);
        int nDifferent = 0;
        for (int32_t y = 0; y < pReference->height; ++y) {
            nDifferent += std::memcmp(g.pImage->pImage + y * g.pImage->pitchLine,
                                      pReference->pImage + y * pReference->pitchLine,
                                      static_cast<size_t>(pReference->width) * 4) != 0;
        }
        EXPECT_EQ(nDifferent, 0) << c.width << " x " << c.height << " border " << c.nBorder;
        mglReleaseImageBuffer(g.pImage);
        mglReleaseImageBuffer(pReference);
    }
}
