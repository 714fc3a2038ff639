/*
 * Closes wrapped handles exactly once and runs a thread start handshake. A closed handle is set to
 * null at once, so a repeated Close, or the chain of destructors over the same member, finds
 * nothing left to release. Begin stores the function and argument, creates the start event and the
 * thread, then blocks. On the new thread ThreadEntry calls OnBegin, creates the message queue,
 * signals the event and then runs the body. Both sides share the VSLThread object without a lock,
 * so the order of these steps is what keeps it usable.
 */
#include "common/base/vsl_sync.h"

#include "platform/core/cpu.h"
#include "platform/thread/thread.h"

VSL_IMPLEMENT_DYNAMIC(VSLSyncObject, "VSLSyncObject", VSLObject)
VSL_IMPLEMENT_DYNAMIC(VSLEventObject, "VSLEventObject", VSLSyncObject)
VSL_IMPLEMENT_DYNAMIC(VSLCriticalSection, "VSLCriticalSection", VSLObject)
VSL_IMPLEMENT_DYNAMIC(VSLThread, "VSLThread", VSLSyncObject)

// ---------------------------------------------------------------------------
// VSLSyncObject, VSLEventObject

VSLSyncObject::VSLSyncObject() : m_hObject(nullptr) {}

VSLSyncObject::~VSLSyncObject() {
    if (m_hObject != nullptr) {
        Platform::CloseHandle(m_hObject);
        m_hObject = nullptr;
    }
}

void VSLSyncObject::Close() {
    if (m_hObject != nullptr) {
        Platform::CloseHandle(m_hObject);
        m_hObject = nullptr;
    }
}

// Clears the member after closing, so the base destructor that runs next skips its own close.
VSLEventObject::~VSLEventObject() {
    if (m_hObject != nullptr) {
        Platform::CloseHandle(m_hObject);
        m_hObject = nullptr;
    }
}

// ---------------------------------------------------------------------------
// VSLThread

VSLThread::VSLThread() : m_nThreadId(0), m_pfnThread(nullptr), m_nArgument(0) {}

VSLThread::~VSLThread() {
    // The qualified names fix which Close runs, and the calls after the first find null handles
    // and do nothing.
    VSLThread::Close();
    m_evStart.Close();
    VSLSyncObject::Close();
}

void VSLThread::Close() {
    m_evStart.Close();
    m_pfnThread = nullptr;
    VSLSyncObject::Close();
}

int VSLThread::Begin(uint32_t nStackSize, uint32_t nCreationFlags, PFN_THREAD pfnThread,
                     uintptr_t nArgument) {
    if (m_hObject != nullptr) {
        return 1;
    }
    if (nCreationFlags & VSL_THREAD_CREATE_SUSPENDED) {
        return 1;
    }
    // Function and argument must be stored before CreateThread, because ThreadEntry may read them
    // before that call returns.
    m_pfnThread = pfnThread;
    m_nArgument = nArgument;
    m_evStart.Close();
    m_evStart.m_hObject = Platform::CreateEvent(true, false);
    uint32_t nThreadId = 0;
    Platform::Handle hThread =
        Platform::CreateThread(&VSLThread::ThreadEntry, this, &nThreadId, nStackSize);
    if (hThread == nullptr) {
        m_evStart.Close();
        m_pfnThread = nullptr;
        return 1;
    }
    // The new thread may already be running here, so OnBegin cannot count on finding the handle or
    // the id set.
    m_hObject = hThread;
    m_nThreadId = nThreadId;
    // Until the queue exists or the thread has ended. Without a start event
    // (its creation failed) there is nothing to wait for.
    if (m_evStart.m_hObject != nullptr) {
        const Platform::Handle handles[2] = {m_evStart.m_hObject, hThread};
        Platform::WaitForMultipleObjects(2, handles, false, Platform::kInfinite);
    }
    return 0;
}

uint32_t VSLThread::ThreadEntry(void* pThis) {
    auto* pThread = static_cast<VSLThread*>(pThis);
    pThread->OnBegin();
    Platform::EnsureMessageQueue();
    // The signal comes after OnBegin and the queue, so a slow OnBegin also holds up the caller of
    // Begin.
    if (pThread->m_evStart.m_hObject != nullptr) {
        Platform::SetEvent(pThread->m_evStart.m_hObject);
    }
    const uint32_t nResult = pThread->m_pfnThread != nullptr
                                 ? pThread->m_pfnThread(pThread, pThread->m_nArgument)
                                 : pThread->Run();
    pThread->OnEnd();
    // The queue ends with the thread: once the end is signalled, posting to
    // the thread fails.
    Platform::EndMessageQueue();
    return nResult;
}

void VSLThread::OnBegin() {}

void VSLThread::OnEnd() {}

uint32_t VSLThread::Run() {
    Platform::ThreadMessage message;
    // Zero and negative results both end the loop, so a failing GetMessage cannot make it spin.
    while (Platform::GetMessage(&message, nullptr, 0, 0) > 0) {
        DispatchThreadMessage(message);
    }
    return 0;
}

intptr_t VSLThread::DispatchThreadMessage(const Platform::ThreadMessage& message) {
    Platform::TranslateMessage(message);
    return Platform::DispatchMessage(message);
}

// ---------------------------------------------------------------------------

uint32_t vslGetProcessorCount() {
    const int nCount = Platform::LogicalProcessorCount();
    return nCount > 0 ? static_cast<uint32_t>(nCount) : 0;
}
