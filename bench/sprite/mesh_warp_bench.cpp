// A mesh warp of 64 x 64 cells over a 1024 x 1024 opaque image, drawn by the
// self-drawing filter through the software paint context (the paint buffer,
// one worker) into a 1024 x 1024 image, beside SDL2's software renderer
// drawing the same 8,192 textured triangles (SDL_RenderGeometry, nearest
// sampling, alpha blending) into a surface of the same size, on one thread.
// The grid's inner points are moved by a fixed wave; borders stay. Frames
// per second are the items per second.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/sprite/mglx_mesh_warp.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_buffer.h"
#include "common/image/paint/mgl_paint_context.h"

namespace {

// Draws one warped checker image through two renderers and times only the drawing. WarpBenchPixel
// and WarpBenchPoints supply the same source pixels and moved grid points to both benchmarks, so a
// change in either helper alters both sides alike. Images, grids, textures and index lists are
// prepared before the loops. Neither target is cleared between passes, so each pass draws over the
// result of the one before.
constexpr int32_t kWarpSide = 1024;
constexpr uint32_t kWarpCells = 64;

// Red and green are ramps that repeat every 256 pixels, and blue switches between two levels on
// 32-pixel squares. At (32, 0) the result is 0xFF2000E0. Alpha is always full.
uint32_t WarpBenchPixel(int32_t x, int32_t y) {
    const uint32_t r = uint32_t(x) & 0xFF, g = uint32_t(y) & 0xFF;
    const uint32_t b = ((x / 32 + y / 32) & 1) != 0 ? 0xE0 : 0x30;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// The grid's points: a regular grid whose inner points a wave moves by up
// to 6 pixels.
std::vector<MirelGL::MGLVector2D> WarpBenchPoints() {
    std::vector<MirelGL::MGLVector2D> v;
    const float step = float(kWarpSide) / float(kWarpCells);
    for (uint32_t r = 0; r <= kWarpCells; ++r) {
        for (uint32_t c = 0; c <= kWarpCells; ++c) {
            float x = float(c) * step, y = float(r) * step;
            // Holding the border points still keeps the outline of the mesh on the square. The
            // shift stays below half of the 16-pixel step, so neighbouring points do not change
            // places: point (1, 1) moves from (16, 16) to about (18.1, 21.8).
            if (r != 0 && r != kWarpCells && c != 0 && c != kWarpCells) {
                x += 6.0f * std::sin(float(r) * 0.35f);
                y += 6.0f * std::cos(float(c) * 0.27f);
            }
            v.push_back({x, y});
        }
    }
    return v;
}

void BM_MGLSpriteFilterMeshWarp_64x64(benchmark::State& state) {
    MirelGL::MGLImage image;
    image.CreateImage(kWarpSide, kWarpSide, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, nullptr));
    for (int32_t y = 0; y < kWarpSide; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + int64_t(y) * info.pitchLine);
        for (int32_t x = 0; x < kWarpSide; ++x) {
            row[x] = WarpBenchPixel(x, y);
        }
    }
    image.UnlockBuffer(MirelGL::lockWrite);
    MirelGL::MGLImage target;
    target.CreateImage(kWarpSide, kWarpSide, MirelGL::formatARGB, 32, 0, 1, 0);
    MirelGL::MGLSpriteFilterMeshWarp filter;
    filter.SetFlags(MirelGL::MGLSpriteFilterMeshWarp::warpSelfDrawing);
    filter.SetGrid(kWarpSide, kWarpSide, kWarpCells, kWarpCells);
    filter.RebuildGrid();
    const std::vector<MirelGL::MGLVector2D> points = WarpBenchPoints();
    // The copy overwrites the filter's points in place and checks no size, so SetGrid and
    // RebuildGrid must come first, with the same cell counts that WarpBenchPoints uses.
    std::memcpy(filter.DestinationPoints().GetData(), points.data(),
                points.size() * sizeof(MirelGL::MGLVector2D));
    MirelGL::MGLPaintContext context;
    context.AttachTargetImage(&target, nullptr, nullptr);
    // The worker count is set only when the inner context is a paint buffer; with another kind
    // this step is skipped.
    if (auto* pBuffer = vslDynamicCast<MirelGL::MGLPaintBuffer>(context.GetInnerContext())) {
        pBuffer->SetWorkSlotCount(1);
    }
    const MirelGL::MGLPaintParam param = {};
    for (auto _ : state) {
        filter.Draw(&context, param, &image);
        // Finish is inside the timed loop, so drawing is counted whichever of the two calls
        // carries it out.
        context.Finish();
        benchmark::ClobberMemory();
    }
    context.DetachTargetImage();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MGLSpriteFilterMeshWarp_64x64)->Unit(benchmark::kMillisecond);

