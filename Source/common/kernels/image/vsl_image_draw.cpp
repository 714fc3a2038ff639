// Image draws: the preparation that clips and chooses the routines, the plain
// stage routines of the row pipeline (fetch, apply, function), the
// whole-rectangle routines for mask draws and row copies, and the row and
// span drivers.
#include <cmath>
#include <cstring>

#include "common/base/vsl_library.h"
#include "common/kernels/image/vsl_draw2d.h"
#include "common/kernels/image/vsl_draw2d_internal.h"
#include "common/kernels/image/vsl_image_ops.h"
#include "common/kernels/vsl_processor.h"

namespace VSLDraw2D {

// Indexed by a five-bit channel in Expand16. The last entry is 255, so a full channel becomes full
// intensity, where a plain shift left by three would stop at 248.
const uint8_t g_Expand5To8[32] = {0,   8,   16,  24,  32,  41,  49,  57,  65,  74,  82,
                                  90,  98,  106, 115, 123, 131, 139, 148, 156, 164, 172,
                                  180, 189, 197, 205, 213, 222, 230, 238, 246, 255};

namespace {
struct DivideTable {
    uint32_t n[256];
    constexpr DivideTable() : n() {
        // The loop stops at 254 because entry 255 would divide by zero. That entry is set by hand
        // to the value of entry 254, 16384 / 1, so a lookup with any byte is defined.
        for (int i = 0; i < 255; ++i)
            n[i] = 16384u / uint32_t(255 - i);
        n[255] = 16384;
    }
};
constexpr DivideTable kDivide;
}  // namespace
// The reference gives the array in the unnamed namespace a name that other code can link to,
// without a second copy of the data.
const uint32_t (&g_DivideTable)[256] = kDivide.n;

namespace {

// The copy through memcpy lets the pointer have any alignment and avoids reading bytes through a
// pointer of another type; Store32 does the same for writes.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return n;
}
inline void Store32(uint8_t* p, uint32_t n) {
    std::memcpy(p, &n, 4);
}

// All four bytes go through the same table, so the colour and the alpha of a premultiplied pixel
// shrink together and the pixel stays premultiplied.
inline uint32_t ScaleBytes(const uint8_t* s, uint32_t p) {
    return Pack(s[Byte(p, 0)], s[Byte(p, 1)], s[Byte(p, 2)], s[Byte(p, 3)]);
}

// ---- per-pixel formulas ----------------------------------------------------

// The blend of a premultiplied pixel over d (alpha kept in 32-bit targets).
// sa = 0 adds, sa = 255 copies; both fall out of the general formula.
inline uint32_t BlendPixel(uint32_t d, uint32_t s) {
    // The target keeps i/256 of itself, with i running from 1 to 256. For sa = 128, a target byte
    // of 200 and a source byte of 50 give (200 * 128 >> 8) + 50 = 150. The sum must saturate,
    // because a pixel with low alpha but bright colour adds light and can pass 255.
    uint32_t sa = Byte(s, 3), i = 256 - sa;
    uint32_t b = Saturate(int32_t(((Byte(d, 0) * i) >> 8) + Byte(s, 0)));
    uint32_t g = Saturate(int32_t(((Byte(d, 1) * i) >> 8) + Byte(s, 1)));
    uint32_t r = Saturate(int32_t(((Byte(d, 2) * i) >> 8) + Byte(s, 2)));
    // Alpha is worked out on its complement, so covering can only raise it: a target alpha of 0
    // under sa = 128 becomes 255 - (255 * 128 >> 8) = 128, and a target alpha of 255 stays 255.
    uint32_t a = 255 - (((255 - Byte(d, 3)) * i) >> 8);
    return Pack(b, g, r, a);
}

// ---- fetches ---------------------------------------------------------------

void FetchCopy32(VSLDraw2DState*, const uint8_t* pRow, uint32_t* pLine, int n) {
    std::memcpy(pLine, pRow, size_t(n) * 4);
}
// The top byte of a source without the alpha flag has no defined meaning, so it is overwritten
// with 255 and the later stages see an opaque pixel.
void FetchOpaque32(VSLDraw2DState*, const uint8_t* pRow, uint32_t* pLine, int n) {
    for (int i = 0; i < n; ++i)
        pLine[i] = Load32(pRow + 4 * i) | 0xFF000000u;
}
void Fetch24(VSLDraw2DState*, const uint8_t* pRow, uint32_t* pLine, int n) {
    for (int i = 0; i < n; ++i, pRow += 3)
        pLine[i] = Pack(pRow[0], pRow[1], pRow[2], 255);
}
// Takes three five-bit fields from the low 15 bits. Bit 15 is ignored and the result is opaque.
inline uint32_t Expand16(uint32_t w) {
    return Pack(g_Expand5To8[w & 31], g_Expand5To8[(w >> 5) & 31], g_Expand5To8[(w >> 10) & 31],
                255);
}
// The word is put together from two bytes, low byte first, so rows may start at odd addresses.
void Fetch16(VSLDraw2DState*, const uint8_t* pRow, uint32_t* pLine, int n) {
    for (int i = 0; i < n; ++i)
        pLine[i] = Expand16(uint32_t(pRow[2 * i] | (pRow[2 * i + 1] << 8)));
}
void FetchPalette(VSLDraw2DState* st, const uint8_t* pRow, uint32_t* pLine, int n) {
    for (int i = 0; i < n; ++i)
        pLine[i] = st->colorTable[pRow[i]] | 0xFF000000u;
}
// The key is compared with the palette index, not with the colour found there. A match yields the
// all-zero pixel, which the blending functions leave out, while a copy would write it as it is.
void FetchPaletteKeyed(VSLDraw2DState* st, const uint8_t* pRow, uint32_t* pLine, int n) {
    const uint32_t key = st->sourceView.m_nColorKey;
    for (int i = 0; i < n; ++i)
        pLine[i] = pRow[i] == key ? 0 : (st->colorTable[pRow[i]] | 0xFF000000u);
}
// No alpha is forced here, unlike in the palette fetches: BuildMaskTable has already stored the
// coverage and the premultiplied colour in each entry.
void FetchMask(VSLDraw2DState* st, const uint8_t* pRow, uint32_t* pLine, int n) {
    for (int i = 0; i < n; ++i)
        pLine[i] = st->colorTable[pRow[i]];
}

// Transformed fetches: nearest texel at (u >> 16, v >> 16), clamped.
template <class Decode>
void FetchNearest(VSLDraw2DState* st, uint32_t* pLine, int n, Decode decode) {
    // Limits are the last valid column and row, so the clamping below keeps both the row table
    // index and the column inside the source however far u and v run out.
    const int32_t w = st->sourceView.m_nWidth - 1, h = st->sourceView.m_nHeight - 1;
    // Stepping is done in unsigned arithmetic, where wrapping is defined; the casts back to signed
    // restore negative positions before the shift. A u of 0x00028000 selects column 2, and a u of
    // -1 gives column -1, clamped to 0.
    uint32_t u = uint32_t(st->u), v = uint32_t(st->v);
    for (int i = 0; i < n; ++i) {
        int32_t x = int32_t(u) >> 16, y = int32_t(v) >> 16;
        x = x < 0 ? 0 : (x > w ? w : x);
        y = y < 0 ? 0 : (y > h ? h : y);
        pLine[i] = decode(st->ppSourceRows[y], x);
        u += uint32_t(st->dudx);
        v += uint32_t(st->dvdx);
    }
    // The advanced position is stored back, so another fetch without a reset of u and v would
    // continue the same line.
    st->u = int32_t(u);
    st->v = int32_t(v);
}
// The row pointer argument of the transformed fetches is unused. They find their rows through
// ppSourceRows and the position in the state, which is why RunSpans can pass null.
void FetchNearest24(VSLDraw2DState* st, const uint8_t*, uint32_t* pLine, int n) {
    FetchNearest(st, pLine, n, [](const uint8_t* r, int32_t x) {
        r += 3 * x;
        return Pack(r[0], r[1], r[2], 255);
    });
}
void FetchNearest16(VSLDraw2DState* st, const uint8_t*, uint32_t* pLine, int n) {
    FetchNearest(st, pLine, n, [](const uint8_t* r, int32_t x) {
        return Expand16(uint32_t(r[2 * x] | (r[2 * x + 1] << 8)));
    });
}
void FetchNearestPalette(VSLDraw2DState* st, const uint8_t*, uint32_t* pLine, int n) {
    const uint32_t* t = st->colorTable;
    FetchNearest(st, pLine, n, [t](const uint8_t* r, int32_t x) { return t[r[x]] | 0xFF000000u; });
}
void FetchNearestPaletteKeyed(VSLDraw2DState* st, const uint8_t*, uint32_t* pLine, int n) {
    const uint32_t* t = st->colorTable;
    const uint32_t key = st->sourceView.m_nColorKey;
    FetchNearest(st, pLine, n, [t, key](const uint8_t* r, int32_t x) {
        return r[x] == key ? 0u : (t[r[x]] | 0xFF000000u);
    });
}
void FetchNearestMask(VSLDraw2DState* st, const uint8_t*, uint32_t* pLine, int n) {
    const uint32_t* t = st->colorTable;
    FetchNearest(st, pLine, n, [t](const uint8_t* r, int32_t x) { return t[r[x]]; });
}

}  // namespace

