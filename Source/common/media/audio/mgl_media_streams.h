// The engine's media-stream interfaces: decoded audio samples in and out, and
// video frames in and out through image buffers. They are abstract: a codec
// or writer implements them and hands its streams to whoever wraps them (the
// script classes hold any object of the interface). Result codes are 0 for
// success; counts are of samples or frames.
#pragma once

#include <cstdint>

#include "common/image/mgl_image_buffer.h"
#include "common/media/audio/mgl_media_player_interface.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLAudioInputStream : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLAudioInputStream)
public:
    MGLAudioInputStream() = default;
    ~MGLAudioInputStream() override;

    virtual intptr_t GetAudioFormat(MGLSoundFormat& format) = 0;
    virtual intptr_t GetOptionalInfo(MGLMediaOptionalInfo& info) = 0;
    // The length in samples.
    virtual int64_t GetAudioLength() = 0;
    // Reads up to nSamples samples (frames of every channel); the number read.
    virtual uint32_t ReadAudio(void* pBuffer, uint32_t nSamples) = 0;
    virtual intptr_t SeekAudio(int64_t nSample) = 0;
};

class QGX_EXPORT MGLAudioOutputStream : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLAudioOutputStream)
public:
    MGLAudioOutputStream() = default;
    ~MGLAudioOutputStream() override;

    // nSamples: the total to come, or -1 when unknown; pInfo may be null.
    virtual intptr_t PrepareAudio(const MGLSoundFormat& format, int64_t nSamples,
                                  const MGLMediaOptionalInfo* pInfo) = 0;
    // The number of samples written.
    virtual uint32_t WriteAudio(const void* pBuffer, uint32_t nSamples) = 0;
};

class QGX_EXPORT MGLVideoInputStream : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLVideoInputStream)
public:
    MGLVideoInputStream() = default;
    ~MGLVideoInputStream() override;

    virtual intptr_t GetImageFormat(MGLImageBufferInfo* pInfo) = 0;
    virtual intptr_t GetOptionalInfo(MGLMediaOptionalInfo& info) = 0;
    // The number of frames, and the duration.
    virtual int64_t GetVideoLength() = 0;
    virtual int64_t GetVideoDuration() = 0;
    // Decodes the next frame into the locked pixels the info describes.
    virtual intptr_t ReadFrame(const MGLImageBufferInfo& info, void* pPixels) = 0;
    virtual intptr_t SeekFrame(int64_t nFrame) = 0;
};

class QGX_EXPORT MGLVideoOutputStream : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLVideoOutputStream)
public:
    MGLVideoOutputStream() = default;
    ~MGLVideoOutputStream() override;

    // pInfo may be null.
    virtual intptr_t PrepareVideo(const MGLImageBufferInfo* pFormat, int64_t nFrames,
                                  int64_t nDuration, const MGLMediaOptionalInfo* pInfo) = 0;
    // Encodes one frame from the locked pixels the info describes.
    virtual intptr_t WriteFrame(const MGLImageBufferInfo& info, const void* pPixels) = 0;
};

}  // namespace MirelGL
