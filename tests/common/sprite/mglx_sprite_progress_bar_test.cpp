// The skinned progress bar: track and bar composition, the position and
// range arithmetic at its edges, drawing cut to the position, bounds, the
// style reader and the "bar" element, duplication and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sprite/mglx_sprite_frame.h"
#include "common/sprite/mglx_sprite_progress_bar.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_xml_document.h"
#include "mglx_skin_test_support.h"

using MirelGL::MGLImage;
using MirelGL::MGLProgressBarSkin;
using MirelGL::MGLRect;
using MirelGL::MGLSpriteProgressBar;

namespace {

// Drives one bar through its whole path: solid colour images become skin pieces, the bar composes
// them into a track image and a bar image, and the tests read the result as image sizes, a shown
// rectangle or single pixels. The opaque colours tell which piece a pixel came from, so layout and
// cutting are checked without reference pictures. Most tests set lengths and a skin, then a
// position; the later ones feed the same bar from skin XML instead. The last two follow a bar
// through copying and deletion, with its lock free and with its lock held by another thread.
std::unique_ptr<MGLImage> ProgressSolid(int32_t w, int32_t h, uint32_t argb) {
    auto p = std::make_unique<MGLImage>();
    p->CreateImage(w, h, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLImageBufferInfo info;
    auto* pBytes = static_cast<uint8_t*>(p->LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pBytes + y * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = argb;
        }
    }
    p->UnlockBuffer(MirelGL::lockWrite);
    return p;
}

// Reads one pixel under a read lock. The line is found in bytes through pitchLine and only then
// indexed in 32-bit pixels, so the image must be 32 bits deep. Nothing checks x and y, so the
// caller keeps them inside the image.
uint32_t ProgressPixel(MirelGL::MGLImageObject* p, int32_t x, int32_t y) {
    MirelGL::MGLImageBufferInfo info;
    auto* pBytes = static_cast<const uint8_t*>(p->LockBuffer(&info, MirelGL::lockRead, nullptr));
    const uint32_t v = reinterpret_cast<const uint32_t*>(pBytes + y * info.pitchLine)[x];
    p->UnlockBuffer(MirelGL::lockRead);
    return v;
}

// Every colour is opaque and different, so the bar drawn over the track replaces it exactly and a
// pixel names its piece. The track has one colour for both ends, while the two bar ends can be
// told apart.
constexpr uint32_t kTrackEnd = 0xFF102030, kTrackWay = 0xFF203040;
constexpr uint32_t kBarLeft = 0xFFC00000, kBarWay = 0xFF00C000, kBarRight = 0xFF0000C0;

// A bar with ends `nEnd` long and ways `nWay` long (along the bar), `nThick`
// across.
struct ProgressPieces {
    // The images are owned here and the skin receives raw pointers to them, so a ProgressPieces
    // object has to stay alive for as long as its skin is still to be used.
    std::unique_ptr<MGLImage> trackEnd, trackWay, barLeft, barWay, barRight;
    MGLProgressBarSkin skin;

