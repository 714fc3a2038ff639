// The extension groups E1-E5 of X86SSE2Assembler, compiled inline on the XMM
// register cache.
//
// Every sequence gives the bits of the interpreter's routine of the same
// sub-operation (vcs_extension.cpp), lane for lane:
// - E2 and E3 work on 64-bit registers, or on an even pair at once in one
//   XMM register; a shift by register takes its count from the low 32 bits
//   of r[s], masked to the lane width less one, for both halves of a pair.
// - The scalar float forms of E4 write lane 0 of r[d] and keep lane 1 (and
//   r[d + 1]): r[d] is loaded, and the result reaches it with one MOVSS.
// - Reciprocals and reciprocal square roots are the interpreter's exact
//   1 / x and 1 / sqrt(x) (DIVSS/DIVPS), not the approximations RCPSS and
//   RSQRTSS, whose bits differ from one processor to the next.
// - Greater-than and greater-or-equal compares are less-than and
//   less-or-equal with the operands swapped, so that a NaN gives false.
// - A sub-operation with no routine raises FLAG_INVALID_INSTRUCTION, as the
//   interpreter does. Operands that the cache cannot hold (a 128-bit operand
//   on an odd register) and the E1 functions without an SSE2 instruction call
//   the interpreter's routine.
#include <cstring>

#include "common/jit/jit_x86_sse2.h"
#include "common/vm/vcs_context.h"

