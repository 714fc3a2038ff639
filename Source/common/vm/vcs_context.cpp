/*
 * Holds the state of a VM execution context and the process-wide lock that stops running contexts.
 * A context maps object handles to host memory through a small table of its own or, for the locked
 * path, by asking the VM under its lock. Cached mappings go stale when memory moves, so a global
 * generation number is advanced whenever the world lock is taken or released. Requests from other
 * threads arrive as atomic flag bits, raised after the state they announce. The contexts are also
 * kept in a process-wide list, so their native-site keys can be withdrawn together.
 */
#include "common/vm/vcs_context.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/vm/vcs_module.h"
#include "common/vm/vcs_object_heap.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vcs_virtual_machine.h"
#include "platform/core/debug_output.h"

namespace VCSMirel2Processor {

// FLAG_STOP_THE_WORLD stays set in this mask while countAssertLocked is above zero; both change
// under HolderSection.
uint32_t maskGlobalInterrupt = 0;
// vcsAssertLock waits for this count to reach zero before it lets its caller go on.
uint32_t countRuningContext = 0;
uint32_t countAssertLocked = 0;

namespace {

SSystem::SSignalEvent* UnlockedEvent() {
    // A function-local static is created once, on first use, even when threads race for it. The
    // event is not deleted, so threads still running at process exit can use it.
    static SSystem::SSignalEvent* s_p = [] {
        auto* p = new SSystem::SSignalEvent();
        p->Create(false);
        return p;
    }();
    return s_p;
}

SSystem::SSignalEvent* LeaveEvent() {
    static SSystem::SSignalEvent* s_p = [] {
        auto* p = new SSystem::SSignalEvent();
        p->Create(false);
        return p;
    }();
    return s_p;
}

SSystem::SCriticalSection* QuickLockSection() {
    static auto* s_p = new SSystem::SCriticalSection();
    return s_p;
}

SSystem::SCriticalSection* AtomicSection() {
    static auto* s_p = new SSystem::SCriticalSection();
    return s_p;
}

// Whether every change of the object's memory passes through the VM's own
// buffer operations (which note it): the VM's buffer classes themselves,
// not classes derived from them elsewhere.
bool IsStableMapping(VCSMirel2::VirtualMachine* pVM, uint32_t hObject) {
    VCSMirel2::Object* pObject = pVM->GetObject(hObject);
    // An unknown handle counts as not stable, the cautious answer for DefaultTranslate.
    if (pObject == nullptr) {
        return false;
    }
    const VSLRuntimeClass* pClass = pObject->GetRuntimeClass();
    return pClass == &VCSMirel2::BufferObject::m_RuntimeClass ||
           pClass == &VCSMirel2::DualBufferObject::m_RuntimeClass ||
           pClass == &VCSMirel2::HeapBufferObject::m_RuntimeClass ||
           pClass == &VCSMirel2::ThreadObject::m_RuntimeClass;
}

std::atomic_ref<uint32_t> Atomic(uint32_t& n) {
    return std::atomic_ref<uint32_t>(n);
}

}  // namespace

// Starts at 1, so a stored generation of 0 does not match a current one.
std::atomic<uint64_t> g_nMappingGeneration{1};

// With constinit these objects are set up before any dynamic initialisation and are given just a
// function address, so static constructors elsewhere do not depend on initialisation order.
constinit const SSystem::SProcessGlobal<SSystem::SSignalEvent> signalUnlocked(&UnlockedEvent);
constinit const SSystem::SProcessGlobal<SSystem::SSignalEvent> signalLeave(&LeaveEvent);
constinit const SSystem::SProcessGlobal<SSystem::SCriticalSection> mutexQuickLock(
    &QuickLockSection);
constinit const SSystem::SProcessGlobal<SSystem::SCriticalSection> mutexGlobalAtomic(
    &AtomicSection);

namespace {

// Every context of the process, so that a change of the bindings can take
// their native-site keys back (Context::ForgetNativeSiteKeys).
std::mutex& ContextListLock() {
    static auto* s_pLock = new std::mutex();
    return *s_pLock;
}

std::vector<Context*>& ContextList() {
    static auto* s_pList = new std::vector<Context*>();
    return *s_pList;
}

}  // namespace

Context::Context() {
    // Clears fields that Initialize does not set, such as vm and errorMessage, which the
    // destructor frees. It also means Context must not gain virtual functions or members with
    // constructors of their own, since their state would be wiped.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    Initialize(0, 0);
    // Joining the list comes last, so ForgetNativeSiteKeys does not meet a half-initialised
    // context.
    std::lock_guard<std::mutex> lock(ContextListLock());
    ContextList().push_back(this);
}

Context::~Context() {
    {
        std::lock_guard<std::mutex> lock(ContextListLock());
        std::vector<Context*>& list = ContextList();
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == this) {
                // The last entry fills the gap, so list order is not kept: removing A from A, B, C
                // leaves C, B.
                list[i] = list.back();
                list.pop_back();
                break;
            }
        }
    }
    delete[] errorMessage;
}

