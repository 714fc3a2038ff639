// "SpriteMouseListener": listeners derived in script and attached to
// sprites, with pointer events delivered through the sprite core's input
// entry points; the pointer records the query methods read; the native
// defaults; and the checker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script_engine_classes/sprite/od_sprite_mouse_listener_class.h"
#include "common/script_engine_classes/sprite/sprite_input_machine.h"
#include "common/sprite/mglx_sprite.h"

using SpriteScriptTest::SpriteInputMachine;

namespace {

// One script run and what it must leave behind. The script is written in terms of helpers such as
// emit, mouseMove and button, which the machine supplies, and a case passes only when both its
// output and its pending error match.
struct MouseCase {
    const char* pszName;
    std::string script;
    // One entry for each emit call, in call order, with the arguments joined by single spaces.
    // Doubles keep their point, so 7 prints as "7." and 1.5 as "1.5", while integers print bare.
    std::vector<std::string> lines;
    std::string error;  // the message left pending; empty: none
};

// Builds a new machine for each case, so the script classes, sprites and pending error of one case
// cannot reach the next. The checks are EXPECTs, so a mismatch in one case still lets the later
// ones run.
void RunMouseCases(const std::vector<MouseCase>& cases) {
    for (const MouseCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        SpriteInputMachine machine;
        const std::string error = machine.Run(c.script);
        // The empty case needs its own exact comparison: find("") succeeds at position 0 of any
        // string, so the substring test below would accept whatever error the script left.
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            // Only part of the message has to match here, and the full text is printed when it
            // does not.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        // Compared for failing scripts too, so lines emitted before an error count as part of the
        // expected result.
        EXPECT_EQ(machine.Lines(), c.lines);
    }
}

// A plain listener on a sprite "me", for the cases below.
const std::string kMouseSetup =
    "class Plain extends SpriteMouseListener { }\n"
    "Sprite s = new Sprite(); s.setID(\"me\"); Plain l = new Plain(); "
    "s.attachMouseListener(l);\n";

}  // namespace

// Records are keyed by pointer id but read by index, and the index of an id can change. Moves by
// ids 3, 4 and 3 again make two records, since the third move updates the first record. When id 3
// leaves, id 4 slides from index 1 to 0, so index 0 then reads 7, 8 and index 1 gives null.
TEST(ODSpriteMouseListenerScripts, PointerRecords) {
    // In the second case three button-down events make records 0 to 2. The third carries 0x10003,
    // whose 0x10000 part marks the right button, so record 2 is right-down and the left-down list
    // holds only 1.5, 2 and 3, 4. Releasing id 2 shortens that list to one but keeps the record
    // findable. Indexes -1 and 3 answer false or null and raise nothing, and an unknown id gives
    // -1.
    RunMouseCases({
        {"a pointer that leaves is no longer counted nor found",
         kMouseSetup +
             "mouseMove(s, 5, 6, 3); mouseMove(s, 7, 8, 4); mouseMove(s, 9, 10, 3);\n"
             "emit(l.getPointerCount(), l.findMouseIndexById(3), l.findMouseIndexById(4));\n"
             "mouseLeave(s, 3);\n"
             "emit(l.getPointerCount(), l.findMouseIndexById(3), l.findMouseIndexById(4));\n"
             "Vector2D v = l.getMousePointAt(0); emit(v.x, v.y, l.getMousePointAt(1) == null);\n",
         {"2 0 1", "1 -1 0", "7. 8. true"},
         ""},
        {"buttons down, enumerated in record order as floats; indexes out of range",
         kMouseSetup +
             "Vector2D none = l.enumerateLDownPoints(); emit(none.length());\n"
             "button(s, 0, 1.5, 2, 1); button(s, 0, 3, 4, 2); button(s, 0, 5, 6, 0x10003);\n"
             "Vector2D d = l.enumerateLDownPoints();\n"
             "emit(d.length(), d[0].x, d[0].y, d[1].x, d[1].y);\n"
             "emit(l.isLButtonDownAt(0), l.isRButtonDownAt(0), l.isRButtonDownAt(2),\n"
             "     l.isLButtonDownAt(2), l.isLButtonDownAt(-1), l.isLButtonDownAt(3),\n"
             "     l.isRButtonDownAt(-1), l.getMousePointAt(-1) == null);\n"
             "button(s, 1, 3, 4, 2); emit(l.enumerateLDownPoints().length(),\n"
             "     l.isLButtonDownAt(l.findMouseIndexById(2)));\n"
             "emit(l.findMouseIndexById(99));\n",
         {"0", "2 1.5 2. 3. 4.", "true false true false false false false true", "1 false", "-1"},
         ""},
    });
}

