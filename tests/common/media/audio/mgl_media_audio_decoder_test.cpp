// The standard audio decoder on files made by sox and ffmpeg: formats and
// lengths, the PCM bit for bit against the WAV file's own samples, seeking
// exact to the sample, the stream form's ownership, registration, and a
// looped sound through the audio player front end written by the WAV sink
// on the manual clock, with no silence at its seams.
#include "common/media/audio/mgl_media_audio_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_audio_player.h"
#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/graph/media_test_support.h"
#include "common/system/s_file.h"
#include "platform/audio/audio_device.h"
#include "platform/audio/wav_file.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

std::u16string MadU16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::vector<uint8_t> MadReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// Every block the decoder gives from where it stands.
std::vector<int16_t> MadDecodeAll(MGLMediaAudioDecoder& decoder) {
    std::vector<int16_t> pcm;
    for (int guard = 0; guard < 100000; ++guard) {
        const uint32_t n = decoder.DecodeNext();
        if (n == 0) {
            break;
        }
        std::vector<int16_t> block(n / 2);
        EXPECT_EQ(decoder.ReadDecodedBuffer(block.data(), n, 0), n);
        pcm.insert(pcm.end(), block.begin(), block.end());
    }
    return pcm;
}

class MediaAudioDecoderTest : public testing::Test {
protected:
    void SetUp() override {
        if (!qgx_test::HaveMediaTools()) {
            GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
        }
    }
    std::string Tone(const char* name, double seconds, int rate = 44100) {
        const std::string path = dir / name;
        EXPECT_TRUE(qgx_test::MakeTone(path, seconds, rate));
        return path;
    }
    qgx_test::TempDirectory dir;
};

TEST(MediaAudioDecoderNames, TakesTheSoundFileExtensionsInAnyCase) {
    MGLMediaAudioDecoder decoder;
    struct Case {
        const char16_t* extension;
        bool taken;
    };
    for (const Case& c :
         {Case{u"wav", true}, Case{u"WAV", true}, Case{u"ogg", true}, Case{u"Ogg", true},
          Case{u"oga", true}, Case{u"opus", true}, Case{u"flac", true}, Case{u"mp3", true},
          Case{u"wave", true}, Case{u"png", false}, Case{u"", false}, Case{u"wavx", false},
          Case{u"kve", false}}) {
        EXPECT_EQ(decoder.IsLoadableFileExtension(c.extension), c.taken) << std::string(
            c.extension, c.extension + std::char_traits<char16_t>::length(c.extension));
    }
    EXPECT_FALSE(decoder.IsLoadableFileExtension(nullptr));
    std::unique_ptr<MGLAudioDecoderInterface> made(decoder.NewDecoder());
    EXPECT_TRUE(made->IsKindOf(&MGLMediaAudioDecoder::m_RuntimeClass));
}

TEST_F(MediaAudioDecoderTest, OpensEachFormatWithItsRateChannelsAndLength) {
    struct Case {
        const char* name;
        int rate;
        int64_t slack;  // samples the container's length may be off by
    };
    for (const Case& c : {Case{"a.wav", 44100, 0}, Case{"a.ogg", 44100, 0},
                          Case{"a.flac", 22050, 0}, Case{"a.mp3", 44100, 2400}}) {
        SCOPED_TRACE(c.name);
        const std::string path = Tone(c.name, 2.0, c.rate);
        MGLMediaAudioDecoder decoder;
        ASSERT_EQ(decoder.OpenFile(MadU16(path).c_str(), 0), 0);
        MGLSoundFormat format;
        ASSERT_EQ(decoder.GetFormat(format), 0);
        EXPECT_EQ(format.frequency, uint32_t(c.rate));
        EXPECT_EQ(format.channels, 2u);
        EXPECT_EQ(format.bitsPerSample, 16u);
        EXPECT_NEAR(double(decoder.GetTotalLength()), 2.0 * c.rate, double(c.slack));
        MGLMediaOptionalInfo info;
        EXPECT_EQ(decoder.GetOptinalInfo(info), 0);
        EXPECT_EQ(info.m_nFlags, 0u);
        const std::vector<int16_t> pcm = MadDecodeAll(decoder);
        EXPECT_NEAR(double(pcm.size() / 2), 2.0 * c.rate, double(c.slack) + 1200.0);
        EXPECT_EQ(decoder.Close(), 0);
        EXPECT_EQ(decoder.GetFormat(format), 1);
        EXPECT_EQ(decoder.DecodeNext(), 0u);
    }
}

