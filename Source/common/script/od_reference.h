// The small value kinds that stand for a place or an alias rather than a
// value: references (every operation passed on to the target), pointers
// (rebindable, with an optional declared class) and the element and member
// placeholders that create their element or member when assigned to.
#pragma once

#include <cstdint>

#include "common/script/od_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// Type id 5. An alias: operations go to the target, which may be null.
class QGX_EXPORT ODReference : public ODObject {
    VSL_DECLARE_DYNAMIC(ODReference)
public:
    // Takes over the caller's count of the target; class null.
    explicit ODReference(ODObject* pTarget, ODClass* pClass = nullptr,
                         int32_t idType = typeReference);
    ~ODReference() override;

    // The target, not counted (null: none).
    ODObject* GetTarget() const { return m_target; }
    // Releases the old target through the context and takes over the
    // caller's count of the new one.
    void SetTarget(ODContext* pContext, ODObject* pTarget);
    // Gives the target with its count to the caller; the reference is empty.
    ODObject* DetachTarget() {
        ODObject* p = m_target;
        m_target = nullptr;
        return p;
    }
    // The end of a chain of references and pointers that starts at pObject
    // (the first object that is none of them, or null), not counted. Sets
    // *pReaches when pStop is a link of the chain.
    static ODObject* ChainEnd(ODObject* pObject, const ODObject* pStop, bool* pReaches);

    const char16_t* GetTypeName() override;
    ODObject* InstanceOf(ODClass* pClass) override;
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    bool IsIntegral() override;
    bool IsNumber() override;
    bool IsString() override;
    bool IsObject() override;
    bool GetInteger(int64_t& nValue) override;
    bool GetDouble(double& rValue) override;
    bool IsTrue() override;
    bool ToString(SSystem::SString& strText) override;
    bool Equals(ODObject* pOther) override;
    void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent) override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* Dereference() override;

    ODObject* GetElementAt(ODContext* pContext, int64_t nIndex) override;
    const char16_t* GetElementNameAt(int64_t nIndex) override;
    ODObject* SetElementAt(ODContext* pContext, int64_t nIndex, ODObject* pValue) override;
    int64_t GetElementCount() override;
    int64_t GetMaxLength() override;
    ODObject* GetMember(ODContext* pContext, const char16_t* pwszName) override;
    ODObject* SetMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) override;
    ODObject* DefineMember(ODContext* pContext, const char16_t* pwszName,
                           ODObject* pValue) override;
    ODBoundMethod* GetMethod(ODContext* pContext, const char16_t* pwszName,
                             ODBoundMethod* pMethod) override;

    ODObject* UnaryPlus(ODContext* pContext) override;
    ODObject* UnaryMinus(ODContext* pContext) override;
    ODObject* BitNot(ODContext* pContext) override;
    ODObject* Increment(ODContext* pContext) override;
    ODObject* Decrement(ODContext* pContext) override;
    ODObject* Multiply(ODContext* pContext, ODObject* pRight) override;
    ODObject* Divide(ODContext* pContext, ODObject* pRight) override;
    ODObject* Modulo(ODContext* pContext, ODObject* pRight) override;
    ODObject* Add(ODContext* pContext, ODObject* pRight) override;
    ODObject* Subtract(ODContext* pContext, ODObject* pRight) override;
    ODObject* ShiftLeft(ODContext* pContext, ODObject* pRight) override;
    ODObject* ShiftRight(ODContext* pContext, ODObject* pRight) override;
    ODObject* ShiftRightUnsigned(ODContext* pContext, ODObject* pRight) override;
    ODObject* BitAnd(ODContext* pContext, ODObject* pRight) override;
    ODObject* BitOr(ODContext* pContext, ODObject* pRight) override;
    ODObject* BitXor(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreater(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLessOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLess(ODContext* pContext, ODObject* pRight) override;
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;

    int32_t WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) override;
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
    int32_t CopyFrom(ODContext* pContext, ODObject* pSource) override;
    int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;

    ODObject* m_target;  // counted; may be null

protected:
    // Wraps a member l-value got through a const reference into a const
    // reference of its own.
    ODObject* WrapConst(ODContext* pContext, ODObject* pResult);
};

// Type id 6. Assignment rebinds; everything else goes to the target.
class QGX_EXPORT ODPointer : public ODReference {
    VSL_DECLARE_DYNAMIC(ODPointer)
public:
    // Takes over the caller's count of the target; the class is not counted.
    ODPointer(ODObject* pTarget, ODClass* pDeclaredClass, ODClass* pClass = nullptr);
    ~ODPointer() override;

    bool ToString(SSystem::SString& strText) override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODClass* GetClass() override;
    ODObject* IsEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight) override;
    // Rebinds to the value (tested against the declared class) and returns
    // the pointer itself with one more count.
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;
    // As Add then Assign; a plain String whose only count is this pointer's
    // has the right operand's text appended in place instead (nobody else
    // holds it, so nobody sees it change), which makes a loop of += take
    // linear time.
    ODObject* AddAssign(ODContext* pContext, ODObject* pRight) override;
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;

    ODClass* m_declaredClass;  // not counted; may be null
};

// Type id 15. The l-value of an array element that does not exist yet.
class QGX_EXPORT ODReferenceElement : public ODObject {
    VSL_DECLARE_DYNAMIC(ODReferenceElement)
public:
    // Takes over the caller's count of the container.
    ODReferenceElement(ODObject* pContainer, int32_t nIndex, ODClass* pClass = nullptr);
    ~ODReferenceElement() override;

    bool IsTrue() override;
    bool ToString(SSystem::SString& strText) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* Dereference() override;
    ODObject* IsEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight) override;
    // Stores the value as the container's element; returns what it stored.
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;

    ODObject* m_container;  // counted; may be null
    int32_t m_index;
};

// Type id 15. The l-value of a member that its object does not have yet.
class QGX_EXPORT ODReferenceMember : public ODObject {
    VSL_DECLARE_DYNAMIC(ODReferenceMember)
public:
    // Takes over the caller's count of the container; the name is copied.
    ODReferenceMember(ODObject* pContainer, const char16_t* pwszName, ODClass* pClass = nullptr);
    ~ODReferenceMember() override;

    bool IsTrue() override;
    bool ToString(SSystem::SString& strText) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* Dereference() override;
    ODObject* IsEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight) override;
    // Defines the member in the container through its SetMember.
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;

    ODObject* m_container;  // counted; may be null
    SSystem::SString m_name;
};

}  // namespace Ondrel
