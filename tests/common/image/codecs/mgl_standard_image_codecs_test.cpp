/*
 * Runs the engine's PNG and JPEG codecs against libpng and libjpeg-turbo themselves. Pictures are
 * made with FillPattern or written by the libraries, passed through a file or a test stream, and
 * compared as packed B, G, R, A bytes: LibpngBGRA and LibjpegBGRA give the reference, ImageBGRA
 * the engine's result. Damaged and oversized input must give the result 1 and leave a fresh image
 * without a buffer. The codecs live in registries behind static pointers, so the fixture adds them
 * before a test and removes them after it; the registration test works without the fixture.
 */
#include "common/image/codecs/mgl_standard_image_codecs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "common/image/mgl_image.h"
#include "common/image/mgl_multi_image.h"
#include "common/system/s_synchronism.h"
#include "image_buffer_test_support.h"
#include "image_test_stream.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

// Registers the standard codecs for a test and takes them out again.
class StandardCodecs : public testing::Test {
protected:
    void SetUp() override { RegisterStandardImageCodecs(); }
    void TearDown() override { UnregisterStandardImageCodecs(); }
};

// Widens each byte to one UTF-16 unit without decoding, so the path must be ASCII.
std::u16string CodecsU16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// libpng's own reading of a file as straight B, G, R, A.
std::vector<uint8_t> LibpngBGRA(const std::string& path, uint32_t* pWidth, uint32_t* pHeight) {
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    // On failure the result is empty and the sizes stay untouched; callers start them at 0, so a
    // check of the size fails too.
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return {};
    }
    // The output format is chosen between the two calls and makes libpng expand gray, palette and
    // opaque files to four bytes a pixel; the row stride of 0 below means packed rows, as
    // ImageBGRA gives them.
    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        return {};
    }
    *pWidth = image.width;
    *pHeight = image.height;
    return pixels;
}

// libjpeg-turbo's own reading of a file as B, G, R, A.
std::vector<uint8_t> LibjpegBGRA(const std::string& path, uint32_t* pWidth, uint32_t* pHeight) {
    const std::vector<uint8_t> bytes = ReadBytes(path);
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    // The error manager must be in place before the decompressor is created, since creation
    // reports through it. The standard one ends the process on a fatal error, so this helper is
    // for files known to decode.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    // The source keeps a pointer into bytes, which must live until decoding ends.
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    // jpeg_read_header picks a default colour space, so the choice must come after it and before
    // jpeg_start_decompress. With this one libjpeg-turbo writes 255 as the fourth byte.
    cinfo.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&cinfo);
    *pWidth = cinfo.output_width;
    *pHeight = cinfo.output_height;
    std::vector<uint8_t> pixels(size_t{cinfo.output_width} * cinfo.output_height * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels.data() + size_t{cinfo.output_scanline} * cinfo.output_width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return pixels;
}

// The image's pixels as packed B, G, R, A rows.
std::vector<uint8_t> ImageBGRA(MGLImageObject* pImage) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockRead, nullptr));
    std::vector<uint8_t> out;
    if (p == nullptr) {
        return out;
    }
    // Rows are pitchLine bytes apart, which can be more than 4 * width; copying only the pixels
    // drops the padding so that buffers compare equal. The pixels must be 32 bits.
    for (int32_t y = 0; y < info.height; ++y) {
        out.insert(out.end(), p + int64_t{y} * info.pitchLine,
                   p + int64_t{y} * info.pitchLine + 4 * info.width);
    }
    pImage->UnlockBuffer(lockRead);
    return out;
}

// The same seed gives the same picture. An opaque picture stores alpha 255, which is what the
// reference readers return for files without alpha.
void FillPattern(MGLImageObject* pImage, uint32_t nSeed, bool bOpaque) {
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    std::mt19937 rng(nSeed);
    for (int32_t y = 0; y < info.height; ++y) {
        for (int32_t x = 0; x < info.width; ++x) {
            uint8_t* q = p + int64_t{y} * info.pitchLine + 4 * x;
            // Smooth colour with some noise, so that JPEG has something real.
            q[0] = static_cast<uint8_t>(x * 3 + (rng() & 7));
            q[1] = static_cast<uint8_t>(y * 5);
            q[2] = static_cast<uint8_t>((x + y) * 2);
            q[3] = bOpaque ? 255 : static_cast<uint8_t>(rng());
        }
    }
    pImage->UnlockBuffer(lockWrite);
}

