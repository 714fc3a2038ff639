// The script object model: the root of every Ondrel value with its shared
// fields, type ids, attribute word, atomic reference count and the fixed list
// of virtual operations through which the interpreter works on any value;
// and the counted holders ODObjectRef and ODObjectRefArray.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/script/od_nesting.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SInputStream;
class SOutputStream;
class SXMLDocument;
}  // namespace SSystem

namespace Ondrel {

class ODClass;
class ODCode;
class ODCodeAnnotation;
class ODContext;
class ODObject;

// Calls a bound method: (context, function object, this-object, arguments,
// argument count) -> counted result or null.
using ODMethodInvoker = ODObject* (*)(ODContext* pContext, ODObject* pFunction, ODObject* pThis,
                                      ODObject** ppArgs, int32_t nArgCount);

// What GetMethod fills: the invoker and the counted function object.
struct ODBoundMethod {
    ODMethodInvoker m_pfnInvoke = nullptr;
    ODObject* m_pFunction = nullptr;
};

// What the object model asks of a class. The class objects install these
// when they register; while a slot is empty, classes answer as if they had
// no name, no bases and no methods.
struct ODClassServices {
    // The class's name, or null.
    const char16_t* (*m_pfnGetName)(ODClass* pClass) = nullptr;
    // True when pClass is pBase or derives from it.
    bool (*m_pfnIsDerivedFrom)(ODClass* pClass, ODClass* pBase) = nullptr;
    // True when the class, a base class or an interface has that name.
    bool (*m_pfnIsDerivedFromName)(ODClass* pClass, const char16_t* pwszName) = nullptr;
    // The counted function object of the class's method of that name, or null.
    ODObject* (*m_pfnFindMethod)(ODClass* pClass, const char16_t* pwszName) = nullptr;
};
QGX_EXPORT extern ODClassServices g_odClassServices;

class QGX_EXPORT ODObject : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(ODObject)
public:
    // Type ids; 0 to 10 are pooled per context.
    enum TypeId : int32_t {
        typeNumber = 0,
        typeInteger = 1,
        typeBoolean = 2,
        typeString = 3,
        typeArray = 4,
        typeReference = 5,
        typePointer = 6,
        typeReferenceNumber = 7,
        typeTypedPointer = 8,
        typeStructuredPointer = 9,
        typeNamespace = 10,
        typeFunction = 11,
        typeClass = 12,
        typeDynamicObject = 13,
        typeGenericObject = 14,
        typeOther = 15,
    };
    static constexpr int32_t kPooledTypeCount = 11;

    // Attribute word: the modifiers of the variable or member whose value
    // the object is.
    enum Attribute : uint32_t {
        attrAccessMask = 0x3,
        attrPublic = 0x0,
        attrProtected = 0x1,
        attrPrivate = 0x2,
        attrInheritedPrivate = 0x3,
        attrStatic = 0x100,
        attrAbstract = 0x200,
        attrConst = 0x400,
        attrNative = 0x800,
        attrSynchronized = 0x1000,
    };

    // Count 1, attribute word 0, no declaration, no monitor.
    ODObject(ODClass* pClass, int32_t idType);
    ODObject(const ODObject&) = delete;
    ODObject& operator=(const ODObject&) = delete;
    ~ODObject() override;

