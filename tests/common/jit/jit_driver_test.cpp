#include "common/jit/jit_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <regex>
#include <string>
#include <utility>

#include "common/jit/jit_code_buffer.h"
#include "common/vm/module_writer.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vm_test_support.h"
#include "platform/core/code_memory.h"
#include "support/captured_debug_output.h"
#include "support/vm_assembler.h"
#include "support/vm_runner.h"

namespace {

using VCSMirel2::ExecutableModule;
using VmTest::ModuleWriter;
using VmTest::VmAssembler;

// The compiler registered with the module object for the test's lifetime.
class JitDriverTest : public ::testing::Test {
protected:
    JitDriverTest() { vcsJitInstall(); }
    ~JitDriverTest() override {
        VCSMirel2JIT::SetCpuFeatureMask(~uint64_t(0));
        ExecutableModule::SetCompileNativeRoutine(nullptr, nullptr);
    }

    // A module with the code and function records (name, flags, offset,
    // length), loaded and placed at index 0.
    static void Load(
        ExecutableModule& module, const std::vector<uint8_t>& code,
        std::initializer_list<std::tuple<const char16_t*, uint32_t, uint32_t, int32_t>> functions) {
        ModuleWriter writer;
        writer.Header(0x1000, 0, 0, 0xFFFFFFFFu);
        writer.Add("image", code);
        for (auto [name, flags, offset, size] : functions) {
            writer.Function(name, flags, offset, size);
        }
        VmTest::MemoryFile file(writer.Build());
        ASSERT_EQ(module.ReadModule(file.Get()), 0);
        module.SetModuleIndex(0);
    }

    static std::vector<uint8_t> Program() {
        // f: r1 += r2; r3 = r1 * 3; halt (FD outside the function)
        VmAssembler a;
        a.Binary(0xA0, 1, 2).MulImm(3, 1, 3).Halt();
        return a.Code();
    }
};

TEST_F(JitDriverTest, ModuleWithoutCompilableFunctionsGetsEmptyBuffersAndAllLines) {
    ExecutableModule module;
    Load(module, Program(), {{u"f", 0, 0, 10}, {u"g", 0x20, 0, -1}});
    QgxTest::CapturedDebugOutput out;
    EXPECT_EQ(module.CompileNative(0, ~uint64_t(0)), 0);
    auto* pMain = static_cast<VCSMirel2JIT::CodeBuffer*>(module.GetNativeCode(0));
    auto* pCold = static_cast<VCSMirel2JIT::CodeBuffer*>(module.GetNativeCode(1));
    ASSERT_NE(pMain, nullptr);
    ASSERT_NE(pCold, nullptr);
    EXPECT_NE(pMain, pCold);
    EXPECT_EQ(pMain->GetHead(), nullptr);
    EXPECT_EQ(pCold->GetHead(), nullptr);
    EXPECT_NE(module.GetNativeRegion(), nullptr);
    EXPECT_TRUE(std::regex_match(
        out.Text(), std::regex("JIT compiling for x86 family CPU\n"
                               "enabled SSE2 instruction set\n"
                               "start JIT compiling\\.\\.\\.finished [0-9]+ \\[ms\\]\n")))
        << out.Text();
    // Nothing patched: the record with length -1 is skipped.
    EXPECT_EQ(module.GetCodeImage()->GetData()[0], 0xA0);
}

TEST_F(JitDriverTest, Sse2NeedsTheMaskAndTheProcessor) {
    struct Case {
        uint64_t mask, cpu;
        bool sse2;
    };
    for (Case c :
         {Case{~uint64_t(0), ~uint64_t(0), true}, Case{~uint64_t(0x10), ~uint64_t(0), false},
          Case{~uint64_t(0), ~uint64_t(0x10), false}, Case{0x10, 0x10, true}}) {
        ExecutableModule module;
        Load(module, Program(), {{u"f", 0x20, 0, 10}});
        VCSMirel2JIT::SetCpuFeatureMask(c.cpu);
        QgxTest::CapturedDebugOutput out;
        module.CompileNative(0, c.mask);
        EXPECT_EQ(out.Text().find("enabled SSE2") != std::string::npos, c.sse2) << out.Text();
        EXPECT_NE(out.Text().find("finished"), std::string::npos);
        // The SSE2 generator adds inline (paddq, 66 0F D4); the generic one
        // does not use it.
        auto* pMain = static_cast<VCSMirel2JIT::CodeBuffer*>(module.GetNativeCode(0));
        ASSERT_NE(pMain, nullptr);
        bool bPaddq = false;
        for (VCSMirel2JIT::CodeChunk* p = pMain->GetHead(); p != nullptr; p = p->m_pNext) {
            for (uint32_t i = 0; i + 2 < p->m_nUsed; ++i) {
                const uint8_t* b = p->m_pCodeStart + i;
                bPaddq = bPaddq || (b[0] == 0x66 && b[1] == 0x0F && b[2] == 0xD4);
            }
        }
        EXPECT_EQ(bPaddq, c.sse2);
    }
}

TEST_F(JitDriverTest, CompiledFunctionRunsThroughItsEntry) {
    ExecutableModule module;
    std::vector<uint8_t> code = Program();
    Load(module, code, {{u"f", 0x20, 0, 10}});
    QgxTest::CapturedDebugOutput out;
    ASSERT_EQ(module.CompileNative(0, ~uint64_t(0)), 0);
    VCSMirel2::DualBufferObject* pImage = module.GetCodeImage();
    EXPECT_EQ(pImage->GetData()[0], 0xFF);
    EXPECT_EQ(std::memcmp(pImage->GetCompanion(1), code.data(), code.size()), 0);
    uint32_t nEntry;
    std::memcpy(&nEntry, pImage->GetCompanion(0), 4);
    EXPECT_NE(nEntry, 0u);
    auto* pCold = static_cast<VCSMirel2JIT::CodeBuffer*>(module.GetNativeCode(1));
    EXPECT_TRUE(pCold->Contains(module.GetNativeRegion() + nEntry));

    VmTest::VmRunner v;
    ASSERT_TRUE(v.Context().AttachModuleCode(module));
    v.Reg(1) = 5;
    v.Reg(2) = 7;
    v.Context().ipOffset = 0;
    EXPECT_EQ(v.Context().ExecuteCore(), VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
    EXPECT_EQ(v.Reg(1), 12u);
    EXPECT_EQ(v.Reg(3), 36u);
    EXPECT_EQ(v.Context().ipOffset, 10u);
}

TEST_F(JitDriverTest, SecondCompilationStartsFromTheOriginalCode) {
    ExecutableModule module;
    std::vector<uint8_t> code = Program();
    Load(module, code, {{u"f", 0x20, 0, 10}});
    QgxTest::CapturedDebugOutput out;
    ASSERT_EQ(module.CompileNative(0, ~uint64_t(0)), 0);
    const uint8_t* pFirstRegion = module.GetNativeRegion();
    ASSERT_EQ(module.CompileNative(0, ~uint64_t(0)), 0);
    EXPECT_NE(module.GetNativeRegion(), pFirstRegion);
    VCSMirel2::DualBufferObject* pImage = module.GetCodeImage();
    EXPECT_EQ(pImage->GetData()[0], 0xFF);
    EXPECT_EQ(std::memcmp(pImage->GetCompanion(1), code.data(), code.size()), 0);
    VmTest::VmRunner v;
    ASSERT_TRUE(v.Context().AttachModuleCode(module));
    v.Reg(1) = 1;
    v.Reg(2) = 2;
    v.Context().ipOffset = 0;
    v.Context().ExecuteCore();
    EXPECT_EQ(v.Reg(3), 9u);
}

// While a context may run, the old code stays alive (with the new buffers).
TEST_F(JitDriverTest, RecompilingWhileContextsRunKeepsTheOldCode) {
    ExecutableModule module;
    Load(module, Program(), {{u"f", 0x20, 0, 10}});
    QgxTest::CapturedDebugOutput out;
    ASSERT_EQ(module.CompileNative(0, ~uint64_t(0)), 0);
    auto* pOldCold = static_cast<VCSMirel2JIT::CodeBuffer*>(module.GetNativeCode(1));
    uint32_t nEntry;
    std::memcpy(&nEntry, module.GetCodeImage()->GetCompanion(0), 4);
    const uint8_t* pOldStub = module.GetNativeRegion() + nEntry;
    uint32_t nSaved = VCSMirel2Processor::countRuningContext;
    VCSMirel2Processor::countRuningContext = 1;
    ASSERT_EQ(module.CompileNative(0, ~uint64_t(0)), 0);
    VCSMirel2Processor::countRuningContext = nSaved;
    // Still there (the sanitizer would report a freed one).
    EXPECT_TRUE(pOldCold->Contains(pOldStub));
}

TEST_F(JitDriverTest, OutOfCodeMemoryLeavesFunctionsInterpreted) {
    ExecutableModule module;
    std::vector<uint8_t> code = Program();
    Load(module, code, {{u"f", 0x20, 0, 10}});
    QgxTest::CapturedDebugOutput out;
    Platform::SetCodeCommitFailures(2);
    EXPECT_EQ(module.CompileNative(0, ~uint64_t(0)), 0);
    Platform::SetCodeCommitFailures(0);
    EXPECT_EQ(module.GetCodeImage()->GetData()[0], 0xA0);
    EXPECT_NE(out.Text().find("JIT compiling stopped: out of code memory\n"), std::string::npos);
    VmTest::VmRunner v;
    ASSERT_TRUE(v.Context().AttachModuleCode(module));
    v.Reg(1) = 5;
    v.Reg(2) = 7;
    v.Context().ipOffset = 0;
    v.Context().ExecuteCore();
    EXPECT_EQ(v.Reg(3), 36u);
}

TEST_F(JitDriverTest, RecordsOutsideTheImageAndRefusedFunctionsStayInterpreted) {
    ExecutableModule module;
    VmAssembler a;
    a.Binary(0xA0, 1, 2).Halt().Binary(0xA0, 1, 2).Ret();
    Load(module, a.Code(), {{u"bad", 0x20, 0, 4}, {u"far", 0x20, 4, 100}, {u"ok", 0x20, 4, 4}});
    QgxTest::CapturedDebugOutput out;
    ASSERT_EQ(module.CompileNative(0, ~uint64_t(0)), 0);
    const uint8_t* p = module.GetCodeImage()->GetData();
    EXPECT_EQ(p[0], 0xA0);  // holds FD: refused
    EXPECT_EQ(p[4], 0xFF);
}

// Placing a module in a VM compiles it, with range checks on.
TEST_F(JitDriverTest, AttachingAModuleCompilesIt) {
    VmTest::TestVM vm;
    vm.Initialize();
    auto* pModule = new ExecutableModule();
    std::vector<uint8_t> code = Program();
    Load(*pModule, code, {{u"f", 0x20, 0, 10}});
    {
        QgxTest::CapturedDebugOutput out;
        EXPECT_EQ(vm.AttachModule(pModule, -1), nullptr);
        EXPECT_NE(out.Text().find("start JIT compiling..."), std::string::npos);
    }
    EXPECT_EQ(pModule->GetCodeImage()->GetData()[0], 0xFF);
    VmTest::VmRunner v;
    ASSERT_TRUE(v.Context().AttachModuleCode(*pModule));
    v.Reg(1) = 2;
    v.Reg(2) = 3;
    v.Context().ipOffset = 0;
    v.Context().ExecuteCore();
    EXPECT_EQ(v.Reg(3), 15u);
    vm.Shutdown();
    delete pModule;
}

TEST_F(JitDriverTest, NoCompilerRegistered) {
    ExecutableModule::SetCompileNativeRoutine(nullptr, nullptr);
    ExecutableModule module;
    Load(module, Program(), {{u"f", 0x20, 0, 10}});
    EXPECT_EQ(module.CompileNative(0, ~uint64_t(0)), 1);
    vcsJitInstall();
}

}  // namespace

// --- restricted natives called from compiled code ---

namespace {

class BuiltInProcessModule : public ExecutableModule {
public:
    bool IsBuiltInProcess() const override { return true; }
};

const char16_t* NativeAddNine(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    pContext->regs[0] = pArgs[0] + 9;
    return nullptr;
}

}  // namespace

// Compiled code reaches natives through the VM's system call like the
// interpreter: it stops with the call's VM-wide number and the module's code
// handle in the context, so a restricted native answers only a module built
// in this process there too.
TEST_F(JitDriverTest, RestrictedNativesFromCompiledCode) {
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::REG_SP;
    VmTest::TestVM vm;
    vm.RegisterExport(u"vcs_nakedcall___nod_jit_test", reinterpret_cast<void*>(&NativeAddNine));
    vm.GetNativeNames().FindOrAdd(u"Other::Native");  // the module's 0 is not the VM's
    VmAssembler a;
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1);
    const uint32_t nRef = a.Position() + 1;
    a.SysCall(0).AddSp(8).Halt();
    ModuleWriter writer;
    writer.Add("image", a.Code());
    writer.Function(u"f", ExecutableModule::FUNCTION_NATIVE, 0, int32_t(a.Position() - 1));
    writer.Natives({u"__nod_jit_test"}, {nRef});
    const std::vector<uint8_t> bytes = writer.Build();

