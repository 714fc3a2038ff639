// The instruction set: every opcode in one table of cases, then the edge
// cases of the arithmetic, the memory forms, the stack and the native entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "support/vm_assembler.h"
#include "support/vm_runner.h"

namespace {

using namespace VCSMirel2Processor;
using Bytes = std::vector<uint8_t>;
using VmTest::VmRunner;

constexpr uint64_t kAll = ~uint64_t(0);
constexpr uint64_t kMin = 0x8000000000000000ull;

uint64_t D(double d) {
    uint64_t n;
    std::memcpy(&n, &d, 8);
    return n;
}

Bytes I32(int32_t n) {
    Bytes b(4);
    std::memcpy(b.data(), &n, 4);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct OpCase {
    const char* m_pszName;
    Bytes m_code;                                 // one instruction
    std::vector<std::pair<int, uint64_t>> m_in;   // registers before
    std::vector<std::pair<int, uint64_t>> m_out;  // registers after
    uint32_t m_nFlags = 0;                        // fault bits; 0: ran and reached the FD after it
    int64_t m_nIp = -1;  // ipOffset after; -1: the FD after the instruction
    std::function<void(VmRunner&)> m_setup = nullptr;
    std::function<void(VmRunner&)> m_check = nullptr;
};

// r12 holds a VM pointer to the data object in the memory cases.
void DataInR12(VmRunner& v) {
    v.Reg(12) = v.DataPointer();
    uint64_t n = 0x1122334455667788ull;
    std::memcpy(v.DataHost() + 16, &n, 8);
    float f = 1.5f;
    std::memcpy(v.DataHost() + 32, &f, 4);
}

std::vector<OpCase> Cases() {
    std::vector<OpCase> c;
    // Loads and stores through general addresses (base r12, mode t | b << 3).
    c.push_back({"load.64 [r12]", {0x80, 0x60, 1}, {}, {{1, 0}}, 0, -1, DataInR12});
    c.push_back({"load.int32 [r12+16]",
                 Cat({{0x81, 0x61, 1}, I32(16)}),
                 {},
                 {{1, 0x55667788}},
                 0,
                 -1,
                 DataInR12});
    c.push_back({"load.int8 [r12+r3<<1]",
                 {0x82, 0x63, 0x83, 1},
                 {{3, 8}},
                 {{1, 0xFFFFFFFFFFFFFF88ull}},
                 0,
                 -1,
                 DataInR12});
    c.push_back({"load.float [r12+r3<<2+16]",
                 Cat({{0x83, 0xE4, 0x03, 1}, I32(28)}),
                 {{3, 1}},
                 {{1, D(1.5)}},
                 0,
                 -1,
                 DataInR12});
    c.push_back({"store.int16 [r12]",
                 {0x84, 0x62, 2},
                 {{2, 0xABCD1234}},
                 {},
                 0,
                 -1,
                 DataInR12,
                 [](VmRunner& v) {
                     EXPECT_EQ(v.DataHost()[0], 0x34);
                     EXPECT_EQ(v.DataHost()[1], 0x12);
                     EXPECT_EQ(v.DataHost()[2], 0);
                 }});
    c.push_back({"store.64 [r12+8]",
                 Cat({{0x85, 0x60, 2}, I32(8)}),
                 {{2, 0x0102030405060708ull}},
                 {},
                 0,
                 -1,
                 DataInR12,
                 [](VmRunner& v) { EXPECT_EQ(v.DataHost()[8], 0x08); }});
    c.push_back({"store.uint8 [r12+r3]",
                 {0x86, 0x67, 3, 2},
                 {{2, 0x1FF}, {3, 5}},
                 {},
                 0,
                 -1,
                 DataInR12,
                 [](VmRunner& v) { EXPECT_EQ(v.DataHost()[5], 0xFF); }});
    c.push_back({"store.float [r12+r3<<3+4]",
                 Cat({{0x87, 0xE4, 0x83, 2}, I32(4)}),
                 {{2, D(1.0 / 3.0)}, {3, 1}},
                 {},
                 0,
                 -1,
                 DataInR12,
                 [](VmRunner& v) {
                     float f;
                     std::memcpy(&f, v.DataHost() + 12, 4);
                     EXPECT_EQ(f, float(1.0 / 3.0));
                 }});
    // Frame loads and stores: bp is 256 below the stack's top.
    c.push_back({"store then load frame",
                 Cat({{0x8A, 0, 2}, I32(-16)}),
                 {{2, 77}},
                 {},
                 0,
                 -1,
                 nullptr,
                 [](VmRunner& v) {
                     uint64_t n;
                     std::memcpy(&n, v.StackHost() + v.StackSize() - 256 - 16, 8);
                     EXPECT_EQ(n, 77u);
                 }});
    c.push_back({"load.int32 frame",
                 Cat({{0x88, 1, 1}, I32(8)}),
                 {},
                 {{1, 0xFFFFFFFFFFFFFFFEull}},
                 0,
                 -1,
                 [](VmRunner& v) {
                     int32_t n = -2;
                     std::memcpy(v.StackHost() + v.StackSize() - 256 + 8, &n, 4);
                 }});
    c.push_back({"load frame indexed",
                 Cat({{0x89, 0x60, 3, 1}, I32(0)}),
                 {{3, 2}},
                 {{1, 99}},
                 0,
                 -1,
                 [](VmRunner& v) {
                     uint64_t n = 99;
                     std::memcpy(v.StackHost() + v.StackSize() - 256 + 16, &n, 8);
                 }});
    c.push_back({"store frame indexed",
                 Cat({{0x8B, 0x27, 3, 2}, I32(1)}),
                 {{3, 1}, {2, 0xAB}},
                 {},
                 0,
                 -1,
                 nullptr,
                 [](VmRunner& v) { EXPECT_EQ(v.StackHost()[v.StackSize() - 256 + 3], 0xAB); }});
    // Moves, conversions, shifts, immediates, unary operations.
    c.push_back({"move", {0x90, 1, 2}, {{2, 42}}, {{1, 42}}});
    c.push_back({"cvt.f2i 2.5", {0x92, 1, 2}, {{2, D(2.5)}}, {{1, 2}}});
    c.push_back({"cvt.i2f", {0x93, 1, 2}, {{2, uint64_t(-3)}}, {{1, D(-3.0)}}});
    c.push_back({"srl imm", {0x94, 1, 2, 4}, {{2, 0x100}}, {{1, 0x10}}});
    c.push_back({"sra imm", {0x95, 1, 2, 4}, {{2, uint64_t(-256)}}, {{1, uint64_t(-16)}}});
    c.push_back({"sll imm", {0x96, 1, 2, 4}, {{2, 1}}, {{1, 16}}});
    c.push_back(
        {"maskmove", {0x97, 1, 2, 3}, {{1, 0xAAAA}, {2, 0x5555}, {3, 0xFF00}}, {{1, 0x55AA}}});
    c.push_back({"add imm -1", Cat({{0x98, 1, 2}, I32(-1)}), {{2, 0}}, {{1, kAll}}});
    c.push_back({"mul imm -2", Cat({{0x99, 1, 2}, I32(-2)}), {{2, 3}}, {{1, uint64_t(-6)}}});
    c.push_back({"add.sp -16", Cat({{0x9A}, I32(-16)}), {}, {}, 0, -1, nullptr, [](VmRunner& v) {
                     EXPECT_EQ(uint32_t(v.Reg(REG_SP)), v.StackSize() - 16);
                 }});
    c.push_back({"move imm64",
                 Cat({{0x9B, 1}, I32(0x55667788), I32(0x11223344)}),
                 {},
                 {{1, 0x1122334455667788ull}}});
    c.push_back({"neg", {0x9C, 1}, {{1, 5}}, {{1, uint64_t(-5)}}});
    c.push_back({"not", {0x9D, 1}, {{1, 0}}, {{1, kAll}}});
    c.push_back({"fneg", {0x9E, 1}, {{1, D(2.0)}}, {{1, D(-2.0)}}});
    // Two-operand integer operations.
    c.push_back({"add", {0xA0, 1, 2}, {{1, 5}, {2, 7}}, {{1, 12}}});
    c.push_back({"sub", {0xA1, 1, 2}, {{1, 5}, {2, 7}}, {{1, uint64_t(-2)}}});
    c.push_back({"mul", {0xA2, 1, 2}, {{1, 5}, {2, 7}}, {{1, 35}}});
    c.push_back({"div", {0xA3, 1, 2}, {{1, uint64_t(-7)}, {2, 2}}, {{1, uint64_t(-3)}}});
    c.push_back({"mod", {0xA4, 1, 2}, {{1, uint64_t(-7)}, {2, 2}}, {{1, uint64_t(-1)}}});
    c.push_back({"and", {0xA5, 1, 2}, {{1, 0xC}, {2, 0xA}}, {{1, 0x8}}});
    c.push_back({"or", {0xA6, 1, 2}, {{1, 0xC}, {2, 0xA}}, {{1, 0xE}}});
    c.push_back({"xor", {0xA7, 1, 2}, {{1, 0xC}, {2, 0xA}}, {{1, 0x6}}});
    c.push_back({"srl by 65", {0xA8, 1, 2}, {{1, 0x100}, {2, 65}}, {{1, 0x80}}});
    c.push_back({"sra by 65", {0xA9, 1, 2}, {{1, kMin}, {2, 65}}, {{1, 0xC000000000000000ull}}});
    c.push_back({"sll by 65", {0xAA, 1, 2}, {{1, 1}, {2, 65}}, {{1, 2}}});
    c.push_back({"mov.sx.dq", {0xAB, 1, 2}, {{2, 0x80000000}}, {{1, 0xFFFFFFFF80000000ull}}});
    c.push_back({"mov.sx.wq", {0xAC, 1, 2}, {{2, 0x18000}}, {{1, 0xFFFFFFFFFFFF8000ull}}});
    c.push_back({"mov.sx.bq", {0xAD, 1, 2}, {{2, 0x7F}}, {{1, 0x7F}}});
    // Doubles.
    c.push_back({"fadd", {0xB0, 1, 2}, {{1, D(1.5)}, {2, D(2.0)}}, {{1, D(3.5)}}});
    c.push_back({"fsub", {0xB1, 1, 2}, {{1, D(1.5)}, {2, D(2.0)}}, {{1, D(-0.5)}}});
    c.push_back({"fmul", {0xB2, 1, 2}, {{1, D(1.5)}, {2, D(2.0)}}, {{1, D(3.0)}}});
    c.push_back({"fdiv", {0xB3, 1, 2}, {{1, D(1.5)}, {2, D(2.0)}}, {{1, D(0.75)}}});
    // 32-bit multiply and divide.
    c.push_back({"mul.dq",
                 {0xB8, 1, 2},
                 {{1, 0x1FFFFFFFF}, {2, 0xFFFFFFFF}},
                 {{1, 0xFFFFFFFE00000001ull}}});
    c.push_back({"imul.dq", {0xB9, 1, 2}, {{1, 0xFFFFFFFF}, {2, 3}}, {{1, uint64_t(-3)}}});
    c.push_back({"div.qd", {0xBA, 1, 2}, {{1, 100}, {2, 0x100000007}}, {{1, 14}}});
    c.push_back({"idiv.qd", {0xBB, 1, 2}, {{1, 100}, {2, 0xFFFFFFF9}}, {{1, uint64_t(-14)}}});
    c.push_back({"mod.qd", {0xBC, 1, 2}, {{1, 100}, {2, 7}}, {{1, 2}}});
    c.push_back({"imod.qd", {0xBD, 1, 2}, {{1, uint64_t(-100)}, {2, 7}}, {{1, uint64_t(-2)}}});
    // Comparisons.
    c.push_back({"cmp.ne", {0xC0, 1, 2}, {{1, 1}, {2, 2}}, {{1, kAll}}});
    c.push_back({"cmp.eq", {0xC1, 1, 2}, {{1, 1}, {2, 2}}, {{1, 0}}});
    c.push_back({"cmp.lt of 1, -1", {0xC2, 1, 2}, {{1, 1}, {2, kAll}}, {{1, 0}}});
    c.push_back({"cmp.le", {0xC3, 1, 2}, {{1, 2}, {2, 2}}, {{1, kAll}}});
    c.push_back({"cmp.gt", {0xC4, 1, 2}, {{1, 1}, {2, kAll}}, {{1, kAll}}});
    c.push_back({"cmp.ge", {0xC5, 1, 2}, {{1, kAll}, {2, 1}}, {{1, 0}}});
    c.push_back({"cmp.c of 1, -1", {0xC6, 1, 2}, {{1, 1}, {2, kAll}}, {{1, kAll}}});
    c.push_back({"cmp.cz", {0xC7, 1, 2}, {{1, 2}, {2, 2}}, {{1, kAll}}});
    const uint64_t nan = D(std::numeric_limits<double>::quiet_NaN());
    c.push_back({"fcmp.ne NaN", {0xC8, 1, 2}, {{1, nan}, {2, D(1)}}, {{1, kAll}}});
    c.push_back({"fcmp.eq NaN", {0xC9, 1, 2}, {{1, nan}, {2, nan}}, {{1, 0}}});
    c.push_back({"fcmp.lt NaN", {0xCA, 1, 2}, {{1, D(1)}, {2, nan}}, {{1, 0}}});
    c.push_back({"fcmp.le", {0xCB, 1, 2}, {{1, D(1)}, {2, D(1)}}, {{1, kAll}}});
    c.push_back({"fcmp.gt", {0xCC, 1, 2}, {{1, D(2)}, {2, D(1)}}, {{1, kAll}}});
    c.push_back({"fcmp.ge NaN", {0xCD, 1, 2}, {{1, D(2)}, {2, nan}}, {{1, 0}}});
    // Control: each case jumps to an FD of its own.
    c.push_back({"jump rel32", Cat({{0xD0}, I32(1), {0xFE}}), {}, {}, 0, 6});
    c.push_back({"jump r, same image", {0xD1, 1, 0xFE}, {{1, 0x0100000000000003ull}}, {}, 0, 3});
    c.push_back({"jump r, other image",
                 {0xD1, 1},
                 {{1, 0x0200000000000007ull}},
                 {},
                 FLAG_FAR_JUMP,
                 7,
                 nullptr,
                 [](VmRunner& v) { EXPECT_EQ(v.Context().ipHandle, 0x02000000u); }});
    c.push_back({"cnjump taken", Cat({{0xD2, 1}, I32(1), {0xFE}}), {{1, 2}}, {}, 0, 7});
    c.push_back({"cnjump not taken", Cat({{0xD2, 1}, I32(1)}), {{1, 3}}, {}, 0, 6});
    c.push_back({"cjump taken", Cat({{0xD3, 1}, I32(1), {0xFE}}), {{1, 1}}, {}, 0, 7});
    c.push_back(
        {"call abs32", Cat({{0xD4}, I32(6), {0xFE}}), {}, {}, 0, 6, nullptr, [](VmRunner& v) {
             uint64_t n;
             std::memcpy(&n, v.StackHost() + v.StackSize() - 8, 8);
             EXPECT_EQ(n, 0x0100000000000005ull);
             EXPECT_EQ(uint32_t(v.Reg(REG_SP)), v.StackSize() - 8);
         }});
    c.push_back({"call r",
                 {0xD5, 1, 0xFE},
                 {{1, 0x0100000000000003ull}},
                 {},
                 0,
                 3,
                 nullptr,
                 [](VmRunner& v) {
                     uint64_t n;
                     std::memcpy(&n, v.StackHost() + v.StackSize() - 8, 8);
                     EXPECT_EQ(n, 0x0100000000000002ull);
                 }});
    c.push_back({"syscall imm32",
                 Cat({{0xD6}, I32(1234)}),
                 {},
                 {},
                 FLAG_SYSTEM_CALL,
                 5,
                 nullptr,
                 [](VmRunner& v) { EXPECT_EQ(v.Context().sysCallNumber, 1234u); }});
    c.push_back({"syscall r",
                 {0xD7, 1},
                 {{1, 0x500000009}},
                 {},
                 FLAG_SYSTEM_CALL,
                 2,
                 nullptr,
                 [](VmRunner& v) { EXPECT_EQ(v.Context().sysCallNumber, 9u); }});
    c.push_back({"ret", {0xD8, 0xFE}, {}, {}, 0, 2, [](VmRunner& v) {
                     uint64_t n = 0x0100000000000002ull;
                     v.Reg(REG_SP) -= 8;
                     std::memcpy(v.StackHost() + v.StackSize() - 8, &n, 8);
                 }});
    c.push_back({"push", {0xDC, 1}, {{1, 0xAB}}, {}, 0, -1, nullptr, [](VmRunner& v) {
                     EXPECT_EQ(v.StackHost()[v.StackSize() - 8], 0xAB);
                 }});
    c.push_back({"pop", {0xDD, 1}, {}, {{1, 0xCD}}, 0, -1, [](VmRunner& v) {
                     v.Reg(REG_SP) -= 8;
                     v.StackHost()[v.StackSize() - 8] = 0xCD;
                 }});
    c.push_back({"push 3 registers",
                 {0xDE, 1, 3},
                 {{1, 1}, {2, 2}, {3, 3}},
                 {},
                 0,
                 -1,
                 nullptr,
                 [](VmRunner& v) {
                     EXPECT_EQ(v.StackHost()[v.StackSize() - 24], 1);
                     EXPECT_EQ(v.StackHost()[v.StackSize() - 8], 3);
                 }});
    c.push_back({"pop 2 registers", {0xDF, 4, 2}, {}, {{4, 7}, {5, 8}}, 0, -1, [](VmRunner& v) {
                     v.Reg(REG_SP) -= 16;
                     v.StackHost()[v.StackSize() - 16] = 7;
                     v.StackHost()[v.StackSize() - 8] = 8;
                 }});
    c.push_back({"hint", {0xE0, 0x04, 1}, {}, {}});
    c.push_back({"interrupt request", {0xFD}, {}, {}, FLAG_INTERRUPT_REQUEST, 0});
    c.push_back({"nop", {0xFE}, {}, {}});
    c.push_back({"native entry without a table", {0xFF}, {}, {}, FLAG_INVALID_INSTRUCTION, 0});
    return c;
}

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
    v.Context().ClearFlags(FLAG_READ_FAULT);
    EXPECT_EQ(v.Context().ExecuteCore(), FLAG_WRITE_FAULT);
    EXPECT_EQ(v.Context().ipOffset, 6u);
}

TEST(VmInstructionSet, GeneralAccessPastTheObjectFaults) {
    VmRunner v(0x1000, 0x100);
    v.Load(Cat({{0x81, 0x60, 1}, I32(0xFC), {0xFD}}));  // 8 bytes at 0xFC of 0x100
    v.Reg(12) = v.DataPointer();
    EXPECT_EQ(v.Run(), FLAG_READ_FAULT);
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

}  // namespace
