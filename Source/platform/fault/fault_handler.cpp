/*
 * Turns fault signals into exception records and lets a filter decide, on a separate thread,
 * whether the program goes on. The signal handler fills one shared slot, sends a sequence byte
 * down a pipe and polls a second pipe for the same byte; the reporter thread runs the filter in
 * between. A busy flag admits one faulting thread at a time to the slot. Setting a filter starts
 * the reporter and installs the handlers, so nothing is caught before that.
 */
#include "platform/fault/fault_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/core/memory_probe.h"

namespace Platform {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
// Room for the handler to run on when the thread's own stack is used up.
constexpr size_t kAltStackSize = 64 * 1024;
// How long a faulting thread waits for the slot and for the filter's answer
// before the default action ends it (a report that cannot finish, say because
// the faulting thread holds a lock the reporter needs, must not hang forever).
constexpr int kWaitMilliseconds = 5 * 60 * 1000;

// The one fault being reported. Faulting threads take turns through g_busy.
struct FaultSlot {
    ExceptionRecord record;
    FaultContext context;
    // Written by the reporter before it returns the sequence byte, read by the faulting thread
    // only after that byte arrives.
    int answer;
    unsigned char sequence;
};

FaultSlot g_slot;
std::atomic<int> g_busy{0};
std::atomic<UnhandledExceptionFilter> g_filter{nullptr};
std::atomic<FatalFaultHook> g_fatalHook{nullptr};
std::atomic<pid_t> g_reporterPid{0};  // process the reporter thread runs in
std::atomic<pid_t> g_reporterTid{0};
// In both pairs index 0 is the read end and 1 the write end; -1 means not opened yet.
int g_toReporter[2] = {-1, -1};
int g_fromReporter[2] = {-1, -1};
bool g_handlersInstalled = false;
std::mutex g_installMutex;

pid_t CurrentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void SleepMilliseconds(int ms) {
    // 1500 ms becomes 1 s and 500,000,000 ns. nanosleep writes the time left back into ts, so an
    // interrupted sleep resumes with the rest instead of starting over.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- the reporter thread ---------------------------------------------------

void* ReporterMain(void*) {
    g_reporterTid.store(CurrentTid());
    for (;;) {
        unsigned char sequence;
        ssize_t n = read(g_toReporter[0], &sequence, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return nullptr;
        }
        // These point into the shared slot, so the filter's changes to the context are what
        // OnFault later writes back to the registers.
        ExceptionPointers pointers{&g_slot.record, &g_slot.context};
        UnhandledExceptionFilter filter = g_filter.load();
        g_slot.answer = filter != nullptr ? filter(&pointers) : kExceptionContinueSearch;
        if (g_slot.answer != kExceptionContinueExecution) {
            // The process ends: give back what must not outlive it.
            FatalFaultHook hook = g_fatalHook.load();
            if (hook != nullptr) {
                hook();
            }
        }
        // Sent last: once the byte is out, the faulting thread may read the answer and free the
        // slot.
        while (write(g_fromReporter[1], &sequence, 1) < 0 && errno == EINTR) {
        }
    }
}

// Makes both pipes and a detached reporter thread; on failure the globals hold their former
// descriptors and the new ones are closed. Called with g_installMutex held.
bool StartReporter() {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(from, O_CLOEXEC) != 0) {
        close(to[0]);
        close(to[1]);
        return false;
    }
    // The reporter takes no asynchronous signals; the fault signals stay open
    // so that a fault of its own ends the process instead of waiting on itself.
    sigset_t all, previous;
    sigfillset(&all);
    for (int sig : kFaultSignals) {
        sigdelset(&all, sig);
    }
    // A new thread inherits its creator's mask, so the mask is set before pthread_create and put
    // back after it.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // The globals must be in place before the thread starts, because it reads g_toReporter at
    // once.
    int oldTo[2] = {g_toReporter[0], g_toReporter[1]};
    int oldFrom[2] = {g_fromReporter[0], g_fromReporter[1]};
    g_toReporter[0] = to[0];
    g_toReporter[1] = to[1];
    g_fromReporter[0] = from[0];
    g_fromReporter[1] = from[1];
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, &ReporterMain, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        for (int fd : {to[0], to[1], from[0], from[1]}) {
            close(fd);
        }
        g_toReporter[0] = oldTo[0];
        g_toReporter[1] = oldTo[1];
        g_fromReporter[0] = oldFrom[0];
        g_fromReporter[1] = oldFrom[1];
        return false;
    }
    // Pipes inherited from a parent process (whose reporter does not exist
    // here) are of no use any more.
    for (int fd : {oldTo[0], oldTo[1], oldFrom[0], oldFrom[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Stored last, since OnFault uses the reporter only when this equals its own process id.
    g_reporterPid.store(getpid());
    return true;
}

// ---- alternate signal stacks -------------------------------------------------

struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
        if (memory != nullptr) {
            // Unregistered before the unmapping; otherwise a later signal on this thread would be
            // delivered on memory that is gone.
            stack_t disable{};
            disable.ss_flags = SS_DISABLE;
            sigaltstack(&disable, nullptr);
            munmap(memory, kAltStackSize);
        }
    }
};
thread_local AltStack t_altStack;

// Serves the calling thread only. On failure memory stays null, so the next call tries again.
void EnsureAltStack() {
    if (t_altStack.memory != nullptr) {
        return;
    }
    void* memory =
        mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAltStackSize);
        return;
    }
    t_altStack.memory = memory;
}