// The second argument of button picks the action: 0 is down, 1 is up, 2 is a double click. The
// last argument carries the button in its high part (0x10000 right, 0x20000 middle) and reaches
// the method whole, so 0x10007 arrives as 65543. When the "on" method returns false the "after"
// method runs, and its answer becomes the event's: true for the right double click, false for the
// middle button up.
TEST(ODSpriteMouseListenerScripts, EventsAndDefaults) {
    // The pointer record changes before the script method is entered: the count is already 1
    // inside onMouseMove and already 0 inside onMouseLeave. A throwing override therefore still
    // leaves its pointer recorded, and its exception does not stay pending. In the last case the
    // attached sprite does not keep the listener alive; clearing "me" drops the last script
    // reference, yet getPointerCount still answers 1 until the event ends, and afterwards the
    // sprite has no listener.
    RunMouseCases({
        {"a class overriding only onLButtonDown gets false from every other event",
         "class Only extends SpriteMouseListener {\n"
         "  boolean onLButtonDown(Sprite s, double x, double y, long f) {\n"
         "    emit(\"down\", s.getID(), x, y, f); return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); s.setID(\"me\"); Only l = new Only(); "
         "s.attachMouseListener(l);\n"
         "emit(button(s, 0, 1, 2, 5));\n"
         "emit(button(s, 1, 1, 2, 5), button(s, 2, 1, 2, 5), button(s, 0, 1, 2, 0x10005),\n"
         "     button(s, 0, 1, 2, 0x20005), mouseMove(s, 1, 2, 5), mouseWheel(s, 120, 1, 2, 5));\n",
         {"down me 1. 2. 5", "true", "false false false false false false"},
         ""},
        {"every event reaches its method with the prototype's arguments",
         "class All extends SpriteMouseListener {\n"
         "  boolean onMouseMove(Sprite s, double x, double y, long f) {\n"
         "    emit(\"move\", x, y, f, getPointerCount()); return true; }\n"
         "  void onMouseLeave(Sprite s, long f) { emit(\"leave\", f, getPointerCount()); }\n"
         "  boolean onMouseWheel(Sprite s, int z, double x, double y, long f) {\n"
         "    emit(\"wheel\", z, x, y, f); return true; }\n"
         "  boolean onRButtonDblClk(Sprite s, double x, double y, long f) {\n"
         "    emit(\"rdbl\", x, y, f); return false; }\n"
         "  boolean afterRButtonDblClk(Sprite s, double x, double y, long f) {\n"
         "    emit(\"after rdbl\", x, y, f); return true; }\n"
         "  boolean onMButtonUp(Sprite s, double x, double y, long f) {\n"
         "    emit(\"mup\"); return false; }\n"
         "  boolean afterMButtonUp(Sprite s, double x, double y, long f) {\n"
         "    emit(\"after mup\"); return false; }\n"
         "}\n"
         "Sprite s = new Sprite(); All l = new All(); s.attachMouseListener(l);\n"
         "emit(mouseMove(s, 0.5, -2, 7));\n"
         "emit(mouseWheel(s, -120, 3, 4, 7));\n"
         "emit(button(s, 2, 8, 9, 0x10007));\n"
         "emit(button(s, 1, 8, 9, 0x20007));\n"
         "mouseLeave(s, 7);\n",
         {"move 0.5 -2. 7 1", "true", "wheel -120 3. 4. 7", "true", "rdbl 8. 9. 65543",
          "after rdbl 8. 9. 65543", "true", "mup", "after mup", "false", "leave 7 0"},
         ""},
        {"onMouseLeave's true has no effect; a throwing override ends the event with false",
         "class Odd extends SpriteMouseListener {\n"
         "  boolean onMouseLeave(Sprite s, long f) { emit(\"left\"); return true; }\n"
         "  boolean onMouseMove(Sprite s, double x, double y, long f) {\n"
         "    throw new Exception(\"boom\"); }\n"
         "}\n"
         "Sprite s = new Sprite(); Odd l = new Odd(); s.attachMouseListener(l);\n"
         "emit(mouseMove(s, 1, 1, 2), l.getPointerCount()); mouseLeave(s, 2);\n"
         "emit(l.getPointerCount(), mouseMove(s, 1, 1, 2));\n",
         {"false 1", "left", "0 false"},
         ""},
        {"a listener that drops its last reference inside an event",
         "class Drop extends SpriteMouseListener {\n"
         "  Drop me;\n"
         "  boolean onLButtonDown(Sprite s, double x, double y, long f) {\n"
         "    me = null; emit(\"dropped\", getPointerCount()); return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); Drop l = new Drop(); l.me = l; s.attachMouseListener(l);\n"
         "l = null; emit(button(s, 0, 1, 1, 0)); emit(mouseListened(s), button(s, 0, 1, 1, 0));\n",
         {"dropped 1", "true", "false false"},
         ""},
    });
}

