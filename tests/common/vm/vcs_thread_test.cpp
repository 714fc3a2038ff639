// VM threads: attachment and the stack's growth, host calls, frame threads,
// system threads (eight at once), abort, local storage, the natives and
// exceptions thrown into another thread.
#include "common/vm/vcs_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/vcs_system_call.h"
#include "common/vm/vm_shell_support.h"
#include "common/vm/vm_test_support.h"
#include "support/vm_assembler.h"

namespace {

using namespace VCSMirel2Processor;
using VCSMirel2::ThreadObject;
using VmTest::VmAssembler;

// A null result becomes the text "(null)", because building a u16string from a null pointer is
// undefined; a missing message then shows up as an ordinary mismatch.
std::u16string ThreadText(const char16_t* p) {
    return p != nullptr ? std::u16string(p) : std::u16string(u"(null)");
}

// A VM with a data object, one code image and a procedure object whose
// begin, run and end functions each store a marker into the data object.
class ThreadRig {
public:
    // Handle of the code image: list number 1 in the top byte and index 0 below it, so it fits
    // only while the image is the first entry of list 1.
    static constexpr uint32_t kCode = 0x01000000;
    // Data layout: procedure object at 0, its table at 0x40, markers at
    // 0x100 (begin), 0x108 (run), 0x110 (end), counter at 0x200.
    ThreadRig() {
        auto* pData = new VCSMirel2::BufferObject();
        pData->Allocate(0x1000, 0);
        // The markers and the counter must start at 0, as the tests read 0 as "this function has
        // not run".
        std::memset(pData->GetData(), 0, 0x1000);
        m_pData = pData->GetData();
        m_nData = m_vm.AddObject(pData, 0);
        m_pCode = new VCSMirel2::BufferObject();
        m_vm.GetList(1)->Add(m_pCode);
        // The order matters: SysCall(0) and SysCall(1) in Build pick these entries by index.
        m_vm.m_natives = {vcsFindSystemCall(u"SSystem::SleepFrame"),
                          vcsFindSystemCall(u"SSystem::AtomicAdd")};
        // The first 8 bytes of the procedure object hold the VM address of its function table,
        // which Build fills in later.
        uint64_t nTable = m_nData + 0x40;
        std::memcpy(m_pData, &nTable, 8);
        // This context plays the part of the code that starts a thread; the start and continue
        // calls leave their result in its REG_ACC.
        m_caller.vm = &m_vm;
    }
    ~ThreadRig() {
        // The rig deletes the image itself, and m_vm is destroyed only after this body, so the
        // list is emptied first to leave no pointer to freed memory in it.
        m_vm.GetList(1)->SetCount(0);
        delete m_pCode;
    }

    // Builds the code: run sleeps nSleep frames first when nSleep > 0.
    void Build(int nSleep, bool bCount = false) {
        // The three functions are assembled one after another into a single image, and the start
        // offset of each is kept for the table.
        VmAssembler a;
        uint32_t nFunctions[3];
        for (int i = 0; i < 3; ++i) {  // 0 begin, 1 run, 2 end
            nFunctions[i] = a.Position();
            // The sleep comes before the marker store, so marker 1 stays 0 until the last frame
            // has passed. AddSp(8) drops the one pushed argument.
            if (i == 1 && nSleep > 0) {
                a.MoveImm(3, uint64_t(nSleep)).Push(3).SysCall(0).AddSp(8);
            }
            if (bCount) {
                // The addition has to be atomic, since several system threads run this same code
                // on one counter. Two 8-byte arguments are pushed, hence AddSp(16).
                a.MoveImm(1, m_nData + 0x200).MoveImm(2, 1).PushN(1, 2).SysCall(1).AddSp(16);
            }
            a.MoveImm(1, m_nData).MoveImm(2, 1).Store(MEMORY_64, 1, 2, 0x100 + 8 * i).Ret();
        }
        const std::vector<uint8_t>& code = a.Code();
        m_pCode->Allocate(uint32_t(code.size()), 0);
        std::memcpy(m_pCode->GetData(), code.data(), code.size());
        // Table order: run, begin, end.
        const uint32_t order[3] = {nFunctions[1], nFunctions[0], nFunctions[2]};
        for (int i = 0; i < 3; ++i) {
            // A function address has the code handle in its high half and the offset in its low
            // half: a run function at offset 0x20 becomes 0x0100000000000020 in the first entry.
            uint64_t f = (uint64_t(kCode) << 32) | order[i];
            std::memcpy(m_pData + 0x40 + 8 * i, &f, 8);
        }
    }
    // The index follows the order in Build (0 begin, 1 run, 2 end), not the order of the table.
    uint64_t Marker(int i) const {
        uint64_t n;
        std::memcpy(&n, m_pData + 0x100 + 8 * i, 8);
        return n;
    }
    uint64_t Counter() const {
        uint64_t n;
        std::memcpy(&n, m_pData + 0x200, 8);
        return n;
    }
    // The thread comes back unattached. Tests that do not start it with BeginThread or
    // BeginFrameThread call AttachToVM before they use its stack.
    ThreadObject* NewThread() {
        return static_cast<ThreadObject*>(vcs_new_object_SSystem_Thread(nullptr, 0));
    }

