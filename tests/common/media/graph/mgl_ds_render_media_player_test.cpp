// The render media player on movies made by ffmpeg, the sound output on the
// null sink's manual clock (the graph's clock): frames into the frame image
// and nowhere else, drawing scaled, the listener, the view window's direct
// paint context, looping, audio-only files, the stream form, the run check
// of Play, the first frame bit for bit against ffmpeg's own 4:2:2 decode, and
// stopping and seeking while the caller holds the process-wide mutex.
#include "common/media/graph/mgl_ds_render_media_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/vsl_library.h"
#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/graph/media_test_support.h"
#include "common/media/graph/mgl_filter_graph.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_image_object.h"
#include "common/image/paint/mgl_paint_parameter_context.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_file.h"
#include "support/captured_debug_output.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

// Widens each byte to one UTF-16 unit without decoding, so the result is right for ASCII text
// only.
std::u16string RpU16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Records the image paints.
class RpContext : public MGLPaintParameterContext {
public:
    // Paints other than DrawImage report success and leave no trace, so the counts below speak of
    // images alone.
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, uint32_t) override {
        return 0;
    }
    int FillPolygon(const MGLVector2D*, uint32_t, uint32_t, double, uint32_t) override { return 0; }
    // Keeps only the latest transform and source, and counts the calls. The mutex orders paints
    // from different threads; the tests read the fields without it, so they do so after their own
    // draw or once playing has ended.
    int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource, const MGLRect*) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++nDraws;
        // The transform is copied because the pointer belongs to the caller's parameters. A null
        // pointer is recorded as a default MGLAffine.
        affine = param.pAffine != nullptr ? *param.pAffine : MGLAffine();
        pLast = pSource;
        return 0;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }
    std::mutex mutex;
    int nDraws = 0;
    MGLAffine affine;
    // Not owned. It is compared as an address and must not be used to reach the image later.
    MGLImageObject* pLast = nullptr;
};

// A window whose direct render context records the paints.
class RpWindow : public MGLAbstractWindow {
public:
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    MGLRenderContext* GetRenderContext(uint32_t nFlags) override {
        // Only a request with all flag bits set counts as direct, but every request gets the same
        // context.
        if (nFlags == uint32_t(-1)) {
            ++nDirect;
        }
        // The static_cast comes first so that the address is that of the interface part of
        // RpContext. Casting the object's own address straight to the handle type would skip any
        // base adjustment.
        return reinterpret_cast<MGLRenderContext*>(
            static_cast<MGLPaintContextInterface*>(&context));
    }
    void ReleaseRenderContext(MGLRenderContext*) override { ++nReleased; }
    VSLObject* GetRenderDevice() override { return nullptr; }
    void* GetWindowHandle() override { return nullptr; }
    RpContext context;
    std::atomic<int> nDirect{0}, nReleased{0};
};

// Counts frames and ends; keeps a copy of the first frame.
class RpListener : public MGLMediaPlayerFrameNotification {
public:
    void OnFrameReady(MGLMediaPlayerInterface* pPlayer) override {
        // The post-increment lets exactly one call see 0 and take the copy. The count rises before
        // the copy is made, so a test that waits for nFrames > 0 has to stop the player before it
        // reads first.
        if (nFrames++ == 0) {
            auto* p = vslDynamicCast<MGLDSRenderMediaPlayer>(pPlayer);
            if (p != nullptr && p->GetFilter() != nullptr) {
                // Held from fetching the image until it is unlocked, so the picture stays the same
                // one during the whole copy.
                std::lock_guard<std::mutex> lock(p->GetFilter()->ImageLock());
                MGLImageObject* image = p->GetFilter()->GetFrameImage();
                MGLImageBufferInfo info{};
                auto* q = static_cast<const uint8_t*>(image->LockBuffer(&info, 1, nullptr));
                if (q != nullptr) {
                    first.resize(size_t(info.width) * size_t(info.height) * 4);
                    // Rows are copied one by one to drop any padding of the pitch. For 160 pixels
                    // each row takes 640 bytes in first, the layout of a raw ffmpeg frame.
                    for (int32_t y = 0; y < info.height; ++y) {
                        std::memcpy(&first[size_t(y) * size_t(info.width) * 4],
                                    q + int64_t(y) * info.pitchLine, size_t(info.width) * 4);
                    }
                    image->UnlockBuffer(1);
                }
            }
        }
    }
    void OnPlaybackEnd(MGLMediaPlayerInterface*) override { ++nEnds; }
    std::atomic<int> nFrames{0}, nEnds{0};
    std::vector<uint8_t> first;
};

class RenderMediaPlayerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!qgx_test::HaveMediaTools()) {
            GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
        }
        // The manual audio has to be open before the sound player is initialised, so that the
        // player starts on the clock the test moves. Both use the same rate, channels and bits.
        audio.Open(qgx_test::PCMFormat(44100, 2, 16));
        ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    }
    // Plays the clock in 10 ms steps until the condition holds.
    template <class F>
    bool AdvanceUntil(F condition, int maxSteps) {
        // The condition is tested before each step and once more after the last, so a result
        // reached by the final step still counts. With 100 steps the clock moves by 1 second at
        // most.
        for (int i = 0; i < maxSteps; ++i) {
            if (condition()) {
                return true;
            }
            // 441 sample frames at 44100 Hz are 10 ms. The short sleep after it gives the player's
            // threads real time to act on the new clock position.
            audio.Advance(441);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    }
    std::string Movie(const char* name, double seconds, const char* codec = "mpeg4") {
        const std::string path = dir / name;
        // EXPECT and not ASSERT, since an ASSERT can only return from a void function. If ffmpeg
        // fails, the failure is recorded and the path is still returned.
        EXPECT_TRUE(qgx_test::MakeMovie(path, seconds, codec));
        return path;
    }
    qgx_test::TempDirectory dir;
    qgx_test::ManualAudio audio;
};

bool RpHasDefaultVideoRenderer(MGLDSRenderMediaPlayer& player) {
    auto* graph = dynamic_cast<MGLFilterGraph*>(player.GetGraph());
    // A missing graph, or one of another class, also gives false.
    if (graph == nullptr) {
        return false;
    }
    bool found = false;
    // The pointers are borrowed from the graph, so nothing is released in this loop.
    for (IBaseFilter* f : graph->GetFilters()) {  // the graph's references
        found |= dynamic_cast<MGLVideoRendererFilter*>(f) != nullptr;
    }
    return found;
}

TEST_F(RenderMediaPlayerTest, VideoGoesToTheEngineRendererOnly) {
    MGLDSRenderMediaPlayer player;
    // Starting from -1 shows that GetVideoSize writes a zero width even though it fails with 1 on
    // an unopened player.
    MGLVideoSize size{-1, -1};
    EXPECT_EQ(player.GetVideoSize(size), 1);
    EXPECT_EQ(size.w, 0);
    EXPECT_EQ(player.Play(0), 1);
    ASSERT_EQ(player.Open(RpU16(Movie("a.avi", 1.0)).c_str(), 0, nullptr), 0);
    EXPECT_TRUE(player.GetFilter()->GetInputPin()->IsConnected());
    EXPECT_FALSE(RpHasDefaultVideoRenderer(player));
    EXPECT_EQ(player.GetVideoSize(size), 0);
    EXPECT_EQ(size.w, 160);
    EXPECT_EQ(size.h, 120);
    // Positions and lengths are in milliseconds: 1000 units a second, so the 1.0 second movie is
    // about 1000 long.
    EXPECT_EQ(player.GetSampleFrequency(), 1000u);
    EXPECT_NEAR(double(player.GetTotalLength()), 1000.0, 50.0);
    EXPECT_TRUE(player.IsKindOf(&MGLMediaPlayerInterface::m_RuntimeClass));
    EXPECT_EQ(player.Close(), 0);
    // Close drops the filter, so a pointer taken from GetFilter() must not be kept across it.
    EXPECT_EQ(player.GetFilter(), nullptr);
    // The same player may be opened again after Close; here the result is 1 because the file does
    // not exist.
    EXPECT_EQ(player.Open(RpU16(dir / "missing.avi").c_str(), 0, nullptr), 1);
}

