// The VM end to end: a module from the module writer, attached to the
// standard VM and run on its own VM threads, calls a registered native and
// system calls, starts a VM thread through the thread natives and waits for
// it, reports an unhandled exception once through the dialog service, turns
// an interrupt request that nothing takes into such an exception, and
// continues a state saved inside a call on its main thread in a fresh VM.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_run_deadline.h"
#include "common/vm/vm_test_support.h"
#include "platform/core/debug_output.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "support/vm_assembler.h"

using namespace VCSMirel2;
using VCSMirel2Processor::MEMORY_64;
using VCSMirel2Processor::REG_ACC;
using VCSMirel2Processor::REG_BP;
using VCSMirel2Processor::REG_EXCEPTION;
using VCSMirel2Processor::REG_SP;
using VCSMirel2Processor::REG_XP;
using VmTest::MemoryFile;
using VmTest::ModuleWriter;
using VmTest::VmAssembler;

namespace {

// A native of the test program: r0 = 3 * argument 0.
const char16_t* Triple(Context* pContext, uint64_t* pArgs) {
    pContext->regs[REG_ACC] = pArgs[0] * 3;
    return nullptr;
}

// A native that saves the whole state of a VM into a memory file while VM
// code calls it; r0 is left alone.
VCSMirel2::StandardVM* g_pEndToEndSavingVM = nullptr;
VmTest::MemoryFile* g_pEndToEndSavedState = nullptr;
int g_nEndToEndSaveResult = -1;

const char16_t* SaveWholeState(Context*, uint64_t*) {
    if (g_pEndToEndSavingVM != nullptr && g_pEndToEndSavedState != nullptr) {
        StandardVM* pVM = g_pEndToEndSavingVM;
        g_nEndToEndSaveResult = pVM->PrepareSave(pVM, nullptr);
        if (g_nEndToEndSaveResult == 0) {
            g_nEndToEndSaveResult = pVM->SaveFullState(g_pEndToEndSavedState->Get(), pVM, nullptr);
        }
    }
    return nullptr;
}

// Sorted by name.
const NATIVE_ENTRY kNatives[] = {
    {u"EndToEnd_Save", &SaveWholeState},
    {u"EndToEnd_Triple", &Triple},
};

// The module's natives, in the order of its own native-name table.
enum : uint32_t {
    kTriple,
    kAtomicAdd,
    kObjectNew,
    kBeginThread,
    kWait,
    kSave,
    kNativeCount,
};

const std::vector<std::u16string> kNativeNames = {
    u"EndToEnd::Triple",      u"SSystem::AtomicAdd", u"object_new", u"SSystem::Thread::BeginThread",
    u"SSystem::Thread::Wait", u"EndToEnd::Save",
};

// Procedure object layout (VM memory from the host): the virtual-table
// pointer at 0, the table (run, begin, end) at 0x40, the counter at 0x80.
constexpr uint32_t kTableAt = 0x40;
constexpr uint32_t kCounterAt = 0x80;
constexpr uint32_t kProcedureSize = 0x100;

// The module: its functions, built with the assembler.
//   Compute(x, pCounter): r0 = Triple(x); AtomicAdd(pCounter, r0); returns 3x.
//   StartAndWait(pProc): a new SSystem::Thread runs the procedure; returns
//     the result of its Wait (0 when it ended).
//   ProcBegin/ProcRun/ProcEnd(pProc): add 1, 10 and 100 to its counter.
//   CallFault(x) calls Fault(x): x / 0.
//   Break(): an interrupt request (FD), then returns 77.
//   CatchBreak(): calls Break under an exception frame of its own; the
//     handler returns the VM pointer of the exception's message.
//   SaveAndTriple(x): calls the native that saves the VM's state, then
//     returns 3x from the register that holds x.
std::vector<uint8_t> BuildModule() {
    VmAssembler a;
    std::vector<uint32_t> nativeRefs;
    std::vector<uint32_t> nativeIndexes;
    std::vector<uint32_t> classRefs;
    auto sysCall = [&](uint32_t nNative) {
        nativeRefs.push_back(a.Position() + 1);
        a.SysCall(nNative);
    };
    ModuleWriter writer;
    struct Function {
        std::u16string name;
        uint32_t nStart;
    };
    std::vector<Function> functions;
    auto begin = [&](const std::u16string& name) { functions.push_back({name, a.Position()}); };

    begin(u"Compute");
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1);
    sysCall(kTriple);
    a.AddSp(8).Move(5, REG_ACC);
    a.Load(MEMORY_64, REG_SP, 1, 16).Move(2, 5).PushN(1, 2);
    sysCall(kAtomicAdd);
    a.AddSp(16).Move(REG_ACC, 5).Ret();

