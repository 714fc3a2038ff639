#include "common/sprite/mglx_sprite_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_message_test_support.h"
#include "mglx_sprite_test_support.h"

using namespace MirelGL;
using message_test::BoxStyle;
using SSystem::SString;

namespace {

// Records each image paint of the message.
class MessageRecordingPaint : public MGLPaintContext {
public:
    // One recorded paint. The transform is held by value, because the caller's parameter only
    // points to it and may be gone when the test looks.
    struct Call {
        MGLPaintParam param;
        bool bAffine;
        MGLAffine affine;
        MGLSize size;
    };
    std::vector<Call> m_calls;
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pImage, const MGLRect*) override {
        // Without a transform the default one is stored, and bAffine tells the two cases apart.
        Call c{param, param.pAffine != nullptr, param.pAffine ? *param.pAffine : MGLAffine(),
               pImage->GetImageSize()};
        // The copied pointer is cleared so that nobody follows it after the call.
        c.param.pAffine = nullptr;
        m_calls.push_back(c);
        return 0;
    }
};

// A message in the box style with the view action.
void SetUpMessage(MGLSpriteMessage& m, int32_t width, int32_t height, int32_t perChar = 0,
                  int32_t fade = 0) {
    // Styles first, then the clear, so text added afterwards begins under the new settings. With
    // both times left at 0 the whole text is due at once.
    MGLTextStyle style = BoxStyle(width, height);
    m.SetTextStyle(&style);
    MGLSpriteMessage::ViewActionStyle va;
    va.msecPerChar = perChar;
    va.msecFade = fade;
    m.SetViewActionStyle(&va);
    m.ClearMessage();
}

// Counts the fragments whose time has come. A show time equal to the display time counts, so the
// first character, due at 0, is shown before any tick.
uint32_t MessageShownCount(const MGLSpriteMessage& m) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < m.GetFragmentCount(); ++i) {
        n += m.GetFragment(i)->msecShow <= m.GetDisplayTime();
    }
    return n;
}

// The horizontal positions in fragment order, so a whole layout can be compared in one line.
std::vector<int32_t> MessageXs(const MGLSpriteMessage& m) {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < m.GetFragmentCount(); ++i) {
        v.push_back(m.GetFragment(i)->xPos);
    }
    return v;
}

// The companion for lines: two layouts with equal x positions can still break differently.
std::vector<int32_t> MessageYs(const MGLSpriteMessage& m) {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < m.GetFragmentCount(); ++i) {
        v.push_back(m.GetFragment(i)->yPos);
    }
    return v;
}

// Global because an opener is handed nothing but the address and so has no way to reach a test's
// own variable.
std::vector<SString> g_messageOpened;
int RecordMessageOpen(const SString& strHref) {
    g_messageOpened.push_back(strHref);
    return 0;
}

// Replaces the desktop opener for a test.
class MessageOpenerScope {
public:
    // SetLinkOpener returns the opener it replaces, which is kept for the destructor. The list is
    // emptied so that each test counts from zero.
    MessageOpenerScope() : m_pfnOld(MGLSpriteMessage::SetLinkOpener(&RecordMessageOpen)) {
        g_messageOpened.clear();
    }
    // Runs also when a failed assertion leaves the test early, so the recorder does not stay
    // installed for later tests.
    ~MessageOpenerScope() { MGLSpriteMessage::SetLinkOpener(m_pfnOld); }
    // A copy would put the old opener back a second time, at the wrong moment.
    MessageOpenerScope(const MessageOpenerScope&) = delete;
    MessageOpenerScope& operator=(const MessageOpenerScope&) = delete;

private:
    MGLSpriteMessage::LinkOpener m_pfnOld;
};

}  // namespace

TEST(MGLSpriteMessage, NewMessageHasTheDefaults) {
    MGLSpriteMessage m;
    EXPECT_EQ(m.GetFragmentCount(), 0u);
    // 256 is normal speed; the clock test runs 128 as half of it.
    EXPECT_EQ(m.GetSpeed(), 256);
    EXPECT_EQ(m.GetTotalTime(), 0u);
    MGLBoundRect r;
    // With no fragments there is no content rectangle, and the result says so.
    EXPECT_FALSE(m.GetContentBounds(&r));
    const MGLSpriteMessage::MessageStyle& s = m.GetMessageStyle();
    // The index is the link state: 0 at rest, 1 under the mouse, 2 pressed. The colours are opaque
    // blue, red and yellow.
    EXPECT_EQ(s.decoLink[0].rgbaBody, 0xFF0000FFu);
    EXPECT_EQ(s.decoLink[1].rgbaBody, 0xFFFF0000u);
    EXPECT_EQ(s.decoLink[2].rgbaBody, 0xFFFFFF00u);
    EXPECT_EQ(s.decoLink[0].nFlags, 0u);
    EXPECT_EQ(s.viewAction.vZoom.x, 1.0f);
    EXPECT_EQ(m.GetAttachedSkin(), nullptr);
    // Nothing is pending because the display time 0 already equals the total 0.
    EXPECT_FALSE(m.IsMessagePending());
}