    VmTest::ShellVM m_vm;
    VCSMirel2Processor::Context m_caller;
    VCSMirel2::BufferObject* m_pCode = nullptr;
    uint8_t* m_pData = nullptr;
    uint64_t m_nData = 0;
};

TEST(VmThread, AttachGivesAThreadHandleAndAnEmptyStack) {
    ThreadRig rig;
    ThreadObject* p = rig.NewThread();
    EXPECT_STREQ(p->GetClassName(), "VCSMirel2::ThreadObject");
    EXPECT_EQ(std::u16string(p->GetVMClassName()), u"SSystem::Thread");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p->regs) % 16, 0u);
    p->AttachToVM(&rig.m_vm);
    EXPECT_EQ(p->GetHandle() >> 24, 9u);
    // The stack grows down from offset 0x1000000, so an empty stack has SP exactly there, with the
    // thread's own handle in the high half and no bytes allocated yet.
    EXPECT_EQ(p->regs[REG_SP], (uint64_t(p->GetHandle()) << 32) | 0x1000000);
    EXPECT_EQ(p->GetSize(), 0u);
    EXPECT_EQ(p->owner, p);
    EXPECT_EQ(p->Wait(0), 1u);  // no system thread
    EXPECT_FALSE(p->IsRunning());
}

TEST(VmThread, StackGrowth) {
    ThreadRig rig;
    ThreadObject* p = rig.NewThread();
    p->AttachToVM(&rig.m_vm);
    uint64_t nHigh = p->regs[REG_SP] & 0xFFFFFFFF00000000ull;
    // SP is 8 bytes below the top, which needs one page: 0x01000000 - 4096 gives the base
    // 0x00FFF000.
    p->regs[REG_SP] = nHigh | 0x00FFFFF8;
    EXPECT_EQ(p->OnStackGrow(FLAG_STACK_GROW), 0u);
    EXPECT_EQ(p->GetSize(), 4096u);
    EXPECT_EQ(p->GetBase(), 0x00FFF000u);
    // The bytes keep their offsets when the stack moves.
    std::memcpy(p->GetData() + 4096 - 8, "topslot!", 8);
    // Now 0x01000000 - 0x00FF0000 = 65536 bytes are needed. The buffer is extended at its low end,
    // so the slot that was 8 bytes before the end of the data must still be there. The second flag
    // checks that only the growth request is taken out of the result.
    p->regs[REG_SP] = nHigh | 0x00FF0000;
    EXPECT_EQ(p->OnStackGrow(FLAG_STACK_GROW | FLAG_READ_FAULT), uint32_t(FLAG_READ_FAULT));
    EXPECT_EQ(p->GetSize(), 65536u);
    EXPECT_EQ(p->GetBase(), 0x00FF0000u);
    EXPECT_EQ(std::memcmp(p->GetData() + 65536 - 8, "topslot!", 8), 0);
    EXPECT_EQ(p->flags & FLAG_STACK_GROW, 0u);
    // Above the top is an overflow.
    p->regs[REG_SP] = nHigh | 0x01000008;
    EXPECT_EQ(p->OnStackGrow(FLAG_STACK_GROW), uint32_t(FLAG_STACK_OVERFLOW));
    EXPECT_EQ(p->GetSize(), 65536u);
}

