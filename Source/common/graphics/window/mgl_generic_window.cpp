/*
 * Runs a native window on a UI thread and lets other threads work with it. CreateDisplay and
 * CreateWindow hand a UIThreadProcedure to a new thread or to the parent's, then wait for its
 * result; from there on messages reach the object through the handle's user data. Calls that must
 * run on the UI thread travel as posted procedures, and CallMethodOnUIThread waits for their
 * answer. The window lock covers work with the producer, while g_csmutexGlobal covers the window
 * list and the links between windows. CloseDisplay destroys the native window and, from another
 * thread, waits until the UI side is done.
 */
#include "common/graphics/window/mgl_generic_window.h"

#include <cmath>
#include <mutex>

#include "common/environment/s_shell_dialogs.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/window/mgl_window_display_method.h"
#include "common/graphics/window/mgl_window_menu.h"
#include "common/graphics/window/mgl_window_resources.h"
#include "common/graphics/window/mgl_window_text.h"
#include "common/system/s_system_info.h"
#include "common/system/s_tick_count.h"
#include "platform/core/error_code.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/thread_local_slot.h"

namespace MirelGL {

using SSystem::g_csmutexGlobal;

// Holds the window whose native window is being created on this thread. DispatchWindowMessage
// reads it to tie the new handle to its object. The slot is per thread, so windows created at the
// same time on different threads do not mix, and the reference returned lets the creating code set
// and clear it.
MGLGenericWindow*& t_pCreatingWindow() {
    thread_local MGLGenericWindow* pCreating = nullptr;
    return pCreating;
}

namespace {

intptr_t DispatchWindowMessage(const Platform::ThreadMessage& message) {
    if (message.window == nullptr) {
        // A procedure posted to the UI thread itself (mglPostUIThreadById)
        // runs at this pump, whichever of the thread's windows is still there.
        if (message.message == MGLGenericWindow::CallUIMessage() && message.lParam != 0) {
            auto* pProcedure = reinterpret_cast<SSystem::SProcedure*>(message.lParam);
            pProcedure->OnBegin();
            pProcedure->Run();
            pProcedure->OnEnd();
        }
        return 0;
    }
    auto hWnd = static_cast<Platform::WindowHandle>(message.window);
    auto* pWindow = static_cast<MGLGenericWindow*>(Platform::GetNativeWindowUserData(hWnd));
    // At the create message the handle has no user data yet, so the object comes from the thread's
    // slot. Once it is stored with the handle, later messages find it directly.
    if (pWindow == nullptr && message.message == Platform::kWmCreate &&
        t_pCreatingWindow() != nullptr) {
        pWindow = t_pCreatingWindow();
        // Must be set before the ownership test below, or the create message itself would get the
        // default handling.
        pWindow->m_hWnd = hWnd;
        Platform::SetNativeWindowUserData(hWnd, pWindow);
    }
    // A message for a handle the window no longer (or not yet) owns gets the
    // default handling.
    if (pWindow == nullptr || pWindow->m_hWnd != hWnd) {
        return Platform::DefaultWindowProc(hWnd, message.message, message.wParam, message.lParam);
    }
    return pWindow->WindowProc(message.message, message.wParam, message.lParam);
}

// A call whose message will never be taken fails at once.
void DropWindowMessage(const Platform::ThreadMessage& message) {
    if ((message.message == MGLGenericWindow::CallUIMessage() ||
         message.message == MGLGenericWindow::CallRenderMessage()) &&
        message.lParam != 0) {
        auto* pProcedure = reinterpret_cast<SSystem::SProcedure*>(message.lParam);
        // This kind of procedure has a caller waiting on its event, who would otherwise wait
        // without end.
        if (auto* pCall =
                dynamic_cast<MGLGenericWindow::CallMethodOnUIThreadProcedure*>(pProcedure)) {
            pCall->Fail();
        }
    }
}

uint64_t Now() {
    return vslGetTickCount64();
}

// The owner of a message box: the given window's native window, or the
// first listed window's.
void* MessageBoxOwner(MGLAbstractWindow* pWindow) {
    // The lock keeps the list steady while the first window is picked and its handle read. Without
    // a window the owner is null.
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    if (pWindow == nullptr) {
        pWindow = MGLAbstractWindow::GetFirstWindow();
    }
    return pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr;
}

// A thread that waits without limit and owns a window keeps painting it.
class WindowWaitPump final : public SSystem::SWaitMessagePump {
public:
    // Walks the window list for one whose native window belongs to the calling thread. The walk
    // takes no lock itself; OnWindowThread holds the global one around it.
    void* FindWindowOfCurrentThread() override {
        uint32_t self = Platform::GetCurrentThreadId();
        for (MGLAbstractWindow* p = MGLAbstractWindow::GetFirstWindow(); p != nullptr;
             p = p->GetNextWindow()) {
            auto* pGeneric = vslDynamicCast<MGLGenericWindow>(p);
            if (pGeneric != nullptr && pGeneric->m_hWnd != nullptr &&
                Platform::GetNativeWindowThreadId(pGeneric->m_hWnd) == self) {
                return pGeneric->m_hWnd;
            }
        }
        return nullptr;
    }
    void DispatchPaint(void* pWindow) override {
        auto hWnd = static_cast<Platform::WindowHandle>(pWindow);
        Platform::ThreadMessage message;
        // Takes nothing but a paint message, so that no input and no posted call runs in the
        // middle of the thread's wait. The update region is tested first, and without one the
        // queue is left alone.
        if (Platform::HasUpdateRegion(hWnd) &&
            Platform::PeekWindowMessage(&message, hWnd, Platform::kWmPaint, Platform::kWmPaint,
                                        Platform::kPeekRemove)) {
            Platform::DispatchMessage(message);
        }
    }
};

// The first listed window's UI thread takes a procedure.
int CallFirstWindow(SSystem::SProcedure* pProcedure) {
    // The reference keeps the window alive once the lock is given up. The post is made outside the
    // lock because PostUIThread may run the procedure on the spot. With no window listed the
    // answer is 1.
    SSystem::SSmartReference<MGLAbstractWindow> first;
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        first.SetObject(MGLAbstractWindow::GetFirstWindow());
    }
    MGLAbstractWindow* pWindow = first.Get();
    return pWindow != nullptr ? pWindow->PostUIThread(pProcedure) : 1;
}

bool OnWindowThread() {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    // The object has no state of its own; it is here just for its search.
    static WindowWaitPump probe;
    return probe.FindWindowOfCurrentThread() != nullptr;
}

}  // namespace

