// Image objects beside the reference libraries, in the same run:
// - a 4096 x 4096 PNG and a 4096 x 4096 JPEG loaded through LoadImage and the
//   decoder registry (the host's standard codecs), beside libpng and
//   libjpeg-turbo decoding the same files into B, G, R, A memory of their own.
//   The engine's PNG codec is libpng itself, so the PNG pair measures the
//   engine's overhead above libpng called the same way, not a speed ratio;
// - 1,000 frames of 32 x 32 packed into an atlas and copied there
//   (NormalizeFormat with the atlas option), beside stb_rect_pack placing the
//   same rectangles (frame and border) and pixman copying the frames.
// Both sides take their pixel memory from the same allocator (the library's
// allocator hooks, which library set-up points at the system layer's heap)
// and clear their atlas explicitly.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <pixman.h>
#include <png.h>

#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/mgl_multi_image.h"
#include "common/system/s_allocator_hooks.h"

namespace {

using namespace MirelGL;

constexpr int kSide = 4096;

// Test pictures written once per run with the reference libraries: smooth
// colour with noise in the low bits, like a photograph's detail.
struct Pictures {
    std::filesystem::path dir;
    std::string png, jpeg;
    Pictures() {
        dir = std::filesystem::temp_directory_path() /
              ("qgx_image_object_bench_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        png = (dir / "big.png").string();
        jpeg = (dir / "big.jpg").string();
        std::vector<uint8_t> rgb(size_t{kSide} * kSide * 3);
        uint32_t s = 1;
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                s = s * 1664525u + 1013904223u;
                uint8_t* p = &rgb[(static_cast<size_t>(y) * kSide + x) * 3];
                p[0] = static_cast<uint8_t>((x >> 4) + ((s >> 28) & 3));
                p[1] = static_cast<uint8_t>((y >> 4) + ((s >> 24) & 3));
                p[2] = static_cast<uint8_t>(((x + y) >> 5) + ((s >> 20) & 3));
            }
        }
        png_image image;
        std::memset(&image, 0, sizeof(image));
        image.version = PNG_IMAGE_VERSION;
        image.width = kSide;
        image.height = kSide;
        image.format = PNG_FORMAT_RGB;
        png_image_write_to_file(&image, png.c_str(), 0, rgb.data(), 0, nullptr);

        jpeg_compress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        FILE* f = std::fopen(jpeg.c_str(), "wb");
        jpeg_stdio_dest(&cinfo, f);
        cinfo.image_width = kSide;
        cinfo.image_height = kSide;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 90, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = &rgb[static_cast<size_t>(cinfo.next_scanline) * kSide * 3];
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        std::fclose(f);
    }
    ~Pictures() {
        std::error_code e;
        std::filesystem::remove_all(dir, e);
    }
};

const Pictures& GetPictures() {
    static Pictures pictures;
    return pictures;
}

std::u16string U16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

void SetPixelRate(benchmark::State& state, double nPixels) {
    state.counters["pixels"] = benchmark::Counter(static_cast<double>(state.iterations()) * nPixels,
                                                  benchmark::Counter::kIsRate);
}

void LoadThroughRegistry(benchmark::State& state, const std::string& path) {
    RegisterStandardImageCodecs();
    const std::u16string wpath = U16(path);
    for (auto _ : state) {
        MGLMultiImage image;
        if (image.LoadImage(wpath.c_str(), nullptr) != 0) {
            state.SkipWithError("LoadImage failed");
            break;
        }
        benchmark::DoNotOptimize(image.GetImageBuffer()->pImage);
    }
    UnregisterStandardImageCodecs();
    SetPixelRate(state, double{kSide} * kSide);
}

void BM_LoadImage_png(benchmark::State& state) {
    LoadThroughRegistry(state, GetPictures().png);
}

// libpng alone, called as the engine's PNG codec calls it (the engine's
// codec is libpng): the file read through a 64 KiB buffer, the same limits
// and transforms, row by row into B, G, R, A memory of its own. The engine's
// time over this one is what LoadImage, the decoder registry, the file layer
// and the image object add to libpng.
struct LibpngBenchInput {
    FILE* f = nullptr;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    size_t nPos = 0, nEnd = 0;
};

void LibpngBenchRead(png_structp png, png_bytep p, size_t n) {
    auto* pInput = static_cast<LibpngBenchInput*>(png_get_io_ptr(png));
    size_t nDone = 0;
    while (nDone < n) {
        if (pInput->nPos == pInput->nEnd) {
            if (n - nDone >= pInput->buffer.size()) {
                const size_t k = std::fread(p + nDone, 1, n - nDone, pInput->f);
                if (k == 0) {
                    png_error(png, "short read");
                }
                nDone += k;
                continue;
            }
            pInput->nPos = 0;
            pInput->nEnd = std::fread(pInput->buffer.data(), 1, pInput->buffer.size(), pInput->f);
            if (pInput->nEnd == 0) {
                png_error(png, "short read");
            }
        }
        const size_t k = std::min(n - nDone, pInput->nEnd - pInput->nPos);
        std::memcpy(p + nDone, pInput->buffer.data() + pInput->nPos, k);
        pInput->nPos += k;
        nDone += k;
    }
}

