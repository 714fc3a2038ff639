// The environment VM runs an application: start-up from the environment
// file, the main module (from a mounted archive), its static initialiser and
// main, with and without the native code compiler, operations out of order,
// the start-up failures, the state saved and loaded into a fresh VM, and
// shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/system/s_file.h"
#include "common/vm_environment/env_vm_fixture.h"
#include "common/jit/jit_driver.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_context_shell.h"
#include "common/vm/vm_test_support.h"
#include "platform/core/qgx_export.h"
#include "platform/ui/message_box.h"

using namespace VCSMirel2;

namespace EnvVmTest {

namespace {
std::mutex g_mutex;
std::vector<std::string> g_log;
std::vector<uint64_t> g_output;
}  // namespace

std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::exchange(g_log, {});
}

std::vector<uint64_t> TakeOutput() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::exchange(g_output, {});
}

const char16_t* OutputNative(Context* pContext, uint64_t* pArgs) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_output.push_back(pArgs[0]);
    pContext->regs[VCSMirel2Processor::REG_ACC] = 0;
    return nullptr;
}

}  // namespace EnvVmTest

// The test plug-ins' recorder (found by the plug-ins as an export of the
// program).
QGX_EXPORT_C void EnvTestPlugin_Record(const char* pszText) {
    std::lock_guard<std::mutex> lock(EnvVmTest::g_mutex);
    EnvVmTest::g_log.push_back(pszText);
}

namespace {

using EnvVmTest::EnvironmentVMTest;
using EnvVmTest::ModuleShape;

// The compiler registered with the module object while it lives; no
// compiler before and after.
class ScopedCompiler {
public:
    explicit ScopedCompiler(bool bInstall) {
        if (bInstall) {
            vcsJitInstall();
        } else {
            ExecutableModule::SetCompileNativeRoutine(nullptr, nullptr);
        }
    }
    ~ScopedCompiler() { ExecutableModule::SetCompileNativeRoutine(nullptr, nullptr); }
    ScopedCompiler(const ScopedCompiler&) = delete;
    ScopedCompiler& operator=(const ScopedCompiler&) = delete;
};

class EnvironmentVMRun : public EnvironmentVMTest {
protected:
    // An environment file that mounts an archive holding the main module.
    std::string ArchiveEnvironment(const std::string& vm) {
        const std::string archive = temp / "app.orvix";
        EXPECT_TRUE(EnvVmTest::WriteArchive(
            archive, {{"main.mx", EnvVmTest::BuildModule()}, {"readme.txt", {'h', 'i'}}}));
        return "<script src='main.mx'><save_dir path='" + (temp / "save") +
               "'/><archive id='app' path='" + archive + "'/>" + vm + "</script>";
    }
};

}  // namespace

TEST(VmEnvironmentVMKinds, EveryBaseAnswersKindAndCast) {
    EnvironmentVM vm;
    const VSLRuntimeClass* kinds[] = {
        &EnvironmentVM::m_RuntimeClass,
        &ScriptHostVM::m_RuntimeClass,
        &StandardVM::m_RuntimeClass,
        &VirtualMachine::m_RuntimeClass,
        &Object::m_RuntimeClass,
        &SSystem::SObject::m_RuntimeClass,
        &VSLObject::m_RuntimeClass,
        &SSystem::SEnvironment::m_RuntimeClass,
        &SSystem::SEnvironmentInterface::m_RuntimeClass,
        &SSystem::SProgressiveUserInterface::m_RuntimeClass,
        &SSystem::SParserErrorInterface::m_RuntimeClass,
    };
    for (const VSLRuntimeClass* pClass : kinds) {
        EXPECT_TRUE(vm.IsKindOf(pClass)) << pClass->m_pszClassName;
        EXPECT_NE(vm.DynamicCast(pClass), nullptr) << pClass->m_pszClassName;
    }
    EXPECT_EQ(std::string(vm.GetRuntimeClass()->m_pszClassName), "VCSMirel2::EnvironmentVM");
    EXPECT_EQ(vm.DynamicCast(&SSystem::SEnvironment::m_RuntimeClass),
              static_cast<SSystem::SEnvironment*>(&vm));
    EXPECT_EQ(vm.DynamicCast(&SSystem::SParserErrorInterface::m_RuntimeClass),
              static_cast<SSystem::SParserErrorInterface*>(&vm));
    EXPECT_EQ(vm.DynamicCast(&StandardVM::m_RuntimeClass), static_cast<StandardVM*>(&vm));
    EXPECT_FALSE(vm.IsKindOf(&SSystem::SParserErrorTracer::m_RuntimeClass));
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_NEW);
    EXPECT_TRUE(vm.GetErrorText().IsEmpty());
    EXPECT_EQ(vm.GetPluginCount(), 0u);
}

