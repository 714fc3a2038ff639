#include "common/jit/jit_x86_generic.h"

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_object_heap.h"
#include "common/vm/vcs_standard_vm.h"

namespace VCSMirel2JIT {

using namespace X86;
using VCSMirel2Processor::Context;

namespace {

constexpr int32_t kIpOffset = int32_t(offsetof(Context, ipOffset));
constexpr int32_t kIpHandle = int32_t(offsetof(Context, ipHandle));
constexpr int32_t kFlags = int32_t(offsetof(Context, flags));
constexpr int32_t kSysCallNumber = int32_t(offsetof(Context, sysCallNumber));
constexpr int32_t kCodeImage = int32_t(offsetof(Context, codeImage));
constexpr int32_t kNativeImage = int32_t(offsetof(Context, nativeImage));
constexpr int32_t kCodeSize = int32_t(offsetof(Context, codeSize));
constexpr int32_t kNativeBase = int32_t(offsetof(Context, nativeBase));
constexpr int32_t kNativeOrigin = int32_t(offsetof(Context, nativeOrigin));
constexpr int32_t kRebindFarJump = int32_t(offsetof(Context, rebindFarJump));
constexpr int32_t kFarBindings = int32_t(offsetof(Context, farBindings));
constexpr int32_t kFarGeneration = int32_t(offsetof(Context, farGeneration));
constexpr int32_t kTranslate = int32_t(offsetof(Context, translate));
constexpr int32_t kTranslationVolatile = int32_t(offsetof(Context, translationVolatile));
constexpr int32_t kRunState = int32_t(offsetof(Context, runState));
constexpr int32_t kStackHandle =
    int32_t(offsetof(Context, stackSegment) + offsetof(VCSMirel2::BUFFER_INFO, m_nHandle));
constexpr int32_t kStackBase =
    int32_t(offsetof(Context, stackSegment) + offsetof(VCSMirel2::BUFFER_INFO, m_nBase));
constexpr int32_t kStackSize =
    int32_t(offsetof(Context, stackSegment) + offsetof(VCSMirel2::BUFFER_INFO, m_nSize));
constexpr int32_t kVm = int32_t(offsetof(Context, vm));
constexpr int32_t kScriptContext = int32_t(offsetof(Context, scriptContext));
constexpr int32_t kHandlers = int32_t(offsetof(Context, handlers));
constexpr int32_t kSiteKey = int32_t(offsetof(Context, nativeSiteKey));
constexpr int32_t kStackHost =
    int32_t(offsetof(Context, stackSegment) + offsetof(VCSMirel2::BUFFER_INFO, m_pHost));

Operand Field(int32_t nOffset) {
    return Operand::Mem(RBX, nOffset);
}

void Patch32(CodePos p, int32_t v) {
    std::memcpy(p, &v, 4);
}

}  // namespace

X86GenericAssembler::X86GenericAssembler() {
    static const uint8_t kHosts[CACHE_ENTRIES] = {R12, R13, R14};
    for (int32_t i = 0; i < CACHE_ENTRIES; ++i) {
        m_entries[i].nHost = kHosts[i];
    }
}

X86GenericAssembler::~X86GenericAssembler() = default;

// ---------------------------------------------------------------------------
// Encoders

CodePos X86GenericAssembler::Emit(const X86Instruction& insn) {
    CodePos p = m_pCode->GetPosition();
    m_pCode->Write(insn.Data(), uint32_t(insn.Length()));
    return p;
}

CodePos X86GenericAssembler::EmitImm(const X86Instruction& insn) {
    CodePos p = Emit(insn);
    return insn.nImmAt >= 0 ? p + insn.nImmAt : p + insn.Length();
}

CodePos X86GenericAssembler::EmitJcc(Condition cc, CodePos pTarget) {
    CodePos pFixup = EmitImm(EncodeJcc(cc));
    if (pTarget != nullptr) {
        PatchBranch(pFixup, pTarget);
    }
    return pFixup;
}

void X86GenericAssembler::LeaRegisterAddress(uint8_t nHost, uint32_t r) {
    Emit(Lea(nHost, Field(RegisterOffset(r))));
}

CodePos X86GenericAssembler::EmitAddImm32(uint8_t nHost, int32_t nValue) {
    return EmitImm(AluImm(ALU_ADD, Operand::Reg(nHost), nValue, W64, true));
}

int32_t X86GenericAssembler::CompilerTlbOffset(int32_t nSlot) {
    return int32_t(offsetof(Context, compilerCache) +
                   sizeof(VCSMirel2::BUFFER_INFO) * uint32_t(nSlot & 3));
}

void X86GenericAssembler::BeginCold() {
    if (m_pColdCode != nullptr) {
        m_pCode = m_pColdCode;
    }
}

void X86GenericAssembler::EndCold() {
    m_pCode = m_pOwnCode;
}

void X86GenericAssembler::LoadRegister(uint8_t nHost, uint32_t r, bool bLowOnly) {
    Emit(bLowOnly ? Load32(nHost, Field(RegisterOffset(r)))
                  : Load64(nHost, Field(RegisterOffset(r))));
}

void X86GenericAssembler::LoadStackPointerLow() {
    if (m_pStackPointerInEax != nullptr && m_pCode == m_pStackPointerBuffer &&
        GetPosition() == m_pStackPointerInEax) {
        return;
    }
    LoadRegister(RAX, 8, true);
}

void X86GenericAssembler::StoreStackPointerLow() {
    // The whole register with its high word as it was: a later 64-bit read
    // of sp (a move, an address) then takes the value from this store,
    // where a store of the low word alone would stall it until the store
    // has left.
    FlushRegister(8);
    Emit(Load32(RDX, Field(RegisterOffset(8) + 4)));
    Emit(ShiftImm(SHIFT_SHL, RDX, 32));
    Emit(EncodeRM(0x0B, 1, RDX, Operand::Reg(RAX), W64));  // or rdx, rax
    StoreRegister(8, RDX);
}

void X86GenericAssembler::NoteStackPointerInEax() {
    m_pStackPointerInEax = GetPosition();
    m_pStackPointerBuffer = m_pCode;
}

void X86GenericAssembler::StoreRegister(uint32_t r, uint8_t nHost, bool bLowOnly) {
    Emit(bLowOnly ? Store32(Field(RegisterOffset(r)), nHost)
                  : Store64(Field(RegisterOffset(r)), nHost));
}

// ---------------------------------------------------------------------------
// Routine calls

void X86GenericAssembler::EmitCallAbsolute(const void* pRoutine) {
    Emit(MovImm64(RAX, uint64_t(reinterpret_cast<uintptr_t>(pRoutine))));
    Emit(EncodeRM(0xFF, 1, 2, Operand::Reg(RAX)));  // call rax
}

void X86GenericAssembler::CallRoutine1(const void* pRoutine, uint32_t a) {
    CallRoutine2(pRoutine, a, a);
}

void X86GenericAssembler::CallRoutine2(const void* pRoutine, uint32_t a, uint32_t b) {
    FlushRegisters();
    LeaRegisterAddress(RSI, b);
    LeaRegisterAddress(RDI, a);
    EmitCallAbsolute(pRoutine);
    AfterRoutineCall();
}

void X86GenericAssembler::CallRoutineWide(const void* pRoutine, uint32_t a, uint32_t b) {
    CallRoutine2(pRoutine, a, b);
}

void X86GenericAssembler::CallRoutine3(const void* pRoutine, uint32_t a, uint32_t b, uint32_t c) {
    FlushRegisters();
    LeaRegisterAddress(RDX, c);
    LeaRegisterAddress(RSI, b);
    LeaRegisterAddress(RDI, a);
    EmitCallAbsolute(pRoutine);
    AfterRoutineCall();
}

void X86GenericAssembler::CallRoutineImm(const void* pRoutine, uint32_t a, uint32_t b,
                                         int32_t nValue) {
    FlushRegisters();
    Emit(MovImm64(RDX, uint64_t(int64_t(nValue))));
    LeaRegisterAddress(RSI, b);
    LeaRegisterAddress(RDI, a);
    EmitCallAbsolute(pRoutine);
    AfterRoutineCall();
}

void X86GenericAssembler::CallRoutineContext(const void* pRoutine, uint32_t a, uint32_t b,
                                             int64_t nValue) {
    FlushRegisters();
    Emit(MovImm64(RCX, uint64_t(nValue)));
    LeaRegisterAddress(RDX, b);
    LeaRegisterAddress(RSI, a);
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(pRoutine);
    AfterRoutineCall();
}

namespace {

// The records of FillNativeCallCell, one per variant and extent, kept for
// the life of the process (there are as many as natives with variants).
const X86GenericAssembler::NativeCallTarget* X86GenericFindCallTarget(const void* pfnVariant,
                                                                      int64_t nSlotBytes) {
    using Target = X86GenericAssembler::NativeCallTarget;
    static const Target s_none = {nullptr, INT64_MAX};
    if (pfnVariant == nullptr) {
        return &s_none;
    }
    static auto* s_pMutex = new std::mutex();
    static auto* s_pTargets = new std::vector<const Target*>();
    std::lock_guard<std::mutex> lock(*s_pMutex);
    for (const Target* p : *s_pTargets) {
        if (p->m_pfnVariant == pfnVariant && p->m_nSlotBytes == nSlotBytes) {
            return p;
        }
    }
    const Target* p = new Target{pfnVariant, nSlotBytes};
    s_pTargets->push_back(p);
    return p;
}

}  // namespace

// The branches of toFill land here and the cell (rcx) is filled for the
// call of index nIndex; nothing when no branch needs it.
void X86GenericAssembler::EmitFillCell(const std::vector<CodePos>& toFill, uint32_t nIndex) {
    if (toFill.empty()) {
        return;
    }
    for (CodePos p : toFill) {
        PatchBranch(p, GetPosition());
    }
    Emit(MovImm64(RDX, nIndex));
    Emit(MovRR(RSI, RCX));  // the cell
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(reinterpret_cast<const void*>(&X86GenericAssembler::FillNativeCallCell));
}

uint64_t X86GenericAssembler::s_nSiteKeys = 0;

void X86GenericAssembler::EmitCellOwnerTests(std::vector<CodePos>& toMismatch) {
    const auto cellField = [](size_t nOffset) { return Operand::Mem(RCX, int32_t(nOffset)); };
    const uint64_t nStampAddress =
        uint64_t(reinterpret_cast<uintptr_t>(VCSMirel2::NativeBinding::GetBindingStampAddress()));
    Emit(MovImm64(RDX, nStampAddress));
    Emit(Load64(RDX, Operand::Mem(RDX, 0)));
    Emit(EncodeRM(0x3B, 1, RDX, cellField(offsetof(NativeCallCell, m_nStamp)), W64));
    toMismatch.push_back(EmitJcc(CC_NE));
    Emit(Load64(RDX, Field(kVm)));
    Emit(EncodeRM(0x3B, 1, RDX, cellField(offsetof(NativeCallCell, m_pVm)), W64));
    toMismatch.push_back(EmitJcc(CC_NE));
    Emit(Load32(RDX, Field(kIpHandle)));
    Emit(EncodeRM(0x3B, 1, RDX, cellField(offsetof(NativeCallCell, m_hCode))));
    toMismatch.push_back(EmitJcc(CC_NE));
}

void X86GenericAssembler::EmitSiteKeyTest(const void* pfnVariant, std::vector<CodePos>& toFill,
                                          std::vector<CodePos>& toGeneral) {
    const auto cellField = [](size_t nOffset) { return Operand::Mem(RCX, int32_t(nOffset)); };
    // The context's key the cell's: what the key stands for holds (a
    // change of the bindings takes every context's key back).
    Emit(Load64(RDX, Field(kSiteKey)));
    Emit(EncodeRM(0x3B, 1, RDX, cellField(offsetof(NativeCallCell, m_nKey)), W64));
    const CodePos pToConfirm = EmitJcc(CC_NE);
    CodeBuffer* const pWas = m_pCode;
    BeginCold();
    PatchBranch(pToConfirm, GetPosition());
    // The cell is this site's answer for the bindings now, found for this
    // context's VM and code.
    EmitCellOwnerTests(toFill);
    if (pfnVariant != nullptr) {
        // The cell's variant the one described.
        Emit(Load64(R8, cellField(offsetof(NativeCallCell, m_pTarget))));
        Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(pfnVariant))));
        Emit(EncodeRM(0x3B, 1, RDX,
                      Operand::Mem(R8, int32_t(offsetof(NativeCallTarget, m_pfnVariant))), W64));
        toGeneral.push_back(EmitJcc(CC_NE));
    }
    // The context's own D6 routine is the standard one.
    Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(Context::s_mainHandlers[0xD6]))));
    Emit(EncodeRM(0x3B, 1, RDX, Field(kHandlers + 8 * 0xD6), W64));  // cmp rdx, handlers[D6]
    toGeneral.push_back(EmitJcc(CC_NE));
    // rdx = the context's key; one from the count when it has none.
    Emit(Load64(RDX, Field(kSiteKey)));
    Emit(EncodeRM(0x85, 1, RDX, Operand::Reg(RDX), W64));  // test rdx, rdx
    const CodePos pHasKey = EmitJcc(CC_NE);
    Emit(MovImm64(R8, uint64_t(reinterpret_cast<uintptr_t>(&s_nSiteKeys))));
    Emit(MovImm64(RDX, 1));
    Emit(EncodeRM(0x0FC1, 2, RDX, Operand::Mem(R8, 0), W64 | LOCK));  // lock xadd [r8], rdx
    Emit(AluImm(ALU_ADD, Operand::Reg(RDX), 1));
    Emit(Store64(Field(kSiteKey), RDX));
    PatchBranch(pHasKey, GetPosition());
    // The key kept (xchg: a full barrier), then the cell read again: a fill
    // that ran since the tests above takes the key back.
    Emit(EncodeRM(0x87, 1, RDX, cellField(offsetof(NativeCallCell, m_nKey)), W64));
    std::vector<CodePos> toTakeBack;
    EmitCellOwnerTests(toTakeBack);
    const CodePos pBack = EmitImm(EncodeJump());
    for (CodePos p : toTakeBack) {
        PatchBranch(p, GetPosition());
    }
    Emit(EncodeRM(0xC7, 1, 0, cellField(offsetof(NativeCallCell, m_nKey)), W64, -1, 4));
    toFill.push_back(EmitImm(EncodeJump()));
    m_pCode = pWas;
    PatchBranch(pBack, GetPosition());
}

