// The engine's sound mixer. Each sound buffer is memory of ours with its own
// PCM format (8- or 16-bit, 1 or 2 channels, 100 Hz to 192 kHz), a play
// position, a volume in hundredths of a decibel and a pan. One mixer thread
// mixes one device period (10 ms) at a time into a block of the output
// format: each playing buffer's frames of the period are converted with
// vslConvertPCM and added with vslMixPCM at one volume per channel, and the
// block goes to the device through the platform's audio service. The
// mixer does no sample arithmetic of its own.
//
// Volume law: a gain of 10^(attenuation / 2000); a pan attenuates the
// opposite channel by |pan| hundredths of a decibel. A change takes effect
// at the next period.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kernels/codec/vsl_codec_sound.h"
#include "platform/core/qgx_export.h"

namespace Platform {
class AudioOutput;
}

namespace MirelGL {

class MGLSoundMixer;

// Whether the mixer plays a buffer of this format.
QGX_EXPORT bool mglIsMixablePCMFormat(const VSLPCMFormat& format);

// The two channel gains of an attenuation and a pan (hundredths of a
// decibel; attenuation -10000..0, pan -10000..10000).
QGX_EXPORT void mglMixerGains(int32_t nAttenuation, int32_t nPan, float* pLeft, float* pRight);

// One sound buffer of the mixer. Made and destroyed by the mixer; its
// operations keep the meaning of a secondary buffer.
class QGX_EXPORT MGLMixerBuffer {
public:
    const VSLPCMFormat& GetFormat() const { return m_format; }
    uint32_t GetSize() const { return uint32_t(m_memory.size()); }

    // Locks bytes [offset, offset + length) for writing; the range is cut
    // at the end of the buffer. 0, or 1 when the offset lies outside.
    int Lock(uint32_t nOffset, uint32_t nLength, void** ppData, uint32_t* pnLength);
    void Unlock();

    // The byte offset that the device is playing now. 0 for a buffer that
    // is not playing (and one that ran to its end).
    int GetPlayCursor(uint32_t* pnCursor);
    // The byte offset the mixer takes next: bytes from the play cursor up to
    // here are already mixed, and what is written there now is not heard.
    int GetWriteCursor(uint32_t* pnCursor);
    // Frames (of this buffer) that the device plays before the frame where
    // this buffer's play started: the sound it held already when Play was
    // called. 0 once that frame is heard, and for a buffer not playing.
    int GetStartDelay(uint32_t* pnFrames);
    // Sets the byte offset mixed next (rounded down to a frame).
    int SetPosition(uint32_t nOffset);
    int Play(bool bLoop);
    int Stop();
    bool IsPlaying();
    int SetVolume(int32_t nAttenuation);
    int SetPan(int32_t nPan);
    int32_t GetVolume();
    int32_t GetPan();
    // A buffer of ours is never lost: nothing to restore.
    int Restore() { return 0; }

private:
    friend class MGLSoundMixer;
    MGLMixerBuffer(MGLSoundMixer* pMixer, const VSLPCMFormat& format, uint32_t nBytes);

    MGLSoundMixer* m_pMixer;
    VSLPCMFormat m_format;
    std::vector<uint8_t> m_memory;
    uint32_t m_nFrames;
    // Frame mixed next; the frame and the device frame where play started.
    uint64_t m_nReadFrame = 0;
    uint64_t m_nStartFrame = 0;
    uint64_t m_nStartDevice = 0;
    // The remainder of the frame count carried from period to period.
    int64_t m_nCarry = 0;
    // The volumes of the last mix and the attenuation and pan they are of.
    float m_fLastVolumes[2] = {0, 0};
    int32_t m_nGainAttenuation = INT32_MIN;
    int32_t m_nGainPan = 0;
    bool m_bPlaying = false;
    bool m_bLooping = false;
    bool m_bDrained = false;
    int32_t m_nAttenuation = 0;
    int32_t m_nPan = 0;
};

class QGX_EXPORT MGLSoundMixer {
public:
    // The process-wide mixer; null until Open has succeeded.
    static MGLSoundMixer* Get();
    // Opens the device in the output format (a mixable format) and starts
    // mixing; a second call reopens the device in the new format. 0 or 1.
    static int Open(const VSLPCMFormat& format, std::string* pError = nullptr);
    // Tests: stops mixing and closes the device. Buffers must be gone.
    static void CloseForTesting();

    const VSLPCMFormat& GetFormat() const { return m_format; }

    // A new buffer of nBytes of silence, or null for a format the mixer
    // cannot play, a zero size or one above 16 MiB.
    MGLMixerBuffer* CreateBuffer(const VSLPCMFormat& format, uint32_t nBytes);
    void DestroyBuffer(MGLMixerBuffer* pBuffer);

    // The frames the device has played since it opened, the silence it
    // played for want of data included: the device's own clock.
    uint64_t GetDevicePlayedFrames();

    // Tests: the buffers that exist, and those of them playing.
    size_t GetBufferCount();
    size_t GetPlayingBufferCount();

    // Manual clock (tests): plays n device frames, mixing as the device asks.
    void AdvanceClock(uint64_t nFrames);
    bool IsManualClock() const;

    // The volumes handed to vslMixPCM for a buffer in the last period it was
    // mixed (tests of the volume law).
    static void GetLastMixVolumes(const MGLMixerBuffer* pBuffer, float* pVolumes);

    ~MGLSoundMixer();

private:
    friend class MGLMixerBuffer;
    MGLSoundMixer() = default;
    int OpenDevice(const VSLPCMFormat& format, std::string* pError);
    void CloseDevice();
    void ThreadBody();
    // Mixes one period and writes it to the device (outside the lock).
    bool MixAndWrite();
    void MixPeriod(uint8_t* pBlock);
    // The device frame playing now (frames written minus frames queued).
    uint64_t PlayedDeviceFrames();
    // The frame of the buffer that the device plays now; updates the
    // buffer's end. Under the lock.
    uint64_t CursorFrame(MGLMixerBuffer* pBuffer);

    VSLPCMFormat m_format{};
    std::unique_ptr<Platform::AudioOutput> m_pOutput;
    std::recursive_mutex m_mutex;
    std::vector<MGLMixerBuffer*> m_buffers;
    std::vector<uint8_t> m_block, m_converted, m_source;
    uint64_t m_nMixedDevice = 0;    // device frames mixed since the device opened
    uint64_t m_nWrittenDevice = 0;  // of those, the frames the device took
    std::thread m_thread;
    bool m_bStop = false;
    std::mutex m_writeMutex;  // one writer of the device at a time
};

}  // namespace MirelGL
