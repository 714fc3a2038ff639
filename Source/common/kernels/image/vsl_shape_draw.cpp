// Flat shapes: the set-ups that turn a line, rectangle, ellipse or polygon
// into one run per row, the fill and frame routines with their opaque,
// blended and inverting painters; the whole-rectangle copies of 8-bit palette
// sources; the plane-gradient set-up.
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "common/kernels/image/vsl_draw2d.h"
#include "common/kernels/image/vsl_draw2d_internal.h"
#include "common/kernels/image/vsl_image_ops.h"
#include "common/kernels/vsl_processor.h"

namespace VSLDraw2D {

namespace {

// The row index is 64-bit, so the product with the stride is formed in 64 bits as well.
uint8_t* ShapeRowOf(const VSLImageInfo& v, int64_t y) {
    return v.m_pPixels + y * v.m_nStride;
}

// ---- run list --------------------------------------------------------------

// Gathers clipped runs row by row: runs wholly outside the clip columns are
// skipped until the first visible one, and the first one outside after a
// visible run ends the shape.
struct RunBuilder {
    VSLDraw2DState* st;
    // Doubles as the index of the next free record; zero means that no visible run has come yet.
    int32_t nRows = 0;
    bool bEnded = false;

    // False once the shape has ended.
    bool Add(int64_t y, int64_t l, int64_t r) {
        // Callers hand in consecutive rows from the top down, so record i belongs to row nFirstRow
        // + i. FillWith and FrameWith index by that rule, which is why a shape cannot resume after
        // a gap.
        if (bEnded)
            return false;
        if (l > r)
            std::swap(l, r);
        const VSLIntRect& c = st->clip;
        // Both clip columns are inclusive: with a clip of 0..99 a run 100..120 is outside, while
        // 99..120 is cut to 99..99.
        if (r < c.left || l > c.right) {
            // Before the first visible run the answer stays true, so that the caller goes on to
            // rows that may still enter the clip.
            if (nRows)
                bEnded = true;
            return !bEnded;
        }
        if (l < c.left)
            l = c.left;
        if (r > c.right)
            r = c.right;
        VSLSpanList* pList = st->pSpans;
        if (!nRows)
            pList->nFirstRow = int32_t(y);
        VSLSpanRecord& rec = pList->records[nRows++];
        std::memset(&rec, 0, sizeof(rec));
        rec.nLeftX = int32_t(l);
        rec.nRightX = int32_t(r);
        pList->nLastRow = int32_t(y);
        return true;
    }
};

// In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int64_t RoundEven(double d) {
    return std::llrint(d);
}

// ---- painters --------------------------------------------------------------

bool PaintOpaque(VSLDraw2DState* st, uint8_t* pRow, int32_t l, int32_t r) {
    // Columns l..r are inclusive in every painter, and false means that the pixel depth is not
    // served. The colour is stored low byte first, so 0x00112233 becomes 33 22 11 on a 24-bit
    // target.
    const uint32_t k = st->nShapeColor;
    switch (st->targetView.m_nBitsPerPixel) {
        case 32:
            // The colour's top byte lands in the fourth byte of the pixel, whether or not the
            // target keeps alpha there.
            for (int32_t x = l; x <= r; ++x)
                std::memcpy(pRow + 4 * x, &k, 4);
            return true;
        case 24:
            for (int32_t x = l; x <= r; ++x) {
                uint8_t* d = pRow + 3 * x;
                d[0] = uint8_t(k), d[1] = uint8_t(k >> 8), d[2] = uint8_t(k >> 16);
            }
            return true;
        case 16:
            for (int32_t x = l; x <= r; ++x)
                pRow[2 * x] = uint8_t(k), pRow[2 * x + 1] = uint8_t(k >> 8);
            return true;
        case 8:
            // The polygon set-up can leave an empty run with l > r. The loops of the other depths
            // skip it by themselves, but here a negative length would turn into a huge size_t.
            if (l <= r)
                std::memset(pRow + l, uint8_t(k), size_t(r - l + 1));
            return true;
        case 1:
            for (int32_t x = l; x <= r; ++x) {
                // The leftmost pixel of a byte is its top bit: x = 10 is byte 1, mask 0x80 >> 2 =
                // 0x20. Of the colour, just the lowest bit counts.
                uint8_t bit = uint8_t(0x80 >> (x & 7));
                if (k & 1)
                    pRow[x >> 3] |= bit;
                else
                    pRow[x >> 3] &= uint8_t(~bit);
            }
            return true;
        default:
            return false;
    }
}

// d.c = sat(A[d.c] + P.c); alpha targets d.A = 255 - A[255 - d.A]. The MMX
// fill writes A[255 - d.A] into the alpha byte of targets without alpha.
template <bool kMmx>
bool PaintBlendT(VSLDraw2DState* st, uint8_t* pRow, int32_t l, int32_t r) {
    const uint32_t bpp = st->targetView.m_nBitsPerPixel;
    if (bpp != 24 && bpp != 32)
        return false;
    // The table and the premultiplied colour come from FinishShape. One table serves the three
    // colour channels, as the scale depends on the premultiplied alpha alone. With that alpha at
    // 128, a target byte of 100 becomes 50 before the colour is added.
    const uint8_t* a = st->tables[0];
    const uint32_t* p = st->shapePremultiplied;
    const bool bAlpha = (st->targetView.m_nFormat & formatFlagAlpha) != 0;
    const int step = int(bpp / 8);
    for (int32_t x = l; x <= r; ++x) {
        uint8_t* d = pRow + int64_t(x) * step;
        for (int c = 0; c < 3; ++c)
            d[c] = Saturate(int32_t(a[d[c]] + p[c]));
        // The table scales the remaining transparency, not the alpha itself. With a premultiplied
        // alpha of 128, a target alpha of 55 gives A[200] = 100 and so 155. A 24-bit pixel has no
        // such byte.
        if (step == 4) {
            if (bAlpha)
                d[3] = uint8_t(255 - a[255 - d[3]]);
            else if (kMmx)
                d[3] = a[255 - d[3]];
        }
    }
    return true;
}

// The blended painter of the MMX set on 32-bit pixels, four at a time with
// SSE2: the same bits as PaintBlendT<true> (table entry i is i·m >> 8 with
// m = 256 − premultiplied alpha, the colour added with saturation; the alpha
// byte goes through the table turned over, and back again when the target
// keeps alpha).
bool PaintBlendMmx32(VSLDraw2DState* st, uint8_t* pRow, int32_t l, int32_t r) {
    if (st->targetView.m_nBitsPerPixel != 32)
        return PaintBlendT<true>(st, pRow, l, r);
    const uint32_t* p = st->shapePremultiplied;
    const bool bAlpha = (st->targetView.m_nFormat & formatFlagAlpha) != 0;
    // Premultiplied alpha is at most 255, so the multiplier lies in 1..256. The largest product,
    // 255 * 256 = 65280, still fits an unsigned 16-bit lane, so the low half of the multiplication
    // is the whole product and the logical shift is exact.
    const __m128i mul = _mm_set1_epi16(int16_t(256 - p[3]));
    // The top byte stays zero, so the alpha lane takes the scaled value with nothing added.
    const __m128i add = _mm_set1_epi32(int32_t(p[0] | p[1] << 8 | p[2] << 16));
    // Exclusive-or with 0xFF is 255 minus the byte. Applied to the alpha lane alone, it turns
    // alpha over before the scaling; turnOut undoes that or, for targets without alpha, leaves it
    // turned over.
    const __m128i turnIn = _mm_set1_epi32(int32_t(0xFF000000u));
    const __m128i turnOut = bAlpha ? turnIn : _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    int32_t x = l;
    // Takes whole groups of four that end at or before r; a run of 10 pixels gives two groups and
    // leaves two pixels to the scalar painter.
    for (; x + 3 <= r; x += 4) {
        auto* d = reinterpret_cast<__m128i*>(pRow + int64_t(x) * 4);
        // Unaligned loads and stores are needed because a run may begin at any pixel.
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(d), turnIn);
        const __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), mul), 8);
        const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), mul), 8);
        const __m128i out = _mm_adds_epu8(_mm_packus_epi16(lo, hi), add);
        _mm_storeu_si128(d, _mm_xor_si128(out, turnOut));
    }
    // With no pixels left the result is true without a call; otherwise PaintBlendT<true> finishes
    // from x on.
    return x > r || PaintBlendT<true>(st, pRow, x, r);
}

