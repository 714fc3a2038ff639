// End to end on the WAV sink in real time: a stereo sweep made by sox is
// streamed through the decoding player (the tests' decoder, one loop) and
// the file the sink wrote is measured with sox.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/media/audio/mgl_audio_decoding_player.h"
#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/test_wav_decoder.h"
#include "platform/io/child_process.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using qgx_test::DecoderLog;
using qgx_test::ScopedEnvironmentVariable;

// Runs sox and returns what it wrote to its error stream (where its
// statistics go); empty when it failed.
std::string Sox(const std::vector<std::string>& arguments) {
    Platform::ChildProcess sox;
    std::vector<std::string> command = {"sox"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (!sox.StartProgram(command) || sox.Wait(60000) != 0)
        return {};
    return sox.Errors() + sox.Output() + " ";
}

std::string SoxInfo(const std::string& option, const std::string& path) {
    Platform::ChildProcess sox;
    if (!sox.StartProgram({"soxi", option, path}) || sox.Wait(60000) != 0)
        return {};
    return sox.Output();
}

// The value after a label in sox's statistics.
double StatOf(const std::string& stats, const std::string& label) {
    const size_t at = stats.find(label);
    if (at == std::string::npos)
        return NAN;
    return std::strtod(stats.c_str() + at + label.size(), nullptr);
}

TEST(WavSinkEndToEnd, LoopedSweepKeepsItsLengthAndLevel) {
    if (Platform::FindProgram("sox").empty())
        GTEST_SKIP() << "sox is not installed (scripts/packages.txt lists it)";
    qgx_test::TempDirectory dir;
    const std::string sweep = dir / "sweep.wav", out = dir / "out.wav", trimmed = dir / "trim.wav";
    ASSERT_FALSE(Sox({"-n", "-r", "44100", "-c", "2", "-b", "16", sweep, "synth", "1.0", "sine",
                      "200-2000", "sine", "300-3000", "vol", "0.5"})
                     .empty());
    const double sourceRms = StatOf(Sox({sweep, "-n", "stats"}), "RMS lev dB");

    ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
    ScopedEnvironmentVariable file("QGX_AUDIO_WAV", out.c_str());
    qgx_test::RegisteredWavDecoder decoder;
    ASSERT_EQ(MirelGL::MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    {
        MirelGL::MGLAudioDecodingPlayer player;
        const SSystem::SString path(sweep.c_str());
        ASSERT_EQ(player.Open(path, 4, nullptr), 0);
        ASSERT_EQ(player.SetLoop(true, -1, -1), 0);
        // The loop is switched off at its first turn, on the thread that
        // turns it (not by this thread when it sees the turn, which may come
        // too late on a busy machine): two turns in all.
        {
            std::lock_guard<std::mutex> lock(DecoderLog().mutex);
            DecoderLog().onSeek = [&player] { player.SetLoop(false, -1, -1); };
        }
        ASSERT_EQ(player.Play(0), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (player.IsPlaying() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(player.IsPlaying());
        {
            std::lock_guard<std::mutex> lock(DecoderLog().mutex);
            // The turn, then the rewind of the stop at the end, which may
            // still be on its way when the player reports the end.
            const std::vector<int64_t>& seeks = DecoderLog().seeks;
            EXPECT_TRUE(seeks == (std::vector<int64_t>{0}) || seeks == (std::vector<int64_t>{0, 0}))
                << "seeks: " << seeks.size();
            DecoderLog().onSeek = nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    MirelGL::MGLSoundMixer::CloseForTesting();

    // The silence before and after the sound is cut; what is left is the
    // two turns of the sweep.
    ASSERT_FALSE(Sox({out, trimmed, "silence", "1", "1", "0.05%", "reverse", "silence", "1", "1",
                      "0.05%", "reverse"})
                     .empty());
    const long frames = std::strtol(SoxInfo("-s", trimmed).c_str(), nullptr, 10);
    EXPECT_NEAR(double(frames), 2 * 44100.0, 441.0);
    const double rms = StatOf(Sox({trimmed, "-n", "stats"}), "RMS lev dB");
    EXPECT_NEAR(rms, sourceRms, 0.1);
}

}  // namespace
