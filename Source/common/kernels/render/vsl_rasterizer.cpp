// Polygon rasteriser: Sutherland-Hodgman clipping against the rectangle, then
// two edge walkers from the top vertex, one span per row. The colours travel
// along the edges as 8.7 fixed-point accumulators (a channel value x 128), the
// normals as floats scaled to 2.14.
//
// The edge positions step in double precision, so that every end is the
// exact crossing of its edge with the row's sample line rounded to 1/65536:
// an edge shared by two polygons ends exactly where the other begins, and the
// two chains of a polygon never cross.
//
// Two variants share the steps: the SSE one (16-bit saturating colour steps,
// all eight colour bytes, normals, a single-row case) and the plain one
// (channels 0-2 of each colour only, no normals, no single-row case).
#include "common/kernels/render/vsl_rasterizer.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/kernels/vsl_processor.h"

namespace {

struct Vertex {
    float x, y;
    float n[4];
    uint8_t c[8];
};

// A vertex array that keeps small polygons on the stack and moves to the
// heap only when it outgrows its inline room.
template <typename T, size_t N>
class SmallArray {
public:
    SmallArray() = default;
    explicit SmallArray(size_t n) { resize(n); }
    SmallArray(const SmallArray&) = delete;
    SmallArray& operator=(const SmallArray&) = delete;
    void reserve(size_t n) {
        if (n <= m_nCapacity)
            return;
        std::vector<T> grown(n);
        std::copy(m_p, m_p + m_nSize, grown.begin());
        m_heap.swap(grown);
        m_p = m_heap.data();
        m_nCapacity = n;
    }
    void resize(size_t n) {
        reserve(n);
        m_nSize = n;
    }
    void clear() { m_nSize = 0; }
    void push_back(const T& v) {
        if (m_nSize == m_nCapacity)
            reserve(m_nCapacity * 2);
        m_p[m_nSize++] = v;
    }
    size_t size() const { return m_nSize; }
    T& operator[](size_t i) { return m_p[i]; }
    const T& operator[](size_t i) const { return m_p[i]; }
    const T& back() const { return m_p[m_nSize - 1]; }
    T* begin() { return m_p; }
    T* end() { return m_p + m_nSize; }
    const T* begin() const { return m_p; }
    const T* end() const { return m_p + m_nSize; }

private:
    T m_inline[N];
    std::vector<T> m_heap;
    T* m_p = m_inline;
    size_t m_nSize = 0, m_nCapacity = N;
};

struct Variant {
    bool bSSE;
    bool bNormals;  // normals given and interpolated
    bool bColors;   // colours given
};

// The variant as a type: each combination gets its own copy of the walkers,
// with the variant's tests resolved when it is compiled.
template <bool SSE, bool Normals, bool Colors>
struct VariantOf {
    static constexpr Variant value{SSE, Normals, Colors};
};

// Conversions in the current rounding mode (to nearest, ties to even), as
// lrint does, without the library call.
int64_t RoundToInt64(double d) {
    return _mm_cvtsd_si64(_mm_set_sd(d));
}

int32_t RoundToInt32(float f) {
    return _mm_cvtss_si32(_mm_set_ss(f));
}

int Clamp255(int v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

int16_t Saturate16(int64_t v) {
    return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// A float rounded to nearest and saturated to int16; not a number gives 0.
int16_t RoundToInt16(float f) {
    if (!(f == f))
        return 0;
    if (f >= 32767.0f)
        return 32767;
    if (f <= -32768.0f)
        return -32768;
    return int16_t(RoundToInt32(f));
}

// One clipping pass against [lo, hi] on one axis (0 x, 1 y).
using VertexArray = SmallArray<Vertex, 32>;

void ClipPass(const VertexArray& in, VertexArray& out, int nAxis, float lo, float hi,
              const Variant& var) {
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
        if (!std::isfinite(t) || !std::isfinite(r.x) || !std::isfinite(r.y)) {
            // Ends near the float limits: the differences overflow in float,
            // so the cut is taken in double.
            const double td = (double(b) - coord(p)) / (double(coord(c)) - coord(p));
            t = float(td);
            if (nAxis)
                r.x = float(p.x + td * (double(c.x) - p.x));
            else
                r.y = float(p.y + td * (double(c.y) - p.y));
        }
        for (int i = 0; i < 4; ++i)
            r.n[i] = p.n[i] + t * (c.n[i] - p.n[i]);
        // SSE: 7-bit weight; plain: 8-bit weight.
        const int nShift = var.bSSE ? 7 : 8;
        const int k = int(RoundToInt64(double(t * float(1 << nShift))));
        for (int i = 0; i < 8; ++i)
            r.c[i] = uint8_t(Clamp255(p.c[i] + (((c.c[i] - p.c[i]) * k) >> nShift)));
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
    const Vertex* p;
};

struct Walker {
    int nEnd;  // index of the current end vertex
    int nDir;
    int64_t nRowsLeft;
    // x at the current row and its step, in 1/65536 units. Held in double:
    // single precision drifts by several units over a long edge, so that the
    // two chains of a triangle could cross where they meet and the record
    // become a span that a neighbouring triangle draws too.
    double x, xStep;
    // 8.7 colour accumulators and steps: 16-bit lanes in the SSE variant,
    // 32-bit values in the plain one.
    __m128i acc16, step16;
    int32_t acc[8];
    int32_t step[8];
    float n[4], nStep[4];  // normal x 16384
};

int64_t RowOfY(int64_t y) {
    return y >> 16;
}

// Limits a 16.16 end to the clip columns: an end left of the first column
// becomes that column's start, one right of the last column that column's
// last fraction. (x >> 16 < left is x < left x 65536, and x >> 16 > right is
// x > right x 65536 + 0xFFFF.)
struct EndLimits {
    int64_t lo, hi;
};

EndLimits EndLimitsOf(const VSLIntRect& clip) {
    return {int64_t(clip.left) * 65536, int64_t(clip.right) * 65536 + 0xFFFF};
}

int64_t LimitEnd(int64_t x, const EndLimits& lim) {
    return x < lim.lo ? lim.lo : (x > lim.hi ? lim.hi : x);
}

int64_t LimitEnd(int64_t x, const VSLIntRect& clip) {
    return LimitEnd(x, EndLimitsOf(clip));
}

void WriteEnds(VSLSpanRecord* pRec, int64_t nLeft, int64_t nRight) {
    pRec->nLeftX = int32_t(nLeft >> 16);
    pRec->nLeftFraction = uint32_t(nLeft & 0xFFFF);
    pRec->nRightX = int32_t(nRight >> 16);
    pRec->nRightFraction = uint32_t(nRight & 0xFFFF);
}

// Colour bytes of a record end; the plain variant keeps channels 0-2 only.
template <typename V>
void WriteColors(uint8_t* pOut, const uint8_t* pIn, V) {
    constexpr Variant var = V::value;
    if (!var.bColors) {
        std::memset(pOut, 0, 8);
        return;
    }
    std::memcpy(pOut, pIn, 8);
    if (!var.bSSE)
        pOut[3] = pOut[7] = 0;
}

// The record of a row lying on one line (the flat top or the single row):
// from the leftmost to the rightmost vertex exactly on y.
using FixedArray = SmallArray<Fixed, 32>;

template <typename V>
void WriteLineRecord(VSLSpanRecord* pRec, const FixedArray& v, int nTop, int64_t y,
                     const VSLIntRect& clip, V tag) {
    constexpr Variant var = V::value;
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
    if (r < l) {
        // The polygon touches the line in one point: the record stays empty
        // (right end left of the left end) with its ends limited as in the
        // row loop, rather than becoming the whole pixel at the bound.
        l = LimitEnd(l, clip);
        r = LimitEnd(r + 1, clip) - 1;
    } else if (RowOfY(l) > clip.right) {
        l = cr;
        r = cr + 0xFFFF;
    } else if (RowOfY(r) < clip.left) {
        l = cl;
        r = cl + 0xFFFF;
    } else {
        if (RowOfY(l) < clip.left)
            l = cl;
        if (RowOfY(r) > clip.right)
            r = cr + 0xFFFF;
    }
    WriteEnds(pRec, l, r);
    WriteColors(pRec->leftColors, v[nMin].p->c, tag);
    WriteColors(pRec->rightColors, v[nMax].p->c, tag);
    for (int i = 0; i < 4; ++i) {
        pRec->leftNormal[i] = var.bNormals ? RoundToInt16(v[nMin].p->n[i] * 16384.0f) : 0;
        pRec->rightNormal[i] = var.bNormals ? RoundToInt16(v[nMax].p->n[i] * 16384.0f) : 0;
    }
}

// The eight colour bytes of a vertex as 8.7 values in 16-bit lanes.
__m128i Colors16(const Vertex& v) {
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.c));
    return _mm_slli_epi16(_mm_unpacklo_epi8(c, _mm_setzero_si128()), 7);
}

// The walker's values at one vertex, with zero steps.
template <typename V>
void SetAtVertex(Walker& w, const Fixed& t, V) {
    constexpr Variant var = V::value;
    w.x = double(t.x);
    w.xStep = 0;
    if (var.bSSE) {
        w.acc16 = Colors16(*t.p);
        w.step16 = _mm_setzero_si128();
    } else {
        for (int i = 0; i < 8; ++i) {
            w.acc[i] = int32_t(t.p->c[i]) << 7;
            w.step[i] = 0;
        }
    }
    if (var.bNormals) {
        for (int i = 0; i < 4; ++i) {
            w.n[i] = t.p->n[i] * 16384.0f;
            w.nStep[i] = 0;
        }
    }
}

// Sets up the edge from S to V starting at the current row.
template <typename V>
void SetEdge(Walker& w, const Fixed& s, const Fixed& t, int64_t d, V) {
    constexpr Variant var = V::value;
    const int64_t nFrac = 65535 - (s.y & 0xFFFF);
    const int64_t dy = t.y - s.y;
    if (d == 0) {
        // One-row edge.
        float f = float(nFrac) / float(dy);
        w.x = double(s.x) + double(nFrac) * double(t.x - s.x) / double(dy);
        w.xStep = 0;
        const int32_t k = int32_t(RoundToInt64(double(f * 128.0f)));
        if (var.bSSE && k >= -32768 && k <= 32767) {
            // The same sums in eight lanes: (t - s) x k as 16 x 16 -> 32-bit
            // products (at most 255 x 32768, no overflow), plus s x 128,
            // saturated to 16 bits by the pack.
            const __m128i zero = _mm_setzero_si128();
            const __m128i sc =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s.p->c)), zero);
            const __m128i tc =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.p->c)), zero);
            const __m128i diff = _mm_sub_epi16(tc, sc);
            const __m128i kk = _mm_set1_epi16(int16_t(k));
            const __m128i lo = _mm_mullo_epi16(diff, kk), hi = _mm_mulhi_epi16(diff, kk);
            const __m128i base = _mm_slli_epi32(_mm_unpacklo_epi16(sc, zero), 7);
            const __m128i base2 = _mm_slli_epi32(_mm_unpackhi_epi16(sc, zero), 7);
            w.acc16 = _mm_packs_epi32(_mm_add_epi32(base, _mm_unpacklo_epi16(lo, hi)),
                                      _mm_add_epi32(base2, _mm_unpackhi_epi16(lo, hi)));
            w.step16 = _mm_setzero_si128();
        } else if (var.bSSE) {
            // Like the rows of longer edges, the accumulator holds 16 bits.
            alignas(16) int16_t acc[8];
            for (int i = 0; i < 8; ++i)
                acc[i] =
                    Saturate16((int32_t(s.p->c[i]) << 7) + (int32_t(t.p->c[i]) - s.p->c[i]) * k);
            w.acc16 = _mm_load_si128(reinterpret_cast<const __m128i*>(acc));
            w.step16 = _mm_setzero_si128();
        } else {
            for (int i = 0; i < 8; ++i) {
                w.acc[i] = (int32_t(s.p->c[i]) << 7) + (int32_t(t.p->c[i]) - s.p->c[i]) * k;
                w.step[i] = 0;
            }
        }
        if (var.bNormals) {
            for (int i = 0; i < 4; ++i) {
                w.n[i] = (s.p->n[i] + f * (t.p->n[i] - s.p->n[i])) * 16384.0f;
                w.nStep[i] = 0;
            }
        }
        w.nRowsLeft = 1;
        return;
    }
    float p = float(nFrac) / 65536.0f;
    w.xStep = 65536.0 * double(t.x - s.x) / double(dy);
    w.x = double(s.x) + double(nFrac) * double(t.x - s.x) / double(dy);
    if (var.bNormals) {
        for (int i = 0; i < 4; ++i) {
            w.nStep[i] = 65536.0f * (t.p->n[i] - s.p->n[i]) * 16384.0f / float(dy);
            w.n[i] = s.p->n[i] * 16384.0f + p * w.nStep[i];
        }
    }
    // dy exceeds one row, so f stays below 32768.
    const int32_t f = int32_t(RoundToInt64(2147483648.0 / double(dy)));
    if (var.bSSE) {
        // 16-bit lanes: high halves of the products, doubled with saturation.
        // a = (t - s) x 128 lies within +-32640, f and h within 0..32767.
        const __m128i sc = Colors16(*s.p);
        const __m128i a = _mm_sub_epi16(Colors16(*t.p), sc);
        const __m128i q = _mm_mulhi_epi16(a, _mm_set1_epi16(int16_t(f)));
        const __m128i step = _mm_adds_epi16(q, q);
        const __m128i r = _mm_mulhi_epi16(step, _mm_set1_epi16(int16_t(nFrac >> 1)));
        w.step16 = step;
        w.acc16 = _mm_adds_epi16(sc, _mm_adds_epi16(r, r));
    } else {
        for (int i = 0; i < 8; ++i) {
            const int32_t sc = int32_t(s.p->c[i]) << 7;
            const int32_t step = ((int32_t(t.p->c[i]) - s.p->c[i]) * f) >> 8;
            w.step[i] = step;
            w.acc[i] = sc + int32_t((int64_t(step) * nFrac) >> 16);
        }
    }
    w.nRowsLeft = d + 1;
}

