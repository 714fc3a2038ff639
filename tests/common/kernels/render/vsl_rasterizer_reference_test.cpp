// The polygon rasteriser against a reference written from its rules alone.
//
// The rules: row r is sampled on the line y = r - 1/65536 (rows ymin < r <=
// ymax), a span covers the columns x with left <= x <= right (its ends in
// 16.16, the right one 1/65536 short of the edge), so a pixel (x, r) is drawn
// when the point (x, r - 1/65536) lies in the polygon with its left edges
// included and its right edges excluded. The row at the clip's top (and, in
// the SSE variant, the one row of a polygon that crosses no row line) is
// sampled on its line itself. The reference decides this with exact edge
// functions on the 16.16 vertices. The rasteriser rounds each end to 1/65536
// and clips in single precision, so a pixel whose sample lies within the
// error bound of those steps from an edge may go either way; every other
// pixel must match, and the span ends, colours and normals must match the
// exact values within the bounds that the fixed-point steps allow.
//
// Thousands of random triangles with a fixed seed (ordinary, slivers, huge,
// sub-pixel, partly clipped, on exact grid positions) for both variants;
// meshes whose triangles share edges must cover every pixel once; and Mesa's
// llvmpipe, whose sampling at pixel centres and top-left rule (in its window
// coordinates) are the same rule after a shift of half a pixel, must draw the
// same pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/kernels/render/vsl_rasterizer.h"
#include "support/gles_coverage.h"

namespace {

using Rasterizer = VSLSpanList* (*)(VSLSpanList*, const VSLIntRect*, uint32_t, const VSLFloatPoint*,
                                    const uint8_t*, const float*);

struct VariantCase {
    const char* pName;
    Rasterizer pfn;
    bool bSSE;
};

const VariantCase kReferenceVariants[] = {{"x87", vslRasterizePolygonX87, false},
                                          {"sse", vslRasterizePolygonSSE, true}};

// splitmix64: the same sequence on every platform and library.
class Random {
public:
    explicit Random(uint64_t nSeed) : m_n(nSeed) {}
    uint64_t Next() {
        uint64_t z = (m_n += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Unit() { return double(Next() >> 11) * 0x1p-53; }
    double Range(double lo, double hi) { return lo + (hi - lo) * Unit(); }
    uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }

private:
    uint64_t m_n;
};

struct Triangle {
    VSLFloatPoint p[3];
    uint8_t c[3][8];
    float n[3][4];
};

std::string Describe(const Triangle& t, const VSLIntRect& clip) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "triangle (%.9g, %.9g) (%.9g, %.9g) (%.9g, %.9g) clip (%d, %d, %d, %d)",
                  double(t.p[0].x), double(t.p[0].y), double(t.p[1].x), double(t.p[1].y),
                  double(t.p[2].x), double(t.p[2].y), clip.left, clip.top, clip.right, clip.bottom);
    return text;
}

using I128 = __int128;

// 16.16 of a float coordinate, to nearest with ties to even.
int64_t ToFixed(float f) {
    return int64_t(std::nearbyint(double(f) * 65536.0));
}

// The spacing of floats at magnitude m (m > 0).
double FloatSpacing(double m) {
    int e = 0;
    std::frexp(m, &e);
    return std::ldexp(1.0, e - 24);
}

// Pixel columns of one row as the rasteriser drew them: empty when first >
// last.
struct Columns {
    int64_t first = 1, last = 0;
    bool Empty() const { return first > last; }
};

Columns ColumnsOf(const VSLSpanRecord& r) {
    const int64_t l = int64_t(r.nLeftX) * 65536 + r.nLeftFraction;
    const int64_t h = int64_t(r.nRightX) * 65536 + r.nRightFraction;
    Columns c;
    if (h < l)
        return c;
    // Columns x with l <= x * 65536 <= h.
    c.first = (l + 65535) >> 16;
    c.last = h >> 16;
    return c;
}

