// Composing skinned widgets from their pieces: a 1920 x 1080 frame from
// 8 x 8 corners, 8-pixel edges and a 16 x 16 pane (nine-piece layout,
// 239 x 133 panes), and a 1920-pixel progress bar (track and bar, each from
// 4-pixel ends and an 8-pixel way, 16 high), beside pixman compositing the
// same tiles (OVER) at the same places into a fresh image of the same size.
// Each iteration makes the image anew, as a rebuild does.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/sprite/mglx_sprite_frame.h"
#include "common/sprite/mglx_sprite_progress_bar.h"
#include "common/image/mgl_image.h"

namespace {

// Times four ways of building the same two widgets, two through the sprite classes and two through
// pixman. BenchPiece draws one seeded pattern into a vector and an MGLImage, so both libraries
// start from equal pixels. The sprite benchmarks hand piece addresses to a skin, set the size once
// and then time Rebuild alone. The pixman benchmarks work out the tile counts themselves and place
// the tiles through BenchPixmanTile. Pieces are built before the timed loops, while each pixman
// destination is created and released inside them.
constexpr int32_t kBenchFrameWidth = 1920, kBenchFrameHeight = 1080;
constexpr int32_t kBenchEnd = 8, kBenchPane = 16;
constexpr int32_t kBenchBarLength = 1920, kBenchBarEnd = 4, kBenchBarWay = 8, kBenchBarThick = 16;

// A piece of premultiplied pixels with some transparency, stored once for
// both sides.
struct BenchPiece {
    int32_t w, h;
    // Backs pPixman, which points into this storage instead of holding a copy, so the vector must
    // not be resized once the constructor has finished.
    std::vector<uint32_t> pixels;
    MirelGL::MGLImage image;
    pixman_image_t* pPixman = nullptr;

    // Fills pixels first, then copies them into the image and wraps them for pixman, so a change
    // to the pattern reaches both sides.
    BenchPiece(int32_t width, int32_t height, uint32_t seed) : w(width), h(height) {
        pixels.resize(static_cast<size_t>(w) * h);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // Every third diagonal is half transparent, which gives OVER real blending to do.
                const uint32_t a = (x + y) % 3 == 0 ? 0x80u : 0xFFu;
                const uint32_t c = (seed * 40503u + static_cast<uint32_t>(x * 7 + y * 13)) & 0xFF;
                // Scaling by alpha keeps each colour channel at or below alpha, as premultiplied
                // pixels require. With seed 1 at (0, 0), a is 128, c is 55 and v is 27, so the
                // pixel is 0x801B0D09.
                const uint32_t v = c * a / 255;
                pixels[static_cast<size_t>(y) * w + x] = a << 24 | v << 16 | (v / 2) << 8 | v / 3;
            }
        }
        image.CreateImage(w, h, MirelGL::formatARGB, 32, 0, 1, 0);
        MirelGL::MGLImageBufferInfo info;
        auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, MirelGL::lockWrite, nullptr));
        for (int32_t y = 0; y < h; ++y) {
            // Rows are addressed through the pitch that LockBuffer reports, which need not equal w
            // * 4.
            auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
            for (int32_t x = 0; x < w; ++x) {
                row[x] = pixels[static_cast<size_t>(y) * w + x];
            }
        }
        image.UnlockBuffer(MirelGL::lockWrite);
        // The stride is in bytes. Pixman does not take ownership of the caller's bits, so unref
        // leaves the vector alone.
        pPixman = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, pixels.data(), w * 4);
    }
    // The body runs before the members are destroyed, so the pixman image goes while its pixels
    // still exist.
    ~BenchPiece() { pixman_image_unref(pPixman); }
    // A copy would share pPixman and unref it twice, so copying is ruled out; the frame pieces are
    // held by unique_ptr instead.
    BenchPiece(const BenchPiece&) = delete;
    BenchPiece& operator=(const BenchPiece&) = delete;
};

struct BenchFramePieces {
    std::unique_ptr<BenchPiece> piece[MirelGL::MGLSpriteFrame::kPieceCount];
    BenchFramePieces() {
        // Width and height of each piece, row by row from the top left: 0, 2, 6 and 8 are corners,
        // 4 is the pane and the rest are edges. BM_PixmanFrameTiles relies on this order.
        const int32_t sizes[9][2] = {
            {kBenchEnd, kBenchEnd},  {kBenchPane, kBenchEnd},  {kBenchEnd, kBenchEnd},
            {kBenchEnd, kBenchPane}, {kBenchPane, kBenchPane}, {kBenchEnd, kBenchPane},
            {kBenchEnd, kBenchEnd},  {kBenchPane, kBenchEnd},  {kBenchEnd, kBenchEnd}};
        for (int i = 0; i < 9; ++i) {
            // Seeds 1 to 9 give each piece its own colour offset.
            piece[i] = std::make_unique<BenchPiece>(sizes[i][0], sizes[i][1], i + 1);
        }
    }
};

// Draws the whole piece with its top left corner at (x, y), without a mask; the source alpha alone
// decides the blend.
void BenchPixmanTile(pixman_image_t* pDst, const BenchPiece& p, int32_t x, int32_t y) {
    pixman_image_composite32(PIXMAN_OP_OVER, p.pPixman, nullptr, pDst, 0, 0, 0, 0, x, y, p.w, p.h);
}

