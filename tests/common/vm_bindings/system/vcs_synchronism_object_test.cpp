#include "common/vm_bindings/system/vcs_synchronism_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/vm_bindings_test_support.h"

using namespace VCSMirel2;
using VmBindingsTest::BindingRig;

namespace {

constexpr uint64_t kInfinite = ~uint64_t(0);

// A running context of its own for a waiting thread, optionally owned by a
// VM thread object (whose handle is the mutex owner).
struct WaitContext {
    explicit WaitContext(VirtualMachine* pVM, VCSMirel2Processor::ContextShell* pOwner = nullptr) {
        m_context.vm = pVM;
        m_context.owner = pOwner;
        SetRunning(true);
    }
    void SetRunning(bool b) {
        std::atomic_ref<uint32_t>(m_context.runState)
            .store(b ? VCSMirel2Processor::RUN_RUNNING : VCSMirel2Processor::RUN_SUSPENDED);
    }
    Context m_context;
};

}  // namespace

// A fresh semaphore reads 1; after one wait 0; a second wait with time-out 0
// gives 4. Create(5, 3) starts at 3 and a release at 3 leaves 3.
TEST(VmSynchronism, SemaphoreCounts) {
    BindingRig<> rig;
    const uint64_t nFresh = rig.Add(vcs_new_object_SSystem_Semaphore(rig.Ctx(), 0));
    const struct {
        const char16_t* m_pwszNative;
        std::vector<uint64_t> m_args;
        uint64_t m_nR0;
    } steps[] = {
        {u"SSystem::Synchronism::Value", {nFresh}, 1},
        {u"SSystem::Synchronism::Wait", {nFresh, kInfinite}, 0},
        {u"SSystem::Synchronism::Value", {nFresh}, 0},
        {u"SSystem::Synchronism::Wait", {nFresh, 0}, 4},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(rig.Call(step.m_pwszNative, step.m_args), u"<null>");
        EXPECT_EQ(rig.R0(), step.m_nR0);
    }
    EXPECT_EQ(rig.Call(u"SSystem::Semaphore::Create", {5, 3}), u"<null>");
    const uint64_t nMade = rig.R0();
    auto* p = rig.ObjectOf<SemaphoreObject>(nMade);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetValue(), 3);
    EXPECT_EQ(rig.Call(u"SSystem::Semaphore::Release", {nMade}), u"<null>");
    EXPECT_EQ(p->GetValue(), 3);
    EXPECT_EQ(rig.Call(u"SSystem::Synchronism::Wait", {nMade, 0}), u"<null>");
    EXPECT_EQ(p->GetValue(), 2);
    EXPECT_EQ(rig.Call(u"SSystem::Semaphore::Release", {nMade}), u"<null>");
    EXPECT_EQ(p->GetValue(), 3);
    EXPECT_EQ(rig.Call(u"SSystem::Semaphore::Release", {rig.Add(new MutexObject())}),
              u"invalid this pointer at SSemaphore::Release");
}

// A mutex waited twice by one VM thread needs two releases; another
// thread's release changes nothing; the value reads 0 held and 1 free.
TEST(VmSynchronism, MutexIsRecursiveForItsOwner) {
    BindingRig<> rig;
    auto* pFirst = new ThreadObject();
    auto* pSecond = new ThreadObject();
    pFirst->AttachToVM(&rig.Vm());
    pSecond->AttachToVM(&rig.Vm());
    WaitContext first(&rig.Vm(), pFirst);
    WaitContext second(&rig.Vm(), pSecond);
    ASSERT_NE(pFirst->GetHandle(), 0u);

    EXPECT_EQ(rig.Call(u"SSystem::Mutex::Create"), u"<null>");
    const uint64_t nMutex = rig.R0();
    auto* p = rig.ObjectOf<MutexObject>(nMutex);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetValue(), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rig.CallOn(&first.m_context, u"SSystem::Synchronism::Wait", {nMutex, 0}),
                  u"<null>");
        EXPECT_EQ(first.m_context.regs[0], 0u);
    }
    EXPECT_EQ(p->GetOwner(), pFirst->GetHandle());
    EXPECT_EQ(p->GetRecursion(), 2u);
    EXPECT_EQ(p->GetValue(), 0);
    rig.CallOn(&second.m_context, u"SSystem::Mutex::Release", {nMutex});
    EXPECT_EQ(p->GetRecursion(), 2u);
    rig.CallOn(&second.m_context, u"SSystem::Synchronism::Wait", {nMutex, 0});
    EXPECT_EQ(second.m_context.regs[0], 4u);
    rig.CallOn(&first.m_context, u"SSystem::Mutex::Release", {nMutex});
    EXPECT_EQ(p->GetValue(), 0);
    rig.CallOn(&second.m_context, u"SSystem::Synchronism::Wait", {nMutex, 0});
    EXPECT_EQ(second.m_context.regs[0], 4u);
    rig.CallOn(&first.m_context, u"SSystem::Mutex::Release", {nMutex});
    EXPECT_EQ(p->GetValue(), 1);
    rig.CallOn(&second.m_context, u"SSystem::Synchronism::Wait", {nMutex, 0});
    EXPECT_EQ(second.m_context.regs[0], 0u);
    EXPECT_EQ(p->GetOwner(), pSecond->GetHandle());
    rig.CallOn(&second.m_context, u"SSystem::Mutex::Release", {nMutex});
}

