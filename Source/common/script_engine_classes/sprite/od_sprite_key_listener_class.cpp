// "SpriteKeyListener", its two record classes and its adaptor.
#include "common/script_engine_classes/sprite/od_sprite_key_listener_class.h"

#include "common/image/font/mgl_font.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/sprite/od_lettering_classes.h"
#include "common/script_engine_classes/sprite/od_sprite_timer_class.h"

// Carries a sprite's key, character, input-method and command events from the engine into methods
// of a script object. Each On... override wraps its raw parameters in a short-lived arguments
// object and passes that to the inherited Dispatch with the script method's name. The arguments
// object's Build turns the parameters into script objects, and for onStartComposition its ReadBack
// copies the script's answers into the engine's request. The class objects prepare the script
// side: DefineMembers installs a prototype and, for the listener class, declares the nested
// records and the event methods, whose native bodies answer false. Names and argument order in the
// method table must agree with those used by the overrides and by Build.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteKeyListener, "Ondrel::ODSpriteKeyListener",
                      Ondrel::ODEventAdaptor, MirelGL::MGLSpriteKeyListener)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteKeyListenerClass, "Ondrel::ODSpriteKeyListenerClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteKeyListenerClass::StartCompositionClass,
                      "Ondrel::ODSpriteKeyListenerClass::StartCompositionClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSpriteKeyListenerClass::CompositionStringClass,
                      "Ondrel::ODSpriteKeyListenerClass::CompositionStringClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLImeComposition;
using MirelGL::MGLImeCompositionRequest;
using MirelGL::MGLSprite;
using SSystem::SString;

namespace {

// Takes over the caller's reference to pPrototype and gives up the class's reference to the
// previous one, so DefineMembers can run again without leaking the old prototype.
void KeySetPrototype(ODClass* pClass, ODContext* pContext, ODObject* pPrototype) {
    // Errors left over from building the prototype are dropped here, so a member that could not be
    // defined does not stop the installation.
    pContext->ClearException();
    ODObject* pOld = pClass->m_pPrototype;
    // The new prototype is stored before the old one is released, so m_pPrototype does not point
    // at a released object while the release runs.
    pClass->m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

// A pointer member holding a new object of the class.
void KeyDefineObject(ODContext* pContext, ODGenericObject* pPrototype, const char16_t* pwszName,
                     const char16_t* pwszClass) {
    // If no pointer can be made for the class name, the member is not defined at all; ReadBack
    // then finds it absent and leaves the matching request fields alone.
    if (ODPointer* pPointer = pContext->NewObjectPointer(pwszClass)) {
        // DefineMember returns a reference that is not needed here, so it is released at once;
        // pPointer itself is not released.
        pContext->ReleaseObject(pPrototype->DefineMember(pContext, pwszName, pPointer));
    }
    pContext->ClearException();
}

// The member's value dereferenced (counted for the caller in *ppMember),
// or null when it is absent or a null pointer; a lookup error is taken back
// when none was pending.
ODObject* KeyMember(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                    ODObject** ppMember) {
    *ppMember = nullptr;
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return nullptr;
    }
    // GetMember can raise an exception for a missing member. Whether one was already pending is
    // noted first, so that only the lookup's own error is cleared and the caller's survives.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pTarget->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    *ppMember = pMember;
    // The value is reached through pMember and gets no reference of its own, so callers must
    // finish with it before they release *ppMember.
    ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
    return pValue != nullptr && !ODTypedArrayPointer::IsNullValue(pValue) ? pValue : nullptr;
}

// The integer of a member of the object (default 0).
int32_t KeyInteger32(ODContext* pContext, ODObject* pObject, const char16_t* pwszName) {
    ODObject* pMember = nullptr;
    ODObject* pValue = KeyMember(pContext, pObject, pwszName, &pMember);
    int64_t n = 0;
    // n is reset when GetInteger fails, so that nothing it may have written reaches the caller.
    if (pValue == nullptr || !pValue->GetInteger(n)) {
        n = 0;
    }
    pContext->ReleaseObject(pMember);
    // Only the low 32 bits are kept: a script value of 4294967297 comes out as 1.
    return static_cast<int32_t>(n);
}

// Serves both onKeyDown and onKeyUp, whose parameter lists are the same. The sprite pointer is
// borrowed, which is enough because the object lives only as long as the override's Dispatch call.
class KeyCodeArguments : public ODEventArguments {
public:
    KeyCodeArguments(MGLSprite* pSprite, uint64_t nKeyCode, uint64_t nKeyFlags)
        : m_pSprite(pSprite), m_nKeyCode(nKeyCode), m_nKeyFlags(nKeyFlags) {}
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        // The unsigned values are passed as signed script longs with the same bits, so one with
        // the top bit set arrives negative: 0xFFFFFFFFFFFFFFFF becomes -1.
        ppArgs[1] = odNewInteger(pContext, static_cast<int64_t>(m_nKeyCode));
        ppArgs[2] = odNewInteger(pContext, static_cast<int64_t>(m_nKeyFlags));
        return 3;
    }

private:
    MGLSprite* m_pSprite;
    uint64_t m_nKeyCode, m_nKeyFlags;
};

