// The SSE2 generator: the XMM register cache (records, pins, width changes,
// eviction, write-back) on the emitted code, the inline sequences' values
// and sizes, and random straight-line programs run interpreted, on the SSE2
// path and on the generic path.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "common/jit/jit_code_buffer.h"
#include "common/jit/jit_x86_sse2.h"
#include "jit_differential.h"
#include "support/vm_assembler.h"

using namespace VCSMirel2JIT;
using JitTest::Bytes;
using JitTest::Difference;

namespace {

// An assembler writing into a code buffer of its own.
class Sse2Fixture : public ::testing::Test {
protected:
    // The two buffers share one region, whose creator's reference is released at once, leaving it
    // to the buffers. The register cache is reset so that each test starts with empty records.
    Sse2Fixture() {
        auto* pRegion = new CodeRegion(size_t(1) << 20);
        m_pMain = std::make_unique<X86CodeBuffer>(pRegion);
        m_pCold = std::make_unique<X86CodeBuffer>(pRegion);
        pRegion->Release();
        m_asm.SetCodeBuffers(m_pMain.get(), m_pCold.get());
        m_asm.ResetRegisters();
    }
    // Bytes emitted by f.
    template <class F>
    std::vector<uint8_t> Emitted(F f) {
        // Returns a copy of the bytes between the positions before and after f. The assembler's
        // cache state carries over from one call to the next, so the same operation can emit less
        // the second time.
        CodePos p = m_asm.GetPosition();
        f();
        return std::vector<uint8_t>(p, m_asm.GetPosition());
    }
    // Stores of the register file ([rbx + ...]) among the bytes: MOVQ m64
    // (66 0F D6), MOVSD m64 (F2 0F 11), MOVDQA m128 (66 0F 7F).
    static int CountStores(const std::vector<uint8_t>& b) {
        int n = 0;
        // Looks for opcode bytes at every offset without decoding instructions or operands. It
        // therefore suits short sequences of register file traffic, not arbitrary code. Writing
        // the bound as i + 2 keeps it from wrapping when nothing was emitted.
        for (size_t i = 0; i + 2 < b.size(); ++i) {
            if (b[i + 1] == 0x0F && ((b[i] == 0x66 && (b[i + 2] == 0xD6 || b[i + 2] == 0x7F)) ||
                                     (b[i] == 0xF2 && b[i + 2] == 0x11))) {
                ++n;
            }
        }
        return n;
    }

    std::unique_ptr<X86CodeBuffer> m_pMain;
    std::unique_ptr<X86CodeBuffer> m_pCold;
    X86SSE2Assembler m_asm;
};

using Sse2Cache = Sse2Fixture;
using Sse2Sequences = Sse2Fixture;

TEST_F(Sse2Cache, RegisterFileDisplacements) {
    // Registers are 8 bytes each from rbx. r15 at 120 still fits a signed 8-bit displacement,
    // whose limit is 127, while r16 at 128 needs the 32-bit form.
    struct Case {
        uint32_t r;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0, {0xF3, 0x0F, 0x7E, 0x03}},                  // movq xmm0, [rbx]
        {15, {0xF3, 0x0F, 0x7E, 0x43, 0x78}},           // [rbx + 120]
        {16, {0xF3, 0x0F, 0x7E, 0x83, 0x80, 0, 0, 0}},  // [rbx + 128]
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        // Without the reset the next load would land in another XMM register and change the ModRM
        // byte; the expected bytes are all for xmm0.
        m_asm.ResetRegisters();
        EXPECT_EQ(Emitted([&] { m_asm.AcquireXmm(c.r, KindInt64, true); }), c.bytes);
    }
}