namespace VCSMirel2JIT {

using namespace X86;

namespace {

constexpr uint32_t P66 = OPSIZE16;
constexpr uint32_t PF2 = PREFIX_F2;
constexpr uint32_t PF3 = PREFIX_F3;

bool Even(uint32_t r) {
    return (r & 1) == 0 && r < 255;
}

// E2 operations that are one instruction d op= s on every lane.
struct LaneOp {
    uint8_t nSub;
    uint8_t nOpcode;
};
constexpr LaneOp kLaneOps[] = {
    {0x00, SSE_PADDUSB}, {0x01, SSE_PADDSB},  {0x02, SSE_PADDB},   {0x03, SSE_PADDUSW},
    {0x04, SSE_PADDSW},  {0x05, SSE_PADDW},   {0x06, SSE_PADDD},   {0x10, SSE_PSUBUSB},
    {0x11, SSE_PSUBSB},  {0x12, SSE_PSUBB},   {0x13, SSE_PSUBUSW}, {0x14, SSE_PSUBSW},
    {0x15, SSE_PSUBW},   {0x16, SSE_PSUBD},   {0x48, SSE_PCMPEQB}, {0x49, SSE_PCMPEQW},
    {0x4A, SSE_PCMPEQD}, {0x60, SSE_PCMPGTB}, {0x61, SSE_PCMPGTW}, {0x62, SSE_PCMPGTD},
    {0x80, SSE_PMULLW},  {0x81, SSE_PMULHW},  {0x82, SSE_PMULHUW}, {0x83, SSE_PMADDWD},
};

const uint8_t kCompareEq[3] = {SSE_PCMPEQB, SSE_PCMPEQW, SSE_PCMPEQD};
const uint8_t kCompareGt[3] = {SSE_PCMPGTB, SSE_PCMPGTW, SSE_PCMPGTD};

// 1.0f in every lane: the dividend of the reciprocals.
const uint32_t kOneFloat4[4] = {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000};

}  // namespace

uint8_t* X86SSE2Assembler::GetOneFloat4() {
    if (m_pOneFloat4 == nullptr) {
        m_pOneFloat4 = NewConstant(kOneFloat4, 16);
    }
    return m_pOneFloat4;
}

void X86SSE2Assembler::GroupWritten(uint32_t d, bool bWide) {
    RegisterWritten(d);
    if (bWide) {
        RegisterWritten(d + 1);
    }
}

// ---------------------------------------------------------------------------
// E1: double functions

void X86SSE2Assembler::FloatFunction(uint32_t nSub, uint32_t d, uint32_t s) {
    nSub &= 255;
    d &= 255;
    s &= 255;
    if (!HasExtension(0xE1, uint8_t(nSub))) {
        EmitRaiseFlags(VCSMirel2Processor::FLAG_INVALID_INSTRUCTION);
        return;
    }
    switch (nSub) {
        case 0x00:    // fabs
        case 0x03: {  // fsqrt
            int32_t xs = AcquireXmm(s, KindDouble, true);
            int32_t xd = AcquireXmm(d, KindDouble, d == s);
            if (nSub == 0x03) {
                EmitXmmRR(SSE_SQRT, PF2, uint8_t(xd), uint8_t(xs));
            } else if (xd == xs) {
                EmitXmmConst(SSE_ANDPS, P66, uint8_t(xd), GetConstant(ConstDoubleAbsMask));
            } else {
                EmitXmmConst(SSE_MOVUPS, PF2, uint8_t(xd), GetConstant(ConstDoubleAbsMask));
                EmitXmmRR(SSE_ANDPS, P66, uint8_t(xd), uint8_t(xs));
            }
            MarkXmmDirty(xd);
            ReleaseXmm(xs, KindDouble);
            ReleaseXmm(xd, KindDouble);
            GroupWritten(d, false);
            return;
        }
        case 0x0A: {  // fround: to nearest, ties to even (MXCSR), else indefinite
            int32_t xs = AcquireXmm(s, KindDouble, true);
            EmitXmmRR(SSE_CVTSD2SI, PF2 | W64, RAX, uint8_t(xs));  // cvtsd2si rax, xs
            ReleaseXmm(xs, KindDouble);
            int32_t xd = AcquireXmm(d, KindInt64, false);
            EmitXmmRR(SSE_MOVD_LOAD, P66 | W64, uint8_t(xd), RAX);  // movq xd, rax
            MarkXmmDirty(xd);
            ReleaseXmm(xd, KindInt64);
            GroupWritten(d, false);
            return;
        }
        default:
            X86GenericAssembler::FloatFunction(nSub, d, s);
            return;
    }
}

// ---------------------------------------------------------------------------
// E2: packed integers

void X86SSE2Assembler::PackedInteger(uint32_t nSub, uint32_t d, uint32_t s, bool bPair) {
    nSub &= 255;
    d &= 255;
    s &= 255;
    if (!HasExtension(0xE2, uint8_t(nSub))) {
        EmitRaiseFlags(VCSMirel2Processor::FLAG_INVALID_INSTRUCTION);
        return;
    }
    const uint32_t nGroup = nSub & 0xF8;
    const uint32_t nWidth = nSub & 7;  // 0 bytes, 1 words, 2 dwords (compares)
    const bool bShift = nGroup == 0x20 || nGroup == 0x28 || nGroup == 0x30;
    const bool bPerRegister = nGroup == 0x90 || nGroup == 0xA0;
    if (bPair && (!Even(d) || (!bShift && !Even(s)))) {
        X86GenericAssembler::PackedInteger(nSub, d, s, bPair);
        return;
    }
    const XmmKind k = bPair ? KindInt128 : KindInt64;

    if (bPerRegister) {
        // Unpacks and packs: one 64-bit operation per register.
        for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
            int32_t xs = AcquireXmm(s + i, KindInt64, true);
            int32_t xd = AcquireXmm(d + i, KindInt64, true);
            if (nGroup == 0x90) {
                static const uint8_t kUnpack[3] = {SSE_PUNPCKLBW, SSE_PUNPCKLWD, SSE_PUNPCKLDQ};
                EmitXmmRR(kUnpack[nWidth], P66, uint8_t(xd), uint8_t(xs));
            } else {
                // d's lanes, then s's, side by side; packed onto themselves.
                static const uint8_t kPack[3] = {SSE_PACKSSWB, SSE_PACKUSWB, SSE_PACKSSDW};
                EmitXmmRR(SSE_PUNPCKLQDQ, P66, uint8_t(xd), uint8_t(xs));
                EmitXmmRR(kPack[nWidth], P66, uint8_t(xd), uint8_t(xd));
            }
            MarkXmmDirty(xd);
            ReleaseXmm(xs, KindInt64);
            ReleaseXmm(xd, KindInt64);
            GroupWritten(d + i, false);
        }
        return;
    }

