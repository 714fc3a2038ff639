// "FontStyle", "LetteringContext" and "LetteringDecoration": the script
// forms of a text style's font, letterer layout and glyph decoration. They
// are member records without methods; the text, button and message sprite
// classes copy them to and from the engine records with the conversions
// below. Members are looked up by name, so any object with members of
// these names converts; a member that is missing or does not convert
// leaves the record's field as it was.
//
//   FontStyle f = new FontStyle();
//   f.strFace = FontStyle.StandardFont;  f.nSize = 24;
//   f.nStyles = FontStyle.styleBold;
//   LetteringContext lc = new LetteringContext();   // the letterer's defaults
//   lc.rectWritable = new Rect(0, 0, 320, 200);
#pragma once

#include "common/image/font/mgl_font.h"
#include "common/script/od_class.h"
#include "common/sprite/mglx_letterer.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODFontStyleClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODFontStyleClass)
public:
    explicit ODFontStyleClass(ODClass* pClassOfClass, const char16_t* pwszName = u"FontStyle");
    ~ODFontStyleClass() override;
    void DefineMembers(ODContext* pContext) override;

    // nStyles, nSize (truncated to 32 bits) and strFace, whose text goes
    // into the caller's holder; the record's face points at it.
    static void ToRecord(ODContext* pContext, ODObject* pObject, MirelGL::MGLFontStyle& style,
                         SSystem::SString& strFace);
};

class QGX_EXPORT ODLetteringContextClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODLetteringContextClass)
public:
    explicit ODLetteringContextClass(ODClass* pClassOfClass,
                                     const char16_t* pwszName = u"LetteringContext");
    ~ODLetteringContextClass() override;
    // The initial values are a default letterer context's, the rectangle
    // a zero Rect.
    void DefineMembers(ODContext* pContext) override;

    // rectWritable as x, y, w, h of the inclusive rectangle, then the
    // fields (16-bit and unsigned fields zero-extended) and the text.
    static void FromRecord(ODContext* pContext, const MirelGL::MGLLetteringContext& lc,
                           ODObject* pObject);
    // The reverse; the prohibition text goes into the caller's holder.
    static void ToRecord(ODContext* pContext, ODObject* pObject, MirelGL::MGLLetteringContext& lc,
                         SSystem::SString& strProhibition);
};

class QGX_EXPORT ODLetteringDecorationClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODLetteringDecorationClass)
public:
    explicit ODLetteringDecorationClass(ODClass* pClassOfClass,
                                        const char16_t* pwszName = u"LetteringDecoration");
    ~ODLetteringDecorationClass() override;
    void DefineMembers(ODContext* pContext) override;

    static void FromRecord(ODContext* pContext, const MirelGL::MGLLetteringDecoration& deco,
                           ODObject* pObject);
    static void ToRecord(ODContext* pContext, ODObject* pObject,
                         MirelGL::MGLLetteringDecoration& deco);
};

}  // namespace Ondrel
