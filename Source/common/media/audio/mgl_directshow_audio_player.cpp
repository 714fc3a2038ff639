/*
 * Plays a sound file by giving its path to a DirectShow filter graph and steering the graph
 * through its COM interfaces. Open builds the graph and collects the interfaces, and the other
 * methods check the one they need and report 1, or 0 for lengths, when it is absent. A looping
 * player also has an event thread, in which Run calls PollEvents until Close signals m_evStop or
 * playback ends. Without a loop, IsPlaying finds the end by reading the graph's event queue
 * itself. The two threads share the graph and loop settings under SSystem::g_mutexGlobal.
 */
#include "common/media/audio/mgl_directshow_audio_player.h"

#include <algorithm>

#include "common/media/audio/mgl_sound_player.h"
#include "common/system/s_file.h"
#include "platform/core/debug_output.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLDirectShowAudioPlayer, "MGLDirectShowAudioPlayer", MGLAudioPlayerInterface)

namespace {

// Holds one level of the process-wide mutex.
class GlobalLockHold {
public:
    // The wait has no time limit. The mutex must let one thread take several levels, since
    // PollEvents holds one while SeekPosition takes another.
    GlobalLockHold() { SSystem::g_mutexGlobal->Wait(-1); }
    ~GlobalLockHold() { Release(); }
    // Can be called early, as PollEvents does; the flag then keeps the destructor from giving back
    // a second level that belongs to someone else.
    void Release() {
        if (m_bHeld) {
            SSystem::g_mutexGlobal->Release();
            m_bHeld = false;
        }
    }

private:
    bool m_bHeld = true;
};

// Clearing the pointer lets Close run again on a player that is already closed, and makes the null
// checks elsewhere mean "no graph".
template <class T>
void ReleaseInterface(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

}  // namespace

MGLDirectShowAudioPlayer::MGLDirectShowAudioPlayer() = default;

// During destruction the virtual call reaches this class's Close, so a derived class has to
// release its own interfaces in its own destructor. The event is closed again because
// StartEventThread creates it before the thread begins: if the thread fails to begin, Close sees
// no running thread and skips the event.
MGLDirectShowAudioPlayer::~MGLDirectShowAudioPlayer() {
    Close();
    m_evStop.Close();
}

// The flags are ignored. The graph and its media control are required; the video window, audio,
// position and event interfaces are optional and stay null when the graph lacks them. COM must
// already be initialised on the calling thread.
intptr_t MGLDirectShowAudioPlayer::Open(const char16_t* pwszPath, uint64_t,
                                        SSystem::SFileOpener* pOpener) {
    Close();
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr,
                                CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&m_pGraph))) ||
        m_pGraph == nullptr) {
        m_pGraph = nullptr;
        return 1;
    }
    if (FAILED(m_pGraph->QueryInterface(IID_IMediaControl,
                                        reinterpret_cast<void**>(&m_pMediaControl)))) {
        m_pMediaControl = nullptr;
        return 1;
    }
    if (FAILED(m_pGraph->QueryInterface(IID_IVideoWindow,
                                        reinterpret_cast<void**>(&m_pVideoWindow)))) {
        m_pVideoWindow = nullptr;
    }
    if (FAILED(
            m_pGraph->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&m_pBasicAudio)))) {
        m_pBasicAudio = nullptr;
    }
    if (FAILED(m_pGraph->QueryInterface(IID_IMediaPosition,
                                        reinterpret_cast<void**>(&m_pMediaPosition)))) {
        m_pMediaPosition = nullptr;
    }
    if (FAILED(
            m_pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&m_pMediaEvent)))) {
        m_pMediaEvent = nullptr;
    }
    if (SSystem::vslGetFullPath(m_strPath, pwszPath) != 0) {
        // Not a plain file: only an opener's plain file has a path to hand on.
        SSystem::SFileInterface* pFile = pOpener != nullptr ? pOpener->NewOpen(pwszPath, 0x12)
                                                            : SSystem::vslOpenFile(pwszPath, 0x12);
        // The file is opened just to learn its path, since the graph opens the file again by name.
        // Any other kind of stream gives null here and is refused.
        SSystem::SFile* pPlain = vslDynamicCast<SSystem::SFile>(pFile);
        if (pPlain == nullptr) {
            delete pFile;
            Close();
            return 1;
        }
        m_strPath.Assign(pPlain->GetPath());
        delete pFile;
    }
    // The test is for S_OK and not SUCCEEDED, so a partial success, such as a file with one stream
    // that could not be rendered, also counts as failure.
    if (m_pGraph->RenderFile(m_strPath.GetText(), nullptr) != S_OK) {
        Close();
        return 1;
    }
    // A file with pictures would otherwise pop up a window of its own when the graph runs.
    if (m_pVideoWindow != nullptr) {
        m_pVideoWindow->put_AutoShow(OAFALSE);
        m_pVideoWindow->put_Visible(OAFALSE);
    }
    return 0;
}

