/*
 * Drives the decoding player on WAV images held in memory and checks which mode it picks, how it
 * loops and how it stops. The player reads each image through a memory file and the registered
 * test decoder, whose shared log shows what was opened and where it was sent by seeks. Sound goes
 * to a device on a manual clock, so the tests move playback on with Advance and compare the bytes
 * it returns with the source.
 */
#include "common/media/audio/mgl_audio_decoding_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/test_wav_decoder.h"
#include "common/system/s_file_opener.h"

namespace {

using MirelGL::MGLAudioDecodingPlayer;
using MirelGL::MGLDirectSoundPlayer;
using MirelGL::MGLSoundFormat;
using qgx_test::DecoderLog;
using qgx_test::MakeWav;
using qgx_test::ManualAudio;
using qgx_test::PCMFormat;
using qgx_test::RegisteredWavDecoder;

// A 16-bit stereo ramp: frame i holds (i, -i) wrapped to 16 bits.
std::vector<uint8_t> Ramp(uint32_t frames) {
    std::vector<uint8_t> pcm(size_t(frames) * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        // Frame 40000 holds (-25536, 25536). The pattern repeats only after 65536 frames, so in
        // the shorter ramps used here a wrong position shows as a mismatch.
        const int16_t l = int16_t(i), r = int16_t(-int32_t(i));
        std::memcpy(pcm.data() + i * 4, &l, 2);
        std::memcpy(pcm.data() + i * 4 + 2, &r, 2);
    }
    return pcm;
}

// A memory file that claims more bytes than it holds.
class ShortReadingFile : public SSystem::SMemoryReferenceFile {
public:
    using SSystem::SMemoryReferenceFile::SMemoryReferenceFile;
    uint64_t GetLength() override { return SSystem::SMemoryReferenceFile::GetLength() + 1000; }
};

class DecodingPlayerTest : public testing::Test {
protected:
    void SetUp() override {
        m_audio.Open(PCMFormat(44100, 2, 16));
        ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    }
    // Opens the player on a WAV held in `m_file` (kept alive by the test).
    intptr_t OpenWav(MGLAudioDecodingPlayer& player, std::vector<uint8_t> wav, uint64_t flags) {
        // The memory file is built over m_wav, so the bytes are moved into place first. The
        // assignment also frees the previous file, so a player still reading from that has to be
        // gone by then.
        m_wav = std::move(wav);
        m_file =
            std::make_unique<SSystem::SMemoryReferenceFile>(m_wav.data(), uint32_t(m_wav.size()));
        return player.Open(m_file.get(), false, flags);
    }

