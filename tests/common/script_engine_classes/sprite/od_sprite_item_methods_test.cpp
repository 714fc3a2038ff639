// The Sprite methods on descendants by ID path, on actions, timers and
// listeners, and for capture and focus: scripts on sprite trees without a
// window, actions run by the test as a frame would run them, and the
// hand-over of actions to sprites (run under the address sanitizer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/sprite/od_sprite_class.h"
#include "common/script_engine_classes/sprite/sprite_input_machine.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_action.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_script_host_vm.h"

using SpriteScriptTest::SpriteInputMachine;

namespace {

// A sprite that shows the last font and size given to it as its text.
class ItemFontProbe : public MirelGL::MGLSprite {
public:
    // Turns the call into text a script can read back: setSpriteTextFont with "Serif" and 24 shows
    // as Serif:24, and a call without a size as Sans:0.
    void SetTextFont(const SSystem::SString& strFont, int32_t nSize) override {
        m_strText = strFont;
        m_strText += SSystem::SString(u":");
        m_strText += SSystem::SString(std::to_string(nSize).c_str());
    }
    SSystem::SString GetText() override { return m_strText; }

private:
    SSystem::SString m_strText;
};

// The machine with three more host functions:
//   newFontProbe()        a Sprite owning an ItemFontProbe
//   duration(action, ms)  sets the engine action's duration
//   runActions(s, ms)     the sprite's action step, as a frame runs it
class ItemMachine : public SpriteInputMachine {
public:
    // The functions are defined before any script runs, which lets the case scripts call them like
    // built-in ones. They are static and take all they need from their arguments; the this given
    // as user data goes unread.
    ItemMachine() {
        Machine().DefineFunction(u"newFontProbe", &NewFontProbe, this);
        Machine().DefineFunction(u"duration", &Duration, this);
        Machine().DefineFunction(u"runActions", &RunActions, this);
    }

private:
    static Ondrel::ODObject* NewFontProbe(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                                          Ondrel::ODObject**, int32_t) {
        // The object owns the probe, so the script's last reference to it ends the sprite as well.
        return Ondrel::odNewNativeObject(pContext, u"Sprite", new ItemFontProbe, true);
    }
    static Ondrel::ODObject* Duration(Ondrel::ODContext*, void*, Ondrel::ODObject*,
                                      Ondrel::ODObject** ppArgs, int32_t nArgCount) {
        auto* pAction = Ondrel::odGetNative<MirelGL::MGLSprite::Action>(
            Ondrel::odArgument(ppArgs, nArgCount, 0));
        // Anything that holds no action, such as an object whose action has ended, is passed over
        // without an error.
        if (pAction != nullptr) {
            pAction->m_msecDuration =
                static_cast<uint32_t>(Ondrel::odArgInteger(ppArgs, nArgCount, 1, 0));
        }
        return nullptr;
    }
    static Ondrel::ODObject* RunActions(Ondrel::ODContext*, void*, Ondrel::ODObject*,
                                        Ondrel::ODObject** ppArgs, int32_t nArgCount) {
        auto* pSprite =
            Ondrel::odGetNative<MirelGL::MGLSprite>(Ondrel::odArgument(ppArgs, nArgCount, 0));
        if (pSprite != nullptr) {
            // The lock is held across the whole step, and each Lock needs its Unlock before the
            // function returns.
            pSprite->Lock(-1);
            pSprite->RunActions(Ondrel::odArgInteger(ppArgs, nArgCount, 1, 16));
            pSprite->Unlock();
        }
        return nullptr;
    }
};

struct ItemCase {
    const char* pszName;
    std::string script;
    std::vector<std::string> lines;
    std::string error;  // the message left pending; empty: none
};

// Every case gets a new ItemMachine, so trees, focus and listeners start empty. A script that
// should fail still has its lines compared, which shows how far it came before the error.
void RunItemCases(const std::vector<ItemCase>& cases) {
    for (const ItemCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ItemMachine machine;
        const std::string error = machine.Run(c.script);
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        EXPECT_EQ(machine.Lines(), c.lines);
    }
}

// A tree s > a > b, with "s" holding every script object.
const std::string kItemTree =
    "Sprite s = new Sprite(); Sprite a = new Sprite(); a.setID(\"a\");\n"
    "Sprite b = new Sprite(); b.setID(\"b\"); s.addChild(a); a.addChild(b);\n";

}  // namespace