// The whole run from an environment file whose mounted archive holds the
// main module: the same output with and without the native code compiler.
TEST_F(EnvironmentVMRun, RunsTheMainModuleOfAMountedArchive) {
    struct Case {
        const char* pszName;
        bool bCompiler;
        const char* pszVM;
    };
    const Case cases[] = {
        {"interpreted", false, "<vm jit_compiler='false'/>"},
        {"compiled", true, "<vm jit_compiler='true' jit_boundary='true'/>"},
        {"compiled without boundary checks", true, "<vm jit_compiler='true'/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ScopedCompiler compiler(c.bCompiler);
        {
            EnvironmentVM vm;
            RegisterOutput(vm);
            ASSERT_EQ(InitializeFrom(vm, ArchiveEnvironment(c.pszVM)), 0);
            EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_INITIALIZED);
            EXPECT_EQ(vm.IsEnabledMirel2JITCompiler(), c.bCompiler);
            EXPECT_EQ(SSystem::SEnvironmentInterface::m_pDefault,
                      static_cast<SSystem::SEnvironment*>(&vm));
            ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
            EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_MODULE_LOADED);
            EXPECT_EQ(vm.GetMainModule().GetNativeRegion() != nullptr, c.bCompiler);
            EXPECT_EQ(vm.Run(u"hello, VM"), 0);
            EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_MAIN_RETURNED);
            EXPECT_EQ(MainResult(vm), 9u);
            EXPECT_EQ(EnvVmTest::TakeOutput(), std::vector<uint64_t>{9});
            // A second run is out of order; unloading goes back to the start.
            EXPECT_EQ(vm.Run(u"again"), 1);
            EXPECT_EQ(vm.UnloadMainModule(), 0);
            EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_INITIALIZED);
            ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
            EXPECT_EQ(vm.Run(u""), 0);
            EXPECT_EQ(EnvVmTest::TakeOutput(), std::vector<uint64_t>{0});
        }
        EXPECT_EQ(SSystem::SEnvironmentInterface::m_pDefault, nullptr);
    }
    EXPECT_EQ(MessageBoxCount(), 0u);
}

// The main module as a given file, and the old root name's "src".
TEST_F(EnvironmentVMRun, MainModuleFromAFileOrTheOldRoot) {
    const std::string path = WriteModule("app.mx");
    {
        EnvironmentVM vm;
        RegisterOutput(vm);
        ASSERT_EQ(InitializeFrom(vm, "<script/>"), 0);
        SSystem::SFile* pFile =
            SSystem::SFile::OpenPlainFile(SSystem::SString(path.c_str()), SSystem::SFILE_OPEN_READ);
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(vm.LoadMainModule(pFile), 0);
        delete pFile;
        EXPECT_EQ(vm.Run(u"abc"), 0);
    }
    {
        EnvironmentVM vm;
        RegisterOutput(vm);
        ASSERT_EQ(InitializeFrom(vm, "<nivolen src='" + path + "'/>"), 0);
        EXPECT_EQ(vm.LoadMainModule(nullptr), 0);
        EXPECT_EQ(vm.Run(u"abcd"), 0);
    }
    EXPECT_EQ(EnvVmTest::TakeOutput(), (std::vector<uint64_t>{3, 4}));
}

