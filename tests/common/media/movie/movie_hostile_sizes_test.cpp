// Movies whose image record declares more picture than their stream can
// describe, at the player's real limits, each opened and played in a child
// process with a heap budget tied to the file's size and a time limit: a
// picture larger than its data is refused with a line on the debug output,
// and a picture the data backs opens and plays within the budget.
#include "common/media/movie/mgl_movie_file_player.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/system/s_test_memory_file.h"
#include "support/captured_debug_output.h"
#include "support/movie_writer.h"
#include "support/resource_budget.h"

#include "movie_test_frames.h"

using namespace Orvix;
using MovieWriter::Bytes;

namespace {

enum class Kind { Dct, Lapped, Lossless };

// Three real frames of a 32 x 16 movie of the kind (a key frame, then
// difference frames; the lossy ones ask for the filtered copy, so playing
// them would make every slot), under an image record of w x h.
MovieWriter::MovieFile SmallFramesDeclaring(Kind kind, uint32_t w, uint32_t h) {
    MovieWriter::MovieFile movie;
    movie.header = {0x00020100, 0, 30, 3, 300};
    movie.bImage = true;
    Bytes picture(32 * 16 * 4);
    for (size_t j = 0; j < picture.size(); ++j) {
        picture[j] = uint8_t(j * 7 + (j / 128) * 5);
    }
    if (kind == Kind::Lossless) {
        MGL_IMAGE_INFO info{};
        info.m_nVersion = MGLImageDecoder::kLosslessVersion2;
        info.m_nTransformation = MGL_IMAGE_LOSSLESS;
        info.m_nArchitecture = -4;
        info.m_nFormatType = 1;
        info.m_nBitsPerPixel = 24;
        info.m_nWidth = 32;
        info.m_nHeight = -16;
        info.m_nBlockSize = 2;
        MovieWriter::LosslessEncoder enc(info);
        Bytes planes(32 * 16 * 3);
        for (size_t j = 0; j < planes.size(); ++j) {
            planes[j] = picture[j];
        }
        movie.records.push_back({"ImageFrm", enc.EncodeFrame(planes.data(), {})});
        movie.records.push_back({"DiffeFrm", enc.EncodeFrame(planes.data(), {})});
        movie.records.push_back({"DiffeFrm", enc.EncodeFrame(planes.data(), {})});
        movie.image = info;
    } else {
        MGL_IMAGE_INFO info = MovieTest::SmallLossyInfo();
        info.m_nTransformation = kind == Kind::Dct ? MGL_IMAGE_DCT : MGL_IMAGE_LAPPED;
        MovieWriter::FrameEncoder frames(info);
        MovieWriter::FrameOptions o;
        o.bFilter = true;
        Bytes r0, r1, r2;
        o.kind = MovieWriter::FrameKind::Key;
        movie.records.push_back(
            {"ImageFrm", frames.EncodeFrame(picture.data(), o, nullptr, nullptr, &r0)});
        o.kind = MovieWriter::FrameKind::Forward;
        const Bytes p2 = frames.EncodeFrame(picture.data(), o, r0.data(), nullptr, &r2);
        o.kind = MovieWriter::FrameKind::Bidirectional;
        movie.records.push_back(
            {"DiffeFrm", frames.EncodeFrame(picture.data(), o, r0.data(), r2.data(), &r1)});
        movie.records.push_back({"DiffeFrm", p2});
        movie.image = info;
    }
    movie.image.m_nWidth = w;
    movie.image.m_nHeight = -int32_t(h);
    return movie;
}

// The length of the movie's "Stream  " record.
uint64_t StreamBytes(const Bytes& file) {
    MGLMediaFile media;
    if (media.Open(new s_test::MemoryFile(file), true) != 0) {
        return 0;
    }
    return media.GetCurrentRecord()->m_nLength;
}

// The movie with a record the player passes over added to its stream, so
// that the stream holds nStream bytes (at least what the frames take).
Bytes WithStreamOf(MovieWriter::MovieFile movie, uint64_t nStream) {
    const uint64_t nFrames = StreamBytes(MovieWriter::WriteMovieFile(movie));
    if (nStream >= nFrames + 16) {
        movie.records.push_back({"Padding ", Bytes(size_t(nStream - nFrames - 16), 0x5A)});
    }
    return MovieWriter::WriteMovieFile(movie);
}

// Opens the movie, plays and seeks through it: 0 when it opened, 1 when it
// was refused with a line from Open on the debug output, 2 when refused
// silently.
int OpenAndPlay(const Bytes& file) {
    QgxTest::CapturedDebugOutput debug;
    MGLMovieFilePlayer player;
    if (player.Open(new s_test::MemoryFile(file), true) != 0) {
        return debug.Text().find("MGLMovieFilePlayer::Open") != std::string::npos ? 1 : 2;
    }
    for (int i = 0; i < 4; ++i) {
        player.AdvanceFrames(0);
        player.GetDisplayedImage();
    }
    player.SeekToFrame(2);
    player.SeekToFrame(0);
    player.Close();
    return 0;
}

struct HostileMovie {
    const char* pszName;
    Kind kind;
    uint32_t nWidth, nHeight;
    // The stream's length: 0 for the frames alone, else a multiple of the
    // least the picture needs (in 1/1000) plus nExtra bytes.
    uint32_t nStreamPermille;
    int32_t nExtra;
    int nExpected;  // of OpenAndPlay
};

// The real limits: kMaxFramePixels (2^28), kFreeFramePixels (2^21, 2048 x
// 1024), one stream byte for every kPixelsPerStreamByte pixels above that.
const HostileMovie kHostileMovies[] = {
    // 16384 x 16384 is exactly 2^28 pixels, a gigabyte a slot: a few
    // kilobytes of small frames cannot describe it.
    {"dct_16384_square_small_frames", Kind::Dct, 16384, 16384, 0, 0, 1},
    {"lapped_16384_square_small_frames", Kind::Lapped, 16384, 16384, 0, 0, 1},
    {"lossless_16384_square_small_frames", Kind::Lossless, 16384, 16384, 0, 0, 1},
    {"dct_16384_wide_small_frames", Kind::Dct, 16384, 4096, 0, 0, 1},
    // Up to 2048 x 1024 every movie opens, whatever its stream holds.
    {"dct_at_the_free_size", Kind::Dct, 2048, 1024, 0, 0, 0},
    {"lossless_at_the_free_size", Kind::Lossless, 1024, 2048, 0, 0, 0},
    // One macro-block row more needs its data.
    {"dct_above_the_free_size_small_frames", Kind::Dct, 2048, 1040, 0, 0, 1},
    {"dct_above_the_free_size_one_byte_short", Kind::Dct, 2048, 1040, 1000, -1, 1},
    {"dct_above_the_free_size_backed", Kind::Dct, 2048, 1040, 1000, 0, 0},
    // Rounded up to whole macro blocks before the count: 2040 x 1025 is
    // 2048 x 1040.
    {"dct_rounded_above_the_free_size", Kind::Dct, 2040, 1025, 0, 0, 1},
    {"lossless_4096_square_small_frames", Kind::Lossless, 4096, 4096, 0, 0, 1},
    {"lossless_4096_square_backed", Kind::Lossless, 4096, 4096, 1000, 0, 0},
};

Bytes MakeHostileMovie(const HostileMovie& row) {
    const MovieWriter::MovieFile movie = SmallFramesDeclaring(row.kind, row.nWidth, row.nHeight);
    if (row.nStreamPermille == 0) {
        return MovieWriter::WriteMovieFile(movie);
    }
    const uint32_t nRound = row.kind == Kind::Lossless ? 1 : 16;
    const uint64_t nPixels = uint64_t((row.nWidth + nRound - 1) / nRound * nRound) *
                             ((row.nHeight + nRound - 1) / nRound * nRound);
    const uint64_t nLeast = MGLMovieFilePlayer::LeastStreamBytes(nPixels);
    return WithStreamOf(movie, nLeast * row.nStreamPermille / 1000 + uint64_t(row.nExtra));
}

}  // namespace

