// The script thread object: its context, its system thread and procedure,
// the stop request, and the procedure that carries a Runnable to a thread
// the engine owns.

#include "common/script/od_thread.h"

#include <atomic>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_synchronism.h"
#include "platform/thread/thread.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODThread, "Ondrel::ODThread", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODThread::RunnableProcedure, "Ondrel::ODThread::RunnableProcedure",
                      VSLObject)

namespace Ondrel {

using SSystem::SCriticalSectionLock;

namespace {

// True when the method has no overload with a script body (or is missing).
bool ThreadRunIsNative(ODObject* pMethod) {
    auto* pFunction = pMethod != nullptr ? vslDynamicCast<ODFunctionObject>(pMethod) : nullptr;
    if (pFunction == nullptr) {
        return true;
    }
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i) {
        const ODFunctionPrototype* pPrototype = pFunction->GetPrototype(i);
        if (pPrototype != nullptr && pPrototype->m_pfnNative == nullptr) {
            return false;
        }
    }
    return true;
}

std::atomic<int32_t> g_nThreadStopWaitSteps{ODThread::kStopWaitSteps};

// Writes a script thread's uncaught exception to the debug output as
// "FILE:LINE:COLUMN: parser error: MESSAGE" (the plain form when the
// exception has no place in a script).
class ThreadExceptionTracer : public SSystem::SParserErrorTracer {
public:
    void ReportError(SSystem::SStringParser* pParser, const char16_t* pwszMessage) override {
        if (pParser == nullptr) {
            SSystem::SParserErrorTracer::ReportError(pParser, pwszMessage);
            return;
        }
        SSystem::SString strLine;
        uint32_t nColumn = pParser->GetIndex();
        const uint32_t nLine = pParser->GetLineOf(strLine, nColumn);
        SSystem::SString strText(pParser->GetFileName() != nullptr ? pParser->GetFileName() : u"");
        SSystem::SString strNumber;
        strNumber.Format(u":%d:%d: ", static_cast<int>(nLine), static_cast<int>(nColumn));
        strText += strNumber;
        strText += GetName();
        strText += u" error: ";
        strText += pwszMessage != nullptr ? pwszMessage : u"";
        SSystem::vslDebugPrintTexts("%s\n", strText.GetText());
    }
};

}  // namespace

ODThread::ODThread(ODVirtualMachine* pVM, ODObject* pTarget, ODClass* pClass)
    : ODObject(pClass, typeOther), m_pVM(pVM) {
    ODObject::AddRef(pTarget);
    m_pTarget = pTarget;
    m_pContext = new ODContext(pVM, nullptr);
    // The context's owner is this object; a counted link would keep both
    // alive, so it is cleared before the context goes.
    if (m_pContext != nullptr) {
        m_pContext->m_owner = this;
    }
}

ODThread::~ODThread() {
    StopAndWait();
    DropContext();
    ODObject* pTarget = m_pTarget;
    m_pTarget = nullptr;
    ODObject::Release(pTarget);
}

void ODThread::DropContext() {
    ODContext* pContext = nullptr;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        pContext = m_pContext;
        m_pContext = nullptr;
    }
    if (pContext == nullptr) {
        return;
    }
    ODObject* pTarget = m_pTarget;
    m_pTarget = nullptr;
    pContext->ReleaseObject(pTarget);
    pContext->m_owner = nullptr;
    delete pContext;
}

bool ODThread::TryRetain() {
    int32_t n = m_nRefCount.load(std::memory_order_acquire);
    while (n > 0) {
        if (m_nRefCount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

bool ODThread::StopAndWait() {
    // The thread never waits for itself.
    if (SSystem::SThread::GetCurrentThread() == &m_thread) {
        return true;
    }
    const bool bHasHandle = m_thread.GetHandle() != nullptr;
    const int32_t nSteps = g_nThreadStopWaitSteps.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < nSteps && IsRunning(); ++i) {
        {
            SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
            if (m_pContext == nullptr) {
                break;
            }
            m_pContext->RequestAbort();
        }
        if (bHasHandle) {
            m_thread.Wait(1);
        } else {
            Platform::Sleep(1);
        }
    }
    return true;
}

void ODThread::SetStopWaitSteps(int32_t nSteps) {
    g_nThreadStopWaitSteps.store(nSteps > 0 ? nSteps : kStopWaitSteps, std::memory_order_relaxed);
}

bool ODThread::Start() {
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        if (m_pContext == nullptr || m_thread.GetProcedure() != nullptr || IsRunning()) {
            return false;
        }
        SetRunning(true);
    }
    // Listed before the thread exists, so that a machine that stops its
    // threads sees it from the start.
    if (m_pVM != nullptr) {
        m_pVM->AddThread(this);
    }
    if (m_thread.BeginThread(this) != 0) {
        if (m_pVM != nullptr) {
            m_pVM->RemoveThread(this);
        }
        SetRunning(false);
        return false;
    }
    return true;
}

void ODThread::SetTarget(ODContext* pCaller, ODObject* pTarget) {
    ODObject::AddRef(pTarget);
    ODObject* pOld = m_pTarget;
    m_pTarget = pTarget;
    ODContext* pContext = m_pContext != nullptr ? m_pContext : pCaller;
    if (pContext != nullptr) {
        pContext->ReleaseObject(pOld);
    } else {
        ODObject::Release(pOld);
    }
}

bool ODThread::Finalize(ODContext* pContext) {
    if (ODObject::Finalize(pContext)) {
        return true;  // a script finaliser kept the object
    }
    StopAndWait();
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        if (IsRunning() && !m_bEnded) {
            // The thread still runs in the context (it did not stop in time,
            // or it is the caller): its end hook deletes both.
            // From the lock's release on the thread may free the object.
            m_bLeftToThread = true;
            m_nRefCount.fetch_add(1, std::memory_order_acq_rel);
            return true;
        }
    }
    DropContext();
    return false;
}