    BuiltInProcessModule built;
    ExecutableModule plain;
    struct Case {
        ExecutableModule* m_pModule;
        const char16_t* m_pwszError;
    };
    for (const Case& c :
         {Case{&built, nullptr}, Case{&plain, u"system call empty vector (__nod_jit_test)"}}) {
        VmTest::MemoryFile file(bytes);
        ASSERT_EQ(c.m_pModule->ReadModule(file.Get()), 0);
        {
            QgxTest::CapturedDebugOutput out;
            ASSERT_EQ(vm.AttachModule(c.m_pModule, -1), nullptr);
        }
        ASSERT_EQ(c.m_pModule->GetCodeImage()->GetData()[0], 0xFF);  // compiled

        VmTest::VmRunner v;
        ASSERT_TRUE(v.Context().AttachModuleCode(*c.m_pModule));
        const uint64_t nSp = v.Reg(REG_SP);
        v.Reg(REG_SP) = nSp - 16;
        const uint64_t nArg = 14;
        std::memcpy(v.StackHost() + uint32_t(nSp - 16 - v.StackPointer()) + 8, &nArg, 8);
        v.Context().ipOffset = 0;
        const uint32_t nFlags = v.Context().ExecuteCore();
        ASSERT_NE(nFlags & VCSMirel2Processor::FLAG_SYSTEM_CALL, 0u)
            << std::hex << nFlags << " at " << v.Context().ipOffset;
        EXPECT_EQ(v.Context().sysCallNumber, 1u);
        EXPECT_EQ(v.Context().ipHandle, 0x01000000u | uint32_t(c.m_pModule->GetModuleIndex()));
        uint64_t slots[1] = {nArg};
        v.Reg(0) = 0;
        const char16_t* m = vm.SystemCall(&v.Context(), v.Context().sysCallNumber, slots);
        EXPECT_EQ(std::u16string(m != nullptr ? m : u""),
                  std::u16string(c.m_pwszError != nullptr ? c.m_pwszError : u""));
        EXPECT_EQ(v.Reg(0), c.m_pwszError == nullptr ? 23u : 0u);
    }
    vm.DetachModule(&built);
    vm.DetachModule(&plain);
}

// A VM thread runs compiled code: its context attaches the module's native
// code region with the code image, and the compiled function reaches its
// natives through the thread's system calls.
TEST_F(JitDriverTest, CompiledModuleRunsOnVMThreads) {
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::REG_SP;
    VmTest::TestVM vm;
    vm.RegisterExport(u"vcs_nakedcall___nod_jit_test", reinterpret_cast<void*>(&NativeAddNine));
    // f(x): x + 9 through the native, then times 2.
    VmAssembler a;
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1);
    const uint32_t nRef = a.Position() + 1;
    a.SysCall(0).AddSp(8).MulImm(0, 0, 2).Ret();
    ModuleWriter writer;
    writer.Add("image", a.Code());
    writer.Function(u"f", ExecutableModule::FUNCTION_NATIVE, 0, int32_t(a.Position()));
    writer.Natives({u"__nod_jit_test"}, {nRef});
    VmTest::MemoryFile file(writer.Build());
    BuiltInProcessModule module;
    ASSERT_EQ(module.ReadModule(file.Get()), 0);
    {
        QgxTest::CapturedDebugOutput out;
        ASSERT_EQ(vm.AttachModule(&module, -1), nullptr);
    }
    ASSERT_NE(module.GetNativeRegion(), nullptr);
    ASSERT_EQ(module.GetCodeImage()->GetData()[0], 0xFF);  // compiled

    const uint64_t nFunction = uint64_t(0x01000000u | uint32_t(module.GetModuleIndex())) << 32;
    const uint64_t args[1] = {14};
    // The host-call thread, a pooled thread, and the main thread.
    EXPECT_EQ(vm.CallFunction(nFunction, args, 1), 46u);
    EXPECT_EQ(vm.CallFunctionPooled(nFunction, args, 1), 46u);
    VCSMirel2::VMThread* pMain = vm.GetMainThread();
    ASSERT_NE(pMain, nullptr);
    EXPECT_EQ(pMain->RunFunction(0, uint32_t(nFunction >> 32), args, 1), nullptr);
    EXPECT_EQ(pMain->GetThreadContext()->regs[0], 46u);
    // Compiled anew, the threads run the new code region.
    {
        QgxTest::CapturedDebugOutput out;
        ASSERT_EQ(module.CompileNative(0, ~uint64_t(0)), 0);
    }
    EXPECT_EQ(vm.CallFunction(nFunction, args, 1), 46u);
    vm.DetachModule(&module);
}

// --- inline variants called from compiled code ---

namespace {

int g_nJitPlainCalls = 0;
int g_nJitInlineCalls = 0;

const char16_t* NativeAddNineCounted(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    ++g_nJitPlainCalls;
    pContext->regs[0] = pArgs[0] + 9;
    return nullptr;
}

// Declines for 1, fails with a text for 2 (after writing r0, as a native
// may), adds nine otherwise.
const char16_t* InlineAddNine(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    if (pArgs[0] == 1) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    ++g_nJitInlineCalls;
    if (pArgs[0] == 2) {
        pContext->regs[0] = 7;
        return u"inline failed";
    }
    pContext->regs[0] = pArgs[0] + 9;
    return nullptr;
}

// A context's own D6 routine: counts, then runs the standard one.
int g_nOwnSystemCalls = 0;
void CountedSystemCall(VCSMirel2Processor::Context* pContext) {
    ++g_nOwnSystemCalls;
    VCSMirel2Processor::Context::s_mainHandlers[0xD6](pContext);
}

const VCSMirel2::NativeBinding::INLINE_NATIVE_ENTRY g_jitInlineAddNine[] = {
    {&NativeAddNineCounted, &InlineAddNine}};

}  // namespace

