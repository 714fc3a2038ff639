/*
 * Gives script objects their named members by passing each operation on to an ODMemberArray.
 * ODGenericObject works on its table directly and lets only existing members be assigned, while
 * ODDynamicObject mostly uses the table's Locked calls and lets a policy and an optional value
 * class decide what may be stored. Clone, Duplicate and CopyValue meet in CopyWith, which makes an
 * empty object through the virtual NewEmptyCopy and fills it under a nesting limit. Setters use up
 * the caller's reference to the value, also when they refuse it, and a reference handed back
 * belongs to the caller.
 */
#include "common/script/od_generic_object.h"

#include "common/script/od_context.h"
#include "common/script/od_nesting.h"
#include "common/script/od_reference.h"
#include "common/system/s_string.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODGenericObject, "Ondrel::ODGenericObject", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDynamicObject, "Ondrel::ODDynamicObject", Ondrel::ODObject)

namespace Ondrel {

using SSystem::SString;

PFN_OD_CAST_INSTANCE g_pfnODCastInstance = nullptr;

namespace {

void ReleaseGenericValue(ODContext* pContext, ODObject* pObject) {
    ODObjectRef::ReleaseThrough(pContext, pObject);
}

// Turns a borrowed pointer into a counted result: the added reference is the one the receiver
// later releases.
ODObject* Counted(ODObject* pObject) {
    ODObject::AddRef(pObject);
    return pObject;
}

// Puts the name in front of a fixed text that starts with its own space, so the name "x" and the
// text for an undefined member give "x は未定義のメンバです". A null name leaves just the text. Without a
// context nothing is raised, and the caller's return value is the only sign of failure.
void RaiseGenericError(ODContext* pContext, const char16_t* pwszName, const char16_t* pwszText) {
    if (pContext == nullptr) {
        return;
    }
    SString strMessage(pwszName != nullptr ? pwszName : u"");
    strMessage.AppendText(pwszText);
    pContext->ThrowError(strMessage.GetText());
}

void RaiseGeneric(ODContext* pContext, const char16_t* pwszMessage) {
    if (pContext != nullptr) {
        pContext->ThrowError(pwszMessage);
    }
}

// May return null; RaiseGenericError then reports the text without a class name.
const char16_t* ClassName(ODClass* pClass) {
    if (pClass == nullptr || g_odClassServices.m_pfnGetName == nullptr) {
        return nullptr;
    }
    return g_odClassServices.m_pfnGetName(pClass);
}

// The value converted to a dynamic object's value class (counted), or null.
ODObject* CastInstance(ODClass* pClass, ODContext* pContext, ODObject* pValue) {
    // An installed converter already returns a counted result. In the fallback the object
    // InstanceOf finds is still borrowed, so it gets its own reference; without that, SetMember's
    // release of the original value could take the stored one with it.
    if (g_pfnODCastInstance != nullptr) {
        return g_pfnODCastInstance(pClass, pContext, pValue, 0);
    }
    return pValue != nullptr ? Counted(pValue->InstanceOf(pClass)) : nullptr;
}

// The name of a source's element at i, copied before anything else can
// replace the text it points at.
SString ElementName(ODObject* pSource, int64_t i) {
    const char16_t* pwszName = pSource->GetElementNameAt(i);
    return SString(pwszName != nullptr ? pwszName : u"");
}

// Where a dynamic object's GetElementNameAt keeps the name it hands out: the
// record may go as soon as the lock is left.
thread_local SString t_strElementName;

}  // namespace

// --------------------------------------------------------- ODGenericObject

ODGenericObject::ODGenericObject(ODClass* pClass, int32_t idType) : ODObject(pClass, idType) {}

ODGenericObject::~ODGenericObject() {
    m_members.ReleaseAll();
}

bool ODGenericObject::ToString(SString& strText) {
    return m_members.ToText(strText, false);
}

void ODGenericObject::Dump(SSystem::SOutputStream* pStream, int32_t nDepth,
                           const char16_t* pwszIndent) {
    m_members.Dump(pStream, nDepth, pwszIndent);
}

// Class and type id stay, so the emptied object can serve again as an instance of the same class.
void ODGenericObject::Reset(ODContext* pContext) {
    m_members.ReleaseAllToPools(pContext);
    m_attributes = 0;
    m_pDeclaration = nullptr;
}

// The type id is always typeGenericObject, whatever this object's own is. A derived kind has to
// override this, or its clones come out as plain generic objects.
ODGenericObject* ODGenericObject::NewEmptyCopy(ODContext*) {
    return new ODGenericObject(m_pClass, typeGenericObject);
}

namespace {

// A copy of a member-table object, made by makeCopy (an empty object of the
// same kind with the members cloned or duplicated, or null); null with the
// nesting error when the copy reached the nesting cap, since a copy cut short
// would lose members without a word.
template <typename MakeCopy>
ODObject* CopyMemberObject(ODContext* pContext, MakeCopy makeCopy) {
    // The level is entered before makeCopy runs, so at the cap not even the empty object is made.
    ODNestingLevel level;
    if (!level.IsEntered()) {
        RaiseGeneric(pContext, kODNestingTooDeep);
        return nullptr;
    }
    ODObject* pCopy = makeCopy();
    // A copy nested deeper may have hit the cap and returned null, which in the finished table
    // would look like a member without a value. The whole copy is therefore dropped here, after
    // the members have been copied.
    if (pCopy != nullptr && level.HasOverflowed()) {
        ReleaseGenericValue(pContext, pCopy);
        RaiseGeneric(pContext, kODNestingTooDeep);
        return nullptr;
    }
    return pCopy;
}

}  // namespace

ODObject* ODGenericObject::CopyWith(ODContext* pContext, bool bClone) {
    return CopyMemberObject(pContext, [&]() -> ODObject* {
        ODGenericObject* pCopy = NewEmptyCopy(pContext);
        if (pCopy != nullptr) {
            if (bClone) {
                pCopy->m_members.CopyCloned(pContext, m_members);
            } else {
                pCopy->m_members.CopyDuplicated(pContext, m_members);
            }
        }
        return pCopy;
    });
}

ODObject* ODGenericObject::Clone(ODContext* pContext) {
    return CopyWith(pContext, true);
}
ODObject* ODGenericObject::Duplicate(ODContext* pContext) {
    return CopyWith(pContext, false);
}
ODObject* ODGenericObject::CopyValue(ODContext* pContext) {
    return Duplicate(pContext);
}

ODObject* ODGenericObject::GetElementAt(ODContext*, int64_t nIndex) {
    // The test is done in 64 bits before the cast: index 4294967296 would otherwise become 0 and
    // yield the first member.
    if (nIndex < 0 || nIndex >= static_cast<int64_t>(m_members.GetCount())) {
        return nullptr;
    }
    return Counted(m_members.GetAt(static_cast<uint32_t>(nIndex))->m_pValue);
}

const char16_t* ODGenericObject::GetElementNameAt(int64_t nIndex) {
    if (nIndex < 0 || nIndex >= static_cast<int64_t>(m_members.GetCount())) {
        return nullptr;
    }
    return m_members.GetAt(static_cast<uint32_t>(nIndex))->m_strName.GetText();
}

int64_t ODGenericObject::GetElementCount() {
    return m_members.GetCount();
}
int64_t ODGenericObject::GetMaxLength() {
    return m_members.GetCount();
}

ODObject* ODGenericObject::GetMember(ODContext*, const char16_t* pwszName) {
    return m_members.Find(pwszName);
}

ODObject* ODGenericObject::SetMember(ODContext* pContext, const char16_t* pwszName,
                                     ODObject* pValue) {
    // Unlike DefineMember, this never adds a name: an unknown one is an error, and the value is
    // released since nobody else will do it.
    ODObject* pMember = m_members.Find(pwszName);
    if (pMember == nullptr) {
        ReleaseGenericValue(pContext, pValue);
        RaiseGenericError(pContext, pwszName, u" は未定義のメンバです");
        return nullptr;
    }
    // The member keeps its old value and is still returned, next to the raised error. There is no
    // value to release on this path.
    if (pValue == nullptr) {
        RaiseGeneric(pContext, u"null を代入しようとしています");
        return pMember;
    }
    // The member object stays in the table and takes the value in through Assign, so code already
    // holding the member sees the change. Assign's result is not needed and is released, then the
    // caller's reference to the value.
    ReleaseGenericValue(pContext, pMember->Assign(pContext, pValue));
    ReleaseGenericValue(pContext, pValue);
    return pMember;
}

ODObject* ODGenericObject::DefineMember(ODContext* pContext, const char16_t* pwszName,
                                        ODObject* pValue) {
    // Only a name that already has a value counts as defined twice. A name present with a null
    // value may still be given one.
    int32_t i = m_members.FindIndex(pwszName);
    if (i >= 0 && m_members.GetAt(static_cast<uint32_t>(i))->m_pValue != nullptr) {
        RaiseGenericError(pContext, pwszName, u" は二重定義です");
        ReleaseGenericValue(pContext, pValue);
        return nullptr;
    }
    return m_members.Define(pContext, pwszName, pValue);
}

ODObject* ODGenericObject::RemoveMember(ODContext*, const char16_t* pwszName) {
    int32_t i = m_members.FindIndex(pwszName);
    if (i < 0) {
        return nullptr;
    }
    // The value is fetched before RemoveAt, because the record that holds it is gone afterwards.
    ODObject* pValue = m_members.GetAt(static_cast<uint32_t>(i))->m_pValue;
    m_members.RemoveAt(static_cast<uint32_t>(i));
    return pValue;
}

int32_t ODGenericObject::CopyFrom(ODContext* pContext, ODObject* pSource) {
    if (pSource == nullptr) {
        return 1;
    }
    // Copying from itself must stop here, since releasing the members below would empty the source
    // too.
    if (pSource == this) {
        return 0;
    }
    // Duplicate may come back here through nested objects, so the depth is limited. The guard
    // stands before ReleaseAll so that a refused copy (result 1) leaves the present members in
    // place.
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return 1;
    }
    m_members.ReleaseAll();
    int64_t n = pSource->GetElementCount();
    for (int64_t i = 0; i < n; ++i) {
        ODObject* pValue = pSource->GetElementAt(pContext, i);
        // A null element is not skipped: its name is still defined, with a null value, so
        // positions keep matching the source.
        ODObject* pCopy = pValue != nullptr ? pValue->Duplicate(pContext) : nullptr;
        SString strName = ElementName(pSource, i);
        // Define takes over pCopy and returns a reference that is not needed here. The element
        // from GetElementAt is counted as well and is released separately.
        ReleaseGenericValue(pContext, m_members.Define(pContext, strName, pCopy));
        ReleaseGenericValue(pContext, pValue);
    }
    return 0;
}

