// "SpriteMouseListener": a sprite's mouse events in script. A class derived
// from it overrides the events it cares about; the others answer false (the
// leave event nothing). The listener also records every pointer it has seen
// (position, buttons held) until the pointer leaves, and the query methods
// read those records.
//
//   class Drag extends SpriteMouseListener {
//       boolean onLButtonDown(Sprite s, double x, double y, long nFlags) {
//           s.setMouseCapture();
//           return true;                     // handled
//       }
//       boolean onMouseMove(Sprite s, double x, double y, long nFlags) {
//           if (isLButtonDownAt(findMouseIndexById(nFlags & 0xFFFF))) {
//               s.setPosition(x, y);
//           }
//           return false;
//       }
//   }
//   Drag drag = new Drag();                  // keep it: the sprite does not
//   sprite.attachMouseListener(drag);
//
// The move event records the position before the script runs; the leave
// event removes the pointer's record before the script runs, and its
// result is not used.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script_engine_classes/sprite/od_event_adaptor.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class QGX_EXPORT ODSpriteMouseListener : public ODEventAdaptor,
                                         public MirelGL::MGLSpriteMouseStateListener {
    VSL_DECLARE_DYNAMIC(ODSpriteMouseListener)
public:
    ODSpriteMouseListener(ODVirtualMachine* pVM, ODClass* pClass);
    ~ODSpriteMouseListener() override;

    // The button and after events: the method of the name with (the
    // sprite, x, y, flags); its truth value.
    bool DispatchPointerEvent(const char16_t* pwszMethod, MirelGL::MGLSprite* pSprite, double x,
                              double y, uint64_t nFlags);

    bool OnMouseMove(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(MirelGL::MGLSprite* pSprite, uint64_t nFlags) override;
    bool OnMouseWheel(MirelGL::MGLSprite* pSprite, int32_t nDelta, double x, double y,
                      uint64_t nFlags) override;
    bool OnLButtonDown(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDblClk(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnRButtonDown(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnRButtonUp(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnRButtonDblClk(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnMButtonDown(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnMButtonUp(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool OnMButtonDblClk(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterLButtonDown(MirelGL::MGLSprite* pSprite, double x, double y,
                          uint64_t nFlags) override;
    bool AfterLButtonUp(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterLButtonDblClk(MirelGL::MGLSprite* pSprite, double x, double y,
                            uint64_t nFlags) override;
    bool AfterRButtonDown(MirelGL::MGLSprite* pSprite, double x, double y,
                          uint64_t nFlags) override;
    bool AfterRButtonUp(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterRButtonDblClk(MirelGL::MGLSprite* pSprite, double x, double y,
                            uint64_t nFlags) override;
    bool AfterMButtonDown(MirelGL::MGLSprite* pSprite, double x, double y,
                          uint64_t nFlags) override;
    bool AfterMButtonUp(MirelGL::MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterMButtonDblClk(MirelGL::MGLSprite* pSprite, double x, double y,
                            uint64_t nFlags) override;

protected:
    ODEventAdaptor* NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) override;
};

class QGX_EXPORT ODSpriteMouseListenerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODSpriteMouseListenerClass)
public:
    explicit ODSpriteMouseListenerClass(ODClass* pClassOfClass,
                                        const char16_t* pwszName = u"SpriteMouseListener");
    ~ODSpriteMouseListenerClass() override;
    // The prototype is an ODSpriteMouseListener; the 21 events with their
    // native defaults, then the query methods.
    void DefineMembers(ODContext* pContext) override;

    // The adaptor behind `this`, or null after raising
    // "this が SpriteMouseStateListener ではありません".
    static ODSpriteMouseListener* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
