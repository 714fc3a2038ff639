#include "common/jit/jit_compiler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/base/vsl_heap.h"
#include "common/vm/vcs_module.h"

namespace VCSMirel2JIT {

using VCSMirel2Processor::Context;
using VCSMirel2Processor::INSTRUCTION_INFO;

namespace {

constexpr uint32_t kTypeBytes[8] = {8, 4, 2, 1, 4, 4, 2, 1};

int32_t S32(const uint8_t* p) {
    int32_t n;
    std::memcpy(&n, p, 4);
    return n;
}

// Runs one instruction as the interpreter does, from the address given: the
// context's routine for the opcode moves ipOffset past the instruction, or
// leaves it there with the instruction's flag raised.
template <unsigned OP>
void InterpretOne(Context* c, uint64_t*, const uint64_t*, int64_t nAddress) {
    c->ipOffset = uint32_t(nAddress);
    c->handlers[OP](c);
}

template <unsigned... OPS>
constexpr auto MakeInterpretTable(std::integer_sequence<unsigned, OPS...>) {
    return std::array<const void*, 256>{reinterpret_cast<const void*>(&InterpretOne<OPS>)...};
}

const std::array<const void*, 256> g_interpret =
    MakeInterpretTable(std::make_integer_sequence<unsigned, 256>{});

bool Decode(INSTRUCTION_INFO& info, const uint8_t* p, uint32_t nAvailable) {
    info.m_nFlags = 0;
    return VCSMirel2Processor::DecodeInstructionBounded(info, p, nAvailable) && info.m_nLength > 0;
}

// The memory operands of a load or store 80-87.
struct GeneralAccess {
    uint32_t form, type, reg;
    int32_t base, index, scale, disp;
};

GeneralAccess DecodeGeneral(const uint8_t* p) {
    GeneralAccess a;
    uint8_t op = p[0];
    a.form = op & 3;
    a.type = p[1] & 7;
    a.base = (p[1] >> 3) & 15;
    if (a.form < 2) {
        a.reg = p[2];
        a.index = -1;
        a.scale = 0;
        a.disp = a.form == 1 ? S32(p + 3) : 0;
    } else {
        a.reg = p[3];
        a.index = p[2] & 127;
        a.scale = 2 * (p[1] >> 7) + (p[2] >> 7);
        a.disp = a.form == 3 ? S32(p + 4) : 0;
    }
    return a;
}

// True when an access goes through the frame base alone (r9 without index,
// also as r15 + r9 with scale 0).
bool IsFrameBased(const GeneralAccess& a) {
    int32_t nBase = a.base;
    int32_t nIndex = a.index;
    if (nBase == 15 && a.scale == 0 && nIndex >= 0) {
        nBase = nIndex;
        nIndex = -1;
    }
    return nBase == 9 && nIndex < 0;
}

// The bytes an access of type t touches from its displacement on (both
// halves of a fused pair).
uint32_t AccessBytes(uint32_t t, bool bPair) {
    return kTypeBytes[t & 7] * (bPair ? 2u : 1u);
}

// The widest span of frame bytes a block's first frame check covers for the
// function's other frame accesses (see NativeCompiler::EnsureFrame).
constexpr int64_t kFrameSpanChecked = 4096;

// True when displacement + size, the end of an access, still fits the
// signed 32-bit displacements of the generated code.
bool AccessEndFits(int32_t nDisplacement, uint32_t nBytes) {
    return int64_t(nDisplacement) + int64_t(nBytes) <= int64_t(INT32_MAX);
}

// Displacement of the forms 81/85 (s32[3]), 83/87 (s32[4]), 88/8A (s32[3]),
// 89/8B (s32[4]).
int32_t Disp(const uint8_t* p) {
    switch (p[0]) {
        case 0x81:
        case 0x85:
        case 0x88:
        case 0x8A:
            return S32(p + 3);
        case 0x83:
        case 0x87:
        case 0x89:
        case 0x8B:
            return S32(p + 4);
        default:
            return 0;
    }
}

}  // namespace

NativeCompiler::NativeCompiler() = default;

NativeCompiler::~NativeCompiler() {
    ClearLabels();
}

void NativeCompiler::SetAssemblers(Mirel2Assembler* pMain, Mirel2Assembler* pCold) {
    m_pMain = pMain;
    m_pCold = pCold;
}

void NativeCompiler::SetFunction(const uint8_t* pCode, uint8_t* pEntries, uint32_t nOffset,
                                 uint32_t nLength) {
    m_pCode = pCode;
    m_pEntries = pEntries;
    m_nOffset = nOffset;
    m_nLength = nLength;
    m_bRefused = true;
}

void NativeCompiler::ClearLabels() {
    for (uint32_t i = 0; i < m_labels.GetLength(); ++i) {
        SSystem::SKeySortArray::Record* p = m_labels.GetAt(i);
        if (p != nullptr) {
            delete static_cast<LabelEntry*>(p->m_pValue);
        }
    }
    m_labels.RemoveAt(0, m_labels.GetLength());
}

LabelEntry* NativeCompiler::FindLabel(uint32_t nPosition) const {
    int32_t i = m_labels.FindIndex(nPosition);
    if (i < 0) {
        return nullptr;
    }
    SSystem::SKeySortArray::Record* p = m_labels.GetAt(uint32_t(i));
    return p != nullptr ? static_cast<LabelEntry*>(p->m_pValue) : nullptr;
}

void NativeCompiler::AddLabel(uint32_t nPosition) {
    if (FindLabel(nPosition) == nullptr) {
        auto* pEntry = new LabelEntry;
        if (m_labels.Insert(nPosition, pEntry) < 0) {
            delete pEntry;
            m_bRefused = true;
        }
    }
}

void NativeCompiler::WidenFrame(int32_t nMin, int32_t nMax) {
    FrameSpan& span = m_frameSpans.back();
    if (!span.m_bAccess) {
        span.m_bAccess = true;
        span.m_nMin = nMin;
        span.m_nMax = nMax;
        return;
    }
    span.m_nMin = std::min(span.m_nMin, nMin);
    span.m_nMax = std::max(span.m_nMax, nMax);
}

const NativeCompiler::FrameSpan& NativeCompiler::FrameSpanAt(uint32_t nPosition) const {
    auto it =
        std::upper_bound(m_frameSpans.begin(), m_frameSpans.end(), nPosition,
                         [](uint32_t nAt, const FrameSpan& span) { return nAt < span.m_nStart; });
    return it == m_frameSpans.begin() ? m_frameSpans.front() : *(it - 1);
}

// ---------------------------------------------------------------------------
// Prescan

bool NativeCompiler::Prescan() {
    ClearLabels();
    m_frameSpans.assign(1, FrameSpan());
    m_bRefused = false;
    m_patches.clear();
    m_selfResumes.clear();
    if (m_pCode == nullptr) {
        m_bRefused = true;
        return false;
    }
    // Instruction starts, and the targets that must be one.
    std::vector<bool> starts(size_t(m_nLength) + 1, false);
    std::vector<uint32_t> targets;
    // Targets of near calls inside the function: labels when they start an
    // instruction, so that the call jumps there without leaving.
    std::vector<uint32_t> calls;
    // Where the interpreter resumes after a native that keeps registers.
    std::vector<uint32_t> resumes;
    INSTRUCTION_INFO info;
    uint32_t nPos = 0;
    while (nPos < m_nLength) {
        const uint8_t* p = m_pCode + nPos;
        if (!Decode(info, p, m_nLength - nPos) ||
            info.m_nKind == VCSMirel2Processor::INSTRUCTION_INVALID) {
            // Invalid, or running past the function's end.
            m_bRefused = true;
            ClearLabels();
            return false;
        }
        uint32_t nLength = info.m_nLength;
        starts[nPos] = true;
        uint32_t nNext = nPos + nLength;
        uint8_t op = p[0];
        if (op == 0x90 && nLength >= 3 && p[1] == 9 && p[2] == 8 && nPos != 0) {
            // sp into r9: another frame from here (a body compiled after the
            // function, called from it), whose displacements are its own.
            FrameSpan span;
            span.m_nStart = nPos;
            m_frameSpans.push_back(span);
        }
        if (op == 0x88 || op == 0x8A) {
            const int32_t d = S32(p + 3);
            if (AccessEndFits(d, kTypeBytes[p[1] & 7])) {
                WidenFrame(d, d + int32_t(kTypeBytes[p[1] & 7]));
            }
        }
        auto addTarget = [&](int32_t nRel) {
            int64_t nTarget = int64_t(nNext) + nRel;
            if (nTarget < 0 || nTarget >= int64_t(m_nLength)) {
                m_bRefused = true;
                return;
            }
            targets.push_back(uint32_t(nTarget));
            AddLabel(uint32_t(nTarget));
            LabelEntry* pTarget = FindLabel(uint32_t(nTarget));
            ++pTarget->m_nJumps;
            pTarget->m_bNotOnlyCalled = true;
            if (nTarget <= int64_t(nPos)) {
                pTarget->m_bOther = true;  // a backward jump: the state is not known
            }
        };
        // A place reached otherwise than by a jump.
        auto addOther = [&](uint32_t nTarget) {
            AddLabel(nTarget);
            FindLabel(nTarget)->m_bOther = true;
            FindLabel(nTarget)->m_bNotOnlyCalled = true;
        };
        switch (op) {
            case 0xD0:
                addTarget(S32(p + 1));
                if (nNext < m_nLength) {
                    AddLabel(nNext);
                }
                break;
            case 0xD2:
            case 0xD3:
                addTarget(S32(p + 2));
                break;
            case 0xD4: {
                const int64_t nCallee = int64_t(uint32_t(S32(p + 1))) - int64_t(m_nOffset);
                if (nCallee >= 0 && nCallee < int64_t(m_nLength)) {
                    calls.push_back(uint32_t(nCallee));
                    if (nNext < m_nLength && m_selfResumes.size() < kMaxSelfResumes) {
                        m_selfResumes.push_back(nNext);
                    }
                }
                if (nNext < m_nLength) {
                    addOther(nNext);
                }
                break;
            }
            case 0xD6:
                if (nNext < m_nLength) {
                    const auto* pAccess = FindSiteAccess(p);
                    if (pAccess != nullptr && pAccess->m_bKeepsRegisters) {
                        resumes.push_back(nNext);
                    } else {
                        addOther(nNext);
                    }
                }
                break;
            case 0xD5:
            case 0xD7:
                // A call's return and a native's resume land after it.
                if (nNext < m_nLength) {
                    addOther(nNext);
                }
                break;
            case 0xD1:
            case 0xD8:
                // Nothing runs on after a jump through a register or a
                // return: what follows starts a block unless a jump reaches
                // it.
                if (nNext < m_nLength) {
                    AddLabel(nNext);
                }
                break;
            default:
                break;
        }
        if (m_bRefused) {
            ClearLabels();
            return false;
        }
        nPos = nNext;
    }
    for (uint32_t t : targets) {
        if (!starts[t]) {
            m_bRefused = true;
            ClearLabels();
            return false;
        }
    }
    for (uint32_t t : calls) {
        if (starts[t]) {
            AddLabel(t);
            FindLabel(t)->m_bOther = true;
            FindLabel(t)->m_bCalled = true;
        }
    }
    std::vector<uint32_t> steps;
    for (uint32_t t : calls) {
        uint32_t nEnd = 0;
        int32_t nLow = 0;
        if (starts[t] && FindCalledPrologue(t, steps, nEnd, nLow) && starts[nEnd]) {
            // The call sites jump past the set-up they emit themselves.
            AddLabel(nEnd);
            FindLabel(nEnd)->m_bOther = true;
            FindLabel(nEnd)->m_bNotOnlyCalled = true;
        }
    }
    for (uint32_t t : resumes) {
        if (FindLabel(t) == nullptr) {
            AddLabel(t);
            FindLabel(t)->m_bResumeOnly = true;
        }
    }
    for (uint32_t i = 0; i < m_labels.GetLength(); ++i) {
        auto* pLabel = static_cast<LabelEntry*>(m_labels.GetAt(i)->m_pValue);
        if (pLabel != nullptr) {
            pLabel->m_bCarry = pLabel->m_nJumps == 1 && !pLabel->m_bOther && !pLabel->m_bResumeOnly;
        }
    }
    return true;
}

bool NativeCompiler::FindCalledPrologue(uint32_t nCallee, std::vector<uint32_t>& steps,
                                        uint32_t& nEnd, int32_t& nLow) const {
    steps.clear();
    uint32_t nPos = nCallee;
    // Before the jump (or the first push) neither sp nor bp is written and
    // sp is not read.
    bool bSetUp = false;
    int64_t d = -8;  // the return address
    int64_t nLowest = d;
    uint32_t nPushes = 0;
    INSTRUCTION_INFO info;
    for (int32_t nSeen = 0; nSeen < 16 && nPos < m_nLength; ++nSeen) {
        const uint8_t* p = m_pCode + nPos;
        if (!Decode(info, p, m_nLength - nPos) ||
            info.m_nKind == VCSMirel2Processor::INSTRUCTION_INVALID) {
            return false;
        }
        const uint8_t op = p[0];
        const uint32_t nNext = nPos + info.m_nLength;
        if (op == 0x90 && p[1] != 8 && (bSetUp || (p[1] != 9 && p[2] != 8))) {
            steps.push_back(nPos);
            nPos = nNext;
            continue;
        }
        if (op == 0xD0 && !bSetUp) {
            const int64_t nTarget = int64_t(nNext) + S32(p + 1);
            if (nTarget < 0 || nTarget >= int64_t(m_nLength)) {
                return false;
            }
            bSetUp = true;
            nPos = uint32_t(nTarget);
            continue;
        }
        if (op == 0xDC || op == 0xDE) {
            const uint32_t r = p[1];
            const uint32_t n = op == 0xDC ? 1 : p[2];
            if (n == 0 || r + n > 256) {
                break;
            }
            bSetUp = true;
            d -= 8 * int64_t(n);
            nLowest = std::min(nLowest, d);
            ++nPushes;
            steps.push_back(nPos);
            nPos = nNext;
            continue;
        }
        if (op == 0x9A && bSetUp && nPushes != 0) {
            steps.push_back(nPos);
            nPos = nNext;
        }
        break;
    }
    if (nPushes == 0 || nPos >= m_nLength || nLowest < -(int64_t(1) << 16)) {
        return false;
    }
    nEnd = nPos;
    nLow = int32_t(nLowest);
    return true;
}

void NativeCompiler::SaveJumpState(uint32_t nTarget) {
    LabelEntry* pLabel = FindLabel(nTarget);
    if (pLabel == nullptr || !pLabel->m_bCarry || pLabel->m_pNative != nullptr) {
        return;
    }
    m_pMain->SaveState(pLabel->m_state);
    pLabel->m_bHasState = !pLabel->m_state.empty();
    pLabel->m_bFrameBound = m_bFrameBound;
    pLabel->m_nBoundMin = m_nBoundMin;
    pLabel->m_nBoundMax = m_nBoundMax;
}

const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS* NativeCompiler::FindSiteAccess(
    const uint8_t* p) const {
    return m_pModule != nullptr ? VCSMirel2::NativeBinding::FindDirectElementAccess(
                                      m_pModule->FindNativeNameOfIndex(uint32_t(S32(p + 1))))
                                : nullptr;
}

// ---------------------------------------------------------------------------
// CanFuse

bool NativeCompiler::CanFuse(const INSTRUCTION_INFO& info, const uint8_t* I) {
    const uint8_t* J = I + info.m_nLength;
    uint8_t op = I[0];
    auto even = [](uint8_t n) { return (n & 1) == 0; };
    if (J[0] == op) {
        switch (op) {
            case 0x81:
            case 0x85:
            case 0x88:
            case 0x8A:
                if ((I[1] & 7) == 0) {
                    bool bOk = J[1] == I[1] && even(I[2]) && J[2] == I[2] + 1 &&
                               int64_t(Disp(J)) == int64_t(Disp(I)) + 8;
                    if (bOk && op == 0x81 && (I[2] == ((I[1] >> 3) & 15))) {
                        return false;  // the first load replaces the base
                    }
                    if (bOk && op == 0x88 && I[2] == 9) {
                        return false;  // the first load replaces the frame base
                    }
                    if (bOk) {
                        return true;
                    }
                }
                break;  // other types: the rules for different opcodes
            case 0x83:
            case 0x87:
            case 0x89:
            case 0x8B: {
                if ((I[1] & 7) != 0) {
                    return false;
                }
                bool bOk = J[1] == I[1] && J[2] == I[2] && even(I[3]) && J[3] == I[3] + 1 &&
                           int64_t(Disp(J)) == int64_t(Disp(I)) + 8;
                if (!bOk) {
                    return false;
                }
                if (op == 0x83 && (I[3] == ((I[1] >> 3) & 15) || I[3] == (I[2] & 127))) {
                    return false;
                }
                if (op == 0x89 && (I[3] == 9 || I[3] == I[2])) {
                    return false;
                }
                return true;
            }
            case 0xDC:
                // Two pushes: one room check (neither may be sp, whose
                // value each push changes).
                return I[1] != 8 && J[1] != 8;
            case 0x90:
            case 0xA0:
            case 0xA1:
            case 0xA2:
            case 0xA5:
            case 0xA6:
            case 0xA7:
            case 0xB0:
            case 0xB1:
            case 0xB2:
            case 0xB3:
            case 0xC0:
            case 0xC1:
            case 0xC2:
            case 0xC3:
            case 0xC4:
            case 0xC5:
            case 0xC6:
            case 0xC7:
            case 0xC8:
            case 0xC9:
            case 0xCA:
            case 0xCB:
            case 0xCC:
            case 0xCD:
                return even(I[1]) && even(I[2]) && J[1] == I[1] + 1 && J[2] == I[2] + 1;
            case 0x94:
            case 0x95:
            case 0x96:
                return even(I[1]) && even(I[2]) && J[1] == I[1] + 1 && J[2] == I[2] + 1 &&
                       J[3] == I[3];
            case 0x97:
                return even(I[1]) && even(I[2]) && even(I[3]) && J[1] == I[1] + 1 &&
                       J[2] == I[2] + 1 && J[3] == I[3] + 1;
            case 0xA8:
            case 0xA9:
            case 0xAA:
                // The count register stays; it must not be the first result.
                return even(I[1]) && J[1] == I[1] + 1 && J[2] == I[2] && I[2] != I[1];
            case 0x98:
            case 0x99:
                return even(I[1]) && even(I[2]) && J[1] == I[1] + 1 && J[2] == I[2] + 1 &&
                       std::memcmp(I + 3, J + 3, 4) == 0;
            case 0xE2: {
                if (J[1] != I[1]) {
                    return false;
                }
                uint32_t g = I[1] & 0xF8;
                if (g == 0x00 || g == 0x08 || g == 0x10 || g == 0x18 || g == 0x40 || g == 0x48 ||
                    g == 0x50 || g == 0x58 || g == 0x60 || g == 0x68 || g == 0x80) {
                    return even(I[2]) && even(I[3]) && J[2] == I[2] + 1 && J[3] == I[3] + 1;
                }
                if (g == 0x20 || g == 0x28 || g == 0x30) {
                    return even(I[2]) && J[2] == I[2] + 1 && J[3] == I[3] && I[3] != I[2];
                }
                return false;
            }
            case 0xE3:
                return J[1] == I[1] && even(I[2]) && even(I[3]) && J[2] == I[2] + 1 &&
                       J[3] == I[3] + 1 && J[4] == I[4];
            default:
                return false;
        }
    }
    // Different opcodes (or a 64-bit rule that did not apply).
    uint32_t t = I[1] & 7;
    auto typeFiveMove = [&](uint8_t r) {
        // Not into r240 itself: the move would then copy the loaded value.
        return J[0] == 0x90 && J[2] == 0xF0 && even(r) && J[1] == r + 1 && r != 0xF0;
    };
    switch (op) {
        case 0x80:
            if (t == 0) {
                return J[0] == 0x81 && J[1] == I[1] && even(I[2]) && J[2] == I[2] + 1 &&
                       Disp(J) == 8 && I[2] != ((I[1] >> 3) & 15);
            }
            return t == 5 && typeFiveMove(I[2]);
        case 0x81:
        case 0x88:
            return t == 5 && typeFiveMove(I[2]);
        case 0x82:
            if (t == 0) {
                return J[0] == 0x83 && J[1] == I[1] && J[2] == I[2] && even(I[3]) &&
                       J[3] == I[3] + 1 && Disp(J) == 8 && I[3] != ((I[1] >> 3) & 15) &&
                       I[3] != (I[2] & 127);
            }
            return t == 5 && typeFiveMove(I[3]);
        case 0x83:
        case 0x89:
            return t == 5 && typeFiveMove(I[3]);
        case 0x84:
            return t == 0 && J[0] == 0x85 && J[1] == I[1] && even(I[2]) && J[2] == I[2] + 1 &&
                   Disp(J) == 8;
        case 0x86:
            return t == 0 && J[0] == 0x87 && J[1] == I[1] && J[2] == I[2] && even(I[3]) &&
                   J[3] == I[3] + 1 && Disp(J) == 8;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// Generate

void NativeCompiler::ColdExit(uint32_t nFlags, int64_t nAddress) {
    if (nFlags != 0) {
        m_pCold->EmitRaiseFlags(nFlags);
    }
    m_pCold->EmitExit(nAddress);
}

void NativeCompiler::FaultExit(CodePos pFixup, uint32_t nOpcode, int64_t nAddress) {
    if (pFixup == nullptr) {
        return;
    }
    // The interpreter runs the instruction again and raises what it finds:
    // its flag and resume IP, also for the second half of a pair.
    m_pMain->PatchBranch(pFixup, m_pCold->GetPosition());
    m_pCold->CallRoutineContext(g_interpret[nOpcode & 255], 0, 0, int32_t(uint32_t(nAddress)));
    m_pCold->EmitExit(-1);
}

void NativeCompiler::EmitInterpreted(uint8_t nOpcode, uint32_t nAddress) {
    m_pMain->FlushRegisters();
    m_pMain->CallRoutineContext(g_interpret[nOpcode], 0, 0, int32_t(nAddress));
    m_pMain->AfterRoutineCall();
    // Any flag (its own or one raised meanwhile) leaves at the IP the
    // routine left.
    m_pMain->EmitInterruptCheck(m_pCold->GetPosition());
    m_pCold->EmitExit(-1);
}

void NativeCompiler::EnsureFrame(int32_t nMin, int32_t nMax, uint32_t nOpcode, uint32_t nAddress) {
    if (m_bFrameBound && nMin >= m_nBoundMin && nMax <= m_nBoundMax) {
        return;
    }
    // The frame accesses that follow in a row (with register moves between
    // that leave r8 and r9) are checked with this one: one check covers
    // them all. Should the wider check fail, this instruction takes its
    // fault path, where the interpreter runs it and the code leaves.
    const uint8_t* p = m_pCode + (nAddress - m_nOffset);
    const uint8_t* pEnd = m_pCode + m_nLength;
    INSTRUCTION_INFO next;
    for (int32_t nSeen = 0; nSeen < 32 && p < pEnd; ++nSeen) {
        if (nSeen != 0 && FindLabel(uint32_t(p - m_pCode)) != nullptr) {
            break;
        }
        if (!Decode(next, p, uint32_t(pEnd - p))) {
            break;
        }
        const uint8_t op = p[0];
        if (op == 0x88 || op == 0x8A) {
            const int32_t d = S32(p + 3);
            const uint32_t nBytes = kTypeBytes[p[1] & 7];
            if (!AccessEndFits(d, nBytes)) {
                break;
            }
            nMin = std::min(nMin, d);
            nMax = std::max(nMax, d + int32_t(nBytes));
            if (op == 0x88 && (p[2] == 8 || p[2] == 9)) {
                break;
            }
        } else if (op == 0x90 || op == 0x98 || op == 0x9B) {
            if (p[1] == 8 || p[1] == 9) {
                break;
            }
        } else {
            break;
        }
        p += next.m_nLength;
    }
    // The first check of a block covers every displacement the function's
    // frame accesses use when they lie close together (a compiled
    // function's frame: its locals below r9, its arguments above), so that
    // the block's later accesses need no check of their own. A frame that
    // the wider range does not fit in runs this instruction through the
    // interpreter, as a failing check of the row does.
    const FrameSpan& span = FrameSpanAt(nAddress - m_nOffset);
    if (span.m_bAccess && span.m_nMin < span.m_nMax) {
        const int64_t nLow = std::min<int64_t>(nMin, span.m_nMin);
        const int64_t nHigh = std::max<int64_t>(nMax, span.m_nMax);
        if (nHigh - nLow <= kFrameSpanChecked) {
            nMin = int32_t(nLow);
            nMax = int32_t(nHigh);
        }
    }
    CodePos pFixup = m_pMain->CheckFrameRange(nMin, nMax, nullptr);
    FaultExit(pFixup, nOpcode, nAddress);
    m_bFrameBound = true;
    m_nBoundMin = nMin;
    m_nBoundMax = nMax;
}

void NativeCompiler::EnsureStackRoom(const uint8_t* pStart, uint32_t nAddress) {
    const uint8_t* p = pStart;
    const uint8_t* pEnd = m_pCode + m_nLength;
    const int64_t kReach = int64_t(1) << 19;
    int64_t d = 0;  // sp's move so far
    int64_t nLow = INT64_MAX;
    int64_t nHigh = INT64_MIN;
    int32_t nOperations = 0;
    auto need = [&](int64_t a, int64_t b) {
        nLow = std::min(nLow, a);
        nHigh = std::max(nHigh, b);
        ++nOperations;
    };
    INSTRUCTION_INFO next;
    for (int32_t nSeen = 0; nSeen < 32 && p < pEnd; ++nSeen) {
        if (nSeen != 0 && FindLabel(uint32_t(p - m_pCode)) != nullptr) {
            break;
        }
        if (!Decode(next, p, uint32_t(pEnd - p))) {
            break;
        }
        const uint8_t op = p[0];
        if (op >= 0xDC && op <= 0xDF) {
            const uint32_t r = p[1];
            const uint32_t n = op <= 0xDD ? 1 : p[2];
            if (n == 0 || r + n > 256) {
                break;
            }
            const int64_t nBytes = 8 * int64_t(n);
            if (op == 0xDC || op == 0xDE) {
                need(d - nBytes, d);
                d -= nBytes;
            } else {
                need(d, d + nBytes);
                d += nBytes;
                if (r <= 8 && r + n > 8) {
                    break;  // a pop into sp
                }
            }
        } else if (op == 0xD4) {
            need(d - 8, d);  // the return address
            break;
        } else if (op == 0xD8) {
            need(d, d + 8);  // the return record
            break;
        } else if (op == 0x9A) {
            d += S32(p + 1);
        } else if (op == 0x88 || op == 0x8A) {
            if (op == 0x88 && (p[2] == 7 || p[2] == 8)) {
                break;
            }
        } else if (op == 0x90 || op == 0x98 || op == 0x9B) {
            if (p[1] == 7 || p[1] == 8) {
                break;
            }
        } else {
            break;
        }
        if (d < -kReach || d > kReach) {
            break;
        }
        p += next.m_nLength;
    }
    if (nOperations < 2 || nHigh - nLow >= kReach) {
        return;  // one operation checks its own slots
    }
    CodePos pFixup = m_pMain->CheckStackRoom(int32_t(nLow), int32_t(nHigh));
    FaultExit(pFixup, pStart[0], nAddress);
}

bool NativeCompiler::LeavesMembers(const INSTRUCTION_INFO& info, const uint8_t* p) {
    // A jump within the function (its state goes with it).
    if (p[0] == 0xD0 || p[0] == 0xD2 || p[0] == 0xD3) {
        return true;
    }
    switch (info.m_nKind) {
        case VCSMirel2Processor::INSTRUCTION_LOAD:
        case VCSMirel2Processor::INSTRUCTION_MOVE_IMM64:
        case VCSMirel2Processor::INSTRUCTION_MOVE:
        case VCSMirel2Processor::INSTRUCTION_CONVERT:
        case VCSMirel2Processor::INSTRUCTION_IMMEDIATE:
        case VCSMirel2Processor::INSTRUCTION_THREE_REGISTER:
        case VCSMirel2Processor::INSTRUCTION_TWO_OPERAND:
        case VCSMirel2Processor::INSTRUCTION_UNARY:
            return true;
        default:
            return false;
    }
}

void NativeCompiler::NoteConstants(const INSTRUCTION_INFO& info, const uint8_t* p) {
    const int32_t w = info.m_nDestination;
    if (!LeavesMembers(info, p) || w < 0 || w > 255) {
        m_constants.clear();
        return;
    }
    for (size_t i = 0; i < m_constants.size(); ++i) {
        if (m_constants[i].first == uint32_t(w)) {
            m_constants.erase(m_constants.begin() + ptrdiff_t(i));
            break;
        }
    }
    if (p[0] == 0x9B) {
        uint64_t n = 0;
        std::memcpy(&n, p + 2, 8);
        m_constants.emplace_back(uint32_t(w), n);
    }
}

void NativeCompiler::ForgetBlock() {
    m_bFrameBound = false;
    m_checkedReads.clear();
}

bool NativeCompiler::EmitElementAccessGroup(const INSTRUCTION_INFO& info, const uint8_t* p,
                                            uint32_t nPosition) {
    // DE r, n (or, for n = 2, DC a; DC b, and for n = 3, DC c; DC a; DC b);
    // D6 index (an element native that keeps registers and takes n slots: 2
    // for a read, 3 for a store); 9A 8n, nothing jumping into them: the array
    // is r (b, the slot at sp), the index r + 1 (a), a stored value r + 2
    // (c). A member native's object and name take the array's and the
    // index's places. The drop may be where a declined call resumes; that
    // entry is left out (the interpreter runs on to the next one).
    INSTRUCTION_INFO second;
    INSTRUCTION_INFO third;
    INSTRUCTION_INFO call;
    INSTRUCTION_INFO drop;
    const uint32_t n1 = nPosition + info.m_nLength;
    uint32_t rArray = 0;
    uint32_t rIndex = 0;
    uint32_t rValue = 0;
    uint32_t nSlots = 2;
    // n2: the native's call; nStepped: where Generate goes on by itself.
    uint32_t n2 = 0;
    uint32_t nStepped = n1;
    if (p[0] == 0xDE) {
        nSlots = p[2];
        if ((nSlots != 2 && nSlots != 3) || p[1] + nSlots > 256) {
            return false;
        }
        rArray = p[1];
        rIndex = uint32_t(p[1]) + 1;
        rValue = uint32_t(p[1]) + 2;
        n2 = n1;
    } else {
        if (n1 >= m_nLength || !Decode(second, m_pCode + n1, m_nLength - n1)) {
            return false;
        }
        rArray = m_pCode[n1 + 1];
        rIndex = p[1];
        n2 = n1 + second.m_nLength;
        nStepped = n2;
        if (n2 < m_nLength && m_pCode[n2] == 0xDC) {
            // A third push, of the array: the first pushed the stored value.
            if (FindLabel(n2) != nullptr || !Decode(third, m_pCode + n2, m_nLength - n2)) {
                return false;
            }
            nSlots = 3;
            rValue = p[1];
            rIndex = m_pCode[n1 + 1];
            rArray = m_pCode[n2 + 1];
            n2 += third.m_nLength;
        }
    }
    if (n2 >= m_nLength || m_pCode[n2] != 0xD6 || FindLabel(n2) != nullptr ||
        !Decode(call, m_pCode + n2, m_nLength - n2) || call.m_nLength != 5) {
        return false;
    }
    const uint32_t n3 = n2 + call.m_nLength;
    if (n3 >= m_nLength || m_pCode[n3] != 0x9A || !Decode(drop, m_pCode + n3, m_nLength - n3) ||
        S32(m_pCode + n3 + 1) != int32_t(8 * nSlots)) {
        return false;
    }
    if (const LabelEntry* pLabel = FindLabel(n3)) {
        if (!pLabel->m_bResumeOnly || pLabel->m_nJumps != 0 || pLabel->m_bOther) {
            return false;
        }
    }
    namespace NB = VCSMirel2::NativeBinding;
    const auto* pAccess = FindSiteAccess(m_pCode + n2);
    if (pAccess == nullptr || pAccess->m_nOperation == NB::DIRECT_KEPT_CALL ||
        pAccess->m_nOperation == NB::DIRECT_RELEASE_SHARED ||
        pAccess->m_nOperation == NB::DIRECT_SITE_CALL) {
        return false;
    }
    const bool bStore = pAccess->m_nOperation == NB::DIRECT_SET_INTEGER ||
                        pAccess->m_nOperation == NB::DIRECT_SET_REAL ||
                        pAccess->m_nOperation == NB::DIRECT_SET_MEMBER_INTEGER;
    const bool bThird = bStore || pAccess->m_nOperation == NB::DIRECT_GET_MEMBER_RETURN_INTEGER;
    if (nSlots != (bThird ? 3u : 2u)) {
        return false;
    }
    // The name, when the compiler knows it (a constant moved into its
    // register in this stretch).
    bool bNameKnown = false;
    uint64_t nName = 0;
    for (const auto& c : m_constants) {
        if (c.first == rIndex) {
            bNameKnown = true;
            nName = c.second;
        }
    }
    m_pMain->SetMemberName(bNameKnown, nName);
    const auto nIndex = uint32_t(S32(m_pCode + n2 + 1));
    const bool bKnown =
        std::find(m_checkedReads.begin(), m_checkedReads.end(), nIndex) != m_checkedReads.end();
    const uint32_t nAfter = n3 + drop.m_nLength;
    if (!m_pMain->EmitElementAccess(*pAccess, rArray, rIndex, rValue, nIndex, m_nOffset + nPosition,
                                    m_nOffset + n2, m_nOffset + nAfter, g_interpret[p[0]],
                                    bKnown)) {
        return false;
    }
    if (!bKnown) {
        m_checkedReads.push_back(nIndex);
    }
    // Beyond what Generate steps over (the instruction, or the pair).
    m_nGroupBytes = nAfter - nStepped;
    return true;
}

bool NativeCompiler::EmitPushRun(const INSTRUCTION_INFO& info, const uint8_t* p, uint32_t nPosition,
                                 bool bPair) {
    // DC r and DE r, n in a row, none at a label but the first and none
    // pushing sp: their slots and sp's move do not depend on one another.
    std::vector<std::pair<uint32_t, uint32_t>> pushes;
    uint32_t nPos = nPosition;
    INSTRUCTION_INFO next;
    while (pushes.size() < kMaxPushRun && nPos < m_nLength) {
        const uint8_t* q = m_pCode + nPos;
        if ((nPos != nPosition && FindLabel(nPos) != nullptr) || (q[0] != 0xDC && q[0] != 0xDE) ||
            !Decode(next, q, m_nLength - nPos)) {
            break;
        }
        const uint32_t r = q[1];
        const uint32_t n = q[0] == 0xDC ? 1 : q[2];
        if (n == 0 || r + n > 256 || (r <= 8 && r + n > 8)) {
            break;
        }
        pushes.emplace_back(r, n);
        nPos += next.m_nLength;
    }
    // What Generate steps over itself: the instruction, or the pair.
    uint32_t nStepped = info.m_nLength;
    if (bPair) {
        INSTRUCTION_INFO second;
        if (!Decode(second, p + info.m_nLength, m_nLength - nPosition - info.m_nLength)) {
            return false;
        }
        nStepped += second.m_nLength;
    }
    if (pushes.size() < 2 || nPos - nPosition < nStepped) {
        return false;
    }
    CodePos pFixup = nullptr;
    if (!m_pMain->PushRun(pushes, &pFixup)) {
        return false;
    }
    // Should the slots not all lie in the segment, the interpreter runs the
    // first push and the code leaves.
    FaultExit(pFixup, p[0], m_nOffset + nPosition);
    m_nGroupBytes = nPos - nPosition - nStepped;
    return true;
}

void NativeCompiler::RegistersWritten(const INSTRUCTION_INFO& info, const uint8_t* p, bool bPair) {
    uint8_t op = p[0];
    auto written = [&](int32_t r) {
        if (r < 0 || r > 255) {
            return;
        }
        m_pMain->RegisterWritten(uint32_t(r));
        if (r == 9) {
            m_bFrameBound = false;
        }
    };
    int32_t w = info.m_nDestination;
    if (op >= 0xE1 && op <= 0xE5) {
        // The decoder does not always report these destinations.
        w = p[2];
        bool bWide = bPair ||
                     (VCSMirel2Processor::GetExtensionPairs(op, p[1]) &
                      VCSMirel2Processor::EXTENSION_PAIR_DESTINATION) != 0 ||
                     op == 0xE4 || op == 0xE5;
        written(w);
        if (bWide) {
            written(w + 1);
        }
        return;
    }
    switch (op) {
        case 0x9A:
        case 0xDC:
        case 0xDE:
        case 0xD4:
        case 0xD5:
            written(8);
            break;
        case 0xDD:
            written(8);
            written(p[1]);
            break;
        case 0xDF:
            written(8);
            for (uint32_t i = 0; i < p[2] && p[1] + i < 256; ++i) {
                written(int32_t(p[1] + i));
            }
            break;
        default:
            break;
    }
    written(w);
    if (bPair && w >= 0) {
        written(w + 1);
    }
}

bool NativeCompiler::EmitInstruction(const INSTRUCTION_INFO& info, const uint8_t* p,
                                     uint32_t nPosition, bool bPair) {
    Mirel2Assembler& a = *m_pMain;
    uint8_t op = p[0];
    uint32_t nThis = m_nOffset + nPosition;
    uint32_t nNext = nThis + info.m_nLength;
    auto coldPos = [&] { return m_pCold->GetPosition(); };
    auto addFixup = [&](CodePos pFixup, uint32_t nTarget) {
        LabelEntry* pLabel = FindLabel(nTarget);
        if (pFixup != nullptr && pLabel != nullptr) {
            pLabel->m_fixups.Add(pFixup);
        }
    };

    switch (op) {
        case 0x80:
        case 0x81:
        case 0x82:
        case 0x83:
        case 0x84:
        case 0x85:
        case 0x86:
        case 0x87: {
            GeneralAccess g = DecodeGeneral(p);
            if (IsFrameBased(g) || !AccessEndFits(g.disp, AccessBytes(g.type, bPair))) {
                // Through r9 as a general address: the interpreter's rules.
                // An access whose end lies past 2^31 from its displacement:
                // no 32-bit displacement of the generated code reaches it.
                EmitInterpreted(op, nThis);
                if (bPair) {
                    EmitInterpreted(p[info.m_nLength], nThis + info.m_nLength);
                }
                return true;
            }
            CodePos pFixup = op < 0x84 ? a.Load(nullptr, g.form, g.type, g.reg, g.base, g.index,
                                                g.scale, g.disp, bPair)
                                       : a.Store(nullptr, g.form, g.type, g.reg, g.base, g.index,
                                                 g.scale, g.disp, bPair);
            FaultExit(pFixup, op, nThis);
            return true;
        }
        case 0x88:
        case 0x8A: {
            uint32_t t = p[1] & 7;
            int32_t d = S32(p + 3);
            if (!AccessEndFits(d, AccessBytes(t, bPair))) {
                EmitInterpreted(op, nThis);
                if (bPair) {
                    EmitInterpreted(p[info.m_nLength], nThis + info.m_nLength);
                }
                return true;
            }
            int32_t nSize = int32_t(kTypeBytes[t]) * ((bPair && t == 0) ? 2 : 1);
            EnsureFrame(d, d + nSize, op, nThis);
            CodePos pFixup = op == 0x88 ? a.LoadFrame(nullptr, 0, t, p[2], -1, 0, d, bPair)
                                        : a.StoreFrame(nullptr, 0, t, p[2], -1, 0, d, bPair);
            FaultExit(pFixup, op, nThis);
            return true;
        }
        case 0x89:
        case 0x8B:
            // Indexed frame accesses wrap at 32 bits inside the stack object:
            // the interpreter's routine gives exactly that.
            EmitInterpreted(op, nThis);
            if (bPair) {
                EmitInterpreted(p[info.m_nLength], nThis + info.m_nLength);
            }
            return true;
        case 0x90:
            a.Move(p[1], p[2], bPair);
            return true;
        case 0x97:
            a.MaskMove(p[1], p[2], p[3], bPair);
            return true;
        case 0x92:
            a.ConvertFloatToInt(p[1], p[2]);
            return true;
        case 0x93:
            a.ConvertIntToFloat(p[1], p[2]);
            return true;
        case 0x94:
        case 0x96:
            if (p[3] >= 64) {
                // The interpreter shifts everything out (no masking of the
                // count): the result is 0.
                a.MoveImm64(p[1], 0, 0);
                if (bPair) {
                    a.MoveImm64(p[1] + 1u, 0, 0);
                }
            } else if (op == 0x94) {
                a.ShiftRightLogicalImm(p[1], p[2], p[3], bPair);
            } else {
                a.ShiftLeftImm(p[1], p[2], p[3], bPair);
            }
            return true;
        case 0x95:
            // Counts of 64 and more fill with the sign, as 63 does.
            a.ShiftRightArithImm(p[1], p[2], p[3] >= 64 ? 63 : p[3], bPair);
            return true;
        case 0x98:
            a.AddImm(p[1], p[2], S32(p + 3), bPair);
            return true;
        case 0x99:
            a.MulImm(p[1], p[2], S32(p + 3), bPair);
            return true;
        case 0x9A: {
            // Both bounds and the alignment are tested before sp moves; a
            // failed test runs the interpreter's routine, which moves sp
            // and raises the flags with the IP at the next instruction.
            CodePos fixups[2] = {nullptr, nullptr};
            if (!a.AdjustStack(S32(p + 1), fixups)) {
                EmitInterpreted(op, nThis);
                return true;
            }
            FaultExit(fixups[0], op, nThis);
            FaultExit(fixups[1], op, nThis);
            return true;
        }
        case 0x9B: {
            uint32_t lo, hi;
            std::memcpy(&lo, p + 2, 4);
            std::memcpy(&hi, p + 6, 4);
            a.MoveImm64(p[1], lo, hi);
            return true;
        }
        case 0x9C:
            a.Negate(p[1]);
            return true;
        case 0x9D:
            a.Not(p[1]);
            return true;
        case 0x9E:
            a.FloatNegate(p[1]);
            return true;
        case 0xA0:
            a.Add(p[1], p[2], bPair);
            return true;
        case 0xA1:
            a.Sub(p[1], p[2], bPair);
            return true;
        case 0xA2:
            a.Mul(p[1], p[2], bPair);
            return true;
        case 0xA5:
            a.And(p[1], p[2], bPair);
            return true;
        case 0xA6:
            a.Or(p[1], p[2], bPair);
            return true;
        case 0xA7:
            a.Xor(p[1], p[2], bPair);
            return true;
        case 0xA8:
            a.ShiftRightLogical(p[1], p[2], bPair);
            return true;
        case 0xA9:
            a.ShiftRightArith(p[1], p[2], bPair);
            return true;
        case 0xAA:
            a.ShiftLeft(p[1], p[2], bPair);
            return true;
        case 0xA3:
        case 0xA4:
        case 0xBA:
        case 0xBB:
        case 0xBC:
        case 0xBD: {
            CodePos pCold = coldPos();
            switch (op) {
                case 0xA3:
                    a.Div(pCold, p[1], p[2]);
                    break;
                case 0xA4:
                    a.Mod(pCold, p[1], p[2]);
                    break;
                case 0xBA:
                    a.DivWide(pCold, p[1], p[2]);
                    break;
                case 0xBB:
                    a.IDivWide(pCold, p[1], p[2]);
                    break;
                case 0xBC:
                    a.ModWide(pCold, p[1], p[2]);
                    break;
                default:
                    a.IModWide(pCold, p[1], p[2]);
                    break;
            }
            // Zero divisor or overflow: the interpreter raises 0x1000 here.
            m_pCold->CallRoutineContext(g_interpret[op], 0, 0, int32_t(nThis));
            m_pCold->EmitExit(-1);
            return true;
        }
        case 0xAB:
            a.SignExtend32(p[1], p[2]);
            return true;
        case 0xAC:
            a.SignExtend16(p[1], p[2]);
            return true;
        case 0xAD:
            a.SignExtend8(p[1], p[2]);
            return true;
        case 0xB0:
            a.FloatAdd(p[1], p[2], bPair);
            return true;
        case 0xB1:
            a.FloatSub(p[1], p[2], bPair);
            return true;
        case 0xB2:
            a.FloatMul(p[1], p[2], bPair);
            return true;
        case 0xB3:
            a.FloatDiv(p[1], p[2], bPair);
            return true;
        case 0xB8:
            a.MulWide(p[1], p[2]);
            return true;
        case 0xB9:
            a.IMulWide(p[1], p[2]);
            return true;
        case 0xC0:
            a.CompareNe(p[1], p[2], bPair);
            return true;
        case 0xC1:
            a.CompareEq(p[1], p[2], bPair);
            return true;
        case 0xC2:
            a.CompareLt(p[1], p[2], bPair);
            return true;
        case 0xC3:
            a.CompareLe(p[1], p[2], bPair);
            return true;
        case 0xC4:
            a.CompareGt(p[1], p[2], bPair);
            return true;
        case 0xC5:
            a.CompareGe(p[1], p[2], bPair);
            return true;
        case 0xC6:
            a.CompareBelow(p[1], p[2], bPair);
            return true;
        case 0xC7:
            a.CompareBelowEq(p[1], p[2], bPair);
            return true;
        case 0xC8:
            a.FloatCompareNe(p[1], p[2], bPair);
            return true;
        case 0xC9:
            a.FloatCompareEq(p[1], p[2], bPair);
            return true;
        case 0xCA:
            a.FloatCompareLt(p[1], p[2], bPair);
            return true;
        case 0xCB:
            a.FloatCompareLe(p[1], p[2], bPair);
            return true;
        case 0xCC:
            a.FloatCompareGt(p[1], p[2], bPair);
            return true;
        case 0xCD:
            a.FloatCompareGe(p[1], p[2], bPair);
            return true;
        case 0xD0: {
            int32_t nRel = S32(p + 1);
            a.FlushRegisters();
            if (nRel < 0 && !m_bCalledBlock) {
                CodePos pCold = coldPos();
                a.EmitInterruptCheck(pCold);
                ColdExit(0, nThis);
            }
            addFixup(a.Jump(), uint32_t(int64_t(nPosition) + info.m_nLength + nRel));
            SaveJumpState(uint32_t(int64_t(nPosition) + info.m_nLength + nRel));
            return true;
        }
        case 0xD1: {
            a.FlushRegisters();
            a.EmitInterruptCheck(coldPos());
            ColdExit(0, nThis);
            a.JumpRegister(p[1]);
            a.EmitExit(-1);
            a.ResetRegisters();
            return false;
        }
        case 0xD2:
        case 0xD3: {
            int32_t nRel = S32(p + 2);
            a.FlushRegisters();
            if (nRel < 0) {
                a.EmitInterruptCheck(coldPos());
                ColdExit(0, nThis);
            }
            CodePos pFixup = op == 0xD2 ? a.BranchIfClear(p[1]) : a.BranchIfSet(p[1]);
            addFixup(pFixup, uint32_t(int64_t(nPosition) + info.m_nLength + nRel));
            SaveJumpState(uint32_t(int64_t(nPosition) + info.m_nLength + nRel));
            return true;
        }
        case 0xD5:
            // The target is read before the push (which may change it when
            // it is sp), as the interpreter's routine does both. A target
            // with native code in this segment, or in one the context binds
            // again at once, is entered from here; everything else leaves.
            a.FlushRegisters();
            if (a.HasCallRegister()) {
                FaultExit(a.CallRegister(p[1], nNext), op, nThis);
            } else {
                a.CallRoutineContext(g_interpret[op], 0, 0, int32_t(nThis));
                a.AfterRoutineCall();
            }
            a.EmitExit(-1);
            a.ResetRegisters();
            return false;
        case 0xD4: {
            a.FlushRegisters();
            const int64_t nCallee = int64_t(uint32_t(S32(p + 1))) - int64_t(m_nOffset);
            if (nCallee >= 0 && nCallee < int64_t(m_nLength) &&
                FindLabel(uint32_t(nCallee)) != nullptr) {
                // A call inside the function: the return address pushed, then
                // a jump to the target's code, as a backward jump (the
                // interrupt test first, which leaves before the call).
                a.EmitInterruptCheck(coldPos());
                ColdExit(0, nThis);
                std::vector<uint32_t> steps;
                uint32_t nEnd = 0;
                int32_t nLow = 0;
                if (FindCalledPrologue(uint32_t(nCallee), steps, nEnd, nLow) &&
                    FindLabel(nEnd) != nullptr) {
                    // The target's set-up in line: one check of the room the
                    // return address and its pushes take (when it fails, the
                    // interpreter runs the call), then its instructions, each
                    // with its own address, and a jump past them. The jump
                    // between them needs no interrupt test (the call's).
                    FaultExit(a.CheckStackRoom(nLow, 0), op, nThis);
                    auto emitStep = [&](size_t& k) {
                        // A push run takes the pushes after it too (its group
                        // bytes): they are not emitted again.
                        const uint32_t nAt = steps[k++];
                        const uint8_t* q = m_pCode + nAt;
                        INSTRUCTION_INFO step;
                        if (!Decode(step, q, m_nLength - nAt)) {
                            return;  // FindCalledPrologue decoded it
                        }
                        m_pMain->SetInstructionAddress(m_nOffset + nAt);
                        m_pCold->SetInstructionAddress(m_nOffset + nAt);
                        m_nGroupBytes = 0;
                        EmitInstruction(step, q, nAt, false);
                        RegistersWritten(step, q, false);
                        const uint32_t nTaken = nAt + step.m_nLength + m_nGroupBytes;
                        m_nGroupBytes = 0;
                        while (k < steps.size() && steps[k] > nAt && steps[k] < nTaken) {
                            ++k;
                        }
                    };
                    // The moves before the target's first push neither read
                    // nor write sp: they go first, and the return address,
                    // that push and a move of sp into bp are made as one.
                    size_t k = 0;
                    while (k < steps.size() && m_pCode[steps[k]] == 0x90 &&
                           m_pCode[steps[k] + 1] != 9 && m_pCode[steps[k] + 2] != 8) {
                        emitStep(k);
                    }
                    m_pMain->SetInstructionAddress(nThis);
                    m_pCold->SetInstructionAddress(nThis);
                    bool bDone = false;
                    if (k < steps.size() &&
                        (m_pCode[steps[k]] == 0xDC || m_pCode[steps[k]] == 0xDE)) {
                        const uint8_t* q = m_pCode + steps[k];
                        const uint32_t nCount = q[0] == 0xDC ? 1 : q[2];
                        const bool bFrame = k + 1 < steps.size() && m_pCode[steps[k + 1]] == 0x90 &&
                                            m_pCode[steps[k + 1] + 1] == 9 &&
                                            m_pCode[steps[k + 1] + 2] == 8;
                        bDone = a.PushCallFrame(nNext, q[1], nCount, bFrame);
                        if (bDone) {
                            k += bFrame ? 2 : 1;
                            m_bFrameBound = false;
                        }
                    }
                    if (!bDone) {
                        FaultExit(a.PushReturnAddress(nNext), op, nThis);
                        a.RegisterWritten(8);
                    }
                    while (k < steps.size()) {
                        emitStep(k);
                    }
                    m_pMain->SetInstructionAddress(nThis);
                    m_pCold->SetInstructionAddress(nThis);
                    a.FlushRegisters();
                    addFixup(a.Jump(), nEnd);
                    a.ResetRegisters();
                    return false;
                }
                CodePos pPush = a.PushReturnAddress(nNext);
                FaultExit(pPush, op, nThis);
                a.RegisterWritten(8);
                a.FlushRegisters();
                addFixup(a.Jump(), uint32_t(nCallee));
                a.ResetRegisters();
                return false;
            }
            CodePos pFixup = a.PushReturnAddress(nNext);
            FaultExit(pFixup, op, nThis);
            a.RegisterWritten(8);
            a.FlushRegisters();
            a.EmitExit(int64_t(uint32_t(S32(p + 1))));
            a.ResetRegisters();
            return false;
        }
        case 0xD6:
            // The interpreter's routine runs a bound inline variant in
            // place, as its loop does; the code goes on after it. A declined
            // call raises the system-call flag with the IP on the next
            // instruction, and an inline error its flags: both leave there.
            // The native may change the stack segment and the frame base.
            // The call index goes with the address, so that the routine
            // need not read the instruction again.
            // The native's inline variant is called from this site when the
            // VM's table has one for it.
            // An element access the native's variant describes is emitted
            // here for its common case.
            // A native whose variant keeps registers keeps the block: what
            // the code holds of registers and frame stays valid after it.
            a.FlushRegisters();
            a.SetDirectElementAccess(FindSiteAccess(p));
            // The words of the push just before (the only way here) that
            // constants gave.
            if (nPosition == m_nPushedWordsEnd && m_nPushedWordsKnown != 0 &&
                FindLabel(nPosition) == nullptr) {
                a.SetKnownMethodWords(m_nPushedWordsKnown, m_pushedWords);
            }
            a.CallInlineNative(reinterpret_cast<const void*>(&Context::NativePrepareInlineCall),
                               reinterpret_cast<const void*>(&Context::NativeFinishInlineCall),
                               reinterpret_cast<const void*>(&Context::NativeSystemCall),
                               int64_t((uint64_t(uint32_t(S32(p + 1))) << 32) | nThis));
            a.SetKnownMethodWords(0, m_pushedWords);
            a.SetDirectElementAccess(nullptr);
            m_bLastCallKept = a.WasLastCallKept();
            if (!m_bLastCallKept) {
                a.AfterRoutineCall();
            }
            m_pMain->EmitInterruptCheck(m_pCold->GetPosition());
            m_pCold->EmitExit(-1);
            if (!m_bLastCallKept) {
                ForgetBlock();
            }
            return true;
        case 0xD7:
            a.SysCallRegister(p[1]);
            a.FlushRegisters();
            a.EmitExit(nNext);
            a.ResetRegisters();
            return false;
        case 0xD8:
            // A return to the resume point of one of the function's own
            // calls jumps to that block.
            a.returnTargets.clear();
            a.returnJumps.clear();
            for (uint32_t t : m_selfResumes) {
                a.returnTargets.push_back(m_nOffset + t);
            }
            a.Return();
            for (const auto& jump : a.returnJumps) {
                addFixup(jump.first, jump.second - m_nOffset);
            }
            a.returnTargets.clear();
            a.returnJumps.clear();
            a.FlushRegisters();
            a.EmitExit(-1);
            a.ResetRegisters();
            return false;
        case 0xDC:
        case 0xDD:
        case 0xDE:
        case 0xDF: {
            uint32_t r = p[1];
            uint32_t n = op <= 0xDD ? 1 : p[2];
            if (((op == 0xDC && bPair) || (op == 0xDE && !bPair)) &&
                EmitElementAccessGroup(info, p, nPosition)) {
                return true;
            }
            m_pMain->ForgetMemberSite();
            EnsureStackRoom(p, nThis);
            if ((op == 0xDC || op == 0xDE) && EmitPushRun(info, p, nPosition, bPair)) {
                return true;
            }
            if (op == 0xDC && bPair) {
                // Two pushes; when their room is short the interpreter runs
                // the first and leaves before the second, as one by one.
                CodePos pFixup = nullptr;
                if (a.PushTwo(r, p[info.m_nLength + 1], &pFixup)) {
                    FaultExit(pFixup, op, nThis);
                    return true;
                }
                pFixup = a.Push(r, 1, false);
                FaultExit(pFixup, op, nThis);
                pFixup = a.Push(p[info.m_nLength + 1], 1, false);
                FaultExit(pFixup, op, nNext);
                return true;
            }
            if (n == 0 || r + n > 256) {
                EmitInterpreted(op, nThis);  // the interpreter's answer
                return true;
            }
            CodePos pFixup = (op == 0xDC || op == 0xDE) ? a.Push(r, n, op == 0xDE) : a.Pop(r, n);
            FaultExit(pFixup, op, nThis);
            return true;
        }
        case 0xE0: {
            uint8_t k = p[1];
            if (k == 0x04 || k == 0x05) {
                FaultExit(a.PrefetchTlb(k - 4, p[2]), op, nThis);
            } else if (k == 0x08 || k == 0x09) {
                a.UnfetchTlb(k - 8, p[2]);
            }
            return true;
        }
        case 0xE1:
        case 0xE2:
        case 0xE3:
        case 0xE4:
        case 0xE5: {
            uint32_t nPairs = VCSMirel2Processor::GetExtensionPairs(op, p[1]);
            bool bRefused =
                !a.HasExtension(op, p[1]) ||
                ((nPairs & VCSMirel2Processor::EXTENSION_PAIR_DESTINATION) != 0 && p[2] == 255) ||
                ((nPairs & VCSMirel2Processor::EXTENSION_PAIR_SOURCE) != 0 && p[3] == 255) ||
                (bPair && (p[2] == 255 || p[3] == 255));
            if (bRefused) {
                // No routine (or a pair past r255): the interpreter raises
                // 0x800 at this instruction.
                EmitInterpreted(op, nThis);
                return true;
            }
            switch (op) {
                case 0xE1:
                    a.FloatFunction(p[1], p[2], p[3]);
                    break;
                case 0xE2:
                    a.PackedInteger(p[1], p[2], p[3], bPair);
                    break;
                case 0xE3:
                    a.PackedShiftImm(p[1], p[2], p[3], p[4], bPair);
                    break;
                case 0xE4:
                    a.VectorFloat(p[1], p[2], p[3]);
                    break;
                default:
                    a.VectorExtra(p[1], p[2], p[3], p[4]);
                    break;
            }
            return true;
        }
        case 0xFE:
            return true;
        default:
            // Whatever the interpreter does with it, then leave.
            a.FlushRegisters();
            a.CallRoutineContext(g_interpret[op], 0, 0, int32_t(nThis));
            a.AfterRoutineCall();
            a.EmitExit(-1);
            a.ResetRegisters();
            return false;
    }
}

void NativeCompiler::Generate() {
    if (m_bRefused || m_pMain == nullptr || m_pCold == nullptr) {
        return;
    }
    m_patches.clear();
    m_pMain->ResetRegisters();
    m_pCold->ResetRegisters();
    int64_t nLastPatch = -1;
    bool bBlockStart = true;
    // Whether the last instruction can run on into the next one.
    bool bFallsThrough = true;
    ForgetBlock();
    INSTRUCTION_INFO info;
    uint32_t nPos = 0;
    while (nPos < m_nLength) {
        const uint8_t* p = m_pCode + nPos;
        LabelEntry* pLabel = FindLabel(nPos);
        if (pLabel != nullptr) {
            // (Code running on into it would not have tested the flags.)
            m_bCalledBlock = pLabel->m_bCalled && !pLabel->m_bNotOnlyCalled &&
                             !pLabel->m_bResumeOnly && pLabel->m_nJumps == 0 && !bFallsThrough;
        } else if (bBlockStart) {
            m_bCalledBlock = false;
        }
        const bool bAfterKept = m_bLastCallKept;
        m_bLastCallKept = false;
        bool bCarried = false;
        if (pLabel != nullptr && pLabel->m_bCarry && pLabel->m_bHasState) {
            if (!bFallsThrough) {
                // Reached by one jump only: its state goes on here.
                bCarried = m_pMain->RestoreState(pLabel->m_state);
                if (bCarried) {
                    m_bFrameBound = pLabel->m_bFrameBound;
                    m_nBoundMin = pLabel->m_nBoundMin;
                    m_nBoundMax = pLabel->m_nBoundMax;
                }
            } else {
                // One jump and the code running on: what both hold alike.
                m_pMain->FlushRegisters();
                bCarried = m_pMain->MergeState(pLabel->m_state);
                if (bCarried) {
                    m_nBoundMin = std::max(m_nBoundMin, pLabel->m_nBoundMin);
                    m_nBoundMax = std::min(m_nBoundMax, pLabel->m_nBoundMax);
                    m_bFrameBound =
                        m_bFrameBound && pLabel->m_bFrameBound && m_nBoundMin < m_nBoundMax;
                }
            }
        }
        if (bCarried) {
            // An entry for the interpreter rebuilds the state.
            m_bLastCallKept = false;
            if ((nLastPatch < 0 || nLastPatch + 4 <= int64_t(nPos)) &&
                uint64_t(nPos) + 4 <= m_nLength) {
                CodePos pStub = m_pMain->EmitResumeEntry(g_interpret[p[0]], m_nOffset + nPos);
                if (pStub != nullptr) {
                    m_patches.push_back(EntryPatch{m_nOffset + nPos, pStub});
                    nLastPatch = nPos;
                }
            }
            m_pMain->ForgetAddresses();
            pLabel->m_pNative = m_pMain->GetPosition();
            pLabel = nullptr;
            bBlockStart = false;
        }
        if (pLabel != nullptr && pLabel->m_bResumeOnly && bAfterKept && !bBlockStart &&
            (nLastPatch < 0 || nLastPatch + 4 <= int64_t(nPos)) &&
            uint64_t(nPos) + 4 <= m_nLength) {
            // The interpreter resumes here after a declined call: its entry
            // rebuilds the frame and the cached registers, and the code runs
            // on without starting a block.
            CodePos pStub = m_pMain->EmitResumeEntry(g_interpret[p[0]], m_nOffset + nPos);
            if (pStub != nullptr) {
                m_patches.push_back(EntryPatch{m_nOffset + nPos, pStub});
                nLastPatch = nPos;
                m_pMain->ForgetAddressesAtResume();
                pLabel->m_pNative = m_pMain->GetPosition();
                pLabel = nullptr;
            }
        }
        if (pLabel != nullptr) {
            m_pMain->FlushRegisters();
            m_pMain->ResetRegisters();
            pLabel->m_pNative = m_pMain->GetPosition();
            bBlockStart = true;
        }
        if (bBlockStart) {
            ForgetBlock();
            m_pMain->BeginBlock();
        }
        CodePos pNativeStart = m_pMain->GetPosition();
        if (!Decode(info, p, m_nLength - nPos)) {
            break;  // Prescan has seen every instruction whole
        }
        uint32_t nLength = info.m_nLength;
        uint32_t nThis = m_nOffset + nPos;
        bool bPair = false;
        if (uint64_t(nPos) + 2 * uint64_t(nLength) <= m_nLength &&
            FindLabel(nPos + nLength) == nullptr) {
            bPair = CanFuse(info, p);
        }
        INSTRUCTION_INFO second;
        uint32_t nSecond = 0;
        if (bPair) {
            if (!Decode(second, p + nLength, m_nLength - nPos - nLength)) {
                bPair = false;
            } else {
                nSecond = second.m_nLength;
            }
        }
        m_pMain->SetInstructionAddress(nThis);
        m_pCold->SetInstructionAddress(nThis);
        if (pLabel != nullptr || bBlockStart || FindLabel(nPos) != nullptr) {
            m_checkedReads.clear();
        }
        // What a member site left known holds across instructions that only
        // move, load and compute registers; a push may begin the next
        // site's group (which decides itself), anything else ends it, and
        // so does any way into the code here.
        const bool bGroupStart = p[0] == 0xDC || p[0] == 0xDE;
        if (pLabel != nullptr || bBlockStart || (FindLabel(nPos) != nullptr && !bCarried) ||
            (!bGroupStart &&
             (!LeavesMembers(info, p) || (bPair && !LeavesMembers(second, p + nLength))))) {
            m_pMain->ForgetMemberSite();
        }
        if (pLabel != nullptr || bBlockStart || FindLabel(nPos) != nullptr) {
            m_constants.clear();
        }
        m_nGroupBytes = 0;
        // A push of a register run: the first four words that constants of
        // this stretch gave (a method code site right after it knows them);
        // any instruction but the one right after the push forgets them.
        if (nPos != m_nPushedWordsEnd || p[0] == 0xDE) {
            m_nPushedWordsKnown = 0;
            m_nPushedWordsEnd = ~uint32_t(0);
        }
        if (p[0] == 0xDE && !bPair) {
            for (const auto& c : m_constants) {
                const uint32_t i = c.first - p[1];
                if (c.first >= p[1] && i < 4 && i < p[2]) {
                    m_nPushedWordsKnown |= 1u << i;
                    m_pushedWords[i] = c.second;
                }
            }
            m_nPushedWordsEnd = nPos + nLength;
        }
        bool bContinues = EmitInstruction(info, p, nPos, bPair);
        if (m_nGroupBytes != 0) {
            // A member or element group: its native writes r0 and more.
            m_constants.clear();
        } else {
            NoteConstants(info, p);
            if (bPair) {
                NoteConstants(second, p + nLength);
            }
        }
        if (m_nGroupBytes == 0 && p[0] >= 0xD0 && p[0] <= 0xDF && p[0] != 0xDC && p[0] != 0xDD &&
            p[0] != 0xDE && p[0] != 0xDF) {
            // A call or a jump: what the next reads rely on is tested again.
            m_checkedReads.clear();
        }
        RegistersWritten(info, p, bPair);
        if (bPair) {
            RegistersWritten(second, p + nLength, false);
        }

        bool bNextStart = !bContinues;
        bFallsThrough = bContinues && p[0] != 0xD0;
        if (bBlockStart) {
            if ((nLastPatch < 0 || nLastPatch + 4 <= int64_t(nPos)) &&
                uint64_t(nPos) + 4 <= m_nLength) {
                CodePos pStub = m_pCold->GetPosition();
                m_patches.push_back(EntryPatch{nThis, pStub});
                nLastPatch = nPos;
                m_pCold->EmitEntry();
                m_pCold->EmitJump(pNativeStart);
            } else {
                m_pMain->FlushRegisters();
                m_pMain->ResetRegisters();
                bNextStart = true;
            }
        }
        bBlockStart = bNextStart;
        nPos += nLength + nSecond + m_nGroupBytes;
        m_nGroupBytes = 0;
    }
    // Code that runs off the function's end leaves at the byte after it,
    // never into whatever the buffer holds next.
    m_pMain->FlushRegisters();
    m_pMain->EmitExit(int64_t(m_nOffset) + m_nLength);
    m_pMain->ResetRegisters();
    // Bind the fix-ups.
    for (uint32_t i = 0; i < m_labels.GetLength(); ++i) {
        SSystem::SKeySortArray::Record* pRecord = m_labels.GetAt(i);
        auto* pLabel = static_cast<LabelEntry*>(pRecord->m_pValue);
        if (pLabel == nullptr || pLabel->m_fixups.GetLength() == 0) {
            continue;
        }
        CodePos pTarget = pLabel->m_pNative;
        if (pTarget == nullptr) {
            // Not reached (Prescan prevents it): leave to the interpreter.
            pTarget = m_pCold->GetPosition();
            m_pCold->EmitExit(int64_t(m_nOffset) + pRecord->m_nKey);
        }
        for (uint32_t k = 0; k < pLabel->m_fixups.GetLength(); ++k) {
            m_pMain->PatchBranch(pLabel->m_fixups.GetAt(k), pTarget);
        }
    }
}

}  // namespace VCSMirel2JIT
