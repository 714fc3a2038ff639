/*
 * Implements the script values that stand for another value or for a place to store one. A
 * reference hands its operations to a counted target; a pointer shares that forwarding but rebinds
 * itself on assignment and may limit the class it binds to. The element and member placeholders
 * act as null until they are assigned to, and then store through their container. A target given
 * to SetTarget brings its count along, while the right operand of Assign stays the caller's, so
 * Assign adds a count before it stores. Targets can form chains, which ChainEnd and the nesting
 * guard keep finite.
 */
#include "common/script/od_reference.h"

#include "common/script/od_context.h"
#include "common/script/od_member_array.h"
#include "common/script/od_number.h"
#include "common/script/od_object_record.h"
#include "common/script/od_string.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_xml_document.h"

// The base class given here is what vslDynamicCast goes by: a pointer is registered under
// ODReference and therefore passes the cast with which ChainEnd recognises a link.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODReference, "Ondrel::ODReference", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODPointer, "Ondrel::ODPointer", Ondrel::ODReference)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODReferenceElement, "Ondrel::ODReferenceElement", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODReferenceMember, "Ondrel::ODReferenceMember", Ondrel::ODObject)

namespace Ondrel {

using SSystem::SString;

namespace {

// Gives up one count where a context is at hand; the destructors have none and use
// ODObject::Release.
void ReleaseThrough(ODContext* pContext, ODObject* pObject) {
    ODObjectRef::ReleaseThrough(pContext, pObject);
}

// Adds a count and returns the same object, so that one expression can feed a callee that takes a
// count over while the caller keeps its own.
ODObject* CountedReferent(ODObject* pObject) {
    ODObject::AddRef(pObject);
    return pObject;
}

// True when the object is null or stands for null (a reference or
// placeholder without a value).
bool IsNullValue(ODObject* pObject) {
    // The second test is what makes a pointer to nothing, or a placeholder, compare as equal to a
    // plain null.
    return pObject == nullptr || pObject->Dereference() == nullptr;
}

// Without a context no Boolean can be made; the comparison then answers null, not false.
ODObject* NewBooleanResult(ODContext* pContext, bool bValue) {
    return pContext != nullptr ? pContext->NewBoolean(bValue) : nullptr;
}

// The name comes through a service table whose entry may be unset, so callers have to handle null,
// as Assign and WriteXML of the pointer do.
const char16_t* ClassName(ODClass* pClass) {
    if (pClass == nullptr || g_odClassServices.m_pfnGetName == nullptr) {
        return nullptr;
    }
    return g_odClassServices.m_pfnGetName(pClass);
}

}  // namespace

// ------------------------------------------------------------- ODReference

ODReference::ODReference(ODObject* pTarget, ODClass* pClass, int32_t idType)
    : ODObject(pClass, idType), m_target(pTarget) {}

// The target is detached before it is released, so code that runs while the target goes away finds
// the reference already empty.
ODReference::~ODReference() {
    ODObject* pTarget = DetachTarget();
    ODObject::Release(pTarget);
}

// The new target is in place before the old one is released, so whatever the release sets off sees
// the new binding. Setting the present target again works too: the caller's count replaces the one
// dropped, and a count of 2 goes back to 1.
void ODReference::SetTarget(ODContext* pContext, ODObject* pTarget) {
    ODObject* pOld = m_target;
    m_target = pTarget;
    ReleaseThrough(pContext, pOld);
}

// Follows m_target link by link. The walk goes on after meeting pStop, because the caller wants
// the end of the chain as well. The flag is only ever set to true, so the caller has to start it
// as false.
ODObject* ODReference::ChainEnd(ODObject* pObject, const ODObject* pStop, bool* pReaches) {
    // A chain longer than the nesting cap can only be a loop made outside the
    // assignment rules; it ends in nothing.
    for (int32_t nSteps = 0; pObject != nullptr; ++nSteps) {
        if (pObject == pStop && pReaches != nullptr) {
            *pReaches = true;
        }
        auto* pReference = vslDynamicCast<ODReference>(pObject);
        if (pReference == nullptr) {
            return pObject;
        }
        if (nSteps > kODMaxNesting) {
            return nullptr;
        }
        pObject = pReference->m_target;
    }
    return nullptr;
}

// This and the queries below answer for the target: a reference to a number says that it is a
// number. An empty reference answers null or false.
const char16_t* ODReference::GetTypeName() {
    return m_target != nullptr ? m_target->GetTypeName() : nullptr;
}
ODObject* ODReference::InstanceOf(ODClass* pClass) {
    return m_target != nullptr ? m_target->InstanceOf(pClass) : nullptr;
}
ODObject* ODReference::InstanceOfName(const char16_t* pwszName) {
    return m_target != nullptr ? m_target->InstanceOfName(pwszName) : nullptr;
}
bool ODReference::IsIntegral() {
    return m_target != nullptr && m_target->IsIntegral();
}
bool ODReference::IsNumber() {
    return m_target != nullptr && m_target->IsNumber();
}
bool ODReference::IsString() {
    return m_target != nullptr && m_target->IsString();
}
bool ODReference::IsObject() {
    return m_target != nullptr && m_target->IsObject();
}
// For an empty reference the output is set to 0 although the call fails, so the caller's variable
// is defined either way. GetDouble does the same.
bool ODReference::GetInteger(int64_t& nValue) {
    if (m_target == nullptr) {
        nValue = 0;
        return false;
    }
    return m_target->GetInteger(nValue);
}
bool ODReference::GetDouble(double& rValue) {
    if (m_target == nullptr) {
        rValue = 0.0;
        return false;
    }
    return m_target->GetDouble(rValue);
}
bool ODReference::IsTrue() {
    return m_target != nullptr && m_target->IsTrue();
}

// Having no target is not a failure here: the text is "undefined" and the result true. ODPointer
// overrides this to say "null".
bool ODReference::ToString(SString& strText) {
    if (m_target == nullptr) {
        strText.AssignText(u"undefined");
        return true;
    }
    return m_target->ToString(strText);
}

// The other side is reduced to the value at the end of its chain before the target compares itself
// with it. When that value is null, the two are equal if this chain ends in nothing as well, so
// two empty references are equal.
bool ODReference::Equals(ODObject* pOther) {
    if (pOther == this) {
        return true;
    }
    ODObject* pOtherValue = pOther != nullptr ? pOther->Dereference() : nullptr;
    if (pOtherValue != nullptr) {
        return m_target != nullptr && m_target->Equals(pOtherValue);
    }
    return Dereference() == nullptr;
}

// Writes one header line with the target's type and identity, then lets the target dump itself
// with one level less. Depth 0 stops after the header; a negative depth never counts down to 0, so
// only the nesting guard bounds it.
void ODReference::Dump(SSystem::SOutputStream* pStream, int32_t nDepth,
                       const char16_t* pwszIndent) {
    if (pStream == nullptr) {
        return;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return;
    }
    SString strLine(u"--> ");
    if (m_target == nullptr) {
        strLine.AppendText(u"null");
    } else {
        const char16_t* pwszType = m_target->GetTypeName();
        if (pwszType != nullptr) {
            strLine.AppendText(pwszType);
        }
        strLine.AppendText(u" (#");
        SString strIdentity;
        ODObject::FormatIdentity(strIdentity, m_target);
        strLine.Append(strIdentity);
        strLine.AppendText(u") : ");
    }
    pStream->WriteText(strLine.GetText(), strLine.GetLength(), 1);
    if (m_target != nullptr && nDepth != 0) {
        m_target->Dump(pStream, nDepth - 1, pwszIndent);
    }
}

// Detaches before releasing, as the destructor does, and also clears the attributes, so a const
// reference is no longer const after a reset.
void ODReference::Reset(ODContext* pContext) {
    ODObject* pTarget = DetachTarget();
    ReleaseThrough(pContext, pTarget);
    m_attributes = 0;
    m_pDeclaration = nullptr;
}

// Cloning or duplicating a plain reference yields a copy of the target, not a second reference to
// it. ODPointer overrides both to keep the pointer layer.
ODObject* ODReference::Clone(ODContext* pContext) {
    return m_target != nullptr ? m_target->Clone(pContext) : nullptr;
}
ODObject* ODReference::Duplicate(ODContext* pContext) {
    return m_target != nullptr ? m_target->Duplicate(pContext) : nullptr;
}
// Recurses through the links to the value at the end of the chain. The guard ends the recursion
// when the links form a loop; the answer is then null, as it is from ChainEnd.
ODObject* ODReference::Dereference() {
    ODNestingGuard guard;
    if (!guard.IsEntered() || m_target == nullptr) {
        return nullptr;
    }
    return m_target->Dereference();
}

ODObject* ODReference::GetElementAt(ODContext* pContext, int64_t nIndex) {
    return m_target != nullptr ? m_target->GetElementAt(pContext, nIndex) : nullptr;
}
const char16_t* ODReference::GetElementNameAt(int64_t nIndex) {
    return m_target != nullptr ? m_target->GetElementNameAt(nIndex) : nullptr;
}
// The count of pValue is taken over whether or not there is a target. With none the value has to
// be released here, or it would leak. SetMember and DefineMember follow the same rule.
ODObject* ODReference::SetElementAt(ODContext* pContext, int64_t nIndex, ODObject* pValue) {
    if (m_target == nullptr) {
        ReleaseThrough(pContext, pValue);
        return nullptr;
    }
    return m_target->SetElementAt(pContext, nIndex, pValue);
}
int64_t ODReference::GetElementCount() {
    return m_target != nullptr ? m_target->GetElementCount() : 0;
}
int64_t ODReference::GetMaxLength() {
    return m_target != nullptr ? m_target->GetMaxLength() : 0;
}

// Carries constness on to members: what is reached through a const reference must be const too, or
// a script could change a const object by way of its members. A result that is null, or comes from
// a reference that is not const, passes through as it is.
ODObject* ODReference::WrapConst(ODContext* pContext, ODObject* pResult) {
    if (pResult == nullptr || (m_attributes & attrConst) == 0 || pContext == nullptr) {
        return pResult;
    }
    // The access bits are copied from the member itself, so the wrapper keeps the member's own
    // access and adds only const.
    uint32_t nAttributes = (pResult->m_attributes & attrAccessMask) | attrConst;
    ODReference* pWrapped = pContext->NewReference(pResult);
    if (pWrapped != nullptr) {
        pWrapped->m_attributes = nAttributes;
    }
    return pWrapped;
}

ODObject* ODReference::GetMember(ODContext* pContext, const char16_t* pwszName) {
    if (m_target == nullptr) {
        return nullptr;
    }
    return WrapConst(pContext, m_target->GetMember(pContext, pwszName));
}
ODObject* ODReference::SetMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) {
    if (m_target == nullptr) {
        ReleaseThrough(pContext, pValue);
        return nullptr;
    }
    return WrapConst(pContext, m_target->SetMember(pContext, pwszName, pValue));
}
ODObject* ODReference::DefineMember(ODContext* pContext, const char16_t* pwszName,
                                    ODObject* pValue) {
    if (m_target == nullptr) {
        ReleaseThrough(pContext, pValue);
        return nullptr;
    }
    return m_target->DefineMember(pContext, pwszName, pValue);
}
ODBoundMethod* ODReference::GetMethod(ODContext* pContext, const char16_t* pwszName,
                                      ODBoundMethod* pMethod) {
    return m_target != nullptr ? m_target->GetMethod(pContext, pwszName, pMethod) : nullptr;
}