    ProgressPieces(bool bVertical, int32_t nEnd, int32_t nWay, int32_t nThick) {
        // Turns "along" and "across" into width and height. With ends 10 long and 6 thick, a
        // vertical end is 6 wide and 10 high, a horizontal one 10 wide and 6 high.
        auto make = [&](int32_t nAlong, uint32_t argb) {
            return bVertical ? ProgressSolid(nThick, nAlong, argb)
                             : ProgressSolid(nAlong, nThick, argb);
        };
        trackEnd = make(nEnd, kTrackEnd);
        trackWay = make(nWay, kTrackWay);
        barLeft = make(nEnd, kBarLeft);
        barWay = make(nWay, kBarWay);
        barRight = make(nEnd, kBarRight);
        skin.arrangement =
            bVertical ? MGLProgressBarSkin::arrangeVertical : MGLProgressBarSkin::arrangeHorizontal;
        skin.trackLeft.Set(trackEnd.get(), nullptr);
        skin.trackWay.Set(trackWay.get(), nullptr);
        skin.trackRight.Set(trackEnd.get(), nullptr);
        skin.barLeft.Set(barLeft.get(), nullptr);
        skin.barWay.Set(barWay.get(), nullptr);
        if (nWay == 0) {
            // Ways 0 pixels long: rectangles of that size.
            trackWay = make(1, kTrackWay);
            barWay = make(1, kBarWay);
            const MGLRect rect = {0, 0, bVertical ? nThick : 0, bVertical ? 0 : nThick};
            // Assigning the 1-pixel images above destroyed the ones the skin was already pointing
            // to, so both ways must be set again here. The rectangle, not the image, now gives the
            // length of 0.
            skin.trackWay.Set(trackWay.get(), &rect);
            skin.barWay.Set(barWay.get(), &rect);
        }
        skin.barRight.Set(barRight.get(), nullptr);
    }
};

// The part of the bar shown, as (offset along, length along); (0, 0) when
// none.
std::pair<int32_t, int32_t> ShownAlong(const MGLSpriteProgressBar& bar, bool bVertical) {
    MGLRect r;
    // A bar with nothing shown becomes (0, 0), so a table can state it in plain numbers. An offset
    // of 0 alone says nothing, as a shown horizontal bar starts at 0 too; the length decides.
    if (!bar.GetShownBarRect(&r)) {
        return {0, 0};
    }
    return bVertical ? std::make_pair(r.y, r.height) : std::make_pair(r.x, r.width);
}

}  // namespace

TEST(SpriteProgressBar, ComposesTrackAndBar) {
    struct Case {
        bool bVertical;
        int32_t nEnd, nWay, nLength;
        int32_t nTrackAlong, nBarAlong;  // 0: no image
    };
    // The composed length is both ends plus as many whole ways as fit. For 215: (215 - 8) / 8 = 25
    // ways, 8 + 25 * 8 = 208. For the vertical 100: (100 - 20) / 20 = 4 ways, 20 + 80 = 100. For
    // the held length: (32768 - 8) / 8 = 4095 ways, which fill 32,768 exactly.
    const Case cases[] = {
        {false, 4, 8, 208, 208, 208},
        {false, 4, 8, 215, 208, 208},  // the remainder is left out
        {false, 4, 8, 8, 8, 8},        // ends only
        {false, 4, 8, 7, 0, 0},        // shorter than the ends
        {true, 10, 20, 100, 100, 100},
        {false, 4, 0, 200, 8, 8},              // a way 0 long: n = 0, the ends only
        {false, 4, 8, 1 << 30, 32768, 32768},  // the length is held to 32,768
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nLength) + (c.bVertical ? " vertical" : " horizontal"));
        ProgressPieces pieces(c.bVertical, c.nEnd, c.nWay, 6);
        MGLSpriteProgressBar bar;
        // Only the length along the bar is given. Were the other one read by mistake, its 0 would
        // be shorter than the ends and no image would be made.
        bar.SetLengths(c.bVertical ? 0 : c.nLength, c.bVertical ? c.nLength : 0);
        bar.SetSkin(pieces.skin);
        auto along = [&](MirelGL::MGLImageObject* p) {
            return c.bVertical ? p->GetImageHeight() : p->GetImageWidth();
        };
        auto across = [&](MirelGL::MGLImageObject* p) {
            return c.bVertical ? p->GetImageWidth() : p->GetImageHeight();
        };
        // These two assertions also guard the size checks below, which call through the image
        // pointers and run only for cases that expect an image.
        ASSERT_EQ(bar.GetTrackImage() != nullptr, c.nTrackAlong != 0);
        ASSERT_EQ(bar.GetBarImage() != nullptr, c.nBarAlong != 0);
        EXPECT_EQ(bar.GetImage(), bar.GetTrackImage());
        if (c.nTrackAlong != 0) {
            EXPECT_EQ(along(bar.GetTrackImage()), c.nTrackAlong);
            EXPECT_EQ(across(bar.GetTrackImage()), 6);
            EXPECT_EQ(along(bar.GetBarImage()), c.nBarAlong);
        }
    }
}

