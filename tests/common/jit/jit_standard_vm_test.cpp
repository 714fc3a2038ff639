// Compiled modules on a plain standard VM with its own threads: an
// interrupt request that nothing takes ends the call as an exception, and
// a state saved inside a call on the main thread continues in a fresh VM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/jit/jit_driver.h"
#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_context_shell.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_run_deadline.h"
#include "common/vm/vm_test_support.h"
#include "support/captured_debug_output.h"
#include "support/vm_assembler.h"

namespace {

using VCSMirel2::ExecutableModule;
using VCSMirel2::StandardVM;
using VCSMirel2::VMThread;
using VCSMirel2Processor::MEMORY_64;
using VCSMirel2Processor::REG_ACC;
using VCSMirel2Processor::REG_EXCEPTION;
using VCSMirel2Processor::REG_SP;
using VCSMirel2Processor::REG_XP;
using VmTest::ModuleWriter;
using VmTest::VmAssembler;

// The test VM (real VM threads) that keeps the texts it is asked to report.
class JitReportingVM : public VmTest::TestVM {
public:
    void ReportUnhandledException(VCSMirel2::Context*, const char16_t* pwszMessage) override {
        m_reports.emplace_back(pwszMessage != nullptr ? pwszMessage : u"(null)");
    }

    std::vector<std::u16string> m_reports;
};

// The native that saves the whole state of a VM while compiled code calls
// it; r0 is left alone.
StandardVM* g_pJitSavingVM = nullptr;
VmTest::MemoryFile* g_pJitSavedState = nullptr;
int g_nJitSaveResult = -1;

const char16_t* JitSaveWholeState(VCSMirel2::Context*, uint64_t*) {
    if (g_pJitSavingVM != nullptr && g_pJitSavedState != nullptr) {
        g_nJitSaveResult = g_pJitSavingVM->PrepareSave(g_pJitSavingVM, nullptr);
        if (g_nJitSaveResult == 0) {
            g_nJitSaveResult =
                g_pJitSavingVM->SaveFullState(g_pJitSavedState->Get(), g_pJitSavingVM, nullptr);
        }
    }
    return nullptr;
}

// The module, every function marked for the compiler:
//   Break(): an interrupt request (FD), then returns 77; the compiler
//     refuses a function that holds an FD, so Break stays interpreted;
//   CallBreak(): calls Break and returns its result;
//   CatchBreak(): calls Break under an exception frame of its own; the
//     handler returns the VM pointer of the exception's message;
//   SaveAndTriple(x): calls the saving native, then returns 3x from the
//     register that holds x.
// The module is attached at index 0 (code handle 0x01000000).
std::vector<uint8_t> BuildJitStandardModule() {
    VmAssembler a;
    std::vector<std::pair<std::u16string, uint32_t>> functions;
    auto begin = [&](const std::u16string& name) { functions.emplace_back(name, a.Position()); };

    VmAssembler::Label breakHere = a.NewLabel();
    begin(u"Break");
    a.Bind(breakHere);
    a.Halt().MoveImm(REG_ACC, 77).Ret();

    begin(u"CallBreak");
    a.Call(breakHere).Ret();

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
    const uint32_t nSaveRef = a.Position() + 1;
    a.SysCall(0).AddSp(8).MulImm(REG_ACC, 1, 3).Ret();
    const uint32_t nEnd = a.Position();

    std::vector<uint8_t> code = a.Code();
    const uint64_t nHandlerAddress = uint64_t(0x01000000) << 32 | nHandler;
    std::memcpy(&code[nHandlerField], &nHandlerAddress, 8);
    ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", code);
    for (size_t i = 0; i < functions.size(); ++i) {
        const uint32_t nNext = i + 1 < functions.size() ? functions[i + 1].second : nEnd;
        writer.Function(functions[i].first, ExecutableModule::FUNCTION_NATIVE, functions[i].second,
                        int32_t(nNext - functions[i].second));
    }
    writer.Natives({u"JitStandard::Save"}, {nSaveRef});
    return writer.Build();
}

// The compiler registered for the test's lifetime; a VM with the module
// attached and compiled.
class JitStandardVM : public ::testing::Test {
protected:
    JitStandardVM() { vcsJitInstall(); }
    ~JitStandardVM() override { ExecutableModule::SetCompileNativeRoutine(nullptr, nullptr); }

    static void Start(JitReportingVM& vm, ExecutableModule& module) {
        vm.RegisterExport(u"vcs_nakedcall_JitStandard_Save",
                          reinterpret_cast<void*>(&JitSaveWholeState));
        VmTest::MemoryFile file(BuildJitStandardModule());
        ASSERT_EQ(module.ReadModule(file.Get()), 0);
        vm.Initialize();
        {
            QgxTest::CapturedDebugOutput out;
            ASSERT_EQ(vm.AttachModule(&module, -1), nullptr);
        }
        ASSERT_EQ(module.GetModuleIndex(), 0);
        ASSERT_NE(module.GetNativeRegion(), nullptr);
        // Every function but Break starts in compiled code.
        const struct {
            const char16_t* pwszName;
            uint8_t nFirst;  // 0xFF: a compiled entry
        } firsts[] = {{u"Break", 0xFD},
                      {u"CallBreak", 0xFF},
                      {u"CatchBreak", 0xFF},
                      {u"SaveAndTriple", 0xFF}};
        for (const auto& f : firsts) {
            const uint64_t nFunction = vm.GetFunctionAddress(f.pwszName, nullptr);
            ASSERT_NE(nFunction, 0u);
            EXPECT_EQ(module.GetCodeImage()->GetData()[VCSMirel2::vcsPointerOffset(nFunction)],
                      f.nFirst)
                << VCSMirel2::vcsPointerOffset(nFunction);
        }
    }
};

}  // namespace

