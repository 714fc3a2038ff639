// Golden pictures of laid-out text: Japanese with line-start prohibition,
// hyphenated Latin, vertical writing, tabs, justification (of lines broken
// by overflow, and of every line when the alignment asks for it, in Latin
// and in kana mixed with Latin), and border and shadow decorations. Drawn once with a bitmap font
// made by qgx-make-bitmap-font (data/letterer_golden_16.fnt: Noto Sans CJK JP at 16 pixels, ASCII,
// kana and full-width forms) and compared bit for bit, and once with the system's Noto Sans CJK JP
// and DejaVu Sans, where the glyph positions must match exactly and the pixels within 8 levels.
// Every picture is also written under the test binary folder (letterer-golden/);
// QGX_UPDATE_GOLDEN=1 writes the goldens instead.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/sprite/mglx_letterer.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/font/mgl_bitmap_font.h"
#include "common/image/font/mgl_font.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_system_info.h"
#include "common/system/s_test_memory_file.h"

using namespace MirelGL;

namespace {

struct Scene {
    const char* name;
    const char16_t* text;
    int32_t width, height;
    bool vertical;
    uint16_t alignment;
    bool decorate;
    bool latin;  // drawn with DejaVu Sans too
};

const Scene kGoldenScenes[] = {
    {"japanese",
     u"わがはいはねこである。なまえはまだない。どこでうまれたかとんとけんとうがつかぬ。"
     u"「なんでもうすぐらい」ところでニャーニャーないていた。",
     16 * 9 + 4, 120, false, 0, false, false},
    {"latin",
     u"Internationalization of extraordinarily incomprehensible characteristics "
     u"demonstrates hyphenation and justification.",
     180, 140, false, 0, false, true},
    {"vertical", u"わがはいはねこである。なまえはまだない。どこでうまれたかとんと。", 130, 16 * 8,
     true, 0, false, false},
    {"tabs", u"a\tb\tc\nlonger\tx\n\tindented\nend", 180, 80, false, 0, false, true},
    {"decoration", u"Border & Shadow かな", 200, 40, false, 2, true, false},
    // Justification asked for by the alignment: every line, the one ended by
    // a line feed and the last one too, spreads its spare room over its gaps.
    {"justify", u"Every line of this text is justified, the short ones too.\nA feed.\nLast one",
     170, 120, false, 3, false, true},
    {"justify-kana", u"かなとLatinのまざるぶんしょうも、りょうはしがそろう。ABCとアイウ。\nおわり",
     16 * 9 + 4, 120, false, 3, false, false},
};

std::filesystem::path DataDir() {
    return std::filesystem::path(QGX_TEST_DATA_DIR) / "common" / "sprite" / "data";
}

std::filesystem::path GoldenDir() {
    return DataDir() / "letterer_golden";
}

std::u16string Wide(const std::filesystem::path& path) {
    const std::string s = path.string();
    return std::u16string(s.begin(), s.end());
}

// Lays the scene out with the font and draws it over an opaque background;
// the glyph cells (before flattening) into *pCells as "x y" lines.
std::unique_ptr<MGLImage> DrawScene(MGLFontObject* pFont, const Scene& scene, std::string* pCells) {
    MGLLetteringContext ctx;
    ctx.rectWritable = MGLBoundRect{0, 0, scene.width - 1, scene.height - 1};
    ctx.typeAlignment = scene.alignment;
    if (scene.vertical) {
        ctx.flagVertical = 1;
        ctx.pitchLine = 20;
        ctx.ptPen = MGLPoint{scene.width - 20, 0};
    }
    MGLLetterer letterer;
    letterer.Layout(pFont, &ctx, scene.text);
    std::ostringstream cells;
    for (uint32_t i = 0; i < letterer.GetGlyphCount(); ++i) {
        const MGLLetterer::Glyph* g = letterer.GetGlyph(i);
        cells << g->wch << " " << g->xPos << " " << g->yPos << "\n";
    }
    *pCells = cells.str();
    if (scene.decorate) {
        MGLLetteringDecoration deco;
        deco.nFlags = MGLLetteringDecoration::flagBorder | MGLLetteringDecoration::flagShadow;
        deco.rgbaBody = 0xFFFFE060;
        deco.widthBorder = 2;
        deco.rgbaBorder = 0xFF802000;
        deco.rgbaShadow = 0x80000000;
        deco.ptShadow = MGLPoint{3, 3};
        letterer.DecorateRange(&deco, 0, -1);
    }
    auto picture = std::make_unique<MGLImage>();
    picture->CreateImage(scene.width, scene.height, formatARGB, 32, 0, 1, 0);
    const uint32_t kBackground = 0xFF303840;
    mglFillImageBuffer(picture->GetImageBuffer(), &kBackground, nullptr);
    if (letterer.Flatten() == 0) {
        const MGLLetterer::Glyph* g = letterer.GetGlyph(0);
        mglBlendImageBuffer(picture->GetImageBuffer(), g->pImage, g->xPos + g->xOrigin,
                            g->yPos + g->yOrigin, nullptr);
    }
    return picture;
}

uint32_t GoldenPixel(MGLImage& image, int32_t x, int32_t y) {
    const MGLImageBuffer* p = image.GetImageBuffer();
    const uint8_t* q = p->pImage + static_cast<ptrdiff_t>(y) * p->pitchLine + 4 * x;
    return static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
           (static_cast<uint32_t>(q[2]) << 16) | (static_cast<uint32_t>(q[3]) << 24);
}

// Writes the artefact, and the golden when asked; otherwise compares with
// the golden: the cells exactly, the pixels within the tolerance.
void CheckScene(MGLFontObject* pFont, const Scene& scene, const std::string& prefix,
                int32_t nTolerance) {
    SCOPED_TRACE(prefix + scene.name);
    RegisterStandardImageCodecs();
    std::string cells;
    std::unique_ptr<MGLImage> picture = DrawScene(pFont, scene, &cells);
    const std::filesystem::path artefacts =
        std::filesystem::path(QGX_TEST_BINARY_DIR) / "letterer-golden";
    std::filesystem::create_directories(artefacts);
    const std::string name = prefix + scene.name;
    EXPECT_EQ(picture->SaveImage(Wide(artefacts / (name + ".png")).c_str(), u"image/png", 0), 0);

    const std::filesystem::path golden = GoldenDir() / (name + ".png");
    const std::filesystem::path goldenCells = GoldenDir() / (name + ".txt");
    const char* pszUpdate = std::getenv("QGX_UPDATE_GOLDEN");
    if (pszUpdate != nullptr && std::string(pszUpdate) == "1") {
        std::filesystem::create_directories(GoldenDir());
        ASSERT_EQ(picture->SaveImage(Wide(golden).c_str(), u"image/png", 0), 0);
        std::ofstream(goldenCells) << cells;
        return;
    }
    std::ifstream in(goldenCells);
    std::stringstream expectedCells;
    expectedCells << in.rdbuf();
    EXPECT_EQ(cells, expectedCells.str());
    MGLImage expected;
    ASSERT_EQ(expected.LoadImage(Wide(golden).c_str(), u"image/png"), 0);
    ASSERT_EQ(expected.GetImageWidth(), scene.width);
    ASSERT_EQ(expected.GetImageHeight(), scene.height);
    int32_t worst = 0;
    for (int32_t y = 0; y < scene.height; ++y) {
        for (int32_t x = 0; x < scene.width; ++x) {
            const uint32_t a = GoldenPixel(*picture, x, y);
            const uint32_t b = GoldenPixel(expected, x, y);
            for (int shift = 0; shift < 32; shift += 8) {
                const int32_t d = std::abs(static_cast<int32_t>((a >> shift) & 0xFF) -
                                           static_cast<int32_t>((b >> shift) & 0xFF));
                worst = std::max(worst, d);
            }
        }
    }
    EXPECT_LE(worst, nTolerance);
}

}  // namespace

