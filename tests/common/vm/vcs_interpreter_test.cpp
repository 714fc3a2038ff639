// The instruction set: every opcode in one table of cases, then the edge
// cases of the arithmetic, the memory forms, the stack and the native entry.
#include <emmintrin.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "support/vm_assembler.h"
#include "support/vm_runner.h"
#include "common/vm/vm_opcode_cases.h"

namespace {

using namespace VCSMirel2Processor;
using namespace VmOpcodeCases;
using Bytes = std::vector<uint8_t>;
using VmTest::VmRunner;

void RunCase(const OpCase& t) {
    SCOPED_TRACE(t.m_pszName);
    VmRunner v;
    Bytes code = t.m_code;
    code.push_back(0xFD);
    v.Load(code);
    if (t.m_setup) {
        t.m_setup(v);
    }
    for (auto [r, n] : t.m_in) {
        v.Reg(uint32_t(r)) = n;
    }
    uint32_t nFlags = v.Run();
    uint32_t nExpected = t.m_nFlags;
    if (nExpected == 0) {
        nExpected = FLAG_INTERRUPT_REQUEST;  // reached an FD
    }
    EXPECT_EQ(nFlags, nExpected) << std::hex << nFlags;
    EXPECT_EQ(v.Context().ipOffset, t.m_nIp >= 0 ? uint32_t(t.m_nIp) : uint32_t(t.m_code.size()));
    for (auto [r, n] : t.m_out) {
        EXPECT_EQ(v.Reg(uint32_t(r)), n) << "r" << r;
    }
    if (t.m_check) {
        t.m_check(v);
    }
}

TEST(VmInstructionSet, EveryDefinedOpcodeRunsItsCase) {
    for (const OpCase& t : Cases()) {
        RunCase(t);
    }
}

// Every opcode: a case above, an object-mode byte, an extension prefix, or
// undefined; object-mode and undefined bytes stop on themselves.
TEST(VmInstructionSet, EveryOpcodeIsCovered) {
    std::set<int> covered;
    for (const OpCase& t : Cases()) {
        covered.insert(t.m_code[0]);
    }
    for (int op = 0; op < 256; ++op) {
        SCOPED_TRACE(op);
        if (covered.count(op) != 0) {
            continue;
        }
        if (op >= 0xE1 && op <= 0xE5) {
            continue;  // VmInstructionSet.ExtensionPrefixes
        }
        VmRunner v;
        v.Load(Bytes(16, uint8_t(op)));
        uint32_t nFlags = v.Run();
        EXPECT_EQ(nFlags, op < 0x80 ? FLAG_OBJECT_MODE : FLAG_INVALID_INSTRUCTION);
        EXPECT_EQ(v.Context().ipOffset, 0u);
    }
}

// The length the interpreter checks against the image's end is each form's.
TEST(VmInstructionSet, InstructionCutByTheImageEndIsInvalid) {
    for (const OpCase& t : Cases()) {
        if (t.m_code.size() < 2 || t.m_code[0] == 0xD0 || t.m_code[0] == 0xD2 ||
            t.m_code[0] == 0xD3 || t.m_code[0] == 0xD1 || t.m_code[0] == 0xD4 ||
            t.m_code[0] == 0xD5 || t.m_code[0] == 0xD8) {
            continue;  // the jump cases carry their target byte
        }
        SCOPED_TRACE(t.m_pszName);
        VmRunner v;
        Bytes code(t.m_code.begin(), t.m_code.end() - 1);
        v.Load(code);
        EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
        EXPECT_EQ(v.Context().ipOffset, 0u);
        EXPECT_EQ(Context::s_instructionLength[t.m_code[0]], t.m_code.size());
    }
}

TEST(VmInstructionSet, FetchPastTheImageIsInvalid) {
    VmRunner v;
    v.Load({0xFE, 0xFE});
    EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
    EXPECT_EQ(v.Context().ipOffset, 2u);
    // A jump far past the end.
    v.Load(Cat({{0xD0}, I32(0x7FFFFFF0)}));
    EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
    // No code at all.
    v.Load({});
    EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
}

// An extension prefix either runs its operation and moves past it, or
// refuses it and stays on the prefix; E1 FF is an empty slot.
TEST(VmInstructionSet, ExtensionPrefixes) {
    {
        VmRunner v;
        v.Load({0xE1, 0xFF, 1, 2, 0xFD});
        EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
        EXPECT_EQ(v.Context().ipOffset, 0u);
    }
    for (uint8_t prefix = 0xE1; prefix <= 0xE5; ++prefix) {
        SCOPED_TRACE(int(prefix));
        uint32_t nLength = (prefix == 0xE3 || prefix == 0xE5) ? 5 : 4;
        VmRunner v;
        Bytes code = {prefix, 0x00, 2, 4, 1};
        code.resize(nLength);
        code.push_back(0xFD);
        v.Load(code);
        uint32_t nFlags = v.Run();
        if ((nFlags & FLAG_INVALID_INSTRUCTION) != 0) {
            EXPECT_EQ(v.Context().ipOffset, 0u);
        } else {
            EXPECT_EQ(v.Context().ipOffset, nLength);
        }
        // Cut by the image's end: invalid without reading past it.
        code.resize(nLength - 1);
        v.Load(code);
        v.Reset();  // the flag the first run ended with
        EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
        EXPECT_EQ(v.Context().ipOffset, 0u);
    }
}

struct ValueCase {
    const char* m_pszName;
    uint8_t m_nOp;
    uint64_t m_nD;
    uint64_t m_nS;
    int m_nImm;  // -1: two-operand form
    uint64_t m_nResult;
};

TEST(VmInstructionSet, ConversionAndShiftEdges) {
    const ValueCase cases[] = {
        {"cvt.f2i 2.5", 0x92, 0, D(2.5), -1, 2},
        {"cvt.f2i 3.5", 0x92, 0, D(3.5), -1, 4},
        {"cvt.f2i -2.5", 0x92, 0, D(-2.5), -1, uint64_t(-2)},
        {"cvt.f2i 1e300", 0x92, 0, D(1e300), -1, kMin},
        {"cvt.f2i -1e300", 0x92, 0, D(-1e300), -1, kMin},
        {"cvt.f2i NaN", 0x92, 0, D(std::nan("")), -1, kMin},
        {"cvt.f2i 2^63", 0x92, 0, D(9223372036854775808.0), -1, kMin},
        {"srl by 64", 0x94, 0, kAll, 64, 0},
        {"srl by 200", 0x94, 0, kAll, 200, 0},
        {"sra of 0x8000... by 200", 0x95, 0, kMin, 200, kAll},
        {"sra of 1 by 64", 0x95, 0, 1, 64, 0},
        {"sll by 64", 0x96, 0, 1, 64, 0},
        {"sll by 63", 0x96, 0, 1, 63, kMin},
        {"A8 by 65", 0xA8, 0x100, 65, -1, 0x80},
        {"A9 by 127", 0xA9, kMin, 127, -1, kAll},
        {"AA by 64", 0xAA, 3, 64, -1, 3},
    };
    for (const ValueCase& t : cases) {
        SCOPED_TRACE(t.m_pszName);
        VmRunner v;
        Bytes code = {t.m_nOp, 1, 2};
        if (t.m_nImm >= 0) {
            code.push_back(uint8_t(t.m_nImm));
        }
        code.push_back(0xFD);
        v.Load(code);
        v.Reg(1) = t.m_nD;
        v.Reg(2) = t.m_nS;
        EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
        EXPECT_EQ(v.Reg(1), t.m_nResult);
    }
}

// B0-B3 give r[d] = r[d] op r[s] bit for bit as the processor's scalar SSE2
// instruction with r[d] as its first operand (addsd d, s): of two NaNs the
// destination's comes out quieted, whatever the payloads and signs.
TEST(VmInstructionSet, DoubleArithmeticIsTheScalarSse2Result) {
    const uint64_t values[] = {
        0x7FF0000000000001ull,  // signaling NaN
        0x7FF8000000000002ull,  // quiet NaN
        0xFFF0000000000003ull,  // negative signaling NaN
        0xFFF8000000000004ull,  // negative quiet NaN
        0xFFFFFFFF98989898ull,
        0x7FF8000000000000ull,
        D(2.0),
        D(-0.0),
        D(0.0),
        D(std::numeric_limits<double>::infinity()),
        D(-std::numeric_limits<double>::infinity()),
    };
    using Sse = __m128d (*)(__m128d, __m128d);
    struct Op {
        uint8_t m_nOp;
        Sse m_pfn;
    };
    const Op ops[] = {
        {0xB0, [](__m128d a, __m128d b) { return _mm_add_sd(a, b); }},
        {0xB1, [](__m128d a, __m128d b) { return _mm_sub_sd(a, b); }},
        {0xB2, [](__m128d a, __m128d b) { return _mm_mul_sd(a, b); }},
        {0xB3, [](__m128d a, __m128d b) { return _mm_div_sd(a, b); }},
    };
    for (const Op& op : ops) {
        for (uint64_t d : values) {
            for (uint64_t s : values) {
                const __m128d r = op.m_pfn(_mm_castsi128_pd(_mm_cvtsi64_si128(int64_t(d))),
                                           _mm_castsi128_pd(_mm_cvtsi64_si128(int64_t(s))));
                const uint64_t nWant = uint64_t(_mm_cvtsi128_si64(_mm_castpd_si128(r)));
                VmRunner v;
                v.Load(Bytes{op.m_nOp, 1, 2, 0xFD});
                v.Reg(1) = d;
                v.Reg(2) = s;
                ASSERT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
                EXPECT_EQ(v.Reg(1), nWant)
                    << std::hex << "op " << int(op.m_nOp) << " d " << d << " s " << s;
            }
        }
    }
}

// Zero divisors and INT64_MIN / -1 raise the zero-division flag, change
// nothing and stay on the instruction.
TEST(VmInstructionSet, DivisionFaultsRaiseZeroDivision) {
    const ValueCase cases[] = {
        {"div by 0", 0xA3, 5, 0, -1, 5},
        {"mod by 0", 0xA4, 5, 0, -1, 5},
        {"div INT64_MIN by -1", 0xA3, kMin, kAll, -1, kMin},
        {"mod INT64_MIN by -1", 0xA4, kMin, kAll, -1, kMin},
        {"div.qd by 0 (high half ignored)", 0xBA, 5, 0x100000000, -1, 5},
        {"idiv.qd by 0", 0xBB, 5, 0, -1, 5},
        {"idiv.qd INT64_MIN by -1", 0xBB, kMin, 0xFFFFFFFF, -1, kMin},
        {"mod.qd by 0", 0xBC, 5, 0, -1, 5},
        {"imod.qd by 0", 0xBD, 5, 0, -1, 5},
        {"imod.qd INT64_MIN by -1", 0xBD, kMin, 0xFFFFFFFF, -1, kMin},
    };
    for (const ValueCase& t : cases) {
        SCOPED_TRACE(t.m_pszName);
        VmRunner v;
        v.Load({t.m_nOp, 1, 2, 0xFD});
        v.Reg(1) = t.m_nD;
        v.Reg(2) = t.m_nS;
        EXPECT_EQ(v.Run(), FLAG_ZERO_DIVISION);
        EXPECT_EQ(v.Context().ipOffset, 0u);
        EXPECT_EQ(v.Reg(1), t.m_nResult);
    }
}

TEST(VmInstructionSet, GeneralLoadOfAMissingObjectFaultsAndMovesOn) {
    VmRunner v;
    v.Load({0x80, 0x60, 1, 0x84, 0x60, 1, 0xFD});
    v.Reg(12) = 0x0700FFFF00000000ull;  // no such handle
    v.Reg(1) = 99;
    EXPECT_EQ(v.Run(), FLAG_READ_FAULT);
    EXPECT_EQ(v.Reg(1), 0u);
    EXPECT_EQ(v.Context().ipOffset, 3u);
    // The address that faulted is kept for the host.
    EXPECT_EQ(v.Context().faultHandle, 0x0700FFFFu);
    EXPECT_EQ(v.Context().faultOffset, 0u);
    v.Context().ClearFlags(FLAG_READ_FAULT);
    v.Context().faultHandle = 0;
    EXPECT_EQ(v.Context().ExecuteCore(), FLAG_WRITE_FAULT);
    EXPECT_EQ(v.Context().ipOffset, 6u);
    EXPECT_EQ(v.Context().faultHandle, 0x0700FFFFu);
}

TEST(VmInstructionSet, GeneralAccessPastTheObjectFaults) {
    VmRunner v(0x1000, 0x100);
    v.Load(Cat({{0x81, 0x60, 1}, I32(0xFC), {0xFD}}));  // 8 bytes at 0xFC of 0x100
    v.Reg(12) = v.DataPointer();
    EXPECT_EQ(v.Run(), FLAG_READ_FAULT);
    // Where the access went: a host tells the end of an object from past it.
    EXPECT_EQ(v.Context().faultHandle, uint32_t(v.DataPointer() >> 32));
    EXPECT_EQ(v.Context().faultOffset, uint32_t(v.DataPointer()) + 0xFCu);
    v.Reset();
    v.Load(Cat({{0x81, 0x61, 1}, I32(0xFC), {0xFD}}));  // 4 bytes fit
    v.Reg(12) = v.DataPointer();
    EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
    v.Reset();
    v.Load(Cat({{0x81, 0x61, 1}, I32(-4), {0xFD}}));  // below the base
    v.Reg(12) = v.DataPointer();
    EXPECT_EQ(v.Run(), FLAG_READ_FAULT);
}

TEST(VmInstructionSet, FrameAccessOutsideTheStackChangesNothing) {
    VmRunner v;
    v.Load(Cat({{0x88, 0, 1}, I32(0x1000), {0xFD}}));  // past the stack's top
    v.Reg(1) = 5;
    EXPECT_EQ(v.Run(), FLAG_READ_FAULT);
    EXPECT_EQ(v.Reg(1), 5u);
    EXPECT_EQ(v.Context().ipOffset, 0u);
    v.Reset();
    v.Load(Cat({{0x8A, 0, 1}, I32(-0x20000), {0xFD}}));
    EXPECT_EQ(v.Run(), FLAG_WRITE_FAULT);
    EXPECT_EQ(v.Context().ipOffset, 0u);
}

TEST(VmInstructionSet, CallAtAFullStackRequestsGrowthThenSucceeds) {
    VmRunner v;
    v.Load(Cat({{0xD4}, I32(5), {0xFD}}));
    v.Context().stackSegment.m_nBase = v.StackSize();  // nothing below sp
    v.Context().stackSegment.m_nSize = 0;
    EXPECT_EQ(v.Run(), FLAG_STACK_GROW);
    EXPECT_EQ(v.Context().ipOffset, 0u);
    EXPECT_EQ(uint32_t(v.Reg(REG_SP)), v.StackSize());
    v.Context().ClearFlags(FLAG_STACK_GROW);
    v.Context().AttachStack();  // "grown"
    EXPECT_EQ(v.Context().ExecuteCore(), FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Context().ipOffset, 5u);
}

TEST(VmInstructionSet, ReturnToTheEndMarkerIsAFarJump) {
    VmRunner v;
    v.Load({0xD8});
    v.Reg(REG_SP) -= 8;
    std::memset(v.StackHost() + v.StackSize() - 8, 0xFF, 8);
    EXPECT_EQ(v.Run(), FLAG_FAR_JUMP);
    EXPECT_EQ(v.Context().ipHandle, 0xFFFFFFFFu);
    EXPECT_EQ(v.Context().ipOffset, 0xFFFFFFFFu);
    // And a ret with sp at the top of the stack reads nothing.
    v.Reset();
    EXPECT_EQ(v.Run(), FLAG_READ_FAULT);
}

TEST(VmInstructionSet, AddSpChecksAlignmentAndRange) {
    VmRunner v;
    v.Load(Cat({{0x9A}, I32(-4), {0xFD}}));
    EXPECT_EQ(v.Run(), FLAG_STACK_MISALIGNED);
    EXPECT_EQ(v.Context().ipOffset, 5u);
    v.Reset();
    v.Load(Cat({{0x9A}, I32(8), {0xFD}}));  // past the top
    EXPECT_EQ(v.Run(), FLAG_STACK_GROW);
    v.Reset();
    v.Load(Cat({{0x9A}, I32(4), {0xFD}}));
    EXPECT_EQ(v.Run(), FLAG_STACK_GROW | FLAG_STACK_MISALIGNED);
}

TEST(VmInstructionSet, MultiplePushAndPopStayInsideTheRegisterFile) {
    VmRunner v;
    v.Load({0xDE, 250, 7, 0xFD});
    EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
    EXPECT_EQ(uint32_t(v.Reg(REG_SP)), v.StackSize());
    v.Reset();
    v.Load({0xDF, 255, 2, 0xFD});
    EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
    v.Reset();
    v.Load({0xDE, 250, 6, 0xDF, 200, 6, 0xFD});  // r250-r255 fit
    EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Reg(200), v.Reg(250));
    EXPECT_EQ(v.Reg(200), D(M_PI));
    // n = 0 moves nothing; pop of 0 at the top is outside.
    v.Reset();
    v.Load({0xDE, 1, 0, 0xFD});
    EXPECT_EQ(v.Run(), FLAG_STACK_GROW);
    v.Reset();
    v.Load({0xDF, 1, 1, 0xFD});
    EXPECT_EQ(v.Run(), FLAG_READ_FAULT);
}

