// A saved VM thread over arbitrary bytes: a load either fails or gives a
// thread whose stack ends at the top offset, whose every stack byte is there,
// and which saves again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/vm/vcs_thread.h"
#include "vm_fuzz_support.h"

using namespace VCSMirel2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vm_fuzz::FuzzVM vm;
    auto* pThread = static_cast<ThreadObject*>(vcs_new_object_SSystem_Thread(nullptr, 0));
    pThread->AttachToVM(&vm);
    SSystem::SFileInterface* pFile = vm_fuzz::OpenInput(data, size);
    int nResult = pThread->LoadState(pFile, &vm, nullptr);
    delete pFile;
    if (nResult == 0) {
        if (pThread->GetSize() != 0) {
            if (pThread->GetBase() + pThread->GetSize() != VM_STACK_TOP) {
                std::abort();
            }
            pThread->GetData()[0] ^= 1;
            pThread->GetData()[pThread->GetSize() - 1] ^= 1;
        }
        (void)pThread->GetLocalStorage(u"a");
        SSystem::SFileInterface* pOut = vm_fuzz::OpenInput(nullptr, 0);
        pThread->SaveState(pOut, &vm, nullptr);
        delete pOut;
    }
    // The heap deletes the thread with the VM.
    return 0;
}
