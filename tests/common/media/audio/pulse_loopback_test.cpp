// Sound through a private PulseAudio server: a null sink, a socket in the
// test's folder and no real device. A tone played through the pulse backend
// is recorded back from the sink's monitor and compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/audio/mgl_sound_recorder.h"
#include "platform/audio/audio_device.h"
#include "platform/io/child_process.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using MirelGL::MGLDirectSoundPlayer;
using MirelGL::MGLSoundPlayer;
using MirelGL::MGLSoundRecorder;
using qgx_test::ScopedEnvironmentVariable;

class PrivatePulseServer {
public:
    explicit PrivatePulseServer(const qgx_test::TempDirectory& dir) {
        m_socket = dir / "pulse.sock";
        const std::string home = dir.Path().string();
        m_bStarted = m_server.StartProgram(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--system=no", "-F", "/dev/null",
             "--load=module-native-protocol-unix socket=" + m_socket + " auth-anonymous=1",
             "--load=module-null-sink sink_name=qgxnull rate=44100 channels=2 format=s16le"},
            {"HOME=" + home, "PULSE_RUNTIME_PATH=" + home + "/runtime",
             "PULSE_STATE_PATH=" + home + "/state", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_bStarted && !std::filesystem::exists(m_socket) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The socket appears before the modules finish loading.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~PrivatePulseServer() { m_server.Stop(2000); }
    bool IsReady() const { return m_bStarted && std::filesystem::exists(m_socket); }
    std::string Address() const { return "unix:" + m_socket; }

private:
    Platform::ChildProcess m_server;
    std::string m_socket;
    bool m_bStarted = false;
};

struct Measure {
    double frequency;
    double rmsDb;  // relative to full scale
};

// Frequency from the rising zero crossings (interpolated), level as RMS.
Measure MeasureTone(const std::vector<int16_t>& mono, uint32_t rate) {
    double first = -1, last = -1, sum = 0;
    int crossings = 0;
    for (size_t i = 1; i < mono.size(); ++i) {
        sum += double(mono[i]) * mono[i];
        if (mono[i - 1] < 0 && mono[i] >= 0) {
            const double t = double(i - 1) + double(-mono[i - 1]) / double(mono[i] - mono[i - 1]);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    Measure m{};
    m.frequency = crossings > 1 ? (crossings - 1) * rate / (last - first) : 0;
    m.rmsDb = 20 * std::log10(std::sqrt(sum / double(mono.size())) / 32768.0);
    return m;
}

TEST(PulseLoopback, ToneComesBackFromTheMonitor) {
    if (Platform::FindProgram("pulseaudio").empty())
        GTEST_SKIP() << "pulseaudio is not installed (scripts/packages.txt lists it)";
    qgx_test::TempDirectory dir;
    PrivatePulseServer server(dir);
    ASSERT_TRUE(server.IsReady());
    ScopedEnvironmentVariable address("PULSE_SERVER", server.Address().c_str());
    ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "pulse");
    ScopedEnvironmentVariable capture("QGX_AUDIO_CAPTURE", nullptr);

    // The null sink's monitor, as the recorder lists it.
    const std::vector<Platform::AudioSourceInfo> sources = Platform::ListAudioSources();
    uint32_t index = uint32_t(sources.size());
    for (uint32_t i = 0; i < sources.size(); ++i)
        if (sources[i].name == "qgxnull.monitor")
            index = i;
    ASSERT_LT(index, sources.size());
    EXPECT_TRUE(sources[index].monitor);

    constexpr uint32_t kRate = 44100;
    MGLSoundRecorder recorder;
    ASSERT_EQ(recorder.Open(index, {0, kRate, 2, 16}), 0);
    ASSERT_EQ(recorder.Start(0), 0);

    // One second of a 1 kHz sine at half scale (-6.02 dB full scale): it
    // loops without a seam.
    std::vector<int16_t> tone(kRate * 2);
    for (uint32_t i = 0; i < kRate; ++i)
        tone[2 * i] = tone[2 * i + 1] =
            int16_t(std::lround(16384.0 * std::sin(2 * M_PI * 1000.0 * i / kRate)));
    ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, kRate, 2, 16}), 0);
    {
        MGLSoundPlayer player;
        ASSERT_EQ(player.Open({0, kRate, 2, 16}), 0);
        ASSERT_EQ(player.WriteStatic(tone.data(), uint32_t(tone.size() * 2)), 0);
        ASSERT_EQ(player.Play(1), 0);

        std::vector<int16_t> recorded;
        std::vector<int16_t> piece(2 * 4410);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (recorded.size() < size_t(kRate) * 2 * 2 &&
               std::chrono::steady_clock::now() < deadline) {
            const uint32_t got = recorder.Read(piece.data(), uint32_t(piece.size() * 2));
            recorded.insert(recorded.end(), piece.begin(), piece.begin() + got / 2);
            if (got == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(recorded.size(), size_t(kRate) * 2 * 2);

        // Loopback latency (write to the sink and back through the monitor),
        // once the streams run: stop, let silence through, play again and
        // time the tone's first frame by the read that brought it.
        ASSERT_EQ(player.Stop(), 0);
        const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (std::chrono::steady_clock::now() < quiet) {
            if (recorder.Read(piece.data(), uint32_t(piece.size() * 2)) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto replay = std::chrono::steady_clock::now();
        ASSERT_EQ(player.Play(1), 0);
        double latency = -1;
        while (latency < 0 && std::chrono::steady_clock::now() < replay + std::chrono::seconds(3)) {
            const uint32_t frames = recorder.Read(piece.data(), uint32_t(piece.size() * 2)) / 4;
            const double at =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - replay).count();
            for (uint32_t f = 0; f < frames; ++f) {
                if (std::abs(piece[2 * f]) >= 1000) {
                    latency = at - double(frames - f) / kRate;
                    break;
                }
            }
            if (frames == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(latency, 0);
        std::printf("[ latency  ] Play to the tone at the recorder: %.1f ms\n", 1000 * latency);
        player.Stop();
        recorder.Stop();

        // The longest stretch of the left channel's last second without a
        // gap: on a busy machine the server may have played silence where
        // our stream ran late, which is not what is measured here.
        std::vector<int16_t> left;
        for (size_t i = recorded.size() / 2 - kRate; i < recorded.size() / 2; ++i)
            left.push_back(recorded[2 * i]);
        size_t bestStart = 0, bestLength = 0, start = 0;
        const size_t window = kRate / 1000;  // one period of the tone
        for (size_t w = 0; w + window <= left.size(); w += window) {
            int peak = 0;
            for (size_t k = w; k < w + window; ++k)
                peak = std::max(peak, std::abs(int(left[k])));
            if (peak < 8000) {
                start = w + window;
            } else if (w + window - start > bestLength) {
                bestStart = start;
                bestLength = w + window - start;
            }
        }
        ASSERT_GE(bestLength, size_t(kRate / 5));
        const Measure m =
            MeasureTone(std::vector<int16_t>(left.begin() + ptrdiff_t(bestStart),
                                             left.begin() + ptrdiff_t(bestStart + bestLength)),
                        kRate);
        EXPECT_NEAR(m.frequency, 1000.0, 1.0);
        EXPECT_NEAR(m.rmsDb, 20 * std::log10(16384.0 / std::sqrt(2.0) / 32768.0), 0.5);
    }
    MirelGL::MGLSoundMixer::CloseForTesting();
}

}  // namespace
