// The FFmpeg module: the media codec service's operations on libavformat,
// libavcodec, libswresample and libswscale. Loaded on first use (see
// media_codec.cpp); nothing else in the engine includes FFmpeg.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <emmintrin.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/video/media_codec_module.h"

namespace {

using Platform::MediaByteSource;
using Platform::MediaFrame;
using Platform::MediaPacket;
using Platform::MediaStreamInfo;
using Platform::MediaStreamKind;

// The service's unit of time: 1 second is 10,000,000 units and 1 ms is 10,000.
constexpr AVRational kTime100ns = {1, 10000000};
constexpr int kIOBufferSize = 32768;

// Owns the libav objects of one open file. The I/O context holds this object's address for its
// callbacks, so it lives on the heap and must not move. The callbacks are copied in, but the
// context they point to stays the caller's.
struct Container {
    MediaByteSource source{};
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVPacket* packet = nullptr;
    // 0 when the file gives no start time. ReadPacket and Receive subtract it and Seek adds it, so
    // callers see times counted from the start of the media.
    int64_t start = 0;  // AV_TIME_BASE units
    std::vector<MediaStreamInfo> streams;
};

// One codec with its converters. The container and stream are borrowed: Receive reads the start
// time and time base from them, so the container must still be open then. The codec, frame,
// converters and output buffer belong to the decoder.
struct Decoder {
    Container* container = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    MediaStreamInfo info{};
    uint32_t pictureFormat = 0;
    SwrContext* swr = nullptr;
    // This format, with the rate and layout below, describes the source that swr was built for.
    // ConvertAudio compares them with the incoming frame and rebuilds swr when one differs.
    int swrFormat = -1;
    int swrRate = 0;
    AVChannelLayout swrLayout{};
    SwsContext* sws = nullptr;
    // Holds the last converted sound or picture. The next conversion may overwrite or reallocate
    // it, which is why a frame's data does not outlast the next call.
    std::vector<uint8_t> output;
    // Where the picture of the current receive goes when it fits.
    uint8_t* target = nullptr;
    uint32_t capacity = 0;
};

// libavformat expects AVERROR_EOF at the end of the data, not 0, so the source's 0 is translated
// and a negative result becomes an I/O error. A short read, such as 100 bytes of 32,768 asked for,
// is passed on as it is.
int ReadCallback(void* opaque, uint8_t* buffer, int size) {
    auto* c = static_cast<Container*>(opaque);
    const int32_t n = c->source.read(c->source.context, buffer, size);
    if (n == 0) {
        return AVERROR_EOF;
    }
    return n < 0 ? AVERROR(EIO) : n;
}

int64_t SeekCallback(void* opaque, int64_t offset, int whence) {
    auto* c = static_cast<Container*>(opaque);
    // This request asks for the length and must not move the position, so it is answered before
    // any seek. The -1 tells libavformat that the length is not known.
    if ((whence & AVSEEK_SIZE) != 0) {
        return c->source.size != nullptr ? c->source.size(c->source.context) : -1;
    }
    if (c->source.seek == nullptr) {
        return -1;
    }
    int32_t origin = 0;
    // AVSEEK_FORCE is a flag added to the origin; left in, the value would match no case and the
    // seek would fail.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            origin = 0;
            break;
        case SEEK_CUR:
            origin = 1;
            break;
        case SEEK_END:
            origin = 2;
            break;
        default:
            return -1;
    }
    return c->source.seek(c->source.context, offset, origin);
}

// The unknown marker is tested first, so that it becomes kMediaNoTime instead of being scaled like
// a time. With a base of 1/90000, a value of 45,000 is half a second and gives 5,000,000.
int64_t To100ns(int64_t value, AVRational base) {
    if (value == AV_NOPTS_VALUE) {
        return Platform::kMediaNoTime;
    }
    return av_rescale_q(value, base, kTime100ns);
}

// A long name is cut to 31 characters and still ends with a zero; a null name becomes an empty
// string.
void CopyName(char (&to)[32], const char* from) {
    std::snprintf(to, sizeof to, "%s", from != nullptr ? from : "");
}

