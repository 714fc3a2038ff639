// A skin page built from a skin archive made here and painted through the
// software paint context: a background, a framed panel, a Japanese label,
// two captioned buttons, a progress bar, an edit box and a scrolling text
// with ruby, a link and an inline image, linked to a scroll bar. Drawn once
// with the tests' bitmap font (data/letterer_golden_16.fnt), compared bit
// for bit, and once with the system's Noto Sans CJK JP, compared within 8
// levels. Each picture is kept as a test artefact; to take a new one after
// a deliberate change, copy the artefact over the kept one
// (golden/skin_page_*.png).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_sprite_smart_text_view.h"
#include "common/image/font/mgl_bitmap_font.h"
#include "common/image/font/mgl_font.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_skin_test_support.h"
#include "support/artefact_png.h"

using namespace MirelGL;

namespace {

// bg.png is made at this size, and the page, which declares no size of its own, takes it from that
// background.
constexpr int32_t kPageGoldenWidth = 240, kPageGoldenHeight = 160;
constexpr const char16_t* kPageGoldenFace = u"SkinPageGolden16";

// The skin's index with the face of every text.
std::string PageGoldenIndex(const std::string& face) {
    // The face is spliced into five font elements, so one index serves both fonts. The controls
    // depend on each other's places: the panel covers x 100 to 232 and y 60 to 152, around the
    // text, which ends at x = 218, and the scroll bar at 222. That bar is vertical, so its width
    // of 84 is its length and equals the height of the text it scrolls.
    return "<skin><resource>"
           "<image id=\"bg\" src=\"bg.png\"/>"
           "<image id=\"buttons\" src=\"buttons.png\"/>"
           "<image id=\"panel\" src=\"panel.png\"/>"
           "<image id=\"bar\" src=\"bar.png\"/>"
           "<image id=\"mark\" src=\"mark.png\"/>"
           "</resource><declare_style>"
           "<style id=\"label\"><arrange left=\"0\" top=\"0\" width=\"120\" height=\"20\"/>"
           "<font face=\"" +
           face +
           "\" size=\"16\"/><text color=\"0xFFFFF0C0\"/>"
           "<shadow color=\"0x000000\" transparency=\"128\" x=\"1\" y=\"1\"/></style>"
           "<style id=\"button\"><arrange type=\"normal\"/>"
           "<normal image=\"buttons:RECT(0,0,56,24)\"><arrange align=\"center\" "
           "left=\"0\" top=\"3\" width=\"56\" height=\"20\"/><font face=\"" +
           face +
           "\" size=\"16\"/><text color=\"0xFFFFFFFF\"/></normal>"
           "<focus image=\"buttons:RECT(56,0,56,24)\"><arrange align=\"center\" "
           "left=\"0\" top=\"3\" width=\"56\" height=\"20\"/><font face=\"" +
           face +
           "\" size=\"16\"/><text color=\"0xFFFFFF80\"/></focus></style>"
           "<style id=\"frame\"><image upper_left=\"panel:RECT(0,0,4,4)\" "
           "upper=\"panel:RECT(4,0,4,4)\" upper_right=\"panel:RECT(8,0,4,4)\" "
           "left=\"panel:RECT(0,4,4,4)\" pane=\"panel:RECT(4,4,4,4)\" "
           "right=\"panel:RECT(8,4,4,4)\" under_left=\"panel:RECT(0,8,4,4)\" "
           "under=\"panel:RECT(4,8,4,4)\" under_right=\"panel:RECT(8,8,4,4)\"/></style>"
           "<style id=\"progress\"><arrange type=\"horz\"/>"
           "<frame left=\"bar:RECT(0,0,2,6)\" way=\"bar:RECT(2,0,2,6)\" "
           "right=\"bar:RECT(4,0,2,6)\"/>"
           "<bar left=\"bar:RECT(0,6,2,6)\" way=\"bar:RECT(2,6,2,6)\" "
           "right=\"bar:RECT(4,6,2,6)\"/></style>"
           "<style id=\"vbar\"><arrange type=\"vert\"/>"
           "<normal bar=\"bar:RECT(0,12,6,10)\" column=\"bar:RECT(6,0,6,22)\"/></style>"
           "<style id=\"message\"><font face=\"" +
           face +
           "\" size=\"16\"/><arrange line_height=\"26\"/>"
           "<text color=\"0xFFE0F0FF\"/><ruby size=\"8\"/>"
           "<link><normal><text color=\"0xFF80C0FF\"/></normal></link></style>"
           "<style id=\"edit\"><font face=\"" +
           face +
           "\" size=\"16\"/><text color=\"0xFF000000\"/>"
           "<edit flags=\"single_line\" caret_interval=\"0\"/></style>"
           "</declare_style>"
           "<page id=\"main\" bg=\"bg\">"
           "<static_text id=\"title\" style=\"label\" x=\"8\" y=\"6\" text=\"ねこのページ\"/>"
           "<button id=\"yes\" style=\"button\" width=\"56\" height=\"24\" x=\"8\" y=\"32\" "
           "text=\"はい\"/>"
           "<button id=\"no\" style=\"button\" width=\"56\" height=\"24\" x=\"70\" y=\"32\" "
           "text=\"いいえ\" group=\"false\"/>"
           "<progress_bar id=\"progress\" style=\"progress\" width=\"88\" x=\"8\" y=\"64\">"
           "<command><bar pos=\"40\" range=\"100\"/></command></progress_bar>"
           "<edit_text id=\"name\" style=\"edit\" width=\"80\" height=\"20\" x=\"8\" y=\"78\" "
           "text=\"なまえ\"/>"
           "<scroll_bar id=\"sb\" style=\"vbar\" width=\"84\" x=\"222\" y=\"64\"/>"
           "<smart_text id=\"story\" style=\"message\" width=\"112\" height=\"84\" x=\"106\" "
           "y=\"64\" scroll_bar=\"sb\"><text><ruby reading=\"わがはい\">ワガハイ</ruby>は"
           "<xfont id=\"mark\"/>ねこ<br/><a href=\"https://example.org/\">なまえ</a>は"
           "<font body_argb=\"ffffc040\">まだない</font>。</text></smart_text>"
           // Later controls are painted first: the panel goes under the text.
           "<static_frame id=\"panel\" style=\"frame\" width=\"132\" height=\"92\" x=\"100\" "
           "y=\"60\"/>"
           "</page></skin>";
}

std::vector<std::pair<std::string, skin_test::Bytes>> PageGoldenFiles(const std::string& face) {
    // Each sheet holds several pieces: two button faces of 56 x 24, a 3 x 3 grid of 4-pixel panel
    // pieces, and the progress and scroll bar parts. The RECTs in the index rely on these places.
    std::vector<uint32_t> buttons(112 * 24), panel(12 * 12), bar(12 * 22);
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 112; ++x) {
            const bool bEdge = x % 56 == 0 || x % 56 == 55 || y == 0 || y == 23;
            // Row y adds 2y to the blue of the left face, at most 0x80 + 44 = 0xAC on row 22, so
            // nothing carries into green. Since the rows differ in colour, a face painted a row
            // too high or low changes the picture.
            buttons[static_cast<size_t>(y) * 112 + x] =
                bEdge ? 0xFFF0F0F0 : (x < 56 ? 0xFF305080 + uint32_t(y) * 2 : 0xFF5080C0);
        }
    }
    for (int32_t y = 0; y < 12; ++y) {
        for (int32_t x = 0; x < 12; ++x) {
            const bool bBorder = x < 4 || x >= 8 || y < 4 || y >= 8;
            // The border alternates two colours with the parity of x + y, so a piece shifted by
            // one pixel shows up in the comparison. The pane has alpha 0xC0 and is therefore
            // partly transparent.
            panel[static_cast<size_t>(y) * 12 + x] =
                bBorder ? (x + y) % 2 == 0 ? 0xFFA0B0C0 : 0xFF607080 : 0xC0182028;
        }
    }
    for (int32_t y = 0; y < 22; ++y) {
        for (int32_t x = 0; x < 12; ++x) {
            uint32_t c = 0;
            // The left half stacks the progress frame (rows 0 to 5), the progress bar (6 to 11)
            // and the scroll thumb (12 to 21). The right half is the scroll bar's column over all
            // 22 rows, with lighter lines at x = 6 and 11.
            if (x < 6) {
                c = y < 6 ? 0xFF404850 : y < 12 ? 0xFF40C080 : 0xFFE0C040;
            } else {
                c = x == 6 || x == 11 ? 0xFF8090A0 : 0xFF202830;
            }
            bar[static_cast<size_t>(y) * 12 + x] = c;
        }
    }
    return {{"system.inf", skin_test::TextBytes(PageGoldenIndex(face))},
            {"bg.png",
             skin_test::SolidPng(kPageGoldenWidth, kPageGoldenHeight, 0xFF283850, 0xFF8098B0)},
            {"buttons.png", qgx_test::EncodeArtefactPng(buttons, 112, 24)},
            {"panel.png", qgx_test::EncodeArtefactPng(panel, 12, 12)},
            {"bar.png", qgx_test::EncodeArtefactPng(bar, 12, 22)},
            {"mark.png", skin_test::SolidPng(12, 12, 0xFFE04060, 0xFFFFFFFF)}};
}

