// The script host: a standard VM that runs compiled script code. It registers
// a VM thread object for a script context and gives it a stack, takes the
// thread object back when the script context goes, and maps a VM segment to
// host memory under the VM's lock. The application's environment VM builds
// on it; a program that runs only scripts (the script runner) uses it alone
// and so loads no window, graphics or sound library.
#pragma once

#include <cstdint>

#include "common/vm/vcs_object.h"
#include "common/vm/vcs_standard_vm.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class ThreadObject;

class QGX_EXPORT ScriptHostVM : public StandardVM {
    VSL_DECLARE_DYNAMIC(ScriptHostVM)
public:
    ScriptHostVM();
    ~ScriptHostVM() override;

    const char16_t* GetVMClassName() const override;

    // Registers the thread object in the thread heap (once) and gives it a
    // fresh context with its stack pointer at the top of its own stack. The
    // caller holds the stop-the-world lock. 0, or 1 for a null thread.
    virtual int AttachScriptThread(ThreadObject* pThread);
    // Takes a thread object back: it leaves the thread heap and is deleted.
    // A thread that was never attached to this VM is only deleted.
    virtual void DetachScriptThread(ThreadObject* pThread);
    // The segment of a VM pointer's handle, mapped under the VM's lock:
    // fills base offset, size and host address and gives non-zero, or 0
    // (size 0) when the handle names no object with memory.
    virtual int MapSegment(BUFFER_INFO& info, uint64_t nPointer);
    // The live script threads attached through AttachScriptThread.
    uint32_t GetScriptThreadCount() const;

private:
    uint32_t m_nScriptThreads = 0;
};

}  // namespace VCSMirel2
