// The extension groups E1-E5 compiled inline by X86SSE2Assembler, judged
// against the interpreter's routines on the same machine: every listed
// sub-operation on random operands with saturation, NaN and rounding edges,
// with distinct, equal, overlapping and odd registers, once with the operands
// in the register file and once with the first result still in the cache.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/jit/jit_code_buffer.h"
#include "common/jit/jit_x86_sse2.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_extension.h"
#include "jit_differential.h"
#include "support/vm_assembler.h"
#include "x86_disassembler.h"

using VCSMirel2JIT::CodePos;
using VCSMirel2JIT::X86SSE2Assembler;
using namespace VCSMirel2Processor;

namespace {

// Checks compiled extension operations against the interpreter's own routines. A fixture test
// emits stubs into one pair of code buffers, each bracketed by Begin and End, then calls them; the
// first Run finalizes the buffers, so all emission must come before it. In the randomized fixture
// tests, Compile builds the stub while Interpret applies the same operation to a second context
// that starts from the same registers, and all 256 registers are then compared bit for bit. Other
// tests pin results worked out by hand, the flag for unlisted sub-operations and the text of the
// emitted code, and one sends whole programs through the compiler.
class Sse2Groups : public ::testing::Test {
protected:
    // Both buffers are carved from one region. The constructor drops its own reference once they
    // exist, so from there on the region lives as long as the buffers do.
    Sse2Groups() {
        auto* pRegion = new VCSMirel2JIT::CodeRegion(size_t(4) << 20);
        m_pMain = std::make_unique<VCSMirel2JIT::X86CodeBuffer>(pRegion);
        m_pCold = std::make_unique<VCSMirel2JIT::X86CodeBuffer>(pRegion);
        pRegion->Release();
        m_asm.SetCodeBuffers(m_pMain.get(), m_pCold.get());
        m_asm.ResetRegisters();
    }

    // Starts a stub and returns its entry address. The position is taken before EmitEntry, because
    // the address that Run calls must include the entry sequence. The cache starts empty, so the
    // stub assumes nothing about XMM contents.
    CodePos Begin() {
        m_asm.ResetRegisters();
        CodePos p = m_asm.GetPosition();
        m_asm.EmitEntry();
        return p;
    }
    // Closes the stub opened by Begin. The flush has to precede the exit, since results may still
    // sit only in XMM registers and would never reach the context. The reset afterwards keeps the
    // next stub from relying on values cached in this one.
    void End() {
        m_asm.FlushRegisters();
        m_asm.EmitExit(-1);
        m_asm.ResetRegisters();
    }
    // Calls a stub on m_context. The first call finalizes both buffers, and later calls find that
    // done. A failed ASSERT here leaves only Run, not the test that called it.
    void Run(CodePos pStub) {
        if (!m_pMain->IsFinalized()) {
            ASSERT_TRUE(m_pMain->Finalize());
            ASSERT_TRUE(m_pCold->Finalize());
        }
        reinterpret_cast<void (*)(Context*)>(pStub)(&m_context);
    }

