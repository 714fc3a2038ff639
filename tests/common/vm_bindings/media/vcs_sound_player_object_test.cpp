// The sound player and recorder natives: arguments and their checks, a VM
// listener that streams a sine through Write on the player's feeding
// thread, the listener's save and restore, a recorder fed from a WAV
// capture device, and a wrapper released while its listener is called.
#include "common/vm_bindings/media/vcs_sound_player_object.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/media/audio/mgl_sound_recorder.h"
#include "media_bindings_test_support.h"
#include "platform/audio/wav_file.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using namespace VCSMirel2;
using MediaBindingsTest::MediaRig;
using qgx_test::ManualAudio;
using qgx_test::PCMFormat;

// 256 stereo frames of a sine with a period of 64 frames (689 Hz at 44.1
// kHz), left and right in opposite phase.
std::vector<int16_t> SineBlock() {
    // 512 values are 256 stereo frames, 1024 bytes. They hold exactly four periods, so blocks
    // written back to back join without a step, and the tests can compare with sine[i % 512]. At i
    // = 16 the sine is at its peak: v[32] is 12000 and v[33] is -12000.
    std::vector<int16_t> v(512);
    for (int i = 0; i < 256; ++i) {
        const int16_t s = int16_t(std::lround(12000.0 * std::sin(2 * M_PI * i / 64.0)));
        v[2 * i] = s;
        v[2 * i + 1] = int16_t(-s);
    }
    return v;
}

// The sound output outlives the VM's objects.
struct SoundOutput {
    ManualAudio m_audio;
};

// The order of the bases matters: SoundOutput is built first and destroyed last, so the output is
// still there while MediaRig takes down the VM's objects.
class SoundRig : public SoundOutput, public MediaRig {
public:
    // The output is opened before the player is created on it. m_pWrapper is the object behind
    // m_nPlayer, so it must not be used once that address has been released.
    SoundRig() {
        m_audio.Open(PCMFormat(44100, 2, 16));
        m_nPlayer = Add(vcs_new_object_MirelGL_SoundPlayer(Ctx(), 0));
        m_pWrapper = ObjectOf<SoundPlayerObject>(m_nPlayer);
    }
    uint64_t m_nPlayer;
    SoundPlayerObject* m_pWrapper;
};

// Call gives back the error text of the native, or "<null>" when it raised none; the native's own
// result is then read from R0. A refused argument and a player that answers with an error code are
// therefore checked separately.
TEST(VmSoundPlayer, ArgumentsAndTheirChecks) {
    SoundRig rig;
    const uint64_t p = rig.m_nPlayer;
    // AtEnd (n) leaves just n usable bytes, so a check that reaches further must fail. 12 bytes
    // are too few for a format.
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::Open", {p, rig.AtEnd(12)}),
              u"invalid pointer for fmt at SoundPlayer::Open");
    // A null format gets past the pointer check. It is the player that refuses it, with 1 in R0
    // and no VM error.
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::Open", {p, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::Open", {p, rig.Format(44100, 2, 16)}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::PrepareStream", {p, 8192}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // Write (null, 0) passes both on.
    rig.R0() = 77;
    // R0 was preset to 77, so the 0 below can only come from the native.
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::Write", {p, 0, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    const uint64_t nData = rig.AtEnd(64);
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::Write", {p, nData, 64}), u"<null>");
    EXPECT_EQ(rig.R0(), 64u);
    const uint64_t nVolumes = rig.AtEnd(8);
    const float volumes[2] = {0.5f, 0.25f};
    std::memcpy(rig.Host(nVolumes, 8), volumes, 8);
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::SetVolume", {p, nVolumes, 2}), u"<null>");
    // Cleared so that the values compared below must have been written by GetVolume and are not
    // left over from SetVolume.
    std::memset(rig.Host(nVolumes, 8), 0, 8);
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::GetVolume", {p, nVolumes, 2}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    float got[2];
    std::memcpy(got, rig.Host(nVolumes, 8), 8);
    EXPECT_NEAR(got[0], 0.5f, 0.01f);
    EXPECT_NEAR(got[1], 0.25f, 0.01f);

    // Each row fails one check. GetVolume asks for 3 floats, 12 bytes, where 8 are left; Write
    // asks for 65 bytes where 64 are left; SetListener gets plain data as its object, and Play
    // gets null.
    const struct {
        const char16_t* native;
        std::vector<uint64_t> args;
        const char16_t* error;
    } bad[] = {
        {u"MirelGL::SoundPlayer::SetVolume",
         {p, 0xBAD0000000000000ull, 2},
         u"invalid pointer for pVolumes at SoundPlayer::SetVolume"},
        {u"MirelGL::SoundPlayer::GetVolume",
         {p, nVolumes, 3},
         u"invalid pointer for pVolumes at SoundPlayer::GetVolume"},
        {u"MirelGL::SoundPlayer::Write",
         {p, nData, 65},
         u"invalid pointer for ptrSound at SoundPlayer::Write"},
        // A count near 2^32 must not wrap in the range check.
        {u"MirelGL::SoundPlayer::WriteStatic",
         {p, nData, 0xFFFFFFF0ull},
         u"invalid pointer for ptrSound at SoundPlayer::WriteStatic"},
        {u"MirelGL::SoundPlayer::Play", {0, 0}, u"invalid this pointer at SoundPlayer::Play"},
        {u"MirelGL::SoundPlayer::SetListener",
         {nData, 0},
         u"invalid this pointer at SoundPlayer::SetListener"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(rig.Call(b.native, b.args), b.error);
    }
    // Unmapped and null volume arrays with n = 0 check nothing.
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::SetVolume", {p, 0xBAD0000000000000ull, 0}),
              u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::Close", {p}), u"<null>");
}