// The rows a call records: all rows of the clip rectangle, or a band of them.
struct RowBand {
    int64_t nTop, nBottom;
    int32_t* pFrameFirstRow;  // the first row of the list without a band, or null
};

RowBand WholeClip(const VSLIntRect& clip) {
    return {clip.top, clip.bottom, nullptr};
}

// The polygon is clipped to the rectangle and walked as a whole whatever the
// band; only the band's rows are recorded, so that they are bit for bit the
// rows of the list without a band.
template <typename V>
VSLSpanList* Rasterize(VSLSpanList* pList, const VSLIntRect& clip, const RowBand& band,
                       uint32_t nCount, const VSLFloatPoint* pPositions, const uint8_t* pColors,
                       const float* pNormals, V tag) {
    constexpr Variant var = V::value;
    const int64_t nBandTop = std::max<int64_t>(band.nTop, clip.top);
    const int64_t nBandBottom = std::min<int64_t>(band.nBottom, clip.bottom);
    if (nBandTop > nBandBottom)
        return nullptr;
    VertexArray a(nCount);
    a.reserve(size_t(nCount) * 2 + 8);
    Vertex* const pBuilt = a.begin();
    for (uint32_t i = 0; i < nCount; ++i) {
        if (!std::isfinite(pPositions[i].x) || !std::isfinite(pPositions[i].y))
            return nullptr;
        Vertex& v = pBuilt[i];
        v.x = pPositions[i].x;
        v.y = pPositions[i].y;
        if (pColors)
            std::memcpy(v.c, pColors + 8 * size_t(i), 8);
        else
            std::memset(v.c, 0, 8);
        for (int k = 0; k < 4; ++k)
            v.n[k] = 0;
        if (var.bNormals) {
            const float* n = pNormals + 4 * size_t(i);
            const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // A zero-length normal stays zero rather than becoming infinite.
            if (len > 0 && std::isfinite(len))
                for (int k = 0; k < 4; ++k)
                    v.n[k] = n[k] / len;
        }
    }
    // A polygon inside the rectangle passes the clipping unchanged.
    const float top = float(clip.top), bottom = float(int64_t(clip.bottom) + 1);
    const float left = float(clip.left), right = float(int64_t(clip.right) + 1);
    bool bInside = true;
    for (const Vertex& w : a)
        bInside = bInside && w.x >= left && w.x <= right && w.y >= top && w.y <= bottom;
    if (!bInside) {
        VertexArray b;
        b.reserve(size_t(nCount) * 2 + 8);
        ClipPass(a, b, 1, top, bottom, var);
        if (b.size() < 3)
            return nullptr;
        ClipPass(b, a, 0, left, right, var);
        if (a.size() < 3)
            return nullptr;
        // What survives the clipping lies within the rectangle. (A polygon
        // found inside does too: the rectangle lies within +-32768.)
        for (const Vertex& w : a)
            if (!(std::fabs(w.x) <= 65536.0f && std::fabs(w.y) <= 65536.0f))
                return nullptr;
    }
    const int m = int(a.size());
    FixedArray v(static_cast<size_t>(m));
    {
        // Through plain pointers, so that the arrays' own pointers are not
        // read again after every store.
        Fixed* pv = v.begin();
        const Vertex* pa = a.begin();
        for (int i = 0; i < m; ++i) {
            pv[i].x = RoundToInt64(double(pa[i].x) * 65536.0);
            pv[i].y = RoundToInt64(double(pa[i].y) * 65536.0);
            pv[i].p = &pa[i];
        }
    }
    int nTop = 0;
    int64_t nBottomY = v[0].y;
    for (int i = 1; i < m; ++i) {
        if (v[i].y < v[nTop].y)
            nTop = i;
        nBottomY = std::max(nBottomY, v[i].y);
    }
    // A polygon that ends above the band has none of its rows: a band's copy
    // passes over the polygons of the bands above without walking them. (The
    // clipped polygon never ends above the clip rectangle itself.)
    if (RowOfY(nBottomY) < nBandTop)
        return nullptr;
    int64_t nRow = RowOfY(v[nTop].y) + 1;

    // Vertex indices step by one either way.
    auto wrap = [m](int i) { return i < 0 ? i + m : (i >= m ? i - m : i); };
    // Takes the walker onto its next edge; false when it reaches the other
    // walker's end vertex above the current row.
    auto advance = [&](Walker& w, const Walker& other) {
        for (;;) {
            const Fixed& s = v[w.nEnd];
            int nNext = wrap(w.nEnd + w.nDir);
            const Fixed& t = v[nNext];
            int64_t d = RowOfY(t.y) - nRow;
            w.nEnd = nNext;
            if (d < 0) {
                SetAtVertex(w, t, tag);
                if (nNext == other.nEnd)
                    return false;
                continue;
            }
            SetEdge(w, s, t, d, tag);
            return true;
        }
    };

    Walker fw, bw;
    fw.nEnd = bw.nEnd = nTop;
    fw.nDir = 1;
    bw.nDir = -1;
    fw.nRowsLeft = bw.nRowsLeft = 0;
    SetAtVertex(fw, v[nTop], tag);
    SetAtVertex(bw, v[nTop], tag);
    VSLSpanRecord* pRec = pList->records;
    if (!advance(fw, bw)) {
        if (!var.bSSE)
            return nullptr;
        // Single row: the polygon crosses no row line.
        int64_t nLine = RowOfY(v[nTop].y);
        bool bAllOnLine = true;
        for (const Fixed& f : v)
            if (f.y != nLine * 65536)
                bAllOnLine = false;
        pList->nFirstRow = pList->nLastRow = int32_t(nLine);
        if (bAllOnLine || nLine < nBandTop || nLine > nBandBottom)
            return nullptr;
        WriteLineRecord(pRec, v, nTop, nLine * 65536, clip, tag);
        if (band.pFrameFirstRow)
            *band.pFrameFirstRow = int32_t(nLine);
        return pList;
    }
    if (!advance(bw, fw))
        return nullptr;

    const EndLimits limits = EndLimitsOf(clip);
    int64_t nFirst = nRow;
    if ((v[nTop].y & 0xFFFF) == 0 && RowOfY(v[nTop].y) == clip.top) {
        if (clip.top >= nBandTop)
            WriteLineRecord(pRec++, v, nTop, v[nTop].y, clip, tag);
        nFirst = clip.top;
    }
    if constexpr (var.bSSE && !var.bNormals) {
        // The rows of this variant keep the walkers' positions, colours and
        // row counts in registers; only a change of edge goes through the
        // walker records. The same steps as the general loop below.
        double fx = fw.x, bx = bw.x;
        __m128i fc = fw.acc16, bc = bw.acc16;
        int64_t fRows = fw.nRowsLeft, bRows = bw.nRowsLeft;
        while (nRow <= nBandBottom) {
            const int64_t xf = LimitEnd(RoundToInt64(double(fx)), limits);
            const int64_t xb = LimitEnd(RoundToInt64(double(bx)), limits);
            const bool bSwap = xf > xb;
            WriteEnds(pRec, bSwap ? xb : xf, (bSwap ? xf : xb) - 1);
            if constexpr (var.bColors) {
                const __m128i cf = _mm_srai_epi16(fc, 7), cb = _mm_srai_epi16(bc, 7);
                const __m128i l = bSwap ? cb : cf, r = bSwap ? cf : cb;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec->leftColors),
                                 _mm_packus_epi16(l, l));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec->rightColors),
                                 _mm_packus_epi16(r, r));
            } else {
                WriteColors(pRec->leftColors, nullptr, tag);
                WriteColors(pRec->rightColors, nullptr, tag);
            }
            fx += fw.xStep, bx += bw.xStep;
            fc = _mm_adds_epi16(fc, fw.step16), bc = _mm_adds_epi16(bc, bw.step16);
            if (nRow >= nBandTop)
                ++pRec;
            ++nRow;
            if (nRow > nBandBottom)
                break;
            if (--fRows <= 0) {
                if (fw.nEnd == bw.nEnd || !advance(fw, bw))
                    break;
                fx = fw.x, fc = fw.acc16, fRows = fw.nRowsLeft;
            }
            if (--bRows <= 0) {
                if (bw.nEnd == fw.nEnd || !advance(bw, fw))
                    break;
                bx = bw.x, bc = bw.acc16, bRows = bw.nRowsLeft;
            }
        }
    }
    while (!(var.bSSE && !var.bNormals) && nRow <= nBandBottom) {
        struct End {
            int64_t x;
            uint8_t c[8];
            int16_t n[4];
        } ef, eb;
        auto take = [&](const Walker& w, End& e) {
            e.x = LimitEnd(RoundToInt64(double(w.x)), limits);
            // Clamp255(acc >> 7) for the eight channels: saturating the
            // plain variant's values to 16 bits first changes no result.
            const __m128i c = _mm_srai_epi16(
                var.bSSE
                    ? w.acc16
                    : _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.acc)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.acc + 4))),
                7);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(e.c), _mm_packus_epi16(c, c));
            if (var.bNormals)
                for (int i = 0; i < 4; ++i)
                    e.n[i] = RoundToInt16(w.n[i]);
        };
        take(fw, ef);
        take(bw, eb);
        const End* pl = &ef;
        const End* pr = &eb;
        // The plain variant puts the backward end on the left when both meet.
        if (var.bSSE ? ef.x > eb.x : ef.x >= eb.x)
            std::swap(pl, pr);
        WriteEnds(pRec, pl->x, pr->x - 1);
        WriteColors(pRec->leftColors, pl->c, tag);
        WriteColors(pRec->rightColors, pr->c, tag);
        if (var.bNormals) {
            std::memcpy(pRec->leftNormal, pl->n, 8);
            std::memcpy(pRec->rightNormal, pr->n, 8);
        }
        for (Walker* w : {&fw, &bw}) {
            w->x += w->xStep;
            if (var.bSSE) {
                w->acc16 = _mm_adds_epi16(w->acc16, w->step16);
            } else {
                for (int i = 0; i < 8; ++i)
                    w->acc[i] = std::clamp(w->acc[i] + w->step[i], 0, 32767);
            }
            if (var.bNormals)
                for (int i = 0; i < 4; ++i)
                    w->n[i] += w->nStep[i];
        }
        if (nRow >= nBandTop)
            ++pRec;
        ++nRow;
        if (nRow > nBandBottom)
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
    const int64_t nFrameFirst = nFirst;
    if (nFirst < nBandTop)
        nFirst = nBandTop;
    int64_t nLast = nRow - 1;
    pList->nFirstRow = int32_t(nFirst);
    pList->nLastRow = int32_t(nLast);
    if (nFirst > nBandBottom || nLast < nBandTop || nLast < nFirst)
        return nullptr;
    if (band.pFrameFirstRow)
        *band.pFrameFirstRow = int32_t(nFrameFirst);
    return pList;
}

