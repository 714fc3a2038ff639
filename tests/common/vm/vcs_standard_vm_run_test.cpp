#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/system/s_file.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_synchronism.h"
#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_test_support.h"
#include "common/vm/vm_thread_stub.h"
#include "platform/core/debug_output.h"
#include "support/captured_debug_output.h"

using namespace VCSMirel2;
using VmTest::MemoryFile;
using VmTest::ModuleWriter;
using VmTest::StubThread;
using VmTest::ThreadedTestVM;

namespace {

// A module with a code image, functions, initialisers and finalisers.
ExecutableModule* NewModule(const std::vector<uint32_t>& init, const std::vector<uint32_t>& term,
                            const std::u16string& function = u"Function", uint32_t nAt = 0x10) {
    ModuleWriter writer;
    writer.Header(8192, 32768, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", std::vector<uint8_t>(64, 0));
    ModuleWriter::Bytes lists;
    ModuleWriter::Array(lists, init);
    ModuleWriter::Array(lists, term);
    writer.Add("initnfnc", lists);
    writer.Function(function, 0, nAt, 16);
    auto* p = new ExecutableModule();
    MemoryFile file(writer.Build());
    EXPECT_EQ(p->ReadModule(file.Get()), 0);
    return p;
}

}  // namespace

TEST(VmStandardVMRun, InitializeMakesTwoThreadsInTheThreadHeap) {
    ThreadedTestVM vm;
    vm.Initialize();
    VMThread* pMain = vm.GetMainThread();
    VMThread* pHost = vm.LockHostThread();
    vm.UnlockHostThread(pHost);
    ASSERT_NE(pMain, nullptr);
    ASSERT_NE(pHost, nullptr);
    EXPECT_NE(pMain, pHost);
    EXPECT_EQ(vcsHandleTable(pMain->GetThreadObject()->GetHandle()), VM_TABLE_THREAD_HEAP);
    EXPECT_EQ(vcsHandleTable(pHost->GetThreadObject()->GetHandle()), VM_TABLE_THREAD_HEAP);
    uint32_t nThreads = 0;
    for (uint32_t i = 0; i < vm.GetHeap(VM_HEAP_KIND_THREAD)->GetSlotCount(); ++i) {
        nThreads += vm.GetHeap(VM_HEAP_KIND_THREAD)->GetAt(i) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(nThreads, 2u);
    EXPECT_EQ(pMain->GetThreadContext()->vm, &vm);
}

// Without a thread class of its own, the VM makes its threads from the
// built-in "SSystem::Thread" constructor: real VM threads on its contexts.
TEST(VmStandardVMRun, VMMakesItsThreadsFromTheBuiltinThreadClass) {
    VmTest::TestVM vm;
    vm.Initialize();
    VMThread* pMain = vm.GetMainThread();
    ASSERT_NE(pMain, nullptr);
    EXPECT_NE(dynamic_cast<ThreadObject*>(pMain->GetThreadObject()), nullptr);
    EXPECT_EQ(pMain->GetThreadContext()->vm, &vm);
    EXPECT_EQ(vm.GetMainThread(), pMain);
    vm.Shutdown();
}

// A free slot is reused; the images get their handles; initialisers run in
// order on the host-call thread and the first failure stops them.
TEST(VmStandardVMRun, AttachPlacesLinksAndInitialises) {
    ThreadedTestVM vm;
    vm.Initialize();
    ExecutableModule* p0 = NewModule({}, {});
    ExecutableModule* p1 = NewModule({0x10, 0x20}, {});
    ExecutableModule* p2 = NewModule({}, {});
    EXPECT_EQ(vm.AttachModule(p0, 0), nullptr);
    EXPECT_EQ(vm.AttachModule(p2, 2), nullptr);
    auto* pHost = static_cast<StubThread*>(vm.LockHostThread());
    vm.UnlockHostThread(pHost);
    pHost->m_calls.clear();
    EXPECT_EQ(vm.AttachModule(p1, -1), nullptr);
    EXPECT_EQ(p1->GetModuleIndex(), 1);
    EXPECT_EQ(p1->GetCodeImage()->GetHandle(), 0x01000001u);
    EXPECT_EQ(p1->GetGlobalImage()->GetHandle(), 0x04000001u);
    EXPECT_EQ(p1->GetConstImage()->GetHandle(), 0x05000001u);
    EXPECT_EQ(p1->GetSharedImage()->GetHandle(), 0x06000001u);
    EXPECT_EQ(vm.GetObject(0x01000001), p1->GetCodeImage());
    EXPECT_EQ(pHost->m_calls,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x01000001, 0x10}, {0x01000001, 0x20}}));

    ExecutableModule* pBad = NewModule({0x10, StubThread::kFailingOffset, 0x30}, {});
    pHost->m_calls.clear();
    EXPECT_EQ(std::u16string(vm.AttachModule(pBad, -1)), u"stub failure");
    EXPECT_EQ(pHost->m_calls.size(), 2u);
    EXPECT_EQ(pBad->GetModuleIndex(), 3);  // stays attached
    vm.Shutdown();
    for (ExecutableModule* p : {p0, p1, p2, pBad}) {
        delete p;
    }
}

