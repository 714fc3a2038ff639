// FreeType's own glyph cache: the reference for the warm rows of
// font_bench.cpp (BM_MGLFontGlyphs/px:N/cold:0). The same 2,000 characters
// (1,000 Japanese, 1,000 Latin, 1,189 distinct) of Noto Sans CJK JP at em
// heights of 16, 32 and 64 pixels, each looked up through the character map
// cache and the small-bitmap cache (FTC_SBitCache) and its bitmap copied out,
// as the font copies it out on every call; cold resets the manager before each
// pass (every cached face, size and bitmap dropped), warm finds every glyph
// kept.
//
// A program of its own, with no fontconfig set up in it (the font file is
// asked of `fc-match` in a child process): in processes where fontconfig had
// been set up, as the engine's system font does, and now and then without,
// this FreeType's cache was measured rendering every glyph again on every
// lookup (a warm pass of 20 ms or more instead of about 0.3 ms), which would
// time the renderer instead of the cache. A warm row checks first that a
// second pass is served from the cache, and reports an error instead of a
// time when it is not.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::vector<uint32_t>& CacheBenchCodes() {
    static std::vector<uint32_t> codes;
    if (codes.empty()) {
        for (uint32_t i = 0; i < 1000; ++i) {
            codes.push_back(0x4E00 + i * 7);
        }
        for (uint32_t i = 0; i < 1000; ++i) {
            const uint32_t k = i % 189;
            codes.push_back(k < 94 ? 0x21 + k : 0xA1 + (k - 94));
        }
    }
    return codes;
}

std::string FontFileFromChild(const char* family) {
    const std::string command = std::string("fc-match -f '%{file}' '") + family + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

struct FreeTypeCache {
    FT_Library lib = nullptr;
    FTC_Manager manager = nullptr;
    FTC_CMapCache cmaps = nullptr;
    FTC_SBitCache sbits = nullptr;
    std::string file = FontFileFromChild("Noto Sans CJK JP");
    int size = 16;
    FreeTypeCache() {
        FT_Init_FreeType(&lib);
        // One face, a few sizes, room for every glyph of every pass.
        FTC_Manager_New(lib, 1, 4, 256u << 20, &Requester, this, &manager);
        FTC_CMapCache_New(manager, &cmaps);
        FTC_SBitCache_New(manager, &sbits);
    }
    ~FreeTypeCache() {
        FTC_Manager_Done(manager);
        FT_Done_FreeType(lib);
    }
    FreeTypeCache(const FreeTypeCache&) = delete;
    FreeTypeCache& operator=(const FreeTypeCache&) = delete;
    static FT_Error Requester(FTC_FaceID, FT_Library library, FT_Pointer data, FT_Face* face) {
        return FT_New_Face(library, static_cast<FreeTypeCache*>(data)->file.c_str(), 0, face);
    }
    // The cached bitmap of the character; null when there is none.
    FTC_SBit Glyph(uint32_t c) {
        const FT_UInt index = FTC_CMapCache_Lookup(cmaps, this, 0, c);
        FTC_ImageTypeRec type{};
        type.face_id = this;
        type.width = 0;
        type.height = static_cast<FT_UInt>(size);
        type.flags = FT_LOAD_DEFAULT | FT_LOAD_RENDER;
        FTC_SBit sbit = nullptr;
        if (index == 0 || FTC_SBitCache_Lookup(sbits, &type, index, &sbit, nullptr) != 0 ||
            sbit == nullptr || sbit->buffer == nullptr) {
            return nullptr;
        }
        return sbit;
    }
    // Whether a second pass is served from the cache: the cache of this
    // FreeType was seen, in some processes, to render every glyph anew on each
    // lookup (the same pointers back, the work done again), so that a warm row
    // would time the renderer, not the cache. A pass that renders takes tens
    // of times as long as one served from the cache.
    bool KeepsItsGlyphs(std::vector<uint8_t>& out) {
        FTC_Manager_Reset(manager);
        const auto t0 = std::chrono::steady_clock::now();
        CopyAll(out);
        const auto t1 = std::chrono::steady_clock::now();
        CopyAll(out);
        const auto t2 = std::chrono::steady_clock::now();
        return (t2 - t1) * 5 < (t1 - t0);
    }
    // Every code's bitmap copied out of the cache; the bytes copied.
    size_t CopyAll(std::vector<uint8_t>& out) {
        size_t total = 0;
        for (uint32_t c : CacheBenchCodes()) {
            if (FTC_SBit g = Glyph(c)) {
                if (g->pitch == g->width) {  // rows without padding: one copy
                    std::memcpy(out.data(), g->buffer, size_t{g->width} * g->height);
                    total += size_t{g->width} * g->height;
                    continue;
                }
                for (unsigned y = 0; y < g->height; ++y) {
                    std::memcpy(out.data() + size_t{y} * g->width,
                                g->buffer + int64_t{y} * g->pitch, g->width);
                }
                total += size_t{g->width} * g->height;
            }
        }
        return total;
    }
};

// Arg 0: em height; arg 1: 1 cold, 0 warm.
void BM_FreeTypeSBitCacheGlyphs(benchmark::State& state) {
    FreeTypeCache ft;
    ft.size = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    std::vector<uint8_t> out(256 * 256);
    if (ft.CopyAll(out) == 0) {
        state.SkipWithError("Noto Sans CJK JP gave no glyph");
        return;
    }
    if (!cold && !ft.KeepsItsGlyphs(out)) {
        state.SkipWithError(
            "FreeType's cache rendered kept glyphs again in this process (run the program again)");
        return;
    }
    for (auto _ : state) {
        if (cold) {
            FTC_Manager_Reset(ft.manager);
        }
        benchmark::DoNotOptimize(ft.CopyAll(out));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(CacheBenchCodes().size()));
}
BENCHMARK(BM_FreeTypeSBitCacheGlyphs)
    ->ArgsProduct({{16, 32, 64}, {1, 0}})
    ->ArgNames({"px", "cold"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