void FetchNearestPlain32(VSLDraw2DState* st, const uint8_t*, uint32_t* pLine, int n) {
    // The alpha flag is turned into an OR mask once, so the loop handles sources with and without
    // alpha alike.
    const uint32_t force = (st->sourceView.m_nFormat & formatFlagAlpha) ? 0 : 0xFF000000u;
    FetchNearest(st, pLine, n,
                 [force](const uint8_t* r, int32_t x) { return Load32(r + 4 * x) | force; });
}

// Blends the four texels around (u, v): first along x in the upper and lower rows, then along y
// between the two results. A position with no fraction returns the texel itself, since no
// half-texel offset is applied.
void FetchBilinearPlain32(VSLDraw2DState* st, const uint8_t*, uint32_t* pLine, int n) {
    const int32_t w = st->sourceView.m_nWidth - 1, h = st->sourceView.m_nHeight - 1;
    const uint32_t force = (st->sourceView.m_nFormat & formatFlagAlpha) ? 0 : 0xFF000000u;
    uint32_t u = uint32_t(st->u), v = uint32_t(st->v);
    auto clamp = [](int32_t c, int32_t hi) { return c < 0 ? 0 : (c > hi ? hi : c); };
    for (int i = 0; i < n; ++i) {
        int32_t x0 = int32_t(u) >> 16, y0 = int32_t(v) >> 16;
        int32_t x1 = x0 + 1, y1 = y0 + 1;  // u >> 16 lies in -32768..32767
        // Each neighbour is clamped on its own. Past an edge both end on the same texel, so the
        // interpolation there returns the edge colour instead of reading outside the row.
        x0 = clamp(x0, w), x1 = clamp(x1, w), y0 = clamp(y0, h), y1 = clamp(y1, h);
        // The fractions are cut to 15 bits, and the factor 2 in the products below makes up for
        // the lost bit. With a = 100, b = 200 and half a texel, fx = 16384 and 2 * 100 * 16384 >>
        // 16 = 50, giving 150.
        int32_t fx = int32_t((u & 0xFFFF) >> 1), fy = int32_t((v & 0xFFFF) >> 1);
        const uint8_t* r0 = st->ppSourceRows[y0];
        const uint8_t* r1 = st->ppSourceRows[y1];
        uint32_t p00 = Load32(r0 + 4 * x0), p10 = Load32(r0 + 4 * x1);
        uint32_t p01 = Load32(r1 + 4 * x0), p11 = Load32(r1 + 4 * x1);
        uint32_t out = 0;
        for (int k = 0; k < 4; ++k) {
            int32_t a = int32_t(Byte(p00, k)), b = int32_t(Byte(p10, k));
            int32_t c = int32_t(Byte(p01, k)), d = int32_t(Byte(p11, k));
            int32_t top = a + ((2 * (b - a) * fx) >> 16);
            int32_t bottom = c + ((2 * (d - c) * fx) >> 16);
            out |= uint32_t(Saturate(top + ((2 * (bottom - top) * fy) >> 16))) << (8 * k);
        }
        // Alpha is forced after the interpolation, because without the alpha flag the fourth byte
        // was interpolated from undefined values.
        pLine[i] = out | force;
        u += uint32_t(st->dudx);
        v += uint32_t(st->dvdx);
    }
    st->u = int32_t(u);
    st->v = int32_t(v);
}

// ---- apply kernels ---------------------------------------------------------

void ApplyScale(VSLDraw2DState* st, uint32_t* pLine, int n) {
    const uint8_t* s = st->tables[0];
    for (int i = 0; i < n; ++i)
        pLine[i] = ScaleBytes(s, pLine[i]);
}
// Scales the complement and complements back, so the table acts on the distance from white. Choose
// uses it for function index 2, where a source byte of 255 leaves the target unchanged: (256 * d)
// >> 8 = d.
void ApplyScaleToWhite(VSLDraw2DState* st, uint32_t* pLine, int n) {
    const uint8_t* s = st->tables[0];
    for (int i = 0; i < n; ++i)
        pLine[i] = ~ScaleBytes(s, ~pLine[i]);
}

namespace {

// Fills the apply slot when there is nothing to do, so the drivers can call it without a null
// test. Its address also serves as a mark: Choose and RunSpans compare against it to find shorter
// paths.
void ApplyNone(VSLDraw2DState*, uint32_t*, int) {}

inline void ScaleIfTransparent(VSLDraw2DState* st, uint32_t* pLine, int n) {
    if (st->nTransparency)
        ApplyScale(st, pLine, n);
}

// The added colour is weighted by the pixel's own alpha, which keeps premultiplied pixels
// consistent. With alpha 127 and a parameter byte of 200, 200 * 128 >> 8 = 100 is added. The
// parameter's alpha byte is not used.
void ApplyColorAddPlain(VSLDraw2DState* st, uint32_t* pLine, int n) {
    const uint32_t k = st->rgbColorParam;
    for (int i = 0; i < n; ++i) {
        uint32_t p = pLine[i], a = Byte(p, 3);
        // A pixel with zero alpha would come out unchanged anyway, as k * 1 >> 8 is 0 for any
        // byte, so this only saves work.
        if (!a)
            continue;
        pLine[i] = Pack(Saturate(int32_t(Byte(p, 0) + ((Byte(k, 0) * (a + 1)) >> 8))),
                        Saturate(int32_t(Byte(p, 1) + ((Byte(k, 1) * (a + 1)) >> 8))),
                        Saturate(int32_t(Byte(p, 2) + ((Byte(k, 2) * (a + 1)) >> 8))), a);
    }
    ScaleIfTransparent(st, pLine, n);
}
// Same addition with the extra 1 on the colour instead of the alpha, which rounds differently:
// alpha 127 and a parameter byte of 200 give 127 * 201 >> 8 = 99 here and 100 in the plain
// variant. The two must not be merged if results are to stay bit-exact.
void ApplyColorAddMmx(VSLDraw2DState* st, uint32_t* pLine, int n) {
    const uint32_t k = st->rgbColorParam;
    for (int i = 0; i < n; ++i) {
        uint32_t p = pLine[i], a = Byte(p, 3);
        pLine[i] = Pack(Saturate(int32_t(Byte(p, 0) + ((a * (Byte(k, 0) + 1)) >> 8))),
                        Saturate(int32_t(Byte(p, 1) + ((a * (Byte(k, 1) + 1)) >> 8))),
                        Saturate(int32_t(Byte(p, 2) + ((a * (Byte(k, 2) + 1)) >> 8))), a);
    }
    ScaleIfTransparent(st, pLine, n);
}
// Multiplies the alpha byte as well as the colours. A parameter byte of 255 is neutral, since (p +
// 1) * 255 >> 8 = p, and a byte of 0 clears the channel.
void ApplyColorMulPlain(VSLDraw2DState* st, uint32_t* pLine, int n) {
    const uint32_t k = st->rgbColorParam;
    for (int i = 0; i < n; ++i) {
        uint32_t p = pLine[i], out = 0;
        for (int c = 0; c < 4; ++c)
            out |= (((Byte(p, c) + 1) * Byte(k, c)) >> 8) << (8 * c);
        pLine[i] = out;
    }
    ScaleIfTransparent(st, pLine, n);
}
void ApplyColorMulMmx(VSLDraw2DState* st, uint32_t* pLine, int n) {
    const uint32_t k = st->rgbColorParam, t = st->nTransparency;
    uint32_t kk[4];
    // Transparency is folded into the factors, so no scaling follows the loop. A parameter byte of
    // 255 gives 256 (neutral) at t = 0 and 128 (half) at t = 128.
    for (int c = 0; c < 4; ++c)
        kk[c] = ((Byte(k, c) * (256 - t)) >> 8) + 1;
    for (int i = 0; i < n; ++i) {
        uint32_t p = pLine[i], out = 0;
        for (int c = 0; c < 4; ++c)
            out |= ((Byte(p, c) * kk[c]) >> 8) << (8 * c);
        pLine[i] = out;
    }
}
// Turns straight colour into premultiplied colour: with alpha 127 a byte of 200 becomes 200 * 128
// >> 8 = 100. Alpha 255 needs no work, and alpha 0 clears colours that would otherwise be added to
// the target by the blend.
void ApplyAlphaMulPlain(VSLDraw2DState* st, uint32_t* pLine, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t p = pLine[i], a = Byte(p, 3);
        if (a == 0)
            pLine[i] = 0;
        else if (a != 255)
            pLine[i] = Pack((Byte(p, 0) * (a + 1)) >> 8, (Byte(p, 1) * (a + 1)) >> 8,
                            (Byte(p, 2) * (a + 1)) >> 8, a);
    }
    ScaleIfTransparent(st, pLine, n);
}
void ApplyAlphaMulMmx(VSLDraw2DState* st, uint32_t* pLine, int n) {
    const uint32_t t = st->nTransparency;
    if (!t) {
        ApplyAlphaMulPlain(st, pLine, n);
        return;
    }
    // The colour is faded by o first and then multiplied by the unfaded alpha; the alpha is faded
    // separately. For t = 128, alpha 127 and a byte of 200, the colour becomes 100 and then 50,
    // and the alpha becomes 63.
    const uint32_t o = 256 - t;
    for (int i = 0; i < n; ++i) {
        uint32_t p = pLine[i], a = Byte(p, 3);
        if (a == 0) {
            pLine[i] = 0;
            continue;
        }
        pLine[i] =
            Pack((((Byte(p, 0) * o) >> 8) * (a + 1)) >> 8, (((Byte(p, 1) * o) >> 8) * (a + 1)) >> 8,
                 (((Byte(p, 2) * o) >> 8) * (a + 1)) >> 8, (a * o) >> 8);
    }
}
// The comparison covers all 32 bits. Fetches that force opaque pixels deliver alpha 255, so for
// those sources the parameter must carry 255 in its top byte to match. The scaling comes last, as
// faded pixels would no longer equal the key.
void ApplyColorMask(VSLDraw2DState* st, uint32_t* pLine, int n) {
    const uint32_t k = st->rgbColorParam;
    for (int i = 0; i < n; ++i)
        if (pLine[i] == k)
            pLine[i] = 0;
    ScaleIfTransparent(st, pLine, n);
}

}  // namespace

