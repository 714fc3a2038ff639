// Waitable kernel objects with the semantics the engine expects of its
// platform: events (manual or automatic reset), mutexes that know their
// owner thread, count recursion and are abandoned when the owner ends
// without releasing, and threads whose handle is signalled when they end.
// One thread can wait for one object or for several (all or any) with a
// timeout in milliseconds.
#pragma once

#include <cstdint>

#include "platform/core/error_code.h"

namespace Platform {

struct KernelObject;
// A handle to a kernel object. Every handle from a Create function or
// DuplicateHandle is closed with CloseHandle; the object lives while a
// handle (or, for a thread, the running thread) still refers to it.
using Handle = KernelObject*;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kMaximumWaitObjects = 64;

// Wait results.
enum : uint32_t {
    kWaitObject0 = 0x00000000u,     // + index of the object that satisfied the wait
    kWaitAbandoned0 = 0x00000080u,  // + index of an abandoned mutex now owned by the caller
    kWaitTimeout = 0x00000102u,
    kWaitFailed = 0xFFFFFFFFu,
};

// Failing calls leave an error code of platform/core/error_code.h
// (GetLastWaitError): kErrorInvalidHandle, kErrorNotEnoughMemory,
// kErrorInvalidParameter, kErrorNotOwner.

// Events. A manual-reset event stays signalled until reset; an automatic one
// lets exactly one waiter through and resets itself.
Handle CreateEvent(bool bManualReset, bool bInitialState);
bool SetEvent(Handle hEvent);
bool ResetEvent(Handle hEvent);

// Mutexes. The owner may acquire again; each acquisition needs a release.
// Releasing a mutex the caller does not own fails (kErrorNotOwner).
Handle CreateMutex(bool bInitialOwner);
bool ReleaseMutex(Handle hMutex);

// Waits. A timeout of kInfinite waits without limit; 0 only tests. A wait
// that is satisfied acquires what it waited for: a mutex becomes owned by
// the caller, an automatic event is reset.
uint32_t WaitForSingleObject(Handle h, uint32_t nMilliseconds);
// Waits for any one (bWaitAll false: the lowest satisfied index wins) or for
// all objects at once (bWaitAll true: nothing is acquired until every one
// can be). At most kMaximumWaitObjects handles, no handle twice when
// waiting for all.
uint32_t WaitForMultipleObjects(uint32_t nCount, const Handle* pHandles, bool bWaitAll,
                                uint32_t nMilliseconds);

// Another handle to the same object, or null.
Handle DuplicateHandle(Handle h);
bool CloseHandle(Handle h);

// Error code of the calling thread's last failing call of this interface.
uint32_t GetLastWaitError();

// Owner thread id of a mutex (0 when free) and its recursion depth, for
// diagnostics; a snapshot when read by another thread.
uint32_t GetMutexOwner(Handle hMutex);

}  // namespace Platform
