// The engine movie media player over movies from the test-support writer:
// its states, the frames a listener sees while it plays (loop points, seeks,
// pause), the window view flags, drawing, the end of short movies, the
// operations refused on the playback thread and the sound output. The
// playback clock runs 40 times faster than real time, so a 4-second movie
// plays in a tenth of a second.
#include "common/media/movie/mgl_kve_media_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <algorithm>

#include "common/media/audio/audio_test_support.h"
#include "common/image/paint/mgl_paint_parameter_context.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_test_memory_file.h"
#include "common/system/s_tick_count.h"
#include "common/system/s_string.h"
#include "support/movie_writer.h"
#include "support/processor_word.h"

#include "movie_test_frames.h"
#include "support/temp_directory.h"

using namespace MirelGL;
using MovieWriter::Bytes;
using Orvix::MGL_IMAGE_INFO;
using Orvix::MGL_SOUND_INFO;

namespace {

constexpr uint32_t kW = 24, kH = 10;
constexpr int kEnd = -1;  // OnPlaybackEnd in a listener's log

uint64_t FastClock() {
    return vslGetTickCount64() * 40;
}

// Installs the fast clock for one test.
class MGLKVEMediaPlayerOnAFastClock : public ::testing::Test {
protected:
    void SetUp() override { m_pfnPrevious = MGLKVEMediaPlayer::SetClock(&FastClock); }
    void TearDown() override { MGLKVEMediaPlayer::SetClock(m_pfnPrevious); }

private:
    MGLKVEMediaPlayer::ClockFunction m_pfnPrevious = nullptr;
};

// Picture t: 3 bytes per pixel, different for every frame.
Bytes Picture(uint32_t t) {
    Bytes b(size_t(kW) * kH * 3);
    for (uint32_t y = 0; y < kH; ++y) {
        for (uint32_t x = 0; x < kW; ++x) {
            for (uint32_t p = 0; p < 3; ++p) {
                b[(size_t(y) * kW + x) * 3 + p] = uint8_t(x * (p + 1) + y * 7 + t * 13 + p * 50);
            }
        }
    }
    return b;
}

// A lossless movie of n frames in the stream, a header that says nHeaderFrames
// frames and nTime milliseconds, a key frame every 10 frames.
Bytes LosslessMovie(uint32_t n, uint32_t nHeaderFrames, uint32_t nTime) {
    MovieWriter::MovieFile movie;
    movie.header = {0x00020100, 0, 10, nHeaderFrames, nTime};
    movie.bImage = true;
    MGL_IMAGE_INFO& info = movie.image;
    info.m_nVersion = Orvix::MGLImageDecoder::kLosslessVersion2;
    info.m_nTransformation = Orvix::MGL_IMAGE_LOSSLESS;
    info.m_nArchitecture = -4;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 24;
    info.m_nWidth = kW;
    info.m_nHeight = -int32_t(kH);
    info.m_nBlockSize = 2;
    MovieWriter::LosslessEncoder enc(movie.image);
    for (uint32_t i = 0; i < n; ++i) {
        const bool bKey = i % 10 == 0;
        Bytes picture = Picture(i);
        if (!bKey) {
            const Bytes before = Picture(i - 1);
            for (size_t j = 0; j < picture.size(); ++j) {
                picture[j] = uint8_t(picture[j] - before[j]);
            }
        }
        movie.records.push_back(
            {bKey ? "ImageFrm" : "DiffeFrm", enc.EncodeFrame(picture.data(), {})});
    }
    return MovieWriter::WriteMovieFile(movie);
}

// A lossy movie of key frames with 16-bit mono sound at 22,050 Hz, 1,024
// samples before each frame (the decoder's output in *pSound).
Bytes LossyMovie(uint32_t w, uint32_t h, uint32_t n, uint32_t nTime, Bytes* pSound = nullptr) {
    MGL_IMAGE_INFO info{};
    info.m_nTransformation = Orvix::MGL_IMAGE_DCT;
    info.m_nArchitecture = -4;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 32;
    info.m_nWidth = w;
    info.m_nHeight = -int32_t(h);
    info.m_nSampling = 0x40101;
    info.m_nBlockSize = 3;
    MGL_SOUND_INFO sound{0, 5, -16, 1, 22050, 0, 8, 0, 1, 16};
    MovieWriter::MovieFile movie;
    movie.header = {0x00020100, 0, 1, n, nTime};
    movie.bImage = true;
    movie.image = info;
    movie.bSound = true;
    movie.sound = sound;
    MovieWriter::FrameEncoder frames(info);
    MovieWriter::SoundEncoder sounds(sound, MovieWriter::SoundOptions{});
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<int16_t> pcm(1024);
        for (size_t j = 0; j < pcm.size(); ++j) {
            pcm[j] = int16_t(3000 * ((j / (20 + i % 7)) % 2 ? 1 : -1));
        }
        Bytes r;
        const Bytes body = sounds.EncodePacket(pcm.data(), 1024, true, &r);
        if (pSound != nullptr) {
            pSound->insert(pSound->end(), r.begin(), r.end());
        }
        movie.records.push_back(MovieWriter::SoundRecord(body, 1024, true));
        Bytes picture(size_t(w) * h * 4);
        for (size_t j = 0; j < picture.size(); ++j) {
            picture[j] = uint8_t((j % (w * 4)) + (j / (w * 4)) * 3 + i * 20);
        }
        MovieWriter::FrameOptions o;
        Bytes recon;
        movie.records.push_back(
            {"ImageFrm", frames.EncodeFrame(picture.data(), o, nullptr, nullptr, &recon)});
    }
    return MovieWriter::WriteMovieFile(movie);
}

