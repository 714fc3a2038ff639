/*
 * Runs VM code in threads that are objects of the VM, each being its own stack buffer and
 * execution context. BeginThread starts a platform thread that calls virtual functions 1, 0 and 2
 * of a procedure object as begin, run and end. BeginFrameThread makes the same sequence on the
 * caller's thread but returns when the run function sleeps, and ContinueFrameThread picks it up
 * again. The run state, the phase and m_nProcedure tell these paths where a thread stands, and
 * they are saved so that ResumeAfterLoad can go on from there. The functions at the end map VM
 * calls to these methods by way of the thread's handle.
 */
#include "common/vm/vcs_thread.h"

#include "common/vm/vcs_system_call.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "common/system/s_string.h"
#include "common/vm/vcs_virtual_machine.h"
#include "platform/core/debug_output.h"
#include "platform/thread/thread.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::ThreadObject, "VCSMirel2::ThreadObject", VCSMirel2::BufferObject,
                      VCSMirel2Processor::ContextShell, SSystem::SSynchronismInterface)

using namespace VCSMirel2Processor;

namespace VCSMirel2 {

// Shared by all threads and used up in steps of 1000: the value 10000 allows ten waits, and 2500
// would allow three.
uint32_t ThreadObject::s_nAbortTimeout = 10000;

namespace {

// Stop-the-world lock for the scope.
class WorldLock {
public:
    WorldLock() { vcsAssertLock(); }
    ~WorldLock() { vcsAssertUnlock(); }
    // A copy would release the lock a second time in its destructor.
    WorldLock(const WorldLock&) = delete;
    WorldLock& operator=(const WorldLock&) = delete;
};

}  // namespace

ThreadObject::ThreadObject() {
    // An empty stack starts at the top, so the rule that m_nBase is VM_STACK_TOP minus m_nSize
    // holds from the beginning.
    m_nBase = VM_STACK_TOP;
    m_evSuspended.Create(false);
}

ThreadObject::~ThreadObject() {
    AbortThread();
}

const char16_t* ThreadObject::GetVMClassName() const {
    return u"SSystem::Thread";
}

// Nothing is done here; AbortThread is the place that tells the VM and clears vm and owner.
void ThreadObject::DetachFromVM(VirtualMachine*, Context*) {}

bool ThreadObject::IsAborting() const {
    // The flag is set by the aborting thread and read by the aborted one, hence the atomic access
    // to a plain byte.
    return std::atomic_ref<const uint8_t>(m_bAbort).load() != 0;
}

void ThreadObject::AttachToVM(VirtualMachine* pVM) {
    // An object that already has a handle keeps it, so beginning a second thread on it does not
    // register it again. The handle must exist before Initialize, which takes it as an argument.
    if (GetHandle() == 0 && pVM != nullptr) {
        pVM->AddObject(this, VM_HEAP_KIND_THREAD);
    }
    Initialize(VM_STACK_TOP, GetHandle());
    vm = pVM;
    // Called wherever this class changes vm: here, in AbortThread and in ResumeAfterLoad.
    ForgetNativeSiteKey();
    owner = this;
    if (pVM != nullptr) {
        pVM->OnThreadAttached(this);
    }
}

void ThreadObject::AbortThread() {
    if (m_pThread != nullptr) {
        Platform::DebugOutputFormat("aborting thread #%08X...\n", GetHandle());
        // The wait is bounded: a thread that does not end in time is left to
        // run on its own (its object is not freed under it).
        uint32_t nWaited = 0;
        bool bEnded = false;
        while (!bEnded && nWaited < s_nAbortTimeout) {
            // The request is stored again on every pass, so a run state that the thread's own code
            // has set in the meantime is replaced.
            std::atomic_ref<uint8_t>(m_bAbort).store(1);
            StoreRunState(RUN_FINISHED);
            RaiseFlags(FLAG_RUN_STATE_CHANGED);
            bEnded = m_pThread->Wait(1000) != SSystem::SWAIT_TIMEOUT;
            nWaited += 1000;
        }
        if (bEnded) {
            Platform::DebugOutputFormat("aborted thread #%08X\n", GetHandle());
            delete m_pThread;
        } else {
            Platform::DebugOutputFormat("failed to abort thread #%08X\n", GetHandle());
        }
        m_pThread = nullptr;
        // Cleared so that the next thread begun on this object does not take itself for aborted.
        std::atomic_ref<uint8_t>(m_bAbort).store(0);
    }
    // Done without a platform thread too, which is how a frame thread leaves its VM. A second call
    // finds vm null and does nothing.
    if (vm != nullptr) {
        vm->OnThreadDetached(this);
        vm = nullptr;
        ForgetNativeSiteKey();
        owner = nullptr;
    }
}

void ThreadObject::DropSlots(uint32_t nCount) {
    ReleaseStack(int32_t(nCount));
}

const char16_t* ThreadObject::RunFunction(uint32_t nOffset, uint32_t hFunction,
                                          const uint64_t* pArgs, uint32_t nCount) {
    const char16_t* m = CallFunction(nOffset, hFunction, pArgs, nCount);
    // A function that finished inside CallFunction has had its arguments dropped there, so this
    // return must not drop them again. The loop below handles a function that is still unfinished.
    if (m != nullptr || GetRunState() == RUN_FINISHED) {
        return m;
    }
    for (;;) {
        if (IsAborting()) {
            return nullptr;
        }
        m = Run();
        if (m != nullptr) {
            if (vm != nullptr) {
                vm->ReportUnhandledException(this, m);
            }
            return m;
        }
        if (GetRunState() == RUN_FINISHED) {
            // The function ended in Run and not in CallFunction, so its arguments are still on the
            // stack and are removed here.
            DropSlots(nCount);
            return nullptr;
        }
        if (GetRunState() == RUN_SLEEPING) {
            // A frame sleep on a thread that runs to its end counts frames
            // without a frame clock: each pass is one frame.
            continue;
        }
    }
}

const char16_t* ThreadObject::RunVirtual(uint32_t nObjectOffset, uint32_t hObject, uint32_t nIndex,
                                         const uint64_t* pArgs, uint32_t nCount) {
    uint32_t nOffset = 0;
    uint32_t hFunction = 0;
    // A failed lookup returns its text at once, without a report to the VM, since no code has run
    // yet.
    if (const char16_t* pwszError =
            FindVirtual(nObjectOffset, hObject, nIndex, nOffset, hFunction)) {
        return pwszError;
    }
    return RunFunction(nOffset, hFunction, pArgs, nCount);
}

// Counterpart of the loop in RunFunction for frame threads: a sleep hands control back to the
// caller instead of being run through. A finished run function leads to FinishRun, and an
// unhandled error clears m_nProcedure, so that later ContinueFrameThread calls do nothing.
const char16_t* ThreadObject::ContinueRun() {
    for (;;) {
        uint32_t nState = GetRunState();
        if (nState == RUN_SLEEPING) {
            return nullptr;
        }
        if (nState == RUN_FINISHED) {
            return FinishRun();
        }
        const char16_t* m = Run();
        if (m != nullptr) {
            if (vm != nullptr) {
                vm->ReportUnhandledException(this, m);
            }
            m_nProcedure = 0;
            return m;
        }
    }
}

const char16_t* ThreadObject::FinishRun() {
    // The run function's argument is removed before the end function is called with its own, and
    // the count is cleared so that it cannot be dropped twice.
    if (m_nDropCount != 0) {
        DropSlots(m_nDropCount);
        m_nDropCount = 0;
    }
    // The procedure pointer holds the offset in its low half and the handle in its high half. The
    // local copy serves as the single argument of the call.
    uint64_t nProc = m_nProcedure;
    const char16_t* m = RunVirtual(uint32_t(nProc), uint32_t(nProc >> 32), 2, &nProc, 1);
    // Zero marks the frame thread as over.
    m_nProcedure = 0;
    return m;
}

const char16_t* ThreadObject::BeginThread(Context* pCaller, uint32_t nProcOffset, uint32_t hProc) {
    // An object drives one thread at a time, so an earlier one is ended and detached first. The
    // stop-the-world lock is taken after that and covers just the attaching.
    AbortThread();
    {
        WorldLock world;
        AttachToVM(pCaller != nullptr ? pCaller->vm : nullptr);
    }
    m_pThread = new SSystem::SThread();
    // The procedure and the phase must be set before the platform thread starts, because its body
    // reads both straight away; an idle phase tells it to start from the beginning.
    m_nProcedure = vcsMakePointer(hProc, nProcOffset);
    SetPhase(PHASE_IDLE);
    int nResult = m_pThread != nullptr ? m_pThread->BeginThread(&m_body) : 1;
    if (pCaller != nullptr) {
        // The caller learns of a failed start from a nonzero acc and not from an error text, as
        // the method returns null either way.
        pCaller->regs[REG_ACC] = uint64_t(int64_t(nResult));
    }
    return nullptr;
}

uint32_t ThreadObject::ThreadBody() {
    // A phase other than idle at this point comes from LoadState, so the saved call is resumed.
    // The returned error text is dropped; RunFunction has reported errors from its run loop by
    // then.
    RunPhases(GetPhase() != PHASE_IDLE);
    return 0;
}

const char16_t* ThreadObject::RunPhases(bool bResumed) {
    uint64_t nProc = m_nProcedure;
    const uint32_t nOffset = uint32_t(nProc);
    const uint32_t hProc = uint32_t(nProc >> 32);
    uint32_t nNext = PHASE_BEGIN;
    if (bResumed) {
        // Kept from before Run, because it decides which phase comes next.
        uint32_t nPhase = GetPhase();
        const char16_t* m = Run();
        // A begin function that fails ends the thread without its run and end functions, the same
        // as for a new thread below.
        if (m != nullptr && nPhase == PHASE_BEGIN) {
            SetPhase(PHASE_IDLE);
            return m;
        }
        if (GetRunState() == RUN_FINISHED) {
            // The resumed function was called with the procedure pointer as its one argument,
            // which is still on the saved stack.
            DropSlots(1);
        }
        // An abort ends the resumed phase and starts no other, as on the
        // path of a thread begun here.
        if (nPhase == PHASE_END || IsAborting()) {
            SetPhase(PHASE_IDLE);
            return m;
        }
        // A resumed begin goes on to the run phase, and a resumed run goes on to the end phase.
        nNext = nPhase == PHASE_RUN ? PHASE_END : PHASE_RUN;
    }
    if (nNext == PHASE_BEGIN) {
        SetPhase(PHASE_BEGIN);
        const char16_t* m = RunVirtual(nOffset, hProc, 1, &nProc, 1);
        if (m != nullptr || IsAborting()) {
            SetPhase(PHASE_IDLE);
            return m;
        }
        nNext = PHASE_RUN;
    }
    if (nNext == PHASE_RUN) {
        SetPhase(PHASE_RUN);
        // The result is ignored on purpose of the sequence: after an error in the run function the
        // end function is still called. An abort is the case that skips it.
        RunVirtual(nOffset, hProc, 0, &nProc, 1);
        if (IsAborting()) {
            SetPhase(PHASE_IDLE);
            return nullptr;
        }
    }
    SetPhase(PHASE_END);
    const char16_t* m = RunVirtual(nOffset, hProc, 2, &nProc, 1);
    SetPhase(PHASE_IDLE);
    return m;
}

const char16_t* ThreadObject::BeginFrameThread(Context* pCaller, uint32_t nProcOffset,
                                               uint32_t hProc, uint32_t nStackSize) {
    AbortThread();
    {
        WorldLock world;
        // Rounded up to a multiple of 16, so 100 becomes 112. The sum is made in 64 bits because a
        // size close to 2^32 would wrap in 32.
        uint64_t nSize = (uint64_t(nStackSize) + 15) & ~uint64_t(15);
        if (nSize > VM_STACK_TOP) {
            nSize = VM_STACK_TOP;
        }
        // A stack that is already large enough is kept; the request can enlarge it but does not
        // shrink it.
        if (m_nSize < nSize) {
            if (m_nCapacity < nSize) {
                void* p = HostAlloc(size_t(nSize));
                if (p != nullptr) {
                    std::memset(p, 0, size_t(nSize));
                    if (m_pData != nullptr) {
                        // Offsets count back from the top, so the old bytes belong at the high end
                        // of the new block: going from 4096 to 8192, they start at byte 4096.
                        std::memcpy(static_cast<uint8_t*>(p) + (nSize - m_nSize), m_pData, m_nSize);
                        HostFree(m_pData);
                    }
                    m_pData = static_cast<uint8_t*>(p);
                    m_nCapacity = uint32_t(nSize);
                }
            }
            // If the allocation failed, the capacity is still too small, and the thread goes on
            // with its old stack size and base.
            if (m_nCapacity >= nSize) {
                m_nSize = uint32_t(nSize);
                m_nBase = VM_STACK_TOP - m_nSize;
            }
        }
        AttachToVM(pCaller != nullptr ? pCaller->vm : nullptr);
    }
    m_nProcedure = vcsMakePointer(hProc, nProcOffset);
    SetPhase(PHASE_IDLE);
    if (pCaller != nullptr) {
        // Set early because the return on the first sleep, further down, relies on it.
        pCaller->regs[REG_ACC] = SLEEP_CONTINUES;
    }
    uint64_t nProc = m_nProcedure;
    // The begin function is run to its end here, even if it sleeps. The run function below goes
    // through CallVirtual instead, which lets a sleep come back to the caller.
    const char16_t* m = RunVirtual(nProcOffset, hProc, 1, &nProc, 1);
    m_nDropCount = 1;
    if (m != nullptr) {
        m_nProcedure = 0;
        return m;
    }
    m = CallVirtual(nProcOffset, hProc, 0, &nProc, 1);
    // A run function that returned at once has had its argument dropped by
    // the call; one that sleeps leaves it for FinishRun.
    if (GetRunState() == RUN_FINISHED) {
        m_nDropCount = 0;
    }
    if (m != nullptr) {
        // An unhandled exception has been reported by CallFunction.
        m_nProcedure = 0;
        return m;
    }
    if (GetRunState() == RUN_SLEEPING) {
        return nullptr;
    }
    // For a run function that has already finished, this calls the end function. Afterwards acc is
    // SLEEP_CONTINUES if the thread sleeps again and 0 if it is done.
    m = ContinueRun();
    if (pCaller != nullptr) {
        pCaller->regs[REG_ACC] = GetRunState() == RUN_SLEEPING ? uint64_t(SLEEP_CONTINUES) : 0;
    }
    return m;
}

const char16_t* ThreadObject::ContinueFrameThread(Context* pCaller) {
    // The thread has finished, has failed or was not begun. Acc is left alone.
    if (m_nProcedure == 0) {
        return nullptr;
    }
    if (pCaller != nullptr) {
        pCaller->regs[REG_ACC] = SLEEP_CONTINUES;
    }
    // One Run comes before any look at the state, because the state is still RUN_SLEEPING from the
    // last frame and ContinueRun would return at once.
    const char16_t* m = Run();
    if (m != nullptr) {
        if (vm != nullptr) {
            vm->ReportUnhandledException(this, m);
        }
        m_nProcedure = 0;
        return m;
    }
    if (GetRunState() == RUN_SLEEPING) {
        return nullptr;
    }
    m = ContinueRun();
    if (pCaller != nullptr) {
        pCaller->regs[REG_ACC] = GetRunState() == RUN_SLEEPING ? uint64_t(SLEEP_CONTINUES) : 0;
    }
    return m;
}

const char16_t* ThreadObject::ThrowException(Context*, uint32_t nMessageOffset, uint32_t hMessage) {
    SSystem::SString strText;
    bool bText = vcsReadText(this, VCSMirel2::vcsMakePointer(hMessage, nMessageOffset), strText);
    // The exception is raised in this object's context, not the caller's, and with a null text if
    // the message cannot be read.
    const char16_t* m = RaiseException(bText ? strText.GetText() : nullptr);
    if (m == nullptr) {
        return nullptr;
    }
    // No frame took it: it becomes an exception of the calling thread, so
    // the text must outlive this call.
    SetErrorMessage(m);
    return errorMessage;
}

bool ThreadObject::IsRunning() {
    // Frame threads have no platform thread and stay in the idle phase, so they count as not
    // running here, even between two frames.
    return GetPhase() != PHASE_IDLE && m_pThread != nullptr && m_pThread->IsRunning() != 0;
}

uint32_t ThreadObject::Wait(int64_t nTimeout) {
    // Without a platform thread there is nothing to wait for; a frame thread gets this answer too.
    if (m_pThread == nullptr) {
        return SSystem::SWAIT_FAILED;
    }
    return m_pThread->Wait(nTimeout);
}

uint32_t ThreadObject::Suspend() {
    // Only a running platform thread other than the caller is stopped; a thread that suspended
    // itself would sit in the wait below with nobody to signal it. The state from before is
    // returned so that it can be put back later.
    SSystem::g_csmutexGlobal->Lock();
    uint32_t nState = GetRunState();
    if (GetPhase() != PHASE_IDLE && nState == RUN_RUNNING && m_pThread != nullptr &&
        SSystem::SThread::GetCurrentThread() != m_pThread) {
        // The critical section is given up before the wait, which can last up to 10000 ms.
        SSystem::g_csmutexGlobal->Unlock();
        SetRunState(RUN_SUSPENDED);
        // WaitWhileSuspended sets this event. A timeout is logged, but the caller gets the same
        // return value as after a success.
        if (m_evSuspended.Wait(10000) != SSystem::SWAIT_SIGNALED) {
            Platform::DebugOutput("failed to suspend Mirel2VM thread.\n");
        }
        return nState;
    }
    SSystem::g_csmutexGlobal->Unlock();
    return nState;
}

int ThreadObject::PrepareSave(VirtualMachine*, Context*) {
    // Kept for SaveState, since the live run state may be RUN_SUSPENDED while the file is written.
    m_nSavedRunState = Suspend();
    return 0;
}

int ThreadObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    bool bOk =
        pFile != nullptr && Save(pFile) == 0 && pFile->Write(regs, sizeof(regs)) == sizeof(regs);
    // LoadState reads these words by position, so the order is part of the file format. Words 4
    // and 9 are written as 0 and ignored on loading; words 6 and 7 are the low and high halves of
    // the procedure pointer.
    const uint32_t words[10] = {ipOffset,
                                ipHandle,
                                GetFlags(),
                                sysCallNumber,
                                0,
                                m_nSavedRunState,
                                uint32_t(m_nProcedure),
                                uint32_t(m_nProcedure >> 32),
                                GetPhase(),
                                0};
    for (uint32_t n : words) {
        // Once a write has failed, the short circuit skips all later ones and the method returns
        // 1.
        bOk = bOk && vcsWriteU32(pFile, n);
    }
    bOk = bOk && vcsWriteU32(pFile, m_mapLocal.GetLength());
    for (uint32_t i = 0; bOk && i < m_mapLocal.GetLength(); ++i) {
        const auto* pElement = m_mapLocal[i];
        const char16_t* pName = pElement->m_strName.GetText();
        uint32_t nLength = pElement->m_strName.GetLength();
        bOk = vcsWriteU32(pFile, nLength) &&
              (nLength == 0 || pFile->Write(pName, nLength * 2) == nLength * 2) &&
              pFile->Write(&pElement->m_value, 8) == 8;
    }
    // Also done after a failed write, so that a thread stopped by PrepareSave does not stay
    // suspended.
    SetRunState(m_nSavedRunState);
    return bOk ? 0 : 1;
}

int ThreadObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    AbortThread();
    Initialize(VM_STACK_TOP, GetHandle());
    if (pFile == nullptr || Load(pFile) != 0) {
        return 1;
    }
    // The stack always ends at the top offset.
    if (m_nSize > VM_STACK_TOP || (m_nSize != 0 && m_nBase != VM_STACK_TOP - m_nSize)) {
        // A base that does not fit the size would break the offset arithmetic, so the loaded block
        // is dropped and the stack is empty again.
        Free();
        m_nBase = VM_STACK_TOP;
        return 1;
    }
    if (m_nSize == 0) {
        m_nBase = VM_STACK_TOP;
    }
    // Registers and words are both read into locals first, so a file that ends early leaves the
    // registers as Initialize set them.
    uint64_t loaded[256];
    uint32_t words[10];
    if (pFile->Read(loaded, sizeof(loaded)) != sizeof(loaded) ||
        pFile->Read(words, sizeof(words)) != sizeof(words)) {
        return 1;
    }
    for (int i = 0; i < 256; ++i) {
        regs[i] = loaded[i];
    }
    for (uint32_t& n : words) {
        uint8_t b[4];
        std::memcpy(b, &n, 4);
        // Puts the value together from little-endian bytes, which changes nothing on a
        // little-endian host: the bytes 10 00 00 00 give 0x10.
        n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    ipOffset = words[0];
    ipHandle = words[1];
    // The stop-the-world flag is not taken over from the file; the other flag bits are.
    StoreFlags(words[2] & ~uint32_t(FLAG_STOP_THE_WORLD));
    sysCallNumber = words[3];
    StoreRunState(words[5]);
    m_nProcedure = vcsMakePointer(words[7], words[6]);
    // A value past the last phase becomes idle, and ResumeAfterLoad then starts no thread for it.
    SetPhase(words[8] <= PHASE_END ? words[8] : uint32_t(PHASE_IDLE));
    m_mapLocal.RemoveAll();
    uint32_t nCount;
    if (!vcsReadU32(pFile, nCount)) {
        return 1;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t nLength;
        if (!vcsReadU32(pFile, nLength)) {
            return 1;
        }
        SSystem::SString strName;
        // This length stands for an empty name with no units following it, and just the value is
        // read.
        if (nLength != 0xFFFFFFFF) {
            // Checked before the buffer is allocated, so a damaged length cannot cause a huge
            // allocation. The product is made in 64 bits and cannot wrap.
            if (uint64_t(nLength) * 2 > vcsRemainingBytes(pFile)) {
                return 1;
            }
            std::vector<char16_t> units(size_t(nLength) + 1, 0);
            if (nLength != 0 && pFile->Read(units.data(), nLength * 2) != nLength * 2) {
                return 1;
            }
            strName = SSystem::SString::FromPart(units.data(), int(nLength));
        }
        uint64_t nValue;
        if (pFile->Read(&nValue, 8) != 8) {
            return 1;
        }
        m_mapLocal.SetAt(strName.GetText(), nValue);
    }
    return 0;
}

