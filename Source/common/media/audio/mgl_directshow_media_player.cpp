/*
 * Plays movies through the audio player's graph and puts the graph's own video window inside an
 * MGLAbstractWindow. While a view is set, opening, starting and placing go through RunOnUIThread,
 * which posts a UISyncProcedure and waits for it; without a view, Open and Play run on the
 * caller's thread. m_viewMutex guards the view, its rectangle and the list of windows in use, so
 * SetVideoView can wait until an old window is free. The event thread repeats the placement and
 * tells the listener about frames and the end.
 */
#include "common/media/audio/mgl_directshow_media_player.h"

#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_tick_count.h"

namespace MirelGL {

// The class reaches MGLAudioPlayerInterface through both bases, so it holds two separate copies of
// it. Conversions to that interface must name one base, and calls through either copy must end in
// the same code.
VSL_IMPLEMENT_DYNAMIC(MGLDirectShowMediaPlayer, "MGLDirectShowMediaPlayer", MGLMediaPlayerInterface,
                      MGLDirectShowAudioPlayer)

// ---- the procedure carried to the UI thread

MGLDirectShowMediaPlayer::UISyncProcedure::UISyncProcedure(MGLDirectShowMediaPlayer* pTarget,
                                                           Operation op)
    : m_pTarget(pTarget), m_op(op) {
    m_evDone.Create(false);
}

MGLDirectShowMediaPlayer::UISyncProcedure::~UISyncProcedure() {
    m_evDone.Close();
}

// Runs on the UI thread. The result is stored before OnEnd signals, so the waiting caller reads a
// finished value.
uint32_t MGLDirectShowMediaPlayer::UISyncProcedure::Run() {
    m_nResult = int32_t((m_pTarget->*m_op)());
    return 0;
}

void MGLDirectShowMediaPlayer::UISyncProcedure::OnEnd() {
    // The signal comes before the release, because the release may delete this object together
    // with the event.
    m_evDone.SetSignal();
    Release();  // the UI thread's share
}

void MGLDirectShowMediaPlayer::UISyncProcedure::Release() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last share.
    // Either the caller or the UI thread may be the one that deletes.
    if (m_nRefs.fetch_sub(1) == 1) {
        delete this;
    }
}

// ---- player

MGLDirectShowMediaPlayer::MGLDirectShowMediaPlayer() = default;

// The base destructor would reach only the audio player's Close, so m_pBasicVideo has to be
// released from here.
MGLDirectShowMediaPlayer::~MGLDirectShowMediaPlayer() {
    Close();
    m_strRequested.FreeBuffer();
}

// Each non-null result is noted as one use and needs one GiveBackView; the same window can be
// listed several times. The rectangle is copied under the same lock, so it belongs to the window
// returned.
MGLAbstractWindow* MGLDirectShowMediaPlayer::TakeView(MGLVideoRect* pRect) {
    std::lock_guard<std::mutex> lock(m_viewMutex);
    if (pRect != nullptr) {
        *pRect = m_rectVideo;
    }
    if (m_pWindow != nullptr) {
        m_viewsInUse.push_back(m_pWindow);
    }
    return m_pWindow;
}

// Removes a single entry, since other threads may still use the same window. Null is accepted, so
// callers can hand back whatever TakeView gave them.
void MGLDirectShowMediaPlayer::GiveBackView(MGLAbstractWindow* pWindow) {
    if (pWindow == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_viewMutex);
    for (size_t i = 0; i < m_viewsInUse.size(); ++i) {
        if (m_viewsInUse[i] == pWindow) {
            m_viewsInUse.erase(m_viewsInUse.begin() + ptrdiff_t(i));
            break;
        }
    }
    m_viewGivenBack.notify_all();
}

// The answer may be out of date once the lock is dropped. RunOnUIThread therefore takes the view
// again and returns 1 if it has gone.
bool MGLDirectShowMediaPlayer::HasView() {
    std::lock_guard<std::mutex> lock(m_viewMutex);
    return m_pWindow != nullptr;
}