TEST(SpriteProgressBar, PiecesAreLaidFromTheStart) {
    // Horizontal: left at 0, the ways from 4 stepping 8, right after them;
    // vertical: the same from the top down.
    for (bool bVertical : {false, true}) {
        SCOPED_TRACE(bVertical ? "vertical" : "horizontal");
        ProgressPieces pieces(bVertical, 4, 8, 6);
        MGLSpriteProgressBar bar;
        bar.SetLengths(30, 30);  // n = 22 / 8 = 2: 4 + 16 + 4 = 24
        bar.SetSkin(pieces.skin);
        MirelGL::MGLImageObject* pBar = bar.GetBarImage();
        ASSERT_NE(pBar, nullptr);
        auto at = [&](int32_t n) {
            return bVertical ? ProgressPixel(pBar, 2, n) : ProgressPixel(pBar, n, 2);
        };
        // The first and last pixel of each piece are probed: left end 0 to 3, two ways 4 to 19,
        // right end 20 to 23. A step or start wrong by one pixel shows up at one of these borders.
        EXPECT_EQ(at(0), kBarLeft);
        EXPECT_EQ(at(3), kBarLeft);
        EXPECT_EQ(at(4), kBarWay);
        EXPECT_EQ(at(19), kBarWay);
        EXPECT_EQ(at(20), kBarRight);
        EXPECT_EQ(at(23), kBarRight);
        EXPECT_EQ(ProgressPixel(bar.GetTrackImage(), 0, 0), kTrackEnd);
    }
}

TEST(SpriteProgressBar, BarCutToPositionOverRange) {
    struct Case {
        bool bVertical;
        int32_t nEnd, nWay, nLength;
        int32_t nPos, nRange;  // set through the "bar" element, unclamped
        int32_t nOffset, nShown;
    };
    // Below the full position the length is the left end plus the ways' share, rounded down: 255
    // of 256 gives 4 + 200 * 255 / 256 = 4 + 199 = 203. At or above the range the right end is
    // added too, so the length goes from 203 straight to 208. A vertical part ends at the bottom:
    // 40 of 80 shows 10 + 40 = 50 pixels, starting at 100 - 50 = 50.
    const Case cases[] = {
        // 208 wide, 4-pixel ends, range 256.
        {false, 4, 8, 208, 0, 256, 0, 0},
        {false, 4, 8, 208, 128, 256, 0, 104},  // 4 + 200 * 128 / 256
        {false, 4, 8, 208, 1, 256, 0, 4},      // 4 + 200 / 256
        {false, 4, 8, 208, 255, 256, 0, 203},
        {false, 4, 8, 208, 256, 256, 0, 208},
        {false, 4, 8, 208, 300, 256, 0, 208},
        {false, 4, 8, 208, -7, 256, 0, 0},
        // A range of 0 or below shows the whole bar for any position above 0.
        {false, 4, 8, 208, 5, 0, 0, 208},
        {false, 4, 8, 208, 5, -10, 0, 208},
        {false, 4, 8, 208, 0, -10, 0, 0},
        // Huge values: 200 * (2^31 - 2) needs 64 bits.
        {false, 4, 8, 208, 2147483646, 2147483647, 0, 203},
        {false, 4, 8, 208, 1, 2147483647, 0, 4},
        // Vertical, 100 high with 10-pixel ends: grows upward from the bottom.
        {true, 10, 20, 100, 1, 80, 89, 11},  // 10 + 80 * 1 / 80
        {true, 10, 20, 100, 40, 80, 50, 50},
        {true, 10, 20, 100, 80, 80, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nPos) + " of " + std::to_string(c.nRange) +
                     (c.bVertical ? " vertical" : " horizontal"));
        ProgressPieces pieces(c.bVertical, c.nEnd, c.nWay, 6);
        MGLSpriteProgressBar bar;
        bar.SetLengths(c.nLength, c.nLength);
        bar.SetSkin(pieces.skin);
        SSystem::SXMLDocument element;
        const std::string xml = "<bar pos=\"" + std::to_string(c.nPos) + "\" range=\"" +
                                std::to_string(c.nRange) + "\"/>";
        ASSERT_EQ(element.ReadBytes(reinterpret_cast<const uint8_t*>(xml.data()),
                                    static_cast<uint32_t>(xml.size()), nullptr),
                  0);
        // The element stores both numbers as given. SetScrollPos would turn 300 into 256 and -7
        // into 0, and then the drawing of positions outside the range could not be reached from
        // here.
        ASSERT_EQ(bar.ParseSkinElement(element.GetChildElement(u"bar"), nullptr), 0);
        EXPECT_EQ(bar.GetScrollPos(0), c.nPos);
        EXPECT_EQ(bar.GetScrollRange(0), c.nRange);
        const auto shown = ShownAlong(bar, c.bVertical);
        EXPECT_EQ(shown.first, c.nOffset);
        EXPECT_EQ(shown.second, c.nShown);
    }
}