// Packs the locked picture row by row, since pitchLine need not be 240 * 4 = 960 bytes. The image
// must be a 32-bit one of the page's size.
std::vector<uint32_t> PageGoldenPixels(MGLImage& image) {
    std::vector<uint32_t> v(static_cast<size_t>(kPageGoldenWidth) * kPageGoldenHeight);
    MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    for (int32_t y = 0; y < kPageGoldenHeight; ++y) {
        std::memcpy(&v[static_cast<size_t>(y) * kPageGoldenWidth], p + y * info.pitchLine,
                    kPageGoldenWidth * 4);
    }
    image.UnlockBuffer(lockRead);
    return v;
}

// Builds the page with the face, paints it and compares it with the kept
// picture of that name: the largest difference of a channel must be at most
// nTolerance.
void CheckPageGolden(const std::string& face, const std::string& name, int nTolerance) {
    // A failed ASSERT below returns from this helper only; the calling test goes on, so its own
    // clean-up still runs. The manager is declared before the page and thus outlives it.
    MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, PageGoldenFiles(face), false), 0);
    std::unique_ptr<MGLSpriteFormed> page(manager.CreateFormedPage(u"main"));
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->GetImageSize().width, kPageGoldenWidth);
    // The second button has the key focus.
    page->FindItemByPath(u"no")->SetKeyFocus();

    MGLImage target;
    ASSERT_EQ(target.CreateImage(kPageGoldenWidth, kPageGoldenHeight, formatARGB, 32, 0, 1, 0), 0);
    MGLPaintContext context;
    // Preparing comes before the target is attached, EndPaint ends what PreparePaint began, and
    // the pixels are read only after Finish and the detach.
    page->PrepareFrame();
    page->PreparePaint(0);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF000000, 0);
    page->Paint(&context, nullptr, 0);
    page->EndPaint(0);
    context.Finish();
    context.DetachTargetImage();
    const std::vector<uint32_t> pixels = PageGoldenPixels(target);
    // Written before the checks that can stop the function, so a picture is left even when none is
    // kept yet.
    qgx_test::SaveArtefactPng(name, pixels, kPageGoldenWidth, kPageGoldenHeight);
    const std::vector<uint32_t> kept =
        qgx_test::ReadArtefactPng(std::string(QGX_TEST_DATA_DIR) + "/common/sprite/golden/" + name,
                                  kPageGoldenWidth, kPageGoldenHeight);
    ASSERT_EQ(kept.size(), pixels.size()) << name << " is not kept";
    size_t nDiffer = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Compares the four channels one by one. With a tolerance of 8, 0x80 against 0x88 passes
        // and against 0x89 fails; the break counts a pixel once even if several of its channels
        // differ.
        for (int s = 0; s < 32; s += 8) {
            const int a = static_cast<int>((pixels[i] >> s) & 0xFF);
            const int b = static_cast<int>((kept[i] >> s) & 0xFF);
            if (std::abs(a - b) > nTolerance) {
                ++nDiffer;
                break;
            }
        }
    }
    EXPECT_EQ(nDiffer, 0u) << name;
}

}  // namespace