TEST(MGLSpriteMessage, ClockShowsCharactersOneByOne) {
    message_test::BoxFontScope font;
    // For four characters the total is 4 * perChar + fade, as in 4 * 10 + 100 = 140. The display
    // time is tick * speed / 256, held to the total: 20 * 128 / 256 = 10. In the last row the
    // total stops at the cap instead of growing fourfold.
    struct Case {
        int32_t perChar, fade, speed;
        int64_t tick;
        uint32_t total, display, shown;
    } cases[] = {
        {10, 0, 256, 15, 40, 15, 2},                // msecShow 0, 10, 20, 30
        {10, 0, 256, 1000, 40, 40, 4},              // never past the total
        {0, 0, 256, 0, 0, 0, 4},                    // everything at once
        {10, 100, 256, 15, 140, 15, 2},             // the fade adds to the total
        {10, 0, 128, 20, 40, 10, 2},                // half speed
        {10, 0, 0x10000, 1, 40, 40, 4},             // everything on the next tick
        {10, 0, 0x20000, 1, 40, 40, 4},             //
        {0x3FFFFFFF, 0, 256, 1, 0x3FFFFFFF, 1, 1},  // times held to the cap
    };
    for (const Case& c : cases) {
        // Puts the row's index into failure messages.
        SCOPED_TRACE(&c - cases);
        MGLSpriteMessage m;
        SetUpMessage(m, 200, 100, c.perChar, c.fade);
        m.SetMessageSpeedRatio(c.speed);
        EXPECT_EQ(m.AddMessageXML(SString(u"AB CD")), 0);
        ASSERT_EQ(m.GetFragmentCount(), 4u);  // the blank makes no fragment
        EXPECT_EQ(m.GetTotalTime(), c.total);
        m.TickFrame(c.tick);
        EXPECT_EQ(m.GetDisplayTime(), c.display);
        EXPECT_EQ(MessageShownCount(m), c.shown);
        // Pending means that the display time is still below the total, so the row with a total of
        // 0 is finished from the start.
        EXPECT_EQ(m.IsMessagePending(), c.display < c.total);
    }
}

TEST(MGLSpriteMessage, FadingCharactersArePaintedThroughTheViewAction) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMessage(m, 200, 100, 0, 100);
    // Starts from the style already set, so the fade of 100 stays and only move and zoom change.
    MGLSpriteMessage::ViewActionStyle va = m.GetMessageStyle().viewAction;
    va.vMove = MGLVector2D{10.0f, 0.0f};
    va.vZoom = MGLVector2D{2.0f, 2.0f};
    m.SetViewActionStyle(&va);
    m.AddMessageXML(SString(u"AB"));
    m.TickFrame(50);
    MessageRecordingPaint paint;
    MGLPaintParam param = {};
    m.DrawSpriteImage(&paint, param, nullptr);
    ASSERT_EQ(paint.m_calls.size(), 2u);
    // e = 50 of f = 100: u = 0.25, scale 1.25, a quarter of the move.
    const MessageRecordingPaint::Call& c = paint.m_calls[1];
    EXPECT_TRUE(c.bAffine);
    // 128 is half of 256, matching the half of the fade still to run. The 0.25 used for zoom and
    // move is that half squared.
    EXPECT_EQ(c.param.nTransparency, 128u);
    EXPECT_EQ(c.param.nFlags, static_cast<uint32_t>(paintDelayable));
    EXPECT_FLOAT_EQ(c.affine.m0, 1.25f);
    EXPECT_FLOAT_EQ(c.affine.m3, 1.25f);
    EXPECT_NEAR(c.affine.m1, 0.0f, 1e-6);
    // centre x = 8 + 4 + 2.5, minus 1.25 * 4
    EXPECT_NEAR(c.affine.m4, 9.5f, 1e-4);
    // There is no vertical move, so the centre stays at 8 and the top lands at 8 - 10 = -2: the
    // glyph grows evenly about its centre.
    EXPECT_NEAR(c.affine.m5, 8.0f - 1.25f * 8.0f, 1e-4);

    // Once the fade is over: placed at the cell, opaque, no affine.
    paint.m_calls.clear();
    // 50 + 100 is held to the total of 100, which is just the end of the fade.
    m.TickFrame(100);
    m.DrawSpriteImage(&paint, param, nullptr);
    ASSERT_EQ(paint.m_calls.size(), 2u);
    EXPECT_FALSE(paint.m_calls[1].bAffine);
    EXPECT_EQ(paint.m_calls[1].param.ptPaint.x, 8);
    EXPECT_EQ(paint.m_calls[1].param.ptPaint.y, 0);
    EXPECT_EQ(paint.m_calls[1].param.nTransparency, 0u);

    // Without a fade a character is never transformed.
    MGLSpriteMessage plain;
    SetUpMessage(plain, 200, 100, 10, 0);
    plain.AddMessageXML(SString(u"AB"));
    // At 10 per character B would not be due yet; the flush brings the clock to the end so that
    // both are painted.
    plain.FlushMessage();
    paint.m_calls.clear();
    plain.DrawSpriteImage(&paint, param, nullptr);
    ASSERT_EQ(paint.m_calls.size(), 2u);
    EXPECT_FALSE(paint.m_calls[0].bAffine);
    EXPECT_FALSE(paint.m_calls[1].bAffine);
}