int32_t ODGenericObject::WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) {
    return m_members.WriteBinary(pContext, pStream);
}
int32_t ODGenericObject::WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) {
    return m_members.WriteXML(pContext, pElement);
}
int32_t ODGenericObject::ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) {
    return m_members.ReadBinary(pContext, pStream);
}
int32_t ODGenericObject::ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) {
    return m_members.ReadXML(pContext, pElement);
}

// --------------------------------------------------------- ODDynamicObject

ODDynamicObject::ODDynamicObject(ODClass* pClass, int32_t idType) : ODObject(pClass, idType) {}

// Carries over type id, attribute word, policy and value class, which CopyWith does not: that path
// starts from NewEmptyCopy and transfers the members alone.
ODDynamicObject::ODDynamicObject(ODContext* pContext, ODDynamicObject& source)
    : ODObject(source.m_pClass, source.m_idType),
      m_memberPolicy(source.m_memberPolicy),
      m_pValueClass(source.m_pValueClass) {
    m_attributes = source.m_attributes;
    m_members.CopyClonedLocked(pContext, source.m_members);
}

ODDynamicObject::~ODDynamicObject() {
    m_members.ReleaseAllLocked();
}

bool ODDynamicObject::ToString(SString& strText) {
    return m_members.ToText(strText, true);
}

