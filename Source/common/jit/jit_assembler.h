// The code-generation interface between the native compiler, which knows the
// VM's instruction set, and the concrete x86-64 assemblers, which know the
// host.
//
// Mirel2Assembler has one virtual operation per kind of VM instruction,
// built on a layer of emit primitives. The base class implements every
// instruction that has a portable form as a call of an arithmetic routine
// (a small host function performing one VM operation on VM registers in the
// context); a concrete assembler supplies the primitives (entry and exit,
// routine calls, address handling, branches) and overrides instructions
// where it emits faster inline code.
//
// Conventions of generated code (x86-64, System V):
// - an entry stub is called as routine(context) with the context in rdi;
//   generated code keeps the context in rbx and reaches VM register n at
//   [rbx + 8n], every other context field at its offsetof;
// - arithmetic routines are called with up to four arguments in rdi, rsi,
//   rdx, rcx; the caller removes nothing; rsp is 16-byte aligned at every
//   call; routines are reached through their 64-bit address.
//
// Host code positions, branch targets and fix-ups are host addresses (a
// fix-up is the address of a 4-byte rel32 field still to be patched; null
// for none). A cold target is an address in the cold code buffer (null for
// none).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/jit/jit_code_buffer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_extension.h"
#include "common/vm/vcs_native_binding.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2JIT {

using CodePos = uint8_t*;
using VMContext = VCSMirel2Processor::Context;

// The arithmetic routines. Each writes its 64-bit result into *pDst;
// comparisons give all ones for true and 0 for false.
using Routine2 = void (*)(uint64_t* pDst, const uint64_t* pSrc);
using Routine3 = void (*)(uint64_t* pDst, const uint64_t* pSrc, const uint64_t* pThird);
using RoutineImm = void (*)(uint64_t* pDst, const uint64_t* pSrc, int64_t nValue);

enum RoutineIndex : uint32_t {
    ROUTINE_MOVE = 0,
    ROUTINE_MASK_MOVE,
    ROUTINE_FLOAT_TO_INT,
    ROUTINE_INT_TO_FLOAT,
    ROUTINE_SHR_IMM,
    ROUTINE_SAR_IMM,
    ROUTINE_SHL_IMM,
    ROUTINE_ADD_IMM,
    ROUTINE_MUL_IMM,
    ROUTINE_NEG,
    ROUTINE_NOT,  // 10
    ROUTINE_FLOAT_NEG,
    ROUTINE_ADD,
    ROUTINE_SUB,
    ROUTINE_MUL,
    ROUTINE_DIV,
    ROUTINE_MOD,
    ROUTINE_AND,
    ROUTINE_OR,
    ROUTINE_XOR,
    ROUTINE_SHR,  // 20
    ROUTINE_SAR,
    ROUTINE_SHL,
    ROUTINE_SIGN_EXTEND32,
    ROUTINE_SIGN_EXTEND16,
    ROUTINE_SIGN_EXTEND8,
    ROUTINE_FLOAT_ADD,
    ROUTINE_FLOAT_SUB,
    ROUTINE_FLOAT_MUL,
    ROUTINE_FLOAT_DIV,
    ROUTINE_MUL_WIDE,  // 30
    ROUTINE_IMUL_WIDE,
    ROUTINE_DIV_WIDE,
    ROUTINE_IDIV_WIDE,
    ROUTINE_MOD_WIDE,
    ROUTINE_IMOD_WIDE,
    ROUTINE_COMPARE_NE,
    ROUTINE_COMPARE_EQ,
    ROUTINE_COMPARE_LT,
    ROUTINE_COMPARE_LE,
    ROUTINE_COMPARE_GT,  // 40
    ROUTINE_COMPARE_GE,
    ROUTINE_COMPARE_BELOW,
    ROUTINE_COMPARE_BELOW_EQ,
    ROUTINE_FLOAT_COMPARE_NE,
    ROUTINE_FLOAT_COMPARE_EQ,
    ROUTINE_FLOAT_COMPARE_LT,
    ROUTINE_FLOAT_COMPARE_LE,
    ROUTINE_FLOAT_COMPARE_GT,
    ROUTINE_FLOAT_COMPARE_GE,
    ROUTINE_COUNT  // 50
};