// Runs op on the view's UI thread and returns its result, or 1 if there is no view, the post fails
// or the UI thread has ended.
intptr_t MGLDirectShowMediaPlayer::RunOnUIThread(UISyncProcedure::Operation op) {
    MGLAbstractWindow* pWindow = TakeView();
    if (pWindow == nullptr) {
        return 1;
    }
    auto* pCall = new UISyncProcedure(this, op);
    // Taken before posting, because the UI thread may run the call and drop its share before
    // PostUIThread returns.
    pCall->AddRef();  // the UI thread's share
    const bool bPosted = pWindow->PostUIThread(pCall) == 0;
    // Given back before the wait, so that SetVideoView is not held up by a call that is still
    // queued.
    GiveBackView(pWindow);
    if (!bPosted) {
        // Nothing was queued, so OnEnd will not run and both shares are dropped here.
        pCall->Release();
        pCall->Release();
        return 1;
    }
    // The caller may hold the mutex several levels deep while the operation needs it on the UI
    // thread, as PlayOnUIThread does. Keeping even one level would block both threads. The count
    // restores the same depth afterwards.
    const uint32_t nLevels = SSystem::g_mutexGlobal->ReleaseAll();
    bool bDone = false;
    for (;;) {
        if (pCall->m_evDone.Wait(100) == SSystem::SWAIT_SIGNALED) {
            bDone = true;
            break;
        }
        // A window whose UI thread has ended will never run it. The window is
        // asked only while it is still the view: one that was let go may be
        // gone, and its UI thread runs or drops the call when it ends.
        MGLAbstractWindow* pView = TakeView();
        const bool bEnded = pView == pWindow && pView->GetWindowHandle() == nullptr;
        GiveBackView(pView);
        if (bEnded) {
            break;
        }
    }
    SSystem::g_mutexGlobal->Reacquire(nLevels);
    const intptr_t result = bDone ? intptr_t(pCall->m_nResult.load()) : 1;
    // If the wait was given up, the UI thread's share keeps the object alive for a call that is
    // still queued.
    pCall->Release();
    return result;
}

// An operation takes no arguments, so the path and opener arrive through m_strRequested and
// m_pOpener. The base Open calls the virtual Close, which releases the m_pBasicVideo of the
// previous file.
intptr_t MGLDirectShowMediaPlayer::OpenGraph() {
    SSystem::SString path;
    path.Assign(m_strRequested);
    const intptr_t r = MGLDirectShowAudioPlayer::Open(path.GetText(), 0, m_pOpener);
    if (r == 0 && m_pGraph != nullptr) {
        // Optional: without it the file still plays and GetVideoSize returns 1.
        if (FAILED(m_pGraph->QueryInterface(IID_IBasicVideo,
                                            reinterpret_cast<void**>(&m_pBasicVideo)))) {
            m_pBasicVideo = nullptr;
        }
        // The graph hands out its video window once a video renderer is in
        // it, which is after the file was rendered.
        if (m_pVideoWindow == nullptr &&
            SUCCEEDED(m_pGraph->QueryInterface(IID_IVideoWindow,
                                               reinterpret_cast<void**>(&m_pVideoWindow))) &&
            m_pVideoWindow != nullptr) {
            m_pVideoWindow->put_AutoShow(OAFALSE);
            m_pVideoWindow->put_Visible(OAFALSE);
        } else if (m_pVideoWindow == nullptr) {
            m_pVideoWindow = nullptr;
        }
    }
    return r;
}

// With a view the graph is built on the UI thread, because a window belongs to the thread that
// creates it and gets its messages there. A null path is stored as empty text.
intptr_t MGLDirectShowMediaPlayer::Open(const char16_t* pwszPath, uint64_t,
                                        SSystem::SFileOpener* pOpener) {
    m_strRequested.AssignText(pwszPath != nullptr ? pwszPath : u"");
    m_pOpener = pOpener;
    if (!HasView()) {
        return OpenGraph();
    }
    return RunOnUIThread(&MGLDirectShowMediaPlayer::OpenGraph);
}

