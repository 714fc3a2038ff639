// The sound mixer and the two resamplers beside the usual references, in the
// same run, one thread, the C library's allocator on every side:
// - mixing 64 streams of 16-bit stereo 44.1 kHz at different volumes (and,
//   on our side, pans) into 44.1 kHz, beside SDL2's SDL_MixAudioFormat, the
//   loop SDL_mixer mixes its channels with;
// - the mixer's rate conversion (vslConvertPCM) from 44.1 to 48 kHz, and
//   the recorder's linear resampling from 48 to 44.1 kHz, beside
//   libsamplerate's SRC_LINEAR, timed on a 1 kHz sine, with the quality of
//   each beside its time as counters: the signal-to-noise ratio of the 1 kHz
//   sine (snr_db) and of a sine sweep from 20 Hz to 20 kHz (sweep_snr_db),
//   and the alias rejection (alias_db): how far below a tone the converter
//   leaves what is not that tone, for a 23 kHz tone that 44.1 kHz cannot
//   carry (48 to 44.1 kHz: everything left is alias) and for a 20 kHz tone
//   whose images a 48 kHz output can carry (44.1 to 48 kHz).
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/kernels/codec/vsl_codec_sound.h"
#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/mgl_sound_recorder.h"
#include "platform/audio/audio_device.h"

namespace {

constexpr int kStreams = 64;
constexpr uint32_t kPeriod = 441;

VSLPCMFormat Format(uint32_t rate) {
    VSLPCMFormat f{};
    f.wFormatTag = 1;
    f.nChannels = 2;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = rate * 4;
    return f;
}

std::vector<int16_t> Noise(size_t samples, uint32_t seed) {
    std::vector<int16_t> v(samples);
    uint32_t x = seed * 2654435761u + 1;
    for (int16_t& s : v) {
        x = x * 1664525u + 1013904223u;
        s = int16_t(x >> 18);  // a quarter of full scale
    }
    return v;
}

void BM_MixerMix64(benchmark::State& state) {
    setenv("QGX_AUDIO_BACKEND", "null", 1);
    Platform::SetAudioManualClockForTesting(true);
    if (MirelGL::MGLSoundMixer::Open(Format(44100)) != 0) {
        state.SkipWithError("mixer");
        return;
    }
    MirelGL::MGLSoundMixer* mixer = MirelGL::MGLSoundMixer::Get();
    const uint32_t frames = 44100;
    for (int s = 0; s < kStreams; ++s) {
        const std::vector<int16_t> pcm = Noise(frames * 2, uint32_t(s));
        MirelGL::MGLMixerBuffer* b = mixer->CreateBuffer(Format(44100), frames * 4);
        void* p;
        uint32_t n;
        b->Lock(0, frames * 4, &p, &n);
        std::memcpy(p, pcm.data(), n);
        b->Unlock();
        b->SetVolume(-int32_t(s) * 50);
        b->SetPan((s % 9 - 4) * 500);
        b->Play(true);
    }
    for (auto _ : state)
        mixer->AdvanceClock(kPeriod);
    state.SetItemsProcessed(int64_t(state.iterations()) * kPeriod * kStreams);
    MirelGL::MGLSoundMixer::CloseForTesting();
    Platform::SetAudioManualClockForTesting(false);
}
BENCHMARK(BM_MixerMix64);

void BM_SDL_MixAudioFormat64(benchmark::State& state) {
    const uint32_t frames = 44100;
    std::vector<std::vector<int16_t>> streams;
    for (int s = 0; s < kStreams; ++s)
        streams.push_back(Noise(frames * 2, uint32_t(s)));
    std::vector<int16_t> block(kPeriod * 2);
    uint32_t at = 0;
    for (auto _ : state) {
        std::memset(block.data(), 0, block.size() * 2);
        for (int s = 0; s < kStreams; ++s) {
            const int volume = SDL_MIX_MAXVOLUME * (100 - s) / 100;
            SDL_MixAudioFormat(reinterpret_cast<Uint8*>(block.data()),
                               reinterpret_cast<const Uint8*>(streams[s].data() + at * 2),
                               AUDIO_S16LSB, kPeriod * 4, volume);
        }
        benchmark::DoNotOptimize(block.data());
        at = (at + kPeriod) % (frames - kPeriod);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPeriod * kStreams);
}
BENCHMARK(BM_SDL_MixAudioFormat64);

// The mixing kernel alone on the same work: what the mixer adds around it
// is the difference to BM_MixerMix64.
void BM_vslMixPCM64(benchmark::State& state) {
    const uint32_t frames = 44100;
    std::vector<std::vector<int16_t>> streams;
    for (int s = 0; s < kStreams; ++s)
        streams.push_back(Noise(frames * 2, uint32_t(s)));
    std::vector<int16_t> block(kPeriod * 2);
    const VSLPCMFormat f = Format(44100);
    uint32_t at = 0;
    for (auto _ : state) {
        vslFillSilence(&f, block.data(), kPeriod);
        for (int s = 0; s < kStreams; ++s) {
            const float volumes[2] = {1.0f - 0.01f * s, 0.5f + 0.005f * s};
            vslMixPCM(&f, block.data(), streams[s].data() + at * 2, volumes, kPeriod);
        }
        benchmark::DoNotOptimize(block.data());
        at = (at + kPeriod) % (frames - kPeriod);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPeriod * kStreams);
}
BENCHMARK(BM_vslMixPCM64);

// A stereo signal at the rate, at half scale: sample i of the channel is
// 16384 sin(phase(i / rate)).
template <class Phase>
std::vector<int16_t> SignalAt(uint32_t rate, uint32_t frames, Phase phase) {
    std::vector<int16_t> v(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i)
        v[2 * i] = v[2 * i + 1] = int16_t(std::lround(16384.0 * std::sin(phase(double(i) / rate))));
    return v;
}

// A sine of the frequency.
auto ToneOf(double hz) {
    return [hz](double t) { return 2 * M_PI * hz * t; };
}

// An exponential sweep from 20 Hz to 20 kHz over one second.
double SweepPhase(double t) {
    constexpr double f0 = 20, k = 6.907755278982137;  // ln(20000 / f0)
    return 2 * M_PI * f0 / k * (std::exp(k * t) - 1);
}

std::vector<int16_t> Sine(uint32_t rate, uint32_t frames) {
    return SignalAt(rate, frames, ToneOf(1000));
}

// Signal-to-noise of a converted signal against the exact one at the new
// rate, away from the edges, at the delay that suits the converter best (a
// converter may lag by a fraction of a sample; that is not noise).
template <class Phase>
double SnrDbOf(const std::vector<int16_t>& out, uint32_t rate, Phase phase) {
    double best = -1e9;
    for (int d = -200; d <= 200; ++d) {
        const double delay = d / 100.0 / rate;  // -2 to 2 samples
        double signal = 0, noise = 0;
        for (size_t i = 200; i + 200 < out.size() / 2; ++i) {
            const double ideal = 16384.0 * std::sin(phase(double(i) / rate - delay));
            signal += ideal * ideal;
            const double e = double(out[2 * i]) - ideal;
            noise += e * e;
        }
        best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-9)));
    }
    return best;
}

