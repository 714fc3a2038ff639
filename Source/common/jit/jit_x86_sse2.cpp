/*
 * Keeps copies of the register file, which lies in memory behind rbx, in XMM registers while code
 * is emitted. AcquireXmm finds or loads one register, or an even/odd pair, and pins it;
 * MarkXmmDirty records that the emitted operation changed it, and ReleaseXmm unpins it. A dirty
 * copy reaches memory through a write-back when it is evicted, flushed or reshaped. The operations
 * inherited from X86GenericAssembler work on memory, so their overrides write back what is pending
 * first and afterwards drop or forget copies that may be stale. SaveState, RestoreState and
 * MergeState carry the cache records across jumps.
 */
#include "common/jit/jit_x86_sse2.h"

#include <cstring>

namespace VCSMirel2JIT {

using namespace X86;

// Maps a kind to the pair kind of the same data type, so integers stay integers and doubles stay
// doubles. A kind not listed becomes KindFloat4, which is also what KindFloat4 itself maps to.
XmmKind WideKind(XmmKind k) {
    switch (k) {
        case KindInt64:
        case KindInt128:
            return KindInt128;
        case KindDouble:
        case KindDouble2:
            return KindDouble2;
        default:
            return KindFloat4;
    }
}

namespace {

// Loads and stores of the register file by kind: opcode and prefix.
struct SlotForm {
    // The prefix is part of the choice: one opcode byte means different instructions under
    // different prefixes, as with movups, which becomes movsd under F2.
    uint8_t nLoad;
    uint32_t nLoadFlags;
    uint8_t nStore;
    uint32_t nStoreFlags;
};
// Indexed directly by the value of XmmKind, so the rows must stay in the order of that
// enumeration.
constexpr SlotForm kSlotForms[5] = {
    {SSE_MOVQ_LOAD, PREFIX_F3, SSE_MOVQ_STORE, OPSIZE16},  // movq
    {SSE_MOVUPS, PREFIX_F2, SSE_MOVUPS_STORE, PREFIX_F2},  // movsd
    {SSE_MOVDQA, OPSIZE16, SSE_MOVDQA_STORE, OPSIZE16},    // movdqa
    {SSE_MOVAPS, OPSIZE16, SSE_MOVAPS_STORE, OPSIZE16},    // movapd
    {SSE_MOVAPS, 0, SSE_MOVAPS_STORE, 0},                  // movaps
};

// The constants' words in memory order.
constexpr uint32_t kConstantWords[X86SSE2Assembler::CONSTANT_COUNT][4] = {
    {0, 0x80000000u, 0, 0x80000000u},
    {0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu},
    {0x80000000u, 0, 0x80000000u, 0},
    {15, 0, 0, 0},
    {31, 0, 0, 0},
    {63, 0, 0, 0},
    {0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu},
};

}  // namespace

X86SSE2Assembler::X86SSE2Assembler() {
    ResetXmmCache();
    // Each register starts out as an integer, which decides the form OperationKind picks until a
    // use records another kind.
    for (XmmKind& k : m_kinds) {
        k = KindInt64;
    }
}

X86SSE2Assembler::~X86SSE2Assembler() = default;

// ---------------------------------------------------------------------------
// Operands and encodings

Operand X86SSE2Assembler::SlotOperand(uint32_t r, XmmKind k) {
    // A pair is addressed by its even register, so r = 7 with a wide kind gives the slot of r6 and
    // the access covers r6 and r7. The aligned 16-byte moves fault on a misaligned address, so an
    // even slot must lie on a 16-byte boundary.
    if (IsWideKind(k)) {
        r &= ~1u;
    }
    return Operand::Mem(RBX, RegisterOffset(r));
}

void X86SSE2Assembler::EmitXmm(uint8_t nOpcode, uint32_t nFlags, uint8_t nReg, const Operand& rm,
                               int64_t nImm, int nImmBytes) {
    // nImmBytes only tells whether there is an immediate; when there is one, its low byte alone is
    // encoded.
    Emit(nImmBytes != 0 ? SseImm(nFlags, nOpcode, nReg, rm, uint8_t(nImm))
                        : Sse(nFlags, nOpcode, nReg, rm));
}

void X86SSE2Assembler::EmitXmmRR(uint8_t nOpcode, uint32_t nFlags, uint8_t nReg, uint8_t nRm,
                                 int64_t nImm, int nImmBytes) {
    EmitXmm(nOpcode, nFlags, nReg, Operand::Reg(nRm), nImm, nImmBytes);
}

void X86SSE2Assembler::EmitXmmConst(uint8_t nOpcode, uint32_t nFlags, uint8_t nReg,
                                    const uint8_t* pConstant) {
    // The instruction is encoded with displacement 0 first, because its length must be known
    // before the real displacement can be computed.
    X86Instruction insn = Sse(nFlags, nOpcode, nReg, Operand::Rip(0));
    CodePos p = m_pCode->GetPosition();
    if (pConstant != nullptr && insn.nDispAt >= 0) {
        // A rip-relative displacement counts from the end of the instruction. For a constant 100
        // bytes after p and an instruction of 8 bytes it is 92. The subtraction is narrowed to 32
        // bits, so constant and code must lie within 2 GB of each other.
        auto nDisp = int32_t(pConstant - (p + insn.Length()));
        std::memcpy(&insn.bytes[insn.nDispAt], &nDisp, 4);
    }
    Emit(insn);
}

void X86SSE2Assembler::EmitXmmShiftImm(uint8_t nOpcode, uint8_t nDigit, uint8_t nRm, uint8_t nImm) {
    Emit(SseShiftImm(nOpcode, nDigit, nRm, nImm));
}

void X86SSE2Assembler::EmitSlotLoad(int32_t x, uint32_t r, XmmKind k) {
    const SlotForm& f = kSlotForms[k];
    EmitXmm(f.nLoad, f.nLoadFlags, uint8_t(x), SlotOperand(r, k));
}

void X86SSE2Assembler::EmitSlotStore(int32_t x, uint32_t r, XmmKind k) {
    const SlotForm& f = kSlotForms[k];
    EmitXmm(f.nStore, f.nStoreFlags, uint8_t(x), SlotOperand(r, k));
}

XmmKind X86SSE2Assembler::OperationKind(uint32_t r, bool bPair) const {
    // The kind last recorded for r decides, which lets an operation that works equally on integers
    // and doubles follow the type its operand already has. Without bPair both double kinds give
    // KindDouble and the rest, KindFloat4 included, give KindInt64.
    XmmKind k = m_kinds[r & 255];
    if (bPair) {
        return WideKind(k);
    }
    return (k == KindDouble || k == KindDouble2) ? KindDouble : KindInt64;
}

uint8_t* X86SSE2Assembler::NewConstant(const void* pBytes, uint32_t nSize) {
    uint8_t* p = m_pCode->AllocateConstant(nSize, nSize);
    // On a failed allocation nothing is copied and the null pointer goes to the caller.
    if (p != nullptr) {
        std::memcpy(p, pBytes, nSize);
    }
    return p;
}

uint8_t* X86SSE2Assembler::GetConstant(ConstantId n) {
    // Constants are made at their first use and then shared. A failed allocation leaves the entry
    // null, so the next request tries again.
    if (m_constants[n] == nullptr) {
        m_constants[n] = NewConstant(kConstantWords[n], 16);
    }
    return m_constants[n];
}

// ---------------------------------------------------------------------------
// The cache

void X86SSE2Assembler::ResetXmmCache() {
    for (XmmCacheEntry& e : m_records) {
        e = XmmCacheEntry();
    }
}

// Records 2x and 2x + 1 describe the low and high half of XMM register x. With r4 and r5 paired in
// xmm3, a search for r5 gives record 7: 7 / 2 is the XMM register and the odd index says high
// half. The search stops at the first match, so a register must not be valid in two records.
int32_t X86SSE2Assembler::FindRecord(uint32_t r) const {
    for (int32_t i = 0; i < RECORD_COUNT; ++i) {
        if (m_records[i].bValid && m_records[i].nRegister == int32_t(r)) {
            return i;
        }
    }
    return -1;
}

void X86SSE2Assembler::TouchXmm(int32_t x, XmmKind k) {
    // Ages count touches since the last use, so the largest age is the least recently used. For a
    // pair the ages advance twice, leaving the low half at 1 and the high half at 0.
    for (XmmCacheEntry& e : m_records) {
        ++e.nAge;
    }
    m_records[2 * x].nAge = 0;
    // Pins are counted: a register acquired twice for one instruction needs two releases before it
    // can be evicted.
    ++m_records[2 * x].nPins;
    if (IsWideKind(k)) {
        for (XmmCacheEntry& e : m_records) {
            ++e.nAge;
        }
        m_records[2 * x + 1].nAge = 0;
        ++m_records[2 * x + 1].nPins;
    }
}

void X86SSE2Assembler::UnpinCacheEntry(int32_t nRecord) {
    // The count stops at 0, so releasing a half that holds no pin does no harm.
    if (m_records[nRecord].nPins > 0) {
        --m_records[nRecord].nPins;
    }
}

// Frees both halves without emitting a store. A pending change is lost unless it was written back
// before.
void X86SSE2Assembler::DiscardXmm(int32_t x) {
    for (int32_t i = 2 * x; i < 2 * x + 2; ++i) {
        m_records[i].bValid = false;
        m_records[i].bDirty = false;
        m_records[i].nPins = 0;
    }
}

void X86SSE2Assembler::ReleaseXmm(int32_t x, XmmKind k) {
    XmmCacheEntry& lo = m_records[2 * x];
    // Register number -1 marks a scratch register from AllocateXmm. It has no slot to return to,
    // so its release frees it at once, while a named register is merely unpinned and stays cached.
    if (lo.nRegister == -1) {
        DiscardXmm(x);
        return;
    }
    UnpinCacheEntry(2 * x);
    if (IsWideKind(k) || m_records[2 * x + 1].bValid) {
        UnpinCacheEntry(2 * x + 1);
    }
}

void X86SSE2Assembler::MarkXmmDirty(int32_t x) {
    // Both halves are marked whatever the kind. In a narrow entry the high record is not valid,
    // and the write-back ignores its flag.
    m_records[2 * x].bDirty = true;
    m_records[2 * x + 1].bDirty = true;
}

static XmmKind StoredKind(const XmmCacheEntry& lo, const XmmCacheEntry& hi) {
    // A valid high half means the register holds a pair, so a narrow kind left in the low record
    // is widened here and the access covers both slots.
    XmmKind k = lo.nKind;
    if (hi.bValid) {
        if (k == KindInt64) {
            k = KindInt128;
        } else if (k == KindDouble) {
            k = KindDouble2;
        }
    }
    return k;
}

void X86SSE2Assembler::WriteBackXmm(int32_t x, bool bKeepDirty) {
    XmmCacheEntry& lo = m_records[2 * x];
    XmmCacheEntry& hi = m_records[2 * x + 1];
    // The low record stands for the whole register: when it is not valid there is nothing to
    // store, whatever the high record says.
    if (!lo.bValid) {
        return;
    }
    // One dirty half is enough to store the whole pair, since both halves are current in the
    // register. Scratch registers, with register number -1, are passed over.
    if (lo.nRegister >= 0 && (lo.bDirty || (hi.bValid && hi.bDirty))) {
        EmitSlotStore(x, uint32_t(lo.nRegister), StoredKind(lo, hi));
    }
    // With bKeepDirty the store is emitted but the records still count as dirty, so a later
    // write-back emits the store again.
    if (!bKeepDirty) {
        lo.bDirty = false;
        hi.bDirty = false;
    }
}

// Loads in the same form a write-back would use, and leaves the records as they are. The slot must
// already be current, or a pending change is overwritten.
void X86SSE2Assembler::ReloadXmm(int32_t x) {
    const XmmCacheEntry& lo = m_records[2 * x];
    if (lo.bValid && lo.nRegister >= 0) {
        EmitSlotLoad(x, uint32_t(lo.nRegister), StoredKind(lo, m_records[2 * x + 1]));
    }
}

int32_t X86SSE2Assembler::SelectVictimXmm() const {
    int32_t nClean = -1;
    int32_t nDirty = -1;
    for (int32_t x = 0; x < XMM_COUNT; ++x) {
        const XmmCacheEntry& lo = m_records[2 * x];
        const XmmCacheEntry& hi = m_records[2 * x + 1];
        // A free register ends the search at once, as taking it costs nothing.
        if (!lo.bValid) {
            return x;
        }
        if (lo.nPins > 0 || (hi.bValid && hi.nPins > 0)) {
            continue;
        }
        bool bDirty = lo.bDirty || (hi.bValid && hi.bDirty);
        // The oldest clean and the oldest dirty candidate are tracked apart. A clean one wins even
        // when younger, because it needs no store: clean at age 3 is taken before dirty at age 9.
        // Ages are compared by the low record alone.
        int32_t& nBest = bDirty ? nDirty : nClean;
        if (nBest < 0 || lo.nAge > m_records[2 * nBest].nAge) {
            nBest = x;
        }
    }
    return nClean >= 0 ? nClean : nDirty;
}

int32_t X86SSE2Assembler::ClaimXmm(bool bKeepDirty) {
    for (int32_t i = 0; i < XMM_COUNT; ++i) {
        if (!m_records[2 * i].bValid) {
            return i;
        }
    }
    // Sixteen registers and at most six pinned by one instruction: a victim
    // always exists.
    int32_t x = SelectVictimXmm();
    // The victim's records are still valid after this; the caller has to overwrite or discard
    // them.
    WriteBackXmm(x, bKeepDirty);
    return x;
}

// Hands out a pinned scratch register. Its old contents were written back if dirty, its new
// contents are undefined, and it belongs to no register of the file until AcquireXmm enters a
// number.
int32_t X86SSE2Assembler::AllocateXmm(XmmKind k) {
    int32_t x = ClaimXmm(false);
    for (XmmCacheEntry& e : m_records) {
        ++e.nAge;
    }
    XmmCacheEntry& lo = m_records[2 * x];
    XmmCacheEntry& hi = m_records[2 * x + 1];
    lo.bValid = true;
    lo.bDirty = false;
    lo.nRegister = -1;
    lo.nPins = 0;
    lo.nAge = 0;
    lo.nKind = k;
    hi.nPins = 0;
    hi.bDirty = false;
    hi.nRegister = -1;
    hi.nAge = 0;
    hi.nKind = k;
    // The high record is valid just for a pair kind, and that is how the write-back tells 8 bytes
    // from 16.
    hi.bValid = IsWideKind(k);
    TouchXmm(x, k);
    return x;
}

// Looks for r in the cache and reshapes the entry to what k asks for: a pair is split, or a single
// register is completed to a pair. The result is the XMM register, pinned, or -1 when the caller
// must allocate. With bLoad false the old value is not needed, so the moves that would bring it
// into place are left out.
int32_t X86SSE2Assembler::FindXmm(uint32_t r, XmmKind k, bool bLoad) {
    bool bWide = IsWideKind(k);
    int32_t i = FindRecord(r);
    if (i >= 0) {
        int32_t x = i / 2;
        XmmKind c = m_records[i].nKind;
        XmmCacheEntry& lo = m_records[2 * x];
        XmmCacheEntry& hi = m_records[2 * x + 1];
        // The shape already fits and the bits are the same in both forms. Only the preferred kind
        // in m_kinds changes; the record keeps the kind it was loaded with.
        if (!bWide && !IsWideKind(c)) {
            m_kinds[r] = k;
        } else if (bWide && IsWideKind(c)) {
            m_kinds[r & ~1u] = k;
            m_kinds[r | 1u] = k;
        } else if (!bWide && (i & 1) == 0) {
            // r is the low half: the high half goes to its slot.
            if (c == KindInt128) {
                // The store covers both slots, although it is needed for the high half alone. It
                // is emitted without looking at the dirty flags, since the high half is dropped
                // next.
                EmitXmm(SSE_MOVDQA_STORE, OPSIZE16, uint8_t(x), SlotOperand(r, c));
            } else {
                EmitXmm(SSE_MOVHPS_STORE, c == KindDouble2 ? uint32_t(OPSIZE16) : 0u, uint8_t(x),
                        SlotOperand(r + 1));
            }
            hi.bValid = false;
            hi.bDirty = false;
            hi.nPins = 0;
            lo.nKind = k;
            m_kinds[r] = k;
        } else if (!bWide) {
            // r is the high half: the low half goes to its slot.
            if (c == KindInt128) {
                EmitXmm(SSE_MOVQ_STORE, OPSIZE16, uint8_t(x), SlotOperand(r - 1));
            } else {
                EmitXmm(SSE_MOVLPS_STORE, c == KindDouble2 ? uint32_t(OPSIZE16) : 0u, uint8_t(x),
                        SlotOperand(r - 1));
            }
            // Narrow operations work on the low 64 bits, so the high half is moved down, with the
            // instruction matching the type the register holds.
            if (bLoad) {
                if (c == KindInt128) {
                    EmitXmmShiftImm(SSE_SHIFT_Q, SSE_SHIFT_RIGHT_BYTES, uint8_t(x),
                                    8);  // psrldq x, 8
                } else if (c == KindDouble2) {
                    EmitXmmRR(SSE_SHUFPS, OPSIZE16, uint8_t(x), uint8_t(x), 1, 1);  // shufpd
                } else {
                    EmitXmmRR(SSE_MOVHLPS, 0, uint8_t(x), uint8_t(x));  // movhlps
                }
            }
            // The low record now names r. It inherits the dirty flag of either half, so a change
            // to r that was pending in the pair is still stored later.
            lo.nRegister = int32_t(r);
            lo.nKind = k;
            lo.bDirty = lo.bDirty || hi.bDirty;
            hi.bValid = false;
            hi.bDirty = false;
            hi.nPins = 0;
            m_kinds[r] = k;
        } else {
            // r narrow in a low record, the pair requested.
            if ((r & 1) != 0) {
                // An odd register cannot start a pair: store and drop it.
                WriteBackXmm(x, false);
                DiscardXmm(x);
                return -1;
            }
            uint32_t nPartner = r | 1u;
            int32_t j = FindRecord(nPartner);
            // The partner sits alone in another XMM register p. Its value is merged into the high
            // half of x and p is freed, which keeps r + 1 in a single record.
            if (j >= 0) {
                int32_t p = j / 2;
                if (bLoad) {
                    if (k == KindInt128) {
                        // The merged high half is entered as clean below, so a pending change of
                        // the partner has to reach its slot here.
                        if (m_records[j].bDirty) {
                            WriteBackXmm(p, false);
                        }
                        EmitXmmRR(SSE_PUNPCKLQDQ, OPSIZE16, uint8_t(x), uint8_t(p));  // punpcklqdq
                    } else if (k == KindDouble2) {
                        // This form reads the partner from memory instead of from p, so its slot
                        // must be current first.
                        WriteBackXmm(p, false);
                        EmitXmm(SSE_MOVHPS, OPSIZE16, uint8_t(x), SlotOperand(nPartner));  // movhpd
                    } else {
                        if (m_records[j].bDirty) {
                            WriteBackXmm(p, false);
                        }
                        EmitXmmRR(SSE_MOVLHPS, 0, uint8_t(x), uint8_t(p));  // movlhps
                    }
                } else {
                    WriteBackXmm(p, false);
                }
                DiscardXmm(p);
            } else if (bLoad) {
                if (k == KindInt128) {
                    // The extra pin keeps AllocateXmm from choosing x itself as the victim while
                    // the high half is fetched.
                    ++lo.nPins;
                    int32_t y = AllocateXmm(KindInt64);
                    EmitSlotLoad(y, nPartner, KindInt64);
                    // punpcklqdq keeps the low quadword of x and puts the low quadword of y above
                    // it, giving r below and r + 1 above.
                    EmitXmmRR(SSE_PUNPCKLQDQ, OPSIZE16, uint8_t(x), uint8_t(y));
                    UnpinCacheEntry(2 * x);
                    DiscardXmm(y);
                } else {
                    EmitXmm(SSE_MOVHPS, k == KindDouble2 ? uint32_t(OPSIZE16) : 0u, uint8_t(x),
                            SlotOperand(nPartner));
                }
            }
            hi.bValid = true;
            // The high half equals its slot at this point. The dirty flag of the low half is left
            // alone, so a pending change of r is later stored together with the pair.
            hi.bDirty = false;
            hi.nRegister = int32_t(nPartner);
            hi.nPins = 0;
            hi.nAge = 0;
            lo.nKind = k;
            hi.nKind = k;
            m_kinds[r] = k;
            m_kinds[nPartner] = k;
        }
        TouchXmm(x, k);
        return x;
    }
    // r itself is not cached, but r + 1 may be, alone in the low half of some register p. It has
    // to move up to make room for r below it.
    if (bWide && (r & 1) == 0) {
        int32_t j = FindRecord(r | 1u);
        if (j >= 0) {
            int32_t p = j / 2;
            XmmCacheEntry& lo = m_records[2 * p];
            XmmCacheEntry& hi = m_records[2 * p + 1];
            if (j != 2 * p || IsWideKind(lo.nKind)) {
                // Cannot happen: a pair is found through its low register.
                WriteBackXmm(p, false);
                DiscardXmm(p);
                return -1;
            }
            if (bLoad) {
                if (k == KindInt128) {
                    // p is pinned for the same reason as above: the allocation of y must not evict
                    // the value about to be merged.
                    ++lo.nPins;
                    int32_t y = AllocateXmm(KindInt64);
                    EmitSlotLoad(y, r, KindInt64);
                    // y holds r and takes r + 1 from p into its high half. The result is copied
                    // back so that the entry stays in p and y can be freed.
                    EmitXmmRR(SSE_PUNPCKLQDQ, OPSIZE16, uint8_t(y), uint8_t(p));  // punpcklqdq y, p
                    EmitXmmRR(SSE_MOVDQA, OPSIZE16, uint8_t(p), uint8_t(y));      // movdqa p, y
                    UnpinCacheEntry(2 * p);
                    DiscardXmm(y);
                } else if (k == KindDouble2) {
                    // The store happens even when p is clean, so the 16-byte load that follows
                    // finds the current r + 1 next to r.
                    EmitXmm(SSE_MOVLPS_STORE, OPSIZE16, uint8_t(p), SlotOperand(r + 1));  // movlpd
                    EmitXmm(SSE_MOVAPS, OPSIZE16, uint8_t(p), SlotOperand(r, k));         // movapd
                } else {
                    // The copy upwards must come first, because the next load replaces the low
                    // half and leaves the high half alone.
                    EmitXmmRR(SSE_MOVLHPS, 0, uint8_t(p), uint8_t(p));   // movlhps p, p
                    EmitXmm(SSE_MOVLPS, 0, uint8_t(p), SlotOperand(r));  // movlps p, [r]
                }
            }
            // The pending change of r+1 now belongs to the high half.
            bool bDirty = lo.bDirty;
            lo.nRegister = int32_t(r);
            lo.bDirty = bDirty;
            hi.bValid = true;
            hi.bDirty = bDirty;
            hi.nRegister = int32_t(r + 1);
            hi.nPins = 0;
            hi.nAge = 0;
            lo.nKind = k;
            hi.nKind = k;
            m_kinds[r] = k;
            m_kinds[r + 1] = k;
            TouchXmm(p, k);
            return p;
        }
    }
    return -1;
}

int32_t X86SSE2Assembler::AcquireXmm(uint32_t r, XmmKind k, bool bLoad) {
    r &= 255;
    // A request for r7 as a pair therefore means r6 and r7, the same rounding SlotOperand applies.
    if (IsWideKind(k)) {
        r &= ~1u;
        // r+1 alone in the high half of another pair cannot happen; r+1 as
        // the low record of a pair cannot either (pairs start even).
    }
    int32_t x = FindXmm(r, k, bLoad);
    if (x >= 0) {
        return x;
    }
    if (!IsWideKind(k)) {
        // r might still be cached as an odd pair member dropped above.
    }
    // On a miss the register is allocated first and named afterwards. With bLoad false it holds
    // leftovers until the operation writes it, so it must be written in full before it is marked
    // dirty.
    x = AllocateXmm(k);
    m_kinds[r] = k;
    XmmCacheEntry& lo = m_records[2 * x];
    lo.nRegister = int32_t(r);
    if (IsWideKind(k)) {
        m_kinds[r + 1] = k;
        m_records[2 * x + 1].nRegister = int32_t(r + 1);
    }
    if (bLoad) {
        EmitSlotLoad(x, r, k);
    }
    return x;
}

// Forgets the cached copy of r because its slot is, or is about to be, newer. A single register is
// dropped without a store. A pair is written back first to save the other half, and that also
// stores the cached r; so when the slot has already been written, the cache must have been flushed
// beforehand, or the stale half would overwrite it.
void X86SSE2Assembler::DropXmmCopy(uint32_t r) {
    int32_t i = FindRecord(r);
    if (i < 0) {
        return;
    }
    int32_t x = i / 2;
    if (m_records[2 * x + 1].bValid) {
        WriteBackXmm(x, false);
    }
    DiscardXmm(x);
}

void X86SSE2Assembler::EvictXmm(int32_t x) {
    WriteBackXmm(x, false);
    DiscardXmm(x);
}

// ---------------------------------------------------------------------------
// Cache points

void X86SSE2Assembler::FlushRegisters() {
    // The write-backs are stores from XMM registers: rax keeps a mask.
    const bool bMask = HoldsMask();
    for (int32_t x = 0; x < XMM_COUNT; ++x) {
        WriteBackXmm(x, false);
    }
    if (bMask) {
        m_pMaskAt = GetPosition();
    }
}

void X86SSE2Assembler::NoteMask(uint32_t r) {
    // The mask counts as present only at this exact position in this buffer. Any further
    // instruction ends it, as it might change rax, and only FlushRegisters renews the note.
    m_nMaskRegister = r;
    m_pMaskAt = GetPosition();
    m_pMaskBuffer = m_pCode;
}

bool X86SSE2Assembler::HoldsMask() const {
    return m_pMaskAt != nullptr && m_pCode == m_pMaskBuffer && m_pCode->GetPosition() == m_pMaskAt;
}

// Stores all changes but leaves them marked as pending. Together with ReloadRegisters this can
// surround code that destroys XMM registers, with the records unchanged on both sides.
void X86SSE2Assembler::SpillRegisters() {
    for (int32_t x = 0; x < XMM_COUNT; ++x) {
        WriteBackXmm(x, true);
    }
}

void X86SSE2Assembler::FlushRegister(uint32_t r) {
    int32_t i = FindRecord(r);
    // If r is half of a pair, the whole pair is stored. The copy stays cached and becomes clean.
    if (i >= 0) {
        WriteBackXmm(i / 2, false);
    }
}

void X86SSE2Assembler::ReloadRegisters() {
    for (int32_t x = 0; x < XMM_COUNT; ++x) {
        ReloadXmm(x);
    }
}

void X86SSE2Assembler::InvalidateRegisters() {
    // No stores are emitted, so pending changes must have been flushed before. Stale register
    // numbers may remain, since FindRecord checks bValid first.
    for (XmmCacheEntry& e : m_records) {
        e.bValid = false;
        e.bDirty = false;
        e.nPins = 0;
    }
}

void X86SSE2Assembler::BeforeKeptNativeCall(uint32_t nExceptionRegister) {
    // The flush comes first so that the drops below find clean entries and no stored pair can
    // overwrite a result in the register file.
    FlushRegisters();
    // A real read converts through xmm0; the element access writes r0 and
    // the exception register in the register file.
    if (m_pDirectAccess != nullptr &&
        m_pDirectAccess->m_nOperation == VCSMirel2::NativeBinding::DIRECT_GET_REAL) {
        EvictXmm(0);
    }
    DropXmmCopy(0);
    DropXmmCopy(nExceptionRegister);
}

void X86SSE2Assembler::SaveState(std::vector<uint8_t>& state) const {
    X86GenericAssembler::SaveState(state);
    const size_t n = state.size();
    // The cache tables are appended behind the base class's bytes as a tail of fixed size.
    // RestoreState and MergeState cut it off from the end, so the order and sizes here must match
    // theirs.
    state.resize(n + sizeof(m_records) + sizeof(m_kinds));
    std::memcpy(state.data() + n, m_records, sizeof(m_records));
    std::memcpy(state.data() + n + sizeof(m_records), m_kinds, sizeof(m_kinds));
}

bool X86SSE2Assembler::RestoreState(const std::vector<uint8_t>& state) {
    const size_t nTail = sizeof(m_records) + sizeof(m_kinds);
    // A state too short to contain the tail is refused before anything is changed.
    if (state.size() < nTail) {
        return false;
    }
    // The base class gets just its own bytes, without the tail.
    const std::vector<uint8_t> frame(state.begin(), state.end() - ptrdiff_t(nTail));
    if (!X86GenericAssembler::RestoreState(frame)) {
        return false;
    }
    const uint8_t* p = state.data() + frame.size();
    std::memcpy(m_records, p, sizeof(m_records));
    std::memcpy(m_kinds, p + sizeof(m_records), sizeof(m_kinds));
    for (XmmCacheEntry& e : m_records) {
        // Saved at a jump, after its write-back: nothing dirty, nothing pinned.
        e.bDirty = false;
        e.nPins = 0;
    }
    return true;
}

// Joins the current path with a saved one. A copy survives only if both paths hold the same
// register, in the same kind, in the same XMM register; otherwise it is discarded without a store,
// so both paths must have written back before joining.
bool X86SSE2Assembler::MergeState(const std::vector<uint8_t>& state) {
    const size_t nTail = sizeof(m_records) + sizeof(m_kinds);
    if (state.size() < nTail) {
        return false;
    }
    const std::vector<uint8_t> frame(state.begin(), state.end() - ptrdiff_t(nTail));
    if (!X86GenericAssembler::MergeState(frame)) {
        return false;
    }
    XmmCacheEntry saved[RECORD_COUNT];
    std::memcpy(saved, state.data() + frame.size(), sizeof(saved));
    // Two invalid records count as equal whatever stale numbers they carry.
    auto same = [](const XmmCacheEntry& a, const XmmCacheEntry& b) {
        return a.bValid == b.bValid &&
               (!a.bValid || (a.nRegister == b.nRegister && a.nKind == b.nKind));
    };
    for (int32_t x = 0; x < XMM_COUNT; ++x) {
        const XmmCacheEntry& lo = m_records[2 * x];
        // Both halves must agree. If xmm2 holds the pair r4/r5 here but r4 alone in the saved
        // state, the high records differ and xmm2 is dropped. Scratch registers are dropped too.
        if (!lo.bValid || lo.nRegister < 0 || !same(lo, saved[2 * x]) ||
            !same(m_records[2 * x + 1], saved[2 * x + 1])) {
            DiscardXmm(x);
        } else {
            m_records[2 * x].bDirty = false;
            m_records[2 * x + 1].bDirty = false;
        }
    }
    return true;
}

void X86SSE2Assembler::ResetRegisters() {
    InvalidateRegisters();
    X86GenericAssembler::ResetRegisters();
}

void X86SSE2Assembler::DiscardRegister(uint32_t r) {
    DropXmmCopy(r);
    RegisterWritten(r);
}

// ---------------------------------------------------------------------------
// Inherited operations: the register file made current first, cached copies
// of what they write dropped after.

CodePos X86SSE2Assembler::BindAddressRegister(int32_t nEntry, uint32_t r, RangeRecord* pRange,
                                              CodePos pCold) {
    // The flush also serves the cold path: code reached through pCold finds the register file
    // current, as the stores precede the check.
    FlushRegisters();
    return X86GenericAssembler::BindAddressRegister(nEntry, r, pRange, pCold);
}

int32_t X86SSE2Assembler::AcquireAddress(int32_t nBase, int32_t nIndex, int32_t nScale,
                                         int32_t nMin, int32_t nMax, CodePos* ppFixup) {
    FlushRegisters();
    return X86GenericAssembler::AcquireAddress(nBase, nIndex, nScale, nMin, nMax, ppFixup);
}

CodePos X86SSE2Assembler::EmitStackCheck(int32_t nRegisterOut, int32_t nDelta, CodePos pCold) {
    FlushRegisters();
    return X86GenericAssembler::EmitStackCheck(nRegisterOut, nDelta, pCold);
}

void X86SSE2Assembler::EmitZeroCheck64(uint32_t r, CodePos pCold) {
    FlushRegisters();
    X86GenericAssembler::EmitZeroCheck64(r, pCold);
}

void X86SSE2Assembler::EmitZeroCheck32(uint32_t r, CodePos pCold) {
    FlushRegisters();
    X86GenericAssembler::EmitZeroCheck32(r, pCold);
}

void X86SSE2Assembler::EmitDivideOverflowCheck(uint32_t d, uint32_t s, bool bWide, CodePos pCold) {
    FlushRegisters();
    X86GenericAssembler::EmitDivideOverflowCheck(d, s, bWide, pCold);
}

CodePos X86SSE2Assembler::EmitBranchOnBit(uint32_t r, bool bWhenSet, CodePos pTarget) {
    // Asked before the flush and only for the very register the mask belongs to; a mask of another
    // register says nothing about r.
    const bool bMask = HoldsMask() && m_nMaskRegister == r;
    if (bMask) {
        // The compare just made r's mask in rax: its bit 0 is set exactly
        // when the mask is not 0.
        FlushRegisters();
        // The whole of eax is tested instead of bit 0, so the jump for a set bit is taken on not
        // equal.
        Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), 0));  // test eax, eax
        return EmitJcc(bWhenSet ? CC_NE : CC_E, pTarget);
    }
    if (FindRecord(r) >= 0) {
        // Held in an XMM register: its low word read from there (the
        // write-back's store would be read again at once).
        LoadRegister(RAX, r, true);
        FlushRegisters();
        Emit(EncodeRM(0xF6, 1, 0, Operand::Reg(RAX), 0, 1, 1));  // test al, 1
        return EmitJcc(bWhenSet ? CC_NE : CC_E, pTarget);
    }
    FlushRegisters();
    return X86GenericAssembler::EmitBranchOnBit(r, bWhenSet, pTarget);
}

