// The audio player front end: the one player through which the engine plays
// a sound file or stream. It chooses its implementation when a file is
// opened (the decoding player, then the graph audio player), keeps the
// caller's channel volumes, multiplies them by the process-wide table of 32
// line volumes, keeps every playing front end in one list so that a line
// change reaches all of them, and runs volume fades on one shared fade
// thread (a stock thread stepping every 30 ms while anything fades).
//
// The list, the line table, the fade thread and every player's volumes and
// fade are guarded by SSystem::g_mutexGlobal.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/media/audio/mgl_audio_player_interface.h"
#include "common/system/s_thread.h"

namespace MirelGL {

class QGX_EXPORT MGLAudioPlayer : public MGLAudioPlayerInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // Its own classes, then the inner player's.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    // Line numbers of the volume table.
    enum : uint32_t {
        lineTotal = 0,
        lineTotal2nd = 1,
        lineComposition = 2,
        lineSystem = 3,
        lineMusic = 4,
        lineSound = 5,
        lineVoice = 6,
        lineUserFirst = 7,
        lineCount = 32,
    };
    static constexpr uint32_t kFadeStepMs = 30;

    MGLAudioPlayer();
    MGLAudioPlayer(MGLAudioPlayerInterface* pInner, bool bOwned);
    MGLAudioPlayer(const MGLAudioPlayer&) = delete;
    MGLAudioPlayer& operator=(const MGLAudioPlayer&) = delete;
    ~MGLAudioPlayer() override;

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

    // The channel volumes times the lines of the mask, to the inner player.
    intptr_t ApplyVolume();
    void BeginFadeVolume(const float* pVolumes, uint32_t nCount, uint32_t nDurationMs);
    void CancelFadeVolume();
    void FlushFadeVolume();
    // Re-applies the volumes of every playing front end (after a line
    // change); players no longer playing leave the list.
    static void ApplyLineVolumes();

    // The line table: writes to a line above 31 are ignored, reads give 1.0.
    static float GetLineVolume(uint32_t nLine);
    static void SetLineVolume(uint32_t nLine, float fVolume);

    // The playing list and the fade step (lock held).
    void AttachPlaying();
    void DetachPlaying();
    bool StepFade(uint32_t nDeltaMs);

    MGLAudioPlayerInterface* GetInner() const { return m_pInner; }
    // Holds another inner player (an owned one held before is deleted).
    void SetInner(MGLAudioPlayerInterface* pInner, bool bOwned);
    bool IsOwned() const { return m_bOwned != 0; }
    uint32_t GetLineMask() const { return m_nLineMask; }
    // Writers keep bits 0 and 1 set.
    void SetLineMask(uint32_t nMask) { m_nLineMask = nMask | 3; }
    uint32_t GetFadeDuration() const { return m_nFadeDuration; }
    const std::vector<float>& GetChannelVolumes() const { return m_channelVolumes; }
    // Tests: whether the fade thread runs, and the playing list's length.
    static bool IsFadeThreadRunning();
    static uint32_t GetPlayingCount();

private:
    static void FadeThreadProc(void* pArgument);
    static void StartFadeThreadLocked();
    intptr_t SetVolumeLocked(const float* pVolumes, uint32_t nCount);
    bool IsListedLocked() const;

    MGLAudioPlayerInterface* m_pInner = nullptr;
    uint8_t m_bOwned = 0;
    uint32_t m_nLineMask = 3;
    std::vector<float> m_channelVolumes;
    MGLAudioPlayer* m_pPrevious = nullptr;
    MGLAudioPlayer* m_pNext = nullptr;
    std::vector<float> m_fadeStart;
    std::vector<float> m_fadeTarget;
    // Changed under the global lock; GetFadeDuration reads it without.
    std::atomic<uint32_t> m_nFadeDuration{0};
    uint32_t m_nFadeElapsed = 0;
};

}  // namespace MirelGL
