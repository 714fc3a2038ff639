// The decoding audio player: it takes a decoder for a file or stream from
// the audio decoders registered with MGLAudioDecoderManager, and either
// decodes the whole sound into memory and plays it as one static PCM block,
// or decodes block by block while it plays, feeding a streaming sound player
// from its listener callback. Static playback loops a region cut into the
// block; streaming playback loops by seeking the decoder, which decodes one
// block ahead on a pooled thread (MGLThreadingAudioDecoder).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/media/audio/mgl_audio_player_interface.h"
#include "common/media/audio/mgl_media_player_interface.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/image/mgl_codec_registry.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

// The decoding operations of an audio decoder, after the four the registry
// uses (name test, new decoder, the two opens). The registry's opens take a
// flags word; for a stream, bit 0 asks the decoder to delete the stream
// when it is done with it.
class QGX_EXPORT MGLAudioDecoder : public MGLAudioDecoderInterface {
    VSL_DECLARE_DYNAMIC(MGLAudioDecoder)
public:
    enum : uint32_t { flagDeleteStream = 1 };

    MGLAudioDecoder() = default;
    ~MGLAudioDecoder() override;

    virtual int Close() = 0;
    virtual int GetFormat(MGLSoundFormat& format) = 0;
    virtual int GetOptinalInfo(MGLMediaOptionalInfo& info) = 0;
    virtual int64_t GetTotalLength() = 0;
    virtual int SeekPosition(int64_t nSample) = 0;
    // Decodes the next block; its size in bytes, 0 at the end.
    virtual uint32_t DecodeNext() = 0;
    // Copies from the decoded block; the bytes copied.
    virtual uint32_t ReadDecodedBuffer(void* pDestination, uint32_t nBytes, uint32_t nOffset) = 0;
};

// Decodes the next block of an inner decoder on a stock thread while the
// current one is played.
class QGX_EXPORT MGLThreadingAudioDecoder : public MGLAudioDecoder {
    VSL_DECLARE_DYNAMIC(MGLThreadingAudioDecoder)
public:
    MGLThreadingAudioDecoder(MGLAudioDecoder* pInner, bool bOwned);
    MGLThreadingAudioDecoder(const MGLThreadingAudioDecoder&) = delete;
    MGLThreadingAudioDecoder& operator=(const MGLThreadingAudioDecoder&) = delete;
    ~MGLThreadingAudioDecoder() override;

    bool IsLoadableFileExtension(const char16_t* pwszExtension) override;
    MGLAudioDecoderInterface* NewDecoder() override;
    int OpenFile(const char16_t* pwszPath, uint32_t nFlags) override;
    int OpenStream(SSystem::SFileInterface* pStream, uint32_t nFlags) override;
    int Close() override;
    int GetFormat(MGLSoundFormat& format) override;
    int GetOptinalInfo(MGLMediaOptionalInfo& info) override;
    int64_t GetTotalLength() override;
    int SeekPosition(int64_t nSample) override;
    uint32_t DecodeNext() override;
    uint32_t ReadDecodedBuffer(void* pDestination, uint32_t nBytes, uint32_t nOffset) override;

    MGLAudioDecoder* GetInner() const { return m_pInner; }

private:
    static void DecodeAhead(void* pThis);
    void WaitDecodeAhead();
    void StartDecodeAhead();

    MGLAudioDecoder* m_pInner;
    bool m_bOwned;
    volatile bool m_bRunning = false;
    SSystem::SSignalEvent m_evDone;
    uint32_t m_nAheadSize = 0;
    std::vector<uint8_t> m_block;
};

class MGLAudioBufferReader;

// Told about the playback of a decoding player's PCM.
class QGX_EXPORT MGLAudioBufferObserver {
public:
    virtual ~MGLAudioBufferObserver();
    virtual void OnPlaybackStarted(MGLAudioBufferReader* pReader) = 0;
    virtual void OnPlaybackStopped(MGLAudioBufferReader* pReader) = 0;
    // Every block handed to the output.
    virtual void OnDataQueued(MGLAudioBufferReader* pReader, const void* pData,
                              uint32_t nBytes) = 0;
};