// Works from the stream's parameters without opening a decoder. So usable means that a decoder is
// registered and the caps hold; OpenDecoder can still fail for such a stream.
MediaStreamInfo Describe(AVStream* s, int index) {
    MediaStreamInfo info;
    info.index = index;
    const AVCodecParameters* par = s->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    CopyName(info.codec, avcodec_get_name(par->codec_id));
    if ((s->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
        return info;  // cover pictures are not a stream to play
    }
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        info.kind = MediaStreamKind::Audio;
        const int channels = par->ch_layout.nb_channels;
        info.sampleRate = par->sample_rate > 0 ? uint32_t(par->sample_rate) : 0;
        info.sourceChannels = channels > 0 ? uint32_t(channels) : 0;
        // Mono stays mono and any other count is delivered as stereo: 6 source channels give
        // sourceChannels 6 and channels 2. ConvertAudio builds its output layout from this value.
        info.channels = channels == 1 ? 1 : 2;
        info.usable = codec != nullptr && par->sample_rate > 0 &&
                      uint32_t(par->sample_rate) <= Platform::kMediaMaxSampleRate && channels > 0 &&
                      uint32_t(channels) <= Platform::kMediaMaxChannels;
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        info.kind = MediaStreamKind::Video;
        info.width = par->width > 0 ? uint32_t(par->width) : 0;
        info.height = par->height > 0 ? uint32_t(par->height) : 0;
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(par->format));
        // A pixel format without a descriptor, as when the format is not known yet, counts as YUV.
        info.yuv =
            desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0;
        if (s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0) {
            // The rate is inverted into the length of one frame: 25/1 gives 400,000 units, and
            // 30000/1001 gives 333,667 after rounding.
            info.frameDuration = av_rescale_q(1, av_inv_q(s->avg_frame_rate), kTime100ns);
        }
        info.usable = codec != nullptr && info.width > 0 && info.height > 0 &&
                      info.width <= Platform::kMediaMaxPictureSide &&
                      info.height <= Platform::kMediaMaxPictureSide;
    }
    return info;
}

// Takes a container at any stage of building, since OpenContainer also comes here on failure. The
// format context is closed before the I/O context it reads through. The buffer is freed through
// io->buffer because libavformat may have replaced the one first allocated, and avio_context_free
// does not free it.
void FreeContainer(Container* c) {
    if (c == nullptr) {
        return;
    }
    av_packet_free(&c->packet);
    avformat_close_input(&c->format);
    if (c->io != nullptr) {
        av_freep(&c->io->buffer);
        avio_context_free(&c->io);
    }
    delete c;
}

// Builds the container step by step; whatever is already stored in it is released by the fail
// helper, which also writes the reason. The error buffer is left untouched on success.
void* OpenContainer(const MediaByteSource* source, char* error, size_t errorSize) {
    auto fail = [&](const char* why, Container* c) -> void* {
        std::snprintf(error, errorSize, "%s", why);
        FreeContainer(c);
        return nullptr;
    };
    auto* c = new Container();
    c->source = *source;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
    if (buffer == nullptr) {
        return fail("out of memory", c);
    }
    c->io = avio_alloc_context(buffer, kIOBufferSize, 0, c, &ReadCallback, nullptr,
                               source->seek != nullptr ? &SeekCallback : nullptr);
    if (c->io == nullptr) {
        // Until the I/O context exists nothing in the container refers to the buffer, so
        // FreeContainer could not free it.
        av_free(buffer);
        return fail("out of memory", c);
    }
    // Without a seek callback libavformat is told that the source can only be read forward.
    c->io->seekable = source->seek != nullptr ? AVIO_SEEKABLE_NORMAL : 0;
    c->format = avformat_alloc_context();
    c->packet = av_packet_alloc();
    if (c->format == nullptr || c->packet == nullptr) {
        return fail("out of memory", c);
    }
    c->format->pb = c->io;
    // Makes avformat_close_input leave the I/O context alone; FreeContainer releases it
    // afterwards.
    c->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Probing is bounded: 5 MB of data, 5 seconds of media, 32 streams.
    c->format->probesize = 5 << 20;
    c->format->format_probesize = 1 << 20;
    c->format->max_analyze_duration = 5 * AV_TIME_BASE;
    c->format->max_streams = 32;
    c->format->fps_probe_size = 20;
    // A failed open frees the context but clears only the pointer it was given, here this local
    // copy. The container's own pointer has to be cleared as well, or FreeContainer would free the
    // context twice.
    AVFormatContext* format = c->format;
    if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0) {
        c->format = nullptr;  // freed by the failed open
        return fail("the data is not a media file that the codecs know", c);
    }
    c->format = format;
    // A failed analysis is accepted when some streams were found anyway. Those left without the
    // needed details, such as a picture size, come out of Describe as not usable.
    if (avformat_find_stream_info(c->format, nullptr) < 0 && c->format->nb_streams == 0) {
        return fail("no streams", c);
    }
    c->start = c->format->start_time != AV_NOPTS_VALUE ? c->format->start_time : 0;
    // Streams that cannot be played are listed too, so that a position in this list equals
    // libavformat's stream index. OpenDecoder and the packet's stream number rely on that.
    for (unsigned i = 0; i < c->format->nb_streams; ++i) {
        c->streams.push_back(Describe(c->format->streams[i], int(i)));
    }
    return c;
}

