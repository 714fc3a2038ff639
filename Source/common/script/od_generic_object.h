// The two object kinds with named members: the generic object (an instance
// of a script class, and the base of namespaces, classes, exceptions and
// native objects; used by one thread, members fixed by the class), and the
// dynamic object (plain "Object" and "HashMap" instances and the base of
// function objects; members added by assignment, each held through a
// Pointer, the table shared between threads under the global lock).
#pragma once

#include <cstdint>

#include "common/script/od_member_array.h"
#include "common/script/od_object.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class QGX_EXPORT ODGenericObject : public ODObject {
    VSL_DECLARE_DYNAMIC(ODGenericObject)
public:
    // Count 1, attribute word 0, no members.
    ODGenericObject(ODClass* pClass, int32_t idType = typeGenericObject);
    ~ODGenericObject() override;

    bool ToString(SSystem::SString& strText) override;
    void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent) override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* GetElementAt(ODContext* pContext, int64_t nIndex) override;
    const char16_t* GetElementNameAt(int64_t nIndex) override;
    int64_t GetElementCount() override;
    int64_t GetMaxLength() override;
    ODObject* GetMember(ODContext* pContext, const char16_t* pwszName) override;
    ODObject* SetMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) override;
    ODObject* DefineMember(ODContext* pContext, const char16_t* pwszName,
                           ODObject* pValue) override;
    ODObject* RemoveMember(ODContext* pContext, const char16_t* pwszName) override;
    ODObject* CopyValue(ODContext* pContext) override;
    int32_t WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) override;
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
    int32_t CopyFrom(ODContext* pContext, ODObject* pSource) override;
    int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;

    ODMemberArray m_members;

protected:
    // A new empty object of this kind for Clone and Duplicate.
    virtual ODGenericObject* NewEmptyCopy(ODContext* pContext);
    ODObject* CopyWith(ODContext* pContext, bool bClone);
};

// Converts a value to a class for a dynamic object's value class: the
// counted converted value, or null when it cannot be converted. Installed by
// the classes; while it is empty, a value converts when it is an instance of
// the class.
using PFN_OD_CAST_INSTANCE = ODObject* (*)(ODClass* pClass, ODContext* pContext, ODObject* pValue,
                                           int32_t nFlags);
QGX_EXPORT extern PFN_OD_CAST_INSTANCE g_pfnODCastInstance;

class QGX_EXPORT ODDynamicObject : public ODObject {
    VSL_DECLARE_DYNAMIC(ODDynamicObject)
public:
    // Member policies.
    enum MemberPolicy : int32_t {
        policyOpen = 0,      // members may be added and changed
        policyFixedSet = 1,  // existing members may be changed, none added
        policyReadOnly = 2,  // (and every other value) nothing may be changed
    };

    // Count 1, no members, policy 0, no value class.
    ODDynamicObject(ODClass* pClass, int32_t idType = typeDynamicObject);
    // Class, type id, attribute word, policy and value class of the source,
    // with its members cloned.
    ODDynamicObject(ODContext* pContext, ODDynamicObject& source);
    ~ODDynamicObject() override;

    bool ToString(SSystem::SString& strText) override;
    void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent) override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* GetElementAt(ODContext* pContext, int64_t nIndex) override;
    const char16_t* GetElementNameAt(int64_t nIndex) override;
    int64_t GetElementCount() override;
    int64_t GetMaxLength() override;
    ODObject* GetMember(ODContext* pContext, const char16_t* pwszName) override;
    ODObject* SetMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) override;
    ODObject* DefineMember(ODContext* pContext, const char16_t* pwszName,
                           ODObject* pValue) override;
    ODObject* RemoveMember(ODContext* pContext, const char16_t* pwszName) override;
    ODObject* CopyValue(ODContext* pContext) override;
    int32_t WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) override;
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
    int32_t CopyFrom(ODContext* pContext, ODObject* pSource) override;
    int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;

    // The member's value (the target of its Pointer), counted, read under
    // the lock; null when absent.
    ODObject* GetMemberValue(const char16_t* pwszName) {
        return m_members.FindValueLocked(pwszName);
    }

    ODMemberArray m_members;
    int32_t m_memberPolicy = policyOpen;
    ODClass* m_pValueClass = nullptr;  // not counted

protected:
    // A new empty object of this kind for Clone and Duplicate.
    virtual ODDynamicObject* NewEmptyCopy(ODContext* pContext);
    ODObject* CopyWith(ODContext* pContext, bool bClone);
};

}  // namespace Ondrel
