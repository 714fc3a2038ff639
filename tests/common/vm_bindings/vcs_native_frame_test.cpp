#include "common/vm_bindings/vcs_native_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_system_call.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_test_support.h"
#include "common/vm/vm_thread_stub.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/system/vcs_synchronism_object.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"
#include "common/vm_bindings/vm_bindings_test_support.h"

using namespace VCSMirel2;
using VmBindingsTest::BindingRig;

// Every row of the library is found after set-up, with the slots its native
// declares; the rows are sorted and the set-up may run again.
TEST(VmNativeFrame, RegistersEveryRowWithItsSlots) {
    ASSERT_TRUE(vcsRegisterSystemBindings());
    EXPECT_TRUE(vcsRegisterSystemBindings());
    uint32_t nNatives = 0;
    const NATIVE_ENTRY* pNatives = vcsGetSystemBindingNatives(&nNatives);
    ASSERT_GT(nNatives, 0u);
    for (uint32_t i = 0; i < nNatives; ++i) {
        const NATIVE_ENTRY& row = pNatives[i];
        if (i > 0) {
            EXPECT_LT(NativeBinding::CompareName(pNatives[i - 1].m_pwszName, row.m_pwszName), 0);
        }
        EXPECT_EQ(NativeBinding::FindBuiltinNative(row.m_pwszName), row.m_pfnNative);
        EXPECT_NE(row.m_nArguments, NATIVE_ARGUMENTS_UNDECLARED);
        EXPECT_EQ(NativeBinding::FindNativeArguments(row.m_pfnNative), row.m_nArguments);
    }
    uint32_t nConstructors = 0;
    const CONSTRUCTOR_ENTRY* pConstructors = vcsGetSystemBindingConstructors(&nConstructors);
    for (uint32_t i = 0; i < nConstructors; ++i) {
        EXPECT_EQ(NativeBinding::FindBuiltinConstructor(pConstructors[i].m_pwszName),
                  pConstructors[i].m_pfnConstructor);
    }
    // The VM finds a native of the library by the name a module imports.
    BindingRig<> rig;
    EXPECT_EQ(rig.Vm().FindNativeFunction(u"SSystem::Synchronism::Value"),
              &vcs_nakedcall_SSystem_Synchronism_Value);
}

// A handle of 0, of a released object and of an object of another class:
// the this text, r0 unchanged.
TEST(VmNativeFrame, BadThisHandlesLeaveR0Unchanged) {
    BindingRig<> rig;
    const uint64_t nFile =
        rig.Add(new FileObject(u"", new SSystem::SMemoryReferenceFile(), 0, true));
    const uint64_t nReleased = rig.Add(new SemaphoreObject());
    rig.Vm().ReleaseObject(nReleased, nullptr);
    const uint64_t nOther = rig.Add(new MutexObject());
    const uint64_t cases[] = {0, nReleased, nOther};
    for (uint64_t nThis : cases) {
        rig.R0() = 0x1234;
        EXPECT_EQ(rig.Call(u"SSystem::File::GetLength", {nThis}),
                  u"invalid this pointer at File::GetLength")
            << std::hex << nThis;
        EXPECT_EQ(rig.R0(), 0x1234u);
    }
    EXPECT_EQ(rig.Call(u"SSystem::File::GetLength", {nFile}), u"<null>");
    EXPECT_EQ(rig.Call(u"SSystem::SignalEvent::SetSignal", {nOther}),
              u"invalid this pointer at SignalEvent::SetSignal");
}