// ---- from signals to exceptions -------------------------------------------------

uint8_t ByteAt(uint64_t address, bool* pOk) {
    uint8_t byte = 0;
    *pOk = ReadMemorySafely(reinterpret_cast<const void*>(address), &byte, 1) == 1;
    return byte;
}

// Instructions that only the kernel may run (the processor's general
// protection fault, which arrives as SIGSEGV from the kernel).
bool IsPrivilegedInstruction(uint64_t rip) {
    uint8_t code[2];
    if (ReadMemorySafely(reinterpret_cast<const void*>(rip), code, 2) != 2) {
        return false;
    }
    switch (code[0]) {
        case 0xF4:  // hlt
        case 0xFA:  // cli
        case 0xFB:  // sti
        case 0xE4:
        case 0xE5:
        case 0xE6:
        case 0xE7:  // in, out with an immediate port
        case 0xEC:
        case 0xED:
        case 0xEE:
        case 0xEF:  // in, out through dx
        case 0x6C:
        case 0x6D:
        case 0x6E:
        case 0x6F:  // ins, outs
            return true;
        case 0x0F:
            // clts, invd, wbinvd, wrmsr, rdmsr, mov to or from cr and dr, lgdt and friends
            return code[1] == 0x06 || code[1] == 0x08 || code[1] == 0x09 || code[1] == 0x30 ||
                   code[1] == 0x32 || (code[1] >= 0x20 && code[1] <= 0x23) || code[1] == 0x01;
        default:
            return false;
    }
}

uint32_t FloatCode(const siginfo_t* si, const ucontext_t* uc) {
    uint32_t mxcsr = 0;
    uint16_t x87Status = 0;
    if (uc->uc_mcontext.fpregs != nullptr) {
        mxcsr = uc->uc_mcontext.fpregs->mxcsr;
        x87Status = uc->uc_mcontext.fpregs->swd;
    }
    switch (si->si_code) {
        case FPE_INTDIV:
            return kExceptionIntegerDivideByZero;
        case FPE_INTOVF:
            return kExceptionIntegerOverflow;
        case FPE_FLTDIV:
            return kExceptionFloatDivideByZero;
        case FPE_FLTOVF:
            return kExceptionFloatOverflow;
        case FPE_FLTRES:
            return kExceptionFloatInexactResult;
        case FPE_FLTSUB:
            return kExceptionArrayBoundsExceeded;
        case FPE_FLTINV:
            // Bit 0x40 of the x87 status word is the stack fault flag: 0x41 gives a stack check,
            // 0x01 an invalid operation.
            return (x87Status & 0x40) != 0 ? kExceptionFloatStackCheck
                                           : kExceptionFloatInvalidOperation;
        case FPE_FLTUND:
            // The kernel files a denormal operand under underflow.
            if (((mxcsr & 0x02) && !(mxcsr & 0x10)) ||
                ((x87Status & 0x02) && !(x87Status & 0x10))) {
                // The denormal flag is 0x02 and the underflow flag 0x10. An mxcsr of 0x1F82 has
                // only the first and lands here; 0x1F92 has both and, with a clear x87 status,
                // counts as underflow.
                return kExceptionFloatDenormalOperand;
            }
            return kExceptionFloatUnderflow;
        default:
            return kExceptionFloatInvalidOperation;
    }
}

