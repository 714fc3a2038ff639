// End to end on the WAV sink in real time: test sounds of each format played
// through the audio player front end (which falls back to the graph player,
// no decoder being registered), with a loop and with a fade. The file the
// sink wrote is measured with sox against the source.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/media/audio/mgl_audio_player.h"
#include "common/media/audio/mgl_directshow_audio_player.h"
#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

std::string SoxOutput(const std::vector<std::string>& arguments) {
    Platform::ChildProcess sox;
    std::vector<std::string> command = {"sox"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (!sox.StartProgram(command) || sox.Wait(60000) != 0)
        return {};
    return sox.Errors() + sox.Output() + " ";
}

double StatOf(const std::string& stats, const std::string& label) {
    const size_t at = stats.find(label);
    return at == std::string::npos ? NAN : std::strtod(stats.c_str() + at + label.size(), nullptr);
}

double Seconds(const std::string& path) {
    Platform::ChildProcess soxi;
    if (!soxi.StartProgram({"soxi", "-D", path}) || soxi.Wait(60000) != 0)
        return NAN;
    return std::strtod(soxi.Output().c_str(), nullptr);
}

// The RMS level (dB) of a part of a file.
double RmsOf(const std::string& path, double start, double length) {
    return StatOf(
        SoxOutput({path, "-n", "trim", std::to_string(start), std::to_string(length), "stats"}),
        "RMS lev dB");
}

// The file with the stretches of silence inside it taken out: where the
// machine was too busy to feed the sink in time it played silence, as a
// sound card does when its queue runs dry, and the sound went on after it.
// The levels along the sound are measured on what was played.
std::string WithoutGaps(const std::string& path) {
    const std::string out = path.substr(0, path.size() - 4) + "-played.wav";
    return SoxOutput({path, out, "silence", "1", "0.01", "0.1%", "-1", "0.02", "0.1%"}).empty()
               ? std::string()
               : out;
}

template <class F>
bool WaitFor(F condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class GraphWavSink : public testing::Test {
protected:
    void SetUp() override {
        if (!qgx_test::HaveMediaTools())
            GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
    }
    // Plays `body` with the sink writing out.wav; returns the trimmed output.
    template <class F>
    std::string Record(F body) {
        const std::string out = dir / "out.wav", trimmed = dir / "trimmed.wav";
        {
            qgx_test::ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
            qgx_test::ScopedEnvironmentVariable file("QGX_AUDIO_WAV", out.c_str());
            EXPECT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
            body();
            MGLSoundMixer::CloseForTesting();
        }
        EXPECT_FALSE(SoxOutput({out, trimmed, "silence", "1", "1", "0.1%", "reverse", "silence",
                                "1", "1", "0.1%", "reverse"})
                         .empty());
        return trimmed;
    }
    qgx_test::TempDirectory dir;
};

TEST_F(GraphWavSink, LoopedTonesKeepLengthAndLevel) {
    for (const char* ext : {"wav", "flac", "ogg", "mp3"}) {
        SCOPED_TRACE(ext);
        const std::string tone = dir / (std::string("tone.") + ext);
        ASSERT_TRUE(qgx_test::MakeTone(tone, 0.6));
        // The level of the source as ffmpeg decodes it (sox reads no MP3).
        const std::string reference = dir / "reference.wav";
        ASSERT_TRUE(qgx_test::RunTool(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", tone, reference}));
        const double sourceRms = RmsOf(reference, 0.1, 0.4);
        const std::u16string wide(tone.begin(), tone.end());
        const std::string trimmed = Record([&] {
            MGLAudioPlayer player;
            ASSERT_EQ(player.Open(wide.c_str(), 0, nullptr), 0);
            ASSERT_NE(vslDynamicCast<MGLDirectShowAudioPlayer>(&player), nullptr);
            ASSERT_EQ(player.SetLoop(true, 0, 0), 0);
            ASSERT_EQ(player.Play(0), 0);
            // After the first turn the loop is switched off: two turns.
            int64_t highest = 0;
            ASSERT_TRUE(WaitFor(
                [&] {
                    const int64_t at = player.GetPosition();
                    // Any step back is the turn: a poll delayed on a busy
                    // machine may see the new turn well past its start.
                    const bool wrapped = highest > 400 && at + 200 < highest;
                    highest = std::max(highest, at);
                    return wrapped;
                },
                20));
            ASSERT_EQ(player.SetLoop(false, 0, 0), 0);
            EXPECT_TRUE(WaitFor([&] { return !player.IsPlaying(); }, 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        // Two turns, and the restart between them: the loop end is seen at
        // most 33 ms late, and the new turn starts in a fresh stream buffer.
        const double seconds = Seconds(trimmed);
        EXPECT_GE(seconds, 1.15);
        EXPECT_LE(seconds, 1.8);
        const std::string played = WithoutGaps(trimmed);
        ASSERT_FALSE(played.empty());
        EXPECT_NEAR(RmsOf(played, 0.1, 0.4), sourceRms, 0.5);
        EXPECT_NEAR(RmsOf(played, Seconds(played) - 0.5, 0.4), sourceRms, 0.5);
    }
}

TEST_F(GraphWavSink, FadeFollowsItsLine) {
    for (const char* ext : {"wav", "flac", "ogg", "mp3"}) {
        SCOPED_TRACE(ext);
        const std::string tone = dir / (std::string("fade.") + ext);
        ASSERT_TRUE(qgx_test::MakeTone(tone, 2.0));
        const std::string reference = dir / "fade-reference.wav";
        ASSERT_TRUE(qgx_test::RunTool(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", tone, reference}));
        const double sourceRms = RmsOf(reference, 0.1, 0.5);
        const std::u16string wide(tone.begin(), tone.end());
        const std::string trimmed = Record([&] {
            MGLAudioPlayer player;
            ASSERT_EQ(player.Open(wide.c_str(), 0, nullptr), 0);
            ASSERT_NE(vslDynamicCast<MGLDirectShowAudioPlayer>(&player), nullptr);
            ASSERT_EQ(player.Play(0), 0);
            // Full level for half a second, then a fade to 0.1 over a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const float target[2] = {0.1f, 0.1f};
            player.BeginFadeVolume(target, 2, 1000);
            EXPECT_TRUE(WaitFor([&] { return !player.IsPlaying(); }, 20));
            EXPECT_EQ(player.GetFadeDuration(), 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        // Nothing is lost or played twice; a busy machine may add gaps.
        const std::string played = WithoutGaps(trimmed);
        ASSERT_FALSE(played.empty());
        EXPECT_GE(Seconds(trimmed), 1.9);
        EXPECT_LE(Seconds(trimmed), 3.5);
        EXPECT_GE(Seconds(played), 1.9);
        EXPECT_LE(Seconds(played), 2.2);
        // Full level first, about half way down the line (gain 0.55, -5.2 dB)
        // in the middle of the fade, and the target (-20 dB) at the end.
        EXPECT_NEAR(RmsOf(played, 0.1, 0.3), sourceRms, 0.5);
        EXPECT_NEAR(RmsOf(played, 0.95, 0.1), sourceRms - 5.2, 1.5);
        EXPECT_NEAR(RmsOf(played, 1.7, 0.25), sourceRms - 20.0, 1.0);
    }
}

}  // namespace