TEST(VmThread, HostCallsGrowTheStack) {
    ThreadRig rig;
    // r0 = the first argument.
    VmAssembler a;
    // On entry SP points at the return address, so the first argument lies 8 bytes above it.
    a.Move(1, REG_SP).Load(MEMORY_64, 1, 0, 8).Ret();
    rig.m_pCode->Allocate(uint32_t(a.Code().size()), 0);
    std::memcpy(rig.m_pCode->GetData(), a.Code().data(), a.Code().size());
    ThreadObject* p = rig.NewThread();
    p->AttachToVM(&rig.m_vm);
    // A thousand arguments do not fit in one page, so RunFunction itself has to grow the stack
    // while it sets up the call, before any VM code runs.
    std::vector<uint64_t> args(1000, 0);
    args[0] = 1234;
    EXPECT_EQ(p->RunFunction(0, ThreadRig::kCode, args.data(), uint32_t(args.size())), nullptr);
    EXPECT_EQ(p->regs[REG_ACC], 1234u);
    EXPECT_EQ(p->GetSize(), 8192u);  // 1001 slots need 8,008 bytes
    EXPECT_EQ(uint32_t(p->regs[REG_SP]), 0x1000000u);
}

TEST(VmThread, MisalignedStackPointerIsAnException) {
    ThreadRig rig;
    VmAssembler a;
    // Moving SP by 4 breaks its 8-byte alignment. The exception must come back as the returned
    // text and also reach the VM as a single report.
    a.AddSp(-4).Ret();
    rig.m_pCode->Allocate(uint32_t(a.Code().size()), 0);
    std::memcpy(rig.m_pCode->GetData(), a.Code().data(), a.Code().size());
    ThreadObject* p = rig.NewThread();
    p->AttachToVM(&rig.m_vm);
    EXPECT_EQ(ThreadText(p->RunFunction(0, ThreadRig::kCode, nullptr, 0)),
              u"スタックポインタ境界例外が発生しました");
    ASSERT_EQ(rig.m_vm.m_reports.size(), 1u);
}

TEST(VmThread, FrameThreadRunsAtOnceWithoutSleeping) {
    ThreadRig rig;
    rig.Build(0);
    ThreadObject* p = rig.NewThread();
    p->AttachToVM(&rig.m_vm);
    uint32_t hData = uint32_t(rig.m_nData >> 32);
    // The handle of the data object is enough to name the procedure, as the procedure object sits
    // at offset 0 in it. With no sleep, all three functions finish inside this call, and 0 in the
    // caller's REG_ACC says that nothing is left to continue.
    EXPECT_EQ(p->BeginFrameThread(&rig.m_caller, 0, hData, 0x100), nullptr);
    EXPECT_EQ(rig.m_caller.regs[REG_ACC], 0u);
    EXPECT_EQ(rig.Marker(0), 1u);
    EXPECT_EQ(rig.Marker(1), 1u);
    EXPECT_EQ(rig.Marker(2), 1u);
    EXPECT_EQ(p->GetProcedure(), 0u);
    EXPECT_FALSE(p->IsRunning());
    EXPECT_EQ(uint32_t(p->regs[REG_SP]), 0x1000000u);
}

