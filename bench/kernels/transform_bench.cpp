// The DCT pair beside FFTW's REDFT10 and REDFT01 (the same DCT-II and DCT-III
// up to a constant factor), single precision, sizes 4 to 4096. Each run copies
// the input first, because vslForwardDCT uses its source as scratch space;
// FFTW does the same copy so the two are timed alike.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_transform.h"

namespace {

// The vsl benchmarks call this before their loops, so building the tables is not timed.
void SetUp() {
    vslBuildCosineTables();
}

// Repeatable values from -1 to 0.998, the same for both libraries: i = 1 gives 919 / 500 - 1 =
// 0.838. They repeat after 1000 entries.
std::vector<float> Input(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>((i * 7919) % 1000) / 500.0f - 1.0f;
    }
    return v;
}

// The smallest k with 2^k >= n, so it is exact only for powers of two: 4 gives 2 and 4096 gives
// 12. A size of 6 would give 3, a transform of 8 points on buffers of 6, so the registered sizes
// must stay powers of two.
int Log2(size_t n) {
    int k = 0;
    while ((size_t{1} << k) < n) {
        ++k;
    }
    return k;
}

void BM_vslForwardDCT(benchmark::State& state) {
    SetUp();
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<float> input = Input(n);
    std::vector<float> src(n), work(n), out(n);
    for (auto _ : state) {
        // The copy is part of the measured time, as it is in RunFftw.
        std::memcpy(src.data(), input.data(), n * sizeof(float));
        vslForwardDCT(out.data(), 1, src.data(), work.data(), Log2(n));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_vslInverseDCT(benchmark::State& state) {
    SetUp();
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<float> input = Input(n);
    std::vector<float> src(n), work(n), out(n);
    for (auto _ : state) {
        std::memcpy(src.data(), input.data(), n * sizeof(float));
        vslInverseDCT(out.data(), src.data(), 1, work.data(), Log2(n));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void RunFftw(benchmark::State& state, fftwf_r2r_kind kind) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> input = Input(static_cast<size_t>(n));
    float* src = fftwf_alloc_real(static_cast<size_t>(n));
    float* out = fftwf_alloc_real(static_cast<size_t>(n));
    // FFTW_MEASURE overwrites both arrays while it tries out plans, so the input is copied in only
    // afterwards. The plan is tied to these two arrays, which must stay allocated until it is
    // destroyed.
    fftwf_plan plan = fftwf_plan_r2r_1d(n, src, out, kind, FFTW_MEASURE);
    for (auto _ : state) {
        std::memcpy(src, input.data(), static_cast<size_t>(n) * sizeof(float));
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(src);
    fftwf_free(out);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_fftwREDFT10(benchmark::State& state) {
    RunFftw(state, FFTW_REDFT10);
}
void BM_fftwREDFT01(benchmark::State& state) {
    RunFftw(state, FFTW_REDFT01);
}

// Doubling from 4 to 4096 gives eleven sizes. Each vsl transform is registered next to its FFTW
// counterpart with the same sizes, so the rows can be read in pairs.
BENCHMARK(BM_vslForwardDCT)->RangeMultiplier(2)->Range(4, 4096);
BENCHMARK(BM_fftwREDFT10)->RangeMultiplier(2)->Range(4, 4096);
BENCHMARK(BM_vslInverseDCT)->RangeMultiplier(2)->Range(4, 4096);
BENCHMARK(BM_fftwREDFT01)->RangeMultiplier(2)->Range(4, 4096);

}  // namespace