void BM_libpng_decode(benchmark::State& state) {
    const std::string& path = GetPictures().png;
    for (auto _ : state) {
        LibpngBenchInput input;
        input.f = std::fopen(path.c_str(), "rb");
        std::setvbuf(input.f, nullptr, _IONBF, 0);
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_read_fn(png, &input, LibpngBenchRead);
        png_set_user_limits(png, 32768, 32768);
        png_set_chunk_malloc_max(png, 8 << 20);
        png_set_chunk_cache_max(png, 1000);
        png_read_info(png, info);
        const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_bgr(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        auto* pixels = static_cast<uint8_t*>(vsl_stub_malloc(size_t{w} * h * 4));
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(png, pixels + static_cast<size_t>(y) * w * 4, nullptr);
        }
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(input.f);
        benchmark::DoNotOptimize(pixels);
        vsl_stub_free(pixels);
    }
    SetPixelRate(state, double{kSide} * kSide);
}

void BM_LoadImage_jpeg(benchmark::State& state) {
    LoadThroughRegistry(state, GetPictures().jpeg);
}

void BM_libjpeg_decode(benchmark::State& state) {
    const std::string& path = GetPictures().jpeg;
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_stdio_src(&cinfo, f);
        jpeg_read_header(&cinfo, TRUE);
        cinfo.out_color_space = JCS_EXT_BGRA;
        jpeg_start_decompress(&cinfo);
        const size_t nStride = size_t{cinfo.output_width} * 4;
        auto* pixels = static_cast<uint8_t*>(vsl_stub_malloc(nStride * cinfo.output_height));
        JSAMPROW rows[16];
        while (cinfo.output_scanline < cinfo.output_height) {
            const JDIMENSION n =
                std::min<JDIMENSION>(16, cinfo.output_height - cinfo.output_scanline);
            for (JDIMENSION i = 0; i < n; ++i) {
                rows[i] = pixels + (cinfo.output_scanline + i) * nStride;
            }
            jpeg_read_scanlines(&cinfo, rows, n);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        benchmark::DoNotOptimize(pixels);
        vsl_stub_free(pixels);
    }
    SetPixelRate(state, double{kSide} * kSide);
}

// ------------------------------------------------------------ atlas

constexpr int kFrames = 1000, kFrameSide = 32;

void FillFrame(uint8_t* p, int64_t nStride, uint32_t i) {
    for (int y = 0; y < kFrameSide; ++y) {
        for (int x = 0; x < kFrameSide; ++x) {
            const uint32_t v = 0xFF000000u | (i << 12) | (uint32_t(y) << 6) | uint32_t(x);
            std::memcpy(p + y * nStride + 4 * x, &v, 4);
        }
    }
}

void BM_NormalizeFormat_atlas(benchmark::State& state) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = kFrameSide;
    info.height = kFrameSide;
    for (auto _ : state) {
        state.PauseTiming();
        auto* pImage = new MGLMultiImage;
        pImage->CreateBuffer(&info, 0, kFrames, 0);
        for (uint32_t i = 0; i < kFrames; ++i) {
            MGLImageBuffer* p = pImage->GetFrameBuffer(i);
            FillFrame(p->pImage, p->pitchLine, i);
        }
        state.ResumeTiming();
        pImage->NormalizeFormat(0, 0, normalizeAtlas, 0, 0);
        benchmark::DoNotOptimize(pImage->GetFrameBuffer(kFrames - 1)->pImage);
        state.PauseTiming();
        delete pImage;
        state.ResumeTiming();
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                  benchmark::Counter::kIsRate);
}

void BM_stb_rect_pack_pixman_atlas(benchmark::State& state) {
    // The same atlas size as the image library chooses for these frames.
    constexpr int W = 1024, H = 2048;
    std::vector<std::vector<uint32_t>> frames(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        frames[i].resize(kFrameSide * kFrameSide);
        FillFrame(reinterpret_cast<uint8_t*>(frames[i].data()), kFrameSide * 4, i);
    }
    std::vector<stbrp_node> nodes(W);
    std::vector<stbrp_rect> rects(kFrames);
    for (auto _ : state) {
        stbrp_context context;
        stbrp_init_target(&context, W, H, nodes.data(), W);
        for (int i = 0; i < kFrames; ++i) {
            rects[i] = stbrp_rect{i, kFrameSide + 2, kFrameSide + 2, 0, 0, 0};
        }
        stbrp_pack_rects(&context, rects.data(), kFrames);
        auto* atlas = static_cast<uint32_t*>(vsl_stub_malloc(size_t{W} * H * 4));
        std::memset(atlas, 0, size_t{W} * H * 4);
        pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, atlas, W * 4);
        for (int i = 0; i < kFrames; ++i) {
            pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, kFrameSide, kFrameSide,
                                                           frames[i].data(), kFrameSide * 4);
            pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, rects[i].x + 1,
                                     rects[i].y + 1, kFrameSide, kFrameSide);
            pixman_image_unref(src);
        }
        pixman_image_unref(dst);
        benchmark::DoNotOptimize(atlas);
        vsl_stub_free(atlas);
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                  benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_LoadImage_png)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libpng_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImage_jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libjpeg_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeFormat_atlas)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stb_rect_pack_pixman_atlas)->Unit(benchmark::kMicrosecond);