TEST(VmInstructionSet, MultiplePushAndPopKeepSlotOrderForEveryCount) {
    // Small counts are copied slot by slot, larger ones as a block: both
    // put the first register at the lowest address and read it back there.
    for (uint8_t n = 1; n <= 20; ++n) {
        VmRunner v;
        v.Load({0xDE, 16, n, 0xDF, 100, n, 0xFD});
        for (uint32_t i = 0; i < n; ++i) {
            v.Reg(16 + i) = 0x1111111111111111ull * (i + 1) + 0x0102030405060708ull;
        }
        EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST) << int(n);
        EXPECT_EQ(uint32_t(v.Reg(REG_SP)), v.StackSize()) << int(n);
        const uint8_t* pSlots = v.StackHost() + v.StackSize() - 8 * n;
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t nSlot = 0;
            std::memcpy(&nSlot, pSlots + 8 * i, 8);
            EXPECT_EQ(nSlot, v.Reg(16 + i)) << int(n) << " slot " << i;
            EXPECT_EQ(v.Reg(100 + i), v.Reg(16 + i)) << int(n) << " register " << i;
        }
        EXPECT_EQ(v.Reg(100 + n), 0u) << int(n);
    }
}

// Stack and frame instructions that succeed go on to the next without the
// loop looking at the flags; the first one that fails stops the run at
// itself, with what the ones before it did kept.
TEST(VmInstructionSet, StackInstructionsStopAtTheFirstThatFails) {
    struct Case {
        const char* pszName;
        std::vector<uint8_t> code;
        uint32_t nFlags;
        uint32_t nStop;    // ipOffset after the run
        uint32_t nSpDrop;  // bytes below the top sp is left at
    };
    const std::vector<Case> cases = {
        // two slots of room
        {"third push", {0xDC, 1, 0xDC, 2, 0xDC, 3, 0xFD}, FLAG_STACK_GROW, 4, 16},
        {"push range", {0xDC, 1, 0xDD, 3, 0xDE, 1, 3, 0xFD}, FLAG_STACK_GROW, 4, 0},
        {"pop range", {0xDE, 1, 2, 0xDF, 3, 2, 0xDF, 3, 1, 0xFD}, FLAG_READ_FAULT, 6, 0},
        {"pop", {0xDC, 1, 0xDD, 3, 0xDD, 3, 0xFD}, FLAG_READ_FAULT, 4, 0},
        {"frame load", {0xDC, 1, 0x88, 0, 3, 0, 0, 1, 0, 0xFD}, FLAG_READ_FAULT, 2, 8},
        {"frame store", {0xDC, 1, 0x8A, 0, 1, 0, 0, 1, 0, 0xFD}, FLAG_WRITE_FAULT, 2, 8},
        // add to sp: the instruction itself moves sp and ip before it raises
        {"add to sp",
         {0xDC, 1, 0x9A, 0xF8, 0xFF, 0xFF, 0xFF, 0x9A, 0xF0, 0xFF, 0xFF, 0xFF, 0xFD},
         FLAG_STACK_GROW,
         12,
         32},
    };
    for (const Case& c : cases) {
        VmRunner v;
        v.Load(c.code);
        auto& stack = v.Context().stackSegment;
        stack.m_nBase = v.StackSize() - 16;
        stack.m_nSize = 16;
        stack.m_pHost = v.StackHost() + v.StackSize() - 16;
        v.Reg(REG_BP) = v.StackPointer() + v.StackSize() - 0x10000;
        v.Reg(1) = 11;
        v.Reg(2) = 22;
        EXPECT_EQ(v.Run(), c.nFlags) << c.pszName;
        EXPECT_EQ(v.Context().ipOffset, c.nStop) << c.pszName;
        EXPECT_EQ(uint32_t(v.Reg(REG_SP)), v.StackSize() - c.nSpDrop) << c.pszName;
    }
}