void Context::ForgetNativeSiteKeys() {
    // Held for the whole walk, so no listed context can finish its destructor while its key is
    // being written.
    std::lock_guard<std::mutex> lock(ContextListLock());
    for (Context* c : ContextList()) {
        std::atomic_ref<uint64_t>(c->nativeSiteKey).store(0, std::memory_order_seq_cst);
    }
}

void Context::ForgetNativeSiteKey() {
    std::atomic_ref<uint64_t>(nativeSiteKey).store(0, std::memory_order_relaxed);
}

void Context::Initialize(uint32_t nStackOffset, uint32_t hStack) {
    InitRegisters();
    // The handle sits in the upper half and the offset in the lower: stack 0x02000001 with offset
    // 0x1000 gives 0x0200000100001000. AttachStack splits it the same way.
    regs[REG_SP] = (uint64_t(hStack) << 32) | nStackOffset;
    ipHandle = 0x01000000;
    flags = 0;
    sysCallNumber = 0;
    runState = RUN_FINISHED;
    codeImage = nullptr;
    nativeImage = nullptr;
    nativeBase = nullptr;
    nativeOrigin = nullptr;
    codeSize = 0;
    std::memset(farBindings, 0, sizeof(farBindings));
    farGeneration = 0;
    translate = &DefaultTranslate;
    translateLocked = &DefaultTranslateLocked;
    NoteAttachChange();
    std::memset(&stackSegment, 0, sizeof(stackSegment));
    ClearCaches();
    // Each context gets its own copies of the tables, so SetInstructionRoutine can replace a
    // handler without affecting other contexts.
    std::memcpy(loaders, s_mainLoaders, sizeof(loaders));
    std::memcpy(storers, s_mainStorers, sizeof(storers));
    std::memcpy(handlers, s_mainHandlers, sizeof(handlers));
    ForgetNativeSiteKey();
}

void Context::SetInstructionRoutine(uint8_t nOpcode, InstructionRoutine pfnRoutine) {
    handlers[nOpcode] = pfnRoutine;
    ForgetNativeSiteKey();
}

void Context::InitRegisters() {
    std::memset(regs, 0, sizeof(regs));
    regs[REG_ONE] = 1;
    regs[REG_FILL] = 0xFFFFFFFFFFFFFFFFull;
    regs[REG_FFFFFFFF] = 0x00000000FFFFFFFFull;
    regs[REG_FFFF] = 0xFFFF;
    regs[REG_FF] = 0xFF;
    // The bit pattern of the double 1.0; the next constant is the double nearest to pi. Both are
    // stored as raw bits because registers are 64-bit integers.
    regs[REG_DOUBLE_ONE] = 0x3FF0000000000000ull;
    regs[REG_PI] = 0x400921FB54442D18ull;
}