    begin(u"StartAndWait");
    classRefs.push_back(a.Position() + 2);
    a.MoveImm(1, 0).Push(1);  // the class index of "SSystem::Thread"
    sysCall(kObjectNew);
    a.AddSp(8).Move(6, REG_ACC);
    a.Load(MEMORY_64, REG_SP, 7, 8).PushN(6, 2);
    sysCall(kBeginThread);
    a.AddSp(16).MoveImm(7, 10000).PushN(6, 2);
    sysCall(kWait);
    a.AddSp(16).Ret();

    const std::pair<const char16_t*, int32_t> phases[3] = {
        {u"ProcBegin", 1}, {u"ProcRun", 10}, {u"ProcEnd", 100}};
    for (const auto& [name, nAdd] : phases) {
        begin(name);
        a.Load(MEMORY_64, REG_SP, 1, 8)
            .AddImm(1, 1, int32_t(kCounterAt))
            .MoveImm(2, uint64_t(nAdd));
        a.PushN(1, 2);
        sysCall(kAtomicAdd);
        a.AddSp(16).Ret();
    }

    // Fault keeps a bp frame (push bp and r10, bp = sp) so that the report
    // finds its arguments through CallFault's add.sp.
    VmAssembler::Label fault = a.NewLabel();
    begin(u"CallFault");
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1).Call(fault).AddSp(8).Ret();
    begin(u"Fault");
    a.Bind(fault);
    a.PushN(REG_BP, 2).Move(REG_BP, REG_SP);
    a.Load(MEMORY_64, REG_BP, 1, 24).MoveImm(2, 0).Binary(0xA3, 1, 2).Move(REG_ACC, 1);
    a.Move(REG_SP, REG_BP).PopN(REG_BP, 2).Ret();

    VmAssembler::Label breakHere = a.NewLabel();
    begin(u"Break");
    a.Bind(breakHere);
    a.Halt().MoveImm(REG_ACC, 77).Ret();

    // The frame on the stack: the handler's code address, then the outer
    // frame's pointer (xp). The handler takes the stack back to the frame
    // (the exception left Break's return address on it) and puts xp back.
    begin(u"CatchBreak");
    a.AddSp(-16);
    const uint32_t nHandlerField = a.Position() + 2;
    a.MoveImm(1, 0).Store(MEMORY_64, REG_SP, 1).Store(MEMORY_64, REG_SP, REG_XP, 8);
    a.Move(REG_XP, REG_SP).Call(breakHere).MoveImm(REG_ACC, 1).Ret();
    const uint32_t nHandler = a.Position();
    a.Move(REG_SP, REG_XP).Load(MEMORY_64, REG_SP, REG_XP, 8).AddSp(16);
    a.Move(REG_ACC, REG_EXCEPTION + 1).Ret();

    begin(u"SaveAndTriple");
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1);
    sysCall(kSave);
    a.AddSp(8).MulImm(REG_ACC, 1, 3).Ret();
    const uint32_t nEnd = a.Position();

    // Operands hold module-local native indexes until the VM relocates them.
    std::vector<uint8_t> code = a.Code();
    // The module is attached at index 0: its code handle is 0x01000000.
    const uint64_t nHandlerAddress = uint64_t(0x01000000) << 32 | nHandler;
    std::memcpy(&code[nHandlerField], &nHandlerAddress, 8);
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", code);
    for (size_t i = 0; i < functions.size(); ++i) {
        uint32_t nNext = i + 1 < functions.size() ? functions[i + 1].nStart : nEnd;
        writer.Function(functions[i].name, 0, functions[i].nStart,
                        int32_t(nNext - functions[i].nStart));
    }
    ModuleWriter::Bytes classes;
    ModuleWriter::StrList(classes, {u"SSystem::Thread"});
    writer.Add("classinf", classes);
    ModuleWriter::Bytes refs;
    ModuleWriter::Array(refs, classRefs);
    writer.Add("refclass", refs);
    writer.Natives(kNativeNames, nativeRefs);
    return writer.Build();
}