void CloseContainer(void* container) {
    FreeContainer(static_cast<Container*>(container));
}

uint32_t StreamCount(void* container) {
    return uint32_t(static_cast<Container*>(container)->streams.size());
}

// An index past the end gives a default entry, with index -1 and not usable.
void StreamInfo(void* container, uint32_t index, MediaStreamInfo* info) {
    auto* c = static_cast<Container*>(container);
    *info = index < c->streams.size() ? c->streams[index] : MediaStreamInfo();
}

int64_t Duration(void* container) {
    auto* c = static_cast<Container*>(container);
    // libavformat counts this in microseconds: 90,500,000 becomes 905,000,000. Unknown, zero and
    // negative lengths are all reported as 0.
    const int64_t d = c->format->duration;
    if (d == AV_NOPTS_VALUE || d <= 0) {
        return 0;
    }
    return av_rescale_q(d, AV_TIME_BASE_Q, kTime100ns);
}

// One AVPacket is reused for the whole container, so releasing it here ends the life of the data
// handed out by the previous call. The caller's packet is reset before reading, so at the end or
// on failure it holds stream -1 and null pointers.
int ReadPacket(void* container, MediaPacket* packet) {
    auto* c = static_cast<Container*>(container);
    av_packet_unref(c->packet);
    *packet = MediaPacket();
    const int r = av_read_frame(c->format, c->packet);
    if (r == AVERROR_EOF) {
        return 0;
    }
    if (r < 0) {
        return -1;
    }
    AVStream* s = c->format->streams[c->packet->stream_index];
    packet->stream = c->packet->stream_index;
    packet->data = c->packet->data;
    packet->size = uint32_t(c->packet->size);
    // The decoding time stands in when there is no presentation time. Example: 216,000 at a base
    // of 1/90000 is 24,000,000 units; with a start time of 1,400,000 microseconds, 14,000,000 is
    // taken off, which leaves 10,000,000, or 1 second into the media.
    const int64_t ts = c->packet->pts != AV_NOPTS_VALUE ? c->packet->pts : c->packet->dts;
    packet->time = To100ns(ts, s->time_base);
    if (packet->time != Platform::kMediaNoTime) {
        packet->time -= av_rescale_q(c->start, AV_TIME_BASE_Q, kTime100ns);
    }
    packet->duration = c->packet->duration > 0 ? To100ns(c->packet->duration, s->time_base) : 0;
    packet->keyFrame = (c->packet->flags & AV_PKT_FLAG_KEY) != 0;
    // Borrowed, not copied: Send reads the packet through this pointer, so it has to be called
    // before the next ReadPacket.
    packet->handle = c->packet;
    return 1;
}

// Reverses the time shift of ReadPacket: 10,000,000 units become 1,000,000 microseconds, and a
// start time of 1,400,000 makes the target 2,400,000. Negative times count as 0. Open decoders are
// not touched, so each needs a Flush before it gets packets from the new position.
int Seek(void* container, int64_t time) {
    auto* c = static_cast<Container*>(container);
    if (time < 0) {
        time = 0;
    }
    const int64_t ts = av_rescale_q(time, kTime100ns, AV_TIME_BASE_Q) + c->start;
    // Stream -1 lets libavformat choose the stream and makes it take the target in AV_TIME_BASE
    // units.
    if (av_seek_frame(c->format, -1, ts, AVSEEK_FLAG_BACKWARD) >= 0) {
        return 0;
    }
    // The second attempt uses the newer seek call, with the target as upper bound and no lower
    // one, so a position after the target is still not accepted.
    return avformat_seek_file(c->format, -1, INT64_MIN, ts, ts, 0) >= 0 ? 0 : -1;
}

