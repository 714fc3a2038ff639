/*
 * Checks the drawer that decides whether a point hits an image, and the timer and listener hooks
 * attached to sprites. Small subclasses count or log their calls, so a test sees both which
 * handler ran and what its return value caused. The stateful mouse listener is fed events by hand
 * and its state list is read back after each stage. The last test runs a whole frame, from tick to
 * painted pixels, and judges the result by counting colours.
 */
#include "common/sprite/mglx_sprite_drawer.h"

#include <gtest/gtest.h>

#include "common/image/mgl_multi_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/sprite/mglx_sprite.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_sprite_test_support.h"

using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLRect;
using MirelGL::MGLSprite;
using MirelGL::MGLSpriteDrawer;
using MirelGL::MGLSpriteMouseListener;
using MirelGL::MGLSpriteMouseStateListener;
using MirelGL::MGLSpriteTimer;
using sprite_test::TestImage;

namespace {

// Writes one byte of the pixel (x, y).
void PokeByte(MirelGL::MGLImageObject& image, int32_t x, int32_t y, int iByte, uint8_t value) {
    // The lock covers a 1 by 1 rectangle, so the returned pointer is the pixel itself and iByte
    // counts from there: 3 is the alpha byte of a 32-bit pixel, 0 the index of an 8-bit one. A
    // failed ASSERT here leaves only this helper, and the calling test goes on.
    MGLImageBufferInfo info;
    const MGLRect rect = {x, y, 1, 1};
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, &rect));
    ASSERT_NE(p, nullptr);
    p[iByte] = value;
    image.UnlockBuffer(MirelGL::lockWrite);
}

// Packs the button number above bit 15 and the pointer number below it: button 1 with pointer 7
// gives 0x10007. A pointer number of 65536 or more would run into the button.
uint64_t ButtonFlags(uint32_t nButton, uint32_t nPointer) {
    return static_cast<uint64_t>(nButton) << 16 | nPointer;
}

}  // namespace

TEST(SpriteDrawer, HitTestReadsAlphaAndColourKeys) {
    TestImage alpha(8, 8, MirelGL::formatARGB, 32);
    // 127 and 128 lie on either side of the alpha limit, so a shift by one in either direction
    // fails a case below.
    PokeByte(alpha, 2, 3, 3, 127);
    PokeByte(alpha, 4, 3, 3, 128);
    TestImage opaque(8, 8, MirelGL::formatRGB, 24);
    MirelGL::MGLImage keyed;
    MGLImageBufferInfo info = {};
    info.format = MirelGL::formatRGB | MirelGL::formatFlagPalette | MirelGL::formatFlagClipping;
    info.depth = 8;
    info.width = 8;
    info.height = 8;
    info.colorClip = 5;
    ASSERT_EQ(keyed.CreateBuffer(&info, 0, 1, 0), 0);
    // Reads the format back first: if creation dropped the clipping flag or the key, the palette
    // cases below would no longer test a colour key.
    MGLImageBufferInfo made;
    ASSERT_EQ(keyed.GetImageInfo(&made), 0);
    EXPECT_EQ(made.format, info.format);
    EXPECT_EQ(made.colorClip, 5u);
    EXPECT_EQ(made.depth, 8u);
    PokeByte(keyed, 1, 1, 0, 5);
    PokeByte(keyed, 2, 1, 0, 6);

    MGLSpriteDrawer drawer;
    struct Case {
        const char* name;
        MirelGL::MGLImageObject* pImage;
        double x, y;
        bool bHit;
    };
    // Coordinates are cut towards zero: (2.5, 3.9) tests pixel (2, 3), and -0.5 still falls on
    // column 0 while -1.0 is outside. NaN and 1e300 have no int32_t value, and converting them is
    // undefined in C++, so they must be turned down before any cast.
    const Case cases[] = {
        {"alpha 127", &alpha, 2.5, 3.9, false},
        {"alpha 128", &alpha, 4.0, 3.0, true},
        {"24-bit inside", &opaque, 7.9, 7.9, true},
        {"24-bit right of it", &opaque, 8.0, 0, false},
        {"left of it", &opaque, -1.0, 0, false},
        {"just left of 0 truncates to 0", &opaque, -0.5, 0, true},
        {"not a number", &opaque, std::nan(""), 0, false},
        {"far out", &opaque, 1e300, 0, false},
        {"colour key", &keyed, 1, 1, false},
        {"other index", &keyed, 2, 1, true},
        {"no image", nullptr, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drawer.HitTest(c.pImage, c.x, c.y), c.bHit);
    }
}