void NoteMappingChange() {
    g_nMappingGeneration.fetch_add(1, std::memory_order_seq_cst);
}

uint64_t GetMappingGeneration() {
    return g_nMappingGeneration.load(std::memory_order_seq_cst);
}

void Context::ClearCaches() {
    NoteAttachChange();
    // DefaultTranslate only ever sets this mark, so clearing the caches is what takes it back.
    translationVolatile = 0;
    std::memset(readCache, 0, sizeof(readCache));
    std::memset(writeCache, 0, sizeof(writeCache));
    std::memset(compilerCache, 0, sizeof(compilerCache));
    std::memset(translationTable, 0, sizeof(translationTable));
    translationValid = 0;
}

void* Context::GetHostPointer(uint32_t nOffset, uint32_t hObject, uint32_t nLength) {
    BUFFER_INFO info{};
    if (translateLocked == nullptr || translateLocked(this, info, nOffset, hObject) == 0) {
        return nullptr;
    }
    int32_t nDelta = int32_t(nOffset - info.m_nBase);
    // The sum is made in 64 bits so a huge length cannot wrap. With base 0x100 and size 0x40,
    // offset 0x130 gives delta 0x30: length 0x10 just fits, 0x11 is refused.
    if (nDelta < 0 || uint64_t(uint32_t(nDelta)) + nLength > info.m_nSize) {
        return nullptr;
    }
    return static_cast<uint8_t*>(info.m_pHost) + nDelta;
}

BUFFER_INFO* Context::DefaultTranslate(Context* pContext, BUFFER_INFO& info, uint32_t,
                                       uint32_t hObject) {
    // Picks one of 32 slots, mixing in the high handle bits: 0x01000003 gives 3 ^ 8 = 11, while
    // 0x02000003 gives 3 ^ 16 = 19. Handles that share a slot evict each other.
    uint32_t i = (hObject ^ (hObject >> 21)) & 31;
    BUFFER_INFO& entry = pContext->translationTable[i];
    // The valid bit is needed besides the handle, because a zeroed slot would otherwise match
    // handle 0.
    if ((pContext->translationValid & (1u << i)) == 0 || entry.m_nHandle != hObject) {
        if (pContext->vm == nullptr) {
            info.m_nSize = 0;
            return nullptr;
        }
        entry.m_nHandle = hObject;
        if (pContext->vm->GetMemoryInfo(entry, hObject) == 0) {
            // The slot's handle has already been overwritten, so the slot must be marked empty or
            // the next lookup would accept a failed entry.
            pContext->translationValid &= ~(1u << i);
            info.m_nSize = 0;
            return nullptr;
        }
        pContext->translationValid |= 1u << i;
        if (pContext->translationVolatile == 0 && !IsStableMapping(pContext->vm, hObject)) {
            pContext->translationVolatile = 1;
        }
    }
    // The caller gets a copy, which stays intact when another handle later takes over the slot.
    info = entry;
    return &info;
}

int Context::DefaultTranslateLocked(Context* pContext, BUFFER_INFO& info, uint32_t,
                                    uint32_t hObject) {
    VCSMirel2::VirtualMachine* pVM = pContext->vm;
    if (pVM == nullptr) {
        info.m_nSize = 0;
        return 0;
    }
    // This path skips the translation table and asks the VM each time. The lock covers only the
    // query, so the returned host pointer is not protected against later moves.
    pVM->Lock();
    info.m_nHandle = hObject;
    int nFound = pVM->GetMemoryInfo(info, hObject);
    pVM->Unlock();
    if (nFound == 0) {
        info.m_nSize = 0;
    }
    return nFound;
}

uint32_t Context::SetRunState(uint32_t nState) {
    uint32_t nOld;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        // The context's own thread stores its run state without the lock.
        nOld = std::atomic_ref<uint32_t>(runState).exchange(nState, std::memory_order_seq_cst);
    }
    // Raised after the state is stored, so a thread that sees the flag also finds the new state.
    RaiseFlags(FLAG_RUN_STATE_CHANGED);
    return nOld;
}