TEST(MGLSpriteMessage, AppendedTextContinuesAtThePen) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMessage(m, 200, 100, 10, 0);
    EXPECT_EQ(m.AddMessageXML(SString(u"AB")), 0);
    EXPECT_EQ(m.AddMessageXML(SString(u"CD")), 0);
    EXPECT_EQ(MessageXs(m), (std::vector<int32_t>{0, 8, 16, 24}));
    // The time goes on across additions as the pen does: C is due at 20 and D at 30, as if the
    // text had come in one piece.
    EXPECT_EQ(m.GetFragment(3)->msecShow, 30u);
    EXPECT_EQ(m.GetNextMessagePoint().x, 32);
    // Plain text is not parsed.
    EXPECT_EQ(m.AddMessageText(SString(u"<b>")), 0);
    // The four characters so far plus "<", "b" and ">" make seven, so the tag was taken as text.
    EXPECT_EQ(m.GetMessageCharacterCount(), 7u);
    // Every addition is kept in the stored markup.
    EXPECT_EQ(m.GetStoredMarkup().GetChildCount(), 3u);
    // SetText starts again from the style's pen.
    m.SetText(SString(u"Z"));
    EXPECT_EQ(MessageXs(m), (std::vector<int32_t>{0}));
    // SetText drops the earlier markup too, so the three stored additions become one.
    EXPECT_EQ(m.GetStoredMarkup().GetChildCount(), 1u);
}

TEST(MGLSpriteMessage, TextThatDoesNotFitGivesTwoAndLeavesThePenOnTheNextLine) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMessage(m, 41, 32);  // five narrow characters, two lines of 16
    MGLTextStyle style = m.GetMessageStyle().text;
    style.context.pitchLine = 16;
    m.SetTextStyle(&style);
    // Of the fifteen characters ten fit, five to a line. The result 2 reports that the rest was
    // left out.
    EXPECT_EQ(m.AddMessageXML(SString(u"123451234512345")), 2);
    EXPECT_EQ(m.GetFragmentCount(), 10u);
    // The pen waits at the start of the line below the box, whose rows are 0 to 31.
    EXPECT_EQ(m.GetNextMessagePoint().x, 0);
    EXPECT_EQ(m.GetNextMessagePoint().y, 32);
    // What comes next fills that line before the layout stops again.
    EXPECT_EQ(m.AddMessageXML(SString(u"9")), 0);
    EXPECT_EQ(m.GetFragment(10)->yPos, 32);
    // Later nodes of a full box are kept but not laid out.
    m.ClearMessage();
    EXPECT_EQ(m.AddMessageXML(SString(u"123451234512345<br/>6")), 2);
    EXPECT_EQ(m.GetFragmentCount(), 10u);
    // Text, break and text are three nodes. They stay stored although the last was not laid out,
    // which lets a later layout under another style work from the full markup.
    EXPECT_EQ(m.GetStoredMarkup().GetChildCount(), 3u);
}

