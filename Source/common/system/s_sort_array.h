// Sorted maps of the system layer: by name (values copied in, or owned
// objects) and by a 32-bit key. Lookups are binary searches; insertion moves
// pointers only. Element records come from the library's global heap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>

#include "common/base/vsl_heap.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"

namespace SSystem {

namespace SortArrayDetail {

// One name-value record of a map, on the global heap.
template <class Name, class Value>
struct Element {
    Name m_strName;
    Value m_value;
};

template <class E>
E* NewElement() {
    void* p = vslHeapAllocate(nullptr, sizeof(E), 0);
    return p != nullptr ? new (p) E() : nullptr;
}

template <class E>
void DeleteElement(E* p) {
    p->~E();
    vslHeapFree(nullptr, p, 0);
}

}  // namespace SortArrayDetail

// The common part of the two name-sorted maps. Names are unique and kept in
// ascending order as the string type compares with zero-terminated text:
// UTF-16 units as unsigned values, case-sensitive, a prefix first.
template <class Value, class Name, class Derived>
class SStrSortArrayBase : public SPointerArray<SortArrayDetail::Element<Name, Value>> {
public:
    using Element = SortArrayDetail::Element<Name, Value>;

    SStrSortArrayBase() = default;
    SStrSortArrayBase(const SStrSortArrayBase&) = delete;
    ~SStrSortArrayBase() { RemoveAll(); }

    // Index of the element named pwszName, or -1.
    int32_t FindIndex(const char16_t* pwszName) const {
        bool bFound;
        int32_t i = Search(pwszName, bFound);
        return bFound ? i : -1;
    }
    // Index of the element named pwszName when there is one, else the index
    // where that name belongs.
    int32_t FindInsertIndex(const char16_t* pwszName) const {
        bool bFound;
        return Search(pwszName, bFound);
    }
    // The element named pwszName, or null.
    Element* Find(const char16_t* pwszName) const {
        int32_t i = FindIndex(pwszName);
        return i >= 0 ? this->m_pData[i] : nullptr;
    }
    // Deletes count elements from i on (clipped), name and value.
    void RemoveAt(uint32_t i, uint32_t nCount = 1) {
        if (i >= this->m_nLength) {
            return;
        }
        if (nCount > this->m_nLength - i) {
            nCount = this->m_nLength - i;
        }
        for (uint32_t k = i; k < i + nCount; ++k) {
            Element* p = this->m_pData[k];
            this->m_pData[k] = nullptr;
            if (p != nullptr) {
                Derived::FreeValue(p->m_value);
                SortArrayDetail::DeleteElement(p);
            }
        }
        std::memmove(static_cast<void*>(this->m_pData + i), this->m_pData + i + nCount,
                     static_cast<size_t>(this->m_nLength - i - nCount) * sizeof(Element*));
        this->m_nLength -= nCount;
    }
    void RemoveLeading(uint32_t n) { RemoveAt(0, n); }
    void RemoveAll() { RemoveAt(0, this->m_nLength); }

