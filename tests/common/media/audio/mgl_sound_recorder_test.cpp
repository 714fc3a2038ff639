/*
 * Tests of sound capture in which WAV files stand in for the microphones and a manual clock
 * decides how much sound has arrived. A test opens a device by its index, starts it and calls
 * AdvanceClock; a capture thread then queues the frames, and Read hands them over in the caller's
 * format. Because that thread runs on its own, tests poll a byte count against a real-time
 * deadline before they check results. The clock setting and the environment variables are shared
 * by the process, so the fixture sets them before a recorder is opened and restores them
 * afterwards.
 */
#include "common/media/audio/mgl_sound_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_device.h"
#include "platform/audio/wav_file.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using MirelGL::MGLSoundFormat;
using MirelGL::MGLSoundRecorder;
using MirelGL::MGLWin32MMSoundRecorder;
using MirelGL::MGLWinCoreAudioRecorder;
using qgx_test::ScopedEnvironmentVariable;
using qgx_test::TempDirectory;

// Writes a WAV file of a ramp: sample value = frame index (per channel
// offset by 1000 times the channel).
void WriteRamp(const std::string& path, uint32_t rate, uint16_t channels, uint32_t frames) {
    Platform::WavWriter writer;
    ASSERT_TRUE(
        writer.Open(path.c_str(), {rate, channels, 16, Platform::AudioSampleKind::Integer}));
    std::vector<int16_t> samples(size_t(frames) * channels);
    // The ramp restarts every 20000 frames so that it fits 16 bits: channel 1 peaks at 19999 +
    // 1000 = 20999.
    for (uint32_t i = 0; i < frames; ++i)
        for (uint16_t c = 0; c < channels; ++c)
            samples[size_t(i) * channels + c] = int16_t((i % 20000) + 1000 * c);
    ASSERT_TRUE(writer.Write(samples.data(), samples.size() * 2));
    writer.Close();
}

// WAV capture devices on the manual clock, put back afterwards.
class RecorderTest : public testing::Test {
protected:
    void SetUp() override {
        Platform::SetAudioManualClockForTesting(true);
        WriteRamp(m_dir / "first.wav", 48000, 2, 48000);
        WriteRamp(m_dir / "second.wav", 44100, 1, 4410);
        // The order of the paths fixes the device indices: first.wav is 0 and second.wav is 1.
        m_capture.emplace("QGX_AUDIO_CAPTURE",
                          ("wav:" + (m_dir / "first.wav") + "," + (m_dir / "second.wav")).c_str());
    }
    void TearDown() override { Platform::SetAudioManualClockForTesting(false); }

