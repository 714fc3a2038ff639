// The media codec service: containers and codecs of outside media files.
// A container is opened from read and seek callbacks (so it reads from any
// byte source the caller has), lists its streams, hands out packets and
// seeks; a stream decoder turns one stream's packets into 16-bit PCM or
// into pictures in YUY2 or 32-bit RGB.
//
// The codecs are FFmpeg's, loaded with the module libqgx_platform_ffmpeg.so
// when media is first opened, so that a program that never plays media does
// not load them. Hostile files are held within caps: allocations of at most
// 512 MiB, bounded probing, pictures of at most 8,192 pixels a side, at most
// 8 channels and 384 kHz. Streams outside the caps are not listed as usable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

// Caps of the media codec service.
constexpr uint32_t kMediaMaxPictureSide = 8192;
constexpr uint32_t kMediaMaxChannels = 8;
constexpr uint32_t kMediaMaxSampleRate = 384000;
constexpr uint64_t kMediaMaxAllocation = 512ull << 20;

// Where a container reads its bytes. Read returns the bytes placed (0 at the
// end, negative on failure); Seek takes an origin 0 (start), 1 (current) or
// 2 (end) and returns the new position, or negative on failure; Size returns
// the length of the data, or negative when unknown.
struct MediaByteSource {
    void* context = nullptr;
    int32_t (*read)(void* context, uint8_t* buffer, int32_t size) = nullptr;
    int64_t (*seek)(void* context, int64_t offset, int32_t origin) = nullptr;
    int64_t (*size)(void* context) = nullptr;
};

enum class MediaStreamKind : uint32_t { Other = 0, Audio = 1, Video = 2 };

enum class MediaPictureFormat : uint32_t { YUY2 = 0, RGB32 = 1 };

struct MediaStreamInfo {
    int32_t index = -1;
    MediaStreamKind kind = MediaStreamKind::Other;
    // Within the caps and a decoder is there.
    bool usable = false;
    // Video: picture size, and whether the source is YUV (so that YUY2 is
    // offered as well as RGB32).
    uint32_t width = 0;
    uint32_t height = 0;
    bool yuv = false;
    // 100-ns units per frame, 0 when unknown.
    int64_t frameDuration = 0;
    // Audio: rate and the channels the decoder delivers (at most 2: more are
    // mixed down to stereo).
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t sourceChannels = 0;
    // Codec name, for diagnostics.
    char codec[32] = {};
};

// A packet read from a container: the data stays valid until the next
// ReadPacket of the same container. Times are in 100-ns units from the start
// of the media (kMediaNoTime when unknown).
constexpr int64_t kMediaNoTime = INT64_MIN;

struct MediaPacket {
    int32_t stream = -1;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    int64_t time = kMediaNoTime;
    int64_t duration = 0;
    bool keyFrame = false;
    // Opaque: the module's packet.
    void* handle = nullptr;
};

// A decoded frame. Audio: interleaved 16-bit PCM, `frames` sample frames.
// Video: one picture in the asked format, `stride` bytes a row, top row
// first. The data stays valid until the next call on the decoder.
struct MediaFrame {
    const uint8_t* data = nullptr;
    uint32_t bytes = 0;
    uint32_t frames = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    int64_t time = kMediaNoTime;
};

struct MediaCodecFunctions;

class MediaStreamDecoder;

class MediaContainer {
public:
    // Opens a container whose bytes come from `source` (the callbacks must
    // stay valid while the container lives). Null with the reason in
    // `error` when the codec module cannot be loaded or the data is not a
    // container the codecs know.
    static std::unique_ptr<MediaContainer> Open(const MediaByteSource& source,
                                                std::string* error = nullptr);
    ~MediaContainer();
    MediaContainer(const MediaContainer&) = delete;
    MediaContainer& operator=(const MediaContainer&) = delete;

    const std::vector<MediaStreamInfo>& Streams() const { return m_streams; }
    // The length in 100-ns units, 0 when unknown.
    int64_t Duration() const;
    // The next packet: 1, 0 at the end, -1 on failure.
    int ReadPacket(MediaPacket& packet);
    // Seeks to the key frame at or before `time` (100-ns units). 0 or -1.
    int Seek(int64_t time);

    // A decoder of stream `index` (a usable one) delivering pictures in
    // `format` (video only): RGB32 converted with the stream's own matrix
    // and range (BT.601 and limited range when it names none), YUY2 the
    // stream's samples as they are. Null when it cannot be opened.
    std::unique_ptr<MediaStreamDecoder> OpenDecoder(
        int32_t index, MediaPictureFormat format = MediaPictureFormat::YUY2);

    // Whether the codec module can be loaded; `error` says why not.
    static bool IsAvailable(std::string* error = nullptr);

private:
    friend class MediaStreamDecoder;
    MediaContainer() = default;
    const MediaCodecFunctions* m_pFunctions = nullptr;
    void* m_pHandle = nullptr;
    std::vector<MediaStreamInfo> m_streams;
};

class MediaStreamDecoder {
public:
    ~MediaStreamDecoder();
    MediaStreamDecoder(const MediaStreamDecoder&) = delete;
    MediaStreamDecoder& operator=(const MediaStreamDecoder&) = delete;

    // Hands a packet to the decoder (null: the end of the stream, to drain
    // it). 0 taken, 1 full (receive frames first), -1 failure.
    int Send(const MediaPacket* packet);
    // The next decoded frame: 1, 0 when the decoder needs a packet (or has
    // drained), -1 on failure. Frames outside the caps, or whose picture
    // size differs from the stream's, are skipped.
    int Receive(MediaFrame& frame);
    // As Receive, with a picture written straight to pTarget (nCapacity
    // bytes, at the frame's stride) when it fits there; frame.data then
    // points to pTarget. Sound, and pictures that do not fit, stay in the
    // decoder's own buffer.
    int Receive(MediaFrame& frame, uint8_t* pTarget, uint32_t nCapacity);
    // Forgets everything buffered (after a seek).
    void Flush();

private:
    friend class MediaContainer;
    MediaStreamDecoder() = default;
    const MediaCodecFunctions* m_pFunctions = nullptr;
    void* m_pHandle = nullptr;
};

}  // namespace Platform
