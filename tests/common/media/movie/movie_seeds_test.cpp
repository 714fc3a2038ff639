// Writes the seed corpora of the movie fuzz targets from the test-support
// writer: run with --gtest_also_run_disabled_tests and QGX_MOVIE_SEED_DIR set
// to the fuzz/corpus folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/chunk_bytes.h"
#include "support/movie_writer.h"

using MovieWriter::Bytes;

namespace {

// ASSERT_NE returns from this helper alone, so with the variable unset every call records a
// failure while the test carries on encoding. A file of the same name is overwritten, and binary
// mode keeps bytes of value 0x0A from being expanded on platforms that translate line ends.
void WriteSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const char* pDir = std::getenv("QGX_MOVIE_SEED_DIR");
    ASSERT_NE(pDir, nullptr);
    std::filesystem::path dir = std::filesystem::path(pDir) / target;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Returns nFrames * nChannels interleaved samples. The slow sine's pitch rises with the channel
// (0.05 radians a step for the first, 0.10 for the second), so stereo channels differ. The peak is
// at most 8000 + 500 = 8500, well inside int16_t.
std::vector<int16_t> Tone(uint32_t nChannels, uint32_t nFrames) {
    std::vector<int16_t> v;
    for (uint32_t i = 0; i < nFrames; ++i) {
        for (uint32_t c = 0; c < nChannels; ++c) {
            v.push_back(int16_t(8000 * std::sin(0.05 * i * (c + 1)) + 500 * std::sin(0.9 * i)));
        }
    }
    return v;
}

}  // namespace

