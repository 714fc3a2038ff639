/*
 * Checks how WAV files are read and written, how the environment picks a sound backend, and how
 * outputs and inputs behave on a clock that the tests move by hand. The reader's cases are built
 * in memory: a format body and a data body become chunks, and the chunks become a RIFF file. The
 * device tests set the variables before opening a device, then compare frame counts exactly.
 */
#include "platform/audio/audio_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/audio/wav_file.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using Platform::AudioFormat;
using Platform::AudioSampleKind;
using Platform::WavInfo;
using qgx_test::ScopedEnvironmentVariable;

void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

// Appends one chunk: id, size, body, and a zero byte after an odd body that the size does not
// count. A claimed size replaces the real one to build files whose headers do not match their
// bytes; 0xFFFFFFFF stands for the body's own size and so cannot be claimed.
void Chunk(std::vector<uint8_t>& v, const char* id, const std::vector<uint8_t>& body,
           uint32_t claimed = 0xFFFFFFFF) {
    v.insert(v.end(), id, id + 4);
    Put32(v, claimed != 0xFFFFFFFF ? claimed : uint32_t(body.size()));
    v.insert(v.end(), body.begin(), body.end());
    if (body.size() & 1)
        v.push_back(0);
}

// Gives 16 bytes, or 40 for tag 0xFFFE. Byte rate and frame size use whole bytes per sample: 44100
// Hz, 2 channels, 16 bits give 176400 and 4, while 4 bits make both zero.
std::vector<uint8_t> FormatBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                                uint16_t subTag = 0) {
    std::vector<uint8_t> b;
    Put16(b, tag);
    Put16(b, channels);
    Put32(b, rate);
    Put32(b, rate * channels * (bits / 8));
    Put16(b, uint16_t(channels * (bits / 8)));
    Put16(b, bits);
    if (tag == 0xFFFE) {
        // The 22 bytes that follow are the valid bits, the speaker mask and a 16-byte subformat
        // that starts with the real tag. Its other 14 bytes stay zero, so a reader must judge by
        // the tag.
        Put16(b, 22);
        Put16(b, bits);
        Put32(b, 3);
        Put16(b, subTag);
        b.insert(b.end(), 14, 0);
    }
    return b;
}

std::vector<uint8_t> Riff(const std::vector<uint8_t>& chunks) {
    std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
    // The size counts the four bytes of WAVE and the chunks, not the eight bytes before them.
    Put32(v, uint32_t(chunks.size() + 4));
    v.insert(v.end(), {'W', 'A', 'V', 'E'});
    v.insert(v.end(), chunks.begin(), chunks.end());
    return v;
}

TEST(WavReader, HeadersAndTheBytesPresent) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool ok;
        AudioFormat format;
        uint64_t frames;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> c;
        Chunk(c, "fmt ", FormatBody(1, 2, 44100, 16));
        Chunk(c, "data", std::vector<uint8_t>(400, 1));
        cases.push_back(
            {"plain 16-bit", Riff(c), true, {44100, 2, 16, AudioSampleKind::Integer}, 100});
    }
    {
        // An odd chunk before the data is padded; the data claims more than
        // is there (its pad byte included) and is cut to the bytes present.
        std::vector<uint8_t> c;
        Chunk(c, "fmt ", FormatBody(1, 1, 8000, 8));
        Chunk(c, "LIST", std::vector<uint8_t>(5, 'x'));
        Chunk(c, "data", std::vector<uint8_t>(33, 2), 1000000);
        cases.push_back(
            {"padding, short data", Riff(c), true, {8000, 1, 8, AudioSampleKind::Integer}, 34});
    }
    {
        std::vector<uint8_t> c;
        Chunk(c, "fmt ", FormatBody(0xFFFE, 2, 48000, 24, 1));
        // 65 bytes are ten frames of 6 bytes and 5 left over. With the pad byte there are 66,
        // which would make an eleventh frame, so the chunk's size must limit the data.
        Chunk(c, "data", std::vector<uint8_t>(6 * 10 + 5, 3));
        cases.push_back(
            {"extensible 24-bit", Riff(c), true, {48000, 2, 24, AudioSampleKind::Integer}, 10});
    }
    {
        std::vector<uint8_t> c;
        Chunk(c, "fmt ", FormatBody(3, 1, 22050, 32));
        Chunk(c, "data", std::vector<uint8_t>(16, 0));
        cases.push_back({"float", Riff(c), true, {22050, 1, 32, AudioSampleKind::Float}, 4});
    }
    // Adds a file that must be refused. Its empty format and zero frames are not compared: the
    // loop skips them.
    auto bad = [&](const char* name, std::vector<uint8_t> file) {
        cases.push_back({name, std::move(file), false, {}, 0});
    };
    {
        std::vector<uint8_t> c;
        Chunk(c, "fmt ", FormatBody(2, 2, 44100, 4));
        Chunk(c, "data", std::vector<uint8_t>(4, 0));
        bad("ADPCM", Riff(c));
    }
    {
        std::vector<uint8_t> c;
        Chunk(c, "data", std::vector<uint8_t>(4, 0));
        Chunk(c, "fmt ", FormatBody(1, 2, 44100, 16));
        bad("data before format", Riff(c));
    }
    {
        std::vector<uint8_t> c;
        Chunk(c, "fmt ", FormatBody(1, 0, 44100, 16));
        Chunk(c, "data", std::vector<uint8_t>(4, 0));
        bad("no channels", Riff(c));
    }
    {
        std::vector<uint8_t> c;
        Chunk(c, "fmt ", FormatBody(1, 2, 44100, 16), 16000);
        bad("format past the end", Riff(c));
    }
    {
        std::vector<uint8_t> c;
        Chunk(c, "fmt ", FormatBody(1, 2, 44100, 16));
        bad("no data chunk", Riff(c));
    }
    bad("not RIFF", std::vector<uint8_t>(64, 'R'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WavInfo info;
        ASSERT_EQ(Platform::ParseWav(c.file.data(), c.file.size(), &info), c.ok);
        if (!c.ok)
            continue;
        EXPECT_TRUE(info.format == c.format);
        EXPECT_EQ(info.frames, c.frames);
        EXPECT_LE(info.dataOffset + info.dataBytes, c.file.size());
    }
}

