// The graph end to end on media made by sox and ffmpeg: rendering files of
// several containers and codecs, running to EC_COMPLETE on the null sink's
// manual clock, seeking, the stop time and the engine source filter over a
// file object.
#include "common/media/graph/mgl_filter_graph.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/media/audio/audio_test_support.h"
#include "common/media/graph/media_test_support.h"
#include "common/media/graph/mgl_ds_file_source.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "common/system/s_file.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

// Each byte becomes one UTF-16 unit, so this works for ASCII paths only.
std::u16string U16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Returns the first filter of that type in the graph's own order, or null. No reference is added,
// so the pointer must not be released and is good only while the graph holds the filter.
template <class T>
T* Find(MGLFilterGraph* graph) {
    for (IBaseFilter* f : graph->GetFilters()) {
        if (auto* t = dynamic_cast<T*>(f)) {
            return t;
        }
    }
    return nullptr;
}

// Plays the manual clock until the graph reports EC_COMPLETE; the frames played.
uint64_t PlayToCompletion(qgx_test::ManualAudio& audio, MGLFilterGraph* graph, uint64_t maxFrames) {
    // Reaching maxFrames is not reported separately: the count simply comes back at or just above
    // it. Tests that must notice a play that never ends therefore compare the result with a bound
    // well below the limit they pass.
    uint64_t played = 0;
    while (played < maxFrames) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // A timeout of 0 only polls. Waiting here would block for good, since the clock moves on
        // only through Advance below. An event with another code is taken off the queue and the
        // loop goes on.
        if (graph->GetEvent(&code, &p1, &p2, 0) == S_OK && code == EC_COMPLETE) {
            return played;
        }
        // The sleep is real time, giving the graph's threads a chance to deliver data before the
        // next 441 frames, 10 ms at 44100 Hz, are consumed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        audio.Advance(441);
        played += 441;
    }
    return played;
}

class MGLFilterGraphTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests can rely on the
        // tools being there.
        if (!qgx_test::HaveMediaTools()) {
            GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
        }
        audio.Open(qgx_test::PCMFormat(44100, 2, 16));
        // The same format as the manual device above, so that frame counts divided by 44100 are
        // seconds in the tests below.
        ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    }
    // The fixture is built anew for each test, so file names need to be unique only within one
    // test.
    qgx_test::TempDirectory dir;
    qgx_test::ManualAudio audio;
};