    // Waits for the capture thread to have queued `bytes`.
    static bool WaitQueued(MGLWinCoreAudioRecorder& recorder, uint64_t bytes) {
        // The deadline uses real time, since the manual clock moves only when a test advances it.
        // A stalled capture thread thus fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (recorder.GetQueuedBytes() < bytes) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Declared first and so destroyed last: the folder outlives the variables that point into it.
    TempDirectory m_dir;
    ScopedEnvironmentVariable m_backend{"QGX_AUDIO_BACKEND", "null"};
    std::optional<ScopedEnvironmentVariable> m_capture;
};

TEST_F(RecorderTest, DevicesAreSourcesThenMonitors) {
    MGLWinCoreAudioRecorder recorder;
    char16_t names[256];
    // Names are packed one after another, each with its terminator. "first.wav" takes 9 + 1
    // characters, so the second name starts at 10.
    ASSERT_EQ(recorder.EnumerateDevices(names, 256), 3u);
    EXPECT_EQ(std::u16string(names), u"first.wav");
    EXPECT_EQ(std::u16string(names + 10), u"second.wav");
    // Room for the first name and part of the second: only one counted.
    EXPECT_EQ(recorder.EnumerateDevices(names, 15), 1u);
    // Nine characters hold the name but not its terminator, so it does not count.
    EXPECT_EQ(recorder.EnumerateDevices(names, 9), 0u);
    // The index after the sources opens the first monitor, in loopback.
    ASSERT_EQ(recorder.Open(2, {0, 44100, 2, 16}), 0);
    EXPECT_TRUE(recorder.IsLoopback());
    // Opening again without Close must also clear the loopback state left by the monitor.
    ASSERT_EQ(recorder.Open(0, {0, 44100, 2, 16}), 0);
    EXPECT_FALSE(recorder.IsLoopback());
    EXPECT_EQ(recorder.Open(3, {0, 44100, 2, 16}), 1);
    MGLSoundRecorder facade;
    EXPECT_EQ(facade.EnumerateDevices(names, 256), 3u);
    EXPECT_NE(vslDynamicCast<MGLWinCoreAudioRecorder>(facade.GetImplementation()), nullptr);
}

TEST_F(RecorderTest, RefusesWhatItCannotConvert) {
    MGLWinCoreAudioRecorder recorder;
    EXPECT_EQ(recorder.Open(1, {0, 44100, 2, 16}), 1);  // the second file is mono
    EXPECT_EQ(recorder.Open(0, {0, 44100, 3, 16}), 1);
    EXPECT_EQ(recorder.Open(0, {0, 44100, 2, 24}), 1);
    // Rate and depth may differ from the device, here 16 bits down to 8, but the channel count has
    // to match.
    EXPECT_EQ(recorder.Open(1, {0, 44100, 1, 8}), 0);
}

TEST_F(RecorderTest, Reads441FramesPer480WithRemaindersCarried) {
    MGLWinCoreAudioRecorder recorder;
    ASSERT_EQ(recorder.Open(0, {0, 44100, 2, 16}), 0);
    EXPECT_EQ(recorder.GetDeviceRate(), 48000u);
    ASSERT_EQ(recorder.Start(0), 0);
    std::vector<int16_t> out(2 * 2000);
    recorder.GetInput()->AdvanceClock(480);
    // The queue is counted in device frames of 4 bytes, before conversion, while Read counts bytes
    // in the caller's format.
    ASSERT_TRUE(WaitQueued(recorder, 480 * 4));
    ASSERT_EQ(recorder.Read(out.data(), 441 * 4), 441u * 4);
    // The first frame is the device's first; channel 1 stays channel 1.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1000);
    // Uneven pieces: the counters carry what each read leaves over.
    uint64_t consumed = 480, produced = 441;
    // Each read has to drain the queue, or leftovers would satisfy the next wait too early.
    // Rounding the running total matters: after 920 frames the target is 845, after 921 it is 846,
    // so the one-frame piece yields a frame, though 1 * 44100 / 48000 alone rounds to 0.
    for (uint32_t piece : {7u, 100u, 333u, 1u, 1000u}) {
        recorder.GetInput()->AdvanceClock(piece);
        ASSERT_TRUE(WaitQueued(recorder, uint64_t(piece) * 4));
        const uint32_t got = recorder.Read(out.data(), uint32_t(out.size() * 2));
        consumed += piece;
        const uint64_t target = consumed * 44100 / 48000;
        EXPECT_EQ(got, (target - produced) * 4) << piece;
        produced = target;
    }
    EXPECT_EQ(recorder.Stop(), 0);
}

TEST_F(RecorderTest, ReadNeverGivesMoreThanTheDestinationHolds) {
    MGLWinCoreAudioRecorder recorder;
    ASSERT_EQ(recorder.Open(0, {0, 44100, 2, 16}), 0);
    ASSERT_EQ(recorder.Start(0), 0);
    // 4800 device frames become 4410 caller frames, 17640 bytes. The reads ask for 5410 in all, so
    // the destination is the limit, not the queue.
    recorder.GetInput()->AdvanceClock(4800);
    ASSERT_TRUE(WaitQueued(recorder, 4800 * 4));
    std::vector<uint8_t> out(4000 + 64, 0xEE);
    for (uint32_t bytes : {4u, 6u, 400u, 1000u, 4000u}) {
        const uint32_t got = recorder.Read(out.data(), bytes);
        // Only whole frames are given: a 6-byte destination gets at most 4 bytes.
        EXPECT_LE(got, bytes / 4 * 4);
        EXPECT_EQ(out[4000], 0xEE);
    }
}

TEST(RecorderResample, SingleFrameIsRepeated) {
    const int16_t one[2] = {1234, -5};
    int16_t out[6] = {};
    MGLWinCoreAudioRecorder::ResampleLinear(one, 1, 2, out, 3);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(out[2 * j], 1234);
        EXPECT_EQ(out[2 * j + 1], -5);
    }
    // 32.32 steps with 8-bit fractions: 3 frames to 5.
    const int16_t s[3] = {0, 1000, -1000};
    int16_t d[5];
    MGLWinCoreAudioRecorder::ResampleLinear(s, 3, 1, d, 5);
    // step = 2/5: positions 0, 0.4, 0.8, 1.2, 1.6 (fractions cut to 1/256)
    EXPECT_EQ(d[0], 0);
    // 0.4 * 256 is cut to 102, which gives 398.
    EXPECT_EQ(d[1], (1000 * 102) / 256);
    EXPECT_EQ(d[2], (1000 * 204) / 256);
    // Division truncates toward zero: -102000 / 256 is -398, so the result is 602. An arithmetic
    // shift would round down to -399 and give 601.
    EXPECT_EQ(d[3], 1000 + (-2000 * 51) / 256);
    EXPECT_EQ(d[4], 1000 + (-2000 * 153) / 256);
}