TEST(VmStandardVMRun, ReleaseRunsFinalisersThenDetaches) {
    ThreadedTestVM vm;
    vm.Initialize();
    ExecutableModule* p = NewModule({}, {0x30, 0x34});
    ExecutableModule* pOther = NewModule({}, {});
    ASSERT_EQ(vm.AttachModule(p, -1), nullptr);
    auto* pHost = static_cast<StubThread*>(vm.LockHostThread());
    vm.UnlockHostThread(pHost);
    pHost->m_calls.clear();
    EXPECT_EQ(vm.ReleaseModule(p), nullptr);
    EXPECT_EQ(pHost->m_calls.size(), 2u);
    EXPECT_EQ(p->GetModuleIndex(), -1);
    EXPECT_EQ(p->GetCodeImage()->GetHandle(), 0u);
    EXPECT_EQ(vm.GetModule(0), nullptr);
    EXPECT_EQ(vm.GetObject(0x01000000), nullptr);
    // A module that is not attached leaves the table alone.
    EXPECT_EQ(vm.ReleaseModule(pOther), nullptr);
    EXPECT_EQ(vm.GetModuleCount(), 1u);
    vm.Shutdown();
    delete p;
    delete pOther;
}

TEST(VmStandardVMRun, FunctionAddressesAndSymbols) {
    ThreadedTestVM vm;
    ExecutableModule* p0 = NewModule({}, {}, u"Shared", 0x10);
    ExecutableModule* p1 = NewModule({}, {}, u"Other", 0x20);
    ExecutableModule* p2 = NewModule({}, {}, u"Shared", 0x30);
    vm.AttachModule(p0, 0);
    vm.AttachModule(p1, 1);
    vm.AttachModule(p2, 2);
    EXPECT_EQ(vm.GetFunctionAddress(u"Shared", nullptr), 0x0100000000000010ull);
    EXPECT_EQ(vm.GetFunctionAddress(u"Other", u"ignored"), 0x0100000100000020ull);
    EXPECT_EQ(vm.GetFunctionAddress(u"Missing", nullptr), 0u);
    StandardVM::SYMBOL_AT at;
    EXPECT_EQ(vm.FindSymbolAt(at, 0x34, 0x01000002), 0);
    EXPECT_EQ(at.m_pModule, p2);
    EXPECT_EQ(std::u16string(at.m_pwszName), u"Shared");
    EXPECT_EQ(vm.FindSymbolAt(at, 0x50, 0x01000002), 1);
    EXPECT_EQ(vm.FindSymbolAt(at, 0x10, 0x01000009), 1);
    vm.Shutdown();
    for (ExecutableModule* p : {p0, p1, p2}) {
        delete p;
    }
}

// Host calls give r0; CallVirtual reads the table through VM memory, and
// bad pointers give an error, not only a debug line.
TEST(VmStandardVMRun, HostCallsAndVirtualCalls) {
    ThreadedTestVM vm;
    vm.Initialize();
    const uint64_t args[2] = {7, 8};
    EXPECT_EQ(vm.CallFunction(vcsMakePointer(0x01000000, 0x40), args, 2), 0x41u);
    EXPECT_EQ(vm.CallFunctionPooled(vcsMakePointer(0x01000000, 0x50), args, 2), 0x51u);
    EXPECT_EQ(vm.CallFunction(vcsMakePointer(0x01000000, StubThread::kFailingOffset), args, 2), 0u);

    // An object whose first 8 bytes point at its virtual table.
    uint64_t nObject = vm.AllocateMemory(64, 0);
    ASSERT_NE(nObject, 0u);
    auto* pBytes = static_cast<uint8_t*>(vm.GetHostPointer(nObject, 64));
    uint64_t nTable = nObject + 16;
    std::memcpy(pBytes, &nTable, 8);
    uint64_t nEntry = vcsMakePointer(0x01000000, 0x60);
    std::memcpy(pBytes + 16 + 8 * 2, &nEntry, 8);
    const char16_t* pwszError = u"unset";
    EXPECT_EQ(vm.CallVirtual(nObject, 2, args, 2, &pwszError), 0x61u);
    EXPECT_EQ(pwszError, nullptr);
    EXPECT_EQ(vm.CallVirtualPooled(nObject, 2, args, 2, &pwszError), 0x61u);

    QgxTest::CapturedDebugOutput capture;
    EXPECT_EQ(vm.CallVirtual(0x7700000000000010ull, 3, args, 2, &pwszError), 0u);
    EXPECT_EQ(std::u16string(pwszError), u"invalid object to call virtual");
    EXPECT_EQ(vm.CallVirtual(nObject, 1000, args, 2, &pwszError), 0u);
    EXPECT_EQ(std::u16string(pwszError), u"invalid index to call virtual");
    char szObject[64];
    std::snprintf(szObject, sizeof(szObject), "invalid index %08X:%08X to call virtual #1000\n",
                  vcsPointerHandle(nObject), vcsPointerOffset(nObject));
    EXPECT_EQ(capture.Text(),
              std::string("invalid object 77000000:00000010 to call virtual #3\n") + szObject);
    vm.Shutdown();
}

TEST(VmStandardVMRun, PooledThreadsAreReusedLastInFirstOut) {
    ThreadedTestVM vm;
    vm.Initialize();
    VMThread* pA = vm.TakePooledThread();
    VMThread* pB = vm.TakePooledThread();
    ASSERT_NE(pA, nullptr);
    EXPECT_NE(pA, pB);
    vm.ReturnPooledThread(pA);
    vm.ReturnPooledThread(pB);
    EXPECT_EQ(vm.TakePooledThread(), pB);
    EXPECT_EQ(vm.TakePooledThread(), pA);
    vm.Shutdown();
}

TEST(VmStandardVMRun, ShutdownAbortsThreadsOfTheDefaultHeap) {
    ThreadedTestVM vm;
    vm.Initialize();
    int nAborts = 0;
    // The threads are deleted by the reset: they count into a variable.
    struct Watch : StubThread {
        int* m_p;
        explicit Watch(int* p) : m_p(p) {}
        void AbortThread() override { ++*m_p; }
    };
    const uint32_t hLocal = vcsPointerHandle(vm.AddObject(new Watch(&nAborts), VM_HEAP_KIND_LOCAL));
    vm.AddObject(new Watch(&nAborts), VM_HEAP_KIND_SHARED);
    vm.Shutdown();
    EXPECT_EQ(nAborts, 2);
    EXPECT_EQ(vm.GetObject(hLocal), nullptr);
    EXPECT_NE(vm.GetMainThread(), nullptr);  // made again on demand
}

