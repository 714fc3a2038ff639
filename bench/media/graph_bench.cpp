// The media graph beside FFmpeg called directly, in the same run:
// - decoding each test sound (10 s of stereo 44.1 kHz tone as WAV, FLAC,
//   Ogg Vorbis and MP3, made by sox and ffmpeg at start) to 16-bit PCM:
//   through the graph (the engine file source, the splitter and decoder on
//   its streaming thread, a null renderer), beside libavformat, libavcodec
//   and libswresample in one loop on the calling thread;
// - reading a 64 MiB file in 64 KiB pieces through the file source filter's
//   IAsyncReader::SyncRead, beside pread of the same pieces.
// Both sides use the C library's allocator. The decoding rows' CPU column
// counts every thread of the process (the graph streams on a thread of its
// own). Frames decoded are counters, so that the two sides are seen to do
// the same work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/media/graph/mgl_ds_file_source.h"
#include "common/media/graph/mgl_filter_graph.h"
#include "common/media/graph/mgl_graph_filters.h"
#include "common/system/s_file.h"
#include "platform/io/child_process.h"

namespace {

// The folder is created on the first call and left in place, so later runs find the sounds and the
// big file already made.
const std::string& Folder() {
    static const std::string folder = [] {
        std::string f = (std::filesystem::temp_directory_path() / "qgx_graph_bench").string();
        std::filesystem::create_directories(f);
        return f;
    }();
    return folder;
}

// True only when the program starts and its wait returns 0, so a failing exit code counts as
// failure.
bool Run(const std::vector<std::string>& command) {
    Platform::ChildProcess p;
    return p.StartProgram(command) && p.Wait(120000) == 0;
}

// The test sound of a format, made once.
std::string Sound(const char* ext) {
    const std::string path = Folder() + "/tone." + ext;
    // Only the existence of the file is checked. After a change to the commands below, the old
    // files must be deleted or they will be used again.
    if (std::filesystem::exists(path)) {
        return path;
    }
    if (std::string(ext) == "mp3") {
        // The generated sine has one channel; "-ac 2" spreads it over two, so that this file is
        // stereo like the others.
        Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100:duration=10", "-ac", "2", "-c:a", "libmp3lame",
             "-b:a", "192k", path});
    } else {
        // sox chooses the file type from the extension of the path. The two sines go to one
        // channel each, 440 Hz and 660 Hz, at half volume.
        Run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", "10", "sine", "440",
             "sine", "660", "vol", "0.5"});
    }
    return path;
}

// The benchmark argument indexes this table, so the DenseRange(0, 3) of both decoding benchmarks
// must follow its length.
const char* const kFormats[] = {"wav", "flac", "ogg", "mp3"};

