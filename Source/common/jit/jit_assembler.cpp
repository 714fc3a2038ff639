/*
 * Translates register operations into emitted calls to small C++ routines that later run on the
 * register values through pointers. An operation method flushes the registers, picks its routine
 * by index from the table the constructor copied, and emits the call with the register numbers; a
 * pair operation repeats this for the next registers. Loads and stores acquire a checked address
 * first and then emit the access. Paths that must leave the normal flow are CodePos values: either
 * a cold target passed in, or a fix-up returned for patching. SetCodeBuffers has to run before
 * anything is emitted.
 */
#include "common/jit/jit_assembler.h"

#include <emmintrin.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

namespace VCSMirel2JIT {

namespace {

// True is all ones, not 1, so that a comparison result works directly as the mask of
// RoutineMaskMove and RoutineNot turns it into false.
constexpr uint64_t kTrue = ~uint64_t(0);
// Access size in bytes, indexed by the low three bits of a memory type; types 0 and 4 differ in
// size (8 and 4), while 1 to 3 match 5 to 7.
constexpr uint32_t kAsmTypeBytes[8] = {8, 4, 2, 1, 4, 4, 2, 1};

inline uint64_t Bool(bool b) {
    return b ? kTrue : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Arithmetic routines

void RoutineMove(uint64_t* d, const uint64_t* s) {
    *d = *s;
}
// Selects bit by bit: a comparison's all-ones mask copies the whole source, a zero mask keeps the
// destination, and a mask of 0xFF replaces the lowest byte alone.
void RoutineMaskMove(uint64_t* d, const uint64_t* s, const uint64_t* m) {
    uint64_t nMask = *m;
    *d = (*d & ~nMask) | (*s & nMask);
}
// Ties follow the processor's rounding mode, by default to even, so 2.5 gives 2 and 3.5 gives 4. A
// plain C++ cast would truncate instead and be undefined for NaN or overflow.
void RoutineFloatToInt(uint64_t* d, const uint64_t* s) {
    // As the interpreter: to nearest, NaN and overflow give INT64_MIN.
    *d = uint64_t(_mm_cvtsd_si64(_mm_set_sd(std::bit_cast<double>(*s))));
}
void RoutineIntToFloat(uint64_t* d, const uint64_t* s) {
    *d = std::bit_cast<uint64_t>(double(int64_t(*s)));
}
// Shift counts are taken modulo 64, since C++ leaves a shift by 64 or more undefined: a count of
// 64 shifts by 0 and 65 by 1. The other shift routines do the same.
void RoutineShrImm(uint64_t* d, const uint64_t* s, int64_t n) {
    *d = *s >> (n & 63);
}
void RoutineSarImm(uint64_t* d, const uint64_t* s, int64_t n) {
    *d = uint64_t(int64_t(*s) >> (n & 63));
}
void RoutineShlImm(uint64_t* d, const uint64_t* s, int64_t n) {
    *d = *s << (n & 63);
}
// Only the low 32 bits of the immediate count, sign-extended: 0xFFFFFFFF adds -1. The sum is
// unsigned, so overflow wraps instead of being undefined.
void RoutineAddImm(uint64_t* d, const uint64_t* s, int64_t n) {
    *d = *s + uint64_t(int64_t(int32_t(n)));
}
void RoutineMulImm(uint64_t* d, const uint64_t* s, int64_t n) {
    *d = *s * uint64_t(int64_t(int32_t(n)));
}
// Unsigned subtraction keeps this defined for INT64_MIN, which negates to itself.
void RoutineNeg(uint64_t* d, const uint64_t* s) {
    *d = 0 - *s;
}
void RoutineNot(uint64_t* d, const uint64_t* s) {
    *d = ~*s;
}
// Flips the sign bit alone, so zeros and NaNs change sign too; computing 0 - x would turn +0 into
// +0.
void RoutineFloatNeg(uint64_t* d, const uint64_t* s) {
    *d = *s ^ (uint64_t(1) << 63);
}
void RoutineAdd(uint64_t* d, const uint64_t* s) {
    *d += *s;
}
void RoutineSub(uint64_t* d, const uint64_t* s) {
    *d -= *s;
}
// The low 64 bits of a product are the same for signed and unsigned operands, so one routine
// serves both.
void RoutineMul(uint64_t* d, const uint64_t* s) {
    *d *= *s;
}
// A zero divisor and INT64_MIN / -1 would raise a processor exception on x86, so both leave the
// destination as it was. Mirel2Assembler::Div emits its own checks for them ahead of the call.
void RoutineDiv(uint64_t* d, const uint64_t* s) {
    auto a = int64_t(*d);
    auto b = int64_t(*s);
    if (b != 0 && !(a == INT64_MIN && b == -1)) {
        *d = uint64_t(a / b);
    }
}
// The remainder takes the sign of the dividend: -7 and 3 give -1. INT64_MIN with -1 is excluded
// although its remainder would be 0, because the x86 division instruction faults on the quotient.
void RoutineMod(uint64_t* d, const uint64_t* s) {
    auto a = int64_t(*d);
    auto b = int64_t(*s);
    if (b != 0 && !(a == INT64_MIN && b == -1)) {
        *d = uint64_t(a % b);
    }
}
void RoutineAnd(uint64_t* d, const uint64_t* s) {
    *d &= *s;
}
void RoutineOr(uint64_t* d, const uint64_t* s) {
    *d |= *s;
}
void RoutineXor(uint64_t* d, const uint64_t* s) {
    *d ^= *s;
}
void RoutineShr(uint64_t* d, const uint64_t* s) {
    *d >>= (*s & 63);
}
// The cast to signed makes the shift copy the sign bit: -8 shifted by 1 gives -4, where RoutineShr
// would give a large positive value.
void RoutineSar(uint64_t* d, const uint64_t* s) {
    *d = uint64_t(int64_t(*d) >> (*s & 63));
}
void RoutineShl(uint64_t* d, const uint64_t* s) {
    *d <<= (*s & 63);
}
// The upper half of the source is ignored: 0x1_80000000 becomes 0xFFFFFFFF80000000.
void RoutineSignExtend32(uint64_t* d, const uint64_t* s) {
    *d = uint64_t(int64_t(int32_t(uint32_t(*s))));
}
void RoutineSignExtend16(uint64_t* d, const uint64_t* s) {
    *d = uint64_t(int64_t(int16_t(uint16_t(*s))));
}
void RoutineSignExtend8(uint64_t* d, const uint64_t* s) {
    *d = uint64_t(int64_t(int8_t(uint8_t(*s))));
}
// Of two NaN operands of a commutative operation the destination's comes
// out (quieted), as the processor's scalar SSE2 instruction with r[d] first
// gives it, and as the interpreter's arithmetic does; the order in which the
// C++ compiler hands the operands to the processor is not relied on.
uint64_t CommutativeResult(double r, uint64_t nDestination, uint64_t nSource) {
    // Bit 51 is the top fraction bit of a double; setting it makes a signalling NaN quiet and
    // keeps its sign and the rest of its payload.
    constexpr uint64_t kQuiet = uint64_t(1) << 51;
    // The destination is tested first, so it wins when both operands are NaN.
    if (std::isnan(std::bit_cast<double>(nDestination))) {
        return nDestination | kQuiet;
    }
    if (std::isnan(std::bit_cast<double>(nSource))) {
        return nSource | kQuiet;
    }
    // Reached when neither operand is NaN; a NaN that the operation itself creates, as infinity
    // minus infinity does, passes through unchanged.
    return std::bit_cast<uint64_t>(r);
}

void RoutineFloatAdd(uint64_t* d, const uint64_t* s) {
    *d = CommutativeResult(std::bit_cast<double>(*d) + std::bit_cast<double>(*s), *d, *s);
}
// Subtraction is not commutative, so its operands have a fixed order and it goes without
// CommutativeResult; RoutineFloatDiv is the same.
void RoutineFloatSub(uint64_t* d, const uint64_t* s) {
    *d = std::bit_cast<uint64_t>(std::bit_cast<double>(*d) - std::bit_cast<double>(*s));
}
void RoutineFloatMul(uint64_t* d, const uint64_t* s) {
    *d = CommutativeResult(std::bit_cast<double>(*d) * std::bit_cast<double>(*s), *d, *s);
}
void RoutineFloatDiv(uint64_t* d, const uint64_t* s) {
    *d = std::bit_cast<uint64_t>(std::bit_cast<double>(*d) / std::bit_cast<double>(*s));
}
// Multiplies the low halves into a full 64-bit product, which cannot overflow: 0xFFFFFFFF by
// itself gives 0xFFFFFFFE00000001. RoutineIMulWide reads the same bits as -1 and gives 1.
void RoutineMulWide(uint64_t* d, const uint64_t* s) {
    *d = uint64_t(uint32_t(*d)) * uint64_t(uint32_t(*s));
}
void RoutineIMulWide(uint64_t* d, const uint64_t* s) {
    *d = uint64_t(int64_t(int32_t(uint32_t(*d))) * int64_t(int32_t(uint32_t(*s))));
}
// The dividend is all 64 bits, the divisor only the low 32 of the source, so a source of
// 0x1_00000000 counts as zero and leaves the destination unchanged. The quotient is kept at 64
// bits.
void RoutineDivWide(uint64_t* d, const uint64_t* s) {
    uint64_t b = uint32_t(*s);
    if (b != 0) {
        *d /= b;
    }
}
// The divisor is sign-extended from 32 bits, so a low half of 0xFFFFFFFF is -1 and the INT64_MIN
// overflow case can occur here, unlike in RoutineDivWide.
void RoutineIDivWide(uint64_t* d, const uint64_t* s) {
    auto a = int64_t(*d);
    int64_t b = int32_t(uint32_t(*s));
    if (b != 0 && !(a == INT64_MIN && b == -1)) {
        *d = uint64_t(a / b);
    }
}
void RoutineModWide(uint64_t* d, const uint64_t* s) {
    uint64_t b = uint32_t(*s);
    if (b != 0) {
        *d %= b;
    }
}
// Guards the same two cases as RoutineIDivWide, because the processor computes quotient and
// remainder with one instruction.
void RoutineIModWide(uint64_t* d, const uint64_t* s) {
    auto a = int64_t(*d);
    int64_t b = int32_t(uint32_t(*s));
    if (b != 0 && !(a == INT64_MIN && b == -1)) {
        *d = uint64_t(a % b);
    }
}
// Comparisons overwrite their left operand with the mask, so a value needed afterwards has to be
// copied to another register first.
void RoutineCompareNe(uint64_t* d, const uint64_t* s) {
    *d = Bool(*d != *s);
}
void RoutineCompareEq(uint64_t* d, const uint64_t* s) {
    *d = Bool(*d == *s);
}
// Signed order; RoutineCompareBelow is the unsigned one. With all ones against 1, this gives true
// (-1 < 1) and Below gives false.
void RoutineCompareLt(uint64_t* d, const uint64_t* s) {
    *d = Bool(int64_t(*d) < int64_t(*s));
}
void RoutineCompareLe(uint64_t* d, const uint64_t* s) {
    *d = Bool(int64_t(*d) <= int64_t(*s));
}
void RoutineCompareGt(uint64_t* d, const uint64_t* s) {
    *d = Bool(int64_t(*d) > int64_t(*s));
}
void RoutineCompareGe(uint64_t* d, const uint64_t* s) {
    *d = Bool(int64_t(*d) >= int64_t(*s));
}
void RoutineCompareBelow(uint64_t* d, const uint64_t* s) {
    *d = Bool(*d < *s);
}
void RoutineCompareBelowEq(uint64_t* d, const uint64_t* s) {
    *d = Bool(*d <= *s);
}
// With a NaN operand this is the one float comparison that gives true; the other five give false.
// +0 and -0 compare equal.
void RoutineFloatCompareNe(uint64_t* d, const uint64_t* s) {
    *d = Bool(std::bit_cast<double>(*d) != std::bit_cast<double>(*s));
}
void RoutineFloatCompareEq(uint64_t* d, const uint64_t* s) {
    *d = Bool(std::bit_cast<double>(*d) == std::bit_cast<double>(*s));
}
// Because NaN makes both false, inverting this result with Not is not the same as
// RoutineFloatCompareGe, though it is for the integer comparisons.
void RoutineFloatCompareLt(uint64_t* d, const uint64_t* s) {
    *d = Bool(std::bit_cast<double>(*d) < std::bit_cast<double>(*s));
}
void RoutineFloatCompareLe(uint64_t* d, const uint64_t* s) {
    *d = Bool(std::bit_cast<double>(*d) <= std::bit_cast<double>(*s));
}
void RoutineFloatCompareGt(uint64_t* d, const uint64_t* s) {
    *d = Bool(std::bit_cast<double>(*d) > std::bit_cast<double>(*s));
}
void RoutineFloatCompareGe(uint64_t* d, const uint64_t* s) {
    *d = Bool(std::bit_cast<double>(*d) >= std::bit_cast<double>(*s));
}

// Erases the routine's signature, so the table does not tell two-pointer, immediate and
// three-pointer routines apart; the method that uses an entry must emit the matching kind of call.
#define JIT_R(f) reinterpret_cast<const void*>(&f)
// The order must follow the ROUTINE_ constants, which index this table. A missing line would shift
// the later entries and leave a null at the end without any compile error; a surplus one fails to
// compile.
const void* const g_routineTable[ROUTINE_COUNT] = {
    JIT_R(RoutineMove),
    JIT_R(RoutineMaskMove),
    JIT_R(RoutineFloatToInt),
    JIT_R(RoutineIntToFloat),
    JIT_R(RoutineShrImm),
    JIT_R(RoutineSarImm),
    JIT_R(RoutineShlImm),
    JIT_R(RoutineAddImm),
    JIT_R(RoutineMulImm),
    JIT_R(RoutineNeg),
    JIT_R(RoutineNot),
    JIT_R(RoutineFloatNeg),
    JIT_R(RoutineAdd),
    JIT_R(RoutineSub),
    JIT_R(RoutineMul),
    JIT_R(RoutineDiv),
    JIT_R(RoutineMod),
    JIT_R(RoutineAnd),
    JIT_R(RoutineOr),
    JIT_R(RoutineXor),
    JIT_R(RoutineShr),
    JIT_R(RoutineSar),
    JIT_R(RoutineShl),
    JIT_R(RoutineSignExtend32),
    JIT_R(RoutineSignExtend16),
    JIT_R(RoutineSignExtend8),
    JIT_R(RoutineFloatAdd),
    JIT_R(RoutineFloatSub),
    JIT_R(RoutineFloatMul),
    JIT_R(RoutineFloatDiv),
    JIT_R(RoutineMulWide),
    JIT_R(RoutineIMulWide),
    JIT_R(RoutineDivWide),
    JIT_R(RoutineIDivWide),
    JIT_R(RoutineModWide),
    JIT_R(RoutineIModWide),
    JIT_R(RoutineCompareNe),
    JIT_R(RoutineCompareEq),
    JIT_R(RoutineCompareLt),
    JIT_R(RoutineCompareLe),
    JIT_R(RoutineCompareGt),
    JIT_R(RoutineCompareGe),
    JIT_R(RoutineCompareBelow),
    JIT_R(RoutineCompareBelowEq),
    JIT_R(RoutineFloatCompareNe),
    JIT_R(RoutineFloatCompareEq),
    JIT_R(RoutineFloatCompareLt),
    JIT_R(RoutineFloatCompareLe),
    JIT_R(RoutineFloatCompareGt),
    JIT_R(RoutineFloatCompareGe),
};
#undef JIT_R

// ---------------------------------------------------------------------------
// Mirel2Assembler: state

Mirel2Assembler::Mirel2Assembler() {
    // The size comes from the member, so m_routines has to stay as large as g_routineTable.
    std::memcpy(m_routines, g_routineTable, sizeof(m_routines));
    // Tables e1 to e5 land at indexes 0 to 4, the order GetExtension relies on when it subtracts
    // 0xE1 from the prefix. A null entry marks an empty slot.
    const VCSMirel2Processor::EXTENSION_TABLES& t = VCSMirel2Processor::GetExtensionTables();
    for (uint32_t i = 0; i < 256; ++i) {
        m_extensions[0][i] = reinterpret_cast<const void*>(t.e1[i]);
        m_extensions[1][i] = reinterpret_cast<const void*>(t.e2[i]);
        m_extensions[2][i] = reinterpret_cast<const void*>(t.e3[i]);
        m_extensions[3][i] = reinterpret_cast<const void*>(t.e4[i]);
        m_extensions[4][i] = reinterpret_cast<const void*>(t.e5[i]);
    }
    // memset stores the marker in each byte, which works because a map entry is a single byte.
    std::memset(m_tlbMap, TLB_UNBOUND, sizeof(m_tlbMap));
    m_tlbOwner[0] = m_tlbOwner[1] = -1;
}

Mirel2Assembler::~Mirel2Assembler() = default;

// Both m_pCode and m_pOwnCode start at pOwn; the cold buffer is only noted. The destructor
// releases neither, so the buffers stay with the caller and must outlive their use here.
void Mirel2Assembler::SetCodeBuffers(CodeBuffer* pOwn, CodeBuffer* pCold) {
    m_pCode = m_pOwnCode = pOwn;
    m_pColdCode = pCold;
}

// The range test keeps the table index within 0 to 4: prefix 0xE3 reads table 2, while 0xE0 or
// 0xE6 gives null, the same answer as an empty slot.
const void* Mirel2Assembler::GetExtension(uint8_t nPrefix, uint8_t nSub) const {
    if (nPrefix < 0xE1 || nPrefix > 0xE5) {
        return nullptr;
    }
    return m_extensions[nPrefix - 0xE1][nSub];
}

bool Mirel2Assembler::HasExtension(uint8_t nPrefix, uint8_t nSub) const {
    return GetExtension(nPrefix, nSub) != nullptr;
}

// The routine works on registers in memory through pointers, so the flush has to be emitted before
// the call.
void Mirel2Assembler::CallTable2(uint32_t k, uint32_t d, uint32_t s) {
    FlushRegisters();
    CallRoutine2(m_routines[k], d, s);
}

// The halves run one after the other: with d = 5 and s = 4 the second reads the register 5 that
// the first has just written.
void Mirel2Assembler::CallTable2Pair(uint32_t k, uint32_t d, uint32_t s, bool bPair) {
    CallTable2(k, d, s);
    if (bPair) {
        CallTable2(k, d + 1, s + 1);
    }
}

// Both halves get the same immediate; only the register numbers advance.
void Mirel2Assembler::CallTableImmPair(uint32_t k, uint32_t d, uint32_t s, int32_t nValue,
                                       bool bPair) {
    FlushRegisters();
    CallRoutineImm(m_routines[k], d, s, nValue);
    if (bPair) {
        FlushRegisters();
        CallRoutineImm(m_routines[k], d + 1, s + 1, nValue);
    }
}

// ---------------------------------------------------------------------------
// Memory

CodePos Mirel2Assembler::CheckFrameRange(int32_t nMin, int32_t nMax, CodePos pCold) {
    RangeRecord range;
    range.m_nMin = nMin;
    range.m_nMax = nMax;
    CodePos pFixup = BindAddressRegister(FrameAddressSlot(), 9, &range, pCold);
    WidenRangeCheck(&range, nMin, nMax);
    return pFixup;
}

CodePos Mirel2Assembler::AccessOutOfReach() {
    // The access's end lies past what a 32-bit displacement reaches: no range
    // check or operand can express it, so the fault path (which runs the
    // instruction the interpreter's way) always takes it.
    FlushRegisters();
    // The jump has no target yet; it is returned like a failed range check, so Load and Store
    // patch it to the cold code by the same path.
    return EmitJump(nullptr);
}

CodePos Mirel2Assembler::LoadMemory(uint32_t r, int32_t nBase, int32_t nIndex, int32_t nScale,
                                    int32_t nDisplacement, uint32_t nType, bool bPair) {
    // Masking with 7 keeps the index inside the eight-entry table whatever the upper bits of the
    // type hold.
    int32_t nSize = int32_t(kAsmTypeBytes[nType & 7]);
    // Only the 8-byte type 0 doubles its range for a pair: at displacement 16 a pair covers 16 up
    // to, not including, 32.
    if (bPair && (nType & 7) == 0) {
        nSize *= 2;
    }
    // The sum is taken in 64 bits because it can overflow an int32_t. With 8 bytes, displacement
    // 0x7FFFFFF7 ends at exactly INT32_MAX and passes; 0x7FFFFFF8 is out of reach. The test also
    // makes the 32-bit sum below valid.
    if (int64_t(nDisplacement) + nSize > int64_t(INT32_MAX)) {
        return AccessOutOfReach();
    }
    // Stays null unless acquiring the address sets a branch to patch, so callers must test it.
    CodePos pFixup = nullptr;
    int32_t nEntry =
        AcquireAddress(nBase, nIndex, nScale, nDisplacement, nDisplacement + nSize, &pFixup);
    EmitLoad(r, nEntry, nDisplacement, nType, bPair);
    return pFixup;
}

// Works as LoadMemory does, with the same size and reach rules; the address is acquired before the
// store is emitted.
CodePos Mirel2Assembler::StoreMemory(uint32_t r, int32_t nBase, int32_t nIndex, int32_t nScale,
                                     int32_t nDisplacement, uint32_t nType, bool bPair) {
    int32_t nSize = int32_t(kAsmTypeBytes[nType & 7]);
    if (bPair && (nType & 7) == 0) {
        nSize *= 2;
    }
    if (int64_t(nDisplacement) + nSize > int64_t(INT32_MAX)) {
        return AccessOutOfReach();
    }
    CodePos pFixup = nullptr;
    int32_t nEntry =
        AcquireAddress(nBase, nIndex, nScale, nDisplacement, nDisplacement + nSize, &pFixup);
    EmitStore(r, nEntry, nDisplacement, nType, bPair);
    return pFixup;
}

namespace {
// Drops what an addressing form lacks.
void DecomposeForm(uint32_t nForm, int32_t& nIndex, int32_t& nScale, int32_t& nDisplacement) {
    switch (nForm) {
        case 0:
            nIndex = -1;
            nScale = 0;
            nDisplacement = 0;
            break;
        case 1:
            nIndex = -1;
            nScale = 0;
            break;
        case 2:
            nDisplacement = 0;
            break;
        default:
            break;
    }
}
}  // namespace

CodePos Mirel2Assembler::Load(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                              int32_t nBase, int32_t nIndex, int32_t nScale, int32_t nDisplacement,
                              bool bPair) {
    DecomposeForm(nForm, nIndex, nScale, nDisplacement);
    CodePos pFixup = LoadMemory(r, nBase, nIndex, nScale, nDisplacement, nType, bPair);
    // With a null pCold the fix-up stays unpatched and the caller has to patch it. It is returned
    // in either case.
    if (pFixup != nullptr && pCold != nullptr) {
        PatchBranch(pFixup, pCold);
    }
    return pFixup;
}

CodePos Mirel2Assembler::Store(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                               int32_t nBase, int32_t nIndex, int32_t nScale, int32_t nDisplacement,
                               bool bPair) {
    DecomposeForm(nForm, nIndex, nScale, nDisplacement);
    CodePos pFixup = StoreMemory(r, nBase, nIndex, nScale, nDisplacement, nType, bPair);
    if (pFixup != nullptr && pCold != nullptr) {
        PatchBranch(pFixup, pCold);
    }
    return pFixup;
}

CodePos Mirel2Assembler::LoadFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                                   int32_t nIndex, int32_t nScale, int32_t nDisplacement,
                                   bool bPair) {
    // Forms mean something else here than in Load: form 1 is the one that keeps the index, and the
    // displacement is kept in every form.
    if (nForm != 1) {
        nIndex = -1;
        nScale = 0;
    }
    CodePos pFixup = LoadMemory(r, 9, nIndex, nScale, nDisplacement, nType, bPair);
    if (pFixup != nullptr && pCold != nullptr) {
        PatchBranch(pFixup, pCold);
    }
    return pFixup;
}

// Uses the form rule of LoadFrame, not that of Store.
CodePos Mirel2Assembler::StoreFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                                    int32_t nIndex, int32_t nScale, int32_t nDisplacement,
                                    bool bPair) {
    if (nForm != 1) {
        nIndex = -1;
        nScale = 0;
    }
    CodePos pFixup = StoreMemory(r, 9, nIndex, nScale, nDisplacement, nType, bPair);
    if (pFixup != nullptr && pCold != nullptr) {
        PatchBranch(pFixup, pCold);
    }
    return pFixup;
}

// ---------------------------------------------------------------------------
// Register operations through routines

void Mirel2Assembler::Move(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_MOVE, d, s, bPair);
}
// A pair advances the mask register too, so each half is selected by its own mask, as a pair
// comparison leaves them in d and d + 1.
void Mirel2Assembler::MaskMove(uint32_t d, uint32_t s, uint32_t m, bool bPair) {
    FlushRegisters();
    CallRoutine3(m_routines[ROUTINE_MASK_MOVE], d, s, m);
    if (bPair) {
        FlushRegisters();
        CallRoutine3(m_routines[ROUTINE_MASK_MOVE], d + 1, s + 1, m + 1);
    }
}
void Mirel2Assembler::ConvertFloatToInt(uint32_t d, uint32_t s) {
    CallTable2(ROUTINE_FLOAT_TO_INT, d, s);
}
void Mirel2Assembler::ConvertIntToFloat(uint32_t d, uint32_t s) {
    CallTable2(ROUTINE_INT_TO_FLOAT, d, s);
}
void Mirel2Assembler::ShiftRightLogicalImm(uint32_t d, uint32_t s, uint32_t n, bool bPair) {
    CallTableImmPair(ROUTINE_SHR_IMM, d, s, int32_t(n), bPair);
}
void Mirel2Assembler::ShiftRightArithImm(uint32_t d, uint32_t s, uint32_t n, bool bPair) {
    CallTableImmPair(ROUTINE_SAR_IMM, d, s, int32_t(n), bPair);
}
void Mirel2Assembler::ShiftLeftImm(uint32_t d, uint32_t s, uint32_t n, bool bPair) {
    CallTableImmPair(ROUTINE_SHL_IMM, d, s, int32_t(n), bPair);
}
void Mirel2Assembler::AddImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) {
    CallTableImmPair(ROUTINE_ADD_IMM, d, s, nValue, bPair);
}
void Mirel2Assembler::MulImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) {
    CallTableImmPair(ROUTINE_MUL_IMM, d, s, nValue, bPair);
}
// Works on register 8 and ignores its first argument. The check is emitted after the addition, so
// it sees the new value, and only for a negative amount; otherwise nothing can fail and null is
// returned.
CodePos Mirel2Assembler::AddStackPointer(uint32_t, int32_t nValue) {
    FlushRegisters();
    CallRoutineImm(m_routines[ROUTINE_ADD_IMM], 8, 8, nValue);
    return nValue < 0 ? EmitStackCheck(-1, 0, nullptr) : nullptr;
}
// Source and destination may be one register because the routine reads its operand before it
// stores the result.
void Mirel2Assembler::Negate(uint32_t r) {
    CallTable2(ROUTINE_NEG, r, r);
}
void Mirel2Assembler::Not(uint32_t r) {
    CallTable2(ROUTINE_NOT, r, r);
}
void Mirel2Assembler::FloatNegate(uint32_t r) {
    CallTable2(ROUTINE_FLOAT_NEG, r, r);
}
void Mirel2Assembler::Add(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_ADD, d, s, bPair);
}
void Mirel2Assembler::Sub(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_SUB, d, s, bPair);
}
void Mirel2Assembler::Mul(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_MUL, d, s, bPair);
}
// The checks must precede the call, since RoutineDiv leaves d unchanged in these cases and reports
// nothing. Flushing before the checks means a branch to pCold leaves with the registers already
// written back.
void Mirel2Assembler::Div(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    EmitZeroCheck64(s, pCold);
    EmitDivideOverflowCheck(d, s, false, pCold);
    CallTable2(ROUTINE_DIV, d, s);
}
void Mirel2Assembler::Mod(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    EmitZeroCheck64(s, pCold);
    EmitDivideOverflowCheck(d, s, false, pCold);
    CallTable2(ROUTINE_MOD, d, s);
}
void Mirel2Assembler::And(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_AND, d, s, bPair);
}
void Mirel2Assembler::Or(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_OR, d, s, bPair);
}
void Mirel2Assembler::Xor(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_XOR, d, s, bPair);
}
void Mirel2Assembler::ShiftRightLogical(uint32_t d, uint32_t s, bool bPair) {
    CallTable2(ROUTINE_SHR, d, s);
    if (bPair) {
        CallTable2(ROUTINE_SHR, d + 1, s);  // the count register stays
    }
}
// Does not use CallTable2Pair, which would take the second count from s + 1; both halves share s.
// ShiftLeft does likewise.
void Mirel2Assembler::ShiftRightArith(uint32_t d, uint32_t s, bool bPair) {
    CallTable2(ROUTINE_SAR, d, s);
    if (bPair) {
        CallTable2(ROUTINE_SAR, d + 1, s);
    }
}
void Mirel2Assembler::ShiftLeft(uint32_t d, uint32_t s, bool bPair) {
    CallTable2(ROUTINE_SHL, d, s);
    if (bPair) {
        CallTable2(ROUTINE_SHL, d + 1, s);
    }
}
void Mirel2Assembler::SignExtend32(uint32_t d, uint32_t s) {
    CallTable2(ROUTINE_SIGN_EXTEND32, d, s);
}
void Mirel2Assembler::SignExtend16(uint32_t d, uint32_t s) {
    CallTable2(ROUTINE_SIGN_EXTEND16, d, s);
}
void Mirel2Assembler::SignExtend8(uint32_t d, uint32_t s) {
    CallTable2(ROUTINE_SIGN_EXTEND8, d, s);
}
void Mirel2Assembler::FloatAdd(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_ADD, d, s, bPair);
}
void Mirel2Assembler::FloatSub(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_SUB, d, s, bPair);
}
void Mirel2Assembler::FloatMul(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_MUL, d, s, bPair);
}
void Mirel2Assembler::FloatDiv(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_DIV, d, s, bPair);
}
void Mirel2Assembler::MulWide(uint32_t d, uint32_t s) {
    CallTable2(ROUTINE_MUL_WIDE, d, s);
}
void Mirel2Assembler::IMulWide(uint32_t d, uint32_t s) {
    CallTable2(ROUTINE_IMUL_WIDE, d, s);
}
// Only the low 32 bits of s are checked for zero, matching the divisor RoutineDivWide uses.
// Unsigned division cannot overflow, so no second check is needed.
void Mirel2Assembler::DivWide(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    EmitZeroCheck32(s, pCold);
    CallTable2(ROUTINE_DIV_WIDE, d, s);
}
void Mirel2Assembler::IDivWide(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    EmitZeroCheck32(s, pCold);
    // Passing true selects the check for a 32-bit divisor; Div and Mod pass false for their 64-bit
    // one.
    EmitDivideOverflowCheck(d, s, true, pCold);
    CallTable2(ROUTINE_IDIV_WIDE, d, s);
}
void Mirel2Assembler::ModWide(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    EmitZeroCheck32(s, pCold);
    CallTable2(ROUTINE_MOD_WIDE, d, s);
}
void Mirel2Assembler::IModWide(CodePos pCold, uint32_t d, uint32_t s) {
    FlushRegisters();
    EmitZeroCheck32(s, pCold);
    EmitDivideOverflowCheck(d, s, true, pCold);
    CallTable2(ROUTINE_IMOD_WIDE, d, s);
}
// A pair yields two separate masks in d and d + 1; they are not combined into one answer.
void Mirel2Assembler::CompareNe(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_COMPARE_NE, d, s, bPair);
}
void Mirel2Assembler::CompareEq(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_COMPARE_EQ, d, s, bPair);
}
void Mirel2Assembler::CompareLt(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_COMPARE_LT, d, s, bPair);
}
void Mirel2Assembler::CompareLe(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_COMPARE_LE, d, s, bPair);
}
void Mirel2Assembler::CompareGt(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_COMPARE_GT, d, s, bPair);
}
void Mirel2Assembler::CompareGe(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_COMPARE_GE, d, s, bPair);
}
void Mirel2Assembler::CompareBelow(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_COMPARE_BELOW, d, s, bPair);
}
void Mirel2Assembler::CompareBelowEq(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_COMPARE_BELOW_EQ, d, s, bPair);
}
void Mirel2Assembler::FloatCompareNe(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_COMPARE_NE, d, s, bPair);
}
void Mirel2Assembler::FloatCompareEq(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_COMPARE_EQ, d, s, bPair);
}
void Mirel2Assembler::FloatCompareLt(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_COMPARE_LT, d, s, bPair);
}
void Mirel2Assembler::FloatCompareLe(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_COMPARE_LE, d, s, bPair);
}
void Mirel2Assembler::FloatCompareGt(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_COMPARE_GT, d, s, bPair);
}
void Mirel2Assembler::FloatCompareGe(uint32_t d, uint32_t s, bool bPair) {
    CallTable2Pair(ROUTINE_FLOAT_COMPARE_GE, d, s, bPair);
}