CodePos X86SSE2Assembler::EmitInterruptCheck(CodePos pCold) {
    FlushRegisters();
    return X86GenericAssembler::EmitInterruptCheck(pCold);
}

CodePos X86SSE2Assembler::CheckFrameRange(int32_t nMin, int32_t nMax, CodePos pCold) {
    FlushRegisters();
    return X86GenericAssembler::CheckFrameRange(nMin, nMax, pCold);
}

CodePos X86SSE2Assembler::LoadFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                                    int32_t nIndex, int32_t nScale, int32_t nDisplacement,
                                    bool bPair) {
    // The frame check's cold path resumes the interpreter: the register
    // file is made current. The value itself goes through EmitLoad.
    FlushRegisters();
    CodePos p = X86GenericAssembler::LoadFrame(pCold, nForm, nType, r, nIndex, nScale,
                                               nDisplacement, bPair);
    return p;
}

CodePos X86SSE2Assembler::StoreFrame(CodePos pCold, uint32_t nForm, uint32_t nType, uint32_t r,
                                     int32_t nIndex, int32_t nScale, int32_t nDisplacement,
                                     bool bPair) {
    FlushRegisters();
    CodePos p = X86GenericAssembler::StoreFrame(pCold, nForm, nType, r, nIndex, nScale,
                                                nDisplacement, bPair);
    return p;
}