// The exact rules for one triangle and one clip rectangle.
class Reference {
public:
    Reference(const Triangle& t, const VSLIntRect& clip, bool bSSE) : m_clip(clip) {
        double nMaxAbs = 1;
        bool bInside = true;
        for (int i = 0; i < 3; ++i) {
            m_x[i] = ToFixed(t.p[i].x);
            m_y[i] = ToFixed(t.p[i].y);
            nMaxAbs = std::max({nMaxAbs, std::fabs(double(t.p[i].x)), std::fabs(double(t.p[i].y))});
            bInside = bInside && t.p[i].x >= float(clip.left) &&
                      t.p[i].x <= float(int64_t(clip.right) + 1) && t.p[i].y >= float(clip.top) &&
                      t.p[i].y <= float(int64_t(clip.bottom) + 1);
        }
        m_bClipped = !bInside;
        const I128 area =
            I128(m_x[1] - m_x[0]) * (m_y[2] - m_y[0]) - I128(m_y[1] - m_y[0]) * (m_x[2] - m_x[0]);
        m_nSign = area > 0 ? 1 : (area < 0 ? -1 : 0);
        m_bDegenerate = m_nSign == 0;
        if (m_bDegenerate)
            m_nSign = 1;
        // Error of a clipped vertex (16.16 units): the cut is a few float
        // operations on the original coordinates.
        m_fClipError = m_bClipped ? 16.0 * FloatSpacing(nMaxAbs) * 65536.0 + 4.0 : 0.0;
        // The y range of the polygon the clipping leaves, exactly.
        long double ymin = (long double)(std::min({m_y[0], m_y[1], m_y[2]}));
        long double ymax = (long double)(std::max({m_y[0], m_y[1], m_y[2]}));
        m_xmin = (long double)(std::min({m_x[0], m_x[1], m_x[2]}));
        m_xmax = (long double)(std::max({m_x[0], m_x[1], m_x[2]}));
        if (m_bClipped) {
            const std::vector<std::array<long double, 2>> poly = ClipExactly(t, clip);
            if (poly.size() < 3) {
                m_bNothing = true;
                ymin = ymax = 0;
            } else {
                ymin = ymax = poly[0][1];
                m_xmin = m_xmax = poly[0][0];
                for (const auto& p : poly) {
                    ymin = std::min(ymin, p[1]);
                    ymax = std::max(ymax, p[1]);
                    m_xmin = std::min(m_xmin, p[0]);
                    m_xmax = std::max(m_xmax, p[0]);
                }
            }
            // A row line this close to the ends may or may not be crossed.
            const long double tolY = 2 * m_fClipError + 2;
            const long double lo = std::ceil((ymin - tolY) / 65536),
                              hi = std::floor((ymin + tolY) / 65536);
            const long double lo2 = std::ceil((ymax - tolY) / 65536),
                              hi2 = std::floor((ymax + tolY) / 65536);
            m_bRowsUnsure = !m_bNothing && (lo <= hi || lo2 <= hi2);
        }
        m_ymin = ymin;
        m_ymax = ymax;
        // No r with ymin < r * 65536 <= ymax: the SSE variant's single row,
        // nothing in the plain one.
        const long double firstLine = std::floor(ymin / 65536) + 1;
        if (!m_bNothing && firstLine * 65536 > ymax) {
            if (bSSE) {
                m_bSingleRow = true;
                m_nSingleRow = int64_t(firstLine) - 1;
            } else {
                m_bNothing = true;
            }
        }
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 8; ++k)
                m_c[i][k] = t.c[i][k];
            const double len =
                std::sqrt(double(t.n[i][0]) * t.n[i][0] + double(t.n[i][1]) * t.n[i][1] +
                          double(t.n[i][2]) * t.n[i][2]);
            for (int k = 0; k < 4; ++k)
                m_n[i][k] = len > 0 ? double(t.n[i][k]) / len * 16384.0 : 0.0;
        }
    }

    bool Clipped() const { return m_bClipped; }
    // The row that the SSE variant samples on its line, if any.
    bool SingleRow(int64_t* pRow) const {
        *pRow = m_nSingleRow;
        return m_bSingleRow;
    }
    // The clipped polygon's rows cannot be told within the error bounds.
    bool RowsUnsure() const { return m_bRowsUnsure; }

    // Sutherland-Hodgman against the clip's area, in long double.
    static std::vector<std::array<long double, 2>> ClipExactly(const Triangle& t,
                                                               const VSLIntRect& clip) {
        std::vector<std::array<long double, 2>> poly;
        for (const VSLFloatPoint& p : t.p)
            poly.push_back({(long double)(p.x) * 65536, (long double)(p.y) * 65536});
        const long double bounds[2][2] = {
            {(long double)(clip.left) * 65536, ((long double)(clip.right) + 1) * 65536},
            {(long double)(clip.top) * 65536, ((long double)(clip.bottom) + 1) * 65536}};
        for (int axis = 1; axis >= 0; --axis) {
            for (int side = 0; side < 2; ++side) {
                const long double b = bounds[axis][side];
                auto inside = [&](const std::array<long double, 2>& p) {
                    return side == 0 ? p[size_t(axis)] >= b : p[size_t(axis)] <= b;
                };
                std::vector<std::array<long double, 2>> out;
                for (size_t i = 0; i < poly.size(); ++i) {
                    const auto& c = poly[i];
                    const auto& p = poly[(i + poly.size() - 1) % poly.size()];
                    if (inside(c) != inside(p)) {
                        const long double f =
                            (b - p[size_t(axis)]) / (c[size_t(axis)] - p[size_t(axis)]);
                        std::array<long double, 2> q = {p[0] + f * (c[0] - p[0]),
                                                        p[1] + f * (c[1] - p[1])};
                        q[size_t(axis)] = b;
                        out.push_back(q);
                    }
                    if (inside(c))
                        out.push_back(c);
                }
                poly.swap(out);
                if (poly.empty())
                    return poly;
            }
        }
        return poly;
    }
    bool Degenerate() const { return m_bDegenerate; }

    // The sample line of row r in 16.16.
    int64_t SampleY(int64_t r) const {
        if (r == m_clip.top || (m_bSingleRow && r == m_nSingleRow))
            return r * 65536;
        return r * 65536 - 1;
    }

    // The error bound (16.16 units, along x) of the span ends: the walkers
    // round the exact crossing to the nearest unit (their double-precision
    // steps add far less than a unit), and clipped vertices carry the error
    // of the single-precision cut.
    double Tolerance() const { return 1.0 + 2 * m_fClipError; }

    // What the exact rules say about the columns of one row.
    struct RowRule {
        int64_t inFirst, inLast;  // columns certainly drawn (none when inFirst > inLast)
        int64_t outBelow;         // columns <= outBelow certainly not drawn
        int64_t outAbove;         // columns >= outAbove certainly not drawn
        bool bNothing;            // no column of the row is drawn
    };

    RowRule Rule(int64_t r, double fTol) const {
        RowRule rule{m_clip.left, m_clip.right, int64_t(m_clip.left) - 1, int64_t(m_clip.right) + 1,
                     false};
        if (r < m_clip.top || r > m_clip.bottom || m_bNothing) {
            rule.bNothing = true;
            return rule;
        }
        // The left chain's and the right chain's exact crossings and the
        // widths of their error bands.
        long double aMax = -std::numeric_limits<long double>::infinity(), wA = 0;
        long double bMin = std::numeric_limits<long double>::infinity(), wB = 0;
        const int64_t Y = SampleY(r);
        for (int i = 0; i < 3; ++i) {
            const int j = (i + 1) % 3;
            const int64_t dx = m_x[j] - m_x[i], dy = m_y[j] - m_y[i];
            if (dx == 0 && dy == 0)
                continue;
            if (dy == 0) {
                // A horizontal edge: rows are exact. Inside below a top edge
                // (on it included), above a bottom edge (on it excluded).
                const I128 e = I128(m_nSign) * dx * (Y - m_y[i]);
                const bool bTop = m_nSign * dx > 0;
                if (e < 0 || (e == 0 && !bTop) || m_bDegenerate)
                    rule.bNothing = true;
                continue;
            }
            // Inside lies right of a left edge (-sign * dy > 0), left of a
            // right edge. The crossing with the sample line, in pixels.
            const bool bLeft = -m_nSign * dy > 0;
            const long double xc =
                (static_cast<long double>(m_x[i]) +
                 static_cast<long double>(Y - m_y[i]) * dx / static_cast<long double>(dy)) /
                65536.0L;
            // Vertical edges at float-exact positions are walked exactly.
            const bool bExact =
                dx == 0 && double(float(double(m_x[i]))) == double(m_x[i]) && !m_bClipped;
            long double w = 0;
            if (!bExact) {
                // Samples within fTol of the edge (along x for steep edges,
                // along y for flat ones) may go either way.
                const long double m = std::max(std::llabs(dx), std::llabs(dy));
                w = fTol * m / std::llabs(dy) / 65536.0L;
            }
            const int64_t cl = int64_t(std::ceil(xc - w)), fh = int64_t(std::floor(xc + w));
            if (bLeft && xc > aMax) {
                aMax = xc;
                wA = w;
            } else if (!bLeft && xc < bMin) {
                bMin = xc;
                wB = w;
            }
            if (bLeft) {
                // Drawn: x > xc + w (x >= xc when exact); not: x < xc - w.
                rule.inFirst = std::max(rule.inFirst, bExact ? int64_t(std::ceil(xc)) : fh + 1);
                rule.outBelow =
                    std::max(rule.outBelow, bExact ? int64_t(std::ceil(xc)) - 1 : cl - 1);
            } else {
                rule.inLast = std::min(rule.inLast, bExact ? int64_t(std::ceil(xc)) - 1 : cl - 1);
                rule.outAbove = std::min(rule.outAbove, bExact ? int64_t(std::ceil(xc)) : fh + 1);
            }
        }
        if (m_bDegenerate) {
            rule.inFirst = 1;
            rule.inLast = 0;
        }
        // Where the chains come within their errors of each other, the
        // walkers may pass each other and the ends swap: then only what lies
        // beyond both bands is certainly not drawn, on either side.
        if (std::isfinite(aMax) && std::isfinite(bMin) && bMin - aMax <= wA + wB) {
            const long double lo = std::min(aMax, bMin) - (wA + wB);
            const long double hi = std::max(aMax, bMin) + (wA + wB);
            rule.outBelow = std::min(rule.outBelow, int64_t(std::ceil(lo)) - 1);
            rule.outAbove = std::max(rule.outAbove, int64_t(std::floor(hi)) + 1);
        }
        // Whatever the edges' lines say far from the polygon: the ends lie
        // between the polygon's vertices, and rows beyond its top and bottom
        // get no record.
        const long double tolY = 2 * m_fClipError + 2;
        if (Y < m_ymin - tolY || Y > m_ymax + tolY)
            rule.bNothing = true;
        rule.outBelow = std::max(rule.outBelow, int64_t(std::ceil((m_xmin - fTol) / 65536)) - 1);
        rule.outAbove = std::min(rule.outAbove, int64_t(std::floor((m_xmax + fTol) / 65536)) + 1);
        rule.outBelow = std::max(rule.outBelow, int64_t(m_clip.left) - 1);
        rule.outAbove = std::min(rule.outAbove, int64_t(m_clip.right) + 1);
        return rule;
    }

    // The exact section of the row's sample line (16.16), clipped, and how
    // far along x each end may lie from it (an error fTol across a flat edge
    // moves its crossing further); false when it is empty.
    bool Section(int64_t r, double fTol, long double* pLeft, long double* pRight,
                 long double* pLeftError, long double* pRightError) const {
        const int64_t Y = SampleY(r);
        long double lo = static_cast<long double>(m_clip.left) * 65536.0L;
        long double hi = (static_cast<long double>(m_clip.right) + 1) * 65536.0L;
        long double wLo = 0, wHi = 0;
        for (int i = 0; i < 3; ++i) {
            const int j = (i + 1) % 3;
            const int64_t dx = m_x[j] - m_x[i], dy = m_y[j] - m_y[i];
            if (dy == 0) {
                if ((I128(m_nSign) * dx * (Y - m_y[i])) < 0)
                    return false;
                continue;
            }
            const long double xc =
                static_cast<long double>(m_x[i]) +
                static_cast<long double>(Y - m_y[i]) * dx / static_cast<long double>(dy);
            const long double w =
                fTol * static_cast<long double>(std::max(std::llabs(dx), std::llabs(dy))) /
                static_cast<long double>(std::llabs(dy));
            if (-m_nSign * dy > 0 && xc > lo) {
                lo = xc;
                wLo = w;
            } else if (-m_nSign * dy < 0 && xc < hi) {
                hi = xc;
                wHi = w;
            }
        }
        *pLeft = lo;
        *pRight = hi;
        *pLeftError = wLo + 1;
        *pRightError = wHi + 1;
        return hi - lo > wLo + wHi;
    }

    // The linear colour channel k (or normal component k - 8) at (X, Y).
    double Field(long double X, long double Y, int k) const {
        const long double x0 = m_x[0], y0 = m_y[0];
        const long double ax = m_x[1] - x0, ay = m_y[1] - y0;
        const long double bx = m_x[2] - x0, by = m_y[2] - y0;
        const long double det = ax * by - ay * bx;
        const long double u = ((X - x0) * by - (Y - y0) * bx) / det;
        const long double v = (ax * (Y - y0) - ay * (X - x0)) / det;
        auto value = [&](int i) { return k < 8 ? m_c[i][k] : m_n[i][k - 8]; };
        return double(value(0) + u * (value(1) - value(0)) + v * (value(2) - value(0)));
    }

    // The largest change of field k per pixel in x or y.
    double Gradient(int k) const {
        const double x0 = double(m_x[0]) / 65536, y0 = double(m_y[0]) / 65536;
        const double ax = double(m_x[1]) / 65536 - x0, ay = double(m_y[1]) / 65536 - y0;
        const double bx = double(m_x[2]) / 65536 - x0, by = double(m_y[2]) / 65536 - y0;
        const double det = ax * by - ay * bx;
        auto value = [&](int i) { return k < 8 ? m_c[i][k] : m_n[i][k - 8]; };
        const double d1 = value(1) - value(0), d2 = value(2) - value(0);
        const double gx = (d1 * by - d2 * ay) / det, gy = (d2 * ax - d1 * bx) / det;
        return std::max(std::fabs(gx), std::fabs(gy));
    }

    double ClipError() const { return m_fClipError; }

