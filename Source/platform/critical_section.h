// A recursive lock with the semantics of a Win32 critical section: the owner
// may enter again, and must leave as many times as it entered.
#pragma once

#include <cstdint>

namespace Platform {

class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    bool TryEnter();
    void Leave();

    // Thread id of the owner (0 when free) and its recursion depth. Exact
    // only when read by the owner; other threads get a snapshot.
    uint32_t OwnerThreadId() const;
    int32_t RecursionCount() const;

private:
    alignas(alignof(void*)) unsigned char m_storage[48];
    uint32_t m_owner = 0;
    int32_t m_recursion = 0;
};

// Enters on construction, leaves on destruction.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CriticalSectionLock() { m_cs.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& m_cs;
};

}  // namespace Platform