// The index is the apply byte without its top bit. A null result is not an error for Choose: it
// falls back to ApplyNone and leaves the transparency to the function stage.
PFN_VSL_DRAW_APPLY ApplyKernel(uint32_t nIndex, bool bMmx) {
    switch (nIndex) {
        case 0:
            return bMmx ? ApplyColorAddMmx : ApplyColorAddPlain;
        case 2:
            return bMmx ? ApplyColorMulMmx : ApplyColorMulPlain;
        case 8:
            return bMmx ? ApplyAlphaMulMmx : ApplyAlphaMulPlain;
        case 9:
            return ApplyColorMask;
        default:
            return nullptr;
    }
}

// ---- default writes --------------------------------------------------------

namespace {

// Without a depth row nothing fails, and an equal depth passes, so a later draw at the same depth
// covers an earlier one.
inline bool DepthFails(const VSLDraw2DState* st, const uint32_t* pDepth, int i) {
    return pDepth && st->nDrawDepth > pDepth[i];
}

void Copy32(VSLDraw2DState*, const uint32_t* pLine, uint8_t* pTarget, uint32_t*, int n) {
    std::memcpy(pTarget, pLine, size_t(n) * 4);
}
void Copy24(VSLDraw2DState*, const uint32_t* pLine, uint8_t* pTarget, uint32_t*, int n) {
    for (int i = 0; i < n; ++i, pTarget += 3) {
        uint32_t s = pLine[i];
        pTarget[0] = uint8_t(s), pTarget[1] = uint8_t(s >> 8), pTarget[2] = uint8_t(s >> 16);
    }
}
inline void Blend24Pixel(uint8_t* d, uint32_t s) {
    // The all-zero pixel would leave the target as it is, since i would be 256 and nothing is
    // added; returning early saves the three writes.
    if (!s)
        return;
    uint32_t i = 256 - Byte(s, 3);
    for (int c = 0; c < 3; ++c)
        d[c] = Saturate(int32_t(((d[c] * i) >> 8) + Byte(s, c)));
}
void Blend24(VSLDraw2DState*, const uint32_t* pLine, uint8_t* pTarget, uint32_t*, int n) {
    for (int i = 0; i < n; ++i, pTarget += 3)
        Blend24Pixel(pTarget, pLine[i]);
}
void ScaledBlend24(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t*, int n) {
    const uint8_t* s = st->tables[0];
    // The test looks at the pixel before scaling, so transparent pixels stay untouched whatever
    // the table holds for 0.
    for (int i = 0; i < n; ++i, pTarget += 3)
        if (pLine[i])
            Blend24Pixel(pTarget, ScaleBytes(s, pLine[i]));
}
// Depth writes: a pixel passes when the draw depth is not greater than the
// stored one; 32-bit targets store the depth for pixels that end opaque,
// 24-bit targets for every passing pixel with a non-zero alpha.
void DepthWrite32(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                  int n) {
    const uint8_t* s = st->tables[0];
    for (int i = 0; i < n; ++i) {
        if (DepthFails(st, pDepth, i) || !pLine[i])
            continue;
        // Opacity is judged on the scaled pixel, so a faded draw that no longer reaches alpha 255
        // is blended without claiming the depth. The table is read even at zero transparency,
        // which is why Choose builds it for every such depth draw.
        uint32_t p = ScaleBytes(s, pLine[i]);
        Store32(pTarget + 4 * i, BlendPixel(Load32(pTarget + 4 * i), p));
        if (pDepth && Byte(p, 3) == 255)
            pDepth[i] = st->nDrawDepth;
    }
}
void DepthWrite24(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                  int n) {
    const uint8_t* s = st->tables[0];
    for (int i = 0; i < n; ++i) {
        if (DepthFails(st, pDepth, i))
            continue;
        // A pixel with colour but zero alpha is still blended, which adds its light, yet it does
        // not store a depth. The depth test uses the alpha before scaling, unlike the 32-bit
        // routine.
        if (pLine[i])
            Blend24Pixel(pTarget + 3 * i, ScaleBytes(s, pLine[i]));
        if (pDepth && Byte(pLine[i], 3))
            pDepth[i] = st->nDrawDepth;
    }
}
// Reduces the source to grey with weights 1, 2, 1 over 4, then blends it over the target byte.
// With sa = 0 the target is kept, as (t + 1) * 255 >> 8 = t; with sa = 255 it drops out. Choose
// uses this for 8-bit targets with no function byte, and it does not read the depth row.
void GreyBlend8(VSLDraw2DState*, const uint32_t* pLine, uint8_t* pTarget, uint32_t*, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t s = pLine[i], sa = Byte(s, 3);
        pTarget[i] = Saturate(int32_t((((pTarget[i] + 1u) * (255 - sa)) >> 8) +
                                      ((Byte(s, 0) + 2 * Byte(s, 1) + Byte(s, 2)) >> 2)));
    }
}

}  // namespace

void BlendPlain32(VSLDraw2DState*, const uint32_t* pLine, uint8_t* pTarget, uint32_t*, int n) {
    for (int i = 0; i < n; ++i)
        if (pLine[i])
            Store32(pTarget + 4 * i, BlendPixel(Load32(pTarget + 4 * i), pLine[i]));
}
void ScaledBlendPlain32(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t*,
                        int n) {
    const uint8_t* s = st->tables[0];
    for (int i = 0; i < n; ++i)
        if (pLine[i])
            Store32(pTarget + 4 * i, BlendPixel(Load32(pTarget + 4 * i), ScaleBytes(s, pLine[i])));
}

// The MMX and SSE variants share one routine here, while the copy and the scaled blend below have
// a fast version for SSE only.
PFN_VSL_DRAW_FUNCTION BlendFunction32(Variant v) {
    return v == Variant::Plain ? BlendPlain32 : BlendSimd32;
}
// The drivers compare the chosen pointer with CopySimd32 to decide whether a store fence is due,
// so another routine needing a fence must be added to those tests too.
PFN_VSL_DRAW_FUNCTION CopyFunction32(Variant v) {
    return v == Variant::Sse ? CopySimd32 : Copy32;
}
PFN_VSL_DRAW_FUNCTION ScaledBlendFunction32(Variant v) {
    return v == Variant::Sse ? ScaledBlendSimd32 : ScaledBlendPlain32;
}

// ---- function modes --------------------------------------------------------