void ODDynamicObject::Dump(SSystem::SOutputStream* pStream, int32_t nDepth,
                           const char16_t* pwszIndent) {
    m_members.Dump(pStream, nDepth, pwszIndent, true);
}

// Member policy and value class are left as they are; only members, attribute word and declaration
// are cleared.
void ODDynamicObject::Reset(ODContext* pContext) {
    m_members.ReleaseAllToPools(pContext);
    m_members.ReleaseAllLocked();
    m_attributes = 0;
    m_pDeclaration = nullptr;
}

// The new object has policyOpen and no value class, whatever this one has. Derived kinds override
// this to keep their type.
ODDynamicObject* ODDynamicObject::NewEmptyCopy(ODContext*) {
    return new ODDynamicObject(m_pClass, typeDynamicObject);
}

ODObject* ODDynamicObject::CopyWith(ODContext* pContext, bool bClone) {
    return CopyMemberObject(pContext, [&]() -> ODObject* {
        ODDynamicObject* pCopy = NewEmptyCopy(pContext);
        if (pCopy != nullptr) {
            if (bClone) {
                pCopy->m_members.CopyClonedLocked(pContext, m_members);
            } else {
                pCopy->m_members.CopyDuplicatedLocked(pContext, m_members);
            }
        }
        return pCopy;
    });
}

ODObject* ODDynamicObject::Clone(ODContext* pContext) {
    return CopyWith(pContext, true);
}
ODObject* ODDynamicObject::Duplicate(ODContext* pContext) {
    return CopyWith(pContext, false);
}
ODObject* ODDynamicObject::CopyValue(ODContext* pContext) {
    return Duplicate(pContext);
}

ODObject* ODDynamicObject::GetElementAt(ODContext*, int64_t nIndex) {
    // Only the range of the cast is checked here, so that 4294967296 does not turn into index 0.
    // The comparison with the count is left to the table under its lock, as another thread may
    // change the count at any moment.
    if (nIndex < 0 || nIndex > UINT32_MAX) {
        return nullptr;
    }
    return m_members.GetAtLocked(static_cast<uint32_t>(nIndex));
}