// Also takes a half-built decoder from OpenDecoder: the FFmpeg release functions used here accept
// members that are still null.
void CloseDecoder(void* decoder) {
    auto* d = static_cast<Decoder*>(decoder);
    if (d == nullptr) {
        return;
    }
    swr_free(&d->swr);
    av_channel_layout_uninit(&d->swrLayout);
    sws_freeContext(d->sws);
    av_frame_free(&d->frame);
    avcodec_free_context(&d->codec);
    delete d;
}

void* OpenDecoder(void* container, int32_t stream, uint32_t pictureFormat) {
    auto* c = static_cast<Container*>(container);
    if (stream < 0 || size_t(stream) >= c->streams.size() || !c->streams[size_t(stream)].usable) {
        return nullptr;
    }
    auto* d = new Decoder();
    d->container = c;
    d->stream = c->format->streams[stream];
    // This copy fixes what the caller was told. Later frames are held to its picture size or
    // sample rate, and sound is mixed to its channel count.
    d->info = c->streams[size_t(stream)];
    d->pictureFormat = pictureFormat;
    const AVCodec* codec = avcodec_find_decoder(d->stream->codecpar->codec_id);
    d->codec = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    d->frame = av_frame_alloc();
    // Both allocations are checked together, since CloseDecoder can release either one alone.
    if (d->codec == nullptr || d->frame == nullptr ||
        avcodec_parameters_to_context(d->codec, d->stream->codecpar) < 0) {
        CloseDecoder(d);
        return nullptr;
    }
    // Packet times reach the codec in the stream's own unit, and it must know that unit to adjust
    // them, for instance when it trims samples.
    d->codec->pkt_timebase = d->stream->time_base;
    // With one thread the codec adds no frame-threading delay between packets and pictures.
    d->codec->thread_count = 1;
    // This limits the area to 67,108,864 pixels, not the sides: 16,384 by 4,096 has the same area.
    // The sides are held by Describe and by the size check in ConvertPicture.
    d->codec->max_pixels = int64_t(Platform::kMediaMaxPictureSide) * Platform::kMediaMaxPictureSide;
    if (avcodec_open2(d->codec, codec, nullptr) < 0) {
        CloseDecoder(d);
        return nullptr;
    }
    return d;
}

// On 1 the packet was not taken: call Receive until it returns 0, then send the same packet again.
// Bad data returns 0 like a taken packet, so that one damaged packet does not end playback.
int Send(void* decoder, const MediaPacket* packet) {
    auto* d = static_cast<Decoder*>(decoder);
    const int r = avcodec_send_packet(
        d->codec, packet != nullptr ? static_cast<AVPacket*>(packet->handle) : nullptr);
    if (r == AVERROR(EAGAIN)) {
        return 1;
    }
    if (r == AVERROR(ENOMEM)) {
        return -1;
    }
    return 0;  // taken, or bad data that the decoder skipped
}

// Turns the decoded frame into interleaved 16-bit samples in the output buffer. Returns 1 with
// data and 0 when the frame gives none, in which case Receive goes on to the next frame.
int ConvertAudio(Decoder* d, MediaFrame* out) {
    AVFrame* f = d->frame;
    const int channels = f->ch_layout.nb_channels;
    // The rate must be the one listed for the stream. The resampler is set up with equal rates on
    // both sides, so it changes only the sample format and the channels.
    if (channels <= 0 || uint32_t(channels) > Platform::kMediaMaxChannels ||
        f->sample_rate != int(d->info.sampleRate) || f->nb_samples <= 0) {
        return 0;
    }
    if (d->swr == nullptr || d->swrFormat != f->format || d->swrRate != f->sample_rate ||
        av_channel_layout_compare(&d->swrLayout, &f->ch_layout) != 0) {
        swr_free(&d->swr);
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, int(d->info.channels));
        AVChannelLayout inLayout;
        // A layout that gives only a count says nothing about speaker positions, which mixing down
        // needs. FFmpeg's default layout for that count is used instead.
        if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&inLayout, channels);
        } else if (av_channel_layout_copy(&inLayout, &f->ch_layout) < 0) {
            return 0;
        }
        const int r =
            swr_alloc_set_opts2(&d->swr, &outLayout, AV_SAMPLE_FMT_S16, f->sample_rate, &inLayout,
                                AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (r < 0 || swr_init(d->swr) < 0) {
            swr_free(&d->swr);
            return 0;
        }
        d->swrFormat = f->format;
        d->swrRate = f->sample_rate;
        av_channel_layout_uninit(&d->swrLayout);
        // Keeps the frame's own layout, not the default that may have replaced it, so the next
        // frame with the same layout compares equal and swr is not rebuilt.
        av_channel_layout_copy(&d->swrLayout, &f->ch_layout);
    }
    // An upper bound that includes samples still held inside swr. Room for 1,024 stereo frames is
    // 1,024 * 2 * 2 = 4,096 bytes; the true count comes from swr_convert.
    const int capacity = swr_get_out_samples(d->swr, f->nb_samples);
    if (capacity <= 0) {
        return 0;
    }
    d->output.resize(size_t(capacity) * d->info.channels * 2);
    uint8_t* target = d->output.data();
    const int n = swr_convert(d->swr, &target, capacity,
                              const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n <= 0) {
        return 0;
    }
    out->data = d->output.data();
    out->frames = uint32_t(n);
    out->bytes = uint32_t(n) * d->info.channels * 2;
    return 1;
}