// Every operation called out of order returns 1 and runs nothing.
TEST_F(EnvironmentVMRun, OperationsOutOfOrderDoNothing) {
    const std::string path = WriteModule("app.mx");
    EnvironmentVM vm;
    RegisterOutput(vm);
    EXPECT_EQ(vm.LoadMainModule(nullptr), 1);
    EXPECT_EQ(vm.StaticInitialize(), 1);
    EXPECT_EQ(vm.Main(u"x"), 1);
    EXPECT_EQ(vm.UnloadMainModule(), 0);
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_NEW);
    ASSERT_EQ(InitializeFrom(vm, "<script src='" + path + "'/>"), 0);
    EXPECT_EQ(vm.StaticInitialize(), 1);
    EXPECT_EQ(vm.Run(u"x"), 1);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    // Main before the static initialiser: 1, and main never ran.
    EXPECT_EQ(vm.Main(u"x"), 1);
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_MODULE_LOADED);
    EXPECT_EQ(vm.LoadMainModule(nullptr), 1);
    EXPECT_TRUE(EnvVmTest::TakeOutput().empty());
    EXPECT_EQ(vm.StaticInitialize(), 0);
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_STATIC_INITIALIZED);
    EXPECT_EQ(vm.StaticInitialize(), 1);
    EXPECT_EQ(vm.Main(u"xy"), 0);
    EXPECT_EQ(EnvVmTest::TakeOutput(), std::vector<uint64_t>{2});
}

// The entries' edge cases: no main, no initialiser, an initialiser's r0, an
// initialiser that faults.
TEST_F(EnvironmentVMRun, EntryEdgeCases) {
    struct Case {
        const char* pszName;
        ModuleShape shape;
        int nStatic;  // StaticInitialize
        uint32_t nAfterStatic;
        int nMain;  // Main afterwards
        uint32_t nAfterMain;
        std::vector<uint64_t> output;
        const char* pszDebug;  // expected in the debug output, or null
    };
    ModuleShape noMain;
    noMain.bMain = false;
    ModuleShape noInit;
    noInit.bInit = false;
    ModuleShape five;
    five.nInitResult = 5;
    ModuleShape high;
    high.nInitResult = 0x700000000ull;
    ModuleShape faults;
    faults.bInitFaults = true;
    const Case cases[] = {
        {"no main entry", noMain, 0, 4, 0, 6, {}, nullptr},
        {"no initialiser", noInit, 0, 4, 0, 6, {1}, nullptr},
        {"initialiser leaves 5", five, 5, 2, 1, 2, {}, nullptr},
        // A failure whose low 32 bits are 0 is still a failure.
        {"initialiser leaves 7 << 32", high, 1, 2, 1, 2, {}, nullptr},
        {"initialiser faults", faults, 1, 2, 1, 2, {}, "exception at StaticInitialize\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        debug.Clear();
        const std::string path = WriteModule("edge.mx", c.shape);
        EnvironmentVM vm;
        RegisterOutput(vm);
        ASSERT_EQ(InitializeFrom(vm, "<script src='" + path + "'/>"), 0);
        ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
        EXPECT_EQ(vm.StaticInitialize(), c.nStatic);
        EXPECT_EQ(vm.GetState(), c.nAfterStatic);
        EXPECT_EQ(vm.Main(u"m"), c.nMain);
        EXPECT_EQ(vm.GetState(), c.nAfterMain);
        EXPECT_EQ(EnvVmTest::TakeOutput(), c.output);
        if (c.pszDebug != nullptr) {
            EXPECT_NE(debug.Text().find(c.pszDebug), std::string::npos) << debug.Text();
        }
    }
    // Run stops at a failed initialiser: main then refuses.
    const std::string path = WriteModule("five.mx", five);
    EnvironmentVM vm;
    RegisterOutput(vm);
    ASSERT_EQ(InitializeFrom(vm, "<script src='" + path + "'/>"), 0);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    EXPECT_EQ(vm.Run(u"abc"), 1);
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_MODULE_LOADED);
    EXPECT_TRUE(EnvVmTest::TakeOutput().empty());
}

