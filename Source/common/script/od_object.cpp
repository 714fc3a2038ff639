// The object model's defaults: what a value that overrides nothing answers.

#include "common/script/od_object.h"

#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/system/s_file_interface.h"

namespace Ondrel {

// Supplies the fallback for each virtual operation of a script value: type tests describe a plain
// object, element reads find nothing, and most operators raise an error in the context and return
// null. Questions about a class go through the shared table g_odClassServices. An object at its
// last reference goes through Finalize, which runs the class's finalizer and then Reset, while
// Release deletes without either. Compound assignments chain the virtual binary operator and the
// virtual Assign, so a class that overrides those two gets them too. The counted holders at the
// end release each object through its context when they have one.
ODCodeAnnotation* ODObject::GetAnnotation() const {
    return m_pDeclaration != nullptr ? m_pDeclaration->GetComment() : nullptr;
}

using SSystem::SString;

// Starts with every slot null. The functions below test a slot before calling it, so values can
// exist before the class objects register.
ODClassServices g_odClassServices;

VSL_IMPLEMENT_DYNAMIC(ODObject, "Ondrel::ODObject", SSystem::SObject)

ODObject::ODObject(ODClass* pClass, int32_t idType) : m_pClass(pClass), m_idType(idType) {
    // The registry of live objects, while it is on (compiled code support).
    if (g_odLiveObjectRegistry.load(std::memory_order_relaxed)) [[unlikely]] {
        // Derived parts are not constructed yet at this point; a virtual call on the object here
        // would reach ODObject's own version.
        odRegisterLiveObject(this);
    }
}

ODObject::~ODObject() {
    if (g_odLiveObjectRegistry.load(std::memory_order_relaxed)) [[unlikely]] {
        // The flag may have been switched on after this object was made, so the call can be handed
        // an object that was never registered.
        odUnregisterLiveObject(this);
    }
}

void ODObject::Release(ODObject* pObject) {
    // fetch_sub returns the count before the drop: 1 means this call took the last reference, 2
    // leaves one holder. The acquire-release order makes writes by threads that released earlier
    // visible before the delete.
    if (pObject != nullptr && pObject->m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        delete pObject;
    }
}

void ODObject::FormatIdentity(SString& strText, const void* pObject) {
    strText.SetHex(reinterpret_cast<uintptr_t>(pObject), 16);
}

// The caller owns the returned reference: Finalize releases it itself, GetMethod passes it on in
// the bound method.
ODObject* ODObject::FindClassMethod(ODClass* pClass, const char16_t* pwszName) {
    if (pClass == nullptr || g_odClassServices.m_pfnFindMethod == nullptr) {
        return nullptr;
    }
    return g_odClassServices.m_pfnFindMethod(pClass, pwszName);
}

// --- type tests and conversions ---

const char16_t* ODObject::GetTypeName() {
    if (m_pClass == nullptr || g_odClassServices.m_pfnGetName == nullptr) {
        return nullptr;
    }
    return g_odClassServices.m_pfnGetName(m_pClass);
}

// Returns this without adding a reference, so the result lives only as long as the caller's own
// hold. The identity test comes first and works even while the services are not installed.
ODObject* ODObject::InstanceOf(ODClass* pClass) {
    if (m_pClass == nullptr) {
        return nullptr;
    }
    if (m_pClass == pClass) {
        return this;
    }
    if (g_odClassServices.m_pfnIsDerivedFrom != nullptr && pClass != nullptr &&
        g_odClassServices.m_pfnIsDerivedFrom(m_pClass, pClass)) {
        return this;
    }
    return nullptr;
}

ODObject* ODObject::InstanceOfName(const char16_t* pwszName) {
    if (m_pClass == nullptr || pwszName == nullptr ||
        g_odClassServices.m_pfnIsDerivedFromName == nullptr) {
        return nullptr;
    }
    return g_odClassServices.m_pfnIsDerivedFromName(m_pClass, pwszName) ? this : nullptr;
}

bool ODObject::IsIntegral() {
    return false;
}
bool ODObject::IsNumber() {
    return false;
}
bool ODObject::IsString() {
    return false;
}
bool ODObject::IsObject() {
    return true;
}

// The output is zeroed even on failure, so a caller that ignores the result reads 0 and not an
// uninitialized value.
bool ODObject::GetInteger(int64_t& nValue) {
    nValue = 0;
    return false;
}

bool ODObject::GetDouble(double& rValue) {
    rValue = 0.0;
    return false;
}

bool ODObject::IsTrue() {
    return true;
}

// Sets a placeholder but reports failure, which is why Dump writes nothing for a value that keeps
// this default.
bool ODObject::ToString(SString& strText) {
    strText = u"<abstract object>";
    return false;
}

// Identity, not content. Only the other side is dereferenced, so a reference to this object counts
// as equal to it.
bool ODObject::Equals(ODObject* pOther) {
    return pOther != nullptr && pOther->Dereference() == this;
}

void ODObject::Dump(SSystem::SOutputStream* pStream, int32_t, const char16_t*) {
    SString strText;
    if (pStream != nullptr && ToString(strText)) {
        pStream->WriteText(strText.GetText(), strText.GetLength(), 1);
    }
}

namespace {

// Classes this thread last found without a finalizer of their own (none, or
// the root class's empty one), each with the method stamp of that lookup: a
// class whose methods, bases or interfaces change since, or one made where
// a destroyed class was, moves the stamp and is looked up again. Only for
// the installed class services, whose lookups the stamp follows.
struct ODNoFinalizerMemo {
    // Only compared, never dereferenced, so it may outlive the class it points to.
    ODClass* m_pClass = nullptr;
    uint64_t m_nStamp = 0;
};
// Must stay a power of two: the slot is picked by masking with this count minus 1.
constexpr uint32_t kODNoFinalizerMemoCount = 8;
// One table per thread, so it needs no lock; each thread does its own first lookup of a class.
thread_local ODNoFinalizerMemo t_odNoFinalizerMemo[kODNoFinalizerMemoCount];

// Mixes two shifts of the address and keeps the low 3 bits. Address 0x12340 gives 0x1234 ^ 0x48 =
// 0x127C, hence slot 4. Two classes that share a slot overwrite each other's entry, which costs a
// new lookup but no wrong answer, as the class pointer is compared too.
ODNoFinalizerMemo& NoFinalizerMemoOf(ODClass* pClass) {
    const uintptr_t nAddress = reinterpret_cast<uintptr_t>(pClass);
    return t_odNoFinalizerMemo[((nAddress >> 4) ^ (nAddress >> 10)) &
                               (kODNoFinalizerMemoCount - 1)];
}

}  // namespace

// False means not known, not that a finalizer exists. Nothing is looked up here; the entries come
// from Finalize on the same thread.
bool ODObject::IsKnownWithoutFinalizer(ODClass* pClass) {
    if (pClass == nullptr || !ODClass::AreServicesInstalled()) {
        return false;
    }
    const ODNoFinalizerMemo& memo = NoFinalizerMemoOf(pClass);
    return memo.m_pClass == pClass && memo.m_nStamp == odMethodStamp();
}

bool ODObject::Finalize(ODContext* pContext) {
    ODClass* pClass = m_pClass;
    // Without installed services a failed lookup says nothing about the class, so it must not be
    // remembered.
    const bool bMemo = pClass != nullptr && ODClass::AreServicesInstalled();
    // The stamp is read before the lookup: a change during it leaves the
    // memo already stale.
    const uint64_t nStamp = bMemo ? odMethodStamp() : 0;
    if (bMemo) {
        const ODNoFinalizerMemo& memo = NoFinalizerMemoOf(pClass);
        if (memo.m_pClass == pClass && memo.m_nStamp == nStamp) {
            Reset(pContext);
            return false;
        }
    }
    // The function object comes counted; it is released either just below, when it is the empty
    // one, or after the call.
    ODObject* pFinalizer = FindClassMethod(pClass, u"finalize");
    // The root class's finalizer does nothing: it is not called.
    if (pFinalizer != nullptr && odIsEmptyNativeMethod(pFinalizer)) {
        ODObjectRef::ReleaseThrough(pContext, pFinalizer);
        pFinalizer = nullptr;
    }
    // Only the absence of a finalizer is remembered. A class with a real one is looked up again
    // for each object.
    if (pFinalizer == nullptr && bMemo) {
        ODNoFinalizerMemo& memo = NoFinalizerMemoOf(pClass);
        memo.m_pClass = pClass;
        memo.m_nStamp = nStamp;
    }
    if (pFinalizer != nullptr) {
        // The object is at zero here; the call holds it for its duration.
        m_nRefCount.fetch_add(1, std::memory_order_relaxed);
        // With no context the finalizer cannot run; the object is still reset, and the count
        // raised above is dropped again below.
        if (pContext != nullptr) {
            ODObject* pOwnerBefore = pContext->m_memberOwner;
            // An error pending as the finalizer runs (the release is part of
            // its way out) keeps its place: the finalizer's code, compiled
            // or not, must not leave its own there.
            ODObject* pPending = pContext->m_exception;
            ODParenthesis* pErrorGroup = pContext->m_errorGroup;
            const int32_t iErrorPosition = pContext->m_errorPosition;
            ODObject* pResult = pContext->CallFunction(pFinalizer, this, nullptr, 0, 0, nullptr);
            pContext->ReleaseObject(pResult);
            // The saved place is put back only while the same error is still pending. If the
            // finalizer's call replaced or cleared it, the old position would no longer belong to
            // the error.
            if (pPending != nullptr && pContext->m_exception == pPending) {
                pContext->m_errorGroup = pErrorGroup;
                pContext->m_errorPosition = iErrorPosition;
            }
            // The member owner the finalizer's last expression left (often
            // this object, whose member it read) goes with the call: kept,
            // it would bring the object back to its finalizer.
            if (pContext->m_memberOwner != pOwnerBefore) {
                // An owner unchanged by the call belongs to the code that was releasing the object
                // and stays.
                pContext->DropMemberOwner();
            }
        }
        ODObjectRef::ReleaseThrough(pContext, pFinalizer);
        // A finalizer that stored the object somewhere keeps it: only the
        // call's own count goes, and the object stays as it is.
        if (m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) > 1) {
            // The count went from 0 to 1 for the call; a finalizer that stored the object made it
            // 2, so fetch_sub returns 2 and one reference remains. No field may be touched from
            // here on, as the new holder may already be releasing it.
            return true;
        }
    }
    // Comes after the finalizer, so that its code still sees the attribute word and the
    // declaration.
    Reset(pContext);
    return false;
}