TEST(WavWriter, HeaderIsReadableBeforeAndAfterClose) {
    qgx_test::TempDirectory dir;
    const std::string path = dir / "out.wav";
    Platform::WavWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str(), {8000, 1, 16, AudioSampleKind::Integer}));
    const std::vector<int16_t> samples = {1, -2, 3, -4};
    // Write takes bytes: 8 are four mono 16-bit frames. UpdateHeader then brings the header's
    // sizes up to date, so the file can be read while the writer still has it open.
    ASSERT_TRUE(writer.Write(samples.data(), 8));
    writer.UpdateHeader();
    WavInfo info;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Platform::ReadWavFile(path.c_str(), &info, &bytes));
    EXPECT_EQ(info.frames, 4u);
    ASSERT_TRUE(writer.Write(samples.data(), 8));
    writer.Close();
    ASSERT_TRUE(Platform::ReadWavFile(path.c_str(), &info, &bytes));
    EXPECT_EQ(info.frames, 8u);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, samples.data(), 8), 0);
    EXPECT_FALSE(writer.Open(path.c_str(), {8000, 1, 24, AudioSampleKind::Integer}));
}

TEST(AudioService, BackendChoice) {
    const struct {
        const char* value;
        Platform::AudioBackend backend;
        bool error;
    } cases[] = {{"null", Platform::AudioBackend::Null, false},
                 {"wav", Platform::AudioBackend::Wav, false},
                 {"pulse", Platform::AudioBackend::Pulse, false},
                 {"alsa", Platform::AudioBackend::Null, true}};
    for (const auto& c : cases) {
        ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", c.value);
        std::string error;
        EXPECT_EQ(Platform::ChosenAudioBackend(&error), c.backend) << c.value;
        EXPECT_EQ(!error.empty(), c.error) << c.value;
    }
}

// GoogleTest calls TearDown after the test body has returned, also when an ASSERT ends it early.
// Devices local to the body are therefore gone before the manual clock is switched off, and the
// folder goes after that.
class ManualClock : public testing::Test {
protected:
    void SetUp() override { Platform::SetAudioManualClockForTesting(true); }
    void TearDown() override { Platform::SetAudioManualClockForTesting(false); }
    qgx_test::TempDirectory m_dir;
};

TEST_F(ManualClock, WavSinkWritesExactlyWhatWasPlayed) {
    const std::string path = m_dir / "sink.wav";
    ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
    ScopedEnvironmentVariable file("QGX_AUDIO_WAV", path.c_str());
    const AudioFormat f{8000, 2, 16, AudioSampleKind::Integer};
    std::unique_ptr<Platform::AudioOutput> out = Platform::OpenAudioOutput(f);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->IsManualClock());
    EXPECT_EQ(out->PeriodFrames(), 80u);
    // A feeder that writes a counting period whenever asked.
    int16_t next = 0;
    // The counter moves by samples, not frames: 160 for each period of 80 stereo frames, so a
    // sample's value is its position in the stream. The lambda refers to out, and is removed
    // before out is reset.
    out->SetManualFeeder([&] {
        std::vector<int16_t> period(80 * 2);
        for (int16_t& s : period)
            s = next++;
        out->Write(period.data(), 80);
    });
    out->AdvanceClock(100);
    EXPECT_EQ(out->PlayedFrames(), 100u);
    EXPECT_EQ(out->PlayedWrittenFrames(), 100u);
    // Topped up to three periods before each period plays: 240 - 80, then
    // 240 - 20.
    EXPECT_EQ(out->QueuedFrames(), 220u);
    // Without a feeder nothing refills the queue: its 220 frames play, then 780 frames of silence.
    out->SetManualFeeder(nullptr);
    out->AdvanceClock(1000);  // the queue runs dry: silence
    EXPECT_EQ(out->QueuedFrames(), 0u);
    // The device's clock counts the silence; the written frames played do
    // not.
    EXPECT_EQ(out->PlayedFrames(), 1100u);
    // Four periods were fed, 320 frames: 100 had played and 220 were queued. The counter therefore
    // stands at 640.
    EXPECT_EQ(out->PlayedWrittenFrames(), uint64_t(next) / 2);
    out.reset();
    WavInfo info;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Platform::ReadWavFile(path.c_str(), &info, &bytes));
    ASSERT_EQ(info.frames, 1100u);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    const size_t fed = size_t(next);
    // The 1100 frames are 2200 samples: the first 640 count up from 0 and the rest are zero, so no
    // fed sample was lost, repeated or moved.
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], i < fed ? int16_t(i) : 0) << i;
}