// Passes each colour channel through its own table, built by FinishShape, and leaves the fourth
// byte of 32-bit pixels alone.
bool PaintInvert(VSLDraw2DState* st, uint8_t* pRow, int32_t l, int32_t r) {
    const uint32_t bpp = st->targetView.m_nBitsPerPixel;
    if (bpp != 24 && bpp != 32)
        return false;
    const int step = int(bpp / 8);
    for (int32_t x = l; x <= r; ++x) {
        uint8_t* d = pRow + int64_t(x) * step;
        for (int c = 0; c < 3; ++c)
            d[c] = st->tables[c][d[c]];
    }
    return true;
}

// ---- fill and frame --------------------------------------------------------

int FillWith(VSLDraw2DState* st, PFN_VSL_SHAPE_PAINTER pfn, int nUnserved) {
    // Paints the recorded runs top to bottom and stops at the first row the painter refuses,
    // returning the code its wrapper chose for that case. Needs the target view that FinishShape
    // sets.
    const VSLSpanList* pList = st->pSpans;
    for (int32_t y = pList->nFirstRow; y <= pList->nLastRow; ++y) {
        const VSLSpanRecord& rec = pList->records[y - pList->nFirstRow];
        if (!pfn(st, ShapeRowOf(st->targetView, y), rec.nLeftX, rec.nRightX))
            return nUnserved;
    }
    return 0;
}