double SnrDb(const std::vector<int16_t>& out, uint32_t rate) {
    return SnrDbOf(out, rate, ToneOf(1000));
}

// A tone of hz at the input converted to the output rate: the power of the
// input tone over the power of what the output holds besides a sine of hz
// (least squares over the middle of the output), in dB. A tone beyond the
// output's band counts wholly as alias.
template <class Convert>
double AliasRejectionDb(uint32_t from, uint32_t to, double hz, Convert convert) {
    const std::vector<int16_t> in = SignalAt(from, from, ToneOf(hz));
    const std::vector<int16_t> out = convert(in);
    double sc = 0, ss = 0, cc = 0, ys = 0, yc = 0;
    const bool bInBand = 2 * hz < to;
    const size_t n = out.size() / 2;
    for (size_t i = 200; i + 200 < n && bInBand; ++i) {
        const double w = 2 * M_PI * hz * double(i) / to;
        const double si = std::sin(w), co = std::cos(w), y = out[2 * i];
        ss += si * si;
        cc += co * co;
        sc += si * co;
        ys += y * si;
        yc += y * co;
    }
    // The fitted a sin + b cos.
    const double det = ss * cc - sc * sc;
    const double a = bInBand ? (ys * cc - yc * sc) / det : 0;
    const double b = bInBand ? (yc * ss - ys * sc) / det : 0;
    double rest = 0;
    size_t nCount = 0;
    for (size_t i = 200; i + 200 < n; ++i, ++nCount) {
        const double w = 2 * M_PI * hz * double(i) / to;
        const double e = out[2 * i] - a * std::sin(w) - b * std::cos(w);
        rest += e * e;
    }
    const double tone = 16384.0 * 16384.0 / 2 * double(nCount);
    return 10 * std::log10(tone / std::max(rest, 1e-9));
}