// An initialiser that leaves r0 alone is not answered by what main left
// there on an earlier run.
TEST_F(EnvironmentVMRun, StaleAccumulatorIsNotTheInitialisersAnswer) {
    ModuleShape shape;
    shape.bInitKeepsR0 = true;
    EnvironmentVM vm;
    RegisterOutput(vm);
    ASSERT_EQ(InitializeFrom(vm, "<script src='" + WriteModule("keep.mx", shape) + "'/>"), 0);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    EXPECT_EQ(vm.Run(u"abc"), 0);
    EXPECT_EQ(MainResult(vm), 3u);
    EXPECT_EQ(vm.UnloadMainModule(), 0);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    EXPECT_EQ(vm.StaticInitialize(), 0);
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_STATIC_INITIALIZED);
    EXPECT_EQ(vm.Main(u"ab"), 0);
    EXPECT_EQ(EnvVmTest::TakeOutput(), (std::vector<uint64_t>{3, 2}));
}

// The start-up failures: their results and error texts, and the state they
// leave.
TEST_F(EnvironmentVMRun, StartUpFailures) {
    const std::string good = WriteModule("good.mx");
    ModuleShape attachFaults;
    attachFaults.bAttachFaults = true;
    const std::string faulting = WriteModule("faulting.mx", attachFaults);
    const std::string junk = temp / "junk.mx";
    EnvVmTest::WriteText(junk, "this is no module file at all");
    const std::string kEnvironment = "仮想マシン環境の読み込みに失敗しました";
    const std::string kRead = "モジュールの読み込みに失敗しました";
    const std::string kInit = "モジュールの初期化に失敗しました";
    struct Case {
        const char* pszName;
        std::string document;
        bool bNullFile;
        bool bInitializeFails;
        std::string error;
    };
    const Case cases[] = {
        {"environment file not XML", "<script src='x'><vm", false, true, kEnvironment},
        {"no environment file", "", true, true, kEnvironment},
        {"no src", "<script/>", false, false, kRead},
        {"src names no file", "<script src='" + (temp / "missing.mx") + "'/>", false, false, kRead},
        {"src names no module", "<script src='" + junk + "'/>", false, false, kRead},
        {"module initialiser faults", "<script src='" + faulting + "'/>", false, false, kInit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EnvironmentVM vm;
        int nResult = 0;
        if (c.bNullFile) {
            nResult = vm.Initialize(nullptr, nullptr);
        } else {
            nResult = InitializeFrom(vm, c.document);
        }
        if (c.bInitializeFails) {
            EXPECT_NE(nResult, 0);
            EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_NEW);
            EXPECT_EQ(vm.LoadMainModule(nullptr), 1);
        } else {
            ASSERT_EQ(nResult, 0);
            EXPECT_TRUE(vm.GetErrorText().IsEmpty());
            EXPECT_EQ(vm.LoadMainModule(nullptr), 1);
            EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_INITIALIZED);
            EXPECT_EQ(vm.GetModuleCount() == 0 || vm.GetModule(0) == nullptr, true);
        }
        SSystem::SArray<uint8_t> bytes;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm.GetErrorText().ToAnsi(bytes))),
                  c.error);
    }
    // A failure is forgotten by the next good start.
    EnvironmentVM vm;
    EXPECT_NE(InitializeFrom(vm, "<script"), 0);
    EXPECT_FALSE(vm.GetErrorText().IsEmpty());
    EXPECT_EQ(InitializeFrom(vm, "<script src='" + good + "'/>"), 0);
    EXPECT_TRUE(vm.GetErrorText().IsEmpty());
}

