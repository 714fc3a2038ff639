// "RectangleSprite" and "TextSprite": sprites that paint a filled rectangle
// and a text in a text style. Both derive from "Sprite", so every Sprite
// method works on them.
//
//   RectangleSprite r = new RectangleSprite();
//   r.setRectangleSize(100, 50);  r.setRectangleColor(0xFF00FF00);
//   RectangleSprite.RectStyle rs = r.getRectStyle();  // size.w, size.h, color
//
//   TextSprite t = new TextSprite();
//   TextSprite.TextStyle ts = t.getTextStyle();
//   ts.font.nSize = 24;
//   ts.boxAlign = TextSprite.alignBoxCenter | TextSprite.alignBoxBottom;
//   t.setTextStyle(ts);
//   t.setText("Hello");
//
// setTextStyle starts from a default style, not from the sprite's: a member
// the object lacks takes the default value (face "Default", size 16, the
// default lettering context and decoration).
#pragma once

#include "common/script/od_class.h"
#include "common/script/od_structure.h"
#include "common/sprite/mglx_sprite_rectangle.h"
#include "common/sprite/mglx_sprite_text.h"
#include "common/sprite/mglx_text_style.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODRectangleSpriteClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODRectangleSpriteClass)
public:
    // "RectangleSprite.RectStyle": size (Size) at 0, color (int) at 8; 12
    // bytes, the engine's rectangle record.
    class QGX_EXPORT RectStyleClass : public ODStructuredPointerClass {
        VSL_DECLARE_DYNAMIC(RectStyleClass)
    public:
        RectStyleClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~RectStyleClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODRectangleSpriteClass(ODClass* pClassOfClass,
                                    const char16_t* pwszName = u"RectangleSprite");
    ~ODRectangleSpriteClass() override;
    // "Sprite" becomes the base class; then DefineMembers.
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;

    // The sprite behind `this`, or null after raising
    // "this が RectangleSprite ではありません".
    static MirelGL::MGLSpriteRectangle* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODTextSpriteClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODTextSpriteClass)
public:
    // "TextSprite.TextStyle": boxAlign, font (FontStyle), context
    // (LetteringContext), decoration (LetteringDecoration).
    class QGX_EXPORT TextStyleClass : public ODClass {
        VSL_DECLARE_DYNAMIC(TextStyleClass)
    public:
        TextStyleClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~TextStyleClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODTextSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName = u"TextSprite");
    ~ODTextSpriteClass() override;
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;

    static MirelGL::MGLSpriteText* CheckThis(ODContext* pContext, ODObject* pThis);

    // Writes the record into a TextStyle object: boxAlign, then the font,
    // context and decoration members the object has.
    static void TextStyleFromRecord(ODContext* pContext, const MirelGL::MGLTextStyle& style,
                                    ODObject* pObject);
    // Reads a TextStyle object into the record: boxAlign when it converts,
    // then each of font, context and decoration the object has; a member
    // that is missing keeps the record's value. The face and the
    // prohibition text go into the two holders, which the record points at.
    static void TextStyleToRecord(ODContext* pContext, ODObject* pObject,
                                  MirelGL::MGLTextStyle& style, SSystem::SString& strFace,
                                  SSystem::SString& strProhibition);
};

}  // namespace Ondrel