// The standard VM as a program uses it: real VM threads, the real report.
class EndToEndVM : public StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"EndToEndVM"; }
    SSystem::SEnvironment* GetEnvironment() override { return &m_environment; }

    VmTest::TestEnvironment m_environment;
};

// The same VM noting what it is told of the threads that come and go.
class NotingEndToEndVM : public EndToEndVM {
public:
    void OnThreadAttached(Object* pThread) override { m_notes.emplace_back(pThread, true); }
    void OnThreadDetached(Object* pThread) override { m_notes.emplace_back(pThread, false); }

    std::vector<std::pair<Object*, bool>> m_notes;  // (thread, attached)
};

class VmEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
                  Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
        m_pfnOldSink = Platform::SetDebugOutputSink(&Sink, this, &m_pOldSink);
        ASSERT_TRUE(NativeBinding::RegisterNatives(kNatives, uint32_t(std::size(kNatives))));
        m_bRegistered = true;

        MemoryFile file(BuildModule());
        ASSERT_EQ(m_module.ReadModule(file.Get()), 0);
        m_vm.Initialize();
        ASSERT_EQ(m_vm.AttachModule(&m_module, -1), nullptr);
    }
    void TearDown() override {
        m_vm.Shutdown();
        if (m_bRegistered) {
            NativeBinding::WithdrawNatives(kNatives);
        }
        Platform::SetDebugOutputSink(m_pfnOldSink, m_pOldSink);
        Platform::StopDialogService();
        Platform::DialogScript::Get().Reset();
    }

    uint64_t Function(const char16_t* pwszName) {
        return m_vm.GetFunctionAddress(pwszName, nullptr);
    }

    // A procedure object in VM memory whose table holds the module's three
    // phase functions.
    uint64_t NewProcedure() {
        uint64_t nProc = m_vm.AllocateMemory(kProcedureSize, 0);
        EXPECT_NE(nProc, 0u);
        auto* p = static_cast<uint8_t*>(m_vm.GetHostPointer(nProc, kProcedureSize));
        std::memset(p, 0, kProcedureSize);
        const uint64_t nTable = nProc + kTableAt;
        const uint64_t table[3] = {Function(u"ProcRun"), Function(u"ProcBegin"),
                                   Function(u"ProcEnd")};
        std::memcpy(p, &nTable, 8);
        std::memcpy(p + kTableAt, table, sizeof(table));
        return nProc;
    }
    uint64_t Counter(uint64_t nBlock, uint32_t nAt) {
        uint64_t n;
        std::memcpy(&n, static_cast<uint8_t*>(m_vm.GetHostPointer(nBlock + nAt, 8)), 8);
        return n;
    }
    static std::vector<Platform::ScriptedRecord> Boxes() {
        std::vector<Platform::ScriptedRecord> boxes;
        for (const auto& r : Platform::DialogScript::Get().Records()) {
            if (r.kind == Platform::ScriptedRecord::Kind::MessageBox) {
                boxes.push_back(r);
            }
        }
        return boxes;
    }
    static void Sink(void* p, const char* psz) {
        auto* pTest = static_cast<VmEndToEnd*>(p);
        std::lock_guard<std::mutex> lock(pTest->m_debugMutex);
        pTest->m_debug += psz;
    }

    EndToEndVM m_vm;
    ExecutableModule m_module;
    bool m_bRegistered = false;
    std::mutex m_debugMutex;
    std::string m_debug;
    Platform::DebugOutputSink m_pfnOldSink = nullptr;
    void* m_pOldSink = nullptr;
};

}  // namespace

// The module's functions run on the VM's own threads.
TEST_F(VmEndToEnd, HostThreadsAreVMThreads) {
    VMThread* pHost = m_vm.LockHostThread();
    m_vm.UnlockHostThread(pHost);
    ASSERT_NE(pHost, nullptr);
    EXPECT_NE(dynamic_cast<ThreadObject*>(pHost->GetThreadObject()), nullptr);
    EXPECT_EQ(m_module.GetModuleIndex(), 0);
    EXPECT_NE(Function(u"Compute"), 0u);
}