TEST(VmStandardVMRun, WaitWhileRunningEndsAsTheContextOrWaitableSays) {
    ThreadedTestVM vm;
    VCSMirel2Processor::Context context;
    context.runState = VCSMirel2Processor::RUN_FINISHED;
    EXPECT_EQ(vm.WaitWhileRunning(&context, nullptr, ~0ull), 2);
    context.runState = VCSMirel2Processor::RUN_RUNNING;
    EXPECT_EQ(vm.WaitWhileRunning(&context, nullptr, 30), 4);
    SSystem::SSignalEvent event;
    ASSERT_EQ(event.Create(true), 0);
    event.SetSignal();
    EXPECT_EQ(vm.WaitWhileRunning(&context, &event, ~0ull), 0);
    event.ResetSignal();
    std::thread stopper([&context] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::atomic_ref<uint32_t>(context.runState).store(VCSMirel2Processor::RUN_SUSPENDED);
    });
    EXPECT_EQ(vm.WaitWhileRunning(&context, &event, ~0ull), 2);
    stopper.join();
}

TEST(VmStandardVMRun, SettingsComeFromModuleZeroFirst) {
    ThreadedTestVM vm;
    VmTest::TestEnvironment environment;
    vm.m_pEnvironment = &environment;
    EXPECT_EQ(vm.GetInitialStackSize(), environment.m_nStack);
    ExecutableModule* p = NewModule({}, {});
    vm.AttachModule(p, 0);
    EXPECT_EQ(vm.GetInitialStackSize(), 8192u);
    EXPECT_EQ(vm.GetHeapSize(), 32768u);
    vm.Shutdown();
    delete p;
}

// Without a main thread the record is the flag word 0 and the heap; loading
// it leaves the name tables as they were.
TEST(VmStandardVMRun, StateWithoutMainThread) {
    VmTest::TestVM vm;
    vm.AddClassName(u"Kept");
    MemoryFile file;
    ASSERT_EQ(vm.SaveFullState(file.Get(), &vm, nullptr), 0);
    std::vector<uint8_t> bytes = file.Bytes();
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(VmTest::GetU32(bytes.data()), 0u);
    VmTest::TestVM other;
    other.AddClassName(u"Own");
    file.Rewind();
    ASSERT_EQ(other.LoadFullState(file.Get(), &other, nullptr), 0);
    EXPECT_EQ(other.FindClassName(u"Own"), 0);
    EXPECT_EQ(other.FindClassName(u"Kept"), -1);
}

namespace {
const char16_t* NativeSeven(Context* pContext, uint64_t*) {
    pContext->regs[0] = 7;
    return nullptr;
}
}  // namespace

// A running VM's state saved and loaded: the main thread's record, both name
// tables with their indexes, every default-heap object at its handle, and
// natives bound again by name after the load.
TEST(VmStandardVMRun, SaveAndLoadRoundTrips) {
    ThreadedTestVM vm;
    vm.Initialize();
    vm.Main()->m_nMark = 0x5A5A1234;
    vm.RegisterExport(u"vcs_nakedcall_Test_Seven", reinterpret_cast<void*>(&NativeSeven));
    vm.AddClassName(u"SSystem::Buffer");
    vm.AddClassName(u"Second::Class");
    vm.GetNativeNames().FindOrAdd(u"Other::Native");
    const int32_t nSeven = vm.GetNativeNames().FindOrAdd(u"Test::Seven");
    VCSMirel2Processor::Context context;
    context.vm = &vm;
    ASSERT_EQ(vm.SystemCall(&context, uint32_t(nSeven), nullptr), nullptr);
    uint64_t nBlock = vm.AllocateMemory(32, 0);
    std::memcpy(vm.GetHostPointer(nBlock, 4), "data", 4);
    auto* pBuffer = new BufferObject();
    pBuffer->Allocate(16, 0);
    uint32_t hBuffer = vcsPointerHandle(vm.AddObject(pBuffer, 0));

    MemoryFile file;
    ASSERT_EQ(vm.PrepareSave(&vm, nullptr), 0);
    EXPECT_EQ(vm.Main()->m_nPrepared, 1);
    ASSERT_EQ(vm.SaveFullState(file.Get(), &vm, nullptr), 0);
    EXPECT_EQ(VmTest::GetU32(file.Bytes().data()), 7u);

    ThreadedTestVM other;
    other.Initialize();
    other.RegisterExport(u"vcs_nakedcall_Test_Seven", reinterpret_cast<void*>(&NativeSeven));
    other.AddClassName(u"Replaced");
    file.Rewind();
    ASSERT_EQ(other.LoadFullState(file.Get(), &other, nullptr), 0);
    EXPECT_EQ(other.RelinkAfterLoad(&other, nullptr), 0);
    EXPECT_EQ(other.ResumeAfterLoad(&other, nullptr), 0);
    EXPECT_EQ(other.Main()->m_nMark, 0x5A5A1234u);
    EXPECT_EQ(other.FindClassName(u"SSystem::Buffer"), 0);
    EXPECT_EQ(other.FindClassName(u"Second::Class"), 1);
    EXPECT_EQ(other.FindClassName(u"Replaced"), -1);
    EXPECT_EQ(other.GetNativeNames().Find(u"Test::Seven"), nSeven);
    ASSERT_NE(other.GetObject(hBuffer), nullptr);
    EXPECT_EQ(std::u16string(other.GetObject(hBuffer)->GetVMClassName()), u"SSystem::Buffer");
    const void* pData = other.GetHostPointer(nBlock, 4);
    ASSERT_NE(pData, nullptr);
    EXPECT_EQ(std::memcmp(pData, "data", 4), 0);
    VCSMirel2Processor::Context otherContext;
    otherContext.vm = &other;
    EXPECT_EQ(other.SystemCall(&otherContext, uint32_t(nSeven), nullptr), nullptr);
    EXPECT_EQ(otherContext.regs[0], 7u);

    // Saved again, the loaded VM gives the same record.
    MemoryFile again;
    ASSERT_EQ(other.SaveFullState(again.Get(), &other, nullptr), 0);
    EXPECT_EQ(again.Bytes(), file.Bytes());

    // A cut record fails.
    std::vector<uint8_t> bytes = file.Bytes();
    for (size_t n : {size_t(0), size_t(2), size_t(6), bytes.size() / 2}) {
        MemoryFile cut(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n)));
        ThreadedTestVM third;
        third.Initialize();
        EXPECT_EQ(third.LoadFullState(cut.Get(), &third, nullptr), 1) << n;
        third.Shutdown();
    }
    vm.Shutdown();
    other.Shutdown();
}