// A piece joining the previous end p to this end c: p + 1..c, c..p - 1, or c.
void Piece(int32_t p, int32_t c, int32_t* pFrom, int32_t* pTo) {
    // Ends 4 then 7 give 5..7, ends 7 then 4 give 4..6, and equal ends give that one column. The
    // outline thus stays joined between rows without repeating the previous end's column.
    if (c > p)
        *pFrom = p + 1, *pTo = c;
    else if (c < p)
        *pFrom = c, *pTo = p - 1;
    else
        *pFrom = *pTo = c;
}

int FrameWith(VSLDraw2DState* st, PFN_VSL_SHAPE_PAINTER pfn, int nUnserved) {
    const VSLSpanList* pList = st->pSpans;
    const int32_t first = pList->nFirstRow, last = pList->nLastRow;
    const VSLSpanRecord* rec = pList->records;
    // The top edge is the whole first run. A shape of one row is finished here, as the loop below
    // then has nothing to do.
    if (!pfn(st, ShapeRowOf(st->targetView, first), rec[0].nLeftX, rec[0].nRightX))
        return nUnserved;
    for (int32_t y = first + 1; y <= last; ++y) {
        const VSLSpanRecord& prev = rec[y - 1 - first];
        const VSLSpanRecord& cur = rec[y - first];
        uint8_t* pRow = ShapeRowOf(st->targetView, y);
        bool ok;
        // The last run closes the outline, widened to meet the row above where the shape narrows:
        // after 2..10 a last run of 5..7 is painted as 3..9.
        if (y == last) {
            int32_t l = cur.nLeftX < prev.nLeftX + 1 ? cur.nLeftX : prev.nLeftX + 1;
            int32_t r = cur.nRightX > prev.nRightX - 1 ? cur.nRightX : prev.nRightX - 1;
            ok = pfn(st, pRow, l, r);
        } else {
            int32_t l0, l1, r0, r1;
            Piece(prev.nLeftX, cur.nLeftX, &l0, &l1);
            Piece(prev.nRightX, cur.nRightX, &r0, &r1);
            // On a strongly slanted shape the left and right pieces can overlap. From 2..4 to
            // 9..12 they are 3..9 and 5..12; one run 3..12 keeps the shared columns from being
            // painted twice, which would show in a blend.
            if (r0 < l1)
                ok = pfn(st, pRow, l0, r1);
            else
                ok = pfn(st, pRow, l0, l1) && pfn(st, pRow, r0, r1);
        }
        if (!ok)
            return nUnserved;
    }
    return 0;
}

