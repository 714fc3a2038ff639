// Sound recorders: PCM captured from an input device into a byte queue that
// the caller drains with Read. MGLSoundRecorder is the facade; it picks the
// device-format recorder (MGLWinCoreAudioRecorder: a source read in its own
// sample format, converted and resampled here, ordinary sources first and
// then the monitors of playback devices in loopback) when the audio service
// lists at least one source, else the caller-format recorder
// (MGLWin32MMSoundRecorder: the server converts to the caller's format).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/media/audio/mgl_sound_player.h"
#include "common/system/s_object.h"
#include "common/system/s_queue_buffer.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"

namespace Platform {
class AudioInput;
}

namespace MirelGL {

class QGX_EXPORT MGLSoundRecorderInterface : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLSoundRecorderInterface)
public:
    MGLSoundRecorderInterface() = default;
    ~MGLSoundRecorderInterface() override;

    // The device names one after another, each with its terminating zero;
    // the number of names whose terminator fitted.
    virtual uint32_t EnumerateDevices(char16_t* pNames, uint32_t nCapacity) = 0;
    virtual intptr_t Open(uint32_t nDevice, const MGLSoundFormat& format) = 0;
    virtual intptr_t Close() = 0;
    virtual intptr_t PrepareStream(uint32_t nBytes) = 0;
    // The bytes delivered.
    virtual uint32_t Read(void* pData, uint32_t nBytes) = 0;
    virtual intptr_t Start(uint64_t nFlags) = 0;
    virtual intptr_t Stop() = 0;
    virtual intptr_t GetVolume(float* pVolumes, uint32_t nCount) = 0;
    virtual intptr_t SetVolume(const float* pVolumes, uint32_t nCount) = 0;
    virtual bool IsRecording() = 0;
};

class QGX_EXPORT MGLSoundRecorder : public MGLSoundRecorderInterface {
    VSL_DECLARE_DYNAMIC(MGLSoundRecorder)
public:
    MGLSoundRecorder() = default;
    MGLSoundRecorder(const MGLSoundRecorder&) = delete;
    MGLSoundRecorder& operator=(const MGLSoundRecorder&) = delete;
    ~MGLSoundRecorder() override;

    uint32_t EnumerateDevices(char16_t* pNames, uint32_t nCapacity) override;
    intptr_t Open(uint32_t nDevice, const MGLSoundFormat& format) override;
    intptr_t Close() override;
    intptr_t PrepareStream(uint32_t nBytes) override;
    uint32_t Read(void* pData, uint32_t nBytes) override;
    intptr_t Start(uint64_t nFlags) override;
    intptr_t Stop() override;
    intptr_t GetVolume(float* pVolumes, uint32_t nCount) override;
    intptr_t SetVolume(const float* pVolumes, uint32_t nCount) override;
    bool IsRecording() override;

    MGLSoundRecorderInterface* GetImplementation() const { return m_pImplementation; }

private:
    void MakeImplementation();

    MGLSoundRecorderInterface* m_pImplementation = nullptr;
    bool m_bOwned = false;
};

// Records through the server in the caller's format, in two halves; a
// capture thread plays the data-ready callback of each full half.
class QGX_EXPORT MGLWin32MMSoundRecorder : public MGLSoundRecorderInterface {
    VSL_DECLARE_DYNAMIC(MGLWin32MMSoundRecorder)
public:
    MGLWin32MMSoundRecorder();
    MGLWin32MMSoundRecorder(const MGLWin32MMSoundRecorder&) = delete;
    MGLWin32MMSoundRecorder& operator=(const MGLWin32MMSoundRecorder&) = delete;
    ~MGLWin32MMSoundRecorder() override;

    uint32_t EnumerateDevices(char16_t* pNames, uint32_t nCapacity) override;
    intptr_t Open(uint32_t nDevice, const MGLSoundFormat& format) override;
    intptr_t Close() override;
    intptr_t PrepareStream(uint32_t nBytes) override;
    uint32_t Read(void* pData, uint32_t nBytes) override;
    intptr_t Start(uint64_t nFlags) override;
    intptr_t Stop() override;
    intptr_t GetVolume(float* pVolumes, uint32_t nCount) override;
    intptr_t SetVolume(const float* pVolumes, uint32_t nCount) override;
    bool IsRecording() override;

