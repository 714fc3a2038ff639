// 10,000 gradient-filled polygons (convex hexagons about 40 pixels across,
// each with its own three-colour linear gradient, translucent) on a
// 1920 x 1080 target: recorded through the buffered render context and
// replayed into the software renderer, beside cairo filling the same
// polygons with the same linear gradients into an image surface.
//
// One thread on both sides: the software renderer with one worker record
// (the calling thread), cairo as it is. Both use the C library's allocator.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/graphics/s3d/s3d_render_buffered_context.h"
#include "common/graphics/s3d/s3d_software_renderer.h"

using namespace MirelGL;

namespace {

// Both benchmarks take their target size from these two values, and the polygon centres are drawn
// from them as well.
constexpr int32_t kGradientWidth = 1920;
constexpr int32_t kGradientHeight = 1080;
constexpr uint32_t kGradientPolygons = 10000;
constexpr uint32_t kGradientCorners = 6;

struct GradientPolygon {
    MGLVector2D points[kGradientCorners];
    // The gradient runs from (x0, y0) to (x1, y1), with the three colours at its start, middle and
    // end.
    float x0, y0, x1, y1;
    uint32_t colors[3];  // premultiplied ARGB
};

// The list is built on the first call and then shared. The fixed seed gives the same polygons in
// every run, and both benchmarks fetch it before their timed loops.
const std::vector<GradientPolygon>& GradientPolygons() {
    static const std::vector<GradientPolygon> polygons = [] {
        std::vector<GradientPolygon> out(kGradientPolygons);
        std::mt19937 rng(5);
        // The margin of 30 is larger than the polygon radius of 20, so no polygon crosses the edge
        // of the target and neither side has clipping to do.
        std::uniform_real_distribution<float> ux(30.0f, kGradientWidth - 30.0f);
        std::uniform_real_distribution<float> uy(30.0f, kGradientHeight - 30.0f);
        std::uniform_real_distribution<float> ua(0.0f, 6.2831853f);
        std::uniform_int_distribution<uint32_t> uc(0, 255);
        for (GradientPolygon& p : out) {
            const float cx = ux(rng), cy = uy(rng), turn = ua(rng);
            for (uint32_t k = 0; k < kGradientCorners; ++k) {
                // The corners lie a sixth of a turn apart on a circle of radius 20; with turn = 0
                // they begin at (20, 0) and (10, 17.3) from the centre.
                const float a = turn + 6.2831853f * float(k) / kGradientCorners;
                p.points[k] = {cx + 20.0f * std::cos(a), cy + 20.0f * std::sin(a)};
            }
            // The axis goes from corner 3 through the centre to corner 0, 40 pixels in all, so the
            // gradient spans the polygon exactly.
            p.x0 = cx - 20.0f * std::cos(turn);
            p.y0 = cy - 20.0f * std::sin(turn);
            p.x1 = cx + 20.0f * std::cos(turn);
            p.y1 = cy + 20.0f * std::sin(turn);
            for (uint32_t& c : p.colors) {
                // Alpha lies between 128 and 255, which keeps the polygons visible and lets the
                // cairo side divide by it.
                const uint32_t a = 128 + uc(rng) / 2;
                // A channel of 200 with alpha 128 becomes 200 * 128 / 255 = 100. No channel can
                // exceed its alpha, as premultiplied colours require.
                const uint32_t r = uc(rng) * a / 255, g = uc(rng) * a / 255, b = uc(rng) * a / 255;
                c = (a << 24) | (r << 16) | (g << 8) | b;
            }
        }
        return out;
    }();
    return polygons;
}

void BM_BufferedContext_GradientPolygons(benchmark::State& st) {
    const std::vector<GradientPolygon>& polygons = GradientPolygons();
    MGLSmartImage target;
    if (target.CreateImage(kGradientWidth, kGradientHeight, formatARGB, 32, 0, 1, 0) != 0) {
        st.SkipWithError("no image");
        return;
    }
    S3DRenderBufferedContext context;
    S3DSoftwareRenderer renderer;
    // Set before the target is attached and before anything is drawn.
    renderer.SetWorkerLimit(1);
    if (renderer.AttachTargetImage(&target, nullptr, nullptr) != 0) {
        st.SkipWithError("attach failed");
        return;
    }
    for (auto _ : st) {
        // Each iteration begins from opaque black; translucent polygons would otherwise blend over
        // the previous frame.
        context.FillClearTarget(0xFF000000, 0);
        for (const GradientPolygon& p : polygons) {
            // The gradient is state of the context, so it is set ahead of the polygon that uses
            // it.
            context.SetLinearGradient(p.x0, p.y0, p.x1, p.y1, p.colors, 3);
            context.FillPolygon(p.points, kGradientCorners, 0xFFFFFFFF, 0, 0);
        }
        context.RenderFramesTo(&renderer);
        // Finish stands inside the loop so that the replayed drawing is counted, and before the
        // recording is cleared for the next iteration.
        renderer.Finish();
        context.ClearFrames();
    }
    renderer.DetachTargetImage();
    st.SetItemsProcessed(int64_t(st.iterations()) * kGradientPolygons);
}
BENCHMARK(BM_BufferedContext_GradientPolygons)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cairo_GradientPolygons(benchmark::State& st) {
    const std::vector<GradientPolygon>& polygons = GradientPolygons();
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kGradientWidth, kGradientHeight);
    cairo_t* cr = cairo_create(surface);
    // Without antialiasing cairo computes no partial coverage along the polygon edges.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (auto _ : st) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        for (const GradientPolygon& p : polygons) {
            cairo_pattern_t* pattern = cairo_pattern_create_linear(p.x0, p.y0, p.x1, p.y1);
            for (uint32_t k = 0; k < 3; ++k) {
                const uint32_t c = p.colors[k];
                // Alpha is at least 128 / 255, so the divisions below never meet zero. A stored
                // 100 with alpha 128 gives back 100 / 128 = 0.78.
                const double a = double(c >> 24) / 255.0;
                // cairo takes colours without alpha multiplied in.
                cairo_pattern_add_color_stop_rgba(
                    pattern, k / 2.0, double((c >> 16) & 0xFF) / 255.0 / a,
                    double((c >> 8) & 0xFF) / 255.0 / a, double(c & 0xFF) / 255.0 / a, a);
            }
            // The context takes its own reference to the pattern, so the destroy after the fill
            // only gives up the one held here.
            cairo_set_source(cr, pattern);
            cairo_move_to(cr, p.points[0].x, p.points[0].y);
            for (uint32_t k = 1; k < kGradientCorners; ++k) {
                cairo_line_to(cr, p.points[k].x, p.points[k].y);
            }
            cairo_close_path(cr);
            // Filling also clears the path, so the next polygon starts from an empty one.
            cairo_fill(cr);
            cairo_pattern_destroy(pattern);
        }
        // The flush completes any pending drawing to the surface within the measured time.
        cairo_surface_flush(surface);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    st.SetItemsProcessed(int64_t(st.iterations()) * kGradientPolygons);
}
BENCHMARK(BM_Cairo_GradientPolygons)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