    if (bShift) {
        // The count: low 32 bits of r[s] masked, in a temporary, taken before
        // the destination (which may share s's pair) is acquired.
        int32_t xs = AcquireXmm(s, KindInt64, true);
        int32_t t = AllocateXmm(KindInt64);
        const bool bWords = (nSub & 1) == 0;
        EmitXmmConst(SSE_MOVD_LOAD, P66, uint8_t(t),
                     GetConstant(bWords ? ConstWordCountMask : ConstDwordCountMask));
        EmitXmmRR(SSE_PAND, P66, uint8_t(t), uint8_t(xs));
        ReleaseXmm(xs, KindInt64);
        int32_t xd = AcquireXmm(d, k, true);
        uint8_t nOpcode;
        if (nGroup == 0x20) {
            nOpcode = bWords ? SSE_PSRLW : SSE_PSRLD;
        } else if (nGroup == 0x28) {
            nOpcode = bWords ? SSE_PSRAW : SSE_PSRAD;
        } else {
            nOpcode = bWords ? SSE_PSLLW : SSE_PSLLD;
        }
        EmitXmmRR(nOpcode, P66, uint8_t(xd), uint8_t(t));
        MarkXmmDirty(xd);
        ReleaseXmm(t, KindInt64);
        ReleaseXmm(xd, k);
        GroupWritten(d, bPair);
        return;
    }

    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = AcquireXmm(d, k, true);
    bool bDone = false;
    for (const LaneOp& op : kLaneOps) {
        if (op.nSub == nSub) {
            EmitXmmRR(op.nOpcode, P66, uint8_t(xd), uint8_t(xs));
            bDone = true;
            break;
        }
    }
    if (!bDone) {
        int32_t t = AllocateXmm(k);
        switch (nGroup) {
            case 0x40:  // ne: not equal
                EmitXmmRR(kCompareEq[nWidth], P66, uint8_t(t), uint8_t(t));
                EmitXmmRR(kCompareEq[nWidth], P66, uint8_t(xd), uint8_t(xs));
                EmitXmmRR(SSE_PXOR, P66, uint8_t(xd), uint8_t(t));
                break;
            case 0x50:  // lt: s > d
                EmitXmmRR(SSE_MOVDQA, P66, uint8_t(t), uint8_t(xs));
                EmitXmmRR(kCompareGt[nWidth], P66, uint8_t(t), uint8_t(xd));
                EmitXmmRR(SSE_MOVDQA, P66, uint8_t(xd), uint8_t(t));
                break;
            case 0x58:  // le: not d > s
                EmitXmmRR(SSE_PCMPEQB, P66, uint8_t(t), uint8_t(t));
                EmitXmmRR(kCompareGt[nWidth], P66, uint8_t(xd), uint8_t(xs));
                EmitXmmRR(SSE_PXOR, P66, uint8_t(xd), uint8_t(t));
                break;
            default:  // 0x68 ge: not s > d
                EmitXmmRR(SSE_MOVDQA, P66, uint8_t(t), uint8_t(xs));
                EmitXmmRR(kCompareGt[nWidth], P66, uint8_t(t), uint8_t(xd));
                EmitXmmRR(SSE_PCMPEQB, P66, uint8_t(xd), uint8_t(xd));
                EmitXmmRR(SSE_PXOR, P66, uint8_t(xd), uint8_t(t));
                break;
        }
        ReleaseXmm(t, k);
    }
    MarkXmmDirty(xd);
    ReleaseXmm(xs, k);
    ReleaseXmm(xd, k);
    GroupWritten(d, bPair);
}