TEST(VmThread, FrameThreadSleepsForItsFrames) {
    ThreadRig rig;
    rig.Build(3);
    ThreadObject* p = rig.NewThread();
    uint32_t hData = uint32_t(rig.m_nData >> 32);
    EXPECT_EQ(p->BeginFrameThread(&rig.m_caller, 0, hData, 0x100), nullptr);
    EXPECT_EQ(rig.m_caller.regs[REG_ACC], 5u);
    EXPECT_EQ(rig.Marker(1), 0u);
    int nFrames = 0;
    // Each call stands for one frame, and a nonzero REG_ACC asks for another. The limit of 10
    // turns a thread that never finishes into a failed test instead of a hang.
    while (rig.m_caller.regs[REG_ACC] != 0 && nFrames < 10) {
        EXPECT_EQ(p->ContinueFrameThread(&rig.m_caller), nullptr);
        ++nFrames;
    }
    EXPECT_EQ(nFrames, 3);
    EXPECT_EQ(rig.Marker(1), 1u);
    EXPECT_EQ(rig.Marker(2), 1u);
    EXPECT_EQ(uint32_t(p->regs[REG_SP]), 0x1000000u);
    // Without a procedure nothing happens.
    rig.m_caller.regs[REG_ACC] = 77;
    EXPECT_EQ(p->ContinueFrameThread(&rig.m_caller), nullptr);
    EXPECT_EQ(rig.m_caller.regs[REG_ACC], 77u);
}

TEST(VmThread, EightSystemThreads) {
    ThreadRig rig;
    rig.Build(0, true);
    std::vector<ThreadObject*> threads;
    uint32_t hData = uint32_t(rig.m_nData >> 32);
    // All eight are started before the first wait so that they can overlap. They share one
    // procedure object and one counter, which makes 8 threads times 3 functions = 24 additions.
    for (int i = 0; i < 8; ++i) {
        ThreadObject* p = rig.NewThread();
        EXPECT_EQ(p->BeginThread(&rig.m_caller, 0, hData), nullptr);
        EXPECT_EQ(rig.m_caller.regs[REG_ACC], 0u);
        threads.push_back(p);
    }
    for (ThreadObject* p : threads) {
        EXPECT_EQ(p->Wait(10000), 0u);
        EXPECT_EQ(p->GetPhase(), 0u);
        EXPECT_FALSE(p->IsRunning());
    }
    EXPECT_EQ(rig.Counter(), 24u);  // begin, run and end of each
}

TEST(VmThread, AbortEndsARunningThread) {
    ThreadRig rig;
    VmAssembler a;
    auto loop = a.NewLabel();
    a.Bind(loop);
    a.Jump(loop);
    rig.m_pCode->Allocate(uint32_t(a.Code().size()), 0);
    std::memcpy(rig.m_pCode->GetData(), a.Code().data(), a.Code().size());
    // Every table entry points at offset 0, the endless loop, so the thread cannot finish by
    // itself whichever function is called.
    for (int i = 0; i < 3; ++i) {
        uint64_t f = uint64_t(ThreadRig::kCode) << 32;
        std::memcpy(rig.m_pData + 0x40 + 8 * i, &f, 8);
    }
    ThreadObject* p = rig.NewThread();
    EXPECT_EQ(p->BeginThread(&rig.m_caller, 0, uint32_t(rig.m_nData >> 32)), nullptr);
    // Aborting before the system thread is under way would not test the interruption of running
    // code.
    while (!p->IsRunning()) {
        std::this_thread::yield();
    }
    p->AbortThread();
    EXPECT_EQ(p->GetSystemThread(), nullptr);
    EXPECT_EQ(p->vm, nullptr);
    EXPECT_FALSE(p->IsAborting());
}