namespace {

template <int kIndex>
inline uint32_t Mode32(const VSLDraw2DState* st, uint32_t d, uint32_t s) {
    uint32_t out = 0;
    // These indices treat the alpha byte like a colour: 4 keeps the larger byte, 5 the smaller,
    // and 8 adds the source to the target as mapped by tables[1]. Index 8 therefore needs the
    // tables even at zero transparency.
    if constexpr (kIndex == 4 || kIndex == 5 || kIndex == 8) {
        for (int c = 0; c < 4; ++c) {
            uint32_t dc = Byte(d, c), sc = Byte(s, c), r;
            if constexpr (kIndex == 4)
                r = dc > sc ? dc : sc;
            else if constexpr (kIndex == 5)
                r = dc < sc ? dc : sc;
            else
                r = Saturate(int32_t(st->tables[1][dc] + sc));
            out |= r << (8 * c);
        }
        return out;
    } else if constexpr (kIndex == 9) {
        // The source alpha acts as a keep factor for the target: at 255 the target stays whole and
        // the source is added, at 0 the target falls to zero and only the source colour remains.
        // The source alpha itself is not added to the result.
        uint32_t sa = Byte(s, 3) + 1;
        for (int c = 0; c < 3; ++c)
            out |= uint32_t(Saturate(int32_t(((Byte(d, c) * sa) >> 8) + Byte(s, c)))) << (8 * c);
        return out | (((Byte(d, 3) * sa) >> 8) << 24);
    } else if constexpr (kIndex == 10) {
        // The source is first weakened by the target's alpha and then blended with its weakened
        // alpha, so the draw shows only where the target already has coverage. At target alpha 0
        // all four scaled bytes are 0 and the target is unchanged.
        uint32_t da = Byte(d, 3) + 1, sp[4];
        for (int c = 0; c < 4; ++c)
            sp[c] = (Byte(s, c) * da) >> 8;
        for (int c = 0; c < 3; ++c)
            out |= uint32_t(Saturate(int32_t(sp[c] + ((Byte(d, c) * (256 - sp[3])) >> 8))))
                   << (8 * c);
        return out | (d & 0xFF000000u);
    } else {
        // The remaining indices work on the three colours and keep the target's alpha. The last
        // branch takes index 6, which multiplies the complements: a source of 0 keeps the target
        // and a source of 255 gives 255.
        for (int c = 0; c < 3; ++c) {
            int32_t dc = int32_t(Byte(d, c)), sc = int32_t(Byte(s, c)), r;
            if constexpr (kIndex == 0)
                r = Saturate(dc + sc);
            else if constexpr (kIndex == 1)
                r = dc > sc ? dc - sc : 0;
            else if constexpr (kIndex == 2)
                r = ((sc + 1) * dc) >> 8;
            else if constexpr (kIndex == 3) {
                // Division by the source's complement through the table. Target 100 with source
                // 128 gives 100 * 129 >> 6 = 201, while target 200 gives 403 and is cut to 255. A
                // source of 0 looks up 64, which returns the target unchanged.
                uint32_t q = (uint32_t(dc) * g_DivideTable[sc]) >> 6;
                r = int32_t(q > 255 ? 255 : q);
            } else
                r = 255 - ((((255 - sc) + 1) * (255 - dc)) >> 8);
            out |= uint32_t(r) << (8 * c);
        }
        return out | (d & 0xFF000000u);
    }
}

template <int kIndex>
void Function32(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                int n) {
    // Zero source pixels are not skipped as they are in the blends, because for some modes they
    // matter: the multiply and the minimum turn the target to zero there.
    for (int i = 0; i < n; ++i) {
        if (DepthFails(st, pDepth, i))
            continue;
        Store32(pTarget + 4 * i, Mode32<kIndex>(st, Load32(pTarget + 4 * i), pLine[i]));
        // Only indices 8 and above record the depth; the lower ones are tested against it but
        // leave it as it was.
        if constexpr (kIndex >= 8)
            if (pDepth)
                pDepth[i] = st->nDrawDepth;
    }
}

// The 8-bit counterpart reads just the lowest byte of each line pixel. It honours the depth test
// but stores no depth in any mode.
template <int kIndex>
void Function8(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
               int n) {
    for (int i = 0; i < n; ++i) {
        if (DepthFails(st, pDepth, i))
            continue;
        int32_t d = pTarget[i], s = int32_t(Byte(pLine[i], 0)), r;
        if constexpr (kIndex == 0)
            r = Saturate(d + s);
        else if constexpr (kIndex == 1)
            r = d > s ? d - s : 0;
        else if constexpr (kIndex == 2)
            r = ((s + 1) * d) >> 8;
        else if constexpr (kIndex == 3) {
            uint32_t q = (uint32_t(d) * g_DivideTable[s]) >> 6;
            r = int32_t(q > 255 ? 255 : q);
        } else if constexpr (kIndex == 4)
            r = d > s ? d : s;
        else
            r = d < s ? d : s;
        pTarget[i] = uint8_t(r);
    }
}

}  // namespace

// Gives the template instance, which is local to this unit, a name with external linkage.
void AddPlain32(VSLDraw2DState* st, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                int n) {
    Function32<0>(st, pLine, pTarget, pDepth, n);
}

// Null marks an index without a routine, such as 7, and makes Choose refuse the draw. Only index 0
// has a SIMD version.
PFN_VSL_DRAW_FUNCTION FunctionMode32(uint32_t nIndex, bool bMmx) {
    switch (nIndex) {
        case 0:
            return bMmx ? AddSimd32 : AddPlain32;
        case 1:
            return Function32<1>;
        case 2:
            return Function32<2>;
        case 3:
            return Function32<3>;
        case 4:
            return Function32<4>;
        case 5:
            return Function32<5>;
        case 6:
            return Function32<6>;
        case 8:
            return Function32<8>;
        case 9:
            return Function32<9>;
        case 10:
            return Function32<10>;
        default:
            return nullptr;
    }
}

// Covers indices 0 to 5 only, so a mode that needs an alpha channel is refused for 8-bit targets.
PFN_VSL_DRAW_FUNCTION FunctionMode8(uint32_t nIndex) {
    switch (nIndex) {
        case 0:
            return Function8<0>;
        case 1:
            return Function8<1>;
        case 2:
            return Function8<2>;
        case 3:
            return Function8<3>;
        case 4:
            return Function8<4>;
        case 5:
            return Function8<5>;
        default:
            return nullptr;
    }
}

// ---- tables ----------------------------------------------------------------

void BuildScaleTables(VSLDraw2DState* st, uint32_t t) {
    // The two tables take complementary levels: t = 64 asks for -64 in the first and -192 in the
    // second. The first fades the source; the second serves function index 8, which applies it to
    // the target.
    vslMakeToneTable(st->tables[0], -int32_t(t), VSL_TONE_BRIGHTNESS);
    vslMakeToneTable(st->tables[1], int32_t(t) - 256, VSL_TONE_BRIGHTNESS);
}

// Each entry is the finished pixel for one coverage value: the colour runs from c0 to c1 as i
// grows and is premultiplied by the coverage after transparency. Entry 0 comes out as all zero, so
// uncovered pixels are skipped by the blends.
void BuildMaskTable(uint32_t* pTable, uint32_t c0, uint32_t c1, uint32_t t, bool bSse) {
    for (int32_t i = 0; i < 256; ++i) {
        int32_t k = i * int32_t(256 - t);
        uint32_t e = uint32_t(k >> 8) << 24;
        for (int c = 0; c < 3; ++c) {
            int32_t a = int32_t(Byte(c0, c)), b = int32_t(Byte(c1, c));
            // The two paths round differently and are kept apart on purpose of the result: for i =
            // 255, t = 0 and a channel running from 0 to 255, the SSE path gives 254 and the other
            // 253.
            if (bSse) {
                int32_t g = (a * 256 + (i + 1) * (b - a)) >> 8;
                e |= uint32_t((g * k) >> 16) << (8 * c);
            } else {
                int32_t g = (a * 256 + i * (b - a)) >> 8;
                e |= uint32_t((g * k + 32768) >> 16) << (8 * c);
            }
        }
        pTable[i] = e;
    }
}

// ---- allocation and trivial runs -------------------------------------------

void* Allocate(VSLDraw2DState* st, size_t nBytes) {
    return vslHeapAllocateAligned(st->hHeap, nBytes, 16, 0);
}
// Accepts null, so callers can release buffers that were not allocated. Blocks must come from the
// same state's heap.
void Free(VSLDraw2DState* st, void* pBlock) {
    if (pBlock)
        vslHeapFreeAligned(st->hHeap, pBlock, 0);
}

// Returns -1, which tells a run without a successful preparation apart from RunNothing, where the
// preparation found nothing to draw and the run succeeds.
int RunNotPrepared(VSLDraw2DState*) {
    return -1;
}
int RunNothing(VSLDraw2DState*) {
    return 0;
}