// A bound inline variant runs from compiled code without leaving it, as it
// runs inside the interpreter's loop; a declined call (the variant declines,
// or a restricted native answers only built modules) leaves with the
// system-call flag at the next instruction, where the code goes on once the
// call is done; an inline error stops there with its text. Compiled and
// interpreted code end alike in every case.
TEST_F(JitDriverTest, InlineNativesFromCompiledCode) {
    using VCSMirel2Processor::FLAG_ERROR_MESSAGE;
    using VCSMirel2Processor::FLAG_INTERRUPT_REQUEST;
    using VCSMirel2Processor::FLAG_SYSTEM_CALL;
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::REG_SP;
    ASSERT_TRUE(VCSMirel2::NativeBinding::RegisterInlineNatives(g_jitInlineAddNine, 1));
    struct Withdraw {
        ~Withdraw() { VCSMirel2::NativeBinding::WithdrawInlineNatives(g_jitInlineAddNine); }
    } withdraw;
    // One runner: its context's stack lives in its VM, which binds the
    // natives (its own SystemCall is a stub: the standard one binds).
    VmTest::VmRunner v;
    VmTest::RunnerVM& vm = v.VM();
    auto systemCall = [&](VCSMirel2::Context* pContext, uint32_t nIndex, uint64_t* pArgs) {
        return vm.StandardVM::SystemCall(pContext, nIndex, pArgs);
    };
    vm.RegisterExport(u"vcs_nakedcall___nod_jit_inline",
                      reinterpret_cast<void*>(&NativeAddNineCounted));
    vm.GetNativeNames().FindOrAdd(u"Other::Native");  // the module's 0 is not the VM's
    // f(x): x + 9 through the native, then times 2; halt after the function.
    VmAssembler a;
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1);
    const uint32_t nRef = a.Position() + 1;
    a.SysCall(0);
    const uint32_t nAfterCall = a.Position();
    a.AddSp(8).MulImm(0, 0, 2);
    const uint32_t nEnd = a.Position();
    a.Halt();
    auto bytes = [&](uint32_t nFlags) {
        ModuleWriter writer;
        writer.Add("image", a.Code());
        writer.Function(u"f", nFlags, 0, int32_t(nEnd));
        writer.Natives({u"__nod_jit_inline"}, {nRef});
        return writer.Build();
    };
    BuiltInProcessModule builtCompiled;
    BuiltInProcessModule builtInterpreted;
    ExecutableModule plainCompiled;
    ExecutableModule plainInterpreted;
    struct Module {
        ExecutableModule* m_pModule;
        bool m_bCompiled;
    };
    const Module modules[] = {{&builtCompiled, true},
                              {&builtInterpreted, false},
                              {&plainCompiled, true},
                              {&plainInterpreted, false}};
    for (const Module& m : modules) {
        VmTest::MemoryFile file(bytes(m.m_bCompiled ? ExecutableModule::FUNCTION_NATIVE : 0));
        ASSERT_EQ(m.m_pModule->ReadModule(file.Get()), 0);
        QgxTest::CapturedDebugOutput out;
        ASSERT_EQ(vm.AttachModule(m.m_pModule, -1), nullptr);
        ASSERT_EQ(m.m_pModule->GetCodeImage()->GetData()[0] == 0xFF, m.m_bCompiled);
    }
    const uint32_t nIndex = uint32_t(vm.GetNativeNames().FindOrAdd(u"__nod_jit_inline"));
    {
        // The first call binds the native.
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.ipHandle = 0x01000000u | uint32_t(builtInterpreted.GetModuleIndex());
        uint64_t slot = 0;
        ASSERT_EQ(systemCall(&context, nIndex, &slot), nullptr);
    }

    struct Outcome {
        uint32_t m_nFlags, m_nIp, m_nSysCall;
        uint64_t m_nResult;
        std::u16string m_strError;
        int m_nInline, m_nPlain;
        std::u16string m_strSlow;  // the usual call's answer after leaving
        bool operator==(const Outcome&) const = default;
    };
    auto run = [&](ExecutableModule& module, uint64_t nArg,
                   VCSMirel2Processor::Context::InstructionRoutine pfnOwnD6 = nullptr) {
        v.Reset();
        VCSMirel2Processor::Context& c = v.Context();
        if (pfnOwnD6 != nullptr) {
            c.SetInstructionRoutine(0xD6, pfnOwnD6);
        }
        EXPECT_TRUE(c.AttachModuleCode(module));
        const uint64_t nSp = v.Reg(REG_SP);
        v.Reg(REG_SP) = nSp - 16;
        std::memcpy(v.StackHost() + uint32_t(nSp - 16 - v.StackPointer()) + 8, &nArg, 8);
        v.Reg(0) = 5;
        c.ipOffset = 0;
        c.sysCallNumber = 0;
        g_nJitInlineCalls = 0;
        g_nJitPlainCalls = 0;
        Outcome o;
        o.m_nFlags = c.ExecuteCore();
        o.m_nIp = c.ipOffset;
        o.m_nSysCall = c.sysCallNumber;
        o.m_nResult = v.Reg(0);
        o.m_strError = c.errorMessage != nullptr ? c.errorMessage : u"";
        o.m_nInline = g_nJitInlineCalls;
        o.m_nPlain = g_nJitPlainCalls;
        if ((o.m_nFlags & FLAG_SYSTEM_CALL) != 0) {
            // The call done the usual way, the code goes on where it left.
            uint64_t slot = nArg;
            const char16_t* m = systemCall(&c, c.sysCallNumber, &slot);
            o.m_strSlow = m != nullptr ? m : u"";
            if (m == nullptr) {
                c.ClearFlags(FLAG_SYSTEM_CALL);
                EXPECT_EQ(c.ExecuteCore(), FLAG_INTERRUPT_REQUEST);
                EXPECT_EQ(c.ipOffset, nEnd);
                EXPECT_EQ(v.Reg(0), (nArg + 9) * 2);
            }
        }
        c.SetErrorMessage(nullptr);
        return o;
    };
    struct Case {
        ExecutableModule* m_pCompiled;
        ExecutableModule* m_pInterpreted;
        uint64_t m_nArg;
        Outcome m_want;
    };
    const Case cases[] = {
        // Done inline: on to the halt after the function.
        {&builtCompiled, &builtInterpreted, 14,
         Outcome{FLAG_INTERRUPT_REQUEST, nEnd, nIndex, 46, u"", 1, 0, u""}},
        // Declined by the variant.
        {&builtCompiled, &builtInterpreted, 1,
         Outcome{FLAG_SYSTEM_CALL, nAfterCall, nIndex, 5, u"", 0, 0, u""}},
        // A restricted native for a module not built in this process.
        {&plainCompiled, &plainInterpreted, 14,
         Outcome{FLAG_SYSTEM_CALL, nAfterCall, nIndex, 5, u"", 0, 0,
                 u"system call empty vector (__nod_jit_inline)"}},
        // The variant's error stops after the call.
        {&builtCompiled, &builtInterpreted, 2,
         Outcome{FLAG_ERROR_MESSAGE, nAfterCall, nIndex, 7, u"inline failed", 1, 0, u""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "argument " << c.m_nArg);
        const Outcome compiled = run(*c.m_pCompiled, c.m_nArg);
        const Outcome interpreted = run(*c.m_pInterpreted, c.m_nArg);
        EXPECT_TRUE(compiled == c.m_want)
            << std::hex << compiled.m_nFlags << " at " << compiled.m_nIp << " r0 "
            << compiled.m_nResult << " inline " << compiled.m_nInline;
        EXPECT_TRUE(interpreted == c.m_want)
            << std::hex << interpreted.m_nFlags << " at " << interpreted.m_nIp << " r0 "
            << interpreted.m_nResult << " inline " << interpreted.m_nInline;
    }
    // A context with a D6 routine of its own: compiled code calls that
    // routine for the call as the interpreter's loop does (here it counts
    // and runs the standard one).
    for (ExecutableModule* pModule : {&builtCompiled, &builtInterpreted}) {
        SCOPED_TRACE(pModule == &builtCompiled ? "compiled, own D6" : "interpreted, own D6");
        g_nOwnSystemCalls = 0;
        const Outcome o = run(*pModule, 14, &CountedSystemCall);
        EXPECT_TRUE(o == cases[0].m_want) << std::hex << o.m_nFlags << " at " << o.m_nIp;
        EXPECT_EQ(g_nOwnSystemCalls, 1);
    }
    // Compiled code reads the variant from the VM's table itself; a VM
    // without that table (one that answers inline calls its own way) is
    // asked through PrepareInlineSystemCall, with the same outcomes.
    {
        const void* pTable = vm.m_pInlineTable;
        ASSERT_NE(pTable, nullptr);
        vm.m_pInlineTable = nullptr;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "no table, argument " << c.m_nArg);
            const Outcome compiled = run(*c.m_pCompiled, c.m_nArg);
            EXPECT_TRUE(compiled == c.m_want)
                << std::hex << compiled.m_nFlags << " at " << compiled.m_nIp << " r0 "
                << compiled.m_nResult << " inline " << compiled.m_nInline;
        }
        vm.m_pInlineTable = pTable;
    }
    for (const Module& m : modules) {
        vm.DetachModule(m.m_pModule);
    }
}

// --- the call site's cell: rebinding, unbinding and interrupts ---

