// The graph audio player on tones made by sox, the sound output on the null
// sink's manual clock: lengths in milliseconds, looping by the stop time and
// the event thread, the end seen by IsPlaying, volumes, streams and clones.
#include "common/media/audio/mgl_directshow_audio_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_file.h"
#include "common/system/s_file_opener.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

std::u16string PlayerU16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

class DirectShowAudioPlayerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!qgx_test::HaveMediaTools()) {
            GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
        }
        audio.Open(qgx_test::PCMFormat(44100, 2, 16));
        ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    }
    // Plays the clock in 10 ms steps until the condition holds.
    template <class F>
    bool AdvanceUntil(F condition, int maxSteps) {
        for (int i = 0; i < maxSteps; ++i) {
            if (condition()) {
                return true;
            }
            audio.Advance(441);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    }
    std::string Tone(const char* name, double seconds) {
        const std::string path = dir / name;
        EXPECT_TRUE(qgx_test::MakeTone(path, seconds));
        return path;
    }
    qgx_test::TempDirectory dir;
    qgx_test::ManualAudio audio;
};

TEST_F(DirectShowAudioPlayerTest, LengthsAreMilliseconds) {
    MGLDirectShowAudioPlayer player;
    EXPECT_EQ(player.GetTotalLength(), 0);
    EXPECT_EQ(player.Play(0), 1);  // closed
    ASSERT_EQ(player.Open(PlayerU16(Tone("a.wav", 2.5)).c_str(), 0, nullptr), 0);
    EXPECT_EQ(player.GetTotalLength(), 2500);
    EXPECT_EQ(player.GetSampleFrequency(), 1000u);
    EXPECT_EQ(player.GetPosition(), 0);
    EXPECT_EQ(player.Close(), 0);
    EXPECT_TRUE(player.GetPath().IsEmpty());
    EXPECT_EQ(player.Open(PlayerU16(dir / "missing.wav").c_str(), 0, nullptr), 1);
    EXPECT_EQ(player.GetGraph(), nullptr);
}

TEST_F(DirectShowAudioPlayerTest, EndSeenOnceByIsPlaying) {
    MGLDirectShowAudioPlayer player;
    ASSERT_EQ(player.Open(PlayerU16(Tone("a.wav", 0.3)).c_str(), 0, nullptr), 0);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_TRUE(AdvanceUntil([&] { return !player.IsPlaying(); }, 300));
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_FALSE(player.IsEventThreadRunning());
}

TEST_F(DirectShowAudioPlayerTest, LoopEndSetsTheStopTimeAndRestarts) {
    MGLDirectShowAudioPlayer player;
    ASSERT_EQ(player.Open(PlayerU16(Tone("a.wav", 10.0)).c_str(), 0, nullptr), 0);
    ASSERT_EQ(player.SetLoop(true, 500, 3000), 0);
    IMediaPosition* position = nullptr;
    ASSERT_EQ(
        player.GetGraph()->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&position)),
        S_OK);
    REFTIME stop = 0;
    position->get_StopTime(&stop);
    EXPECT_DOUBLE_EQ(stop, 3.0);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(player.IsEventThreadRunning());
    // Past 2,999 ms the event thread seeks back to the loop start.
    int64_t highest = 0;
    bool wrapped = false;
    AdvanceUntil(
        [&] {
            const int64_t at = player.GetPosition();
            if (highest >= 2900 && at < 1500) {
                wrapped = true;
            }
            highest = std::max(highest, at);
            return wrapped;
        },
        3000);  // the position counts sound heard: a writer kept waiting leaves gaps
    EXPECT_TRUE(wrapped);
    EXPECT_LE(highest, 3000);
    EXPECT_TRUE(player.IsPlaying());  // a looping player never reports the end

    // End -1 and end 0 keep the stop time at the duration.
    for (int64_t end : {int64_t(-1), int64_t(0)}) {
        ASSERT_EQ(player.SetLoop(true, 500, end), 0);
        position->get_StopTime(&stop);
        EXPECT_NEAR(stop, 10.0, 0.01);
    }
    position->Release();
    EXPECT_EQ(player.Close(), 0);
}

