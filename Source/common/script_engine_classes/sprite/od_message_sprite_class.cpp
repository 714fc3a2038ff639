// "MessageSprite" and "MessageSprite.ViewActionStyle".
#include "common/script_engine_classes/sprite/od_message_sprite_class.h"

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
#include "common/script_engine_classes/sprite/od_shape_sprite_classes.h"
#include "common/sprite/mglx_skin_manager.h"

// Lets scripts create and control the engine's message sprite and exchange its styles as script
// objects. The method table binds each script name to a native function, which first resolves the
// engine sprite from `this` and returns null when that fails. Style getters copy the engine record
// under the sprite's lock and fill a new script object after leaving it; setters convert the
// script object into a local record and pass that to the sprite. The nested style class is a plain
// member record, converted by the two ViewActionStyle functions at the end.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMessageSpriteClass, "Ondrel::ODMessageSpriteClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMessageSpriteClass::ViewActionStyleClass,
                      "Ondrel::ODMessageSpriteClass::ViewActionStyleClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLFontStyle;
using MirelGL::MGLSpriteMessage;
using MirelGL::MGLTextStyle;
using SSystem::SString;

namespace {

constexpr const char16_t* kMessageName = u"MessageSprite";
// The full name under which the nested class is looked up and instantiated, outer class name
// included.
constexpr const char16_t* kMessageViewActionName = u"MessageSprite.ViewActionStyle";

// The member's object (counted in *ppHeld), or null when absent or null.
ODObject* MessageMember(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                        ODObject** ppHeld) {
    *ppHeld = nullptr;
    // An error raised by the lookup itself is cleared, since a missing member is an ordinary case
    // here; an exception that was pending before is kept. pObject must not be null, as it is used
    // without a test.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pObject->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    *ppHeld = pMember;
    // The value depends on the member held in *ppHeld, so callers release that only when they are
    // done with the value.
    ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
    return pValue != nullptr && !ODTypedArrayPointer::IsNullValue(pValue) ? pValue : nullptr;
}

// The member's number into the float; unchanged when missing or not a number.
void MessageReadFloat(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                      float& rValue) {
    ODObject* pHeld = nullptr;
    ODObject* pMember = MessageMember(pContext, pObject, pwszName, &pHeld);
    double r = 0;
    // The number is read as a double and then narrowed, so the float holds the nearest value it
    // can represent rather than the script's exact one.
    if (pMember != nullptr && pMember->GetDouble(r)) {
        rValue = static_cast<float>(r);
    }
    pContext->ReleaseObject(pHeld);
}

// Reads x and y independently: an object that has only x changes v.x and leaves v.y, and an absent
// or null vector leaves both.
void MessageReadVector(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                       MirelGL::MGLVector2D& v) {
    ODObject* pHeld = nullptr;
    if (ODObject* pVector = MessageMember(pContext, pObject, pwszName, &pHeld)) {
        MessageReadFloat(pContext, pVector, u"x", v.x);
        MessageReadFloat(pContext, pVector, u"y", v.y);
    }
    pContext->ReleaseObject(pHeld);
}

// Writes into the vector object the member already holds and does not create one, so an absent or
// null member is skipped.
void MessageWriteVector(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                        const MirelGL::MGLVector2D& v) {
    ODObject* pHeld = nullptr;
    if (ODObject* pVector = MessageMember(pContext, pObject, pwszName, &pHeld)) {
        pVector->SetMemberNumber(pContext, u"x", static_cast<double>(v.x));
        pVector->SetMemberNumber(pContext, u"y", static_cast<double>(v.y));
    }
    pContext->ReleaseObject(pHeld);
}

// The signature shared by the functions in the method table. Arguments are marked as possibly
// unused because many of the functions take none.
#define MESSAGE_NATIVE(NAME)                                                     \
    ODObject* NAME(ODContext* pContext, void*, [[maybe_unused]] ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// Declares pSprite and returns from the enclosing function when `this` has no message sprite. It
// must therefore stand directly in the function body, before the first use of pSprite.
#define MESSAGE_THIS                                                              \
    MGLSpriteMessage* pSprite = ODMessageSpriteClass::CheckThis(pContext, pThis); \
    if (pSprite == nullptr) {                                                     \
        return nullptr;                                                           \
    }

MESSAGE_NATIVE(MessageConstruct) {
    // The sprite is created only once the check has passed, so a wrong `this` leaves nothing
    // behind to free.
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kMessageName)) {
        odAttachOwned(pObject, new MGLSpriteMessage);
    }
    return nullptr;
}