TEST(MGLSpriteMessage, LinksFollowTheMouseAndOpenOnlyWebAndMailAddresses) {
    message_test::BoxFontScope font;
    MessageOpenerScope opener;
    MGLSpriteMessage m;
    SetUpMessage(m, 200, 100);
    m.AddMessageXML(SString(u"ab<a href=\"https://example.org/x\">1234</a>"));
    // The two letters make one fragment each, while the whole link is a single one.
    ASSERT_EQ(m.GetFragmentCount(), 3u);
    const MGLSpriteMessage::Fragment* f = m.GetFragment(2);
    ASSERT_NE(f->pLink, nullptr);
    ASSERT_EQ(f->pLink->rects.size(), 1u);
    // Two characters of 8 pixels stand before the link, so it starts at 16. Its four take 32
    // pixels, and the inclusive right edge is 47.
    EXPECT_TRUE(sprite_test::SameRect(f->pLink->rects[0], MGLBoundRect{16, 0, 47, 15}));
    // One picture for each link state.
    for (MGLImageObject* p : f->pLink->apImage) {
        EXPECT_NE(p, nullptr);
    }
    EXPECT_TRUE(m.IsHit(20.4, 3));
    // This point is over the letter a. Plain text is not hit, so the mouse passes through the
    // message except on links.
    EXPECT_FALSE(m.IsHit(5, 3));
    EXPECT_FALSE(m.IsHit(60, 3));

    m.OnMouseMove(20, 3, 0);
    EXPECT_EQ(m.GetHoveredLink(), f->pLink);
    EXPECT_EQ(f->pLink->nState, 1);
    // Press and release are handled on the link, and the address is opened on release; the press
    // only changes the state to 2.
    EXPECT_TRUE(m.OnLButtonDown(20, 3, 0));
    EXPECT_EQ(f->pLink->nState, 2);
    EXPECT_TRUE(m.OnLButtonUp(20, 3, 0));
    EXPECT_EQ(f->pLink->nState, 1);
    ASSERT_EQ(g_messageOpened.size(), 1u);
    EXPECT_EQ(g_messageOpened[0], u"https://example.org/x");
    m.OnMouseMove(100, 50, 0);
    EXPECT_EQ(f->pLink->nState, 0);
    EXPECT_EQ(m.GetHoveredLink(), nullptr);
    // Away from links both calls return false, which leaves the click to others.
    EXPECT_FALSE(m.OnLButtonDown(100, 50, 0));
    EXPECT_FALSE(m.OnLButtonUp(100, 50, 0));

    // The game's callback goes first.
    struct Taken {
        int n = 0;
    } taken;
    // Returning true tells the message that the game has dealt with the link, so the opener is not
    // called. The user pointer carries the counter, because a function pointer cannot capture it.
    m.SetLinkCallback(
        [](void* p, MGLSpriteMessage*, const SString& href) {
            ++static_cast<Taken*>(p)->n;
            return href == u"https://example.org/x";
        },
        &taken);
    // The mouse had left the link above, so it has to be moved back before the click.
    m.OnMouseMove(20, 3, 0);
    m.OnLButtonDown(20, 3, 0);
    m.OnLButtonUp(20, 3, 0);
    EXPECT_EQ(taken.n, 1);
    // Still one entry, from the first click.
    EXPECT_EQ(g_messageOpened.size(), 1u);
}

