/*
 * Plays a movie file on a playback thread of its own, which advances the frames against a clock,
 * queues their sound and shows the pictures in a window or through a listener. The calling threads
 * change m_nState and start or stop that thread; pausing and seeking end it, and a new one picks
 * up from the current frame. Two locks are shared: g_mutexGlobal covers the sound queue and calls
 * to the listener, m_cs covers the movie, view and loop settings, and where both are needed
 * g_mutexGlobal comes first. Calls that would wait for the playback thread refuse to run on it.
 * Sound passes through a queue that is emptied both by the playback thread and by the sound
 * player's stream callback.
 */
#include "common/media/movie/mgl_kve_media_player.h"

#include <algorithm>
#include <cstring>

#include "common/image/mgl_image_object.h"
#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_tick_count.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLKVEMediaPlayer, "MGLKVEMediaPlayer", MGLMediaPlayerInterface,
                      Orvix::MGLMovieFilePlayer)

namespace {

// Shared by all players of the process; null selects the system tick count.
std::atomic<MGLKVEMediaPlayer::ClockFunction> g_pfnKvePlayerClock{nullptr};

// a x b / c in 64 bits, without the product wrapping (saturated).
uint64_t KveMulDiv(uint64_t a, uint64_t b, uint64_t c) {
    // A header with a zero total time or frame count thus gives 0 instead of a division by zero.
    if (c == 0) {
        return 0;
    }
    const unsigned __int128 q = (unsigned __int128)a * b / c;
    return q > ~uint64_t(0) ? ~uint64_t(0) : uint64_t(q);
}

// The window's render context is a paint context (its primary base).
MGLPaintContextInterface* KvePaintContextOf(MGLRenderContext* pContext) {
    return reinterpret_cast<MGLPaintContextInterface*>(pContext);
}

}  // namespace

// ---- the sound queue

MGLKVEMediaPlayer::SoundStreamBuffer::~SoundStreamBuffer() {
    Clear();
}

// Tops up the sound player from the queue. It gives up without writing when the wait fails or
// m_bSoundStopping is set, and then the mutex is not held and must not be released.
void MGLKVEMediaPlayer::SoundStreamBuffer::OnStream(MGLSoundPlayerInterface* pPlayer) {
    // The feeding thread must not wait for ever: whoever stops the sound
    // output may hold g_mutexGlobal while it waits for this thread.
    for (;;) {
        const uint32_t nResult = SSystem::g_mutexGlobal->Wait(10);
        if (nResult == SSystem::SWAIT_SIGNALED) {
            break;
        }
        if (nResult != SSystem::SWAIT_TIMEOUT || m_pOwner->m_bSoundStopping.load()) {
            return;
        }
    }
    Push(pPlayer);
    SSystem::g_mutexGlobal->Release();
}

// The bytes are copied, so the caller may reuse pData at once. The buffer's position serves as the
// read mark of Push and must start at 0. An empty block is queued too, and Push frees it without
// writing.
void MGLKVEMediaPlayer::SoundStreamBuffer::Append(const void* pData, uint32_t nBytes) {
    auto* pBuffer = new SSystem::SByteBuffer();
    pBuffer->SetLength(nBytes);
    if (nBytes != 0) {
        std::memcpy(pBuffer->GetBuffer(), pData, nBytes);
    }
    pBuffer->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    m_buffers.push_back(pBuffer);
}

