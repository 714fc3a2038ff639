// The media codec service's YUY2 pictures against ffmpeg's own decode of the
// same movies to yuyv422 with bilinear scaling (the graph's pictures follow
// that conversion), every frame bit for bit: sizes the service converts
// itself (4:2:0, even, 8 rows or more) and pictures left to libswscale
// (fewer rows, 4:2:2, 4:4:4 of odd size), from MPEG-4, H.264 and FFV1; into the decoder's buffer
// and straight into the caller's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/media/graph/media_test_support.h"
#include "platform/video/media_codec.h"
#include "support/temp_directory.h"

namespace {

// Each case has ffmpeg encode a ten-frame movie and decode it to raw yuyv422, then decodes the
// same movie through MediaContainer and compares picture by picture, by index. The container reads
// through three callbacks whose context is this struct. They share the one position of its FILE,
// so the file must stay open until the decoder and the container are gone.
struct Yuy2TestFile {
    std::FILE* f = nullptr;
};

// Gives back the bytes really read: fewer than asked for near the end of the file, and 0 at it.
int32_t Yuy2TestRead(void* context, uint8_t* buffer, int32_t size) {
    return int32_t(std::fread(buffer, 1, size_t(size), static_cast<Yuy2TestFile*>(context)->f));
}

int64_t Yuy2TestSeek(void* context, int64_t offset, int32_t origin) {
    std::FILE* f = static_cast<Yuy2TestFile*>(context)->f;
    // An origin of 0 counts from the start and 1 from the current position; other values count
    // from the end.
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    if (std::fseek(f, long(offset), whence) != 0) {
        return -1;
    }
    // The result is the new position from the start of the file, not the 0 with which fseek
    // reports success.
    return std::ftell(f);
}

// Measures by moving to the end, then puts the position back, because the next read goes on from
// it.
int64_t Yuy2TestSize(void* context) {
    std::FILE* f = static_cast<Yuy2TestFile*>(context)->f;
    const long at = std::ftell(f);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, at, SEEK_SET);
    return size;
}

