#include "common/vm/vcs_context_shell.h"

#include <atomic>
#include <cstring>

#include "common/system/s_synchronism.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_virtual_machine.h"
#include "platform/core/debug_output.h"
#include "platform/thread/thread.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2Processor::ContextShell, "VCSMirel2Processor::ContextShell",
                      VSLObject)

namespace VCSMirel2Processor {

const char16_t* const g_pwszInvalidInstructionPointer = u"命令ポインタが不正です";
const char16_t* const g_pwszNoVirtualMachine = u"仮想マシンが見つかりません";
const char16_t* const g_pwszStackOverflow = u"スタックオーバーフローが発生しました";
const char16_t* const g_pwszInvalidVirtualObject = u"invalid object to call virtual function";
const char16_t* const g_pwszInvalidVirtualIndex = u"invalid index to call virtual function";

namespace {

// The bits that end a pass for a service or a fault of the low group.
constexpr uint32_t kServiceBits = 0xF000000F;
// The bits of the fault group.
constexpr uint32_t kFaultBits = 0x0FFFFFF0;
// The bits another thread raises at any time, outside any pass: a pass's
// start keeps them, so that a request made while the last pass was being
// served (a system call, a native, a far jump) stops the next one.
constexpr uint32_t kRequestBits = FLAG_INTERRUPT_REQUEST;

// The messages of the fault bits, in the order they are looked at. A
// misaligned stack pointer is a fault like the others: it is raised into VM
// code rather than ending the thread without a word.
struct FLAG_MESSAGE {
    uint32_t m_nFlag;
    const char16_t* m_pwszText;
};
constexpr FLAG_MESSAGE kFaultMessages[] = {
    {FLAG_READ_FAULT, u"メモリ読み込み例外が発生しました"},
    {FLAG_WRITE_FAULT, u"メモリ書き出し例外が発生しました"},
    {FLAG_STACK_OVERFLOW, u"スタックオーバーフロー例外が発生しました"},
    {FLAG_INVALID_INSTRUCTION, u"不正な命令が実行されました"},
    {FLAG_ZERO_DIVISION, u"ゼロ除算例外が発生しました"},
    {FLAG_STACK_MISALIGNED, u"スタックポインタ境界例外が発生しました"},
};
constexpr FLAG_MESSAGE kServiceMessages[] = {
    {FLAG_STACK_GROW, u"処理されないスタック拡張例外が発生しました"},
    {FLAG_FAR_JUMP, u"処理されない far jump 例外が発生しました"},
    {FLAG_OBJECT_MODE, u"object mode 例外が発生しました"},
    {FLAG_SYSTEM_CALL, u"処理されないシステムコール例外が発生しました"},
};

uint32_t LoadMask() {
    return std::atomic_ref<uint32_t>(maskGlobalInterrupt).load(std::memory_order_seq_cst);
}

void SetLow(uint64_t& r, uint32_t nLow) {
    r = (r & 0xFFFFFFFF00000000ull) | nLow;
}

size_t TextLength(const char16_t* p) {
    size_t n = 0;
    while (p[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace

ContextShell::ContextShell() {
    rebindFarJump = &ContextShell::RebindFarJumpOf;
}

uint32_t ContextShell::GetRunState() const {
    return std::atomic_ref<const uint32_t>(runState).load(std::memory_order_seq_cst);
}

void ContextShell::StoreFlags(uint32_t nValue) {
    std::atomic_ref<uint32_t>(flags).store(nValue, std::memory_order_seq_cst);
}

void ContextShell::StartPassFlags(uint32_t nValue) {
    std::atomic_ref<uint32_t> word(flags);
    uint32_t nOld = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(nOld, (nOld & kRequestBits) | nValue,
                                       std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
}

void ContextShell::StoreRunState(uint32_t nState) {
    std::atomic_ref<uint32_t>(runState).store(nState, std::memory_order_seq_cst);
}

int ContextShell::AttachCode() {
    // The translations of the last attachment hold while no mapping changed
    // since and none came from an object outside the VM's own buffers (as
    // ResumeAttached keeps them): a pass that only moves to another module's
    // code, as a call of a function compiled on its own does, keeps them.
    const uint64_t nGeneration = GetMappingGeneration();
    const bool bKeepTranslations = m_bAttached && nGeneration == m_nAttachedGeneration &&
                                   translate == &Context::DefaultTranslate &&
                                   translationVolatile == 0 && vm != nullptr;
    m_bAttached = false;
    farGeneration = 0;
    if (!bKeepTranslations) {
        ClearCaches();
    }
    codeImage = nullptr;
    nativeImage = nullptr;
    nativeBase = nullptr;
    nativeOrigin = nullptr;
    codeSize = 0;
    uint32_t nFlags = FLAG_FAR_JUMP;  // no code: the pass ends at once
    if (FindKeptCode(nGeneration)) {
        nFlags = 0;
    } else if (vm != nullptr) {
        const uint8_t* pRegion = nullptr;
        bool bStandard = false;
        vm->Lock();
        VCSMirel2::Object* pCode = vm->GetObject(ipHandle);
        // A module's compiled code: its entry table leads into the module's
        // native code region, which the module holds.
        if (pCode != nullptr && (ipHandle >> 24) == VCSMirel2::VM_TABLE_CODE) {
            if (auto* pStandard = vslDynamicCast<VCSMirel2::StandardVM>(vm)) {
                bStandard = true;
                const VCSMirel2::ExecutableModule* pModule =
                    pStandard->GetModule(ipHandle & 0xFFFFFFu);
                if (pModule != nullptr &&
                    static_cast<VCSMirel2::Object*>(pModule->GetCodeImage()) == pCode) {
                    pRegion = pModule->GetNativeRegion();
                }
            }
        }
        vm->Unlock();
        BUFFER_INFO info{};
        info.m_nHandle = ipHandle;
        if (pCode != nullptr && pCode->GetBufferInfo(info) != 0 && info.m_pHost != nullptr &&
            info.m_nBase == 0) {
            codeImage = static_cast<const uint8_t*>(info.m_pHost);
            codeSize = info.m_nSize;
            // The entry table is bound; without a native code region (the
            // compiler has not run) a native entry is refused as an invalid
            // instruction.
            nativeImage = static_cast<const uint8_t*>(pCode->GetSubBuffer(0));
            if (pRegion != nullptr && nativeImage != nullptr) {
                nativeBase = pRegion;
                nativeOrigin = static_cast<const uint8_t*>(pCode->GetSubBuffer(1));
            }
            nFlags = 0;
            if (bStandard) {
                KeepCode(nGeneration);
            }
        }
    }
    // Every bit of the previous pass is dropped here, but for a request
    // another thread made meanwhile; a run-state change it made is raised
    // again so it is not lost either.
    StartPassFlags(nFlags);
    if (GetRunState() != RUN_RUNNING) {
        RaiseFlags(FLAG_RUN_STATE_CHANGED);
    }
    NoteAttachChange();
    std::memset(&stackSegment, 0, sizeof(stackSegment));
    uint32_t hStack = uint32_t(regs[REG_SP] >> 32);
    if (translate == nullptr ||
        translate(this, stackSegment, uint32_t(regs[REG_SP]), hStack) == nullptr) {
        stackSegment.m_nSize = 0;
        return 0;
    }
    if (codeImage != nullptr && stackSegment.m_pHost != nullptr) {
        m_bAttached = true;
        m_nAttachedGeneration = nGeneration;
        farGeneration = nGeneration;
        m_hAttachedCode = ipHandle;
        m_pAttachedImage = codeImage;
    }
    return 1;
}

bool ContextShell::ResumeAttached() {
    if (!m_bAttached || vm == nullptr || translate != &Context::DefaultTranslate ||
        GetMappingGeneration() != m_nAttachedGeneration || stackSegment.m_pHost == nullptr ||
        stackSegment.m_nHandle != uint32_t(regs[REG_SP] >> 32)) {
        return false;
    }
    // The code bound last by AttachCode or RebindFarJump, or by a far jump
    // that took a kept entry in place.
    if ((ipHandle != m_hAttachedCode || codeImage != m_pAttachedImage) &&
        !IsKeptCodeBound(m_nAttachedGeneration)) {
        return false;
    }
    if (translationVolatile != 0) {
        ClearCaches();
    }
    // As AttachCode leaves the flag word (it is mostly 0 already here).
    if ((GetFlags() & ~kRequestBits) != 0) {
        StartPassFlags(0);
    }
    if (GetRunState() != RUN_RUNNING) {
        RaiseFlags(FLAG_RUN_STATE_CHANGED);
    }
    return true;
}

uint32_t ContextShell::Execute() {
    if (GetRunState() == RUN_SLEEPING && CountDownSleep() == SLEEP_CONTINUES) {
        return 0;
    }
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        StoreRunState(RUN_RUNNING);
    }
    // Set when the last pass ended in a system call that left nothing
    // behind: the next pass may keep what AttachCode bound.
    bool bAfterSystemCall = false;
    // Whether m_bStandardTables holds for this run: the routine tables are
    // looked at with the first attachment and again after host code ran
    // (a system call, a global lock, an interrupt); a pass that ended only
    // in a far jump or a stack growth keeps the answer.
    bool bTablesKnown = false;
    for (;;) {
        uint32_t f;
        if ((LoadMask() & FLAG_STOP_THE_WORLD) != 0) {
            f = LoadMask();
        } else {
            // A pass resumed after a system call keeps the answer.
            if (!bAfterSystemCall || !ResumeAttached()) {
                AttachCode();
                if (!bTablesKnown) {
                    m_bStandardTables = HasStandardTables();
                    bTablesKnown = true;
                }
            }
            f = ExecuteCoreWith(m_bStandardTables);
        }
        bAfterSystemCall = false;
        if ((f & kServiceBits) != 0) {
            if ((f & (FLAG_STOP_THE_WORLD | FLAG_SYSTEM_CALL | FLAG_INTERRUPT_REQUEST)) != 0) {
                bTablesKnown = false;
            }
            if ((f & FLAG_STOP_THE_WORLD) != 0) {
                f = OnGlobalLock(f);
                if (f == 0) {
                    continue;
                }
            }
            if ((f & FLAG_SYSTEM_CALL) != 0) {
                f = OnSystemCall(f);
                if (f == 0) {
                    bAfterSystemCall = true;
                    continue;
                }
            }
            if ((f & FLAG_STACK_GROW) != 0) {
                f = OnStackGrow(f);
            }
            if ((f & FLAG_FAR_JUMP) != 0) {
                f = OnFarJump(f);
            }
            if ((f & FLAG_RUN_STATE_CHANGED) != 0) {
                ClearFlags(FLAG_RUN_STATE_CHANGED);
                f &= ~uint32_t(FLAG_RUN_STATE_CHANGED);
            }
            if ((f & FLAG_INTERRUPT_REQUEST) != 0) {
                f = OnInterruptRequest(f);
            }
            if (GetRunState() != RUN_RUNNING) {
                return f;
            }
        }
        if (f != 0) {
            return f;
        }
    }
}

const char16_t* ContextShell::Run() {
    for (;;) {
        uint32_t f = Execute();
        const char16_t* m = GetExceptionMessage(f);
        if (m != nullptr) {
            const char16_t* r = RaiseException(m);
            if (r != nullptr) {
                return r;
            }
        } else {
            if ((f & kServiceBits) != 0) {
                return nullptr;
            }
            if (GetRunState() == RUN_SUSPENDED && WaitWhileSuspended() == 2) {
                return nullptr;
            }
        }
        if (GetRunState() != RUN_RUNNING) {
            return nullptr;
        }
    }
}

const char16_t* ContextShell::GetExceptionMessage(uint32_t nFlags) {
    if ((nFlags & kFaultBits) != 0) {
        for (const FLAG_MESSAGE& m : kFaultMessages) {
            if ((nFlags & m.m_nFlag) != 0) {
                return m.m_pwszText;
            }
        }
        if ((nFlags & FLAG_ERROR_MESSAGE) != 0) {
            return errorMessage;
        }
        return nullptr;
    }
    for (const FLAG_MESSAGE& m : kServiceMessages) {
        if ((nFlags & m.m_nFlag) != 0) {
            return m.m_pwszText;
        }
    }
    return nullptr;
}

const char16_t* ContextShell::RaiseException(const char16_t* pwszMessage) {
    uint64_t nXp = regs[REG_XP];
    const auto* pFrame =
        static_cast<const uint8_t*>(GetHostPointer(uint32_t(nXp), uint32_t(nXp >> 32), 16));
    if (pFrame == nullptr) {
        return pwszMessage;
    }
    uint32_t nHandlerOffset;
    uint32_t nHandlerHandle;
    std::memcpy(&nHandlerOffset, pFrame, 4);
    std::memcpy(&nHandlerHandle, pFrame + 4, 4);
    uint64_t v = 0;
    if (pwszMessage != nullptr && vm != nullptr) {
        size_t nLength = TextLength(pwszMessage);
        auto* pBuffer = new VCSMirel2::BufferObject();
        if (pBuffer != nullptr) {
            uint32_t nBytes = uint32_t((nLength + 1) * sizeof(char16_t));
            if (pBuffer->Allocate(nBytes, 0) == 0) {
                std::memcpy(pBuffer->GetData(), pwszMessage, nBytes);
                vcsAssertLock();
                v = vm->AddObject(pBuffer, VCSMirel2::VM_HEAP_KIND_LOCAL);
                vcsAssertUnlock();
            } else {
                delete pBuffer;
            }
        }
    }
    regs[REG_EXCEPTION] = EXCEPTION_CODE_MESSAGE;
    regs[REG_EXCEPTION + 1] = v;
    regs[REG_EXCEPTION + 2] = 0;
    regs[REG_EXCEPTION + 3] = 0;
    ipOffset = nHandlerOffset;
    if (nHandlerHandle != ipHandle) {
        ipHandle = nHandlerHandle;
        RaiseFlags(FLAG_FAR_JUMP);
    }
    return nullptr;
}

uint32_t ContextShell::WaitWhileSuspended() {
    while (GetRunState() == RUN_SUSPENDED) {
        Platform::Sleep(10);
    }
    return 0;
}

uint32_t ContextShell::CountDownSleep() {
    if (sleepFrames < 0) {
        return SLEEP_CONTINUES;
    }
    if (sleepFrames > 0) {
        --sleepFrames;
    }
    return sleepFrames > 0 ? SLEEP_CONTINUES : SLEEP_OVER;
}

const char16_t* ContextShell::CallFunction(uint32_t nOffset, uint32_t hFunction,
                                           const uint64_t* pArgs, uint32_t nCount) {
    if (const char16_t* m = PushValues(pArgs, nCount)) {
        return m;
    }
    const uint64_t nReturn = CALL_RETURN_SENTINEL;
    if (const char16_t* m = PushValues(&nReturn, 1)) {
        return m;
    }
    ipOffset = nOffset;
    ipHandle = hFunction;
    const char16_t* m = Run();
    if (m != nullptr) {
        if (vm != nullptr) {
            vm->ReportUnhandledException(this, m);
        }
        return m;
    }
    if (GetRunState() == RUN_FINISHED) {
        SetLow(regs[REG_SP], uint32_t(regs[REG_SP]) + nCount * 8);
    }
    return nullptr;
}

const char16_t* ContextShell::FindVirtual(uint32_t nObjectOffset, uint32_t hObject, uint32_t nIndex,
                                          uint32_t& nOffset, uint32_t& hFunction) {
    const void* pObject = GetHostPointer(nObjectOffset, hObject, 8);
    if (pObject == nullptr) {
        Platform::DebugOutputFormat("invalid object %08X:%08X to call virtual #%d\n", hObject,
                                    nObjectOffset, int(nIndex));
        return g_pwszInvalidVirtualObject;
    }
    uint64_t nTable;
    std::memcpy(&nTable, pObject, 8);
    const void* pEntry = GetHostPointer(uint32_t(nTable) + nIndex * 8, uint32_t(nTable >> 32), 8);
    if (pEntry == nullptr) {
        Platform::DebugOutputFormat("invalid index %08X:%08X to call virtual #%d\n", hObject,
                                    nObjectOffset, int(nIndex));
        return g_pwszInvalidVirtualIndex;
    }
    uint64_t nFunction;
    std::memcpy(&nFunction, pEntry, 8);
    nOffset = uint32_t(nFunction);
    hFunction = uint32_t(nFunction >> 32);
    return nullptr;
}

const char16_t* ContextShell::CallVirtual(uint32_t nObjectOffset, uint32_t hObject, uint32_t nIndex,
                                          const uint64_t* pArgs, uint32_t nCount) {
    uint32_t nOffset = 0;
    uint32_t hFunction = 0;
    if (const char16_t* pwszError =
            FindVirtual(nObjectOffset, hObject, nIndex, nOffset, hFunction)) {
        return pwszError;
    }
    return CallFunction(nOffset, hFunction, pArgs, nCount);
}

const char16_t* ContextShell::PushValues(const uint64_t* pValues, uint32_t nCount) {
    if (nCount > 0x7FFFFFF) {
        return g_pwszStackOverflow;
    }
    void* p = nullptr;
    if (const char16_t* m = AllocateStack(p, int32_t(nCount))) {
        return m;
    }
    if (nCount != 0) {
        std::memcpy(p, pValues, size_t(nCount) * 8);
    }
    return nullptr;
}

const char16_t* ContextShell::PushData(uint32_t& nCountOut, const void* pData, uint32_t nBytes) {
    nCountOut = 0;
    uint32_t n = uint32_t((uint64_t(nBytes) + 7) / 8);
    if (n > 0x7FFFFFF) {
        return g_pwszStackOverflow;
    }
    void* p = nullptr;
    if (const char16_t* m = AllocateStack(p, int32_t(n))) {
        return m;
    }
    if (n != 0) {
        std::memset(p, 0, size_t(n) * 8);
        std::memcpy(p, pData, nBytes);
    }
    nCountOut = n;
    return nullptr;
}

const char16_t* ContextShell::PushString(uint32_t& nCountOut, const char16_t* pwszText,
                                         int32_t nLength) {
    size_t n = pwszText != nullptr ? TextLength(pwszText) : 0;
    if (nLength < 0) {
        nLength = n > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(n);
    }
    if (nLength == 0 || n == 0) {
        const char16_t zero = 0;
        return PushData(nCountOut, &zero, sizeof(zero));
    }
    if (n >= 0x7FFFFFFF / sizeof(char16_t)) {
        nCountOut = 0;
        return g_pwszStackOverflow;
    }
    return PushData(nCountOut, pwszText, uint32_t((n + 1) * sizeof(char16_t)));
}

const char16_t* ContextShell::AllocateStack(void*& pHost, int32_t nCount) {
    if (nCount <= 0) {
        return nullptr;
    }
    uint32_t nBytes = uint32_t(nCount) * 8;
    uint32_t nLow = uint32_t(regs[REG_SP]) - nBytes;
    SetLow(regs[REG_SP], nLow);
    uint32_t hStack = uint32_t(regs[REG_SP] >> 32);
    void* p = GetHostPointer(nLow, hStack, nBytes);
    if (p != nullptr) {
        pHost = p;
        return nullptr;
    }
    if ((OnStackGrow(FLAG_STACK_GROW) & FLAG_STACK_OVERFLOW) != 0) {
        return g_pwszStackOverflow;
    }
    p = GetHostPointer(nLow, hStack, nBytes);
    pHost = p;
    return p != nullptr ? nullptr : g_pwszStackOverflow;
}

uint32_t ContextShell::ReleaseStack(int32_t nCount) {
    uint32_t nBytes = uint32_t(nCount) * 8;
    SetLow(regs[REG_SP], uint32_t(regs[REG_SP]) + nBytes);
    return nBytes;
}

uint32_t ContextShell::OnGlobalLock(uint32_t nFlags) {
    signalLeave->SetSignal();
    if (vm != nullptr) {
        vm->WaitWhileRunning(this, signalUnlocked.operator->(), 0xFFFFFFFF);
    } else {
        while (GetRunState() == RUN_RUNNING &&
               signalUnlocked->Wait(10) != SSystem::SWAIT_SIGNALED) {
        }
    }
    return (nFlags | GetFlags()) & ~uint32_t(FLAG_STOP_THE_WORLD);
}

uint32_t ContextShell::OnSystemCall(uint32_t nFlags) {
    ClearFlags(FLAG_SYSTEM_CALL);
    nFlags &= ~uint32_t(FLAG_SYSTEM_CALL);
    const char16_t* m;
    if (vm == nullptr) {
        m = g_pwszNoVirtualMachine;
    } else {
        // The arguments are the slots from sp upward; how many of them the
        // native reads the VM knows, and checks, once it has bound it.
        uint32_t nOffset = uint32_t(regs[REG_SP]) - stackSegment.m_nBase;
        if (stackSegment.m_pHost == nullptr || nOffset > stackSegment.m_nSize) {
            RaiseFlags(FLAG_READ_FAULT);
            return nFlags | GetFlags();
        }
        uint8_t* pSlots = static_cast<uint8_t*>(stackSegment.m_pHost) + nOffset;
        // Natives read their slots as 64-bit words: a stack pointer off the
        // slot grid is the stack-alignment fault, as after add.sp, and the
        // native is not called.
        if ((reinterpret_cast<uintptr_t>(pSlots) & (alignof(uint64_t) - 1)) != 0) {
            RaiseFlags(FLAG_STACK_MISALIGNED);
            return nFlags | GetFlags();
        }
        m = vm->SystemCall(this, sysCallNumber, reinterpret_cast<uint64_t*>(pSlots));
    }
    if (m == nullptr) {
        return nFlags | GetFlags();
    }
    SetErrorMessage(m);
    return nFlags | FLAG_ERROR_MESSAGE;
}

bool ContextShell::FindKeptCode(uint64_t nGeneration) {
    if (vm == nullptr) {
        return false;
    }
    for (const FAR_BINDING& kept : farBindings) {
        if (kept.generation == nGeneration && kept.handle == ipHandle && kept.vm == vm) {
            codeImage = kept.codeImage;
            codeSize = kept.codeSize;
            nativeImage = kept.nativeImage;
            nativeBase = kept.nativeBase;
            nativeOrigin = kept.nativeOrigin;
            return true;
        }
    }
    return false;
}

bool ContextShell::IsKeptCodeBound(uint64_t nGeneration) const {
    for (const FAR_BINDING& kept : farBindings) {
        if (kept.generation == nGeneration && kept.handle == ipHandle && kept.vm == vm &&
            kept.codeImage == codeImage) {
            return true;
        }
    }
    return false;
}

void ContextShell::KeepCode(uint64_t nGeneration) {
    // The handle of a call's end from the host is never code.
    if (ipHandle == 0xFFFFFFFF) {
        return;
    }
    FAR_BINDING& kept = farBindings[m_nNextKept];
    m_nNextKept ^= 1;
    kept.generation = nGeneration;
    kept.vm = vm;
    kept.codeImage = codeImage;
    kept.codeSize = codeSize;
    kept.nativeImage = nativeImage;
    kept.nativeBase = nativeBase;
    kept.nativeOrigin = nativeOrigin;
    kept.handle = ipHandle;
    kept.entryTarget = nullptr;
    kept.entryOffset = 0;
    kept.entryReserved = 0;
}

bool ContextShell::RebindFarJumpOf(Context* pContext) {
    // Installed only by the constructor: the context is a shell's.
    return static_cast<ContextShell*>(pContext)->RebindFarJump();
}

bool ContextShell::RebindFarJump() {
    // The return that ends a call from the host is OnFarJump's to finish.
    // The two halves are read as the native code has just written them, one
    // at a time: one read of both would wait for the two writes to leave
    // the store buffer.
    const uint32_t nHandle =
        std::atomic_ref<const uint32_t>(ipHandle).load(std::memory_order_relaxed);
    if (nHandle == 0xFFFFFFFF &&
        std::atomic_ref<const uint32_t>(ipOffset).load(std::memory_order_relaxed) == 0xFFFFFFFF) {
        return false;
    }
    // AttachCode's conditions for keeping the translations, and those of
    // ResumeAttached for keeping the stack object's translation as it is
    // (the same object, no mapping change since it was translated), hold
    // while farGeneration is the attachment's.
    if (!m_bAttached || farGeneration != m_nAttachedGeneration || vm == nullptr ||
        !RebindKeptFarJump()) {
        return false;
    }
    m_hAttachedCode = nHandle;
    m_pAttachedImage = codeImage;
    return true;
}

uint32_t ContextShell::OnFarJump(uint32_t nFlags) {
    if (ipOffset == 0xFFFFFFFF && ipHandle == 0xFFFFFFFF) {
        StoreRunState(RUN_FINISHED);
        ClearFlags(FLAG_FAR_JUMP);
        return nFlags & ~uint32_t(FLAG_FAR_JUMP);
    }
    // Code bound before without a mapping change since: AttachCode binds it
    // again from what it kept.
    for (const FAR_BINDING& kept : farBindings) {
        if (vm != nullptr && kept.handle == ipHandle && kept.vm == vm &&
            kept.generation == GetMappingGeneration()) {
            ClearFlags(FLAG_FAR_JUMP);
            return nFlags & ~uint32_t(FLAG_FAR_JUMP);
        }
    }
    if (vm != nullptr) {
        vm->Lock();
        VCSMirel2::Object* pCode = vm->GetObject(ipHandle);
        vm->Unlock();
        // The object must hold code AttachCode can bind: one without memory
        // would end every pass at once as a far jump again, for ever.
        BUFFER_INFO info{};
        info.m_nHandle = ipHandle;
        if (pCode != nullptr && pCode->GetBufferInfo(info) != 0 && info.m_pHost != nullptr &&
            info.m_nBase == 0) {
            ClearFlags(FLAG_FAR_JUMP);
            return nFlags & ~uint32_t(FLAG_FAR_JUMP);
        }
    }
    SetErrorMessage(g_pwszInvalidInstructionPointer);
    ClearFlags(FLAG_FAR_JUMP);
    return (nFlags | FLAG_ERROR_MESSAGE) & ~uint32_t(FLAG_FAR_JUMP);
}

uint32_t ContextShell::OnInterruptRequest(uint32_t nFlags) {
    if (vm != nullptr) {
        return vm->OnInterruptRequest(this, nFlags);
    }
    ClearFlags(FLAG_INTERRUPT_REQUEST);
    return nFlags & ~uint32_t(FLAG_INTERRUPT_REQUEST);
}

}  // namespace VCSMirel2Processor