// The file is whole while the output is open: a program that never closes
// it, or is killed, leaves every frame played readable.
TEST_F(ManualClock, WavSinkFileIsWholeWhileOpen) {
    const std::string path = m_dir / "open.wav";
    ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
    ScopedEnvironmentVariable file("QGX_AUDIO_WAV", path.c_str());
    const AudioFormat f{8000, 1, 16, AudioSampleKind::Integer};
    std::unique_ptr<Platform::AudioOutput> out = Platform::OpenAudioOutput(f);
    ASSERT_TRUE(out);
    // Nothing is written to the output, so these frames are silence. The totals become 1, 81, 8000
    // and 23600; the first step shows that a single frame reaches the file without waiting for
    // more.
    for (uint64_t frames : {1u, 80u, 7919u, 15600u}) {
        const uint64_t before = out->PlayedFrames();
        out->AdvanceClock(frames);
        WavInfo info;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(Platform::ReadWavFile(path.c_str(), &info, &bytes)) << frames;
        EXPECT_EQ(info.frames, before + frames);
        EXPECT_EQ(bytes.size(), (before + frames) * 2);
    }
}

TEST_F(ManualClock, WavFilesAreCaptureDevicesThenTheMonitor) {
    const std::string path = m_dir / "in.wav";
    {
        Platform::WavWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str(), {8000, 1, 8, AudioSampleKind::Integer}));
        const uint8_t samples[4] = {0x80, 0xC0, 0x40, 0xFF};
        writer.Write(samples, 4);
    }
    ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "null");
    ScopedEnvironmentVariable capture("QGX_AUDIO_CAPTURE", ("wav:" + path).c_str());
    const std::vector<Platform::AudioSourceInfo> sources = Platform::ListAudioSources();
    // A source's place in this list is the number OpenAudioInput takes, so 2 is past the end and
    // refused below.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].description, "in.wav");
    EXPECT_FALSE(sources[0].monitor);
    EXPECT_TRUE(sources[1].monitor);
    // Asked for 16-bit stereo: converted, mono feeding both channels.
    const AudioFormat wanted{8000, 2, 16, AudioSampleKind::Integer};
    std::unique_ptr<Platform::AudioInput> in = Platform::OpenAudioInput(0, &wanted);
    ASSERT_TRUE(in);
    int16_t frames[8] = {};
    // The clock has not moved yet, so no frames are there and Read returns 0.
    EXPECT_EQ(in->Read(frames, 4), 0);
    in->AdvanceClock(3);
    ASSERT_EQ(in->Read(frames, 4), 3);
    // 8-bit samples are unsigned around 0x80: 0xC0 is 64 above it and becomes 64 * 256 = 16384,
    // 0x40 is 64 below and becomes -16384. Each value appears twice, for left and right.
    const int16_t expected[6] = {0, 0, 16384, 16384, -16384, -16384};
    EXPECT_EQ(std::memcmp(frames, expected, sizeof expected), 0);
    // Three of the file's four frames are read, so one is left however far the clock moves.
    in->AdvanceClock(10);
    EXPECT_EQ(in->Read(frames, 4), 1);
    EXPECT_EQ(in->Read(frames, 4), 0);  // the end of the file
    EXPECT_FALSE(Platform::OpenAudioInput(2, nullptr));
}

TEST_F(ManualClock, OutputRefusesWhatItCannotTake) {
    ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
    // With the variable unset the wav backend has no file to write to, and the error must name
    // that variable.
    ScopedEnvironmentVariable file("QGX_AUDIO_WAV", nullptr);
    std::string error;
    EXPECT_FALSE(Platform::OpenAudioOutput({44100, 2, 16, AudioSampleKind::Integer}, &error));
    EXPECT_NE(error.find("QGX_AUDIO_WAV"), std::string::npos);
    EXPECT_FALSE(Platform::OpenAudioOutput({44100, 2, 24, AudioSampleKind::Integer}, &error));
    EXPECT_FALSE(Platform::OpenAudioOutput({50, 2, 16, AudioSampleKind::Integer}, &error));
}

}  // namespace
