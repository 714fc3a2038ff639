// "RectangleSprite", "TextSprite" and their style classes.
#include "common/script_engine_classes/sprite/od_shape_sprite_classes.h"

#include <cstdint>
#include <cstring>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/od_random_access_file_class.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/script_engine_classes/sprite/od_lettering_classes.h"

// Exposes the rectangle and text sprites to scripts, together with the style values they exchange.
// A rectangle style crosses as raw bytes between the native record and a one-element script
// structure. A text style crosses member by member, as a script object with nested font, context
// and decoration objects, through TextStyleFromRecord and TextStyleToRecord. Both converters fetch
// members through ShapeMember, which hands back a counted reference that they release after use,
// and they keep an exception that was pending before they began. Sprite natives recover their
// sprite through CheckThis, and constructors attach a new one.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODRectangleSpriteClass, "Ondrel::ODRectangleSpriteClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODRectangleSpriteClass::RectStyleClass,
                      "Ondrel::ODRectangleSpriteClass::RectStyleClass",
                      Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODTextSpriteClass, "Ondrel::ODTextSpriteClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODTextSpriteClass::TextStyleClass,
                      "Ondrel::ODTextSpriteClass::TextStyleClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLSpriteRectangle;
using MirelGL::MGLSpriteText;
using MirelGL::MGLTextStyle;
using SSystem::SString;

namespace {

constexpr const char16_t* kShapeRectangleName = u"RectangleSprite";
constexpr const char16_t* kShapeTextName = u"TextSprite";
constexpr const char16_t* kShapeNoTextStyle =
    u"TextSprite.TextStyle インスタンスの生成に失敗しました";

// The member's value dereferenced (counted for the caller in *ppMember), or
// null when it is absent or a null pointer; a lookup error is taken back
// when none was pending.
ODObject* ShapeMember(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                      ODObject** ppMember) {
    *ppMember = nullptr;
    // Members are looked up on the object itself, not on a reference or pointer that leads to it.
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return nullptr;
    }
    // Remembers whether an error was already under way, so that only an error raised by this
    // lookup is cleared and an older one still reaches the script.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pTarget->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    *ppMember = pMember;
    // The returned value is borrowed from *ppMember and must not be used after that is released.
    // *ppMember can be set even when the result is null, as with a member holding a null pointer,
    // so callers release it on both paths.
    ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
    return pValue != nullptr && !ODTypedArrayPointer::IsNullValue(pValue) ? pValue : nullptr;
}

void ShapeDefineObject(ODContext* pContext, ODGenericObject* pPrototype, const char16_t* pwszName,
                       const char16_t* pwszClass) {
    // DefineMember returns a reference that is not needed here, so it is released at once; the
    // prototype keeps the member.
    if (ODPointer* pPointer = pContext->NewObjectPointer(pwszClass)) {
        pContext->ReleaseObject(pPrototype->DefineMember(pContext, pwszName, pPointer));
    }
    // A class that cannot be found leaves the member undefined without stopping the definition of
    // the style class. ShapeMember later returns null for it, and the converters skip that part.
    pContext->ClearException();
}

#define SHAPE_NATIVE(NAME)                                      \
    ODObject* NAME(ODContext* pContext, void*, ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// --- RectangleSprite ---

SHAPE_NATIVE(ShapeRectangleConstruct) {
    // The sprite is created only after the object has passed the constructor check, and ownership
    // then goes to the script object.
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kShapeRectangleName)) {
        odAttachOwned(pObject, new MGLSpriteRectangle);
    }
    return nullptr;
}

SHAPE_NATIVE(ShapeGetRectStyle) {
    MGLSpriteRectangle* pSprite = ODRectangleSpriteClass::CheckThis(pContext, pThis);
    if (pSprite == nullptr) {
        return nullptr;
    }
    // Works on a copy, so later changes to the script structure reach the sprite only through
    // setRectStyle.
    const MGLSpriteRectangle::RectStyle style = pSprite->GetRectStyle();
    ODStructuredPointer* pStyle = pContext->NewStructureArray(u"RectangleSprite.RectStyle", 1);
    // The window is requested for a whole RectStyle; when none is given the structure is returned
    // without being filled.
    uint8_t* pBytes = pStyle != nullptr ? pStyle->GetWindowBytes(0, sizeof(style)) : nullptr;
    if (pBytes != nullptr) {
        std::memcpy(pBytes, &style, sizeof(style));
    }
    return pStyle;
}