// Writes queued blocks in order until the queue is empty or the player takes less than it was
// offered. With a block of 4096 bytes at position 1024, 3072 are offered; if 1000 are taken, the
// position moves to 2024 and the next call goes on from there.
void MGLKVEMediaPlayer::SoundStreamBuffer::Push(MGLSoundPlayerInterface* pPlayer) {
    while (!m_buffers.empty()) {
        SSystem::SByteBuffer* pBuffer = m_buffers.front();
        const uint64_t nLength = pBuffer->GetLength();
        const uint64_t nPosition = pBuffer->GetPosition();
        if (nPosition < nLength) {
            const uint32_t nRest = uint32_t(nLength - nPosition);
            const uint32_t nTaken = pPlayer->Write(pBuffer->GetBuffer() + nPosition, nRest);
            // The smaller value keeps the position inside the block even if Write reports more
            // than it was offered.
            pBuffer->Seek(int64_t(nPosition + std::min(nTaken, nRest)), SSystem::SFILE_SEEK_BEGIN);
            if (nTaken < nRest) {
                return;
            }
        }
        m_buffers.pop_front();
        delete pBuffer;
    }
}

void MGLKVEMediaPlayer::SoundStreamBuffer::Clear() {
    for (SSystem::SByteBuffer* p : m_buffers) {
        delete p;
    }
    m_buffers.clear();
}

// ---- construction

MGLKVEMediaPlayer::MGLKVEMediaPlayer() {
    m_evViewFree.Create(true);
}

MGLKVEMediaPlayer::~MGLKVEMediaPlayer() {
    // Close ends the playback thread, which still waits on m_evStop and signals m_evViewFree, so
    // the events can go only after it.
    Close();
    m_evStop.Close();
    m_evViewFree.Close();
    m_thread.Close();
}

MGLKVEMediaPlayer::ClockFunction MGLKVEMediaPlayer::SetClock(ClockFunction pfnClock) {
    return g_pfnKvePlayerClock.exchange(pfnClock);
}

uint64_t MGLKVEMediaPlayer::Clock() const {
    // Loaded once, so the null test and the call see the same pointer even if SetClock swaps it in
    // between.
    const ClockFunction pfn = g_pfnKvePlayerClock.load();
    return pfn != nullptr ? pfn() : vslGetTickCount64();
}

bool MGLKVEMediaPlayer::IsPlaybackThread() const {
    return SSystem::SThread::GetCurrentThread() == &m_thread;
}

// Rounds down: with 300 frames in 10000 ms, time 1050 gives 1050 x 300 / 10000 = 31.5, so frame
// 31.
uint64_t MGLKVEMediaPlayer::FrameOfTime(uint64_t nTime) {
    const Orvix::MGL_MEDIA_FILE_HEADER& h = GetMediaFile().m_header;
    return KveMulDiv(nTime, h.m_nFrameCount, h.m_nTotalTime);
}

uint64_t MGLKVEMediaPlayer::TimeOfFrame(uint64_t nFrame) {
    const Orvix::MGL_MEDIA_FILE_HEADER& h = GetMediaFile().m_header;
    return KveMulDiv(nFrame, h.m_nTotalTime, h.m_nFrameCount);
}

// ---- locks and the thread

bool MGLKVEMediaPlayer::WaitGlobalMutex() {
    // Waits in slices of 10 ms so that a stop request is noticed while another thread holds the
    // mutex. The thread that calls StopThread may be that holder, and an unlimited wait would then
    // block both. On false the mutex is not held, so the caller must leave without releasing it.
    for (;;) {
        const uint32_t nResult = SSystem::g_mutexGlobal->Wait(10);
        if (nResult == SSystem::SWAIT_SIGNALED) {
            return true;
        }
        if (nResult != SSystem::SWAIT_TIMEOUT || m_evStop.Value() != 0) {
            return false;
        }
    }
}

// The playback thread gets the wait that a stop request can break off; other threads wait without
// limit. Release the mutex only after true.
bool MGLKVEMediaPlayer::LockGlobal() {
    if (IsPlaybackThread()) {
        return WaitGlobalMutex();
    }
    return SSystem::g_mutexGlobal->Wait(-1) == SSystem::SWAIT_SIGNALED;
}

