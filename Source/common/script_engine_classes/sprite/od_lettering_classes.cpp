// "FontStyle", "LetteringContext" and "LetteringDecoration".
#include "common/script_engine_classes/sprite/od_lettering_classes.h"

#include <cstdint>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"

// Defines three script classes whose instances are plain member records, and converts such records
// to and from the engine's structures. Each DefineMembers builds a prototype object with the
// initial values and installs it through LetterSetPrototype; the conversions later find the
// members by the same names, so a name must be changed in both places. Reads go through
// LetterMember, which hands out a counted member that is released only after its value has been
// used. Text is kept in a string owned by the caller and the engine structure only points into it,
// so that string must outlive the structure's use.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODFontStyleClass, "Ondrel::ODFontStyleClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODLetteringContextClass, "Ondrel::ODLetteringContextClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODLetteringDecorationClass, "Ondrel::ODLetteringDecorationClass",
                      Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLFontStyle;
using MirelGL::MGLLetteringContext;
using MirelGL::MGLLetteringDecoration;
using SSystem::SString;

namespace {

// Takes over the caller's reference to pPrototype and gives up the class's reference to the
// previous prototype. An exception left pending by the member definitions is dropped here, so this
// comes after them.
void LetterSetPrototype(ODClass* pClass, ODContext* pContext, ODObject* pPrototype) {
    pContext->ClearException();
    // The new prototype is in place before the old one is released, so the class does not point at
    // a released object while the release runs.
    ODObject* pOld = pClass->m_pPrototype;
    pClass->m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

// The member's value dereferenced (the member counted for the caller in
// *ppMember), or null; a lookup error is taken back when none was pending.
ODObject* LetterMember(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                       ODObject** ppMember) {
    *ppMember = nullptr;
    // A reference or pointer to the record is followed first, so the lookup runs on the object
    // itself. With a null object *ppMember stays null, and callers hand it to ReleaseObject
    // without testing it.
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return nullptr;
    }
    // Remembers whether an exception was already waiting. Only an error raised by this lookup may
    // be cleared; an earlier one has to stay for the script to see.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pTarget->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    *ppMember = pMember;
    // The value is not counted separately, so callers must finish with it before they release the
    // member. A null pointer value is reported like a missing member.
    ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
    return pValue != nullptr && !ODTypedArrayPointer::IsNullValue(pValue) ? pValue : nullptr;
}

// True with the member's integer when it exists and converts.
bool LetterInteger(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                   int64_t* pnValue) {
    ODObject* pMember = nullptr;
    ODObject* pValue = LetterMember(pContext, pObject, pwszName, &pMember);
    // Converts into a local first, so *pnValue keeps its old content when the conversion fails;
    // callers rely on this to keep their defaults.
    int64_t n = 0;
    const bool bFound = pValue != nullptr && pValue->GetInteger(n);
    // Released on both paths, and only after GetInteger has read the value.
    pContext->ReleaseObject(pMember);
    if (bFound) {
        *pnValue = n;
    }
    return bFound;
}

// A field read as an integer truncated to its width; missing: unchanged.
template <class T>
void LetterField(ODContext* pContext, ODObject* pObject, const char16_t* pwszName, T& field) {
    int64_t n = 0;
    if (LetterInteger(pContext, pObject, pwszName, &n)) {
        // The cast follows the field's own type: a member of 0x100000005 read into a 32-bit field
        // becomes 5.
        field = static_cast<T>(n);
    }
}

// The member's text with the default, into the holder.
void LetterText(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                const char16_t* pwszDefault, SString& strHolder) {
    ODObject* pMember = nullptr;
    ODObject* pValue = LetterMember(pContext, pObject, pwszName, &pMember);
    SString str;
    if (pValue != nullptr && pValue->ToString(str)) {
        strHolder = str;
    } else {
        // Reached when the member is missing, null or has no text form. A null default becomes
        // empty text, so the holder is set in either branch.
        strHolder = SString(pwszDefault != nullptr ? pwszDefault : u"");
    }
    pContext->ReleaseObject(pMember);
}

// Sets integer members of the object behind a member (Rect, Point), when
// the member holds one.
void LetterSetInner(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                    const char16_t* const* ppNames, const int64_t* pValues, uint32_t nCount) {
    // Changes the existing inner object in place and creates none: when the member is absent or
    // null, nothing is written. ppNames and pValues run in parallel and must both have nCount
    // entries.
    ODObject* pMember = nullptr;
    ODObject* pInner = LetterMember(pContext, pObject, pwszName, &pMember);
    if (pInner != nullptr) {
        for (uint32_t i = 0; i < nCount; ++i) {
            pInner->SetMemberInteger(pContext, ppNames[i], pValues[i]);
        }
    }
    pContext->ReleaseObject(pMember);
}

// A pointer member holding a new structure of the class, zero-filled.
void LetterDefineStructure(ODContext* pContext, ODGenericObject* pPrototype,
                           const char16_t* pwszName, const char16_t* pwszClass) {
    // When no pointer to the class can be made, the member is left undefined and the conversions
    // later skip it.
    if (ODPointer* pPointer = pContext->NewObjectPointer(pwszClass)) {
        // DefineMember gives back a counted result that is not needed here, so it is released at
        // once.
        pContext->ReleaseObject(pPrototype->DefineMember(pContext, pwszName, pPointer));
    }
    // A failure for one structure must not disturb the definition of the members that follow.
    pContext->ClearException();
}

// Gives the object behind a reference, or null for a null argument, which callers must test before
// writing members.
void LetterTarget(ODObject* pObject, ODObject*& pTarget) {
    pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
}

// Each value is a single bit, so scripts can combine them in nStyles: italic with bold is 1 | 2 =
// 3.
constexpr ODIntegerConstantEntry kFontStyleIntegers[] = {
    {u"styleItalic", 1},
    {u"styleBold", 2},
    {u"styleNoSmooth", 0x10000},
};
// Face names a script can assign to strFace instead of naming a particular font.
constexpr ODStringConstantEntry kFontStyleStrings[] = {
    {u"StandardFont", u"Default"},
    {u"FixedPitchFont", u"FixedDefault"},
};
// Bits for nFlags; a glyph with both shadow and border has 1 | 2 = 3.
constexpr ODIntegerConstantEntry kDecorationIntegers[] = {
    {u"flagShadow", 1},
    {u"flagBorder", 2},
};

// The order must match the value arrays built in the FromRecord methods, since LetterSetInner
// pairs names and values by index.
constexpr const char16_t* kLetterRectNames[] = {u"x", u"y", u"w", u"h"};
constexpr const char16_t* kLetterPointNames[] = {u"x", u"y"};

}  // namespace