MGLAbstractWindow* mglWindowOfObject(VSLObject* pObject) {
    return vslDynamicCast<MGLAbstractWindow>(pObject);
}

// Queues a procedure for a thread instead of for one window. The answer 0 means the message was
// posted; on 1 the procedure was not taken and is still the caller's to free.
int mglPostUIThreadById(uint32_t nThreadId, SSystem::SProcedure* pProcedure) {
    if (nThreadId == 0 || pProcedure == nullptr) {
        return 1;
    }
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        // The thread must own a listed window, because it is that window's message loop which
        // takes the procedure. The native handle is asked for its thread, so child windows on a
        // parent's thread count as well.
        bool fOwnsWindow = false;
        for (MGLAbstractWindow* p = MGLAbstractWindow::GetFirstWindow();
             p != nullptr && !fOwnsWindow; p = p->GetNextWindow()) {
            auto* pGeneric = vslDynamicCast<MGLGenericWindow>(p);
            fOwnsWindow = pGeneric != nullptr && pGeneric->m_hWnd != nullptr &&
                          Platform::GetNativeWindowThreadId(pGeneric->m_hWnd) == nThreadId;
        }
        if (!fOwnsWindow) {
            return 1;
        }
    }
    // To the thread, not to a window: the loop takes it even when the window
    // it was meant for is destroyed first.
    return Platform::PostThreadMessage(nThreadId, MGLGenericWindow::CallUIMessage(), 0,
                                       reinterpret_cast<intptr_t>(pProcedure)) ==
                   Platform::kErrorSuccess
               ? 0
               : 1;
}

// Connects the platform's message queue and the system layer to the functions above. Each window
// constructor calls this, and the once flag lets the first call alone do the work.
void mglInstallWindowMessageHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        Platform::SetMessageHandlers(nullptr, &DispatchWindowMessage);
        Platform::SetWindowDroppedMessageHandler(&DropWindowMessage);
        SSystem::SetMessageBoxOwnerResolver(&MessageBoxOwner);
        // Static, because its address is handed out and must stay valid after the lambda has
        // returned.
        static WindowWaitPump pump;
        SSystem::SetWaitMessagePump(&pump);
        SSystem::SetUIProcedureCaller(&CallFirstWindow);
        SSystem::SetUIThreadTest(&OnWindowThread);
    });
}

// The number is registered by name on first use and kept, so the code that posts and the code that
// dispatches compare the same value.
uint32_t MGLGenericWindow::CallUIMessage() {
    static const uint32_t n = Platform::RegisterWindowMessage("QGX4_WINDOW_CALL_UI_PROCEDURE");
    return n;
}

uint32_t MGLGenericWindow::CallRenderMessage() {
    static const uint32_t n = Platform::RegisterWindowMessage("QGX4_WINDOW_CALL_RENDER_PROCEDURE");
    return n;
}

// ---- procedures ---------------------------------------------------------------

uint32_t MGLGenericWindow::UIThreadProcedure::Run() {
    // Executes on the window's own new thread or, for a child window, on the parent's UI thread.
    MGLGenericWindow* pWindow = m_pWindow;
    int result = m_fDisplay ? pWindow->OnCreateDisplay(m_strCaption.GetText(), m_nLevel, m_nWidth,
                                                       m_nHeight, m_nBitsPerPixel, m_nFrequency)
                            : pWindow->OnCreateWindow(m_strCaption.GetText(), m_nWidth, m_nHeight,
                                                      m_nFlags, m_pParent);
    // Stored before the signal, since WaitForCreation reads it as soon as it wakes.
    pWindow->m_nCreateResult = result;
    // Read before the signal. With a parent, the creator does not wait for this thread to end, so
    // after waking it may free the window and this procedure; neither is touched afterwards in
    // that case.
    bool fOwnThread = m_pParent == nullptr;
    pWindow->m_evCreated.SetSignal();
    // A child goes back to the loop its parent's thread already runs. An own thread stays in the
    // loop for the window's life, or skips it after a failed creation, and then winds itself up.
    if (result == 0 && fOwnThread) {
        pWindow->RunMessageLoop();
    }
    if (fOwnThread) {
        pWindow->OnUIThreadExit();
        Platform::EndWindowThread();
    }
    return 0;
}

MGLGenericWindow::CallMethodOnUIThreadProcedure::CallMethodOnUIThreadProcedure(
    MGLGenericWindow* pWindow, PFN_UI_METHOD pfn, void* pData)
    : m_pWindow(pWindow), m_pfn(pfn), m_pData(pData) {
    // The event must exist before the message is posted, because the UI thread may finish the call
    // before the sender starts to wait.
    m_event.Create(false);
}

// Keeps the method's answer in the procedure, where the waiting caller picks it up after OnEnd has
// signalled.
uint32_t MGLGenericWindow::CallMethodOnUIThreadProcedure::Run() {
    m_nResult = (m_pWindow->*m_pfn)(m_pData);
    return 0;
}

void MGLGenericWindow::CallMethodOnUIThreadProcedure::OnEnd() {
    // The signal comes first, because the release may free the object together with its event.
    m_event.SetSignal();
    Release();  // the message's share
}

// Takes the place of Run and OnEnd when the message is dropped. The caller wakes with 1, and the
// message's share is given back just once on either route.
void MGLGenericWindow::CallMethodOnUIThreadProcedure::Fail() {
    m_nResult = 1;
    m_event.SetSignal();
    Release();
}