namespace {

// Two natives bound in turn under one name, each with a variant that counts
// its calls and the calls made from a compiled module's main code (the
// call site's own path, not the general one in cold code). Argument 3 raises
// an interrupt request on the context, 4 a global one; both still do the
// work.
int g_nCellCalls = 0;
int g_nCellFastCalls = 0;
const VCSMirel2JIT::CodeBuffer* g_pCellMainCode = nullptr;

template <uint64_t ADD>
const char16_t* CellNative(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    pContext->regs[0] = pArgs[0] + ADD;
    return nullptr;
}

template <uint64_t ADD>
__attribute__((noinline)) const char16_t* CellVariant(VCSMirel2::Context* pContext,
                                                      uint64_t* pArgs) {
    ++g_nCellCalls;
    if (g_pCellMainCode != nullptr && g_pCellMainCode->Contains(__builtin_return_address(0))) {
        ++g_nCellFastCalls;
    }
    if (pArgs[0] == 3) {
        pContext->RaiseFlags(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
    } else if (pArgs[0] == 4) {
        std::atomic_ref<uint32_t>(VCSMirel2Processor::maskGlobalInterrupt)
            .fetch_or(VCSMirel2Processor::FLAG_INTERRUPT_REQUEST);
    } else if (pArgs[0] == 5) {
        // The context takes a D6 routine of its own while its code runs.
        pContext->SetInstructionRoutine(0xD6, &CountedSystemCall);
    }
    pContext->regs[0] = pArgs[0] + ADD;
    return nullptr;
}

const VCSMirel2::NativeBinding::INLINE_NATIVE_ENTRY g_cellVariants[] = {
    {&CellNative<9>, &CellVariant<9>, 1}, {&CellNative<100>, &CellVariant<100>, 1}};

}  // namespace

// Compiled code keeps the variant it found for each call site and calls it
// from there while nothing it depends on changed. A native rebound or
// unbound between runs, an interrupt raised by the first of two calls, and
// a context with a D6 routine of its own all end as in the interpreter, and
// the kept variant is used again (the fast calls) once the new binding is
// in place.
TEST_F(JitDriverTest, CallSitesFollowRebindingUnbindingAndInterrupts) {
    using VCSMirel2Processor::FLAG_INTERRUPT_REQUEST;
    using VCSMirel2Processor::FLAG_SYSTEM_CALL;
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::REG_SP;
    ASSERT_TRUE(VCSMirel2::NativeBinding::RegisterInlineNatives(
        g_cellVariants, uint32_t(std::size(g_cellVariants))));
    struct Withdraw {
        ~Withdraw() {
            VCSMirel2::NativeBinding::WithdrawInlineNatives(g_cellVariants);
            g_pCellMainCode = nullptr;
        }
    } withdraw;
    VmTest::VmRunner v;
    VmTest::RunnerVM& vm = v.VM();
    const char16_t* const pwszName = u"__nod_jit_cell";
    const char16_t* const pwszExport = u"vcs_nakedcall___nod_jit_cell";
    vm.GetNativeNames().FindOrAdd(u"Other::Native");
    // f(x): the native on x, the native on that, then times 2.
    VmAssembler a;
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1);
    const uint32_t nRef1 = a.Position() + 1;
    a.SysCall(0);
    const uint32_t nAfter1 = a.Position();
    a.AddSp(8).Push(0);
    const uint32_t nRef2 = a.Position() + 1;
    a.SysCall(0);
    a.AddSp(8).MulImm(0, 0, 2);
    const uint32_t nEnd = a.Position();
    a.Halt();
    auto bytes = [&](uint32_t nFlags) {
        ModuleWriter writer;
        writer.Add("image", a.Code());
        writer.Function(u"f", nFlags, 0, int32_t(nEnd));
        writer.Natives({pwszName, pwszName}, {nRef1, nRef2});
        return writer.Build();
    };
    BuiltInProcessModule compiled;
    BuiltInProcessModule interpreted;
    for (auto [pModule, bCompiled] :
         {std::pair<ExecutableModule*, bool>{&compiled, true}, {&interpreted, false}}) {
        VmTest::MemoryFile file(bytes(bCompiled ? ExecutableModule::FUNCTION_NATIVE : 0));
        ASSERT_EQ(pModule->ReadModule(file.Get()), 0);
        QgxTest::CapturedDebugOutput out;
        ASSERT_EQ(vm.AttachModule(pModule, -1), nullptr);
        ASSERT_EQ(pModule->GetCodeImage()->GetData()[0] == 0xFF, bCompiled);
    }
    g_pCellMainCode = static_cast<const VCSMirel2JIT::CodeBuffer*>(compiled.GetNativeCode(0));
    ASSERT_NE(g_pCellMainCode, nullptr);
    const uint32_t nIndex = uint32_t(vm.GetNativeNames().FindOrAdd(pwszName));
    auto bind = [&](VCSMirel2::NativeFunction pfn) {
        vm.RegisterExport(pwszExport, reinterpret_cast<void*>(pfn));
        vm.ClearBindings();
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.ipHandle = 0x01000000u | uint32_t(interpreted.GetModuleIndex());
        uint64_t slot = 0;
        vm.StandardVM::SystemCall(&context, nIndex, &slot);
    };

    struct Outcome {
        uint32_t m_nFlags, m_nIp;  // where the first pass stopped
        uint64_t m_nResult;        // r0 at the end
        std::u16string m_strUnbound;
        int m_nCalls;
        bool operator==(const Outcome&) const = default;
    };
    // Runs f(x) to its end: a system call done the usual way, an interrupt
    // request cleared, and on.
    // With pnKey, the context starts with the native-site key *pnKey (as a
    // context that ran before and kept its routines and VM would), and
    // *pnKey receives its key at the end.
    auto run = [&](ExecutableModule& module, uint64_t nArg, int* pnFast = nullptr,
                   VCSMirel2Processor::Context::InstructionRoutine pfnOwnD6 = nullptr,
                   uint64_t* pnKey = nullptr) {
        v.Reset();
        VCSMirel2Processor::Context& c = v.Context();
        if (pnKey != nullptr) {
            c.nativeSiteKey = *pnKey;
        }
        if (pfnOwnD6 != nullptr) {
            c.SetInstructionRoutine(0xD6, pfnOwnD6);
        }
        EXPECT_TRUE(c.AttachModuleCode(module));
        const uint64_t nSp = v.Reg(REG_SP);
        v.Reg(REG_SP) = nSp - 16;
        std::memcpy(v.StackHost() + uint32_t(nSp - 16 - v.StackPointer()) + 8, &nArg, 8);
        c.ipOffset = 0;
        g_nCellCalls = 0;
        g_nCellFastCalls = 0;
        Outcome o{};
        for (int nPass = 0; nPass < 8; ++nPass) {
            uint32_t nFlags = c.ExecuteCore();
            std::atomic_ref<uint32_t>(VCSMirel2Processor::maskGlobalInterrupt)
                .fetch_and(~uint32_t(FLAG_INTERRUPT_REQUEST));
            if (nPass == 0) {
                o.m_nFlags = nFlags;
                o.m_nIp = c.ipOffset;
            }
            if ((nFlags & FLAG_SYSTEM_CALL) != 0) {
                auto* pSlot = reinterpret_cast<uint64_t*>(
                    v.StackHost() + uint32_t(v.Reg(REG_SP) - v.StackPointer()));
                const char16_t* m = vm.StandardVM::SystemCall(&c, c.sysCallNumber, pSlot);
                if (m != nullptr) {
                    o.m_strUnbound = m;
                    break;
                }
                c.ClearFlags(FLAG_SYSTEM_CALL);
            } else if (nFlags == FLAG_INTERRUPT_REQUEST && c.ipOffset != nEnd) {
                c.ClearFlags(FLAG_INTERRUPT_REQUEST);
            } else {
                break;
            }
        }
        o.m_nResult = v.Reg(0);
        o.m_nCalls = g_nCellCalls;
        if (pnFast != nullptr) {
            *pnFast = g_nCellFastCalls;
        }
        if (pnKey != nullptr) {
            *pnKey = c.nativeSiteKey;
        }
        c.SetErrorMessage(nullptr);
        return o;
    };
    // Both forms alike; the compiled one's fast calls.
    auto both = [&](uint64_t nArg, const Outcome& want, int nWantFast) {
        SCOPED_TRACE(testing::Message() << "argument " << nArg);
        int nFast = -1;
        const Outcome c = run(compiled, nArg, &nFast);
        const Outcome i = run(interpreted, nArg);
        EXPECT_TRUE(c == want) << std::hex << c.m_nFlags << " at " << c.m_nIp << " r0 " << std::dec
                               << c.m_nResult << " calls " << c.m_nCalls;
        EXPECT_TRUE(i == want) << std::hex << i.m_nFlags << " at " << i.m_nIp << " r0 " << std::dec
                               << i.m_nResult << " calls " << i.m_nCalls;
        if (nWantFast >= 0) {
            EXPECT_EQ(nFast, nWantFast);
        }
    };
    const uint32_t kHalt = FLAG_INTERRUPT_REQUEST;

    bind(&CellNative<9>);
    both(14, Outcome{kHalt, nEnd, 64, u"", 2}, -1);  // the sites find the variant
    both(14, Outcome{kHalt, nEnd, 64, u"", 2}, 2);   // and keep it
    both(20, Outcome{kHalt, nEnd, 76, u"", 2}, 2);
    // Rebound to another native: its variant, never the kept one.
    bind(&CellNative<100>);
    both(14, Outcome{kHalt, nEnd, 428, u"", 2}, -1);
    both(14, Outcome{kHalt, nEnd, 428, u"", 2}, 2);
    bind(&CellNative<9>);
    both(14, Outcome{kHalt, nEnd, 64, u"", 2}, -1);
    both(14, Outcome{kHalt, nEnd, 64, u"", 2}, 2);
    // Unbound: the usual call's text, no variant.
    vm.RegisterExport(pwszExport, nullptr);
    vm.ClearBindings();
    both(14, Outcome{FLAG_SYSTEM_CALL, nAfter1, 0, u"system call empty vector (__nod_jit_cell)", 0},
         0);
    // Bound again.
    bind(&CellNative<100>);
    both(14, Outcome{kHalt, nEnd, 428, u"", 2}, -1);
    both(14, Outcome{kHalt, nEnd, 428, u"", 2}, 2);
    // The first call raises an interrupt request on the context: the code
    // stops after it, before the second call.
    both(3, Outcome{FLAG_INTERRUPT_REQUEST, nAfter1, 406, u"", 2}, -1);
    // A global request: compiled code stops after the call too (the
    // interpreter's loop may run on to the next system call, which then
    // leaves the usual way); the result is the same.
    {
        const Outcome c = run(compiled, 4);
        EXPECT_TRUE(c == (Outcome{FLAG_INTERRUPT_REQUEST, nAfter1, 408, u"", 2}))
            << std::hex << c.m_nFlags << " at " << c.m_nIp << " r0 " << std::dec << c.m_nResult;
        EXPECT_EQ(run(interpreted, 4).m_nResult, 408u);
    }
    // A context with a D6 routine of its own gets every call there.
    for (ExecutableModule* pModule : {&compiled, &interpreted}) {
        g_nOwnSystemCalls = 0;
        int nFast = -1;
        const Outcome o = run(*pModule, 14, &nFast, &CountedSystemCall);
        EXPECT_TRUE(o == (Outcome{kHalt, nEnd, 428, u"", 2})) << std::hex << o.m_nFlags;
        EXPECT_EQ(g_nOwnSystemCalls, 2);
        EXPECT_EQ(nFast, 0);
    }
    both(14, Outcome{kHalt, nEnd, 428, u"", 2}, 2);
    // The first call gives the context a D6 routine of its own: compiled
    // code takes the second call there, though its sites had found the
    // context's tests passed before (the interpreter's loop reads its table
    // when a pass starts); the outcome is the same.
    {
        g_nOwnSystemCalls = 0;
        int nFast = -1;
        const Outcome c = run(compiled, 5, &nFast);
        EXPECT_EQ(g_nOwnSystemCalls, 1);
        EXPECT_EQ(nFast, 1);
        g_nOwnSystemCalls = 0;
        const Outcome i = run(interpreted, 5);
        EXPECT_EQ(g_nOwnSystemCalls, 0);
        EXPECT_TRUE(c == i) << std::hex << c.m_nFlags << " at " << c.m_nIp << " r0 " << std::dec
                            << c.m_nResult << " calls " << c.m_nCalls << " against r0 "
                            << i.m_nResult << " calls " << i.m_nCalls;
        EXPECT_EQ(c.m_nResult, 410u);
    }
    // A fresh context finds the standard routine again, and the sites
    // call the variant from where they stand.
    both(14, Outcome{kHalt, nEnd, 428, u"", 2}, 2);
    // A context that keeps its key finds both sites' tests made; one whose
    // D6 routine was set since, with the key the sites keep, does not.
    {
        uint64_t nKey = 0;
        run(compiled, 14, nullptr, nullptr, &nKey);
        ASSERT_NE(nKey, 0u);
        const uint64_t nKept = nKey;
        int nFast = -1;
        EXPECT_TRUE(run(compiled, 14, &nFast, nullptr, &nKey) ==
                    (Outcome{kHalt, nEnd, 428, u"", 2}));
        EXPECT_EQ(nFast, 2);
        EXPECT_EQ(nKey, nKept);
        g_nOwnSystemCalls = 0;
        EXPECT_TRUE(run(compiled, 14, &nFast, &CountedSystemCall, &nKey) ==
                    (Outcome{kHalt, nEnd, 428, u"", 2}));
        EXPECT_EQ(nFast, 0);
        EXPECT_EQ(g_nOwnSystemCalls, 2);
        EXPECT_EQ(nKey, 0u);
        // A second context (another key) on the same sites, then the first
        // again: each finds the sites its own after one test.
        uint64_t nOther = 0;
        EXPECT_TRUE(run(compiled, 14, &nFast, nullptr, &nOther) ==
                    (Outcome{kHalt, nEnd, 428, u"", 2}));
        EXPECT_NE(nOther, nKept);
        nKey = nKept;
        EXPECT_TRUE(run(compiled, 14, &nFast, nullptr, &nKey) ==
                    (Outcome{kHalt, nEnd, 428, u"", 2}));
        EXPECT_EQ(nFast, 2);
        // A change of the bindings takes every context's key back; the
        // sites find the new variant.
        EXPECT_EQ(v.Context().nativeSiteKey, nKept);
        bind(&CellNative<9>);
        EXPECT_EQ(v.Context().nativeSiteKey, 0u);
        nKey = 0;
        EXPECT_TRUE(run(compiled, 14, &nFast, nullptr, &nKey) ==
                    (Outcome{kHalt, nEnd, 64, u"", 2}));
        EXPECT_TRUE(run(compiled, 14, &nFast, nullptr, &nKey) ==
                    (Outcome{kHalt, nEnd, 64, u"", 2}));
        EXPECT_EQ(nFast, 2);
        EXPECT_NE(nKey, 0u);
        EXPECT_NE(nKey, nKept);
    }
    for (ExecutableModule* pModule : {&compiled, &interpreted}) {
        vm.DetachModule(pModule);
    }
}

