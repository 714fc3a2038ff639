// "SpriteKeyListener": key, character, input-method and command events
// delivered through the sprite core's entry points to listeners derived in
// script; the composition request read back whenever a value came back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script_engine_classes/sprite/od_sprite_key_listener_class.h"
#include "common/script_engine_classes/sprite/sprite_input_machine.h"
#include "common/sprite/mglx_sprite.h"

using SpriteScriptTest::SpriteInputMachine;

namespace {

// One script and the output expected from it. A failed comparison is reported under pszName, so
// the name states the rule that the case holds.
struct KeyCase {
    const char* pszName;
    std::string script;
    // Expected emit output, one entry per emit call, in call order, with the arguments joined by
    // single spaces. An empty argument leaves two spaces in a row, as in "1  0 0" for an empty
    // composition string.
    std::vector<std::string> lines;
};

// Runs the cases one after another. A failure in one doesn't stop the rest, because the checks
// inside are EXPECT and not ASSERT.
void RunKeyCases(const std::vector<KeyCase>& cases) {
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // A new machine for each case: the scripts reuse class names such as K with different
        // bodies, and emitted lines must not carry over into the next comparison.
        SpriteInputMachine machine;
        // Run has to come before Lines, which holds what the script emitted. When this check fails
        // the lines are still compared, which shows how far the script got.
        EXPECT_EQ(machine.Run(c.script), "");
        EXPECT_EQ(machine.Lines(), c.lines);
    }
}

}  // namespace

// Pins which values the request holds after the event. The void override shows the untouched
// request: flags 7, start 1 2, area 3 4 5 6, face Preset, size 9. Once a listener returns a value,
// true or false, the script object is read back over it. That object starts out zeroed and not as
// a copy of the request, so the native default, which returns false and sets nothing, still wipes
// the request to zeros and an empty face.
TEST(ODSpriteKeyListenerScripts, StartComposition) {
    // Each result line reads: returned value, flags, start x y, area x y w h, face, size. With
    // ptStart and fsFontStyle set to null, those two parts keep 1 2 and Preset 9, while flags
    // become 0 and the area 0 0 8 0 from the object. In the self-reference cases, clearing me
    // drops the last reference in mid-event; the values must still arrive, and keyListened is
    // false afterwards. There substring(0, 12) keeps "true 0 33 0 " with its trailing space, hence
    // the double space before false.
    RunKeyCases({
        {"ptStart set to (10, 20) with a false result still moves the start",
         "class K extends SpriteKeyListener {\n"
         "  boolean onStartComposition(Sprite s, SpriteKeyListener.StartComposition c) {\n"
         "    emit(c.nFlags, c.ptStart.x, c.rctArea.w, c.fsFontStyle.nSize);\n"
         "    c.nFlags = 1; c.ptStart.x = 10; c.ptStart.y = 20; return false; }\n"
         "}\n"
         "Sprite s = new Sprite(); K k = new K(); s.attachKeyListener(k);\n"
         "emit(startComposition(s));\n",
         // Members the script left take the new object's values.
         {"0 0 0 0", "false 1 10 20 0 0 0 0  0"}},
        {"area and font read back; the face outlives the event in the listener",
         "class K extends SpriteKeyListener {\n"
         "  boolean onStartComposition(Sprite s, SpriteKeyListener.StartComposition c) {\n"
         "    c.nFlags = 6; c.rctArea.x = -1; c.rctArea.y = 2; c.rctArea.w = 30;\n"
         "    c.rctArea.h = 40; c.fsFontStyle.strFace = \"Noto\"; c.fsFontStyle.nSize = 24;\n"
         "    return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); K k = new K(); s.attachKeyListener(k);\n"
         "emit(startComposition(s));\n",
         {"true 6 0 0 -1 2 30 40 Noto 24"}},
        {"members removed or null keep the request's values",
         "class K extends SpriteKeyListener {\n"
         "  boolean onStartComposition(Sprite s, SpriteKeyListener.StartComposition c) {\n"
         "    c.ptStart = null; c.fsFontStyle = null; c.rctArea.w = 8; return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); K k = new K(); s.attachKeyListener(k);\n"
         "emit(startComposition(s));\n",
         {"true 0 1 2 0 0 8 0 Preset 9"}},
        {"a void override changes nothing",
         "class V extends SpriteKeyListener {\n"
         "  void onStartComposition(Sprite s, SpriteKeyListener.StartComposition c) {\n"
         "    c.nFlags = 1; c.ptStart.x = 10; }\n"
         "}\n"
         "Sprite s = new Sprite(); V v = new V(); s.attachKeyListener(v);\n"
         "emit(startComposition(s));\n",
         {"false 7 1 2 3 4 5 6 Preset 9"}},
        {"the native default returns a value, false: the new object is read back",
         "Sprite s = new Sprite(); SpriteKeyListener k = new SpriteKeyListener();\n"
         "s.attachKeyListener(k); emit(startComposition(s));\n",
         {"false 0 0 0 0 0 0 0  0"}},
        {"a listener that drops its last reference during the event is read back",
         "class D extends SpriteKeyListener {\n"
         "  D me;\n"
         "  boolean onStartComposition(Sprite s, SpriteKeyListener.StartComposition c) {\n"
         "    me = null; c.ptStart.x = 33; return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); D d = new D(); d.me = d; s.attachKeyListener(d); d = null;\n"
         "String r = startComposition(s); emit(r.substring(0, 12), keyListened(s));\n",
         {"true 0 33 0  false"}},
        {"the face read back outlives a listener that goes at the end of the event",
         "class F extends SpriteKeyListener {\n"
         "  F me;\n"
         "  boolean onStartComposition(Sprite s, SpriteKeyListener.StartComposition c) {\n"
         "    me = null; c.fsFontStyle.strFace = \"A face long enough for the heap\";\n"
         "    c.fsFontStyle.nSize = 11; return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); F f = new F(); f.me = f; s.attachKeyListener(f); f = null;\n"
         "emit(startComposition(s), keyListened(s));\n",
         {"true 0 0 0 0 0 0 0 A face long enough for the heap 11 false"}},
    });
}