// 4:2:0 pictures to YUY2 at the same size, as libswscale's bilinear
// conversion gives them (the pictures of the graph follow that conversion):
// luma is copied; the chroma of output row y comes from the chroma rows about
// it: row 0 from chroma row 0, an odd row from the chroma row above it
// ((y - 1) / 2), an even row from the mean of chroma rows y / 2 - 1 and
// y / 2 rounded down, and the last two rows from the mean of the last two
// chroma rows rounded up. Only even sizes of 8 rows or more take this form;
// MediaYuy2Matches checks it against libswscale once, and where that build
// converts otherwise, libswscale does the work.
struct MediaYuy2Rows {
    int32_t first, second;
    bool bRound;
};

// With a height of 16 there are 8 chroma rows: output row 5 takes row 2, row 6 the mean of rows 2
// and 3 rounded down, and rows 14 and 15 the mean of rows 6 and 7 rounded up. The test for the
// last two rows must precede the odd test, or row 15 would take row 7 alone.
MediaYuy2Rows MediaYuy2ChromaRows(int32_t y, int32_t height) {
    const int32_t nChroma = height / 2;
    if (y == 0) {
        return {0, 0, false};
    }
    if (y >= height - 2) {
        return {nChroma - 2, nChroma - 1, true};
    }
    if ((y & 1) != 0) {
        return {(y - 1) / 2, (y - 1) / 2, false};
    }
    return {y / 2 - 1, y / 2, false};
}

bool MediaYuy2Applies(const AVFrame* f) {
    return f->format == AV_PIX_FMT_YUV420P && f->width > 0 && f->height >= 8 &&
           (f->width & 1) == 0 && (f->height & 1) == 0;
}

// The mean of two chroma bytes, rounded up or down, 16 at a time.
inline __m128i MediaYuy2Mean(__m128i a, __m128i b, bool bRound) {
    // _mm_avg_epu8 rounds up, and the result is one too high for rounding down exactly when the
    // sum is odd, which the lowest bit of a ^ b shows. For 10 and 13 it gives 12, corrected to 11;
    // for 10 and 12 it gives 11, which stays.
    const __m128i up = _mm_avg_epu8(a, b);
    return bRound ? up : _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Writes one output row in the byte order Y0 U Y1 V. One vector step takes 32 luma and 16 bytes of
// each chroma row and writes 64 bytes. It runs only while 16 whole pairs remain, so nothing is
// read or written past the row, which matters when the destination is the caller's buffer.
void MediaYuy2Row(uint8_t* d, const uint8_t* y, const uint8_t* u0, const uint8_t* u1,
                  const uint8_t* v0, const uint8_t* v1, bool bRound, int32_t nPairs) {
    int32_t i = 0;
    for (; i + 16 <= nPairs; i += 16) {
        const __m128i u =
            MediaYuy2Mean(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u0 + i)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(u1 + i)), bRound);
        const __m128i v =
            MediaYuy2Mean(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v0 + i)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(v1 + i)), bRound);
        // U and V are interleaved first; interleaving luma with that result then puts U after even
        // pixels and V after odd ones.
        const __m128i uvLo = _mm_unpacklo_epi8(u, v), uvHi = _mm_unpackhi_epi8(u, v);
        const __m128i yLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
        const __m128i yHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i + 16));
        auto* p = reinterpret_cast<__m128i*>(d + 4 * i);
        _mm_storeu_si128(p, _mm_unpacklo_epi8(yLo, uvLo));
        _mm_storeu_si128(p + 1, _mm_unpackhi_epi8(yLo, uvLo));
        _mm_storeu_si128(p + 2, _mm_unpacklo_epi8(yHi, uvHi));
        _mm_storeu_si128(p + 3, _mm_unpackhi_epi8(yHi, uvHi));
    }
    const int r = bRound ? 1 : 0;
    // Finishes the pairs left over with the same rounding as the vector loop: a width of 38 has 19
    // pairs, of which 16 go through the vectors and 3 through here.
    for (; i < nPairs; ++i) {
        d[4 * i] = y[2 * i];
        d[4 * i + 1] = uint8_t((u0[i] + u1[i] + r) >> 1);
        d[4 * i + 2] = y[2 * i + 1];
        d[4 * i + 3] = uint8_t((v0[i] + v1[i] + r) >> 1);
    }
}