// --- the argument extent of a native ---

namespace {

// Natives of 0 to 4 slots that read every slot they declare; each counts
// its runs, the inline variants theirs.
int g_nExtentPlain = 0;
int g_nExtentInline = 0;

const uint64_t* g_pExtentArgs = nullptr;

template <uint32_t N>
const char16_t* ExtentResult(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    g_pExtentArgs = pArgs;
    uint64_t n = 100 + N;
    for (uint32_t i = 0; i < N; ++i) {
        n += pArgs[i] & 1;
    }
    pContext->regs[0] = n;
    return nullptr;
}

template <uint32_t N>
const char16_t* ExtentNative(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    ++g_nExtentPlain;
    return ExtentResult<N>(pContext, pArgs);
}

template <uint32_t N>
const char16_t* ExtentInline(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    ++g_nExtentInline;
    return ExtentResult<N>(pContext, pArgs);
}

// An undeclared native that reads sixteen slots and writes its first.
const char16_t* UndeclaredNative(VCSMirel2::Context* pContext, uint64_t* pArgs) {
    ++g_nExtentPlain;
    uint64_t n = 0;
    for (uint32_t i = 0; i < VCSMirel2::NativeBinding::UNDECLARED_ARGUMENT_SLOTS; ++i) {
        n += pArgs[i];
    }
    pContext->regs[0] = n;
    pArgs[0] = 0x5A5A;
    return nullptr;
}

const VCSMirel2::NATIVE_ENTRY g_extentNatives[] = {
    {u"Extent_Four", &ExtentNative<4>, 4},     {u"Extent_One", &ExtentNative<1>, 1},
    {u"Extent_Three", &ExtentNative<3>, 3},    {u"Extent_Two", &ExtentNative<2>, 2},
    {u"Extent_Undeclared", &UndeclaredNative}, {u"Extent_Zero", &ExtentNative<0>, 0},
};

const VCSMirel2::NativeBinding::INLINE_NATIVE_ENTRY g_extentInline[] = {
    {&ExtentNative<0>, &ExtentInline<0>}, {&ExtentNative<1>, &ExtentInline<1>},
    {&ExtentNative<2>, &ExtentInline<2>}, {&ExtentNative<3>, &ExtentInline<3>},
    {&ExtentNative<4>, &ExtentInline<4>},
};

}  // namespace

// A native is called only when every slot it declares lies inside the stack:
// with the stack pointer at the top, or one slot below it, a native that
// would read past the top is not called and the call is the read fault, on
// every path (the shell's call from interpreted and compiled code, and the
// inline variants run in place). The counts come from the native's row, the
// system-call table and the VM's own natives. An undeclared native near the
// top reads zeros past it.
TEST_F(JitDriverTest, NativeArgumentsStayInsideTheStack) {
    ASSERT_TRUE(VCSMirel2::NativeBinding::RegisterNatives(g_extentNatives,
                                                          uint32_t(std::size(g_extentNatives))));
    ASSERT_TRUE(VCSMirel2::NativeBinding::RegisterInlineNatives(
        g_extentInline, uint32_t(std::size(g_extentInline))));
    struct Withdraw {
        ~Withdraw() {
            VCSMirel2::NativeBinding::WithdrawInlineNatives(g_extentInline);
            VCSMirel2::NativeBinding::WithdrawNatives(g_extentNatives);
        }
    } withdraw;
    EXPECT_EQ(VCSMirel2::NativeBinding::FindNativeArguments(&ExtentNative<3>), 3u);
    EXPECT_EQ(VCSMirel2::NativeBinding::FindNativeArguments(&UndeclaredNative),
              VCSMirel2::NATIVE_ARGUMENTS_UNDECLARED);
    EXPECT_EQ(VCSMirel2::NativeBinding::FindNativeArguments(
                  VCSMirel2::NativeBinding::FindSystemCall(u"pow")),
              2u);

    const std::u16string kReadFault = u"メモリ読み込み例外が発生しました";
    struct Native {
        const char16_t* m_pwszName;
        uint32_t m_nSlots;     // the declared slots
        bool m_bInline;        // has an inline variant
        uint64_t m_nAtTop;     // r0 when called with no slot above sp
        uint64_t m_nBelowTop;  // r0 when called with one slot (the return address)
    };
    const Native natives[] = {
        {u"Extent::Zero", 0, true, 100, 100},
        {u"Extent::One", 1, true, 0, 101 + 1},  // the return offset is odd
        {u"Extent::Two", 2, true, 0, 0},
        {u"Extent::Three", 3, true, 0, 0},
        {u"Extent::Four", 4, true, 0, 0},
        {u"SSystem::CurrentMilliSec", 0, false, ~uint64_t(0), ~uint64_t(0)},
        {u"fabs", 1, false, 0, ~uint64_t(0)},
        {u"pow", 2, false, 0, 0},
        {u"memset", 3, false, 0, 0},
        {u"throw_exception", 4, false, 0, 0},
        {u"SSystem::Thread::IsRunning", 1, false, 0, ~uint64_t(0)},
        {u"SSystem::Thread::BeginFrameThread", 3, false, 0, 0},
    };
    // Function 2i puts sp at the top (the return address popped), 2i + 1
    // leaves it one slot below; both call native i and come back.
    VmAssembler a;
    std::vector<std::u16string> names;
    std::vector<uint32_t> refs;
    ModuleWriter writerInterpreted;
    ModuleWriter writerCompiled;
    for (uint32_t i = 0; i < std::size(natives); ++i) {
        names.push_back(natives[i].m_pwszName);
        for (int32_t nAdd : {8, 0}) {
            const uint32_t nStart = a.Position();
            a.AddSp(nAdd);
            refs.push_back(a.Position() + 1);
            a.SysCall(i).AddSp(-nAdd).Ret();
            const std::u16string name =
                u"f" + std::u16string(1, char16_t(u'A' + i)) + (nAdd != 0 ? u"top" : u"below");
            writerInterpreted.Function(name, 0, nStart, int32_t(a.Position() - nStart));
            writerCompiled.Function(name, ExecutableModule::FUNCTION_NATIVE, nStart,
                                    int32_t(a.Position() - nStart));
        }
    }
    VmTest::TestVM vm;
    vm.GetNativeNames().FindOrAdd(u"Other::Native");  // the module's 0 is not the VM's
    ExecutableModule interpreted;
    ExecutableModule compiled;
    for (auto [pWriter, pModule] :
         {std::pair{&writerInterpreted, &interpreted}, std::pair{&writerCompiled, &compiled}}) {
        pWriter->Add("image", a.Code());
        pWriter->Natives(names, refs);
        VmTest::MemoryFile file(pWriter->Build());
        ASSERT_EQ(pModule->ReadModule(file.Get()), 0);
        QgxTest::CapturedDebugOutput out;
        ASSERT_EQ(vm.AttachModule(pModule, -1), nullptr);
    }
    ASSERT_EQ(compiled.GetCodeImage()->GetData()[0], 0xFF);
    ASSERT_NE(interpreted.GetCodeImage()->GetData()[0], 0xFF);

    VCSMirel2::VMThread* pThread = vm.GetMainThread();
    ASSERT_NE(pThread, nullptr);
    VCSMirel2::Context* c = pThread->GetThreadContext();
    const uint64_t nInitialSp = c->regs[VCSMirel2Processor::REG_SP];
    // Twice each: the first call binds the index (the shell's path), the
    // second takes the bound entry, and the inline variant where there is one.
    for (ExecutableModule* pModule : {&interpreted, &compiled}) {
        const uint32_t hCode = 0x01000000u | uint32_t(pModule->GetModuleIndex());
        for (uint32_t i = 0; i < std::size(natives); ++i) {
            const Native& n = natives[i];
            for (uint32_t nBelow : {0u, 1u}) {
                for (int nRound = 0; nRound < 2; ++nRound) {
                    SCOPED_TRACE(testing::Message()
                                 << (pModule == &compiled ? "compiled " : "interpreted ")
                                 << "native " << i << (nBelow != 0 ? " below" : " top") << " round "
                                 << nRound);
                    g_nExtentPlain = 0;
                    g_nExtentInline = 0;
                    g_pExtentArgs = nullptr;
                    c->regs[0] = 0;
                    // A faulted run leaves its return address: each run
                    // starts from the top.
                    c->regs[VCSMirel2Processor::REG_SP] = nInitialSp;
                    const uint32_t nOffset = (2 * i + nBelow) * 16;
                    const char16_t* m = pThread->RunFunction(nOffset, hCode, nullptr, 0);
                    const bool bFits = n.m_nSlots <= nBelow;
                    if (!bFits) {
                        ASSERT_NE(m, nullptr);
                        EXPECT_EQ(std::u16string(m), kReadFault);
                        EXPECT_EQ(g_nExtentPlain + g_nExtentInline, 0);
                        continue;
                    }
                    if (m != nullptr) {
                        // The thread natives answer the return address as
                        // "this" with their own text: they ran.
                        EXPECT_NE(std::u16string(m), kReadFault);
                        continue;
                    }
                    const uint64_t nWant = nBelow != 0 ? n.m_nBelowTop : n.m_nAtTop;
                    if (nWant != ~uint64_t(0)) {
                        EXPECT_EQ(c->regs[0], nWant);
                    }
                    if (n.m_bInline) {
                        EXPECT_EQ(g_nExtentPlain + g_nExtentInline, 1);
                        EXPECT_EQ(g_pExtentArgs,
                                  reinterpret_cast<const uint64_t*>(
                                      static_cast<const uint8_t*>(c->stackSegment.m_pHost) +
                                      c->stackSegment.m_nSize) -
                                      nBelow);
                        if (nRound == 1) {
                            EXPECT_EQ(g_nExtentInline, 1);
                        }
                    }
                }
            }
        }
    }

    // Undeclared: near the top a padded copy; its write reaches the slot.
    {
        const uint32_t nIndex = uint32_t(vm.GetNativeNames().FindOrAdd(u"Extent::Undeclared"));
        uint64_t stack[3] = {1, 20, 300};
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.stackSegment.m_pHost = stack;
        context.stackSegment.m_nSize = sizeof(stack);
        g_nExtentPlain = 0;
        EXPECT_EQ(vm.SystemCall(&context, nIndex, &stack[1]), nullptr);
        EXPECT_EQ(g_nExtentPlain, 1);
        EXPECT_EQ(context.regs[0], 320u);
        EXPECT_EQ(stack[1], 0x5A5Au);
        EXPECT_EQ(context.GetFlags(), 0u);
    }
    vm.DetachModule(&interpreted);
    vm.DetachModule(&compiled);
}

