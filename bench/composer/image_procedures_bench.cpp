// The image resource procedures beside outside references:
// - the Perlin image of 256 x 256 x 4 frames (six octaves) beside libnoise's
//   Perlin module producing the same number of samples with six octaves;
// - the atlas of 500 random frames (packed, copied and rebound) beside
//   stb_rect_pack packing the same rectangles with a one-pixel border and
//   the rows copied into the page;
// - the repeater (64 x 48 repeated 8 x 8) beside pixman's repeat composite.
#include <benchmark/benchmark.h>
#include <libnoise/noise.h>
#include <pixman.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>

#include "common/composer/s3d_composer_image_procedures.h"
#include "common/image/mgl_image.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;

// Only the depth is set, so the item count below relies on the procedure's default size being 256
// x 256 and must change with it. The container stays empty because no source image is referred to.
void BM_ComposerPerlin(benchmark::State& state) {
    S3DRsrcImagePerlinProc perlin;
    perlin.SetInteger(S3DRsrcImagePerlinProc::propDepth, 4);
    SC::ResourceContainer container;
    for (auto _ : state) {
        // Produce hands its image back through this pointer, and the loop deletes it, so the
        // timing includes making and freeing the image.
        MGLImageObject* p = nullptr;
        perlin.Produce(p, container);
        benchmark::DoNotOptimize(p);
        delete p;
    }
    state.SetItemsProcessed(state.iterations() * 256 * 256 * 4);
}
BENCHMARK(BM_ComposerPerlin)->Unit(benchmark::kMillisecond);

