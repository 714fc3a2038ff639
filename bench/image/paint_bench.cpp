// The software paint engine at 1920 x 1080 beside pixman and cairo doing the
// same operation in the same run, as pixels per second of the paint's area:
// a solid rectangle fill, a convex polygon fill (cairo without
// antialiasing), one-pixel polylines (cairo's stroke without antialiasing),
// 256 x 256 premultiplied images at whole-pixel positions (pixman OVER),
// rotated and scaled images with bilinear sampling (pixman with a transform
// and PIXMAN_FILTER_BILINEAR) and linear gradients (pixman's linear
// gradient). The references run on one thread; the paint buffer runs with
// one worker and with four. Every side paints into pixel memory from the
// same allocator (the image records' own).
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pixman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_buffer.h"

namespace {

using namespace MirelGL;

// Each benchmark builds a Scene, which owns a full-screen target, a 256 x 256 sprite and a paint
// buffer attached to the target, and then repeats one drawing operation on it. The reference sides
// use the same Scene only for its images: PixmanOf and CairoOf wrap the pixel memory in place, so
// the wrappers have to be released before the Scene goes. Rate turns the iterations and a pixel
// count into the reported figure, and both sides of a comparison pass the same count. Setup,
// wrapping and release stay outside the timed loops.
constexpr int32_t kWidth = 1920, kHeight = 1080;

// The override ignores its argument, touches no pixel and returns 0, so a call to it leaves the
// buffer as CreateBuffer made it. The pixman and cairo wrappers hold the raw address and pitch and
// rely on that.
class KeptImage : public MGLSmartImage {
public:
    int NormalizeToTexture(uint32_t) override { return 0; }
};

// Fills a new 32-bit image with repeatable noise: the same seed gives the same pixels in every run
// and for every library.
void MakeImage(KeptImage* p, int32_t w, int32_t h, uint32_t seed) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = w;
    info.height = h;
    p->CreateBuffer(&info, 0, 0, 0);
    MGLImageBuffer* b = p->GetImageBuffer();
    uint32_t s = seed;
    for (int32_t y = 0; y < h; ++y) {
        // The pitch counts bytes, so the row address is worked out before the cast to pixels; the
        // 64-bit product keeps large images from overflowing.
        auto* row = reinterpret_cast<uint32_t*>(b->pImage + int64_t{y} * b->pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            s = s * 1664525u + 1013904223u;
            // Setting bit 0x40 keeps the alpha at 64 or more, so no pixel is fully transparent and
            // can be skipped by a blender.
            const uint32_t a = (s >> 24) | 0x40;
            // Premultiplied colour may not exceed its alpha, and the scaling guarantees it: with a
            // = 82 and a random byte of 255, c = 20910 >> 8 = 81. The multiplication by 0x010101
            // below copies c into red, green and blue, giving 0x52515151.
            const uint32_t c = (a * ((s >> 8) & 0xFF)) >> 8;
            row[x] = (a << 24) | (c * 0x010101u);
        }
    }
}

// Wraps the image's memory without copying it. The caller drops the result with
// pixman_image_unref, which leaves the pixels alone, and the KeptImage must outlive it.
pixman_image_t* PixmanOf(KeptImage* p) {
    MGLImageBuffer* b = p->GetImageBuffer();
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, b->width, b->height,
                                    reinterpret_cast<uint32_t*>(b->pImage), b->pitchLine);
}

// Cairo's ARGB32 is premultiplied and in native byte order, the same layout as pixman's a8r8g8b8,
// so the noise from MakeImage is valid for both. The surface borrows the memory as well and ends
// with cairo_surface_destroy.
cairo_surface_t* CairoOf(KeptImage* p) {
    MGLImageBuffer* b = p->GetImageBuffer();
    return cairo_image_surface_create_for_data(b->pImage, CAIRO_FORMAT_ARGB32, b->width, b->height,
                                               b->pitchLine);
}

// The images are declared before the paint buffer so that they are destroyed after it; the buffer
// is attached to target for its whole life.
struct Scene {
    KeptImage target, sprite;
    MGLPaintBuffer pb;
    explicit Scene(uint32_t nWorkers) {
        MakeImage(&target, kWidth, kHeight, 1);
        MakeImage(&sprite, 256, 256, 2);
        pb.AttachTargetImage(&target, nullptr, nullptr);
        pb.SetWorkSlotCount(nWorkers);
    }
};

// The shapes every side paints.
const MGLVector2D kPolygon[6] = {{960, 20},   {1800, 300}, {1850, 800},
                                 {960, 1060}, {80, 800},   {120, 300}};