intptr_t MGLDirectShowMediaPlayer::Open(SSystem::SFileInterface* pFile, bool bDelete,
                                        uint64_t nFlags) {
    // The base form extracts the path and calls the virtual path form, so this also ends up in the
    // Open above and fills m_strRequested.
    return MGLDirectShowAudioPlayer::Open(pFile, bDelete, nFlags);
}

// Opens the requested path again. The view, the listener and the loop settings are not passed on.
MGLAudioPlayerInterface* MGLDirectShowMediaPlayer::ClonePlayer() {
    auto* pClone = new MGLDirectShowMediaPlayer();
    if (!m_strRequested.IsEmpty()) {
        pClone->Open(m_strRequested.GetText(), 0, nullptr);
    }
    return static_cast<MGLMediaPlayerInterface*>(pClone);
}

intptr_t MGLDirectShowMediaPlayer::Close() {
    // Checked first so that a refused Close leaves m_pBasicVideo in place.
    if (m_bThreadRunning != 0 && SSystem::SThread::GetCurrentThread() == &m_thread) {
        return MGLDirectShowAudioPlayer::Close();  // refused on the event thread
    }
    if (m_pBasicVideo != nullptr) {
        m_pBasicVideo->Release();
        m_pBasicVideo = nullptr;
    }
    return MGLDirectShowAudioPlayer::Close();
}

intptr_t MGLDirectShowMediaPlayer::PlayOnUIThread() {
    // Placed before the graph runs, so the first picture appears inside the view.
    PlaceVideoWindow();
    if (m_pMediaControl == nullptr) {
        return 1;
    }
    if (m_bLoop != 0) {
        StartEventThread();
    }
    {
        SSystem::g_mutexGlobal->Wait(-1);
        m_pMediaControl->Run();
        m_bPlaying = 1;
        SSystem::g_mutexGlobal->Release();
    }
    // Started even without a loop, unlike in the audio player, because the thread also repeats the
    // placement, tells the listener and reports the end.
    if (m_bThreadRunning == 0 || m_thread.Wait(0) == SSystem::SWAIT_SIGNALED) {
        StartEventThread();
    }
    return 0;
}

intptr_t MGLDirectShowMediaPlayer::Play(uint64_t nFlags) {
    if (!HasView()) {
        return MGLDirectShowAudioPlayer::Play(nFlags);
    }
    return RunOnUIThread(&MGLDirectShowMediaPlayer::PlayOnUIThread);
}

// This and the plain forwards below are needed because an override in the audio player does not
// implement the separate copy of the interface inherited through MGLMediaPlayerInterface.
intptr_t MGLDirectShowMediaPlayer::Stop() {
    return MGLDirectShowAudioPlayer::Stop();
}
intptr_t MGLDirectShowMediaPlayer::SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) {
    return MGLDirectShowAudioPlayer::SetLoop(bLoop, nStart, nEnd);
}
intptr_t MGLDirectShowMediaPlayer::Pause() {
    return MGLDirectShowAudioPlayer::Pause();
}
intptr_t MGLDirectShowMediaPlayer::Restart() {
    return MGLDirectShowAudioPlayer::Restart();
}
intptr_t MGLDirectShowMediaPlayer::GetVolume(float* pVolumes, uint32_t nCount) {
    return MGLDirectShowAudioPlayer::GetVolume(pVolumes, nCount);
}
intptr_t MGLDirectShowMediaPlayer::SetVolume(const float* pVolumes, uint32_t nCount) {
    return MGLDirectShowAudioPlayer::SetVolume(pVolumes, nCount);
}
bool MGLDirectShowMediaPlayer::IsPlaying() {
    return MGLDirectShowAudioPlayer::IsPlaying();
}
bool MGLDirectShowMediaPlayer::IsPaused() {
    return MGLDirectShowAudioPlayer::IsPaused();
}
uint32_t MGLDirectShowMediaPlayer::GetSampleFrequency() {
    return MGLDirectShowAudioPlayer::GetSampleFrequency();
}
int64_t MGLDirectShowMediaPlayer::GetTotalLength() {
    return MGLDirectShowAudioPlayer::GetTotalLength();
}
int64_t MGLDirectShowMediaPlayer::GetPosition() {
    return MGLDirectShowAudioPlayer::GetPosition();
}
void MGLDirectShowMediaPlayer::SeekPosition(int64_t nPosition) {
    MGLDirectShowAudioPlayer::SeekPosition(nPosition);
}