bool ClipInRange(const VSLIntRect& c) {
    auto ok = [](int32_t v) { return v >= -32768 && v <= 32767; };
    return ok(c.left) && ok(c.top) && ok(c.right) && ok(c.bottom);
}

template <bool kSSE>
VSLSpanList* RasterizeVariant(VSLSpanList* pList, const VSLIntRect* pClip, const RowBand* pBand,
                              uint32_t nCount, const VSLFloatPoint* pPositions,
                              const uint8_t* pColors, const float* pNormals) {
    if (!pList || !pClip || nCount < 3 || !pPositions || !ClipInRange(*pClip))
        return nullptr;
    const RowBand band = pBand ? *pBand : WholeClip(*pClip);
    const VSLIntRect& clip = *pClip;
    if constexpr (!kSSE) {
        if (pColors)
            return Rasterize(pList, clip, band, nCount, pPositions, pColors, nullptr,
                             VariantOf<false, false, true>());
        return Rasterize(pList, clip, band, nCount, pPositions, pColors, nullptr,
                         VariantOf<false, false, false>());
    } else {
        if (pNormals)
            return pColors ? Rasterize(pList, clip, band, nCount, pPositions, pColors, pNormals,
                                       VariantOf<true, true, true>())
                           : Rasterize(pList, clip, band, nCount, pPositions, pColors, pNormals,
                                       VariantOf<true, true, false>());
        return pColors ? Rasterize(pList, clip, band, nCount, pPositions, pColors, pNormals,
                                   VariantOf<true, false, true>())
                       : Rasterize(pList, clip, band, nCount, pPositions, pColors, pNormals,
                                   VariantOf<true, false, false>());
    }
}

}  // namespace