void MGLKVEMediaPlayer::StartThread() {
    if (m_bThreadRunning) {
        return;
    }
    m_evStop.Create(false);
    m_thread.Close();
    // Set before the thread starts: its first frame may already ask
    // whether the player plays.
    m_bThreadRunning = true;
    if (m_thread.BeginThread(this) != 0) {
        // With the flag cleared, IsPlaying gives false although m_nState still says playing.
        m_bThreadRunning = false;
    }
}

void MGLKVEMediaPlayer::StopThread() {
    if (!m_bThreadRunning) {
        return;
    }
    // The signal must come before the wait: it ends the loop's pause between frames and its waits
    // for g_mutexGlobal. The wait has no limit, so this must not run on the playback thread.
    m_evStop.SetSignal();
    m_thread.Wait(-1);
    m_evStop.ResetSignal();
    m_thread.Close();
    m_bThreadRunning = false;
}

// ---- opening and closing

intptr_t MGLKVEMediaPlayer::Open(const char16_t* pwszPath, uint64_t nFlags,
                                 SSystem::SFileOpener* pOpener) {
    if (IsPlaybackThread()) {
        return 1;
    }
    const uint32_t nMode = SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ;
    SSystem::SFileInterface* pFile = pOpener != nullptr ? pOpener->NewOpen(pwszPath, nMode)
                                                        : SSystem::vslOpenFile(pwszPath, nMode);
    if (pFile == nullptr) {
        return 1;
    }
    return Open(pFile, true, nFlags);
}

intptr_t MGLKVEMediaPlayer::Open(SSystem::SFileInterface* pFile, bool bDelete, uint64_t) {
    if (IsPlaybackThread()) {
        return 1;
    }
    // Closes the current movie before the argument is looked at, so a null file also leaves the
    // player closed.
    Close();
    if (pFile == nullptr) {
        return 1;
    }
    {
        SSystem::SCriticalSectionLock lock(m_cs);
        if (MGLMovieFilePlayer::Open(pFile, bDelete) != 0) {
            return 1;
        }
        // Kept only after a successful open; ClonePlayer duplicates the file from here.
        m_refFile = pFile;
    }
    m_nState = stateStopped;
    return 0;
}

// The clone reads a duplicate of the file from its beginning and takes over no view, loop, volume
// or listener. If no file is open or it cannot be duplicated, the clone is returned unopened, not
// null.
MGLAudioPlayerInterface* MGLKVEMediaPlayer::ClonePlayer() {
    auto* pClone = new MGLKVEMediaPlayer();
    SSystem::SFileInterface* pFile = m_refFile.Get();
    if (pFile != nullptr) {
        SSystem::SFileInterface* pDuplicate = pFile->Duplicate();
        if (pDuplicate != nullptr) {
            pDuplicate->Seek(0, SSystem::SFILE_SEEK_BEGIN);
            pClone->Open(pDuplicate, true, 0);
        }
    }
    return pClone;
}

intptr_t MGLKVEMediaPlayer::Close() {
    // Waiting for the playback thread there would wait for ever.
    if (IsPlaybackThread()) {
        return 1;
    }
    const int32_t nState = m_nState;
    if (nState == statePlaying || nState == statePaused) {
        // Must come before the movie is closed, because the playback thread reads it. For a paused
        // player the thread has already ended and only the state changes.
        Stop();
    }
    if (IsOpen()) {
        SSystem::SCriticalSectionLock lock(m_cs);
        MGLMovieFilePlayer::Close();
    }
    m_nState = stateClosed;
    SSystem::g_csmutexGlobal->Lock();
    m_refFile = static_cast<SSystem::SFileInterface*>(nullptr);
    SSystem::g_csmutexGlobal->Unlock();
    return 0;
}

// ---- playing

intptr_t MGLKVEMediaPlayer::Play(uint64_t nFlags) {
    if (m_nState != stateStopped) {
        return 1;
    }
    m_nPlayFlags = nFlags;
    // Set before the thread starts, since a listener called from its first frame may ask for the
    // state.
    m_nState = statePlaying;
    StartThread();
    return 0;
}

