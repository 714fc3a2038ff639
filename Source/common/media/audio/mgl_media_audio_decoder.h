// The engine's standard audio decoder: sound files of the platform's media
// codec service (WAV, Ogg Vorbis and Opus, FLAC, MP3) decoded to 16-bit PCM
// of at most two channels at the file's rate, for the decoding audio player.
// A host registers it with RegisterStandardAudioDecoders(), beside the image
// codecs:
//
//   qgxInitializeLibrary();
//   MirelGL::RegisterStandardImageCodecs();
//   MirelGL::RegisterStandardAudioDecoders();
//   ...
//   MirelGL::UnregisterStandardAudioDecoders();
//   MirelGL::UnregisterStandardImageCodecs();
//   qgxCloseLibrary();
//
// Seeking is exact to the sample: the container seeks to the packet at or
// before the place and the decoded samples before it are dropped, so a loop
// that wraps by seeking joins its end and its start without a gap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/media/audio/mgl_audio_decoding_player.h"
#include "platform/core/qgx_export.h"
#include "platform/video/media_codec.h"

namespace MirelGL {

class QGX_EXPORT MGLMediaAudioDecoder : public MGLAudioDecoder {
    VSL_DECLARE_DYNAMIC(MGLMediaAudioDecoder)
public:
    MGLMediaAudioDecoder();
    MGLMediaAudioDecoder(const MGLMediaAudioDecoder&) = delete;
    MGLMediaAudioDecoder& operator=(const MGLMediaAudioDecoder&) = delete;
    ~MGLMediaAudioDecoder() override;

    // wav, wave, ogg, oga, opus, flac, mp3 (any case).
    bool IsLoadableFileExtension(const char16_t* pwszExtension) override;
    MGLAudioDecoderInterface* NewDecoder() override;
    // 0 when the data holds a usable sound stream (the first one is played).
    int OpenFile(const char16_t* pwszPath, uint32_t nFlags) override;
    int OpenStream(SSystem::SFileInterface* pStream, uint32_t nFlags) override;

    int Close() override;
    // 16-bit linear PCM, the stream's rate, 1 or 2 channels.
    int GetFormat(MGLSoundFormat& format) override;
    // No loop points or tags: flags 0.
    int GetOptinalInfo(MGLMediaOptionalInfo& info) override;
    // Sample frames, from the container's length.
    int64_t GetTotalLength() override;
    int SeekPosition(int64_t nSample) override;
    uint32_t DecodeNext() override;
    uint32_t ReadDecodedBuffer(void* pDestination, uint32_t nBytes, uint32_t nOffset) override;

private:
    static int32_t ReadCallback(void* pContext, uint8_t* pBuffer, int32_t nSize);
    static int64_t SeekCallback(void* pContext, int64_t nOffset, int32_t nOrigin);
    static int64_t SizeCallback(void* pContext);
    int OpenSource(SSystem::SFileInterface* pStream, bool bOwned);
    // Hands the decoder packets until it gives a frame: 1, 0 at the end.
    int NextFrame(const uint8_t*& pData, uint32_t& nFrames, int64_t& nTime);
    // Decodes the whole stream to learn its length, then goes back to its
    // start; 1 when it cannot.
    int CountLength();

    SSystem::SFileInterface* m_pStream = nullptr;
    bool m_bOwnsStream = false;
    std::unique_ptr<Platform::MediaContainer> m_pContainer;
    std::unique_ptr<Platform::MediaStreamDecoder> m_pDecoder;
    int32_t m_nStream = -1;
    uint32_t m_nRate = 0;
    uint32_t m_nChannels = 0;
    int64_t m_nTotal = 0;
    bool m_bDrained = false;
    // A packet the decoder could not take yet.
    bool m_bPending = false;
    Platform::MediaPacket m_pending;
    // After a seek: the first sample frame wanted; earlier ones are dropped.
    int64_t m_nSeekTarget = -1;
    std::vector<uint8_t> m_block;
};

// Appends the standard audio decoder to MGLAudioDecoderManager's registry,
// making the registry first when the host has none. Registering again adds
// nothing. Under the global lock.
QGX_EXPORT void RegisterStandardAudioDecoders();
// Takes it out again, and the registry itself when this made it and it is
// empty.
QGX_EXPORT void UnregisterStandardAudioDecoders();

}  // namespace MirelGL
