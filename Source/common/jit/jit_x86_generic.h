// The generic x86-64 code generator of the native code compiler.
//
// X86GenericAssembler keeps every VM register in the processor context and
// works through a few host registers: it inlines moves, shifts by constants,
// additions of constants, 64-bit constants, control transfer, stack
// operations and memory accesses, and calls the arithmetic routines of
// Mirel2Assembler for everything else. Memory access and address
// translation (the address cache, the compiler's TLB, range checks) live in
// jit_x86_memory.cpp.
//
// Host registers (System V AMD64):
// - rbx   the processor context; VM register n is at [rbx + 8n], every other
//         field at its offsetof.
// - rax   the value being worked on (a whole 64-bit VM register), the VM
//         address being translated, and the frame offset of a frame access.
// - rcx   the value loaded or stored by a memory access; scratch.
// - rdx   the segment word during a translation; the pending index of a
//         TLB-bound address-cache entry; scratch.
// - r11   scratch for limits and table addresses; never kept.
// - r12, r13, r14   the three address-cache entries (0, 1, 2): translated host
//         addresses. They are callee-saved, so none of them is lost at a
//         routine call (the 32-bit form lost its ecx entry there).
// - rbp   the frame entry (3): the host address of the stack segment's first
//         byte; r15 the offset of r9's low word in the stack segment (32
//         bits). Every frame access is checked against the stack segment at
//         both bounds through r15.
// - rdi, rsi, rdx, rcx  routine arguments; xmm0 float conversions.
// An entry stub is called as routine(context); it saves rbp, r15, r14, r13,
// r12 and rbx, keeps rsp 16-byte aligned (one 8-byte pad), moves the context
// into rbx and re-establishes the kept TLB bindings. Every exit restores the
// six registers and returns to the interpreter.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/jit/jit_assembler.h"
#include "common/jit/jit_x86_encoder.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2JIT {

class QGX_EXPORT X86GenericAssembler : public Mirel2Assembler {
public:
    // Number of address-cache entries in host registers; entry 3 is the frame.
    static constexpr int32_t CACHE_ENTRIES = 3;
    static constexpr int32_t FRAME_ENTRY = 3;

    X86GenericAssembler();
    ~X86GenericAssembler() override;