// The movie of most tests: 100 frames, 4,000 ms (made once).
const Bytes& HundredFrames() {
    static const Bytes movie = LosslessMovie(100, 100, 4000);
    return movie;
}

intptr_t OpenBytes(MGLKVEMediaPlayer& player, const Bytes& bytes) {
    return player.Open(new s_test::MemoryFile(bytes), true, 0);
}

// Waits up to 20 seconds for a condition.
template <class F>
bool WaitFor(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Records the frame shown at each OnFrameReady and kEnd at each
// OnPlaybackEnd.
class Recorder : public MGLMediaPlayerFrameNotification {
public:
    void OnFrameReady(MGLMediaPlayerInterface* pPlayer) override {
        auto* p = vslDynamicCast<MGLKVEMediaPlayer>(pPlayer);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(p != nullptr ? int(p->GetCurrentFrame()) : -2);
    }
    void OnPlaybackEnd(MGLMediaPlayerInterface*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(kEnd);
        ++m_nEnds;
    }
    std::vector<int> Log() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }
    int Ends() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nEnds;
    }
    size_t Frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (int f : m_log) {
            n += f >= 0;
        }
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_log;
    int m_nEnds = 0;
};

// The shown image is picture t.
bool Shows(MGLKVEMediaPlayer& player, uint32_t t) {
    MGLImageObject* pImage = player.GetDisplayedImage();
    if (pImage == nullptr) {
        return false;
    }
    MGLImageBufferInfo info{};
    auto* p = static_cast<const uint8_t*>(pImage->LockBuffer(&info, 1, nullptr));
    if (p == nullptr) {
        return false;
    }
    const Bytes want = Picture(t);
    bool bSame = true;
    for (uint32_t y = 0; y < kH && bSame; ++y) {
        for (uint32_t x = 0; x < kW && bSame; ++x) {
            const uint8_t* q = p + intptr_t(y) * info.pitchLine + x * 4;
            const uint8_t* s = want.data() + (size_t(y) * kW + x) * 3;
            bSame = q[0] == s[0] && q[1] == s[1] && q[2] == s[2];
        }
    }
    pImage->UnlockBuffer(1);
    return bSame;
}

// A paint context that records the image paints.
class RecordingContext : public MGLPaintParameterContext {
public:
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, uint32_t) override {
        return 0;
    }
    int FillPolygon(const MGLVector2D*, uint32_t, uint32_t, double, uint32_t) override { return 0; }
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                  const MGLRect* pClip) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++nDraws;
        last = param;
        lastAffine = param.pAffine != nullptr ? *param.pAffine : MGLAffine();
        pLastSource = pSource;
        bLastClip = pClip != nullptr;
        return nResult;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }

    std::mutex mutex;
    int nDraws = 0;
    MGLPaintParam last{};
    MGLAffine lastAffine;
    MGLImageObject* pLastSource = nullptr;
    bool bLastClip = false;
    int nResult = 0;
};

// A window that counts the calls the player makes; its render context is a
// recording paint context.
class CountingWindow : public MGLAbstractWindow {
public:
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    MGLRenderContext* GetRenderContext(uint32_t nFlags) override {
        nContextFlags = nFlags;
        ++nContexts;
        return reinterpret_cast<MGLRenderContext*>(
            static_cast<MGLPaintContextInterface*>(&context));
    }
    void ReleaseRenderContext(MGLRenderContext* p) override {
        if (p ==
            reinterpret_cast<MGLRenderContext*>(static_cast<MGLPaintContextInterface*>(&context))) {
            ++nReleased;
        }
    }
    VSLObject* GetRenderDevice() override { return nullptr; }
    void* GetWindowHandle() override { return nullptr; }
    int PostUpdate(const MGLWindowRect*) override {
        ++nPostUpdates;
        return 0;
    }
    int UpdateWindow(MGLWindowUpdateParameter*) override {
        ++nUpdates;
        return 0;
    }

    RecordingContext context;
    std::atomic<int> nPostUpdates{0}, nUpdates{0}, nContexts{0}, nReleased{0};
    std::atomic<uint32_t> nContextFlags{0};
};

}  // namespace

