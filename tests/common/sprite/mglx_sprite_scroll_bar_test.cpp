/*
 * Tests a scroll bar sprite, its skin record, and a formed sprite that takes item images from a
 * skin manager. Most bar tests build images of coloured bands, put them in a skin, attach the bar
 * to a parent sprite and send input to that parent. They then check the position, the notification
 * codes and the images chosen. Positions and pixels convert through the track length, the thumb
 * length and the range less the page, so many expected values follow from those numbers. Other
 * tests read pixels back from stretched or painted images, parse skins from XML, and destroy a bar
 * under a lock held elsewhere.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_xml_document.h"
#include "mglx_skin_test_support.h"

using MirelGL::MGLImage;
using MirelGL::MGLScrollBarSkin;
using MirelGL::MGLSprite;
using MirelGL::MGLSpriteScrollBar;
using skin_test::CommandSprite;

namespace {

// An image of bands along x: each band is (width, colour).
std::unique_ptr<MGLImage> BandImage(const std::vector<std::pair<int32_t, uint32_t>>& bands,
                                    int32_t height) {
    // The image is as wide as the sum of its bands, so the row loop below fills each row exactly.
    int32_t width = 0;
    for (const auto& band : bands) {
        width += band.first;
    }
    auto p = std::make_unique<MGLImage>();
    p->CreateImage(width, height, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLImageBufferInfo info;
    auto* pBytes = static_cast<uint8_t*>(p->LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int32_t y = 0; y < height; ++y) {
        // Rows are found through pitchLine rather than the width, since a row in memory may be
        // longer than its pixels or run in another direction.
        auto* row = reinterpret_cast<uint32_t*>(pBytes + y * info.pitchLine);
        int32_t x = 0;
        for (const auto& band : bands) {
            for (int32_t k = 0; k < band.first; ++k) {
                row[x++] = band.second;
            }
        }
    }
    p->UnlockBuffer(MirelGL::lockWrite);
    return p;
}

// Reads one 32-bit pixel, so it only suits images made with 32 bits per pixel. The buffer is
// locked and unlocked on each call, leaving no lock open between checks.
uint32_t PixelAt(MirelGL::MGLImageObject* p, int32_t x, int32_t y) {
    MirelGL::MGLImageBufferInfo info;
    auto* pBytes = static_cast<const uint8_t*>(p->LockBuffer(&info, MirelGL::lockRead, nullptr));
    const uint32_t v = reinterpret_cast<const uint32_t*>(pBytes + y * info.pitchLine)[x];
    p->UnlockBuffer(MirelGL::lockRead);
    return v;
}

class RecordingScrollListener : public MirelGL::MGLSpriteScrollListener {
public:
    std::vector<int32_t> codes;
    // The value OnScroll returns. True means the notification is taken and goes no further; false
    // lets the bar's command reach the parent.
    bool bTake = true;
    bool OnScroll(MGLSpriteScrollBar*, int32_t nCode) override {
        codes.push_back(nCode);
        return bTake;
    }
};

// A vertical bar: a 10 x 200 column (track 200 long), a 10 x 20 thumb.
struct VerticalBar {
    // The skin is given bare pointers to these images. They are declared before the parent, so
    // they are destroyed after it.
    std::unique_ptr<MGLImage> column = BandImage({{10, 0xFF404040}}, 200);
    std::unique_ptr<MGLImage> focusColumn = BandImage({{10, 0xFF606060}}, 200);
    std::unique_ptr<MGLImage> thumb = BandImage({{10, 0xFFE0E0E0}}, 20);
    CommandSprite parent;
    // Passed to the parent by AttachChild in the constructor and not deleted by this structure.
    MGLSpriteScrollBar* pBar = new MGLSpriteScrollBar();
    RecordingScrollListener listener;

    // bStretchable lets the thumb's length follow the page size; otherwise it stays at the 20
    // pixels of its image. bFocusColumn fills the second column slot, which the dragging test uses
    // as a fallback.
    explicit VerticalBar(bool bStretchable = false, bool bFocusColumn = false) {
        MGLScrollBarSkin skin;
        skin.horizontal = 0;
        skin.barStretchable = bStretchable ? 1 : 0;
        // With zero right and bottom values the track reaches the column's last pixel, so its
        // bottom is 199 for a column 200 long.
        skin.trackRight = 0;
        skin.trackBottom = 0;
        skin.imgColumn[0].Set(column.get(), nullptr);
        if (bFocusColumn) {
            skin.imgColumn[1].Set(focusColumn.get(), nullptr);
        }
        skin.imgBar[0].Set(thumb.get(), nullptr);
        pBar->SetSkin(skin);
        pBar->SetScrollRange(100, 0);
        pBar->SetScrollPageSize(10, 0);
        parent.AttachChild(pBar);
    }
};

}  // namespace

TEST(SpriteScrollBar, ThumbSizeAndPosition) {
    VerticalBar v(true);
    MGLSpriteScrollBar* p = v.pBar;
    ASSERT_EQ(p->GetTrackRect().bottom, 199);
    struct Case {
        int32_t page;
        int32_t length;
    };
    // The stretched thumb is track x page / range, so page 50 of 100 on 200 pixels gives 100. Page
    // 150 is held to the track's 200. Page 5 would give 10 and page 0 nothing, but both are held
    // at 20, the length of the thumb image.
    for (const Case& c :
         {Case{10, 20}, Case{50, 100}, Case{100, 200}, Case{150, 200}, Case{0, 20}, Case{5, 20}}) {
        p->SetScrollPageSize(c.page, 0);
        EXPECT_EQ(p->GetThumbSize().height, c.length) << "page " << c.page;
        EXPECT_EQ(p->GetThumbSize().width, 10);
    }
    VerticalBar fixed(false);
    fixed.pBar->SetScrollPageSize(50, 0);
    EXPECT_EQ(fixed.pBar->GetThumbSize().height, 20);
    // 181 x 45 / 90 = 90.
    fixed.pBar->SetScrollPageSize(10, 0);
    // The thumb may start at 181 places, 200 - 20 + 1, and the divisor 90 is the range 100 less
    // the page 10.
    fixed.pBar->SetScrollPos(45, 0);
    EXPECT_EQ(fixed.pBar->GetThumbPosition().y, 90);
    EXPECT_EQ(fixed.pBar->GetThumbPosition().x, 0);
    // Positions past range - page keep the thumb at the end.
    fixed.pBar->SetScrollPos(95, 0);
    EXPECT_EQ(fixed.pBar->GetThumbPosition().y, 181);
    // Large ranges: (181 x 1,500,000,000) needs 64 bits.
    fixed.pBar->SetScrollRange(2000000000, 0);
    // With page 0 the whole range is the divisor: 181 x 1,500,000,000 / 2,000,000,000 = 135.75,
    // rounded down to 135.
    fixed.pBar->SetScrollPageSize(0, 0);
    fixed.pBar->SetScrollPos(1500000000, 0);
    EXPECT_EQ(fixed.pBar->GetThumbPosition().y, 135);
    // The way back divides by 180, the distance from the thumb's first place to its last, so 90 is
    // exactly half the range.
    EXPECT_EQ(fixed.pBar->PositionFromPoint(0, 90), 1000000000);
    fixed.pBar->SetScrollRange(100, 0);
    fixed.pBar->SetScrollPageSize(10, 0);
    // Clamping of SetScrollPos.
    fixed.pBar->SetScrollPos(-5, 0);
    EXPECT_EQ(fixed.pBar->GetScrollPos(0), 0);
    // The upper limit is the range itself, not range less page: 1000 becomes 100 although the
    // thumb already stops moving at 90.
    fixed.pBar->SetScrollPos(1000, 0);
    EXPECT_EQ(fixed.pBar->GetScrollPos(0), 100);
}

TEST(SpriteScrollBar, PressOnTheTrackJumps) {
    VerticalBar v;
    v.pBar->SetScrollListener(&v.listener);
    // The thumb lies at 0..19; a press at 150 centres it there.
    EXPECT_TRUE(v.parent.OnButtonDown(5, 150, 0));
    // Centring puts the thumb's top at 150 - 10 = 140, and 140 x 90 / 180 = 70.
    EXPECT_EQ(v.pBar->GetScrollPos(0), 70);
    // A jump sends code 3 once and starts no drag, so the release afterwards adds nothing to the
    // list.
    EXPECT_EQ(v.listener.codes, std::vector<int32_t>{3});
    EXPECT_FALSE(v.pBar->IsTracking());
    v.parent.OnButtonUp(5, 150, 0);
    EXPECT_EQ(v.listener.codes, std::vector<int32_t>{3});
}

TEST(SpriteScrollBar, DraggingTheThumb) {
    VerticalBar v(false, true);
    v.pBar->SetScrollListener(&v.listener);
    // A move before the press must send no code; the list checked at the end starts with the
    // press.
    v.parent.OnMouseMove(5, 5, 0);
    EXPECT_TRUE(v.parent.OnButtonDown(5, 5, 0));
    EXPECT_TRUE(v.pBar->IsTracking());
    // No tracking image: the focus column shows.
    EXPECT_EQ(v.pBar->GetShownState(), MGLScrollBarSkin::stateTracking);
    // The skin has no column in the tracking slot, so the image falls back to the focus slot,
    // while GetShownState still reports tracking.
    EXPECT_EQ(v.pBar->GetImage(), v.pBar->GetMadeColumn(MGLScrollBarSkin::stateFocus));
    v.parent.OnMouseMove(5, 95, 0);
    // The pointer moved 90 pixels from where it took the thumb: 90 x 90 / 180 = 45.
    EXPECT_EQ(v.pBar->GetScrollPos(0), 45);
    // Captured: a move outside the track still drags.
    v.parent.OnMouseMove(40, 1000, 0);
    EXPECT_EQ(v.pBar->GetScrollPos(0), 100);
    v.parent.OnButtonUp(40, 1000, 0);
    EXPECT_FALSE(v.pBar->IsTracking());
    // Code 4 marks the start of the drag, 0 each of the two moves and 5 the release.
    EXPECT_EQ(v.listener.codes, (std::vector<int32_t>{4, 0, 0, 5}));
    // Without the focus column the normal one shows while dragging.
    VerticalBar plain;
    plain.parent.OnButtonDown(5, 5, 0);
    EXPECT_EQ(plain.pBar->GetImage(), plain.pBar->GetMadeColumn(MGLScrollBarSkin::stateNormal));
    // ResolveState picks the slot whose image is really shown. With both the tracking and the
    // focus slots empty it ends at the normal one.
    EXPECT_EQ(MGLScrollBarSkin::ResolveState(plain.pBar->GetSkin().imgColumn,
                                             MGLScrollBarSkin::stateTracking),
              MGLScrollBarSkin::stateNormal);
}

TEST(SpriteScrollBar, WheelKeysAndNotifications) {
    VerticalBar v;
    // This range and page, with the length of 101 set below, fix the size of one step: a wheel
    // turn of 256 and an arrow key both move the position by 9.
    v.pBar->SetScrollRange(1000, 0);
    v.pBar->SetScrollPageSize(0, 0);
    v.pBar->SetLength(101);
    ASSERT_EQ(v.pBar->GetTrackRect().bottom - v.pBar->GetTrackRect().top + 1, 101);
    v.pBar->SetScrollPos(500, 0);
    // Without a listener and a name nothing is sent.
    EXPECT_TRUE(v.parent.OnMouseWheel(256, 5, 50, 0));
    EXPECT_EQ(v.pBar->GetScrollPos(0), 509);
    EXPECT_TRUE(v.parent.m_commands.empty());
    // With a name the parent hears it; only code 0 may be overwritten.
    v.pBar->SetID(SSystem::SString("sb"));
    v.parent.OnMouseWheel(-256, 5, 50, 0);
    // Turning back by the same amount undoes the step exactly, from 509 to 500.
    EXPECT_EQ(v.pBar->GetScrollPos(0), 500);
    v.pBar->Notify(0);
    // The wheel turn sent the first command and Notify(0) the second. The earlier wheel turn, made
    // before the bar had an ID, left no trace.
    ASSERT_EQ(v.parent.m_commands.size(), 2u);
    EXPECT_EQ(v.parent.m_commands[0].name, "sb");
    EXPECT_EQ(v.parent.m_commands[0].nCode, 1);
    // The parameter is the position after the move, so the notification goes out once the new
    // position is stored.
    EXPECT_EQ(v.parent.m_commands[0].nParam, 500);
    EXPECT_FALSE(v.parent.m_commands[0].bOverwritable);
    EXPECT_TRUE(v.parent.m_commands[1].bOverwritable);
    // A listener that takes the notification keeps the command back; one
    // that does not lets it through.
    v.pBar->SetScrollListener(&v.listener);
    // Keys are sent to the parent, so the bar takes the key focus before it can receive them.
    v.pBar->SetKeyFocus();
    EXPECT_TRUE(v.parent.OnKeyDown(0x28, 0));
    EXPECT_EQ(v.pBar->GetScrollPos(0), 509);
    EXPECT_TRUE(v.parent.OnKeyDown(0x26, 0));
    EXPECT_EQ(v.pBar->GetScrollPos(0), 500);
    // Key 0x28 steps forward with code 2 and key 0x26 steps back with code 1, the same code as the
    // backward wheel turn above.
    EXPECT_EQ(v.listener.codes, (std::vector<int32_t>{2, 1}));
    // The count is unchanged because the listener returned true for both keys.
    EXPECT_EQ(v.parent.m_commands.size(), 2u);
    v.listener.bTake = false;
    v.parent.OnKeyDown(0x28, 0);
    EXPECT_EQ(v.parent.m_commands.size(), 3u);
    // Left and right do nothing on a vertical bar.
    v.parent.OnKeyDown(0x27, 0);
    EXPECT_EQ(v.pBar->GetScrollPos(0), 509);
}

// A bar destroyed while another thread holds its lock tries the lock for
// 100 ms to leave its parent, then lets its images go without the lock: it
// never waits for ever.
TEST(SpriteScrollBar, DestroyedWhileTheLockIsHeldElsewhere) {
    auto column = BandImage({{10, 0xFF0000FF}, {10, 0xFF00FF00}, {10, 0xFFFF0000}}, 4);
    MGLScrollBarSkin skin;
    skin.horizontal = 1;
    skin.rectStretch = MirelGL::MGLRect{10, 0, 10, 4};
    skin.imgColumn[0].Set(column.get(), nullptr);
    CommandSprite parent;
    auto* pBar = new MGLSpriteScrollBar();
    pBar->SetSkin(skin);
    pBar->SetLength(100);
    // The bar must own a stretched column at this point, or its destructor would have no image to
    // let go while the lock is out of reach.
    ASSERT_NE(pBar->GetMadeColumn(0), nullptr);
    parent.AttachChild(pBar);
    SSystem::SMutex lock;
    ASSERT_EQ(lock.Create(), 0);
    pBar->SetLockObject(&lock);
    // Shared by three threads, hence atomic. bHeld orders the start, bRelease ends the holder, and
    // bDeleted reports that the destructor returned.
    std::atomic<bool> bHeld{false}, bRelease{false}, bDeleted{false};
    std::thread holder([&] {
        lock.Wait(-1);
        bHeld = true;
        // A time limit of its own keeps the holder from running on if the release signal never
        // comes.
        const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!bRelease && std::chrono::steady_clock::now() < give) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A mutex is released by the thread that acquired it, so the release is done here and not
        // in the main thread.
        lock.Release();
    });
    // The bar may only be deleted once the lock is surely taken; otherwise the destructor could
    // get it at once and the test would prove nothing.
    while (!bHeld) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Deletion runs in a thread of its own so that the main thread can notice a destructor that
    // does not return.
    std::thread deleter([&] {
        delete pBar;
        bDeleted = true;
    });
    // Five seconds is far above the 100 ms the destructor spends on the lock, which leaves room
    // for a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bDeleted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(bDeleted.load()) << "the destructor waited for the lock";
    // Set even after a failure, since a deleter stuck on the lock could not be joined until the
    // holder lets go.
    bRelease = true;
    holder.join();
    deleter.join();
}

TEST(SpriteScrollBar, ColumnIsStretchedInThreeSlices) {
    auto column = BandImage({{10, 0xFF0000FF}, {10, 0xFF00FF00}, {10, 0xFFFF0000}}, 4);
    MGLScrollBarSkin skin;
    skin.horizontal = 1;
    // The stretch rectangle covers pixels 10 to 19 of a 30-pixel column. The 10 pixels on each
    // side keep their size, so at length 100 the middle grows from 10 to 80 and covers 10 to 89.
    skin.rectStretch = MirelGL::MGLRect{10, 0, 10, 4};
    skin.imgColumn[0].Set(column.get(), nullptr);
    MGLSpriteScrollBar bar;
    bar.SetSkin(skin);
    bar.SetLength(100);
    MirelGL::MGLImageObject* pMade = bar.GetMadeColumn(0);
    ASSERT_NE(pMade, nullptr);
    ASSERT_EQ(pMade->GetImageSize().width, 100);
    ASSERT_EQ(pMade->GetImageSize().height, 4);
    // The samples in these three loops sit on both edges of each slice, where an error of one
    // pixel would show.
    for (int32_t x : {0, 9}) {
        EXPECT_EQ(PixelAt(pMade, x, 2), 0xFF0000FFu) << x;
    }
    for (int32_t x : {10, 50, 89}) {
        EXPECT_EQ(PixelAt(pMade, x, 2), 0xFF00FF00u) << x;
    }
    for (int32_t x : {90, 99}) {
        EXPECT_EQ(PixelAt(pMade, x, 2), 0xFFFF0000u) << x;
    }
    EXPECT_EQ(bar.GetImage(), pMade);
    // Lengths from outside are held, and a stretched column larger than
    // the cap is not made (the part shows as it is).
    bar.SetLength(1 << 30);
    // The request of 1 << 30 is cut down to the coordinate limit instead of being refused.
    EXPECT_EQ(bar.GetLength(), MirelGL::kScrollBarMaxCoordinate);
    // A made column of 32768 x 4 pixels is still under the cap, while the same length with the 200
    // rows of the next image is over it.
    EXPECT_EQ(bar.GetMadeColumn(0)->GetImageSize().width, 32768);
    auto tall = BandImage({{30, 0xFF808080}}, 200);
    skin.imgColumn[0].Set(tall.get(), nullptr);
    bar.SetSkin(skin);
    ASSERT_NE(bar.GetMadeColumn(0), nullptr);
    EXPECT_EQ(bar.GetMadeColumn(0)->GetImageSize().width, 30);
    // A negative length is held at 0.
    bar.SetLength(-4);
    EXPECT_EQ(bar.GetLength(), 0);
}

TEST(SpriteScrollBar, ProgressInThreeSlices) {
    // A 100-pixel track; the progress image: 2 red, 6 green (stretched), 2
    // blue.
    auto column = BandImage({{100, 0xFF000000}}, 4);
    auto progress = BandImage({{2, 0xFFFF0000}, {6, 0xFF00FF00}, {2, 0xFF0000FF}}, 4);
    MGLScrollBarSkin skin;
    skin.horizontal = 1;
    skin.trackRight = 0;
    skin.trackBottom = 0;
    skin.progressStretchable = 1;
    skin.rectProgressStretch = MirelGL::MGLRect{2, 0, 6, 4};
    skin.imgColumn[0].Set(column.get(), nullptr);
    skin.imgProgress[0].Set(progress.get(), nullptr);
    MGLSprite root;
    auto* pBar = new MGLSpriteScrollBar();
    pBar->SetSkin(skin);
    pBar->SetScrollRange(100, 0);
    pBar->SetScrollPos(50, 0);
    root.AttachChild(pBar);
    MGLImage target;
    // The target is wider than the column, and it is cleared to grey below, a colour that appears
    // in none of the expected pixels.
    ASSERT_EQ(target.CreateImage(110, 4, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    MirelGL::MGLPaintContext context;
    // The sprite tree is prepared before it is painted.
    root.PreparePaint(0);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.FillClearTarget(0xFF808080, 0);
    root.Paint(&context, nullptr, 0);
    // The context is finished and detached before the target is locked for reading pixels.
    context.Finish();
    context.DetachTargetImage();
    // The middle: (6 + 100 - 10) x 50 / 100 = 48 pixels.
    const std::pair<int32_t, uint32_t> expected[] = {
        {0, 0xFFFF0000},  {1, 0xFFFF0000},  {2, 0xFF00FF00},  {49, 0xFF00FF00},
        {50, 0xFF0000FF}, {51, 0xFF0000FF}, {52, 0xFF000000}, {99, 0xFF000000}};
    // The left cap fills 0 and 1, the 48 middle pixels 2 to 49 and the right cap 50 and 51. From
    // 52 on the black column shows.
    for (const auto& [x, argb] : expected) {
        EXPECT_EQ(PixelAt(&target, x, 1), argb) << x;
    }
}

TEST(SpriteScrollBar, SkinElementsThroughTheManager) {
    MirelGL::MGLSkinManager manager;
    const std::string index =
        "<skin><resource><image id=\"parts\" src=\"parts.png\"/></resource>"
        "<declare_style><style id=\"sb\"><arrange type=\"horz\"/>"
        "<track left=\"2\" top=\"1\" right=\"3\" bottom=\"99999\"/>"
        "<stretchable x=\"4\" width=\"8\"/><bar_stretchable/>"
        "<progress_stretchable y=\"-70000\"/>"
        "<normal bar=\"parts:RECT(0,0,8,8)\" column=\"parts:RECT(0,8,32,8)\"/>"
        "<tracking bar=\"parts:RECT(8,0,8,8)\" progress=\"nothing\"/>"
        "</style></declare_style></skin>";
    ASSERT_EQ(skin_test::ReadSkin(manager,
                                  {{"system.inf", skin_test::TextBytes(index)},
                                   {"parts.png", skin_test::SolidPng(32, 16, 0xFF808080)}},
                                  false),
              0);
    MGLScrollBarSkin skin;
    MGLScrollBarSkin::ReadXML(&manager, &skin, manager.FindStyle(u"sb"));
    EXPECT_EQ(skin.horizontal, 1);
    EXPECT_EQ(skin.trackLeft, 2);
    EXPECT_EQ(skin.trackRight, 3);
    // The 99999 in the XML is above the coordinate limit and is held to it; the -70000 further
    // down is held to the negative limit in the same way.
    EXPECT_EQ(skin.trackBottom, MirelGL::kScrollBarMaxCoordinate);
    EXPECT_EQ(skin.rectStretch.x, 4);
    EXPECT_EQ(skin.rectStretch.width, 8);
    EXPECT_EQ(skin.barStretchable, 1);
    EXPECT_EQ(skin.progressStretchable, 1);
    // The progress element gives only y, so its x of 4 is taken from the "stretchable" element.
    EXPECT_EQ(skin.rectProgressStretch.x, 4);
    EXPECT_EQ(skin.rectProgressStretch.y, -MirelGL::kScrollBarMaxCoordinate);
    // A part written with RECT gets a rectangle, and pRect points at it within the record.
    ASSERT_NE(skin.imgColumn[0].pRect, nullptr);
    EXPECT_EQ(skin.imgColumn[0].rect.y, 8);
    // Slot 2 belongs to the "tracking" element.
    EXPECT_NE(skin.imgBar[2].pImage, nullptr);
    // The name "nothing" matches no image resource, so the slot stays empty and reading goes on.
    EXPECT_EQ(skin.imgProgress[2].pImage, nullptr);
    // A copied record refers to its own rectangles.
    MGLScrollBarSkin copy = skin;
    // pRect points into its own record. A plain member-wise copy would leave it pointing into the
    // source, and dangling once the source is gone.
    EXPECT_EQ(copy.imgColumn[0].pRect, &copy.imgColumn[0].rect);
    // The "bar" element sets position and range unclamped.
    MGLSpriteScrollBar bar;
    bar.SetSkin(skin);
    EXPECT_EQ(bar.InvokeCommands(SSystem::SString("<bar pos=\"150\" range=\"100\"/>")), 0);
    // SetScrollPos would have held this to 100, so the element must store the value by another
    // route.
    EXPECT_EQ(bar.GetScrollPos(0), 150);
    EXPECT_EQ(bar.GetScrollRange(0), 100);
    std::unique_ptr<MGLSpriteScrollBar> pCopy(static_cast<MGLSpriteScrollBar*>(bar.Duplicate()));
    EXPECT_EQ(pCopy->GetScrollPos(0), 150);
    // The minimum comes from the 8 x 8 thumb part, so the duplicate has taken over the skin too.
    EXPECT_EQ(pCopy->GetThumbMinimum().width, 8);
    EXPECT_EQ(pCopy->GetScrollListener(), nullptr);
}

namespace {

// Stands in for a live object while saving and loading: the object is written as the name "skin",
// and reading that name gives back the same pointer.
class NameMapper : public MirelGL::MGLObjectSavingMapper {
public:
    MirelGL::MGLObject* pObject = nullptr;
    SSystem::SString GetObjectName(SSystem::SObject* p) override {
        // The null check matters while pObject is still null, when a null argument would otherwise
        // match it and be given a name.
        return p == pObject && p != nullptr ? SSystem::SString("skin") : SSystem::SString();
    }
    VSLObject* GetObjectByName(const SSystem::SString& s) override {
        return s.CompareText(u"skin") == 0 ? pObject : nullptr;
    }
};

}  // namespace

TEST(SpriteFormed, ItemImagesAndSavedManager) {
    MirelGL::MGLSkinManager manager;
    const std::string index =
        "<skin><resource><image id=\"pic\" src=\"pic.png\"/></resource></skin>";
    ASSERT_EQ(skin_test::ReadSkin(manager,
                                  {{"system.inf", skin_test::TextBytes(index)},
                                   {"pic.png", skin_test::SolidPng(12, 8, 0xFF00FFFF)}},
                                  true),
              0);
    MirelGL::MGLSpriteFormed formed;
    auto* pBox = new MGLSprite();
    pBox->SetID(SSystem::SString("box"));
    auto* pItem = new MGLSprite();
    pItem->SetID(SSystem::SString("item"));
    pBox->AttachChild(pItem);
    formed.AttachChild(pBox);
    // Without a manager nothing changes.
    EXPECT_EQ(formed.SetItemImage(u"box\\item", SSystem::SString("pic")), 0);
    EXPECT_EQ(pItem->GetImage(), nullptr);
    formed.SetSkinManager(&manager);
    // The path goes from the box to the item by ID, separated by a backslash. The RECT part
    // selects 4 x 4 pixels, so the item's image is 4 wide and not 12.
    formed.SetItemImage(u"box\\item", SSystem::SString("pic:RECT(2,2,4,4)"));
    ASSERT_NE(pItem->GetImage(), nullptr);
    EXPECT_EQ(pItem->GetImage()->GetImageSize().width, 4);
    // A path that leads to no item is passed over.
    formed.SetItemImage(u"box\\nothing", SSystem::SString("pic"));
    // Saved with a mapper, the manager comes back by name.
    NameMapper mapper;
    mapper.pObject = &manager;
    // The mapper is a shared current setting and this one is a local variable, so the previous one
    // is kept and put back after loading.
    MirelGL::MGLObjectSavingMapper* pOld = MirelGL::MGLObjectSavingMapper::SetCurrent(&mapper);
    SSystem::SSmartBuffer stream;
    ASSERT_EQ(MirelGL::MGLObject::WriteObject(&formed, &stream), 0);
    stream.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    std::unique_ptr<MirelGL::MGLObject> pRead(MirelGL::MGLObject::ReadObject(&stream));
    auto* pFormed = vslDynamicCast<MirelGL::MGLSpriteFormed>(pRead.get());
    ASSERT_NE(pFormed, nullptr);
    // The very same manager, found by name, and not a copy read from the stream.
    EXPECT_EQ(pFormed->GetSkinManager(), &manager);
    MirelGL::MGLObjectSavingMapper::SetCurrent(pOld);
    // Without a mapper the name is empty and the copy has none.
    SSystem::SSmartBuffer plain;
    ASSERT_EQ(MirelGL::MGLObject::WriteObject(&formed, &plain), 0);
    plain.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    std::unique_ptr<MirelGL::MGLObject> pPlain(MirelGL::MGLObject::ReadObject(&plain));
    auto* pNone = vslDynamicCast<MirelGL::MGLSpriteFormed>(pPlain.get());
    ASSERT_NE(pNone, nullptr);
    EXPECT_EQ(pNone->GetSkinManager(), nullptr);
    std::unique_ptr<MirelGL::MGLObject> pDup(formed.Duplicate());
    // Duplicating copies the manager's pointer directly and needs no mapper.
    EXPECT_EQ(static_cast<MirelGL::MGLSpriteFormed*>(pDup.get())->GetSkinManager(), &manager);
    // The item keeps its pixels when the skin's resources go.
    manager.CleanupResource();
    manager.RemoveSkinResource();
    MGLImage target;
    ASSERT_EQ(target.CreateImage(16, 16, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    MirelGL::MGLPaintContext context;
    formed.PreparePaint(0);
    ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    context.FillClearTarget(0, 0);
    formed.Paint(&context, nullptr, 0);
    context.Finish();
    context.DetachTargetImage();
    // The target was cleared to 0, so this colour can only come from the item's image, painted
    // after the manager gave up its resources.
    EXPECT_EQ(PixelAt(&target, 1, 1), 0xFF00FFFFu);
}