// Paths are relative to the sprite called and go one ID per level, with a backslash between. The
// four backslashes in the source become two in the script and one in the path. In the first case b
// has priority 7, yet s.getSpritePriority("b") gives 0, because b is a child of a and not of s.
// What finds nothing reads as 0, false, an empty text or null, and setters on it change nothing.
TEST(ODSpriteItemScripts, ByPath) {
    // In the loop case every round adds 1 for a Rect and 10 for the null of an unknown ID, so six
    // rounds give 66. Each Rect starts at x = 5 and gets i added: the one kept at i = 2 has 7 and
    // the last 10, while same stays 0 as no Rect equals the one before it. The sprite itself still
    // answers 5, so the changes do not reach it.
    RunItemCases({
        {"setters and getters reach the descendant; a path that finds nothing does not",
         kItemTree +
             "s.setSpriteTransparency(\"a\\\\b\", 50); s.setSpriteVisible(\"a\", false);\n"
             "s.changeSpritePriority(\"a\\\\b\", 7); s.setSpriteEnable(\"a\\\\b\", true);\n"
             "emit(b.getTransparency(), a.isVisible(), b.getPriority());\n"
             "emit(s.getSpriteTransparency(\"a\\\\b\"), s.isSpriteVisible(\"a\"),\n"
             "     s.getSpritePriority(\"a\\\\b\"), s.isSpriteVisible(\"a\\\\b\"));\n"
             "s.setSpriteTransparency(\"a\\\\x\", 9); s.setSpriteVisible(\"x\", true);\n"
             "emit(s.getSpriteTransparency(\"a\\\\x\"), s.isSpriteVisible(\"x\"),\n"
             "     s.getSpritePriority(\"b\"), s.getSpriteText(\"a\\\\x\") == \"\",\n"
             "     s.getSpriteRectangle(\"a\\\\x\") == null, s.isSpriteButtonChecked(\"q\"),\n"
             "     s.getSpriteScrollPos(\"q\"), s.isSpriteEnabled(\"q\"));\n",
         {"50 false 7", "50 false 7 true", "0 false 0 true true false 0 false"},
         ""},
        {"setSpriteTextFont passes the size, and 0 without it",
         "Sprite s = new Sprite(); Sprite p = newFontProbe(); p.setID(\"p\"); s.addChild(p);\n"
         "s.setSpriteTextFont(\"p\", \"Serif\", 24); emit(s.getSpriteText(\"p\"));\n"
         "s.setSpriteTextFont(\"p\", \"Sans\"); emit(p.getText());\n"
         "s.setSpriteTextFont(\"nobody\", \"Mono\", 3); emit(p.getText());\n",
         {"Serif:24", "Sans:0", "Sans:0"},
         ""},
        {"paths given as String literals, variables, sums and null",
         "Sprite s = new Sprite(); Sprite a = new Sprite(); a.setID(\"7\"); s.addChild(a);\n"
         "String p = \"7\"; s.setSpriteTransparency(\"\" + 7, 30);\n"
         "emit(a.getTransparency(), s.getSpriteTransparency(p), s.getSpriteTransparency(\"7\"),\n"
         "     s.getSpriteTransparency(null), s.getSpriteTransparency(p + \"\\\\x\"));\n",
         {"30 30 30 0 0"},
         ""},
        {"texts given as Strings and null; each Rect a record of its own; a null path the sprite "
         "itself",
         "Sprite s = new Sprite(); RectangleSprite r = new RectangleSprite(); r.setID(\"r\");\n"
         "s.addChild(r); r.setRectangleSize(30, 10); r.setPosition(5, 6);\n"
         "TextSprite t = new TextSprite(); t.setID(\"t\"); s.addChild(t);\n"
         "String x = \"x\"; s.setSpriteText(\"t\", x); emit(s.getSpriteText(\"t\"));\n"
         "s.setSpriteText(\"t\", x + 1); emit(t.getText());\n"
         "s.setSpriteText(\"t\", null); emit(s.getSpriteText(\"t\") == \"\");\n"
         "Rect a = s.getSpriteRectangle(\"r\"); Rect b = s.getSpriteRectangle(\"r\");\n"
         "a.x = 99; emit(a == b, a != null, b.x, b.y, b.w, b.h, a.x);\n"
         "emit(s.getSpriteRectangle(null) == null, s.getSpriteRectangle(\"q\") != null);\n",
         {"x", "x1", "true", "false true 5 6 30 10 99", "false false"},
         ""},
        {"a path and a text held by untyped variables, in the same call",
         "Sprite s = new Sprite(); TextSprite t = new TextSprite(); t.setID(\"7\");\n"
         "s.addChild(t); var p = \"7\"; var x = \"8\"; s.setSpriteText(p, x);\n"
         "emit(t.getText(), s.getSpriteText(p)); x = null; s.setSpriteText(p, x);\n"
         "emit(s.getSpriteText(\"7\") == \"\", p);\n",
         {"8 8", "true 7"},
         ""},
        {"Rects asked for in a loop: each a new record, a kept one keeps its values, a changed one "
         "changes only itself",
         "Sprite s = new Sprite(); RectangleSprite r = new RectangleSprite(); r.setID(\"r\");\n"
         "s.addChild(r); r.setRectangleSize(30, 10); r.setPosition(5, 6);\n"
         "Rect kept = null; Rect prev = null; int n = 0; int same = 0;\n"
         "for (int i = 0; i < 6; i++) {\n"
         "  Rect q = s.getSpriteRectangle(\"r\"); if (q != null) { n++; }\n"
         "  if (q === prev || q == prev) { same++; } q.x = q.x + i; if (i == 2) { kept = q; }\n"
         "  if (s.getSpriteRectangle(\"none\") == null) { n += 10; } prev = q;\n"
         "}\n"
         "emit(n, same, kept.x, kept.w, prev.x, kept === prev, kept == prev);\n"
         "emit(s.getSpriteRectangle(\"r\").x, s.getSpriteRectangle(\"r\") === prev);\n",
         {"66 0 7 30 10 false false", "5 false"},
         ""},
        {"the methods check their this",
         "Sprite a = new Sprite(); Sprite b = new Sprite(); a.addChild(b);\n"
         "Sprite c = a.getChildAt(0); b = null; c.getSpriteText(\"a\");\n",
         {},
         "this が Sprite ではありません"},
    });
}

