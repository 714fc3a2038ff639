// Plug-ins of the environment VM: loaded from the environment file's
// "module" elements, called at their moments in load order, asked for
// natives before everything else, released before they are unloaded; paths
// that name no loadable library are refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/vm_environment/env_vm_fixture.h"
#include "common/jit/jit_driver.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vm_test_support.h"
#include "platform/core/qgx_export.h"

QGX_EXPORT_C void EnvTestPlugin_Record(const char* pszText);

using namespace VCSMirel2;

namespace {

using EnvVmTest::EnvironmentVMTest;
using EnvVmTest::TakeLog;

std::string Plugin(const char* pszPath, const char* pszArgument = nullptr) {
    std::string element = std::string("<module file='") + pszPath + "'";
    if (pszArgument != nullptr) {
        element += std::string(" arg='") + pszArgument + "'";
    }
    return element + "/>";
}

// The log lines that begin with one of the plug-ins' names and carry the
// word.
std::vector<std::string> Only(const std::vector<std::string>& log, const std::string& word) {
    std::vector<std::string> out;
    for (const std::string& line : log) {
        if (line.find(word) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

const char16_t* OtherAnswer(Context* pContext, uint64_t*) {
    pContext->regs[VCSMirel2Processor::REG_ACC] = 1;
    return nullptr;
}

class EnvironmentVMPlugins : public EnvironmentVMTest {
protected:
    std::string Document(const std::string& plugins) {
        return "<script src='" + WriteModule("app.mx") + "'>" + plugins + "</script>";
    }
};

}  // namespace

// Every call in its order: entry and init in load order, threads
// attached, module attached and detached, the interrupt chain, threads
// detached at shutdown, then each plug-in released before it is unloaded.
TEST_F(EnvironmentVMPlugins, CallsInLoadOrderAtTheirMoments) {
    {
        EnvironmentVM vm;
        RegisterOutput(vm);
        ASSERT_EQ(InitializeFrom(vm, Document(Plugin(QGX_ENV_TEST_PLUGIN_A, "first") +
                                              Plugin(QGX_ENV_TEST_PLUGIN_B))),
                  0);
        ASSERT_EQ(vm.GetPluginCount(), 2u);
        std::vector<std::string> log = TakeLog();
        ASSERT_GE(log.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
                  (std::vector<std::string>{"A:entry(65536)", "A:init(first)", "B:entry(65536)",
                                            "B:init(null)"}));
        // The VM's own threads came after the plug-ins: each seen by A, then B.
        for (size_t i = 4; i < log.size(); i += 2) {
            EXPECT_EQ(log[i], "A:thread+");
            ASSERT_LT(i + 1, log.size());
            EXPECT_EQ(log[i + 1], "B:thread+");
        }

        ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
        EXPECT_EQ(TakeLog(), (std::vector<std::string>{"A:module+0", "B:module+0"}));
        EXPECT_EQ(vm.Run(u"xyz"), 0);
        EXPECT_TRUE(Only(TakeLog(), "module").empty());
        EXPECT_EQ(vm.UnloadMainModule(), 0);
        EXPECT_EQ(TakeLog(), (std::vector<std::string>{"A:module-0", "B:module-0"}));

        // Neither clears the request: both see it, and the bit stays.
        EXPECT_EQ(vm.OnInterruptRequest(nullptr, 0x40000001), 0x40000001u);
        EXPECT_EQ(TakeLog(), (std::vector<std::string>{"A:interrupt", "B:interrupt"}));

        vm.Shutdown();
        log = TakeLog();
        ASSERT_FALSE(log.empty());
        for (size_t i = 0; i < log.size(); i += 2) {
            EXPECT_EQ(log[i], "A:thread-");
            ASSERT_LT(i + 1, log.size());
            EXPECT_EQ(log[i + 1], "B:thread-");
        }
    }
    EXPECT_EQ(TakeLog(),
              (std::vector<std::string>{"A:release", "A:unload", "B:release", "B:unload"}));
}

// A state load takes the main thread away for its record and gives it
// back to the VM at once: the plug-ins see it leave and come back, and
// nothing else of the threads.
TEST_F(EnvironmentVMPlugins, StateLoadShowsTheMainThreadLeavingAndComingBack) {
    EnvironmentVM vm;
    RegisterOutput(vm);
    ASSERT_EQ(InitializeFrom(vm, Document(Plugin(QGX_ENV_TEST_PLUGIN_A))), 0);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    VmTest::MemoryFile state;
    ASSERT_EQ(vm.SaveState(state.Get()), 0);
    TakeLog();
    state.Rewind();
    ASSERT_EQ(vm.LoadState(state.Get()), 0);
    EXPECT_EQ(Only(TakeLog(), "thread"), (std::vector<std::string>{"A:thread-", "A:thread+"}));
    Context* pMain = vm.GetMainThread()->GetThreadContext();
    EXPECT_EQ(pMain->vm, static_cast<VCSMirel2::VirtualMachine*>(&vm));
    EXPECT_EQ(vm.Run(u"abc"), 0) << debug.Text();
    EXPECT_EQ(EnvVmTest::TakeOutput(), std::vector<uint64_t>{3});
}

// Destroyed without a shutdown first: the VM's threads and the module go
// while the plug-ins are loaded (each hook reaches both), and only then is
// each plug-in released and unloaded.
TEST_F(EnvironmentVMPlugins, DestructionStopsThreadsBeforeUnloading) {
    {
        EnvironmentVM vm;
        ASSERT_EQ(InitializeFrom(
                      vm, Document(Plugin(QGX_ENV_TEST_PLUGIN_A) + Plugin(QGX_ENV_TEST_PLUGIN_B))),
                  0);
        ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
        TakeLog();
    }
    const std::vector<std::string> log = TakeLog();
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 2),
              (std::vector<std::string>{"A:module-0", "B:module-0"}));
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{"A:release", "A:unload", "B:release", "B:unload"}));
    const std::vector<std::string> middle(log.begin() + 2, log.end() - 4);
    ASSERT_FALSE(middle.empty());
    for (size_t i = 0; i < middle.size(); i += 2) {
        EXPECT_EQ(middle[i], "A:thread-");
        ASSERT_LT(i + 1, middle.size());
        EXPECT_EQ(middle[i + 1], "B:thread-");
    }
}