    // Puts the elements appended out of order from index nFirst on (see
    // the derived maps' Append) into their places among the ordered ones
    // before them, in one sort. Of elements with equal names the one
    // appended last stays and the others are deleted, so the map ends as
    // SetAt on each in turn would leave it.
    void SortAppended(uint32_t nFirst) {
        const uint32_t n = this->m_nLength;
        if (nFirst >= n) {
            return;
        }
        Element** pData = this->m_pData;
        auto before = [](const Element* pA, const Element* pB) {
            return pA->m_strName.CompareText(pB->m_strName.GetText()) < 0;
        };
        std::stable_sort(pData + nFirst, pData + n, before);
        std::inplace_merge(pData, pData + nFirst, pData + n, before);
        uint32_t nKept = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (i + 1 < n &&
                pData[i]->m_strName.CompareText(pData[i + 1]->m_strName.GetText()) == 0) {
                Derived::FreeValue(pData[i]->m_value);
                SortArrayDetail::DeleteElement(pData[i]);
                continue;
            }
            pData[nKept++] = pData[i];
        }
        this->m_nLength = nKept;
    }

protected:
    // Binary search; bFound tells whether the index names an equal element.
    int32_t Search(const char16_t* pwszName, bool& bFound) const {
        int32_t lo = 0;
        int32_t hi = static_cast<int32_t>(this->m_nLength) - 1;
        bFound = false;
        while (hi >= lo) {
            int32_t mid = (lo + hi) / 2;
            int nOrder = this->m_pData[mid]->m_strName.CompareText(pwszName);
            if (nOrder < 0) {
                lo = mid + 1;
            } else if (nOrder > 0) {
                hi = mid - 1;
            } else {
                bFound = true;
                return mid;
            }
        }
        return lo;
    }
    // Sets or adds; returns the index, or -1 when no record could be made.
    int32_t SetValue(const char16_t* pwszName, const Value& value) {
        bool bFound;
        int32_t i = Search(pwszName, bFound);
        if (bFound) {
            Element* p = this->m_pData[i];
            if (!(p->m_value == value)) {
                Derived::FreeValue(p->m_value);
            }
            p->m_value = value;
            return i;
        }
        Element* p = SortArrayDetail::NewElement<Element>();
        if (p == nullptr) {
            return -1;
        }
        p->m_strName.AssignText(pwszName, -1);
        p->m_value = value;
        this->InsertAt(static_cast<uint32_t>(i), p);
        return i;
    }
    // Adds at the end, out of order; false when no record could be made.
    bool AppendValue(const char16_t* pwszName, const Value& value) {
        Element* p = SortArrayDetail::NewElement<Element>();
        if (p == nullptr) {
            return false;
        }
        p->m_strName.AssignText(pwszName, -1);
        p->m_value = value;
        const uint32_t nOld = this->m_nLength;
        this->Add(p);
        if (this->m_nLength != nOld + 1) {
            SortArrayDetail::DeleteElement(p);
            return false;
        }
        return true;
    }
    // Replaces the contents by copies of the other map's elements.
    void CopyFrom(const SStrSortArrayBase& other) {
        if (this == &other) {
            return;
        }
        RemoveAll();
        uint32_t n = other.GetLength();
        for (uint32_t k = 0; k < n; ++k) {
            const Element* pSource = other.m_pData[k];
            Element* p = SortArrayDetail::NewElement<Element>();
            if (p == nullptr) {
                break;
            }
            p->m_strName.Assign(pSource->m_strName);
            p->m_value = Derived::CopyValue(pSource->m_value);
            this->Add(p);
        }
    }
};

// Name-sorted map of pointer-sized values copied in (function pointers,
// plain pointers that the map does not own, numbers).
template <class T, class Name = SString>
class SStrSortArray : public SStrSortArrayBase<T, Name, SStrSortArray<T, Name>> {
    using Base = SStrSortArrayBase<T, Name, SStrSortArray<T, Name>>;
    friend Base;

public:
    SStrSortArray() = default;
    SStrSortArray(const SStrSortArray& other) : Base() { Base::CopyFrom(other); }
    SStrSortArray& operator=(const SStrSortArray& other) {
        Base::CopyFrom(other);
        return *this;
    }
    // Replaces the value of the element named pwszName, or inserts a new
    // element in its place; returns its index (-1 when out of memory).
    int32_t SetAt(const char16_t* pwszName, T value) { return Base::SetValue(pwszName, value); }

private:
    static void FreeValue(T&) {}
    static T CopyValue(const T& v) { return v; }
};