TEST(MGLKVEMediaPlayer, KindsStatesAndWrongStateCalls) {
    MGLKVEMediaPlayer player;
    for (const VSLRuntimeClass* pClass :
         {&MGLKVEMediaPlayer::m_RuntimeClass, &MGLMediaPlayerInterface::m_RuntimeClass,
          &MGLAudioPlayerInterface::m_RuntimeClass, &SSystem::SObject::m_RuntimeClass,
          &Orvix::MGLMovieFilePlayer::m_RuntimeClass, &VSLObject::m_RuntimeClass}) {
        EXPECT_TRUE(player.IsKindOf(pClass)) << pClass->m_pszClassName;
    }
    EXPECT_STREQ(player.GetClassName(), "MGLKVEMediaPlayer");
    EXPECT_EQ(player.GetSampleFrequency(), 1000u);

    // Closed: nothing but Open and Close.
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateClosed);
    EXPECT_EQ(player.Play(0), 1);
    EXPECT_EQ(player.Stop(), 1);
    EXPECT_EQ(player.Pause(), 1);
    EXPECT_EQ(player.Restart(), 1);
    MGLVideoSize size{7, 7};
    EXPECT_EQ(player.GetVideoSize(size), 1);
    EXPECT_EQ(player.GetTotalLength(), 0);
    EXPECT_EQ(player.Close(), 0);

    ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateStopped);
    EXPECT_EQ(player.GetTotalLength(), 4000);
    EXPECT_EQ(player.GetPosition(), 0);
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ(player.Stop(), 1);
    EXPECT_EQ(player.Pause(), 1);
    EXPECT_EQ(player.Restart(), 1);
    ASSERT_EQ(player.Play(0x1234), 0);
    EXPECT_EQ(player.GetPlayFlags(), 0x1234u);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::statePlaying);
    EXPECT_EQ(player.Play(0), 1);
    EXPECT_EQ(player.Restart(), 1);
    ASSERT_EQ(player.Pause(), 0);
    EXPECT_TRUE(player.IsPaused());
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(player.Pause(), 1);
    EXPECT_EQ(player.Play(0), 1);
    ASSERT_EQ(player.Restart(), 0);
    EXPECT_FALSE(player.IsPaused());
    ASSERT_EQ(player.Stop(), 0);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateStopped);
    EXPECT_FALSE(player.IsPlaying());
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_EQ(player.Close(), 0);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateClosed);
    EXPECT_FALSE(player.IsOpen());
    EXPECT_FALSE(player.IsPlaying());
}

TEST(MGLKVEMediaPlayer, OpenFailuresLeaveThePlayerClosed) {
    MGLKVEMediaPlayer player;
    EXPECT_EQ(player.Open(u"/nonexistent/folder/movie.kve", 0, nullptr), 1);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateClosed);
    EXPECT_EQ(player.Open(nullptr, true, 0), 1);
    EXPECT_EQ(OpenBytes(player, Bytes(64, 0x5A)), 1);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateClosed);
    // A failed open after a good one leaves the player closed too.
    ASSERT_EQ(OpenBytes(player, LosslessMovie(3, 3, 300)), 0);
    EXPECT_EQ(OpenBytes(player, Bytes(10, 1)), 1);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateClosed);
    EXPECT_FALSE(player.IsOpen());
}

// A path opens as vslOpenFile opens it, or through the opener when one is
// given; the player owns what it opened.
TEST(MGLKVEMediaPlayer, OpensAPathDirectlyOrThroughAnOpener) {
    qgx_test::TempDirectory dir;
    {
        std::ofstream out(dir / "movie.kve", std::ios::binary);
        const Bytes& movie = HundredFrames();
        out.write(reinterpret_cast<const char*>(movie.data()), std::streamsize(movie.size()));
    }
    MGLKVEMediaPlayer player;
    const SSystem::SString path((dir / "movie.kve").c_str());
    ASSERT_EQ(player.Open(path, 0, nullptr), 0);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateStopped);
    EXPECT_EQ(player.GetTotalLength(), 4000);

    const SSystem::SString folder(dir.Path().string().c_str());
    std::unique_ptr<SSystem::SOffsetFileOpener> pOpener(SSystem::vslCreateDirectoryOpener(folder));
    ASSERT_NE(pOpener, nullptr);
    ASSERT_EQ(player.Open(u"movie.kve", 0, pOpener.get()), 0);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateStopped);
    player.SeekPosition(2000);
    EXPECT_TRUE(Shows(player, 50));
    // A path that does not open changes nothing: the movie open stays open.
    EXPECT_EQ(player.Open(u"missing.kve", 0, pOpener.get()), 1);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateStopped);
    EXPECT_EQ(player.GetCurrentFrame(), 50u);
}

// The video size is the movie's although its images are rounded up to
// multiples of 16; a clone opens a duplicate of the stream at frame 0.
TEST(MGLKVEMediaPlayer, VideoSizeAndClone) {
    MGLKVEMediaPlayer player;
    ASSERT_EQ(OpenBytes(player, LossyMovie(100, 75, 2, 80)), 0);
    MGLVideoSize size{};
    ASSERT_EQ(player.GetVideoSize(size), 0);
    EXPECT_EQ(size.w, 100);
    EXPECT_EQ(size.h, 75);
    player.SeekPosition(40);
    EXPECT_EQ(player.GetCurrentFrame(), 1u);
    MGLAudioPlayerInterface* pClone = player.ClonePlayer();
    ASSERT_NE(pClone, nullptr);
    auto* pKve = vslDynamicCast<MGLKVEMediaPlayer>(pClone);
    ASSERT_NE(pKve, nullptr);
    EXPECT_EQ(pKve->GetState(), MGLKVEMediaPlayer::stateStopped);
    EXPECT_EQ(pKve->GetCurrentFrame(), 0u);
    EXPECT_EQ(pKve->GetTotalLength(), 80);
    delete pClone;
    player.Close();
    // A closed player clones into a closed one.
    pClone = player.ClonePlayer();
    ASSERT_NE(pClone, nullptr);
    EXPECT_EQ(vslDynamicCast<MGLKVEMediaPlayer>(pClone)->GetState(),
              MGLKVEMediaPlayer::stateClosed);
    delete pClone;
}

