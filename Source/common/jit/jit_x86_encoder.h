// x86-64 instruction encoder of the native code compiler.
//
// Each call builds one instruction into an X86Instruction record: legacy and
// mandatory prefixes, REX, the opcode bytes, ModRM with SIB and displacement,
// and an immediate or a rel32 field. The record remembers where its
// displacement and its immediate start, so that a caller that writes the
// bytes into a code buffer can later patch either field in place (range-check
// immediates, branch targets).
//
// Register numbers are the hardware ones: 0 rax, 1 rcx, 2 rdx, 3 rbx, 4 rsp,
// 5 rbp, 6 rsi, 7 rdi, 8-15 r8-r15; XMM registers 0-15 use the same numbers in
// the reg or rm field of the SSE forms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VCSMirel2JIT {
namespace X86 {

enum Register : uint8_t {
    RAX = 0,
    RCX = 1,
    RDX = 2,
    RBX = 3,
    RSP = 4,
    RBP = 5,
    RSI = 6,
    RDI = 7,
    R8 = 8,
    R9 = 9,
    R10 = 10,
    R11 = 11,
    R12 = 12,
    R13 = 13,
    R14 = 14,
    R15 = 15,
};

// "No register": a memory operand without base or index.
constexpr uint8_t NO_REGISTER = 0xFF;

// Instruction flags.
enum : uint32_t {
    W64 = 0x1,        // REX.W: 64-bit operand size
    OPSIZE16 = 0x2,   // 66 prefix: 16-bit operand size, or the SSE 66 form
    PREFIX_F2 = 0x4,  // mandatory F2 (scalar double)
    PREFIX_F3 = 0x8,  // mandatory F3 (scalar single)
    LOCK = 0x10,      // F0
    BYTE_REG = 0x20,  // the reg field names a byte register: spl-dil need REX
    DISP32 = 0x40,    // a memory operand always takes a 32-bit displacement
    BYTE_RM = 0x80,   // the rm register is a byte register: spl-dil need REX
};

// The rm operand of an instruction: a register, or memory
// [base + index << scale + displacement]; base NO_REGISTER with no index is
// an absolute 32-bit address, RIP-relative when bRip is set.
struct Operand {
    bool bMemory = false;
    bool bRip = false;
    uint8_t nBase = NO_REGISTER;
    uint8_t nIndex = NO_REGISTER;
    uint8_t nScale = 0;  // 0-3: index times 1, 2, 4, 8
    int32_t nDisplacement = 0;

    // Steps the displacement to the next word of a multi-word access. The
    // compiler checks that every word it emits fits in 32 bits; the step
    // after the last one may wrap, and is never emitted.
    void Advance(int32_t nBytes) {
        nDisplacement = int32_t(uint32_t(nDisplacement) + uint32_t(nBytes));
    }

    static Operand Reg(uint8_t r) {
        Operand o;
        o.nBase = r;
        return o;
    }
    static Operand Mem(uint8_t nBase, int32_t nDisp = 0) {
        Operand o;
        o.bMemory = true;
        o.nBase = nBase;
        o.nDisplacement = nDisp;
        return o;
    }
    static Operand Mem(uint8_t nBase, uint8_t nIndex, uint8_t nScale, int32_t nDisp) {
        Operand o;
        o.bMemory = true;
        o.nBase = nBase;
        o.nIndex = nIndex;
        o.nScale = nScale;
        o.nDisplacement = nDisp;
        return o;
    }
    // [rip + disp]: disp counts from the end of the instruction.
    static Operand Rip(int32_t nDisp) {
        Operand o;
        o.bMemory = true;
        o.bRip = true;
        o.nDisplacement = nDisp;
        return o;
    }
};

// One encoded instruction.
struct X86Instruction {
    uint8_t bytes[24] = {};
    uint8_t nLength = 0;
    // Offsets inside bytes of the displacement field (-1 when there is none
    // or it is a single byte) and of the immediate or rel32 field (-1 when
    // there is none).
    int8_t nDispAt = -1;
    int8_t nImmAt = -1;

    const uint8_t* Data() const { return bytes; }
    size_t Length() const { return nLength; }
    void Put8(uint32_t v) { bytes[nLength++] = uint8_t(v); }
    void Put32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            Put8(v >> (8 * i));
        }
    }
    void Put64(uint64_t v) {
        Put32(uint32_t(v));
        Put32(uint32_t(v >> 32));
    }
};

// Condition codes of Jcc/SETcc/CMOVcc (low nibble of 0F 8x).
enum Condition : uint8_t {
    CC_O = 0,
    CC_NO = 1,
    CC_B = 2,
    CC_AE = 3,
    CC_E = 4,
    CC_NE = 5,
    CC_BE = 6,
    CC_A = 7,
    CC_S = 8,
    CC_NS = 9,
    CC_L = 12,
    CC_GE = 13,
    CC_LE = 14,
    CC_G = 15,
};