// --- FontStyle ---

ODFontStyleClass::ODFontStyleClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODFontStyleClass::~ODFontStyleClass() = default;

// The three members belong to the prototype, while the style and face constants are declared on
// the class itself, which is why a script writes FontStyle.styleBold.
void ODFontStyleClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"nStyles", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"nSize", 0, 0);
    pPrototype->DefineMemberString(pContext, u"strFace", u"", 0);
    LetterSetPrototype(this, pContext, pPrototype);
    ODClassDeclaration declaration;
    declaration.integers = kFontStyleIntegers;
    declaration.strings = kFontStyleStrings;
    odDeclareClassMembers(this, pContext, declaration);
}

// The caller must pass a style that already has valid contents: missing members leave its numbers
// alone, and its present strFace is read as the default text.
void ODFontStyleClass::ToRecord(ODContext* pContext, ODObject* pObject, MGLFontStyle& style,
                                SString& strFace) {
    LetterField(pContext, pObject, u"nStyles", style.nStyles);
    LetterField(pContext, pObject, u"nSize", style.nSize);
    LetterText(pContext, pObject, u"strFace", style.strFace, strFace);
    // The face now points into strFace, so the caller must neither change nor destroy that string
    // while the style is in use.
    style.strFace = strFace.GetText();
}

// --- LetteringContext ---

ODLetteringContextClass::ODLetteringContextClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODLetteringContextClass::~ODLetteringContextClass() = default;