// Positions are milliseconds, frames F(ms) = ms x frames / total time.
TEST(MGLKVEMediaPlayer, SeekPositionShowsTheFrameOfTheTime) {
    MGLKVEMediaPlayer player;
    ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
    struct Case {
        int64_t ms;
        uint32_t frame;
        int64_t position;
    };
    for (const Case& c : {Case{2000, 50, 2000}, Case{399, 9, 360}, Case{400, 10, 400},
                          Case{3990, 99, 3960}, Case{0, 0, 0}, Case{1234, 30, 1200}}) {
        SCOPED_TRACE(c.ms);
        player.SeekPosition(c.ms);
        EXPECT_EQ(player.GetCurrentFrame(), c.frame);
        EXPECT_EQ(player.GetPosition(), c.position);
        EXPECT_TRUE(Shows(player, c.frame));
    }
    ASSERT_EQ(player.SetLoop(true, 400, -1), 0);
    EXPECT_EQ(player.GetLoopStartFrame(), 10u);
    EXPECT_EQ(player.GetLoopEndFrame(), -1);
    ASSERT_EQ(player.SetLoop(true, 0, 2000), 0);
    EXPECT_EQ(player.GetLoopStartFrame(), 0u);
    EXPECT_EQ(player.GetLoopEndFrame(), 50);
    // A start that is not given is the first frame.
    ASSERT_EQ(player.SetLoop(true, -1, -1), 0);
    EXPECT_EQ(player.GetLoopStartFrame(), 0u);
}

// On a clock 10 times slower than real time (400 ms a frame): a seek to
// 3,000 ms while playing goes on from frame 75, which the frames before the
// seek cannot have reached.
TEST(MGLKVEMediaPlayer, SeekWhilePlayingKeepsPlayingFromThere) {
    const MGLKVEMediaPlayer::ClockFunction pfnPrevious =
        MGLKVEMediaPlayer::SetClock([]() -> uint64_t { return vslGetTickCount64() / 10; });
    MGLKVEMediaPlayer player;
    Recorder recorder;
    ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
    player.SetNotificationListener(&recorder);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_TRUE(WaitFor([&] { return recorder.Frames() >= 1; }));
    player.SeekPosition(3000);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::statePlaying);
    ASSERT_TRUE(WaitFor([&] { return recorder.Log().back() >= 77; }));
    ASSERT_EQ(player.Stop(), 0);
    MGLKVEMediaPlayer::SetClock(pfnPrevious);
    const std::vector<int> log = recorder.Log();
    const auto it = std::find(log.begin(), log.end(), 76);
    ASSERT_NE(it, log.end());
    ASSERT_NE(it, log.begin());
    EXPECT_LT(*(it - 1), 70);
    for (auto p = it + 1; p != log.end(); ++p) {
        EXPECT_EQ(*p, *(p - 1) + 1);
    }
    EXPECT_EQ(player.SetNotificationListener(nullptr), &recorder);
}

// SetLoop (true, 400, -1) on 100 frames of 4,000 ms: after frame 99 the
// listener hears of the end and frame 10 follows, each time round.
TEST_F(MGLKVEMediaPlayerOnAFastClock, LoopFromAStartTime) {
    MGLKVEMediaPlayer player;
    Recorder recorder;
    ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
    EXPECT_EQ(player.SetNotificationListener(&recorder), nullptr);
    ASSERT_EQ(player.SetLoop(true, 400, -1), 0);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_TRUE(WaitFor([&] { return recorder.Ends() >= 2 && recorder.Frames() > 100 + 90 + 2; }));
    EXPECT_TRUE(player.IsPlaying());
    ASSERT_EQ(player.Stop(), 0);
    const std::vector<int> log = recorder.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], 1);
    for (size_t i = 1; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        if (log[i] == kEnd) {
            EXPECT_EQ(log[i - 1], 99);
            if (i + 1 < log.size()) {
                EXPECT_EQ(log[i + 1], 10);
            }
        } else if (log[i - 1] != kEnd) {
            EXPECT_EQ(log[i], log[i - 1] + 1);
        }
    }
}

// SetLoop (true, 0, 2000): the loop end is the first frame not shown.
TEST_F(MGLKVEMediaPlayerOnAFastClock, LoopToAnEndTime) {
    MGLKVEMediaPlayer player;
    Recorder recorder;
    ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
    player.SetNotificationListener(&recorder);
    ASSERT_EQ(player.SetLoop(true, 0, 2000), 0);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_TRUE(WaitFor([&] { return recorder.Ends() >= 2; }));
    ASSERT_EQ(player.Stop(), 0);
    const std::vector<int> log = recorder.Log();
    int nHighest = 0;
    for (size_t i = 1; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        nHighest = std::max(nHighest, log[i]);
        if (log[i] == kEnd) {
            EXPECT_EQ(log[i - 1], 49);
            if (i + 1 < log.size()) {
                EXPECT_EQ(log[i + 1], 0);
            }
        }
    }
    EXPECT_EQ(nHighest, 49);
}

// Without a loop the end stops the thread: the state stays playing while
// IsPlaying turns false; every frame after frame 0 was shown once, then the
// end was told.
TEST_F(MGLKVEMediaPlayerOnAFastClock, PlaysToTheEndOnce) {
    MGLKVEMediaPlayer player;
    Recorder recorder;
    ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
    player.SetNotificationListener(&recorder);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_TRUE(WaitFor([&] { return !player.IsPlaying(); }));
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::statePlaying);
    const std::vector<int> log = recorder.Log();
    ASSERT_EQ(log.size(), 100u);
    for (int i = 0; i < 99; ++i) {
        EXPECT_EQ(log[size_t(i)], i + 1);
    }
    EXPECT_EQ(log.back(), kEnd);
    EXPECT_EQ(player.GetCurrentFrame(), 99u);
    EXPECT_TRUE(Shows(player, 99));
    // Stop still takes it back to stopped.
    EXPECT_EQ(player.Stop(), 0);
    EXPECT_EQ(player.GetState(), MGLKVEMediaPlayer::stateStopped);
}

