// "Sprite" and "Sprite.Parameter": a node of the sprite tree for scripts.
//
//   Sprite s = new Sprite();              // owns its engine sprite
//   s.loadImage("ball.png");
//   s.setPosition(100, 50);
//   Sprite.Parameter p = s.getParameter();
//   p.zAngle = 30.0;
//   s.setParameter(p);
//   parent.addChild(s);                   // the script object still owns it
//
// Sprites returned by getParent, getItemAs, getHitSpriteAt and getChildAt
// borrow their engine sprite: once it is destroyed, their methods raise
// "this が Sprite ではありません". The setters that move or redraw the
// sprite take its lock, redraw the old and the new bounds (transparency:
// once; filters: the whole sprite) and do nothing when the value is the
// current one.
#pragma once

#include <span>

#include "common/script/od_class.h"
#include "common/script_classes/od_class_binding.h"
#include "common/sprite/mglx_sprite.h"
#include "common/system/s_array.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODSpriteClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODSpriteClass)
public:
    // "Sprite.Parameter": a member record of the whole parameter set.
    class QGX_EXPORT ParameterClass : public ODClass {
        VSL_DECLARE_DYNAMIC(ParameterClass)
    public:
        ParameterClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~ParameterClass() override;
        void DefineMembers(ODContext* pContext) override;

        // Fills the record from the object's members (the record should be
        // a default one). The vertices are copied into the work buffer,
        // which the record points at; they are valid while it lives.
        static void ReadParameter(ODContext* pContext, ODObject* pObject,
                                  MirelGL::MGLSprite::Parameter& param,
                                  SSystem::SArray<MirelGL::MGLVector2D>& vertices);
        // Writes the record into the members of a Sprite.Parameter object.
        static void WriteParameter(ODContext* pContext, ODObject* pObject,
                                   const MirelGL::MGLSprite::Parameter& param);
    };

    explicit ODSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Sprite");
    ~ODSpriteClass() override;
    void DefineMembers(ODContext* pContext) override;

    // The sprite behind `this`, or null after raising
    // "this が Sprite ではありません".
    static MirelGL::MGLSprite* CheckThis(ODContext* pContext, ODObject* pThis);
};

// The methods on descendants by ID path, actions, timers, listeners,
// capture and focus, which Sprite declares after its own
// (od_sprite_item_methods.cpp).
QGX_EXPORT std::span<const ODNativeMethodEntry> odSpriteItemMethods();
// Those of them that only borrow their String arguments
// (odSetBorrowedStrings), which Sprite marks after declaring them.
QGX_EXPORT std::span<const ODBorrowedStringsEntry> odSpriteItemBorrowedStrings();
// Those of them that leave their caller alone (odSetKeptCalls), which
// Sprite marks after declaring them.
QGX_EXPORT std::span<const ODKeptCallEntry> odSpriteItemKeptCalls();

}  // namespace Ondrel