const char16_t* ODDynamicObject::GetElementNameAt(int64_t nIndex) {
    if (nIndex < 0 || nIndex > UINT32_MAX ||
        !m_members.GetNameAtLocked(static_cast<uint32_t>(nIndex), t_strElementName)) {
        return nullptr;
    }
    // The text lasts until this thread next asks any dynamic object for an element name, as they
    // share one buffer per thread. Copy it to keep it longer, as ElementName does.
    return t_strElementName.GetText();
}

int64_t ODDynamicObject::GetElementCount() {
    return m_members.GetCountLocked();
}
int64_t ODDynamicObject::GetMaxLength() {
    return m_members.GetCountLocked();
}

ODObject* ODDynamicObject::GetMember(ODContext*, const char16_t* pwszName) {
    ODObject* pMember = m_members.FindLocked(pwszName);
    // In an open object a missing name is no failure: the caller gets a reference made of this
    // object and the name, through which the member can be assigned later. It holds a counted
    // reference to the object, so the object outlives it. Under the other policies a missing name
    // gives null.
    if (pMember != nullptr || m_memberPolicy != policyOpen) {
        return pMember;
    }
    return new ODReferenceMember(Counted(this), pwszName, nullptr);
}

ODObject* ODDynamicObject::SetMember(ODContext* pContext, const char16_t* pwszName,
                                     ODObject* pValue) {
    // Conversion comes before the policy check, so a value of the wrong class reports the
    // conversion error even on a read-only object.
    if (m_pValueClass != nullptr) {
        ODObject* pCast = CastInstance(m_pValueClass, pContext, pValue);
        // A failed conversion is an error only when there was something to convert. A null value,
        // or a reference that leads to null, goes on as null and can be stored under any value
        // class.
        if (pCast == nullptr && pValue != nullptr && pValue->Dereference() != nullptr) {
            RaiseGenericError(pContext, ClassName(m_pValueClass), u" へ型変換できません");
            ReleaseGenericValue(pContext, pValue);
            return nullptr;
        }
        // From here on pValue is the converted object with its own reference, and the original is
        // finished with.
        ReleaseGenericValue(pContext, pValue);
        pValue = pCast;
    }
    // With policyFixedSet the name must already exist: if the table has "a", assigning "a" works
    // and assigning "b" is refused. Any policy value other than these two refuses both.
    if (m_memberPolicy == policyOpen ||
        (m_memberPolicy == policyFixedSet && m_members.ContainsLocked(pwszName))) {
        return m_members.SetLocked(pContext, pwszName, pValue);
    }
    ReleaseGenericValue(pContext, pValue);
    RaiseGeneric(pContext, m_memberPolicy == policyFixedSet ? u"メンバの追加は禁止されています"
                                                            : u"メンバの変更は禁止されています");
    return nullptr;
}

ODObject* ODDynamicObject::DefineMember(ODContext* pContext, const char16_t* pwszName,
                                        ODObject* pValue) {
    // Defining an existing name simply sets it, with no error for a second definition as in
    // ODGenericObject. The call is virtual, so an override of SetMember also sees definitions.
    return SetMember(pContext, pwszName, pValue);
}

ODObject* ODDynamicObject::RemoveMember(ODContext*, const char16_t* pwszName) {
    return m_members.RemoveLocked(pwszName);
}

int32_t ODDynamicObject::CopyFrom(ODContext* pContext, ODObject* pSource) {
    if (pSource == nullptr) {
        return 1;
    }
    if (pSource == this) {
        return 0;
    }
    // As in the generic object, the depth is checked before the old members go, so result 1 means
    // nothing was changed.
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return 1;
    }
    m_members.ReleaseAllLocked();
    int64_t n = pSource->GetElementCount();
    for (int64_t i = 0; i < n; ++i) {
        ODObject* pValue = pSource->GetElementAt(pContext, i);
        ODObject* pCopy = pValue != nullptr ? pValue->Duplicate(pContext) : nullptr;
        SString strName = ElementName(pSource, i);
        // SetLocked takes over pCopy, and the reference it returns is dropped at once.
        ReleaseGenericValue(pContext, m_members.SetLocked(pContext, strName.GetText(), pCopy));
        ReleaseGenericValue(pContext, pValue);
    }
    return 0;
}

// Only the member table is passed to the stream; policy, value class and attribute word are not
// written here, nor are they set by the matching read.
int32_t ODDynamicObject::WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) {
    return m_members.WriteBinary(pContext, pStream);
}
int32_t ODDynamicObject::WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) {
    return m_members.WriteXML(pContext, pElement);
}
int32_t ODDynamicObject::ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) {
    return m_members.ReadBinary(pContext, pStream);
}
int32_t ODDynamicObject::ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) {
    return m_members.ReadXML(pContext, pElement);
}

}  // namespace Ondrel