TEST_F(Sse2Cache, PinsCountAndReleaseMakesEvictable) {
    // Each acquire adds a pin, even when the register is already cached, and needs a matching
    // release. An XMM register x has two records, 2 * x for its low half and 2 * x + 1 for its
    // high half.
    int32_t x = m_asm.AcquireXmm(5, KindInt64, true);
    EXPECT_EQ(m_asm.AcquireXmm(5, KindInt64, true), x);
    EXPECT_EQ(m_asm.GetRecord(2 * x).nPins, 2);
    m_asm.ReleaseXmm(x, KindInt64);
    m_asm.ReleaseXmm(x, KindInt64);
    EXPECT_EQ(m_asm.GetRecord(2 * x).nPins, 0);
    // Without pins the value stays cached; it has merely become a candidate for eviction.
    EXPECT_TRUE(m_asm.GetRecord(2 * x).bValid);
    // Fill every other register, pinned: x is the only victim.
    std::vector<int32_t> pinned;
    // These are acquired without a load and never released, so their pins keep them from being
    // chosen.
    for (int i = 1; i < X86SSE2Assembler::XMM_COUNT; ++i) {
        pinned.push_back(m_asm.AcquireXmm(uint32_t(20 + i), KindInt64, false));
    }
    EXPECT_EQ(m_asm.SelectVictimXmm(), x);
}

TEST_F(Sse2Cache, NarrowRequestForTheHighHalf) {
    // r2 and r3 share one XMM register, with r2 in the low half. When r3 alone is asked for, the
    // changed r2 must be saved first, because r3 takes over the low half.
    for (bool bLoad : {false, true}) {
        SCOPED_TRACE(bLoad);
        m_asm.ResetRegisters();
        int32_t x = m_asm.AcquireXmm(2, KindInt128, true);
        m_asm.MarkXmmDirty(x);
        m_asm.ReleaseXmm(x, KindInt128);
        std::vector<uint8_t> b = Emitted([&] { EXPECT_EQ(m_asm.FindXmm(3, KindInt64, bLoad), x); });
        // movq [rbx + 16], x (the low half), then with load psrldq x, 8.
        std::vector<uint8_t> want = {0x66, 0x0F, 0xD6, uint8_t(0x43 | (x << 3)), 16};
        // Shifting right by 8 bytes brings r3 down to the low half. A caller that will overwrite
        // r3 asks for no load, and the shift is then left out.
        if (bLoad) {
            want.insert(want.end(), {0x66, 0x0F, 0x73, uint8_t(0xD8 | x), 8});
        }
        EXPECT_EQ(b, want);
        EXPECT_EQ(m_asm.GetRecord(2 * x).nRegister, 3);
        // The register now holds a single value, so the high record must not go on claiming r3 as
        // well.
        EXPECT_FALSE(m_asm.GetRecord(2 * x + 1).bValid);
    }
}

TEST_F(Sse2Cache, PairRequestKeepsTheHighRegistersChange) {
    // Only r7 is cached and changed when the pair r6:r7 is requested. It has to move to the high
    // half of the same XMM register and stay dirty; reloading the pair from memory would lose the
    // change.
    int32_t x = m_asm.AcquireXmm(7, KindInt64, false);
    m_asm.MarkXmmDirty(x);
    m_asm.ReleaseXmm(x, KindInt64);
    EXPECT_EQ(m_asm.AcquireXmm(6, KindInt128, true), x);
    EXPECT_EQ(m_asm.GetRecord(2 * x).nRegister, 6);
    EXPECT_EQ(m_asm.GetRecord(2 * x + 1).nRegister, 7);
    EXPECT_TRUE(m_asm.GetRecord(2 * x + 1).bDirty);
    EXPECT_EQ(m_asm.GetRecord(2 * x).nKind, KindInt128);
}

TEST_F(Sse2Cache, CleanRegisterEvictedBeforeOlderDirtyOne) {
    int32_t nClean = -1;
    // Fills the whole cache and leaves every register dirty except the one holding r9. Those of r0
    // to r8 were used earlier, so going by age alone would pick one of them.
    for (int i = 0; i < X86SSE2Assembler::XMM_COUNT; ++i) {
        int32_t x = m_asm.AcquireXmm(uint32_t(i), KindInt64, true);
        if (i != 9) {
            m_asm.MarkXmmDirty(x);
        } else {
            nClean = x;
        }
        m_asm.ReleaseXmm(x, KindInt64);
    }
    EXPECT_EQ(m_asm.SelectVictimXmm(), nClean);
    // A temporary needs no load and its clean victim needs no store, so not a single byte may be
    // emitted.
    std::vector<uint8_t> b =
        Emitted([&] { m_asm.ReleaseXmm(m_asm.AllocateXmm(KindInt64), KindInt64); });
    EXPECT_TRUE(b.empty());
}

