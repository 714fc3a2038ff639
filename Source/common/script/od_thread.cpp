// The script thread object: its context and the stop request.

#include "common/script/od_thread.h"

#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "platform/thread/thread.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODThread, "Ondrel::ODThread", Ondrel::ODObject)

namespace Ondrel {

ODThread::ODThread(ODVirtualMachine* pVM, ODClass* pClass)
    : ODObject(pClass, typeOther), m_pVM(pVM) {
    m_pContext = new ODContext(pVM, nullptr);
    // The context's owner is this object; a counted link would keep both
    // alive, so it is cleared before the context goes.
    m_pContext->m_owner = this;
}

ODThread::~ODThread() {
    ODContext* pContext = m_pContext;
    m_pContext = nullptr;
    if (pContext != nullptr) {
        pContext->m_owner = nullptr;
        delete pContext;
    }
}

bool ODThread::StopAndWait() {
    if (m_pContext == nullptr) {
        return true;
    }
    for (int32_t i = 0; i < kStopWaitSteps && IsRunning(); ++i) {
        m_pContext->RequestAbort();
        Platform::Sleep(1);
    }
    return true;
}

}  // namespace Ondrel