// Builds a new TextStyle object from a snapshot of the sprite's style; changing the object
// afterwards has no effect until the script passes it to setTextStyle.
MESSAGE_NATIVE(MessageGetTextStyle) {
    MESSAGE_THIS
    ODObject* pStyle = pContext->FindClass(u"TextSprite.TextStyle") != nullptr
                           ? pContext->NewObject(u"TextSprite.TextStyle")
                           : nullptr;
    // An unknown class and a failed creation both end here, so the script gets one message for
    // either cause.
    if (pStyle == nullptr) {
        pContext->ThrowError(u"TextSprite.TextStyle インスタンスの生成に失敗しました");
        return nullptr;
    }
    MGLTextStyle style;
    SString strFace, strProhibition;
    {
        // The style holds its texts by pointer, so they are copied into local strings while the
        // lock is held. Once it is released, another thread could change the style and leave the
        // copied pointers dangling.
        MirelGL::MGLSpriteLockScope lock(pSprite, __LINE__);
        style = pSprite->GetMessageStyle().text;
        strFace = SString(style.font.strFace != nullptr ? style.font.strFace : u"");
        strProhibition =
            SString(style.context.strProhibition != nullptr ? style.context.strProhibition : u"");
    }
    // The copied record still points at the sprite's texts; both pointers are moved to the local
    // copies before the record is used outside the lock.
    style.font.strFace = strFace.GetText();
    style.context.strProhibition = strProhibition.GetText();
    ODTextSpriteClass::TextStyleFromRecord(pContext, style, pStyle);
    return pStyle;
}

MESSAGE_NATIVE(MessageSetTextStyle) {
    MESSAGE_THIS
    ODObject* pStyle = odArgument(ppArgs, nArgCount, 0);
    // A null style is ignored without an exception, and the sprite keeps its current one.
    if (pStyle == nullptr || ODTypedArrayPointer::IsNullValue(pStyle)) {
        return nullptr;
    }
    // Starts from a new record, not from the sprite's current style, so a member missing in the
    // script object does not keep the value the sprite has now.
    MGLTextStyle style;
    SString strFace, strProhibition;
    ODTextSpriteClass::TextStyleToRecord(pContext, pStyle, style, strFace, strProhibition);
    // The record points into strFace and strProhibition, which stay alive until this call has
    // returned.
    pSprite->SetTextStyle(&style);
    return nullptr;
}

MESSAGE_NATIVE(MessageGetRubyFontStyle) {
    MESSAGE_THIS
    ODObject* pFont =
        pContext->FindClass(u"FontStyle") != nullptr ? pContext->NewObject(u"FontStyle") : nullptr;
    if (pFont == nullptr) {
        pContext->ThrowError(u"FontStyle インスタンスの生成に失敗しました");
        return nullptr;
    }
    MGLFontStyle font;
    SString strFace;
    {
        MirelGL::MGLSpriteLockScope lock(pSprite, __LINE__);
        // Only the numbers of this copy are used later. The face text is taken separately as a
        // string, so no pointer into the sprite is followed after the lock ends.
        font = pSprite->GetMessageStyle().fontRuby;
        strFace = pSprite->GetRubyFace();
    }
    // Errors from filling the new object are dropped, unless an exception was already waiting
    // before; then it is left for the script.
    const bool bPending = pContext->GetException() != nullptr;
    pFont->SetMemberInteger(pContext, u"nStyles", font.nStyles);
    pFont->SetMemberInteger(pContext, u"nSize", font.nSize);
    pFont->SetMemberString(pContext, u"strFace", strFace.GetText());
    if (!bPending) {
        pContext->ClearException();
    }
    return pFont;
}

MESSAGE_NATIVE(MessageSetRubyFontStyle) {
    MESSAGE_THIS
    ODObject* pStyle = odArgument(ppArgs, nArgCount, 0);
    if (pStyle == nullptr || ODTypedArrayPointer::IsNullValue(pStyle)) {
        return nullptr;
    }
    // The braces give each field a defined value. ToRecord needs that, because it leaves the
    // fields of missing members alone and reads the present strFace as the default text.
    MGLFontStyle font{};
    SString strFace;
    ODFontStyleClass::ToRecord(pContext, pStyle, font, strFace);
    pSprite->SetRubyFontStyle(&font);
    return nullptr;
}