CodePos X86SSE2Assembler::AddStackPointer(uint32_t nAddress, int32_t nValue) {
    FlushRegisters();
    CodePos p = X86GenericAssembler::AddStackPointer(nAddress, nValue);
    // Only the stack pointer (and what a pop loads) changed; the stores
    // dropped their cached copies, the other registers stay cached.
    DropXmmCopy(8);
    return p;
}

void X86SSE2Assembler::JumpRegister(uint32_t r) {
    FlushRegisters();
    X86GenericAssembler::JumpRegister(r);
    // No cached copy is carried past the jump; the next use of a register loads it from the
    // register file.
    InvalidateRegisters();
}

void X86SSE2Assembler::SysCall(uint32_t nNumber) {
    FlushRegisters();
    X86GenericAssembler::SysCall(nNumber);
    InvalidateRegisters();
}

void X86SSE2Assembler::SysCallRegister(uint32_t r) {
    FlushRegisters();
    X86GenericAssembler::SysCallRegister(r);
    InvalidateRegisters();
}

void X86SSE2Assembler::Return() {
    FlushRegisters();
    X86GenericAssembler::Return();
    InvalidateRegisters();
}

CodePos X86SSE2Assembler::PushReturnAddress(uint32_t nReturnAddress) {
    FlushRegisters();
    CodePos p = X86GenericAssembler::PushReturnAddress(nReturnAddress);
    InvalidateRegisters();
    return p;
}