TEST(MGLLettererGolden, BitmapFontPicturesMatchExactly) {
    std::ifstream in(DataDir() / "letterer_golden_16.fnt", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    MGLBitmapFontLoader loader;
    ASSERT_EQ(loader.Load(new s_test::MemoryFile(bytes)), 0);
    MGLFontStyle style;
    style.nSize = 16;
    ASSERT_EQ(loader.SetStyle(&style), 0);
    for (const Scene& scene : kGoldenScenes) {
        CheckScene(&loader, scene, "bitmap-", 0);
    }
}

TEST(MGLLettererGolden, SystemFontPicturesMatchWithinEightLevels) {
    // The wide-character path of a program after set-up (vertical forms
    // have no Shift-JIS code).
    struct WidePath {
        uint32_t saved = MGLWindowsFont::m_nPlatformOverride;
        WidePath() { MGLWindowsFont::m_nPlatformOverride = SSystem::PLATFORM_WINDOWS_NT; }
        ~WidePath() { MGLWindowsFont::m_nPlatformOverride = saved; }
    } wide;
    for (const char16_t* pwszFace : {u"Noto Sans CJK JP", u"DejaVu Sans"}) {
        MGLFontStyle style;
        style.strFace = pwszFace;
        style.nSize = 16;
        MGLFont font;
        ASSERT_EQ(font.SetStyle(&style), 0);
        const std::string prefix = pwszFace[0] == u'N' ? "noto-" : "dejavu-";
        for (const Scene& scene : kGoldenScenes) {
            if (prefix == "dejavu-" && !scene.latin) {
                continue;  // the Latin scenes only
            }
            CheckScene(&font, scene, prefix, 8);
        }
    }
}

namespace {

// FreeType's own hinted advances of the face fontconfig gives for the
// family, at the em a cell of nCell pixels gives (the cell is the face's
// Windows ascent plus descent).
std::map<char16_t, int32_t> FreeTypeAdvances(const char* pszFamily, int32_t nCell,
                                             const std::u16string& chars) {
    std::map<char16_t, int32_t> advances;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pszFamily));
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("ja"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        return advances;
    }
    FcChar8* file = nullptr;
    int nIndex = 0;
    FcPatternGetString(match, FC_FILE, 0, &file);
    FcPatternGetInteger(match, FC_INDEX, 0, &nIndex);
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (file != nullptr && FT_Init_FreeType(&library) == 0 &&
        FT_New_Face(library, reinterpret_cast<const char*>(file), nIndex, &face) == 0) {
        const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        const int64_t cell = int64_t{os2->usWinAscent} + os2->usWinDescent;
        const int64_t ppem = (2 * nCell * int64_t{face->units_per_EM} + cell) / (2 * cell);
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(ppem));
        for (char16_t c : chars) {
            if (FT_Load_Char(face, c, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) == 0) {
                advances[c] = static_cast<int32_t>((face->glyph->advance.x + 32) >> 6);
            }
        }
        FT_Done_Face(face);
    }
    if (library != nullptr) {
        FT_Done_FreeType(library);
    }
    FcPatternDestroy(match);
    return advances;
}

}  // namespace

