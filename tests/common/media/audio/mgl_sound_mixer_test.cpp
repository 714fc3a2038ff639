/*
 * Checks the sound mixer's output, cursors, delays and refusals against values worked out
 * independently. Most tests open the mixer through ManualAudio, create and start buffers, then
 * call Advance, which moves the device clock by a number of output frames and returns the bytes
 * played. The mixer works in periods of a hundredth of a second and keeps some queued ahead, so
 * what it has read from a buffer differs from what has been heard. One test runs against the real
 * clock instead, because it looks for a race that a manual clock cannot show.
 */
#include "common/media/audio/mgl_sound_mixer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/media/audio/audio_test_support.h"

namespace {

using MirelGL::MGLMixerBuffer;
using MirelGL::MGLSoundMixer;
using qgx_test::ManualAudio;
using qgx_test::PCMFormat;

// The standard fixes the sequence mt19937 gives for a seed, so a failing mix can be repeated with
// the same bytes.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = uint8_t(rng());
    return v;
}

// The ASSERT macros need a function returning void, and a failure here leaves Fill alone: the
// calling test runs on.
void Fill(MGLMixerBuffer* buffer, const std::vector<uint8_t>& bytes) {
    void* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(buffer->Lock(0, uint32_t(bytes.size()), &p, &n), 0);
    ASSERT_EQ(n, bytes.size());
    std::memcpy(p, bytes.data(), n);
    buffer->Unlock();
}

// One buffer of a mix: attenuation and pan are in hundredths of a decibel (-602 is about half
// amplitude), and frames is the length after which it loops.
struct Source {
    VSLPCMFormat format;
    int32_t attenuation;
    int32_t pan;
    uint32_t frames;
};

// What the mixer must give for each period: the same kernel calls on the
// same frames, each buffer's frame count carried from period to period.
std::vector<uint8_t> ExpectedMix(const VSLPCMFormat& out, const std::vector<Source>& sources,
                                 const std::vector<std::vector<uint8_t>>& data, uint32_t periods) {
    // A hundredth of a second in output frames: 441 at 44100 Hz, 480 at 48000 Hz.
    const uint32_t period = out.nSamplesPerSec / 100;
    std::vector<uint8_t> result;
    std::vector<uint64_t> read(sources.size(), 0);
    std::vector<int64_t> carry(sources.size(), 0);
    for (uint32_t p = 0; p < periods; ++p) {
        std::vector<uint8_t> block(size_t(period) * out.nBlockAlign);
        // Mixing adds to what the block holds, so it must begin as silence in the output format;
        // for 8-bit PCM that is the midpoint, not zero bytes.
        vslFillSilence(&out, block.data(), period);
        for (size_t s = 0; s < sources.size(); ++s) {
            const VSLPCMFormat& f = sources[s].format;
            int64_t rem = 0;
            uint64_t n = vslConvertSampleCount(&f, &out, period, 1, &rem);
            carry[s] += rem;
            // The remainder counts in units of one output second. A 22050 Hz source needs 220.5
            // frames for 441 at 44100 Hz, leaving 22050 each period; after two periods the carry
            // reaches 44100 and one more frame is read, so the counts go 220, 221. Carry and
            // remainder are both below the output rate, so one subtraction is enough.
            if (carry[s] >= int64_t(out.nSamplesPerSec)) {
                carry[s] -= out.nSamplesPerSec;
                ++n;
            }
            std::vector<uint8_t> src(size_t(n) * f.nBlockAlign);
            // Copying frame by frame lets the source wrap at any point inside a period. The
            // 999-frame source at 11025 Hz supplies 2756 frames over 25 periods and so wraps
            // twice.
            for (uint64_t i = 0; i < n; ++i) {
                std::memcpy(src.data() + i * f.nBlockAlign,
                            data[s].data() + (read[s] % sources[s].frames) * f.nBlockAlign,
                            f.nBlockAlign);
                ++read[s];
            }
            float volumes[2];
            MirelGL::mglMixerGains(sources[s].attenuation, sources[s].pan, &volumes[0],
                                   &volumes[1]);
            // A single output channel takes the louder of the two gains, so panning does not make
            // a mono mix quieter.
            if (out.nChannels == 1)
                volumes[0] = std::max(volumes[0], volumes[1]);
            std::vector<uint8_t> converted(block.size());
            EXPECT_EQ(vslConvertPCM(&out, converted.data(), &f, src.data(), uint32_t(n), period),
                      0);
            // Each sum is stored at the output's width before the next source is added, so once a
            // sample clips, the order of the sources can affect the result. They are taken in the
            // order the test creates the buffers.
            EXPECT_EQ(vslMixPCM(&out, block.data(), converted.data(), volumes, period), 0);
        }
        result.insert(result.end(), block.begin(), block.end());
    }
    return result;
}