void X86GenericAssembler::FillNativeCallCell(Context* pContext, NativeCallCell* pCell,
                                             uint32_t nCallIndex) {
    // The stamp first: a change stored after this read moves it on, and the
    // cell kept here no longer matches.
    const uint64_t nStamp = VCSMirel2::NativeBinding::CurrentBindingStamp();
    VCSMirel2::VirtualMachine* pVM = pContext->vm;
    VCSMirel2::NativeFunction pfn = nullptr;
    uint32_t nSlots = 0;
    if (pVM != nullptr && pVM->m_pInlineTable != nullptr) {
        // Only the standard VM sets the table.
        pfn = static_cast<const VCSMirel2::StandardVM*>(pVM)->FindInlineVariant(
            pContext, nCallIndex, &nSlots);
    }
    if (pCell->m_pfnOnly != nullptr && reinterpret_cast<const void*>(pfn) != pCell->m_pfnOnly) {
        // A site that calls only the variant it was emitted for.
        pfn = nullptr;
    }
    // At least one slot: a stack that has one has its host memory (an
    // unattached stack has size 0), so the code needs no test of its own
    // for that; a variant of no slots at the stack's very top goes the
    // general way, with the same outcome.
    const NativeCallTarget* pTarget = X86GenericFindCallTarget(
        reinterpret_cast<const void*>(pfn), int64_t(nSlots != 0 ? nSlots : 1) * 8);
    // Emptied before the fields change, so that code reading the cell at
    // the same time never takes a half-written one for a kept one; two
    // threads may fill one cell at once, so every field is stored whole.
    std::atomic_ref<uint64_t> stamp(pCell->m_nStamp);
    // No context's key holds for what comes.
    std::atomic_ref<uint64_t>(pCell->m_nKey).store(UINT64_MAX, std::memory_order_relaxed);
    stamp.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::atomic_ref<const void*>(pCell->m_pVm).store(pVM, std::memory_order_relaxed);
    std::atomic_ref<const NativeCallTarget*>(pCell->m_pTarget)
        .store(pTarget, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(pCell->m_hCode).store(pContext->ipHandle, std::memory_order_relaxed);
    stamp.store(nStamp, std::memory_order_release);
}

// A site's cell that does not match is filled, then (with the general
// branches) the call is prepared: the prepared variant is left in rax.
void X86GenericAssembler::EmitFillThenPrepare(const std::vector<CodePos>& toFill,
                                              const std::vector<CodePos>& toGeneral,
                                              uint32_t nIndex, int64_t nPacked,
                                              const void* pPrepare) {
    EmitFillCell(toFill, nIndex);
    for (CodePos p : toGeneral) {
        PatchBranch(p, GetPosition());
    }
    Emit(MovImm64(RSI, uint64_t(nPacked)));
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(pPrepare);
}

void X86GenericAssembler::EmitRoutineOnRegisterFile(const void* pRoutine, uint64_t nWord) {
    Emit(MovImm64(RCX, nWord));
    LeaRegisterAddress(RDX, 0);
    LeaRegisterAddress(RSI, 0);
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(pRoutine);
}

// The general call of a native site (the registers' file, the packed call):
// it may run anything, so the code leaves at the next instruction.
void X86GenericAssembler::EmitGeneralNativeCall(const void* pSlow, int64_t nPacked) {
    EmitRoutineOnRegisterFile(pSlow, uint64_t(nPacked));
    EmitExit(-1);
}

bool X86GenericAssembler::CallKeptNative(const void* pPrepare, const void* pFinish,
                                         const void* pSlow, int64_t nPacked) {
    if (m_pDirectAccess->m_nOperation == VCSMirel2::NativeBinding::DIRECT_KEPT_CALL) {
        return CallKeptVariant(pPrepare, pFinish, pSlow, nPacked);
    }
    if (m_pDirectAccess->m_nOperation == VCSMirel2::NativeBinding::DIRECT_SITE_CALL) {
        return CallKeptSiteCall(pPrepare, pFinish, pSlow, nPacked);
    }
    BeforeKeptNativeCall(m_pDirectAccess->m_nExceptionRegister & 255);
    std::vector<CodePos> toFill;
    std::vector<CodePos> toGeneral;
    std::vector<CodePos> toDone;
    std::vector<CodePos> toVariant;
    CodePos pUnused = nullptr;
    if (!EmitNativeCallCell(nPacked, toFill, toGeneral, toDone, pUnused, &toVariant)) {
        return false;
    }
    const CodePos pDone = GetPosition();
    for (CodePos p : toDone) {
        PatchBranch(p, pDone);
    }
    const uint32_t nIndex = uint32_t(uint64_t(nPacked) >> 32);
    const uint32_t nAddress = uint32_t(uint64_t(nPacked));
    std::vector<CodePos> toFinish;
    std::vector<CodePos> toReload;
    BeginCold();
    // The cell's variant (r8: its record, rsi: the slots), as the site calls
    // it.
    for (CodePos p : toVariant) {
        PatchBranch(p, GetPosition());
    }
    Emit(EncodeRM(0xC7, 1, 0, Field(kSysCallNumber), 0, int64_t(nIndex), 4));
    Emit(EncodeRM(0xC7, 1, 0, Field(kIpOffset), 0, int64_t(nAddress + 5), 4));
    Emit(MovRR(RDI, RBX));
    Emit(EncodeRM(0xFF, 1, 2,
                  Operand::Mem(R8, int32_t(offsetof(NativeCallTarget, m_pfnVariant)))));  // call
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
    toFinish.push_back(EmitJcc(CC_NE));
    toReload.push_back(EmitImm(EncodeJump()));
    // A cell that does not match is filled, then the call is prepared.
    EmitFillThenPrepare(toFill, toGeneral, nIndex, nPacked, pPrepare);
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));  // test rax, rax
    const CodePos pToSlow = EmitJcc(CC_E);
    Emit(MovRR(RSI, RDX));
    Emit(MovRR(RDI, RBX));
    Emit(EncodeRM(0xFF, 1, 2, Operand::Reg(RAX)));  // call rax
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
    toReload.push_back(EmitJcc(CC_E));
    // An error text or a refusal.
    for (CodePos p : toFinish) {
        PatchBranch(p, GetPosition());
    }
    Emit(MovRR(RSI, RAX));
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(pFinish);
    // The calls destroyed the cached registers: the code after the site
    // finds them as it left them (the variants write r0 and the exception
    // register only, which nothing holds).
    for (CodePos p : toReload) {
        PatchBranch(p, GetPosition());
    }
    ReloadRegisters();
    EmitJump(pDone);
    // The general call may run anything: it leaves at the next instruction,
    // whose entry rebuilds what the code there expects.
    PatchBranch(pToSlow, GetPosition());
    EmitGeneralNativeCall(pSlow, nPacked);
    EndCold();
    RegisterWritten(0);
    RegisterWritten(m_pDirectAccess->m_nExceptionRegister & 255);
    return true;
}

bool X86GenericAssembler::CallKeptVariant(const void* pPrepare, const void* pFinish,
                                          const void* pSlow, int64_t nPacked) {
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d = *m_pDirectAccess;
    if (d.m_pfnInline == nullptr) {
        return false;
    }
    BeforeKeptNativeCall(d.m_nExceptionRegister & 255);
    std::vector<CodePos> toFill;
    std::vector<CodePos> toGeneral;
    std::vector<CodePos> toDone;
    std::vector<CodePos> toSlow;
    CodePos pFinishText = nullptr;
    if (!EmitNativeCallCell(nPacked, toFill, toGeneral, toDone, pFinishText, nullptr, true)) {
        return false;
    }
    // The variant wrote r0 and its register in the register file and left
    // the stack pointer, r9 and the stack segment as they were: the frame's
    // binding and checked bytes and the known stack room hold on; the call
    // destroyed the XMM copies of registers (and rax, which held a mask).
    InvalidateRegisters();
    m_pMaskAt = nullptr;
    const CodePos pDone = GetPosition();
    const uint32_t nIndex = uint32_t(uint64_t(nPacked) >> 32);
    BeginCold();
    // An error text or a refusal (which raises the system-call flag: the
    // code after the site leaves there).
    const CodePos pFinish2 = GetPosition();
    PatchBranch(pFinishText, pFinish2);
    Emit(MovRR(RSI, RAX));
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(pFinish);
    EmitJump(pDone);
    // A cell that does not match is filled, then the call is prepared; the
    // prepared variant must be the described one too.
    EmitFillThenPrepare(toFill, toGeneral, nIndex, nPacked, pPrepare);
    Emit(MovImm64(RCX, uint64_t(reinterpret_cast<uintptr_t>(d.m_pfnInline))));
    Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(RCX), W64));  // cmp rax, rcx
    toSlow.push_back(EmitJcc(CC_NE));
    Emit(MovRR(RSI, RDX));
    Emit(MovRR(RDI, RBX));
    Emit(EncodeRM(0xFF, 1, 2, Operand::Reg(RAX)));  // call rax
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
    PatchBranch(EmitJcc(CC_NE), pFinish2);
    EmitJump(pDone);
    // The general call may run anything: it leaves at the next instruction,
    // whose entry rebuilds what the code there expects.
    for (CodePos p : toSlow) {
        PatchBranch(p, GetPosition());
    }
    EmitGeneralNativeCall(pSlow, nPacked);
    EndCold();
    RegisterWritten(0);
    RegisterWritten(d.m_nExceptionRegister & 255);
    return true;
}

bool X86GenericAssembler::CallKeptSiteCall(const void* pPrepare, const void* pFinish,
                                           const void* pSlow, int64_t nPacked) {
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d = *m_pDirectAccess;
    if (d.m_pfnSiteCall == nullptr || d.m_nSiteCellBytes == 0) {
        return false;
    }
    BeforeKeptNativeCall(d.m_nExceptionRegister & 255);
    std::vector<CodePos> toFill;
    std::vector<CodePos> toGeneral;
    std::vector<CodePos> toDone;
    std::vector<CodePos> toOther;
    CodePos pFinishText = nullptr;
    if (!EmitNativeCallCell(nPacked, toFill, toGeneral, toDone, pFinishText, nullptr, false,
                            &toOther)) {
        return false;
    }
    // A call that left the caller alone wrote r0 and its register in the
    // register file and left the stack pointer, r9 and the stack segment as
    // they were: the frame's binding and checked bytes and the stack room
    // hold on. The call destroyed the XMM copies of registers and rax; the
    // next instruction, where a declined call resumes, forgets the address
    // entries, so they are forgotten here for both ways.
    InvalidateRegisters();
    m_pMaskAt = nullptr;
    m_pKnownMember = nullptr;
    ForgetAddressEntries();
    const CodePos pDone = GetPosition();
    const uint32_t nIndex = uint32_t(uint64_t(nPacked) >> 32);
    const uint32_t nAddress = uint32_t(uint64_t(nPacked));
    std::vector<CodePos> toAgain;
    BeginCold();
    // Done without leaving the caller alone, or an error text or a refusal
    // (which raises the system-call flag: the test after the site leaves).
    PatchBranch(pFinishText, GetPosition());
    Emit(MovImm64(RCX, uint64_t(reinterpret_cast<uintptr_t>(static_cast<const char16_t*>(
                           VCSMirel2::NativeBinding::SITE_CALL_NOT_KEPT)))));
    Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(RCX), W64));  // cmp rax, rcx
    toAgain.push_back(EmitJcc(CC_E));
    const CodePos pFinishHere = GetPosition();
    Emit(MovRR(RSI, RAX));
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(pFinish);
    toAgain.push_back(EmitImm(EncodeJump()));
    // The cell's variant when it is not the described one (r8: its record,
    // rsi: the slots, rdi: the context), as the site calls it.
    if (!toOther.empty()) {
        for (CodePos p : toOther) {
            PatchBranch(p, GetPosition());
        }
        Emit(
            EncodeRM(0xFF, 1, 2,
                     Operand::Mem(R8, int32_t(offsetof(NativeCallTarget, m_pfnVariant)))));  // call
        Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
        PatchBranch(EmitJcc(CC_NE), pFinishHere);
        toAgain.push_back(EmitImm(EncodeJump()));
    }
    // A cell that does not match is filled, then the call is prepared and
    // made (the variant, else the general call).
    EmitFillThenPrepare(toFill, toGeneral, nIndex, nPacked, pPrepare);
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));  // test rax, rax
    const CodePos pToSlow = EmitJcc(CC_E);
    // The return offset as the site sets it (the way below leaves there
    // when the frame no longer checks).
    Emit(EncodeRM(0xC7, 1, 0, Field(kIpOffset), 0, int64_t(nAddress + 5), 4));
    Emit(MovRR(RSI, RDX));
    Emit(MovRR(RDI, RBX));
    Emit(EncodeRM(0xFF, 1, 2, Operand::Reg(RAX)));  // call rax
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
    PatchBranch(EmitJcc(CC_NE), pFinishHere);
    toAgain.push_back(EmitImm(EncodeJump()));
    PatchBranch(pToSlow, GetPosition());
    EmitRoutineOnRegisterFile(pSlow, uint64_t(nPacked));
    // Any of these may have run anything: the frame bound again, the bytes
    // the block found in the stack segment and the stack room checked again
    // (the interpreter goes on where the call left the IP, the next
    // instruction unless a routine of the context's own moved it, when they
    // no longer lie in it), the member slots emptied, as an entry leaves
    // them.
    for (CodePos p : toAgain) {
        PatchBranch(p, GetPosition());
    }
    const CodePos pFail = EmitFrameBoundAgain();
    const CodePos pNoRoom = EmitStackRoomAgain();
    EmitClearMemberSlots();
    EmitJump(pDone);
    if (pFail != nullptr || pNoRoom != nullptr) {
        PatchBranch(pFail, GetPosition());
        PatchBranch(pNoRoom, GetPosition());
        EmitExit(-1);
    }
    EndCold();
    RegisterWritten(0);
    RegisterWritten(d.m_nExceptionRegister & 255);
    return true;
}

void X86GenericAssembler::CallInlineNative(const void* pPrepare, const void* pFinish,
                                           const void* pSlow, int64_t nPacked) {
    m_bLastCallKept = false;
    if (m_pDirectAccess != nullptr && m_pDirectAccess->m_bKeepsRegisters && !skipBoundaryChecks &&
        CallKeptNative(pPrepare, pFinish, pSlow, nPacked)) {
        m_bLastCallKept = true;
        return;
    }
    FlushRegisters();
    // The call site's cell, when the index has a place in the VM's table:
    // the variant is called from here while the cell matches (the binding
    // stamp, the VM and the code handle it was found for) and the context's
    // own tests pass; any other case takes the calls below, which make every
    // test again. A cell that does not match is filled first.
    std::vector<CodePos> toFill;
    std::vector<CodePos> toGeneral;
    std::vector<CodePos> toDone;
    CodePos pFinishText = nullptr;
    const bool bCell = EmitNativeCallCell(nPacked, toFill, toGeneral, toDone, pFinishText);
    CodePos pDone = nullptr;
    if (bCell) {
        pDone = GetPosition();
        for (CodePos p : toDone) {
            PatchBranch(p, pDone);
        }
        BeginCold();
    }
    const uint32_t nIndex = uint32_t(uint64_t(nPacked) >> 32);
    // rax = the variant (or 0), rdx = its slots.
    EmitFillThenPrepare(toFill, toGeneral, nIndex, nPacked, pPrepare);
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));  // test rax, rax
    CodePos pToSlow = EmitJcc(CC_E);
    // The variant, called from here.
    Emit(MovRR(RSI, RDX));
    Emit(MovRR(RDI, RBX));
    Emit(EncodeRM(0xFF, 1, 2, Operand::Reg(RAX)));  // call rax
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
    CodePos pToDone = EmitJcc(CC_E);
    if (pFinishText != nullptr) {
        PatchBranch(pFinishText, GetPosition());
    }
    Emit(MovRR(RSI, RAX));
    Emit(MovRR(RDI, RBX));
    EmitCallAbsolute(pFinish);
    CodePos pToEnd = EmitImm(EncodeJump());
    PatchBranch(pToSlow, GetPosition());
    EmitRoutineOnRegisterFile(pSlow, uint64_t(nPacked));
    if (bCell) {
        EmitJump(pDone);
        PatchBranch(pToDone, pDone);
        PatchBranch(pToEnd, pDone);
        EndCold();
    } else {
        PatchBranch(pToDone, GetPosition());
        PatchBranch(pToEnd, GetPosition());
    }
    AfterRoutineCall();
}