TEST(MGLSpriteMessage, OnlyWebAndMailAddressesAreOpenable) {
    // The scheme is matched without regard to case, something must follow it, and a line break
    // anywhere refuses the address. The refused rows cover other schemes, plain paths, programs
    // and command line options.
    struct Case {
        const char16_t* href;
        bool openable;
    } cases[] = {
        {u"http://example.org/", true},
        {u"HTTPS://example.org/a?b=c", true},
        {u"mailto:someone@example.org", true},
        {u"http://", false},
        {u"", false},
        {u"file:///etc/passwd", false},
        {u"/usr/bin/xterm", false},
        {u"-e sh", false},
        {u"javascript:alert(1)", false},
        {u"calc.exe", false},
        {u"http://example.org/\nsecond", false},
        {u"smb://host/share", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MGLSpriteMessage::IsOpenableHref(SString(c.href)), c.openable)
            << std::string(c.href, c.href + std::char_traits<char16_t>::length(c.href));
    }
    std::u16string longHref = u"http://example.org/";
    // The start is 19 characters long, so the whole is 19 over the limit, although its scheme and
    // form are accepted.
    longHref.append(kMessageMaxHrefLength, u'a');
    EXPECT_FALSE(MGLSpriteMessage::IsOpenableHref(SString(longHref.c_str())));

    message_test::BoxFontScope font;
    MessageOpenerScope opener;
    MGLSpriteMessage m;
    SetUpMessage(m, 200, 100);
    m.AddMessageXML(SString(u"<a href=\"file:///etc/passwd\">12</a>"));
    m.OnMouseMove(3, 3, 0);
    m.OnLButtonDown(3, 3, 0);
    // The click counts as handled although the address is refused: the link takes the mouse but
    // opens nothing.
    EXPECT_TRUE(m.OnLButtonUp(3, 3, 0));
    EXPECT_TRUE(g_messageOpened.empty());
}

TEST(MGLSpriteMessage, LinkOverTwoLinesHasTwoRectangles) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    // Five characters of 8 pixels fit into 41, so the eight of the link break into five and three.
    SetUpMessage(m, 41, 100);
    m.AddMessageXML(SString(u"<a href=\"mailto:a@b\">12345678</a>"));
    ASSERT_EQ(m.GetFragmentCount(), 1u);
    const MGLSpriteMessage::Link* pLink = m.GetFragment(0)->pLink;
    ASSERT_NE(pLink, nullptr);
    ASSERT_EQ(pLink->rects.size(), 2u);
    // (the broken first line is justified: its last glyph moves one on)
    EXPECT_TRUE(sprite_test::SameRect(pLink->rects[0], MGLBoundRect{0, 0, 40, 15}));
    // Three characters are 24 pixels, so the columns are 0 to 23; the second line takes rows 16 to
    // 31.
    EXPECT_TRUE(sprite_test::SameRect(pLink->rects[1], MGLBoundRect{0, 16, 23, 31}));
    EXPECT_TRUE(m.IsHit(2, 20));  // the first glyph of the second line
    // The underline is the row above each rectangle's bottom, in white.
    MGLImageObject* pNormal = pLink->apImage[0];
    ASSERT_NE(pNormal, nullptr);
    const MGLImageBuffer* b = pNormal->GetImageBuffer();
    ASSERT_NE(b, nullptr);
    // The image must reach down to row 30, which is read below.
    EXPECT_GE(b->height, 31);
    const MGLSpriteMessage::Fragment* f = m.GetFragment(0);
    // Rectangles are in message space and pixels in image space, so the fragment's position plus
    // its origin is taken off. Row 30 lies one above the bottom, 31, and column 23 is the last of
    // the second rectangle.
    const int32_t row = 30 - (f->yPos + f->yOrigin);
    const uint8_t* p = b->pImage + row * b->pitchLine + 4 * (23 - (f->xPos + f->xOrigin));
    EXPECT_EQ(p[3], 0xFF);
}

TEST(MGLSpriteMessage, SetTextFontLaysTheMarkupOutAgainAndShowsItAll) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMessage(m, 200, 100, 10, 0);
    m.AddMessageXML(SString(u"AB"));
    m.AddMessageXML(SString(u"<font size=\"+2\">C</font>"));
    EXPECT_TRUE(m.IsMessagePending());
    m.SetTextFont(SString(message_test::kBoxFace), 32);
    EXPECT_EQ(m.GetMessageStyle().text.font.nSize, 32);
    // Doubling the size from 16 to 32 doubles the narrow width from 8 to 16.
    EXPECT_EQ(MessageXs(m), (std::vector<int32_t>{0, 16, 32}));
    // The "+2" is relative and is worked out again from the new base: 32 + 2 = 34, half of which
    // is 17. Reusing the old result of 18 would give 9.
    EXPECT_EQ(m.GetFragment(2)->xAdvance, 17);
    EXPECT_FALSE(m.IsMessagePending());
    EXPECT_EQ(m.GetDisplayTime(), m.GetTotalTime());
    EXPECT_EQ(m.GetStoredMarkup().GetChildCount(), 2u);
    EXPECT_EQ(m.GetFace(), message_test::kBoxFace);
}

