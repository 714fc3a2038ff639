// Polygon rasteriser: Sutherland-Hodgman clipping against the rectangle, then
// two edge walkers from the top vertex, one span per row.
#include "common/kernels/render/vsl_rasterizer.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct Vertex {
    float x, y;
};

// One clipping pass against [lo, hi] on one axis (0 x, 1 y).
void ClipPass(const std::vector<Vertex>& in, std::vector<Vertex>& out, int nAxis, float lo,
              float hi) {
    out.clear();
    auto coord = [nAxis](const Vertex& v) { return nAxis ? v.y : v.x; };
    auto code = [&](const Vertex& v) {
        float c = coord(v);
        return c < lo ? -1 : (c > hi ? 1 : 0);
    };
    auto cut = [&](const Vertex& p, const Vertex& c, float b) {
        float t = (b - coord(p)) / (coord(c) - coord(p));
        Vertex r;
        if (nAxis) {
            r.y = b;
            r.x = p.x + t * (c.x - p.x);
        } else {
            r.x = b;
            r.y = p.y + t * (c.y - p.y);
        }
        return r;
    };
    const Vertex* prev = &in.back();
    int nPrev = code(*prev);
    for (const Vertex& v : in) {
        int n = code(v);
        if (n == 0) {
            if (nPrev != 0)
                out.push_back(cut(*prev, v, nPrev < 0 ? lo : hi));
            out.push_back(v);
        } else if (n != nPrev) {
            if (nPrev != 0)
                out.push_back(cut(*prev, v, nPrev < 0 ? lo : hi));
            out.push_back(cut(*prev, v, n < 0 ? lo : hi));
        }
        prev = &v;
        nPrev = n;
    }
}

struct Fixed {
    int64_t x, y;  // 16.16
};

struct Walker {
    int nEnd;  // index of the current end vertex
    int nDir;
    int64_t nRowsLeft;
    float x, xStep;  // 1/65536 units
};

int64_t RowOf(int64_t y) {
    return y >> 16;
}

// Limits a 16.16 end to the clip columns.
int64_t LimitEnd(int64_t x, const VSLIntRect& clip) {
    if (RowOf(x) < clip.left)
        return int64_t(clip.left) * 65536;
    if (RowOf(x) > clip.right)
        return int64_t(clip.right) * 65536 + 0xFFFF;
    return x;
}

void WriteEnds(VSLSpanRecord* pRec, int64_t nLeft, int64_t nRight) {
    pRec->nLeftX = int32_t(nLeft >> 16);
    pRec->nLeftFraction = uint32_t(nLeft & 0xFFFF);
    pRec->nRightX = int32_t(nRight >> 16);
    pRec->nRightFraction = uint32_t(nRight & 0xFFFF);
    std::memset(pRec->leftColors, 0, 16);
}

// The record of a row lying on one line (the flat top or the single row):
// from the leftmost to the rightmost vertex exactly on y.
void WriteLineRecord(VSLSpanRecord* pRec, const std::vector<Fixed>& v, int nTop, int64_t y,
                     const VSLIntRect& clip) {
    int nMin = -1, nMax = -1;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].y != y)
            continue;
        if (nMin < 0 || v[i].x < v[nMin].x)
            nMin = int(i);
        if (nMax < 0 || v[i].x > v[nMax].x)
            nMax = int(i);
    }
    if (nMin < 0)
        nMin = nMax = nTop;
    int64_t l = v[nMin].x, r = v[nMax].x - 1;
    const int64_t cl = int64_t(clip.left) * 65536, cr = int64_t(clip.right) * 65536;
    if (RowOf(l) > clip.right) {
        l = cr;
        r = cr + 0xFFFF;
    } else if (RowOf(r) < clip.left) {
        l = cl;
        r = cl + 0xFFFF;
    } else {
        if (RowOf(l) < clip.left)
            l = cl;
        if (RowOf(r) > clip.right)
            r = cr + 0xFFFF;
    }
    WriteEnds(pRec, l, r);
    std::memset(pRec->leftNormal, 0, 16);
}

}  // namespace