void Context::SleepFrames(int64_t nCount) {
    // Set before the state becomes RUN_SLEEPING, so whoever observes that state finds the count in
    // place.
    sleepFrames = nCount;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        std::atomic_ref<uint32_t>(runState).store(RUN_SLEEPING, std::memory_order_seq_cst);
    }
    RaiseFlags(FLAG_RUN_STATE_CHANGED);
}

void Context::SetErrorMessage(const char16_t* pwszText) {
    if (pwszText == nullptr) {
        delete[] errorMessage;
        errorMessage = nullptr;
        ClearFlags(FLAG_ERROR_MESSAGE);
        return;
    }
    // The copy is made before the old one goes, so the text may be the
    // stored one itself.
    size_t n = 0;
    while (pwszText[n] != 0) {
        ++n;
    }
    // One extra unit holds the terminator: for "abc" n is 3 and four units are copied. The context
    // owns this copy; the caller keeps its own text.
    auto* pCopy = new char16_t[n + 1];
    std::memcpy(pCopy, pwszText, (n + 1) * sizeof(char16_t));
    delete[] errorMessage;
    errorMessage = pCopy;
    RaiseFlags(FLAG_ERROR_MESSAGE);
}

void Context::DumpRegisters() {
    Platform::DebugOutputFormat("ip=%08X:%08X\n", ipHandle, ipOffset);
    // Prints 64 rows of four registers, each as high half, colon, low half; the last row ends at
    // r255.
    for (int r = 0; r < 256; r += 4) {
        Platform::DebugOutputFormat("r%d=%08X:%08X r%d=%08X:%08X r%d=%08X:%08X r%d=%08X:%08X\n", r,
                                    uint32_t(regs[r] >> 32), uint32_t(regs[r]), r + 1,
                                    uint32_t(regs[r + 1] >> 32), uint32_t(regs[r + 1]), r + 2,
                                    uint32_t(regs[r + 2] >> 32), uint32_t(regs[r + 2]), r + 3,
                                    uint32_t(regs[r + 3] >> 32), uint32_t(regs[r + 3]));
    }
}

void Context::AttachCodeImage(uint32_t hCode, const uint8_t* pImage, uint32_t nSize,
                              const uint8_t* pNativeImage, const uint8_t* pNativeBase,
                              const uint8_t* pNativeOrigin) {
    ipHandle = hCode;
    codeImage = pImage;
    // A null image forces the size to 0, whatever the caller passed.
    codeSize = pImage != nullptr ? nSize : 0;
    nativeImage = pNativeImage;
    nativeBase = pNativeBase;
    nativeOrigin = pNativeOrigin;
}

bool Context::AttachModuleCode(const VCSMirel2::ExecutableModule& module) {
    VCSMirel2::DualBufferObject* pCode = module.GetCodeImage();
    BUFFER_INFO info{};
    // A non-zero base is refused because AttachCodeImage takes no base: offset 0 must lie at the
    // host pointer. On failure the previous attachment stays as it was.
    if (module.GetModuleIndex() < 0 || pCode == nullptr || pCode->GetBufferInfo(info) == 0 ||
        info.m_pHost == nullptr || info.m_nBase != 0) {
        return false;
    }
    const uint8_t* pRegion = module.GetNativeRegion();
    const auto* pEntries = static_cast<const uint8_t*>(pCode->GetSubBuffer(0));
    // Module index 5 becomes handle 0x01000005. The three native pointers are passed only when the
    // module has a native region; otherwise all are null.
    AttachCodeImage(
        0x01000000u | uint32_t(module.GetModuleIndex()), static_cast<const uint8_t*>(info.m_pHost),
        info.m_nSize, pRegion != nullptr ? pEntries : nullptr, pRegion,
        pRegion != nullptr ? static_cast<const uint8_t*>(pCode->GetSubBuffer(1)) : nullptr);
    return true;
}