// A VM listener writes a sine block each time the player asks; what the
// device plays is that sine. SetListener (0) gives the previous pointer back
// and ends the calls.
TEST(VmSoundPlayer, VMListenerStreamsASine) {
    SoundRig rig;
    const uint64_t p = rig.m_nPlayer;
    const uint64_t nListener = rig.Listener(u"Stream");
    const std::vector<int16_t> sine = SineBlock();
    // The listener's code takes its block from offset 64 of its own memory, so the sine has to be
    // there before Play causes the first call.
    std::memcpy(rig.Host(nListener + 64, 1024), sine.data(), 1024);
    // SetListener answers with the listener it replaces, 0 the first time. It comes before Play so
    // that the first fill already has a listener to ask.
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::SetListener", {p, nListener}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::Open", {p, rig.Format(44100, 2, 16)}), u"<null>");
    ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::PrepareStream", {p, 8192}), u"<null>");
    ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::Play", {p, 0}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    // By the time Play returns, enough must be queued for the Advance below, which does not wait:
    // 882 frames are 3528 bytes, and that takes four blocks of 1024.
    EXPECT_GE(rig.m_pWrapper->GetListenerCalls(), 4u);
    const std::vector<uint8_t> out = rig.m_audio.Advance(882);
    ASSERT_EQ(out.size(), 882u * 4);
    std::vector<int16_t> samples(out.size() / 2);
    std::memcpy(samples.data(), out.data(), out.size());
    // The match is exact, as stream and output share one format. Sample 600, for example, is value
    // 88 of the second block.
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], sine[i % 512]) << i;
    }
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::SetListener", {p, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), nListener);
    // The count is taken after SetListener (0) has returned. The clock then moves by 100 ms of
    // sound and the feeding thread gets 50 ms of real time, so a late call would show as a higher
    // count.
    const uint64_t nCalls = rig.m_pWrapper->GetListenerCalls();
    rig.m_audio.Advance(4410);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.m_pWrapper->GetListenerCalls(), nCalls);
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::Stop", {p}), u"<null>");
}

