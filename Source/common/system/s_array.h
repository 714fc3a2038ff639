// Growable arrays of the system layer: plain elements, pointers that the
// array does not own, and pointers that it owns. Storage comes only from the
// allocator hooks; elements are moved and copied bytewise, so plain arrays
// hold plain data and everything that owns resources is held by pointer.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/kernels/vsl_processor.h"
#include "common/system/s_allocator_hooks.h"

namespace SSystem {

// Capacity after growing from c to hold at least n elements:
// max(c + c / 2, n) rounded up to a multiple of 8 (and never past 2^32 - 1).
inline uint32_t SArrayGrowCapacity(uint32_t c, uint32_t n) {
    uint64_t nNew = (static_cast<uint64_t>(c) + c / 2 + 7) & ~uint64_t(7);
    if (nNew < n) {
        nNew = (static_cast<uint64_t>(n) + 7) & ~uint64_t(7);
    }
    return nNew > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(nNew);
}

// The segment of a chain of cubic Bezier segments that a curve parameter
// falls in. n control points make m = (n - 1) / 3 segments; the segment is
// the first s from 0 to m - 2 with (s + 1) / m >= t, else m - 1, and t is
// replaced by the parameter within it, (t - s / m) * m. Fewer than four
// points make no segment: -1, t unchanged. Long chains are searched four
// segments a step, with the same result.
inline int32_t SArrayLocateBezierSegment(uint32_t nPoints, double& t) {
    const uint32_t m = nPoints >= 4 ? (nPoints - 1) / 3 : 0;
    if (m == 0) {
        return -1;
    }
    const double rm = static_cast<double>(m);
    const uint32_t nLast = m - 1;
    uint32_t s = 0;
    if (m >= 5) {
        // s + 3 < nLast: the test of s + 3 decides whether all four fail
        while (s + 3 < nLast && static_cast<double>(s + 4) / rm < t) {
            s += 4;
        }
    }
    while (s < nLast && static_cast<double>(s + 1) / rm < t) {
        ++s;
    }
    t = (t - static_cast<double>(s) / rm) * rm;
    return static_cast<int32_t>(s);
}

template <class T>
class SArray {
    static_assert(std::is_trivially_copyable_v<T>, "SArray moves its elements bytewise");

public:
    SArray() = default;
    SArray(const SArray& other) {
        if (other.m_nLength != 0) {
            m_pData = static_cast<T*>(vsl_stub_malloc(Bytes(other.m_nCapacity)));
            if (m_pData != nullptr) {
                m_nCapacity = other.m_nCapacity;
                m_nLength = other.m_nLength;
                std::memcpy(static_cast<void*>(m_pData), other.m_pData, Bytes(m_nLength));
            }
        }
    }
    SArray(SArray&& other) noexcept
        : m_pData(other.m_pData), m_nLength(other.m_nLength), m_nCapacity(other.m_nCapacity) {
        other.m_pData = nullptr;
        other.m_nLength = 0;
        other.m_nCapacity = 0;
    }
    SArray& operator=(const SArray& other) {
        if (this != &other) {
            Assign(other);
        }
        return *this;
    }
    SArray& operator=(SArray&& other) noexcept {
        if (this != &other) {
            FreeStorage();
            m_pData = other.m_pData;
            m_nLength = other.m_nLength;
            m_nCapacity = other.m_nCapacity;
            other.m_pData = nullptr;
            other.m_nLength = 0;
            other.m_nCapacity = 0;
        }
        return *this;
    }
    ~SArray() { FreeStorage(); }

    // Sets the length to n. Growing reallocates by the growth rule and
    // zero-fills the new elements; shortening only lowers the length.
    void SetCount(uint32_t n) {
        if (m_nCapacity < n) {
            if (!Reallocate(SArrayGrowCapacity(m_nCapacity, n))) {
                return;
            }
        }
        if (m_nLength < n) {
            vslFillMemory(static_cast<void*>(m_pData + m_nLength), 0, Bytes(n - m_nLength));
        }
        m_nLength = n;
    }
    // Raises the capacity to exactly n when it is smaller.
    void Reserve(uint32_t n) {
        if (m_nCapacity < n) {
            Reallocate(n);
        }
    }
    // Copies the other array (bytewise); an empty one frees this storage.
    void Assign(const SArray& other) {
        if (this == &other) {
            return;
        }
        if (other.m_nLength == 0) {
            FreeStorage();
            return;
        }
        if (m_nCapacity < other.m_nCapacity && !Reallocate(other.m_nCapacity)) {
            return;
        }
        m_nLength = other.m_nLength;
        std::memcpy(static_cast<void*>(m_pData), other.m_pData, Bytes(m_nLength));
    }
    void FreeStorage() {
        if (m_pData != nullptr) {
            vsl_stub_free(m_pData);
        }
        m_pData = nullptr;
        m_nLength = 0;
        m_nCapacity = 0;
    }
    // Appends one element; returns its index.
    uint32_t AddElement(const T& value) {
        uint32_t i = m_nLength;
        SetCount(i + 1);
        if (m_nLength == i + 1) {
            m_pData[i] = value;
        }
        return i;
    }

    // The Bezier segment of this array's control points (one element a
    // point) that the parameter falls in; see SArrayLocateBezierSegment.
    int32_t LocateBezierSegment(double& t) const { return SArrayLocateBezierSegment(m_nLength, t); }