// Carries a single UTF-16 unit, so a character above U+FFFF cannot arrive whole in one event.
class KeyCharArguments : public ODEventArguments {
public:
    KeyCharArguments(MGLSprite* pSprite, char16_t wch) : m_pSprite(pSprite), m_wch(wch) {}
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        // Zero-extended: a code above 0x7FFF stays positive.
        ppArgs[1] = odNewInteger(pContext, static_cast<int64_t>(static_cast<uint16_t>(m_wch)));
        return 2;
    }

private:
    MGLSprite* m_pSprite;
    char16_t m_wch;
};

class KeySpriteArguments : public ODEventArguments {
public:
    explicit KeySpriteArguments(MGLSprite* pSprite) : m_pSprite(pSprite) {}
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        return 1;
    }

private:
    MGLSprite* m_pSprite;
};

// A new StartComposition; read back into the request after a call that
// returned a value.
class KeyStartArguments : public ODEventArguments {
public:
    KeyStartArguments(ODSpriteKeyListener* pListener, MGLSprite* pSprite,
                      MGLImeCompositionRequest* pRequest)
        : m_pListener(pListener), m_pSprite(pSprite), m_pRequest(pRequest) {}
    // The record is created fresh for each event, so values a script set in an earlier composition
    // do not carry over.
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        ppArgs[1] = pContext->NewObject(u"SpriteKeyListener.StartComposition");
        // A failed creation is not treated as an error: the slot still counts as an argument, and
        // ReadBack checks it for null before using it.
        pContext->ClearException();
        return 2;
    }
    // Copies the script's answers field by field. A ptStart, rctArea or fsFontStyle that is absent
    // or null leaves the engine's values standing, while nFlags is written every time. With nFlags
    // 1 and ptStart (10, 20), the request gets flags 1 and ptCaret (10, 20).
    void ReadBack(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount) override {
        ODObject* pObject =
            nArgCount > 1 && ppArgs[1] != nullptr ? ppArgs[1]->Dereference() : nullptr;
        if (m_pRequest == nullptr || pObject == nullptr) {
            return;
        }
        const bool bPending = pContext->GetException() != nullptr;
        // An absent nFlags gives 0 and so clears whatever flags the request came with.
        m_pRequest->flags =
            static_cast<uint32_t>(pObject->GetMemberInteger(pContext, u"nFlags", 0));
        // One variable serves the three lookups below. KeyMember overwrites it each time, so each
        // reference has to be released before the next lookup or it would leak.
        ODObject* pMember = nullptr;
        if (ODObject* pStart = KeyMember(pContext, pObject, u"ptStart", &pMember)) {
            m_pRequest->ptCaret.x = KeyInteger32(pContext, pStart, u"x");
            m_pRequest->ptCaret.y = KeyInteger32(pContext, pStart, u"y");
        }
        pContext->ReleaseObject(pMember);
        // Once rctArea has a value, all four numbers are replaced; a coordinate that is missing or
        // not an integer becomes 0 rather than keeping the engine's number.
        if (ODObject* pArea = KeyMember(pContext, pObject, u"rctArea", &pMember)) {
            m_pRequest->rectArea.x = KeyInteger32(pContext, pArea, u"x");
            m_pRequest->rectArea.y = KeyInteger32(pContext, pArea, u"y");
            m_pRequest->rectArea.w = KeyInteger32(pContext, pArea, u"w");
            m_pRequest->rectArea.h = KeyInteger32(pContext, pArea, u"h");
        }
        pContext->ReleaseObject(pMember);
        if (ODObject* pFont = KeyMember(pContext, pObject, u"fsFontStyle", &pMember)) {
            // The face is kept in the listener's buffer; the request points
            // at a copy the thread keeps until its next such event, which
            // outlives a listener whose last reference went during this one
            // (the window reads the request after the event).
            MirelGL::MGLFontStyle style;
            // The style starts from the request's own height and face, so ToRecord works on the
            // engine's current font and not on a blank one.
            style.nSize = m_pRequest->nFontHeight;
            if (m_pRequest->pwszFontFace != nullptr) {
                style.strFace = m_pRequest->pwszFontFace;
            }
            SString strFace;
            ODFontStyleClass::ToRecord(pContext, pFont, style, strFace);
            m_pListener->FaceBuffer() = strFace;
            static thread_local SString s_strKeyFaceHandedBack;
            s_strKeyFaceHandedBack = strFace;
            // The text pointer is taken after the assignment above, since assigning to the string
            // may replace its buffer.
            m_pRequest->pwszFontFace = s_strKeyFaceHandedBack.GetText();
            m_pRequest->nFontHeight = style.nSize;
        }
        pContext->ReleaseObject(pMember);
        // Errors raised while reading are dropped, but an exception that was pending on entry is
        // left for whoever raised it.
        if (!bPending) {
            pContext->ClearException();
        }
    }