// With a null target the operator yields null and raises no script error here; the right operand
// is not touched.
#define OD_FORWARD_UNARY(Name)                                           \
    ODObject* ODReference::Name(ODContext* pContext) {                   \
        return m_target != nullptr ? m_target->Name(pContext) : nullptr; \
    }
#define OD_FORWARD_BINARY(Name)                                                  \
    ODObject* ODReference::Name(ODContext* pContext, ODObject* pRight) {         \
        return m_target != nullptr ? m_target->Name(pContext, pRight) : nullptr; \
    }

// Assign in this list means that assigning to a reference changes the target's value and not the
// binding. AddAssign is not in it: a reference uses the version it inherits from ODObject.
OD_FORWARD_UNARY(UnaryPlus)
OD_FORWARD_UNARY(UnaryMinus)
OD_FORWARD_UNARY(BitNot)
OD_FORWARD_UNARY(Increment)
OD_FORWARD_UNARY(Decrement)
OD_FORWARD_BINARY(Multiply)
OD_FORWARD_BINARY(Divide)
OD_FORWARD_BINARY(Modulo)
OD_FORWARD_BINARY(Add)
OD_FORWARD_BINARY(Subtract)
OD_FORWARD_BINARY(ShiftLeft)
OD_FORWARD_BINARY(ShiftRight)
OD_FORWARD_BINARY(ShiftRightUnsigned)
OD_FORWARD_BINARY(BitAnd)
OD_FORWARD_BINARY(BitOr)
OD_FORWARD_BINARY(BitXor)
OD_FORWARD_BINARY(IsEqual)
OD_FORWARD_BINARY(IsNotEqual)
OD_FORWARD_BINARY(IsGreaterOrEqual)
OD_FORWARD_BINARY(IsGreater)
OD_FORWARD_BINARY(IsLessOrEqual)
OD_FORWARD_BINARY(IsLess)
OD_FORWARD_BINARY(Assign)

