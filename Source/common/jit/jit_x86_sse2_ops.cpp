// The inline SSE2 sequences of X86SSE2Assembler, one per instruction kind.
// Every sequence takes its operands from the XMM register cache and leaves
// its result there, dirty. Operations that need a general register (sign
// extensions, signed widening multiply, unsigned compares, conversions,
// narrow loads and stores) pass through rax and rcx, which hold nothing
// between instructions.
#include <cstdint>
#include <cstring>

#include "common/jit/jit_x86_sse2.h"

namespace VCSMirel2JIT {

using namespace X86;

namespace {

// The kind decides how much of the XMM register an integer operation owns: a single VM register
// uses the low qword, a fused pair the full 128 bits.
XmmKind IntKind(bool bPair) {
    return bPair ? KindInt128 : KindInt64;
}

XmmKind DoubleKind(bool bPair) {
    return bPair ? KindDouble2 : KindDouble;
}

// A fused pair names two even registers; anything else runs as two
// single operations.
bool SplitPair(uint32_t d, uint32_t s, bool bPair) {
    // ORing the two numbers leaves bit 0 set as soon as one of them is odd: d = 4, s = 7 gives 7,
    // so the pair is split. With bPair false the answer is false, which is what ends the recursion
    // of the callers that call themselves with bPair = false.
    return bPair && ((d | s) & 1) != 0;
}

// The register-to-register move of a kind: movq, movsd, movdqa, movapd,
// movaps.
void MoveForm(XmmKind k, uint8_t& nOpcode, uint32_t& nFlags) {
    // The opcode alone does not name the instruction: SSE_MOVUPS with PREFIX_F2 is movsd and
    // SSE_MOVAPS with OPSIZE16 is movapd, so opcode and flags have to be changed together.
    // KindFloat4 and kinds without a case of their own end as plain movaps.
    switch (k) {
        case KindInt64:
            nOpcode = SSE_MOVQ_LOAD;
            nFlags = PREFIX_F3;
            return;
        case KindDouble:
            nOpcode = SSE_MOVUPS;
            nFlags = PREFIX_F2;
            return;
        case KindInt128:
            nOpcode = SSE_MOVDQA;
            nFlags = OPSIZE16;
            return;
        case KindDouble2:
            nOpcode = SSE_MOVAPS;
            nFlags = OPSIZE16;
            return;
        default:
            nOpcode = SSE_MOVAPS;
            nFlags = 0;
            return;
    }
}

// The prefix of the packed-float (none), double (66) and integer (66)
// forms of a bitwise operation.
uint32_t BitwisePrefix(XmmKind k) {
    // Used with the float opcodes too: 66 turns andps into andpd, while pand, por and pxor need
    // the 66 to work on XMM registers at all.
    return k == KindFloat4 ? 0u : uint32_t(OPSIZE16);
}

}  // namespace

// ---------------------------------------------------------------------------
// Moves

void X86SSE2Assembler::Move(uint32_t d, uint32_t s, bool bPair) {
    // Nothing to emit when source and destination are the same. For a pair the second halves are
    // then equal as well.
    if (d == s) {
        return;
    }
    if (SplitPair(d, s, bPair)) {
        Move(d, s, false);
        Move(d + 1, s + 1, false);
        return;
    }
    // Only a single move can hit one half of a cached pair. When that pair holds doubles or floats
    // the value is merged in place; integer pairs take the general path below.
    if (!bPair) {
        int32_t i = FindRecord(d);
        if (i >= 0 && (m_records[i].nKind == KindDouble2 || m_records[i].nKind == KindFloat4)) {
            InsertIntoPair(i, d, s);
            return;
        }
    }
    // The kind follows the source, and d is acquired in the same kind so that one
    // register-to-register move does the job. The last argument of AcquireXmm is true where the
    // old value is read and false where it is fully overwritten, as for d here.
    XmmKind k = OperationKind(s, bPair);
    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = AcquireXmm(d, k, false);
    uint8_t nOpcode = 0;
    uint32_t nFlags = 0;
    MoveForm(k, nOpcode, nFlags);
    EmitXmmRR(nOpcode, nFlags, uint8_t(xd), uint8_t(xs));
    MarkXmmDirty(xd);
    ReleaseXmm(xd, k);
    ReleaseXmm(xs, k);
}

// Picks a shuffle from two facts: which half of x is written and which half of y holds s. Where no
// register form is used, s is read from its memory slot with a half-register load. Callers must
// pass the record of d, and that record must belong to a register of kind KindDouble2 or
// KindFloat4.
void X86SSE2Assembler::InsertIntoPair(int32_t nRecord, uint32_t, uint32_t s) {
    // d is one half of a cached pair of doubles or floats: s goes into that
    // half and the other half stays.
    int32_t x = nRecord / 2;
    // Two records describe one XMM register, the even one its low half and the odd one its high
    // half. Record 5 is therefore the high half of XMM register 2, and 2 * x gets back to the
    // record that gives the kind.
    bool bDstHigh = (nRecord & 1) != 0;
    XmmKind kx = m_records[2 * x].nKind;
    TouchXmm(x, kx);
    int32_t j = FindRecord(s);
    // y stays -1 when s is not cached. Each later use of y has to test for that, since it would
    // otherwise index m_records with a negative number.
    int32_t y = j >= 0 ? j / 2 : -1;
    bool bSrcHigh = j >= 0 && (j & 1) != 0;
    XmmKind ky = y >= 0 ? m_records[2 * y].nKind : KindInt64;
    if (y >= 0) {
        TouchXmm(y, ky);
    }
    // One float side is enough to make the merged pair a float pair; it is a double pair only if
    // neither side is float. This picks between the ps and pd forms below.
    XmmKind f =
        WideKind(kx) == KindFloat4 || WideKind(m_kinds[s]) == KindFloat4 ? KindFloat4 : KindDouble2;
    auto X = uint8_t(x);
    auto Y = uint8_t(y);
    // Starts out as true when s is not cached or d is the low half. A high d with a cached s is
    // covered by one of the register shuffles in both branches.
    bool bMemory = y < 0 || !bDstHigh;
    if (f == KindFloat4) {
        // The selector 0xE4 is 3,2,1,0 in two-bit fields: floats 0 and 1 come from x and floats 2
        // and 3 from y, so the low half of x survives and the high half is replaced.
        if (y >= 0 && bDstHigh && bSrcHigh) {
            EmitXmmRR(SSE_SHUFPS, 0, X, Y, 0xE4, 1);  // shufps x, y, 0xE4
        } else if (y >= 0 && bDstHigh) {
            EmitXmmRR(SSE_MOVLHPS, 0, X, Y);  // movlhps x, y
        } else if (y >= 0 && bSrcHigh) {
            // A low d with s in a high half is a register move only in the float form, so the
            // memory load is switched off here. The double branch has no such case and goes
            // through memory for a low d.
            EmitXmmRR(SSE_MOVHLPS, 0, X, Y);  // movhlps x, y
            bMemory = false;
        }
        bMemory = bMemory && !(y >= 0 && bDstHigh);
    } else {
        // Selector 2 has bit 0 clear and bit 1 set: the low double stays that of x and the high
        // double is the high one of y. With s in the low half, unpcklpd puts that low double into
        // the high half instead.
        if (y >= 0 && bDstHigh && bSrcHigh) {
            EmitXmmRR(SSE_SHUFPS, OPSIZE16, X, Y, 2, 1);  // shufpd x, y, 2
        } else if (y >= 0 && bDstHigh) {
            EmitXmmRR(SSE_UNPCKLPD, OPSIZE16, X, Y);  // unpcklpd x, y
        }
    }
    if (bMemory) {
        // s may be newer in its register than in its slot, so it is written back before the load
        // below reads the slot. Without this the load could pick up a stale value.
        if (y >= 0) {
            WriteBackXmm(y, false);
        }
        // movhpd/movhps x, [s] for a high d, movlpd/movlps x, [s] for a low.
        EmitXmm(bDstHigh ? SSE_MOVHPS : SSE_MOVLPS, f == KindDouble2 ? uint32_t(OPSIZE16) : 0u, X,
                SlotOperand(s));
    }
    // Both records take the new kind, because a double pair that received a float half is handled
    // as a float pair from here on. The register is then released under that new kind, while y
    // keeps the kind it was touched with.
    m_records[2 * x].nKind = f;
    m_records[2 * x + 1].nKind = f;
    MarkXmmDirty(x);
    ReleaseXmm(x, f);
    if (y >= 0) {
        ReleaseXmm(y, ky);
    }
}

// Takes the bits of s where the mask is set and keeps those of d elsewhere, without a branch or an
// and-not. With d = 1100, s = 1010 and m = 0011: t = 0110, masked 0010, and d becomes 1110, its
// top two bits from d and its low two from s.
void X86SSE2Assembler::MaskMove(uint32_t d, uint32_t s, uint32_t m, bool bPair) {
    // Three registers must be even here, one more than SplitPair looks at, so the test is written
    // out.
    if (bPair && ((d | s | m) & 1) != 0) {
        MaskMove(d, s, m, false);
        MaskMove(d + 1, s + 1, m + 1, false);
        return;
    }
    // All three operands are acquired in the kind chosen from s, and move, and and xor are then
    // taken from the same family, integer or float. The resulting bits do not depend on the
    // family.
    XmmKind k = OperationKind(s, bPair);
    uint32_t nPrefix = BitwisePrefix(k);
    bool bInt = k == KindInt64 || k == KindInt128;
    uint8_t nMove = bInt ? SSE_MOVDQA : SSE_MOVAPS;
    uint8_t nAnd = bInt ? SSE_PAND : SSE_ANDPS;
    uint8_t nXor = bInt ? SSE_PXOR : SSE_XORPS;
    int32_t t = AllocateXmm(k);
    int32_t xm = AcquireXmm(m, k, true);
    int32_t xd = AcquireXmm(d, k, true);
    int32_t xs = AcquireXmm(s, k, true);
    // d ^= (d ^ src) and mask: every input is read before d is written, so
    // the mask may be the destination itself (then the result is src and
    // mask, as the interpreter gives).
    EmitXmmRR(nMove, nPrefix, uint8_t(t), uint8_t(xs));
    EmitXmmRR(nXor, nPrefix, uint8_t(t), uint8_t(xd));
    EmitXmmRR(nAnd, nPrefix, uint8_t(t), uint8_t(xm));
    EmitXmmRR(nXor, nPrefix, uint8_t(xd), uint8_t(t));
    // Only d changes; s and m are read and their registers stay as they were. The scratch t
    // belongs to no VM register and is discarded rather than released.
    MarkXmmDirty(xd);
    ReleaseXmm(xs, k);
    ReleaseXmm(xd, k);
    ReleaseXmm(xm, k);
    DiscardXmm(t);
}

// Zero needs no constant in memory: a register XORed with itself is zero whatever it held. Other
// values are stored as an 8-byte constant and loaded with movq. In both cases the old value of r
// is not read.
void X86SSE2Assembler::MoveImm64(uint32_t r, uint32_t nLow, uint32_t nHigh) {
    int32_t x = AcquireXmm(r, KindInt64, false);
    if (nLow == 0 && nHigh == 0) {
        EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(x), uint8_t(x));
    } else {
        // The low word comes first because x86 is little-endian: nLow = 1, nHigh = 0 reads back as
        // the 64-bit value 1.
        uint32_t words[2] = {nLow, nHigh};
        EmitXmmConst(SSE_MOVQ_LOAD, PREFIX_F3, uint8_t(x), NewConstant(words, 8));
    }
    MarkXmmDirty(x);
    ReleaseXmm(x, KindInt64);
    RegisterWritten(r);
}

