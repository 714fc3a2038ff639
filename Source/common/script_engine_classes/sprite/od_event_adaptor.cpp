// The event adaptors' script side and their dispatch.
#include "common/script_engine_classes/sprite/od_event_adaptor.h"

#include <thread>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_engine_classes/od_debug_report.h"
#include "common/system/s_synchronism.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODEventAdaptor, "Ondrel::ODEventAdaptor", Ondrel::ODGenericObject)

namespace Ondrel {

ODEventAdaptor::ODEventAdaptor(ODVirtualMachine* pVM, ODClass* pClass)
    : ODGenericObject(pClass), m_pVM(pVM) {}

ODEventAdaptor::~ODEventAdaptor() = default;

ODGenericObject* ODEventAdaptor::NewEmptyCopy(ODContext* pContext) {
    ODVirtualMachine* pVM = pContext != nullptr && pContext->GetVirtualMachine() != nullptr
                                ? pContext->GetVirtualMachine()
                                : m_pVM;
    return NewAdaptor(pVM, m_pClass);
}

void ODEventAdaptor::BeginDestruction(SSystem::SObject* pEngineSide) {
    // The frame that may be about to call the engine side holds the tree's
    // lock; once we hold it, no new call can start after the detach.
    SSystem::SMutex* pTreeLock = SSystem::g_mutexGlobal;
    const bool bLocked = pTreeLock != nullptr && pTreeLock->Wait(-1) == 0;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        if (SSystem::SReference* pHead = pEngineSide->GetFirstReference()) {
            pHead->DetachAll();
        }
    }
    if (bLocked) {
        pTreeLock->Release();
    }
    while (m_nDispatching.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
}

bool ODEventAdaptor::TryRetain() {
    int32_t n = m_nRefCount.load(std::memory_order_acquire);
    while (n > 0) {
        if (m_nRefCount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

bool ODEventAdaptor::Dispatch(const char16_t* pwszMethod, ODEventArguments& arguments) {
    if (m_pVM == nullptr || m_pClass == nullptr) {
        return false;
    }
    m_nDispatching.fetch_add(1, std::memory_order_acq_rel);
    if (!TryRetain()) {
        // Being destroyed: the event is no longer delivered.
        m_nDispatching.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    bool bResult = false;
    ODFunctionObject* pFunction = m_pClass->FindMethod(pwszMethod);
    if (pFunction != nullptr) {
        auto* pContext = new ODContext(m_pVM, nullptr);
        ODObject* apArgs[ODEventArguments::kMaxArguments] = {};
        const int32_t nArgCount = arguments.Build(pContext, apArgs);
        if (pFunction->FindPrototype(apArgs, nArgCount) == nullptr) {
            pContext->ThrowError(kNoPrototype);
        } else {
            ODObject* pResult =
                pContext->CallFunction(pFunction, this, apArgs, nArgCount, 1, nullptr);
            if (pResult != nullptr) {
                ODObject* pValue = pResult->Dereference();
                bResult = pValue != nullptr && pValue->IsTrue();
                arguments.ReadBack(pContext, apArgs, nArgCount);
                pContext->ReleaseObject(pResult);
            }
        }
        for (int32_t i = 0; i < nArgCount; ++i) {
            pContext->ReleaseObject(apArgs[i]);
        }
        pContext->ReleaseObject(pFunction);
        // The pending exception goes with the context, said once on the
        // debug channel.
        odReportDiscardedException(pContext, m_pClass->GetName().GetText(), pwszMethod);
        delete pContext;
    }
    m_nDispatching.fetch_sub(1, std::memory_order_acq_rel);
    // The last reference may go here, on the thread of the event.
    ODObject::Release(this);
    return bResult;
}

}  // namespace Ondrel