// Only the path of a plain file is used, so the stream can be deleted at once. When opening fails
// the caller still owns pFile, even with bDelete set. The inner Open is virtual: in a derived
// player it lands in that player's path form.
intptr_t MGLDirectShowAudioPlayer::Open(SSystem::SFileInterface* pFile, bool bDelete,
                                        uint64_t nFlags) {
    SSystem::SFile* pPlain = vslDynamicCast<SSystem::SFile>(pFile);
    if (pPlain == nullptr) {
        return 1;
    }
    const SSystem::SString path(pPlain->GetPath());
    const intptr_t r = Open(path.GetText(), nFlags, nullptr);
    if (r == 0 && bDelete) {
        delete pFile;
    }
    return r;
}

// The clone reopens the full path and starts with default loop settings and volume. It is returned
// even if its Open fails or this player has nothing open.
MGLAudioPlayerInterface* MGLDirectShowAudioPlayer::ClonePlayer() {
    auto* pClone = new MGLDirectShowAudioPlayer();
    if (!m_strPath.IsEmpty()) {
        pClone->Open(m_strPath.GetText(), 0, nullptr);
    }
    return pClone;
}

// The thread is ended before the interfaces are released because PollEvents uses them. The caller
// must not hold g_mutexGlobal here: the thread may need it to finish a poll before it sees the
// stop signal, and this wait has no limit.
intptr_t MGLDirectShowAudioPlayer::Close() {
    if (m_bThreadRunning != 0) {
        // A listener on the event thread would wait here for itself.
        if (SSystem::SThread::GetCurrentThread() == &m_thread) {
            Platform::DebugOutput(
                "MGLDirectShowAudioPlayer::Close: refused on its own event thread\n");
            return 1;
        }
        m_evStop.SetSignal();
        m_thread.Wait(-1);
        m_thread.Close();
        m_evStop.Close();
        m_bThreadRunning = 0;
    }
    ReleaseInterface(m_pMediaEvent);
    ReleaseInterface(m_pVideoWindow);
    ReleaseInterface(m_pBasicAudio);
    ReleaseInterface(m_pMediaPosition);
    ReleaseInterface(m_pMediaControl);
    ReleaseInterface(m_pGraph);
    m_strPath.FreeBuffer();
    return 0;
}

// Without a loop no thread is started, and IsPlaying notices the end. Run may answer S_FALSE while
// the graph is still getting ready, which FAILED lets pass as success.
intptr_t MGLDirectShowAudioPlayer::Play(uint64_t) {
    if (m_pMediaControl == nullptr) {
        return 1;
    }
    if (m_bLoop != 0) {
        StartEventThread();
    }
    GlobalLockHold lock;
    // A graph that cannot run is not playing.
    if (FAILED(m_pMediaControl->Run())) {
        m_bPlaying = 0;
        return 1;
    }
    m_bPlaying = 1;
    return 0;
}

// Leaves the event thread alone; Close ends it, or PollEvents does at the end of an unlooped
// playback.
intptr_t MGLDirectShowAudioPlayer::Stop() {
    if (m_pMediaControl == nullptr) {
        return 1;
    }
    GlobalLockHold lock;
    m_pMediaControl->Stop();
    m_bPlaying = 0;
    return 0;
}