bool X86GenericAssembler::EmitNativeCallCell(int64_t nPacked, std::vector<CodePos>& toFill,
                                             std::vector<CodePos>& toGeneral,
                                             std::vector<CodePos>& toDone, CodePos& pFinishText,
                                             std::vector<CodePos>* pToVariant, bool bOnlyDescribed,
                                             std::vector<CodePos>* pToOther) {
    using VCSMirel2::StandardVM;
    const uint32_t nAddress = uint32_t(uint64_t(nPacked));
    const uint32_t nIndex = uint32_t(uint64_t(nPacked) >> 32);
    const StandardVM::INLINE_TABLE_LAYOUT layout = StandardVM::GetInlineTableLayout();
    if ((nIndex >> layout.m_nPageBits) >= layout.m_nPageCount || m_pOwnCode == nullptr) {
        return false;
    }
    auto* pCell = static_cast<NativeCallCell*>(m_pOwnCode->AllocateData(sizeof(NativeCallCell)));
    if (pCell == nullptr) {
        return false;
    }
    const bool bKeptCall =
        m_pDirectAccess != nullptr &&
        m_pDirectAccess->m_nOperation == VCSMirel2::NativeBinding::DIRECT_KEPT_CALL;
    if (bKeptCall && bOnlyDescribed) {
        pCell->m_pfnOnly = reinterpret_cast<const void*>(m_pDirectAccess->m_pfnInline);
    }
    pCell->m_nKey = UINT64_MAX;
    // A site with a cell of its own for the call (zeros at first).
    void* pSiteCell = nullptr;
    if (m_pDirectAccess != nullptr &&
        m_pDirectAccess->m_nOperation == VCSMirel2::NativeBinding::DIRECT_SITE_CALL &&
        m_pDirectAccess->m_pfnSiteCall != nullptr && m_pDirectAccess->m_nSiteCellBytes != 0 &&
        pToVariant == nullptr) {
        pSiteCell = m_pOwnCode->AllocateData(m_pDirectAccess->m_nSiteCellBytes);
    }
    // eax = the stack pointer's low word (held from a push just before, or
    // read), rcx = the cell.
    LoadStackPointerLow();
    Emit(MovImm64(RCX, uint64_t(reinterpret_cast<uintptr_t>(pCell))));
    // The cell is this site's answer for the VM and code now, and the
    // context's own D6 routine is the standard one (the context's key
    // stands for these), and no global request is pending.
    EmitSiteKeyTest(nullptr, toFill, toGeneral);
    Emit(MovImm64(RDX,
                  uint64_t(reinterpret_cast<uintptr_t>(&VCSMirel2Processor::maskGlobalInterrupt))));
    Emit(AluImm(ALU_CMP, Operand::Mem(RDX, 0), 0, 0));
    toGeneral.push_back(EmitJcc(CC_NE));
    // rsi = the slots at sp: inside the stack, on the slot grid, with the
    // variant's slots below the stack's top (FindInlineSlots); r8 = the
    // variant's record. A cell without a variant asks for more bytes than
    // any stack has.
    Emit(EncodeRM(0x2B, 1, RAX, Field(kStackBase)));  // sub eax, base (rax: the offset)
    Emit(Load64(R8, Operand::Mem(RCX, int32_t(offsetof(NativeCallCell, m_pTarget)))));
    CodePos pFits = nullptr;
    if (m_bStackRoom && m_nStackRoomLow <= 0 && m_nStackRoomHigh >= 8) {
        // [sp, sp + high) is known inside the segment (the pushes of the
        // call's slots tested it): a variant needing no more bytes fits;
        // one needing more is measured against the segment.
        Emit(AluImm(ALU_CMP, Operand::Mem(R8, int32_t(offsetof(NativeCallTarget, m_nSlotBytes))),
                    m_nStackRoomHigh));
        pFits = EmitJcc(CC_LE);
    }
    Emit(Load32(RDX, Field(kStackSize)));
    Emit(EncodeRM(0x2B, 1, RDX, Operand::Reg(RAX), W64));  // rdx = size - offset (signed)
    Emit(EncodeRM(0x3B, 1, RDX, Operand::Mem(R8, int32_t(offsetof(NativeCallTarget, m_nSlotBytes))),
                  W64));
    toGeneral.push_back(EmitJcc(CC_L));
    if (pFits != nullptr) {
        PatchBranch(pFits, GetPosition());
    }
    Emit(Load64(RSI, Field(kStackHost)));
    Emit(EncodeRM(0x03, 1, RSI, Operand::Reg(RAX), W64));    // add rsi, rax
    Emit(EncodeRM(0xF7, 1, 0, Operand::Reg(RSI), 0, 7, 4));  // test esi, 7
    toGeneral.push_back(EmitJcc(CC_NE));
    if (m_pDirectAccess != nullptr && !bKeptCall) {
        EmitDirectElementAccess(*m_pDirectAccess, toDone);
    }
    if (pToVariant != nullptr) {
        pToVariant->push_back(EmitImm(EncodeJump()));
        return true;
    }
    // As the prepared call: the index and the return offset set, then the
    // variant on (context, slots); an error text or a refusal goes to
    // NativeFinishInlineCall.
    Emit(EncodeRM(0xC7, 1, 0, Field(kSysCallNumber), 0, int64_t(nIndex), 4));
    Emit(EncodeRM(0xC7, 1, 0, Field(kIpOffset), 0, int64_t(nAddress + 5), 4));
    Emit(MovRR(RDI, RBX));
    CodePos pToAnswer = nullptr;
    if (pToOther != nullptr && pSiteCell == nullptr) {
        // No cell for the site: every call goes the other way.
        pToOther->push_back(EmitImm(EncodeJump()));
        return true;
    }
    if (pSiteCell != nullptr) {
        // The site's variant the one described: its call with the site's
        // own cell (rdx), which answers as the variant would.
        Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(m_pDirectAccess->m_pfnInline))));
        Emit(EncodeRM(0x3B, 1, RDX,
                      Operand::Mem(R8, int32_t(offsetof(NativeCallTarget, m_pfnVariant))),
                      W64));  // cmp rdx, [r8].variant
        const CodePos pToVariantCall = EmitJcc(CC_NE);
        Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(pSiteCell))));
        EmitCallAbsolute(reinterpret_cast<const void*>(m_pDirectAccess->m_pfnSiteCall));
        if (pToOther != nullptr) {
            pToOther->push_back(pToVariantCall);
            Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
            pFinishText = EmitJcc(CC_NE);
            return true;
        }
        if (m_pDirectAccess->m_bKeepsRegisters) {
            // A site call that tells the calls leaving the caller alone:
            // here every answer is taken alike.
            Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(static_cast<const char16_t*>(
                                   VCSMirel2::NativeBinding::SITE_CALL_NOT_KEPT)))));
            Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(RDX), W64));  // cmp rax, rdx
            const CodePos pToKeep = EmitJcc(CC_NE);
            Emit(EncodeRM(0x31, 1, RAX, Operand::Reg(RAX)));  // xor eax, eax
            PatchBranch(pToKeep, GetPosition());
        }
        pToAnswer = EmitImm(EncodeJump());
        PatchBranch(pToVariantCall, GetPosition());
    }
    Emit(EncodeRM(0xFF, 1, 2,
                  Operand::Mem(R8, int32_t(offsetof(NativeCallTarget, m_pfnVariant)))));  // call
    if (pToAnswer != nullptr) {
        PatchBranch(pToAnswer, GetPosition());
    }
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
    pFinishText = EmitJcc(CC_NE);
    return true;
}

void X86GenericAssembler::EmitVariantAndScriptContextTest(VCSMirel2::NativeFunction pfnInline,
                                                          std::vector<CodePos>& toVariant) {
    // The site's variant (r8: its call target) is the one described, and
    // the context has a script context (left in r9).
    Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(pfnInline))));
    Emit(EncodeRM(0x3B, 1, RDX, Operand::Mem(R8, int32_t(offsetof(NativeCallTarget, m_pfnVariant))),
                  W64));  // cmp rdx, [r8].variant
    toVariant.push_back(EmitJcc(CC_NE));
    Emit(Load64(R9, Field(kScriptContext)));
    Emit(EncodeRM(0x85, 1, R9, Operand::Reg(R9), W64));  // test r9, r9
    toVariant.push_back(EmitJcc(CC_E));
}

void X86GenericAssembler::EmitItemAsRealBits(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, const Operand& number,
    std::vector<CodePos>& toVariant) {
    // rcx: the item's tag. A real item's bits, or an integer item's value
    // converted, end in rcx; any other item goes to the variant.
    Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nRealTag)));
    CodePos pToInteger = EmitJcc(CC_NE);
    Emit(Load64(RCX, number));
    CodePos pToDone = EmitImm(EncodeJump());
    PatchBranch(pToInteger, GetPosition());
    Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nIntegerTag)));
    toVariant.push_back(EmitJcc(CC_NE));
    Emit(EncodeRM(0x0F57, 2, 0, Operand::Reg(0)));                    // xorps xmm0, xmm0
    Emit(EncodeRM(0x0F2A, 2, 0, number, PREFIX_F2 | W64));            // cvtsi2sd xmm0, [number]
    Emit(EncodeRM(0x0F7E, 2, 0, Operand::Reg(RCX), OPSIZE16 | W64));  // movq rcx, xmm0
    PatchBranch(pToDone, GetPosition());
}

void X86GenericAssembler::EmitStoreAtElementWidth(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, const Operand& number,
    std::vector<CodePos>& toVariant) {
    // eax: the array's width code, rcx: the integer; a width the
    // description does not name goes to the variant.
    Emit(AluImm(ALU_CMP, Operand::Reg(RAX), d.m_nWidth64, 0));
    std::vector<CodePos> toStore;
    toStore.push_back(EmitJcc(CC_E));
    // Each width the description names: rcx reduced to it.
    const X86Instruction reductions[] = {
        EncodeRM(0x63, 1, RCX, Operand::Reg(RCX), W64),    // movsxd rcx, ecx
        EncodeRM(0x0FBF, 2, RCX, Operand::Reg(RCX), W64),  // movsx rcx, cx
        EncodeRM(0x0FBE, 2, RCX, Operand::Reg(RCX), W64),  // movsx rcx, cl
        MovRR(RCX, RCX, false),                            // mov ecx, ecx
        EncodeRM(0x0FB7, 2, RCX, Operand::Reg(RCX)),       // movzx ecx, cx
        EncodeRM(0x0FB6, 2, RCX, Operand::Reg(RCX)),       // movzx ecx, cl
    };
    const int32_t widths[] = {d.m_nWidth32,  d.m_nWidthS16, d.m_nWidthS8,
                              d.m_nWidthU32, d.m_nWidthU16, d.m_nWidthU8};
    for (size_t k = 0; k < std::size(widths); ++k) {
        if (widths[k] == INT32_MIN) {
            continue;
        }
        Emit(AluImm(ALU_CMP, Operand::Reg(RAX), widths[k], 0));
        CodePos pNext = EmitJcc(CC_NE);
        Emit(reductions[k]);
        toStore.push_back(EmitImm(EncodeJump()));
        PatchBranch(pNext, GetPosition());
    }
    toVariant.push_back(EmitImm(EncodeJump()));
    for (CodePos p : toStore) {
        PatchBranch(p, GetPosition());
    }
    Emit(Store64(number, RCX));
}

void X86GenericAssembler::EmitDirectElementAccess(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, std::vector<CodePos>& toDone) {
    namespace NB = VCSMirel2::NativeBinding;
    // rsi = the slots, r8 = the cell's record (both kept for the variant's
    // call below, which every case not handled here jumps to); rax, rcx,
    // rdx, rdi, r9, r10 and r11 are free.
    if (d.m_nOperation == NB::DIRECT_METHOD_CODE) {
        EmitDirectMethodCode(d, toDone);
        return;
    }
    if (d.m_nOperation == NB::DIRECT_RELEASE_SHARED) {
        EmitDirectRelease(d, toDone);
        return;
    }
    if (d.m_nOperation == NB::DIRECT_SITE_CALL) {
        return;  // the call itself (EmitNativeCallCell)
    }
    if (d.m_nOperation == NB::DIRECT_GET_MEMBER_OBJECT) {
        EmitDirectMemberObject(d, toDone);
        return;
    }
    std::vector<CodePos> toVariant;
    auto smallTag = [](uint64_t n) { return n <= 0x7FFFFFFF; };
    if (!smallTag(d.m_nIntegerTag) || !smallTag(d.m_nRealTag)) {
        return;
    }
    EmitVariantAndScriptContextTest(d.m_pfnInline, toVariant);
    // rdi = the object: not null, of the type.
    Emit(Load64(RDI, Operand::Mem(RSI, 0)));
    Emit(EncodeRM(0x85, 1, RDI, Operand::Reg(RDI), W64));
    toVariant.push_back(EmitJcc(CC_E));
    Emit(AluImm(ALU_CMP, Operand::Mem(RDI, d.m_nTypeOffset), d.m_nTypeId, 0));
    toVariant.push_back(EmitJcc(CC_NE));
    // rdx = the index, below the count (an index of 2^32 or more too).
    Emit(Load64(RDX, Operand::Mem(RSI, 8)));
    Emit(Load32(RCX, Operand::Mem(RDI, d.m_nCountOffset)));
    Emit(EncodeRM(0x3B, 1, RDX, Operand::Reg(RCX), W64));  // cmp rdx, rcx
    toVariant.push_back(EmitJcc(CC_AE));
    // rcx = the item, r10 the items, r11 the numbers (read only once the
    // item says the number is there).
    Emit(Load64(R10, Operand::Mem(RDI, d.m_nItemsOffset)));
    Emit(Load64(RCX, Operand::Mem(R10, RDX, 3, 0)));
    Emit(Load64(R11, Operand::Mem(RDI, d.m_nNumbersOffset)));
    const Operand number = Operand::Mem(R11, RDX, 3, 0);
    switch (d.m_nOperation) {
        case NB::DIRECT_GET_INTEGER:
            Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nIntegerTag)));
            toVariant.push_back(EmitJcc(CC_NE));
            Emit(Load64(RCX, number));
            break;
        case NB::DIRECT_GET_REAL:
            EmitItemAsRealBits(d, number, toVariant);
            break;
        case NB::DIRECT_SET_INTEGER: {
            Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nIntegerTag)));
            toVariant.push_back(EmitJcc(CC_NE));
            Emit(Load32(RAX, Operand::Mem(RDI, d.m_nWidthOffset)));
            Emit(Load64(RCX, Operand::Mem(RSI, 16)));
            EmitStoreAtElementWidth(d, number, toVariant);
            break;
        }
        case NB::DIRECT_SET_REAL: {
            Emit(AluImm(ALU_CMP, Operand::Mem(RDI, d.m_nWidthOffset), d.m_nWidthReal, 0));
            toVariant.push_back(EmitJcc(CC_NE));
            Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nRealTag)));
            CodePos pToStore = EmitJcc(CC_E);
            Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nIntegerTag)));
            toVariant.push_back(EmitJcc(CC_NE));
            PatchBranch(pToStore, GetPosition());
            Emit(Load64(RCX, Operand::Mem(RSI, 16)));
            Emit(Store64(number, RCX));
            Emit(EncodeRM(0xC7, 1, 0, Operand::Mem(R10, RDX, 3, 0), W64, int64_t(d.m_nRealTag),
                          4));  // mov qword [item], tag
            break;
        }
        default:
            // Nothing known: the checks above fall through to the variant.
            for (CodePos p : toVariant) {
                PatchBranch(p, GetPosition());
            }
            return;
    }
    // r0 = the number; the exception register as the script context's
    // exception word says.
    Emit(Store64(Field(RegisterOffset(VCSMirel2Processor::REG_ACC)), RCX));
    EmitExceptionRegisterFromWord(d);
    toDone.push_back(EmitImm(EncodeJump()));
    for (CodePos p : toVariant) {
        PatchBranch(p, GetPosition());
    }
}