    X86SSE2Assembler m_asm;
    std::unique_ptr<VCSMirel2JIT::X86CodeBuffer> m_pMain;
    std::unique_ptr<VCSMirel2JIT::X86CodeBuffer> m_pCold;
    // Keeps its contents from one Run to the next, so a test that compares registers or flags has
    // to set them first.
    Context m_context;
};

// Operand values: lanes drawn from the edges of every lane width and of
// single floats, or random bits.
uint64_t RandomValue(std::mt19937_64& rng, bool bFloats) {
    // Read as one word or as two bytes, these are the values next to signed and unsigned limits:
    // 0x7F7F and 0x8080 saturate in both byte lanes, while 0x0100 and 0xFF01 give the two bytes
    // different values.
    static const uint16_t kWords[] = {0,      1,      0x7F,   0x80,   0xFF,   0x7FFF,
                                      0x8000, 0xFFFF, 0x0100, 0xFF01, 0x8080, 0x7F7F};
    // Bit patterns rather than float literals, so that signed zeros, infinities, NaN payloads and
    // denormals arrive exactly as written. The halves 0x3F000000 (0.5), 0x3FC00000 (1.5) and
    // 0x40200000 (2.5) show the rounding rule: to even they give 0, 2 and 2.
    static const uint32_t kFloats[] = {0x00000000,
                                       0x80000000,
                                       0x3F800000,
                                       0xBF800000,
                                       0x3F000000,
                                       0x3FC00000,
                                       0x40200000,
                                       0xC0200000,
                                       0x7F800000,
                                       0xFF800000,
                                       0x7FC00000,
                                       0xFFC00001,
                                       0x7F800001,
                                       0x00000001,
                                       0x80400000,
                                       0x471C4000 /* 40000 */,
                                       0xC71C4000 /* -40000 */,
                                       0x4F32D05E /* 3e9 */,
                                       0x7F7FFFFF,
                                       0x3EAAAAAB};
    uint64_t v = 0;
    if (bFloats) {
        for (int i = 0; i < 2; ++i) {
            // About one lane in four is random bits and the rest come from the table. The number
            // of draws per lane varies with the first one, so any change here shifts every later
            // value of a seeded test.
            uint32_t n = (rng() & 3) == 0 ? uint32_t(rng()) : kFloats[rng() % std::size(kFloats)];
            v |= uint64_t(n) << (32 * i);
        }
        return v;
    }
    for (int i = 0; i < 4; ++i) {
        uint16_t n = (rng() & 3) == 0 ? uint16_t(rng()) : kWords[rng() % std::size(kWords)];
        v |= uint64_t(n) << (16 * i);
    }
    return v;
}

// The interpreter's operation on a copy of the registers.
void Interpret(uint8_t nPrefix, uint8_t nSub, uint32_t d, uint32_t s, uint32_t nImm, bool bPair,
               Context& c) {
    // The table entries are called without a null check, so the caller must pass only listed
    // sub-operations.
    const EXTENSION_TABLES& t = GetExtensionTables();
    switch (nPrefix) {
        case 0xE1:
            t.e1[nSub](&c.regs[d], &c.regs[s]);
            break;
        case 0xE2: {
            t.e2[nSub](&c.regs[d], &c.regs[s]);
            if (bPair) {
                // A pair runs as two single operations in order, the second seeing what the first
                // wrote. Groups 0x20, 0x28 and 0x30 are shifts that take one count for both
                // halves, so the second half reads s again instead of s + 1. With d = 20 and s =
                // 21 the count in r21 is still intact when r21 itself is shifted.
                uint32_t g = nSub & 0xF8;
                bool bShared = g == 0x20 || g == 0x28 || g == 0x30;
                t.e2[nSub](&c.regs[d + 1], &c.regs[bShared ? s : s + 1]);
            }
            break;
        }
        case 0xE3:
            t.e3[nSub](&c.regs[d], &c.regs[s], uint8_t(nImm));
            // The second half gets the same immediate but its own source, r[s + 1].
            if (bPair) {
                t.e3[nSub](&c.regs[d + 1], &c.regs[s + 1], uint8_t(nImm));
            }
            break;
        case 0xE4:
            t.e4[nSub](&c.regs[d], &c.regs[s]);
            break;
        default:
            // This group also receives the context, because its immediate can be a register
            // number: for sub-operation 0 it names the register holding the mask.
            t.e5[nSub](&c, &c.regs[d], &c.regs[s], uint8_t(nImm));
            break;
    }
}

// The emitting counterpart of Interpret, with the same arguments and the same choice by prefix.
// The two must stay in step, or a test would compare different operations. Only E2 and E3 have a
// fused pair form, so bPair has no effect for the other prefixes.
void Compile(X86SSE2Assembler& a, uint8_t nPrefix, uint8_t nSub, uint32_t d, uint32_t s,
             uint32_t nImm, bool bPair) {
    switch (nPrefix) {
        case 0xE1:
            a.FloatFunction(nSub, d, s);
            break;
        case 0xE2:
            a.PackedInteger(nSub, d, s, bPair);
            break;
        case 0xE3:
            a.PackedShiftImm(nSub, d, s, nImm, bPair);
            break;
        case 0xE4:
            a.VectorFloat(nSub, d, s);
            break;
        default:
            a.VectorExtra(nSub, d, s, nImm);
            break;
    }
}

// Registers for one trial. With bPair set the operation covers r[d] and r[d + 1] in a single
// emitter call.
struct Shape {
    uint32_t d;
    uint32_t s;
    bool bPair;
};

// The register shapes an operation of the group may take.
std::vector<Shape> ShapesOf(uint8_t nPrefix, uint8_t nSub) {
    // Every group gets distinct registers in both orders and a destination equal to its source.
    // The cases below add overlaps and odd numbers. No shape reaches beyond r42, which leaves r50
    // and up free for masks.
    std::vector<Shape> shapes = {{20, 40, false}, {20, 20, false}, {40, 20, false}};
    switch (nPrefix) {
        case 0xE1:
            shapes.push_back({21, 20, false});
            break;
        case 0xE2: {
            uint32_t g = nSub & 0xF8;
            shapes.push_back({21, 20, false});
            shapes.push_back({20, 21, false});
            // A shift pair never appears with s equal to d: the first half would overwrite the
            // count before the second half reads it. The count may be r[d + 1], or sit in an odd
            // register such as r31.
            if (g == 0x20 || g == 0x28 || g == 0x30) {
                shapes.push_back({20, 30, true});
                shapes.push_back({20, 21, true});  // the count is r[d + 1]
                shapes.push_back({20, 31, true});
            } else if (g != 0x90 && g != 0xA0) {
                shapes.push_back({20, 30, true});
                shapes.push_back({20, 20, true});
                shapes.push_back({21, 31, true});  // odd: through the routine
            }
            break;
        }
        case 0xE3:
            shapes.push_back({21, 20, false});
            shapes.push_back({20, 30, true});
            shapes.push_back({20, 20, true});
            break;
        case 0xE4:
            shapes.push_back({21, 20, false});
            shapes.push_back({20, 21, false});
            shapes.push_back({21, 31, false});  // odd pairs: through the routine
            break;
        default:
            shapes.push_back({21, 30, false});  // odd: through the routine
            break;
    }
    return shapes;
}

// One stub with all that is needed to replay it later. The starting registers are kept by value
// because every stub is compiled before the first one runs.
struct Trial {
    CodePos pStub;
    uint8_t nPrefix, nSub;
    Shape shape;
    uint32_t nImm;
    bool bTwice;
    uint64_t regs[256];
};

// Every sub-operation of E2-E5 (and the inline E1 ones) gives the
// interpreter's registers, alone and twice in a row.
TEST_F(Sse2Groups, EverySubOperationMatchesTheInterpreter) {
    // Works in two phases, first compiling all the trials and then running them, since the buffers
    // are finalized once. The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(0x5EE2);
    std::vector<Trial> runs;
    const EXTENSION_TABLES& t = GetExtensionTables();
    for (uint8_t nPrefix = 0xE1; nPrefix <= 0xE5; ++nPrefix) {
        for (uint32_t nSub = 0; nSub < 256; ++nSub) {
            const void* p = nPrefix == 0xE1   ? reinterpret_cast<const void*>(t.e1[nSub])
                            : nPrefix == 0xE2 ? reinterpret_cast<const void*>(t.e2[nSub])
                            : nPrefix == 0xE3 ? reinterpret_cast<const void*>(t.e3[nSub])
                            : nPrefix == 0xE4 ? reinterpret_cast<const void*>(t.e4[nSub])
                                              : reinterpret_cast<const void*>(t.e5[nSub]);
            // An empty table slot marks a sub-operation that does not exist; Interpret could not
            // call it.
            if (p == nullptr) {
                continue;
            }
            for (const Shape& shape : ShapesOf(nPrefix, uint8_t(nSub))) {
                for (int nRound = 0; nRound < 6; ++nRound) {
                    Trial r{};
                    r.nPrefix = nPrefix;
                    r.nSub = uint8_t(nSub);
                    r.shape = shape;
                    // For E5 sub-operation 0 the immediate is a mask register, here r50, r52 or
                    // r54, clear of every shape. Otherwise it is a full 32-bit random number, of
                    // which Interpret uses the low 8 bits, so the assembler has to ignore the rest
                    // as well.
                    r.nImm = nPrefix == 0xE5 && nSub == 0 ? 50 + 2 * (nRound % 3) : uint32_t(rng());
                    if (nPrefix == 0xE5 && nSub == 0 && nRound == 5) {
                        r.nImm = shape.d;  // the mask is the destination
                    }
                    // Odd rounds emit the operation twice, so the second copy meets the first
                    // one's result in the cache. Round 5 is odd, so there the second copy also
                    // takes its mask from a register the first copy has just written.
                    r.bTwice = (nRound & 1) != 0;
                    // The float groups get float operands in four of six rounds and word lanes in
                    // the other two; the integer groups E2 and E3 have it the other way round.
                    const bool bFloats =
                        nPrefix == 0xE1 || nPrefix >= 0xE4 ? nRound < 4 : nRound >= 4;
                    for (uint64_t& v : r.regs) {
                        v = RandomValue(rng, bFloats);
                    }
                    if (nPrefix == 0xE1) {
                        // Doubles: small magnitudes and the rounding halves.
                        static const double kDoubles[] = {
                            2.5, -2.5, 3.5, -0.0, 1e300, -7.25, 9.3e18, 0.49999999999999994};
                        // 2.5 and 3.5 separate rounding to even (2 and 4) from rounding away from
                        // zero. 0.49999999999999994 catches rounding by adding 0.5, which yields 1
                        // instead of 0. 9.3e18 lies just above the int64 limit of about 9.22e18.
                        double x = kDoubles[rng() % std::size(kDoubles)];
                        std::memcpy(&r.regs[shape.s], &x, 8);
                    }
                    r.pStub = Begin();
                    Compile(m_asm, nPrefix, uint8_t(nSub), shape.d, shape.s, r.nImm, shape.bPair);
                    if (r.bTwice) {
                        Compile(m_asm, nPrefix, uint8_t(nSub), shape.d, shape.s, r.nImm,
                                shape.bPair);
                    }
                    End();
                    runs.push_back(r);
                }
            }
        }
    }
    // Guards against passing with empty or nearly empty tables. Each listed sub-operation adds at
    // least four shapes of six rounds, 24 trials.
    ASSERT_GT(runs.size(), 1000u);
    for (const Trial& r : runs) {
        std::memcpy(m_context.regs, r.regs, sizeof(r.regs));
        m_context.flags = 0;
        Context expected;
        std::memcpy(expected.regs, r.regs, sizeof(r.regs));
        for (int i = 0; i < (r.bTwice ? 2 : 1); ++i) {
            Interpret(r.nPrefix, r.nSub, r.shape.d, r.shape.s, r.nImm, r.shape.bPair, expected);
        }
        Run(r.pStub);
        EXPECT_EQ(m_context.flags, 0u);
        // The whole register file is compared, not only the destination, so a store to a wrong
        // register also shows. Comparing integers keeps NaN payloads and the sign of zero
        // significant. The first difference is enough for the report.
        for (int i = 0; i < 256; ++i) {
            if (m_context.regs[i] != expected.regs[i]) {
                ADD_FAILURE() << std::hex << "prefix " << int(r.nPrefix) << " sub " << int(r.nSub)
                              << " d " << std::dec << r.shape.d << " s " << r.shape.s << " pair "
                              << r.shape.bPair << " twice " << r.bTwice << " imm " << r.nImm
                              << ": r" << i << std::hex << " = " << m_context.regs[i]
                              << ", interpreter " << expected.regs[i];
                break;
            }
        }
    }
}

// Packs two floats as they lie in a register: lo in bits 0 to 31, hi in bits 32 to 63.
uint64_t Bits(float lo, float hi) {
    return uint64_t(std::bit_cast<uint32_t>(lo)) | uint64_t(std::bit_cast<uint32_t>(hi)) << 32;
}

// The interpreter's figures hold compiled.
TEST_F(Sse2Groups, Figures) {
    // All three stubs are emitted up front, because the first Run finalizes the buffers.
    CodePos pMulHigh = Begin();
    m_asm.PackedInteger(0x81, 20, 21, false);  // pmul.hsw
    m_asm.PackedInteger(0x82, 22, 23, false);  // pmul.husw
    End();
    CodePos pShuffle = Begin();
    m_asm.VectorExtra(0x01, 30, 32, 0x1B);  // vshuf.32
    End();
    CodePos pWords = Begin();
    m_asm.VectorFloat(0x34, 40, 42);  // vcvt.f2w
    End();

    // As signed words, -32768 times -32768 is 0x40000000, whose high half is 0x4000.
    m_context.regs[20] = m_context.regs[21] = 0x8000800080008000ull;
    // As unsigned words, 0xFFFF times 0xFFFF is 0xFFFE0001, whose high half is 0xFFFE. A signed
    // multiply would give 1 and a high half of 0.
    m_context.regs[22] = m_context.regs[23] = ~0ull;
    Run(pMulHigh);
    EXPECT_EQ(m_context.regs[20], 0x4000400040004000ull);
    EXPECT_EQ(m_context.regs[22], 0xFFFEFFFEFFFEFFFEull);

    // The source lanes from low to high are 1, 2, 3, 4. The immediate 0x1B is 00 01 10 11 in
    // binary, and its lowest two bits choose lane 0 of the result, so lane 3 comes first and the
    // order is reversed to 4, 3, 2, 1.
    m_context.regs[32] = 0x0000000200000001ull;
    m_context.regs[33] = 0x0000000400000003ull;
    Run(pShuffle);
    EXPECT_EQ(m_context.regs[30], 0x0000000300000004ull);
    EXPECT_EQ(m_context.regs[31], 0x0000000100000002ull);

    m_context.regs[42] = Bits(40000.0f, -40000.0f);
    m_context.regs[43] = Bits(2.5f, -1.5f);
    // A nonzero value, to show that the conversion clears the upper destination register: four
    // floats become four words, which fit in r40 alone.
    m_context.regs[41] = 0x1234;
    Run(pWords);
    EXPECT_EQ(m_context.regs[40], 0xFFFE000280007FFFull);  // 32767, -32768, 2, -2
    EXPECT_EQ(m_context.regs[41], 0u);
}

// fabs and fsqrt work in place; fround rounds half to even.
TEST_F(Sse2Groups, FloatFunctionsInPlace) {
    // Source and destination are the same in each call, and all four share one stub, so the call
    // to the routine for r23 happens while earlier results may still be cached.
    CodePos p = Begin();
    m_asm.FloatFunction(0x00, 20, 20);
    m_asm.FloatFunction(0x03, 21, 21);
    m_asm.FloatFunction(0x0A, 22, 22);
    m_asm.FloatFunction(0x01, 23, 23);  // flog: the routine
    End();
    double a = -2.75, b = 16.0, c = -2.5, e = 1.0;
    std::memcpy(&m_context.regs[20], &a, 8);
    std::memcpy(&m_context.regs[21], &b, 8);
    std::memcpy(&m_context.regs[22], &c, 8);
    std::memcpy(&m_context.regs[23], &e, 8);
    Run(p);
    double r;
    std::memcpy(&r, &m_context.regs[20], 8);
    EXPECT_EQ(r, 2.75);
    std::memcpy(&r, &m_context.regs[21], 8);
    EXPECT_EQ(r, 4.0);
    // The rounded result is an integer, not a double, so the register is compared directly.
    EXPECT_EQ(int64_t(m_context.regs[22]), -2);
    std::memcpy(&r, &m_context.regs[23], 8);
    EXPECT_EQ(r, 0.0);
}

// A sub-operation no group lists raises the invalid-instruction flag and
// changes no register.
TEST_F(Sse2Groups, UnlistedSubOperationsRaiseTheFlag) {
    // A few sub-operation numbers per prefix that have no table entry, except for E5 only one.
    // HasExtension must agree before the stub is built.
    const struct {
        uint8_t nPrefix, nSub;
    } cases[] = {{0xE1, 0x0C}, {0xE2, 0x07}, {0xE2, 0xFF}, {0xE3, 0x02},
                 {0xE4, 0x0A}, {0xE4, 0x1A}, {0xE5, 0x02}};
    for (const auto& c : cases) {
        ASSERT_FALSE(m_asm.HasExtension(c.nPrefix, c.nSub));
        CodePos p = Begin();
        // Taken after the entry sequence, so the disassembly starts with the operation itself.
        // Position 0 for the locked OR below then means that nothing, not even a load, is emitted
        // ahead of raising the flag.
        CodePos pOp = m_asm.GetPosition();
        Compile(m_asm, c.nPrefix, c.nSub, 20, 22, 0, false);
        std::string text = JitTest::DisassembleText(pOp, size_t(m_asm.GetPosition() - pOp));
        End();
        EXPECT_EQ(text.find("lock or"), 0u) << text;
        m_pMain->Finalize();
        m_pCold->Finalize();
        for (int i = 0; i < 256; ++i) {
            // Each register holds its own number in every byte, so a changed or swapped register
            // is recognizable.
            m_context.regs[i] = uint64_t(i) * 0x0101010101010101ull;
        }
        m_context.flags = 0;
        reinterpret_cast<void (*)(Context*)>(p)(&m_context);
        EXPECT_EQ(m_context.flags & FLAG_INVALID_INSTRUCTION, FLAG_INVALID_INSTRUCTION);
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(m_context.regs[i], uint64_t(i) * 0x0101010101010101ull);
        }
        // A new code buffer for the next case.
        auto* pRegion = new VCSMirel2JIT::CodeRegion(size_t(1) << 20);
        m_pMain = std::make_unique<VCSMirel2JIT::X86CodeBuffer>(pRegion);
        m_pCold = std::make_unique<VCSMirel2JIT::X86CodeBuffer>(pRegion);
        pRegion->Release();
        // The buffers of this round are finalized and take no further code, so the assembler must
        // be pointed at the new pair before the next Begin.
        m_asm.SetCodeBuffers(m_pMain.get(), m_pCold.get());
    }
}