private:
    VSLIntRect m_clip;
    int64_t m_x[3], m_y[3];
    int m_nSign = 1;
    bool m_bDegenerate = false;
    bool m_bClipped = false;
    bool m_bSingleRow = false;
    bool m_bNothing = false;
    // The bounds of the polygon the clipping leaves (16.16).
    long double m_xmin = 0, m_xmax = 0, m_ymin = 0, m_ymax = 0;
    bool m_bRowsUnsure = false;
    int64_t m_nSingleRow = 0;
    double m_fClipError = 0;
    double m_c[3][8];
    double m_n[3][4];
};

struct ReferenceSpans {
    std::vector<uint8_t> block;
    VSLSpanList* list = nullptr;

    // Runs the rasteriser; null when it produced nothing.
    VSLSpanList* Run(const VariantCase& var, const VSLIntRect& clip, const Triangle& t,
                     bool bColours, bool bNormals) {
        block.assign(vslSpanListBytes(uint64_t(clip.bottom - clip.top + 1)), 0);
        uint8_t colours[24];
        float normals[12];
        for (int i = 0; i < 3; ++i) {
            std::copy(t.c[i], t.c[i] + 8, colours + 8 * i);
            std::copy(t.n[i], t.n[i] + 4, normals + 4 * i);
        }
        list = var.pfn(reinterpret_cast<VSLSpanList*>(block.data()), &clip, 3, t.p,
                       bColours ? colours : nullptr, bNormals ? normals : nullptr);
        return list;
    }
    const VSLSpanRecord* Row(int64_t r) const {
        if (list == nullptr || r < list->nFirstRow || r > list->nLastRow)
            return nullptr;
        return &list->records[r - list->nFirstRow];
    }
};