// The quality counters of a converter from one rate to another.
template <class Convert>
void QualityCounters(benchmark::State& state, uint32_t from, uint32_t to, Convert convert) {
    state.counters["snr_db"] = SnrDb(convert(Sine(from, from)), to);
    state.counters["sweep_snr_db"] =
        SnrDbOf(convert(SignalAt(from, from, SweepPhase)), to, SweepPhase);
    state.counters["alias_db"] = AliasRejectionDb(from, to, to < from ? 23000 : 20000, convert);
}

std::vector<int16_t> SrcLinear(const std::vector<int16_t>& in, uint32_t from, uint32_t to,
                               std::vector<float>& fin, std::vector<float>& fout,
                               std::vector<int16_t>& out) {
    const long inFrames = long(in.size() / 2);
    const long outFrames = long(double(inFrames) * to / from);
    fin.resize(in.size());
    fout.resize(size_t(outFrames) * 2);
    src_short_to_float_array(in.data(), fin.data(), int(in.size()));
    SRC_DATA data{};
    data.data_in = fin.data();
    data.data_out = fout.data();
    data.input_frames = inFrames;
    data.output_frames = outFrames;
    data.src_ratio = double(to) / from;
    src_simple(&data, SRC_LINEAR, 2);
    out.resize(size_t(data.output_frames_gen) * 2);
    src_float_to_short_array(fout.data(), out.data(), int(out.size()));
    return out;
}

void BM_MixerConvert44To48(benchmark::State& state) {
    const std::vector<int16_t> in = Sine(44100, 44100);
    std::vector<int16_t> out(48000 * 2);
    const VSLPCMFormat src = Format(44100), dst = Format(48000);
    for (auto _ : state) {
        vslConvertPCM(&dst, out.data(), &src, in.data(), 44100, 48000);
        benchmark::DoNotOptimize(out.data());
    }
    QualityCounters(state, 44100, 48000, [&](const std::vector<int16_t>& x) {
        std::vector<int16_t> y(48000 * 2);
        vslConvertPCM(&dst, y.data(), &src, x.data(), 44100, 48000);
        return y;
    });
    state.SetItemsProcessed(int64_t(state.iterations()) * 48000);
}
BENCHMARK(BM_MixerConvert44To48);

void BM_SRC_Linear44To48(benchmark::State& state) {
    const std::vector<int16_t> in = Sine(44100, 44100);
    std::vector<float> fin, fout;
    std::vector<int16_t> out;
    for (auto _ : state) {
        SrcLinear(in, 44100, 48000, fin, fout, out);
        benchmark::DoNotOptimize(out.data());
    }
    QualityCounters(state, 44100, 48000, [&](const std::vector<int16_t>& x) {
        std::vector<int16_t> y;
        SrcLinear(x, 44100, 48000, fin, fout, y);
        return y;
    });
    state.SetItemsProcessed(int64_t(state.iterations()) * 48000);
}
BENCHMARK(BM_SRC_Linear44To48);

void BM_RecorderResample48To44(benchmark::State& state) {
    const std::vector<int16_t> in = Sine(48000, 48000);
    std::vector<int16_t> out(44100 * 2);
    for (auto _ : state) {
        MirelGL::MGLWinCoreAudioRecorder::ResampleLinear(in.data(), 48000, 2, out.data(), 44100);
        benchmark::DoNotOptimize(out.data());
    }
    QualityCounters(state, 48000, 44100, [](const std::vector<int16_t>& x) {
        std::vector<int16_t> y(44100 * 2);
        MirelGL::MGLWinCoreAudioRecorder::ResampleLinear(x.data(), 48000, 2, y.data(), 44100);
        return y;
    });
    state.SetItemsProcessed(int64_t(state.iterations()) * 44100);
}
BENCHMARK(BM_RecorderResample48To44);

void BM_SRC_Linear48To44(benchmark::State& state) {
    const std::vector<int16_t> in = Sine(48000, 48000);
    std::vector<float> fin, fout;
    std::vector<int16_t> out;
    for (auto _ : state) {
        SrcLinear(in, 48000, 44100, fin, fout, out);
        benchmark::DoNotOptimize(out.data());
    }
    QualityCounters(state, 48000, 44100, [&](const std::vector<int16_t>& x) {
        std::vector<int16_t> y;
        SrcLinear(x, 48000, 44100, fin, fout, y);
        return y;
    });
    state.SetItemsProcessed(int64_t(state.iterations()) * 44100);
}
BENCHMARK(BM_SRC_Linear48To44);

}  // namespace