// Gives 401 points, hence 400 lines, on a curve with x in 60..1860 and y in 20..1060, so no line
// leaves the target and clipping plays no part. The first point is (1860, 540).
std::vector<MGLVector2D> Polyline() {
    std::vector<MGLVector2D> pts;
    for (int i = 0; i <= 400; ++i) {
        const double a = i * 0.37;
        pts.push_back(MGLVector2D{static_cast<float>(960 + 900 * std::cos(a)),
                                  static_cast<float>(540 + 520 * std::sin(a * 1.3))});
    }
    return pts;
}

// A one-pixel line steps once per pixel along its longer axis, so its length is the larger of the
// two differences: a line going 30 across and 40 down counts 40. Leaving out one end per line
// keeps the shared joints from being counted twice.
double PolylinePixels() {
    double n = 0;
    const auto pts = Polyline();
    for (size_t i = 1; i < pts.size(); ++i) {
        n += std::max(std::fabs(pts[i].x - pts[i - 1].x), std::fabs(pts[i].y - pts[i - 1].y));
    }
    return n;
}

// Call this after the timed loop, when state.iterations() is final. kIsRate divides the total by
// the elapsed time, which is wall time here because the benchmarks ask for UseRealTime.
void Rate(benchmark::State& state, double pixels) {
    state.counters["pixels"] = benchmark::Counter(static_cast<double>(state.iterations()) * pixels,
                                                  benchmark::Counter::kIsRate);
}

const MGLAffine kRotScale(1.3f * 0.8660254f, 1.3f * 0.5f, -1.3f * 0.5f, 1.3f * 0.8660254f, 500,
                          100);

// ---- solid rectangle ----

void BM_Paint_SolidRect(benchmark::State& state) {
    Scene s(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state)
        s.pb.FillRectangle(0, 0, kWidth, kHeight, 0xFF336699, 0, 0);
    Rate(state, double{kWidth} * kHeight);
}
// Arg is the worker count read through range(0). Wall time is needed because the main thread's CPU
// time would leave out work done on other threads.
BENCHMARK(BM_Paint_SolidRect)->Arg(1)->Arg(4)->UseRealTime();

void BM_Pixman_SolidRect(benchmark::State& state) {
    Scene s(1);
    pixman_image_t* dst = PixmanOf(&s.target);
    // Pixman takes 16 bits per channel, so a byte is doubled: 0x66 becomes 0x6666. With full
    // alpha, OVER amounts to a plain overwrite.
    const pixman_color_t color{0x6666, 0x6666, 0x9999, 0xFFFF};
    const pixman_rectangle16_t rect{0, 0, kWidth, kHeight};
    for (auto _ : state)
        pixman_image_fill_rectangles(PIXMAN_OP_OVER, dst, &color, 1, &rect);
    pixman_image_unref(dst);
    Rate(state, double{kWidth} * kHeight);
}
BENCHMARK(BM_Pixman_SolidRect)->UseRealTime();

