// An in-process script machine with the engine classes for the sprite
// class tests: scripts build sprite trees without a window, and host
// functions let them reach what the listener and item classes will give
// them later (adding a timer, advancing a frame) and look at the engine:
//   tick(sprite, ms)          the sprite core's frame update
//   addTimer(sprite, timer)   the engine's AddTimer with the adaptor
//   timerCount(sprite)        the sprite's timer list length
//   redraws()                 Invalidate calls the root sprite received
//   curve(action, i)          curve i of the action as "p0 p1 ..." text
//   words(action)             "absolute offset" curve words, hexadecimal
// The global "root" is a borrowed Sprite over a recording engine sprite.
#pragma once

#include <cstdio>
#include <string>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/script_machine_support.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/sprite/mglx_sprite_action.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "common/sprite/mglx_sprite_test_support.h"

namespace SpriteScriptTest {

using Ondrel::ODContext;
using Ondrel::ODObject;

inline bool RegisterEngineFirst() {
    Ondrel::odRegisterScriptEngineClasses();
    return true;
}

class SpriteScriptMachine {
public:
    SpriteScriptMachine() : m_bRegistered(RegisterEngineFirst()), m_machine(0x7F) {
        m_machine.DefineFunction(u"tick", &Tick, this);
        m_machine.DefineFunction(u"addTimer", &AddTimer, this);
        m_machine.DefineFunction(u"timerCount", &TimerCount, this);
        m_machine.DefineFunction(u"redraws", &Redraws, this);
        m_machine.DefineFunction(u"curve", &CurveText, this);
        m_machine.DefineFunction(u"words", &Words, this);
        m_machine.Define(u"root",
                         Ondrel::odNewNativeObject(m_machine.Context(), u"Sprite", &m_root, false));
    }

    ScriptMachineTest::ScriptMachine& Machine() { return m_machine; }
    std::string Run(const std::string& text) { return m_machine.Run(text); }
    std::vector<std::string> Lines() { return m_machine.Lines(); }
    sprite_test::RecordingSprite& Root() { return m_root; }

private:
    static MirelGL::MGLSprite* SpriteArg(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
        return Ondrel::odGetNative<MirelGL::MGLSprite>(Ondrel::odArgument(ppArgs, nArgCount, i));
    }
    static ODObject* Tick(ODContext*, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
        if (MirelGL::MGLSprite* pSprite = SpriteArg(ppArgs, nArgCount, 0)) {
            pSprite->TickFrame(Ondrel::odArgInteger(ppArgs, nArgCount, 1, 16));
        }
        return nullptr;
    }
    static ODObject* AddTimer(ODContext*, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
        MirelGL::MGLSprite* pSprite = SpriteArg(ppArgs, nArgCount, 0);
        ODObject* pTimer = Ondrel::odArgument(ppArgs, nArgCount, 1);
        auto* pEngine =
            pTimer != nullptr ? vslDynamicCast<MirelGL::MGLSpriteTimer>(pTimer) : nullptr;
        if (pSprite != nullptr && pEngine != nullptr) {
            pSprite->AddTimer(pEngine);
        }
        return nullptr;
    }
    static ODObject* TimerCount(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                                int32_t nArgCount) {
        MirelGL::MGLSprite* pSprite = SpriteArg(ppArgs, nArgCount, 0);
        return Ondrel::odNewInteger(pContext, pSprite != nullptr ? pSprite->GetTimerCount() : -1);
    }
    static ODObject* Redraws(ODContext* pContext, void* pUser, ODObject*, ODObject**, int32_t) {
        auto* pMachine = static_cast<SpriteScriptMachine*>(pUser);
        return Ondrel::odNewInteger(pContext,
                                    static_cast<int64_t>(pMachine->m_root.m_invalidated.size()));
    }
    static MirelGL::MGLSpriteAction* ActionArg(ODObject** ppArgs, int32_t nArgCount) {
        return Ondrel::odGetNative<MirelGL::MGLSpriteAction>(
            Ondrel::odArgument(ppArgs, nArgCount, 0));
    }
    static ODObject* CurveText(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                               int32_t nArgCount) {
        MirelGL::MGLSpriteAction* pAction = ActionArg(ppArgs, nArgCount);
        if (pAction == nullptr) {
            return nullptr;
        }
        const auto iCurve = static_cast<MirelGL::MGLSpriteAction::Curve>(
            Ondrel::odArgInteger(ppArgs, nArgCount, 1, 0));
        std::string text;
        for (double r : pAction->GetCurve(iCurve)) {
            char sz[32];
            std::snprintf(sz, sizeof(sz), "%s%.12g", text.empty() ? "" : " ", r);
            text += sz;
        }
        return Ondrel::odNewString(pContext, SSystem::SString(text.c_str()));
    }
    static ODObject* Words(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                           int32_t nArgCount) {
        MirelGL::MGLSpriteAction* pAction = ActionArg(ppArgs, nArgCount);
        if (pAction == nullptr) {
            return nullptr;
        }
        char sz[32];
        std::snprintf(sz, sizeof(sz), "%x %x", pAction->m_flagsAbsolute, pAction->m_flagsOffset);
        return Ondrel::odNewString(pContext, SSystem::SString(sz));
    }

    bool m_bRegistered;
    sprite_test::RecordingSprite m_root;
    ScriptMachineTest::ScriptMachine m_machine;
};

}  // namespace SpriteScriptTest
