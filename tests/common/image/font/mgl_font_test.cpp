/*
 * Checks fonts from the face name down to the pixel, using installed DejaVu Sans and Noto Sans CJK
 * JP. A style set on an MGLFont picks the object it holds, a stock font or a system font, and
 * metrics and drawing calls then go through that object. The tests follow this path in turn: name
 * remapping, requested style, cell metrics, coverage bytes, drawing into an image, and the glyph
 * table each system font keeps. Bitmaps are mostly read in two calls, first with a null buffer for
 * the size and then with a buffer of widthGlyph * heightGlyph bytes. The later tests compare kept
 * glyphs with ones taken straight from the platform renderer, also from several threads at once.
 */
#include "common/image/font/mgl_font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/image/mgl_multi_image.h"
#include "common/system/s_system_info.h"
#include "font/font_test_tables.h"
#include "platform/gfx/font_service.h"

using namespace MirelGL;
using FontTest::Tables;

namespace {

// A stock font that answers every style with a copy of itself.
class StubFont : public MGLFontObject {
public:
    // Borrowed counter shared by the stock object and its copies, so it must outlive them.
    int* pInstances;
    explicit StubFont(int* p) : pInstances(p) {}
    // Counts copies only. The object handed to AddFontStock adds nothing, so a count of 1 means
    // one style was answered from stock.
    MGLFontObject* CreateInstance(const MGLFontStyle*) override {
        ++*pInstances;
        return new StubFont(pInstances);
    }
    int SetStyle(const MGLFontStyle*) override { return 0; }
    // The 77 lands in reserved, where a system font gives 0, so a test can tell which font
    // answered.
    int GetMetrics(uint8_t*, uint32_t, MGLGlyphMetrics* pMetrics, uint32_t) override {
        *pMetrics = {77, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return 0;
    }
};

// Gives null when the proxy holds some other kind of font. The pointer is borrowed: after another
// SetStyle on the proxy, ask again, since the held object may have changed.
MGLWindowsFont* SystemFontOf(MGLFont& font) {
    return vslDynamicCast<MGLWindowsFont>(font.m_pFont);
}

std::string FaceOf(MGLFont& font) {
    MGLWindowsFont* p = SystemFontOf(font);
    return p != nullptr ? std::string(p->GetRequestedFace().data()) : std::string("<none>");
}

struct PlatformWord {
    // The member initialiser runs before the constructor body, so the old value is read before it
    // is overwritten. Nested guards unwind in reverse order and end at the first value.
    uint32_t saved = MGLWindowsFont::m_nPlatformOverride;
    explicit PlatformWord(uint32_t n) { MGLWindowsFont::m_nPlatformOverride = n; }
    ~PlatformWord() { MGLWindowsFont::m_nPlatformOverride = saved; }
};

}  // namespace

TEST(MGLFont, RemapChainsEndAtTheLastNameAndStopInCircles) {
    Tables tables;
    MGLFont::AddFontRemap(u"A", u"B");
    MGLFont::AddFontRemap(u"B", u"C");
    MGLFont::AddFontRemap(u"X", u"Y");
    MGLFont::AddFontRemap(u"Y", u"X");
    MGLFont::AddFontRemap(u"Self", u"Self");
    EXPECT_EQ(std::u16string(MGLFont::RemapFaceName(u"A").GetText()), u"C");
    // The walk stops before it would come back to a name it has seen: X goes to Y, and Y's way
    // back to X is not taken.
    EXPECT_EQ(std::u16string(MGLFont::RemapFaceName(u"X").GetText()), u"Y");
    EXPECT_EQ(std::u16string(MGLFont::RemapFaceName(u"Self").GetText()), u"Self");
    EXPECT_EQ(std::u16string(MGLFont::RemapFaceName(u"None").GetText()), u"None");
    // A chain longer than the step limit ends after 16 steps.
    for (int i = 0; i < 40; ++i) {
        // Links na to nb, nb to nc and so on, 40 links in all. The later names run past 'z', which
        // does no harm because they need only be distinct code units.
        const std::u16string from = u"n" + std::u16string(1, char16_t(u'a' + i));
        const std::u16string to = u"n" + std::u16string(1, char16_t(u'a' + i + 1));
        MGLFont::AddFontRemap(from.c_str(), to.c_str());
    }
    // Sixteen steps from 'a' reach 'q', so the answer is "nq" although the chain goes on.
    EXPECT_EQ(std::u16string(MGLFont::RemapFaceName(u"na").GetText()),
              u"n" + std::u16string(1, char16_t(u'a' + kFontRemapMaxSteps)));

    MGLFontStyle style;
    style.strFace = u"A";
    MGLFont font;
    font.SetStyle(&style);
    // This compares the name asked for, not the family found, so no font called C has to be
    // installed.
    EXPECT_EQ(FaceOf(font), "C");
}

TEST(MGLFont, StockFaceWinsOverARemapOfTheSameName) {
    Tables tables;
    int instances = 0;
    MGLFont::AddFontStock(u"Pixel", new StubFont(&instances));
    MGLFont::AddFontRemap(u"Pixel", u"DejaVu Sans");
    MGLFontStyle style;
    style.strFace = u"Pixel";
    MGLFont font;
    ASSERT_EQ(font.SetStyle(&style), 0);
    // One copy from one SetStyle shows that stock was searched before the remap to DejaVu Sans
    // could apply.
    EXPECT_EQ(instances, 1);
    MGLGlyphMetrics m{};
    ASSERT_EQ(font.GetMetrics(nullptr, 0, &m, 'a'), 0);
    EXPECT_EQ(m.reserved, 77);
    // Without a held object the proxy answers 1.
    MGLFont empty;
    EXPECT_EQ(empty.GetMetrics(nullptr, 0, &m, 'a'), 1);
    // The proxy answers kind questions for what it holds.
    EXPECT_TRUE(font.IsKindOf(&MGLFont::m_RuntimeClass));
    // The held object is the stub here, so the system font class must be denied. After the next
    // SetStyle the same proxy must affirm it.
    EXPECT_FALSE(font.IsKindOf(&MGLWindowsFont::m_RuntimeClass));
    style.strFace = u"DejaVu Sans";
    font.SetStyle(&style);
    EXPECT_TRUE(font.IsKindOf(&MGLWindowsFont::m_RuntimeClass));
    // The cast works on the proxy itself, so a caller can reach the system font without going
    // through m_pFont.
    EXPECT_NE(vslDynamicCast<MGLWindowsFont>(&font), nullptr);
}

TEST(MGLFont, StylesReachTheSystemFont) {
    Tables tables;
    struct Case {
        uint32_t styles;
        int32_t size;
        const char16_t* face;
        uint32_t weight;
        bool italic;
        int32_t requestedSize;
        const char* requestedFace;
    };
    // Without styleBold the requested weight is 0, not a normal weight of 400. Sizes are clamped
    // to 2048 either way and keep their sign, so -100000 becomes -2048.
    const Case cases[] = {
        {styleBold | styleItalic, 16, u"DejaVu Sans", 700, true, 16, "DejaVu Sans"},
        {0, -12, u"DejaVu Sans", 0, false, -12, "DejaVu Sans"},
        {styleBold, 100000, u"Default", 700, false, 2048, "Default"},
        {0, -100000, u"FixedDefault", 0, false, -2048, "FixedDefault"},
        // 11 three-byte characters: cut to 30 bytes, never inside one.
        {0, 16, u"\u3042\u3042\u3042\u3042\u3042\u3042\u3042\u3042\u3042\u3042\u3042", 0, false, 16,
         "\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82"
         "\xE3\x81\x82\xE3\x81\x82\xE3\x81\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestedFace);
        MGLFontStyle style;
        style.nStyles = c.styles;
        style.nSize = c.size;
        style.strFace = c.face;
        MGLFont font;
        ASSERT_EQ(font.SetStyle(&style), 0);
        MGLWindowsFont* p = SystemFontOf(font);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetRequestedWeight(), c.weight);
        EXPECT_EQ(p->GetRequestedItalic(), c.italic);
        EXPECT_EQ(p->GetRequestedSize(), c.requestedSize);
        EXPECT_EQ(std::string(p->GetRequestedFace().data()), c.requestedFace);
    }
    // The DejaVu family has a real bold; fontconfig picks it.
    MGLFontStyle bold;
    bold.nStyles = styleBold;
    bold.strFace = u"DejaVu Sans";
    MGLFont font;
    font.SetStyle(&bold);
    // The family is read from the opened face. That shows what the system found, which the
    // requested name alone cannot.
    EXPECT_EQ(Platform::FontFamilyName(SystemFontOf(font)->GetFace()), "DejaVu Sans");
    EXPECT_TRUE(Platform::FontHasRealBold(SystemFontOf(font)->GetFace()));
}

// GDI's rules on DejaVu Sans (2048 units, Windows ascent 1901, descent 483,
// no line gap): a cell of 16 pixels is an em of 14.
TEST(MGLFont, MetricsFollowTheCellAndEmRules) {
    Tables tables;
    struct Case {
        int32_t size;
        int32_t ascent, descent, height;
    };
    // A positive size is the cell height and a negative one the em height. For 16: 16 * 2048 /
    // (1901 + 483) = 13.7, so the em is 14; the ascent is 14 * 1901 / 2048 = 13.0 and the descent
    // 14 * 483 / 2048 = 3.3, giving 13 + 3 = 16. Ascent and descent round separately, so a cell of
    // 32 (em 27) comes out as 25 + 6 = 31.
    const Case cases[] = {
        {16, 13, 3, 16},   // em 14
        {-16, 15, 4, 19},  // em 16
        {32, 25, 6, 31},   // em 27
        {-12, 11, 3, 14},  // em 12
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        MGLFontStyle style;
        style.nSize = c.size;
        style.strFace = u"DejaVu Sans";
        MGLFont font;
        ASSERT_EQ(font.SetStyle(&style), 0);
        MGLGlyphMetrics m{};
        ASSERT_EQ(font.GetMetrics(nullptr, 0, &m, 'H'), 0);
        EXPECT_EQ(m.ascent, c.ascent);
        EXPECT_EQ(m.descent, c.descent);
        EXPECT_EQ(m.height, c.height);
        EXPECT_EQ(m.externalLeading, 0);
        EXPECT_EQ(m.reserved, 0);
        EXPECT_GT(m.advance, 0);
        EXPECT_GT(m.widthGlyph, 0);
        EXPECT_GT(m.heightGlyph, 0);
        // yGlyph counts down from the top of the cell to the top of the bitmap, so it is not
        // negative for a letter that stays within the ascent.
        EXPECT_GE(m.yGlyph, 0);
    }
}

TEST(MGLFont, GreyLevelsBecomeCoverageBytes) {
    struct Case {
        uint32_t level;
        uint8_t coverage;
    };
    // The values fit level * 255 / 63 cut to a whole number: 1 gives 4 and 32 gives 129. Level 64
    // would give 259, more than a byte holds, so it is capped at 255.
    const Case cases[] = {{0, 0}, {1, 4}, {32, 129}, {63, 255}, {64, 255}};
    for (const Case& c : cases) {
        EXPECT_EQ(mglGrayLevelToCoverage(c.level), c.coverage) << c.level;
    }
}

TEST(MGLFont, BitmapsSmoothAndNoSmooth) {
    Tables tables;
    // Holds the bytes that the 65 grey levels can turn into. A smoothed pixel outside this set
    // would mean a level reached the caller unconverted.
    std::set<uint8_t> reachable;
    for (uint32_t g = 0; g <= 64; ++g) {
        reachable.insert(mglGrayLevelToCoverage(g));
    }
    for (uint32_t styles : {0u, uint32_t{styleNoSmooth}}) {
        MGLFontStyle style;
        style.nStyles = styles;
        style.nSize = 32;
        style.strFace = u"DejaVu Sans";
        MGLFont font;
        ASSERT_EQ(font.SetStyle(&style), 0);
        MGLGlyphMetrics m{};
        ASSERT_EQ(font.GetMetrics(nullptr, 0, &m, 'g'), 0);
        // The size comes from the null-buffer call above, one byte per pixel with no padding
        // between rows.
        std::vector<uint8_t> bits(static_cast<size_t>(m.widthGlyph * m.heightGlyph));
        ASSERT_EQ(font.GetMetrics(bits.data(), static_cast<uint32_t>(bits.size()), &m, 'g'), 0);
        std::set<uint8_t> values(bits.begin(), bits.end());
        if (styles == styleNoSmooth) {
            EXPECT_EQ(values, (std::set<uint8_t>{0, 255}));
        } else {
            // More than two values proves that grey rendering took place; a two-level bitmap would
            // also pass the check below.
            EXPECT_GT(values.size(), 2u);
            for (uint8_t v : values) {
                EXPECT_TRUE(reachable.count(v)) << int(v);
            }
        }
    }
}

TEST(MGLFont, SpaceHasAnAdvanceAndNoBitmap) {
    Tables tables;
    MGLFontStyle style;
    style.strFace = u"DejaVu Sans";
    MGLFont font;
    ASSERT_EQ(font.SetStyle(&style), 0);
    MGLGlyphMetrics m{};
    ASSERT_EQ(font.GetMetrics(nullptr, 0, &m, ' '), 0);
    EXPECT_GT(m.advance, 0);
    // The product is tested because one zero side is enough to leave no pixels.
    EXPECT_EQ(m.widthGlyph * m.heightGlyph, 0);
    MGLMultiImage image;
    // Having nothing to draw counts as success, so callers can draw a text with spaces and still
    // treat nonzero as an error.
    EXPECT_EQ(font.DrawGlyphImage(&image, &m, ' ', 0xFFFFFFFF), 0);
}

TEST(MGLFont, ShortBuffersAreFilledToTheirSizeAndFail) {
    Tables tables;
    MGLFontStyle style;
    style.nSize = 24;
    style.strFace = u"DejaVu Sans";
    MGLFont font;
    ASSERT_EQ(font.SetStyle(&style), 0);
    MGLGlyphMetrics m{};
    ASSERT_EQ(font.GetMetrics(nullptr, 0, &m, 'W'), 0);
    const uint32_t n = static_cast<uint32_t>(m.widthGlyph * m.heightGlyph);
    // Keeps n - 8 from wrapping around and leaves some room for the font to write.
    ASSERT_GT(n, 8u);
    std::vector<uint8_t> bits(n, 0xAB);
    EXPECT_EQ(font.GetMetrics(bits.data(), n - 8, &m, 'W'), 1);
    // The last eight bytes lie past the size that was passed. They must still hold the fill value,
    // or the font wrote beyond the caller's buffer.
    for (uint32_t i = n - 8; i < n; ++i) {
        EXPECT_EQ(bits[i], 0xAB);
    }
}

TEST(MGLFont, JapaneseFallsBackToTheCjkFace) {
    Tables tables;
    MGLFontStyle style;
    style.nSize = 24;
    MGLFont font;  // "Default" without a remap: the system's sans-serif, Japanese
    ASSERT_EQ(font.SetStyle(&style), 0);
    MGLGlyphMetrics m{};
    ASSERT_EQ(font.GetMetrics(nullptr, 0, &m, u'\u65E5'), 0);
    EXPECT_GT(m.widthGlyph, 0);
    EXPECT_GT(m.advance, 0);
    MGLFontStyle noto;
    noto.nSize = 24;
    noto.strFace = u"Noto Sans CJK JP";
    MGLFont cjk;
    ASSERT_EQ(cjk.SetStyle(&noto), 0);
    // Font matching can hand back a substitute for an unknown name, so a successful SetStyle does
    // not prove that the CJK face was opened.
    EXPECT_EQ(Platform::FontFamilyName(SystemFontOf(cjk)->GetFace()), "Noto Sans CJK JP");
}

TEST(MGLFont, TheNarrowPathGoesThroughShiftJis) {
    Tables tables;
    MGLFontStyle style;
    style.nSize = 24;
    style.strFace = u"Noto Sans CJK JP";
    MGLFont font;
    ASSERT_EQ(font.SetStyle(&style), 0);
    // Appends the advance as a last byte, so two glyphs with equal bitmaps but different widths do
    // not compare equal.
    auto glyph = [&](uint32_t code) {
        MGLGlyphMetrics m{};
        EXPECT_EQ(font.GetMetrics(nullptr, 0, &m, code), 0);
        std::vector<uint8_t> bits(static_cast<size_t>(m.widthGlyph * m.heightGlyph));
        font.GetMetrics(bits.data(), static_cast<uint32_t>(bits.size()), &m, code);
        bits.push_back(static_cast<uint8_t>(m.advance));
        return bits;
    };
    // Set before the first glyph is asked for. One font serves both halves of the test without a
    // new SetStyle, so the platform word has to take effect on the metrics call.
    PlatformWord wide(SSystem::PLATFORM_WINDOWS_NT);
    const std::vector<uint8_t> wideA = glyph(u'\u3042');
    const std::vector<uint8_t> wideThai = glyph(u'\u0E01');
    const std::vector<uint8_t> question = glyph(u'?');
    PlatformWord narrow(SSystem::PLATFORM_WINDOWS_ANSI);
    EXPECT_EQ(glyph(u'\u3042'), wideA);     // in Shift-JIS: the same glyph
    // The font has already drawn this code on the wide path, so an answer found by the raw code
    // alone would wrongly bring back the Thai glyph.
    EXPECT_EQ(glyph(u'\u0E01'), question);  // Thai is not in Shift-JIS
    // Without this, a face that drew Thai and '?' alike would make the check above pass for
    // nothing.
    EXPECT_NE(wideThai, question);
}

// A program that draws text before (or without) library set-up gets the wide
// path: "€", "—" and "«" keep their glyphs (a fresh process, no override).
TEST(MGLFont, WithoutSetUpCharactersFrom128KeepTheirGlyphs) {
    // The threadsafe style runs the test program again for the child, so no platform word set by
    // an earlier test carries over as it would with a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MGLFontStyle style;
            style.nSize = 24;
            style.strFace = u"DejaVu Sans";
            MGLFont font;
            if (font.SetStyle(&style) != 0) {
                std::_Exit(2);
            }
            auto glyph = [&](uint32_t code) {
                MGLGlyphMetrics m{};
                font.GetMetrics(nullptr, 0, &m, code);
                std::vector<uint8_t> bits(static_cast<size_t>(m.widthGlyph * m.heightGlyph));
                font.GetMetrics(bits.data(), static_cast<uint32_t>(bits.size()), &m, code);
                bits.push_back(static_cast<uint8_t>(m.advance));
                return bits;
            };
            const std::vector<uint8_t> question = glyph(u'?');
            int nWrong = 0;
            for (char16_t ch : {u'\u20AC', u'\u2014', u'\u00AB'}) {
                // The exit status carries the result to the parent: each character that turned
                // into '?' adds one, and only 0 passes.
                nWrong += glyph(ch) == question ? 1 : 0;
            }
            std::_Exit(nWrong);
        },
        testing::ExitedWithCode(0), "");
}

