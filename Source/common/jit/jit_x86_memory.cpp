// Memory access of the generic x86-64 code generator: the address cache,
// translation through the compiler's TLB in the context, range checks,
// frame accesses, typed loads and stores, and TLB bindings.
//
// A VM address is 64 bits: the high word names a segment, the low word is an
// offset. A translation compares the high word with a compiler TLB entry
// (hit: a few instructions inline), and on a miss calls TranslateMiss from
// cold code, which fills the interpreter's entry for the segment as the
// interpreter does and copies it into the compiler's entry. The host
// address is the entry's host pointer plus the signed 32-bit offset
// (low word - base offset). One range check per cached address covers every
// access made through it: its immediates are rewritten as accesses widen it.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/jit/jit_x86_generic.h"

namespace VCSMirel2JIT {

using namespace X86;
using VCSMirel2::BUFFER_INFO;
using VCSMirel2Processor::Context;

namespace {

constexpr uint32_t kMemoryTypeBytes[8] = {8, 4, 2, 1, 4, 4, 2, 1};
constexpr int32_t kMemStackBase =
    int32_t(offsetof(Context, stackSegment) + offsetof(BUFFER_INFO, m_nBase));
constexpr int32_t kMemStackSize =
    int32_t(offsetof(Context, stackSegment) + offsetof(BUFFER_INFO, m_nSize));
constexpr int32_t kMemStackHost =
    int32_t(offsetof(Context, stackSegment) + offsetof(BUFFER_INFO, m_pHost));
constexpr int32_t kHandle = int32_t(offsetof(BUFFER_INFO, m_nHandle));
constexpr int32_t kBase = int32_t(offsetof(BUFFER_INFO, m_nBase));
constexpr int32_t kSize = int32_t(offsetof(BUFFER_INFO, m_nSize));
constexpr int32_t kHost = int32_t(offsetof(BUFFER_INFO, m_pHost));
constexpr uint32_t kNoIndex = 255;

Operand MemField(int32_t nOffset) {
    return Operand::Mem(RBX, nOffset);
}

int32_t MakeKey(int32_t nBase, int32_t nIndex, int32_t nScale) {
    uint32_t nIdx = nIndex < 0 ? kNoIndex : uint32_t(nIndex & 255);
    return int32_t(uint32_t(nBase & 255) | (nIdx << 8) | (uint32_t(nScale & 255) << 16));
}

// The interpreter's translation of a segment into its read cache entry
// (hObject AND 3), then a copy of that entry into the compiler's entry.
// Called from generated cold code with the whole VM address.
void TranslateMiss(Context* c, BUFFER_INFO* pCompilerEntry, uint64_t nAddress) {
    uint32_t nOffset = uint32_t(nAddress);
    uint32_t hObject = uint32_t(nAddress >> 32);
    BUFFER_INFO& entry = c->readCache[hObject & 3];
    if (entry.m_nHandle != hObject) {
        entry.m_nHandle = hObject;
        if (c->translate == nullptr || c->translate(c, entry, nOffset, hObject) == nullptr ||
            entry.m_pHost == nullptr) {
            entry.m_nHandle = hObject;
            entry.m_nSize = 0;
        }
    }
    pCompilerEntry->m_nHandle = entry.m_nHandle;
    pCompilerEntry->m_nBase = entry.m_nBase;
    pCompilerEntry->m_nSize = entry.m_nSize;
    pCompilerEntry->m_pHost = entry.m_pHost;
    // Generated code checks offsets in 64 bits. Bytes the interpreter cannot
    // reach through this entry (offsets past 2^31 - 1 from the base, or an
    // object running past the end of the segment's 32-bit offsets) are left
    // out, so such accesses leave to the interpreter.
    uint64_t nLimit = std::min<uint64_t>(uint64_t(1) << 31, (uint64_t(1) << 32) - entry.m_nBase);
    if (pCompilerEntry->m_nSize > nLimit) {
        pCompilerEntry->m_nSize = uint32_t(nLimit);
    }
}

void MemPatch32(CodePos p, int32_t v) {
    std::memcpy(p, &v, 4);
}

}  // namespace

// ---------------------------------------------------------------------------
// Cache maintenance

void X86GenericAssembler::AgeEntries() {
    for (AddressEntry& e : m_entries) {
        ++e.nAge;
    }
}

void X86GenericAssembler::RegisterWritten(uint32_t r) {
    for (AddressEntry& e : m_entries) {
        if (!e.bValid || e.bTlbBound) {
            continue;
        }
        uint32_t nBase = uint32_t(e.nKey) & 255;
        uint32_t nIndex = (uint32_t(e.nKey) >> 8) & 255;
        if (nBase == r || (nIndex != kNoIndex && nIndex == r)) {
            e.bValid = false;
            e.nPins = 0;
        }
    }
    if (r == 9) {
        m_bFrameBound = false;
        m_bFrameChecked = false;
    }
    if (r == 8 && m_nStackRoomInstruction != m_nInstructionAddress) {
        // Not the write of the stack operation that moved the room.
        m_bStackRoom = false;
    }
}

void X86GenericAssembler::ResetRegisters() {
    for (AddressEntry& e : m_entries) {
        if (e.nPins == 0) {
            e.bValid = false;
        } else if (e.bTlbBound) {
            e.bRebind = true;
        }
    }
    m_bFrameBound = false;
    m_bFrameChecked = false;
    m_pKnownMember = nullptr;
    m_pStackPointerInEax = nullptr;
    m_bStackRoom = false;
    m_pMaskAt = nullptr;
}

void X86GenericAssembler::ForgetAddressEntries() {
    for (AddressEntry& e : m_entries) {
        if (e.nPins == 0) {
            e.bValid = false;
        } else if (e.bTlbBound) {
            e.bRebind = true;
        }
    }
    m_pStackPointerInEax = nullptr;
    m_pMaskAt = nullptr;
}

void X86GenericAssembler::ForgetAddresses() {
    ForgetAddressEntries();
    m_bStackRoom = false;
}

void X86GenericAssembler::ForgetAddressesAtResume() {
    ForgetAddressEntries();
    m_bStackRoom = m_bStackRoom && m_bRoomAtResume;
}

namespace {

struct X86SavedFrameState {
    bool m_bFrameBound;
    bool m_bFrameChecked;
    int32_t m_nCheckedMin;
    int32_t m_nCheckedMax;
    int32_t m_tlbOwner[2];
    uint8_t m_tlbMap[256];
    const void* m_pKnownMember;
    bool m_bKnownName;
    uint64_t m_nKnownName;
};

}  // namespace

void X86GenericAssembler::SaveState(std::vector<uint8_t>& state) const {
    X86SavedFrameState f{};
    f.m_bFrameBound = m_bFrameBound;
    f.m_bFrameChecked = m_bFrameChecked;
    f.m_nCheckedMin = m_nCheckedMin;
    f.m_nCheckedMax = m_nCheckedMax;
    std::memcpy(f.m_tlbOwner, m_tlbOwner, sizeof(f.m_tlbOwner));
    std::memcpy(f.m_tlbMap, m_tlbMap, sizeof(f.m_tlbMap));
    f.m_pKnownMember = m_pKnownMember;
    f.m_bKnownName = m_bKnownName;
    f.m_nKnownName = m_nKnownName;
    state.resize(sizeof(f));
    std::memcpy(state.data(), &f, sizeof(f));
}

bool X86GenericAssembler::RestoreState(const std::vector<uint8_t>& state) {
    X86SavedFrameState f{};
    if (skipBoundaryChecks || state.size() < sizeof(f)) {
        return false;
    }
    std::memcpy(&f, state.data(), sizeof(f));
    if (std::memcmp(f.m_tlbOwner, m_tlbOwner, sizeof(f.m_tlbOwner)) != 0 ||
        std::memcmp(f.m_tlbMap, m_tlbMap, sizeof(f.m_tlbMap)) != 0) {
        return false;
    }
    m_bFrameBound = f.m_bFrameBound;
    m_bFrameChecked = f.m_bFrameBound && f.m_bFrameChecked;
    m_nCheckedMin = f.m_nCheckedMin;
    m_nCheckedMax = f.m_nCheckedMax;
    // The member the jump's way left known (every entry on the way clears
    // the slots, see EmitEntry).
    m_pKnownMember =
        static_cast<const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS*>(f.m_pKnownMember);
    m_bKnownName = f.m_bKnownName;
    m_nKnownName = f.m_nKnownName;
    ForgetAddresses();
    return true;
}

bool X86GenericAssembler::MergeState(const std::vector<uint8_t>& state) {
    X86SavedFrameState f{};
    if (skipBoundaryChecks || state.size() < sizeof(f)) {
        return false;
    }
    std::memcpy(&f, state.data(), sizeof(f));
    if (std::memcmp(f.m_tlbOwner, m_tlbOwner, sizeof(f.m_tlbOwner)) != 0 ||
        std::memcmp(f.m_tlbMap, m_tlbMap, sizeof(f.m_tlbMap)) != 0) {
        return false;
    }
    // Bound on both ways: r9 is the same on both (a write unbinds it); the
    // bytes both checked stay checked.
    const bool bChecked =
        m_bFrameBound && f.m_bFrameBound && m_bFrameChecked && f.m_bFrameChecked &&
        std::max(m_nCheckedMin, f.m_nCheckedMin) < std::min(m_nCheckedMax, f.m_nCheckedMax);
    m_bFrameBound = m_bFrameBound && f.m_bFrameBound;
    if (bChecked) {
        m_nCheckedMin = std::max(m_nCheckedMin, f.m_nCheckedMin);
        m_nCheckedMax = std::min(m_nCheckedMax, f.m_nCheckedMax);
    }
    m_bFrameChecked = bChecked;
    // Known on both ways from the same site description, or not at all.
    if (f.m_pKnownMember != m_pKnownMember || f.m_bKnownName != m_bKnownName ||
        (m_bKnownName && f.m_nKnownName != m_nKnownName)) {
        m_pKnownMember = nullptr;
    }
    ForgetAddresses();
    return true;
}

CodePos X86GenericAssembler::EmitFrameBoundAgain() {
    if (!m_bFrameBound) {
        return nullptr;
    }
    // The frame bound as BindAddressRegister binds it, and the bytes this
    // code found in the stack segment checked again.
    X86GenericAssembler::LoadRegister(RAX, 9, true);
    Emit(EncodeRM(0x2B, 1, RAX, MemField(kMemStackBase)));  // sub eax, base
    Emit(MovRR(R15, RAX, false));
    Emit(Load64(RBP, MemField(kMemStackHost)));
    if (!m_bFrameChecked) {
        return nullptr;
    }
    Emit(EncodeRM(0x8D, 1, RAX, Operand::Mem(R15, m_nCheckedMin), 0));  // lea eax
    Emit(EncodeRM(0x63, 1, RAX, Operand::Reg(RAX), W64));               // movsxd rax, eax
    Emit(MovRR(RCX, RAX));
    Emit(ShiftImm(SHIFT_SAR, RCX, 63));
    Emit(Lea(RDX, Operand::Mem(RAX, m_nCheckedMax - m_nCheckedMin)));
    Emit(EncodeRM(0x0B, 1, RCX, Operand::Reg(RDX), W64));  // or rcx, rdx
    Emit(Load32(RDX, MemField(kMemStackSize)));
    Emit(EncodeRM(0x3B, 1, RCX, Operand::Reg(RDX), W64));  // cmp rcx, rdx
    const CodePos pFail = EmitJcc(CC_A);
    Emit(Lea(R15, Operand::Mem(RAX, -m_nCheckedMin)));  // the checked bytes' base
    return pFail;
}

CodePos X86GenericAssembler::EmitResumeEntry(const void* pInterpret, uint32_t nAddress) {
    if (skipBoundaryChecks || m_pColdCode == nullptr || pInterpret == nullptr) {
        return nullptr;
    }
    const CodePos pTarget = GetPosition();
    m_pMaskAt = nullptr;
    BeginCold();
    const CodePos pStub = GetPosition();
    // The entry's saves (EmitEntry's rest would forget this code's frame
    // state); the member slots hold nothing the code may take.
    EmitEntrySaves();
    EmitClearMemberSlots();
    const CodePos pFail = EmitFrameBoundAgain();
    // The interpreter enters here with an sp of its own: the stack room the
    // code holds is checked again for it.
    const CodePos pNoRoom = EmitStackRoomAgain();
    m_bRoomAtResume = m_bStackRoom;
    ReloadRegisters();
    EmitJump(pTarget);
    if (pFail != nullptr || pNoRoom != nullptr) {
        // The interpreter runs the instruction and raises what it finds.
        PatchBranch(pFail, GetPosition());
        PatchBranch(pNoRoom, GetPosition());
        EmitRoutineOnRegisterFile(pInterpret, uint64_t(nAddress));
        EmitExit(-1);
    }
    EndCold();
    return pStub;
}

int32_t X86GenericAssembler::SelectVictimEntry() const {
    int32_t nVictim = -1;
    for (int32_t i = 0; i < CACHE_ENTRIES; ++i) {
        if (m_entries[i].nPins == 0 &&
            (nVictim < 0 || m_entries[i].nAge > m_entries[nVictim].nAge)) {
            nVictim = i;
        }
    }
    // At most two entries are ever pinned (one per TLB binding).
    return nVictim < 0 ? CACHE_ENTRIES - 1 : nVictim;
}

int32_t X86GenericAssembler::SelectTlbSlot(int32_t nBase, int32_t nIndex) const {
    if (nIndex < 0 && m_tlbMap[nBase & 255] != TLB_UNBOUND) {
        return m_tlbMap[nBase & 255] & 1;
    }
    int32_t nSlot = nBase & 3;
    if (nSlot < 2 && m_entries[nSlot].bValid && m_entries[nSlot].bTlbBound) {
        nSlot += 2;
    }
    return nSlot;
}

// ---------------------------------------------------------------------------
// Translation and range checks

void X86GenericAssembler::LoadAddress(int32_t nBase, int32_t nIndex, int32_t nScale) {
    if (nIndex < 0) {
        LoadRegister(RAX, uint32_t(nBase));
        return;
    }
    FlushRegister(uint32_t(nBase));
    LoadRegister(RAX, uint32_t(nIndex));
    if (nScale > 0) {
        Emit(ShiftImm(SHIFT_SHL, RAX, uint8_t(nScale & 63)));
    }
    Emit(EncodeRM(0x03, 1, RAX, MemField(RegisterOffset(uint32_t(nBase))), W64));  // add rax, r[b]
}

CodePos X86GenericAssembler::EmitTranslate(RangeRecord* pRange, uint8_t nHost, int32_t nSlot) {
    int32_t t = CompilerTlbOffset(nSlot);
    // edx = segment word; compare with the compiler's entry.
    Emit(MovRR(RDX, RAX));
    Emit(ShiftImm(SHIFT_SHR, RDX, 32));
    Emit(EncodeRM(0x3B, 1, RDX, MemField(t + kHandle)));  // cmp edx, [entry]
    CodePos pMiss = nullptr;
    CodePos pHit = nullptr;
    if (m_pColdCode != nullptr) {
        pMiss = EmitJcc(CC_NE);
    } else {
        pHit = EmitJcc(CC_E);
    }

    // Miss: the interpreter's translation, copied into the compiler's entry.
    BeginCold();
    CodePos pHandler = GetPosition();
    SpillRegisters();
    Emit(EncodeOpReg(0x50, RAX));  // push rax (twice: rsp stays 16-aligned)
    Emit(EncodeOpReg(0x50, RAX));
    Emit(MovRR(RDX, RAX));
    Emit(Lea(RSI, MemField(t)));
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(reinterpret_cast<const void*>(&TranslateMiss));
    Emit(EncodeOpReg(0x58, RAX));
    Emit(EncodeOpReg(0x58, RAX));
    ReloadRegisters();
    CodePos pBack = nullptr;
    if (m_pColdCode != nullptr) {
        pBack = EmitImm(EncodeJump());
    }
    EndCold();
    if (pMiss != nullptr) {
        PatchBranch(pMiss, pHandler);
    }
    CodePos pMain = GetPosition();
    PatchBranch(pBack, pMain);
    PatchBranch(pHit, pMain);

    // host = pointer + (offset - base), the difference taken in 64 bits
    // (both words zero-extended); rax keeps it. The interpreter takes the
    // segment from the whole address, displacement included, so an access
    // passes the range check only when adding its displacement to the low
    // word carries nothing into the segment word: offset - base + disp lies
    // in [0, size), and base + size never passes 2^32 (TranslateMiss).
    // Wrapping the difference to 32 bits would let a displacement reach
    // back into the segment after all, where the interpreter addresses the
    // next or previous object.
    Emit(Load32(RDX, MemField(t + kBase)));
    Emit(MovRR(RAX, RAX, false));                          // mov eax, eax
    Emit(EncodeRM(0x2B, 1, RAX, Operand::Reg(RDX), W64));  // sub rax, rdx
    Emit(Load64(nHost, MemField(t + kHost)));
    Emit(EncodeRM(0x03, 1, nHost, Operand::Reg(RAX), W64));  // add host, rax
    return EmitRangeCheck(pRange, nSlot);
}

CodePos X86GenericAssembler::EmitRangeCheck(RangeRecord* pRange, int32_t nSlot) {
    if (pRange != nullptr) {
        pRange->m_pMinField = nullptr;
        pRange->m_pSizeField = nullptr;
    }
    if (skipBoundaryChecks) {
        return nullptr;
    }
    FlushRegisters();
    int32_t t = CompilerTlbOffset(nSlot);
    int32_t nMin = pRange != nullptr ? pRange->m_nMin : 0;
    int32_t nMax = pRange != nullptr ? pRange->m_nMax : 0;
    // rdx = offset + max; rax = offset + min, then -1 when negative, OR rdx:
    // above the segment size (unsigned) when either bound is outside.
    X86Instruction lea = EncodeRM(0x8D, 1, RDX, Operand::Mem(RAX, nMax), W64 | DISP32);
    CodePos pLea = Emit(lea);
    CodePos pAdd = EmitAddImm32(RAX, nMin);
    Emit(ShiftImm(SHIFT_SAR, RAX, 63));
    Emit(EncodeRM(0x0B, 1, RAX, Operand::Reg(RDX), W64));  // or rax, rdx
    Emit(Load32(RDX, MemField(t + kSize)));
    Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(RDX), W64));  // cmp rax, rdx
    CodePos pFixup = EmitJcc(CC_A);
    if (pRange != nullptr) {
        pRange->m_pMinField = pAdd;
        pRange->m_pSizeField = pLea + lea.nDispAt;
    }
    return pFixup;
}