// Pushes, pops and sp moves change sp's low word (the offset) and keep its
// high word (the stack's handle).
TEST(VmInstructionSet, StackInstructionsKeepTheStackHandle) {
    VmRunner v;
    v.Load({0xDC, 1, 0xDE, 1, 3,    0x9A, 0xF8, 0xFF, 0xFF, 0xFF, 0x9A,
            0x08, 0, 0,    0, 0xDF, 4,    3,    0xDD, 7,    0xFD});
    v.Reg(1) = 5;
    v.Reg(2) = 6;
    v.Reg(3) = 7;
    const uint64_t nTop = v.Reg(REG_SP);
    EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Reg(REG_SP), nTop);
    EXPECT_EQ(v.Reg(REG_SP) >> 32, v.StackPointer() >> 32);
    EXPECT_EQ(v.Reg(4), 5u);
    EXPECT_EQ(v.Reg(6), 7u);
    EXPECT_EQ(v.Reg(7), 5u);
}

TEST(VmInstructionSet, RecursiveCallsThroughTheStack) {
    // fib(n) with n in r1, result in r0; r2 scratch saved across calls.
    VmTest::VmAssembler a;
    auto fib = a.NewLabel();
    auto small = a.NewLabel();
    a.MoveImm(1, 15).Call(fib).Halt();
    a.Bind(fib);
    a.MoveImm(3, 2).Move(4, 1).Binary(0xC2, 4, 3).JumpIfSet(4, small);  // n < 2
    a.Push(1).AddImm(1, 1, -1).Call(fib).Pop(1);
    a.Push(0).AddImm(1, 1, -2).Call(fib).Pop(2).Binary(0xA0, 0, 2);
    a.AddImm(1, 1, 2).Ret();
    a.Bind(small);
    a.Move(0, 1).Ret();
    VmRunner v;
    v.Load(a.Code());
    EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Reg(0), 610u);
    EXPECT_EQ(uint32_t(v.Reg(REG_SP)), v.StackSize());
}