// The same stream on the WAV sink: the file it wrote holds the sine.
TEST(VmSoundPlayer, VMListenerSineOnTheWavSink) {
    qgx_test::TempDirectory dir;
    const std::string out = dir / "out.wav";
    {
        // The variables are set before the mixer is opened and stay set until it has been closed;
        // the end of the outer block restores them.
        qgx_test::ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "wav");
        qgx_test::ScopedEnvironmentVariable file("QGX_AUDIO_WAV", out.c_str());
        qgx_test::ScopedEnvironmentVariable capture("QGX_AUDIO_CAPTURE", nullptr);
        Platform::SetAudioManualClockForTesting(true);
        ASSERT_EQ(MirelGL::MGLSoundMixer::Open(PCMFormat(44100, 2, 16)), 0);
        {
            MediaRig rig;
            const uint64_t p = rig.Add(vcs_new_object_MirelGL_SoundPlayer(rig.Ctx(), 0));
            const uint64_t nListener = rig.Listener(u"Stream");
            const std::vector<int16_t> sine = SineBlock();
            std::memcpy(rig.Host(nListener + 64, 1024), sine.data(), 1024);
            ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::SetListener", {p, nListener}), u"<null>");
            ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::Open", {p, rig.Format(44100, 2, 16)}),
                      u"<null>");
            ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::PrepareStream", {p, 8192}), u"<null>");
            ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::Play", {p, 0}), u"<null>");
            MirelGL::MGLSoundMixer::Get()->AdvanceClock(882);
            // The player is released, and the rig goes out of scope, before the mixer is closed
            // below.
            rig.Vm().ReleaseObject(p, rig.Ctx());
        }
        // Closed before the file is read back, so that the sink has finished writing it.
        MirelGL::MGLSoundMixer::CloseForTesting();
        Platform::SetAudioManualClockForTesting(false);
    }
    Platform::WavInfo info;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Platform::ReadWavFile(out.c_str(), &info, &bytes));
    EXPECT_EQ(info.format.rate, 44100u);
    EXPECT_EQ(info.format.channels, 2u);
    // The file may hold more than the 882 frames asked for; only those are compared.
    ASSERT_GE(bytes.size(), 882u * 4);
    std::vector<int16_t> samples(882 * 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    const std::vector<int16_t> sine = SineBlock();
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], sine[i % 512]) << i;
    }
}

// Saves one wrapper and loads the record into a second one on the same VM, so the listener's
// address means the same to both.
TEST(VmSoundPlayer, RestoreAttachesTheListenerAgain) {
    SoundRig rig;
    const uint64_t nListener = rig.Listener(u"Stream");
    ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::SetListener", {rig.m_nPlayer, nListener}),
              u"<null>");
    rig.m_pWrapper->AttachVolatileInterface(0x1234);
    VmTest::MemoryFile file;
    ASSERT_EQ(rig.m_pWrapper->SaveState(file.Get(), &rig.Vm(), nullptr), 0);
    // 16 bytes are room for two 64-bit values; the listener and the volatile interface are the two
    // checked after loading.
    EXPECT_EQ(file.Bytes().size(), 16u);

    // This wrapper is owned here and not added to the VM. Declared after the rig, it is destroyed
    // before the VM and the output it uses.
    std::unique_ptr<Object> pLoaded(vcs_new_object_MirelGL_SoundPlayer(rig.Ctx(), 0));
    auto* pWrapper = static_cast<SoundPlayerObject*>(pLoaded.get());
    file.Rewind();
    ASSERT_EQ(pWrapper->LoadState(file.Get(), &rig.Vm(), nullptr), 0);
    EXPECT_EQ(pWrapper->GetListener(), nListener);
    EXPECT_EQ(pWrapper->GetVolatileInterface(), 0x1234u);
    // The player has the wrapper as its listener without SetListener.
    EXPECT_EQ(pWrapper->GetPlayer()->SetListener(nullptr), pWrapper);
    // A short record fails.
    VmTest::MemoryFile shortFile(std::vector<uint8_t>(12, 0));
    // 12 bytes end inside the 16-byte record, and LoadState reports that with 1.
    EXPECT_EQ(pWrapper->LoadState(shortFile.Get(), &rig.Vm(), nullptr), 1);
}