    // --- emit primitives ---
    void CallRoutine1(const void* pRoutine, uint32_t a) override;
    void CallRoutine2(const void* pRoutine, uint32_t a, uint32_t b) override;
    void CallRoutineWide(const void* pRoutine, uint32_t a, uint32_t b) override;
    void CallRoutine3(const void* pRoutine, uint32_t a, uint32_t b, uint32_t c) override;
    void CallRoutineImm(const void* pRoutine, uint32_t a, uint32_t b, int32_t nValue) override;
    void CallRoutineContext(const void* pRoutine, uint32_t a, uint32_t b, int64_t nValue) override;
    void CallInlineNative(const void* pPrepare, const void* pFinish, const void* pSlow,
                          int64_t nPacked) override;
    // What native code keeps for one call site of a native (in data the
    // code buffer owns): the inline variant a context found for it, and
    // what that answer holds for. Cells are shared by every context running
    // the code; FillNativeCallCell writes them. The variant and the bytes it
    // needs come as one pointer to a record that never changes, so code
    // reading a cell while another thread fills it never pairs one
    // variant with another's extent.
    struct NativeCallTarget {
        const void* m_pfnVariant;  // the variant (null: none)
        int64_t m_nSlotBytes;      // bytes it needs from sp on; INT64_MAX without one
    };
    struct NativeCallCell {
        uint64_t m_nStamp;  // the binding stamp read before looking; 0: none
        const void* m_pVm;  // the context's VM
        const NativeCallTarget* m_pTarget;
        uint32_t m_hCode;  // the context's code handle
        // Set when the code is emitted, for a site that calls only this
        // variant (DIRECT_KEPT_CALL): another one is kept as none.
        const void* m_pfnOnly;
        // The key (Context::nativeSiteKey) of the last context that found
        // the cell its own (the binding stamp, its VM and code handle) with
        // the standard D6 routine, and for an element access's cell the
        // variant the one described; UINT64_MAX: none. A context holding
        // this key skips those tests (a new stamp takes every key back).
        uint64_t m_nKey;
    };
    // The count contexts' keys come from (native code adds to it).
    static uint64_t s_nSiteKeys;
    // The tests that the cell (rcx) was filled for the bindings now, this
    // context's VM and its code handle; each mismatch's branch goes to
    // toMismatch. Uses rdx.
    void EmitCellOwnerTests(std::vector<CodePos>& toMismatch);
    // A site's quick test of its cell (rcx): the context's key against the
    // cell's. A key that differs runs the tests the key stands for in cold
    // code (the binding stamp, the VM and code handle through toFill, the
    // D6 routine and, with pfnVariant, the cell's variant through
    // toGeneral), keeps the context's key in the cell and comes back. Uses
    // rdx and r8; rax and rcx stay.
    void EmitSiteKeyTest(const void* pfnVariant, std::vector<CodePos>& toFill,
                         std::vector<CodePos>& toGeneral);
    // Native code's call when a cell does not match: what the index's
    // variant is for the context now (StandardVM::FindInlineVariant), kept
    // with the stamp read first. The call itself then goes the general way.
    static void FillNativeCallCell(VMContext* pContext, NativeCallCell* pCell, uint32_t nCallIndex);
    void EmitFillCell(const std::vector<CodePos>& toFill, uint32_t nIndex);
    // CallInlineNative's call of the variant kept in the site's cell,
    // without a routine: a cell that does not match jumps through a fix-up
    // in toFill, any case the context does not answer through one in
    // toGeneral; the variant's text (an error or a refusal) through
    // pFinishText. False, with nothing emitted, when the index has no place
    // in the VM's table or no cell could be had.
    // With an element access set (SetDirectElementAccess), its common case
    // is emitted before the variant's call and ends with a jump through a
    // fix-up in toDone.
    // With pToVariant set, the variant's call is not emitted: a jump through
    // a fix-up in *pToVariant goes where it would be (r8 and rsi as above).
    // With bOnlyDescribed and a DIRECT_KEPT_CALL description, the cell
    // keeps only the described variant (NativeCallCell::m_pfnOnly).
    // With pToOther set, a site with a cell of its own (DIRECT_SITE_CALL)
    // whose variant is not the described one jumps through a fix-up in
    // *pToOther instead of calling it (r8, rsi and rdi as for the call).
    bool EmitNativeCallCell(int64_t nPacked, std::vector<CodePos>& toFill,
                            std::vector<CodePos>& toGeneral, std::vector<CodePos>& toDone,
                            CodePos& pFinishText, std::vector<CodePos>* pToVariant = nullptr,
                            bool bOnlyDescribed = false, std::vector<CodePos>* pToOther = nullptr);
    // CallInlineNative for an element access whose variant keeps registers:
    // only the element access itself stays in line; the variant, the cell's
    // filling and the preparation run in cold code, which reloads the cached
    // registers after its calls and jumps back; the general call leaves at
    // the next instruction. False, with nothing emitted but the write-back
    // of dirty registers, when the site has no cell.
    bool CallKeptNative(const void* pPrepare, const void* pFinish, const void* pSlow,
                        int64_t nPacked);
    // A cell that does not match filled, then the call prepared.
    void EmitFillThenPrepare(const std::vector<CodePos>& toFill,
                             const std::vector<CodePos>& toGeneral, uint32_t nIndex,
                             int64_t nPacked, const void* pPrepare);
    // A routine of the context's own on (context, the register file twice,
    // nWord): rdi, rsi, rdx and rcx set, then the call.
    void EmitRoutineOnRegisterFile(const void* pRoutine, uint64_t nWord);
    // The general call of a native site, leaving at the next instruction.
    void EmitGeneralNativeCall(const void* pSlow, int64_t nPacked);
    // CallKeptNative for a variant without an access of its own
    // (DIRECT_KEPT_CALL): the variant is called in line; after it only the
    // cached copies of registers are dropped (the call destroys the XMM
    // registers), the frame and the stack room stay known. The site's cell
    // keeps only the described variant; a site whose preparation gives
    // another one leaves through the general call at the next instruction.
    bool CallKeptVariant(const void* pPrepare, const void* pFinish, const void* pSlow,
                         int64_t nPacked);
    // CallKeptNative for a site call that tells the calls leaving the caller
    // alone (DIRECT_SITE_CALL with m_bKeepsRegisters): after such a call the
    // code goes on with the frame and the cached registers it held; after
    // any other answer (SITE_CALL_NOT_KEPT, a variant that is not the
    // described one, a cell that does not match, the general call, an error
    // text or a refusal) cold code binds the frame again, checks the bytes
    // this block found in the stack segment again (leaving at the next
    // instruction when they no longer lie in it) and joins it. The flags are
    // tested after the site either way.
    bool CallKeptSiteCall(const void* pPrepare, const void* pFinish, const void* pSlow,
                          int64_t nPacked);
    // The element access of Mirel2Assembler::EmitElementAccess for a native
    // that describes one (DIRECT_ELEMENT_ACCESS) and keeps registers: the
    // site's binding checked through a cell shared by every access through
    // the native in the module (unless bCellKnown), the room of the slots
    // the push would take, then the common case of the description made
    // from the host registers; r0 and the exception register set as the
    // variant sets them. Every other element case calls the variant in cold
    // code on the slots (written below sp, which does not move); a cell that
    // does not match (filled then), another variant, another D6 routine, no
    // script context, no room, and a variant's text or refusal run the push
    // through pInterpretFirst and leave after it: the interpreter runs the
    // rest as written.
    bool EmitElementAccess(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                           uint32_t rArray, uint32_t rIndex, uint32_t rValue, uint32_t nIndex,
                           uint32_t nStart, uint32_t nCallAddress, uint32_t nAfter,
                           const void* pInterpretFirst, bool bCellKnown) override;
    // Before a kept call: dirty registers written back, and the cached copies
    // the element access destroys (xmm0, the two registers it writes) dropped.
    virtual void BeforeKeptNativeCall(uint32_t nExceptionRegister) { (void)nExceptionRegister; }
    CodePos EmitResumeEntry(const void* pInterpret, uint32_t nAddress) override;
    // The frame the code holds (when bound) bound again from r9 in the
    // register file, and the bytes it found in the stack segment checked
    // again: the fix-up of the check's failure, or null without one.
    CodePos EmitFrameBoundAgain();
    void ForgetAddresses() override;
    // The stack room stays when the resume entry's stub checked it again.
    void ForgetAddressesAtResume() override;
    // ForgetAddresses but for the stack room.
    void ForgetAddressEntries();
    // The stack room the code holds (when known) checked again for sp in
    // the register file: the fix-up of the check's failure, or null.
    CodePos EmitStackRoomAgain();
    void SaveState(std::vector<uint8_t>& state) const override;
    bool RestoreState(const std::vector<uint8_t>& state) override;
    bool MergeState(const std::vector<uint8_t>& state) override;
    // The element access's common case (see DIRECT_ELEMENT_ACCESS) with the
    // slots in rsi and the cell's record in r8; every other case goes on
    // after it, where the variant is called.
    void EmitDirectElementAccess(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                                 std::vector<CodePos>& toDone);
    // The method code native's common case (DIRECT_METHOD_CODE) with the
    // slots in rsi, the cell's record in r8 and the stack's room above the
    // slots in rdx: the answer of the site's own place; a site that does not
    // match this call has the runtime note it before the variant's call.
    void EmitDirectMethodCode(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                              std::vector<CodePos>& toDone);
    // The release native's common case (DIRECT_RELEASE_SHARED) with the
    // slots in rsi and the cell's record in r8: a null object, or a count
    // that stays above 0, taken without the call.
    void EmitDirectRelease(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                           std::vector<CodePos>& toDone);
    // The description's exception register: all ones when the script
    // context's exception word (r9 the context) is not 0, else 0. rax is used.
    void EmitExceptionRegisterFromWord(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d);
    // A member site's record for the object in rdi, r10 the site: the
    // object's virtual table and layout the site's, the record's index below
    // its count (else a branch to toMiss); r11 = the record's value, a branch
    // to toNull when it is null. rax, rcx and rdx are used.
    void EmitMemberSiteRecord(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                              std::vector<CodePos>& toMiss, std::vector<CodePos>& toNull);
    // The object member read's common case (DIRECT_GET_MEMBER_OBJECT) with
    // the slots in rsi and the cell's record in r8: the value at the place
    // the site's own DIRECT_MEMBER_SITE holds; a site that does not match
    // takes what the object says first.
    void EmitDirectMemberObject(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                                std::vector<CodePos>& toDone);
    // EmitElementAccess's common case of an element, with r9 the script
    // context: rcx the number read or stored; every other case jumps
    // through a fix-up in toVariant.
    void EmitElementFromRegisters(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                                  uint32_t rArray, uint32_t rIndex, uint32_t rValue,
                                  std::vector<CodePos>& toVariant);
    // The same for a member (DIRECT_GET_MEMBER_INTEGER,
    // DIRECT_SET_MEMBER_INTEGER) through the site's place.
    // With bKnown the site first compares the object and the name with the
    // ones the member sites before it in the same stretch left in the frame
    // slots (kMemberSlot), and takes their value record when both match.
    // bNameKnown: the compiler knows this site's name constant;
    // bPreviousName: it knows the slots' (nPreviousName), the same as this
    // site's when both are known.
    void EmitDirectMemberAccess(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                                const VCSMirel2::NativeBinding::DIRECT_MEMBER_SITE* pSite,
                                uint32_t rObject, uint32_t rName, uint32_t rValue, bool bKnown,
                                bool bNameKnown, bool bPreviousName, uint64_t nPreviousName,
                                std::vector<CodePos>& toVariant);
    // The name's constant, when the compiler knows it (then the name is
    // compared as code is made).
    bool m_bNextName = false;
    uint64_t m_nNextName = 0;
    // The member's operation on its value record (r11; r9 the script
    // context): rcx the number read or stored.
    void EmitMemberOperation(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                             uint32_t rValue, std::vector<CodePos>& toVariant);
    // Whether a member site's description takes a value record as another's
    // does (the same checks would find the same record of the same object).
    static bool SameMemberRecord(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& a,
                                 const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& b);
    // The store of rcx into an integer element at number, reduced to the
    // array's width (its code in eax); a width the description does not
    // name jumps to the variant.
    // Jumps to the variant unless the site's variant is pfnInline and the
    // context has a script context (r9).
    void EmitVariantAndScriptContextTest(VCSMirel2::NativeFunction pfnInline,
                                         std::vector<CodePos>& toVariant);
    // The element's number as a real's bits in rcx, its tag in rcx first.
    void EmitItemAsRealBits(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                            const X86::Operand& number, std::vector<CodePos>& toVariant);
    void EmitStoreAtElementWidth(const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
                                 const X86::Operand& number, std::vector<CodePos>& toVariant);
    void AfterRoutineCall() override;
    void EmitEntry() override;
    // The saves that begin every entry stub (EmitEntry's and the resume
    // entries'): callee-saved registers pushed, rsp aligned, rbx the
    // context. kEntrySaveBytes is their length: a transfer from this code,
    // whose own saves are in place, enters a stub just past them.
    void EmitEntrySaves();
    static constexpr int32_t kEntrySaveBytes = 17;
    // Below the saves, rsp 16-aligned: three words a member site leaves for
    // the next one (the object, the value record, the name; the object word
    // 1 when the site's checks did not hold), and a pad.
    static constexpr int32_t kFrameWords = 5;
    static constexpr int32_t kMemberSlot = 0;
    void ForgetMemberSite() override { m_pKnownMember = nullptr; }
    void SetKnownMethodWords(uint32_t nMask, const uint64_t* pValues) override {
        m_nKnownMethodWords = nMask & 15;
        for (uint32_t i = 0; i < 4; ++i) {
            m_knownMethodWords[i] = (m_nKnownMethodWords >> i & 1) != 0 ? pValues[i] : 0;
        }
    }
    void SetMemberName(bool bKnown, uint64_t nName) override {
        m_bNextName = bKnown;
        m_nNextName = nName;
    }
    // Stores the slots' "nothing known" (every entry does: a transfer from
    // other code enters past the saves, just before it).
    void EmitClearMemberSlots();
    void ReloadTlbBindings() override;
    void EmitExit(int64_t nAddress) override;
    void FlushRegisters() override {}
    void SpillRegisters() override {}
    void FlushRegister(uint32_t) override {}
    void ReloadRegisters() override {}
    void ResetRegisters() override;
    void DiscardRegister(uint32_t r) override { RegisterWritten(r); }
    void InvalidateRegisters() override {}
    int32_t FrameAddressSlot() override { return FRAME_ENTRY; }
    void RegisterWritten(uint32_t r) override;
    CodePos BindAddressRegister(int32_t nEntry, uint32_t r, RangeRecord* pRange,
                                CodePos pCold) override;
    // Binds r9 when it is not bound; every access then checks its own
    // bytes (EmitFrameCheck), once per range within a block.
    CodePos CheckFrameRange(int32_t nMin, int32_t nMax, CodePos pCold) override;
    void WidenRangeCheck(RangeRecord* pRange, int32_t nMin, int32_t nMax) override;
    int32_t AcquireAddress(int32_t nBase, int32_t nIndex, int32_t nScale, int32_t nMin,
                           int32_t nMax, CodePos* ppFixup) override;
    void EmitRaiseFlags(uint32_t nMask) override;
    CodePos EmitStackCheck(int32_t nRegisterOut, int32_t nDelta, CodePos pCold) override;
    void EmitZeroCheck64(uint32_t r, CodePos pCold) override;
    void EmitZeroCheck32(uint32_t r, CodePos pCold) override;
    void EmitLoad(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                  bool bPair) override;
    void EmitStore(uint32_t r, int32_t nEntry, int32_t nDisplacement, uint32_t nType,
                   bool bPair) override;
    CodePos EmitJump(CodePos pTarget) override;
    CodePos EmitBranchOnBit(uint32_t r, bool bWhenSet, CodePos pTarget) override;
    CodePos EmitInterruptCheck(CodePos pCold) override;
    void PatchBranch(CodePos pFixup, CodePos pTarget) override;
    void EmitDivideOverflowCheck(uint32_t d, uint32_t s, bool bWide, CodePos pCold) override;

