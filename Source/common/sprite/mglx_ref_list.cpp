/*
 * Keeps an ordered array of heap-allocated synchronised references and moves objects in and out of
 * it with or without ownership. An owned object sits one step further away than a shared one:
 * entry, then smart-object holder, then object, and Holder and ObjectOf hide that difference from
 * the methods. The array holds plain pointers, so the methods here delete the entries themselves.
 * Where an object may die with its entry, the slot is emptied or closed up first, so a destructor
 * that looks at the list does not find the entry being deleted.
 */
#include "common/sprite/mglx_ref_list.h"

#include <cstring>
#include <new>

namespace MirelGL {

namespace {

// The holder of an owned entry, or null for a shared or empty one. The class is compared exactly,
// so a class derived from SSmartObject would count as a shared target.
SSystem::SSmartObject* Holder(SSystem::SSyncReference* pEntry) {
    if (pEntry == nullptr || pEntry->GetTarget() == nullptr) {
        return nullptr;
    }
    SSystem::SObject* pTarget = pEntry->GetTarget();
    return pTarget->GetRuntimeClass() == &SSystem::SSmartObject::m_RuntimeClass
               ? static_cast<SSystem::SSmartObject*>(pTarget)
               : nullptr;
}

// The object an entry stands for: the held object of a holder, else the
// target itself.
VSLObject* ObjectOf(SSystem::SSyncReference* pEntry) {
    if (pEntry == nullptr || pEntry->GetTarget() == nullptr) {
        return nullptr;
    }
    if (SSystem::SSmartObject* pHolder = Holder(pEntry)) {
        return pHolder->GetObject();
    }
    return pEntry->GetTarget();
}

}  // namespace

bool MGLReferenceList::IsOwned(uint32_t i) const {
    return i < m_entries.GetLength() && Holder(m_entries[i]) != nullptr;
}

void MGLReferenceList::LetGoOfDying(const VSLObject* p) {
    if (p == nullptr) {
        return;
    }
    // The loop does not stop at the first match, because several owned entries may hold the same
    // object. Entries keep their places, so indexes stay valid for the caller.
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        SSystem::SSmartObject* pHolder = Holder(m_entries[i]);
        if (pHolder != nullptr && pHolder->GetObject() == p) {
            pHolder->TakeObject();
        }
    }
}

int32_t MGLReferenceList::Find(const VSLObject* p) const {
    if (p == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        if (ObjectOf(m_entries[i]) == p) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t MGLReferenceList::InsertShared(uint32_t i, SSystem::SObject* pObject) {
    auto* pEntry = new SSystem::SSyncReference();
    if (pEntry == nullptr) {
        return -1;
    }
    pEntry->SetTarget(pObject);
    const uint32_t n = m_entries.GetLength();
    if (i > n) {
        i = n;
    }
    m_entries.SetCount(n + 1);
    if (m_entries.GetLength() != n + 1) {
        delete pEntry;
        return -1;
    }
    SSystem::SSyncReference** p = m_entries.GetData();
    // Opens a gap at i by moving the tail one slot up. With n = 3 and i = 1, two pointers move
    // from slots 1 and 2 to slots 2 and 3; appending moves none.
    std::memmove(static_cast<void*>(p + i + 1), p + i, (n - i) * sizeof(*p));
    p[i] = pEntry;
    return static_cast<int32_t>(i);
}

int32_t MGLReferenceList::InsertOwned(uint32_t i, VSLObject* pObject) {
    auto* pHolder = new SSystem::SSmartObject(pObject);
    if (pHolder == nullptr) {
        delete pObject;
        return -1;
    }
    const int32_t k = InsertShared(i, pHolder);
    // The entry is gone by now but the holder is not, and deleting it destroys the object with it.
    if (k < 0) {
        delete pHolder;
    }
    return k;
}

void MGLReferenceList::Clear(uint32_t i) {
    if (i < m_entries.GetLength() && m_entries[i] != nullptr) {
        SSystem::SSyncReference* pEntry = m_entries[i];
        m_entries[i] = nullptr;
        delete pEntry;
    }
}

VSLObject* MGLReferenceList::Disown(uint32_t i) {
    if (i >= m_entries.GetLength()) {
        return nullptr;
    }
    SSystem::SSmartObject* pHolder = Holder(m_entries[i]);
    if (pHolder == nullptr) {
        return ObjectOf(m_entries[i]);
    }
    // The object must leave the holder before the entry is pointed elsewhere, or it would die with
    // the holder.
    VSLObject* pObject = pHolder->TakeObject();
    m_entries[i]->SetTarget(vslDynamicCast<SSystem::SObject>(pObject));
    return pObject;
}

VSLObject* MGLReferenceList::Take(uint32_t i) {
    if (i >= m_entries.GetLength()) {
        return nullptr;
    }
    SSystem::SSyncReference* pEntry = m_entries[i];
    VSLObject* pObject = nullptr;
    if (SSystem::SSmartObject* pHolder = Holder(pEntry)) {
        pObject = pHolder->TakeObject();
    } else {
        pObject = ObjectOf(pEntry);
    }
    SSystem::SSyncReference** p = m_entries.GetData();
    const uint32_t n = m_entries.GetLength();
    // Closes the gap: with n = 4 and i = 1, two pointers move down. The entry itself is deleted
    // only after the list is consistent again.
    std::memmove(static_cast<void*>(p + i), p + i + 1, (n - i - 1) * sizeof(*p));
    m_entries.SetCount(n - 1);
    delete pEntry;
    return pObject;
}

void MGLReferenceList::RemoveAt(uint32_t i) {
    if (i >= m_entries.GetLength()) {
        return;
    }
    SSystem::SSyncReference* pEntry = m_entries[i];
    SSystem::SSyncReference** p = m_entries.GetData();
    const uint32_t n = m_entries.GetLength();
    std::memmove(static_cast<void*>(p + i), p + i + 1, (n - i - 1) * sizeof(*p));
    m_entries.SetCount(n - 1);
    delete pEntry;
}

void MGLReferenceList::RemoveEmpty() {
    uint32_t k = 0;
    const uint32_t n = m_entries.GetLength();
    SSystem::SSyncReference** p = m_entries.GetData();
    for (uint32_t i = 0; i < n; ++i) {
        // Survivors slide down in their old order, k never passing i. The entries deleted here
        // have no target, so no object dies during the pass.
        if (p[i] != nullptr && p[i]->GetTarget() != nullptr) {
            p[k++] = p[i];
        } else {
            delete p[i];
        }
    }
    m_entries.SetCount(k);
}

void MGLReferenceList::RemoveAll() {
    // Entries are taken out one at a time from the end, so that a dying
    // object that looks at the list sees only what is left.
    while (m_entries.GetLength() != 0) {
        RemoveAt(m_entries.GetLength() - 1);
    }
}

}  // namespace MirelGL