    // --- reference counting (null-safe, atomic) ---
    // Inline: it runs for nearly every value the interpreter reads.
    static void AddRef(ODObject* pObject) {
        if (pObject != nullptr) {
            pObject->m_nRefCount.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Drops one reference; at zero or below the object is deleted (no pool,
    // no finalizer).
    static void Release(ODObject* pObject);
    int32_t GetRefCount() const { return m_nRefCount.load(std::memory_order_relaxed); }

    // --- type tests and conversions ---
    virtual const char16_t* GetTypeName();
    virtual ODObject* InstanceOf(ODClass* pClass);
    virtual ODObject* InstanceOfName(const char16_t* pwszName);
    virtual bool IsIntegral();
    virtual bool IsNumber();
    virtual bool IsString();
    virtual bool IsObject();
    virtual bool GetInteger(int64_t& nValue);
    virtual bool GetDouble(double& rValue);
    virtual bool IsTrue();
    virtual bool ToString(SSystem::SString& strText);
    virtual bool Equals(ODObject* pOther);
    // Writes the object's text as UTF-8; nDepth is passed on by containers.
    virtual void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent);
    // Runs the class's finalizer (if any) on an object whose last reference
    // went, then resets it. True when the object was kept (a finalizer stored
    // it, or it was handed to a thread still using it): the releaser must not
    // touch it again, as another thread may already free it.
    virtual bool Finalize(ODContext* pContext);
    // Whether this thread's last lookup found the class without a finalizer
    // of its own (none, or the root class's empty one) and no method table,
    // base or interface changed since: the release of an instance whose
    // Finalize is ODObject's then calls no script code for the class.
    static bool IsKnownWithoutFinalizer(ODClass* pClass);
    virtual void Reset(ODContext* pContext);
    // The reset of an object whose last reference its context's pool takes
    // (ODContext::PoolAfterReset): Reset, unless the class keeps something
    // for the next object the pool hands out.
    virtual void ResetIntoPool(ODContext* pContext) { Reset(pContext); }
    virtual ODObject* Clone(ODContext* pContext);
    virtual ODObject* Duplicate(ODContext* pContext);
    virtual ODObject* Dereference();
    virtual ODClass* GetClass();

    // --- elements and members ---
    virtual ODObject* GetElementAt(ODContext* pContext, int64_t nIndex);
    virtual const char16_t* GetElementNameAt(int64_t nIndex);
    virtual ODObject* SetElementAt(ODContext* pContext, int64_t nIndex, ODObject* pValue);
    virtual int64_t GetElementCount();
    virtual int64_t GetMaxLength();
    virtual ODObject* GetMember(ODContext* pContext, const char16_t* pwszName);
    virtual ODObject* SetMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue);
    virtual ODObject* DefineMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue);
    virtual ODObject* RemoveMember(ODContext* pContext, const char16_t* pwszName);
    virtual ODBoundMethod* GetMethod(ODContext* pContext, const char16_t* pwszName,
                                     ODBoundMethod* pMethod);