TEST(SpriteProgressBar, PositionAndRangeSetters) {
    ProgressPieces pieces(false, 4, 8, 6);
    MGLSpriteProgressBar bar;
    bar.SetLengths(208, 208);
    bar.SetSkin(pieces.skin);
    EXPECT_EQ(bar.GetScrollRange(0), 256);  // the default range
    EXPECT_EQ(bar.GetScrollPos(0), 0);
    // The steps run on one bar, so each starts from the state the one before it left. Moving or
    // adding a step changes what the later ones expect. bRange chooses which setter receives n.
    struct Step {
        bool bRange;
        int32_t n;
        int32_t nPos, nRange, nShown;
    };
    // A new position is held between 0 and the current range, but a new range does not touch the
    // position: 200 stays above the range of 100 until the next position is set, and INT32_MAX
    // then becomes 100.
    const Step steps[] = {
        {false, -5, 0, 256, 0},
        {false, 300, 256, 256, 208},
        {false, 200, 200, 256, 160},  // 4 + 200 * 200 / 256 = 160
        {true, 100, 200, 100, 208},   // the position is kept and draws all
        {false, INT32_MAX, 100, 100, 208},
        {false, INT32_MIN, 0, 100, 0},
        // A negative range never gives a negative position.
        {true, -10, 0, -10, 0},
        {false, 5, 0, -10, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.n) + (s.bRange ? " range" : " pos"));
        if (s.bRange) {
            bar.SetScrollRange(s.n, 2);
        } else {
            bar.SetScrollPos(s.n, 1);
        }
        EXPECT_EQ(bar.GetScrollPos(0), s.nPos);
        EXPECT_EQ(bar.GetScrollRange(0), s.nRange);
        EXPECT_EQ(ShownAlong(bar, false).second, s.nShown);
    }
}