struct MixCase {
    const char* name;
    VSLPCMFormat out;
    std::vector<Source> sources;
};

TEST(MGLSoundMixer, EachPeriodIsWhatTheKernelsGive) {
    const std::vector<MixCase> cases = {
        {"equal formats, unity",
         PCMFormat(44100, 2, 16),
         {{PCMFormat(44100, 2, 16), 0, 0, 3000}, {PCMFormat(44100, 2, 16), 0, 0, 1777}}},
        {"rates, widths, channels",
         PCMFormat(44100, 2, 16),
         {{PCMFormat(22050, 1, 8), -600, 0, 5000},
          {PCMFormat(48000, 2, 16), -150, 1200, 4001},
          {PCMFormat(11025, 2, 8), 0, -2500, 999},
          {PCMFormat(8000, 1, 16), -3000, 10000, 1234}}},
        {"mono 8-bit output",
         PCMFormat(22050, 1, 8),
         {{PCMFormat(44100, 2, 16), -200, 500, 7000}, {PCMFormat(22050, 1, 8), 0, 0, 333}}},
        {"odd output rate",
         PCMFormat(48000, 2, 16),
         {{PCMFormat(44100, 2, 16), -1000, -300, 6000}, {PCMFormat(192000, 1, 16), 0, 0, 9000}}},
    };
    for (const MixCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManualAudio audio;
        MGLSoundMixer* mixer = audio.Open(c.out);
        ASSERT_NE(mixer, nullptr);
        std::vector<std::vector<uint8_t>> data;
        for (size_t s = 0; s < c.sources.size(); ++s) {
            const Source& src = c.sources[s];
            // Seeding by position gives every source different data, so swapped buffers would show
            // up in the mix.
            data.push_back(
                RandomBytes(size_t(src.frames) * src.format.nBlockAlign, uint32_t(s + 1)));
            MGLMixerBuffer* b = mixer->CreateBuffer(src.format, uint32_t(data.back().size()));
            ASSERT_NE(b, nullptr);
            Fill(b, data.back());
            ASSERT_EQ(b->SetVolume(src.attenuation), 0);
            ASSERT_EQ(b->SetPan(src.pan), 0);
            // All buffers start before the clock first moves, so they share the same first period,
            // as ExpectedMix assumes.
            ASSERT_EQ(b->Play(true), 0);
        }
        // Enough periods for fractions to build up: the 11025 Hz source needs 110.25 frames per
        // period, so it reads an extra frame six times in 25.
        const uint32_t periods = 25;
        const std::vector<uint8_t> played =
            audio.Advance(uint64_t(periods) * (c.out.nSamplesPerSec / 100));
        const std::vector<uint8_t> expected = ExpectedMix(c.out, c.sources, data, periods);
        ASSERT_EQ(played.size(), expected.size());
        EXPECT_TRUE(played == expected);
    }
}

