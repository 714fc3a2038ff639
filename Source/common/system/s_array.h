// SArray<T>: the growable array of plain elements that every variable-length
// list of the system layer stands on. Storage comes from the allocator hooks;
// elements are moved and copied bytewise.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/system/s_allocator_hooks.h"

namespace SSystem {

template <class T>
class SArray {
public:
    T* m_pData = nullptr;      // null while nothing is allocated
    uint32_t m_nLength = 0;    // elements in use
    uint32_t m_nCapacity = 0;  // elements the storage holds

    SArray() = default;
    SArray(const SArray& other) {
        if (other.m_nLength != 0) {
            m_pData = static_cast<T*>(vsl_stub_malloc(sizeof(T) * other.m_nCapacity));
            m_nCapacity = other.m_nCapacity;
            m_nLength = other.m_nLength;
            std::memcpy(static_cast<void*>(m_pData), other.m_pData, sizeof(T) * m_nLength);
        }
    }
    SArray(SArray&& other) noexcept
        : m_pData(other.m_pData), m_nLength(other.m_nLength), m_nCapacity(other.m_nCapacity) {
        other.m_pData = nullptr;
        other.m_nLength = 0;
        other.m_nCapacity = 0;
    }
    SArray& operator=(const SArray& other) {
        Assign(other);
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

    T* GetData() const { return m_pData; }
    uint32_t GetLength() const { return m_nLength; }
    uint32_t GetCapacity() const { return m_nCapacity; }
    T& operator[](uint32_t i) const { return m_pData[i]; }

    // Length n: grows to max(1.5 x capacity, n) rounded up to a multiple of
    // 8; the elements from the old length up to n are zero-filled.
    void SetCount(uint32_t n) {
        if (m_nCapacity < n) {
            uint32_t nNew = (m_nCapacity + m_nCapacity / 2 + 7) & ~7U;
            if (nNew < n) {
                nNew = (n + 7) & ~7U;
            }
            Reallocate(nNew);
        }
        if (m_nLength < n) {
            std::memset(static_cast<void*>(m_pData + m_nLength), 0, sizeof(T) * (n - m_nLength));
        }
        m_nLength = n;
    }
    // Capacity exactly n when it is smaller; never shrinks.
    void Reserve(uint32_t n) {
        if (m_nCapacity < n) {
            Reallocate(n);
        }
    }
    void Assign(const SArray& other) {
        if (this == &other) {
            return;
        }
        if (other.m_nLength == 0) {
            FreeStorage();
            return;
        }
        Reserve(other.m_nCapacity);
        m_nLength = other.m_nLength;
        std::memcpy(static_cast<void*>(m_pData), other.m_pData, sizeof(T) * m_nLength);
    }
    void FreeStorage() {
        if (m_pData != nullptr) {
            vsl_stub_free(m_pData);
        }
        m_pData = nullptr;
        m_nLength = 0;
        m_nCapacity = 0;
    }

private:
    void Reallocate(uint32_t nCapacity) {
        size_t nBytes = sizeof(T) * static_cast<size_t>(nCapacity);
        m_pData = static_cast<T*>(m_pData == nullptr ? vsl_stub_malloc(nBytes)
                                                     : vsl_stub_relloc(m_pData, nBytes));
        m_nCapacity = nCapacity;
    }
};

}  // namespace SSystem
