// Synchronisation objects as engine objects: a holder of one waitable
// handle, an event holder, a critical section, and a thread whose default
// body runs a message loop. The owners create, signal, wait on and lock the
// primitives through the handle or the critical section held here; these
// classes add construction, release and, for the thread, the start protocol.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/thread/critical_section.h"
#include "platform/thread/message_queue.h"
#include "platform/core/qgx_export.h"
#include "platform/thread/waitable.h"

// Holds one waitable handle (null when none); closes it when destroyed.
class VSLSyncObject : public VSLObject {
    VSL_DECLARE_DYNAMIC(VSLSyncObject)

public:
    VSLSyncObject();
    VSLSyncObject(const VSLSyncObject&) = delete;
    VSLSyncObject& operator=(const VSLSyncObject&) = delete;
    ~VSLSyncObject() override;

    // Closes the handle when there is one and makes it null.
    virtual void Close();

    Platform::Handle m_hObject;
};

// A holder whose handle is an event (typically manual reset, initially
// unsignalled, made by the owner).
class VSLEventObject : public VSLSyncObject {
    VSL_DECLARE_DYNAMIC(VSLEventObject)

public:
    VSLEventObject() = default;
    ~VSLEventObject() override;
};

// An engine object that is itself a (re-entrant) critical section.
class VSLCriticalSection : public VSLObject, public Platform::CriticalSection {
    VSL_DECLARE_DYNAMIC(VSLCriticalSection)

public:
    VSLCriticalSection() = default;
    ~VSLCriticalSection() override = default;
};

// Creation flag that would start the thread suspended. Begin refuses it:
// the thread could neither signal its start nor end, and Begin would wait
// for ever.
constexpr uint32_t VSL_THREAD_CREATE_SUSPENDED = 0x00000004;

// A thread. Begin starts it and returns once its message queue exists (or
// the thread has already ended), so messages can be posted to its id at
// once. The body is the thread function when one is given, else Run, the
// message loop, which ends with the quit message. Nothing here stops the
// thread or waits for its end: the owner ends the body and waits on the
// thread handle (m_hObject) before Close or destruction, because the thread
// uses the object until its entry routine returns.
class VSLThread : public VSLSyncObject {
    VSL_DECLARE_DYNAMIC(VSLThread)

public:
    using PFN_THREAD = uint32_t (*)(VSLThread* pThread, uintptr_t nArgument);

    VSLThread();
    ~VSLThread() override;

    // Closes the start event, forgets the thread function and closes the
    // thread handle; the object can then be begun again.
    void Close() override;
    // 0 on success; 1 when a thread was begun and not closed, when the
    // creation flags ask for a suspended start, or when no thread can be
    // made. The stack size is the system's choice here.
    virtual int Begin(uint32_t nStackSize, uint32_t nCreationFlags, PFN_THREAD pfnThread,
                      uintptr_t nArgument);
    // Run on the new thread before anything else; does nothing here.
    virtual void OnBegin();
    // Run on the new thread after its body; does nothing here.
    virtual void OnEnd();
    // The default body: gets the thread's messages and passes each to
    // DispatchThreadMessage until the quit message; returns 0.
    virtual uint32_t Run();
    // Translates the message and dispatches it to its window.
    virtual intptr_t DispatchThreadMessage(const Platform::ThreadMessage& message);

    uint32_t GetThreadId() const { return m_nThreadId; }

    VSLEventObject m_evStart;  // set by the new thread once its queue exists
    uint32_t m_nThreadId;
    PFN_THREAD m_pfnThread;
    uintptr_t m_nArgument;

private:
    static uint32_t ThreadEntry(void* pThis);
};

// The number of processors the process may run on; 0 when that cannot be
// read.
QGX_EXPORT_C uint32_t vslGetProcessorCount();