// A null optional record runs the engine; a record ending one byte past its
// memory object fails with the family's text.
TEST(VmNativeFrame, NullRecordPassesAndOneBytePastFails) {
    BindingRig<> rig;
    const uint64_t nPath = rig.Text(u"<stdin>");
    rig.R0() = 77;
    EXPECT_EQ(rig.Call(u"SSystem::File::QueryFileState", {nPath, 0}), u"<null>");
    EXPECT_NE(rig.R0(), 77u);
    // A block of its own (above the heap-block size) ends exactly at 2000.
    const uint64_t nBlock = rig.Alloc(2000);
    rig.R0() = 77;
    EXPECT_EQ(rig.Call(u"SSystem::File::QueryFileState", {nPath, nBlock + 2000 - 63}),
              u"invalid pointer for state at File::QueryFileState");
    EXPECT_EQ(rig.R0(), 77u);
    EXPECT_EQ(rig.Call(u"SSystem::File::QueryFileState", {nPath, nBlock + 2000 - 64}), u"<null>");
}

// Slots and results: a boolean slot with only the high half set is true, a
// boolean result is -1, a factory's reference has the handle high and 0
// low, and the same object gives the same reference again.
TEST(VmNativeFrame, SlotsAndResults) {
    BindingRig<> rig;
    EXPECT_EQ(rig.Call(u"SSystem::SignalEvent::Create", {0x100000000ull}), u"<null>");
    const uint64_t nEvent = rig.R0();
    EXPECT_EQ(uint32_t(nEvent), 0u);
    EXPECT_EQ(vcsHandleTable(uint32_t(nEvent >> 32)), 7u);
    auto* pEvent = rig.ObjectOf<SignalEventObject>(nEvent);
    ASSERT_NE(pEvent, nullptr);
    EXPECT_EQ(vcsObjectReference(pEvent), nEvent);
    EXPECT_EQ(pEvent->GetValue(), 1);

    auto* pTrap = new MemoryReferenceFileObject(&rig.Vm());
    const uint64_t nFile = rig.Add(pTrap);
    EXPECT_EQ(rig.Call(u"SSystem::File::IsSeekable", {nFile}), u"<null>");
    EXPECT_EQ(rig.R0(), ~uint64_t(0));
    EXPECT_EQ(rig.Call(u"SSystem::File::IsExistingFile", {rig.Text(u"/no/such/file")}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
}

// A text returned into a string record that already holds a block reuses or
// moves that block: length = text length, capacity = length + 1, a NUL after.
TEST(VmNativeFrame, ReturnedTextReusesTheRecordsBlock) {
    BindingRig<> rig;
    const uint64_t nRecord = rig.Alloc(16);
    const std::u16string texts[] = {u"first text", u"a", u"", u"a much longer text than before"};
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        ASSERT_EQ(vcsReturnText(rig.Ctx(), nRecord, text.c_str(), uint32_t(text.size())),
                  VM_MAP_OK);
        VMArrayRecord r = rig.Record(nRecord);
        EXPECT_EQ(r.m_nLength, text.size());
        EXPECT_EQ(r.m_nCapacity, text.size() + 1);
        EXPECT_EQ(rig.RecordText(nRecord), text);
        const auto* p = static_cast<const char16_t*>(rig.Host(r.m_pElements, r.m_nCapacity * 2));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[text.size()], 0);
        EXPECT_NE(r.m_pElements, 0u);
    }
    // A record that no longer maps when the text comes back is not written.
    const uint64_t nGone = rig.Alloc(2000);
    rig.Vm().FreeMemory(nGone, nullptr);
    EXPECT_EQ(vcsReturnText(rig.Ctx(), nGone, u"x", 1), VM_MAP_FAILED);
    EXPECT_EQ(vcsReturnText(rig.Ctx(), 0, u"x", 1), VM_MAP_NULL);
}