void X86GenericAssembler::WidenRangeCheck(RangeRecord* pRange, int32_t nMin, int32_t nMax) {
    if (pRange == nullptr) {
        return;
    }
    pRange->m_nMin = std::min(pRange->m_nMin, nMin);
    pRange->m_nMax = std::max(pRange->m_nMax, nMax);
    if (skipBoundaryChecks) {
        return;
    }
    if (pRange->m_pMinField != nullptr) {
        MemPatch32(pRange->m_pMinField, pRange->m_nMin);
    }
    if (pRange->m_pSizeField != nullptr) {
        MemPatch32(pRange->m_pSizeField, pRange->m_nMax);
    }
}

// ---------------------------------------------------------------------------
// The frame

CodePos X86GenericAssembler::BindAddressRegister(int32_t nEntry, uint32_t r, RangeRecord* pRange,
                                                 CodePos pCold) {
    if (nEntry == FRAME_ENTRY) {
        // rbp = the stack segment's host pointer, r15d = offset of r's low
        // word in it. Accesses are checked one by one.
        LoadRegister(RAX, r, true);
        Emit(EncodeRM(0x2B, 1, RAX, MemField(kMemStackBase)));  // sub eax, base
        Emit(MovRR(R15, RAX, false));
        Emit(Load64(RBP, MemField(kMemStackHost)));
        m_bFrameBound = true;
        m_bFrameChecked = false;
        return nullptr;
    }
    AddressEntry& e = m_entries[nEntry];
    RangeRecord range;
    if (pRange != nullptr) {
        range = *pRange;
    }
    LoadRegister(RAX, r);
    CodePos pFixup = EmitTranslate(&range, e.nHost, SelectTlbSlot(int32_t(r), -1));
    AgeEntries();
    e.bValid = true;
    e.nKey = MakeKey(int32_t(r), -1, 0);
    e.nPins = 0;
    e.nAge = 0;
    e.range = range;
    e.bTlbBound = false;
    e.nPendingIndex = -1;
    WidenRangeCheck(&e.range, range.m_nMin, range.m_nMax);
    if (pFixup != nullptr && pCold != nullptr) {
        PatchBranch(pFixup, pCold);
    }
    return pFixup;
}