uint32_t CodeOf(int sig, const siginfo_t* si, const ucontext_t* uc) {
    const greg_t* gregs = uc->uc_mcontext.gregs;
    switch (sig) {
        case SIGSEGV: {
            // The kernel gives no usable address with this code, so the instruction at rip
            // decides.
            if (si->si_code == SI_KERNEL) {
                return IsPrivilegedInstruction(static_cast<uint64_t>(gregs[REG_RIP]))
                           ? kExceptionPrivilegedInstruction
                           : kExceptionAccessViolation;
            }
            // An access just beside the stack pointer is the stack running
            // into its guard.
            uint64_t at = reinterpret_cast<uint64_t>(si->si_addr);
            uint64_t rsp = static_cast<uint64_t>(gregs[REG_RSP]);
            // Within 64 KiB on either side counts. With rsp at 0x7FFC00010000, an access at
            // 0x7FFC0000FFF8 is a stack overflow, while one at 0x10 is an access violation.
            if ((si->si_code == SEGV_MAPERR || si->si_code == SEGV_ACCERR) && at + 65536 >= rsp &&
                at <= rsp + 65536) {
                return kExceptionStackOverflow;
            }
            return kExceptionAccessViolation;
        }
        case SIGBUS:
            return si->si_code == BUS_ADRALN ? kExceptionDatatypeMisalignment
                                             : kExceptionInPageError;
        case SIGFPE:
            return FloatCode(si, uc);
        case SIGILL:
            return si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG
                       ? kExceptionPrivilegedInstruction
                       : kExceptionIllegalInstruction;
        case SIGTRAP:
            return si->si_code == TRAP_TRACE ? kExceptionSingleStep : kExceptionBreakpoint;
        default:
            return kExceptionAccessViolation;
    }
}

void ReadContext(const ucontext_t* uc, FaultContext* c) {
    const greg_t* g = uc->uc_mcontext.gregs;
    c->rax = static_cast<uint64_t>(g[REG_RAX]);
    c->rbx = static_cast<uint64_t>(g[REG_RBX]);
    c->rcx = static_cast<uint64_t>(g[REG_RCX]);
    c->rdx = static_cast<uint64_t>(g[REG_RDX]);
    c->rsi = static_cast<uint64_t>(g[REG_RSI]);
    c->rdi = static_cast<uint64_t>(g[REG_RDI]);
    c->rbp = static_cast<uint64_t>(g[REG_RBP]);
    c->rsp = static_cast<uint64_t>(g[REG_RSP]);
    c->r8 = static_cast<uint64_t>(g[REG_R8]);
    c->r9 = static_cast<uint64_t>(g[REG_R9]);
    c->r10 = static_cast<uint64_t>(g[REG_R10]);
    c->r11 = static_cast<uint64_t>(g[REG_R11]);
    c->r12 = static_cast<uint64_t>(g[REG_R12]);
    c->r13 = static_cast<uint64_t>(g[REG_R13]);
    c->r14 = static_cast<uint64_t>(g[REG_R14]);
    c->r15 = static_cast<uint64_t>(g[REG_R15]);
    c->rip = static_cast<uint64_t>(g[REG_RIP]);
    c->eflags = static_cast<uint64_t>(g[REG_EFL]);
    // cs, gs, fs and (on newer kernels) ss, 16 bits each.
    uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    // For example, 0x002B000000000033 unpacks to cs 0x33, gs 0, fs 0 and ss 0x2B.
    c->cs = static_cast<uint16_t>(segments);
    c->gs = static_cast<uint16_t>(segments >> 16);
    c->fs = static_cast<uint16_t>(segments >> 32);
    c->ss = static_cast<uint16_t>(segments >> 48);
    uint16_t ds, es;
    asm volatile("mov %%ds, %0" : "=r"(ds));
    asm volatile("mov %%es, %0" : "=r"(es));
    c->ds = ds;
    c->es = es;
    // Zero is taken to mean that the kernel left the field unfilled; the handler's own ss stands
    // in.
    if (c->ss == 0) {
        uint16_t ss;
        asm volatile("mov %%ss, %0" : "=r"(ss));
        c->ss = ss;
    }
}