// An input text is read up to its NUL, but never past its memory object.
TEST(VmNativeFrame, InputTextStopsAtTheEndOfItsMemory) {
    BindingRig<> rig;
    const uint64_t nBlock = rig.Alloc(2000);
    auto* p = static_cast<char16_t*>(rig.Host(nBlock, 2000));
    for (int i = 0; i < 1000; ++i) {
        p[i] = u'a' + char16_t(i % 26);
    }
    SSystem::SString str;
    EXPECT_EQ(vcsReadInputText(rig.Ctx(), nBlock + 1990, str), VM_MAP_OK);
    EXPECT_EQ(str.GetLength(), 5u);
    // An odd address (found by the vm_native_frame fuzzer: the units were
    // read as aligned words).
    EXPECT_EQ(vcsReadInputText(rig.Ctx(), nBlock + 1991, str), VM_MAP_OK);
    EXPECT_EQ(str.GetLength(), 4u);
    EXPECT_EQ(vcsReadInputText(rig.Ctx(), nBlock + 2000, str), VM_MAP_FAILED);
    EXPECT_EQ(vcsReadInputText(rig.Ctx(), nBlock + 2000, str, 0), VM_MAP_OK);
    EXPECT_EQ(str.GetLength(), 0u);
    EXPECT_EQ(vcsReadInputText(rig.Ctx(), 0, str), VM_MAP_NULL);
    EXPECT_TRUE(str.IsEmpty());
    // The VM's own system calls read the same way.
    SSystem::SString strVm;
    EXPECT_TRUE(vcsReadText(rig.Ctx(), nBlock + 1990, strVm));
    EXPECT_EQ(strVm.GetLength(), 5u);
}

// Counts are taken unsigned and sizes are 64-bit: a negative count never
// becomes a small size, and no count times element size wraps in 32 bits.
TEST(VmNativeFrame, CountsNeverWrap) {
    BindingRig<> rig;
    const uint64_t nBuffer = rig.Alloc(256);
    auto* pFile = new MemoryReferenceFileObject(&rig.Vm());
    pFile->GetTrap()->AttachVMMemory(nBuffer, 256);
    const uint64_t nFile = rig.Add(pFile);
    const uint64_t counts[] = {0xFFFFFFFFull, 0x80000000ull, 0x1FFFFFFFFull, 257};
    for (uint64_t nCount : counts) {
        EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nFile, nBuffer, nCount}),
                  u"invalid buffer pointer at File::Read")
            << std::hex << nCount;
        EXPECT_EQ(rig.R0(), 0u);
    }
    VMArrayRecord record{};
    EXPECT_EQ(vcsAllocateNativeArray(record, 0x40000001ull, 4, &rig.Vm()), 0u);
    EXPECT_EQ(vcsAllocateNativeArray(record, 0xFFFFFFFFull, 0xFFFFFFFFull, &rig.Vm()), 0u);
    EXPECT_EQ(record.m_pElements, 0u);
    void* p;
    VMMemoryScope scope(rig.Ctx());
    EXPECT_EQ(scope.Map(nBuffer, 0x100000000ull + 16, &p), VM_MAP_FAILED);
    EXPECT_EQ(scope.Map(nBuffer, 256, &p), VM_MAP_OK);
}

