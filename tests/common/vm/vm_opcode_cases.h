// The interpreter's table of cases: one or more per opcode, with the
// registers before and after, the flags and the resume IP. The interpreter
// tests run it, and the native compiler's tests run it compiled against the
// interpreter.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/vm/vcs_context.h"
#include "support/vm_runner.h"

namespace VmOpcodeCases {

// A whole 64-bit word nFromTop bytes below the stack's top: what a pop
// reads, whatever bytes an earlier run left in the stack's memory.
inline void StoreStackWord(VmTest::VmRunner& v, uint32_t nFromTop, uint64_t n) {
    // The sum is one past the stack's last byte, so nFromTop must be at least 8 for the word to
    // stay inside.
    std::memcpy(v.StackHost() + v.StackSize() - nFromTop, &n, sizeof n);
}

using namespace VCSMirel2Processor;
using Bytes = std::vector<uint8_t>;
using VmTest::VmRunner;

// All bits set is both -1 and the comparison opcodes' result for true.
constexpr uint64_t kAll = ~uint64_t(0);
// Only the sign bit is set, which makes an arithmetic shift distinguishable from a logical one.
constexpr uint64_t kMin = 0x8000000000000000ull;

// Registers are plain 64-bit words, so a double goes in and is compared as its bit pattern. This
// also lets NaN results be checked, which never compare equal as doubles.
inline uint64_t D(double d) {
    return std::bit_cast<uint64_t>(d);
}

// The bytes keep the host's order; on a little-endian host I32(16) gives 10 00 00 00, the form in
// which the cases place immediates and displacements.
inline Bytes I32(int32_t n) {
    Bytes b(4);
    std::memcpy(b.data(), &n, 4);
    return b;
}

// Parts are joined in the order given, so opcode and operand bytes come first and the immediate
// after them.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Cases() fills this by position, so reordering the members would silently change the meaning of
// the table. A case that stops after m_out expects no fault, a stop at the following FD and no
// hooks.
struct OpCase {
    const char* m_pszName;
    Bytes m_code;                                 // one instruction
    std::vector<std::pair<int, uint64_t>> m_in;   // registers before
    std::vector<std::pair<int, uint64_t>> m_out;  // registers after
    uint32_t m_nFlags = 0;                        // fault bits; 0: ran and reached the FD after it
    int64_t m_nIp = -1;  // ipOffset after; -1: the FD after the instruction
    // Prepares stack or data memory and registers whose values depend on the runner, such as a
    // pointer or sp. An empty function must be skipped, since calling it throws.
    std::function<void(VmRunner&)> m_setup = nullptr;
    // Covers what m_out cannot state: memory contents, the stack pointer relative to the stack's
    // size, and context fields.
    std::function<void(VmRunner&)> m_check = nullptr;
};

// r12 holds a VM pointer to the data object in the memory cases.
inline void DataInR12(VmRunner& v) {
    // Puts a 64-bit pattern at offset 16 and the float 1.5 at offset 32. The first load expects 0
    // at offset 0, which is not written here, so the data object has to start out zeroed.
    v.Reg(12) = v.DataPointer();
    uint64_t n = 0x1122334455667788ull;
    std::memcpy(v.DataHost() + 16, &n, 8);
    float f = 1.5f;
    std::memcpy(v.DataHost() + 32, &f, 4);
}

// Builds a fresh table on each call. Every m_code starts with the opcode byte, and jump and call
// targets are worked out from the exact byte counts, so adding a byte to such a case also moves
// its expected IP.
inline std::vector<OpCase> Cases() {
    std::vector<OpCase> c;
    // Loads and stores through general addresses (base r12, mode t | b << 3).
    c.push_back({"load.64 [r12]", {0x80, 0x60, 1}, {}, {{1, 0}}, 0, -1, DataInR12});
    // The four bytes at offset 16 are the pattern's low half; its sign bit is clear, so the upper
    // half of r1 becomes 0.
    c.push_back({"load.int32 [r12+16]",
                 Cat({{0x81, 0x61, 1}, I32(16)}),
                 {},
                 {{1, 0x55667788}},
                 0,
                 -1,
                 DataInR12});
    // The index shift is split: its high bit is bit 7 of the mode byte, its low bit is bit 7 of
    // the index byte. Here 0x63 and 0x83 give shift 1, so 8 << 1 reaches offset 16, where the byte
    // 0x88 is sign-extended.
    c.push_back({"load.int8 [r12+r3<<1]",
                 {0x82, 0x63, 0x83, 1},
                 {{3, 8}},
                 {{1, 0xFFFFFFFFFFFFFF88ull}},
                 0,
                 -1,
                 DataInR12});
    // Mode 0xE4 with index byte 0x03 gives shift 2: (1 << 2) + 28 = 32, the place of the float,
    // which is widened to a double in the register.
    c.push_back({"load.float [r12+r3<<2+16]",
                 Cat({{0x83, 0xE4, 0x03, 1}, I32(28)}),
                 {{3, 1}},
                 {{1, D(1.5)}},
                 0,
                 -1,
                 DataInR12});
    // Byte 2 must stay 0, which shows that no more than two bytes are written.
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
    // Only the low byte of 0x1FF is stored, at offset 5.
    c.push_back({"store.uint8 [r12+r3]",
                 {0x86, 0x67, 3, 2},
                 {{2, 0x1FF}, {3, 5}},
                 {},
                 0,
                 -1,
                 DataInR12,
                 [](VmRunner& v) { EXPECT_EQ(v.DataHost()[5], 0xFF); }});
    // Both shift bits are set, so the address is (1 << 3) + 4 = 12. One third is inexact, so the
    // check sees the rounding from double to float.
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
                     // The displacement -16 counts from bp, so the word lies 272 bytes below the
                     // top; the host reads it back.
                     uint64_t n;
                     std::memcpy(&n, v.StackHost() + v.StackSize() - 256 - 16, 8);
                     EXPECT_EQ(n, 77u);
                 }});
    // Unlike the positive int32 above, -2 shows that the load sign-extends to 64 bits.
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
    // In the indexed frame form the shift sits in the mode byte from bit 5 up: 0x60 >> 5 = 3, so
    // r3 = 2 selects bp + 16.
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
    // 0x27 holds shift 1 and the byte type 7, so the address is bp + (1 << 1) + 1 = bp + 3.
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
    // r3 chooses bit by bit: set bits take r2, clear bits keep r1. (0xAAAA & 0x00FF) | (0x5555 &
    // 0xFF00) = 0x55AA.
    c.push_back(
        {"maskmove", {0x97, 1, 2, 3}, {{1, 0xAAAA}, {2, 0x5555}, {3, 0xFF00}}, {{1, 0x55AA}}});
    // The 32-bit immediate is sign-extended, so 0 + -1 fills all 64 bits.
    c.push_back({"add imm -1", Cat({{0x98, 1, 2}, I32(-1)}), {{2, 0}}, {{1, kAll}}});
    c.push_back({"mul imm -2", Cat({{0x99, 1, 2}, I32(-2)}), {{2, 3}}, {{1, uint64_t(-6)}}});
    // The new sp depends on the runner's stack size, so a check compares it instead of m_out.
    c.push_back({"add.sp -16", Cat({{0x9A}, I32(-16)}), {}, {}, 0, -1, nullptr, [](VmRunner& v) {
                     EXPECT_EQ(uint32_t(v.Reg(REG_SP)), v.StackSize() - 16);
                 }});
    // The 64-bit immediate is stored low half first.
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
    // Division truncates toward zero: -7 / 2 is -3, not -4. The next case gives the matching
    // remainder, -1, since -3 * 2 - 1 = -7.
    c.push_back({"div", {0xA3, 1, 2}, {{1, uint64_t(-7)}, {2, 2}}, {{1, uint64_t(-3)}}});
    c.push_back({"mod", {0xA4, 1, 2}, {{1, uint64_t(-7)}, {2, 2}}, {{1, uint64_t(-1)}}});
    c.push_back({"and", {0xA5, 1, 2}, {{1, 0xC}, {2, 0xA}}, {{1, 0x8}}});
    c.push_back({"or", {0xA6, 1, 2}, {{1, 0xC}, {2, 0xA}}, {{1, 0xE}}});
    c.push_back({"xor", {0xA7, 1, 2}, {{1, 0xC}, {2, 0xA}}, {{1, 0x6}}});
    // Shift counts are taken modulo 64, so 65 shifts by 1 in this case and the next two.
    c.push_back({"srl by 65", {0xA8, 1, 2}, {{1, 0x100}, {2, 65}}, {{1, 0x80}}});
    c.push_back({"sra by 65", {0xA9, 1, 2}, {{1, kMin}, {2, 65}}, {{1, 0xC000000000000000ull}}});
    c.push_back({"sll by 65", {0xAA, 1, 2}, {{1, 1}, {2, 65}}, {{1, 2}}});
    c.push_back({"mov.sx.dq", {0xAB, 1, 2}, {{2, 0x80000000}}, {{1, 0xFFFFFFFF80000000ull}}});
    // Bit 16 of the source is dropped and bit 15 is the sign that fills the upper bits.
    c.push_back({"mov.sx.wq", {0xAC, 1, 2}, {{2, 0x18000}}, {{1, 0xFFFFFFFFFFFF8000ull}}});
    c.push_back({"mov.sx.bq", {0xAD, 1, 2}, {{2, 0x7F}}, {{1, 0x7F}}});
    // Doubles.
    c.push_back({"fadd", {0xB0, 1, 2}, {{1, D(1.5)}, {2, D(2.0)}}, {{1, D(3.5)}}});
    c.push_back({"fsub", {0xB1, 1, 2}, {{1, D(1.5)}, {2, D(2.0)}}, {{1, D(-0.5)}}});
    c.push_back({"fmul", {0xB2, 1, 2}, {{1, D(1.5)}, {2, D(2.0)}}, {{1, D(3.0)}}});
    c.push_back({"fdiv", {0xB3, 1, 2}, {{1, D(1.5)}, {2, D(2.0)}}, {{1, D(0.75)}}});
    // Two NaNs: every operation passes on the destination's payload,
    // quieted, as the processor's addsd d, s does; one NaN comes out as it is
    // (quieted) from either side.
    c.push_back({"fadd of two NaNs",
                 {0xB0, 1, 2},
                 {{1, 0x7FF0000000000001ull}, {2, 0x7FF0000000000002ull}},
                 {{1, 0x7FF8000000000001ull}}});
    // The destination is already quiet and keeps its sign and payload, although the source is a
    // signaling NaN.
    c.push_back({"fmul of two NaNs",
                 {0xB2, 1, 2},
                 {{1, 0xFFF8000000000005ull}, {2, 0x7FF0000000000003ull}},
                 {{1, 0xFFF8000000000005ull}}});
    // Quieting sets the top fraction bit, so 0xFFF0... becomes 0xFFF8... while sign and payload 9
    // stay.
    c.push_back({"fadd of a NaN source",
                 {0xB0, 1, 2},
                 {{1, D(2.0)}, {2, 0xFFF0000000000009ull}},
                 {{1, 0xFFF8000000000009ull}}});
    c.push_back({"fmul of a NaN destination",
                 {0xB2, 1, 2},
                 {{1, 0x7FF0000000000004ull}, {2, D(2.0)}},
                 {{1, 0x7FF8000000000004ull}}});
    c.push_back({"fsub of two NaNs",
                 {0xB1, 1, 2},
                 {{1, 0x7FF8000000000006ull}, {2, 0x7FF8000000000007ull}},
                 {{1, 0x7FF8000000000006ull}}});
    // 32-bit multiply and divide.
    c.push_back({"mul.dq",
                 {0xB8, 1, 2},
                 {{1, 0x1FFFFFFFF}, {2, 0xFFFFFFFF}},
                 {{1, 0xFFFFFFFE00000001ull}}});
    // The low halves are read as signed: 0xFFFFFFFF is -1, and -1 * 3 gives a full 64-bit -3.
    c.push_back({"imul.dq", {0xB9, 1, 2}, {{1, 0xFFFFFFFF}, {2, 3}}, {{1, uint64_t(-3)}}});
    // Only the divisor's low 32 bits count: 0x100000007 divides as 7, and 100 / 7 = 14.
    c.push_back({"div.qd", {0xBA, 1, 2}, {{1, 100}, {2, 0x100000007}}, {{1, 14}}});
    // The signed form reads 0xFFFFFFF9 as -7, hence -14.
    c.push_back({"idiv.qd", {0xBB, 1, 2}, {{1, 100}, {2, 0xFFFFFFF9}}, {{1, uint64_t(-14)}}});
    c.push_back({"mod.qd", {0xBC, 1, 2}, {{1, 100}, {2, 7}}, {{1, 2}}});
    // The remainder takes the dividend's sign: -100 + 14 * 7 = -2.
    c.push_back({"imod.qd", {0xBD, 1, 2}, {{1, uint64_t(-100)}, {2, 7}}, {{1, uint64_t(-2)}}});
    // Comparisons.
    c.push_back({"cmp.ne", {0xC0, 1, 2}, {{1, 1}, {2, 2}}, {{1, kAll}}});
    c.push_back({"cmp.eq", {0xC1, 1, 2}, {{1, 1}, {2, 2}}, {{1, 0}}});
    // The lt, le, gt and ge forms compare signed values, so 1 is not below -1.
    c.push_back({"cmp.lt of 1, -1", {0xC2, 1, 2}, {{1, 1}, {2, kAll}}, {{1, 0}}});
    c.push_back({"cmp.le", {0xC3, 1, 2}, {{1, 2}, {2, 2}}, {{1, kAll}}});
    c.push_back({"cmp.gt", {0xC4, 1, 2}, {{1, 1}, {2, kAll}}, {{1, kAll}}});
    c.push_back({"cmp.ge", {0xC5, 1, 2}, {{1, kAll}, {2, 1}}, {{1, 0}}});
    // The c and cz forms compare unsigned: the all-ones word is the largest value, so 1 is below
    // it.
    c.push_back({"cmp.c of 1, -1", {0xC6, 1, 2}, {{1, 1}, {2, kAll}}, {{1, kAll}}});
    c.push_back({"cmp.cz", {0xC7, 1, 2}, {{1, 2}, {2, 2}}, {{1, kAll}}});
    const uint64_t nan = D(std::numeric_limits<double>::quiet_NaN());
    c.push_back({"fcmp.ne NaN", {0xC8, 1, 2}, {{1, nan}, {2, D(1)}}, {{1, kAll}}});
    // Both registers hold the same NaN bits, yet the result is false, so equality may not be done
    // as a bit comparison. With a NaN operand only ne yields true.
    c.push_back({"fcmp.eq NaN", {0xC9, 1, 2}, {{1, nan}, {2, nan}}, {{1, 0}}});
    c.push_back({"fcmp.lt NaN", {0xCA, 1, 2}, {{1, D(1)}, {2, nan}}, {{1, 0}}});
    c.push_back({"fcmp.le", {0xCB, 1, 2}, {{1, D(1)}, {2, D(1)}}, {{1, kAll}}});
    c.push_back({"fcmp.gt", {0xCC, 1, 2}, {{1, D(2)}, {2, D(1)}}, {{1, kAll}}});
    c.push_back({"fcmp.ge NaN", {0xCD, 1, 2}, {{1, D(2)}, {2, nan}}, {{1, 0}}});
    // Control: each case jumps to an FD of its own.
    c.push_back({"jump rel32", Cat({{0xD0}, I32(1), {0xFE}}), {}, {}, 0, 6});
    // The register holds a code address, image handle above and offset below. 0x01000000 is the
    // running image, so execution goes on at offset 3, past the FE at 2.
    c.push_back({"jump r, same image", {0xD1, 1, 0xFE}, {{1, 0x0100000000000003ull}}, {}, 0, 3});
    // Another image's handle ends the run with a flag, after both the IP and the handle have moved
    // to the target.
    c.push_back({"jump r, other image",
                 {0xD1, 1},
                 {{1, 0x0200000000000007ull}},
                 {},
                 FLAG_FAR_JUMP,
                 7,
                 nullptr,
                 [](VmRunner& v) { EXPECT_EQ(v.Context().ipHandle, 0x02000000u); }});
    // The displacement counts from the instruction's end: 6 + 1 = 7 skips the FE. The test looks
    // at bit 0 alone, so 2 counts as false although it is not zero.
    c.push_back({"cnjump taken", Cat({{0xD2, 1}, I32(1), {0xFE}}), {{1, 2}}, {}, 0, 7});
    c.push_back({"cnjump not taken", Cat({{0xD2, 1}, I32(1)}), {{1, 3}}, {}, 0, 6});
    c.push_back({"cjump taken", Cat({{0xD3, 1}, I32(1), {0xFE}}), {{1, 1}}, {}, 0, 7});
    // The operand is an absolute offset in the image, not a displacement. The pushed return
    // address joins the image handle with 5, the offset just after the call.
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
    // The IP already stands behind the five-byte instruction when the run stops, so resuming does
    // not repeat the call.
    c.push_back({"syscall imm32",
                 Cat({{0xD6}, I32(1234)}),
                 {},
                 {},
                 FLAG_SYSTEM_CALL,
                 5,
                 nullptr,
                 [](VmRunner& v) { EXPECT_EQ(v.Context().sysCallNumber, 1234u); }});
    // The call number is the register's low 32 bits: 0x500000009 gives 9.
    c.push_back({"syscall r",
                 {0xD7, 1},
                 {{1, 0x500000009}},
                 {},
                 FLAG_SYSTEM_CALL,
                 2,
                 nullptr,
                 [](VmRunner& v) { EXPECT_EQ(v.Context().sysCallNumber, 9u); }});
    // The setup plays the caller: it lowers sp by one word and stores a return address with offset
    // 2, past the FE.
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
                     StoreStackWord(v, 8, 0xCD);
                 }});
    // The first register goes to the lowest address: r1 lies 24 bytes below the top and r3 8 bytes
    // below it.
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
    // Pops in the order the multiple push stores: r4 comes from the lower word and r5 from the one
    // above.
    c.push_back({"pop 2 registers", {0xDF, 4, 2}, {}, {{4, 7}, {5, 8}}, 0, -1, [](VmRunner& v) {
                     v.Reg(REG_SP) -= 16;
                     StoreStackWord(v, 16, 7);
                     StoreStackWord(v, 8, 8);
                 }});
    c.push_back({"hint", {0xE0, 0x04, 1}, {}, {}});
    // The IP stays on the FD itself, unlike a system call, so resuming without changing it would
    // meet the same request again.
    c.push_back({"interrupt request", {0xFD}, {}, {}, FLAG_INTERRUPT_REQUEST, 0});
    c.push_back({"nop", {0xFE}, {}, {}});
    // The faulting instruction is not passed over: the IP remains at 0.
    c.push_back({"native entry without a table", {0xFF}, {}, {}, FLAG_INVALID_INSTRUCTION, 0});
    return c;
}

}  // namespace VmOpcodeCases