// A dimension that cannot be read becomes 0 while the result is still 0, so callers should check
// the size too.
intptr_t MGLDirectShowMediaPlayer::GetVideoSize(MGLVideoSize& size) {
    if (m_pBasicVideo == nullptr) {
        return 1;
    }
    LONG w = 0, h = 0;
    if (FAILED(m_pBasicVideo->get_VideoWidth(&w))) {
        w = 0;
    }
    if (FAILED(m_pBasicVideo->get_VideoHeight(&h))) {
        h = 0;
    }
    size.w = w;
    size.h = h;
    return 0;
}

// Can be repeated at any time with the same outcome. Having no view or no video window is not an
// error and gives 0.
intptr_t MGLDirectShowMediaPlayer::PlaceVideoWindow() {
    MGLVideoRect r;
    MGLAbstractWindow* pWindow = TakeView(&r);
    if (pWindow == nullptr || m_pVideoWindow == nullptr) {
        GiveBackView(pWindow);
        return 0;
    }
    const OAHWND h = reinterpret_cast<OAHWND>(pWindow->GetWindowHandle());
    // With an owner set, the window's position counts from the owner's client area. The drain
    // passes its mouse and keyboard messages to the same window.
    m_pVideoWindow->put_Owner(h);
    m_pVideoWindow->put_MessageDrain(h);
    m_pVideoWindow->put_WindowStyle(kVideoWindowStyle);
    MGLWindowSize screen;
    MGLWindowRect render, view;
    // The rectangle is used unchanged when the view covers the whole display or its geometry
    // cannot be read. The checks for positive sizes also keep the divisions below from dividing by
    // zero.
    LONG x = r.x, y = r.y, w = r.w, hgt = r.h;
    if (pWindow->GetDisplaySize(screen) == 0 &&
        pWindow->GetInternalDisplayPosition(render, view) == 0 && screen.w > 0 && screen.h > 0 &&
        !(view.x == 0 && view.y == 0 && view.w == screen.w && view.h == screen.h)) {
        // Product first, as 32-bit values; the product is formed in 64 bits
        // so that a large view cannot overflow it.
        x = r.x + view.x;
        y = r.y + view.y;
        // A width of 640 on a 1280 wide display with a 1920 wide view gives 640 * 1920 / 1280 =
        // 960. Dividing first would cut 1.5 down to 1 and leave 640.
        w = LONG(int64_t(r.w) * view.w / screen.w);
        hgt = LONG(int64_t(r.h) * view.h / screen.h);
    }
    // pWindow must not be touched after this, since SetVideoView may now return and its caller may
    // destroy the window.
    GiveBackView(pWindow);
    m_pVideoWindow->SetWindowPosition(x, y, w, hgt);
    m_pVideoWindow->put_Visible(OATRUE);
    m_pVideoWindow->put_WindowState(5);  // shown
    return 0;
}