private:
    ODSpriteKeyListener* m_pListener;
    MGLSprite* m_pSprite;
    MGLImeCompositionRequest* m_pRequest;
};

// A CompositionString filled from the engine's record.
class KeyCompositionArguments : public ODEventArguments {
public:
    KeyCompositionArguments(ODSpriteKeyListener* pListener, MGLSprite* pSprite,
                            const MGLImeComposition* pComposition)
        : m_pListener(pListener), m_pSprite(pSprite), m_pComposition(pComposition) {}
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        ODObject* pObject = pContext->NewObject(u"SpriteKeyListener.CompositionString");
        ppArgs[1] = pObject;
        if (pObject != nullptr && m_pComposition != nullptr) {
            // The text up to its length or its first NUL.
            uint32_t n = 0;
            if (m_pComposition->pwszText != nullptr) {
                // The length is tested before the character is read, so text without a terminating
                // NUL is not read past nLength. The 0x7FFFFFFF bound keeps n within the int that
                // FromPart takes. With nLength 5 and the text "ab", NUL, "cd", n stops at 2.
                while (n < m_pComposition->nLength && n < 0x7FFFFFFF &&
                       m_pComposition->pwszText[n] != 0) {
                    ++n;
                }
            }
            // A reference to the listener's own buffer, so the text outlasts this call; the next
            // composition event on the same listener overwrites it.
            SString& strText = m_pListener->CompositionBuffer();
            // n is also 0 when pwszText is null, so FromPart is not called with a null pointer.
            strText = n != 0 ? SString::FromPart(m_pComposition->pwszText, static_cast<int>(n))
                             : SString();
            pObject->SetMemberInteger(pContext, u"nFlags", m_pComposition->fResult);
            pObject->SetMemberString(pContext, u"strComposition", strText.GetText());
            pObject->SetMemberInteger(pContext, u"nStart", 0);
            // Counts UTF-16 units, not characters: one character stored as a surrogate pair gives
            // 2.
            pObject->SetMemberInteger(pContext, u"nCount", n);
        }
        // An error from creating or filling the record is dropped, so the event still goes out
        // with whatever was set.
        pContext->ClearException();
        return 2;
    }

private:
    ODSpriteKeyListener* m_pListener;
    MGLSprite* m_pSprite;
    const MGLImeComposition* m_pComposition;
};