// A requirement the user declines stops the start with its result and no
// error text.
TEST_F(EnvironmentVMRun, DeclinedRequirementLeavesNoErrorText) {
    Platform::DialogScript::Get().Answer(Platform::kIdCancel);
    EnvironmentVM vm;
    const int nResult = InitializeFrom(vm, "<script><requirement memory='4000000000'/></script>");
    EXPECT_NE(nResult, 0);
    EXPECT_TRUE(vm.GetErrorText().IsEmpty());
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_NEW);
}

// The start-up's user decisions: an update the check asks for (2), pending
// files with the no-confirm setting of either root, a declined requirement;
// each ends the start with its result and leaves the error text empty.
TEST_F(EnvironmentVMRun, UpdateAndPendingFilesEndTheStartWithoutErrorText) {
    class DecidingVM : public EnvironmentVM {
    public:
        int CheckUpdate(SSystem::SProgressiveUserInterface*) override {
            ++m_nChecks;
            return m_nCheckResult;
        }
        bool HasPendingFiles() override { return m_bPending; }
        int ProcessPendingFiles(bool bNoConfirm, SSystem::SProgressiveUserInterface*) override {
            m_noConfirm.push_back(bNoConfirm);
            return m_nPendingResult;
        }
        int m_nChecks = 0;
        int m_nCheckResult = 0;
        bool m_bPending = false;
        int m_nPendingResult = 0;
        std::vector<bool> m_noConfirm;
    };
    struct Case {
        const char* pszName;
        std::string document;
        int nCheckResult;
        bool bPending;
        int nPendingResult;
        int nResult;
        int nChecks;
        std::vector<bool> noConfirm;
    };
    const std::string update = "<update url='https://example.invalid/v.xml' auto_check='true'/>";
    const Case cases[] = {
        {"update asked for", "<script>" + update + "</script>", 2, true, 0, 2, 1, {}},
        {"other check results go on", "<script>" + update + "</script>", 1, false, 0, 0, 1, {}},
        {"no auto check", "<script><update auto_check='false'/></script>", 2, false, 0, 0, 0, {}},
        {"pending, no-confirm",
         "<script><online no_confirm='true'/></script>",
         0,
         true,
         4,
         4,
         0,
         {true}},
        {"pending, old root",
         "<nivolen><online no_confirm='true'/></nivolen>",
         0,
         true,
         0,
         0,
         0,
         {true}},
        {"pending, not exactly true",
         "<script><online no_confirm='TRUE'/></script>",
         0,
         true,
         0,
         0,
         0,
         {false}},
        {"pending, no setting", "<script/>", 0, true, 0, 0, 0, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        DecidingVM vm;
        vm.m_nCheckResult = c.nCheckResult;
        vm.m_bPending = c.bPending;
        vm.m_nPendingResult = c.nPendingResult;
        EXPECT_EQ(InitializeFrom(vm, c.document), c.nResult);
        EXPECT_EQ(vm.m_nChecks, c.nChecks);
        EXPECT_EQ(vm.m_noConfirm, c.noConfirm);
        EXPECT_TRUE(vm.GetErrorText().IsEmpty());
        EXPECT_EQ(vm.GetState(),
                  c.nResult == 0 ? EnvironmentVM::STATE_INITIALIZED : EnvironmentVM::STATE_NEW);
    }
}

// Files open the standard VM's way through the environment's namespace.
TEST_F(EnvironmentVMRun, OpensFilesThroughItsNamespace) {
    const std::string archive = temp / "data.orvix";
    ASSERT_TRUE(EnvVmTest::WriteArchive(archive, {{"inside.txt", {'o', 'k'}}}));
    EnvironmentVM vm;
    ASSERT_EQ(InitializeFrom(vm, "<script><archive id='d' path='" + archive + "'/></script>"), 0);
    EXPECT_TRUE(vm.IsExistingFile(u"inside.txt"));
    EXPECT_FALSE(vm.IsExistingFile(u"outside.txt"));
    SSystem::SFileInterface* pFile = vm.OpenFile(u"inside.txt", 0x12);
    ASSERT_NE(pFile, nullptr);
    char text[3] = {};
    EXPECT_EQ(pFile->Read(text, 2), 2u);
    EXPECT_EQ(std::string(text), "ok");
    delete pFile;
}

// The state saved after a call and loaded into a fresh VM: the next call
// gives the same result in both.
TEST_F(EnvironmentVMRun, StateLoadedIntoAFreshVMContinues) {
    const std::string document = "<script src='" + WriteModule("app.mx") + "'/>";
    VmTest::MemoryFile state;
    uint64_t nBlock = 0;
    uint64_t nContinued = 0;
    {
        EnvironmentVM vm;
        RegisterOutput(vm);
        ASSERT_EQ(InitializeFrom(vm, document), 0);
        ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
        ASSERT_EQ(vm.Run(u"ab"), 0);
        nBlock = vm.AllocateMemory(16, 0);
        ASSERT_NE(nBlock, 0u);
        std::memset(vm.GetHostPointer(nBlock, 16), 0, 16);
        const uint64_t nAdd = vm.GetFunctionAddress(u"Add", nullptr);
        ASSERT_NE(nAdd, 0u);
        const uint64_t first[2] = {nBlock, 5};
        EXPECT_EQ(vm.CallFunction(nAdd, first, 2), 5u);
        ASSERT_EQ(vm.SaveState(state.Get()), 0);
        const uint64_t next[2] = {nBlock, 7};
        nContinued = vm.CallFunction(nAdd, next, 2);
        EXPECT_EQ(nContinued, 12u);
    }
    EXPECT_GT(state->GetLength(), 0u);
    state.Rewind();
    EnvironmentVM fresh;
    ASSERT_EQ(InitializeFrom(fresh, document), 0);
    ASSERT_EQ(fresh.LoadMainModule(nullptr), 0);
    ASSERT_EQ(fresh.LoadState(state.Get()), 0);
    const uint64_t nAdd = fresh.GetFunctionAddress(u"Add", nullptr);
    const uint64_t next[2] = {nBlock, 7};
    EXPECT_EQ(fresh.CallFunction(nAdd, next, 2), nContinued);
    // A state file cut short does not load.
    VmTest::MemoryFile cut(std::vector<uint8_t>{7, 0, 0});
    EXPECT_NE(fresh.LoadState(cut.Get()), 0);
    EXPECT_EQ(MessageBoxCount(), 0u);
}

namespace {

// The output native of a VM that saves its whole state while main calls it.
EnvironmentVM* g_pSavingVM = nullptr;
VmTest::MemoryFile* g_pSavedState = nullptr;
int g_nSaveResult = -1;

const char16_t* SavingOutputNative(Context* pContext, uint64_t* pArgs) {
    g_nSaveResult = g_pSavingVM->SaveState(g_pSavedState->Get());
    return EnvVmTest::OutputNative(pContext, pArgs);
}

}  // namespace

// The state saved in the middle of main (from a native that main calls)
// and loaded into a fresh VM, with and without the native code compiler:
// its main thread stands inside main and runs main's rest to the same
// result.
TEST_F(EnvironmentVMRun, StateSavedInsideMainContinuesInAFreshVM) {
    for (const bool bCompiled : {false, true}) {
        SCOPED_TRACE(bCompiled ? "compiled" : "interpreted");
        ScopedCompiler compiler(bCompiled);
        const std::string document = "<script src='" + WriteModule("app.mx") +
                                     "'><vm jit_compiler='" + (bCompiled ? "true" : "false") +
                                     "'/></script>";
        VmTest::MemoryFile state;
        {
            EnvironmentVM vm;
            vm.RegisterExport(u"vcs_nakedcall_EnvTest_Output",
                              reinterpret_cast<void*>(&SavingOutputNative));
            ASSERT_EQ(InitializeFrom(vm, document), 0);
            ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
            EXPECT_EQ(vm.GetMainModule().GetNativeRegion() != nullptr, bCompiled);
            g_pSavingVM = &vm;
            g_pSavedState = &state;
            g_nSaveResult = -1;
            EXPECT_EQ(vm.Run(u"hello"), 0);
            g_pSavingVM = nullptr;
            g_pSavedState = nullptr;
            EXPECT_EQ(g_nSaveResult, 0);
            EXPECT_EQ(MainResult(vm), 5u);
            EXPECT_EQ(EnvVmTest::TakeOutput(), std::vector<uint64_t>{5});
        }
        state.Rewind();
        EnvironmentVM fresh;
        RegisterOutput(fresh);
        ASSERT_EQ(InitializeFrom(fresh, document), 0);
        ASSERT_EQ(fresh.LoadMainModule(nullptr), 0);
        ASSERT_EQ(fresh.LoadState(state.Get()), 0);
        auto* pMain = dynamic_cast<VCSMirel2Processor::ContextShell*>(fresh.GetMainThread());
        ASSERT_NE(pMain, nullptr);
        EXPECT_EQ(pMain->GetRunState(), VCSMirel2Processor::RUN_RUNNING);
        EXPECT_EQ(pMain->Run(), nullptr);
        EXPECT_EQ(pMain->GetRunState(), VCSMirel2Processor::RUN_FINISHED);
        EXPECT_EQ(MainResult(fresh), 5u);
        // The native ran before the save: main's rest calls nothing.
        EXPECT_TRUE(EnvVmTest::TakeOutput().empty());
        // The main thread belongs to the fresh VM: its own run works on it.
        EXPECT_EQ(pMain->vm, static_cast<VirtualMachine*>(&fresh));
        EXPECT_EQ(fresh.Run(u"abc"), 0);
        EXPECT_EQ(EnvVmTest::TakeOutput(), std::vector<uint64_t>{3});
    }
    EXPECT_EQ(MessageBoxCount(), 0u);
}

// Shutdown stops the VM, resets the environment and clears the module;
// destruction afterwards has nothing left to release.
TEST_F(EnvironmentVMRun, ShutdownResetsEnvironmentAndModule) {
    const std::string path = WriteModule("app.mx");
    EnvironmentVM vm;
    RegisterOutput(vm);
    ASSERT_EQ(InitializeFrom(vm, "<script src='" + path + "'><display caption='Cap'/></script>"),
              0);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    EXPECT_EQ(vm.Run(u"abc"), 0);
    SSystem::SString value;
    EXPECT_TRUE(vm.GetEnvironmentString(value, u"script\\src"));
    vm.Shutdown();
    EXPECT_FALSE(vm.GetEnvironmentString(value, u"script\\src"));
    EXPECT_EQ(vm.GetMainModule().FindFunction(u"main"), nullptr);
    EXPECT_EQ(vm.GetModuleCount(), 0u);
}

// The default environment is cleared by the VM that holds it, and kept by
// another.
TEST_F(EnvironmentVMRun, DefaultEnvironmentIsClearedOnlyByItsVM) {
    auto* pFirst = new EnvironmentVM;
    ASSERT_EQ(InitializeFrom(*pFirst, "<script/>"), 0);
    EXPECT_EQ(SSystem::SEnvironmentInterface::m_pDefault,
              static_cast<SSystem::SEnvironment*>(pFirst));
    {
        EnvironmentVM second;
        ASSERT_EQ(InitializeFrom(second, "<script/>"), 0);
        EXPECT_EQ(SSystem::SEnvironmentInterface::m_pDefault,
                  static_cast<SSystem::SEnvironment*>(pFirst));
    }
    EXPECT_EQ(SSystem::SEnvironmentInterface::m_pDefault,
              static_cast<SSystem::SEnvironment*>(pFirst));
    delete pFirst;
    EXPECT_EQ(SSystem::SEnvironmentInterface::m_pDefault, nullptr);
}

// With a compiler registered, the main module is compiled only when the
// environment enables the compiler, and then once (after it is attached).
TEST_F(EnvironmentVMRun, MainModuleIsCompiledOnlyAsTheEnvironmentSays) {
    struct Case {
        const char* pszVM;
        bool bCompiled;
    };
    const Case cases[] = {
        {"<vm jit_compiler='false'/>", false},
        {"", false},
        {"<vm jit_compiler='true'/>", true},
    };
    ScopedCompiler compiler(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszVM);
        debug.Clear();
        EnvironmentVM vm;
        RegisterOutput(vm);
        ASSERT_EQ(InitializeFrom(
                      vm, "<script src='" + WriteModule("app.mx") + "'>" + c.pszVM + "</script>"),
                  0);
        ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
        EXPECT_EQ(vm.GetMainModule().GetNativeRegion() != nullptr, c.bCompiled);
        size_t nCompiles = 0;
        for (size_t n = debug.Text().find("start JIT compiling"); n != std::string::npos;
             n = debug.Text().find("start JIT compiling", n + 1)) {
            ++nCompiles;
        }
        EXPECT_EQ(nCompiles, c.bCompiled ? 1u : 0u) << debug.Text();
        EXPECT_EQ(vm.Run(u"abc"), 0);
        EXPECT_EQ(EnvVmTest::TakeOutput(), std::vector<uint64_t>{3});
    }
}