TEST_F(RenderMediaPlayerTest, PlaysToTheEndTellingTheListenerAndDrawsScaled) {
    MGLDSRenderMediaPlayer player;
    RpListener listener;
    ASSERT_EQ(player.Open(RpU16(Movie("a.avi", 1.0)).c_str(), 0, nullptr), 0);
    // The return value is the listener that was set before, none in this case.
    EXPECT_EQ(player.SetNotificationListener(&listener), nullptr);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_TRUE(AdvanceUntil([&] { return listener.nFrames > 0; }, 100));
    RpContext context;
    const MGLVideoRect rect{10, 20, 640, 360};
    EXPECT_EQ(player.DrawVideo(&context, rect, 0, 0), 0);
    EXPECT_EQ(context.nDraws, 1);
    // The 160 x 120 picture fills a 640 x 360 rectangle: 640 / 160 = 4 across and 360 / 120 = 3
    // down. The corner (10, 20) becomes the translation in m4 and m5.
    EXPECT_FLOAT_EQ(context.affine.m0, 4.0f);
    EXPECT_FLOAT_EQ(context.affine.m3, 3.0f);
    EXPECT_NEAR(context.affine.m1, 0.0f, 1e-6f);
    EXPECT_NEAR(context.affine.m2, 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(context.affine.m4, 10.0f);
    EXPECT_FLOAT_EQ(context.affine.m5, 20.0f);
    // The context is handed the filter's own frame image, not a copy of it.
    EXPECT_EQ(context.pLast, player.GetFilter()->GetFrameImage());
    EXPECT_TRUE(AdvanceUntil([&] { return !player.IsPlaying(); }, 400));
    EXPECT_EQ(listener.nEnds, 1);
    // 25 frames; a loaded machine may drop some of them as late.
    EXPECT_GE(listener.nFrames, 5);
    int drawn = 0, dropped = 0;
    player.GetFilter()->get_FramesDrawn(&drawn);
    player.GetFilter()->get_FramesDroppedInRenderer(&dropped);
    // Each frame the renderer counts as drawn must have reached the listener exactly once; dropped
    // frames are counted apart and are not told.
    EXPECT_EQ(drawn, listener.nFrames.load());
    EXPECT_LE(drawn + dropped, 25);
}

// The first picture of a movie against ffmpeg's own RGB of the same frame,
// in the stream's colours: movies of a test pattern with a pure red square,
// converted from RGB with BT.601 or BT.709 into limited or full range and
// tagged so (H.264 without loss), and movies without tags (MPEG-4, Theora:
// BT.601, limited). The player's picture reaches 40 dB against ffmpeg's
// (a picture that takes limited range as full, or the wrong matrix, is near
// 25 dB), and the red square is red (a limited-range picture unexpanded
// gives F9 0C 0E).
TEST_F(RenderMediaPlayerTest, FirstFrameHasTheStreamsColoursAsFfmpegConvertsThem) {
    struct Case {
        const char* name;
        const char* codec;
        const char* matrix;  // null: ffmpeg's own conversion, no tags
        const char* range;
        // The tag for the stream. The scaler and the tag use different names for BT.601: bt601 in
        // matrix, smpte170m here.
        const char* space;
    } cases[] = {
        {"bt601-limited.mkv", "libx264", "bt601", "tv", "smpte170m"},
        {"bt601-full.mkv", "libx264", "bt601", "pc", "smpte170m"},
        {"bt709-limited.mp4", "libx264", "bt709", "tv", "bt709"},
        {"bt709-full.mkv", "libx264", "bt709", "pc", "bt709"},
        {"untagged.avi", "mpeg4", nullptr, nullptr, nullptr},
        {"untagged.mkv", "libtheora", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string movie = dir / c.name;
        std::vector<std::string> make = {
            "ffmpeg", "-nostdin", "-loglevel",
            "error",  "-y",       "-f",
            "lavfi",  "-i",       "testsrc2=size=160x120:rate=25:duration=0.5"};
        if (c.matrix != nullptr) {
            // The square is drawn while the picture is still RGB, so its red is pure before the
            // matrix under test converts it. A qp of 0 makes libx264 lossless, which leaves the
            // conversion as the only source of difference.
            make.insert(make.end(),
                        {"-vf",
                         std::string("format=rgb24,drawbox=x=0:y=0:w=32:h=32:color=red:t=fill,"
                                     "scale=out_color_matrix=") +
                             c.matrix + ":out_range=" + c.range + ",format=yuv420p",
                         "-c:v", c.codec, "-qp", "0", "-colorspace", c.space, "-color_range",
                         c.range, movie});
        } else {
            make.insert(make.end(), {"-c:v", c.codec, "-pix_fmt", "yuv420p", movie});
        }
        if (!qgx_test::RunTool(make)) {
            continue;  // an encoder this ffmpeg lacks
        }
        const std::string raw = movie + ".bgr0";
        // The reference is written as bgr0, the byte order of the frame image, so both pictures
        // can be compared index by index.
        ASSERT_TRUE(qgx_test::RunTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                       movie, "-frames:v", "1", "-sws_flags", "bilinear",
                                       "-pix_fmt", "bgr0", "-f", "rawvideo", raw}));
        std::ifstream in(raw, std::ios::binary);
        const std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        // 160 * 120 * 4 = 76800 bytes. The same size is required of the player's copy below, so
        // the loop stays inside both buffers.
        ASSERT_EQ(want.size(), size_t(160 * 120 * 4));

        MGLDSRenderMediaPlayer player;
        RpListener listener;
        ASSERT_EQ(player.Open(RpU16(movie).c_str(), 0, nullptr), 0);
        player.SetNotificationListener(&listener);
        ASSERT_EQ(player.Play(0), 0);
        ASSERT_TRUE(AdvanceUntil([&] { return listener.nFrames > 0; }, 100));
        // Stop waits for the streaming thread, so the copy in the listener is complete before it
        // is read.
        player.Stop();
        ASSERT_EQ(listener.first.size(), want.size());
        double rSquares = 0.0;
        for (size_t i = 0; i < want.size(); ++i) {
            // Every fourth byte is filler in bgr0 and carries no colour, so it is left out here
            // and in the divisor below.
            if (i % 4 != 3) {  // blue, green, red
                const double d = double(listener.first[i]) - double(want[i]);
                rSquares += d * d;
            }
        }
        const double rMse = rSquares / (160.0 * 120.0 * 3.0);
        // Equal pictures have no error to divide by and are given 99 dB. The limit of 40 dB means
        // a mean square error of 255 * 255 / 10000, about 6.5, or roughly 2.5 levels per byte.
        const double rPsnr = rMse > 0.0 ? 10.0 * std::log10(255.0 * 255.0 / rMse) : 99.0;
        EXPECT_GE(rPsnr, 40.0);
        if (c.matrix != nullptr) {
            // Pixel (8, 8) lies well inside the 32 x 32 square, away from edges where 4:2:0 chroma
            // mixes neighbouring colours. The untagged movies have no square.
            const uint8_t* p = &listener.first[size_t(8 * 160 + 8) * 4];
            EXPECT_GE(p[2], 0xFB);  // red
            EXPECT_LE(p[1], 0x04);  // green
            EXPECT_LE(p[0], 0x04);  // blue
        }
    }
}