void ODLetteringContextClass::DefineMembers(ODContext* pContext) {
    // A default engine record supplies the initial values, so the script's defaults follow the
    // engine's without being repeated here. Only the rectangle is not taken from it.
    const MGLLetteringContext lc;
    auto* pPrototype = new ODGenericObject(this);
    LetterDefineStructure(pContext, pPrototype, u"rectWritable", u"Rect");
    pPrototype->DefineMemberInteger(pContext, u"typeAlignment", lc.typeAlignment, 0);
    pPrototype->DefineMemberInteger(pContext, u"flagVertical", lc.flagVertical, 0);
    pPrototype->DefineMemberInteger(pContext, u"pitchChar", lc.pitchChar, 0);
    pPrototype->DefineMemberInteger(pContext, u"offsetChar", lc.offsetChar, 0);
    pPrototype->DefineMemberInteger(pContext, u"scalePitch", lc.scalePitch, 0);
    pPrototype->DefineMemberInteger(pContext, u"pitchTab", lc.pitchTab, 0);
    pPrototype->DefineMemberInteger(pContext, u"pitchLine", lc.pitchLine, 0);
    pPrototype->DefineMemberInteger(pContext, u"widthIndent", lc.widthIndent, 0);
    pPrototype->DefineMemberInteger(pContext, u"minHyphening", lc.minHyphening, 0);
    pPrototype->DefineMemberInteger(pContext, u"maxProhibition", lc.maxProhibition, 0);
    pPrototype->DefineMemberString(pContext, u"strProhibition", lc.strProhibition, 0);
    LetterSetPrototype(this, pContext, pPrototype);
}

// Writes the engine record into the members of an existing object; a null object is left without
// any effect.
void ODLetteringContextClass::FromRecord(ODContext* pContext, const MGLLetteringContext& lc,
                                         ODObject* pObject) {
    ODObject* pTarget = nullptr;
    LetterTarget(pObject, pTarget);
    if (pTarget == nullptr) {
        return;
    }
    // The engine's right and bottom edges are inclusive, hence the + 1: left 10 and right 19 give
    // w = 10. Widening to 64 bits before the subtraction keeps extreme edges from overflowing.
    const int64_t aRect[] = {lc.rectWritable.left, lc.rectWritable.top,
                             int64_t(lc.rectWritable.right) - lc.rectWritable.left + 1,
                             int64_t(lc.rectWritable.bottom) - lc.rectWritable.top + 1};
    LetterSetInner(pContext, pTarget, u"rectWritable", kLetterRectNames, aRect, 4);
    pTarget->SetMemberInteger(pContext, u"typeAlignment", lc.typeAlignment);
    pTarget->SetMemberInteger(pContext, u"flagVertical", lc.flagVertical);
    pTarget->SetMemberInteger(pContext, u"pitchChar", lc.pitchChar);
    pTarget->SetMemberInteger(pContext, u"offsetChar", lc.offsetChar);
    pTarget->SetMemberInteger(pContext, u"scalePitch", lc.scalePitch);
    pTarget->SetMemberInteger(pContext, u"pitchTab", lc.pitchTab);
    pTarget->SetMemberInteger(pContext, u"pitchLine", lc.pitchLine);
    pTarget->SetMemberInteger(pContext, u"widthIndent", lc.widthIndent);
    pTarget->SetMemberInteger(pContext, u"minHyphening", lc.minHyphening);
    pTarget->SetMemberInteger(pContext, u"maxProhibition", lc.maxProhibition);
    // A null engine pointer is shown to scripts as empty text.
    pTarget->SetMemberString(pContext, u"strProhibition",
                             lc.strProhibition != nullptr ? lc.strProhibition : u"");
}

