// The media player front end: its kinds and its answers without a player,
// the fall-back from the engine movie player to the render player (paths)
// and the graph media player (streams, from the position they had), the
// volume line through the embedded audio front end, and clones on line 2.
#include "common/media/audio/mgl_media_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_directshow_media_player.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "common/media/graph/mgl_ds_render_media_player.h"
#include "common/media/movie/mgl_kve_media_player.h"
#include "common/system/s_file.h"
#include "platform/core/debug_output.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

// Widens each byte to one UTF-16 unit with no decoding, so it is right for ASCII paths only; the
// bytes of a multi-byte character would each become a unit of their own.
std::u16string MpU16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

TEST(MGLMediaPlayer, KindsAndAnswersWithoutAPlayer) {
    MGLMediaPlayer player;
    for (const VSLRuntimeClass* pClass :
         {&MGLMediaPlayer::m_RuntimeClass, &MGLMediaPlayerInterface::m_RuntimeClass,
          &MGLAudioPlayerInterface::m_RuntimeClass, &SSystem::SObject::m_RuntimeClass,
          &VSLObject::m_RuntimeClass, &MGLAudioPlayer::m_RuntimeClass}) {
        EXPECT_TRUE(player.IsKindOf(pClass)) << pClass->m_pszClassName;
    }
    // IsKindOf also answers for the inner player once one is open, as the render player test below
    // expects, so with no inner player this kind has to be refused.
    EXPECT_FALSE(player.IsKindOf(&MGLDSRenderMediaPlayer::m_RuntimeClass));
    // The cast starts from the audio interface, one of the bases, and has to lead back to the
    // address of the whole object.
    EXPECT_EQ(vslDynamicCast<MGLMediaPlayer>(static_cast<MGLAudioPlayerInterface*>(&player)),
              &player);
    EXPECT_EQ(player.GetVolumeLine(), 2u);
    MGLVideoSize size{};
    float volume[2] = {0, 0};
    // These calls return 0 for success and 1 for failure. Without an inner player they fail,
    // except SetVideoView, which still returns 0.
    EXPECT_EQ(player.Play(0), 1);
    EXPECT_EQ(player.Stop(), 1);
    EXPECT_EQ(player.Close(), 1);
    EXPECT_EQ(player.Pause(), 1);
    EXPECT_EQ(player.GetVolume(volume, 2), 1);
    EXPECT_EQ(player.SetVolume(volume, 2), 1);
    EXPECT_EQ(player.GetVideoSize(size), 1);
    EXPECT_EQ(player.SetVideoView(nullptr, MGLVideoRect{0, 0, 1, 1}, 0), 0);
    EXPECT_EQ(player.DrawVideo(nullptr, MGLVideoRect{0, 0, 1, 1}, 0, 0), 1);
    EXPECT_EQ(player.SetNotificationListener(nullptr), nullptr);
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ(player.GetTotalLength(), 0);
    EXPECT_EQ(player.GetSampleFrequency(), 0u);
    // Cloning an empty front end gives another empty front end, not null. The caller owns the
    // clone and deletes it through the interface pointer.
    MGLAudioPlayerInterface* clone = player.ClonePlayer();
    ASSERT_NE(vslDynamicCast<MGLMediaPlayer>(clone), nullptr);
    EXPECT_EQ(vslDynamicCast<MGLMediaPlayer>(clone)->GetInner(), nullptr);
    delete clone;
}

class MediaPlayerFrontEndTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, so TearDown
        // must not rely on anything opened below.
        if (!qgx_test::HaveMediaTools()) {
            GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
        }
        audio.Open(qgx_test::PCMFormat(44100, 2, 16));
        ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
        movie = dir / "m.avi";
        ASSERT_TRUE(qgx_test::MakeMovie(movie, 0.6, "mpeg4"));
    }
    void TearDown() override {
        for (uint32_t line = 0; line < 5; ++line) {
            MGLAudioPlayer::SetLineVolume(line, 1.0f);
        }
    }
    template <class F>
    bool AdvanceUntil(F condition, int maxSteps) {
        // The condition is tested before each step, so one that already holds costs no step, and
        // once more after the last step. A step moves the manual device on by 441, a hundredth of
        // the 44100 Hz rate or 10 ms of sound, then sleeps so that other threads get to run. With
        // 300 steps that is 3 s of sound, ample for the 0.6 s movie.
        for (int i = 0; i < maxSteps; ++i) {
            if (condition()) {
                return true;
            }
            audio.Advance(441);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    }
    // Members are destroyed in reverse order, so the directory holding the movie is declared first
    // and goes last.
    qgx_test::TempDirectory dir;
    qgx_test::ManualAudio audio;
    std::string movie;
};

TEST_F(MediaPlayerFrontEndTest, APathTheEngineCannotOpenPlaysThroughTheRenderPlayer) {
    MGLMediaPlayer player;
    ASSERT_EQ(player.Open(MpU16(movie).c_str(), 0, nullptr), 0);
    ASSERT_NE(vslDynamicCast<MGLDSRenderMediaPlayer>(player.GetInner()), nullptr);
    EXPECT_TRUE(player.IsOwned());
    EXPECT_TRUE(player.IsKindOf(&MGLDSRenderMediaPlayer::m_RuntimeClass));
    // The embedded audio front end points at the same inner player without owning it; only the
    // media player owns it, so it is released once.
    EXPECT_EQ(player.GetAudioFrontEnd().GetInner(), player.GetInner());
    EXPECT_FALSE(player.GetAudioFrontEnd().IsOwned());
    MGLVideoSize size{};
    EXPECT_EQ(player.GetVideoSize(size), 0);
    EXPECT_EQ(size.w, 160);
    ASSERT_EQ(player.Play(0), 0);
    // One bit for each line: bit 2 for the default volume line, and bits 0 and 1 from the 3, which
    // gives 4 | 3 = 7.
    EXPECT_EQ(player.GetAudioFrontEnd().GetLineMask(), (1u << 2) | 3u);
    EXPECT_TRUE(AdvanceUntil([&] { return !player.IsPlaying(); }, 300));
    EXPECT_EQ(player.Stop(), 0);
    EXPECT_EQ(player.Close(), 0);
    // Close has to clear the audio front end's pointer too, or it would still point at the player
    // just released.
    EXPECT_EQ(player.GetAudioFrontEnd().GetInner(), nullptr);
    // Neither player opens a missing file: the engine player's failure.
    MGLMediaPlayer missing;
    EXPECT_EQ(missing.Open(MpU16(dir / "none.avi").c_str(), 0, nullptr), 1);
    EXPECT_EQ(missing.GetInner(), nullptr);
}

// What the debug output receives while it lives.
class DebugCapture {
public:
    // Keeps the sink that was there before together with its context, so that the destructor can
    // put both back.
    DebugCapture() { m_previous = Platform::SetDebugOutputSink(&Sink, this, &m_previousContext); }
    ~DebugCapture() { Platform::SetDebugOutputSink(m_previous, m_previousContext); }
    std::string m_text;

private:
    // A static function has no object of its own, so the context pointer passed at installation
    // leads back to the capture.
    static void Sink(void* context, const char* text) {
        static_cast<DebugCapture*>(context)->m_text += text;
    }
    Platform::DebugOutputSink m_previous;
    void* m_previousContext = nullptr;
};

// The engine movie player only probes a file of another format: a movie that
// the render player then plays opens without a word on the debug output,
// where a game's -v run would read it as a failure.
TEST_F(MediaPlayerFrontEndTest, AMovieOfAnotherFormatOpensWithoutADebugMessage) {
    MGLMediaPlayer player;
    {
        // The inner scope limits the capture to Open; the earlier sink is back before the checks
        // that follow.
        DebugCapture capture;
        ASSERT_EQ(player.Open(MpU16(movie).c_str(), 0, nullptr), 0);
        // Looks for the engine movie player's name instead of requiring empty text, so output from
        // elsewhere does not fail the test.
        EXPECT_EQ(capture.m_text.find("MGLMovieFilePlayer"), std::string::npos) << capture.m_text;
    }
    ASSERT_NE(vslDynamicCast<MGLDSRenderMediaPlayer>(player.GetInner()), nullptr);
    EXPECT_EQ(player.Close(), 0);
    // A file that no player reads still fails.
    MGLMediaPlayer missing;
    EXPECT_EQ(missing.Open(MpU16(dir / "none.avi").c_str(), 0, nullptr), 1);
}