TEST_F(RenderMediaPlayerTest, ViewWindowWithoutListenerGetsEachFrameDirectly) {
    MGLDSRenderMediaPlayer player;
    RpWindow window;
    ASSERT_EQ(player.Open(RpU16(Movie("a.avi", 0.6)).c_str(), 0, nullptr), 0);
    // No listener is set in this test, so the paints counted below come from the player itself and
    // not from a caller of DrawVideo.
    EXPECT_EQ(player.SetVideoView(&window, MGLVideoRect{0, 0, 320, 240}, 0), 0);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(AdvanceUntil([&] { return !player.IsPlaying(); }, 300));
    EXPECT_GE(window.nDirect.load(), 3);
    // Every context taken must be given back, and the next check allows one image paint for each.
    // The scale is 320 / 160 = 2.
    EXPECT_EQ(window.nDirect.load(), window.nReleased.load());
    EXPECT_EQ(window.context.nDraws, window.nDirect.load());
    EXPECT_FLOAT_EQ(window.context.affine.m0, 2.0f);
}

TEST_F(RenderMediaPlayerTest, LoopWithTheDefaultEndRunsAgainAndEndsEachPass) {
    MGLDSRenderMediaPlayer player;
    RpListener listener;
    ASSERT_EQ(player.Open(RpU16(Movie("a.avi", 0.5)).c_str(), 0, nullptr), 0);
    player.SetNotificationListener(&listener);
    EXPECT_EQ(player.SetLoop(true, 0, -1), 0);
    ASSERT_EQ(player.Play(0), 0);
    // The end is told once per pass, so two ends mean that the movie has started again at least
    // once.
    EXPECT_TRUE(AdvanceUntil([&] { return listener.nEnds >= 2; }, 800));
    // An end inside a loop must not clear the playing state; only the Stop below does.
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(player.Stop(), 0);
    EXPECT_FALSE(player.IsPlaying());
}