TEST_F(Sse2Cache, SpillKeepsDirtyFlushCleans) {
    for (uint32_t r : {1u, 2u, 3u}) {
        int32_t x = m_asm.AcquireXmm(r, KindInt64, true);
        m_asm.MarkXmmDirty(x);
        m_asm.ReleaseXmm(x, KindInt64);
    }
    // A spill writes the values out but leaves the records dirty, so the flush after it stores the
    // same three again. The flush clears the dirty state, and a second one finds nothing to write.
    EXPECT_EQ(CountStores(Emitted([&] { m_asm.SpillRegisters(); })), 3);
    EXPECT_EQ(CountStores(Emitted([&] { m_asm.FlushRegisters(); })), 3);
    EXPECT_EQ(CountStores(Emitted([&] { m_asm.FlushRegisters(); })), 0);
}

TEST_F(Sse2Cache, ReleasedTemporaryIsFreeAtOnce) {
    // A temporary stands for no VM register, so its contents are worthless after the last release
    // and the record is dropped. A register obtained with AcquireXmm keeps its value for later
    // use.
    int32_t t = m_asm.AllocateXmm(KindInt64);
    EXPECT_TRUE(m_asm.GetRecord(2 * t).bValid);
    m_asm.ReleaseXmm(t, KindInt64);
    EXPECT_FALSE(m_asm.GetRecord(2 * t).bValid);
    int32_t x = m_asm.AcquireXmm(4, KindInt64, true);
    m_asm.ReleaseXmm(x, KindInt64);
    EXPECT_TRUE(m_asm.GetRecord(2 * x).bValid);
    EXPECT_EQ(m_asm.GetRecord(2 * x).nPins, 0);
}

TEST_F(Sse2Cache, WideKindTable) {
    // The kinds for one 64-bit value map to the kind that holds two of them in one XMM register.
    // Kinds that already fill the register map to themselves.
    EXPECT_EQ(WideKind(KindInt64), KindInt128);
    EXPECT_EQ(WideKind(KindInt128), KindInt128);
    EXPECT_EQ(WideKind(KindDouble), KindDouble2);
    EXPECT_EQ(WideKind(KindDouble2), KindDouble2);
    EXPECT_EQ(WideKind(KindFloat4), KindFloat4);
}

TEST_F(Sse2Sequences, SelfMovesAndSelfComparesAreShort) {
    // Copying a register to itself changes nothing, so not even a load is emitted.
    EXPECT_TRUE(Emitted([&] { m_asm.Move(3, 3, false); }).empty());
    // One instruction: pxor/pcmpeqd d, d (the register is not loaded).
    EXPECT_EQ(Emitted([&] { m_asm.CompareLt(3, 3, false); }).size(), 4u);
    // A value is never less than itself and always equal to itself, so the results are constants:
    // all zeros and all ones. Both are made without knowing the old contents.
    EXPECT_EQ(Emitted([&] { m_asm.CompareEq(4, 4, false); }).size(), 4u);
}

TEST_F(Sse2Sequences, AddImmForms) {
    // From #zero: read as any register is (VM code may store to it).
    std::vector<uint8_t> b = Emitted([&] { m_asm.AddImm(1, 240, 77, false); });
    // r240 and r200 lie at offsets 1920 and 1600, both with 32-bit displacements, so equal sizes
    // mean equal treatment. Special handling of r240 as a constant 0 would make the first sequence
    // differ.
    EXPECT_EQ(b.size(), Emitted([&] { m_asm.AddImm(2, 200, 77, false); }).size());
    // Immediate 0: the loads and one copy, no add.
    b = Emitted([&] { m_asm.AddImm(2, 3, 0, false); });
    EXPECT_EQ(b.size(), 5u + 4u);  // movq x, [rbx + 24]; movdqa d, s
}

// The multiply's first step, pshufd (66 0F 70).
bool HasMultiply(const std::vector<uint8_t>& b) {
    // The bytes searched for are 66 0F F4, pmuludq, which multiplies the low 32 bits of each half
    // into 64-bit products.
    for (size_t i = 0; i + 2 < b.size(); ++i) {
        if (b[i] == 0x66 && b[i + 1] == 0x0F && b[i + 2] == 0xF4) {
            return true;
        }
    }
    return false;
}