// A pixel depth the painter refuses still returns 0 here and in the blending routines; the
// inverting pair returns 1 instead.
int FillOpaque(VSLDraw2DState* st) {
    return FillWith(st, PaintOpaque, 0);
}
int FrameOpaque(VSLDraw2DState* st) {
    return FrameWith(st, PaintOpaque, 0);
}
int FillBlend(VSLDraw2DState* st) {
    return FillWith(st, PaintBlendT<false>, 0);
}
int FillBlendMmx(VSLDraw2DState* st) {
    return FillWith(st, PaintBlendMmx32, 0);
}
// Framing uses the plain blend even where the fill is FillBlendMmx, so on 32-bit targets without
// alpha the frame leaves the fourth byte untouched while that fill rewrites it.
int FrameBlend(VSLDraw2DState* st) {
    return FrameWith(st, PaintBlendT<false>, 0);
}
int FillInvert(VSLDraw2DState* st) {
    return FillWith(st, PaintInvert, 1);
}
int FrameInvert(VSLDraw2DState* st) {
    return FrameWith(st, PaintInvert, 1);
}

// Every set-up starts here: both runs draw nothing until a run list exists.
bool BeginShape(VSLDraw2DState* st, uint32_t nColor, int32_t nTransparency, uint32_t nFlags) {
    // Resetting the painters first means that a set-up which returns early does not leave the
    // previous shape's painters in place.
    st->pfnFillShape = st->pfnFrameShape = RunNothing;
    st->nShapeColor = nColor;
    st->nShapeTransparency = nTransparency;
    st->nShapeFlags = nFlags;
    return st->pSpans != nullptr && st->pTarget != nullptr;
}

// Chooses the painters once the shape has at least one run.
void FinishShape(VSLDraw2DState* st) {
    // The view covers the whole target, so run coordinates can be used in it directly. If it
    // cannot be had, the painters set by BeginShape stay.
    VSLIntArea a{0, 0, st->pTarget->m_nWidth, st->pTarget->m_nHeight};
    if (vslGetImageView(&st->targetView, st->pTarget, &a) != 0)
        return;
    const uint32_t bpp = st->targetView.m_nBitsPerPixel;
    // Other depths cannot be blended, so the flag is dropped and the choice falls to inverting, if
    // asked for, or else to opaque painting.
    if (bpp != 24 && bpp != 32)
        st->nShapeFlags &= ~uint32_t(VSL_SHAPE_BLEND);
    const uint32_t k = st->nShapeColor;
    if (st->nShapeFlags & VSL_SHAPE_BLEND) {
        // Transparency 0 gives opacity 256 and 256 gives 0; values beyond are clamped. The 64-bit
        // subtraction cannot overflow even for the lowest int32_t.
        int64_t o = 256 - int64_t(st->nShapeTransparency);
        o = o < 0 ? 0 : (o > 256 ? 256 : o);
        // The alpha byte is scaled by the opacity like the colours, but the colours are not
        // multiplied by alpha here. At transparency 64 the opacity is 192: a colour byte of 200
        // becomes 150 and an alpha of 255 becomes 191.
        for (int c = 0; c < 4; ++c)
            st->shapePremultiplied[c] = (Byte(k, c) * uint32_t(o)) >> 8;
        // Holds the target's share after the shape's alpha is taken off. With a premultiplied
        // alpha of 191 the factor is 65, so entry 100 is 6500 >> 8 = 25; with alpha 0 the table
        // changes nothing.
        for (uint32_t i = 0; i < 256; ++i)
            st->tables[0][i] = uint8_t((i * (256 - st->shapePremultiplied[3])) >> 8);
        const bool bMmx = bpp == 32 && (vslEnabledProcessorType & VSL_PROCESSOR_MMX);
        st->pfnFillShape = bMmx ? FillBlendMmx : FillBlend;
        st->pfnFrameShape = FrameBlend;
    } else if (st->nShapeFlags & VSL_SHAPE_INVERT) {
        for (int c = 0; c < 3; ++c) {
            // Stretches 0..255 to 0..256: 127 stays 127, 128 becomes 129 and 255 becomes 256.
            int32_t kc = int32_t(Byte(k, c));
            vslMakeToneTable(st->tables[c], kc + (kc >> 7), VSL_TONE_CONTRAST);
        }
        st->pfnFillShape = FillInvert;
        st->pfnFrameShape = FrameInvert;
    } else {
        st->pfnFillShape = FillOpaque;
        st->pfnFrameShape = FrameOpaque;
    }
}

