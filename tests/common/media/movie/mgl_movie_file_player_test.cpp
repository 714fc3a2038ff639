// The movie file player over movies from the test-support writer: lossless
// and lossy frames shown as the writer meant them, advancing and seeking with
// the key-frame index, palettes, frame types, the guards against damaged
// streams and sound through the hooks.
#include "common/media/movie/mgl_movie_file_player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/system/s_test_memory_file.h"
#include "support/chunk_bytes.h"
#include "support/movie_writer.h"

#include "movie_test_frames.h"

using namespace Orvix;
using MirelGL::MGLImageBufferInfo;
using MovieWriter::Bytes;
using MovieWriter::StreamRecord;

namespace {

constexpr uint32_t kW = 24, kH = 10;

// Picture t: planes bytes per pixel, changing from frame to frame.
Bytes Picture(uint32_t t, uint32_t w = kW, uint32_t h = kH) {
    Bytes b(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t p = 0; p < 3; ++p) {
                b[(size_t(y) * w + x) * 3 + p] = uint8_t(x * (p + 1) + y * 7 + t * 13 + p * 50);
            }
        }
    }
    return b;
}

MGL_IMAGE_INFO LosslessInfo(uint32_t w = kW, uint32_t h = kH) {
    MGL_IMAGE_INFO info{};
    info.m_nVersion = MGLImageDecoder::kLosslessVersion2;
    info.m_nTransformation = MGL_IMAGE_LOSSLESS;
    info.m_nArchitecture = -4;
    info.m_nFormatType = 1;
    info.m_nBitsPerPixel = 24;
    info.m_nWidth = w;
    info.m_nHeight = -int32_t(h);
    info.m_nBlockSize = 2;
    return info;
}

// A lossless movie of n frames: a key frame every k frames (frame 0 always),
// difference frames between them, with extra records before frame i from
// the callback.
MovieWriter::MovieFile LosslessMovie(uint32_t n, uint32_t k,
                                     std::vector<StreamRecord> (*pExtra)(uint32_t) = nullptr) {
    MovieWriter::MovieFile movie;
    movie.header = {0x00020100, 0, k, n, n * 100};
    movie.bImage = true;
    movie.image = LosslessInfo();
    MovieWriter::LosslessEncoder enc(movie.image);
    for (uint32_t i = 0; i < n; ++i) {
        if (pExtra != nullptr) {
            for (StreamRecord& r : pExtra(i)) {
                movie.records.push_back(std::move(r));
            }
        }
        const bool bKey = i == 0 || (k != 0 && i % k == 0);
        Bytes picture = Picture(i);
        if (!bKey) {
            const Bytes before = Picture(i - 1);
            for (size_t j = 0; j < picture.size(); ++j) {
                picture[j] = uint8_t(picture[j] - before[j]);
            }
        }
        movie.records.push_back(
            {bKey ? "ImageFrm" : "DiffeFrm", enc.EncodeFrame(picture.data(), {})});
    }
    return movie;
}

// The shown image equals picture t (format 1 at 32 bits: P0, P1, P2, 255).
void ExpectShows(MGLMovieFilePlayer& player, uint32_t t) {
    MirelGL::MGLImageObject* pImage = player.GetDisplayedImage();
    ASSERT_NE(pImage, nullptr);
    MGLImageBufferInfo info{};
    auto* p = static_cast<const uint8_t*>(pImage->LockBuffer(&info, 1, nullptr));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(info.width, int32_t(kW));
    ASSERT_EQ(info.height, int32_t(kH));
    const Bytes want = Picture(t);
    bool bSame = true;
    for (uint32_t y = 0; y < kH && bSame; ++y) {
        for (uint32_t x = 0; x < kW; ++x) {
            const uint8_t* q = p + intptr_t(y) * info.pitchLine + x * 4;
            const uint8_t* s = want.data() + (size_t(y) * kW + x) * 3;
            if (q[0] != s[0] || q[1] != s[1] || q[2] != s[2] || q[3] != 255) {
                bSame = false;
                break;
            }
        }
    }
    pImage->UnlockBuffer(1);
    EXPECT_TRUE(bSame) << "frame " << t;
}