int ThreadObject::ResumeAfterLoad(VirtualMachine* pVM, Context*) {
    // The links to the VM are set directly and not through AttachToVM, whose Initialize call
    // belongs before the registers are loaded.
    vm = pVM;
    ForgetNativeSiteKey();
    owner = this;
    // A saved phase other than idle means a platform thread was at work. The new one enters
    // ThreadBody, sees that phase and resumes the saved call.
    if (GetPhase() != PHASE_IDLE) {
        m_pThread = new SSystem::SThread();
        if (m_pThread != nullptr && m_pThread->BeginThread(&m_body) != 0) {
            delete m_pThread;
            m_pThread = nullptr;
        }
    }
    return 0;
}

uint32_t ThreadObject::WaitWhileSuspended() {
    // Tells the thread waiting in Suspend that this one has stopped. The state is then polled
    // every 10 ms until someone changes it.
    m_evSuspended.SetSignal();
    while (GetRunState() == RUN_SUSPENDED) {
        Platform::Sleep(10);
    }
    // Without the reset, the next Suspend would take the old signal for a new stop.
    m_evSuspended.ResetSignal();
    return 0;
}

uint32_t ThreadObject::OnStackGrow(uint32_t nFlags) {
    // The flag is cleared both in the context and in the caller's copy, which is what the method
    // returns.
    ClearFlags(FLAG_STACK_GROW);
    nFlags &= ~uint32_t(FLAG_STACK_GROW);
    uint32_t nSp = uint32_t(regs[REG_SP]);
    // A stack pointer above the top lies in no stack that this thread can have, so growing would
    // not help.
    if (nSp > VM_STACK_TOP) {
        RaiseFlags(FLAG_STACK_OVERFLOW);
        return nFlags | FLAG_STACK_OVERFLOW;
    }
    bool bGrown = false;
    {
        // Growing may move the stack to another host block, so it is done with the world stopped.
        // The VM lock is taken inside this lock and released before it.
        WorldLock world;
        if (vm != nullptr) {
            vm->Lock();
        }
        // Measured from the start of the 4096-byte page that holds sp up to the top. If the top is
        // a multiple of 4096, an sp 0x1010 below it needs 0x2000 bytes.
        uint64_t nNeed = VM_STACK_TOP - (nSp & ~uint32_t(0xFFF));
        // The size is doubled until it covers the need: with 4096 now and 20480 needed, it goes
        // through 8192 and 16384 to 32768. The initial size is the lower limit, and the test for 0
        // keeps the loop from running forever.
        uint64_t n = uint64_t(m_nSize) * 2;
        uint32_t nInitial = vm != nullptr ? vm->GetInitialStackSize() : 4096;
        if (n < nInitial) {
            n = nInitial;
        }
        while (n != 0 && n < nNeed) {
            n *= 2;
        }
        // The stack offsets end at the top: a larger stack cannot be
        // addressed.
        if (n != 0 && n <= VM_STACK_TOP) {
            uint32_t nNew = uint32_t(n);
            if (m_nCapacity < nNew) {
                auto* p = static_cast<uint8_t*>(HostAlloc(nNew));
                if (p != nullptr) {
                    // The new low part is cleared and the old content goes to the high end, which
                    // leaves its VM offsets unchanged.
                    std::memset(p, 0, nNew - m_nSize);
                    if (m_pData != nullptr && m_nSize != 0) {
                        std::memcpy(p + (nNew - m_nSize), m_pData, m_nSize);
                    }
                    if (m_pData != nullptr) {
                        HostFree(m_pData);
                    }
                    m_pData = p;
                    m_nCapacity = nNew;
                }
            } else if (m_nSize != 0) {
                // The block is large enough, so the content slides up in place. The ranges may
                // overlap, hence memmove, and the low part can be cleared only after the move.
                std::memmove(m_pData + (nNew - m_nSize), m_pData, m_nSize);
                std::memset(m_pData, 0, nNew - m_nSize);
            }
            // False when the allocation failed. The old stack then stays as it was and the
            // overflow is reported below.
            if (m_nCapacity >= nNew) {
                m_nSize = nNew;
                m_nBase = VM_STACK_TOP - nNew;
                bGrown = true;
            }
        }
        if (vm != nullptr) {
            vm->Unlock();
        }
    }
    if (!bGrown) {
        RaiseFlags(FLAG_STACK_OVERFLOW);
        return nFlags | FLAG_STACK_OVERFLOW;
    }
    return nFlags;
}