// ---------------------------------------------------------------------------
// Control transfer and TLB bindings

CodePos Mirel2Assembler::Jump() {
    return EmitJump(nullptr);
}
// Comparison results are all ones or all zeros, so testing a single bit is enough to tell them
// apart. No target is given, so the caller patches the returned position.
CodePos Mirel2Assembler::BranchIfClear(uint32_t r) {
    return EmitBranchOnBit(r, false, nullptr);
}
CodePos Mirel2Assembler::BranchIfSet(uint32_t r) {
    return EmitBranchOnBit(r, true, nullptr);
}

// Emits nothing and returns false; the CodePos argument is not written, so it holds no result
// afterwards.
bool Mirel2Assembler::AdjustStack(int32_t, CodePos*) {
    return false;
}

// Records the binding in both directions, register to slot and slot to register, and emits no
// code, hence the null fix-up. Two slots exist: nSlot is reduced to its lowest bit, so 3 means
// slot 1.
CodePos Mirel2Assembler::PrefetchTlb(uint32_t nSlot, uint32_t r) {
    m_tlbMap[r & 255] = uint8_t(nSlot & 1);
    m_tlbOwner[nSlot & 1] = int32_t(r & 255);
    return nullptr;
}

// Clears both directions without checking that they belong together, so it needs the same slot and
// register that were given to PrefetchTlb.
void Mirel2Assembler::UnfetchTlb(uint32_t nSlot, uint32_t r) {
    m_tlbMap[r & 255] = TLB_UNBOUND;
    m_tlbOwner[nSlot & 1] = -1;
}