// Checks one triangle in one variant; returns the failures found (each
// reported).
int CheckTriangle(const VariantCase& var, const Triangle& t, const VSLIntRect& clip) {
    Reference ref(t, clip, var.bSSE);
    ReferenceSpans spans;
    const VSLSpanList* pList = spans.Run(var, clip, t, true, var.bSSE);
    int nFailures = 0;
    if (ref.RowsUnsure())
        return 0;
    auto fail = [&](int64_t r, const std::string& what) {
        if (++nFailures <= 3)
            ADD_FAILURE() << var.pName << " " << Describe(t, clip) << " row " << r << ": " << what;
    };
    if (pList != nullptr && (pList->nFirstRow < clip.top || pList->nLastRow > clip.bottom ||
                             pList->nLastRow < pList->nFirstRow)) {
        fail(pList->nFirstRow, "rows outside the clip");
        return nFailures;
    }
    // The rows to look at: the triangle's rows within the clip, and the
    // produced ones.
    double ymin = t.p[0].y, ymax = t.p[0].y;
    for (const VSLFloatPoint& p : t.p) {
        ymin = std::min(ymin, double(p.y));
        ymax = std::max(ymax, double(p.y));
    }
    int64_t r0 = std::max<int64_t>(clip.top, int64_t(std::floor(std::max(ymin, -1e7))) - 1);
    int64_t r1 = std::min<int64_t>(clip.bottom, int64_t(std::ceil(std::min(ymax, 1e7))) + 1);
    if (pList != nullptr) {
        r0 = std::min<int64_t>(r0, pList->nFirstRow);
        r1 = std::max<int64_t>(r1, pList->nLastRow);
    }
    const int64_t nFirst = pList != nullptr ? pList->nFirstRow : r0;
    for (int64_t r = r0; r <= r1; ++r) {
        const int64_t k = std::max<int64_t>(0, r - nFirst) + 1;
        const double fTol = ref.Tolerance();
        const Reference::RowRule rule = ref.Rule(r, fTol);
        const VSLSpanRecord* pRec = spans.Row(r);
        const Columns cols = pRec != nullptr ? ColumnsOf(*pRec) : Columns{};
        const bool bMustDraw = !rule.bNothing && rule.inFirst <= rule.inLast;
        if (cols.Empty()) {
            if (bMustDraw)
                fail(r, "columns " + std::to_string(rule.inFirst) + ".." +
                            std::to_string(rule.inLast) + " not drawn");
            continue;
        }
        if (rule.bNothing || cols.first <= rule.outBelow || cols.last >= rule.outAbove) {
            fail(r, "drew " + std::to_string(cols.first) + ".." + std::to_string(cols.last) +
                        ", outside " + std::to_string(rule.outBelow) + " / " +
                        std::to_string(rule.outAbove));
            continue;
        }
        if (bMustDraw && (cols.first > rule.inFirst || cols.last < rule.inLast)) {
            fail(r, "drew " + std::to_string(cols.first) + ".." + std::to_string(cols.last) +
                        ", must draw " + std::to_string(rule.inFirst) + ".." +
                        std::to_string(rule.inLast));
            continue;
        }
        // The ends, colours and normals where the section is clearly wider
        // than the error.
        long double xa, xb, ea, eb;
        if (ref.Degenerate() || !ref.Section(r, fTol, &xa, &xb, &ea, &eb))
            continue;
        const long double L = (long double)(pRec->nLeftX) * 65536 + pRec->nLeftFraction;
        const long double R = (long double)(pRec->nRightX) * 65536 + pRec->nRightFraction + 1;
        if (std::fabs(L - xa) > ea || std::fabs(R - xb) > eb) {
            fail(r, "ends " + std::to_string(double(L) / 65536) + ", " +
                        std::to_string(double(R) / 65536) + " for " +
                        std::to_string(double(xa / 65536)) + ", " +
                        std::to_string(double(xb / 65536)));
            continue;
        }
        const long double Y = ref.SampleY(r);
        for (int c = 0; c < 8; ++c) {
            if (!var.bSSE && (c == 3 || c == 7))
                continue;
            const double g = ref.Gradient(c);
            double tol = 2.0 + 3.0 * double(k + 2) / 128.0 + g * ref.ClipError() / 65536.0 * 2;
            if (ref.Clipped())
                tol += 4.0 + 2.0 * 255.0 / 128.0;
            // The fixed-point colour steps follow the edge, so g only counts
            // for the position error of clipped vertices and, at the ends of
            // one-row edges, for the 7-bit weights.
            tol += g / 64.0;
            const double wantL = ref.Field(xa, Y, c), wantR = ref.Field(xb, Y, c);
            if (std::fabs(pRec->leftColors[c] - wantL) > tol ||
                std::fabs(pRec->rightColors[c] - wantR) > tol) {
                fail(r, "colour byte " + std::to_string(c) + ": " +
                            std::to_string(pRec->leftColors[c]) + ", " +
                            std::to_string(pRec->rightColors[c]) + " for " + std::to_string(wantL) +
                            ", " + std::to_string(wantR) + " (within " + std::to_string(tol) + ")");
                break;
            }
        }
        if (var.bSSE) {
            for (int c = 0; c < 4; ++c) {
                const double g = ref.Gradient(8 + c);
                double tol = 3.0 + double(k + 2) * 0.02 + g * (fTol + ref.ClipError()) / 65536.0;
                if (ref.Clipped())
                    tol += 4.0;
                const double wantL = ref.Field(xa, Y, 8 + c), wantR = ref.Field(xb, Y, 8 + c);
                if (std::fabs(pRec->leftNormal[c] - wantL) > tol ||
                    std::fabs(pRec->rightNormal[c] - wantR) > tol) {
                    fail(r, "normal " + std::to_string(c) + ": " +
                                std::to_string(pRec->leftNormal[c]) + ", " +
                                std::to_string(pRec->rightNormal[c]) + " for " +
                                std::to_string(wantL) + ", " + std::to_string(wantR));
                    break;
                }
            }
        }
    }
    return nFailures;
}

