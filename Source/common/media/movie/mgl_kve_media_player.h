// The media player of the engine's own movies: the movie file player inside
// it, a playback thread that keeps the shown frame in step with the clock, a
// streaming sound player fed with the sound blocks the movie file player
// decodes, a listener told about frames and the end, and an optional window
// that shows each frame. Positions, lengths and loop points are
// milliseconds (GetSampleFrequency is 1000).
//
// Locks: SSystem::g_mutexGlobal first, then the player's own lock, which is
// taken around every use of the movie file player. The playback thread's
// waits for g_mutexGlobal, and the sound player's requests for more sound,
// give up when they are told to stop, so Stop does not dead-lock against a
// caller that holds that mutex. The sound is started under that mutex, which
// the sound player keeps while it takes its first data.
//
// Pictures keep to the sound heard: when the sound starts, the clock's base
// is moved on by the time until the sound's first sample is heard (the
// output's latency: the sound the device holds, and where data written now
// lands past what the mixer has taken), so each frame is shown when its
// sound is heard. Without sound the clock is the plain tick count.
//
// The listener runs on the playback thread. From there, Open, Close, Stop,
// Pause and SeekPosition while playing (which all wait for that thread to
// end) are refused: they return 1 (SeekPosition does nothing) and change
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "common/media/audio/mgl_media_player_interface.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/movie/mgl_movie_file_player.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_object.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLKVEMediaPlayer : public MGLMediaPlayerInterface,
                                     public Orvix::MGLMovieFilePlayer,
                                     public SSystem::SProcedure {
    VSL_DECLARE_DYNAMIC(MGLKVEMediaPlayer)
public:
    enum State : int32_t {
        stateClosed = 0,
        stateStopped = 1,
        statePlaying = 2,
        statePaused = 3,
    };
    // View flags of SetVideoView (its 64-bit parameter's low half; the high
    // half is the view parameter, stored and not used). Without either flag
    // each frame is drawn into the window's render context.
    enum : uint32_t {
        viewPostUpdate = 0x1,    // the window's PostUpdate after each frame
        viewUpdateWindow = 0x2,  // the window's UpdateWindow after each frame
    };

    // The sound blocks waiting to be written to the sound player, oldest
    // first; changed only under SSystem::g_mutexGlobal. It is the sound
    // player's listener.
    class QGX_EXPORT SoundStreamBuffer : public MGLSoundPlayerListener {
    public:
        explicit SoundStreamBuffer(MGLKVEMediaPlayer* pOwner) : m_pOwner(pOwner) {}
        SoundStreamBuffer(const SoundStreamBuffer&) = delete;
        SoundStreamBuffer& operator=(const SoundStreamBuffer&) = delete;
        ~SoundStreamBuffer() override;

        // The sound player wants data: the queue is pushed into it under
        // g_mutexGlobal (not at all when the sound output is being stopped
        // and the mutex is busy).
        void OnStream(MGLSoundPlayerInterface* pPlayer) override;

        // The rest under g_mutexGlobal.
        void Append(const void* pData, uint32_t nBytes);
        // Writes the oldest buffers to the player until it takes no more.
        void Push(MGLSoundPlayerInterface* pPlayer);
        void Clear();
        size_t GetCount() const { return m_buffers.size(); }

    private:
        MGLKVEMediaPlayer* m_pOwner;
        std::deque<SSystem::SByteBuffer*> m_buffers;
    };

    MGLKVEMediaPlayer();
    MGLKVEMediaPlayer(const MGLKVEMediaPlayer&) = delete;
    MGLKVEMediaPlayer& operator=(const MGLKVEMediaPlayer&) = delete;
    ~MGLKVEMediaPlayer() override;

    // The media player operations.
    intptr_t Open(const char16_t* pwszPath, uint64_t nFlags,
                  SSystem::SFileOpener* pOpener) override;
    intptr_t Open(SSystem::SFileInterface* pFile, bool bDelete, uint64_t nFlags) override;
    MGLAudioPlayerInterface* ClonePlayer() override;
    intptr_t Close() override;
    intptr_t Play(uint64_t nFlags) override;
    intptr_t Stop() override;
    // Start and end in milliseconds; a negative end is no end, a negative
    // start is the first frame.
    intptr_t SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) override;
    intptr_t Pause() override;
    intptr_t Restart() override;
    intptr_t GetVolume(float* pVolumes, uint32_t nCount) override;
    intptr_t SetVolume(const float* pVolumes, uint32_t nCount) override;
    bool IsPlaying() override;
    bool IsPaused() override;
    uint32_t GetSampleFrequency() override;
    int64_t GetTotalLength() override;
    int64_t GetPosition() override;
    void SeekPosition(int64_t nPosition) override;
    intptr_t GetVideoSize(MGLVideoSize& size) override;
    // The window each frame is shown in (null: none). When the playback
    // thread is showing a frame in the window this replaces, the call
    // returns once it is done (not on the playback thread itself): after
    // it, the old window is not used again and may go.
    intptr_t SetVideoView(MGLAbstractWindow* pWindow, const MGLVideoRect& rect,
                          int64_t nParam) override;
    // Draws the shown frame scaled onto the rectangle: nParam1 is the paint
    // flags, nParam2 the transparency. 1 without a frame, else the context's
    // result.
    intptr_t DrawVideo(MGLPaintContextInterface* pContext, const MGLVideoRect& rect,
                       int32_t nParam1, int32_t nParam2) override;
    MGLMediaPlayerFrameNotification* SetNotificationListener(
        MGLMediaPlayerFrameNotification* pListener) override;

    // The movie file player's sound hooks.
    bool OpenSoundOutput(uint32_t nChannels, uint32_t nFrequency, uint32_t nBits) override;
    void CloseSoundOutput() override;
    void OutputSound(const void* pData, uint32_t nBytes) override;
    void StartSound() override;
    void StopSound() override;

    // The playback thread's body.
    uint32_t Run() override;

    // Tries SSystem::g_mutexGlobal in 10 ms waits; false when the stop
    // event is set after a wait timed out, true once taken.
    bool WaitGlobalMutex();

    // Milliseconds -> frame number: ms x frame count / total time (0 when
    // the total time is 0), and frame number -> milliseconds.
    uint64_t FrameOfTime(uint64_t nTime);
    uint64_t TimeOfFrame(uint64_t nFrame);

    int32_t GetState() const { return m_nState.load(); }
    uint64_t GetPlayFlags() const { return m_nPlayFlags; }
    uint32_t GetViewFlags() const { return m_nViewFlags; }
    uint32_t GetViewParameter() const { return m_nViewParameter; }
    bool GetLoop() const { return m_bLoop; }
    uint64_t GetLoopStartFrame() const { return m_nLoopStart; }
    int64_t GetLoopEndFrame() const { return m_nLoopEnd; }
    MGLSoundPlayer& GetSoundPlayer() { return m_soundPlayer; }
    size_t GetSoundQueueLength() const { return m_soundQueue.GetCount(); }
    // The player's lock (tests and callers that read the movie file player
    // part while the thread runs).
    SSystem::SCriticalSection& GetPlayerLock() { return m_cs; }
    // True on the playback thread.
    bool IsPlaybackThread() const;

    // The clock of the playback thread in milliseconds (null: the system's
    // 64-bit tick count); tests run movies on a faster one. Returns the
    // previous one.
    using ClockFunction = uint64_t (*)();
    static ClockFunction SetClock(ClockFunction pfnClock);