// Lets go of the mouse from the window's thread. No caller waits for it, so it frees itself in
// OnEnd, and it carries the native handle instead of the window object.
class ReleaseMouseProcedure : public SSystem::SProcedure {
public:
    explicit ReleaseMouseProcedure(Platform::WindowHandle hWnd) : m_hWnd(hWnd) {}
    uint32_t Run() override {
        Platform::SetNativeWindowCapture(m_hWnd, false);
        return 0;
    }
    void OnEnd() override { delete this; }

private:
    Platform::WindowHandle m_hWnd;
};

// ---- construction -------------------------------------------------------------

VSL_IMPLEMENT_DYNAMIC(MGLGenericWindow, "MGLGenericWindow", MGLAbstractWindow, SSystem::SObject)

MGLGenericWindow::MGLGenericWindow(MGLWindowViewProducer* pProducer) {
    // The handlers must be in place before the first native window receives a message.
    mglInstallWindowMessageHandlers();
    m_framework.pProducer = pProducer;
    // A producer passed in here belongs to the window from now on and is deleted by the
    // destructor.
    m_framework.fOwned = pProducer != nullptr;
    m_pEnvironment = SSystem::SEnvironmentInterface::m_pDefault;
    m_strCursor = SSystem::SString(u"IDC_ARROW");
    m_msgCallUI = CallUIMessage();
    m_msgCallRender = CallRenderMessage();
    // Each window starts with the one global mutex as its lock, so holding the lock of one window
    // also holds off work under the lock of another.
    m_pLock = SSystem::g_mutexGlobal;
    m_capabilities = Platform::GetWindowCapabilities();
}

MGLGenericWindow::~MGLGenericWindow() {
    // Closing comes first, because the UI thread may still be using the procedure, the events and
    // the producer that are freed below.
    if (m_fExists) {
        CloseDisplay();
    }
    m_displayMode.RestoreDisplayMode();
    delete m_pCreateProcedure;
    m_pCreateProcedure = nullptr;
    m_evCreated.Close();
    m_evClosed.Close();
    m_thread.Close();
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        m_children.clear();
        m_refParent.SetObject(nullptr);
    }
    m_imgLayered.ReleaseBuffer();
    m_imgLayeredDepth.ReleaseBuffer();
    // A producer that is not owned stays alive for whoever supplied it.
    if (m_framework.fOwned) {
        delete m_framework.pProducer;
    }
    m_framework.pProducer = nullptr;
    UnregisterWindow();
}

// ---- creation and closing -----------------------------------------------------

int MGLGenericWindow::CreateDisplay(const char16_t* pwszCaption, int32_t nLevel, int32_t nWidth,
                                    int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency) {
    if (m_fExists) {
        return 1;
    }
    // The procedure of an earlier creation is kept until here or the destructor, since its thread
    // works from it right up to its end.
    delete m_pCreateProcedure;
    m_pCreateProcedure = new UIThreadProcedure;
    m_pCreateProcedure->m_pWindow = this;
    m_pCreateProcedure->m_fDisplay = true;
    m_pCreateProcedure->m_strCaption = SSystem::SString(pwszCaption != nullptr ? pwszCaption : u"");
    m_pCreateProcedure->m_nLevel = nLevel;
    m_pCreateProcedure->m_nWidth = nWidth;
    m_pCreateProcedure->m_nHeight = nHeight;
    m_pCreateProcedure->m_nBitsPerPixel = nBitsPerPixel;
    m_pCreateProcedure->m_nFrequency = nFrequency;
    m_evCreated.Create(false);
    m_evClosed.Create(false);
    // Starts as a failure, so the window does not count as created until the procedure has stored
    // its own result.
    m_nCreateResult = 1;
    m_thread.Close();
    if (m_thread.BeginThread(m_pCreateProcedure) != 0) {
        return 1;
    }
    return WaitForCreation(true);
}

// Blocks without limit until UIThreadProcedure has reported. bOwnThread is false when the parent's
// thread did the work; that thread lives on and must not be waited for.
int MGLGenericWindow::WaitForCreation(bool bOwnThread) {
    m_evCreated.Wait(-1);
    if (m_nCreateResult != 0 && bOwnThread) {
        // The UI thread still ends itself (and its procedure) after telling
        // the failure: the window and the procedure must outlive it.
        m_thread.Wait(-1);
        m_thread.Close();
    }
    return m_nCreateResult;
}

// Without a parent the window gets a thread of its own, as in CreateDisplay; with one it shares
// the parent's UI thread. When the caller already is on the UI thread of a MGLGenericWindow
// parent, the post runs the procedure at once, and the wait that follows finds the event set.
int MGLGenericWindow::CreateWindow(const char16_t* pwszCaption, int32_t nWidth, int32_t nHeight,
                                   uint32_t nFlags, MGLAbstractWindow* pParent) {
    if (m_fExists) {
        return 1;
    }
    delete m_pCreateProcedure;
    m_pCreateProcedure = new UIThreadProcedure;
    m_pCreateProcedure->m_pWindow = this;
    m_pCreateProcedure->m_fDisplay = false;
    m_pCreateProcedure->m_strCaption = SSystem::SString(pwszCaption != nullptr ? pwszCaption : u"");
    m_pCreateProcedure->m_nWidth = nWidth;
    m_pCreateProcedure->m_nHeight = nHeight;
    m_pCreateProcedure->m_nFlags = nFlags;
    m_pCreateProcedure->m_pParent = pParent;
    m_evCreated.Create(false);
    m_evClosed.Create(false);
    m_nCreateResult = 1;
    if (pParent != nullptr) {
        if (pParent->PostUIThread(m_pCreateProcedure) != 0) {
            return 1;
        }
    } else {
        m_thread.Close();
        if (m_thread.BeginThread(m_pCreateProcedure) != 0) {
            return 1;
        }
    }
    return WaitForCreation(pParent == nullptr);
}

