// The reference lists of a sprite (filters, timers, children, hover): a
// growable array of synchronised references. A shared entry refers to its
// object directly and does not keep it alive (it reads null once the object
// is gone); an owned entry refers through a smart-object holder, and the
// object dies with the entry. A cast of either kind of entry finds the
// object.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLReferenceList {
public:
    MGLReferenceList() = default;
    MGLReferenceList(const MGLReferenceList&) = delete;
    MGLReferenceList& operator=(const MGLReferenceList&) = delete;
    // Empties the list (owned objects die).
    ~MGLReferenceList() { RemoveAll(); }

    uint32_t GetLength() const { return m_entries.GetLength(); }

    // The object of entry i as a T, or null (empty entry, gone, not a T).
    template <class T>
    T* Get(uint32_t i) const {
        if (i >= m_entries.GetLength() || m_entries[i] == nullptr) {
            return nullptr;
        }
        return vslDynamicCast<T>(m_entries[i]->GetTarget());
    }
    // True when entry i holds its object.
    bool IsOwned(uint32_t i) const;
    // An object that dies while it is still in the list: an owned entry of
    // it lets go of it (it reads null and deletes nothing), so that neither
    // a later look nor the list's end touches the dead object.
    void LetGoOfDying(const VSLObject* p);
    // The index of the first entry whose object is p, or -1.
    int32_t Find(const VSLObject* p) const;

    // Inserts an entry at i (at or past the end: appended); returns its
    // index, or -1 when out of memory (an owned object is then destroyed).
    int32_t InsertShared(uint32_t i, SSystem::SObject* pObject);
    int32_t InsertOwned(uint32_t i, VSLObject* pObject);
    int32_t AddShared(SSystem::SObject* pObject) { return InsertShared(GetLength(), pObject); }
    int32_t AddOwned(VSLObject* pObject) { return InsertOwned(GetLength(), pObject); }

    // Empties entry i (an owned object dies) and keeps its place.
    void Clear(uint32_t i);
    // Makes entry i a shared entry of the same object, releasing the
    // holder without destroying the object; returns the object.
    VSLObject* Disown(uint32_t i);
    // Takes entry i out of the list. An owned object passes to the caller
    // (returned) instead of dying; for a shared entry, returns its object.
    VSLObject* Take(uint32_t i);
    // Removes entry i; an owned object dies.
    void RemoveAt(uint32_t i);
    // Removes every entry whose object is gone or that was emptied.
    void RemoveEmpty();
    void RemoveAll();

private:
    SSystem::SArray<SSystem::SSyncReference*> m_entries;
};

}  // namespace MirelGL