void ODObject::Reset(ODContext*) {
    ResetFields();
}

ODObject* ODObject::Clone(ODContext*) {
    return nullptr;
}
ODObject* ODObject::Duplicate(ODContext*) {
    return nullptr;
}
ODObject* ODObject::Dereference() {
    return this;
}

// The class of the target, or this object's own class when there is no target. The result is
// uncounted and may be null.
ODClass* ODObject::GetClass() {
    ODObject* pTarget = Dereference();
    return pTarget != nullptr ? pTarget->m_pClass : m_pClass;
}

// --- elements and members ---

ODObject* ODObject::GetElementAt(ODContext*, int64_t) {
    return nullptr;
}
const char16_t* ODObject::GetElementNameAt(int64_t) {
    return nullptr;
}

// The value's reference is taken over even though nothing is stored; without the release it would
// leak. Unlike SetMember, this raises no error.
ODObject* ODObject::SetElementAt(ODContext* pContext, int64_t, ODObject* pValue) {
    ODObjectRef::ReleaseThrough(pContext, pValue);
    return nullptr;
}

int64_t ODObject::GetElementCount() {
    return 0;
}
int64_t ODObject::GetMaxLength() {
    return 0;
}
ODObject* ODObject::GetMember(ODContext*, const char16_t*) {
    return nullptr;
}