// ---------------------------------------------------------------------------
// E3: packed shifts and word shuffle by an immediate

void X86SSE2Assembler::PackedShiftImm(uint32_t nSub, uint32_t d, uint32_t s, uint32_t nValue,
                                      bool bPair) {
    nSub &= 255;
    d &= 255;
    s &= 255;
    if (!HasExtension(0xE3, uint8_t(nSub))) {
        EmitRaiseFlags(VCSMirel2Processor::FLAG_INVALID_INSTRUCTION);
        return;
    }
    if (bPair && (!Even(d) || !Even(s))) {
        X86GenericAssembler::PackedShiftImm(nSub, d, s, nValue, bPair);
        return;
    }
    const XmmKind k = bPair ? KindInt128 : KindInt64;
    const uint8_t nImm = uint8_t(nValue);
    int32_t xs = AcquireXmm(s, k, true);
    int32_t xd = d == s ? xs : AcquireXmm(d, k, false);
    if (d == s) {
        TouchXmm(xd, k);
    }
    if (nSub == 0x20) {
        // pshuf.w: the four words of each register.
        EmitXmmRR(SSE_PSHUF, PF2, uint8_t(xd), uint8_t(xs), nImm, 1);
        if (bPair) {
            EmitXmmRR(SSE_PSHUF, PF3, uint8_t(xd), uint8_t(xd), nImm, 1);
        }
    } else {
        if (xd != xs) {
            EmitXmmRR(SSE_MOVDQA, P66, uint8_t(xd), uint8_t(xs));
        }
        const bool bWords = (nSub & 1) == 0;
        const uint8_t nExt = nSub < 0x08   ? SSE_SHIFT_RIGHT
                             : nSub < 0x10 ? SSE_SHIFT_ARITH
                                           : SSE_SHIFT_LEFT;
        EmitXmmShiftImm(bWords ? SSE_SHIFT_W : SSE_SHIFT_D, nExt, uint8_t(xd),
                        uint8_t(nImm & (bWords ? 15 : 31)));
    }
    MarkXmmDirty(xd);
    ReleaseXmm(xs, k);
    ReleaseXmm(xd, k);
    GroupWritten(d, bPair);
}

// ---------------------------------------------------------------------------
// E4: single floats

