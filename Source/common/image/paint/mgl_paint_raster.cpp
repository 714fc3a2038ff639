// The scan converter of convex polygons and the thin-line rasteriser. Both
// write a span list in 16.16: a row covers the columns x with
// x0 <= x * 65536 < x1. Coordinates that are NaN or infinite give no span;
// far coordinates are limited in floating point before any 16.16
// conversion, so no conversion overflows.
#include <algorithm>
#include <cmath>

#include "common/image/paint/mgl_paint_buffer.h"

namespace MirelGL {

namespace {

// Farther than any image side from every clip; the x of a polygon edge is
// limited to this before it becomes 16.16.
constexpr double kFarX = 32767.0;
// Lines with a coordinate beyond this are first cut to a box around the
// clip, so that the 16.16 values and their 64-bit products stay in range.
constexpr double kLineLimit = 16384.0;

bool Finite(const MGLVector2D& p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

void ResetList(MGLPaintSpanList* pList, const MGLPaintClip& clip) {
    pList->yFirst = 0;
    pList->yLast = -1;
    pList->nTotal = 0;
    pList->yBase = clip.y0;
    const auto rows = static_cast<size_t>(std::max(0, clip.y1 - clip.y0 + 1));
    if (pList->spans.size() < rows)
        pList->spans.resize(rows);
}

// pair k: every channel of both words times k, >> 8.
void ScalePair(uint32_t* out, const uint32_t* in, uint32_t k) {
    for (int w = 0; w < 2; ++w) {
        uint32_t r = 0;
        for (int c = 0; c < 4; ++c)
            r |= ((((in[w] >> (8 * c)) & 0xFF) * k) >> 8) << (8 * c);
        out[w] = r;
    }
}

// a (256 - k) + b k, channel by channel with saturation.
void MixPair(uint32_t* out, const uint32_t* a, const uint32_t* b, uint32_t k) {
    uint32_t sa[2], sb[2];
    ScalePair(sa, a, 256 - k);
    ScalePair(sb, b, k);
    for (int w = 0; w < 2; ++w) {
        uint32_t r = 0;
        for (int c = 0; c < 4; ++c) {
            const uint32_t v = ((sa[w] >> (8 * c)) & 0xFF) + ((sb[w] >> (8 * c)) & 0xFF);
            r |= std::min(v, 255u) << (8 * c);
        }
        out[w] = r;
    }
}

int64_t Round16(double v) {
    return std::llround(v * 65536.0);
}

}  // namespace

bool mglScanConvertPolygon(MGLPaintSpanList* pList, const MGLPaintClip& clip, const MGLVector2D* v,
                           uint32_t n, const uint32_t (*pColors)[2]) {
    ResetList(pList, clip);
    if (v == nullptr || n < 3 || clip.x1 < clip.x0 || clip.y1 < clip.y0)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        if (!Finite(v[i]))
            return false;
    }
    uint32_t top = 0;
    for (uint32_t i = 1; i < n; ++i) {
        if (v[i].y < v[top].y)
            top = i;
    }
    auto fwd = [n](uint32_t i) { return i + 1 == n ? 0 : i + 1; };
    auto back = [n](uint32_t i) { return i == 0 ? n - 1 : i - 1; };
    auto chainEnd = [&](auto step) {
        uint32_t i = top, end = top;
        for (uint32_t k = 1; k < n; ++k) {
            const uint32_t j = step(i);
            if (v[j].y < v[i].y)
                break;
            if (v[j].y > v[i].y)
                end = j;
            i = j;
        }
        return end;
    };
    const uint32_t endA = chainEnd(fwd), endB = chainEnd(back);
    if (v[top].y > static_cast<float>(clip.y1))
        return false;
    if (v[endA].y <= static_cast<float>(clip.y0) && v[endB].y <= static_cast<float>(clip.y0)) {
        return false;
    }
    const int64_t firstRow = std::max<int64_t>(clip.y0, (Round16(v[top].y) + 0xFFFF) >> 16);
    if (firstRow > clip.y1)
        return false;

