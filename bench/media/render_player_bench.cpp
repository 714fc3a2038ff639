// Playing movies through the engine video renderer beside FFmpeg called
// directly, in the same run: a 1080p H.264 file and a 720p MPEG-4 file
// (3 s, testsrc2, made by ffmpeg at start), each through the graph (the
// engine file source, the splitter and decoder on its streaming thread, the
// engine renderer without a clock, so every frame is converted into the
// frame image as soon as it arrives), beside libavformat and libavcodec
// decoding the same file and libswscale converting each picture to 32-bit
// BGRA on the calling thread. One decoding thread on both sides; frames are
// counters, so that both sides are seen to do the same work.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <filesystem>
#include <string>
#include <vector>

#include "common/media/graph/mgl_ds_file_source.h"
#include "common/media/graph/mgl_ds_render_media_player.h"
#include "common/media/graph/mgl_filter_graph.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "common/system/s_file.h"
#include "platform/io/child_process.h"

namespace {

// Measures whole-movie playback, from opening the file to tearing everything down, once per
// iteration. Both benchmarks take an index into one movie table and get the path from a shared
// helper that creates the clip when it is absent. The engine side connects source, splitter and
// renderer, runs the graph until it completes and asks the renderer how many frames it drew. The
// FFmpeg side reads packets, decodes them and converts each picture in a local drain step,
// counting as it goes.
struct RenderPlayerBenchMovie {
    const char* name;
    const char* size;
    const char* codec;
};
// The benchmark argument indexes this table, so a new entry also needs an Arg on both
// registrations. The size text goes unchanged into the ffmpeg source filter.
const RenderPlayerBenchMovie kRenderPlayerBenchMovies[] = {
    {"h264_1080p.mp4", "1920x1080", "libx264"},
    {"mpeg4_720p.avi", "1280x720", "mpeg4"},
};

// Returns the clip's path, encoding it only if no file of that name exists. Later calls and later
// runs reuse the file, so an entry with a changed size or codec needs a new name or the old file
// removed. At 25 frames a second for 3 seconds a clip holds 75 frames.
std::string RenderPlayerBenchMoviePath(int i) {
    const std::string folder =
        (std::filesystem::temp_directory_path() / "qgx_render_player_bench").string();
    std::filesystem::create_directories(folder);
    const RenderPlayerBenchMovie& m = kRenderPlayerBenchMovies[i];
    const std::string path = folder + "/" + m.name;
    if (!std::filesystem::exists(path)) {
        Platform::ChildProcess p;
        p.StartProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        std::string("testsrc2=size=") + m.size + ":rate=25:duration=3", "-c:v",
                        m.codec, "-pix_fmt", "yuv420p", "-q:v", "4", path});
        // The encoder has to finish before the path is handed out, because the caller opens the
        // file straight away.
        p.Wait(300000);
    }
    return path;
}

