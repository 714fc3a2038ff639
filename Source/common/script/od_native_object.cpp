#include "common/script/od_native_object.h"

#include <atomic>

#include "common/script/od_context.h"
#include "common/system/s_synchronism.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODNativeObject, "Ondrel::ODNativeObject", Ondrel::ODGenericObject)

namespace Ondrel {

using SSystem::SCriticalSectionLock;
using SSystem::SObject;
using SSystem::SSmartObject;

namespace {

std::atomic<const VSLRuntimeClass*> g_pSoundListenerClass{nullptr};

}  // namespace

ODNativeObject::ODNativeObject(SObject* pNative, ODClass* pClass)
    : ODGenericObject(pClass, typeOther) {
    if (pNative != nullptr) {
        m_native.SetTarget(pNative);
    }
}

ODNativeObject::~ODNativeObject() {
    // The engine object goes first: the kept objects are what it uses (its
    // listeners, streams, target images), and it may still reach them as it
    // is destroyed. The holds carry no context: each object is released
    // directly.
    m_native.Detach();
    m_keepAlive.RemoveAll();
}

SObject* ODNativeObject::UnwrapHeld() const {
    SObject* pTarget = m_native.GetTarget();
    if (pTarget == nullptr) {
        return nullptr;
    }
    if (auto* pHolder = vslDynamicCast<SSmartObject>(pTarget)) {
        return pHolder->GetHeldSObject();
    }
    return pTarget;
}

SObject* ODNativeObject::GetNativeObject() const {
    // No lock: the reference's target and the holder's object are read
    // with acquire loads (their writers store with release), and the only
    // objects touched are the target and the holder, which the caller
    // touches right after through the result anyway. Whatever keeps the
    // engine object alive for the caller's use (this script object left
    // open and attached, a borrowed object's owner not destroying it) keeps
    // them alive for the unwrap as well: a holder lives while this
    // reference points at it, and its object while it holds it.
    if (SObject* pObject = UnwrapHeld()) {
        return pObject;
    }
    // Empty is answered under the lock: a change from one target to another
    // passes through an empty reference inside it, so an object being
    // re-attached by another thread gives its new target, as it did when
    // every unwrap took the lock.
    return UnwrapLocked();
}

SObject* ODNativeObject::UnwrapLocked() const {
    // The lock holds off a destruction of the target (whose ~SObject
    // empties this reference under it) while the unwrap reads it.
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    return UnwrapHeld();
}

bool ODNativeObject::Equals(ODObject* pOther) {
    if (pOther != nullptr) {
        pOther = pOther->Dereference();
    }
    if (pOther == this) {
        return true;
    }
    if (pOther != nullptr) {
        auto* pNative = vslDynamicCast<ODNativeObject>(pOther);
        if (pNative == nullptr) {
            return false;
        }
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        return UnwrapHeld() == pNative->UnwrapHeld();
    }
    return UnwrapLocked() == nullptr;
}

void ODNativeObject::Reset(ODContext*) {
    m_native.Detach();
    m_attributes = 0;
    m_pDeclaration = nullptr;
}

ODObject* ODNativeObject::Clone(ODContext*) {
    auto* pCopy = new ODNativeObject(nullptr, m_pClass);
    if (pCopy != nullptr) {
        // Attaches to the same target (the shared holder, when there is
        // one) under the lock.
        pCopy->m_native = m_native;
    }
    return pCopy;
}

ODObject* ODNativeObject::Duplicate(ODContext* pContext) {
    return Clone(pContext);
}

void ODNativeObject::AddReference(ODObject* pObject) {
    ODObject::AddRef(pObject);
    m_keepAlive.Add(pObject, nullptr);
}

void ODNativeObject::RemoveReference(ODObject* pObject) {
    uint32_t n = m_keepAlive.GetCount();
    for (uint32_t i = 0; i < n; ++i) {
        if (m_keepAlive.GetAt(i) == pObject) {
            m_keepAlive.RemoveAt(i);
            return;
        }
    }
}

void ODNativeObject::SetOwnedNativeObject(VSLObject* pNative) {
    auto* pHolder = new SSmartObject(pNative);
    if (pHolder == nullptr) {
        return;
    }
    m_native.SetTarget(pHolder);
}

SObject* ODNativeObject::DetachOwnedNativeObject() {
    VSLObject* pTaken = nullptr;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        SObject* pTarget = m_native.GetTarget();
        auto* pHolder = vslDynamicCast<SSmartObject>(pTarget);
        if (pHolder == nullptr) {
            return pTarget;
        }
        pTaken = pHolder->TakeObject();
    }
    auto* pObject = vslDynamicCast<SObject>(pTaken);
    if (pObject == nullptr) {
        delete pTaken;
    }
    return pObject;
}

ODObject* ODNativeObject::FindKeptSoundListener() const {
    const VSLRuntimeClass* pClass = g_pSoundListenerClass.load(std::memory_order_acquire);
    if (pClass == nullptr) {
        return nullptr;
    }
    uint32_t n = m_keepAlive.GetCount();
    for (uint32_t i = 0; i < n; ++i) {
        ODObject* pObject = m_keepAlive.GetAt(i);
        if (pObject != nullptr && pObject->IsKindOf(pClass)) {
            return pObject;
        }
    }
    return nullptr;
}

ODNativeObject* ODNativeObject::FindKeptNativeObject(SObject* pNative) const {
    uint32_t n = m_keepAlive.GetCount();
    for (uint32_t i = 0; i < n; ++i) {
        auto* pKept = vslDynamicCast<ODNativeObject>(m_keepAlive.GetAt(i));
        if (pKept != nullptr && pKept->UnwrapLocked() == pNative) {
            return pKept;
        }
    }
    return nullptr;
}

void ODNativeObject::SetSoundListenerClass(const VSLRuntimeClass* pClass) {
    g_pSoundListenerClass.store(pClass, std::memory_order_release);
}

const VSLRuntimeClass* ODNativeObject::GetSoundListenerClass() {
    return g_pSoundListenerClass.load(std::memory_order_acquire);
}

}  // namespace Ondrel
