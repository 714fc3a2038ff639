// Every opcode case of the interpreter's table, and a few whole programs,
// run once interpreted and once compiled: registers, memory, flags and
// resume IPs must be identical.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/jit/jit_differential.h"
#include "common/vm/vm_opcode_cases.h"
#include "support/vm_assembler.h"

namespace {

using JitTest::Bytes;
using JitTest::Difference;
using JitTest::RunBoth;
using VmOpcodeCases::OpCase;
using VmTest::VmAssembler;
using VmTest::VmRunner;

std::function<void(VmRunner&)> SetupOf(const OpCase& t) {
    return [&t](VmRunner& v) {
        if (t.m_setup) {
            t.m_setup(v);
        }
        for (auto [r, n] : t.m_in) {
            v.Reg(uint32_t(r)) = n;
        }
    };
}

void ExpectSame(const Bytes& code, const std::vector<JitTest::Function>& functions,
                const std::function<void(VmRunner&)>& setup, bool bSkipChecks = false) {
    JitTest::DifferentialResult r = RunBoth(code, functions, setup, 0x10000, 0x1000, bSkipChecks);
    ASSERT_TRUE(r.bCompiled);
    EXPECT_EQ(Difference(r.interpreted, r.compiled), "") << "SSE2 path";
    EXPECT_EQ(Difference(r.interpreted, r.generic), "") << "generic path";
}

// Whether a case's code names absolute code offsets (which a prefix would
// shift).
bool HasAbsoluteTargets(const Bytes& code) {
    for (uint8_t b : {0xD1, 0xD4, 0xD5, 0xD8}) {
        if (!code.empty() && code[0] == b) {
            return true;
        }
    }
    return false;
}

// The instruction at the function's start (three no-ops after it make the
// function long enough to be patched there), and after four one-byte no-ops
// (inside a block); the FD after it stays outside the function.
TEST(JitDifferential, EveryOpcodeCaseOfTheInterpreter) {
    for (const OpCase& t : VmOpcodeCases::Cases()) {
        SCOPED_TRACE(t.m_pszName);
        Bytes code = t.m_code;
        code.insert(code.end(), {0xFE, 0xFE, 0xFE, 0xFD});
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, SetupOf(t));
        if (!HasAbsoluteTargets(t.m_code)) {
            Bytes inside = {0xFE, 0xFE, 0xFE, 0xFE};
            inside.insert(inside.end(), t.m_code.begin(), t.m_code.end());
            inside.push_back(0xFD);
            ExpectSame(inside, {{0, uint32_t(inside.size() - 1)}}, SetupOf(t));
        }
    }
}

TEST(JitDifferential, EveryOpcodeCaseWithoutRangeChecks) {
    for (const OpCase& t : VmOpcodeCases::Cases()) {
        SCOPED_TRACE(t.m_pszName);
        Bytes code = t.m_code;
        code.insert(code.end(), {0xFE, 0xFE, 0xFE, 0xFD});
        JitTest::DifferentialResult r =
            RunBoth(code, {{0, uint32_t(code.size() - 1)}}, SetupOf(t), 0x10000, 0x1000, true);
        // Faulting accesses may differ without checks; valid ones may not.
        if (r.interpreted.nFlags == VCSMirel2Processor::FLAG_INTERRUPT_REQUEST) {
            EXPECT_EQ(Difference(r.interpreted, r.compiled), "") << "SSE2 path";
            EXPECT_EQ(Difference(r.interpreted, r.generic), "") << "generic path";
        }
    }
}

struct ValueCase {
    const char* name;
    uint8_t op;
    uint64_t d, s;
    int imm;  // -1: two-operand form
};

TEST(JitDifferential, ValueEdges) {
    using VmOpcodeCases::D;
    const uint64_t kAll = ~uint64_t(0);
    const uint64_t kMin = uint64_t(1) << 63;
    const ValueCase cases[] = {
        {"cvt.f2i 2.5", 0x92, 0, D(2.5), -1},
        {"cvt.f2i -2.5", 0x92, 0, D(-2.5), -1},
        {"cvt.f2i 1e300", 0x92, 0, D(1e300), -1},
        {"cvt.f2i NaN", 0x92, 0, D(std::nan("")), -1},
        {"cvt.i2f", 0x93, 0, kMin, -1},
        {"srl by 64", 0x94, 0, kAll, 64},
        {"srl by 200", 0x94, 0, kAll, 200},
        {"sra by 200", 0x95, 0, kMin, 200},
        {"sra by 40", 0x95, 0, kAll, 40},
        {"sra by 33", 0x95, 0, kMin, 33},
        {"sll by 32", 0x96, 0, 0x123456789ull, 32},
        {"sll by 64", 0x96, 0, 1, 64},
        {"A8 by 65", 0xA8, 0x100, 65, -1},
        {"A9 by 127", 0xA9, kMin, 127, -1},
        {"AA by 64", 0xAA, 3, 64, -1},
        {"div by 0", 0xA3, 5, 0, -1},
        {"mod by 0", 0xA4, 5, 0, -1},
        {"div INT64_MIN by -1", 0xA3, kMin, kAll, -1},
        {"mod INT64_MIN by -1", 0xA4, kMin, kAll, -1},
        {"div 2^40 by 1", 0xA3, uint64_t(1) << 40, 1, -1},
        {"div -7 by 2", 0xA3, uint64_t(-7), 2, -1},
        {"mod -7 by 2", 0xA4, uint64_t(-7), 2, -1},
        {"div.qd by 0 (high half ignored)", 0xBA, 5, 0x100000000, -1},
        {"div.qd 2^40", 0xBA, uint64_t(1) << 40, 0x700000001ull, -1},
        {"idiv.qd by 0", 0xBB, 5, 0, -1},
        {"idiv.qd INT64_MIN by -1", 0xBB, kMin, 0xFFFFFFFF, -1},
        {"idiv.qd -7 by -2", 0xBB, uint64_t(-7), 0xABCD0000FFFFFFFEull, -1},
        {"mod.qd by 0", 0xBC, 5, 0, -1},
        {"imod.qd INT64_MIN by -1", 0xBD, kMin, 0xFFFFFFFF, -1},
        {"imod.qd -7 by -2", 0xBD, uint64_t(-7), 0xFFFFFFFE, -1},
        {"mul.qd", 0xB8, 0x1FFFFFFFFull, 0xFFFFFFFF, -1},
        {"imul.qd", 0xB9, 0xFFFFFFFF, 0xFFFFFFFF, -1},
        {"fcmp.ne NaN", 0xC8, D(std::nan("")), D(1.0), -1},
        {"fcmp.eq NaN", 0xC9, D(std::nan("")), D(std::nan("")), -1},
        {"fcmp.lt NaN", 0xCA, D(std::nan("")), D(1.0), -1},
        {"fadd two NaNs", 0xB0, 0xFFFFFFFF98989898ull, 0xFFFFFFFFC4C4C4C4ull, -1},
        {"fmul two NaNs", 0xB2, 0xFFFFFFFF98989898ull, 0xFFFFFFFFC4C4C4C4ull, -1},
        {"fmul signaling and quiet NaN", 0xB2, 0x7FF0000000000001ull, 0x7FF8000000000002ull, -1},
        {"fadd quiet and signaling NaN", 0xB0, 0x7FF8000000000002ull, 0x7FF0000000000001ull, -1},
        {"fmul NaN destination only", 0xB2, 0xFFFFFFFF98989898ull, D(2.0), -1},
        {"fsub two NaNs", 0xB1, 0xFFFFFFFF98989898ull, 0xFFFFFFFFC4C4C4C4ull, -1},
        {"fadd NaN source only", 0xB0, D(2.0), 0x7FF0000000000005ull, -1},
        {"fadd signaling and quiet NaN", 0xB0, 0x7FF0000000000001ull, 0xFFF8000000000002ull, -1},
        {"fmul negative NaNs", 0xB2, 0xFFF0000000000003ull, 0xFFF0000000000004ull, -1},
        {"fdiv two NaNs", 0xB3, 0x7FF8000000000006ull, 0x7FF0000000000007ull, -1},
        {"cmp.lt -1 0", 0xC2, kAll, 0, -1},
        {"cmp.below -1 0", 0xC6, kAll, 0, -1},
    };
    for (const ValueCase& t : cases) {
        SCOPED_TRACE(t.name);
        Bytes code = {0xFE, 0xFE, 0xFE, 0xFE, t.op, 1, 2};
        if (t.imm >= 0) {
            code.push_back(uint8_t(t.imm));
        }
        code.push_back(0xFD);
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [&t](VmRunner& v) {
            v.Reg(1) = t.d;
            v.Reg(2) = t.s;
        });
    }
}