// Builds a new graph for every iteration, so opening, connecting and teardown are part of the
// measured time, as they are on the FFmpeg side.
void BM_RenderPlayer_Engine(benchmark::State& state) {
    using namespace MirelGL;
    const std::string path = RenderPlayerBenchMoviePath(int(state.range(0)));
    const std::u16string wide(path.begin(), path.end());
    int64_t frames = 0;
    for (auto _ : state) {
        auto* file = new SSystem::SFile();
        if (file->Open(wide.c_str(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ) !=
            0) {
            // No source filter holds the file yet, so it is deleted here by hand.
            delete file;
            state.SkipWithError("open");
            return;
        }
        auto* source = new MGLDSFileSource(file, true);
        auto* splitter = new MGLMediaSplitter();
        auto* renderer = new MGLDSRenderMediaPlayer::Filter(nullptr);
        auto* graph = new MGLFilterGraph();
        graph->AddFilter(source, u"SourceFile");
        graph->AddFilter(splitter, u"Splitter");
        graph->AddFilter(renderer, u"Renderer");
        HRESULT hr = source->GetOutputPin()->Connect(splitter->GetPins()[0], nullptr);
        if (SUCCEEDED(hr)) {
            // The pin count is read only after the input is connected. With fewer than two pins
            // there is no output to index, and E_FAIL leads to the error path below.
            hr = splitter->GetPins().size() < 2
                     ? E_FAIL
                     : splitter->GetPins()[1]->Connect(renderer->GetInputPin(), nullptr);
        }
        if (FAILED(hr)) {
            state.SkipWithError("connect");
            return;
        }
        graph->Run();
        renderer->SetSyncSource(nullptr);  // every frame at once
        LONG code = 0;
        // Blocks until playback completes or the timeout passes; streaming runs on another thread,
        // so stopping without this wait could cut the movie short.
        graph->WaitForCompletion(120000, &code);
        graph->Stop();
        int drawn = 0;
        // The count is read after the graph has stopped and before the renderer is released.
        renderer->get_FramesDrawn(&drawn);
        frames += drawn;
        renderer->Release();
        splitter->Release();
        source->Release();
        graph->Release();
    }
    // Averages over the iterations, so a complete pass over a clip shows 75 however often the loop
    // ran.
    state.counters["frames"] = double(frames) / double(state.iterations());
    state.SetLabel(kRenderPlayerBenchMovies[state.range(0)].name);
}
// Wall-clock time is needed because decoding happens on the streaming thread, which the calling
// thread's CPU time would not include.
BENCHMARK(BM_RenderPlayer_Engine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderPlayer_FFmpeg(benchmark::State& state) {
    const std::string path = RenderPlayerBenchMoviePath(int(state.range(0)));
    int64_t frames = 0;
    // Kept outside the loop so that its storage is reused: after the first picture, resize finds
    // the size already right.
    std::vector<uint8_t> picture;
    for (auto _ : state) {
        AVFormatContext* format = nullptr;
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(format, nullptr) < 0) {
            state.SkipWithError("open");
            return;
        }
        const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(context, format->streams[stream]->codecpar);
        // Must be set before avcodec_open2, which is where the decoder sets up its threading.
        context->thread_count = 1;
        avcodec_open2(context, codec, nullptr);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        SwsContext* sws = nullptr;
        // Takes every picture the decoder has ready. One packet may yield none or several, so it
        // loops until avcodec_receive_frame returns something other than 0, which covers both
        // "needs more input" and "end of stream".
        auto drain = [&] {
            while (avcodec_receive_frame(context, frame) == 0) {
                // Returns the same context while size and format stay unchanged and replaces it
                // otherwise, so the result must be stored back in sws. The first call starts from
                // null.
                sws = sws_getCachedContext(
                    sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                    frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
                picture.resize(size_t(frame->width) * size_t(frame->height) * 4);
                // Taken after resize, which may move the storage. A 1280 x 720 picture needs
                // 3,686,400 bytes with a stride of 5120.
                uint8_t* dst[4] = {picture.data(), nullptr, nullptr, nullptr};
                int dstStride[4] = {frame->width * 4, 0, 0, 0};
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
                ++frames;
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            // Packets of other streams are passed over. Draining after each accepted packet keeps
            // the decoder's output from filling up and making it refuse the next one.
            if (packet->stream_index == stream && avcodec_send_packet(context, packet) >= 0) {
                drain();
            }
            // Runs for skipped packets too, since each successful read hands over a new reference.
            av_packet_unref(packet);
        }
        // A null packet switches the decoder to flushing, so the drain that follows gets pictures
        // held back for reordering. Without it the last frames could be missing from the count.
        avcodec_send_packet(context, nullptr);
        drain();
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        avformat_close_input(&format);
    }
    state.counters["frames"] = double(frames) / double(state.iterations());
    state.SetLabel(kRenderPlayerBenchMovies[state.range(0)].name);
}
// Uses wall-clock time like the engine benchmark, so the two results can be set side by side.
BENCHMARK(BM_RenderPlayer_FFmpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
