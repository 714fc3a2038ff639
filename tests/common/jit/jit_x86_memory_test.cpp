#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "jit_x86_test_support.h"

using namespace JitTest;
using namespace VCSMirel2Processor;

namespace {

constexpr uint32_t kSegment = 0x02000005;

class X86Memory : public X86Bench {
protected:
    // Compiler TLB slot 0's handle compare: one per translation emitted.
    static constexpr const char* kTranslation = "cmp edx, dword ptr [rbx + 0x14b8]";

    X86Memory() { m_pReadFault = ColdExit(FLAG_READ_FAULT, 0x100); }
    CodePos Load(uint32_t r, int32_t nBase, int32_t nIndex, int32_t nScale, int32_t nDisp,
                 uint32_t nType, bool bPair = false) {
        CodePos pFixup = m_asm.LoadMemory(r, nBase, nIndex, nScale, nDisp, nType, bPair);
        m_asm.PatchBranch(pFixup, m_pReadFault);
        return pFixup;
    }
    CodePos Store(uint32_t r, int32_t nBase, int32_t nIndex, int32_t nScale, int32_t nDisp,
                  uint32_t nType, bool bPair = false) {
        CodePos pFixup = m_asm.StoreMemory(r, nBase, nIndex, nScale, nDisp, nType, bPair);
        m_asm.PatchBranch(pFixup, m_pWriteFault != nullptr ? m_pWriteFault : m_pReadFault);
        return pFixup;
    }
    void ExpectFault(uint32_t nFlag, uint32_t nIp) {
        EXPECT_EQ(m_context.flags, nFlag);
        EXPECT_EQ(m_context.ipOffset, nIp);
    }

