// Painting one tree for three views: a buffered multi-view sprite over 2,000
// sprites, painted for the primary view and two secondary producers (each
// view renders its own buffer), beside three buffered plain sprites over
// copies of the same 2,000 sprites, one painted per view. Every frame
// invalidates the trees, so each side renders three buffers of 2,000
// sprites and draws three buffer images into a 640 x 480 target through the
// software paint context. Frames per second are the items per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_multi_view.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/graphics/window/mgl_secondary_view_producer.h"

namespace {

constexpr int kMultiViewSprites = 2000;
constexpr int kMultiViewWidth = 640, kMultiViewHeight = 480;
constexpr int kMultiViewSide = 16;

void FillMultiViewBenchImage(MirelGL::MGLImage& image) {
    image.CreateImage(kMultiViewSide, kMultiViewSide, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int y = 0; y < kMultiViewSide; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
        for (int x = 0; x < kMultiViewSide; ++x) {
            row[x] = x + y < kMultiViewSide / 2 ? 0 : 0xFF000000u | (x * 16) << 16 | (y * 16) << 8;
        }
    }
    image.UnlockBuffer(MirelGL::lockWrite);
}

// The 2,000 children under a buffered container.
void FillMultiViewTree(MirelGL::MGLSprite* pContainer, MirelGL::MGLImage* pImage) {
    pContainer->CreateBuffer(kMultiViewWidth, kMultiViewHeight, MirelGL::formatARGB, 32, 0, false,
                             false, 1);
    uint32_t seed = 4242;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % 100000);
    };
    for (int i = 0; i < kMultiViewSprites; ++i) {
        auto* pSprite = new MirelGL::MGLSprite();
        pSprite->SetImage(pImage);
        pSprite->SetPosition(next() % (kMultiViewWidth - kMultiViewSide),
                             next() % (kMultiViewHeight - kMultiViewSide));
        pContainer->AttachChild(pSprite);
    }
}

void PaintMultiViewFrame(MirelGL::MGLSprite& root, MirelGL::MGLPaintContext& context,
                         MirelGL::MGLImage& target) {
    root.PreparePaint(0);
    context.AttachTargetImage(&target, nullptr, nullptr);
    context.FillClearTarget(0xFF000000, 0);
    root.Paint(&context, nullptr, 0);
    root.EndPaint(0);
    context.Finish();
    context.DetachTargetImage();
}

void BM_MultiViewThreeViews(benchmark::State& state) {
    MirelGL::MGLImage image, target;
    FillMultiViewBenchImage(image);
    target.CreateImage(kMultiViewWidth, kMultiViewHeight, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLSprite root;
    auto* pMulti = new MirelGL::MGLSpriteMultiView();
    FillMultiViewTree(pMulti, &image);
    root.AttachChild(pMulti);
    MirelGL::MGLSecondaryViewProducer second, third;
    MirelGL::MGLSecondaryViewProducer* const views[] = {nullptr, &second, &third};
    MirelGL::MGLPaintContext context;
    root.Lock(-1);
    for (auto _ : state) {
        pMulti->Invalidate(nullptr);
        for (MirelGL::MGLSecondaryViewProducer* pView : views) {
            MirelGL::MGLSecondaryViewScope scope(pView);
            PaintMultiViewFrame(root, context, target);
        }
        benchmark::ClobberMemory();
    }
    root.Unlock();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultiViewThreeViews)->Unit(benchmark::kMillisecond);

void BM_PlainSpritesThreeTimes(benchmark::State& state) {
    MirelGL::MGLImage image, target;
    FillMultiViewBenchImage(image);
    target.CreateImage(kMultiViewWidth, kMultiViewHeight, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLSprite roots[3];
    MirelGL::MGLSprite* containers[3];
    for (int i = 0; i < 3; ++i) {
        containers[i] = new MirelGL::MGLSprite();
        FillMultiViewTree(containers[i], &image);
        roots[i].AttachChild(containers[i]);
    }
    MirelGL::MGLPaintContext context;
    for (MirelGL::MGLSprite& root : roots) {
        root.Lock(-1);
    }
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            containers[i]->Invalidate(nullptr);
            PaintMultiViewFrame(roots[i], context, target);
        }
        benchmark::ClobberMemory();
    }
    for (MirelGL::MGLSprite& root : roots) {
        root.Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSpritesThreeTimes)->Unit(benchmark::kMillisecond);

}  // namespace