TEST_F(RecorderTest, CallerFormatRecorderHalvesAndQueue) {
    MGLWin32MMSoundRecorder recorder;
    char16_t names[64];
    EXPECT_EQ(recorder.EnumerateDevices(names, 64), 2u);  // no monitors
    EXPECT_EQ(recorder.PrepareStream(0), 1);              // no device
    ASSERT_EQ(recorder.Open(0, {0, 44100, 2, 16}), 0);
    ASSERT_EQ(recorder.PrepareStream(0), 0);
    // Two halves of 2756 frames, which is 44100 / 16 rounded down, at 4 bytes a frame.
    EXPECT_EQ(recorder.GetCaptureBufferSize(), 2u * 4 * 2756);
    // A half is cut to whole frames: 1003 bytes become 1000.
    ASSERT_EQ(recorder.PrepareStream(1003), 0);
    EXPECT_EQ(recorder.GetCaptureBufferSize(), 2u * 1000);
    ASSERT_EQ(recorder.PrepareStream(4 * 441), 0);
    ASSERT_EQ(recorder.Start(0), 0);
    EXPECT_TRUE(recorder.IsRecording());
    // The server converts 48 kHz to the caller's 44.1 kHz; whole halves
    // arrive in the queue.
    recorder.GetInput()->AdvanceClock(441 * 3);
    std::vector<uint8_t> out(441 * 4 * 3);
    uint32_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Halves reach the queue one by one, so a read may be short or empty; the loop adds them up to
    // 5292 bytes.
    while (got < out.size() && std::chrono::steady_clock::now() < deadline) {
        got += recorder.Read(out.data() + got, uint32_t(out.size() - got));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, out.size());
    float v[2] = {0, 0};
    EXPECT_EQ(recorder.GetVolume(v, 2), 0);
    EXPECT_EQ(v[1], 1.0f);
    // The volume can be read but not set, so SetVolume reports failure.
    EXPECT_EQ(recorder.SetVolume(v, 2), 1);
    EXPECT_EQ(recorder.Stop(), 0);
    EXPECT_EQ(recorder.Close(), 0);
}

TEST_F(RecorderTest, QueueKeepsTenSecondsWhenNobodyReads) {
    // Twelve seconds of sound; the caller's format takes 100 bytes a second.
    WriteRamp(m_dir / "long.wav", 1000, 1, 12000);
    m_capture.reset();
    m_capture.emplace("QGX_AUDIO_CAPTURE", ("wav:" + (m_dir / "long.wav")).c_str());
    MGLWin32MMSoundRecorder recorder;
    ASSERT_EQ(recorder.Open(0, {0, 100, 1, 8}), 0);
    // At 100 bytes a second a half of 10 bytes lasts 0.1 s, and the 1200 bytes arrive as 120 full
    // halves with no remainder.
    ASSERT_EQ(recorder.PrepareStream(10), 0);
    ASSERT_EQ(recorder.Start(0), 0);
    recorder.GetInput()->AdvanceClock(1200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits on the dropped count because the queue's length stops growing at 1000 bytes. Once 200
    // are dropped, all 1200 have arrived.
    while (recorder.GetDroppedBytes() < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(recorder.Stop(), 0);
    // The oldest two seconds were dropped and counted; ten are left.
    EXPECT_EQ(recorder.GetDroppedBytes(), 200u);
    std::vector<uint8_t> out(2000);
    // Stop leaves the queue readable, and the destination is larger than its content, so the
    // result shows the cap itself.
    EXPECT_EQ(recorder.Read(out.data(), 2000), 1000u);
}

// Before a device is enumerated or opened, Close succeeds as a no-op, Read gives 0 bytes and the
// calls that need a stream return 1.
TEST(SoundRecorderFacade, WithoutImplementation) {
    MGLSoundRecorder recorder;
    EXPECT_EQ(recorder.Close(), 0);
    EXPECT_EQ(recorder.PrepareStream(0), 1);
    EXPECT_EQ(recorder.Read(nullptr, 0), 0u);
    EXPECT_EQ(recorder.Start(0), 1);
    EXPECT_EQ(recorder.Stop(), 1);
    EXPECT_FALSE(recorder.IsRecording());
    EXPECT_TRUE(recorder.IsKindOf(&MirelGL::MGLSoundRecorderInterface::m_RuntimeClass));
}

}  // namespace