// The volatile wrapper saves its interface pointer; after a load, virtual
// function 0 of the interface runs once with the pointer as its only slot,
// and not at all without an interface.
TEST(VmNativeFrame, VolatileObjectResumesThroughVirtualZero) {
    VmTest::ThreadedTestVM vm;
    vm.Initialize();
    const uint64_t nObject = vm.AllocateMemory(64, 0);
    auto* pBytes = static_cast<uint8_t*>(vm.GetHostPointer(nObject, 64));
    const uint64_t nTable = nObject + 16;
    const uint64_t nEntry = vcsMakePointer(0x01000000, 0x70);
    std::memcpy(pBytes, &nTable, 8);
    std::memcpy(pBytes + 16, &nEntry, 8);
    auto* pHost = static_cast<VmTest::StubThread*>(vm.LockHostThread());
    vm.UnlockHostThread(pHost);

    const uint64_t interfaces[] = {0, nObject};
    for (uint64_t nInterface : interfaces) {
        pHost->m_calls.clear();
        VCSVolatileObject saved(u"SSystem::VolatileObject");
        saved.AttachVolatileInterface(nInterface);
        VmTest::MemoryFile file;
        ASSERT_EQ(saved.SaveState(file.Get(), &vm, nullptr), 0);
        EXPECT_EQ(file.Bytes().size(), 8u);
        file.Rewind();
        VCSVolatileObject loaded;
        ASSERT_EQ(loaded.LoadState(file.Get(), &vm, nullptr), 0);
        EXPECT_EQ(loaded.GetVolatileInterface(), nInterface);
        EXPECT_EQ(loaded.ResumeAfterLoad(&vm, nullptr), 0);
        if (nInterface == 0) {
            EXPECT_TRUE(pHost->m_calls.empty());
        } else {
            ASSERT_EQ(pHost->m_calls.size(), 1u);
            EXPECT_EQ(pHost->m_calls[0].second, 0x70u);
            EXPECT_EQ(pHost->m_args, std::vector<uint64_t>{nObject});
        }
    }
    VCSVolatileObject shortState;
    VmTest::MemoryFile shortFile(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(shortState.LoadState(shortFile.Get(), &vm, nullptr), 1);
    vm.Shutdown();
}

// A keeper hears of the kept wrapper's release before it is deleted and
// holds nothing afterwards; a keeper that goes first just lets go.
TEST(VmNativeFrame, KeepersHearOfReleasedObjects) {
    BindingRig<> rig;
    auto* pKept = new FileObject(u"", new SSystem::SMemoryReferenceFile(), 0, true);
    const uint64_t nKept = rig.Add(pKept);
    int nCalls = 0;
    Object* pSeen = nullptr;
    struct Seen {
        int* m_pnCalls;
        Object** m_ppSeen;
    } seen{&nCalls, &pSeen};
    auto callback = [](KeptObject*, Object* p, void* pUser) {
        auto* s = static_cast<Seen*>(pUser);
        ++*s->m_pnCalls;
        *s->m_ppSeen = p;
    };
    KeptObject keeper(callback, &seen);
    KeptObject second(callback, &seen);
    {
        KeptObject early(callback, &seen);
        early.Keep(pKept);
    }
    keeper.Keep(pKept);
    second.Keep(pKept);
    EXPECT_EQ(keeper.GetKept(), pKept);
    rig.Vm().ReleaseObject(nKept, nullptr);
    EXPECT_EQ(nCalls, 2);
    EXPECT_EQ(pSeen, pKept);
    EXPECT_EQ(keeper.GetKept(), nullptr);
    EXPECT_EQ(second.GetKept(), nullptr);
}

// A memory scope waits while another thread holds the stop-the-world lock,
// is admitted at once on the holding thread, and gives up when its context
// stops running.
TEST(VmNativeFrame, MemoryScopeWaitsForTheStoppedWorld) {
    BindingRig<> rig;
    std::atomic<bool> bHeld{false};
    std::atomic<bool> bRelease{false};
    std::thread holder([&] {
        WorldLock world;
        {
            VMMemoryScope inside(nullptr);
            EXPECT_TRUE(inside.IsAdmitted());
        }
        bHeld = true;
        while (!bRelease) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!bHeld) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> bAdmitted{false};
    std::thread waiter([&] {
        VMMemoryScope scope(rig.Ctx());
        bAdmitted = scope.IsAdmitted();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(bAdmitted);
    bRelease = true;
    holder.join();
    waiter.join();
    EXPECT_TRUE(bAdmitted);

    // A context that stops running while the world is stopped gets no memory.
    const uint64_t nBlock = rig.Alloc(16);
    {
        WorldLock world;
        std::thread stopped([&] {
            Context context;
            context.vm = &rig.Vm();
            std::atomic_ref<uint32_t>(context.runState).store(VCSMirel2Processor::RUN_SUSPENDED);
            VMMemoryScope scope(&context);
            void* p;
            EXPECT_FALSE(scope.IsAdmitted());
            EXPECT_EQ(scope.Map(nBlock, 1, &p), VM_MAP_FAILED);
        });
        stopped.join();
    }
}
