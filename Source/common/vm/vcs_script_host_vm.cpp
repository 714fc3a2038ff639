#include "common/vm/vcs_script_host_vm.h"

#include <atomic>

#include "common/vm/vcs_thread.h"
#include "common/vm/vcs_virtual_machine.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::ScriptHostVM, "VCSMirel2::ScriptHostVM", VCSMirel2::StandardVM)

namespace VCSMirel2 {

ScriptHostVM::ScriptHostVM() = default;

ScriptHostVM::~ScriptHostVM() = default;

const char16_t* ScriptHostVM::GetVMClassName() const {
    return u"VCSMirel2::ScriptHostVM";
}

int ScriptHostVM::AttachScriptThread(ThreadObject* pThread) {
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

void ScriptHostVM::DetachScriptThread(ThreadObject* pThread) {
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

int ScriptHostVM::MapSegment(BUFFER_INFO& info, uint64_t nPointer) {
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

uint32_t ScriptHostVM::GetScriptThreadCount() const {
    return std::atomic_ref<const uint32_t>(m_nScriptThreads).load();
}

}  // namespace VCSMirel2