TEST_F(MGLFilterGraphTest, RendersAndPlaysTonesOfEachFormat) {
    for (const char* ext : {"wav", "flac", "ogg", "mp3"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir / (std::string("tone.") + ext);
        ASSERT_TRUE(qgx_test::MakeTone(path, 0.5));
        auto* graph = new MGLFilterGraph();
        ASSERT_EQ(graph->RenderFile(U16(path).c_str(), nullptr), S_OK);
        REFTIME duration = 0;
        ASSERT_EQ(graph->get_Duration(&duration), S_OK);
        // The tolerance is needed for coded formats: an MP3 frame holds 1152 samples, about 26 ms
        // at 44.1 kHz, so the length need not be exactly that of the tone.
        EXPECT_NEAR(duration, 0.5, 0.06);
        ASSERT_NE(Find<MGLAudioRendererFilter>(graph), nullptr);
        ASSERT_EQ(graph->Run(), S_OK);
        const uint64_t frames = PlayToCompletion(audio, graph, 44100 * 3);
        EXPECT_GT(frames, 44100 * 0.4);
        // 1.5 seconds lies well below the limit of 3 passed above, so a graph that never completes
        // fails here.
        EXPECT_LT(frames, 44100 * 1.5);
        graph->Stop();
        graph->Release();
    }
}

TEST_F(MGLFilterGraphTest, MoviesRenderBothStreams) {
    // The first and last case share a file name, so the trace shows the codec, and the second file
    // takes the place of the first in the directory.
    struct Case {
        const char* name;
        const char* codec;
    } cases[] = {{"movie.mkv", "libx264"}, {"movie.avi", "mpeg4"}, {"movie.mkv", "libtheora"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string path = dir / c.name;
        ASSERT_TRUE(qgx_test::MakeMovie(path, 0.4, c.codec));
        auto* graph = new MGLFilterGraph();
        ASSERT_EQ(graph->RenderFile(U16(path).c_str(), nullptr), S_OK);
        auto* video = Find<MGLVideoRendererFilter>(graph);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->GetWidth(), 160);
        EXPECT_EQ(video->GetHeight(), 120);
        AM_MEDIA_TYPE mt{};
        ASSERT_EQ(video->GetPins()[0]->ConnectionMediaType(&mt), S_OK);
        // A YUV source takes RGB32, in the stream's own colours.
        EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB32);
        // ConnectionMediaType fills in a copy whose format block belongs to the caller.
        FreeMediaType(mt);
        // The graph hands out the renderer's window and picture settings;
        // the window is hidden until made visible.
        IVideoWindow* window = nullptr;
        ASSERT_EQ(graph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window)), S_OK);
        // visible starts as 1, which is neither OAFALSE (0) nor OATRUE (-1), so the checks below
        // pass only if the call really writes it.
        LONG visible = 1, width = 0, height = 0, left = 0, top = 0;
        window->get_Visible(&visible);
        EXPECT_EQ(visible, OAFALSE);
        window->GetWindowPosition(&left, &top, &width, &height);
        EXPECT_EQ(width, 160);
        EXPECT_EQ(height, 120);
        EXPECT_EQ(window->put_Owner(42), S_OK);
        window->put_Visible(OATRUE);
        window->get_Visible(&visible);
        EXPECT_EQ(visible, OATRUE);
        window->Release();
        IBasicVideo* basic = nullptr;
        ASSERT_EQ(graph->QueryInterface(IID_IBasicVideo, reinterpret_cast<void**>(&basic)), S_OK);
        EXPECT_EQ(basic->GetVideoSize(&width, &height), S_OK);
        EXPECT_EQ(width, 160);
        REFTIME perFrame = 0;
        basic->get_AvgTimePerFrame(&perFrame);
        // 0.04 seconds a frame is 25 frames a second.
        EXPECT_NEAR(perFrame, 0.04, 1e-6);
        // One pixel wider than the picture of 160 is refused. The next rectangle ends at 110 both
        // ways and fits, after which the default source no longer applies.
        EXPECT_EQ(basic->SetSourcePosition(0, 0, 161, 120), E_INVALIDARG);
        EXPECT_EQ(basic->SetSourcePosition(10, 10, 100, 100), S_OK);
        EXPECT_EQ(basic->IsUsingDefaultSource(), S_FALSE);
        ASSERT_EQ(graph->Run(), S_OK);
        PlayToCompletion(audio, graph, 44100 * 3);
        LONG size = 0;
        // A null buffer asks only for the size. It is that of the whole 160 x 120 picture, 76840
        // bytes, although the source rectangle was set to 100 x 100 above.
        ASSERT_EQ(basic->GetCurrentImage(&size, nullptr), S_OK);
        EXPECT_EQ(size, LONG(40 + 160 * 120 * 4));  // a header and the RGB32 picture
        // LONG elements keep the header aligned, and the extra one covers the remainder of the
        // division.
        std::vector<LONG> image(size_t(size) / 4 + 1);
        EXPECT_EQ(basic->GetCurrentImage(&size, image.data()), S_OK);
        basic->Release();
        // 0.4 seconds at 25 frames a second are 10 frames; two may be missing, as a late frame can
        // be dropped.
        EXPECT_GE(video->GetFramesShown(), 8u);
        EXPECT_EQ(video->GetLastFrame().size(), 160u * 120u * 4u);
        graph->Stop();
        graph->Release();
    }
}

