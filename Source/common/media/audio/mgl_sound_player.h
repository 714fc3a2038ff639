// The sound player: raw PCM that its caller supplies, played either as one
// static block (once or looped) or as a stream that a listener keeps
// feeding. MGLSoundPlayer is the facade; MGLDirectSoundPlayer keeps one
// buffer of the engine's mixer per player: a static block, or a ring of two
// halves refilled by a feeding thread that asks the listener for more.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "common/kernels/codec/vsl_codec_sound.h"
#include "common/system/s_object.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLMixerBuffer;
class MGLSoundPlayerInterface;

// The sound format record: four 32-bit fields.
struct MGLSoundFormat {
    enum : uint32_t { formatSoundLinearPCM = 0 };
    uint32_t format = formatSoundLinearPCM;
    uint32_t frequency = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;

    // (bits / 8) x channels, a 16-bit value.
    uint16_t BlockSize() const { return uint16_t((bitsPerSample / 8) * channels); }
    uint32_t BytesPerSecond() const { return uint32_t(BlockSize()) * frequency; }
};
static_assert(sizeof(MGLSoundFormat) == 16, "sound format record layout");

// Asked for more data by a streaming player (its implementation is passed).
class QGX_EXPORT MGLSoundPlayerListener {
public:
    virtual ~MGLSoundPlayerListener();
    virtual void OnStream(MGLSoundPlayerInterface* pPlayer) = 0;
};

class QGX_EXPORT MGLSoundPlayerInterface : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLSoundPlayerInterface)
public:
    MGLSoundPlayerInterface() = default;
    ~MGLSoundPlayerInterface() override;

    virtual intptr_t Open(const MGLSoundFormat& format) = 0;
    virtual intptr_t Close() = 0;
    virtual intptr_t WriteStatic(const void* pData, uint32_t nBytes) = 0;
    virtual intptr_t PrepareStream(uint32_t nBytes) = 0;
    // The number of bytes taken.
    virtual uint32_t Write(const void* pData, uint32_t nBytes) = 0;
    // Bit 0: loop (static sounds only).
    virtual intptr_t Play(uint64_t nFlags) = 0;
    virtual intptr_t Stop() = 0;
    virtual intptr_t Pause() = 0;
    virtual intptr_t Restart() = 0;
    virtual intptr_t GetVolume(float* pVolumes, uint32_t nCount) = 0;
    virtual intptr_t SetVolume(const float* pVolumes, uint32_t nCount) = 0;
    virtual bool IsPlaying() = 0;
    virtual bool IsPaused() = 0;
    // In sample frames.
    virtual int64_t GetPlayingPosition() = 0;
    // A byte offset into a static sound.
    virtual intptr_t SeekPosition(int64_t nOffset) = 0;
    // Returns the previous listener; once it returns, a streaming
    // implementation no longer calls the previous one (unless the caller is
    // that listener's own call).
    virtual MGLSoundPlayerListener* SetListener(MGLSoundPlayerListener* pListener) = 0;
};

// The facade: creates its implementation at the first Open.
class QGX_EXPORT MGLSoundPlayer : public MGLSoundPlayerInterface {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    // Its own classes, then the implementation's.
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

    MGLSoundPlayer() = default;
    MGLSoundPlayer(const MGLSoundPlayer&) = delete;
    MGLSoundPlayer& operator=(const MGLSoundPlayer&) = delete;
    ~MGLSoundPlayer() override;

    intptr_t Open(const MGLSoundFormat& format) override;
    intptr_t Close() override;
    intptr_t WriteStatic(const void* pData, uint32_t nBytes) override;
    intptr_t PrepareStream(uint32_t nBytes) override;
    uint32_t Write(const void* pData, uint32_t nBytes) override;
    intptr_t Play(uint64_t nFlags) override;
    intptr_t Stop() override;
    intptr_t Pause() override;
    intptr_t Restart() override;
    intptr_t GetVolume(float* pVolumes, uint32_t nCount) override;
    intptr_t SetVolume(const float* pVolumes, uint32_t nCount) override;
    bool IsPlaying() override;
    bool IsPaused() override;
    int64_t GetPlayingPosition() override;
    intptr_t SeekPosition(int64_t nOffset) override;
    MGLSoundPlayerListener* SetListener(MGLSoundPlayerListener* pListener) override;

    MGLSoundPlayerInterface* GetImplementation() const { return m_pImplementation; }

private:
    MGLSoundPlayerListener* m_pListener = nullptr;
    MGLSoundPlayerInterface* m_pImplementation = nullptr;
    bool m_bOwned = false;
};

// The implementation over a buffer of the engine's mixer.
class QGX_EXPORT MGLDirectSoundPlayer : public MGLSoundPlayerInterface {
    VSL_DECLARE_DYNAMIC(MGLDirectSoundPlayer)
public:
    MGLDirectSoundPlayer();
    MGLDirectSoundPlayer(const MGLDirectSoundPlayer&) = delete;
    MGLDirectSoundPlayer& operator=(const MGLDirectSoundPlayer&) = delete;
    ~MGLDirectSoundPlayer() override;