TEST_F(Sse2Sequences, MulImmSpecialValues) {
    // Products with 0, 1 and -1 are zero, the value itself and its negation, none of which needs a
    // multiply instruction.
    for (int32_t v : {0, 1, -1}) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(HasMultiply(Emitted([&] { m_asm.MulImm(1, 2, v, false); })));
    }
    // The control case: it shows that HasMultiply does find the instruction when one is emitted.
    EXPECT_TRUE(HasMultiply(Emitted([&] { m_asm.MulImm(1, 2, 2, false); })));
}

TEST_F(Sse2Sequences, CopyDwordsOfSevenWords) {
    // Seven words are 28 bytes, split as 16 + 8 + 4 at offsets 0, 16 and 24. Each piece is stored
    // before the next is loaded, so a single XMM register serves for all of them, and no byte
    // beyond the 28 is touched.
    std::vector<uint8_t> b = Emitted([&] {
        m_asm.CopyDwords(false, X86::Operand::Mem(X86::RDI, 0), false,
                         X86::Operand::Mem(X86::RSI, 0), 7);
    });
    // movups load/store, movlps load/store, movss load/store.
    std::vector<uint8_t> want = {0x0F, 0x10, 0x06, 0x0F, 0x11, 0x07,              // 16 bytes
                                 0x0F, 0x12, 0x46, 0x10, 0x0F, 0x13, 0x47, 0x10,  // 8
                                 0xF3, 0x0F, 0x10, 0x46, 0x18, 0xF3, 0x0F, 0x11, 0x47, 0x18};
    EXPECT_EQ(b, want);
}

// ---------------------------------------------------------------------------
// Values, through the whole compiler

uint64_t D(double d) {
    return std::bit_cast<uint64_t>(d);
}

std::string Hex(const Bytes& b) {
    std::string s;
    // Two digits, a space and the terminating zero fill the buffer exactly.
    char buf[4];
    for (uint8_t c : b) {
        std::snprintf(buf, sizeof(buf), "%02X ", c);
        s += buf;
    }
    return s;
}

// One small program with its expected result: the code without its ending, the registers to set as
// number and value, the register to read and the value wanted there.
struct ValueCase {
    const char* pszName;
    Bytes code;
    std::vector<std::pair<uint32_t, uint64_t>> in;
    uint32_t r;
    uint64_t want;
};

// Runs the case interpreted, on the SSE2 path and on the generic path. Comparing the runs alone
// would miss an error that all of them share, so the result is also held against the fixed value.
void RunValue(const ValueCase& c) {
    SCOPED_TRACE(c.pszName);
    Bytes code = c.code;
    // The same two bytes end every program that this file assembles by hand.
    code.insert(code.end(), {0xFE, 0xFD});
    JitTest::DifferentialResult r =
        JitTest::RunBoth(code, {{0, uint32_t(code.size() - 1)}}, [&](VmTest::VmRunner& v) {
            for (auto [n, value] : c.in) {
                v.Reg(n) = value;
            }
        });
    // Leaves only this helper on failure, so the remaining cases still run.
    ASSERT_TRUE(r.bCompiled);
    EXPECT_EQ(Difference(r.interpreted, r.compiled), "");
    EXPECT_EQ(Difference(r.interpreted, r.generic), "");
    EXPECT_EQ(r.compiled.regs[c.r], c.want);
}