    uint32_t GetCaptureBufferSize() const { return uint32_t(m_capture.size()); }
    // Bytes dropped from the queue because nobody read them in time.
    uint64_t GetDroppedBytes() const { return m_nDropped; }
    Platform::AudioInput* GetInput() const { return m_pInput.get(); }

private:
    class Capture : public SSystem::SProcedure {
    public:
        explicit Capture(MGLWin32MMSoundRecorder* p) : m_p(p) {}
        uint32_t Run() override;

    private:
        MGLWin32MMSoundRecorder* m_p;
    };
    // The data-ready callback: a full half joins the queue.
    void OnData(const uint8_t* pData, uint32_t nBytes);

    std::vector<uint8_t> m_capture;
    MGLSoundFormat m_format{};
    SSystem::SCriticalSection m_cs;
    SSystem::SQueueBuffer m_queue;
    std::unique_ptr<Platform::AudioInput> m_pInput;
    bool m_bRecording = false;
    std::atomic<bool> m_bStopRequested{false};
    // Counted by the capture thread, read without the lock.
    std::atomic<uint64_t> m_nDropped{0};
    SSystem::SThread m_thread;
    Capture m_procedure{this};
};

// Records a source in the source's own sample format and converts it here
// to 16 bits and, by linear interpolation in 32.32 fixed point, to the
// caller's rate and channels.
class QGX_EXPORT MGLWinCoreAudioRecorder : public MGLSoundRecorderInterface,
                                           public SSystem::SProcedure {
    VSL_DECLARE_DYNAMIC(MGLWinCoreAudioRecorder)
public:
    MGLWinCoreAudioRecorder();
    MGLWinCoreAudioRecorder(const MGLWinCoreAudioRecorder&) = delete;
    MGLWinCoreAudioRecorder& operator=(const MGLWinCoreAudioRecorder&) = delete;
    ~MGLWinCoreAudioRecorder() override;

    uint32_t EnumerateDevices(char16_t* pNames, uint32_t nCapacity) override;
    intptr_t Open(uint32_t nDevice, const MGLSoundFormat& format) override;
    intptr_t Close() override;
    intptr_t PrepareStream(uint32_t nBytes) override;
    uint32_t Read(void* pData, uint32_t nBytes) override;
    intptr_t Start(uint64_t nFlags) override;
    intptr_t Stop() override;
    intptr_t GetVolume(float* pVolumes, uint32_t nCount) override;
    intptr_t SetVolume(const float* pVolumes, uint32_t nCount) override;
    bool IsRecording() override;

    // The capture thread's body.
    uint32_t Run() override;

    bool IsLoopback() const { return m_bLoopback; }
    uint32_t GetDeviceRate() const { return m_nDeviceRate; }
    uint32_t GetDeviceChannels() const { return m_nDeviceChannels; }
    uint32_t GetDeviceBits() const { return m_nDeviceBits; }
    uint64_t GetQueuedBytes();
    uint64_t GetDroppedBytes() const { return m_nDropped; }
    Platform::AudioInput* GetInput() const { return m_pInput.get(); }

    // The conversion of Read, on frames given directly: `available` device
    // frames to `produce` frames of the caller's channels (16-bit values).
    static void ResampleLinear(const int16_t* pSource, uint32_t nAvailable, uint32_t nChannels,
                               int16_t* pDestination, uint32_t nProduce);

private:
    std::unique_ptr<Platform::AudioInput> m_pInput;
    bool m_bOpened = false;
    bool m_bRecording = false;
    std::atomic<bool> m_bStopRequested{false};
    bool m_bLoopback = false;
    uint32_t m_nDeviceRate = 0;
    uint32_t m_nDeviceChannels = 0;
    uint32_t m_nDeviceBits = 0;
    MGLSoundFormat m_format{};
    uint64_t m_nConsumed = 0;
    uint64_t m_nProduced = 0;
    // Counted by the capture thread, read without the lock.
    std::atomic<uint64_t> m_nDropped{0};
    SSystem::SQueueBuffer m_queue;
    std::vector<int16_t> m_convert;
    std::vector<int16_t> m_resample;
    SSystem::SThread m_thread;
    SSystem::SCriticalSection m_cs;
};

}  // namespace MirelGL