// Covers the events that hand over plain values or a filled object. The result of each override
// comes back to the caller as it is, and an event without an override answers false.
TEST(ODSpriteKeyListenerScripts, KeysCharsAndCommands) {
    // Lines emitted inside a listener precede the line with the results, since the event calls are
    // arguments of the outer emit and run first. Several inputs are picked to expose narrowing:
    // flags 0x100000000 must arrive as 4294967296, parameter 0x123456789 as 4886718345, and
    // character 0x8000 as 32768, not as a negative number. A composition string is cut to the
    // given count, so "abc" with count 2 arrives as "ab", start 0, count 2. Detaching b, which was
    // not attached, leaves a in place; after a is detached, no second "k" appears.
    RunKeyCases({
        {"keys with their codes and flags; other events keep their defaults",
         "class K extends SpriteKeyListener {\n"
         "  boolean onKeyDown(Sprite s, long key, long flags) {\n"
         "    emit(\"down\", s.getID(), key, flags); return key == 65; }\n"
         "  boolean onKeyUp(Sprite s, long key, long flags) { emit(\"up\", key); return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); s.setID(\"me\"); K k = new K(); s.attachKeyListener(k);\n"
         "emit(keyDown(s, 65, 0x100000000), keyDown(s, 66, 1), keyUp(s, 65, 0));\n"
         "emit(keyChar(s, 97), endComposition(s), compositionString(s, \"x\", 1),\n"
         "     command(s, \"go\", 1, 2, 0, false));\n",
         {"down me 65 4294967296", "down me 66 1", "up 65", "true false true",
          "false false false false"}},
        {"onChar above 0x7FFF arrives positive",
         "class C extends SpriteKeyListener {\n"
         "  boolean onChar(Sprite s, char c) { emit(c > 0, (int) c); return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); C c = new C(); s.attachKeyListener(c);\n"
         "emit(keyChar(s, 0xFF21), keyChar(s, 0x8000), keyChar(s, 0x41));\n",
         {"true 65313", "true 32768", "true 65", "true true true"}},
        {"onCommand keeps the priority and the overwritable flag",
         "class M extends SpriteKeyListener {\n"
         "  boolean onCommand(Sprite s, String cmd, long p, long c, int pri, boolean ow) {\n"
         "    emit(cmd, p, c, pri, ow); return cmd == \"take\"; }\n"
         "}\n"
         "Sprite s = new Sprite(); M m = new M(); s.attachKeyListener(m);\n"
         "emit(command(s, \"take\", -1, 0x123456789, Sprite.commandLow, true));\n"
         "emit(command(s, \"pass\", 2, 3, Sprite.commandHigh, false));\n",
         {"take -1 4886718345 -5 true", "true", "pass 2 3 5 false", "false"}},
        {"composition strings arrive filled; nothing is read back",
         "class S extends SpriteKeyListener {\n"
         "  boolean onCompositionString(Sprite s, SpriteKeyListener.CompositionString c) {\n"
         "    emit(c.nFlags, c.strComposition, c.nStart, c.nCount);\n"
         "    c.strComposition = \"changed\"; return true; }\n"
         "  boolean onEndComposition(Sprite s) { emit(\"end\"); return false; }\n"
         "}\n"
         "Sprite s = new Sprite(); S l = new S(); s.attachKeyListener(l);\n"
         "emit(compositionString(s, \"kana\", 0), compositionString(s, \"abc\", 1, 2));\n"
         "emit(compositionString(s, \"\", 1), endComposition(s));\n",
         {"0 kana 0 4", "1 ab 0 2", "true true", "1  0 0", "end", "true false"}},
        {"a detached key listener hears nothing; a listener of another sprite stays",
         "class K extends SpriteKeyListener {\n"
         "  boolean onKeyDown(Sprite s, long key, long flags) { emit(\"k\"); return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); K a = new K(); K b = new K(); s.attachKeyListener(a);\n"
         "s.detachKeyListener(b); emit(keyListened(s), keyDown(s, 1, 0));\n"
         "s.detachKeyListener(a); emit(keyListened(s), keyDown(s, 1, 0));\n",
         {"k", "true true", "false false"}},
    });
}

