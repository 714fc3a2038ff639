// "ButtonSprite": a sprite with up to eight visual states (normal, focus,
// pushed...), each with its own image, text style and back colour; its
// status follows the mouse and the keyboard.
//
//   ButtonSprite b = new ButtonSprite();
//   b.createSimpleImageButton(images);          // states 0, 1, 2 and 6
//   class OnPush extends ButtonSprite.Listener {
//       boolean onButtonPushed(ButtonSprite button, boolean fRepeat) { ...; return true; }
//   }
//   OnPush l = new OnPush();                    // keep it: the button does not
//   b.attachButtonListener(l);
//
// ButtonSprite.ButtonStyle is the whole look as a record: typeButton,
// flagHitRect, maskStatus, imgMask and the arrays imgButton, textStyle and
// rgbaBackColor of eight states each. getButtonStyle and setButtonStyle
// copy it in both directions. The builders return an Integer 0.
#pragma once

#include "common/script/od_class.h"
#include "common/script_engine_classes/sprite/od_event_adaptor.h"
#include "common/sprite/mglx_sprite_button.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

// The listener adaptor: a script object that is the button's listener.
class QGX_EXPORT ODButtonSpriteListener : public ODEventAdaptor,
                                          public MirelGL::MGLSpriteButtonListener {
    VSL_DECLARE_DYNAMIC(ODButtonSpriteListener)
public:
    ODButtonSpriteListener(ODVirtualMachine* pVM, ODClass* pClass);
    ~ODButtonSpriteListener() override;

    bool OnButtonPushed(MirelGL::MGLSpriteButton* pButton, bool fRepeat) override;
    bool OnChangedButtonStatus(MirelGL::MGLSpriteButton* pButton) override;
    void OnBeginDrag(MirelGL::MGLSpriteButton* pButton, double xOffset, double yOffset) override;

protected:
    ODEventAdaptor* NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) override;
};

class QGX_EXPORT ODButtonSpriteClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODButtonSpriteClass)
public:
    class QGX_EXPORT ButtonStyleClass : public ODClass {
        VSL_DECLARE_DYNAMIC(ButtonStyleClass)
    public:
        ButtonStyleClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~ButtonStyleClass() override;
        void DefineMembers(ODContext* pContext) override;
    };
    class QGX_EXPORT ListenerClass : public ODClass {
        VSL_DECLARE_DYNAMIC(ListenerClass)
    public:
        ListenerClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~ListenerClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODButtonSpriteClass(ODClass* pClassOfClass,
                                 const char16_t* pwszName = u"ButtonSprite");
    ~ODButtonSpriteClass() override;
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;

    // The button behind `this`, or null after raising
    // "this が ButtonSprite ではありません".
    static MirelGL::MGLSpriteButton* CheckThis(ODContext* pContext, ODObject* pThis);

    // Writes the record into a ButtonStyle object: the type, flag and mask,
    // new Image objects over the images, new TextStyles, the back colours.
    static void ButtonStyleFromRecord(ODContext* pContext,
                                      const MirelGL::MGLSpriteButton::ButtonStyle& style,
                                      ODObject* pObject);
    // Reads a ButtonStyle object into the record; the state texts go into
    // the sixteen holders (face and prohibition text of each state), which
    // the record points at.
    static void ButtonStyleToRecord(ODContext* pContext, ODObject* pObject,
                                    MirelGL::MGLSpriteButton::ButtonStyle& style,
                                    SSystem::SString (&strHolders)[16]);
};

}  // namespace Ondrel