// Fills six slots in the order of onCommand's parameter list; the two must change together.
class KeyCommandArguments : public ODEventArguments {
public:
    KeyCommandArguments(MGLSprite* pSprite, const SString& strName, int64_t nParam, int64_t nCode,
                        int32_t nPriority, bool bOverwritable)
        : m_pSprite(pSprite),
          m_strName(strName),
          m_nParam(nParam),
          m_nCode(nCode),
          m_nPriority(nPriority),
          m_bOverwritable(bOverwritable) {}
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = odNewEventSprite(pContext, m_pSprite);
        ppArgs[1] = odNewString(pContext, m_strName);
        ppArgs[2] = odNewInteger(pContext, m_nParam);
        ppArgs[3] = odNewInteger(pContext, m_nCode);
        ppArgs[4] = odNewInteger(pContext, m_nPriority);
        ppArgs[5] = odNewBoolean(pContext, m_bOverwritable);
        return 6;
    }

private:
    MGLSprite* m_pSprite;
    // Held by reference, not copied, so this object must not outlive the string passed to
    // OnCommand.
    const SString& m_strName;
    int64_t m_nParam, m_nCode;
    int32_t m_nPriority;
    bool m_bOverwritable;
};

// Runs when a script class does not override the event. It ignores its arguments and reports the
// event as not handled.
ODObject* KeyDefaultFalse(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return odNewBoolean(pContext, false);
}

// Maps each nested name to a function that allocates its class object. Build asks for the
// StartComposition and CompositionString records by these names prefixed with
// "SpriteKeyListener.", so renaming an entry means changing that string and the method table too.
// The lambdas capture nothing, so they convert to plain function pointers and fit a constexpr
// table.
constexpr ODNestedClassEntry kKeyNested[] = {
    {u"StartComposition",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODSpriteKeyListenerClass::StartCompositionClass(pClassOfClass, pwszName);
     }},
    {u"CompositionString",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODSpriteKeyListenerClass::CompositionStringClass(pClassOfClass, pwszName);
     }},
};

// Each name must equal the string its override gives to Dispatch, and each parameter list must
// match, in order and count, what the corresponding Build fills in.
constexpr ODNativeMethodEntry kKeyMethods[] = {
    {u"onKeyDown", u"boolean", u"Sprite sprite, long nVirtKey, long nFlags", &KeyDefaultFalse,
     kODMethodPlain},
    {u"onKeyUp", u"boolean", u"Sprite sprite, long nVirtKey, long nFlags", &KeyDefaultFalse,
     kODMethodPlain},
    {u"onChar", u"boolean", u"Sprite sprite, char codeChar", &KeyDefaultFalse, kODMethodPlain},
    {u"onStartComposition", u"boolean",
     u"Sprite sprite, SpriteKeyListener.StartComposition iscForm", &KeyDefaultFalse,
     kODMethodPlain},
    {u"onEndComposition", u"boolean", u"Sprite sprite", &KeyDefaultFalse, kODMethodPlain},
    {u"onCompositionString", u"boolean",
     u"Sprite sprite, SpriteKeyListener.CompositionString icsComp", &KeyDefaultFalse,
     kODMethodPlain},
    {u"onCommand", u"boolean",
     u"Sprite sprite, String strCmd, long nParam, long nCode, int nPriority, "
     u"boolean fOverwritable",
     &KeyDefaultFalse, kODMethodPlain},
};

}  // namespace

// --- the adaptor ---

ODSpriteKeyListener::ODSpriteKeyListener(ODVirtualMachine* pVM, ODClass* pClass)
    : ODEventAdaptor(pVM, pClass) {}

ODSpriteKeyListener::~ODSpriteKeyListener() {
    // Called from the most derived destructor, while the listener base and the two string buffers
    // still exist. The cast passes the address of the MGLSpriteKeyListener base, which is a
    // separate subobject from the adaptor base.
    BeginDestruction(static_cast<MirelGL::MGLSpriteKeyListener*>(this));
}

// The new adaptor starts with empty buffers; nothing is taken over from this one.
ODEventAdaptor* ODSpriteKeyListener::NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) {
    return new ODSpriteKeyListener(pVM, pClass);
}

bool ODSpriteKeyListener::OnKeyDown(MGLSprite* pSprite, uint64_t nKeyCode, uint64_t nKeyFlags) {
    KeyCodeArguments arguments(pSprite, nKeyCode, nKeyFlags);
    return Dispatch(u"onKeyDown", arguments);
}