// The hook itself, on the standard VM and the script host built on it:
// nothing takes an interrupt request, so the bit leaves the context's flag
// word and the flags and the exception text takes its place; other flags
// stay. Without the bit nothing changes; without a context only the bit
// goes.
TEST(VmStandardVMRun, UntakenInterruptRequestBecomesTheErrorText) {
    VmTest::TestVM standard;
    ScriptHostVM scriptHost;
    struct Case {
        const char* pszName;
        StandardVM* pVM;
    };
    const Case cases[] = {{"standard VM", &standard}, {"script host", &scriptHost}};
    using VCSMirel2Processor::FLAG_ERROR_MESSAGE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        VCSMirel2Processor::Context context;
        context.vm = c.pVM;
        context.RaiseFlags(VM_INTERRUPT_REQUEST | 0x4);
        EXPECT_EQ(c.pVM->OnInterruptRequest(&context, 0x40000005u), 0x5u | FLAG_ERROR_MESSAGE);
        EXPECT_EQ(context.GetFlags(), 0x4u | FLAG_ERROR_MESSAGE);
        ASSERT_NE(context.errorMessage, nullptr);
        EXPECT_EQ(std::u16string(context.errorMessage), StandardVM::UNHANDLED_INTERRUPT_MESSAGE);
        context.SetErrorMessage(nullptr);
        EXPECT_EQ(c.pVM->OnInterruptRequest(&context, 0x5u), 0x5u);
        EXPECT_EQ(context.errorMessage, nullptr);
        EXPECT_EQ(context.GetFlags(), 0x4u);
        EXPECT_EQ(c.pVM->OnInterruptRequest(nullptr, 0x40000005u), 0x5u);
    }
}

// The standard streams open as plain files; other paths go the base way.
TEST(VmStandardVMRun, StandardStreamsOpenDirectly) {
    VmTest::TestVM vm;
    VmTest::TestEnvironment environment;
    vm.m_pEnvironment = &environment;
    SSystem::SFileInterface* pOut = vm.OpenFile(u"<stdout>", SSystem::SFILE_OPEN_WRITE);
    ASSERT_NE(pOut, nullptr);
    EXPECT_NE(vslDynamicCast<SSystem::SFile>(pOut), nullptr);
    delete pOut;
    // An empty path is no stream the plain file opens, and the environment
    // is not asked.
    EXPECT_EQ(vm.OpenFile(u"", SSystem::SFILE_OPEN_WRITE), nullptr);
    EXPECT_EQ(vm.OpenFile(nullptr, SSystem::SFILE_OPEN_READ), nullptr);
    SSystem::SFileInterface* pIn = vm.OpenFile(u"<stdin>", SSystem::SFILE_OPEN_READ);
    ASSERT_NE(pIn, nullptr);
    delete pIn;
}

// --- restricted natives: bound only for modules built in this process ---

namespace {

// A module that answers as one built in this process.
class BuiltModule : public ExecutableModule {
public:
    bool IsBuiltInProcess() const override { return true; }
};

const char16_t* NativeEleven(Context* pContext, uint64_t*) {
    pContext->regs[0] = 11;
    return nullptr;
}

void ReadCodeModule(ExecutableModule& module) {
    ModuleWriter writer;
    writer.Add("image", std::vector<uint8_t>(16, 0));
    MemoryFile file(writer.Build());
    ASSERT_EQ(module.ReadModule(file.Get()), 0);
}

}  // namespace