    CodePos m_pReadFault = nullptr;
    CodePos m_pWriteFault = nullptr;
};

uint64_t Bits(double d) {
    return std::bit_cast<uint64_t>(d);
}

// Every type loads with its extension and stores its bytes, as the
// interpreter does.
TEST_F(X86Memory, TypedLoadsAndStores) {
    TestSegment& seg = AddSegment(kSegment, 64);
    const uint8_t kBytes[8] = {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x82};
    std::memcpy(&seg.bytes[8], kBytes, 8);
    float f = 1.5f;
    std::memcpy(&seg.bytes[20], &f, 4);

    struct Case {
        uint32_t nType;
        int32_t nDisp;
        uint64_t nExpected;
    };
    const Case loads[] = {
        {MEMORY_64, 8, 0x823456789ABCDEF0ull},
        {MEMORY_INT32, 8, 0xFFFFFFFF9ABCDEF0ull},
        {MEMORY_INT16, 8, 0xFFFFFFFFFFFFDEF0ull},
        {MEMORY_INT8, 8, 0xFFFFFFFFFFFFFFF0ull},
        {MEMORY_UINT32, 8, 0x9ABCDEF0ull},
        {MEMORY_UINT16, 8, 0xDEF0ull},
        {MEMORY_UINT8, 8, 0xF0ull},
        {MEMORY_INT32, 12, 0xFFFFFFFF82345678ull},
        {MEMORY_FLOAT, 20, Bits(1.5)},
    };
    CodePos p = Begin();
    for (size_t i = 0; i < std::size(loads); ++i) {
        Load(uint32_t(20 + i), 4, -1, 0, loads[i].nDisp, loads[i].nType);
    }
    // Stores of r1 = 0x1122334455667788 and of the double 0.1 as a float.
    Store(1, 4, -1, 0, 32, MEMORY_64);
    Store(1, 4, -1, 0, 40, MEMORY_INT32);
    Store(1, 4, -1, 0, 44, MEMORY_UINT16);
    Store(1, 4, -1, 0, 46, MEMORY_INT8);
    Store(2, 4, -1, 0, 48, MEMORY_FLOAT);
    m_asm.EmitExit(0x10);

    m_context.regs[4] = Address(kSegment, 0);
    m_context.regs[1] = 0x1122334455667788ull;
    m_context.regs[2] = Bits(0.1);
    for (uint32_t r = 20; r < 30; ++r) {
        m_context.regs[r] = 0x5A5A5A5A5A5A5A5Aull;
    }
    Run(p);
    ExpectFault(0, 0x10);
    for (size_t i = 0; i < std::size(loads); ++i) {
        EXPECT_EQ(m_context.regs[20 + i], loads[i].nExpected) << "load " << i;
    }
    uint64_t n64;
    std::memcpy(&n64, &seg.bytes[32], 8);
    EXPECT_EQ(n64, 0x1122334455667788ull);
    uint32_t n32;
    std::memcpy(&n32, &seg.bytes[40], 4);
    EXPECT_EQ(n32, 0x55667788u);
    EXPECT_EQ(seg.bytes[44], 0x88);
    EXPECT_EQ(seg.bytes[45], 0x77);
    EXPECT_EQ(seg.bytes[46], 0x88);
    EXPECT_EQ(seg.bytes[47], 0);
    float fStored;
    std::memcpy(&fStored, &seg.bytes[48], 4);
    EXPECT_EQ(fStored, 0.1f);
    EXPECT_EQ(m_nTranslations, 1);
}

// An access whose end (displacement + size) passes 2^31 cannot be checked or
// addressed with a 32-bit displacement: it always takes its fault path, for
// loads, stores and pairs, and touches nothing on the way.
struct ReachCase {
    bool bStore;
    int32_t nDisp;
    uint32_t nType;
    bool bPair;
};

class X86MemoryReach : public X86Memory, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(X86MemoryReach, EndPastTheSignedRangeFaults) {
    const ReachCase& t = GetParam();
    TestSegment& seg = AddSegment(kSegment, 64);
    CodePos p = Begin();
    if (t.bStore) {
        Store(2, 4, -1, 0, t.nDisp, t.nType, t.bPair);
    } else {
        Load(2, 4, -1, 0, t.nDisp, t.nType, t.bPair);
    }
    m_asm.EmitExit(0x10);
    m_context.regs[4] = Address(kSegment, 0);
    m_context.regs[2] = 0x5A5A;
    m_context.regs[3] = 0x5A5A;
    Run(p);
    ExpectFault(FLAG_READ_FAULT, 0x100);
    EXPECT_EQ(m_context.regs[2], 0x5A5Au);
    EXPECT_EQ(m_context.regs[3], 0x5A5Au);
    for (uint8_t b : seg.bytes) {
        EXPECT_EQ(b, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Displacements, X86MemoryReach,
                         ::testing::Values(ReachCase{false, 0x7FFFFFFE, MEMORY_64, false},
                                           ReachCase{false, 0x7FFFFFFF, MEMORY_INT16, false},
                                           ReachCase{false, 0x7FFFFFF8, MEMORY_64, true},
                                           ReachCase{true, 0x7FFFFFFC, MEMORY_64, false},
                                           ReachCase{true, 0x7FFFFFF2, MEMORY_64, true}));

// The emitted forms: a translation through compiler TLB slot 0 with its
// range check, and a frame access checked against the stack segment.
TEST_F(X86Memory, EmittedForms) {
    auto text = [&](CodePos p) {
        std::string s;
        for (std::string line : Disassemble(p, size_t(m_asm.GetPosition() - p))) {
            if (line[0] == 'j') {
                line = line.substr(0, line.find(' '));  // branch targets vary
            }
            s += (s.empty() ? "" : "; ") + line;
        }
        return s;
    };
    CodePos p = m_asm.GetPosition();
    Load(1, 4, -1, 0, 8, MEMORY_64);
    EXPECT_EQ(text(p),
              "mov rax, qword ptr [rbx + 0x20]; mov rdx, rax; shr rdx, 0x20; "
              "cmp edx, dword ptr [rbx + 0x14b8]; jne; mov edx, dword ptr [rbx + 0x14bc]; "
              "mov eax, eax; sub rax, rdx; mov r12, qword ptr [rbx + 0x14c8]; add r12, rax; "
              "lea rdx, [rax + 0x10]; add rax, 8; sar rax, 0x3f; or rax, rdx; "
              "mov edx, dword ptr [rbx + 0x14c0]; cmp rax, rdx; ja; "
              "mov rcx, qword ptr [r12 + 8]; mov qword ptr [rbx + 8], rcx");
    p = m_asm.GetPosition();
    m_asm.LoadFrame(nullptr, 0, MEMORY_INT32, 2, -1, 0, -8, false);
    EXPECT_EQ(text(p),
              "mov eax, dword ptr [rbx + 0x48]; sub eax, dword ptr [rbx + 0x1084]; "
              "mov r15d, eax; mov rbp, qword ptr [rbx + 0x1090]; lea eax, [r15 - 8]; "
              "movsxd rax, eax; mov rcx, rax; sar rcx, 0x3f; lea rdx, [rax + 4]; "
              "or rcx, rdx; mov edx, dword ptr [rbx + 0x1088]; cmp rcx, rdx; ja; "
              "lea r15, [rax + 8]; movsxd rcx, dword ptr [rbp + rax]; "
              "mov qword ptr [rbx + 0x10], rcx");
    // Inside the checked bytes: one load through r15.
    p = m_asm.GetPosition();
    m_asm.LoadFrame(nullptr, 0, MEMORY_INT16, 3, -1, 0, -6, false);
    EXPECT_EQ(text(p), "movsx rcx, word ptr [rbp + r15 - 6]; mov qword ptr [rbx + 0x18], rcx");
}

// r9's low word below the stack's base: the offsets of the accesses cross
// the 32-bit wrap, and the unchecked accesses through r15 still reach the
// bytes the range check found (r15 holds the offset widened by the check).
TEST_F(X86Memory, CheckedFrameBytesAcrossTheWrapOfR9) {
    CodePos p = Begin();
    m_asm.PatchBranch(m_asm.CheckFrameRange(16, 28, nullptr), m_pReadFault);
    CodePos q = m_asm.GetPosition();
    EXPECT_EQ(m_asm.LoadFrame(m_pReadFault, 0, MEMORY_64, 1, -1, 0, 16, false), nullptr);
    EXPECT_EQ(m_asm.LoadFrame(m_pReadFault, 0, MEMORY_64, 2, -1, 0, 20, false), nullptr);
    EXPECT_EQ(m_asm.StoreFrame(m_pReadFault, 0, MEMORY_INT16, 3, -1, 0, 18, false), nullptr);
    EXPECT_EQ(Count(TextSince(q), "ja "), 0u);
    m_asm.EmitExit(0x10);

    struct Case {
        uint32_t nR9;
        uint32_t nFlags, nIp;
        uint32_t nFirst;  // the stack byte of r9 + 16
    };
    const Case cases[] = {
        {STACK_BASE - 16, 0, 0x10, 0},                              // offset 0 at r9 + 16
        {STACK_BASE - 8, 0, 0x10, 8},                               // r9 - 8 as 32 bits
        {STACK_BASE + 100, 0, 0x10, 116},                           // no wrap
        {STACK_BASE - 17, FLAG_READ_FAULT, 0x100, 0},               // r9 + 16 below the base
        {STACK_BASE + STACK_SIZE - 27, FLAG_READ_FAULT, 0x100, 0},  // r9 + 28 past the end
    };
    auto expected = [](uint32_t nByte, uint32_t nCount) {
        uint64_t v = 0;
        for (uint32_t i = 0; i < nCount; ++i) {
            v |= uint64_t(uint8_t(0x10 + nByte + i)) << (8 * i);
        }
        return v;
    };
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < STACK_SIZE; ++i) {
            m_stack[i] = uint8_t(0x10 + i);
        }
        m_context.regs[9] = (uint64_t(STACK_HANDLE) << 32) | c.nR9;
        m_context.regs[3] = 0xABCD;
        m_context.flags = 0;
        Run(p);
        ExpectFault(c.nFlags, c.nIp);
        if (c.nFlags == 0) {
            EXPECT_EQ(m_context.regs[1], expected(c.nFirst, 8));
            EXPECT_EQ(m_context.regs[2], expected(c.nFirst + 4, 8));
            EXPECT_EQ(m_stack[c.nFirst + 2], 0xCD);
            EXPECT_EQ(m_stack[c.nFirst + 3], 0xAB);
        }
    }
}

// Two loads through r4 share one translation and one check of bytes 0-24.
TEST_F(X86Memory, OneTranslationAndOneWidenedCheck) {
    AddSegment(kSegment, 24);
    CodePos p = Begin();
    CodePos pCode = m_asm.GetPosition();
    Load(1, 4, -1, 0, 0, MEMORY_64);
    Load(2, 4, -1, 0, 16, MEMORY_64);
    std::string text = TextSince(pCode);
    m_asm.EmitExit(0x10);
    EXPECT_EQ(Count(text, kTranslation), 1u) << text;
    EXPECT_EQ(Count(text, "ja "), 1u) << text;
    const auto& e = m_asm.GetEntry(0);
    EXPECT_TRUE(e.bValid);
    EXPECT_EQ(e.range.m_nMin, 0);
    EXPECT_EQ(e.range.m_nMax, 24);

    m_context.regs[4] = Address(kSegment, 0);
    Run(p);
    ExpectFault(0, 0x10);
    // One byte further: the widened check fails before the first load.
    m_context.regs[4] = Address(kSegment, 1);
    m_context.regs[1] = 0;
    Run(p);
    ExpectFault(FLAG_READ_FAULT, 0x100);
    // Below the segment.
    m_context.flags = 0;
    m_context.regs[4] = Address(kSegment, 0xFFFFFFFF);
    Run(p);
    ExpectFault(FLAG_READ_FAULT, 0x100);
}

TEST_F(X86Memory, WriteOfTheBaseForcesASecondTranslation) {
    CodePos pCode = m_asm.GetPosition();
    Load(1, 4, -1, 0, 0, MEMORY_64);
    m_asm.AddImm(4, 4, 8, false);
    Load(2, 4, -1, 0, 0, MEMORY_64);
    m_asm.RegisterWritten(4);
    Load(3, 4, -1, 0, 0, MEMORY_64);
    EXPECT_EQ(Count(TextSince(pCode), kTranslation), 3u);
}

// The cache registers are callee-saved: a routine call keeps every entry.
TEST_F(X86Memory, RoutineCallKeepsEntries) {
    TestSegment& seg = AddSegment(kSegment, 32);
    seg.bytes[0] = 3;
    seg.bytes[8] = 4;
    seg.bytes[16] = 5;
    CodePos p = Begin();
    CodePos pCode = m_asm.GetPosition();
    Load(1, 4, -1, 0, 0, MEMORY_64);
    Load(2, 5, -1, 0, 0, MEMORY_64);
    Load(3, 6, -1, 0, 0, MEMORY_64);
    m_asm.CallRoutine2(reinterpret_cast<const void*>(&VCSMirel2JIT::RoutineAdd), 1, 2);
    Load(10, 4, -1, 0, 8, MEMORY_64);
    Load(11, 5, -1, 0, 8, MEMORY_64);
    Load(12, 6, -1, 0, 8, MEMORY_64);
    std::string text = TextSince(pCode);
    m_asm.EmitExit(0x10);
    EXPECT_EQ(Count(text, "cmp edx, dword ptr [rbx + 0x14"), 3u) << text;
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(m_asm.GetEntry(i).bValid);
    }
    m_context.regs[4] = Address(kSegment, 0);
    m_context.regs[5] = Address(kSegment, 8);
    m_context.regs[6] = Address(kSegment, 16);
    Run(p);
    ExpectFault(0, 0x10);
    EXPECT_EQ(m_context.regs[1], 7u);
    EXPECT_EQ(m_context.regs[10], 4u);
    EXPECT_EQ(m_context.regs[11], 5u);
    EXPECT_EQ(m_context.regs[12], 0u);
}