// ---------------------------------------------------------------------------
// Conversions and sign extensions (through rax)

void X86SSE2Assembler::ConvertFloatToInt(uint32_t d, uint32_t s) {
    // cvtsd2si under the SSE unit's round-to-nearest, as the interpreter;
    // NaN and overflow give INT64_MIN.
    int32_t xs = AcquireXmm(s, KindDouble, true);
    // W64 asks for the 64-bit form of the conversion; without it cvtsd2si would produce a 32-bit
    // result.
    EmitXmm(SSE_CVTSD2SI, PREFIX_F2 | W64, RAX, Operand::Reg(uint8_t(xs)));
    ReleaseXmm(xs, KindDouble);
    // The result already sits in rax and s has been released, so d may be the same register as s.
    // It is then acquired again as an integer without its old contents.
    int32_t xd = AcquireXmm(d, KindInt64, false);
    EmitXmm(SSE_MOVD_LOAD, OPSIZE16 | W64, uint8_t(xd), Operand::Reg(RAX));
    MarkXmmDirty(xd);
    ReleaseXmm(xd, KindInt64);
}

void X86SSE2Assembler::ConvertIntToFloat(uint32_t d, uint32_t s) {
    // The integer is fetched into rax before d is claimed and cleared; the other way round, a
    // conversion with d == s would lose its input.
    LoadRegister(RAX, s);
    int32_t xd = AcquireXmm(d, KindDouble, false);
    // cvtsi2sd merges into the low half: clear first (no false dependence).
    EmitXmmRR(SSE_XORPS, 0, uint8_t(xd), uint8_t(xd));
    EmitXmm(SSE_CVTSI2SD, PREFIX_F2 | W64, uint8_t(xd), Operand::Reg(RAX));
    MarkXmmDirty(xd);
    ReleaseXmm(xd, KindDouble);
}

namespace {

// The result in rax goes to d's register.
void StoreRax(X86SSE2Assembler& a, uint32_t d) {
    // d is acquired without its old value, so callers must have read d before they come here. They
    // do, which lets d be an input of the same instruction. The movq that follows also clears the
    // upper half of the XMM register.
    int32_t x = a.AcquireXmm(d, KindInt64, false);
    a.EmitXmm(SSE_MOVD_LOAD, OPSIZE16 | W64, uint8_t(x), Operand::Reg(RAX));
    a.MarkXmmDirty(x);
    a.ReleaseXmm(x, KindInt64);
}

}  // namespace

void X86SSE2Assembler::SignExtend32(uint32_t d, uint32_t s) {
    // The third argument of LoadRegister is true where only the low 32 bits or fewer are used. The
    // upper half of s does not matter: 0x00000005FFFFFFFF gives -1.
    LoadRegister(RAX, s, true);
    Emit(EncodeRM(0x63, 1, RAX, Operand::Reg(RAX), W64));  // movsxd rax, eax
    StoreRax(*this, d);
}

// Only ax counts: a low word of 0x8000 becomes 0xFFFFFFFFFFFF8000, and 0x7FFF stays 0x7FFF.
void X86SSE2Assembler::SignExtend16(uint32_t d, uint32_t s) {
    LoadRegister(RAX, s, true);
    Emit(EncodeRM(0x0FBF, 2, RAX, Operand::Reg(RAX), W64));  // movsx rax, ax
    StoreRax(*this, d);
}

// The same with the lowest byte: 0x80 becomes -128, 0x7F stays 127.
void X86SSE2Assembler::SignExtend8(uint32_t d, uint32_t s) {
    LoadRegister(RAX, s, true);
    Emit(EncodeRM(0x0FBE, 2, RAX, Operand::Reg(RAX), W64));  // movsx rax, al
    StoreRax(*this, d);
}

// ---------------------------------------------------------------------------
// Integer arithmetic

void X86SSE2Assembler::ShiftImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair,
                                uint8_t nDigit) {
    // Common body of the immediate logical shifts. It relies on its callers for two things: a pair
    // has been split unless both registers are even, and nCount is within 0 to 63. nDigit is the
    // opcode extension that selects the shift, 2 for logical right and 6 for left.
    XmmKind k = IntKind(bPair);
    int32_t xs = AcquireXmm(s, k, true);
    // With d == s the value is still needed, so it is acquired as an input. Otherwise the old d is
    // dead and the copy below fills it.
    int32_t xd = AcquireXmm(d, k, d == s);
    if (xd != xs) {
        EmitXmmRR(SSE_MOVDQA, OPSIZE16, uint8_t(xd), uint8_t(xs));
    }
    // A count of 0 leaves just the copy, or nothing when d is s.
    if (nCount > 0) {
        EmitXmmShiftImm(SSE_SHIFT_Q, nDigit, uint8_t(xd), uint8_t(nCount));
    }
    MarkXmmDirty(xd);
    ReleaseXmm(xd, k);
    ReleaseXmm(xs, k);
}

void X86SSE2Assembler::ShiftRightLogicalImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        ShiftRightLogicalImm(d, s, nCount, false);
        ShiftRightLogicalImm(d + 1, s + 1, nCount, false);
        return;
    }
    // The count is taken modulo 64, so 65 shifts by 1 and 64 by 0. psrlq itself would give zero
    // for a count above 63.
    ShiftImm(d, s, nCount & 63, bPair, 2);
}

void X86SSE2Assembler::ShiftLeftImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        ShiftLeftImm(d, s, nCount, false);
        ShiftLeftImm(d + 1, s + 1, nCount, false);
        return;
    }
    ShiftImm(d, s, nCount & 63, bPair, 6);
}