    // --- instructions emitted inline ---
    CodePos LoadFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r, int32_t nIndex,
                      int32_t nScale, int32_t nDisplacement, bool bPair) override;
    CodePos StoreFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r, int32_t nIndex,
                       int32_t nScale, int32_t nDisplacement, bool bPair) override;
    void Move(uint32_t d, uint32_t s, bool bPair) override;
    void ShiftRightLogicalImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) override;
    void ShiftRightArithImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) override;
    void ShiftLeftImm(uint32_t d, uint32_t s, uint32_t nCount, bool bPair) override;
    void AddImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) override;
    // nAddress: the VM address of the add.sp instruction (5 bytes). Checked
    // as the interpreter checks it, in code of its own: the flags are raised
    // after the stack pointer moved, with the IP after the instruction; the
    // result is always null.
    CodePos AddStackPointer(uint32_t nAddress, int32_t nValue) override;
    void MoveImm64(uint32_t r, uint32_t nLow, uint32_t nHigh) override;
    void JumpRegister(uint32_t r) override;
    void SysCall(uint32_t nNumber) override;
    void SysCallRegister(uint32_t r) override;
    // A faulting return (the record outside the stack segment) raises
    // FLAG_READ_FAULT and exits at the address given by
    // SetInstructionAddress, else with the IP unchanged.
    void Return() override;
    bool EmitTransferEntry(bool bFar) override;
    CodePos CallRegister(uint32_t r, uint32_t nReturnAddress) override;
    bool HasCallRegister() const override { return true; }
    bool PushTwo(uint32_t a, uint32_t b, CodePos* pFixup) override;
    bool PushRun(const std::vector<std::pair<uint32_t, uint32_t>>& pushes,
                 CodePos* pFixup) override;
    CodePos CheckStackRoom(int32_t nLow, int32_t nHigh) override;
    bool PushCallFrame(uint32_t nReturnAddress, uint32_t nFirst, uint32_t nCount,
                       bool bFrame) override;
    CodePos PushReturnAddress(uint32_t nReturnAddress) override;
    CodePos Push(uint32_t nFirst, uint32_t nCount, bool bRange) override;
    CodePos Pop(uint32_t nFirst, uint32_t nCount) override;
    bool AdjustStack(int32_t nAmount, CodePos* pFixups) override;
    CodePos PrefetchTlb(uint32_t nSlot, uint32_t r) override;
    void UnfetchTlb(uint32_t nSlot, uint32_t r) override;
    // Extension operations: the routine call, then the destinations are
    // forgotten by the address cache (the decoder does not report them).
    void FloatFunction(uint32_t nSub, uint32_t d, uint32_t s) override;
    void PackedInteger(uint32_t nSub, uint32_t d, uint32_t s, bool bPair) override;
    void PackedShiftImm(uint32_t nSub, uint32_t d, uint32_t s, uint32_t nValue,
                        bool bPair) override;
    void VectorFloat(uint32_t nSub, uint32_t d, uint32_t s) override;
    void VectorExtra(uint32_t nSub, uint32_t a, uint32_t b, uint32_t nValue) override;

    // --- additions of this assembler, in slot order ---
    // host = r[r] (64 bits, or the low word zero-extended).
    virtual void LoadRegister(uint8_t nHost, uint32_t r, bool bLowOnly = false);
    // eax = the stack pointer's low word. A stack operation that ends with
    // eax holding the low word it stored notes it (NoteStackPointerInEax);
    // the next one reads eax instead of the word just stored, when nothing
    // was written between and no jump lands between them.
    void LoadStackPointerLow();
    void NoteStackPointerInEax();
    // sp's low word = eax (its upper half zero), stored as the whole
    // register (rdx is lost).
    void StoreStackPointerLow();
    // rcx = the offset of n slots at sp + delta in the stack segment
    // (zero-extended), eax = sp's low word; jumps (the result) when the
    // slots leave the segment (with no slots: when the offset is not below
    // the size). Slots inside the known stack room need no check (null).
    CodePos EmitStackSlots(int32_t nDelta, uint32_t nSlots);
    // After a stack operation of this instruction moved sp by nMove bytes.
    void MoveStackRoom(int32_t nMove);
    // Past a check of the bytes [sp + low, sp + high): the known room.
    void NoteStackRoom(int64_t nLow, int64_t nHigh);
    void BeginBlock() override {
        m_pStackPointerInEax = nullptr;
        m_bStackRoom = false;
        m_pMaskAt = nullptr;
    }
    // rax = r[base] + (r[index] << scale), 64 bits (index -1: r[base]).
    virtual void LoadAddress(int32_t nBase, int32_t nIndex, int32_t nScale);
    // r[r] = host (64 bits, or only the low word).
    virtual void StoreRegister(uint32_t r, uint8_t nHost, bool bLowOnly = false);
    // Translates the VM address in rax through compiler TLB slot m into the
    // host register: hit inline, miss in cold code; then the range check.
    // Returns the check's fix-up (null when none).
    virtual CodePos EmitTranslate(RangeRecord* pRange, uint8_t nHost, int32_t nSlot);
    // rax = the signed offset of the address in the segment of TLB slot m;
    // jumps (the fix-up) when [offset + min, offset + max) leaves the
    // segment. Null and nothing emitted with skipBoundaryChecks.
    virtual CodePos EmitRangeCheck(RangeRecord* pRange, int32_t nSlot);

    // The VM address of the instruction being compiled, stored as the IP by
    // exits that the interpreter must resume at that instruction (a faulting
    // return). UINT32_MAX (the default) leaves the IP as it is.
    void SetInstructionAddress(uint32_t nAddress) override { m_nInstructionAddress = nAddress; }

    // One address-cache entry (entries 0-2; the frame is tracked apart).
    struct AddressEntry {
        bool bValid = false;
        int32_t nKey = -1;  // base + index * 256 + scale * 65536 (index 255: none)
        uint8_t nHost = 0;
        int32_t nPins = 0;
        uint32_t nAge = 0;
        RangeRecord range;
        bool bTlbBound = false;
        // A TLB-bound entry after a block start: its register is loaded again
        // before the next access, whichever way the block was entered.
        bool bRebind = false;
        int32_t nPendingIndex = -1;  // host register holding r's low word, or -1
    };
    const AddressEntry& GetEntry(int32_t n) const { return m_entries[n]; }
    bool IsFrameBound() const { return m_bFrameBound; }

    // Non-virtual encoders: each writes one instruction and gives its start.
    CodePos Emit(const X86::X86Instruction& insn);
    // Address of the instruction's immediate (or rel32) field once written.
    CodePos EmitImm(const X86::X86Instruction& insn);
    // lea host, [rbx + 8r]
    void LeaRegisterAddress(uint8_t nHost, uint32_t r);
    // add host, imm32 (always the 4-byte form); the immediate's address.
    CodePos EmitAddImm32(uint8_t nHost, int32_t nValue);
    // The compiler TLB slot for an address (base, index): a prefetched
    // binding's slot, else base AND 3, moved past slots held by bindings.
    int32_t SelectTlbSlot(int32_t nBase, int32_t nIndex) const;
    // The oldest unpinned entry.
    int32_t SelectVictimEntry() const;
    // Binds entry s (r12 or r13) to r's segment: host = pointer - base.
    void BindTlbEntry(int32_t nSlot, uint32_t r);