// [r15 + r20] with scale 0 is cached as [r20]; indexed addresses add the
// scaled index in 64 bits.
TEST_F(X86Memory, ZeroBaseAndIndexedAddresses) {
    TestSegment& seg = AddSegment(kSegment, 64);
    for (uint32_t i = 0; i < 64; ++i) {
        seg.bytes[i] = uint8_t(i);
    }
    CodePos p = Begin();
    CodePos pCode = m_asm.GetPosition();
    Load(1, 15, 20, 0, 0, MEMORY_UINT8);
    Load(2, 20, -1, 0, 5, MEMORY_UINT8);
    std::string text = TextSince(pCode);
    EXPECT_EQ(m_asm.GetEntry(0).nKey, 20 | (255 << 8));
    Load(3, 4, 5, 3, 2, MEMORY_UINT8);  // r4 + r5 * 8 + 2
    m_asm.EmitExit(0x10);
    EXPECT_EQ(Count(text, kTranslation), 1u) << text;
    m_context.regs[20] = Address(kSegment, 10);
    m_context.regs[4] = Address(kSegment, 40);
    m_context.regs[5] = uint64_t(-2);
    Run(p);
    ExpectFault(0, 0x10);
    EXPECT_EQ(m_context.regs[1], 10u);
    EXPECT_EQ(m_context.regs[2], 15u);
    EXPECT_EQ(m_context.regs[3], 26u);
    // r15 is not 0: the access leaves through its fix-up.
    m_context.regs[15] = 1;
    Run(p);
    ExpectFault(FLAG_READ_FAULT, 0x100);
}

