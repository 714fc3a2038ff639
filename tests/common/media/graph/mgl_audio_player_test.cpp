// The audio player front end: the volumes that reach the implementation
// (channels times lines), the playing list, fades on the shared fade thread,
// clones, the kind test, and the choice of implementation on real files.
#include "common/media/audio/mgl_audio_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_directshow_audio_player.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

// An implementation that records the volumes it is given.
class RecordingPlayer : public MGLAudioPlayerInterface {
public:
    // In this interface 0 means success, so the front takes each of these empty operations as
    // done.
    intptr_t Open(const char16_t*, uint64_t, SSystem::SFileOpener*) override { return 0; }
    intptr_t Open(SSystem::SFileInterface*, bool, uint64_t) override { return 0; }
    // The copy starts with no recorded calls and not playing; whoever asked for it owns it.
    MGLAudioPlayerInterface* ClonePlayer() override { return new RecordingPlayer(); }
    intptr_t Close() override { return 0; }
    // Play and Stop only move the flag that IsPlaying reports; no time passes and no sound ends
    // unless a test clears the flag.
    intptr_t Play(uint64_t) override {
        m_bPlaying = true;
        return 0;
    }
    intptr_t Stop() override {
        m_bPlaying = false;
        return 0;
    }
    intptr_t SetLoop(bool, int64_t, int64_t) override { return 0; }
    intptr_t Pause() override { return 0; }
    intptr_t Restart() override { return 0; }
    intptr_t GetVolume(float*, uint32_t) override { return 0; }
    // The fade thread may call this while a test reads Last or Count, hence the lock. The values
    // are copied, so a later check does not depend on the caller's array.
    intptr_t SetVolume(const float* p, uint32_t n) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.emplace_back(p, p + n);
        return 0;
    }
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 44100; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    // Returns a copy made under the lock, and an empty vector when no volume has arrived yet.
    std::vector<float> Last() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.empty() ? std::vector<float>() : m_calls.back();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    bool m_bPlaying = false;
    std::mutex m_mutex;
    // One entry for each SetVolume call, so the number of entries also tells how many steps a fade
    // took.
    std::vector<std::vector<float>> m_calls;
};

// Restores the line table.
struct Lines {
    // Line volumes are static and outlive a test. Restoring them in a destructor also covers a
    // test that an ASSERT leaves early.
    ~Lines() {
        for (uint32_t i = 0; i < MGLAudioPlayer::lineCount; ++i) {
            MGLAudioPlayer::SetLineVolume(i, 1.0f);
        }
    }
};

TEST(MGLAudioPlayer, OneValueReachesTheImplementationAsTwo) {
    auto* inner = new RecordingPlayer();
    // The true makes the front the owner of inner, so the test never deletes it and may look into
    // it only while the front lives.
    MGLAudioPlayer front(inner, true);
    const float v = 0.5f;
    EXPECT_EQ(front.SetVolume(&v, 1), 0);
    // The channel that was not given counts as 1.0.
    EXPECT_EQ(inner->Last(), (std::vector<float>{0.5f, 1.0f}));
    // Without an implementation SetVolume still stores and succeeds.
    MGLAudioPlayer empty;
    EXPECT_EQ(empty.SetVolume(&v, 1), 0);
    // What is stored is the one value given; the second channel is not added to the array here.
    EXPECT_EQ(empty.GetChannelVolumes().size(), 1u);
}

TEST(MGLAudioPlayer, EveryLineOfTheMaskMultiplies) {
    Lines restore;
    auto* inner = new RecordingPlayer();
    MGLAudioPlayer front(inner, true);
    MGLAudioPlayer::SetLineVolume(0, 0.5f);
    MGLAudioPlayer::SetLineVolume(1, 0.5f);
    MGLAudioPlayer::SetLineVolume(4, 0.5f);
    MGLAudioPlayer::SetLineVolume(40, 0.1f);  // ignored
    // A line outside the table reads as 1.0, the factor that changes nothing.
    EXPECT_EQ(MGLAudioPlayer::GetLineVolume(40), 1.0f);
    const float one = 1.0f;
    front.SetVolume(&one, 1);
    EXPECT_EQ(inner->Last(), (std::vector<float>{0.25f, 0.25f}));
    front.SetLineMask(0x10);  // bits 0 and 1 stay set
    EXPECT_EQ(front.GetLineMask(), 0x13u);
    front.ApplyVolume();
    // With bit 4 set the third factor counts as well: 0.25 * 0.5 = 0.125.
    EXPECT_EQ(inner->Last(), (std::vector<float>{0.125f, 0.125f}));
}

TEST(MGLAudioPlayer, GetVolumeFillsMissingChannelsWithOne) {
    MGLAudioPlayer front(new RecordingPlayer(), true);
    const float two[2] = {0.2f, 0.4f};
    front.SetVolume(two, 2);
    float got[4] = {};
    EXPECT_EQ(front.GetVolume(got, 4), 0);
    EXPECT_EQ(std::vector<float>(got, got + 4), (std::vector<float>{0.2f, 0.4f, 1.0f, 1.0f}));
    // The array never shrinks.
    const float one = 0.9f;
    // Only the first channel is replaced; the second keeps the 0.4 of the earlier call.
    front.SetVolume(&one, 1);
    front.GetVolume(got, 2);
    EXPECT_EQ(got[1], 0.4f);
}