// A header frame count of 0 (every frame due at once) or 1: the end test
// stops playback at once. The count of frames to advance goes below zero
// there, and a negative count advances nothing: the records read ahead stay
// unread.
TEST_F(MGLKVEMediaPlayerOnAFastClock, MoviesOfNoneOrOneFrameEndAtOnce) {
    for (uint32_t nHeaderFrames : {0u, 1u}) {
        SCOPED_TRACE(nHeaderFrames);
        MGLKVEMediaPlayer player;
        Recorder recorder;
        ASSERT_EQ(OpenBytes(player, LosslessMovie(40, nHeaderFrames, 1000)), 0);
        const size_t nQueued = player.GetQueueLength();
        EXPECT_GT(nQueued, 20u);
        EXPECT_EQ(player.GetPosition(), 0);
        player.SetNotificationListener(&recorder);
        ASSERT_EQ(player.Play(0), 0);
        ASSERT_TRUE(WaitFor([&] { return !player.IsPlaying(); }));
        EXPECT_EQ(recorder.Log(), std::vector<int>{kEnd});
        EXPECT_EQ(player.GetCurrentFrame(), 0u);
        EXPECT_EQ(player.GetQueueLength(), nQueued);
        EXPECT_TRUE(Shows(player, 0));
    }
}

// Pause then Restart goes on from the shown frame.
TEST_F(MGLKVEMediaPlayerOnAFastClock, PauseAndRestartContinueFromTheShownFrame) {
    MGLKVEMediaPlayer player;
    Recorder recorder;
    ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
    player.SetNotificationListener(&recorder);
    ASSERT_EQ(player.SetLoop(true, 0, -1), 0);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_TRUE(WaitFor([&] { return recorder.Frames() >= 5; }));
    ASSERT_EQ(player.Pause(), 0);
    const std::vector<int> before = recorder.Log();
    const uint64_t nShown = player.GetCurrentFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(recorder.Log().size(), before.size());
    EXPECT_EQ(player.GetCurrentFrame(), nShown);
    ASSERT_EQ(player.Restart(), 0);
    ASSERT_TRUE(WaitFor([&] { return recorder.Log().size() >= before.size() + 2; }));
    ASSERT_EQ(player.Stop(), 0);
    const std::vector<int> log = recorder.Log();
    // (After frame 99 the loop comes first.)
    EXPECT_EQ(log[before.size()], nShown == 99 ? kEnd : int(nShown) + 1);
}

// The view flags: 0x1 PostUpdate, 0x2 UpdateWindow, both for 0x3, and
// without either the frame is drawn into the window's render context
// (asked for with -1), scaled onto the view rectangle.
TEST_F(MGLKVEMediaPlayerOnAFastClock, ViewFlagsChooseHowTheWindowShowsFrames) {
    struct Case {
        uint32_t flags;
        bool post, update, draw;
    };
    for (const Case& c : {Case{0x1, true, false, false}, Case{0x2, false, true, false},
                          Case{0x3, true, true, false}, Case{0x0, false, false, true}}) {
        SCOPED_TRACE(c.flags);
        MGLKVEMediaPlayer player;
        CountingWindow window;
        Recorder recorder;
        ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
        player.SetNotificationListener(&recorder);
        const int64_t nParam = int64_t(uint64_t(0xABCD) << 32 | c.flags);
        ASSERT_EQ(player.SetVideoView(&window, MGLVideoRect{10, 20, 48, 30}, nParam), 0);
        EXPECT_EQ(player.GetViewFlags(), c.flags);
        EXPECT_EQ(player.GetViewParameter(), 0xABCDu);
        ASSERT_EQ(player.Play(0), 0);
        ASSERT_TRUE(WaitFor([&] { return recorder.Frames() >= 5; }));
        ASSERT_EQ(player.Stop(), 0);
        const int nFrames = int(recorder.Frames());
        EXPECT_EQ(window.nPostUpdates > 0, c.post);
        EXPECT_EQ(window.nUpdates > 0, c.update);
        EXPECT_EQ(window.nContexts > 0, c.draw);
        // One call for each frame the listener saw (the window is told
        // after the listener; a stop may come between the two).
        for (int n : {int(window.nPostUpdates), int(window.nUpdates), int(window.nContexts)}) {
            EXPECT_TRUE(n == 0 || n == nFrames || n == nFrames - 1) << n << " of " << nFrames;
        }
        if (c.draw) {
            EXPECT_EQ(window.nContextFlags, 0xFFFFFFFFu);
            EXPECT_EQ(window.nReleased.load(), window.nContexts.load());
            std::lock_guard<std::mutex> lock(window.context.mutex);
            EXPECT_EQ(window.context.last.nFlags, 0u);
            EXPECT_EQ(window.context.last.nTransparency, 0u);
            EXPECT_FLOAT_EQ(window.context.lastAffine.m0, 2.0f);
            EXPECT_FLOAT_EQ(window.context.lastAffine.m3, 3.0f);
            EXPECT_FLOAT_EQ(window.context.lastAffine.m4, 10.0f);
            EXPECT_FLOAT_EQ(window.context.lastAffine.m5, 20.0f);
        }
    }
}