CodePos X86SSE2Assembler::Push(uint32_t nFirst, uint32_t nCount, bool bRange) {
    FlushRegisters();
    CodePos p = X86GenericAssembler::Push(nFirst, nCount, bRange);
    // Only the stack pointer (and what a pop loads) changed; the stores
    // dropped their cached copies, the other registers stay cached.
    DropXmmCopy(8);
    return p;
}

bool X86SSE2Assembler::PushTwo(uint32_t a, uint32_t b, CodePos* pFixup) {
    FlushRegisters();
    const bool bDone = X86GenericAssembler::PushTwo(a, b, pFixup);
    DropXmmCopy(8);
    return bDone;
}

bool X86SSE2Assembler::PushRun(const std::vector<std::pair<uint32_t, uint32_t>>& pushes,
                               CodePos* pFixup) {
    FlushRegisters();
    const bool bDone = X86GenericAssembler::PushRun(pushes, pFixup);
    DropXmmCopy(8);
    return bDone;
}

bool X86SSE2Assembler::PushCallFrame(uint32_t nReturnAddress, uint32_t nFirst, uint32_t nCount,
                                     bool bFrame) {
    FlushRegisters();
    const bool bDone = X86GenericAssembler::PushCallFrame(nReturnAddress, nFirst, nCount, bFrame);
    DropXmmCopy(8);
    if (bFrame) {
        // With a frame r9 changes as well, so its copy must go too. The drop of r8 has already
        // removed it if the two were cached as a pair.
        DropXmmCopy(9);
    }
    return bDone;
}

