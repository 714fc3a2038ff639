// "SpriteKeyListener": a sprite's key, character, input-method and command
// events in script. Every event answers false unless a derived class
// overrides it; true reports the event as handled.
//
//   class Keys extends SpriteKeyListener {
//       boolean onChar(Sprite s, char codeChar) { typed += codeChar; return true; }
//       boolean onStartComposition(Sprite s,
//                                  SpriteKeyListener.StartComposition isc) {
//           isc.nFlags = 1;                   // the caret point is set
//           isc.ptStart.x = 10;  isc.ptStart.y = 20;
//           return false;
//       }
//   }
//   Keys keys = new Keys();                   // keep it: the sprite does not
//   sprite.attachKeyListener(keys);
//
// onStartComposition's object is read back into the engine's request
// whenever the method returned a value, true or false: the flags, the
// start point, the area and the font (its face kept for the request until
// the thread's next such event, also when the listener itself goes at the
// end of this one). A method that returns nothing changes nothing.
// onCompositionString receives the text being composed (nFlags 1 for a
// finished text, nStart 0, nCount its length); nothing is read back.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script_engine_classes/sprite/od_event_adaptor.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class QGX_EXPORT ODSpriteKeyListener : public ODEventAdaptor, public MirelGL::MGLSpriteKeyListener {
    VSL_DECLARE_DYNAMIC(ODSpriteKeyListener)
public:
    ODSpriteKeyListener(ODVirtualMachine* pVM, ODClass* pClass);
    ~ODSpriteKeyListener() override;

    bool OnKeyDown(MirelGL::MGLSprite* pSprite, uint64_t nKeyCode, uint64_t nKeyFlags) override;
    bool OnKeyUp(MirelGL::MGLSprite* pSprite, uint64_t nKeyCode, uint64_t nKeyFlags) override;
    bool OnChar(MirelGL::MGLSprite* pSprite, char16_t wch) override;
    bool OnStartComposition(MirelGL::MGLSprite* pSprite,
                            MirelGL::MGLImeCompositionRequest* pRequest) override;
    bool OnEndComposition(MirelGL::MGLSprite* pSprite) override;
    bool OnCompositionString(MirelGL::MGLSprite* pSprite,
                             const MirelGL::MGLImeComposition* pComposition) override;
    bool OnCommand(MirelGL::MGLSprite* pSprite, const SSystem::SString& strName, int64_t nParam,
                   int64_t nCode, int32_t nPriority, bool bOverwritable) override;

    // The work buffers: the face handed back by onStartComposition, and the
    // composed text of the event being dispatched.
    SSystem::SString& FaceBuffer() { return m_strFace; }
    SSystem::SString& CompositionBuffer() { return m_strComposition; }

protected:
    ODEventAdaptor* NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) override;

private:
    SSystem::SString m_strFace;
    SSystem::SString m_strComposition;
};

class QGX_EXPORT ODSpriteKeyListenerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODSpriteKeyListenerClass)
public:
    // "SpriteKeyListener.StartComposition": nFlags, ptStart (Point),
    // rctArea (Rect), fsFontStyle (FontStyle).
    class QGX_EXPORT StartCompositionClass : public ODClass {
        VSL_DECLARE_DYNAMIC(StartCompositionClass)
    public:
        StartCompositionClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~StartCompositionClass() override;
        void DefineMembers(ODContext* pContext) override;
    };
    // "SpriteKeyListener.CompositionString": nFlags, strComposition,
    // nStart, nCount.
    class QGX_EXPORT CompositionStringClass : public ODClass {
        VSL_DECLARE_DYNAMIC(CompositionStringClass)
    public:
        CompositionStringClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~CompositionStringClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODSpriteKeyListenerClass(ODClass* pClassOfClass,
                                      const char16_t* pwszName = u"SpriteKeyListener");
    ~ODSpriteKeyListenerClass() override;
    // The two nested classes, the prototype (an ODSpriteKeyListener), then
    // the seven events with their native defaults.
    void DefineMembers(ODContext* pContext) override;
};

}  // namespace Ondrel
