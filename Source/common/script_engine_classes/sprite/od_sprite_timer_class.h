// "SpriteTimer": the timer adaptor. A script class derived from it
// implements onTimer(Sprite sprite, int msecPast), called every frame of the
// sprite it was added to; a true result takes the timer off the sprite.
// onTimer is abstract here: a class that does not implement it raises
// "純粋仮想関数を呼び出しています" in the event's own context, which is
// dropped, and the timer runs on.
#pragma once

#include "common/script/od_class.h"
#include "common/script_engine_classes/sprite/od_event_adaptor.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class QGX_EXPORT ODSpriteTimer : public ODEventAdaptor, public MirelGL::MGLSpriteTimer {
    VSL_DECLARE_DYNAMIC(ODSpriteTimer)
public:
    ODSpriteTimer(ODVirtualMachine* pVM, ODClass* pClass);
    ~ODSpriteTimer() override;

    // Dispatches "onTimer" (the sprite, an Integer of the milliseconds).
    bool OnTimer(MirelGL::MGLSprite* pSprite, int64_t nMilliSec) override;

protected:
    ODEventAdaptor* NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) override;
};

class QGX_EXPORT ODSpriteTimerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODSpriteTimerClass)
public:
    explicit ODSpriteTimerClass(ODClass* pClassOfClass, const char16_t* pwszName = u"SpriteTimer");
    ~ODSpriteTimerClass() override;
    // The prototype is an ODSpriteTimer; onTimer is declared without body.
    void DefineMembers(ODContext* pContext) override;
};

// A borrowed Sprite object over an engine sprite for an event's arguments
// (null when there is no sprite).
QGX_EXPORT ODObject* odNewEventSprite(ODContext* pContext, MirelGL::MGLSprite* pSprite);

}  // namespace Ondrel