// tick and button drive the listeners directly, as no window sends input. A listener's own emit
// comes before the line of the emit that called button, since arguments are worked out first:
// hence "a" and then "true".
TEST(ODSpriteItemScripts, TimersListenersAndFocus) {
    // The second addTimer of t is dropped, so one tick emits one line, and removing u, which was
    // not added, leaves the count at 1. Detaching b while a is attached changes nothing; attaching
    // b replaces a, so the next press emits only "b". For the focus case the flag 0x20 is set
    // first, and once c has the focus its flags also contain 0x10.
    RunItemCases({
        {"addTimer twice keeps one; removeTimer of an unknown timer changes nothing",
         "class T extends SpriteTimer {\n"
         "  boolean onTimer(Sprite s, int ms) { emit(\"tick\", ms); return false; }\n"
         "}\n"
         "Sprite s = new Sprite(); T t = new T(); T u = new T();\n"
         "s.addTimer(t); s.addTimer(t); emit(timerCount(s)); tick(s, 5);\n"
         "s.removeTimer(u); emit(timerCount(s)); s.removeTimer(t); emit(timerCount(s));\n"
         "s.addTimer(null); s.removeTimer(null); emit(timerCount(s));\n",
         {"1", "tick 5", "1", "0", "0"},
         ""},
        {"detachMouseListener with another listener leaves the attached one",
         "class L extends SpriteMouseListener {\n"
         "  String name;\n"
         "  boolean onLButtonDown(Sprite s, double x, double y, long f) {\n"
         "    emit(name); return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); L a = new L(); a.name = \"a\"; L b = new L(); b.name = \"b\";\n"
         "s.attachMouseListener(a); s.detachMouseListener(b); emit(button(s, 0, 1, 1, 0));\n"
         "s.attachMouseListener(b); emit(button(s, 0, 1, 1, 0));\n"
         "s.detachMouseListener(b); emit(mouseListened(s), button(s, 0, 1, 1, 0));\n"
         "s.attachMouseListener(null); s.detachMouseListener(null); emit(mouseListened(s));\n",
         {"a", "true", "b", "true", "false false", "false"},
         ""},
        {"hasKeyFocus before any focus, after it and after it was killed",
         "Sprite s = new Sprite(); Sprite c = new Sprite(); s.addChild(c);\n"
         "c.modifyUIFlag(0x20); emit(c.hasKeyFocus(), s.hasKeyFocus());\n"
         "c.setKeyFocus(); emit(c.hasKeyFocus(), (c.getUIFlag() & 0x10) != 0);\n"
         "c.killKeyFocus(); emit(c.hasKeyFocus());\n"
         "c.setMouseCapture(); c.releaseMouseCapture(); s.setMouseCapture();\n",
         {"false false", "true true", "false"},
         ""},
    });
}

// Time is given by hand through runActions. In the first case the action lasts 100 ms and goes
// from transparency 100 to 0 and to the position (40, 20): after 50 ms it stands at 50 and x = 20,
// and the next 60 ms pass the end, which leaves 0 and (40, 20) exactly. The sprite then deletes
// the action, so the script's object has nothing left and its next call raises the error.
TEST(ODSpriteItemScripts, Actions) {
    // In the hand-over case the action is given a new target while it runs: at 50 ms the sprite is
    // at x = 50, setMoveTo(s, 0, 50) rewrites the curve, and after 60 ms more the sprite ends at y
    // = 50. In the last case a stays with s and m with t, so the counts are 1 0, then 1 1, and no
    // refusal raises an error.
    RunItemCases({
        {"setActionLinearTo: the action runs on the sprite, borrowed by the script",
         "Sprite s = new Sprite(); s.setTransparency(100);\n"
         "SpriteAction a = s.setActionLinearTo(100, 0, new Vector2D(40, 20), null, 1.0, 1.0);\n"
         "emit(s.isAction(), actionCount(s), curve(a, 4));\n"
         "runActions(s, 50); emit(s.getTransparency(), s.getPosition().x);\n"
         "s.pauseAllAction(); s.restartAllAction();\n"
         "runActions(s, 60); emit(s.isAction(), s.getTransparency(),\n"
         "     s.getPosition().x, s.getPosition().y);\n"
         "a.setMoveTo(s, 1, 1);\n",
         {"true 1 100 66.6666666667 33.3333333333 0", "50 20.", "false 0 40. 20."},
         "this が SpriteAction ではありません"},
        {"flushAction ends every action at once",
         "Sprite s = new Sprite();\n"
         "SpriteAction a = s.setActionLinearTo(1000, 80); SpriteAction b = s.setActionLinearTo(\n"
         "    500, 0, null, new Vector2D(3, 4));\n"
         "emit(actionCount(s)); s.flushAction(); emit(s.isAction(), s.getZoom().x);\n"
         "b.setZoomTo(s, 1, 1);\n",
         {"2", "false 3."},
         "this が SpriteAction ではありません"},
        {"an action without duration ends as it is made: the object holds nothing",
         "Sprite s = new Sprite();\n"
         "SpriteAction a = s.setActionLinearTo(0, 30, new Vector2D(5, 6));\n"
         "emit(s.isAction(), s.getTransparency(), s.getPosition().y);\n"
         "a.setTransparencyTo(s, 1);\n",
         {"false 30 6."},
         "this が SpriteAction ではありません"},
        {"addAction hands the action over: the object answers until the action ends",
         "Sprite s = new Sprite(); SpriteAction a = new SpriteAction();\n"
         "a.setMoveTo(s, 100, 0, 1.0, 1.0); duration(a, 100); s.addAction(a);\n"
         "emit(actionCount(s)); runActions(s, 50); emit(s.getPosition().x);\n"
         "a.setMoveTo(s, 0, 50, 1.0, 1.0); emit(words(a));\n"
         "runActions(s, 60); emit(s.isAction(), s.getPosition().y);\n"
         "a.setMoveTo(s, 1, 1);\n",
         {"1", "50.", "7 0", "false 50."},
         "this が SpriteAction ではありません"},
        {"an action already held is refused: added twice, to two sprites, or made by the sprite",
         "Sprite s = new Sprite(); Sprite t = new Sprite(); SpriteAction a = new SpriteAction();\n"
         "a.setMoveTo(s, 10, 0); duration(a, 100); s.addAction(a); s.addAction(a);\n"
         "t.addAction(a); emit(actionCount(s), actionCount(t));\n"
         "SpriteAction c = a; t.addAction(c);\n"
         "SpriteAction m = t.setActionLinearTo(100, 9); t.addAction(m); s.addAction(m);\n"
         "emit(actionCount(s), actionCount(t));\n"
         "s.addAction(null);\n"
         "runActions(s, 200); runActions(t, 200); emit(actionCount(s), actionCount(t));\n"
         "s.flushAction(); t.flushAction(); emit(a.toString() != null);\n",
         {"1 0", "1 1", "0 0", "true"},
         ""},
    });
}

