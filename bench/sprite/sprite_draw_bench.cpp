// Sprite drawing throughput: every frame ticks and paints a tree of 10,000
// sprites showing 64 x 64 premultiplied-alpha images into a 1920 x 1080
// image through the software paint context (one worker), first at
// whole-pixel positions, then rotated and scaled with bilinear sampling.
// In the same run SDL2's software renderer (SDL_CreateSoftwareRenderer,
// SDL_RenderCopyEx, linear scale quality, alpha blending) draws the same
// sprites at the same places into the same size of surface, on one thread.
// Frames per second are the items per second.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_buffer.h"
#include "common/image/paint/mgl_paint_context.h"

namespace {

// Draws one generated scene with two software renderers. MakeDrawPixels and MakeDrawPlacements
// give both sides the same image and the same list, and the benchmark argument selects plain
// copies (0) or zoomed, rotated and filtered ones (1). Setup is done once outside the timed loop;
// each iteration clears the target to opaque black and paints all sprites over it. The tree side
// also ticks and prepares the tree and attaches the target in every frame, so that work is part of
// its time.
constexpr int kDrawSprites = 10000;
constexpr int kDrawSide = 64;
constexpr int kDrawWidth = 1920, kDrawHeight = 1080;

// x and y are the top left corner of the unscaled 64 x 64 square; zoom and angle act about its
// centre.
struct DrawPlacement {
    int x, y;
    double zoom, angle;
};

// The seed is fixed, so equal arguments give equal lists. The transformed list draws four numbers
// per sprite instead of two, so its positions differ from the plain list after the first sprite.
std::vector<DrawPlacement> MakeDrawPlacements(bool bTransformed) {
    std::vector<DrawPlacement> v;
    uint32_t seed = 777;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    for (int i = 0; i < kDrawSprites; ++i) {
        // Truncation gives 0 to 1855, so an unscaled sprite ends at 1919 at most and stays inside
        // the target. A zoomed or rotated one may hang over the edge.
        const int x = static_cast<int>(next() * (kDrawWidth - kDrawSide));
        const int y = static_cast<int>(next() * (kDrawHeight - kDrawSide));
        const double zoom = bTransformed ? 0.5 + next() : 1.0;
        const double angle = bTransformed ? next() * 360.0 : 0.0;
        v.push_back({x, y, zoom, angle});
    }
    return v;
}

// Premultiplied ARGB pixels of one sprite image: a disc with a soft edge.
std::vector<uint32_t> MakeDrawPixels() {
    std::vector<uint32_t> pixels(kDrawSide * kDrawSide);
    for (int y = 0; y < kDrawSide; ++y) {
        for (int x = 0; x < kDrawSide; ++x) {
            // 31.5 is the middle of pixels 0 to 63, which makes the disc symmetric.
            const double dx = x - 31.5, dy = y - 31.5;
            const double d = std::sqrt(dx * dx + dy * dy);
            // Alpha falls from opaque at radius 24 to nothing at 32: a distance of 28 gives 4 * 32
            // = 128. Just beyond 24 the product is still under 256, so the cast cannot exceed 255.
            const uint32_t a = d >= 32 ? 0 : d <= 24 ? 255 : static_cast<uint32_t>((32 - d) * 32);
            // Scaling by alpha keeps each colour at or below it, as premultiplied pixels require:
            // alpha 128 at x = 32 gives 128 * 128 / 255 = 64.
            const uint32_t r = a * static_cast<uint32_t>(x * 4) / 255;
            const uint32_t g = a * static_cast<uint32_t>(y * 4) / 255;
            const uint32_t b = a / 2;
            pixels[y * kDrawSide + x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
    return pixels;
}

void BM_SpriteDraw(benchmark::State& state) {
    const bool bTransformed = state.range(0) != 0;
    const std::vector<uint32_t> pixels = MakeDrawPixels();
    MirelGL::MGLImage image;
    image.CreateImage(kDrawSide, kDrawSide, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int y = 0; y < kDrawSide; ++y) {
        // Copied row by row, because the buffer's line pitch comes from info and need not equal
        // the 256 bytes of a packed row.
        std::memcpy(p + y * info.pitchLine, &pixels[y * kDrawSide], kDrawSide * 4);
    }
    image.UnlockBuffer(MirelGL::lockWrite);
    MirelGL::MGLImage target;
    target.CreateImage(kDrawWidth, kDrawHeight, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLSprite root;
    for (const DrawPlacement& place : MakeDrawPlacements(bTransformed)) {
        auto* pSprite = new MirelGL::MGLSprite();
        pSprite->SetImage(&image);
        MirelGL::MGLSprite::Parameter param;
        param.nFlags = bTransformed ? uint32_t{MirelGL::paintSmoothStretch} : 0u;
        param.vCenter = {kDrawSide / 2.0, kDrawSide / 2.0};
        // The placement is a corner while vDst is where vCenter lands, hence the added half side:
        // a corner at (100, 50) gives (132, 82).
        param.vDst = {place.x + kDrawSide / 2.0, place.y + kDrawSide / 2.0, 0};
        param.vZoom = {place.zoom, place.zoom};
        param.zAngle = place.angle;
        pSprite->SetParameter(param);
        root.AttachChild(pSprite);
    }
    MirelGL::MGLPaintContext context;
    // Taken once around the whole loop, so locking is not part of the frame time.
    root.Lock(-1);
    for (auto _ : state) {
        root.TickFrame(16);
        root.PrepareFrame();
        root.PreparePaint(0);
        context.AttachTargetImage(&target, nullptr, nullptr);
        // One worker, as SDL draws on one thread (attaching sets the count
        // from the processors).
        if (auto* pBuffer = vslDynamicCast<MirelGL::MGLPaintBuffer>(context.GetInnerContext())) {
            // Repeated in every frame because the target is attached anew each time. If the inner
            // context is of another class, the cast yields null and the count stays as it was.
            pBuffer->SetWorkSlotCount(1);
        }
        context.FillClearTarget(0xFF000000, 0);
        root.Paint(&context, nullptr, 0);
        context.Finish();
        context.DetachTargetImage();
        benchmark::ClobberMemory();
    }
    root.Unlock();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpriteDraw)->Arg(0)->Arg(1)->ArgName("transformed")->Unit(benchmark::kMillisecond);

void BM_SDL2SoftwareDraw(benchmark::State& state) {
    const bool bTransformed = state.range(0) != 0;
    // Must come before the texture is created, since SDL 2 takes a texture's scale mode from this
    // hint at creation.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, bTransformed ? "linear" : "nearest");
    std::vector<uint32_t> pixels = MakeDrawPixels();
    // The surface made below uses this memory without owning it, so the vector has to outlive the
    // surface.
    std::vector<uint32_t> targetPixels(static_cast<size_t>(kDrawWidth) * kDrawHeight);
    SDL_Surface* pSurface = SDL_CreateRGBSurfaceWithFormatFrom(
        targetPixels.data(), kDrawWidth, kDrawHeight, 32, kDrawWidth * 4, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer* pRenderer = pSurface != nullptr ? SDL_CreateSoftwareRenderer(pSurface) : nullptr;
    // A failure at any of the three steps leaves pTexture null, so the single test below covers
    // them all.
    SDL_Texture* pTexture = pRenderer != nullptr
                                ? SDL_CreateTexture(pRenderer, SDL_PIXELFORMAT_ARGB8888,
                                                    SDL_TEXTUREACCESS_STATIC, kDrawSide, kDrawSide)
                                : nullptr;
    if (pTexture == nullptr) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    SDL_UpdateTexture(pTexture, nullptr, pixels.data(), kDrawSide * 4);
    SDL_SetTextureBlendMode(pTexture, SDL_BLENDMODE_BLEND);
    const std::vector<DrawPlacement> places = MakeDrawPlacements(bTransformed);
    for (auto _ : state) {
        SDL_SetRenderDrawColor(pRenderer, 0, 0, 0, 255);
        SDL_RenderClear(pRenderer);
        // The list is painted from its end: the same order as the tree.
        for (size_t i = places.size(); i-- > 0;) {
            // The loop test has already decremented i, so it runs from 9999 down to 0, and an
            // empty list would skip the body.
            const DrawPlacement& place = places[i];
            const double side = kDrawSide * place.zoom;
            // Keeps the centre fixed while the size changes: x = 100 with zoom 1.5 gives a side of
            // 96 and a left edge of 100 + 32 - 48 = 84.
            const SDL_FRect rect = {static_cast<float>(place.x + kDrawSide / 2.0 - side / 2),
                                    static_cast<float>(place.y + kDrawSide / 2.0 - side / 2),
                                    static_cast<float>(side), static_cast<float>(side)};
            // With a null centre SDL rotates about the middle of rect, the same point the zoom is
            // taken around.
            SDL_RenderCopyExF(pRenderer, pTexture, nullptr, &rect, place.angle, nullptr,
                              SDL_FLIP_NONE);
        }
        // SDL may queue draw commands; flushing makes the drawing happen inside the iteration
        // being timed.
        SDL_RenderFlush(pRenderer);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // The texture belongs to the renderer and the renderer draws into the surface, so they are
    // released in that order.
    SDL_DestroyTexture(pTexture);
    SDL_DestroyRenderer(pRenderer);
    SDL_FreeSurface(pSurface);
}
BENCHMARK(BM_SDL2SoftwareDraw)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("transformed")
    ->Unit(benchmark::kMillisecond);

}  // namespace