// Does not rewind: the next Play goes on from the current frame. Stop and Pause differ only in the
// state they leave, which decides whether Play or Restart is accepted next.
intptr_t MGLKVEMediaPlayer::Stop() {
    const int32_t nState = m_nState;
    if ((nState != statePlaying && nState != statePaused) || IsPlaybackThread()) {
        return 1;
    }
    StopThread();
    m_nState = stateStopped;
    return 0;
}

intptr_t MGLKVEMediaPlayer::Pause() {
    if (m_nState != statePlaying || IsPlaybackThread()) {
        return 1;
    }
    StopThread();
    m_nState = statePaused;
    return 0;
}

intptr_t MGLKVEMediaPlayer::Restart() {
    if (m_nState != statePaused) {
        return 1;
    }
    m_nState = statePlaying;
    StartThread();
    return 0;
}

intptr_t MGLKVEMediaPlayer::SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) {
    SSystem::SCriticalSectionLock lock(m_cs);
    m_bLoop = bLoop;
    // The loop marks are stored as frame numbers worked out from the open movie's header, so set
    // them after Open. With 300 frames in 10000 ms, a start of 2000 becomes frame 60 and an end of
    // 5000 frame 150. A negative end stays negative and means looping at the end of the movie.
    m_nLoopStart = nStart < 0 ? 0 : FrameOfTime(uint64_t(nStart));
    m_nLoopEnd =
        nEnd < 0 ? nEnd
                 : int64_t(std::min<uint64_t>(FrameOfTime(uint64_t(nEnd)), uint64_t(INT64_MAX)));
    return 0;
}

intptr_t MGLKVEMediaPlayer::GetVolume(float* pVolumes, uint32_t nCount) {
    return m_soundPlayer.GetVolume(pVolumes, nCount);
}

intptr_t MGLKVEMediaPlayer::SetVolume(const float* pVolumes, uint32_t nCount) {
    return m_soundPlayer.SetVolume(pVolumes, nCount);
}

// A paused player counts as playing. When the movie ends by itself, m_nState and m_bThreadRunning
// keep their values, so the thread has to be asked whether it still runs.
bool MGLKVEMediaPlayer::IsPlaying() {
    const int32_t nState = m_nState;
    if (nState == statePaused) {
        return true;
    }
    // The playback thread itself runs, and need not ask its own handle (it
    // may ask before its starter has stored it).
    return nState == statePlaying && m_bThreadRunning &&
           (IsPlaybackThread() || m_thread.IsRunning() != 0);
}

bool MGLKVEMediaPlayer::IsPaused() {
    return m_nState == statePaused;
}

uint32_t MGLKVEMediaPlayer::GetSampleFrequency() {
    // Lengths and positions are in milliseconds, so a second has 1000 of them.
    return 1000;
}

int64_t MGLKVEMediaPlayer::GetTotalLength() {
    SSystem::SCriticalSectionLock lock(m_cs);
    return IsOpen() ? int64_t(GetMediaFile().m_header.m_nTotalTime) : 0;
}

int64_t MGLKVEMediaPlayer::GetPosition() {
    SSystem::SCriticalSectionLock lock(m_cs);
    if (!IsOpen()) {
        return 0;
    }
    return int64_t(std::min<uint64_t>(TimeOfFrame(GetCurrentFrame()), uint64_t(INT64_MAX)));
}

// While playing, the thread is stopped, the frame changed and a new thread started, whose
// StartSound replays the sound from the new frame. As the state stays playing after the movie has
// ended by itself, a seek then starts playback again. On the playback thread of a playing movie
// the call does nothing.
void MGLKVEMediaPlayer::SeekPosition(int64_t nPosition) {
    const uint64_t nTime = nPosition < 0 ? 0 : uint64_t(nPosition);
    const bool bPlaying = m_nState == statePlaying;
    if (bPlaying) {
        if (IsPlaybackThread()) {
            return;
        }
        StopThread();
    }
    // The same order as in PlaybackLoop, g_mutexGlobal before m_cs; the reverse could deadlock
    // with another thread that takes both.
    SSystem::g_mutexGlobal->Wait(-1);
    m_cs.Lock();
    SeekToFrame(FrameOfTime(nTime));
    m_cs.Unlock();
    SSystem::g_mutexGlobal->Release();
    if (bPlaying) {
        StartThread();
    }
}