void RandomAttributes(Random& rnd, Triangle& t) {
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 8; ++k)
            t.c[i][k] = uint8_t(rnd.Below(256));
        for (int k = 0; k < 4; ++k)
            t.n[i][k] = float(rnd.Range(-1, 1));
        t.n[i][2] += 2.0f;  // never of zero length
    }
}

enum class Shape { kOrdinary, kSliver, kHuge, kSubPixel, kPartlyOut, kGrid };

struct ShapeCase {
    const char* pName;
    Shape shape;
    int nCount;
};

// A triangle of the shape, for a clip of size x size at the origin.
Triangle MakeTriangle(Random& rnd, Shape shape, double size) {
    Triangle t{};
    auto point = [&](double lo, double hi) {
        return VSLFloatPoint{float(rnd.Range(lo, hi)), float(rnd.Range(lo, hi))};
    };
    switch (shape) {
        case Shape::kOrdinary:
            for (VSLFloatPoint& p : t.p)
                p = point(0, size);
            break;
        case Shape::kSliver: {
            // Two far points and a third almost on the line between them.
            const VSLFloatPoint a = point(0, size), b = point(0, size);
            const double s = rnd.Unit(), off = std::pow(10.0, rnd.Range(-4, 0));
            const double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy) + 1e-9;
            t.p[0] = a;
            t.p[1] = b;
            t.p[2] = {float(a.x + s * dx - dy / len * off), float(a.y + s * dy + dx / len * off)};
            if (rnd.Below(4) == 0)  // exactly flat ones too
                t.p[2] = {float(a.x + s * dx), float(a.y + s * dy)};
            break;
        }
        case Shape::kHuge: {
            // Vertices far outside, and edges that still cross the clip.
            const double far = std::pow(10.0, rnd.Range(3, 6.5));
            for (VSLFloatPoint& p : t.p)
                p = point(-far, far);
            break;
        }
        case Shape::kSubPixel: {
            const VSLFloatPoint a = point(0, size - 2);
            const double s = rnd.Range(0.01, 1.0);
            for (VSLFloatPoint& p : t.p)
                p = {float(a.x + rnd.Range(0, s)), float(a.y + rnd.Range(0, s))};
            break;
        }
        case Shape::kPartlyOut:
            for (VSLFloatPoint& p : t.p)
                p = point(-size * 0.5, size * 1.5);
            break;
        case Shape::kGrid: {
            // Positions on a half-pixel grid, half of them with two axis-
            // aligned legs: samples fall exactly on edges.
            auto grid = [&] { return float(double(rnd.Below(uint32_t(size) * 2)) * 0.5); };
            for (VSLFloatPoint& p : t.p)
                p = {grid(), grid()};
            if (rnd.Below(2) == 0) {
                t.p[1].y = t.p[0].y;
                t.p[2].x = t.p[rnd.Below(2)].x;
            }
            break;
        }
    }
    RandomAttributes(rnd, t);
    return t;
}