// SSE2 has no 64-bit arithmetic right shift, so it is put together from logical ones. For -8
// shifted by 1: the logical shift gives 0x7FFFFFFFFFFFFFFC, the shifted sign bit is
// 0x4000000000000000, its negative is 0xC000000000000000, and the OR of the two is
// 0xFFFFFFFFFFFFFFFC, which is -4.
void X86SSE2Assembler::ShiftRightArithImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        ShiftRightArithImm(d, s, nCount, false);
        ShiftRightArithImm(d + 1, s + 1, nCount, false);
        return;
    }
    // Reduced before the zero test below, so that a count of 64 counts as no shift at all.
    nCount &= 63;
    XmmKind k = IntKind(bPair);
    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = AcquireXmm(d, k, d == s);
    if (xd != xs) {
        EmitXmmRR(SSE_MOVDQA, OPSIZE16, uint8_t(xd), uint8_t(xs));
    }
    if (nCount > 0) {
        int32_t t = AllocateXmm(k);
        int32_t t2 = AllocateXmm(k);
        // The sign bits shifted down, negated: ones from the sign's new
        // place up, ORed into the logical shift.
        EmitXmmConst(SSE_MOVDQA, OPSIZE16, uint8_t(t), GetConstant(ConstQwordSignMask));
        // The sign has to be picked out before xd is shifted further down, as the logical shift
        // puts zeros in its place. For a positive value t is zero and the final OR changes
        // nothing.
        EmitXmmRR(SSE_PAND, OPSIZE16, uint8_t(t), uint8_t(xd));
        EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(t2), uint8_t(t2));
        EmitXmmShiftImm(SSE_SHIFT_Q, 2, uint8_t(t), uint8_t(nCount));
        EmitXmmShiftImm(SSE_SHIFT_Q, 2, uint8_t(xd), uint8_t(nCount));
        // t2 was cleared above, so this is 0 - t, done for each qword by itself.
        EmitXmmRR(SSE_PSUBQ, OPSIZE16, uint8_t(t2), uint8_t(t));
        EmitXmmRR(SSE_POR, OPSIZE16, uint8_t(xd), uint8_t(t2));
        DiscardXmm(t);
        DiscardXmm(t2);
    }
    MarkXmmDirty(xd);
    ReleaseXmm(xd, k);
    ReleaseXmm(xs, k);
}

// Adds a sign-extended 32-bit immediate modulo 2^64. When nValue is 0 it comes down to a copy, or
// to no instruction if d is s as well.
void X86SSE2Assembler::AddImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        AddImm(d, s, nValue, false);
        AddImm(d + 1, s + 1, nValue, false);
        return;
    }
    // #zero is read like any register: VM code may have stored to it, and
    // the interpreter then adds to what it holds.
    int64_t v = nValue;
    XmmKind k = IntKind(bPair);
    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = AcquireXmm(d, k, d == s);
    if (xd != xs) {
        EmitXmmRR(SSE_MOVDQA, OPSIZE16, uint8_t(xd), uint8_t(xs));
    }
    if (nValue != 0) {
        // paddq with a memory operand reads 16 bytes even for a single register, so the constant
        // is 16 bytes long in both cases. The upper qword is 0 for a single register and the value
        // again for a pair.
        int64_t both[2] = {v, bPair ? v : 0};
        EmitXmmConst(SSE_PADDQ, OPSIZE16, uint8_t(xd), NewConstant(both, 16));
    }
    MarkXmmDirty(xd);
    ReleaseXmm(xd, k);
    ReleaseXmm(xs, k);
}

// Low 64 bits of x * y, built from 32-bit products because SSE2 has no 64-bit multiply. With x =
// xh:xl and y = yh:yl the result is xl*yl + ((xl*yh + xh*yl) << 32). For x = 2^32 + 2 and y = 3
// that is 6 + (3 << 32). The low half of x receives the product and y is kept. x and y must be
// different registers, since x is changed before y is read for the last time; t1 and t2 are
// overwritten.
void X86SSE2Assembler::EmitMul64(int32_t x, int32_t y, int32_t t1, int32_t t2) {
    auto X = uint8_t(x);
    auto Y = uint8_t(y);
    auto T1 = uint8_t(t1);
    auto T2 = uint8_t(t2);
    // Swaps the two low dwords of y, so that after the unpacking below yh lines up with xl and yl
    // with xh.
    EmitXmmRR(SSE_PSHUF, OPSIZE16, T1, Y, 0xE1, 1);
    EmitXmmRR(SSE_PXOR, OPSIZE16, T2, T2);
    // Spreads x over both qwords as xl and xh with zeros above them. t1 becomes yh and yl in the
    // same way.
    EmitXmmRR(SSE_PUNPCKLDQ, OPSIZE16, X, T2);
    EmitXmmRR(SSE_PUNPCKLDQ, OPSIZE16, T1, T2);
    // t2 is still zero, so the dwords of y land in the upper half of each qword; the shift by 32
    // further down brings them to yl and yh.
    EmitXmmRR(SSE_PUNPCKLDQ, OPSIZE16, T2, Y);
    // Both cross products at once: xl*yh in the low qword and xh*yl in the high one.
    EmitXmmRR(SSE_PMULUDQ, OPSIZE16, T1, X);
    EmitXmmShiftImm(SSE_SHIFT_Q, 2, T2, 32);
    EmitXmmRR(SSE_PMULUDQ, OPSIZE16, X, T2);
    // The cross products weigh 2^32. What they lose at the top lies beyond bit 63 of the result.
    EmitXmmShiftImm(SSE_SHIFT_Q, 6, T1, 32);
    // Clears the high qword, which holds xh*yh. That product weighs 2^64 and is not part of the
    // result, but the folding step below would add it in.
    EmitXmmRR(SSE_MOVQ_LOAD, PREFIX_F3, X, X);
    EmitXmmRR(SSE_PADDQ, OPSIZE16, X, T1);
    // Selector 0x4E exchanges the two qwords, so the last add sums both halves and the low one
    // ends up complete.
    EmitXmmRR(SSE_PSHUF, OPSIZE16, T1, X, 0x4E, 1);
    EmitXmmRR(SSE_PADDQ, OPSIZE16, X, T1);
}

void X86SSE2Assembler::Mul(uint32_t d, uint32_t s, bool bPair) {
    // A pair runs as two single multiplies, because EmitMul64 needs both qwords of its registers
    // for one product. That also makes odd register numbers fine without SplitPair.
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        int32_t xs = AcquireXmm(s + i, KindInt64, true);
        int32_t xd = AcquireXmm(d + i, KindInt64, true);
        int32_t y = xs;
        if (xd == xs) {
            // The multiply changes its first operand: square a copy.
            y = AllocateXmm(KindInt64);
            EmitXmmRR(SSE_MOVDQA, OPSIZE16, uint8_t(y), uint8_t(xs));
        }
        int32_t t1 = AllocateXmm(KindInt64);
        int32_t t2 = AllocateXmm(KindInt64);
        EmitMul64(xd, y, t1, t2);
        MarkXmmDirty(xd);
        ReleaseXmm(xd, KindInt64);
        ReleaseXmm(xs, KindInt64);
        // y is either the register of s, released above, or the scratch copy made for d == s; only
        // the copy is discarded.
        if (y != xs) {
            DiscardXmm(y);
        }
        DiscardXmm(t1);
        DiscardXmm(t2);
    }
}

