// "WindowSprite": scripts run through ondrel_run_engine on the headless
// window backend, and the binding's hand-over of refused procedures and its
// update rectangle looked at in the test process.
#include <gtest/gtest.h>

#include <string>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/engine_class_test_support.h"
#include "common/script_engine_classes/sprite/od_window_sprite_class.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;

// Some constants share a value, such as flagLayeredWindow and flagUseDblClick, both 1, so a number
// alone does not tell which name was meant. A new UpdateParameter starts with all six printed
// fields at zero.
TEST(ODWindowSpriteScripts, ConstantsAndStructures) {
    ScriptClassTest::RunScriptCases({
        {"repeated constant values, the stereo names and the update record",
         "print(WindowSprite.flagLayeredWindow, WindowSprite.flagUseDblClick,\n"
         "      WindowSprite.layoutAlignRight, WindowSprite.layoutAlignBottom,\n"
         "      WindowSprite.modeExclusive, WindowSprite.flagDoNormalize,\n"
         "      WindowSprite.layoutTypeWindow, WindowSprite.updateWaitFrames);\n"
         "print(WindowSprite.Stereo3D.AnaglyphView, WindowSprite.Stereo3D.NVStereoBLT,\n"
         "      WindowSprite.Stereo3D.MonoView.length());\n"
         "WindowSprite.UpdateParameter u = new WindowSprite.UpdateParameter();\n"
         "print(u.flagsUpdate, u.framesPerSec, u.framesPast, u.msecLastUpdate,\n"
         "      u.msecRendering, u.msecFrameError);\n",
         "1 1 32 32 7 524288 64 2\nAnaglyphView NVStereoBLT 0\n0 0 0 0 0 0\n", ""},
        {"a WindowSprite is a Sprite and a Window",
         "WindowSprite w = new WindowSprite(); Sprite s = new Sprite(); w.addChild(s);\n"
         "print(w instanceof Sprite, w instanceof Window, s.getParent() instanceof Sprite);\n",
         "true true true\n", ""},
    });
}

// Before createWindow, each operation reports failure through its result, and a null structure or
// runnable raises nothing. The jobs are refused and not kept for later: "ran" is missing from the
// expected output. Both forms of postUpdate simply return, and screenPositionFromClient(null)
// gives null.
TEST(ODWindowSpriteScripts, WithoutWindow) {
    ScriptClassTest::RunScriptCases({
        {"without a window: the window operations fail, no structure is needed to say so",
         "WindowSprite w = new WindowSprite();\n"
         "print(w.isWindowActive(), w.closeWindow(), w.getNormalWindowPosition(null),\n"
         "      w.getNormalWindowPosition(new Point()), w.getWindowClientRect(null),\n"
         "      w.getInternalDisplayPosition(new Rect(), null), w.getCursorPosition(null));\n"
         "print(w.postUIThread(null), w.postRenderingThread(null), "
         "w.screenPositionFromClient(null));\n"
         "class Job extends Runnable { void run() { print(\"ran\"); } }\n"
         "print(w.postRenderingThread(new Job()), w.postUIThread(new Job()));\n"
         "w.postUpdate(); w.postUpdate(new Rect(10, 20, 5, 5));\n"
         "print(w.processUserInput(), w.updateWindow(null));\n",
         "false false false false false false false\nfalse false null\nfalse false\n"
         "false false\n",
         ""},
    });
}

// The position conversions write into the vector they are given and return that same object.
// Setting r.y to 7 therefore shows in v.y, and after the round trip to the screen and back,
// setting b.x to 1 leaves v reading 1 7. Script code that needs the old coordinates has to copy
// them first.
TEST(ODWindowSpriteScripts, HeadlessWindow) {
    // The lock is counted for the thread that holds it. After two locks testLocked gives 2; the
    // Probe thread sees 0, and its unlock changes nothing, so the count here is still 2. One
    // unlock too many leaves it at 0. A procedure posted from another thread runs while this
    // thread calls processUserInput, so the loop pumps until the runnable has counted, for at most
    // 200 rounds, and so cannot hang.
    ScriptClassTest::RunScriptCases({
        {"a headless window: created, converted, posted to and locked",
         "WindowSprite w = new WindowSprite();\n"
         "print(w.createWindow(\"t\", 64, 48, 0));\n"
         "Rect rc = new Rect(); print(w.getWindowClientRect(rc), rc.w, rc.h);\n"
         "Point pt = new Point(); print(w.getNormalWindowPosition(pt));\n"
         "Vector2D v = new Vector2D(3, 4);\n"
         "Vector2D r = w.screenPositionFromClient(v); r.y = 7; print((int) v.y);\n"
         "Vector2D b = w.clientPositionFromScreen(w.screenPositionFromClient(v)); b.x = 1;\n"
         "print((int) v.x, (int) v.y);\n"
         "print(w.setExteriorBackgroundFrame(WindowSprite.exteriorFillColor, 0, null));\n"
         "w.postUpdate(new Rect(10, 20, 5, 5)); w.postUpdate();\n"
         "print(w.processUserInput());\n"
         "w.lock(); w.lock(); print(w.testLocked());\n"
         "class Probe extends Runnable { long n = -1; void run() { n = w.testLocked(); "
         "w.unlock(); } }\n"
         "Probe p = new Probe(); Thread t = new Thread(p); t.start(); t.join();\n"
         "print(p.n, w.testLocked());\n"
         "w.unlock(); w.unlock(); print(w.testLocked()); w.unlock(); print(w.testLocked());\n"
         "class Once extends Runnable { int n = 0; void run() { n++; } }\n"
         "Once o = new Once();\n"
         "class Poster extends Runnable { boolean ok; void run() { ok = w.postUIThread(o); } }\n"
         "Poster q = new Poster(); Thread t2 = new Thread(q); t2.start(); t2.join();\n"
         "for (int i = 0; i < 200 && o.n == 0; i++) { w.processUserInput(5); }\n"
         "print(q.ok, o.n);\n"
         "print(w.closeWindow(), w.isWindowActive());\n",
         "true\ntrue 64 48\ntrue\n7\n1 7\nfalse\ntrue\n2\n0 2\n0\n0\ntrue 1\ntrue false\n", ""},
    });
}

