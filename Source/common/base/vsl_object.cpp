/*
 * Ends the kind tests and casts of derived classes at the root record, which has no base, and
 * routes the storage of objects to the global heap.
 */
#include "common/base/vsl_object.h"

#include "common/base/vsl_heap.h"

VSLRuntimeClass VSLObject::m_RuntimeClass = {"VSLObject", nullptr, nullptr};

const VSLRuntimeClass* VSLObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* VSLObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool VSLObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass;
}

void* VSLObject::DynamicCast(const VSLRuntimeClass* pClass) {
    return pClass == &m_RuntimeClass ? this : nullptr;
}

// Since this is noexcept, a null result makes the new expression yield null without running the
// constructor.
void* VSLObject::operator new(size_t nSize) noexcept {
    return vslHeapAllocate(nullptr, nSize, 0);
}

void* VSLObject::operator new(size_t nSize, const char*, int) noexcept {
    return vslHeapAllocate(nullptr, nSize, 0);
}

void VSLObject::operator delete(void* pBlock) {
    vslFreeToGlobalHeap(pBlock);
}

// Runs only when a constructor throws after the matching file-and-line new.
void VSLObject::operator delete(void* pBlock, const char*, int) {
    vslFreeToGlobalHeap(pBlock);
}

void* VSLObject::operator new(size_t nSize, std::align_val_t nAlign) noexcept {
    return vslHeapAllocateAligned(nullptr, nSize, static_cast<size_t>(nAlign), 0);
}

// Must pair with the aligned new, whose block start was moved up and which vslHeapFree cannot
// take.
void VSLObject::operator delete(void* pBlock, std::align_val_t) {
    vslHeapFreeAligned(nullptr, pBlock, 0);
}

void vslFreeToGlobalHeap(void* pBlock) {
    if (pBlock != nullptr) {
        vslHeapFree(nullptr, pBlock, 0);
    }
}