class Player : public MGLMovieFilePlayer {
public:
    bool OpenSoundOutput(uint32_t nChannels, uint32_t nFrequency, uint32_t nBits) override {
        nOpened = nChannels * 1000000 + nFrequency + nBits * 0;
        return bAcceptSound;
    }
    void CloseSoundOutput() override { ++nClosed; }
    void OutputSound(const void* pData, uint32_t nBytes) override {
        const uint8_t* p = static_cast<const uint8_t*>(pData);
        sound.insert(sound.end(), p, p + nBytes);
    }
    bool bAcceptSound = true;
    uint32_t nOpened = 0;
    int nClosed = 0;
    Bytes sound;
};

int OpenBytes(MGLMovieFilePlayer& player, const Bytes& bytes) {
    return player.Open(new s_test::MemoryFile(bytes), true);
}

}  // namespace

TEST(MGLMovieFilePlayer, OpensALosslessMovieAtFrameZero) {
    Player player;
    ASSERT_EQ(OpenBytes(player, MovieWriter::WriteMovieFile(LosslessMovie(6, 3))), 0);
    EXPECT_STREQ(player.GetClassName(), "Orvix::MGLMovieFilePlayer");
    EXPECT_EQ(player.GetCurrentFrame(), 0u);
    EXPECT_EQ(player.GetReorderCounter(), -1);
    // One slot for a lossless movie; no images beyond it.
    EXPECT_NE(player.GetSlotImage(0), nullptr);
    EXPECT_EQ(player.GetSlotImage(1), nullptr);
    ExpectShows(player, 0);
    EXPECT_FALSE(player.IsSoundOpen());
    player.Close();
    player.Close();  // twice is harmless
    EXPECT_FALSE(player.IsOpen());
}

TEST(MGLMovieFilePlayer, AdvancesAndSeeksThroughALosslessMovie) {
    for (uint32_t k : {0u, 1u, 3u}) {
        SCOPED_TRACE(k);
        Player player;
        ASSERT_EQ(OpenBytes(player, MovieWriter::WriteMovieFile(LosslessMovie(10, k))), 0);
        for (uint32_t t = 1; t < 10; ++t) {
            ASSERT_EQ(player.AdvanceFrames(0), 0);
            EXPECT_EQ(player.GetCurrentFrame(), t);
            ExpectShows(player, t);
        }
        // Past the end: the last frame stays shown.
        player.AdvanceFrames(0);
        EXPECT_EQ(player.GetCurrentFrame(), 9u);
        // Seeks in every direction, within and across key-frame groups.
        for (uint32_t t : {2u, 2u, 7u, 8u, 1u, 0u, 9u, 4u, 5u, 3u}) {
            ASSERT_EQ(player.SeekToFrame(t), 0);
            EXPECT_EQ(player.GetCurrentFrame(), t);
            ExpectShows(player, t);
        }
        player.Rewind();
        EXPECT_EQ(player.GetCurrentFrame(), 0u);
        ExpectShows(player, 0);
        ASSERT_EQ(player.AdvanceFrames(4), 0);
        EXPECT_EQ(player.GetCurrentFrame(), 5u);
        ExpectShows(player, 5);
        // A count far beyond the movie ends at once on the last frame.
        ASSERT_EQ(player.AdvanceFrames(~0ull), 0);
        EXPECT_EQ(player.GetCurrentFrame(), 9u);
        // Interval 0 indexes frame 0 only; interval 3 frames 0, 3, 6, 9.
        const auto& index = player.GetKeyFrameIndex();
        std::vector<uint64_t> frames;
        for (const auto& e : index) {
            frames.push_back(e.nFrame);
        }
        if (k == 0) {
            EXPECT_EQ(frames, std::vector<uint64_t>({0}));
        } else if (k == 3) {
            EXPECT_EQ(frames, std::vector<uint64_t>({0, 3, 6, 9}));
        }
        EXPECT_EQ(player.GetSkippableFrames(10000), 0u);  // lossless: never
    }
}