#undef OD_FORWARD_UNARY
#undef OD_FORWARD_BINARY

int32_t ODReference::WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) {
    // Objects are written through the file interface, so another kind of output stream is refused
    // with 1.
    auto* pFile = vslDynamicCast<SSystem::SFileInterface>(pStream);
    if (pFile == nullptr) {
        return 1;
    }
    return odWriteObject(m_target, pContext, pFile);
}

int32_t ODReference::WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 1;
    }
    // The record is named for the reference itself, not for the target
    // whose type name it answers with.
    pElement->SetTag(m_idType == typePointer ? u"Pointer" : u"Reference");
    // The target goes into a child element of its own, which is where ReadXML looks for it. A null
    // target is passed on too, so odWriteObjectXML decides how null is recorded.
    SSystem::SXMLDocument* pChild = odAppendElement(pElement);
    if (pChild == nullptr) {
        return 1;
    }
    return odWriteObjectXML(m_target, pContext, pChild);
}

// Binds to what the source's own Duplicate returns: a plain reference as source gives a copy of
// its target, while a pointer as source gives a new pointer.
int32_t ODReference::CopyFrom(ODContext* pContext, ODObject* pSource) {
    ODObject* pOld = DetachTarget();
    ReleaseThrough(pContext, pOld);
    m_target = pSource != nullptr ? pSource->Duplicate(pContext) : nullptr;
    return 0;
}