// Released while the feeding thread keeps calling the VM listener: the
// wrapper takes itself out of the player and joins its thread first.
TEST(VmSoundPlayer, ReleasedWhileTheListenerIsCalled) {
    // Several rounds let the release meet the feeding thread at different points of a call.
    for (int round = 0; round < 4; ++round) {
        SoundRig rig;
        const uint64_t p = rig.m_nPlayer;
        const uint64_t nListener = rig.Listener(u"Stream");
        ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::SetListener", {p, nListener}), u"<null>");
        ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::Open", {p, rig.Format(44100, 2, 16)}),
                  u"<null>");
        // 2048 bytes hold only two of the listener's blocks, so the player has to ask for more
        // often.
        ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::PrepareStream", {p, 2048}), u"<null>");
        ASSERT_EQ(rig.Call(u"MirelGL::SoundPlayer::Play", {p, 0}), u"<null>");
        std::atomic<bool> bStop{false};
        // Each step plays 256 frames, the size of one block, which keeps up the demand for new
        // ones.
        std::thread clock([&] {
            while (!bStop.load()) {
                MirelGL::MGLSoundMixer::Get()->AdvanceClock(256);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (rig.m_pWrapper->GetListenerCalls() < 20 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(rig.m_pWrapper->GetListenerCalls(), 20u);
        // The clock thread is still running here on purpose, so the listener is in demand during
        // the release. Neither p nor m_pWrapper may be used afterwards.
        rig.Vm().ReleaseObject(p, rig.Ctx());
        bStop = true;
        // Joined before bStop, which the thread reads by reference, and the rig go out of scope.
        clock.join();
    }
}

TEST(VmSoundRecorder, DevicesAndTheirChecks) {
    MediaRig rig;
    qgx_test::TempDirectory dir;
    // With the manual clock, capture moves only when the test calls AdvanceClock, so the number of
    // recorded frames is known.
    Platform::SetAudioManualClockForTesting(true);
    std::vector<int16_t> samples(2 * 2000);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The values rise from -3000 to 24993 and fit 16 bits. No two are equal, so a lost,
        // repeated or swapped sample shows. For small i the unsigned result wraps, and the cast
        // brings it back to the negative value.
        samples[i] = int16_t(i * 7 - 3000);
    }
    {
        Platform::WavWriter writer;
        ASSERT_TRUE(writer.Open((dir / "mic.wav").c_str(),
                                {44100, 2, 16, Platform::AudioSampleKind::Integer}));
        ASSERT_TRUE(writer.Write(samples.data(), samples.size() * 2));
        writer.Close();
    }
    qgx_test::ScopedEnvironmentVariable backend("QGX_AUDIO_BACKEND", "null");
    qgx_test::ScopedEnvironmentVariable capture("QGX_AUDIO_CAPTURE",
                                                ("wav:" + (dir / "mic.wav")).c_str());
    const uint64_t r = rig.Add(vcs_new_object_MirelGL_SoundRecorder(rig.Ctx(), 0));
    // Length 0 checks no buffer.
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::EnumerateDevices", {r, 0xBAD0000000000000ull, 0}),
              u"<null>");
    // 64 bytes are 32 UTF-16 units: a length of 33 must fail and 32 must pass.
    const uint64_t nNames = rig.AtEnd(64);
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::EnumerateDevices", {r, nNames, 33}),
              u"invalid pointer for pwNameBuf at SoundRecorder::EnumerateDevices");
    // length x 2 in 64 bits: 0x80000010 units are not 32 bytes.
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::EnumerateDevices", {r, nNames, 0x80000010ull}),
              u"invalid pointer for pwNameBuf at SoundRecorder::EnumerateDevices");
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::EnumerateDevices", {r, nNames, 32}), u"<null>");
    EXPECT_GE(rig.R0(), 1u);
    // "mic.wav" and its terminator take 8 units, the 16 bytes asked of Host.
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(rig.Host(nNames, 16))), u"mic.wav");

    ASSERT_EQ(rig.Call(u"MirelGL::SoundRecorder::Open", {r, 0, rig.Format(44100, 2, 16)}),
              u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    ASSERT_EQ(rig.Call(u"MirelGL::SoundRecorder::Start", {r, 0}), u"<null>");
    auto* pFacade = rig.ObjectOf<MirelGL::MGLSoundRecorder>(r);
    ASSERT_NE(pFacade, nullptr);
    // The test needs the implementation behind the facade to move the capture clock and to see how
    // much has been queued.
    auto* pRecorder =
        vslDynamicCast<MirelGL::MGLWinCoreAudioRecorder>(pFacade->GetImplementation());
    ASSERT_NE(pRecorder, nullptr);
    EXPECT_EQ(pRecorder->GetDeviceRate(), 44100u);
    EXPECT_EQ(pRecorder->GetDeviceChannels(), 2u);
    EXPECT_EQ(pRecorder->GetDeviceBits(), 16u);
    pRecorder->GetInput()->AdvanceClock(2000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 2000 frames of 4 bytes make 8000. They are queued by another thread, hence the wait; if the
    // deadline passes first, the check of the Read result below fails.
    while (pRecorder->GetQueuedBytes() < 8000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint64_t nBuffer = rig.Alloc(8000);
    // Refused before anything is taken from the queue: the next Read still gets all 8000 bytes.
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::Read", {r, rig.AtEnd(4000), 4004}),
              u"invalid pointer for ptrSound at SoundRecorder::Read");
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::Read", {r, nBuffer, 8000}), u"<null>");
    ASSERT_EQ(rig.R0(), 8000u);
    std::vector<int16_t> got(4000);
    std::memcpy(got.data(), rig.Host(nBuffer, 8000), 8000);
    // The file's samples as the device-format recorder delivers one read
    // of them: its linear interpolation over the frames that arrived.
    std::vector<int16_t> want(4000);
    MirelGL::MGLWinCoreAudioRecorder::ResampleLinear(samples.data(), 2000, 2, want.data(), 2000);
    EXPECT_EQ(got, want);
    // Checks the start against the file itself, independent of ResampleLinear, which produced the
    // expected values.
    EXPECT_EQ(got[0], samples[0]);
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::IsRecording", {r}), u"<null>");
    // True comes back as all 64 bits set, not as 1.
    EXPECT_EQ(rig.R0(), ~uint64_t(0));
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::SetVolume", {r, 0xBAD0000000000000ull, 2}),
              u"invalid pointer for pVolumes at SoundRecorder::SetVolume");
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::Stop", {r}), u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::Close", {r}), u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::SoundRecorder::Close", {0}),
              u"invalid this pointer at SoundRecorder::Close");
    // The manual clock is a process-wide setting, so it is switched back for the tests that
    // follow.
    Platform::SetAudioManualClockForTesting(false);
}