// Palettes: 2,048 bytes set 256 entries; the record is applied when its
// frame is reached.
TEST(MGLMovieFilePlayer, PaletteRecords) {
    auto extra = [](uint32_t i) {
        std::vector<StreamRecord> r;
        if (i == 1) {
            Bytes palette(2048);
            for (size_t j = 0; j < palette.size(); ++j) {
                palette[j] = uint8_t(j * 3);
            }
            r.push_back({"Palette ", palette});
        }
        return r;
    };
    Player player;
    ASSERT_EQ(OpenBytes(player, MovieWriter::WriteMovieFile(LosslessMovie(3, 1, extra))), 0);
    ASSERT_EQ(player.AdvanceFrames(0), 0);
    EXPECT_EQ(player.GetCurrentFrame(), 1u);
    EXPECT_EQ(player.GetMediaFile().m_palette.GetLength(), 256u);
    EXPECT_EQ(player.GetMediaFile().m_palette[1], 0x15120F0Cu);
    EXPECT_EQ(player.GetMediaFile().m_palette[255], 0xFDFAF7F4u);
    ExpectShows(player, 1);
}

// Frame types: "DiffeFrm" of one byte is type 1; bidirectional only in lossy
// movies with bit 0x02 of the second byte.
TEST(MGLMovieFilePlayer, FrameTypes) {
    struct Case {
        const char* tag;
        Bytes body;
        uint32_t nTransformation;
        int nType;
    };
    const Case cases[] = {
        {"ImageFrm", {0x28, 2}, 1, 0},     {"DiffeFrm", {0x28}, 1, 1},
        {"DiffeFrm", {0x28, 2}, 1, 2},     {"DiffeFrm", {0x28, 2}, 5, 2},
        {"DiffeFrm", {0x28, 1}, 5, 1},     {"DiffeFrm", {8, 2}, MGL_IMAGE_LOSSLESS, 1},
        {"Palette ", {1, 2, 3, 4}, 1, -1}, {"SoundStm", {}, 1, -1},
    };
    for (const Case& c : cases) {
        MovieWriter::MovieFile movie = LosslessMovie(1, 1);
        movie.image.m_nTransformation = c.nTransformation;
        movie.image.m_nSampling = 0x40101;
        movie.image.m_nBlockSize = c.nTransformation == MGL_IMAGE_LOSSLESS ? 2 : 3;
        movie.records.clear();
        Player player;
        ASSERT_EQ(OpenBytes(player, MovieWriter::WriteMovieFile(movie)), 0) << c.nTransformation;
        MGLMovieFilePlayer::PreloadBuffer record;
        std::memcpy(record.m_tag, c.tag, 8);
        record.GetBytes().SetCount(uint32_t(c.body.size()));
        if (!c.body.empty()) {
            std::memcpy(record.GetBytes().GetData(), c.body.data(), c.body.size());
        }
        EXPECT_EQ(player.GetFrameType(&record), c.nType) << c.tag << " " << c.body.size();
    }
    Player player;
    EXPECT_EQ(player.GetFrameType(nullptr), -1);
}

