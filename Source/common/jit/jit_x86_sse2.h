// The SSE2 code generator of the native code compiler: the default on
// x86-64.
//
// X86SSE2Assembler derives from X86GenericAssembler and keeps its control
// flow, entry and exit code, stack operations, address binding and routine
// calls. It adds a write-back cache that keeps VM registers in the sixteen
// XMM registers across the instructions of a block, and inline SSE2 code for
// most instruction kinds (jit_x86_sse2_ops.cpp).
//
// The cache: records 2x and 2x+1 describe the low and the high 64-bit half
// of xmm x. A 64-bit kind uses the low record only; a 128-bit kind holds the
// even VM register r in the low half and r+1 in the high half. Every
// register acquired for one instruction stays pinned until the instruction
// releases it. Dirty values reach the register file ([rbx + 8r]) at
// FlushRegisters/SpillRegisters, before every inherited operation that reads
// or writes the register file directly, and before every branch to cold
// code. XMM registers do not survive a routine call (System V saves none):
// AfterRoutineCall invalidates the cache.
//
// Constants live in the code buffer's constant space of the same region and
// are addressed rip-relative.
#pragma once

#include <cstdint>

#include "common/jit/jit_x86_generic.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2JIT {

enum XmmKind : int32_t {
    KindInt64 = 0,    // one VM register, 64-bit integer, in the low half
    KindDouble = 1,   // one VM register, a double, in the low half
    KindInt128 = 2,   // r (low) and r+1 (high) as integer data
    KindDouble2 = 3,  // r and r+1 as two doubles
    KindFloat4 = 4,   // r and r+1 as four single floats
};

// The 128-bit form of a kind: 0 and 2 give 2, 1 and 3 give 3, else 4.
QGX_EXPORT XmmKind WideKind(XmmKind k);
inline bool IsWideKind(XmmKind k) {
    return k >= KindInt128;
}

struct XmmCacheEntry {
    bool bValid = false;
    bool bDirty = false;
    int32_t nRegister = -1;  // -1: a temporary holding no VM register
    int32_t nPins = 0;
    int32_t nAge = 0;  // larger is older
    XmmKind nKind = KindInt64;
};

class QGX_EXPORT X86SSE2Assembler : public X86GenericAssembler {
public:
    static constexpr int32_t XMM_COUNT = 16;
    static constexpr int32_t RECORD_COUNT = 2 * XMM_COUNT;

    enum ConstantId : int32_t {
        ConstQwordSignMask = 0,
        ConstDoubleAbsMask,
        ConstLowDwordSignFlip,
        ConstWordCountMask,
        ConstDwordCountMask,
        ConstQwordCountMask,
        ConstFloatAbsMask,
        ConstFloat4AbsMask,
        CONSTANT_COUNT
    };

    X86SSE2Assembler();
    ~X86SSE2Assembler() override;

    // --- the cache ---
    // The XMM register holding r as kind k, pinned; loaded from the register
    // file when it was not cached and bLoad is set.
    int32_t AcquireXmm(uint32_t r, XmmKind k, bool bLoad);
    // The cached register holding r converted to the width of k, pinned; -1
    // when r is not cached.
    int32_t FindXmm(uint32_t r, XmmKind k, bool bLoad);
    // A pinned temporary of kind k.
    int32_t AllocateXmm(XmmKind k);
    // The register to evict, or -1 when every register is pinned.
    int32_t SelectVictimXmm() const;
    // A register for new contents: the first unused one, else the victim,
    // written back (its dirty marks kept when bKeepDirty is set).
    int32_t ClaimXmm(bool bKeepDirty);
    void WriteBackXmm(int32_t x, bool bKeepDirty);
    // rax holds register r's compare mask just stored (see m_pMaskAt).
    void NoteMask(uint32_t r);
    bool HoldsMask() const;
    void ReloadXmm(int32_t x);
    void MarkXmmDirty(int32_t x);
    void TouchXmm(int32_t x, XmmKind k);
    void ReleaseXmm(int32_t x, XmmKind k);
    void DiscardXmm(int32_t x);
    void UnpinCacheEntry(int32_t nRecord);
    void ResetXmmCache();
    // The first valid record holding r, or -1.
    int32_t FindRecord(uint32_t r) const;
    // r's cached copy is dropped (a pair's dirty partner written back
    // first), without the address cache noticing: the caller writes r's
    // slot itself.
    void DropXmmCopy(uint32_t r);
    // xmm x written back and freed (x is used by an inherited sequence).
    void EvictXmm(int32_t x);