// The native entry: a routine reached through the code region's base plus
// the 32-bit entry at the FF byte's offset.
void TestNativeEntry(Context* c) {
    c->regs[1] = 0x5A5A;
    c->ipOffset += 1;
}

TEST(VmInstructionSet, NativeEntryCallsTheRoutineAtItsOffset) {
    VmRunner v;
    v.Load({0xFE, 0xFF, 0xFD, 0xFF, 0xFD});
    // The region's base: the routine lies at a 32-bit offset from it.
    const uint8_t* pRoutine =
        reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(&TestNativeEntry));
    const uint8_t* pBase = pRoutine - 0x40;
    v.EnableNative(pBase);
    v.SetNativeEntry(1, 0x40);
    EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Reg(1), 0x5A5Au);
    EXPECT_EQ(v.Context().ipOffset, 2u);
    // An empty entry is an invalid instruction; so is an entry whose 4
    // bytes would pass the table's end.
    v.Context().ClearFlags(FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Run(3), FLAG_INVALID_INSTRUCTION);
    v.Context().flags = 0;
    v.Load({0xFE, 0xFF});
    v.EnableNative(pBase);
    EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
    EXPECT_EQ(v.Context().ipOffset, 1u);
}

// A module's code image attached with its entry table (companion 0, empty
// when made) and its native code region.
TEST(VmInstructionSet, ModuleCodeWithNativeEntries) {
    VCSMirel2::ExecutableModule module;
    module.SetModuleIndex(3);
    VCSMirel2::DualBufferObject* pCode = module.GetCodeImage();
    const uint8_t program[] = {0xFE, 0xFF, 0xFD, 0xFF, 0xFD};
    ASSERT_EQ(pCode->Allocate(sizeof(program), 0), 0);
    std::memcpy(pCode->GetData(), program, sizeof(program));
    ASSERT_EQ(pCode->AllocateCompanions(), 0);
    for (size_t i = 0; i < sizeof(program); ++i) {
        EXPECT_EQ(pCode->GetCompanion(0)[i], 0) << i;  // no entries yet
    }
    VmRunner v;
    Context& c = v.Context();
    // Not compiled: no entry table, FF is invalid.
    ASSERT_TRUE(c.AttachModuleCode(module));
    EXPECT_EQ(c.ipHandle, 0x01000003u);
    EXPECT_EQ(c.nativeImage, nullptr);
    EXPECT_EQ(v.Run(), FLAG_INVALID_INSTRUCTION);
    EXPECT_EQ(c.ipOffset, 1u);
    // "Compiled": the region's base and the entry at offset 1.
    const uint8_t* pRoutine =
        reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(&TestNativeEntry));
    module.SetNativeRegion(pRoutine - 0x100);
    uint32_t nEntry = 0x100;
    std::memcpy(pCode->GetCompanion(0) + 1, &nEntry, 4);
    ASSERT_TRUE(c.AttachModuleCode(module));
    c.flags = 0;
    EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Reg(1), 0x5A5Au);
    // The entry at offset 3 stays empty.
    c.flags = 0;
    EXPECT_EQ(v.Run(3), FLAG_INVALID_INSTRUCTION);
    // Without an index the module has no code image to attach.
    VCSMirel2::ExecutableModule unplaced;
    EXPECT_FALSE(c.AttachModuleCode(unplaced));
}