TEST(MGLFont, EnumerateFontsListsFamiliesThenRemapsThenStock) {
    Tables tables;
    int instances = 0;
    MGLFont::AddFontRemap(u"Default", u"DejaVu Sans");
    MGLFont::AddFontStock(u"Bitmap Face", new StubFont(&instances));
    SSystem::SObjectArray<SSystem::SString> list;
    MGLFont::EnumerateFonts(list);
    std::vector<std::u16string> names;
    for (uint32_t i = 0; i < list.GetLength(); ++i) {
        names.emplace_back(list.GetAt(i)->GetText());
    }
    // Two families, one remap and one stock name. Stopping here also keeps size() - 2 from
    // wrapping below.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[names.size() - 2], u"Default");
    EXPECT_EQ(names.back(), u"Bitmap Face");
    // Other installed families vary by machine, so the two known ones are searched for rather than
    // expected at fixed places.
    const auto families = std::vector<std::u16string>(names.begin(), names.end() - 2);
    EXPECT_NE(std::find(families.begin(), families.end(), u"DejaVu Sans"), families.end());
    EXPECT_NE(std::find(families.begin(), families.end(), u"Noto Sans CJK JP"), families.end());
}

TEST(MGLFont, DrawGlyphImageColoursTheCoverage) {
    Tables tables;
    MGLFontStyle style;
    style.nSize = 32;
    style.nStyles = styleNoSmooth;
    style.strFace = u"DejaVu Sans";
    MGLFont font;
    ASSERT_EQ(font.SetStyle(&style), 0);
    MGLMultiImage image;
    MGLGlyphMetrics m{};
    ASSERT_EQ(font.DrawGlyphImage(&image, &m, 'M', 0x80FF4020), 0);
    EXPECT_EQ(image.GetImageWidth(), m.widthGlyph);
    EXPECT_EQ(image.GetImageHeight(), m.heightGlyph);
    MGLImageBufferInfo info{};
    auto* p = static_cast<const uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(info.format, formatARGB);
    std::set<uint32_t> colours;
    for (int32_t y = 0; y < info.height; ++y) {
        for (int32_t x = 0; x < info.width; ++x) {
            uint32_t px;
            // Rows start pitchLine bytes apart, which need not equal width * 4. Copying the four
            // bytes avoids reading a uint32_t through a byte pointer.
            std::memcpy(&px, p + int64_t{y} * info.pitchLine + x * 4, 4);
            colours.insert(px);
        }
    }
    image.UnlockBuffer(lockRead);
    // Coverage 255 keeps the colour; coverage 0 leaves (c * 1) >> 8 = 0.
    EXPECT_EQ(colours, (std::set<uint32_t>{0u, 0x80FF4020u}));
}