CodePos X86GenericAssembler::CheckFrameRange(int32_t nMin, int32_t nMax, CodePos pCold) {
    // A bound frame stays bound until r9 is written, a routine runs or a
    // block starts; binding it again would forget the ranges its accesses
    // checked already. The bytes are checked (unless a check of this block
    // covered them), so that the accesses inside need no check of their own.
    if (nMax <= nMin) {
        EnsureFrame();
        return nullptr;
    }
    // A span past 31 bits cannot lie inside a stack segment: the largest
    // size fails the check as the span would.
    const int64_t nSpan = int64_t(nMax) - int64_t(nMin);
    CodePos pFixup =
        EmitFrameCheck(-1, 0, nMin, nSpan > INT32_MAX ? int32_t(INT32_MAX) : int32_t(nSpan));
    if (pFixup != nullptr && pCold != nullptr) {
        PatchBranch(pFixup, pCold);
    }
    return pFixup;
}

void X86GenericAssembler::EnsureFrame() {
    if (!m_bFrameBound) {
        BindAddressRegister(FRAME_ENTRY, 9, nullptr, nullptr);
    }
}

CodePos X86GenericAssembler::EmitFrameCheck(int32_t nIndex, int32_t nShift, int32_t nMin,
                                            int32_t nSize) {
    EnsureFrame();
    const int64_t nEnd = int64_t(nMin) + nSize;
    if (nIndex < 0 && m_bFrameChecked && nMin >= m_nCheckedMin && nEnd <= m_nCheckedMax) {
        // Inside bytes an earlier check of this block found in the segment:
        // r15 holds their base (see m_bFrameChecked), the access is one
        // instruction.
        m_bFrameOperandInRax = false;
        return nullptr;
    }
    // eax = low word of r9 + (low word of index << shift) + min - stack base,
    // in 32 bits as the interpreter computes it, then sign-extended.
    if (nIndex >= 0) {
        LoadRegister(RDX, uint32_t(nIndex), true);
        if ((nShift & 31) != 0) {
            Emit(ShiftImm(SHIFT_SHL, RDX, uint8_t(nShift & 31), 0));
        }
        Emit(EncodeRM(0x8D, 1, RAX, Operand::Mem(R15, RDX, 0, nMin), 0));  // lea eax
    } else {
        Emit(EncodeRM(0x8D, 1, RAX, Operand::Mem(R15, nMin), 0));  // lea eax, [r15 + min]
    }
    Emit(EncodeRM(0x63, 1, RAX, Operand::Reg(RAX), W64));  // movsxd rax, eax
    m_nFrameDisplacement = nMin;
    m_bFrameOperandInRax = true;
    // Fault when the offset is negative or offset + size passes the size.
    Emit(MovRR(RCX, RAX));
    Emit(ShiftImm(SHIFT_SAR, RCX, 63));
    Emit(Lea(RDX, Operand::Mem(RAX, nSize)));
    Emit(EncodeRM(0x0B, 1, RCX, Operand::Reg(RDX), W64));  // or rcx, rdx
    Emit(Load32(RDX, MemField(kMemStackSize)));
    Emit(EncodeRM(0x3B, 1, RCX, Operand::Reg(RDX), W64));  // cmp rcx, rdx
    CodePos pFixup = EmitJcc(CC_A);
    if (nIndex < 0 && nEnd <= INT32_MAX && nMin > INT32_MIN) {
        // Past the check, [min, end) lies in the segment. Two checked ranges
        // join when the span stays below 1 MiB: the offsets of both then
        // differ by exactly their displacements (no 32-bit wrap between
        // them), so every byte between them is inside too.
        int64_t nLow = nMin;
        int64_t nHigh = nEnd;
        if (m_bFrameChecked) {
            nLow = std::min<int64_t>(nLow, m_nCheckedMin);
            nHigh = std::max<int64_t>(nHigh, m_nCheckedMax);
        }
        if (!m_bFrameChecked || nHigh - nLow < (int64_t(1) << 20)) {
            m_bFrameChecked = true;
            m_nCheckedMin = int32_t(nLow);
            m_nCheckedMax = int32_t(nHigh);
        } else {
            m_nCheckedMin = nMin;
            m_nCheckedMax = int32_t(nEnd);
        }
        // r15 = the checked offset less min, in 64 bits: its low word stays
        // what the binding wrote, and [rbp + r15 + d] addresses every checked
        // displacement d (no 32-bit wrap inside a checked range).
        Emit(Lea(R15, Operand::Mem(RAX, -nMin)));
    }
    return pFixup;
}

