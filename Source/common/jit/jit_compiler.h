// The native compiler's passes over one function of a loaded module.
//
// Prescan walks the function's VM code once: it finds every place that a
// jump, a call return or an interpreter re-entry can reach (the labels),
// measures the frame-relative accesses, and refuses functions it cannot
// compile safely (an invalid instruction, an instruction running past the
// function's end, a jump whose target is not the first byte of one of the
// function's instructions). Generate then drives two assemblers: the main
// one writes the straight-line code, the cold one the out-of-line pieces
// (exits to the interpreter on faults and interrupts, and the entry stubs).
//
// Generated code gives exactly the interpreter's results, flags and resume
// IPs. Where an instruction's checks are subtle (indexed frame accesses,
// general accesses through the frame base, add.sp, pop) it is compiled as a
// call of the interpreter's own routine for that opcode, followed by a test
// of the flag word that leaves at the IP the routine left.
//
// The VM code is not touched while generating: the FF patches (opcode byte
// and entry-table offset) are collected and written by the driver after all
// code is generated and finalized.
#pragma once

#include <cstdint>
#include <vector>

#include "common/system/s_array.h"
#include "common/system/s_sort_array.h"
#include "common/jit/jit_assembler.h"
#include "common/vm/vcs_instruction_decoder.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {
class ExecutableModule;
}

namespace VCSMirel2JIT {

// A place reachable by a jump: its native address once bound, and the
// rel32 fields that must reach it.
struct LabelEntry {
    CodePos m_pNative = nullptr;
    SSystem::SPointerArray<uint8_t> m_fixups;
    // Reached only by the interpreter resuming after a call of a native
    // that keeps registers (no jump, call or return goes there): the code
    // may run on through it, its entry rebuilding the state.
    bool m_bResumeOnly = false;
    // Jumps to it, and whether anything else (a return, a call, a native's
    // resume) reaches it.
    uint32_t m_nJumps = 0;
    bool m_bOther = false;
    // A call inside the function goes there, and nothing else does (no
    // jump, no return, no native's resume): every way in has just tested
    // the interrupt flags (the call, or the interpreter's entry).
    bool m_bCalled = false;
    bool m_bNotOnlyCalled = false;
    // Reached by one forward jump only: the code there starts with the
    // register and frame state the jump left (saved at the jump), when the
    // instruction before it does not run on into it.
    bool m_bCarry = false;
    bool m_bHasState = false;
    std::vector<uint8_t> m_state;
    bool m_bFrameBound = false;
    int32_t m_nBoundMin = 0;
    int32_t m_nBoundMax = 0;
};

// One FF patch: the code-image offset of the patched instruction and its
// entry stub.
struct EntryPatch {
    uint32_t m_nOffset;
    CodePos m_pStub;
};

class QGX_EXPORT NativeCompiler {
public:
    NativeCompiler();
    virtual ~NativeCompiler();
    NativeCompiler(const NativeCompiler&) = delete;
    NativeCompiler& operator=(const NativeCompiler&) = delete;

    // --- operations, in slot order ---
    virtual void SetAssemblers(Mirel2Assembler* pMain, Mirel2Assembler* pCold);
    // pCode: the function's first byte (read only); pEntries: the same
    // offset in the entry table (kept for the driver); offset and length in
    // the code image.
    virtual void SetFunction(const uint8_t* pCode, uint8_t* pEntries, uint32_t nOffset,
                             uint32_t nLength);
    // The module whose functions are compiled (its native names tell which
    // call sites may access elements directly); may be null.
    void SetModule(const VCSMirel2::ExecutableModule* pModule) { m_pModule = pModule; }
    // True when the function can be compiled.
    virtual bool Prescan();
    // Compiles the function; nothing when the last Prescan refused it.
    virtual void Generate();
    // Whether the instruction at pCode (decoded in info) and the one after
    // it are one operation on an even register and its odd partner.
    virtual bool CanFuse(const VCSMirel2Processor::INSTRUCTION_INFO& info, const uint8_t* pCode);