// The interrupt chain ends with the plug-in that clears the request bit;
// without plug-ins the flags come back unchanged.
TEST_F(EnvironmentVMPlugins, InterruptChainEndsWhenTheBitIsCleared) {
    {
        EnvironmentVM vm;
        ASSERT_EQ(InitializeFrom(vm, Document(Plugin(QGX_ENV_TEST_PLUGIN_A, "clear") +
                                              Plugin(QGX_ENV_TEST_PLUGIN_B))),
                  0);
        TakeLog();
        EXPECT_EQ(vm.OnInterruptRequest(nullptr, 0x40000005), 5u);
        EXPECT_EQ(TakeLog(), std::vector<std::string>{"A:interrupt"});
        // Flags without the bit still reach the first plug-in.
        EXPECT_EQ(vm.OnInterruptRequest(nullptr, 4), 4u);
        EXPECT_EQ(TakeLog(), std::vector<std::string>{"A:interrupt"});
    }
    TakeLog();
    EnvironmentVM bare;
    EXPECT_EQ(bare.OnInterruptRequest(nullptr, 0x40000005), 0x40000005u);
}

// A fault that no frame takes: the first plug-in whose answer has a
// non-zero low byte ends it; when none does, the standard report runs.
TEST_F(EnvironmentVMPlugins, FirstPluginThatTakesAnExceptionEndsIt) {
    struct Case {
        const char* pszName;
        const char* pszA;
        const char* pszB;
        std::vector<std::string> calls;
        size_t nBoxes;
    };
    const Case cases[] = {
        {"both take it", "handle", "handle", {"A:exception("}, 0},
        {"only B takes it (A answers 0x100)",
         "none",
         "handle",
         {"A:exception(", "B:exception("},
         0},
        {"neither takes it", "none", "none", {"A:exception(", "B:exception("}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Platform::DialogScript::Get().Reset();
        {
            EnvironmentVM vm;
            ASSERT_EQ(InitializeFrom(vm, Document(Plugin(QGX_ENV_TEST_PLUGIN_A, c.pszA) +
                                                  Plugin(QGX_ENV_TEST_PLUGIN_B, c.pszB))),
                      0);
            ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
            TakeLog();
            const uint64_t nArgument = 7;
            EXPECT_EQ(vm.CallFunction(vm.GetFunctionAddress(u"Fault", nullptr), &nArgument, 1), 0u);
            std::vector<std::string> calls = Only(TakeLog(), "exception(");
            for (std::string& call : calls) {
                call = call.substr(0, call.find('(') + 1);
            }
            EXPECT_EQ(calls, c.calls);
            EXPECT_EQ(MessageBoxCount(), c.nBoxes);
        }
        TakeLog();
    }
}

// Native lookup: the plug-ins in load order (a library without the entry
// point included), then the program's exports, then the registered natives.
TEST_F(EnvironmentVMPlugins, PluginExportsComeFirst) {
    EnvironmentVM vm;
    ASSERT_EQ(
        InitializeFrom(vm, Document(Plugin(QGX_ENV_TEST_PLUGIN_N) + Plugin(QGX_ENV_TEST_PLUGIN_A))),
        0);
    ASSERT_EQ(vm.GetPluginCount(), 2u);
    EXPECT_EQ(vm.GetPlugin(0)->m_pCallbacks, nullptr);
    EXPECT_NE(vm.GetPlugin(1)->m_pCallbacks, nullptr);
    EXPECT_TRUE(vm.GetPlugin(0)->IsKindOf(&EnvironmentVM::PluginObject::m_RuntimeClass));
    EXPECT_TRUE(vm.GetPlugin(0)->IsKindOf(&EnvironmentVM::PluginInterface::m_RuntimeClass));
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);

    // N (no entry point) is asked first and answers.
    const uint64_t nArgument = 5;
    EXPECT_EQ(vm.CallFunction(vm.GetFunctionAddress(u"Answer", nullptr), &nArgument, 1),
              5u + 7000u + uint64_t('N'));
    void* pAnswer = vm.GetPlugin(0)->GetProcAddress("vcs_nakedcall_EnvTestPlugin_Answer");
    ASSERT_NE(pAnswer, nullptr);
    EXPECT_EQ(vm.FindExport(u"vcs_nakedcall_EnvTestPlugin_Answer"), pAnswer);

    // A plug-in's native named like a built-in one replaces it.
    EXPECT_EQ(vm.CallFunction(vm.GetFunctionAddress(u"IsRunning", nullptr), nullptr, 0), 4242u);
    void* pReplaced = vm.GetPlugin(0)->GetProcAddress("vcs_nakedcall_SSystem_Thread_IsRunning");
    EXPECT_EQ(reinterpret_cast<void*>(vm.FindNativeFunction(u"SSystem::Thread::IsRunning")),
              pReplaced);
    VmTest::TestVM standard;
    EXPECT_NE(reinterpret_cast<void*>(standard.FindNativeFunction(u"SSystem::Thread::IsRunning")),
              pReplaced);
    EXPECT_NE(standard.FindNativeFunction(u"SSystem::Thread::IsRunning"), nullptr);

    // Registered natives come last: after the plug-ins and the program.
    vm.RegisterExport(u"vcs_nakedcall_EnvTestPlugin_Answer", reinterpret_cast<void*>(&OtherAnswer));
    EXPECT_EQ(vm.FindExport(u"vcs_nakedcall_EnvTestPlugin_Answer"), pAnswer);
    vm.RegisterExport(u"EnvTestPlugin_Record", reinterpret_cast<void*>(&OtherAnswer));
    EXPECT_EQ(vm.FindExport(u"EnvTestPlugin_Record"),
              reinterpret_cast<void*>(&EnvTestPlugin_Record));
    vm.RegisterExport(u"vcs_nakedcall_EnvTest_Only", reinterpret_cast<void*>(&OtherAnswer));
    EXPECT_EQ(vm.FindExport(u"vcs_nakedcall_EnvTest_Only"), reinterpret_cast<void*>(&OtherAnswer));
    EXPECT_EQ(vm.FindExport(u"vcs_nakedcall_EnvTest_Nothing"), nullptr);
    EXPECT_EQ(vm.FindExport(u""), nullptr);
    EXPECT_EQ(vm.FindExport(nullptr), nullptr);
}