void BM_GraphDecode(benchmark::State& state) {
    using namespace MirelGL;
    const std::string path = Sound(kFormats[state.range(0)]);
    // Each byte becomes one UTF-16 unit, which is right for ASCII paths.
    const std::u16string wide(path.begin(), path.end());
    uint64_t bytes = 0;
    // Opening the file, building the graph and tearing it down are all timed, just as
    // BM_FFmpegDecode opens and closes its decoder in each iteration.
    for (auto _ : state) {
        auto* file = new SSystem::SFile();
        if (file->Open(wide.c_str(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ) !=
            0) {
            // No filter has been given the file yet, so it is deleted here. Once passed to the
            // source filter with true, it is not deleted by this function.
            delete file;
            state.SkipWithError("open");
            return;
        }
        auto* source = new MGLDSFileSource(file, true);
        auto* splitter = new MGLMediaSplitter();
        auto* renderer = new MGLNullRendererFilter();
        auto* graph = new MGLFilterGraph();
        graph->AddFilter(source, u"SourceFile");
        graph->AddFilter(splitter, u"Splitter");
        graph->AddFilter(renderer, u"Null");
        HRESULT hr = source->GetOutputPin()->Connect(splitter->GetPins()[0], nullptr);
        // The pins are counted after the source is connected. Pin 0 takes the file and pin 1
        // delivers the sound, so fewer than two pins end in E_FAIL instead of an access past the
        // end.
        const size_t nPins = splitter->GetPins().size();
        if (SUCCEEDED(hr)) {
            hr = nPins < 2 ? E_FAIL
                           : splitter->GetPins()[1]->Connect(renderer->GetPins()[0], nullptr);
        }
        if (FAILED(hr)) {
            char why[64];
            std::snprintf(why, sizeof why, "connect %08X, %zu pins", unsigned(hr), nPins);
            state.SkipWithError(why);
            return;
        }
        graph->Run();
        LONG code = 0;
        // The graph streams on its own thread, so the benchmark has to wait here for the end of
        // the sound. The byte count is read after Stop, when the run is over.
        graph->WaitForCompletion(60000, &code);
        graph->Stop();
        bytes += renderer->GetBytes();
        renderer->Release();
        splitter->Release();
        source->Release();
        graph->Release();
    }
    // A frame is 4 bytes, two channels of 16 bits. Ten seconds at 44,100 Hz are 441,000 frames or
    // 1,764,000 bytes; dividing by the iterations gives the frames of one pass.
    state.counters["frames"] = double(bytes / 4) / double(state.iterations());
    state.SetLabel(kFormats[state.range(0)]);
}

void BM_FFmpegDecode(benchmark::State& state) {
    const std::string path = Sound(kFormats[state.range(0)]);
    uint64_t frames = 0;
    std::vector<uint8_t> out;
    for (auto _ : state) {
        AVFormatContext* format = nullptr;
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(format, nullptr) < 0) {
            state.SkipWithError("open");
            return;
        }
        const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(context, format->streams[stream]->codecpar);
        // The thread count takes effect when the codec is opened, so it has to be set before
        // avcodec_open2.
        context->thread_count = 1;
        avcodec_open2(context, codec, nullptr);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        SwrContext* swr = nullptr;
        AVChannelLayout stereo;
        av_channel_layout_default(&stereo, 2);
        // Input and output rates are equal, so only the sample format and channel layout are
        // converted and no resampling takes place.
        swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, context->sample_rate,
                            &context->ch_layout, context->sample_fmt, context->sample_rate, 0,
                            nullptr);
        swr_init(swr);
        auto drain = [&] {
            while (avcodec_receive_frame(context, frame) == 0) {
                // Four bytes for each stereo frame and 64 spare: 1024 samples need 4160 bytes. The
                // vector keeps its capacity between frames, so it seldom allocates.
                out.resize(size_t(frame->nb_samples) * 4 + 64);
                uint8_t* target = out.data();
                // swr_convert returns a negative code on error; the maximum with 0 keeps that out
                // of the unsigned total.
                frames += uint64_t(
                    std::max(0, swr_convert(swr, &target, frame->nb_samples,
                                            const_cast<const uint8_t**>(frame->extended_data),
                                            frame->nb_samples)));
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == stream && avcodec_send_packet(context, packet) >= 0) {
                drain();
            }
            // av_read_frame hands over a new reference each time, so packets of other streams are
            // released as well.
            av_packet_unref(packet);
        }
        // A null packet tells the decoder that the input has ended, and the drain after it
        // collects the frames still held back.
        avcodec_send_packet(context, nullptr);
        drain();
        swr_free(&swr);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        avformat_close_input(&format);
    }
    state.counters["frames"] = double(frames) / double(state.iterations());
    state.SetLabel(kFormats[state.range(0)]);
}

constexpr size_t kReadFileBytes = 64u << 20;
// The piece must divide the file size, since the loops read whole pieces only: 64 MiB / 64 KiB =
// 1024 reads a pass.
constexpr size_t kPiece = 64u << 10;

const std::string& BigFile() {
    static const std::string path = [] {
        const std::string p = Folder() + "/big.bin";
        // A file of the wrong size, such as one cut short, is written again; one of the right size
        // is reused.
        if (!std::filesystem::exists(p) || std::filesystem::file_size(p) != kReadFileBytes) {
            std::vector<uint8_t> data(kReadFileBytes);
            for (size_t i = 0; i < data.size(); ++i) {
                data[i] = uint8_t(i * 31);
            }
            FILE* f = std::fopen(p.c_str(), "wb");
            std::fwrite(data.data(), 1, data.size(), f);
            std::fclose(f);
        }
        return p;
    }();
    return path;
}

void BM_AsyncReaderSyncRead(benchmark::State& state) {
    using namespace MirelGL;
    const std::string path = BigFile();
    const std::u16string wide(path.begin(), path.end());
    auto* file = new SSystem::SFile();
    file->Open(wide.c_str(), SSystem::SFILE_OPEN_READ);
    // The file is opened once before the loop, so only the reads are timed, as in BM_Pread.
    auto* source = new MGLDSFileSource(file, true);
    std::vector<uint8_t> buffer(kPiece);
    for (auto _ : state) {
        for (size_t at = 0; at < kReadFileBytes; at += kPiece) {
            source->SyncRead(int64_t(at), LONG(kPiece), buffer.data());
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kReadFileBytes));
    source->Release();
}

void BM_Pread(benchmark::State& state) {
    const int fd = ::open(BigFile().c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(kPiece);
    for (auto _ : state) {
        for (size_t at = 0; at < kReadFileBytes; at += kPiece) {
            // pread takes the offset with each call and leaves the file position alone, which
            // matches SyncRead's explicit position.
            if (::pread(fd, buffer.data(), kPiece, off_t(at)) < 0) {
                state.SkipWithError("pread");
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kReadFileBytes));
    ::close(fd);
}

}  // namespace

// Most of the work happens off the calling thread, so the CPU time covers the whole process and
// wall time decides the iteration count. BM_FFmpegDecode uses the same settings to keep the
// columns comparable.
BENCHMARK(BM_GraphDecode)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_FFmpegDecode)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_AsyncReaderSyncRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond);