TEST_F(StandardCodecs, PngRoundTripAgreesWithLibpng) {
    qgx_test::TempDirectory dir;
    for (const bool bAlpha : {false, true}) {
        MGLSmartImage image;
        // The flag keeps the colours straight, not multiplied by alpha; a premultiplied image
        // could not match libpng's straight reading byte for byte.
        const uint32_t nFormat = bAlpha ? formatARGB | formatFlagNoProductOfAlpha : formatRGB;
        ASSERT_EQ(image.CreateImage(37, 23, nFormat, 32, 0, 0, 0), 0);
        FillPattern(&image, 7, !bAlpha);
        const std::string path = dir / (bAlpha ? "a.png" : "o.png");
        ASSERT_EQ(image.SaveImage(CodecsU16(path).c_str(), u"image/png", 0), 0);
        uint32_t w = 0, h = 0;
        const std::vector<uint8_t> reference = LibpngBGRA(path, &w, &h);
        ASSERT_EQ(w, 37u);
        ASSERT_EQ(h, 23u);
        // PNG is lossless, so the file, the source and the reloaded image must be the same bytes.
        EXPECT_EQ(reference, ImageBGRA(&image));
        MGLMultiImage loaded;
        ASSERT_EQ(loaded.LoadImage(CodecsU16(path).c_str(), nullptr), 0);
        EXPECT_EQ(ImageBGRA(&loaded), reference);
        MGLImageBufferInfo info;
        loaded.GetImageInfo(&info);
        EXPECT_EQ(info.format, nFormat);
        EXPECT_EQ(loaded.GetFrameCount(), 1u);
    }
}

TEST_F(StandardCodecs, JpegRoundTripAgreesWithLibjpeg) {
    qgx_test::TempDirectory dir;
    MGLSmartImage image;
    ASSERT_EQ(image.CreateImage(64, 40, formatRGB, 32, 0, 0, 0), 0);
    FillPattern(&image, 3, true);
    const std::string path = dir / "p.jpeg";
    ASSERT_EQ(image.SaveImage(CodecsU16(path).c_str(), u"image/jpg", 90), 0);
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> reference = LibjpegBGRA(path, &w, &h);
    ASSERT_EQ(w, 64u);
    MGLImage loaded;
    ASSERT_EQ(loaded.LoadImage(CodecsU16(path).c_str(), nullptr), 0);
    // The engine's decoder is held to libjpeg's reading of the same file, exactly; the saved image
    // is no reference, as JPEG loses detail.
    EXPECT_EQ(ImageBGRA(&loaded), reference);
    // Lossy, but close to what was saved.
    const std::vector<uint8_t> original = ImageBGRA(&image);
    // The largest difference in one byte over the whole picture, so a single bad pixel is enough
    // to fail.
    int nWorst = 0;
    for (size_t i = 0; i < original.size(); ++i) {
        nWorst = std::max(nWorst, std::abs(int(original[i]) - int(reference[i])));
    }
    EXPECT_LT(nWorst, 48);
}

TEST_F(StandardCodecs, PngKindsWrittenByLibpngDecodeAsLibpngReadsThem) {
    qgx_test::TempDirectory dir;
    struct Kind {
        const char* name;
        png_uint_32 format;
        int channels;
    } kinds[] = {{"gray", PNG_FORMAT_GRAY, 1},
                 {"graya", PNG_FORMAT_GA, 2},
                 {"rgb", PNG_FORMAT_RGB, 3},
                 {"rgba", PNG_FORMAT_RGBA, 4},
                 {"palette", PNG_FORMAT_RGBA_COLORMAP, 1}};
    for (const Kind& k : kinds) {
        png_image image;
        std::memset(&image, 0, sizeof(image));
        image.version = PNG_IMAGE_VERSION;
        image.width = 19;
        image.height = 11;
        image.format = k.format;
        std::vector<uint8_t> pixels(19 * 11 * k.channels);
        std::vector<uint8_t> colormap(256 * 4);
        std::mt19937 rng(11);
        for (uint8_t& b : pixels) {
            // Palette indices must stay below the 5 entries declared below, hence the remainder by
            // 5; the other kinds use the whole byte range.
            b = static_cast<uint8_t>(rng() % (k.format & PNG_FORMAT_FLAG_COLORMAP ? 5 : 256));
        }
        for (uint8_t& b : colormap) {
            b = static_cast<uint8_t>(rng());
        }
        if (k.format & PNG_FORMAT_FLAG_COLORMAP) {
            image.colormap_entries = 5;
        }
        const std::string path = dir / (std::string(k.name) + ".png");
        ASSERT_TRUE(
            png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, colormap.data()))
            << k.name;
        uint32_t w = 0, h = 0;
        const std::vector<uint8_t> reference = LibpngBGRA(path, &w, &h);
        MGLSmartImage loaded;
        ASSERT_EQ(loaded.LoadImage(CodecsU16(path).c_str(), nullptr), 0) << k.name;
        EXPECT_EQ(ImageBGRA(&loaded), reference) << k.name;
    }
}