// Handles the multipliers 0, 1 and -1 without multiplying; other values go through EmitMul64 with
// the constant as second operand.
void X86SSE2Assembler::MulImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        MulImm(d, s, nValue, false);
        MulImm(d + 1, s + 1, nValue, false);
        return;
    }
    XmmKind k = IntKind(bPair);
    if (nValue == 0) {
        // The product is zero whatever s holds, so neither s nor the old d is loaded.
        int32_t xd = AcquireXmm(d, k, false);
        EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(xd), uint8_t(xd));
        MarkXmmDirty(xd);
        ReleaseXmm(xd, k);
        return;
    }
    if (nValue == 1 || nValue == -1) {
        int32_t xs = AcquireXmm(s, k, true);
        int32_t xd = AcquireXmm(d, k, d == s);
        if (xd != xs) {
            EmitXmmRR(SSE_MOVDQA, OPSIZE16, uint8_t(xd), uint8_t(xs));
        }
        if (nValue == -1) {
            // t is all ones, that is -1: the xor inverts the value and subtracting -1 adds one. 5
            // becomes -6 and then -5.
            int32_t t = AllocateXmm(k);
            EmitXmmRR(SSE_PCMPEQD, OPSIZE16, uint8_t(t), uint8_t(t));
            EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(xd), uint8_t(t));
            EmitXmmRR(SSE_PSUBQ, OPSIZE16, uint8_t(xd), uint8_t(t));
            DiscardXmm(t);
        }
        MarkXmmDirty(xd);
        ReleaseXmm(xd, k);
        ReleaseXmm(xs, k);
        return;
    }
    int64_t v = nValue;
    // Sign-extended to 64 bits and created once, so both halves of a pair load the same constant.
    uint8_t* pConstant = NewConstant(&v, 8);
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        // After the split at the top two pairs are either the same or do not overlap, so the test
        // d == s holds for both rounds and writing d cannot spoil the second half of s.
        int32_t xd = AcquireXmm(d + i, KindInt64, d == s);
        int32_t t1 = AllocateXmm(KindInt64);
        int32_t t2 = AllocateXmm(KindInt64);
        if (d != s) {
            int32_t xs = AcquireXmm(s + i, KindInt64, true);
            EmitXmmRR(SSE_MOVQ_LOAD, PREFIX_F3, uint8_t(xd), uint8_t(xs));
            ReleaseXmm(xs, KindInt64);
        }
        // EmitMul64 leaves its second operand unchanged, but the register is given back at the end
        // of the round, so the constant is loaded again for a second one.
        int32_t o = AllocateXmm(KindInt64);
        EmitXmmConst(SSE_MOVQ_LOAD, PREFIX_F3, uint8_t(o), pConstant);
        EmitMul64(xd, o, t1, t2);
        MarkXmmDirty(xd);
        ReleaseXmm(xd, KindInt64);
        DiscardXmm(o);
        DiscardXmm(t1);
        DiscardXmm(t2);
    }
}

void X86SSE2Assembler::Negate(uint32_t r) {
    int32_t x = AcquireXmm(r, KindInt64, true);
    int32_t t = AllocateXmm(KindInt64);
    // (r xor ~0) - ~0 = -r.
    EmitXmmRR(SSE_PCMPEQD, OPSIZE16, uint8_t(t), uint8_t(t));
    EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(x), uint8_t(t));
    EmitXmmRR(SSE_PSUBQ, OPSIZE16, uint8_t(x), uint8_t(t));
    DiscardXmm(t);
    MarkXmmDirty(x);
    ReleaseXmm(x, KindInt64);
}

// Comparing a register with itself gives all ones whatever it held, and XOR with ones inverts each
// bit.
void X86SSE2Assembler::Not(uint32_t r) {
    int32_t x = AcquireXmm(r, KindInt64, true);
    int32_t t = AllocateXmm(KindInt64);
    EmitXmmRR(SSE_PCMPEQD, OPSIZE16, uint8_t(t), uint8_t(t));
    EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(x), uint8_t(t));
    DiscardXmm(t);
    MarkXmmDirty(x);
    ReleaseXmm(x, KindInt64);
}

// Flips the sign bit instead of computing 0 - r, so that 0.0 becomes -0.0; a subtraction would
// give +0.0.
void X86SSE2Assembler::FloatNegate(uint32_t r) {
    int32_t x = AcquireXmm(r, KindDouble, true);
    EmitXmmConst(SSE_XORPS, OPSIZE16, uint8_t(x), GetConstant(ConstQwordSignMask));
    MarkXmmDirty(x);
    ReleaseXmm(x, KindDouble);
}

// Common body for d = d op s. Opcode, flags and kind must fit together, and a pair must already
// have passed SplitPair, because no check is made here. s is left unchanged, and d is the first
// operand, which matters for subtraction and division.
void X86SSE2Assembler::BinaryXmm(uint32_t d, uint32_t s, bool bPair, uint8_t nOpcode,
                                 uint32_t nFlags, XmmKind k) {
    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = AcquireXmm(d, k, true);
    EmitXmmRR(nOpcode, nFlags, uint8_t(xd), uint8_t(xs));
    MarkXmmDirty(xd);
    ReleaseXmm(xd, k);
    ReleaseXmm(xs, k);
    (void)bPair;
}

void X86SSE2Assembler::Add(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        Add(d, s, false);
        Add(d + 1, s + 1, false);
        return;
    }
    BinaryXmm(d, s, bPair, SSE_PADDQ, OPSIZE16, IntKind(bPair));
}

void X86SSE2Assembler::Sub(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        Sub(d, s, false);
        Sub(d + 1, s + 1, false);
        return;
    }
    // Computes d - s, wrapping modulo 2^64 in each qword.
    BinaryXmm(d, s, bPair, SSE_PSUBQ, OPSIZE16, IntKind(bPair));
}

namespace {

// Selects between the integer and the float opcode of the same bitwise operation; the caller adds
// the matching prefix through BitwisePrefix.
uint8_t BitwiseOpcode(XmmKind k, uint8_t nInt, uint8_t nFloat) {
    return (k == KindInt64 || k == KindInt128) ? nInt : nFloat;
}

}  // namespace

void X86SSE2Assembler::And(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        And(d, s, false);
        And(d + 1, s + 1, false);
        return;
    }
    // The kind is taken from d, the register that is both read and written. Or and Xor do the
    // same, whereas Move and MaskMove go by the source.
    XmmKind k = OperationKind(d, bPair);
    BinaryXmm(d, s, bPair, BitwiseOpcode(k, SSE_PAND, SSE_ANDPS), BitwisePrefix(k), k);
}

void X86SSE2Assembler::Or(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        Or(d, s, false);
        Or(d + 1, s + 1, false);
        return;
    }
    XmmKind k = OperationKind(d, bPair);
    BinaryXmm(d, s, bPair, BitwiseOpcode(k, SSE_POR, SSE_ORPS), BitwisePrefix(k), k);
}

void X86SSE2Assembler::Xor(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        Xor(d, s, false);
        Xor(d + 1, s + 1, false);
        return;
    }
    XmmKind k = OperationKind(d, bPair);
    BinaryXmm(d, s, bPair, BitwiseOpcode(k, SSE_PXOR, SSE_XORPS), BitwisePrefix(k), k);
}

// Variable shift for the three kinds of shift below; nOpcode 0 is not an instruction here but the
// mark for the arithmetic one. psrlq and psllq apply a single count to both qwords, which is why
// the lanes cannot share an instruction.
void X86SSE2Assembler::ShiftByRegister(uint32_t d, uint32_t s, bool bPair, uint8_t nOpcode) {
    // Each lane has its own count: a pair runs as two shifts.
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        int32_t xc = AcquireXmm(s + i, KindInt64, true);
        int32_t t = AllocateXmm(KindInt64);
        // The count is masked in a copy, so s keeps its value. The masking is needed because psrlq
        // and psllq clear the result for counts above 63 instead of wrapping round.
        EmitXmmConst(SSE_MOVDQA, OPSIZE16, uint8_t(t), GetConstant(ConstQwordCountMask));
        EmitXmmRR(SSE_PAND, OPSIZE16, uint8_t(t), uint8_t(xc));
        // From here on only the copy in t is used, so d may be the very register that held the
        // count.
        ReleaseXmm(xc, KindInt64);
        int32_t xd = AcquireXmm(d + i, KindInt64, true);
        if (nOpcode == 0) {
            // Arithmetic: the logical shift ORed with the shifted-down sign,
            // negated.
            int32_t t2 = AllocateXmm(KindInt64);
            int32_t t3 = AllocateXmm(KindInt64);
            EmitXmmConst(SSE_MOVDQA, OPSIZE16, uint8_t(t2), GetConstant(ConstQwordSignMask));
            // As in ShiftRightArithImm the sign is taken out before xd is shifted, and t3 is the
            // zero it is subtracted from.
            EmitXmmRR(SSE_PAND, OPSIZE16, uint8_t(t2), uint8_t(xd));
            EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(t3), uint8_t(t3));
            EmitXmmRR(SSE_PSRLQ, OPSIZE16, uint8_t(t2), uint8_t(t));
            EmitXmmRR(SSE_PSRLQ, OPSIZE16, uint8_t(xd), uint8_t(t));
            EmitXmmRR(SSE_PSUBQ, OPSIZE16, uint8_t(t3), uint8_t(t2));
            EmitXmmRR(SSE_POR, OPSIZE16, uint8_t(xd), uint8_t(t3));
            DiscardXmm(t2);
            DiscardXmm(t3);
        } else {
            EmitXmmRR(nOpcode, OPSIZE16, uint8_t(xd), uint8_t(t));
        }
        MarkXmmDirty(xd);
        ReleaseXmm(xd, KindInt64);
        DiscardXmm(t);
    }
}