// A plug-in object a host adds itself serves lookups and hooks like a
// loaded one; without a table it is only asked for exports.
TEST_F(EnvironmentVMPlugins, HostSuppliedPluginInterface) {
    class Table : public EnvironmentVM::PluginInterface {
    public:
        Table() : PluginInterface(nullptr) {}
        void* GetProcAddress(const char* pszName) override {
            return std::string(pszName) == "vcs_nakedcall_Host_Native"
                       ? reinterpret_cast<void*>(&OtherAnswer)
                       : nullptr;
        }
    };
    EnvironmentVM vm;
    vm.AddPlugin(new Table);
    vm.AddPlugin(nullptr);
    EXPECT_EQ(vm.GetPluginCount(), 1u);
    EXPECT_EQ(vm.FindExport(u"vcs_nakedcall_Host_Native"), reinterpret_cast<void*>(&OtherAnswer));
    EXPECT_EQ(vm.OnInterruptRequest(nullptr, 0x40000000), 0x40000000u);
    // A table whose functions are all missing, release included: every
    // hook skips it and deleting it calls nothing.
    static EnvironmentVM::PLUGIN_CALLBACKS empty{};
    vm.AddPlugin(new EnvironmentVM::PluginInterface(&empty));
    vm.OnModuleAttached(0, nullptr);
    vm.OnThreadAttached(nullptr);
    vm.OnThreadDetached(nullptr);
    vm.OnModuleDetached(0, nullptr);
    EXPECT_EQ(vm.OnInterruptRequest(nullptr, 0x40000001), 0x40000001u);
    EXPECT_EQ(vm.GetPluginCount(), 2u);
}

