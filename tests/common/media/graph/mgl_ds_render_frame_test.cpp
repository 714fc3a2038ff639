/*
 * Checks the path from a DirectShow video media type to finished pixels, in memory and without a
 * graph. VideoType builds the input, mglDSRenderSetMediaType turns it into an MGLDSRenderFormat,
 * and FrameImage allocates an image buffer from that format for mglDSRenderConvertSample to fill.
 * The format has to be set first, since both the buffer and the conversion read it. The cases
 * cover accepted and refused types, the size limits, row order, colour conversion and samples that
 * are too short.
 */
#include "common/media/graph/mgl_ds_render_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace MirelGL;

// Types the renderer must refuse.
const GUID kFrameTestRGB565 = {
    0xE436EB7B, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const GUID kFrameTestVideoInfo2 = {
    0xF72A76A0, 0xEB0A, 0x11D0, {0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

// A video media type with its own format block.
struct VideoType {
    AM_MEDIA_TYPE mt{};
    // Owns the bytes mt.pbFormat points to, so the object must outlive any use of mt. A copied
    // VideoType would still point into the block of the original.
    std::vector<uint8_t> block;
    VideoType(const GUID& subtype, int32_t w, int32_t h, uint16_t bits, uint32_t compression,
              size_t blockSize = sizeof(VIDEOINFOHEADER)) {
        VIDEOINFOHEADER vih{};
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = w;
        vih.bmiHeader.biHeight = h;
        vih.bmiHeader.biPlanes = 1;
        vih.bmiHeader.biBitCount = bits;
        vih.bmiHeader.biCompression = compression;
        // The buffer has room for a whole header even when blockSize is smaller, which keeps the
        // copy below inside it. Only cbFormat then carries the short length.
        block.assign(blockSize < sizeof vih ? sizeof vih : blockSize, 0);
        std::memcpy(block.data(), &vih, sizeof vih);
        mt.majortype = MEDIATYPE_Video;
        mt.subtype = subtype;
        mt.formattype = FORMAT_VideoInfo;
        mt.cbFormat = ULONG(blockSize);
        mt.pbFormat = block.data();
    }
};

struct FrameImage {
    // Owned by this object and released with it. The tests assert that it is not null before they
    // read pixels.
    MGLImageBuffer* buffer = nullptr;
    explicit FrameImage(const MGLDSRenderFormat& f) {
        MGLImageBufferInfo info{};
        info.format = f.imageFormat;
        info.depth = f.imageDepth;
        info.width = f.Width();
        info.height = f.Height();
        buffer = mglCreateImageBuffer(&info, 0);
    }
    ~FrameImage() { mglReleaseImageBuffer(buffer); }
    const uint8_t* Pixel(int32_t x, int32_t y) const {
        // Offsets are computed in 64 bits from the pitches, not the width, because rows may be
        // padded. With a pitchPixel of 4, pixel (10, 1) lies at pitchLine + 40.
        return buffer->pImage + int64_t(y) * buffer->pitchLine + int64_t(x) * buffer->pitchPixel;
    }
};

TEST(MGLDSRenderFrame, CheckMediaTypeTakesTheSevenSubtypesOfVideoInfo) {
    for (const GUID* g :
         {&MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_ARGB32, &MEDIASUBTYPE_YUY2,
          &MEDIASUBTYPE_YVYU, &MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_YUYV}) {
        // Bit count and compression stay at 32 and 0 for all subtypes, even the 16-bit YUV ones,
        // so acceptance must not depend on them.
        VideoType t(*g, 16, 16, 32, 0);
        EXPECT_EQ(mglDSRenderCheckMediaType(&t.mt), S_OK) << g->Data1;
    }
    // Each refused type differs in one field from what is accepted above: subtype, then format
    // type, then major type. The refusal is S_FALSE, which is a success code, so callers must
    // compare with S_OK.
    VideoType rgb565(kFrameTestRGB565, 16, 16, 16, 0);
    EXPECT_EQ(mglDSRenderCheckMediaType(&rgb565.mt), S_FALSE);
    VideoType info2(MEDIASUBTYPE_RGB32, 16, 16, 32, 0);
    info2.mt.formattype = kFrameTestVideoInfo2;
    EXPECT_EQ(mglDSRenderCheckMediaType(&info2.mt), S_FALSE);
    VideoType audio(MEDIASUBTYPE_RGB32, 16, 16, 32, 0);
    audio.mt.majortype = MEDIATYPE_Audio;
    EXPECT_EQ(mglDSRenderCheckMediaType(&audio.mt), S_FALSE);
    EXPECT_EQ(mglDSRenderCheckMediaType(nullptr), S_FALSE);
}

TEST(MGLDSRenderFrame, SetMediaTypeChoosesFormats) {
    struct Case {
        const GUID* subtype;
        uint16_t bits;
        uint32_t compression;
        // The four YUV rows share the image format and depth of RGB32; the source format alone
        // tells their byte orders apart.
        uint32_t imageFormat, imageDepth, sourceFormat, sourceBits;
    } cases[] = {
        {&MEDIASUBTYPE_RGB24, 24, 0, 1, 24, 1, 24},
        {&MEDIASUBTYPE_RGB32, 32, 0, 1, 32, 1, 32},
        {&MEDIASUBTYPE_ARGB32, 32, 0, 0x4000001, 32, 0x4000001, 32},
        {&MEDIASUBTYPE_YUY2, 16, kFourCC_YUY2, 1, 32, 0x204, 16},
        {&MEDIASUBTYPE_YVYU, 16, 0x55595659, 1, 32, 0x304, 16},
        {&MEDIASUBTYPE_UYVY, 16, 0x59565955, 1, 32, 0x404, 16},
        {&MEDIASUBTYPE_YUYV, 16, 0x56595559, 1, 32, 0x104, 16},
    };
    for (const Case& c : cases) {
        // The height is negative, that is top-down, so Height() has to return the absolute value:
        // -240 gives 240.
        VideoType t(*c.subtype, 320, -240, c.bits, c.compression);
        MGLDSRenderFormat f;
        ASSERT_EQ(mglDSRenderSetMediaType(&t.mt, &f), 0);
        EXPECT_EQ(f.imageFormat, c.imageFormat);
        EXPECT_EQ(f.imageDepth, c.imageDepth);
        EXPECT_EQ(f.sourceFormat, c.sourceFormat);
        EXPECT_EQ(f.sourceBits, c.sourceBits);
        EXPECT_EQ(f.Width(), 320);
        EXPECT_EQ(f.Height(), 240);
    }
}

TEST(MGLDSRenderFrame, SetMediaTypeRefusals) {
    MGLDSRenderFormat f;
    // A length of 80 is less than sizeof(VIDEOINFOHEADER), so the header must not be read from it.
    VideoType shortBlock(MEDIASUBTYPE_RGB32, 320, 240, 32, 0, 80);
    EXPECT_EQ(mglDSRenderSetMediaType(&shortBlock.mt, &f), 1);
    VideoType noBlock(MEDIASUBTYPE_RGB32, 320, 240, 32, 0);
    noBlock.mt.pbFormat = nullptr;
    EXPECT_EQ(mglDSRenderSetMediaType(&noBlock.mt, &f), 1);
    // Sizes outside the graph's caps, and a height without an absolute value.
    struct Size {
        int32_t w, h;
        // The expected return value: 0 takes the size, 1 refuses it. The limit of 8192 is itself
        // allowed, and it holds for the height in either direction.
        int want;
    } sizes[] = {{8192, -8192, 0}, {8193, 16, 1}, {16, 8193, 1}, {16, -8193, 1},
                 {0, 16, 1},       {-16, 16, 1},  {16, 0, 1},    {16, INT32_MIN, 1}};
    for (const Size& s : sizes) {
        VideoType t(MEDIASUBTYPE_RGB32, s.w, s.h, 32, 0);
        EXPECT_EQ(mglDSRenderSetMediaType(&t.mt, &f), s.want) << s.w << " x " << s.h;
    }
}

TEST(MGLDSRenderFrame, BottomUpRgbIsFlippedTopDownIsNot) {
    for (int32_t h : {240, -240}) {
        VideoType t(MEDIASUBTYPE_RGB32, 320, h, 32, 0);
        MGLDSRenderFormat f;
        ASSERT_EQ(mglDSRenderSetMediaType(&t.mt, &f), 0);
        FrameImage frame(f);
        ASSERT_NE(frame.buffer, nullptr);
        // Each row of the sample holds its row number in every pixel.
        std::vector<uint8_t> sample(320 * 240 * 4);
        for (int y = 0; y < 240; ++y) {
            for (int x = 0; x < 320; ++x) {
                uint8_t* p = &sample[(y * 320 + x) * 4];
                p[0] = uint8_t(y);
                p[1] = uint8_t(y >> 8);
                p[2] = 0x5A;
                p[3] = 0;
            }
        }
        ASSERT_EQ(mglDSRenderConvertSample(f, sample.data(), int32_t(sample.size()), frame.buffer),
                  S_OK);
        // With h = 240, image row 1 must hold 238 and row 120 must hold 119; with h = -240 they
        // hold 1 and 120.
        for (int y : {0, 1, 120, 239}) {
            int want = h > 0 ? 239 - y : y;  // bottom-up: the last sample row on top
            EXPECT_EQ(frame.Pixel(10, y)[0] | (frame.Pixel(10, y)[1] << 8), want) << h << " " << y;
            EXPECT_EQ(frame.Pixel(10, y)[2], 0x5A);
        }
    }
}

TEST(MGLDSRenderFrame, Rgb24AndYuy2Frames) {
    VideoType rgb(MEDIASUBTYPE_RGB24, 4, 2, 24, 0);
    MGLDSRenderFormat f24;
    ASSERT_EQ(mglDSRenderSetMediaType(&rgb.mt, &f24), 0);
    EXPECT_EQ(f24.imageDepth, 24u);

    VideoType yuy2(MEDIASUBTYPE_YUY2, 4, 2, 16, kFourCC_YUY2);
    MGLDSRenderFormat f;
    ASSERT_EQ(mglDSRenderSetMediaType(&yuy2.mt, &f), 0);
    FrameImage frame(f);
    ASSERT_NE(frame.buffer, nullptr);
    EXPECT_EQ(frame.buffer->depth, 32u);
    // Grey (Y 128, U V 128) on top, white below; YUV is taken top-down.
    std::vector<uint8_t> sample = {128, 128, 128, 128, 128, 128, 128, 128,
                                   235, 128, 235, 128, 235, 128, 235, 128};
    ASSERT_EQ(mglDSRenderConvertSample(f, sample.data(), int32_t(sample.size()), frame.buffer),
              S_OK);
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(frame.Pixel(x, 0)[3], 255);
        EXPECT_EQ(frame.Pixel(x, 1)[3], 255);
        // Green stands for brightness here: Y 128 must come out darker than Y 235, whatever the
        // exact rounding.
        EXPECT_LT(frame.Pixel(x, 0)[1], frame.Pixel(x, 1)[1]);
        EXPECT_EQ(frame.Pixel(x, 0)[0], frame.Pixel(x, 0)[1]);  // grey
    }
}

TEST(MGLDSRenderFrame, ShortSamplesAreNotDrawn) {
    VideoType t(MEDIASUBTYPE_RGB32, 320, 240, 32, 0);
    MGLDSRenderFormat f;
    ASSERT_EQ(mglDSRenderSetMediaType(&t.mt, &f), 0);
    FrameImage frame(f);
    ASSERT_NE(frame.buffer, nullptr);
    // The image starts as 0x11 and the sample is 0xEE, so a first pixel still at 0x11 shows that
    // the refused sample did not reach it.
    std::memset(frame.buffer->pImage, 0x11, size_t(frame.buffer->pitchLine) * 240);
    std::vector<uint8_t> sample(320 * 240 * 4, 0xEE);
    // One byte short of a full picture: the line pitch would fall below a row.
    for (int32_t length : {int32_t(sample.size()) - 1, 240, 1, 0, -4}) {
        // For the first length the pitch would be 307199 / 240 = 1279 bytes, one less than the 320
        // * 4 = 1280 a row needs.
        EXPECT_EQ(mglDSRenderConvertSample(f, sample.data(), length, frame.buffer), S_FALSE)
            << length;
        EXPECT_EQ(frame.Pixel(0, 0)[0], 0x11);
    }
    // The length of 4 is too short as well, so the null pointer has to be tested before the
    // length.
    EXPECT_EQ(mglDSRenderConvertSample(f, nullptr, 4, frame.buffer), E_POINTER);
    // Odd widths of packed 4:2:2 need whole pairs.
    VideoType odd(MEDIASUBTYPE_YUY2, 3, 2, 16, kFourCC_YUY2);
    MGLDSRenderFormat fo;
    ASSERT_EQ(mglDSRenderSetMediaType(&odd.mt, &fo), 0);
    MGLImageBuffer src;
    std::vector<uint8_t> pairs(16);
    // Three pixels take two pairs of 4 bytes, so a row needs 8. Over two rows, 12 bytes give only
    // 6 each, while 16 give exactly 8.
    EXPECT_FALSE(mglDSRenderDescribeSample(fo, pairs.data(), 12, &src));
    EXPECT_TRUE(mglDSRenderDescribeSample(fo, pairs.data(), 16, &src));
    EXPECT_EQ(src.pitchLine, 8);
}

}  // namespace