// Programs give the same results through the threaded loop and through the
// context's routine table.
TEST(VmInstructionSet, TableDispatchMatchesThreadedDispatch) {
    VmTest::VmAssembler a;
    auto loop = a.NewLabel();
    a.MoveImm(1, 0).MoveImm(2, 1000).MoveImm(3, 0);
    a.Bind(loop);
    a.Binary(0xA0, 3, 1).MulImm(4, 1, 3).Binary(0xA7, 3, 4).AddImm(1, 1, 1);
    a.Move(5, 1).Binary(0xC2, 5, 2).JumpIfSet(5, loop).Halt();
    uint64_t nThreaded;
    {
        VmRunner v;
        v.Load(a.Code());
        EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
        nThreaded = v.Reg(3);
    }
    VmRunner v;
    v.Load(a.Code());
    v.Context().handlers[0xFE] = Context::s_mainHandlers[0xFE];
    v.Context().handlers[0x00] = Context::s_mainHandlers[0x01];  // differs: table path
    EXPECT_EQ(v.Run(), FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Reg(3), nThreaded);
}

// Runs code through the threaded loop and again through the context's
// routine table (a context whose table differs from the static one); both
// give the same flags, instruction pointer, registers and stack bytes.
struct BothWays {
    uint32_t m_nFlags = 0;
    uint32_t m_nIp = 0;
    std::vector<uint64_t> m_regs;
    std::vector<uint8_t> m_stack;
};