// A sound player whose IsPlaying stops until the test lets it go on, then
// counts the call in the player.
class GatedSoundPlayer : public MirelGL::MGLSoundPlayer {
public:
    // Reports its arrival, then waits; the wait gives up the mutex so that the test can open the
    // gate. The predicate also covers a gate opened before the wait begins.
    bool IsPlaying() override {
        {
            std::unique_lock<std::mutex> lock(m_pGate->mutex);
            m_pGate->bEntered = true;
            m_pGate->cv.notify_all();
            m_pGate->cv.wait(lock, [&] { return m_pGate->bOpen; });
        }
        // Writes to the player after the gate has opened, so a release that had not waited would
        // have this touch a deleted object.
        ++m_nCalls;
        return MGLSoundPlayer::IsPlaying();
    }
    // Kept outside the player, because the test still uses the gate while the player is being
    // deleted.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool bEntered = false;
        bool bOpen = false;
    };
    // Borrowed, and must be set before the first IsPlaying, which uses it unchecked.
    Gate* m_pGate = nullptr;
    int m_nCalls = 0;
};

// A sound player released by one VM thread while a native of another runs on
// it: the release waits for the native, then deletes the player.
TEST(VmSoundPlayer, ReleasedWhileANativeRunsOnItWaitsForTheNative) {
    // Declared before the rig so that it outlives every player that points to it.
    GatedSoundPlayer::Gate gate;
    SoundRig rig;
    auto* pPlayer = new GatedSoundPlayer;
    pPlayer->m_pGate = &gate;
    const uint64_t p = rig.Add(new SoundPlayerObject(&rig.Vm(), pPlayer, true));
    // A second context on the same VM stands for the other thread. It is marked as running before
    // the native is called on it.
    Context other;
    other.vm = &rig.Vm();
    std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
    std::u16string strAnswer;
    std::thread caller(
        [&] { strAnswer = rig.CallOn(&other, u"MirelGL::SoundPlayer::IsPlaying", {p}); });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Without this wait the release could come first, and the native would find no object to
        // run on.
        gate.cv.wait(lock, [&] { return gate.bEntered; });
    }
    std::atomic<bool> bReleased{false};
    std::thread releaser([&] {
        rig.Vm().ReleaseObject(p, nullptr);
        bReleased = true;
    });
    // Gives a release that fails to wait the time to finish. A correct one cannot return while the
    // gate is shut, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bReleased);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.bOpen = true;
        gate.cv.notify_all();
    }
    // strAnswer and the registers of other are written by the caller thread and may be read only
    // after this join.
    caller.join();
    releaser.join();
    EXPECT_TRUE(bReleased);
    EXPECT_EQ(strAnswer, u"<null>");
    // The result is in the accumulator of the context that made the call, not in the rig's R0. It
    // is 0 because this player was never started.
    EXPECT_EQ(other.regs[VCSMirel2Processor::REG_ACC], 0u);
    // The released address is no longer accepted as an object, so the call ends in the check and
    // does not reach the gate.
    EXPECT_EQ(rig.Call(u"MirelGL::SoundPlayer::IsPlaying", {p}),
              u"invalid this pointer at SoundPlayer::IsPlaying");
}

}  // namespace