const ShapeCase kShapes[] = {
    {"ordinary", Shape::kOrdinary, 1500},
    {"sliver", Shape::kSliver, 1000},
    {"huge", Shape::kHuge, 400},
    {"sub-pixel", Shape::kSubPixel, 1500},
    {"partly out", Shape::kPartlyOut, 800},
    {"grid", Shape::kGrid, 1500},
};

TEST(RasterizerReference, RandomTrianglesMatchTheExactRules) {
    // Two clips: one at the origin, one whose top row lies inside the
    // triangles' range (rows at the clip's top are sampled on their line).
    const VSLIntRect clips[] = {{0, 0, 255, 255}, {37, 21, 200, 230}};
    for (const VariantCase& var : kReferenceVariants) {
        Random rnd(0x5EED0001);
        for (const ShapeCase& shape : kShapes) {
            int nFailures = 0;
            for (int i = 0; i < shape.nCount && nFailures < 10; ++i) {
                const VSLIntRect& clip = clips[i & 1];
                const Triangle t = MakeTriangle(rnd, shape.shape, 256);
                nFailures += CheckTriangle(var, t, clip);
            }
            EXPECT_EQ(nFailures, 0) << var.pName << " " << shape.pName;
        }
    }
}

// A grid of cells over [x0, x1] x [y0, y1], each split into two triangles by
// a random diagonal; the inner vertices are moved at random (half of them by
// whole or half pixels), every vertex has one colour.
struct Mesh {
    std::vector<VSLFloatPoint> points;
    std::vector<std::array<uint8_t, 8>> colours;
    std::vector<std::array<int, 3>> triangles;
};

Mesh MakeMesh(Random& rnd, int x0, int y0, int nCells, double cell) {
    Mesh m;
    const int n = nCells + 1;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            double x = x0 + i * cell, y = y0 + j * cell;
            if (i > 0 && i < nCells && j > 0 && j < nCells) {
                // Moves below a sixth of a cell keep every triangle's
                // orientation, so the triangles tile the outline.
                const double fMove = cell * 0.15;
                if (rnd.Below(2) == 0) {
                    // Whole or half pixels from the grid's position.
                    const int nSteps = int(fMove / 0.5);
                    x += 0.5 * (int(rnd.Below(uint32_t(2 * nSteps + 1))) - nSteps);
                    y += 0.5 * (int(rnd.Below(uint32_t(2 * nSteps + 1))) - nSteps);
                } else {
                    x += rnd.Range(-fMove, fMove);
                    y += rnd.Range(-fMove, fMove);
                }
            }
            m.points.push_back({float(x), float(y)});
            std::array<uint8_t, 8> c;
            for (uint8_t& b : c)
                b = uint8_t(rnd.Below(256));
            m.colours.push_back(c);
        }
    }
    for (int j = 0; j < nCells; ++j) {
        for (int i = 0; i < nCells; ++i) {
            const int a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            // Both orientations, so that shared edges are walked either way.
            if (rnd.Below(2) == 0) {
                m.triangles.push_back({a, b, d});
                m.triangles.push_back({a, d, c});
            } else {
                m.triangles.push_back({a, b, c});
                m.triangles.push_back({b, c, d});
            }
        }
    }
    return m;
}