uint64_t ThreadObject::GetLocalStorage(const char16_t* pwszName) const {
    // A name that was not set reads as 0 and cannot be told from a stored 0.
    auto* p = m_mapLocal.Find(pwszName);
    return p != nullptr ? p->m_value : 0;
}

uint64_t ThreadObject::SetLocalStorage(const char16_t* pwszName, uint64_t nValue) {
    auto* p = m_mapLocal.Find(pwszName);
    if (p != nullptr) {
        // The previous value is returned, and a new name returns 0.
        uint64_t nOld = p->m_value;
        p->m_value = nValue;
        return nOld;
    }
    m_mapLocal.SetAt(pwszName, nValue);
    return 0;
}

}  // namespace VCSMirel2

using VCSMirel2::ThreadObject;

namespace {

ThreadObject* ThreadOf(Context* c, uint64_t nPointer) {
    if (c == nullptr || c->vm == nullptr) {
        return nullptr;
    }
    // The lock covers the lookup alone. The offset half of the pointer is ignored, and an object
    // of another class gives null through the cast.
    c->vm->Lock();
    VCSMirel2::Object* pObject = c->vm->GetObject(VCSMirel2::vcsPointerHandle(nPointer));
    c->vm->Unlock();
    return vslDynamicCast<ThreadObject>(pObject);
}

ThreadObject* CurrentThread(Context* c) {
    // The thread is found through the context's owner, which the attaching code sets; a context
    // without an owner has no current thread.
    ContextShell* pOwner = c != nullptr ? c->owner : nullptr;
    return pOwner != nullptr ? vslDynamicCast<ThreadObject>(pOwner) : nullptr;
}

}  // namespace

