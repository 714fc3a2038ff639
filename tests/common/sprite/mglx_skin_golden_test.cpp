// Skinned buttons and scroll bars from a skin archive made here (PNG pieces
// of solid colours with frames), painted through the software paint context
// and compared bit for bit with the picture kept beside this test. Every run
// keeps its picture as a test artefact; to take a new picture after a
// deliberate change, copy the artefact over the kept one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_button.h"
#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "mglx_skin_test_support.h"
#include "support/artefact_png.h"

using MirelGL::MGLScrollBarSkin;
using MirelGL::MGLSpriteButton;
using MirelGL::MGLSpriteScrollBar;

namespace {

// The layout nearly fills this size: the last button ends at x = 4 + 38 * 3 + 36 = 154, and the
// 100-pixel column of the vertical bar, placed at y = 14, ends at 114. The kept picture is read
// with the same numbers, so changing them calls for a new one.
constexpr int32_t kSkinGoldenWidth = 160, kSkinGoldenHeight = 120;

// Each src must name an entry of GoldenSkinFiles, and the geometry must agree with the pieces
// there. For "hbar" the track insets leave 32 - 2 - 2 = 28 by 8 - 1 - 1 = 6 pixels of column.png,
// the size of progress.png, and the stretchable span leaves 4 pixels at either end. Its focus,
// tracking and disabled elements each name just one piece.
const char kGoldenSkinIndex[] =
    "<skin><resource>"
    "<image id=\"buttons\" src=\"buttons.png\"/>"
    "<image id=\"column\" src=\"column.png\"/>"
    "<image id=\"column_focus\" src=\"column_focus.png\"/>"
    "<image id=\"column_off\" src=\"column_off.png\"/>"
    "<image id=\"thumb\" src=\"thumb.png\"/>"
    "<image id=\"thumb_drag\" src=\"thumb_drag.png\"/>"
    "<image id=\"progress\" src=\"progress.png\"/>"
    "<image id=\"vcolumn\" src=\"vcolumn.png\"/>"
    "<image id=\"vthumb\" src=\"vthumb.png\"/>"
    "</resource><declare_style>"
    "<style id=\"button\"><arrange type=\"check\"/><mask rect=\"true\"/>"
    "<normal image=\"buttons:RECT(0,0,32,16)\"/>"
    "<focus image=\"buttons:RECT(32,0,32,16)\"/>"
    "<pushed image=\"buttons:RECT(0,16,32,16)\" color=\"0xFF203020\"/>"
    "<disabled image=\"buttons:RECT(32,16,32,16)\"/></style>"
    "<style id=\"hbar\"><arrange type=\"horz\"/><track left=\"2\" top=\"1\" right=\"2\" "
    "bottom=\"1\"/><stretchable x=\"4\" width=\"24\"/><bar_stretchable/>"
    "<normal bar=\"thumb\" column=\"column\" progress=\"progress\"/>"
    "<focus column=\"column_focus\"/><tracking bar=\"thumb_drag\"/>"
    "<disabled column=\"column_off\"/></style>"
    "<style id=\"vbar\"><arrange type=\"vert\"/><track right=\"0\" bottom=\"0\"/>"
    "<normal bar=\"vthumb\" column=\"vcolumn\"/></style>"
    "</declare_style></skin>";

std::vector<std::pair<std::string, skin_test::Bytes>> GoldenSkinFiles() {
    // The button atlas: four 32 x 16 faces.
    std::vector<uint32_t> atlas(64 * 32);
    // Order matters: i counts the quadrants row by row, so these are the normal, focus, pushed and
    // disabled faces that the RECTs of the "button" style cut out.
    const uint32_t faces[4] = {0xFF3060A0, 0xFF50A0E0, 0xFF40A040, 0xFF707070};
    for (int32_t y = 0; y < 32; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            // Pixel (40, 20) gives (20 / 16) * 2 + 40 / 32 = 3, the disabled face.
            const int i = (y / 16) * 2 + x / 32;
            const bool bEdge = x % 32 == 0 || x % 32 == 31 || y % 16 == 0 || y % 16 == 15;
            const bool bCorner = (x % 32 == 0 || x % 32 == 31) && (y % 16 == 0 || y % 16 == 15);
            // A corner is also an edge, so it has to be tested first; its value 0 has zero alpha.
            atlas[static_cast<size_t>(y) * 64 + x] = bCorner ? 0 : bEdge ? 0xFFF0F0F0 : faces[i];
        }
    }
    return {{"system.inf", skin_test::TextBytes(kGoldenSkinIndex)},
            {"buttons.png", qgx_test::EncodeArtefactPng(atlas, 64, 32)},
            {"column.png", skin_test::SolidPng(32, 8, 0xFF283038, 0xFFA0A8B0)},
            {"column_focus.png", skin_test::SolidPng(32, 8, 0xFF283848, 0xFF60C0FF)},
            {"column_off.png", skin_test::SolidPng(32, 8, 0xFF303030, 0xFF505050)},
            {"thumb.png", skin_test::SolidPng(8, 6, 0xFFE0C040, 0xFF806010)},
            {"thumb_drag.png", skin_test::SolidPng(8, 6, 0xFFFF6040, 0xFF802010)},
            {"progress.png", skin_test::SolidPng(28, 6, 0xFF2080C0)},
            {"vcolumn.png", skin_test::SolidPng(8, 100, 0xFF302838, 0xFFB0A0C0)},
            {"vthumb.png", skin_test::SolidPng(8, 16, 0xFFC0E060, 0xFF406010)}};
}