TEST(Sse2Values, PartExamples) {
    // Serves both as -1 for the signed operations and as the largest value for the unsigned ones:
    // cmp.lt finds it below 0, cmp.c does not.
    const uint64_t kAll = ~0ull;
    const uint64_t nan = D(std::numeric_limits<double>::quiet_NaN());
    // Several rows pin conventions that a rewrite could easily change. Shift counts wrap at 64, so
    // 65 shifts by 1 and -8 becomes -4. Division truncates: -7 / 2 is -3 with remainder -1.
    // Dividing by 0 returns the dividend, and so does the remainder. The minimum divided by -1
    // stays the minimum, and here its remainder is the minimum too. In cmp.gt, 0x80000000 against
    // 1 needs an unsigned compare of the low words. Adding #zero to -0.0 gives +0.0, so that
    // addition cannot be dropped.
    const ValueCase cases[] = {
        {"mul all ones squared", {0xA2, 1, 2}, {{1, kAll}, {2, kAll}}, 1, 1},
        {"mul by itself", {0xA2, 1, 1}, {{1, kAll}}, 1, 1},
        {"2^32 * 2^32", {0xA2, 1, 2}, {{1, 1ull << 32}, {2, 1ull << 32}}, 1, 0},
        {"sra by 65", {0xA9, 1, 2}, {{1, uint64_t(-8)}, {2, 65}}, 1, uint64_t(-4)},
        {"sra imm -8 by 1", {0x95, 1, 1, 1}, {{1, uint64_t(-8)}}, 1, uint64_t(-4)},
        {"cmp.lt -1, 0", {0xC2, 1, 2}, {{1, kAll}, {2, 0}}, 1, kAll},
        {"cmp.c -1, 0", {0xC6, 1, 2}, {{1, kAll}, {2, 0}}, 1, 0},
        {"cmp.cz equal", {0xC7, 1, 2}, {{1, 5}, {2, 5}}, 1, kAll},
        {"cmp.gt high words equal", {0xC4, 1, 2}, {{1, 0x80000000}, {2, 1}}, 1, kAll},
        {"cmp.ge min", {0xC5, 1, 2}, {{1, 0x8000000000000000ull}, {2, 0}}, 1, 0},
        {"fcmp.gt NaN", {0xCC, 1, 2}, {{1, nan}, {2, D(1)}}, 1, 0},
        {"fcmp.ge NaN", {0xCD, 1, 2}, {{1, D(1)}, {2, nan}}, 1, 0},
        {"fcmp.lt NaN", {0xCA, 1, 2}, {{1, nan}, {2, D(1)}}, 1, 0},
        {"fcmp.ne NaN", {0xC8, 1, 2}, {{1, nan}, {2, nan}}, 1, kAll},
        {"fcmp.gt", {0xCC, 1, 2}, {{1, D(2)}, {2, D(1)}}, 1, kAll},
        {"fadd of #zero to -0.0", {0xB0, 1, 240}, {{1, D(-0.0)}}, 1, D(0.0)},
        {"cvt.f2i 2.5 to even", {0x92, 1, 2}, {{2, D(2.5)}}, 1, 2},
        {"cvt.f2i NaN", {0x92, 1, 2}, {{2, nan}}, 1, 0x8000000000000000ull},
        {"cvt.i2f", {0x93, 1, 2}, {{2, uint64_t(-3)}}, 1, D(-3.0)},
        {"div.qd 2^32 / 1", {0xBA, 1, 2}, {{1, 1ull << 32}, {2, 1}}, 1, 1ull << 32},
        {"idiv.qd -7 / 2", {0xBB, 1, 2}, {{1, uint64_t(-7)}, {2, 2}}, 1, uint64_t(-3)},
        {"imod.qd -7 % 2", {0xBD, 1, 2}, {{1, uint64_t(-7)}, {2, 2}}, 1, uint64_t(-1)},
        {"idiv.qd min / -1",
         {0xBB, 1, 2},
         {{1, 0x8000000000000000ull}, {2, 0xFFFFFFFF}},
         1,
         0x8000000000000000ull},
        {"div -7 / 2", {0xA3, 1, 2}, {{1, uint64_t(-7)}, {2, 2}}, 1, uint64_t(-3)},
        {"div 2^62 / -3",
         {0xA3, 1, 2},
         {{1, 1ull << 62}, {2, uint64_t(-3)}},
         1,
         uint64_t(-int64_t((1ull << 62) / 3))},
        {"div min / 1",
         {0xA3, 1, 2},
         {{1, 0x8000000000000000ull}, {2, 1}},
         1,
         0x8000000000000000ull},
        {"div min / -1",
         {0xA3, 1, 2},
         {{1, 0x8000000000000000ull}, {2, kAll}},
         1,
         0x8000000000000000ull},
        {"div by 0", {0xA3, 1, 2}, {{1, 5}, {2, 0}}, 1, 5},
        {"mod -7 % 2", {0xA4, 1, 2}, {{1, uint64_t(-7)}, {2, 2}}, 1, uint64_t(-1)},
        {"mod 7 % -3", {0xA4, 1, 2}, {{1, 7}, {2, uint64_t(-3)}}, 1, 1},
        {"mod min % 3", {0xA4, 1, 2}, {{1, 0x8000000000000000ull}, {2, 3}}, 1, uint64_t(-2)},
        {"mod min % -1",
         {0xA4, 1, 2},
         {{1, 0x8000000000000000ull}, {2, kAll}},
         1,
         0x8000000000000000ull},
        {"mod by 0", {0xA4, 1, 2}, {{1, 9}, {2, 0}}, 1, 9},
        {"mod by itself", {0xA4, 1, 1}, {{1, 9}}, 1, 0},
        {"mod 2^40+3 % 2^33", {0xA4, 1, 2}, {{1, (1ull << 40) + 3}, {2, 1ull << 33}}, 1, 3},
        {"imul.dq", {0xB9, 1, 2}, {{1, 0xFFFFFFFF}, {2, 3}}, 1, uint64_t(-3)},
        {"mul.dq", {0xB8, 1, 2}, {{1, 0xFFFFFFFF}, {2, 0xFFFFFFFF}}, 1, 0xFFFFFFFE00000001ull},
        {"neg", {0x9C, 1}, {{1, 5}}, 1, uint64_t(-5)},
        {"fneg", {0x9E, 1}, {{1, D(1.5)}}, 1, D(-1.5)},
        {"mul imm -3", {0x99, 1, 2, 0xFD, 0xFF, 0xFF, 0xFF}, {{2, 7}}, 1, uint64_t(-21)},
    };
    for (const ValueCase& c : cases) {
        RunValue(c);
    }
}