// fadd and fmul with NaN payloads on both sides, alone, as a fused pair
// (packed in compiled code) and with one register on both sides: compiled
// code gives the interpreter's bits, the destination's NaN winning.
TEST(JitDifferential, DoubleArithmeticWithNaNOperands) {
    const uint64_t kDestination = 0x7FF0000000000011ull;  // signaling
    const uint64_t kSource = 0xFFF8000000000022ull;       // quiet, negative
    for (uint8_t op : {uint8_t(0xB0), uint8_t(0xB2)}) {
        SCOPED_TRACE(int(op));
        const Bytes code = {0xFE, op, 4, 6, op, 5, 7, op, 8, 8, 0xFD};
        auto setup = [&](VmRunner& v) {
            v.Reg(4) = kDestination;
            v.Reg(5) = VmOpcodeCases::D(2.0);
            v.Reg(6) = kSource;
            v.Reg(7) = kSource;
            v.Reg(8) = kDestination;
        };
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, setup);
        JitTest::DifferentialResult r =
            RunBoth(code, {{0, uint32_t(code.size() - 1)}}, setup, 0x10000, 0x1000, false);
        EXPECT_EQ(r.compiled.regs[4], kDestination | (uint64_t(1) << 51));
        EXPECT_EQ(r.compiled.regs[5], kSource);
        EXPECT_EQ(r.compiled.regs[8], kDestination | (uint64_t(1) << 51));
        EXPECT_EQ(r.interpreted.regs[4], kDestination | (uint64_t(1) << 51));
    }
}

// A loop summing 1..n: backward branches with interrupt checks.
TEST(JitDifferential, CountingLoop) {
    VmAssembler a;
    auto top = a.NewLabel();
    a.MoveImm(1, 0).MoveImm(2, 1000);
    a.Bind(top);
    a.Binary(0xA0, 1, 2).AddImm(2, 2, -1).Binary(0xC0, 3, 2);  // r3 = r2 != 0
    a.Binary(0xC0, 3, 240);
    a.JumpIfSet(3, top).Halt();
    Bytes code = a.Code();
    ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, nullptr);
    JitTest::DifferentialResult r = RunBoth(code, {{0, uint32_t(code.size() - 1)}}, nullptr);
    EXPECT_EQ(r.compiled.regs[1], 500500u);
}

// Recursive calls through the stack: calls leave compiled code and come back
// through the callee's patched entry; returns to a patched instruction stay
// in compiled code.
TEST(JitDifferential, RecursiveFibonacci) {
    VmAssembler a;
    auto fib = a.NewLabel();
    auto small = a.NewLabel();
    // main: r1 = 15; call fib; halt
    a.MoveImm(1, 15).Call(fib).Halt();
    uint32_t nMainEnd = a.Position() - 1;
    a.Bind(fib);
    uint32_t nFib = a.Position();
    // fib(r1) -> r0
    a.MoveImm(4, 2).Binary(0x90, 5, 1).Binary(0xC2, 5, 4);  // r5 = r1 < 2
    a.JumpIfSet(5, small);
    a.Push(1).AddImm(1, 1, -1).Call(fib).Pop(1).Push(0);
    a.AddImm(1, 1, -2).Call(fib).Pop(6).Binary(0xA0, 0, 6).Ret();
    a.Bind(small);
    a.Binary(0x90, 0, 1).Ret();
    Bytes code = a.Code();
    std::vector<JitTest::Function> functions = {{0, nMainEnd},
                                                {nFib, uint32_t(code.size()) - nFib}};
    auto setup = [](VmRunner& v) {
        // The end marker the outermost return goes to.
        v.Reg(8) -= 8;
        uint64_t nEnd = (uint64_t(VmRunner::kCodeHandle) << 32) | 0xFFFFFFF0u;
        std::memcpy(v.StackHost() + uint32_t(v.Reg(8)), &nEnd, 8);
    };
    JitTest::DifferentialResult r = RunBoth(code, functions, setup);
    ASSERT_TRUE(r.bCompiled);
    EXPECT_EQ(Difference(r.interpreted, r.compiled), "");
    EXPECT_EQ(Difference(r.interpreted, r.generic), "");
    EXPECT_EQ(r.compiled.regs[0], 610u);
}