CodePos X86GenericAssembler::FrameAccess(bool bStore, CodePos pCold, uint32_t nForm, uint32_t nType,
                                         uint32_t r, int32_t nIndex, int32_t nScale,
                                         int32_t nDisplacement, bool bPair) {
    if (nForm != 1) {
        nIndex = -1;
        nScale = 0;
    }
    int32_t nSize = int32_t(kMemoryTypeBytes[nType & 7]);
    if (bPair && (bStore || (nType & 7) == 0)) {
        nSize *= 2;
    }
    if (int64_t(nDisplacement) + nSize > int64_t(INT32_MAX)) {
        CodePos pOut = AccessOutOfReach();
        if (pCold != nullptr) {
            PatchBranch(pOut, pCold);
        }
        return pOut;
    }
    CodePos pFixup = EmitFrameCheck(nIndex, nScale, nDisplacement, nSize);
    if (bStore) {
        EmitStore(r, FRAME_ENTRY, nDisplacement, nType, bPair);
    } else {
        EmitLoad(r, FRAME_ENTRY, nDisplacement, nType, bPair);
    }
    if (pFixup != nullptr && pCold != nullptr) {
        PatchBranch(pFixup, pCold);
    }
    return pFixup;
}

CodePos X86GenericAssembler::LoadFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                                       int32_t nIndex, int32_t nScale, int32_t nDisplacement,
                                       bool bPair) {
    return FrameAccess(false, pCold, nForm, nType, r, nIndex, nScale, nDisplacement, bPair);
}

