// "SpriteTimer" and the adaptor scheme: timers derived in script, added to
// sprites and run by the sprite core's frame update; the dispatch's quiet
// failures; dropping the last reference; and a timer dropped by a script
// thread while the frame thread dispatches it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_engine_classes/sprite/od_sprite_timer_class.h"
#include "common/script_engine_classes/sprite/sprite_script_machine.h"
#include "common/sprite/mglx_sprite.h"
#include "common/system/s_synchronism.h"

using namespace Ondrel;
using SpriteScriptTest::SpriteScriptMachine;

namespace {

struct TimerCase {
    const char* pszName;
    std::string script;
    std::vector<std::string> lines;
};

}  // namespace

TEST(ODSpriteTimerScripts, Dispatch) {
    const std::vector<TimerCase> cases = {
        {"a timer whose onTimer returns true runs once",
         "class Once extends SpriteTimer {\n"
         "  boolean onTimer(Sprite s, int ms) { emit(\"once\", ms, s.getID()); return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); s.setID(\"me\"); Once t = new Once(); addTimer(s, t);\n"
         "tick(s, 16); tick(s, 17); emit(timerCount(s));\n",
         {"once 16 me", "0"}},
        {"a timer with the wrong arguments is never entered nor removed",
         "class Wrong extends SpriteTimer {\n"
         "  boolean onTimer(String a, String b, String c) { emit(\"entered\"); return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); Wrong t = new Wrong(); addTimer(s, t);\n"
         "tick(s, 16); tick(s, 16); emit(timerCount(s));\n",
         {"1"}},
        {"a timer that throws runs again next frame",
         "class Thrower extends SpriteTimer {\n"
         "  int n = 0;\n"
         "  boolean onTimer(Sprite s, int ms) { n++; emit(\"run\", n);\n"
         "    throw new Exception(\"boom\"); }\n"
         "}\n"
         "Sprite s = new Sprite(); Thrower t = new Thrower(); addTimer(s, t);\n"
         "tick(s, 16); tick(s, 16); emit(timerCount(s), t.n);\n",
         {"run 1", "run 2", "1 2"}},
        {"dropping the last script reference stops the timer",
         "class Count extends SpriteTimer {\n"
         "  boolean onTimer(Sprite s, int ms) { emit(\"tick\"); return false; }\n"
         "}\n"
         "Sprite s = new Sprite(); Count t = new Count(); addTimer(s, t);\n"
         "tick(s, 16); t = null; tick(s, 16); emit(timerCount(s));\n",
         {"tick", "0"}},
        {"two instances on two sprites keep their own members",
         "class Acc extends SpriteTimer {\n"
         "  int total = 0; String name;\n"
         "  boolean onTimer(Sprite s, int ms) { total += ms; return false; }\n"
         "}\n"
         "Sprite a = new Sprite(); Sprite b = new Sprite();\n"
         "Acc x = new Acc(); Acc y = new Acc(); addTimer(a, x); addTimer(b, y);\n"
         "tick(a, 10); tick(a, 5); tick(b, 7); emit(x.total, y.total);\n",
         {"15 7"}},
        {"a timer that drops the last reference to itself inside onTimer",
         "class SelfDrop extends SpriteTimer {\n"
         "  SelfDrop me;\n"
         "  boolean onTimer(Sprite s, int ms) { me = null; emit(\"ran\"); return false; }\n"
         "}\n"
         "Sprite s = new Sprite(); SelfDrop t = new SelfDrop(); t.me = t; addTimer(s, t);\n"
         "t = null; tick(s, 16); tick(s, 16); emit(timerCount(s));\n",
         {"ran", "0"}},
        {"an abstract onTimer raises only in the discarded context",
         "class Plain extends SpriteTimer { }\n"
         "Sprite s = new Sprite(); Plain t = new Plain(); addTimer(s, t);\n"
         "tick(s, 16); tick(s, 16); emit(timerCount(s), \"after\");\n",
         {"1 after"}},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        SpriteScriptMachine machine;
        EXPECT_EQ(machine.Run(c.script), "");
        EXPECT_EQ(machine.Lines(), c.lines);
    }
}