// The caller's code segment decides: a restricted native answers only code
// of an attached module built in this process; other natives answer anyone.
TEST(VmStandardVMRun, RestrictedNativesAnswerOnlyBuiltModules) {
    VmTest::TestVM vm;
    vm.RegisterExport(u"vcs_nakedcall___nod_vm_test", reinterpret_cast<void*>(&NativeEleven));
    vm.RegisterExport(u"vcs_nakedcall_Test_Eleven", reinterpret_cast<void*>(&NativeEleven));
    BuiltModule built;
    ExecutableModule plain;
    ReadCodeModule(built);
    ReadCodeModule(plain);
    ASSERT_EQ(vm.AttachModule(&plain, -1), nullptr);
    ASSERT_EQ(vm.AttachModule(&built, -1), nullptr);
    const uint32_t hBuilt = 0x01000000u | uint32_t(built.GetModuleIndex());
    const uint32_t hPlain = 0x01000000u | uint32_t(plain.GetModuleIndex());
    const uint32_t nRestricted = uint32_t(vm.GetNativeNames().FindOrAdd(u"__nod_vm_test"));
    const uint32_t nSpelled = uint32_t(vm.GetNativeNames().FindOrAdd(u"_:nod_vm_test"));
    const uint32_t nOpen = uint32_t(vm.GetNativeNames().FindOrAdd(u"Test::Eleven"));

    struct Case {
        const char* m_pszName;
        uint32_t m_hCode;
        uint32_t m_nNative;
        bool m_bBound;
    };
    const uint32_t hBuiltConst = 0x05000000u | uint32_t(built.GetModuleIndex());
    const std::vector<Case> cases = {
        {"built, restricted", hBuilt, nRestricted, true},
        {"built, spelled", hBuilt, nSpelled, true},
        {"built, open", hBuilt, nOpen, true},
        {"plain, restricted", hPlain, nRestricted, false},
        {"plain, spelled", hPlain, nSpelled, false},
        {"plain, open", hPlain, nOpen, true},
        {"no module, restricted", 0x01000055u, nRestricted, false},
        {"constant segment, restricted", hBuiltConst, nRestricted, false},
        {"no segment, restricted", 0, nRestricted, false},
    };
    for (const Case& c : cases) {
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.ipHandle = c.m_hCode;
        context.regs[0] = 0;
        const char16_t* m = vm.SystemCall(&context, c.m_nNative, nullptr);
        if (c.m_bBound) {
            EXPECT_EQ(m, nullptr) << c.m_pszName;
            EXPECT_EQ(context.regs[0], 11u) << c.m_pszName;
        } else {
            ASSERT_NE(m, nullptr) << c.m_pszName;
            EXPECT_EQ(std::u16string(m),
                      u"system call empty vector (" +
                          std::u16string(vm.GetNativeNames().GetName(c.m_nNative)->GetText()) +
                          u")")
                << c.m_pszName;
            EXPECT_EQ(context.regs[0], 0u) << c.m_pszName;
        }
    }
    EXPECT_NE(vm.SystemCall(nullptr, nRestricted, nullptr), nullptr);

    // Detached, the built module's segment no longer vouches for a caller.
    vm.DetachModule(&built);
    VCSMirel2Processor::Context context;
    context.vm = &vm;
    context.ipHandle = hBuilt;
    EXPECT_NE(vm.SystemCall(&context, nRestricted, nullptr), nullptr);
    vm.DetachModule(&plain);
}

// A bound native is called without looking it up again until the bindings
// are cleared; then the index binds afresh by name.
TEST(VmStandardVMRun, BoundNativesStayUntilTheBindingsAreCleared) {
    VmTest::TestVM vm;
    vm.RegisterExport(u"vcs_nakedcall_Test_Swap", reinterpret_cast<void*>(&NativeSeven));
    const uint32_t n = uint32_t(vm.GetNativeNames().FindOrAdd(u"Test::Swap"));
    VCSMirel2Processor::Context context;
    context.vm = &vm;
    auto call = [&]() -> std::u16string {
        context.regs[0] = 0;
        const char16_t* m = vm.SystemCall(&context, n, nullptr);
        if (m != nullptr) {
            return m;
        }
        return context.regs[0] == 7 ? u"seven" : context.regs[0] == 11 ? u"eleven" : u"other";
    };
    EXPECT_EQ(call(), u"seven");
    vm.RegisterExport(u"vcs_nakedcall_Test_Swap", reinterpret_cast<void*>(&NativeEleven));
    EXPECT_EQ(call(), u"seven");
    vm.ClearBindings();
    EXPECT_EQ(call(), u"eleven");
    vm.RegisterExport(u"vcs_nakedcall_Test_Swap", nullptr);
    EXPECT_EQ(call(), u"eleven");
    vm.ClearBindings();
    EXPECT_EQ(call(), u"system call empty vector (Test::Swap)");
    EXPECT_EQ(call(), u"system call empty vector (Test::Swap)");
}

namespace {

std::atomic<int> g_nInlineEleven{0};

const char16_t* InlineEleven(Context* pContext, uint64_t* pArgs) {
    if (pArgs != nullptr && pArgs[0] == 1) {
        return NativeBinding::INLINE_DECLINED;
    }
    ++g_nInlineEleven;
    pContext->regs[0] = 11;
    return pArgs != nullptr && pArgs[0] == 2 ? u"inline failed" : nullptr;
}

const NativeBinding::INLINE_NATIVE_ENTRY g_inlineEleven[] = {{&NativeEleven, &InlineEleven}};

}  // namespace