// More than 1,024 sound or unknown records in a row end one read as the end
// of the stream does (no frame counted, the reader 1,024 records on); the
// next read goes on from there, so the movie still plays through.
TEST(MGLMovieFilePlayer, RecordGuard) {
    auto extra = [](uint32_t i) {
        std::vector<StreamRecord> r;
        if (i == 1 || i == 2) {
            for (uint32_t j = 0; j < 1500; ++j) {
                r.push_back({j % 2 ? "Unknown" : "Other", {1, 2, 3}});
            }
        }
        return r;
    };
    Player player;
    ASSERT_EQ(OpenBytes(player, MovieWriter::WriteMovieFile(LosslessMovie(3, 1, extra))), 0);
    for (uint32_t t = 1; t < 3; ++t) {
        player.AdvanceFrames(0);
        EXPECT_EQ(player.GetCurrentFrame(), t);
        ExpectShows(player, t);
    }
    // One read over the fillers alone: null after 1,024 records of 19
    // bytes. Frame 1's index entry is where frame 0's record ends.
    const uint64_t nAfterFrame0 = player.GetKeyFrameIndex()[1].nFilePosition;
    player.GetMediaFile().Seek(int64_t(nAfterFrame0), SSystem::SFILE_SEEK_BEGIN);
    const uint64_t nCounter = player.GetFrameCounter();
    MGLMovieFilePlayer::PreloadBuffer* pFirst = player.ReadNextRecord();
    EXPECT_EQ(pFirst, nullptr);
    delete pFirst;
    EXPECT_EQ(player.GetFrameCounter(), nCounter);
    EXPECT_EQ(player.GetMediaFile().GetPosition(), nAfterFrame0 + 1024 * 19);
    MGLMovieFilePlayer::PreloadBuffer* p = player.ReadNextRecord();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(player.GetFrameType(p), 0);  // every frame is a key frame here
    EXPECT_EQ(p->m_nFrame, nCounter);
    delete p;
}

// Damaged streams: a frame record whose length runs past the stream, or
// beyond the cap, ends the reading without reading it; a header that claims
// 2^32 - 1 frames opens without reserving for them.
TEST(MGLMovieFilePlayer, DamagedRecordsEndTheReading) {
    using QgxTest::ChunkRecord;
    using QgxTest::Concat;
    MovieWriter::MovieFile movie = LosslessMovie(2, 1);
    movie.header.m_nFrameCount = 0xFFFFFFFFu;
    Bytes good = MovieWriter::WriteMovieFile(movie);
    {
        Player player;
        ASSERT_EQ(OpenBytes(player, good), 0);
        EXPECT_LT(player.GetKeyFrameIndex().capacity(), 1000u);
        player.AdvanceFrames(0);
        EXPECT_EQ(player.GetCurrentFrame(), 1u);
    }
    for (uint64_t nLength : {uint64_t(1) << 40, uint64_t(65) << 20, uint64_t(100000)}) {
        MovieWriter::MovieFile m = LosslessMovie(1, 1);
        Bytes bytes = MovieWriter::WriteMovieFile(m);
        // A second frame record whose length field lies.
        Bytes bad = ChunkRecord("DiffeFrm", Bytes(64, 0), nLength);
        // The stream record's length grows by the bad record's bytes.
        const Bytes tail = bad;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        // Patch the stream record's length.
        for (size_t i = 64; i + 16 <= bytes.size();) {
            uint64_t n = 0;
            for (int b = 0; b < 8; ++b) {
                n |= uint64_t(bytes[i + 8 + b]) << (8 * b);
            }
            if (std::memcmp(bytes.data() + i, "Stream  ", 8) == 0) {
                n += tail.size();
                for (int b = 0; b < 8; ++b) {
                    bytes[i + 8 + b] = uint8_t(n >> (8 * b));
                }
                break;
            }
            i += 16 + n;
        }
        Player player;
        ASSERT_EQ(OpenBytes(player, bytes), 0) << nLength;
        ExpectShows(player, 0);
        player.AdvanceFrames(0);
        EXPECT_EQ(player.GetCurrentFrame(), 0u) << nLength;
        EXPECT_EQ(player.GetQueueLength(), 0u);
    }
}

TEST(MGLMovieFilePlayer, RefusesMoviesItCannotShow) {
    Player player;
    MovieWriter::MovieFile movie = LosslessMovie(1, 1);
    movie.bImage = false;
    EXPECT_EQ(OpenBytes(player, MovieWriter::WriteMovieFile(movie)), 1);
    movie = LosslessMovie(1, 1);
    movie.image.m_nBlockSize = 0;
    EXPECT_EQ(OpenBytes(player, MovieWriter::WriteMovieFile(movie)), 1);
    EXPECT_EQ(OpenBytes(player, Bytes(40, 0)), 1);
    EXPECT_FALSE(player.IsOpen());
}

