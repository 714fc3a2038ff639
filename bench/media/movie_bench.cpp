// The movie decoders beside libavcodec: 1920 x 1080 lossy frames against
// MPEG-4 Part 2 (the nearest well-known 8 x 8 DCT codec with half-pixel
// motion) at a similar size, with the same thread count, both sides ending
// with 32-bit BGRA pixels (libavcodec's pictures converted by libswscale, as
// a player showing them would); UXA transform sound
// against Vorbis at a similar bitrate; the sound transform against FFTW.
// The frames are ffmpeg's testsrc2 pattern, made when the program starts.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/mgl_gamma_decode.h"
#include "common/media/movie/mgl_image_decoder.h"
#include "common/media/movie/mgl_movie_file_player.h"
#include "common/media/movie/mgl_sound_decoder.h"
#include "common/system/s_thread.h"
#include "support/movie_writer.h"

namespace {

using MovieWriter::Bytes;
// Sources, encoders, decoders and converters share this size; a BGRA picture of it takes 1920 x
// 1080 x 4 = 8,294,400 bytes.
constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 4;

// The pictures are made once and kept as separate buffers. When ffmpeg fails the list is empty,
// and the callers ask for at least two pictures before they code anything.
const std::vector<Bytes>& SourceFrames() {
    static std::vector<Bytes> frames = [] {
        const std::string path = "/tmp/qgx_media_bench_frames.raw";
        char command[512];
        std::snprintf(command, sizeof(command),
                      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=%ux%u:rate=25 "
                      "-frames:v %d -f rawvideo -pix_fmt bgra '%s'",
                      kWidth, kHeight, kFrames + 1, path.c_str());
        std::vector<Bytes> out;
        if (std::system(command) != 0) {
            return out;
        }
        Bytes all = codec_test::ReadFileBytes(path);
        std::remove(path.c_str());
        const size_t n = size_t(kWidth) * kHeight * 4;
        // A picture is taken only if the file holds it whole: with 20,000,000 bytes, two are kept
        // (16,588,800) and the third (up to 24,883,200) is not.
        for (int i = 0; i < kFrames && (i + 1) * n <= all.size(); ++i) {
            out.emplace_back(all.begin() + long(i * n), all.begin() + long((i + 1) * n));
        }
        return out;
    }();
    return frames;
}

// hardware_concurrency may return 0 when the number is unknown; the maximum turns that into one
// thread.
uint32_t ThreadCount(bool bAll) {
    return bAll ? std::max(1u, std::thread::hardware_concurrency()) : 1u;
}

// Encoder and decoder are both set up from this description, so they must be given the same
// transformation and sampling.
Orvix::MGL_IMAGE_INFO FrameInfo(uint32_t t, uint32_t sampling) {
    Orvix::MGL_IMAGE_INFO info{};
    info.m_nTransformation = t;
    info.m_nArchitecture = -4;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 32;
    info.m_nWidth = kWidth;
    info.m_nHeight = -int32_t(kHeight);
    info.m_nSampling = sampling;
    info.m_nBlockSize = 3;
    return info;
}

// A key frame and a forward frame of the movie, and the key frame's
// reconstruction (the forward frame's reference).
struct CodedFrames {
    Bytes key, forward, reference;
};

// Picture 0 is coded as the key frame, which also yields its reconstruction, and picture 1 as a
// forward frame against that reconstruction. Each pair of arguments is coded once; with too few
// source pictures the entry stays empty, and BM_EngineFrame tests for that.
const CodedFrames& Coded(uint32_t t, uint32_t sampling) {
    static std::map<std::pair<uint32_t, uint32_t>, CodedFrames> cache;
    auto it = cache.find({t, sampling});
    if (it != cache.end()) {
        return it->second;
    }
    CodedFrames& c = cache[{t, sampling}];
    const auto& frames = SourceFrames();
    if (frames.size() < 2) {
        return c;
    }
    MovieWriter::FrameEncoder enc(FrameInfo(t, sampling));
    MovieWriter::FrameOptions options;
    // Both frames use these quantiser bases, since only the kind of the options changes before the
    // second call. They govern the size of the frames, which should stay near that of the MPEG-4
    // stream compared with them.
    options.nQuantBase[0] = 3;
    options.nQuantBase[1] = 5;
    c.key = enc.EncodeFrame(frames[0].data(), options, nullptr, nullptr, &c.reference);
    options.kind = MovieWriter::FrameKind::Forward;
    c.forward = enc.EncodeFrame(frames[1].data(), options, c.reference.data(), nullptr, nullptr);
    return c;
}

// args: transformation, sampling, forward frame, all threads
void BM_EngineFrame(benchmark::State& state) {
    const uint32_t t = uint32_t(state.range(0)), sampling = uint32_t(state.range(1));
    const bool bForward = state.range(2) != 0;
    const uint32_t nThreads = ThreadCount(state.range(3) != 0);
    const CodedFrames& c = Coded(t, sampling);
    if (c.key.empty()) {
        state.SkipWithError("no frames (ffmpeg missing)");
        return;
    }
    const uint32_t nSaved = SSystem::SParallelProcedure::GetLogicalProcessorCount();
    // The processor count is shared by the whole program. It is changed just around Initialize and
    // then put back, so that the choice does not leak into the benchmarks that follow.
    SSystem::SParallelProcedure::SetLogicalProcessorCount(nThreads);
    Orvix::MGLImageDecoder dec;
    dec.Initialize(FrameInfo(t, sampling));
    SSystem::SParallelProcedure::SetLogicalProcessorCount(nSaved);
    MirelGL::MGLImageBufferInfo desc{};
    desc.depth = 32;
    desc.width = int32_t(kWidth);
    desc.height = int32_t(kHeight);
    desc.pitchPixel = 4;
    desc.pitchLine = int32_t(kWidth * 4);
    Bytes out(size_t(kWidth) * kHeight * 4);
    // The reference is the encoder's own reconstruction, and the loop never replaces it, so each
    // forward frame is decoded from the same starting point and costs the same work.
    dec.SetReferenceFrames(&desc, c.reference.data(), nullptr, nullptr);
    const Bytes& frame = bForward ? c.forward : c.key;
    // The difference flag goes with forward frames only; it has to match the frame chosen in the
    // line above.
    const uint32_t nFlags =
        Orvix::MGL_DECODE_TOP_DOWN | (bForward ? uint32_t(Orvix::MGL_DECODE_DIFFERENCE) : 0u);
    for (auto _ : state) {
        // The coded frame is read from its start again in each iteration, so the input and the bit
        // stream are made anew.
        codec_test::MemoryInput in(frame);
        Orvix::MGLDecodeBitStream bits(0x4000);
        bits.AttachInputStream(&in);
        if (dec.DecodeFrame(&desc, out.data(), &bits, nFlags) != 0) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(frame.size());
}

// libavcodec's MPEG-4 Part 2: the same frames coded by its encoder at a
// similar size, decoded as a sequence (a key frame and forward frames).
struct Mpeg4Stream {
    std::vector<Bytes> packets;  // key frame first
};

// Converts to limited-range YUV: black gives Y = 16 and white 0.859 x 255 + 16 = 235. The weights
// keep the results between 16 and 240, so the casts to a byte cannot overflow.
void ToYuv420(const Bytes& bgra, AVFrame* f) {
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint8_t* p = &bgra[(size_t(y) * kWidth + x) * 4];
            const double Y = 0.257 * p[2] + 0.504 * p[1] + 0.098 * p[0] + 16;
            f->data[0][y * f->linesize[0] + x] = uint8_t(std::lround(Y));
            // Chroma has half the resolution both ways. It is taken from the top left pixel of
            // each 2 x 2 square, without averaging: pixels (6, 4) to (7, 5) all use the value of
            // (6, 4), stored at (3, 2).
            if ((x & 1) == 0 && (y & 1) == 0) {
                const double U = -0.148 * p[2] - 0.291 * p[1] + 0.439 * p[0] + 128;
                const double V = 0.439 * p[2] - 0.368 * p[1] - 0.071 * p[0] + 128;
                f->data[1][(y / 2) * f->linesize[1] + x / 2] = uint8_t(std::lround(U));
                f->data[2][(y / 2) * f->linesize[2] + x / 2] = uint8_t(std::lround(V));
            }
        }
    }
}

