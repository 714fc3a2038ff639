// Pixel functions and format conversion of the image library on 1920 x 1080
// buffers beside pixman doing the same job in the same run, as pixels per
// second: fill, copy, the premultiplied, additive and multiplicative blends,
// 32-bit to 5-6-5 and 24-to-32-bit conversion, the red-blue swap, and the
// Gaussian blur beside pixman's separable convolution filter (one thread,
// and the blur also with its workers).
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/mirelgl/image/mgl_image_buffer.h"
#include "common/mirelgl/image/mgl_image_convert.h"
#include "common/mirelgl/image/mgl_pixel_functions.h"
#include "common/system/s_system_info.h"

namespace {

using namespace MirelGL;

constexpr int32_t kWidth = 1920, kHeight = 1080;

void SetRate(benchmark::State& state) {
    // Shown as pixels per second (M/s is Mpixel/s).
    state.counters["pixels"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kWidth * kHeight, benchmark::Counter::kIsRate);
}

// A buffer of the benchmark size with premultiplied contents.
struct Holder {
    Holder(uint32_t nFormat, uint32_t nDepth, uint32_t nSeed = 1) {
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        info.format = nFormat;
        info.depth = nDepth;
        info.width = kWidth;
        info.height = kHeight;
        p = mglCreateImageBuffer(&info, 0);
        uint32_t s = nSeed;
        for (int32_t y = 0; y < kHeight; ++y) {
            uint8_t* row = p->pImage + int64_t{y} * p->pitchLine;
            for (int32_t i = 0; i + 3 < p->pitchLine; i += 4) {
                s = s * 1664525u + 1013904223u;
                const uint32_t a = s >> 24;
                const uint32_t c = (a * ((s >> 8) & 0xFF)) >> 8;
                const uint32_t v = (a << 24) | (c * 0x010101u);
                std::memcpy(row + i, &v, 4);
            }
        }
    }
    ~Holder() { mglReleaseImageBuffer(p); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    pixman_image_t* Pixman(pixman_format_code_t format) const {
        return pixman_image_create_bits(format, kWidth, kHeight,
                                        reinterpret_cast<uint32_t*>(p->pImage), p->pitchLine);
    }
    MGLImageBuffer* p;
};

// ------------------------------------------------------------ fill, copy

void BM_mglFillImageBuffer(benchmark::State& state) {
    Holder image(formatARGB, 32);
    const uint32_t value = 0x12345678;
    for (auto _ : state) {
        mglFillImageBuffer(image.p, &value, nullptr);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_pixman_fill(benchmark::State& state) {
    Holder image(formatARGB, 32);
    for (auto _ : state) {
        pixman_fill(reinterpret_cast<uint32_t*>(image.p->pImage), image.p->pitchLine / 4, 32, 0, 0,
                    kWidth, kHeight, 0x12345678);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_mglCopyImageBuffer(benchmark::State& state) {
    Holder source(formatARGB, 32), target(formatARGB, 32, 2);
    for (auto _ : state) {
        mglCopyImageBuffer(target.p, source.p, 0, 0, nullptr);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_pixman_blt(benchmark::State& state) {
    Holder source(formatARGB, 32), target(formatARGB, 32, 2);
    for (auto _ : state) {
        pixman_blt(reinterpret_cast<uint32_t*>(source.p->pImage),
                   reinterpret_cast<uint32_t*>(target.p->pImage), source.p->pitchLine / 4,
                   target.p->pitchLine / 4, 32, 32, 0, 0, 0, 0, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

// ------------------------------------------------------------------ blends

using BlendFn = int (*)(MGLImageBuffer*, const MGLImageBuffer*, int32_t, int32_t, const MGLRect*);

void RunBlend(benchmark::State& state, BlendFn pfn) {
    Holder source(formatARGB, 32), target(formatARGB, 32, 2);
    for (auto _ : state) {
        pfn(target.p, source.p, 0, 0, nullptr);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void RunPixman(benchmark::State& state, pixman_op_t op, uint32_t nSrcFormat, uint32_t nSrcDepth,
               pixman_format_code_t srcCode, uint32_t nDstFormat, uint32_t nDstDepth,
               pixman_format_code_t dstCode) {
    Holder source(nSrcFormat, nSrcDepth), target(nDstFormat, nDstDepth, 2);
    pixman_image_t* pSource = source.Pixman(srcCode);
    pixman_image_t* pTarget = target.Pixman(dstCode);
    for (auto _ : state) {
        pixman_image_composite32(op, pSource, nullptr, pTarget, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pSource);
    pixman_image_unref(pTarget);
    SetRate(state);
}

void BM_mglBlendImageBuffer(benchmark::State& state) {
    RunBlend(state, mglBlendImageBuffer);
}
void BM_pixman_over(benchmark::State& state) {
    RunPixman(state, PIXMAN_OP_OVER, formatARGB, 32, PIXMAN_a8r8g8b8, formatARGB, 32,
              PIXMAN_a8r8g8b8);
}
void BM_mglAdditionalBlendImageBuffer(benchmark::State& state) {
    RunBlend(state, mglAdditionalBlendImageBuffer);
}
void BM_pixman_add(benchmark::State& state) {
    RunPixman(state, PIXMAN_OP_ADD, formatARGB, 32, PIXMAN_a8r8g8b8, formatARGB, 32,
              PIXMAN_a8r8g8b8);
}
void BM_mglMultiplierBlendImageBuffer(benchmark::State& state) {
    RunBlend(state, mglMultiplierBlendImageBuffer);
}
void BM_pixman_multiply(benchmark::State& state) {
    RunPixman(state, PIXMAN_OP_MULTIPLY, formatARGB, 32, PIXMAN_a8r8g8b8, formatARGB, 32,
              PIXMAN_a8r8g8b8);
}

// -------------------------------------------------------------- conversion

void RunConvert(benchmark::State& state, uint32_t nSrcFormat, uint32_t nSrcDepth,
                uint32_t nDstFormat, uint32_t nDstDepth) {
    Holder source(nSrcFormat, nSrcDepth), target(nDstFormat, nDstDepth, 2);
    for (auto _ : state) {
        mglConvertImageBuffer(target.p, source.p, 0, 0, nullptr);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_mglConvertImageBuffer_32to565(benchmark::State& state) {
    RunConvert(state, formatARGB, 32, formatRGB, 16);
}
void BM_pixman_src_32to565(benchmark::State& state) {
    RunPixman(state, PIXMAN_OP_SRC, formatARGB, 32, PIXMAN_a8r8g8b8, formatRGB, 16, PIXMAN_r5g6b5);
}
void BM_mglConvertImageBuffer_24to32(benchmark::State& state) {
    RunConvert(state, formatRGB, 24, formatARGB, 32);
}
void BM_pixman_src_24to32(benchmark::State& state) {
    RunPixman(state, PIXMAN_OP_SRC, formatRGB, 24, PIXMAN_r8g8b8, formatARGB, 32, PIXMAN_a8r8g8b8);
}

void BM_mglSwapImageRedBlue(benchmark::State& state) {
    Holder image(formatARGB, 32);
    for (auto _ : state) {
        mglSwapImageRedBlue(image.p);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}
// pixman has no in-place swap: a8r8g8b8 to a8b8g8r8 into a second image.
void BM_pixman_src_swap(benchmark::State& state) {
    RunPixman(state, PIXMAN_OP_SRC, formatARGB, 32, PIXMAN_a8r8g8b8, formatARGB, 32,
              PIXMAN_a8b8g8r8);
}

// -------------------------------------------------------------------- blur

// The blur's spread for a radius: the kernel reaches its last tap.
float SpreadFor(int32_t nRadius) {
    return float(nRadius * nRadius) * 2.0f;
}

// Arg 0: radius; arg 1: logical processors (0: as detected).
void BM_mglGaussianBlur(benchmark::State& state) {
    const auto nRadius = static_cast<int32_t>(state.range(0));
    const uint32_t nSaved = SSystem::g_cpuLogicalCount;
    if (state.range(1) != 0) {
        SSystem::g_cpuLogicalCount = static_cast<uint32_t>(state.range(1));
    }
    Holder source(formatARGB, 32), temp(formatARGB, 32, 2), target(formatARGB, 32, 3);
    uint32_t weights[127];
    state.counters["taps"] = 2 * mglGaussianKernel(weights, SpreadFor(nRadius), nRadius) + 1;
    for (auto _ : state) {
        mglGaussianBlur(target.p, source.p, temp.p, SpreadFor(nRadius), nRadius);
        benchmark::ClobberMemory();
    }
    SSystem::g_cpuLogicalCount = nSaved;
    SetRate(state);
}

// pixman's separable convolution filter with the same 2r + 1 taps a side,
// in 16.16 fixed point, drawn with SRC.
void BM_pixman_separable_convolution(benchmark::State& state) {
    const auto nRadius = static_cast<int32_t>(state.range(0));
    uint32_t weights[127];
    const int32_t r = mglGaussianKernel(weights, SpreadFor(nRadius), nRadius);
    const int32_t n = 2 * r + 1;
    std::vector<pixman_fixed_t> params(4 + 2 * size_t(n));
    params[0] = pixman_int_to_fixed(n);
    params[1] = pixman_int_to_fixed(n);
    params[2] = 0;
    params[3] = 0;
    for (int32_t i = 0; i < n; ++i) {
        const pixman_fixed_t k = static_cast<pixman_fixed_t>(weights[std::abs(i - r)] * 256);
        params[4 + size_t(i)] = k;
        params[4 + size_t(n) + size_t(i)] = k;
    }
    Holder source(formatARGB, 32), target(formatARGB, 32, 3);
    pixman_image_t* pSource = source.Pixman(PIXMAN_a8r8g8b8);
    pixman_image_t* pTarget = target.Pixman(PIXMAN_a8r8g8b8);
    pixman_image_set_filter(pSource, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.data(),
                            static_cast<int>(params.size()));
    pixman_image_set_repeat(pSource, PIXMAN_REPEAT_PAD);
    state.counters["taps"] = n;
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, pSource, nullptr, pTarget, 0, 0, 0, 0, 0, 0, kWidth,
                                 kHeight);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pSource);
    pixman_image_unref(pTarget);
    SetRate(state);
}

}  // namespace

BENCHMARK(BM_mglFillImageBuffer);
BENCHMARK(BM_pixman_fill);
BENCHMARK(BM_mglCopyImageBuffer);
BENCHMARK(BM_pixman_blt);
BENCHMARK(BM_mglBlendImageBuffer);
BENCHMARK(BM_pixman_over);
BENCHMARK(BM_mglAdditionalBlendImageBuffer);
BENCHMARK(BM_pixman_add);
BENCHMARK(BM_mglMultiplierBlendImageBuffer);
BENCHMARK(BM_pixman_multiply);
BENCHMARK(BM_mglConvertImageBuffer_32to565);
BENCHMARK(BM_pixman_src_32to565);
BENCHMARK(BM_mglConvertImageBuffer_24to32);
BENCHMARK(BM_pixman_src_24to32);
BENCHMARK(BM_mglSwapImageRedBlue);
BENCHMARK(BM_pixman_src_swap);
BENCHMARK(BM_mglGaussianBlur)
    ->Args({8, 1})
    ->Args({8, 0})
    ->Args({32, 1})
    ->Args({32, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_pixman_separable_convolution)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