SHAPE_NATIVE(ShapeSetRectStyle) {
    MGLSpriteRectangle* pSprite = ODRectangleSpriteClass::CheckThis(pContext, pThis);
    if (pSprite == nullptr) {
        return nullptr;
    }
    MGLSpriteRectangle::RectStyle style;
    // If the argument does not yield bytes for a whole RectStyle, the sprite keeps its present
    // style and no error is raised here.
    const uint8_t* pBytes = odTypedPointerBytes(odArgument(ppArgs, nArgCount, 0), sizeof(style));
    if (pBytes != nullptr) {
        // Copying into a local record gives SetRectStyle a properly aligned object whatever the
        // address of the script's buffer.
        std::memcpy(&style, pBytes, sizeof(style));
        pSprite->SetRectStyle(style);
    }
    return nullptr;
}

SHAPE_NATIVE(ShapeSetRectangleSize) {
    MGLSpriteRectangle* pSprite = ODRectangleSpriteClass::CheckThis(pContext, pThis);
    if (pSprite != nullptr) {
        // A missing width or height counts as 0, and script integers are cut to 32 bits.
        pSprite->SetRectangleSize(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)),
                                  static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)));
    }
    return nullptr;
}

SHAPE_NATIVE(ShapeSetRectangleColor) {
    MGLSpriteRectangle* pSprite = ODRectangleSpriteClass::CheckThis(pContext, pThis);
    if (pSprite != nullptr) {
        // The script int is signed while the color is unsigned; the cast keeps the low 32 bits, so
        // -1 becomes 0xFFFFFFFF.
        pSprite->SetRectangleColor(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    }
    return nullptr;
}

// --- TextSprite ---

SHAPE_NATIVE(ShapeTextConstruct) {
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kShapeTextName)) {
        odAttachOwned(pObject, new MGLSpriteText);
    }
    return nullptr;
}

SHAPE_NATIVE(ShapeGetTextStyle) {
    MGLSpriteText* pSprite = ODTextSpriteClass::CheckThis(pContext, pThis);
    if (pSprite == nullptr) {
        return nullptr;
    }
    // Each step runs only if the one before it succeeded, so a missing outer class, a missing
    // nested class and a failed creation all end in the same ThrowError below.
    ODClass* pTextSprite = pContext->FindClass(kShapeTextName);
    ODClass* pStyleClass =
        pTextSprite != nullptr ? pContext->FindClass(u"TextSprite.TextStyle") : nullptr;
    ODObject* pStyle =
        pStyleClass != nullptr ? pContext->NewObject(u"TextSprite.TextStyle") : nullptr;
    if (pStyle == nullptr) {
        pContext->ThrowError(kShapeNoTextStyle);
        return nullptr;
    }
    // A copy of the style with its face, taken under the sprite's lock.
    MGLTextStyle style;
    SString strFace, strProhibition;
    // The result is kept because Unlock may only be paired with a Lock that succeeded, which is
    // reported as 0.
    const bool bLocked = pSprite->Lock(-1) == 0;
    style = pSprite->GetTextStyle();
    // The assignment above copied only the string pointers, which still refer to the sprite's
    // text. The characters are therefore duplicated before Unlock, with null turned into an empty
    // string.
    strFace = SString(style.font.strFace != nullptr ? style.font.strFace : u"");
    strProhibition =
        SString(style.context.strProhibition != nullptr ? style.context.strProhibition : u"");
    if (bLocked) {
        pSprite->Unlock();
    }
    // Points the record at the local copies, which live until this function returns. The
    // conversion can then run after the lock is released without reading the sprite's strings.
    style.font.strFace = strFace.GetText();
    style.context.strProhibition = strProhibition.GetText();
    ODTextSpriteClass::TextStyleFromRecord(pContext, style, pStyle);
    return pStyle;
}

SHAPE_NATIVE(ShapeSetTextStyle) {
    MGLSpriteText* pSprite = ODTextSpriteClass::CheckThis(pContext, pThis);
    if (pSprite == nullptr) {
        return nullptr;
    }
    ODObject* pStyle = odArgument(ppArgs, nArgCount, 0);
    // A null style is ignored and the sprite keeps the one it has.
    if (pStyle == nullptr || ODTypedArrayPointer::IsNullValue(pStyle)) {
        return nullptr;
    }
    // The record starts from MGLTextStyle's own defaults, not from the sprite's current style, so
    // a boxAlign that the script object lacks resets to the default instead of keeping the earlier
    // value.
    MGLTextStyle style;
    // The record's string members are bare pointers, so the strings handed to the converter beside
    // it are declared here, where they outlive the SetTextStyle call.
    SString strFace, strProhibition;
    ODTextSpriteClass::TextStyleToRecord(pContext, pStyle, style, strFace, strProhibition);
    pSprite->SetTextStyle(&style);
    return nullptr;
}

#undef SHAPE_NATIVE