    // --- results ---
    // The patches of the last Generate, in code order.
    const std::vector<EntryPatch>& GetPatches() const { return m_patches; }
    void ClearPatches() { m_patches.clear(); }
    bool IsRefused() const { return m_bRefused; }
    // The frame displacements the accesses of one frame use: those from
    // nPosition's frame start (the function's, or a later move of sp into
    // r9: another function's body compiled into the same code) to the next.
    bool HasFrameAccess(uint32_t nPosition = 0) const { return FrameSpanAt(nPosition).m_bAccess; }
    int32_t GetFrameMin(uint32_t nPosition = 0) const { return FrameSpanAt(nPosition).m_nMin; }
    int32_t GetFrameMax(uint32_t nPosition = 0) const { return FrameSpanAt(nPosition).m_nMax; }
    // The label at a function position, or null.
    LabelEntry* FindLabel(uint32_t nPosition) const;
    uint32_t GetLabelCount() const { return m_labels.GetLength(); }
    // Frees every label entry.
    void ClearLabels();

private:
    void AddLabel(uint32_t nPosition);
    // A jump's target label takes the state at the jump (see m_bCarry).
    void SaveJumpState(uint32_t nTarget);
    // The element access a D6 instruction's native describes, or null.
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS* FindSiteAccess(const uint8_t* p) const;
    void WidenFrame(int32_t nMin, int32_t nMax);
    // The code a call of the function's own code at nCallee runs before its
    // body: moves into registers other than sp and bp, at most one jump,
    // then pushes and moves up to an add.sp (at least one push). Gives the
    // positions of its instructions but the jump, the position after them
    // (a label: a call site emits them in line and jumps there) and the
    // lowest byte, relative to sp at the call, that the return address and
    // the pushes write. False when the code there is not that.
    bool FindCalledPrologue(uint32_t nCallee, std::vector<uint32_t>& steps, uint32_t& nEnd,
                            int32_t& nLow) const;
    void ColdExit(uint32_t nFlags, int64_t nAddress);
    // Sends a fault fix-up to a cold exit (nothing for a null fix-up).
    void FaultExit(CodePos pFixup, uint32_t nFlags, int64_t nAddress);
    // The instruction through the interpreter's routine for its opcode.
    void EmitInterpreted(uint8_t nOpcode, uint32_t nAddress);
    // A frame access [d, d + size) through the frame entry: binds and
    // checks the frame base unless this block already covers the range.
    void EnsureFrame(int32_t nMin, int32_t nMax, uint32_t nFault, uint32_t nAddress);
    // A stack operation at p: the stack operations that follow it in a row
    // (with frame accesses and register moves between that leave sp) have
    // their room checked once, here; when that check fails the interpreter
    // runs this instruction and the code leaves.
    void EnsureStackRoom(const uint8_t* p, uint32_t nAddress);
    // Emits one instruction; returns false when it ends its block.
    bool EmitInstruction(const VCSMirel2Processor::INSTRUCTION_INFO& info, const uint8_t* p,
                         uint32_t nPosition, bool bPair);
    // Pushes in a row from p (at least two; see Mirel2Assembler::PushRun)
    // made as one; false, with nothing emitted, when they are not that.
    bool EmitPushRun(const VCSMirel2Processor::INSTRUCTION_INFO& info, const uint8_t* p,
                     uint32_t nPosition, bool bPair);
    static constexpr size_t kMaxPushRun = 8;
    void RegistersWritten(const VCSMirel2Processor::INSTRUCTION_INFO& info, const uint8_t* p,
                          bool bPair);
    void ForgetBlock();
    // Registers a 9B (move of a 64-bit constant) set and nothing wrote
    // since within the stretch (a member site's name is one).
    std::vector<std::pair<uint32_t, uint64_t>> m_constants;
    void NoteConstants(const VCSMirel2Processor::INSTRUCTION_INFO& info, const uint8_t* p);
    // The words the last instruction pushed from constants (see
    // SetKnownMethodWords): bit i for word i from the stack's top, and the
    // position after that push.
    uint32_t m_nPushedWordsKnown = 0;
    uint32_t m_nPushedWordsEnd = ~uint32_t(0);
    uint64_t m_pushedWords[4] = {};
    // Whether the instruction only loads, moves or computes registers
    // (nothing it does can change an object's members).
    static bool LeavesMembers(const VCSMirel2Processor::INSTRUCTION_INFO& info, const uint8_t* p);
    // A push of two or three registers at p (one DE, or the DC pair decoded
    // in info, with a third DC after it for a store), the element native's
    // call and the drop of its slots, made as one element read or store from
    // the registers (Mirel2Assembler::EmitElementAccess); false, with nothing
    // emitted, when the instructions are not that.
    bool EmitElementAccessGroup(const VCSMirel2Processor::INSTRUCTION_INFO& info, const uint8_t* p,
                                uint32_t nPosition);

    const VCSMirel2::ExecutableModule* m_pModule = nullptr;
    Mirel2Assembler* m_pMain = nullptr;
    Mirel2Assembler* m_pCold = nullptr;
    const uint8_t* m_pCode = nullptr;
    uint8_t* m_pEntries = nullptr;
    uint32_t m_nOffset = 0;
    uint32_t m_nLength = 0;
    SSystem::SKeySortArray m_labels;
    struct FrameSpan {
        uint32_t m_nStart = 0;
        bool m_bAccess = false;
        int32_t m_nMin = 0;
        int32_t m_nMax = 0;
    };
    const FrameSpan& FrameSpanAt(uint32_t nPosition) const;
    // From the lowest start; the first starts at 0.
    std::vector<FrameSpan> m_frameSpans = {FrameSpan()};
    bool m_bRefused = true;
    // The frame base's binding in the current block: valid, and the byte
    // range relative to r9 that its check covers.
    bool m_bFrameBound = false;
    int32_t m_nBoundMin = 0;
    int32_t m_nBoundMax = 0;
    std::vector<EntryPatch> m_patches;
    // Resume points of the function's calls of its own code (at most
    // kMaxSelfResumes), where its returns may jump directly.
    static constexpr size_t kMaxSelfResumes = 8;
    std::vector<uint32_t> m_selfResumes;
    // The instruction just emitted was a call that kept the register state.
    bool m_bLastCallKept = false;
    // The current block starts at a label that only calls reach (see
    // LabelEntry::m_bCalled): a backward jump in it needs no interrupt test
    // of its own.
    bool m_bCalledBlock = false;
    // Bytes an element access group took beyond the pushes Generate steps
    // over.
    uint32_t m_nGroupBytes = 0;
    // The native indices whose binding an element read of this block has
    // checked (see EmitElementAccessGroup).
    std::vector<uint32_t> m_checkedReads;
};

}  // namespace VCSMirel2JIT