// A lossy movie of 100 x 75 decodes into 112 x 80 images shown cropped to
// 100 x 75 (multiples of 16 stay uncropped), frame by frame as the writer's
// reconstruction; its sound blocks reach OutputSound once each after
// StartSound, as the writer's reconstruction.
TEST(MGLMovieFilePlayer, LossyMovieWithSound) {
    for (uint32_t w : {100u, 112u}) {
        const uint32_t h = w == 100 ? 75 : 80;
        SCOPED_TRACE(w);
        MGL_IMAGE_INFO info{};
        info.m_nTransformation = MGL_IMAGE_DCT;
        info.m_nArchitecture = -4;
        info.m_nFormatType = 1;
        info.m_nBitsPerPixel = 32;
        info.m_nWidth = w;
        info.m_nHeight = -int32_t(h);
        info.m_nSampling = 0x40101;
        info.m_nBlockSize = 3;
        MGL_SOUND_INFO sound{0, 5, -16, 1, 22050, 0, 8, 0, 1, 16};
        MovieWriter::MovieFile movie;
        movie.header = {0x00020100, 0, 3, 4, 400};
        movie.bImage = true;
        movie.image = info;
        movie.bSound = true;
        movie.sound = sound;
        MovieWriter::FrameEncoder frames(info);
        MovieWriter::SoundEncoder sounds(sound, MovieWriter::SoundOptions{});
        std::vector<Bytes> recon;
        Bytes soundRecon;
        Bytes earlier;
        for (uint32_t i = 0; i < 4; ++i) {
            std::vector<int16_t> pcm(1024);
            for (size_t j = 0; j < pcm.size(); ++j) {
                pcm[j] = int16_t(3000 * ((j / (20 + i)) % 2 ? 1 : -1));
            }
            Bytes r;
            const Bytes body = sounds.EncodePacket(pcm.data(), 1024, i % 2 == 0, &r);
            soundRecon.insert(soundRecon.end(), r.begin(), r.end());
            movie.records.push_back(MovieWriter::SoundRecord(body, 1024, i % 2 == 0));
            Bytes picture(size_t(w) * h * 4);
            for (size_t j = 0; j < picture.size(); ++j) {
                picture[j] = uint8_t((j % (w * 4)) + (j / (w * 4)) * 3 + i * 20);
            }
            MovieWriter::FrameOptions o;
            o.kind = i % 3 == 0 ? MovieWriter::FrameKind::Key : MovieWriter::FrameKind::Forward;
            Bytes frameRecon;
            movie.records.push_back(
                {i % 3 == 0 ? "ImageFrm" : "DiffeFrm",
                 frames.EncodeFrame(picture.data(), o, i % 3 == 0 ? nullptr : earlier.data(),
                                    nullptr, &frameRecon)});
            earlier = frameRecon;
            recon.push_back(frameRecon);
        }
        Player player;
        ASSERT_EQ(OpenBytes(player, MovieWriter::WriteMovieFile(movie)), 0);
        EXPECT_TRUE(player.IsSoundOpen());
        EXPECT_EQ(player.nOpened, 1000000u + 22050u);
        EXPECT_EQ(player.GetReorderCounter(), 0);
        player.StartSound();
        EXPECT_TRUE(player.IsSoundPlaying());
        for (uint32_t t = 0; t < 4; ++t) {
            if (t > 0) {
                player.AdvanceFrames(0);
            }
            EXPECT_EQ(player.GetCurrentFrame(), t);
            MirelGL::MGLImageObject* pImage = player.GetDisplayedImage();
            MGLImageBufferInfo d{};
            auto* p = static_cast<const uint8_t*>(pImage->LockBuffer(&d, 1, nullptr));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(d.width, int32_t(w));
            EXPECT_EQ(d.height, int32_t(h));
            bool bSame = true;
            for (uint32_t y = 0; y < h; ++y) {
                bSame = bSame && std::memcmp(p + intptr_t(y) * d.pitchLine,
                                             recon[t].data() + size_t(y) * w * 4, w * 4) == 0;
            }
            pImage->UnlockBuffer(1);
            EXPECT_TRUE(bSame) << t;
        }
        EXPECT_EQ(player.sound, soundRecon);
        // Key sound blocks are indexed at sound positions 0 and 2048.
        ASSERT_EQ(player.GetSoundIndex().size(), 2u);
        EXPECT_EQ(player.GetSoundIndex()[1].nSoundPosition, 2048u);
        // A seek back across a key-frame group stops the sound.
        player.SeekToFrame(1);
        EXPECT_EQ(player.GetCurrentFrame(), 1u);
        EXPECT_FALSE(player.IsSoundPlaying());
        // Seeking to the current frame does nothing; forward inside the
        // group (frames 0 to 2) decodes the frames between and keeps the
        // sound running.
        player.Rewind();
        player.StartSound();
        ASSERT_EQ(player.SeekToFrame(0), 0);
        EXPECT_EQ(player.GetCurrentFrame(), 0u);
        ASSERT_EQ(player.SeekToFrame(2), 0);
        EXPECT_EQ(player.GetCurrentFrame(), 2u);
        EXPECT_TRUE(player.IsSoundPlaying());
        {
            MirelGL::MGLImageObject* pImage = player.GetDisplayedImage();
            MGLImageBufferInfo d{};
            auto* p = static_cast<const uint8_t*>(pImage->LockBuffer(&d, 1, nullptr));
            ASSERT_NE(p, nullptr);
            bool bSame = true;
            for (uint32_t y = 0; y < h; ++y) {
                bSame = bSame && std::memcmp(p + intptr_t(y) * d.pitchLine,
                                             recon[2].data() + size_t(y) * w * 4, w * 4) == 0;
            }
            pImage->UnlockBuffer(1);
            EXPECT_TRUE(bSame);
        }
        // Lossy movies without bidirectional frames have nothing to skip.
        EXPECT_EQ(player.GetSkippableFrames(400), 0u);
        player.Close();
        EXPECT_EQ(player.nClosed, 1);
    }
}