// A duplicate of an owning SpriteAction shares the holder: handing the
// action over through one leaves the other holding nothing, and the action
// is the sprite's alone (one deletion, under the address sanitizer).
TEST(ODSpriteItemMethods, HandOverThroughADuplicate) {
    ItemMachine machine;
    Ondrel::ODContext* pContext = machine.Machine().Context();
    Ondrel::ODObject* pAction = pContext->NewObject(u"SpriteAction");
    ASSERT_NE(pAction, nullptr);
    // Both objects are asked for their engine action below and give the same pointer, so ownership
    // is one thing they share and not one each.
    Ondrel::ODObject* pCopy = pAction->Duplicate(pContext);
    ASSERT_NE(pCopy, nullptr);
    auto* pEngine = Ondrel::odGetNative<MirelGL::MGLSpriteAction>(pCopy);
    ASSERT_NE(pEngine, nullptr);
    EXPECT_EQ(Ondrel::odGetNative<MirelGL::MGLSpriteAction>(pAction), pEngine);
    // Long enough to be still running through the checks and short enough to end in the one step
    // of 60 below.
    pEngine->m_msecDuration = 50;
    Ondrel::ODObject* pSprite = pContext->NewObject(u"Sprite");
    auto* pEngineSprite = Ondrel::odGetNative<MirelGL::MGLSprite>(pSprite);
    ASSERT_NE(pEngineSprite, nullptr);
    // FindMethod gives a counted reference that is released at the end, unlike PeekMethod in the
    // tests that follow.
    Ondrel::ODFunctionObject* pAdd = pContext->FindClass(u"Sprite")->FindMethod(u"addAction");
    ASSERT_NE(pAdd, nullptr);
    // The method is called as a script call would, with pCopy as its single argument; the sprite
    // becomes the owner in this call.
    pContext->ReleaseObject(pContext->CallFunction(pAdd, pSprite, &pCopy, 1, 1, nullptr));
    EXPECT_EQ(pEngineSprite->GetActionCount(), 1u);
    EXPECT_EQ(pEngineSprite->GetAction(0), pEngine);
    // The copy borrows the running action; the original holds nothing.
    EXPECT_EQ(Ondrel::odGetNative<MirelGL::MGLSpriteAction>(pCopy), pEngine);
    EXPECT_EQ(Ondrel::odGetNative<MirelGL::MGLSpriteAction>(pAction), nullptr);
    // Neither can hand it over again.
    pContext->ReleaseObject(pContext->CallFunction(pAdd, pSprite, &pAction, 1, 1, nullptr));
    pContext->ReleaseObject(pContext->CallFunction(pAdd, pSprite, &pCopy, 1, 1, nullptr));
    // The two refused calls neither added the action a second time nor, as the next line shows,
    // raised an error.
    EXPECT_EQ(pEngineSprite->GetActionCount(), 1u);
    EXPECT_EQ(pContext->GetException(), nullptr);
    // The original goes while the action still runs. It holds nothing by now, so its release
    // cannot take the action from under the sprite.
    pContext->ReleaseObject(pAction);
    // 60 is past the duration of 50, so the action ends and the sprite deletes it; pEngine is a
    // stale pointer from here on.
    pEngineSprite->RunActions(60);
    EXPECT_EQ(pEngineSprite->GetActionCount(), 0u);
    EXPECT_EQ(Ondrel::odGetNative<MirelGL::MGLSpriteAction>(pCopy), nullptr);
    pContext->ReleaseObject(pCopy);
    pContext->ReleaseObject(pAdd);
    pContext->ReleaseObject(pSprite);
}

