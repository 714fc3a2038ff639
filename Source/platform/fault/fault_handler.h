// Processor faults (unhandled exceptions) from POSIX signals.
//
// The faulting thread's signal handler only records the fault and waits: the
// process's top-level filter runs on a reporter thread of its own, outside
// any signal handler, where it may show message boxes and write files. The
// filter's answer then decides on the faulting thread whether execution
// continues (with the possibly changed registers), the system's default
// action follows (the signal's own: end with a core dump), or the process
// ends at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {

// Exception codes, numbered as the engine's reports know them.
enum : uint32_t {
    kExceptionGuardPage = 0x80000001u,
    kExceptionDatatypeMisalignment = 0x80000002u,
    kExceptionBreakpoint = 0x80000003u,
    kExceptionSingleStep = 0x80000004u,
    kExceptionAccessViolation = 0xC0000005u,
    kExceptionInPageError = 0xC0000006u,
    kExceptionIllegalInstruction = 0xC000001Du,
    kExceptionInvalidDisposition = 0xC0000026u,
    kExceptionArrayBoundsExceeded = 0xC000008Cu,
    kExceptionFloatDenormalOperand = 0xC000008Du,
    kExceptionFloatDivideByZero = 0xC000008Eu,
    kExceptionFloatInexactResult = 0xC000008Fu,
    kExceptionFloatInvalidOperation = 0xC0000090u,
    kExceptionFloatOverflow = 0xC0000091u,
    kExceptionFloatStackCheck = 0xC0000092u,
    kExceptionFloatUnderflow = 0xC0000093u,
    kExceptionIntegerDivideByZero = 0xC0000094u,
    kExceptionIntegerOverflow = 0xC0000095u,
    kExceptionPrivilegedInstruction = 0xC0000096u,
    kExceptionStackOverflow = 0xC00000FDu,
};

// Trap flag of the flags register.
constexpr uint64_t kTrapFlag = 0x100;

// The registers of the faulting thread (x86-64). A filter may change them
// before it answers "continue execution".
struct FaultContext {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;  // for a breakpoint: the address of the breakpoint instruction
    uint64_t eflags;
    uint16_t cs, ds, es, fs, gs, ss;
};

struct ExceptionRecord {
    uint32_t code;          // one of the codes above
    uint32_t threadId;      // the faulting thread (Platform::GetCurrentThreadId form)
    uint64_t address;       // where it happened (the instruction)
    uint64_t faultAddress;  // the data address of an access fault, else 0
    int signal;             // the signal and its code that brought the fault
    int signalCode;
};

struct ExceptionPointers {
    ExceptionRecord* pRecord;
    FaultContext* pContext;
};

// Answers of a filter.
enum : int {
    kExceptionContinueExecution = -1,  // resume with the (changed) context
    kExceptionContinueSearch = 0,      // the system's default action
    kExceptionExecuteHandler = 1,      // end the process, the code as exit status
};

using UnhandledExceptionFilter = int (*)(ExceptionPointers* pInfo);

// Installs the process's top-level filter (null: faults take the default
// action) and returns the previous one. The first call installs the signal
// handlers and starts the reporter thread; every call also gives the calling
// thread an alternate signal stack, so that its stack overflows reach the
// filter too.
UnhandledExceptionFilter SetUnhandledExceptionFilter(UnhandledExceptionFilter filter);

// Runs on the reporter thread, after the filter, for a fault that ends the
// process (the filter did not resume it): the window service gives the
// desktop its display mode back there. Returns the previous hook.
using FatalFaultHook = void (*)();
FatalFaultHook SetFatalFaultHook(FatalFaultHook hook);

// Ends the process at once with the exit code: no destructors, no handlers.
[[noreturn]] void ExitProcess(uint32_t exitCode);

// Full path of the running program (zero-terminated, cut to size); returns
// its length, 0 when unknown.
size_t GetModuleFileName(char* buffer, size_t size);

// Asks for the given timer resolution in milliseconds; 0 is success. Timers
// and sleeps here already have that resolution, so there is nothing to change.
uint32_t BeginTimerPeriod(uint32_t milliseconds);

// A file the fault report writes (created or truncated, write-only).
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile() { Close(); }
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    bool Create(const char* path);
    // Writes everything or returns false.
    bool Write(const void* data, size_t size);
    void Close();

private:
    int m_fd = -1;
};

}  // namespace Platform