// A registered native and a system call from VM code, on the host-call and
// on a pooled thread.
TEST_F(VmEndToEnd, CallsARegisteredNativeAndASystemCall) {
    const uint64_t nCounter = m_vm.AllocateMemory(16, 0);
    ASSERT_NE(nCounter, 0u);
    std::memset(m_vm.GetHostPointer(nCounter, 16), 0, 16);
    const uint64_t args[2] = {14, nCounter};
    EXPECT_EQ(m_vm.CallFunction(Function(u"Compute"), args, 2), 42u);
    EXPECT_EQ(Counter(nCounter, 0), 42u);
    const uint64_t more[2] = {5, nCounter};
    EXPECT_EQ(m_vm.CallFunctionPooled(Function(u"Compute"), more, 2), 15u);
    EXPECT_EQ(Counter(nCounter, 0), 57u);
    EXPECT_TRUE(Boxes().empty());
}

// VM code makes an SSystem::Thread, begins it on a procedure object and
// waits for it: begin, run and end each ran once.
TEST_F(VmEndToEnd, StartsAVMThreadAndWaitsForIt) {
    const uint64_t nProc = NewProcedure();
    EXPECT_EQ(m_vm.CallFunction(Function(u"StartAndWait"), &nProc, 1), 0u);
    EXPECT_EQ(Counter(nProc, kCounterAt), 111u);
    EXPECT_TRUE(Boxes().empty());
}

// A division by zero that no frame takes is reported once, through the
// dialog service; the host-call thread works on afterwards.
TEST_F(VmEndToEnd, UnhandledFaultIsReportedOnce) {
    const uint64_t nArg = 7;
    EXPECT_EQ(m_vm.CallFunction(Function(u"CallFault"), &nArg, 1), 0u);
    std::vector<Platform::ScriptedRecord> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "ZavraQGX4 - Mirel2VM");
    EXPECT_NE(boxes[0].text.find("ゼロ除算例外が発生しました"), std::string::npos) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find("\ncall trace;\nFault( 7 ) at 01000000:"), std::string::npos)
        << boxes[0].text;

    const uint64_t nCounter = m_vm.AllocateMemory(16, 0);
    std::memset(m_vm.GetHostPointer(nCounter, 16), 0, 16);
    const uint64_t args[2] = {2, nCounter};
    EXPECT_EQ(m_vm.CallFunction(Function(u"Compute"), args, 2), 6u);
    EXPECT_EQ(Boxes().size(), 1u);
}

// Eight host threads call into one VM at once, each on a pooled VM thread
// that starts a VM thread of its own: sixteen VM threads run together.
TEST_F(VmEndToEnd, EightVMThreadsAtOnce) {
    constexpr int kThreads = 8;
    const uint64_t nCounter = m_vm.AllocateMemory(16, 0);
    std::memset(m_vm.GetHostPointer(nCounter, 16), 0, 16);
    std::vector<uint64_t> procs;
    for (int i = 0; i < kThreads; ++i) {
        procs.push_back(NewProcedure());
    }
    const uint64_t nCompute = Function(u"Compute");
    const uint64_t nStart = Function(u"StartAndWait");
    std::atomic<int> nReady{0};
    std::vector<uint64_t> results(kThreads * 2, ~0ull);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            nReady.fetch_add(1);
            while (nReady.load() < kThreads) {
                std::this_thread::yield();
            }
            const uint64_t args[2] = {uint64_t(i + 1), nCounter};
            results[size_t(2 * i)] = m_vm.CallFunctionPooled(nCompute, args, 2);
            results[size_t(2 * i + 1)] = m_vm.CallFunctionPooled(nStart, &procs[size_t(i)], 1);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[size_t(2 * i)], uint64_t(3 * (i + 1))) << i;
        EXPECT_EQ(results[size_t(2 * i + 1)], 0u) << i;
        EXPECT_EQ(Counter(procs[size_t(i)], kCounterAt), 111u) << i;
    }
    EXPECT_EQ(Counter(nCounter, 0), 3u * 36u);
    EXPECT_TRUE(Boxes().empty());
}