// Puts back only the general registers, rip and the flags. Changes a filter makes to the segment
// fields are dropped.
void WriteContext(const FaultContext* c, ucontext_t* uc) {
    greg_t* g = uc->uc_mcontext.gregs;
    g[REG_RAX] = static_cast<greg_t>(c->rax);
    g[REG_RBX] = static_cast<greg_t>(c->rbx);
    g[REG_RCX] = static_cast<greg_t>(c->rcx);
    g[REG_RDX] = static_cast<greg_t>(c->rdx);
    g[REG_RSI] = static_cast<greg_t>(c->rsi);
    g[REG_RDI] = static_cast<greg_t>(c->rdi);
    g[REG_RBP] = static_cast<greg_t>(c->rbp);
    g[REG_RSP] = static_cast<greg_t>(c->rsp);
    g[REG_R8] = static_cast<greg_t>(c->r8);
    g[REG_R9] = static_cast<greg_t>(c->r9);
    g[REG_R10] = static_cast<greg_t>(c->r10);
    g[REG_R11] = static_cast<greg_t>(c->r11);
    g[REG_R12] = static_cast<greg_t>(c->r12);
    g[REG_R13] = static_cast<greg_t>(c->r13);
    g[REG_R14] = static_cast<greg_t>(c->r14);
    g[REG_R15] = static_cast<greg_t>(c->r15);
    g[REG_RIP] = static_cast<greg_t>(c->rip);
    g[REG_EFL] = static_cast<greg_t>(c->eflags);
}

// Restores the signal's default action; the signal, raised again, is
// delivered as soon as the handler returns (a fault would recur anyway).
void FallToDefault(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);
}

// Waits for the reporter's answer to the given sequence; false on timeout.
bool AwaitAnswer(unsigned char sequence) {
    int waited = 0;
    for (;;) {
        pollfd fd{g_fromReporter[0], POLLIN, 0};
        int step = 1000;
        int n = poll(&fd, 1, step);
        if (n < 0 && errno != EINTR) {
            return false;
        }
        if (n > 0) {
            unsigned char got;
            ssize_t r = read(g_fromReporter[0], &got, 1);
            if (r == 1 && got == sequence) {
                return true;
            }
            if (r == 0) {
                return false;
            }
            continue;  // an answer left over from a fault that timed out
        }
        waited += step;
        if (waited >= kWaitMilliseconds) {
            return false;
        }
    }
}