// Rasterises every triangle of the mesh and counts the draws of each pixel
// of a size x size picture; at shared edges the ends of neighbouring spans
// must meet and carry the same colours.
std::vector<int> DrawMesh(const VariantCase& var, const Mesh& m, const VSLIntRect& clip, int size,
                          int* pColourMismatches) {
    std::vector<int> counts(size_t(size) * size_t(size), 0);
    // Per row: (left end, right end, colours at both ends) of every span.
    struct End {
        int64_t left, right;
        std::array<uint8_t, 8> lc, rc;
    };
    std::vector<std::vector<End>> rows(static_cast<size_t>(size));
    for (const auto& tri : m.triangles) {
        Triangle t{};
        for (int k = 0; k < 3; ++k) {
            t.p[k] = m.points[size_t(tri[size_t(k)])];
            std::copy(m.colours[size_t(tri[size_t(k)])].begin(),
                      m.colours[size_t(tri[size_t(k)])].end(), t.c[k]);
        }
        ReferenceSpans spans;
        const VSLSpanList* pList = spans.Run(var, clip, t, true, false);
        if (pList == nullptr)
            continue;
        // The SSE variant draws the one row of a polygon (or of what the clip
        // leaves of it) that crosses no row line, on the line itself, so that
        // thin polygons show: the row belongs to the neighbour above too. It
        // is the case where the plain variant draws nothing.
        ReferenceSpans plain;
        if (var.bSSE && plain.Run(kReferenceVariants[0], clip, t, true, false) == nullptr)
            continue;
        for (int64_t r = pList->nFirstRow; r <= pList->nLastRow; ++r) {
            const VSLSpanRecord& rec = pList->records[r - pList->nFirstRow];
            const Columns cols = ColumnsOf(rec);
            if (r < 0 || r >= size)
                continue;
            for (int64_t x = cols.first; x <= cols.last; ++x)
                if (x >= 0 && x < size)
                    ++counts[size_t(r) * size_t(size) + size_t(x)];
            const int64_t l = int64_t(rec.nLeftX) * 65536 + rec.nLeftFraction;
            const int64_t h = int64_t(rec.nRightX) * 65536 + rec.nRightFraction;
            if (h >= l) {
                End e{l, h, {}, {}};
                std::copy(rec.leftColors, rec.leftColors + 8, e.lc.begin());
                std::copy(rec.rightColors, rec.rightColors + 8, e.rc.begin());
                rows[size_t(r)].push_back(e);
            }
        }
    }
    *pColourMismatches = 0;
    for (auto& row : rows) {
        std::sort(row.begin(), row.end(),
                  [](const End& a, const End& b) { return a.left < b.left; });
        for (size_t i = 1; i < row.size(); ++i) {
            if (row[i].left != row[i - 1].right + 1)
                continue;
            for (int c = 0; c < 8; ++c)
                if ((var.bSSE || (c != 3 && c != 7)) &&
                    row[i].lc[size_t(c)] != row[i - 1].rc[size_t(c)])
                    ++*pColourMismatches;
        }
    }
    return counts;
}

TEST(RasterizerReference, MeshesCoverEveryPixelOnce) {
    constexpr int kSize = 160;
    struct MeshCase {
        const char* pName;
        int x0, y0, nCells;
        double cell;
        VSLIntRect clip;
    };
    // Inside the clip; cut by the clip on every side (the clip's top row is
    // drawn from the cut); fine cells of a few pixels; cells far larger than
    // the clip (cut in single precision from either end of a shared edge);
    // small cells cut into slivers by the clip.
    const MeshCase cases[] = {
        {"inside", 8, 8, 12, 12.0, {0, 0, kSize - 1, kSize - 1}},
        {"cut by the clip", -40, -30, 10, 24.0, {5, 7, 150, 140}},
        {"fine", 10, 12, 40, 3.5, {0, 0, kSize - 1, kSize - 1}},
        {"far outside", -2000, -1500, 6, 800.0, {3, 4, 150, 155}},
        {"very far", -150000, -120000, 6, 50000.0, {3, 4, 150, 155}},
        {"small cells far", -300, -300, 60, 10.0, {3, 4, 150, 155}},
    };
    for (const VariantCase& var : kReferenceVariants) {
        Random rnd(0x5EED0002);
        for (const MeshCase& mc : cases) {
            for (int round = 0; round < 8; ++round) {
                const Mesh m = MakeMesh(rnd, mc.x0, mc.y0, mc.nCells, mc.cell);
                int nColour = 0;
                const std::vector<int> counts = DrawMesh(var, m, mc.clip, kSize, &nColour);
                // The pixels the mesh's outline and the clip give: columns
                // x0 <= x < x1, rows y0 < r <= y1, and the clip's top row
                // when the mesh reaches it.
                const double x1 = mc.x0 + mc.nCells * mc.cell, y1 = mc.y0 + mc.nCells * mc.cell;
                int nWrong = 0;
                std::string first;
                for (int r = 0; r < kSize; ++r) {
                    for (int x = 0; x < kSize; ++x) {
                        const bool bInClip = x >= mc.clip.left && x <= mc.clip.right &&
                                             r >= mc.clip.top && r <= mc.clip.bottom;
                        const bool bRow = (r > mc.y0 && r <= y1) ||
                                          (r == mc.clip.top && mc.y0 <= mc.clip.top && y1 > r);
                        const bool bWant = bInClip && bRow && x >= mc.x0 && x < x1;
                        const int n = counts[size_t(r) * kSize + size_t(x)];
                        if (n != (bWant ? 1 : 0)) {
                            if (nWrong++ == 0)
                                first = "(" + std::to_string(x) + ", " + std::to_string(r) +
                                        ") drawn " + std::to_string(n) + " times";
                        }
                    }
                }
                EXPECT_EQ(nWrong, 0)
                    << var.pName << " " << mc.pName << " round " << round << ": " << first;
                EXPECT_EQ(nColour, 0) << var.pName << " " << mc.pName << " round " << round;
            }
        }
    }
}