int32_t ODReference::ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) {
    auto* pFile = vslDynamicCast<SSystem::SFileInterface>(pStream);
    if (pFile == nullptr) {
        return 1;
    }
    SetTarget(pContext, odReadObject(pContext, pFile));
    return 0;
}

// An element without a child leaves the reference empty; the old target is released in either
// case.
int32_t ODReference::ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) {
    SSystem::SXMLDocument* pChild = odFirstChildElement(pElement);
    SetTarget(pContext, pChild != nullptr ? odReadObjectXML(pContext, pChild) : nullptr);
    return 0;
}

// --------------------------------------------------------------- ODPointer

ODPointer::ODPointer(ODObject* pTarget, ODClass* pDeclaredClass, ODClass* pClass)
    : ODReference(pTarget, pClass, typePointer), m_declaredClass(pDeclaredClass) {}

ODPointer::~ODPointer() = default;

bool ODPointer::ToString(SString& strText) {
    if (m_target == nullptr) {
        strText.AssignText(u"null");
        return true;
    }
    return m_target->ToString(strText);
}

// Dropping the declared class makes the pointer untyped, so a later Assign accepts a value of any
// class.
void ODPointer::Reset(ODContext* pContext) {
    ODReference::Reset(pContext);
    m_declaredClass = nullptr;
}

// The clone points to the same target and so needs a count of its own; the declared class is
// handed on.
ODObject* ODPointer::Clone(ODContext* pContext) {
    if (pContext == nullptr) {
        return nullptr;
    }
    return pContext->NewPointer(CountedReferent(m_target), m_declaredClass);
}

// The target is duplicated as well. If that fails the result is null, since a pointer to nothing
// would look like a valid copy of a null pointer.
ODObject* ODPointer::Duplicate(ODContext* pContext) {
    if (pContext == nullptr) {
        return nullptr;
    }
    ODObject* pCopy = nullptr;
    if (m_target != nullptr) {
        pCopy = m_target->Duplicate(pContext);
        if (pCopy == nullptr) {
            return nullptr;
        }
    }
    return pContext->NewPointer(pCopy, m_declaredClass);
}

// The target's real class goes first. A null pointer falls back to its own class and then to the
// declared one, so a typed pointer can name its class before it is bound.
ODClass* ODPointer::GetClass() {
    if (m_target != nullptr) {
        return m_target->GetClass();
    }
    return m_pClass != nullptr ? m_pClass : m_declaredClass;
}

// Overrides the forwarding, which would answer null for an empty pointer: here a null pointer
// compared with a null value gives true.
ODObject* ODPointer::IsEqual(ODContext* pContext, ODObject* pRight) {
    bool bEqual = m_target != nullptr ? m_target->Equals(pRight) : IsNullValue(pRight);
    return NewBooleanResult(pContext, bEqual);
}

