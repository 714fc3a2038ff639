// Threads with waitable ends: the handle of a thread is signalled when the
// thread has ended, and keeps its exit code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/thread/waitable.h"

namespace Platform {

using ThreadProc = uint32_t (*)(void* pArgument);

// Exit code of a thread that is still running.
constexpr uint32_t kStillActive = 259;

// Starts a thread running proc(pArgument); its return value becomes the
// exit code. Returns the thread's handle (null on failure) and stores its id
// in *pThreadId when given. Mutexes the thread still owns when it ends are
// abandoned before its handle is signalled.
// nStackSize: the least stack the thread gets, rounded up to whole pages; 0,
// or a size below the default stack, gives the default stack (a thread's
// stack is never smaller than that).
Handle CreateThread(ThreadProc proc, void* pArgument, uint32_t* pThreadId = nullptr,
                    size_t nStackSize = 0);

// The size of the stack of the calling thread in bytes (0 when unknown).
size_t CurrentThreadStackSize();
// Bytes of stack left below the caller's frame on the calling thread (the
// stack grows down); SIZE_MAX when unknown.
size_t CurrentThreadStackLeft();
// The lowest usable address of the calling thread's stack, read afresh (1
// when unknown); on the main thread asked of the kernel where it can answer
// without listing every mapping of the process. The same address as
// CurrentThreadStackLowFromAttributes, which always reads the thread's
// attributes.
uintptr_t CurrentThreadStackLow();
uintptr_t CurrentThreadStackLowFromAttributes();
// The stack size that a thread gets when no larger one is asked for.
size_t DefaultThreadStackSize();

// Exit code of the thread (kStillActive while it runs); false for a handle
// that is not a thread.
bool GetExitCodeThread(Handle hThread, uint32_t* pExitCode);
// Id of the thread of the handle (0 for a handle that is not a thread).
uint32_t GetThreadIdOf(Handle hThread);

// Lowers the calling thread alone to the lowest scheduling priority (nice 19);
// false when the system refuses. Raising a priority needs privileges, so
// there is no counterpart: a thread keeps the default as its highest.
bool SetCurrentThreadLowestPriority();

// Gives up the processor for at least nMilliseconds (0: just yields).
void Sleep(uint32_t nMilliseconds);

}  // namespace Platform