void BM_Cairo_SolidRect(benchmark::State& state) {
    Scene s(1);
    cairo_surface_t* surf = CairoOf(&s.target);
    cairo_t* cr = cairo_create(surf);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgba(cr, 0.4, 0.4, 0.6, 1.0);
    for (auto _ : state) {
        // cairo_fill clears the path, so the rectangle has to be added again in each iteration.
        cairo_rectangle(cr, 0, 0, kWidth, kHeight);
        cairo_fill(cr);
        // The flush makes cairo finish any pending drawing to the pixel memory inside the timed
        // part.
        cairo_surface_flush(surf);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    Rate(state, double{kWidth} * kHeight);
}
BENCHMARK(BM_Cairo_SolidRect)->UseRealTime();

// ---- convex polygon ----

constexpr double kPolygonPixels = 1.42e6;  // about the hexagon's area

void BM_Paint_Polygon(benchmark::State& state) {
    Scene s(static_cast<uint32_t>(state.range(0)));
    // The alpha of 0xC0 is below full, so the pixels are blended with what the previous iteration
    // left rather than overwritten.
    for (auto _ : state)
        s.pb.FillPolygon(kPolygon, 6, 0xC0204080, 0, 0);
    // Both polygon benchmarks use this same constant, so the ratio between them does not depend on
    // how exact it is.
    Rate(state, kPolygonPixels);
}
BENCHMARK(BM_Paint_Polygon)->Arg(1)->Arg(4)->UseRealTime();

void BM_Cairo_Polygon(benchmark::State& state) {
    Scene s(1);
    cairo_surface_t* surf = CairoOf(&s.target);
    cairo_t* cr = cairo_create(surf);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgba(cr, 0.25, 0.5, 1.0, 0.75);
    for (auto _ : state) {
        cairo_move_to(cr, kPolygon[0].x, kPolygon[0].y);
        for (int i = 1; i < 6; ++i)
            cairo_line_to(cr, kPolygon[i].x, kPolygon[i].y);
        cairo_close_path(cr);
        cairo_fill(cr);
        cairo_surface_flush(surf);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    Rate(state, kPolygonPixels);
}
BENCHMARK(BM_Cairo_Polygon)->UseRealTime();

// ---- one-pixel polylines ----

void BM_Paint_Polyline(benchmark::State& state) {
    Scene s(1);
    const auto pts = Polyline();
    for (auto _ : state) {
        // The count passed is that of the lines, 400, one less than the points.
        s.pb.DrawThinLines(pts.data(), static_cast<uint32_t>(pts.size() - 1), 0xFF80FF40, 0, 0);
    }
    Rate(state, PolylinePixels());
}
BENCHMARK(BM_Paint_Polyline)->UseRealTime();

void BM_Cairo_Polyline(benchmark::State& state) {
    Scene s(1);
    const auto pts = Polyline();
    cairo_surface_t* surf = CairoOf(&s.target);
    cairo_t* cr = cairo_create(surf);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr, 1.0);
    cairo_set_source_rgba(cr, 0.25, 1.0, 0.5, 1.0);
    for (auto _ : state) {
        // Cairo's whole coordinates lie on pixel corners. A stroke of width 1 along y = 20 would
        // cover 19.5 to 20.5 and straddle two rows; moved to 20.5 it covers row 20 exactly.
        cairo_move_to(cr, pts[0].x + 0.5, pts[0].y + 0.5);
        for (size_t i = 1; i < pts.size(); ++i)
            cairo_line_to(cr, pts[i].x + 0.5, pts[i].y + 0.5);
        cairo_stroke(cr);
        cairo_surface_flush(surf);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    Rate(state, PolylinePixels());
}
BENCHMARK(BM_Cairo_Polyline)->UseRealTime();

// ---- 256 x 256 images at whole-pixel positions, over the full screen ----

void BM_Paint_Sprites(benchmark::State& state) {
    Scene s(static_cast<uint32_t>(state.range(0)));
    MGLPaintParam param{};
    for (auto _ : state) {
        // The steps give 5 rows of 8 images. The last column starts at 1792 and shows 128 pixels,
        // the last row starts at 1024 and shows 56, so the visible parts cover the screen exactly
        // once and the rate can use its full area.
        for (int y = 0; y < kHeight; y += 256) {
            for (int x = 0; x < kWidth; x += 256) {
                param.ptPaint = MGLPoint{x, y};
                s.pb.DrawImage(param, &s.sprite, nullptr);
            }
        }
    }
    Rate(state, double{kWidth} * kHeight);
}
BENCHMARK(BM_Paint_Sprites)->Arg(1)->Arg(4)->UseRealTime();

void BM_Pixman_Sprites(benchmark::State& state) {
    Scene s(1);
    pixman_image_t* dst = PixmanOf(&s.target);
    pixman_image_t* src = PixmanOf(&s.sprite);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; y += 256) {
            for (int x = 0; x < kWidth; x += 256) {
                // The size is cut at the right and bottom edges here, while the paint side above
                // passes whole images.
                pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, x, y,
                                         std::min(256, kWidth - x), std::min(256, kHeight - y));
            }
        }
    }
    pixman_image_unref(src);
    pixman_image_unref(dst);
    Rate(state, double{kWidth} * kHeight);
}
BENCHMARK(BM_Pixman_Sprites)->UseRealTime();

// ---- rotated and scaled images, bilinear, a full-screen area ----

constexpr double kRotatedPixels = 256.0 * 256.0 * 1.3 * 1.3;

void BM_Paint_RotatedBilinear(benchmark::State& state) {
    Scene s(static_cast<uint32_t>(state.range(0)));
    MGLPaintParam param{};
    param.pAffine = &kRotScale;
    param.nFlags = paintSmoothStretch;
    for (auto _ : state)
        s.pb.DrawImage(param, &s.sprite, nullptr);
    Rate(state, kRotatedPixels);
}
BENCHMARK(BM_Paint_RotatedBilinear)->Arg(1)->Arg(4)->UseRealTime();

