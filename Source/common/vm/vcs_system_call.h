// The processor's own system calls: the routines VM code reaches by name
// through the system-call instructions (memory blocks and objects,
// formatted text, mathematics, atomic operations on VM memory, the system
// lock, timing, platform information, debug output and message boxes),
// kept in a table sorted by name and found by bisection.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_context.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {
class MGLAbstractWindow;
}

namespace VCSMirel2Processor {

// A system call (the native-call convention): the calling context and the
// argument slots (argument i at pArgs[i]); the result goes to acc. Null on
// success, or an error text that stays valid after the call.
using SystemCallHandler = const char16_t* (*)(Context* pContext, uint64_t* pArgs);

struct SYSCALL_ENTRY {
    const char* name;  // ASCII
    SystemCallHandler handler;
    uint32_t arguments;  // the slots the handler reads
};

// The rows in ascending byte order of their names, and their count.
QGX_EXPORT extern const SYSCALL_ENTRY entrySysCall[];
QGX_EXPORT extern const uint32_t countSysCall;

// How "SSystem::LockSystem" waits for one slice on the system lock: the
// wait's result (0 taken, 4 timed out, 1 failed). Replaceable for tests;
// returns the previous routine. Null restores the wait on
// SSystem::g_mutexGlobal.
using SystemLockWait = uint32_t (*)(uint32_t nMilliseconds);
QGX_EXPORT SystemLockWait SetSystemLockWait(SystemLockWait pfnWait);

// The window that owns the box of "SSystem::MessageBox": the window library
// installs this resolver at set-up; given the object of the call's window
// handle it answers the object cast to a window, or null. Without one the
// box is shown with no window. Returns the previous resolver.
using MessageBoxWindowResolver = MirelGL::MGLAbstractWindow* (*)(VSLObject* pObject);
QGX_EXPORT MessageBoxWindowResolver SetMessageBoxWindowResolver(MessageBoxWindowResolver pfn);

// The fixed error texts of the system calls.
QGX_EXPORT extern const char16_t* const g_pwszObjectCreationFailed;
QGX_EXPORT extern const char16_t* const g_pwszUnhandledThrow;

}  // namespace VCSMirel2Processor

// The handler of a name exactly as spelled ("SSystem::AtomicAdd"), or null.
QGX_EXPORT VCSMirel2Processor::SystemCallHandler vcsFindSystemCall(const char16_t* pwszName);

// A zero-terminated UTF-16 text at a VM address, checked for its first
// nCheck bytes (2: the first unit; 0: the start only) and read up to its NUL
// but never past the end of its memory object (a text without a NUL ends
// there); any address alignment. False when the check fails. The system
// calls, the thread natives and the binding libraries read their text
// arguments with it.
QGX_EXPORT bool vcsReadText(VCSMirel2Processor::Context* c, uint64_t nPointer,
                            SSystem::SString& strText, uint32_t nCheck = 2);