VCSMirel2::Object* vcs_new_object_SSystem_Thread(Context*, uint32_t) {
    return new ThreadObject();
}

const char16_t* vcs_nakedcall_SSystem_Thread_IsRunning(Context* c, uint64_t* a) {
    ThreadObject* p = ThreadOf(c, a[0]);
    if (p == nullptr) {
        return u"invalid this pointer at Thread::IsRunning";
    }
    // True is returned to VM code as all bits set.
    c->regs[REG_ACC] = p->IsRunning() ? ~uint64_t(0) : 0;
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Thread_Wait(Context* c, uint64_t* a) {
    ThreadObject* p = ThreadOf(c, a[0]);
    if (p == nullptr) {
        return u"invalid this pointer at Thread::Wait";
    }
    c->regs[REG_ACC] = uint64_t(int64_t(int32_t(p->Wait(int64_t(a[1])))));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Thread_BeginThread(Context* c, uint64_t* a) {
    ThreadObject* p = ThreadOf(c, a[0]);
    if (p == nullptr) {
        return u"invalid this pointer at Thread::BeginThread";
    }
    // The slot is a VM pointer to the procedure object: the low half is passed as its offset and
    // the high half as its handle.
    return p->BeginThread(c, uint32_t(a[1]), uint32_t(a[1] >> 32));
}

const char16_t* vcs_nakedcall_SSystem_Thread_BeginFrameThread(Context* c, uint64_t* a) {
    ThreadObject* p = ThreadOf(c, a[0]);
    if (p == nullptr) {
        return u"invalid this pointer at Thread::BeginFrameThread";
    }
    return p->BeginFrameThread(c, uint32_t(a[1]), uint32_t(a[1] >> 32), uint32_t(a[2]));
}

const char16_t* vcs_nakedcall_SSystem_Thread_ContinueFrameThread(Context* c, uint64_t* a) {
    ThreadObject* p = ThreadOf(c, a[0]);
    if (p == nullptr) {
        return u"invalid this pointer at Thread::ContinueFrameThread";
    }
    return p->ContinueFrameThread(c);
}

const char16_t* vcs_nakedcall_SSystem_Thread_ThrowException(Context* c, uint64_t* a) {
    ThreadObject* p = ThreadOf(c, a[0]);
    if (p == nullptr) {
        return u"invalid this pointer at Thread::ThrowException";
    }
    const char16_t* m = p->ThrowException(c, uint32_t(a[1]), uint32_t(a[1] >> 32));
    // Comparing pointers tells whether the text is the other thread's own message buffer. Fixed
    // texts and the caller's own message can be returned as they are.
    if (m != nullptr && m == p->errorMessage && p != CurrentThread(c)) {
        // The text lives in the other thread; the caller keeps its own copy.
        c->SetErrorMessage(m);
        return c->errorMessage;
    }
    return m;
}

const char16_t* vcs_nakedcall_SSystem_Thread_GetCurrentThread(Context* c, uint64_t*) {
    c->regs[REG_ACC] = 0;
    if (c->owner != nullptr) {
        ThreadObject* p = CurrentThread(c);
        // The handle goes into the high half with offset 0, so handle 5 gives 0x0000000500000000.
        c->regs[REG_ACC] = p != nullptr ? uint64_t(p->GetHandle()) << 32 : 0;
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Thread_GetCurrentThreadProc(Context* c, uint64_t*) {
    c->regs[REG_ACC] = 0;
    if (ThreadObject* p = CurrentThread(c)) {
        c->regs[REG_ACC] = p->GetProcedure();
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Thread_GetLocalStorageAs(Context* c, uint64_t* a) {
    // Zero is the answer both without a current thread and for an unreadable name; neither case is
    // an error for the VM code.
    c->regs[REG_ACC] = 0;
    ThreadObject* p = CurrentThread(c);
    SSystem::SString strName;
    if (p == nullptr || !vcsReadText(c, a[0], strName)) {
        return nullptr;
    }
    c->regs[REG_ACC] = p->GetLocalStorage(strName.GetText());
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Thread_SetLocalStorageAs(Context* c, uint64_t* a) {
    c->regs[REG_ACC] = 0;
    ThreadObject* p = CurrentThread(c);
    SSystem::SString strName;
    if (p == nullptr || !vcsReadText(c, a[0], strName)) {
        return nullptr;
    }
    c->regs[REG_ACC] = p->SetLocalStorage(strName.GetText(), a[1]);
    return nullptr;
}
