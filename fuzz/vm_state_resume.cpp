// Saved VM states over arbitrary bytes, loaded into a fresh standard VM with
// the module they were saved with (the VM tests' resume program): a load
// either fails, or the state is relinked and resumed; a main thread left
// inside a call runs on under a deadline, and the module's functions are then
// called on it under a deadline too. Seeds: states saved inside calls and
// between them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "common/vm/vcs_module.h"
#include "common/vm/vcs_thread.h"
#include "common/vm/vm_resume_program.h"
#include "common/vm/vm_run_deadline.h"

using namespace VCSMirel2;

namespace {

std::vector<uint8_t>* g_pModule = nullptr;

// Code of a mutated state may loop: each run has this long.
constexpr std::chrono::milliseconds kRunTime(100);

void RunOnMain(StandardVM& vm, ThreadObject* pMain, const char16_t* pwszName, uint64_t nArg) {
    const uint64_t nFunction = vm.GetFunctionAddress(pwszName, nullptr);
    if (nFunction == 0) {
        return;
    }
    VmTest::RunDeadline deadline(pMain, kRunTime);
    pMain->RunFunction(vcsPointerOffset(nFunction), vcsPointerHandle(nFunction), &nArg, 1);
    deadline.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    NativeBinding::RegisterNatives(VmResume::kNatives, uint32_t(std::size(VmResume::kNatives)));
    g_pModule = new std::vector<uint8_t>(VmResume::BuildModule());
    // A thread that does not end is given up on soon.
    ThreadObject::s_nAbortTimeout = 200;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExecutableModule module;
    VmTest::MemoryFile moduleFile(*g_pModule);
    if (module.ReadModule(moduleFile.Get()) != 0) {
        std::abort();
    }
    VmResume::ResumeVM vm;
    vm.Initialize();
    if (vm.AttachModule(&module, -1) != nullptr) {
        std::abort();
    }
    VmTest::MemoryFile state(std::vector<uint8_t>(data, data + size));
    if (vm.LoadFullState(state.Get(), &vm, nullptr) == 0 && vm.RelinkAfterLoad(&vm, nullptr) == 0 &&
        vm.ResumeAfterLoad(&vm, nullptr) == 0) {
        // A main thread that the state left inside a procedure runs on its
        // own system thread: the host does not run it as well.
        auto* pMain = dynamic_cast<ThreadObject*>(vm.GetMainThread());
        if (pMain != nullptr && pMain->GetSystemThread() == nullptr) {
            if (pMain->GetRunState() == VCSMirel2Processor::RUN_RUNNING) {
                VmTest::RunDeadline deadline(pMain, kRunTime);
                pMain->Run();
                deadline.Finish();
            }
            RunOnMain(vm, pMain, u"Compute", 5);
            RunOnMain(vm, pMain, u"Count", 100);
        }
    }
    vm.Shutdown();
    return 0;
}