// A move into one half of a cached pair of doubles: from memory, from the
// other half, from a single register and from another pair's half.
TEST(Sse2Values, MoveIntoHalfOfACachedPair) {
    // Two consecutive additions, r2 += r4 and r3 += r5, which leave r2:r3 cached as one pair of
    // doubles. With the inputs below they hold 7.5 and 10.
    const Bytes pair = {0xB0, 2, 4, 0xB0, 3, 5};
    // Each tail replaces one or both halves of that pair. In the third, for example, r2 takes the
    // 10 from r3, and the doubling at the end makes both registers 20.
    const Bytes cases[] = {
        {0x90, 3, 6},                                      // high from memory
        {0x90, 2, 6},                                      // low from memory
        {0x90, 2, 3},                                      // low from the high half
        {0x90, 3, 2},                                      // high from the low half
        {0xB0, 6, 7, 0x90, 3, 6},                          // high from a single one
        {0xB0, 6, 8, 0xB0, 7, 9, 0x90, 3, 7},              // high from a pair's high
        {0xB0, 6, 8, 0xB0, 7, 9, 0x90, 2, 7, 0x90, 3, 6},  // both halves replaced
    };
    for (const Bytes& tail : cases) {
        Bytes code = pair;
        code.insert(code.end(), tail.begin(), tail.end());
        // Use both halves afterwards as a pair.
        code.insert(code.end(), {0xB0, 2, 2, 0xB0, 3, 3, 0xFE, 0xFD});
        SCOPED_TRACE(Hex(code));
        JitTest::DifferentialResult r =
            JitTest::RunBoth(code, {{0, uint32_t(code.size() - 1)}}, [](VmTest::VmRunner& v) {
                for (uint32_t n = 2; n < 10; ++n) {
                    // Every register gets a different value that a double holds exactly, so a half
                    // taken from the wrong place cannot pass by chance.
                    v.Reg(n) = D(1.25 * n);
                }
            });
        ASSERT_TRUE(r.bCompiled);
        EXPECT_EQ(Difference(r.interpreted, r.compiled), "");
    }
}