// The adaptor answers for both sides; a copy is an adaptor of the same
// class on the asking machine.
TEST(ODSpriteMouseListener, KindsAndCopies) {
    SpriteInputMachine machine;
    Ondrel::ODContext* pContext = machine.Machine().Context();
    // This reference belongs to the test. It has to be the last one when it is released at the
    // end, because the final check depends on that release destroying the listener.
    Ondrel::ODObject* pListener = pContext->NewObject(u"SpriteMouseListener");
    ASSERT_NE(pListener, nullptr);
    EXPECT_STREQ(pListener->GetClassName(), "Ondrel::ODSpriteMouseListener");
    auto* pAdaptor = vslDynamicCast<Ondrel::ODSpriteMouseListener>(pListener);
    ASSERT_NE(pAdaptor, nullptr);
    auto* pEngine = vslDynamicCast<MirelGL::MGLSpriteMouseListener>(pListener);
    ASSERT_NE(pEngine, nullptr);
    EXPECT_NE(vslDynamicCast<MirelGL::MGLSpriteMouseStateListener>(pListener), nullptr);
    // Goes the other way, from the engine base back to the script adaptor, and must arrive at the
    // same object rather than merely at one of the right class.
    EXPECT_EQ(
        vslDynamicCast<Ondrel::ODSpriteMouseListener>(static_cast<MirelGL::MGLObject*>(pEngine)),
        pAdaptor);
    // The native defaults: false, and nothing pending.
    MirelGL::MGLSprite sprite;
    // Calls the adaptor directly, without attaching it to the sprite. No script class overrides
    // anything here, so the answers come from the defaults.
    EXPECT_FALSE(pAdaptor->OnLButtonDown(&sprite, 1, 2, 0));
    EXPECT_FALSE(pAdaptor->AfterMButtonDblClk(&sprite, 1, 2, 0));
    pAdaptor->OnMouseLeave(&sprite, 0);
    // OnMouseLeave gives no result to test, so this check is what covers it, along with the two
    // calls before it.
    EXPECT_EQ(pContext->GetException(), nullptr);
    // The query methods on another `this`: the checker's message, no value.
    Ondrel::ODObject* pSprite = pContext->NewObject(u"Sprite");
    Ondrel::ODFunctionObject* pQuery =
        pContext->FindClass(u"SpriteMouseListener")->FindMethod(u"getPointerCount");
    ASSERT_NE(pQuery, nullptr);
    // Passes a Sprite as `this` to a method looked up on the listener class. The failure shows as
    // a null result plus an exception pending on the context, not as a C++ exception.
    EXPECT_EQ(pContext->CallFunction(pQuery, pSprite, nullptr, 0, 1, nullptr), nullptr);
    ASSERT_NE(pContext->GetException(), nullptr);
    SSystem::SString strError;
    pContext->GetException()->ToString(strError);
    // The message says that `this` is not a SpriteMouseStateListener, so it names the state
    // listener and not the script class on which the method was found.
    EXPECT_EQ(ScriptMachineTest::Narrow(strError),
              "this が SpriteMouseStateListener ではありません");
    pContext->ClearException();
    pContext->ReleaseObject(pQuery);
    pContext->ReleaseObject(pSprite);
    // Destroying the adaptor empties the sprite's listener reference.
    sprite.SetMouseListener(pAdaptor);
    // The sprite hands back the engine side of the adaptor, which is why the comparison is with
    // pEngine.
    EXPECT_EQ(sprite.GetMouseListener(), pEngine);
    // After this release pListener, pAdaptor and pEngine all point to a destroyed object and must
    // not be used; only the sprite may still be asked.
    pContext->ReleaseObject(pListener);
    EXPECT_EQ(sprite.GetMouseListener(), nullptr);
}