// The methods by ID path and Sprite's own methods that copy their text
// borrow their String arguments (compiled code may pass a String literal as
// one String kept for its call site); the others are not marked.
TEST(ODSpriteItemMethods, PathMethodsBorrowTheirStrings) {
    ItemMachine machine;
    Ondrel::ODContext* pContext = machine.Machine().Context();
    Ondrel::ODClass* pSprite = pContext->FindClass(u"Sprite");
    ASSERT_NE(pSprite, nullptr);
    size_t nMarked = 0;
    // The list is walked entry by entry and looked up in the class, so an entry whose name matches
    // no method fails as well.
    for (const Ondrel::ODBorrowedStringsEntry& entry : Ondrel::odSpriteItemBorrowedStrings()) {
        Ondrel::ODFunctionObject* pMethod = pSprite->PeekMethod(entry.pwszName);
        ASSERT_NE(pMethod, nullptr);
        ASSERT_EQ(pMethod->GetPrototypeCount(), 1u);
        EXPECT_TRUE(pMethod->GetPrototype(0)->BorrowsStrings());
        ++nMarked;
    }
    // Fixes the size of the list: adding or dropping an entry has to be matched here, and an empty
    // list cannot pass the loop unnoticed.
    EXPECT_EQ(nMarked, 21u);
    // Sprite's own methods that copy their text.
    for (const char16_t* pwszName :
         {u"setID", u"getItemAs", u"loadImage", u"setText", u"setTextFont"}) {
        Ondrel::ODFunctionObject* pMethod = pSprite->PeekMethod(pwszName);
        ASSERT_NE(pMethod, nullptr);
        ASSERT_EQ(pMethod->GetPrototypeCount(), 1u);
        EXPECT_TRUE(pMethod->GetPrototype(0)->BorrowsStrings());
    }
    for (const char16_t* pwszName :
         {u"addTimer", u"addAction", u"setActionLinearTo", u"addChild", u"getText"}) {
        Ondrel::ODFunctionObject* pMethod = pSprite->PeekMethod(pwszName);
        ASSERT_NE(pMethod, nullptr);
        for (uint32_t i = 0; i < pMethod->GetPrototypeCount(); ++i) {
            EXPECT_FALSE(pMethod->GetPrototype(i)->BorrowsStrings());
        }
    }
}

namespace {

// The script's lines and error, run interpreted, as VM code and as machine
// code.
std::vector<std::string> RunItemScriptAs(const std::string& script, bool bCompile, bool bNative) {
    // Declared outside the block because it has to outlive the machine, whose VM is given a
    // pointer to it; it stays null for the interpreter.
    VCSMirel2::ScriptHostVM* pEnvironment = nullptr;
    std::vector<std::string> lines;
    {
        ItemMachine machine;
        Ondrel::ODVirtualMachine& vm = machine.Machine().VM();
        // bNative matters only with bCompile: false, false interprets, true, false runs VM code
        // and true, true machine code.
        if (bCompile) {
            pEnvironment = new VCSMirel2::ScriptHostVM();
            vm.SetMirelVM(pEnvironment);
            // The settings come before Run, so that the whole script runs under them.
            vm.SetCompileFunctions(true);
            vm.SetCompileNative(bNative);
        }
        const std::string error = machine.Run(script);
        lines = machine.Lines();
        // The error goes last, as an empty text if there was none, so comparing two of these
        // vectors compares lines and error together.
        lines.push_back(error);
    }
    // Runs after the machine is gone: shutting the environment down first would leave the VM with
    // a pointer to a deleted object.
    if (pEnvironment != nullptr) {
        pEnvironment->Shutdown();
        delete pEnvironment;
    }
    return lines;
}

}  // namespace

// The methods by path called with String literals from compiled functions
// (VM code and machine code) give what the interpreter gives: in a loop,
// with a literal text kept by the sprite, and with an error raised on a
// freed this.
TEST(ODSpriteItemMethods, CompiledCallsWithStringLiterals) {
    // Each round adds the text, ten times i, whether the Rect of r exists and whether an unknown
    // sprite is visible: "x0truefalse", "x10truefalse", "x20truefalse". Then k takes "x", which
    // the later setText("z") does not change, and gets "z" twice, once over the new path a\t2 and
    // once from t. With the final "y" this makes "xzzy". The ID goes back to "t" before f returns,
    // so the second call finds the same path.
    const std::string script =
        "Sprite s = new Sprite(); RectangleSprite r = new RectangleSprite(); r.setID(\"r\");\n"
        "s.addChild(r); r.setRectangleSize(30, 10); Sprite a = new Sprite(); a.setID(\"a\");\n"
        "s.addChild(a); TextSprite t = new TextSprite(); t.setID(\"t\"); a.addChild(t);\n"
        "function f(Sprite s) { String u = \"\";\n"
        "  for (int i = 0; i < 3; i += 1) {\n"
        "    s.setSpriteText(\"a\\\\t\", \"x\"); s.setSpriteTransparency(\"a\\\\t\", 10 * i);\n"
        "    u += s.getSpriteText(\"a\\\\t\") + s.getSpriteTransparency(\"a\\\\t\") +\n"
        "         (s.getSpriteRectangle(\"r\") != null) + s.isSpriteVisible(\"q\");\n"
        "  }\n"
        "  String k = t.getText(); Sprite w = s.getItemAs(\"a\\\\t\"); w.setText(\"z\");\n"
        "  w.setID(\"t2\"); k += s.getSpriteText(\"a\\\\t2\") + t.getText(); w.setID(\"t\");\n"
        "  s.setSpriteText(\"a\\\\t\", \"y\");\n"
        "  return u + k + t.getText(); }\n"
        "emit(f(s)); emit(f(s));\n"
        "Sprite b = new Sprite(); Sprite c = new Sprite(); b.addChild(c);\n"
        "Sprite d = b.getChildAt(0); c = null;\n"
        "function g(Sprite d) { return d.getSpriteText(\"a\"); }\n"
        "emit(g(d));\n";
    // The same steps as RunItemScriptAs, written out here because the count of kept literals can
    // be read only while the VM is alive.
    auto run = [&](bool bCompile, bool bNative) {
        VCSMirel2::ScriptHostVM* pEnvironment = nullptr;
        std::vector<std::string> lines;
        {
            ItemMachine machine;
            Ondrel::ODVirtualMachine& vm = machine.Machine().VM();
            if (bCompile) {
                pEnvironment = new VCSMirel2::ScriptHostVM();
                vm.SetMirelVM(pEnvironment);
                vm.SetCompileFunctions(true);
                vm.SetCompileNative(bNative);
            }
            lines = machine.Lines();
            const std::string error = machine.Run(script);
            lines = machine.Lines();
            lines.push_back(error);
            // The interpreter is left out, as literals are kept for compiled call sites. The count
            // is a lower bound, so further literals do not fail it.
            if (bCompile) {
                // The literals of the calls went as Strings kept for them.
                EXPECT_GE(Ondrel::odKeptLiteralCount(&vm), 7u);
            }
        }
        if (pEnvironment != nullptr) {
            pEnvironment->Shutdown();
            delete pEnvironment;
        }
        return lines;
    };
    const std::vector<std::string> interpreted = run(false, false);
    // Two emitted results and the error. The emit around g(d) writes no line, because the error is
    // raised while its argument is worked out.
    ASSERT_EQ(interpreted.size(), 3u);
    EXPECT_EQ(interpreted[0], "x0truefalsex10truefalsex20truefalsexzzy");
    EXPECT_NE(interpreted[2].find("this が Sprite ではありません"), std::string::npos);
    // Equality covers the error text too, so compiled code has to raise the same message as the
    // interpreter.
    EXPECT_EQ(run(true, false), interpreted);
    EXPECT_EQ(run(true, true), interpreted);
}