// Glyphs drawn with DrawGlyphImage from the two faces at 12, 16 and 32
// pixels, against golden files (data/golden_*.txt: per character its ten
// metrics and its coverage bytes). FreeType versions differ in their
// anti-aliasing: coverage may differ by 8 levels, metrics must match.
// QGX_WRITE_FONT_GOLDEN=<folder> writes the files instead.
TEST(MGLFont, GoldenGlyphs) {
    Tables tables;
    // The wide path keeps the result independent of the platform word and of any Shift-JIS
    // conversion.
    PlatformWord wide(SSystem::PLATFORM_WINDOWS_NT);
    const char* pWrite = std::getenv("QGX_WRITE_FONT_GOLDEN");
    const std::u16string text = u"Ag\u65E5\u672C\u8A9E\u3042W.";
    struct Face {
        const char16_t* face;
        const char* stem;
    };
    for (const Face& f : {Face{u"Noto Sans CJK JP", "noto"}, Face{u"DejaVu Sans", "dejavu"}}) {
        for (int32_t size : {12, 16, 32}) {
            const std::string name =
                std::string("golden_") + f.stem + "_" + std::to_string(size) + ".txt";
            SCOPED_TRACE(name);
            MGLFontStyle style;
            style.nSize = size;
            style.strFace = f.face;
            MGLFont font;
            ASSERT_EQ(font.SetStyle(&style), 0);
            std::ostringstream out;
            for (char16_t c : text) {
                MGLMultiImage image;
                MGLGlyphMetrics m{};
                ASSERT_EQ(font.DrawGlyphImage(&image, &m, c, 0xFFFFFFFF), 0);
                out << static_cast<uint32_t>(c);
                // The field order is the file format: the code and these ten metrics make the 11
                // numbers that the comparison reads back.
                for (int32_t v : {m.reserved, m.ascent, m.descent, m.externalLeading, m.advance,
                                  m.height, m.xGlyph, m.yGlyph, m.widthGlyph, m.heightGlyph}) {
                    out << ' ' << v;
                }
                out << ' ';
                MGLImageBufferInfo info{};
                if (auto* p =
                        static_cast<const uint8_t*>(image.LockBuffer(&info, lockRead, nullptr))) {
                    for (int32_t y = 0; y < info.height; ++y) {
                        for (int32_t x = 0; x < info.width; ++x) {
                            char hex[3];
                            // Byte 3 of a little-endian ARGB pixel is alpha. With white the
                            // colouring (255 * (coverage + 1)) >> 8 gives the coverage back
                            // unchanged, for example 129 from 129, so alpha can stand for it.
                            std::snprintf(hex, sizeof(hex), "%02x",
                                          p[int64_t{y} * info.pitchLine + x * 4 + 3]);
                            out << hex;
                        }
                    }
                    image.UnlockBuffer(lockRead);
                }
                // The dash keeps the last field from being empty, so a glyph without pixels still
                // reads back as one token.
                out << '-' << '\n';
            }
            if (pWrite != nullptr) {
                std::ofstream(std::string(pWrite) + "/" + name) << out.str();
                // Writing mode compares nothing. It records whatever the present renderer draws,
                // so look at new files before relying on them.
                continue;
            }
            std::ifstream in(std::string(QGX_TEST_DATA_DIR) + "/common/image/font/data/" + name);
            ASSERT_TRUE(in.good());
            std::istringstream got(out.str());
            std::string wantLine, gotLine;
            while (std::getline(in, wantLine)) {
                ASSERT_TRUE(std::getline(got, gotLine));
                std::istringstream w(wantLine), g(gotLine);
                std::string wantBits, gotBits;
                for (int i = 0; i < 11; ++i) {
                    int64_t a = 0, b = 0;
                    w >> a;
                    g >> b;
                    EXPECT_EQ(a, b) << "field " << i << " of " << wantLine.substr(0, 40);
                }
                w >> wantBits;
                g >> gotBits;
                // Must stop the test on a mismatch, because the loop below cuts both strings at
                // the same offsets.
                ASSERT_EQ(wantBits.size(), gotBits.size());
                // The i + 1 bound leaves out the closing dash: "00ff-" has length 5, so pairs are
                // read at 0 and 2 and the loop ends at 4.
                for (size_t i = 0; i + 1 < wantBits.size(); i += 2) {
                    const int a = std::stoi(wantBits.substr(i, 2), nullptr, 16);
                    const int b = std::stoi(gotBits.substr(i, 2), nullptr, 16);
                    // Neighbouring grey steps lie about 4 apart as bytes, so a difference of 8
                    // allows roughly two steps.
                    ASSERT_LE(std::abs(a - b), 8) << "byte " << i / 2;
                }
            }
        }
    }
}