// The general form: prefixes by flags, REX as the registers need, the
// opcode (nOpcodeBytes bytes, high byte first: 0x0FAF is 0F AF), ModRM with
// nRegField (a register or an opcode extension /0-/7) and rm, then an
// immediate of nImmBytes (0, 1, 2 or 4) bytes.
X86Instruction EncodeRM(uint32_t nOpcode, int nOpcodeBytes, uint8_t nRegField, const Operand& rm,
                        uint32_t nFlags = 0, int64_t nImm = 0, int nImmBytes = 0);

// An opcode whose low three bits name a register (50+r push, 58+r pop,
// B8+r mov imm), REX.B for r8-r15, then an immediate of nImmBytes (0, 4 or 8).
X86Instruction EncodeOpReg(uint8_t nOpcode, uint8_t r, uint32_t nFlags = 0, uint64_t nImm = 0,
                           int nImmBytes = 0);

// A fixed byte sequence (ret, cqo, ...).
X86Instruction EncodeBytes(const uint8_t* pBytes, size_t n);

// E9 rel32, E8 rel32, 0F 8x rel32 (the field is 0 until patched).
X86Instruction EncodeJump(int32_t nRel = 0);
X86Instruction EncodeCall(int32_t nRel = 0);
X86Instruction EncodeJcc(Condition cc, int32_t nRel = 0);

// Frequent forms (64-bit unless the name says otherwise).
X86Instruction MovRR(uint8_t d, uint8_t s, bool b64 = true);           // mov d, s
X86Instruction Load64(uint8_t r, const Operand& m);                    // mov r, qword [m]
X86Instruction Load32(uint8_t r, const Operand& m);                    // mov r32, dword [m]
X86Instruction Store64(const Operand& m, uint8_t r);                   // mov qword [m], r
X86Instruction Store32(const Operand& m, uint8_t r);                   // mov dword [m], r32
X86Instruction Lea(uint8_t r, const Operand& m, uint32_t nFlags = 0);  // lea r, [m]
X86Instruction MovImm64(uint8_t r, uint64_t v);                        // the shortest mov r, imm
// Group-1 arithmetic with an imm32 (or imm8 when it fits and !bForce32):
// /0 add, /1 or, /4 and, /5 sub, /6 xor, /7 cmp.
X86Instruction AluImm(uint8_t nExt, const Operand& rm, int32_t v, uint32_t nFlags = W64,
                      bool bForce32 = false);
// Group-2 shift by an immediate: /4 shl, /5 shr, /7 sar.
X86Instruction ShiftImm(uint8_t nExt, uint8_t r, uint8_t n, uint32_t nFlags = W64);

// Group-1 extensions.
enum : uint8_t {
    ALU_ADD = 0,
    ALU_OR = 1,
    ALU_ADC = 2,
    ALU_AND = 4,
    ALU_SUB = 5,
    ALU_XOR = 6,
    ALU_CMP = 7
};
// Group-2 extensions.
enum : uint8_t { SHIFT_SHL = 4, SHIFT_SHR = 5, SHIFT_SAR = 7 };

