// A SoundPlayer streaming 48 kHz stereo 16-bit in 10 ms blocks on the null
// sink, fed by a script listener (a class derived from SoundPlayer.Listener
// whose onStream writes one block with SoundPlayer.write, dispatched through
// the event adaptor in a fresh context per call), beside a C++ listener
// writing the same block with MGLSoundPlayerInterface::Write, in the same
// run. One iteration is 60 s of the output's clock: 6,000 blocks, each played
// by the sink's manual clock and then asked for, as the refill thread asks.
// Only the listener calls are timed (manual time); the counters give the
// cost of one call and its share of a block's 10 ms (target: the script
// listener at most 5%).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_engine_classes/media/od_sound_player_class.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "platform/audio/audio_device.h"

namespace {

using namespace Ondrel;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlockFrames = kRate / 100;      // 10 ms
constexpr uint32_t kBlockBytes = kBlockFrames * 4;  // stereo 16-bit
constexpr uint32_t kBlocks = 6000;                  // 60 s

// The null sink on the manual clock, the mixer at 48 kHz, one streaming
// player without a listener of its own (the benchmark is its refill thread).
class SoundBenchHost {
public:
    SoundBenchHost() {
        setenv("QGX_AUDIO_BACKEND", "null", 1);
        Platform::SetAudioManualClockForTesting(true);
        const MirelGL::MGLSoundFormat format{0, kRate, 2, 16};
        m_bReady = MirelGL::MGLDirectSoundPlayer::InitializeDirectSound(format) == 0 &&
                   m_player.Open(format) == 0 && m_player.PrepareStream(2 * kBlockBytes) == 0 &&
                   m_player.Play(0) == 0;
        odRegisterScriptEngineClasses();
        m_vm.Initialize(0x7F);
        m_pContext = m_vm.GetMainContext();
        m_vm.RunScript(m_pContext,
                       u"class BenchFeed extends SoundPlayer.Listener {\n"
                       u"  Uint8Pointer block = new Uint8Pointer(new ArrayBuffer(1920));\n"
                       u"  int blocks = 0;\n"
                       u"  void onStream(SoundPlayer player) {\n"
                       u"    player.write(block, 1920); blocks++;\n"
                       u"  }\n"
                       u"}\n"
                       u"BenchFeed feed = new BenchFeed();\n",
                       u"sound_player_bench.od");
        m_bReady = m_bReady && m_pContext->GetException() == nullptr;
        m_pContext->ClearException();
        m_pFeed = m_pContext->EvaluateText(u"feed", nullptr, nullptr);
        m_pListener = m_pFeed != nullptr
                          ? vslDynamicCast<ODSoundPlayerClass::Listener>(m_pFeed->Dereference())
                          : nullptr;
        m_bReady = m_bReady && m_pListener != nullptr;
    }
    ~SoundBenchHost() {
        m_pContext->ReleaseObject(m_pFeed);
        m_player.Close();
    }

    MirelGL::MGLSoundPlayerInterface* Player() { return m_player.GetImplementation(); }

    MirelGL::MGLSoundPlayer m_player;
    ODVirtualMachine m_vm;
    ODContext* m_pContext = nullptr;
    ODObject* m_pFeed = nullptr;
    ODSoundPlayerClass::Listener* m_pListener = nullptr;
    bool m_bReady = false;
};

SoundBenchHost& Host() {
    static SoundBenchHost* s_pHost = new SoundBenchHost;
    return *s_pHost;
}

// The C++ listener doing the script listener's work.
class BenchCppFeed : public MirelGL::MGLSoundPlayerListener {
public:
    void OnStream(MirelGL::MGLSoundPlayerInterface* pPlayer) override {
        pPlayer->Write(m_block.data(), kBlockBytes);
        ++m_nBlocks;
    }
    std::vector<uint8_t> m_block = std::vector<uint8_t>(kBlockBytes);
    int64_t m_nBlocks = 0;
};

void RunBlocks(benchmark::State& state, MirelGL::MGLSoundPlayerListener* pListener) {
    SoundBenchHost& host = Host();
    if (!host.m_bReady) {
        state.SkipWithError("the sound output or the script could not be set up");
        return;
    }
    MirelGL::MGLSoundMixer* pMixer = MirelGL::MGLSoundMixer::Get();
    MirelGL::MGLSoundPlayerInterface* pPlayer = host.Player();
    double rListenerSeconds = 0;
    for (auto _ : state) {
        Clock::duration spent{};
        for (uint32_t i = 0; i < kBlocks; ++i) {
            pMixer->AdvanceClock(kBlockFrames);
            const Clock::time_point start = Clock::now();
            pListener->OnStream(pPlayer);
            spent += Clock::now() - start;
        }
        const double rSeconds = std::chrono::duration<double>(spent).count();
        rListenerSeconds += rSeconds;
        state.SetIterationTime(rSeconds);
    }
    const double rPerBlock = rListenerSeconds / (double(state.iterations()) * kBlocks);
    state.counters["us_per_block"] = rPerBlock * 1e6;
    state.counters["share_of_block"] = rPerBlock / 0.010;
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
}

void BM_SoundPlayer_ScriptListener(benchmark::State& state) {
    RunBlocks(state, Host().m_pListener);
}
BENCHMARK(BM_SoundPlayer_ScriptListener)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SoundPlayer_CppListener(benchmark::State& state) {
    BenchCppFeed feed;
    RunBlocks(state, &feed);
}
BENCHMARK(BM_SoundPlayer_CppListener)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