    ManualAudio m_audio;
    RegisteredWavDecoder m_decoder;
    std::vector<uint8_t> m_wav;
    std::unique_ptr<SSystem::SMemoryReferenceFile> m_file;
};

TEST_F(DecodingPlayerTest, OpenModesBySizeAndFlags) {
    const struct {
        const char* name;
        uint16_t channels, bits;
        // At 4194304 bytes the PCM still fits the static mode, while the WAV file, larger by its
        // header, is not copied. One more byte of PCM makes the player stream.
        uint32_t pcmBytes;
        uint64_t flags;
        // 1 holds the whole PCM, 3 streams from a copy of the source in memory, 4 streams from the
        // caller's file.
        int64_t mode;
        bool copied;
    } cases[] = {
        {"3 MB source, auto", 2, 16, 3000000, 0, 1, true},
        {"5 MB source, auto", 2, 16, 5000000, 0, 4, false},
        {"PCM at the limit", 1, 8, 4194304, 0, 1, false},
        {"PCM a byte over", 1, 8, 4194305, 0, 4, false},
        {"static, 5 MB", 2, 16, 5000000, 1, 1, false},
        {"dynamic read, small", 2, 16, 40000, 4, 4, false},
        {"dynamic on memory", 2, 16, 40000, 3, 3, true},
        {"auto-static copies, 5 MB", 2, 16, 5000000, 2, 3, true},
        {"other flags read", 2, 16, 40000, 9, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MGLAudioDecodingPlayer player;
        ASSERT_EQ(
            OpenWav(player, MakeWav(44100, c.channels, c.bits, std::vector<uint8_t>(c.pcmBytes)),
                    c.flags),
            0);
        EXPECT_EQ(player.GetMode(), c.mode);
        EXPECT_EQ(DecoderLog().pOpened != m_file.get(), c.copied);
        // The length is in frames, 3000000 / 4 = 750000 for the first case; the buffer length is
        // in bytes and 0 for a stream.
        EXPECT_EQ(player.GetTotalLength(), int64_t(c.pcmBytes / (c.channels * c.bits / 8)));
        EXPECT_EQ(player.GetBufferLength(), c.mode == 1 ? c.pcmBytes : 0u);
        if (c.mode != 1)
            EXPECT_NE(vslDynamicCast<MirelGL::MGLThreadingAudioDecoder>(player.GetDecoder()),
                      nullptr);
    }
}

TEST_F(DecodingPlayerTest, NoDecoderNoOpen) {
    MGLAudioDecodingPlayer player;
    std::vector<uint8_t> junk(100, 7);
    EXPECT_EQ(OpenWav(player, junk, 0), 1);
    EXPECT_EQ(player.GetMode(), 0);
    EXPECT_EQ(player.Play(0), 1);
    MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = nullptr;
    EXPECT_EQ(OpenWav(player, MakeWav(44100, 2, 16, Ramp(100)), 0), 1);
}

TEST_F(DecodingPlayerTest, ShortReadSizesTheCopy) {
    m_wav = MakeWav(44100, 2, 16, Ramp(1000));
    ShortReadingFile file(m_wav.data(), uint32_t(m_wav.size()));
    MGLAudioDecodingPlayer player;
    // Flags 3 copy the source. The file announces 1000 bytes more than it can deliver, so the
    // decoder has to see the length that was read, not the announced one.
    ASSERT_EQ(player.Open(&file, false, 3), 0);
    EXPECT_EQ(DecoderLog().nOpenedLength, m_wav.size());
}

TEST_F(DecodingPlayerTest, StaticLoopHoldsOnlyTheRegion) {
    MGLAudioDecodingPlayer player;
    const std::vector<uint8_t> pcm = Ramp(8000);
    ASSERT_EQ(OpenWav(player, MakeWav(44100, 2, 16, pcm), 0), 0);
    ASSERT_EQ(player.GetMode(), 1);
    ASSERT_EQ(player.Play(0), 0);
    ASSERT_EQ(player.SetLoop(true, 1000, 5000), 0);
    auto* out = vslDynamicCast<MGLDirectSoundPlayer>(player.GetOutput().GetImplementation());
    ASSERT_NE(out, nullptr);
    const std::vector<uint8_t>& half = out->GetHalfStorage(0);
    // 5000 - 1000 = 4000 frames of 4 bytes, with one more frame in front that repeats the region's
    // first. Frame 1000 starts at byte 4000 of the PCM, the offset in both comparisons.
    ASSERT_EQ(half.size(), 4u + 4000 * 4);
    EXPECT_EQ(std::memcmp(half.data(), pcm.data() + 4000, 4), 0);
    EXPECT_EQ(std::memcmp(half.data() + 4, pcm.data() + 4000, 4000 * 4), 0);
    // An end before the start is refused and the region kept.
    EXPECT_EQ(player.SetLoop(true, 5000, 1000), 1);
    EXPECT_EQ(out->GetHalfStorage(0).size(), 4u + 4000 * 4);
    // A clone shares the PCM and outlives its source.
    std::unique_ptr<MirelGL::MGLAudioPlayerInterface> clone(player.ClonePlayer());
    player.Close();
    ASSERT_EQ(clone->SetLoop(true, 0, 2000), 0);
    ASSERT_EQ(clone->Play(0), 0);
    const std::vector<uint8_t> played = m_audio.Advance(441);
    ASSERT_EQ(played.size(), 441u * 4);
    EXPECT_EQ(std::memcmp(played.data(), pcm.data(), played.size()), 0);
}

TEST_F(DecodingPlayerTest, StreamingLoopWithoutPointsSeeksToTheStart) {
    MGLAudioDecodingPlayer player;
    const uint32_t frames = 3000;
    const std::vector<uint8_t> pcm = Ramp(frames);
    ASSERT_EQ(OpenWav(player, MakeWav(44100, 2, 16, pcm), 4), 0);
    ASSERT_EQ(player.GetMode(), 4);
    ASSERT_EQ(player.SetLoop(true, -1, -1), 0);
    ASSERT_EQ(player.Play(0), 0);
    // The pre-fill has filled the first half (16,384 frames): more than five
    // turns, each one a seek of the decoder to 0.
    size_t zeros = 0;
    {
        std::lock_guard<std::mutex> lock(DecoderLog().mutex);
        for (int64_t s : DecoderLog().seeks)
            zeros += s == 0 ? 1 : 0;
    }
    EXPECT_GE(zeros, 5u);
    // The 20 steps play 8820 frames, within the pre-filled 16,384. The first wrap comes in step 6:
    // 6 * 441 + 354 = 3000, which is frame 0 again.
    for (int step = 0; step < 20; ++step) {
        const std::vector<uint8_t> out = m_audio.Advance(441);
        ASSERT_EQ(out.size(), 441u * 4);
        for (uint32_t i = 0; i < 441; ++i) {
            const uint32_t at = (step * 441 + i) % frames;
            ASSERT_EQ(std::memcmp(out.data() + i * 4, pcm.data() + at * 4, 4), 0)
                << step << " " << i;
        }
        const int64_t position = player.GetPosition();
        EXPECT_GE(position, 0);
        EXPECT_LT(position, int64_t(frames));
        // The position counts inside the loop: after step 6, 3087 frames played give 87.
        EXPECT_EQ(position, int64_t((step + 1) * 441 % frames));
    }
    EXPECT_EQ(player.Stop(), 0);
    EXPECT_EQ(player.GetPosition(), 0);
}

TEST_F(DecodingPlayerTest, StreamStopsItselfAtTheEnd) {
    MGLAudioDecodingPlayer player;
    ASSERT_EQ(OpenWav(player, MakeWav(44100, 2, 16, Ramp(2000)), 4), 0);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(player.IsPlaying());
    // The 2000 frames are over after five steps, but the player stops itself in real time, so the
    // test polls; the 20 s bound keeps a failure from hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (player.IsPlaying() && std::chrono::steady_clock::now() < deadline) {
        m_audio.Advance(441);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(player.IsPlaying());
}

TEST_F(DecodingPlayerTest, OverlongLengthsAreNotHeldInMemory) {
    {
        std::lock_guard<std::mutex> lock(DecoderLog().mutex);
        // As a frame count at 4 bytes a frame this is 2^64 - 4 bytes, more than int64_t can hold.
        // Flags 1 ask for the static mode, yet the player has to fall back to streaming.
        DecoderLog().nLieTotal = INT64_MAX / 2;
    }
    MGLAudioDecodingPlayer player;
    ASSERT_EQ(OpenWav(player, MakeWav(44100, 2, 16, Ramp(100)), 1), 0);
    EXPECT_EQ(player.GetMode(), 4);
}

// An inner decoder that hands out one block above the cap.
class HugeBlockDecoder : public qgx_test::TestWavDecoder {
public:
    uint32_t DecodeNext() override { return (16u << 20) + 1; }
};

TEST(ThreadingAudioDecoder, BlockAboveTheCapStopsDecoding) {
    MirelGL::MGLThreadingAudioDecoder decoder(new HugeBlockDecoder, true);
    EXPECT_EQ(decoder.DecodeNext(), 0u);
    // With no inner decoder there is nothing to forward to, so each call has to answer with its
    // own failure value: 0 bytes, 1 or false.
    MirelGL::MGLThreadingAudioDecoder empty(nullptr, false);
    EXPECT_EQ(empty.DecodeNext(), 0u);
    EXPECT_EQ(empty.Close(), 1);
    MGLSoundFormat f;
    EXPECT_EQ(empty.GetFormat(f), 1);
    EXPECT_FALSE(empty.IsLoadableFileExtension(u"wav"));
}

}  // namespace