BothWays RunBothWays(const Bytes& code, const std::function<void(VmRunner&)>& setup,
                     uint32_t nStart = 0) {
    BothWays results[2];
    for (int nWay = 0; nWay < 2; ++nWay) {
        VmRunner v;
        v.Load(code);
        for (uint32_t i = 0; i < v.StackSize(); ++i) {
            v.StackHost()[i] = uint8_t(i * 7 + 3);
        }
        if (setup) {
            setup(v);
        }
        if (nWay == 1) {
            v.Context().handlers[0x00] = Context::s_mainHandlers[0x01];  // table path
        }
        BothWays& r = results[nWay];
        r.m_nFlags = v.Run(nStart);
        r.m_nIp = v.Context().ipOffset;
        r.m_regs.assign(v.Context().regs, v.Context().regs + 256);
        r.m_stack.assign(v.StackHost(), v.StackHost() + v.StackSize());
    }
    EXPECT_EQ(results[0].m_nFlags, results[1].m_nFlags);
    EXPECT_EQ(results[0].m_nIp, results[1].m_nIp);
    EXPECT_TRUE(results[0].m_regs == results[1].m_regs);
    EXPECT_TRUE(results[0].m_stack == results[1].m_stack);
    return results[0];
}

// Frame loads and stores of every type just inside and just outside both
// ends of the stack object: inside they move the type's bytes, outside they
// fault on the instruction and change nothing.
TEST(VmInstructionSet, FrameAccessAtBothEndsOfTheStack) {
    constexpr uint32_t kBytes[8] = {8, 4, 2, 1, 4, 4, 2, 1};
    for (uint8_t t = 0; t < 8; ++t) {
        for (bool bIndex : {false, true}) {
            for (bool bStore : {false, true}) {
                // bp is 256 bytes below the top; the object starts at 0.
                const int64_t nTop = 256 - int64_t(kBytes[t]);
                const int64_t nBottom = -(0x10000 - 256);
                for (int64_t nDisp : {nTop, nTop + 1, nTop - 1, nBottom, nBottom - 1, int64_t(0)}) {
                    SCOPED_TRACE(testing::Message() << "type " << int(t) << " index " << bIndex
                                                    << " store " << bStore << " disp " << nDisp);
                    // The indexed form reaches the same address as 4 << 2 + (disp - 16).
                    const uint8_t op = uint8_t((bStore ? 0x8A : 0x88) + (bIndex ? 1 : 0));
                    Bytes code =
                        bIndex ? Cat({{op, uint8_t(t | (2 << 5)), 5, 1}, I32(int32_t(nDisp - 16))})
                               : Cat({{op, t, 1}, I32(int32_t(nDisp))});
                    code.push_back(0xFD);
                    const uint64_t nValue = 0x8877665544332211ull;
                    BothWays r = RunBothWays(code, [&](VmRunner& v) {
                        v.Reg(1) = nValue;
                        v.Reg(5) = 4;
                    });
                    const int64_t nOffset = int64_t(0x10000 - 256) + nDisp;
                    const bool bInside = nOffset >= 0 && nOffset + kBytes[t] <= 0x10000;
                    if (!bInside) {
                        EXPECT_EQ(r.m_nFlags, bStore ? FLAG_WRITE_FAULT : FLAG_READ_FAULT);
                        EXPECT_EQ(r.m_nIp, 0u);
                        EXPECT_EQ(r.m_regs[1], nValue);
                        continue;
                    }
                    EXPECT_EQ(r.m_nFlags, FLAG_INTERRUPT_REQUEST);
                    EXPECT_EQ(r.m_nIp, code.size() - 1);
                    if (bStore) {
                        uint64_t nStored = 0;
                        std::memcpy(&nStored, &r.m_stack[size_t(nOffset)], t == 4 ? 4 : kBytes[t]);
                        if (t == 4) {
                            float f = float(std::bit_cast<double>(nValue));
                            uint32_t nBits = std::bit_cast<uint32_t>(f);
                            EXPECT_EQ(nStored, nBits);
                        } else {
                            const uint64_t nMask = kBytes[t] == 8
                                                       ? ~uint64_t(0)
                                                       : (uint64_t(1) << (8 * kBytes[t])) - 1;
                            EXPECT_EQ(nStored, nValue & nMask);
                        }
                    } else {
                        uint64_t nRaw = 0;
                        std::memcpy(&nRaw, &r.m_stack[size_t(nOffset)], kBytes[t]);
                        uint64_t nExpected = nRaw;
                        if (t == 1) {
                            nExpected = uint64_t(int64_t(int32_t(uint32_t(nRaw))));
                        } else if (t == 2) {
                            nExpected = uint64_t(int64_t(int16_t(uint16_t(nRaw))));
                        } else if (t == 3) {
                            nExpected = uint64_t(int64_t(int8_t(uint8_t(nRaw))));
                        } else if (t == 4) {
                            nExpected = std::bit_cast<uint64_t>(
                                double(std::bit_cast<float>(uint32_t(nRaw))));
                        }
                        EXPECT_EQ(r.m_regs[1], nExpected);
                    }
                }
            }
        }
    }
}