// postUpdate's rectangle: x 10, y 20, w 5, h 5 posts the corners 10, 20, 14, 24.
TEST(ODWindowSpriteClass, InclusiveUpdateRect) {
    // In "out" the w and h fields hold the right and bottom corners, not sizes. Each is start +
    // size - 1, so a 1 by 1 rectangle at the origin has both corners at 0, 0. A width of 0 is not
    // clamped: x -4 gives a right corner of -5, one to the left of the start.
    const struct {
        MirelGL::MGLWindowRect in, out;
    } cases[] = {
        {{10, 20, 5, 5}, {10, 20, 14, 24}},
        {{0, 0, 1, 1}, {0, 0, 0, 0}},
        {{-4, 3, 0, 2}, {-4, 3, -5, 4}},
    };
    for (const auto& c : cases) {
        const MirelGL::MGLWindowRect r = ODWindowSpriteClass::InclusiveUpdateRect(c.in);
        EXPECT_EQ(r.x, c.out.x);
        EXPECT_EQ(r.y, c.out.y);
        EXPECT_EQ(r.w, c.out.w);
        EXPECT_EQ(r.h, c.out.h);
    }
}

// A procedure the window refuses gives its counts on the runnable back.
TEST(ODWindowSpriteClass, RefusedProcedureReleasesTheRunnable) {
    // No createWindow is called on the WindowSprite made here, and that is what makes both post
    // methods refuse the job.
    EngineMachine machine;
    ODObject* pWindow = machine.Evaluate(u"new WindowSprite()");
    ODObject* pJob = machine.Evaluate(u"new Runnable()");
    ASSERT_NE(pWindow, nullptr);
    ASSERT_NE(pJob, nullptr);
    // Read after the job exists and before anything is posted, so it is the baseline for both
    // methods. The count is taken from the dereferenced object, as in the check below.
    const int32_t nBefore = pJob->Dereference()->GetRefCount();
    ODObject* pArgs[1] = {pJob};
    for (const char16_t* pwszMethod : {u"postUIThread", u"postRenderingThread"}) {
        ODObject* pResult =
            machine.Context()->CallMethod(pWindow, pwszMethod, pArgs, 1, 0, nullptr);
        ASSERT_NE(pResult, nullptr);
        // Refusal is an ordinary false result, so the call still returns an object that has to be
        // released.
        EXPECT_FALSE(pResult->Dereference()->IsTrue());
        machine.Context()->ReleaseObject(pResult);
        // Checked inside the loop, so a count left over is reported for the method that kept it;
        // one kept reference would read nBefore + 1.
        EXPECT_EQ(pJob->Dereference()->GetRefCount(), nBefore);
    }
    // Covers both calls together: neither refusal may leave a script error behind.
    EXPECT_EQ(machine.TakeError(), "");
    machine.Context()->ReleaseObject(pJob);
    machine.Context()->ReleaseObject(pWindow);
}

// The checker refuses a plain Sprite with the class's text.
TEST(ODWindowSpriteClass, CheckThisRefusesASprite) {
    EngineMachine machine;
    ODObject* pSprite = machine.Evaluate(u"new Sprite()");
    ODObject* pWindow = machine.Evaluate(u"new WindowSprite()");
    ASSERT_NE(pSprite, nullptr);
    // A refusal gives a null pointer and also leaves the message pending on the context, so a
    // caller has to stop on null.
    EXPECT_EQ(ODWindowSpriteClass::CheckThis(machine.Context(), pSprite), nullptr);
    // Taking the error also clears it, which the empty check after the successful call relies on.
    EXPECT_EQ(machine.TakeError(), "this が WindowSprite ではありません");
    // This window sprite was never given a window, so the check is about the kind of object and
    // not about whether a window is open.
    EXPECT_NE(ODWindowSpriteClass::CheckThis(machine.Context(), pWindow), nullptr);
    EXPECT_EQ(machine.TakeError(), "");
    machine.Context()->ReleaseObject(pWindow);
    machine.Context()->ReleaseObject(pSprite);
}
