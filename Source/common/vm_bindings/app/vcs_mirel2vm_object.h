// The child machine of a VM program: a second, complete environment VM with
// its own environment, modules, memory, objects and threads, opened from an
// environment file in a folder or from an archive, whose main function runs
// on a pooled system thread with an argument text until it gives an exit
// code. The two machines exchange only the argument text and the exit code.
//
// Stopping. A reset (ReleaseVM), the release of the object and the parent
// VM's reset first stop the child's threads, then wait for a running run or
// resume procedure to end, and only then clear or delete the machine.
//
// Several VM threads of the parent may drive one child at once. Everything
// that changes the machine or its environment (opening, ReleaseVM, loading,
// the release of the object) holds the machine's lock; a caller that waits
// for it stops static initialisers that an opening is running, so that a
// reset never waits for a program that does not end. Once the object is
// released, opening and ReleaseVM do nothing and their natives fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "common/vm_environment/vcs_environment_vm.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT Mirel2VMObject : public EnvironmentVM {
    VSL_DECLARE_DYNAMIC(Mirel2VMObject)
public:
    using EnvironmentVM::operator new;
    using EnvironmentVM::operator delete;

    // Open modes.
    enum : int32_t {
        MODE_NONE = -1,
        MODE_FOLDER = 0,   // an environment file in a folder
        MODE_ARCHIVE = 1,  // an archive holding "nivolen.xml"
    };

    Mirel2VMObject();
    // Stops the child and waits for its procedures before the machine goes.
    ~Mirel2VMObject() override;

    const char16_t* GetVMClassName() const override { return u"SSystem::Mirel2VM"; }

    // Opens the program (the reset, the environment, the main module and its
    // static initialisers) without running main: 0, or the failing step's
    // code (1 for a missing file, an unknown mode, an archive without its
    // environment file or a released object).
    int Open(const char16_t* pwszPath, int32_t nMode);
    // Opens, keeps the argument and starts main on a pooled thread: 0, the
    // opening's code, or 1 when no thread could be started.
    int OpenVM(const char16_t* pwszPath, const char16_t* pwszArgument, int32_t nMode);
    // Stops and clears the child; the object stays usable. (Not named Reset:
    // that name is the machine's and the environment's own reset at once.)
    // A released object is left alone.
    void ReleaseVM();
    // The end event's wait (milliseconds, all ones: no limit); on 0 the exit
    // code is in *pnExitCode.
    uint32_t WaitForExit(uint64_t* pnExitCode, uint64_t nTimeout);

    int32_t GetMode() const { return m_nMode; }
    const SSystem::SString& GetPath() const { return m_strPath; }
    uint64_t GetExitCode() const { return m_nExitCode.load(std::memory_order_seq_cst); }
    SSystem::SSignalEvent& GetEndEvent() { return m_evEnd; }
    bool IsReleased() const { return m_bReleased.load(std::memory_order_seq_cst); }

    // Natives that wait on the object count themselves (entered under the
    // parent VM's lock from the lookup); the release waits for them.
    void EnterUse() { m_nUsers.fetch_add(1, std::memory_order_seq_cst); }
    void LeaveUse() { m_nUsers.fetch_sub(1, std::memory_order_seq_cst); }
    // How many natives are using the object now.
    uint32_t GetUserCount() const { return m_nUsers.load(std::memory_order_seq_cst); }

    // --- the object in its parent VM ---
    // The parent releases the object: the child stops first.
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;
    int PrepareSave(VirtualMachine* pVM, Context* pContext) override;
    // The environment VM's own whole-state save and load stay reachable.
    using EnvironmentVM::LoadState;
    using EnvironmentVM::SaveState;
    // The mode (32 bits), the path (32-bit length and units), the run state
    // (32 bits), then the child machine's state.
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    // Reads the record (a mode other than -1, 0 and 1, a run state past 6 or
    // a path longer than the bytes left fail), opens the program again
    // without a run, then loads the child machine's state.
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    int RelinkAfterLoad(VirtualMachine* pVM, Context* pContext) override;
    // The machine's own resume, then by the saved run state: initialisers
    // continued, main started from its beginning, main continued where it
    // stood, or the end event signalled.
    int ResumeAfterLoad(VirtualMachine* pVM, Context* pContext) override;

private:
    // The machine's lock. While another caller holds it, the static
    // initialisers it runs are told to stop, every millisecond, until the
    // lock is free.
    std::unique_lock<std::mutex> LockMachine();
    // Open and ReleaseVM with the machine's lock held.
    int OpenLocked(const char16_t* pwszPath, int32_t nMode);
    void ReleaseLocked();
    // The release of the object: marks it released, wakes the waits for the
    // end, stops the child and waits until no native uses the object.
    void ReleaseObjectState();
    // Stops the child's threads and waits until no procedure runs.
    void StopAndWait();
    // Starts a procedure on a pooled thread; false when none could start.
    bool StartProcedure(bool bResume);
    static void ProcedureEntry(void* pArgument);
    void RunProcedure();
    void ResumeProcedure();
    // The end of both procedures: the module released, state 6, the event.
    void FinishProcedure();
    int SaveRecord(SSystem::SFileInterface* pFile, bool bFull);
    int LoadRecord(SSystem::SFileInterface* pFile, bool bFull);

    std::mutex m_mutexMachine;
    // The main thread while an opening runs the static initialisers (guarded
    // by its own lock, so that a waiting caller can stop them).
    std::mutex m_mutexInitializing;
    VMThread* m_pInitializing = nullptr;
    bool m_bInitializingStopped = false;  // a waiting caller stopped them
    int32_t m_nMode = MODE_NONE;
    SSystem::SString m_strPath;
    SSystem::SString m_strArgument;
    SSystem::SSignalEvent m_evEnd;
    std::atomic<uint64_t> m_nExitCode{~uint64_t(0)};
    std::atomic<uint32_t> m_nProcedures{0};  // run or resume procedures running
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bReleased{false};
    std::atomic<uint32_t> m_nUsers{0};
    bool m_bResumeMain = false;  // the procedure started continues main
    uint32_t m_nLoadedRunState = 0;
};

}  // namespace VCSMirel2

#define VCS_CHILD_VM_NATIVE(Name)                                                             \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Mirel2VM_##Name(VCSMirel2::Context* c, \
                                                                       uint64_t* a)
VCS_CHILD_VM_NATIVE(OpenVM);
VCS_CHILD_VM_NATIVE(ReleaseVM);
VCS_CHILD_VM_NATIVE(GetExitCode);
#undef VCS_CHILD_VM_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_Mirel2VM(VCSMirel2::Context* c,
                                                                uint32_t nClassIndex);
