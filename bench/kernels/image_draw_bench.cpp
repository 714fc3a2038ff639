// Image draws at 1920 x 1080 beside pixman doing the same operation: alpha
// blends (premultiplied source over the target), additive blends (saturating
// add) and scaled draws (a 960 x 540 source doubled, nearest and bilinear).
// Mpixel/s is reported as items per second.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>

#include "common/kernels/image/vsl_draw2d.h"
#include "common/kernels/image/vsl_image.h"
#include "common/kernels/vsl_processor.h"

namespace {

// Both sides draw onto a target of this size, and Finish counts it in full, so a draw has to cover
// 1920 x 1080 = 2,073,600 pixels in each iteration for the rates to hold.
constexpr int kWidth = 1920, kHeight = 1080;

// The call is made only while the type still reads 0, so a type that is already set stays as it
// is.
void Detect() {
    if (vslEnabledProcessorType == 0)
        qgxEnableProcessorType(0);
}

// Premultiplied pixels of a sprite: a quarter transparent, a quarter opaque,
// the rest translucent.
void FillSprite(VSLImageInfo* p, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    for (int32_t y = 0; y < p->m_nHeight; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(p->m_pPixels + int64_t(y) * p->m_nStride);
        for (int32_t x = 0; x < p->m_nWidth; ++x) {
            // Two bits choose the kind: 0 gives alpha 0, 1 gives alpha 255, and 2 or 3 draw an
            // alpha from 0 to 255.
            uint32_t kind = rng() & 3, a = kind == 0 ? 0 : (kind == 1 ? 255 : rng() & 255);
            // The remainder by a + 1 keeps each colour at or below its alpha, as premultiplied
            // pixels require: alpha 0 gives 0, alpha 100 gives 0 to 100.
            uint32_t c = (rng() % (a + 1)) | ((rng() % (a + 1)) << 8) | ((rng() % (a + 1)) << 16);
            row[x] = c | (a << 24);
        }
    }
}

struct Images {
    Images(int sw, int sh)
        : pSrc(vslCreateImage(formatARGB, sw, sh, 32, 0)),
          pDst(vslCreateImage(formatARGB, kWidth, kHeight, 32, 0)) {
        Detect();
        // The fixed seeds give the same pictures in each run, so both libraries blend equal data.
        FillSprite(pSrc, 1);
        FillSprite(pDst, 2);
        // pixman wraps the pixels of the VSL image without copying or owning them, and takes the
        // stride in bytes. The images must therefore stay allocated as long as their pixman
        // wrappers.
        pixSrc = pixman_image_create_bits(
            PIXMAN_a8r8g8b8, sw, sh, reinterpret_cast<uint32_t*>(pSrc->m_pPixels), pSrc->m_nStride);
        pixDst =
            pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight,
                                     reinterpret_cast<uint32_t*>(pDst->m_pPixels), pDst->m_nStride);
    }
    ~Images() {
        // The wrappers go before the memory they point into.
        pixman_image_unref(pixSrc);
        pixman_image_unref(pixDst);
        vslReleaseImage(pSrc);
        vslReleaseImage(pDst);
    }
    VSLImageInfo* pSrc;
    VSLImageInfo* pDst;
    pixman_image_t* pixSrc;
    pixman_image_t* pixDst;
};

void Finish(benchmark::State& state) {
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
    // One iteration counts as 2.0736 Mpixel, so 1000 iterations a second show as 2073.6.
    state.counters["Mpixel/s"] = benchmark::Counter(
        double(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}

void RunOurs(benchmark::State& state, Images& img, const VSLDrawImageParam& p) {
    VSLDraw2DState st;
    vslDraw2DInitialize(&st, nullptr);
    vslDraw2DAttachTarget(&st, img.pDst, nullptr, nullptr);
    // After SkipWithError the loop below runs no iteration, so a draw that failed to prepare is
    // not run.
    if (vslPrepareImageDraw(&st, &p) != 0)
        state.SkipWithError("prepare failed");
    // Preparation stays outside the timing. The target is not refilled between iterations, so each
    // blend lands on the result of the last one, here and in RunPixman alike.
    for (auto _ : state) {
        vslRunImageDraw(&st);
        benchmark::ClobberMemory();
    }
    vslDraw2DRelease(&st);
    Finish(state);
}

void RunPixman(benchmark::State& state, Images& img, pixman_op_t op) {
    for (auto _ : state) {
        pixman_image_composite32(op, img.pixSrc, nullptr, img.pixDst, 0, 0, 0, 0, 0, 0, kWidth,
                                 kHeight);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

void BM_DrawAlphaBlend(benchmark::State& state) {
    Images img(kWidth, kHeight);
    VSLDrawImageParam p{};
    p.nFlags = paintBlend;
    p.pSource = img.pSrc;
    RunOurs(state, img, p);
}
void BM_PixmanOver(benchmark::State& state) {
    Images img(kWidth, kHeight);
    RunPixman(state, img, PIXMAN_OP_OVER);
}

void BM_DrawAdditive(benchmark::State& state) {
    Images img(kWidth, kHeight);
    VSLDrawImageParam p{};
    p.nFlags = paintFunctionAdd;
    p.pSource = img.pSrc;
    RunOurs(state, img, p);
}
void BM_PixmanAdd(benchmark::State& state) {
    Images img(kWidth, kHeight);
    RunPixman(state, img, PIXMAN_OP_ADD);
}

// Scaled draws: the half-size opaque source doubled onto the whole target.
void BM_DrawScaled(benchmark::State& state) {
    Images img(kWidth / 2, kHeight / 2);
    img.pSrc->m_nFormat = formatRGB;  // opaque: the scaled draw copies
    // The draw parameters keep a pointer to this matrix, so it must outlive the draw.
    static const float kDouble[4] = {2, 0, 0, 2};
    VSLDrawImageParam p{};
    p.nFlags = state.range(0) ? uint32_t(paintSmoothStretch) : 0u;
    p.pSource = img.pSrc;
    p.pMatrix = kDouble;
    RunOurs(state, img, p);
}
void BM_PixmanScaled(benchmark::State& state) {
    Images img(kWidth / 2, kHeight / 2);
    pixman_image_unref(img.pixSrc);
    // The new wrapper reads the same pixels but ignores their alpha byte, the counterpart of
    // formatRGB. It is stored back in img so that the destructor releases it.
    img.pixSrc = pixman_image_create_bits(PIXMAN_x8r8g8b8, kWidth / 2, kHeight / 2,
                                          reinterpret_cast<uint32_t*>(img.pSrc->m_pPixels),
                                          img.pSrc->m_nStride);
    pixman_transform_t t;
    // pixman's transform leads from target to source, so doubling is a scale of 0.5: target x 1000
    // reads source x 500.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(0.5), pixman_double_to_fixed(0.5));
    pixman_image_set_transform(img.pixSrc, &t);
    pixman_image_set_filter(
        img.pixSrc, state.range(0) ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST, nullptr, 0);
    // Bilinear samples at the border reach outside the source: the centre of target pixel 0 falls
    // at source 0.25, between pixels -1 and 0. Padding repeats the edge pixel there instead of
    // mixing in transparent black.
    pixman_image_set_repeat(img.pixSrc, PIXMAN_REPEAT_PAD);
    // The plain source operator overwrites the target, to match the copying draw of BM_DrawScaled.
    RunPixman(state, img, PIXMAN_OP_SRC);
}

}  // namespace

BENCHMARK(BM_DrawAlphaBlend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixmanOver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawAdditive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixmanAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawScaled)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixmanScaled)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