// Runs on the UI thread on behalf of CloseDisplay. Clearing the handle afterwards makes
// DispatchWindowMessage treat late messages for it as foreign. A native window that is already
// gone still gives 0.
int MGLGenericWindow::DestroyStep(void*) {
    if (m_hWnd != nullptr && Platform::IsNativeWindow(m_hWnd)) {
        // Nonzero just while the native destroy call runs, so code reached from inside it can tell
        // this case.
        m_fDestroying = 1;
        Platform::DestroyNativeWindow(m_hWnd);
        m_fDestroying = 0;
        m_hWnd = nullptr;
        m_fExists = 0;
    }
    return 0;
}

int MGLGenericWindow::CloseDisplay() {
    if (!m_fExists) {
        return 1;
    }
    // Both values are read before the destruction. Afterwards the handle is null, and
    // GetUIThreadId would fall back on m_thread, which was not started for a window sharing its
    // parent's thread.
    bool fShared = m_refParent.Get() != nullptr;
    uint32_t nUIThread = GetUIThreadId();
    int result = CallMethodOnUIThread(&MGLGenericWindow::DestroyStep, nullptr);
    if (result != 0) {
        return result;
    }
    // The UI thread cannot wait for its own end, so it returns here and leaves the events open for
    // the destructor to close.
    if (nUIThread == Platform::GetCurrentThreadId()) {
        return 0;
    }
    // The caller may hold the window lock, which the UI thread needs to end
    // its work: give every level up while waiting, and take them back.
    uint32_t nLevels = ReleaseLockAll();
    // A shared thread goes on serving the parent, so the closed event is awaited instead of the
    // thread's end.
    if (fShared) {
        m_evClosed.Wait(-1);
    } else {
        m_thread.Wait(-1);
        m_thread.Close();
    }
    RestoreLock(nLevels);
    m_evCreated.Close();
    m_evClosed.Close();
    m_fExists = 0;
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        m_refParent.SetObject(nullptr);
    }
    return 0;
}

int MGLGenericWindow::CloseWindow() {
    return CloseDisplay();
}

// ---- calls across threads -----------------------------------------------------

MGLGenericWindow* MGLGenericWindow::RootWindow() {
    // Climbs the parent links to the topmost MGLGenericWindow, whose thread serves the whole
    // chain: for a window inside B, itself inside A, the answer is A. The links must not form a
    // ring, or the loop would not end.
    MGLGenericWindow* pRoot = this;
    for (;;) {
        auto* pParent = vslDynamicCast<MGLGenericWindow>(pRoot->m_refParent.Get());
        if (pParent == nullptr) {
            return pRoot;
        }
        pRoot = pParent;
    }
}

uint32_t MGLGenericWindow::GetUIThreadId() const {
    // The native window is asked first, because a child window has no thread of its own. m_thread
    // answers while there is no handle or the service reports no thread.
    if (m_hWnd != nullptr) {
        uint32_t n = Platform::GetNativeWindowThreadId(m_hWnd);
        if (n != 0) {
            return n;
        }
    }
    return m_thread.GetThreadId();
}

// Runs a step on the UI thread and returns its result, from whichever thread it is called. The
// answer 1 can also mean that the call could not be posted or was dropped.
int MGLGenericWindow::CallMethodOnUIThread(PFN_UI_METHOD pfn, void* pData) {
    MGLGenericWindow* pRoot = RootWindow();
    // Already on the right thread: posting and then waiting would block the very thread that has
    // to serve the message.
    if (pRoot->m_fExists && pRoot->GetUIThreadId() == Platform::GetCurrentThreadId()) {
        return (this->*pfn)(pData);
    }
    // The caller and the message each hold a share, because either of them may be the last to need
    // the object.
    auto* pCall = new CallMethodOnUIThreadProcedure(this, pfn, pData);
    pCall->AddRef();  // the message's share
    // The message was not queued, so nobody else will return its share and both go here.
    if (PostUIThread(pCall) != 0) {
        pCall->Release();
        pCall->Release();
        return 1;
    }
    // The first wait is short and keeps the lock. If the step takes longer, it may itself be
    // waiting for the window lock held here, so every level is given up until it is done. A caller
    // that holds the lock must therefore not assume that the state under it is the same
    // afterwards.
    if (pCall->m_event.Wait(100) == SSystem::SWAIT_TIMEOUT) {
        uint32_t nLevels = ReleaseLockAll();
        pCall->m_event.Wait(-1);
        RestoreLock(nLevels);
    }
    // Copied before the release, which may free the procedure.
    int result = pCall->m_nResult;
    pCall->Release();
    return result;
}

// The pointer must not be used after OnEnd, which may free the procedure, as ReleaseMouseProcedure
// does.
void MGLGenericWindow::RunProcedure(SSystem::SProcedure* pProcedure) {
    pProcedure->OnBegin();
    pProcedure->Run();
    pProcedure->OnEnd();
}

// The answer 0 means the procedure was taken, either already run or queued; on 1 it is still the
// caller's. Callers that free or release it on failure rely on this.
int MGLGenericWindow::PostUIThread(SSystem::SProcedure* pProcedure) {
    if (pProcedure == nullptr) {
        return 1;
    }
    if (m_fExists && m_hWnd != nullptr) {
        // On the window's own thread it runs at once, ahead of messages already in the queue.
        if (Platform::GetNativeWindowThreadId(m_hWnd) == Platform::GetCurrentThreadId()) {
            RunProcedure(pProcedure);
            return 0;
        }
        return Platform::PostNativeMessage(m_hWnd, m_msgCallUI, 0,
                                           reinterpret_cast<intptr_t>(pProcedure))
                   ? 0
                   : 1;
    }
    // With no native window to post to but m_fActive set, the procedure runs on the calling
    // thread, whichever that is.
    if (m_fActive) {
        RunProcedure(pProcedure);
        return 0;
    }
    return 1;
}