// Calls through a register between two functions of the module: the
// callee's code is entered from the call, and its return enters the
// caller's resume point, as the interpreter runs them; a call with no room
// for its return address faults before anything changed, a call through
// sp jumps to the address sp held, and a target that is no compiled
// instruction leaves to the interpreter.
TEST(JitDifferential, CallsThroughARegister) {
    VmAssembler a;
    auto fib = a.NewLabel();
    auto small = a.NewLabel();
    // main: r1 = 12; r2 = fib's address; call r2; halt
    a.MoveImm(1, 12).MoveImm(2, 0).CallRegister(2).Halt();
    const uint32_t nMainEnd = a.Position() - 1;
    a.Bind(fib);
    const uint32_t nFib = a.Position();
    a.MoveImm(4, 2).Binary(0x90, 5, 1).Binary(0xC2, 5, 4);  // r5 = r1 < 2
    a.JumpIfSet(5, small);
    a.Push(1).AddImm(1, 1, -1).CallRegister(2).Pop(1).Push(0);
    a.AddImm(1, 1, -2).CallRegister(2).Pop(6).Binary(0xA0, 0, 6).Ret();
    a.Bind(small);
    a.Binary(0x90, 0, 1).Ret();
    Bytes code = a.Code();
    // r2 = (code handle, fib): the immediate of the second MoveImm.
    const uint64_t nTarget = (uint64_t(VmRunner::kCodeHandle) << 32) | nFib;
    std::memcpy(&code[10 + 2], &nTarget, 8);
    const std::vector<JitTest::Function> functions = {{0, nMainEnd},
                                                      {nFib, uint32_t(code.size()) - nFib}};
    auto endMarker = [](VmRunner& v) {
        v.Reg(8) -= 8;
        const uint64_t nEnd = (uint64_t(VmRunner::kCodeHandle) << 32) | 0xFFFFFFF0u;
        std::memcpy(v.StackHost() + uint32_t(v.Reg(8)), &nEnd, 8);
    };
    JitTest::DifferentialResult r = RunBoth(code, functions, endMarker);
    ASSERT_TRUE(r.bCompiled);
    EXPECT_EQ(Difference(r.interpreted, r.compiled), "");
    EXPECT_EQ(Difference(r.interpreted, r.generic), "");
    EXPECT_EQ(r.compiled.regs[0], 144u);
    // Stack room for a few return addresses only: the fault comes at the
    // same call, with the same registers.
    for (uint32_t nRoom : {8u, 16u, 40u, 44u}) {
        ExpectSame(code, functions, [&, nRoom](VmRunner& v) {
            endMarker(v);
            v.Context().stackSegment.m_nBase = uint32_t(v.Reg(8)) - nRoom;
            v.Context().stackSegment.m_nSize = nRoom + 8;
        });
    }
    // A target that is no patched instruction (an operand byte), and one
    // in another segment.
    for (uint64_t nOther : {(uint64_t(VmRunner::kCodeHandle) << 32) | (nFib + 1),
                            (uint64_t(VmRunner::kCodeHandle + 1) << 32) | nFib}) {
        Bytes other = code;
        std::memcpy(&other[10 + 2], &nOther, 8);
        ExpectSame(other, functions, endMarker);
    }
    // Through sp: the address the call reads is sp's own value.
    VmAssembler b;
    b.Byte(0xFE).Byte(0xFE).Byte(0xFE).Byte(0xFE).CallRegister(8).Halt();
    ExpectSame(b.Code(), {{0, uint32_t(b.Code().size() - 1)}}, nullptr);
}

// A return of a function to a resume point of its own calls jumps there
// directly: the place is the return address's value, whichever call pushed
// it. The innermost call replaces its return address with the second call's
// resume point (B), or leaves it (A).
TEST(JitDifferential, ReturnsToTheFunctionsOwnResumePoints) {
    for (bool bRedirect : {false, true}) {
        auto build = [&](uint32_t nB, uint32_t* pB, uint32_t* pMainEnd, uint32_t* pG) {
            VmAssembler a;
            auto g = a.NewLabel();
            auto leaf = a.NewLabel();
            a.MoveImm(1, 0).MoveImm(0, 0).Call(g).Halt();
            *pMainEnd = a.Position() - 1;
            a.Bind(g);
            *pG = a.Position();
            a.JumpIfSet(1, leaf);
            a.MoveImm(1, 1).Call(g);
            a.AddImm(0, 0, 100).Ret();  // A
            a.Call(g);                  // never runs: makes B a resume point
            *pB = a.Position();
            a.AddImm(0, 0, 1000).Ret();  // B
            a.Bind(leaf);
            if (bRedirect) {
                a.Pop(2).MoveImm(3, (uint64_t(VmRunner::kCodeHandle) << 32) | nB).Push(3);
            }
            a.MoveImm(0, 7).Ret();
            return a.Code();
        };
        uint32_t nB = 0, nMainEnd = 0, nG = 0;
        build(0, &nB, &nMainEnd, &nG);
        Bytes code = build(nB, &nB, &nMainEnd, &nG);
        std::vector<JitTest::Function> functions = {{0, nMainEnd},
                                                    {nG, uint32_t(code.size()) - nG}};
        auto setup = [](VmRunner& v) {
            v.Reg(8) -= 8;
            uint64_t nEnd = (uint64_t(VmRunner::kCodeHandle) << 32) | 0xFFFFFFF0u;
            std::memcpy(v.StackHost() + uint32_t(v.Reg(8)), &nEnd, 8);
        };
        JitTest::DifferentialResult r = RunBoth(code, functions, setup);
        ASSERT_TRUE(r.bCompiled);
        EXPECT_EQ(Difference(r.interpreted, r.compiled), "") << bRedirect;
        EXPECT_EQ(Difference(r.interpreted, r.generic), "") << bRedirect;
        EXPECT_EQ(r.compiled.regs[0], bRedirect ? 1007u : 107u);
    }
}