// The inline side of the lock-free table: a native's variant answers once
// the index is bound, with the restricted natives' caller check, and only
// until the bindings are cleared; a declined call reports false.
TEST(VmStandardVMRun, InlineVariantsFollowTheBinding) {
    ASSERT_TRUE(NativeBinding::RegisterInlineNatives(g_inlineEleven, 1));
    struct Withdraw {
        ~Withdraw() { NativeBinding::WithdrawInlineNatives(g_inlineEleven); }
    } withdraw;
    EXPECT_EQ(NativeBinding::FindInlineNative(&NativeEleven), &InlineEleven);
    EXPECT_EQ(NativeBinding::FindInlineNative(&NativeSeven), nullptr);
    EXPECT_EQ(NativeBinding::FindInlineNative(nullptr), nullptr);
    const NativeBinding::INLINE_NATIVE_ENTRY bad[] = {{&NativeEleven, nullptr}};
    EXPECT_FALSE(NativeBinding::RegisterInlineNatives(bad, 1));
    EXPECT_FALSE(NativeBinding::RegisterInlineNatives(nullptr, 0));

    VmTest::TestVM vm;
    vm.RegisterExport(u"vcs_nakedcall___nod_vm_test", reinterpret_cast<void*>(&NativeEleven));
    vm.RegisterExport(u"vcs_nakedcall_Test_Eleven", reinterpret_cast<void*>(&NativeEleven));
    vm.RegisterExport(u"vcs_nakedcall_Test_Seven", reinterpret_cast<void*>(&NativeSeven));
    BuiltModule built;
    ExecutableModule plain;
    ReadCodeModule(built);
    ReadCodeModule(plain);
    ASSERT_EQ(vm.AttachModule(&plain, -1), nullptr);
    ASSERT_EQ(vm.AttachModule(&built, -1), nullptr);
    const uint32_t hBuilt = 0x01000000u | uint32_t(built.GetModuleIndex());
    const uint32_t hPlain = 0x01000000u | uint32_t(plain.GetModuleIndex());
    const uint32_t nRestricted = uint32_t(vm.GetNativeNames().FindOrAdd(u"__nod_vm_test"));
    const uint32_t nOpen = uint32_t(vm.GetNativeNames().FindOrAdd(u"Test::Eleven"));
    const uint32_t nOther = uint32_t(vm.GetNativeNames().FindOrAdd(u"Test::Seven"));

    auto inline_call = [&](uint32_t hCode, uint32_t nIndex, uint64_t nArgument,
                           const char16_t** ppResult = nullptr) {
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.ipHandle = hCode;
        context.regs[0] = 0;
        uint64_t slots[1] = {nArgument};
        const char16_t* m = u"(untouched)";
        const bool bDone = vm.CallInlineNative(&context, nIndex, slots, m);
        if (ppResult != nullptr) {
            *ppResult = m;
        }
        EXPECT_EQ(context.regs[0], bDone ? 11u : 0u);
        return bDone;
    };
    g_nInlineEleven = 0;
    // Not bound yet: the first call binds the ordinary way.
    EXPECT_FALSE(inline_call(hBuilt, nOpen, 0));
    EXPECT_FALSE(inline_call(hBuilt, nRestricted, 0));
    for (uint32_t n : {nOpen, nRestricted, nOther}) {
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.ipHandle = hBuilt;
        uint64_t slot = 0;
        EXPECT_EQ(vm.SystemCall(&context, n, &slot), nullptr);
    }
    EXPECT_EQ(g_nInlineEleven.load(), 0);
    const char16_t* m = nullptr;
    EXPECT_TRUE(inline_call(hBuilt, nOpen, 0, &m));
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(inline_call(hPlain, nOpen, 0));
    EXPECT_TRUE(inline_call(hBuilt, nRestricted, 0));
    // A restricted native's variant answers only code of a built module.
    EXPECT_FALSE(inline_call(hPlain, nRestricted, 0));
    EXPECT_FALSE(inline_call(0x01000055u, nRestricted, 0));
    // A native without a variant, an index never named, a declined call.
    EXPECT_FALSE(inline_call(hBuilt, nOther, 0));
    EXPECT_FALSE(inline_call(hBuilt, 0xFFFFFF, 0));
    EXPECT_FALSE(inline_call(hBuilt, nOpen, 1));
    // An error text comes back as the call's result.
    EXPECT_TRUE(inline_call(hBuilt, nOpen, 2, &m));
    EXPECT_EQ(std::u16string(m), u"inline failed");
    EXPECT_EQ(g_nInlineEleven.load(), 4);
    // Cleared bindings (and a detached module) end the inline answers.
    vm.ClearBindings();
    EXPECT_FALSE(inline_call(hBuilt, nOpen, 0));
    {
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.ipHandle = hBuilt;
        uint64_t slot = 0;
        EXPECT_EQ(vm.SystemCall(&context, nRestricted, &slot), nullptr);
    }
    EXPECT_TRUE(inline_call(hBuilt, nRestricted, 0));
    vm.DetachModule(&built);
    EXPECT_FALSE(inline_call(hBuilt, nRestricted, 0));
    vm.DetachModule(&plain);
}

namespace {

const uint64_t* g_pInlineSlots = nullptr;

const char16_t* InlineSlotsSeen(Context* pContext, uint64_t* pArgs) {
    g_pInlineSlots = pArgs;
    pContext->regs[0] = pArgs[0];
    return nullptr;
}

// The same variant for one native that reads one slot (in place when it is
// inside the stack) and for one that declares none (a copy of 16 slots near
// the stack's top).
const NativeBinding::INLINE_NATIVE_ENTRY g_inlineSlots[] = {{&NativeEleven, &InlineSlotsSeen, 1},
                                                            {&NativeSeven, &InlineSlotsSeen}};

}  // namespace