// With checks on, a load at offset 8 of a 12-byte segment faults as a
// 64-bit access and not as a 32-bit one.
TEST_F(X86Memory, RangeCheckByAccessSize) {
    AddSegment(kSegment, 12);
    CodePos p64 = Begin();
    Load(1, 4, -1, 0, 8, MEMORY_64);
    m_asm.EmitExit(0x10);
    m_asm.ResetRegisters();
    CodePos p32 = Begin();
    Load(1, 4, -1, 0, 8, MEMORY_INT32);
    m_asm.EmitExit(0x10);
    m_context.regs[4] = Address(kSegment, 0);
    Run(p64);
    ExpectFault(FLAG_READ_FAULT, 0x100);
    m_context.flags = 0;
    Run(p32);
    ExpectFault(0, 0x10);
}

// A segment that does not translate leaves size 0: the check fails, nothing
// reaches host memory. The interpreter's TLB is filled as it fills it.
TEST_F(X86Memory, MissesGoThroughTheInterpretersTlb) {
    AddSegment(kSegment, 16);
    CodePos p = Begin();
    Load(1, 4, -1, 0, 0, MEMORY_64);
    m_asm.EmitExit(0x10);
    m_context.regs[4] = Address(0x02000077, 0);
    Run(p);
    ExpectFault(FLAG_READ_FAULT, 0x100);
    m_context.flags = 0;
    m_context.regs[4] = Address(kSegment, 8);
    Run(p);
    ExpectFault(0, 0x10);
    EXPECT_EQ(m_context.readCache[kSegment & 3].m_nHandle, kSegment);
    EXPECT_EQ(m_context.compilerCache[0].m_nHandle, kSegment);
    int nTranslations = m_nTranslations;
    Run(p);
    EXPECT_EQ(m_nTranslations, nTranslations);
}