// A recursion whose calls go to an entry that sets a flag and jumps to the
// function's set-up (pushes, bp = sp, add.sp): the call sites make the
// set-up themselves, also where it first reads sp into a register that it
// pushes. With room short anywhere (the return address, the pushes, the
// frame, the pushes between the calls), an adjustment off the 8-byte grid
// and sp's high word set, every run gives what the interpreter gives.
TEST(JitDifferential, SelfCallsMakingTheCalleesSetUp) {
    for (bool bReadsSp : {false, true}) {
        for (int32_t nLocals : {-24, -20}) {
            VmAssembler a;
            auto setUp = a.NewLabel();
            auto raw = a.NewLabel();
            auto small = a.NewLabel();
            a.MoveImm(1, 9).MoveImm(0, 0).Call(raw).Halt();
            const uint32_t nMainEnd = a.Position() - 1;
            const uint32_t nFib = a.Position();
            a.Move(16, 0xF0);
            a.Bind(setUp);
            if (bReadsSp) {
                a.Move(20, 8).PushN(9, 2).Push(20);
            } else {
                a.PushN(9, 2);
            }
            a.Move(9, 8).AddSp(nLocals);
            a.StoreFrame(0, 1, -8).StoreFrame(0, 16, -16);
            a.MoveImm(4, 2).Move(5, 1).Binary(0xC2, 5, 4);  // r5 = r1 < 2
            a.JumpIfSet(5, small);
            a.AddImm(1, 1, -1).Call(raw).Push(0);
            a.LoadFrame(0, 1, -8).AddImm(1, 1, -2).Call(raw).Pop(6).Binary(0xA0, 0, 6);
            a.LoadFrame(0, 7, -16).Binary(0xA0, 0, 7);  // the flag of this entry
            auto ret = [&] {
                a.Move(8, 9);
                if (bReadsSp) {
                    a.Pop(21).Binary(0xA0, 0, 21).Binary(0xA1, 0, 21);  // r0 unchanged
                }
                a.PopN(9, 2).Ret();
            };
            ret();
            a.Bind(small);
            a.Move(0, 1);
            ret();
            a.Bind(raw);
            a.Move(16, 0xF1).Jump(setUp);
            const Bytes code = a.Code();
            const std::vector<JitTest::Function> functions = {{0, nMainEnd},
                                                              {nFib, uint32_t(code.size()) - nFib}};
            auto endMarker = [](VmRunner& v) {
                v.Reg(8) -= 8;
                const uint64_t nEnd = (uint64_t(VmRunner::kCodeHandle) << 32) | 0xFFFFFFF0u;
                std::memcpy(v.StackHost() + uint32_t(v.Reg(8)), &nEnd, 8);
            };
            SCOPED_TRACE(std::to_string(bReadsSp) + " " + std::to_string(nLocals));
            JitTest::DifferentialResult r = RunBoth(code, functions, endMarker);
            ASSERT_TRUE(r.bCompiled);
            EXPECT_EQ(Difference(r.interpreted, r.compiled), "");
            EXPECT_EQ(Difference(r.interpreted, r.generic), "");
            for (uint64_t nHigh : {uint64_t(0), uint64_t(0x12345678)}) {
                for (uint32_t nRoom = 0; nRoom <= 320; nRoom += 4) {
                    SCOPED_TRACE(nRoom);
                    ExpectSame(code, functions, [&, nRoom, nHigh](VmRunner& v) {
                        endMarker(v);
                        v.Reg(8) = (nHigh << 32) | uint32_t(v.Reg(8));
                        v.Context().stackSegment.m_nBase = uint32_t(v.Reg(8)) - nRoom;
                        v.Context().stackSegment.m_nSize = nRoom + 8;
                    });
                }
            }
        }
    }
}

// Sum and update over a data buffer through general loads and stores, with
// paired loads.
TEST(JitDifferential, BufferSumAndUpdate) {
    VmAssembler a;
    auto top = a.NewLabel();
    a.MoveImm(1, 0).MoveImm(2, 0).MoveImm(3, 0x1000 / 16);
    a.Bind(top);
    a.LoadIndexed(0, 12, 2, 0, 4, 0).LoadIndexed(0, 12, 2, 0, 5, 8);
    a.Binary(0xA0, 1, 4).Binary(0xA0, 1, 5).AddImm(4, 4, 3).StoreIndexed(0, 12, 2, 0, 4, 0);
    a.AddImm(2, 2, 16).AddImm(3, 3, -1).Binary(0xC0, 6, 3).Binary(0xC0, 6, 240);
    a.JumpIfSet(6, top).Halt();
    Bytes code = a.Code();
    auto setup = [](VmRunner& v) {
        v.Reg(12) = v.DataPointer();
        for (uint32_t i = 0; i < 0x1000; ++i) {
            v.DataHost()[i] = uint8_t(i * 7);
        }
    };
    ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, setup);
}

// Frame accesses before and after r9 changes, and outside the stack.
TEST(JitDifferential, FrameAccesses) {
    VmAssembler a;
    a.MoveImm(1, 0x1122334455667788ull).StoreFrame(0, 1, -16).LoadFrame(1, 2, -16);
    a.LoadFrame(0, 3, -16).AddImm(9, 9, -64).StoreFrame(0, 3, 0).LoadFrame(6, 4, 2);
    a.AddImm(9, 9, 0x20000).LoadFrame(0, 5, 0).Halt();
    Bytes code = a.Code();
    JitTest::DifferentialResult r = RunBoth(code, {{0, uint32_t(code.size() - 1)}}, nullptr);
    ASSERT_TRUE(r.bCompiled);
    EXPECT_EQ(Difference(r.interpreted, r.compiled), "");
    EXPECT_EQ(r.compiled.nFlags, VCSMirel2Processor::FLAG_READ_FAULT);
}

// A row of frame accesses whose displacements lie further apart than 31
// bits: the row's one check fails, and the interpreter runs the first access
// and raises its fault.
TEST(JitDifferential, FrameAccessRowWiderThan31Bits) {
    VmAssembler a;
    a.LoadFrame(0, 1, -1970632054).LoadFrame(0, 2, 2072677004).Halt();
    Bytes code = a.Code();
    JitTest::DifferentialResult r = RunBoth(code, {{0, uint32_t(code.size() - 1)}}, nullptr);
    ASSERT_TRUE(r.bCompiled);
    EXPECT_EQ(Difference(r.interpreted, r.compiled), "");
    EXPECT_EQ(r.compiled.nFlags, VCSMirel2Processor::FLAG_READ_FAULT);
}

// Push and pop at the stack's ends.
TEST(JitDifferential, PushAndPopAtTheEnds) {
    VmAssembler a;
    a.Pop(1).Halt();
    Bytes code = {0xFE, 0xFE, 0xFE, 0xFE};
    code.insert(code.end(), a.Code().begin(), a.Code().end());
    ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, nullptr);  // sp at the top: pop faults
    VmAssembler b;
    b.Push(1).Push(2).PushN(3, 4).PopN(3, 4).Pop(5).Halt();
    Bytes code2 = {0xFE, 0xFE, 0xFE, 0xFE};
    code2.insert(code2.end(), b.Code().begin(), b.Code().end());
    ExpectSame(code2, {{0, uint32_t(code2.size() - 1)}}, [](VmRunner& v) {
        v.Reg(1) = 11;
        v.Reg(2) = 22;
    });
    ExpectSame(code2, {{0, uint32_t(code2.size() - 1)}}, [](VmRunner& v) {
        v.Context().stackSegment.m_nBase = uint32_t(v.Reg(8)) - 16;  // room for two
        v.Context().stackSegment.m_nSize = 16;
    });
    // Two pushes in a row check their room once: with room for one, the
    // first is made and the second faults, as one by one; with room for
    // none or an sp off the grid, the same.
    for (uint32_t nRoom : {0u, 4u, 8u, 12u, 16u, 24u}) {
        ExpectSame(code2, {{0, uint32_t(code2.size() - 1)}}, [nRoom](VmRunner& v) {
            v.Reg(1) = 11;
            v.Reg(2) = 22;
            v.Context().stackSegment.m_nBase = uint32_t(v.Reg(8)) - nRoom;
            v.Context().stackSegment.m_nSize = nRoom + 8;
        });
    }
}

