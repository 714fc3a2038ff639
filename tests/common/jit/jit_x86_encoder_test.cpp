/*
 * Builds single x86-64 instructions with the encoder and checks them in two ways. The table tests
 * call each row's builder, run the resulting bytes through a disassembler and compare the text, so
 * a wrong prefix, register bit or operand form shows up as a different instruction. FieldOffsets
 * instead looks at raw bytes and at the recorded positions of the displacement and the immediate.
 * Nothing encoded here is executed, and no state passes from one row to the next.
 */
#include "common/jit/jit_x86_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "x86_disassembler.h"

using namespace VCSMirel2JIT::X86;

namespace {

// One table row. The builder is a callable, so the instruction is encoded inside the checking loop
// and a mismatch is reported under the row's name. The text must match to the character, including
// how numbers are printed: a count of 63 appears as 0x3f, while a displacement of 8 stays 8.
struct EncoderCase {
    const char* pszName;
    std::function<X86Instruction()> build;
    const char* pszText;  // capstone's Intel text
};

// Hands over exactly Length() bytes, so a wrong length matters as much as a wrong byte. Relative
// branches print as absolute targets, counted as if the instruction started at address zero.
std::string Text(const X86Instruction& insn) {
    return JitTest::DisassembleText(insn.Data(), insn.Length());
}

// Every addressing form and register class the generator uses, judged by
// disassembly.
TEST(X86Encoder, FormsDisassembleAsIntended) {
    // The third argument of EncodeRM fills the ModRM reg field: a register for lea, but an opcode
    // extension for 0xFF, where 2 gives call and 4 gives jmp. RBP and R13 need an explicit zero
    // displacement, because their form without one means RIP-relative addressing; RSP and R12 need
    // a SIB byte, because their low three bits announce one. Branch distances count from the end
    // of the instruction: 5 bytes + 0x100 gives 0x105, and 6 bytes + 0x10 gives 0x16.
    const EncoderCase cases[] = {
        {"mov r64 r64", [] { return MovRR(RAX, RDX); }, "mov rax, rdx"},
        {"mov r32 r32", [] { return MovRR(RAX, RDX, false); }, "mov eax, edx"},
        {"mov high regs", [] { return MovRR(R12, R15); }, "mov r12, r15"},
        {"load disp0", [] { return Load64(RAX, Operand::Mem(RBX, 0)); },
         "mov rax, qword ptr [rbx]"},
        {"load disp8", [] { return Load64(RAX, Operand::Mem(RBX, 0x78)); },
         "mov rax, qword ptr [rbx + 0x78]"},
        {"load disp32", [] { return Load64(RDX, Operand::Mem(RBX, 0x1460)); },
         "mov rdx, qword ptr [rbx + 0x1460]"},
        {"load negative disp8", [] { return Load64(RAX, Operand::Mem(RBX, -8)); },
         "mov rax, qword ptr [rbx - 8]"},
        {"rbp base takes disp8 0", [] { return Load64(RAX, Operand::Mem(RBP, 0)); },
         "mov rax, qword ptr [rbp]"},
        {"r13 base takes disp8 0", [] { return Load64(RAX, Operand::Mem(R13, 0)); },
         "mov rax, qword ptr [r13]"},
        {"rsp base takes SIB", [] { return Load64(RAX, Operand::Mem(RSP, 8)); },
         "mov rax, qword ptr [rsp + 8]"},
        {"r12 base takes SIB", [] { return Load64(RCX, Operand::Mem(R12, 0)); },
         "mov rcx, qword ptr [r12]"},
        {"base index scale", [] { return Load64(RAX, Operand::Mem(R12, RDX, 0, 16)); },
         "mov rax, qword ptr [r12 + rdx + 0x10]"},
        {"index r12 scale 8", [] { return Load64(R9, Operand::Mem(RBX, R12, 3, -4)); },
         "mov r9, qword ptr [rbx + r12*8 - 4]"},
        {"absolute", [] { return Load32(RAX, Operand::Mem(NO_REGISTER, 0x1234)); },
         "mov eax, dword ptr [0x1234]"},
        {"rip relative", [] { return Load64(RAX, Operand::Rip(0x10)); },
         "mov rax, qword ptr [rip + 0x10]"},
        {"forced disp32", [] { return EncodeRM(0x8D, 1, RDX, Operand::Mem(RAX, 0), W64 | DISP32); },
         "lea rdx, [rax]"},
        {"store 32", [] { return Store32(Operand::Mem(RBX, 0x1460), RAX); },
         "mov dword ptr [rbx + 0x1460], eax"},
        {"store 16", [] { return EncodeRM(0x89, 1, RAX, Operand::Mem(R13, 2), OPSIZE16); },
         "mov word ptr [r13 + 2], ax"},
        {"store 8 of sil", [] { return EncodeRM(0x88, 1, RSI, Operand::Mem(RAX, 0), BYTE_REG); },
         "mov byte ptr [rax], sil"},
        {"movzx byte", [] { return EncodeRM(0x0FB6, 2, RAX, Operand::Mem(R14, 3), 0); },
         "movzx eax, byte ptr [r14 + 3]"},
        {"movsx byte", [] { return EncodeRM(0x0FBE, 2, RAX, Operand::Mem(R14, 3), W64); },
         "movsx rax, byte ptr [r14 + 3]"},
        {"movsxd", [] { return EncodeRM(0x63, 1, RAX, Operand::Mem(RBP, 4), W64); },
         "movsxd rax, dword ptr [rbp + 4]"},
        {"lea", [] { return Lea(RSI, Operand::Mem(RBX, 0x808)); }, "lea rsi, [rbx + 0x808]"},
        {"mov imm32", [] { return MovImm64(RAX, 0x12345678); }, "mov eax, 0x12345678"},
        {"mov simm32", [] { return MovImm64(RDX, uint64_t(-2)); }, "mov rdx, -2"},
        {"movabs", [] { return MovImm64(R11, 0x123456789ABCDEF0ull); },
         "movabs r11, 0x123456789abcdef0"},
        {"add imm8", [] { return AluImm(ALU_ADD, Operand::Reg(RAX), -1); }, "add rax, -1"},
        {"add imm32 forced", [] { return AluImm(ALU_ADD, Operand::Reg(RAX), 1, W64, true); },
         "add rax, 1"},
        {"cmp mem imm", [] { return AluImm(ALU_CMP, Operand::Mem(RBX, 0x100), 7, 0); },
         "cmp dword ptr [rbx + 0x100], 7"},
        {"lock or", [] { return AluImm(ALU_OR, Operand::Mem(RBX, 0x1468), 0x100, LOCK, true); },
         "lock or dword ptr [rbx + 0x1468], 0x100"},
        {"shl", [] { return ShiftImm(SHIFT_SHL, RAX, 4); }, "shl rax, 4"},
        {"sar r15", [] { return ShiftImm(SHIFT_SAR, R15, 63); }, "sar r15, 0x3f"},
        {"push r12", [] { return EncodeOpReg(0x50, R12); }, "push r12"},
        {"pop rbx", [] { return EncodeOpReg(0x58, RBX); }, "pop rbx"},
        {"call rax", [] { return EncodeRM(0xFF, 1, 2, Operand::Reg(RAX)); }, "call rax"},
        {"call mem", [] { return EncodeRM(0xFF, 1, 2, Operand::Mem(RBX, 0x1498)); },
         "call qword ptr [rbx + 0x1498]"},
        {"jmp rcx", [] { return EncodeRM(0xFF, 1, 4, Operand::Reg(RCX)); }, "jmp rcx"},
        {"jmp rel32", [] { return EncodeJump(0x100); }, "jmp 0x105"},
        {"jne rel32", [] { return EncodeJcc(CC_NE, 0x10); }, "jne 0x16"},
        {"call rel32", [] { return EncodeCall(0); }, "call 5"},
        {"cvtsd2si",
         [] { return EncodeRM(0x0F2D, 2, RAX, Operand::Mem(RBX, 16), PREFIX_F2 | W64); },
         "cvtsd2si rax, qword ptr [rbx + 0x10]"},
        {"cvtsi2sd", [] { return EncodeRM(0x0F2A, 2, 1, Operand::Reg(RAX), PREFIX_F2 | W64); },
         "cvtsi2sd xmm1, rax"},
        {"movss load xmm8", [] { return EncodeRM(0x0F10, 2, 8, Operand::Mem(R12, 4), PREFIX_F3); },
         "movss xmm8, dword ptr [r12 + 4]"},
        {"cvtss2sd", [] { return EncodeRM(0x0F5A, 2, 0, Operand::Reg(0), PREFIX_F3); },
         "cvtss2sd xmm0, xmm0"},
        {"cvtsd2ss", [] { return EncodeRM(0x0F5A, 2, 0, Operand::Mem(RBX, 8), PREFIX_F2); },
         "cvtsd2ss xmm0, qword ptr [rbx + 8]"},
        {"movsd store", [] { return EncodeRM(0x0F11, 2, 0, Operand::Mem(RBX, 0x40), PREFIX_F2); },
         "movsd qword ptr [rbx + 0x40], xmm0"},
        {"movq r64 xmm", [] { return EncodeRM(0x0F7E, 2, 0, Operand::Reg(RDX), OPSIZE16 | W64); },
         "movq rdx, xmm0"},
        {"cqo",
         [] {
             // 0x48 is the REX.W prefix, which turns 0x99 from cdq into the 64-bit cqo. The
             // instruction has no operands, so it is built from raw bytes.
             static const uint8_t b[] = {0x48, 0x99};
             return EncodeBytes(b, 2);
         },
         "cqo"},
    };
    for (const EncoderCase& c : cases) {
        EXPECT_EQ(Text(c.build()), c.pszText) << c.pszName;
    }
}

// The recorded field offsets point at the displacement and the immediate.
TEST(X86Encoder, FieldOffsets) {
    // Four distinct bytes make the recorded position checkable: little-endian order puts 0x44
    // first, so an offset that is off by one would read another value.
    X86Instruction add = AluImm(ALU_ADD, Operand::Reg(RAX), 0x11223344, W64, true);
    // ASSERT ends the test when no immediate was recorded, since -1 would index before the start
    // of the bytes.
    ASSERT_GE(add.nImmAt, 0);
    EXPECT_EQ(add.bytes[add.nImmAt], 0x44);
    // The immediate is the last field of an x86 instruction, so its start plus its four bytes must
    // equal the length.
    EXPECT_EQ(add.nImmAt + 4, int(add.Length()));

    X86Instruction lea = EncodeRM(0x8D, 1, RDX, Operand::Mem(RAX, 0x55667788), W64 | DISP32);
    ASSERT_GE(lea.nDispAt, 0);
    EXPECT_EQ(lea.bytes[lea.nDispAt], 0x88);
    // The offset is -1 for a field the instruction does not have, so it has to be tested before it
    // is used as an index.
    EXPECT_EQ(lea.nImmAt, -1);

    // Built without a distance, as for a branch that is patched later. The layout is 0F, the
    // condition opcode and a four-byte distance: six bytes, with the distance at offset 2. It is
    // recorded as the immediate, not as the displacement.
    X86Instruction jcc = EncodeJcc(CC_A);
    EXPECT_EQ(jcc.Length(), 6u);
    EXPECT_EQ(jcc.nImmAt, 2);

    // Displacement and immediate together show that the two offsets are tracked separately.
    // Without a REX prefix the opcode is at 0 and the ModRM byte at 1, so the displacement covers
    // bytes 2 to 5 and the immediate 6 to 9. W64 would add a prefix byte and move both by one.
    X86Instruction cmpImm = AluImm(ALU_CMP, Operand::Mem(RBX, 0x1000), 0x7FFFFFFF, 0);
    EXPECT_EQ(cmpImm.nDispAt, 2);
    EXPECT_EQ(cmpImm.nImmAt, 6);
}

}  // namespace