protected:
    // Context field displacements.
    static int32_t RegisterOffset(uint32_t r) { return int32_t(8 * r); }
    static int32_t CompilerTlbOffset(int32_t nSlot);
    // The callee-saved registers in push order, and the epilogue.
    void EmitEpilogue();
    // Switches writing to the cold buffer and back.
    void BeginCold();
    void EndCold();
    // A call of a host function at its 64-bit address (through rax).
    void EmitCallAbsolute(const void* pRoutine);
    // Binds the frame (rbp, r15) when it is not bound.
    void EnsureFrame();
    // rax = offset of [r9 + (index << shift) + min] in the stack segment
    // (32-bit arithmetic, as the interpreter); the fix-up jumps when
    // [offset, offset + size) leaves the segment.
    CodePos EmitFrameCheck(int32_t nIndex, int32_t nShift, int32_t nMin, int32_t nSize);
    // The memory operand of an access through an entry at a displacement.
    X86::Operand EntryOperand(int32_t nEntry, int32_t nDisplacement);
    void AgeEntries();
    void DropPending(int32_t nEntry);
    // Loads and stores one value through the operand; rcx/xmm0 carry it.
    void EmitLoadValue(uint32_t r, const X86::Operand& m, uint32_t nType);
    void EmitStoreValue(uint32_t r, const X86::Operand& m, uint32_t nType);
    // Shared by Load/StoreFrame.
    CodePos FrameAccess(bool bStore, CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                        int32_t nIndex, int32_t nScale, int32_t nDisplacement, bool bPair);
    // A conditional jump to a local label: the rel32 field to patch.
    CodePos EmitJcc(X86::Condition cc, CodePos pTarget = nullptr);

    AddressEntry m_entries[CACHE_ENTRIES];
    // The cells of EmitElementAccess, one per native index (in the own
    // buffer's data).
    std::vector<std::pair<uint32_t, NativeCallCell*>> m_readCells;
    // The description of the member site whose object, value record and
    // name the frame slots hold, while nothing since can have changed the
    // object's members or entered the code between; null otherwise.
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS* m_pKnownMember = nullptr;
    // See SetKnownMethodWords: the name, overload, prototype and count
    // words the next method code site is known to take.
    uint32_t m_nKnownMethodWords = 0;
    uint64_t m_knownMethodWords[4] = {};
    // The constant the slots' name is, when known.
    bool m_bKnownName = false;
    uint64_t m_nKnownName = 0;
    bool m_bFrameBound = false;
    // While the frame stays bound: the frame bytes [min, max) relative to
    // r9 that checks of this block have found inside the stack segment
    // (accesses within need no check of their own). While set, r15 holds
    // the 64-bit offset of r9's low word in the segment as those checks
    // found it, so that [rbp + r15 + d] is the byte d of the frame.
    bool m_bFrameChecked = false;
    int32_t m_nCheckedMin = 0;
    int32_t m_nCheckedMax = 0;
    // The displacement the frame entry's offset in rax was computed for.
    int32_t m_nFrameDisplacement = 0;
    // The last frame check left the operand's offset in rax (an indexed
    // access, or bytes not checked before); otherwise it is r15's.
    bool m_bFrameOperandInRax = false;
    uint32_t m_nInstructionAddress = UINT32_MAX;
    // Where eax holds the stack pointer's low word (the code position right
    // after the operation that left it there, in that buffer), or null.
    CodePos m_pStackPointerInEax = nullptr;
    // Stack room: the bytes [sp + lo, sp + hi) of the current sp that a
    // check of this block found inside the stack segment, less than 1 MiB
    // apart (no 32-bit wrap between them). Pushes and pops inside need no
    // check of their own; they and stack adjustments move the range with sp.
    // Any other write of sp, a routine, a block start or an entry forgets
    // it; the write a stack operation reports for its own instruction
    // (m_nStackRoomInstruction) does not.
    bool m_bStackRoom = false;
    int32_t m_nStackRoomLow = 0;
    int32_t m_nStackRoomHigh = 0;
    uint32_t m_nStackRoomInstruction = UINT32_MAX;
    // The last resume entry's stub checked the stack room again.
    bool m_bRoomAtResume = false;
    // Where rax holds the compare mask (0 or all ones) just stored into
    // register m_nMaskRegister (the code position right after it, in that
    // buffer), or null: a branch on that register's bit tests rax.
    CodePos m_pMaskAt = nullptr;
    CodeBuffer* m_pMaskBuffer = nullptr;
    uint32_t m_nMaskRegister = 0;
    CodeBuffer* m_pStackPointerBuffer = nullptr;
};

}  // namespace VCSMirel2JIT