constexpr ODNativeMethodEntry kShapeRectangleMethods[] = {
    {u"<init>", nullptr, u"", &ShapeRectangleConstruct, kODMethodPlain},
    {u"getRectStyle", u"RectangleSprite.RectStyle", u"", &ShapeGetRectStyle, kODMethodConst},
    {u"setRectStyle", nullptr, u"RectangleSprite.RectStyle style", &ShapeSetRectStyle,
     kODMethodPlain},
    {u"setRectangleSize", nullptr, u"int w, int h", &ShapeSetRectangleSize, kODMethodPlain},
    {u"setRectangleColor", nullptr, u"int color", &ShapeSetRectangleColor, kODMethodPlain},
};

// The getter and setter copy whole RectStyle records with memcpy, so the order and types of these
// members must match the native layout: the size first, then the color.
constexpr ODStructureMemberEntry kShapeRectStyleMembers[] = {
    {u"size", u"Size", 0, 0},
    {u"color", u"int", 0, 0},
};

// The factory lets the binding create the nested class with the class object and name it supplies.
constexpr ODNestedClassEntry kShapeRectangleNested[] = {
    {u"RectStyle",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODRectangleSpriteClass::RectStyleClass(pClassOfClass, pwszName);
     }},
};

constexpr ODNestedClassEntry kShapeTextNested[] = {
    {u"TextStyle",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODTextSpriteClass::TextStyleClass(pClassOfClass, pwszName);
     }},
};

// The values are taken from MGLTextStyle, so script constants follow the native ones. They are
// combined in the boxAlign member of a text style.
constexpr ODIntegerConstantEntry kShapeTextConstants[] = {
    {u"alignBoxLeft", MGLTextStyle::alignBoxLeft},
    {u"alignBoxRight", MGLTextStyle::alignBoxRight},
    {u"alignBoxCenter", MGLTextStyle::alignBoxCenter},
    {u"alignBoxTop", MGLTextStyle::alignBoxTop},
    {u"alignBoxBottom", MGLTextStyle::alignBoxBottom},
    {u"alignBoxVCenter", MGLTextStyle::alignBoxVCenter},
    {u"alignBoxHorzMask", MGLTextStyle::alignBoxHorzMask},
    {u"alignBoxVertMask", MGLTextStyle::alignBoxVertMask},
};

// The style methods name TextSprite.TextStyle in their signatures, the same class that
// kShapeTextNested supplies.
constexpr ODNativeMethodEntry kShapeTextMethods[] = {
    {u"<init>", nullptr, u"", &ShapeTextConstruct, kODMethodPlain},
    {u"getTextStyle", u"TextSprite.TextStyle", u"", &ShapeGetTextStyle, kODMethodConst},
    {u"setTextStyle", nullptr, u"TextSprite.TextStyle style", &ShapeSetTextStyle, kODMethodPlain},
};

}  // namespace

// --- RectangleSprite ---

ODRectangleSpriteClass::RectStyleClass::RectStyleClass(ODClass* pClassOfClass,
                                                       const char16_t* pwszName)
    : ODStructuredPointerClass(pClassOfClass, pwszName) {}

ODRectangleSpriteClass::RectStyleClass::~RectStyleClass() = default;

void ODRectangleSpriteClass::RectStyleClass::DefineMembers(ODContext* pContext) {
    // The base class sets up its own members first; size and color are then added to them.
    ODStructuredPointerClass::DefineMembers(pContext);
    ODClassDeclaration declaration;
    declaration.members = kShapeRectStyleMembers;
    odDeclareClassMembers(this, pContext, declaration);
}

ODRectangleSpriteClass::ODRectangleSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODRectangleSpriteClass::~ODRectangleSpriteClass() = default;

void ODRectangleSpriteClass::Initialize(ODContext* pContext) {
    odInitializeDerivedClass(this, pContext, u"Sprite");
}

void ODRectangleSpriteClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    // The nested RectStyle travels in the same declaration as the methods whose signatures mention
    // it.
    declaration.nested = kShapeRectangleNested;
    declaration.methods = kShapeRectangleMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

MGLSpriteRectangle* ODRectangleSpriteClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLSpriteRectangle>(pContext, pThis, kShapeRectangleName);
}

// --- TextSprite ---

ODTextSpriteClass::TextStyleClass::TextStyleClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODTextSpriteClass::TextStyleClass::~TextStyleClass() = default;

void ODTextSpriteClass::TextStyleClass::DefineMembers(ODContext* pContext) {
    // A text style has no native object behind it, so its prototype is a generic object filled by
    // hand instead of through odSetNativePrototype.
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"boxAlign", 0, 0);
    // These member names must agree with those that TextStyleFromRecord and TextStyleToRecord look
    // up; a name that differs would be skipped silently.
    ShapeDefineObject(pContext, pPrototype, u"font", u"FontStyle");
    ShapeDefineObject(pContext, pPrototype, u"context", u"LetteringContext");
    ShapeDefineObject(pContext, pPrototype, u"decoration", u"LetteringDecoration");
    pContext->ClearException();
    // The new prototype is complete before it is installed, and the old one is released last, so
    // m_pPrototype does not refer to a released object at any point.
    ODObject* pOld = m_pPrototype;
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

