// The media player front end: the player users create for movies. It opens
// a movie with the engine's own movie player and falls back to the graph
// players (the render player for paths, the graph media player for
// streams), and routes the movie's volume through an embedded audio front
// end, so that movie sound follows the channel volumes, lines 0 and 1, its
// own volume line (2 by default) and fades like any other sound.
#pragma once

#include <cstdint>

#include "common/media/audio/mgl_audio_player.h"
#include "common/media/audio/mgl_media_player_interface.h"

namespace MirelGL {

class QGX_EXPORT MGLMediaPlayer : public MGLMediaPlayerInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // Its own classes, then the embedded front end's (which asks the inner
    // player).
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    MGLMediaPlayer();
    MGLMediaPlayer(const MGLMediaPlayer&) = delete;
    MGLMediaPlayer& operator=(const MGLMediaPlayer&) = delete;
    ~MGLMediaPlayer() override;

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

    MGLMediaPlayerInterface* GetInner() const { return m_pInner; }
    bool IsOwned() const { return m_bOwned != 0; }
    MGLAudioPlayer& GetAudioFrontEnd() { return m_audio; }
    uint32_t GetVolumeLine() const { return m_nVolumeLine; }
    void SetVolumeLine(uint32_t nLine) { m_nVolumeLine = nLine; }

private:
    MGLMediaPlayerInterface* m_pInner = nullptr;
    uint8_t m_bOwned = 0;
    MGLAudioPlayer m_audio;
    uint32_t m_nVolumeLine = MGLAudioPlayer::lineComposition;
};

}  // namespace MirelGL