// ---------------------------------------------------------------------------
// Extensions. The compiler never reaches these with an empty slot (it exits
// to the interpreter instead); an empty slot emits nothing here.

void Mirel2Assembler::FloatFunction(uint32_t nSub, uint32_t d, uint32_t s) {
    const void* p = m_extensions[0][nSub & 255];
    if (p != nullptr) {
        FlushRegisters();
        CallRoutine2(p, d, s);
    }
}

void Mirel2Assembler::PackedInteger(uint32_t nSub, uint32_t d, uint32_t s, bool bPair) {
    const void* p = m_extensions[1][nSub & 255];
    if (p == nullptr) {
        return;
    }
    FlushRegisters();
    CallRoutine2(p, d, s);
    if (bPair) {
        // Sub-codes 0x20 to 0x37 use one source register for both halves: 0x2B masks to 0x28 and
        // reads s twice, while 0x38 is outside and goes on to s + 1.
        uint32_t nGroup = nSub & 0xF8;
        bool bSharedSource = nGroup == 0x20 || nGroup == 0x28 || nGroup == 0x30;
        FlushRegisters();
        CallRoutine2(p, d + 1, bSharedSource ? s : s + 1);
    }
}

void Mirel2Assembler::PackedShiftImm(uint32_t nSub, uint32_t d, uint32_t s, uint32_t nValue,
                                     bool bPair) {
    const void* p = m_extensions[2][nSub & 255];
    if (p == nullptr) {
        return;
    }
    FlushRegisters();
    // The immediate is a single byte: 0x105 is passed as 5, to both halves of a pair alike.
    CallRoutineImm(p, d, s, int32_t(nValue & 255));
    if (bPair) {
        FlushRegisters();
        CallRoutineImm(p, d + 1, s + 1, int32_t(nValue & 255));
    }
}

// Has no pair flag and uses the wide call form, so routines in this table must match that
// signature, not the one CallRoutine2 expects.
void Mirel2Assembler::VectorFloat(uint32_t nSub, uint32_t d, uint32_t s) {
    const void* p = m_extensions[3][nSub & 255];
    if (p != nullptr) {
        FlushRegisters();
        CallRoutineWide(p, d, s);
    }
}

// Table e5 has yet another call form, which passes two register numbers and an immediate cut to
// its low byte.
void Mirel2Assembler::VectorExtra(uint32_t nSub, uint32_t a, uint32_t b, uint32_t nValue) {
    const void* p = m_extensions[4][nSub & 255];
    if (p != nullptr) {
        FlushRegisters();
        CallRoutineContext(p, a, b, int32_t(nValue & 255));
    }
}

}  // namespace VCSMirel2JIT
