// Synchronisation objects of the system layer: the counted critical section,
// the waitable objects (events, mutexes, and threads through their handles)
// and the two process-wide locks that the whole engine shares.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/critical_section.h"
#include "platform/qgx_export.h"

namespace SSystem {

// A recursive critical section that counts how deep it is entered.
class SCriticalSection : public VSLObject {
    VSL_DECLARE_DYNAMIC(SCriticalSection)
public:
    SCriticalSection() = default;
    ~SCriticalSection() override = default;
    SCriticalSection(const SCriticalSection&) = delete;
    SCriticalSection& operator=(const SCriticalSection&) = delete;

    // Enters (the owner may enter again), then raises the nesting count.
    void Lock() {
        m_cs.Enter();
        ++m_nLockCount;
    }
    // Lowers the nesting count, then leaves.
    void Unlock() {
        --m_nLockCount;
        m_cs.Leave();
    }
    // Enters only when no other thread holds it.
    bool TryLock() {
        if (!m_cs.TryEnter()) {
            return false;
        }
        ++m_nLockCount;
        return true;
    }
    // Nesting depth; meaningful only to the owning thread.
    int32_t GetLockCount() const { return m_cs.OwnerThreadId() != 0 ? m_nLockCount : 0; }
    // True when the calling thread holds it.
    bool IsLockedByCurrentThread() const;

private:
    Platform::CriticalSection m_cs;
    int32_t m_nLockCount = 0;
};

// Holds a critical section for the life of a scope.
class SCriticalSectionLock {
public:
    explicit SCriticalSectionLock(SCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
    explicit SCriticalSectionLock(SCriticalSection* pcs) : m_cs(*pcs) { m_cs.Lock(); }
    ~SCriticalSectionLock() { m_cs.Unlock(); }
    SCriticalSectionLock(const SCriticalSectionLock&) = delete;
    SCriticalSectionLock& operator=(const SCriticalSectionLock&) = delete;

private:
    SCriticalSection& m_cs;
};

// A process-wide object made on first use and kept for the life of the
// process. It reads like a pointer (`g_x->Lock()`, `SCriticalSection* p =
// g_x`), and is constant-initialised, so no static initialiser can see it
// before it is ready, whatever order the initialisers run in.
template <class T>
class SProcessGlobal {
public:
    constexpr explicit SProcessGlobal(T* (*pfnInstance)()) : m_pfnInstance(pfnInstance) {}
    SProcessGlobal(const SProcessGlobal&) = delete;
    SProcessGlobal& operator=(const SProcessGlobal&) = delete;

    T* Get() const { return m_pfnInstance(); }
    T* operator->() const { return m_pfnInstance(); }
    T& operator*() const { return *m_pfnInstance(); }
    operator T*() const { return m_pfnInstance(); }

private:
    T* (*m_pfnInstance)();
};

// The process-wide critical section: reference chains, notification lists,
// the window list, registries and tables.
QGX_EXPORT extern const SProcessGlobal<SCriticalSection> g_csmutexGlobal;

}  // namespace SSystem
