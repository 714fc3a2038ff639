// "MessageSprite": a sprite that lays out message text (plain text or the
// message markup) and reveals it character by character.
//
//   MessageSprite m = new MessageSprite();
//   m.setTextStyle(style);                       // ruby font: 2 x size / 5
//   MessageSprite.ViewActionStyle va = m.getViewActionStyle();
//   va.msecPerChar = 50; m.setViewActionStyle(va);
//   m.addMessageXML("<b>Hello</b>");  m.addMessageText("a < b");  // literal
//   if (m.isMessagePending()) m.flushMessage();
//
// A new ViewActionStyle has vZoom 0, 0; setViewActionStyle starts from the
// engine's defaults (zoom 1.0, 1.0), so a member the object lacks keeps them.
#pragma once

#include "common/script/od_class.h"
#include "common/sprite/mglx_sprite_message.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODMessageSpriteClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODMessageSpriteClass)
public:
    // "MessageSprite.ViewActionStyle": msecPerChar, msecFade, vMove, vZoom
    // (Vector2D), zRotation.
    class QGX_EXPORT ViewActionStyleClass : public ODClass {
        VSL_DECLARE_DYNAMIC(ViewActionStyleClass)
    public:
        ViewActionStyleClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~ViewActionStyleClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODMessageSpriteClass(ODClass* pClassOfClass,
                                  const char16_t* pwszName = u"MessageSprite");
    ~ODMessageSpriteClass() override;
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;

    // The sprite behind `this`, or null after raising
    // "this が MessageSprite ではありません".
    static MirelGL::MGLSpriteMessage* CheckThis(ODContext* pContext, ODObject* pThis);

    static void ViewActionStyleFromRecord(ODContext* pContext,
                                          const MirelGL::MGLSpriteMessage::ViewActionStyle& style,
                                          ODObject* pObject);
    // A member that is missing or does not convert keeps the record's value.
    static void ViewActionStyleToRecord(ODContext* pContext, ODObject* pObject,
                                        MirelGL::MGLSpriteMessage::ViewActionStyle& style);
};

}  // namespace Ondrel