// A variant's own slot count lets it read its slots in place near the top
// of the stack, where an undeclared native gets a copy; slots past the top
// take the copy too.
TEST(VmStandardVMRun, InlineVariantSlotsNearTheStackTop) {
    ASSERT_TRUE(NativeBinding::RegisterInlineNatives(g_inlineSlots, 2));
    struct Withdraw {
        ~Withdraw() { NativeBinding::WithdrawInlineNatives(g_inlineSlots); }
    } withdraw;
    VmTest::TestVM vm;
    vm.RegisterExport(u"vcs_nakedcall_Test_One", reinterpret_cast<void*>(&NativeEleven));
    vm.RegisterExport(u"vcs_nakedcall_Test_Any", reinterpret_cast<void*>(&NativeSeven));
    const uint32_t nOne = uint32_t(vm.GetNativeNames().FindOrAdd(u"Test::One"));
    const uint32_t nAny = uint32_t(vm.GetNativeNames().FindOrAdd(u"Test::Any"));
    uint64_t stack[4] = {1, 2, 3, 4};
    VCSMirel2Processor::Context context;
    context.vm = &vm;
    context.stackSegment.m_pHost = stack;
    context.stackSegment.m_nSize = sizeof(stack);
    for (uint32_t n : {nOne, nAny}) {
        uint64_t slot = 0;
        ASSERT_EQ(vm.SystemCall(&context, n, &slot), nullptr);  // binds
    }
    struct Case {
        uint32_t m_nNative, m_nSlot;
        bool m_bInPlace;
    };
    const Case cases[] = {{nOne, 3, true}, {nOne, 0, true}, {nAny, 3, false}, {nAny, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "native " << c.m_nNative << " slot " << c.m_nSlot);
        g_pInlineSlots = nullptr;
        context.regs[0] = 0;
        const char16_t* m = u"(untouched)";
        ASSERT_TRUE(vm.CallInlineNative(&context, c.m_nNative, &stack[c.m_nSlot], m));
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(context.regs[0], stack[c.m_nSlot]);
        EXPECT_EQ(g_pInlineSlots == &stack[c.m_nSlot], c.m_bInPlace);
    }
}

// Several threads call bound natives, ordinary and inline, while the
// module table changes and the bindings are cleared: every call answers (the
// calling module stays attached), and the sanitizer tree checks the pages.
TEST(VmStandardVMRun, NativeCallsFromThreadsWhileModulesComeAndGo) {
    ASSERT_TRUE(NativeBinding::RegisterInlineNatives(g_inlineEleven, 1));
    struct Withdraw {
        ~Withdraw() { NativeBinding::WithdrawInlineNatives(g_inlineEleven); }
    } withdraw;
    VmTest::TestVM vm;
    vm.RegisterExport(u"vcs_nakedcall___nod_vm_test", reinterpret_cast<void*>(&NativeEleven));
    vm.RegisterExport(u"vcs_nakedcall_Test_Eleven", reinterpret_cast<void*>(&NativeEleven));
    BuiltModule built;
    BuiltModule other;
    ExecutableModule plain;
    ReadCodeModule(built);
    ReadCodeModule(other);
    ReadCodeModule(plain);
    ASSERT_EQ(vm.AttachModule(&built, -1), nullptr);
    const uint32_t hBuilt = 0x01000000u | uint32_t(built.GetModuleIndex());
    const uint32_t nRestricted = uint32_t(vm.GetNativeNames().FindOrAdd(u"__nod_vm_test"));
    const uint32_t nOpen = uint32_t(vm.GetNativeNames().FindOrAdd(u"Test::Eleven"));

    std::atomic<bool> bStop{false};
    std::atomic<int> nFailures{0};
    std::atomic<int> nCalls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            VCSMirel2Processor::Context context;
            context.vm = &vm;
            context.ipHandle = hBuilt;
            uint64_t slot = 0;
            for (int i = 0; !bStop.load() || i < 200; ++i) {
                const uint32_t n = ((i + t) & 1) != 0 ? nRestricted : nOpen;
                context.regs[0] = 0;
                const char16_t* m = nullptr;
                if (!vm.CallInlineNative(&context, n, &slot, m)) {
                    m = vm.SystemCall(&context, n, &slot);
                }
                if (m != nullptr || context.regs[0] != 11) {
                    nFailures.fetch_add(1);
                }
                nCalls.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(vm.AttachModule(&other, -1), nullptr);
        ASSERT_EQ(vm.AttachModule(&plain, -1), nullptr);
        if ((round & 7) == 0) {
            vm.ClearBindings();
        }
        vm.DetachModule(&plain);
        vm.DetachModule(&other);
    }
    bStop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(nFailures.load(), 0);
    EXPECT_GE(nCalls.load(), 800);
    vm.DetachModule(&built);
}

// State is neither saved nor loaded while a built module is attached.
TEST(VmStandardVMRun, StateIsRefusedWhileABuiltModuleIsAttached) {
    VmTest::TestVM vm;
    BuiltModule built;
    ReadCodeModule(built);
    MemoryFile saved;
    ASSERT_EQ(vm.SaveFullState(saved.Get(), &vm, nullptr), 0);
    ASSERT_EQ(vm.AttachModule(&built, -1), nullptr);
    MemoryFile file;
    EXPECT_EQ(vm.SaveFullState(file.Get(), &vm, nullptr), 1);
    EXPECT_EQ(vm.SaveState(file.Get(), &vm, nullptr), 1);
    EXPECT_EQ(file->GetLength(), 0u);
    saved.Rewind();
    EXPECT_EQ(vm.LoadFullState(saved.Get(), &vm, nullptr), 1);
    saved.Rewind();
    EXPECT_EQ(vm.LoadState(saved.Get(), &vm, nullptr), 1);
    vm.DetachModule(&built);
    saved.Rewind();
    EXPECT_EQ(vm.LoadFullState(saved.Get(), &vm, nullptr), 0);
}

// --- files of the attached modules ---