namespace {

// Common exit of the refused operations: the error goes to the context and null to the caller.
// Without a context the null is the only sign of failure.
ODObject* Raise(ODContext* pContext, const char16_t* pwszMessage) {
    if (pContext != nullptr) {
        pContext->ThrowError(pwszMessage);
    }
    return nullptr;
}

// The invoker GetMethod installs, with the signature of ODMethodInvoker. It needs a context, as
// the call runs through it.
ODObject* InvokeBoundMethod(ODContext* pContext, ODObject* pFunction, ODObject* pThis,
                            ODObject** ppArgs, int32_t nArgCount) {
    return pContext->CallFunction(pFunction, pThis, ppArgs, nArgCount, 0, nullptr);
}

}  // namespace

// Consumes the value also when refusing, so a caller must not release it again after the error.
ODObject* ODObject::SetMember(ODContext* pContext, const char16_t*, ODObject* pValue) {
    ODObjectRef::ReleaseThrough(pContext, pValue);
    return Raise(pContext, u"メンバの変更は禁止されています");
}

ODObject* ODObject::DefineMember(ODContext* pContext, const char16_t*, ODObject* pValue) {
    ODObjectRef::ReleaseThrough(pContext, pValue);
    return Raise(pContext, u"メンバの作成は禁止されています");
}