bool ODSpriteKeyListener::OnKeyUp(MGLSprite* pSprite, uint64_t nKeyCode, uint64_t nKeyFlags) {
    KeyCodeArguments arguments(pSprite, nKeyCode, nKeyFlags);
    return Dispatch(u"onKeyUp", arguments);
}

bool ODSpriteKeyListener::OnChar(MGLSprite* pSprite, char16_t wch) {
    KeyCharArguments arguments(pSprite, wch);
    return Dispatch(u"onChar", arguments);
}

bool ODSpriteKeyListener::OnStartComposition(MGLSprite* pSprite,
                                             MGLImeCompositionRequest* pRequest) {
    // Passes this as well, because ReadBack stores the chosen face in the listener. pRequest is
    // written during Dispatch, so it must stay valid until that returns.
    KeyStartArguments arguments(this, pSprite, pRequest);
    return Dispatch(u"onStartComposition", arguments);
}

bool ODSpriteKeyListener::OnEndComposition(MGLSprite* pSprite) {
    KeySpriteArguments arguments(pSprite);
    return Dispatch(u"onEndComposition", arguments);
}

bool ODSpriteKeyListener::OnCompositionString(MGLSprite* pSprite,
                                              const MGLImeComposition* pComposition) {
    KeyCompositionArguments arguments(this, pSprite, pComposition);
    return Dispatch(u"onCompositionString", arguments);
}

bool ODSpriteKeyListener::OnCommand(MGLSprite* pSprite, const SString& strName, int64_t nParam,
                                    int64_t nCode, int32_t nPriority, bool bOverwritable) {
    KeyCommandArguments arguments(pSprite, strName, nParam, nCode, nPriority, bOverwritable);
    return Dispatch(u"onCommand", arguments);
}

// --- the record classes ---

ODSpriteKeyListenerClass::StartCompositionClass::StartCompositionClass(ODClass* pClassOfClass,
                                                                       const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSpriteKeyListenerClass::StartCompositionClass::~StartCompositionClass() = default;

// The member names are the ones ReadBack looks up, so a rename has to be made in both places.
// Point, Rect and FontStyle must already be known to the context, or the matching member is left
// out.
void ODSpriteKeyListenerClass::StartCompositionClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"nFlags", 0, 0);
    KeyDefineObject(pContext, pPrototype, u"ptStart", u"Point");
    KeyDefineObject(pContext, pPrototype, u"rctArea", u"Rect");
    KeyDefineObject(pContext, pPrototype, u"fsFontStyle", u"FontStyle");
    // Installed last, once every member has been attempted, so the class does not expose a
    // half-built prototype.
    KeySetPrototype(this, pContext, pPrototype);
}

ODSpriteKeyListenerClass::CompositionStringClass::CompositionStringClass(ODClass* pClassOfClass,
                                                                         const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSpriteKeyListenerClass::CompositionStringClass::~CompositionStringClass() = default;

// Defines the same four names that Build fills in for each event; the zeros and the empty text are
// what a record shows until then.
void ODSpriteKeyListenerClass::CompositionStringClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"nFlags", 0, 0);
    pPrototype->DefineMemberString(pContext, u"strComposition", u"", 0);
    pPrototype->DefineMemberInteger(pContext, u"nStart", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"nCount", 0, 0);
    KeySetPrototype(this, pContext, pPrototype);
}

// --- the class ---

ODSpriteKeyListenerClass::ODSpriteKeyListenerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSpriteKeyListenerClass::~ODSpriteKeyListenerClass() = default;

void ODSpriteKeyListenerClass::DefineMembers(ODContext* pContext) {
    ODClassDeclaration nested;
    // The nested classes go first because the signatures of onStartComposition and
    // onCompositionString refer to them by name.
    nested.nested = kKeyNested;
    odDeclareClassMembers(this, pContext, nested);
    // The prototype is a real listener adaptor, not a generic object, and is in place before the
    // methods are declared. Installing it also clears errors from the nested declaration; errors
    // from the method declaration below are not cleared here.
    KeySetPrototype(this, pContext, new ODSpriteKeyListener(pContext->GetVirtualMachine(), this));
    ODClassDeclaration declaration;
    declaration.methods = kKeyMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel
