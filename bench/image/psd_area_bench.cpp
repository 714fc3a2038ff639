// Layered pictures and atlas placement beside the reference libraries, in
// the same run:
// - the merged image of a 2048 x 2048 RGBA PSD file (PackBits and raw) read
//   through PSD::FileReader, beside stb_image's PSD loader reading the same
//   bytes; both sides take their pixel memory from the library's allocator
//   hooks (stb_image through STBI_MALLOC);
// - 2,000 random rectangles placed by MGLAreaAllocator, beside
//   stb_rect_pack placing them into the page the allocator ended with:
//   placements per second, and the page area each side used.
#include <benchmark/benchmark.h>

#include "common/system/s_allocator_hooks.h"

#define STBI_ONLY_PSD
#define STBI_NO_STDIO
// Two pairs of benchmarks share inputs that are built once, on first use, and kept in function
// statics: PsdFile supplies the file bytes for both PSD readers, and Sizes the rectangles for both
// packers. The packers are also tied by g_nAllocatorArea, which BM_AreaAllocator leaves behind and
// BM_StbRectPack turns into its page size, computing it itself when it runs alone. Each iteration
// starts from fresh readers, images or packing state, so their setup is part of the measured time.
#define STBI_MALLOC(n) vsl_stub_malloc(n)
#define STBI_REALLOC(p, n) vsl_stub_relloc(p, n)
// The three macros belong together, since a block must be freed by the allocator it came from, and
// they have to stand before the include that compiles the implementation.
#define STBI_FREE(p) vsl_stub_free(p)
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_rect_pack.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/image/area/mgl_area_allocator.h"
#include "common/image/mgl_multi_image.h"
#include "common/image/psd/mgl_psd_reader.h"
#include "common/system/s_test_memory_file.h"
#include "psd/psd_test_writer.h"

namespace {

using namespace MirelGL;

constexpr uint32_t kSide = 2048;

// Slot 0 holds the raw file and slot 1 the PackBits one; an empty vector means not built yet.
// Callers fetch the reference before their timed loop, so building is never measured.
const std::vector<uint8_t>& PsdFile(bool bPackBits) {
    static std::vector<uint8_t> files[2];
    std::vector<uint8_t>& f = files[bPackBits ? 1 : 0];
    if (f.empty()) {
        PsdTest::File file;
        file.channels = 4;
        file.width = kSide;
        file.height = kSide;
        file.writeLayerSection = false;
        file.mergedPackBits = bPackBits;
        // The seed restarts for each file, so both hold the same pixels and differ only in
        // compression. It runs on across the four planes, so their noise differs.
        uint32_t s = 1;
        for (int c = 0; c < 4; ++c) {
            std::vector<uint8_t> plane(size_t{kSide} * kSide);
            for (uint32_t y = 0; y < kSide; ++y) {
                for (uint32_t x = 0; x < kSide; ++x) {
                    s = s * 1664525u + 1013904223u;
                    // A slanted ramp in steps of 8 plus noise of 0 to 3, wrapped to a byte: x =
                    // 100, y = 60 in plane 1 gives 160 >> 3 = 20, so 20 to 23. The noise breaks up
                    // the long runs that would make PackBits trivial.
                    plane[size_t{y} * kSide + x] =
                        static_cast<uint8_t>(((x + y * c) >> 3) + ((s >> 28) & 3));
                }
            }
            file.merged.push_back(std::move(plane));
        }
        f = PsdTest::Write(file);
    }
    return f;
}

void BM_PsdMergedReader(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = PsdFile(state.range(0) != 0);
    // The stream is made once and rewound, as stb_image reads the bytes where
    // they are.
    s_test::MemoryFile stream(bytes);
    for (auto _ : state) {
        stream.Seek(0, SSystem::SFILE_SEEK_BEGIN);
        PSD::FileReader reader;
        MGLMultiImage image;
        if (reader.Open(&stream) != 0 || reader.ReadMergedImage(&image) != 0) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image.GetImageBuffer());
    }
    // Counts decoded bytes, 16,777,216 per picture, not file bytes, so the packed and raw figures
    // can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(BM_PsdMergedReader)->Arg(1)->Arg(0)->ArgName("packbits")->Unit(benchmark::kMillisecond);

void BM_StbImagePsd(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = PsdFile(state.range(0) != 0);
    for (auto _ : state) {
        int w = 0, h = 0, n = 0;
        // The final 4 asks for four channels whatever the file holds, which matches the byte count
        // reported below.
        stbi_uc* p =
            stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
        if (p == nullptr) {
            state.SkipWithError("stb_image failed");
            break;
        }
        benchmark::DoNotOptimize(p);
        stbi_image_free(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(BM_StbImagePsd)->Arg(1)->Arg(0)->ArgName("packbits")->Unit(benchmark::kMillisecond);

constexpr int kRects = 2000;

// A flat list of pairs: rectangle i has its width at i * 2 and its height at i * 2 + 1, each from
// 4 to 63. The fixed seed and the plain modulo give the same sizes with every standard library,
// which the standard distributions do not promise.
const std::vector<int32_t>& Sizes() {
    static std::vector<int32_t> sizes;
    if (sizes.empty()) {
        std::mt19937 rng(11);
        for (int i = 0; i < kRects; ++i) {
            sizes.push_back(4 + static_cast<int32_t>(rng() % 60));
            sizes.push_back(4 + static_cast<int32_t>(rng() % 60));
        }
    }
    return sizes;
}

// Zero means that no allocator run has set it yet.
int64_t g_nAllocatorArea = 0;

void BM_AreaAllocator(benchmark::State& state) {
    const std::vector<int32_t>& sizes = Sizes();
    std::vector<MGLAreaAllocator::Node*> nodes(kRects);
    int64_t placed = 0;
    for (auto _ : state) {
        MGLAreaAllocator a;
        placed = a.AllocateBatch(nodes.data(), sizes.data(), kRects);
        // Read while the allocator is still alive, as it goes at the end of the iteration.
        g_nAllocatorArea = int64_t{a.m_pPage->nWidth} * a.m_pPage->nHeight;
        benchmark::DoNotOptimize(nodes.data());
    }
    int64_t used = 0;
    for (int i = 0; i < kRects; ++i) {
        // This adds up all the rectangles, placed or not, so fill is the true share only when
        // placed equals 2000.
        used += int64_t{sizes[i * 2]} * sizes[i * 2 + 1];
    }
    state.counters["placed"] = static_cast<double>(placed);
    state.counters["page_area"] = static_cast<double>(g_nAllocatorArea);
    state.counters["fill"] = static_cast<double>(used) / static_cast<double>(g_nAllocatorArea);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRects);
}
BENCHMARK(BM_AreaAllocator);

// stb_rect_pack packs into a fixed page: the square page of the allocator's
// area (its own sorting, skyline bottom-left).
void BM_StbRectPack(benchmark::State& state) {
    const std::vector<int32_t>& sizes = Sizes();
    if (g_nAllocatorArea == 0) {
        MGLAreaAllocator a;
        std::vector<MGLAreaAllocator::Node*> nodes(kRects);
        a.AllocateBatch(nodes.data(), sizes.data(), kRects);
        g_nAllocatorArea = int64_t{a.m_pPage->nWidth} * a.m_pPage->nHeight;
    }
    // Rounding up keeps the square at least as large as the allocator's page: 2048 x 1024 has a
    // root of 1448.2 and gives 1449.
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(g_nAllocatorArea))));
    std::vector<stbrp_rect> rects(kRects);
    // With as many nodes as the page is wide, stb_rect_pack need not round widths up to a coarser
    // grid.
    std::vector<stbrp_node> work(static_cast<size_t>(side));
    int64_t placed = 0;
    int maxX = 0, maxY = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRects; ++i) {
            // Packing writes the positions and was_packed into the array, so it is filled afresh
            // in each iteration.
            rects[i] = stbrp_rect{i, sizes[i * 2], sizes[i * 2 + 1], 0, 0, 0};
        }
        stbrp_context ctx;
        stbrp_init_target(&ctx, side, side, work.data(), side);
        stbrp_pack_rects(&ctx, rects.data(), kRects);
        benchmark::DoNotOptimize(rects.data());
    }
    for (const stbrp_rect& r : rects) {
        // A rectangle that did not fit has no usable position and would spoil the maxima.
        if (r.was_packed) {
            ++placed;
            maxX = std::max(maxX, r.x + r.w);
            maxY = std::max(maxY, r.y + r.h);
        }
    }
    int64_t used = 0;
    for (int i = 0; i < kRects; ++i) {
        used += int64_t{sizes[i * 2]} * sizes[i * 2 + 1];
    }
    state.counters["placed"] = static_cast<double>(placed);
    // The area is the bounding box of what was placed, not side * side, so unused margins do not
    // count against the packer.
    state.counters["page_area"] = static_cast<double>(int64_t{maxX} * maxY);
    state.counters["fill"] = static_cast<double>(used) / static_cast<double>(int64_t{maxX} * maxY);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRects);
}
BENCHMARK(BM_StbRectPack);

}  // namespace