void X86GenericAssembler::EmitDirectRelease(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, std::vector<CodePos>& toDone) {
    std::vector<CodePos> toVariant;
    EmitVariantAndScriptContextTest(d.m_pfnInline, toVariant);
    // rdi = the object; null releases nothing.
    Emit(Load64(RDI, Operand::Mem(RSI, 0)));
    Emit(EncodeRM(0x85, 1, RDI, Operand::Reg(RDI), W64));  // test rdi, rdi
    const CodePos pToNull = EmitJcc(CC_E);
    // A count above 1 taken one lower in one swap; the last reference, or a
    // count another thread changed in between, is the variant's.
    const Operand count = Operand::Mem(RDI, d.m_nCountOffset);
    Emit(Load32(RAX, count));
    Emit(AluImm(ALU_CMP, Operand::Reg(RAX), 1, 0));
    toVariant.push_back(EmitJcc(CC_LE));
    Emit(Lea(RDX, Operand::Mem(RAX, -1)));        // lea edx, [rax - 1]
    Emit(EncodeRM(0x0FB1, 2, RDX, count, LOCK));  // lock cmpxchg [count], edx
    toVariant.push_back(EmitJcc(CC_NE));
    PatchBranch(pToNull, GetPosition());
    // The exception register as the script context's exception word says.
    EmitExceptionRegisterFromWord(d);
    toDone.push_back(EmitImm(EncodeJump()));
    for (CodePos p : toVariant) {
        PatchBranch(p, GetPosition());
    }
}

void X86GenericAssembler::EmitExceptionRegisterFromWord(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d) {
    Emit(Load64(RAX, Operand::Mem(R9, d.m_nExceptionOffset)));
    Emit(EncodeRM(0xF7, 1, 3, Operand::Reg(RAX), W64));    // neg rax (CF: not 0)
    Emit(EncodeRM(0x1B, 1, RAX, Operand::Reg(RAX), W64));  // sbb rax, rax
    Emit(Store64(Field(RegisterOffset(d.m_nExceptionRegister & 255)), RAX));
}

void X86GenericAssembler::EmitMemberSiteRecord(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, std::vector<CodePos>& toMiss,
    std::vector<CodePos>& toNull) {
    using Site = VCSMirel2::NativeBinding::DIRECT_MEMBER_SITE;
    auto siteField = [](size_t nOffset) { return Operand::Mem(R10, int32_t(nOffset)); };
    Emit(Load64(RAX, Operand::Mem(RDI, 0)));
    Emit(EncodeRM(0x3B, 1, RAX, siteField(offsetof(Site, m_pTable)), W64));
    toMiss.push_back(EmitJcc(CC_NE));
    // The table's layout is the place's (a table without one has 0, which
    // no place holds); ecx = the record's index, below the count.
    Emit(Load64(RDX, siteField(offsetof(Site, m_nPlace))));
    Emit(Load64(RAX, Operand::Mem(RDI, d.m_nLayoutOffset)));
    Emit(EncodeRM(0x0FB7, 2, RCX, Operand::Reg(RDX)));  // movzx ecx, dx
    Emit(ShiftImm(SHIFT_SHR, RDX, 16));
    Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(RDX), W64));  // cmp rax, rdx
    toMiss.push_back(EmitJcc(CC_NE));
    Emit(EncodeRM(0x3B, 1, RCX, Operand::Mem(RDI, d.m_nCountOffset)));  // cmp ecx, [count]
    toMiss.push_back(EmitJcc(CC_AE));
    Emit(Load64(R11, Operand::Mem(RDI, d.m_nRecordsOffset)));
    Emit(Load64(R11, Operand::Mem(R11, RCX, 3, 0)));
    Emit(Load64(R11, Operand::Mem(R11, d.m_nRecordValueOffset)));
    Emit(EncodeRM(0x85, 1, R11, Operand::Reg(R11), W64));
    toNull.push_back(EmitJcc(CC_E));
}

void X86GenericAssembler::EmitDirectMemberObject(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, std::vector<CodePos>& toDone) {
    namespace NB = VCSMirel2::NativeBinding;
    using Site = NB::DIRECT_MEMBER_SITE;
    if (d.m_pfnNoteMemberSite == nullptr || m_pOwnCode == nullptr) {
        return;
    }
    auto* pSite = static_cast<Site*>(m_pOwnCode->AllocateData(sizeof(Site)));
    if (pSite == nullptr) {
        return;
    }
    auto siteField = [](size_t nOffset) { return Operand::Mem(R10, int32_t(nOffset)); };
    std::vector<CodePos> toVariant;
    std::vector<CodePos> toNote;
    EmitVariantAndScriptContextTest(d.m_pfnInline, toVariant);
    // rdi = the object, not null; rdx = the name: the site's, and the
    // object's virtual table the site's (r10).
    Emit(Load64(RDI, Operand::Mem(RSI, 0)));
    Emit(EncodeRM(0x85, 1, RDI, Operand::Reg(RDI), W64));  // test rdi, rdi
    toVariant.push_back(EmitJcc(CC_E));
    Emit(Load64(RDX, Operand::Mem(RSI, 8)));
    Emit(MovImm64(R10, uint64_t(reinterpret_cast<uintptr_t>(pSite))));
    Emit(EncodeRM(0x3B, 1, RDX, siteField(offsetof(Site, m_pwszName)), W64));
    toNote.push_back(EmitJcc(CC_NE));
    EmitMemberSiteRecord(d, toNote, toVariant);
    // r11 = the record's value, counted once more: r0.
    Emit(AluImm(ALU_ADD, Operand::Mem(R11, d.m_nObjectCountOffset), 1, LOCK));
    Emit(Store64(Field(RegisterOffset(VCSMirel2Processor::REG_ACC)), R11));
    // The exception register as the script context's exception word says.
    EmitExceptionRegisterFromWord(d);
    toDone.push_back(EmitImm(EncodeJump()));
    // A site that does not match takes what the object says of its place
    // (rsi and r8 kept for the variant's call after it; two pushes keep the
    // stack's alignment).
    for (CodePos p : toNote) {
        PatchBranch(p, GetPosition());
    }
    Emit(EncodeOpReg(0x50, RSI));
    Emit(EncodeOpReg(0x50, R8));
    Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(pSite))));
    Emit(Load64(RDI, Operand::Mem(RSI, 0)));
    Emit(Load64(RSI, Operand::Mem(RSI, 8)));
    EmitCallAbsolute(reinterpret_cast<const void*>(d.m_pfnNoteMemberSite));
    Emit(EncodeOpReg(0x58, R8));
    Emit(EncodeOpReg(0x58, RSI));
    for (CodePos p : toVariant) {
        PatchBranch(p, GetPosition());
    }
}

bool X86GenericAssembler::EmitElementAccess(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, uint32_t rArray, uint32_t rIndex,
    uint32_t rValue, uint32_t nIndex, uint32_t nStart, uint32_t nCallAddress, uint32_t nAfter,
    const void* pInterpretFirst, bool bCellKnown) {
    namespace NB = VCSMirel2::NativeBinding;
    using VCSMirel2::StandardVM;
    const bool bReturn = d.m_nOperation == NB::DIRECT_GET_MEMBER_RETURN_INTEGER;
    const bool bObject = d.m_nOperation == NB::DIRECT_GET_MEMBER_OBJECT;
    const bool bMember = d.m_nOperation == NB::DIRECT_GET_MEMBER_INTEGER ||
                         d.m_nOperation == NB::DIRECT_SET_MEMBER_INTEGER || bReturn || bObject;
    const bool bStore = d.m_nOperation == NB::DIRECT_SET_INTEGER ||
                        d.m_nOperation == NB::DIRECT_SET_REAL ||
                        d.m_nOperation == NB::DIRECT_SET_MEMBER_INTEGER;
    const bool bLoad = d.m_nOperation == NB::DIRECT_GET_INTEGER ||
                       d.m_nOperation == NB::DIRECT_GET_REAL ||
                       d.m_nOperation == NB::DIRECT_GET_MEMBER_INTEGER || bReturn || bObject;
    // A store's value, or a raw return's class, takes the third slot.
    const bool bThird = bStore || bReturn;
    const int32_t nSlots = bThird ? 3 : 2;
    if (bMember && (d.m_pfnNoteMemberSite == nullptr || d.m_pWidthMasks == nullptr ||
                    d.m_nWidthCount == 0 || d.m_nWidthCount > 0x7FFFFFF)) {
        return false;
    }
    if ((!bStore && !bLoad) || !d.m_bKeepsRegisters || d.m_nIntegerTag > 0x7FFFFFFF ||
        d.m_nRealTag > 0x7FFFFFFF || skipBoundaryChecks || m_pOwnCode == nullptr ||
        m_pColdCode == nullptr || m_pCode != m_pOwnCode || rArray > 255 || rIndex > 255 ||
        rArray == 8 || rIndex == 8 || (bThird && (rValue > 255 || rValue == 8))) {
        return false;
    }
    const StandardVM::INLINE_TABLE_LAYOUT layout = StandardVM::GetInlineTableLayout();
    if ((nIndex >> layout.m_nPageBits) >= layout.m_nPageCount) {
        return false;
    }
    // A member site right after another of the same kind (nothing between
    // that can change an object's members, no way in between) may take the
    // record that one found; any other element access ends the stretch.
    const bool bNameKnown = m_bNextName;
    const uint64_t nName = m_nNextName;
    m_bNextName = false;
    bool bKnownMember =
        bMember && m_pKnownMember != nullptr && SameMemberRecord(*m_pKnownMember, d);
    if (bKnownMember && bNameKnown && m_bKnownName && nName != m_nKnownName) {
        // Another name: the slots cannot hold its record.
        bKnownMember = false;
    }
    const bool bPreviousName = m_bKnownName;
    const uint64_t nPreviousName = m_nKnownName;
    m_pKnownMember = nullptr;
    NativeCallCell* pCell = nullptr;
    for (const auto& entry : m_readCells) {
        if (entry.first == nIndex) {
            pCell = entry.second;
        }
    }
    // A member access's own place (each site meets its own objects).
    NB::DIRECT_MEMBER_SITE* pSite = nullptr;
    if (bMember) {
        pSite = static_cast<NB::DIRECT_MEMBER_SITE*>(
            m_pOwnCode->AllocateData(sizeof(NB::DIRECT_MEMBER_SITE)));
        if (pSite == nullptr) {
            return false;
        }
    }
    if (pCell == nullptr) {
        pCell = static_cast<NativeCallCell*>(m_pOwnCode->AllocateData(sizeof(NativeCallCell)));
        if (pCell == nullptr) {
            return false;
        }
        pCell->m_nKey = UINT64_MAX;
        m_readCells.emplace_back(nIndex, pCell);
        bCellKnown = false;
    }
    // Every cached register written back (the ways out leave from here), the
    // copies the read destroys dropped.
    m_pDirectAccess = &d;
    BeforeKeptNativeCall(d.m_nExceptionRegister & 255);
    m_pDirectAccess = nullptr;
    const uint64_t nCell = uint64_t(reinterpret_cast<uintptr_t>(pCell));
    std::vector<CodePos> toFill;
    std::vector<CodePos> toExit;
    std::vector<CodePos> toVariant;
    if (!bCellKnown) {
        // The native bound at the index is the variant described, for this
        // VM and code, and the context's D6 routine the standard one. Nothing
        // the code of one block runs can change these (only a native that
        // ends the block, or another thread, which may as well have done so
        // a moment later), so later reads of the block rely on this test.
        // The context's key stands for all but the stamp while it is the
        // cell's.
        Emit(MovImm64(RCX, nCell));
        EmitSiteKeyTest(reinterpret_cast<const void*>(d.m_pfnInline), toFill, toExit);
    }
    // The two slots the pushes take lie inside the stack: a push that
    // cannot raises its error as written.
    if (CodePos pRoom = EmitStackSlots(-8 * nSlots, uint32_t(nSlots))) {
        toExit.push_back(pRoom);
    }
    Emit(Load64(R9, Field(kScriptContext)));
    Emit(EncodeRM(0x85, 1, R9, Operand::Reg(R9), W64));  // test r9, r9
    toExit.push_back(EmitJcc(CC_E));
    if (bMember) {
        EmitDirectMemberAccess(d, pSite, rArray, rIndex, rValue, bKnownMember, bNameKnown,
                               bPreviousName, nPreviousName, toVariant);
    } else {
        EmitElementFromRegisters(d, rArray, rIndex, rValue, toVariant);
    }
    // r0 = the number; the exception register as the script context's
    // exception word says (0 for a raw return, which raises nothing).
    Emit(Store64(Field(RegisterOffset(VCSMirel2Processor::REG_ACC)), RCX));
    if (bReturn) {
        Emit(EncodeRM(0x31, 1, RAX, Operand::Reg(RAX)));  // xor eax, eax
    } else {
        Emit(Load64(RAX, Operand::Mem(R9, d.m_nExceptionOffset)));
        Emit(EncodeRM(0xF7, 1, 3, Operand::Reg(RAX), W64));    // neg rax (CF: not 0)
        Emit(EncodeRM(0x1B, 1, RAX, Operand::Reg(RAX), W64));  // sbb rax, rax
    }
    Emit(Store64(Field(RegisterOffset(d.m_nExceptionRegister & 255)), RAX));
    const CodePos pDone = GetPosition();

    std::vector<CodePos> toAfter;
    BeginCold();
    // Every other element: the variant on the slots below sp, as the push
    // would leave them (the registers are in the register file). A member
    // site first takes what the object says of its place.
    for (CodePos p : toVariant) {
        PatchBranch(p, GetPosition());
    }
    if (bMember) {
        // The next site finds no object in the slots.
        EmitClearMemberSlots();
        Emit(Load64(RDI, Field(RegisterOffset(rArray))));
        Emit(Load64(RSI, Field(RegisterOffset(rIndex))));
        Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(pSite))));
        EmitCallAbsolute(reinterpret_cast<const void*>(d.m_pfnNoteMemberSite));
    }
    Emit(Load32(RAX, Field(RegisterOffset(8))));
    Emit(EncodeRM(0x2B, 1, RAX, Field(kStackBase)));  // sub eax, base
    Emit(AluImm(ALU_ADD, Operand::Reg(RAX), -8 * nSlots, 0));
    Emit(Load64(RSI, Field(kStackHost)));
    Emit(EncodeRM(0x03, 1, RSI, Operand::Reg(RAX), W64));    // add rsi, rax
    Emit(EncodeRM(0xF7, 1, 0, Operand::Reg(RSI), 0, 7, 4));  // test esi, 7
    toExit.push_back(EmitJcc(CC_NE));
    Emit(Load64(RDX, Field(RegisterOffset(rArray))));
    Emit(Store64(Operand::Mem(RSI, 0), RDX));
    Emit(Load64(RDX, Field(RegisterOffset(rIndex))));
    Emit(Store64(Operand::Mem(RSI, 8), RDX));
    if (bThird) {
        Emit(Load64(RDX, Field(RegisterOffset(rValue))));
        Emit(Store64(Operand::Mem(RSI, 16), RDX));
    }
    Emit(MovImm64(RCX, nCell));
    Emit(Load64(R8, Operand::Mem(RCX, int32_t(offsetof(NativeCallCell, m_pTarget)))));
    Emit(EncodeRM(0xC7, 1, 0, Field(kSysCallNumber), 0, int64_t(nIndex), 4));
    Emit(EncodeRM(0xC7, 1, 0, Field(kIpOffset), 0, int64_t(nCallAddress + 5), 4));
    Emit(MovRR(RDI, RBX));
    Emit(EncodeRM(0xFF, 1, 2,
                  Operand::Mem(R8, int32_t(offsetof(NativeCallTarget, m_pfnVariant)))));  // call
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
    toExit.push_back(EmitJcc(CC_NE));
    // Flags the variant raised leave after the instructions, as the call's
    // own test would after the drop.
    Emit(Load32(RAX, Field(kFlags)));
    Emit(MovImm64(RDX,
                  uint64_t(reinterpret_cast<uintptr_t>(&VCSMirel2Processor::maskGlobalInterrupt))));
    Emit(EncodeRM(0x0B, 1, RAX, Operand::Mem(RDX, 0)));  // or eax, [rdx]
    toAfter.push_back(EmitJcc(CC_NE));
    // The call destroyed the cached registers.
    ReloadRegisters();
    EmitJump(pDone);
    // A cell that does not match is filled; the interpreter runs this time.
    EmitFillCell(toFill, nIndex);
    // The push runs through the interpreter's routine and the code leaves
    // at the instruction after it (the push's own address may be an entry
    // of this code, which would come back here).
    for (CodePos p : toExit) {
        PatchBranch(p, GetPosition());
    }
    EmitRoutineOnRegisterFile(pInterpretFirst, uint64_t(nStart));
    EmitExit(-1);
    for (CodePos p : toAfter) {
        PatchBranch(p, GetPosition());
    }
    EmitExit(int64_t(nAfter));
    EndCold();
    RegisterWritten(0);
    RegisterWritten(d.m_nExceptionRegister & 255);
    if (bMember) {
        m_pKnownMember = &d;
        // The slots' name: this site's, or (after a site that may have
        // taken the slots) the one before's when both are the same constant.
        m_bKnownName = bNameKnown && (!bKnownMember || (bPreviousName && nPreviousName == nName));
        m_nKnownName = nName;
    }
    return true;
}