TEST_F(X86Memory, PairedLoadsAndStores) {
    TestSegment& seg = AddSegment(kSegment, 32);
    uint64_t v[2] = {0x1111, 0x2222};
    std::memcpy(seg.bytes.data(), v, 16);
    uint32_t n32 = 0x80000001u;
    std::memcpy(&seg.bytes[16], &n32, 4);
    CodePos p = Begin();
    Load(2, 4, -1, 0, 0, MEMORY_64, true);
    Load(6, 4, -1, 0, 16, MEMORY_UINT32, true);
    Store(2, 4, -1, 0, 20, MEMORY_UINT16, true);
    m_asm.EmitExit(0x10);
    m_context.regs[4] = Address(kSegment, 0);
    m_context.regs[7] = 99;
    Run(p);
    ExpectFault(0, 0x10);
    EXPECT_EQ(m_context.regs[2], 0x1111u);
    EXPECT_EQ(m_context.regs[3], 0x2222u);
    EXPECT_EQ(m_context.regs[6], 0x80000001u);
    EXPECT_EQ(m_context.regs[7], 0u);
    EXPECT_EQ(seg.bytes[20], 0x11);
    EXPECT_EQ(seg.bytes[22], 0x22);
}

// Frame accesses use the stack segment through r9's low word and are
// checked at both bounds, with or without an index.
TEST_F(X86Memory, FrameAccessesAreCheckedAtBothBounds) {
    m_pWriteFault = ColdExit(FLAG_WRITE_FAULT, 0x200);
    CodePos p = Begin();
    m_asm.PatchBranch(m_asm.LoadFrame(m_pReadFault, 0, MEMORY_64, 1, -1, 0, -8, false),
                      m_pReadFault);
    m_asm.PatchBranch(m_asm.StoreFrame(m_pWriteFault, 0, MEMORY_INT16, 2, -1, 0, 4, false),
                      m_pWriteFault);
    m_asm.PatchBranch(m_asm.LoadFrame(m_pReadFault, 1, MEMORY_UINT8, 3, 5, 2, -32, false),
                      m_pReadFault);
    m_asm.EmitExit(0x10);

    uint64_t v = 0x0102030405060708ull;
    std::memcpy(&m_stack[120 - 8], &v, 8);
    m_stack[120 - 32 + 12] = 0xAB;
    struct Case {
        uint32_t nR9, nR5;
        uint32_t nFlags, nIp;
    };
    const Case cases[] = {
        {STACK_BASE + 120, 3, 0, 0x10},
        {STACK_BASE + 4, 3, FLAG_READ_FAULT, 0x100},                // below the base
        {STACK_BASE + STACK_SIZE + 8, 3, FLAG_READ_FAULT, 0x100},   // r9 - 8 beyond the end
        {STACK_BASE + STACK_SIZE - 4, 3, FLAG_WRITE_FAULT, 0x200},  // the store passes the end
        {STACK_BASE + 120, 0x10000000, FLAG_READ_FAULT, 0x100},     // the index leaves it
    };
    for (const Case& c : cases) {
        m_context.regs[9] = (uint64_t(STACK_HANDLE) << 32) | c.nR9;
        m_context.regs[5] = c.nR5;
        m_context.regs[2] = 0xBEEF;
        m_context.flags = 0;
        Run(p);
        ExpectFault(c.nFlags, c.nIp);
        if (c.nFlags == 0) {
            EXPECT_EQ(m_context.regs[1], v);
            EXPECT_EQ(m_stack[124], 0xEF);
            EXPECT_EQ(m_context.regs[3], 0xABu);
        }
    }
}