TEST(SpriteProgressBar, ChangesRedrawTheBoundsInTheParent) {
    ProgressPieces pieces(false, 4, 8, 6);
    MirelGL::MGLSprite parent;
    // No test deletes a bar handed to AttachChild, while the bars given to AddChild further down
    // are deleted by hand. Changing one call without the other would upset who deletes the bar.
    auto* pBar = new MGLSpriteProgressBar();
    pBar->SetLengths(208, 208);
    pBar->SetSkin(pieces.skin);
    parent.AttachChild(pBar);
    // Composing and attaching may have marked the parent already, so the marks are cleared to make
    // the next count come from the position alone.
    parent.ClearDirty();
    pBar->SetScrollPos(0, 0);  // unchanged: no redraw
    EXPECT_EQ(parent.GetDirty(), 0);
    pBar->SetScrollPos(10, 0);
    MirelGL::MGLBoundRect r;
    EXPECT_EQ(parent.GetDirty(&r), 1);
    // The right edge of a bound is the last pixel inside it: 208 pixels from 0 end at 207.
    EXPECT_EQ(r.right, 207);
    parent.ClearDirty();
    // The position of 10 stays, but the shown part grows from 4 + 200 * 10 / 256 = 11 pixels to
    // the whole 208, so the range must cause a redraw as well.
    pBar->SetScrollRange(10, 0);
    EXPECT_EQ(parent.GetDirty(), 1);
    // Other elements go to the sprite's own handling.
    SSystem::SXMLDocument element;
    const char kOther[] = "<other pos=\"3\"/>";
    ASSERT_EQ(
        element.ReadBytes(reinterpret_cast<const uint8_t*>(kOther), sizeof(kOther) - 1, nullptr),
        0);
    // A result other than 0 says that the element was not taken. Its "pos" of 3 must leave the
    // position at 10, which shows that the element's name is checked before its attributes are
    // used.
    EXPECT_NE(pBar->ParseSkinElement(element.GetChildElement(u"other"), nullptr), 0);
    EXPECT_EQ(pBar->GetScrollPos(0), 10);
}

