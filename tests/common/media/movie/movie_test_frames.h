// What the movie frame tests share: source frames made by ffmpeg at test
// time and the PSNR of a decoded frame against its source.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/codec/codec_test_support.h"
#include "support/movie_writer.h"
#include "support/temp_directory.h"

namespace MovieTest {

using MovieWriter::Bytes;

// The record of a small lossy movie: transformation 1, half colour, 32-bit
// top-down 32 x 16.
inline Orvix::MGL_IMAGE_INFO SmallLossyInfo() {
    Orvix::MGL_IMAGE_INFO info{};
    info.m_nTransformation = Orvix::MGL_IMAGE_DCT;
    info.m_nArchitecture = -4;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 32;
    info.m_nWidth = 32;
    info.m_nHeight = -16;
    info.m_nSampling = 0x40101;
    info.m_nBlockSize = 3;
    return info;
}

// Frames of ffmpeg's testsrc2 pattern, made at test time: top-down BGRA.
inline std::vector<Bytes> TestFrames(uint32_t w, uint32_t h, uint32_t n) {
    qgx_test::TempDirectory dir;
    const std::string path = dir / "frames.raw";
    char command[512];
    std::snprintf(command, sizeof(command),
                  "ffmpeg -loglevel error -f lavfi -i testsrc2=size=%ux%u:rate=10 -frames:v %u "
                  "-f rawvideo -pix_fmt bgra '%s'",
                  w, h, n + 1, path.c_str());
    EXPECT_EQ(std::system(command), 0);
    Bytes all = codec_test::ReadFileBytes(path);
    std::vector<Bytes> frames;
    const size_t nFrame = size_t(w) * h * 4;
    for (uint32_t i = 0; i < n && (i + 1) * nFrame <= all.size(); ++i) {
        frames.emplace_back(all.begin() + long(i * nFrame), all.begin() + long((i + 1) * nFrame));
        // Alpha that changes across the picture, for movies with an alpha plane.
        for (size_t p = 0; p < size_t(w) * h; ++p) {
            frames.back()[p * 4 + 3] = uint8_t(128 + ((p % w) * 127) / w);
        }
    }
    EXPECT_EQ(frames.size(), n);
    return frames;
}

// Over B, G, R (and A with nChannels 4); with nChannels 1 the grey value
// against the source's luma.
inline double Psnr(const Bytes& a, const Bytes& b, uint32_t nChannels) {
    double e = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        if (nChannels == 1) {
            const double y = (14.0 * a[i + 1] + 3.0 * a[i] + 7.0 * a[i + 2]) / 24;
            e += (y - b[i]) * (y - b[i]);
            ++n;
            continue;
        }
        for (uint32_t c = 0; c < nChannels; ++c) {
            e += (double(a[i + c]) - b[i + c]) * (double(a[i + c]) - b[i + c]);
            ++n;
        }
    }
    return e == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / e);
}

}  // namespace MovieTest