// An interrupt request (FD) that nothing takes: on every kind of VM thread
// the call ends with the exception's text, reported once through the
// dialog service, instead of holding the thread on the instruction for
// ever; each thread works on afterwards.
TEST_F(VmEndToEnd, UntakenInterruptRequestIsAnUnhandledException) {
    const uint64_t nBreak = Function(u"Break");
    ASSERT_NE(nBreak, 0u);
    VMThread* pHost = m_vm.LockHostThread();
    m_vm.UnlockHostThread(pHost);
    // The pool hands out the thread it took back last.
    VMThread* pPooled = m_vm.TakePooledThread();
    m_vm.ReturnPooledThread(pPooled);
    VMThread* pMain = m_vm.GetMainThread();
    ASSERT_NE(pHost, nullptr);
    ASSERT_NE(pPooled, nullptr);
    ASSERT_NE(pMain, nullptr);
    const std::string expected = "処理されない割り込み要求例外が発生しました";
    ASSERT_EQ(std::u16string(StandardVM::UNHANDLED_INTERRUPT_MESSAGE),
              u"処理されない割り込み要求例外が発生しました");
    struct Path {
        const char* pszName;
        VMThread* pThread;
        int nKind;  // 0 host call, 1 pooled call, 2 the main thread's run
    };
    const Path paths[] = {
        {"host call", pHost, 0},
        {"pooled call", pPooled, 1},
        {"main thread", pMain, 2},
    };
    char szWhere[32];
    std::snprintf(szWhere, sizeof(szWhere), "(%08X:%08X)\n", vcsPointerHandle(nBreak),
                  vcsPointerOffset(nBreak));
    size_t nBoxes = 0;
    for (const Path& path : paths) {
        SCOPED_TRACE(path.pszName);
        // Twice: the first report leaves nothing behind in the thread.
        for (int i = 0; i < 2; ++i) {
            VmTest::RunDeadline deadline(path.pThread->GetThreadContext());
            uint64_t nResult = ~0ull;
            if (path.nKind == 0) {
                nResult = m_vm.CallFunction(nBreak, nullptr, 0);
            } else if (path.nKind == 1) {
                nResult = m_vm.CallFunctionPooled(nBreak, nullptr, 0);
            } else {
                const char16_t* m = pMain->RunFunction(vcsPointerOffset(nBreak),
                                                       vcsPointerHandle(nBreak), nullptr, 0);
                EXPECT_EQ(std::u16string(m != nullptr ? m : u""),
                          StandardVM::UNHANDLED_INTERRUPT_MESSAGE);
                nResult = pMain->GetThreadContext()->regs[REG_ACC];
            }
            ASSERT_FALSE(deadline.Finish()) << "the thread stayed on the interrupt request";
            EXPECT_NE(nResult, 77u);
            std::vector<Platform::ScriptedRecord> boxes = Boxes();
            ASSERT_EQ(boxes.size(), ++nBoxes);
            EXPECT_NE(boxes.back().text.find(expected), std::string::npos) << boxes.back().text;
            // The report names the FD's own address.
            EXPECT_NE(boxes.back().text.find(szWhere), std::string::npos) << boxes.back().text;
        }
        // The thread runs the next call as usual.
        const uint64_t nCounter = m_vm.AllocateMemory(16, 0);
        std::memset(m_vm.GetHostPointer(nCounter, 16), 0, 16);
        const uint64_t args[2] = {4, nCounter};
        const uint64_t nCompute = Function(u"Compute");
        if (path.nKind == 0) {
            EXPECT_EQ(m_vm.CallFunction(nCompute, args, 2), 12u);
        } else if (path.nKind == 1) {
            EXPECT_EQ(m_vm.CallFunctionPooled(nCompute, args, 2), 12u);
        } else {
            EXPECT_EQ(
                pMain->RunFunction(vcsPointerOffset(nCompute), vcsPointerHandle(nCompute), args, 2),
                nullptr);
            EXPECT_EQ(pMain->GetThreadContext()->regs[REG_ACC], 12u);
        }
    }
    EXPECT_EQ(Boxes().size(), nBoxes);
}

