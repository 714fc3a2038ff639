// "SpriteAction": shapes a sprite action (Bezier curves of position,
// centre, zoom, angle, transparency and the two filter parameters), which a
// sprite then takes over and runs.
//
//   SpriteAction a = new SpriteAction();
//   a.setMoveTo(sprite, 200, 100, 1.0, 1.0);   // straight, constant speed
//   a.setTransparencyTo(sprite, 0);
//
// The "To" methods make one cubic segment from the sprite's current value
// to the target (P1 = P0 + (P3 - P0) / 3 a0, P2 = P3 - (P3 - P0) / 3 a1;
// transparency and filters always a0 = a1 = 1) and mark the curve in the
// absolute word. The curve methods take the control points from an array
// of Vector2D or a Float32Pointer and mark the absolute word, or with
// fOffset the offset word. Once the sprite has finished and deleted the
// action, the object's methods raise "this が SpriteAction ではありません".
#pragma once

#include "common/script/od_class.h"
#include "common/sprite/mglx_sprite_action.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODSpriteActionClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODSpriteActionClass)
public:
    explicit ODSpriteActionClass(ODClass* pClassOfClass,
                                 const char16_t* pwszName = u"SpriteAction");
    ~ODSpriteActionClass() override;
    void DefineMembers(ODContext* pContext) override;

    // The action behind `this`, or null after raising
    // "this が SpriteAction ではありません".
    static MirelGL::MGLSpriteAction* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
