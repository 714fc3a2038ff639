// The graph audio player: the second implementation behind the audio
// player front end. It hands a sound file to a media graph, which picks the
// source, the decoders and the audio renderer, and keeps the graph's
// control interfaces. Positions are milliseconds (its sample frequency is
// 1000); volumes go through the DirectSound attenuation and pan law; a small
// event thread polls every 33 ms and loops between a start and an end.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/media/audio/mgl_audio_player_interface.h"
#include "common/media/graph/mgl_graph_interfaces.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"

namespace MirelGL {

class QGX_EXPORT MGLDirectShowAudioPlayer : public MGLAudioPlayerInterface,
                                            public SSystem::SProcedure {
    VSL_DECLARE_DYNAMIC(MGLDirectShowAudioPlayer)
public:
    MGLDirectShowAudioPlayer();
    MGLDirectShowAudioPlayer(const MGLDirectShowAudioPlayer&) = delete;
    MGLDirectShowAudioPlayer& operator=(const MGLDirectShowAudioPlayer&) = delete;
    ~MGLDirectShowAudioPlayer() override;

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
    // A graph's volume and balance read as left and right volumes, or set
    // from them, through the sound player's volume law, under the global
    // mutex: 1 without the graph's audio interface. Shared with the players
    // that render movies through a graph.
    static intptr_t GetGraphVolume(IBasicAudio* pBasicAudio, float* pVolumes, uint32_t nCount);
    static intptr_t SetGraphVolume(IBasicAudio* pBasicAudio, const float* pVolumes,
                                   uint32_t nCount);
    // A graph's duration (bDuration) or current position in milliseconds; 0
    // without the position interface, on failure or for no positive time.
    static int64_t GetGraphMilliseconds(IMediaPosition* pMediaPosition, bool bDuration);
    bool IsPlaying() override;
    bool IsPaused() override;
    uint32_t GetSampleFrequency() override;
    int64_t GetTotalLength() override;
    int64_t GetPosition() override;
    void SeekPosition(int64_t nPosition) override;

    // True when the event thread must end.
    virtual bool PollEvents();
    // Playback reached its end, before looping or stopping.
    virtual void OnStreamEnd();

    // SProcedure: the event thread.
    uint32_t Run() override;

    const SSystem::SString& GetPath() const { return m_strPath; }
    IGraphBuilder* GetGraph() const { return m_pGraph; }
    bool IsEventThreadRunning() const { return m_bThreadRunning != 0; }

protected:
    void StartEventThread();

    SSystem::SString m_strPath;
    // The flags are read without the global lock (IsPlaying, IsPaused) while
    // the event thread or the caller change them.
    std::atomic<uint8_t> m_bPlaying{0};
    std::atomic<uint8_t> m_bPaused{0};
    std::atomic<uint8_t> m_bLoop{0};
    int64_t m_nLoopStart = 0;
    int64_t m_nLoopEnd = 0;
    std::atomic<uint8_t> m_bThreadRunning{0};
    SSystem::SThread m_thread;
    SSystem::SSignalEvent m_evStop;
    IGraphBuilder* m_pGraph = nullptr;
    IMediaControl* m_pMediaControl = nullptr;
    IVideoWindow* m_pVideoWindow = nullptr;
    IBasicAudio* m_pBasicAudio = nullptr;
    IMediaPosition* m_pMediaPosition = nullptr;
    IMediaEvent* m_pMediaEvent = nullptr;
};

}  // namespace MirelGL