    T* GetData() { return m_pData; }
    const T* GetData() const { return m_pData; }
    uint32_t GetLength() const { return m_nLength; }
    uint32_t GetCapacity() const { return m_nCapacity; }
    T& operator[](uint32_t i) { return m_pData[i]; }
    const T& operator[](uint32_t i) const { return m_pData[i]; }
    T* begin() { return m_pData; }
    T* end() { return m_pData + m_nLength; }
    const T* begin() const { return m_pData; }
    const T* end() const { return m_pData + m_nLength; }

protected:
    static size_t Bytes(uint32_t n) { return static_cast<size_t>(n) * sizeof(T); }
    // Storage for exactly nCapacity elements, contents kept. False (and
    // nothing changed) when the hooks give no memory.
    bool Reallocate(uint32_t nCapacity) {
        void* p = m_pData == nullptr ? vsl_stub_malloc(Bytes(nCapacity))
                                     : vsl_stub_relloc(m_pData, Bytes(nCapacity));
        if (p == nullptr) {
            return false;
        }
        m_pData = static_cast<T*>(p);
        m_nCapacity = nCapacity;
        return true;
    }

    T* m_pData = nullptr;
    uint32_t m_nLength = 0;
    uint32_t m_nCapacity = 0;
};

// Pointers that the array does not own.
template <class T>
class SPointerArray : public SArray<T*> {
    using Base = SArray<T*>;

public:
    // The pointer at i, or null when i is not below the length.
    T* GetAt(uint32_t i) const { return i < this->m_nLength ? this->m_pData[i] : nullptr; }
    // Appends p; returns its index.
    uint32_t Add(T* p) { return Base::AddElement(p); }
    // Inserts p at i (clipped to the length); returns p.
    T* InsertAt(uint32_t i, T* p) {
        uint32_t nOld = this->m_nLength;
        Base::SetCount(nOld + 1);
        if (this->m_nLength != nOld + 1) {
            return p;
        }
        if (i > nOld) {
            i = nOld;
        }
        std::memmove(static_cast<void*>(this->m_pData + i + 1), this->m_pData + i,
                     Base::Bytes(nOld - i));
        this->m_pData[i] = p;
        return p;
    }
    // Takes the pointer at i out of the array (nothing is deleted).
    void RemoveAt(uint32_t i) {
        if (i >= this->m_nLength) {
            return;
        }
        std::memmove(static_cast<void*>(this->m_pData + i), this->m_pData + i + 1,
                     Base::Bytes(this->m_nLength - i - 1));
        --this->m_nLength;
    }
};

// How an owning array deletes and copies its elements. Element types that
// are not deleted with `delete` (strings from the global heap, say) declare
// overloads of these next to their class, in the same namespace.
template <class T>
void SDeleteArrayElement(T* p) {
    static_assert(sizeof(T) > 0, "the element type must be complete where it is deleted");
    delete p;
}
template <class T>
T* SCopyArrayElement(const T* p) {
    return new T(*p);
}

// Pointers that the array owns; an element may be null.
template <class T>
class SObjectArray : public SPointerArray<T> {
    using Base = SPointerArray<T>;

public:
    SObjectArray() = default;
    SObjectArray(const SObjectArray&) = delete;
    SObjectArray& operator=(const SObjectArray&) = delete;
    ~SObjectArray() {
        DeleteRange(0, this->m_nLength);
        this->FreeStorage();
    }

    // Deletes count elements from i on (clipped to the end) and closes the gap.
    void RemoveAt(uint32_t i, uint32_t nCount = 1) {
        if (i >= this->m_nLength) {
            return;
        }
        if (nCount > this->m_nLength - i) {
            nCount = this->m_nLength - i;
        }
        DeleteRange(i, nCount);
        std::memmove(static_cast<void*>(this->m_pData + i), this->m_pData + i + nCount,
                     Base::Bytes(this->m_nLength - i - nCount));
        this->m_nLength -= nCount;
    }
    // Deletes the first n elements (clipped to the length).
    void RemoveLeading(uint32_t n) { RemoveAt(0, n); }
    // Below the length: deletes the elements from n on. Otherwise adds null
    // elements up to n.
    void SetLength(uint32_t n) {
        if (n < this->m_nLength) {
            DeleteRange(n, this->m_nLength - n);
            this->m_nLength = n;
        } else {
            Base::SetCount(n);
        }
    }
    // Deletes every element and keeps the storage.
    void RemoveAll() { SetLength(0); }
    // Inserts from index i on a new copy of each of the other array's
    // elements, in order (a null entry stays null).
    void InsertCopies(uint32_t i, const SObjectArray& other) {
        if (i > this->m_nLength) {
            i = this->m_nLength;
        }
        uint32_t n = other.GetLength();
        for (uint32_t k = 0; k < n; ++k) {
            const T* p = other.GetAt(k);
            Base::InsertAt(i + k, p != nullptr ? SCopyArrayElement(p) : nullptr);
        }
    }

    // Replaces the elements by a new copy of each of the other array's, in
    // order (a null entry stays null): a child list of XML nodes becomes a
    // deep copy of another's. The copies are made before anything is
    // deleted, so the other array may belong to one of this array's
    // elements. Assigning the array to itself changes nothing.
    void AssignDocuments(const SObjectArray& other) {
        if (&other == this) {
            return;
        }
        SObjectArray copies;
        copies.InsertCopies(0, other);
        // This array takes the copies' storage; the copies' array takes this
        // one's old elements and deletes them.
        std::swap(this->m_pData, copies.m_pData);
        std::swap(this->m_nLength, copies.m_nLength);
        std::swap(this->m_nCapacity, copies.m_nCapacity);
    }

private:
    void DeleteRange(uint32_t i, uint32_t nCount) {
        for (uint32_t k = i; k < i + nCount; ++k) {
            T* p = this->m_pData[k];
            this->m_pData[k] = nullptr;
            if (p != nullptr) {
                SDeleteArrayElement(p);
            }
        }
    }
};

}  // namespace SSystem