void BM_SDL2SoftwareRenderGeometry_64x64(benchmark::State& state) {
    // SDL reads this hint when a texture is created, so it has to be set before SDL_CreateTexture.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    std::vector<uint32_t> pixels(size_t(kWarpSide) * kWarpSide);
    for (int32_t y = 0; y < kWarpSide; ++y) {
        for (int32_t x = 0; x < kWarpSide; ++x) {
            pixels[size_t(y) * kWarpSide + size_t(x)] = WarpBenchPixel(x, y);
        }
    }
    std::vector<uint32_t> targetPixels(size_t(kWarpSide) * kWarpSide);
    // The surface uses targetPixels directly, with a pitch of 4,096 bytes, and does not free it;
    // the vector must outlive the surface.
    SDL_Surface* pSurface = SDL_CreateRGBSurfaceWithFormatFrom(
        targetPixels.data(), kWarpSide, kWarpSide, 32, kWarpSide * 4, SDL_PIXELFORMAT_ARGB8888);
    // Each step runs only if the one before gave a non-null result, so the single test of pTexture
    // covers all three.
    SDL_Renderer* pRenderer = pSurface != nullptr ? SDL_CreateSoftwareRenderer(pSurface) : nullptr;
    SDL_Texture* pTexture = pRenderer != nullptr
                                ? SDL_CreateTexture(pRenderer, SDL_PIXELFORMAT_ARGB8888,
                                                    SDL_TEXTUREACCESS_STATIC, kWarpSide, kWarpSide)
                                : nullptr;
    if (pTexture == nullptr) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    SDL_UpdateTexture(pTexture, nullptr, pixels.data(), kWarpSide * 4);
    SDL_SetTextureBlendMode(pTexture, SDL_BLENDMODE_BLEND);
    // The same points and the same two triangles per cell as the filter.
    const std::vector<MirelGL::MGLVector2D> points = WarpBenchPoints();
    std::vector<SDL_Vertex> vertices;
    const float step = 1.0f / float(kWarpCells);
    for (uint32_t r = 0; r <= kWarpCells; ++r) {
        for (uint32_t c = 0; c <= kWarpCells; ++c) {
            const MirelGL::MGLVector2D& q = points[r * (kWarpCells + 1) + c];
            // The position comes from the moved point but the texture coordinate from the regular
            // grid, and that difference is the warp. Point (32, 32) samples (0.5, 0.5) wherever it
            // was moved. White vertex colour leaves the texels unchanged.
            vertices.push_back(
                SDL_Vertex{{q.x, q.y}, {255, 255, 255, 255}, {float(c) * step, float(r) * step}});
        }
    }
    std::vector<int> indices;
    const int row = int(kWarpCells) + 1;
    for (int r = 0; r < int(kWarpCells); ++r) {
        for (int c = 0; c < int(kWarpCells); ++c) {
            const int i = r * row + c;
            // Both triangles share the diagonal from top right to bottom left. Cell (0, 0) gives
            // 0, 1, 65 and 1, 65, 66; all cells together give 24,576 indices.
            indices.insert(indices.end(), {i, i + 1, i + row, i + 1, i + row, i + row + 1});
        }
    }
    for (auto _ : state) {
        SDL_RenderGeometry(pRenderer, pTexture, vertices.data(), int(vertices.size()),
                           indices.data(), int(indices.size()));
        // SDL may hold draw calls in a queue, and the flush makes their pixels part of the timed
        // pass.
        SDL_RenderFlush(pRenderer);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // Destroying a renderer also destroys its textures, so the texture goes first; the surface
    // goes last because the renderer draws into it.
    SDL_DestroyTexture(pTexture);
    SDL_DestroyRenderer(pRenderer);
    SDL_FreeSurface(pSurface);
}
BENCHMARK(BM_SDL2SoftwareRenderGeometry_64x64)->Unit(benchmark::kMillisecond);

}  // namespace
