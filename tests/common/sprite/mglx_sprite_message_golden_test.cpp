// A message sprite painted through the software paint context half-way
// through its display: Japanese text from the tests' bitmap font
// (data/letterer_golden_16.fnt) with ruby, a link and a coloured font
// change, the last characters still fading, moving and turning in. The
// picture is kept as a test artefact and compared bit for bit with the one
// kept beside this test (golden/message_midway.png); to take a new one after
// a deliberate change, copy the artefact over it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_message.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/font/mgl_bitmap_font.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_test_memory_file.h"
#include "support/artefact_png.h"

using namespace MirelGL;

namespace {

// Shared by the layout, the target and both pixel reads; the stored picture must have this size
// too.
constexpr int32_t kMidwayWidth = 240, kMidwayHeight = 72;
// The key of the test font in the global font stock: the style looks it up and the end of the test
// removes it.
constexpr const char16_t* kMidwayFace = u"MessageGolden16";

// Copies the picture into tightly packed rows, so two images can be compared whatever their line
// pitch. It does not check the size: the image must have at least 240 by 72 pixels of 4 bytes.
std::vector<uint32_t> MidwayPixels(MGLImage& image) {
    std::vector<uint32_t> v(static_cast<size_t>(kMidwayWidth) * kMidwayHeight);
    MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    for (int32_t y = 0; y < kMidwayHeight; ++y) {
        std::memcpy(&v[static_cast<size_t>(y) * kMidwayWidth], p + y * info.pitchLine,
                    kMidwayWidth * 4);
    }
    image.UnlockBuffer(lockRead);
    return v;
}

}  // namespace

TEST(MGLSpriteMessageGolden, MessageHalfWayThroughItsDisplay) {
    const std::filesystem::path dir =
        std::filesystem::path(QGX_TEST_DATA_DIR) / "common" / "sprite";
    std::ifstream in(dir / "data" / "letterer_golden_16.fnt", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A font file that could not be opened shows up here as an empty vector, before the loader
    // sees it.
    ASSERT_FALSE(bytes.empty());
    auto* pLoader = new MGLBitmapFontLoader;
    ASSERT_EQ(pLoader->Load(new s_test::MemoryFile(bytes)), 0);
    MGLFont::AddFontStock(kMidwayFace, pLoader);

    {
        // The inner block ends the message's life before its font is taken out of the stock below.
        MGLSpriteMessage message;
        MGLTextStyle style;
        style.font.strFace = kMidwayFace;
        style.font.nSize = 16;
        // The right and bottom edges are inclusive: columns 8 to 231 leave 8 free on either side,
        // and row 71 is the last of the picture.
        style.context.rectWritable = MGLBoundRect{8, 14, kMidwayWidth - 9, kMidwayHeight - 1};
        style.context.ptPen = MGLPoint{8, 14};
        style.context.pitchLine = 26;
        style.decoration.nFlags = MGLLetteringDecoration::flagShadow;
        style.decoration.rgbaShadow = 0x80000000;
        style.decoration.ptShadow = MGLPoint{1, 1};
        message.SetTextStyle(&style);
        MGLSpriteMessage::ViewActionStyle va;
        va.msecPerChar = 40;
        va.msecFade = 200;
        va.vMove = MGLVector2D{0.0f, -10.0f};
        va.vZoom = MGLVector2D{2.0f, 2.0f};
        va.zRotation = 45.0f;
        message.SetViewActionStyle(&va);
        // The styles are in place before text is added, because adding text lays it out at once.
        message.ClearMessage();
        EXPECT_EQ(message.AddMessageXML(SSystem::SString(
                      u"<ruby reading=\"わがはい\">ワガハイ</ruby>はねこである。"
                      u"<a href=\"https://example.org/\">なまえ</a>は"
                      u"<font body_argb=\"ffffc040\">まだない</font>。どこでうまれたか")),
                  0);
        message.SetPosition(0, 0);
        // With a fade of 200, a fragment due at 480 is finished at 700, while one due at 680 is
        // only 20 into its fade.
        message.TickFrame(700);
        // Makes sure the picture still shows a display under way; a shorter text or faster timing
        // would quietly lose the fading part.
        EXPECT_TRUE(message.IsMessagePending());

        MGLImage target;
        target.CreateImage(kMidwayWidth, kMidwayHeight, formatARGB, 32, 0, 1, 0);
        MGLPaintContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        context.FillClearTarget(0xFF203048, 0);
        message.Paint(&context, nullptr, 0);
        // The drawing is finished before the target is detached and its pixels are read.
        context.Finish();
        context.DetachTargetImage();
        const std::vector<uint32_t> pixels = MidwayPixels(target);
        // Saved before the comparison, so the new picture exists even when loading or comparing
        // the kept one fails.
        qgx_test::SaveArtefactPng("message_midway.png", pixels, kMidwayWidth, kMidwayHeight);

        RegisterStandardImageCodecs();
        const std::string golden = (dir / "golden" / "message_midway.png").string();
        MGLImage kept;
        ASSERT_EQ(
            kept.LoadImage(std::u16string(golden.begin(), golden.end()).c_str(), u"image/png"), 0);
        // These two assertions guard the read below, which takes the size for granted.
        ASSERT_EQ(kept.GetImageWidth(), kMidwayWidth);
        ASSERT_EQ(kept.GetImageHeight(), kMidwayHeight);
        const std::vector<uint32_t> expected = MidwayPixels(kept);
        // Counting the differing pixels gives one failure with a number instead of up to 17280
        // separate ones.
        size_t nDiffer = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            nDiffer += pixels[i] != expected[i];
        }
        EXPECT_EQ(nDiffer, 0u);
    }

    // The stock is shared, so the lock is held from the search to the removal; otherwise the index
    // could go stale in between.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    const int32_t i = MGLFont::m_pFontStock->FindIndex(kMidwayFace);
    if (i >= 0) {
        MGLFont::m_pFontStock->RemoveAt(static_cast<uint32_t>(i));
    }
}