    // --- operators ---
    virtual ODObject* UnaryPlus(ODContext* pContext);
    virtual ODObject* UnaryMinus(ODContext* pContext);
    virtual ODObject* BitNot(ODContext* pContext);
    virtual ODObject* Increment(ODContext* pContext);
    virtual ODObject* Decrement(ODContext* pContext);
    virtual ODObject* Multiply(ODContext* pContext, ODObject* pRight);
    virtual ODObject* Divide(ODContext* pContext, ODObject* pRight);
    virtual ODObject* Modulo(ODContext* pContext, ODObject* pRight);
    virtual ODObject* Add(ODContext* pContext, ODObject* pRight);
    virtual ODObject* Subtract(ODContext* pContext, ODObject* pRight);
    virtual ODObject* ShiftLeft(ODContext* pContext, ODObject* pRight);
    virtual ODObject* ShiftRight(ODContext* pContext, ODObject* pRight);
    virtual ODObject* ShiftRightUnsigned(ODContext* pContext, ODObject* pRight);
    virtual ODObject* BitAnd(ODContext* pContext, ODObject* pRight);
    virtual ODObject* BitOr(ODContext* pContext, ODObject* pRight);
    virtual ODObject* BitXor(ODContext* pContext, ODObject* pRight);
    virtual ODObject* IsEqual(ODContext* pContext, ODObject* pRight);
    virtual ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight);
    virtual ODObject* IsGreaterOrEqual(ODContext* pContext, ODObject* pRight);
    virtual ODObject* IsGreater(ODContext* pContext, ODObject* pRight);
    virtual ODObject* IsLessOrEqual(ODContext* pContext, ODObject* pRight);
    virtual ODObject* IsLess(ODContext* pContext, ODObject* pRight);
    virtual ODObject* Assign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* MultiplyAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* DivideAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* ModuloAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* AddAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* SubtractAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* ShiftLeftAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* ShiftRightAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* ShiftRightUnsignedAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* BitAndAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* BitOrAssign(ODContext* pContext, ODObject* pRight);
    virtual ODObject* BitXorAssign(ODContext* pContext, ODObject* pRight);

    // --- copies and object-record bodies (0 success, else failure) ---
    virtual ODObject* CopyValue(ODContext* pContext);
    virtual int32_t WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream);
    virtual int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement);
    virtual int32_t CopyFrom(ODContext* pContext, ODObject* pSource);
    virtual int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream);
    virtual int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement);

    // --- helpers ---
    // What this class's Reset does: attribute word 0, no declaration. The
    // context's pooled release calls it directly for the objects marked
    // m_bPlainReset.
    void ResetFields() {
        m_attributes = 0;
        m_pDeclaration = nullptr;
    }
    // Access bits of the attribute word.
    uint32_t GetAccess() const { return m_attributes & attrAccessMask; }
    // The annotation of the declaration that made this variable or value
    // (the comment before it), or null.
    ODCodeAnnotation* GetAnnotation() const;
    // The identity printed for an object: 16 upper-case hexadecimal digits.
    static void FormatIdentity(SSystem::SString& strText, const void* pObject);
    // The class's method of that name (counted function object) or null.
    static ODObject* FindClassMethod(ODClass* pClass, const char16_t* pwszName);

    // --- monitors ---
    // The record of the context that holds a monitor: it lives in the frame
    // of the synchronized statement or call that entered.
    struct MonitorOwner {
        ODContext* m_pOwner = nullptr;  // the context holding the monitor
        int32_t m_nCount = 0;           // its unmatched entries
    };
    // A waiting thread's node (an event on the waiter's stack).
    class Monitor;
    // 0 entered, else the non-zero result of a failed wait.
    int32_t MonitorEnter(MonitorOwner* pRecord, ODContext* pContext);
    // True when this call freed the monitor.
    bool MonitorLeave(ODContext* pContext);
    // 0 notified, 4 timed out, 2 aborted, 1 refused (timeout 0: no limit).
    int32_t MonitorWait(ODContext* pContext, int64_t nTimeout);
    // Wakes the latest thread waiting for a notification.
    void MonitorNotify();
    // Wakes every waiting node of the kind (0 to enter, 1 notified).
    void MonitorNotifyAll(int32_t nKind);
    // --- monitors: waiter list (under SSystem::g_csmutexGlobal) ---
    // Makes the node the head of the waiter list.
    void MonitorAddWaiter(Monitor* pNode);
    // Unlinks the node when it is still in the list.
    void MonitorRemoveWaiter(Monitor* pNode);

    // --- member shortcuts of native code ---
    // Plain numbers and texts in and out, wrapped with the context's
    // factories. The set and define shortcuts give 0 on success and 1 when
    // the step left an exception pending, which they then discard (also one
    // pending before the call).
    // The element's integer (0 when absent or not convertible).
    int64_t GetElementInteger(ODContext* pContext, int64_t nIndex);
    // The member's integer, or the default.
    int64_t GetMemberInteger(ODContext* pContext, const char16_t* pwszName, int64_t nDefault);
    // The member's text, or the default (null: empty).
    SSystem::SString GetMemberString(ODContext* pContext, const char16_t* pwszName,
                                     const char16_t* pwszDefault);
    int32_t SetElementInteger(ODContext* pContext, int64_t nIndex, int64_t nValue);
    int32_t SetElementNumber(ODContext* pContext, int64_t nIndex, double rValue);
    int32_t SetElementString(ODContext* pContext, int64_t nIndex, const char16_t* pwszText);
    int32_t SetMemberInteger(ODContext* pContext, const char16_t* pwszName, int64_t nValue);
    int32_t SetMemberNumber(ODContext* pContext, const char16_t* pwszName, double rValue);
    int32_t SetMemberString(ODContext* pContext, const char16_t* pwszName,
                            const char16_t* pwszText);
    // Defines the member and sets the stored object's attribute word; a
    // member that exists already is failure. Note the order of
    // DefineMemberNumber: the attributes come before the value.
    int32_t DefineMemberInteger(ODContext* pContext, const char16_t* pwszName, int64_t nValue,
                                uint32_t nAttributes);
    int32_t DefineMemberNumber(ODContext* pContext, const char16_t* pwszName, uint32_t nAttributes,
                               double rValue);
    // The member holds a String-typed pointer to a new String; the
    // attributes go on the pointer.
    int32_t DefineMemberString(ODContext* pContext, const char16_t* pwszName,
                               const char16_t* pwszText, uint32_t nAttributes);

    // --- fields ---
    MonitorOwner* m_pMonitorOwner = nullptr;  // holder of the monitor, null while free
    Monitor* m_pMonitorWaiters = nullptr;     // threads waiting on the monitor
    ODClass* m_pClass;                        // not counted; may be null
    int32_t m_idType;
    uint32_t m_attributes = 0;
    std::atomic<int32_t> m_nRefCount{1};
    // Set by the constructors of the classes whose Reset is final and does
    // only ResetFields (the numeric values), so that releasing one into a
    // pool needs no virtual call.
    bool m_bPlainReset = false;
    ODCode* m_pDeclaration = nullptr;  // declaring token; not counted
};

