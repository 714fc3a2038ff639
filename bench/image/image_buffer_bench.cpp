// Pixel functions and format conversion of the image library on 1920 x 1080
// buffers beside pixman doing the same job in the same run, as pixels per
// second: fill, copy, the premultiplied, additive and multiplicative blends,
// 32-bit to 5-6-5 and 24-to-32-bit conversion, the red-blue swap; and the
// Gaussian blur beside OpenCV's GaussianBlur, a separable blur of 8-bit
// channels in fixed point, with the same taps and edge rule (edge pixels
// repeated) at radius 8 and 32, on one thread and with every worker on both
// sides.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_system_info.h"
#include "platform/core/cpu.h"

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
// The multiplicative blend multiplies each byte of the destination by the
// source's byte. pixman's PIXMAN_OP_MULTIPLY is the separable blend mode
// s (1 - da) + d (1 - sa) + s d, more work; the same product is SRC with the
// destination as a component-alpha mask: dest = src x mask, channel by
// channel, the mask read before the row is written.
void BM_pixman_multiply(benchmark::State& state) {
    Holder source(formatARGB, 32), target(formatARGB, 32, 2);
    pixman_image_t* pSource = source.Pixman(PIXMAN_a8r8g8b8);
    pixman_image_t* pMask = target.Pixman(PIXMAN_a8r8g8b8);
    pixman_image_t* pTarget = target.Pixman(PIXMAN_a8r8g8b8);
    pixman_image_set_component_alpha(pMask, 1);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, pSource, pMask, pTarget, 0, 0, 0, 0, 0, 0, kWidth,
                                 kHeight);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pSource);
    pixman_image_unref(pMask);
    pixman_image_unref(pTarget);
    SetRate(state);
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
// pixman swaps in place too: a8r8g8b8 to a8b8g8r8 with both images on the
// same pixels (each row is read before it is written).
void BM_pixman_src_swap(benchmark::State& state) {
    Holder image(formatARGB, 32);
    pixman_image_t* pSource = image.Pixman(PIXMAN_a8r8g8b8);
    pixman_image_t* pTarget = image.Pixman(PIXMAN_a8b8g8r8);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, pSource, nullptr, pTarget, 0, 0, 0, 0, 0, 0, kWidth,
                                 kHeight);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pSource);
    pixman_image_unref(pTarget);
    SetRate(state);
}

// ------------------------------------------- the row forms, set by set

// Arg 0 of the benchmarks below: the row forms in force (0 plain, 1 SSE2,
// 2 AVX2), through the processor-type word and the wide-register switch.
class ForcedRows {
public:
    explicit ForcedRows(benchmark::State& state)
        : m_nSaved(vslEnabledProcessorType), m_bSavedWide(mglSetImageWideRegisters(false)) {
        const int64_t nSet = state.range(0);
        vslEnabledProcessorType =
            nSet == 0 ? 0u : uint32_t{VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2};
        mglSetImageWideRegisters(nSet == 2);
        state.SetLabel(nSet == 0 ? "plain" : nSet == 1 ? "sse2" : "avx2");
        if (nSet == 2 && !Platform::GetVectorExtensions().bAvx2) {
            state.SkipWithError("no AVX2");
        }
    }
    ~ForcedRows() {
        vslEnabledProcessorType = m_nSaved;
        mglSetImageWideRegisters(m_bSavedWide);
    }
    ForcedRows(const ForcedRows&) = delete;
    ForcedRows& operator=(const ForcedRows&) = delete;

private:
    uint32_t m_nSaved;
    bool m_bSavedWide;
};

// Every byte of a record's rows from a generator (colour conversions take
// other branches on grey pixels).
void Scramble(const MGLImageBuffer* p, uint32_t nSeed) {
    uint32_t s = nSeed;
    for (int32_t y = 0; y < p->height; ++y) {
        uint8_t* row = p->pImage + int64_t{y} * p->pitchLine;
        for (int32_t i = 0; i < p->pitchLine; ++i) {
            s = s * 1664525u + 1013904223u;
            row[i] = static_cast<uint8_t>(s >> 24);
        }
    }
}

