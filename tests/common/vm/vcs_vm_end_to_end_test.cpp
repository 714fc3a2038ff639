// The VM end to end: a module from the module writer, attached to the
// standard VM and run on its own VM threads, calls a registered native and
// system calls, starts a VM thread through the thread natives and waits for
// it, and reports an unhandled exception once through the dialog service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_test_support.h"
#include "platform/core/debug_output.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "support/vm_assembler.h"

using namespace VCSMirel2;
using VCSMirel2Processor::MEMORY_64;
using VCSMirel2Processor::REG_ACC;
using VCSMirel2Processor::REG_BP;
using VCSMirel2Processor::REG_SP;
using VmTest::MemoryFile;
using VmTest::ModuleWriter;
using VmTest::VmAssembler;

namespace {

// A native of the test program: r0 = 3 * argument 0.
const char16_t* Triple(Context* pContext, uint64_t* pArgs) {
    pContext->regs[REG_ACC] = pArgs[0] * 3;
    return nullptr;
}

const NATIVE_ENTRY kNatives[] = {
    {u"EndToEnd_Triple", &Triple},
};

// The module's natives, in the order of its own native-name table.
enum : uint32_t {
    kTriple,
    kAtomicAdd,
    kObjectNew,
    kBeginThread,
    kWait,
    kNativeCount,
};

const std::vector<std::u16string> kNativeNames = {
    u"EndToEnd::Triple",      u"SSystem::AtomicAdd", u"object_new", u"SSystem::Thread::BeginThread",
    u"SSystem::Thread::Wait",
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
    const uint32_t nEnd = a.Position();

    // Operands hold module-local native indexes until the VM relocates them.
    std::vector<uint8_t> code = a.Code();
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

class VmEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
                  Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
        m_pfnOldSink = Platform::SetDebugOutputSink(&Sink, this, &m_pOldSink);
        ASSERT_TRUE(NativeBinding::RegisterNatives(kNatives, 1));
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