void BM_LibnoisePerlin(benchmark::State& state) {
    noise::module::Perlin module;
    module.SetOctaveCount(6);
    // One cell of the first octave spans 64 pixels, so the image is four cells wide. With
    // libnoise's default lacunarity of 2, the sixth octave's cells are 64 / 32 = 2 pixels wide.
    module.SetFrequency(1.0 / 64.0);
    module.SetSeed(1);
    std::vector<uint32_t> pixels(256 * 256);
    for (auto _ : state) {
        for (int z = 0; z < 4; ++z) {
            for (int y = 0; y < 256; ++y) {
                for (int x = 0; x < 256; ++x) {
                    // Gradient noise is zero at whole lattice points. The half-pixel shift keeps
                    // samples off them even in the finest octave, where x = 0 and 1 fall at 0.25
                    // and 0.75 of a cell.
                    const double v = module.GetValue(x + 0.5, y + 0.5, z + 0.5);
                    // Maps -1 to 0, 0 to 127 and 1 to 255.
                    pixels[y * 256 + x] = static_cast<uint32_t>((v * 0.5 + 0.5) * 255.0);
                }
            }
            // All four slices write to the same buffer, so this sits inside the z loop; otherwise
            // the compiler could treat the earlier slices as overwritten and skip them.
            benchmark::DoNotOptimize(pixels.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * 256 * 256 * 4);
}
BENCHMARK(BM_LibnoisePerlin)->Unit(benchmark::kMillisecond);

// 500 frames: 100 images of 5 frames, random sizes of 4 to 40 pixels.
struct AtlasFrames {
    // One width and height per image, shared by its five frames.
    std::vector<std::pair<int32_t, int32_t>> sizes;
    AtlasFrames() {
        // The fixed seed gives both atlas benchmarks the same sizes, although each builds its own
        // AtlasFrames.
        std::mt19937 rng(500);
        std::uniform_int_distribution<int32_t> side(4, 40);
        for (int i = 0; i < 100; ++i) {
            sizes.emplace_back(side(rng), side(rng));
        }
    }
};

// Each iteration builds a fresh container and atlas procedure, with the timer paused while the
// source images are created and named.
void BM_ComposerAtlas500(benchmark::State& state) {
    const AtlasFrames frames;
    for (auto _ : state) {
        state.PauseTiming();
        SC::ResourceContainer container;
        S3DResourceAtlasTextureProc atlas;
        atlas.SetInteger(S3DResourceAtlasTextureProc::propRefCount, 100);
        for (int i = 0; i < 100; ++i) {
            auto* pImage = new MGLImage();
            pImage->CreateImage(frames.sizes[i].first, frames.sizes[i].second, 0x4000001, 32, 0, 5,
                                0);
            // A single UTF-16 unit after the "f" keeps the 100 names distinct: i = 0 gives "fA",
            // and i = 99 ends in code 164.
            const std::u16string name = u"f" + std::u16string(1, char16_t(u'A' + i));
            container.AddResource(name.c_str(), pImage);
            // The image references occupy consecutive property numbers from propRefImage, one for
            // each image counted in propRefCount.
            atlas.SetString(S3DResourceAtlasTextureProc::propRefImage + i, name.c_str());
        }
        state.ResumeTiming();
        MGLImageObject* p = nullptr;
        atlas.Produce(p, container);
        benchmark::DoNotOptimize(p);
        state.PauseTiming();
        delete p;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ComposerAtlas500)->Unit(benchmark::kMicrosecond);

void BM_StbRectPackAtlas500(benchmark::State& state) {
    const AtlasFrames frames;
    // the same 500 sources, as plain pixel blocks
    std::vector<std::vector<uint32_t>> sources;
    std::vector<stbrp_rect> rects;
    for (int i = 0; i < 100; ++i) {
        for (int f = 0; f < 5; ++f) {
            // Sources are appended in the same order as the ids below, so a rectangle's id is also
            // the index of its pixels.
            sources.emplace_back(size_t(frames.sizes[i].first) * frames.sizes[i].second,
                                 0xFF000000u + i);
            stbrp_rect r = {};
            // The copy loop finds the pixels through this id: image 3, frame 2 has id 17.
            r.id = i * 5 + f;
            // Two extra pixels leave a border of one on each side. A 10 x 20 frame reserves 12 x
            // 22, and the copy below takes the 2 off again.
            r.w = frames.sizes[i].first + 2;
            r.h = frames.sizes[i].second + 2;
            rects.push_back(r);
        }
    }
    for (auto _ : state) {
        // the page grows until everything fits, as the allocator's does
        int side = 128;
        std::vector<stbrp_node> nodes;
        for (;; side *= 2) {
            // With at least as many nodes as the page is wide, stb_rect_pack can place rectangles
            // without rounding their widths up.
            nodes.resize(size_t(side));
            stbrp_context context;
            stbrp_init_target(&context, side, side, nodes.data(), side);
            for (auto& r : rects) {
                r.was_packed = 0;
            }
            // The result is 1 only when every rectangle was placed. Any other result discards the
            // attempt, and the next one starts with an empty page of twice the side.
            if (stbrp_pack_rects(&context, rects.data(), static_cast<int>(rects.size())) == 1) {
                break;
            }
        }
        std::vector<uint32_t> page(size_t(side) * side, 0);
        for (const auto& r : rects) {
            const auto& src = sources[size_t(r.id)];
            const int w = r.w - 2;
            const int h = r.h - 2;
            for (int y = 0; y < h; ++y) {
                // The added 1 in x and y skips the border, which keeps the page's initial zeros.
                // With side 512, a rectangle at (12, 0) has its first row copied to index 512 + 12
                // + 1 = 525.
                std::memcpy(&page[size_t(r.y + 1 + y) * side + r.x + 1], &src[size_t(y) * w],
                            size_t(w) * 4);
            }
        }
        benchmark::DoNotOptimize(page.data());
    }
}
BENCHMARK(BM_StbRectPackAtlas500)->Unit(benchmark::kMicrosecond);

// The source is created and registered once, so the loop times only producing and deleting the
// result of 512 x 384 pixels.
void BM_ComposerRepeater(benchmark::State& state) {
    SC::ResourceContainer container;
    auto* pImage = new MGLImage();
    pImage->CreateImage(64, 48, 0x4000001, 32, 0, 1, 0);
    container.AddResource(u"src", pImage);
    S3DRsrcImageRepeaterProc rep;
    rep.SetString(S3DRsrcImageRepeaterProc::propRefImage, u"src");
    rep.SetInteger(S3DRsrcImageRepeaterProc::propXRepeat, 8);
    rep.SetInteger(S3DRsrcImageRepeaterProc::propYRepeat, 8);
    for (auto _ : state) {
        MGLImageObject* p = nullptr;
        rep.Produce(p, container);
        benchmark::DoNotOptimize(p);
        delete p;
    }
}
BENCHMARK(BM_ComposerRepeater)->Unit(benchmark::kMicrosecond);

void BM_PixmanRepeat(benchmark::State& state) {
    std::vector<uint32_t> source(64 * 48, 0x80402010u);
    // The pixman image refers to the vector's memory without copying it, so the vector must
    // outlive it. The stride is given in bytes, hence 64 * 4.
    pixman_image_t* pSrc = pixman_image_create_bits(PIXMAN_a8r8g8b8, 64, 48, source.data(), 64 * 4);
    // Without a repeat mode, pixels read outside the 64 x 48 source would be transparent, and only
    // the first tile would be filled.
    pixman_image_set_repeat(pSrc, PIXMAN_REPEAT_NORMAL);
    for (auto _ : state) {
        // a new target each time, as the procedure makes a new image
        std::vector<uint32_t> target(512 * 384);
        pixman_image_t* pDst =
            pixman_image_create_bits(PIXMAN_a8r8g8b8, 512, 384, target.data(), 512 * 4);
        // One call covers all 64 tiles, as 8 * 64 = 512 and 8 * 48 = 384. PIXMAN_OP_SRC overwrites
        // the target instead of blending with it.
        pixman_image_composite32(PIXMAN_OP_SRC, pSrc, nullptr, pDst, 0, 0, 0, 0, 0, 0, 512, 384);
        // Released while the target vector still exists; this frees pixman's image object but not
        // the pixels, which belong to the vector.
        pixman_image_unref(pDst);
        benchmark::DoNotOptimize(target.data());
    }
    pixman_image_unref(pSrc);
}
BENCHMARK(BM_PixmanRepeat)->Unit(benchmark::kMicrosecond);

}  // namespace
