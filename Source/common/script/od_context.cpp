// The execution context: construction and destruction, the value factories
// with their per-context pools, the release that pools, finalizes or
// deletes, and the error channel.

#include "common/script/od_context.h"

#include <cstddef>
#include "common/script/od_name_cache.h"

#include "common/script/od_array_buffer.h"
#include "common/script/od_exception.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"

namespace Ondrel {

VSL_IMPLEMENT_DYNAMIC(ODContext, "Ondrel::ODContext", SSystem::SObject)

ODContext::ODContext(ODVirtualMachine* pVM, ODObject* pOwner) : m_vm(pVM), m_owner(pOwner) {
    // A context made without a machine has an empty class table.
    if (pVM != nullptr) {
        ODObject::AddRef(pVM);
        for (int32_t i = 0; i < kBuiltinClassCount; ++i) {
            m_classes[i] = pVM->GetBuiltinClass(i);
        }
    }
    ODObject::AddRef(pOwner);
}

ODContext::~ODContext() {
    while (m_scopes.GetLength() > 0) {
        PopScope();
    }
    ODObject* pThis = m_this;
    m_this = nullptr;
    ReleaseObject(pThis);
    DropMemberOwner();
    ClearException();
    ODObject* pReturn = m_returnValue;
    m_returnValue = nullptr;
    ReleaseObject(pReturn);
    // The VM thread object goes back to its environment.
    ReleaseVMThread();
    // The machine goes with its last reference.
    ODVirtualMachine* pVM = m_vm;
    m_vm = nullptr;
    ODObject::Release(pVM);
    ODObject* pOwner = m_owner;
    m_owner = nullptr;
    ODObject::Release(pOwner);
    // Whatever the releases above pooled goes too.
    for (Pool& pool : m_pools) {
        while (!pool.IsEmpty()) {
            ODObject::Release(pool.Pop());
        }
    }
    while (m_nSpareBuffers != 0) {
        ODArrayBuffer* pSpare = m_spareBuffers[--m_nSpareBuffers];
        m_spareBuffers[m_nSpareBuffers] = nullptr;
        ODObject::Release(pSpare);
    }
    m_scopes.FreeStorage();
    ODNameCache::Destroy(m_pNameCache);
    m_pNameCache = nullptr;
}

// --- factories ---
//
// Each factory's common case is a take from its pool and the value fields
// written; it is kept free of calls so that it needs no stack frame. Making a
// new object is out of line.

namespace {

[[gnu::noinline]] ODBoolean* MakeBoolean(ODClass* pClass, bool bValue) {
    return new ODBoolean(pClass, bValue);
}
[[gnu::noinline]] ODInteger* MakeInteger(ODClass* pClass, int64_t nValue, int32_t nWidth) {
    return new ODInteger(pClass, nValue, nWidth);
}
[[gnu::noinline]] ODNumber* MakeNumber(ODClass* pClass, int32_t nValue) {
    return new ODNumber(pClass, nValue);
}
[[gnu::noinline]] ODNumber* MakeNumber(ODClass* pClass, double rValue) {
    return new ODNumber(pClass, rValue);
}

}  // namespace

ODBoolean* ODContext::NewBoolean(bool bValue) {
    Pool& pool = m_pools[ODObject::typeBoolean];
    if (pool.IsEmpty()) [[unlikely]] {
        return MakeBoolean(m_classes[classBoolean], bValue);
    }
    auto* pBoolean = static_cast<ODBoolean*>(pool.Pop());
    pBoolean->m_pClass = m_classes[classBoolean];
    pBoolean->SetInt32(bValue ? 1 : 0);
    return pBoolean;
}

ODObject* ODContext::NewInteger(int64_t nValue, int32_t nWidth) {
    if ((m_options & optionIntegersAsNumbers) != 0) [[unlikely]] {
        if (nValue >= -2147483647 && nValue <= 2147483647) {
            return NewNumberFromInt32(static_cast<int32_t>(nValue));
        }
        return NewNumber(static_cast<double>(nValue));
    }
    Pool& pool = m_pools[ODObject::typeInteger];
    if (pool.IsEmpty()) [[unlikely]] {
        return MakeInteger(m_classes[classInteger], nValue, nWidth);
    }
    auto* pInteger = static_cast<ODInteger*>(pool.Pop());
    pInteger->m_pClass = m_classes[classInteger];
    pInteger->SetValue(nValue, nWidth);
    return pInteger;
}

ODNumber* ODContext::NewNumberFromInt32(int32_t nValue) {
    Pool& pool = m_pools[ODObject::typeNumber];
    if (pool.IsEmpty()) [[unlikely]] {
        return MakeNumber(m_classes[classNumber], nValue);
    }
    auto* pNumber = static_cast<ODNumber*>(pool.Pop());
    pNumber->m_pClass = m_classes[classNumber];
    pNumber->SetInt32(nValue);
    return pNumber;
}

ODNumber* ODContext::NewNumber(double rValue) {
    Pool& pool = m_pools[ODObject::typeNumber];
    if (pool.IsEmpty()) [[unlikely]] {
        return MakeNumber(m_classes[classNumber], rValue);
    }
    auto* pNumber = static_cast<ODNumber*>(pool.Pop());
    pNumber->m_pClass = m_classes[classNumber];
    pNumber->SetReal(rValue);
    return pNumber;
}

ODException* ODContext::NewException(const char16_t* pwszMessage, const char16_t* pwszClassName) {
    // Named exception classes are the machine's, made on first use; without
    // a machine every exception is of the built-in "Exception" class.
    ODClass* pClass = m_classes[classException];
    if (pwszClassName != nullptr && m_vm != nullptr) {
        ODClass* pNamed = m_vm->GetExceptionClass(pwszClassName);
        if (pNamed != nullptr) {
            pClass = pNamed;
        }
    }
    return new ODException(pClass, pwszMessage, m_currentGroup, m_currentPosition);
}

ODException* ODContext::NewDefaultException(const char16_t* pwszMessage) {
    return new ODException(m_classes[classException], pwszMessage, m_currentGroup,
                           m_currentPosition);
}

// --- release ---

void ODContext::ReleaseObjectSlow(ODObject* pObject) {
    if (pObject == nullptr) {
        return;
    }
    // A count of 1 is the caller's own reference: no other thread holds one,
    // so none can take one, and the object is the caller's alone. Otherwise
    // the atomic decrement decides, and exactly one thread sees it reach 0.
    if (pObject->m_nRefCount.load(std::memory_order_acquire) != 1) {
        if (pObject->m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) > 1) {
            return;
        }
        pObject->m_nRefCount.store(1, std::memory_order_relaxed);
    }
    // The last reference: its count of 1 becomes the pool's reference once
    // the object is reset. The reset comes first: it releases what the
    // object holds, which can run finalizers, and an object that a finalizer
    // makes must never be this one while its reset goes on. A pool that is
    // full, or fills up during the reset, leaves the emptied object to be
    // deleted: what it held was still released through this context, so
    // the finalizers of the objects a variable or an array held last run
    // however full the pool is.
    int32_t idType = pObject->m_idType;
    if (idType >= 0 && idType < ODObject::kPooledTypeCount) {
        PoolAfterReset(m_pools[idType], pObject);
        return;
    }
    pObject->m_nRefCount.store(0, std::memory_order_relaxed);
    if (idType == ODObject::typeOther && KeepSpareBuffer(pObject)) {
        return;
    }
    // A kept object is not read again: a thread it was handed to, or another
    // holder, may free it at any moment.
    if (pObject->Finalize(this)) {
        return;
    }
    delete pObject;
}