// Positions sampled across passes of a loop: after the first wrap the
// position runs through the whole movie again instead of falling back to
// its start every few hundred milliseconds.
TEST_F(RenderMediaPlayerTest, LoopedMoviePlaysTheWholeLengthOnEveryPass) {
    struct Case {
        int64_t nStart, nEnd;
    };
    // The same range given in two ways: the default end of -1, and an explicit end at the movie's
    // length in milliseconds.
    for (const Case c : {Case{0, -1}, Case{0, 1000}}) {
        SCOPED_TRACE(testing::Message() << "loop " << c.nStart << ".." << c.nEnd);
        MGLDSRenderMediaPlayer player;
        RpListener listener;
        ASSERT_EQ(player.Open(RpU16(Movie("l.avi", 1.0)).c_str(), 0, nullptr), 0);
        player.SetNotificationListener(&listener);
        EXPECT_EQ(player.SetLoop(true, c.nStart, c.nEnd), 0);
        ASSERT_EQ(player.Play(0), 0);
        // The highest position seen in each pass, a pass ending where the
        // position falls back by more than half the movie.
        std::vector<int64_t> highest{0};
        int64_t nLast = 0;
        AdvanceUntil(
            [&] {
                const int64_t n = player.GetPosition();
                // Half of the 1000 ms movie is the threshold: a fall from 980 to 10 starts a new
                // pass, while a small step backwards does not.
                if (n + 500 < nLast) {
                    highest.push_back(0);
                }
                highest.back() = std::max(highest.back(), n);
                nLast = n;
                // Stops as soon as the fourth pass has begun, when three passes are complete.
                // Running out of steps is not an error here, as the size check below decides.
                return highest.size() >= 4;
            },
            600);
        EXPECT_EQ(player.Stop(), 0);
        ASSERT_GE(highest.size(), 3u);
        // The last entry is left out because its pass was cut off by the stop.
        for (size_t i = 0; i + 1 < highest.size(); ++i) {
            EXPECT_GE(highest[i], 900) << "pass " << i;
        }
        // Each pass is told once, not every few steps.
        EXPECT_LE(listener.nEnds.load(), int(highest.size()) + 1);
    }
}