namespace {

// A module's own files: the names it knows, each opening as a memory file
// whose text is the opener's tag; counts what it was asked.
class ModuleFiles : public SSystem::SFileOpener {
public:
    ModuleFiles(std::vector<std::u16string> names, char chTag)
        : m_names(std::move(names)), m_chTag(chTag) {}
    SSystem::SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override {
        ++m_nOpens;
        m_nMode = nMode;
        return Knows(pwszPath) ? new SSystem::SMemoryReferenceFile(&m_chTag, 1) : nullptr;
    }
    bool IsExistingFile(const char16_t* pwszPath) override {
        ++m_nQueries;
        return Knows(pwszPath);
    }
    int QueryFileState(const char16_t*, SSystem::FILE_STATE&) override { return 1; }
    void ListFiles(SSystem::SStringArray&, const char16_t*) override {}
    void ListDirectories(SSystem::SStringArray&, const char16_t*) override {}
    int RemoveFile(const char16_t*) override { return 1; }
    int CreateDirectory(const char16_t*, uint32_t) override { return 1; }
    int RemoveDirectory(const char16_t*) override { return 1; }
    int RenameFile(const char16_t*, const char16_t*) override { return 1; }
    int GetFullPath(SSystem::SString&, const char16_t*) override { return 1; }

    bool Knows(const char16_t* pwszPath) const {
        return std::find(m_names.begin(), m_names.end(), std::u16string(pwszPath)) != m_names.end();
    }

    std::vector<std::u16string> m_names;
    char m_chTag;
    int m_nOpens = 0;
    int m_nQueries = 0;
    uint32_t m_nMode = 0;
};

// The environment's namespace behind the modules: knows "env.txt".
class FileEnvironment : public VmTest::TestEnvironment {
public:
    SSystem::SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t) override {
        ++m_nOpens;
        return std::u16string(pwszPath) == u"env.txt" || std::u16string(pwszPath) == u"a.txt"
                   ? new SSystem::SMemoryReferenceFile(&m_chTag, 1)
                   : nullptr;
    }
    bool IsExistingFile(const char16_t* pwszPath) override {
        return std::u16string(pwszPath) == u"env.txt";
    }
    char m_chTag = 'E';
    int m_nOpens = 0;
};

// The tag of the file a VM opens for a path and mode: 0 when none opens.
char OpenedTag(VirtualMachine& vm, const char16_t* pwszPath, uint32_t nFlags) {
    SSystem::SFileInterface* pFile = vm.OpenFile(pwszPath, nFlags);
    if (pFile == nullptr) {
        return 0;
    }
    char ch = 0;
    pFile->Read(&ch, 1);
    delete pFile;
    return ch;
}

}  // namespace

// Reading opens and existence ask the attached modules' own file openers in
// module order, the first that knows the path winning, before the
// environment; a write open and the standard streams never reach them, a
// module without an opener or a detached one is not asked.
TEST(VmStandardVMRun, AttachedModulesOpenTheirOwnFilesFirst) {
    VmTest::TestVM vm;
    FileEnvironment environment;
    vm.m_pEnvironment = &environment;
    ModuleFiles first({u"a.txt", u"shared.txt"}, 'A');
    ModuleFiles second({u"b.txt", u"shared.txt"}, 'B');
    std::unique_ptr<ExecutableModule> p0(NewModule({}, {}));
    std::unique_ptr<ExecutableModule> p1(NewModule({}, {}));
    std::unique_ptr<ExecutableModule> p2(NewModule({}, {}));
    p0->SetFileOpener(&first);
    p2->SetFileOpener(&second);  // p1 has none
    ASSERT_EQ(vm.AttachModule(p0.get(), 0), nullptr);
    ASSERT_EQ(vm.AttachModule(p1.get(), 1), nullptr);
    ASSERT_EQ(vm.AttachModule(p2.get(), 2), nullptr);
    const uint32_t kRead = SSystem::SFILE_OPEN_READ;
    struct Case {
        const char16_t* m_pwszPath;
        uint32_t m_nFlags;
        char m_chTag;
    };
    const Case cases[] = {
        {u"a.txt", kRead, 'A'},
        {u"b.txt", kRead, 'B'},
        {u"shared.txt", kRead, 'A'},  // module order
        {u"env.txt", kRead, 'E'},
        {u"missing.txt", kRead, 0},
        {u"a.txt", kRead | SSystem::SFILE_OPEN_WRITE, 'E'},  // writes skip the modules
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.m_pwszPath,
                                 t.m_pwszPath + std::char_traits<char16_t>::length(t.m_pwszPath)));
        const int nFirst = first.m_nOpens;
        EXPECT_EQ(OpenedTag(vm, t.m_pwszPath, t.m_nFlags), t.m_chTag);
        EXPECT_EQ(first.m_nOpens - nFirst, (t.m_nFlags & SSystem::SFILE_OPEN_WRITE) != 0 ? 0 : 1);
    }
    EXPECT_EQ(first.m_nMode, kRead);
    EXPECT_TRUE(vm.IsExistingFile(u"a.txt"));
    EXPECT_TRUE(vm.IsExistingFile(u"b.txt"));
    EXPECT_TRUE(vm.IsExistingFile(u"env.txt"));
    EXPECT_FALSE(vm.IsExistingFile(u"missing.txt"));
    // The first opener that knows the path answers: the second is not asked.
    const int nQueries = second.m_nQueries;
    EXPECT_TRUE(vm.IsExistingFile(u"shared.txt"));
    EXPECT_EQ(second.m_nQueries, nQueries);

    // The standard streams open directly.
    const int nOpens = first.m_nOpens;
    SSystem::SFileInterface* pOut = vm.OpenFile(u"<stdout>", SSystem::SFILE_OPEN_WRITE);
    EXPECT_NE(pOut, nullptr);
    delete pOut;
    EXPECT_EQ(first.m_nOpens, nOpens);

    // Detached, a module's files are gone.
    vm.DetachModule(p0.get());
    EXPECT_EQ(OpenedTag(vm, u"shared.txt", kRead), 'B');
    EXPECT_FALSE(vm.IsExistingFile(u"a.txt"));
    vm.DetachModule(p1.get());
    vm.DetachModule(p2.get());
}