// A thread saved inside its procedure's begin function and resumed after a
// load is aborted there: the abort ends it without starting the run or end
// function (the first abort round ends it; the run function here would
// otherwise loop until a later round).
TEST(VmThread, AbortOfAResumedThreadRunsNoFurtherPhase) {
    ThreadRig rig;
    VmAssembler a;
    uint32_t nFunctions[3];
    for (int i = 0; i < 3; ++i) {  // 0 begin (loops), 1 run (marks, loops), 2 end (marks)
        nFunctions[i] = a.Position();
        // The run function stores its marker before it loops, so even a run function that never
        // returns leaves a trace.
        if (i > 0) {
            a.MoveImm(1, rig.m_nData).MoveImm(2, 1).Store(MEMORY_64, 1, 2, 0x100 + 8 * i);
        }
        if (i < 2) {
            auto loop = a.NewLabel();
            a.Bind(loop);
            a.Jump(loop);
        } else {
            a.Ret();
        }
    }
    rig.m_pCode->Allocate(uint32_t(a.Code().size()), 0);
    std::memcpy(rig.m_pCode->GetData(), a.Code().data(), a.Code().size());
    const uint32_t order[3] = {nFunctions[1], nFunctions[0], nFunctions[2]};
    for (int i = 0; i < 3; ++i) {
        uint64_t f = (uint64_t(ThreadRig::kCode) << 32) | order[i];
        std::memcpy(rig.m_pData + 0x40 + 8 * i, &f, 8);
    }
    ThreadObject* p = rig.NewThread();
    EXPECT_EQ(p->BeginThread(&rig.m_caller, 0, uint32_t(rig.m_nData >> 32)), nullptr);
    // The save must catch the thread inside the begin function, so the running state and the phase
    // are both awaited, not just the start of the system thread.
    while (!p->IsRunning() || p->GetRunState() != RUN_RUNNING ||
           p->GetPhase() != ThreadObject::PHASE_BEGIN) {
        std::this_thread::yield();
    }
    EXPECT_EQ(p->PrepareSave(&rig.m_vm, nullptr), 0);
    VmTest::MemoryFile file;
    EXPECT_EQ(p->SaveState(file.Get(), &rig.m_vm, nullptr), 0);
    // SaveState lets the suspended thread run on, so the original has to be ended here; otherwise
    // it would keep looping beside the loaded copy.
    p->AbortThread();
    EXPECT_EQ(rig.Marker(1), 0u);

    ThreadObject* q = rig.NewThread();
    q->AttachToVM(&rig.m_vm);
    file.Rewind();
    ASSERT_EQ(q->LoadState(file.Get(), &rig.m_vm, nullptr), 0);
    ASSERT_EQ(q->GetPhase(), ThreadObject::PHASE_BEGIN);
    // Loading restores the phase, and since it is not idle, resuming must give the copy a system
    // thread of its own that carries on in the begin function.
    EXPECT_EQ(q->ResumeAfterLoad(&rig.m_vm, nullptr), 0);
    ASSERT_NE(q->GetSystemThread(), nullptr);
    while (!q->IsRunning() || q->GetRunState() != RUN_RUNNING) {
        std::this_thread::yield();
    }
    q->AbortThread();
    EXPECT_EQ(q->GetSystemThread(), nullptr);
    EXPECT_EQ(rig.Marker(1), 0u) << "the run function started after the abort";
    EXPECT_EQ(rig.Marker(2), 0u) << "the end function ran after the abort";
    EXPECT_EQ(q->GetPhase(), ThreadObject::PHASE_IDLE);
}

TEST(VmThread, SuspendForASaveAndContinue) {
    ThreadRig rig;
    VmAssembler a;
    auto loop = a.NewLabel();
    a.Bind(loop);
    a.Jump(loop);
    rig.m_pCode->Allocate(uint32_t(a.Code().size()), 0);
    std::memcpy(rig.m_pCode->GetData(), a.Code().data(), a.Code().size());
    for (int i = 0; i < 3; ++i) {
        uint64_t f = uint64_t(ThreadRig::kCode) << 32;
        std::memcpy(rig.m_pData + 0x40 + 8 * i, &f, 8);
    }
    ThreadObject* p = rig.NewThread();
    EXPECT_EQ(p->BeginThread(&rig.m_caller, 0, uint32_t(rig.m_nData >> 32)), nullptr);
    while (!p->IsRunning() || p->GetRunState() != RUN_RUNNING) {
        std::this_thread::yield();
    }
    // PrepareSave and SaveState work as a pair: the first stops the thread so that its state holds
    // still, the second writes the record and sets it running again.
    EXPECT_EQ(p->PrepareSave(&rig.m_vm, nullptr), 0);
    EXPECT_EQ(p->GetRunState(), RUN_SUSPENDED);
    VmTest::MemoryFile file;
    EXPECT_EQ(p->SaveState(file.Get(), &rig.m_vm, nullptr), 0);
    EXPECT_EQ(p->GetRunState(), RUN_RUNNING);
    std::vector<uint8_t> bytes = file.Bytes();
    uint32_t nSavedState;
    // The state lies 20 bytes into the block after the 8-byte stack header, the stack bytes and
    // 2048 bytes of registers: offset 6172 for a 4096-byte stack. It must say running, not
    // suspended, or a loaded thread would not carry on.
    std::memcpy(&nSavedState, bytes.data() + 8 + p->GetSize() + 2048 + 20, 4);
    EXPECT_EQ(nSavedState, RUN_RUNNING);
    p->AbortThread();
    EXPECT_EQ(p->GetSystemThread(), nullptr);
}