// Sound replay from a reader that stands past the last whole record (a
// stream with a few stray bytes at its end): the replay stops where the
// records end, and the reader returns to where it stood with its frame
// counter and sound position unchanged.
TEST(MGLMovieFilePlayer, ReplayAtTheEndOfTheStreamKeepsTheReader) {
    MGL_SOUND_INFO sound{0, 5, -16, 1, 22050, 0, 8, 0, 1, 16};
    MovieWriter::MovieFile movie = LosslessMovie(3, 1);
    movie.bSound = true;
    movie.sound = sound;
    movie.header.m_nTotalTime = 0;  // every frame at time 0: replay from the first block
    MovieWriter::SoundEncoder sounds(sound, MovieWriter::SoundOptions{});
    std::vector<int16_t> pcm(512, 1000);
    Bytes soundRecon;
    std::vector<StreamRecord> records;
    for (StreamRecord& r : movie.records) {
        Bytes recon;
        records.push_back(MovieWriter::SoundRecord(
            sounds.EncodePacket(pcm.data(), 512, true, &recon), 512, true));
        soundRecon.insert(soundRecon.end(), recon.begin(), recon.end());
        records.push_back(std::move(r));
    }
    // A stray tail too short for a record header.
    records.push_back({"", {}});
    movie.records = records;
    Bytes bytes = MovieWriter::WriteMovieFile(movie);
    // The empty last record's 16 header bytes become 10 stray bytes.
    bytes.resize(bytes.size() - 6);
    for (size_t i = 64; i + 16 <= bytes.size();) {
        uint64_t n = 0;
        for (int b = 0; b < 8; ++b) {
            n |= uint64_t(bytes[i + 8 + b]) << (8 * b);
        }
        if (std::memcmp(bytes.data() + i, "Stream  ", 8) == 0) {
            n -= 6;
            for (int b = 0; b < 8; ++b) {
                bytes[i + 8 + b] = uint8_t(n >> (8 * b));
            }
            break;
        }
        i += 16 + n;
    }
    Player player;
    ASSERT_EQ(OpenBytes(player, bytes), 0);
    player.AdvanceFrames(~0ull);
    EXPECT_EQ(player.GetCurrentFrame(), 2u);
    MGLMediaFile& file = player.GetMediaFile();
    const uint64_t nEnd = file.Seek(0, SSystem::SFILE_SEEK_END);
    const uint64_t nCounter = player.GetFrameCounter();
    const uint64_t nSound = player.GetSoundPosition();
    EXPECT_EQ(nSound, 3u * 512u);
    player.StartSound();
    EXPECT_EQ(player.sound, soundRecon);
    EXPECT_EQ(file.GetPosition(), nEnd);
    EXPECT_EQ(player.GetFrameCounter(), nCounter);
    EXPECT_EQ(player.GetSoundPosition(), nSound);
}