// Packed operations keep their values in XMM registers: a chain of packed
// word operations stores only at the flush.
TEST_F(Sse2Groups, ChainsStayInRegisters) {
    CodePos p = Begin();
    // The text checked runs from here to the end of the flush, leaving out the entry and exit
    // sequences, whose own moves would disturb the counts.
    CodePos pOps = m_asm.GetPosition();
    m_asm.PackedInteger(0x04, 20, 22, true);      // padd.sw
    m_asm.PackedShiftImm(0x08, 20, 20, 1, true);  // psra.w 1
    m_asm.PackedInteger(0x81, 20, 22, true);      // pmul.hsw
    m_asm.FlushRegisters();
    std::string text = JitTest::DisassembleText(pOps, size_t(m_asm.GetPosition() - pOps));
    m_asm.EmitExit(-1);
    m_asm.ResetRegisters();
    // Equal first and last positions rule out a second paddsw, which is what handling the two
    // halves separately would emit.
    EXPECT_EQ(text.find("paddsw"), text.rfind("paddsw")) << text;
    EXPECT_NE(text.find("psraw"), std::string::npos) << text;
    EXPECT_NE(text.find("pmulhw"), std::string::npos) << text;
    size_t nStores = 0;
    // With the memory operand written first, movdqa is a store; a load would name the XMM register
    // first. The one store expected writes r20 and r21 together after three operations.
    for (size_t i = text.find("movdqa xmmword ptr"); i != std::string::npos;
         i = text.find("movdqa xmmword ptr", i + 1)) {
        ++nStores;
    }
    EXPECT_EQ(nStores, 1u) << text;
    Run(p);
}