TEST_F(MediaAudioDecoderTest, WavPcmComesOutBitForBit) {
    const std::string path = Tone("b.wav", 0.5);
    const std::vector<uint8_t> bytes = MadReadFile(path);
    Platform::WavInfo info;
    ASSERT_TRUE(Platform::ParseWav(bytes.data(), bytes.size(), &info));
    MGLMediaAudioDecoder decoder;
    ASSERT_EQ(decoder.OpenFile(MadU16(path).c_str(), 0), 0);
    EXPECT_EQ(decoder.GetTotalLength(), int64_t(info.frames));
    const std::vector<int16_t> pcm = MadDecodeAll(decoder);
    ASSERT_EQ(pcm.size() * 2, size_t(info.frames) * 4);
    EXPECT_EQ(std::memcmp(pcm.data(), bytes.data() + info.dataOffset, pcm.size() * 2), 0);
}

// A seek lands on the sample asked for: what follows is what a decode from
// the start gives from there, for a format of whole packets (Vorbis) as
// for PCM.
TEST_F(MediaAudioDecoderTest, SeekingIsExactToTheSample) {
    for (const char* name : {"c.wav", "c.ogg", "c.flac"}) {
        SCOPED_TRACE(name);
        const std::string path = Tone(name, 2.0);
        MGLMediaAudioDecoder decoder;
        ASSERT_EQ(decoder.OpenFile(MadU16(path).c_str(), 0), 0);
        const std::vector<int16_t> whole = MadDecodeAll(decoder);
        ASSERT_GT(whole.size(), 2u * 80000);
        for (const int64_t at : {int64_t(0), int64_t(1), int64_t(12345), int64_t(44100),
                                 int64_t(whole.size() / 2 - 100)}) {
            SCOPED_TRACE(at);
            ASSERT_EQ(decoder.SeekPosition(at), 0);
            const std::vector<int16_t> rest = MadDecodeAll(decoder);
            ASSERT_EQ(rest.size(), whole.size() - size_t(at) * 2);
            EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + at * 2));
        }
    }
}

TEST_F(MediaAudioDecoderTest, StreamFormDeletesTheStreamOnlyWhenAskedAndOpened) {
    const std::string path = Tone("d.ogg", 0.5);
    {
        auto* file = new SSystem::SFile();
        ASSERT_EQ(file->Open(MadU16(path).c_str(), SSystem::SFILE_OPEN_READ), 0);
        MGLMediaAudioDecoder decoder;
        ASSERT_EQ(decoder.OpenStream(file, MGLAudioDecoder::flagDeleteStream), 0);
        EXPECT_GT(MadDecodeAll(decoder).size(), 0u);
        // The decoder deletes the stream at Close (the sanitizer sees a leak
        // otherwise).
    }
    // Not a sound: refused, and the stream stays with the caller.
    const std::string junk = dir / "junk.ogg";
    std::ofstream(junk) << std::string(4096, 'x');
    SSystem::SFile file;
    ASSERT_EQ(file.Open(MadU16(junk).c_str(), SSystem::SFILE_OPEN_READ), 0);
    MGLMediaAudioDecoder decoder;
    EXPECT_EQ(decoder.OpenStream(&file, MGLAudioDecoder::flagDeleteStream), 1);
    EXPECT_EQ(decoder.OpenFile(MadU16(junk).c_str(), 0), 1);
    EXPECT_EQ(decoder.OpenFile(MadU16(dir / "missing.wav").c_str(), 0), 1);
    EXPECT_EQ(decoder.DecodeNext(), 0u);
    EXPECT_EQ(decoder.SeekPosition(0), 1);
}

TEST_F(MediaAudioDecoderTest, RegistrationFindsTheDecoderForWavAndOggOnce) {
    MGLAudioDecoderArray* pSaved = MGLAudioDecoderManager::m_arrayAudioDecoder;
    MGLAudioDecoderManager::m_arrayAudioDecoder = nullptr;
    RegisterStandardAudioDecoders();
    RegisterStandardAudioDecoders();
    ASSERT_NE(MGLAudioDecoderManager::m_arrayAudioDecoder, nullptr);
    EXPECT_EQ(MGLAudioDecoderManager::m_arrayAudioDecoder->GetLength(), 1u);
    for (const char* name : {"e.wav", "e.ogg"}) {
        std::unique_ptr<MGLAudioDecoderInterface> decoder(
            MGLAudioDecoderManager::CreateDecoder(MadU16(Tone(name, 0.3)).c_str(), 0));
        ASSERT_NE(decoder, nullptr) << name;
        EXPECT_TRUE(decoder->IsKindOf(&MGLMediaAudioDecoder::m_RuntimeClass));
    }
    UnregisterStandardAudioDecoders();
    EXPECT_EQ(MGLAudioDecoderManager::m_arrayAudioDecoder, nullptr);
    MGLAudioDecoderManager::m_arrayAudioDecoder = pSaved;
}