TEST_F(MGLFilterGraphTest, StopTimeEndsThePlayEarly) {
    const std::string path = dir / "long.wav";
    ASSERT_TRUE(qgx_test::MakeTone(path, 2.0));
    auto* graph = new MGLFilterGraph();
    ASSERT_EQ(graph->RenderFile(U16(path).c_str(), nullptr), S_OK);
    IVideoWindow* window = nullptr;
    EXPECT_EQ(graph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window)),
              E_NOINTERFACE);  // no picture, no video renderer
    ASSERT_EQ(graph->put_StopTime(0.5), S_OK);
    REFTIME stop = 0;
    graph->get_StopTime(&stop);
    EXPECT_DOUBLE_EQ(stop, 0.5);
    ASSERT_EQ(graph->Run(), S_OK);
    const uint64_t frames = PlayToCompletion(audio, graph, 44100 * 4);
    // The whole file would take 88200 frames, so staying below 52920 shows that the stop time
    // ended the play.
    EXPECT_LT(frames, 44100 * 1.2);
    REFTIME at = 0;
    graph->get_CurrentPosition(&at);
    EXPECT_NEAR(at, 0.5, 0.05);
    // A seek back and a new run play to the stop time again.
    ASSERT_EQ(graph->put_CurrentPosition(0.25), S_OK);
    // The graph was not stopped after completing, so the seek alone sets it going again, without
    // another Run. From 0.25 to the stop time at 0.5 only a quarter of a second is left.
    const uint64_t again = PlayToCompletion(audio, graph, 44100 * 4);
    EXPECT_LT(again, 44100 * 0.9);
    graph->Stop();
    graph->Release();
}

TEST_F(MGLFilterGraphTest, UnknownDataCannotBeRendered) {
    const std::string path = dir / "noise.bin";
    {
        // The block ends the life of the file object before the graph opens the same path.
        SSystem::SFile f;
        ASSERT_EQ(f.Open(U16(path).c_str(), SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE),
                  0);
        std::vector<uint8_t> zeros(4096, 0);
        f.Write(zeros.data(), uint32_t(zeros.size()));
    }
    auto* graph = new MGLFilterGraph();
    EXPECT_LT(graph->RenderFile(U16(path).c_str(), nullptr), 0);
    // The same graph is used again, so a failed render must leave it fit for another try. Any
    // negative HRESULT counts as failure.
    EXPECT_LT(graph->RenderFile(U16(dir / "missing.wav").c_str(), nullptr), 0);
    graph->Release();
}

TEST_F(MGLFilterGraphTest, EngineSourceFeedsTheSplitter) {
    const std::string path = dir / "tone.flac";
    ASSERT_TRUE(qgx_test::MakeTone(path, 0.3));
    // A plain file, and the same bytes as an engine stream without a path
    // (as an archive entry is).
    std::vector<uint8_t> bytes;
    {
        SSystem::SFile f;
        ASSERT_EQ(f.Open(U16(path).c_str(), SSystem::SFILE_OPEN_READ), 0);
        bytes.resize(size_t(f.GetLength()));
        ASSERT_EQ(f.Read(bytes.data(), uint32_t(bytes.size())), bytes.size());
    }
    for (bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain file" : "memory stream");
        SSystem::SFileInterface* file = nullptr;
        if (plain) {
            auto* f = new SSystem::SFile();
            ASSERT_EQ(f->Open(U16(path).c_str(), SSystem::SFILE_OPEN_READ), 0);
            file = f;
        } else {
            // The vector is declared outside the loop, so the bytes outlast the stream that is
            // built on their address.
            file = new SSystem::SMemoryReferenceFile(bytes.data(), uint32_t(bytes.size()));
        }
        auto* source = new MGLDSFileSource(file, true);
        auto* graph = new MGLFilterGraph();
        ASSERT_EQ(graph->AddFilter(source, u"SourceFile"), S_OK);
        // Only the source was added by hand. Rendering from its output pin makes the graph find
        // the rest, which is why a splitter must be present afterwards.
        ASSERT_EQ(graph->Render(source->GetOutputPin()), S_OK);
        ASSERT_NE(Find<MGLMediaSplitter>(graph), nullptr);
        ASSERT_EQ(graph->Run(), S_OK);
        const uint64_t frames = PlayToCompletion(audio, graph, 44100 * 3);
        EXPECT_GT(frames, 44100 * 0.2);
        graph->Stop();
        // This gives back the reference from new; the graph holds its own from AddFilter until it
        // is released.
        source->Release();
        graph->Release();
    }
}

}  // namespace