// The methods by path called with object arguments from compiled functions
// give what the interpreter gives: a String local, a null one, each call's
// Rect a record of its own, a script subclass's override of a native
// method, and an error raised on a freed this at its line.
TEST(ODSpriteItemMethods, CompiledCallsWithObjectArguments) {
    // One round gives "false,30,10,x0,ot,false;": the two Rects differ as objects, yet both show
    // the size 30 by 10, s answers the text just set, and the Probe its override, "o" and the ID.
    // The null path q means s itself, so its Rect is not null. The second call passes s for o, so
    // the same call site meets the native method after the override.
    const std::string script =
        "Sprite s = new Sprite(); RectangleSprite r = new RectangleSprite(); r.setID(\"r\");\n"
        "s.addChild(r); r.setRectangleSize(30, 10); TextSprite t = new TextSprite();\n"
        "t.setID(\"t\"); s.addChild(t);\n"
        "class Probe extends Sprite { String getSpriteText(String id) { return \"o\" + id; } }\n"
        "function f(Sprite s, Sprite o) { String u = \"\"; String p = \"r\"; String q = null;\n"
        "  String n = \"t\";\n"
        "  for (int i = 0; i < 3; i += 1) {\n"
        "    s.setSpriteText(n, \"x\" + i); Rect a = s.getSpriteRectangle(p);\n"
        "    Rect b = s.getSpriteRectangle(p);\n"
        "    u += (a == b) + \",\" + a.w + \",\" + b.h + \",\" + s.getSpriteText(n) + \",\" +\n"
        "         o.getSpriteText(n) + \",\" + (s.getSpriteRectangle(q) == null) + \";\";\n"
        "    s.setSpriteText(q, \"y\");\n"
        "  }\n"
        "  return u; }\n"
        "emit(f(s, new Probe())); emit(f(s, s));\n"
        "Sprite b = new Sprite(); Sprite c = new Sprite(); b.addChild(c);\n"
        "Sprite d = b.getChildAt(0); c = null;\n"
        "function g(Sprite d) { String p = \"a\";\n"
        "  return d.getSpriteRectangle(p); }\n"
        "emit(g(d));\n";
    auto run = [&](bool bCompile, bool bNative) {
        return RunItemScriptAs(script, bCompile, bNative);
    };
    const std::vector<std::string> interpreted = run(false, false);
    ASSERT_EQ(interpreted.size(), 3u);
    // The first 24 characters are just the first round; the later rounds are covered by the
    // comparisons between the three forms.
    EXPECT_EQ(interpreted[0].substr(0, 24), "false,30,10,x0,ot,false;");
    EXPECT_NE(interpreted[2].find("this が Sprite ではありません"), std::string::npos);
    EXPECT_EQ(run(true, false), interpreted);
    EXPECT_EQ(run(true, true), interpreted);
}