// Pushes, pops and stack adjustments store sp whole, its high word as it
// was (only the low word is checked against the stack), and a move of sp
// right after them reads the whole register.
TEST(JitDifferential, StackOperationsKeepTheHighWordOfSp) {
    VmAssembler a;
    a.Push(1).Move(2, 8).PushN(3, 2).AddSp(-8).Move(4, 8).AddSp(8).PopN(3, 2);
    a.Pop(5).Move(6, 8).Push(8).Pop(7).Halt();
    Bytes code = {0xFE, 0xFE, 0xFE, 0xFE};
    code.insert(code.end(), a.Code().begin(), a.Code().end());
    for (uint64_t nHigh : {uint64_t(0), uint64_t(1), uint64_t(0x12345678), uint64_t(0xFFFFFFFF)}) {
        SCOPED_TRACE(nHigh);
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [nHigh](VmRunner& v) {
            v.Reg(8) = (nHigh << 32) | uint32_t(v.Reg(8));
            v.Reg(1) = 11;
            v.Reg(3) = 33;
            v.Reg(4) = 44;
        });
    }
}

// A row of stack operations (with frame accesses, moves and an adjustment
// between) has its room checked once at its first operation: with room
// short anywhere in the row, the interpreter runs the first operation and
// goes on one by one, so every room gives what the interpreter gives.
TEST(JitDifferential, StackRowsWithRoomShortInTheMiddle) {
    VmAssembler a;
    a.Push(1).Move(3, 1).PushN(2, 2).LoadFrame(0, 4, -8).AddSp(-8).AddSp(8);
    a.PopN(4, 2).Move(6, 4).Pop(7).Push(7).Push(6).Pop(5).Halt();
    Bytes code = {0xFE, 0xFE, 0xFE, 0xFE};
    code.insert(code.end(), a.Code().begin(), a.Code().end());
    for (uint32_t nRoom : {0u, 4u, 8u, 16u, 20u, 24u, 32u, 40u, 48u, 64u}) {
        SCOPED_TRACE(nRoom);
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [nRoom](VmRunner& v) {
            v.Reg(1) = 11;
            v.Reg(2) = 22;
            v.Context().stackSegment.m_nBase = uint32_t(v.Reg(8)) - nRoom;
            v.Context().stackSegment.m_nSize = nRoom + 8;
        });
    }
}

// Pushes in a row (single and ranged, not of sp) store their slots and move
// sp once: with room short anywhere in the row, the interpreter runs the
// first push and goes on one by one; a push of sp in the row is made on its
// own, after the others.
TEST(JitDifferential, PushRunsWithRoomShortInTheMiddle) {
    VmAssembler a;
    a.Push(1).PushN(2, 2).Push(4).PushN(5, 3).PopN(10, 4).Pop(14).PopN(15, 2).Pop(17);
    a.Push(1).Push(2).Push(8).Push(3).PopN(20, 4).Halt();
    Bytes code = {0xFE, 0xFE, 0xFE, 0xFE};
    code.insert(code.end(), a.Code().begin(), a.Code().end());
    for (uint32_t nRoom : {0u, 8u, 16u, 24u, 40u, 48u, 56u, 64u, 72u, 96u}) {
        SCOPED_TRACE(nRoom);
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [nRoom](VmRunner& v) {
            for (uint32_t r = 1; r <= 7; ++r) {
                v.Reg(r) = 0x1111 * r;
            }
            v.Context().stackSegment.m_nBase = uint32_t(v.Reg(8)) - nRoom;
            v.Context().stackSegment.m_nSize = nRoom + 8;
        });
    }
}

// A range push stores its registers after sp moved, whatever its count: a
// range of sp alone stores the new sp (a single push stores the old one),
// on its own, after a longer range and in a function of its own; a range
// of two that holds sp stores it the same way.
TEST(JitDifferential, RangePushesOfSpStoreTheMovedSp) {
    VmAssembler a;
    a.PushN(8, 1).Push(8).PushN(7, 2).PushN(8, 2).PushN(16, 10).PushN(8, 1).Halt();
    Bytes code = {0xFE, 0xFE, 0xFE, 0xFE};
    code.insert(code.end(), a.Code().begin(), a.Code().end());
    for (uint32_t nRoom : {0u, 8u, 16u, 40u, 64u, 96u, 176u, 184u, 256u}) {
        SCOPED_TRACE(nRoom);
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [nRoom](VmRunner& v) {
            for (uint32_t r = 16; r < 26; ++r) {
                v.Reg(r) = 0x1111 * r;
            }
            v.Reg(7) = 77;
            v.Reg(9) = 99;
            v.Context().stackSegment.m_nBase = uint32_t(v.Reg(8)) - nRoom;
            v.Context().stackSegment.m_nSize = nRoom + 8;
        });
    }
    // The shortest form: a range of ten registers, then a range of sp
    // alone, the whole function.
    const Bytes shortest = {0xDE, 0x10, 0x0A, 0xDE, 0x08, 0x01};
    ExpectSame(shortest, {{0, uint32_t(shortest.size())}}, nullptr);
}

// A block's first frame check covers every frame displacement the function
// uses: a frame whose far accesses would leave the stack (never run here)
// gives the interpreter's results all the same, and so does one whose near
// accesses fault.
TEST(JitDifferential, FrameCheckedOverTheFunctionsFrameBytes) {
    VmAssembler a;
    auto far = a.NewLabel();
    auto done = a.NewLabel();
    a.MoveImm(1, 0x55).StoreFrame(0, 1, -16).LoadFrame(0, 2, -16).JumpIfSet(3, far);
    a.AddImm(2, 2, 1).StoreFrame(0, 2, -8).LoadFrame(0, 4, -8).Jump(done);
    a.Bind(far);
    a.LoadFrame(0, 5, 3000).StoreFrame(0, 5, -3000);
    a.Bind(done);
    a.LoadFrame(0, 6, -16).Halt();
    Bytes code = {0xFE, 0xFE, 0xFE, 0xFE};
    code.insert(code.end(), a.Code().begin(), a.Code().end());
    for (uint32_t nBelow : {0u, 8u, 16u, 24u, 3000u, 4096u}) {
        for (uint32_t nAbove : {0u, 8u, 3008u}) {
            SCOPED_TRACE(std::to_string(nBelow) + " " + std::to_string(nAbove));
            ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [nBelow, nAbove](VmRunner& v) {
                v.Context().stackSegment.m_nBase = uint32_t(v.Reg(9)) - nBelow;
                v.Context().stackSegment.m_nSize = nBelow + nAbove;
            });
        }
    }
}