TEST_F(DirectShowAudioPlayerTest, LoopWithoutEndRestartsAtTheStart) {
    MGLDirectShowAudioPlayer player;
    ASSERT_EQ(player.Open(PlayerU16(Tone("a.wav", 1.0)).c_str(), 0, nullptr), 0);
    ASSERT_EQ(player.SetLoop(true, 500, 0), 0);
    ASSERT_EQ(player.Play(0), 0);
    int64_t highest = 0;
    bool wrapped = false;
    AdvanceUntil(
        [&] {
            const int64_t at = player.GetPosition();
            if (highest >= 900 && at >= 450 && at < 800) {
                wrapped = true;
            }
            highest = std::max(highest, at);
            return wrapped;
        },
        600);
    EXPECT_TRUE(wrapped);
}

TEST_F(DirectShowAudioPlayerTest, VolumeThroughAttenuationAndPan) {
    MGLDirectShowAudioPlayer player;
    ASSERT_EQ(player.Open(PlayerU16(Tone("a.wav", 0.5)).c_str(), 0, nullptr), 0);
    const float set[2] = {1.0f, 0.5f};
    ASSERT_EQ(player.SetVolume(set, 2), 0);
    IBasicAudio* basic = nullptr;
    ASSERT_EQ(player.GetGraph()->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&basic)),
              S_OK);
    LONG volume = 1, balance = 1;
    basic->get_Volume(&volume);
    basic->get_Balance(&balance);
    EXPECT_EQ(volume, 0);
    EXPECT_EQ(balance, -602);
    basic->Release();
    float got[2] = {};
    ASSERT_EQ(player.GetVolume(got, 2), 0);
    EXPECT_NEAR(got[0], 1.0f, 1e-6);
    EXPECT_NEAR(got[1], 0.5f, 0.001);
}

TEST_F(DirectShowAudioPlayerTest, StreamFormDeletesOnlyOnSuccess) {
    const std::string good = Tone("a.wav", 0.3);
    struct Case {
        std::string path;
        intptr_t result;
    } cases[] = {{good, 0}, {dir / "b.txt", 1}};
    {
        SSystem::SFile text;
        text.Open(PlayerU16(dir / "b.txt").c_str(),
                  SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE);
        text.Write("not a sound file at all", 23);
    }
    for (const Case& c : cases) {
        auto* file = new SSystem::SFile();
        ASSERT_EQ(file->Open(PlayerU16(c.path).c_str(),
                             SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ),
                  0);
        MGLDirectShowAudioPlayer player;
        EXPECT_EQ(player.Open(file, true, 0), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(file->IsOpen());  // still the caller's
            delete file;
        }
    }
    // A stream that is not a plain file is refused and left alone.
    std::vector<uint8_t> bytes(16, 0);
    SSystem::SMemoryReferenceFile memory(bytes.data(), 16);
    MGLDirectShowAudioPlayer player;
    EXPECT_EQ(player.Open(&memory, true, 0), 1);
}

TEST_F(DirectShowAudioPlayerTest, ClonePlaysTheSameFile) {
    MGLDirectShowAudioPlayer player;
    ASSERT_EQ(player.Open(PlayerU16(Tone("a.wav", 1.5)).c_str(), 0, nullptr), 0);
    MGLAudioPlayerInterface* clone = player.ClonePlayer();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetTotalLength(), 1500);
    delete clone;
    MGLDirectShowAudioPlayer empty;
    clone = empty.ClonePlayer();
    EXPECT_EQ(clone->GetTotalLength(), 0);
    delete clone;
}