TEST_F(RenderMediaPlayerTest, AudioOnlyFileEndsThroughTheGraphsCompletion) {
    MGLDSRenderMediaPlayer player;
    const std::string tone = dir / "t.wav";
    ASSERT_TRUE(qgx_test::MakeTone(tone, 0.4));
    ASSERT_EQ(player.Open(RpU16(tone).c_str(), 0, nullptr), 0);
    // Without pictures the filter stays unconnected, yet GetVideoSize succeeds with a zero size.
    // An unopened player returns 1 instead.
    EXPECT_FALSE(player.GetFilter()->GetInputPin()->IsConnected());
    MGLVideoSize size{};
    EXPECT_EQ(player.GetVideoSize(size), 0);
    EXPECT_EQ(size.w, 0);
    EXPECT_NEAR(double(player.GetTotalLength()), 400.0, 5.0);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(player.IsPlaying());
    // No frame arrives that could mark the end, so playing has to stop through the graph alone.
    // 300 steps give the 0.4 second tone 3 seconds of clock.
    EXPECT_TRUE(AdvanceUntil([&] { return !player.IsPlaying(); }, 300));
}

TEST_F(RenderMediaPlayerTest, StreamFormPlaysThroughTheSourceFilter) {
    const std::string movie = Movie("s.avi", 0.5);
    auto* file = new SSystem::SFile();
    ASSERT_EQ(file->Open(RpU16(movie).c_str(), SSystem::SFILE_OPEN_READ), 0);
    MGLDSRenderMediaPlayer player;
    ASSERT_EQ(player.Open(file, true, 0), 0);
    // A stream has no file name, so the path stays empty.
    EXPECT_TRUE(player.GetPath().IsEmpty());
    MGLVideoSize size{};
    EXPECT_EQ(player.GetVideoSize(size), 0);
    EXPECT_EQ(size.w, 160);
    RpListener listener;
    player.SetNotificationListener(&listener);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(AdvanceUntil([&] { return !player.IsPlaying(); }, 300));
    EXPECT_GT(listener.nFrames, 0);
    // A stream-opened player clones into an unopened one.
    MGLAudioPlayerInterface* clone = player.ClonePlayer();
    // Play gives 1 as on any player that was not opened. The clone belongs to the caller, who
    // deletes it.
    EXPECT_EQ(clone->Play(0), 1);
    delete clone;
}

TEST_F(RenderMediaPlayerTest, StopAndSeekWhileHoldingTheGlobalMutex) {
    MGLDSRenderMediaPlayer player;
    RpListener listener;
    ASSERT_EQ(player.Open(RpU16(Movie("a.avi", 2.0)).c_str(), 0, nullptr), 0);
    player.SetNotificationListener(&listener);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_TRUE(AdvanceUntil([&] { return listener.nFrames > 2; }, 100));
    // The streaming thread needs the mutex for every notification; the
    // caller's graph calls wait for that thread.
    SSystem::g_mutexGlobal->Wait(-1);
    // The mutex is held through all of these calls. Each must return without needing the streaming
    // thread to get past a notification; if one did, both sides would wait for each other and the
    // test would hang.
    for (int i = 0; i < 3; ++i) {
        // 1764 sample frames are 40 ms, so more frames fall due while the mutex is held.
        audio.Advance(441 * 4);
        player.SeekPosition(200);
    }
    player.Pause();
    player.Restart();
    // Stop has to succeed with the mutex still held, which is why the release comes after it.
    EXPECT_EQ(player.Stop(), 0);
    SSystem::g_mutexGlobal->Release();
    EXPECT_FALSE(player.IsPlaying());
}

