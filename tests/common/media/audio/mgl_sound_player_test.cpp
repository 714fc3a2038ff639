#include "common/media/audio/mgl_sound_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_sound_mixer.h"

namespace {

using MirelGL::MGLDirectSoundPlayer;
using MirelGL::MGLSoundFormat;
using MirelGL::MGLSoundPlayer;
using MirelGL::MGLSoundPlayerInterface;
using MirelGL::MGLSoundPlayerListener;
using qgx_test::ManualAudio;
using qgx_test::PCMFormat;

const MGLSoundFormat kStereo16{0, 44100, 2, 16};

class SoundPlayerTest : public testing::Test {
protected:
    void SetUp() override { m_audio.Open(PCMFormat(44100, 2, 16)); }
    ManualAudio m_audio;
};

TEST_F(SoundPlayerTest, PrepareStreamHalves) {
    MGLDirectSoundPlayer player;
    ASSERT_EQ(player.Open(kStereo16), 0);
    const struct {
        uint32_t bytes, half;
    } cases[] = {{0, 65536}, {1000, 504}, {1, 8}, {0xFFFFFFFFu, 8u << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(player.PrepareStream(c.bytes), 0);
        EXPECT_EQ(player.GetHalfSize(), c.half);
        EXPECT_EQ(player.GetBuffer()->GetSize(), 2 * c.half);
    }
}

TEST_F(SoundPlayerTest, StaticSoundPlaysFromOneFrameIntoItsEnd) {
    MGLDirectSoundPlayer player;
    ASSERT_EQ(player.Open(kStereo16), 0);
    std::vector<int16_t> pcm(2 * 1000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(i + 1);
    ASSERT_EQ(player.WriteStatic(pcm.data(), uint32_t(pcm.size() * 2)), 0);
    EXPECT_EQ(player.GetBuffer()->GetSize(), 4000u + 4);
    // The leading copy of the first frame.
    const std::vector<uint8_t>& half = player.GetHalfStorage(0);
    EXPECT_EQ(std::memcmp(half.data(), pcm.data(), 4), 0);
    EXPECT_EQ(std::memcmp(half.data() + 4, pcm.data(), 4000), 0);
    EXPECT_EQ(player.Write(pcm.data(), 4), 0u);  // not a stream
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(player.GetPlayingPosition(), 1);
    // Periods of 441 frames: the first plays frames 1..441 of the buffer.
    const std::vector<uint8_t> out = m_audio.Advance(441);
    ASSERT_EQ(out.size(), 441u * 4);
    EXPECT_EQ(std::memcmp(out.data(), pcm.data(), out.size()), 0);
    EXPECT_EQ(player.GetPlayingPosition(), 442);
    EXPECT_TRUE(player.IsPlaying());
    m_audio.Advance(441 * 2);
    EXPECT_FALSE(player.IsPlaying());
}

TEST_F(SoundPlayerTest, ShortStaticDataLeadsWithZeros) {
    MGLDirectSoundPlayer player;
    ASSERT_EQ(player.Open(kStereo16), 0);
    const uint8_t one[1] = {0x5A};
    ASSERT_EQ(player.WriteStatic(one, 1), 0);
    const std::vector<uint8_t> expected = {0x5A, 0, 0, 0, 0x5A};
    EXPECT_EQ(player.GetHalfStorage(0), expected);
}

TEST_F(SoundPlayerTest, SeekOnStaticSoundIsClampedToTheBuffer) {
    MGLDirectSoundPlayer player;
    ASSERT_EQ(player.Open(kStereo16), 0);
    std::vector<uint8_t> pcm(400, 1);
    ASSERT_EQ(player.WriteStatic(pcm.data(), 400), 0);
    EXPECT_EQ(player.SeekPosition(40), 0);
    uint32_t cursor = 0;
    player.GetBuffer()->GetPlayCursor(&cursor);
    EXPECT_EQ(cursor, 44u);
    EXPECT_EQ(player.SeekPosition(int64_t(1) << 40), 0);
    player.GetBuffer()->GetPlayCursor(&cursor);
    EXPECT_EQ(cursor, 404u);
    ASSERT_EQ(player.PrepareStream(0), 0);
    EXPECT_EQ(player.SeekPosition(0), 1);
}

TEST_F(SoundPlayerTest, VolumeAndPan) {
    const struct {
        float left, right;
        int32_t attenuation, pan;
    } cases[] = {{1.0f, 0.5f, 0, -602}, {0.5f, 1.0f, 0, 602},     {0, 0, -10000, 0},
                 {1.0f, 0, 0, -10000},  {0, 1.0f, 0, 10000},      {0.5f, 0.5f, -602, 0},
                 {2.0f, 2.0f, 0, 0},    {1e-7f, 1e-7f, -10000, 0}};
    for (const auto& c : cases) {
        int32_t attenuation = 1, pan = 1;
        MGLDirectSoundPlayer::VolumeToBuffer(c.left, c.right, &attenuation, &pan);
        EXPECT_EQ(attenuation, c.attenuation) << c.left << " " << c.right;
        EXPECT_EQ(pan, c.pan) << c.left << " " << c.right;
    }
    MGLDirectSoundPlayer player;
    ASSERT_EQ(player.Open(kStereo16), 0);
    float v[2] = {0.5f, 0.5f};
    EXPECT_EQ(player.SetVolume(v, 1), 1);  // no buffer yet
    ASSERT_EQ(player.PrepareStream(0), 0);
    ASSERT_EQ(player.SetVolume(v, 1), 0);
    float got[2] = {0, 0};
    ASSERT_EQ(player.GetVolume(got, 2), 0);
    EXPECT_NEAR(got[0], 0.5f, 1e-3);
    EXPECT_NEAR(got[1], 0.5f, 1e-3);
    const float lr[2] = {1.0f, 0.5f};
    ASSERT_EQ(player.SetVolume(lr, 2), 0);
    EXPECT_EQ(player.GetBuffer()->GetVolume(), 0);
    EXPECT_EQ(player.GetBuffer()->GetPan(), -602);
    ASSERT_EQ(player.GetVolume(got, 2), 0);
    EXPECT_FLOAT_EQ(got[0], 1.0f);
    EXPECT_NEAR(got[1], 0.5f, 1e-3);
}

TEST_F(SoundPlayerTest, WriteBeforePlayFillsBothHalvesAndPlayDiscardsIt) {
    MGLDirectSoundPlayer player;
    ASSERT_EQ(player.Open(kStereo16), 0);
    ASSERT_EQ(player.PrepareStream(1000), 0);
    std::vector<uint8_t> data(2000, 0x33);
    EXPECT_EQ(player.Write(data.data(), 2000), 1008u);
    EXPECT_EQ(player.GetHalfFill(0), 504u);
    EXPECT_EQ(player.GetHalfFill(1), 504u);
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_EQ(player.GetHalfFill(0), 0u);
    EXPECT_EQ(player.GetHalfFill(1), 0u);
    EXPECT_EQ(player.GetHalfStorage(0)[0], 0);
    EXPECT_EQ(player.Play(0), 1);  // already playing
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(player.Stop(), 0);
    EXPECT_EQ(player.Stop(), 1);
}

// Hands out a ramp of 16-bit stereo frames, one chunk per call.
class RampListener : public MGLSoundPlayerListener {
public:
    void OnStream(MGLSoundPlayerInterface* pPlayer) override {
        ++calls;
        std::vector<int16_t> chunk(2 * 256);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = int16_t(next + i);
        const uint32_t taken = pPlayer->Write(chunk.data(), uint32_t(chunk.size() * 2));
        next += taken / 2;
        if (closeOnCall != 0 && calls.load() >= closeOnCall) {
            pPlayer->Close();
            closed = true;
        }
    }
    std::atomic<int> calls{0};
    uint32_t next = 0;
    // Set by the test while the feeding thread calls OnStream.
    std::atomic<int> closeOnCall{0};
    std::atomic<bool> closed{false};
};

TEST_F(SoundPlayerTest, PreFillGivesTheListenersDataToTheDevice) {
    RampListener listener;
    MGLSoundPlayer player;
    EXPECT_EQ(player.SetListener(&listener), nullptr);
    ASSERT_EQ(player.Open(kStereo16), 0);
    EXPECT_TRUE(player.IsKindOf(&MGLDirectSoundPlayer::m_RuntimeClass));
    ASSERT_EQ(player.PrepareStream(8192), 0);
    // The caller may hold the global mutex: the pre-fill keeps it.
    SSystem::g_mutexGlobal->Wait(-1);
    ASSERT_EQ(player.Play(0), 0);
    SSystem::g_mutexGlobal->Release();
    EXPECT_EQ(listener.next, 1024u * 2);  // half 0 filled before playing
    // The first 882 frames lie in half 0, which the pre-fill filled.
    const std::vector<uint8_t> out = m_audio.Advance(441 * 2);
    ASSERT_EQ(out.size(), 441u * 2 * 4);
    std::vector<int16_t> samples(out.size() / 2);
    std::memcpy(samples.data(), out.data(), out.size());
    for (size_t i = 0; i < 2 * 441; ++i)
        ASSERT_EQ(samples[i], int16_t(i)) << i;
}

// A caller that holds the global mutex keeps it through a streaming Play:
// the pre-fill calls the listener with every level the caller held and never
// lets the mutex go in between. Otherwise a thread waiting for it (one that,
// holding it, waits for the caller, as a movie player's Stop waits for its
// playback thread) could get in and leave Play waiting to take it back.
TEST_F(SoundPlayerTest, PreFillKeepsTheCallersGlobalMutex) {
    using Clock = std::chrono::steady_clock;
    // The levels of the global mutex at each call of the pre-fill (on the
    // caller's thread; the feeding thread's calls come after).
    class LevelListener : public RampListener {
    public:
        void OnStream(MGLSoundPlayerInterface* pPlayer) override {
            if (std::this_thread::get_id() == caller)
                levels.push_back(SSystem::g_mutexGlobal->GetLockCount());
            RampListener::OnStream(pPlayer);
        }
        std::thread::id caller = std::this_thread::get_id();
        std::vector<int32_t> levels;
    };
    LevelListener listener;
    MGLDirectSoundPlayer player;
    player.SetListener(&listener);
    ASSERT_EQ(player.Open(kStereo16), 0);
    ASSERT_EQ(player.PrepareStream(8192), 0);
    std::atomic<bool> bWaiting{false}, bPlayReturned{false}, bTakenDuringPlay{false};
    ASSERT_EQ(SSystem::g_mutexGlobal->Wait(-1), SSystem::SWAIT_SIGNALED);
    ASSERT_EQ(SSystem::g_mutexGlobal->Wait(-1), SSystem::SWAIT_SIGNALED);
    std::thread other([&] {
        bWaiting = true;
        if (SSystem::g_mutexGlobal->Wait(10000) != SSystem::SWAIT_SIGNALED)
            return;
        bTakenDuringPlay = !bPlayReturned.load();
        // Holding the mutex, it waits up to a second for the caller.
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (!bPlayReturned.load() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SSystem::g_mutexGlobal->Release();
    });
    while (!bWaiting.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it waits for the mutex now
    const auto start = Clock::now();
    EXPECT_EQ(player.Play(0), 0);
    const auto took = Clock::now() - start;
    bPlayReturned = true;
    EXPECT_EQ(SSystem::g_mutexGlobal->GetLockCount(), 2);
    SSystem::g_mutexGlobal->Release();
    SSystem::g_mutexGlobal->Release();
    other.join();
    EXPECT_FALSE(bTakenDuringPlay.load());
    EXPECT_LT(took, std::chrono::milliseconds(500));
    // Half 0 (1,024 frames) filled in four calls, each under the caller's
    // two levels and the one that Play takes.
    EXPECT_EQ(listener.levels, (std::vector<int32_t>{3, 3, 3, 3}));
    EXPECT_EQ(player.Close(), 0);
}

TEST_F(SoundPlayerTest, CloseFromOnStreamOnTheFeedingThreadOnlySignals) {
    RampListener listener;
    listener.closeOnCall = 0;
    MGLDirectSoundPlayer player;
    player.SetListener(&listener);
    ASSERT_EQ(player.Open(kStereo16), 0);
    ASSERT_EQ(player.PrepareStream(4096), 0);
    ASSERT_EQ(player.Play(0), 0);
    const int prefill = listener.calls.load();
    listener.closeOnCall = prefill + 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listener.closed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(listener.closed.load());
    EXPECT_EQ(player.GetBuffer(), nullptr);
    EXPECT_FALSE(player.IsPlaying());
    // Another Play after the thread's own Close starts over cleanly.
    ASSERT_EQ(player.PrepareStream(4096), 0);
    listener.closeOnCall = 0;
    ASSERT_EQ(player.Play(0), 0);
    EXPECT_EQ(player.Close(), 0);
}

TEST_F(SoundPlayerTest, PauseAndRestartKeepThePosition) {
    MGLDirectSoundPlayer player;
    ASSERT_EQ(player.Open(kStereo16), 0);
    std::vector<uint8_t> pcm(44100 * 4, 7);
    ASSERT_EQ(player.WriteStatic(pcm.data(), uint32_t(pcm.size())), 0);
    EXPECT_EQ(player.Pause(), 1);  // not playing
    ASSERT_EQ(player.Play(0), 0);
    m_audio.Advance(4410);
    ASSERT_EQ(player.Pause(), 0);
    EXPECT_TRUE(player.IsPaused());
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(player.GetPlayingPosition(), 4411);
    m_audio.Advance(4410);
    EXPECT_EQ(player.GetPlayingPosition(), 4411);
    ASSERT_EQ(player.Restart(), 0);
    EXPECT_EQ(player.Restart(), 1);
    // Two periods mixed while paused are queued and play first.
    m_audio.Advance(441 * 2);
    EXPECT_EQ(player.GetPlayingPosition(), 4411);
    m_audio.Advance(441);
    EXPECT_EQ(player.GetPlayingPosition(), 4411 + 441);
}

// Data that arrives after the ring has played silence for a while goes just
// past what the mixer has already taken (the play cursor plus the output's
// latency), so none of it is lost; the position counts the data heard, not
// the silence, and every written frame has come out of the device once it
// reaches the frames written.
TEST_F(SoundPlayerTest, DataWrittenLateIsHeardWholeAndThePositionSkipsTheSilence) {
    MGLDirectSoundPlayer player;
    ASSERT_EQ(player.Open(kStereo16), 0);
    ASSERT_EQ(player.PrepareStream(65536), 0);
    ASSERT_EQ(player.Play(0), 0);
    m_audio.Advance(4410);  // a tenth of a second with nothing written
    EXPECT_EQ(player.GetPlayingPosition(), 0);
    uint32_t played = 0, mixed = 0;
    ASSERT_EQ(player.GetBuffer()->GetPlayCursor(&played), 0);
    ASSERT_EQ(player.GetBuffer()->GetWriteCursor(&mixed), 0);
    ASSERT_GT(mixed, played);  // the mixer runs ahead of what is heard
    const uint32_t frames = 2000;
    std::vector<int16_t> ramp(2 * frames);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = int16_t(1 + i);
    ASSERT_EQ(player.Write(ramp.data(), uint32_t(ramp.size() * 2)), frames * 4);
    std::vector<uint8_t> heard;
    int64_t last = 0;
    for (int i = 0; i < 100 && last < frames; ++i) {
        const std::vector<uint8_t> out = m_audio.Advance(441);
        heard.insert(heard.end(), out.begin(), out.end());
        const int64_t position = player.GetPlayingPosition();
        ASSERT_GE(position, last);
        last = position;
    }
    ASSERT_EQ(last, frames);
    // What the mixer took from the ring reaches the device a few periods on.
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> out = m_audio.Advance(441);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    EXPECT_EQ(player.GetPlayingPosition(), frames);  // nothing more was written
    std::vector<int16_t> samples(heard.size() / 2);
    std::memcpy(samples.data(), heard.data(), samples.size() * 2);
    const auto first = std::find(samples.begin(), samples.end(), int16_t(1));
    ASSERT_NE(first, samples.end());
    ASSERT_GE(size_t(samples.end() - first), ramp.size());
    EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), first));
    EXPECT_EQ(player.Stop(), 0);
}

// The output delay is the number of frames the device plays before the data
// that waits is heard: the sound the device held when the stream started,
// then the silence before data that came late. With nothing waiting it is
// where data written now would be heard. The device's own output holds the
// delay to the frame.
TEST_F(SoundPlayerTest, OutputDelayCountsTheFramesBeforeTheDataIsHeard) {
    struct Case {
        uint32_t nBeforePlay;   // frames the device plays before the stream starts
        uint32_t nBeforeWrite;  // frames it plays between the start and the write
    };
    for (const Case& c : {Case{0, 0}, Case{882, 0}, Case{882, 300}, Case{441, 4410}}) {
        SCOPED_TRACE(testing::Message() << c.nBeforePlay << " " << c.nBeforeWrite);
        if (c.nBeforePlay != 0)
            m_audio.Advance(c.nBeforePlay);
        MGLDirectSoundPlayer player;
        EXPECT_EQ(player.GetOutputDelay(), -1);  // not a stream
        ASSERT_EQ(player.Open(kStereo16), 0);
        ASSERT_EQ(player.PrepareStream(65536), 0);
        EXPECT_EQ(player.GetOutputDelay(), -1);  // not playing
        ASSERT_EQ(player.Play(0), 0);
        if (c.nBeforeWrite != 0)
            m_audio.Advance(c.nBeforeWrite);
        const int64_t nLatency = player.GetOutputDelay();
        EXPECT_GT(nLatency, 0);
        std::vector<int16_t> ramp(2 * 3000);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = int16_t(1 + i);
        ASSERT_EQ(player.Write(ramp.data(), uint32_t(ramp.size() * 2)), 3000u * 4);
        // Data written at once lands where the output's latency said.
        const int64_t nDelay = player.GetOutputDelay();
        EXPECT_EQ(nDelay, nLatency);
        std::vector<uint8_t> heard = m_audio.Advance(100);
        EXPECT_EQ(player.GetOutputDelay(), std::max<int64_t>(nDelay - 100, 0));
        while (heard.size() < size_t(nDelay + 3000) * 4) {
            const std::vector<uint8_t> out = m_audio.Advance(441);
            ASSERT_FALSE(out.empty());
            heard.insert(heard.end(), out.begin(), out.end());
            // While the data is heard nothing waits before it.
            if (heard.size() > size_t(nDelay + 10) * 4 && heard.size() < size_t(nDelay + 2900) * 4)
                EXPECT_EQ(player.GetOutputDelay(), 0);
        }
        std::vector<int16_t> samples(heard.size() / 2);
        std::memcpy(samples.data(), heard.data(), samples.size() * 2);
        const auto first = std::find(samples.begin(), samples.end(), int16_t(1));
        ASSERT_NE(first, samples.end());
        EXPECT_EQ(first - samples.begin(), nDelay * 2);
        EXPECT_TRUE(std::all_of(samples.begin(), first, [](int16_t v) { return v == 0; }));
        // All heard: the delay is the latency of a new write again.
        EXPECT_GT(player.GetOutputDelay(), 0);
        EXPECT_EQ(player.Stop(), 0);
        EXPECT_EQ(player.GetOutputDelay(), -1);
    }
}

TEST_F(SoundPlayerTest, FormatsTheMixerCannotPlayMakeNoBuffer) {
    const MGLSoundFormat formats[] = {{0, 44100, 3, 16}, {0, 44100, 2, 24}, {0, 50, 2, 16},
                                      {0, 200000, 1, 8}, {0, 44100, 0, 16}, {0, 44100, 2, 4}};
    for (const MGLSoundFormat& f : formats) {
        MGLDirectSoundPlayer player;
        EXPECT_EQ(player.Open(f), 0);
        const uint8_t data[16] = {};
        EXPECT_EQ(player.WriteStatic(data, sizeof data), 1);
        EXPECT_EQ(player.PrepareStream(0), 1);
        EXPECT_EQ(player.Play(0), 1);
    }
}

TEST(SoundPlayerWithoutOutput, EveryBufferCreationFails) {
    ManualAudio audio;  // nothing opened
    MGLSoundPlayer facade;
    EXPECT_EQ(facade.Play(0), 1);
    EXPECT_EQ(facade.Close(), 0);
    EXPECT_EQ(facade.Write("x", 1), 0u);
    EXPECT_FALSE(facade.IsPlaying());
    ASSERT_EQ(facade.Open(kStereo16), 0);
    EXPECT_EQ(facade.WriteStatic("abcd", 4), 1);
    EXPECT_EQ(facade.PrepareStream(0), 1);
    EXPECT_EQ(MGLDirectSoundPlayer::InitializeDirectSound(kStereo16), 0);
    EXPECT_EQ(facade.WriteStatic("abcd", 4), 0);
}

}  // namespace

// A listener replaced while the feeding thread is inside its call: the
// replacing SetListener returns only after that call has ended, so the
// caller may destroy the listener it replaced. A listener that replaces
// itself from its own call does not wait for itself.
TEST_F(SoundPlayerTest, SetListenerWaitsForTheReplacedListenersCall) {
    class BlockingListener : public MGLSoundPlayerListener {
    public:
        void OnStream(MGLSoundPlayerInterface* pPlayer) override {
            if (std::this_thread::get_id() == caller)
                return;  // the pre-fill on the test's thread
            if (replaceSelf.load()) {
                pPlayer->SetListener(nullptr);  // from its own call
                replaced = true;
                return;
            }
            inCall = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!release.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            inCall = false;
        }
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> inCall{false}, release{false}, replaceSelf{false}, replaced{false};
    };
    BlockingListener blocking;
    RampListener other;
    MGLDirectSoundPlayer player;
    player.SetListener(&blocking);
    ASSERT_EQ(player.Open(kStereo16), 0);
    ASSERT_EQ(player.PrepareStream(4096), 0);
    ASSERT_EQ(player.Play(0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!blocking.inCall.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(blocking.inCall.load());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        blocking.release = true;
    });
    EXPECT_EQ(player.SetListener(&other), &blocking);
    EXPECT_FALSE(blocking.inCall.load());  // its call ended before SetListener returned
    releaser.join();
    // Replacing itself from its own call.
    blocking.replaceSelf = true;
    EXPECT_EQ(player.SetListener(&blocking), &other);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!blocking.replaced.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(blocking.replaced.load());
    EXPECT_EQ(player.Close(), 0);
}