// --- SSE and SSE2 forms of the packed instruction groups ---
// An SSE instruction is a mandatory prefix (none, 66, F2 or F3, given by the
// flags OPSIZE16, PREFIX_F2, PREFIX_F3), 0F, one opcode byte and ModRM with
// an XMM register in the reg field. The opcode bytes below are the byte
// after 0F; Sse, SseImm and SseShiftImm put the 0F in front.
enum : uint8_t {
    SSE_MOVUPS = 0x10,        // 0F movups, 66 movupd, F3 movss, F2 movsd
    SSE_MOVUPS_STORE = 0x11,  // the same forms, xmm/m, xmm
    SSE_MOVLPS = 0x12,        // 0F movlps, 66 movlpd: xmm, m64
    SSE_MOVHLPS = 0x12,       // 0F, register form
    SSE_MOVLPS_STORE = 0x13,  // 0F movlps, 66 movlpd: m64, xmm
    SSE_UNPCKLPD = 0x14,      // 66
    SSE_MOVHPS = 0x16,        // 0F movhps, 66 movhpd: xmm, m64
    SSE_MOVLHPS = 0x16,       // 0F, register form
    SSE_MOVHPS_STORE = 0x17,  // 0F movhps, 66 movhpd: m64, xmm
    SSE_MOVAPS = 0x28,        // 0F: movaps; 66: movapd
    SSE_MOVAPS_STORE = 0x29,
    SSE_CVTSI2SD = 0x2A,  // F2 cvtsi2sd, F3 cvtsi2ss
    SSE_CVTSD2SI = 0x2D,  // F2 cvtsd2si, F3 cvtss2si
    SSE_ANDPS = 0x54,     // 0F; 66: andpd
    SSE_ANDNPS = 0x55,    // 0F; 66: andnpd
    SSE_ORPS = 0x56,      // 0F; 66: orpd
    SSE_XORPS = 0x57,     // 0F; 66: xorpd
    SSE_ADD = 0x58,       // 0F ps, F3 ss, 66 pd, F2 sd
    SSE_MUL = 0x59,
    SSE_CVT_FP = 0x5A,  // 0F cvtps2pd, 66 cvtpd2ps, F3 cvtss2sd, F2 cvtsd2ss
    SSE_CVT_DQ = 0x5B,  // 0F cvtdq2ps, 66 cvtps2dq, F3 cvttps2dq
    SSE_SUB = 0x5C,
    SSE_MIN = 0x5D,
    SSE_DIV = 0x5E,
    SSE_MAX = 0x5F,
    SSE_SQRT = 0x51,
    SSE_RSQRT = 0x52,
    SSE_RCP = 0x53,
    SSE_CMP = 0xC2,           // + imm8 predicate
    SSE_SHUFPS = 0xC6,        // + imm8
    SSE_MOVQ_LOAD = 0x7E,     // F3: movq xmm, xmm/m64; 66: movd/movq r/m, xmm
    SSE_MOVQ_STORE = 0xD6,    // 66: movq xmm/m64, xmm
    SSE_MOVD_LOAD = 0x6E,     // 66: movd xmm, r/m32 (movq xmm, r/m64 with REX.W)
    SSE_MOVDQA = 0x6F,        // 66: movdqa xmm, xmm/m128
    SSE_MOVDQA_STORE = 0x7F,  // 66: movdqa xmm/m128, xmm
    SSE_PSHUF = 0x70,         // 66 pshufd, F2 pshuflw, F3 pshufhw; + imm8
    SSE_PUNPCKLBW = 0x60,
    SSE_PUNPCKLWD = 0x61,
    SSE_PUNPCKLDQ = 0x62,
    SSE_PACKSSWB = 0x63,
    SSE_PCMPGTB = 0x64,
    SSE_PCMPGTW = 0x65,
    SSE_PCMPGTD = 0x66,
    SSE_PACKUSWB = 0x67,
    SSE_PACKSSDW = 0x6B,
    SSE_PUNPCKLQDQ = 0x6C,
    SSE_PCMPEQB = 0x74,
    SSE_PCMPEQW = 0x75,
    SSE_PCMPEQD = 0x76,
    SSE_PSRLW = 0xD1,
    SSE_PSRLD = 0xD2,
    SSE_PSRLQ = 0xD3,
    SSE_PADDQ = 0xD4,
    SSE_PMULLW = 0xD5,
    SSE_PSUBUSB = 0xD8,
    SSE_PSUBUSW = 0xD9,
    SSE_PAND = 0xDB,
    SSE_PADDUSB = 0xDC,
    SSE_PADDUSW = 0xDD,
    SSE_PANDN = 0xDF,
    SSE_PSRAW = 0xE1,
    SSE_PSRAD = 0xE2,
    SSE_PMULHUW = 0xE4,
    SSE_PMULHW = 0xE5,
    SSE_PSUBSB = 0xE8,
    SSE_PSUBSW = 0xE9,
    SSE_POR = 0xEB,
    SSE_PADDSB = 0xEC,
    SSE_PADDSW = 0xED,
    SSE_PXOR = 0xEF,
    SSE_PSLLW = 0xF1,
    SSE_PSLLD = 0xF2,
    SSE_PSLLQ = 0xF3,
    SSE_PMULUDQ = 0xF4,
    SSE_PMADDWD = 0xF5,
    SSE_PSUBB = 0xF8,
    SSE_PSUBW = 0xF9,
    SSE_PSUBD = 0xFA,
    SSE_PSUBQ = 0xFB,
    SSE_PADDB = 0xFC,
    SSE_PADDW = 0xFD,
    SSE_PADDD = 0xFE,
    SSE_SHIFT_W = 0x71,  // 66: psrlw /2, psraw /4, psllw /6 by imm8
    SSE_SHIFT_D = 0x72,  // 66: psrld /2, psrad /4, pslld /6 by imm8
    SSE_SHIFT_Q = 0x73,  // 66: psrlq /2, psrldq /3, psllq /6, pslldq /7 by imm8
};
// Extensions of the shifts by an immediate.
enum : uint8_t {
    SSE_SHIFT_RIGHT = 2,
    SSE_SHIFT_RIGHT_BYTES = 3,
    SSE_SHIFT_ARITH = 4,
    SSE_SHIFT_LEFT = 6
};

// op xmm(reg), rm: prefix by flags, 0F, the opcode byte, ModRM.
X86Instruction Sse(uint32_t nFlags, uint8_t nOpcode, uint8_t nReg, const Operand& rm);
// The same with an imm8 (cmpps, shufps, pshufd/lw/hw).
X86Instruction SseImm(uint32_t nFlags, uint8_t nOpcode, uint8_t nReg, const Operand& rm,
                      uint8_t nImm);
// 66 0F 71/72/73 /ext ib: a shift of xmm by an immediate.
X86Instruction SseShiftImm(uint8_t nOpcode, uint8_t nExt, uint8_t x, uint8_t nImm);

}  // namespace X86
}  // namespace VCSMirel2JIT