TEST(MovieHostileSizes, PicturesAreBoundedByTheirStream) {
    for (const HostileMovie& row : kHostileMovies) {
        const Bytes file = MakeHostileMovie(row);
        const uint64_t nBudget = (uint64_t(64) << 20) + 64 * uint64_t(file.size());
        const qgx_test::BudgetResult r =
            qgx_test::RunWithinBudget(nBudget, 20, [&file] { return OpenAndPlay(file); });
        EXPECT_TRUE(r.bFinished) << row.pszName << " (" << file.size()
                                 << " bytes): " << r.Describe();
        EXPECT_EQ(r.nResult, row.nExpected) << row.pszName << " (" << file.size() << " bytes)";
    }
}

// The rule itself at its edges.
TEST(MovieHostileSizes, LeastStreamBytes) {
    using P = MGLMovieFilePlayer;
    EXPECT_EQ(P::LeastStreamBytes(P::kFreeFramePixels), 0u);
    EXPECT_EQ(P::LeastStreamBytes(P::kFreeFramePixels + 1), (P::kFreeFramePixels + 2) / 2);
    EXPECT_TRUE(P::StreamCanDescribe(1920 * 1088, 0));
    EXPECT_FALSE(P::StreamCanDescribe(2048 * 1040, 2048 * 520 - 1));
    EXPECT_TRUE(P::StreamCanDescribe(2048 * 1040, 2048 * 520));
    EXPECT_FALSE(P::StreamCanDescribe(P::kMaxFramePixels + 1, ~uint64_t{0}));
    EXPECT_TRUE(P::StreamCanDescribe(P::kMaxFramePixels, P::kMaxFramePixels / 2));
}

// Writes the small hostile movies as seeds of the player's fuzz target (its
// input: 8 operation bytes, then the file): run with
// --gtest_also_run_disabled_tests and QGX_MOVIE_SEED_DIR set to the
// fuzz/corpus folder.
TEST(MovieHostileSizes, DISABLED_WriteSeeds) {
    const char* pDir = std::getenv("QGX_MOVIE_SEED_DIR");
    ASSERT_NE(pDir, nullptr);
    const std::filesystem::path dir = std::filesystem::path(pDir) / "movie_player";
    std::filesystem::create_directories(dir);
    for (const HostileMovie& row : kHostileMovies) {
        Bytes file = MakeHostileMovie(row);
        if (file.size() > 16384) {
            continue;
        }
        const uint8_t ops[8] = {0x00, 0x01, 0x04, 0x02, 0x03, 0x08, 0x05, 0x00};
        file.insert(file.begin(), ops, ops + 8);
        std::ofstream out(dir / (std::string("hostile_") + row.pszName + ".bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
}
