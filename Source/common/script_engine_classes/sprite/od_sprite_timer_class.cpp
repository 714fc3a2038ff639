// "SpriteTimer" and its adaptor.
#include "common/script_engine_classes/sprite/od_sprite_timer_class.h"

#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"

// Carries a sprite's timer tick into script. OnTimer packs the sprite and the milliseconds into an
// argument builder, and the base adaptor's Dispatch calls the script method with them; its truth
// value goes back to the engine. The class object installs an ODSpriteTimer as its prototype and
// declares the event without a native body.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteTimer, "Ondrel::ODSpriteTimer", Ondrel::ODEventAdaptor,
                      MirelGL::MGLSpriteTimer)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteTimerClass, "Ondrel::ODSpriteTimerClass", Ondrel::ODClass)

namespace Ondrel {

namespace {

class TimerArguments : public ODEventArguments {
public:
    TimerArguments(MirelGL::MGLSprite* pSprite, int64_t nMilliSec)
        : m_pSprite(pSprite), m_nMilliSec(nMilliSec) {}
    // The slots follow the order of the script signature, and the sprite slot may hold null.
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        ppArgs[1] = odNewInteger(pContext, m_nMilliSec);
        return 2;
    }

private:
    MirelGL::MGLSprite* m_pSprite;
    int64_t m_nMilliSec;
};

constexpr ODNativeMethodEntry kTimerMethods[] = {
    {u"onTimer", u"boolean", u"Sprite sprite, int msecPast", nullptr, kODMethodPlain},
};

}  // namespace

ODObject* odNewEventSprite(ODContext* pContext, MirelGL::MGLSprite* pSprite) {
    return pSprite != nullptr ? odNewNativeObject(pContext, u"Sprite", pSprite, false) : nullptr;
}

ODSpriteTimer::ODSpriteTimer(ODVirtualMachine* pVM, ODClass* pClass)
    : ODEventAdaptor(pVM, pClass) {}

ODSpriteTimer::~ODSpriteTimer() {
    // The timer interface is a second base, so the cast passes the address of that subobject
    // rather than the adaptor's own.
    BeginDestruction(static_cast<MirelGL::MGLSpriteTimer*>(this));
}

bool ODSpriteTimer::OnTimer(MirelGL::MGLSprite* pSprite, int64_t nMilliSec) {
    TimerArguments arguments(pSprite, nMilliSec);
    return Dispatch(u"onTimer", arguments);
}

ODEventAdaptor* ODSpriteTimer::NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) {
    return new ODSpriteTimer(pVM, pClass);
}

ODSpriteTimerClass::ODSpriteTimerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSpriteTimerClass::~ODSpriteTimerClass() = default;

void ODSpriteTimerClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODSpriteTimer(pContext->GetVirtualMachine(), this);
    ODObject* pOld = m_pPrototype;
    // The slot is switched before the old prototype is released, so it never points at a released
    // object.
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
    ODClassDeclaration declaration;
    declaration.methods = kTimerMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel
