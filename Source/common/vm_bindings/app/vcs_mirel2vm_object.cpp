/*
 * Runs a child virtual machine as an object of a host VM: it loads a program from a folder or an
 * archive, runs its main function on a thread of its own and gives the exit code to natives that
 * wait for it. Opening and releasing take turns under one machine lock, and opening always
 * releases the previous program first. Two counters, one for running procedures and one for
 * natives using the object, hold a release back until both are zero. An end event wakes waiters
 * when main ends or the object is released. Saving writes the program's origin before the
 * machine's state, so that loading can open the program again first.
 */
#include "common/vm_bindings/app/vcs_mirel2vm_object.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/environment/mgl_archive_file.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_thread.h"
#include "common/system/s_tick_count.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_context_shell.h"
#include "common/vm/vcs_virtual_machine.h"
#include "common/vm_bindings/vcs_native_frame.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::Mirel2VMObject, "VCSMirel2::Mirel2VMObject",
                      VCSMirel2::EnvironmentVM)

using VCSMirel2::Context;
using VCSMirel2::Mirel2VMObject;

namespace VCSMirel2 {

namespace {

constexpr uint32_t kChildOpenRead = 0x12;  // read, share reading

// The folder part of a path: up to and including its last separator.
SSystem::SString ChildFolderOf(const SSystem::SString& strPath) {
    // The text up to the last separator of either kind is kept: for "a/b.xml" the separator is at
    // index 1, nEnd becomes 2 and the result is "a/". Without a separator nEnd stays 0 and the
    // folder is empty.
    const char16_t* p = strPath.GetText();
    int nEnd = 0;
    for (int i = 0; p != nullptr && p[i] != 0; ++i) {
        if (p[i] == u'/' || p[i] == u'\\') {
            nEnd = i + 1;
        }
    }
    SSystem::SString strFolder;
    strFolder.AssignText(p != nullptr ? p : u"", nEnd);
    return strFolder;
}

// Null for a null thread and for one that is not a ContextShell, so callers need a single test
// before they touch registers or the run state.
VCSMirel2Processor::ContextShell* ChildShellOf(VMThread* pThread) {
    return pThread != nullptr ? dynamic_cast<VCSMirel2Processor::ContextShell*>(pThread) : nullptr;
}

}  // namespace

Mirel2VMObject::Mirel2VMObject() {
    m_evEnd.Create(false);
}

// An object destroyed without DetachFromVM is stopped here too, before its members go.
Mirel2VMObject::~Mirel2VMObject() {
    ReleaseObjectState();
}

// Polls instead of blocking, because the holder may be an opening that only ends when this caller
// stops its initialisers. The lock is returned owned, and the caller's scope ends it.
std::unique_lock<std::mutex> Mirel2VMObject::LockMachine() {
    std::unique_lock<std::mutex> lock(m_mutexMachine, std::try_to_lock);
    while (!lock.owns_lock()) {
        {
            // An opening whose initialisers do not end would keep the lock
            // for ever: they are stopped (the opening then fails).
            std::lock_guard<std::mutex> initializing(m_mutexInitializing);
            // m_pInitializing is non-null only while StaticInitialize runs. OpenLocked clears it
            // under this same mutex, so the run state is never set through it once the
            // initialisers are over.
            if (VCSMirel2Processor::ContextShell* pShell = ChildShellOf(m_pInitializing)) {
                pShell->SetRunState(VCSMirel2Processor::RUN_FINISHED);
                m_bInitializingStopped = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    return lock;
}

// The order matters. The flag goes up first, so an opening that gets the machine lock later gives
// up. The event then wakes the waiters in WaitForExit. The users are awaited last and outside the
// machine lock, since a native counted as a user may itself need that lock before it can leave.
void Mirel2VMObject::ReleaseObjectState() {
    m_bReleased.store(true, std::memory_order_seq_cst);
    m_evEnd.SetSignal();
    {
        std::unique_lock<std::mutex> lock = LockMachine();
        StopAndWait();
    }
    while (m_nUsers.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Expects the machine lock to be held, so that no new opening begins while the old program is
// being taken down.
void Mirel2VMObject::StopAndWait() {
    // While this flag is set, the procedure starts no main, stores no exit code and leaves the
    // main module to the Shutdown below.
    m_bStopping.store(true, std::memory_order_seq_cst);
    // The main function runs on the procedure's thread: its context is told
    // to stop until the procedure has left (a main that only began after the
    // first request is stopped by the next).
    while (m_nProcedures.load(std::memory_order_seq_cst) != 0) {
        if (VCSMirel2Processor::ContextShell* pMain = ChildShellOf(m_pMainThread)) {
            pMain->SetRunState(VCSMirel2Processor::RUN_FINISHED);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The child's other threads, its heaps and modules.
    Shutdown();
    // Lowered only after Shutdown, when no procedure is left to read it; the next program could
    // not run its main otherwise.
    m_bStopping.store(false, std::memory_order_seq_cst);
}

void Mirel2VMObject::ReleaseVM() {
    std::unique_lock<std::mutex> lock = LockMachine();
    // After the release of the object the end event must stay signalled for its waiters;
    // ReleaseLocked would reset it.
    if (!m_bReleased.load(std::memory_order_seq_cst)) {
        ReleaseLocked();
    }
}

// Brings the object back to having no program. The event is reset after StopAndWait because the
// ending procedure signals it; reset earlier, it would make the next wait take the old end for a
// new one.
void Mirel2VMObject::ReleaseLocked() {
    StopAndWait();
    m_nMode = MODE_NONE;
    m_strPath.AssignText(u"");
    m_strArgument.AssignText(u"");
    m_nExitCode.store(~uint64_t(0), std::memory_order_seq_cst);
    m_evEnd.ResetSignal();
}

// Loads the program and runs its initialisers but does not start main. LoadRecord needs this form,
// as the saved state decides later how main goes on.
int Mirel2VMObject::Open(const char16_t* pwszPath, int32_t nMode) {
    std::unique_lock<std::mutex> lock = LockMachine();
    return OpenLocked(pwszPath, nMode);
}

// Expects the machine lock. Returns 0 on success; a failure at any step after the release leaves
// MODE_NONE and an empty path, because both are set only at the end.
int Mirel2VMObject::OpenLocked(const char16_t* pwszPath, int32_t nMode) {
    // The release of the object stopped the child for good.
    if (m_bReleased.load(std::memory_order_seq_cst)) {
        return 1;
    }
    ReleaseLocked();
    const SSystem::SString strPath(pwszPath != nullptr ? pwszPath : u"");
    // Through the default environment, else the global opener, else as a
    // plain file.
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(strPath, kChildOpenRead);
    if (pFile == nullptr) {
        return 1;
    }
    SSystem::SString strFolder;
    SSystem::SFileInterface* pEnvironmentFile = nullptr;
    // The two modes differ in what the path names. In folder mode the file itself is what
    // Initialize reads, and its folder serves the other files. In archive mode the file is the
    // archive, and Initialize gets an entry from inside it.
    if (nMode == MODE_FOLDER) {
        strFolder = ChildFolderOf(strPath);
        SSystem::SFileOpener* pOpener = CreateDirectoryOpener(strFolder, false, -1);
        if (pOpener == nullptr) {
            delete pFile;
            return 1;
        }
        AddArchive(pOpener, u"");
        pEnvironmentFile = pFile;
    } else if (nMode == MODE_ARCHIVE) {
        auto* pArchive = new Orvix::MGLArchiveFile;
        if (pArchive->Open(pFile, true, SSystem::SFILE_OPEN_READ, nullptr) != 0) {
            delete pArchive;
            delete pFile;  // a failed open leaves the file with its caller
            return 1;
        }
        AddArchive(pArchive, u"");
        pEnvironmentFile = pArchive->NewOpen(u"nivolen.xml", kChildOpenRead);
        // The archive already belongs to the machine's list here and has the opened file with it,
        // so neither is deleted on this way out.
        if (pEnvironmentFile == nullptr) {
            return 1;
        }
    } else {
        delete pFile;
        return 1;
    }
    int nResult = Initialize(pEnvironmentFile, nullptr);
    // Initialize needs the file only during the call, so it is deleted before the result is looked
    // at.
    delete pEnvironmentFile;
    if (nResult != 0) {
        return nResult;
    }
    // In archive mode strFolder was never filled, so the macro is empty there.
    SetMacro(u"CURRENT", strFolder);
    nResult = LoadMainModule(nullptr);
    if (nResult != 0) {
        return nResult;
    }
    {
        // Makes the main thread known to LockMachine before the initialisers start. The stop mark
        // is cleared in the same step, so a stop of an earlier opening does not fail this one.
        std::lock_guard<std::mutex> initializing(m_mutexInitializing);
        m_pInitializing = m_pMainThread;
        m_bInitializingStopped = false;
    }
    nResult = StaticInitialize();
    {
        // Initialisers cut short by another caller did not initialise the
        // program, whatever they left in r0.
        std::lock_guard<std::mutex> initializing(m_mutexInitializing);
        m_pInitializing = nullptr;
        if (m_bInitializingStopped && nResult == 0) {
            nResult = 1;
        }
    }
    if (nResult != 0) {
        return nResult;
    }
    m_nMode = nMode;
    m_strPath = strPath;
    return 0;
}

// One lock spans the opening and the start, so no other caller can release the program in between.
// The 0 returned means that the thread was started, not that main has ended.
int Mirel2VMObject::OpenVM(const char16_t* pwszPath, const char16_t* pwszArgument, int32_t nMode) {
    std::unique_lock<std::mutex> lock = LockMachine();
    const int nResult = OpenLocked(pwszPath, nMode);
    if (nResult != 0) {
        return nResult;
    }
    m_strArgument.AssignText(pwszArgument != nullptr ? pwszArgument : u"");
    return StartProcedure(false) ? 0 : 1;
}

bool Mirel2VMObject::StartProcedure(bool bResume) {
    m_bResumeMain = bResume;
    // Counted before the thread exists: a release that comes between the start and the thread's
    // first step still waits for it. A failed start takes the count back, or StopAndWait would
    // wait for ever.
    m_nProcedures.fetch_add(1, std::memory_order_seq_cst);
    if (SSystem::SThread::BeginStockThread(&Mirel2VMObject::ProcedureEntry, this) == nullptr) {
        m_nProcedures.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void Mirel2VMObject::ProcedureEntry(void* pArgument) {
    auto* p = static_cast<Mirel2VMObject*>(pArgument);
    if (p->m_bResumeMain) {
        p->ResumeProcedure();
    } else {
        p->RunProcedure();
    }
    // The last touch: a release waits for this.
    p->m_nProcedures.fetch_sub(1, std::memory_order_seq_cst);
}

// The exit code stays all ones unless main ran to its end without a stop. A main that leaves 3 in
// REG_ACC gives exit code 3.
void Mirel2VMObject::RunProcedure() {
    m_nExitCode.store(~uint64_t(0), std::memory_order_seq_cst);
    VCSMirel2Processor::ContextShell* pMain = ChildShellOf(m_pMainThread);
    if (pMain != nullptr && !m_bStopping.load(std::memory_order_seq_cst)) {
        if (Main(m_strArgument) == 0 && !m_bStopping.load(std::memory_order_seq_cst)) {
            m_nExitCode.store(pMain->regs[VCSMirel2Processor::REG_ACC], std::memory_order_seq_cst);
        }
    }
    // Reached also when main could not start, so a waiter is woken in every case. The exit code is
    // stored before this call because the call signals the event.
    FinishProcedure();
}

void Mirel2VMObject::ResumeProcedure() {
    m_nExitCode.store(~uint64_t(0), std::memory_order_seq_cst);
    VCSMirel2Processor::ContextShell* pMain = ChildShellOf(m_pMainThread);
    bool bReturned = false;
    // Main continues where it stood, as a function run to its end does.
    m_nState = STATE_RUNNING_MAIN;
    // Run may return without an error before main has finished; the loop then enters it again.
    // Only RUN_FINISHED counts as a return, so after an error or a stop the exit code stays all
    // ones.
    while (pMain != nullptr && !m_bStopping.load(std::memory_order_seq_cst)) {
        const uint32_t nState = pMain->GetRunState();
        if (nState == VCSMirel2Processor::RUN_FINISHED) {
            bReturned = true;
            break;
        }
        const char16_t* pwszError = pMain->Run();
        if (pwszError != nullptr) {
            ReportUnhandledException(pMain, pwszError);
            break;
        }
    }
    m_nState = STATE_MAIN_RETURNED;
    if (bReturned && !m_bStopping.load(std::memory_order_seq_cst)) {
        m_nExitCode.store(pMain->regs[VCSMirel2Processor::REG_ACC], std::memory_order_seq_cst);
    }
    FinishProcedure();
}

void Mirel2VMObject::FinishProcedure() {
    // During a stop the thread in StopAndWait shuts the machine down itself, so the module is left
    // alone here. The event is signalled either way.
    if (!m_bStopping.load(std::memory_order_seq_cst)) {
        // No main thread asks to keep the module: it is always released.
        UnloadMainModule();
        m_nState = STATE_MAIN_RETURNED;
    }
    m_evEnd.SetSignal();
}

uint32_t Mirel2VMObject::WaitForExit(uint64_t* pnExitCode, uint64_t nTimeout) {
    // All ones becomes -1, the wait without limit. Other values are capped at INT64_MAX, since one
    // of 2^63 or more would turn negative in the conversion.
    const uint32_t n = m_evEnd.Wait(
        nTimeout == ~uint64_t(0) ? -1 : int64_t(std::min<uint64_t>(nTimeout, INT64_MAX)));
    if (n == SSystem::SWAIT_SIGNALED && pnExitCode != nullptr) {
        *pnExitCode = GetExitCode();
    }
    return n;
}

void Mirel2VMObject::DetachFromVM(VirtualMachine*, Context*) {
    ReleaseObjectState();
}

// The child passes itself as the VM, since it is the child's own contents that are saved, not the
// host's.
int Mirel2VMObject::PrepareSave(VirtualMachine*, Context* pContext) {
    return EnvironmentVM::PrepareSave(this, pContext);
}

// The record is the mode, the path length in UTF-16 units, the path, the run state and then the
// machine's state; LoadRecord reads in the same order. A path of 5 units takes 10 bytes, and an
// empty one writes only its length.
int Mirel2VMObject::SaveRecord(SSystem::SFileInterface* pFile, bool bFull) {
    const uint32_t nLength = m_strPath.GetLength();
    if (!vcsWriteU32(pFile, uint32_t(m_nMode)) || !vcsWriteU32(pFile, nLength) ||
        (nLength != 0 && pFile->Write(m_strPath.GetText(), nLength * 2) != nLength * 2) ||
        !vcsWriteU32(pFile, m_nState)) {
        return 1;
    }
    VMThread* pHost = LockHostThread();
    Context* pUse = pHost != nullptr ? pHost->GetThreadContext() : nullptr;
    int nResult;
    {
        // The child's main runs on a thread of its own: its code waits at
        // the next instruction while the machine is written.
        WorldLock world;
        nResult = bFull ? StandardVM::SaveFullState(pFile, this, pUse)
                        : StandardVM::SaveState(pFile, this, pUse);
    }
    UnlockHostThread(pHost);
    return nResult;
}

int Mirel2VMObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return SaveRecord(pFile, false);
}

int Mirel2VMObject::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return SaveRecord(pFile, true);
}

// The whole header is read and checked before ReleaseVM, so a record with a bad header leaves the
// present program running.
int Mirel2VMObject::LoadRecord(SSystem::SFileInterface* pFile, bool bFull) {
    uint32_t nMode;
    uint32_t nLength;
    if (!vcsReadU32(pFile, nMode) || !vcsReadU32(pFile, nLength)) {
        return 1;
    }
    // Outside data: a known mode, a path that fits the bytes left.
    const auto nSignedMode = int32_t(nMode);
    if (nSignedMode != MODE_NONE && nSignedMode != MODE_FOLDER && nSignedMode != MODE_ARCHIVE) {
        return 1;
    }
    // The first limit keeps nLength * 2 within 32 bits, at most 0x7FFFFFFE. The second stops a
    // false length from causing a large allocation before the read fails.
    if (nLength > 0x3FFFFFFF || uint64_t(nLength) * 2 > vcsRemainingBytes(pFile)) {
        return 1;
    }
    // The extra unit stays zero and ends the text for Open.
    std::vector<char16_t> units(size_t(nLength) + 1, 0);
    uint32_t nRunState;
    if ((nLength != 0 && pFile->Read(units.data(), nLength * 2) != nLength * 2) ||
        !vcsReadU32(pFile, nRunState) || nRunState > STATE_MAIN_RETURNED) {
        return 1;
    }
    ReleaseVM();
    // The program is opened afresh, its initialisers included, so that its modules are present
    // when the saved state is read into the machine.
    if (nSignedMode != MODE_NONE) {
        const int nOpened = Open(units.data(), nSignedMode);
        if (nOpened != 0) {
            return nOpened;
        }
    } else if (nRunState > STATE_INITIALIZED) {
        return 1;  // a run state without a program
    }
    VMThread* pHost = LockHostThread();
    Context* pUse = pHost != nullptr ? pHost->GetThreadContext() : nullptr;
    const int nResult = bFull ? StandardVM::LoadFullState(pFile, this, pUse)
                              : StandardVM::LoadState(pFile, this, pUse);
    UnlockHostThread(pHost);
    // Kept for ResumeAfterLoad, which runs later and chooses from it how main continues.
    m_nLoadedRunState = nRunState;
    return nResult;
}

int Mirel2VMObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return LoadRecord(pFile, false);
}

int Mirel2VMObject::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    return LoadRecord(pFile, true);
}

int Mirel2VMObject::RelinkAfterLoad(VirtualMachine*, Context*) {
    VMThread* pHost = LockHostThread();
    Context* pUse = pHost != nullptr ? pHost->GetThreadContext() : nullptr;
    const int nResult = StandardVM::RelinkAfterLoad(this, pUse);
    UnlockHostThread(pHost);
    return nResult;
}

// The base class resumes first; main is handled afterwards, by the run state the record held. A
// failure of the base leaves main unstarted.
int Mirel2VMObject::ResumeAfterLoad(VirtualMachine*, Context*) {
    VMThread* pHost = LockHostThread();
    Context* pUse = pHost != nullptr ? pHost->GetThreadContext() : nullptr;
    const int nResult = StandardVM::ResumeAfterLoad(this, pUse);
    UnlockHostThread(pHost);
    if (nResult != 0) {
        return nResult;
    }
    VCSMirel2Processor::ContextShell* pMain = ChildShellOf(m_pMainThread);
    switch (m_nLoadedRunState) {
        case STATE_STATIC_INITIALIZING: {
            // The initialisers continue where they stood.
            m_nState = STATE_MODULE_LOADED;
            bool bDone = false;
            // Runs on the calling thread, not on a procedure thread. The state rises to
            // STATE_STATIC_INITIALIZED only when the initialisers finished with 0 in REG_ACC.
            while (pMain != nullptr) {
                if (pMain->GetRunState() == VCSMirel2Processor::RUN_FINISHED) {
                    bDone = true;
                    break;
                }
                if (pMain->Run() != nullptr) {
                    break;
                }
            }
            if (bDone && pMain->regs[VCSMirel2Processor::REG_ACC] == 0) {
                m_nState = STATE_STATIC_INITIALIZED;
            }
            break;
        }
        case STATE_STATIC_INITIALIZED:
            // The argument is not part of the record, so a main that had not begun starts with an
            // empty one.
            m_strArgument.AssignText(u"");
            StartProcedure(false);
            break;
        case STATE_RUNNING_MAIN:
            // True selects ResumeProcedure, which goes on from the loaded registers instead of
            // calling main anew.
            StartProcedure(true);
            break;
        case STATE_MAIN_RETURNED:
            m_nState = STATE_MAIN_RETURNED;
            // No thread will run to signal the end, so it is done here; a wait for the exit code
            // would find no end otherwise.
            m_evEnd.SetSignal();
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace VCSMirel2

namespace {

// The child of a handle, counted as in use until the scope ends.
class ChildVMUse {
public:
    // Handle 0, a context without a VM and an object of another class all leave Get() null.
    ChildVMUse(Context* c, uint64_t nSlot) {
        const uint32_t hObject = VCSMirel2::vcsSlotHandle(nSlot);
        if (hObject == 0 || c->vm == nullptr) {
            return;
        }
        // Lookup and count happen under one VM lock. Without it the object could leave the table
        // and be destroyed between GetObject and EnterUse.
        c->vm->Lock();
        m_p = vslDynamicCast<Mirel2VMObject>(c->vm->GetObject(hObject));
        if (m_p != nullptr) {
            m_p->EnterUse();
        }
        c->vm->Unlock();
    }
    // Lets a waiting ReleaseObjectState go on; the object may be gone right after this, so nothing
    // may touch it later.
    ~ChildVMUse() {
        if (m_p != nullptr) {
            m_p->LeaveUse();
        }
    }
    ChildVMUse(const ChildVMUse&) = delete;
    ChildVMUse& operator=(const ChildVMUse&) = delete;
    Mirel2VMObject* Get() const { return m_p; }

private:
    Mirel2VMObject* m_p = nullptr;
};

// Read atomically because other threads stop a context by changing its run state. Relaxed order is
// enough, as only the value itself is used.
bool ChildNativeRunning(Context* c) {
    return std::atomic_ref<uint32_t>(c->runState).load(std::memory_order_relaxed) ==
           VCSMirel2Processor::RUN_RUNNING;
}

}  // namespace

// The slots are the child's handle, the path, the argument and the mode. A program that cannot be
// opened is a nonzero result, while an error text is returned only for a bad or released object.
const char16_t* vcs_nakedcall_SSystem_Mirel2VM_OpenVM(Context* c, uint64_t* a) {
    ChildVMUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Mirel2VM::OpenVM";
    }
    // Both texts are checked for their start only; a failure is an empty
    // text.
    SSystem::SString strPath;
    SSystem::SString strArgument;
    if (VCSMirel2::vcsReadInputText(c, a[1], strPath, 0) == VCSMirel2::VM_MAP_FAILED) {
        strPath.AssignText(u"");
    }
    if (VCSMirel2::vcsReadInputText(c, a[2], strArgument, 0) == VCSMirel2::VM_MAP_FAILED) {
        strArgument.AssignText(u"");
    }
    const int nResult = use.Get()->OpenVM(strPath, strArgument, VCSMirel2::vcsSlotInt(a[3]));
    // Released by another VM thread meanwhile: the object is gone.
    if (use.Get()->IsReleased()) {
        return u"invalid this pointer at Mirel2VM::OpenVM";
    }
    VCSMirel2::vcsSetResultInt(c, nResult);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Mirel2VM_ReleaseVM(Context* c, uint64_t* a) {
    ChildVMUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Mirel2VM::ReleaseVM";
    }
    use.Get()->ReleaseVM();
    if (use.Get()->IsReleased()) {
        return u"invalid this pointer at Mirel2VM::ReleaseVM";
    }
    return nullptr;
}

// Results: 0 when the exit code was written through the pointer, 2 when the caller itself is being
// stopped, 4 when the time ran out or the child was released. The pointer is checked before the
// wait, so a bad one is reported at once.
const char16_t* vcs_nakedcall_SSystem_Mirel2VM_GetExitCode(Context* c, uint64_t* a) {
    ChildVMUse use(c, a[0]);
    Mirel2VMObject* p = use.Get();
    if (p == nullptr) {
        return u"invalid this pointer at Mirel2VM::GetExitCode";
    }
    if (VCSMirel2::vcsCheckPointer(c, a[1], 8) == VCSMirel2::VM_MAP_FAILED) {
        // A caller being stopped while another thread holds the world
        // stopped is given no memory: that is the stopped caller's answer,
        // not a bad pointer.
        if (!ChildNativeRunning(c)) {
            VCSMirel2::vcsSetResultU64(c, 2);
            return nullptr;
        }
        return u"invalid pointer for codeExit at Mirel2VM::GetExitCode";
    }
    const bool bInfinite = a[2] == ~uint64_t(0);
    const uint64_t nStart = bInfinite ? 0 : vslGetTickCount64();
    uint32_t nResult;
    for (;;) {
        if (!ChildNativeRunning(c)) {
            nResult = 2;
            break;
        }
        if (p->IsReleased()) {
            nResult = 4;
            break;
        }
        // The wait is cut into slices so that a stop of the caller is noticed between them. With a
        // time-out of 25 the slices are at most 10, 10 and 5; without a limit each is 30.
        int64_t nSlice = 30;
        if (!bInfinite) {
            const uint64_t nElapsed = vslGetTickCount64() - nStart;
            if (nElapsed >= a[2]) {
                nResult = 4;
                break;
            }
            nSlice = int64_t(std::min<uint64_t>(a[2] - nElapsed, 10));
        }
        uint64_t nCode = 0;
        // A release signals the same event, so the flag is tested again; the next pass then
        // answers 4 instead of passing on an exit code.
        if (p->WaitForExit(&nCode, uint64_t(nSlice)) == SSystem::SWAIT_SIGNALED &&
            !p->IsReleased()) {
            VCSMirel2::vcsCopyToVM(c, a[1], &nCode, 8);
            nResult = 0;
            break;
        }
    }
    VCSMirel2::vcsSetResultU64(c, nResult);
    return nullptr;
}

// The new child has no program until OpenVM is called on it.
VCSMirel2::Object* vcs_new_object_SSystem_Mirel2VM(Context*, uint32_t) {
    return new Mirel2VMObject();
}