TEST(SpriteProgressBar, DrawsTheTrackThenTheCutBar) {
    ProgressPieces pieces(false, 4, 8, 6);
    // The offsets move the bar against its track. With the sprite at (5, 10) the track starts
    // there and the bar at (5 + 3, 10 + 2) = (8, 12), so the two can be told apart on all sides.
    pieces.skin.barX = 3;
    pieces.skin.barY = 2;
    MirelGL::MGLSprite page;
    auto* pBar = new MGLSpriteProgressBar();
    pBar->SetLengths(208, 208);
    pBar->SetSkin(pieces.skin);
    pBar->SetPosition(5, 10);
    pBar->SetScrollPos(128, 0);  // 104 pixels of the bar
    page.AttachChild(pBar);

    MGLImage target;
    ASSERT_EQ(target.CreateImage(240, 32, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    MirelGL::MGLPaintContext context;
    // PrepareFrame and PreparePaint come before Paint, and EndPaint after it. The context is then
    // finished and detached before ProgressPixel locks the target to read it.
    page.PrepareFrame();
    page.PreparePaint(0);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF000000, 0);
    page.Paint(&context, nullptr, 0);
    page.EndPaint(0);
    context.Finish();
    context.DetachTargetImage();
    // The track at (5, 10), the bar at (8, 12) over it, 104 long.
    EXPECT_EQ(ProgressPixel(&target, 5, 10), kTrackEnd);
    EXPECT_EQ(ProgressPixel(&target, 9, 10), kTrackWay);
    EXPECT_EQ(ProgressPixel(&target, 8, 12), kBarLeft);
    EXPECT_EQ(ProgressPixel(&target, 12, 12), kBarWay);
    EXPECT_EQ(ProgressPixel(&target, 8 + 103, 12), kBarWay);
    // The bar's last shown pixel is 8 + 103; one further right the track's way appears again,
    // which proves that the bar is cut and not squeezed.
    EXPECT_EQ(ProgressPixel(&target, 8 + 104, 12), kTrackWay);
    EXPECT_EQ(ProgressPixel(&target, 8 + 50, 17), kBarWay);
    EXPECT_EQ(ProgressPixel(&target, 8 + 50, 18), 0xFF000000u);  // below the bar

    // The bounds: the track's joined with the bar's rectangle.
    MirelGL::MGLBoundRect r;
    // The bounds take in the whole bar, not the 104 pixels shown: the right edge is 8 + 207 = 215,
    // past the track's 5 + 207 = 212. The lower edge is the bar's last line, 12 + 5 = 17.
    ASSERT_TRUE(pBar->GetBounds(&r));
    EXPECT_EQ(r.left, 5);
    EXPECT_EQ(r.top, 10);
    EXPECT_EQ(r.right, 8 + 207);
    EXPECT_EQ(r.bottom, 12 + 5);
}

TEST(SpriteProgressBar, VerticalBarGrowsUpward) {
    ProgressPieces pieces(true, 10, 20, 6);
    MirelGL::MGLSprite page;
    auto* pBar = new MGLSpriteProgressBar();
    pBar->SetLengths(0, 100);
    pBar->SetSkin(pieces.skin);
    pBar->SetScrollRange(80, 0);
    pBar->SetScrollPos(1, 0);  // 11 pixels at the bottom
    page.AttachChild(pBar);
    MGLImage target;
    ASSERT_EQ(target.CreateImage(8, 100, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    MirelGL::MGLPaintContext context;
    page.PrepareFrame();
    page.PreparePaint(0);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF000000, 0);
    page.Paint(&context, nullptr, 0);
    page.EndPaint(0);
    context.Finish();
    context.DetachTargetImage();
    EXPECT_EQ(ProgressPixel(&target, 2, 88), kTrackWay);
    EXPECT_EQ(ProgressPixel(&target, 2, 89), kBarWay);
    EXPECT_EQ(ProgressPixel(&target, 2, 90), kBarRight);
    EXPECT_EQ(ProgressPixel(&target, 2, 99), kBarRight);
}

namespace {

// Each picture is cut into an end 4 wide, a way 8 wide and an end 4 wide, which adds up to the 16
// pixels of the images made in ProgressSkinFiles. The sizes there and the rectangles here have to
// change together.
const char kProgressSkinIndex[] =
    "<skin><resource>"
    "<image id=\"track\" src=\"track.png\"/><image id=\"bar\" src=\"bar.png\"/>"
    "</resource><declare_style>"
    "<style id=\"hbar\"><arrange type=\"horz\" bar_x=\"2\" bar_y=\"1\"/>"
    "<frame left=\"track:RECT(0,0,4,8)\" way=\"track:RECT(4,0,8,8)\" "
    "right=\"track:RECT(12,0,4,8)\"/>"
    "<bar left=\"bar:RECT(0,0,4,6)\" way=\"bar:RECT(4,0,8,6)\" right=\"bar:RECT(12,0,4,6)\"/>"
    "</style>"
    "</declare_style></skin>";

std::vector<std::pair<std::string, skin_test::Bytes>> ProgressSkinFiles() {
    return {{"system.inf", skin_test::TextBytes(kProgressSkinIndex)},
            {"track.png", skin_test::SolidPng(16, 8, 0xFF303030, 0xFF909090)},
            {"bar.png", skin_test::SolidPng(16, 6, 0xFF30A030)}};
}

// Returns the first child that is an element, passing over other nodes, or null when the text does
// not parse or holds no element. The result points into the document, so callers keep the document
// alive while they use it.
SSystem::SXMLDocument* ProgressParse(SSystem::SXMLDocument& document, const std::string& xml) {
    if (document.ReadBytes(reinterpret_cast<const uint8_t*>(xml.data()),
                           static_cast<uint32_t>(xml.size()), nullptr) != 0) {
        return nullptr;
    }
    for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
        if (document.GetChildAt(i)->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
            return document.GetChildAt(i);
        }
    }
    return nullptr;
}

}  // namespace

TEST(SpriteProgressBar, ReadSkinThroughTheManager) {
    MirelGL::MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, ProgressSkinFiles(), false), 0);
    MGLProgressBarSkin skin;
    // This skin is the starting point for the cases below, and its values reappear there wherever
    // an element leaves something unchanged, such as the offsets 2 and 1.
    MGLSpriteProgressBar::ReadSkin(&manager, &skin, manager.FindStyle(u"hbar"));
    EXPECT_EQ(skin.arrangement, MGLProgressBarSkin::arrangeHorizontal);
    EXPECT_EQ(skin.barX, 2);
    EXPECT_EQ(skin.barY, 1);
    ASSERT_NE(skin.trackWay.pImage, nullptr);
    EXPECT_EQ(skin.trackWay.rect.x, 4);
    EXPECT_EQ(skin.barRight.rect.x, 12);

    struct Case {
        const char* xml;
        int32_t arrangement, barX, barY;
        bool bTrackWay, bBarWay;
    };
    const Case cases[] = {
        // An unknown arrangement and absent offsets leave them.
        {"<s><arrange type=\"diagonal\"/></s>", 0, 2, 1, true, true},
        {"<s><arrange type=\"vert\" bar_x=\"-3\"/></s>", 1, -3, 1, true, true},
        // Offsets are held within 32,768.
        {"<s><arrange bar_x=\"99999999999\" bar_y=\"-99999999999\"/></s>", 0, 32768, -32768, true,
         true},
        // A "frame" element replaces all three track pieces.
        {"<s><frame left=\"track\"/></s>", 0, 2, 1, false, true},
        {"<s><bar way=\"unknown\"/></s>", 0, 2, 1, true, false},
        {"<s><arrange/><frame/><bar/></s>", 0, 2, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // Each case works on its own copy, because ReadSkin changes just what the given element
        // names and would otherwise carry one case's changes into the next.
        MGLProgressBarSkin s = skin;
        SSystem::SXMLDocument document;
        MGLSpriteProgressBar::ReadSkin(&manager, &s, ProgressParse(document, c.xml));
        EXPECT_EQ(s.arrangement, c.arrangement);
        EXPECT_EQ(s.barX, c.barX);
        EXPECT_EQ(s.barY, c.barY);
        EXPECT_EQ(s.trackWay.pImage != nullptr, c.bTrackWay);
        EXPECT_EQ(s.barWay.pImage != nullptr, c.bBarWay);
    }
}