TEST(SpriteDrawer, BoundsDrawAndCopy) {
    MGLSpriteDrawer drawer;
    TestImage image(30, 20);
    // Filled with nines so that the zero expected in x proves that the call wrote the rectangle.
    MGLRect r = {9, 9, 9, 9};
    EXPECT_FALSE(drawer.GetBounds(&r, nullptr));
    ASSERT_TRUE(drawer.GetBounds(&r, &image));
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.width, 30);
    EXPECT_EQ(r.height, 20);
    EXPECT_EQ(drawer.Draw(nullptr, MirelGL::MGLPaintParam{}, nullptr), 0);
    // The copy belongs to the caller. The timer and the listeners checked below give nullptr
    // instead, so code that duplicates hooks must expect that.
    MirelGL::MGLObject* pCopy = drawer.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetRuntimeClass(), &MGLSpriteDrawer::m_RuntimeClass);
    delete pCopy;
    EXPECT_EQ(MGLSpriteTimer().Duplicate(), nullptr);
    EXPECT_EQ(MGLSpriteMouseListener().Duplicate(), nullptr);
    EXPECT_EQ(MirelGL::MGLSpriteKeyListener().Duplicate(), nullptr);
}

TEST(SpriteTimer, PlainTimerRunsOnceAndKeptTimersStay) {
    // The base result is dropped on purpose: m_bDone alone decides, where true takes the timer off
    // the sprite after the call and false keeps it.
    struct Counting : MGLSpriteTimer {
        int m_nCalls = 0;
        bool m_bDone = true;
        bool OnTimer(MGLSprite* p, int64_t n) override {
            ++m_nCalls;
            MGLSpriteTimer::OnTimer(p, n);
            return m_bDone;
        }
    };
    MGLSprite sprite;
    Counting once, kept;
    kept.m_bDone = false;
    sprite.AddTimer(&once);
    sprite.AddTimer(&kept);
    sprite.AddTimer(&once);  // already there
    EXPECT_EQ(sprite.GetTimerCount(), 2u);
    // The first tick calls both timers and removes the finished one; the second reaches only the
    // kept one, hence 1 and 2 calls.
    sprite.TickFrame(16);
    sprite.TickFrame(16);
    EXPECT_EQ(once.m_nCalls, 1);
    EXPECT_EQ(kept.m_nCalls, 2);
    EXPECT_EQ(sprite.GetTimerCount(), 1u);
    sprite.RemoveTimer(&kept);
    EXPECT_EQ(sprite.GetTimerCount(), 0u);
    // A timer that is gone is dropped at the next tick; children tick too.
    MGLSprite child;
    sprite.AddChild(&child);
    // Deleted while still in the child's list. The tick goes to the parent, so it must both reach
    // the child and get past the dead entry.
    auto* pGone = new Counting();
    child.AddTimer(pGone);
    delete pGone;
    sprite.TickFrame(16);
    EXPECT_EQ(child.GetTimerCount(), 0u);
    sprite.RemoveChild(&child);
}