// Makes the stream once for each bit rate. BM_LibavcodecMpeg4 relies on packet 0 being the key
// frame and packet 1 the first forward frame, which the encoder settings below have to guarantee.
const Mpeg4Stream& Mpeg4(int64_t nBitRate) {
    static std::map<int64_t, Mpeg4Stream> cache;
    auto it = cache.find(nBitRate);
    if (it != cache.end()) {
        return it->second;
    }
    Mpeg4Stream& s = cache[nBitRate];
    const auto& frames = SourceFrames();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (codec == nullptr || frames.size() < 2) {
        return s;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = int(kWidth);
    ctx->height = int(kHeight);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    ctx->bit_rate = nBitRate;
    // A group of 100 is far longer than the few source pictures, so the encoder is not made to
    // insert a second key frame at a group border.
    ctx->gop_size = 100;
    // Without B frames the packets come in picture order, and packet 1 depends on packet 0 alone.
    ctx->max_b_frames = 0;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return s;
    }
    AVFrame* f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = ctx->width;
    f->height = ctx->height;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&]() {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            s.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        // The encoder may still hold a reference to the buffers of the last picture. This call
        // gives the frame buffers of its own when needed, so that filling it does not change a
        // picture in use.
        av_frame_make_writable(f);
        ToYuv420(frames[i], f);
        // Timestamps count in units of the time base, 1/25 s, so they go up by one with each
        // picture.
        f->pts = int64_t(i);
        avcodec_send_frame(ctx, f);
        drain();
    }
    // A null frame ends the input; the last drain then collects what the encoder still holds.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return s;
}