MESSAGE_NATIVE(MessageGetViewActionStyle) {
    MESSAGE_THIS
    ODObject* pStyle = pContext->FindClass(kMessageViewActionName) != nullptr
                           ? pContext->NewObject(kMessageViewActionName)
                           : nullptr;
    if (pStyle == nullptr) {
        pContext->ThrowError(u"MessageSprite.ViewActionStyle インスタンスの生成に失敗しました");
        return nullptr;
    }
    MGLSpriteMessage::ViewActionStyle style;
    {
        // The values passed on are all numbers, so a copy of the record under the lock is enough
        // and no texts have to be kept as for the text style.
        MirelGL::MGLSpriteLockScope lock(pSprite, __LINE__);
        style = pSprite->GetMessageStyle().viewAction;
    }
    ODMessageSpriteClass::ViewActionStyleFromRecord(pContext, style, pStyle);
    return pStyle;
}

MESSAGE_NATIVE(MessageSetViewActionStyle) {
    MESSAGE_THIS
    ODObject* pStyle = odArgument(ppArgs, nArgCount, 0);
    if (pStyle == nullptr || ODTypedArrayPointer::IsNullValue(pStyle)) {
        return nullptr;
    }
    // As with the text style, the conversion starts from a new record: members the script object
    // lacks take that record's values and not the sprite's current ones.
    MGLSpriteMessage::ViewActionStyle style;
    ODMessageSpriteClass::ViewActionStyleToRecord(pContext, pStyle, style);
    pSprite->SetViewActionStyle(&style);
    return nullptr;
}

MESSAGE_NATIVE(MessageGetAttachedSkin) {
    MESSAGE_THIS
    MirelGL::MGLSkinManager* pSkin = pSprite->GetAttachedSkin();
    // A sprite without a skin gives null and no exception, so scripts have to test the result.
    return pSkin != nullptr ? odNewNativeObject(pContext, u"SkinManager", pSkin, false) : nullptr;
}

MESSAGE_NATIVE(MessageAttachSkin) {
    MESSAGE_THIS
    ODObject* pArg = odArgument(ppArgs, nArgCount, 0);
    // A null argument, or an object that holds no skin manager, is passed on to the sprite as a
    // null skin.
    pSprite->AttachSkin(pArg != nullptr ? odGetNative<MirelGL::MGLSkinManager>(pArg) : nullptr);
    return nullptr;
}

MESSAGE_NATIVE(MessageClear) {
    MESSAGE_THIS
    pSprite->ClearMessage();
    return nullptr;
}

MESSAGE_NATIVE(MessageFlush) {
    MESSAGE_THIS
    pSprite->FlushMessage();
    return nullptr;
}

MESSAGE_NATIVE(MessageIsPending) {
    MESSAGE_THIS
    return odNewBoolean(pContext, pSprite->IsMessagePending());
}

MESSAGE_NATIVE(MessageSetSpeedRatio) {
    // The script integer is cut to 32 bits, with 0 as the default for the argument.
    MESSAGE_THIS
    pSprite->SetMessageSpeedRatio(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    return nullptr;
}

MESSAGE_NATIVE(MessageAddText) {
    MESSAGE_THIS
    SString strText;
    odArgString(ppArgs, nArgCount, 0, strText);
    pSprite->AddMessageText(strText);
    return nullptr;
}

MESSAGE_NATIVE(MessageAddXML) {
    MESSAGE_THIS
    SString strText;
    // The string goes to the sprite as markup, where addMessageText hands it over as plain text.
    // Nothing about the outcome is returned to the script.
    odArgString(ppArgs, nArgCount, 0, strText);
    pSprite->AddMessageXML(strText);
    return nullptr;
}

MESSAGE_NATIVE(MessageGetNextPoint) {
    MESSAGE_THIS
    const MirelGL::MGLPoint pt = pSprite->GetNextMessagePoint();
    // Creation can fail; the script then gets null, and no message is added here as the style
    // getters do.
    ODObject* pPoint = pContext->NewObject(u"Point");
    if (pPoint != nullptr) {
        pPoint->SetMemberInteger(pContext, u"x", pt.x);
        pPoint->SetMemberInteger(pContext, u"y", pt.y);
    }
    return pPoint;
}

// Fills the caller's Rect directly through its bytes and returns whether it did. The bytes are
// written only after the sprite has delivered a rectangle, so on a false result the Rect is
// unchanged.
MESSAGE_NATIVE(MessageGetCircumscribedRect) {
    MESSAGE_THIS
    ODObject* pArg = odArgument(ppArgs, nArgCount, 0);
    // 16 bytes are the four 32-bit values x, y, w and h; an argument that cannot provide them
    // gives false.
    uint8_t* pBytes = pArg != nullptr ? odTypedPointerBytes(pArg, 16) : nullptr;
    if (pBytes == nullptr) {
        return odNewBoolean(pContext, false);
    }
    // Starts as an empty inclusive rectangle: right -1 with left 0 means a width of -1 - 0 + 1 =
    // 0.
    MirelGL::MGLBoundRect rect{0, 0, -1, -1};
    if (!pSprite->GetCircumscribedRect(&rect)) {
        return odNewBoolean(pContext, false);
    }
    // The engine's edges are inclusive while the script's Rect has a size: left 4 and right 11
    // give w = 8.
    const int32_t xywh[4] = {rect.left, rect.top, rect.right - rect.left + 1,
                             rect.bottom - rect.top + 1};
    // Copying bytes makes no assumption about the alignment of the script's buffer.
    std::memcpy(pBytes, xywh, sizeof(xywh));
    return odNewBoolean(pContext, true);
}

MESSAGE_NATIVE(MessageGetCharacterCount) {
    MESSAGE_THIS
    return odNewInteger(pContext, static_cast<int64_t>(pSprite->GetMessageCharacterCount()));
}

#undef MESSAGE_THIS
#undef MESSAGE_NATIVE

// Each entry pairs the nested class's short name with a factory. The lambda captures nothing, so
// it can be stored as a plain function pointer in a constant table.
constexpr ODNestedClassEntry kMessageNested[] = {
    {u"ViewActionStyle",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODMessageSpriteClass::ViewActionStyleClass(pClassOfClass, pwszName);
     }},
};