TEST(SpriteMouseListener, ButtonsDispatchByNumber) {
    // Overrides one handler for each of three buttons and leaves the others to the base class,
    // whose answer is false.
    struct Counting : MGLSpriteMouseListener {
        std::string m_log;
        bool OnLButtonDown(MGLSprite*, double, double, uint64_t) override {
            m_log += "L";
            return true;
        }
        bool OnRButtonUp(MGLSprite*, double, double, uint64_t) override {
            m_log += "r";
            return true;
        }
        bool AfterMButtonDblClk(MGLSprite*, double, double, uint64_t) override {
            m_log += "m";
            return true;
        }
    };
    Counting listener;
    EXPECT_TRUE(listener.OnButtonDown(nullptr, 0, 0, ButtonFlags(0, 7)));
    EXPECT_TRUE(listener.OnButtonUp(nullptr, 0, 0, ButtonFlags(1, 7)));
    EXPECT_TRUE(listener.AfterButtonDblClk(nullptr, 0, 0, ButtonFlags(2, 7)));
    EXPECT_FALSE(listener.OnButtonDown(nullptr, 0, 0, ButtonFlags(1, 7)));
    // Numbers above 2 have no handler: the event is reported as not handled, and the log checked
    // at the end shows that no other button's handler ran in its place.
    for (uint32_t nButton : {3u, 0xFFu}) {
        EXPECT_FALSE(listener.OnButtonDown(nullptr, 0, 0, ButtonFlags(nButton, 7)));
        EXPECT_FALSE(listener.OnButtonUp(nullptr, 0, 0, ButtonFlags(nButton, 7)));
        EXPECT_FALSE(listener.AfterButtonDblClk(nullptr, 0, 0, ButtonFlags(nButton, 7)));
    }
    EXPECT_EQ(listener.m_log, "Lrm");
}

TEST(SpriteMouseStateListener, OneStatePerPointer) {
    MGLSpriteMouseStateListener listener;
    // Moves carry the bare pointer number. The third one updates pointer 1 in place, so the list
    // keeps two entries in order of first appearance.
    listener.OnMouseMove(nullptr, 1, 2, 1);
    listener.OnMouseMove(nullptr, 3, 4, 2);
    listener.OnMouseMove(nullptr, 5, 6, 1);
    ASSERT_EQ(listener.GetStates().GetLength(), 2u);
    EXPECT_EQ(listener.GetStates()[0].x, 5);

    listener.OnButtonDown(nullptr, 7, 8, ButtonFlags(1, 2));  // right
    EXPECT_EQ(listener.GetStates()[1].right, 1);
    EXPECT_EQ(listener.GetStates()[1].left, 0);
    listener.OnButtonDown(nullptr, 9, 9, ButtonFlags(0, 3));  // a new pointer, left
    listener.OnButtonDown(nullptr, 5, 5, ButtonFlags(0, 1));
    SSystem::SArray<MirelGL::MGLRealPoint> points;
    // An element already in the array shows that points are appended and that the result is the
    // array's full length: 1 there before plus 2 pressed pointers gives 3.
    points.AddElement(MirelGL::MGLRealPoint{-1, -1});
    EXPECT_EQ(listener.EnumerateLButtonDownPoints(points), 3u);
    EXPECT_EQ(points[1].x, 5);  // list order: pointer 1 first
    EXPECT_EQ(points[2].x, 9);

    // Releasing a button keeps the pointer's entry, but leaving removes it even with the button
    // still down. Pointers 1 and 2 remain, neither with the left button pressed.
    listener.OnButtonUp(nullptr, 5, 5, ButtonFlags(0, 1));
    listener.OnMouseLeave(nullptr, 3);
    ASSERT_EQ(listener.GetStates().GetLength(), 2u);
    // Emptied first because the returned count includes what the array already holds.
    points.SetCount(0);
    EXPECT_EQ(listener.EnumerateLButtonDownPoints(points), 0u);
}

TEST(SpriteHooks, RegisteredAndStoredAsEmptyBodies) {
    const char16_t* names[] = {
        u"MirelGL::MGLSpriteDrawer",        u"MirelGL::MGLSpriteTimer",
        u"MirelGL::MGLSpriteMouseListener", u"MirelGL::MGLSpriteMouseStateListener",
        u"MirelGL::MGLSpriteKeyListener",
    };
    for (const char16_t* name : names) {
        VSLObject* p = MirelGL::MGLObject::CreateObject(name);
        ASSERT_NE(p, nullptr);
        auto* pObject = vslDynamicCast<MirelGL::MGLObject>(p);
        ASSERT_NE(pObject, nullptr);
        s_test::MemoryFile file;
        ASSERT_EQ(MirelGL::MGLObject::WriteObject(pObject, &file), 0);
        const std::vector<uint8_t> first = file.m_bytes;
        // The name is stored as 16-bit units without a terminator, plus eight more bytes: the 24
        // characters of the drawer's name give 4 + 48 + 4 = 56.
        EXPECT_EQ(first.size(), 4 + 2 * std::char_traits<char16_t>::length(name) + 4);
        // Writing left the position at the end, so reading has to start over from 0.
        file.m_nPos = 0;
        MirelGL::MGLObject* pRead = MirelGL::MGLObject::ReadObject(&file);
        ASSERT_NE(pRead, nullptr);
        EXPECT_EQ(pRead->GetRuntimeClass(), pObject->GetRuntimeClass());
        s_test::MemoryFile again;
        MirelGL::MGLObject::WriteObject(pRead, &again);
        EXPECT_EQ(again.m_bytes, first);
        delete pRead;
        delete p;
    }
}