TEST(MGLSoundMixer, EqualRatesAtUnityGainAreTheSaturatedSum) {
    ManualAudio audio;
    const VSLPCMFormat f = PCMFormat(44100, 2, 16);
    MGLSoundMixer* mixer = audio.Open(f);
    ASSERT_NE(mixer, nullptr);
    const int16_t a[4] = {30000, -30000, 100, -5};
    const int16_t b[4] = {10000, -10000, -300, 7};
    for (const int16_t* s : {a, b}) {
        // Two periods, 882 frames, filled with a pattern two frames long. The even length keeps
        // the pattern in step if the buffer wraps.
        std::vector<uint8_t> bytes(441 * 4 * 2);
        for (size_t i = 0; i < bytes.size() / 8; ++i)
            std::memcpy(bytes.data() + i * 8, s, 8);
        MGLMixerBuffer* buffer = mixer->CreateBuffer(f, uint32_t(bytes.size()));
        Fill(buffer, bytes);
        buffer->Play(true);
    }
    const std::vector<uint8_t> out = audio.Advance(441);
    ASSERT_EQ(out.size(), 441u * 4);
    // 30000 + 10000 = 40000 is held at 32767 and its negative at -32768, instead of wrapping
    // round; 100 - 300 = -200 and -5 + 7 = 2 fit as they are.
    const int16_t expected[4] = {32767, -32768, -200, 2};
    for (size_t i = 0; i < 441 * 2; ++i) {
        int16_t v;
        std::memcpy(&v, out.data() + i * 2, 2);
        ASSERT_EQ(v, expected[i % 4]) << i;
    }
}

TEST(MGLSoundMixer, VolumesFollowTheLaw) {
    ManualAudio audio;
    MGLSoundMixer* mixer = audio.Open(PCMFormat(44100, 2, 16));
    ASSERT_NE(mixer, nullptr);
    const struct {
        int32_t attenuation, pan;
    } cases[] = {{0, 0},      {-602, 0},    {0, -602},      {0, 602},  {-2000, 1000},
                 {-10000, 0}, {-1, -10000}, {-4321, 10000}, {-100, -1}};
    MGLMixerBuffer* b = mixer->CreateBuffer(PCMFormat(44100, 1, 16), 4410);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->Play(true), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attenuation << " " << c.pan);
        ASSERT_EQ(b->SetVolume(c.attenuation), 0);
        ASSERT_EQ(b->SetPan(c.pan), 0);
        audio.Advance(441 * 4);  // past the periods already queued
        float v[2];
        MGLSoundMixer::GetLastMixVolumes(b, v);
        // Twenty decibels are a factor of ten in amplitude, so -2000 gives 0.1. Even the lowest
        // setting, -10000, must give 0.00001 and not zero.
        const double level = std::pow(10.0, c.attenuation / 2000.0);
        const double side = std::pow(10.0, -std::abs(c.pan) / 2000.0);
        // Pan only lowers the side it moves away from. With attenuation -2000 and pan 1000 the
        // right gain stays 0.1 and the left falls to about 0.0316.
        const double left = c.pan > 0 ? level * side : level;
        const double right = c.pan < 0 ? level * side : level;
        // The tolerance is relative down to a gain of 0.001 and fixed at 1e-9 below that, where a
        // relative one would be too tight for a float.
        EXPECT_NEAR(v[0], left, 1e-6 * std::max(left, 1e-3));
        EXPECT_NEAR(v[1], right, 1e-6 * std::max(right, 1e-3));
    }
    // One step past the accepted ranges: attenuation may not rise above 0, nor pan above 10000.
    EXPECT_EQ(b->SetVolume(1), 1);
    EXPECT_EQ(b->SetPan(10001), 1);
}