// The decoded PCM a player holds, offered to others.
class QGX_EXPORT MGLAudioBufferReader : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLAudioBufferReader)
public:
    MGLAudioBufferReader() = default;
    ~MGLAudioBufferReader() override;

    // 1 when closed, else 0.
    virtual intptr_t GetSoundFormat(MGLSoundFormat& format) = 0;
    // The bytes of decoded PCM held in memory (static mode only, else 0).
    virtual uint64_t GetBufferLength() = 0;
    // Copies bytes of that PCM; the bytes copied (0 past the end).
    virtual uint64_t ReadBuffer(void* pDestination, uint64_t nOffset, uint64_t nBytes) = 0;
    // Returns whether the player is in static mode.
    virtual bool SetBufferObserver(MGLAudioBufferObserver* pObserver) = 0;
};

class QGX_EXPORT MGLAudioDecodingPlayer : public MGLAudioPlayerInterface,
                                          public MGLAudioBufferReader,
                                          public MGLSoundPlayerListener {
    VSL_DECLARE_DYNAMIC(MGLAudioDecodingPlayer)
public:
    enum Mode : int64_t {
        modeClosed = 0,
        modeStatic = 1,
        modeDynamicOnMemory = 3,
        modeDynamicRead = 4
    };
    static constexpr uint32_t kDefaultMemoryLimit = 0x400000;

    MGLAudioDecodingPlayer();
    MGLAudioDecodingPlayer(const MGLAudioDecodingPlayer&) = delete;
    MGLAudioDecodingPlayer& operator=(const MGLAudioDecodingPlayer&) = delete;
    ~MGLAudioDecodingPlayer() override;

    // MGLAudioPlayerInterface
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

    // MGLAudioBufferReader
    intptr_t GetSoundFormat(MGLSoundFormat& format) override;
    uint64_t GetBufferLength() override;
    uint64_t ReadBuffer(void* pDestination, uint64_t nOffset, uint64_t nBytes) override;
    bool SetBufferObserver(MGLAudioBufferObserver* pObserver) override;

    // MGLSoundPlayerListener: the stream refill.
    void OnStream(MGLSoundPlayerInterface* pPlayer) override;

    int64_t GetMode() const { return m_nMode; }
    MGLAudioDecoder* GetDecoder() const { return m_pDecoder; }
    MGLSoundPlayer& GetOutput() { return m_output; }
    void SetMemoryLimit(uint32_t nLimit) { m_nMemoryLimit = nLimit; }

private:
    intptr_t Prepare(uint64_t nFlags);
    intptr_t PrepareOutput();
    void LoopWrap();
    uint64_t BytesOf(int64_t nSamples) const;
    void EmptyBlock();

    int64_t m_nMode = modeClosed;
    SSystem::SString m_strPath;
    SSystem::SSmartReference<SSystem::SFileInterface> m_refSource;
    MGLAudioDecoder* m_pDecoder = nullptr;
    bool m_bOwnedDecoder = false;
    int64_t m_nDecodePosition = 0;
    MGLSoundFormat m_format{};
    MGLMediaOptionalInfo m_info;
    int64_t m_nTotalLength = 0;
    SSystem::SCriticalSection m_cs;
    // The whole sound (static, shared with clones) or the current block.
    std::shared_ptr<std::vector<uint8_t>> m_pPCM;
    uint64_t m_nReadPosition = 0;
    std::vector<uint8_t> m_source;
    SSystem::SMemoryReferenceFile m_memoryFile;
    uint32_t m_nMemoryLimit = kDefaultMemoryLimit;
    MGLAudioBufferObserver* m_pObserver = nullptr;
    MGLSoundPlayer m_output;
    float m_fVolumes[16];
    bool m_bPrepared = false;
    // Read without m_cs (IsPlaying, GetPosition, the refill on the feeding
    // thread) while the owner or the refill's end-of-data Stop change them.
    std::atomic<bool> m_bActive{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bLoop{false};
    int64_t m_nCurrentOffset = 0;
    int64_t m_nPreviousOffset = 0;
    int64_t m_nQueued = 0;
    int64_t m_nLoopStart = 0;
    int64_t m_nLoopEnd = 0;
    // Streaming: each loop wrap as the output sample where it takes effect
    // and the offset from output samples to sound samples from there on.
    struct Wrap {
        int64_t nAt;
        int64_t nOffset;
    };
    std::deque<Wrap> m_wraps;
};

}  // namespace MirelGL
