/*
 * Emits short stubs with m_asm, runs them as native code on m_context and compares the registers,
 * flags and IP they leave behind. A typical test keeps the position Begin() returns, emits
 * operations, closes the stub with EmitExit and passes the position to Run. Operations that can
 * fault return a branch to patch to a ColdExit, or take that exit as an argument, and its flag and
 * IP show which path ran. Other tests count checks or reloads in the emitted text. Context state
 * survives between runs, so tests reset the fields they depend on.
 */
#include "common/jit/jit_x86_generic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "jit_x86_test_support.h"

using namespace JitTest;
using JitTest::CodePos;
using namespace VCSMirel2Processor;

namespace {

using X86Generic = X86Bench;

// Inline shifts and additions by constants give the interpreter's results,
// counts of 64 and more included.
TEST_F(X86Generic, ShiftsAndAddsByConstants) {
    enum Op { SAR, SHR, SHL, ADD };
    struct Case {
        Op op;
        uint64_t nValue;
        int32_t nCount;
        uint64_t nExpected;
    };
    // The processor masks 64-bit shift counts to six bits, so 64 would shift by 0 and 65 by 1; the
    // rows demand full shifts instead, such as 1 << 65 giving 0 and an arithmetic shift by 64
    // leaving copies of the sign. Shifting 0x8000000000000000 right arithmetically by 33 moves bit
    // 63 to bit 30 and fills everything above it, giving 0xFFFFFFFFC0000000. The additions carry
    // and borrow across bit 32 and wrap at 64 bits.
    const Case cases[] = {
        {SAR, ~0ull, 40, ~0ull},
        {SAR, 0x8000000000000000ull, 33, 0xFFFFFFFFC0000000ull},
        {SAR, 0x8000000000000000ull, 64, ~0ull},
        {SAR, 0x4000000000000000ull, 200, 0},
        {SHR, 0x8000000000000000ull, 33, 0x40000000ull},
        {SHR, ~0ull, 64, 0},
        {SHR, 0x1234, 0, 0x1234},
        {SHL, 0x123456789ull, 32, 0x2345678900000000ull},
        {SHL, 1, 63, 0x8000000000000000ull},
        {SHL, 1, 65, 0},
        {ADD, 0x100000000ull, -1, 0xFFFFFFFFull},
        {ADD, 0xFFFFFFFFull, 1, 0x100000000ull},
        {ADD, ~0ull, 1, 0},
    };
    std::vector<CodePos> stubs;
    // The stubs are all emitted before the first one runs, and their positions are kept in the
    // order of the table, so index i names both a stub and its expected result.
    for (const Case& c : cases) {
        CodePos p = Begin();
        switch (c.op) {
            case SAR:
                m_asm.ShiftRightArithImm(2, 1, uint32_t(c.nCount), false);
                break;
            case SHR:
                m_asm.ShiftRightLogicalImm(2, 1, uint32_t(c.nCount), false);
                break;
            case SHL:
                m_asm.ShiftLeftImm(2, 1, uint32_t(c.nCount), false);
                break;
            case ADD:
                m_asm.AddImm(2, 1, c.nCount, false);
                break;
        }
        // With -1 the exit stores no IP; only the registers matter in this test.
        m_asm.EmitExit(-1);
        stubs.push_back(p);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        m_context.regs[1] = cases[i].nValue;
        // A filler that no row expects, so a stub that writes nothing fails. This matters most for
        // the shift by 0, which still has to copy r1 to r2.
        m_context.regs[2] = 0x5555;
        Run(stubs[i]);
        EXPECT_EQ(m_context.regs[2], cases[i].nExpected) << "case " << i;
        // Source and destination differ, so the source must come through unchanged.
        EXPECT_EQ(m_context.regs[1], cases[i].nValue);
    }
}

// The last argument makes an operation work on a register and its successor: from r2 = 10 and r3 =
// 20, adding 5 gives 15 and 25 in r6 and r7, and shifting left by 4 gives 160 and 320 in r10 and
// r11. The halves hold different values, so using one half twice would show.
TEST_F(X86Generic, PairedOperationsWorkOnBothHalves) {
    CodePos p = Begin();
    m_asm.Move(4, 2, true);
    m_asm.AddImm(6, 2, 5, true);
    m_asm.ShiftLeftImm(10, 2, 4, true);
    m_asm.EmitExit(-1);
    m_context.regs[2] = 10;
    m_context.regs[3] = 20;
    Run(p);
    EXPECT_EQ(m_context.regs[4], 10u);
    EXPECT_EQ(m_context.regs[5], 20u);
    EXPECT_EQ(m_context.regs[6], 15u);
    EXPECT_EQ(m_context.regs[7], 25u);
    EXPECT_EQ(m_context.regs[10], 160u);
    EXPECT_EQ(m_context.regs[11], 320u);
}

// An unchanged position means that not one byte was emitted. No stub is opened, because there is
// nothing to run.
TEST_F(X86Generic, MoveOntoItselfEmitsNothing) {
    CodePos p = m_asm.GetPosition();
    m_asm.Move(5, 5, false);
    m_asm.Move(6, 6, true);
    EXPECT_EQ(m_asm.GetPosition(), p);
}

TEST_F(X86Generic, MoveImm64AndMove) {
    CodePos p = Begin();
    // The low word comes before the high word in the arguments. The three constants need different
    // treatment: this one uses all 64 bits, the next is -2 and can be sign-extended from 32 bits,
    // and 0x80000000 must be zero-extended, since sign extension would give 0xFFFFFFFF80000000.
    m_asm.MoveImm64(1, 0x89ABCDEF, 0x01234567);
    m_asm.MoveImm64(2, 0xFFFFFFFE, 0xFFFFFFFF);
    m_asm.MoveImm64(3, 0x80000000, 0);
    m_asm.Move(4, 1, false);
    m_asm.EmitExit(-1);
    Run(p);
    EXPECT_EQ(m_context.regs[1], 0x0123456789ABCDEFull);
    EXPECT_EQ(m_context.regs[2], 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(m_context.regs[3], 0x80000000ull);
    EXPECT_EQ(m_context.regs[4], 0x0123456789ABCDEFull);
}

// Entry saves the callee-saved registers, keeps rsp aligned and clears the
// member slots; exits restore them and store the IP unless it is -1.
TEST_F(X86Generic, EntryAndExit) {
    // The entry emitted at p and the exit that follows it form one complete stub, which is also
    // run below.
    CodePos p = m_asm.GetPosition();
    m_asm.EmitEntry();
    // At a call rsp is a multiple of 16, and the return address makes it 8 off. Six pushes (48
    // bytes) and 0x28 (40 bytes) bring the total to 96, so calls made from inside the stub start
    // aligned again. rdi carries the first argument, the context, and rbx keeps it from then on,
    // which is why context fields appear as [rbx + offset] in the texts the other tests compare.
    EXPECT_EQ(TextSince(p),
              "push rbp; push r15; push r14; push r13; push r12; push rbx; sub rsp, 0x28; "
              "mov rbx, rdi; mov qword ptr [rsp], 1");
    CodePos pExit = m_asm.GetPosition();
    m_asm.EmitExit(-1);
    // The pops must mirror the pushes in reverse order, after the 0x28 bytes are released;
    // otherwise the caller would get its registers back swapped.
    EXPECT_EQ(TextSince(pExit),
              "add rsp, 0x28; pop rbx; pop r12; pop r13; pop r14; pop r15; pop rbp; ret");

    CodePos pSecond = Begin();
    m_asm.EmitExit(0x1234);
    // A value neither stub writes: it has to survive the exit with -1 and be replaced by 0x1234 in
    // the second run.
    m_context.ipOffset = 77;
    Run(p);
    EXPECT_EQ(m_context.ipOffset, 77u);
    Run(pSecond);
    EXPECT_EQ(m_context.ipOffset, 0x1234u);
}

// Filled in by RecordFrame during the call and read after the run, because alignment at the call
// can't be seen from the registers the stub leaves.
uintptr_t g_nFrameAtCall = 0;
// With a frame pointer, the frame address lies 16 bytes below the caller's rsp at the call: 8 for
// the return address and 8 for the saved rbp. It is thus a multiple of 16 exactly when rsp was.
// The sum written to d shows that both pointers arrived in the right order.
__attribute__((noinline)) void RecordFrame(uint64_t* d, const uint64_t* s) {
    g_nFrameAtCall = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    *d = *s + 1;
}
// Adding ipHandle to the result proves that the first argument really is the context, and the
// signed v shows that a negative immediate keeps its sign.
void TakeContext(VMContext* c, uint64_t* a, const uint64_t* b, int64_t v) {
    *a = *b + uint64_t(v) + c->ipHandle;
}

// Register numbers given to the call primitives reach the routine as pointers to those registers
// in the context: 3 and 4 become the d and s of RecordFrame, so r3 = 41 + 1. The calls share one
// stub, so each must leave the context pointer intact for the next.
TEST_F(X86Generic, RoutineCallsPassSystemVArguments) {
    CodePos p = Begin();
    m_asm.CallRoutine2(reinterpret_cast<const void*>(&RecordFrame), 3, 4);
    m_asm.CallRoutine3(reinterpret_cast<const void*>(&VCSMirel2JIT::RoutineMaskMove), 5, 6, 7);
    m_asm.CallRoutineImm(reinterpret_cast<const void*>(&VCSMirel2JIT::RoutineAddImm), 8 + 2, 4, -3);
    m_asm.CallRoutineContext(reinterpret_cast<const void*>(&TakeContext), 11, 4, -1);
    m_asm.CallRoutine1(reinterpret_cast<const void*>(&VCSMirel2JIT::RoutineNeg), 12);
    m_asm.EmitExit(-1);
    m_context.regs[4] = 41;
    m_context.regs[5] = 0xFF00;
    m_context.regs[6] = 0x0FF0;
    m_context.regs[7] = 0x00F0;
    m_context.regs[12] = 9;
    Run(p);
    EXPECT_EQ(m_context.regs[3], 42u);
    EXPECT_EQ(g_nFrameAtCall % 16, 0u) << "rsp 16-byte aligned at the call";
    // 0xFFF0 is 0xFF00 with the bits selected by the mask 0x00F0 taken from 0x0FF0.
    EXPECT_EQ(m_context.regs[5], 0xFFF0u);
    EXPECT_EQ(m_context.regs[10], 38u);
    // r4 is 41 and the immediate -1, hence 40; the rest is the handle the context starts with.
    EXPECT_EQ(m_context.regs[11], 40u + 0x01000000u);
    EXPECT_EQ(m_context.regs[12], uint64_t(-9));
}

TEST_F(X86Generic, RaiseFlagsIsALockedOr) {
    // Raising no flags must emit nothing, which the unchanged position shows.
    CodePos p = m_asm.GetPosition();
    m_asm.EmitRaiseFlags(0);
    EXPECT_EQ(m_asm.GetPosition(), p);
    CodePos pStub = Begin();
    CodePos pOr = m_asm.GetPosition();
    m_asm.EmitRaiseFlags(0x1000);
    // A locked OR is one atomic read-modify-write, so a flag set by another thread at the same
    // moment is not lost, as it could be with a separate load and store. The run below shows that
    // the earlier 0x4 survives.
    EXPECT_EQ(TextSince(pOr), "lock or dword ptr [rbx + 0x1468], 0x1000");
    m_asm.EmitExit(-1);
    m_context.flags = 0x4;
    Run(pStub);
    EXPECT_EQ(m_context.flags, 0x1004u);
}

// A code address in a register holds the segment handle in its high word and the offset in its low
// word. The stubs end in EmitExit(-1) so that the exit doesn't overwrite the IP that the jump has
// just stored.
TEST_F(X86Generic, JumpRegisterAndSystemCalls) {
    CodePos pSame = Begin();
    m_asm.JumpRegister(1);
    m_asm.EmitExit(-1);
    CodePos pSys = Begin();
    m_asm.SysCall(0x77);
    m_asm.EmitExit(-1);
    CodePos pSysReg = Begin();
    m_asm.SysCallRegister(2);
    m_asm.EmitExit(-1);

    // The handle equals the context's current one, so just the offset changes and no flag is
    // raised. The next target differs in its handle, so the new handle is stored as well and the
    // far jump is flagged.
    m_context.regs[1] = (uint64_t(0x01000000) << 32) | 0x40;
    Run(pSame);
    EXPECT_EQ(m_context.ipOffset, 0x40u);
    EXPECT_EQ(m_context.flags, 0u);
    m_context.regs[1] = (uint64_t(0x01000002) << 32) | 0x80;
    Run(pSame);
    EXPECT_EQ(m_context.ipOffset, 0x80u);
    EXPECT_EQ(m_context.ipHandle, 0x01000002u);
    EXPECT_EQ(m_context.flags, FLAG_FAR_JUMP);

    // Flags are raised by OR, so the far jump from the previous run would otherwise still be
    // there.
    m_context.flags = 0;
    Run(pSys);
    EXPECT_EQ(m_context.sysCallNumber, 0x77u);
    EXPECT_EQ(m_context.flags, FLAG_SYSTEM_CALL);
    m_context.flags = 0;
    // Only the low word is the call number: the upper half is filled to show that it is dropped.
    m_context.regs[2] = 0x1234567800000099ull;
    Run(pSysReg);
    EXPECT_EQ(m_context.sysCallNumber, 0x99u);
    EXPECT_EQ(m_context.flags, FLAG_SYSTEM_CALL);
}

TEST_F(X86Generic, BranchesAndZeroChecks) {
    CodePos p = Begin();
    // The shared target of the four checks. Its code is not in the way of the stub: a run that
    // passes the checks goes on to the branch below and never meets it.
    CodePos pCold = ColdExit(FLAG_ZERO_DIVISION, 0x10);
    m_asm.EmitZeroCheck64(2, pCold);
    m_asm.EmitZeroCheck32(3, pCold);
    m_asm.EmitDivideOverflowCheck(4, 5, false, pCold);
    // With true only the low word of the divisor counts, so 0x12345678FFFFFFFF is -1 here, while
    // the check above compares all 64 bits of r5.
    m_asm.EmitDivideOverflowCheck(4, 6, true, pCold);
    // The target isn't known yet, so the branch is emitted with a null target and patched once the
    // code for a set bit begins.
    CodePos pSet = m_asm.EmitBranchOnBit(1, true, nullptr);
    m_asm.MoveImm64(7, 1, 0);  // bit clear: r7 = 1
    m_asm.EmitExit(0x20);
    m_asm.PatchBranch(pSet, m_asm.GetPosition());
    m_asm.MoveImm64(7, 2, 0);  // bit set: r7 = 2
    m_asm.EmitExit(0x30);

    struct Case {
        uint64_t r1, r2, r3, r4, r5, r6;
        uint32_t nFlags, nIp;
        uint64_t r7;
    };
    const uint64_t kMin = 0x8000000000000000ull;
    // The fourth row separates the zero checks: 0x100000000 is nonzero as 64 bits and passes for
    // r2, but its low word is zero and r3 goes cold. The next two overflow as INT64_MIN / -1,
    // first through the full divisor and then through its low word. The last two miss narrowly:
    // the divisor is -2, or the dividend is one above the minimum.
    const Case cases[] = {
        {0, 1, 1, 5, 1, 1, 0, 0x20, 1},
        {1, 1, 1, 5, 1, 1, 0, 0x30, 2},
        {1, 0, 1, 5, 1, 1, FLAG_ZERO_DIVISION, 0x10, 0},
        {1, 0x100000000ull, 0x100000000ull, 5, 1, 1, FLAG_ZERO_DIVISION, 0x10, 0},
        {1, 1, 1, kMin, ~0ull, 1, FLAG_ZERO_DIVISION, 0x10, 0},
        {1, 1, 1, kMin, 1, 0x12345678FFFFFFFFull, FLAG_ZERO_DIVISION, 0x10, 0},
        {1, 1, 1, kMin, 1, 0xFFFFFFFEull, 0, 0x30, 2},
        {1, 1, 1, kMin + 1, ~0ull, ~0ull, 0, 0x30, 2},
    };
    for (const Case& c : cases) {
        m_context.regs[1] = c.r1;
        m_context.regs[2] = c.r2;
        m_context.regs[3] = c.r3;
        m_context.regs[4] = c.r4;
        m_context.regs[5] = c.r5;
        m_context.regs[6] = c.r6;
        // Zero means that neither branch side ran, which is what the cold rows expect.
        m_context.regs[7] = 0;
        m_context.flags = 0;
        Run(p);
        EXPECT_EQ(m_context.flags, c.nFlags) << &c - cases;
        EXPECT_EQ(m_context.ipOffset, c.nIp) << &c - cases;
        EXPECT_EQ(m_context.regs[7], c.r7) << &c - cases;
    }
}

// An interrupt can be requested in two places, the context's own flags and the process-wide mask,
// and the check has to go cold for either. The cold exit raises no flag of its own, so the IP
// alone tells the paths apart: 0x55 straight through, 0x44 cold.
TEST_F(X86Generic, InterruptCheck) {
    CodePos p = Begin();
    CodePos pCold = ColdExit(0, 0x44);
    m_asm.EmitInterruptCheck(pCold);
    m_asm.EmitExit(0x55);
    Run(p);
    EXPECT_EQ(m_context.ipOffset, 0x55u);
    m_context.flags = FLAG_INTERRUPT_REQUEST;
    Run(p);
    EXPECT_EQ(m_context.ipOffset, 0x44u);
    m_context.flags = 0;
    // The mask is global, so it is put back right after the run, before the result is checked, and
    // later tests don't see the stop request.
    uint32_t nSaved = maskGlobalInterrupt;
    maskGlobalInterrupt = FLAG_STOP_THE_WORLD;
    Run(p);
    maskGlobalInterrupt = nSaved;
    EXPECT_EQ(m_context.ipOffset, 0x44u);
}

// Push, pop and the return-address push are checked at both bounds of the
// stack segment and move only the stack pointer's low word.
TEST_F(X86Generic, StackOperations) {
    CodePos p = Begin();
    CodePos pGrow = ColdExit(FLAG_STACK_GROW, 0x11);
    CodePos pRead = ColdExit(FLAG_READ_FAULT, 0x22);
    // Each stack operation returns the branch it takes on a fault, which must be patched to a cold
    // exit before the stub runs. The pushes take 8, 24 and 8 bytes and the pops release the same
    // amounts, so a clean run ends with the stack pointer where it began.
    m_asm.PatchBranch(m_asm.Push(1, 1, false), pGrow);
    m_asm.PatchBranch(m_asm.Push(2, 3, true), pGrow);
    m_asm.PatchBranch(m_asm.PushReturnAddress(0x66), pGrow);
    m_asm.PatchBranch(m_asm.Pop(20, 1), pRead);
    m_asm.PatchBranch(m_asm.Pop(21, 3), pRead);
    m_asm.PatchBranch(m_asm.Pop(30, 1), pRead);
    m_asm.EmitExit(0x33);
    // A stub with a lone pop is needed for the empty stack, because in the stub above the pushes
    // always come first and give the pops something to read.
    CodePos pPop = Begin();
    m_asm.PatchBranch(m_asm.Pop(20, 1), pRead);
    m_asm.EmitExit(0x33);
    for (uint32_t r = 1; r <= 4; ++r) {
        m_context.regs[r] = 0x1111111111111111ull * r;
    }
    // r8 is the stack pointer: the handle of the stack segment in the high word, the offset in the
    // low word.
    const uint64_t nSp = m_context.regs[8];
    Run(p);
    EXPECT_EQ(m_context.flags, 0u);
    EXPECT_EQ(m_context.ipOffset, 0x33u);
    EXPECT_EQ(m_context.regs[8], nSp);
    // Last in, first out: the first pop gets the return address, made of the current segment
    // handle and 0x66.
    EXPECT_EQ(m_context.regs[20], (uint64_t(0x01000000) << 32) | 0x66);
    // The three registers pushed together come back in their own order, r2 to r21 and r4 to r23,
    // so the lowest register lies at the lowest address.
    EXPECT_EQ(m_context.regs[21], m_context.regs[2]);
    EXPECT_EQ(m_context.regs[22], m_context.regs[3]);
    EXPECT_EQ(m_context.regs[23], m_context.regs[4]);
    EXPECT_EQ(m_context.regs[30], m_context.regs[1]);

    // A full stack: the first push faults and nothing moves.
    m_context.regs[8] = (uint64_t(STACK_HANDLE) << 32) | (STACK_BASE + 4);
    // Four bytes are left above the base and the first push needs eight, so the check has to
    // refuse the whole write, not just one that starts below the base.
    Run(p);
    EXPECT_EQ(m_context.flags, FLAG_STACK_GROW);
    EXPECT_EQ(m_context.ipOffset, 0x11u);
    EXPECT_EQ(uint32_t(m_context.regs[8]), STACK_BASE + 4);

    // An empty stack: the pop faults (the pushes fit).
    m_context.flags = 0;
    m_context.regs[8] = (uint64_t(STACK_HANDLE) << 32) | (STACK_BASE + STACK_SIZE - 4);
    // Four bytes are left before the end, fewer than the eight the pop would read.
    Run(pPop);
    EXPECT_EQ(m_context.flags, FLAG_READ_FAULT);
    EXPECT_EQ(m_context.ipOffset, 0x22u);
}

// AddStackPointer returns no branch to patch. It moves r8 first and then raises flags for a bad
// result, and the code after it still runs, so the IP comes from the following exit even when a
// flag is up.
TEST_F(X86Generic, AddStackPointerRaisesAfterMoving) {
    CodePos pDown = Begin();
    m_asm.AddStackPointer(0x50, -16);
    m_asm.EmitExit(0x55);
    CodePos pOdd = Begin();
    m_asm.AddStackPointer(0x60, 4);
    m_asm.EmitExit(0x65);
    const uint64_t nTop = m_context.regs[8];
    Run(pDown);
    EXPECT_EQ(m_context.regs[8], nTop - 16);
    EXPECT_EQ(m_context.flags, 0u);
    EXPECT_EQ(m_context.ipOffset, 0x55u);
    // Misaligned and beyond the top: both flags, IP after the instruction.
    m_context.regs[8] = nTop;
    // The top plus 4 is both past the end and not a multiple of 8, so the two flags come up
    // together and r8 keeps the bad value.
    Run(pOdd);
    EXPECT_EQ(m_context.regs[8], nTop + 4);
    EXPECT_EQ(m_context.flags, FLAG_STACK_GROW | FLAG_STACK_MISALIGNED);
    EXPECT_EQ(m_context.ipOffset, 0x65u);
    // Below the base.
    m_context.flags = 0;
    m_context.regs[8] = (uint64_t(STACK_HANDLE) << 32) | (STACK_BASE + 8);
    // The base plus 8 minus 16 ends 8 below the base. It is still aligned, so just one flag is
    // raised.
    Run(pDown);
    EXPECT_EQ(m_context.flags, FLAG_STACK_GROW);
    EXPECT_EQ(m_context.ipOffset, 0x55u);
}

// A stack adjustment inside the stack room the pushes before it checked
// tests only the alignment (the room holds the new offset); one past the
// room tests the bounds as well, and faults where the interpreter would.
TEST_F(X86Generic, StackAdjustmentInsideTheRoomTestsOnlyTheAlignment) {
    // The start of the bounds comparison as the disassembler prints it. Counting it in a stretch
    // of code tells whether a bounds test was emitted there.
    const std::string kBound = "cmp ecx, dword ptr [rbx";
    CodePos pGrow = ColdExit(FLAG_STACK_GROW, 0x11);
    CodePos pMisaligned = ColdExit(FLAG_STACK_MISALIGNED, 0x12);
    CodePos pRow = Begin();
    m_asm.SetInstructionAddress(0x10);
    // The two registers take 16 bytes, and their bounds check is what later adjustments can rely
    // on.
    m_asm.PatchBranch(m_asm.Push(1, 2, true), pGrow);
    // The room is [sp, sp + 16): up by 16 stays inside.
    m_asm.SetInstructionAddress(0x20);
    CodePos pInside = m_asm.GetPosition();
    // Slot 0 receives the branch of the bounds test and slot 1 that of the alignment test. A slot
    // that stays null means that the test was not emitted and there is nothing to patch.
    CodePos pFixups[2] = {nullptr, nullptr};
    ASSERT_TRUE(m_asm.AdjustStack(16, pFixups));
    EXPECT_EQ(pFixups[0], nullptr);
    ASSERT_NE(pFixups[1], nullptr);
    m_asm.PatchBranch(pFixups[1], pMisaligned);
    EXPECT_EQ(Count(TextSince(pInside), kBound), 0u);
    // The room moved with sp to [sp - 16, sp): up by 8 leaves it.
    m_asm.SetInstructionAddress(0x30);
    CodePos pPast = m_asm.GetPosition();
    // Cleared so that the branches of the previous adjustment can't be mistaken for new ones.
    pFixups[0] = pFixups[1] = nullptr;
    ASSERT_TRUE(m_asm.AdjustStack(8, pFixups));
    ASSERT_NE(pFixups[0], nullptr);
    m_asm.PatchBranch(pFixups[0], pGrow);
    m_asm.PatchBranch(pFixups[1], pMisaligned);
    EXPECT_EQ(Count(TextSince(pPast), kBound), 1u);
    m_asm.EmitExit(0x33);
    m_asm.SetInstructionAddress(UINT32_MAX);

    // From 16 bytes below the top: both adjustments stay in the segment.
    const uint64_t nTop = m_context.regs[8];
    // The pushes go to 32 below the top, up by 16 gives 16 below, and up by 8 gives 8 below, which
    // is inside throughout.
    m_context.regs[8] = nTop - 16;
    Run(pRow);
    EXPECT_EQ(m_context.flags, 0u);
    EXPECT_EQ(m_context.ipOffset, 0x33u);
    EXPECT_EQ(m_context.regs[8], nTop - 8);
    // From the top: the pushes fit, the second adjustment passes the end.
    m_context.regs[8] = nTop;
    // The pushes go to 16 below the top and the first adjustment returns to it. The second would
    // reach 8 past the end and takes the bounds branch.
    Run(pRow);
    EXPECT_EQ(m_context.flags, FLAG_STACK_GROW);
    EXPECT_EQ(m_context.ipOffset, 0x11u);
    // A misaligned sp whose pushes fit: the adjustment inside the room
    // still finds it.
    m_context.flags = 0;
    m_context.regs[8] = nTop - 20;
    // 20 below the top becomes 36 below after the pushes and 20 below again after the adjustment.
    // That is in bounds but 4 off a multiple of 8, so leaving out the alignment test together with
    // the bounds test would miss it.
    Run(pRow);
    EXPECT_EQ(m_context.flags, FLAG_STACK_MISALIGNED);
    EXPECT_EQ(m_context.ipOffset, 0x12u);
}

// Stack operations in a row take the stack pointer's low word from the one
// before (it is read from the context once); a jump that lands between two
// of them, and a block start, make the next one read it again.
TEST_F(X86Generic, StackOperationsInARowReadTheStackPointerOnce) {
    // The load of r8's low word: the registers start at rbx and take 8 bytes each, so r8 is at
    // 0x40. Each occurrence is one reread from the context.
    const std::string kRead = "mov eax, dword ptr [rbx + 0x40]";
    CodePos pGrow = ColdExit(FLAG_STACK_GROW, 0x11);
    CodePos pRead = ColdExit(FLAG_READ_FAULT, 0x22);
    CodePos pRow = Begin();
    CodePos pRowStart = m_asm.GetPosition();
    CodePos pFixups[2] = {nullptr, nullptr};
    ASSERT_TRUE(m_asm.AdjustStack(-24, pFixups));
    m_asm.PatchBranch(pFixups[0], pGrow);
    m_asm.PatchBranch(pFixups[1], pGrow);
    m_asm.PatchBranch(m_asm.Pop(20, 2), pRead);
    m_asm.PatchBranch(m_asm.Push(1, 1, false), pGrow);
    m_asm.PatchBranch(m_asm.Push(2, 2, true), pGrow);
    m_asm.PatchBranch(m_asm.PushReturnAddress(0x66), pGrow);
    m_asm.AddStackPointer(0x70, 8);
    m_asm.PatchBranch(m_asm.Pop(23, 1), pRead);
    m_asm.AddStackPointer(0x80, 16);
    // Eight operations follow one another here, and the first one's load serves them all.
    EXPECT_EQ(Count(TextSince(pRowStart), kRead), 1u);
    m_asm.EmitExit(0x33);

    // Another way in between a pop and a push, with eax holding something
    // else: the push reads the stack pointer itself.
    CodePos pOther = Begin();
    // Puts r5 into rax, where the stack operations keep the low word of the stack pointer. A push
    // that trusted rax after the jump would write to a wrong offset.
    m_asm.LoadRegister(0 /* rax */, 5);
    CodePos pJump = m_asm.EmitJump(nullptr);
    CodePos pJoined = Begin();
    CodePos pJoinedStart = m_asm.GetPosition();
    m_asm.PatchBranch(m_asm.Pop(24, 1), pRead);
    // Patching a branch to the current position makes this a place reached from two sides, so what
    // rax held on the straight path no longer counts. Hence two loads in the short stretch, one
    // for the pop and one for the push.
    m_asm.PatchBranch(pJump, m_asm.GetPosition());
    m_asm.PatchBranch(m_asm.Push(3, 1, false), pGrow);
    EXPECT_EQ(Count(TextSince(pJoinedStart), kRead), 2u);
    m_asm.EmitExit(0x44);
    // A block start between two pushes.
    CodePos pBlockStart = m_asm.GetPosition();
    // Needs no entry of its own, since this stretch is only read as text and not run.
    m_asm.PatchBranch(m_asm.Push(1, 1, false), pGrow);
    m_asm.BeginBlock();
    m_asm.PatchBranch(m_asm.Push(2, 1, false), pGrow);
    EXPECT_EQ(Count(TextSince(pBlockStart), kRead), 2u);
    m_asm.EmitExit(0x55);

    for (uint32_t r = 1; r <= 5; ++r) {
        m_context.regs[r] = 0x1111111111111111ull * r;
    }
    const uint64_t nTop = m_context.regs[8];
    Run(pRow);
    EXPECT_EQ(m_context.flags, 0u);
    EXPECT_EQ(m_context.ipOffset, 0x33u);
    // -24, +16, -8, -16, -8, +8, +8, +16
    EXPECT_EQ(m_context.regs[8], nTop - 8);
    // After the return address is dropped, the next slot is the lower one of the pair r2 and r3,
    // so the pop yields r2.
    EXPECT_EQ(m_context.regs[23], m_context.regs[2]);
    m_context.regs[8] = nTop - 16;
    m_context.regs[24] = 0;
    // m_stack holds the segment's bytes from its base, so the index STACK_SIZE - 16 is the slot at
    // nTop - 16 that the pop will read.
    std::memcpy(&m_stack[STACK_SIZE - 16], &m_context.regs[4], 8);
    Run(pJoined);
    EXPECT_EQ(m_context.flags, 0u);
    EXPECT_EQ(m_context.ipOffset, 0x44u);
    EXPECT_EQ(m_context.regs[24], m_context.regs[4]);
    EXPECT_EQ(m_context.regs[8], nTop - 16);
    // In by the jump: the push goes below the stack pointer the context holds.
    m_context.regs[8] = nTop - 32;
    // Enters through the jump, which skips the pop: the push goes from 32 to 40 below the top and
    // must leave r3 there.
    Run(pOther);
    EXPECT_EQ(m_context.flags, 0u);
    EXPECT_EQ(m_context.ipOffset, 0x44u);
    EXPECT_EQ(m_context.regs[8], nTop - 40);
    uint64_t nPushed = 0;
    std::memcpy(&nPushed, &m_stack[STACK_SIZE - 40], 8);
    EXPECT_EQ(nPushed, m_context.regs[3]);
}

// Return enters a compiled target of the same segment through its stub, and
// otherwise stores the IP (and the segment) and exits.
TEST_F(X86Generic, ReturnEntersPatchedTargetsStub) {
    // The target: r1 = 7, exit at 0x99.
    CodePos pTarget = Begin();
    m_asm.MoveImm64(1, 7, 0);
    m_asm.EmitExit(0x99);

    CodePos pReturn = Begin();
    // Gives the return an address of its own, which is the IP stored when the pop of the target
    // faults.
    m_asm.SetInstructionAddress(0x30);
    m_asm.Return();
    m_asm.EmitExit(-1);

    std::vector<uint8_t> code(64, 0xFE);
    // The byte 0xFF marks an offset that has been patched for native entry; the rest of the image
    // holds a byte that does not.
    code[0x20] = 0xFF;
    std::vector<uint32_t> entries(16, 0);
    std::vector<uint8_t> nativeImage(64, 0);
    // Entries are 32-bit distances from the base of the code region, stored in the native image at
    // the same offset as the patched instruction. A zero there means no entry.
    uint32_t nEntry = uint32_t(pTarget - m_pMain->GetRegion()->GetBase());
    std::memcpy(&nativeImage[0x20], &nEntry, 4);
    m_context.codeImage = code.data();
    m_context.codeSize = uint32_t(code.size());
    m_context.nativeImage = nativeImage.data();
    m_context.nativeBase = m_pMain->GetRegion()->GetBase();

    struct Case {
        uint32_t nSegment, nOffset;
        uint32_t nIp, nFlags;
        uint64_t r1;
        bool bPopped;
    };
    // At 0x3E just two bytes of the 64 are left, too few for a four-byte entry. At 0xFFFFFFF0 the
    // bounds test has to reject a huge offset rather than let it wrap round. In both rows the
    // return stores the target and exits without reading the images there.
    const Case cases[] = {
        {0x01000000, 0x20, 0x99, 0, 7, true},              // patched: its stub
        {0x01000000, 0x21, 0x21, 0, 0, true},              // not patched
        {0x01000000, 0x3E, 0x3E, 0, 0, true},              // too close to the end
        {0x01000000, 0xFFFFFFF0, 0xFFFFFFF0, 0, 0, true},  // outside the image
        {0x01000005, 0x20, 0x20, FLAG_FAR_JUMP, 0, true},  // other segment
    };
    const uint64_t nTop = m_context.regs[8];
    for (const Case& c : cases) {
        m_context.regs[8] = nTop - 8;
        uint64_t nRecord = (uint64_t(c.nSegment) << 32) | c.nOffset;
        std::memcpy(&m_stack[STACK_SIZE - 8], &nRecord, 8);
        // Tells whether the target ran, since its stub sets r1 to 7.
        m_context.regs[1] = 0;
        m_context.flags = 0;
        m_context.ipHandle = 0x01000000;
        Run(pReturn);
        EXPECT_EQ(m_context.ipOffset, c.nIp) << &c - cases;
        EXPECT_EQ(m_context.flags, c.nFlags) << &c - cases;
        EXPECT_EQ(m_context.regs[1], c.r1) << &c - cases;
        // The record is popped in every row, whether or not native code was entered.
        EXPECT_EQ(m_context.regs[8], nTop) << &c - cases;
        EXPECT_EQ(m_context.ipHandle, c.nSegment) << &c - cases;
    }
    // An empty stack: a read fault at the return, nothing moved.
    m_context.regs[8] = nTop;
    m_context.flags = 0;
    m_context.ipOffset = 0;
    // At the top there is no record to pop. The IP is that of the return itself, so the
    // instruction can be repeated once the fault is handled.
    Run(pReturn);
    EXPECT_EQ(m_context.flags, FLAG_READ_FAULT);
    EXPECT_EQ(m_context.ipOffset, 0x30u);
    EXPECT_EQ(m_context.regs[8], nTop);
}

// What a test's rebind routine binds: the image of the segment it takes.
struct RebindTarget {
    // When false, the routine reports failure and leaves the context as it was.
    bool bAccept = true;
    // Counts declined requests too, so a test can tell a routine that refused from one that was
    // never asked.
    uint32_t nCalls = 0;
    const uint8_t* pImage = nullptr;
    uint32_t nSize = 0;
    const uint8_t* pNativeImage = nullptr;
    const uint8_t* pNativeBase = nullptr;
    // The code bytes as they were before patching. They tell an 0xFF written as a patch from an
    // instruction that began with 0xFF anyway.
    const uint8_t* pNativeOrigin = nullptr;
};
// A global, because the routine is a plain function pointer that receives just the context. Tests
// assign a new value before each run, which also resets the call count.
RebindTarget g_rebind;

bool TestRebindFarJump(Context* c) {
    ++g_rebind.nCalls;
    if (!g_rebind.bAccept) {
        return false;
    }
    c->codeImage = g_rebind.pImage;
    c->codeSize = g_rebind.nSize;
    c->nativeImage = g_rebind.pNativeImage;
    c->nativeBase = g_rebind.pNativeBase;
    c->nativeOrigin = g_rebind.pNativeOrigin;
    // Clearing the far jump tells the native code that the context is now bound to the target
    // segment; other flags are left alone.
    c->flags &= ~uint32_t(FLAG_FAR_JUMP);
    return true;
}

// A return to another segment, and a call's transfer, enter the target's
// native code when the flags hold the far jump alone and the context's
// owner binds the segment at once, with the interpreter's checks of its
// 0xFF instruction; a declined rebinding, another flag, no routine, a byte
// that is no patch or an original FF leave with the interpreter's state.
TEST_F(X86Generic, FarTransfersEnterTheTargetsCode) {
    CodePos pTarget = Begin();
    m_asm.MoveImm64(1, 7, 0);
    m_asm.EmitExit(0x99);
    CodePos pReturn = Begin();
    m_asm.SetInstructionAddress(0x30);
    m_asm.Return();
    m_asm.EmitExit(-1);
    CodePos pCall = Begin();
    ASSERT_TRUE(m_asm.HasCallRegister());
    // r2 holds the target and 0x52 is the return address to push. The result may be null, in which
    // case there is no fault branch to patch; otherwise it goes to an exit with the IP 0x50, so
    // the call can be repeated.
    const CodePos pFault = m_asm.CallRegister(2, 0x52);
    m_asm.EmitExit(-1);
    if (pFault != nullptr) {
        m_asm.PatchBranch(pFault, ColdExit(FLAG_WRITE_FAULT, 0x50));
    }

    // This segment: nothing patched; the other: an entry at 0x20.
    std::vector<uint8_t> own(64, 0xFE);
    std::vector<uint8_t> other(64, 0xFE);
    other[0x20] = 0xFF;
    other[0x24] = 0xFF;
    std::vector<uint8_t> origin(64, 0xFE);
    // At 0x24 the byte was 0xFF before patching as well. The native image gets an entry there too,
    // so nothing but this comparison keeps the transfer from entering it.
    origin[0x24] = 0xFF;
    std::vector<uint8_t> nativeImage(64, 0);
    const uint32_t nEntry = uint32_t(pTarget - m_pMain->GetRegion()->GetBase());
    std::memcpy(&nativeImage[0x20], &nEntry, 4);
    std::memcpy(&nativeImage[0x24], &nEntry, 4);
    const uint64_t nTop = m_context.regs[8];

    struct Case {
        const char* pszName;
        bool bCall;
        bool bAccept;
        bool bRoutine;
        uint32_t nPending;  // flags already raised
        uint32_t nOffset;
        uint32_t nIp, nFlags;
        uint64_t r1;
        // Whether the context should end up bound to the other segment's images. This can be true
        // without native code being entered, as in a return to an offset with no patch.
        bool bRebound;
    };
    // The rows differ in one condition at a time from a transfer that is entered. When the routine
    // accepts but no entry is found, the far jump is already settled, so the flags end at 0; when
    // it declines or is not asked, the far jump stays raised. A pending flag stops native entry
    // even for a call within the segment.
    const Case cases[] = {
        {"return entered", false, true, true, 0, 0x20, 0x99, 0, 7, true},
        {"return declined", false, false, true, 0, 0x20, 0x20, FLAG_FAR_JUMP, 0, false},
        {"return, no routine", false, true, false, 0, 0x20, 0x20, FLAG_FAR_JUMP, 0, false},
        {"return, flag pending", false, true, true, FLAG_SYSTEM_CALL, 0x20, 0x20,
         FLAG_FAR_JUMP | FLAG_SYSTEM_CALL, 0, false},
        {"return to no patch", false, true, true, 0, 0x21, 0x21, 0, 0, true},
        {"return to an original FF", false, true, true, 0, 0x24, 0x24, 0, 0, true},
        {"return past the image", false, true, true, 0, 0x3E, 0x3E, 0, 0, true},
        {"call entered", true, true, true, 0, 0x20, 0x99, 0, 7, true},
        {"call declined", true, false, true, 0, 0x20, 0x20, FLAG_FAR_JUMP, 0, false},
        {"call, no routine", true, true, false, 0, 0x20, 0x20, FLAG_FAR_JUMP, 0, false},
        {"call in the segment", true, true, true, 0, 0x20, 0x99, 0, 7, false},
        {"call in the segment, flag pending", true, true, true, FLAG_SYSTEM_CALL, 0x20, 0x20,
         FLAG_SYSTEM_CALL, 0, false},
        {"call, flag pending", true, true, true, FLAG_SYSTEM_CALL, 0x20, 0x20,
         FLAG_FAR_JUMP | FLAG_SYSTEM_CALL, 0, false},
        {"call to an original FF", true, true, true, 0, 0x24, 0x24, 0, 0, true},
    };
    for (const Case& c : cases) {
        g_rebind = RebindTarget{c.bAccept,          0,
                                other.data(),       uint32_t(other.size()),
                                nativeImage.data(), m_pMain->GetRegion()->GetBase(),
                                origin.data()};
        m_context.rebindFarJump = c.bRoutine ? &TestRebindFarJump : nullptr;
        // The case name decides the setup: rows containing "in the segment" start with the target
        // segment already bound. Renaming such a row changes what it tests.
        const bool bInSegment = c.bCall && std::strstr(c.pszName, "in the segment") != nullptr;
        m_context.codeImage = bInSegment ? other.data() : own.data();
        m_context.codeSize = 64;
        m_context.nativeImage = nativeImage.data();
        m_context.nativeBase = m_pMain->GetRegion()->GetBase();
        m_context.nativeOrigin = bInSegment ? origin.data() : nullptr;
        m_context.regs[1] = 0;
        m_context.flags = c.nPending;
        if (c.bCall) {
            m_context.regs[8] = nTop;
            m_context.regs[2] = (uint64_t(0x01000005) << 32) | c.nOffset;
            m_context.ipHandle = bInSegment ? 0x01000005 : 0x01000000;
            // Saved before the run, because the call replaces the context's handle while the
            // pushed return address must carry the caller's.
            const uint32_t hCaller = m_context.ipHandle;
            Run(pCall);
            // The return address, pushed below the old top.
            uint64_t nPushed = 0;
            std::memcpy(&nPushed, &m_stack[STACK_SIZE - 8], 8);
            EXPECT_EQ(nPushed, (uint64_t(hCaller) << 32) | 0x52) << c.pszName;
            EXPECT_EQ(m_context.regs[8], nTop - 8) << c.pszName;
            // A call leaves the pushed address on the stack. Resetting r8 lets the check shared
            // with the returns expect the top in both cases.
            m_context.regs[8] = nTop;
        } else {
            m_context.regs[8] = nTop - 8;
            const uint64_t nRecord = (uint64_t(0x01000005) << 32) | c.nOffset;
            std::memcpy(&m_stack[STACK_SIZE - 8], &nRecord, 8);
            m_context.ipHandle = 0x01000000;
            Run(pReturn);
        }
        EXPECT_EQ(m_context.ipOffset, c.nIp) << c.pszName;
        EXPECT_EQ(m_context.flags, c.nFlags) << c.pszName;
        EXPECT_EQ(m_context.regs[1], c.r1) << c.pszName;
        EXPECT_EQ(m_context.regs[8], nTop) << c.pszName;
        EXPECT_EQ(m_context.ipHandle, 0x01000005u) << c.pszName;
        // The routine may be asked once, and just for a target in another segment with no other
        // flag pending.
        const bool bAsked = c.bRoutine && !bInSegment && c.nPending == 0;
        EXPECT_EQ(g_rebind.nCalls, bAsked ? 1u : 0u) << c.pszName;
        EXPECT_EQ(m_context.codeImage == other.data(), c.bRebound || bInSegment) << c.pszName;
    }
    m_context.rebindFarJump = nullptr;
}

// Every entry stub begins with the same saves of a known length: a transfer
// from native code enters a stub just past them.
TEST_F(X86Generic, EntryStubsBeginWithTheSavesATransferSkips) {
    using A = VCSMirel2JIT::X86GenericAssembler;
    const CodePos pSaves = m_asm.GetPosition();
    // Emitted alone to measure the saves. Native code that jumps from one stub into another adds
    // kEntrySaveBytes to its address; running the saves a second time would push registers that
    // the single exit never pops.
    m_asm.EmitEntrySaves();
    ASSERT_EQ(m_asm.GetPosition() - pSaves, A::kEntrySaveBytes);
    const CodePos pEntry = m_asm.GetPosition();
    m_asm.EmitEntry();
    // Makes sure that the full entry is long enough for the comparison below to stay within
    // emitted bytes.
    ASSERT_GE(m_asm.GetPosition() - pEntry, A::kEntrySaveBytes);
    EXPECT_EQ(std::memcmp(pSaves, pEntry, size_t(A::kEntrySaveBytes)), 0);
}

// A far transfer takes the context's kept binding of the target's segment
// in place while it holds (the owner's routine is not asked); any condition
// that does not hold asks the routine, here declining, and the transfer
// leaves with the far jump.
TEST_F(X86Generic, FarTransfersTakeAKeptBinding) {
    CodePos pTarget = Begin();
    m_asm.MoveImm64(1, 7, 0);
    m_asm.EmitExit(0x99);
    CodePos pReturn = Begin();
    m_asm.SetInstructionAddress(0x30);
    m_asm.Return();
    m_asm.EmitExit(-1);
    CodePos pCall = Begin();
    const CodePos pFault = m_asm.CallRegister(2, 0x52);
    m_asm.EmitExit(-1);
    if (pFault != nullptr) {
        m_asm.PatchBranch(pFault, ColdExit(FLAG_WRITE_FAULT, 0x50));
    }

    std::vector<uint8_t> own(64, 0xFE);
    std::vector<uint8_t> other(64, 0xFE);
    other[0x20] = 0xFF;
    std::vector<uint8_t> nativeImage(64, 0);
    const uint32_t nEntry = uint32_t(pTarget - m_pMain->GetRegion()->GetBase());
    std::memcpy(&nativeImage[0x20], &nEntry, 4);
    const uint64_t nTop = m_context.regs[8];
    // A made-up address that serves as an identity to compare. There is no object behind it, so
    // nothing on this path may follow the pointer.
    auto* const pVM = reinterpret_cast<VCSMirel2::VirtualMachine*>(uintptr_t(0x1000));

    struct Case {
        const char* pszName;
        // Applied to a context in which the kept binding is fully usable, so each row breaks or
        // alters one condition.
        void (*pfnChange)(Context&);
        bool bTaken;
    };
    // The second row swaps the two bindings to show that the match may be in either slot. The
    // other rows spoil the binding's handle, generation or machine, or the context's own
    // translation, stack object, run state, routine or flags, and each must be enough to refuse
    // it.
    const Case cases[] = {
        {"holds", [](Context&) {}, true},
        {"second entry", [](Context& c) { std::swap(c.farBindings[0], c.farBindings[1]); }, true},
        {"no entry", [](Context& c) { c.farBindings[0].handle = 0x01000006; }, false},
        {"mapping changed", [](Context&) { NoteMappingChange(); }, false},
        {"entry of another generation", [](Context& c) { c.farBindings[0].generation += 1; },
         false},
        {"no attachment", [](Context& c) { c.farGeneration = 0; }, false},
        {"another vm", [](Context& c) { c.farBindings[0].vm = nullptr; }, false},
        {"own translation", [](Context& c) { c.translate = nullptr; }, false},
        {"volatile translation", [](Context& c) { c.translationVolatile = 1; }, false},
        {"another stack object", [](Context& c) { c.stackSegment.m_nHandle += 1; }, false},
        {"suspended", [](Context& c) { c.runState = RUN_SUSPENDED; }, false},
        {"no routine", [](Context& c) { c.rebindFarJump = nullptr; }, false},
        {"flag pending", [](Context& c) { c.flags = FLAG_SYSTEM_CALL; }, false},
    };
    // These fields are changed for the cases and put back at the end of the test.
    const VCSMirel2::BUFFER_INFO stack = m_context.stackSegment;
    const Context::TranslateRoutine pTranslate = m_context.translate;
    auto* const pOwnVM = m_context.vm;
    const uint32_t nRunState = m_context.runState;
    for (const bool bCall : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(bCall ? "call" : "return");
            // The routine is set to decline, so if the other segment's image turns up in the
            // context afterwards, it came from the kept binding.
            g_rebind = RebindTarget{false, 0, nullptr, 0, nullptr, nullptr, nullptr};
            m_context.rebindFarJump = &TestRebindFarJump;
            m_context.vm = pVM;
            m_context.runState = RUN_RUNNING;
            m_context.translate = &Context::DefaultTranslate;
            m_context.translationVolatile = 0;
            m_context.stackSegment = stack;
            m_context.codeImage = own.data();
            m_context.codeSize = 64;
            m_context.nativeImage = nativeImage.data();
            m_context.nativeBase = m_pMain->GetRegion()->GetBase();
            m_context.nativeOrigin = nullptr;
            // Read again for each case, because the row that notes a mapping change moves the
            // generation on and older values would no longer match.
            const uint64_t nGeneration = GetMappingGeneration();
            m_context.farGeneration = nGeneration;
            // The binding for the target's segment, 0x01000005. It has no original bytes to
            // compare with, which doesn't prevent the entry.
            m_context.farBindings[0] = {
                nGeneration, pVM, other.data(), nativeImage.data(), m_pMain->GetRegion()->GetBase(),
                nullptr,     64,  0x01000005};
            // A binding of a different segment fills the other slot, so the transfer has to choose
            // by handle.
            m_context.farBindings[1] = {nGeneration, pVM,     own.data(), nullptr,
                                        nullptr,     nullptr, 64,         0x01000007};
            m_context.regs[1] = 0;
            m_context.flags = 0;
            c.pfnChange(m_context);
            // Read after the change, since one row raises a flag and another removes the routine;
            // the expectations below depend on both.
            const uint32_t nPending = m_context.flags;
            const bool bRoutine = m_context.rebindFarJump != nullptr;
            m_context.ipHandle = 0x01000000;
            if (bCall) {
                m_context.regs[8] = nTop;
                m_context.regs[2] = (uint64_t(0x01000005) << 32) | 0x20;
                Run(pCall);
            } else {
                m_context.regs[8] = nTop - 8;
                const uint64_t nRecord = (uint64_t(0x01000005) << 32) | 0x20;
                std::memcpy(&m_stack[STACK_SIZE - 8], &nRecord, 8);
                Run(pReturn);
            }
            EXPECT_EQ(m_context.ipHandle, 0x01000005u) << c.pszName;
            // 0x99 is stored by the exit of the target's stub, while 0x20 is the target offset
            // itself, left for the interpreter to go on from.
            EXPECT_EQ(m_context.ipOffset, c.bTaken ? 0x99u : 0x20u) << c.pszName;
            EXPECT_EQ(m_context.flags, c.bTaken ? 0u : (nPending | FLAG_FAR_JUMP)) << c.pszName;
            EXPECT_EQ(m_context.regs[1], c.bTaken ? 7u : 0u) << c.pszName;
            EXPECT_EQ(m_context.codeImage, c.bTaken ? other.data() : own.data()) << c.pszName;
            // A refused binding leads to the routine, unless there is none or another flag already
            // forces an exit.
            const bool bAsked = !c.bTaken && bRoutine && nPending == 0;
            EXPECT_EQ(g_rebind.nCalls, bAsked ? 1u : 0u) << c.pszName;
            m_context.regs[8] = nTop;
        }
    }
    m_context.rebindFarJump = nullptr;
    m_context.vm = pOwnVM;
    m_context.runState = nRunState;
    m_context.farGeneration = 0;
    m_context.stackSegment = stack;
    m_context.translate = pTranslate;
}

// A far transfer that takes a kept binding notes the entry it found in the
// binding, and the next transfer to the same offset through that binding
// enters it without the 0xFF instruction's checks; another offset, or a
// binding without a noted entry, makes the checks (and notes their answer).
TEST_F(X86Generic, FarTransfersNoteTheEntryOfAKeptBinding) {
    using A = VCSMirel2JIT::X86GenericAssembler;
    CodePos pTarget = Begin();
    m_asm.MoveImm64(1, 7, 0);
    m_asm.EmitExit(0x99);
    // A second target with its own r1 and IP, so the test can tell which of the two entries was
    // taken.
    CodePos pSecond = Begin();
    m_asm.MoveImm64(1, 9, 0);
    m_asm.EmitExit(0x98);
    CodePos pCall = Begin();
    const CodePos pFault = m_asm.CallRegister(2, 0x52);
    m_asm.EmitExit(-1);
    if (pFault != nullptr) {
        m_asm.PatchBranch(pFault, ColdExit(FLAG_WRITE_FAULT, 0x50));
    }

    std::vector<uint8_t> own(64, 0xFE);
    std::vector<uint8_t> other(64, 0xFE);
    other[0x20] = 0xFF;
    other[0x28] = 0xFF;
    std::vector<uint8_t> nativeImage(64, 0);
    uint8_t* const pBase = m_pMain->GetRegion()->GetBase();
    const uint32_t nEntry = uint32_t(pTarget - pBase);
    const uint32_t nSecond = uint32_t(pSecond - pBase);
    const uint64_t nTop = m_context.regs[8];
    auto* const pVM = reinterpret_cast<VCSMirel2::VirtualMachine*>(uintptr_t(0x1000));
    const VCSMirel2::BUFFER_INFO stack = m_context.stackSegment;
    const Context::TranslateRoutine pTranslate = m_context.translate;
    auto* const pOwnVM = m_context.vm;
    const uint32_t nRunState = m_context.runState;

    g_rebind = RebindTarget{false, 0, nullptr, 0, nullptr, nullptr, nullptr};
    m_context.rebindFarJump = &TestRebindFarJump;
    m_context.vm = pVM;
    m_context.runState = RUN_RUNNING;
    m_context.translate = &Context::DefaultTranslate;
    m_context.translationVolatile = 0;
    const uint64_t nGeneration = GetMappingGeneration();
    m_context.farGeneration = nGeneration;
    // Set once, outside the loop, because the entry noted in one step is what the next step is
    // about.
    m_context.farBindings[0] = {nGeneration, pVM,     other.data(), nativeImage.data(),
                                pBase,       nullptr, 64,           0x01000005};
    m_context.farBindings[1] = {nGeneration, pVM,     own.data(), nullptr,
                                nullptr,     nullptr, 64,         0x01000007};

    struct Step {
        const char* pszName;
        uint32_t nOffset;       // the call's target in the other segment
        bool bEntries;          // the native image holds the two entries
        bool bForget;           // the binding forgets its noted entry first
        uint32_t nIp;           // where the context stands after the call
        uint64_t r1;            // what the entered code wrote
        const uint8_t* pNoted;  // the entry the binding notes after it
        uint32_t nNotedAt;
    };
    // The order matters, as each step starts from the entry noted by the one before. In the second
    // step the native image is empty, so reaching 0x99 proves that the noted entry was used; in
    // the third the same empty image gives no entry, because the note was dropped. The last step
    // finds nothing at 0x28 and leaves the note for 0x20 in place.
    const Step steps[] = {
        {"first transfer: the checks", 0x20, true, false, 0x99, 7, pTarget + A::kEntrySaveBytes,
         0x20},
        {"same offset: the noted entry", 0x20, false, false, 0x99, 7, pTarget + A::kEntrySaveBytes,
         0x20},
        {"noted entry forgotten: the checks", 0x20, false, true, 0x20, 0, nullptr, 0},
        {"another offset: the checks", 0x28, true, false, 0x98, 9, pSecond + A::kEntrySaveBytes,
         0x28},
        {"back to the first offset", 0x20, true, false, 0x99, 7, pTarget + A::kEntrySaveBytes,
         0x20},
        {"an offset with no entry", 0x28, false, false, 0x28, 0, pTarget + A::kEntrySaveBytes,
         0x20},
    };
    for (const Step& step : steps) {
        // Emptied in each step, so an entry exists in the image just when the step asks for it.
        std::fill(nativeImage.begin(), nativeImage.end(), 0);
        if (step.bEntries) {
            std::memcpy(&nativeImage[0x20], &nEntry, 4);
            std::memcpy(&nativeImage[0x28], &nSecond, 4);
        }
        if (step.bForget) {
            m_context.farBindings[0].entryTarget = nullptr;
        }
        m_context.stackSegment = stack;
        m_context.codeImage = own.data();
        m_context.codeSize = 64;
        // The context has no native image of its own here, so an entry can come only from the
        // binding.
        m_context.nativeImage = nullptr;
        m_context.nativeBase = nullptr;
        m_context.nativeOrigin = nullptr;
        m_context.regs[1] = 0;
        m_context.flags = 0;
        m_context.ipHandle = 0x01000000;
        m_context.regs[8] = nTop;
        m_context.regs[2] = (uint64_t(0x01000005) << 32) | step.nOffset;
        Run(pCall);
        EXPECT_EQ(m_context.ipHandle, 0x01000005u) << step.pszName;
        EXPECT_EQ(m_context.ipOffset, step.nIp) << step.pszName;
        // Zero even when no native code was entered: taking the binding already completes the far
        // jump.
        EXPECT_EQ(m_context.flags, 0u) << step.pszName;
        EXPECT_EQ(m_context.regs[1], step.r1) << step.pszName;
        EXPECT_EQ(m_context.codeImage, other.data()) << step.pszName;
        // The noted address lies just past the register saves, ready to be jumped to directly.
        EXPECT_EQ(m_context.farBindings[0].entryTarget, step.pNoted) << step.pszName;
        if (step.pNoted != nullptr) {
            // The offset means something only together with a noted entry, so it is not compared
            // when there is none.
            EXPECT_EQ(m_context.farBindings[0].entryOffset, step.nNotedAt) << step.pszName;
        }
        // The binding of the other segment must not pick up a note.
        EXPECT_EQ(m_context.farBindings[1].entryTarget, nullptr) << step.pszName;
        EXPECT_EQ(g_rebind.nCalls, 0u) << step.pszName;
    }
    m_context.rebindFarJump = nullptr;
    m_context.vm = pOwnVM;
    m_context.runState = nRunState;
    m_context.farGeneration = 0;
    m_context.stackSegment = stack;
    m_context.translate = pTranslate;
}

}  // namespace