// --- element accesses emitted at the call site ---

namespace {

// A host array as a described native sees it, and a script context whose
// second word is the pending exception.
struct DirectArray {
    int32_t m_nType = 77;
    int32_t m_nWidth = 5;
    uint64_t* m_pItems = nullptr;
    uint32_t m_nCount = 0;
    uint32_t m_nPad = 0;
    int64_t* m_pNumbers = nullptr;
};
struct DirectScript {
    void* m_pFirst = nullptr;
    void* m_pException = nullptr;
};

// The variants of the four operations: each counts its calls and answers
// with a mark of its own, so that a result tells which path made it.
int g_nDirectVariantCalls = 0;
constexpr uint64_t kDirectVariantMark = 0xABCD0000;

template <uint32_t OP>
const char16_t* DirectNative(VCSMirel2::Context* pContext, uint64_t*) {
    pContext->regs[0] = kDirectVariantMark + 0x100 + OP;
    return nullptr;
}

template <uint32_t OP>
const char16_t* DirectVariant(VCSMirel2::Context* pContext, uint64_t*) {
    ++g_nDirectVariantCalls;
    pContext->regs[0] = kDirectVariantMark + OP;
    pContext->regs[13] = 0x5A;
    return nullptr;
}

const VCSMirel2::NativeBinding::INLINE_NATIVE_ENTRY g_directVariants[] = {
    {&DirectNative<1>, &DirectVariant<1>, 3},
    {&DirectNative<2>, &DirectVariant<2>, 3},
    {&DirectNative<3>, &DirectVariant<3>, 3},
    {&DirectNative<4>, &DirectVariant<4>, 3},
};

VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS DirectAccessOf(uint32_t nOperation,
                                                               VCSMirel2::NativeFunction pfn) {
    VCSMirel2::NativeBinding::DIRECT_ELEMENT_ACCESS d{};
    d.m_pfnInline = pfn;
    d.m_nOperation = nOperation;
    d.m_nExceptionRegister = 13;
    d.m_nTypeOffset = int32_t(offsetof(DirectArray, m_nType));
    d.m_nTypeId = 77;
    d.m_nItemsOffset = int32_t(offsetof(DirectArray, m_pItems));
    d.m_nCountOffset = int32_t(offsetof(DirectArray, m_nCount));
    d.m_nNumbersOffset = int32_t(offsetof(DirectArray, m_pNumbers));
    d.m_nWidthOffset = int32_t(offsetof(DirectArray, m_nWidth));
    d.m_nWidth32 = 5;
    d.m_nWidth64 = 7;
    d.m_nWidthReal = -2;
    d.m_nWidthS8 = 1;
    d.m_nWidthU8 = 2;
    d.m_nWidthS16 = 3;
    d.m_nWidthU16 = 4;
    d.m_nWidthU32 = 6;
    d.m_nIntegerTag = 1;
    d.m_nRealTag = 3;
    d.m_nExceptionOffset = int32_t(offsetof(DirectScript, m_pException));
    return d;
}

}  // namespace