// Runs of a row for the line and the ellipse end the shape when they leave
// the clip; the builder reports that.
void FinishIfAny(VSLDraw2DState* st, const RunBuilder& b) {
    // Without a visible run the list was not written and may still describe an earlier shape, so
    // the painters must stay as BeginShape set them.
    if (b.nRows)
        FinishShape(st);
}

}  // namespace

// ---- palette copies --------------------------------------------------------

int RunPaletteCopy8(VSLDraw2DState* st) {
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    // The key is compared with the palette index, not with the colour behind it. The source view's
    // size drives the loops, so the target view must be at least as large.
    const bool bKeyed = (s.m_nFormat & formatFlagClipping) != 0;
    const uint8_t key = uint8_t(s.m_nColorKey);
    for (int32_t y = 0; y < s.m_nHeight; ++y) {
        const uint8_t* p = ShapeRowOf(s, y);
        uint8_t* d = ShapeRowOf(t, y);
        if (!bKeyed) {
            std::memcpy(d, p, size_t(s.m_nWidth));
            continue;
        }
        for (int32_t x = 0; x < s.m_nWidth; ++x)
            if (p[x] != key)
                d[x] = p[x];
    }
    return 0;
}

int RunPaletteExpand(VSLDraw2DState* st) {
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    const bool bKeyed = (s.m_nFormat & formatFlagClipping) != 0;
    const uint8_t key = uint8_t(s.m_nColorKey);
    const int step = int(t.m_nBitsPerPixel / 8);
    // Unkeyed copies force alpha to 255; keyed ones keep the alpha byte of the palette entry. On
    // 24-bit targets that byte is dropped.
    const uint32_t force = bKeyed ? 0 : 0xFF000000u;
    for (int32_t y = 0; y < s.m_nHeight; ++y) {
        const uint8_t* p = ShapeRowOf(s, y);
        uint8_t* d = ShapeRowOf(t, y);
        // The target pointer moves in the loop header, so that a skipped key pixel still advances
        // it.
        for (int32_t x = 0; x < s.m_nWidth; ++x, d += step) {
            if (bKeyed && p[x] == key)
                continue;
            uint32_t c = st->colorTable[p[x]] | force;
            if (step == 4)
                std::memcpy(d, &c, 4);
            else
                d[0] = uint8_t(c), d[1] = uint8_t(c >> 8), d[2] = uint8_t(c >> 16);
        }
    }
    return 0;
}