// Every sub-operation of the five tables through the whole compiler:
// consecutive halves fused into pairs, results used again from the cache,
// an operation on its own source; interpreted, SSE2 and generic runs end
// alike.
TEST(Sse2GroupsDifferential, EveryTableThroughTheCompiler) {
    const EXTENSION_TABLES& t = GetExtensionTables();
    std::mt19937_64 rng(0xD1FF);
    int nPrograms = 0;
    for (uint8_t nPrefix = 0xE1; nPrefix <= 0xE5; ++nPrefix) {
        for (uint32_t nSub = 0; nSub < 256; ++nSub) {
            const bool bPresent = nPrefix == 0xE1   ? t.e1[nSub] != nullptr
                                  : nPrefix == 0xE2 ? t.e2[nSub] != nullptr
                                  : nPrefix == 0xE3 ? t.e3[nSub] != nullptr
                                  : nPrefix == 0xE4 ? t.e4[nSub] != nullptr
                                                    : t.e5[nSub] != nullptr;
            if (!bPresent) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << std::hex << int(nPrefix) << " " << nSub);
            const uint8_t c = uint8_t(nSub);
            // For E5 sub-operation 0 the immediate names the mask register, and r40 is written by
            // no operation of this program.
            const uint8_t imm = nPrefix == 0xE5 && c == 0 ? 40 : uint8_t(rng());
            const bool bImm = nPrefix == 0xE3 || nPrefix == 0xE5;
            VmTest::VmAssembler a;
            // Only E3 and E5 carry an immediate byte in the instruction, so the encoding depends
            // on the prefix.
            auto op = [&](uint8_t d, uint8_t s) {
                if (bImm) {
                    a.ExtensionImm(nPrefix, c, d, s, imm);
                } else {
                    a.Extension(nPrefix, c, d, s);
                }
            };
            op(20, 30);
            op(22, 32);  // a fusable pair
            op(23, 33);
            const uint32_t g = c & 0xF8;
            if (nPrefix == 0xE2 && (g == 0x20 || g == 0x28 || g == 0x30)) {
                op(24, 35);  // shifts: one count for both halves
                op(25, 35);
            }
            op(20, 22);  // results read from the cache
            op(26, 26);
            op(34, 20);
            a.Halt();
            JitTest::Bytes code = a.Code();
            std::vector<uint64_t> values(64);
            for (size_t i = 0; i < values.size(); ++i) {
                // Bit 1 of the register number picks the kind, so r20 and r21 get word lanes and
                // r22 and r23 floats: both halves of an even pair are of one kind.
                values[i] = RandomValue(rng, (i & 2) != 0);
            }
            JitTest::DifferentialResult r =
                JitTest::RunBoth(code, {{0, uint32_t(code.size() - 1)}}, [&](VmTest::VmRunner& v) {
                    for (uint32_t i = 16; i < 64; ++i) {
                        v.Reg(i) = values[i];
                    }
                });
            // Checked first, because agreement between the runs says nothing about the generator
            // unless the program was compiled.
            ASSERT_TRUE(r.bCompiled);
            EXPECT_EQ(JitTest::Difference(r.interpreted, r.compiled), "") << "SSE2 path";
            EXPECT_EQ(JitTest::Difference(r.interpreted, r.generic), "") << "generic path";
            ++nPrograms;
        }
    }
    EXPECT_GT(nPrograms, 100);
}