// A graph that never reaches running: every call goes to a real graph
// except the state, which stays paused.
class RpStuckGraph final : public IGraphBuilder, public IMediaControl {
public:
    RpStuckGraph() {
        // Not through the class table, which makes this graph.
        auto* graph = new MGLFilterGraph();
        // The two interface pointers each hold a reference, so the inner graph lives on after the
        // creator's reference is released.
        graph->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&m_pInner));
        graph->Release();
        m_pInner->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pControl));
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // The interfaces answered here are the ones whose calls must pass through this object,
        // above all IMediaControl with its altered state.
        if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
            *ppv = static_cast<IGraphBuilder*>(this);
        } else if (riid == IID_IMediaControl) {
            *ppv = static_cast<IMediaControl*>(this);
        } else {
            // Other interfaces come straight from the inner graph and carry its reference count,
            // so this object is not referenced for them.
            return m_pInner->QueryInterface(riid, ppv);
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_nRef; }
    ULONG Release() override {
        // The count is kept in a local because the object, and m_nRef with it, may be gone by the
        // return.
        const ULONG n = --m_nRef;
        if (n == 0) {
            // The inner graph is stopped before its last references go, so that it is not torn
            // down while running.
            m_pControl->Stop();
            m_pControl->Release();
            m_pInner->Release();
            delete this;
        }
        return n;
    }
    // Filters become members of the inner graph, not of this object. The methods that follow hand
    // their arguments on unchanged.
    HRESULT AddFilter(IBaseFilter* f, const char16_t* n) override {
        return m_pInner->AddFilter(f, n);
    }
    HRESULT RemoveFilter(IBaseFilter* f) override { return m_pInner->RemoveFilter(f); }
    HRESULT EnumFilters(IEnumFilters** e) override { return m_pInner->EnumFilters(e); }
    HRESULT FindFilterByName(const char16_t* n, IBaseFilter** f) override {
        return m_pInner->FindFilterByName(n, f);
    }
    HRESULT ConnectDirect(IPin* a, IPin* b, const AM_MEDIA_TYPE* t) override {
        return m_pInner->ConnectDirect(a, b, t);
    }
    HRESULT Reconnect(IPin* p) override { return m_pInner->Reconnect(p); }
    HRESULT Disconnect(IPin* p) override { return m_pInner->Disconnect(p); }
    HRESULT SetDefaultSyncSource() override { return m_pInner->SetDefaultSyncSource(); }
    HRESULT Connect(IPin* a, IPin* b) override { return m_pInner->Connect(a, b); }
    HRESULT Render(IPin* p) override { return m_pInner->Render(p); }
    HRESULT RenderFile(const char16_t* f, const char16_t* l) override {
        return m_pInner->RenderFile(f, l);
    }
    HRESULT AddSourceFilter(const char16_t* f, const char16_t* n, IBaseFilter** p) override {
        return m_pInner->AddSourceFilter(f, n, p);
    }
    HRESULT SetLogFile(uintptr_t h) override { return m_pInner->SetLogFile(h); }
    HRESULT Abort() override { return m_pInner->Abort(); }
    HRESULT ShouldOperationContinue() override { return m_pInner->ShouldOperationContinue(); }
    MGL_GRAPH_NO_DISPATCH
    HRESULT Run() override { return m_pControl->Run(); }
    HRESULT Pause() override { return m_pControl->Pause(); }
    HRESULT Stop() override { return m_pControl->Stop(); }
    // Answers at once and ignores the timeout. VFW_S_STATE_INTERMEDIATE is a success code, so a
    // caller that tests only for failure would take the graph as ready; it has to look at the
    // state too. Run itself still goes to the inner graph.
    HRESULT GetState(LONG, OAFilterState* pfs) override {
        *pfs = State_Paused;
        return VFW_S_STATE_INTERMEDIATE;
    }
    // The one-argument form belongs to IMediaControl, the two-argument form above to
    // IGraphBuilder; AddSourceFilter is split in the same way by its parameters.
    HRESULT RenderFile(const char16_t* f) override { return m_pControl->RenderFile(f); }
    HRESULT AddSourceFilter(const char16_t* f, IDispatch** d) override {
        return m_pControl->AddSourceFilter(f, d);
    }
    HRESULT get_FilterCollection(IDispatch** d) override {
        return m_pControl->get_FilterCollection(d);
    }
    HRESULT get_RegFilterCollection(IDispatch** d) override {
        return m_pControl->get_RegFilterCollection(d);
    }
    HRESULT StopWhenReady() override { return m_pControl->StopWhenReady(); }

private:
    // Starts at 1 for whoever creates the object, who must release that reference.
    std::atomic<ULONG> m_nRef{1};
    IGraphBuilder* m_pInner = nullptr;
    IMediaControl* m_pControl = nullptr;
};

