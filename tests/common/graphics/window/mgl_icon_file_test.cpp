/*
 * Builds icon files byte by byte in memory and checks what the icon reader makes of them. Small
 * helpers write little-endian fields, then whole bitmaps, then a directory around a list of
 * images, so a test can falsify one part and keep the rest valid. Bitmap and PNG images share the
 * same directory builder. PNG data is decoded through the codec registry, so the PNG test
 * registers the codecs first and unregisters them at its end to show what remains without them.
 */
#include "common/graphics/window/mgl_icon_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "platform/gfx/image_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// A device-independent bitmap of an icon: header, palette, colour rows
// (bottom-up), mask rows.
Bytes Dib(int32_t w, int32_t h, uint16_t bits, const Bytes& palette, const Bytes& colors,
          const Bytes& mask) {
    // The height field holds twice the image height because the colour rows and the mask rows are
    // stacked in one bitmap. The fields add up to the 40 bytes named in the first one: 16 up to
    // the bit depth, four zero words, then the palette count and a last zero word.
    Bytes b;
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(w));
    Put32(b, static_cast<uint32_t>(2 * h));
    Put16(b, 1);
    Put16(b, bits);
    for (int i = 0; i < 4; ++i) {
        Put32(b, 0);
    }
    Put32(b, static_cast<uint32_t>(palette.size() / 4));
    Put32(b, 0);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), colors.begin(), colors.end());
    b.insert(b.end(), mask.begin(), mask.end());
    return b;
}

// Each directory entry claims 16 x 16 pixels at 32 bits whatever the image is, so sizes and depths
// in the results must come from the image data. The two extra parameters falsify the entries only;
// the image bytes stay where they are. With two images the first offset is 6 + 2 * 16 = 38.
Bytes Ico(const std::vector<Bytes>& images, uint32_t offsetShift = 0, uint32_t sizeExtra = 0) {
    Bytes b;
    Put16(b, 0);
    Put16(b, 1);
    Put16(b, static_cast<uint32_t>(images.size()));
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
    for (const Bytes& image : images) {
        b.insert(b.end(), {16, 16, 0, 0});
        Put16(b, 1);
        Put16(b, 32);
        Put32(b, static_cast<uint32_t>(image.size()) + sizeExtra);
        Put32(b, offset + offsetShift);
        offset += static_cast<uint32_t>(image.size());
    }
    for (const Bytes& image : images) {
        b.insert(b.end(), image.begin(), image.end());
    }
    return b;
}

Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) {
        Put32(b, w);
    }
    return b;
}

TEST(MGLIconFile, ReadsEveryBitmapDepthWithItsMask) {
    Bytes argb = Dib(2, 2, 32, {}, Words({0xFF0000FF, 0x80FF0000, 0xFF00FF00, 0}), Bytes(8, 0));
    // Four colours are given and the rest is padded with zeros to 64 bytes, the 16 entries of a
    // 4-bit palette. The bottom row 0x12 picks entries 1 and 2, red and green, and mask bit 0x40
    // clears the second pixel. The top row 0x30 picks blue and black.
    Bytes palette = Words({0x000000, 0xFF0000, 0x00FF00, 0x0000FF});
    palette.resize(64, 0);
    Bytes four = Dib(2, 2, 4, palette, {0x12, 0, 0, 0, 0x30, 0, 0, 0}, {0x40, 0, 0, 0, 0, 0, 0, 0});
    Bytes rgb = Dib(1, 1, 24, {}, {1, 2, 3, 0}, {0x80, 0, 0, 0});  // masked out
    Bytes mono = Dib(3, 1, 1, Words({0x000000, 0xFFFFFF}), {0xA0, 0, 0, 0}, {0, 0, 0, 0});
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0};
    std::vector<Platform::WindowIconImage> images;
    ASSERT_TRUE(MirelGL::mglReadIconFile(Ico({argb, four, rgb, png, mono}).data(),
                                         Ico({argb, four, rgb, png, mono}).size(), &images));
    ASSERT_EQ(images.size(), 4u);  // the PNG image is left out
    // Rows come out top-down, so the last two words of the bitmap lead the result.
    EXPECT_EQ(images[0].argb, (std::vector<uint32_t>{0xFF00FF00, 0, 0xFF0000FF, 0x80FF0000}));
    EXPECT_EQ(images[1].argb, (std::vector<uint32_t>{0xFF0000FF, 0xFF000000, 0xFFFF0000, 0}));
    EXPECT_EQ(images[2].argb, (std::vector<uint32_t>{0}));
    EXPECT_EQ(images[3].argb, (std::vector<uint32_t>{0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF}));
}