TEST(SpriteProgressBar, CreateFromControlElement) {
    MirelGL::MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, ProgressSkinFiles(), false), 0);
    struct Case {
        const char* xml;
        int32_t nTrackWidth, nTrackHeight;
    };
    // Turned vertical, the same pieces are measured by height: both ends and the way are 8 high,
    // so (100 - 16) / 8 = 10 ways give 16 + 80 = 96. The 8 across is the width of the way, as the
    // ends are only 4 wide. Without a width the length is 0, no image is made and the size is 0 by
    // 0.
    const Case cases[] = {
        {"<progress style=\"hbar\" width=\"100\"/>", 96, 8},  // 4 + 11 * 8 + 4
        // "width" is the vertical length too.
        {"<progress style=\"hbar\" width=\"100\"><style><arrange type=\"vert\"/></style>"
         "</progress>",
         8, 96},
        {"<progress style=\"hbar\"/>", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        SSystem::SXMLDocument document;
        std::unique_ptr<MGLSpriteProgressBar> pBar(
            MGLSpriteProgressBar::CreateFromControl(&manager, ProgressParse(document, c.xml)));
        ASSERT_NE(pBar, nullptr);
        EXPECT_EQ(pBar->GetHorizontalLength(), pBar->GetVerticalLength());
        const MirelGL::MGLSize size = pBar->GetImageSize();
        EXPECT_EQ(size.width, c.nTrackWidth);
        EXPECT_EQ(size.height, c.nTrackHeight);
    }
}

