#include "common/vm/vcs_environment_vm.h"

#include <atomic>

#include "common/vm/vcs_thread.h"
#include "common/vm/vcs_virtual_machine.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::EnvironmentVM, "VCSMirel2::EnvironmentVM", VCSMirel2::StandardVM)

namespace VCSMirel2 {

EnvironmentVM::EnvironmentVM() = default;

EnvironmentVM::~EnvironmentVM() = default;

const char16_t* EnvironmentVM::GetVMClassName() const {
    return u"VCSMirel2::EnvironmentVM";
}

int EnvironmentVM::AttachScriptThread(ThreadObject* pThread) {
    if (pThread == nullptr) {
        return 1;
    }
    // AttachToVM registers the thread in the thread heap when it has no
    // handle yet and starts its context at the top of its stack; the stack
    // itself grows on demand below that top.
    const bool bNew = pThread->GetHandle() == 0;
    pThread->AttachToVM(this);
    if (bNew && pThread->GetHandle() != 0) {
        std::atomic_ref<uint32_t>(m_nScriptThreads).fetch_add(1);
    }
    return 0;
}

void EnvironmentVM::DetachScriptThread(ThreadObject* pThread) {
    if (pThread == nullptr) {
        return;
    }
    const uint32_t hThread = pThread->GetHandle();
    if (hThread != 0 && pThread->vm == this) {
        std::atomic_ref<uint32_t>(m_nScriptThreads).fetch_sub(1);
        // The heap gives the object up and deletes it; the thread tells the
        // VM that it leaves as it goes.
        ReleaseObject(vcsMakePointer(hThread, 0), nullptr);
        return;
    }
    delete pThread;
}

int EnvironmentVM::MapSegment(BUFFER_INFO& info, uint64_t nPointer) {
    const uint32_t hObject = vcsPointerHandle(nPointer);
    Lock();
    int nFound = GetMemoryInfo(info, hObject);
    Unlock();
    if (nFound == 0 || info.m_pHost == nullptr) {
        info.m_nHandle = hObject;
        info.m_nBase = 0;
        info.m_nSize = 0;
        info.m_pHost = nullptr;
        return 0;
    }
    return 1;
}

uint32_t EnvironmentVM::GetScriptThreadCount() const {
    return std::atomic_ref<const uint32_t>(m_nScriptThreads).load();
}

}  // namespace VCSMirel2
