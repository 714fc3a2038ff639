/*
 * Stores and edits an untyped pointer array without ever deleting what the pointers refer to.
 * SetCapacity resizes the block, and SetSize chooses how large it should be. Appends without spare
 * room and all insertions go through SetSize; an insertion opens a gap first and fills it
 * afterwards. The attached flag says whether the block may be freed or resized, so it changes
 * together with the data pointer.
 */
#include "common/base/vsl_ptr_array.h"

#include "common/base/vsl_heap.h"
#include "common/kernels/vsl_processor.h"

VSL_IMPLEMENT_DYNAMIC(EPtrArray, "EPtrArray", VSLObject)

EPtrArray::~EPtrArray() {
    if (m_ppData != nullptr && !m_bAttached) {
        vslHeapFree(nullptr, m_ppData, 0);
    }
}

bool EPtrArray::SetCapacity(uint32_t nCapacity) {
    if (nCapacity == 0) {
        FreeStorage();
        return true;
    }
    // The limit also keeps indexes far below 2^31, so Add can return them as int and keep -1 for
    // failure.
    if (nCapacity > kMaxCapacity) {
        return false;
    }
    const size_t nBytes = static_cast<size_t>(nCapacity) * sizeof(void*);
    void* pNew = nullptr;
    if (m_bAttached) {
        // Attached storage is left where it is: the entries move to storage
        // of the array's own.
        pNew = vslHeapAllocate(nullptr, nBytes, 0);
        if (pNew == nullptr) {
            return false;
        }
        const uint32_t nKept = m_nCount < nCapacity ? m_nCount : nCapacity;
        if (nKept != 0) {
            vslMoveMemory(pNew, m_ppData, static_cast<size_t>(nKept) * sizeof(void*));
        }
        m_bAttached = false;
    } else {
        // The members change only after success, so a failure leaves the old block in use.
        pNew = vslHeapReallocate(nullptr, m_ppData, nBytes, 0);
        if (pNew == nullptr) {
            return false;
        }
    }
    m_ppData = static_cast<void**>(pNew);
    m_nCapacity = nCapacity;
    if (m_nCount > nCapacity) {
        m_nCount = nCapacity;
    }
    return true;
}

void EPtrArray::FreeStorage() {
    if (m_ppData != nullptr && !m_bAttached) {
        vslHeapFree(nullptr, m_ppData, 0);
    }
    // The capacity must go with the pointer: Add checks only the capacity and would otherwise
    // write through null.
    m_bAttached = false;
    m_ppData = nullptr;
    m_nCapacity = 0;
    m_nCount = 0;
}

void EPtrArray::AttachStorage(void** ppData, uint32_t nCount, uint32_t nCapacity) {
    FreeStorage();
    if (ppData == nullptr || nCapacity == 0) {
        return;
    }
    m_ppData = ppData;
    m_nCapacity = nCapacity;
    m_nCount = nCount < nCapacity ? nCount : nCapacity;
    m_bAttached = true;
}

bool EPtrArray::SetSize(uint32_t nCount, int) {
    if (m_ppData == nullptr || nCount > m_nCapacity) {
        uint64_t nStep = m_nGrowBy != 0 ? m_nGrowBy : m_nCount / 2;
        if (nStep == 0) {
            nStep = 1;
        }
        // With 4 entries, growth step 0 and nCount 5, the step is 2 and the capacity 5 - 1 + 2 =
        // 6. The 64-bit sum cannot wrap past the limit check when the step is large.
        const uint64_t nCapacity = nCount - nCount % nStep + nStep;
        if (nCapacity > kMaxCapacity || !SetCapacity(static_cast<uint32_t>(nCapacity))) {
            return false;
        }
    }
    // Slots past the old count may hold pointers left by an earlier shrink, so they are cleared
    // even without growth.
    if (nCount > m_nCount) {
        vslFillMemory(m_ppData + m_nCount, 0,
                      static_cast<size_t>(nCount - m_nCount) * sizeof(void*));
    }
    m_nCount = nCount;
    return true;
}

