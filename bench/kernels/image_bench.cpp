// Whole-image operations on 1920 x 1080 images beside pixman doing the same
// job in the same run: fills at 8, 16 and 32 bits, the equal-depth copy and
// the 24-to-32-bit conversion, as pixels per second.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdint>
#include <cstring>

#include "common/kernels/image/vsl_image.h"
#include "common/kernels/image/vsl_image_ops.h"
#include "common/kernels/vsl_processor.h"

namespace {

// Shared by the images, the pixman calls and the rate, so one iteration counts as 2,073,600
// pixels.
constexpr int32_t kWidth = 1920, kHeight = 1080;

// Makes the set-up call only while the processor-type word is still zero. The vsl benchmarks run
// it before their timed loops; the pixman ones do not need it.
void Detect() {
    if (vslEnabledProcessorType == 0) {
        qgxEnableProcessorType(0);
    }
}

void SetRate(benchmark::State& state) {
    // Shown as pixels per second (M/s is Mpixel/s).
    state.counters["pixels"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kWidth * kHeight, benchmark::Counter::kIsRate);
}

// An owned image of the benchmark size, touched before timing.
struct ImageHolder {
    // The memset covers stride times height, so row padding is touched too and first-use page
    // faults fall outside the timing.
    explicit ImageHolder(uint32_t nBits, uint32_t nFormat = formatRGB)
        : p(vslCreateImage(nFormat, kWidth, kHeight, nBits, 0)) {
        std::memset(p->m_pPixels, 0x5A, static_cast<size_t>(p->m_nStride) * kHeight);
    }
    ~ImageHolder() { vslReleaseImage(p); }
    VSLImageInfo* p;
};

// Wraps the existing pixels without copying them. Pixman does not own this memory, so the holder
// must outlive the wrapper. The stride is passed in bytes here.
pixman_image_t* PixmanOver(VSLImageInfo* p, pixman_format_code_t format) {
    return pixman_image_create_bits(format, p->m_nWidth, p->m_nHeight,
                                    reinterpret_cast<uint32_t*>(p->m_pPixels), p->m_nStride);
}

void BM_vslFillImage(benchmark::State& state) {
    Detect();
    ImageHolder image(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        vslFillImage(image.p, 0x12345678);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_pixman_fill(benchmark::State& state) {
    const int nBits = static_cast<int>(state.range(0));
    ImageHolder image(static_cast<uint32_t>(nBits));
    uint32_t nValue = 0x12345678;
    // Keeps the low bits that fit the depth: 0x12345678 becomes 0x78 at 8 bits and 0x5678 at 16.
    if (nBits == 8) {
        nValue = 0x78;
    } else if (nBits == 16) {
        nValue = 0x5678;
    }
    for (auto _ : state) {
        // pixman_fill counts the stride in 32-bit words, not bytes: a row of 7680 bytes is 1920
        // words, even when the pixels are narrower.
        pixman_fill(reinterpret_cast<uint32_t*>(image.p->m_pPixels), image.p->m_nStride / 4, nBits,
                    0, 0, kWidth, kHeight, nValue);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_vslCopyImageData(benchmark::State& state) {
    Detect();
    ImageHolder source(32), target(32);
    for (auto _ : state) {
        vslCopyImageData(target.p, source.p);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_pixman_blt(benchmark::State& state) {
    ImageHolder source(32), target(32);
    for (auto _ : state) {
        // Both strides are again in 32-bit words; the two 32s are the source and destination
        // depths, and the zeros are the corner positions.
        pixman_blt(reinterpret_cast<uint32_t*>(source.p->m_pPixels),
                   reinterpret_cast<uint32_t*>(target.p->m_pPixels), source.p->m_nStride / 4,
                   target.p->m_nStride / 4, 32, 32, 0, 0, 0, 0, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

// 24-bit B, G, R to 32-bit with alpha 255 (pixman: r8g8b8 to a8r8g8b8, SRC).
void BM_vslConvertImage_24to32(benchmark::State& state) {
    Detect();
    ImageHolder source(24), target(32);
    for (auto _ : state) {
        vslConvertImage(target.p, source.p, 0);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_pixman_composite_24to32(benchmark::State& state) {
    ImageHolder source(24), target(32);
    // The wrappers are created once before the loop, so their set-up is not timed.
    pixman_image_t* pSource = PixmanOver(source.p, PIXMAN_r8g8b8);
    pixman_image_t* pTarget = PixmanOver(target.p, PIXMAN_a8r8g8b8);
    for (auto _ : state) {
        // SRC replaces the target instead of blending, and there is no mask. The source format has
        // no alpha, so pixman reads it as opaque and writes 255.
        pixman_image_composite32(PIXMAN_OP_SRC, pSource, nullptr, pTarget, 0, 0, 0, 0, 0, 0, kWidth,
                                 kHeight);
        benchmark::ClobberMemory();
    }
    // Drops the wrappers while the holders still own the pixels, which are released when the
    // function returns.
    pixman_image_unref(pSource);
    pixman_image_unref(pTarget);
    SetRate(state);
}

}  // namespace

// The arguments are bits per pixel, and the pixman fill takes the same three.
BENCHMARK(BM_vslFillImage)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(BM_pixman_fill)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(BM_vslCopyImageData);
BENCHMARK(BM_pixman_blt);
BENCHMARK(BM_vslConvertImage_24to32);
BENCHMARK(BM_pixman_composite_24to32);