    static const uint32_t kNoColor[2] = {0x00FFFFFF, 0};
    uint32_t a = top, b = top;
    bool bProduced = false;
    struct Edge {
        int64_t x;
        uint32_t color[2];
    };
    auto edgeAt = [&](uint32_t p, uint32_t q, int32_t y) {
        const MGLVector2D &P = v[p], &Q = v[q];
        const double dy = static_cast<double>(Q.y) - P.y;
        // A vertical edge without colours is at P.x on every row (0 times
        // the finite u adds nothing): no division for it.
        const bool bVertical = Q.x == P.x && pColors == nullptr;
        const double u = dy > 1e-6 && !bVertical ? (y - static_cast<double>(P.y)) / dy : 0.0;
        double x = P.x + (static_cast<double>(Q.x) - P.x) * u;
        x = std::clamp(x, -kFarX, kFarX);
        Edge e;
        e.x = static_cast<int32_t>(static_cast<float>(x) * 65536.0f);
        if (pColors != nullptr) {
            const auto w = static_cast<uint32_t>(std::clamp<long>(std::lround(u * 256.0), 0, 256));
            MixPair(e.color, pColors[p], pColors[q], w);
        } else {
            e.color[0] = kNoColor[0];
            e.color[1] = kNoColor[1];
        }
        return e;
    };
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    uint32_t aKept = kNone, bKept = kNone;
    Edge ea{}, eb{};
    for (auto y = static_cast<int32_t>(firstRow); y <= clip.y1; ++y) {
        while (a != endA && v[fwd(a)].y <= static_cast<float>(y))
            a = fwd(a);
        while (b != endB && v[back(b)].y <= static_cast<float>(y))
            b = back(b);
        if (a == endA || b == endB)
            break;
        // A vertical edge without colours gives the same x on every row: it
        // is computed once per edge.
        if (a != aKept) {
            ea = edgeAt(a, fwd(a), y);
            aKept = pColors == nullptr && v[fwd(a)].x == v[a].x ? a : kNone;
        }
        if (b != bKept) {
            eb = edgeAt(b, back(b), y);
            bKept = pColors == nullptr && v[back(b)].x == v[b].x ? b : kNone;
        }
        const Edge& l = ea.x <= eb.x ? ea : eb;
        const Edge& r = ea.x <= eb.x ? eb : ea;
        const int64_t first = (l.x + 0xFFFF) >> 16, last = (r.x - 1) >> 16;
        if (last >= clip.x0 && first <= clip.x1) {
            MGLPaintSpan& s = pList->Row(y);
            s.x0 = static_cast<int32_t>(l.x);
            s.x1 = static_cast<int32_t>(r.x);
            s.colorLeft[0] = l.color[0];
            s.colorLeft[1] = l.color[1];
            s.colorRight[0] = r.color[0];
            s.colorRight[1] = r.color[1];
            if (first < clip.x0) {
                s.x0 = clip.x0 * 65536;
                if (pColors != nullptr) {
                    const auto k = static_cast<uint32_t>(((clip.x0 - first) << 8) / (last - first));
                    MixPair(s.colorLeft, l.color, r.color, std::min(k, 256u));
                }
            }
            if (last > clip.x1) {
                s.x1 = clip.x1 * 65536 + 0xFFFF;
                if (pColors != nullptr) {
                    const auto k = static_cast<uint32_t>(((last - clip.x1) << 8) / (last - first));
                    MixPair(s.colorRight, r.color, l.color, std::min(k, 256u));
                }
            }
            if (!bProduced)
                pList->yFirst = y;
            bProduced = true;
            pList->yLast = y;
            const int64_t cnt =
                std::min<int64_t>(last, clip.x1) - std::max<int64_t>(first, clip.x0) + 1;
            pList->nTotal += static_cast<int32_t>(std::max<int64_t>(cnt, 0));
        } else if (bProduced) {
            break;
        }
    }
    if (!bProduced)
        pList->nTotal = 0;
    return bProduced;
}

namespace {

// Cuts the segment to the box; false when nothing is left. pMoved tells
// which ends moved (1 start, 2 end).
bool CutSegment(double& x0, double& y0, double& x1, double& y1, double bx0, double by0, double bx1,
                double by1, uint32_t* pMoved) {
    double t0 = 0.0, t1 = 1.0;
    const double dx = x1 - x0, dy = y1 - y0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0 - bx0, bx1 - x0, y0 - by0, by1 - y0};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0)
                return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0.0) {
            t0 = std::max(t0, t);
        } else {
            t1 = std::min(t1, t);
        }
    }
    if (t0 > t1)
        return false;
    *pMoved = (t0 > 0.0 ? 1u : 0u) | (t1 < 1.0 ? 2u : 0u);
    const double nx0 = x0 + dx * t0, ny0 = y0 + dy * t0;
    x1 = x0 + dx * t1;
    y1 = y0 + dy * t1;
    x0 = nx0;
    y0 = ny0;
    return true;
}

}  // namespace