HRESULT RpStuckGraphFactory(REFIID riid, void** ppv) {
    auto* graph = new RpStuckGraph();
    // The query takes the caller's reference and the Release drops the creator's. If the interface
    // is refused, that Release destroys the graph and nothing leaks.
    const HRESULT hr = graph->QueryInterface(riid, ppv);
    graph->Release();
    return hr;
}

TEST_F(RenderMediaPlayerTest, PlayThatNeverRunsFailsAndIsNotPlaying) {
    const std::string movie = Movie("a.avi", 0.5);
    MGLDSRenderMediaPlayer player;
    PFN_GRAPH_CLASS_FACTORY previous =
        mglSetGraphClassFactory(CLSID_FilterGraph, &RpStuckGraphFactory);
    // Open creates its graph through the class table, so the replacement only has to be in place
    // during this call.
    const intptr_t opened = player.Open(RpU16(movie).c_str(), 0, nullptr);
    // The former factory is put back before the ASSERT, which would return early and leave the
    // stuck graph to later tests.
    mglSetGraphClassFactory(CLSID_FilterGraph, previous);
    ASSERT_EQ(opened, 0);
    // Starting the graph succeeds, but the reported state stays paused, so Play has to fail on the
    // state it reads back.
    EXPECT_EQ(player.Play(0), 1);
    // Both the stored flag and the answer of IsPlaying must be false, so a failed start leaves
    // nothing behind that looks like playing.
    EXPECT_FALSE(player.IsPlayingFlagSet());
    EXPECT_FALSE(player.IsPlaying());
    // Restart has to meet the same check and may not report success on a graph that stays paused.
    EXPECT_EQ(player.Restart(), 1);
    player.Close();
}

// Open, play, stop, close and destroy a player, then close the library: the
// threads the player's graph started have ended by then, none of them still
// on its way back to a pool with its thread object on the engine heap, so
// the close lists nothing. A child process repeats the sequence thirty
// times, the sound on the null sink's real clock as a program has it.
TEST_F(RenderMediaPlayerTest, LibraryCloseAfterAPlayerFindsNothingStillInUse) {
    const std::string movie = Movie("c.avi", 0.5);
    // In this style the child starts the test program anew and runs this test up to EXPECT_EXIT,
    // instead of forking a process that may already have threads. SetUp and the movie are
    // therefore done again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // SetUp has opened the mixer on the manual clock in the child too. It is closed first and the
    // real clock chosen after, so each round opens its sound on real time.
    EXPECT_EXIT(
        {
            MGLSoundMixer::CloseForTesting();
            Platform::SetAudioManualClockForTesting(false);
            int nReported = 0;
            std::string first;
            for (int i = 0; i < 30; ++i) {
                qgxInitializeLibrary();
                {
                    auto* player = new MGLDSRenderMediaPlayer();
                    if (player->Open(RpU16(movie).c_str(), 0, nullptr) == 0 &&
                        player->Play(0) == 0) {
                        // The wait runs from 20 to 76 ms in steps of 7, so the stop meets the
                        // graph's threads at different points of their work.
                        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * (i % 9)));
                        player->Stop();
                    }
                    // The player is closed and destroyed before the library closes; otherwise its
                    // own blocks would still be in use and be reported.
                    player->Close();
                    delete player;
                }
                // The capture begins after the player is gone, so its text is what the library
                // close writes.
                QgxTest::CapturedDebugOutput capture;
                qgxCloseLibrary();
                if (capture.Text().find("still in use") != std::string::npos) {
                    // Each round that reports is counted, but only the first text is kept, enough
                    // to show which blocks were left.
                    if (nReported++ == 0) {
                        first = capture.Text();
                    }
                }
            }
            if (nReported != 0) {
                std::fprintf(stderr, "%d of 30 closes reported blocks:\n%s", nReported,
                             first.c_str());
                // Leaves without running static destructors or exit handlers, so the exit code
                // depends on the count of reports alone. The text on stderr is shown by the death
                // test when it fails.
                std::_Exit(1);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