void X86GenericAssembler::EmitDirectMethodCode(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, std::vector<CodePos>& toDone) {
    namespace NB = VCSMirel2::NativeBinding;
    using Site = NB::DIRECT_METHOD_SITE;
    if (d.m_pfnNoteMethodSite == nullptr || d.m_pMethodStamp == nullptr || m_pOwnCode == nullptr) {
        return;
    }
    auto* pSite = static_cast<Site*>(m_pOwnCode->AllocateData(sizeof(Site)));
    if (pSite == nullptr) {
        return;
    }
    constexpr int32_t kSlots = 5;
    auto siteField = [](size_t nOffset) { return Operand::Mem(R10, int32_t(nOffset)); };
    std::vector<CodePos> toVariant;
    std::vector<CodePos> toNote;
    // The five slots lie below the stack's top; the site's variant is the
    // one described, and the context has a script context (r9).
    Emit(AluImm(ALU_CMP, Operand::Reg(RDX), 8 * kSlots));
    toVariant.push_back(EmitJcc(CC_L));
    EmitVariantAndScriptContextTest(d.m_pfnInline, toVariant);
    // r10 = the site, r11 = its sequence word: even (a site being filled
    // is left to the variant).
    Emit(MovImm64(R10, uint64_t(reinterpret_cast<uintptr_t>(pSite))));
    Emit(Load64(R11, siteField(offsetof(Site, m_nSequence))));
    Emit(EncodeRM(0xF7, 1, 0, Operand::Reg(R11), 0, 1, 4));  // test r11d, 1
    toVariant.push_back(EmitJcc(CC_NE));
    // rdi = this, not null, of the site's virtual table and class.
    Emit(Load64(RDI, Operand::Mem(RSI, 8 * (kSlots - 1))));
    Emit(EncodeRM(0x85, 1, RDI, Operand::Reg(RDI), W64));
    toVariant.push_back(EmitJcc(CC_E));
    Emit(Load64(RAX, Operand::Mem(RDI, 0)));
    Emit(EncodeRM(0x3B, 1, RAX, siteField(offsetof(Site, m_pTable)), W64));
    toNote.push_back(EmitJcc(CC_NE));
    Emit(Load64(RAX, Operand::Mem(RDI, d.m_nClassOffset)));
    Emit(EncodeRM(0x3B, 1, RAX, siteField(offsetof(Site, m_pClass)), W64));
    toNote.push_back(EmitJcc(CC_NE));
    // The name, the overload, the prototype and the count of this call;
    // those the site always takes the same are the site's when it was
    // filled (only from here), and a site not filled fails the tests above.
    const uint32_t nKnownWords = m_nKnownMethodWords;
    m_nKnownMethodWords = 0;
    for (int32_t i = 0; i < kSlots - 1; ++i) {
        if ((nKnownWords >> i & 1) != 0) {
            continue;
        }
        Emit(Load64(RAX, Operand::Mem(RSI, 8 * i)));
        Emit(EncodeRM(0x3B, 1, RAX, siteField(offsetof(Site, m_nSlots) + 8 * size_t(i)), W64));
        toNote.push_back(EmitJcc(CC_NE));
    }
    // The method stamp and the context's structure class the site's.
    Emit(MovImm64(RAX, uint64_t(reinterpret_cast<uintptr_t>(d.m_pMethodStamp))));
    Emit(Load64(RAX, Operand::Mem(RAX, 0)));
    Emit(EncodeRM(0x3B, 1, RAX, siteField(offsetof(Site, m_nStamp)), W64));
    toNote.push_back(EmitJcc(CC_NE));
    Emit(Load64(RAX, Operand::Mem(R9, d.m_nStructureOffset)));
    Emit(EncodeRM(0x3B, 1, RAX, siteField(offsetof(Site, m_pStructure)), W64));
    toNote.push_back(EmitJcc(CC_NE));
    // this's attributes clear of the site's mask.
    Emit(Load32(RAX, siteField(offsetof(Site, m_nConstMask))));
    Emit(EncodeRM(0x85, 1, RAX, Operand::Mem(RDI, d.m_nAttributesOffset)));  // test [attr], eax
    toVariant.push_back(EmitJcc(CC_NE));
    // rcx = the prototype's code, one there is; the site unchanged since
    // the sequence word was read.
    Emit(Load64(RAX, siteField(offsetof(Site, m_pFound))));
    Emit(Load64(RCX, Operand::Mem(RAX, d.m_nCodeOffset)));
    Emit(MovImm64(RAX, d.m_nNoCode));
    Emit(EncodeRM(0x3B, 1, RCX, Operand::Reg(RAX), W64));  // cmp rcx, rax
    toVariant.push_back(EmitJcc(CC_E));
    Emit(EncodeRM(0x3B, 1, R11, siteField(offsetof(Site, m_nSequence)), W64));
    toVariant.push_back(EmitJcc(CC_NE));
    // Slot 0 and r0 = the code (this, its own target, stays in slot 4).
    Emit(Store64(Operand::Mem(RSI, 0), RCX));
    Emit(Store64(Field(RegisterOffset(VCSMirel2Processor::REG_ACC)), RCX));
    toDone.push_back(EmitImm(EncodeJump()));
    // A site that does not match takes what the runtime says of this call
    // (rsi and r8 kept for the variant's call after it; two pushes keep the
    // stack's alignment), unless it was filled as often as a site may be: a
    // site that keeps meeting other classes calls the variant alone.
    for (CodePos p : toNote) {
        PatchBranch(p, GetPosition());
    }
    Emit(AluImm(ALU_CMP, Operand::Reg(R11), int32_t(2 * NB::kMethodSiteFills)));
    toVariant.push_back(EmitJcc(CC_AE));
    Emit(EncodeOpReg(0x50, RSI));
    Emit(EncodeOpReg(0x50, R8));
    Emit(MovRR(RDI, R9));
    Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(pSite))));
    EmitCallAbsolute(reinterpret_cast<const void*>(d.m_pfnNoteMethodSite));
    Emit(EncodeOpReg(0x58, R8));
    Emit(EncodeOpReg(0x58, RSI));
    for (CodePos p : toVariant) {
        PatchBranch(p, GetPosition());
    }
}

bool X86GenericAssembler::SameMemberRecord(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& a,
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& b) {
    // (An object read's record holds a value of any kind: only another
    // object read takes it.)
    namespace NB = VCSMirel2::NativeBinding;
    const bool bObjectA = a.m_nOperation == NB::DIRECT_GET_MEMBER_OBJECT;
    const bool bObjectB = b.m_nOperation == NB::DIRECT_GET_MEMBER_OBJECT;
    return bObjectA == bObjectB && a.m_pfnNoteMemberSite == b.m_pfnNoteMemberSite &&
           a.m_nLayoutOffset == b.m_nLayoutOffset && a.m_nCountOffset == b.m_nCountOffset &&
           a.m_nRecordsOffset == b.m_nRecordsOffset &&
           a.m_nRecordValueOffset == b.m_nRecordValueOffset &&
           a.m_nPlainOffset == b.m_nPlainOffset && a.m_nValueTypeOffset == b.m_nValueTypeOffset &&
           a.m_nValueTypeId == b.m_nValueTypeId;
}

void X86GenericAssembler::EmitDirectMemberAccess(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d,
    const VCSMirel2::NativeBinding::DIRECT_MEMBER_SITE* pSite, uint32_t rObject, uint32_t rName,
    uint32_t rValue, bool bKnown, bool bNameKnown, bool bPreviousName, uint64_t nPreviousName,
    std::vector<CodePos>& toVariant) {
    namespace NB = VCSMirel2::NativeBinding;
    const Operand objectSlot = Operand::Mem(RSP, 8 * kMemberSlot);
    const Operand recordSlot = Operand::Mem(RSP, 8 * kMemberSlot + 8);
    const Operand nameSlot = Operand::Mem(RSP, 8 * kMemberSlot + 16);
    // r9 = the script context; rax, rcx, rdx, rdi, r10 and r11 are free.
    // rdi = the object, not null; r10 = the site, whose name and virtual
    // table are the object's.
    LoadRegister(RDI, rObject);
    LoadRegister(RDX, rName);
    std::vector<CodePos> toOperation;
    if (bKnown) {
        // The object and the name the site before found its plain Integer
        // record for (not null: a site whose checks failed left 1): r11 =
        // that record.
        // The names compared here when both are known (the caller left out
        // two that differ); against the known one when one is.
        Emit(EncodeRM(0x3B, 1, RDI, objectSlot, W64));
        const CodePos pToChecks = EmitJcc(CC_NE);
        CodePos pToChecks2 = nullptr;
        if (!bNameKnown || !bPreviousName) {
            if (bPreviousName) {
                Emit(MovImm64(RAX, nPreviousName));
                Emit(EncodeRM(0x3B, 1, RDX, Operand::Reg(RAX), W64));  // cmp rdx, rax
            } else {
                Emit(EncodeRM(0x3B, 1, RDX, nameSlot, W64));
            }
            pToChecks2 = EmitJcc(CC_NE);
        }
        Emit(Load64(R11, recordSlot));
        toOperation.push_back(EmitImm(EncodeJump()));
        PatchBranch(pToChecks, GetPosition());
        if (pToChecks2 != nullptr) {
            PatchBranch(pToChecks2, GetPosition());
        }
    }
    Emit(EncodeRM(0x85, 1, RDI, Operand::Reg(RDI), W64));
    toVariant.push_back(EmitJcc(CC_E));
    Emit(MovImm64(R10, uint64_t(reinterpret_cast<uintptr_t>(pSite))));
    Emit(EncodeRM(0x3B, 1, RDX,
                  Operand::Mem(R10, int32_t(offsetof(NB::DIRECT_MEMBER_SITE, m_pwszName))), W64));
    toVariant.push_back(EmitJcc(CC_NE));
    Emit(Store64(nameSlot, RDX));
    EmitMemberSiteRecord(d, toVariant, toVariant);
    // r11 = the record's value: a plain Integer.
    if (d.m_nOperation != NB::DIRECT_GET_MEMBER_OBJECT) {
        Emit(EncodeRM(0x80, 1, ALU_CMP, Operand::Mem(R11, d.m_nPlainOffset), 0, 0, 1));  // cmp
        toVariant.push_back(EmitJcc(CC_E));
        Emit(AluImm(ALU_CMP, Operand::Mem(R11, d.m_nValueTypeOffset), d.m_nValueTypeId, 0));
        toVariant.push_back(EmitJcc(CC_NE));
    }
    // What the next site compares (the name is in its slot already).
    Emit(Store64(objectSlot, RDI));
    Emit(Store64(recordSlot, R11));
    for (CodePos p : toOperation) {
        PatchBranch(p, GetPosition());
    }
    EmitMemberOperation(d, rValue, toVariant);
}

void X86GenericAssembler::EmitMemberOperation(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, uint32_t rValue,
    std::vector<CodePos>& toVariant) {
    namespace NB = VCSMirel2::NativeBinding;
    const Operand value = Operand::Mem(R11, d.m_nValueOffset);
    if (d.m_nOperation == NB::DIRECT_GET_MEMBER_OBJECT) {
        // rcx = the value, counted once more.
        Emit(AluImm(ALU_ADD, Operand::Mem(R11, d.m_nObjectCountOffset), 1, LOCK));
        Emit(MovRR(RCX, R11));
        return;
    }
    if (d.m_nOperation == NB::DIRECT_GET_MEMBER_INTEGER) {
        Emit(Load64(RCX, value));
        return;
    }
    if (d.m_nOperation == NB::DIRECT_GET_MEMBER_RETURN_INTEGER) {
        // The value's class: the declared one (the third slot, not null) or
        // the built-in 64-bit Integer class.
        LoadRegister(RDX, rValue);
        Emit(EncodeRM(0x85, 1, RDX, Operand::Reg(RDX), W64));
        toVariant.push_back(EmitJcc(CC_E));
        Emit(Load64(RAX, Operand::Mem(R11, d.m_nClassOffset)));
        Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(RDX), W64));  // cmp rax, rdx
        const CodePos pToRead = EmitJcc(CC_E);
        Emit(EncodeRM(0x3B, 1, RAX, Operand::Mem(R9, d.m_nIntegerClassOffset), W64));
        toVariant.push_back(EmitJcc(CC_NE));
        PatchBranch(pToRead, GetPosition());
        Emit(Load64(RCX, value));
        return;
    }
    // Not const, integers not made Numbers by the context; eax = the width
    // code, one the masks cover.
    Emit(EncodeRM(0xF7, 1, 0, Operand::Mem(R11, d.m_nAttributesOffset), 0, int64_t(d.m_nConstMask),
                  4));  // test dword [attributes], mask
    toVariant.push_back(EmitJcc(CC_NE));
    Emit(EncodeRM(0xF7, 1, 0, Operand::Mem(R9, d.m_nOptionsOffset), 0, int64_t(d.m_nOptionsMask),
                  4));  // test dword [options], mask
    toVariant.push_back(EmitJcc(CC_NE));
    Emit(Load32(RAX, Operand::Mem(R11, d.m_nValueWidthOffset)));
    Emit(AluImm(ALU_CMP, Operand::Reg(RAX), int32_t(d.m_nWidthCount), 0));
    toVariant.push_back(EmitJcc(CC_AE));
    // rcx = (v & mask) | -(v & sign), the pair at rdx.
    Emit(ShiftImm(SHIFT_SHL, RAX, 4, 0));
    Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(d.m_pWidthMasks))));
    Emit(EncodeRM(0x03, 1, RDX, Operand::Reg(RAX), W64));  // add rdx, rax
    LoadRegister(RCX, rValue);
    Emit(MovRR(RAX, RCX));
    Emit(EncodeRM(0x23, 1, RAX, Operand::Mem(RDX, 8), W64));  // and rax, [sign]
    Emit(EncodeRM(0xF7, 1, 3, Operand::Reg(RAX), W64));       // neg rax
    Emit(EncodeRM(0x23, 1, RCX, Operand::Mem(RDX, 0), W64));  // and rcx, [mask]
    Emit(EncodeRM(0x0B, 1, RCX, Operand::Reg(RAX), W64));     // or rcx, rax
    Emit(Store64(value, RCX));
}