TEST_F(StandardCodecs, GrayJpegDecodes) {
    qgx_test::TempDirectory dir;
    std::vector<uint8_t> gray(33 * 17);
    for (size_t i = 0; i < gray.size(); ++i) {
        // Wraps at 256: index 37 gives 259, stored as 3.
        gray[i] = static_cast<uint8_t>(i * 7);
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* pOut = nullptr;
    unsigned long nOut = 0;
    // With a null buffer libjpeg allocates one itself, and the caller must free it;
    // jpeg_destroy_compress does not.
    jpeg_mem_dest(&cinfo, &pOut, &nOut);
    cinfo.image_width = 33;
    cinfo.image_height = 17;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so it is set first.
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < 17) {
        JSAMPROW row = gray.data() + cinfo.next_scanline * 33;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    const std::vector<uint8_t> bytes(pOut, pOut + nOut);
    jpeg_destroy_compress(&cinfo);
    std::free(pOut);
    const std::string path = dir / "g.jpg";
    WriteBytes(path, bytes);
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> reference = LibjpegBGRA(path, &w, &h);
    MGLSmartImage loaded;
    ASSERT_EQ(loaded.LoadImage(CodecsU16(path).c_str(), u"image/jpeg"), 0);
    EXPECT_EQ(ImageBGRA(&loaded), reference);
}

// A minimal PNG header chunk of any size, with its checksum.
std::vector<uint8_t> PngWithHeader(uint32_t nWidth, uint32_t nHeight) {
    // The eight signature bytes, then the header chunk's data length, 13, as a big-endian number.
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
    // The chunk type and its 13 data bytes: both sides big-endian, then 8 bits a channel, colour
    // type 6 (RGB with alpha), and 0 for compression, filter and interlace.
    const uint8_t chunk[17] = {'I',
                               'H',
                               'D',
                               'R',
                               uint8_t(nWidth >> 24),
                               uint8_t(nWidth >> 16),
                               uint8_t(nWidth >> 8),
                               uint8_t(nWidth),
                               uint8_t(nHeight >> 24),
                               uint8_t(nHeight >> 16),
                               uint8_t(nHeight >> 8),
                               uint8_t(nHeight),
                               8,
                               6,
                               0,
                               0,
                               0};
    b.insert(b.end(), chunk, chunk + 17);
    // A PNG checksum covers the type and the data but not the length, and is stored with the high
    // byte first. It has to be right, or the file could be refused for the checksum and not for
    // its size.
    const uLong crc = crc32(0, chunk, 17);
    for (int i = 3; i >= 0; --i) {
        b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    // An image data chunk that does not matter: the size is refused first.
    const uint8_t tail[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    b.insert(b.end(), tail, tail + sizeof(tail));
    return b;
}

TEST_F(StandardCodecs, SizesAreCheckedBeforeAllocating) {
    // One long side, 400 million pixels (1.6 GB at four bytes each), and sides whose byte count 4
    // * w * h no longer fits a signed 64-bit integer.
    struct Case {
        uint32_t w, h;
    } cases[] = {{40000, 1}, {1, 40000}, {20000, 20000}, {0x7FFFFFFF, 0x7FFFFFFF}};
    for (const Case& c : cases) {
        ImageTest::Stream stream(PngWithHeader(c.w, c.h));
        MGLSmartImage image;
        EXPECT_EQ(image.ReadImage(&stream, u"image/png"), 1) << c.w << "x" << c.h;
        EXPECT_EQ(image.GetImageBuffer(), nullptr);
    }
}

TEST_F(StandardCodecs, DamagedFilesFailWithoutHarm) {
    qgx_test::TempDirectory dir;
    MGLSmartImage image;
    ASSERT_EQ(image.CreateImage(50, 30, formatRGB, 32, 0, 0, 0), 0);
    FillPattern(&image, 1, true);
    for (const char* name : {"d.png", "d.jpg"}) {
        const std::string path = dir / name;
        ASSERT_EQ(image.SaveImage(CodecsU16(path).c_str(),
                                  name[2] == 'p' ? u"image/png" : u"image/jpeg", 80),
                  0);
        const std::vector<uint8_t> whole = ReadBytes(path);
        // Cut short, and with bytes flipped in the middle.
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
        std::vector<uint8_t> flipped = whole;
        // The first 20 bytes stay whole, signature included, so the file still starts as its
        // format does and fails later. The XOR changes each byte it touches.
        for (size_t i = 20; i < flipped.size() - 20; i += 7) {
            flipped[i] ^= 0x5A;
        }
        for (const auto& bytes : {cut, flipped}) {
            ImageTest::Stream stream(bytes);
            MGLSmartImage loaded;
            EXPECT_EQ(loaded.ReadImage(&stream, nullptr), 1) << name;
            EXPECT_EQ(loaded.GetImageBuffer(), nullptr) << name;
        }
    }
    ImageTest::Stream junk(std::vector<uint8_t>(100, 0x33));
    EXPECT_EQ(image.ReadImage(&junk, nullptr), 1);
    // No decoder took the bytes: the image keeps its picture.
    EXPECT_NE(image.GetImageBuffer(), nullptr);
}

// A JPEG whose entropy-coded data an end marker cuts short: libjpeg warns of
// corrupt data and would fill the rest of the picture; the decoding fails and
// the image keeps no picture.
TEST_F(StandardCodecs, JpegCutShortByAnEndMarkerFails) {
    qgx_test::TempDirectory dir;
    MGLSmartImage image;
    ASSERT_EQ(image.CreateImage(64, 64, formatRGB, 32, 0, 0, 0), 0);
    FillPattern(&image, 3, true);
    const std::string path = dir / "c.jpg";
    ASSERT_EQ(image.SaveImage(CodecsU16(path).c_str(), u"image/jpeg", 90), 0);
    std::vector<uint8_t> bytes = ReadBytes(path);
    // Looks for the start-of-scan marker FF DA; i + 3 must stay inside the file for its length to
    // be read.
    for (size_t i = 2; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) {
            // The segment length is big-endian and counts its own two bytes, so i + 2 + length is
            // the first byte of coded data. For three components it is 12, and the file is cut at
            // i + 14 + 40.
            bytes.resize(i + 2 + ((size_t{bytes[i + 2]} << 8) | bytes[i + 3]) + 40);
            bytes.insert(bytes.end(), {0xFF, 0xD9});
            break;
        }
    }
    for (bool bSeekable : {true, false}) {
        ImageTest::Stream stream(bytes, bSeekable);
        MGLSmartImage loaded;
        EXPECT_EQ(loaded.ReadImage(&stream, nullptr), 1);
        EXPECT_EQ(loaded.GetImageBuffer(), nullptr);
    }
}

TEST_F(StandardCodecs, UnseekableStreamDecodes) {
    qgx_test::TempDirectory dir;
    MGLSmartImage image;
    image.CreateImage(9, 9, formatRGB, 32, 0, 0, 0);
    FillPattern(&image, 2, true);
    const std::string path = dir / "s.png";
    ASSERT_EQ(image.SaveImage(CodecsU16(path).c_str(), u"image/png", 0), 0);
    ImageTest::Stream pipe(ReadBytes(path), false);
    MGLImage loaded;
    // The MIME type says JPEG but the bytes are PNG: it is only a hint, and the right decoder must
    // be found although the stream cannot be rewound.
    ASSERT_EQ(loaded.ReadImage(&pipe, u"image/jpeg"), 0);
    EXPECT_EQ(ImageBGRA(&loaded), ImageBGRA(&image));
}

TEST_F(StandardCodecs, PremultipliedAndPaletteImagesAreConvertedForEncoding) {
    qgx_test::TempDirectory dir;
    MGLSmartImage image;
    image.CreateImage(2, 1, formatARGB, 32, 0, 0, 0);  // premultiplied
    ImageBufferTest::Set(image.GetImageBuffer(), 0, 0, 0x80402010);
    ImageBufferTest::Set(image.GetImageBuffer(), 1, 0, 0xFF102030);
    const std::string path = dir / "pm.png";
    ASSERT_EQ(image.SaveImage(CodecsU16(path).c_str(), u"image/png", 0), 0);
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> straight = LibpngBGRA(path, &w, &h);
    ASSERT_EQ(straight.size(), 8u);
    EXPECT_EQ(straight[3], 0x80);
    // Red is divided by alpha in fixed point: 16384 / 128 = 128, 64 * 128 = 8192, and 8192 >> 6 =
    // 128; the cap at 255 is for colours above their alpha.
    EXPECT_EQ(straight[2], std::min(255, (0x40 * (16384 / 0x80)) >> 6));
    // Byte 6 is the second pixel's red; with alpha 0xFF it comes through unchanged.
    EXPECT_EQ(straight[6], 0x10);

    MGLSmartImage indexed;
    indexed.CreateImage(3, 1, formatRGB | formatFlagPalette, 8, 0, 0, 0);
    const uint32_t palette[3] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000};
    indexed.SetPaletteTable(palette, 3);
    // The pixels take entries 2, 1 and 0; the third is not written and relies on a new image being
    // zeroed.
    indexed.GetImageBuffer()->pImage[0] = 2;
    indexed.GetImageBuffer()->pImage[1] = 1;
    const std::string ipath = dir / "ix.png";
    ASSERT_EQ(indexed.SaveImage(CodecsU16(ipath).c_str(), u"image/png", 0), 0);
    const std::vector<uint8_t> ix = LibpngBGRA(ipath, &w, &h);
    ASSERT_EQ(ix.size(), 12u);
    EXPECT_EQ(ix[2], 0xFF);  // red
    EXPECT_EQ(ix[5], 0xFF);  // green
    EXPECT_EQ(ix[8], 0xFF);  // blue
}

TEST(StandardCodecRegistration, AddsOnceAndTakesItsOwnRegistriesAway) {
    // Needs a process without registries, so each earlier test must have taken its own away.
    ASSERT_EQ(MGLImageDecoderManager::m_arrayImageDecoder, nullptr);
    RegisterStandardImageCodecs();
    RegisterStandardImageCodecs();
    ASSERT_NE(MGLImageDecoderManager::m_arrayImageDecoder, nullptr);
    EXPECT_EQ(MGLImageDecoderManager::m_arrayImageDecoder->GetLength(), 2u);
    EXPECT_EQ(MGLImageEncoderManager::m_arrayImageEncoder->GetLength(), 2u);
    EXPECT_NE(MGLImageDecoderManager::FindDecoderByExtension(u"JPEG"), nullptr);
    EXPECT_NE(MGLImageDecoderManager::FindDecoderByMIMEType(u"image/png"), nullptr);
    EXPECT_NE(MGLImageEncoderManager::FindEncoder(u"image/jpg"), nullptr);
    // The engine's own format has no encoder.
    EXPECT_EQ(MGLImageEncoderManager::FindEncoder(u"image/x-zri"), nullptr);
    UnregisterStandardImageCodecs();
    EXPECT_EQ(MGLImageDecoderManager::m_arrayImageDecoder, nullptr);
    EXPECT_EQ(MGLImageEncoderManager::m_arrayImageEncoder, nullptr);
    // A host's own registries stay, with its own codecs.
    ImageTest::Registries host;
    RegisterStandardImageCodecs();
    EXPECT_EQ(host.decoders.GetLength(), 2u);
    UnregisterStandardImageCodecs();
    // Codecs added to a registry that was already there are removed from it, but the registry and
    // the static pointer stay.
    EXPECT_EQ(MGLImageDecoderManager::m_arrayImageDecoder, &host.decoders);
    EXPECT_EQ(host.decoders.GetLength(), 0u);
}

}  // namespace
