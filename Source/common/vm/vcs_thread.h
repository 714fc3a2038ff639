// VM threads: one object that is at once a VM object whose memory is the
// thread's VM stack, a processor context with its services, and a waitable
// object. It runs a VM procedure object (begin, run, end) on a system thread
// of its own or frame by frame on the caller's thread, can be suspended,
// aborted, and keeps named 64-bit thread-local values. It also grows its
// stack on demand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "common/system/s_sort_array.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"
#include "common/vm/vcs_context_shell.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_standard_vm.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// The top of every VM stack: the stack is the bytes just below this offset.
constexpr uint32_t VM_STACK_TOP = 0x1000000;

class QGX_EXPORT ThreadObject : public BufferObject,
                                public VCSMirel2Processor::ContextShell,
                                public SSystem::SSynchronismInterface,
                                public VMThread {
    VSL_DECLARE_DYNAMIC(ThreadObject)
public:
    static void* operator new(size_t nSize) noexcept {
        return VCSMirel2Processor::ContextShell::operator new(nSize);
    }
    static void* operator new(size_t, void* pStorage) noexcept { return pStorage; }
    static void operator delete(void* pBlock) {
        VCSMirel2Processor::ContextShell::operator delete(pBlock);
    }
    static void operator delete(void*, void*) noexcept {}

    // Phases of a procedure.
    enum : uint32_t {
        PHASE_IDLE = 0,
        PHASE_BEGIN = 1,
        PHASE_RUN = 2,
        PHASE_END = 3,
    };

    ThreadObject();
    ~ThreadObject() override;

    const char16_t* GetVMClassName() const override;
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;
    int PrepareSave(VirtualMachine* pVM, Context* pContext) override;
    // The thread's record: stack, registers, instruction pointer, flag word,
    // system-call number, run state, procedure, phase, local storage. The
    // thread continues in its saved run state afterwards.
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    // Attaches the loaded thread to the VM and starts a system thread that
    // continues an interrupted procedure.
    int ResumeAfterLoad(VirtualMachine* pVM, Context* pContext) override;

    // The thread as the standard VM sees its own threads.
    Object* GetThreadObject() override { return this; }
    Context* GetThreadContext() override { return this; }
    // Registers the thread in the VM's thread heap (once), starts a fresh
    // context with sp at the top of the stack, and tells the VM.
    void AttachToVM(VirtualMachine* pVM) override;
    // Ends the system thread (bounded wait) and detaches from the VM.
    void AbortThread() override;
    const char16_t* RunFunction(uint32_t nOffset, uint32_t hFunction, const uint64_t* pArgs,
                                uint32_t nCount) override;
    virtual const char16_t* RunVirtual(uint32_t nObjectOffset, uint32_t hObject, uint32_t nIndex,
                                       const uint64_t* pArgs, uint32_t nCount);
    virtual const char16_t* ContinueRun();
    virtual const char16_t* FinishRun();
    virtual const char16_t* BeginThread(Context* pCaller, uint32_t nProcOffset, uint32_t hProc);
    virtual const char16_t* BeginFrameThread(Context* pCaller, uint32_t nProcOffset, uint32_t hProc,
                                             uint32_t nStackSize);
    virtual const char16_t* ContinueFrameThread(Context* pCaller);
    virtual const char16_t* ThrowException(Context* pCaller, uint32_t nMessageOffset,
                                           uint32_t hMessage);
    virtual bool IsRunning();

    // The system thread's end: 0 ended, 4 timed out; 1 without one.
    uint32_t Wait(int64_t nTimeout) override;

    // Context shell services.
    uint32_t WaitWhileSuspended() override;
    uint32_t OnStackGrow(uint32_t nFlags) override;

    // Suspends a running system thread for a save; the old run state.
    uint32_t Suspend();

    uint64_t GetLocalStorage(const char16_t* pwszName) const;
    // The previous value, 0 when the name is new.
    uint64_t SetLocalStorage(const char16_t* pwszName, uint64_t nValue);

    uint64_t GetProcedure() const { return m_nProcedure; }
    uint32_t GetPhase() const {
        return std::atomic_ref<const uint32_t>(m_nPhase).load(std::memory_order_seq_cst);
    }
    bool IsAborting() const;
    SSystem::SThread* GetSystemThread() const { return m_pThread; }

    // How long AbortThread waits for the system thread in all (ms).
    static uint32_t s_nAbortTimeout;

protected:
    // The body the system thread runs.
    uint32_t ThreadBody();
    const char16_t* RunPhases(bool bResumed);
    void DropSlots(uint32_t nCount);
    void SetPhase(uint32_t nPhase) {
        std::atomic_ref<uint32_t>(m_nPhase).store(nPhase, std::memory_order_seq_cst);
    }

    class Body : public SSystem::SProcedure {
    public:
        explicit Body(ThreadObject* pThread) : m_pThread(pThread) {}
        uint32_t Run() override { return m_pThread->ThreadBody(); }

    private:
        ThreadObject* m_pThread;
    };

    Body m_body{this};
    SSystem::SThread* m_pThread = nullptr;
    uint64_t m_nProcedure = 0;
    uint32_t m_nPhase = PHASE_IDLE;
    uint32_t m_nDropCount = 0;
    uint8_t m_bAbort = 0;
    SSystem::SSignalEvent m_evSuspended;
    uint32_t m_nSavedRunState = 0;
    SSystem::SStrSortArray<uint64_t> m_mapLocal;
};

}  // namespace VCSMirel2

// The thread constructor and natives (the native-call convention).
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_Thread(VCSMirel2Processor::Context* pContext,
                                                              uint32_t nClassIndex);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_IsRunning(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_Wait(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_BeginThread(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_BeginFrameThread(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_ContinueFrameThread(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_ThrowException(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_GetCurrentThread(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_GetCurrentThreadProc(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_GetLocalStorageAs(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_SetLocalStorageAs(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs);