int MGLGenericWindow::PostRenderingThread(SSystem::SProcedure* pProcedure) {
    if (!m_fExists || m_hWnd == nullptr || pProcedure == nullptr) {
        return 1;
    }
    MGLWindowViewProducer* pProducer = m_framework.pProducer;
    // The window's thread waits for the lock without limit and runs the procedure even without a
    // producer or when BeginRender fails. EndRender is called only to match a BeginRender that
    // succeeded.
    if (Platform::GetNativeWindowThreadId(m_hWnd) == Platform::GetCurrentThreadId()) {
        LockAt(__FILE__, __LINE__, -1);
        int begun = pProducer != nullptr ? pProducer->BeginRender(this) : 1;
        RunProcedure(pProcedure);
        if (begun == 0) {
            pProducer->EndRender(this);
        }
        Unlock();
        return 0;
    }
    // Another thread may render in place if the producer allows it and the lock comes soon;
    // otherwise the work is queued for the window's thread. The lock is tried last, so it is not
    // left held when the message is posted instead.
    if (pProducer == nullptr ||
        (pProducer->GetProducerFlags() & MGLWindowViewProducer::producerRenderAnyThread) == 0 ||
        LockAt(__FILE__, __LINE__, 10) != 0) {
        Platform::PostNativeMessage(m_hWnd, m_msgCallRender, 0,
                                    reinterpret_cast<intptr_t>(pProcedure));
        return 0;
    }
    if (pProducer->BeginRender(this) == 0) {
        RunProcedure(pProcedure);
        pProducer->EndRender(this);
    }
    Unlock();
    return 0;
}