// Reads the members over the values already in lc, so the caller decides the defaults by what it
// puts there first. Without a usable rectWritable the rectangle stays as it was.
void ODLetteringContextClass::ToRecord(ODContext* pContext, ODObject* pObject,
                                       MGLLetteringContext& lc, SString& strProhibition) {
    ODObject* pRectMember = nullptr;
    ODObject* pRect = LetterMember(pContext, pObject, u"rectWritable", &pRectMember);
    if (pRect != nullptr) {
        // The present size is taken before x and y overwrite left and top. With left 0 and right
        // 99, w starts as 100; an object that gives only x = 20 then moves the rectangle to
        // 20..119 instead of stretching it.
        int64_t w = int64_t(lc.rectWritable.right) - lc.rectWritable.left + 1;
        int64_t h = int64_t(lc.rectWritable.bottom) - lc.rectWritable.top + 1;
        LetterField(pContext, pRect, u"x", lc.rectWritable.left);
        LetterField(pContext, pRect, u"y", lc.rectWritable.top);
        // The result can be ignored because w and h keep the present size when the member does not
        // convert.
        LetterInteger(pContext, pRect, u"w", &w);
        LetterInteger(pContext, pRect, u"h", &h);
        // Back to an inclusive edge: x = 0 and w = 320 give right = 319, and w = 0 gives right =
        // left - 1.
        lc.rectWritable.right = static_cast<int32_t>(w + lc.rectWritable.left - 1);
        lc.rectWritable.bottom = static_cast<int32_t>(h + lc.rectWritable.top - 1);
    }
    // pRect is reached through this member, so it is released only after the last use of the
    // rectangle.
    pContext->ReleaseObject(pRectMember);
    LetterField(pContext, pObject, u"typeAlignment", lc.typeAlignment);
    LetterField(pContext, pObject, u"flagVertical", lc.flagVertical);
    LetterField(pContext, pObject, u"pitchChar", lc.pitchChar);
    LetterField(pContext, pObject, u"offsetChar", lc.offsetChar);
    LetterField(pContext, pObject, u"scalePitch", lc.scalePitch);
    LetterField(pContext, pObject, u"pitchTab", lc.pitchTab);
    LetterField(pContext, pObject, u"pitchLine", lc.pitchLine);
    LetterField(pContext, pObject, u"widthIndent", lc.widthIndent);
    LetterField(pContext, pObject, u"minHyphening", lc.minHyphening);
    LetterField(pContext, pObject, u"maxProhibition", lc.maxProhibition);
    LetterText(pContext, pObject, u"strProhibition", lc.strProhibition, strProhibition);
    // Points into the caller's string, which must stay alive and unchanged as long as lc is used.
    lc.strProhibition = strProhibition.GetText();
}

// --- LetteringDecoration ---

ODLetteringDecorationClass::ODLetteringDecorationClass(ODClass* pClassOfClass,
                                                       const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODLetteringDecorationClass::~ODLetteringDecorationClass() = default;

void ODLetteringDecorationClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"nFlags", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"rgbaBody", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"widthBorder", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"rgbaBorder", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"rgbaShadow", 0, 0);
    // FromRecord fills this Point in place, so it has to exist in the object beforehand for the
    // shadow offset to be passed on.
    LetterDefineStructure(pContext, pPrototype, u"ptShadow", u"Point");
    LetterSetPrototype(this, pContext, pPrototype);
    ODClassDeclaration declaration;
    declaration.integers = kDecorationIntegers;
    odDeclareClassMembers(this, pContext, declaration);
}

void ODLetteringDecorationClass::FromRecord(ODContext* pContext, const MGLLetteringDecoration& deco,
                                            ODObject* pObject) {
    ODObject* pTarget = nullptr;
    LetterTarget(pObject, pTarget);
    if (pTarget == nullptr) {
        return;
    }
    pTarget->SetMemberInteger(pContext, u"nFlags", deco.nFlags);
    pTarget->SetMemberInteger(pContext, u"rgbaBody", deco.rgbaBody);
    pTarget->SetMemberInteger(pContext, u"widthBorder", deco.widthBorder);
    pTarget->SetMemberInteger(pContext, u"rgbaBorder", deco.rgbaBorder);
    pTarget->SetMemberInteger(pContext, u"rgbaShadow", deco.rgbaShadow);
    const int64_t aPoint[] = {deco.ptShadow.x, deco.ptShadow.y};
    LetterSetInner(pContext, pTarget, u"ptShadow", kLetterPointNames, aPoint, 2);
}

// Each field is read on its own, so an object with only some of the members updates just those and
// leaves the rest of deco alone.
void ODLetteringDecorationClass::ToRecord(ODContext* pContext, ODObject* pObject,
                                          MGLLetteringDecoration& deco) {
    LetterField(pContext, pObject, u"nFlags", deco.nFlags);
    LetterField(pContext, pObject, u"rgbaBody", deco.rgbaBody);
    LetterField(pContext, pObject, u"widthBorder", deco.widthBorder);
    LetterField(pContext, pObject, u"rgbaBorder", deco.rgbaBorder);
    LetterField(pContext, pObject, u"rgbaShadow", deco.rgbaShadow);
    ODObject* pMember = nullptr;
    // The two coordinates are independent too: a Point-like object without y changes only
    // ptShadow.x.
    if (ODObject* pPoint = LetterMember(pContext, pObject, u"ptShadow", &pMember)) {
        LetterField(pContext, pPoint, u"x", deco.ptShadow.x);
        LetterField(pContext, pPoint, u"y", deco.ptShadow.y);
    }
    pContext->ReleaseObject(pMember);
}

}  // namespace Ondrel