// libavcodec's pictures turned into 32-bit BGRA, as the engine's decoder
// writes them, with the given thread count.
class Mpeg4ToBgra {
public:
    // The context is built through options rather than sws_getContext, because that function has
    // no parameter for the thread count. The options must be set before sws_init_context, which
    // reads them.
    explicit Mpeg4ToBgra(int nThreads) : m_pOut(av_frame_alloc()) {
        m_pOut->format = AV_PIX_FMT_BGRA;
        m_pOut->width = int(kWidth);
        m_pOut->height = int(kHeight);
        av_frame_get_buffer(m_pOut, 0);
        m_pContext = sws_alloc_context();
        av_opt_set_int(m_pContext, "srcw", kWidth, 0);
        av_opt_set_int(m_pContext, "srch", kHeight, 0);
        av_opt_set_int(m_pContext, "src_format", AV_PIX_FMT_YUV420P, 0);
        av_opt_set_int(m_pContext, "dstw", kWidth, 0);
        av_opt_set_int(m_pContext, "dsth", kHeight, 0);
        av_opt_set_int(m_pContext, "dst_format", AV_PIX_FMT_BGRA, 0);
        av_opt_set_int(m_pContext, "sws_flags", SWS_BILINEAR, 0);
        av_opt_set_int(m_pContext, "threads", nThreads, 0);
        if (sws_init_context(m_pContext, nullptr, nullptr) < 0) {
            sws_freeContext(m_pContext);
            // A null context marks the failure for IsOpen, and sws_freeContext accepts null, so
            // the destructor works in both cases.
            m_pContext = nullptr;
        }
    }
    ~Mpeg4ToBgra() {
        sws_freeContext(m_pContext);
        av_frame_free(&m_pOut);
    }
    bool IsOpen() const { return m_pContext != nullptr; }
    // Writes into the same output frame each time, so no allocation is timed. The input must be a
    // YUV420P picture of the size set in the constructor, and IsOpen must have returned true.
    void Convert(const AVFrame* pIn) {
        sws_scale_frame(m_pContext, m_pOut, pIn);
        benchmark::DoNotOptimize(m_pOut->data[0]);
    }

private:
    SwsContext* m_pContext = nullptr;
    AVFrame* m_pOut;
};