int EPtrArray::Add(void* p) {
    const uint32_t nIndex = m_nCount;
    if (nIndex < m_nCapacity) {
        m_ppData[m_nCount++] = p;
        return static_cast<int>(nIndex);
    }
    if (!SetSize(nIndex + 1)) {
        return -1;
    }
    m_ppData[nIndex] = p;
    return static_cast<int>(nIndex);
}

void EPtrArray::RemoveAt(uint32_t nIndex, uint32_t nCount) {
    if (nIndex >= m_nCount) {
        return;
    }
    // With 10 entries, nIndex 7 and nCount 5, this cuts nCount to 3. Comparing with the difference
    // avoids a sum that could wrap.
    if (nCount > m_nCount - nIndex) {
        nCount = m_nCount - nIndex;
    }
    if (nCount == 0) {
        return;
    }
    const uint32_t nTail = m_nCount - nIndex - nCount;
    if (nTail != 0) {
        vslMoveMemory(m_ppData + nIndex, m_ppData + nIndex + nCount,
                      static_cast<size_t>(nTail) * sizeof(void*));
    }
    m_nCount -= nCount;
}

bool EPtrArray::OpenGap(uint32_t nIndex, uint32_t nExtra) {
    const uint32_t nOldCount = m_nCount;
    // With 5 entries, nIndex 2 and nExtra 3, the count becomes 8 and entries 2 to 4 move to 5 to
    // 7. The opened slots may still hold old pointers, so the caller must fill them.
    const uint64_t nNewCount =
        (nIndex < nOldCount ? static_cast<uint64_t>(nOldCount) : static_cast<uint64_t>(nIndex)) +
        nExtra;
    if (nNewCount > kMaxCapacity || !SetSize(static_cast<uint32_t>(nNewCount))) {
        return false;
    }
    if (nIndex < nOldCount) {
        vslMoveMemory(m_ppData + nIndex + nExtra, m_ppData + nIndex,
                      static_cast<size_t>(nOldCount - nIndex) * sizeof(void*));
    }
    return true;
}

void EPtrArray::InsertArray(uint32_t nIndex, const EPtrArray& other, uint32_t nFirst, int nCount) {
    const uint32_t nOtherCount = other.m_nCount;
    if (nFirst >= nOtherCount) {
        return;
    }
    uint32_t n = nCount < 0 ? nOtherCount : static_cast<uint32_t>(nCount);
    if (n > nOtherCount - nFirst) {
        n = nOtherCount - nFirst;
    }
    if (n == 0) {
        return;
    }
    if (&other == this) {
        // Inserting a run of this array into itself: take a copy of the run
        // before the entries move.
        void** ppRun = static_cast<void**>(
            vslHeapAllocate(nullptr, static_cast<size_t>(n) * sizeof(void*), 0));
        if (ppRun == nullptr) {
            return;
        }
        vslMoveMemory(ppRun, m_ppData + nFirst, static_cast<size_t>(n) * sizeof(void*));
        if (OpenGap(nIndex, n)) {
            vslMoveMemory(m_ppData + nIndex, ppRun, static_cast<size_t>(n) * sizeof(void*));
        }
        vslHeapFree(nullptr, ppRun, 0);
        return;
    }
    if (OpenGap(nIndex, n)) {
        vslMoveMemory(m_ppData + nIndex, other.m_ppData + nFirst,
                      static_cast<size_t>(n) * sizeof(void*));
    }
}

void EPtrArray::InsertAt(uint32_t nIndex, void* p) {
    if (OpenGap(nIndex, 1)) {
        m_ppData[nIndex] = p;
    }
}

void EPtrArray::MoveFrom(uint32_t nIndex, EPtrArray& other) {
    if (&other == this || other.m_nCount == 0) {
        return;
    }
    const uint32_t nMoved = other.m_nCount;
    const uint32_t nOldCount = m_nCount;
    InsertArray(nIndex, other);
    // InsertArray returns nothing, so a changed count is the sign of success. The other array is
    // emptied only then; otherwise its pointers would be lost.
    if (m_nCount != nOldCount) {
        other.RemoveAt(0, nMoved);
    }
}