void X86SSE2Assembler::VectorFloat(uint32_t nSub, uint32_t d, uint32_t s) {
    nSub &= 255;
    d &= 255;
    s &= 255;
    if (!HasExtension(0xE4, uint8_t(nSub))) {
        EmitRaiseFlags(VCSMirel2Processor::FLAG_INVALID_INSTRUCTION);
        return;
    }
    const uint32_t nPairs = VCSMirel2Processor::GetExtensionPairs(0xE4, uint8_t(nSub));
    const bool bWideDst = (nPairs & VCSMirel2Processor::EXTENSION_PAIR_DESTINATION) != 0;
    const bool bWideSrc = (nPairs & VCSMirel2Processor::EXTENSION_PAIR_SOURCE) != 0;
    if ((bWideDst && !Even(d)) || (bWideSrc && !Even(s))) {
        X86GenericAssembler::VectorFloat(nSub, d, s);
        return;
    }

    if (nSub <= 0x09) {
        // Lane 0 of r[d] from lane 0 of r[s]; lane 1 of r[d] and r[d + 1]
        // stay. Both are used as 64-bit registers.
        int32_t xs = AcquireXmm(s, KindInt64, true);
        int32_t xd = AcquireXmm(d, KindInt64, true);
        static const uint8_t kBinary[10] = {SSE_ADD, SSE_SUB, SSE_MUL, SSE_DIV, 0,
                                            0,       0,       0,       SSE_MAX, SSE_MIN};
        if (kBinary[nSub] != 0) {
            EmitXmmRR(kBinary[nSub], PF3, uint8_t(xd), uint8_t(xs));
        } else if (nSub == 0x04) {
            EmitXmmRR(SSE_SQRT, PF3, uint8_t(xd), uint8_t(xs));
        } else if (nSub == 0x07 && xd == xs) {
            EmitXmmConst(SSE_ANDPS, 0, uint8_t(xd), GetConstant(ConstFloatAbsMask));
        } else {
            int32_t t = AllocateXmm(KindInt64);
            if (nSub == 0x07) {
                EmitXmmConst(SSE_MOVAPS, 0, uint8_t(t), GetConstant(ConstFloatAbsMask));
                EmitXmmRR(SSE_ANDPS, 0, uint8_t(t), uint8_t(xs));
            } else {
                // 1 / x, or 1 / sqrt(x), rounded once per step.
                EmitXmmConst(SSE_MOVAPS, 0, uint8_t(t), GetOneFloat4());
                if (nSub == 0x06) {
                    int32_t u = AllocateXmm(KindInt64);
                    EmitXmmRR(SSE_SQRT, PF3, uint8_t(u), uint8_t(xs));
                    EmitXmmRR(SSE_DIV, PF3, uint8_t(t), uint8_t(u));
                    ReleaseXmm(u, KindInt64);
                } else {
                    EmitXmmRR(SSE_DIV, PF3, uint8_t(t), uint8_t(xs));
                }
            }
            EmitXmmRR(SSE_MOVUPS, PF3, uint8_t(xd), uint8_t(t));  // movss xd, t
            ReleaseXmm(t, KindInt64);
        }
        MarkXmmDirty(xd);
        ReleaseXmm(xs, KindInt64);
        ReleaseXmm(xd, KindInt64);
        GroupWritten(d, false);
        return;
    }

    // The 128-bit forms. The source is read completely (into a temporary
    // when it shares registers with the destination) before the destination
    // is acquired.
    XmmKind ks = KindFloat4;
    XmmKind kd = KindFloat4;
    switch (nSub) {
        case 0x30:
        case 0x33:
        case 0x35:
            ks = KindInt64;  // one register of source lanes
            break;
        case 0x31:
            ks = KindInt64;
            break;
        case 0x32:
            ks = KindDouble2;
            break;
        case 0x37:
            ks = KindInt128;
            break;
        default:
            break;
    }
    switch (nSub) {
        case 0x30:
        case 0x34:
        case 0x36:
        case 0x31:
            kd = nSub == 0x31 ? KindFloat4 : KindInt128;
            break;
        case 0x33:
            kd = KindDouble2;
            break;
        default:
            break;
    }

    const bool bBinary = (nSub >= 0x10 && nSub <= 0x13) || nSub == 0x18 || nSub == 0x19 ||
                         (nSub >= 0x20 && nSub <= 0x25) || (nSub >= 0x29 && nSub <= 0x2B);
    if (nSub == 0x28 && d == s) {
        // vmove onto itself: nothing to do; the pair is now four floats.
        SetKind(d, KindFloat4);
        SetKind(d + 1, KindFloat4);
        return;
    }

    int32_t xs = AcquireXmm(s, ks, true);
    const bool bOverlap = s == d || s == d + 1 || (IsWideKind(ks) && s + 1 == d);
    if (!bBinary && bOverlap) {
        int32_t t = AllocateXmm(KindInt128);
        EmitXmmRR(SSE_MOVAPS, 0, uint8_t(t), uint8_t(xs));
        ReleaseXmm(xs, ks);
        xs = t;
    }
    int32_t xd = AcquireXmm(d, kd, bBinary);
    const uint8_t D = uint8_t(xd), S = uint8_t(xs);
    switch (nSub) {
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x13:
        case 0x18:
        case 0x19: {
            static const uint8_t kOps[10] = {SSE_ADD, SSE_SUB, SSE_MUL, SSE_DIV, 0,
                                             0,       0,       0,       SSE_MAX, SSE_MIN};
            EmitXmmRR(kOps[nSub & 0x0F], 0, D, S);
            break;
        }
        case 0x14:
            EmitXmmRR(SSE_SQRT, 0, D, S);
            break;
        case 0x15:
        case 0x16: {
            int32_t t = AllocateXmm(KindFloat4);
            EmitXmmConst(SSE_MOVAPS, 0, uint8_t(t), GetOneFloat4());
            if (nSub == 0x16) {
                EmitXmmRR(SSE_SQRT, 0, D, S);
                EmitXmmRR(SSE_DIV, 0, uint8_t(t), D);
            } else {
                EmitXmmRR(SSE_DIV, 0, uint8_t(t), S);
            }
            EmitXmmRR(SSE_MOVAPS, 0, D, uint8_t(t));
            ReleaseXmm(t, KindFloat4);
            break;
        }
        case 0x17:
            EmitXmmConst(SSE_MOVAPS, 0, D, GetConstant(ConstFloat4AbsMask));
            EmitXmmRR(SSE_ANDPS, 0, D, S);
            break;
        case 0x20:    // ne (true on NaN)
        case 0x21:    // eq
        case 0x22:    // lt
        case 0x23: {  // le
            static const uint8_t kPredicate[4] = {4, 0, 1, 2};
            EmitXmmRR(SSE_CMP, 0, D, S, kPredicate[nSub - 0x20], 1);
            break;
        }
        case 0x24:    // gt: s < d
        case 0x25: {  // ge: s <= d
            int32_t t = AllocateXmm(KindFloat4);
            EmitXmmRR(SSE_MOVAPS, 0, uint8_t(t), S);
            EmitXmmRR(SSE_CMP, 0, uint8_t(t), D, nSub == 0x24 ? 1 : 2, 1);
            EmitXmmRR(SSE_MOVAPS, 0, D, uint8_t(t));
            ReleaseXmm(t, KindFloat4);
            break;
        }
        case 0x28:
            EmitXmmRR(SSE_MOVAPS, 0, D, S);
            break;
        case 0x29:
            EmitXmmRR(SSE_ANDPS, 0, D, S);
            break;
        case 0x2A:
            EmitXmmRR(SSE_ORPS, 0, D, S);
            break;
        case 0x2B:
            EmitXmmRR(SSE_XORPS, 0, D, S);
            break;
        case 0x30:  // dcvt.f2i: two ints, r[d + 1] = 0
            EmitXmmRR(SSE_CVT_DQ, P66, D, S);
            EmitXmmRR(SSE_MOVQ_LOAD, PF3, D, D);
            break;
        case 0x31:  // dcvt.i2f
            EmitXmmRR(SSE_CVT_DQ, 0, D, S);
            EmitXmmRR(SSE_MOVQ_LOAD, PF3, D, D);
            break;
        case 0x32:  // dcvt.d2f: the high half is cleared by the conversion
            EmitXmmRR(SSE_CVT_FP, P66, D, S);
            break;
        case 0x33:  // dcvt.f2d
            EmitXmmRR(SSE_CVT_FP, 0, D, S);
            break;
        case 0x34:  // vcvt.f2w: four saturated words, r[d + 1] = 0
            EmitXmmRR(SSE_CVT_DQ, P66, D, S);
            EmitXmmRR(SSE_PACKSSDW, P66, D, D);
            EmitXmmRR(SSE_MOVQ_LOAD, PF3, D, D);
            break;
        case 0x35: {  // vcvt.w2f: the words sign-extended, then converted
            int32_t t = AllocateXmm(KindInt128);
            EmitXmmRR(SSE_PUNPCKLWD, P66, uint8_t(t), S);
            EmitXmmShiftImm(SSE_SHIFT_D, SSE_SHIFT_ARITH, uint8_t(t), 16);
            EmitXmmRR(SSE_CVT_DQ, 0, D, uint8_t(t));
            ReleaseXmm(t, KindInt128);
            break;
        }
        case 0x36:  // vcvt.f2i
            EmitXmmRR(SSE_CVT_DQ, P66, D, S);
            break;
        default:  // 0x37 vcvt.i2f
            EmitXmmRR(SSE_CVT_DQ, 0, D, S);
            break;
    }
    MarkXmmDirty(xd);
    ReleaseXmm(xs, ks);
    ReleaseXmm(xd, kd);
    GroupWritten(d, true);
}