void X86GenericAssembler::EmitElementFromRegisters(
    const VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS& d, uint32_t rArray, uint32_t rIndex,
    uint32_t rValue, std::vector<CodePos>& toVariant) {
    namespace NB = VCSMirel2::NativeBinding;
    // rdi = the array: not null, of the type; rdx = the index, below the
    // count (an index of 2^32 or more too).
    LoadRegister(RDI, rArray);
    Emit(EncodeRM(0x85, 1, RDI, Operand::Reg(RDI), W64));
    toVariant.push_back(EmitJcc(CC_E));
    Emit(AluImm(ALU_CMP, Operand::Mem(RDI, d.m_nTypeOffset), d.m_nTypeId, 0));
    toVariant.push_back(EmitJcc(CC_NE));
    LoadRegister(RDX, rIndex);
    Emit(Load32(RCX, Operand::Mem(RDI, d.m_nCountOffset)));
    Emit(EncodeRM(0x3B, 1, RDX, Operand::Reg(RCX), W64));  // cmp rdx, rcx
    toVariant.push_back(EmitJcc(CC_AE));
    Emit(Load64(R10, Operand::Mem(RDI, d.m_nItemsOffset)));
    Emit(Load64(RCX, Operand::Mem(R10, RDX, 3, 0)));
    Emit(Load64(R11, Operand::Mem(RDI, d.m_nNumbersOffset)));
    const Operand number = Operand::Mem(R11, RDX, 3, 0);
    if (d.m_nOperation == NB::DIRECT_GET_INTEGER) {
        Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nIntegerTag)));
        toVariant.push_back(EmitJcc(CC_NE));
        Emit(Load64(RCX, number));
    } else if (d.m_nOperation == NB::DIRECT_SET_INTEGER) {
        Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nIntegerTag)));
        toVariant.push_back(EmitJcc(CC_NE));
        Emit(Load32(RAX, Operand::Mem(RDI, d.m_nWidthOffset)));
        LoadRegister(RCX, rValue);
        EmitStoreAtElementWidth(d, number, toVariant);
    } else if (d.m_nOperation == NB::DIRECT_SET_REAL) {
        Emit(AluImm(ALU_CMP, Operand::Mem(RDI, d.m_nWidthOffset), d.m_nWidthReal, 0));
        toVariant.push_back(EmitJcc(CC_NE));
        Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nRealTag)));
        CodePos pToStore = EmitJcc(CC_E);
        Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(d.m_nIntegerTag)));
        toVariant.push_back(EmitJcc(CC_NE));
        PatchBranch(pToStore, GetPosition());
        LoadRegister(RCX, rValue);
        Emit(Store64(number, RCX));
        Emit(EncodeRM(0xC7, 1, 0, Operand::Mem(R10, RDX, 3, 0), W64, int64_t(d.m_nRealTag),
                      4));  // mov qword [item], tag
    } else {
        EmitItemAsRealBits(d, number, toVariant);
    }
}

void X86GenericAssembler::AfterRoutineCall() {
    // The cache and frame registers are callee-saved: nothing is lost. The
    // routine may have changed the stack segment, so the frame is bound and
    // its accesses are checked again.
    m_bFrameChecked = false;
    m_bFrameBound = false;
    m_bStackRoom = false;
    m_pMaskAt = nullptr;
    m_pKnownMember = nullptr;
    InvalidateRegisters();
}

// ---------------------------------------------------------------------------
// Entry and exit

void X86GenericAssembler::EmitEntrySaves() {
    static const uint8_t kSaved[] = {RBP, R15, R14, R13, R12, RBX};
    for (uint8_t r : kSaved) {
        Emit(EncodeOpReg(0x50, r));
    }
    // Six pushes after the return address: the frame words (an odd count)
    // keep rsp 16-aligned.
    Emit(AluImm(ALU_SUB, Operand::Reg(RSP), 8 * kFrameWords));
    Emit(MovRR(RBX, RDI));
}

void X86GenericAssembler::EmitClearMemberSlots() {
    // 1: no object (a site compares the slot with a register that holds an
    // object or null).
    Emit(EncodeRM(0xC7, 1, 0, Operand::Mem(RSP, 8 * kMemberSlot), W64, 1, 4));
}

void X86GenericAssembler::EmitEntry() {
    EmitEntrySaves();
    EmitClearMemberSlots();
    m_pKnownMember = nullptr;
    m_bFrameBound = false;
    m_bFrameChecked = false;
    m_bStackRoom = false;
    m_pMaskAt = nullptr;
    ReloadTlbBindings();
}

void X86GenericAssembler::EmitEpilogue() {
    Emit(AluImm(ALU_ADD, Operand::Reg(RSP), 8 * kFrameWords));
    static const uint8_t kRestored[] = {RBX, R12, R13, R14, R15, RBP};
    for (uint8_t r : kRestored) {
        Emit(EncodeOpReg(0x58, r));
    }
}

void X86GenericAssembler::EmitExit(int64_t nAddress) {
    if (nAddress >= 0) {
        Emit(EncodeRM(0xC7, 1, 0, Field(kIpOffset), 0, int64_t(uint32_t(nAddress)), 4));
    }
    EmitEpilogue();
    static const uint8_t kRet = 0xC3;
    Emit(EncodeBytes(&kRet, 1));
}

void X86GenericAssembler::EmitRaiseFlags(uint32_t nMask) {
    if (nMask == 0) {
        return;
    }
    Emit(AluImm(ALU_OR, Field(kFlags), int32_t(nMask), LOCK, true));
}

CodePos X86GenericAssembler::EmitInterruptCheck(CodePos pCold) {
    Emit(Load32(RAX, Field(kFlags)));
    Emit(MovImm64(RDX,
                  uint64_t(reinterpret_cast<uintptr_t>(&VCSMirel2Processor::maskGlobalInterrupt))));
    Emit(EncodeRM(0x0B, 1, RAX, Operand::Mem(RDX, 0)));  // or eax, [rdx]
    return EmitJcc(CC_NE, pCold);
}

// ---------------------------------------------------------------------------
// Checks and branches

CodePos X86GenericAssembler::EmitStackCheck(int32_t, int32_t nDelta, CodePos pCold) {
    FlushRegisters();
    // ecx = offset of the slot at sp + delta in the stack segment; the slot's
    // 8 bytes must lie inside it. eax keeps the stack pointer's low word.
    LoadStackPointerLow();
    Emit(MovRR(RCX, RAX, false));
    Emit(EncodeRM(0x2B, 1, RCX, Field(kStackBase)));  // sub ecx, base
    if (nDelta != 0) {
        Emit(AluImm(ALU_ADD, Operand::Reg(RCX), nDelta, 0));
    }
    Emit(Lea(RDX, Operand::Mem(RCX, 8)));
    Emit(Load32(R11, Field(kStackSize)));
    Emit(EncodeRM(0x3B, 1, RDX, Operand::Reg(R11), W64));  // cmp rdx, r11
    return EmitJcc(CC_A, pCold);
}

void X86GenericAssembler::EmitZeroCheck64(uint32_t r, CodePos pCold) {
    Emit(AluImm(ALU_CMP, Field(RegisterOffset(r)), 0, W64));
    EmitJcc(CC_E, pCold);
}

void X86GenericAssembler::EmitZeroCheck32(uint32_t r, CodePos pCold) {
    Emit(AluImm(ALU_CMP, Field(RegisterOffset(r)), 0, 0));
    EmitJcc(CC_E, pCold);
}

void X86GenericAssembler::EmitDivideOverflowCheck(uint32_t d, uint32_t s, bool bWide,
                                                  CodePos pCold) {
    // Jumps when r[d] is INT64_MIN and the divisor is -1.
    LoadRegister(RAX, d);
    Emit(MovImm64(RCX, 0x8000000000000000ull));
    Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(RCX), W64));  // cmp rax, rcx
    CodePos pOver = EmitJcc(CC_NE);
    Emit(AluImm(ALU_CMP, Field(RegisterOffset(s)), -1, bWide ? 0u : uint32_t(W64)));
    EmitJcc(CC_E, pCold);
    PatchBranch(pOver, GetPosition());
}

CodePos X86GenericAssembler::EmitJump(CodePos pTarget) {
    CodePos pFixup = EmitImm(EncodeJump());
    if (pTarget != nullptr) {
        PatchBranch(pFixup, pTarget);
    }
    return pFixup;
}

CodePos X86GenericAssembler::EmitBranchOnBit(uint32_t r, bool bWhenSet, CodePos pTarget) {
    // test byte [rbx + 8r], 1
    Emit(EncodeRM(0xF6, 1, 0, Field(RegisterOffset(r)), 0, 1, 1));
    return EmitJcc(bWhenSet ? CC_NE : CC_E, pTarget);
}

void X86GenericAssembler::PatchBranch(CodePos pFixup, CodePos pTarget) {
    if (pFixup == nullptr) {
        return;
    }
    if (pTarget == m_pStackPointerInEax) {
        // A jump lands where eax was noted: the other way in may differ.
        m_pStackPointerInEax = nullptr;
    }
    if (pTarget == m_pMaskAt) {
        m_pMaskAt = nullptr;
    }
    Patch32(pFixup, int32_t(pTarget - (pFixup + 4)));
}

// ---------------------------------------------------------------------------
// Inline register operations

void X86GenericAssembler::Move(uint32_t d, uint32_t s, bool bPair) {
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        if (d + i == s + i) {
            continue;
        }
        LoadRegister(RAX, s + i);
        StoreRegister(d + i, RAX);
        RegisterWritten(d + i);
    }
}

namespace {
// What a shift by a constant does with counts of 64 and more (as the
// interpreter): logical shifts give 0, the arithmetic one shifts by 63.
enum class ShiftKind { Right, RightArith, Left };
}  // namespace

static void EmitShiftImm(X86GenericAssembler& a, ShiftKind kind, uint32_t d, uint32_t s,
                         uint32_t n) {
    if (n == 0) {
        a.LoadRegister(RAX, s);
        a.StoreRegister(d, RAX);
        return;
    }
    if (n >= 64) {
        if (kind != ShiftKind::RightArith) {
            // mov qword [rbx + 8d], 0
            a.Emit(EncodeRM(0xC7, 1, 0, Operand::Mem(RBX, int32_t(8 * d)), W64, 0, 4));
            return;
        }
        n = 63;
    }
    a.LoadRegister(RAX, s);
    uint8_t nExt = kind == ShiftKind::Right  ? SHIFT_SHR
                   : kind == ShiftKind::Left ? SHIFT_SHL
                                             : SHIFT_SAR;
    a.Emit(ShiftImm(nExt, RAX, uint8_t(n)));
    a.StoreRegister(d, RAX);
}

void X86GenericAssembler::ShiftRightLogicalImm(uint32_t d, uint32_t s, uint32_t n, bool bPair) {
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        EmitShiftImm(*this, ShiftKind::Right, d + i, s + i, n);
        RegisterWritten(d + i);
    }
}

void X86GenericAssembler::ShiftRightArithImm(uint32_t d, uint32_t s, uint32_t n, bool bPair) {
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        EmitShiftImm(*this, ShiftKind::RightArith, d + i, s + i, n);
        RegisterWritten(d + i);
    }
}

void X86GenericAssembler::ShiftLeftImm(uint32_t d, uint32_t s, uint32_t n, bool bPair) {
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        EmitShiftImm(*this, ShiftKind::Left, d + i, s + i, n);
        RegisterWritten(d + i);
    }
}

void X86GenericAssembler::AddImm(uint32_t d, uint32_t s, int32_t nValue, bool bPair) {
    for (uint32_t i = 0; i < (bPair ? 2u : 1u); ++i) {
        LoadRegister(RAX, s + i);
        Emit(AluImm(ALU_ADD, Operand::Reg(RAX), nValue));
        StoreRegister(d + i, RAX);
        RegisterWritten(d + i);
    }
}

void X86GenericAssembler::MoveImm64(uint32_t r, uint32_t nLow, uint32_t nHigh) {
    uint64_t v = (uint64_t(nHigh) << 32) | nLow;
    if (int64_t(v) >= INT32_MIN && int64_t(v) <= INT32_MAX) {
        Emit(EncodeRM(0xC7, 1, 0, Field(RegisterOffset(r)), W64, int64_t(v), 4));
    } else {
        Emit(MovImm64(RAX, v));
        StoreRegister(r, RAX);
    }
    RegisterWritten(r);
}