// Loop points are milliseconds and the graph wants seconds. With a duration of 3.2 s, nEnd 2000
// stops at 2.0 and nEnd 5000 is held to 3.2; zero or -1 means the whole duration. The stop time is
// set even when bLoop is false.
intptr_t MGLDirectShowAudioPlayer::SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) {
    {
        GlobalLockHold lock;
        m_bLoop = bLoop ? 1 : 0;
        m_nLoopStart = nStart;
        m_nLoopEnd = nEnd;
        REFTIME duration = 0;
        if (m_pMediaPosition != nullptr && SUCCEEDED(m_pMediaPosition->get_Duration(&duration))) {
            const REFTIME stop = nEnd > 0 ? std::min(double(nEnd) / 1000.0, duration) : duration;
            m_pMediaPosition->put_StopTime(stop);
        }
    }
    // Play starts the thread only when the loop is already set, so a loop switched on during
    // playback has to start it here.
    if (m_bPlaying != 0 && m_bLoop != 0) {
        StartEventThread();
    }
    return 0;
}

// m_bPlaying is left as it is, so a paused player still reports that it is playing.
intptr_t MGLDirectShowAudioPlayer::Pause() {
    if (m_pMediaControl == nullptr) {
        return 1;
    }
    GlobalLockHold lock;
    m_pMediaControl->Pause();
    m_bPaused = 1;
    return 0;
}

// Resumes from the current position; nothing is rewound.
intptr_t MGLDirectShowAudioPlayer::Restart() {
    if (m_pMediaControl == nullptr) {
        return 1;
    }
    GlobalLockHold lock;
    m_pMediaControl->Run();
    m_bPaused = 0;
    return 0;
}

intptr_t MGLDirectShowAudioPlayer::GetVolume(float* pVolumes, uint32_t nCount) {
    return GetGraphVolume(m_pBasicAudio, pVolumes, nCount);
}

intptr_t MGLDirectShowAudioPlayer::SetVolume(const float* pVolumes, uint32_t nCount) {
    return SetGraphVolume(m_pBasicAudio, pVolumes, nCount);
}

intptr_t MGLDirectShowAudioPlayer::GetGraphVolume(IBasicAudio* pBasicAudio, float* pVolumes,
                                                  uint32_t nCount) {
    if (pBasicAudio == nullptr) {
        return 1;
    }
    LONG nVolume = 0, nBalance = 0;
    {
        GlobalLockHold lock;
        // A failed read falls back to 0, which is full level for the volume and centre for the
        // balance.
        if (FAILED(pBasicAudio->get_Volume(&nVolume))) {
            nVolume = 0;
        }
        if (FAILED(pBasicAudio->get_Balance(&nBalance))) {
            nBalance = 0;
        }
    }
    float fLeft = 0, fRight = 0;
    MGLDirectSoundPlayer::VolumeFromBuffer(nVolume, nBalance, &fLeft, &fRight);
    if (nCount >= 1 && pVolumes != nullptr) {
        pVolumes[0] = fLeft;
    }
    if (nCount >= 2 && pVolumes != nullptr) {
        pVolumes[1] = fRight;
    }
    return 0;
}

intptr_t MGLDirectShowAudioPlayer::SetGraphVolume(IBasicAudio* pBasicAudio, const float* pVolumes,
                                                  uint32_t nCount) {
    if (pBasicAudio == nullptr) {
        return 1;
    }
    // One value sets both sides, so 0.5 gives 0.5 left and right. With no values both sides go to
    // full level, and values after the second are ignored.
    float fLeft = 1.0f, fRight = 1.0f;
    if (nCount == 1 && pVolumes != nullptr) {
        fLeft = fRight = pVolumes[0];
    } else if (nCount >= 2 && pVolumes != nullptr) {
        fLeft = pVolumes[0];
        fRight = pVolumes[1];
    }
    int32_t nAttenuation = 0, nPan = 0;
    MGLDirectSoundPlayer::VolumeToBuffer(fLeft, fRight, &nAttenuation, &nPan);
    GlobalLockHold lock;
    pBasicAudio->put_Volume(nAttenuation);
    pBasicAudio->put_Balance(nPan);
    return 0;
}

// Takes at most one event per call, with a timeout of 0 so that it does not wait while holding the
// mutex. A looping player is skipped, since there PollEvents reads the queue and must see the
// completion.
bool MGLDirectShowAudioPlayer::IsPlaying() {
    if (m_bPlaying != 0 && m_bLoop == 0) {
        bool bComplete = false;
        {
            GlobalLockHold lock;
            LONG nCode = 0;
            LONG_PTR p1 = 0, p2 = 0;
            if (m_pMediaEvent != nullptr && m_pMediaEvent->GetEvent(&nCode, &p1, &p2, 0) == S_OK) {
                m_pMediaEvent->FreeEventParams(nCode, p1, p2);
                bComplete = nCode == EC_COMPLETE;
            }
        }
        if (bComplete) {
            // A graph keeps running after it reports completion, so it has to be stopped
            // explicitly.
            Stop();
            return false;
        }
    }
    return m_bPlaying != 0;
}