// Pushes and pops of register ranges with the stack object holding exactly
// the slots they need, one slot fewer, or more: a range that fits moves
// every slot, one that does not faults on the instruction with sp and the
// registers unchanged.
TEST(VmInstructionSet, RangePushAndPopAtTheStackEdges) {
    for (uint8_t n = 0; n <= 4; ++n) {
        for (uint32_t nRoom = 0; nRoom <= 4; ++nRoom) {
            for (bool bPop : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "count " << int(n) << " room " << nRoom << " pop " << bPop);
                Bytes code = {uint8_t(bPop ? 0xDF : 0xDE), 20, n, 0xFD};
                BothWays r = RunBothWays(code, [&](VmRunner& v) {
                    for (uint32_t i = 0; i < 8; ++i) {
                        v.Reg(20 + i) = 0x0101010101010101ull * (i + 1);
                    }
                    // Push: nRoom slots below sp; pop: nRoom slots from sp up.
                    auto& stack = v.Context().stackSegment;
                    const uint32_t nSp = v.StackSize() - 64;
                    v.Reg(REG_SP) = (v.Reg(REG_SP) & ~uint64_t(0xFFFFFFFF)) | nSp;
                    const uint32_t nLow = bPop ? nSp : nSp - 8 * nRoom;
                    stack.m_nBase = nLow;
                    stack.m_nSize = 8 * nRoom;
                    stack.m_pHost = v.StackHost() + nLow;
                });
                const uint32_t nSp = 0x10000 - 64;
                const bool bFits = n == 0 ? (!bPop ? false : nRoom > 0) : n <= nRoom;
                if (!bFits) {
                    EXPECT_EQ(r.m_nFlags, bPop ? FLAG_READ_FAULT : FLAG_STACK_GROW);
                    EXPECT_EQ(r.m_nIp, 0u);
                    EXPECT_EQ(uint32_t(r.m_regs[REG_SP]), nSp);
                    continue;
                }
                EXPECT_EQ(r.m_nFlags, FLAG_INTERRUPT_REQUEST);
                EXPECT_EQ(r.m_nIp, 3u);
                EXPECT_EQ(uint32_t(r.m_regs[REG_SP]), bPop ? nSp + 8 * n : nSp - 8 * n);
                for (uint32_t i = 0; i < n; ++i) {
                    uint64_t nSlot = 0;
                    std::memcpy(&nSlot, &r.m_stack[bPop ? nSp + 8 * i : nSp - 8 * n + 8 * i], 8);
                    EXPECT_EQ(bPop ? r.m_regs[20 + i] : 0x0101010101010101ull * (i + 1), nSlot);
                }
                if (bPop) {
                    EXPECT_EQ(r.m_regs[20 + n], 0x0101010101010101ull * (n + 1));
                }
            }
        }
    }
}