// A time-out of 25 ms returns 4 after 25 ticks of the millisecond counter
// (the upper bound is loose: the machine may be busy).
TEST(VmSynchronism, TimeOutEndsTheWait) {
    BindingRig<> rig;
    const uint64_t nEvent = rig.Add(vcs_new_object_SSystem_SignalEvent(rig.Ctx(), 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.Call(u"SSystem::Synchronism::Wait", {nEvent, 25}), u"<null>");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rig.R0(), 4u);
    // The wait counts whole milliseconds of the tick counter.
    EXPECT_GE(elapsed, std::chrono::milliseconds(24));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // Negative time-outs other than -1 try once.
    EXPECT_EQ(rig.Call(u"SSystem::Synchronism::Wait", {nEvent, uint64_t(-5)}), u"<null>");
    EXPECT_EQ(rig.R0(), 4u);
}

// A VM thread stopped while it waits gets 2; a set event lets every waiter
// through and reads 1 until it is reset.
TEST(VmSynchronism, StopAndSignalEndWaits) {
    BindingRig<> rig;
    const uint64_t nEvent = rig.Add(vcs_new_object_SSystem_SignalEvent(rig.Ctx(), 0));
    {
        WaitContext waiting(&rig.Vm());
        std::thread t([&] {
            rig.CallOn(&waiting.m_context, u"SSystem::Synchronism::Wait", {nEvent, kInfinite});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        waiting.SetRunning(false);
        t.join();
        EXPECT_EQ(waiting.m_context.regs[0], 2u);
    }
    std::vector<std::unique_ptr<WaitContext>> contexts;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        contexts.push_back(std::make_unique<WaitContext>(&rig.Vm()));
        contexts.back()->m_context.regs[0] = 99;
        WaitContext* pWait = contexts.back().get();
        threads.emplace_back([&rig, pWait, nEvent] {
            rig.CallOn(&pWait->m_context, u"SSystem::Synchronism::Wait", {nEvent, kInfinite});
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rig.Call(u"SSystem::SignalEvent::SetSignal", {nEvent}), u"<null>");
    for (std::thread& t : threads) {
        t.join();
    }
    for (auto& p : contexts) {
        EXPECT_EQ(p->m_context.regs[0], 0u);
    }
    EXPECT_EQ(rig.Call(u"SSystem::Synchronism::Value", {nEvent}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.Call(u"SSystem::SignalEvent::ResetSignal", {nEvent}), u"<null>");
    EXPECT_EQ(rig.Call(u"SSystem::Synchronism::Value", {nEvent}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
}

// State bytes: 8, 16 and 16; a held mutex comes back held by its owner with
// its recursion and a reset event; short records fail.
TEST(VmSynchronism, StatesSaveAndLoad) {
    BindingRig<> rig;
    auto* pOwner = new ThreadObject();
    pOwner->AttachToVM(&rig.Vm());
    WaitContext owner(&rig.Vm(), pOwner);
    MutexObject held;
    ASSERT_EQ(held.Wait(&owner.m_context, 0), 0);
    ASSERT_EQ(held.Wait(&owner.m_context, 0), 0);
    SemaphoreObject semaphore(2, 7);
    SignalEventObject event(true);
    const struct {
        SynchronismObject* m_pSaved;
        SynchronismObject* m_pLoaded;
        size_t m_nBytes;
    } cases[] = {
        {&event, new SignalEventObject(false), 8},
        {&semaphore, new SemaphoreObject(), 16},
        {&held, new MutexObject(), 16},
    };
    for (const auto& c : cases) {
        VmTest::MemoryFile file;
        ASSERT_EQ(c.m_pSaved->SaveState(file.Get(), &rig.Vm(), nullptr), 0);
        std::vector<uint8_t> bytes = file.Bytes();
        EXPECT_EQ(bytes.size(), c.m_nBytes);
        file.Rewind();
        ASSERT_EQ(c.m_pLoaded->LoadState(file.Get(), &rig.Vm(), nullptr), 0);
        EXPECT_EQ(c.m_pLoaded->GetValue(), c.m_pSaved->GetValue());
        bytes.pop_back();
        VmTest::MemoryFile shortFile(bytes);
        EXPECT_EQ(c.m_pLoaded->LoadState(shortFile.Get(), &rig.Vm(), nullptr), 1);
        delete c.m_pLoaded;
    }
    MutexObject loaded;
    VmTest::MemoryFile file;
    ASSERT_EQ(held.SaveState(file.Get(), &rig.Vm(), nullptr), 0);
    file.Rewind();
    ASSERT_EQ(loaded.LoadState(file.Get(), &rig.Vm(), nullptr), 0);
    EXPECT_EQ(loaded.GetValue(), 0);
    EXPECT_EQ(loaded.GetOwner(), pOwner->GetHandle());
    EXPECT_EQ(loaded.GetRecursion(), 2u);
    WaitContext other(&rig.Vm());
    EXPECT_EQ(loaded.Wait(&other.m_context, 20), 4);  // the event is reset, the value 0
    loaded.Release(&owner.m_context);
    loaded.Release(&owner.m_context);
    EXPECT_EQ(loaded.GetValue(), 1);
    SemaphoreObject semaphoreLoaded;
    VmTest::MemoryFile semaphoreFile;
    semaphore.SaveState(semaphoreFile.Get(), &rig.Vm(), nullptr);
    semaphoreFile.Rewind();
    semaphoreLoaded.LoadState(semaphoreFile.Get(), &rig.Vm(), nullptr);
    EXPECT_EQ(semaphoreLoaded.GetMaximum(), 7);
}

// An object released while three VM threads wait in it: every waiter
// returns 4 and the object is deleted only after they have left.
TEST(VmSynchronism, ReleasedWhileThreadsWait) {
    BindingRig<> rig;
    const uint64_t kinds[] = {rig.Add(vcs_new_object_SSystem_SignalEvent(rig.Ctx(), 0)),
                              rig.Add(new SemaphoreObject(0, 1))};
    for (uint64_t nObject : kinds) {
        std::vector<std::unique_ptr<WaitContext>> contexts;
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            contexts.push_back(std::make_unique<WaitContext>(&rig.Vm()));
            WaitContext* pWait = contexts.back().get();
            const uint64_t nTimeout = i == 0 ? kInfinite : 60000;
            threads.emplace_back([&rig, pWait, nObject, nTimeout] {
                rig.CallOn(&pWait->m_context, u"SSystem::Synchronism::Wait", {nObject, nTimeout});
            });
        }
        auto* pObject = rig.ObjectOf<SynchronismObject>(nObject);
        ASSERT_NE(pObject, nullptr);
        while (pObject->GetWaiterCount() != 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rig.Vm().ReleaseObject(nObject, nullptr);
        for (std::thread& t : threads) {
            t.join();
        }
        for (auto& p : contexts) {
            EXPECT_EQ(p->m_context.regs[0], 4u);
        }
        EXPECT_EQ(rig.Call(u"SSystem::Synchronism::Value", {nObject}),
                  u"invalid this pointer at Synchronism::Value");
    }
}

// Threads that call natives through the rig for the first time all at once
// each reach their native: the names they add to the VM's table do not get
// lost or mixed up (a waiter that missed its native used to leave the test
// above waiting for a third waiter for ever).
TEST(VmSynchronism, FirstCallsFromSeveralThreadsAtOnceEachReachTheirNative) {
    const char16_t* const names[] = {u"SSystem::Synchronism::Value", u"SSystem::Synchronism::Wait"};
    for (int round = 0; round < 50; ++round) {
        BindingRig<> rig;
        const uint64_t nSemaphore = rig.Add(new SemaphoreObject(5, 5));
        std::vector<std::unique_ptr<WaitContext>> contexts;
        std::vector<std::thread> threads;
        std::vector<std::u16string> answers(8);
        std::atomic<int> nReady{0};
        for (int i = 0; i < 8; ++i) {
            contexts.push_back(std::make_unique<WaitContext>(&rig.Vm()));
            WaitContext* pWait = contexts.back().get();
            threads.emplace_back([&, pWait, i] {
                ++nReady;
                while (nReady.load() != 8) {
                    std::this_thread::yield();
                }
                answers[i] = rig.CallOn(&pWait->m_context, names[i % 2], {nSemaphore, 0});
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(answers[i], u"<null>");
        }
        // Four waits with time-out 0 on five counts: each got one (0).
        for (int i = 1; i < 8; i += 2) {
            EXPECT_EQ(contexts[i]->m_context.regs[0], 0u);
        }
        EXPECT_EQ(rig.Call(u"SSystem::Synchronism::Value", {nSemaphore}), u"<null>");
        EXPECT_EQ(rig.R0(), 1u);
    }
}

// The inline form of Value answers as the native does, and declines (the
// native then runs) whenever it would have to wait for a lock or the object
// is not one of the family.
TEST(VmSynchronism, InlineValueAnswersOrDeclines) {
    BindingRig<> rig;
    EXPECT_EQ(NativeBinding::FindInlineNative(&vcs_nakedcall_SSystem_Synchronism_Value),
              &vcsInlineSynchronismValue);
    const uint64_t nSemaphore = rig.Add(new SemaphoreObject(2, 5));
    const uint64_t nFile = rig.Add(vcs_new_object_SSystem_File(rig.Ctx(), 0));
    uint64_t args[1] = {nSemaphore};
    EXPECT_EQ(vcsInlineSynchronismValue(rig.Ctx(), args), nullptr);
    EXPECT_EQ(rig.R0(), 2u);
    const uint64_t declined[] = {0, nFile, 0x0700FFFF00000000ull};
    for (uint64_t nThis : declined) {
        args[0] = nThis;
        EXPECT_EQ(vcsInlineSynchronismValue(rig.Ctx(), args), NativeBinding::INLINE_DECLINED);
    }
    // A lock held by another thread: declined, nothing waited for.
    auto* pSemaphore = rig.ObjectOf<SemaphoreObject>(nSemaphore);
    std::atomic<int> nStep{0};
    std::thread holder([&] {
        rig.Vm().Lock();
        nStep = 1;
        while (nStep != 2) {
            std::this_thread::yield();
        }
        rig.Vm().Unlock();
        nStep = 3;
    });
    while (nStep != 1) {
        std::this_thread::yield();
    }
    args[0] = nSemaphore;
    EXPECT_EQ(vcsInlineSynchronismValue(rig.Ctx(), args), NativeBinding::INLINE_DECLINED);
    nStep = 2;
    holder.join();
    std::thread waiter([&] {
        // A wait on another VM thread takes one count.
        WaitContext c(&rig.Vm());
        pSemaphore->Wait(&c.m_context, 0);
    });
    waiter.join();
    EXPECT_EQ(vcsInlineSynchronismValue(rig.Ctx(), args), nullptr);
    EXPECT_EQ(rig.R0(), 1u);
}

// The signalling natives called over and over on one VM thread while another
// releases the object: every call finds the object alive or fails with its
// error.
TEST(VmSynchronism, ReleaseDuringSignallingCallsOfAnotherThread) {
    struct Case {
        Object* (*make)(Context*, uint32_t);
        const char16_t* native;
        const char16_t* error;
    };
    const Case cases[] = {
        {&vcs_new_object_SSystem_SignalEvent, u"SSystem::SignalEvent::SetSignal",
         u"invalid this pointer at SignalEvent::SetSignal"},
        {&vcs_new_object_SSystem_SignalEvent, u"SSystem::SignalEvent::ResetSignal",
         u"invalid this pointer at SignalEvent::ResetSignal"},
        {&vcs_new_object_SSystem_Semaphore, u"SSystem::Semaphore::Release",
         u"invalid this pointer at SSemaphore::Release"},
        {&vcs_new_object_SSystem_Mutex, u"SSystem::Mutex::Release",
         u"invalid this pointer at Mutex::Release"},
        {&vcs_new_object_SSystem_Semaphore, u"SSystem::Synchronism::Value",
         u"invalid this pointer at Synchronism::Value"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (&k - cases));
        for (int nRound = 0; nRound < 20; ++nRound) {
            BindingRig<> rig;
            const uint64_t h = rig.Add(k.make(rig.Ctx(), 0));
            std::atomic<bool> bStarted{false};
            std::u16string strLast;
            std::thread caller([&] {
                WaitContext other(&rig.Vm());
                for (int i = 0; i < 100000; ++i) {
                    bStarted = true;
                    strLast = rig.CallOn(&other.m_context, k.native, {h});
                    if (strLast != u"<null>") {
                        break;
                    }
                }
            });
            while (!bStarted) {
                std::this_thread::yield();
            }
            rig.Vm().ReleaseObject(h, nullptr);
            caller.join();
            EXPECT_EQ(strLast, k.error);
        }
    }
}
