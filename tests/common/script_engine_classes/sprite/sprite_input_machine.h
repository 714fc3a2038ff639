// The sprite script machine with host functions that deliver input to a
// sprite through the sprite core's entry points, as the window sprite does:
//   mouseMove(s, x, y, flags)        OnMouseMove; its result
//   mouseLeave(s, flags)             OnMouseLeave
//   mouseWheel(s, delta, x, y, flags)
//   button(s, kind, x, y, flags)     kind 0 down, 1 up, 2 double click;
//                                    the button is bits 16-23 of flags
//   keyDown(s, code, flags), keyUp(s, code, flags), keyChar(s, code)
//   startComposition(s)              OnStartComposition on a request preset
//                                    to flags 7, caret (1, 2), area (3, 4,
//                                    5, 6), face "Preset", height 9: the
//                                    result and the request after it, as
//                                    "result flags x y ax ay aw ah face h"
//   endComposition(s)
//   compositionString(s, text, fResult, nLength)  (nLength -1: the text's)
//   command(s, name, param, code, priority, overwritable)
//   actionCount(s)                   the sprite's action list length
//   mouseListened(s), keyListened(s) whether a listener is attached
#pragma once

#include <string>

#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/sprite/sprite_script_machine.h"
#include "common/sprite/mglx_sprite.h"
#include "common/system/s_string.h"

namespace SpriteScriptTest {

// Turns calls made by a test script into calls on a sprite's input entry points and brings each
// outcome back as a script value. The constructor adds the host functions to the machine the base
// class has already built, so they stand beside tick, addTimer and the global root. Each function
// takes the sprite from argument 0, converts the other arguments by position and calls the sprite
// directly, with no window or event queue between. The functions are static and keep no state
// here; what they change lives in the sprite, where actionCount and the two listener queries can
// look at it.
class SpriteInputMachine : public SpriteScriptMachine {
public:
    // The base constructor has run by now, so Machine() is complete. The names registered here are
    // the ones scripts call, so renaming one breaks scripts and not the build.
    SpriteInputMachine() {
        ScriptMachineTest::ScriptMachine& m = Machine();
        m.DefineFunction(u"mouseMove", &MouseMove, this);
        m.DefineFunction(u"mouseLeave", &MouseLeave, this);
        m.DefineFunction(u"mouseWheel", &MouseWheel, this);
        m.DefineFunction(u"button", &Button, this);
        m.DefineFunction(u"keyDown", &KeyDown, this);
        m.DefineFunction(u"keyUp", &KeyUp, this);
        m.DefineFunction(u"keyChar", &KeyChar, this);
        m.DefineFunction(u"startComposition", &StartComposition, this);
        m.DefineFunction(u"endComposition", &EndComposition, this);
        m.DefineFunction(u"compositionString", &CompositionString, this);
        m.DefineFunction(u"command", &Command, this);
        m.DefineFunction(u"actionCount", &ActionCount, this);
        m.DefineFunction(u"mouseListened", &MouseListened, this);
        m.DefineFunction(u"keyListened", &KeyListened, this);
    }

private:
    using ODContext = Ondrel::ODContext;
    using ODObject = Ondrel::ODObject;

    // The result can be null, so each host function tests it before using the sprite. Event
    // functions then return null to the script, while the three queries return a value of their
    // own.
    static MirelGL::MGLSprite* InputSprite(ODObject** ppArgs, int32_t nArgCount) {
        return Ondrel::odGetNative<MirelGL::MGLSprite>(Ondrel::odArgument(ppArgs, nArgCount, 0));
    }
    // Index i counts from the sprite at 0, so the first argument after it is 1. The fallback is
    // 0.0.
    static double Real(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
        return Ondrel::odArgNumber(ppArgs, nArgCount, i, 0.0);
    }
    // Gives the full signed 64 bits; callers cast to the width the entry point takes. A flags
    // value of -1 therefore becomes 64 set bits.
    static int64_t Int(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
        return Ondrel::odArgInteger(ppArgs, nArgCount, i, 0);
    }
    static ODObject* Bool(ODContext* pContext, bool b) { return Ondrel::odNewBoolean(pContext, b); }

// Gives the host functions the one signature DefineFunction takes. The user pointer and the third
// parameter stay unnamed because no function here uses them; a and n are the arguments and their
// count.
#define INPUT_HOST(NAME) \
    static ODObject* NAME(ODContext* pContext, void*, ODObject*, ODObject** a, int32_t n)