// Within a block, a frame access inside bytes an earlier check found in the
// stack segment has no check of its own; a write of r9, a routine call and a
// block start end that, and indexed accesses are always checked. The
// unchecked accesses still fault where the checked ones did.
TEST_F(X86Memory, FrameBytesCheckedOnceInABlock) {
    m_pWriteFault = ColdExit(FLAG_WRITE_FAULT, 0x200);
    CodePos p = Begin();
    auto count = [&](CodePos pFrom) { return Count(TextSince(pFrom), "ja "); };
    CodePos q = m_asm.GetPosition();
    m_asm.PatchBranch(m_asm.LoadFrame(m_pReadFault, 0, MEMORY_64, 6, -1, 0, -16, false),
                      m_pReadFault);
    m_asm.PatchBranch(m_asm.LoadFrame(m_pReadFault, 0, MEMORY_64, 2, -1, 0, 16, false),
                      m_pReadFault);
    EXPECT_EQ(count(q), 2u);
    // [-16, 24) is known now: these need no check.
    q = m_asm.GetPosition();
    EXPECT_EQ(m_asm.StoreFrame(m_pWriteFault, 0, MEMORY_INT32, 1, -1, 0, 0, false), nullptr);
    EXPECT_EQ(m_asm.LoadFrame(m_pReadFault, 0, MEMORY_64, 3, -1, 0, -16, false), nullptr);
    EXPECT_EQ(count(q), 0u);
    // Indexed: checked.
    q = m_asm.GetPosition();
    m_asm.PatchBranch(m_asm.LoadFrame(m_pReadFault, 1, MEMORY_UINT8, 4, 5, 0, 0, false),
                      m_pReadFault);
    EXPECT_EQ(count(q), 1u);
    // Past the known bytes: checked.
    q = m_asm.GetPosition();
    m_asm.PatchBranch(m_asm.StoreFrame(m_pWriteFault, 0, MEMORY_64, 2, -1, 0, 24, false),
                      m_pWriteFault);
    EXPECT_EQ(count(q), 1u);
    // A routine call forgets them.
    m_asm.AfterRoutineCall();
    q = m_asm.GetPosition();
    m_asm.PatchBranch(m_asm.LoadFrame(m_pReadFault, 0, MEMORY_64, 3, -1, 0, 0, false),
                      m_pReadFault);
    EXPECT_EQ(count(q), 1u);
    // So does a write of r9.
    m_asm.RegisterWritten(9);
    q = m_asm.GetPosition();
    m_asm.PatchBranch(m_asm.LoadFrame(m_pReadFault, 0, MEMORY_64, 3, -1, 0, 0, false),
                      m_pReadFault);
    EXPECT_EQ(count(q), 1u);
    m_asm.EmitExit(0x10);

    uint64_t v = 0x1122334455667788ull;
    std::memcpy(&m_stack[200 - 16], &v, 8);
    struct Case {
        uint32_t nR9;
        uint32_t nFlags, nIp;
    };
    const Case cases[] = {
        {STACK_BASE + 200, 0, 0x10},
        {STACK_BASE + 8, FLAG_READ_FAULT, 0x100},                 // r9 - 16 below the base
        {STACK_BASE + STACK_SIZE - 16, FLAG_READ_FAULT, 0x100},   // r9 + 16 passes the end
        {STACK_BASE + STACK_SIZE - 24, FLAG_WRITE_FAULT, 0x200},  // r9 + 24 passes the end
    };
    for (const Case& c : cases) {
        m_context.regs[9] = (uint64_t(STACK_HANDLE) << 32) | c.nR9;
        m_context.regs[5] = 1;
        m_context.regs[1] = 0xCAFE;
        m_context.flags = 0;
        Run(p);
        ExpectFault(c.nFlags, c.nIp);
        if (c.nFlags == 0) {
            EXPECT_EQ(m_context.regs[6], v);
            EXPECT_EQ(m_context.regs[3], 0xCAFEu);
            uint32_t nStored = 0;
            std::memcpy(&nStored, &m_stack[200], 4);
            EXPECT_EQ(nStored, 0xCAFEu);
        }
    }
}