CodePos X86GenericAssembler::StoreFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                                        int32_t nIndex, int32_t nScale, int32_t nDisplacement,
                                        bool bPair) {
    return FrameAccess(true, pCold, nForm, nType, r, nIndex, nScale, nDisplacement, bPair);
}

// ---------------------------------------------------------------------------
// The address cache

int32_t X86GenericAssembler::AcquireAddress(int32_t nBase, int32_t nIndex, int32_t nScale,
                                            int32_t nMin, int32_t nMax, CodePos* ppFixup) {
    *ppFixup = nullptr;
    // r15 with scale 0 is the zero base: the index alone is the address,
    // cached as such. Should r15 not be 0 after all, the access leaves
    // through the fix-up, where the instruction is not compiled.
    if (nBase == 15 && nScale == 0 && nIndex >= 0) {
        int32_t nEntry = AcquireAddress(nIndex, -1, 0, nMin, nMax, ppFixup);
        Emit(AluImm(ALU_CMP, MemField(RegisterOffset(15)), 0, W64));
        CodePos pNotZero = EmitJcc(CC_NE);
        if (*ppFixup == nullptr) {
            *ppFixup = pNotZero;
        } else {
            // Both branches through one jump in cold code.
            BeginCold();
            CodePos pJoin = GetPosition();
            CodePos pFixup = EmitImm(EncodeJump());
            EndCold();
            PatchBranch(pNotZero, pJoin);
            PatchBranch(*ppFixup, pJoin);
            *ppFixup = pFixup;
        }
        return nEntry;
    }
    if (nIndex < 0) {
        nScale = 0;
    }
    if (nBase == 9 && nIndex < 0) {
        *ppFixup = EmitFrameCheck(-1, 0, nMin, nMax - nMin);
        return FRAME_ENTRY;
    }
    int32_t nKey = MakeKey(nBase, nIndex, nScale);
    for (int32_t i = 0; i < CACHE_ENTRIES; ++i) {
        AddressEntry& e = m_entries[i];
        if (!e.bValid || e.nKey != nKey) {
            continue;
        }
        AgeEntries();
        e.nAge = 0;
        if (e.bTlbBound) {
            if (e.bRebind) {
                BindTlbEntry(i, uint32_t(nBase));
                e.bRebind = false;
            }
            LoadRegister(RDX, uint32_t(nBase), true);
            e.nPendingIndex = RDX;
        } else {
            WidenRangeCheck(&e.range, nMin, nMax);
        }
        return i;
    }

    int32_t nEntry = -1;
    for (int32_t i = 0; i < CACHE_ENTRIES; ++i) {
        if (!m_entries[i].bValid) {
            nEntry = i;
            break;
        }
    }
    if (nEntry < 0) {
        nEntry = SelectVictimEntry();
    }
    AddressEntry& e = m_entries[nEntry];
    LoadAddress(nBase, nIndex, nScale);
    RangeRecord range;
    range.m_nMin = nMin;
    range.m_nMax = nMax;
    *ppFixup = EmitTranslate(&range, e.nHost, SelectTlbSlot(nBase, nIndex));
    AgeEntries();
    e.bValid = true;
    e.nKey = nKey;
    e.nPins = 0;
    e.nAge = 0;
    e.range = range;
    e.bTlbBound = false;
    e.nPendingIndex = -1;
    return nEntry;
}

