// The shading-off filter's software blur of a 1920 x 1080 sprite image at
// strength 100 (a first value of 100 at the default blur scale 32: a 3.125
// radius on the quarter-size copy, enlarged once), beside pixman's separable
// convolution filter blurring the full-size image with the same Gaussian
// (spread and reach scaled by four). Both on one thread.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/sprite/mglx_sprite_filters.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_system_info.h"

namespace {

constexpr int32_t kFilterWidth = 1920, kFilterHeight = 1080;

// Paints a checkerboard of 16-pixel squares in two opaque colours. At (16, 0) the sum 1 + 0 is odd
// and gives 0xFFE0C040; at (16, 16) the sum 2 is even and gives 0xFF2040A0.
void FillFilterBenchImage(MirelGL::MGLImage& image) {
    image.CreateImage(kFilterWidth, kFilterHeight, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int32_t y = 0; y < kFilterHeight; ++y) {
        // Rows are stepped by the locked buffer's own pitch in bytes, since a row may be longer
        // than 1920 * 4.
        auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
        for (int32_t x = 0; x < kFilterWidth; ++x) {
            row[x] = ((x / 16 + y / 16) & 1) != 0 ? 0xFFE0C040u : 0xFF2040A0u;
        }
    }
    image.UnlockBuffer(MirelGL::lockWrite);
}

void SetFilterRate(benchmark::State& state) {
    // One iteration counts as 1920 * 1080 = 2,073,600 pixels, and kIsRate divides the total by the
    // measured time.
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFilterWidth * kFilterHeight,
                           benchmark::Counter::kIsRate);
}

void BM_MGLSpriteFilterShadingOff(benchmark::State& state) {
    const uint32_t nSaved = SSystem::g_cpuLogicalCount;
    // This count is global to the process, so it is lowered before the filter and its context are
    // built and put back after the loop for the benchmarks that follow.
    SSystem::g_cpuLogicalCount = 1;
    MirelGL::MGLImage image;
    FillFilterBenchImage(image);
    MirelGL::MGLSpriteFilterShadingOff filter;
    filter.SetFilterParameters(100, 0);
    MirelGL::MGLPaintContext context;
    for (auto _ : state) {
        filter.ApplyFilter(&context, &image);
        benchmark::ClobberMemory();
    }
    SSystem::g_cpuLogicalCount = nSaved;
    SetFilterRate(state);
}

void BM_pixman_separable_gaussian_full_size(benchmark::State& state) {
    // The quarter-size blur (spread 3.125, 8 taps a side) seen at full size.
    uint32_t weights[127];
    // The spread is multiplied by 16, the square of the scale of four, giving 50, while the reach
    // of 8 taps becomes 32. The result is used as the half width, and weights[0] to weights[r] are
    // read below.
    const int32_t r = MirelGL::mglGaussianKernel(weights, 3.125f * 16.0f, 32);
    const int32_t n = 2 * r + 1;
    // Pixman expects width, height and the two phase-bit counts, then the horizontal weights, then
    // the vertical ones. Entries 2 and 3 stay zero, which means a single phase.
    std::vector<pixman_fixed_t> params(4 + 2 * size_t(n));
    params[0] = pixman_int_to_fixed(n);
    params[1] = pixman_int_to_fixed(n);
    for (int32_t i = 0; i < n; ++i) {
        // The half kernel is mirrored around i = r. Multiplying by 256 takes a weight of 256 to
        // 65536, which is 1.0 in 16.16 fixed point.
        const auto k = static_cast<pixman_fixed_t>(weights[std::abs(i - r)] * 256);
        params[4 + size_t(i)] = k;
        params[4 + size_t(n) + size_t(i)] = k;
    }
    std::vector<uint32_t> src(size_t(kFilterWidth) * kFilterHeight, 0xFF2040A0u);
    std::vector<uint32_t> dst(src.size());
    // Pixman works on the vectors' memory without copying it, so src and dst must outlive both
    // images.
    pixman_image_t* pSource = pixman_image_create_bits(PIXMAN_a8r8g8b8, kFilterWidth, kFilterHeight,
                                                       src.data(), kFilterWidth * 4);
    pixman_image_t* pTarget = pixman_image_create_bits(PIXMAN_a8r8g8b8, kFilterWidth, kFilterHeight,
                                                       dst.data(), kFilterWidth * 4);
    pixman_image_set_filter(pSource, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.data(),
                            static_cast<int>(params.size()));
    // Taps that fall outside the image read the nearest edge pixel; without this they would read
    // transparent black.
    pixman_image_set_repeat(pSource, PIXMAN_REPEAT_PAD);
    state.counters["taps"] = n;
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, pSource, nullptr, pTarget, 0, 0, 0, 0, 0, 0,
                                 kFilterWidth, kFilterHeight);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pSource);
    pixman_image_unref(pTarget);
    SetFilterRate(state);
}

}  // namespace

BENCHMARK(BM_MGLSpriteFilterShadingOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pixman_separable_gaussian_full_size)->Unit(benchmark::kMillisecond)->UseRealTime();
