// Modules of compiled script code as files: the module writer's output,
// mutated, read back through the VM's module loader (into a plain module and
// into a module maker). A module that loads is placed in a fresh VM and each
// of its functions runs on the host-call VM thread with an instruction
// budget. Nothing may fault the host, a maker read from a file never counts
// as built in this process, and a restricted native ("__nod_*", in any
// spelling) is never bound for such a module: the probe native of that name
// aborts when it is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/script/compiler/od_module_maker.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_context_shell.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_standard_vm.h"
#include "vm_fuzz_support.h"

namespace {

using namespace VCSMirel2Processor;

constexpr uint32_t kBudget = 20000;
constexpr uint32_t kMaxFunctions = 4;
uint32_t g_nBudget = 0;

template <unsigned OP>
void Counted(Context* c) {
    if (g_nBudget == 0) {
        c->RaiseFlags(FLAG_INVALID_INSTRUCTION);
        return;
    }
    --g_nBudget;
    Context::s_mainHandlers[OP](c);
}

template <size_t... I>
void InstallCounted(Context& c, std::index_sequence<I...>) {
    ((c.handlers[I] = &Counted<I>), ...);
}

// Reached only when a restricted native was bound for a file's module.
const char16_t* RestrictedProbe(Context*, uint64_t*) {
    std::abort();
}

// An open native the seeds call: r0 = slot 0 + 1. The slots lie wherever
// the module left sp, so they are read bytewise.
const char16_t* OpenProbe(Context* pContext, uint64_t* pArgs) {
    uint64_t n;
    std::memcpy(&n, pArgs, 8);
    pContext->regs[0] = n + 1;
    return nullptr;
}

const VCSMirel2::NATIVE_ENTRY kNatives[] = {
    {u"CompiledModuleFuzz_Open", &OpenProbe},
    {u"__nod_compiled_module_fuzz", &RestrictedProbe},
};

// The standard VM with the real binding and dispatch of natives, limited to
// the probes (and whatever restricted name the module spells), so that a
// mutated name never reaches thread, sleep or file natives.
class ModuleVM : public VCSMirel2::StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"CompiledModuleFuzzVM"; }
    int WaitWhileRunning(VCSMirel2::Context*, SSystem::SSynchronismInterface*, uint64_t) override {
        return 0;
    }
    void ReportUnhandledException(VCSMirel2::Context*, const char16_t*) override {}
    VCSMirel2::NativeFunction FindNativeFunction(const char16_t* pwszName) override {
        SSystem::SString strConverted;
        VCSMirel2::NativeBinding::ConvertName(strConverted, pwszName);
        if (VCSMirel2::NativeBinding::IsRestrictedNativeName(pwszName) ||
            strConverted == u"CompiledModuleFuzz_Open") {
            return StandardVM::FindNativeFunction(pwszName);
        }
        return nullptr;
    }
};

// Runs the code at an offset of the placed module on the host-call thread
// until it returns, faults or spends the budget.
void RunAt(ModuleVM& vm, VCSMirel2::ExecutableModule& module, uint32_t nOffset) {
    VCSMirel2::VMThread* pThread = vm.LockHostThread();
    if (pThread == nullptr) {
        vm.UnlockHostThread(pThread);
        return;
    }
    Context& c = *pThread->GetThreadContext();
    ContextShell* pShell = ContextShell::FromContext(&c);
    if (pShell != nullptr) {
        InstallCounted(c, std::make_index_sequence<256>());
        const uint64_t nSp = c.regs[REG_SP];
        const uint64_t values[3] = {CALL_RETURN_SENTINEL, 7, 0};
        if (pShell->PushValues(values, 3) == nullptr) {
            c.ipOffset = nOffset;
            c.ipHandle = 0x01000000u | uint32_t(module.GetModuleIndex());
            g_nBudget = kBudget;
            pShell->Execute();
        }
        c.ClearFlags(~uint32_t(0));
        c.regs[REG_SP] = nSp;
    }
    vm.UnlockHostThread(pThread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) {
        return 0;
    }
    static const bool s_bRegistered = VCSMirel2::NativeBinding::RegisterNatives(kNatives, 2);
    if (!s_bRegistered) {
        std::abort();
    }

    // The same bytes into a maker: it loads the same, never trusted.
    Ondrel::ExecutableModuleMaker maker;
    SSystem::SFileInterface* pFile = vm_fuzz::OpenInput(data, size);
    const int nMaker = maker.ReadModule(pFile);
    delete pFile;
    if (maker.IsBuiltInProcess()) {
        std::abort();
    }

    VCSMirel2::ExecutableModule module;
    pFile = vm_fuzz::OpenInput(data, size);
    const int nPlain = module.ReadModule(pFile);
    delete pFile;
    if (nPlain != nMaker) {
        std::abort();
    }
    if (nPlain != 0) {
        return 0;
    }

    ModuleVM vm;
    vm.Initialize();
    // Placed and linked, without running initialisers outside the budget.
    vm.AttachModuleOn(nullptr, &maker, -1);
    vm.AttachModuleOn(nullptr, &module, -1);
    if (vm.HasModuleBuiltInProcess()) {
        std::abort();
    }
    const uint32_t nCodeSize = uint32_t(module.GetCodeImage()->GetSize());
    uint32_t nRun = 0;
    for (uint32_t i = 0; i < module.GetFunctions().GetLength() && nRun < kMaxFunctions; ++i) {
        const auto* pInfo = module.GetFunctions().GetAt(i)->m_value;
        if (pInfo->m_nCodeOffset < nCodeSize) {
            RunAt(vm, (i & 1) != 0 ? static_cast<VCSMirel2::ExecutableModule&>(maker) : module,
                  pInfo->m_nCodeOffset);
            ++nRun;
        }
    }
    if (nRun == 0 && nCodeSize != 0) {
        RunAt(vm, module, 0);
    }
    vm.Shutdown();
    return 0;
}