    const XmmCacheEntry& GetRecord(int32_t n) const { return m_records[n]; }
    XmmKind GetKind(uint32_t r) const { return m_kinds[r & 255]; }
    void SetKind(uint32_t r, XmmKind k) { m_kinds[r & 255] = k; }
    // The constant's address, created on first use.
    uint8_t* GetConstant(ConstantId n);
    // A fresh 8- or 16-byte constant.
    uint8_t* NewConstant(const void* pBytes, uint32_t nSize);

    // --- operands and encodings ---
    // [rbx + 8r] (r with bit 0 cleared for a 128-bit kind).
    static X86::Operand SlotOperand(uint32_t r, XmmKind k = KindInt64);
    // An SSE instruction: prefix flags (OPSIZE16, PREFIX_F2, PREFIX_F3),
    // 0F and the opcode byte after it (X86::SSE_*), the reg field and rm,
    // an optional imm8 (nImmBytes 0 or 1).
    void EmitXmm(uint8_t nOpcode, uint32_t nFlags, uint8_t nReg, const X86::Operand& rm,
                 int64_t nImm = 0, int nImmBytes = 0);
    // Register to register.
    void EmitXmmRR(uint8_t nOpcode, uint32_t nFlags, uint8_t nReg, uint8_t nRm, int64_t nImm = 0,
                   int nImmBytes = 0);
    // An instruction whose rm is a constant, addressed rip-relative.
    void EmitXmmConst(uint8_t nOpcode, uint32_t nFlags, uint8_t nReg, const uint8_t* pConstant);
    // 66 0F 71/72/73 /digit ib.
    void EmitXmmShiftImm(uint8_t nOpcode, uint8_t nDigit, uint8_t nRm, uint8_t nImm);
    // The load or store of kind k between xmm x and the register file.
    void EmitSlotLoad(int32_t x, uint32_t r, XmmKind k);
    void EmitSlotStore(int32_t x, uint32_t r, XmmKind k);
    // The integer, double or packed kind an operation on r uses.
    XmmKind OperationKind(uint32_t r, bool bPair) const;

    // --- Mirel2Assembler: the cache points ---
    void FlushRegisters() override;
    void SpillRegisters() override;
    void FlushRegister(uint32_t r) override;
    void ReloadRegisters() override;
    void ResetRegisters() override;
    void DiscardRegister(uint32_t r) override;
    void InvalidateRegisters() override;
    void BeforeKeptNativeCall(uint32_t nExceptionRegister) override;
    void SaveState(std::vector<uint8_t>& state) const override;
    bool RestoreState(const std::vector<uint8_t>& state) override;
    bool MergeState(const std::vector<uint8_t>& state) override;