namespace {

// ---- drivers ---------------------------------------------------------------

int BytesPerPixel(const VSLImageInfo& v) {
    return int(v.m_nBitsPerPixel / 8);
}

// The row number is 64 bits wide so that the product with the stride cannot overflow 32 bits, and
// a negative stride walks upwards through memory.
uint8_t* RowOf(const VSLImageInfo& v, int64_t y) {
    return v.m_pPixels + y * v.m_nStride;
}

int RunRows(VSLDraw2DState* st) {
    struct Fence {
        VSLDraw2DState* st;
        ~Fence() {
            // The destructor runs after the last row, on leaving the function, so the stores of
            // CopySimd32 are fenced before the caller sees the finished picture.
            if (st->pfnFunction == CopySimd32)
                StoreFence();
        }
    } fence{st};
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    const bool bDepth = (st->nDrawFlags & paintDepth) != 0;
    // The source width drives all three stages. It fits the line buffer because the preparation
    // cut the views to equal size, no wider than the target.
    const int w = s.m_nWidth;
    for (int32_t y = 0; y < s.m_nHeight; ++y) {
        uint32_t* pDepth = bDepth ? reinterpret_cast<uint32_t*>(RowOf(st->depthView, y)) : nullptr;
        st->pfnFetch(st, RowOf(s, y), st->pLine, w);
        st->pfnApply(st, st->pLine, w);
        st->pfnFunction(st, st->pLine, RowOf(t, y), pDepth, w);
    }
    return 0;
}

// The function stage reads the source row itself (32-bit rows on 4-byte
// boundaries; others go through the line buffer).
int RunDirect(VSLDraw2DState* st) {
    // There is no store fence here because CopySimd32 cannot arrive: a 32-bit copy with no apply,
    // transparency, depth or function byte is taken by the row copies in Choose before this driver
    // is considered.
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    const bool bDepth = (st->nDrawFlags & paintDepth) != 0;
    const int w = s.m_nWidth;
    for (int32_t y = 0; y < s.m_nHeight; ++y) {
        uint32_t* pDepth = bDepth ? reinterpret_cast<uint32_t*>(RowOf(st->depthView, y)) : nullptr;
        const uint8_t* pRow = RowOf(s, y);
        const uint32_t* pLine = reinterpret_cast<const uint32_t*>(pRow);
        // The function stages take a pointer to 32-bit values, so a row off a 4-byte boundary is
        // first copied into the line buffer.
        if (reinterpret_cast<uintptr_t>(pRow) & 3) {
            std::memcpy(st->pLine, pRow, size_t(w) * 4);
            pLine = st->pLine;
        }
        st->pfnFunction(st, pLine, RowOf(t, y), pDepth, w);
    }
    return 0;
}

int RunSpans(VSLDraw2DState* st) {
    const VSLSpanList* pList = st->pSpans;
    const VSLImageInfo& t = st->targetView;
    const bool bDepth = (st->nDrawFlags & paintDepth) != 0;
    const int bpp = BytesPerPixel(t);
    // A copy lets the fetch write the target row itself.
    const bool bFetchToTarget = st->pfnApply == ApplyNone && bpp == 4 &&
                                (st->pfnFunction == Copy32 || st->pfnFunction == CopySimd32);
    // Local copies advance from row to row, leaving uRow and vRow in the state as prepared, so
    // running the same draw again starts from the same position.
    uint32_t uRow = uint32_t(st->uRow), vRow = uint32_t(st->vRow);
    for (int32_t y = pList->nFirstRow; y <= pList->nLastRow; ++y) {
        const VSLSpanRecord& r = pList->records[y - pList->nFirstRow];
        // Both ends are inclusive columns. A left edge with any fraction starts at the next
        // column: 10.25 begins at 11, while exactly 10 begins at 10.
        int64_t x0 = int64_t(r.nLeftX) + (r.nLeftFraction & 0xFFFF ? 1 : 0);
        int64_t x1 = r.nRightX;
        if (x1 > st->clip.right)
            x1 = x1 - 1 > st->clip.right ? st->clip.right : x1 - 1;
        if (x0 < st->clip.left)
            x0 = st->clip.left;
        // An edge pair that holds no whole column gives x1 < x0 and draws nothing. The position
        // still has to move on to the next row, so the stepping stands outside this block.
        if (x1 >= x0) {
            // The position is worked out afresh from column 0 for each span, so no error carries
            // over from the row before. Unsigned arithmetic wraps in a defined way when the
            // product leaves 32 bits.
            st->u = int32_t(uRow + uint32_t(x0) * uint32_t(st->dudx));
            st->v = int32_t(vRow + uint32_t(x0) * uint32_t(st->dvdx));
            const int n = int(x1 - x0 + 1);
            uint8_t* pTarget = RowOf(t, y) + x0 * bpp;
            uint32_t* pDepth =
                bDepth ? reinterpret_cast<uint32_t*>(RowOf(st->depthView, y)) + x0 : nullptr;
            // The fetch writes whole 32-bit values, so the shortcut needs a target address on a
            // 4-byte boundary; otherwise the span goes through the line buffer and the copy
            // routine.
            if (bFetchToTarget && !(reinterpret_cast<uintptr_t>(pTarget) & 3)) {
                st->pfnFetch(st, nullptr, reinterpret_cast<uint32_t*>(pTarget), n);
            } else {
                st->pfnFetch(st, nullptr, st->pLine, n);
                st->pfnApply(st, st->pLine, n);
                st->pfnFunction(st, st->pLine, pTarget, pDepth, n);
            }
        }
        uRow += uint32_t(st->dudy);
        vRow += uint32_t(st->dvdy);
    }
    // One fence after all spans is enough, as the picture is handed back only when the function
    // returns.
    if (st->pfnFunction == CopySimd32)
        StoreFence();
    return 0;
}

// Used for target depths that the row pipeline does not serve, and only for draws without a
// transformation.
int RunConvert(VSLDraw2DState* st) {
    return vslConvertImage(&st->targetView, &st->sourceView, 0);
}

// ---- whole-rectangle routines ----------------------------------------------

// Mask draws to 24- and 32-bit targets: source byte m is the coverage, the
// colour table holds the premultiplied gradient; m = 0 leaves the pixel.
template <int kCase>
int RunMaskRect(VSLDraw2DState* st) {
    // The three cases differ in how the target is weakened before the gradient colour is added:
    // not at all in case 1, by 255 - ca in case 2, and by 256 - ca in the last, which also updates
    // the alpha of 32-bit pixels.
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    const int bpp = BytesPerPixel(t);
    for (int32_t y = 0; y < s.m_nHeight; ++y) {
        const uint8_t* src = RowOf(s, y);
        uint8_t* d = RowOf(t, y);
        for (int32_t x = 0; x < s.m_nWidth; ++x, d += bpp) {
            uint8_t m = src[x];
            if (!m)
                continue;
            uint32_t c = st->colorTable[m], ca = Byte(c, 3);
            if constexpr (kCase == 1) {
                for (int k = 0; k < 3; ++k)
                    d[k] = Saturate(int32_t(d[k] + Byte(c, k)));
            } else if constexpr (kCase == 2) {
                for (int k = 0; k < 3; ++k)
                    d[k] = Saturate(int32_t(((d[k] * (255 - ca) + 127) >> 8) + Byte(c, k)));
            } else {
                // With ca = 128 and a target byte of 200 this leaves (200 * 128 + 128) >> 8 = 100,
                // where case 2 leaves (200 * 127 + 127) >> 8 = 99. The paths are therefore not
                // interchangeable where exact output matters.
                uint32_t i = 256 - ca;
                for (int k = 0; k < 3; ++k)
                    d[k] = Saturate(int32_t(((d[k] * i + 128) >> 8) + Byte(c, k)));
                if (bpp == 4)
                    d[3] = uint8_t(255 - (((255 - d[3]) * i) >> 8));
            }
        }
    }
    return 0;
}

// Row copies: equal depths and format flags byte for byte, else per pixel.
int RunRowCopySame(VSLDraw2DState* st) {
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    const size_t nBytes = size_t(s.m_nWidth) * s.m_nBitsPerPixel / 8;
    for (int32_t y = 0; y < s.m_nHeight; ++y)
        std::memcpy(RowOf(t, y), RowOf(s, y), nBytes);
    return 0;
}
// The SSE set's copy between equal depths: bytes, with 0xFF000000 OR-ed into
// every 32-bit pixel when the target has alpha and the source has none.
int RunRowCopySameSse(VSLDraw2DState* st) {
    // The bytes go first and the alpha is filled in afterwards; in the other order the copy would
    // put the source's undefined fourth byte back.
    RunRowCopySame(st);
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    if (t.m_nBitsPerPixel != 32 || !(t.m_nFormat & formatFlagAlpha) ||
        (s.m_nFormat & formatFlagAlpha))
        return 0;
    for (int32_t y = 0; y < s.m_nHeight; ++y) {
        uint8_t* d = RowOf(t, y);
        for (int32_t x = 0; x < s.m_nWidth; ++x)
            d[4 * x + 3] = 0xFF;
    }
    return 0;
}
int RunRowConvert(VSLDraw2DState* st) {
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    const int sb = BytesPerPixel(s), tb = BytesPerPixel(t);
    // The fourth byte is carried over only when the source is 32-bit and flagged as having alpha;
    // a 32-bit target otherwise receives 0xFF.
    const bool bKeepAlpha = sb == 4 && (s.m_nFormat & formatFlagAlpha);
    for (int32_t y = 0; y < s.m_nHeight; ++y) {
        const uint8_t* p = RowOf(s, y);
        uint8_t* d = RowOf(t, y);
        for (int32_t x = 0; x < s.m_nWidth; ++x, p += sb, d += tb) {
            d[0] = p[0], d[1] = p[1], d[2] = p[2];
            if (tb == 4)
                d[3] = bKeepAlpha ? p[3] : 0xFF;
        }
    }
    return 0;
}

// ---- views -----------------------------------------------------------------

// A view over the whole image (for transformed draws).
bool WholeView(VSLImageInfo* pView, const VSLImageInfo* pImage) {
    // The outline and the spans use coordinates of the whole target, so transformed draws take
    // uncropped views and leave the cropping to the clip rectangle.
    if (!pImage)
        return false;
    VSLIntArea a{0, 0, pImage->m_nWidth, pImage->m_nHeight};
    return vslGetImageView(pView, pImage, &a) == 0;
}

// The target depths and the source depths that the pipeline serves.
bool PipelineTarget(uint32_t b) {
    return b == 8 || b == 24 || b == 32;
}

// Copies the source palette into the colour table; indices beyond the
// palette's entries read black.
void LoadPalette(VSLDraw2DState* st) {
    // Overwrites the same colour table that holds the mask gradient, so it must not be called for
    // a mask draw after BuildMaskTable.
    const VSLImageInfo& s = st->sourceView;
    uint32_t n = s.m_pPalette ? s.m_nPaletteEntries : 0;
    if (n > 256)
        n = 256;
    for (uint32_t i = 0; i < 256; ++i)
        st->colorTable[i] = i < n ? s.m_pPalette[i] : 0;
}

// The SIMD fetches keep coordinates in 16-bit lanes and form addresses from
// 16-bit factors: wider or higher sources and longer strides take the plain
// fetches.
bool WithinSimdLimits(const VSLImageInfo& v) {
    return v.m_nWidth <= VSL_IMAGE_KERNEL_MAX_PIXELS &&
           v.m_nHeight <= VSL_IMAGE_KERNEL_MAX_PIXELS &&
           v.m_nStride <= VSL_IMAGE_KERNEL_MAX_STRIDE &&
           v.m_nStride >= -VSL_IMAGE_KERNEL_MAX_STRIDE;
}

// The choice of routines once the views are made: 0, or 1 when no routine
// serves the combination.
int Choose(VSLDraw2DState* st, const VSLDrawImageParam* p) {
    // Settles the flags first, then tries the whole-rectangle routines, and otherwise fills the
    // fetch, apply and function slots and picks a driver for them. The order matters, as each step
    // relies on the flags and the transparency left by the one before.
    const uint32_t type = st->nProcessorType;
    const bool bMmx = (type & VSL_PROCESSOR_MMX) != 0, bSse = (type & VSL_PROCESSOR_SSE) != 0;
    const VSLImageInfo& s = st->sourceView;
    const VSLImageInfo& t = st->targetView;
    const uint32_t sb = s.m_nBitsPerPixel, tb = t.m_nBitsPerPixel;
    const bool bSrcAlpha = (s.m_nFormat & formatFlagAlpha) != 0;
    const bool bTgtAlpha = (t.m_nFormat & formatFlagAlpha) != 0;
    const bool bKeyed = (s.m_nFormat & formatFlagClipping) != 0;
    // A reference, so the corrections below are stored in the state and the drivers see them as
    // well.
    uint32_t& f = st->nDrawFlags;
    const bool bTransformed = (f & paintTransformed) != 0;
    // The mask bit means coverage only for 8-bit sources.
    if (sb != 8)
        f &= ~paintMask;
    const bool bMask = (f & paintMask) != 0;
    const uint32_t applyByte = (f >> 16) & 0xFF, funcByte = f >> 24;
    uint32_t tr = st->nTransparency;

    // Blending an opaque source would only repeat a copy, so the flag is dropped and the copy
    // paths open up. A source with alpha on a target without alpha must be blended even if not
    // asked for, since the target could not keep the alpha.
    if (!bMask) {
        if ((f & paintBlend) && !bSrcAlpha && !bTransformed)
            f &= ~paintBlend;
        if (!(f & paintBlend) && bSrcAlpha && !bTgtAlpha)
            f |= paintBlend;
    }
    // This apply byte selects ApplyColorMask, which turns matching pixels to zero. They have to be
    // blended, because a copy would write them as zero instead of leaving the target visible.
    if (applyByte == 0x89)
        f |= paintBlend;

    if (bMask) {
        BuildMaskTable(st->colorTable, p->rgbColor0, p->rgbColor1, tr, bSse);
        // The transparency is already part of the mask table. Both the local and the stored value
        // are cleared so that no later stage fades the pixels a second time.
        tr = st->nTransparency = 0;
    }

    if (!PipelineTarget(tb)) {
        if (bTransformed)
            return 1;
        st->pfnRunImageDraw = RunConvert;
        return 0;
    }

    if (!bTransformed) {
        // Masks have finished routines for the common cases. With SSE, the cases not taken by the
        // first two fall through to the row pipeline with FetchMask.
        if (bMask && tb != 8) {
            if (!(f & paintBlend) && !bTgtAlpha) {
                st->pfnRunImageDraw = RunMaskRect<1>;
                return 0;
            }
            if ((f & paintBlend) && tb == 24 && !bTgtAlpha) {
                st->pfnRunImageDraw = RunMaskRect<2>;
                return 0;
            }
            if (!bSse) {
                st->pfnRunImageDraw = RunMaskRect<3>;
                return 0;
            }
        } else if (!applyByte && !funcByte && !bMask && sb == 8) {
            // The palette must be in the colour table before any of the three palette routines is
            // chosen, as the preparation is the only place that loads it.
            LoadPalette(st);
            if (tb == 8) {
                st->pfnRunImageDraw = RunPaletteCopy8;
            } else if (tr == 0) {
                st->pfnRunImageDraw = RunPaletteExpand;
            } else {
                BuildScaleTables(st, tr);
                st->pfnRunImageDraw = RunPaletteFade;
            }
            return 0;
        } else if (!applyByte && !funcByte && !bMask && tr == 0 &&
                   !(f & (paintBlend | paintDepth))) {
            if (sb == tb && (sb == 24 || sb == 32)) {
                // Rows can be copied byte for byte only when the formats agree in everything but
                // the type bits; a difference in alpha means the fourth byte needs attention.
                if ((s.m_nFormat & ~formatTypeMask) == (t.m_nFormat & ~formatTypeMask))
                    st->pfnRunImageDraw = RunRowCopySame;
                else
                    st->pfnRunImageDraw = bSse ? RunRowCopySameSse : RunRowConvert;
                return 0;
            }
            if ((sb == 24 && tb == 32) || (sb == 32 && tb == 24)) {
                st->pfnRunImageDraw = RunRowConvert;
                return 0;
            }
        }
    }

    // Fetch.
    const bool bSimdFetch = WithinSimdLimits(s);
    bool bDirect = false;
    switch (sb) {
        case 32:
            if (!bTransformed) {
                st->pfnFetch = bSrcAlpha ? FetchCopy32 : FetchOpaque32;
                // The source row can stand in for the line buffer only if it already holds
                // finished pixels with alpha and no apply kernel has to change them.
                bDirect = bSrcAlpha && !applyByte;
            } else if (bMmx && (f & paintSmoothStretch) && !(f & paintUnsmoothStretch)) {
                // Smooth sampling is chosen only when MMX is enabled; without it the draw falls to
                // the nearest texel. The plain bilinear fetch is for sources beyond the SIMD
                // limits.
                st->pfnFetch = bSimdFetch ? FetchBilinearSimd32 : FetchBilinearPlain32;
            } else {
                st->pfnFetch = bMmx && bSimdFetch ? FetchNearestSimd32 : FetchNearestPlain32;
            }
            break;
        case 24:
            st->pfnFetch = bTransformed ? FetchNearest24 : Fetch24;
            break;
        case 16:
            st->pfnFetch = bTransformed ? FetchNearest16 : Fetch16;
            break;
        case 8:
            if (bMask) {
                // A mask draw without blending adds its colour. Clearing the alpha in the table
                // and turning blending on achieves that with the ordinary blend, since sa = 0
                // keeps the target whole and adds the source.
                if (!(f & paintBlend)) {
                    for (uint32_t& e : st->colorTable)
                        e &= 0x00FFFFFFu;
                    f |= paintBlend;
                }
                st->pfnFetch = bTransformed ? FetchNearestMask : FetchMask;
            } else {
                LoadPalette(st);
                if (bTransformed)
                    st->pfnFetch = bKeyed ? FetchNearestPaletteKeyed : FetchNearestPalette;
                else
                    st->pfnFetch = bKeyed ? FetchPaletteKeyed : FetchPalette;
            }
            break;
        default:
            return 1;
    }

    // Apply.
    PFN_VSL_DRAW_APPLY pfnApply = applyByte ? ApplyKernel(applyByte & 0x7F, bMmx) : nullptr;
    // An unknown apply index ends up as ApplyNone, and its transparency then stays with the
    // function stage through tp below.
    st->pfnApply = pfnApply ? pfnApply : ApplyNone;
    if (pfnApply)
        BuildScaleTables(st, tr);
    // The apply kernels take care of the transparency themselves, so the function stage must see 0
    // or the draw would be faded twice.
    const uint32_t tp = pfnApply ? 0 : tr;

    // Function.
    const bool bDepth = (f & paintDepth) != 0;
    if (!funcByte) {
        // The depth routines read tables[0] for each pixel they draw, so with a depth buffer the
        // table has to exist even when there is no fading.
        if (tp > 0 || bDepth)
            BuildScaleTables(st, tp);
        if (tb == 32) {
            Variant v = bSse ? Variant::Sse : (bMmx ? Variant::Mmx : Variant::Plain);
            // Depth is tested first because only the depth routines look at the depth row; they
            // also fade and blend, so nothing is lost. A fade comes next, as it mixes with the
            // target whether or not blending was requested.
            if (bDepth)
                st->pfnFunction = DepthWrite32;
            else if (tp > 0)
                st->pfnFunction = ScaledBlendFunction32(v);
            else if (f & paintBlend)
                st->pfnFunction = BlendFunction32(v);
            else
                st->pfnFunction = CopyFunction32(v);
        } else if (tb == 24) {
            st->pfnFunction = bDepth             ? DepthWrite24
                              : tp > 0           ? ScaledBlend24
                              : (f & paintBlend) ? Blend24
                                                 : Copy24;
        } else {
            st->pfnFunction = GreyBlend8;
        }
    } else {
        const uint32_t index = funcByte & 0x7F;
        // There are no function modes for 24-bit targets, so such a draw is refused before a
        // routine is looked up.
        if (index >= 16 || tb == 24)
            return 1;
        PFN_VSL_DRAW_FUNCTION pfn = tb == 32 ? FunctionMode32(index, bMmx) : FunctionMode8(index);
        if (!pfn)
            return 1;
        st->pfnFunction = pfn;
        if (tr > 0 || index == 8)
            BuildScaleTables(st, tr);
        // The function modes do not fade by themselves, so the empty apply slot is used for it.
        // Index 2 has to fade towards white, its neutral colour; the others fade by the ordinary
        // table.
        if (tr > 0 && !pfnApply)
            st->pfnApply = index == 2 ? ApplyScaleToWhite : ApplyScale;
    }

    // The driver is picked last because the function stage may have filled the apply slot with a
    // fade, and then the source row can no longer be used directly.
    if (bTransformed)
        st->pfnRunImageDraw = RunSpans;
    else if (bDirect && st->pfnApply == ApplyNone)
        st->pfnRunImageDraw = RunDirect;
    else
        st->pfnRunImageDraw = RunRows;
    return 0;
}

// Compares the matrix with the identity to within one step of 16.16. The tests are written as
// negated comparisons so that a NaN counts as off the identity and goes on to the checks of the
// transformed path.
bool OffIdentity(const float* m) {
    const float e = 1.0f / 65536.0f;
    return !(std::fabs(m[1]) < e) || !(std::fabs(m[2]) < e) || !(std::fabs(m[0] - 1) < e) ||
           !(std::fabs(m[3] - 1) < e);
}

// 16.16 rounding of a float product; false when it does not fit.
bool RoundFixed(double d, int32_t* pOut) {
    // The negated range test also refuses NaN, for which both comparisons are false; converting
    // such a value to an integer would be undefined.
    if (!(d > -2147483648.0 && d < 2147483647.0))
        return false;
    *pOut = int32_t(std::lrint(d));
    return true;
}

// Returns -1 when the choice of routines should follow, 0 when there is nothing to draw and 1
// without a source. RunNothing is set at the start so that each early return leaves a harmless
// routine in place.
int PrepareTransformed(VSLDraw2DState* st, const VSLDrawImageParam* p, const float* m) {
    st->pfnRunImageDraw = RunNothing;
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (!(std::fabs(det) >= 1.0 / 65536.0))
        return 0;
    // The steps are the inverse matrix in 16.16, since the fetch goes from target pixels back to
    // source texels. A scale of 2 both ways has det = 4 and k = 16384, so dudx = 2 * 16384 =
    // 32768, half a texel per pixel.
    const double k = 65536.0 / det;
    if (!RoundFixed(m[3] * k, &st->dudx) || !RoundFixed(-m[1] * k, &st->dvdx) ||
        !RoundFixed(-m[2] * k, &st->dudy) || !RoundFixed(m[0] * k, &st->dvdy))
        return 0;
    if (!WholeView(&st->targetView, st->pTarget))
        return 0;
    if ((st->nDrawFlags & paintDepth) && !WholeView(&st->depthView, st->pDepth))
        return 0;
    const VSLImageInfo* pSrc = p->pSource;
    if (!pSrc)
        return 1;
    VSLIntArea area{0, 0, pSrc->m_nWidth, pSrc->m_nHeight};
    if (p->pSourceRect) {
        VSLIntRect r = *p->pSourceRect;
        if (r.left >= pSrc->m_nWidth || r.top >= pSrc->m_nHeight)
            return 0;
        if (r.left < 0)
            r.left = 0;
        if (r.top < 0)
            r.top = 0;
        if (r.right < r.left || r.bottom < r.top)
            return 0;
        // Right and bottom are inclusive, so one is added to get an extent. The sum is made in 64
        // bits because the largest 32-bit edge would overflow.
        int64_t right = int64_t(r.right) + 1, bottom = int64_t(r.bottom) + 1;
        if (right > pSrc->m_nWidth)
            right = pSrc->m_nWidth;
        if (bottom > pSrc->m_nHeight)
            bottom = pSrc->m_nHeight;
        area = {r.left, r.top, int32_t(right - r.left), int32_t(bottom - r.top)};
    }
    if (vslGetImageView(&st->sourceView, pSrc, &area) != 0)
        return 0;
    const VSLImageInfo& s = st->sourceView;

    // Row table of the source view.
    Free(st, st->ppOwnedRows);
    st->ppOwnedRows = nullptr;
    // The image's own row table fits only when the view begins at its first pixel, hence the test
    // for a source rectangle. A borrowed table belongs to the image, which must stay alive until
    // the draw has run.
    if (pSrc->m_nHeaderSize >= VSL_IMAGE_OWNED_HEADER && !p->pSourceRect && pSrc->m_ppRows) {
        st->ppSourceRows = pSrc->m_ppRows;
    } else {
        st->ppOwnedRows =
            static_cast<uint8_t**>(Allocate(st, sizeof(uint8_t*) * size_t(s.m_nHeight)));
        if (!st->ppOwnedRows)
            return 0;
        for (int32_t i = 0; i < s.m_nHeight; ++i)
            st->ppOwnedRows[i] = RowOf(s, i);
        st->ppSourceRows = st->ppOwnedRows;
    }

    // Position P in 16.16 and the outline.
    int64_t px, py;
    if (st->nDrawFlags & paintFixedPosition) {
        // The position is already in 16.16 here, so only the origin is shifted up; 64-bit sums
        // leave room for both.
        px = int64_t(st->origin.x) * 65536 + p->x;
        py = int64_t(st->origin.y) * 65536 + p->y;
    } else {
        px = (int64_t(st->origin.x) + p->x) * 65536;
        py = (int64_t(st->origin.y) + p->y) * 65536;
    }
    uint32_t nCount = 4;
    VSLFloatPoint corners[4];
    const VSLFloatPoint* pOutline = corners;
    VSLFloatPoint* pMoved = nullptr;
    if (st->nDrawFlags & paintPolygon) {
        nCount = uint32_t(p->countVertex);
        pOutline = p->pVertices;
        // The caller's vertices are not altered. A moved copy is made only when there is an origin
        // to add, otherwise the rasterizer reads the caller's array.
        if (st->origin.x || st->origin.y) {
            pMoved = static_cast<VSLFloatPoint*>(Allocate(st, sizeof(VSLFloatPoint) * nCount));
            if (!pMoved)
                return 0;
            for (uint32_t i = 0; i < nCount; ++i)
                pMoved[i] = {p->pVertices[i].x + float(st->origin.x),
                             p->pVertices[i].y + float(st->origin.y)};
            pOutline = pMoved;
        }
    } else {
        const float x = float(double(px) / 65536.0), y = float(double(py) / 65536.0);
        const float w = float(s.m_nWidth), h = float(s.m_nHeight);
        // The corners are the source rectangle sent through the matrix, in order around the shape.
        // At x = 5 with a width of 10 and a scale of 2, the second corner lies at 25.
        corners[0] = {x, y};
        corners[1] = {x + w * m[0], y + w * m[1]};
        corners[2] = {x + w * m[0] + h * m[2], y + w * m[1] + h * m[3]};
        corners[3] = {x + h * m[2], y + h * m[3]};
    }
    VSLSpanList* pList = nullptr;
    const VSLIntRect& c = st->clip;
    const VSLIntRect& f = st->outlineFrame;
    // The band form needs the clip to span the frame's full width and to lie within its rows, so
    // that only the range of rows differs between the two.
    if (st->bOutlineFrame && f.left == c.left && f.right == c.right && f.top <= c.top &&
        f.bottom >= c.bottom) {
        // The band's rows of the whole frame's outline.
        const bool bSSE = (vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0;
        pList = vslRasterizePolygonBand(st->pSpans, &f, c.top, c.bottom, nullptr, bSSE, nCount,
                                        pOutline, nullptr, nullptr);
    } else {
        pList = vslRasterizePolygon(st->pSpans, &c, nCount, pOutline, nullptr, nullptr);
    }
    // Freed before the result is tested, so the moved vertices are released on both ways out.
    Free(st, pMoved);
    if (!pList)
        return 0;

    // (u, v) of column 0 of the first span row.
    // Products in 128 bits: positions far off the target overflow 64.
    using Wide = __int128;
    const Wide dy = Wide(pList->nFirstRow) * 65536 - py;
    // The position is taken at column 0, and RunSpans adds x0 * dudx. With px at 5.0 and dudx =
    // 32768, uRow is -163840, and at column 5 the added 163840 brings u to 0, the source's left
    // edge. Cutting to 32 bits is fine because RunSpans also counts modulo 2^32.
    st->uRow = int32_t(uint32_t(uint64_t(((dy * st->dudy) >> 16) - ((Wide(px) * st->dudx) >> 16))));
    st->vRow = int32_t(uint32_t(uint64_t(((dy * st->dvdy) >> 16) - ((Wide(px) * st->dvdx) >> 16))));
    return -1;  // go on to the choice
}

int PrepareUntransformed(VSLDraw2DState* st, const VSLDrawImageParam* p) {
    st->pfnRunImageDraw = RunNothing;
    const VSLImageInfo* pSrc = p->pSource;
    if (!pSrc)
        return 1;
    int64_t x = p->x, y = p->y;
    if (st->nDrawFlags & paintFixedPosition) {
        // Rounds 16.16 to the nearest pixel with halves going up: 98304 (1.5) gives 1 + 1 = 2,
        // 81920 (1.25) gives 1, and -32768 (-0.5) gives -1 + 1 = 0.
        x = (x >> 16) + ((x >> 15) & 1);
        y = (y >> 16) + ((y >> 15) & 1);
    }
    x += st->origin.x;
    y += st->origin.y;
    // The sum with the origin is made in 64 bits and checked before narrowing; a position outside
    // the 32-bit range would otherwise wrap back onto the target.
    if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX)
        return 0;
    VSLIntPoint dest{int32_t(x), int32_t(y)};
    VSLIntSize size{pSrc->m_nWidth, pSrc->m_nHeight};
    VSLIntArea r;
    if (!vslClipBlitRect(&r, &st->clip, p->pSourceRect, &dest, &size))
        return 0;
    const int32_t x0 = p->pSourceRect ? (p->pSourceRect->left > 0 ? p->pSourceRect->left : 0) : 0;
    const int32_t y0 = p->pSourceRect ? (p->pSourceRect->top > 0 ? p->pSourceRect->top : 0) : 0;
    // The target moves by as much as clipping cut from the source's left and top. If the source
    // rectangle starts at 10, the destination is -3 and the clipped source begins at 13, the
    // target starts at -3 + 3 = 0.
    VSLIntArea dst{int32_t(x + (r.x - x0)), int32_t(y + (r.y - y0)), r.w, r.h};
    int n = vslGetImageView(&st->sourceView, pSrc, &r);
    if (!n)
        n = vslGetImageView(&st->targetView, st->pTarget, &dst);
    if (!n && (st->nDrawFlags & paintDepth))
        n = vslGetImageView(&st->depthView, st->pDepth, &dst);
    if (n)
        return n;
    // The views must agree in size; clipping made them so unless the source
    // rectangle reached outside the source.
    if (st->targetView.m_nWidth < st->sourceView.m_nWidth)
        st->sourceView.m_nWidth = st->targetView.m_nWidth;
    if (st->targetView.m_nHeight < st->sourceView.m_nHeight)
        st->sourceView.m_nHeight = st->targetView.m_nHeight;
    if (st->targetView.m_nWidth > st->sourceView.m_nWidth)
        st->targetView.m_nWidth = st->sourceView.m_nWidth;
    if (st->targetView.m_nHeight > st->sourceView.m_nHeight)
        st->targetView.m_nHeight = st->sourceView.m_nHeight;
    // The drivers use one row number and width for all views, so the depth view has to take the
    // size settled above.
    if (st->nDrawFlags & paintDepth) {
        st->depthView.m_nWidth = st->targetView.m_nWidth;
        st->depthView.m_nHeight = st->targetView.m_nHeight;
    }
    return -1;
}

}  // namespace

}  // namespace VSLDraw2D

