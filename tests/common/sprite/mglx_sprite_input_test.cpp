/*
 * Checks how a sprite tree routes mouse, wheel, focus, key, command and skin input. Each tree is
 * built by attaching heap sprites to a root on the stack; input then usually enters at the root
 * and travels down by position or along the focus chain, while commands climb from a child upward.
 * InputSprite and LoggingListener append to one string vector per test, so a comparison of that
 * vector checks both who was called and in which order. Flag changes between the steps make up
 * most of the cases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/system/s_xml_document.h"
#include "mglx_sprite_test_support.h"

using MirelGL::MGLRealPoint;
using MirelGL::MGLSprite;

namespace {

// A sprite with a clickable rectangle that logs the events it receives.
class InputSprite : public MGLSprite {
public:
    // The name serves twice: it tags the log entries and becomes the sprite's ID, by which
    // FindItemByPath finds it and from which command paths are built.
    InputSprite(std::vector<std::string>* pLog, std::string name, int32_t x, int32_t y, int32_t w,
                int32_t h)
        : m_pLog(pLog), m_name(std::move(name)) {
        // The rectangle is in the sprite's own space, so it starts at 0,0 wherever the sprite
        // stands. A sprite at x = 20 with width 10 is reached from the root's x = 25 as its own x
        // = 5.
        m_rectClickable = MirelGL::MGLRect{0, 0, w, h};
        SetPosition(x, y);
        SetID(SSystem::SString(m_name.c_str()));
    }
    bool OnMouseMove(double x, double y, uint64_t nFlags) override {
        m_pLog->push_back("move " + m_name);
        // The base call carries the event on to children. The entry is written before it, so a
        // parent stands in the log ahead of its child.
        return MGLSprite::OnMouseMove(x, y, nFlags);
    }
    void OnMouseLeave(uint64_t nFlags) override {
        m_pLog->push_back("leave " + m_name);
        MGLSprite::OnMouseLeave(nFlags);
    }
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override {
        m_pLog->push_back("down " + m_name);
        return MGLSprite::OnLButtonDown(x, y, nFlags);
    }
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override {
        m_pLog->push_back("wheel " + m_name + " " + std::to_string(nDelta));
        // The base result is dropped and true returned, so in the wheel test a handled event
        // without the listener's consent means that it reached this sprite.
        MGLSprite::OnMouseWheel(nDelta, x, y, nFlags);
        return true;
    }
    // Returns the sprite itself as a stand-alone mark that the test can compare with the child's
    // pointer; it is not used as a real cursor.
    void* GetCursorAt(double, double, uint64_t) override { return this; }
    bool IsDragTargetAt(double, double) override { return true; }
    bool OnCommand(const SSystem::SString& strName, int64_t nParam, int64_t nCode,
                   int32_t nPriority, bool bOverwritable) override {
        // Logs the name as it arrives at this level, before the base class passes the command on.
        // The entries therefore run from the lowest receiver to the highest.
        m_pLog->push_back("command " + m_name + " " +
                          reinterpret_cast<const char*>(strName.GetAnsiString().GetData()));
        return MGLSprite::OnCommand(strName, nParam, nCode, nPriority, bOverwritable);
    }
    bool OnFocusCommand(const SSystem::SString& strName, int64_t nParam, int64_t nCode) override {
        m_pLog->push_back("focus command " + m_name);
        return MGLSprite::OnFocusCommand(strName, nParam, nCode);
    }
    // Borrowed from the test and shared by its sprites and listener; it must live as long as
    // events can still arrive.
    std::vector<std::string>* m_pLog;
    std::string m_name;
};

// Stands in front of a sprite's own handling. It lets moves through by returning false, while
// m_bTakeWheel decides whether a wheel event stops here.
class LoggingListener : public MirelGL::MGLSpriteMouseListener {
public:
    explicit LoggingListener(std::vector<std::string>* pLog) : m_pLog(pLog) {}
    bool OnMouseMove(MGLSprite*, double, double, uint64_t) override {
        m_pLog->push_back("listener move");
        return false;
    }
    bool OnMouseWheel(MGLSprite*, int32_t, double, double, uint64_t) override {
        m_pLog->push_back("listener wheel");
        return m_bTakeWheel;
    }
    std::vector<std::string>* m_pLog;
    bool m_bTakeWheel = false;
};

}  // namespace

// Both sprites cover the same square, so list order and flags alone decide which one is hit.
TEST(SpriteHitTest, FrontChildAndTheHitFlags) {
    std::vector<std::string> log;
    MGLSprite root;
    auto* pBack = new InputSprite(&log, "back", 0, 0, 20, 20);
    auto* pFront = new InputSprite(&log, "front", 0, 0, 20, 20);
    root.AttachChild(pBack);
    root.AttachChild(pFront);
    // The child nearer the front of the list is hit first.
    MGLSprite* pFirst = root.GetChild(0);
    // The two are read back by index, so the test does not depend on where AttachChild puts a new
    // sprite among its siblings.
    MGLSprite* pSecond = root.GetChild(1);
    // HitTestChild takes the point by pointer, so it is set afresh before each further call
    // instead of being trusted to keep its value.
    MGLRealPoint p = {5, 5};
    EXPECT_EQ(root.HitTestChild(&p), pFirst);
    // The first argument of ModifyUIFlags holds the bits to clear, the second the bits to set; one
    // call can swap one flag for another.
    pFirst->ModifyUIFlags(0, MGLSprite::uiTransparentToHits);
    p = {5, 5};
    EXPECT_EQ(root.HitTestChild(&p), pSecond);
    // A group end that is missed hides what lies behind it.
    pFirst->ModifyUIFlags(MGLSprite::uiTransparentToHits, MGLSprite::uiGroupLast);
    // At 100,100 the 20 by 20 rectangle no longer holds 5,5. With the group mark that miss ends
    // the search; once the mark is cleared below, the same miss lets the second sprite be found.
    pFirst->SetPosition(100, 100);
    p = {5, 5};
    EXPECT_EQ(root.HitTestChild(&p), nullptr);
    pFirst->ModifyUIFlags(MGLSprite::uiGroupLast, 0);
    p = {5, 5};
    EXPECT_EQ(root.HitTestChild(&p), pSecond);
}

TEST(SpriteHitTest, ClickableRectangleAndAlphaPixels) {
    std::vector<std::string> log;
    InputSprite sprite(&log, "s", 0, 0, 10, 10);
    struct Case {
        double x, y;
        bool hit;
    };
    // The left edge counts as inside and the right edge as outside: 0 and 9.5 hit, 10 misses. The
    // -0.1 row guards against rounding toward zero, which would turn it into 0 and make it a hit.
    const Case cases[] = {{9.5, 9.5, true}, {10, 0, false}, {0, 0, true}, {-0.1, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(sprite.IsHit(c.x, c.y), c.hit) << c.x << "," << c.y;
    }
    MGLSprite image;
    sprite_test::TestImage pixels(4, 1);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(pixels.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    // With four bytes to a pixel, bytes 3, 7, 11 and 15 are the alphas of pixels 0 to 3. The
    // values 7 and 8 pin the threshold from both sides: 7 is still missed, 8 is hit.
    p[3] = 7;
    p[7] = 8;
    p[11] = 0;
    p[15] = 255;
    pixels.UnlockBuffer(MirelGL::lockWrite);
    image.SetImage(&pixels);
    // Half coordinates aim at pixel centres, so 0.5 reads pixel 0 and 3.5 reads pixel 3.
    EXPECT_FALSE(image.IsHit(0.5, 0.5));
    EXPECT_TRUE(image.IsHit(1.5, 0.5));
    EXPECT_FALSE(image.IsHit(2.5, 0.5));
    EXPECT_TRUE(image.IsHit(3.5, 0.5));
    EXPECT_FALSE(image.IsHit(5, 0.5));  // outside, no child
}

TEST(SpriteMouse, MovesLeaveAndCaptureHolds) {
    std::vector<std::string> log;
    MGLSprite root;
    auto* pA = new InputSprite(&log, "a", 0, 0, 10, 10);
    auto* pB = new InputSprite(&log, "b", 20, 0, 10, 10);
    root.AttachChild(pA);
    root.AttachChild(pB);
    root.OnMouseMove(5, 5, 0);
    // Going from a to b must first tell a that the pointer has gone, so the leave stands between
    // the two moves.
    root.OnMouseMove(25, 5, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"move a", "leave a", "move b"}));
    log.clear();
    ASSERT_EQ(pB->SetMouseCapture(), 1);  // the root has no parent: 1
    EXPECT_EQ(root.GetMouseCapture(), pB);
    // The point lies over a, yet b gets the move because it holds the capture, and a hears
    // nothing.
    root.OnMouseMove(5, 5, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"move b"}));
    pB->ReleaseMouseCapture();
    EXPECT_EQ(root.GetMouseCapture(), nullptr);
    // Pointers are told apart by bits 0 to 15: 0x0001 and 0x0101 are two
    // pointers, so moving the second one over b does not make a leave.
    log.clear();
    // The two values share their low byte, 0x01. A comparison of 8 bits only would take them for
    // one pointer and log "leave a" between the moves.
    root.OnMouseMove(5, 5, 0x0001);
    root.OnMouseMove(25, 5, 0x0101);
    EXPECT_EQ(log, (std::vector<std::string>{"move a", "move b"}));
}

TEST(SpriteMouse, DisabledChildAndListenerlessEvents) {
    std::vector<std::string> log;
    MGLSprite root;
    LoggingListener listener(&log);
    root.SetMouseListener(&listener);
    auto* pA = new InputSprite(&log, "a", 0, 0, 10, 10);
    root.AttachChild(pA);
    // A disabled child is passed over in the search, so the move ends with the root's listener
    // although 5,5 lies inside a.
    pA->ModifyUIFlags(0, MGLSprite::uiDisabled);
    MGLRealPoint p;
    EXPECT_EQ(root.FindMouseTarget(&p, 5, 5, 0), nullptr);
    root.OnMouseMove(5, 5, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"listener move"}));
    log.clear();
    pA->ModifyUIFlags(MGLSprite::uiDisabled, 0);
    pA->SetMouseListener(&listener);
    // Bit 0x10000000 makes the event bypass listeners. Both the root and a have one here, and
    // neither writes an entry; the sprite itself still gets the move.
    root.OnMouseMove(5, 5, 0x10000000);
    EXPECT_EQ(log, (std::vector<std::string>{"move a"}));
    // The listener was declared after the root and is destroyed before it, so it is detached from
    // both sprites while it still exists.
    pA->SetMouseListener(nullptr);
    root.SetMouseListener(nullptr);
}

// Each row gives the listener's answer, the child's extra flags and the event's flags, then the
// expected result and log. The listener is asked first; if it declines, the wheel goes to the
// child under the point.
TEST(SpriteMouse, WheelCursorAndDragTargetGoToTheChildHit) {
    struct Case {
        bool listenerTakes;
        uint64_t childFlags;
        uint64_t eventFlags;
        bool handled;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {false, 0, 0, true, {"listener wheel", "wheel a 120"}},
        // a child with 0x4 takes no wheel
        {false, MGLSprite::uiWheelInputOff, 0, false, {"listener wheel"}},
        {true, 0, 0, true, {"listener wheel"}},
        // no listener hears a flagged event
        {true, 0, 0x10000000, true, {"wheel a 120"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        // A fresh root for each row keeps flags and pointer state of one case out of the next.
        MGLSprite root;
        LoggingListener listener(&log);
        listener.m_bTakeWheel = c.listenerTakes;
        root.SetMouseListener(&listener);
        auto* pA = new InputSprite(&log, "a", 10, 10, 10, 10);
        pA->ModifyUIFlags(0, c.childFlags);
        root.AttachChild(pA);
        // The point 15,15 lies in a, which covers 10 to 20. In the second row the listener
        // declines and the child is barred, so nobody handles the wheel and the result is false.
        EXPECT_EQ(root.OnMouseWheel(120, 15, 15, c.eventFlags), c.handled);
        EXPECT_EQ(log, c.log);
        root.SetMouseListener(nullptr);
    }
    MGLSprite root;
    std::vector<std::string> log;
    auto* pA = new InputSprite(&log, "a", 10, 10, 10, 10);
    root.AttachChild(pA);
    // The child's answer comes back unchanged through the root. At 5,5 no child is hit and the
    // result is null.
    EXPECT_EQ(root.GetCursorAt(15, 15, 0), root.GetChild(0));
    EXPECT_EQ(root.GetCursorAt(5, 5, 0), nullptr);  // the window's own cursor
    EXPECT_TRUE(root.IsDragTargetAt(15, 15));
    EXPECT_FALSE(root.IsDragTargetAt(25, 15));
}

TEST(SpriteMouse, LeftPressFocusesATabStopOnItsWay) {
    std::vector<std::string> log;
    MGLSprite root;
    auto* pA = new InputSprite(&log, "a", 0, 0, 10, 10);
    auto* pInner = new InputSprite(&log, "inner", 0, 0, 10, 10);
    // The inner sprite covers the same area as a, so one press passes through both.
    pA->AttachChild(pInner);
    root.AttachChild(pA);
    pA->ModifyUIFlags(0, MGLSprite::uiTabStop);
    // The press enters through OnButtonDown and shows up in the children as OnLButtonDown. It
    // returns false although the focus has moved: setting the focus does not count as handling the
    // press.
    EXPECT_FALSE(root.OnButtonDown(5, 5, 0));
    EXPECT_EQ(log, (std::vector<std::string>{"down a", "down inner"}));
    // The focus stays with a, the tab stop that the press passed on its way, and not with the
    // inner sprite where it ended.
    EXPECT_NE(pA->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
}

TEST(SpriteFocus, TabAndShiftTabWithGroups) {
    std::vector<std::string> log;
    MGLSprite root;
    auto* pA = new InputSprite(&log, "a", 0, 0, 10, 10);
    auto* pB = new InputSprite(&log, "b", 20, 0, 10, 10);
    auto* pC = new InputSprite(&log, "c", 40, 0, 10, 10);
    root.AttachChild(pA);
    root.AttachChild(pB);
    root.AttachChild(pC);
    // Tab order follows the child list, so a, b and c are named by their index there and need not
    // be pA, pB and pC.
    MGLSprite* a = root.GetChild(0);
    MGLSprite* b = root.GetChild(1);
    MGLSprite* c = root.GetChild(2);
    // Leaving b without a tab stop shows that Tab steps over it, from a straight to c.
    a->ModifyUIFlags(0, MGLSprite::uiTabStop);
    c->ModifyUIFlags(0, MGLSprite::uiTabStop);
    a->SetKeyFocus();
    EXPECT_TRUE(root.FocusNext());
    EXPECT_NE(c->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    EXPECT_EQ(a->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    EXPECT_FALSE(root.FocusNext());  // past the last: the focus leaves
    EXPECT_EQ(c->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    // The focus had left the children, so Shift+Tab needs a new starting point.
    c->SetKeyFocus();
    EXPECT_TRUE(root.FocusPrevious());
    EXPECT_NE(a->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    // A group end before any tab stop holds Tab; a group start holds
    // Shift+Tab.
    b->ModifyUIFlags(0, MGLSprite::uiGroupLast);
    // The focus is on a. The search meets b, which ends the group, before it reaches c; the call
    // still returns true and a keeps the focus.
    EXPECT_TRUE(root.FocusNext());
    EXPECT_NE(a->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    b->ModifyUIFlags(MGLSprite::uiGroupLast, MGLSprite::uiGroupFirst);
    c->SetKeyFocus();
    // The mirror case: going back from c, the search meets the group start b before it reaches a,
    // so c keeps the focus.
    EXPECT_TRUE(root.FocusPrevious());
    EXPECT_NE(c->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    // The Tab key goes the same way and is never reported handled.
    EXPECT_FALSE(root.OnKeyDown(0x09, 0));
}

TEST(SpriteFocus, ArrowsChooseTheCheapestInTheGroup) {
    std::vector<std::string> log;
    MGLSprite root;
    // Focus centre (10, 10); candidates centred at (50, 12), (30, 40) and
    // straight above at (10, -30); all 0-sized at their positions.
    auto* pFocus = new InputSprite(&log, "f", 10, 10, 0, 0);
    auto* pRight = new InputSprite(&log, "r", 50, 12, 0, 0);
    auto* pDown = new InputSprite(&log, "d", 30, 40, 0, 0);
    auto* pUp = new InputSprite(&log, "u", 10, -30, 0, 0);
    for (MGLSprite* p : {static_cast<MGLSprite*>(pFocus), static_cast<MGLSprite*>(pRight),
                         static_cast<MGLSprite*>(pDown), static_cast<MGLSprite*>(pUp)}) {
        sprite_test::TestImage* pImage = new sprite_test::TestImage(1, 1);
        p->SetImage(pImage);
        p->ModifyUIFlags(0, MGLSprite::uiTabStop);
        root.AttachChild(p);
        static_cast<void>(pImage);
    }
    MGLRealPoint c;
    // The centre is an output of this call, and the search below starts from it, hence the
    // assertion.
    ASSERT_TRUE(root.FindItemByPath(u"f")->GetFocusCentre(&c));
    // The direction {1, 0} points right. From f, r lies 40 right and 2 down, d 20 right and 30
    // down. In a straight line d is nearer, about 36 against 40, so r can win only if the offset
    // across the direction weighs more. The sprite u is no step to the right at all.
    MGLSprite* pFound = root.FindNearestFocusable(root.FindItemByPath(u"f"), c, {1, 0});
    ASSERT_NE(pFound, nullptr);
    EXPECT_EQ(pFound->GetID(), SSystem::SString(u"r"));
    // Nothing lies right of r.
    MGLRealPoint cr;
    ASSERT_TRUE(root.FindItemByPath(u"r")->GetFocusCentre(&cr));
    EXPECT_EQ(root.FindNearestFocusable(root.FindItemByPath(u"r"), cr, {1, 0}), nullptr);
    // The images were made with new in the loop above; each child gives its own back here to be
    // deleted.
    for (uint32_t i = 0; i < root.GetChildCount(); ++i) {
        delete root.GetChild(i)->GetImage();
    }
}

TEST(SpriteFocus, ArrowKeysStayInsideTheirGroup) {
    // [F1 M1 E1][F2 M2 E2]: 0x200 opens a group, 0x400 closes it. E1 lies
    // just right of F2, nearer than M2, but in the other group.
    std::vector<std::string> log;
    MGLSprite root;
    const struct {
        const char* name;
        int32_t x, y;
        uint64_t flags;
    } items[] = {{"F1", 0, 0, MGLSprite::uiGroupFirst},
                 {"M1", 20, 0, 0},
                 {"E1", 30, 95, MGLSprite::uiGroupLast},
                 {"F2", 0, 100, MGLSprite::uiGroupFirst},
                 {"M2", 100, 100, 0},
                 {"E2", 200, 100, MGLSprite::uiGroupLast}};
    sprite_test::TestImage image(1, 1);
    int32_t nPriority = 0;  // rising priorities keep the list in this order
    for (const auto& item : items) {
        auto* p = new InputSprite(&log, item.name, item.x, item.y, 0, 0);
        p->SetImage(&image);
        p->ModifyUIFlags(0, MGLSprite::uiTabStop | item.flags);
        // The priority is set before attaching, so the list takes the table's order. The group
        // marks work by position in that list: F1 at 0 to E1 at 2, and F2 at 3 to E2 at 5.
        p->ChangePriority(nPriority++);
        root.AttachChild(p);
    }
    ASSERT_EQ(root.GetChild(2)->GetID(), SSystem::SString(u"E1"));
    // Gives the ID of the first direct child that has the focus, or an empty string if none has.
    auto focused = [&root]() -> std::string {
        for (uint32_t i = 0; i < root.GetChildCount(); ++i) {
            if (root.GetChild(i)->GetUIFlags() & MGLSprite::uiHasFocus) {
                // The std::string is built before the temporary ANSI string dies at the end of
                // this statement, so the caller gets a copy.
                return reinterpret_cast<const char*>(
                    root.GetChild(i)->GetID().GetAnsiString().GetData());
            }
        }
        return "";
    };
    root.FindItemByPath(u"F2")->SetKeyFocus();
    ASSERT_EQ(focused(), "F2");
    // The arrow goes down the focus chain; arrows are never reported
    // handled.
    EXPECT_FALSE(root.OnKeyDown(0x27, 0));
    // 0x27 is the right arrow. E1 is 30 to the right and M2 100, but the search stays between the
    // marks of F2 and E2 and so takes M2.
    EXPECT_EQ(focused(), "M2");
    EXPECT_FALSE(root.OnKeyDown(0x25, 0));
    EXPECT_EQ(focused(), "F2");
    // Without the group marks E1 is the nearest to the right of F2.
    root.FindItemByPath(u"E1")->ModifyUIFlags(MGLSprite::uiGroupLast, 0);
    // Both marks between the two groups must go, the end on E1 and the start on F2; either one
    // would still part them.
    root.FindItemByPath(u"F2")->ModifyUIFlags(MGLSprite::uiGroupFirst, 0);
    EXPECT_FALSE(root.OnKeyDown(0x27, 0));
    EXPECT_EQ(focused(), "E1");
    // A parent with 0x80 keeps its children from moving the focus.
    root.ModifyUIFlags(0, MGLSprite::uiNoKeyNavigation);
    EXPECT_FALSE(root.OnKeyDown(0x27, 0));
    // M2 at x = 100 lies to the right of E1 at x = 30 and would be next, so it is the flag on the
    // root that holds the focus.
    EXPECT_EQ(focused(), "E1");
}

TEST(SpriteCommands, CommandsClimbWithTheirPath) {
    std::vector<std::string> log;
    InputSprite root(&log, "", 0, 0, 0, 0);
    root.SetID(SSystem::SString());
    auto* pDlg = new InputSprite(&log, "dlg", 0, 0, 0, 0);
    auto* pOk = new InputSprite(&log, "ok", 0, 0, 0, 0);
    pDlg->AttachChild(pOk);
    root.AttachChild(pDlg);
    MGLSprite* ok = root.FindItemByPath(u"dlg\\ok");
    ASSERT_NE(ok, nullptr);
    // The climb starts at the parent of ok, which logs nothing itself. Each level puts the child's
    // ID in front: "push" arrives at dlg as "ok\push" and at the root as "dlg\ok\push".
    EXPECT_FALSE(ok->PassCommandUp(SSystem::SString(u"push"), 0, 0, 0, false));
    // The root's name is empty, hence the double space and the trailing one. A command that nobody
    // takes is offered once more at the top as a focus command.
    EXPECT_EQ(log, (std::vector<std::string>{"command dlg ok\\push", "command  dlg\\ok\\push",
                                             "focus command "}));
}

TEST(SpriteSkin, FlagElements) {
    struct Case {
        const char* xml;
        uint64_t before, after;
        int result;
    };
    // The input attributes are inverted: key="false" sets the off flag and key="true" clears it.
    // The wheel row shows that one attribute leaves the other's flag alone. In the fourth row "no"
    // counts as false and clears the group end. An unknown element and broken markup both give 1
    // and change nothing.
    const Case cases[] = {
        {"<input key=\"false\"/>", 0, MGLSprite::uiKeyInputOff, 0},
        {"<input key=\"true\"/>", MGLSprite::uiKeyInputOff, 0, 0},
        {"<input wheel=\"true\"/>", MGLSprite::uiKeyInputOff, MGLSprite::uiKeyInputOff, 0},
        {"<basic_flag hit_transparency=\"true\" modal_end=\"no\"/>", MGLSprite::uiGroupLast,
         MGLSprite::uiTransparentToHits, 0},
        {"<basic_flag modal_first=\"true\"/>", 0, MGLSprite::uiGroupFirst, 0},
        {"<other/>", 0, 0, 1},
        {"<input key=", 0, 0, 1},
    };
    for (const Case& c : cases) {
        MGLSprite sprite;
        // All bits are cleared first, so the flags a new sprite starts with cannot enter the
        // comparison of the whole word below.
        sprite.ModifyUIFlags(~0ull, c.before);
        EXPECT_EQ(sprite.InvokeCommands(SSystem::SString(c.xml)), c.result) << c.xml;
        EXPECT_EQ(sprite.GetUIFlags(), c.after) << c.xml;
    }
}

namespace {

// The end of the focus chain. It accepts the composition without touching the request, so any
// change in the coordinates comes from the levels above.
class ComposingSprite : public MGLSprite {
public:
    bool OnStartComposition(MirelGL::MGLImeCompositionRequest*) override { return true; }
    bool OnChar(char16_t wch) override {
        m_text.push_back(wch);
        return true;
    }
    std::u16string m_text;
};

// Takes 'x' and declines the rest, to show both ways a character can go.
class CharListener : public MirelGL::MGLSpriteKeyListener {
public:
    bool OnChar(MGLSprite*, char16_t wch) override { return wch == u'x'; }
};

}  // namespace

TEST(SpriteKeys, FocusChainAndCompositionMapping) {
    MGLSprite root;
    auto* pOuter = new MGLSprite();
    pOuter->SetPosition(100, 50);
    pOuter->ModifyUIFlags(0, MGLSprite::uiTabStop);
    auto* pInner = new ComposingSprite();
    pInner->ModifyUIFlags(0, MGLSprite::uiTabStop);
    pOuter->AttachChild(pInner);
    root.AttachChild(pOuter);
    // Read back through the tree; the cast holds because the ComposingSprite is the outer sprite's
    // sole child.
    auto* inner = static_cast<ComposingSprite*>(root.GetChild(0)->GetChild(0));
    EXPECT_EQ(inner->SetKeyFocus(), 1);  // reaches the root, which has no parent
    // Focusing the inner sprite marks its parent as well. That chain is the path which characters
    // and composition requests take down from the root.
    EXPECT_NE(root.GetChild(0)->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    // Characters go down the focus chain unless a listener takes them.
    CharListener listener;
    root.SetKeyListener(&listener);
    EXPECT_TRUE(root.OnChar(u'a'));
    EXPECT_TRUE(root.OnChar(u'x'));
    // Both calls above return true, so only the stored text tells them apart: 'a' went down the
    // chain, 'x' stopped at the listener.
    EXPECT_EQ(inner->m_text, u"a");
    root.SetKeyListener(nullptr);
    // Each level maps the request into its parent's space.
    MirelGL::MGLImeCompositionRequest request;
    // The flags say which members of the request are filled in.
    request.flags = MirelGL::MGLImeCompositionRequest::flagCaretPoint |
                    MirelGL::MGLImeCompositionRequest::flagArea;
    request.ptCaret = {3, 4};
    request.rectArea = {1, 2, 10, 5};
    EXPECT_TRUE(root.OnStartComposition(&request));
    // The outer sprite stands at 100,50, so the caret 3,4 becomes 103,54 and the area's corner 1,2
    // becomes 101,52. A shift leaves the area's size as it was.
    EXPECT_EQ(request.ptCaret.x, 103);
    EXPECT_EQ(request.ptCaret.y, 54);
    EXPECT_EQ(request.rectArea.x, 101);
    EXPECT_EQ(request.rectArea.y, 52);
    EXPECT_EQ(request.rectArea.w, 10);
    EXPECT_EQ(request.rectArea.h, 5);
    // Killing the focus clears the chain below.
    root.GetChild(0)->KillKeyFocus();
    EXPECT_EQ(root.GetChild(0)->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
    EXPECT_EQ(inner->GetUIFlags() & MGLSprite::uiHasFocus, 0u);
}