// Goes through sound packets, lossy frames, lossless frames and one mixed movie in turn, each time
// encoding a formula-made signal and putting the bytes the fuzz target reads first in front of the
// coded data. Nothing is random, so file names and inputs repeat from run to run. Apart from the
// environment variable nothing is checked here.
TEST(MovieWriterSeeds, DISABLED_Write) {
    struct Kind {
        uint32_t nTransformation;
        int32_t nArchitecture;
        uint32_t nChannels;
        uint32_t nDegree;
        uint32_t nBits;
    };
    // Mono and stereo for each transformation. The fifth row is the only one with 8-bit samples.
    const Kind kinds[] = {
        {5, -16, 1, 8, 16},     {5, -2, 2, 9, 16},         {0x105, -4, 2, 8, 16},
        {0x105, -1, 2, 10, 16}, {0x03020000, -4, 1, 0, 8}, {0x03020000, -4, 2, 0, 16},
    };
    int nIndex = 0;
    for (const Kind& k : kinds) {
        // Filled by position, so the values must follow the member order of MGL_SOUND_INFO.
        Orvix::MGL_SOUND_INFO info{
            0, k.nTransformation, k.nArchitecture, k.nChannels, 22050, 0, k.nDegree, 0, 1, k.nBits};
        MovieWriter::SoundOptions options;
        options.degreeCodes = {0, 1, 2};
        options.nEdgeRotation = 1;
        options.nMiddleRotation = 6;
        MovieWriter::SoundEncoder enc(info, options);
        std::vector<int16_t> pcm = Tone(k.nChannels, 1500);
        Bytes pcm8;
        for (int16_t v : pcm) {
            // Keeps the high byte and moves signed samples to unsigned ones centred on 128: 8000
            // becomes 31 + 128 = 159, and -8000 becomes -32 + 128 = 96.
            pcm8.push_back(uint8_t((v >> 8) + 128));
        }
        const void* pSamples = k.nBits == 8 ? static_cast<const void*>(pcm8.data()) : pcm.data();
        // The seed starts with the sound info in 40 bytes. Each packet then follows as flags,
        // sample count, body size and body.
        Bytes seed(40);
        Orvix::mglStoreSoundInfo(info, seed.data());
        MovieWriter::MovieFile movie;
        movie.bSound = true;
        movie.sound = info;
        uint32_t nDone = 0;
        // The counts must add up to no more than the 1500 frames asked of Tone, since EncodePacket
        // gets a bare pointer. The second packet of a 16-bit stereo sound starts 700 * 2 * 2 =
        // 2800 bytes in.
        for (uint32_t nCount : {700u, 800u}) {
            // True for the first packet only; the second is coded as a dependent one by the same
            // encoder.
            const bool bKey = nDone == 0;
            const uint8_t* p =
                static_cast<const uint8_t*>(pSamples) + size_t(nDone) * k.nChannels * (k.nBits / 8);
            Bytes body = enc.EncodePacket(p, nCount, bKey, nullptr);
            QgxTest::AppendU32(seed, bKey ? 0x100 : 0);
            QgxTest::AppendU32(seed, nCount);
            QgxTest::AppendU32(seed, uint32_t(body.size()));
            seed.insert(seed.end(), body.begin(), body.end());
            movie.records.push_back(MovieWriter::SoundRecord(body, nCount, bKey));
            nDone += nCount;
        }
        WriteSeed("sound_packet", "writer_" + std::to_string(nIndex) + ".bin", seed);
        if (nIndex < 2) {
            // The first two bytes are a UTF-16 little-endian byte order mark, while the
            // description is plain single bytes, so both forms of text reach the reader.
            movie.copyright = {0xFF, 0xFE, 'Q', 0};
            movie.description = {'d', 'e', 's', 'c'};
            movie.sequence = {1, 2, 3};
            WriteSeed("media_file", "writer_sound_" + std::to_string(nIndex) + ".bin",
                      MovieWriter::WriteMovieFile(movie));
        }
        ++nIndex;
    }
    // Lossy frames: key, forward and bidirectional frames of both
    // transformations and samplings.
    nIndex = 0;
    for (uint32_t t : {1u, 5u}) {
        for (uint32_t sampling : {0x40404u, 0x40101u}) {
            Orvix::MGL_IMAGE_INFO info{};
            info.m_nTransformation = t;
            info.m_nArchitecture = -4;
            info.m_nFormatType = t == 1 ? 0x04000001 : 1;
            info.m_nBitsPerPixel = 32;
            info.m_nWidth = 40;
            // The sign of the height changes with the sampling, so each transformation is written
            // with both row orders.
            info.m_nHeight = sampling == 0x40404 ? 24 : -24;
            info.m_nSampling = sampling;
            info.m_nBlockSize = 3;
            Bytes picture(40 * 24 * 4);
            for (size_t i = 0; i < picture.size(); ++i) {
                picture[i] = uint8_t((i * 7) ^ (i >> 5));
            }
            MovieWriter::FrameEncoder enc(info);
            Bytes key, forward;
            MovieWriter::FrameOptions options;
            options.bFilter = true;
            Bytes coded[3];
            // The coding order matters: this call fills key, which the forward frame refers to,
            // and that one fills forward, which the bidirectional frame needs along with key.
            coded[0] = enc.EncodeFrame(picture.data(), options, nullptr, nullptr, &key);
            options.kind = MovieWriter::FrameKind::Forward;
            // Dropping 16 bytes moves the picture by four 32-bit pixels, giving the forward frame
            // motion to code. The resize restores the full length with zeros, without which the
            // encoder would read past the end.
            Bytes moved(picture.begin() + 16, picture.end());
            moved.resize(picture.size(), 0);
            coded[1] = enc.EncodeFrame(moved.data(), options, key.data(), nullptr, &forward);
            options.kind = MovieWriter::FrameKind::Bidirectional;
            coded[2] =
                enc.EncodeFrame(picture.data(), options, forward.data(), key.data(), nullptr);
            MovieWriter::MovieFile movie;
            movie.bImage = true;
            movie.image = info;
            for (int f = 0; f < 3; ++f) {
                Bytes seed(68);
                Orvix::mglStoreImageInfo(info, seed.data());
                // The key frame gets 0 whatever the sign of its height, because the conditional
                // binds more loosely than the bitwise or. The later frames get 2, or 3 when the
                // height is negative.
                QgxTest::AppendU32(seed, f == 0 ? 0u : 2u | (info.m_nHeight < 0 ? 1u : 0u));
                seed.push_back(uint8_t(f == 0 ? 0x14 : f == 1 ? 0x15 : 0x17));
                seed.push_back(0);
                seed.push_back(0);
                seed.insert(seed.end(), coded[f].begin(), coded[f].end());
                WriteSeed("lossy_frame",
                          "writer_" + std::to_string(nIndex) + "_" + std::to_string(f) + ".bin",
                          seed);
                movie.records.push_back({f == 0 ? "ImageFrm" : "DiffeFrm", coded[f]});
            }
            // Written before the header is assigned below, so this file keeps the default header
            // of MovieFile.
            if (nIndex == 0) {
                WriteSeed("media_file", "writer_frames.bin", MovieWriter::WriteMovieFile(movie));
            }
            {
                // The player's seeds: advance 1, seek 2, rewind, start sound,
                // advance 0, seek 0, seek 3, stop sound; then the movie.
                movie.header = {0x00020100, 0, 2, 3, 300};
                // The low two bits choose the operation and the rest are its argument: 0x09 is 2 *
                // 4 + 1, a seek to 2, and 0x0D is 3 * 4 + 1, a seek to 3. Sound has one code,
                // 0x03, which starts it the first time and stops it the second.
                Bytes player = {0x04, 0x09, 0x02, 0x03, 0x00, 0x01, 0x0D, 0x03};
                const Bytes file = MovieWriter::WriteMovieFile(movie);
                player.insert(player.end(), file.begin(), file.end());
                WriteSeed("movie_player", "writer_lossy_" + std::to_string(nIndex) + ".bin",
                          player);
            }
            ++nIndex;
        }
    }
    // Lossless frames: every architecture, both versions, the table coded
    // ahead, three and four planes, small and large blocks; in the
    // lossless_frame layout (selector, format, width, height, flags, options).
    struct Lossless {
        uint8_t nArchitecture;  // index: -1, -4, -16
        bool bFirstVersion;
        uint32_t nExponent;
        bool bAlpha;
        bool bTable;
        uint32_t nFlags;
    };
    const Lossless lossless[] = {
        {0, true, 2, false, false, 0},  {0, false, 3, true, true, 1},
        {1, false, 2, false, true, 1},  {1, false, 4, true, false, 0x1000},
        {2, false, 1, false, false, 2}, {2, false, 3, true, false, 0},
    };
    nIndex = 0;
    for (const Lossless& l : lossless) {
        static const int32_t kArchitectures[3] = {-1, -4, -16};
        // Both are odd, so no even block size divides them and the right and bottom edges hold
        // partial blocks. They also have to fit the single bytes written below, with h under 128
        // to stay clear of the top bit.
        const uint32_t w = 45, h = 21;
        Orvix::MGL_IMAGE_INFO info{};
        info.m_nVersion = l.bFirstVersion ? 0x00020100 : 0x00020200;
        info.m_nTransformation = 0x03020000;
        info.m_nArchitecture = kArchitectures[l.nArchitecture];
        info.m_nFormatType = l.bAlpha ? 0x04000001 : 1;
        info.m_nBitsPerPixel = l.bAlpha ? 32 : 24;
        info.m_nWidth = w;
        info.m_nHeight = -int32_t(h);
        info.m_nBlockSize = l.nExponent;
        const uint32_t nPlanes = l.bAlpha ? 4 : 3;
        // Rows are packed without padding: 45 * 21 * 3 = 2835 bytes, or 3780 with alpha.
        Bytes picture(size_t(w) * h * nPlanes);
        for (size_t i = 0; i < picture.size(); ++i) {
            picture[i] = uint8_t((i * 5) ^ (i >> 6));
        }
        MovieWriter::LosslessEncoder enc(info);
        MovieWriter::LosslessOptions options;
        options.operations = {0xC5, 0x00, 0x7A, 0x36, 0x4F, 0xE9};
        options.bTable = l.bTable;
        const Bytes coded = enc.EncodeFrame(picture.data(), options);
        Bytes seed;
        // Architecture index in bits 0 and 1, first version in bit 2, block exponent from bit 3
        // up. The first row gives 0 + 4 + 16 = 0x14, the fourth 1 + 0 + 32 = 0x21.
        seed.push_back(uint8_t(l.nArchitecture | (l.bFirstVersion ? 4 : 0) | (l.nExponent << 3)));
        seed.push_back(uint8_t(1 | (l.bAlpha ? 0x28 : 0x10)));
        seed.push_back(uint8_t(w));
        seed.push_back(uint8_t(0x80 | h));
        QgxTest::AppendU32(seed, l.nFlags);
        // Bit 2 repeats flag 2 and bit 5 marks alpha, so the fifth row gives 0x07 and the second
        // 0x23. This is the ninth and last byte before the coded frame.
        seed.push_back(uint8_t(0x03 | (l.nFlags & 2 ? 4 : 0) | (l.bAlpha ? 0x20 : 0)));
        seed.insert(seed.end(), coded.begin(), coded.end());
        WriteSeed("lossless_frame", "writer_" + std::to_string(nIndex++) + ".bin", seed);
    }
    // A lossless movie with sound, a palette and an unknown record.
    {
        Orvix::MGL_IMAGE_INFO info{};
        info.m_nVersion = 0x00020200;
        info.m_nTransformation = 0x03020000;
        info.m_nArchitecture = -4;
        info.m_nFormatType = 1;
        info.m_nBitsPerPixel = 24;
        info.m_nWidth = 20;
        info.m_nHeight = -12;
        info.m_nBlockSize = 2;
        Orvix::MGL_SOUND_INFO sound{0, 5, -16, 1, 22050, 0, 8, 0, 1, 16};
        MovieWriter::MovieFile movie;
        movie.header = {0x00020100, 0, 2, 5, 500};
        movie.bImage = true;
        movie.image = info;
        movie.bSound = true;
        movie.sound = sound;
        MovieWriter::LosslessEncoder enc(info);
        MovieWriter::SoundEncoder sounds(sound, MovieWriter::SoundOptions{});
        const std::vector<int16_t> pcm = Tone(1, 512);
        // Each step stores a sound packet and then a picture. Steps 0, 2 and 4 are key ones for
        // both, and every packet codes the same 512 samples.
        for (uint32_t i = 0; i < 5; ++i) {
            movie.records.push_back(MovieWriter::SoundRecord(
                sounds.EncodePacket(pcm.data(), 512, i % 2 == 0, nullptr), 512, i % 2 == 0));
            // These two go between the second sound packet and the second picture, so a reader has
            // to get past them with frames still to come.
            if (i == 1) {
                movie.records.push_back({"Palette ", Bytes(64, 7)});
                movie.records.push_back({"Unknown", Bytes(5, 1)});
            }
            Bytes picture(20 * 12 * 3);
            for (size_t j = 0; j < picture.size(); ++j) {
                // Each byte grows by one, modulo 256, from one picture to the next, so successive
                // frames differ slightly but everywhere.
                picture[j] = uint8_t(j * 3 + i);
            }
            movie.records.push_back(
                {i % 2 == 0 ? "ImageFrm" : "DiffeFrm", enc.EncodeFrame(picture.data(), {})});
        }
        // In the same operation code: start sound, advance 1, seek 2, rewind, advance 2, advance
        // 0, seek 1, stop sound.
        Bytes player = {0x03, 0x04, 0x09, 0x02, 0x08, 0x00, 0x05, 0x03};
        const Bytes file = MovieWriter::WriteMovieFile(movie);
        player.insert(player.end(), file.begin(), file.end());
        WriteSeed("movie_player", "writer_lossless.bin", player);
    }
}