// DrawVideo maps the shown image onto the rectangle with the given flags
// and transparency and returns the context's result.
TEST(MGLKVEMediaPlayer, DrawVideoScalesTheShownFrame) {
    MGLKVEMediaPlayer player;
    RecordingContext context;
    EXPECT_EQ(player.DrawVideo(&context, MGLVideoRect{0, 0, 10, 10}, 0, 0), 1);
    ASSERT_EQ(OpenBytes(player, LossyMovie(100, 75, 2, 80)), 0);
    context.nResult = 7;
    EXPECT_EQ(player.DrawVideo(&context, MGLVideoRect{-5, 8, 150, 25}, 0x10, 128), 7);
    EXPECT_EQ(context.nDraws, 1);
    EXPECT_EQ(context.pLastSource, player.GetDisplayedImage());
    EXPECT_FALSE(context.bLastClip);
    EXPECT_EQ(context.last.nFlags, 0x10u);
    EXPECT_EQ(context.last.nTransparency, 128u);
    EXPECT_EQ(context.last.ptPaint.x, 0);
    EXPECT_EQ(context.last.zOrder, 0.0f);
    EXPECT_EQ(context.last.rgbColorParam, 0u);
    const MGLAffine& a = context.lastAffine;
    EXPECT_FLOAT_EQ(a.m0, 1.5f);
    EXPECT_FLOAT_EQ(a.m1, 0.0f);
    EXPECT_FLOAT_EQ(a.m2, 0.0f);
    EXPECT_FLOAT_EQ(a.m3, float(25.0 / 75.0));
    EXPECT_FLOAT_EQ(a.m4, -5.0f);
    EXPECT_FLOAT_EQ(a.m5, 8.0f);
}

// Close, Stop, Pause and a seek from the listener would wait for the thread
// they run on: they are refused there, and the player plays on.
TEST_F(MGLKVEMediaPlayerOnAFastClock, ListenerCannotStopOrCloseThePlayer) {
    class Stopper : public Recorder {
    public:
        void OnFrameReady(MGLMediaPlayerInterface* pPlayer) override {
            Recorder::OnFrameReady(pPlayer);
            auto* p = vslDynamicCast<MGLKVEMediaPlayer>(pPlayer);
            if (nCalls++ == 2) {
                results = {int(p->Stop()), int(p->Close()), int(p->Pause()),
                           int(p->Open(nullptr, true, 0))};
                p->SeekPosition(0);
                nStateAfter = p->GetState();
            }
        }
        std::atomic<int> nCalls{0};
        std::vector<int> results;
        std::atomic<int32_t> nStateAfter{-1};
    };
    MGLKVEMediaPlayer player;
    Stopper stopper;
    ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
    player.SetNotificationListener(&stopper);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_TRUE(WaitFor([&] { return stopper.nCalls >= 6; }));
    EXPECT_EQ(stopper.results, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(stopper.nStateAfter, MGLKVEMediaPlayer::statePlaying);
    EXPECT_TRUE(player.IsOpen());
    // The frames went on after the refused calls: no seek back to 0.
    const std::vector<int> log = stopper.Log();
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i], log[i - 1] + 1);
    }
    EXPECT_EQ(player.Stop(), 0);
    EXPECT_EQ(player.Close(), 0);
}