bool ODContext::KeepSpareBuffer(ODObject* pObject) {
    if (m_nSpareBuffers == kSpareBufferCapacity ||
        pObject->GetRuntimeClass() != &ODArrayBuffer::m_RuntimeClass) {
        return false;
    }
    auto* pBuffer = static_cast<ODArrayBuffer*>(pObject);
    // Finalize would find no finalizer and reset it (nothing the reset
    // releases: no outside owner), then it would be deleted.
    // A monitor record left on it would make it unlike a new buffer.
    if (pBuffer->m_pClass == nullptr || pBuffer->m_pClass != m_classes[classArrayBuffer] ||
        pBuffer->m_pMonitorOwner != nullptr || pBuffer->m_pMonitorWaiters != nullptr ||
        !pBuffer->IsSmallOwnStorage(kSpareBufferBytes) ||
        !ODObject::IsKnownWithoutFinalizer(pBuffer->m_pClass)) {
        return false;
    }
    pBuffer->EmptyKeepingStorage();
    pBuffer->m_nRefCount.store(1, std::memory_order_relaxed);
    m_spareBuffers[m_nSpareBuffers++] = pBuffer;
    return true;
}

int32_t ODContext::GetPooledCount(int32_t idType) const {
    return idType >= 0 && idType < ODObject::kPooledTypeCount ? m_pools[idType].GetCount() : 0;
}

// --- errors ---

void ODContext::ThrowError(const char16_t* pwszMessage, const char16_t* pwszClassName) {
    if (m_exception != nullptr) {
        return;
    }
    m_exception = NewException(pwszMessage, pwszClassName);
    m_errorGroup = m_currentGroup;
    m_errorPosition = m_currentPosition;
}

void ODContext::SetException(ODObject* pException) {
    ODObject* pOld = m_exception;
    m_exception = pException;
    m_errorGroup = m_currentGroup;
    m_errorPosition = m_currentPosition;
    ReleaseObject(pOld);
}

void ODContext::ClearException() {
    ODObject* pOld = m_exception;
    m_exception = nullptr;
    m_errorGroup = nullptr;
    m_errorPosition = 0;
    ReleaseObject(pOld);
    ODScript* pScript = m_pErrorScript;
    m_pErrorScript = nullptr;
    DeleteScript(pScript);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
int32_t ODContext::GetExceptionFieldOffset() {
    return int32_t(offsetof(ODContext, m_exception));
}
int32_t ODContext::GetOptionsFieldOffset() {
    static_assert(sizeof(ODContext::m_options) == 4);
    return int32_t(offsetof(ODContext, m_options));
}

int32_t ODContext::GetBuiltinClassFieldOffset(int32_t nIndex) {
    return int32_t(offsetof(ODContext, m_classes) + sizeof(ODClass*) * size_t(nIndex));
}
#pragma GCC diagnostic pop

}  // namespace Ondrel