ODObject* ODPointer::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    bool bEqual = m_target != nullptr ? m_target->Equals(pRight) : IsNullValue(pRight);
    return NewBooleanResult(pContext, !bEqual);
}

// Rebinds the pointer. With a declared class, InstanceOf picks the object to bind; a value that is
// not null but does not fit raises an error and leaves the old binding alone, while a null value
// clears the pointer. Without one, the right operand itself is bound, even when it is a reference
// or pointer, which is how chains arise.
ODObject* ODPointer::Assign(ODContext* pContext, ODObject* pRight) {
    ODObject* pNew = nullptr;
    if (m_declaredClass != nullptr) {
        if (pRight != nullptr) {
            ODObject* pDereferenced = pRight->Dereference();
            ODObject* pCast = pRight->InstanceOf(m_declaredClass);
            if (pCast != nullptr) {
                pNew = pCast;
            } else if (pDereferenced != nullptr) {
                if (pContext != nullptr) {
                    const char16_t* pwszName = ClassName(m_declaredClass);
                    SString strMessage(pwszName != nullptr ? pwszName : u"");
                    strMessage.AppendText(u" へ型変換できません");
                    pContext->ThrowError(strMessage.GetText());
                }
                return nullptr;
            }
        }
    } else {
        pNew = pRight;
    }
    // A pointer never becomes a link of its own chain: when the value leads
    // back here, the pointer binds to where the chain ends instead.
    bool bReaches = false;
    // For example, if p points to q and q to 5, then p = p meets p on the way, ends at 5, and
    // binds p straight to 5.
    ODObject* pEnd = ChainEnd(pNew, this, &bReaches);
    if (bReaches) {
        pNew = pEnd;
    }
    // The count has to be added before the old target is released: in p = p.next the old target
    // may be all that keeps the new one alive.
    AddRef(pNew);
    SetTarget(pContext, pNew);
    return CountedReferent(this);
}

ODObject* ODPointer::AddAssign(ODContext* pContext, ODObject* pRight) {
    ODObject* pTarget = m_target;
    // The in-place way is open only to a String that nobody else holds, that is not const on
    // either side, and whose runtime class is exactly ODString; a derived class takes the ordinary
    // way.
    if (pTarget == nullptr || pTarget->m_idType != typeString || pTarget->GetRefCount() != 1 ||
        ((m_attributes | pTarget->m_attributes) & attrConst) != 0 ||
        pTarget->GetRuntimeClass() != &ODString::m_RuntimeClass) {
        return ODReference::AddAssign(pContext, pRight);
    }
    auto* pString = static_cast<ODString*>(pTarget);
    // The right operand's text first: that may run script code, which may
    // rebind this pointer or take the String; the count held meanwhile keeps
    // it alive and tells afterwards whether anyone else has it.
    AddRef(pString);
    SString strTemp;
    const SString* pText = ODString::GetTextOf(pRight, strTemp);
    ODObject* pResult = nullptr;
    if (pText == nullptr) {
        ReleaseThrough(pContext, pString);
        return nullptr;
    }
    // A count of 2 means this pointer's count plus the one added above, so no one else took the
    // String meanwhile. The last test excludes s += s, where the text to append is the very buffer
    // that would grow. With "ab" and "c" the count goes 1, 2, 1 and the same String becomes "abc".
    if (m_target == pString && pString->GetRefCount() == 2 && pText != &pString->GetValue()) {
        ReleaseThrough(pContext, pString);
        return pString->AppendInPlace(pContext, *pText) ? CountedReferent(this) : nullptr;
    }
    // Someone else sees the String: a new one, bound as Assign binds it.
    pResult = ODString::NewConcatenation(pContext, pString->GetValue(), *pText);
    // Released only after the concatenation: if the pointer was rebound meanwhile, this count may
    // be the last one, and the left text is still read from the String.
    ReleaseThrough(pContext, pString);
    if (pResult == nullptr) {
        return nullptr;
    }
    ODObject* pAssigned = Assign(pContext, pResult);
    // Assign added its own count to the new String, so the one from its creation is given up
    // whether or not the assignment succeeded.
    ReleaseThrough(pContext, pResult);
    return pAssigned;
}

// The declared class is stored by name in the "type" attribute. ReadXML looks the name up again;
// without the attribute the pointer comes back untyped.
int32_t ODPointer::WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) {
    if (pElement != nullptr && m_declaredClass != nullptr) {
        const char16_t* pwszName = ClassName(m_declaredClass);
        if (pwszName != nullptr) {
            pElement->SetAttribute(u"type", pwszName);
        }
    }
    return ODReference::WriteXML(pContext, pElement);
}