// A backward jump in a block that only calls reach needs no interrupt test
// of its own (the call made it): a loop through such a call still leaves on
// an interrupt, at the call; a loop that runs on into the called block
// leaves at the jump.
TEST(JitDifferential, LoopsThroughCalledBlocksLeaveOnAnInterrupt) {
    for (bool bRunOn : {false, true}) {
        VmAssembler a;
        auto top = a.NewLabel();
        auto called = a.NewLabel();
        a.Bind(top);
        a.AddImm(1, 1, 1);
        uint32_t nLeave = 0;
        if (bRunOn) {
            auto never = a.NewLabel();
            a.JumpIfSet(2, never);
            a.Bind(called);
            nLeave = a.Position();
            a.Jump(top);
            a.Bind(never);
            a.Call(called).Jump(top);  // (never runs: the call does not return)
        } else {
            nLeave = a.Position();
            a.Call(called).Jump(top);  // (never runs: the call does not return)
            a.Bind(called);
            a.AddSp(8).Jump(top);  // the return address dropped
        }
        const auto nSize = a.Position();
        a.Halt();  // outside the function
        Bytes code = a.Code();
        JitTest::CompiledCode compiled;
        ASSERT_TRUE(compiled.Compile(code, {{0, nSize}}));
        VmRunner v;
        compiled.Attach(v);
        std::thread raiser([&v] {
            // Once the loop has run a while.
            while (std::atomic_ref<uint64_t>(v.Reg(1)).load(std::memory_order_relaxed) < 1000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            v.Context().RaiseFlags(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
        });
        uint32_t nFlags = v.Run();
        raiser.join();
        EXPECT_EQ(nFlags, VCSMirel2Processor::FLAG_INTERRUPT_REQUEST) << bRunOn;
        EXPECT_EQ(v.Context().ipOffset, nLeave) << bRunOn;
        EXPECT_GT(v.Reg(1), 0u);
    }
}

// A branch right after the compare that made its register tests the mask
// the compare left in a host register; a branch whose block another jump
// reaches (rax holding anything there), a branch on another register and
// a branch after a write of the compared register test the register.
TEST(JitDifferential, BranchesOnTheCompareJustMade) {
    for (uint8_t nCompare : {uint8_t(0xC2), uint8_t(0xC3), uint8_t(0xC4), uint8_t(0xC5),
                             uint8_t(0xC6), uint8_t(0xC7), uint8_t(0xC0), uint8_t(0xC1)}) {
        SCOPED_TRACE(int(nCompare));
        VmAssembler a;
        auto set = a.NewLabel();
        auto test = a.NewLabel();
        auto clear = a.NewLabel();
        auto done = a.NewLabel();
        a.Move(5, 1).Binary(nCompare, 5, 2).JumpIfSet(5, set);
        a.MoveImm(6, 1).Move(7, 3).Binary(nCompare, 7, 4).Jump(test);
        a.Bind(set);
        a.MoveImm(6, 2).MoveImm(7, 0).Binary(nCompare, 7, 7);
        a.Bind(test);
        a.JumpIfClear(7, clear);  // two ways in
        a.AddImm(6, 6, 16);
        a.Bind(clear);
        a.Move(10, 1).Binary(nCompare, 10, 2).Binary(0xC0, 11, 3);
        a.JumpIfClear(10, done).AddImm(6, 6, 64);
        a.Bind(done);
        a.Move(12, 1).Binary(nCompare, 12, 4).MoveImm(12, 0).JumpIfSet(12, done);
        a.Halt();
        Bytes code = a.Code();
        const uint64_t values[][4] = {
            {1, 2, 3, 4},         {2, 1, 4, 3},     {5, 5, 7, 7},
            {~0ull, 1, 1, ~0ull}, {0, ~0ull, 9, 9}, {uint64_t(INT64_MIN), 3, 8, 2},
        };
        for (const auto& v : values) {
            ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [&v](VmRunner& r) {
                r.Reg(1) = v[0];
                r.Reg(2) = v[1];
                r.Reg(3) = v[2];
                r.Reg(4) = v[3];
            });
        }
    }
}

// Stack adjustments (9A) past the stack's ends and off the 8-byte grid: the
// compiled form tests both before sp moves and leaves through the
// interpreter with the same flags, sp and resume IP; those that fit stay in
// compiled code.
TEST(JitDifferential, StackAdjustmentsAtTheEnds) {
    for (int32_t nAmount : {-16, -24, -4, 4, 8, 0, 16}) {
        SCOPED_TRACE(nAmount);
        VmAssembler a;
        a.AddSp(nAmount).MoveImm(1, 7).AddSp(-nAmount).Halt();
        Bytes code = {0xFE, 0xFE, 0xFE, 0xFE};
        code.insert(code.end(), a.Code().begin(), a.Code().end());
        // sp at the top of the stack.
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, nullptr);
        // A segment of 16 bytes below sp: room for -16, not for -24 (the
        // offset wraps and lies past the size).
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [](VmRunner& v) {
            v.Context().stackSegment.m_nBase = uint32_t(v.Reg(8)) - 16;
            v.Context().stackSegment.m_nSize = 16;
        });
    }
}

}  // namespace

namespace {

// A jump onto an FF operand byte right after a patched instruction: the
// entry-table word there is part of the patch's entry, and must not be
// called through.
TEST(JitDifferential, JumpOntoAnOperandByteInsideAnEntryWord) {
    Bytes code = {0x9B, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD1, 2, 0xFD};
    JitTest::DifferentialResult r = RunBoth(code, {{0, 12}}, [](VmRunner& v) {
        v.Reg(2) = (uint64_t(VmRunner::kCodeHandle) << 32) | 2;
    });
    ASSERT_TRUE(r.bCompiled);
    EXPECT_EQ(Difference(r.interpreted, r.compiled), "");
    EXPECT_EQ(r.compiled.nFlags, VCSMirel2Processor::FLAG_INVALID_INSTRUCTION);
    EXPECT_EQ(r.compiled.nIp, 2u);
}

}  // namespace