// Packs the picture into one array that can be compared by index. Rows are copied one at a time
// because pitchLine sets their distance, which need not be 160 * 4 = 640 bytes. The target must be
// a 32-bit image of at least the golden size.
std::vector<uint32_t> SkinGoldenPixels(MirelGL::MGLImage& target) {
    std::vector<uint32_t> v(static_cast<size_t>(kSkinGoldenWidth) * kSkinGoldenHeight);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(target.LockBuffer(&info, MirelGL::lockRead, nullptr));
    for (int32_t y = 0; y < kSkinGoldenHeight; ++y) {
        std::memcpy(&v[static_cast<size_t>(y) * kSkinGoldenWidth], p + y * info.pitchLine,
                    kSkinGoldenWidth * 4);
    }
    target.UnlockBuffer(MirelGL::lockRead);
    return v;
}

}  // namespace

TEST(SkinGolden, ButtonsAndScrollBarsInEachState) {
    // Declared before the page, so it is destroyed after the page that points to it.
    MirelGL::MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, GoldenSkinFiles(), false), 0);
    MirelGL::MGLSpriteFormed page;
    page.SetSkinManager(&manager);

    // Four buttons: normal, hovered, checked, disabled.
    MGLSpriteButton::ButtonStyle style;
    SSystem::SString faces[8];
    MGLSpriteButton::ParseButtonStyle(&manager, &style, faces, manager.FindStyle(u"button"));
    MGLSpriteButton* buttons[4];
    // The buttons are larger than their 32 x 16 faces and start 38 pixels apart, which leaves gaps
    // of 2. The page is given each one; the pointers stay here only for the state changes below.
    for (int i = 0; i < 4; ++i) {
        buttons[i] = new MGLSpriteButton();
        buttons[i]->SetButtonStyle(style);
        buttons[i]->SetButtonSize(36, 20);
        buttons[i]->SetPosition(4 + 38 * i, 4);
        page.AttachChild(buttons[i]);
    }
    // The style's type is "check", so a checked button shows its pushed face without any press.
    buttons[2]->CheckButton(true);
    buttons[3]->SetEnable(false);

    // Four horizontal bars: normal, focus, tracking, disabled.
    MGLScrollBarSkin hskin;
    MGLScrollBarSkin::ReadXML(&manager, &hskin, manager.FindStyle(u"hbar"));
    MGLSpriteScrollBar* bars[4];
    // Positions 0, 25, 50 and 75 put each thumb elsewhere in the range of 100. The bars start at y
    // = 32, 46, 60 and 74, so their 8-pixel columns stay 6 pixels apart.
    for (int i = 0; i < 4; ++i) {
        bars[i] = new MGLSpriteScrollBar();
        bars[i]->SetSkin(hskin);
        bars[i]->SetLength(120);
        bars[i]->SetScrollRange(100, 0);
        bars[i]->SetScrollPageSize(20, 0);
        bars[i]->SetScrollPos(25 * i, 0);
        bars[i]->SetPosition(4, 32 + 14 * i);
        page.AttachChild(bars[i]);
    }
    bars[1]->SetKeyFocus();
    // The bar is asked for stateNormal but holds the key focus, so it ends up showing stateFocus,
    // as checked below.
    bars[1]->UpdateState(MGLScrollBarSkin::stateNormal);
    const MirelGL::MGLPoint thumb = bars[2]->GetThumbPosition();
    // The thumb position is relative to its bar, so the bar's origin (4, 32 + 14 * 2 = 60) is
    // added, and 2 more pixels land inside the 8 x 6 thumb. No release follows, so the bar is
    // still tracking when it is painted.
    page.OnButtonDown(4 + thumb.x + 2, 32 + 28 + thumb.y + 2, 0);
    bars[3]->SetEnable(false);
    bars[3]->UpdateState(MGLScrollBarSkin::stateNormal);
    // The second button takes the key focus last (the focused bar keeps
    // its look until its state is computed again).
    buttons[1]->SetKeyFocus();
    // Checked before painting, so that a wrong state is reported as such and not merely as
    // differing pixels.
    ASSERT_EQ(buttons[0]->GetShownStatus(), MGLSpriteButton::statusNormal);
    ASSERT_EQ(buttons[1]->GetShownStatus(), MGLSpriteButton::statusFocus);
    ASSERT_EQ(buttons[2]->GetShownStatus(), MGLSpriteButton::statusPushed);
    ASSERT_EQ(buttons[3]->GetShownStatus(), MGLSpriteButton::statusDisabled);
    ASSERT_EQ(bars[1]->GetShownState(), MGLScrollBarSkin::stateFocus);
    ASSERT_EQ(bars[2]->GetShownState(), MGLScrollBarSkin::stateTracking);
    ASSERT_EQ(bars[3]->GetShownState(), MGLScrollBarSkin::stateDisabled);

    // A vertical bar, stretched to 100 pixels.
    MGLScrollBarSkin vskin;
    MGLScrollBarSkin::ReadXML(&manager, &vskin, manager.FindStyle(u"vbar"));
    auto* pVertical = new MGLSpriteScrollBar();
    pVertical->SetSkin(vskin);
    pVertical->SetScrollRange(50, 0);
    pVertical->SetScrollPos(30, 0);
    pVertical->SetPosition(140, 14);
    page.AttachChild(pVertical);

    MirelGL::MGLImage target;
    ASSERT_EQ(
        target.CreateImage(kSkinGoldenWidth, kSkinGoldenHeight, MirelGL::formatARGB, 32, 0, 1, 0),
        0);
    MirelGL::MGLPaintContext context;
    // The page is prepared before the context gets its target, and EndPaint closes what
    // PreparePaint began. The pixels are read only after Finish and DetachTargetImage.
    page.PrepareFrame();
    page.PreparePaint(0);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF101018, 0);
    page.Paint(&context, nullptr, 0);
    page.EndPaint(0);
    context.Finish();
    context.DetachTargetImage();
    const std::vector<uint32_t> pixels = SkinGoldenPixels(target);
    const std::string name = "skin_buttons_and_bars.png";
    // Saved before any comparison, so a failing run, or a first run with nothing kept, still
    // leaves its picture to copy.
    qgx_test::SaveArtefactPng(name, pixels, kSkinGoldenWidth, kSkinGoldenHeight);
    const std::vector<uint32_t> kept =
        qgx_test::ReadArtefactPng(std::string(QGX_TEST_DATA_DIR) + "/common/sprite/golden/" + name,
                                  kSkinGoldenWidth, kSkinGoldenHeight);
    // Stops when the sizes differ, since the loop below indexes both arrays with one counter.
    ASSERT_EQ(kept.size(), pixels.size()) << name << " is not kept";
    size_t nDiffer = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        nDiffer += pixels[i] != kept[i];
    }
    EXPECT_EQ(nDiffer, 0u) << name;
}
