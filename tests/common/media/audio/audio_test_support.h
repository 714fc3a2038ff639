// The set-up of the sound tests: the null sink on the manual clock, the mixer
// opened in a chosen output format, and the output's monitor to read what
// the device played. Everything is put back at the end of a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/media/audio/mgl_sound_mixer.h"
#include "platform/audio/audio_device.h"
#include "support/scoped_environment.h"

namespace qgx_test {

inline VSLPCMFormat PCMFormat(uint32_t rate, uint16_t channels, uint16_t bits) {
    VSLPCMFormat f{};
    f.wFormatTag = 1;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = uint16_t(channels * (bits / 8));
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

class ManualAudio {
public:
    ManualAudio()
        : m_backend("QGX_AUDIO_BACKEND", "null"), m_capture("QGX_AUDIO_CAPTURE", nullptr) {
        Platform::SetAudioManualClockForTesting(true);
    }
    ~ManualAudio() {
        m_monitor.reset();
        MirelGL::MGLSoundMixer::CloseForTesting();
        Platform::SetAudioManualClockForTesting(false);
    }

    // Opens the mixer in `format` and a monitor of its output.
    MirelGL::MGLSoundMixer* Open(const VSLPCMFormat& format) {
        EXPECT_EQ(MirelGL::MGLSoundMixer::Open(format), 0);
        m_format = format;
        const std::vector<Platform::AudioSourceInfo> sources = Platform::ListAudioSources();
        EXPECT_FALSE(sources.empty());
        if (!sources.empty()) {
            EXPECT_TRUE(sources.back().monitor);
            m_monitor = Platform::OpenAudioInput(uint32_t(sources.size() - 1), nullptr);
        }
        return MirelGL::MGLSoundMixer::Get();
    }

    // Plays n device frames and returns what the device played.
    std::vector<uint8_t> Advance(uint64_t frames) {
        MirelGL::MGLSoundMixer::Get()->AdvanceClock(frames);
        std::vector<uint8_t> out(size_t(frames) * m_format.nBlockAlign);
        size_t got = 0;
        if (m_monitor) {
            while (got < frames) {
                const int64_t n = m_monitor->Read(out.data() + got * m_format.nBlockAlign,
                                                  uint32_t(frames - got));
                if (n <= 0)
                    break;
                got += size_t(n);
            }
        }
        out.resize(got * m_format.nBlockAlign);
        return out;
    }

private:
    ScopedEnvironmentVariable m_backend;
    ScopedEnvironmentVariable m_capture;
    VSLPCMFormat m_format{};
    std::unique_ptr<Platform::AudioInput> m_monitor;
};

}  // namespace qgx_test