// Works on the native side without running a script: looks up the classes by their script names,
// then calls a cloned listener directly.
TEST(ODSpriteKeyListener, NestedClassesAndCopies) {
    SpriteInputMachine machine;
    // Borrowed from the machine, so it's valid only while machine lives and isn't released here.
    Ondrel::ODContext* pContext = machine.Machine().Context();
    struct Case {
        const char16_t* pwszClass;
        const char* pszRuntime;
    };
    // Nested classes are found by the dotted name that scripts use, while their runtime names use
    // the C++ scope operator.
    for (const Case& c : {Case{u"SpriteKeyListener", "Ondrel::ODSpriteKeyListenerClass"},
                          Case{u"SpriteKeyListener.StartComposition",
                               "Ondrel::ODSpriteKeyListenerClass::StartCompositionClass"},
                          Case{u"SpriteKeyListener.CompositionString",
                               "Ondrel::ODSpriteKeyListenerClass::CompositionStringClass"}}) {
        Ondrel::ODClass* pClass = pContext->FindClass(c.pwszClass);
        // Stops the test on a failed lookup, because the next line dereferences pClass.
        ASSERT_NE(pClass, nullptr) << c.pszRuntime;
        EXPECT_STREQ(pClass->GetClassName(), c.pszRuntime);
    }
    Ondrel::ODObject* pListener = pContext->NewObject(u"SpriteKeyListener");
    ASSERT_NE(pListener, nullptr);
    EXPECT_STREQ(pListener->GetClassName(), "Ondrel::ODSpriteKeyListener");
    // The clone is an object of its own and needs its own ReleaseObject below.
    Ondrel::ODObject* pCopy = pListener->Clone(pContext);
    // The cast checks that cloning kept the native listener type and did not yield a plain script
    // object.
    auto* pAdaptor = vslDynamicCast<Ondrel::ODSpriteKeyListener>(pCopy);
    ASSERT_NE(pAdaptor, nullptr);
    MirelGL::MGLSprite sprite;
    // No script class overrides these events, so the native defaults answer false. The two
    // composition calls pass a null request, which the defaults must accept without touching it.
    EXPECT_FALSE(pAdaptor->OnChar(&sprite, u'a'));
    EXPECT_FALSE(pAdaptor->OnStartComposition(&sprite, nullptr));
    EXPECT_FALSE(pAdaptor->OnCompositionString(&sprite, nullptr));
    // A false result alone could also come from a call that failed, so the context must hold no
    // exception either.
    EXPECT_EQ(pContext->GetException(), nullptr);
    pContext->ReleaseObject(pCopy);
    pContext->ReleaseObject(pListener);
}