TEST(VmThread, NativesAndLocalStorage) {
    ThreadRig rig;
    ThreadObject* p = rig.NewThread();
    p->AttachToVM(&rig.m_vm);
    uint64_t self = uint64_t(p->GetHandle()) << 32;
    // The first argument is the this pointer, a thread handle in the high half with offset 0. Here
    // p is both the calling context and the object, so results arrive in its own REG_ACC.
    uint64_t args[4] = {self, 0, 0, 0};
    EXPECT_EQ(vcs_nakedcall_SSystem_Thread_IsRunning(p, args), nullptr);
    EXPECT_EQ(p->regs[REG_ACC], 0u);
    args[1] = 0;
    EXPECT_EQ(vcs_nakedcall_SSystem_Thread_Wait(p, args), nullptr);
    EXPECT_EQ(p->regs[REG_ACC], 1u);
    EXPECT_EQ(vcs_nakedcall_SSystem_Thread_GetCurrentThread(p, args), nullptr);
    EXPECT_EQ(p->regs[REG_ACC], self);
    EXPECT_EQ(vcs_nakedcall_SSystem_Thread_GetCurrentThreadProc(p, args), nullptr);
    EXPECT_EQ(p->regs[REG_ACC], 0u);

    // Three characters and the terminator take 8 bytes in UTF-16.
    std::memcpy(rig.m_pData + 0x300, u"key", 8);
    // The pair is the address of the name and the new value. Setting returns the value held
    // before, so the first call gives 0 and the later one, which stores 100, gives 99.
    uint64_t store[2] = {rig.m_nData + 0x300, 99};
    EXPECT_EQ(vcs_nakedcall_SSystem_Thread_SetLocalStorageAs(p, store), nullptr);
    EXPECT_EQ(p->regs[REG_ACC], 0u);
    EXPECT_EQ(vcs_nakedcall_SSystem_Thread_GetLocalStorageAs(p, store), nullptr);
    EXPECT_EQ(p->regs[REG_ACC], 99u);
    store[1] = 100;
    EXPECT_EQ(vcs_nakedcall_SSystem_Thread_SetLocalStorageAs(p, store), nullptr);
    EXPECT_EQ(p->regs[REG_ACC], 99u);
    // A context without a thread gets 0.
    EXPECT_EQ(vcs_nakedcall_SSystem_Thread_GetLocalStorageAs(&rig.m_caller, store), nullptr);
    EXPECT_EQ(rig.m_caller.regs[REG_ACC], 0u);

    using Native = const char16_t* (*)(Context*, uint64_t*);
    const struct {
        Native m_pfn;
        const char16_t* m_pwszText;
    } cases[] = {
        {&vcs_nakedcall_SSystem_Thread_IsRunning, u"invalid this pointer at Thread::IsRunning"},
        {&vcs_nakedcall_SSystem_Thread_Wait, u"invalid this pointer at Thread::Wait"},
        {&vcs_nakedcall_SSystem_Thread_BeginThread, u"invalid this pointer at Thread::BeginThread"},
        {&vcs_nakedcall_SSystem_Thread_BeginFrameThread,
         u"invalid this pointer at Thread::BeginFrameThread"},
        {&vcs_nakedcall_SSystem_Thread_ContinueFrameThread,
         u"invalid this pointer at Thread::ContinueFrameThread"},
        {&vcs_nakedcall_SSystem_Thread_ThrowException,
         u"invalid this pointer at Thread::ThrowException"},
    };
    // The address is valid but belongs to a buffer object, so each native has to check the type of
    // the object and not just whether the handle resolves.
    uint64_t notThread[3] = {rig.m_nData, 0, 0};
    for (const auto& c : cases) {
        EXPECT_EQ(ThreadText(c.m_pfn(&rig.m_caller, notThread)), ThreadText(c.m_pwszText));
    }
}