void BM_Pixman_RotatedBilinear(benchmark::State& state) {
    Scene s(1);
    pixman_image_t* dst = PixmanOf(&s.target);
    pixman_image_t* src = PixmanOf(&s.sprite);
    // The inverse of the placement, as pixman wants it (destination to source).
    const double a = kRotScale.m0, b = kRotScale.m1, c = kRotScale.m2, d = kRotScale.m3;
    // For a rotation with a uniform scale of 1.3 the determinant is 1.3 * 1.3 = 1.69.
    const double det = a * d - b * c;
    pixman_transform_t t;
    pixman_transform_init_identity(&t);
    // Only the 2 x 2 part is inverted, by swapping the diagonal, negating the rest and dividing by
    // det. The translation stays out of the matrix and is carried by sx and sy below.
    t.matrix[0][0] = pixman_double_to_fixed(d / det);
    t.matrix[0][1] = pixman_double_to_fixed(-c / det);
    t.matrix[1][0] = pixman_double_to_fixed(-b / det);
    t.matrix[1][1] = pixman_double_to_fixed(a / det);
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // The bounding box of the placed image, offset so that the source's
    // corner lands at the placement's translation.
    const int x0 =
        static_cast<int>(kRotScale.m4 + std::min({0.0, a * 256, c * 256, a * 256 + c * 256}));
    const int y0 =
        static_cast<int>(kRotScale.m5 + std::min({0.0, b * 256, d * 256, b * 256 + d * 256}));
    // The corners are the images of (0, 0), (256, 0), (0, 256) and (256, 256). With a = 1.126 and
    // c = -0.65 they span 333.6 to 788.2, so x0 = 333 and x1 = 788.
    const int x1 =
        static_cast<int>(kRotScale.m4 + std::max({0.0, a * 256, c * 256, a * 256 + c * 256}));
    const int y1 =
        static_cast<int>(kRotScale.m5 + std::max({0.0, b * 256, d * 256, b * 256 + d * 256}));
    // The source offset is given in destination steps, before the transform: sx = 333 - 500 =
    // -167. Destination column 500 is 167 steps into the box, which brings it to 0, the sprite's
    // corner.
    const int sx = x0 - static_cast<int>(kRotScale.m4), sy = y0 - static_cast<int>(kRotScale.m5);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, sx, sy, 0, 0, x0, y0, x1 - x0,
                                 y1 - y0);
    }
    pixman_image_unref(src);
    pixman_image_unref(dst);
    // The count is the placed image's own area, about 110,756 pixels. The composite walks the
    // larger bounding box, where samples outside the sprite are transparent.
    Rate(state, kRotatedPixels);
}
BENCHMARK(BM_Pixman_RotatedBilinear)->UseRealTime();

// ---- linear gradients over the full screen ----

const uint32_t kStops[3] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000};

void BM_Paint_LinearGradient(benchmark::State& state) {
    Scene s(static_cast<uint32_t>(state.range(0)));
    // Set once before the loop, so only the filling is timed. The axis runs from (0, 0) to (1920,
    // 360), slanted so that the colour changes along both x and y.
    s.pb.SetLinearGradient(0, 0, kWidth, kHeight / 3.0f, kStops, 3);
    for (auto _ : state)
        s.pb.FillRectangle(0, 0, kWidth, kHeight, 0xFFFFFFFF, 0, 0);
    Rate(state, double{kWidth} * kHeight);
}
BENCHMARK(BM_Paint_LinearGradient)->Arg(1)->Arg(4)->UseRealTime();

void BM_Pixman_LinearGradient(benchmark::State& state) {
    Scene s(1);
    pixman_image_t* dst = PixmanOf(&s.target);
    // Pixman's points are 16.16 fixed point, which holds whole parts up to 32767.
    const pixman_point_fixed_t p1{0, 0};
    const pixman_point_fixed_t p2{pixman_int_to_fixed(kWidth),
                                  pixman_double_to_fixed(kHeight / 3.0)};
    // The channels are listed red, green, blue, alpha, so the stops read blue, green, red, as
    // kStops does in ARGB order.
    const pixman_gradient_stop_t stops[3] = {{pixman_double_to_fixed(0.0), {0, 0, 0xFFFF, 0xFFFF}},
                                             {pixman_double_to_fixed(0.5), {0, 0xFFFF, 0, 0xFFFF}},
                                             {pixman_double_to_fixed(1.0), {0xFFFF, 0, 0, 0xFFFF}}};
    pixman_image_t* grad = pixman_image_create_linear_gradient(&p1, &p2, stops, 3);
    for (auto _ : state) {
        // SRC writes the gradient without reading the target; the stops are opaque, so nothing
        // beneath would show anyway.
        pixman_image_composite32(PIXMAN_OP_SRC, grad, nullptr, dst, 0, 0, 0, 0, 0, 0, kWidth,
                                 kHeight);
    }
    pixman_image_unref(grad);
    pixman_image_unref(dst);
    Rate(state, double{kWidth} * kHeight);
}
BENCHMARK(BM_Pixman_LinearGradient)->UseRealTime();

}  // namespace