TEST_F(Sse2Sequences, MoveIntoHighHalfFromMemoryIsOneInstruction) {
    // Puts r2:r3 in the cache as doubles and removes the pin, which is the state the move below is
    // meant to find.
    int32_t x = m_asm.AcquireXmm(2, KindDouble2, true);
    m_asm.ReleaseXmm(x, KindDouble2);
    // movhpd x, [rbx + 48]
    EXPECT_EQ(Emitted([&] { m_asm.Move(3, 6, false); }),
              (std::vector<uint8_t>{0x66, 0x0F, 0x16, uint8_t(0x43 | (x << 3)), 48}));
    // The new r3 exists only in the XMM register until a flush, so its record must be dirty; r6
    // was read straight from memory at offset 48.
    EXPECT_TRUE(m_asm.GetRecord(2 * x + 1).bDirty);
}

TEST(Sse2Values, FusedLoadOfUnsigned32LeavesTheNextRegisterZero) {
    VmTest::VmAssembler a;
    // r12 = data; r2 = [r12], r3 = #zero: fused into one load.
    a.Load(5, 12, 2).Move(3, 240);
    Bytes code = a.Code();
    code.insert(code.end(), {0xFE, 0xFD});
    JitTest::DifferentialResult r =
        JitTest::RunBoth(code, {{0, uint32_t(code.size() - 1)}}, [](VmTest::VmRunner& v) {
            v.Reg(12) = v.DataPointer();
            // A nonzero start value, so that a load which forgets the upper register is noticed.
            v.Reg(3) = 0x1234;
            // The four bytes after the value are all ones: a load of 8 bytes instead of 4 would
            // bring them into the upper half of r2.
            std::memcpy(v.DataHost(), "\x78\x56\x34\x12\xFF\xFF\xFF\xFF", 8);
        });
    ASSERT_TRUE(r.bCompiled);
    EXPECT_EQ(Difference(r.interpreted, r.compiled), "");
    EXPECT_EQ(r.compiled.regs[2], 0x12345678u);
    EXPECT_EQ(r.compiled.regs[3], 0u);
}

// ---------------------------------------------------------------------------
// Random straight-line programs: values stay in XMM registers across many
// instructions, pairs fuse, loads and stores mix in.