// ---------------------------------------------------------------------------
// E5: masked move and shuffle of four floats

void X86SSE2Assembler::VectorExtra(uint32_t nSub, uint32_t a, uint32_t b, uint32_t nValue) {
    nSub &= 255;
    a &= 255;
    b &= 255;
    if (!HasExtension(0xE5, uint8_t(nSub))) {
        EmitRaiseFlags(VCSMirel2Processor::FLAG_INVALID_INSTRUCTION);
        return;
    }
    if (!Even(a) || !Even(b)) {
        X86GenericAssembler::VectorExtra(nSub, a, b, nValue);
        return;
    }
    if (nSub == 0x00) {
        // r[a] = (r[b] & m) | (r[a] & ~m), m the pair at nValue & 0xFE; the
        // mask stays as it is.
        const uint32_t m = nValue & 0xFE;
        int32_t xm = AcquireXmm(m, KindFloat4, true);
        int32_t xs = AcquireXmm(b, KindFloat4, true);
        int32_t xd = AcquireXmm(a, KindFloat4, true);
        int32_t t = AllocateXmm(KindFloat4);
        int32_t u = AllocateXmm(KindFloat4);
        EmitXmmRR(SSE_MOVAPS, 0, uint8_t(t), uint8_t(xm));
        EmitXmmRR(SSE_ANDNPS, 0, uint8_t(t), uint8_t(xd));
        EmitXmmRR(SSE_MOVAPS, 0, uint8_t(u), uint8_t(xm));
        EmitXmmRR(SSE_ANDPS, 0, uint8_t(u), uint8_t(xs));
        EmitXmmRR(SSE_ORPS, 0, uint8_t(t), uint8_t(u));
        EmitXmmRR(SSE_MOVAPS, 0, uint8_t(xd), uint8_t(t));
        MarkXmmDirty(xd);
        ReleaseXmm(u, KindFloat4);
        ReleaseXmm(t, KindFloat4);
        ReleaseXmm(xm, KindFloat4);
        ReleaseXmm(xs, KindFloat4);
        ReleaseXmm(xd, KindFloat4);
        GroupWritten(a, true);
        return;
    }
    // 0x01 vshuf.32: lane i of r[a] = lane (imm >> 2i) & 3 of r[b].
    const uint8_t nImm = uint8_t(nValue);
    if (GetKind(a) == KindInt128) {
        int32_t xs = AcquireXmm(b, KindInt128, true);
        int32_t xd = a == b ? xs : AcquireXmm(a, KindInt128, false);
        if (a == b) {
            TouchXmm(xd, KindInt128);
        }
        EmitXmmRR(SSE_PSHUF, P66, uint8_t(xd), uint8_t(xs), nImm, 1);
        MarkXmmDirty(xd);
        ReleaseXmm(xs, KindInt128);
        ReleaseXmm(xd, KindInt128);
    } else {
        int32_t xs = AcquireXmm(b, KindFloat4, true);
        int32_t xd = a == b ? xs : AcquireXmm(a, KindFloat4, false);
        if (a == b) {
            TouchXmm(xd, KindFloat4);
        } else {
            EmitXmmRR(SSE_MOVAPS, 0, uint8_t(xd), uint8_t(xs));
        }
        EmitXmmRR(SSE_SHUFPS, 0, uint8_t(xd), uint8_t(xd), nImm, 1);
        MarkXmmDirty(xd);
        ReleaseXmm(xs, KindFloat4);
        ReleaseXmm(xd, KindFloat4);
    }
    GroupWritten(a, true);
}

}  // namespace VCSMirel2JIT