// Paths that name no loadable library: refused with the reason on the debug
// output and skipped; an element without a file value is ignored silently.
TEST_F(EnvironmentVMPlugins, RefusedPaths) {
    const std::string junk = temp / "junk.so";
    EnvVmTest::WriteText(junk, "not a shared object");
    std::filesystem::create_directory(temp.Path() / "folder.so");
    struct Case {
        const char* pszName;
        std::string element;
        std::string debug;  // expected debug output (substring); empty: none at all
    };
    const Case cases[] = {
        {"no file attribute", "<module arg='x'/>", ""},
        {"empty file", "<module file=''/>", ""},
        {"missing", Plugin((temp / "missing.so").c_str()),
         "failed to load plug-in '" + (temp / "missing.so") + "': No such file or directory\n"},
        {"folder", Plugin((temp / "folder.so").c_str()),
         "failed to load plug-in '" + (temp / "folder.so") + "': not a regular file\n"},
        {"not a library", Plugin(junk.c_str()), "failed to load plug-in '" + junk + "': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        debug.Clear();
        EnvironmentVM vm;
        ASSERT_EQ(InitializeFrom(vm, "<script>" + c.element + "</script>"), 0);
        EXPECT_EQ(vm.GetPluginCount(), 0u);
        if (c.debug.empty()) {
            EXPECT_EQ(debug.Text().find("plug-in"), std::string::npos) << debug.Text();
        } else {
            EXPECT_NE(debug.Text().find(c.debug), std::string::npos) << debug.Text();
        }
    }
    // The reason for a file that is no library.
    debug.Clear();
    EnvironmentVM vm;
    EXPECT_EQ(vm.LoadPlugin(junk.c_str(), nullptr), 1);
    EXPECT_NE(debug.Text().find(junk + "': too short for a shared library\n"), std::string::npos)
        << debug.Text();
    EXPECT_EQ(vm.LoadPlugin(nullptr, nullptr), 1);
}

// A plug-in library cut short anywhere is skipped like one that does not
// load: the loader never maps it (it would fault on the pages past the end),
// start-up goes on, and the whole library still loads after it.
TEST_F(EnvironmentVMPlugins, CutLibraryIsSkipped) {
    std::ifstream in(QGX_ENV_TEST_PLUGIN_A, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(whole.size(), 1000u);
    std::vector<size_t> lengths = {0, 64, 1000, whole.size() - 1};
    for (size_t n = 1500; n < whole.size(); n += whole.size() / 24) {
        lengths.push_back(n);
    }
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        const std::string path = temp / ("cut-" + std::to_string(n) + ".so");
        EnvVmTest::WriteText(path, whole.substr(0, n));
        debug.Clear();
        EnvironmentVM vm;
        ASSERT_EQ(InitializeFrom(vm, Document(Plugin(path.c_str()))), 0);
        EXPECT_EQ(vm.GetPluginCount(), 0u);
        EXPECT_NE(debug.Text().find("failed to load plug-in '" + path + "': "), std::string::npos)
            << debug.Text();
        EXPECT_EQ(vm.LoadMainModule(nullptr), 0);
    }
    const std::string path = temp / "whole.so";
    EnvVmTest::WriteText(path, whole);
    EnvironmentVM vm;
    ASSERT_EQ(InitializeFrom(vm, Document(Plugin(path.c_str()))), 0);
    EXPECT_EQ(vm.GetPluginCount(), 1u);
    TakeLog();
}

namespace {

std::vector<std::u16string> g_interruptMessages;

uint32_t RecordException(EnvironmentVM*, Context*, const char16_t* pwszMessage) {
    g_interruptMessages.push_back(pwszMessage != nullptr ? pwszMessage : u"(null)");
    return 1;
}

// A debugger's way of taking the request: the bit leaves the context and the
// flags, and the thread goes on after the FD.
uint32_t StepOverInterrupt(EnvironmentVM*, Context* pContext, uint32_t nFlags) {
    pContext->ClearFlags(VM_INTERRUPT_REQUEST);
    pContext->ipOffset += 1;
    return nFlags & ~uint32_t(VM_INTERRUPT_REQUEST);
}

}  // namespace

// An interrupt request (opcode FD) that no plug-in can take does not hold
// the thread on the instruction for ever: it is an exception with its text,
// reported like any other, and the call ends. A plug-in with an interrupt
// function takes it instead.
TEST_F(EnvironmentVMPlugins, InterruptRequestNoPluginCanTakeIsAnException) {
    static EnvironmentVM::PLUGIN_CALLBACKS reporter{};
    reporter.pfnUnhandledException = &RecordException;
    static EnvironmentVM::PLUGIN_CALLBACKS stepper{};
    stepper.pfnInterruptRequest = &StepOverInterrupt;
    stepper.pfnUnhandledException = &RecordException;
    struct Case {
        const char* pszName;
        bool bLibraryWithoutEntry;  // plug-in N loaded as well
        EnvironmentVM::PLUGIN_CALLBACKS* pTable;
        uint64_t nResult;  // Break's result
        size_t nMessages;
        bool bCompiled;  // through the native code compiler
    };
    const Case cases[] = {
        {"reporting plug-in only", false, &reporter, 0, 1, false},
        {"with a library without entry point", true, &reporter, 0, 1, false},
        {"a plug-in steps over it", false, &stepper, 77, 0, false},
        {"compiled, reporting plug-in only", false, &reporter, 0, 1, true},
        {"compiled, a plug-in steps over it", false, &stepper, 77, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        g_interruptMessages.clear();
        // The compiler is registered while the VM lives (its module's code
        // is released through it).
        struct CompilerScope {
            explicit CompilerScope(bool bInstall) {
                if (bInstall) {
                    vcsJitInstall();
                }
            }
            ~CompilerScope() { ExecutableModule::SetCompileNativeRoutine(nullptr, nullptr); }
        } compiler(c.bCompiled);
        EnvVmTest::ModuleShape shape;
        shape.bBreakFunction = true;
        EnvironmentVM vm;
        ASSERT_EQ(
            InitializeFrom(
                vm, "<script src='" + WriteModule("break.mx", shape) + "'>" +
                        (c.bLibraryWithoutEntry ? Plugin(QGX_ENV_TEST_PLUGIN_N) : std::string()) +
                        (c.bCompiled ? "<vm jit_compiler='true'/>" : "") + "</script>"),
            0);
        vm.AddPlugin(new EnvironmentVM::PluginInterface(c.pTable));
        ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
        EXPECT_EQ(vm.GetMainModule().GetNativeRegion() != nullptr, c.bCompiled);
        const uint64_t nBreak = vm.GetFunctionAddress(u"Break", nullptr);
        ASSERT_NE(nBreak, 0u);
        // Twice: the first report leaves nothing behind in the thread.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(vm.CallFunction(nBreak, nullptr, 0), c.nResult);
        }
        ASSERT_EQ(g_interruptMessages.size(), 2 * c.nMessages);
        for (const std::u16string& message : g_interruptMessages) {
            EXPECT_EQ(message, EnvironmentVM::UNHANDLED_INTERRUPT_MESSAGE);
        }
    }
    EXPECT_EQ(MessageBoxCount(), 0u);
}

// Main that begins with an interrupt request and no plug-in: main fails
// with the Part's debug text, and the report reaches the standard path.
TEST_F(EnvironmentVMPlugins, MainWithAnInterruptRequestFails) {
    EnvVmTest::ModuleShape shape;
    shape.bMainBreaks = true;
    EnvironmentVM vm;
    RegisterOutput(vm);
    ASSERT_EQ(InitializeFrom(vm, "<script src='" + WriteModule("break.mx", shape) + "'/>"), 0);
    ASSERT_EQ(vm.LoadMainModule(nullptr), 0);
    EXPECT_EQ(vm.Run(u"abc"), 1);
    EXPECT_EQ(vm.GetState(), EnvironmentVM::STATE_MAIN_RETURNED);
    EXPECT_NE(debug.Text().find("exception at main\n"), std::string::npos) << debug.Text();
    EXPECT_TRUE(EnvVmTest::TakeOutput().empty());
    EXPECT_EQ(MessageBoxCount(), 1u);
}

// The hook itself: without a plug-in to ask, the request bit leaves the
// context's flag word and the flags, and the error text takes its place;
// without a context the flags come back unchanged.
TEST_F(EnvironmentVMPlugins, UntakenInterruptRequestBecomesTheErrorText) {
    EnvironmentVM vm;
    ASSERT_EQ(InitializeFrom(vm, "<script/>"), 0);
    Context* pContext = vm.GetMainThread()->GetThreadContext();
    pContext->RaiseFlags(VM_INTERRUPT_REQUEST);
    EXPECT_EQ(vm.OnInterruptRequest(pContext, 0x40000005),
              0x5u | VCSMirel2Processor::FLAG_ERROR_MESSAGE);
    EXPECT_EQ(pContext->GetFlags() & VM_INTERRUPT_REQUEST, 0u);
    EXPECT_NE(pContext->GetFlags() & VCSMirel2Processor::FLAG_ERROR_MESSAGE, 0u);
    ASSERT_NE(pContext->errorMessage, nullptr);
    EXPECT_EQ(std::u16string(pContext->errorMessage), EnvironmentVM::UNHANDLED_INTERRUPT_MESSAGE);
    pContext->SetErrorMessage(nullptr);
    EXPECT_EQ(vm.OnInterruptRequest(nullptr, 0x40000005), 0x40000005u);
}