// Initialize over a loaded main module is out of order (the module would
// take a second slot); after Shutdown the VM starts afresh.
TEST_F(EnvironmentVMRun, InitializeOverALoadedModuleIsRefused) {
    const std::string document = "<script src='" + WriteModule("app.mx") + "'/>";
    EnvironmentVM vm;
    RegisterOutput(vm);
    ASSERT_EQ(InitializeFrom(vm, document), 0);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    EXPECT_EQ(InitializeFrom(vm, document), 1);
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_MODULE_LOADED);
    EXPECT_EQ(vm.GetModuleCount(), 1u);
    EXPECT_EQ(vm.Run(u"ab"), 0);
    vm.Shutdown();
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_NEW);
    ASSERT_EQ(InitializeFrom(vm, document), 0);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    EXPECT_EQ(vm.GetModuleCount(), 1u);
    EXPECT_EQ(vm.Run(u"abcd"), 0);
    EXPECT_EQ(EnvVmTest::TakeOutput(), (std::vector<uint64_t>{2, 4}));
}

namespace {

EnvironmentVM* g_pUnloadingVM = nullptr;
int g_nUnloadResult = -1;

const char16_t* UnloadingOutputNative(Context* pContext, uint64_t* pArgs) {
    g_nUnloadResult = g_pUnloadingVM->UnloadMainModule();
    return EnvVmTest::OutputNative(pContext, pArgs);
}

}  // namespace

// Unloading the main module from a native that main calls is refused: main
// runs on in its code and returns its result; afterwards unloading works.
TEST_F(EnvironmentVMRun, UnloadWhileMainRunsIsRefused) {
    EnvironmentVM vm;
    vm.RegisterExport(u"vcs_nakedcall_EnvTest_Output",
                      reinterpret_cast<void*>(&UnloadingOutputNative));
    ASSERT_EQ(InitializeFrom(vm, "<script src='" + WriteModule("app.mx") + "'/>"), 0);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    g_pUnloadingVM = &vm;
    g_nUnloadResult = -1;
    EXPECT_EQ(vm.Run(u"abc"), 0);
    g_pUnloadingVM = nullptr;
    EXPECT_EQ(g_nUnloadResult, 1);
    EXPECT_EQ(MainResult(vm), 3u);
    EXPECT_EQ(EnvVmTest::TakeOutput(), std::vector<uint64_t>{3});
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_MAIN_RETURNED);
    EXPECT_EQ(vm.UnloadMainModule(), 0);
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_INITIALIZED);
    EXPECT_EQ(MessageBoxCount(), 0u);
}