extern "C" VSLSpanList* vslRasterizePolygon(VSLSpanList* pList, const VSLIntRect* pClip,
                                            uint32_t nCount, const VSLFloatPoint* pPositions,
                                            const uint8_t* pColors, const float* pNormals) {
    if (!pList || !pClip || nCount < 3 || !pPositions || pColors || pNormals)
        return nullptr;
    const VSLIntRect clip = *pClip;
    std::vector<Vertex> a(nCount), b;
    for (uint32_t i = 0; i < nCount; ++i) {
        if (!std::isfinite(pPositions[i].x) || !std::isfinite(pPositions[i].y))
            return nullptr;
        a[i] = {pPositions[i].x, pPositions[i].y};
    }
    ClipPass(a, b, 1, float(clip.top), float(int64_t(clip.bottom) + 1));
    if (b.size() < 3)
        return nullptr;
    ClipPass(b, a, 0, float(clip.left), float(int64_t(clip.right) + 1));
    if (a.size() < 3)
        return nullptr;

    const int m = int(a.size());
    std::vector<Fixed> v(m);
    for (int i = 0; i < m; ++i) {
        v[i].x = std::llrint(double(a[i].x) * 65536.0);
        v[i].y = std::llrint(double(a[i].y) * 65536.0);
    }
    int nTop = 0;
    for (int i = 1; i < m; ++i)
        if (v[i].y < v[nTop].y)
            nTop = i;
    int64_t nRow = RowOf(v[nTop].y) + 1;

    auto wrap = [m](int i) { return (i % m + m) % m; };
    // Takes the walker onto its next edge; false when it reaches the other
    // walker's end vertex above the current row.
    auto advance = [&](Walker& w, const Walker& other) {
        for (;;) {
            const Fixed s = v[w.nEnd];
            int nNext = wrap(w.nEnd + w.nDir);
            const Fixed t = v[nNext];
            int64_t d = RowOf(t.y) - nRow;
            w.nEnd = nNext;
            if (d < 0) {
                w.x = float(t.x);
                w.xStep = 0;
                if (nNext == other.nEnd)
                    return false;
                continue;
            }
            if (d == 0) {
                float f = float(65535 - (s.y & 0xFFFF)) / float(t.y - s.y);
                w.x = float(s.x) + f * float(t.x - s.x);
                w.xStep = 0;
                w.nRowsLeft = 1;
            } else {
                float p = float(65535 - (s.y & 0xFFFF)) / 65536.0f;
                w.xStep = 65536.0f * float(t.x - s.x) / float(t.y - s.y);
                w.x = float(s.x) + p * w.xStep;
                w.nRowsLeft = d + 1;
            }
            return true;
        }
    };

    Walker fw{nTop, 1, 0, float(v[nTop].x), 0};
    Walker bw{nTop, -1, 0, float(v[nTop].x), 0};
    VSLSpanRecord* pRec = pList->records;
    if (!advance(fw, bw)) {
        // Single row: the polygon crosses no row line.
        int64_t nLine = RowOf(v[nTop].y);
        bool bAllOnLine = true;
        for (const Fixed& f : v)
            if (f.y != nLine * 65536)
                bAllOnLine = false;
        pList->nFirstRow = pList->nLastRow = int32_t(nLine);
        if (bAllOnLine || nLine < clip.top || nLine > clip.bottom)
            return nullptr;
        WriteLineRecord(pRec, v, nTop, nLine * 65536, clip);
        return pList;
    }
    if (!advance(bw, fw))
        return nullptr;

    int64_t nFirst = nRow;
    if ((v[nTop].y & 0xFFFF) == 0 && RowOf(v[nTop].y) == clip.top) {
        WriteLineRecord(pRec++, v, nTop, v[nTop].y, clip);
        nFirst = clip.top;
    }
    while (nRow <= clip.bottom) {
        int64_t xf = LimitEnd(std::llrint(double(fw.x)), clip);
        int64_t xb = LimitEnd(std::llrint(double(bw.x)), clip);
        int64_t l = xf, r = xb;
        if (xf > xb)
            std::swap(l, r);
        WriteEnds(pRec, l, r - 1);
        fw.x += fw.xStep;
        bw.x += bw.xStep;
        if (nRow >= clip.top)
            ++pRec;
        ++nRow;
        if (nRow > clip.bottom)
            break;
        bool bDone = false;
        for (Walker* w : {&fw, &bw}) {
            Walker& o = (w == &fw) ? bw : fw;
            if (--w->nRowsLeft > 0)
                continue;
            if (w->nEnd == o.nEnd || !advance(*w, o)) {
                bDone = true;
                break;
            }
        }
        if (bDone)
            break;
    }
    if (nFirst < clip.top)
        nFirst = clip.top;
    int64_t nLast = nRow - 1;
    pList->nFirstRow = int32_t(nFirst);
    pList->nLastRow = int32_t(nLast);
    if (nFirst > clip.bottom || nLast < clip.top || nLast < nFirst)
        return nullptr;
    return pList;
}