TEST(SkinPagesGolden, PageWithBitmapFontText) {
    const std::filesystem::path data =
        std::filesystem::path(QGX_TEST_DATA_DIR) / "common" / "sprite" / "data";
    std::ifstream in(data / "letterer_golden_16.fnt", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A file that does not open gives no bytes, so a missing font stops the test here and not as a
    // picture full of differences.
    ASSERT_FALSE(bytes.empty());
    auto* pLoader = new MGLBitmapFontLoader;
    ASSERT_EQ(pLoader->Load(new s_test::MemoryFile(bytes)), 0);
    // Must come before the page is built, and the name must match the face given to
    // CheckPageGolden, because the index refers to the font by name alone.
    MGLFont::AddFontStock(kPageGoldenFace, pLoader);
    CheckPageGolden("SkinPageGolden16", "skin_page_bitmap_font.png", 0);
    // The font stock is static and outlives this test, so the face is taken out again for the
    // tests that follow. The lock spans both the search and the removal, so that the index found
    // still fits when it is used; it is not held during the painting above.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    const int32_t i = MGLFont::m_pFontStock->FindIndex(kPageGoldenFace);
    // A negative index means the face was not found; cast to unsigned, it would become a huge
    // position.
    if (i >= 0) {
        MGLFont::m_pFontStock->RemoveAt(static_cast<uint32_t>(i));
    }
}

TEST(SkinPagesGolden, PageWithSystemFontText) {
    // Outline glyphs can come out slightly different from one rasteriser to another, which the
    // tolerance of 8 absorbs; the glyphs of a bitmap font are fixed, so the test above allows no
    // difference.
    CheckPageGolden("Noto Sans CJK JP", "skin_page_noto.png", 8);
}