namespace {

// A lossy movie of three frames, 32 x 16, shown and stored I B P (decoded I P
// B), every
// frame asking for the filtered copy when bFilter; recon gets the decoder's
// reconstruction of each frame in display order.
Bytes LossyIbpMovie(bool bFilter, std::vector<Bytes>* pRecon) {
    const MGL_IMAGE_INFO info = MovieTest::SmallLossyInfo();
    MovieWriter::MovieFile movie;
    movie.header = {0x00020100, 0, 30, 3, 300};
    movie.bImage = true;
    movie.image = info;
    MovieWriter::FrameEncoder frames(info);
    auto picture = [](uint32_t t) {
        Bytes b(32 * 16 * 4);
        for (size_t j = 0; j < b.size(); ++j) {
            b[j] = uint8_t((j % 128) * 2 + (j / 128) * 5 + t * 40 + (j % 7) * 11);
        }
        return b;
    };
    pRecon->assign(3, Bytes());
    MovieWriter::FrameOptions o;
    o.bFilter = bFilter;
    o.kind = MovieWriter::FrameKind::Key;
    const Bytes i0 = frames.EncodeFrame(picture(0).data(), o, nullptr, nullptr, &(*pRecon)[0]);
    o.kind = MovieWriter::FrameKind::Forward;
    const Bytes p2 =
        frames.EncodeFrame(picture(2).data(), o, (*pRecon)[0].data(), nullptr, &(*pRecon)[2]);
    o.kind = MovieWriter::FrameKind::Bidirectional;
    const Bytes b1 = frames.EncodeFrame(picture(1).data(), o, (*pRecon)[0].data(),
                                        (*pRecon)[2].data(), &(*pRecon)[1]);
    movie.records.push_back({"ImageFrm", i0});
    movie.records.push_back({"DiffeFrm", b1});
    movie.records.push_back({"DiffeFrm", p2});
    return MovieWriter::WriteMovieFile(movie);
}

// The smoothed picture: each byte the average of the vertical averages of
// itself, the one to its right and the two below; last column and line kept.
Bytes Smoothed(const Bytes& in, uint32_t w, uint32_t h) {
    auto avg = [](uint32_t a, uint32_t b) { return (a + b + 1) >> 1; };
    Bytes out(in.size());
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t c = 0; c < 4; ++c) {
                auto p = [&](uint32_t xx, uint32_t yy) {
                    return uint32_t(in[(size_t(yy) * w + xx) * 4 + c]);
                };
                out[(size_t(y) * w + x) * 4 + c] =
                    uint8_t((x + 1 == w || y + 1 == h) ? p(x, y)
                                                       : avg(avg(p(x, y), p(x, y + 1)),
                                                             avg(p(x + 1, y), p(x + 1, y + 1))));
            }
        }
    }
    return out;
}