// A picture with straight alpha (as a PNG with alpha loads) shows through
// its transparent pixels, through the image a loaded sprite keeps (its
// second reference) and when the sprite is turned.
TEST(SpriteDrawer, StraightAlphaPictureShowsTheGroundThroughItsTransparentPixels) {
    MirelGL::MGLImage picture;
    picture.SetImageObject(new MirelGL::MGLMultiImage(), true);
    ASSERT_EQ(picture.CreateImage(8, 8, MirelGL::formatARGB | MirelGL::formatFlagNoProductOfAlpha,
                                  32, 0, 1, 0),
              0);
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(picture.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 8; ++x) {
            // transparent with a light colour, an opaque red middle
            const uint32_t v = x >= 3 && x <= 4 && y >= 3 && y <= 4 ? 0xFFFF0000u : 0x00FFE080u;
            std::memcpy(p + y * info.pitchLine + x * 4, &v, 4);
        }
    }
    picture.UnlockBuffer(MirelGL::lockWrite);
    for (const double angle : {0.0, 90.0}) {
        SCOPED_TRACE(angle);
        MGLSprite sprite;
        sprite.AttachAnimation(&picture, nullptr);
        MGLSprite::Parameter param = sprite.GetParameter();
        // The middle of the picture goes to the middle of the 16 by 16 target, so a quarter turn
        // leaves the square red patch where it was and the same limits serve both angles.
        param.vDst = {8.0, 8.0, 0.0};
        param.vCenter = {4.0, 4.0};
        param.zAngle = angle;
        sprite.SetParameter(param);
        MirelGL::MGLImage target;
        ASSERT_EQ(target.CreateImage(16, 16, MirelGL::formatARGB, 32, 0, 1, 0), 0);
        MirelGL::MGLPaintContext context;
        // The sprite is ticked and prepared before painting, and the context is finished and
        // detached before the target's pixels are read.
        sprite.TickFrame(0);
        sprite.PrepareFrame();
        sprite.PreparePaint(0);
        context.AttachTargetImage(&target, nullptr, nullptr);
        context.FillClearTarget(0xFF102030, 0);
        sprite.Paint(&context, nullptr, 0);
        sprite.EndPaint(0);
        context.Finish();
        context.DetachTargetImage();
        int nGround = 0, nRed = 0, nOther = 0;
        auto* q = static_cast<uint8_t*>(target.LockBuffer(&info, MirelGL::lockRead, nullptr));
        ASSERT_NE(q, nullptr);
        for (int32_t y = 0; y < 16; ++y) {
            for (int32_t x = 0; x < 16; ++x) {
                uint32_t v;
                std::memcpy(&v, q + y * info.pitchLine + x * 4, 4);
                // Alpha is masked off, so only the colour sorts a pixel into one of the three
                // counts.
                v &= 0xFFFFFF;
                (v == 0x102030 ? nGround : v == 0xFF0000 ? nRed : nOther) += 1;
            }
        }
        target.UnlockBuffer(MirelGL::lockRead);
        EXPECT_GE(nRed, 1);
        // The picture covers 64 of the 256 pixels and only 4 of them are red. Were its transparent
        // part visible, the ground would drop to about 192, well below the 240 asked for; the 16
        // spare pixels leave room for the patch and blended edges.
        EXPECT_GE(nGround, 16 * 16 - 16);
        EXPECT_EQ(nOther + nRed + nGround, 256);
        EXPECT_LE(nOther, 16) << "pixels neither ground nor red";
    }
}