QGX_EXPORT void RoutineMove(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineMaskMove(uint64_t* d, const uint64_t* s, const uint64_t* m);
QGX_EXPORT void RoutineFloatToInt(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineIntToFloat(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineShrImm(uint64_t* d, const uint64_t* s, int64_t n);
QGX_EXPORT void RoutineSarImm(uint64_t* d, const uint64_t* s, int64_t n);
QGX_EXPORT void RoutineShlImm(uint64_t* d, const uint64_t* s, int64_t n);
QGX_EXPORT void RoutineAddImm(uint64_t* d, const uint64_t* s, int64_t n);
QGX_EXPORT void RoutineMulImm(uint64_t* d, const uint64_t* s, int64_t n);
QGX_EXPORT void RoutineNeg(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineNot(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatNeg(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineAdd(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineSub(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineMul(uint64_t* d, const uint64_t* s);
// Division routines are only reached after the generated checks (zero
// divisor, INT64_MIN / -1); on such operands they leave d unchanged.
QGX_EXPORT void RoutineDiv(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineMod(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineAnd(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineOr(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineXor(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineShr(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineSar(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineShl(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineSignExtend32(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineSignExtend16(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineSignExtend8(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatAdd(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatSub(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatMul(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatDiv(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineMulWide(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineIMulWide(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineDivWide(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineIDivWide(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineModWide(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineIModWide(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineCompareNe(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineCompareEq(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineCompareLt(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineCompareLe(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineCompareGt(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineCompareGe(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineCompareBelow(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineCompareBelowEq(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatCompareNe(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatCompareEq(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatCompareLt(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatCompareLe(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatCompareGt(uint64_t* d, const uint64_t* s);
QGX_EXPORT void RoutineFloatCompareGe(uint64_t* d, const uint64_t* s);

// The 50 routines by index.
QGX_EXPORT extern const void* const g_routineTable[ROUTINE_COUNT];

// The range check of one cached address: where the emitted check keeps its
// immediates (null while none was emitted), and the byte range relative to
// the translated address that it covers. A concrete assembler may use the
// two spare fields as it needs.
struct RangeRecord {
    uint8_t* m_pMinField = nullptr;
    uint8_t* m_pSizeField = nullptr;
    int32_t m_nMin = 0;
    int32_t m_nMax = 0;
    uint8_t* m_pSpare0 = nullptr;
    uint8_t* m_pSpare1 = nullptr;
};

// Number of extension tables (prefixes E1 to E5).
constexpr uint32_t EXTENSION_TABLE_COUNT = 5;
constexpr uint8_t TLB_UNBOUND = 255;

class QGX_EXPORT Mirel2Assembler {
public:
    Mirel2Assembler();
    Mirel2Assembler(const Mirel2Assembler&) = delete;
    Mirel2Assembler& operator=(const Mirel2Assembler&) = delete;

    // --- the interface, in slot order ---
    virtual ~Mirel2Assembler();
    virtual void Reserved1(int32_t, int32_t) {}
    virtual void Reserved2(int32_t, int32_t) {}
    virtual void Reserved3(int32_t, int32_t) {}
    virtual void Reserved4(int32_t, int32_t) {}

    // Routine calls: routine(&r[a], &r[a]) ... routine(context, &r[a], &r[b], value).
    virtual void CallRoutine1(const void* pRoutine, uint32_t a) = 0;
    virtual void CallRoutine2(const void* pRoutine, uint32_t a, uint32_t b) = 0;
    virtual void CallRoutineWide(const void* pRoutine, uint32_t a, uint32_t b) = 0;
    virtual void CallRoutine3(const void* pRoutine, uint32_t a, uint32_t b, uint32_t c) = 0;
    virtual void CallRoutineImm(const void* pRoutine, uint32_t a, uint32_t b, int32_t nValue) = 0;
    virtual void CallRoutineContext(const void* pRoutine, uint32_t a, uint32_t b,
                                    int64_t nValue) = 0;
    // A system call (D6) whose native's inline variant is called from the
    // code itself: pPrepare(context, nPacked) gives the variant and its
    // slots (rax, rdx) or a null variant; the variant is called on
    // (context, slots), and pFinish(context, text) when its text is not
    // null; with a null variant pSlow(context, 0, 0, nPacked) makes the
    // call. Here: pSlow as CallRoutineContext calls it.
    virtual void CallInlineNative(const void* pPrepare, const void* pFinish, const void* pSlow,
                                  int64_t nPacked) {
        (void)pPrepare;
        (void)pFinish;
        CallRoutineContext(pSlow, 0, 0, nPacked);
    }
    // An element access whose array, index and (for a store) value the VM
    // code pushes (rArray to the first slot, rIndex to the second, rValue
    // to the third) just before the element native's call at nCallAddress
    // (native index nIndex) and drops just after it, made from the
    // registers without the pushes (see X86GenericAssembler::
    // EmitElementAccess). nStart: the push's address; nAfter: the
    // instruction after the drop; pInterpretFirst: the interpreter's
    // routine for the push. bCellKnown: an earlier access through the
    // same native in this block checked the site's binding. False, with
    // nothing emitted, when the assembler does not make it.
    virtual bool EmitElementAccess(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                                   uint32_t rArray, uint32_t rIndex, uint32_t rValue,
                                   uint32_t nIndex, uint32_t nStart, uint32_t nCallAddress,
                                   uint32_t nAfter, const void* pInterpretFirst, bool bCellKnown) {
        (void)d;
        (void)rArray;
        (void)rIndex;
        (void)rValue;
        (void)nIndex;
        (void)nStart;
        (void)nCallAddress;
        (void)nAfter;
        (void)pInterpretFirst;
        (void)bCellKnown;
        return false;
    }
    // Forgets the member a member access left known (see X86GenericAssembler::
    // EmitElementAccess): called before code that may change an object's
    // members or enter the code from elsewhere.
    virtual void ForgetMemberSite() {}
    // The name of the member access EmitElementAccess makes next, when the
    // compiler knows the constant its register holds.
    virtual void SetMemberName(bool bKnown, uint64_t nName) {
        (void)bKnown;
        (void)nName;
    }
    // The words below the stack's top the next method code site takes
    // that the compiler knows (bit i of nMask: word i is pValues[i]; the
    // same at every run of the site, which no other way reaches).
    virtual void SetKnownMethodWords(uint32_t nMask, const uint64_t* pValues) {
        (void)nMask;
        (void)pValues;
    }
    // Forgets the host state a call destroys.
    virtual void AfterRoutineCall() = 0;
    // Entry-stub prologue (also re-establishes kept TLB bindings).
    virtual void EmitEntry() = 0;
    virtual void ReloadTlbBindings() = 0;
    // Stores the VM address as the IP offset (unless it is -1) and returns
    // to the interpreter.
    virtual void EmitExit(int64_t nAddress) = 0;
    virtual void FlushRegisters() = 0;
    virtual void SpillRegisters() = 0;
    virtual void FlushRegister(uint32_t r) = 0;
    virtual void ReloadRegisters() = 0;
    virtual void ResetRegisters() = 0;
    // A block starts at the current position (code may jump or be entered
    // here): forgets what host registers were known to hold.
    virtual void BeginBlock() {}
    virtual void DiscardRegister(uint32_t r) = 0;
    virtual void InvalidateRegisters() = 0;
    // The address-cache entry of the frame base.
    virtual int32_t FrameAddressSlot() = 0;
    // r changed: drops what was derived from it.
    virtual void RegisterWritten(uint32_t r) = 0;
    virtual CodePos BindAddressRegister(int32_t nEntry, uint32_t r, RangeRecord* pRange,
                                        CodePos pCold) = 0;
    virtual void WidenRangeCheck(RangeRecord* pRange, int32_t nMin, int32_t nMax) = 0;
    // index -1 for none; the fix-up of an emitted check goes to *ppFixup.
    virtual int32_t AcquireAddress(int32_t nBase, int32_t nIndex, int32_t nScale, int32_t nMin,
                                   int32_t nMax, CodePos* ppFixup) = 0;
    // Atomically ORs the mask into the context's flag word.
    virtual void EmitRaiseFlags(uint32_t nMask) = 0;
    virtual CodePos EmitStackCheck(int32_t nRegisterOut, int32_t nDelta, CodePos pCold) = 0;
    // Jump to the cold target when r (its low 32 bits) is 0.
    virtual void EmitZeroCheck64(uint32_t r, CodePos pCold) = 0;
    virtual void EmitZeroCheck32(uint32_t r, CodePos pCold) = 0;
    virtual void EmitLoad(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                          bool bPair) = 0;
    virtual void EmitStore(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                           bool bPair) = 0;
    virtual CodePos EmitJump(CodePos pTarget) = 0;
    virtual CodePos EmitBranchOnBit(uint32_t r, bool bWhenSet, CodePos pTarget) = 0;
    virtual CodePos EmitInterruptCheck(CodePos pCold) = 0;
    // Stores target - (fix-up + 4) at the fix-up.
    virtual void PatchBranch(CodePos pFixup, CodePos pTarget) = 0;

    virtual CodePos CheckFrameRange(int32_t nMin, int32_t nMax, CodePos pCold);
    // The fault exit of an access whose end (displacement + size) does not
    // fit 32 signed bits: an unconditional jump to be patched like a failed
    // range check.
    CodePos AccessOutOfReach();
    virtual CodePos LoadMemory(uint32_t r, int32_t nBase, int32_t nIndex, int32_t nScale,
                               int32_t nDisplacement, uint32_t nType, bool bPair);
    virtual CodePos StoreMemory(uint32_t r, int32_t nBase, int32_t nIndex, int32_t nScale,
                                int32_t nDisplacement, uint32_t nType, bool bPair);
    virtual CodePos Load(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r, int32_t nBase,
                         int32_t nIndex, int32_t nScale, int32_t nDisplacement, bool bPair);
    virtual CodePos Store(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r, int32_t nBase,
                          int32_t nIndex, int32_t nScale, int32_t nDisplacement, bool bPair);
    virtual CodePos LoadFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                              int32_t nIndex, int32_t nScale, int32_t nDisplacement, bool bPair);
    virtual CodePos StoreFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                               int32_t nIndex, int32_t nScale, int32_t nDisplacement, bool bPair);
    virtual void Move(uint32_t d, uint32_t s, bool bPair);
    virtual void MaskMove(uint32_t d, uint32_t s, uint32_t m, bool bPair);
    virtual void ConvertFloatToInt(uint32_t d, uint32_t s);
    virtual void ConvertIntToFloat(uint32_t d, uint32_t s);
    virtual void ShiftRightLogicalImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair);
    virtual void ShiftRightArithImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair);
    virtual void ShiftLeftImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair);
    virtual void AddImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair);
    virtual void MulImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair);
    virtual CodePos AddStackPointer(uint32_t nAddress, int32_t nValue);
    virtual void MoveImm64(uint32_t r, uint32_t nLow, uint32_t nHigh) = 0;
    virtual void Negate(uint32_t r);
    virtual void Not(uint32_t r);
    virtual void FloatNegate(uint32_t r);
    virtual void Add(uint32_t d, uint32_t s, bool bPair);
    virtual void Sub(uint32_t d, uint32_t s, bool bPair);
    virtual void Mul(uint32_t d, uint32_t s, bool bPair);
    virtual void Div(CodePos pCold, uint32_t d, uint32_t s);
    virtual void Mod(CodePos pCold, uint32_t d, uint32_t s);
    virtual void And(uint32_t d, uint32_t s, bool bPair);
    virtual void Or(uint32_t d, uint32_t s, bool bPair);
    virtual void Xor(uint32_t d, uint32_t s, bool bPair);
    virtual void ShiftRightLogical(uint32_t d, uint32_t s, bool bPair);
    virtual void ShiftRightArith(uint32_t d, uint32_t s, bool bPair);
    virtual void ShiftLeft(uint32_t d, uint32_t s, bool bPair);
    virtual void SignExtend32(uint32_t d, uint32_t s);
    virtual void SignExtend16(uint32_t d, uint32_t s);
    virtual void SignExtend8(uint32_t d, uint32_t s);
    virtual void FloatAdd(uint32_t d, uint32_t s, bool bPair);
    virtual void FloatSub(uint32_t d, uint32_t s, bool bPair);
    virtual void FloatMul(uint32_t d, uint32_t s, bool bPair);
    virtual void FloatDiv(uint32_t d, uint32_t s, bool bPair);
    virtual void MulWide(uint32_t d, uint32_t s);
    virtual void IMulWide(uint32_t d, uint32_t s);
    virtual void DivWide(CodePos pCold, uint32_t d, uint32_t s);
    virtual void IDivWide(CodePos pCold, uint32_t d, uint32_t s);
    virtual void ModWide(CodePos pCold, uint32_t d, uint32_t s);
    virtual void IModWide(CodePos pCold, uint32_t d, uint32_t s);
    virtual void CompareNe(uint32_t d, uint32_t s, bool bPair);
    virtual void CompareEq(uint32_t d, uint32_t s, bool bPair);
    virtual void CompareLt(uint32_t d, uint32_t s, bool bPair);
    virtual void CompareLe(uint32_t d, uint32_t s, bool bPair);
    virtual void CompareGt(uint32_t d, uint32_t s, bool bPair);
    virtual void CompareGe(uint32_t d, uint32_t s, bool bPair);
    virtual void CompareBelow(uint32_t d, uint32_t s, bool bPair);
    virtual void CompareBelowEq(uint32_t d, uint32_t s, bool bPair);
    virtual void FloatCompareNe(uint32_t d, uint32_t s, bool bPair);
    virtual void FloatCompareEq(uint32_t d, uint32_t s, bool bPair);
    virtual void FloatCompareLt(uint32_t d, uint32_t s, bool bPair);
    virtual void FloatCompareLe(uint32_t d, uint32_t s, bool bPair);
    virtual void FloatCompareGt(uint32_t d, uint32_t s, bool bPair);
    virtual void FloatCompareGe(uint32_t d, uint32_t s, bool bPair);
    virtual CodePos Jump();
    virtual void JumpRegister(uint32_t r) = 0;
    virtual CodePos BranchIfClear(uint32_t r);
    virtual CodePos BranchIfSet(uint32_t r);
    virtual void SysCall(uint32_t nNumber) = 0;
    virtual void SysCallRegister(uint32_t r) = 0;
    virtual void Return() = 0;
    virtual CodePos PushReturnAddress(uint32_t nReturnAddress) = 0;
    // bRange: a range push (0xDE), which stores its registers after the
    // stack pointer moved whatever its count; a single push (0xDC) stores
    // the register's value from before the push.
    virtual CodePos Push(uint32_t nFirst, uint32_t nCount, bool bRange) = 0;
    virtual CodePos Pop(uint32_t nFirst, uint32_t nCount) = 0;
    // Two pushes in a row (push a, then push b; neither the stack pointer)
    // with one room check for both: *pFixup is the jump taken, before sp
    // changes, when the two slots do not both lie in the stack segment.
    // False when this assembler has no such form.
    virtual bool PushTwo(uint32_t a, uint32_t b, CodePos* pFixup) {
        (void)a;
        (void)b;
        (void)pFixup;
        return false;
    }
    // Pushes in a row (each a register range first, count; none holding the
    // stack pointer), made as one: every slot stored where its push would
    // store it, sp moved once. *pFixup is the jump taken, before sp
    // changes, when the slots do not all lie in the stack segment. False,
    // with nothing emitted, when this assembler has no such form.
    virtual bool PushRun(const std::vector<std::pair<uint32_t, uint32_t>>& pushes,
                         CodePos* pFixup) {
        (void)pushes;
        (void)pFixup;
        return false;
    }
    // The start of a call of the function's own code whose target pushes
    // registers and sets up a frame, with the room [sp - 8 - 8 nCount, sp)
    // known (CheckStackRoom): the return address pushed, then registers
    // nFirst .. nFirst + nCount - 1 (none of them sp) as one push, then,
    // with bFrame, bp = sp. Nothing leaves the code. False, with nothing
    // emitted, when this assembler has no such form or the room is not
    // known.
    virtual bool PushCallFrame(uint32_t nReturnAddress, uint32_t nFirst, uint32_t nCount,
                               bool bFrame) {
        (void)nReturnAddress;
        (void)nFirst;
        (void)nCount;
        (void)bFrame;
        return false;
    }
    // One room check for the stack operations that follow in a row: the
    // bytes [sp + nLow, sp + nHigh) must lie in the stack segment, else the
    // jump returned is taken before anything changes. Null when nothing was
    // emitted (no such form, or the bytes are known already).
    virtual CodePos CheckStackRoom(int32_t nLow, int32_t nHigh) {
        (void)nLow;
        (void)nHigh;
        return nullptr;
    }
    // sp += nAmount (0x9A) without leaving the code: pFixups[0] and [1] are
    // the jumps taken, before sp changes, when the new offset lies past the
    // stack segment or off the 8-byte grid. False when this assembler has
    // no such form (the interpreter's routine then runs the instruction).
    virtual bool AdjustStack(int32_t nAmount, CodePos* pFixups);
    virtual CodePos PrefetchTlb(uint32_t nSlot, uint32_t r);
    virtual void UnfetchTlb(uint32_t nSlot, uint32_t r);
    virtual void FloatFunction(uint32_t nSub, uint32_t d, uint32_t s);
    virtual void PackedInteger(uint32_t nSub, uint32_t d, uint32_t s, bool bPair);
    virtual void PackedShiftImm(uint32_t nSub, uint32_t d, uint32_t s, uint32_t nValue, bool bPair);
    virtual void VectorFloat(uint32_t nSub, uint32_t d, uint32_t s);
    virtual void VectorExtra(uint32_t nSub, uint32_t a, uint32_t b, uint32_t nValue);

    // --- additions of the 64-bit form ---
    // Jumps to the cold target when the signed division d / s overflows:
    // r[d] is INT64_MIN and the divisor is -1 (for wide, the low 32 bits of
    // r[s] sign-extended). The zero check comes before it.
    virtual void EmitDivideOverflowCheck(uint32_t d, uint32_t s, bool bWide, CodePos pCold) = 0;
    // The VM address of the instruction about to be compiled (for exits
    // that must resume on it); the compiler sets it before each one.
    virtual void SetInstructionAddress(uint32_t) {}

    // --- set-up and state ---
    // The code buffers: own (written to) and cold (out-of-line pieces; null
    // in the cold assembler).
    void SetCodeBuffers(CodeBuffer* pOwn, CodeBuffer* pCold);
    CodeBuffer* GetCodeBuffer() const { return m_pCode; }
    CodeBuffer* GetOwnCodeBuffer() const { return m_pOwnCode; }
    CodeBuffer* GetColdCodeBuffer() const { return m_pColdCode; }
    // The position at which the next byte will be written.
    CodePos GetPosition() const { return m_pCode->GetPosition(); }
    // True when the extension prefix (0xE1-0xE5) has a routine for the
    // sub-operation.
    bool HasExtension(uint8_t nPrefix, uint8_t nSub) const;
    const void* GetExtension(uint8_t nPrefix, uint8_t nSub) const;
    uint8_t GetTlbMap(uint32_t r) const { return m_tlbMap[r & 255]; }
    int32_t GetTlbOwner(uint32_t nSlot) const { return m_tlbOwner[nSlot & 1]; }

    // The element access that the next CallInlineNative may emit itself
    // (null: none); the compiler sets it for one call site.
    void SetDirectElementAccess(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS* pAccess) {
        m_pDirectAccess = pAccess;
    }
    // Whether the last CallInlineNative kept the register state across the
    // call (an element access whose variant keeps registers, see
    // DIRECT_ELEMENT_ACCESS::m_bKeepsRegisters): the cached registers other
    // than r0 and the exception register, and the frame binding, stay valid
    // after it, and its slow path leaves at the next instruction.
    bool WasLastCallKept() const { return m_bLastCallKept; }
    // The entry of the instruction after a kept call, where the interpreter
    // resumes after a declined one: cold code that rebuilds the frame binding
    // and the cached registers the code here expects, then jumps here. A
    // failed frame check runs the instruction (opcode routine pInterpret,
    // VM address nAddress) through the interpreter and leaves. Null when this
    // assembler cannot rebuild its state (the code then starts a block here).
    virtual CodePos EmitResumeEntry(const void* pInterpret, uint32_t nAddress) {
        (void)pInterpret;
        (void)nAddress;
        return nullptr;
    }
    // Forgets the address-cache entries (not the frame, not the cached
    // registers): code entered from a resume entry holds none.
    virtual void ForgetAddresses() {}
    // What code past a resume entry (EmitResumeEntry just before) holds no
    // more: the address-cache entries, and whatever the entry's stub did
    // not check again.
    virtual void ForgetAddressesAtResume() { ForgetAddresses(); }
    // The frame binding and the cached registers, as bytes, and their
    // return (addresses forgotten): false when this assembler keeps no such
    // state or the state cannot be taken back (a TLB binding changed since).
    virtual void SaveState(std::vector<uint8_t>& state) const { state.clear(); }
    virtual bool RestoreState(const std::vector<uint8_t>& state) {
        (void)state;
        return false;
    }
    // Where code running on (its registers written back) and a jump with
    // the saved state meet: what both hold in the same place stays, the
    // rest is forgotten; false as RestoreState.
    virtual bool MergeState(const std::vector<uint8_t>& state) {
        (void)state;
        return false;
    }
    // After a transfer that may lead into another module's code (a call
    // through a register, a return to another segment), with ipOffset (and
    // for bFar the new ipHandle) stored: when the flags then hold nothing
    // and, for bFar, the context's owner binds the new segment again at once
    // (Context::rebindFarJump, as the interpreter's pass does after a far
    // jump alone), the code enters the target's native entry itself, as the
    // pass would through its 0xFF instruction; every other case goes on
    // after the emitted code (the caller places the exit there), for bFar
    // with FLAG_FAR_JUMP raised. False when this assembler emits nothing.
    virtual bool EmitTransferEntry(bool bFar) {
        (void)bFar;
        return false;
    }
    // A call through register r (0xD5) with its return address: the target
    // read, the return address pushed (the fix-up of a stack fault, before
    // anything changed, is returned), then the transfer as above; what
    // follows is the exit. Null with nothing emitted when this assembler
    // leaves the call to the interpreter's routine (the caller checks
    // HasCallRegister).
    virtual CodePos CallRegister(uint32_t r, uint32_t nReturnAddress) {
        (void)r;
        (void)nReturnAddress;
        return nullptr;
    }
    virtual bool HasCallRegister() const { return false; }

    bool skipBoundaryChecks = false;
    // Return addresses in the running segment at which this function's code
    // starts a block: a return (0xD8) to one of them jumps there, before the
    // entry checks a return to any other place makes, instead of leaving
    // through the entry stub. The return's jumps go to returnJumps with
    // their target, for the compiler to bind.
    std::vector<uint32_t> returnTargets;
    std::vector<std::pair<CodePos, uint32_t>> returnJumps;

protected:
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS* m_pDirectAccess = nullptr;
    bool m_bLastCallKept = false;
    // Routine k of the table on (d, s) after FlushRegisters.
    void CallTable2(uint32_t k, uint32_t d, uint32_t s);
    void CallTable2Pair(uint32_t k, uint32_t d, uint32_t s, bool bPair);
    void CallTableImmPair(uint32_t k, uint32_t d, uint32_t s, int32_t nValue, bool bPair);

    CodeBuffer* m_pCode = nullptr;      // current: receives the bytes
    CodeBuffer* m_pOwnCode = nullptr;   // to return to after a cold piece
    CodeBuffer* m_pColdCode = nullptr;  // out-of-line pieces
    const void* m_routines[ROUTINE_COUNT];
    // E1..E5 by sub-operation (null where there is none).
    const void* m_extensions[EXTENSION_TABLE_COUNT][256];
    uint8_t m_tlbMap[256];
    int32_t m_tlbOwner[2];
};

}  // namespace VCSMirel2JIT
