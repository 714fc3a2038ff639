// The root of every engine class: runtime-class records, kind tests, checked
// casts and allocation from the library's global heap.
#pragma once

#include <cstddef>
#include <new>

#include "platform/core/qgx_export.h"

class VSLObject;

// One record per class. Records are compared by address; the creator slot is
// empty until the class registers with the object factory at start-up.
struct VSLRuntimeClass {
    const char* m_pszClassName;
    const VSLRuntimeClass* m_pBaseClass;
    VSLObject* (*m_pfnCreateObject)();
};

class VSLObject {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    VSLObject() = default;
    VSLObject(const VSLObject&) = default;
    VSLObject& operator=(const VSLObject&) = default;
    virtual ~VSLObject() = default;

    virtual const VSLRuntimeClass* GetRuntimeClass() const;
    virtual const char* GetClassName() const;
    // True for the record of the class itself and of every base, primary or not.
    virtual bool IsKindOf(const VSLRuntimeClass* pClass) const;
    // The sub-object of the given class inside this object, or null.
    virtual void* DynamicCast(const VSLRuntimeClass* pClass);

    QGX_EXPORT static void* operator new(size_t nSize) noexcept;
    QGX_EXPORT static void* operator new(size_t nSize, const char* pszFile, int nLine) noexcept;
    static void* operator new(size_t, void* pStorage) noexcept { return pStorage; }
    QGX_EXPORT static void operator delete(void* pBlock);
    QGX_EXPORT static void operator delete(void* pBlock, const char*, int);
    // Classes aligned beyond the default of new (16 bytes) get a block of the
    // global heap whose start is moved up to their alignment.
    QGX_EXPORT static void* operator new(size_t nSize, std::align_val_t nAlign) noexcept;
    QGX_EXPORT static void operator delete(void* pBlock, std::align_val_t nAlign);
    static void operator delete(void*, void*) noexcept {}
};

// Frees a block of the global heap; what a failed construction calls.
QGX_EXPORT_C void vslFreeToGlobalHeap(void* pBlock);

namespace VSLRuntime {

// A base that answers kind tests itself (it has IsKindOf), or a plain base
// that only carries a record of its own (a coding context mixed into a
// stream, say).
template <class B>
concept AnswersKinds = requires(const B& b, B& m, const VSLRuntimeClass* pClass) {
    b.IsKindOf(pClass);
    m.DynamicCast(pClass);
};

template <class B, class Self>
bool BaseIsKindOf(const Self* p, const VSLRuntimeClass* pClass) {
    if constexpr (AnswersKinds<B>) {
        return static_cast<const B*>(p)->B::IsKindOf(pClass);
    } else {
        return pClass == &B::m_RuntimeClass;
    }
}

template <class B, class Self>
void* BaseDynamicCast(Self* p, const VSLRuntimeClass* pClass) {
    if constexpr (AnswersKinds<B>) {
        return static_cast<B*>(p)->B::DynamicCast(pClass);
    } else {
        return pClass == &B::m_RuntimeClass ? static_cast<B*>(p) : nullptr;
    }
}

// Kind test and cast of a class with its bases: the class's own record, then
// whatever each base answers (the bases' own lists, called non-virtually).
template <class Self, class... Bases>
struct KindList {
    static bool IsKindOf(const Self* p, const VSLRuntimeClass* pClass) {
        if (pClass == &Self::m_RuntimeClass) {
            return true;
        }
        return (BaseIsKindOf<Bases>(p, pClass) || ...);
    }
    static void* DynamicCast(Self* p, const VSLRuntimeClass* pClass) {
        if (pClass == &Self::m_RuntimeClass) {
            return p;
        }
        void* pFound = nullptr;
        static_cast<void>((((pFound = BaseDynamicCast<Bases>(p, pClass)) != nullptr) || ...));
        return pFound;
    }
};

template <class T>
struct PrimaryBaseRecord {
    static constexpr const VSLRuntimeClass* Get() { return &T::m_RuntimeClass; }
};

}  // namespace VSLRuntime

// In the class body: the record and the four identification overrides.
#define VSL_DECLARE_DYNAMIC(Class)                               \
public:                                                          \
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;            \
    const VSLRuntimeClass* GetRuntimeClass() const override;     \
    const char* GetClassName() const override;                   \
    bool IsKindOf(const VSLRuntimeClass* pClass) const override; \
    void* DynamicCast(const VSLRuntimeClass* pClass) override;   \
                                                                 \
private:

// In one source file: the record named Name, whose base record is the
// primary base's, and the kind list of the class and all its bases (the
// primary base first).
#define VSL_IMPLEMENT_DYNAMIC(Class, Name, PrimaryBase, ...)                                     \
    VSLRuntimeClass Class::m_RuntimeClass = {Name, &PrimaryBase::m_RuntimeClass, nullptr};       \
    const VSLRuntimeClass* Class::GetRuntimeClass() const {                                      \
        return &m_RuntimeClass;                                                                  \
    }                                                                                            \
    const char* Class::GetClassName() const {                                                    \
        return m_RuntimeClass.m_pszClassName;                                                    \
    }                                                                                            \
    bool Class::IsKindOf(const VSLRuntimeClass* pClass) const {                                  \
        return VSLRuntime::KindList<Class, PrimaryBase __VA_OPT__(, ) __VA_ARGS__>::IsKindOf(    \
            this, pClass);                                                                       \
    }                                                                                            \
    void* Class::DynamicCast(const VSLRuntimeClass* pClass) {                                    \
        return VSLRuntime::KindList<Class, PrimaryBase __VA_OPT__(, ) __VA_ARGS__>::DynamicCast( \
            this, pClass);                                                                       \
    }

// The checked cast: the T sub-object of p, or null when p is null, is not a
// T, or its cast throws.
template <class T, class P>
T* vslDynamicCast(P* p) {
    if (p == nullptr) {
        return nullptr;
    }
    try {
        return static_cast<T*>(p->DynamicCast(&T::m_RuntimeClass));
    } catch (...) {
        return nullptr;
    }
}

// The checked cast for a freshly made object: when it is not a T, the object
// is destroyed and its storage freed. A throwing cast deletes nothing.
template <class T, class P>
T* vslDynamicCastOrDelete(P* p) {
    if (p == nullptr) {
        return nullptr;
    }
    void* pFound;
    try {
        pFound = p->DynamicCast(&T::m_RuntimeClass);
    } catch (...) {
        return nullptr;
    }
    if (pFound == nullptr) {
        delete p;
    }
    return static_cast<T*>(pFound);
}