// Random chains of operations of every group on a few registers, so that
// values pass between the integer, double and float kinds, between single
// registers and pairs, and through the cache's width changes.
TEST_F(Sse2Groups, MixedChainsMatchTheInterpreter) {
    struct Op {
        uint8_t nPrefix, nSub;
        uint32_t d, s, nImm;
        bool bPair;
    };
    const EXTENSION_TABLES& t = GetExtensionTables();
    // Only listed sub-operations are drawn from, since Interpret needs a routine for each one.
    std::vector<std::pair<uint8_t, uint8_t>> present;
    for (uint8_t nPrefix = 0xE1; nPrefix <= 0xE5; ++nPrefix) {
        for (uint32_t nSub = 0; nSub < 256; ++nSub) {
            const bool bPresent = nPrefix == 0xE1   ? t.e1[nSub] != nullptr
                                  : nPrefix == 0xE2 ? t.e2[nSub] != nullptr
                                  : nPrefix == 0xE3 ? t.e3[nSub] != nullptr
                                  : nPrefix == 0xE4 ? t.e4[nSub] != nullptr
                                                    : t.e5[nSub] != nullptr;
            if (bPresent) {
                present.emplace_back(nPrefix, uint8_t(nSub));
            }
        }
    }
    std::mt19937_64 rng(0xC4A1);
    struct Chain {
        CodePos pStub;
        std::vector<Op> ops;
        uint64_t regs[256];
    };
    std::vector<Chain> chains(300);
    for (Chain& c : chains) {
        for (uint64_t& v : c.regs) {
            v = RandomValue(rng, (rng() & 1) != 0);
        }
        // Ten operations on r20 to r25 make it likely that an operation reads, overwrites or half
        // overlaps what an earlier one left in the cache.
        for (int i = 0; i < 10; ++i) {
            auto [nPrefix, nSub] = present[rng() % present.size()];
            Op op{nPrefix,
                  nSub,
                  20 + uint32_t(rng() % 6),
                  20 + uint32_t(rng() % 6),
                  uint32_t(rng() & 255),
                  false};
            const uint32_t g = nSub & 0xF8;
            if (nPrefix == 0xE5 && nSub == 0) {
                // The mask register comes from the same six, so it may be a cached result or the
                // destination.
                op.nImm = 20 + uint32_t(rng() % 6);
            }
            if ((nPrefix == 0xE2 && g != 0x90 && g != 0xA0) || nPrefix == 0xE3) {
                op.bPair = (rng() & 1) != 0;
                if (op.bPair) {
                    // Rounds the destination down to an even register. A source pair is rounded as
                    // well, but a shift count is a single register and may stay odd.
                    op.d &= ~1u;
                    bool bShift = nPrefix == 0xE2 && (g == 0x20 || g == 0x28 || g == 0x30);
                    if (!bShift) {
                        op.s &= ~1u;
                    } else if (op.s == op.d) {
                        // Applying the halves in order would destroy a count held in r[d] before
                        // the second half uses it. With d = s = 22 the count moves to r23, which
                        // is read before it is written.
                        op.s = op.d + 1;
                    }
                }
            }
            c.ops.push_back(op);
        }
        c.pStub = Begin();
        for (const Op& op : c.ops) {
            Compile(m_asm, op.nPrefix, op.nSub, op.d, op.s, op.nImm, op.bPair);
        }
        End();
    }
    for (const Chain& c : chains) {
        std::memcpy(m_context.regs, c.regs, sizeof(c.regs));
        m_context.flags = 0;
        Context expected;
        std::memcpy(expected.regs, c.regs, sizeof(c.regs));
        for (const Op& op : c.ops) {
            Interpret(op.nPrefix, op.nSub, op.d, op.s, op.nImm, op.bPair, expected);
        }
        Run(c.pStub);
        EXPECT_EQ(m_context.flags, 0u);
        for (int i = 0; i < 256; ++i) {
            if (m_context.regs[i] != expected.regs[i]) {
                // The failure lists the whole chain, because the wrong value may come from a cache
                // state that an earlier operation left behind.
                std::string strOps;
                for (const Op& op : c.ops) {
                    char buf[64];
                    snprintf(buf, sizeof(buf), " %X.%02X(%u,%u,%u%s)", op.nPrefix, op.nSub, op.d,
                             op.s, op.nImm, op.bPair ? ",pair" : "");
                    strOps += buf;
                }
                ADD_FAILURE() << "r" << i << std::hex << " = " << m_context.regs[i]
                              << ", interpreter " << expected.regs[i] << ":" << strOps;
                break;
            }
        }
    }
}

}  // namespace