int32_t ODPointer::ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) {
    m_declaredClass = nullptr;
    if (pElement != nullptr) {
        const SString* pType = pElement->FindAttribute(u"type");
        if (pType != nullptr) {
            m_declaredClass = odFindClass(pContext, pType->GetText());
        }
    }
    return ODReference::ReadXML(pContext, pElement);
}

// ------------------------------------------------------ ODReferenceElement

ODReferenceElement::ODReferenceElement(ODObject* pContainer, int32_t nIndex, ODClass* pClass)
    : ODObject(pClass, typeOther), m_container(pContainer), m_index(nIndex) {}

// The container field is cleared before the release, so nothing run by the release can reach the
// container through this placeholder.
ODReferenceElement::~ODReferenceElement() {
    ODObject* pContainer = m_container;
    m_container = nullptr;
    ODObject::Release(pContainer);
}

bool ODReferenceElement::IsTrue() {
    return false;
}

bool ODReferenceElement::ToString(SString& strText) {
    strText.AssignText(u"undefined");
    return true;
}

// The copy shares the container, and Duplicate does the same, so assigning through a copy still
// stores into the same container.
ODObject* ODReferenceElement::Clone(ODContext*) {
    return new ODReferenceElement(CountedReferent(m_container), m_index, m_pClass);
}
ODObject* ODReferenceElement::Duplicate(ODContext* pContext) {
    return Clone(pContext);
}
// Being null here is what lets IsNullValue treat the placeholder as null, so an element that does
// not exist equals null.
ODObject* ODReferenceElement::Dereference() {
    return nullptr;
}

ODObject* ODReferenceElement::IsEqual(ODContext* pContext, ODObject* pRight) {
    return NewBooleanResult(pContext, IsNullValue(pRight));
}
ODObject* ODReferenceElement::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    return NewBooleanResult(pContext, !IsNullValue(pRight));
}

// The first assignment is what creates the element. The placeholder keeps its container and index
// afterwards and does not turn into the new element.
ODObject* ODReferenceElement::Assign(ODContext* pContext, ODObject* pRight) {
    if (m_container == nullptr) {
        if (pContext != nullptr) {
            pContext->ThrowError(u"null 要素への代入を実行しようとしています");
        }
        return nullptr;
    }
    // SetElementAt takes a count over, so pRight gets an extra one and the caller's count is left
    // as it was.
    return m_container->SetElementAt(pContext, m_index, CountedReferent(pRight));
}

// ------------------------------------------------------- ODReferenceMember

ODReferenceMember::ODReferenceMember(ODObject* pContainer, const char16_t* pwszName,
                                     ODClass* pClass)
    : ODObject(pClass, typeOther),
      m_container(pContainer),
      m_name(pwszName != nullptr ? pwszName : u"") {}

ODReferenceMember::~ODReferenceMember() {
    ODObject* pContainer = m_container;
    m_container = nullptr;
    ODObject::Release(pContainer);
}

bool ODReferenceMember::IsTrue() {
    return false;
}

bool ODReferenceMember::ToString(SString& strText) {
    strText.AssignText(u"undefined");
    return true;
}

// The constructor copies the name, so the clone does not depend on this placeholder's string.
ODObject* ODReferenceMember::Clone(ODContext*) {
    return new ODReferenceMember(CountedReferent(m_container), m_name.GetText(), m_pClass);
}
ODObject* ODReferenceMember::Duplicate(ODContext* pContext) {
    return Clone(pContext);
}
ODObject* ODReferenceMember::Dereference() {
    return nullptr;
}

ODObject* ODReferenceMember::IsEqual(ODContext* pContext, ODObject* pRight) {
    return NewBooleanResult(pContext, IsNullValue(pRight));
}
ODObject* ODReferenceMember::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    return NewBooleanResult(pContext, !IsNullValue(pRight));
}

// Works as the element placeholder does, but by name: SetMember takes over the added count, and
// its result is returned as it is.
ODObject* ODReferenceMember::Assign(ODContext* pContext, ODObject* pRight) {
    if (m_container == nullptr) {
        if (pContext != nullptr) {
            pContext->ThrowError(u"null メンバへの代入を実行しようとしています");
        }
        return nullptr;
    }
    return m_container->SetMember(pContext, m_name.GetText(), CountedReferent(pRight));
}

}  // namespace Ondrel