TEST(MGLSpriteMessage, SaveAndLoadKeepTheMessage) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMessage(m, 200, 100, 10, 5);
    // Plain text, a link and a font change in one message, so the record holds each of these
    // kinds.
    m.AddMessageXML(SString(u"AB<a href=\"http://x.org/\">12</a><font size=\"+4\">C</font>"));
    m.AddMessageText(SString(u"D&E"));
    // Stops midway, so the stored display time is neither 0 nor the total. The speed is changed
    // after the tick and does not affect it.
    m.TickFrame(25);
    m.SetMessageSpeedRatio(300);
    m.SetPosition(7, 9);
    s_test::MemoryFile file;
    ASSERT_EQ(MGLObject::WriteObject(&m, &file), 0);
    // Writing left the position at the end of the record; reading has to start at the front.
    file.m_nPos = 0;
    MGLObject* pRead = MGLObject::ReadObject(&file);
    // The object comes back through its base class. The cast gives null both for a failed read and
    // for a different class.
    auto* p = dynamic_cast<MGLSpriteMessage*>(pRead);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetFragmentCount(), m.GetFragmentCount());
    EXPECT_EQ(MessageXs(*p), MessageXs(m));
    EXPECT_EQ(MessageYs(*p), MessageYs(m));
    EXPECT_EQ(p->GetTotalTime(), m.GetTotalTime());
    EXPECT_EQ(p->GetTimeCursor(), m.GetTimeCursor());
    EXPECT_EQ(p->GetDisplayTime(), m.GetDisplayTime());
    EXPECT_EQ(p->GetSpeed(), 300);
    EXPECT_EQ(p->GetText(), m.GetText());
    EXPECT_EQ(p->GetFace(), message_test::kBoxFace);
    EXPECT_EQ(p->GetMessageStyle().viewAction.msecFade, 5);
    EXPECT_EQ(p->GetNextMessagePoint().x, m.GetNextMessagePoint().x);
    EXPECT_EQ(p->GetParameter().vDst.x, 7);
    // Fragments 0 and 1 are A and B, so the link is fragment 2.
    ASSERT_NE(p->GetFragment(2)->pLink, nullptr);
    EXPECT_EQ(p->GetFragment(2)->pLink->strHref, u"http://x.org/");
    // The style's binary form is 244 bytes and round-trips.
    uint8_t a[MGLSpriteMessage::MessageStyle::kBinarySize];
    uint8_t b[MGLSpriteMessage::MessageStyle::kBinarySize];
    m.GetMessageStyle().ToBinary(a);
    p->GetMessageStyle().ToBinary(b);
    EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
    delete pRead;

    // Every cut of the record fails cleanly.
    for (size_t n = 0; n < file.m_bytes.size(); n += 7) {
        s_test::MemoryFile cut(
            std::vector<uint8_t>(file.m_bytes.begin(), file.m_bytes.begin() + n));
        delete MGLObject::ReadObject(&cut);
    }
}

TEST(MGLSpriteMessage, DuplicateSharesPixelsAndCopiesEverythingElse) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMessage(m, 200, 100, 10, 0);
    m.AddMessageXML(SString(u"AB<a href=\"http://x.org/\">12</a>"));
    MGLObject* pCopy = m.Duplicate();
    auto* p = dynamic_cast<MGLSpriteMessage*>(pCopy);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MessageXs(*p), MessageXs(m));
    EXPECT_EQ(p->GetText(), m.GetText());
    // The copy has image objects and links of its own, so changing a link's state or deleting the
    // copy leaves the original's alone.
    EXPECT_NE(p->GetFragment(0)->pImage, m.GetFragment(0)->pImage);
    EXPECT_NE(p->GetFragment(2)->pLink, m.GetFragment(2)->pLink);
    EXPECT_EQ(p->GetFace().GetText() == p->GetMessageStyle().text.font.strFace, true);
    // More text continues in the copy at its own pen.
    p->AddMessageXML(SString(u"Z"));
    // A, B, the link and the new Z make four, while the original keeps its three.
    EXPECT_EQ(p->GetFragmentCount(), 4u);
    EXPECT_EQ(m.GetFragmentCount(), 3u);
    delete pCopy;
}