ODObject* ODThread::Duplicate(ODContext* pContext) {
    ODVirtualMachine* pVM = pContext != nullptr && pContext->GetVirtualMachine() != nullptr
                                ? pContext->GetVirtualMachine()
                                : m_pVM;
    return new ODThread(pVM, m_pTarget, m_pClass);
}

void ODThread::OnBegin() {
    // The context's this-object is this thread from its construction on
    // (not counted: the running thread does not keep its object).
    SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    if (m_pContext != nullptr) {
        m_pContext->m_owner = this;
    }
}

uint32_t ODThread::Run() {
    ODContext* pContext = m_pContext;
    if (pContext == nullptr) {
        return 0;
    }
    ODObject* pResult = nullptr;
    // A class derived in script may define its own run, whose call holds
    // this object in its scope: the object is taken first, unless it is
    // already being finalised. The bound class's own run calls the target.
    ODObject* pRunMethod = ODObject::FindClassMethod(m_pClass, u"run");
    const bool bNativeRun = ThreadRunIsNative(pRunMethod);
    pContext->ReleaseObject(pRunMethod);
    if (bNativeRun) {
        if (m_pTarget != nullptr) {
            pResult = pContext->CallMethod(m_pTarget, u"run", nullptr, 0, 0, nullptr);
        }
    } else if (TryRetain()) {
        pResult = pContext->CallMethod(this, u"run", nullptr, 0, 0, nullptr);
        pContext->ReleaseObject(pResult);
        pResult = nullptr;
        // The last reference may go here: finalisation on this thread
        // leaves the object to the end hook.
        pContext->ReleaseObject(this);
    }
    pContext->ReleaseObject(pResult);
    ThreadExceptionTracer tracer;
    pContext->ReportException(&tracer);
    return 0;
}

void ODThread::OnEnd() {
    // The machine waits for the end to finish before it goes away (its
    // StopAllThreads): the context dropped and the object released below
    // touch it.
    ODVirtualMachine* pVM = m_pVM;
    if (pVM != nullptr) {
        pVM->BeginThreadEnd(this);
    }
    DropContext();
    bool bDelete = false;
    {
        SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_bEnded = true;
        SetRunning(false);
        bDelete = m_bLeftToThread;
    }
    // From here on the object belongs to whoever releases it, unless
    // finalisation left it to this thread.
    if (bDelete) {
        ODObject::Release(this);
    }
    if (pVM != nullptr) {
        pVM->EndThreadDone();
    }
}

// --- RunnableProcedure ---

ODThread::RunnableProcedure::RunnableProcedure(ODVirtualMachine* pVM, void*, ODObject* pRunnable,
                                               void*)
    : m_pVM(pVM) {
    ODObject::AddRef(pVM);
    ODObject::AddRef(pRunnable);
    m_pTarget = pRunnable;
}

ODThread::RunnableProcedure::~RunnableProcedure() {
    ODObject* pTarget = m_pTarget;
    m_pTarget = nullptr;
    ODObject::Release(pTarget);
    ODVirtualMachine* pVM = m_pVM;
    m_pVM = nullptr;
    ODObject::Release(pVM);
}

uint32_t ODThread::RunnableProcedure::Run() {
    if (m_pVM == nullptr) {
        return 0;
    }
    auto* pContext = new ODContext(m_pVM, m_pThis);
    if (m_pTarget != nullptr) {
        ODObject* pResult = pContext->CallMethod(m_pTarget, u"run", nullptr, 0, 0, nullptr);
        pContext->ReleaseObject(pResult);
    }
    ODObject* pTarget = m_pTarget;
    m_pTarget = nullptr;
    pContext->ReleaseObject(pTarget);
    ODObject* pThis = m_pThis;
    m_pThis = nullptr;
    pContext->ReleaseObject(pThis);
    ODVirtualMachine* pVM = m_pVM;
    m_pVM = nullptr;
    // The context's exception goes with it.
    delete pContext;
    ODObject::Release(pVM);
    return 0;
}

void ODThread::RunnableProcedure::OnBegin() {}

void ODThread::RunnableProcedure::OnEnd() {
    if (m_bAutoDelete != 0) {
        delete this;
    }
}

}  // namespace Ondrel