void X86SSE2Assembler::ShiftRightLogical(uint32_t d, uint32_t s, bool bPair) {
    ShiftByRegister(d, s, bPair, SSE_PSRLQ);
}

void X86SSE2Assembler::ShiftLeft(uint32_t d, uint32_t s, bool bPair) {
    ShiftByRegister(d, s, bPair, SSE_PSLLQ);
}

void X86SSE2Assembler::ShiftRightArith(uint32_t d, uint32_t s, bool bPair) {
    ShiftByRegister(d, s, bPair, 0);
}

void X86SSE2Assembler::MulWide(uint32_t d, uint32_t s) {
    // pmuludq reads just the low dword of each operand, as unsigned, and writes the full 64-bit
    // product: 0xFFFFFFFF times 2 is 0x1FFFFFFFE.
    BinaryXmm(d, s, false, SSE_PMULUDQ, OPSIZE16, KindInt64);
}

// The SSE2 multiply is unsigned, so the signed one goes through the general registers. The product
// of two sign-extended 32-bit values fits in 64 bits: low dwords 0xFFFFFFFF and 2 give -2, where
// MulWide gives 0x1FFFFFFFE.
void X86SSE2Assembler::IMulWide(uint32_t d, uint32_t s) {
    LoadRegister(RAX, d, true);
    LoadRegister(RCX, s, true);
    Emit(EncodeRM(0x63, 1, RAX, Operand::Reg(RAX), W64));    // movsxd rax, eax
    Emit(EncodeRM(0x63, 1, RCX, Operand::Reg(RCX), W64));    // movsxd rcx, ecx
    Emit(EncodeRM(0x0FAF, 2, RAX, Operand::Reg(RCX), W64));  // imul rax, rcx
    StoreRax(*this, d);
}

// Divides the 64-bit d by the low 32 bits of s and leaves the quotient or the remainder in d. d is
// written only at the end, after the checks that may branch to pCold. Besides rax and rcx this
// also overwrites rdx.
void X86SSE2Assembler::WideDivide(CodePos pCold, uint32_t d, uint32_t s, bool bSigned,
                                  bool bRemainder) {
    // The 64-bit division: every quotient fits; a zero divisor and, signed,
    // INT64_MIN / -1 leave through the cold path as the interpreter does.
    EmitZeroCheck32(s, pCold);
    if (bSigned) {
        EmitDivideOverflowCheck(d, s, true, pCold);
    }
    LoadRegister(RAX, d);
    // The unsigned div below uses all of rcx, so the upper half has to be zero after this load.
    // The signed case widens ecx itself.
    LoadRegister(RCX, s, true);
    if (bSigned) {
        Emit(EncodeRM(0x63, 1, RCX, Operand::Reg(RCX), W64));  // movsxd rcx, ecx
        // cqo copies the sign of rax through rdx, because idiv divides the 128-bit value rdx:rax.
        // It must come after rax is loaded.
        static const uint8_t kCqo[] = {0x48, 0x99};
        Emit(EncodeBytes(kCqo, 2));
        Emit(EncodeRM(0xF7, 1, 7, Operand::Reg(RCX), W64));  // idiv rcx
    } else {
        // div takes rdx:rax as well; anything left in rdx would become the top of the dividend.
        // Writing edx also clears the upper half of rdx.
        Emit(EncodeRM(0x33, 1, RDX, Operand::Reg(RDX), 0));  // xor edx, edx
        Emit(EncodeRM(0xF7, 1, 6, Operand::Reg(RCX), W64));  // div rcx
    }
    // The division leaves its quotient in rax and its remainder in rdx, and StoreRax takes only
    // rax. For -7 by 2, signed, these are -3 and -1.
    if (bRemainder) {
        Emit(MovRR(RAX, RDX));
    }
    StoreRax(*this, d);
}

void X86SSE2Assembler::DivWide(CodePos pCold, uint32_t d, uint32_t s) {
    WideDivide(pCold, d, s, false, false);
}

void X86SSE2Assembler::IDivWide(CodePos pCold, uint32_t d, uint32_t s) {
    WideDivide(pCold, d, s, true, false);
}

void X86SSE2Assembler::ModWide(CodePos pCold, uint32_t d, uint32_t s) {
    WideDivide(pCold, d, s, false, true);
}

void X86SSE2Assembler::IModWide(CodePos pCold, uint32_t d, uint32_t s) {
    WideDivide(pCold, d, s, true, true);
}

void X86SSE2Assembler::FullDivide(CodePos pCold, uint32_t d, uint32_t s, bool bRemainder) {
    // The signed division of two 64-bit registers in place of the routine:
    // a zero divisor and INT64_MIN / -1 leave through the cold path first,
    // so idiv never faults; its quotient and remainder are C++'s.
    EmitZeroCheck64(s, pCold);
    // The false tells the check that the divisor is a full 64-bit value; WideDivide passes true
    // for its 32-bit one.
    EmitDivideOverflowCheck(d, s, false, pCold);
    LoadRegister(RAX, d);
    LoadRegister(RCX, s);
    static const uint8_t kCqo[] = {0x48, 0x99};
    Emit(EncodeBytes(kCqo, 2));
    Emit(EncodeRM(0xF7, 1, 7, Operand::Reg(RCX), W64));  // idiv rcx
    if (bRemainder) {
        Emit(MovRR(RAX, RDX));
    }
    StoreRax(*this, d);
}

void X86SSE2Assembler::Div(CodePos pCold, uint32_t d, uint32_t s) {
    FullDivide(pCold, d, s, false);
}

void X86SSE2Assembler::Mod(CodePos pCold, uint32_t d, uint32_t s) {
    FullDivide(pCold, d, s, true);
}

// ---------------------------------------------------------------------------
// Comparisons

void X86SSE2Assembler::CompareEq(uint32_t d, uint32_t s, bool bPair) {
    // SSE2 compares for equality only up to dwords, so a qword is equal when both of its dword
    // masks are set. The result is all ones or zero.
    if (SplitPair(d, s, bPair)) {
        CompareEq(d, s, false);
        CompareEq(d + 1, s + 1, false);
        return;
    }
    XmmKind k = IntKind(bPair);
    // A register equals itself, so the mask is made without loading the value.
    if (d == s) {
        int32_t x = AcquireXmm(d, k, false);
        EmitXmmRR(SSE_PCMPEQD, OPSIZE16, uint8_t(x), uint8_t(x));
        MarkXmmDirty(x);
        ReleaseXmm(x, k);
        return;
    }
    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = AcquireXmm(d, k, true);
    int32_t t = AllocateXmm(k);
    EmitXmmRR(SSE_PCMPEQD, OPSIZE16, uint8_t(xd), uint8_t(xs));
    // Selector 0xB1 swaps the dwords inside each qword, so the AND joins both masks. 0x100000005
    // against 0x200000005 gives ones for the low dwords and zero for the high ones, and the AND
    // clears both.
    EmitXmmRR(SSE_PSHUF, OPSIZE16, uint8_t(t), uint8_t(xd), 0xB1, 1);
    EmitXmmRR(SSE_PAND, OPSIZE16, uint8_t(xd), uint8_t(t));
    MarkXmmDirty(xd);
    ReleaseXmm(xd, k);
    ReleaseXmm(xs, k);
    DiscardXmm(t);
}

// The equality test of CompareEq followed by an inversion, with t1 as the all-ones value. For d ==
// s the answer is plain zero.
void X86SSE2Assembler::CompareNe(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        CompareNe(d, s, false);
        CompareNe(d + 1, s + 1, false);
        return;
    }
    XmmKind k = IntKind(bPair);
    if (d == s) {
        int32_t x = AcquireXmm(d, k, false);
        EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(x), uint8_t(x));
        MarkXmmDirty(x);
        ReleaseXmm(x, k);
        return;
    }
    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = AcquireXmm(d, k, true);
    int32_t t1 = AllocateXmm(k);
    int32_t t2 = AllocateXmm(k);
    EmitXmmRR(SSE_PCMPEQD, OPSIZE16, uint8_t(xd), uint8_t(xs));
    EmitXmmRR(SSE_PCMPEQD, OPSIZE16, uint8_t(t1), uint8_t(t1));
    EmitXmmRR(SSE_PSHUF, OPSIZE16, uint8_t(t2), uint8_t(xd), 0xB1, 1);
    EmitXmmRR(SSE_PAND, OPSIZE16, uint8_t(xd), uint8_t(t2));
    EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(xd), uint8_t(t1));
    MarkXmmDirty(xd);
    ReleaseXmm(xd, k);
    ReleaseXmm(xs, k);
    DiscardXmm(t1);
    DiscardXmm(t2);
}

