// Lossless movie frames beside libavcodec's lossless codecs on the same
// 1920 x 1080 picture (ffmpeg's testsrc2 pattern, three 8-bit planes): the
// arithmetic-coded architecture -16 beside FFV1 with its range coder, the
// Huffman-coded architecture -4 (and the gamma-coded -1) beside Ut Video.
// One thread on both sides; frames per second.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/base/codec/codec_test_support.h"
#include "common/media/movie/mgl_image_decoder.h"
#include "support/movie_writer.h"

namespace {

using MovieWriter::Bytes;
// The encoders, the decoders and the size check in Picture share these dimensions, so a change
// here reaches both sides.
constexpr uint32_t kWidth = 1920, kHeight = 1080;

// The picture as three planes a pixel (B, G, R), top-down.
const Bytes& Picture() {
    // ffmpeg runs once, on the first call. An empty result is kept too, so a failure is not tried
    // again.
    static Bytes picture = [] {
        const std::string path = "/tmp/qgx_lossless_bench_frame.raw";
        char command[512];
        std::snprintf(command, sizeof(command),
                      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=%ux%u:rate=25 "
                      "-frames:v 1 -f rawvideo -pix_fmt bgr24 '%s'",
                      kWidth, kHeight, path.c_str());
        Bytes out;
        if (std::system(command) == 0) {
            out = codec_test::ReadFileBytes(path);
        }
        std::remove(path.c_str());
        // Anything but 1920 x 1080 x 3 = 6,220,800 bytes is thrown away, which leaves emptiness as
        // the single sign of failure that the callers test.
        if (out.size() != size_t(kWidth) * kHeight * 3) {
            out.clear();
        }
        return out;
    }();
    return picture;
}

// Coded passes this description to the encoder and BM_EngineLosslessFrame passes it to the
// decoder; the two must agree for the frame to decode.
Orvix::MGL_IMAGE_INFO Info(int32_t nArchitecture) {
    Orvix::MGL_IMAGE_INFO info{};
    info.m_nVersion = Orvix::MGLImageDecoder::kLosslessVersion2;
    info.m_nTransformation = Orvix::MGL_IMAGE_LOSSLESS;
    info.m_nArchitecture = nArchitecture;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 24;
    info.m_nWidth = kWidth;
    // The cast comes before the minus because kHeight is unsigned: negated as it stands, 1080
    // would wrap to 4,294,966,216.
    info.m_nHeight = -int32_t(kHeight);
    info.m_nBlockSize = 4;
    return info;
}

// Frames are coded once for each architecture, because the library may call a benchmark function
// several times while it looks for an iteration count. References into a std::map stay valid when
// other entries are added, so the result can be held.
const Bytes& Coded(int32_t nArchitecture) {
    static std::map<int32_t, Bytes> cache;
    auto it = cache.find(nArchitecture);
    if (it != cache.end()) {
        return it->second;
    }
    Bytes& b = cache[nArchitecture];
    // Without a picture the entry stays empty, and the benchmark reports that instead of decoding.
    if (!Picture().empty()) {
        MovieWriter::LosslessEncoder enc(Info(nArchitecture));
        MovieWriter::LosslessOptions o;
        // Green as the base of blue and red, running sums both ways.
        o.operations = {0x4B};
        b = enc.EncodeFrame(Picture().data(), o);
    }
    return b;
}

// args: architecture
void BM_EngineLosslessFrame(benchmark::State& state) {
    const int32_t nArchitecture = int32_t(state.range(0));
    const Bytes& frame = Coded(nArchitecture);
    if (frame.empty()) {
        state.SkipWithError("no frame (ffmpeg missing)");
        return;
    }
    Orvix::MGLImageDecoder dec;
    dec.Initialize(Info(nArchitecture));
    MirelGL::MGLImageBufferInfo desc{};
    // The output has 32 bits a pixel although the coded picture has 24, so a row takes 1920 x 4 =
    // 7680 bytes and the buffer 8,294,400.
    desc.format = 1;
    desc.depth = 32;
    desc.width = int32_t(kWidth);
    desc.height = int32_t(kHeight);
    desc.pitchPixel = 4;
    desc.pitchLine = int32_t(kWidth * 4);
    Bytes out(size_t(kWidth) * kHeight * 4);
    for (auto _ : state) {
        // Decoding consumes the stream, so each iteration starts with a new one. The input is
        // declared first and so outlives the bit stream attached to it.
        codec_test::MemoryInput in(frame);
        Orvix::MGLDecodeBitStream bits(0x4000);
        bits.AttachInputStream(&in);
        if (dec.DecodeFrame(&desc, out.data(), &bits, Orvix::MGL_DECODE_TOP_DOWN) != 0) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(frame.size());
}

// The picture coded by libavcodec's encoder of the codec: planar G, B, R
// for Ut Video, B, G, R, 0 pixels for FFV1 (whose encoder takes no planar
// 8-bit RGB); the encoder's extra data beside it.
struct ReferenceFrame {
    // An empty packet means that no reference could be made; the other fields are then not used.
    Bytes packet, extra;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    unsigned int nTag = 0;  // the stream's codec tag (Ut Video's FOURCC)
};

const ReferenceFrame& Reference(AVCodecID id) {
    static std::map<int, ReferenceFrame> cache;
    auto it = cache.find(int(id));
    if (it != cache.end()) {
        return it->second;
    }
    ReferenceFrame& r = cache[int(id)];
    Bytes& b = r.packet;
    const AVCodec* codec = avcodec_find_encoder(id);
    if (codec == nullptr || Picture().empty()) {
        return r;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = int(kWidth);
    ctx->height = int(kHeight);
    // FFV1 gets packed pixels and Ut Video planar ones. The copying loop below branches on this
    // same field, so a further format needs a branch there.
    r.format = id == AV_CODEC_ID_FFV1 ? AV_PIX_FMT_0RGB32 : AV_PIX_FMT_GBRP;
    ctx->pix_fmt = r.format;
    ctx->time_base = AVRational{1, 25};
    ctx->thread_count = 1;
    if (id == AV_CODEC_ID_FFV1) {
        // This is a private option of the encoder and has to be set before avcodec_open2, which
        // reads it.
        av_opt_set(ctx->priv_data, "coder", "range_def", 0);
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return r;
    }
    AVFrame* f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = ctx->width;
    f->height = ctx->height;
    av_frame_get_buffer(f, 0);
    const Bytes& p = Picture();
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            // The source pixel is B, G, R, while the GBRP planes are ordered G, B, R; hence the
            // indices 1, 0, 2. Rows are addressed through linesize, since libavcodec may pad them
            // beyond the width.
            const uint8_t* s = &p[(size_t(y) * kWidth + x) * 3];
            if (r.format == AV_PIX_FMT_GBRP) {
                f->data[0][y * f->linesize[0] + x] = s[1];
                f->data[1][y * f->linesize[1] + x] = s[0];
                f->data[2][y * f->linesize[2] + x] = s[2];
            } else {
                uint8_t* q = f->data[0] + y * f->linesize[0] + x * 4;
                q[0] = s[0];
                q[1] = s[1];
                q[2] = s[2];
                q[3] = 0;
            }
        }
    }
    f->pts = 0;
    AVPacket* pkt = av_packet_alloc();
    avcodec_send_frame(ctx, f);
    // A null frame ends the input, so that the loop below also receives a packet the encoder was
    // holding back.
    avcodec_send_frame(ctx, nullptr);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
        b.insert(b.end(), pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    // The tag and the extra data belong to the encoder context and are copied out before it is
    // freed.
    r.nTag = ctx->codec_tag;
    if (ctx->extradata != nullptr) {
        r.extra.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return r;
}

// args: 0 FFV1, 1 Ut Video
void BM_LibavcodecLosslessFrame(benchmark::State& state) {
    const AVCodecID id = state.range(0) == 0 ? AV_CODEC_ID_FFV1 : AV_CODEC_ID_UTVIDEO;
    const ReferenceFrame& ref = Reference(id);
    const Bytes& packet = ref.packet;
    if (packet.empty()) {
        state.SkipWithError("no reference frame");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    // A raw packet comes without a container, so the size, pixel format, tag and extra data that a
    // demuxer would supply are set by hand before the decoder is opened.
    ctx->width = int(kWidth);
    ctx->height = int(kHeight);
    ctx->pix_fmt = ref.format;
    ctx->codec_tag = ref.nTag;
    if (!ref.extra.empty()) {
        // libavcodec wants zeroed padding behind the extra data, and the context frees the block
        // itself, so it must come from libavutil's allocator and not from the vector.
        ctx->extradata =
            static_cast<uint8_t*>(av_mallocz(ref.extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, ref.extra.data(), ref.extra.size());
        ctx->extradata_size = int(ref.extra.size());
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        state.SkipWithError("decoder");
        return;
    }
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    int64_t nDecoded = 0;
    for (auto _ : state) {
        // The packet only borrows the cached bytes. It holds no buffer reference, so
        // av_packet_free leaves them alone.
        pkt->data = const_cast<uint8_t*>(packet.data());
        pkt->size = int(packet.size());
        avcodec_send_packet(ctx, pkt);
        while (avcodec_receive_frame(ctx, f) == 0) {
            // Pictures that really came out are counted, not iterations, so a packet that yields
            // none does not raise the rate.
            ++nDecoded;
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    state.counters["fps"] = benchmark::Counter(double(nDecoded), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(packet.size());
}

}  // namespace

// The arguments are the architecture codes themselves, passed on to Info; the libavcodec row below
// uses 0 and 1 as a plain choice of codec.
BENCHMARK(BM_EngineLosslessFrame)->Arg(-16)->Arg(-4)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavcodecLosslessFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