TEST(MGLSoundMixer, HalfRateBufferDoesNotDriftOver100000Periods) {
    ManualAudio audio;
    const VSLPCMFormat out = PCMFormat(44100, 1, 16);
    MGLSoundMixer* mixer = audio.Open(out);
    ASSERT_NE(mixer, nullptr);
    const VSLPCMFormat f = PCMFormat(22050, 1, 16);
    // 66157 frames, not a whole number of periods, so the wrap falls at changing places within a
    // period.
    const uint32_t frames = 22050 * 3 + 7;
    std::vector<uint8_t> ramp(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        // The modulus keeps values within int16_t, and neighbouring frames always differ, so being
        // one frame off changes the sample read.
        const int16_t v = int16_t(i % 30011);
        std::memcpy(ramp.data() + i * 2, &v, 2);
    }
    MGLMixerBuffer* b = mixer->CreateBuffer(f, uint32_t(ramp.size()));
    Fill(b, ramp);
    ASSERT_EQ(b->Play(true), 0);
    const uint64_t periods = 100000;
    std::vector<uint8_t> last;
    // A thousand periods at a time; only the bytes of the final call are kept, and the last period
    // is at their end.
    for (uint64_t done = 0; done < periods; done += 1000)
        last = audio.Advance(441 * 1000);
    uint32_t cursor = 0;
    ASSERT_EQ(b->GetPlayCursor(&cursor), 0);
    const uint64_t played = periods * 441 / 2;  // buffer frames the device played
    // 22,050,000 frames played is 333 loops of 66157 plus 19719, so the cursor must be at byte
    // 39438.
    EXPECT_EQ(cursor, (played % frames) * 2);
    // The last period started at its exact frame: 220.5 frames per period.
    const uint64_t start = ((periods - 1) * 441 / 2) % frames;
    ASSERT_GE(last.size(), 441u * 2);
    int16_t first;
    std::memcpy(&first, last.data() + last.size() - 441 * 2, 2);
    // Before the last period 99999 × 220.5 frames were due, rounded down to 22,049,779 because the
    // half frame is still carried. That is frame 19498 of the loop, below 30011, so the sample has
    // the same value.
    EXPECT_EQ(first, int16_t(start % 30011));
}

TEST(MGLSoundMixer, StaticBufferStopsAtItsEnd) {
    ManualAudio audio;
    MGLSoundMixer* mixer = audio.Open(PCMFormat(44100, 2, 16));
    ASSERT_NE(mixer, nullptr);
    MGLMixerBuffer* b = mixer->CreateBuffer(PCMFormat(44100, 2, 16), 1000 * 4);
    ASSERT_EQ(b->Play(false), 0);
    EXPECT_TRUE(b->IsPlaying());
    audio.Advance(441 * 2);
    // By now the mixer has read past the 1000 frames to fill its queue, but only 882 have been
    // heard, so the buffer still counts as playing.
    EXPECT_TRUE(b->IsPlaying());
    uint32_t cursor = 0;
    b->GetPlayCursor(&cursor);
    EXPECT_EQ(cursor, 441u * 2 * 4);
    audio.Advance(441);
    // The third period takes the device to frame 1323, past the end, which stops the buffer and
    // puts its cursor back to 0.
    EXPECT_FALSE(b->IsPlaying());
    b->GetPlayCursor(&cursor);
    EXPECT_EQ(cursor, 0u);
}

// A buffer started while the device holds sound waits that long before its
// first frame is heard (in its own frames), and the device's clock counts
// the silence it played with nothing written.
TEST(MGLSoundMixer, StartDelayIsTheSoundTheDeviceHeld) {
    ManualAudio audio;
    MGLSoundMixer* mixer = audio.Open(PCMFormat(44100, 2, 16));
    ASSERT_NE(mixer, nullptr);
    audio.Advance(441);
    EXPECT_EQ(mixer->GetDevicePlayedFrames(), 441u);
    MGLMixerBuffer* full = mixer->CreateBuffer(PCMFormat(44100, 2, 16), 44100 * 4);
    MGLMixerBuffer* half = mixer->CreateBuffer(PCMFormat(22050, 1, 16), 22050 * 2);
    // Starts at a wrong value, so the 0 checked below must have been written by the call.
    uint32_t delay = 1;
    ASSERT_EQ(full->GetStartDelay(&delay), 0);
    EXPECT_EQ(delay, 0u);  // not playing
    ASSERT_EQ(full->Play(true), 0);
    ASSERT_EQ(half->Play(true), 0);
    // Three periods are kept queued before each period plays: two are left
    // after the first.
    full->GetStartDelay(&delay);
    EXPECT_EQ(delay, 441u * 2);
    half->GetStartDelay(&delay);
    // The same wait as for the other buffer, counted at 22050 Hz: 882 output frames are 441 of its
    // own.
    EXPECT_EQ(delay, 441u);
    // Stops partway through a period: 882 - 782 leaves 100 output frames to wait, or 50 at half
    // rate.
    audio.Advance(441 * 2 - 100);
    full->GetStartDelay(&delay);
    EXPECT_EQ(delay, 100u);
    half->GetStartDelay(&delay);
    EXPECT_EQ(delay, 50u);
    uint32_t cursor = 1;
    full->GetPlayCursor(&cursor);
    EXPECT_EQ(cursor, 0u);
    audio.Advance(441);
    full->GetStartDelay(&delay);
    EXPECT_EQ(delay, 0u);
    full->GetPlayCursor(&cursor);
    // The first 100 of these 441 frames use up the delay, so 341 frames of the buffer are heard.
    EXPECT_EQ(cursor, 341u * 4);
    EXPECT_EQ(mixer->GetDevicePlayedFrames(), 441u * 4 - 100);
    mixer->DestroyBuffer(full);
    mixer->DestroyBuffer(half);
}