void MediaYuy2Convert(const AVFrame* f, uint8_t* pDst, uint32_t stride) {
    const int32_t nPairs = f->width / 2;
    for (int32_t y = 0; y < f->height; ++y) {
        const MediaYuy2Rows rows = MediaYuy2ChromaRows(y, f->height);
        // Row offsets are signed and use each plane's own linesize, which in FFmpeg may be wider
        // than the picture or negative.
        const ptrdiff_t c0 = ptrdiff_t(rows.first) * f->linesize[1];
        const ptrdiff_t c1 = ptrdiff_t(rows.second) * f->linesize[1];
        const ptrdiff_t k0 = ptrdiff_t(rows.first) * f->linesize[2];
        const ptrdiff_t k1 = ptrdiff_t(rows.second) * f->linesize[2];
        MediaYuy2Row(pDst + ptrdiff_t(y) * stride, f->data[0] + ptrdiff_t(y) * f->linesize[0],
                     f->data[1] + c0, f->data[1] + c1, f->data[2] + k0, f->data[2] + k1,
                     rows.bRound, nPairs);
    }
}

// Whether this libswscale converts as MediaYuy2Convert does: a few patterned
// pictures through both, once.
bool MediaYuy2Matches() {
    // The local static runs the test once, and threads that arrive meanwhile wait for it. A failed
    // allocation also counts as no match and stays so for the process; pictures then go through
    // libswscale.
    static const bool bMatches = [] {
        // The sizes cover the different paths: 32 pairs use vectors only, 19 pairs also need the
        // scalar tail, and 8 rows is the smallest height MediaYuy2Applies lets through.
        const int sizes[][2] = {{64, 16}, {38, 10}, {96, 8}};
        uint32_t seed = 0x2545F491u;
        for (const auto& size : sizes) {
            AVFrame* f = av_frame_alloc();
            if (f == nullptr) {
                return false;
            }
            f->format = AV_PIX_FMT_YUV420P;
            f->width = size[0];
            f->height = size[1];
            bool bSame = av_frame_get_buffer(f, 0) >= 0;
            for (int plane = 0; plane < 3 && bSame; ++plane) {
                const int w = plane == 0 ? f->width : f->width / 2;
                const int h = plane == 0 ? f->height : f->height / 2;
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        // The seed is fixed, so the pattern is the same in each run. The top byte
                        // is used because the low bits of such a generator repeat after a short
                        // period.
                        seed = seed * 1664525u + 1013904223u;
                        f->data[plane][ptrdiff_t(y) * f->linesize[plane] + x] = uint8_t(seed >> 24);
                    }
                }
            }
            const uint32_t stride = uint32_t(f->width) * 2;
            std::vector<uint8_t> theirs(size_t(stride) * size_t(f->height) + 64);
            std::vector<uint8_t> ours(theirs.size());
            SwsContext* sws =
                bSame ? sws_getContext(f->width, f->height, AV_PIX_FMT_YUV420P, f->width, f->height,
                                       AV_PIX_FMT_YUYV422, SWS_BILINEAR, nullptr, nullptr, nullptr)
                      : nullptr;
            uint8_t* planes[4] = {theirs.data(), nullptr, nullptr, nullptr};
            int strides[4] = {int(stride), 0, 0, 0};
            bSame = sws != nullptr && sws_scale(sws, f->data, f->linesize, 0, f->height, planes,
                                                strides) == f->height;
            if (bSame) {
                MediaYuy2Convert(f, ours.data(), stride);
                bSame = std::memcmp(ours.data(), theirs.data(), size_t(stride) * f->height) == 0;
            }
            sws_freeContext(sws);
            av_frame_free(&f);
            if (!bSame) {
                return false;
            }
        }
        return true;
    }();
    return bMatches;
}

