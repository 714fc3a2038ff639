// The execution context: construction and destruction, the value factories
// with their per-context pools, the release that pools, finalizes or
// deletes, and the error channel.

#include "common/script/od_context.h"

#include "common/script/od_exception.h"
#include "common/script/od_number.h"

namespace Ondrel {

VSL_IMPLEMENT_DYNAMIC(ODContext, "Ondrel::ODContext", SSystem::SObject)

ODContext::ODContext(ODVirtualMachine* pVM, ODObject* pOwner) : m_vm(pVM), m_owner(pOwner) {
    // The machine's reference and its class table are taken once the
    // machine exists; a context made without one has an empty table.
    ODObject::AddRef(pOwner);
}

ODContext::~ODContext() {
    while (m_scopes.GetLength() > 0) {
        ScopeEntry entry = m_scopes[m_scopes.GetLength() - 1];
        m_scopes.SetCount(m_scopes.GetLength() - 1);
        ReleaseObject(entry.m_pScope);
        ReleaseObject(entry.m_pThis);
    }
    ODObject* pThis = m_this;
    m_this = nullptr;
    ReleaseObject(pThis);
    ODObject* pMemberOwner = m_memberOwner;
    m_memberOwner = nullptr;
    ReleaseObject(pMemberOwner);
    ClearException();
    ODObject* pReturn = m_returnValue;
    m_returnValue = nullptr;
    ReleaseObject(pReturn);
    ODObject* pOwner = m_owner;
    m_owner = nullptr;
    ODObject::Release(pOwner);
    // Whatever the releases above pooled goes too.
    for (Pool& pool : m_pools) {
        while (pool.m_nCount > 0) {
            ODObject::Release(pool.m_pObjects[--pool.m_nCount]);
        }
    }
    m_scopes.FreeStorage();
}

ODObject* ODContext::CallFunction(ODObject*, ODObject*, ODObject**, int32_t, int32_t,
                                  bool* pMatched) {
    if (pMatched != nullptr) {
        *pMatched = false;
    }
    return nullptr;
}

// --- factories ---

ODBoolean* ODContext::NewBoolean(bool bValue) {
    ODObject* pPooled = TakePooled(ODObject::typeBoolean);
    if (pPooled != nullptr) {
        auto* pBoolean = static_cast<ODBoolean*>(pPooled);
        pBoolean->m_pClass = m_classes[classBoolean];
        pBoolean->SetInt32(bValue ? 1 : 0);
        return pBoolean;
    }
    return new ODBoolean(m_classes[classBoolean], bValue);
}

ODObject* ODContext::NewInteger(int64_t nValue, int32_t nWidth) {
    if ((m_options & optionIntegersAsNumbers) != 0) {
        if (nValue >= -2147483647 && nValue <= 2147483647) {
            return NewNumberFromInt32(static_cast<int32_t>(nValue));
        }
        return NewNumber(static_cast<double>(nValue));
    }
    ODObject* pPooled = TakePooled(ODObject::typeInteger);
    if (pPooled != nullptr) {
        auto* pInteger = static_cast<ODInteger*>(pPooled);
        pInteger->m_pClass = m_classes[classInteger];
        pInteger->SetValue(nValue, nWidth);
        return pInteger;
    }
    return new ODInteger(m_classes[classInteger], nValue, nWidth);
}

ODNumber* ODContext::NewNumberFromInt32(int32_t nValue) {
    ODObject* pPooled = TakePooled(ODObject::typeNumber);
    if (pPooled != nullptr) {
        auto* pNumber = static_cast<ODNumber*>(pPooled);
        pNumber->m_pClass = m_classes[classNumber];
        pNumber->SetInt32(nValue);
        return pNumber;
    }
    return new ODNumber(m_classes[classNumber], nValue);
}

ODNumber* ODContext::NewNumber(double rValue) {
    ODObject* pPooled = TakePooled(ODObject::typeNumber);
    if (pPooled != nullptr) {
        auto* pNumber = static_cast<ODNumber*>(pPooled);
        pNumber->m_pClass = m_classes[classNumber];
        pNumber->SetReal(rValue);
        return pNumber;
    }
    return new ODNumber(m_classes[classNumber], rValue);
}

ODObject* ODContext::NewString(const SSystem::SString&) {
    // String values bring their own factory body.
    return nullptr;
}

ODException* ODContext::NewException(const char16_t* pwszMessage, const char16_t*) {
    // Named exception classes are resolved by the script machine, which makes
    // them on first use; until a machine is attached, every exception is of
    // the built-in "Exception" class.
    return new ODException(m_classes[classException], pwszMessage, m_currentGroup,
                           m_currentPosition);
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
    // The last reference: its count of 1 becomes the pool's reference.
    int32_t idType = pObject->m_idType;
    if (idType >= 0 && idType < ODObject::kPooledTypeCount) {
        Pool& pool = m_pools[idType];
        if (pool.m_nCount < kPoolCapacity) {
            pool.m_pObjects[pool.m_nCount++] = pObject;
            pObject->Reset(this);
            return;
        }
        delete pObject;
        return;
    }
    pObject->m_nRefCount.store(0, std::memory_order_relaxed);
    pObject->Finalize(this);
    if (pObject->m_nRefCount.load(std::memory_order_acquire) > 0) {
        return;  // its finalizer kept it
    }
    delete pObject;
}

int32_t ODContext::GetPooledCount(int32_t idType) const {
    return idType >= 0 && idType < ODObject::kPooledTypeCount ? m_pools[idType].m_nCount : 0;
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
}

}  // namespace Ondrel