// args: forward frames (else key frames), all threads, bit rate. Every
// picture is converted to BGRA. A key frame is timed from a fresh decoder
// (opened and closed outside the timing) to its picture. Forward frames are
// timed alone: one decoder stays open, the key frame is decoded before the
// timing, and then the first forward frame is decoded again and again (each
// time against the picture before it: the same bits, so the same work, as
// the engine's forward frame against its reference).
void BM_LibavcodecMpeg4(benchmark::State& state) {
    const bool bForward = state.range(0) != 0;
    const int nThreads = int(ThreadCount(state.range(1) != 0));
    const Mpeg4Stream& s = Mpeg4(int64_t(state.range(2)));
    if (s.packets.size() < 2) {
        state.SkipWithError("no MPEG-4 stream");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    Mpeg4ToBgra convert(nThreads);
    if (!convert.IsOpen()) {
        state.SkipWithError("no YUV to BGRA converter");
        return;
    }
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    int64_t nDecoded = 0;
    // Sends one packet, or the end of the input when given null, then converts whatever pictures
    // come out and returns their number. A decoder may deliver a picture later than its packet, so
    // a single call can return 0.
    auto send = [&](AVCodecContext* ctx, const Bytes* pPacket) {
        if (pPacket != nullptr) {
            // The packet only points at the cached bytes and does not own them.
            pkt->data = const_cast<uint8_t*>(pPacket->data());
            pkt->size = int(pPacket->size());
        }
        avcodec_send_packet(ctx, pPacket != nullptr ? pkt : nullptr);
        int64_t n = 0;
        while (avcodec_receive_frame(ctx, f) == 0) {
            convert.Convert(f);
            ++n;
        }
        return n;
    };
    if (bForward) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = nThreads;
        avcodec_open2(ctx, codec, nullptr);
        // The key frame gives the decoder its first reference; its picture is neither timed nor
        // counted.
        send(ctx, &s.packets[0]);
        for (auto _ : state) {
            nDecoded += send(ctx, &s.packets[1]);
        }
        avcodec_free_context(&ctx);
    } else {
        for (auto _ : state) {
            state.PauseTiming();
            AVCodecContext* ctx = avcodec_alloc_context3(codec);
            ctx->thread_count = nThreads;
            avcodec_open2(ctx, codec, nullptr);
            state.ResumeTiming();
            nDecoded += send(ctx, &s.packets[0]);
            // Ending the input brings out a picture the decoder was still holding. A decoder in
            // that state takes no further packets, which is why this branch opens a new one for
            // each iteration.
            nDecoded += send(ctx, nullptr);
            state.PauseTiming();
            avcodec_free_context(&ctx);
            state.ResumeTiming();
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    // The rate is built from the pictures delivered, so a delay in the decoder does not inflate
    // it.
    state.counters["fps"] = benchmark::Counter(double(nDecoded), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(bForward ? s.packets[1].size() : s.packets[0].size());
}

// ---- the adaptive Huffman reader alone

// Bytes shaped like a 1080p frame's quantised coefficients (4:2:0, 64 a
// block, 46,080 a macro-block row): a value at the start of most blocks,
// fewer further on, about 97% zeros in all; coded by the test encoder that
// mirrors the reader, in mode 0 (the frames' shared tree) or 1 (a tree per
// preceding byte, the sound's).
struct CoefficientStream {
    Bytes plain, coded;
};

const CoefficientStream& Coefficients(int32_t nMode) {
    static std::map<int32_t, CoefficientStream> cache;
    auto it = cache.find(nMode);
    if (it != cache.end()) {
        return it->second;
    }
    CoefficientStream& c = cache[nMode];
    // A linear congruential generator with a fixed start, so the data is the same in each run. The
    // multiplication wraps at 32 bits, and the lowest 8 bits are dropped because they repeat after
    // short periods.
    uint32_t x = 12345;
    auto next = [&x]() {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    // A row of macro-blocks has 1920 / 16 = 120 of them with 6 blocks of 64 values, which makes
    // 46,080; 1080 / 16 = 67.5 is rounded up to 68 rows. The total is 3,133,440 bytes.
    c.plain.assign(size_t(68) * 46080, 0);
    for (size_t b = 0; b < c.plain.size(); b += 64) {
        for (uint32_t k = 0; k < 64; ++k) {
            // Chance of a value: 90% at the start, falling fast.
            const uint32_t nChance = k == 0 ? 900 : 300 / (k * k);
            // The chance is in thousandths: 900 for k = 0, then 300, 75 and 33. The integer
            // division reaches 0 at k = 18 (300 / 324), so the rest of a block stays zero.
            if (next() % 1000 < nChance) {
                // Sizes run from 1 to 4, and in about one case of 64 from 1 to 60. A value is
                // therefore never zero, which keeps the share of zeros to what the chance above
                // decides.
                const uint32_t m = 1 + (next() % 64 == 0 ? next() % 60 : next() % 4);
                // Negative values are stored as two's complement bytes: a size of 3 becomes 3 or
                // 253.
                c.plain[b + k] = uint8_t(next() & 1 ? m : 256 - m);
            }
        }
    }
    Orvix::MGLEncodeBitStream bits(0x4000);
    codec_test::MemoryOutput sink;
    bits.AttachOutputStream(&sink);
    codec_test::HuffmanEncoder enc(bits, nMode);
    enc.Encode(c.plain);
    // The flush pushes the last, partly filled bits out to the sink, so it must come before the
    // data is moved away.
    bits.Flush();
    c.coded = std::move(sink.m_data);
    return c;
}

// arg: mode. Mode 0 reads the non-zero values row by row (as the frame
// decoder does), mode 1 every byte (as the sound decoder does).
void BM_EngineHuffmanReader(benchmark::State& state) {
    const int32_t nMode = int32_t(state.range(0));
    const CoefficientStream& c = Coefficients(nMode);
    // The row length must divide the size of the plain data, since the loop reads whole rows; 68
    // of them make one pass.
    const uint32_t nRow = 46080;
    // Sized for a row without any zero, the largest number of entries ReadNonZero could have to
    // store.
    std::vector<uint32_t> entries(nRow);
    Bytes out(nRow);
    size_t nSymbols = 0;
    for (auto _ : state) {
        codec_test::MemoryInput in(c.coded);
        Orvix::MGLDecodeBitStream bits(0x4000);
        bits.AttachInputStream(&in);
        // The trees adapt to the data as they are read, so each pass needs a new context, prepared
        // with the mode the data was coded in.
        Orvix::MGLHuffmanDecodeContext dec(&bits);
        dec.PrepareToDecode(nMode);
        nSymbols = 0;
        for (size_t at = 0; at < c.plain.size(); at += nRow) {
            uint32_t nStored = 0;
            const uint32_t n = nMode == 0 ? dec.ReadNonZero(nRow, entries.data(), &nStored)
                                          : dec.Read(out.data(), nRow);
            // Both readers return the number of values covered, zeros included, so a full row is
            // expected in either mode. The non-zero count comes back separately in nStored.
            if (n != nRow) {
                state.SkipWithError("decoding failed");
                return;
            }
            nSymbols += nStored;
        }
        benchmark::DoNotOptimize(entries.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["coded_bytes"] = double(c.coded.size());
    // Throughput is measured in decoded bytes, so the modes compare directly even though their
    // coded sizes differ.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.plain.size()));
}

// ---- sound

std::vector<int16_t> SoundSource(uint32_t nFrames) {
    std::vector<int16_t> v(size_t(nFrames) * 2);
    for (uint32_t i = 0; i < nFrames; ++i) {
        const double t = i / 44100.0;
        // The left channel is a rising tone plus a steady one at 3100 Hz. The phase (200 + 800t)t
        // gives a frequency of 200 + 1600t, so it climbs from 200 Hz to 6600 Hz in four seconds.
        // The peaks add up to at most 12,000, well inside 16 bits.
        v[2 * i] = int16_t(9000 * std::sin(2 * M_PI * (200 + 800 * t) * t) +
                           3000 * std::sin(2 * M_PI * 3100 * t));
        v[2 * i + 1] =
            int16_t(8000 * std::sin(2 * M_PI * 440 * t) + 2000 * std::sin(2 * M_PI * 5300 * t + 1));
    }
    return v;
}

constexpr uint32_t kSoundFrames = 44100 * 4;
// A tenth of a second. It must divide kSoundFrames, because the encoding loop takes a full packet
// at each step: 176,400 / 4410 = 40 packets.
constexpr uint32_t kPacketFrames = 4410;

// args: architecture, quantisation step (24 gives about 100 kbit/s, 40 about
// 80 kbit/s, the most Vorbis spends on this sound)
void BM_EngineSound(benchmark::State& state) {
    const int32_t nArchitecture = int32_t(state.range(0));
    const int32_t nStep = int32_t(state.range(1));
    // The same description goes to the encoder and the decoder, and the architecture argument must
    // be in both the cache key and this field.
    Orvix::MGL_SOUND_INFO info{0, 0x105, nArchitecture, 2, 44100, 0, 10, 0, 1, 16};
    // The packets outlast the call, so repeated calls with the same arguments decode without
    // encoding again.
    static std::map<std::pair<int32_t, int32_t>, std::vector<Bytes>> cache;
    std::vector<Bytes>& packets = cache[{nArchitecture, nStep}];
    if (packets.empty()) {
        std::vector<int16_t> pcm = SoundSource(kSoundFrames);
        MovieWriter::SoundOptions options;
        options.fStep = float(nStep);
        options.degreeCodes = {0, 0, 1, 0};
        MovieWriter::SoundEncoder enc(info, options);
        // Only the first packet is coded as a key; the decoding loop sets its key flag by the same
        // test, i == 0.
        for (uint32_t i = 0; i < kSoundFrames; i += kPacketFrames) {
            packets.push_back(
                enc.EncodePacket(pcm.data() + size_t(i) * 2, kPacketFrames, i == 0, nullptr));
        }
    }
    size_t nBytes = 0;
    for (const Bytes& p : packets) {
        nBytes += p.size();
    }
    // The decoder stays alive over all passes. A pass starts again at packet 0, which carries the
    // key flag, and packets must be decoded in order after it.
    Orvix::MGLSoundDecoder dec;
    dec.Initialize(info);
    std::vector<int16_t> out(size_t(kPacketFrames) * 2);
    Orvix::MGLDecodeBitStream bits(0x4000);
    for (auto _ : state) {
        for (size_t i = 0; i < packets.size(); ++i) {
            codec_test::MemoryInput in(packets[i]);
            bits.AttachInputStream(&in);
            const Orvix::MGL_SOUND_PACKET packet{i == 0 ? Orvix::MGL_SOUND_PACKET_KEY : 0u,
                                                 kPacketFrames};
            dec.Decode(&bits, packet, out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples_per_s"] =
        benchmark::Counter(double(state.iterations()) * kSoundFrames, benchmark::Counter::kIsRate);
    // The sound lasts 176,400 / 44,100 = 4 seconds, so 50,000 coded bytes show as 100 kbit/s.
    state.counters["kbit_per_s"] = double(nBytes) * 8 / (kSoundFrames / 44100.0) / 1000;
}

// arg: the bit rate asked for, or from 0 to 10 libvorbis's quality (10: its
// highest, about 80 kbit/s on this sound; 192 kbit/s asked gives about 53)
void BM_LibavcodecVorbis(benchmark::State& state) {
    // Three caches share one key, the benchmark argument. They are filled together in the block
    // below, whose only test is whether the packets are there.
    static std::map<int64_t, std::vector<Bytes>> s_packets;
    static std::map<int64_t, std::vector<uint8_t>> s_extradata;
    static std::map<int64_t, size_t> s_bytes;
    std::vector<Bytes>& packets = s_packets[state.range(0)];
    std::vector<uint8_t>& extradata = s_extradata[state.range(0)];
    size_t& nBytes = s_bytes[state.range(0)];
    if (packets.empty()) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libvorbis");
        if (codec == nullptr) {
            codec = avcodec_find_encoder(AV_CODEC_ID_VORBIS);
        }
        if (codec == nullptr) {
            state.SkipWithError("no Vorbis encoder");
            return;
        }
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->sample_rate = 44100;
        av_channel_layout_default(&ctx->ch_layout, 2);
        ctx->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
        // One argument serves two purposes: above 10 it is a bit rate, otherwise a quality, scaled
        // by FF_QP2LAMBDA into the units global_quality uses.
        if (state.range(0) > 10) {
            ctx->bit_rate = int64_t(state.range(0));
        } else {
            ctx->flags |= AV_CODEC_FLAG_QSCALE;
            ctx->global_quality = int(state.range(0)) * FF_QP2LAMBDA;
        }
        // This level admits encoders that libavcodec marks as experimental, among them its own
        // Vorbis encoder, which the fallback above may select.
        ctx->strict_std_compliance = -2;
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            state.SkipWithError("Vorbis encoder refused");
            avcodec_free_context(&ctx);
            return;
        }
        // A Vorbis decoder cannot start without the header packets kept here, so they are saved
        // before the encoder context is freed.
        extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
        std::vector<int16_t> pcm = SoundSource(kSoundFrames);
        AVFrame* f = av_frame_alloc();
        f->format = ctx->sample_fmt;
        // An encoder with a fixed frame size needs exactly that many samples; 1024 is used when it
        // sets none.
        f->nb_samples = ctx->frame_size > 0 ? ctx->frame_size : 1024;
        av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
        av_frame_get_buffer(f, 0);
        AVPacket* pkt = av_packet_alloc();
        auto drain = [&]() {
            while (avcodec_receive_packet(ctx, pkt) == 0) {
                packets.emplace_back(pkt->data, pkt->data + pkt->size);
                nBytes += size_t(pkt->size);
                av_packet_unref(pkt);
            }
        };
        // Only full frames are sent. With 1024 samples a frame, 172 frames cover 176,128 of the
        // 176,400 samples and the last 272 are left out.
        for (uint32_t i = 0; i + uint32_t(f->nb_samples) <= kSoundFrames;
             i += uint32_t(f->nb_samples)) {
            av_frame_make_writable(f);
            for (int k = 0; k < f->nb_samples; ++k) {
                for (int c = 0; c < 2; ++c) {
                    // Splits the interleaved samples into one plane for each channel and scales
                    // them to the range from -1 up to, but not including, 1. This fits planar
                    // float, so the chosen sample format has to be that one.
                    reinterpret_cast<float*>(f->data[c])[k] =
                        pcm[(size_t(i) + k) * 2 + c] / 32768.0f;
                }
            }
            f->pts = i;
            avcodec_send_frame(ctx, f);
            drain();
        }
        avcodec_send_frame(ctx, nullptr);
        drain();
        av_packet_free(&pkt);
        av_frame_free(&f);
        avcodec_free_context(&ctx);
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_VORBIS);
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    int64_t nSamples = 0;
    // Each pass gets a newly opened decoder, so no overlap from the end of the sound carries into
    // its start. Opening and closing are kept out of the timing.
    for (auto _ : state) {
        state.PauseTiming();
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        // The context frees this block, hence libavutil's allocator; the 64 extra zero bytes are
        // the padding libavcodec expects behind the data.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + 64));
        std::memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = int(extradata.size());
        ctx->sample_rate = 44100;
        av_channel_layout_default(&ctx->ch_layout, 2);
        avcodec_open2(ctx, codec, nullptr);
        state.ResumeTiming();
        for (const Bytes& p : packets) {
            pkt->data = const_cast<uint8_t*>(p.data());
            pkt->size = int(p.size());
            avcodec_send_packet(ctx, pkt);
            while (avcodec_receive_frame(ctx, f) == 0) {
                // Counts samples delivered, which can be fewer than the source holds.
                nSamples += f->nb_samples;
            }
        }
        state.PauseTiming();
        avcodec_free_context(&ctx);
        state.ResumeTiming();
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    state.counters["samples_per_s"] =
        benchmark::Counter(double(nSamples), benchmark::Counter::kIsRate);
    state.counters["kbit_per_s"] = double(nBytes) * 8 / (kSoundFrames / 44100.0) / 1000;
}

// ---- the sound transform

void BM_MglFastIDCT(benchmark::State& state) {
    // The argument is the power of two: 8 to 12 mean 256 to 4096 points.
    const uint32_t d = uint32_t(state.range(0));
    const size_t n = size_t(1) << d;
    std::vector<float> src(n), dst(n), work(n), in(n);
    for (size_t i = 0; i < n; ++i) {
        in[i] = float(std::sin(double(i) * 0.37));
    }
    for (auto _ : state) {
        // The input is restored before each transform and the copy is timed, as in the FFTW
        // benchmark below.
        src = in;
        Orvix::mglFastIDCT(dst.data(), src.data(), work.data(), d);
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["points_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(n), benchmark::Counter::kIsRate);
}

void BM_FftwRedft01Estimate(benchmark::State& state) {
    const int n = 1 << state.range(0);
    float* src = fftwf_alloc_real(size_t(n));
    float* out = fftwf_alloc_real(size_t(n));
    // FFTW_ESTIMATE picks a plan without trial runs, so planning is quick and leaves the arrays
    // alone, but the plan may be slower than a measured one.
    fftwf_plan plan = fftwf_plan_r2r_1d(n, src, out, FFTW_REDFT01, FFTW_ESTIMATE);
    std::vector<float> in(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The same values as in BM_MglFastIDCT, so both transforms work on equal data.
        in[size_t(i)] = float(std::sin(double(i) * 0.37));
    }
    for (auto _ : state) {
        std::memcpy(src, in.data(), size_t(n) * sizeof(float));
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    state.counters["points_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(n), benchmark::Counter::kIsRate);
    fftwf_destroy_plan(plan);
    fftwf_free(src);
    fftwf_free(out);
}

// A whole movie through the movie file player: the source frames as a key
// frame and forward frames (transformation 1, half-resolution colour), a
// stereo sound block of one frame's time before each, played with sound as
// fast as it decodes (Rewind, then every frame in turn).
class BenchPlayer : public Orvix::MGLMovieFilePlayer {
public:
    // Reports success without opening a device, so the player goes on with sound although nothing
    // is heard.
    bool OpenSoundOutput(uint32_t, uint32_t, uint32_t) override { return true; }
    // Takes the sound at once and never waits for playback, which lets the player run as fast as
    // it decodes.
    void OutputSound(const void* pData, uint32_t nBytes) override {
        benchmark::DoNotOptimize(pData);
        m_nSoundBytes += nBytes;
    }
    uint64_t m_nSoundBytes = 0;
};

const Bytes& MovieBytes() {
    static Bytes movie = [] {
        const auto& frames = SourceFrames();
        Bytes out;
        if (frames.size() < 2) {
            return out;
        }
        MovieWriter::MovieFile m;
        const Orvix::MGL_IMAGE_INFO info = FrameInfo(1, 0x40101);
        const Orvix::MGL_SOUND_INFO sound{0, 5, -16, 2, 44100, 0, 9, 0, 1, 16};
        m.header = {0x00020100, 0, uint32_t(frames.size()), uint32_t(frames.size()),
                    uint32_t(frames.size()) * 40};
        m.bImage = true;
        m.image = info;
        m.bSound = true;
        m.sound = sound;
        MovieWriter::FrameEncoder enc(info);
        MovieWriter::SoundEncoder sounds(sound, MovieWriter::SoundOptions{});
        MovieWriter::FrameOptions options;
        options.nQuantBase[0] = 3;
        options.nQuantBase[1] = 5;
        Bytes reference;
        for (size_t i = 0; i < frames.size(); ++i) {
            // At 25 pictures a second one picture lasts 44,100 / 25 = 1764 stereo frames, hence
            // 3528 values.
            std::vector<int16_t> pcm(1764 * 2);
            for (size_t j = 0; j < pcm.size(); ++j) {
                // The phase continues from block to block through i * pcm.size(), so there is no
                // jump where two blocks meet.
                pcm[j] = int16_t(8000 * std::sin(0.03 * double(j + i * pcm.size())));
            }
            // The sound goes in ahead of the picture it belongs to, and the first block is a key
            // like the first picture.
            m.records.push_back(MovieWriter::SoundRecord(
                sounds.EncodePacket(pcm.data(), 1764, i == 0, nullptr), 1764, i == 0));
            options.kind = i == 0 ? MovieWriter::FrameKind::Key : MovieWriter::FrameKind::Forward;
            Bytes recon;
            m.records.push_back(
                {i == 0 ? "ImageFrm" : "DiffeFrm",
                 enc.EncodeFrame(frames[i].data(), options, i == 0 ? nullptr : reference.data(),
                                 nullptr, &recon)});
            // The next picture is predicted from the decoded form of this one and not from its
            // source, because the decoder has only the decoded form. Using the source would let
            // the two drift apart further with each frame.
            reference = recon;
        }
        return MovieWriter::WriteMovieFile(m);
    }();
    return movie;
}

// A read-only file over the movie's bytes.
class MovieMemoryFile : public SSystem::SFileInterface {
public:
    // Keeps a reference and no copy, so the bytes must outlive the file and its duplicates; the
    // static movie does.
    explicit MovieMemoryFile(const Bytes& b) : m_bytes(b) {}
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        // The inner minimum stops the subtraction from wrapping when the position lies past the
        // end. With 100 bytes, a read of 30 at 90 gives 10, and one at 120 gives 0.
        const uint64_t n =
            std::min<uint64_t>(nBytes, m_bytes.size() - std::min<uint64_t>(m_nPos, m_bytes.size()));
        std::memcpy(pBuffer, m_bytes.data() + m_nPos, size_t(n));
        m_nPos += n;
        return uint32_t(n);
    }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    // The duplicate reads the same bytes from its own position, which starts at 0 and not at the
    // current one. The caller receives a new object.
    SSystem::SFileInterface* Duplicate() override { return new MovieMemoryFile(m_bytes); }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return m_bytes.size(); }
    // An origin other than current or end counts from the start. A result below 0 becomes 0, while
    // a position past the end is allowed and makes Read return 0.
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override {
        const int64_t nBase = nOrigin == SSystem::SFILE_SEEK_CURRENT ? int64_t(m_nPos)
                              : nOrigin == SSystem::SFILE_SEEK_END   ? int64_t(m_bytes.size())
                                                                     : 0;
        m_nPos = uint64_t(std::max<int64_t>(0, nBase + nOffset));
        return m_nPos;
    }
    uint64_t GetPosition() override { return m_nPos; }
    int SetEndOfFile() override { return 1; }

private:
    const Bytes& m_bytes;
    uint64_t m_nPos = 0;
};

// args: all threads
void BM_EngineMoviePlayer(benchmark::State& state) {
    const Bytes& movie = MovieBytes();
    if (movie.empty()) {
        state.SkipWithError("no frames (ffmpeg missing)");
        return;
    }
    const uint32_t nThreads = ThreadCount(state.range(0) != 0);
    const uint32_t nSaved = SSystem::SParallelProcedure::GetLogicalProcessorCount();
    // As in BM_EngineFrame, the shared processor count is changed only while the player opens and
    // is restored before any early return.
    SSystem::SParallelProcedure::SetLogicalProcessorCount(nThreads);
    BenchPlayer player;
    const int nOpen = player.Open(new MovieMemoryFile(movie), true);
    SSystem::SParallelProcedure::SetLogicalProcessorCount(nSaved);
    if (nOpen != 0 || !player.IsSoundOpen()) {
        state.SkipWithError("the movie does not open with sound");
        return;
    }
    const uint64_t nFrames = player.GetMediaFile().m_header.m_nFrameCount;
    int64_t nShown = 0;
    for (auto _ : state) {
        player.Rewind();
        player.StartSound();
        // Rewind already shows the first frame, so it is counted here and the loop starts at 1:
        // with four frames, 1 + 3 = 4 a pass.
        ++nShown;
        for (uint64_t i = 1; i < nFrames; ++i) {
            player.AdvanceFrames(0);
            ++nShown;
        }
        player.StopSound();
    }
    state.counters["fps"] = benchmark::Counter(double(nShown), benchmark::Counter::kIsRate);
    // The player's total grows over all passes, so it is divided by the iterations to give the
    // bytes of one.
    state.counters["sound_bytes"] = double(player.m_nSoundBytes) / double(state.iterations());
}

}  // namespace

// all threads
BENCHMARK(BM_EngineMoviePlayer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// transformation, sampling, forward, all threads
BENCHMARK(BM_EngineFrame)
    ->ArgsProduct({{1, 5}, {0x40404, 0x40101}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// forward, all threads, bit rate (similar to the engine's frame sizes)
BENCHMARK(BM_LibavcodecMpeg4)
    ->ArgsProduct({{0, 1}, {0, 1}, {40000000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EngineHuffmanReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Each architecture runs at both steps, so differences in speed can be told apart from differences
// in bit rate.
BENCHMARK(BM_EngineSound)
    ->Args({-16, 24})
    ->Args({-4, 24})
    ->Args({-2, 24})
    ->Args({-16, 40})
    ->Args({-4, 40})
    ->Args({-2, 40})
    ->Unit(benchmark::kMillisecond);
// The first argument is taken as a bit rate and the second as a quality, by the threshold of 10 in
// the function.
BENCHMARK(BM_LibavcodecVorbis)->Arg(192000)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MglFastIDCT)->DenseRange(8, 12);
BENCHMARK(BM_FftwRedft01Estimate)->DenseRange(8, 12);
