// The engine video renderer's frame conversion beside libswscale, in the same
// run: one 1920 x 1080 YUY2 picture into a 32-bit BGRA frame image, through
// the renderer's sample conversion (which draws with the image converter),
// and through sws_scale with the same source and size (an unscaled
// conversion). One thread on both sides; both write into buffers made once.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <vector>

#include "common/media/graph/mgl_ds_render_frame.h"

namespace {

using namespace MirelGL;

// Times one repeated picture conversion in two ways, with both sides fed the same generated bytes.
// The engine side turns a media type into a render format, makes a frame image from it and runs
// one checked conversion before timing starts. The libswscale side builds its context and plane
// tables first, so its loop holds only the scaling call. Both report throughput in source bytes,
// which makes the two rates directly comparable.
constexpr int32_t kRenderBenchWidth = 1920;
constexpr int32_t kRenderBenchHeight = 1080;

// Fills the picture with a repeatable pattern: each byte is bits 13 to 20 of its index times the
// multiplier, so index 0 gives 0, index 1 gives 187 and index 2 gives 119. Both benchmarks
// therefore convert identical, non-uniform data.
std::vector<uint8_t> RenderBenchPicture() {
    std::vector<uint8_t> yuy2(size_t(kRenderBenchWidth) * kRenderBenchHeight * 2);
    for (size_t i = 0; i < yuy2.size(); ++i) {
        yuy2[i] = uint8_t((i * 2654435761u) >> 13);
    }
    return yuy2;
}

void BM_RenderFrame_YUY2ToBGRA_Engine(benchmark::State& state) {
    std::vector<uint8_t> yuy2 = RenderBenchPicture();
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biWidth = kRenderBenchWidth;
    vih.bmiHeader.biHeight = kRenderBenchHeight;
    vih.bmiHeader.biBitCount = 16;
    vih.bmiHeader.biCompression = kFourCC_YUY2;
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_YUY2;
    mt.formattype = FORMAT_VideoInfo;
    mt.cbFormat = sizeof vih;
    // The media type only points at the local header, so vih has to stay alive while mt is in use.
    mt.pbFormat = reinterpret_cast<uint8_t*>(&vih);
    MGLDSRenderFormat format;
    if (mglDSRenderSetMediaType(&mt, &format) != 0) {
        state.SkipWithError("media type refused");
        return;
    }
    MGLImageBufferInfo info{};
    // Format and depth come from the accepted media type, so the frame image matches what the
    // conversion was set up to produce.
    info.format = format.imageFormat;
    info.depth = format.imageDepth;
    info.width = kRenderBenchWidth;
    info.height = kRenderBenchHeight;
    MGLImageBuffer* frame = mglCreateImageBuffer(&info, 0);
    // The null test comes first, so the conversion is not called without a frame. This untimed run
    // also keeps a failing conversion from being measured, since the loop does not test hr.
    if (frame == nullptr ||
        mglDSRenderConvertSample(format, yuy2.data(), int32_t(yuy2.size()), frame) != S_OK) {
        mglReleaseImageBuffer(frame);
        state.SkipWithError("the sample was not converted");
        return;
    }
    for (auto _ : state) {
        HRESULT hr = mglDSRenderConvertSample(format, yuy2.data(), int32_t(yuy2.size()), frame);
        benchmark::DoNotOptimize(hr);
        benchmark::ClobberMemory();
    }
    // Counts source bytes, 1920 * 1080 * 2 = 4,147,200 per iteration, not the larger BGRA output.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(yuy2.size()));
    mglReleaseImageBuffer(frame);
}
BENCHMARK(BM_RenderFrame_YUY2ToBGRA_Engine)->Unit(benchmark::kMillisecond);

void BM_RenderFrame_YUY2ToBGRA_Swscale(benchmark::State& state) {
    std::vector<uint8_t> yuy2 = RenderBenchPicture();
    std::vector<uint8_t> bgra(size_t(kRenderBenchWidth) * kRenderBenchHeight * 4);
    SwsContext* sws =
        sws_getContext(kRenderBenchWidth, kRenderBenchHeight, AV_PIX_FMT_YUYV422, kRenderBenchWidth,
                       kRenderBenchHeight, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        state.SkipWithError("no swscale context");
        return;
    }
    // Both formats are packed, so only plane 0 is used. Its strides are 3840 bytes in and 7680
    // bytes out.
    const uint8_t* src[4] = {yuy2.data(), nullptr, nullptr, nullptr};
    int srcStride[4] = {kRenderBenchWidth * 2, 0, 0, 0};
    uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {kRenderBenchWidth * 4, 0, 0, 0};
    for (auto _ : state) {
        // Starting at row 0 with the full height converts the whole picture in one call.
        int rows = sws_scale(sws, src, srcStride, 0, kRenderBenchHeight, dst, dstStride);
        benchmark::DoNotOptimize(rows);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(yuy2.size()));
    sws_freeContext(sws);
}
BENCHMARK(BM_RenderFrame_YUY2ToBGRA_Swscale)->Unit(benchmark::kMillisecond);

}  // namespace