TEST(MGLAudioPlayer, FadeOfNoDurationAppliesAtOnce) {
    auto* inner = new RecordingPlayer();
    MGLAudioPlayer front(inner, true);
    const float target[2] = {0.3f, 0.6f};
    // The target must have reached the implementation by the time this returns, so the checks
    // below need no waiting.
    front.BeginFadeVolume(target, 2, 0);
    EXPECT_EQ(front.GetFadeDuration(), 0u);
    EXPECT_EQ(inner->Last(), (std::vector<float>{0.3f, 0.6f}));
}

TEST(MGLAudioPlayer, FadeArrivesInStepsAndTheThreadEnds) {
    auto* inner = new RecordingPlayer();
    MGLAudioPlayer front(inner, true);
    const float start[2] = {1.0f, 1.0f};
    front.SetVolume(start, 2);
    ASSERT_EQ(front.Play(0), 0);
    // Taken after SetVolume and Play, so that only the volumes sent by the fade are counted as
    // steps.
    const size_t before = inner->Count();
    const float target[2] = {0.0f, 0.5f};
    front.BeginFadeVolume(target, 2, 300);
    EXPECT_EQ(front.GetFadeDuration(), 300u);
    EXPECT_TRUE(MGLAudioPlayer::IsFadeThreadRunning());
    // One deadline serves both waits below: the fade and the end of the thread have ten seconds
    // together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (front.GetFadeDuration() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(front.GetFadeDuration(), 0u);
    // Compared exactly: the last step has to set the target itself, not a value rounded close to
    // it.
    EXPECT_EQ(inner->Last(), (std::vector<float>{0.0f, 0.5f}));
    const size_t steps = inner->Count() - before;
    EXPECT_GE(steps, 4u);  // about ten 30 ms steps on a quiet machine
    // A step held up on a busy machine covers more of the line, so delays lower the count and do
    // not raise it.
    EXPECT_LE(steps, 12u);
    // The thread ends within a period once nothing fades.
    while (MGLAudioPlayer::IsFadeThreadRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(MGLAudioPlayer::IsFadeThreadRunning());
    front.Stop();
}

TEST(MGLAudioPlayer, FadeToMoreOrFewerChannelsUsesTheTargetCount) {
    auto* inner = new RecordingPlayer();
    MGLAudioPlayer front(inner, true);
    const float three[3] = {0.5f, 0.5f, 0.5f};
    front.SetVolume(three, 3);
    const float target[1] = {0.0f};
    front.BeginFadeVolume(target, 1, 100);
    // StepFade is called directly here, so the test takes the process-wide lock that the fade
    // thread would hold.
    SSystem::g_mutexGlobal->Wait(-1);
    EXPECT_TRUE(front.StepFade(50));  // advances although the counts differ
    SSystem::g_mutexGlobal->Release();
    ASSERT_FALSE(inner->Last().empty());
    // Half of the 100 ms has gone, so channel 0 is half way from 0.5 to 0.0.
    EXPECT_FLOAT_EQ(inner->Last()[0], 0.25f);
    SSystem::g_mutexGlobal->Wait(-1);
    // 50 + 60 ms is past the duration of 100: the fade is finished, which the false reports.
    EXPECT_FALSE(front.StepFade(60));
    SSystem::g_mutexGlobal->Release();
    EXPECT_EQ(front.GetFadeDuration(), 0u);
}

// The fade thread steps the same channel array that SetVolume grows: both
// hold the process-wide lock, so no step reads an array being reallocated.
TEST(MGLAudioPlayer, SetVolumeWhileFading) {
    auto* inner = new RecordingPlayer();
    MGLAudioPlayer front(inner, true);
    ASSERT_EQ(front.Play(0), 0);
    std::vector<float> target(16, 0.5f);
    front.BeginFadeVolume(target.data(), 16, 400);
    // Shorter than the fade of 400 ms, so that volumes are set while it is still under way.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<float> values(1, 1.0f);
    while (std::chrono::steady_clock::now() < end) {
        values.push_back(1.0f);
        // The sizes run from 2 to 512, then 1, and round again, so the steps meet calls with fewer
        // values than the fade's 16 and calls with more.
        if (values.size() > 512) {
            values.resize(1);
        }
        front.SetVolume(values.data(), uint32_t(values.size()));
    }
    // Ends the fade ahead of its time. The volumes are not checked, as they depend on how the two
    // threads took turns.
    front.FlushFadeVolume();
    EXPECT_EQ(front.GetFadeDuration(), 0u);
    front.Stop();
}

TEST(MGLAudioPlayer, CloneCopiesMaskAndVolumesNotTheFade) {
    MGLAudioPlayer front(new RecordingPlayer(), true);
    front.SetLineMask(0x13);
    const float v[2] = {0.2f, 0.4f};
    front.SetVolume(v, 2);
    const float target[2] = {0.0f, 0.0f};
    // Ten seconds keep the fade running while the clone is made, so the clone's duration of 0
    // shows that the fade was left behind.
    front.BeginFadeVolume(target, 2, 10000);
    // The clone gets an inner player of its own from RecordingPlayer::ClonePlayer and owns it; the
    // caller deletes the clone.
    auto* clone = static_cast<MGLAudioPlayer*>(front.ClonePlayer());
    EXPECT_EQ(clone->GetLineMask(), 0x13u);
    EXPECT_EQ(clone->GetChannelVolumes(), (std::vector<float>{0.2f, 0.4f}));
    EXPECT_EQ(clone->GetFadeDuration(), 0u);
    EXPECT_TRUE(clone->IsOwned());
    delete clone;
    front.CancelFadeVolume();
    MGLAudioPlayer empty;
    // Cloning a front without an inner player gives another such front, not null.
    MGLAudioPlayerInterface* emptyClone = empty.ClonePlayer();
    EXPECT_EQ(static_cast<MGLAudioPlayer*>(emptyClone)->GetInner(), nullptr);
    delete emptyClone;
}

TEST(MGLAudioPlayer, PlayingListAndLineChanges) {
    Lines restore;
    auto* a = new RecordingPlayer();
    auto* b = new RecordingPlayer();
    MGLAudioPlayer fa(a, true), fb(b, true);
    // The playing list is shared by the whole process, so the counts are compared with what it
    // held before.
    const uint32_t before = MGLAudioPlayer::GetPlayingCount();
    fa.Play(0);
    fb.Play(0);
    EXPECT_EQ(MGLAudioPlayer::GetPlayingCount(), before + 2);
    // The front is not told, so fb stays in the list until the list is next walked.
    b->m_bPlaying = false;  // ended by itself
    MGLAudioPlayer::SetLineVolume(0, 0.5f);
    // Walks the playing list: a, still playing, gets 1.0 * 0.5 on both channels, and players that
    // have ended are dropped.
    MGLAudioPlayer::ApplyLineVolumes();
    EXPECT_EQ(a->Last(), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(MGLAudioPlayer::GetPlayingCount(), before + 1);  // b left the list
    // Stop takes the player off the list at once, with no walk needed.
    fa.Stop();
    EXPECT_EQ(MGLAudioPlayer::GetPlayingCount(), before);
}

TEST(MGLAudioPlayer, WithoutAnInnerPlayerOperationsFail) {
    MGLAudioPlayer front;
    EXPECT_EQ(front.Close(), 1);
    EXPECT_EQ(front.Play(0), 1);
    EXPECT_EQ(front.Stop(), 1);
    EXPECT_EQ(front.Pause(), 1);
    EXPECT_FALSE(front.IsPlaying());
    EXPECT_EQ(front.GetSampleFrequency(), 0u);
    // Having nobody to pass the volume to is no failure, unlike the operations above, which return
    // 1.
    EXPECT_EQ(front.ApplyVolume(), 0);
    EXPECT_TRUE(front.IsKindOf(&MGLAudioPlayer::m_RuntimeClass));
    // A front without an inner player is only of its own kind; the graph player's kind comes from
    // the inner player.
    EXPECT_FALSE(front.IsKindOf(&MGLDirectShowAudioPlayer::m_RuntimeClass));
}

TEST(MGLAudioPlayer, FallsBackToTheGraphPlayer) {
    if (!qgx_test::HaveMediaTools()) {
        GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
    }
    qgx_test::ManualAudio audio;
    audio.Open(qgx_test::PCMFormat(44100, 2, 16));
    ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    qgx_test::TempDirectory dir;
    const std::string path = dir / "a.ogg";
    ASSERT_TRUE(qgx_test::MakeTone(path, 0.5));
    // Widens byte by byte, which is right only for a path in plain ASCII.
    const std::u16string wide(path.begin(), path.end());
    MGLAudioPlayer front;
    ASSERT_EQ(front.Open(wide.c_str(), 0, nullptr), 0);
    // No decoder is registered: the graph player is the inner player, and
    // the kind test asks it.
    EXPECT_NE(vslDynamicCast<MGLDirectShowAudioPlayer>(&front), nullptr);
    EXPECT_TRUE(front.IsKindOf(&MGLDirectShowAudioPlayer::m_RuntimeClass));
    EXPECT_EQ(front.GetTotalLength(), 500);
    // Lengths and positions are in milliseconds here: the frequency is their units per second, not
    // the file's 44100, and half a second is 500.
    EXPECT_EQ(front.GetSampleFrequency(), 1000u);
    // A file nobody opens leaves no inner player.
    MGLAudioPlayer none;
    EXPECT_EQ(none.Open(u"/nonexistent/file.ogg", 0, nullptr), 1);
    EXPECT_EQ(none.GetInner(), nullptr);
    EXPECT_FALSE(none.IsOwned());
}

}  // namespace
