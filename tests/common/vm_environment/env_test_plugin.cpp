// A plug-in library of the environment VM's tests. It records every call it
// receives through the test program's recorder (when the program has one)
// as "NAME:what", and exports natives: one of its own and one named like a
// built-in native. Built three times: plug-ins "A" and "B" with an entry
// point, and "N" without one (its exports still serve native binding).
//
// The argument text (init) chooses its answers: words separated by commas,
// "clear" (the interrupt function clears the request bit), "handle" (the
// unhandled-exception function answers true).
#include <atomic>
#include <cstdint>
#include <string>

#include "common/vm_environment/vcs_environment_vm.h"
#include "common/vm/vcs_context.h"
#include "platform/core/qgx_export.h"

#ifndef ENV_TEST_PLUGIN_NAME
#define ENV_TEST_PLUGIN_NAME "A"
#endif

using VCSMirel2::EnvironmentVM;

// The test program's recorder; absent in other programs.
extern "C" __attribute__((weak)) void EnvTestPlugin_Record(const char* pszText);

namespace {

void Record(const std::string& strWhat) {
    if (EnvTestPlugin_Record != nullptr) {
        EnvTestPlugin_Record((std::string(ENV_TEST_PLUGIN_NAME) + ":" + strWhat).c_str());
    }
}

#ifndef ENV_TEST_PLUGIN_NO_ENTRY
bool g_bClear = false;
bool g_bHandle = false;

std::string Narrow(const char16_t* pwsz) {
    std::string s;
    for (; pwsz != nullptr && *pwsz != 0; ++pwsz) {
        s += *pwsz < 0x80 ? char(*pwsz) : '?';
    }
    return s;
}

int32_t Init(EnvironmentVM*, const char16_t* pwszArgument) {
    const std::string arg = Narrow(pwszArgument);
    g_bClear = arg.find("clear") != std::string::npos;
    g_bHandle = arg.find("handle") != std::string::npos;
    Record(pwszArgument != nullptr ? "init(" + arg + ")" : "init(null)");
    return 0;
}

void Release() {
    Record("release");
}

void ModuleAttached(EnvironmentVM*, uint32_t nIndex, VCSMirel2::ExecutableModule*) {
    Record("module+" + std::to_string(nIndex));
}

void ModuleDetached(EnvironmentVM*, uint32_t nIndex, VCSMirel2::ExecutableModule*) {
    Record("module-" + std::to_string(nIndex));
}

void ThreadAttached(EnvironmentVM*, VCSMirel2::Object*) {
    Record("thread+");
}

void ThreadDetached(EnvironmentVM*, VCSMirel2::Object*) {
    Record("thread-");
}

// "clear" takes the request: the bit leaves the context's flag word and the
// flags.
uint32_t InterruptRequest(EnvironmentVM*, VCSMirel2::Context* pContext, uint32_t nFlags) {
    Record("interrupt");
    if (!g_bClear) {
        return nFlags;
    }
    if (pContext != nullptr) {
        std::atomic_ref<uint32_t>(pContext->flags).fetch_and(~uint32_t(0x40000000));
    }
    return nFlags & ~uint32_t(0x40000000);
}

uint32_t UnhandledException(EnvironmentVM*, VCSMirel2::Context*, const char16_t* pwszMessage) {
    Record("exception(" + Narrow(pwszMessage) + ")");
    // Only the low byte counts.
    return g_bHandle ? 0x101 : 0x100;
}

EnvironmentVM::PLUGIN_CALLBACKS g_callbacks = {
    &Init,           &Release,        &ModuleAttached,   &ModuleDetached,
    &ThreadAttached, &ThreadDetached, &InterruptRequest, &UnhandledException,
};
#endif

// Unloading is seen as the library's own end.
struct UnloadRecorder {
    ~UnloadRecorder() { Record("unload"); }
} g_unload;

}  // namespace

#ifndef ENV_TEST_PLUGIN_NO_ENTRY
QGX_EXPORT_C EnvironmentVM::PLUGIN_CALLBACKS* MVM_PLUGIN_ENTRYPOINT(uint32_t nVersion) {
    Record("entry(" + std::to_string(nVersion) + ")");
    return &g_callbacks;
}
#endif

// The plug-in's own native: r0 = argument 0 + 7000 (+ the plug-in's letter).
QGX_EXPORT_C const char16_t* vcs_nakedcall_EnvTestPlugin_Answer(
    VCSMirel2Processor::Context* pContext, uint64_t* pArgs) {
    pContext->regs[VCSMirel2Processor::REG_ACC] =
        pArgs[0] + 7000 + uint64_t(ENV_TEST_PLUGIN_NAME[0]);
    return nullptr;
}

// Named like the built-in native SSystem::Thread::IsRunning: r0 = 4242.
QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Thread_IsRunning(
    VCSMirel2Processor::Context* pContext, uint64_t*) {
    pContext->regs[VCSMirel2Processor::REG_ACC] = 4242;
    return nullptr;
}