// A native that describes its element access has the common case run by
// the compiled call site itself, and by the VM's loop at an interpreted call
// site, without calling the variant: an unboxed
// integer or real read, an integer store (the value reduced to the width the
// object's width word names), a real stored into an array of reals; the exception register
// says whether the script context has an exception. Every other case (no
// script context, a null or foreign object, an index at or past the count,
// an item of another kind, another width) calls the variant; a site whose
// native is bound to another variant never takes the described path.
TEST_F(JitDriverTest, DescribedElementAccessesRunAtTheCallSite) {
    using VCSMirel2Processor::FLAG_SYSTEM_CALL;
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::REG_SP;
    namespace NB = VCSMirel2::NativeBinding;
    ASSERT_TRUE(NB::RegisterInlineNatives(g_directVariants, uint32_t(std::size(g_directVariants))));
    const NB::DIRECT_ELEMENT_ACCESS access[4] = {
        DirectAccessOf(NB::DIRECT_GET_INTEGER, &DirectVariant<1>),
        DirectAccessOf(NB::DIRECT_GET_REAL, &DirectVariant<2>),
        DirectAccessOf(NB::DIRECT_SET_INTEGER, &DirectVariant<3>),
        DirectAccessOf(NB::DIRECT_SET_REAL, &DirectVariant<4>),
    };
    const char16_t* const names[4] = {u"__nod_jit_direct_get_integer", u"__nod_jit_direct_get_real",
                                      u"__nod_jit_direct_set_integer",
                                      u"__nod_jit_direct_set_real"};
    const char16_t* const exports[4] = {
        u"vcs_nakedcall___nod_jit_direct_get_integer", u"vcs_nakedcall___nod_jit_direct_get_real",
        u"vcs_nakedcall___nod_jit_direct_set_integer", u"vcs_nakedcall___nod_jit_direct_set_real"};
    const VCSMirel2::NativeFunction natives[4] = {&DirectNative<1>, &DirectNative<2>,
                                                  &DirectNative<3>, &DirectNative<4>};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(NB::RegisterDirectElementAccess(names[i], &access[i]));
        EXPECT_EQ(NB::FindDirectElementAccess(names[i]), &access[i]);
    }
    struct Withdraw {
        const NB::DIRECT_ELEMENT_ACCESS* m_pAccess;
        ~Withdraw() {
            for (int i = 0; i < 4; ++i) {
                NB::WithdrawDirectElementAccess(&m_pAccess[i]);
            }
            NB::WithdrawInlineNatives(g_directVariants);
        }
    } withdraw{access};

    VmTest::VmRunner v;
    VmTest::RunnerVM& vm = v.VM();
    vm.GetNativeNames().FindOrAdd(u"Other::Native");
    DirectArray array;
    DirectScript script;
    // f(object, index, value) = native(object, index, value); r13 kept.
    VmAssembler a;
    a.Load(MEMORY_64, REG_SP, 1, 8).Load(MEMORY_64, REG_SP, 2, 16).Load(MEMORY_64, REG_SP, 3, 24);
    a.Push(3).Push(2).Push(1);
    const uint32_t nRef = a.Position() + 1;
    a.SysCall(0);
    a.AddSp(24);
    const uint32_t nEnd = a.Position();
    a.Halt();
    struct Site {
        BuiltInProcessModule m_compiled;
        BuiltInProcessModule m_interpreted;
    };
    Site sites[4];
    for (int i = 0; i < 4; ++i) {
        for (auto [pModule, bCompiled] :
             {std::pair<ExecutableModule*, bool>{&sites[i].m_compiled, true},
              {&sites[i].m_interpreted, false}}) {
            ModuleWriter writer;
            writer.Add("image", a.Code());
            writer.Function(u"f", bCompiled ? ExecutableModule::FUNCTION_NATIVE : 0, 0,
                            int32_t(nEnd));
            writer.Natives({names[i]}, {nRef});
            VmTest::MemoryFile file(writer.Build());
            ASSERT_EQ(pModule->ReadModule(file.Get()), 0);
            QgxTest::CapturedDebugOutput out;
            ASSERT_EQ(vm.AttachModule(pModule, -1), nullptr);
        }
        EXPECT_STREQ(reinterpret_cast<const char*>(sites[i].m_compiled.FindNativeNameOfIndex(
                         uint32_t(vm.GetNativeNames().FindOrAdd(names[i])))),
                     reinterpret_cast<const char*>(names[i]));
        vm.RegisterExport(exports[i], reinterpret_cast<void*>(natives[i]));
    }
    vm.ClearBindings();
    for (int i = 0; i < 4; ++i) {
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.ipHandle = 0x01000000u | uint32_t(sites[i].m_interpreted.GetModuleIndex());
        uint64_t slots[3] = {};
        vm.StandardVM::SystemCall(&context, uint32_t(vm.GetNativeNames().FindOrAdd(names[i])),
                                  slots);
    }
    // Binding them set their indexes' bits in the VM's word, and only those:
    // a call of any other index goes the usual way after one test.
    uint64_t nBits = 0;
    for (int i = 0; i < 4; ++i) {
        nBits |= uint64_t(1) << (uint32_t(vm.GetNativeNames().FindOrAdd(names[i])) & 63);
    }
    EXPECT_EQ(vm.m_nElementCallBits.load(), nBits);

    struct Outcome {
        uint64_t m_nResult;
        uint64_t m_nException;
        int m_nVariantCalls;
        bool operator==(const Outcome&) const = default;
    };
    // Runs the compiled site once to fill its cell, then once more; then
    // the interpreted site twice, whose access the VM's loop makes itself
    // in the same common case: it gives the same.
    auto run = [&](int nSite, uint64_t nObject, uint64_t nIndex, uint64_t nValue,
                   bool bScript = true) {
        Outcome o{};
        for (int nPass = 0; nPass < 4; ++nPass) {
            const bool bCompiled = nPass < 2;
            v.Reset();
            VCSMirel2Processor::Context& c = v.Context();
            c.scriptContext = bScript ? &script : nullptr;
            EXPECT_TRUE(c.AttachModuleCode(bCompiled ? sites[nSite].m_compiled
                                                     : sites[nSite].m_interpreted));
            const uint64_t nSp = v.Reg(REG_SP) - 32;
            v.Reg(REG_SP) = nSp;
            const uint64_t args[3] = {nObject, nIndex, nValue};
            std::memcpy(v.StackHost() + uint32_t(nSp - v.StackPointer()) + 8, args, 24);
            v.Reg(13) = 0x33;
            c.ipOffset = 0;
            g_nDirectVariantCalls = 0;
            const uint32_t nFlags = c.ExecuteCore();
            EXPECT_EQ(nFlags & FLAG_SYSTEM_CALL, 0u);
            EXPECT_EQ(c.ipOffset, nEnd);
            const Outcome now{v.Reg(0), v.Reg(13), g_nDirectVariantCalls};
            if (bCompiled) {
                o = now;
            } else {
                EXPECT_EQ(now, o) << "interpreted, pass " << nPass;
            }
        }
        return o;
    };
    const auto pArray = uint64_t(reinterpret_cast<uintptr_t>(&array));
    auto bits = [](double r) { return std::bit_cast<uint64_t>(r); };
    uint64_t items[5] = {};
    int64_t numbers[5] = {};
    auto reset = [&] {
        const uint64_t i0[5] = {1, 3, 0, 1, 0x1234560};
        const int64_t n0[5] = {42, int64_t(bits(2.5)), 0, -7, 5};
        std::memcpy(items, i0, sizeof(items));
        std::memcpy(numbers, n0, sizeof(numbers));
        array = DirectArray();
        array.m_pItems = items;
        array.m_pNumbers = numbers;
        array.m_nCount = 5;
        script.m_pException = nullptr;
    };
    const Outcome variant[5] = {{},
                                {kDirectVariantMark + 1, 0x5A, 1},
                                {kDirectVariantMark + 2, 0x5A, 1},
                                {kDirectVariantMark + 3, 0x5A, 1},
                                {kDirectVariantMark + 4, 0x5A, 1}};

    // Reads.
    reset();
    EXPECT_EQ(run(0, pArray, 0, 0), (Outcome{42, 0, 0}));
    EXPECT_EQ(run(0, pArray, 3, 0), (Outcome{uint64_t(-7), 0, 0}));
    EXPECT_EQ(run(1, pArray, 1, 0), (Outcome{bits(2.5), 0, 0}));
    EXPECT_EQ(run(1, pArray, 3, 0), (Outcome{bits(-7.0), 0, 0}));
    EXPECT_EQ(run(1, pArray, 0, 0), (Outcome{bits(42.0), 0, 0}));
    script.m_pException = &script;
    EXPECT_EQ(run(0, pArray, 0, 0), (Outcome{42, ~uint64_t(0), 0}));
    script.m_pException = nullptr;
    // Cases the variant decides.
    EXPECT_EQ(run(0, pArray, 1, 0), variant[1]);  // a real item
    EXPECT_EQ(run(0, pArray, 2, 0), variant[1]);  // an object item
    EXPECT_EQ(run(0, pArray, 4, 0), variant[1]);  // a pointer, not a tag
    EXPECT_EQ(run(1, pArray, 2, 0), variant[2]);
    EXPECT_EQ(run(0, pArray, 5, 0), variant[1]);  // at the count
    EXPECT_EQ(run(0, pArray, uint64_t(1) << 32, 0), variant[1]);
    EXPECT_EQ(run(0, pArray, ~uint64_t(0), 0), variant[1]);
    EXPECT_EQ(run(0, 0, 0, 0), variant[1]);              // null
    EXPECT_EQ(run(0, pArray, 0, 0, false), variant[1]);  // no script context
    array.m_nType = 78;
    EXPECT_EQ(run(0, pArray, 0, 0), variant[1]);  // another type
    EXPECT_EQ(run(2, pArray, 0, 9), variant[3]);
    array.m_nType = 77;

    // Integer stores: int narrows, long keeps, other widths and items go to
    // the variant with nothing changed.
    reset();
    EXPECT_EQ(run(2, pArray, 0, 0x180000005ull), (Outcome{uint64_t(int64_t(INT32_MIN) + 5), 0, 0}));
    EXPECT_EQ(numbers[0], int64_t(INT32_MIN) + 5);
    EXPECT_EQ(items[0], 1u);
    array.m_nWidth = 7;
    EXPECT_EQ(run(2, pArray, 3, 0x180000005ull), (Outcome{0x180000005ull, 0, 0}));
    EXPECT_EQ(numbers[3], 0x180000005ll);
    // The narrow widths, each as its integer class keeps a value.
    struct Narrow {
        int32_t m_nWidth;
        uint64_t m_nValue;
        int64_t m_nKept;
    };
    const Narrow narrow[] = {
        {1, 0x1FF, -1},
        {1, 0x17F, 127},
        {2, 0x1FF, 0xFF},
        {3, 0x18000, -32768},
        {4, 0x18000, 0x8000},
        {4, ~uint64_t(0), 0xFFFF},
        {6, ~uint64_t(0), 0xFFFFFFFFll},
        {6, 0x1234567890ull, 0x34567890},
    };
    for (const Narrow& n : narrow) {
        SCOPED_TRACE(testing::Message() << "width " << n.m_nWidth << " value " << n.m_nValue);
        array.m_nWidth = n.m_nWidth;
        EXPECT_EQ(run(2, pArray, 3, n.m_nValue), (Outcome{uint64_t(n.m_nKept), 0, 0}));
        EXPECT_EQ(numbers[3], n.m_nKept);
    }
    // A width the description does not name (the 1-bit one).
    array.m_nWidth = 0;
    EXPECT_EQ(run(2, pArray, 0, 9), variant[3]);
    array.m_nWidth = 5;
    EXPECT_EQ(run(2, pArray, 1, 9), variant[3]);
    EXPECT_EQ(run(2, pArray, 5, 9), variant[3]);
    EXPECT_EQ(numbers[1], int64_t(bits(2.5)));

    // Real stores: into an array of reals, either tag becomes the real one.
    reset();
    array.m_nWidth = -2;
    EXPECT_EQ(run(3, pArray, 0, bits(0.25)), (Outcome{bits(0.25), 0, 0}));
    EXPECT_EQ(items[0], 3u);
    EXPECT_EQ(numbers[0], int64_t(bits(0.25)));
    EXPECT_EQ(run(3, pArray, 1, bits(-1.5)), (Outcome{bits(-1.5), 0, 0}));
    EXPECT_EQ(numbers[1], int64_t(bits(-1.5)));
    EXPECT_EQ(run(3, pArray, 2, bits(1.0)), variant[4]);
    EXPECT_EQ(items[2], 0u);
    array.m_nWidth = 5;
    EXPECT_EQ(run(3, pArray, 3, bits(1.0)), variant[4]);
    EXPECT_EQ(items[3], 1u);
    EXPECT_EQ(numbers[3], -7);

    // Bound to a native whose variant is another one: never the
    // described path.
    reset();
    vm.RegisterExport(exports[0], reinterpret_cast<void*>(natives[1]));
    vm.ClearBindings();
    {
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.ipHandle = 0x01000000u | uint32_t(sites[0].m_interpreted.GetModuleIndex());
        uint64_t slots[3] = {};
        vm.StandardVM::SystemCall(&context, uint32_t(vm.GetNativeNames().FindOrAdd(names[0])),
                                  slots);
    }
    EXPECT_EQ(run(0, pArray, 0, 0), variant[2]);
    for (Site& s : sites) {
        vm.DetachModule(&s.m_compiled);
        vm.DetachModule(&s.m_interpreted);
    }
}