// Short names for the table below. The const flag marks the methods that only query the sprite,
// the plain one the constructor and those that change it.
constexpr uint32_t kMsgPlain = kODMethodPlain;
constexpr uint32_t kMsgConst = kODMethodConst;

// Each row gives the script name, the result type (null for none), the parameter list, the native
// function and its flag. The list must agree with the argument indexes the function reads, and a
// row without a result type belongs to a function that returns null. Types are written as script
// class names.
constexpr ODNativeMethodEntry kMessageMethods[] = {
    {u"<init>", nullptr, u"", &MessageConstruct, kMsgPlain},
    {u"getTextStyle", u"TextSprite.TextStyle", u"", &MessageGetTextStyle, kMsgConst},
    {u"setTextStyle", nullptr, u"TextSprite.TextStyle style", &MessageSetTextStyle, kMsgPlain},
    {u"getRubyFontStyle", u"FontStyle", u"", &MessageGetRubyFontStyle, kMsgConst},
    {u"setRubyFontStyle", nullptr, u"FontStyle style", &MessageSetRubyFontStyle, kMsgPlain},
    {u"getViewActionStyle", u"MessageSprite.ViewActionStyle", u"", &MessageGetViewActionStyle,
     kMsgConst},
    {u"setViewActionStyle", nullptr, u"MessageSprite.ViewActionStyle style",
     &MessageSetViewActionStyle, kMsgPlain},
    {u"getAttachedSkin", u"SkinManager", u"", &MessageGetAttachedSkin, kMsgConst},
    {u"attachSkin", nullptr, u"SkinManager skin", &MessageAttachSkin, kMsgPlain},
    {u"clearMessage", nullptr, u"", &MessageClear, kMsgPlain},
    {u"flushMessage", nullptr, u"", &MessageFlush, kMsgPlain},
    {u"isMessagePending", u"boolean", u"", &MessageIsPending, kMsgConst},
    {u"setMessageSpeedRatio", nullptr, u"int fxSpeedRatio", &MessageSetSpeedRatio, kMsgPlain},
    {u"addMessageText", nullptr, u"String strText", &MessageAddText, kMsgPlain},
    {u"addMessageXML", nullptr, u"String strXML", &MessageAddXML, kMsgPlain},
    {u"getNextMessagePoint", u"Point", u"", &MessageGetNextPoint, kMsgConst},
    {u"getCircumscribedRect", u"boolean", u"Rect rectMsg", &MessageGetCircumscribedRect, kMsgConst},
    {u"getMessageCharacterCount", u"int", u"", &MessageGetCharacterCount, kMsgConst},
};

// Gives the prototype a member pointing to a new Vector2D. If that class cannot be instantiated,
// the member is left out and its error cleared; MessageReadVector and MessageWriteVector then skip
// it.
void MessageDefineVector(ODContext* pContext, ODGenericObject* pPrototype,
                         const char16_t* pwszName) {
    if (ODPointer* pPointer = pContext->NewObjectPointer(u"Vector2D")) {
        pContext->ReleaseObject(pPrototype->DefineMember(pContext, pwszName, pPointer));
    }
    pContext->ClearException();
}

}  // namespace