ODObject* ODObject::RemoveMember(ODContext* pContext, const char16_t*) {
    return Raise(pContext, u"メンバの削除は禁止されています");
}

// Fills the caller's structure only on success and returns that same pointer; the caller then owns
// the counted function object. A missing method gives null with no error raised.
ODBoundMethod* ODObject::GetMethod(ODContext*, const char16_t* pwszName, ODBoundMethod* pMethod) {
    if (m_pClass == nullptr || pMethod == nullptr) {
        return nullptr;
    }
    ODObject* pFunction = FindClassMethod(m_pClass, pwszName);
    if (pFunction == nullptr) {
        return nullptr;
    }
    pMethod->m_pfnInvoke = InvokeBoundMethod;
    pMethod->m_pFunction = pFunction;
    return pMethod;
}

// --- operators ---

ODObject* ODObject::UnaryPlus(ODContext* pContext) {
    return Raise(pContext, u"未定義の前置 + 演算子です");
}
ODObject* ODObject::UnaryMinus(ODContext* pContext) {
    return Raise(pContext, u"未定義の前置 - 演算子です");
}
ODObject* ODObject::BitNot(ODContext* pContext) {
    return Raise(pContext, u"未定義の前置 ~ 演算子です");
}
ODObject* ODObject::Increment(ODContext* pContext) {
    return Raise(pContext, u"未定義のインクリメント演算子です");
}
ODObject* ODObject::Decrement(ODContext* pContext) {
    return Raise(pContext, u"未定義のデクリメント演算子です");
}
// The binary defaults neither read nor release the right operand; its reference stays with the
// caller.
ODObject* ODObject::Multiply(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の * 演算子です");
}
ODObject* ODObject::Divide(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の / 演算子です");
}
ODObject* ODObject::Modulo(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の % 演算子です");
}
ODObject* ODObject::Add(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の + 演算子です");
}
ODObject* ODObject::Subtract(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の - 演算子です");
}
ODObject* ODObject::ShiftLeft(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の << 演算子です");
}
ODObject* ODObject::ShiftRight(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の >> 演算子です");
}
ODObject* ODObject::ShiftRightUnsigned(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の >>> 演算子です");
}
ODObject* ODObject::BitAnd(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の & 演算子です");
}
ODObject* ODObject::BitOr(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の | 演算子です");
}
ODObject* ODObject::BitXor(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の ^ 演算子です");
}

// Equality has a default where ordering has none: it compares identity and never raises for a
// mismatch. The result is made by the context, which must not be null here.
ODObject* ODObject::IsEqual(ODContext* pContext, ODObject* pRight) {
    return pContext->NewBoolean(pRight != nullptr && pRight->Dereference() == this);
}

// A null right operand counts as different, so the answer is true.
ODObject* ODObject::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    return pContext->NewBoolean(!(pRight != nullptr && pRight->Dereference() == this));
}

ODObject* ODObject::IsGreaterOrEqual(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の >= 演算子です");
}
ODObject* ODObject::IsGreater(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の > 演算子です");
}
ODObject* ODObject::IsLessOrEqual(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の <= 演算子です");
}
ODObject* ODObject::IsLess(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の < 演算子です");
}
// Also reached by the compound assignments of a class that defines a binary operator but no
// Assign.
ODObject* ODObject::Assign(ODContext* pContext, ODObject*) {
    return Raise(pContext, u"未定義の代入演算子です");
}

// Compound assignment: the binary operator, then Assign of its result.
#define OD_COMPOUND_ASSIGN(Name, Operator)                            \
    ODObject* ODObject::Name(ODContext* pContext, ODObject* pRight) { \
        ODObject* pResult = Operator(pContext, pRight);               \
        if (pResult == nullptr) {                                     \
            return nullptr;                                           \
        }                                                             \
        ODObject* pAssigned = Assign(pContext, pResult);              \
        ODObjectRef::ReleaseThrough(pContext, pResult);               \
        return pAssigned;                                             \
    }