// A range that takes in sp: a push stores sp as moved by the push itself,
// a pop leaves sp as the pop moved it past the slots, with the popped high
// word.
TEST(VmInstructionSet, RangePushAndPopThatTakeInTheStackPointer) {
    for (uint8_t n : {uint8_t(1), uint8_t(2), uint8_t(3)}) {
        SCOPED_TRACE(int(n));
        const uint8_t r = uint8_t(REG_SP + 1 - n);
        BothWays push = RunBothWays({0xDE, r, n, 0xFD}, nullptr);
        EXPECT_EQ(push.m_nFlags, FLAG_INTERRUPT_REQUEST);
        const uint32_t nSp = uint32_t(push.m_regs[REG_SP]);
        EXPECT_EQ(nSp, 0x10000u - 8 * n);
        uint64_t nSlot = 0;
        std::memcpy(&nSlot, &push.m_stack[nSp + 8 * (n - 1)], 8);
        EXPECT_EQ(nSlot, push.m_regs[REG_SP]);

        BothWays pop = RunBothWays({0xDF, r, n, 0xFD}, [&](VmRunner& v) {
            v.Reg(REG_SP) -= 64;
            std::memset(v.StackHost() + v.StackSize() - 64, 0xA5, 64);
        });
        EXPECT_EQ(pop.m_nFlags, FLAG_INTERRUPT_REQUEST);
        EXPECT_EQ(uint32_t(pop.m_regs[REG_SP]), 0x10000u - 64 + 8 * n);
        EXPECT_EQ(pop.m_regs[REG_SP] >> 32, 0xA5A5A5A5u);
    }
}

// Jumps wrap around the 32-bit offset: a jump back is an offset near 2^32,
// and one past 2^32 - 1 lands at its offset modulo 2^32 (outside the image:
// an invalid instruction there).
// A loop of forward jumps whose only way back is a conditional jump still
// stops when another thread raises a flag of its context.
TEST(VmInstructionSet, LoopOfForwardJumpsAndATestStopsOnRequest) {
    VmTest::VmAssembler a;
    auto loop = a.NewLabel();
    auto skip = a.NewLabel();
    auto next = a.NewLabel();
    a.MoveImm(2, 0).MoveImm(4, 0);
    a.Bind(loop);
    a.AddImm(2, 2, 1).Jump(skip).Halt();
    a.Bind(skip);
    a.JumpIfClear(4, next).Halt();
    a.Bind(next);
    a.Binary(0xC1, 1, 1).JumpIfSet(1, loop).Halt();
    VmRunner v;
    v.Load(a.Code());
    std::atomic<bool> bStarted = false;
    std::thread stopper([&] {
        while (!bStarted.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        v.Context().RaiseFlags(FLAG_INTERRUPT_REQUEST);
    });
    bStarted = true;
    const uint32_t nFlags = v.Run();
    stopper.join();
    EXPECT_EQ(nFlags, FLAG_INTERRUPT_REQUEST);
    EXPECT_GT(v.Reg(2), 0u);
}

TEST(VmInstructionSet, JumpOffsetsWrapAt32Bits) {
    struct Case {
        const char* pszName;
        Bytes code;
        uint32_t nFlags;
        uint32_t nIp;
    };
    // Offset 0: four nops and an interrupt request, then the jump at 5,
    // where the run starts.
    const Bytes nops = {0xFE, 0xFE, 0xFE, 0xFE, 0xFD};
    const std::vector<Case> cases = {
        {"jump back", Cat({nops, {0xD0}, I32(-10)}), FLAG_INTERRUPT_REQUEST, 4},
        {"jump if clear back", Cat({nops, {0xD2, 1}, I32(-8)}), FLAG_INTERRUPT_REQUEST, 4},
        {"jump if set back", Cat({nops, {0xD3, 2}, I32(-11)}), FLAG_INTERRUPT_REQUEST, 4},
        {"jump if set not taken", Cat({nops, {0xD3, 1}, I32(-11), {0xFD}}), FLAG_INTERRUPT_REQUEST,
         11},
        {"jump back before 0", Cat({nops, {0xD0}, I32(-11)}), FLAG_INVALID_INSTRUCTION,
         0xFFFFFFFFu},
        {"jump if clear before 0", Cat({nops, {0xD2, 1}, I32(-12)}), FLAG_INVALID_INSTRUCTION,
         0xFFFFFFFFu},
        {"jump to the top", Cat({nops, {0xD0}, I32(0x7FFFFFFF), {0xFD}}), FLAG_INVALID_INSTRUCTION,
         0x80000009u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        BothWays r = RunBothWays(
            c.code,
            [](VmRunner& v) {
                v.Reg(1) = 0;
                v.Reg(2) = 1;
            },
            5);
        EXPECT_EQ(r.m_nFlags, c.nFlags);
        EXPECT_EQ(r.m_nIp, c.nIp);
    }
}

}  // namespace
