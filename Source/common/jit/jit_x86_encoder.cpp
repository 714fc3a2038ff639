/*
 * Turns operands and flags into the bytes of single x86-64 instructions, without touching a code
 * buffer. Forms with a ModRM byte all pass through EncodeRM, which the short named helpers call
 * with a fixed opcode; forms with the register inside the opcode use EncodeOpReg, and branches
 * write their bytes directly. The functions share no state and do not validate registers or opcode
 * lengths, so callers must pass encodable combinations.
 */
#include "common/jit/jit_x86_encoder.h"

namespace VCSMirel2JIT {
namespace X86 {

namespace {

// The processor sign-extends one-byte displacements and immediates, so 127 and -128 fit but 128
// needs the four-byte form.
bool FitsInt8(int64_t v) {
    return v >= -128 && v <= 127;
}

void PutOpcode(X86Instruction& insn, uint32_t nOpcode, int nOpcodeBytes) {
    for (int i = nOpcodeBytes - 1; i >= 0; --i) {
        insn.Put8(nOpcode >> (8 * i));
    }
}

// These must come before REX: a REX prefix that is not directly followed by the opcode is ignored
// by the processor.
void PutPrefixes(X86Instruction& insn, uint32_t nFlags) {
    if ((nFlags & LOCK) != 0) {
        insn.Put8(0xF0);
    }
    if ((nFlags & OPSIZE16) != 0) {
        insn.Put8(0x66);
    }
    if ((nFlags & PREFIX_F2) != 0) {
        insn.Put8(0xF2);
    }
    if ((nFlags & PREFIX_F3) != 0) {
        insn.Put8(0xF3);
    }
}

void PutImmediate(X86Instruction& insn, int64_t nImm, int nImmBytes) {
    if (nImmBytes == 0) {
        return;
    }
    // Recorded before the bytes are written, so it points at the lowest byte of the little-endian
    // field. With no immediate it stays -1, and EmitImm then returns the end of the instruction
    // instead.
    insn.nImmAt = int8_t(insn.nLength);
    for (int i = 0; i < nImmBytes; ++i) {
        insn.Put8(uint64_t(nImm) >> (8 * i));
    }
}

}  // namespace

X86Instruction EncodeRM(uint32_t nOpcode, int nOpcodeBytes, uint8_t nRegField, const Operand& rm,
                        uint32_t nFlags, int64_t nImm, int nImmBytes) {
    X86Instruction insn;
    PutPrefixes(insn, nFlags);

    uint8_t nRex = 0;
    if ((nFlags & W64) != 0) {
        nRex |= 8;
    }
    if ((nRegField & 8) != 0) {
        nRex |= 4;
    }
    // Without a REX prefix, byte registers 4-7 mean ah, ch, dh and bh. An otherwise empty REX
    // (0x40) selects spl, bpl, sil and dil.
    bool bForceRex = (nFlags & BYTE_REG) != 0 && nRegField >= 4 && nRegField <= 7;
    if (rm.bMemory) {
        // NO_REGISTER is 0xFF and has bit 3 set, so it must be excluded first or a missing index
        // would set REX.X.
        if (rm.nIndex != NO_REGISTER && (rm.nIndex & 8) != 0) {
            nRex |= 2;
        }
        if (!rm.bRip && rm.nBase != NO_REGISTER && (rm.nBase & 8) != 0) {
            nRex |= 1;
        }
    } else {
        if ((rm.nBase & 8) != 0) {
            nRex |= 1;
        }
        if ((nFlags & BYTE_RM) != 0 && rm.nBase >= 4 && rm.nBase <= 7) {
            bForceRex = true;
        }
    }
    if (nRex != 0 || bForceRex) {
        insn.Put8(0x40 | nRex);
    }
    PutOpcode(insn, nOpcode, nOpcodeBytes);

    uint8_t nReg = uint8_t((nRegField & 7) << 3);
    if (!rm.bMemory) {
        insn.Put8(0xC0 | nReg | (rm.nBase & 7));
    } else if (rm.bRip) {
        // Mod 0 with rm 5 is RIP-relative in 64-bit mode, which is why an absolute address takes
        // the SIB form below.
        insn.Put8(0x05 | nReg);
        insn.nDispAt = int8_t(insn.nLength);
        insn.Put32(uint32_t(rm.nDisplacement));
    } else if (rm.nBase == NO_REGISTER) {
        // [index << scale + disp32] or [disp32]: SIB with "no base".
        insn.Put8(0x04 | nReg);
        // Index 4 without REX.X means "no index", so rsp cannot serve as an index; r12 can,
        // because REX.X sets it apart.
        uint8_t nIndex = rm.nIndex == NO_REGISTER ? 4 : (rm.nIndex & 7);
        insn.Put8(uint8_t((rm.nScale & 3) << 6) | uint8_t(nIndex << 3) | 5);
        insn.nDispAt = int8_t(insn.nLength);
        insn.Put32(uint32_t(rm.nDisplacement));
    } else {
        // An rm of 4 announces a SIB byte, so rsp and r12 as base always need one. Loading rax
        // from [r12 + 8] gives 49 8B 44 24 08, where 24 is the SIB byte with no index.
        bool bSib = rm.nIndex != NO_REGISTER || (rm.nBase & 7) == 4;
        uint8_t nMod;
        // The shortest displacement is chosen unless DISP32 asks for a full field. Bases rbp and
        // r13 cannot use mod 0, which means something else for them, so [r13] is encoded with a
        // one-byte displacement of 0.
        if ((nFlags & DISP32) != 0) {
            nMod = 2;
        } else if (rm.nDisplacement == 0 && (rm.nBase & 7) != 5) {
            nMod = 0;
        } else if (FitsInt8(rm.nDisplacement)) {
            nMod = 1;
        } else {
            nMod = 2;
        }
        insn.Put8(uint8_t(nMod << 6) | nReg | (bSib ? 4 : (rm.nBase & 7)));
        if (bSib) {
            uint8_t nIndex = rm.nIndex == NO_REGISTER ? 4 : (rm.nIndex & 7);
            insn.Put8(uint8_t((rm.nScale & 3) << 6) | uint8_t(nIndex << 3) | (rm.nBase & 7));
        }
        if (nMod == 1) {
            insn.Put8(uint32_t(rm.nDisplacement));
        } else if (nMod == 2) {
            insn.nDispAt = int8_t(insn.nLength);
            insn.Put32(uint32_t(rm.nDisplacement));
        }
    }
    PutImmediate(insn, nImm, nImmBytes);
    return insn;
}

X86Instruction EncodeOpReg(uint8_t nOpcode, uint8_t r, uint32_t nFlags, uint64_t nImm,
                           int nImmBytes) {
    X86Instruction insn;
    PutPrefixes(insn, nFlags);
    uint8_t nRex = ((nFlags & W64) != 0 ? 8 : 0) | ((r & 8) != 0 ? 1 : 0);
    if (nRex != 0) {
        insn.Put8(0x40 | nRex);
    }
    insn.Put8(nOpcode + (r & 7));
    PutImmediate(insn, int64_t(nImm), nImmBytes);
    return insn;
}

X86Instruction EncodeBytes(const uint8_t* pBytes, size_t n) {
    X86Instruction insn;
    // Input beyond the record's 24 bytes is dropped silently.
    for (size_t i = 0; i < n && i < sizeof(insn.bytes); ++i) {
        insn.Put8(pBytes[i]);
    }
    return insn;
}

X86Instruction EncodeJump(int32_t nRel) {
    X86Instruction insn;
    insn.Put8(0xE9);
    // The distance counts from the end of the rel32 field, so PatchBranch stores target - (field +
    // 4).
    PutImmediate(insn, nRel, 4);
    return insn;
}

X86Instruction EncodeCall(int32_t nRel) {
    X86Instruction insn;
    insn.Put8(0xE8);
    PutImmediate(insn, nRel, 4);
    return insn;
}

X86Instruction EncodeJcc(Condition cc, int32_t nRel) {
    X86Instruction insn;
    insn.Put8(0x0F);
    // The long form is used for every distance, so a branch keeps its six bytes when its target is
    // patched in later.
    insn.Put8(0x80 | cc);
    PutImmediate(insn, nRel, 4);
    return insn;
}

X86Instruction MovRR(uint8_t d, uint8_t s, bool b64) {
    // The 32-bit form clears the upper half of d, so moving a register to itself with b64 false
    // zero-extends it.
    return EncodeRM(0x8B, 1, d, Operand::Reg(s), b64 ? uint32_t(W64) : 0u);
}

X86Instruction Load64(uint8_t r, const Operand& m) {
    return EncodeRM(0x8B, 1, r, m, W64);
}

X86Instruction Load32(uint8_t r, const Operand& m) {
    return EncodeRM(0x8B, 1, r, m, 0);
}

X86Instruction Store64(const Operand& m, uint8_t r) {
    return EncodeRM(0x89, 1, r, m, W64);
}

X86Instruction Store32(const Operand& m, uint8_t r) {
    return EncodeRM(0x89, 1, r, m, 0);
}

X86Instruction Lea(uint8_t r, const Operand& m, uint32_t nFlags) {
    return EncodeRM(0x8D, 1, r, m, W64 | nFlags);
}

X86Instruction MovImm64(uint8_t r, uint64_t v) {
    // The order of tests matters: 0x80000000 must take this form, since the sign-extending one
    // would turn it into 0xFFFFFFFF80000000. -1 takes the sign-extended form, and
    // 0x8000000000000000 needs all eight immediate bytes.
    if (v <= 0xFFFFFFFFu) {
        // mov r32, imm32 clears the upper half.
        return EncodeOpReg(0xB8, r, 0, v, 4);
    }
    if (int64_t(v) >= INT32_MIN && int64_t(v) <= INT32_MAX) {
        // mov r64, simm32 (C7 /0).
        return EncodeRM(0xC7, 1, 0, Operand::Reg(r), W64, int64_t(v), 4);
    }
    return EncodeOpReg(0xB8, r, W64, v, 8);
}

X86Instruction AluImm(uint8_t nExt, const Operand& rm, int32_t v, uint32_t nFlags, bool bForce32) {
    // bForce32 keeps a four-byte immediate even for small values, so that the field can later be
    // patched with a larger one.
    if (!bForce32 && FitsInt8(v)) {
        return EncodeRM(0x83, 1, nExt, rm, nFlags, v, 1);
    }
    return EncodeRM(0x81, 1, nExt, rm, nFlags, v, 4);
}

X86Instruction ShiftImm(uint8_t nExt, uint8_t r, uint8_t n, uint32_t nFlags) {
    // The processor masks the count (63 for 64-bit operands), so a count of 64 would shift by 0;
    // EmitShiftImm handles such counts before calling this.
    return EncodeRM(0xC1, 1, nExt, Operand::Reg(r), nFlags, n, 1);
}

// --- SSE and SSE2 forms of the packed instruction groups ---

X86Instruction Sse(uint32_t nFlags, uint8_t nOpcode, uint8_t nReg, const Operand& rm) {
    return EncodeRM(0x0F00u | nOpcode, 2, nReg, rm, nFlags);
}

X86Instruction SseImm(uint32_t nFlags, uint8_t nOpcode, uint8_t nReg, const Operand& rm,
                      uint8_t nImm) {
    return EncodeRM(0x0F00u | nOpcode, 2, nReg, rm, nFlags, nImm, 1);
}

X86Instruction SseShiftImm(uint8_t nOpcode, uint8_t nExt, uint8_t x, uint8_t nImm) {
    // Here the reg field carries the operation and the XMM register sits in rm, the reverse of
    // Sse.
    return EncodeRM(0x0F00u | nOpcode, 2, nExt, Operand::Reg(x), OPSIZE16, nImm, 1);
}

}  // namespace X86
}  // namespace VCSMirel2JIT