// A 2.000 s tone looped through the audio player front end, the mix written
// by the WAV sink on the manual clock: between the tone's first sample and
// well into its third pass no two neighbouring frames are both silent, in
// the static and in the streaming mode, for WAV and Ogg Vorbis. The
// streaming player's feeding thread refills on its own timer, so the clock
// is advanced at about the pace of real time for it (the test runs with the
// other real-time cases).
class MGLMediaAudioDecoderSeams : public MediaAudioDecoderTest {};

TEST_F(MGLMediaAudioDecoderSeams, LoopedSoundHasNoSilenceAtItsSeams) {
    struct Case {
        const char* name;
        uint64_t flags;  // 1 static, 4 streaming
        int sleepMs;     // wall time given to each 10 ms of sound
    };
    for (const Case& c :
         {Case{"f.wav", 1, 1}, Case{"f.wav", 4, 10}, Case{"f.ogg", 1, 1}, Case{"f.ogg", 4, 10}}) {
        SCOPED_TRACE(testing::Message() << c.name << " flags " << c.flags);
        const std::string tone = dir / c.name;
        ASSERT_TRUE(qgx_test::RunTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone,
                                       "synth", "2.0", "sine", "440", "vol", "0.5"}));
        const std::string out = dir / "mix.wav";
        {
            qgx_test::ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
            qgx_test::ScopedEnvironmentVariable file("QGX_AUDIO_WAV", out.c_str());
            Platform::SetAudioManualClockForTesting(true);
            RegisterStandardAudioDecoders();
            ASSERT_EQ(MGLSoundMixer::Open(qgx_test::PCMFormat(44100, 2, 16)), 0);
            ASSERT_EQ(MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
            {
                MGLAudioPlayer player;
                ASSERT_EQ(player.Open(MadU16(tone).c_str(), c.flags, nullptr), 0);
                EXPECT_EQ(player.GetSampleFrequency(), 44100u);
                ASSERT_EQ(player.SetLoop(true, -1, -1), 0);
                ASSERT_EQ(player.Play(0), 0);
                // 4.6 s in 10 ms periods: two seams.
                for (int i = 0; i < 460; ++i) {
                    MGLSoundMixer::Get()->AdvanceClock(441);
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.sleepMs));
                }
                EXPECT_TRUE(player.IsPlaying());
                EXPECT_EQ(player.Stop(), 0);
            }
            MGLSoundMixer::CloseForTesting();
            Platform::SetAudioManualClockForTesting(false);
            UnregisterStandardAudioDecoders();
        }
        const std::vector<uint8_t> bytes = MadReadFile(out);
        Platform::WavInfo info;
        ASSERT_TRUE(Platform::ParseWav(bytes.data(), bytes.size(), &info));
        const auto* frames = reinterpret_cast<const int16_t*>(bytes.data() + info.dataOffset);
        const size_t nFrames = size_t(info.frames);
        ASSERT_GE(nFrames, size_t(4.5 * 44100));
        auto silent = [&](size_t i) { return frames[2 * i] == 0 && frames[2 * i + 1] == 0; };
        size_t first = 0;
        while (first < nFrames && silent(first)) {
            ++first;
        }
        ASSERT_LT(first, size_t(44100));
        const size_t end = first + size_t(4.2 * 44100);
        ASSERT_LE(end, nFrames);
        size_t nLongest = 0, nRun = 0, nAt = 0;
        for (size_t i = first; i < end; ++i) {
            nRun = silent(i) ? nRun + 1 : 0;
            if (nRun > nLongest) {
                nLongest = nRun;
                nAt = i;
            }
        }
        EXPECT_LE(nLongest, 1u) << "silence of " << nLongest << " frames ending at "
                                << double(nAt - first) / 44100.0 << " s";
    }
}

}  // namespace