namespace {

// A variant that keeps registers: it writes r0 and r13 only, or declines
// when asked to (the general call then leaves the compiled code).
int g_nKeptVariantCalls = 0;
bool g_bKeptVariantDeclines = false;

const char16_t* KeptNative(VCSMirel2::Context* pContext, uint64_t*) {
    pContext->regs[0] = kDirectVariantMark + 0x200;
    return nullptr;
}

const char16_t* KeptVariant(VCSMirel2::Context* pContext, uint64_t*) {
    ++g_nKeptVariantCalls;
    if (g_bKeptVariantDeclines) {
        return VCSMirel2::NativeBinding::INLINE_DECLINED;
    }
    pContext->regs[0] = kDirectVariantMark;
    pContext->regs[13] = 0x5A;
    return nullptr;
}

// What the VM's loop may leave in the vector registers between two runs of
// compiled code: none of the values the code had cached.
void ClobberVectorRegisters() {
    asm volatile(
        "pcmpeqd %%xmm0, %%xmm0\n\tpcmpeqd %%xmm1, %%xmm1\n\tpcmpeqd %%xmm2, %%xmm2\n\t"
        "pcmpeqd %%xmm3, %%xmm3\n\tpcmpeqd %%xmm4, %%xmm4\n\tpcmpeqd %%xmm5, %%xmm5\n\t"
        "pcmpeqd %%xmm6, %%xmm6\n\tpcmpeqd %%xmm7, %%xmm7\n\tpcmpeqd %%xmm8, %%xmm8\n\t"
        "pcmpeqd %%xmm9, %%xmm9\n\tpcmpeqd %%xmm10, %%xmm10\n\tpcmpeqd %%xmm11, %%xmm11\n\t"
        "pcmpeqd %%xmm12, %%xmm12\n\tpcmpeqd %%xmm13, %%xmm13\n\tpcmpeqd %%xmm14, %%xmm14\n\t"
        "pcmpeqd %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
              "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

const VCSMirel2::NativeBinding::INLINE_NATIVE_ENTRY g_keptVariants[] = {
    {&KeptNative, &KeptVariant, 3},
};

}  // namespace

// A native whose variant declares that it keeps registers leaves the
// compiled code's cached registers and frame binding in place: values
// computed before the call (still dirty in the cache) and frame accesses
// after it give what the interpreter gives, whether the element access ran
// at the site, the variant was called from cold code, or the variant
// declined and the interpreter resumed at the next instruction through its
// entry, which rebuilds the cache and the frame.
TEST_F(JitDriverTest, KeptRegistersSurviveElementAccessCalls) {
    using VCSMirel2Processor::FLAG_SYSTEM_CALL;
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::REG_SP;
    namespace NB = VCSMirel2::NativeBinding;
    ASSERT_TRUE(NB::RegisterInlineNatives(g_keptVariants, 1));
    NB::DIRECT_ELEMENT_ACCESS access = DirectAccessOf(NB::DIRECT_GET_INTEGER, &KeptVariant);
    access.m_bKeepsRegisters = true;
    const char16_t* const pwszName = u"__nod_jit_kept_get_integer";
    ASSERT_TRUE(NB::RegisterDirectElementAccess(pwszName, &access));
    struct Withdraw {
        const NB::DIRECT_ELEMENT_ACCESS* m_pAccess;
        ~Withdraw() {
            NB::WithdrawDirectElementAccess(m_pAccess);
            NB::WithdrawInlineNatives(g_keptVariants);
        }
    } withdraw{&access};

    VmTest::VmRunner v;
    VmTest::RunnerVM& vm = v.VM();
    DirectArray array;
    DirectScript script;
    // f(object, index, value): r4 = 1000 + 5 before the call, the frame
    // (r9 = sp) read on both sides; r0 = element + r4 + index + r6 after it,
    // r6 computed before the call and used only after it.
    VmAssembler a;
    a.MoveImm(4, 1000).Move(9, REG_SP);
    a.LoadFrame(MEMORY_64, 1, 8).LoadFrame(MEMORY_64, 2, 16).LoadFrame(MEMORY_64, 3, 24);
    a.AddImm(4, 4, 5).MoveImm(6, 70000).Binary(0xA0, 6, 4);
    a.Push(3).Push(2).Push(1);
    const uint32_t nRef = a.Position() + 1;
    a.SysCall(0);
    a.AddSp(24);
    a.LoadFrame(MEMORY_64, 5, 16);
    a.Binary(0xA0, 0, 4).Binary(0xA0, 0, 5).Binary(0xA0, 0, 6);
    const uint32_t nEnd = a.Position();
    a.Halt();
    BuiltInProcessModule compiled;
    BuiltInProcessModule interpreted;
    for (auto [pModule, bCompiled] :
         {std::pair<ExecutableModule*, bool>{&compiled, true}, {&interpreted, false}}) {
        ModuleWriter writer;
        writer.Add("image", a.Code());
        writer.Function(u"f", bCompiled ? ExecutableModule::FUNCTION_NATIVE : 0, 0, int32_t(nEnd));
        writer.Natives({pwszName}, {nRef});
        VmTest::MemoryFile file(writer.Build());
        ASSERT_EQ(pModule->ReadModule(file.Get()), 0);
        QgxTest::CapturedDebugOutput out;
        ASSERT_EQ(vm.AttachModule(pModule, -1), nullptr);
    }
    vm.RegisterExport(u"vcs_nakedcall___nod_jit_kept_get_integer",
                      reinterpret_cast<void*>(&KeptNative));
    vm.ClearBindings();
    const uint32_t nIndex = uint32_t(vm.GetNativeNames().FindOrAdd(pwszName));
    {
        VCSMirel2Processor::Context context;
        context.vm = &vm;
        context.ipHandle = 0x01000000u | uint32_t(interpreted.GetModuleIndex());
        uint64_t slots[3] = {};
        vm.StandardVM::SystemCall(&context, nIndex, slots);
    }

    struct Outcome {
        uint64_t m_nResult;
        uint64_t m_nException;
        uint64_t m_nKept;
        int m_nVariantCalls;
        int m_nLeaves;
        bool operator==(const Outcome&) const = default;
    };
    // Runs the module's code twice (the first run fills the site's cell); a
    // declined call is made as the VM's loop makes it (the native on the
    // slots at sp), then the code goes on where it left.
    auto run = [&](ExecutableModule& module, uint64_t nObject, uint64_t nArrayIndex,
                   VCSMirel2Processor::Context::InstructionRoutine pfnOwnD6 = nullptr) {
        Outcome o{};
        for (int nPass = 0; nPass < 2; ++nPass) {
            v.Reset();
            VCSMirel2Processor::Context& c = v.Context();
            c.scriptContext = &script;
            if (pfnOwnD6 != nullptr && nPass == 1) {
                c.SetInstructionRoutine(0xD6, pfnOwnD6);
            }
            EXPECT_TRUE(c.AttachModuleCode(module));
            const uint64_t nSp = v.Reg(REG_SP) - 32;
            v.Reg(REG_SP) = nSp;
            const uint64_t args[3] = {nObject, nArrayIndex, 0};
            std::memcpy(v.StackHost() + uint32_t(nSp - v.StackPointer()) + 8, args, 24);
            v.Reg(13) = 0x33;
            c.ipOffset = 0;
            g_nKeptVariantCalls = 0;
            int nLeaves = 0;
            uint32_t nFlags = c.ExecuteCore();
            while ((nFlags & FLAG_SYSTEM_CALL) != 0 && nLeaves < 4) {
                ++nLeaves;
                c.ClearFlags(FLAG_SYSTEM_CALL);
                KeptNative(&c, nullptr);
                ClobberVectorRegisters();
                nFlags = c.ExecuteCore();
            }
            EXPECT_EQ(nFlags & FLAG_SYSTEM_CALL, 0u);
            EXPECT_EQ(c.ipOffset, nEnd);
            o = Outcome{v.Reg(0), v.Reg(13), v.Reg(4), g_nKeptVariantCalls, nLeaves};
        }
        return o;
    };
    uint64_t items[3] = {1, 0, 1};
    int64_t numbers[3] = {42, 0, -7};
    array.m_pItems = items;
    array.m_pNumbers = numbers;
    array.m_nCount = 3;
    const auto pArray = uint64_t(reinterpret_cast<uintptr_t>(&array));
    const uint64_t nBefore = 1005 + 71005;
    // At the site in the compiled code, and in the VM's loop for the
    // interpreted code: no variant call.
    EXPECT_EQ(run(compiled, pArray, 0), (Outcome{42 + nBefore, 0, 1005, 0, 0}));
    EXPECT_EQ(run(compiled, pArray, 2), (Outcome{uint64_t(-7) + 2 + nBefore, 0, 1005, 0, 0}));
    EXPECT_EQ(run(interpreted, pArray, 0), (Outcome{42 + nBefore, 0, 1005, 0, 0}));
    EXPECT_EQ(run(interpreted, pArray, 2), (Outcome{uint64_t(-7) + 2 + nBefore, 0, 1005, 0, 0}));
    for (bool bCompiled : {false, true}) {
        SCOPED_TRACE(bCompiled ? "compiled" : "interpreted");
        ExecutableModule& m = bCompiled ? static_cast<ExecutableModule&>(compiled) : interpreted;
        // The variant (called from cold code by the compiled site).
        EXPECT_EQ(run(m, pArray, 1), (Outcome{kDirectVariantMark + 1 + nBefore, 0x5A, 1005, 1, 0}));
        EXPECT_EQ(run(m, 0, 1), (Outcome{kDirectVariantMark + 1 + nBefore, 0x5A, 1005, 1, 0}));
        // Declined: the native runs outside, the code resumes after the call.
        g_bKeptVariantDeclines = true;
        EXPECT_EQ(run(m, pArray, 1),
                  (Outcome{kDirectVariantMark + 0x200 + 1 + nBefore, 0x33, 1005, 1, 1}));
        g_bKeptVariantDeclines = false;
        // A context with a D6 routine of its own (after a run that found
        // the site's tests passed) gets the call there, which calls the
        // variant.
        g_nOwnSystemCalls = 0;
        EXPECT_EQ(run(m, pArray, 2, &CountedSystemCall),
                  (Outcome{kDirectVariantMark + 2 + nBefore, 0x5A, 1005, 1, 0}));
        EXPECT_EQ(g_nOwnSystemCalls, 1);
    }
    vm.DetachModule(&compiled);
    vm.DetachModule(&interpreted);
}