// A mount of the environment that holds "inside.wav" as an archive does:
// no operating-system path, and files that are not plain files (or, when
// asked, the plain file of a real path).
class ArchiveMount : public SSystem::SFileOpener {
public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0);
    std::string plainPath;  // when set, opens return this plain file
    SSystem::SFileInterface* NewOpen(const char16_t*, uint32_t) override {
        if (!plainPath.empty()) {
            auto* f = new SSystem::SFile();
            f->Open(PlayerU16(plainPath).c_str(),
                    SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
            return f;
        }
        return new SSystem::SMemoryReferenceFile(bytes.data(), uint32_t(bytes.size()));
    }
    bool IsExistingFile(const char16_t* p) override { return std::u16string(p) == u"inside.wav"; }
    int QueryFileState(const char16_t*, SSystem::FILE_STATE&) override { return 1; }
    void ListFiles(SSystem::SStringArray&, const char16_t*) override {}
    void ListDirectories(SSystem::SStringArray&, const char16_t*) override {}
    int RemoveFile(const char16_t*) override { return 1; }
    int CreateDirectory(const char16_t*, uint32_t) override { return 1; }
    int RemoveDirectory(const char16_t*) override { return 1; }
    int RenameFile(const char16_t*, const char16_t*) override { return 1; }
    int GetFullPath(SSystem::SString&, const char16_t*) override { return 1; }
};

class ArchiveEnvironment : public SSystem::SEnvironmentInterface {
public:
    ArchiveMount mount;
    SSystem::SFileInterface* OpenFile(const char16_t* p, uint32_t n) override {
        return mount.NewOpen(p, n);
    }
    uint32_t GetArchiveCount() override { return 1; }
    SSystem::SFileOpener* GetArchive(uint32_t i) override { return i == 0 ? &mount : nullptr; }
};

TEST_F(DirectShowAudioPlayerTest, AnArchivePathFailsAndLeavesThePlayerClosed) {
    ArchiveEnvironment env;
    SSystem::SEnvironmentInterface* old = SSystem::SEnvironmentInterface::m_pDefault;
    SSystem::SEnvironmentInterface::m_pDefault = &env;
    MGLDirectShowAudioPlayer player;
    EXPECT_EQ(player.Open(u"inside.wav", 0, nullptr), 1);
    EXPECT_EQ(player.GetGraph(), nullptr);
    EXPECT_TRUE(player.GetPath().IsEmpty());
    EXPECT_EQ(player.Open(u"inside.wav", 0, &env.mount), 1);
    // An opener whose file is a plain file hands on that file's path.
    env.mount.plainPath = Tone("a.wav", 0.4);
    EXPECT_EQ(player.Open(u"inside.wav", 0, &env.mount), 0);
    EXPECT_EQ(player.GetTotalLength(), 400);
    player.Close();
    SSystem::SEnvironmentInterface::m_pDefault = old;
}

// Closing from the event thread itself is refused instead of waiting for
// itself.
class ClosingPlayer : public MGLDirectShowAudioPlayer {
public:
    void OnStreamEnd() override { m_nCloseResult = Close(); }
    // Set on the event thread, watched by the test's thread.
    std::atomic<intptr_t> m_nCloseResult{-1};
};

TEST_F(DirectShowAudioPlayerTest, CloseOnTheEventThreadIsRefused) {
    ClosingPlayer player;
    ASSERT_EQ(player.Open(PlayerU16(Tone("a.wav", 0.2)).c_str(), 0, nullptr), 0);
    ASSERT_EQ(player.SetLoop(true, 0, 0), 0);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(AdvanceUntil([&] { return player.m_nCloseResult != -1; }, 300));
    EXPECT_EQ(player.m_nCloseResult, 1);
    EXPECT_EQ(player.Close(), 0);
}

// A graph that cannot run: the player is not playing.
TEST_F(DirectShowAudioPlayerTest, FailedRunLeavesThePlayerStopped) {
    MGLDirectShowAudioPlayer player;
    ASSERT_EQ(player.Open(PlayerU16(Tone("a.wav", 0.2)).c_str(), 0, nullptr), 0);
    MGLSoundMixer::CloseForTesting();  // no output: the audio renderer cannot start
    EXPECT_EQ(player.Play(0), 1);
    EXPECT_FALSE(player.IsPlaying());
}

}  // namespace