ODTextSpriteClass::ODTextSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODTextSpriteClass::~ODTextSpriteClass() = default;

void ODTextSpriteClass::Initialize(ODContext* pContext) {
    odInitializeDerivedClass(this, pContext, u"Sprite");
}

void ODTextSpriteClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kShapeTextNested;
    declaration.integers = kShapeTextConstants;
    declaration.methods = kShapeTextMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// The sprite natives call this first and return null if it does, except for the constructor, which
// has no sprite to find yet.
MGLSpriteText* ODTextSpriteClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLSpriteText>(pContext, pThis, kShapeTextName);
}

void ODTextSpriteClass::TextStyleFromRecord(ODContext* pContext, const MGLTextStyle& style,
                                            ODObject* pObject) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    // Noted before the first write, so the cleanup at the end can tell errors raised in here from
    // one the caller already had.
    const bool bPending = pContext->GetException() != nullptr;
    pTarget->SetMemberInteger(pContext, u"boxAlign", style.boxAlign);
    // One variable serves the three lookups in turn. ShapeMember resets it on entry, so each
    // release below concerns only the latest member.
    ODObject* pMember = nullptr;
    if (ODObject* pFont = ShapeMember(pContext, pTarget, u"font", &pMember)) {
        pFont->SetMemberInteger(pContext, u"nStyles", style.font.nStyles);
        pFont->SetMemberInteger(pContext, u"nSize", style.font.nSize);
        // Scripts see an empty string for a record without a face, not null.
        pFont->SetMemberString(pContext, u"strFace",
                               style.font.strFace != nullptr ? style.font.strFace : u"");
    }
    // Comes after the last use of pFont, which is only borrowed from this reference.
    pContext->ReleaseObject(pMember);
    if (ODObject* pLettering = ShapeMember(pContext, pTarget, u"context", &pMember)) {
        ODLetteringContextClass::FromRecord(pContext, style.context, pLettering);
    }
    pContext->ReleaseObject(pMember);
    if (ODObject* pDecoration = ShapeMember(pContext, pTarget, u"decoration", &pMember)) {
        ODLetteringDecorationClass::FromRecord(pContext, style.decoration, pDecoration);
    }
    pContext->ReleaseObject(pMember);
    // Clears what the conversion itself raised, making it best effort: a member that cannot be
    // written does not interrupt the script.
    if (!bPending) {
        pContext->ClearException();
    }
}

void ODTextSpriteClass::TextStyleToRecord(ODContext* pContext, ODObject* pObject,
                                          MGLTextStyle& style, SString& strFace,
                                          SString& strProhibition) {
    // With no object to read, the record stays as the caller prepared it; ShapeSetTextStyle would
    // then apply the defaults.
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = nullptr;
    int64_t nAlign = 0;
    ODObject* pAlign = ShapeMember(pContext, pTarget, u"boxAlign", &pMember);
    // An absent or non-integer boxAlign keeps the record's value. A valid one is cut to 32 bits,
    // so 0x100000002 is stored as 2.
    if (pAlign != nullptr && pAlign->GetInteger(nAlign)) {
        style.boxAlign = static_cast<uint32_t>(nAlign);
    }
    pContext->ReleaseObject(pMember);
    // strFace comes from the caller because the record's face is a bare pointer and the text must
    // outlast this function; strProhibition plays the same part for the context below.
    if (ODObject* pFont = ShapeMember(pContext, pTarget, u"font", &pMember)) {
        ODFontStyleClass::ToRecord(pContext, pFont, style.font, strFace);
    }
    pContext->ReleaseObject(pMember);
    if (ODObject* pLettering = ShapeMember(pContext, pTarget, u"context", &pMember)) {
        ODLetteringContextClass::ToRecord(pContext, pLettering, style.context, strProhibition);
    }
    pContext->ReleaseObject(pMember);
    if (ODObject* pDecoration = ShapeMember(pContext, pTarget, u"decoration", &pMember)) {
        ODLetteringDecorationClass::ToRecord(pContext, pDecoration, style.decoration);
    }
    pContext->ReleaseObject(pMember);
    // As in TextStyleFromRecord, errors are dropped only if none was pending on entry; parts that
    // were skipped keep the values the record came with.
    if (!bPending) {
        pContext->ClearException();
    }
}

}  // namespace Ondrel