namespace {

// A glyph as GetMetrics gives it: metrics, result and coverage bytes.
struct KeptGlyph {
    int nResult = 0;
    MGLGlyphMetrics m{};
    std::vector<uint8_t> bits;
    bool operator==(const KeptGlyph& o) const {
        return nResult == o.nResult && std::memcmp(&m, &o.m, sizeof(m)) == 0 && bits == o.bits;
    }
};

// Makes two GetMetrics calls per glyph, one for the size and one for the bytes. The render counts
// expected further down depend on that number.
KeptGlyph KeptGlyphOf(MGLFontObject& font, uint32_t nCode) {
    KeptGlyph g;
    g.nResult = font.GetMetrics(nullptr, 0, &g.m, nCode);
    // The fill value makes bytes the font left unwritten show up as a difference from the expected
    // glyph.
    g.bits.assign(static_cast<size_t>(std::max(0, g.m.widthGlyph * g.m.heightGlyph)), 0xCD);
    MGLGlyphMetrics again{};
    const int nResult =
        font.GetMetrics(g.bits.data(), static_cast<uint32_t>(g.bits.size()), &again, nCode);
    if (nResult != g.nResult || std::memcmp(&again, &g.m, sizeof(again)) != 0) {
        // RenderedGlyphOf leaves nResult at 0, so -1 can never compare equal to an expected glyph.
        g.nResult = -1;  // the two calls disagree
    }
    return g;
}

// The glyph straight from the platform's renderer (nothing kept), converted
// as the font converts it: grey first when smoothing, else or then mono.
KeptGlyph RenderedGlyphOf(MGLWindowsFont& font, const MGLFontStyle& style, uint32_t nCode) {
    KeptGlyph g;
    MGLGlyphMetrics cell{};
    // The cell's ascent, descent and height are taken from the font itself by asking for a space.
    // This also puts the space in the font's table, so callers that count glyphs or renders must
    // allow for it.
    font.GetMetrics(nullptr, 0, &cell, u' ');
    g.m = MGLGlyphMetrics{
        0, cell.ascent, cell.descent, cell.externalLeading, 0, cell.height, 0, 0, 0, 0};
    Platform::FontGlyph r;
    bool bMono = (style.nStyles & styleNoSmooth) != 0;
    // The style must be the one set on the font, since it alone decides here whether grey is
    // tried. If neither attempt finds a glyph, the result keeps the cell metrics with no advance
    // and no bits.
    bool bFound = !bMono && Platform::RenderFontGlyph(font.GetFace(), nCode, false, r);
    if (!bFound) {
        bMono = true;
        bFound = Platform::RenderFontGlyph(font.GetFace(), nCode, true, r);
    }
    if (bFound) {
        g.m.advance = r.advance;
        g.m.xGlyph = r.originX;
        // originY is measured up from the baseline and yGlyph down from the cell top: with an
        // ascent of 15 and an originY of 12, the bitmap starts at row 3.
        g.m.yGlyph = cell.ascent - r.originY;
        g.m.widthGlyph = static_cast<int32_t>(r.width);
        g.m.heightGlyph = static_cast<int32_t>(r.height);
        for (uint8_t level : r.levels) {
            // bMono follows the rendering that succeeded, not the style asked for, because a grey
            // attempt may have fallen back to mono.
            g.bits.push_back(bMono ? (level != 0 ? 255 : 0) : mglGrayLevelToCoverage(level));
        }
    }
    return g;
}

// Kana, kanji, Latin, a space, repeats and a code the face has no glyph for.
const std::u16string kKeptCodes = u"吾輩は猫である。 Name: Tama, age 3. 吾輩は猫\uFFFF\uFFFFgg";

// The table has one entry per code, so repeats count once, while the space and the missing code
// count like the others.
uint32_t DistinctKeptCodes() {
    return static_cast<uint32_t>(std::set<char16_t>(kKeptCodes.begin(), kKeptCodes.end()).size());
}

}  // namespace

