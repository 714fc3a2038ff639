// The runtime-class records of the two paint interfaces and the default
// vector-drawing operations, which reduce every shape to DrawThinLines and
// FillPolygon.
#include "common/image/paint/mgl_paint_context_interface.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLPaintContextInterface, "MGLPaintContextInterface", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MGLDrawContextInterface, "MGLDrawContextInterface", VSLObject)

namespace {

constexpr double kPi = std::numbers::pi;

// A count computed in double, converted to float and rounded to the nearest
// integer (ties to even). NaN and negative values count as 0; values past
// 2^30 as 2^30, so no conversion overflows.
uint32_t RoundCount(double v) {
    const float f = static_cast<float>(v);
    if (!(f >= 0.0f))
        return 0;
    if (f >= 1073741824.0f)
        return 1u << 30;
    return static_cast<uint32_t>(std::nearbyint(f));
}

// The sweep from the smaller to the larger angle.
double SweepOf(float a, float b, double* pStart) {
    const float lo = std::min(a, b), hi = std::max(a, b);
    *pStart = lo;
    return static_cast<double>(hi) - static_cast<double>(lo);
}

MGLVector2D EllipsePoint(float xc, float yc, float rx, float ry, double angle) {
    return MGLVector2D{static_cast<float>(xc + std::cos(angle) * rx),
                       static_cast<float>(yc + std::sin(angle) * ry)};
}

}  // namespace

uint32_t MGLDrawContextInterface::EllipseSegmentCount(float rx, float ry) {
    const uint32_t n = RoundCount((static_cast<double>(rx) + ry) * kPi * 0.125) & ~3u;
    return std::clamp<uint32_t>(n, 32, 90);
}

uint32_t MGLDrawContextInterface::ArcSegmentCount(float rx, float ry, double sweep) {
    const uint32_t n = RoundCount((static_cast<double>(rx) + ry) * 0.25 * sweep / kPi) & ~3u;
    return std::clamp<uint32_t>(n, 12, 90);
}

uint32_t MGLDrawContextInterface::FillEllipsePointCount(float rx, float ry) {
    const uint32_t n = RoundCount((static_cast<double>(rx) + ry) * kPi * 0.25) & ~3u;
    return std::clamp<uint32_t>(n, 12, kMaxFillEllipsePoints);
}

uint32_t MGLDrawContextInterface::FillArcPieceCount(float rx, float ry, double w) {
    const uint32_t n = RoundCount(w * ((static_cast<double>(rx) + ry) * 0.5) / kPi);
    return std::clamp<uint32_t>(n, 6, 180);
}

int MGLDrawContextInterface::DrawThinLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                          uint32_t argbColor, double z, uint32_t nFlags) {
    const MGLVector2D pts[2] = {{static_cast<float>(x0), static_cast<float>(y0)},
                                {static_cast<float>(x1), static_cast<float>(y1)}};
    return DrawThinLines(pts, 1, argbColor, z, nFlags);
}

int MGLDrawContextInterface::DrawEllipse(float xc, float yc, float rx, float ry, uint32_t argbColor,
                                         double z, uint32_t nFlags) {
    const uint32_t n = EllipseSegmentCount(rx, ry);
    MGLVector2D pts[91];
    for (uint32_t i = 0; i <= n; ++i) {
        pts[i] = EllipsePoint(xc, yc, rx, ry, i * (2.0 * kPi / n) + kPi / n);
    }
    return DrawThinLines(pts, n, argbColor, z, nFlags);
}

int MGLDrawContextInterface::DrawArc(float xc, float yc, float rx, float ry, float radFirst,
                                     float radEnd, uint32_t argbColor, double z, uint32_t nFlags) {
    double start = 0.0;
    const double sweep = SweepOf(radFirst, radEnd, &start);
    const uint32_t n = ArcSegmentCount(rx, ry, sweep);
    MGLVector2D pts[94];
    pts[0] = MGLVector2D{xc, yc};
    for (uint32_t i = 0; i <= n; ++i) {
        pts[i + 1] = EllipsePoint(xc, yc, rx, ry, start + i * (sweep / n));
    }
    pts[n + 2] = MGLVector2D{xc, yc};
    return DrawThinLines(pts, n + 2, argbColor, z, nFlags);
}