intptr_t MGLDirectShowMediaPlayer::SetVideoView(MGLAbstractWindow* pWindow,
                                                const MGLVideoRect& rect, int64_t) {
    {
        // A window let go may be destroyed as soon as this returns: wait
        // until no thread of the player uses it (no use waits for anything
        // while it holds the window), with g_mutexGlobal given back meanwhile
        // (the UI thread may need it to finish a placement).
        std::unique_lock<std::mutex> lock(m_viewMutex);
        // The new view is stored before the wait, so TakeView stops handing out the old window and
        // its uses can only run out.
        MGLAbstractWindow* pOld = m_pWindow;
        m_pWindow = pWindow;
        m_rectVideo = rect;
        auto inUse = [&] {
            for (MGLAbstractWindow* p : m_viewsInUse) {
                if (p == pOld) {
                    return true;
                }
            }
            return false;
        };
        if (pOld != nullptr && pOld != pWindow && inUse()) {
            lock.unlock();
            const uint32_t nLevels = SSystem::g_mutexGlobal->ReleaseAll();
            lock.lock();
            m_viewGivenBack.wait(lock, [&] { return !inUse(); });
            // Unlocked before the global mutex is taken back: a thread holding that mutex may be
            // waiting for m_viewMutex in TakeView, and each would then block the other.
            lock.unlock();
            SSystem::g_mutexGlobal->Reacquire(nLevels);
        }
    }
    // The view is just remembered when no graph window exists yet; Play places it later.
    if (m_pVideoWindow == nullptr) {
        return 0;
    }
    if (pWindow == nullptr) {
        m_pVideoWindow->put_Visible(OAFALSE);
        return 0;
    }
    return RunOnUIThread(&MGLDirectShowMediaPlayer::PlaceVideoWindow) == 0 ? 0 : 1;
}

// Paints nothing itself, as the graph draws into its own window. It stores the new rectangle and
// moves that window there.
intptr_t MGLDirectShowMediaPlayer::DrawVideo(MGLPaintContextInterface*, const MGLVideoRect& rect,
                                             int32_t, int32_t) {
    if (m_pVideoWindow == nullptr) {
        return 1;
    }
    {
        // The lock ends before RunOnUIThread, which locks m_viewMutex again in TakeView; a
        // std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(m_viewMutex);
        if (m_pWindow == nullptr) {
            return 1;
        }
        m_rectVideo = rect;
    }
    return RunOnUIThread(&MGLDirectShowMediaPlayer::PlaceVideoWindow) == 0 ? 0 : 1;
}

MGLMediaPlayerFrameNotification* MGLDirectShowMediaPlayer::SetNotificationListener(
    MGLMediaPlayerFrameNotification* pListener) {
    // The event thread tells the listener under the process-wide mutex: a
    // listener taken away is not told after this returns.
    SSystem::g_mutexGlobal->Wait(-1);
    MGLMediaPlayerFrameNotification* pPrevious = m_pListener;
    m_pListener = pListener;
    SSystem::g_mutexGlobal->Release();
    return pPrevious;
}

uint32_t MGLDirectShowMediaPlayer::Run() {
    // Counts from the thread's start, since PlayOnUIThread has just placed the window.
    m_nLastPlacement = vslGetTickCount64();
    return MGLDirectShowAudioPlayer::Run();
}

bool MGLDirectShowMediaPlayer::PollEvents() {
    const uint64_t now = vslGetTickCount64();
    // Signed, so a clock that seems to run backwards gives a negative value and no placement.
    const int64_t since = int64_t(now - m_nLastPlacement);
    if (since >= 0 && since > int64_t(kPlacementIntervalMs) && m_pVideoWindow != nullptr &&
        HasView()) {
        RunOnUIThread(&MGLDirectShowMediaPlayer::PlaceVideoWindow);
        // Read again after the placement, because waiting for the UI thread may take long and the
        // interval should start from its end.
        m_nLastPlacement = vslGetTickCount64();
    }
    SSystem::g_mutexGlobal->Wait(-1);
    // Told once per poll, about every 33 ms, whether or not the picture has changed. The mutex is
    // held during the call, so a listener must not wait for a thread that needs it.
    if (MGLMediaPlayerFrameNotification* pListener = m_pListener) {
        pListener->OnFrameReady(static_cast<MGLMediaPlayerInterface*>(this));
    }
    SSystem::g_mutexGlobal->Release();
    return MGLDirectShowAudioPlayer::PollEvents();
}

// Needs no lock of its own because PollEvents in the base calls it with the mutex held. It is told
// at each loop pass, not just at the final stop, and a Close from the listener is refused here.
void MGLDirectShowMediaPlayer::OnStreamEnd() {
    if (MGLMediaPlayerFrameNotification* pListener = m_pListener) {
        pListener->OnPlaybackEnd(static_cast<MGLMediaPlayerInterface*>(this));
    }
}

}  // namespace MirelGL
