// Synchronisation objects of the system layer: the counted critical section,
// the waitable objects (events, mutexes, and threads through their handles)
// and the two process-wide locks that the whole engine shares.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/thread/critical_section.h"
#include "platform/core/qgx_export.h"
#include "platform/thread/waitable.h"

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
    // True when some thread holds it: a snapshot for threads deciding
    // whether to try it now, read without writing its cache line.
    bool IsLocked() const { return m_cs.OwnerThreadId() != 0; }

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

// Results of SSynchronism::Wait.
enum : uint32_t {
    SWAIT_SIGNALED = 0,  // signalled, or acquired
    SWAIT_FAILED = 1,    // no handle, or the wait failed
    SWAIT_TIMEOUT = 4,
};

// Something that can be waited for. Timeouts are signed 64-bit milliseconds;
// -1 (and anything from 0x7FFFFFFF on) means no limit.
class SSynchronismInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(SSynchronismInterface)
public:
    SSynchronismInterface() = default;
    ~SSynchronismInterface() override = default;

    virtual uint32_t Wait(int64_t nTimeout) = 0;
};

// A waitable object over a platform handle, with a stored signal value.
class SSynchronism : public SSynchronismInterface {
    VSL_DECLARE_DYNAMIC(SSynchronism)
public:
    SSynchronism() = default;
    SSynchronism(const SSynchronism&) = delete;
    SSynchronism& operator=(const SSynchronism&) = delete;
    ~SSynchronism() override;

    // Waits for the handle: 0 signalled (OnSignaled has run on this thread),
    // 4 timed out, 1 failed or no handle. A wait without limit on a thread
    // that owns a window keeps that window painted every 10 ms.
    uint32_t Wait(int64_t nTimeout) override;
    // Runs on the waiting thread once the object was acquired.
    virtual void OnSignaled();
    // Closes the handle when there is one.
    virtual void Close();
    // The stored signal value.
    virtual uint32_t Value();

    Platform::Handle GetHandle() const { return m_hObject; }
    // True when the last successful wait of this object took a mutex that
    // its previous owner thread had left without releasing.
    bool WasAbandoned() const;

protected:
    void SetValue(uint32_t nValue);
    uint32_t GetValue() const;
    // Common end of a wait: acquired (abandoned or not) -> OnSignaled, 0.
    uint32_t FinishWait(uint32_t nPlatformResult);

    Platform::Handle m_hObject = nullptr;
    uint32_t m_nSignalValue = 0;
    uint8_t m_bAbandoned = 0;
};

// A manual-reset event.
class SSignalEvent : public SSynchronism {
    VSL_DECLARE_DYNAMIC(SSignalEvent)
public:
    SSignalEvent() = default;
    ~SSignalEvent() override = default;

    // Closes any previous handle and makes a new manual-reset event,
    // unsignalled unless bSignaled. 0 on success, 1 on failure.
    int Create(bool bSignaled = false);

    // 1 when the event is signalled at this moment, else 0.
    uint32_t Value() override;
    // Sets the event and stores 1; non-zero on success.
    virtual int SetSignal();
    // Resets the event and stores 0; non-zero on success.
    virtual int ResetSignal();
};

// A recursive mutex that records its owner thread and depth, so a holder can
// let go of it completely and take it back to the same depth.
class SMutex : public SSynchronism {
    VSL_DECLARE_DYNAMIC(SMutex)
public:
    SMutex() = default;
    ~SMutex() override = default;

    // Closes any previous handle and makes a new unowned mutex (value 1,
    // owner 0, count 0). 0 on success, 1 on failure.
    int Create();

    // Records the calling thread as owner and counts the level.
    void OnSignaled() override;
    // Releases one level.
    void Release();
    // Releases every level the calling thread holds; returns how many (0
    // when it does not hold the mutex). The value stays "held".
    uint32_t ReleaseAll();
    // Acquires the mutex n times (plain waits without limit). 0 on success,
    // 1 when a wait fails (the levels taken until then stay held).
    int Reacquire(uint32_t n);

    uint32_t GetOwnerThreadId() const;
    int32_t GetLockCount() const;

private:
    void SetOwner(uint32_t nThreadId);

    uint32_t m_nOwnerThreadId = 0;
    int32_t m_nLockCount = 0;
};

// How a waiting thread that owns a window keeps it painted. The window layer
// installs one; without it a wait without limit is a plain wait.
class SWaitMessagePump {
public:
    virtual ~SWaitMessagePump() = default;
    // Called under g_csmutexGlobal: the first window of the calling thread
    // (from the window list), or null.
    virtual void* FindWindowOfCurrentThread() = 0;
    // Called after each 10 ms of waiting: when the window has something to
    // repaint and a paint message is queued for it, dispatches that message
    // (other messages stay queued).
    virtual void DispatchPaint(void* pWindow) = 0;
};

// Installs the pump (null: none); returns the previous one.
QGX_EXPORT SWaitMessagePump* SetWaitMessagePump(SWaitMessagePump* pPump);

// The process-wide critical section: reference chains, notification lists,
// the window list, registries and tables.
QGX_EXPORT extern const SProcessGlobal<SCriticalSection> g_csmutexGlobal;
// The process-wide mutex: default lock of sprite trees, scene items, window
// state and host calls into the virtual machine. Made unowned on first use.
QGX_EXPORT extern const SProcessGlobal<SMutex> g_mutexGlobal;

// Makes the process-wide objects now rather than on first use (library
// set-up calls it; calling it again does nothing).
QGX_EXPORT void InitializeSynchronization();

}  // namespace SSystem