// Writes the signed mask x > y into a, or its inverse. A qword is greater when its high dword is
// greater, or when the high dwords are equal and the low one is greater as unsigned. a may be the
// register of x or of y, or a third one; x and y survive only where a is not the same register.
void X86SSE2Assembler::EmitCompareGreater64(int32_t a, int32_t t1, int32_t t2, int32_t x, int32_t y,
                                            bool bInvert, bool) {
    auto A = uint8_t(a);
    auto T1 = uint8_t(t1);
    auto T2 = uint8_t(t2);
    // pcmpgtd is signed, so the sign bit of the low dwords is flipped to order them as unsigned:
    // 0x80000000 and 1 become 0 and 0x80000001, and the signed compare then sees the first as
    // greater. The high dwords must stay untouched, as their compare is meant to be signed.
    EmitXmmConst(SSE_MOVDQA, OPSIZE16, T1, GetConstant(ConstLowDwordSignFlip));
    bool bHoldsX = a != y;
    if (a != x && a != y) {
        EmitXmmRR(SSE_MOVDQA, OPSIZE16, A, uint8_t(x));
        x = a;
    }
    // The unflipped x is saved before a is flipped, because a may be x.
    EmitXmmRR(SSE_MOVDQA, OPSIZE16, T2, uint8_t(x));
    EmitXmmRR(SSE_PXOR, OPSIZE16, A, T1);
    // If a is y, its low dwords are already flipped here. That does no harm, because the shift
    // below keeps only the result of the high dwords and moves it down to the low place.
    EmitXmmRR(SSE_PCMPEQD, OPSIZE16, T2, uint8_t(y));
    EmitXmmRR(SSE_PXOR, OPSIZE16, T1, uint8_t(bHoldsX ? y : x));
    EmitXmmShiftImm(SSE_SHIFT_Q, 2, T2, 32);
    // g is the register with the flipped x and h the one with the flipped y; which is which
    // depends on whether a started as x or y.
    uint8_t g = bHoldsX ? A : T1;
    uint8_t h = bHoldsX ? T1 : A;
    EmitXmmRR(SSE_PCMPGTD, OPSIZE16, g, h);
    // Has to precede the shuffle into A, since g may be A itself. The low dword of t2 is now set
    // when the high dwords are equal and the low one is greater.
    EmitXmmRR(SSE_PAND, OPSIZE16, T2, g);
    // Selector 0xF5 repeats the high dword of each qword, spreading its compare result over all 64
    // bits.
    EmitXmmRR(SSE_PSHUF, OPSIZE16, A, g, 0xF5, 1);
    // t1 can be made all ones only now: until the shuffle above it may still hold the compare
    // result g.
    if (bInvert) {
        EmitXmmRR(SSE_PCMPEQD, OPSIZE16, T1, T1);
    }
    // Selector 0xA0 repeats the low dwords in the same way, so that the OR below gives whole-qword
    // masks.
    EmitXmmRR(SSE_PSHUF, OPSIZE16, T2, T2, 0xA0, 1);
    EmitXmmRR(SSE_POR, OPSIZE16, A, T2);
    if (bInvert) {
        EmitXmmRR(SSE_PXOR, OPSIZE16, A, T1);
    }
}

namespace {
// Declared ahead because SignedCompare uses it before the definition further down.
void EmitUnsignedMask(X86SSE2Assembler& a, Condition cc);
}  // namespace

// The four signed compares are all expressed as "greater": bSwap tests s > d instead of d > s,
// bInvert negates the answer, and bTrue is the result for d == s. Less-or-equal, for example, is
// the inverse of d > s.
void X86SSE2Assembler::SignedCompare(uint32_t d, uint32_t s, bool bPair, bool bSwap, bool bInvert,
                                     bool bTrue) {
    if (SplitPair(d, s, bPair)) {
        SignedCompare(d, s, false, bSwap, bInvert, bTrue);
        SignedCompare(d + 1, s + 1, false, bSwap, bInvert, bTrue);
        return;
    }
    XmmKind k = IntKind(bPair);
    if (d == s) {
        int32_t x = AcquireXmm(d, k, false);
        EmitXmmRR(bTrue ? SSE_PCMPEQD : SSE_PXOR, OPSIZE16, uint8_t(x), uint8_t(x));
        MarkXmmDirty(x);
        ReleaseXmm(x, k);
        return;
    }
    if (!bPair) {
        // One register: a compare in the general registers (SSE2 has no
        // 64-bit signed compare; its emulation takes a dozen instructions).
        Condition cc = bSwap ? (bInvert ? CC_GE : CC_L) : (bInvert ? CC_LE : CC_G);
        // Both operands are in rax and rcx before StoreRax replaces d with the mask.
        LoadRegister(RAX, d);
        LoadRegister(RCX, s);
        EmitUnsignedMask(*this, cc);
        StoreRax(*this, d);
        NoteMask(d);
        return;
    }
    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = AcquireXmm(d, k, true);
    int32_t t1 = AllocateXmm(k);
    int32_t t2 = AllocateXmm(k);
    // Swapped, the register of d is the second operand and also receives the result, the case in
    // which EmitCompareGreater64 keeps the flipped x in t1.
    if (bSwap) {
        EmitCompareGreater64(xd, t1, t2, xs, xd, bInvert, bPair);
    } else {
        EmitCompareGreater64(xd, t1, t2, xd, xs, bInvert, bPair);
    }
    MarkXmmDirty(xd);
    ReleaseXmm(xd, k);
    ReleaseXmm(xs, k);
    DiscardXmm(t1);
    DiscardXmm(t2);
}

void X86SSE2Assembler::CompareLt(uint32_t d, uint32_t s, bool bPair) {
    SignedCompare(d, s, bPair, true, false, false);
}

// d <= s is the inverse of d > s, hence true for equal operands.
void X86SSE2Assembler::CompareLe(uint32_t d, uint32_t s, bool bPair) {
    SignedCompare(d, s, bPair, false, true, true);
}

void X86SSE2Assembler::CompareGt(uint32_t d, uint32_t s, bool bPair) {
    SignedCompare(d, s, bPair, false, false, false);
}

// d >= s is the inverse of s > d.
void X86SSE2Assembler::CompareGe(uint32_t d, uint32_t s, bool bPair) {
    SignedCompare(d, s, bPair, true, true, true);
}

namespace {

// rax = all ones when the condition holds for rax against rcx, else 0
// (signed conditions too).
void EmitUnsignedMask(X86SSE2Assembler& a, Condition cc) {
    // setcc writes just al, so movzx has to clear the remains of the operand before neg turns 1
    // into all ones and leaves 0 as it is. Clearing rax earlier is not possible, as it holds the
    // left operand of the cmp.
    a.Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(RCX), W64));     // cmp rax, rcx
    a.Emit(EncodeRM(0x0F90 | cc, 2, 0, Operand::Reg(RAX), 0));  // setcc al
    a.Emit(EncodeRM(0x0FB6, 2, RAX, Operand::Reg(RAX), 0));     // movzx eax, al
    a.Emit(EncodeRM(0xF7, 1, 3, Operand::Reg(RAX), W64));       // neg rax
}

}  // namespace

// Unsigned d < s, one register at a time. With d = -1 and s = 1 the result is 0, since -1 counts
// as 2^64 - 1 here; CompareLt gives all ones for the same values.
void X86SSE2Assembler::CompareBelow(uint32_t d, uint32_t s, bool bPair) {
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        // The two numbers do not change in the loop, so this covers both halves. No value is below
        // itself, so the mask is zero.
        if (d == s) {
            int32_t x = AcquireXmm(d + i, KindInt64, false);
            EmitXmmRR(SSE_PXOR, OPSIZE16, uint8_t(x), uint8_t(x));
            MarkXmmDirty(x);
            ReleaseXmm(x, KindInt64);
            continue;
        }
        LoadRegister(RAX, d + i);
        LoadRegister(RCX, s + i);
        EmitUnsignedMask(*this, CC_B);
        StoreRax(*this, d + i);
        NoteMask(d + i);
    }
}

void X86SSE2Assembler::CompareBelowEq(uint32_t d, uint32_t s, bool bPair) {
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        // Opposite to CompareBelow: a value is below or equal to itself, so the mask is all ones.
        if (d == s) {
            int32_t x = AcquireXmm(d + i, KindInt64, false);
            EmitXmmRR(SSE_PCMPEQD, OPSIZE16, uint8_t(x), uint8_t(x));
            MarkXmmDirty(x);
            ReleaseXmm(x, KindInt64);
            continue;
        }
        LoadRegister(RAX, d + i);
        LoadRegister(RCX, s + i);
        EmitUnsignedMask(*this, CC_BE);
        StoreRax(*this, d + i);
        NoteMask(d + i);
    }
}