namespace {

// The SSE and SSE2 forms of the packed instruction groups, judged by
// disassembly; high XMM numbers and memory operands included.
TEST(X86Encoder, PackedFormsDisassembleAsIntended) {
    // Register 9 needs a REX extension bit for the rm field, while destinations such as 12 need
    // the one for the reg field, so the rows cover both. The builders capture these operands by
    // value.
    const Operand x1 = Operand::Reg(1), x9 = Operand::Reg(9);
    // The first argument chooses the mandatory prefix, and one opcode gives different instructions
    // under it: SSE_PSHUF is pshufd with OPSIZE16, pshuflw with F2 and pshufhw with F3. OPSIZE16
    // therefore does not mean 16-bit operands here. The immediate 1 of SSE_CMP is the less-than
    // predicate, which the disassembler folds into the name cmpltps.
    const EncoderCase cases[] = {
        {"paddusb", [=] { return Sse(OPSIZE16, SSE_PADDUSB, 0, x1); }, "paddusb xmm0, xmm1"},
        {"paddsw", [=] { return Sse(OPSIZE16, SSE_PADDSW, 2, x9); }, "paddsw xmm2, xmm9"},
        {"paddd", [=] { return Sse(OPSIZE16, SSE_PADDD, 12, x1); }, "paddd xmm12, xmm1"},
        {"psubsb", [=] { return Sse(OPSIZE16, SSE_PSUBSB, 0, x1); }, "psubsb xmm0, xmm1"},
        {"psubw", [=] { return Sse(OPSIZE16, SSE_PSUBW, 0, x1); }, "psubw xmm0, xmm1"},
        {"pmulhw", [=] { return Sse(OPSIZE16, SSE_PMULHW, 3, x1); }, "pmulhw xmm3, xmm1"},
        {"pmulhuw", [=] { return Sse(OPSIZE16, SSE_PMULHUW, 3, x1); }, "pmulhuw xmm3, xmm1"},
        {"pmaddwd", [=] { return Sse(OPSIZE16, SSE_PMADDWD, 3, x1); }, "pmaddwd xmm3, xmm1"},
        {"pcmpgtd", [=] { return Sse(OPSIZE16, SSE_PCMPGTD, 3, x1); }, "pcmpgtd xmm3, xmm1"},
        {"pcmpeqb", [=] { return Sse(OPSIZE16, SSE_PCMPEQB, 3, x1); }, "pcmpeqb xmm3, xmm1"},
        {"pxor", [=] { return Sse(OPSIZE16, SSE_PXOR, 3, Operand::Reg(3)); }, "pxor xmm3, xmm3"},
        {"psraw by xmm", [=] { return Sse(OPSIZE16, SSE_PSRAW, 3, x1); }, "psraw xmm3, xmm1"},
        {"punpcklqdq", [=] { return Sse(OPSIZE16, SSE_PUNPCKLQDQ, 3, x1); },
         "punpcklqdq xmm3, xmm1"},
        {"packssdw", [=] { return Sse(OPSIZE16, SSE_PACKSSDW, 3, x1); }, "packssdw xmm3, xmm1"},
        {"packuswb", [=] { return Sse(OPSIZE16, SSE_PACKUSWB, 3, x1); }, "packuswb xmm3, xmm1"},
        {"movdqa", [=] { return Sse(OPSIZE16, SSE_MOVDQA, 3, x1); }, "movdqa xmm3, xmm1"},
        {"movd from rip", [] { return Sse(OPSIZE16, SSE_MOVD_LOAD, 3, Operand::Rip(0x20)); },
         "movd xmm3, dword ptr [rip + 0x20]"},
        {"pand", [=] { return Sse(OPSIZE16, SSE_PAND, 3, x1); }, "pand xmm3, xmm1"},
        {"pshufd", [=] { return SseImm(OPSIZE16, SSE_PSHUF, 3, x1, 0x1B); },
         "pshufd xmm3, xmm1, 0x1b"},
        {"pshuflw", [=] { return SseImm(PREFIX_F2, SSE_PSHUF, 3, x1, 0x1B); },
         "pshuflw xmm3, xmm1, 0x1b"},
        {"pshufhw", [=] { return SseImm(PREFIX_F3, SSE_PSHUF, 3, x1, 0x1B); },
         "pshufhw xmm3, xmm1, 0x1b"},
        {"psrlw imm", [] { return SseShiftImm(SSE_SHIFT_W, SSE_SHIFT_RIGHT, 5, 3); },
         "psrlw xmm5, 3"},
        {"psrad imm", [] { return SseShiftImm(SSE_SHIFT_D, SSE_SHIFT_ARITH, 10, 16); },
         "psrad xmm10, 0x10"},
        {"psllw imm", [] { return SseShiftImm(SSE_SHIFT_W, SSE_SHIFT_LEFT, 5, 15); },
         "psllw xmm5, 0xf"},
        {"psrldq", [] { return SseShiftImm(SSE_SHIFT_Q, SSE_SHIFT_RIGHT_BYTES, 5, 8); },
         "psrldq xmm5, 8"},
        {"addss", [=] { return Sse(PREFIX_F3, SSE_ADD, 0, x1); }, "addss xmm0, xmm1"},
        {"maxss", [=] { return Sse(PREFIX_F3, SSE_MAX, 0, x1); }, "maxss xmm0, xmm1"},
        {"sqrtss", [=] { return Sse(PREFIX_F3, SSE_SQRT, 0, x1); }, "sqrtss xmm0, xmm1"},
        {"sqrtsd", [=] { return Sse(PREFIX_F2, SSE_SQRT, 0, x1); }, "sqrtsd xmm0, xmm1"},
        {"rcpps", [=] { return Sse(0, SSE_RCP, 0, x1); }, "rcpps xmm0, xmm1"},
        {"rsqrtss", [=] { return Sse(PREFIX_F3, SSE_RSQRT, 0, x1); }, "rsqrtss xmm0, xmm1"},
        {"divps", [=] { return Sse(0, SSE_DIV, 0, x1); }, "divps xmm0, xmm1"},
        {"minps", [=] { return Sse(0, SSE_MIN, 0, x1); }, "minps xmm0, xmm1"},
        {"andpd rip", [] { return Sse(OPSIZE16, SSE_ANDPS, 0, Operand::Rip(-16)); },
         "andpd xmm0, xmmword ptr [rip - 0x10]"},
        {"andnps", [=] { return Sse(0, SSE_ANDNPS, 0, x1); }, "andnps xmm0, xmm1"},
        {"orps", [=] { return Sse(0, SSE_ORPS, 0, x1); }, "orps xmm0, xmm1"},
        {"xorps", [=] { return Sse(0, SSE_XORPS, 0, x1); }, "xorps xmm0, xmm1"},
        {"movaps", [=] { return Sse(0, SSE_MOVAPS, 0, x1); }, "movaps xmm0, xmm1"},
        {"movlhps", [=] { return Sse(0, SSE_MOVLHPS, 0, x1); }, "movlhps xmm0, xmm1"},
        {"cmpltps", [=] { return SseImm(0, SSE_CMP, 0, x1, 1); }, "cmpltps xmm0, xmm1"},
        {"shufps", [=] { return SseImm(0, SSE_SHUFPS, 0, x1, 0x1B); }, "shufps xmm0, xmm1, 0x1b"},
        {"cvtps2dq", [=] { return Sse(OPSIZE16, SSE_CVT_DQ, 0, x1); }, "cvtps2dq xmm0, xmm1"},
        {"cvttps2dq", [=] { return Sse(PREFIX_F3, SSE_CVT_DQ, 0, x1); }, "cvttps2dq xmm0, xmm1"},
        {"cvtdq2ps", [=] { return Sse(0, SSE_CVT_DQ, 0, x1); }, "cvtdq2ps xmm0, xmm1"},
        {"cvtpd2ps", [=] { return Sse(OPSIZE16, SSE_CVT_FP, 0, x1); }, "cvtpd2ps xmm0, xmm1"},
        {"cvtps2pd", [=] { return Sse(0, SSE_CVT_FP, 0, x1); }, "cvtps2pd xmm0, xmm1"},
        {"movq load", [] { return Sse(PREFIX_F3, SSE_MOVQ_LOAD, 8, Operand::Mem(RBX, 0x80)); },
         "movq xmm8, qword ptr [rbx + 0x80]"},
        {"movq store", [] { return Sse(OPSIZE16, SSE_MOVQ_STORE, 8, Operand::Mem(RBX, 8)); },
         "movq qword ptr [rbx + 8], xmm8"},
    };
    for (const EncoderCase& c : cases) {
        // The exact text also checks direction: swapped reg and rm fields would print the two
        // operands in the wrong order.
        EXPECT_EQ(Text(c.build()), c.pszText) << c.pszName;
    }
}

}  // namespace
