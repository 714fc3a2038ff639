// One frame of a sprite tree of 10,000 sprites, under the tree's lock as a
// window runs it: each sprite's transform from its parameters, its bounds in
// the parent's space and its invalidation up to the root, beside pixman composing the same affine
// transforms (translate, scale, rotate, translate) and bounding the same rectangles, with the dirty
// rectangles joined the same way (a running union).
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/image/mgl_image.h"

namespace {

// Times the per-sprite geometry of a frame without painting anything. Both benchmarks take their
// positions, zooms and angles from MakePlacements, which returns the same list on every call. The
// tree side builds its sprites once, then in each iteration clears the dirty state, queries and
// invalidates every sprite, and reads the joined result from the root. The pixman side composes
// each matrix from scratch and keeps the union in a local box.
constexpr int kSprites = 10000;
constexpr int kSide = 32;

struct Placement {
    double x, y, zoom, angle;
};

std::vector<Placement> MakePlacements() {
    std::vector<Placement> v;
    uint32_t seed = 12345;
    // A linear congruential generator that wraps modulo 2^32. Its top 24 bits divided by 2^24 give
    // a value from 0 up to but not including 1.
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    for (int i = 0; i < kSprites; ++i) {
        // Braced initialisers run left to right, so the draws go to x, y, zoom and angle in that
        // order. Zoom lies in [0.5, 1.5). Only every fourth sprite is rotated, and the others draw
        // no fourth number.
        v.push_back({next() * 1920, next() * 1080, 0.5 + next(), (i % 4 == 0) ? next() * 360 : 0});
    }
    return v;
}

void BM_SpriteTreeFrame(benchmark::State& state) {
    MirelGL::MGLImage image;
    // Declared before root, so it is destroyed after the tree whose sprites were given its
    // address. Its pixels are not filled, as nothing is painted.
    image.CreateImage(kSide, kSide, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLSprite root;
    std::vector<MirelGL::MGLSprite*> sprites;
    for (const Placement& p : MakePlacements()) {
        auto* pSprite = new MirelGL::MGLSprite();
        pSprite->SetImage(&image);
        MirelGL::MGLSprite::Parameter param;
        param.vDst = {p.x, p.y, 0};
        // The middle of the image, matching the first translation on the pixman side.
        param.vCenter = {kSide / 2.0, kSide / 2.0};
        param.vZoom = {p.zoom, p.zoom};
        param.zAngle = p.angle;
        pSprite->SetParameter(param);
        root.AttachChild(pSprite);
        sprites.push_back(pSprite);
    }
    const MirelGL::MGLBoundRect whole = {0, 0, kSide - 1, kSide - 1};
    // The window runs a frame under the tree's lock.
    root.Lock(-1);
    for (auto _ : state) {
        root.ClearDirty();
        for (MirelGL::MGLSprite* pSprite : sprites) {
            pSprite->ClearDirty();
            // Zeroed anew for each sprite, so nothing carries over from the one before.
            MirelGL::MGLPaintParam param = {};
            MirelGL::MGLAffine affine;
            pSprite->GetTransform(&param, &affine, nullptr, 0);
            MirelGL::MGLBoundRect bounds;
            pSprite->GetBounds(&bounds);
            pSprite->Invalidate(&whole);
            benchmark::DoNotOptimize(bounds);
            benchmark::DoNotOptimize(affine);
        }
        MirelGL::MGLBoundRect dirty;
        benchmark::DoNotOptimize(root.GetDirty(&dirty));
    }
    root.Unlock();
    state.SetItemsProcessed(state.iterations() * kSprites);
}
BENCHMARK(BM_SpriteTreeFrame)->Unit(benchmark::kMicrosecond);

void BM_PixmanTransformBounds(benchmark::State& state) {
    const std::vector<Placement> placements = MakePlacements();
    for (auto _ : state) {
        // Starts inside out, so the first box replaces all four edges: after (10, 20, 42, 52) the
        // union is exactly that box.
        pixman_box32_t dirty = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        for (const Placement& p : placements) {
            pixman_transform_t t;
            pixman_transform_init_identity(&t);
            // Each call adds its step after those already in t, so points go through them in the
            // order written. The image's centre (16, 16) moves to (0, 0), stays there through
            // scale and rotation, and ends at (p.x, p.y). The null argument skips building the
            // inverse.
            pixman_transform_translate(&t, nullptr, pixman_double_to_fixed(-kSide / 2.0),
                                       pixman_double_to_fixed(-kSide / 2.0));
            pixman_transform_scale(&t, nullptr, pixman_double_to_fixed(p.zoom),
                                   pixman_double_to_fixed(p.zoom));
            const double theta = p.angle * 0.017453292519943295;
            pixman_transform_rotate(&t, nullptr, pixman_double_to_fixed(std::cos(theta)),
                                    pixman_double_to_fixed(std::sin(theta)));
            pixman_transform_translate(&t, nullptr, pixman_double_to_fixed(p.x),
                                       pixman_double_to_fixed(p.y));
            // pixman_transform_bounds overwrites the box with the transformed bounds, so it is set
            // afresh for each sprite. Results stay below about 2,000, well within 16 bits.
            pixman_box16_t box = {0, 0, kSide, kSide};
            pixman_transform_bounds(&t, &box);
            dirty.x1 = box.x1 < dirty.x1 ? box.x1 : dirty.x1;
            dirty.y1 = box.y1 < dirty.y1 ? box.y1 : dirty.y1;
            dirty.x2 = box.x2 > dirty.x2 ? box.x2 : dirty.x2;
            dirty.y2 = box.y2 > dirty.y2 ? box.y2 : dirty.y2;
            benchmark::DoNotOptimize(t);
        }
        benchmark::DoNotOptimize(dirty);
    }
    state.SetItemsProcessed(state.iterations() * kSprites);
}
BENCHMARK(BM_PixmanTransformBounds)->Unit(benchmark::kMicrosecond);

}  // namespace