// ---- video

intptr_t MGLKVEMediaPlayer::GetVideoSize(MGLVideoSize& size) {
    SSystem::SCriticalSectionLock lock(m_cs);
    MGLImageObject* pImage = IsOpen() ? GetDisplayedImage() : nullptr;
    if (pImage == nullptr) {
        return 1;
    }
    MGLImageBufferInfo info{};
    if (pImage->GetImageInfo(&info) != 0) {
        return 1;
    }
    size.w = info.width;
    size.h = info.height;
    return 0;
}

intptr_t MGLKVEMediaPlayer::SetVideoView(MGLAbstractWindow* pWindow, const MGLVideoRect& rect,
                                         int64_t nParam) {
    // Under the lock: the playback thread reads the view every frame.
    SSystem::SCriticalSectionLock lock(m_cs);
    m_pWindow = pWindow;
    m_rectView = rect;
    // The low half of nParam holds the flags and the high half the parameter: 0x0000000500000001
    // gives flags 1 and parameter 5.
    m_nViewFlags = uint32_t(uint64_t(nParam));
    m_nViewParameter = uint32_t(uint64_t(nParam) >> 32);
    // A window that is let go may be destroyed as soon as this returns: while
    // the playback thread still shows a frame in it, wait until it is done
    // (it takes no new frame to the old window). The playback thread holds
    // the window only after it has g_mutexGlobal, so a caller holding that
    // mutex waits at most for a frame outside it (UpdateWindow, which gives
    // up after a short time). The playback thread itself never waits here:
    // the window it would wait for is not in use while its listener runs.
    if (!IsPlaybackThread()) {
        while (m_pWindowInUse != nullptr && m_pWindowInUse != pWindow) {
            // GiveBackView needs m_cs to clear m_pWindowInUse, so the lock is let go during the
            // wait. The condition is tested again after each wait, whatever ended it.
            m_cs.Unlock();
            m_evViewFree.Wait(10);
            m_cs.Lock();
        }
    }
    return 0;
}

intptr_t MGLKVEMediaPlayer::DrawVideo(MGLPaintContextInterface* pContext, const MGLVideoRect& rect,
                                      int32_t nParam1, int32_t nParam2) {
    SSystem::SCriticalSectionLock lock(m_cs);
    MGLImageObject* pImage = IsOpen() ? GetDisplayedImage() : nullptr;
    if (pImage == nullptr || pContext == nullptr) {
        return 1;
    }
    MGLImageBufferInfo info{};
    // Rules out the zero sizes that the scale factors below divide by. A negative height is
    // accepted and its magnitude used.
    if (pImage->GetImageInfo(&info) != 0 || info.width <= 0 || info.height == 0) {
        return 1;
    }
    const double w = double(info.width);
    const double h = double(info.height < 0 ? -int64_t(info.height) : info.height);
    // Scales the picture to the rectangle and moves it to its corner: 640 by 480 pixels into 1280
    // by 720 gives the factors 2.0 and 1.5.
    const MGLAffine affine(float(double(rect.w) / w), 0.0f, 0.0f, float(double(rect.h) / h),
                           float(rect.x), float(rect.y));
    MGLPaintParam param{};
    param.nFlags = uint32_t(nParam1);
    param.ptPaint = MGLPoint{0, 0};
    param.nTransparency = uint32_t(nParam2);
    param.zOrder = 0.0f;
    param.rgbColorParam = 0;
    param.pAffine = &affine;
    param.pVertices = nullptr;
    param.countVertex = 0;
    return pContext->DrawImage(param, pImage, nullptr);
}