namespace {

// An endless compiled loop leaves at its backward jump when another thread
// raises a flag.
TEST(JitDifferential, EndlessLoopLeavesOnAnInterrupt) {
    VmAssembler a;
    auto top = a.NewLabel();
    a.Bind(top);
    a.AddImm(1, 1, 1).Jump(top);
    Bytes code = a.Code();
    JitTest::CompiledCode compiled;
    ASSERT_TRUE(compiled.Compile(code, {{0, uint32_t(code.size())}}));
    VmRunner v;
    compiled.Attach(v);
    std::thread raiser([&v] {
        // Once the loop has run a while.
        while (std::atomic_ref<uint64_t>(v.Reg(1)).load(std::memory_order_relaxed) < 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        v.Context().RaiseFlags(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
    });
    uint32_t nFlags = v.Run();
    raiser.join();
    EXPECT_EQ(nFlags, VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Context().ipOffset, 7u);  // the jump
    EXPECT_GT(v.Reg(1), 0u);
}

}  // namespace

namespace {

// General addresses whose base (plus index) lies in one segment while the
// displacement carries or borrows into the next: the interpreter takes the
// segment from the whole address, so the compiled access must reach the same
// object, or leave to the interpreter, never the base's object.
struct CarryCase {
    const char* name;
    std::function<void(VmAssembler&)> emit;
    uint32_t nResult;    // register checked, or 0
    uint64_t nExpected;  // its interpreted value
};

TEST(JitDifferential, DisplacementsCarryingIntoTheSegmentWord) {
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::MEMORY_INT32;
    const CarryCase cases[] = {
        // r1 + r4 (-8) borrows, + 37 carries back: data byte 29.
        {"indexed load, index borrows",
         [](VmAssembler& a) { a.LoadIndexed(MEMORY_INT32, 1, 4, 0, 1, 37); }, 1,
         0xFFFFFFFFA0938679ull},
        // r1 + (r4 << 2) (-32) + 40: data byte 8.
        {"scaled index borrows",
         [](VmAssembler& a) { a.LoadIndexed(MEMORY_INT32, 1, 4, 2, 2, 40); }, 2,
         0xFFFFFFFF8F827568ull},
        // r10 (data - 16) + 32: data byte 16.
        {"base below the segment, load", [](VmAssembler& a) { a.Load(MEMORY_64, 10, 2, 32); }, 2,
         0x2B1E1104F7EADDD0ull},
        {"base below the segment, store", [](VmAssembler& a) { a.Store(MEMORY_64, 10, 3, 24); }, 0,
         0},
        {"zero base, index below the segment",
         [](VmAssembler& a) { a.LoadIndexed(MEMORY_64, 15, 10, 0, 2, 32); }, 2,
         0x2B1E1104F7EADDD0ull},
        // Two accesses through one cached address and its widened check.
        {"one cached base, two displacements",
         [](VmAssembler& a) { a.Load(MEMORY_64, 10, 5, 40).Load(MEMORY_64, 10, 2, 32); }, 2,
         0x2B1E1104F7EADDD0ull},
        // A general access through r9 addresses r9's own object.
        {"general access through r9", [](VmAssembler& a) { a.Load(MEMORY_64, 9, 2, 8); }, 2,
         0x2B1E1104F7EADDD0ull},
        // r11 (data + 8) - 16 borrows: the interpreter faults.
        {"displacement borrows", [](VmAssembler& a) { a.Load(MEMORY_64, 11, 2, -16); }, 0, 0},
    };
    auto setup = [](VmRunner& v) {
        for (uint32_t i = 0; i < 0x1000; ++i) {
            v.DataHost()[i] = uint8_t(i * 13);
        }
        v.Reg(1) = v.DataPointer();
        v.Reg(3) = 0x1122334455667788ull;
        v.Reg(4) = ~uint64_t(7);  // -8
        v.Reg(10) = v.DataPointer() - 16;
        v.Reg(11) = v.DataPointer() + 8;
        v.Reg(15) = 0;
        v.Reg(9) = v.DataPointer() + 8;
    };
    {
        VmRunner v;
        ASSERT_NE(v.DataPointer() >> 32, (v.DataPointer() - 16) >> 32);  // the cases carry
    }
    for (const CarryCase& t : cases) {
        SCOPED_TRACE(t.name);
        VmAssembler a;
        t.emit(a);
        a.Halt();
        Bytes code = a.Code();
        // The function ends before the halt, so it is compiled (and the
        // access is its last instruction).
        JitTest::DifferentialResult r = RunBoth(code, {{0, uint32_t(code.size() - 1)}}, setup);
        ASSERT_TRUE(r.bCompiled);
        EXPECT_EQ(Difference(r.interpreted, r.compiled), "") << "SSE2 path";
        EXPECT_EQ(Difference(r.interpreted, r.generic), "") << "generic path";
        if (t.nResult != 0) {
            EXPECT_EQ(r.interpreted.regs[t.nResult], t.nExpected);
        }
    }
}

}  // namespace

namespace {

// 97 (d = src and mask, or d and not mask) with every aliasing of its three
// registers: the mask may be the destination, which a value path that
// moves the source in first would overwrite.
TEST(JitDifferential, MaskMoveWithAliasedRegisters) {
    const uint8_t cases[][3] = {
        {1, 2, 3}, {1, 2, 1}, {1, 1, 2}, {1, 2, 2}, {1, 1, 1}, {2, 1, 2},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message()
                     << "d r" << int(t[0]) << " s r" << int(t[1]) << " m r" << int(t[2]));
        Bytes code = {0xFE, 0xFE, 0xFE, 0xFE, 0x97, t[0], t[1], t[2], 0xFD};
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [](VmRunner& v) {
            v.Reg(1) = 0xF0F0F0F0F0F0F0F0ull;
            v.Reg(2) = 0x123456789ABCDEF0ull;
            v.Reg(3) = 0xFF00FF0000FF00FFull;
        });
    }
}

}  // namespace