bool MGLDirectShowAudioPlayer::IsPaused() {
    return m_bPaused != 0;
}

uint32_t MGLDirectShowAudioPlayer::GetSampleFrequency() {
    return 1000;
}

int64_t MGLDirectShowAudioPlayer::GetGraphMilliseconds(IMediaPosition* pMediaPosition,
                                                       bool bDuration) {
    REFTIME t = 0;
    if (pMediaPosition == nullptr ||
        FAILED(bDuration ? pMediaPosition->get_Duration(&t)
                         : pMediaPosition->get_CurrentPosition(&t)) ||
        !(t > 0)) {
        return 0;
    }
    // The fraction is cut off: 1.2345 s becomes 1234. Zero, negative and NaN times have already
    // returned 0.
    return int64_t(uint64_t(t * 1000.0));
}

int64_t MGLDirectShowAudioPlayer::GetTotalLength() {
    return GetGraphMilliseconds(m_pMediaPosition, true);
}

int64_t MGLDirectShowAudioPlayer::GetPosition() {
    return GetGraphMilliseconds(m_pMediaPosition, false);
}

void MGLDirectShowAudioPlayer::SeekPosition(int64_t nPosition) {
    if (m_pMediaPosition == nullptr) {
        return;
    }
    GlobalLockHold lock;
    m_pMediaPosition->put_CurrentPosition(double(nPosition) / 1000.0);
}

// Does nothing while the thread is alive. Each start gets a fresh stop event, so an old signal
// cannot end the new thread at once.
void MGLDirectShowAudioPlayer::StartEventThread() {
    if (m_bThreadRunning != 0) {
        // A thread that ended by itself leaves m_bThreadRunning set, so the thread object is
        // asked, without waiting, whether it has finished.
        if (m_thread.Wait(0) != SSystem::SWAIT_SIGNALED) {
            return;  // still running
        }
        m_thread.Close();
        m_evStop.Close();
        m_bThreadRunning = 0;
    }
    m_evStop.Close();
    m_evStop.Create(false);
    if (m_thread.BeginThread(this) == 0) {
        m_bThreadRunning = 1;
    }
}

uint32_t MGLDirectShowAudioPlayer::Run() {
    for (;;) {
        // The stop event doubles as the timer: a timeout means poll again, and any other result
        // ends the thread.
        if (m_evStop.Wait(33) != SSystem::SWAIT_TIMEOUT) {
            return 0;
        }
        if (PollEvents()) {
            return 0;
        }
    }
}

// Handles one event per round under the mutex, then loops or stops. True ends the thread through
// Run.
bool MGLDirectShowAudioPlayer::PollEvents() {
    GlobalLockHold lock;
    bool bCompleted = false;
    if (m_pMediaEvent != nullptr) {
        LONG nCode = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (m_pMediaEvent->GetEvent(&nCode, &p1, &p2, 0) == S_OK) {
            m_pMediaEvent->FreeEventParams(nCode, p1, p2);
            bCompleted = nCode == EC_COMPLETE;
        }
    }
    // The 1 ms of slack covers the truncated position: with a loop end of 2000, a position just
    // under 2 s reads 1999 and already counts. Without a positive loop end only the completion
    // event marks the end.
    bool bAtEnd = m_bLoop != 0 && m_nLoopEnd > 0 && GetPosition() >= m_nLoopEnd - 1;
    if (!bAtEnd) {
        bAtEnd = bCompleted;
    }
    if (!bAtEnd) {
        return false;
    }
    // Called with the mutex held. m_bLoop is read after it, so a change made inside the call
    // decides whether playback goes on.
    OnStreamEnd();
    if (m_bLoop == 0) {
        lock.Release();
        Stop();
        return true;
    }
    // A start of -1 means not given and becomes 0. m_bPlaying stays set across the jump.
    SeekPosition(m_nLoopStart >= 0 ? m_nLoopStart : 0);
    if (m_pMediaControl != nullptr) {
        m_pMediaControl->Run();
    }
    return false;
}

void MGLDirectShowAudioPlayer::OnStreamEnd() {}

}  // namespace MirelGL