TEST(MGLIconFile, BoundsCountsOffsetsSizesAndSides) {
    Bytes good = Dib(2, 2, 32, {}, Words({1, 2, 3, 4}), Bytes(8, 0));
    // One pixel above the largest accepted side. A mask row of 257 bits is padded to nine 32-bit
    // words, hence 36 bytes.
    Bytes wide = Dib(257, 1, 32, {}, Bytes(257 * 4, 0), Bytes(36, 0));
    Bytes shortRows = Dib(2, 2, 32, {}, Words({1, 2}), {});
    std::vector<Platform::WindowIconImage> images;
    struct Case {
        const char* what;
        Bytes file;
        bool accepted;
        size_t count;
    } cases[] = {
        {"empty", {}, false, 0},
        {"not an icon", {0, 0, 2, 0, 0, 0}, false, 0},
        {"count past the file", {0, 0, 1, 0, 50, 0}, false, 0},
        {"offset past the file", Ico({good}, 1000), true, 0},
        {"size past the file", Ico({good}, 0, 1000), true, 0},
        {"257 pixels wide", Ico({wide}), true, 0},
        {"rows cut short", Ico({shortRows}), true, 0},
        {"good", Ico({good}), true, 1},
    };
    for (const Case& c : cases) {
        // Stale entries are put in before each call, so an accepted file with no usable image
        // passes only if the reader empties the list.
        images.assign(3, {});
        EXPECT_EQ(MirelGL::mglReadIconFile(c.file.data(), c.file.size(), &images), c.accepted)
            << c.what;
        if (c.accepted) {
            EXPECT_EQ(images.size(), c.count) << c.what;
        }
    }
}

// A PNG file of width x height pixels, ARGB words top-down.
class PngBytesTarget final : public Platform::ImageCodecTarget {
public:
    bool Write(const void* pBytes, size_t nBytes) override {
        const auto* p = static_cast<const uint8_t*>(pBytes);
        bytes.insert(bytes.end(), p, p + nBytes);
        return true;
    }
    Bytes bytes;
};

Bytes Png(int32_t w, int32_t h, const std::vector<uint32_t>& argb) {
    PngBytesTarget target;
    Platform::ImageCodecPixels pixels{reinterpret_cast<const uint8_t*>(argb.data()),
                                      static_cast<int64_t>(w) * 4, w, h, true};
    EXPECT_TRUE(Platform::EncodePngImage(pixels, target));
    return target.bytes;
}

TEST(MGLIconFile, ReadsPngImagesWithinTheSizeLimit) {
    MirelGL::RegisterStandardImageCodecs();
    Bytes small = Png(2, 1, {0x80112233, 0xFF445566});
    Bytes largest = Png(256, 256, std::vector<uint32_t>(256 * 256, 0xFF000000));
    Bytes wide = Png(257, 1, std::vector<uint32_t>(257, 0xFF000000));
    // Half of a valid file: the signature is intact but the pixel data ends early.
    Bytes cut(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(small.size() / 2));
    Bytes dib = Dib(1, 1, 24, {}, {1, 2, 3, 0}, {0, 0, 0, 0});
    std::vector<Platform::WindowIconImage> images;
    Bytes file = Ico({small, wide, cut, largest, dib});
    ASSERT_TRUE(MirelGL::mglReadIconFile(file.data(), file.size(), &images));
    ASSERT_EQ(images.size(), 3u);  // the 257-pixel and the cut PNG images are left out
    EXPECT_EQ(images[0].width, 2);
    EXPECT_EQ(images[0].height, 1);
    EXPECT_EQ(images[0].argb, (std::vector<uint32_t>{0x80112233, 0xFF445566}));
    EXPECT_EQ(images[1].width, 256);
    EXPECT_EQ(images[1].height, 256);
    // The 24-bit pixel 1, 2, 3 is stored blue first and gets full alpha.
    EXPECT_EQ(images[2].argb, (std::vector<uint32_t>{0xFF030201}));

    Platform::WindowIconImage one;
    EXPECT_TRUE(MirelGL::mglReadIconImage(small.data(), small.size(), &one));
    EXPECT_EQ(one.argb, images[0].argb);
    EXPECT_FALSE(MirelGL::mglReadIconImage(wide.data(), wide.size(), &one));
    EXPECT_EQ(one.argb, images[0].argb);  // a refused image leaves the output alone

    // Without a PNG decoder in the registry only the bitmap remains.
    MirelGL::UnregisterStandardImageCodecs();
    ASSERT_TRUE(MirelGL::mglReadIconFile(file.data(), file.size(), &images));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].argb, (std::vector<uint32_t>{0xFF030201}));
}

}  // namespace