    // Opens the sound output in the format (the "sound" settings'); until it
    // has run every buffer creation fails. 0 or 1.
    static intptr_t InitializeDirectSound(const MGLSoundFormat& format);
    // Tests: closes the sound output again (no player may hold a buffer).
    static void ShutdownDirectSoundForTesting();

    // Linear left and right gains <-> attenuation and pan (hundredths of a
    // decibel).
    static void VolumeToBuffer(float fLeft, float fRight, int32_t* pnAttenuation, int32_t* pnPan);
    static void VolumeFromBuffer(int32_t nAttenuation, int32_t nPan, float* pfLeft, float* pfRight);

    intptr_t Open(const MGLSoundFormat& format) override;
    intptr_t Close() override;
    intptr_t WriteStatic(const void* pData, uint32_t nBytes) override;
    intptr_t PrepareStream(uint32_t nBytes) override;
    uint32_t Write(const void* pData, uint32_t nBytes) override;
    intptr_t Play(uint64_t nFlags) override;
    intptr_t Stop() override;
    intptr_t Pause() override;
    intptr_t Restart() override;
    intptr_t GetVolume(float* pVolumes, uint32_t nCount) override;
    intptr_t SetVolume(const float* pVolumes, uint32_t nCount) override;
    bool IsPlaying() override;
    bool IsPaused() override;
    int64_t GetPlayingPosition() override;
    intptr_t SeekPosition(int64_t nOffset) override;
    MGLSoundPlayerListener* SetListener(MGLSoundPlayerListener* pListener) override;

    // A playing stream: the sample frames from now until the written data not
    // heard yet starts to be heard, that is the silence still ahead of it
    // (the sound the device held when the stream started, and the gap
    // before data that came late). When no data waits, the frames until
    // data written now would be heard: the output's latency. -1 for a
    // player that is not a playing stream.
    int64_t GetOutputDelay();

    // Tests: the half size of a stream, and the mixer buffer.
    uint32_t GetHalfSize() const { return m_nHalfSize; }
    MGLMixerBuffer* GetBuffer() const { return m_pBuffer; }
    const std::vector<uint8_t>& GetHalfStorage(int nHalf) const { return m_half[nHalf].storage; }
    uint32_t GetHalfFill(int nHalf) const { return m_half[nHalf].nFill; }

private:
    struct Half {
        std::vector<uint8_t> storage;
        uint8_t* pData = nullptr;
        uint32_t nLength = 0;
        uint32_t nFill = 0;
    };
    class Feeder : public SSystem::SProcedure {
    public:
        explicit Feeder(MGLDirectSoundPlayer* pPlayer) : m_pPlayer(pPlayer) {}
        uint32_t Run() override;

    private:
        MGLDirectSoundPlayer* m_pPlayer;
    };

    bool CreateBuffer(uint64_t nBytes);
    void ResetRing();
    uint32_t SkipMixedBytes(int nHalf, uint32_t nOffset, uint32_t nPosition);
    uint64_t RingPositionOf(bool bCursor, int nHalf, uint32_t nOffset, uint32_t nPosition) const;
    uint64_t HeardBytes(uint64_t nCursor);
    intptr_t Upload(uint64_t nOffset, uint64_t nLength);
    intptr_t UpdatePlayingHalf(int* pnHalf, uint32_t* pnOffset);
    void StartFeeding();
    void StopFeeding();
    void PreFill();
    uint32_t FeedPeriod() const;

    MGLSoundPlayerListener* m_pListener = nullptr;
    MGLMixerBuffer* m_pBuffer = nullptr;
    VSLPCMFormat m_wfx{};
    Half m_half[2];
    uint32_t m_nHalfSize = 0;
    int32_t m_nWriteHalf = 0;
    int32_t m_nPlayingHalf = -1;
    uint64_t m_nPlayedBytes = 0;
    // Where the written data ends, in bytes on the played-bytes scale, and
    // the stretches of silence the ring played between written data (data
    // that came late goes past what the mixer has taken): the position
    // counts only the data heard. Gaps wholly passed are summed.
    uint64_t m_nWrittenEnd = 0;
    std::deque<std::pair<uint64_t, uint64_t>> m_gaps;
    uint64_t m_nPassedGapBytes = 0;
    uint64_t m_nSavedPosition = 0;
    // The flags are read without m_mutex (IsPlaying, Write on the feeding
    // thread) while the owner or a listener on the feeding thread changes them.
    std::atomic<uint8_t> m_bStreaming{0};
    std::atomic<uint8_t> m_bPlaying{0};
    std::atomic<uint8_t> m_bLoop{0};
    std::atomic<uint8_t> m_bPaused{0};
    std::atomic<bool> m_bFeeding{false};
    SSystem::SThread m_thread;
    SSystem::SSignalEvent m_evStop;
    SSystem::SSignalEvent m_evExit;
    SSystem::SMutex m_mutex;
    // Held while the listener is called (taken before m_mutex): SetListener
    // waits for it, so a replaced listener is never called after it.
    std::recursive_mutex m_listenerCall;
    Feeder m_feeder{this};
};

}  // namespace MirelGL