// Pictures in RGB follow the stream's own colours: its matrix (BT.601,
// BT.709, ...) and its range (limited 16-235 or full 0-255), as the frame or
// else the stream tells them; unspecified is BT.601 and limited range (the
// full-range "J" formats are full), as FFmpeg's own conversion takes them.
// Without this libswscale takes every YUV picture as limited-range BT.601.
void MediaSetPictureColours(Decoder* d, const AVFrame* f) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0 ||
        desc->nb_components < 3) {
        return;  // RGB, palette and grey pictures have no matrix
    }
    const AVColorSpace space =
        f->colorspace != AVCOL_SPC_UNSPECIFIED ? f->colorspace : d->codec->colorspace;
    const AVColorRange range =
        f->color_range != AVCOL_RANGE_UNSPECIFIED ? f->color_range : d->codec->color_range;
    const AVPixelFormat format = AVPixelFormat(f->format);
    const bool bFull = range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                       format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
                       format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
    int* pInverse = nullptr;
    int* pTable = nullptr;
    int nSourceFull = 0, nTargetFull = 0, nBrightness = 0, nContrast = 0, nSaturation = 0;
    // Reads the current settings so that the target range, brightness, contrast and saturation can
    // be handed back unchanged. A context that does not report them is left as it is.
    if (sws_getColorspaceDetails(d->sws, &pInverse, &nSourceFull, &pTable, &nTargetFull,
                                 &nBrightness, &nContrast, &nSaturation) < 0) {
        return;
    }
    // sws_getCoefficients takes BT.601 for what it does not know. The
    // context (new or cached) is set again only when its details differ.
    const int* pWanted = sws_getCoefficients(int(space));
    if (pInverse != nullptr && std::memcmp(pInverse, pWanted, 4 * sizeof(int)) == 0 &&
        (nSourceFull != 0) == bFull) {
        return;
    }
    sws_setColorspaceDetails(d->sws, pWanted, bFull ? 1 : 0, pTable, nTargetFull, nBrightness,
                             nContrast, nSaturation);
}