Operand X86GenericAssembler::EntryOperand(int32_t nEntry, int32_t nDisplacement) {
    if (nEntry == FRAME_ENTRY) {
        if (!m_bFrameOperandInRax) {
            return Operand::Mem(RBP, R15, 0, nDisplacement);
        }
        // rax holds the checked offset of [r9 + m_nFrameDisplacement].
        return Operand::Mem(RBP, RAX, 0, nDisplacement - m_nFrameDisplacement);
    }
    const AddressEntry& e = m_entries[nEntry];
    if (e.nPendingIndex >= 0) {
        return Operand::Mem(e.nHost, uint8_t(e.nPendingIndex), 0, nDisplacement);
    }
    return Operand::Mem(e.nHost, nDisplacement);
}

void X86GenericAssembler::DropPending(int32_t nEntry) {
    if (nEntry != FRAME_ENTRY) {
        m_entries[nEntry].nPendingIndex = -1;
    }
}

// ---------------------------------------------------------------------------
// Loads and stores

void X86GenericAssembler::EmitLoadValue(uint32_t r, const Operand& m, uint32_t nType) {
    switch (nType & 7) {
        case VCSMirel2Processor::MEMORY_64:
            Emit(Load64(RCX, m));
            break;
        case VCSMirel2Processor::MEMORY_INT32:
            Emit(EncodeRM(0x63, 1, RCX, m, W64));  // movsxd
            break;
        case VCSMirel2Processor::MEMORY_INT16:
            Emit(EncodeRM(0x0FBF, 2, RCX, m, W64));  // movsx rcx, word
            break;
        case VCSMirel2Processor::MEMORY_INT8:
            Emit(EncodeRM(0x0FBE, 2, RCX, m, W64));  // movsx rcx, byte
            break;
        case VCSMirel2Processor::MEMORY_FLOAT:
            // The float widened to double: cvtss2sd xmm0, [m]; movsd [r], xmm0.
            Emit(EncodeRM(0x0F5A, 2, 0, m, PREFIX_F3));
            Emit(EncodeRM(0x0F11, 2, 0, MemField(RegisterOffset(r)), PREFIX_F2));
            return;
        case VCSMirel2Processor::MEMORY_UINT32:
            Emit(Load32(RCX, m));
            break;
        case VCSMirel2Processor::MEMORY_UINT16:
            Emit(EncodeRM(0x0FB7, 2, RCX, m, 0));  // movzx ecx, word
            break;
        default:
            Emit(EncodeRM(0x0FB6, 2, RCX, m, 0));  // movzx ecx, byte
            break;
    }
    StoreRegister(r, RCX);
}