// Handles waiting messages in one bounded burst: it stops at an empty queue, after 256 messages,
// or when the time is used up. The clock is read after each message, so a timeout of 0 still
// handles one.
int MGLGenericWindow::ProcessUserInputStep(void* pData) {
    uint64_t nTimeout = *static_cast<uint64_t*>(pData);
    uint64_t start = Now();
    Platform::ThreadMessage message;
    for (int count = 0; count < 256;) {
        // The null window takes messages for the other windows of this thread too, and procedures
        // posted to the thread itself.
        if (!Platform::PeekWindowMessage(&message, nullptr, 0, 0, Platform::kPeekRemove)) {
            break;
        }
        if (message.message == Platform::kMessageQuit) {
            // The loop that owns the thread must see it.
            Platform::PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        Platform::TranslateMessage(message);
        Platform::DispatchMessage(message);
        ++count;
        if (Now() - start >= nTimeout) {
            break;
        }
    }
    return 0;
}

int MGLGenericWindow::ProcessUserInput(uint64_t nTimeout) {
    if (!m_fExists) {
        return 1;
    }
    // The address of the parameter stays valid, because CallMethodOnUIThread does not return
    // before the step has finished. The other setters that pass local data rely on the same.
    return CallMethodOnUIThread(&MGLGenericWindow::ProcessUserInputStep, &nTimeout);
}

// ---- state ---------------------------------------------------------------------

uint64_t MGLGenericWindow::GetOptionalFlags() {
    return m_nOptionalFlags;
}

int MGLGenericWindow::SetOptionalFlagsStep(void*) {
    ApplyWindowStyles(m_fFullScreen != 0);
    return 0;
}

void MGLGenericWindow::SetOptionalFlags(uint64_t nFlags) {
    // Stored first, so a call before creation just records the flags, and the step finds the new
    // ones when it runs.
    m_nOptionalFlags = nFlags;
    if (m_fExists) {
        CallMethodOnUIThread(&MGLGenericWindow::SetOptionalFlagsStep, nullptr);
    }
}

int MGLGenericWindow::CooperationStep(void* pData) {
    m_nCooperationLevel = *static_cast<int32_t*>(pData);
    // Levels below 3 are windowed, 3 and above full screen. Going from 3 to 4 while already full
    // screen changes nothing but the stored number. On the way down, full screen is left before
    // the windowed styles are applied.
    if (m_nCooperationLevel < 3) {
        if (m_fFullScreen) {
            LeaveFullScreen();
        }
        ApplyWindowStyles(false);
    } else if (!m_fFullScreen) {
        EnterFullScreen();
    }
    return 0;
}

int MGLGenericWindow::ChangeCooperationLevel(int32_t nLevel) {
    if (!m_fExists) {
        return 1;
    }
    if (nLevel == m_nCooperationLevel) {
        return 0;
    }
    return CallMethodOnUIThread(&MGLGenericWindow::CooperationStep, &nLevel);
}

int32_t MGLGenericWindow::GetCooperationLevel() {
    return m_nCooperationLevel;
}

int MGLGenericWindow::DisplaySizeStep(void* pData) {
    // The four values come in the order ChangeDisplaySize packs them: width, height, depth, rate.
    auto* p = static_cast<int32_t*>(pData);
    m_sizeDisplay = MGLWindowSize{p[0], p[1]};
    m_sizeLayout = m_sizeDisplay;
    m_nBitsPerPixel = p[2];
    m_nFrequency = p[3];
    if (m_framework.pProducer != nullptr) {
        m_framework.pProducer->OnDisplaySizeChanged(this, m_sizeDisplay);
    }
    // Full screen is left before the window is fitted and entered again at the end, so the fitting
    // happens in the windowed state and full screen is set up anew for the new size.
    if (m_fFullScreen) {
        LeaveFullScreen();
    }
    if (!m_fDisplay) {
        ApplyLayout();
    }
    FitWindowToDisplay();
    if (m_nCooperationLevel > 2) {
        EnterFullScreen();
    }
    return 0;
}

int MGLGenericWindow::ChangeDisplaySize(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel,
                                        int32_t nFrequency) {
    if (!m_fExists) {
        return 1;
    }
    // All four values must match for the call to be skipped; a new rate alone is enough to run the
    // step.
    if (nWidth == m_sizeDisplay.w && nHeight == m_sizeDisplay.h &&
        nBitsPerPixel == m_nBitsPerPixel && nFrequency == m_nFrequency) {
        return 0;
    }
    int32_t values[4] = {nWidth, nHeight, nBitsPerPixel, nFrequency};
    return CallMethodOnUIThread(&MGLGenericWindow::DisplaySizeStep, values);
}

int MGLGenericWindow::GetDisplaySize(MGLWindowSize& size) {
    if (!m_fExists) {
        return 1;
    }
    size = m_sizeDisplay;
    return 0;
}

int MGLGenericWindow::EnableChangePhysicalMode(bool fEnable) {
    uint8_t fNew = fEnable ? 1 : 0;
    bool fChanged = fNew != m_fChangePhysicalMode;
    m_fChangePhysicalMode = fNew;
    // A physical mode setting matters in full screen, so that state is left and entered again. The
    // detour through level 0 is needed because ChangeCooperationLevel ignores an unchanged level,
    // and the level is saved first because the step overwrites it.
    if (fChanged && m_fExists && m_nCooperationLevel > 2) {
        int32_t nLevel = m_nCooperationLevel;
        ChangeCooperationLevel(0);
        ChangeCooperationLevel(nLevel);
    }
    return 0;
}

int MGLGenericWindow::EnableZBuffer(bool fEnable) {
    if (m_framework.pProducer == nullptr) {
        return 1;
    }
    // The window's thread reads the producer's depth setting as it paints,
    // under the window's lock.
    LockAt(__FILE__, __LINE__, -1);
    const int n = m_framework.pProducer->EnableZBuffer(fEnable);
    Unlock();
    return n;
}

namespace {
// Carries both arguments through the single pointer a UI step takes.
struct StereoModeArgs {
    const char16_t* pwszMethod;
    uint64_t nParam;
};
}  // namespace

// Switches the way stereo pictures are shown, and swaps the producer when needed. A mode the
// current producer supports goes straight to it. For another name a display method is looked up
// and put into a wrapper around the producer, which is created once and then reused. If no such
// method exists, a wrapper left from before is removed.
int MGLGenericWindow::StereoModeStep(void* pData) {
    auto* args = static_cast<StereoModeArgs*>(pData);
    LockAt(__FILE__, __LINE__, -1);
    MGLWindowViewProducer* pProducer = m_framework.pProducer;
    if (pProducer == nullptr) {
        Unlock();
        return 1;
    }
    if (!pProducer->IsSupportedStereoDisplayMode(args->pwszMethod)) {
        auto* pWrapper = vslDynamicCast<MGLWindowDisplayMethodProducer>(pProducer);
        if (MGLWindowDisplayMethod* pMethod = CreateDisplayMethodByName(args->pwszMethod)) {
            if (pWrapper == nullptr) {
                pWrapper = new MGLWindowDisplayMethodProducer(this, pProducer);
                m_framework.pProducer = pWrapper;
                m_framework.fOwned = true;
                // The producer that takes over has not been told the window's sizes yet.
                AnnounceSizes();
            }
            pWrapper->SetDisplayMethod(pMethod);
        } else if (pWrapper != nullptr) {
            // Back to plain presentation: the wrapper goes with its method.
            m_framework.pProducer = pWrapper->ReleaseInner();
            // The inner producer was taken out first, so it stays in use when the wrapper goes.
            delete pWrapper;
            AnnounceSizes();
        }
    }
    // Goes through m_framework and not the local pointer, because the producer may just have been
    // exchanged.
    int result = m_framework.pProducer->SetStereoDisplayMode(this, args->pwszMethod, args->nParam);
    if (result == 0) {
        AnnounceSizes();
    }
    Unlock();
    return result;
}

int MGLGenericWindow::SetStereoDisplayMode(const char16_t* pwszMethod, uint64_t nParam) {
    StereoModeArgs args{pwszMethod, nParam};
    // Without a native window there is no UI thread to go to, so the step runs on the caller's. It
    // takes the lock itself, so both routes are covered.
    if (m_fExists && m_hWnd != nullptr) {
        return CallMethodOnUIThread(&MGLGenericWindow::StereoModeStep, &args);
    }
    return StereoModeStep(&args);
}

bool MGLGenericWindow::IsSupportedStereoDisplayMode(const char16_t* pwszMethod) {
    return m_framework.pProducer != nullptr &&
           m_framework.pProducer->IsSupportedStereoDisplayMode(pwszMethod);
}

int MGLGenericWindow::InitWindowPosition(int32_t x, int32_t y, const MGLWindowSize* pSize) {
    // Nothing moves here; the wish is stored. The flags tell a given value from an unset one,
    // since 0, 0 is a valid position. Without a size the earlier one stays as it was.
    m_ptInitPosition = MGLWindowPoint{x, y};
    m_fInitPosition = 1;
    if (pSize != nullptr) {
        m_sizeInit = *pSize;
        m_fInitSize = 1;
    }
    return 0;
}

int MGLGenericWindow::GetNormalWindowPosition(MGLWindowPoint& pt, MGLWindowSize* pSize) {
    if (!m_fExists) {
        return 1;
    }
    int32_t left, top, right, bottom;
    if (m_nCooperationLevel < 3) {
        MGLWindowRect rect;
        if (!GetWindowRect(rect)) {
            return 1;
        }
        left = rect.x;
        top = rect.y;
        right = rect.x + rect.w;
        bottom = rect.y + rect.h;
    } else {
        // In full screen the present rectangle is not the normal one, so the saved edges are used.
        // They are left, top, right and bottom, not a size: 100 and 900 give a width of 800.
        left = m_rectNormal[0];
        top = m_rectNormal[1];
        right = m_rectNormal[2];
        bottom = m_rectNormal[3];
    }
    pt = MGLWindowPoint{left, top};
    if (pSize != nullptr) {
        *pSize = MGLWindowSize{right - left, bottom - top};
    }
    return 0;
}

int MGLGenericWindow::GetInternalDisplayPosition(MGLWindowRect& rectRender,
                                                 MGLWindowRect& rectDisplay) {
    MGLWindowViewProducer* pProducer = m_framework.pProducer;
    if (!m_fExists || pProducer == nullptr) {
        return 1;
    }
    pProducer->GetViewRect(this, rectDisplay);
    if (!pProducer->GetRenderRect(this, rectRender)) {
        // The client area as last announced to the producer (what its view
        // rectangle was made for); asking the display system instead would
        // wait on the server in the middle of every frame.
        if (m_sizeClient.w > 0 && m_sizeClient.h > 0) {
            // Until a size has been announced both values are zero, and the branch below has to
            // ask the display system after all.
            rectRender = MGLWindowRect{0, 0, m_sizeClient.w, m_sizeClient.h};
        } else if (!GetClientRect(rectRender)) {
            return 1;
        }
    }
    return 0;
}

int MGLGenericWindow::SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor,
                                                 MGLImageObject* pTile, MGLImageObject* pLeft,
                                                 MGLImageObject* pRight, MGLImageObject* pUpper,
                                                 MGLImageObject* pUnder) {
    LockAt(__FILE__, __LINE__, -1);
    m_framework.SetExterior(nFlags, rgbColor, pTile, pLeft, pRight, pUpper, pUnder);
    if (m_fExists) {
        PostUpdate(nullptr);
    }
    Unlock();
    return 1;  // the interface's answer, though it took effect
}