// The exception of an untaken interrupt request goes to VM code first: a
// frame of the calling function takes it with its text, and nothing is
// reported.
TEST_F(VmEndToEnd, UntakenInterruptRequestReachesAnExceptionFrame) {
    VMThread* pHost = m_vm.LockHostThread();
    m_vm.UnlockHostThread(pHost);
    ASSERT_NE(pHost, nullptr);
    uint64_t nMessage = 0;
    {
        VmTest::RunDeadline deadline(pHost->GetThreadContext());
        nMessage = m_vm.CallFunction(Function(u"CatchBreak"), nullptr, 0);
        ASSERT_FALSE(deadline.Finish()) << "the thread stayed on the interrupt request";
    }
    const std::u16string expected = StandardVM::UNHANDLED_INTERRUPT_MESSAGE;
    const uint32_t nBytes = uint32_t((expected.size() + 1) * sizeof(char16_t));
    const void* pText = m_vm.GetHostPointer(nMessage, nBytes);
    ASSERT_NE(pText, nullptr) << std::hex << nMessage;
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(pText)), expected);
    EXPECT_TRUE(Boxes().empty());
}

// A state saved while the main thread runs a call (from a native the call
// makes) and loaded into a fresh VM: the main thread belongs to the fresh
// VM, stands inside the call and runs its rest to the same result; host
// code runs on it afterwards.
TEST_F(VmEndToEnd, StateSavedInsideAMainThreadCallContinuesInAFreshVM) {
    MemoryFile state;
    VMThread* pMain = m_vm.GetMainThread();
    ASSERT_NE(pMain, nullptr);
    const uint64_t nSave = Function(u"SaveAndTriple");
    const uint64_t nArg = 14;
    g_pEndToEndSavingVM = &m_vm;
    g_pEndToEndSavedState = &state;
    g_nEndToEndSaveResult = -1;
    EXPECT_EQ(pMain->RunFunction(vcsPointerOffset(nSave), vcsPointerHandle(nSave), &nArg, 1),
              nullptr);
    g_pEndToEndSavingVM = nullptr;
    g_pEndToEndSavedState = nullptr;
    ASSERT_EQ(g_nEndToEndSaveResult, 0);
    EXPECT_EQ(pMain->GetThreadContext()->regs[REG_ACC], 42u);

    ExecutableModule module;
    NotingEndToEndVM fresh;
    MemoryFile file(BuildModule());
    ASSERT_EQ(module.ReadModule(file.Get()), 0);
    fresh.Initialize();
    ASSERT_EQ(fresh.AttachModule(&module, -1), nullptr);
    fresh.m_notes.clear();
    state.Rewind();
    ASSERT_EQ(fresh.LoadFullState(state.Get(), &fresh, nullptr), 0);
    auto* pThread = dynamic_cast<ThreadObject*>(fresh.GetMainThread());
    ASSERT_NE(pThread, nullptr);
    // Given back by the load itself, before relinking and resuming; the VM
    // is told of it leaving for its record and coming back.
    ASSERT_EQ(pThread->vm, static_cast<VirtualMachine*>(&fresh));
    EXPECT_EQ(pThread->owner, static_cast<VCSMirel2Processor::ContextShell*>(pThread));
    EXPECT_EQ(fresh.m_notes,
              (std::vector<std::pair<Object*, bool>>{{static_cast<Object*>(pThread), false},
                                                     {static_cast<Object*>(pThread), true}}));
    ASSERT_EQ(fresh.RelinkAfterLoad(&fresh, nullptr), 0);
    ASSERT_EQ(fresh.ResumeAfterLoad(&fresh, nullptr), 0);
    EXPECT_EQ(pThread->GetRunState(), VCSMirel2Processor::RUN_RUNNING);
    {
        VmTest::RunDeadline deadline(pThread);
        EXPECT_EQ(pThread->Run(), nullptr);
        ASSERT_FALSE(deadline.Finish());
    }
    EXPECT_EQ(pThread->GetRunState(), VCSMirel2Processor::RUN_FINISHED);
    EXPECT_EQ(pThread->regs[REG_ACC], 42u);

    const uint64_t nCounter = fresh.AllocateMemory(16, 0);
    std::memset(fresh.GetHostPointer(nCounter, 16), 0, 16);
    const uint64_t args[2] = {5, nCounter};
    const uint64_t nCompute = fresh.GetFunctionAddress(u"Compute", nullptr);
    EXPECT_EQ(pThread->RunFunction(vcsPointerOffset(nCompute), vcsPointerHandle(nCompute), args, 2),
              nullptr);
    EXPECT_EQ(pThread->regs[REG_ACC], 15u);
    EXPECT_EQ(fresh.CallFunction(nCompute, args, 2), 15u);
    EXPECT_TRUE(Boxes().empty());
    fresh.Shutdown();
}