// In real time the play cursor of a looping buffer only moves on: the frames
// the device has played are read in one step with what it holds, so a
// period the mixer is handing over is not counted as queued before it is
// counted as written.
TEST(MGLSoundMixerRealTime, PlayCursorNeverStepsBack) {
    qgx_test::ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "null");
    ASSERT_EQ(MGLSoundMixer::Open(PCMFormat(44100, 2, 16)), 0);
    MGLSoundMixer* mixer = MGLSoundMixer::Get();
    // A manual clock would stand still in the loop below.
    ASSERT_FALSE(mixer->IsManualClock());
    const uint32_t size = 44100 * 4;
    MGLMixerBuffer* b = mixer->CreateBuffer(PCMFormat(44100, 2, 16), size);
    ASSERT_EQ(b->Play(true), 0);
    uint32_t previous = 0;
    int steps = 0, back = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < end) {
        uint32_t cursor = 0;
        ASSERT_EQ(b->GetPlayCursor(&cursor), 0);
        // Forward within half the buffer is progress (or a wrap); anything
        // else is a step back.
        const uint32_t forward = (cursor + size - previous) % size;
        // With size 176400, going from byte 1000 to 996 gives a forward distance of 176396, which
        // is over half and counts as a step back.
        if (forward > size / 2)
            ++back;
        steps += forward != 0;
        previous = cursor;
    }
    mixer->DestroyBuffer(b);
    // Open and Get share one mixer across tests, so it is closed here, after its buffer is
    // destroyed.
    MGLSoundMixer::CloseForTesting();
    // Guards against a cursor that never moves, which would pass the check below. About sixty
    // periods fit in 600 ms, so a slow machine still has room.
    EXPECT_GT(steps, 10);
    EXPECT_EQ(back, 0);
}

TEST(MGLSoundMixer, RefusesFormatsItCannotPlay) {
    ManualAudio audio;
    MGLSoundMixer* mixer = audio.Open(PCMFormat(44100, 2, 16));
    ASSERT_NE(mixer, nullptr);
    // Too many channels, too wide a sample, a rate too low, a rate just above the 192000 Hz that
    // another test plays, and no channels.
    for (const VSLPCMFormat& f :
         {PCMFormat(44100, 3, 16), PCMFormat(44100, 2, 24), PCMFormat(99, 2, 16),
          PCMFormat(192001, 1, 8), PCMFormat(44100, 0, 16)}) {
        EXPECT_EQ(mixer->CreateBuffer(f, 4096), nullptr);
    }
    EXPECT_EQ(mixer->CreateBuffer(PCMFormat(44100, 2, 16), 0), nullptr);
    // One 4-byte frame more than 16 MiB.
    EXPECT_EQ(mixer->CreateBuffer(PCMFormat(44100, 2, 16), (16u << 20) + 4), nullptr);
    EXPECT_EQ(MGLSoundMixer::Open(PCMFormat(44100, 2, 24)), 1);
}

}  // namespace