// With checks off, a prefetch binds a cache register to the segment of a
// base register; later accesses through it need no translation. After a
// block start the register is loaded again before its next use, so a stub
// of another assembler may enter there; entry stubs of this assembler bind
// it at once.
TEST_F(X86Memory, TlbBindingsWithoutChecks) {
    TestSegment& seg = AddSegment(kSegment, 32, 0x1000);
    seg.bytes[0] = 0x33;
    seg.bytes[4] = 0x44;
    seg.bytes[5] = 0x55;
    seg.bytes[9] = 0x99;
    m_asm.skipBoundaryChecks = true;
    CodePos p = Begin();
    m_asm.PrefetchTlb(0, 4);
    EXPECT_TRUE(m_asm.GetEntry(0).bTlbBound);
    CodePos pCode = m_asm.GetPosition();
    Load(1, 4, -1, 0, 0, MEMORY_UINT8);
    EXPECT_EQ(Count(TextSince(pCode), "cmp edx"), 0u);
    m_asm.ResetRegisters();
    CodePos pBlock = m_asm.GetPosition();
    Load(2, 4, -1, 0, 5, MEMORY_UINT8);
    Load(3, 4, -1, 0, 0, MEMORY_UINT8);
    EXPECT_EQ(Count(TextSince(pBlock), kTranslation), 1u);
    m_asm.EmitExit(0x10);
    // A stub of this assembler while the binding is live.
    CodePos pStub = m_asm.GetPosition();
    m_asm.EmitEntry();
    EXPECT_EQ(Count(TextSince(pStub), kTranslation), 1u);
    m_asm.EmitExit(0x20);
    m_asm.UnfetchTlb(0, 4);
    EXPECT_FALSE(m_asm.GetEntry(0).bValid);
    // A stub of a second assembler (as the compiler's cold one) into the block.
    VCSMirel2JIT::X86GenericAssembler other;
    other.SetCodeBuffers(m_pCold.get(), nullptr);
    CodePos pOther = other.GetPosition();
    other.EmitEntry();
    other.EmitJump(pBlock);

    m_context.regs[4] = Address(kSegment, 0x1004);
    Run(p);
    ExpectFault(0, 0x10);
    EXPECT_EQ(m_context.regs[1], 0x44u);
    EXPECT_EQ(m_context.regs[2], 0x99u);
    EXPECT_EQ(m_context.regs[3], 0x44u);
    m_context.compilerCache[0] = VCSMirel2::BUFFER_INFO{};
    m_context.regs[2] = 0;
    m_context.regs[4] = Address(kSegment, 0x1000);
    Run(pOther);
    ExpectFault(0, 0x10);
    EXPECT_EQ(m_context.regs[2], 0x55u);
    EXPECT_EQ(m_context.regs[3], 0x33u);
    m_context.compilerCache[0] = VCSMirel2::BUFFER_INFO{};
    Run(pStub);
    ExpectFault(0, 0x20);
    EXPECT_EQ(m_context.compilerCache[0].m_nHandle, kSegment);
}

}  // namespace