namespace {

// Displacements whose access ends past 2^31: the end of the access does not
// fit the 32-bit displacement the generated code checks and addresses with,
// so such an access is left to the interpreter's routine (which faults here,
// as the data object is small); loads and stores, plain, paired and through
// the frame, at the last displacements where the end still fits and past.
TEST(JitDifferential, DisplacementsAtTheTopOfTheSignedRange) {
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::MEMORY_INT8;
    struct Case {
        const char* name;
        std::function<void(VmAssembler&)> emit;
    };
    const int32_t kMax = 0x7FFFFFFF;
    const Case cases[] = {
        {"load 64 at max - 1", [&](VmAssembler& a) { a.Load(MEMORY_64, 1, 2, kMax - 1); }},
        {"load 64 at max - 7", [&](VmAssembler& a) { a.Load(MEMORY_64, 1, 2, kMax - 7); }},
        {"load 8 at max", [&](VmAssembler& a) { a.Load(MEMORY_INT8, 1, 2, kMax); }},
        {"load 8 at max - 1", [&](VmAssembler& a) { a.Load(MEMORY_INT8, 1, 2, kMax - 1); }},
        {"store 8 at max - 1", [&](VmAssembler& a) { a.Store(MEMORY_INT8, 1, 3, kMax - 1); }},
        {"frame load 8 at max - 1", [&](VmAssembler& a) { a.LoadFrame(MEMORY_INT8, 2, kMax - 1); }},
        {"store 64 at max - 3", [&](VmAssembler& a) { a.Store(MEMORY_64, 1, 3, kMax - 3); }},
        {"indexed load at max",
         [&](VmAssembler& a) { a.LoadIndexed(MEMORY_64, 1, 4, 0, 2, kMax); }},
        {"indexed store at max",
         [&](VmAssembler& a) { a.StoreIndexed(MEMORY_64, 1, 4, 0, 3, kMax - 2); }},
        {"paired load ending past max",
         [&](VmAssembler& a) {
             a.Load(MEMORY_64, 1, 2, kMax - 11).Load(MEMORY_64, 1, 3, kMax - 3);
         }},
        {"paired store ending past max",
         [&](VmAssembler& a) {
             a.Store(MEMORY_64, 1, 2, kMax - 12).Store(MEMORY_64, 1, 3, kMax - 4);
         }},
        {"frame load at max - 1", [&](VmAssembler& a) { a.LoadFrame(MEMORY_64, 2, kMax - 1); }},
        {"frame store at max", [&](VmAssembler& a) { a.StoreFrame(MEMORY_INT8, 3, kMax); }},
        {"paired frame load ending past max",
         [&](VmAssembler& a) {
             a.LoadFrame(MEMORY_64, 2, kMax - 11).LoadFrame(MEMORY_64, 3, kMax - 3);
         }},
        {"frame load below min", [&](VmAssembler& a) { a.LoadFrame(MEMORY_64, 2, INT32_MIN); }},
    };
    auto setup = [](VmRunner& v) {
        v.Reg(1) = v.DataPointer();
        v.Reg(2) = 0x55;
        v.Reg(3) = 0x1122334455667788ull;
        v.Reg(4) = 8;
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        VmAssembler a;
        a.Nop();
        t.emit(a);
        a.Nop().Halt();
        Bytes code = a.Code();
        JitTest::DifferentialResult r = RunBoth(code, {{0, uint32_t(code.size() - 1)}}, setup);
        ASSERT_TRUE(r.bCompiled);
        EXPECT_EQ(Difference(r.interpreted, r.compiled), "") << "SSE2 path";
        EXPECT_EQ(Difference(r.interpreted, r.generic), "") << "generic path";
        EXPECT_NE(r.interpreted.nFlags, 0u);
    }
}

}  // namespace

// VM code may store to the constant registers; compiled code then reads what
// they hold, as the interpreter does: an add or multiply from #zero, the
// unsigned load paired with a move of #zero, and such a load into r240.
TEST(JitDifferential, ConstantRegistersStoredToByVmCode) {
    struct Case {
        const char* what;
        std::function<void(VmAssembler&)> body;
    };
    const Case cases[] = {
        {"add from #zero", [](VmAssembler& a) { a.AddImm(240, 2, 7).AddImm(3, 240, 9); }},
        {"add from #zero, then of it",
         [](VmAssembler& a) {
             a.AddImm(240, 2, 7).AddImm(3, 240, 9).AddImm(4, 3, 1).Binary(0xA0, 4, 240);
         }},
        {"multiply from #zero", [](VmAssembler& a) { a.AddImm(240, 2, 7).MulImm(3, 240, 9); }},
        {"unsigned load and #zero",
         [](VmAssembler& a) { a.AddImm(240, 2, 7).Load(5, 12, 2).Move(3, 240); }},
        {"unsigned load and #zero, odd cache",
         [](VmAssembler& a) {
             a.AddImm(240, 2, 7).AddImm(2, 2, 1).Load(5, 12, 2).Move(3, 240).AddImm(3, 3, 1);
         }},
        {"unsigned load into #zero", [](VmAssembler& a) { a.Load(5, 12, 240).Move(241, 240); }},
        {"#one and #fill",
         [](VmAssembler& a) {
             a.AddImm(241, 2, 7).AddImm(242, 2, 8).Binary(0xA0, 3, 241).Binary(0xA7, 4, 242);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VmAssembler a;
        c.body(a);
        a.Halt();
        Bytes code = a.Code();
        ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, [](VmRunner& v) {
            v.Reg(2) = 0x123456789ull;
            v.Reg(3) = 5;
            v.Reg(12) = v.DataPointer();
            std::memcpy(v.DataHost(), "\x78\x56\x34\xF2\xFF\xFF\xFF\xFF", 8);
        });
    }
}

// Code after a forward jump starts with the state the jump left when
// nothing else reaches it (the cached registers, the frame binding and the
// frame bytes already checked), and where a jump and code running on meet,
// with what both hold alike: a path that moves r9 or changes a cached
// register leaves the join with only what stays true on both.
TEST(JitDifferential, StateCarriedIntoJoins) {
    VmAssembler a;
    auto cont = a.NewLabel();
    auto join = a.NewLabel();
    a.MoveImm(1, 5).MoveImm(2, 7).StoreFrame(0, 1, -16).LoadFrame(0, 3, -16);
    a.Binary(0xA0, 1, 2);  // r1 = 12, cached
    a.JumpIfSet(6, cont);
    a.MoveImm(1, 99).Ret();
    a.Bind(cont);  // reached by the jump only
    a.Binary(0xA0, 1, 3).LoadFrame(0, 4, -16).StoreFrame(0, 1, -24);
    a.JumpIfClear(7, join);
    a.AddImm(9, 9, -64).Binary(0xA0, 1, 1).Move(11, 1);
    a.Bind(join);  // the jump and the code running on
    a.LoadFrame(0, 5, -16).LoadFrame(0, 10, -24).Binary(0xA0, 5, 1).Binary(0xA0, 5, 10);
    a.Binary(0xA0, 5, 4).Binary(0xA0, 5, 11).Halt();
    Bytes code = a.Code();
    for (uint64_t n6 : {uint64_t(0), ~uint64_t(0)}) {
        for (uint64_t n7 : {uint64_t(0), ~uint64_t(0)}) {
            for (uint64_t nFrame : {uint64_t(0), uint64_t(8), uint64_t(1) << 20}) {
                SCOPED_TRACE(testing::Message()
                             << "r6 " << n6 << " r7 " << n7 << " frame +" << nFrame);
                auto setup = [&](VmRunner& v) {
                    v.Reg(6) = n6;
                    v.Reg(7) = n7;
                    v.Reg(9) = v.Reg(8) - nFrame;
                    v.Reg(11) = 1000;
                };
                ExpectSame(code, {{0, uint32_t(code.size() - 1)}}, setup);
            }
        }
    }
    JitTest::CompiledCode compiled;
    ASSERT_TRUE(compiled.Compile(code, {{0, uint32_t(code.size() - 1)}}));
    EXPECT_EQ(compiled.CompiledCount(), 1u);
}