int MGLGenericWindow::LayoutStep(void*) {
    return ApplyLayout();
}

int MGLGenericWindow::SetWindowLayout(uint32_t nLayoutFlags, int32_t x, int32_t y) {
    LockAt(__FILE__, __LINE__, -1);
    m_nLayoutFlags = nLayoutFlags;
    m_ptLayoutOffset = MGLWindowPoint{x, y};
    // The layout starts again from the display size, dropping what an earlier layout made of it.
    m_sizeLayout = m_sizeDisplay;
    // Given up before the call across threads, so that the UI thread can take it without waiting
    // for this one.
    Unlock();
    if (m_fExists) {
        return CallMethodOnUIThread(&MGLGenericWindow::LayoutStep, nullptr);
    }
    return 0;
}

void MGLGenericWindow::ScreenPositionFromClient(MGLWindowVector& v) {
    if (m_framework.pProducer == nullptr || !m_fExists) {
        return;
    }
    // The input is a position in the producer's view, which becomes a client position first and a
    // screen position last. Without a producer or window the vector is left unchanged.
    m_framework.pProducer->ClientFromView(this, v);
    // Rounds to the nearest pixel, halves away from zero: 10.5 becomes 11 and -10.5 becomes -11.
    Platform::WindowPoint pt{static_cast<int32_t>(std::lround(static_cast<float>(v.x))),
                             static_cast<int32_t>(std::lround(static_cast<float>(v.y)))};
    Platform::ClientToScreen(m_hWnd, &pt);
    v = MGLWindowVector{static_cast<double>(pt.x), static_cast<double>(pt.y)};
}

void MGLGenericWindow::ClientPositionFromScreen(MGLWindowVector& v) {
    if (m_framework.pProducer == nullptr || !m_fExists) {
        return;
    }
    // The reverse path of ScreenPositionFromClient: whole screen pixels to client pixels, and from
    // there into the view. The result may be fractional if the producer scales its view.
    Platform::WindowPoint pt{static_cast<int32_t>(std::lround(static_cast<float>(v.x))),
                             static_cast<int32_t>(std::lround(static_cast<float>(v.y)))};
    Platform::ScreenToClient(m_hWnd, &pt);
    v = MGLWindowVector{static_cast<double>(pt.x), static_cast<double>(pt.y)};
    m_framework.pProducer->ViewFromClient(this, v);
}

// The rectangle is not used; a request covers the whole window.
int MGLGenericWindow::PostUpdate(const MGLWindowRect*) {
    if (!m_fExists || m_hWnd == nullptr) {
        return 1;
    }
    // A layered window gets its paint message posted directly instead of having its area
    // invalidated.
    if (m_fLayered) {
        Platform::PostNativeMessage(m_hWnd, Platform::kWmPaint, 0, 0);
    } else {
        Platform::InvalidateNativeWindow(m_hWnd);
    }
    return 0;
}

bool MGLGenericWindow::IsWindowActive() {
    return m_fActive && m_fExists;
}

int MGLGenericWindow::SetWindowCaption(const char16_t* pwszCaption) {
    if (!m_fExists) {
        return 1;
    }
    // The text is converted under the lock and handed over after it, so the global lock is not
    // held while the display system works.
    std::string text;
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        m_strCaption = SSystem::SString(pwszCaption != nullptr ? pwszCaption : u"");
        text = WindowTextToUtf8(m_strCaption.GetText());
    }
    Platform::SetNativeWindowTitle(m_hWnd, text);
    return 0;
}

int MGLGenericWindow::ShowCursor(bool fShow) {
    // Just recorded here; SetCursor hands the flag on together with the cursor's name.
    m_fShowCursor = fShow ? 1 : 0;
    return 0;
}

bool MGLGenericWindow::IsShowCursor() {
    return m_fShowCursor != 0;
}

int MGLGenericWindow::SetCursor(const char16_t* pwszName) {
    SSystem::SString name(pwszName != nullptr ? pwszName : u"IDC_ARROW");
    // Null stands for the arrow, and a name already in use ends the call before a resource is
    // loaded.
    if (name == m_strCursor) {
        return 0;
    }
    std::string narrow = WindowTextToUtf8(name.GetText());
    // A cursor resource of the program's image, a name of the table, else
    // the system arrow.
    Platform::WindowCursorImage resource;
    // The image must be registered under its name before that name is given to the window.
    if (mglLoadResourceCursor(narrow, &resource)) {
        Platform::RegisterNativeCursorImage(narrow, resource);
    }
    std::string shown = mglShownCursorName(narrow);
    if (m_hWnd != nullptr) {
        Platform::SetNativeWindowCursor(m_hWnd, shown, m_fShowCursor != 0);
    }
    // Remembered under the caller's name, not the one shown, so the comparison above works on what
    // was asked for. It is kept without a native window as well.
    m_strCursor = name;
    return 0;
}