CodePos X86GenericAssembler::AddStackPointer(uint32_t nAddress, int32_t nValue) {
    // As the interpreter: the stack pointer's low word moves, then an offset
    // beyond the stack segment raises FLAG_STACK_GROW and a misaligned one
    // FLAG_STACK_MISALIGNED, with the IP after the instruction (5 bytes).
    // eax keeps the low word, ecx its offset in the segment.
    FlushRegisters();
    LoadStackPointerLow();
    if (nValue != 0) {
        Emit(AluImm(ALU_ADD, Operand::Reg(RAX), nValue, 0));
        StoreStackPointerLow();
    }
    Emit(MovRR(RCX, RAX, false));
    Emit(EncodeRM(0x2B, 1, RCX, Field(kStackBase)));  // sub ecx, base
    Emit(EncodeRM(0x3B, 1, RCX, Field(kStackSize)));  // cmp ecx, size
    CodePos pBeyond = EmitJcc(CC_A);
    static const uint8_t kTestCl7[] = {0xF6, 0xC1, 0x07};  // test cl, 7
    Emit(EncodeBytes(kTestCl7, 3));
    CodePos pMisaligned = EmitJcc(CC_NE);

    BeginCold();
    CodePos pCold = GetPosition();
    // edx = the flags: seta dl; test cl, 7; jz +6; or edx, 0x2000
    Emit(EncodeRM(0x33, 1, RDX, Operand::Reg(RDX), 0));  // xor edx, edx
    Emit(EncodeRM(0x3B, 1, RCX, Field(kStackSize)));     // cmp ecx, size
    Emit(EncodeRM(0x0F97, 2, 0, Operand::Reg(RDX)));     // seta dl
    Emit(EncodeBytes(kTestCl7, 3));
    CodePos pAligned = EmitJcc(CC_E);
    Emit(AluImm(ALU_OR, Operand::Reg(RDX), int32_t(VCSMirel2Processor::FLAG_STACK_MISALIGNED), 0,
                true));
    PatchBranch(pAligned, GetPosition());
    Emit(EncodeRM(0x09, 1, RDX, Field(kFlags), LOCK));  // lock or [flags], edx
    EmitExit(int64_t(nAddress) + 5);
    EndCold();
    PatchBranch(pBeyond, pCold);
    PatchBranch(pMisaligned, pCold);
    RegisterWritten(8);
    NoteStackPointerInEax();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Control transfer

void X86GenericAssembler::JumpRegister(uint32_t r) {
    FlushRegisters();
    LoadRegister(RAX, r);
    Emit(MovRR(RDX, RAX));
    Emit(ShiftImm(SHIFT_SHR, RDX, 32));
    Emit(EncodeRM(0x3B, 1, RDX, Field(kIpHandle)));  // cmp edx, ipHandle
    CodePos pSame = EmitJcc(CC_E);
    EmitRaiseFlags(VCSMirel2Processor::FLAG_FAR_JUMP);
    Emit(Store32(Field(kIpHandle), RDX));
    PatchBranch(pSame, GetPosition());
    Emit(Store32(Field(kIpOffset), RAX));
}

void X86GenericAssembler::SysCall(uint32_t nNumber) {
    Emit(EncodeRM(0xC7, 1, 0, Field(kSysCallNumber), 0, int64_t(nNumber), 4));
    EmitRaiseFlags(VCSMirel2Processor::FLAG_SYSTEM_CALL);
}

void X86GenericAssembler::SysCallRegister(uint32_t r) {
    LoadRegister(RAX, r, true);
    Emit(Store32(Field(kSysCallNumber), RAX));
    EmitRaiseFlags(VCSMirel2Processor::FLAG_SYSTEM_CALL);
}

void X86GenericAssembler::Return() {
    FlushRegisters();
    // The return record inside the known stack room: no check.
    const bool bKnown = m_bStackRoom && m_nStackRoomLow <= 0 && m_nStackRoomHigh >= 8;
    // eax = sp's low word (kept from a stack operation just before when it
    // holds it), rcx = its offset in the stack segment; the return record's
    // 8 bytes must lie inside the segment (else a read fault with the IP
    // left on the instruction, as the interpreter).
    LoadStackPointerLow();
    ResetRegisters();
    Emit(MovRR(RCX, RAX, false));
    Emit(EncodeRM(0x2B, 1, RCX, Field(kStackBase)));  // sub ecx, base
    CodePos pFault = nullptr;
    if (!bKnown) {
        Emit(Lea(RDX, Operand::Mem(RCX, 8)));
        Emit(Load32(R11, Field(kStackSize)));
        Emit(EncodeRM(0x3B, 1, RDX, Operand::Reg(R11), W64));  // cmp rdx, r11
        pFault = EmitJcc(CC_A);
    }
    Emit(EncodeRM(0x03, 1, RCX, Field(kStackHost), W64));  // add rcx, host
    Emit(Load64(RCX, Operand::Mem(RCX, 0)));               // rcx = return address
    Emit(AluImm(ALU_ADD, Operand::Reg(RAX), 8, 0));
    StoreStackPointerLow();
    Emit(Store32(Field(kIpOffset), RCX));
    Emit(MovRR(RDX, RCX));
    Emit(ShiftImm(SHIFT_SHR, RDX, 32));
    Emit(EncodeRM(0x3B, 1, RDX, Field(kIpHandle)));  // cmp edx, ipHandle
    CodePos pOtherSegment = EmitJcc(CC_NE);

    // A resume point of this function's own calls: its block is here, with
    // the same host registers the entry stub would set up, and it gives
    // what the interpreter or the entry there gives whether or not the
    // entry is patched (the same code for the same instructions).
    for (uint32_t nTarget : returnTargets) {
        Emit(AluImm(ALU_CMP, Operand::Reg(RCX), int32_t(nTarget), 0));  // cmp ecx, target
        returnJumps.emplace_back(EmitJcc(CC_E), nTarget);
    }
    // Same segment: enter the target's stub when the target is compiled.
    CodePos pNotCompiled[5];
    Emit(MovRR(RAX, RCX, false));  // eax = offset (zero-extended)
    Emit(Load32(R11, Field(kCodeSize)));
    Emit(AluImm(ALU_SUB, Operand::Reg(R11), 4));           // r11 = codeSize - 4 (signed)
    Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(R11), W64));  // cmp rax, r11
    pNotCompiled[0] = EmitJcc(CC_G);
    Emit(Load64(R11, Field(kCodeImage)));
    Emit(EncodeRM(0x80, 1, 7, Operand::Mem(R11, RAX, 0, 0), 0, 0xFF, 1));  // cmp byte, FF
    pNotCompiled[1] = EmitJcc(CC_NE);
    Emit(Load64(R11, Field(kNativeImage)));
    Emit(EncodeRM(0x85, 1, R11, Operand::Reg(R11), W64));  // test r11, r11
    pNotCompiled[2] = EmitJcc(CC_E);
    Emit(Load32(R11, Operand::Mem(R11, RAX, 0, 0)));  // r11d = entry offset
    Emit(EncodeRM(0x85, 1, R11, Operand::Reg(R11), 0));
    pNotCompiled[3] = EmitJcc(CC_E);
    Emit(Load64(RAX, Field(kNativeBase)));
    Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
    pNotCompiled[4] = EmitJcc(CC_E);
    // The stub past its saves, which this code's own are: rax += offset.
    Emit(Lea(RAX, Operand::Mem(RAX, R11, 0, kEntrySaveBytes), W64));
    Emit(EncodeRM(0xFF, 1, 4, Operand::Reg(RAX)));  // jmp rax: the stub takes over

    // Other segment: FLAG_FAR_JUMP and the new segment.
    BeginCold();
    CodePos pOther = GetPosition();
    Emit(Store32(Field(kIpHandle), RDX));
    // Code bound before: its entry is taken here instead of after the exit;
    // otherwise FLAG_FAR_JUMP is raised.
    EmitTransferEntry(true);
    CodePos pBack = EmitImm(EncodeJump());
    // Fault: nothing changed; the interpreter resumes at the return.
    CodePos pFaultCode = GetPosition();
    EmitRaiseFlags(VCSMirel2Processor::FLAG_READ_FAULT);
    EmitExit(m_nInstructionAddress == UINT32_MAX ? -1 : int64_t(m_nInstructionAddress));
    EndCold();

    PatchBranch(pOtherSegment, pOther);
    PatchBranch(pFault, pFaultCode);
    CodePos pEnd = GetPosition();
    PatchBranch(pBack, pEnd);
    for (CodePos p : pNotCompiled) {
        PatchBranch(p, pEnd);
    }
    // The end follows: the compiler places the exit here.
}

bool X86GenericAssembler::EmitTransferEntry(bool bFar) {
    // Nothing is held in host registers here: the transfer wrote them back.
    std::vector<CodePos> toRaise;
    std::vector<CodePos> toExit;
    using FarBinding = Context::FAR_BINDING;
    constexpr auto kEntryTarget = int32_t(offsetof(FarBinding, entryTarget));
    constexpr auto kEntryOffset = int32_t(offsetof(FarBinding, entryOffset));
    // eax = the flags with the global requests, as the pass's end reads them.
    Emit(Load32(RAX, Field(kFlags)));
    Emit(MovImm64(RDX,
                  uint64_t(reinterpret_cast<uintptr_t>(&VCSMirel2Processor::maskGlobalInterrupt))));
    Emit(EncodeRM(0x0B, 1, RAX, Operand::Mem(RDX, 0)));  // or eax, [rdx]
    (bFar ? toRaise : toExit).push_back(EmitJcc(CC_NE));
    // The interpreter's 0xFF instruction at ipOffset: the same checks, then
    // its routine, entered as a return within the segment enters it. With
    // bKeep, r10 is the kept binding just taken, and the entry found is
    // noted in it for the next transfer to the same offset.
    const auto emitEntryChecks = [&](bool bKeep) {
        Emit(Load32(RAX, Field(kIpOffset)));  // eax = offset (zero-extended)
        Emit(Load32(R11, Field(kCodeSize)));
        Emit(AluImm(ALU_CMP, Operand::Reg(R11), 4, 0));
        toExit.push_back(EmitJcc(CC_B));
        Emit(AluImm(ALU_SUB, Operand::Reg(R11), 4, 0));
        Emit(EncodeRM(0x3B, 1, RAX, Operand::Reg(R11), 0));  // cmp eax, r11d
        toExit.push_back(EmitJcc(CC_A));
        Emit(Load64(R11, Field(kCodeImage)));
        Emit(EncodeRM(0x80, 1, 7, Operand::Mem(R11, RAX, 0, 0), 0, 0xFF, 1));  // cmp byte, FF
        toExit.push_back(EmitJcc(CC_NE));
        Emit(Load64(R11, Field(kNativeOrigin)));
        Emit(EncodeRM(0x85, 1, R11, Operand::Reg(R11), W64));
        CodePos pNoOrigin = EmitJcc(CC_E);
        Emit(EncodeRM(0x80, 1, 7, Operand::Mem(R11, RAX, 0, 0), 0, 0xFF, 1));  // an FF before
        toExit.push_back(EmitJcc(CC_E));
        PatchBranch(pNoOrigin, GetPosition());
        Emit(Load64(R11, Field(kNativeImage)));
        Emit(EncodeRM(0x85, 1, R11, Operand::Reg(R11), W64));
        toExit.push_back(EmitJcc(CC_E));
        Emit(Load32(R11, Operand::Mem(R11, RAX, 0, 0)));  // r11d = entry offset
        Emit(EncodeRM(0x85, 1, R11, Operand::Reg(R11), 0));
        toExit.push_back(EmitJcc(CC_E));
        Emit(Load64(RAX, Field(kNativeBase)));
        Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));
        toExit.push_back(EmitJcc(CC_E));
        // The entry past its saves, which this code's own are: rax += offset.
        Emit(Lea(RAX, Operand::Mem(RAX, R11, 0, kEntrySaveBytes), W64));
        if (bKeep) {
            Emit(Load32(RDX, Field(kIpOffset)));
            Emit(Store32(Operand::Mem(R10, kEntryOffset), RDX));
            Emit(Store64(Operand::Mem(R10, kEntryTarget), RAX));
        }
        Emit(EncodeRM(0xFF, 1, 4, Operand::Reg(RAX)));  // jmp rax: the entry takes over
    };
    if (bFar) {
        // The far jump alone: the owner binds the new segment again (its
        // flag never raised), or declines with nothing changed.
        Emit(Load64(RAX, Field(kRebindFarJump)));
        Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));  // test rax, rax
        toRaise.push_back(EmitJcc(CC_E));
        // A kept binding that holds is taken here (as Context::
        // RebindKeptFarJump takes it); any doubt asks the owner.
        std::vector<CodePos> toOwner;
        Emit(MovImm64(
            RCX, uint64_t(reinterpret_cast<uintptr_t>(&VCSMirel2Processor::g_nMappingGeneration))));
        Emit(Load64(RCX, Operand::Mem(RCX, 0)));
        Emit(EncodeRM(0x3B, 1, RCX, Field(kFarGeneration), W64));  // cmp rcx, farGeneration
        toOwner.push_back(EmitJcc(CC_NE));
        constexpr auto kEntryHandle = int32_t(offsetof(FarBinding, handle));
        Emit(Load32(RDX, Field(kIpHandle)));
        Emit(Lea(R11, Field(kFarBindings), W64));
        Emit(EncodeRM(0x3B, 1, RDX, Operand::Mem(R11, kEntryHandle)));  // cmp edx, handle
        CodePos pFound = EmitJcc(CC_E);
        Emit(AluImm(ALU_ADD, Operand::Reg(R11), int32_t(sizeof(FarBinding))));
        Emit(EncodeRM(0x3B, 1, RDX, Operand::Mem(R11, kEntryHandle)));
        toOwner.push_back(EmitJcc(CC_NE));
        PatchBranch(pFound, GetPosition());
        Emit(EncodeRM(0x3B, 1, RCX, Operand::Mem(R11, int32_t(offsetof(FarBinding, generation))),
                      W64));
        toOwner.push_back(EmitJcc(CC_NE));
        Emit(Load64(RDX, Field(kVm)));
        Emit(EncodeRM(0x3B, 1, RDX, Operand::Mem(R11, int32_t(offsetof(FarBinding, vm))), W64));
        toOwner.push_back(EmitJcc(CC_NE));
        Emit(MovImm64(RDX, uint64_t(reinterpret_cast<uintptr_t>(&Context::DefaultTranslate))));
        Emit(EncodeRM(0x3B, 1, RDX, Field(kTranslate), W64));
        toOwner.push_back(EmitJcc(CC_NE));
        Emit(AluImm(ALU_CMP, Field(kTranslationVolatile), 0, 0));
        toOwner.push_back(EmitJcc(CC_NE));
        Emit(AluImm(ALU_CMP, Field(kStackHost), 0));
        toOwner.push_back(EmitJcc(CC_E));
        Emit(Load32(RDX, Field(RegisterOffset(8) + 4)));  // the stack's handle
        Emit(EncodeRM(0x3B, 1, RDX, Field(kStackHandle)));
        toOwner.push_back(EmitJcc(CC_NE));
        Emit(AluImm(ALU_CMP, Field(kRunState), int32_t(VCSMirel2Processor::RUN_RUNNING), 0));
        toOwner.push_back(EmitJcc(CC_NE));
        const std::pair<int32_t, int32_t> kFields[] = {
            {int32_t(offsetof(FarBinding, codeImage)), kCodeImage},
            {int32_t(offsetof(FarBinding, nativeImage)), kNativeImage},
            {int32_t(offsetof(FarBinding, nativeBase)), kNativeBase},
            {int32_t(offsetof(FarBinding, nativeOrigin)), kNativeOrigin},
        };
        for (const auto& [nFrom, nTo] : kFields) {
            Emit(Load64(RDX, Operand::Mem(R11, nFrom)));
            Emit(Store64(Field(nTo), RDX));
        }
        Emit(Load32(RDX, Operand::Mem(R11, int32_t(offsetof(FarBinding, codeSize)))));
        Emit(Store32(Field(kCodeSize), RDX));
        // The entry this binding led to last time, when the target is the
        // same offset: the images are the binding's, so the checks of the
        // 0xFF instruction answer as they did then.
        Emit(Load32(RAX, Field(kIpOffset)));
        Emit(EncodeRM(0x3B, 1, RAX, Operand::Mem(R11, kEntryOffset)));  // cmp eax, entryOffset
        CodePos pNotKept = EmitJcc(CC_NE);
        Emit(Load64(RAX, Operand::Mem(R11, kEntryTarget)));
        Emit(EncodeRM(0x85, 1, RAX, Operand::Reg(RAX), W64));  // test rax, rax
        CodePos pNoTarget = EmitJcc(CC_E);
        Emit(EncodeRM(0xFF, 1, 4, Operand::Reg(RAX)));  // jmp rax: the entry takes over
        PatchBranch(pNotKept, GetPosition());
        PatchBranch(pNoTarget, GetPosition());
        Emit(MovRR(R10, R11, true));
        emitEntryChecks(true);
        for (CodePos p : toOwner) {
            PatchBranch(p, GetPosition());
        }
        Emit(MovRR(RDI, RBX));
        Emit(EncodeRM(0xFF, 1, 2, Operand::Reg(RAX)));       // call rax
        Emit(EncodeRM(0x84, 1, RAX, Operand::Reg(RAX), 0));  // test al, al
        toRaise.push_back(EmitJcc(CC_E));
    }
    emitEntryChecks(false);
    // A far jump that the code does not take itself leaves with its flag,
    // as the interpreter's transfer raises it.
    for (CodePos p : toRaise) {
        PatchBranch(p, GetPosition());
    }
    if (!toRaise.empty()) {
        EmitRaiseFlags(VCSMirel2Processor::FLAG_FAR_JUMP);
    }
    for (CodePos p : toExit) {
        PatchBranch(p, GetPosition());
    }
    return true;
}

CodePos X86GenericAssembler::CallRegister(uint32_t r, uint32_t nReturnAddress) {
    FlushRegisters();
    // The target is read before the push, which may change it (sp); rsi
    // keeps it (the push uses rax, rcx, rdx and r11).
    LoadRegister(RSI, r);
    CodePos pFixup = PushReturnAddress(nReturnAddress);
    Emit(Store32(Field(kIpOffset), RSI));
    Emit(MovRR(RDX, RSI));
    Emit(ShiftImm(SHIFT_SHR, RDX, 32));
    Emit(EncodeRM(0x3B, 1, RDX, Field(kIpHandle)));  // cmp edx, ipHandle
    CodePos pOther = EmitJcc(CC_NE);
    EmitTransferEntry(false);
    EmitExit(-1);
    PatchBranch(pOther, GetPosition());
    Emit(Store32(Field(kIpHandle), RDX));
    EmitTransferEntry(true);
    return pFixup;
}