TEST(SpriteProgressBar, DuplicateAndDestruction) {
    ProgressPieces pieces(false, 4, 8, 6);
    MirelGL::MGLSprite parent;
    auto* pBar = new MGLSpriteProgressBar();
    pBar->SetLengths(208, 208);
    pBar->SetSkin(pieces.skin);
    // The range has to come first: under the default range of 256 the position of 500 would be cut
    // to 256.
    pBar->SetScrollRange(1000, 0);
    pBar->SetScrollPos(500, 0);
    parent.AddChild(pBar);
    std::unique_ptr<VSLObject> pCopy(pBar->Duplicate());
    auto* pSame = vslDynamicCast<MGLSpriteProgressBar>(pCopy.get());
    ASSERT_NE(pSame, nullptr);
    EXPECT_EQ(pSame->GetScrollPos(0), 500);
    EXPECT_EQ(pSame->GetScrollRange(0), 1000);
    EXPECT_EQ(pSame->GetHorizontalLength(), 208);
    ASSERT_NE(pSame->GetBarImage(), nullptr);
    // The copy has a bar image of its own, so neither bar depends on the other's image. Position,
    // range and lengths come along, the parent does not: 4 + 200 * 500 / 1000 = 104 pixels are
    // shown in the copy too.
    EXPECT_NE(pSame->GetBarImage(), pBar->GetBarImage());
    EXPECT_EQ(ShownAlong(*pSame, false).second, 104);
    EXPECT_EQ(pSame->GetParent(), nullptr);

    // Destroying the bar takes it out of its parent first.
    ASSERT_EQ(parent.GetChildCount(), 1u);
    delete pBar;
    EXPECT_EQ(parent.GetChildCount(), 0u);

    // Made empty by class name: no image, range 256.
    std::unique_ptr<VSLObject> pMade(
        MirelGL::MGLObject::CreateObject(u"MirelGL::MGLSpriteProgressBar"));
    auto* pEmpty = vslDynamicCast<MGLSpriteProgressBar>(pMade.get());
    ASSERT_NE(pEmpty, nullptr);
    EXPECT_EQ(pEmpty->GetImage(), nullptr);
    EXPECT_EQ(pEmpty->GetScrollRange(0), 256);
    MirelGL::MGLBoundRect r;
    // Without images there is nothing to measure, so GetBounds reports false and r must not be
    // read.
    EXPECT_FALSE(pEmpty->GetBounds(&r));
}

TEST(SpriteProgressBar, DestroyingFrameOrBarWhileTheLockIsHeldElsewhere) {
    // The bar tries its lock for 100 ms, then leaves the parent to the
    // sprite core: the entry empties and nothing waits for ever. A frame
    // leaves it to the core at once.
    ProgressPieces pieces(false, 4, 8, 6);
    for (bool bFrame : {false, true}) {
        SCOPED_TRACE(bFrame ? "frame" : "progress bar");
        SSystem::SMutex lock;
        ASSERT_EQ(lock.Create(), 0);
        MirelGL::MGLSprite parent;
        MirelGL::MGLSprite* pChild;
        if (bFrame) {
            auto* pFrame = new MirelGL::MGLSpriteFrame();
            pFrame->SetRequestedSize(100, 60);
            pChild = pFrame;
        } else {
            auto* pBar = new MGLSpriteProgressBar();
            pBar->SetLengths(208, 208);
            pBar->SetSkin(pieces.skin);
            pChild = pBar;
        }
        parent.AddChild(pChild);
        pChild->SetLockObject(&lock);
        std::atomic<bool> bHeld{false};
        std::atomic<bool> bRelease{false};
        // The lock is taken on a second thread so that the delete on this one finds it held by
        // someone else. The loop on bHeld below makes sure of that before the clock starts.
        std::thread holder([&] {
            lock.Wait(-1);
            bHeld = true;
            while (!bRelease) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            lock.Release();
        });
        while (!bHeld) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto start = std::chrono::steady_clock::now();
        delete pChild;
        // The lower limit is checked for the frame as well as for the bar, so both deletions have
        // to spend time on the held lock. 90 rather than 100 leaves room for timer rounding.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
        // The holder is let go only after the delete has returned, and joined before the lock and
        // the flags it refers to go out of scope.
        bRelease = true;
        holder.join();
        // The entry stays in the list but holds null, unlike the deletion with a free lock above,
        // where the count falls to 0. Code that walks the children must therefore expect null
        // entries.
        ASSERT_EQ(parent.GetChildCount(), 1u);
        EXPECT_EQ(parent.GetChild(0), nullptr);
    }
}