TEST(MediaCodecYuy2, EveryFrameIsFfmpegsOwnBilinearDecode) {
    if (!qgx_test::HaveMediaTools()) {
        GTEST_SKIP() << "ffmpeg or the media codec module is missing";
    }
    struct Case {
        int width, height;
        const char* codec;
        const char* pixels;
        const char* name;
    };
    // 66x8 sits on the 8-row limit and 64x6 just under it. 34x18 and 66x8 are even but have chroma
    // planes of odd width (17x9 and 33x4), where chroma has a last column without a partner.
    const Case cases[] = {
        {160, 120, "mpeg4", "yuv420p", "a.avi"}, {66, 8, "mpeg4", "yuv420p", "b.avi"},
        {64, 6, "mpeg4", "yuv420p", "c.avi"},    {38, 4, "mpeg4", "yuv420p", "d.avi"},
        {34, 18, "libx264", "yuv420p", "e.mp4"}, {320, 240, "libx264", "yuv420p", "f.mp4"},
        {2, 2, "mpeg4", "yuv420p", "g.avi"},     {64, 48, "libx264", "yuv422p", "h.mkv"},
        {35, 17, "ffv1", "yuv444p", "i.mkv"},
    };
    qgx_test::TempDirectory dir;
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const std::string movie = dir / c.name;
        // testsrc2 makes even sizes only: odd ones are cut from the next even.
        const std::string lavfi =
            "testsrc2=size=" + std::to_string((c.width + 1) & ~1) + "x" +
            std::to_string((c.height + 1) & ~1) + ":rate=25:duration=0.4,format=" + c.pixels +
            ",crop=" + std::to_string(c.width) + ":" + std::to_string(c.height) + ":0:0";
        if (!qgx_test::RunTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                "-i", lavfi, "-c:v", c.codec, "-pix_fmt", c.pixels, movie})) {
            continue;  // an encoder this ffmpeg lacks
        }
        const std::string raw = movie + ".yuyv";
        // Passthrough keeps ffmpeg from repeating or dropping frames to even out the rate, which
        // would shift each later picture against the decoder's.
        ASSERT_TRUE(qgx_test::RunTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                       movie, "-fps_mode", "passthrough", "-sws_flags", "bilinear",
                                       "-pix_fmt", "yuyv422", "-f", "rawvideo", raw}))
            << size;
        std::ifstream in(raw, std::ios::binary);
        const std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        // YUY2 packs two pixels into four bytes, so an odd width takes a whole pair at its end: 35
        // pixels need 72 bytes a row, and 17 rows 1224 bytes.
        const size_t stride = size_t((c.width + 1) & ~1) * 2;
        const size_t picture = stride * size_t(c.height);
        ASSERT_GT(want.size(), 0u) << size;
        ASSERT_EQ(want.size() % picture, 0u) << size;

        Yuy2TestFile file{std::fopen(movie.c_str(), "rb")};
        ASSERT_NE(file.f, nullptr);
        Platform::MediaByteSource source;
        source.context = &file;
        source.read = Yuy2TestRead;
        source.seek = Yuy2TestSeek;
        source.size = Yuy2TestSize;
        std::unique_ptr<Platform::MediaContainer> container =
            Platform::MediaContainer::Open(source);
        ASSERT_NE(container, nullptr) << size;
        int32_t video = -1;
        Platform::MediaStreamInfo videoInfo;
        for (const Platform::MediaStreamInfo& info : container->Streams()) {
            if (info.kind == Platform::MediaStreamKind::Video && info.usable) {
                video = info.index;
                videoInfo = info;
            }
        }
        ASSERT_GE(video, 0) << size;
        ASSERT_EQ(videoInfo.width, uint32_t(c.width)) << size;
        ASSERT_EQ(videoInfo.height, uint32_t(c.height)) << size;
        std::unique_ptr<Platform::MediaStreamDecoder> decoder =
            container->OpenDecoder(video, Platform::MediaPictureFormat::YUY2);
        ASSERT_NE(decoder, nullptr) << size;
        // Frames in turn into the decoder's buffer and straight into one of
        // the caller's, which the service's own sizes are written to.
        const bool bOwn = std::string(c.pixels) == "yuv420p" && c.width % 2 == 0 &&
                          c.height % 2 == 0 && c.height >= 8;
        std::vector<uint8_t> target(picture);
        size_t nFrames = 0, nDiffer = 0, nIntoTarget = 0;
        auto take = [&] {
            Platform::MediaFrame frame;
            // The parity is looked at again for each frame, as nFrames grows in the body: frames
            // 0, 2, 4 use the decoder's buffer and 1, 3, 5 are offered the target.
            while ((nFrames % 2 == 0
                        ? decoder->Receive(frame)
                        : decoder->Receive(frame, target.data(), uint32_t(target.size()))) == 1) {
                ASSERT_EQ(frame.stride, stride);
                ASSERT_EQ(frame.bytes, picture);
                // Adds 1 when the picture really lies in the target; being offered the target does
                // not mean that it was used.
                nIntoTarget += frame.data == target.data();
                // A frame beyond the end of ffmpeg's output is not compared here; it shows up in
                // the frame count at the end.
                const size_t at = nFrames * picture;
                if (at + picture <= want.size() &&
                    std::memcmp(frame.data, want.data() + at, picture) != 0) {
                    ++nDiffer;
                }
                ++nFrames;
            }
        };
        Platform::MediaPacket packet;
        while (container->ReadPacket(packet) == 1) {
            if (packet.stream == video) {
                // A result of 1 means the packet has to be sent again once pictures have been
                // taken out, so the same packet is repeated until it goes in.
                while (decoder->Send(&packet) == 1) {
                    take();
                }
                take();
            }
        }
        // The null packet marks the end of the stream and brings out frames still held back, such
        // as reordered H.264 ones.
        decoder->Send(nullptr);
        take();
        // The decoder goes before the container it came from, and the file last, since the
        // container's callbacks read from it.
        decoder.reset();
        container.reset();
        std::fclose(file.f);
        EXPECT_EQ(nFrames, want.size() / picture) << size;
        EXPECT_EQ(nDiffer, 0u) << size;
        // Of 10 frames, the 5 with odd numbers land in the target; of 9 it would be 4, which the
        // whole-number division also gives. For the other sizes none may.
        EXPECT_EQ(nIntoTarget, bOwn ? nFrames / 2 : 0u) << size;
    }
}

}  // namespace