// Each character is rendered once and then served from the font's own table,
// the same bytes as rendering it afresh; a missing glyph is kept too;
// clearing renders again.
TEST(MGLFont, GlyphsAreRenderedOnceAndKept) {
    Tables tables;
    for (uint32_t styles : {0u, uint32_t{styleNoSmooth}}) {
        MGLFontStyle style;
        style.nStyles = styles;
        style.nSize = -16;
        style.strFace = u"Noto Sans CJK JP";
        MGLFont font;
        ASSERT_EQ(font.SetStyle(&style), 0);
        MGLWindowsFont* pSystem = SystemFontOf(font);
        ASSERT_NE(pSystem, nullptr);
        std::vector<KeptGlyph> expected;
        for (char16_t c : kKeptCodes) {
            expected.push_back(RenderedGlyphOf(*pSystem, style, c));
        }
        pSystem->ClearGlyphCache();  // the space asked for the cell above
        // Pass 0 fills the empty table, pass 1 must be served from it and then clears it, and pass
        // 2 has to render again.
        for (int pass = 0; pass < 3; ++pass) {
            // Work with a difference, since building the expected glyphs has already raised the
            // counter.
            const uint64_t nBefore = Platform::GetFontCacheCounts(pSystem->GetFace()).renders;
            for (size_t i = 0; i < kKeptCodes.size(); ++i) {
                EXPECT_EQ(KeptGlyphOf(font, kKeptCodes[i]), expected[i])
                    << "styles " << styles << " pass " << pass << " code " << int(kKeptCodes[i]);
            }
            const uint64_t nRenders =
                Platform::GetFontCacheCounts(pSystem->GetFace()).renders - nBefore;
            EXPECT_EQ(pSystem->GetCachedGlyphCount(), DistinctKeptCodes());
            if (pass == 1) {
                EXPECT_EQ(nRenders, 0u) << styles;  // every glyph kept, the missing one too
                pSystem->ClearGlyphCache();
                EXPECT_EQ(pSystem->GetCachedGlyphCount(), 0u);
            } else {
                // A lower bound: one code may go without a counted render, and a code may take
                // more than one attempt.
                EXPECT_GE(nRenders, DistinctKeptCodes() - 1) << styles << " pass " << pass;
            }
        }
        // A new style starts an empty table.
        style.nSize = -20;
        // Set on the held font directly, not through the proxy, so pSystem stays the object under
        // test.
        ASSERT_EQ(pSystem->SetStyle(&style), 0);
        EXPECT_EQ(pSystem->GetCachedGlyphCount(), 0u);
        EXPECT_EQ(KeptGlyphOf(font, u'猫'), RenderedGlyphOf(*pSystem, style, u'猫'));
    }
}