    // --- inherited operations that touch the register file directly ---
    CodePos BindAddressRegister(int32_t nEntry, uint32_t r, RangeRecord* pRange,
                                CodePos pCold) override;
    int32_t AcquireAddress(int32_t nBase, int32_t nIndex, int32_t nScale, int32_t nMin,
                           int32_t nMax, CodePos* ppFixup) override;
    CodePos EmitStackCheck(int32_t nRegisterOut, int32_t nDelta, CodePos pCold) override;
    void EmitZeroCheck64(uint32_t r, CodePos pCold) override;
    void EmitZeroCheck32(uint32_t r, CodePos pCold) override;
    void EmitDivideOverflowCheck(uint32_t d, uint32_t s, bool bWide, CodePos pCold) override;
    CodePos EmitBranchOnBit(uint32_t r, bool bWhenSet, CodePos pTarget) override;
    CodePos EmitInterruptCheck(CodePos pCold) override;
    CodePos CheckFrameRange(int32_t nMin, int32_t nMax, CodePos pCold) override;
    CodePos LoadFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r, int32_t nIndex,
                      int32_t nScale, int32_t nDisplacement, bool bPair) override;
    CodePos StoreFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r, int32_t nIndex,
                       int32_t nScale, int32_t nDisplacement, bool bPair) override;
    CodePos AddStackPointer(uint32_t nAddress, int32_t nValue) override;
    void JumpRegister(uint32_t r) override;
    void SysCall(uint32_t nNumber) override;
    void SysCallRegister(uint32_t r) override;
    void Return() override;
    CodePos PushReturnAddress(uint32_t nReturnAddress) override;
    CodePos Push(uint32_t nFirst, uint32_t nCount, bool bRange) override;
    bool PushTwo(uint32_t a, uint32_t b, CodePos* pFixup) override;
    bool PushRun(const std::vector<std::pair<uint32_t, uint32_t>>& pushes,
                 CodePos* pFixup) override;
    bool PushCallFrame(uint32_t nReturnAddress, uint32_t nFirst, uint32_t nCount,
                       bool bFrame) override;
    CodePos Pop(uint32_t nFirst, uint32_t nCount) override;
    bool AdjustStack(int32_t nAmount, CodePos* pFixups) override;
    CodePos PrefetchTlb(uint32_t nSlot, uint32_t r) override;
    void UnfetchTlb(uint32_t nSlot, uint32_t r) override;
    void LoadRegister(uint8_t nHost, uint32_t r, bool bLowOnly = false) override;
    void StoreRegister(uint32_t r, uint8_t nHost, bool bLowOnly = false) override;
    void LoadAddress(int32_t nBase, int32_t nIndex, int32_t nScale) override;

    // --- instruction kinds compiled inline (jit_x86_sse2_ops.cpp) ---
    void EmitLoad(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                  bool bPair) override;
    void EmitStore(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                   bool bPair) override;
    void Move(uint32_t d, uint32_t s, bool bPair) override;
    void MaskMove(uint32_t d, uint32_t s, uint32_t m, bool bPair) override;
    void ConvertFloatToInt(uint32_t d, uint32_t s) override;
    void ConvertIntToFloat(uint32_t d, uint32_t s) override;
    void ShiftRightLogicalImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) override;
    void ShiftRightArithImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) override;
    void ShiftLeftImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) override;
    void AddImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) override;
    void MulImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) override;
    void MoveImm64(uint32_t r, uint32_t nLow, uint32_t nHigh) override;
    void Negate(uint32_t r) override;
    void Not(uint32_t r) override;
    void FloatNegate(uint32_t r) override;
    void Add(uint32_t d, uint32_t s, bool bPair) override;
    void Sub(uint32_t d, uint32_t s, bool bPair) override;
    void Mul(uint32_t d, uint32_t s, bool bPair) override;
    void And(uint32_t d, uint32_t s, bool bPair) override;
    void Or(uint32_t d, uint32_t s, bool bPair) override;
    void Xor(uint32_t d, uint32_t s, bool bPair) override;
    void ShiftRightLogical(uint32_t d, uint32_t s, bool bPair) override;
    void ShiftRightArith(uint32_t d, uint32_t s, bool bPair) override;
    void ShiftLeft(uint32_t d, uint32_t s, bool bPair) override;
    void SignExtend32(uint32_t d, uint32_t s) override;
    void SignExtend16(uint32_t d, uint32_t s) override;
    void SignExtend8(uint32_t d, uint32_t s) override;
    void FloatAdd(uint32_t d, uint32_t s, bool bPair) override;
    void FloatSub(uint32_t d, uint32_t s, bool bPair) override;
    void FloatMul(uint32_t d, uint32_t s, bool bPair) override;
    void FloatDiv(uint32_t d, uint32_t s, bool bPair) override;
    void MulWide(uint32_t d, uint32_t s) override;
    void IMulWide(uint32_t d, uint32_t s) override;
    void Div(CodePos pCold, uint32_t d, uint32_t s) override;
    void Mod(CodePos pCold, uint32_t d, uint32_t s) override;
    void DivWide(CodePos pCold, uint32_t d, uint32_t s) override;
    void IDivWide(CodePos pCold, uint32_t d, uint32_t s) override;
    void ModWide(CodePos pCold, uint32_t d, uint32_t s) override;
    void IModWide(CodePos pCold, uint32_t d, uint32_t s) override;
    void CompareNe(uint32_t d, uint32_t s, bool bPair) override;
    void CompareEq(uint32_t d, uint32_t s, bool bPair) override;
    void CompareLt(uint32_t d, uint32_t s, bool bPair) override;
    void CompareLe(uint32_t d, uint32_t s, bool bPair) override;
    void CompareGt(uint32_t d, uint32_t s, bool bPair) override;
    void CompareGe(uint32_t d, uint32_t s, bool bPair) override;
    void CompareBelow(uint32_t d, uint32_t s, bool bPair) override;
    void CompareBelowEq(uint32_t d, uint32_t s, bool bPair) override;
    void FloatCompareNe(uint32_t d, uint32_t s, bool bPair) override;
    void FloatCompareEq(uint32_t d, uint32_t s, bool bPair) override;
    void FloatCompareLt(uint32_t d, uint32_t s, bool bPair) override;
    void FloatCompareLe(uint32_t d, uint32_t s, bool bPair) override;
    void FloatCompareGt(uint32_t d, uint32_t s, bool bPair) override;
    void FloatCompareGe(uint32_t d, uint32_t s, bool bPair) override;

    // Copies nCount 32-bit words between two memory operands through one
    // XMM register (16, 8 and 4 bytes at a time).
    void CopyDwords(bool bDstAligned, const X86::Operand& dst, bool bSrcAligned,
                    const X86::Operand& src, uint32_t nCount);

    // The low 64 bits of x * y into x (both halves); t1, t2 scratch.
    void EmitMul64(int32_t x, int32_t y, int32_t t1, int32_t t2);
    // A signed 64-bit x > y mask per lane into a (a is x's, y's or neither's
    // register).
    void EmitCompareGreater64(int32_t a, int32_t t1, int32_t t2, int32_t x, int32_t y, bool bInvert,
                              bool bPair);

    // --- the extension groups E1-E5 (jit_x86_sse2_groups.cpp) ---
    void FloatFunction(uint32_t nSub, uint32_t d, uint32_t s) override;
    void PackedInteger(uint32_t nSub, uint32_t d, uint32_t s, bool bPair) override;
    void PackedShiftImm(uint32_t nSub, uint32_t d, uint32_t s, uint32_t nValue,
                        bool bPair) override;
    void VectorFloat(uint32_t nSub, uint32_t d, uint32_t s) override;
    void VectorExtra(uint32_t nSub, uint32_t a, uint32_t b, uint32_t nValue) override;