    INPUT_HOST(MouseMove) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        return p != nullptr ? Bool(pContext, p->OnMouseMove(Real(a, n, 1), Real(a, n, 2),
                                                            static_cast<uint64_t>(Int(a, n, 3))))
                            : nullptr;
    }
    INPUT_HOST(MouseLeave) {
        // This function creates no script value, so the context would otherwise be an unused
        // parameter.
        static_cast<void>(pContext);
        if (MirelGL::MGLSprite* p = InputSprite(a, n)) {
            p->OnMouseLeave(static_cast<uint64_t>(Int(a, n, 1)));
        }
        return nullptr;
    }
    INPUT_HOST(MouseWheel) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        // The delta comes before the position here, so x and y are arguments 2 and 3 and the flags
        // are argument 4, one further along than in mouseMove.
        return p != nullptr ? Bool(pContext, p->OnMouseWheel(static_cast<int32_t>(Int(a, n, 1)),
                                                             Real(a, n, 2), Real(a, n, 3),
                                                             static_cast<uint64_t>(Int(a, n, 4))))
                            : nullptr;
    }
    INPUT_HOST(Button) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        if (p == nullptr) {
            return nullptr;
        }
        // Argument 1 is the kind, read by the switch below, which moves the position to 2 and 3.
        const double x = Real(a, n, 2), y = Real(a, n, 3);
        const auto nFlags = static_cast<uint64_t>(Int(a, n, 4));
        switch (Int(a, n, 1)) {
            case 0:
                return Bool(pContext, p->OnButtonDown(x, y, nFlags));
            case 1:
                return Bool(pContext, p->OnButtonUp(x, y, nFlags));
            // Takes every kind other than 0 and 1, so 2 is a double click and so is 5 or -1.
            default:
                return Bool(pContext, p->OnButtonDblClk(x, y, nFlags));
        }
    }
    INPUT_HOST(KeyDown) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        return p != nullptr ? Bool(pContext, p->OnKeyDown(static_cast<uint64_t>(Int(a, n, 1)),
                                                          static_cast<uint64_t>(Int(a, n, 2))))
                            : nullptr;
    }
    INPUT_HOST(KeyUp) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        return p != nullptr ? Bool(pContext, p->OnKeyUp(static_cast<uint64_t>(Int(a, n, 1)),
                                                        static_cast<uint64_t>(Int(a, n, 2))))
                            : nullptr;
    }
    INPUT_HOST(KeyChar) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        // The cast keeps the low 16 bits: 0x10041 arrives as 0x0041. A character beyond the 16-bit
        // range needs two calls, one for each surrogate.
        return p != nullptr ? Bool(pContext, p->OnChar(static_cast<char16_t>(Int(a, n, 1))))
                            : nullptr;
    }
    INPUT_HOST(StartComposition) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        if (p == nullptr) {
            return nullptr;
        }
        // The preset numbers all differ, so the returned text shows which fields the sprite wrote
        // and whether two were swapped. A sprite that refuses and writes nothing gives "false 7 1
        // 2 3 4 5 6 Preset 9".
        MirelGL::MGLImeCompositionRequest request;
        request.flags = 7;
        request.ptCaret = {1, 2};
        request.rectArea = {3, 4, 5, 6};
        request.pwszFontFace = u"Preset";
        request.nFontHeight = 9;
        const bool bResult = p->OnStartComposition(&request);
        std::string text = bResult ? "true" : "false";
        // The casts give the braced list one element type, whatever the types of the fields. The
        // order of the list is the order of the numbers in the text.
        for (int64_t v :
             {int64_t(request.flags), int64_t(request.ptCaret.x), int64_t(request.ptCaret.y),
              int64_t(request.rectArea.x), int64_t(request.rectArea.y), int64_t(request.rectArea.w),
              int64_t(request.rectArea.h)}) {
            text += " " + std::to_string(v);
        }
        // The face is read after the call through whatever pointer the request then holds, so a
        // face set by the sprite has to outlive OnStartComposition.
        text += " " + ScriptMachineTest::Narrow(SSystem::SString(request.pwszFontFace)) + " " +
                std::to_string(request.nFontHeight);
        return Ondrel::odNewString(pContext, SSystem::SString(text.c_str()));
    }
    INPUT_HOST(EndComposition) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        return p != nullptr ? Bool(pContext, p->OnEndComposition()) : nullptr;
    }
    INPUT_HOST(CompositionString) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        if (p == nullptr) {
            return nullptr;
        }
        // The composition below points at this string's text, so the string must stay in scope
        // until OnCompositionString has returned.
        SSystem::SString strText;
        Ondrel::odArgString(a, n, 1, strText);
        MirelGL::MGLImeComposition composition;
        composition.fResult = static_cast<uint32_t>(Int(a, n, 2));
        composition.pwszText = strText.GetText();
        // Read without Int because its fallback of 0 would be a real length. With -1 an omitted
        // length means the whole text, while an explicit 0 stays 0.
        const int64_t nLength = Ondrel::odArgInteger(a, n, 3, -1);
        // For the text "abc", -1 gives 3 and 2 gives 2.
        composition.nLength = nLength < 0 ? static_cast<uint32_t>(strText.GetLength())
                                          : static_cast<uint32_t>(nLength);
        return Bool(pContext, p->OnCompositionString(&composition));
    }
    INPUT_HOST(Command) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        if (p == nullptr) {
            return nullptr;
        }
        SSystem::SString strName;
        Ondrel::odArgString(a, n, 1, strName);
        // Param and code pass with all 64 bits, and priority is narrowed to 32. An omitted last
        // argument counts as not overwritable.
        return Bool(pContext, p->OnCommand(strName, Int(a, n, 2), Int(a, n, 3),
                                           static_cast<int32_t>(Int(a, n, 4)),
                                           Ondrel::odArgBoolean(a, n, 5, false)));
    }
    INPUT_HOST(ActionCount) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        // Without a sprite the answer is -1, which a test can tell from the 0 of an empty list.
        return Ondrel::odNewInteger(pContext, p != nullptr ? p->GetActionCount() : -1);
    }
    INPUT_HOST(MouseListened) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        // Without a sprite this is false and not null, so false alone does not prove that a sprite
        // was found.
        return Bool(pContext, p != nullptr && p->GetMouseListener() != nullptr);
    }
    INPUT_HOST(KeyListened) {
        MirelGL::MGLSprite* p = InputSprite(a, n);
        return Bool(pContext, p != nullptr && p->GetKeyListener() != nullptr);
    }

#undef INPUT_HOST
};

}  // namespace SpriteScriptTest