CodePos X86GenericAssembler::PushReturnAddress(uint32_t nReturnAddress) {
    FlushRegisters();
    CodePos pFixup = EmitStackSlots(-8, 1);
    // eax = new sp low word, rcx = host address of the slot.
    Emit(AluImm(ALU_SUB, Operand::Reg(RAX), 8, 0));
    StoreStackPointerLow();
    Emit(EncodeRM(0x03, 1, RCX, Field(kStackHost), W64));  // add rcx, host
    Emit(EncodeRM(0xC7, 1, 0, Operand::Mem(RCX, 0), 0, int64_t(nReturnAddress), 4));
    Emit(Load32(RDX, Field(kIpHandle)));
    Emit(Store32(Operand::Mem(RCX, 4), RDX));
    RegisterWritten(8);
    NoteStackPointerInEax();
    MoveStackRoom(-8);
    return pFixup;
}

CodePos X86GenericAssembler::EmitStackSlots(int32_t nDelta, uint32_t nSlots) {
    LoadStackPointerLow();
    Emit(MovRR(RCX, RAX, false));
    Emit(EncodeRM(0x2B, 1, RCX, Operand::Mem(RBX, kStackBase)));
    if (nDelta != 0) {
        Emit(AluImm(ALU_ADD, Operand::Reg(RCX), nDelta, 0));
    }
    const int64_t nLow = nDelta;
    const int64_t nHigh = int64_t(nDelta) + 8 * int64_t(nSlots);
    if (nSlots != 0 && m_bStackRoom && nLow >= m_nStackRoomLow && nHigh <= m_nStackRoomHigh) {
        m_nStackRoomInstruction = m_nInstructionAddress;
        return nullptr;
    }
    Emit(Load32(R11, Operand::Mem(RBX, kStackSize)));
    if (nSlots == 0) {
        Emit(EncodeRM(0x3B, 1, RCX, Operand::Reg(R11), W64));  // cmp rcx, r11
        return EmitImm(EncodeJcc(CC_AE));
    }
    Emit(Lea(RDX, Operand::Mem(RCX, int32_t(8 * nSlots))));
    Emit(EncodeRM(0x3B, 1, RDX, Operand::Reg(R11), W64));  // cmp rdx, r11
    CodePos pFixup = EmitImm(EncodeJcc(CC_A));
    NoteStackRoom(nLow, nHigh);
    return pFixup;
}

CodePos X86GenericAssembler::EmitStackRoomAgain() {
    if (!m_bStackRoom) {
        return nullptr;
    }
    // As EmitStackSlots checks the slots: ecx = the offset of sp + low in
    // the segment (32 bits), the span's end against the size (64 bits).
    X86GenericAssembler::LoadRegister(RAX, 8, true);
    Emit(MovRR(RCX, RAX, false));
    Emit(EncodeRM(0x2B, 1, RCX, Field(kStackBase)));  // sub ecx, base
    if (m_nStackRoomLow != 0) {
        Emit(AluImm(ALU_ADD, Operand::Reg(RCX), m_nStackRoomLow, 0));
    }
    Emit(Load32(R11, Field(kStackSize)));
    Emit(Lea(RDX, Operand::Mem(RCX, m_nStackRoomHigh - m_nStackRoomLow)));
    Emit(EncodeRM(0x3B, 1, RDX, Operand::Reg(R11), W64));  // cmp rdx, r11
    return EmitImm(EncodeJcc(CC_A));
}

CodePos X86GenericAssembler::CheckStackRoom(int32_t nLow, int32_t nHigh) {
    if (nHigh <= nLow || int64_t(nHigh) - nLow >= (int64_t(1) << 20)) {
        return nullptr;
    }
    if (m_bStackRoom && nLow >= m_nStackRoomLow && nHigh <= m_nStackRoomHigh) {
        m_nStackRoomInstruction = m_nInstructionAddress;
        return nullptr;
    }
    FlushRegisters();
    LoadStackPointerLow();
    Emit(MovRR(RCX, RAX, false));
    Emit(EncodeRM(0x2B, 1, RCX, Operand::Mem(RBX, kStackBase)));
    if (nLow != 0) {
        Emit(AluImm(ALU_ADD, Operand::Reg(RCX), nLow, 0));
    }
    Emit(Load32(R11, Operand::Mem(RBX, kStackSize)));
    Emit(Lea(RDX, Operand::Mem(RCX, nHigh - nLow)));
    Emit(EncodeRM(0x3B, 1, RDX, Operand::Reg(R11), W64));  // cmp rdx, r11
    CodePos pFixup = EmitImm(EncodeJcc(CC_A));
    NoteStackRoom(nLow, nHigh);
    NoteStackPointerInEax();
    return pFixup;
}

bool X86GenericAssembler::PushCallFrame(uint32_t nReturnAddress, uint32_t nFirst, uint32_t nCount,
                                        bool bFrame) {
    const int32_t nBytes = 8 + 8 * int32_t(nCount);
    if (nCount == 0 || nCount > 32 || nFirst + nCount > 256 ||
        (nFirst <= 8 && nFirst + nCount > 8) || !m_bStackRoom || -nBytes < m_nStackRoomLow ||
        m_nStackRoomHigh < 0) {
        return false;
    }
    FlushRegisters();
    m_nStackRoomInstruction = m_nInstructionAddress;
    // rcx = the host address of the byte at sp (its offset lies in the
    // segment with the room below it: no wrap).
    LoadStackPointerLow();
    Emit(MovRR(RCX, RAX, false));
    Emit(EncodeRM(0x2B, 1, RCX, Field(kStackBase)));       // sub ecx, base
    Emit(EncodeRM(0x03, 1, RCX, Field(kStackHost), W64));  // add rcx, host
    // The return record, then the registers where one push of them puts
    // them (the first lowest).
    Emit(EncodeRM(0xC7, 1, 0, Operand::Mem(RCX, -8), 0, int64_t(nReturnAddress), 4));
    Emit(Load32(RDX, Field(kIpHandle)));
    Emit(Store32(Operand::Mem(RCX, -4), RDX));
    for (uint32_t i = 0; i < nCount; ++i) {
        LoadRegister(RDX, nFirst + i);
        Emit(Store64(Operand::Mem(RCX, -nBytes + int32_t(8 * i)), RDX));
    }
    Emit(AluImm(ALU_SUB, Operand::Reg(RAX), nBytes, 0));
    StoreStackPointerLow();  // rdx = the whole new sp
    if (bFrame) {
        StoreRegister(9, RDX);
        RegisterWritten(9);
    }
    RegisterWritten(8);
    NoteStackPointerInEax();
    MoveStackRoom(-nBytes);
    return true;
}

void X86GenericAssembler::NoteStackRoom(int64_t nLow, int64_t nHigh) {
    // Past a check the bytes lie in the segment; two known ranges join as
    // the frame's checked bytes do (less than 1 MiB apart: no wrap between).
    int64_t nJoinedLow = nLow;
    int64_t nJoinedHigh = nHigh;
    if (m_bStackRoom) {
        nJoinedLow = std::min<int64_t>(nJoinedLow, m_nStackRoomLow);
        nJoinedHigh = std::max<int64_t>(nJoinedHigh, m_nStackRoomHigh);
    }
    if (!m_bStackRoom || nJoinedHigh - nJoinedLow >= (int64_t(1) << 20)) {
        nJoinedLow = nLow;
        nJoinedHigh = nHigh;
    }
    if (nJoinedHigh - nJoinedLow < (int64_t(1) << 20)) {
        m_bStackRoom = true;
        m_nStackRoomLow = int32_t(nJoinedLow);
        m_nStackRoomHigh = int32_t(nJoinedHigh);
        m_nStackRoomInstruction = m_nInstructionAddress;
    }
}

void X86GenericAssembler::MoveStackRoom(int32_t nMove) {
    if (!m_bStackRoom || m_nStackRoomInstruction != m_nInstructionAddress) {
        m_bStackRoom = false;
        return;
    }
    const int64_t nLow = int64_t(m_nStackRoomLow) - nMove;
    const int64_t nHigh = int64_t(m_nStackRoomHigh) - nMove;
    if (nLow < -(int64_t(1) << 30) || nHigh > (int64_t(1) << 30)) {
        m_bStackRoom = false;
        return;
    }
    m_nStackRoomLow = int32_t(nLow);
    m_nStackRoomHigh = int32_t(nHigh);
}

CodePos X86GenericAssembler::Push(uint32_t nFirst, uint32_t nCount, bool bRange) {
    FlushRegisters();
    CodePos pFixup = EmitStackSlots(-int32_t(8 * nCount), nCount);
    Emit(EncodeRM(0x03, 1, RCX, Field(kStackHost), W64));  // rcx = host address
    // A single push stores the register's value from before the push (the
    // stack pointer's old value when it pushes r8); a range push, of one
    // register or several, stores the registers after the stack pointer
    // moved (the new sp when its range holds r8).
    const bool bBefore = nCount == 1 && !bRange;
    if (bBefore) {
        LoadRegister(RDX, nFirst);
        Emit(Store64(Operand::Mem(RCX, 0), RDX));
    }
    if (nCount != 0) {
        Emit(AluImm(ALU_SUB, Operand::Reg(RAX), int32_t(8 * nCount), 0));
        StoreStackPointerLow();
    }
    if (!bBefore) {
        for (uint32_t i = 0; i < nCount; ++i) {
            LoadRegister(RDX, nFirst + i);
            Emit(Store64(Operand::Mem(RCX, int32_t(8 * i)), RDX));
        }
    }
    RegisterWritten(8);
    NoteStackPointerInEax();
    MoveStackRoom(-int32_t(8 * nCount));
    return pFixup;
}

bool X86GenericAssembler::PushTwo(uint32_t a, uint32_t b, CodePos* pFixup) {
    FlushRegisters();
    // [sp - 16, sp) lies in the segment exactly when each push's slot does.
    *pFixup = EmitStackSlots(-16, 2);
    Emit(EncodeRM(0x03, 1, RCX, Field(kStackHost), W64));  // rcx = host address
    LoadRegister(RDX, a);
    Emit(Store64(Operand::Mem(RCX, 8), RDX));
    LoadRegister(RDX, b);
    Emit(Store64(Operand::Mem(RCX, 0), RDX));
    Emit(AluImm(ALU_SUB, Operand::Reg(RAX), 16, 0));
    StoreStackPointerLow();
    RegisterWritten(8);
    NoteStackPointerInEax();
    MoveStackRoom(-16);
    return true;
}

bool X86GenericAssembler::PushRun(const std::vector<std::pair<uint32_t, uint32_t>>& pushes,
                                  CodePos* pFixup) {
    *pFixup = nullptr;
    uint32_t nSlots = 0;
    for (const auto& push : pushes) {
        if (push.second == 0 || push.first + push.second > 256 ||
            (push.first <= 8 && push.first + push.second > 8)) {
            return false;
        }
        nSlots += push.second;
    }
    if (nSlots == 0 || nSlots > 4096) {
        return false;
    }
    FlushRegisters();
    const int32_t nBytes = int32_t(8 * nSlots);
    // [sp - bytes, sp) lies in the segment exactly when each push's slots do.
    *pFixup = EmitStackSlots(-nBytes, nSlots);
    Emit(EncodeRM(0x03, 1, RCX, Field(kStackHost), W64));  // rcx = host address
    // The first push's slots are the highest.
    int32_t nOffset = nBytes;
    for (const auto& push : pushes) {
        nOffset -= int32_t(8 * push.second);
        for (uint32_t i = 0; i < push.second; ++i) {
            LoadRegister(RDX, push.first + i);
            Emit(Store64(Operand::Mem(RCX, nOffset + int32_t(8 * i)), RDX));
        }
    }
    Emit(AluImm(ALU_SUB, Operand::Reg(RAX), nBytes, 0));
    StoreStackPointerLow();
    RegisterWritten(8);
    NoteStackPointerInEax();
    MoveStackRoom(-nBytes);
    return true;
}

CodePos X86GenericAssembler::Pop(uint32_t nFirst, uint32_t nCount) {
    FlushRegisters();
    CodePos pFixup = EmitStackSlots(0, nCount);
    Emit(EncodeRM(0x03, 1, RCX, Field(kStackHost), W64));
    for (uint32_t i = 0; i < nCount; ++i) {
        Emit(Load64(RDX, Operand::Mem(RCX, int32_t(8 * i))));
        StoreRegister(nFirst + i, RDX);
    }
    if (nCount != 0) {
        Emit(AluImm(ALU_ADD, Operand::Reg(RAX), int32_t(8 * nCount), 0));
        StoreStackPointerLow();
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        DiscardRegister(nFirst + i);
    }
    RegisterWritten(8);
    NoteStackPointerInEax();
    MoveStackRoom(int32_t(8 * nCount));
    return pFixup;
}

bool X86GenericAssembler::AdjustStack(int32_t nAmount, CodePos* pFixups) {
    FlushRegisters();
    // eax = the new low word of sp, ecx = its offset in the stack segment
    // (both 32-bit, wrapping as the interpreter's do).
    LoadStackPointerLow();
    Emit(AluImm(ALU_ADD, Operand::Reg(RAX), nAmount, 0, true));
    Emit(MovRR(RCX, RAX, false));
    Emit(EncodeRM(0x2B, 1, RCX, Field(kStackBase)));  // sub ecx, base
    // Inside the known stack room (its ends included) the new offset lies
    // in the segment: only the alignment is tested.
    if (!m_bStackRoom || nAmount < m_nStackRoomLow || nAmount > m_nStackRoomHigh) {
        Emit(EncodeRM(0x3B, 1, RCX, Field(kStackSize)));  // cmp ecx, size
        pFixups[0] = EmitImm(EncodeJcc(CC_A));
    }
    Emit(EncodeRM(0xF7, 1, 0, Operand::Reg(RCX), 0, 7, 4));  // test ecx, 7
    pFixups[1] = EmitImm(EncodeJcc(CC_NE));
    StoreStackPointerLow();
    // sp moved by a known amount: the room moves with it.
    const bool bRoom = m_bStackRoom;
    RegisterWritten(8);
    NoteStackPointerInEax();
    if (bRoom) {
        m_bStackRoom = true;
        m_nStackRoomInstruction = m_nInstructionAddress;
    }
    MoveStackRoom(nAmount);
    return true;
}

// ---------------------------------------------------------------------------
// Extension operations

void X86GenericAssembler::FloatFunction(uint32_t nSub, uint32_t d, uint32_t s) {
    Mirel2Assembler::FloatFunction(nSub, d, s);
    RegisterWritten(d);
}

void X86GenericAssembler::PackedInteger(uint32_t nSub, uint32_t d, uint32_t s, bool bPair) {
    Mirel2Assembler::PackedInteger(nSub, d, s, bPair);
    RegisterWritten(d);
    RegisterWritten(d + 1);
}

void X86GenericAssembler::PackedShiftImm(uint32_t nSub, uint32_t d, uint32_t s, uint32_t nValue,
                                         bool bPair) {
    Mirel2Assembler::PackedShiftImm(nSub, d, s, nValue, bPair);
    RegisterWritten(d);
    RegisterWritten(d + 1);
}

void X86GenericAssembler::VectorFloat(uint32_t nSub, uint32_t d, uint32_t s) {
    Mirel2Assembler::VectorFloat(nSub, d, s);
    RegisterWritten(d);
    RegisterWritten(d + 1);
}

void X86GenericAssembler::VectorExtra(uint32_t nSub, uint32_t a, uint32_t b, uint32_t nValue) {
    Mirel2Assembler::VectorExtra(nSub, a, b, nValue);
    RegisterWritten(a);
    RegisterWritten(a + 1);
    RegisterWritten(b);
    RegisterWritten(b + 1);
}

}  // namespace VCSMirel2JIT
