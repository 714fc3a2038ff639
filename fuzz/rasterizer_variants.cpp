// Random polygons (convex or not, any floats the input spells) through both
// variants of the polygon rasteriser, which must agree on the rows and the
// span ends: they share the edge walk and differ only in the colours, the
// normals and the SSE variant's single row of a polygon that crosses no row
// line. Every record lies within the clip. Split into bands of rows, each
// variant records every band's rows as its whole list has them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kernels/render/vsl_rasterizer.h"

namespace {

class Input {
public:
    Input(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    uint32_t Word() {
        uint32_t v = 0;
        for (int i = 0; i < 4 && m_n > 0; ++i, ++m_p, --m_n)
            v = (v << 8) | *m_p;
        return v;
    }
    // Mostly positions on a 1/256 grid around the clip, sometimes any bit
    // pattern.
    float Float() {
        const uint32_t w = Word();
        if ((w & 15) == 0) {
            float f;
            const uint32_t bits = Word();
            std::memcpy(&f, &bits, 4);
            return f;
        }
        return float(int32_t(w) >> 12) / 256.0f;
    }

private:
    const uint8_t* m_p;
    size_t m_n;
};

int64_t End(int32_t x, uint32_t f) {
    return int64_t(x) * 65536 + f;
}

// The bands of nHeight rows of the clip against the whole list.
void CheckBands(const VSLIntRect& clip, int32_t nHeight, bool bSSE, const VSLSpanList* pWhole,
                const std::vector<VSLFloatPoint>& pts, const std::vector<uint8_t>& colours) {
    std::vector<uint8_t> block(vslSpanListBytes(uint64_t(nHeight)));
    auto* list = reinterpret_cast<VSLSpanList*>(block.data());
    for (int32_t t = clip.top; t <= clip.bottom; t += nHeight) {
        const int32_t b = t + nHeight - 1 < clip.bottom ? t + nHeight - 1 : clip.bottom;
        int32_t nFrameFirst = 0;
        const VSLSpanList* p =
            vslRasterizePolygonBand(list, &clip, t, b, &nFrameFirst, bSSE, uint32_t(pts.size()),
                                    pts.data(), colours.data(), nullptr);
        const bool bRows = pWhole && pWhole->nFirstRow <= b && pWhole->nLastRow >= t;
        if ((p != nullptr) != bRows)
            __builtin_trap();
        if (!p)
            continue;
        const int32_t nFirst = pWhole->nFirstRow > t ? pWhole->nFirstRow : t;
        const int32_t nLast = pWhole->nLastRow < b ? pWhole->nLastRow : b;
        if (nFrameFirst != pWhole->nFirstRow || p->nFirstRow != nFirst || p->nLastRow != nLast)
            __builtin_trap();
        for (int32_t r = nFirst; r <= nLast; ++r) {
            if (std::memcmp(&p->records[r - nFirst], &pWhole->records[r - pWhole->nFirstRow],
                            sizeof(VSLSpanRecord)) != 0)
                __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint32_t n = 3 + in.Word() % 6;
    VSLIntRect clip;
    clip.left = int32_t(in.Word() % 512) - 256;
    clip.top = int32_t(in.Word() % 512) - 256;
    clip.right = clip.left + int32_t(in.Word() % 300);
    clip.bottom = clip.top + int32_t(in.Word() % 300);
    std::vector<VSLFloatPoint> pts(n);
    for (VSLFloatPoint& p : pts)
        p = {in.Float(), in.Float()};
    std::vector<uint8_t> colours(8 * size_t(n));
    for (uint8_t& c : colours)
        c = uint8_t(in.Word());
    const uint32_t nRows = uint32_t(clip.bottom - clip.top + 1);
    std::vector<uint8_t> a(vslSpanListBytes(nRows)), b(vslSpanListBytes(nRows));
    auto* la = reinterpret_cast<VSLSpanList*>(a.data());
    auto* lb = reinterpret_cast<VSLSpanList*>(b.data());
    const VSLSpanList* x87 =
        vslRasterizePolygonX87(la, &clip, n, pts.data(), colours.data(), nullptr);
    const VSLSpanList* sse =
        vslRasterizePolygonSSE(lb, &clip, n, pts.data(), colours.data(), nullptr);
    for (const VSLSpanList* p : {x87, sse}) {
        if (p != nullptr &&
            (p->nFirstRow < clip.top || p->nLastRow > clip.bottom || p->nLastRow < p->nFirstRow))
            __builtin_trap();
    }
    const int32_t nBandHeight = 1 + int32_t(in.Word() % 64);
    CheckBands(clip, nBandHeight, false, x87, pts, colours);
    CheckBands(clip, nBandHeight, true, sse, pts, colours);
    if (x87 == nullptr) {
        // Only the single row of a polygon crossing no row line is the SSE
        // variant's own.
        if (sse != nullptr && sse->nFirstRow != sse->nLastRow)
            __builtin_trap();
        return 0;
    }
    if (sse == nullptr || sse->nFirstRow != x87->nFirstRow || sse->nLastRow != x87->nLastRow)
        __builtin_trap();
    for (int32_t r = 0; r <= x87->nLastRow - x87->nFirstRow; ++r) {
        const VSLSpanRecord& p = x87->records[r];
        const VSLSpanRecord& q = sse->records[r];
        if (End(p.nLeftX, p.nLeftFraction) != End(q.nLeftX, q.nLeftFraction) ||
            End(p.nRightX, p.nRightFraction) != End(q.nRightX, q.nRightFraction))
            __builtin_trap();
        // Within the clip (an empty record may end one unit left of it).
        if (p.nLeftX < clip.left || p.nLeftX > clip.right || p.nRightX < clip.left - 1 ||
            p.nRightX > clip.right)
            __builtin_trap();
    }
    return 0;
}