// The methods by path on a `this` of every kind, one after the other in one
// loop: an owned Sprite, a borrowed one, an engine subclass's object, a
// script subclass's, and one whose sprite is gone (its error at its line).
// Compiled code gives what the interpreter gives.
TEST(ODSpriteItemMethods, CallsOnThisOfEveryKind) {
    // The array holds s, the borrowed a, r and p, and i % 4 visits each twice. The path a\t exists
    // below s and p only: s gives "v0,30;", a and r give ",-;" for an empty text and no Rect, and
    // p gives "v3,-;" because its q has a text but no r. Rounds 4 to 7 repeat this with the new
    // numbers, and the last texts are "v4" for t and "v7" for v.
    const std::string script =
        "Sprite s = new Sprite(); Sprite a = new Sprite(); a.setID(\"a\"); s.addChild(a);\n"
        "RectangleSprite r = new RectangleSprite(); r.setID(\"r\"); a.addChild(r);\n"
        "r.setRectangleSize(30, 10); TextSprite t = new TextSprite(); t.setID(\"t\");\n"
        "a.addChild(t);\n"
        "class Plain extends Sprite { }\n"
        "Plain p = new Plain(); Sprite q = new Sprite(); q.setID(\"a\"); p.addChild(q);\n"
        "TextSprite v = new TextSprite(); v.setID(\"t\"); q.addChild(v);\n"
        "Sprite[] all = new Sprite[4]; all[0] = s; all[1] = s.getChildAt(0); all[2] = r;\n"
        "all[3] = p;\n"
        "function f(Sprite[] all) { String u = \"\";\n"
        "  for (int i = 0; i < 8; i += 1) { Sprite x = all[i % 4];\n"
        "    x.setSpriteText(\"a\\\\t\", \"v\" + i); Rect b = x.getSpriteRectangle(\"a\\\\r\");\n"
        "    u += x.getSpriteText(\"a\\\\t\") + \",\" + (b == null ? \"-\" : \"\" + b.w) + \";\";\n"
        "  }\n"
        "  return u + t.getText() + v.getText(); }\n"
        "emit(f(all));\n"
        "Sprite b = new Sprite(); Sprite c = new Sprite(); b.addChild(c);\n"
        "all[1] = b.getChildAt(0); c = null;\n"
        "function g(Sprite[] all) { String u = \"\";\n"
        "  for (int i = 0; i < 4; i += 1) {\n"
        "    u += all[i].getSpriteText(\"t\") + \";\"; }\n"
        "  return u; }\n"
        "emit(g(all));\n";
    const std::vector<std::string> interpreted = RunItemScriptAs(script, false, false);
    // The second part of the script emits nothing: g fails at all[1], whose sprite went with c =
    // null, before it can return the text of round 0. What remains is one line and the error.
    ASSERT_EQ(interpreted.size(), 2u);
    EXPECT_EQ(interpreted[0], "v0,30;,-;,-;v3,-;v4,30;,-;,-;v7,-;v4v7");
    EXPECT_NE(interpreted[1].find("this が Sprite ではありません"), std::string::npos);
    EXPECT_EQ(RunItemScriptAs(script, true, false), interpreted);
    EXPECT_EQ(RunItemScriptAs(script, true, true), interpreted);
}

// Classes and structures defined between calls (the machine's tables
// change): the Rect records that follow are still of the Rect class, in
// every form.
TEST(ODSpriteItemMethods, RectAfterTheClassTablesChange) {
    // f stays the same while a struct, a class and a global are added between its calls. Other has
    // the same four member names as Rect in another order, so a record read by that layout would
    // give 30,5 and not 5,30.
    const std::string script =
        "Sprite s = new Sprite(); RectangleSprite r = new RectangleSprite(); r.setID(\"r\");\n"
        "s.addChild(r); r.setRectangleSize(30, 10); r.setPosition(5, 6);\n"
        "function f(Sprite s) { String u = \"\";\n"
        "  for (int i = 0; i < 2; i += 1) { Rect a = s.getSpriteRectangle(\"r\");\n"
        "    u += \"\" + a.x + \",\" + a.w + \",\" + (a == null) + \";\"; }\n"
        "  return u; }\n"
        "emit(f(s));\n"
        "struct Other { int w; int h; int x; int y; }\n"
        "emit(f(s));\n"
        "class Another { int x; }\n"
        "emit(f(s));\n"
        "var global = 3;\n"
        "emit(f(s));\n";
    const std::vector<std::string> interpreted = RunItemScriptAs(script, false, false);
    // Four calls, four equal lines, and the empty text at the end says that no error was raised.
    EXPECT_EQ(interpreted,
              (std::vector<std::string>{"5,30,false;5,30,false;", "5,30,false;5,30,false;",
                                        "5,30,false;5,30,false;", "5,30,false;5,30,false;", ""}));
    EXPECT_EQ(RunItemScriptAs(script, true, false), interpreted);
    EXPECT_EQ(RunItemScriptAs(script, true, true), interpreted);
}

// The getters by path and setSpriteText say that they leave their caller
// alone (native code keeps its frame across their calls); the setters of
// numbers and flags, and the other methods, do not.
TEST(ODSpriteItemMethods, PathGettersLeaveTheirCallerAlone) {
    ItemMachine machine;
    Ondrel::ODClass* pSprite = machine.Machine().Context()->FindClass(u"Sprite");
    ASSERT_NE(pSprite, nullptr);
    // The rows with true must name the whole list of kept calls, since the size check at the end
    // counts 8; a method newly marked needs its row here and a new count.
    const struct {
        const char16_t* pwszName;
        bool bKept;
    } cases[] = {
        {u"getSpriteRectangle", true},
        {u"setSpriteText", true},
        {u"getSpriteText", true},
        {u"isSpriteVisible", true},
        {u"getSpritePriority", true},
        {u"getSpriteTransparency", true},
        {u"isSpriteEnabled", true},
        {u"isSpriteButtonChecked", true},
        {u"setSpriteTransparency", false},
        {u"setSpriteVisible", false},
        {u"setSpriteImage", false},
        {u"setSpriteTextFont", false},
        {u"addTimer", false},
        {u"getText", false},
    };
    for (const auto& c : cases) {
        Ondrel::ODFunctionObject* pMethod = pSprite->PeekMethod(c.pwszName);
        ASSERT_NE(pMethod, nullptr);
        for (uint32_t i = 0; i < pMethod->GetPrototypeCount(); ++i) {
            // The row's distance from the start of the table serves as its number in the message.
            EXPECT_EQ(pMethod->GetPrototype(i)->KeepsCaller(), c.bKept) << "case " << (&c - cases);
        }
    }
    EXPECT_EQ(Ondrel::odSpriteItemKeptCalls().size(), 8u);
}