// SetVideoView stores its values under the player's lock, which the
// playback thread holds while it reads them.
TEST(MGLKVEMediaPlayer, SetVideoViewWaitsForThePlayersLock) {
    MGLKVEMediaPlayer player;
    CountingWindow window;
    std::atomic<bool> bDone{false};
    player.GetPlayerLock().Lock();
    std::thread setter([&] {
        player.SetVideoView(&window, MGLVideoRect{1, 2, 3, 4}, 2);
        bDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(bDone.load());
    EXPECT_EQ(player.GetViewFlags(), 0u);
    player.GetPlayerLock().Unlock();
    setter.join();
    EXPECT_TRUE(bDone.load());
    EXPECT_EQ(player.GetViewFlags(), 2u);
}

// A thread that holds g_mutexGlobal can still stop the player: the playback
// thread's waits for that mutex give up on the stop event, and so do the
// sound player's requests for more data.
TEST_F(MGLKVEMediaPlayerOnAFastClock, StopsWhileTheCallerHoldsTheGlobalMutex) {
    qgx_test::ManualAudio audio;
    audio.Open(qgx_test::PCMFormat(22050, 1, 16));
    MGLKVEMediaPlayer player;
    Recorder recorder;
    ASSERT_EQ(OpenBytes(player, LossyMovie(32, 16, 60, 2400)), 0);
    EXPECT_TRUE(player.IsSoundOpen());
    player.SetNotificationListener(&recorder);
    ASSERT_EQ(player.SetLoop(true, 0, -1), 0);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(player.Play(0), 0);
        ASSERT_TRUE(WaitFor([&] { return recorder.Frames() >= size_t(3 * (i + 1)); }));
        ASSERT_EQ(SSystem::g_mutexGlobal->Wait(-1), SSystem::SWAIT_SIGNALED);
        EXPECT_EQ(i % 2 == 0 ? player.Stop() : player.Close(), 0);
        SSystem::g_mutexGlobal->Release();
        if (i % 2 != 0) {
            ASSERT_EQ(OpenBytes(player, LossyMovie(32, 16, 60, 2400)), 0);
        }
    }
}

// The sound blocks of the movie go through the queue into the sound player,
// in order and whole: what the device plays is the movie's sound, after the
// lead of about a millisecond that a write into the playing half keeps.
TEST(MGLKVEMediaPlayer, SoundReachesTheDevice) {
    // The writer's reconstruction of the sound is the plain decoder's; the
    // MMX form scales samples with its own rounding, so the decoder runs on
    // the plain set here.
    QgxTest::ProcessorWord word(0);
    // The movie plays on a clock 8 times slower than real time, so its end
    // (which stops the sound) comes long after the device has played it.
    const MGLKVEMediaPlayer::ClockFunction pfnPrevious =
        MGLKVEMediaPlayer::SetClock([]() -> uint64_t { return vslGetTickCount64() / 8; });
    qgx_test::ManualAudio audio;
    audio.Open(qgx_test::PCMFormat(22050, 1, 16));
    MGLKVEMediaPlayer player;
    Recorder recorder;
    Bytes sound;
    ASSERT_EQ(OpenBytes(player, LossyMovie(32, 16, 25, 25 * 1024 * 1000 / 22050 + 1, &sound)), 0);
    ASSERT_TRUE(player.IsSoundOpen());
    player.SetNotificationListener(&recorder);
    ASSERT_EQ(player.Play(0), 0);
    // The whole movie is read ahead at the open (its 25 frames are fewer than
    // the 30 records read ahead), so its sound is queued from the shown
    // frame on before the first frame is told; the device clock stands still
    // until then, so nothing is missed.
    ASSERT_TRUE(WaitFor([&] { return recorder.Frames() >= 1; }));
    Bytes played;
    while (played.size() < sound.size() + 4096) {
        const Bytes got = audio.Advance(1024);
        ASSERT_FALSE(got.empty());
        played.insert(played.end(), got.begin(), got.end());
    }
    ASSERT_EQ(player.Stop(), 0);
    MGLKVEMediaPlayer::SetClock(pfnPrevious);
    EXPECT_EQ(player.GetSoundQueueLength(), 0u);
    const auto it = std::search(played.begin(), played.end(), sound.begin(), sound.begin() + 2048);
    ASSERT_NE(it, played.end());
    const size_t nAt = size_t(it - played.begin());
    EXPECT_LE(nAt, 64u);
    EXPECT_TRUE(std::all_of(played.begin(), it, [](uint8_t b) { return b == 0; }));
    ASSERT_GE(played.size() - nAt, sound.size());
    const auto diff = std::mismatch(sound.begin(), sound.end(), played.begin() + long(nAt));
    EXPECT_EQ(diff.first, sound.end()) << "differs from byte " << (diff.first - sound.begin());
}

// A lossy movie in display order I B B P B B P ..., 32 x 16, with the
// decoder's reconstruction of each frame.
Bytes MovieWithBidirectionalFrames(uint32_t n, uint32_t nTime, std::vector<Bytes>* pRecon) {
    const MGL_IMAGE_INFO info = MovieTest::SmallLossyInfo();
    MovieWriter::MovieFile movie;
    movie.header = {0x00020100, 0, 30, n, nTime};
    movie.bImage = true;
    movie.image = info;
    MovieWriter::FrameEncoder frames(info);
    auto picture = [](uint32_t i) {
        Bytes b(32 * 16 * 4);
        for (size_t j = 0; j < b.size(); ++j) {
            b[j] = uint8_t((j % 128) * 2 + (j / 128) * 5 + i * 9);
        }
        return b;
    };
    std::vector<Bytes> coded(n);
    pRecon->assign(n, Bytes());
    // The references first (each from the one before), then the frames
    // between them from both.
    uint32_t nPrevious = 0;
    for (uint32_t i = 0; i < n; i += 3) {
        MovieWriter::FrameOptions o;
        o.kind = i % 30 == 0 ? MovieWriter::FrameKind::Key : MovieWriter::FrameKind::Forward;
        coded[i] = frames.EncodeFrame(picture(i).data(), o,
                                      i % 30 == 0 ? nullptr : (*pRecon)[nPrevious].data(), nullptr,
                                      &(*pRecon)[i]);
        nPrevious = i;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 3 == 0) {
            continue;
        }
        const uint32_t nEarlier = i / 3 * 3, nLater = nEarlier + 3;
        if (nLater >= n) {
            coded.resize(i);
            pRecon->resize(i);
            break;
        }
        MovieWriter::FrameOptions o;
        o.kind = MovieWriter::FrameKind::Bidirectional;
        coded[i] = frames.EncodeFrame(picture(i).data(), o, (*pRecon)[nEarlier].data(),
                                      (*pRecon)[nLater].data(), &(*pRecon)[i]);
    }
    for (uint32_t i = 0; i < coded.size(); ++i) {
        movie.records.push_back({i % 30 == 0 ? "ImageFrm" : "DiffeFrm", coded[i]});
    }
    movie.header.m_nFrameCount = uint32_t(coded.size());
    return MovieWriter::WriteMovieFile(movie);
}