Bytes ShownPixels(MGLMovieFilePlayer& player) {
    MirelGL::MGLImageObject* pImage = player.GetDisplayedImage();
    if (pImage == nullptr) {
        return {};
    }
    MGLImageBufferInfo info{};
    auto* p = static_cast<const uint8_t*>(pImage->LockBuffer(&info, 1, nullptr));
    Bytes out;
    if (p != nullptr) {
        for (int32_t y = 0; y < info.height; ++y) {
            out.insert(out.end(), p + intptr_t(y) * info.pitchLine,
                       p + intptr_t(y) * info.pitchLine + size_t(info.width) * 4);
        }
        pImage->UnlockBuffer(1);
    }
    return out;
}

class CountingPlayer : public MGLMovieFilePlayer {
public:
    MirelGL::MGLImageObject* CreateFrameImage(uint32_t nFormatType, uint32_t nWidth,
                                              uint32_t nHeight, uint32_t nBits) override {
        ++nMade;
        return MGLMovieFilePlayer::CreateFrameImage(nFormatType, nWidth, nHeight, nBits);
    }
    int nMade = 0;
};

}  // namespace

// Frames that ask for smoothing show it whatever their kind: the key frame
// from slot 4, the forward frame from slot 3, the bidirectional frame
// smoothed in its own slot 2.
TEST(MGLMovieFilePlayer, FilteredCopiesOfEveryFrameKind) {
    std::vector<Bytes> recon;
    const Bytes movie = LossyIbpMovie(true, &recon);
    MGLMovieFilePlayer player;
    ASSERT_EQ(OpenBytes(player, movie), 0);
    const uint32_t nSlots[] = {4, 2, 3};
    for (uint32_t t = 0; t < 3; ++t) {
        if (t > 0) {
            ASSERT_EQ(player.AdvanceFrames(0), 0);
        }
        ASSERT_EQ(player.GetCurrentFrame(), t);
        EXPECT_EQ(player.GetDisplayedImage(), player.GetSlotImage(nSlots[t])) << "frame " << t;
        EXPECT_EQ(ShownPixels(player), Smoothed(recon[t], 32, 16)) << "frame " << t;
    }
}

// A slot's image is made when a frame first needs it: a movie that never
// asks for smoothing makes no smoothing slots, and the bidirectional slot
// waits for the first bidirectional frame. (Opening decodes the key frame and
// the forward frame after it.)
TEST(MGLMovieFilePlayer, SlotsAreMadeAsFramesNeedThem) {
    std::vector<Bytes> recon;
    CountingPlayer plain;
    ASSERT_EQ(OpenBytes(plain, LossyIbpMovie(false, &recon)), 0);
    EXPECT_EQ(plain.nMade, 2);
    EXPECT_EQ(plain.GetSlotImage(2), nullptr);
    EXPECT_EQ(ShownPixels(plain), recon[0]);
    ASSERT_EQ(plain.AdvanceFrames(0), 0);
    EXPECT_EQ(ShownPixels(plain), recon[1]);
    ASSERT_EQ(plain.AdvanceFrames(0), 0);
    EXPECT_EQ(ShownPixels(plain), recon[2]);
    EXPECT_EQ(plain.nMade, 3);
    EXPECT_EQ(plain.GetSlotImage(3), nullptr);
    EXPECT_EQ(plain.GetSlotImage(4), nullptr);

    CountingPlayer smoothed;
    ASSERT_EQ(OpenBytes(smoothed, LossyIbpMovie(true, &recon)), 0);
    EXPECT_EQ(smoothed.nMade, 4);
    EXPECT_EQ(smoothed.GetSlotImage(2), nullptr);
    ASSERT_EQ(smoothed.AdvanceFrames(0), 0);
    EXPECT_EQ(smoothed.nMade, 5);
    EXPECT_EQ(ShownPixels(smoothed), Smoothed(recon[1], 32, 16));
}