// An adaptor answers for both of its sides, and copies of it are adaptors
// on the asking context's machine.
TEST(ODSpriteTimer, KindsAndCopies) {
    SpriteScriptMachine machine;
    ODContext* pContext = machine.Machine().Context();
    ODObject* pTimer = pContext->NewObject(u"SpriteTimer");
    ASSERT_NE(pTimer, nullptr);
    EXPECT_STREQ(pTimer->GetClassName(), "Ondrel::ODSpriteTimer");
    auto* pAdaptor = vslDynamicCast<ODSpriteTimer>(pTimer);
    ASSERT_NE(pAdaptor, nullptr);
    auto* pEngine = vslDynamicCast<MirelGL::MGLSpriteTimer>(pTimer);
    ASSERT_NE(pEngine, nullptr);
    EXPECT_EQ(static_cast<MirelGL::MGLSpriteTimer*>(pAdaptor), pEngine);
    EXPECT_EQ(vslDynamicCast<ODSpriteTimer>(static_cast<MirelGL::MGLObject*>(pEngine)), pAdaptor);
    EXPECT_TRUE(pTimer->IsKindOf(&MirelGL::MGLObject::m_RuntimeClass));
    EXPECT_TRUE(pTimer->IsKindOf(&ODGenericObject::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<MirelGL::MGLSprite>(pTimer), nullptr);
    ODObject* pCopy = pTimer->Duplicate(pContext);
    auto* pCopyAdaptor = vslDynamicCast<ODSpriteTimer>(pCopy);
    ASSERT_NE(pCopyAdaptor, nullptr);
    EXPECT_EQ(pCopyAdaptor->GetVirtualMachine(), &machine.Machine().VM());
    // The abstract onTimer: nothing called, false, nothing left pending.
    MirelGL::MGLSprite sprite;
    EXPECT_FALSE(pCopyAdaptor->OnTimer(&sprite, 16));
    EXPECT_EQ(pContext->GetException(), nullptr);
    pContext->ReleaseObject(pCopy);
    pContext->ReleaseObject(pTimer);
}

// A script thread drops its last reference while the frame thread, holding
// the tree's lock as a window does, dispatches the timer: the dispatch
// keeps the adaptor alive to its end, and a destruction that comes first
// takes the timer off the sprite before the next frame.
TEST(ODSpriteTimer, DroppedWhileDispatched) {
    SpriteScriptMachine machine;
    ASSERT_EQ(machine.Run("class Busy extends SpriteTimer {\n"
                          "  int n = 0;\n"
                          "  boolean onTimer(Sprite s, int ms) { n++; return false; }\n"
                          "}\n"),
              "");
    ODContext* pContext = machine.Machine().Context();
    MirelGL::MGLSprite sprite;
    std::atomic<bool> bStop{false};
    std::atomic<int> nFrames{0};
    std::thread frames([&] {
        while (!bStop.load()) {
            SSystem::g_mutexGlobal->Wait(-1);
            sprite.TickFrame(16);
            SSystem::g_mutexGlobal->Release();
            nFrames.fetch_add(1);
            // The lock is not fair: without a pause the frame thread takes
            // it again at once and the script side waits out frame after
            // frame.
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 10000; ++i) {
        ODObject* pTimer = pContext->NewObject(u"Busy");
        ASSERT_NE(pTimer, nullptr);
        auto* pEngine = vslDynamicCast<MirelGL::MGLSpriteTimer>(pTimer);
        SSystem::g_mutexGlobal->Wait(-1);
        sprite.AddTimer(pEngine);
        SSystem::g_mutexGlobal->Release();
        std::thread script([pTimer] { ODObject::Release(pTimer); });
        script.join();
    }
    bStop.store(true);
    frames.join();
    sprite.TickFrame(16);
    EXPECT_EQ(sprite.GetTimerCount(), 0u);
    EXPECT_GT(nFrames.load(), 0);
}
