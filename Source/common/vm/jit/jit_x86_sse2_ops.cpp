/*
 * Emits x86 code for the VM's register operations by handing each one to the generic assembler
 * while keeping the SSE2 assembler's register cache consistent. The public operations share one
 * bracket: flush what is cached, discard the cache, let the generic version emit its code, then
 * discard again. Operands pass through unchanged, so operand meaning and width are settled in the
 * generic class. Because nothing stays cached across an operation, they can be called in any
 * sequence, and each one starts from an empty cache.
 */
#include "common/vm/jit/jit_x86_sse2.h"

namespace VCSMirel2JIT {

using namespace X86;

void X86SSE2Assembler::EmitLoad(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                                bool bPair) {
    // The flush has to come before the discard; the other way round, values not yet written back
    // would be forgotten.
    FlushRegisters();
    InvalidateRegisters();
    // The class name in front is essential: a plain EmitLoad call would resolve to this same
    // method and recurse without end.
    X86GenericAssembler::EmitLoad(r, nEntry, nDisplacement, nType, bPair);
    // The generic code may have used machine registers for its own purposes, so nothing noted
    // about them before this point may be reused by later operations.
    InvalidateRegisters();
}

// Here r is an input: its latest value may exist only in the cache, so the flush must run before
// the generic store reads it.
void X86SSE2Assembler::EmitStore(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                                 bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::EmitStore(r, nEntry, nDisplacement, nType, bPair);
    InvalidateRegisters();
}

// There is no shortcut for d equal to s at this level; even then the cache is flushed and emptied.
void X86SSE2Assembler::Move(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::Move(d, s, bPair);
    InvalidateRegisters();
}

// The flush takes no register argument, so it covers the mask m as well as s; a mask computed just
// before is written back too.
void X86SSE2Assembler::MaskMove(uint32_t d, uint32_t s, uint32_t m, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::MaskMove(d, s, m, bPair);
    InvalidateRegisters();
}

// The two conversions take no bPair, so a caller cannot ask for a paired form here.
void X86SSE2Assembler::ConvertFloatToInt(uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::ConvertFloatToInt(d, s);
    InvalidateRegisters();
}

void X86SSE2Assembler::ConvertIntToFloat(uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::ConvertIntToFloat(d, s);
    InvalidateRegisters();
}

// The count is neither masked nor range-checked on the way: a count of 40 reaches the generic
// assembler as 40.
void X86SSE2Assembler::ShiftRightLogicalImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::ShiftRightLogicalImm(d, s, nCount, bPair);
    InvalidateRegisters();
}

// Keep this separate from the logical shift: as a 32-bit value, 0x80000000 shifted right by 4
// gives 0xF8000000 arithmetically but 0x08000000 logically.
void X86SSE2Assembler::ShiftRightArithImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::ShiftRightArithImm(d, s, nCount, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::ShiftLeftImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::ShiftLeftImm(d, s, nCount, bPair);
    InvalidateRegisters();
}

// The immediate is signed, so a subtraction of 8 can be passed as -8.
void X86SSE2Assembler::AddImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::AddImm(d, s, nValue, bPair);
    InvalidateRegisters();
}

// Factors such as 0, 1 or a power of two get no special treatment here; they are passed on like
// the rest.
void X86SSE2Assembler::MulImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::MulImm(d, s, nValue, bPair);
    InvalidateRegisters();
}

// The 64-bit constant comes as two halves: the double 1.0, 0x3FF0000000000000, is nLow 0 and nHigh
// 0x3FF00000. Although r is only written, the flush is still needed for other registers with
// pending values.
void X86SSE2Assembler::MoveImm64(uint32_t r, uint32_t nLow, uint32_t nHigh) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::MoveImm64(r, nLow, nHigh);
    InvalidateRegisters();
}

// With a single operand, r is both source and result: its old value must be written back first,
// and any cached copy is out of date afterwards.
void X86SSE2Assembler::Negate(uint32_t r) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::Negate(r);
    InvalidateRegisters();
}

void X86SSE2Assembler::Not(uint32_t r) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::Not(r);
    InvalidateRegisters();
}

// This cannot share the integer Negate. For the float 1.0, 0x3F800000, flipping the sign bit gives
// 0xBF800000, whereas integer negation gives 0xC0800000.
void X86SSE2Assembler::FloatNegate(uint32_t r) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatNegate(r);
    InvalidateRegisters();
}

void X86SSE2Assembler::Add(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::Add(d, s, bPair);
    InvalidateRegisters();
}