extern "C" VSLSpanList* vslRasterizePolygonX87(VSLSpanList* pList, const VSLIntRect* pClip,
                                               uint32_t nCount, const VSLFloatPoint* pPositions,
                                               const uint8_t* pColors, const float*) {
    return RasterizeVariant<false>(pList, pClip, nullptr, nCount, pPositions, pColors, nullptr);
}

extern "C" VSLSpanList* vslRasterizePolygonSSE(VSLSpanList* pList, const VSLIntRect* pClip,
                                               uint32_t nCount, const VSLFloatPoint* pPositions,
                                               const uint8_t* pColors, const float* pNormals) {
    return RasterizeVariant<true>(pList, pClip, nullptr, nCount, pPositions, pColors, pNormals);
}

extern "C" VSLSpanList* vslRasterizePolygon(VSLSpanList* pList, const VSLIntRect* pClip,
                                            uint32_t nCount, const VSLFloatPoint* pPositions,
                                            const uint8_t* pColors, const float* pNormals) {
    if (vslEnabledProcessorType & VSL_PROCESSOR_SSE)
        return vslRasterizePolygonSSE(pList, pClip, nCount, pPositions, pColors, pNormals);
    return vslRasterizePolygonX87(pList, pClip, nCount, pPositions, pColors, pNormals);
}

extern "C" VSLSpanList* vslRasterizePolygonBand(VSLSpanList* pList, const VSLIntRect* pClip,
                                                int32_t nBandTop, int32_t nBandBottom,
                                                int32_t* pFrameFirstRow, bool bSSE, uint32_t nCount,
                                                const VSLFloatPoint* pPositions,
                                                const uint8_t* pColors, const float* pNormals) {
    const RowBand band{nBandTop, nBandBottom, pFrameFirstRow};
    return bSSE
               ? RasterizeVariant<true>(pList, pClip, &band, nCount, pPositions, pColors, pNormals)
               : RasterizeVariant<false>(pList, pClip, &band, nCount, pPositions, pColors, nullptr);
}
