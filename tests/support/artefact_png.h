// Keeps a picture a test made as a PNG file (uncompressed deflate blocks),
// in the folder named by QGX_TEST_ARTEFACTS, else "artefacts" beside the
// test program (never in the folder a test program was started from).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qgx_test {

// Feeds bytes into a reflected CRC-32, low bit first, and returns the running value without the
// final inversion. The caller inverts it, and can pass the result back as crc to continue over
// more bytes.
inline uint32_t PngCrc(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            // The subtraction makes a mask of all ones when the low bit is set and zero otherwise,
            // so the polynomial is applied without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return crc;
}

// The PNG file of pixels given as 0xAARRGGBB words, rows top-down (RGBA,
// stored deflate blocks, no filters).
inline std::vector<uint8_t> EncodeArtefactPng(const std::vector<uint32_t>& pixels, int32_t width,
                                              int32_t height) {
    // The uncompressed image: each row is a filter byte and four bytes per pixel, so 2 x 2 pixels
    // give 2 x 9 = 18 bytes.
    std::vector<uint8_t> raw;
    for (int32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        for (int32_t x = 0; x < width; ++x) {
            // Needs width x height words in pixels. PNG wants R, G, B, A: 0x80FF0000 becomes FF 00
            // 00 80.
            uint32_t p = pixels[static_cast<size_t>(y) * width + x];
            raw.insert(raw.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                                   static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 24)});
        }
    }
    // The zlib header; as a big-endian number, 0x7801, it must be a multiple of 31.
    std::vector<uint8_t> z = {0x78, 0x01};
    // Adler-32 over the uncompressed bytes, not over the blocks. Reducing at each step keeps both
    // sums far from overflowing.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes, so 70000 bytes become blocks of 65535 and 4465.
    // The test for 0 lets empty data through once, as a deflate stream needs a final block even
    // then.
    for (size_t at = 0; at < raw.size() || at == 0;) {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        // Length and its complement, low byte first: 4465 is 0x1171 and gives 71 11 8E EE.
        z.insert(z.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)});
        z.insert(z.end(), raw.begin() + static_cast<long>(at),
                 raw.begin() + static_cast<long>(at + n));
        at += n;
        if (last) {
            break;
        }
    }
    uint32_t adler = (b << 16) | a;
    // Unlike the block lengths, the zlib checksum is stored high byte first.
    z.insert(z.end(), {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                       static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)});
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        uint32_t n = static_cast<uint32_t>(data.size());
        file.insert(file.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        // The checksum covers the type and the data but not the length, so its start is taken
        // after the length is written.
        size_t start = file.size();
        file.insert(file.end(), type, type + 4);
        file.insert(file.end(), data.begin(), data.end());
        uint32_t crc = ~PngCrc(file.data() + start, file.size() - start);
        file.insert(file.end(), {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                 static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
    };
    uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    // After the size: 8 bits per channel, colour type 6 (RGBA), then the standard compression and
    // filter methods and no interlacing.
    chunk("IHDR", {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                   static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w),
                   static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                   static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), 8, 6, 0, 0, 0});
    chunk("IDAT", z);
    chunk("IEND", {});
    return file;
}

// Pixels as 0xAARRGGBB words, rows top-down; returns the file's path, or an
// empty text when it could not be written.
inline std::string SaveArtefactPng(const std::string& name, const std::vector<uint32_t>& pixels,
                                   int32_t width, int32_t height) {
    const char* folder = std::getenv("QGX_TEST_ARTEFACTS");
#ifdef QGX_TEST_BINARY_DIR
    std::filesystem::path dir =
        folder != nullptr ? folder : std::filesystem::path(QGX_TEST_BINARY_DIR) / "artefacts";
#else
    std::filesystem::path dir = folder != nullptr ? folder : "artefacts";
#endif
    std::error_code ec;
    // An error here is not reported by itself: without the folder the stream below fails to open,
    // and the empty result tells the caller.
    std::filesystem::create_directories(dir, ec);
    const std::vector<uint8_t> file = EncodeArtefactPng(pixels, width, height);
    std::filesystem::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    return out ? path.string() : std::string();
}

// The pixels (ARGB) of a PNG that EncodeArtefactPng wrote (stored deflate
// blocks, RGBA rows without filters); empty when the file is not one of
// that size.
inline std::vector<uint32_t> ReadArtefactPng(const std::string& path, int32_t width,
                                             int32_t height) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::vector<uint8_t> z;
    // Starts behind the 8-byte signature. Each chunk takes 12 bytes besides its data: length, type
    // and checksum.
    for (size_t at = 8; at + 12 <= f.size();) {
        const uint32_t n = uint32_t{f[at]} << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
        if (at + 12 + n > f.size()) {
            return {};
        }
        if (std::string(f.begin() + at + 4, f.begin() + at + 8) == "IDAT") {
            // Image data may be split over several chunks, so the pieces are joined before the
            // blocks are read.
            z.insert(z.end(), f.begin() + at + 8, f.begin() + at + 8 + n);
        }
        at += 12 + n;
    }
    std::vector<uint8_t> raw;
    // Skips the two zlib header bytes, then reads blocks of a 5-byte header and n bytes until the
    // one marked last.
    for (size_t at = 2; at + 5 <= z.size();) {
        const bool bLast = (z[at] & 1) != 0;
        const size_t n = z[at + 1] | z[at + 2] << 8;
        if (at + 5 + n > z.size()) {
            return {};
        }
        raw.insert(raw.end(), z.begin() + at + 5, z.begin() + at + 5 + n);
        at += 5 + n;
        if (bLast) {
            break;
        }
    }
    const size_t nRow = 1 + static_cast<size_t>(width) * 4;
    // The size tests come first, so a negative width, which would make nRow meaningless, never
    // reaches the product.
    if (width <= 0 || height <= 0 || raw.size() != nRow * height) {
        return {};
    }
    std::vector<uint32_t> v;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // The 1 steps over the row's filter byte: pixel (1, 1) of a 2 x 2 image starts at 9 +
            // 1 + 4 = 14.
            const uint8_t* p = &raw[y * nRow + 1 + x * 4];
            v.push_back(uint32_t{p[3]} << 24 | p[0] << 16 | p[1] << 8 | p[2]);
        }
    }
    return v;
}

}  // namespace qgx_test