// Without a window the position is taken as a screen position; with one it is a view position and
// is converted. GetCursorPosition follows the same rule in the other direction.
int MGLGenericWindow::MoveCursorPosition(int32_t x, int32_t y, int32_t) {
    if (!m_fExists) {
        Platform::SetScreenCursorPosition(Platform::WindowPoint{x, y});
        return 0;
    }
    MGLWindowVector v{static_cast<double>(x), static_cast<double>(y)};
    ScreenPositionFromClient(v);
    Platform::SetScreenCursorPosition(
        Platform::WindowPoint{static_cast<int32_t>(std::lround(static_cast<float>(v.x))),
                              static_cast<int32_t>(std::lround(static_cast<float>(v.y)))});
    return 0;
}

int MGLGenericWindow::GetCursorPosition(MGLWindowPoint& pt, int32_t) {
    Platform::WindowPoint screen;
    Platform::GetScreenCursorPosition(&screen);
    if (!m_fExists) {
        pt = MGLWindowPoint{screen.x, screen.y};
        return 0;
    }
    MGLWindowVector v{static_cast<double>(screen.x), static_cast<double>(screen.y)};
    ClientPositionFromScreen(v);
    pt = MGLWindowPoint{static_cast<int32_t>(std::lround(static_cast<float>(v.x))),
                        static_cast<int32_t>(std::lround(static_cast<float>(v.y)))};
    return 0;
}

// The monitor is looked up on each call, so a window that has moved reports the rate of its new
// monitor. Zero means no window, no monitor or an unknown rate.
uint32_t MGLGenericWindow::GetMonitorFrequency() {
    MGLWindowRect rect;
    if (!m_fExists || !GetWindowRect(rect)) {
        return 0;
    }
    SSystem::SString name;
    if (m_displayMode.GetMonitorName(rect, name, nullptr) == nullptr) {
        return 0;
    }
    return m_displayMode.GetMonitorFrequency(name.GetText());
}

int MGLGenericWindow::AttachMenu(MGLWindowMenu* pMenu) {
    // The pointer is exchanged under the global lock, and SetWindow is called once it is free
    // again. Null detaches the menu and takes the bar off the native window.
    MGLWindowMenu* pPrevious;
    {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        pPrevious = m_pMenu;
        m_pMenu = pMenu;
    }
    if (pMenu != nullptr) {
        pMenu->SetWindow(this);
    } else if (pPrevious != nullptr) {
        SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
        pPrevious->m_refWindow.SetObject(nullptr);
    }
    // The service shows the bar above the client area.
    if (m_hWnd != nullptr) {
        Platform::SetNativeWindowMenu(m_hWnd, pMenu != nullptr ? pMenu->GetMenuHandle() : nullptr);
    }
    return 0;
}

int MGLGenericWindow::CaptureMouse() {
    if (!m_fExists) {
        return 1;
    }
    Platform::SetNativeWindowCapture(m_hWnd, true);
    return 0;
}

int MGLGenericWindow::ReleaseMouse() {
    if (!m_fExists) {
        return 1;
    }
    // From another thread the release is only queued, so the capture may still hold when this
    // returns.
    if (Platform::GetNativeWindowThreadId(m_hWnd) == Platform::GetCurrentThreadId()) {
        Platform::SetNativeWindowCapture(m_hWnd, false);
        return 0;
    }
    return PostUIThread(new ReleaseMouseProcedure(m_hWnd));
}

// Drawing into the window outside its frames (a movie player showing its
// picture itself): the producer's paint context over its display image,
// which ReleaseRenderContext finishes and shows at once. The caller holds
// the window lock for the pair, as for every use of the producer.
MGLRenderContext* MGLGenericWindow::GetRenderContext(uint32_t) {
    MGLWindowViewProducer* pProducer = m_framework.pProducer;
    if (pProducer == nullptr || !m_fExists || m_hWnd == nullptr) {
        return nullptr;
    }
    return pProducer->BeginPaint(this, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MGLGenericWindow::ReleaseRenderContext(MGLRenderContext* pContext) {
    MGLWindowViewProducer* pProducer = m_framework.pProducer;
    // A null context, which GetRenderContext gives without a producer or window, is accepted and
    // ignored.
    if (pProducer == nullptr || pContext == nullptr) {
        return;
    }
    pProducer->EndPaint(this, pContext, 0);
    pProducer->Present(this, true, 0);
}

VSLObject* MGLGenericWindow::GetRenderDevice() {
    return m_framework.pProducer != nullptr ? m_framework.pProducer->GetRenderDevice() : nullptr;
}

// The answer 0 means the lock was taken, as PostRenderingThread tests it; a timeout of -1 waits
// without limit. Each successful call needs its own Unlock.
uint32_t MGLGenericWindow::Lock(int64_t nTimeout) {
    return LockMutex(m_pLock, nTimeout);
}
// The file and line are accepted but not used, so this behaves just like Lock.
uint32_t MGLGenericWindow::LockAt(const char*, int, int64_t nTimeout) {
    return LockMutex(m_pLock, nTimeout);
}
uint32_t MGLGenericWindow::Unlock() {
    m_pLock->Release();
    return 0;
}
// Returns how many levels the thread gave up, and RestoreLock must get that same number back. A
// lock held twice gives 2 and is taken twice again, so the outer Unlock calls still match.
uint32_t MGLGenericWindow::ReleaseLockAll() {
    return m_pLock->ReleaseAll();
}
uint32_t MGLGenericWindow::RestoreLock(uint32_t nLevels) {
    return static_cast<uint32_t>(m_pLock->Reacquire(nLevels));
}
int32_t MGLGenericWindow::GetLockDepth() {
    return LockDepthOf(m_pLock);
}
void* MGLGenericWindow::GetWindowHandle() {
    return m_hWnd;
}

}  // namespace MirelGL