MGLMediaPlayerFrameNotification* MGLKVEMediaPlayer::SetNotificationListener(
    MGLMediaPlayerFrameNotification* pListener) {
    // The playback thread calls OnFrameReady with g_mutexGlobal held but not m_cs, and
    // OnPlaybackEnd with both held.
    SSystem::SCriticalSectionLock lock(m_cs);
    MGLMediaPlayerFrameNotification* pPrevious = m_pListener;
    m_pListener = pListener;
    return pPrevious;
}

// ---- sound hooks

bool MGLKVEMediaPlayer::OpenSoundOutput(uint32_t nChannels, uint32_t nFrequency, uint32_t nBits) {
    MGLSoundFormat format;
    format.format = MGLSoundFormat::formatSoundLinearPCM;
    format.frequency = nFrequency;
    format.channels = nChannels;
    format.bitsPerSample = nBits;
    const intptr_t nOpen = m_soundPlayer.Open(format);
    const intptr_t nPrepare = m_soundPlayer.PrepareStream(0);
    m_soundPlayer.SetListener(&m_soundQueue);
    // Both results count, but the listener is set in either case, so the queue is attached even
    // when this returns false.
    return nOpen == 0 && nPrepare == 0;
}

void MGLKVEMediaPlayer::CloseSoundOutput() {
    // Set before the player is closed, so that an OnStream call waiting for g_mutexGlobal gives up
    // within about 10 ms instead of holding up the close.
    m_bSoundStopping = true;
    m_soundPlayer.Close();
    if (LockGlobal()) {
        m_soundQueue.Clear();
        SSystem::g_mutexGlobal->Release();
    }
}

void MGLKVEMediaPlayer::OutputSound(const void* pData, uint32_t nBytes) {
    if (!LockGlobal()) {
        return;
    }
    m_soundQueue.Append(pData, nBytes);
    // Until StartSound sets the flag, blocks are only collected. After that they are offered at
    // once, and what the player does not take stays queued for OnStream.
    if (m_bSoundPlaying) {
        m_soundQueue.Push(&m_soundPlayer);
    }
    SSystem::g_mutexGlobal->Release();
}

void MGLKVEMediaPlayer::StartSound() {
    if (!LockGlobal()) {
        return;
    }
    m_cs.Lock();
    m_soundQueue.Clear();
    m_cs.Unlock();
    // Cleared before Play, or OnStream would give up at its first timeout while this thread holds
    // the mutex.
    m_bSoundStopping = false;
    // Still under g_mutexGlobal: the sound player's own wait for it passes,
    // and it keeps the mutex while it fills its first half.
    m_soundPlayer.Play(0);
    if (m_bSoundOpen) {
        m_cs.Lock();
        // Set before the replay, so that sound reaching OutputSound from here on goes to the
        // player without waiting for the next callback.
        m_bSoundPlaying = true;
        ReplaySoundFrom(GetCurrentFrame());
        m_cs.Unlock();
    }
    SSystem::g_mutexGlobal->Release();
}

// The looping playback thread calls this with g_mutexGlobal held, so m_bSoundStopping must be set
// before Stop to free an OnStream call waiting for that mutex. If the lock is refused because of a
// stop request, the queue keeps its blocks, and the next StartSound clears them.
void MGLKVEMediaPlayer::StopSound() {
    m_bSoundPlaying = false;
    m_bSoundStopping = true;
    m_soundPlayer.Stop();
    if (!LockGlobal()) {
        return;
    }
    m_cs.Lock();
    m_soundQueue.Clear();
    m_cs.Unlock();
    SSystem::g_mutexGlobal->Release();
}

// ---- the playback thread

