// The standard VM's modules, threads, host calls, waits and state.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/system/s_file.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"
#include "common/system/s_tick_count.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_thread.h"

namespace VCSMirel2 {

namespace {

// Runs a virtual machine's life from start to shutdown: it places code modules into numbered
// slots, gives host code threads to call into them, and writes the whole state to a file or reads
// it back. One slot number ties together a module's table entry, its images and their handles; the
// constant here is the upper part of a code handle, so slot 2 is run under 0x01000002. Host calls
// go through one shared thread guarded by the global mutex, or through pooled threads that run
// without it. Where both locks are needed, the global mutex is taken before the VM's lock.
constexpr uint32_t kCodeTable = 0x01000000;

// Holds the VM's lock for a scope, so early returns release it too. The lock has to be re-entrant
// for its owner: Shutdown holds one of these around Reset, which takes another.
class VMLock {
public:
    explicit VMLock(VirtualMachine* pVM) : m_pVM(pVM) { m_pVM->Lock(); }
    ~VMLock() { m_pVM->Unlock(); }
    VMLock(const VMLock&) = delete;
    VMLock& operator=(const VMLock&) = delete;

private:
    VirtualMachine* m_pVM;
};

// Waits without a time limit. Taken before the VM's lock, as in LockHostThread; a thread doing it
// the other way round could deadlock with one doing it this way.
void TakeGlobalMutex() {
    SSystem::g_mutexGlobal->Wait(-1);
}

void ReleaseGlobalMutex() {
    SSystem::g_mutexGlobal->Release();
}

// Writes the low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01. A
// short write gives false.
bool WriteU32(SSystem::SFileInterface* pFile, uint32_t n) {
    uint8_t b[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    return pFile->Write(b, 4) == 4;
}

// Reverses WriteU32. On a short read n is left as it was, so a caller must not use it after false.
bool ReadU32(SSystem::SFileInterface* pFile, uint32_t& n) {
    uint8_t b[4];
    if (pFile->Read(b, 4) != 4) {
        return false;
    }
    // Each byte is widened before its shift; as a promoted signed int, a top byte of 0x80 or more
    // would not fit after a shift by 24.
    n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

// Count, then per name its length in UTF-16 units and the units (little
// endian); a missing name is the length 0xFFFFFFFF.
int WriteNameTable(SSystem::SFileInterface* pFile, const NameTable& names) {
    if (!WriteU32(pFile, names.GetCount())) {
        return 1;
    }
    for (uint32_t i = 0; i < names.GetCount(); ++i) {
        // A null name still gets its entry in the file, otherwise the names after it would be read
        // back under lower indexes.
        const SSystem::SString* pName = names.GetName(i);
        if (pName == nullptr) {
            if (!WriteU32(pFile, 0xFFFFFFFFu)) {
                return 1;
            }
            continue;
        }
        uint32_t nLength = pName->GetLength();
        if (!WriteU32(pFile, nLength)) {
            return 1;
        }
        SSystem::SArray<uint8_t> bytes;
        bytes.SetCount(nLength * 2);
        const char16_t* p = pName->GetText();
        // Splits each unit by hand to fix the byte order. The name "A" becomes 01 00 00 00 for the
        // length, then 41 00.
        for (uint32_t k = 0; k < nLength; ++k) {
            bytes[2 * k] = uint8_t(p[k]);
            bytes[2 * k + 1] = uint8_t(p[k] >> 8);
        }
        // An empty name is complete with its zero length, so no write of zero bytes is attempted.
        if (nLength != 0 && pFile->Write(bytes.GetData(), nLength * 2) != nLength * 2) {
            return 1;
        }
    }
    return 0;
}

// Appends the saved names in order, so each keeps its index; the index
// covers every name appended, also after a short read.
int ReadNames(SSystem::SFileInterface* pFile, NameTable& names);

int ReadNameTable(SSystem::SFileInterface* pFile, NameTable& names) {
    int nResult = ReadNames(pFile, names);
    names.RebuildIndex();
    return nResult;
}

int ReadNames(SSystem::SFileInterface* pFile, NameTable& names) {
    uint32_t nCount;
    if (!ReadU32(pFile, nCount)) {
        return 1;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t nLength;
        if (!ReadU32(pFile, nLength)) {
            return 1;
        }
        if (nLength == 0xFFFFFFFFu) {
            // A missing name comes back as an empty one: the difference is lost, but the position
            // stays occupied and later names keep their indexes.
            names.Append(u"");
            continue;
        }
        // Read in pieces, so a damaged length cannot ask for a huge block.
        std::u16string text;
        uint8_t piece[512];
        // The buffer holds 256 units of two bytes, so a length of 300 is read as 256 units and
        // then 44. A piece that comes up short ends the whole read, and the partial name is not
        // appended.
        for (uint32_t nLeft = nLength; nLeft != 0;) {
            uint32_t nUnits = nLeft < 256 ? nLeft : 256;
            if (pFile->Read(piece, nUnits * 2) != nUnits * 2) {
                return 1;
            }
            for (uint32_t k = 0; k < nUnits; ++k) {
                text.push_back(char16_t(piece[2 * k] | piece[2 * k + 1] << 8));
            }
            nLeft -= nUnits;
        }
        // Names are zero-terminated texts: a unit 0 ends the name.
        if (names.Append(text.c_str()) < 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

// --- life cycle ---

void StandardVM::Reset() {
    // One hold of the lock covers both the heap reset and the clearing of the pointers, so nobody
    // taking the lock in between can pick up a host or main thread that is already gone.
    VMLock lock(this);
    ResetObjectSpace(nullptr);
    // The VM's threads were objects of the thread heap.
    m_pHostThread = nullptr;
    m_pMainThread = nullptr;
    m_pool.SetCount(0);
}

// Creates the main thread, then the host thread, on clean heaps. The host thread is locked and
// released at once only because locking is what creates it.
void StandardVM::Initialize() {
    Reset();
    GetMainThread();
    UnlockHostThread(LockHostThread());
}

// Stops running threads first, and only then resets the heaps and empties the module table. The
// VM's lock is dropped around each abort, so the heaps can change while this loop runs.
void StandardVM::Shutdown() {
    Lock();
    for (ObjectHeap* pHeap : {&m_heapDefault, &m_heapShared}) {
        // The slot count is read again on each turn because the table may have grown while the
        // lock was released. Empty slots and other objects fail the cast and are passed over.
        for (uint32_t i = 0; i < pHeap->GetSlotCount(); ++i) {
            auto* pThread = dynamic_cast<VMThread*>(pHeap->GetAt(i));
            if (pThread != nullptr) {
                // An aborting thread may need the VM's lock itself.
                Unlock();
                pThread->AbortThread();
                Lock();
            }
        }
    }
    // A thread of the thread heap runs a system thread of its own only when
    // a loaded state left it inside a procedure; it is aborted as those
    // above, before the reset deletes it under the VM's lock (which its
    // system thread may be waiting for).
    for (uint32_t i = 0; i < m_heapThread.GetSlotCount(); ++i) {
        auto* pThread = dynamic_cast<ThreadObject*>(m_heapThread.GetAt(i));
        if (pThread != nullptr && pThread->GetSystemThread() != nullptr) {
            Unlock();
            pThread->AbortThread();
            Lock();
        }
    }
    m_pHostThread = nullptr;
    m_pMainThread = nullptr;
    m_pool.SetCount(0);
    // Released before waiting for the global mutex. LockHostThread holds that mutex while it asks
    // for the VM's lock, so keeping the lock here could leave both threads waiting for each other.
    Unlock();
    TakeGlobalMutex();
    {
        VMLock lock(this);
        Reset();
        m_modules.SetCount(0);
        RefreshTrustedCode();
    }
    ReleaseGlobalMutex();
}

// Detaching is a full shutdown of this VM; neither argument plays a part.
void StandardVM::DetachFromVM(VirtualMachine*, Context*) {
    Shutdown();
}

// An environment set on this VM wins; without one the base class supplies it.
SSystem::SEnvironment* StandardVM::GetEnvironment() {
    return m_pEnvironment != nullptr ? m_pEnvironment : VirtualMachine::GetEnvironment();
}

// The module in slot 0 decides for the whole VM. A zero in its header counts as not given and
// falls through to the base class, which is asked after the lock is released.
uint32_t StandardVM::GetInitialStackSize() {
    {
        VMLock lock(this);
        ExecutableModule* pModule = GetModule(0);
        if (pModule != nullptr && pModule->GetHeader().m_nInitialStackSize != 0) {
            return pModule->GetHeader().m_nInitialStackSize;
        }
    }
    return VirtualMachine::GetInitialStackSize();
}

// Follows the same rule as the stack size: slot 0's header value unless it is zero or the slot is
// empty.
uint32_t StandardVM::GetHeapSize() {
    {
        VMLock lock(this);
        ExecutableModule* pModule = GetModule(0);
        if (pModule != nullptr && pModule->GetHeader().m_nHeapSize != 0) {
            return pModule->GetHeader().m_nHeapSize;
        }
    }
    return VirtualMachine::GetHeapSize();
}

// Tries three sources in turn: the file system directly for an empty path or a standard stream
// name, the modules' own openers for reading, and finally the base class.
SSystem::SFileInterface* StandardVM::OpenFile(const char16_t* pwszPath, uint32_t nFlags) {
    // Null is compared as an empty text, since a string view must not be built from a null
    // pointer; Open still receives the caller's pointer.
    const std::u16string_view path = pwszPath != nullptr ? pwszPath : u"";
    if (path.empty() || path == u"<stdout>" || path == u"<stdin>") {
        auto* pFile = new SSystem::SFile();
        if (pFile->Open(pwszPath, nFlags) != 0) {
            delete pFile;
            return nullptr;
        }
        return pFile;
    }
    // A request with the write flag skips the modules. For reading, the slots are asked in order
    // and the first opener that delivers a file hides a file of the same path in later modules or
    // outside them.
    if ((nFlags & SSystem::SFILE_OPEN_WRITE) == 0) {
        VMLock lock(this);
        for (uint32_t i = 0; i < m_modules.GetLength(); ++i) {
            ExecutableModule* pModule = m_modules[i];
            SSystem::SFileOpener* pOpener = pModule != nullptr ? pModule->GetFileOpener() : nullptr;
            if (pOpener == nullptr) {
                continue;
            }
            if (SSystem::SFileInterface* pFile = pOpener->NewOpen(pwszPath, nFlags)) {
                return pFile;
            }
        }
    }
    return VirtualMachine::OpenFile(pwszPath, nFlags);
}

// Asks the modules first and stops at the first hit. The lock covers only the table walk; the base
// class is asked without it.
bool StandardVM::IsExistingFile(const char16_t* pwszPath) {
    bool bKnown = false;
    {
        VMLock lock(this);
        for (uint32_t i = 0; i < m_modules.GetLength() && !bKnown; ++i) {
            ExecutableModule* pModule = m_modules[i];
            SSystem::SFileOpener* pOpener = pModule != nullptr ? pModule->GetFileOpener() : nullptr;
            bKnown = pOpener != nullptr && pOpener->IsExistingFile(pwszPath);
        }
    }
    return bKnown || VirtualMachine::IsExistingFile(pwszPath);
}

// --- modules ---

ExecutableModule* StandardVM::GetModule(uint32_t nIndex) const {
    // An index past the end gives null just like an empty slot, so callers need a single test. No
    // lock is taken here.
    return nIndex < m_modules.GetLength() ? m_modules[nIndex] : nullptr;
}

// A negative index picks the first empty slot, or a new one at the end: with slots 0 and 2 filled,
// -1 gives slot 1. Any other index is used as it stands, and index 5 grows a table of 3 to 6
// entries.
void StandardVM::PlaceModule(ExecutableModule* pModule, int32_t nIndex) {
    VMLock lock(this);
    uint32_t nSlot;
    if (nIndex < 0) {
        nSlot = m_modules.GetLength();
        for (uint32_t i = 0; i < m_modules.GetLength(); ++i) {
            if (m_modules[i] == nullptr) {
                nSlot = i;
                break;
            }
        }
    } else {
        nSlot = uint32_t(nIndex);
    }
    // The image lists grow together with the module table, because the same slot number indexes
    // all of them.
    if (m_modules.GetLength() <= nSlot) {
        m_modules.SetCount(nSlot + 1);
        for (ObjectList& list : m_listModules) {
            list.SetCount(nSlot + 1);
        }
    }
    // Entered before the linking below, so the table handed to LinkImports already contains this
    // module.
    m_modules[nSlot] = pModule;
    // Class and native names become the VM's indexes, then the imports
    // resolve against the module table.
    pModule->Relocate(int32_t(nSlot), m_classNames, m_nativeNames);
    pModule->LinkImports(m_modules.GetData(), m_modules.GetLength());
    // Before any of its code runs: the native code compiler, when one is
    // registered, with range checks on and every processor feature allowed
    // (the environment's settings choose once it reads them).
    pModule->CompileNative(0, ~uint64_t(0));
    Object* images[4] = {pModule->GetCodeImage(), pModule->GetGlobalImage(),
                         pModule->GetConstImage(), pModule->GetSharedImage()};
    const uint32_t tables[4] = {VM_TABLE_CODE, VM_TABLE_GLOBAL, VM_TABLE_CONST, VM_TABLE_SHARE};
    for (int k = 0; k < 4; ++k) {
        // A module without one of the images leaves a null entry there, which keeps the slot
        // numbers of the lists aligned.
        m_listModules[k][nSlot] = images[k];
        if (images[k] != nullptr) {
            // The table number goes into the top byte and the slot below it. FindSymbolAt later
            // recognises a module by comparing this handle of its code image.
            images[k]->SetHandle(tables[k] << 24 | nSlot);
        }
    }
    pModule->SetModuleIndex(int32_t(nSlot));
    RefreshTrustedCode();
    VCSMirel2Processor::NoteMappingChange();
    // Reported last, when slot, handles and module index are all set. DetachModule mirrors this by
    // reporting before it clears them.
    OnModuleAttached(nSlot, pModule);
}

// Places the module, then runs its init functions in their listed order. The first error ends the
// run and is returned, with the module still in its slot. Without a thread the module is placed
// but no init function runs, and the result is null as for success.
const char16_t* StandardVM::AttachModuleOn(VMThread* pThread, ExecutableModule* pModule,
                                           int32_t nIndex) {
    if (pModule == nullptr) {
        return nullptr;
    }
    PlaceModule(pModule, nIndex);
    if (pThread == nullptr) {
        return nullptr;
    }
    // Can only be built after the placement, which chooses the slot when the index was negative.
    const uint32_t hCode = kCodeTable | uint32_t(pModule->GetModuleIndex());
    const ExecutableModule::OffsetArray& init = pModule->GetInitFunctions();
    for (uint32_t i = 0; i < init.GetLength(); ++i) {
        if (const char16_t* pwszError = pThread->RunFunction(init[i], hCode, nullptr, 0)) {
            return pwszError;
        }
    }
    return nullptr;
}

// The global mutex stays held from the placement to the last init function, so no other call on
// the host thread can run in between.
const char16_t* StandardVM::AttachModule(ExecutableModule* pModule, int32_t nIndex) {
    VMThread* pThread = LockHostThread();
    const char16_t* pwszError = AttachModuleOn(pThread, pModule, nIndex);
    UnlockHostThread(pThread);
    return pwszError;
}

// Undoes AttachModuleOn: the term functions run while the module is still in its slot, because
// their code is reached through it. If one reports an error, the rest are skipped and the module
// stays attached.
const char16_t* StandardVM::ReleaseModuleOn(VMThread* pThread, ExecutableModule* pModule) {
    if (pModule == nullptr) {
        return nullptr;
    }
    int32_t nIndex = pModule->GetModuleIndex();
    // A module that is not in the table has no code handle to run under, so its term functions are
    // skipped; DetachModule then ignores it as well.
    if (pThread != nullptr && nIndex >= 0 && GetModule(uint32_t(nIndex)) == pModule) {
        const uint32_t hCode = kCodeTable | uint32_t(nIndex);
        const ExecutableModule::OffsetArray& term = pModule->GetTermFunctions();
        for (uint32_t i = 0; i < term.GetLength(); ++i) {
            if (const char16_t* pwszError = pThread->RunFunction(term[i], hCode, nullptr, 0)) {
                return pwszError;
            }
        }
    }
    DetachModule(pModule);
    return nullptr;
}

const char16_t* StandardVM::ReleaseModule(ExecutableModule* pModule) {
    VMThread* pThread = LockHostThread();
    const char16_t* pwszError = ReleaseModuleOn(pThread, pModule);
    UnlockHostThread(pThread);
    return pwszError;
}

// Takes the module out of its slot without running its code or deleting it. The slot becomes empty
// and the table keeps its length, so other modules keep their handles. A second call finds the
// index -1 and does nothing.
void StandardVM::DetachModule(ExecutableModule* pModule) {
    if (pModule == nullptr) {
        return;
    }
    VMLock lock(this);
    int32_t nIndex = pModule->GetModuleIndex();
    if (nIndex < 0 || GetModule(uint32_t(nIndex)) != pModule) {
        return;
    }
    uint32_t nSlot = uint32_t(nIndex);
    OnModuleDetached(nSlot, pModule);
    m_modules[nSlot] = nullptr;
    for (ObjectList& list : m_listModules) {
        list[nSlot] = nullptr;
    }
    Object* images[4] = {pModule->GetCodeImage(), pModule->GetGlobalImage(),
                         pModule->GetConstImage(), pModule->GetSharedImage()};
    for (Object* p : images) {
        if (p != nullptr) {
            p->SetHandle(0);
        }
    }
    pModule->SetModuleIndex(-1);
    RefreshTrustedCode();
    VCSMirel2Processor::NoteMappingChange();
}

// Searches the modules in slot order, so the lowest slot wins when several have the name. A
// function at offset 0x40 in slot 1 yields handle 0x01000001 with offset 0x40; 0 means not found.
// The second parameter is not used.
uint64_t StandardVM::GetFunctionAddress(const char16_t* pwszName, const char16_t*) {
    if (pwszName == nullptr) {
        return 0;
    }
    VMLock lock(this);
    for (uint32_t i = 0; i < m_modules.GetLength(); ++i) {
        if (m_modules[i] == nullptr) {
            continue;
        }
        if (const ExecutableModule::FUNCTION_INFO* p = m_modules[i]->FindFunction(pwszName)) {
            return vcsMakePointer(kCodeTable | i, p->m_nCodeOffset);
        }
    }
    return 0;
}

// Returns 0 when a name was found and 1 otherwise; the result is filled in only on success.
int StandardVM::FindSymbolAt(SYMBOL_AT& result, uint32_t nOffset, uint32_t hCode) {
    VMLock lock(this);
    for (uint32_t i = 0; i < m_modules.GetLength(); ++i) {
        ExecutableModule* pModule = m_modules[i];
        if (pModule == nullptr || pModule->GetCodeImage() == nullptr ||
            pModule->GetCodeImage()->GetHandle() != hCode) {
            continue;
        }
        const ExecutableModule::FUNCTION_INFO* pInfo = nullptr;
        const char16_t* pwszName = pModule->FindFunctionAt(nOffset, &pInfo);
        // The handle has already matched, so the search ends here instead of trying further
        // modules.
        if (pwszName == nullptr) {
            return 1;
        }
        result.m_pModule = pModule;
        result.m_pFunction = pInfo;
        result.m_pwszName = pwszName;
        return 0;
    }
    return 1;
}

// --- threads and host calls ---

VMThread* StandardVM::CreateThread() {
    // The thread class is looked up by name among the registered constructors. If it is not
    // registered, there is no thread and callers get null.
    ObjectConstructor pfn = FindNewObjectFunction(u"SSystem::Thread");
    if (pfn == nullptr) {
        return nullptr;
    }
    Object* pObject = pfn(nullptr, 0);
    auto* pThread = dynamic_cast<VMThread*>(pObject);
    // An object of the wrong kind is deleted here, as nothing else refers to it yet.
    if (pThread == nullptr) {
        delete pObject;
    }
    return pThread;
}

// Called with the VM's lock held by the functions that create threads on demand.
VMThread* StandardVM::NewAttachedThread() {
    VMThread* pThread = CreateThread();
    if (pThread != nullptr) {
        pThread->AttachToVM(this);
    }
    return pThread;
}

// The test and the creation happen under one lock, so two callers cannot each create a main
// thread. After a failed creation the next call tries again.
VMThread* StandardVM::GetMainThread() {
    VMLock lock(this);
    if (m_pMainThread == nullptr) {
        m_pMainThread = NewAttachedThread();
    }
    return m_pMainThread;
}

// Returns with the global mutex still held, also when the thread is null, so each call needs its
// UnlockHostThread. The VM's lock is released on return.
VMThread* StandardVM::LockHostThread() {
    TakeGlobalMutex();
    VMLock lock(this);
    if (m_pHostThread == nullptr) {
        m_pHostThread = NewAttachedThread();
    }
    return m_pHostThread;
}

// Only the mutex matters here; the thread may be null and is not touched.
void StandardVM::UnlockHostThread(VMThread*) {
    ReleaseGlobalMutex();
}

// Hands out the thread returned last, or creates one when the pool is empty. The caller has it to
// itself until ReturnPooledThread.
VMThread* StandardVM::TakePooledThread() {
    {
        SSystem::SCriticalSection& cs = *SSystem::g_csmutexGlobal;
        cs.Lock();
        VMThread* pThread = nullptr;
        if (m_pool.GetLength() != 0) {
            pThread = m_pool[m_pool.GetLength() - 1];
            m_pool.SetCount(m_pool.GetLength() - 1);
        }
        // Let go before the VM's lock is taken below, so the two are not held together here.
        cs.Unlock();
        if (pThread != nullptr) {
            return pThread;
        }
    }
    VMLock lock(this);
    return NewAttachedThread();
}

// Accepts the null that TakePooledThread gives when no thread could be created. The thread goes
// back still attached and is reused as it is.
void StandardVM::ReturnPooledThread(VMThread* pThread) {
    if (pThread == nullptr) {
        return;
    }
    SSystem::SCriticalSection& cs = *SSystem::g_csmutexGlobal;
    cs.Lock();
    m_pool.AddElement(pThread);
    cs.Unlock();
}

namespace {

// Runs a function to its end on a thread. The error text of an unhandled
// exception has been reported where it was raised (the thread's run
// reports it), so it is not reported a second time here.
uint64_t RunOn(VMThread* pThread, uint64_t nFunction, const uint64_t* pArgs, uint32_t nCount) {
    // No thread and an unhandled exception both give 0, which a caller cannot tell from a function
    // that returned 0.
    if (pThread == nullptr) {
        return 0;
    }
    const char16_t* pwszError = pThread->RunFunction(vcsPointerOffset(nFunction),
                                                     vcsPointerHandle(nFunction), pArgs, nCount);
    if (pwszError != nullptr) {
        return 0;
    }
    // The function's result is left in the accumulator register. It has to be read before the
    // thread is unlocked or returned to the pool, since the next run on it may overwrite the
    // register.
    return pThread->GetThreadContext()->regs[VCSMirel2Processor::REG_ACC];
}

}  // namespace

// Uses the one host thread, so calls from different system threads wait for each other for the
// whole run of the function.
uint64_t StandardVM::CallFunction(uint64_t nFunction, const uint64_t* pArgs, uint32_t nCount) {
    VMThread* pThread = LockHostThread();
    uint64_t nResult = RunOn(pThread, nFunction, pArgs, nCount);
    UnlockHostThread(pThread);
    return nResult;
}

// Gives the call a thread of its own and does not hold the global mutex during the run, so several
// such calls can proceed at the same time.
uint64_t StandardVM::CallFunctionPooled(uint64_t nFunction, const uint64_t* pArgs,
                                        uint32_t nCount) {
    VMThread* pThread = TakePooledThread();
    uint64_t nResult = RunOn(pThread, nFunction, pArgs, nCount);
    ReturnPooledThread(pThread);
    return nResult;
}

// Finds the function in two steps: the object's first 8 bytes point to its table, and entry nIndex
// of that table is the function. The error text covers only these lookups; when the called
// function itself fails, the result is 0 and the text stays null.
uint64_t StandardVM::CallVirtualWith(uint64_t nObject, uint32_t nIndex, const uint64_t* pArgs,
                                     uint32_t nCount, const char16_t** ppError, bool bPooled) {
    if (ppError != nullptr) {
        *ppError = nullptr;
    }
    const uint32_t hObject = vcsPointerHandle(nObject);
    const uint32_t nOffset = vcsPointerOffset(nObject);
    const void* pObject = StandardVM::GetHostPointer(nOffset, hObject, 8);
    if (pObject == nullptr) {
        vslDebugPrintf("invalid object %08X:%08X to call virtual #%d\n", hObject, nOffset,
                       int(nIndex));
        if (ppError != nullptr) {
            *ppError = u"invalid object to call virtual";
        }
        return 0;
    }
    uint64_t nTable;
    // Copied rather than read through a cast pointer, as the address need not be aligned for a
    // 64-bit value.
    std::memcpy(&nTable, pObject, 8);
    // Entries are 8 bytes wide, so virtual #3 is read 24 bytes into the table. The size argument
    // asks for the entire entry to be accessible.
    const void* pEntry = StandardVM::GetHostPointer(vcsPointerOffset(nTable) + nIndex * 8u,
                                                    vcsPointerHandle(nTable), 8);
    if (pEntry == nullptr) {
        vslDebugPrintf("invalid index %08X:%08X to call virtual #%d\n", hObject, nOffset,
                       int(nIndex));
        if (ppError != nullptr) {
            *ppError = u"invalid index to call virtual";
        }
        return 0;
    }
    uint64_t nFunction;
    std::memcpy(&nFunction, pEntry, 8);
    return bPooled ? CallFunctionPooled(nFunction, pArgs, nCount)
                   : CallFunction(nFunction, pArgs, nCount);
}

uint64_t StandardVM::CallVirtual(uint64_t nObject, uint32_t nIndex, const uint64_t* pArgs,
                                 uint32_t nCount, const char16_t** ppError) {
    return CallVirtualWith(nObject, nIndex, pArgs, nCount, ppError, false);
}

uint64_t StandardVM::CallVirtualPooled(uint64_t nObject, uint32_t nIndex, const uint64_t* pArgs,
                                       uint32_t nCount, const char16_t** ppError) {
    return CallVirtualWith(nObject, nIndex, pArgs, nCount, ppError, true);
}

// Returns 0 when the waitable was signalled, 4 when the time ran out and 2 when the context
// stopped running. The wait is cut into slices of at most 10 ms, so a change of the run state is
// noticed soon even during an endless wait.
int StandardVM::WaitWhileRunning(Context* pContext, SSystem::SSynchronismInterface* pWaitable,
                                 uint64_t nTimeout) {
    const uint64_t nStart = vslGetTickCount64();
    // Waits for one slice and tells whether the waitable was signalled. With no waitable it merely
    // sleeps, so the wait can end only by timeout or by the run state.
    auto pass = [pWaitable](uint32_t nSlice) {
        if (pWaitable != nullptr) {
            return pWaitable->Wait(nSlice) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(nSlice));
        return false;
    };
    // The state is a plain integer that another thread may change during the wait, hence the
    // atomic read on each turn.
    while (std::atomic_ref<uint32_t>(pContext->runState).load() ==
           VCSMirel2Processor::RUN_RUNNING) {
        if (nTimeout == ~uint64_t(0)) {
            if (pass(10)) {
                return 0;
            }
            continue;
        }
        uint64_t nElapsed = vslGetTickCount64() - nStart;
        // The slice follows the time already waited, from 1 to 10 ms: after 0 ms it is 1, after 4
        // ms it is 4, after 50 ms it is 10. Short waits thus end quickly and long ones poll less
        // often.
        uint32_t nSlice = nElapsed > 10 ? 10 : nElapsed >= 1 ? uint32_t(nElapsed) : 1;
        if (pass(nSlice)) {
            return 0;
        }
        // Tested after the slice, so a timeout of 0 still makes one attempt, and a wait can
        // overrun its limit by about one slice.
        if (vslGetTickCount64() - nStart >= nTimeout) {
            return 4;
        }
    }
    return 2;
}

// With a context, a request that reaches this point is turned into an error; without one there is
// nothing to raise it on, and the base class decides.
uint32_t StandardVM::OnInterruptRequest(Context* pContext, uint32_t nFlags) {
    if (pContext == nullptr) {
        return VirtualMachine::OnInterruptRequest(nullptr, nFlags);
    }
    return RaiseUnhandledInterrupt(pContext, nFlags);
}

// Returns the flags the processor should go on with: the request bit is replaced by the error
// message bit and the others are kept. Without a request the flags come back unchanged.
uint32_t StandardVM::RaiseUnhandledInterrupt(Context* pContext, uint32_t nFlags) {
    if (pContext == nullptr || (nFlags & VM_INTERRUPT_REQUEST) == 0) {
        return nFlags;
    }
    // The instruction pointer stays on the FD: the report and an exception
    // frame's handler see where the request was made.
    pContext->ClearFlags(VM_INTERRUPT_REQUEST);
    pContext->SetErrorMessage(UNHANDLED_INTERRUPT_MESSAGE);
    return (nFlags & ~uint32_t(VM_INTERRUPT_REQUEST)) | VCSMirel2Processor::FLAG_ERROR_MESSAGE;
}

// --- state ---

int StandardVM::PrepareSave(VirtualMachine*, Context* pContext) {
    // The host thread's context is preferred and the caller's serves only when there is no host
    // thread. Locking it also keeps other host calls out until the preparation is done.
    VMThread* pHost = LockHostThread();
    Context* pUse = pHost != nullptr ? pHost->GetThreadContext() : pContext;
    int nResult = 0;
    if (m_pMainThread != nullptr &&
        m_pMainThread->GetThreadObject()->PrepareSave(this, pUse) != 0) {
        nResult = 1;
    }
    // Runs even if the main thread's preparation failed; either failure makes the result 1.
    if (m_heapDefault.PrepareSave(this, pUse) != 0) {
        nResult = 1;
    }
    UnlockHostThread(pHost);
    return nResult;
}

bool StandardVM::HasModuleBuiltInProcess() {
    VMLock lock(this);
    for (uint32_t i = 0; i < m_modules.GetLength(); ++i) {
        if (m_modules[i] != nullptr && m_modules[i]->IsBuiltInProcess()) {
            return true;
        }
    }
    return false;
}

// Writes a flag word, the main thread, the class names, the native names and then the default
// heap, stopping at the first failure. LoadVM must read in exactly this order. Returns 0 on
// success.
int StandardVM::SaveVM(SSystem::SFileInterface* pFile, Context* pContext, bool bFull) {
    // Threads may run in, and the heap refer to, the code of a module built
    // in this process; such state is never saved.
    if (pFile == nullptr || HasModuleBuiltInProcess()) {
        return 1;
    }
    VMThread* pHost = LockHostThread();
    Context* pUse = pHost != nullptr ? pHost->GetThreadContext() : pContext;
    int nResult = 0;
    VMThread* pMain = m_pMainThread;
    // 7 is 1 + 2 + 4: main thread, class names and native names follow. Without a main thread the
    // word is 0 and the heap comes next, with no name tables.
    if (!WriteU32(pFile, pMain != nullptr ? 7 : 0)) {
        nResult = 1;
    } else if (pMain != nullptr) {
        nResult = pMain->GetThreadObject()->SaveState(pFile, this, pUse);
        VMLock lock(this);
        if (nResult == 0) {
            nResult = WriteNameTable(pFile, m_classNames);
        }
        if (nResult == 0) {
            nResult = WriteNameTable(pFile, m_nativeNames);
        }
    }
    if (nResult == 0) {
        VMLock lock(this);
        nResult = bFull ? m_heapDefault.SaveAllFull(pFile, this, pUse)
                        : m_heapDefault.SaveAll(pFile, this, pUse);
    }
    UnlockHostThread(pHost);
    return nResult;
}

// Empties the default heap before reading anything, so a file that turns out unreadable still
// costs the previous contents. Each later part is read only if the ones before it succeeded.
int StandardVM::LoadVM(SSystem::SFileInterface* pFile, Context* pContext, bool bFull) {
    // Loaded threads would resume at saved code positions: never inside a
    // module built in this process, whose natives take raw host addresses.
    if (pFile == nullptr || HasModuleBuiltInProcess()) {
        return 1;
    }
    VMThread* pHost = LockHostThread();
    Context* pUse = pHost != nullptr ? pHost->GetThreadContext() : pContext;
    int nResult = 0;
    HEAP_BUFFER_LIST& list = HeapBufferList(VM_HEAP_KIND_LOCAL);
    {
        // The world is stopped before the VM's lock is taken, and both are released in reverse;
        // the load further down keeps the same order.
        LockStopTheWorld();
        Lock();
        m_heapDefault.Reset(this, pUse);
        // These handles belong to buffers the reset has just removed. The list is filled again
        // after the heap is loaded.
        list.m_handles.SetCount(0);
        list.m_hCurrent = 0;
        Unlock();
        UnlockStopTheWorld();
    }
    uint32_t nFlags = 0;
    if (!ReadU32(pFile, nFlags)) {
        nResult = 1;
    }
    if (nResult == 0 && (nFlags & 1) != 0) {
        VMThread* pMain = GetMainThread();
        nResult = pMain != nullptr ? pMain->GetThreadObject()->LoadState(pFile, this, pUse) : 1;
        // Done before the names and the heap are read, so the main thread belongs to this VM again
        // for the rest of the load.
        if (nResult == 0) {
            nResult = ReattachMainThread(pMain, pUse);
        }
    }
    // 6 is 2 + 4, so the lock is taken only if at least one name table follows.
    if (nResult == 0 && (nFlags & 6) != 0) {
        VMLock lock(this);
        if ((nFlags & 2) != 0) {
            // Emptied along with the names, so nothing cached for the old table outlives it; the
            // natives below are treated alike.
            m_cacheClasses.SetCount(0);
            // Reading appends, so the table has to be empty first for the saved names to get their
            // former indexes.
            m_classNames.RemoveAll();
            nResult = ReadNameTable(pFile, m_classNames);
        }
        if (nResult == 0 && (nFlags & 4) != 0) {
            m_cacheNatives.SetCount(0);
            ClearFastNatives();
            m_nativeNames.RemoveAll();
            nResult = ReadNameTable(pFile, m_nativeNames);
        }
    }
    if (nResult == 0) {
        LockStopTheWorld();
        Lock();
        nResult = bFull ? m_heapDefault.LoadAllFull(pFile, this, pUse)
                        : m_heapDefault.LoadAll(pFile, this, pUse);
        // The default list's heap buffers are the loaded ones now.
        for (uint32_t i = 0; i < m_heapDefault.GetSlotCount(); ++i) {
            if (vslDynamicCast<HeapBufferObject>(m_heapDefault.GetAt(i)) != nullptr) {
                list.m_handles.AddElement(m_heapDefault.GetAt(i)->GetHandle());
            }
        }
        Unlock();
        UnlockStopTheWorld();
    }
    UnlockHostThread(pHost);
    return nResult;
}

// Returns success without doing anything when the thread has no context or still belongs to a VM.
int StandardVM::ReattachMainThread(VMThread* pMain, Context* pContext) {
    // A thread loads its record by aborting itself first, which leaves it
    // without a VM; the main thread lives in the thread heap, which the
    // resume step does not reach. It is this VM's own: it is given back at
    // once (and the VM, told of its detaching, sees it attached again), so
    // the state's main continues on it and host code can run on it.
    Context* pThreadContext = pMain->GetThreadContext();
    if (pThreadContext == nullptr || pThreadContext->vm != nullptr) {
        return 0;
    }
    Object* pObject = pMain->GetThreadObject();
    const int nResult = pObject->ResumeAfterLoad(this, pContext);
    // Reported whatever the resume returned; the caller gets the resume's result.
    OnThreadAttached(pObject);
    return nResult;
}

// The VM passed in is ignored, here and in the three functions below: state is saved from and
// loaded into this object.
int StandardVM::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context* pContext) {
    return SaveVM(pFile, pContext, false);
}

int StandardVM::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context* pContext) {
    return SaveVM(pFile, pContext, true);
}

int StandardVM::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context* pContext) {
    return LoadVM(pFile, pContext, false);
}

int StandardVM::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context* pContext) {
    return LoadVM(pFile, pContext, true);
}

// Covers the default heap only. The main thread is not in it and was already resumed by LoadVM
// through ReattachMainThread.
int StandardVM::RelinkAfterLoad(VirtualMachine*, Context* pContext) {
    return m_heapDefault.RelinkAfterLoad(this, pContext);
}

int StandardVM::ResumeAfterLoad(VirtualMachine*, Context* pContext) {
    return m_heapDefault.ResumeAfterLoad(this, pContext);
}

}  // namespace VCSMirel2