// ---------------------------------------------------------------------------
// Floating point

void X86SSE2Assembler::FloatBinary(uint32_t d, uint32_t s, bool bPair, uint8_t nOpcode) {
    // An add of #zero is compiled too: -0.0 + 0.0 gives +0.0. Computed as
    // d op s, so that of two NaN operands the destination's comes out, for
    // the commutative operations as for the others.
    XmmKind k = DoubleKind(bPair);
    // The 66 prefix gives the packed-double form for two lanes, F2 the scalar form, which computes
    // only the low double.
    uint32_t nFlags = bPair ? uint32_t(OPSIZE16) : uint32_t(PREFIX_F2);
    BinaryXmm(d, s, bPair, nOpcode, nFlags, k);
}

void X86SSE2Assembler::FloatAdd(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        FloatAdd(d, s, false);
        FloatAdd(d + 1, s + 1, false);
        return;
    }
    FloatBinary(d, s, bPair, SSE_ADD);
}

void X86SSE2Assembler::FloatSub(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        FloatSub(d, s, false);
        FloatSub(d + 1, s + 1, false);
        return;
    }
    FloatBinary(d, s, bPair, SSE_SUB);
}

void X86SSE2Assembler::FloatMul(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        FloatMul(d, s, false);
        FloatMul(d + 1, s + 1, false);
        return;
    }
    FloatBinary(d, s, bPair, SSE_MUL);
}

// Takes no cold path, unlike the integer divisions: IEEE arithmetic defines a result for a zero
// divisor, such as infinity for 1.0 / 0.0.
void X86SSE2Assembler::FloatDiv(uint32_t d, uint32_t s, bool bPair) {
    if (SplitPair(d, s, bPair)) {
        FloatDiv(d, s, false);
        FloatDiv(d + 1, s + 1, false);
        return;
    }
    FloatBinary(d, s, bPair, SSE_DIV);
}

// Leaves all ones or zero per lane in d. There is no shortcut for d == s as in the integer
// compares, because a NaN is not equal to itself and the answer depends on the value.
void X86SSE2Assembler::FloatCompare(uint32_t d, uint32_t s, bool bPair, uint8_t nPredicate,
                                    bool bSwap) {
    if (SplitPair(d, s, bPair)) {
        FloatCompare(d, s, false, nPredicate, bSwap);
        FloatCompare(d + 1, s + 1, false, nPredicate, bSwap);
        return;
    }
    XmmKind k = DoubleKind(bPair);
    uint32_t nFlags = bPair ? uint32_t(OPSIZE16) : uint32_t(PREFIX_F2);
    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = AcquireXmm(d, k, true);
    // cmpsd and cmppd have no "greater" among the predicates used here, so the operands trade
    // places. The compare overwrites its first operand, which would now be s, so it runs in a copy
    // and the mask is moved to d afterwards.
    if (bSwap && xs != xd) {
        // d > s as s < d (false with a NaN, as the interpreter).
        int32_t t = AllocateXmm(k);
        EmitXmmRR(SSE_MOVAPS, 0, uint8_t(t), uint8_t(xs));
        EmitXmmRR(SSE_CMP, nFlags, uint8_t(t), uint8_t(xd), nPredicate, 1);
        EmitXmmRR(SSE_MOVAPS, 0, uint8_t(xd), uint8_t(t));
        DiscardXmm(t);
    } else {
        EmitXmmRR(SSE_CMP, nFlags, uint8_t(xd), uint8_t(xs), nPredicate, 1);
    }
    MarkXmmDirty(xd);
    ReleaseXmm(xd, k);
    ReleaseXmm(xs, k);
}

void X86SSE2Assembler::FloatCompareNe(uint32_t d, uint32_t s, bool bPair) {
    // Predicate 4 is "not equal", which is true when either operand is a NaN.
    FloatCompare(d, s, bPair, 4, false);
}

void X86SSE2Assembler::FloatCompareEq(uint32_t d, uint32_t s, bool bPair) {
    // Predicate 0 is "equal", false when a NaN is involved.
    FloatCompare(d, s, bPair, 0, false);
}

void X86SSE2Assembler::FloatCompareLt(uint32_t d, uint32_t s, bool bPair) {
    // Predicate 1 is "less than"; FloatCompareGt uses it too, with the operands exchanged.
    FloatCompare(d, s, bPair, 1, false);
}

void X86SSE2Assembler::FloatCompareLe(uint32_t d, uint32_t s, bool bPair) {
    // Predicate 2 is "less or equal", shared with FloatCompareGe. Inverting "greater" would not
    // do, as that would be true for a NaN.
    FloatCompare(d, s, bPair, 2, false);
}

void X86SSE2Assembler::FloatCompareGt(uint32_t d, uint32_t s, bool bPair) {
    FloatCompare(d, s, bPair, 1, true);
}

void X86SSE2Assembler::FloatCompareGe(uint32_t d, uint32_t s, bool bPair) {
    FloatCompare(d, s, bPair, 2, true);
}

// ---------------------------------------------------------------------------
// Loads and stores

void X86SSE2Assembler::EmitLoad(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                                bool bPair) {
    // Bytes read per element, indexed by the memory type. The mask on the next line keeps the
    // index inside the eight entries.
    static const int32_t kBytes[8] = {8, 4, 2, 1, 4, 4, 2, 1};
    nType &= 7;
    int32_t nSize = kBytes[nType];
    // Only the 64-bit type reads two elements for a pair. A paired UINT32 load still reads 4
    // bytes, and its second register is filled from REG_ZERO.
    if (bPair && nType == VCSMirel2Processor::MEMORY_64) {
        nSize = 16;
    }
    if (nEntry != FRAME_ENTRY) {
        // Grows the range checked for this entry so that it covers the access: 8 bytes at
        // displacement 24 add 24 up to 32. Frame accesses are left out.
        WidenRangeCheck(&m_entries[nEntry].range, nDisplacement, nDisplacement + nSize);
    }
    Operand m = EntryOperand(nEntry, nDisplacement);
    // One XMM register can take both results only if the pair starts at an even register; an odd
    // one is loaded in single steps below.
    bool bWide =
        bPair && (r & 1) == 0 &&
        (nType == VCSMirel2Processor::MEMORY_64 || nType == VCSMirel2Processor::MEMORY_UINT32);
    if (bWide) {
        XmmKind k = nType == VCSMirel2Processor::MEMORY_64 ? OperationKind(r, true) : KindInt128;
        int32_t x = AcquireXmm(r, k, false);
        if (nType == VCSMirel2Processor::MEMORY_UINT32) {
            EmitXmm(SSE_MOVD_LOAD, OPSIZE16, uint8_t(x), m);
            // The paired move of #zero: r+1 takes what r240 holds (0 unless
            // VM code stored to it).
            int32_t z = AcquireXmm(VCSMirel2Processor::REG_ZERO, KindInt64, true);
            // movd has cleared the upper part of x; this puts the low qword of REG_ZERO into the
            // high half, which is r + 1.
            EmitXmmRR(SSE_PUNPCKLQDQ, OPSIZE16, uint8_t(x), uint8_t(z));
            ReleaseXmm(z, KindInt64);
        } else if (k == KindInt128) {
            EmitXmm(SSE_MOVDQA, PREFIX_F3, uint8_t(x), m);  // movdqu
        } else {
            // Loaded in the kind chosen for the pair, movupd or movups. Like movdqu these forms
            // accept an address that is not 16-byte aligned.
            EmitXmm(SSE_MOVUPS, k == KindDouble2 ? uint32_t(OPSIZE16) : 0u, uint8_t(x), m);
        }
        MarkXmmDirty(x);
        ReleaseXmm(x, k);
    } else {
        // Two rounds are needed just for a 64-bit pair at an odd register, which is why the step
        // of 8 bytes is fixed.
        uint32_t nCount = (bPair && nType == VCSMirel2Processor::MEMORY_64) ? 2 : 1;
        for (uint32_t i = 0; i < nCount; ++i, m.Advance(8)) {
            uint32_t q = r + i;
            int32_t x = -1;
            XmmKind k = KindInt64;
            switch (nType) {
                case VCSMirel2Processor::MEMORY_64:
                    k = OperationKind(q, false);
                    x = AcquireXmm(q, k, false);
                    if (k == KindDouble) {
                        EmitXmm(SSE_MOVUPS, PREFIX_F2, uint8_t(x), m);
                    } else {
                        EmitXmm(SSE_MOVQ_LOAD, PREFIX_F3, uint8_t(x), m);
                    }
                    break;
                case VCSMirel2Processor::MEMORY_FLOAT:
                    k = KindDouble;
                    x = AcquireXmm(q, k, false);
                    // cvtss2sd: a float in memory is held as a double in the register.
                    EmitXmm(SSE_CVT_FP, PREFIX_F3, uint8_t(x), m);
                    break;
                case VCSMirel2Processor::MEMORY_UINT32:
                    x = AcquireXmm(q, k, false);
                    // movd clears the bits above the dword, which is the zero extension this type
                    // asks for.
                    EmitXmm(SSE_MOVD_LOAD, OPSIZE16, uint8_t(x), m);
                    break;
                default: {
                    switch (nType) {
                        case VCSMirel2Processor::MEMORY_INT32:
                            Emit(EncodeRM(0x63, 1, RCX, m, W64));
                            break;
                        case VCSMirel2Processor::MEMORY_INT16:
                            Emit(EncodeRM(0x0FBF, 2, RCX, m, W64));
                            break;
                        case VCSMirel2Processor::MEMORY_INT8:
                            Emit(EncodeRM(0x0FBE, 2, RCX, m, W64));
                            break;
                        case VCSMirel2Processor::MEMORY_UINT16:
                            // Writing ecx clears the upper half of rcx, so the 32-bit form is
                            // enough for a zero extension to 64 bits. The byte load below relies
                            // on the same rule.
                            Emit(EncodeRM(0x0FB7, 2, RCX, m, 0));
                            break;
                        default:
                            Emit(EncodeRM(0x0FB6, 2, RCX, m, 0));
                            break;
                    }
                    x = AcquireXmm(q, k, false);
                    EmitXmm(SSE_MOVD_LOAD, OPSIZE16 | W64, uint8_t(x), Operand::Reg(RCX));
                    break;
                }
            }
            MarkXmmDirty(x);
            ReleaseXmm(x, k);
        }
        if (bPair && nType == VCSMirel2Processor::MEMORY_UINT32) {
            // The paired move of #zero (an odd destination).
            Move(r + 1, VCSMirel2Processor::REG_ZERO, false);
        }
    }
    DropPending(nEntry);
    RegisterWritten(r);
    if (bPair) {
        RegisterWritten(r + 1);
    }
}

