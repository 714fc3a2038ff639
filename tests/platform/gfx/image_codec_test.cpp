#include "platform/gfx/image_codec.h"

#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace ImageCodecTest {

// Hands out rows one by one and records which were asked, in order: a row
// costs memory only once asked.
class RecordingSink : public Platform::ImageCodecSink {
public:
    bool BeginImage(int32_t nWidth, int32_t nHeight, bool bAlpha) override {
        width = nWidth;
        height = nHeight;
        alpha = bAlpha;
        ++begun;
        return true;
    }
    uint8_t* Row(int32_t y) override {
        asked.push_back(y);
        std::vector<uint8_t>& row = rows[y];
        if (row.empty()) {
            row.assign(static_cast<size_t>(width) * 4, 0);
        }
        return row.data();
    }
    // The rows top to bottom, packed.
    std::vector<uint8_t> Pixels() const {
        std::vector<uint8_t> out;
        for (const auto& [y, row] : rows) {
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    }

    int32_t width = 0, height = 0;
    bool alpha = false;
    int begun = 0;
    std::vector<int32_t> asked;
    std::map<int32_t, std::vector<uint8_t>> rows;
};

class Bytes : public Platform::ImageCodecSource {
public:
    explicit Bytes(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    size_t Read(void* p, size_t n) override {
        n = std::min(n, m_bytes.size() - m_nPos);
        std::memcpy(p, m_bytes.data() + m_nPos, n);
        m_nPos += n;
        return n;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_nPos = 0;
};

void PutBE32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) {
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    }
}

void PutChunk(std::vector<uint8_t>& v, const char* type, const std::vector<uint8_t>& data) {
    PutBE32(v, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    v.insert(v.end(), body.begin(), body.end());
    PutBE32(v, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// An 8-bit RGBA PNG of the declared size whose image data holds the first
// nData bytes of the zlib stream of its zero rows (all of it when 0).
std::vector<uint8_t> PngOfZeros(uint32_t w, uint32_t h, size_t nData, int interlace = 0) {
    std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    PutBE32(ihdr, w);
    PutBE32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, static_cast<uint8_t>(interlace)});
    PutChunk(v, "IHDR", ihdr);
    // Enough rows to fill the bytes asked for (whole when small).
    const uint64_t nRaw = std::min<uint64_t>(uint64_t{h} * (uint64_t{w} * 4 + 1), 1u << 22);
    std::vector<uint8_t> raw(static_cast<size_t>(nRaw), 0);
    uLongf nOut = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> z(nOut);
    compress2(z.data(), &nOut, raw.data(), static_cast<uLong>(raw.size()), 9);
    z.resize(nData != 0 ? std::min<size_t>(nData, nOut) : nOut);
    PutChunk(v, "IDAT", z);
    PutChunk(v, "IEND", {});
    return v;
}

// libpng writes a picture of a test pattern; interlaced on request.
std::vector<uint8_t> LibpngWritten(uint32_t w, uint32_t h, bool bInterlaced,
                                   std::vector<uint8_t>* pRgba) {
    pRgba->clear();
    for (uint32_t i = 0; i < w * h; ++i) {
        pRgba->insert(pRgba->end(), {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i >> 3),
                                     static_cast<uint8_t>(200 - i), static_cast<uint8_t>(i * 29)});
    }
    char* pBuffer = nullptr;
    size_t nSize = 0;
    FILE* f = open_memstream(&pBuffer, &nSize);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 bInterlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_bytep> rows(h);
    for (uint32_t y = 0; y < h; ++y) {
        rows[y] = pRgba->data() + size_t{y} * w * 4;
    }
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::vector<uint8_t> out(pBuffer, pBuffer + nSize);
    std::free(pBuffer);
    return out;
}

std::vector<uint8_t> SwapRedBlue(std::vector<uint8_t> v) {
    for (size_t i = 0; i + 3 < v.size(); i += 4) {
        std::swap(v[i], v[i + 2]);
    }
    return v;
}

// A baseline grey JPEG of w x h written by libjpeg.
std::vector<uint8_t> LibjpegWritten(uint32_t w, uint32_t h) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* pOut = nullptr;
    unsigned long nOut = 0;
    jpeg_mem_dest(&cinfo, &pOut, &nOut);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(w);
    while (cinfo.next_scanline < h) {
        for (uint32_t x = 0; x < w; ++x) {
            row[x] = static_cast<uint8_t>((x * 13) ^ (cinfo.next_scanline * 5));
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(pOut, pOut + nOut);
    std::free(pOut);
    return out;
}

// A JPEG whose frame header declares w x h and whose entropy-coded data is
// cut after nScan bytes by an end marker: the file is whole to a reader that
// goes by markers, its picture is not.
std::vector<uint8_t> JpegCutByEndMarker(uint16_t w, uint16_t h, size_t nScan) {
    std::vector<uint8_t> v = LibjpegWritten(64, 64);
    for (size_t i = 2; i + 9 < v.size(); ++i) {
        if (v[i] == 0xFF && v[i + 1] == 0xC0) {
            v[i + 5] = static_cast<uint8_t>(h >> 8);
            v[i + 6] = static_cast<uint8_t>(h);
            v[i + 7] = static_cast<uint8_t>(w >> 8);
            v[i + 8] = static_cast<uint8_t>(w);
        }
        if (v[i] == 0xFF && v[i + 1] == 0xDA) {
            const size_t nHeader = (size_t{v[i + 2]} << 8) | v[i + 3];
            v.resize(i + 2 + nHeader + nScan);
            v.insert(v.end(), {0xFF, 0xD9});
            break;
        }
    }
    return v;
}

}  // namespace ImageCodecTest

using namespace ImageCodecTest;

// A short PNG declaring 16384 x 16384 fails having asked for the rows its
// data held, not for the picture (which is 1 GiB).
TEST(ImageCodec, AShortPngAsksOnlyForTheRowsItsDataHolds) {
    const std::vector<uint8_t> file = PngOfZeros(16384, 16384, 12);
    EXPECT_EQ(file.size(), 69u);
    Bytes source(file);
    RecordingSink sink;
    EXPECT_FALSE(Platform::DecodePngImage(source, sink));
    EXPECT_EQ(sink.begun, 1);
    EXPECT_LE(sink.asked.size(), 1u);
    // Cut inside the data of a smaller picture: the rows asked are the rows
    // decoded, and one more at most.
    Bytes longer(PngOfZeros(256, 4096, 400));
    RecordingSink some;
    EXPECT_FALSE(Platform::DecodePngImage(longer, some));
    ASSERT_FALSE(some.asked.empty());
    EXPECT_LT(some.asked.size(), 4096u);
    for (size_t i = 0; i < some.asked.size(); ++i) {
        EXPECT_EQ(some.asked[i], static_cast<int32_t>(i));
    }
}

// Whole pictures, plain and interlaced, read as libpng wrote them; the rows
// are asked in order, pass by pass for interlaced ones, and only the rows a
// pass writes.
TEST(ImageCodec, PngRowsAreAskedAsTheyAreWritten) {
    for (bool bInterlaced : {false, true}) {
        SCOPED_TRACE(bInterlaced);
        std::vector<uint8_t> rgba;
        Bytes source(LibpngWritten(13, 11, bInterlaced, &rgba));
        RecordingSink sink;
        ASSERT_TRUE(Platform::DecodePngImage(source, sink));
        EXPECT_EQ(sink.width, 13);
        EXPECT_EQ(sink.height, 11);
        EXPECT_TRUE(sink.alpha);
        EXPECT_EQ(sink.Pixels(), SwapRedBlue(rgba));
        std::vector<int32_t> expected;
        for (int pass = 0; pass < (bInterlaced ? 7 : 1); ++pass) {
            for (int32_t y = 0; y < 11; ++y) {
                if (!bInterlaced || PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
                    expected.push_back(y);
                }
            }
        }
        EXPECT_EQ(sink.asked, expected);
    }
}

// A JPEG cut short by an end marker decodes as libjpeg's filler after a
// corrupt-data warning: the decoding fails at that warning, asking for the
// first rows only; libjpeg itself reports the warning.
TEST(ImageCodec, CorruptJpegDataFails) {
    const std::vector<uint8_t> file = JpegCutByEndMarker(16384, 16384, 20);
    {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        err.output_message = [](j_common_ptr) {};
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, file.data(), file.size());
        ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
        EXPECT_EQ(cinfo.image_width, 16384u);
        jpeg_start_decompress(&cinfo);
        std::vector<uint8_t> row(cinfo.output_width * cinfo.output_components);
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&cinfo, &p, 1);
        EXPECT_GT(err.num_warnings, 0);
        EXPECT_EQ(err.msg_code, JWRN_HIT_MARKER);
        jpeg_destroy_decompress(&cinfo);
    }
    Bytes source(file);
    RecordingSink sink;
    EXPECT_FALSE(Platform::DecodeJpegImage(source, sink));
    EXPECT_LE(sink.asked.size(), 1u);

    // Extraneous bytes before a marker are corrupt data too; the whole file
    // decodes row by row.
    std::vector<uint8_t> whole = LibjpegWritten(40, 24);
    Bytes good(whole);
    RecordingSink all;
    ASSERT_TRUE(Platform::DecodeJpegImage(good, all));
    EXPECT_EQ(all.asked.size(), 24u);
    for (size_t i = 2; i + 1 < whole.size(); ++i) {
        if (whole[i] == 0xFF && whole[i + 1] == 0xDA) {
            whole.insert(whole.begin() + static_cast<long>(i), {0x12, 0x34});
            break;
        }
    }
    Bytes extra(whole);
    RecordingSink none;
    EXPECT_FALSE(Platform::DecodeJpegImage(extra, none));
}