int ConvertPicture(Decoder* d, MediaFrame* out) {
    AVFrame* f = d->frame;
    // A picture of another size is skipped, so the caller's buffers and stride stay right for the
    // whole stream.
    if (f->width != int(d->info.width) || f->height != int(d->info.height)) {
        return 0;
    }
    const bool yuy2 = d->pictureFormat == uint32_t(Platform::MediaPictureFormat::YUY2);
    const AVPixelFormat target = yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR0;
    // Two YUY2 pixels share their chroma, so an odd width is rounded up: 5 pixels take 12 bytes,
    // against 20 in 32-bit RGB. The largest picture, 8,192 * 8,192 * 4 = 268,435,456 bytes, still
    // fits in 32 bits.
    const uint32_t stride = yuy2 ? ((d->info.width + 1) & ~1u) * 2 : d->info.width * 4;
    if (yuy2 && MediaYuy2Applies(f) && MediaYuy2Matches()) {
        const uint32_t bytes = stride * d->info.height;
        uint8_t* pTo = d->target;
        // A missing or too small target falls back to the decoder's buffer. Only this direct path
        // looks at the target; the libswscale path below fills the decoder's buffer in any case,
        // so callers have to go by the data pointer they get back.
        if (pTo == nullptr || d->capacity < bytes) {
            d->output.resize(bytes);
            pTo = d->output.data();
        }
        MediaYuy2Convert(f, pTo, stride);
        out->data = pTo;
        out->bytes = stride * d->info.height;
        out->frames = 1;
        out->width = d->info.width;
        out->height = d->info.height;
        out->stride = stride;
        return 1;
    }
    // The context is reused while size and formats stay the same and replaced when they change,
    // since a stream may switch its pixel format midway.
    d->sws = sws_getCachedContext(d->sws, f->width, f->height, AVPixelFormat(f->format), f->width,
                                  f->height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (d->sws == nullptr) {
        return 0;
    }
    if (!yuy2) {
        MediaSetPictureColours(d, f);
    }
    // Rows are padded for the converter's wide stores, then handed out
    // at the stride above.
    d->output.resize(size_t(stride) * d->info.height + 64);
    uint8_t* planes[4] = {d->output.data(), nullptr, nullptr, nullptr};
    int strides[4] = {int(stride), 0, 0, 0};
    if (sws_scale(d->sws, f->data, f->linesize, 0, f->height, planes, strides) != f->height) {
        return 0;
    }
    out->data = d->output.data();
    out->bytes = stride * d->info.height;
    out->frames = 1;
    out->width = d->info.width;
    out->height = d->info.height;
    out->stride = stride;
    return 1;
}

// Pulls frames from the codec until one converts, so a skipped frame does not show to the caller
// as a lack of data. Draining ends with the same 0 as a codec that wants more packets; the caller
// tells them apart by whether it has sent the null packet.
int Receive(void* decoder, MediaFrame* out) {
    auto* d = static_cast<Decoder*>(decoder);
    *out = MediaFrame();
    for (;;) {
        const int r = avcodec_receive_frame(d->codec, d->frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return 0;
        }
        if (r == AVERROR(ENOMEM)) {
            return -1;
        }
        // Other decoding errors are reported as a need for the next packet, so damaged data is
        // passed over.
        if (r < 0) {
            return 0;
        }
        // FFmpeg's best estimate also covers frames whose own time is missing or out of order.
        int64_t ts = d->frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) {
            ts = d->frame->pts;
        }
        out->time = To100ns(ts, d->stream->time_base);
        if (out->time != Platform::kMediaNoTime) {
            out->time -= av_rescale_q(d->container->start, AV_TIME_BASE_Q, kTime100ns);
        }
        const int got =
            d->info.kind == MediaStreamKind::Audio ? ConvertAudio(d, out) : ConvertPicture(d, out);
        // The frame can be released because the converters have already copied its contents to the
        // output buffer or the target.
        av_frame_unref(d->frame);
        if (got == 1) {
            return 1;
        }
        // A frame outside the caps or the negotiated form is skipped.
    }
}

// The target is set only for the length of this call, so a later plain Receive cannot write into a
// buffer that the caller may have freed.
int ReceiveInto(void* decoder, MediaFrame* out, uint8_t* target, uint32_t capacity) {
    auto* d = static_cast<Decoder*>(decoder);
    d->target = target;
    d->capacity = capacity;
    const int r = Receive(decoder, out);
    d->target = nullptr;
    d->capacity = 0;
    return r;
}

// Call after Seek, and also to use the decoder again once it has been drained. Freeing swr drops
// the samples it still holds from the old position; ConvertAudio builds a new one for the next
// frame.
void Flush(void* decoder) {
    auto* d = static_cast<Decoder*>(decoder);
    avcodec_flush_buffers(d->codec);
    if (d->swr != nullptr) {
        swr_free(&d->swr);
        d->swrFormat = -1;
    }
}

// Filled by position, so the order must match the declaration of MediaCodecFunctions. Entries of
// the same type, such as CloseContainer, CloseDecoder and Flush, could be swapped without a
// compile error.
const Platform::MediaCodecFunctions kFunctions = {
    Platform::kMediaCodecModuleVersion,
    sizeof(Platform::MediaCodecFunctions),
    &OpenContainer,
    &CloseContainer,
    &StreamCount,
    &StreamInfo,
    &Duration,
    &ReadPacket,
    &Seek,
    &OpenDecoder,
    &CloseDecoder,
    &Send,
    &Receive,
    &Flush,
    &ReceiveInto,
};

}  // namespace

// The module's entry point, exported with C linkage so that it can be found by name. The
// allocation cap and the silenced log are FFmpeg settings for the whole process; they are made
// once and are in place before the caller has the table. Another version gets null, which
// media_codec.cpp reports as a failure.
extern "C" __attribute__((visibility("default"))) const Platform::MediaCodecFunctions*
qgxPlatformMediaCodecFunctions(uint32_t version) {
    static std::once_flag once;
    std::call_once(once, [] {
        av_max_alloc(size_t(Platform::kMediaMaxAllocation));
        av_log_set_level(AV_LOG_QUIET);
    });
    return version == Platform::kMediaCodecModuleVersion ? &kFunctions : nullptr;
}