// Stores one or two registers. Unlike EmitLoad, a pair writes two elements for each memory type,
// one directly after the other.
void X86SSE2Assembler::EmitStore(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                                 bool bPair) {
    static const int32_t kBytes[8] = {8, 4, 2, 1, 4, 4, 2, 1};
    nType &= 7;
    int32_t nSize = kBytes[nType];
    uint32_t nCount = bPair ? 2 : 1;
    if (nEntry != FRAME_ENTRY) {
        // The range covers both elements: a pair of 2-byte values at displacement 8 needs 8 up to
        // 12.
        WidenRangeCheck(&m_entries[nEntry].range, nDisplacement,
                        nDisplacement + int32_t(nCount) * nSize);
    }
    Operand m = EntryOperand(nEntry, nDisplacement);
    // Both halves of an even pair go out in a single unaligned 16-byte store. The store only reads
    // the register, so it is not marked dirty.
    if (bPair && (r & 1) == 0 && nType == VCSMirel2Processor::MEMORY_64) {
        XmmKind k = OperationKind(r, true);
        int32_t x = AcquireXmm(r, k, true);
        if (k == KindInt128) {
            EmitXmm(SSE_MOVDQA_STORE, PREFIX_F3, uint8_t(x), m);  // movdqu
        } else {
            EmitXmm(SSE_MOVUPS_STORE, k == KindDouble2 ? uint32_t(OPSIZE16) : 0u, uint8_t(x), m);
        }
        ReleaseXmm(x, k);
        DropPending(nEntry);
        return;
    }
    // Steps by the element size, so r + 1 lands right behind r.
    for (uint32_t i = 0; i < nCount; ++i, m.Advance(nSize)) {
        uint32_t q = r + i;
        switch (nType) {
            case VCSMirel2Processor::MEMORY_64: {
                XmmKind k = OperationKind(q, false);
                int32_t x = AcquireXmm(q, k, true);
                if (k == KindDouble) {
                    EmitXmm(SSE_MOVUPS_STORE, PREFIX_F2, uint8_t(x), m);
                } else {
                    EmitXmm(SSE_MOVQ_STORE, OPSIZE16, uint8_t(x), m);
                }
                ReleaseXmm(x, k);
                break;
            }
            case VCSMirel2Processor::MEMORY_FLOAT: {
                int32_t x = AcquireXmm(q, KindDouble, true);
                // The narrowing to float happens in a scratch register, because the cached
                // register must keep the double.
                int32_t t = AllocateXmm(KindDouble);
                EmitXmmRR(SSE_CVT_FP, PREFIX_F2, uint8_t(t), uint8_t(x));
                EmitXmm(SSE_MOVUPS_STORE, PREFIX_F3, uint8_t(t), m);
                ReleaseXmm(x, KindDouble);
                DiscardXmm(t);
                break;
            }
            case VCSMirel2Processor::MEMORY_INT32:
            // Signedness does not matter when storing: the low 32 bits are the same. The opcode is
            // that of the movq load, but with the 66 prefix and without W64 it is a movd to
            // memory.
            case VCSMirel2Processor::MEMORY_UINT32: {
                int32_t x = AcquireXmm(q, KindInt64, true);
                EmitXmm(SSE_MOVQ_LOAD, OPSIZE16, uint8_t(x), m);  // movd m32, x
                ReleaseXmm(x, KindInt64);
                break;
            }
            case VCSMirel2Processor::MEMORY_INT16:
            case VCSMirel2Processor::MEMORY_UINT16:
                LoadRegister(RCX, q, true);
                // The 66 prefix narrows the store to cx; the bits above are dropped.
                Emit(EncodeRM(0x89, 1, RCX, m, OPSIZE16));
                break;
            default:
                LoadRegister(RCX, q, true);
                // Opcode 0x88 stores only cl, so 0x1FF is written as 0xFF.
                Emit(EncodeRM(0x88, 1, RCX, m, 0));
                break;
        }
    }
    DropPending(nEntry);
}

// ---------------------------------------------------------------------------
// Block copies

void X86SSE2Assembler::CopyDwords(bool bDstAligned, const Operand& dst, bool bSrcAligned,
                                  const Operand& src, uint32_t nCount) {
    // Copies nCount dwords in ascending order through one XMM register, in steps of 16, 8 and 4
    // bytes: 7 dwords go as 4 + 2 + 1. A count of 0 copies nothing. The register claimed here is
    // passed to ReloadXmm at the end.
    int32_t x = ClaimXmm(true);
    Operand s = src;
    Operand d = dst;
    auto X = uint8_t(x);
    while (nCount >= 4) {
        // movaps faults on an address that is not a multiple of 16, so it is used only if the base
        // is aligned, the displacement is a multiple of 16 and no index register adds an amount
        // unknown at this point. Source and destination are judged separately.
        bool bSrcA = bSrcAligned && s.nDisplacement % 16 == 0 && s.nIndex == NO_REGISTER;
        bool bDstA = bDstAligned && d.nDisplacement % 16 == 0 && d.nIndex == NO_REGISTER;
        EmitXmm(bSrcA ? SSE_MOVAPS : SSE_MOVUPS, 0, X, s);
        EmitXmm(bDstA ? SSE_MOVAPS_STORE : SSE_MOVUPS_STORE, 0, X,
                d);  // movaps or movups store
        s.Advance(16);
        d.Advance(16);
        nCount -= 4;
    }
    if (nCount >= 2) {
        // movlps fills only the low half of the register; the upper half keeps old data, which the
        // matching 8-byte store does not write out.
        EmitXmm(SSE_MOVLPS, 0, X, s);
        EmitXmm(SSE_MOVLPS_STORE, 0, X, d);
        s.Advance(8);
        d.Advance(8);
        nCount -= 2;
    }
    // At most one dword is left after the steps above; the F3 forms are movss, which touch exactly
    // 4 bytes of memory.
    if (nCount == 1) {
        EmitXmm(SSE_MOVUPS, PREFIX_F3, X, s);
        EmitXmm(SSE_MOVUPS_STORE, PREFIX_F3, X, d);
    }
    ReloadXmm(x);
}

}  // namespace VCSMirel2JIT