namespace {

using X86GenericRoutines = JitTest::X86Bench;
using Member = void (VCSMirel2JIT::Mirel2Assembler::*)(uint32_t, uint32_t, bool);

// The base class's routine-backed operations run through this assembler's
// call primitives and give the routines' own results.
TEST_F(X86GenericRoutines, RoutineBackedOperations) {
    using A = VCSMirel2JIT::Mirel2Assembler;
    struct Case {
        const char* pszName;
        Member op;
        // Called directly from the test to compute the expected value, so the comparison is
        // between the emitted call and the routine itself and needs no table of results.
        void (*pfnRoutine)(uint64_t*, const uint64_t*);
    };
    const Case cases[] = {
        {"add", &A::Add, &VCSMirel2JIT::RoutineAdd},
        {"sub", &A::Sub, &VCSMirel2JIT::RoutineSub},
        {"mul", &A::Mul, &VCSMirel2JIT::RoutineMul},
        {"xor", &A::Xor, &VCSMirel2JIT::RoutineXor},
        {"or", &A::Or, &VCSMirel2JIT::RoutineOr},
        {"lt", &A::CompareLt, &VCSMirel2JIT::RoutineCompareLt},
        {"below", &A::CompareBelow, &VCSMirel2JIT::RoutineCompareBelow},
        {"fadd", &A::FloatAdd, &VCSMirel2JIT::RoutineFloatAdd},
        {"fne", &A::FloatCompareNe, &VCSMirel2JIT::RoutineFloatCompareNe},
    };
    // As doubles the second pair is 2.0 and 1.5, which gives the floating-point operations
    // ordinary operands; the first pair is -1 and 0, where signed and unsigned comparison
    // disagree.
    const uint64_t kValues[][2] = {
        {~0ull, 0}, {0x4000000000000000ull, 0x3FF8000000000000ull}, {7, 65}};
    std::vector<CodePos> stubs;
    for (const Case& c : cases) {
        CodePos p = Begin();
        (m_asm.*c.op)(2, 4, true);
        m_asm.EmitExit(-1);
        stubs.push_back(p);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (const auto& v : kValues) {
            // The second half gets the operands the other way round. For subtraction and
            // comparison the halves then expect different results, so mixed-up halves or swapped
            // operands show.
            m_context.regs[2] = v[0];
            m_context.regs[3] = v[1];
            m_context.regs[4] = v[1];
            m_context.regs[5] = v[0];
            uint64_t nExpected[2] = {v[0], v[1]};
            const uint64_t nSource[2] = {v[1], v[0]};
            cases[i].pfnRoutine(&nExpected[0], &nSource[0]);
            cases[i].pfnRoutine(&nExpected[1], &nSource[1]);
            Run(stubs[i]);
            EXPECT_EQ(m_context.regs[2], nExpected[0]) << cases[i].pszName;
            EXPECT_EQ(m_context.regs[3], nExpected[1]) << cases[i].pszName;
        }
    }
}

// Division: zero divisors and INT64_MIN / -1 leave through the cold path.
TEST_F(X86GenericRoutines, DivisionGoesColdOnZeroAndOverflow) {
    CodePos pCold = ColdExit(FLAG_ZERO_DIVISION, 0x70);
    // The cold exit exists before the stubs here and is passed to the operation, so no branch has
    // to be patched afterwards.
    CodePos pDiv = Begin();
    m_asm.Div(pCold, 1, 2);
    m_asm.EmitExit(0x10);
    CodePos pIMod = Begin();
    // The divisor is the low word of r2 taken as signed, whatever the high word holds.
    m_asm.IModWide(pCold, 1, 2);
    m_asm.EmitExit(0x10);
    struct Case {
        CodePos* pStub;
        uint64_t a, b, nResult;
        uint32_t nIp;
    };
    const uint64_t kMin = 0x8000000000000000ull;
    // Division truncates toward zero, so -7 / 2 is -3. For the remainder, 0x5FFFFFFFE counts as -2
    // and -7 leaves -1; 0x1200000000 counts as 0 and 0xFFFFFFFF as -1, so both go cold, the latter
    // with the minimum as dividend. The cold rows expect r1 unchanged.
    const Case cases[] = {
        {&pDiv, uint64_t(-7), 2, uint64_t(-3), 0x10},
        {&pDiv, uint64_t(1) << 40, 1, uint64_t(1) << 40, 0x10},
        {&pDiv, 5, 0, 5, 0x70},
        {&pDiv, kMin, ~0ull, kMin, 0x70},
        {&pIMod, uint64_t(-7), 0x00000005FFFFFFFEull, uint64_t(-1), 0x10},
        {&pIMod, 7, 0x1200000000ull, 7, 0x70},
        {&pIMod, kMin, 0xFFFFFFFFull, kMin, 0x70},
    };
    for (const Case& c : cases) {
        m_context.regs[1] = c.a;
        m_context.regs[2] = c.b;
        m_context.flags = 0;
        Run(*c.pStub);
        EXPECT_EQ(m_context.regs[1], c.nResult) << &c - cases;
        EXPECT_EQ(m_context.ipOffset, c.nIp) << &c - cases;
        EXPECT_EQ(m_context.flags, c.nIp == 0x70 ? FLAG_ZERO_DIVISION : 0u) << &c - cases;
    }
}

// Extension operations, push, pop and add.sp change registers the decoder
// does not report: the address cache forgets entries built on them.
TEST_F(X86GenericRoutines, UnreportedWritesDropCacheEntries) {
    // Asks for the same address twice with one operation in between and counts the comparison that
    // a full translation contains. One means that the second request was served from the cache,
    // two that the entry had been dropped. The code is only read as text, never run, so its fault
    // branches stay unpatched.
    auto translations = [&](auto emit) {
        // Starts each count with an empty cache, so the first request always translates and an
        // earlier count can't lower this one.
        m_asm.ResetRegisters();
        CodePos p = m_asm.GetPosition();
        CodePos pFixup = nullptr;
        m_asm.AcquireAddress(4, -1, 0, 0, 8, &pFixup);
        emit();
        m_asm.AcquireAddress(4, -1, 0, 0, 8, &pFixup);
        return Count(TextSince(p), "cmp edx, dword ptr [rbx + 0x14b8]");
    };
    // The baseline: with nothing in between, the cached address is reused.
    EXPECT_EQ(translations([] {}), 1u);
    EXPECT_EQ(translations([&] { m_asm.FloatFunction(3, 4, 5); }), 2u);
    EXPECT_EQ(translations([&] { m_asm.PackedInteger(0x42, 4, 6, false); }), 2u);
    EXPECT_EQ(translations([&] { m_asm.Pop(4, 1); }), 2u);
    // Here r4 is just a source, so the entry must survive; dropping it would cost a needless
    // translation.
    EXPECT_EQ(translations([&] { m_asm.FloatFunction(3, 5, 4); }), 1u);
    // Entries on r8.
    auto stackTranslations = [&](auto emit) {
        // The same measurement with the stack pointer as the base. The operations passed in never
        // name r8, yet each of them moves it, so a kept entry would point to the old place.
        m_asm.ResetRegisters();
        CodePos p = m_asm.GetPosition();
        CodePos pFixup = nullptr;
        m_asm.AcquireAddress(8, -1, 0, 0, 8, &pFixup);
        emit();
        m_asm.AcquireAddress(8, -1, 0, 0, 8, &pFixup);
        return Count(TextSince(p), "cmp edx, dword ptr [rbx + 0x14b8]");
    };
    EXPECT_EQ(stackTranslations([&] { m_asm.Push(1, 1, false); }), 2u);
    // The pop's destination is r1, so what drops the entry is the moved stack pointer, not the
    // register written.
    EXPECT_EQ(stackTranslations([&] { m_asm.Pop(1, 2); }), 2u);
    EXPECT_EQ(stackTranslations([&] { m_asm.AddStackPointer(0, 16); }), 2u);
    EXPECT_EQ(stackTranslations([&] { m_asm.PushReturnAddress(0x20); }), 2u);
}

}  // namespace