private:
    uint64_t Clock() const;
    void StartThread();
    void StopThread();
    // The playback thread's body from step 2 on; false when it was told to
    // stop while waiting for g_mutexGlobal.
    void PlaybackLoop();
    // Milliseconds from now until the sound just started is heard (the
    // output's latency); 0 without sound. Under the player's lock.
    int64_t SoundDelay();
    // Shows the frame of this turn: the listener, then the window. False
    // when told to stop while waiting for g_mutexGlobal.
    bool ShowFrame();
    // g_mutexGlobal: the interruptible wait on the playback thread, a plain
    // wait elsewhere.
    bool LockGlobal();
    // The view window for one use by the playback thread (null: none), with
    // its rectangle and flags; GiveBackView ends the use.
    MGLAbstractWindow* TakeView(MGLVideoRect& rect, uint32_t& nFlags);
    void GiveBackView();

    std::atomic<int32_t> m_nState{stateClosed};
    SSystem::SSmartReference<SSystem::SFileInterface> m_refFile;
    MGLAbstractWindow* m_pWindow = nullptr;
    // The window the playback thread is showing a frame in (under m_cs), and
    // the event set when it gives it back.
    MGLAbstractWindow* m_pWindowInUse = nullptr;
    SSystem::SSignalEvent m_evViewFree;
    MGLVideoRect m_rectView{0, 0, 0, 0};
    uint32_t m_nViewFlags = 0;
    uint32_t m_nViewParameter = 0;
    // The queue outlives the sound player that calls it.
    SoundStreamBuffer m_soundQueue{this};
    MGLSoundPlayer m_soundPlayer;
    // Set while the sound output is stopped or closed: the sound player's
    // feeding thread then gives up waiting for g_mutexGlobal.
    std::atomic<bool> m_bSoundStopping{false};
    SSystem::SCriticalSection m_cs;
    std::atomic<bool> m_bThreadRunning{false};
    uint64_t m_nPlayFlags = 0;
    SSystem::SThread m_thread;
    SSystem::SSignalEvent m_evStop;
    bool m_bLoop = false;
    uint64_t m_nLoopStart = 0;
    int64_t m_nLoopEnd = -1;
    MGLMediaPlayerFrameNotification* m_pListener = nullptr;
};

}  // namespace MirelGL