// Name-sorted map that owns its values (objects deleted through their
// virtual destructor, strings with their buffers).
template <class T, class Name = SString>
class SStrSortObjectArray : public SStrSortArrayBase<T*, Name, SStrSortObjectArray<T, Name>> {
    using Base = SStrSortArrayBase<T*, Name, SStrSortObjectArray<T, Name>>;
    friend Base;

public:
    SStrSortObjectArray() = default;
    SStrSortObjectArray(const SStrSortObjectArray& other) : Base() { Base::CopyFrom(other); }
    SStrSortObjectArray& operator=(const SStrSortObjectArray& other) {
        Base::CopyFrom(other);
        return *this;
    }
    // Replaces (deleting the old value once) or inserts; returns the index
    // (-1 when out of memory, and then pValue is deleted: the map owned it).
    int32_t SetAt(const char16_t* pwszName, T* pValue) {
        int32_t i = Base::SetValue(pwszName, pValue);
        if (i < 0 && pValue != nullptr) {
            SDeleteArrayElement(pValue);
        }
        return i;
    }
    // Appends an element at the end, out of the names' order, for a batch
    // that SortAppended then puts in place (lookups wait until then); false
    // when out of memory, and then pValue is deleted.
    bool Append(const char16_t* pwszName, T* pValue) {
        if (!Base::AppendValue(pwszName, pValue)) {
            if (pValue != nullptr) {
                SDeleteArrayElement(pValue);
            }
            return false;
        }
        return true;
    }
    // The value of the element named pwszName, or null.
    T* Lookup(const char16_t* pwszName) const {
        auto* p = Base::Find(pwszName);
        return p != nullptr ? p->m_value : nullptr;
    }

private:
    static void FreeValue(T*& p) {
        if (p != nullptr) {
            SDeleteArrayElement(p);
            p = nullptr;
        }
    }
    static T* CopyValue(T* const& p) { return p != nullptr ? SCopyArrayElement(p) : nullptr; }
};

// Records of an unsigned 32-bit key and a value pointer, in ascending key
// order; equal keys are allowed, the newest first.
class SKeySortArray {
public:
    struct Record {
        uint32_t m_nKey;
        void* m_pValue;
    };

    SKeySortArray() = default;
    SKeySortArray(const SKeySortArray&) = delete;
    SKeySortArray& operator=(const SKeySortArray&) = delete;
    ~SKeySortArray() { RemoveAt(0, m_records.GetLength()); }

    // Index of a record with the key, or -1.
    int32_t FindIndex(uint32_t nKey) const {
        bool bFound;
        int32_t i = Search(nKey, bFound);
        return bFound ? i : -1;
    }
    int32_t FindInsertIndex(uint32_t nKey) const {
        bool bFound;
        return Search(nKey, bFound);
    }
    // Inserts a record at the place the search finds: before the equal
    // record the search stopped on (with several equal keys, not necessarily
    // the first of them). Returns its index (-1 when no record could be made:
    // nothing is inserted).
    int32_t Insert(uint32_t nKey, void* pValue) {
        auto* p = static_cast<Record*>(vslHeapAllocate(nullptr, sizeof(Record), 0));
        if (p == nullptr) {
            return -1;
        }
        p->m_nKey = nKey;
        p->m_pValue = pValue;
        int32_t i = FindInsertIndex(nKey);
        m_records.InsertAt(static_cast<uint32_t>(i), p);
        return i;
    }
    void RemoveAt(uint32_t i, uint32_t nCount = 1) {
        uint32_t n = m_records.GetLength();
        if (i >= n) {
            return;
        }
        if (nCount > n - i) {
            nCount = n - i;
        }
        for (uint32_t k = 0; k < nCount; ++k) {
            vslHeapFree(nullptr, m_records.GetAt(i), 0);
            m_records.RemoveAt(i);
        }
    }
    Record* GetAt(uint32_t i) const { return m_records.GetAt(i); }
    uint32_t GetLength() const { return m_records.GetLength(); }

private:
    int32_t Search(uint32_t nKey, bool& bFound) const {
        int32_t lo = 0;
        int32_t hi = static_cast<int32_t>(m_records.GetLength()) - 1;
        bFound = false;
        while (hi >= lo) {
            int32_t mid = (lo + hi) / 2;
            uint32_t k = m_records[static_cast<uint32_t>(mid)]->m_nKey;
            if (k < nKey) {
                lo = mid + 1;
            } else if (k > nKey) {
                hi = mid - 1;
            } else {
                bFound = true;
                return mid;
            }
        }
        return lo;
    }

    SPointerArray<Record> m_records;
};

}  // namespace SSystem