void X86GenericAssembler::EmitStoreValue(uint32_t r, const Operand& m, uint32_t nType) {
    switch (nType & 7) {
        case VCSMirel2Processor::MEMORY_64:
            LoadRegister(RCX, r);
            Emit(Store64(m, RCX));
            break;
        case VCSMirel2Processor::MEMORY_INT32:
        case VCSMirel2Processor::MEMORY_UINT32:
            LoadRegister(RCX, r, true);
            Emit(Store32(m, RCX));
            break;
        case VCSMirel2Processor::MEMORY_INT16:
        case VCSMirel2Processor::MEMORY_UINT16:
            LoadRegister(RCX, r, true);
            Emit(EncodeRM(0x89, 1, RCX, m, OPSIZE16));
            break;
        case VCSMirel2Processor::MEMORY_FLOAT:
            // The double narrowed to float: cvtsd2ss xmm0, [r]; movss [m], xmm0.
            Emit(EncodeRM(0x0F5A, 2, 0, MemField(RegisterOffset(r)), PREFIX_F2));
            Emit(EncodeRM(0x0F11, 2, 0, m, PREFIX_F3));
            break;
        default:
            LoadRegister(RCX, r, true);
            Emit(EncodeRM(0x88, 1, RCX, m, 0));
            break;
    }
}

void X86GenericAssembler::EmitLoad(uint32_t r, int32_t nEntry, int32_t nDisplacement,
                                   uint32_t nType, bool bPair) {
    nType &= 7;
    int32_t nSize = int32_t(kMemoryTypeBytes[nType]);
    if (bPair && nType == VCSMirel2Processor::MEMORY_64) {
        nSize = 16;
    }
    if (nEntry != FRAME_ENTRY) {
        WidenRangeCheck(&m_entries[nEntry].range, nDisplacement, nDisplacement + nSize);
    }
    Operand m = EntryOperand(nEntry, nDisplacement);
    EmitLoadValue(r, m, nType);
    if (bPair) {
        if (nType == VCSMirel2Processor::MEMORY_64) {
            m.Advance(8);
            EmitLoadValue(r + 1, m, nType);
        } else if (nType == VCSMirel2Processor::MEMORY_UINT32) {
            // The paired move of #zero: r+1 takes what r240 holds (0 unless
            // VM code stored to it).
            LoadRegister(RAX, VCSMirel2Processor::REG_ZERO);
            StoreRegister(r + 1, RAX);
        }
    }
    DropPending(nEntry);
    RegisterWritten(r);
    if (bPair) {
        RegisterWritten(r + 1);
    }
}