// --- ViewActionStyle ---

ODMessageSpriteClass::ViewActionStyleClass::ViewActionStyleClass(ODClass* pClassOfClass,
                                                                 const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODMessageSpriteClass::ViewActionStyleClass::~ViewActionStyleClass() = default;

void ODMessageSpriteClass::ViewActionStyleClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"msecPerChar", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"msecFade", 0, 0);
    MessageDefineVector(pContext, pPrototype, u"vMove");
    MessageDefineVector(pContext, pPrototype, u"vZoom");
    // Defined as a number and not an integer, because the engine field is a float and may hold a
    // fraction.
    pPrototype->DefineMemberNumber(pContext, u"zRotation", 0, 0.0);
    // Drops errors from the definitions above so that they do not surface later in unrelated
    // script code.
    pContext->ClearException();
    // The class takes the new prototype before the old one is released, so m_pPrototype does not
    // refer to a released object at any point.
    ODObject* pOld = m_pPrototype;
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

// --- MessageSprite ---

ODMessageSpriteClass::ODMessageSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODMessageSpriteClass::~ODMessageSpriteClass() = default;

void ODMessageSpriteClass::Initialize(ODContext* pContext) {
    // Names "Sprite" as the base class, from which scripts get the general sprite methods that the
    // table here does not list.
    odInitializeDerivedClass(this, pContext, u"Sprite");
}

void ODMessageSpriteClass::DefineMembers(ODContext* pContext) {
    // Unlike the nested style class, this one gets a native prototype, because its instances carry
    // an engine sprite instead of data members.
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kMessageNested;
    declaration.methods = kMessageMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// Resolves the engine sprite behind a script `this`; null means the caller must stop without
// touching it. The natives above reach it through MESSAGE_THIS.
MGLSpriteMessage* ODMessageSpriteClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLSpriteMessage>(pContext, pThis, kMessageName);
}

// Fills an existing object and accepts a reference to it; null does nothing. Errors raised while
// writing are cleared at the end unless an exception was already pending.
void ODMessageSpriteClass::ViewActionStyleFromRecord(ODContext* pContext,
                                                     const MGLSpriteMessage::ViewActionStyle& style,
                                                     ODObject* pObject) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    const bool bPending = pContext->GetException() != nullptr;
    // The cast to unsigned makes the widening zero-extend: an engine value of -1 reaches the
    // script as 4294967295. ViewActionStyleToRecord turns it back.
    pTarget->SetMemberInteger(pContext, u"msecPerChar", static_cast<uint32_t>(style.msecPerChar));
    pTarget->SetMemberInteger(pContext, u"msecFade", static_cast<uint32_t>(style.msecFade));
    MessageWriteVector(pContext, pTarget, u"vMove", style.vMove);
    MessageWriteVector(pContext, pTarget, u"vZoom", style.vZoom);
    pTarget->SetMemberNumber(pContext, u"zRotation", static_cast<double>(style.zRotation));
    if (!bPending) {
        pContext->ClearException();
    }
}

// Reads the members over the values already in style, so the caller's record supplies the defaults
// for whatever the object lacks.
void ODMessageSpriteClass::ViewActionStyleToRecord(ODContext* pContext, ODObject* pObject,
                                                   MGLSpriteMessage::ViewActionStyle& style) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    const bool bPending = pContext->GetException() != nullptr;
    // The present value is passed as the default in the same zero-extended form, and the cast
    // restores the sign: 4294967295 becomes -1 again, whether it came from the member or from the
    // default.
    style.msecPerChar = static_cast<int32_t>(pTarget->GetMemberInteger(
        pContext, u"msecPerChar", static_cast<uint32_t>(style.msecPerChar)));
    style.msecFade = static_cast<int32_t>(
        pTarget->GetMemberInteger(pContext, u"msecFade", static_cast<uint32_t>(style.msecFade)));
    MessageReadVector(pContext, pTarget, u"vMove", style.vMove);
    MessageReadVector(pContext, pTarget, u"vZoom", style.vZoom);
    MessageReadFloat(pContext, pTarget, u"zRotation", style.zRotation);
    // Failed reads have already left their defaults in place, so their errors are dropped; an
    // exception from before the call stays.
    if (!bPending) {
        pContext->ClearException();
    }
}

}  // namespace Ondrel