int64_t MGLKVEMediaPlayer::SoundDelay() {
    if (!m_bSoundPlaying) {
        return 0;
    }
    auto* pOutput = vslDynamicCast<MGLDirectSoundPlayer>(&m_soundPlayer);
    const uint32_t nFrequency = GetMediaFile().m_soundInfo.m_nFrequency;
    // Another kind of output gives -1 here and so counts as having no delay.
    const int64_t nFrames = pOutput != nullptr ? pOutput->GetOutputDelay() : -1;
    if (nFrames <= 0 || nFrequency == 0) {
        return 0;
    }
    // Rounded to the nearest millisecond, and never past a second (the
    // delay of any output is far below).
    return std::min<int64_t>((nFrames * 1000 + nFrequency / 2) / nFrequency, 1000);
}

uint32_t MGLKVEMediaPlayer::Run() {
    PlaybackLoop();
    // Covers every way out of PlaybackLoop, which returns without g_mutexGlobal held.
    StopSound();
    return 0;
}

void MGLKVEMediaPlayer::PlaybackLoop() {
    StartSound();
    // The clock reads the movie's time at base + time; a base ahead of the
    // clock holds the pictures back until the sound is heard.
    int64_t nBase;
    {
        SSystem::SCriticalSectionLock lock(m_cs);
        // With the clock at 5000, the current frame at 2000 and a delay of 100, the base is 3100.
        // The elapsed time then starts at 1900, so the frame falls due 100 ms later.
        nBase = int64_t(Clock()) - int64_t(TimeOfFrame(GetCurrentFrame())) + SoundDelay();
    }
    // Signed: near the end of the movie the count goes below zero, and a
    // negative count advances nothing.
    int64_t c = 0;
    bool bEnd = false;
    // Each pass of the loop starts with g_mutexGlobal held and lets it go before waiting and
    // showing the frame.
    if (!WaitGlobalMutex()) {
        return;
    }
    for (;;) {
        m_cs.Lock();
        const int64_t nFrames = int64_t(GetMediaFile().m_header.m_nFrameCount);
        const int64_t nCurrent = int64_t(GetCurrentFrame());
        if (nCurrent + c + 1 >= nFrames) {
            // Makes nCurrent + c + 1 the last frame, nFrames - 1. Of 100 frames, at frame 95 with
            // c = 5 the count becomes 3; at frame 99 it becomes -1 and nothing is advanced.
            c = nFrames - nCurrent - 2;
            bEnd = true;
        }
        // Turns back at the end of the movie or, with an end mark set, as soon as the next step
        // would reach it. The listener hears OnPlaybackEnd at each turn, not just when playback
        // finishes.
        if (m_bLoop && (bEnd || (m_nLoopEnd >= 0 && nCurrent + c + 1 >= m_nLoopEnd))) {
            if (m_pListener != nullptr) {
                m_pListener->OnPlaybackEnd(this);
            }
            StopSound();
            if (m_nLoopStart > 0) {
                SeekToFrame(m_nLoopStart);
            } else {
                Rewind();
            }
            StartSound();
            // The position has jumped and the sound started anew, so the old base no longer fits.
            nBase = int64_t(Clock()) - int64_t(TimeOfFrame(GetCurrentFrame())) + SoundDelay();
        } else {
            if (c >= 0) {
                AdvanceFrames(uint64_t(c));
            }
            if (bEnd) {
                if (m_pListener != nullptr) {
                    m_pListener->OnPlaybackEnd(this);
                }
                m_cs.Unlock();
                SSystem::g_mutexGlobal->Release();
                return;
            }
        }
        // Signed: before the sound is heard the elapsed time is below zero.
        const int64_t e = int64_t(Clock()) - nBase;
        // Worked out before the wait and used at the top of the next pass, after the frame has
        // been shown. The cap keeps the 64-bit sums with the frame number from overflowing.
        c = int64_t(
            std::min<uint64_t>(GetSkippableFrames(e > 0 ? uint64_t(e) : 0), uint64_t(INT32_MAX)));
        // Half the range is left free so that t - e cannot overflow when e is negative.
        const int64_t t =
            int64_t(std::min<uint64_t>(TimeOfFrame(GetCurrentFrame()), INT64_MAX / 2));
        m_cs.Unlock();
        SSystem::g_mutexGlobal->Release();
        // Wakes a millisecond early: a frame due at 2000 with 1900 elapsed waits 99 ms. A late
        // frame still waits 1 ms, so the stop event is looked at in every pass.
        const int64_t nWait = t > e + 1 ? std::max<int64_t>(t - e - 1, 1) : 1;
        if (m_evStop.Wait(std::min<int64_t>(nWait, 0x7FFFFFFE)) == SSystem::SWAIT_SIGNALED) {
            return;
        }
        if (!ShowFrame()) {
            return;
        }
        // Without this, the pass after a loop turn would count as the end again.
        bEnd = false;
        if (!WaitGlobalMutex()) {
            return;
        }
    }
}

