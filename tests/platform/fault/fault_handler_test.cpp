/*
 * Raises real processor exceptions with inline x86-64 assembly and checks what the installed
 * filter receives and how its answer is carried out. A test describes the wanted reaction in a
 * Seen, and FilterScope publishes that as g_seen and installs TestFilter. The filter records the
 * exception there and edits the live context, from which the thread resumes. Cases that end the
 * process run as death tests.
 */
#include "platform/fault/fault_handler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/thread/thread_local_slot.h"

namespace {

// What the test filter saw, and what it should do.
struct Seen {
    int calls = 0;
    Platform::ExceptionRecord record{};
    Platform::FaultContext context{};
    uint64_t skip = 0;    // bytes to step over before continuing
    uint64_t setRbx = 0;  // a value to leave in rbx, when not 0
    bool clearTrap = false;
    int answer = Platform::kExceptionContinueExecution;
};
// Global because the filter is a bare function that receives only the exception pointers;
// expectations must read it after the fault.
Seen g_seen;

int TestFilter(Platform::ExceptionPointers* p) {
    ++g_seen.calls;
    // Both copies come before the edits below, so tests see the state at the fault and not the one
    // resumed.
    g_seen.record = *p->pRecord;
    g_seen.context = *p->pContext;
    // A fault leaves rip on the failing instruction, so resuming there unchanged would raise it
    // again.
    p->pContext->rip += g_seen.skip;
    if (g_seen.setRbx != 0) {
        p->pContext->rbx = g_seen.setRbx;
    }
    if (g_seen.clearTrap) {
        p->pContext->eflags &= ~Platform::kTrapFlag;
    }
    return g_seen.answer;
}

// Installs the test filter for one test, then puts back what was there.
struct FilterScope {
    explicit FilterScope(Seen seen) {
        // Filled before the filter goes in, which also resets the call count and the old record.
        g_seen = seen;
        previous = Platform::SetUnhandledExceptionFilter(&TestFilter);
    }
    ~FilterScope() { Platform::SetUnhandledExceptionFilter(previous); }
    Platform::UnhandledExceptionFilter previous;
};

// Loads through a null pointer with movq (%rax), %rbx (three bytes); what
// rbx then holds, as a filter that skips the load left it.
uint64_t LoadThroughNull() {
    uint64_t value = 0;
    // Clearing eax clears all of rax. Skipping the three-byte load resumes at the store, so the
    // rbx set by the filter ends up in value.
    asm volatile(
        "xorl %%eax, %%eax\n\t"
        "movq (%%rax), %%rbx\n\t"
        "movq %%rbx, %0"
        : "=m"(value)
        :
        : "rax", "rbx", "memory");
    return value;
}

}  // namespace

TEST(FaultHandler, SetReturnsThePreviousFilter) {
    Platform::UnhandledExceptionFilter before = Platform::SetUnhandledExceptionFilter(&TestFilter);
    EXPECT_EQ(Platform::SetUnhandledExceptionFilter(before), &TestFilter);
}

TEST(FaultHandler, AnAccessFaultReachesTheFilterWhichMayRepairAndContinue) {
    Seen seen;
    seen.skip = 3;  // movq (%rax), %rbx is three bytes
    seen.setRbx = 42;
    FilterScope scope(seen);
    uint64_t value = LoadThroughNull();
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.record.code, Platform::kExceptionAccessViolation);
    EXPECT_EQ(g_seen.record.signal, SIGSEGV);
    EXPECT_EQ(g_seen.record.faultAddress, 0u);
    EXPECT_EQ(g_seen.record.address, g_seen.context.rip);
    EXPECT_EQ(g_seen.record.threadId, Platform::GetCurrentThreadId());
    EXPECT_EQ(g_seen.context.rax, 0u);
    EXPECT_EQ(g_seen.context.cs, 0x33);
    EXPECT_NE(g_seen.context.rsp, 0u);
}

TEST(FaultHandler, IntegerDivisionByZeroHasItsCode) {
    Seen seen;
    seen.skip = 2;  // idivl %ecx
    FilterScope scope(seen);
    // cltd extends the 7 in eax into edx, making the dividend 7 and the zero in ecx the sole cause
    // of the exception.
    asm volatile(
        "xorl %%ecx, %%ecx\n\t"
        "movl $7, %%eax\n\t"
        "cltd\n\t"
        "idivl %%ecx"
        :
        :
        : "eax", "ecx", "edx");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.record.code, Platform::kExceptionIntegerDivideByZero);
    EXPECT_EQ(g_seen.record.signal, SIGFPE);
}

