/*
 * Drives sprite buttons the way a window would: mouse, key and timer events go into a parent
 * sprite, and the tests look at the button's status, its listener, and the commands that reach the
 * parent. NewButton and Click supply the usual button and gesture, and CountingListener and
 * CountingPlayer record the callbacks. Hovering, pressing and releasing lead to a push, which goes
 * to the listener first and becomes a command unless the listener handles it. Other tests cover
 * check and radio state, repeating, dragging, several pointers, behaviour read from XML, styles
 * from a skin, sounds and captions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_button.h"
#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/media/audio/mgl_audio_player_interface.h"
#include "common/image/font/mgl_font.h"
#include "common/system/s_xml_document.h"
#include "mglx_skin_test_support.h"

using MirelGL::MGLSprite;
using MirelGL::MGLSpriteButton;
using skin_test::CommandSprite;

namespace {

// Mouse flags hold the pointer's number in bits 0 to 15 and the button from bit 16 on, so 0 is the
// left button of pointer 0.
constexpr uint64_t kLeft = 0;            // left button, pointer 0
constexpr uint64_t kRight = 1ull << 16;  // right button
constexpr uint64_t kPointer1 = 1;        // left button, pointer 1

// A listener that counts what it hears.
class CountingListener : public MirelGL::MGLSpriteButtonListener {
public:
    int nPushed = 0, nRepeated = 0, nStatus = 0, nDrag = 0;
    // What OnButtonPushed returns. True means the push is handled, and no command follows.
    bool bHandle = false;
    std::vector<int32_t> statuses;
    bool OnButtonPushed(MGLSpriteButton*, bool fRepeat) override {
        // The conditional yields one of the two counters itself, so the increment lands on the
        // chosen one.
        ++(fRepeat ? nRepeated : nPushed);
        return bHandle;
    }
    bool OnChangedButtonStatus(MGLSpriteButton* p) override {
        ++nStatus;
        // Records the status as it is during the callback, which shows that the change has been
        // made before it is reported.
        statuses.push_back(p->GetButtonStatus());
        return false;
    }
    void OnBeginDrag(MGLSpriteButton*, double, double) override { ++nDrag; }
};

// A 40 x 20 rectangle-hit button at (10, 10) of the parent.
MGLSpriteButton* NewButton(MGLSprite* pParent, const char* pszID,
                           int32_t type = MGLSpriteButton::typeNormal) {
    auto* p = new MGLSpriteButton();
    // With no image or text to hit, the button relies on the rectangle: the true makes the whole
    // 40 x 20 area sensitive.
    p->SetupSimpleButton(nullptr, true, nullptr, MirelGL::MGLSize{40, 20}, nullptr, nullptr,
                         nullptr, MGLSpriteButton::flagAllStatus, type);
    p->SetPosition(10, 10);
    // Without an ID the button sends no commands; one test depends on that.
    if (pszID != nullptr) {
        p->SetID(SSystem::SString(pszID));
    }
    // The button is handed over to the parent here, and the tests don't delete it; the returned
    // pointer is good only while it stays attached.
    pParent->AttachChild(p);
    return p;
}

// One full click. The move comes first so that the button is hovered before the press. The default
// point (20, 15) is (10, 5) inside a button placed at (10, 10).
void Click(MGLSprite& root, double x = 20, double y = 15, uint64_t nFlags = kLeft) {
    root.OnMouseMove(x, y, nFlags);
    root.OnButtonDown(x, y, nFlags);
    root.OnButtonUp(x, y, nFlags);
}

}  // namespace

TEST(SpriteButton, FallbackChains) {
    using B = MGLSpriteButton;
    // A mask says which statuses have an appearance of their own; a status without one borrows
    // from another along a fixed chain.
    struct Case {
        uint32_t mask;
        int32_t expected[8];  // the appearance of statuses 0 to 7
    };
    // The statuses are 0 normal, 1 focus, 2 pushed, 3 pushed and focused, 4 active, 5 pushed and
    // active, 6 disabled, 7 disabled while pushed. In the second row status 6 falls back to
    // normal, while 7 finds pushed first. The last two rows show 4 and 5 standing in for each
    // other before normal is used.
    const Case cases[] = {
        {B::flagNormal, {0, 0, 0, 0, 0, 0, 0, 0}},
        // Only "normal" and "pushed": focus falls to pushed.
        {B::flagNormal | B::flagPushed, {0, 2, 2, 2, 2, 2, 0, 2}},
        {B::flagAllStatus, {0, 1, 2, 3, 4, 5, 6, 7}},
        // A disabled checked button: push_disabled, disabled, pushed, focus,
        // normal.
        {B::flagNormal | B::flagFocus | B::flagPushed | B::flagDisabled, {0, 1, 2, 2, 2, 2, 6, 6}},
        {B::flagNormal | B::flagFocus | B::flagPushed, {0, 1, 2, 2, 2, 2, 0, 2}},
        {B::flagNormal | B::flagFocus, {0, 1, 1, 1, 1, 1, 0, 1}},
        {B::flagNormal | B::flagActive, {0, 0, 0, 0, 4, 4, 0, 0}},
        {B::flagNormal | B::flagPushedActive, {0, 0, 0, 0, 5, 5, 0, 0}},
    };
    for (const Case& c : cases) {
        for (int32_t s = 0; s < 8; ++s) {
            EXPECT_EQ(B::ResolveStatusImage(c.mask, s), c.expected[s])
                << "mask " << c.mask << " status " << s;
        }
    }
}

TEST(SpriteButton, HoverPressAndReleaseThroughTheParent) {
    CommandSprite root;
    MGLSpriteButton* p = NewButton(&root, "ID_OK");
    CountingListener listener;
    p->AttachButtonListener(&listener);
    root.OnMouseMove(20, 15, kLeft);
    EXPECT_EQ(p->GetButtonStatus(), MGLSpriteButton::statusFocus);
    EXPECT_TRUE(root.OnButtonDown(20, 15, kLeft));
    // Active lasts as long as the press does; the push itself is reported at the release.
    EXPECT_EQ(p->GetButtonStatus(), MGLSpriteButton::statusActive);
    EXPECT_TRUE(p->IsButtonPushing());
    EXPECT_TRUE(root.OnButtonUp(20, 15, kLeft));
    EXPECT_EQ(listener.nPushed, 1);
    ASSERT_EQ(root.m_commands.size(), 1u);
    EXPECT_EQ(root.m_commands[0].name, "ID_OK");
    // Push commands are not overwritable, whereas the status reports tested further down are.
    EXPECT_FALSE(root.m_commands[0].bOverwritable);
    // The pointer leaves: back to normal.
    root.OnMouseMove(100, 100, kLeft);
    EXPECT_EQ(p->GetButtonStatus(), MGLSpriteButton::statusNormal);
    // A listener that handles the push keeps the command back.
    listener.bHandle = true;
    // The pointer had left the button, so this click hovers it again before pressing.
    Click(root);
    EXPECT_EQ(listener.nPushed, 2);
    EXPECT_EQ(root.m_commands.size(), 1u);
    // A right click is reported only when asked for.
    EXPECT_FALSE(root.OnButtonDown(20, 15, kRight));
    p->SetRightClickNotify(true, 77);
    root.OnButtonDown(20, 15, kRight);
    // No release was sent, so a right click is reported on the press already, with the 77 given
    // above as its parameter.
    ASSERT_EQ(root.m_commands.size(), 2u);
    EXPECT_EQ(root.m_commands[1].nParam, 77);
}

TEST(SpriteButton, CheckAndRadio) {
    CommandSprite root;
    MGLSpriteButton* pCheck = NewButton(&root, "check", MGLSpriteButton::typeCheck);
    Click(root);
    EXPECT_TRUE(pCheck->IsButtonChecked());
    // Checked and hovered (the press took the focus): pushed and focused.
    EXPECT_EQ(pCheck->GetButtonStatus(), MGLSpriteButton::statusPushedFocus);
    // The second click on a check box undoes the first.
    Click(root);
    EXPECT_FALSE(pCheck->IsButtonChecked());
    // The next button goes to the same place, so the old one has to leave or it could take the
    // clicks. pCheck must not be used from here on.
    root.RemoveAllChildren();
    MGLSpriteButton* pRadio = NewButton(&root, "radio", MGLSpriteButton::typeRadio);
    Click(root);
    // A second click leaves a radio button checked, unlike the check box above.
    Click(root);
    EXPECT_TRUE(pRadio->IsButtonChecked());
    // Disabled and checked shows push_disabled.
    pRadio->SetEnable(false);
    EXPECT_EQ(pRadio->GetButtonStatus(), MGLSpriteButton::statusPushDisabled);
    // Enabled again and unchecked, the button must not keep the status it showed while disabled.
    pRadio->SetEnable(true);
    pRadio->CheckButton(false);
    EXPECT_NE(pRadio->GetButtonStatus(), MGLSpriteButton::statusPushDisabled);
}

// The texts a style points at are copied: the caller's strings may go at
// once, and a style taken from the button may be given back any number of
// times (it points at the button's own copies).
TEST(SpriteButton, StyleTextsAreTheButtonsOwnCopies) {
    MGLSpriteButton button;
    {
        MGLSpriteButton::ButtonStyle style;
        // A status flag is 1 shifted by the status number, so this is the same bit as flagNormal.
        style.maskStatus = 1u << MGLSpriteButton::statusNormal;
        std::u16string face = u"Serif";
        std::u16string prohibition = u"、。";
        // These pointers lead into strings that end with the enclosing block. Had the button kept
        // the pointers, the reads in the loop below would touch freed memory.
        style.styleText[MGLSpriteButton::statusNormal].font.strFace = face.c_str();
        style.styleText[MGLSpriteButton::statusNormal].context.strProhibition = prohibition.c_str();
        button.SetButtonStyle(style);
    }
    for (int round = 0; round < 3; ++round) {
        MGLSpriteButton::ButtonStyle style = button.GetButtonStyle();
        const auto& text = style.styleText[MGLSpriteButton::statusNormal];
        ASSERT_NE(text.font.strFace, nullptr);
        ASSERT_NE(text.context.strProhibition, nullptr);
        EXPECT_EQ(std::u16string(text.font.strFace), u"Serif") << round;
        EXPECT_EQ(std::u16string(text.context.strProhibition), u"、。") << round;
        button.SetButtonStyle(style);
        // Hands in the very same pointers a second time, so the first call must have left the
        // copies they point at alive and unchanged.
        button.SetButtonStyle(style);
    }
    // A copy of the button keeps copies of its own.
    MGLSpriteButton copy(button);
    // Resets only the original. The copy must still have its text, which it could not if both
    // shared one string.
    button.SetButtonStyle(MGLSpriteButton::ButtonStyle());
    const auto& text = copy.GetButtonStyle().styleText[MGLSpriteButton::statusNormal];
    EXPECT_EQ(std::u16string(text.context.strProhibition), u"、。");
    const char16_t* pDefault = MGLSpriteButton::ButtonStyle().styleText[0].context.strProhibition;
    const char16_t* pNow = button.GetButtonStyle().styleText[0].context.strProhibition;
    // The default may be null or a text, so the test first checks that both agree on that and
    // compares the contents only if there are any.
    ASSERT_EQ(pDefault == nullptr, pNow == nullptr);
    if (pDefault != nullptr) {
        EXPECT_EQ(std::u16string(pNow), std::u16string(pDefault));
    }
}

TEST(SpriteButton, RadioGroupIsTheRunAroundTheButton) {
    MGLSprite root;
    // A (no 0x100), B, C (0x100), D (no 0x100), E (0x100), in list order
    // (rising priorities keep the order of attachment).
    const bool groupFlag[] = {false, true, true, false, true};
    MGLSpriteButton* buttons[5];
    for (int i = 0; i < 5; ++i) {
        buttons[i] = new MGLSpriteButton();
        MGLSpriteButton::ButtonStyle style;
        style.typeButton = MGLSpriteButton::typeRadio;
        style.maskStatus = MGLSpriteButton::flagNormal;
        buttons[i]->SetButtonStyle(style);
        if (groupFlag[i]) {
            buttons[i]->ModifyUIFlags(0, MGLSprite::uiGroupContinues);
        }
        buttons[i]->ChangePriority(i);
        root.AttachChild(buttons[i]);
    }
    // All checked first (as check boxes, which leave their siblings), then
    // radio buttons again.
    for (int i = 0; i < 5; ++i) {
        // Makes sure the list order is the order of the array, because the runs are formed along
        // the list.
        ASSERT_EQ(root.GetChild(static_cast<uint32_t>(i)), buttons[i]);
        MGLSpriteButton::ButtonStyle style = buttons[i]->GetButtonStyle();
        // As a radio button each check would clear the others of its run, so the type is changed
        // for the moment and put back below with the checked state kept.
        style.typeButton = MGLSpriteButton::typeCheck;
        buttons[i]->SetButtonStyle(style);
        buttons[i]->CheckButton(true);
        style.typeButton = MGLSpriteButton::typeRadio;
        buttons[i]->SetButtonStyle(style);
    }
    // Checks C, which clears A and B in its run. D and E belong to the other run and stay as they
    // were.
    buttons[2]->CheckButton(true);
    const bool expected[] = {false, false, true, true, true};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(buttons[i]->IsButtonChecked(), expected[i]) << i;
    }
    // Checking E: its run is D, E (D lacks the flag and starts it).
    buttons[4]->CheckButton(true);
    EXPECT_FALSE(buttons[3]->IsButtonChecked());
    EXPECT_TRUE(buttons[2]->IsButtonChecked());
}

TEST(SpriteButton, RepeatWhileHeld) {
    CommandSprite root;
    MGLSpriteButton* p = NewButton(&root, "ID_UP");
    CountingListener listener;
    p->AttachButtonListener(&listener);
    // The first repeat is due after 500 ms of holding, further ones at intervals of 100 ms.
    p->SetButtonRepeat(true, 500, 100);
    root.OnMouseMove(20, 15, kLeft);
    root.OnButtonDown(20, 15, kLeft);
    std::vector<int> pushedAt;
    // Advances the clock in 50 ms steps, so t is the time held so far. Within 750 ms repeats fall
    // at 500, 600 and 700; the next would come at 800.
    for (int t = 50; t <= 750; t += 50) {
        const int nBefore = listener.nRepeated;
        root.TickFrame(50);
        if (listener.nRepeated != nBefore) {
            pushedAt.push_back(t);
        }
    }
    EXPECT_EQ(pushedAt, (std::vector<int>{500, 600, 700}));
    root.OnButtonUp(20, 15, kLeft);
    // The repeats do not use up the push: the release still reports one ordinary push.
    EXPECT_EQ(listener.nPushed, 1);
    EXPECT_EQ(listener.nRepeated, 3);
    // A key press never repeats: Space pushes once.
    root.RemoveAllChildren();
    // A fresh root, so that the commands sent by the repeats above don't enter the count.
    CommandSprite root2;
    MGLSpriteButton* pKey = NewButton(&root2, "ID_KEY");
    pKey->SetButtonRepeat(true, 10, 10);
    // Keys go to the child that has the key focus, so without this call the button would not see
    // Space.
    pKey->SetKeyFocus();
    EXPECT_TRUE(root2.OnKeyDown(32, 0));
    // Holds the key for 20 * 50 = 1000 ms, far beyond the 10 ms delay, so a repeat would have
    // shown by now.
    for (int i = 0; i < 20; ++i) {
        root2.TickFrame(50);
    }
    EXPECT_TRUE(root2.OnKeyUp(32, 0));
    ASSERT_EQ(root2.m_commands.size(), 1u);
    EXPECT_EQ(root2.m_commands[0].name, "ID_KEY");
    // The key focus remains after the release, so the button returns to the focus status and not
    // to normal.
    EXPECT_EQ(pKey->GetButtonStatus(), MGLSpriteButton::statusFocus);
}

TEST(SpriteButton, DragCancelsThePush) {
    CommandSprite root;
    MGLSpriteButton* p = NewButton(&root, "ID_DRAG");
    CountingListener listener;
    p->AttachButtonListener(&listener);
    // No threshold is given, and the default shows in the distances below: a drag begins once the
    // pointer is 8 away from where it was pressed.
    p->EnableDrag(true);
    root.OnMouseMove(15, 12, kLeft);
    root.OnButtonDown(15, 12, kLeft);
    // The press was at y = 12, so 19.9 lies just under the threshold and 20 right on it.
    root.OnMouseMove(15, 19.9, kLeft);  // 7.9 away: still held
    EXPECT_TRUE(p->IsButtonPushing());
    root.OnMouseMove(15, 20, kLeft);  // 8 away
    EXPECT_FALSE(p->IsButtonPushing());
    EXPECT_EQ(listener.nDrag, 1);
    root.OnButtonUp(15, 20, kLeft);
    // Once the drag has begun the press is over, and the release neither pushes nor sends a
    // command.
    EXPECT_EQ(listener.nPushed, 0);
    EXPECT_TRUE(root.m_commands.empty());
}

TEST(SpriteButton, AnotherPointersReleaseIsConsumed) {
    // Pointers are told apart by bits 0 to 15 of the flags: pointer 0x100
    // is not pointer 0.
    for (uint64_t nOther : {kPointer1, uint64_t{0x100}}) {
        CommandSprite root;
        MGLSpriteButton* p = NewButton(&root, "ID_TOUCH");
        root.OnMouseMove(20, 15, kLeft);
        root.OnButtonDown(20, 15, kLeft);
        // True means that the button swallows the foreign release, yet it stays pressed and sends
        // nothing until its own pointer lets go.
        EXPECT_TRUE(root.OnButtonUp(22, 15, nOther)) << nOther;
        EXPECT_TRUE(root.m_commands.empty()) << nOther;
        EXPECT_TRUE(p->IsButtonPushing()) << nOther;
        EXPECT_TRUE(root.OnButtonUp(20, 15, kLeft));
        EXPECT_EQ(root.m_commands.size(), 1u);
    }
}

TEST(SpriteButton, StatusReportsWithAndWithoutAnID) {
    CommandSprite root;
    MGLSpriteButton* p = NewButton(&root, nullptr);
    CountingListener listener;
    p->AttachButtonListener(&listener);
    // The 9 is the parameter that each status command carries.
    p->SetStatusNotification(true, 9);
    root.OnMouseMove(20, 15, kLeft);
    // The listener hears of the change even though the button has no ID to send a command with.
    EXPECT_EQ(listener.nStatus, 1);
    EXPECT_TRUE(root.m_commands.empty());
    Click(root);
    // Neither the push nor the status changes of this click made a command, since both kinds need
    // an ID.
    EXPECT_TRUE(root.m_commands.empty());
    p->SetID(SSystem::SString("ID_S"));
    root.OnMouseMove(100, 100, kLeft);
    ASSERT_EQ(root.m_commands.size(), 1u);
    EXPECT_EQ(root.m_commands[0].name, "ID_S");
    EXPECT_EQ(root.m_commands[0].nParam, 9);
    // The code is the new status, here normal because the pointer left. The parameter is the 9 set
    // above.
    EXPECT_EQ(root.m_commands[0].nCode, MGLSpriteButton::statusNormal);
    // Reports of a status may replace one another, as only the latest matters; a push must not get
    // lost that way.
    EXPECT_TRUE(root.m_commands[0].bOverwritable);
}

TEST(SpriteButton, BehaviourElements) {
    MGLSprite root;
    MGLSpriteButton* p = NewButton(&root, "b");
    // Several elements in a row without a common root: InvokeCommands works through them one by
    // one.
    const char* xml =
        "<right_click parameter=\"0x20\"/>"
        "<push_repeat before_repeat=\"300\"/>"
        "<status_notification parameter=\"4\"/>"
        "<drag threshold=\"3\"/>"
        "<basic_flag hit_transparency=\"false\"/>";
    // The result is 0 when the elements were understood and 1 when one was not known.
    EXPECT_EQ(p->InvokeCommands(SSystem::SString(xml)), 0);
    EXPECT_EQ(p->InvokeCommands(SSystem::SString("<unknown/>")), 1);
    // A listener element that cannot be read is dropped and still handled.
    EXPECT_EQ(p->InvokeCommands(SSystem::SString("<scroll target=\"x\"/>")), 0);
    EXPECT_EQ(p->GetButtonListener(), nullptr);
    // The settings took effect: a right click reports 0x20.
    CommandSprite parent;
    MGLSpriteButton* q = NewButton(&parent, "q");
    ASSERT_EQ(q->InvokeCommands(SSystem::SString(xml)), 0);
    // No move came before, so a right press needs no hovering first.
    parent.OnButtonDown(20, 15, kRight);
    ASSERT_EQ(parent.m_commands.size(), 1u);
    // The parameter was written in hexadecimal in the XML and is read as such.
    EXPECT_EQ(parent.m_commands[0].nParam, 0x20);
}

TEST(SpriteButton, ListenersReadThroughTheFormedParent) {
    MirelGL::MGLSkinManager manager;
    // The two images differ in width, 4 and 6, so the tests below can tell by its width which one
    // the lamp shows.
    const std::string index =
        "<skin><resource><image id=\"off\" src=\"off.png\"/><image id=\"on\" src=\"on.png\"/>"
        "</resource></skin>";
    ASSERT_EQ(skin_test::ReadSkin(manager,
                                  {{"system.inf", skin_test::TextBytes(index)},
                                   {"off.png", skin_test::SolidPng(4, 4, 0xFF000000)},
                                   {"on.png", skin_test::SolidPng(6, 6, 0xFFFFFF00)}},
                                  true),
              0);
    const std::string reflection =
        "<status_reflection target=\"lamp\"><normal image=\"off\"/>"
        "<focus image=\"on:RECT(0,0,3,3)\"/><pushed image=\"unknown\"/></status_reflection>";
    // Without a formed parent, a skin manager or the target: no listener.
    {
        // Builds up what the listener needs step by step: first a plain parent, then a formed one
        // without a manager, then one with a manager but without a child called "lamp".
        MGLSprite plain;
        MGLSpriteButton* p = NewButton(&plain, "b");
        EXPECT_EQ(p->InvokeCommands(SSystem::SString(reflection.c_str())), 0);
        EXPECT_EQ(p->GetButtonListener(), nullptr);
        MirelGL::MGLSpriteFormed formed;
        MGLSpriteButton* q = NewButton(&formed, "b");
        q->InvokeCommands(SSystem::SString(reflection.c_str()));
        EXPECT_EQ(q->GetButtonListener(), nullptr);
        formed.SetSkinManager(&manager);
        q->InvokeCommands(SSystem::SString(reflection.c_str()));
        EXPECT_EQ(q->GetButtonListener(), nullptr);
    }
    MirelGL::MGLSpriteFormed formed;
    formed.SetSkinManager(&manager);
    auto* pLamp = new MGLSprite();
    pLamp->SetID(SSystem::SString("lamp"));
    // The lamp has to be attached before the element is read, because the listener is dropped if
    // its target can't be found at that moment.
    formed.AttachChild(pLamp);
    MGLSpriteButton* p = NewButton(&formed, "b");
    ASSERT_EQ(p->InvokeCommands(SSystem::SString(reflection.c_str())), 0);
    auto* pReflect =
        vslDynamicCast<MirelGL::MGLSpriteButtonStatusReflectionListener>(p->GetButtonListener());
    ASSERT_NE(pReflect, nullptr);
    // "pushed" names an unknown image: it does not count.
    EXPECT_EQ(pReflect->m_maskStatus, MGLSpriteButton::flagNormal | MGLSpriteButton::flagFocus);
    formed.OnMouseMove(20, 15, kLeft);
    ASSERT_NE(pLamp->GetImage(), nullptr);
    // Hovering shows the "focus" image, which is the 3 x 3 cut-out of "on" and not the full 6
    // pixels.
    EXPECT_EQ(pLamp->GetImage()->GetImageSize().width, 3);
    formed.OnMouseMove(200, 200, kLeft);
    // Back to normal, the lamp shows "off", which is 4 wide.
    EXPECT_EQ(pLamp->GetImage()->GetImageSize().width, 4);

    // The scroll listener moves a scroll bar; the push still reports.
    CommandSprite page;
    auto* pFormed = new MirelGL::MGLSpriteFormed();
    pFormed->SetSkinManager(&manager);
    // The formed sprite sits inside a page that records commands, so that what passes out of it
    // can be counted.
    page.AttachChild(pFormed);
    auto* pBar = new MirelGL::MGLSpriteScrollBar();
    pBar->SetID(SSystem::SString("bar"));
    pBar->SetScrollRange(100, 0);
    pBar->SetScrollPos(10, 0);
    // Puts the bar well below the button, which ends at y = 29, so the click can't land on it.
    pBar->SetPosition(0, 100);
    pFormed->AttachChild(pBar);
    MGLSpriteButton* pDown = NewButton(pFormed, "down");
    ASSERT_EQ(pDown->InvokeCommands(SSystem::SString("<scroll target=\"bar\" offset=\"5\" "
                                                     "type=\"vert\"/>")),
              0);
    auto* pScroll =
        vslDynamicCast<MirelGL::MGLSpriteScrollButtonListener>(pDown->GetButtonListener());
    ASSERT_NE(pScroll, nullptr);
    EXPECT_EQ(pScroll->m_dirScroll, MirelGL::MGLSpriteScrollButtonListener::scrollVert);
    MGLSprite* pTarget = pFormed->FindItemByPath(u"bar");
    ASSERT_NE(pTarget, nullptr);
    // The position is read rather than taken to be 10, so that the check is about the step of 5
    // alone.
    const int32_t nBefore = pTarget->GetScrollPos(0);
    Click(page);
    EXPECT_EQ(pTarget->GetScrollPos(0), nBefore + 5);
    // The scroll listener does its work without claiming the push, so the command still goes out.
    ASSERT_EQ(page.m_commands.size(), 1u);
    // Looks for the ID within the name and not for equality, because the command has passed
    // through the formed parent.
    EXPECT_NE(page.m_commands[0].name.find("down"), std::string::npos);
}

TEST(SpriteButton, StyleFromSkinAndDuplicate) {
    MirelGL::MGLSkinManager manager;
    const std::string index =
        "<skin><resource><image id=\"face\" src=\"face.png\"/></resource>"
        "<declare_style><style id=\"ok\"><arrange type=\"check\"/>"
        "<mask rect=\"true\"/>"
        "<normal image=\"face:RECT(0,0,10,10)\" color=\"0xFF102030\"/>"
        "<pushed image=\"face:RECT(10,0,10,10)\"/></style></declare_style></skin>";
    ASSERT_EQ(skin_test::ReadSkin(manager,
                                  {{"system.inf", skin_test::TextBytes(index)},
                                   {"face.png", skin_test::SolidPng(20, 10, 0xFF808080)}},
                                  true),
              0);
    MGLSpriteButton::ButtonStyle style;
    SSystem::SString faces[8];
    MGLSpriteButton::ParseButtonStyle(&manager, &style, faces, manager.FindStyle(u"ok"));
    EXPECT_EQ(style.typeButton, MGLSpriteButton::typeCheck);
    EXPECT_TRUE(style.flagHitRect);
    // The mask is made up of the statuses that the style describes, here normal and pushed.
    EXPECT_EQ(style.maskStatus, MGLSpriteButton::flagNormal | MGLSpriteButton::flagPushed);
    EXPECT_EQ(style.argbBack[0], 0xFF102030u);
    // pRect is null when the whole image is used; here it is set because the source names a RECT.
    ASSERT_NE(style.imgStatus[2].pRect, nullptr);
    EXPECT_EQ(style.imgStatus[2].rect.x, 10);
    MGLSprite root;
    auto* p = new MGLSpriteButton();
    p->SetButtonStyle(style);
    p->SetText(SSystem::SString(""));
    root.AttachChild(p);
    EXPECT_EQ(p->GetShownStatus(), 0);
    // Hit by the image's rectangle.
    EXPECT_TRUE(p->IsHit(9, 9));
    // The cut-out is 10 pixels wide, so x runs from 0 to 9 and 10 is already outside.
    EXPECT_FALSE(p->IsHit(10, 9));
    p->CheckButton(true);
    // Checked, the button shows the pushed appearance without any pointer over it.
    EXPECT_EQ(p->GetShownStatus(), 2);
    std::unique_ptr<MGLSpriteButton> pCopy(static_cast<MGLSpriteButton*>(p->Duplicate()));
    ASSERT_NE(pCopy, nullptr);
    EXPECT_TRUE(pCopy->IsButtonChecked());
    EXPECT_EQ(pCopy->GetButtonListener(), nullptr);
    // The pointer must lead to the rectangle inside the copy's own style. A plain member-wise copy
    // would leave it pointing into the original, which may be gone sooner.
    EXPECT_EQ(pCopy->GetButtonStyle().imgStatus[2].pRect,
              &pCopy->GetButtonStyle().imgStatus[2].rect);
    ASSERT_NE(pCopy->GetImage(), nullptr);
    EXPECT_EQ(pCopy->GetImage()->GetImageSize().width, 10);
    // Status 7 has no image in this style, and still a reference comes back, one of the cut-outs
    // that are 10 wide. The caller owns it.
    std::unique_ptr<MirelGL::MGLImageObject> pRef(p->NewButtonImageReference(7));
    ASSERT_NE(pRef, nullptr);
    EXPECT_EQ(pRef->GetImageSize().width, 10);
}

namespace {

// A player that counts the plays it is asked for.
class CountingPlayer : public MirelGL::MGLAudioPlayerInterface {
public:
    int nPlays = 0;
    intptr_t Open(const char16_t*, uint64_t, SSystem::SFileOpener*) override { return 1; }
    intptr_t Open(SSystem::SFileInterface*, bool, uint64_t) override { return 1; }
    MGLAudioPlayerInterface* ClonePlayer() override { return nullptr; }
    intptr_t Close() override { return 0; }
    intptr_t Play(uint64_t nFlags) override {
        // Only a plain play counts as one. Any flag adds 100, so a play with unexpected flags
        // upsets the exact counts below.
        nPlays += nFlags == 0 ? 1 : 100;
        return 0;
    }
    intptr_t Stop() override { return 0; }
    intptr_t SetLoop(bool, int64_t, int64_t) override { return 0; }
    intptr_t Pause() override { return 0; }
    intptr_t Restart() override { return 0; }
    intptr_t GetVolume(float*, uint32_t) override { return 0; }
    intptr_t SetVolume(const float*, uint32_t) override { return 0; }
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 0; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
};

}  // namespace

TEST(SpriteButton, FocusAndPushSounds) {
    CommandSprite root;
    // A check button, so that it stays pushed after the click and the focus sound can be tested on
    // that status too.
    MGLSpriteButton* p = NewButton(&root, "ID_SOUND", MGLSpriteButton::typeCheck);
    CountingPlayer focus, pushed;
    p->AttachSoundEffect(&focus, &pushed);
    // The focus sound plays on a move over a normal (or pushed) button.
    root.OnMouseMove(20, 15, kLeft);
    EXPECT_EQ(focus.nPlays, 1);
    root.OnMouseMove(21, 15, kLeft);  // already hovered
    EXPECT_EQ(focus.nPlays, 1);
    root.OnButtonDown(21, 15, kLeft);
    root.OnButtonUp(21, 15, kLeft);
    // The push sound is played once for the whole click.
    EXPECT_EQ(pushed.nPlays, 1);
    root.OnMouseMove(100, 100, kLeft);
    EXPECT_EQ(p->GetButtonStatus(), MGLSpriteButton::statusPushed);
    root.OnMouseMove(20, 15, kLeft);
    // Coming back to the pushed button plays the focus sound again, since the pointer had left it
    // in between.
    EXPECT_EQ(focus.nPlays, 2);
    // Disabled: no sound.
    root.OnMouseMove(100, 100, kLeft);
    // Disabled while the pointer is away, so the next move would be a new hover and would sound if
    // the button were enabled.
    p->SetEnable(false);
    root.OnMouseMove(20, 15, kLeft);
    EXPECT_EQ(focus.nPlays, 2);
}

TEST(SpriteButton, CaptionHitsAndBounds) {
    MGLSprite root;
    auto* p = new MGLSpriteButton();
    MirelGL::MGLTextStyle style;
    style.font.strFace = u"DejaVu Sans";
    style.font.nSize = 16;
    // The area open to the text is 100 x 40 pixels, as the bounds include 99 and 39.
    style.context.rectWritable = MirelGL::MGLBoundRect{0, 0, 99, 39};
    // One text colour for each of the eight statuses, in the order of their numbers.
    const uint32_t colors[8] = {0xFFFFFFFF, 0xFFFFFF00, 0xFF00FF00, 0xFF00FFFF,
                                0xFFFF0000, 0xFFFF00FF, 0xFF808080, 0xFF404040};
    // Here the rectangle is not sensitive and there is no image, so hits and bounds can come only
    // from the caption. The mask is left at its default.
    p->SetupSimpleButton(nullptr, false, nullptr, MirelGL::MGLSize{0, 0}, &style, colors, nullptr);
    root.AttachChild(p);
    p->SetText(SSystem::SString("OK"));
    MirelGL::MGLPoint offset;
    MirelGL::MGLImage* pCaption = p->GetCaptionImage(MGLSpriteButton::statusNormal, &offset);
    ASSERT_NE(pCaption, nullptr);
    // Only the statuses of the mask have captions.
    EXPECT_EQ(p->GetCaptionImage(MGLSpriteButton::statusActive), nullptr);
    const MirelGL::MGLSize size = pCaption->GetImageSize();
    // The offset says where the caption lies within the button; its middle must be hit.
    EXPECT_TRUE(p->IsHit(offset.x + size.width / 2.0, offset.y + size.height / 2.0));
    // One pixel beyond the right edge of the caption is outside.
    EXPECT_FALSE(p->IsHit(offset.x + size.width + 1.0, offset.y));
    MirelGL::MGLBoundRect bounds;
    ASSERT_TRUE(p->GetBounds(&bounds));
    EXPECT_LE(bounds.left, offset.x);
    // The right bound is the last pixel itself, hence the - 1: a caption 20 wide at offset 5 would
    // end at 24.
    EXPECT_GE(bounds.right, offset.x + size.width - 1);
    // The caption goes with the text.
    p->SetText(SSystem::SString(""));
    EXPECT_EQ(p->GetCaptionImage(MGLSpriteButton::statusNormal), nullptr);
    EXPECT_FALSE(p->IsHit(offset.x + size.width / 2.0, offset.y + size.height / 2.0));
}