using namespace VSLDraw2D;

extern "C" {

// The zeroed state makes later releases harmless, as null blocks are ignored. bOwnHeap records
// whether the heap was created here, and so whether vslDraw2DRelease may destroy it.
void vslDraw2DInitialize(VSLDraw2DState* st, HVSLHEAP hHeap) {
    std::memset(st, 0, sizeof(*st));
    st->pfnRunImageDraw = RunNotPrepared;
    st->bOwnHeap = hHeap == nullptr;
    st->hHeap = hHeap ? hHeap : vslHeapCreate(8192, 0, VSL_HEAP_NO_LOCK, qgxGetImageGlobalHeap());
}

void vslDraw2DRelease(VSLDraw2DState* st) {
    // The blocks go back before the heap is destroyed, since they were taken from it. Afterwards
    // the state is all zero, even the run pointer, so it must be initialized again before further
    // use.
    Free(st, st->pSpans);
    Free(st, st->pLineBlock);
    Free(st, st->ppOwnedRows);
    if (st->bOwnHeap && st->hHeap)
        vslHeapDestroy(st->hHeap);
    std::memset(st, 0, sizeof(*st));
}

// Must follow vslDraw2DInitialize, whose heap it allocates from. Buffers of the previous target
// are dropped first because their sizes depend on its height and width; a refused target leaves
// pLine null, which vslPrepareImageDraw checks.
int vslDraw2DAttachTarget(VSLDraw2DState* st, VSLImageInfo* pTarget, const VSLIntRect* pClip,
                          VSLImageInfo* pDepth) {
    Free(st, st->pSpans);
    Free(st, st->pLineBlock);
    st->pSpans = nullptr;
    st->pLineBlock = nullptr;
    st->pLine = nullptr;
    st->pTarget = pTarget;
    st->pDepth = pDepth;
    st->pfnRunImageDraw = RunNotPrepared;
    st->pfnFillShape = st->pfnFrameShape = nullptr;
    if (!pTarget || pTarget->m_nWidth <= 0 || pTarget->m_nHeight <= 0)
        return 1;
    // Depth rows are read as 32-bit values at the target's own coordinates, so the depth image has
    // to match the target in size and pixel width.
    if (pDepth && (pDepth->m_nWidth != pTarget->m_nWidth ||
                   pDepth->m_nHeight != pTarget->m_nHeight || pDepth->m_nBitsPerPixel != 32))
        return 1;
    st->nSpanBytes = size_t(vslSpanListBytes(uint64_t(pTarget->m_nHeight))) + 48;
    st->pSpans = static_cast<VSLSpanList*>(Allocate(st, st->nSpanBytes));
    // One 32-bit pixel for each target column, whatever the target's depth, because the stages
    // pass 32-bit pixels between them.
    st->pLineBlock = Allocate(st, size_t(pTarget->m_nWidth) * 4 + 32);
    st->pLine = static_cast<uint32_t*>(st->pLineBlock);
    if (!st->pSpans || !st->pLineBlock)
        return 1;
    const int32_t w = pTarget->m_nWidth, h = pTarget->m_nHeight;
    VSLIntRect c{0, 0, w - 1, h - 1};
    if (pClip) {
        // The clip is inclusive on all sides. Reversed edges are swapped before clamping, and
        // clamping moves edges inside the target, so the clip holds at least one pixel.
        c = *pClip;
        if (c.left > c.right)
            std::swap(c.left, c.right);
        if (c.top > c.bottom)
            std::swap(c.top, c.bottom);
        auto clampTo = [](int32_t& v, int32_t n) { v = v < 0 ? 0 : (v >= n ? n - 1 : v); };
        clampTo(c.left, w), clampTo(c.right, w), clampTo(c.top, h), clampTo(c.bottom, h);
    }
    st->clip = c;
    return 0;
}

uint32_t vslDraw2DSetPaintFlags(VSLDraw2DState* st, uint32_t nFlags) {
    // Only these two bits are kept; vslPrepareImageDraw ORs them into the flags of each draw that
    // follows.
    st->nPaintFlags = nFlags & 0x30;
    return st->nPaintFlags;
}

int vslPrepareImageDraw(VSLDraw2DState* st, const VSLDrawImageParam* p) {
    st->pfnRunImageDraw = RunNotPrepared;
    // Nothing would be visible from 256 on, so the draw succeeds as empty. This also keeps 256 - t
    // at 1 or more in the tables and kernels.
    if (p->nTransparency >= 256) {
        st->pfnRunImageDraw = RunNothing;
        return 0;
    }
    if (!st->pLine)
        return 1;
    st->nProcessorType = vslEnabledProcessorType;
    st->nDrawFlags = (st->nPaintFlags & 0x30) | p->nFlags;
    // Without a depth image the flag is removed, so the preparation and the drivers need to test
    // just the flag before using the depth view.
    if (!st->pDepth)
        st->nDrawFlags &= ~paintDepth;
    static const float kIdentity[4] = {1, 0, 0, 1};
    const float* m = p->pMatrix ? p->pMatrix : kIdentity;
    const uint32_t f = st->nDrawFlags;
    if (f & paintPolygon) {
        if (p->countVertex < 3 || !p->pVertices)
            return 3;
        st->nDrawFlags |= paintTransformed;
    } else {
        // A fractional position calls for the transformed path only in a smooth fixed-position
        // draw, where the fraction changes the sampling. Otherwise the untransformed path rounds
        // it to a whole pixel. The caller's own paintTransformed bit is overwritten either way.
        bool bFraction = ((uint32_t(p->x) | uint32_t(p->y)) & 0xFFFF) != 0;
        if (((f & paintFixedPosition) && (f & paintSmoothStretch) && !(f & paintUnsmoothStretch) &&
             bFraction) ||
            (p->pMatrix && OffIdentity(p->pMatrix)))
            st->nDrawFlags |= paintTransformed;
        else
            st->nDrawFlags &= ~paintTransformed;
    }
    st->nTransparency = p->nTransparency;
    st->nDrawDepth = p->zOrder;
    st->rgbColorParam = p->rgbColorParam;
    int n = (st->nDrawFlags & paintTransformed) ? PrepareTransformed(st, p, m)
                                                : PrepareUntransformed(st, p);
    // A result of 0 or more is final: either nothing is left to draw or the call has failed. Only
    // -1 leads on to the choice of routines.
    if (n >= 0)
        return n;
    n = Choose(st, p);
    if (n)
        st->pfnRunImageDraw = RunNothing;
    return n;
}

// Runs whatever the last preparation stored, so the target and the source image must still be
// valid at this point.
int vslRunImageDraw(VSLDraw2DState* st) {
    return st->pfnRunImageDraw(st);
}

}  // extern "C"