TEST_F(MediaPlayerFrontEndTest, AStreamFallsBackToTheGraphMediaPlayerFromItsPosition) {
    auto* file = new SSystem::SFile();
    ASSERT_EQ(
        file->Open(MpU16(movie).c_str(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ),
        0);
    // A position other than 0 shows whether opening moves the stream: after the engine player's
    // attempt and the fall-back it must still be 5.
    file->Seek(5, SSystem::SFILE_SEEK_BEGIN);
    MGLMediaPlayer player;
    // The false leaves the stream with the caller, so the test deletes it itself, and only after
    // Close, when the player is done with it.
    ASSERT_EQ(player.Open(file, false, 0), 0);
    EXPECT_NE(vslDynamicCast<MGLDirectShowMediaPlayer>(player.GetInner()), nullptr);
    EXPECT_EQ(file->GetPosition(), 5u);
    EXPECT_GT(player.GetTotalLength(), 0);
    player.Close();
    delete file;
}

TEST_F(MediaPlayerFrontEndTest, TheVolumeLineReachesTheImplementation) {
    MGLAudioPlayer::SetLineVolume(0, 1.0f);
    MGLAudioPlayer::SetLineVolume(1, 1.0f);
    MGLAudioPlayer::SetLineVolume(2, 0.5f);
    MGLAudioPlayer::SetLineVolume(4, 0.25f);  // not this player's line
    MGLMediaPlayer player;
    ASSERT_EQ(player.Open(MpU16(movie).c_str(), 0, nullptr), 0);
    const float full[2] = {1.0f, 1.0f};
    EXPECT_EQ(player.SetVolume(full, 2), 0);
    ASSERT_EQ(player.Play(0), 0);
    float inner[2] = {0, 0};
    // Asks the inner player directly, since the front end's own GetVolume leaves the lines out and
    // would return 1.0.
    ASSERT_EQ(player.GetInner()->GetVolume(inner, 2), 0);
    EXPECT_NEAR(inner[0], 0.5f, 0.002f);
    EXPECT_NEAR(inner[1], 0.5f, 0.002f);
    float own[2] = {0, 0};
    EXPECT_EQ(player.GetVolume(own, 2), 0);
    EXPECT_FLOAT_EQ(own[0], 1.0f);  // the caller's volume, before the lines
    player.Stop();
}

TEST_F(MediaPlayerFrontEndTest, ACloneIsOnLineTwoWithAClonedPlayer) {
    MGLMediaPlayer player;
    // Moves the source off the default line, so that a clone which copied the line would show 4
    // instead of 2.
    player.SetVolumeLine(4);
    ASSERT_EQ(player.Open(MpU16(movie).c_str(), 0, nullptr), 0);
    MGLAudioPlayerInterface* clone = player.ClonePlayer();
    auto* media = vslDynamicCast<MGLMediaPlayer>(clone);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->GetVolumeLine(), 2u);
    ASSERT_NE(media->GetInner(), nullptr);
    // The clone has an inner player of its own and owns it, so deleting the clone leaves the
    // source's player in place.
    EXPECT_NE(media->GetInner(), player.GetInner());
    EXPECT_NE(vslDynamicCast<MGLDSRenderMediaPlayer>(media->GetInner()), nullptr);
    EXPECT_TRUE(media->IsOwned());
    EXPECT_EQ(media->GetTotalLength(), player.GetTotalLength());
    delete clone;
}

}  // namespace