// Past the bound the font keeps no more glyphs and renders the others on
// every call, still right.
TEST(MGLFont, GlyphsPastTheBoundAreRenderedEachTime) {
    Tables tables;
    MGLFontStyle style;
    style.nSize = -6;
    style.strFace = u"Noto Sans CJK JP";
    MGLFont font;
    ASSERT_EQ(font.SetStyle(&style), 0);
    MGLWindowsFont* pSystem = SystemFontOf(font);
    ASSERT_NE(pSystem, nullptr);
    // Codes are asked for in rising order, so the first kMaxCachedGlyphs are kept and the last 40
    // find the table full.
    const uint32_t nCodes = MGLWindowsFont::kMaxCachedGlyphs + 40;
    MGLGlyphMetrics m{};
    for (uint32_t i = 0; i < nCodes; ++i) {
        ASSERT_EQ(font.GetMetrics(nullptr, 0, &m, 0x4E00 + i), 0);
    }
    EXPECT_EQ(pSystem->GetCachedGlyphCount(), MGLWindowsFont::kMaxCachedGlyphs);
    for (uint32_t code : {0x4E00u, 0x4E00u + nCodes - 1, 0x4E00u + nCodes - 2}) {
        const KeptGlyph expected = RenderedGlyphOf(*pSystem, style, code);
        // Read only after RenderedGlyphOf, which renders the glyph itself and asks for a space
        // that the full table cannot keep. Taken earlier, the count would include those renders.
        const uint64_t nBefore = Platform::GetFontCacheCounts(pSystem->GetFace()).renders;
        EXPECT_EQ(KeptGlyphOf(font, code), expected) << code;
        EXPECT_EQ(KeptGlyphOf(font, code), expected) << code;
        const uint64_t nRenders =
            Platform::GetFontCacheCounts(pSystem->GetFace()).renders - nBefore;
        // Two KeptGlyphOf calls make four GetMetrics calls. The first code is kept and needs no
        // render; the codes past the bound need one for each call.
        EXPECT_EQ(nRenders, code == 0x4E00u ? 0u : 4u) << code;
    }
    // Codes past the bound neither push out kept glyphs nor get added.
    EXPECT_EQ(pSystem->GetCachedGlyphCount(), MGLWindowsFont::kMaxCachedGlyphs);
}