bool X86SSE2Assembler::AdjustStack(int32_t nAmount, CodePos* pFixups) {
    FlushRegisters();
    const bool bDone = X86GenericAssembler::AdjustStack(nAmount, pFixups);
    // Only the stack pointer (and what a pop loads) changed; the stores
    // dropped their cached copies, the other registers stay cached.
    DropXmmCopy(8);
    return bDone;
}

CodePos X86SSE2Assembler::Pop(uint32_t nFirst, uint32_t nCount) {
    FlushRegisters();
    CodePos p = X86GenericAssembler::Pop(nFirst, nCount);
    // Only the stack pointer (and what a pop loads) changed; the stores
    // dropped their cached copies, the other registers stay cached.
    DropXmmCopy(8);
    return p;
}

CodePos X86SSE2Assembler::PrefetchTlb(uint32_t nSlot, uint32_t r) {
    FlushRegisters();
    return X86GenericAssembler::PrefetchTlb(nSlot, r);
}

void X86SSE2Assembler::UnfetchTlb(uint32_t nSlot, uint32_t r) {
    FlushRegisters();
    X86GenericAssembler::UnfetchTlb(nSlot, r);
}

void X86SSE2Assembler::LoadRegister(uint8_t nHost, uint32_t r, bool bLowOnly) {
    int32_t i = FindRecord(r);
    // An even record is a low half, which movq or movd can read directly, even when it is dirty. A
    // high half is out of their reach, so it is written back and read from its slot.
    if (i >= 0 && (i & 1) == 0) {
        // movq/movd host, x: the register is read without being pinned.
        Emit(Sse(bLowOnly ? uint32_t(OPSIZE16) : uint32_t(OPSIZE16 | W64), SSE_MOVQ_LOAD,
                 uint8_t(i / 2), Operand::Reg(nHost)));
        return;
    }
    if (i >= 0) {
        WriteBackXmm(i / 2, false);
    }
    X86GenericAssembler::LoadRegister(nHost, r, bLowOnly);
}

void X86SSE2Assembler::StoreRegister(uint32_t r, uint8_t nHost, bool bLowOnly) {
    // A store of the low part leaves the rest of the slot as it was, so a pending value must be
    // there first. For a full store the old value is obsolete and may be dropped.
    if (bLowOnly) {
        FlushRegister(r);
    }
    // Must precede the store: if r is half of a dirty pair, the drop writes the pair back, and
    // doing that afterwards would put the old value over the new one.
    DropXmmCopy(r);
    X86GenericAssembler::StoreRegister(r, nHost, bLowOnly);
}

void X86SSE2Assembler::LoadAddress(int32_t nBase, int32_t nIndex, int32_t nScale) {
    // A negative number means that the operand is absent. Only the registers that form the address
    // are written back; the others can stay pending.
    if (nBase >= 0) {
        FlushRegister(uint32_t(nBase));
    }
    if (nIndex >= 0) {
        FlushRegister(uint32_t(nIndex));
    }
    X86GenericAssembler::LoadAddress(nBase, nIndex, nScale);
}

}  // namespace VCSMirel2JIT