// The Latin scene laid out with system faces: every glyph steps by the
// font's own advance (FreeType's) plus its line's share of the spare room,
// spread one pixel at a time (the gaps of a line differ by at most one); no
// line begins with a blank; no ink leaves the rectangle.
TEST(MGLLettererGolden, SystemFontLatinLinesFollowTheFontsAdvances) {
    const Scene& scene = kGoldenScenes[1];
    ASSERT_STREQ(scene.name, "latin");
    const std::u16string text = std::u16string(scene.text) + u"-";
    for (const char* pszFamily : {"Noto Sans CJK JP", "DejaVu Sans"}) {
        SCOPED_TRACE(pszFamily);
        const std::map<char16_t, int32_t> advances = FreeTypeAdvances(pszFamily, 16, text);
        ASSERT_FALSE(advances.empty());
        const std::u16string face(pszFamily, pszFamily + std::strlen(pszFamily));
        MGLFontStyle style;
        style.strFace = face.c_str();
        style.nSize = 16;
        MGLFont font;
        ASSERT_EQ(font.SetStyle(&style), 0);
        MGLLetteringContext ctx;
        ctx.rectWritable = MGLBoundRect{0, 0, scene.width - 1, scene.height - 1};
        MGLLetterer l;
        ASSERT_EQ(l.Layout(&font, &ctx, scene.text), text.size() - 1);
        // The lines, each a run of glyphs with one yPos, blanks at a line's
        // end left out (they take no room).
        std::vector<std::vector<const MGLLetterer::Glyph*>> lines;
        for (uint32_t i = 0; i < l.GetGlyphCount(); ++i) {
            const MGLLetterer::Glyph* g = l.GetGlyph(i);
            if (lines.empty() || lines.back().front()->yPos != g->yPos) {
                EXPECT_NE(g->wch, uint32_t{u' '}) << "a line begins with a blank at " << i;
                lines.emplace_back();
            }
            if (g->wch == u' ' && g->xAdvance == 0) {
                continue;
            }
            lines.back().push_back(g);
            const auto it = advances.find(static_cast<char16_t>(g->wch));
            ASSERT_NE(it, advances.end());
            EXPECT_EQ(g->xAdvance, it->second) << static_cast<char>(g->wch);
            if (g->pImage != nullptr) {
                EXPECT_GE(g->xPos + g->xOrigin, 0) << static_cast<char>(g->wch);
                EXPECT_LE(g->xPos + g->xOrigin + g->pImage->width, scene.width)
                    << static_cast<char>(g->wch) << " at " << g->xPos;
            }
        }
        ASSERT_GE(lines.size(), 3u);
        for (size_t r = 0; r + 1 < lines.size(); ++r) {  // the broken lines
            int32_t least = INT32_MAX;
            int32_t most = INT32_MIN;
            for (size_t k = 0; k + 1 < lines[r].size(); ++k) {
                const int32_t gap =
                    lines[r][k + 1]->xPos - lines[r][k]->xPos - lines[r][k]->xAdvance;
                least = std::min(least, gap);
                most = std::max(most, gap);
            }
            EXPECT_GE(least, 0) << r;
            EXPECT_LE(most - least, 1) << r;
        }
    }
}
