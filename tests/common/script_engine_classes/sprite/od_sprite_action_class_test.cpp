// "SpriteAction": the curves and words the methods leave in the engine
// action, read back through the host's curve() and words().
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/sprite/sprite_script_machine.h"
#include "common/sprite/mglx_sprite_action.h"

using SpriteScriptTest::SpriteScriptMachine;

// Each case runs one script on a machine of its own. emit joins its arguments with spaces into one
// line, so emit(curve(a, 4), words(a)) gives "255 170 85 0 2000 0": four curve values, then the
// two words in hex. The first word collects the marks of the curves set (angle 1000 plus zoom 300
// gives 1300), the second marks the curves given as offsets.
TEST(ODSpriteActionScripts, CurvesAndWords) {
    struct Case {
        const char* pszName;
        std::string script;
        std::vector<std::string> lines;
        // A part of the expected message, not the whole; empty demands that the script ends
        // without an error.
        std::string error;
    };
    // The inner points of a curve lie a third and two thirds along when the last two arguments are
    // 1: moving from (0, 30) to (90, 0) gives 0 + 90 / 3 = 30 and 30 - 30 / 3 = 20 for P1. Left
    // out of setMoveTo, they put P1 on the start and P2 on the end. For the filter, -3 to
    // 4294967293 spans 4294967296, so P1 is 1431655765.33 - 3 = 1431655762.33.
    const std::vector<Case> cases = {
        {"setMoveTo with a0 = a1 = 1 puts P1 and P2 at a third and two thirds",
         "Sprite s = new Sprite(); s.setPosition(0, 30);\n"
         "SpriteAction a = new SpriteAction(); a.setMoveTo(s, 90, 0, 1, 1);\n"
         "emit(curve(a, 0)); emit(words(a));\n"
         "a.setMoveTo(s, 90, 0); emit(curve(a, 0));\n",
         {"0 30 0 30 20 0 60 10 0 90 0 0", "7 0", "0 30 0 0 30 0 90 0 0 90 0 0"},
         ""},
        {"setTransparencyTo from 255 to 0",
         "Sprite s = new Sprite(); s.setTransparency(255);\n"
         "SpriteAction a = new SpriteAction(); a.setTransparencyTo(s, 0);\n"
         "emit(curve(a, 4), words(a));\n"
         "s.setTransparency(-1); a.setTransparencyTo(s, -2); emit(curve(a, 4));\n",
         {"255 170 85 0 2000 0", "4294967295 4294967294.67 4294967294.33 4294967294"},
         ""},
        {"filter targets are unsigned, the sprite's value signed",
         "Sprite s = new Sprite(); s.setFilterParameter(-3);\n"
         "SpriteAction a = new SpriteAction(); a.setFilterTo(s, -3); a.setFilter2To(s, 6);\n"
         "emit(curve(a, 5)); emit(curve(a, 6), words(a));\n",
         {"-3 1431655762.33 2863311527.67 4294967293", "0 2 4 6 c000 0"},
         ""},
        {"setZoomTo and setRotationTo",
         "Sprite s = new Sprite(); SpriteAction a = new SpriteAction();\n"
         "a.setZoomTo(s, 4, 7, 1, 1); a.setRotationTo(s, 90, 1, 1);\n"
         "emit(curve(a, 2)); emit(curve(a, 3), words(a));\n",
         {"1 1 2 3 3 5 4 7", "0 30 60 90 1300 0"},
         ""},
        {"setBezierCurve with three Vector2D, then with fOffset true",
         "ArrayBuffer buf = new ArrayBuffer(24); Float32Pointer f = new Float32Pointer(buf);\n"
         "f[0] = 1; f[3] = 2.5; f[4] = -1; Vector2D v = new Vector2D(buf);\n"
         "SpriteAction a = new SpriteAction(); a.setBezierCurve(v);\n"
         "emit(curve(a, 0), words(a));\n"
         "SpriteAction b = new SpriteAction(); b.setBezierCurve(v, true); emit(words(b));\n"
         "b.setCenterCurve(v); b.setZoomCurve(v, true); emit(curve(b, 1), words(b));\n",
         {"1 0 0 0 2.5 0 -1 0 0 7 0", "0 7", "1 0 0 2.5 -1 0 30 307"},
         ""},
        {"setAngleCurve with an empty pointer still marks 0x1000",
         "SpriteAction a = new SpriteAction(); Float32Pointer p;\n"
         "a.setAngleCurve(p); emit(curve(a, 3), words(a));\n"
         "Float32Pointer f = new Float32Pointer(new ArrayBuffer(8)); f[0] = 0.5; f[1] = 2;\n"
         "a.setTransparencyCurve(f); a.setFilterParamCurve(f, true);\n"
         "emit(curve(a, 4), curve(a, 6), words(a));\n",
         {" 1000 0", "0.5 2  3000 4000"},
         ""},
        {"a To method without sprite",
         "SpriteAction a = new SpriteAction(); a.setMoveTo(null, 1, 2);\n",
         {},
         "SpriteAction.setMoveTo の引数が null です"},
        {"setFilter2To without sprite",
         "SpriteAction a = new SpriteAction(); a.setFilter2To(null, 1);\n",
         {},
         "SpriteAction.setFilter2To の引数が null です"},
        {"a second reference shares the action",
         "SpriteAction a = new SpriteAction(); SpriteAction b = a; a = null;\n"
         "emit(words(b));\n",
         {"0 0"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        SpriteScriptMachine machine;
        const std::string error = machine.Run(c.script);
        // The empty text needs its own branch because find("") succeeds on every message.
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        EXPECT_EQ(machine.Lines(), c.lines);
    }
}

// Once the sprite has finished and deleted the action, the object that
// made it holds nothing and raises the checker error.
TEST(ODSpriteActionClass, DeletedActionRaisesTheCheckerError) {
    SpriteScriptMachine machine;
    // The variable a outlives this run, and the second script below uses it again.
    ASSERT_EQ(machine.Run("SpriteAction a = new SpriteAction();\n"), "");
    Ondrel::ODContext* pContext = machine.Machine().Context();
    // GetMember gives a counted reference here, which the ReleaseObject near the end balances.
    Ondrel::ODObject* pAction = machine.Machine().VM().GetMember(pContext, u"a");
    ASSERT_NE(pAction, nullptr);
    auto* pNative = vslDynamicCast<Ondrel::ODNativeObject>(pAction->Dereference());
    ASSERT_NE(pNative, nullptr);
    // The sprite takes the action over (the holder lets go of it) and,
    // once finished, deletes it.
    auto* pHolder = vslDynamicCast<SSystem::SSmartObject>(pNative->m_native.GetTarget());
    ASSERT_NE(pHolder, nullptr);
    MirelGL::MGLSprite sprite;
    auto* pEngine = Ondrel::odGetNative<MirelGL::MGLSpriteAction>(pAction);
    ASSERT_NE(pEngine, nullptr);
    // Has to come before the sprite's step: with the holder still owning the action, both it and
    // the sprite would delete it.
    pHolder->TakeObject();
    sprite.AddAction(pEngine);
    // pEngine must not be used after this step, since the action ends in it and is deleted.
    sprite.RunActions(10);
    pContext->ReleaseObject(pAction);
    // The argument is null as well, so the exact text also shows that the check of this comes
    // first.
    EXPECT_EQ(machine.Run("a.setAngleCurve(null);\n"), "this が SpriteAction ではありません");
}
