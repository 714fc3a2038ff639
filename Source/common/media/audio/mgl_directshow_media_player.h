// The graph media player: the graph audio player plus the video window. The
// graph's default video renderer shows the movie in a child window of an
// engine window (the video view); the player places that child over a
// rectangle of the view, keeps it in place while playing (every second from
// the event thread), and tells a listener about frames (every 33 ms poll) and
// the end of playback. Every call that makes or moves the child window runs
// on the view window's UI thread through a UISyncProcedure. A caller waiting
// for the UI thread uses the window only while it is the view; once
// SetVideoView has let a window go, no thread of the player uses it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/media/audio/mgl_directshow_audio_player.h"
#include "common/media/audio/mgl_media_player_interface.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"

namespace MirelGL {

class QGX_EXPORT MGLDirectShowMediaPlayer : public MGLMediaPlayerInterface,
                                            public MGLDirectShowAudioPlayer {
    VSL_DECLARE_DYNAMIC(MGLDirectShowMediaPlayer)
public:
    // Child, visible, clip siblings, clip children.
    static constexpr LONG kVideoWindowStyle = 0x56000000;
    static constexpr uint64_t kPlacementIntervalMs = 1000;

    // An operation of the player carried to a window's UI thread. It is
    // shared by the caller and the UI thread (counted), so a caller that
    // stops waiting never leaves the UI thread a procedure that is gone.
    class QGX_EXPORT UISyncProcedure : public SSystem::SProcedure {
    public:
        using Operation = intptr_t (MGLDirectShowMediaPlayer::*)();
        UISyncProcedure(MGLDirectShowMediaPlayer* pTarget, Operation op);
        ~UISyncProcedure() override;
        uint32_t Run() override;
        void OnBegin() override {}
        // Sets the done signal and lets go of the UI thread's share.
        void OnEnd() override;
        void AddRef() { m_nRefs.fetch_add(1); }
        void Release();

        SSystem::SSignalEvent m_evDone;
        MGLDirectShowMediaPlayer* m_pTarget;
        Operation m_op;
        intptr_t m_nAdjust = 0;
        std::atomic<int32_t> m_nResult{1};

    private:
        std::atomic<int> m_nRefs{1};
    };

    MGLDirectShowMediaPlayer();
    ~MGLDirectShowMediaPlayer() override;

    intptr_t Open(const char16_t* pwszPath, uint64_t nFlags,
                  SSystem::SFileOpener* pOpener) override;
    intptr_t Open(SSystem::SFileInterface* pFile, bool bDelete, uint64_t nFlags) override;
    MGLAudioPlayerInterface* ClonePlayer() override;
    intptr_t Close() override;
    intptr_t Play(uint64_t nFlags) override;
    intptr_t Stop() override;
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
    intptr_t SetVideoView(MGLAbstractWindow* pWindow, const MGLVideoRect& rect,
                          int64_t nParam) override;
    intptr_t DrawVideo(MGLPaintContextInterface* pContext, const MGLVideoRect& rect,
                       int32_t nParam1, int32_t nParam2) override;
    MGLMediaPlayerFrameNotification* SetNotificationListener(
        MGLMediaPlayerFrameNotification* pListener) override;

    bool PollEvents() override;
    void OnStreamEnd() override;
    uint32_t Run() override;

    // Runs an operation on the view window's UI thread and waits for it,
    // giving back every level of the process-wide mutex meanwhile: the
    // operation's result, or 1 when the window cannot take it or its UI
    // thread ends before running it.
    intptr_t RunOnUIThread(UISyncProcedure::Operation op);

    // The operations carried to the UI thread.
    intptr_t OpenGraph();
    intptr_t PlayOnUIThread();
    intptr_t PlaceVideoWindow();

    IVideoWindow* GetVideoWindow() const { return m_pVideoWindow; }
    const MGLVideoRect& GetVideoRect() const { return m_rectVideo; }

private:
    // The view window with a use counted (null without a view), and the use
    // given back. SetVideoView waits until a window it lets go is no longer
    // in use, so that its caller may destroy it as soon as it returns.
    MGLAbstractWindow* TakeView(MGLVideoRect* pRect = nullptr);
    void GiveBackView(MGLAbstractWindow* pWindow);
    bool HasView();

    IBasicVideo* m_pBasicVideo = nullptr;
    // The view and its rectangle, under m_viewMutex; the windows in use, one
    // entry per use.
    std::mutex m_viewMutex;
    std::condition_variable m_viewGivenBack;
    std::vector<MGLAbstractWindow*> m_viewsInUse;
    MGLAbstractWindow* m_pWindow = nullptr;
    MGLVideoRect m_rectVideo{0, 0, 0, 0};
    SSystem::SString m_strRequested;
    SSystem::SFileOpener* m_pOpener = nullptr;
    uint64_t m_nLastPlacement = 0;
    MGLMediaPlayerFrameNotification* m_pListener = nullptr;
};

}  // namespace MirelGL