// d.c = F[d.c] + S[palette.c]; the two scales of one byte add up to at most 255.
int RunPaletteFade(VSLDraw2DState* st) {
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    const bool bKeyed = (s.m_nFormat & formatFlagClipping) != 0;
    const uint8_t key = uint8_t(s.m_nColorKey);
    const int step = int(t.m_nBitsPerPixel / 8);
    // Table 0 scales the palette colour and table 1 the target; both must be filled before this
    // runs.
    const uint8_t* S = st->tables[0];
    const uint8_t* F = st->tables[1];
    for (int32_t y = 0; y < s.m_nHeight; ++y) {
        const uint8_t* p = ShapeRowOf(s, y);
        uint8_t* d = ShapeRowOf(t, y);
        for (int32_t x = 0; x < s.m_nWidth; ++x, d += step) {
            if (bKeyed && p[x] == key)
                continue;
            uint32_t c = st->colorTable[p[x]];
            // The sum is not clamped and relies on the two scales fitting together. If both tables
            // halve, a palette byte of 200 over 100 gives 100 + 50 = 150. A fourth target byte is
            // left as it was.
            for (int k = 0; k < 3; ++k)
                d[k] = uint8_t(F[d[k]] + S[Byte(c, k)]);
        }
    }
    return 0;
}

}  // namespace VSLDraw2D

using namespace VSLDraw2D;