void BM_FrameCompose(benchmark::State& state) {
    // Declared ahead of skin and frame, so the images whose addresses they are given are destroyed
    // last.
    BenchFramePieces pieces;
    MirelGL::MGLSpriteFrame::Pieces skin;
    for (int i = 0; i < 9; ++i) {
        skin.piece[i].Set(&pieces.piece[i]->image, nullptr);
    }
    MirelGL::MGLSpriteFrame frame;
    frame.SetRequestedSize(kBenchFrameWidth, kBenchFrameHeight);
    frame.SetSkinPieces(skin);
    for (auto _ : state) {
        frame.Rebuild();
        benchmark::DoNotOptimize(frame.GetComposedImage());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameCompose)->Unit(benchmark::kMillisecond);

void BM_PixmanFrameTiles(benchmark::State& state) {
    BenchFramePieces pieces;
    // Whole panes that fit between the corners: (1920 - 16) / 16 = 119 across and (1080 - 16) / 16
    // = 66 down, the half pane being dropped. The image is then sized from the counts, 1920 x
    // 1072, so the tiles fill it exactly.
    const int32_t nx = (kBenchFrameWidth - 2 * kBenchEnd) / kBenchPane;
    const int32_t ny = (kBenchFrameHeight - 2 * kBenchEnd) / kBenchPane;
    const int32_t w = nx * kBenchPane + 2 * kBenchEnd, h = ny * kBenchPane + 2 * kBenchEnd;
    for (auto _ : state) {
        // With null bits pixman allocates zeroed storage, so the tiles blend over transparent
        // black, and the unref at the end of the pass frees it.
        pixman_image_t* pDst = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, nullptr, w * 4);
        const auto& p = pieces.piece;
        // The far corners start where the last pane ends: xRight is 8 + 119 * 16 = 1912 and yUnder
        // is 8 + 66 * 16 = 1064. One pass makes 121 * 68 = 8,228 composites.
        const int32_t xRight = kBenchEnd + nx * kBenchPane;
        const int32_t yUnder = kBenchEnd + ny * kBenchPane;
        BenchPixmanTile(pDst, *p[0], 0, 0);
        for (int32_t i = 0; i < nx; ++i) {
            BenchPixmanTile(pDst, *p[1], kBenchEnd + i * kBenchPane, 0);
        }
        BenchPixmanTile(pDst, *p[2], xRight, 0);
        for (int32_t j = 0; j < ny; ++j) {
            const int32_t y = kBenchEnd + j * kBenchPane;
            BenchPixmanTile(pDst, *p[3], 0, y);
            for (int32_t i = 0; i < nx; ++i) {
                BenchPixmanTile(pDst, *p[4], kBenchEnd + i * kBenchPane, y);
            }
            BenchPixmanTile(pDst, *p[5], xRight, y);
        }
        BenchPixmanTile(pDst, *p[6], 0, yUnder);
        for (int32_t i = 0; i < nx; ++i) {
            BenchPixmanTile(pDst, *p[7], kBenchEnd + i * kBenchPane, yUnder);
        }
        BenchPixmanTile(pDst, *p[8], xRight, yUnder);
        benchmark::DoNotOptimize(pixman_image_get_data(pDst));
        pixman_image_unref(pDst);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PixmanFrameTiles)->Unit(benchmark::kMillisecond);

// One end piece serves both the left and the right end, so four pieces fill the six slots of the
// skin.
struct BenchBarPieces {
    BenchPiece trackEnd{kBenchBarEnd, kBenchBarThick, 11};
    BenchPiece trackWay{kBenchBarWay, kBenchBarThick, 12};
    BenchPiece barEnd{kBenchBarEnd, kBenchBarThick, 13};
    BenchPiece barWay{kBenchBarWay, kBenchBarThick, 14};
};

void BM_ProgressBarCompose(benchmark::State& state) {
    BenchBarPieces pieces;
    MirelGL::MGLProgressBarSkin skin;
    skin.trackLeft.Set(&pieces.trackEnd.image, nullptr);
    skin.trackWay.Set(&pieces.trackWay.image, nullptr);
    skin.trackRight.Set(&pieces.trackEnd.image, nullptr);
    skin.barLeft.Set(&pieces.barEnd.image, nullptr);
    skin.barWay.Set(&pieces.barWay.image, nullptr);
    skin.barRight.Set(&pieces.barEnd.image, nullptr);
    MirelGL::MGLSpriteProgressBar bar;
    bar.SetLengths(kBenchBarLength, kBenchBarLength);
    bar.SetSkin(skin);
    for (auto _ : state) {
        bar.Rebuild();
        benchmark::DoNotOptimize(bar.GetBarImage());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgressBarCompose)->Unit(benchmark::kMicrosecond);

void BM_PixmanProgressBarTiles(benchmark::State& state) {
    BenchBarPieces pieces;
    // (1920 - 8) / 8 = 239 way tiles, which with two 4-pixel ends give exactly 1920 pixels; the
    // right end starts at 1916.
    const int32_t n = (kBenchBarLength - 2 * kBenchBarEnd) / kBenchBarWay;
    const int32_t w = n * kBenchBarWay + 2 * kBenchBarEnd;
    for (auto _ : state) {
        const BenchPiece* const sets[2][2] = {{&pieces.trackEnd, &pieces.trackWay},
                                              {&pieces.barEnd, &pieces.barWay}};
        // Track and bar each get an image of their own, so one item in the result stands for two
        // composed strips.
        for (const auto& s : sets) {
            pixman_image_t* pDst =
                pixman_image_create_bits(PIXMAN_a8r8g8b8, w, kBenchBarThick, nullptr, w * 4);
            BenchPixmanTile(pDst, *s[0], 0, 0);
            for (int32_t i = 0; i < n; ++i) {
                BenchPixmanTile(pDst, *s[1], kBenchBarEnd + i * kBenchBarWay, 0);
            }
            BenchPixmanTile(pDst, *s[0], kBenchBarEnd + n * kBenchBarWay, 0);
            benchmark::DoNotOptimize(pixman_image_get_data(pDst));
            pixman_image_unref(pDst);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PixmanProgressBarTiles)->Unit(benchmark::kMicrosecond);

}  // namespace