void X86GenericAssembler::EmitStore(uint32_t r, int32_t nEntry, int32_t nDisplacement,
                                    uint32_t nType, bool bPair) {
    nType &= 7;
    int32_t nSize = int32_t(kMemoryTypeBytes[nType]);
    uint32_t nCount = bPair ? 2 : 1;
    if (nEntry != FRAME_ENTRY) {
        WidenRangeCheck(&m_entries[nEntry].range, nDisplacement,
                        nDisplacement + int32_t(nCount) * nSize);
    }
    Operand m = EntryOperand(nEntry, nDisplacement);
    for (uint32_t i = 0; i < nCount; ++i) {
        EmitStoreValue(r + i, m, nType);
        m.Advance(nSize);
    }
    DropPending(nEntry);
}

// ---------------------------------------------------------------------------
// TLB bindings (kept only when range checks are off)

void X86GenericAssembler::BindTlbEntry(int32_t nSlot, uint32_t r) {
    nSlot &= 1;
    uint8_t c = m_entries[nSlot].nHost;
    int32_t t = CompilerTlbOffset(nSlot);
    LoadRegister(RAX, r);
    Emit(MovRR(RDX, RAX));
    Emit(ShiftImm(SHIFT_SHR, RDX, 32));
    Emit(EncodeRM(0x3B, 1, RDX, MemField(t + kHandle)));
    CodePos pMiss = nullptr;
    CodePos pHit = nullptr;
    if (m_pColdCode != nullptr) {
        pMiss = EmitJcc(CC_NE);
    } else {
        pHit = EmitJcc(CC_E);
    }
    BeginCold();
    CodePos pHandler = GetPosition();
    Emit(EncodeOpReg(0x50, RAX));
    Emit(EncodeOpReg(0x50, RAX));
    Emit(MovRR(RDX, RAX));
    Emit(Lea(RSI, MemField(t)));
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(reinterpret_cast<const void*>(&TranslateMiss));
    Emit(EncodeOpReg(0x58, RAX));
    Emit(EncodeOpReg(0x58, RAX));
    CodePos pBack = nullptr;
    if (m_pColdCode != nullptr) {
        pBack = EmitImm(EncodeJump());
    }
    EndCold();
    if (pMiss != nullptr) {
        PatchBranch(pMiss, pHandler);
    }
    CodePos pMain = GetPosition();
    PatchBranch(pBack, pMain);
    PatchBranch(pHit, pMain);
    // c = host pointer - base offset: [c + low word + disp] is the address.
    Emit(Load64(c, MemField(t + kHost)));
    Emit(Load32(RDX, MemField(t + kBase)));
    Emit(EncodeRM(0x2B, 1, c, Operand::Reg(RDX), W64));  // sub c, rdx
}

CodePos X86GenericAssembler::PrefetchTlb(uint32_t nSlot, uint32_t r) {
    int32_t s = int32_t(nSlot & 1);
    bool bNew = false;
    if (skipBoundaryChecks && m_tlbOwner[s] < 0 && !m_entries[s].bTlbBound) {
        AddressEntry& e = m_entries[s];
        e.bValid = true;
        e.nKey = MakeKey(int32_t(r & 255), -1, 0);
        e.nAge = 0;
        e.nPins = 1;
        e.bTlbBound = true;
        e.bRebind = false;
        e.nPendingIndex = -1;
        e.range = RangeRecord();
        bNew = true;
    }
    Mirel2Assembler::PrefetchTlb(nSlot, r);
    if (bNew) {
        BindTlbEntry(s, r);
    }
    return nullptr;
}

void X86GenericAssembler::UnfetchTlb(uint32_t nSlot, uint32_t r) {
    int32_t s = int32_t(nSlot & 1);
    if (m_tlbOwner[s] >= 0 && m_entries[s].bTlbBound) {
        AddressEntry& e = m_entries[s];
        e.bValid = false;
        e.nPins = 0;
        e.bTlbBound = false;
        e.bRebind = false;
        e.nPendingIndex = -1;
    }
    Mirel2Assembler::UnfetchTlb(nSlot, r);
}

void X86GenericAssembler::ReloadTlbBindings() {
    if (!skipBoundaryChecks) {
        return;
    }
    for (int32_t s = 0; s < 2; ++s) {
        if (m_tlbOwner[s] >= 0 && m_entries[s].bTlbBound) {
            BindTlbEntry(s, uint32_t(m_tlbOwner[s]));
        }
    }
}

}  // namespace VCSMirel2JIT