// The signal handler: everything here is async-signal-safe. It records the
// fault, hands it to the reporter thread and carries out the answer.
void OnFault(int sig, siginfo_t* si, void* raw) {
    int savedErrno = errno;
    auto* uc = static_cast<ucontext_t*>(raw);
    pid_t tid = CurrentTid();
    // No report is possible without a filter, in a forked child, which has no copy of the reporter
    // thread, or on the reporter itself, which would wait for its own answer.
    if (g_filter.load() == nullptr || g_reporterPid.load() != getpid() ||
        g_reporterTid.load() == tid) {
        FallToDefault(sig);
        errno = savedErrno;
        return;
    }
    // An exchange that returns 0 has claimed the slot. Otherwise the thread naps 10 ms and tries
    // again, so 30,000 naps make up the limit.
    for (int waited = 0; g_busy.exchange(1) != 0; waited += 10) {
        if (waited >= kWaitMilliseconds) {
            FallToDefault(sig);
            errno = savedErrno;
            return;
        }
        SleepMilliseconds(10);
    }
    ExceptionRecord& record = g_slot.record;
    FaultContext& context = g_slot.context;
    ReadContext(uc, &context);
    record.code = CodeOf(sig, si, uc);
    record.threadId = static_cast<uint32_t>(tid);
    record.signal = sig;
    record.signalCode = si->si_code;
    record.faultAddress =
        (sig == SIGSEGV || sig == SIGBUS) ? reinterpret_cast<uint64_t>(si->si_addr) : 0;
    // After int3 the processor points past it; report it where it stands.
    if (record.code == kExceptionBreakpoint && si->si_code == SI_KERNEL) {
        bool ok;
        // An int3 at 0x401000 leaves rip at 0x401001; the 0xCC byte just before confirms it and
        // the report says 0x401000. The filter sees the lowered rip too, so it must move it
        // forward if continuing is not to run the int3 again.
        if (ByteAt(context.rip - 1, &ok) == 0xCC && ok) {
            context.rip -= 1;
        }
    }
    record.address = context.rip;
    g_slot.answer = kExceptionContinueSearch;
    // The byte differs from that of the fault before, so a late answer is not taken for this one.
    unsigned char sequence = ++g_slot.sequence;
    bool answered = false;
    if (write(g_toReporter[1], &sequence, 1) == 1) {
        answered = AwaitAnswer(sequence);
    }
    int answer = answered ? g_slot.answer : kExceptionContinueSearch;
    // The code is copied out and the registers are restored while the slot is still held; once
    // g_busy is 0 another thread may overwrite it.
    uint32_t code = record.code;
    if (answer == kExceptionContinueExecution) {
        WriteContext(&context, uc);
    }
    g_busy.store(0);
    if (answer == kExceptionExecuteHandler) {
        _exit(static_cast<int>(code));
    }
    if (answer != kExceptionContinueExecution) {
        FallToDefault(sig);
    }
    errno = savedErrno;
}

void InstallHandlers() {
    for (int sig : kFaultSignals) {
        struct sigaction action {};
        action.sa_sigaction = &OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int other : kFaultSignals) {
            // Blocking the fault signals keeps the one raised by FallToDefault pending until the
            // handler returns. A real fault inside the handler ends the process, since the kernel
            // does not hold back a blocked synchronous fault.
            sigaddset(&action.sa_mask, other);
        }
        sigaction(sig, &action, nullptr);
    }
}

}  // namespace

FatalFaultHook SetFatalFaultHook(FatalFaultHook hook) {
    return g_fatalHook.exchange(hook);
}

UnhandledExceptionFilter SetUnhandledExceptionFilter(UnhandledExceptionFilter filter) {
    std::lock_guard<std::mutex> lock(g_installMutex);
    UnhandledExceptionFilter previous = g_filter.exchange(filter);
    // True on first use and in a forked child, which inherits the handlers but not the thread. If
    // the start fails, g_reporterPid stays unequal and the next call tries again.
    if (g_reporterPid.load() != getpid()) {
        g_reporterTid.store(0);
        StartReporter();
    }
    if (!g_handlersInstalled) {
        InstallHandlers();
        g_handlersInstalled = true;
    }
    EnsureAltStack();
    return previous;
}

// Ends at once: no atexit handlers, static destructors or flushing of stdio buffers.
void ExitProcess(uint32_t exitCode) {
    _exit(static_cast<int>(exitCode));
}

size_t GetModuleFileName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    // readlink adds no terminator and cuts a long path silently, hence the spare byte: with size
    // 8, /usr/bin/app comes back as /usr/bi and 7.
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n <= 0) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[n] = '\0';
    return static_cast<size_t>(n);
}

// Does nothing and reports 0 whatever the period.
uint32_t BeginTimerPeriod(uint32_t) {
    return 0;
}

bool ReportFile::Create(const char* path) {
    // An earlier file is closed first so that its descriptor is not lost.
    Close();
    m_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return m_fd >= 0;
}

// Repeats after short writes: of 100 bytes, a write that takes 60 is followed by one for the other
// 40. With no open file the result is false, even for size 0.
bool ReportFile::Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0 && m_fd >= 0) {
        ssize_t n = write(m_fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return m_fd >= 0;
}

// Resetting m_fd makes a second call do nothing and lets Write see that no file is open.
void ReportFile::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

}  // namespace Platform