// Compiled code that calls the (interpreted) interrupt request: without
// anything to take it, the call ends as an exception with its text,
// reported once per call, instead of holding the thread on the
// instruction; under an exception frame of the compiled caller the handler
// gets the text and nothing is reported.
TEST_F(JitStandardVM, UntakenInterruptRequestIsAnException) {
    ExecutableModule module;
    JitReportingVM vm;
    Start(vm, module);
    VMThread* pHost = vm.LockHostThread();
    vm.UnlockHostThread(pHost);
    VMThread* pMain = vm.GetMainThread();
    ASSERT_NE(pHost, nullptr);
    ASSERT_NE(pMain, nullptr);
    const uint64_t nBreak = vm.GetFunctionAddress(u"CallBreak", nullptr);
    const std::u16string expected = StandardVM::UNHANDLED_INTERRUPT_MESSAGE;
    for (int i = 0; i < 2; ++i) {
        {
            VmTest::RunDeadline deadline(pHost->GetThreadContext());
            EXPECT_EQ(vm.CallFunction(nBreak, nullptr, 0), 0u);
            ASSERT_FALSE(deadline.Finish()) << "the thread stayed on the interrupt request";
        }
        {
            VmTest::RunDeadline deadline(pMain->GetThreadContext());
            const char16_t* m = pMain->RunFunction(VCSMirel2::vcsPointerOffset(nBreak),
                                                   VCSMirel2::vcsPointerHandle(nBreak), nullptr, 0);
            ASSERT_FALSE(deadline.Finish()) << "the thread stayed on the interrupt request";
            EXPECT_EQ(std::u16string(m != nullptr ? m : u""), expected);
        }
    }
    EXPECT_EQ(vm.m_reports, std::vector<std::u16string>(4, expected));

    vm.m_reports.clear();
    uint64_t nMessage = 0;
    {
        VmTest::RunDeadline deadline(pHost->GetThreadContext());
        nMessage = vm.CallFunction(vm.GetFunctionAddress(u"CatchBreak", nullptr), nullptr, 0);
        ASSERT_FALSE(deadline.Finish()) << "the thread stayed on the interrupt request";
    }
    const uint32_t nBytes = uint32_t((expected.size() + 1) * sizeof(char16_t));
    const void* pText = vm.GetHostPointer(nMessage, nBytes);
    ASSERT_NE(pText, nullptr) << std::hex << nMessage;
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(pText)), expected);
    EXPECT_TRUE(vm.m_reports.empty());
    vm.Shutdown();
}

// A state saved while compiled code on the main thread calls a native,
// loaded into a fresh VM with the module compiled again: the main thread
// belongs to the fresh VM and runs the compiled rest of the call to the
// same result; host code runs on it afterwards.
TEST_F(JitStandardVM, StateSavedInsideACompiledCallContinuesInAFreshVM) {
    ExecutableModule module;
    JitReportingVM vm;
    Start(vm, module);
    VMThread* pMain = vm.GetMainThread();
    ASSERT_NE(pMain, nullptr);
    const uint64_t nSave = vm.GetFunctionAddress(u"SaveAndTriple", nullptr);
    const uint64_t nArg = 14;
    VmTest::MemoryFile state;
    g_pJitSavingVM = &vm;
    g_pJitSavedState = &state;
    g_nJitSaveResult = -1;
    EXPECT_EQ(pMain->RunFunction(VCSMirel2::vcsPointerOffset(nSave),
                                 VCSMirel2::vcsPointerHandle(nSave), &nArg, 1),
              nullptr);
    g_pJitSavingVM = nullptr;
    g_pJitSavedState = nullptr;
    ASSERT_EQ(g_nJitSaveResult, 0);
    EXPECT_EQ(pMain->GetThreadContext()->regs[REG_ACC], 42u);

    ExecutableModule freshModule;
    JitReportingVM fresh;
    Start(fresh, freshModule);
    state.Rewind();
    ASSERT_EQ(fresh.LoadFullState(state.Get(), &fresh, nullptr), 0);
    auto* pThread = dynamic_cast<VCSMirel2::ThreadObject*>(fresh.GetMainThread());
    ASSERT_NE(pThread, nullptr);
    ASSERT_EQ(pThread->vm, static_cast<VCSMirel2::VirtualMachine*>(&fresh));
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
    // The native saves nothing now: the fresh VM has no target.
    const uint64_t nOther = 5;
    EXPECT_EQ(pThread->RunFunction(VCSMirel2::vcsPointerOffset(nSave),
                                   VCSMirel2::vcsPointerHandle(nSave), &nOther, 1),
              nullptr);
    EXPECT_EQ(pThread->regs[REG_ACC], 15u);
    EXPECT_EQ(fresh.CallFunction(nSave, &nOther, 1), 15u);
    EXPECT_TRUE(fresh.m_reports.empty());
    EXPECT_TRUE(vm.m_reports.empty());
    fresh.Shutdown();
    vm.Shutdown();
}