TEST(VmThread, ThrowExceptionIntoAThreadWithoutFrame) {
    ThreadRig rig;
    ThreadObject* p = rig.NewThread();
    p->AttachToVM(&rig.m_vm);
    std::memcpy(rig.m_pData + 0x300, u"stop", 10);
    uint64_t args[2] = {uint64_t(p->GetHandle()) << 32, rig.m_nData + 0x300};
    // The target has no function running that could receive the exception, so the text comes
    // straight back to the caller.
    EXPECT_EQ(ThreadText(vcs_nakedcall_SSystem_Thread_ThrowException(&rig.m_caller, args)),
              u"stop");
}

TEST(VmThread, SaveAndLoadOfASleepingFrameThread) {
    ThreadRig rig;
    rig.Build(3);
    ThreadObject* p = rig.NewThread();
    uint32_t hData = uint32_t(rig.m_nData >> 32);
    EXPECT_EQ(p->BeginFrameThread(&rig.m_caller, 0, hData, 0x100), nullptr);
    ASSERT_EQ(p->runState, RUN_SLEEPING);
    // Names of different lengths check the variable size of the entries, and the second value
    // needs more than 32 bits, so a truncated save would show.
    p->SetLocalStorage(u"a", 1);
    p->SetLocalStorage(u"bb", 0x123456789ull);
    EXPECT_EQ(p->PrepareSave(&rig.m_vm, nullptr), 0);  // no system thread: nothing to stop
    VmTest::MemoryFile file;
    EXPECT_EQ(p->SaveState(file.Get(), &rig.m_vm, nullptr), 0);
    EXPECT_EQ(p->runState, RUN_SLEEPING);
    // stack record, registers, 40 bytes, count, two entries
    EXPECT_EQ(file.Bytes().size(), 8 + p->GetSize() + 2048 + 40 + 4 + (4 + 2 + 8) + (4 + 4 + 8));

    ThreadObject* q = rig.NewThread();
    q->AttachToVM(&rig.m_vm);
    file.Rewind();
    EXPECT_EQ(q->LoadState(file.Get(), &rig.m_vm, nullptr), 0);
    EXPECT_EQ(q->ResumeAfterLoad(&rig.m_vm, nullptr), 0);
    // The registers must match bit for bit, SP included, so its high half still holds the handle
    // of p and is not rewritten for q.
    EXPECT_EQ(std::memcmp(q->regs, p->regs, sizeof(p->regs)), 0);
    EXPECT_EQ(q->ipOffset, p->ipOffset);
    EXPECT_EQ(q->ipHandle, p->ipHandle);
    EXPECT_EQ(q->runState, RUN_SLEEPING);
    EXPECT_EQ(q->GetProcedure(), p->GetProcedure());
    EXPECT_EQ(q->GetSize(), p->GetSize());
    EXPECT_EQ(q->GetBase(), p->GetBase());
    EXPECT_EQ(std::memcmp(q->GetData(), p->GetData(), p->GetSize()), 0);
    EXPECT_EQ(q->GetLocalStorage(u"bb"), 0x123456789ull);
    EXPECT_EQ(q->GetLocalStorage(u"a"), 1u);
    EXPECT_EQ(q->vm, &rig.m_vm);
    EXPECT_EQ(q->GetSystemThread(), nullptr);  // a frame thread has no phase

    // A damaged record fails: cut anywhere.
    std::vector<uint8_t> bytes = file.Bytes();
    // The cuts fall before the record, inside the 8-byte stack header, inside the stack bytes and
    // inside the last storage value, so each stage of reading meets a short file.
    for (size_t n : {size_t(0), size_t(6), size_t(100), bytes.size() - 1}) {
        SCOPED_TRACE(n);
        VmTest::MemoryFile cut(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n)));
        EXPECT_EQ(q->LoadState(cut.Get(), &rig.m_vm, nullptr), 1);
    }
}

}  // namespace