TEST(MGLSpriteMessage, BoundsCoverTheContentAndTheViewAction) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMessage(m, 200, 100);
    MGLBoundRect r;
    ASSERT_TRUE(m.GetBounds(&r));
    // An empty message still reports bounds, as a zero rectangle, whereas its content bounds fail.
    EXPECT_TRUE(sprite_test::SameRect(r, MGLBoundRect{0, 0, 0, 0}));
    m.AddMessageXML(SString(u"AB"));
    MGLBoundRect content;
    ASSERT_TRUE(m.GetContentBounds(&content));
    EXPECT_TRUE(sprite_test::SameRect(content, MGLBoundRect{0, 0, 15, 15}));
    ASSERT_TRUE(m.GetBounds(&r));
    // These bounds reach one pixel further right and down than the inclusive content rectangle.
    EXPECT_TRUE(sprite_test::SameRect(r, MGLBoundRect{0, 0, 16, 16}));
    MGLSpriteMessage::ViewActionStyle va;
    va.vZoom = MGLVector2D{1.5f, 1.5f};  // g = 8
    va.vMove = MGLVector2D{-5.0f, 6.0f};
    m.SetViewActionStyle(&va);
    ASSERT_TRUE(m.GetBounds(&r));
    // The zoom adds 8 on each side of 0 to 16. The move then stretches just the side it points to:
    // left -8 - 5 = -13, bottom 16 + 8 + 6 = 30, with top -8 and right 24 left as they are.
    EXPECT_TRUE(sprite_test::SameRect(r, MGLBoundRect{-13, -8, 24, 30}));
    ASSERT_TRUE(m.GetCircumscribedRect(&r));
    // The circumscribed rectangle keeps to the content and leaves zoom and move out.
    EXPECT_TRUE(sprite_test::SameRect(r, MGLBoundRect{0, 0, 15, 15}));
}

TEST(MGLSpriteMessage, LinkUnderlineGrowsTheImageAndTakesTheLinkColours) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    MGLTextStyle style = BoxStyle(200, 100);
    style.context.pitchLine = 26;  // glyphs sit 8 pixels down in a 26-pixel cell
    m.SetTextStyle(&style);
    m.ClearMessage();
    m.AddMessageXML(SString(u"ab<a href=\"x\">cd</a>"));
    const MGLSpriteMessage::Fragment* f = m.GetFragment(2);
    ASSERT_NE(f->pLink, nullptr);
    ASSERT_EQ(f->pLink->rects.size(), 1u);
    // The cell is 26 high, so its last row is 25, and the link's two characters cover columns 16
    // to 31.
    EXPECT_TRUE(sprite_test::SameRect(f->pLink->rects[0], MGLBoundRect{16, 0, 31, 25}));
    EXPECT_EQ(f->yOrigin, 8);
    // The underline is row 24 of the cell: row 16 of an image grown by one.
    const uint32_t kColours[3] = {0xFF0000FF, 0xFFFF0000, 0xFFFFFF00};
    for (uint32_t iState = 0; iState < 3; ++iState) {
        const MGLImageBuffer* b = f->pLink->apImage[iState]->GetImageBuffer();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->width, 16);
        ASSERT_EQ(b->height, 17);
        for (int32_t x = 0; x < 16; ++x) {
            uint32_t px;
            // Copies the four bytes into an integer, which needs no alignment of the pixel's
            // address.
            std::memcpy(&px, b->pImage + 16 * b->pitchLine + 4 * x, 4);
            EXPECT_EQ(px, kColours[iState]) << iState << " " << x;
        }
    }
}

TEST(MGLSpriteMessage, MarkupAddedOnAnotherThreadWhileTheFrameRuns) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMessage(m, 400, 4000, 1, 5);
    std::atomic<bool> bDone{false};
    // The writer clears after the 20th, 40th and 60th addition. The last clear comes before the
    // flag is set, so the message is empty when the loop below ends.
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i) {
            m.AddMessageXML(SString(u"ab<a href=\"http://x/\">cd</a><phrase>ef</phrase>"));
            if (i % 20 == 19) {
                m.ClearMessage();
            }
        }
        bDone = true;
    });
    MessageRecordingPaint paint;
    MGLPaintParam param = {};
    // Clock, painting and hovering run against the changing fragments and links. Nothing is
    // compared in here; the test is that neither thread crashes or hangs.
    while (!bDone) {
        m.TickFrame(3);
        m.DrawSpriteImage(&paint, param, nullptr);
        m.OnMouseMove(20, 3, 0);
        // Keeps the record from growing with each frame.
        paint.m_calls.clear();
    }
    // Joined before the count, so the writer is certain to have finished.
    writer.join();
    EXPECT_EQ(m.GetFragmentCount(), 0u);
}