protected:
    // d op= s with one two-operand instruction (integer kind unless given).
    void BinaryXmm(uint32_t d, uint32_t s, bool bPair, uint8_t nOpcode, uint32_t nFlags, XmmKind k);
    void FloatBinary(uint32_t d, uint32_t s, bool bPair, uint8_t nOpcode);
    void FloatCompare(uint32_t d, uint32_t s, bool bPair, uint8_t nPredicate, bool bSwap);
    void ShiftImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair, uint8_t nDigit);
    void ShiftByRegister(uint32_t d, uint32_t s, bool bPair, uint8_t nOpcode);
    void SignedCompare(uint32_t d, uint32_t s, bool bPair, bool bSwap, bool bInvert, bool bTrue);
    void WideDivide(CodePos pCold, uint32_t d, uint32_t s, bool bSigned, bool bRemainder);
    void FullDivide(CodePos pCold, uint32_t d, uint32_t s, bool bRemainder);
    // Move of s into the half of a cached pair of doubles or floats that
    // holds d (record nRecord), keeping the other half.
    void InsertIntoPair(int32_t nRecord, uint32_t d, uint32_t s);

    XmmKind m_kinds[256];
    XmmCacheEntry m_records[RECORD_COUNT];
    uint8_t* m_constants[CONSTANT_COUNT] = {};

    // --- the extension groups ---
    // 1.0f in four lanes, created on first use.
    uint8_t* GetOneFloat4();
    // The address cache forgets d (and d + 1).
    void GroupWritten(uint32_t d, bool bWide);
    uint8_t* m_pOneFloat4 = nullptr;
};

}  // namespace VCSMirel2JIT
