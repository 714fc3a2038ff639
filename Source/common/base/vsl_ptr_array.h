// Growable arrays of pointers: EPtrArray (untyped), EPtrObjArray<T> (a typed
// view that owns nothing) and EObjArray<T> (owns its elements and deletes
// them, last to first, when emptied or destroyed).
//
// Storage comes from the global heap. When the heap cannot supply it, the
// operation that needed it leaves the array unchanged.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"

class EPtrArray : public VSLObject {
    VSL_DECLARE_DYNAMIC(EPtrArray)

public:
    // Largest capacity an array can have, in entries (2 GiB of pointers).
    static constexpr uint32_t kMaxCapacity = 0x10000000;

    EPtrArray() = default;
    EPtrArray(const EPtrArray&) = delete;
    EPtrArray& operator=(const EPtrArray&) = delete;
    // Frees the storage, not the elements.
    ~EPtrArray() override;

    // Resizes the storage to nCapacity entries; a count beyond it is cut.
    // False (array unchanged) when the heap cannot supply the storage.
    virtual bool SetCapacity(uint32_t nCapacity);
    // Frees the storage; the array ends empty, since entries without storage
    // cannot be read.
    virtual void FreeStorage();

    // Sets the count. Growing past the capacity makes the capacity the next
    // multiple of the growth step above nCount (step: the growth step, else
    // half the count, at least 1); new entries are null. Shrinking keeps the
    // storage. The second argument is ignored. False when the storage cannot
    // grow (array unchanged).
    bool SetSize(uint32_t nCount, int nIgnored = -1);
    // Appends; the index used, or -1 when the storage cannot grow.
    int Add(void* p);
    // Removes nCount entries from nIndex (clipped to the count); nothing is
    // deleted.
    void RemoveAt(uint32_t nIndex, uint32_t nCount = 1);
    // Inserts nCount entries of another array (-1: all from nFirst) at nIndex;
    // an index beyond the count first extends the array with nulls.
    void InsertArray(uint32_t nIndex, const EPtrArray& other, uint32_t nFirst = 0, int nCount = -1);
    // Inserts one pointer at nIndex; an index beyond the count extends the
    // array with nulls.
    void InsertAt(uint32_t nIndex, void* p);
    // Moves all of another array's entries in at nIndex; the other keeps its
    // storage with count 0.
    void MoveFrom(uint32_t nIndex, EPtrArray& other);

    uint32_t GetCount() const { return m_nCount; }
    uint32_t GetCapacity() const { return m_nCapacity; }
    uint32_t GetGrowthStep() const { return m_nGrowBy; }
    // 0: half the count at the time of growth.
    void SetGrowthStep(uint32_t nStep) { m_nGrowBy = nStep; }
    // The entry, or null outside the count.
    void* GetAt(uint32_t nIndex) const { return nIndex < m_nCount ? m_ppData[nIndex] : nullptr; }
    // Ignored outside the count.
    void SetAt(uint32_t nIndex, void* p) {
        if (nIndex < m_nCount) {
            m_ppData[nIndex] = p;
        }
    }
    void** GetData() const { return m_ppData; }

    // Takes nCapacity entries at ppData, the first nCount of them filled, as
    // storage that the array uses but does not own (its own storage is freed
    // first): the array never frees or resizes it, and a change that needs
    // other room moves the entries into storage of its own. The storage must
    // outlive the array or that change. For readers that lay out many small
    // arrays in one block of their own.
    void AttachStorage(void** ppData, uint32_t nCount, uint32_t nCapacity);
    // Whether the storage is attached rather than owned.
    bool IsStorageAttached() const { return m_bAttached; }

protected:
    // Makes room for nExtra entries inserted at nIndex (entries from nIndex
    // move up; an index past the count extends the array with nulls).
    bool OpenGap(uint32_t nIndex, uint32_t nExtra);

    void** m_ppData = nullptr;
    uint32_t m_nCount = 0;
    uint32_t m_nCapacity = 0;
    uint32_t m_nGrowBy = 0;
    bool m_bAttached = false;  // m_ppData is not the array's to free or resize
};

// A typed view over EPtrArray; owns nothing.
template <class T>
class EPtrObjArray : public EPtrArray {
public:
    EPtrObjArray() = default;
    ~EPtrObjArray() override = default;

    T* GetAt(uint32_t nIndex) const { return static_cast<T*>(EPtrArray::GetAt(nIndex)); }
    T* operator[](uint32_t nIndex) const { return GetAt(nIndex); }
    void SetAt(uint32_t nIndex, T* p) { EPtrArray::SetAt(nIndex, p); }
    int Add(T* p) { return EPtrArray::Add(p); }
    void InsertAt(uint32_t nIndex, T* p) { EPtrArray::InsertAt(nIndex, p); }
};

// Owns every non-null element: RemoveAll and destruction delete them. An
// element is deleted by its own class's delete expression: a VSLObject goes
// back to the global heap, a plain record to the language's allocator.
template <class T>
class EObjArray : public EPtrObjArray<T> {
public:
    EObjArray() = default;
    ~EObjArray() override { RemoveAll(); }

    // Deletes the elements from the last to the first, then count 0 and no
    // storage. An element whose destructor removes other elements from this
    // array is handled: each remaining element is deleted once.
    void RemoveAll() {
        uint32_t i = this->m_nCount;
        while (i > 0) {
            --i;
            if (i >= this->m_nCount) {
                continue;
            }
            T* p = static_cast<T*>(this->m_ppData[i]);
            if (p == nullptr) {
                continue;
            }
            // Clear the slot first: a destructor that moves entries around
            // must not bring this element back into reach.
            this->m_ppData[i] = nullptr;
            delete p;
            if (this->m_nCount < i) {
                i = this->m_nCount;
            }
        }
        this->m_nCount = 0;
        this->FreeStorage();
    }
};