TEST(MGLSpriteMessage, AddingTheStoredMarkupToItselfEnds) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    SetUpMessage(m, 200, 100);
    m.AddMessageXML(SString(u"AB"));
    // The source is the very document that each addition extends. The walk must stop at the one
    // child it began with, or it would keep meeting its own copies; one child becomes two and A B
    // is laid out again.
    m.AddMessageDocument(&m.GetStoredMarkup());
    EXPECT_EQ(m.GetStoredMarkup().GetChildCount(), 2u);
    EXPECT_EQ(MessageXs(m), (std::vector<int32_t>{0, 8, 16, 24}));
}

// A text far past the fragment limit with a wide border: every kept glyph
// is decorated as before, but each character's pixels are made once and
// shared, and the layout ends with the line that reaches the limit.
TEST(MGLSpriteMessage, LongDecoratedTextDecoratesEachCharacterOnce) {
    message_test::BoxFontScope font;
    MGLSpriteMessage m;
    // The height is practically endless, so the fragment limit is what ends the layout.
    SetUpMessage(m, 400, 0x7FFFFFFF);
    MGLTextStyle style = m.GetMessageStyle().text;
    style.decoration.nFlags =
        MGLLetteringDecoration::flagBorder | MGLLetteringDecoration::flagShadow;
    style.decoration.widthBorder = 64;
    style.decoration.rgbaBorder = 0xFF102030;
    style.decoration.rgbaShadow = 0x80000000;
    style.decoration.ptShadow = MGLPoint{3, -2};
    m.SetTextStyle(&style);
    std::u16string text;
    for (uint32_t i = 0; text.size() < 200000; ++i) {
        // Every seventh character is a blank. Of the others, multiples of 3 take one of five
        // ideographs and the rest one of eleven letters, so at most 16 different glyphs occur.
        text += i % 7 == 6 ? u' '
                           : static_cast<char16_t>(i % 3 == 0 ? u'\u4e00' + i % 5 : u'a' + i % 11);
    }
    EXPECT_EQ(m.AddMessageText(SString(text.c_str())), 2);
    ASSERT_EQ(m.GetFragmentCount(), kMessageMaxFragments);
    // Pixels are told apart by buffer address: fragments that share a picture add a single entry
    // to the set.
    std::set<const MGLImageBuffer*> buffers;
    for (uint32_t i = 0; i < m.GetFragmentCount(); ++i) {
        buffers.insert(m.GetFragment(i)->pImage->GetImageBuffer());
    }
    EXPECT_LE(buffers.size(), 5u + 11u);
    const MGLSpriteMessage::Fragment* pLast = m.GetFragment(kMessageMaxFragments - 1);
    // The pen is one line of 16 below the last fragment, as after a full line.
    EXPECT_EQ(m.GetNextMessagePoint().y, pLast->yPos + 16);

    // The shared pixels are those of the glyph decorated alone.
    MGLLetterer letterer;
    MGLLetteringContext context;
    context.rectWritable = MGLBoundRect{0, 0, 1000, 1000};
    MGLFont boxFont;
    MGLFontStyle fontStyle = style.font;
    boxFont.SetStyle(&fontStyle);
    // The first two characters are an ideograph and a letter, so the comparison covers both kinds.
    // They match fragments 0 and 1 because no blank comes before them.
    ASSERT_EQ(letterer.Layout(&boxFont, &context, text.substr(0, 2).c_str()), 2u);
    letterer.DecorateRange(&style.decoration, 0, -1);
    for (uint32_t k = 0; k < 2; ++k) {
        const MGLImageBuffer* pAlone = letterer.GetGlyph(k)->pImage;
        const MGLImageBuffer* pShared = m.GetFragment(k)->pImage->GetImageBuffer();
        ASSERT_NE(pAlone, nullptr);
        ASSERT_NE(pShared, nullptr);
        ASSERT_EQ(pShared->width, pAlone->width);
        ASSERT_EQ(pShared->height, pAlone->height);
        for (int32_t y = 0; y < pAlone->height; ++y) {
            // Compared row by row over the visible width, since the two buffers may have different
            // pitches and the bytes past the width do not matter.
            EXPECT_EQ(std::memcmp(pShared->pImage + static_cast<ptrdiff_t>(y) * pShared->pitchLine,
                                  pAlone->pImage + static_cast<ptrdiff_t>(y) * pAlone->pitchLine,
                                  static_cast<size_t>(pAlone->width) * 4),
                      0);
        }
    }
}