// Calls that leave the caller alone and calls that do not, through the same
// call sites of one machine-code loop, give what the interpreter and VM
// code give: the kept natives on a sprite for some rounds, then an override
// in a script subclass at the same sites and back, with a native that is
// not marked between them and locals of the frame carried across every
// call; then a Rect given for the path, and a this whose sprite is gone,
// each raising its error at its line after kept calls in the same loop.
TEST(ODSpriteItemMethods, KeptAndOtherCallsAtOneSite) {
    // all[i] is s for rounds 0 to 3 and 6, and one shared Probe for 4, 5 and 7, so the call sites
    // change from the native methods to the overrides, back and over again. The Probe has no
    // children, so setSpriteText("t", ...) on it finds nothing.
    const std::string setup =
        "Sprite s = new Sprite(); RectangleSprite r = new RectangleSprite(); r.setID(\"r\");\n"
        "s.addChild(r); r.setRectangleSize(30, 10); TextSprite t = new TextSprite();\n"
        "t.setID(\"t\"); s.addChild(t);\n"
        "class Probe extends Sprite { String getSpriteText(String id) { return \"o\" + id; }\n"
        "  Rect getSpriteRectangle(String id) { return null; } }\n"
        "Sprite b = new Sprite(); Sprite c = new Sprite(); b.addChild(c);\n"
        "Sprite gone = b.getChildAt(0); c = null;\n"
        "Sprite[] all = new Sprite[8]; for (int i = 0; i < 8; i += 1) { all[i] = s; }\n"
        "all[4] = new Probe(); all[5] = all[4]; all[7] = all[4];\n";
    // The sum 562 in the first case is made of five widths of 30 (150), three Probe rounds of 100
    // (300), the values m = 3 * i (84) and the transparencies 0 to 7 (28); d is 0.5 + 84. The last
    // text is v6, since round 7 goes to the Probe. In the other two cases rounds 0 and 1 emit 30
    // and 60, and round 2 raises the error before its emit.
    const struct {
        const char* pszLoop;
        std::vector<std::string> expected;
    } cases[] = {
        {"function f(Sprite s, Sprite[] all) { String u = \"\"; int n = 0; double d = 0.5;\n"
         "  String p = \"r\"; String q = null;\n"
         "  for (int i = 0; i < 8; i += 1) { Sprite x = all[i]; int m = i * 3;\n"
         "    x.setSpriteText(\"t\", \"v\" + i); s.setSpriteTransparency(\"t\", i);\n"
         "    Rect a = x.getSpriteRectangle(p); d += m;\n"
         "    n += (a == null ? 100 : a.w) + m + s.getSpriteTransparency(\"t\");\n"
         "    u += x.getSpriteText(\"t\") + \",\" + (x.getSpriteRectangle(q) == null) + \";\";\n"
         "  }\n"
         "  return u + n + \",\" + d + \",\" + t.getText(); }\n"
         "emit(f(s, all));\n",
         {"v0,false;v1,false;v2,false;v3,false;ot,true;ot,true;v6,false;ot,true;562,84.5,v6", ""}},
        {"function f(Sprite s) { String p = \"r\"; Rect k = s.getSpriteRectangle(p); int n = 0;\n"
         "  for (int i = 0; i < 4; i += 1) { n += s.getSpriteRectangle(p).w;\n"
         "    if (i == 2) { n += s.getSpriteText(k).length(); } emit(n); }\n"
         "  return n; }\n"
         "emit(f(s));\n",
         {"30", "60", "関数の呼び出しで引数がプロトタイプに一致しません"}},
        {"function f(Sprite[] all) { String p = \"r\"; int n = 0;\n"
         "  for (int i = 0; i < 4; i += 1) { n += all[i].getSpriteRectangle(p).w; emit(n); }\n"
         "  return n; }\n"
         "all[2] = gone; emit(f(all));\n",
         {"30", "60", "this が Sprite ではありません"}},
    };
    for (const auto& c : cases) {
        const std::string script = setup + c.pszLoop;
        const std::vector<std::string> interpreted = RunItemScriptAs(script, false, false);
        // Stops here on a different size, as the loop below indexes both vectors together.
        ASSERT_EQ(interpreted.size(), c.expected.size()) << c.pszLoop;
        for (size_t i = 0; i < interpreted.size(); ++i) {
            EXPECT_NE(interpreted[i].find(c.expected[i]), std::string::npos)
                << interpreted[i] << " / " << c.expected[i];
        }
        // Here whole texts are compared, so everything the partial search above lets through must
        // still agree between the forms.
        EXPECT_EQ(RunItemScriptAs(script, true, false), interpreted) << c.pszLoop;
        EXPECT_EQ(RunItemScriptAs(script, true, true), interpreted) << c.pszLoop;
    }
}