void BM_mglFillImageBuffer_24(benchmark::State& state) {
    ForcedRows forced(state);
    Holder image(formatRGB, 24);
    const uint32_t value = 0x12345678;
    for (auto _ : state) {
        mglFillImageBuffer(image.p, &value, nullptr);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

// pixman_fill takes 8, 16 and 32 bits a pixel; 24 bits go through a solid
// rectangle drawn with SRC.
void BM_pixman_fill_24(benchmark::State& state) {
    Holder image(formatRGB, 24);
    pixman_image_t* pTarget = image.Pixman(PIXMAN_r8g8b8);
    const pixman_color_t colour{0x3434, 0x5656, 0x7878, 0xFFFF};
    const pixman_rectangle16_t rect{0, 0, kWidth, kHeight};
    for (auto _ : state) {
        pixman_image_fill_rectangles(PIXMAN_OP_SRC, pTarget, &colour, 1, &rect);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pTarget);
    SetRate(state);
}

// pixman has no table lookup per channel.
void BM_mglApplyToneImageFilter(benchmark::State& state) {
    ForcedRows forced(state);
    Holder image(formatARGB, 32);
    uint8_t tables[4][256];
    mglMakeToneBrightness(tables[0], 40);
    mglMakeToneMultiple(tables[1], 300);
    mglMakeToneOffsetMultiple(tables[2], 200);
    mglMakeToneGamma(tables[3], 300);
    for (auto _ : state) {
        mglApplyToneImageFilter(image.p, nullptr, tables[0], tables[1], tables[2], tables[3]);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

// pixman has no channel copy. Arg 1: 32-bit to 32-bit (alpha into red), or
// an 8-bit mask into the alpha of 32-bit pixels.
void BM_mglPutImageChannelTo(benchmark::State& state) {
    ForcedRows forced(state);
    const bool bMask = state.range(1) != 0;
    Holder source(bMask ? uint32_t{formatGray} : uint32_t{formatARGB}, bMask ? 8 : 32);
    Holder target(formatARGB, 32, 2);
    for (auto _ : state) {
        mglPutImageChannelTo(target.p, bMask ? 3 : 2, source.p, bMask ? 0 : 3, 0, 0, nullptr);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

// A quarter turn of a 32-bit image; pixman's is a 90-degree transform with
// the nearest filter, drawn with SRC.
void BM_mglOrthogonalRotateImageBuffer(benchmark::State& state) {
    ForcedRows forced(state);
    Holder source(formatARGB, 32);
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = kHeight;
    info.height = kWidth;
    MGLImageBuffer* pTarget = mglCreateImageBuffer(&info, 0);
    for (auto _ : state) {
        mglOrthogonalRotateImageBuffer(pTarget, source.p, 90);
        benchmark::ClobberMemory();
    }
    mglReleaseImageBuffer(pTarget);
    SetRate(state);
}

void BM_pixman_rotate(benchmark::State& state) {
    Holder source(formatARGB, 32);
    std::vector<uint32_t> target(size_t(kWidth) * kHeight);
    pixman_image_t* pSource = source.Pixman(PIXMAN_a8r8g8b8);
    pixman_image_t* pTarget =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, kHeight, kWidth, target.data(), kHeight * 4);
    // Destination (x, y) reads source (W - 1 - y, x): the pixel centres
    // map exactly, so the nearest filter takes one source pixel.
    const pixman_transform_t t = {{{0, -pixman_fixed_1, pixman_int_to_fixed(kWidth)},
                                   {pixman_fixed_1, 0, 0},
                                   {0, 0, pixman_fixed_1}}};
    pixman_image_set_transform(pSource, &t);
    pixman_image_set_filter(pSource, PIXMAN_FILTER_NEAREST, nullptr, 0);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, pSource, nullptr, pTarget, 0, 0, 0, 0, 0, 0,
                                 kHeight, kWidth);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pSource);
    pixman_image_unref(pTarget);
    SetRate(state);
}

// Conversions the format converter does with one route; arg 1 picks it.
// pixman reads 4:2:2 rows (YUY2, with its conversion to RGB) and 8-bit
// indices through a palette; it has no HSB.
void BM_mglConvertImageBuffer_route(benchmark::State& state) {
    ForcedRows forced(state);
    struct Route {
        const char* pName;
        uint32_t nSrcFormat, nSrcDepth, nDstFormat, nDstDepth;
    };
    static const Route kRoutes[] = {
        {"rgb_to_hsb", formatARGB, 32, formatHSB | formatFlagAlpha, 32},
        {"hsb_to_rgb", formatHSB | formatFlagAlpha, 32, formatARGB, 32},
        {"yuyv_to_rgb", 0x104, 16, formatARGB, 32},
        // An RGB palette with alpha into the same format: the lookup alone.
        {"palette_to_rgb", formatARGB | formatFlagPalette, 8, formatARGB, 32},
    };
    const Route& r = kRoutes[state.range(1)];
    Holder source(r.nSrcFormat, r.nSrcDepth), target(r.nDstFormat, r.nDstDepth, 2);
    Scramble(source.p, 7);
    if (source.p->pPalette != nullptr) {
        for (uint32_t i = 0; i < 256; ++i) {
            source.p->pPalette[i] = i * 2654435761u;
        }
    }
    state.SetLabel(std::string(r.pName) + " " +
                   (state.range(0) == 0   ? "plain"
                    : state.range(0) == 1 ? "sse2"
                                          : "avx2"));
    for (auto _ : state) {
        mglConvertImageBuffer(target.p, source.p, 0, 0, nullptr);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_pixman_src_yuy2(benchmark::State& state) {
    Holder source(0x104, 16), target(formatARGB, 32, 2);
    Scramble(source.p, 7);
    pixman_image_t* pSource = pixman_image_create_bits(
        PIXMAN_yuy2, kWidth, kHeight, reinterpret_cast<uint32_t*>(source.p->pImage),
        source.p->pitchLine);
    pixman_image_t* pTarget = target.Pixman(PIXMAN_a8r8g8b8);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, pSource, nullptr, pTarget, 0, 0, 0, 0, 0, 0, kWidth,
                                 kHeight);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pSource);
    pixman_image_unref(pTarget);
    SetRate(state);
}

void BM_pixman_src_palette(benchmark::State& state) {
    Holder source(formatARGB | formatFlagPalette, 8), target(formatARGB, 32, 2);
    Scramble(source.p, 7);
    static pixman_indexed_t indexed{};
    for (uint32_t i = 0; i < 256; ++i) {
        indexed.rgba[i] = i * 2654435761u;
    }
    pixman_image_t* pSource = pixman_image_create_bits(
        PIXMAN_c8, kWidth, kHeight, reinterpret_cast<uint32_t*>(source.p->pImage),
        source.p->pitchLine);
    pixman_image_set_indexed(pSource, &indexed);
    pixman_image_t* pTarget = target.Pixman(PIXMAN_a8r8g8b8);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, pSource, nullptr, pTarget, 0, 0, 0, 0, 0, 0, kWidth,
                                 kHeight);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pSource);
    pixman_image_unref(pTarget);
    SetRate(state);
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

// OpenCV's GaussianBlur over the same pixels with as many taps a side and
// the Gaussian the kernel samples: weight(i) ~ exp(-(i + 1/2)^2 / r^2) for
// the spread 2r^2, a sigma of r / sqrt(2). Arg 0: radius; arg 1: 1 for one
// thread, 0 for OpenCV's own thread count.
void BM_OpenCV_GaussianBlur(benchmark::State& state) {
    const auto nRadius = static_cast<int32_t>(state.range(0));
    uint32_t weights[127];
    const int32_t r = mglGaussianKernel(weights, SpreadFor(nRadius), nRadius);
    const int32_t n = 2 * r + 1;
    const int nSavedThreads = cv::getNumThreads();
    if (state.range(1) != 0) {
        cv::setNumThreads(1);
    }
    Holder source(formatARGB, 32), target(formatARGB, 32, 3);
    const cv::Mat src(kHeight, kWidth, CV_8UC4, source.p->pImage, size_t(source.p->pitchLine));
    cv::Mat dst(kHeight, kWidth, CV_8UC4, target.p->pImage, size_t(target.p->pitchLine));
    const double sigma = nRadius / std::sqrt(2.0);
    state.counters["taps"] = n;
    for (auto _ : state) {
        cv::GaussianBlur(src, dst, cv::Size(n, n), sigma, sigma, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(nSavedThreads);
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
BENCHMARK(BM_mglFillImageBuffer_24)->DenseRange(0, 2);
BENCHMARK(BM_pixman_fill_24);
BENCHMARK(BM_mglApplyToneImageFilter)->DenseRange(0, 2);
BENCHMARK(BM_mglPutImageChannelTo)->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(BM_mglOrthogonalRotateImageBuffer)->DenseRange(0, 2);
BENCHMARK(BM_pixman_rotate);
BENCHMARK(BM_mglConvertImageBuffer_route)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}});
BENCHMARK(BM_pixman_src_yuy2);
BENCHMARK(BM_pixman_src_palette);
BENCHMARK(BM_mglGaussianBlur)
    ->Args({8, 1})
    ->Args({8, 0})
    ->Args({32, 1})
    ->Args({32, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCV_GaussianBlur)
    ->Args({8, 1})
    ->Args({8, 0})
    ->Args({32, 1})
    ->Args({32, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