extern "C" {

int vslSetUpLine(VSLDraw2DState* st, int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1,
                 uint32_t nColor, int32_t nTransparency, uint32_t nFlags) {
    if (!BeginShape(st, nColor, nTransparency, nFlags))
        return 0;
    int64_t x0 = int64_t(nX0) + st->origin.x, y0 = int64_t(nY0) + st->origin.y;
    int64_t x1 = int64_t(nX1) + st->origin.x, y1 = int64_t(nY1) + st->origin.y;
    // Rows are walked downwards, so the ends are exchanged as whole points to keep the line the
    // same.
    if (y0 > y1)
        std::swap(x0, x1), std::swap(y0, y1);
    const VSLIntRect& c = st->clip;
    if (y0 > c.bottom || y1 < c.top)
        return 0;
    // Dividing by the number of rows gives each row an equal share of the width and avoids a zero
    // divisor for horizontal lines. From (0,0) to (9,2) the slope is 3, and the rows get 0..3,
    // 4..6 and 7..9.
    const double slope = double(x1 - x0) / double(y1 - y0 + 1);
    // The slope is taken before this cut, so the visible part keeps the direction of the whole
    // line; x moves on by the rows skipped.
    if (y0 < c.top) {
        x0 = RoundEven(double(x0) + double(c.top - y0) * slope);
        y0 = c.top;
    }
    if (y1 > c.bottom)
        y1 = c.bottom;
    RunBuilder b{st};
    double x = double(x0);
    int64_t xPrev = x0;
    for (int64_t y = y0; y <= y1; ++y) {
        int64_t xn = RoundEven(x + slope);
        int64_t l, r;
        // The first row includes the start column. Later rows begin one column past the previous
        // end, in whichever direction the line runs.
        if (y == y0)
            l = x0 < xn ? x0 : xn, r = x0 < xn ? xn : x0;
        else if (xn > xPrev)
            l = xPrev + 1, r = xn;
        else if (xn < xPrev)
            l = xn, r = xPrev - 1;
        else
            l = r = xn;
        if (!b.Add(y, l, r))
            break;
        xPrev = xn;
        // The position advances unrounded, so rounding errors of single rows do not add up; xPrev
        // holds the rounded end that was drawn.
        x += slope;
    }
    FinishIfAny(st, b);
    return 0;
}

int vslSetUpRectangle(VSLDraw2DState* st, const VSLIntRect* pRect, uint32_t nColor,
                      int32_t nTransparency, uint32_t nFlags) {
    if (!BeginShape(st, nColor, nTransparency, nFlags) || !pRect)
        return 0;
    int64_t l = int64_t(pRect->left) + st->origin.x, r = int64_t(pRect->right) + st->origin.x;
    int64_t t = int64_t(pRect->top) + st->origin.y, b = int64_t(pRect->bottom) + st->origin.y;
    if (l > r)
        std::swap(l, r);
    if (t > b)
        std::swap(t, b);
    const VSLIntRect& c = st->clip;
    // After this test the columns are known to meet the clip, so no Add below can end the shape
    // and its result need not be checked.
    if (r < c.left || l > c.right || b < c.top || t > c.bottom)
        return 0;
    RunBuilder rb{st};
    // Rows are clipped here because RunBuilder clips columns only.
    for (int64_t y = t < c.top ? c.top : t; y <= (b > c.bottom ? c.bottom : b); ++y)
        rb.Add(y, l, r);
    FinishIfAny(st, rb);
    return 0;
}

int vslSetUpEllipse(VSLDraw2DState* st, const VSLIntPoint* pCentre, const VSLIntPoint* pRadii,
                    uint32_t nColor, int32_t nTransparency, uint32_t nFlags) {
    if (!BeginShape(st, nColor, nTransparency, nFlags) || !pCentre || !pRadii)
        return 0;
    const int64_t cx = int64_t(pCentre->x) + st->origin.x, cy = int64_t(pCentre->y) + st->origin.y;
    // Negative radii count by their size; widening before the negation also covers the lowest
    // int32_t.
    const int64_t rx = pRadii->x < 0 ? -int64_t(pRadii->x) : pRadii->x;
    const int64_t ry = pRadii->y < 0 ? -int64_t(pRadii->y) : pRadii->y;
    const VSLIntRect& c = st->clip;
    int64_t top = cy - ry, bottom = cy + ry;
    if (bottom < c.top || top > c.bottom)
        return 0;
    if (top < c.top)
        top = c.top;
    if (bottom > c.bottom)
        bottom = c.bottom;
    RunBuilder b{st};
    for (int64_t y = top; y <= bottom; ++y) {
        int64_t h;
        if (ry == 0) {
            h = rx;  // a flat ellipse: its one row spans the whole x radius
        } else {
            const int64_t d = y - cy;
            // Measures to the row's edge nearer the centre, so the top and bottom rows keep some
            // width and the root stays above zero. With both radii 5, the row at d = -5 uses -4.5:
            // sqrt(25 - 20.25) is about 2.18, so h = 2 and the run is five pixels wide.
            const double dist = d < 0 ? double(d) + 0.5 : (d > 0 ? double(d) - 0.5 : 0.0);
            const double fr = double(ry);
            h = RoundEven(double(rx) / fr * std::sqrt(fr * fr - dist * dist));
        }
        if (!b.Add(y, cx - h, cx + h))
            break;
    }
    FinishIfAny(st, b);
    return 0;
}

int vslSetUpPolygon(VSLDraw2DState* st, const VSLIntPoint* pPoints, uint32_t nCount,
                    uint32_t nColor, int32_t nTransparency, uint32_t nFlags) {
    if (!BeginShape(st, nColor, nTransparency, nFlags) || !pPoints || nCount == 0)
        return 0;
    // A temporary float copy of the points, moved by the origin. It is freed right after
    // rasterizing, before the result is tested, so both outcomes release it.
    auto* pFloat =
        static_cast<VSLFloatPoint*>(vslHeapAllocate(st->hHeap, sizeof(VSLFloatPoint) * nCount, 0));
    if (!pFloat)
        return 0;
    for (uint32_t i = 0; i < nCount; ++i)
        pFloat[i] = {float(int64_t(pPoints[i].x) + st->origin.x),
                     float(int64_t(pPoints[i].y) + st->origin.y)};
    // The fill and frame later read st->pSpans, not pList, so the rounding below relies on getting
    // back the list that was passed in.
    VSLSpanList* pList =
        vslRasterizePolygon(st->pSpans, &st->clip, nCount, pFloat, nullptr, nullptr);
    vslHeapFree(st->hHeap, pFloat, 0);
    if (!pList)
        return 0;
    for (int32_t y = pList->nFirstRow; y <= pList->nLastRow; ++y) {
        VSLSpanRecord& r = pList->records[y - pList->nFirstRow];
        // Rounds to the nearest column, halves upward: 12 with fraction 0x8000 becomes 13, with
        // 0x7FFF it stays 12.
        r.nLeftX += r.nLeftFraction >= 0x8000 ? 1 : 0;
        r.nRightX += r.nRightFraction >= 0x8000 ? 1 : 0;
        r.nLeftFraction = r.nRightFraction = 0;
        // Rounding up must not carry a run past the clip (nor the target).
        if (r.nRightX > st->clip.right)
            r.nRightX = st->clip.right;
        // A left end past the clip becomes clip.right + 1. As the right end is at most clip.right,
        // the run is empty and the painters draw nothing for that row.
        if (r.nLeftX > st->clip.right)
            r.nLeftX = st->clip.right + 1;
    }
    FinishShape(st);
    return 0;
}

// Needs a set-up call first: with no painter ever installed the result is 1.
int vslFillShape(VSLDraw2DState* st) {
    return st->pfnFillShape ? st->pfnFillShape(st) : 1;
}
int vslFrameShape(VSLDraw2DState* st) {
    return st->pfnFrameShape ? st->pfnFrameShape(st) : 1;
}

// Fits a plane base + gx * x + gy * y to each of three attributes given at three points, four
// floats apart in pAtt. The base goes to pOut[4..6], gx to pOut[8..10] and gy to pOut[12..14].
// Points (2,0), (3,0), (2,1) with values 2, 5, 4 give gx = 3, gy = 2 and base 2 - 3 * 2 = -4.
void vslSetUpPlaneGradient(float* pOut, const float* pAtt, const VSLFloatPoint* pPoints) {
    const float kTiny63 = std::ldexp(1.0f, -63), kTiny125 = std::ldexp(1.0f, -125);
    auto tiny = [](float x, float y, float lim) {
        return std::fabs(x) <= lim && std::fabs(y) <= lim;
    };
    float e1x = pPoints[1].x - pPoints[0].x, e1y = pPoints[1].y - pPoints[0].y;
    float e2x = pPoints[2].x - pPoints[0].x, e2y = pPoints[2].y - pPoints[0].y;
    // Coinciding points would leave no plane to solve for. If all three coincide, two short
    // axis-aligned edges stand in; if one edge collapses, it is replaced by a perpendicular of the
    // other at an eighth of its length, so the two are not parallel.
    if (tiny(e1x, e1y, kTiny63)) {
        if (tiny(e2x, e2y, kTiny125)) {
            e1x = 0.125f, e1y = 0, e2x = 0, e2y = 0.125f;
        } else {
            e1x = -e2y / 8, e1y = e2x / 8;
        }
    } else if (tiny(e2x, e2y, kTiny63)) {
        e2x = -e1y / 8, e2y = e1x / 8;
    }
    float det = e1x * e2y - e1y * e2x;
    // Points on one line make the determinant vanish; the factor 1 then avoids dividing by zero.
    float inv = std::fabs(det) > kTiny125 ? 1.0f / det : 1.0f;
    for (int k = 0; k < 3; ++k) {
        float a1 = pAtt[4 + k] - pAtt[k], a2 = pAtt[8 + k] - pAtt[k];
        float gx = (a1 * e2y - e1y * a2) * inv;
        float gy = -(a1 * e2x - e1x * a2) * inv;
        pOut[4 + k] = pAtt[k] - (gx * pPoints[0].x + gy * pPoints[0].y);
        pOut[8 + k] = gx;
        pOut[12 + k] = gy;
    }
    // Clears the unused fourth components; pOut[0..3] is not written here.
    pOut[7] = pOut[11] = pOut[15] = 0;
}

}  // extern "C"