// (The generic path is left out here: its routines and the interpreter may
// keep different payloads when both operands of an add are NaNs.)
TEST(Sse2Values, RandomProgramsMatchInterpreter) {
    std::mt19937 rng(12345);
    // The div and mod opcodes used in the examples above are not in this list. Every entry is one
    // byte, so sizeof also gives the number of entries.
    static const uint8_t kBinary[] = {0x90, 0xA0, 0xA1, 0xA2, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                                      0xAA, 0xAB, 0xAC, 0xAD, 0xB0, 0xB1, 0xB2, 0xB3, 0xB8,
                                      0xB9, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                                      0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0x92, 0x93};
    // Limits of the signed and unsigned ranges, doubles with a special sign or NaN, and 65 as a
    // shift count beyond 63. They reach integer and double operations alike, whatever the type
    // they were meant for.
    static const uint64_t kValues[] = {0,
                                       1,
                                       ~0ull,
                                       0x8000000000000000ull,
                                       0x7FFFFFFFFFFFFFFFull,
                                       0xFFFFFFFF,
                                       0x100000000ull,
                                       D(1.5),
                                       D(-0.0),
                                       D(std::numeric_limits<double>::quiet_NaN()),
                                       D(-3.25e10),
                                       D(1e300),
                                       65,
                                       0x123456789ABCDEFull};
    // Since r12 is never a destination, every load and store keeps a valid address throughout the
    // program.
    auto reg = [&] { return uint8_t(1 + rng() % 11); };  // r1-r11; r12 the data pointer
    for (int nProgram = 0; nProgram < 150; ++nProgram) {
        std::vector<Bytes> insns;
        int nLength = 5 + int(rng() % 40);
        for (int i = 0; i < nLength; ++i) {
            VmTest::VmAssembler a;
            uint32_t nKind = rng() % 10;
            uint8_t d = reg();
            // One source in eight is one of r240 to r245 instead of a general register.
            uint8_t s = rng() % 8 == 0 ? uint8_t(240 + rng() % 6) : reg();
            if (nKind < 5) {
                uint8_t op = kBinary[rng() % sizeof(kBinary)];
                a.Binary(op, d, s);
                // The bound on s also keeps r240 and above out of the pair form. Rounding down can
                // reach r0: d = 1 gives the pair r0:r1.
                if (rng() % 3 == 0 && d < 10 && s < 10) {
                    // The same operation on the odd partners: a fused pair.
                    uint8_t e = d & ~1;
                    uint8_t f = s & ~1;
                    a.Binary(op, e, f).Binary(op, uint8_t(e + 1), uint8_t(f + 1));
                }
            } else if (nKind == 5) {
                // The immediate shifts take a general register as source, so one from r240 up is
                // replaced by the destination. Counts stay within 0 to 63.
                a.Shift(uint8_t(0x94 + rng() % 3), d, s < 240 ? s : d, uint8_t(rng() % 64));
            } else if (nKind == 6) {
                if (rng() % 2) {
                    // Shifting a random number right by 0 to 30 places gives immediates of every
                    // magnitude, with the sign kept.
                    a.AddImm(d, s, int32_t(rng()) >> (rng() % 31));
                } else {
                    // Factors from -3 to 3 cover the special cases 0, 1 and -1; adding 100000 now
                    // and then forces a large one.
                    a.MulImm(d, s, int32_t(rng() % 7) - 3 + ((rng() % 4 == 0) ? 100000 : 0));
                }
            } else if (nKind == 7) {
                a.Unary(uint8_t(0x9C + rng() % 3), d);
            } else if (nKind == 8) {
                // Offsets are multiples of 8 up to 120, well inside the 256 bytes that the setup
                // below fills. Loads and stores share this range, so a load may read what an
                // earlier store wrote.
                a.Load(uint8_t(rng() % 8), 12, d, int32_t(8 * (rng() % 16)));
            } else {
                a.Store(uint8_t(rng() % 8), 12, s, int32_t(8 * (rng() % 16)));
            }
            // One entry may hold three instructions, the single one and its fused pair. The
            // reduction below drops entries whole, so it never tears such a group apart.
            insns.push_back(a.Code());
        }
        std::vector<uint64_t> in(12);
        for (uint64_t& v : in) {
            v = kValues[rng() % (sizeof(kValues) / 8)];
        }
        // Joins the entries, ends the program and runs it from fresh registers and memory. The
        // code is handed back through the reference for the failure message.
        auto run = [&](const std::vector<Bytes>& list, Bytes& code) {
            code.clear();
            for (const Bytes& b : list) {
                code.insert(code.end(), b.begin(), b.end());
            }
            code.insert(code.end(), {0xFE, 0xFD});
            return JitTest::RunBoth(code, {{0, uint32_t(code.size() - 1)}},
                                    [&](VmTest::VmRunner& v) {
                                        for (uint32_t n = 1; n < 12; ++n) {
                                            v.Reg(n) = in[n];
                                        }
                                        v.Reg(12) = v.DataPointer();
                                        // Memory is refilled for each run, since the stores of an
                                        // earlier one would otherwise change what the loads see.
                                        for (uint32_t i = 0; i < 0x100; ++i) {
                                            v.DataHost()[i] = uint8_t(i * 13 + 5);
                                        }
                                    });
        };
        Bytes code;
        JitTest::DifferentialResult r = run(insns, code);
        ASSERT_TRUE(r.bCompiled);
        auto differs = [](const JitTest::DifferentialResult& q) {
            return !Difference(q.interpreted, q.compiled).empty();
        };
        if (differs(r)) {
            // The smallest failing program found by dropping instructions.
            for (size_t i = insns.size(); i-- > 0;) {
                std::vector<Bytes> fewer = insns;
                fewer.erase(fewer.begin() + long(i));
                Bytes c;
                JitTest::DifferentialResult q = run(fewer, c);
                // An entry stays out only if the program still fails without it. A single pass is
                // made, so the remainder is small but another pass might shorten it further.
                if (differs(q)) {
                    insns = fewer;
                }
            }
            // The last attempt may have been a rejected one, so the reduced program is run again
            // to bring the result and the printed bytes into line with it.
            r = run(insns, code);
        }
        ASSERT_EQ(Difference(r.interpreted, r.compiled), "")
            << "program " << nProgram << ": " << Hex(code);
    }
}

}  // namespace