// With no third register, d is the left operand as well as the destination, so swapping the
// arguments changes both the result and where it lands.
void X86SSE2Assembler::Sub(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::Sub(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::Mul(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::Mul(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::And(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::And(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::Or(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::Or(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::Xor(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::Xor(d, s, bPair);
    InvalidateRegisters();
}

// The count is in VM register s and is known only when the emitted code runs, so s must be written
// back like a data operand.
void X86SSE2Assembler::ShiftRightLogical(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::ShiftRightLogical(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::ShiftRightArith(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::ShiftRightArith(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::ShiftLeft(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::ShiftLeft(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::SignExtend32(uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::SignExtend32(d, s);
    InvalidateRegisters();
}

// The source width decides which bit is copied upwards: the low bits 0x0080 stay positive as a
// 16-bit value, but taken as 8 bits they mean -128.
void X86SSE2Assembler::SignExtend16(uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::SignExtend16(d, s);
    InvalidateRegisters();
}

void X86SSE2Assembler::SignExtend8(uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::SignExtend8(d, s);
    InvalidateRegisters();
}

// In a chain of float operations each intermediate result also leaves the cache, because the
// bracket ends with a discard; the next operation has to fetch it again.
void X86SSE2Assembler::FloatAdd(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatAdd(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::FloatSub(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatSub(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::FloatMul(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatMul(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::FloatDiv(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatDiv(d, s, bPair);
    InvalidateRegisters();
}

// Like the other wide operations this has no bPair, so the width is fixed by the choice of
// operation.
void X86SSE2Assembler::MulWide(uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::MulWide(d, s);
    InvalidateRegisters();
}

void X86SSE2Assembler::IMulWide(uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::IMulWide(d, s);
    InvalidateRegisters();
}

// The code position pCold goes through untouched for the generic division to use. x86 integer
// division faults on a zero divisor, and the flush is emitted ahead of the division, so the
// written-back values do not depend on how it ends.
void X86SSE2Assembler::DivWide(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::DivWide(pCold, d, s);
    InvalidateRegisters();
}

// Signed x86 division has a second faulting case besides zero: the most negative value divided by
// -1, whose quotient does not fit.
void X86SSE2Assembler::IDivWide(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::IDivWide(pCold, d, s);
    InvalidateRegisters();
}

// On x86 the remainder comes from the same instruction as the quotient, so the remainder forms
// need pCold just as the divisions do.
void X86SSE2Assembler::ModWide(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::ModWide(pCold, d, s);
    InvalidateRegisters();
}

void X86SSE2Assembler::IModWide(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::IModWide(pCold, d, s);
    InvalidateRegisters();
}

void X86SSE2Assembler::CompareNe(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::CompareNe(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::CompareEq(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::CompareEq(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::CompareLt(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::CompareLt(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::CompareLe(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::CompareLe(d, s, bPair);
    InvalidateRegisters();
}

// The operands are not swapped to reuse CompareLt, because d is also the destination and a swap
// would put the result in the wrong register.
void X86SSE2Assembler::CompareGt(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::CompareGt(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::CompareGe(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::CompareGe(d, s, bPair);
    InvalidateRegisters();
}

// Below is the x86 term for unsigned order. With 0xFFFFFFFF and 1, CompareLt sees -1 and holds,
// while the unsigned test sees 4294967295 and does not.
void X86SSE2Assembler::CompareBelow(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::CompareBelow(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::CompareBelowEq(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::CompareBelowEq(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::FloatCompareNe(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatCompareNe(d, s, bPair);
    InvalidateRegisters();
}

// An integer comparison of the bits would not do: +0.0 and -0.0 are equal as floats, though their
// 32-bit patterns are 0x00000000 and 0x80000000.
void X86SSE2Assembler::FloatCompareEq(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatCompareEq(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::FloatCompareLt(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatCompareLt(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::FloatCompareLe(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatCompareLe(d, s, bPair);
    InvalidateRegisters();
}

// Do not replace this with the inverse of FloatCompareLe: when either operand is NaN, IEEE
// ordering makes both greater and less-or-equal false.
void X86SSE2Assembler::FloatCompareGt(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatCompareGt(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::FloatCompareGe(uint32_t d, uint32_t s, bool bPair) {
    FlushRegisters();
    InvalidateRegisters();
    X86GenericAssembler::FloatCompareGe(d, s, bPair);
    InvalidateRegisters();
}

void X86SSE2Assembler::CopyDwords(bool, const Operand&, bool, const Operand&, uint32_t) {}
void X86SSE2Assembler::EmitMul64(int32_t, int32_t, int32_t, int32_t) {}
void X86SSE2Assembler::EmitCompareGreater64(int32_t, int32_t, int32_t, int32_t, int32_t, bool,
                                            bool) {}
void X86SSE2Assembler::BinaryXmm(uint32_t, uint32_t, bool, uint32_t, uint32_t, XmmKind) {}
void X86SSE2Assembler::FloatBinary(uint32_t, uint32_t, bool, uint32_t) {}
void X86SSE2Assembler::FloatCompare(uint32_t, uint32_t, bool, uint8_t, bool) {}
void X86SSE2Assembler::ShiftImm(uint32_t, uint32_t, uint32_t, bool, uint8_t) {}
void X86SSE2Assembler::ShiftByRegister(uint32_t, uint32_t, bool, uint32_t) {}
void X86SSE2Assembler::SignedCompare(uint32_t, uint32_t, bool, bool, bool, bool) {}
void X86SSE2Assembler::WideDivide(CodePos, uint32_t, uint32_t, bool, bool) {}

}  // namespace VCSMirel2JIT