TEST(FaultHandler, BreakpointIsReportedAtTheInstructionItself) {
    Seen seen;
    seen.skip = 1;  // step over the 0xCC, as the reporter does
    FilterScope scope(seen);
    // The processor saves the address after int3, yet the record must point at the 0xCC byte
    // itself.
    asm volatile("int3");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.record.code, Platform::kExceptionBreakpoint);
    EXPECT_EQ(*reinterpret_cast<const unsigned char*>(g_seen.record.address), 0xCC);
}

TEST(FaultHandler, SingleStepTrapsAfterOneInstruction) {
    Seen seen;
    // The trap arrives after the nop with rip already past it, so nothing is skipped. Left set,
    // the flag would trap again after the next instruction and calls would exceed 1.
    seen.clearTrap = true;
    FilterScope scope(seen);
    asm volatile(
        "pushfq\n\t"
        "orq $0x100, (%%rsp)\n\t"
        "popfq\n\t"
        "nop"
        :
        :
        : "memory", "cc");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.record.code, Platform::kExceptionSingleStep);
    EXPECT_NE(g_seen.context.eflags & Platform::kTrapFlag, 0u);
}

TEST(FaultHandler, IllegalInstructionHasItsCode) {
    Seen seen;
    seen.skip = 2;  // ud2
    FilterScope scope(seen);
    asm volatile("ud2");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.record.code, Platform::kExceptionIllegalInstruction);
    EXPECT_EQ(g_seen.record.signal, SIGILL);
}

TEST(FaultHandler, FaultsOfOtherThreadsReachTheFilterToo) {
    Seen seen;
    seen.skip = 3;
    seen.setRbx = 7;
    FilterScope scope(seen);
    uint32_t faultingThread = 0;
    uint64_t value = 0;
    std::thread([&] {
        faultingThread = Platform::GetCurrentThreadId();
        value = LoadThroughNull();
    }).join();
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(g_seen.record.threadId, faultingThread);
}

namespace {
int Deeper(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth > (1 << 30)) {
        return 0;
    }
    // Adding after the call keeps every frame in use. At 512 bytes or more each, 8 MiB of stack
    // holds fewer than 16384 frames, far below the depth limit.
    return Deeper(depth + 1) + frame[0];
}
}  // namespace

// The overflowed stack has no room for a handler, so the filter can run only on a separate one.
TEST(FaultHandlerDeathTest, StackOverflowReachesTheFilterOnItsOwnStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Seen seen;
            seen.answer = Platform::kExceptionExecuteHandler;  // exit with the code
            FilterScope scope(seen);
            std::thread([] { Deeper(0); }).join();
        },
        testing::ExitedWithCode(0xFD), "");
}

TEST(FaultHandlerDeathTest, ContinueSearchFallsToTheSignalsDefaultAction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Seen seen;
            seen.answer = Platform::kExceptionContinueSearch;
            FilterScope scope(seen);
            asm volatile("movl $1, (%0)" : : "r"(static_cast<int*>(nullptr)) : "memory");
        },
        testing::KilledBySignal(SIGSEGV), "");
    // With no filter at all the default action applies as well; the change stays in the child
    // process.
    EXPECT_EXIT(
        {
            Platform::SetUnhandledExceptionFilter(nullptr);
            asm volatile("ud2");
        },
        testing::KilledBySignal(SIGILL), "");
}

TEST(FaultHandler, ModulePathAndTimer) {
    char path[4096];
    size_t n = Platform::GetModuleFileName(path, sizeof(path));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::strlen(path), n);
    EXPECT_NE(std::strstr(path, "qgx_platform_tests"), nullptr);
    char tiny[4];
    // Four bytes hold three characters and the terminator, which the returned length leaves out.
    EXPECT_EQ(Platform::GetModuleFileName(tiny, sizeof(tiny)), 3u);
    EXPECT_EQ(Platform::BeginTimerPeriod(1), 0u);
}