// Threads sharing one font and threads with fonts of their own on the same
// face and size, all starting empty, read and fill at once and all get the
// glyphs one thread gets alone.
TEST(MGLFont, GlyphsOnManyThreadsAtOnce) {
    Tables tables;
    MGLFontStyle style;
    style.nSize = -16;
    style.strFace = u"Noto Sans CJK JP";
    std::u16string codes = kKeptCodes;
    // Adds 100 ideographs, every third code, so the threads have more glyphs to fill at the same
    // time.
    for (char16_t c = u'\u4E00'; c < u'\u4E00' + 300; c = static_cast<char16_t>(c + 3)) {
        codes.push_back(c);
    }
    std::vector<KeptGlyph> expected;
    {
        // A separate font in its own scope, so the expected glyphs do not fill the table of the
        // shared font.
        MGLFont alone;
        ASSERT_EQ(alone.SetStyle(&style), 0);
        for (char16_t c : codes) {
            expected.push_back(KeptGlyphOf(alone, c));
        }
    }
    MGLFont shared;
    ASSERT_EQ(shared.SetStyle(&style), 0);
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<MGLFont>> own;
    // Threads 0 to 3 use the shared font; threads 4 to 7 each get one from this list, at index t -
    // 4. SetStyle is done here, before any thread starts.
    for (int t = kThreads / 2; t < kThreads; ++t) {
        own.push_back(std::make_unique<MGLFont>());
        ASSERT_EQ(own.back()->SetStyle(&style), 0);
    }
    std::atomic<int> nWrong{0};
    std::atomic<int> nReady{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        MGLFont& font = t < kThreads / 2 ? shared : *own[size_t(t - kThreads / 2)];
        // t is copied because the loop goes on changing it. The fonts are used by reference and
        // stay valid because they are declared before the threads and outlive the joins below.
        threads.emplace_back([&, t] {
            nReady.fetch_add(1);
            // Waits until every thread has started. Otherwise the first could fill the shared
            // table before the last began, and little would overlap.
            while (nReady.load() < kThreads) {
            }
            for (int round = 0; round < 3; ++round) {
                for (size_t k = 0; k < codes.size(); ++k) {
                    // Each thread walks the text from its own place.
                    const size_t i = (k + size_t(t) * 37) % codes.size();
                    // Mismatches go into an atomic counter, which is checked once after the joins.
                    if (!(KeptGlyphOf(font, codes[i]) == expected[i])) {
                        nWrong.fetch_add(1);
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(nWrong.load(), 0);
    const uint32_t nDistinct =
        static_cast<uint32_t>(std::set<char16_t>(codes.begin(), codes.end()).size());
    // Threads racing to fill the same code must leave a single entry for it, so the count equals
    // the number of distinct codes.
    EXPECT_EQ(SystemFontOf(shared)->GetCachedGlyphCount(), nDistinct);
}