bool mglRasteriseThinLine(MGLPaintSpanList* pList, const MGLPaintClip& clip, MGLVector2D S,
                          MGLVector2D E, uint32_t nSkip) {
    ResetList(pList, clip);
    if (!Finite(S) || !Finite(E) || clip.x1 < clip.x0 || clip.y1 < clip.y0)
        return false;
    double sx = S.x, sy = S.y, ex = E.x, ey = E.y;
    if (std::max({std::fabs(sx), std::fabs(sy), std::fabs(ex), std::fabs(ey)}) > kLineLimit) {
        uint32_t moved = 0;
        if (!CutSegment(sx, sy, ex, ey, clip.x0 - 2.0, clip.y0 - 2.0, clip.x1 + 3.0, clip.y1 + 3.0,
                        &moved)) {
            return false;
        }
        nSkip &= ~moved;  // a moved end lies outside the clip: nothing to leave out
        // The cut of a line from beyond double precision may land a little
        // outside the box.
        sx = std::clamp(sx, clip.x0 - 2.0, clip.x1 + 3.0);
        ex = std::clamp(ex, clip.x0 - 2.0, clip.x1 + 3.0);
        sy = std::clamp(sy, clip.y0 - 2.0, clip.y1 + 3.0);
        ey = std::clamp(ey, clip.y0 - 2.0, clip.y1 + 3.0);
    }
    const auto X0 = static_cast<int64_t>(std::floor(sx)), Y0 = static_cast<int64_t>(std::floor(sy));
    const auto X1 = static_cast<int64_t>(std::floor(ex)), Y1 = static_cast<int64_t>(std::floor(ey));
    const int64_t cx0 = int64_t{clip.x0} * 65536, cx1 = int64_t{clip.x1} * 65536 + 0xFFFF;

    auto emit = [&](int64_t y, int64_t first, int64_t last) {
        MGLPaintSpan& s = pList->Row(static_cast<int32_t>(y));
        s.x0 = static_cast<int32_t>(first * 65536);
        s.x1 = static_cast<int32_t>(last * 65536 + 0xFFFF);
        s.colorLeft[0] = s.colorRight[0] = 0x00FFFFFF;
        s.colorLeft[1] = s.colorRight[1] = 0;
        if (pList->nTotal == 0)
            pList->yFirst = static_cast<int32_t>(y);
        pList->yLast = static_cast<int32_t>(y);
        pList->nTotal += static_cast<int32_t>(last - first + 1);
    };
    // Leaves out column col at whichever end of [first, last] holds it.
    auto leaveOut = [](int64_t& first, int64_t& last, int64_t col) {
        if (first == col) {
            ++first;
        } else if (last == col) {
            --last;
        }
    };

    if (Y0 == Y1) {
        if (Y0 < clip.y0 || Y0 > clip.y1)
            return false;
        int64_t first = std::min(X0, X1), last = std::max(X0, X1);
        if (last < clip.x0 || first > clip.x1)
            return false;
        first = std::max<int64_t>(first, clip.x0);
        last = std::min<int64_t>(last, clip.x1);
        if (nSkip & 1)
            leaveOut(first, last, X0);
        if ((nSkip & 2) && first <= last)
            leaveOut(first, last, X1);
        if (first > last)
            return false;
        emit(Y0, first, last);
        return true;
    }

    const bool bStartIsTop = sy < ey;
    const double tx = bStartIsTop ? sx : ex, ty = bStartIsTop ? sy : ey;
    const double bx = bStartIsTop ? ex : sx, by = bStartIsTop ? ey : sy;
    const bool bSkipT = (nSkip & (bStartIsTop ? 1u : 2u)) != 0;
    const bool bSkipB = (nSkip & (bStartIsTop ? 2u : 1u)) != 0;
    // A nearly flat line crossing a row boundary has a huge slope: it is
    // limited, and every boundary x is kept within the segment's own extent.
    const double slopeD = std::clamp((bx - tx) * 65536.0 / (by - ty), -1.0e15, 1.0e15);
    const int64_t slope = std::llround(slopeD);
    const int64_t Tx = Round16(tx), Ty = Round16(ty), Bx = Round16(bx);
    const int64_t d = slope >= 0 ? 1 : -1;
    const int64_t yT = bStartIsTop ? Y0 : Y1, yB = bStartIsTop ? Y1 : Y0;
    const int64_t colT = bStartIsTop ? X0 : X1, colB = bStartIsTop ? X1 : X0;
    const int64_t xMin = std::min(Tx, Bx) - 1, xMax = std::max(Tx, Bx) + 1;
    auto boundary = [&](int64_t y) {
        const __int128 x = ((static_cast<__int128>(y * 65536 - Ty) * slope) >> 16) + Tx;
        return static_cast<int64_t>(std::clamp<__int128>(x, xMin, xMax));
    };

    int64_t y = std::max<int64_t>(yT, clip.y0);
    int64_t entry = y == yT ? Tx : boundary(y);
    bool bAny = false;
    for (; y <= clip.y1 && y <= yB; ++y) {
        const int64_t exitBoundary = boundary(y + 1);
        int64_t en = y == yT ? Tx : entry;
        int64_t ex = y == yB ? Bx : exitBoundary - d;
        entry = exitBoundary;
        int64_t L = std::min(en, ex), R = std::max(en, ex);
        if (R < cx0 || L > cx1) {
            if (bAny)
                pList->Row(static_cast<int32_t>(y)) = MGLPaintSpan{0, 0, {0, 0}, {0, 0}};
            continue;
        }
        L = std::max(L, cx0);
        R = std::min(R, cx1);
        if ((L >> 16) == (R >> 16))
            L &= ~int64_t{0xFFFF};
        R |= 1;
        int64_t first = (L + 0xFFFF) >> 16, last = (R - 1) >> 16;
        if (y == yT && bSkipT)
            leaveOut(first, last, colT);
        if (y == yB && bSkipB && first <= last)
            leaveOut(first, last, colB);
        if (first > last) {
            if (y == yB)
                break;
            if (bAny)
                pList->Row(static_cast<int32_t>(y)) = MGLPaintSpan{0, 0, {0, 0}, {0, 0}};
            continue;
        }
        emit(y, first, last);
        bAny = true;
    }
    return bAny;
}

}  // namespace MirelGL