namespace {

// With range checks off (a trusted module), frame accesses, push, pop and
// return are still checked.
TEST_F(X86Memory, StackAndFrameStayCheckedWithoutRangeChecks) {
    m_asm.skipBoundaryChecks = true;
    CodePos pCode = m_asm.GetPosition();
    CodePos pFixup = nullptr;
    m_asm.AcquireAddress(4, -1, 0, 0, 8, &pFixup);
    EXPECT_EQ(pFixup, nullptr);
    EXPECT_EQ(Count(TextSince(pCode), "ja "), 0u);
    EXPECT_NE(m_asm.LoadFrame(nullptr, 0, MEMORY_64, 1, -1, 0, 0, false), nullptr);
    EXPECT_NE(m_asm.StoreFrame(nullptr, 0, MEMORY_64, 1, -1, 0, 8, false), nullptr);
    m_asm.SetInstructionAddress(0x100);
    EXPECT_NE(m_asm.Push(1, 1, false), nullptr);
    // The pop reads the slot the push found in the stack: no check of its own.
    m_asm.SetInstructionAddress(0x108);
    EXPECT_EQ(m_asm.Pop(1, 1), nullptr);
    // sp written by another instruction: the known room is gone.
    m_asm.SetInstructionAddress(0x110);
    m_asm.RegisterWritten(8);
    m_asm.SetInstructionAddress(0x118);
    EXPECT_NE(m_asm.Pop(1, 1), nullptr);
    m_asm.SetInstructionAddress(0x120);
    m_asm.RegisterWritten(8);
    m_asm.SetInstructionAddress(0x128);
    EXPECT_NE(m_asm.PushReturnAddress(0x10), nullptr);
    m_asm.SetInstructionAddress(0x130);
    m_asm.RegisterWritten(8);
    CodePos pReturn = m_asm.GetPosition();
    m_asm.Return();
    EXPECT_EQ(Count(TextSince(pReturn), "ja "), 1u);
}

// Stack room: one check covers the stack operations of a row; the slots
// the row's check found need none of their own, sp's moves carry the
// known bytes along, and a routine, a block start or a write of sp by
// another instruction forgets them. The unchecked operations still fault
// where one by one they would have.
TEST_F(X86Memory, StackRoomCheckedOnceForARow) {
    auto checks = [&](CodePos pFrom) { return Count(TextSince(pFrom), "ja "); };
    CodePos p = Begin();
    m_asm.SetInstructionAddress(0x100);
    CodePos q = m_asm.GetPosition();
    m_asm.PatchBranch(m_asm.CheckStackRoom(-24, 8), m_pReadFault);
    EXPECT_EQ(checks(q), 1u);
    q = m_asm.GetPosition();
    EXPECT_EQ(m_asm.Push(1, 1, false), nullptr);
    m_asm.SetInstructionAddress(0x108);
    EXPECT_EQ(m_asm.Push(2, 2, true), nullptr);
    m_asm.SetInstructionAddress(0x110);
    EXPECT_EQ(m_asm.Pop(3, 3), nullptr);
    m_asm.SetInstructionAddress(0x118);
    EXPECT_EQ(m_asm.Pop(6, 1), nullptr);  // the slot above the first push
    EXPECT_EQ(checks(q), 0u);
    // Past the known bytes: checked.
    q = m_asm.GetPosition();
    m_asm.SetInstructionAddress(0x120);
    m_asm.PatchBranch(m_asm.Pop(7, 1), m_pReadFault);
    EXPECT_EQ(checks(q), 1u);
    // A routine forgets the room.
    m_asm.AfterRoutineCall();
    q = m_asm.GetPosition();
    m_asm.SetInstructionAddress(0x128);
    m_asm.PatchBranch(m_asm.Push(7, 1, false), m_pReadFault);
    EXPECT_EQ(checks(q), 1u);
    m_asm.EmitExit(0x10);

    struct Case {
        uint32_t nRoom;  // bytes below sp
        uint32_t nFlags, nIp;
    };
    // sp at base + room; the segment ends 16 bytes above sp.
    const Case cases[] = {
        {64, 0, 0x10},
        {24, 0, 0x10},
        {16, FLAG_READ_FAULT, 0x100},  // the row's three slots do not fit
        {0, FLAG_READ_FAULT, 0x100},
    };
    for (const Case& c : cases) {
        m_context.stackSegment.m_nBase = STACK_BASE + STACK_SIZE - 16 - c.nRoom;
        m_context.stackSegment.m_nSize = c.nRoom + 16;
        m_context.stackSegment.m_pHost = m_stack.data() + (STACK_SIZE - 16 - c.nRoom);
        m_context.regs[8] = (uint64_t(STACK_HANDLE) << 32) | (STACK_BASE + STACK_SIZE - 16);
        uint64_t v = 0x6666;
        std::memcpy(&m_stack[STACK_SIZE - 16], &v, 8);
        v = 0x7777;
        std::memcpy(&m_stack[STACK_SIZE - 8], &v, 8);
        for (uint32_t r = 1; r <= 7; ++r) {
            m_context.regs[r] = r * 0x11;
        }
        m_context.flags = 0;
        Run(p);
        ExpectFault(c.nFlags, c.nIp);
        if (c.nFlags == 0) {
            // push r1; push r2, r3; pop r3..r5; pop r6; pop r7; push r7.
            EXPECT_EQ(m_context.regs[3], 0x22u);
            EXPECT_EQ(m_context.regs[4], 0x33u);
            EXPECT_EQ(m_context.regs[5], 0x11u);
            EXPECT_EQ(m_context.regs[6], 0x6666u);
            EXPECT_EQ(m_context.regs[7], 0x7777u);
            EXPECT_EQ(uint32_t(m_context.regs[8]), STACK_BASE + STACK_SIZE - 8);
        }
    }
}

}  // namespace