// A thread far behind its clock (400 times faster than real time) passes
// over bidirectional frames only: every reference frame is shown, and every
// shown frame is the picture the writer meant.
TEST(MGLKVEMediaPlayer, LatePlaybackDropsOnlyBidirectionalFrames) {
    class Checker : public MGLMediaPlayerFrameNotification {
    public:
        explicit Checker(const std::vector<Bytes>& recon) : m_recon(recon) {}
        void OnFrameReady(MGLMediaPlayerInterface* pPlayer) override {
            auto* p = vslDynamicCast<MGLKVEMediaPlayer>(pPlayer);
            const uint64_t f = p->GetCurrentFrame();
            shown.push_back(f);
            MGLImageObject* pImage = p->GetDisplayedImage();
            MGLImageBufferInfo d{};
            auto* q = static_cast<const uint8_t*>(pImage->LockBuffer(&d, 1, nullptr));
            bool bSame = q != nullptr && f < m_recon.size();
            for (int32_t y = 0; bSame && y < 16; ++y) {
                bSame = std::memcmp(q + intptr_t(y) * d.pitchLine, m_recon[f].data() + y * 128,
                                    128) == 0;
            }
            if (q != nullptr) {
                pImage->UnlockBuffer(1);
            }
            nWrong += bSame ? 0 : 1;
        }
        void OnPlaybackEnd(MGLMediaPlayerInterface*) override { bEnded = true; }
        std::vector<uint64_t> shown;
        int nWrong = 0;
        std::atomic<bool> bEnded{false};

    private:
        const std::vector<Bytes>& m_recon;
    };
    std::vector<Bytes> recon;
    const Bytes movie = MovieWithBidirectionalFrames(121, 4000, &recon);
    const MGLKVEMediaPlayer::ClockFunction pfnPrevious =
        MGLKVEMediaPlayer::SetClock([]() -> uint64_t { return vslGetTickCount64() * 400; });
    MGLKVEMediaPlayer player;
    Checker checker(recon);
    ASSERT_EQ(OpenBytes(player, movie), 0);
    player.SetNotificationListener(&checker);
    ASSERT_EQ(player.Play(0), 0);
    const bool bEnded = WaitFor([&] { return !player.IsPlaying(); });
    player.Stop();
    MGLKVEMediaPlayer::SetClock(pfnPrevious);
    ASSERT_TRUE(bEnded);
    EXPECT_TRUE(checker.bEnded.load());
    EXPECT_EQ(checker.nWrong, 0);
    ASSERT_FALSE(checker.shown.empty());
    std::vector<bool> seen(recon.size(), false);
    for (size_t i = 0; i < checker.shown.size(); ++i) {
        ASSERT_LT(checker.shown[i], recon.size());
        if (i > 0) {
            EXPECT_GT(checker.shown[i], checker.shown[i - 1]);
        }
        seen[checker.shown[i]] = true;
    }
    size_t nDropped = 0;
    for (uint32_t f = 1; f + 1 < recon.size(); ++f) {
        if (f % 3 == 0) {
            EXPECT_TRUE(seen[f]) << "reference frame " << f << " was not shown";
        } else {
            nDropped += seen[f] ? 0 : 1;
        }
    }
    // The clock runs far ahead: some frames between references were passed.
    EXPECT_GT(nDropped, 0u);
}

// Sound output that cannot be opened (no mixer) leaves the movie silent;
// its frames still play.
TEST_F(MGLKVEMediaPlayerOnAFastClock, SilentWithoutASoundOutput) {
    MGLSoundMixer::CloseForTesting();
    MGLKVEMediaPlayer player;
    Recorder recorder;
    ASSERT_EQ(OpenBytes(player, LossyMovie(32, 16, 10, 400)), 0);
    EXPECT_FALSE(player.IsSoundOpen());
    player.SetNotificationListener(&recorder);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_TRUE(WaitFor([&] { return !player.IsPlaying(); }));
    EXPECT_EQ(recorder.Frames(), 9u);
    EXPECT_EQ(recorder.Ends(), 1);
}

// A window that SetVideoView lets go is no longer in use when the call
// returns: a frame being drawn into it is finished first, and no frame is
// drawn into it after.
TEST_F(MGLKVEMediaPlayerOnAFastClock, SetVideoViewReturnsOnceTheOldWindowIsGivenBack) {
    class SlowWindow : public CountingWindow {
    public:
        MGLRenderContext* GetRenderContext(uint32_t nFlags) override {
            bInUse = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return CountingWindow::GetRenderContext(nFlags);
        }
        void ReleaseRenderContext(MGLRenderContext* p) override {
            CountingWindow::ReleaseRenderContext(p);
            bInUse = false;
        }
        std::atomic<bool> bInUse{false};
    };
    MGLKVEMediaPlayer player;
    SlowWindow first;
    CountingWindow second;
    ASSERT_EQ(OpenBytes(player, HundredFrames()), 0);
    ASSERT_EQ(player.SetVideoView(&first, MGLVideoRect{0, 0, 48, 30}, 0), 0);
    ASSERT_EQ(player.Play(0), 0);
    for (MGLAbstractWindow* pNext :
         {static_cast<MGLAbstractWindow*>(&second), static_cast<MGLAbstractWindow*>(nullptr)}) {
        ASSERT_EQ(player.SetVideoView(&first, MGLVideoRect{0, 0, 48, 30}, 0), 0);
        const int nBefore = first.nContexts;
        ASSERT_TRUE(WaitFor([&] { return first.bInUse.load() && first.nContexts > nBefore; }));
        ASSERT_EQ(player.SetVideoView(pNext, MGLVideoRect{0, 0, 48, 30}, 0), 0);
        EXPECT_FALSE(first.bInUse.load());
        const int nAfter = first.nContexts;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(first.nContexts, nAfter);
    }
    EXPECT_GT(second.nContexts, 0);
    EXPECT_EQ(player.Stop(), 0);
}