// Both steps are virtual calls. For 7 += 5 in a class that overrides them, Add yields 12, Assign
// receives it, and the temporary is released only afterwards, also when Assign fails. If the
// operator itself returns null, Assign is not called and its error stands.
OD_COMPOUND_ASSIGN(MultiplyAssign, Multiply)
OD_COMPOUND_ASSIGN(DivideAssign, Divide)
OD_COMPOUND_ASSIGN(ModuloAssign, Modulo)
OD_COMPOUND_ASSIGN(AddAssign, Add)
OD_COMPOUND_ASSIGN(SubtractAssign, Subtract)
OD_COMPOUND_ASSIGN(ShiftLeftAssign, ShiftLeft)
OD_COMPOUND_ASSIGN(ShiftRightAssign, ShiftRight)
OD_COMPOUND_ASSIGN(ShiftRightUnsignedAssign, ShiftRightUnsigned)
OD_COMPOUND_ASSIGN(BitAndAssign, BitAnd)
OD_COMPOUND_ASSIGN(BitOrAssign, BitOr)
OD_COMPOUND_ASSIGN(BitXorAssign, BitXor)

#undef OD_COMPOUND_ASSIGN

// --- copies and bodies ---

ODObject* ODObject::CopyValue(ODContext*) {
    return nullptr;
}
int32_t ODObject::WriteBinary(ODContext*, SSystem::SOutputStream*) {
    return -1;
}
int32_t ODObject::WriteXML(ODContext*, SSystem::SXMLDocument*) {
    return -1;
}
// Reports success with nothing copied, whereas the read and write defaults around it report
// failure.
int32_t ODObject::CopyFrom(ODContext*, ODObject*) {
    return 0;
}
int32_t ODObject::ReadBinary(ODContext*, SSystem::SInputStream*) {
    return -1;
}
int32_t ODObject::ReadXML(ODContext*, SSystem::SXMLDocument*) {
    return -1;
}

// --- counted holders ---

void ODObjectRef::ReleaseThrough(ODContext* pContext, ODObject* pObject) {
    // The two ways differ: the context's release can pool and finalize the object, the plain one
    // deletes it at zero without a finalizer.
    if (pContext != nullptr) {
        pContext->ReleaseObject(pObject);
    } else {
        ODObject::Release(pObject);
    }
}

// The new object is stored before the old one is released, because that release may run script
// code that looks at this holder. Setting the object already held is fine: with the caller's
// reference the count is 2, and the release leaves 1.
void ODObjectRef::SetObject(ODObject* pObject) {
    ODObject* pOld = m_pObject;
    m_pObject = pObject;
    ReleaseThrough(m_pContext, pOld);
}

// The entry is a plain pair of pointers, so moving it within the array changes no reference count.
// A null context is allowed and means a plain ODObject::Release later.
uint32_t ODObjectRefArray::Add(ODObject* pObject, ODContext* pContext) {
    return m_entries.AddElement(Entry{pObject, pContext});
}

void ODObjectRefArray::RemoveAt(uint32_t nIndex, uint32_t nCount) {
    uint32_t nLength = m_entries.GetLength();
    if (nIndex >= nLength || nCount == 0) {
        return;
    }
    // Compared by subtraction so that index plus count cannot overflow. With length 5, index 3 and
    // count 10, the count becomes 2.
    if (nCount > nLength - nIndex) {
        nCount = nLength - nIndex;
    }
    // Take the range out first: a release may run code that looks at the
    // array.
    SSystem::SArray<Entry> removed;
    removed.SetCount(nCount);
    // Stays valid through both loops, as the array is not resized until SetCount.
    Entry* pData = m_entries.GetData();
    for (uint32_t i = 0; i < nCount; ++i) {
        removed[i] = pData[nIndex + i];
    }
    // Moves front to back, which is right because each target lies below its source. Removing 2
    // entries at index 1 of 5 moves entries 3 and 4 to 1 and 2, leaving a length of 3.
    for (uint32_t i = nIndex + nCount; i < nLength; ++i) {
        pData[i - nCount] = pData[i];
    }
    m_entries.SetCount(nLength - nCount);
    // The array is already closed up here, so code run by a release may read or change it without
    // disturbing this loop. The local copy holds bare pointers; this loop is what drops their
    // references.
    for (const Entry& entry : removed) {
        ODObjectRef::ReleaseThrough(entry.m_pContext, entry.m_pObject);
    }
}

}  // namespace Ondrel