// Marks the window as in use under m_cs, which makes SetVideoView wait before it lets that window
// go. A window returned here must be handed back with GiveBackView; null needs no return.
MGLAbstractWindow* MGLKVEMediaPlayer::TakeView(MGLVideoRect& rect, uint32_t& nFlags) {
    SSystem::SCriticalSectionLock lock(m_cs);
    m_pWindowInUse = m_pWindow;
    if (m_pWindowInUse != nullptr) {
        m_evViewFree.ResetSignal();
    }
    rect = m_rectView;
    nFlags = m_nViewFlags;
    return m_pWindowInUse;
}

void MGLKVEMediaPlayer::GiveBackView() {
    SSystem::SCriticalSectionLock lock(m_cs);
    m_pWindowInUse = nullptr;
    m_evViewFree.SetSignal();
}

// Returns false only when g_mutexGlobal could not be had, normally because of a stop request, and
// the playback loop then ends.
bool MGLKVEMediaPlayer::ShowFrame() {
    MGLMediaPlayerFrameNotification* pListener;
    uint32_t nFlags;
    {
        SSystem::SCriticalSectionLock lock(m_cs);
        pListener = m_pListener;
        nFlags = m_nViewFlags;
    }
    if (pListener != nullptr) {
        if (!WaitGlobalMutex()) {
            return false;
        }
        pListener->OnFrameReady(this);
        SSystem::g_mutexGlobal->Release();
    }
    // The window is taken (TakeView) for each use and given back after it,
    // so that SetVideoView can wait until a window it lets go is no longer
    // used; where g_mutexGlobal is needed it is taken first.
    const bool bPost = (nFlags & viewPostUpdate) != 0;
    const bool bUpdate = (nFlags & viewUpdateWindow) != 0;
    // Drawing directly is the fallback when neither flag is set. With both set, the window gets
    // PostUpdate first and UpdateWindow after it.
    const bool bDraw = (nFlags & (viewPostUpdate | viewUpdateWindow)) == 0;
    MGLVideoRect rect;
    uint32_t nNow;
    if (bPost || bDraw) {
        if (!WaitGlobalMutex()) {
            return false;
        }
        if (MGLAbstractWindow* pWindow = TakeView(rect, nNow)) {
            if (bPost) {
                pWindow->PostUpdate(nullptr);
            } else if (MGLRenderContext* pContext = pWindow->GetRenderContext(uint32_t(-1))) {
                DrawVideo(KvePaintContextOf(pContext), rect, 0, 0);
                pWindow->ReleaseRenderContext(pContext);
            }
            GiveBackView();
        }
        SSystem::g_mutexGlobal->Release();
    }
    if (bUpdate) {
        // Runs without g_mutexGlobal, so the in-use mark alone keeps SetVideoView from letting the
        // window go during UpdateWindow.
        if (MGLAbstractWindow* pWindow = TakeView(rect, nNow)) {
            pWindow->UpdateWindow(nullptr);
            GiveBackView();
        }
    }
    return true;
}

}  // namespace MirelGL