int MGLDrawContextInterface::DrawBezier(const MGLVector2D* p, uint32_t nPoints, uint32_t argbColor,
                                        double z, uint32_t nFlags) {
    if (p == nullptr || nPoints < 4)
        return 1;
    std::vector<MGLVector2D> list;
    list.push_back(p[0]);
    for (uint32_t k = 0; k + 3 < nPoints; k += 3) {
        const MGLVector2D& p0 = p[k];
        const MGLVector2D& p1 = p[k + 1];
        const MGLVector2D& p2 = p[k + 2];
        const MGLVector2D& p3 = p[k + 3];
        const double len =
            std::hypot(static_cast<double>(p1.x) - p0.x, static_cast<double>(p1.y) - p0.y) +
            std::hypot(static_cast<double>(p2.x) - p1.x, static_cast<double>(p2.y) - p1.y) +
            std::hypot(static_cast<double>(p3.x) - p2.x, static_cast<double>(p3.y) - p2.y);
        // Capped like a filled ellipse: a huge or NaN length draws a bounded
        // number of steps.
        const uint32_t s = std::clamp<uint32_t>(RoundCount(len * 0.25), 8, kMaxFillEllipsePoints);
        for (uint32_t i = 1; i <= s; ++i) {
            const double t = static_cast<double>(i) / s;
            const double u = 1.0 - t;
            const double b0 = u * u * u, b1 = 3.0 * t * u * u, b2 = 3.0 * t * t * u, b3 = t * t * t;
            list.push_back(
                MGLVector2D{static_cast<float>(b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x),
                            static_cast<float>(b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y)});
        }
    }
    return DrawThinLines(list.data(), static_cast<uint32_t>(list.size() - 1), argbColor, z, nFlags);
}

int MGLDrawContextInterface::FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h,
                                           uint32_t argbColor, double z, uint32_t nFlags) {
    const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
    const float x1 = static_cast<float>(static_cast<int64_t>(x) + w);
    const float y1 = static_cast<float>(static_cast<int64_t>(y) + h);
    const MGLVector2D pts[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    return FillPolygon(pts, 4, argbColor, z, nFlags);
}

int MGLDrawContextInterface::FillEllipse(float xc, float yc, float rx, float ry, uint32_t argbColor,
                                         double z, uint32_t nFlags) {
    const uint32_t n = FillEllipsePointCount(rx, ry);
    std::vector<MGLVector2D> pts(n);
    for (uint32_t i = 0; i < n; ++i) {
        pts[i] = EllipsePoint(xc, yc, rx, ry, i * (2.0 * kPi / n) + kPi / n);
    }
    return FillPolygon(pts.data(), n, argbColor, z, nFlags);
}

int MGLDrawContextInterface::FillArc(float xc, float yc, float rx, float ry, float radFirst,
                                     float radEnd, uint32_t argbColor, double z, uint32_t nFlags) {
    double start = 0.0;
    const double sweep = SweepOf(radFirst, radEnd, &start);
    // Equal pieces of at most half a turn (a full turn given in floats is
    // two pieces, not two and a sliver). A sweep of several turns paints
    // its pieces one after another, so the ellipse is painted once a turn;
    // one past kMaxFillArcPieces pieces, or not finite, would be work
    // without end and is refused.
    const double halfTurns = sweep / kPi * (1.0 - 1e-6);
    if (!(halfTurns <= kMaxFillArcPieces))
        return 3;
    if (!(sweep > 0.0))
        return 0;
    const uint32_t pieces = std::max(1u, static_cast<uint32_t>(std::ceil(halfTurns)));
    const double w = sweep / pieces;
    MGLVector2D pts[182];
    for (uint32_t k = 0; k < pieces; ++k) {
        const double a0 = start + k * w;
        const uint32_t n = FillArcPieceCount(rx, ry, w);
        for (uint32_t i = 0; i <= n; ++i)
            pts[i] = EllipsePoint(xc, yc, rx, ry, a0 + i * (w / n));
        pts[n + 1] = MGLVector2D{xc, yc};
        FillPolygon(pts, n + 2, argbColor, z, nFlags);
    }
    return 0;
}

}  // namespace MirelGL