// True when p's class is exactly pType. The virtual table last confirmed
// for that class is kept in table, so that a repeated test is one compare
// without a virtual call (relaxed: any table kept is one a test confirmed).
inline bool odIsExactClass(const ODObject* p, const VSLRuntimeClass* pType,
                           std::atomic<const void*>& table) {
    const void* pTable = nullptr;
    std::memcpy(&pTable, static_cast<const void*>(p), sizeof(pTable));
    if (pTable == table.load(std::memory_order_relaxed)) {
        return true;
    }
    if (p->GetRuntimeClass() != pType) {
        return false;
    }
    table.store(pTable, std::memory_order_relaxed);
    return true;
}

// odIsExactClassOfTwo's virtual call, for an object whose table neither
// kept table matches: the table kept for the class it is exactly.
__attribute__((noinline)) inline bool odKeepExactClassOfTwo(const ODObject* p, const void* pTable,
                                                            const VSLRuntimeClass* pFirst,
                                                            std::atomic<const void*>& first,
                                                            const VSLRuntimeClass* pSecond,
                                                            std::atomic<const void*>& second) {
    const VSLRuntimeClass* pType = p->GetRuntimeClass();
    if (pType == pFirst) {
        first.store(pTable, std::memory_order_relaxed);
        return true;
    }
    if (pType == pSecond) {
        second.store(pTable, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// True when p's class is exactly pFirst or pSecond, each class's confirmed
// virtual table kept as odIsExactClass keeps it: two compares, and at most
// one virtual call when neither table matches.
__attribute__((always_inline)) inline bool odIsExactClassOfTwo(const ODObject* p,
                                                               const VSLRuntimeClass* pFirst,
                                                               std::atomic<const void*>& first,
                                                               const VSLRuntimeClass* pSecond,
                                                               std::atomic<const void*>& second) {
    const void* pTable = nullptr;
    std::memcpy(&pTable, static_cast<const void*>(p), sizeof(pTable));
    if (pTable == first.load(std::memory_order_relaxed) ||
        pTable == second.load(std::memory_order_relaxed)) {
        return true;
    }
    return odKeepExactClassOfTwo(p, pTable, pFirst, first, pSecond, second);
}

// A counted object with the context that should release it.
class QGX_EXPORT ODObjectRef {
public:
    ODObjectRef() = default;
    // Takes over the caller's reference of pObject.
    ODObjectRef(ODObject* pObject, ODContext* pContext)
        : m_pObject(pObject), m_pContext(pContext) {}
    ODObjectRef(const ODObjectRef&) = delete;
    ODObjectRef& operator=(const ODObjectRef&) = delete;
    ~ODObjectRef() { SetObject(nullptr); }

    // Releases the held object (through the held context when there is one)
    // and holds pObject, whose reference the caller gives up.
    void SetObject(ODObject* pObject);
    ODObject* GetObject() const { return m_pObject; }
    ODContext* GetContext() const { return m_pContext; }
    void SetContext(ODContext* pContext) { m_pContext = pContext; }
    // Gives the held reference to the caller, holding nothing.
    ODObject* Detach() {
        ODObject* p = m_pObject;
        m_pObject = nullptr;
        return p;
    }

    static void ReleaseThrough(ODContext* pContext, ODObject* pObject);

private:
    ODObject* m_pObject = nullptr;
    ODContext* m_pContext = nullptr;
};

// A growable array of counted objects, each with its releasing context.
class QGX_EXPORT ODObjectRefArray {
public:
    ODObjectRefArray() = default;
    ODObjectRefArray(const ODObjectRefArray&) = delete;
    ODObjectRefArray& operator=(const ODObjectRefArray&) = delete;
    ~ODObjectRefArray() { RemoveAll(); }

    // Appends (object, context), taking over the caller's reference.
    uint32_t Add(ODObject* pObject, ODContext* pContext);
    // Releases the objects of [nIndex, nIndex + nCount) and closes the gap.
    void RemoveAt(uint32_t nIndex, uint32_t nCount = 1);
    void RemoveAll() { RemoveAt(0, GetCount()); }

    uint32_t GetCount() const { return m_entries.GetLength(); }
    ODObject* GetAt(uint32_t nIndex) const {
        return nIndex < GetCount() ? m_entries[nIndex].m_pObject : nullptr;
    }
    ODContext* GetContextAt(uint32_t nIndex) const {
        return nIndex < GetCount() ? m_entries[nIndex].m_pContext : nullptr;
    }

private:
    struct Entry {
        ODObject* m_pObject;
        ODContext* m_pContext;
    };
    SSystem::SArray<Entry> m_entries;
};

}  // namespace Ondrel