// llvmpipe samples pixel centres with OpenGL's fill rule; moved by half a
// pixel, its samples are the rasteriser's (up to the 1/65536 of the rows'
// sample lines, and for edges through a sample exactly: there the rules
// agree for vertical and horizontal edges only). Its vertices are snapped to
// 1/256 pixel, so samples within 1/64 pixel of a sloped edge are left out.
TEST(RasterizerReference, CoverageMatchesLlvmpipe) {
    constexpr int kSize = 256, kTile = 32;
    qgx_test::GlesCoverage gl;
    std::string why;
    if (!gl.Open(kSize, kSize, &why))
        GTEST_SKIP() << "llvmpipe is not available: " << why;
    const VSLIntRect clip{0, 0, kSize - 1, kSize - 1};
    struct Batch {
        std::vector<Triangle> triangles;
    };
    // Tiles of small triangles (ordinary, slivers, sub-pixel, on a grid,
    // each within its tile), drawn 64 at a time; then huge ones one by one.
    Random rnd(0x5EED0003);
    std::vector<Batch> batches;
    const Shape tileShapes[] = {Shape::kOrdinary, Shape::kSliver, Shape::kSubPixel, Shape::kGrid};
    for (int b = 0; b < 24; ++b) {
        Batch batch;
        for (int ty = 0; ty < kSize / kTile; ++ty) {
            for (int tx = 0; tx < kSize / kTile; ++tx) {
                Triangle t = MakeTriangle(rnd, tileShapes[b % 4], kTile - 2);
                for (VSLFloatPoint& p : t.p) {
                    p.x += float(tx * kTile + 1);
                    p.y += float(ty * kTile + 1);
                }
                batch.triangles.push_back(t);
            }
        }
        batches.push_back(batch);
    }
    for (int b = 0; b < 150; ++b) {
        Batch batch;
        batch.triangles.push_back(
            MakeTriangle(rnd, b % 2 ? Shape::kHuge : Shape::kPartlyOut, kSize));
        batches.push_back(batch);
    }
    for (const VariantCase& var : kReferenceVariants) {
        int nCompared = 0, nWrong = 0;
        std::string first;
        for (const Batch& batch : batches) {
            std::vector<float> xy;
            std::vector<uint8_t> ours(size_t(kSize) * kSize, 0);
            std::vector<uint8_t> unsure(size_t(kSize) * kSize, 0);
            bool bSkip = false;
            for (const Triangle& t : batch.triangles) {
                for (const VSLFloatPoint& p : t.p) {
                    xy.push_back(p.x);
                    xy.push_back(p.y);
                    // OpenGL's window coordinates hold this much.
                    bSkip = bSkip || std::fabs(p.x) > 1e5f || std::fabs(p.y) > 1e5f;
                }
                ReferenceSpans spans;
                const VSLSpanList* pList = spans.Run(var, clip, t, false, false);
                Reference ref(t, clip, var.bSSE);
                for (int r = 0; r < kSize; ++r) {
                    const Reference::RowRule rule = ref.Rule(r, std::max(ref.Tolerance(), 1024.0));
                    // Pixels neither certainly in nor certainly out.
                    for (int x = 0; x < kSize; ++x) {
                        const bool bIn = !rule.bNothing && x >= rule.inFirst && x <= rule.inLast;
                        const bool bOut = rule.bNothing || x <= rule.outBelow || x >= rule.outAbove;
                        if (!bIn && !bOut)
                            unsure[size_t(r) * kSize + size_t(x)] = 1;
                    }
                    const VSLSpanRecord* pRec = spans.Row(r);
                    if (pList == nullptr || pRec == nullptr)
                        continue;
                    const Columns cols = ColumnsOf(*pRec);
                    for (int64_t x = cols.first; x <= cols.last; ++x)
                        ours[size_t(r) * kSize + size_t(x)] = 1;
                }
                // The SSE variant's single row and the clip's top row are
                // sampled on their lines, which OpenGL does not do.
                int64_t nSingle = 0;
                const bool bSingle = ref.SingleRow(&nSingle) && nSingle >= 0 && nSingle < kSize;
                for (int x = 0; x < kSize; ++x) {
                    unsure[size_t(x)] = 1;
                    if (bSingle)
                        unsure[size_t(nSingle) * kSize + size_t(x)] = 1;
                }
            }
            if (bSkip)
                continue;
            const std::vector<uint8_t> theirs = gl.Draw(xy);
            for (size_t i = 0; i < ours.size(); ++i) {
                if (unsure[i])
                    continue;
                ++nCompared;
                if (ours[i] != theirs[i] && nWrong++ == 0) {
                    first = "pixel (" + std::to_string(i % kSize) + ", " +
                            std::to_string(i / kSize) + "): ours " + std::to_string(ours[i]) +
                            ", llvmpipe " + std::to_string(theirs[i]);
                }
            }
        }
        EXPECT_EQ(nWrong, 0) << var.pName << ": " << first;
        EXPECT_GT(nCompared, 500000) << var.pName;
    }
}

}  // namespace