bool Context::AttachStack() {
    uint32_t hStack = uint32_t(regs[REG_SP] >> 32);
    NoteAttachChange();
    std::memset(&stackSegment, 0, sizeof(stackSegment));
    if (translateLocked == nullptr ||
        translateLocked(this, stackSegment, uint32_t(regs[REG_SP]), hStack) == 0 ||
        stackSegment.m_pHost == nullptr) {
        // Also covers a translation that succeeds without a host pointer, where the size could be
        // non-zero.
        stackSegment.m_nSize = 0;
        return false;
    }
    return true;
}

void Context::RaiseFlags(uint32_t nBits) {
    // An atomic OR keeps bits that other threads set at the same moment; a plain read and write
    // could lose them.
    Atomic(flags).fetch_or(nBits, std::memory_order_seq_cst);
}

void Context::ClearFlags(uint32_t nBits) {
    Atomic(flags).fetch_and(~nBits, std::memory_order_seq_cst);
}

uint32_t Context::GetFlags() const {
    return std::atomic_ref<const uint32_t>(flags).load(std::memory_order_acquire);
}

}  // namespace VCSMirel2Processor

using namespace VCSMirel2Processor;

namespace {

// Guards the holder count together with the mask bit, so that a release that
// empties the count cannot clear the bit a new holder has just set.
SSystem::SCriticalSection& HolderSection() {
    static auto* s_p = new SSystem::SCriticalSection();
    return *s_p;
}

}  // namespace

namespace {

// How often the calling thread holds the stop-the-world lock now.
thread_local uint32_t t_nWorldHolds = 0;

}  // namespace

bool vcsHoldsWorldLock() {
    return t_nWorldHolds != 0;
}

void vcsAssertLock() {
    ++t_nWorldHolds;
    {
        SSystem::SCriticalSectionLock lock(HolderSection());
        if (std::atomic_ref<uint32_t>(countAssertLocked).fetch_add(1, std::memory_order_seq_cst) ==
            0) {
            // Only the first holder resets the event, and it does so before the mask bit appears,
            // so a thread that sees the bit and then waits does not meet an old signal.
            signalUnlocked->ResetSignal();
        }
        std::atomic_ref<uint32_t>(maskGlobalInterrupt)
            .fetch_or(FLAG_STOP_THE_WORLD, std::memory_order_seq_cst);
    }
    std::atomic_ref<uint32_t> running(countRuningContext);
    // The calling thread must not itself be counted as running, or this loop would not end. The
    // bounded wait rechecks the count, so a missed signal costs a delay and not a hang.
    while (running.load(std::memory_order_seq_cst) != 0) {
        if (signalLeave->Wait(10) == SSystem::SWAIT_SIGNALED) {
            signalLeave->ResetSignal();
        }
    }
    // The holder may move memory now.
    NoteMappingChange();
}

void vcsAssertUnlock() {
    if (t_nWorldHolds != 0) {
        --t_nWorldHolds;
    }
    // The generation moves on before the stop bit is cleared, so contexts that resume see that
    // older mappings are out of date.
    NoteMappingChange();
    SSystem::SCriticalSectionLock lock(HolderSection());
    if (countAssertLocked == 0) {
        return;  // not held: nothing to release
    }
    uint32_t nBefore =
        std::atomic_ref<uint32_t>(countAssertLocked).fetch_sub(1, std::memory_order_seq_cst);
    // fetch_sub returns the count before the subtraction. With two holders the first release sees
    // 2 and leaves the world stopped; the second sees 1 and ends the stop.
    if (nBefore == 1) {
        std::atomic_ref<uint32_t>(maskGlobalInterrupt)
            .fetch_and(~uint32_t(FLAG_STOP_THE_WORLD), std::memory_order_seq_cst);
        // Signalled after the bit is cleared, so a woken thread does not find this stop still in
        // force.
        signalUnlocked->SetSignal();
    }
}
