// The plain (x87) span fillers: stages, walkers, stage choice and the
// polygon-list drawer. Texture coordinates and depths are evaluated in
// extended precision and stored as single floats; colour arithmetic is in
// bytes with the high byte of each product as the result.
#include "common/kernels/render/vsl_span_x87.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/kernels/render/vsl_render_engine_internal.h"

namespace VSLRender {

namespace {

using Pair = VSLPixelPair;
using LD = long double;

Pair* Pairs(VSLRenderEngine* e) {
    return reinterpret_cast<Pair*>(e->pPixelPairs);
}

// xs is even, so both pixels of a pair map to one record and x & 1 picks the half. With xl = 5, xs
// is 4: pixels 4 and 5 use record 0, pixel 6 record 1.
Pair& PairOf(VSLRenderEngine* e, int32_t x) {
    return Pairs(e)[(x - e->x87Span.xs) >> 1];
}

int32_t RoundToInt(LD v) {
    return RoundExtendedToInt(v);
}

// The per-pixel geometry of a texel stage: 1/Q, the depth and the texel
// coordinates of pixel x.
struct PixelPlanes {
    LD U, V, Q, dU, dV, dQ, St, Sz;
};

// The walker keeps U, V and Q at column 0 of the current row, so the x passed to Evaluate is the
// absolute column and not an offset from the span's start.
PixelPlanes PlanesOf(const VSLRenderEngine* e) {
    const VSLPerspectivePlanes& pl = e->spanSetUp.planes;
    const VSLX87SpanState& s = e->x87Span;
    return {s.U, s.V, s.Q, pl.dUdx, pl.dVdx, pl.N[0], pl.St, pl.Sz};
}

struct Texel {
    int32_t u, v;
    float depth;
};

// Each pixel is computed afresh from column 0, so no error builds up along the span. The U and V
// numerators are rounded to single precision before scaling, while Q and its reciprocal stay
// extended until the end. Moving a cast changes which texel is picked.
Texel Evaluate(const PixelPlanes& p, int32_t x) {
    const LD q = p.Q + LD(x) * p.dQ;
    const LD r = 1.0L / q;
    const LD U = p.St * LD(float(p.U + LD(x) * p.dU));
    const LD V = p.St * LD(float(p.V + LD(x) * p.dV));
    return {RoundToInt(U * r), RoundToInt(V * r), float(p.Sz * r)};
}

// Coordinates beyond the texture repeat its border texel. The view must hold at least one texel
// each way, since a zero size would clamp to index -1.
uint32_t FetchClamp(const VSLTextureView& t, int32_t u, int32_t v) {
    u = u < 0 ? 0 : std::min(u, t.nWidth - 1);
    v = v < 0 ? 0 : std::min(v, t.nHeight - 1);
    uint32_t texel;
    std::memcpy(&texel, t.ppRows[v] + size_t(u) * 4, 4);
    return texel;
}

// Negative coordinates wrap through two's complement: with a mask of 63, u = -1 becomes 63 and u =
// 64 becomes 0. The mask is the only bound, so it must not exceed the last column or row.
uint32_t FetchWrap(const VSLTextureView& t, int32_t u, int32_t v) {
    const uint32_t uu = uint32_t(u) & 0xFFFFu & t.mask[0];
    const uint32_t vv = uint32_t(v) & 0xFFFFu & t.mask[1];
    uint32_t texel;
    std::memcpy(&texel, t.ppRows[vv] + size_t(uu) * 4, 4);
    return texel;
}

uint8_t Byte(uint32_t w, int c) {
    return uint8_t(w >> (8 * c));
}

// Lit combination of texel t with the Gouraud factor g1 and colour g2.
void Lit(uint8_t* out, uint32_t t, const uint8_t* g1, const uint8_t* g2) {
    // A full factor needs its own case because the high byte of 255 * 255 is 254, which would
    // darken each texel by one. Otherwise a texel byte of 200 with factor 128 and second colour 30
    // gives 100 + 30 = 130. LitStage passes the same array as out and g2, which works because each
    // channel is read before it is written.
    const bool white = g1[0] == 255 && g1[1] == 255 && g1[2] == 255;
    for (int c = 0; c < 3; ++c) {
        const uint32_t tc = Byte(t, c);
        const uint32_t v = (white ? tc : (tc * g1[c]) >> 8) + g2[c];
        out[c] = uint8_t(std::min(255u, v));
    }
}

// The Gouraud stage over the pairs xs .. xe (pixels xs .. xe + 1). The lit
// stages leave the depths to their own per-pixel reciprocal.
template <bool Depth = true>
void Gouraud(VSLRenderEngine* e) {
    VSLX87SpanState& s = e->x87Span;
    const VSLPerspectivePlanes& pl = e->spanSetUp.planes;
    int16_t c1[3], c2[3];
    for (int c = 0; c < 3; ++c) {
        c1[c] = s.C1[c], c2[c] = s.C2[c];
        // With an odd xl the buffer starts one pixel to its left, so the colours step back once.
        // The loop adds a step before storing, so pixel xl gets C1 + G1 whether xl is odd or even.
        if (s.xl & 1) {
            c1[c] = int16_t(uint16_t(c1[c]) - uint16_t(s.G1[c]));
            c2[c] = int16_t(uint16_t(c2[c]) - uint16_t(s.G2[c]));
        }
    }
    const LD Q = s.Q, dQ = pl.N[0], Sz = pl.Sz;
    // Whole pairs are filled, even beyond xr, because the blending depth test reads both depths of
    // a pair.
    for (int32_t x = s.xs; x <= s.xe + 1; ++x) {
        Pair& p = PairOf(e, x);
        const int i = x & 1;
        for (int c = 0; c < 3; ++c) {
            c1[c] = int16_t(uint16_t(c1[c]) + uint16_t(s.G1[c]));
            c2[c] = int16_t(uint16_t(c2[c]) + uint16_t(s.G2[c]));
            // Dropping the seven fraction bits of a 16-bit value gives at most 255, so only the
            // lower end needs a clamp; a step that overshoots below zero would otherwise wrap to a
            // bright byte.
            p.factor[i][c] = uint8_t(std::max(0, c1[c] >> 7));
            p.color[i][c] = uint8_t(std::max(0, c2[c] >> 7));
        }
        // The opaque outputs copy all four colour bytes to the target, so byte 3 must be defined.
        // LitStage never sets it and relies on this.
        p.factor[i][3] = 0;
        p.color[i][3] = 0;
        if constexpr (Depth)
            p.depth[i] = float(Sz / (Q + LD(x) * dQ));
    }
}

enum class Fetch { Clamp, Wrap };
// What the texel stage leaves as the multiplier of the destination: nothing, 255 less the texel's
// alpha, or that value also scaled by the Gouraud factor.
enum class FactorKind { Zero, InverseAlpha, ScaledInverseAlpha };

// A lit textured stage: Gouraud first, then colour and factor per pixel.
template <Fetch F, FactorKind K, bool Second>
void LitStage(VSLRenderEngine* e) {
    // Must run first: it leaves the Gouraud factor in factor and the second colour in color, which
    // the loop below reads and then overwrites with the finished pixel.
    Gouraud<false>(e);
    const VSLX87SpanState& s = e->x87Span;
    const VSLTextureView& tex = e->spanSetUp.texture;
    const VSLTextureView& tex2 = e->spanSetUp.texture2;
    const uint32_t K2 = e->nSecondTextureWeight;
    const PixelPlanes pp = PlanesOf(e);
    for (int32_t x = s.xs; x <= s.xe + 1; ++x) {
        Pair& p = PairOf(e, x);
        const int i = x & 1;
        const Texel tc = Evaluate(pp, x);
        const uint32_t t =
            F == Fetch::Clamp ? FetchClamp(tex, tc.u, tc.v) : FetchWrap(tex, tc.u, tc.v);
        // Kept aside because the factor bytes are replaced further down while the Gouraud values
        // are still needed.
        uint8_t g1[3] = {p.factor[i][0], p.factor[i][1], p.factor[i][2]};
        Lit(p.color[i], t, g1, p.color[i]);
        if constexpr (Second) {
            // The second texture is addressed with the first one's coordinates and masks, so its
            // own size has to be checked. A missing texture or a coordinate outside it adds black.
            const uint32_t uu = uint32_t(tc.u) & 0xFFFFu & tex.mask[0];
            const uint32_t vv = uint32_t(tc.v) & 0xFFFFu & tex.mask[1];
            uint32_t t2 = 0;
            if (tex2.ppRows && int32_t(uu) < tex2.nWidth && int32_t(vv) < tex2.nHeight)
                std::memcpy(&t2, tex2.ppRows[vv] + size_t(uu) * 4, 4);
            for (int c = 0; c < 3; ++c) {
                // The weight counts in 256ths: a byte of 200 at weight 128 adds 100, and 256 adds
                // it whole. The sum saturates at 255.
                const uint32_t add = K2 == 256 ? Byte(t2, c) : (Byte(t2, c) * K2) >> 8;
                p.color[i][c] = uint8_t(std::min(255u, p.color[i][c] + add));
            }
        }
        const uint32_t ia = 255u - Byte(t, 3);
        // As in Lit, a white factor skips the product so that the inverse alpha isn't lowered by
        // one. With a factor of 128 and alpha 55, the inverse 200 becomes 100.
        const bool white = g1[0] == 255 && g1[1] == 255 && g1[2] == 255;
        for (int c = 0; c < 3; ++c) {
            if constexpr (K == FactorKind::Zero)
                p.factor[i][c] = 0;
            else if constexpr (K == FactorKind::InverseAlpha)
                p.factor[i][c] = uint8_t(ia);
            else
                p.factor[i][c] = uint8_t(white ? ia : (g1[c] * ia) >> 8);
        }
        p.depth[i] = tc.depth;
    }
}

// ---- output stages ----

enum class FirstPixel { Opaque, Blending };

// The left fraction decides whether column xl belongs to the span. An opaque fill still takes it
// at up to 256 of 65536; a blending fill takes it only at exactly 0. With fl = 100 the opaque
// output starts at xl and the blending one at xl + 1.
int32_t FirstOf(const VSLRenderEngine* e, FirstPixel k) {
    const VSLX87SpanState& s = e->x87Span;
    if (k == FirstPixel::Opaque)
        return s.fl <= 256 ? s.xl : s.xl + 1;
    // Half open as in the SSE stages: a left end exactly on a column takes
    // it, wherever the clip rectangle's left column lies.
    return s.fl == 0 ? s.xl : s.xl + 1;
}

// Comparing bit patterns as integers orders non-negative floats correctly. A negative depth has
// its top bit set and so loses against any non-negative stored depth. Equal depths pass, so the
// later of two coplanar surfaces wins.
bool OpaquePass(float z, float stored) {
    return std::bit_cast<uint32_t>(z) <= std::bit_cast<uint32_t>(stored);
}

// The tolerance of the blending depth test, taken at a pair.
float Tolerance(const Pair& p) {
    // Twice the depth change across the pair, but at least 1/512 of the first depth. Depths 100
    // and 100.5 give max(1.0, 0.195) = 1.0, so steep surfaces get a wider margin.
    const float d = 2.0f * std::fabs(p.depth[0] - p.depth[1]);
    const float r = std::ldexp(p.depth[0], -9);
    return std::max(d, r);
}

bool BlendPass(VSLRenderEngine* e, int32_t x, bool bFirst, float z, float stored) {
    // The tolerance is kept in the span state and refreshed at the span's first pixel and at even
    // columns; an odd column reuses its neighbour's. Pixels must therefore be tested in ascending
    // order without skipping any.
    if (bFirst || (x & 1) == 0)
        e->x87Span.fDepthTolerance = Tolerance(PairOf(e, x));
    // The new surface must be nearer than the stored one by more than the tolerance, so blending
    // over a coplanar surface is rejected, unlike in OpaquePass.
    return std::bit_cast<uint32_t>(z + e->x87Span.fDepthTolerance) <
           std::bit_cast<uint32_t>(stored);
}

uint32_t ColorWord(const uint8_t* c) {
    uint32_t w;
    std::memcpy(&w, c, 4);
    return w;
}

uint32_t Low3(uint32_t w) {
    return w & 0xFFFFFFu;
}

enum class Out {
    Opaque,
    NoDepth,
    Transparent,
    AlphaTest,
    AlphaTestTransparent,
    FactorBlend,
    FactorBlendTransparent
};

template <Out K>
void Output(VSLRenderEngine* e) {
    VSLX87SpanState& s = e->x87Span;
    constexpr bool kBlending = K != Out::Opaque && K != Out::NoDepth && K != Out::AlphaTest;
    const int32_t first = FirstOf(e, kBlending ? FirstPixel::Blending : FirstPixel::Opaque);
    uint8_t* line = reinterpret_cast<uint8_t*>(s.pColorLine);
    float* depth = s.pDepthLine;
    const uint8_t* S = s.srcTable;
    const uint8_t* D = s.dstTable;
    // When the first pixel was moved to xl + 1 on a one-pixel span, the loop is empty and nothing
    // is written.
    for (int32_t x = first; x <= s.xr; ++x) {
        const Pair& p = PairOf(e, x);
        const int i = x & 1;
        const float z = p.depth[i];
        uint8_t* dst = line + size_t(x) * 4;
        const uint32_t factor = Low3(ColorWord(p.factor[i]));
        const uint8_t* col = p.color[i];
        if constexpr (K == Out::NoDepth) {
            std::memcpy(dst, col, 4);
        } else if constexpr (K == Out::Opaque) {
            if (OpaquePass(z, depth[x])) {
                std::memcpy(dst, col, 4);
                depth[x] = z;
            }
        } else if constexpr (K == Out::AlphaTest) {
            // A factor with its top bit set in any of the three channels rejects the pixel, colour
            // and depth alike. With an unscaled inverse alpha, alpha 127 gives 128 and is skipped,
            // while alpha 128 gives 127 and is drawn.
            if ((factor & 0x808080u) == 0 && OpaquePass(z, depth[x])) {
                std::memcpy(dst, col, 4);
                depth[x] = z;
            }
        } else {
            // Has to come before every other reason to skip a pixel, because it also refreshes the
            // tolerance that the next odd column uses.
            const bool pass = BlendPass(e, x, x == first, z, depth[x]);
            if (!pass)
                continue;
            if constexpr (K == Out::Transparent || K == Out::AlphaTestTransparent) {
                if (K == Out::AlphaTestTransparent && (factor & 0x808080u) != 0)
                    continue;
                depth[x] = z;
                // No clamp is needed, since the two table values add up to 255 at most. With t =
                // 64, a target byte of 200 and a colour of 100 give 50 + 75 = 125.
                for (int c = 0; c < 3; ++c)
                    dst[c] = uint8_t(D[dst[c]] + S[col[c]]);
            } else {
                // A black colour with all factors at 252 or more would hardly change the target,
                // so the pixel is dropped and its depth stays as it was. Fully transparent texels
                // thus don't hide what is drawn behind them later.
                const bool nothing = (factor & 0xFCFCFCu) == 0xFCFCFCu && Low3(ColorWord(col)) == 0;
                // A zero factor lets nothing of the target through, so the colour is copied. With
                // constant transparency the target still shows, so that variant has no such
                // shortcut.
                if (K == Out::FactorBlend && factor == 0) {
                    std::memcpy(dst, col, 4);
                    depth[x] = z;
                    continue;
                }
                if (nothing)
                    continue;
                depth[x] = z;
                for (int c = 0; c < 3; ++c) {
                    uint32_t f, cc;
                    if constexpr (K == Out::FactorBlend) {
                        // Adding one makes 255 a multiplier of 256, which keeps the target byte
                        // exactly; a factor of 127 halves it.
                        f = uint32_t(p.factor[i][c]) + 1;
                        cc = col[c];
                    } else {
                        // The opacity, 255 less the factor, is scaled by the constant transparency
                        // and turned back into a multiplier. With t = 128 and factor 55, opacity
                        // 200 becomes 100 and f is 155; a target byte of 200 with colour 80 gives
                        // 121 + 40 = 161.
                        f = 255u - S[255 - p.factor[i][c]];
                        cc = S[col[c]];
                    }
                    dst[c] = uint8_t(std::min(255u, ((dst[c] * f) >> 8) + cc));
                }
            }
        }
    }
}

// w is the share of src in 256ths, 0 to 255. From 100 toward 200 with w = 128 the result is 150.
// The fourth byte is left alone.
void BlendToward(uint8_t* dst, const uint8_t* src, int32_t w) {
    for (int c = 0; c < 3; ++c)
        dst[c] = uint8_t(dst[c] + (((int32_t(src[c]) - int32_t(dst[c])) * w) >> 8));
}

// The walker's column-buffer steps.
void FillFar(VSLRenderEngine* e) {
    const VSLX87SpanState& s = e->x87Span;
    // Read as a float, this pattern is 2 to the power 127, so ordinary depths pass both the opaque
    // and the blending test.
    for (int32_t x = s.xs; x <= s.xe + 1; ++x)
        e->pColumns[x] = 0x7F000000u;
}

// True when the depth view starts at the engine's column buffer. The walker then refills the
// span's columns before drawing, so depths left there earlier play no part.
bool SubstituteDepth(const VSLRenderEngine* e) {
    return e->spanSetUp.depthView.m_pPixels == reinterpret_cast<const uint8_t*>(e->pColumns);
}

void Fog(VSLRenderEngine* e) {
    const VSLX87SpanState& s = e->x87Span;
    const LD F = e->spanSetUp.fFogFactor;
    const uint16_t* fog = e->spanSetUp.fogColor;
    for (int32_t x = s.xs; x <= s.xe + 1; ++x) {
        Pair& p = PairOf(e, x);
        const int i = x & 1;
        // k is the fog share in 256ths, taken from the depth. Zero leaves the pixel alone; the
        // unsigned comparison sends values above 255 and negative ones to plain fog colour.
        const int32_t k = RoundToInt(F * LD(p.depth[i]));
        if (k == 0)
            continue;
        if (uint32_t(k) > 255u) {
            for (int c = 0; c < 3; ++c)
                p.color[i][c] = uint8_t(fog[c]);
            continue;
        }
        // The colour's remaining share is halved to count in 128ths. For k = 64, m is 96, and a
        // colour of 200 over fog 100 becomes 100 + (100 * 96 >> 7) = 175.
        const int32_t m = (256 - k) >> 1;
        for (int c = 0; c < 3; ++c)
            p.color[i][c] = uint8_t(fog[c] + (((int32_t(p.color[i][c]) - fog[c]) * m) >> 7));
    }
}

// Standard and Fog can stand in a column buffer for the depth target; Standard adds edges, Fog
// tints the pairs. Plain does neither, and KeepDepth tests depth without changing the target's.
enum class Walk { Standard, Plain, KeepDepth, Fog };

template <Walk W>
int Walker(VSLRenderEngine* e) {
    VSLX87SpanState& s = e->x87Span;
    const VSLSpanSetUpState& su = e->spanSetUp;
    const VSLSpanList* list = e->pDrawSpans;
    // The stage choosers clear the stage pointers first, so a primitive for which they chose none
    // ends here without drawing.
    if (!list || !s.pfnTexel || !s.pfnOutput)
        return 0;
    const VSLPerspectivePlanes& pl = su.planes;
    s.y = list->nFirstRow;
    s.pColorLine = reinterpret_cast<uint32_t*>(vslImageRow(&su.targetView, s.y));
    s.pDepthLine = reinterpret_cast<float*>(vslImageRow(&su.depthView, s.y));
    s.nRowsLeft = list->nLastRow - list->nFirstRow + 1;
    s.U = pl.U0, s.V = pl.V0, s.Q = pl.Q0;
    s.pSpan = list->records;
    const bool bSubstitute = SubstituteDepth(e);
    for (; s.nRowsLeft > 0; --s.nRowsLeft) {
        const VSLSpanRecord* r = s.pSpan;
        // An empty span is skipped, but the code after this block still runs: there is one record
        // per row, and lines and planes must advance with it.
        if (r->nRightX >= r->nLeftX) {
            X87SetUpSpan(e, r);
            if constexpr (W == Walk::Standard || W == Walk::Fog) {
                // The fill needs xs and xe from X87SetUpSpan and must precede the output stage.
                // Fog has to fall between texel and output stage because it edits the pair
                // colours, and edges come last because they read the depths just written.
                if (bSubstitute)
                    FillFar(e);
                s.pfnTexel(e);
                if (W == Walk::Fog && su.fFogFactor != 0.0f)
                    Fog(e);
                s.pfnOutput(e);
                if (W == Walk::Standard && s.pfnEdge)
                    s.pfnEdge(e);
            } else if constexpr (W == Walk::Plain) {
                s.pfnTexel(e);
                s.pfnOutput(e);
            } else {
                float* line = s.pDepthLine;
                float* cols = reinterpret_cast<float*>(e->pColumns);
                // The row's depths are copied to the column buffer, and the output stage tests and
                // writes there, so the depth target stays unchanged. The copy covers pixels xs to
                // xe + 1.
                if (cols != line)
                    std::memcpy(cols + s.xs, line + s.xs, size_t(s.xe + 2 - s.xs) * 4);
                s.pDepthLine = cols;
                s.pfnTexel(e);
                s.pfnOutput(e);
                // Must be restored, because the step to the next row adds the stride to this
                // pointer.
                s.pDepthLine = line;
            }
        }
        s.pColorLine = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(s.pColorLine) +
                                                   su.targetView.m_nStride);
        s.pDepthLine = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(s.pDepthLine) +
                                                su.depthView.m_nStride);
        // Each row step is rounded to single precision, so the values at a row depend on all the
        // steps since the first row.
        s.U = float(s.U + pl.dUdy);
        s.V = float(s.V + pl.dVdy);
        s.Q = float(s.Q + pl.N[1]);
        ++s.pSpan;
        ++s.y;
    }
    return 0;
}

// Without colours the answer is false. Meshes count their vertices; other primitives use the
// projected count, or the vertex count when that is zero.
bool AllVertexColors(const VSLPreparedPrimitive* p, uint32_t c1, uint32_t c2, uint32_t mask) {
    if (!p->pColors)
        return false;
    const uint32_t n = (p->nKind & VSL_PRIMITIVE_MESH) ? p->nVertexCount
                       : p->nProjectedCount            ? p->nProjectedCount
                                                       : p->nVertexCount;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t a, b;
        std::memcpy(&a, p->pColors[i].c1, 4);
        std::memcpy(&b, p->pColors[i].c2, 4);
        if ((a & mask) != (c1 & mask) || (b & mask) != (c2 & mask))
            return false;
    }
    return true;
}

// Splits each byte between source and target by t in 256ths: for t = 64, byte 200 gives 150 and
// 50. Both shares round down, so their sum can't exceed 255.
void BuildTransparencyTables(VSLX87SpanState& s, uint32_t t) {
    for (uint32_t c = 0; c < 256; ++c) {
        s.srcTable[c] = uint8_t((c * (256 - t)) >> 8);
        s.dstTable[c] = uint8_t((c * t) >> 8);
    }
}

}  // namespace

void X87SetUpSpan(VSLRenderEngine* e, const VSLSpanRecord* r) {
    VSLX87SpanState& s = e->x87Span;
    s.xl = r->nLeftX, s.fl = int32_t(r->nLeftFraction & 0xFFFF);
    s.xr = r->nRightX, s.fr = int32_t(r->nRightFraction & 0xFFFF);
    s.xs = s.xl & ~1;
    // Unlike the SSE walker state, no 2 is added here, so the stages loop to xe + 1. For xl = 5
    // and xr = 8 they fill pixels 4 to 9.
    s.xe = (s.xr + 1) & ~1;
    const int32_t n = s.xr - s.xl + 1;
    // One division serves all six colour slopes. For four pixels m is 8192, and a difference of
    // 100 gives 100 * 8192 >> 8 = 3200, which is 25 per pixel in 9.7 fixed point.
    const int32_t m = n > 0 ? 32768 / n : 0;
    for (int c = 0; c < 3; ++c) {
        s.C1[c] = int16_t(r->leftColors[c] * 128);
        s.G1[c] = int16_t(((int32_t(r->rightColors[c]) - r->leftColors[c]) * m) >> 8);
        s.C2[c] = int16_t(r->leftColors[4 + c] * 128);
        s.G2[c] = int16_t(((int32_t(r->rightColors[4 + c]) - r->leftColors[4 + c]) * m) >> 8);
    }
}

void X87TexelGouraud(VSLRenderEngine* e) {
    Gouraud(e);
}

void X87TexelClampLit(VSLRenderEngine* e) {
    LitStage<Fetch::Clamp, FactorKind::Zero, false>(e);
}

void X87TexelClampLitAlpha(VSLRenderEngine* e) {
    LitStage<Fetch::Clamp, FactorKind::InverseAlpha, false>(e);
}

void X87TexelWrapLit(VSLRenderEngine* e) {
    LitStage<Fetch::Wrap, FactorKind::Zero, false>(e);
}

void X87TexelWrapLitAlpha(VSLRenderEngine* e) {
    LitStage<Fetch::Wrap, FactorKind::ScaledInverseAlpha, false>(e);
}

void X87TexelWrapLitSecond(VSLRenderEngine* e) {
    LitStage<Fetch::Wrap, FactorKind::ScaledInverseAlpha, true>(e);
}

// Skips the Gouraud pass, so it must clear the fourth bytes itself. It matches the lit stage only
// for a white first colour and a black second one, which ChooseSpanStagesX87 checks before
// choosing it.
void X87TexelTextureOnly(VSLRenderEngine* e) {
    const VSLX87SpanState& s = e->x87Span;
    const VSLTextureView& tex = e->spanSetUp.texture;
    const PixelPlanes pp = PlanesOf(e);
    for (int32_t x = s.xs; x <= s.xe + 1; ++x) {
        Pair& p = PairOf(e, x);
        const int i = x & 1;
        const Texel tc = Evaluate(pp, x);
        const uint32_t t = FetchClamp(tex, tc.u, tc.v);
        const uint8_t ia = uint8_t(255u - Byte(t, 3));
        for (int c = 0; c < 3; ++c) {
            p.color[i][c] = Byte(t, c);
            p.factor[i][c] = ia;
        }
        p.color[i][3] = 0;
        p.factor[i][3] = 0;
        p.depth[i] = tc.depth;
    }
}

void X87OutputOpaque(VSLRenderEngine* e) {
    Output<Out::Opaque>(e);
}
void X87OutputNoDepth(VSLRenderEngine* e) {
    Output<Out::NoDepth>(e);
}
void X87OutputTransparent(VSLRenderEngine* e) {
    Output<Out::Transparent>(e);
}
void X87OutputAlphaTest(VSLRenderEngine* e) {
    Output<Out::AlphaTest>(e);
}
void X87OutputAlphaTestTransparent(VSLRenderEngine* e) {
    Output<Out::AlphaTestTransparent>(e);
}
void X87OutputFactorBlend(VSLRenderEngine* e) {
    Output<Out::FactorBlend>(e);
}
void X87OutputFactorBlendTransparent(VSLRenderEngine* e) {
    Output<Out::FactorBlendTransparent>(e);
}

void X87Edge(VSLRenderEngine* e) {
    const VSLX87SpanState& s = e->x87Span;
    // A one-pixel span gets no edges, as the left blend takes its colour and depth from pixel xl +
    // 1.
    if (s.xl + 1 > s.xr)
        return;
    const VSLIntRect& clip = e->engine2D.state.clip;
    uint8_t* line = reinterpret_cast<uint8_t*>(s.pColorLine);
    if (s.xl + 1 > clip.left) {
        const int32_t x = s.xl + 1;
        const Pair& p = PairOf(e, x);
        // After the opaque output, equal bits show that the inner pixel is visible, so its colour
        // may spill outward; a hidden one must not bleed over the nearer surface. The weight is
        // the covered part of column xl: fl = 0x4000 gives 191 of 256. Depth isn't written.
        if (std::bit_cast<uint32_t>(s.pDepthLine[x]) == std::bit_cast<uint32_t>(p.depth[x & 1]))
            BlendToward(line + size_t(s.xl) * 4, p.color[x & 1], (0xFFFF - s.fl) >> 8);
    }
    if (s.xr < clip.right) {
        const int32_t x = s.xr;
        const Pair& p = PairOf(e, x);
        if (std::bit_cast<uint32_t>(s.pDepthLine[x]) == std::bit_cast<uint32_t>(p.depth[x & 1]))
            BlendToward(line + size_t(x + 1) * 4, p.color[x & 1], s.fr >> 8);
    }
}

int X87StandardWalker(VSLRenderEngine* e) {
    return Walker<Walk::Standard>(e);
}
int X87PlainWalker(VSLRenderEngine* e) {
    return Walker<Walk::Plain>(e);
}
int X87KeepDepthWalker(VSLRenderEngine* e) {
    return Walker<Walk::KeepDepth>(e);
}
int X87FogWalker(VSLRenderEngine* e) {
    return Walker<Walk::Fog>(e);
}

// Count 4 needs no walker of its own, because the standard one detects the column buffer by
// itself.
PFN_VSL_WALKER X87WalkerOfCount(uint32_t nCount) {
    switch (nCount) {
        case 1:
        case 4:
            return X87StandardWalker;
        case 2:
            return X87PlainWalker;
        case 3:
            return X87KeepDepthWalker;
        default:
            return RunReturnsZero;
    }
}

uint32_t ChooseSpanStagesX87(VSLRenderEngine* e, const VSLPreparedPrimitive* p) {
    VSLSpanSetUpState& su = e->spanSetUp;
    VSLX87SpanState& s = e->x87Span;
    const uint32_t t = p->nTransparency;
    uint32_t flags = p->nFlags;
    // Set before the flags are stored, so that the stage choice below and later readers of the
    // set-up agree that there is no depth target.
    if (su.depthView.m_nStride == 0)
        flags |= VSL_MATERIAL_NO_DEPTH;
    su.nTransparency = t;
    su.nPrimitiveFlags = flags;
    su.pPrimitive = p;
    s.pfnTexel = s.pfnOutput = s.pfnEdge = nullptr;
    // Leaves the stages null, so nothing is drawn; the tables and blends below expect t in 1 to
    // 255.
    if (t > 255)
        return 0;
    if (t != 0)
        BuildTransparencyTables(s, t);
    const bool bNoDepth = (flags & VSL_MATERIAL_NO_DEPTH) != 0;
    const PFN_VSL_X87_STAGE opaque = bNoDepth ? X87OutputNoDepth : X87OutputOpaque;
    const bool bTextured = (flags & VSL_MATERIAL_TEXTURE_MAPPING) && su.texture.ppRows;
    bool bEdgeTexel = false;
    bool bAlpha = false;
    if (bTextured) {
        bAlpha = (su.texture.image.m_nFormat & formatFlagAlpha) != 0;
        const bool bSecond = su.texture2.ppRows != nullptr;
        if (!(flags & 0x100)) {
            // The mask covers all four bytes, so the first colour's fourth byte must be zero as
            // well as its other three 255.
            if (AllVertexColors(p, 0x00FFFFFFu, 0, 0xFFFFFFFFu))
                s.pfnTexel = X87TexelTextureOnly;
            else
                s.pfnTexel = bAlpha ? X87TexelClampLitAlpha : X87TexelClampLit;
            bEdgeTexel = s.pfnTexel == X87TexelClampLit;
        } else if (bAlpha) {
            s.pfnTexel = X87TexelWrapLitAlpha;
        } else {
            s.pfnTexel = bSecond ? X87TexelWrapLitSecond : X87TexelWrapLit;
            bEdgeTexel = true;
        }
        const bool bTrim = (flags & VSL_MATERIAL_TEXTURE_TRIMMING) != 0;
        if (bAlpha) {
            if (t == 0)
                s.pfnOutput = bTrim ? X87OutputAlphaTest : X87OutputFactorBlend;
            else
                s.pfnOutput =
                    bTrim ? X87OutputAlphaTestTransparent : X87OutputFactorBlendTransparent;
        } else {
            s.pfnOutput = t == 0 ? opaque : X87OutputTransparent;
        }
        if ((e->nRenderFlags & 1) && t == 0 && bEdgeTexel && s.pfnOutput == X87OutputOpaque)
            s.pfnEdge = X87Edge;
    } else {
        s.pfnTexel = X87TexelGouraud;
        // The first colour multiplies the target, so black at every vertex means the surface
        // replaces what is behind it and can take the opaque path. A primitive without colours
        // counts as black too.
        bool bFirstBlack = true;
        if (p->pColors) {
            const uint32_t n = (p->nKind & VSL_PRIMITIVE_MESH) ? p->nVertexCount
                               : p->nProjectedCount            ? p->nProjectedCount
                                                               : p->nVertexCount;
            for (uint32_t i = 0; i < n && bFirstBlack; ++i)
                bFirstBlack =
                    (p->pColors[i].c1[0] | p->pColors[i].c1[1] | p->pColors[i].c1[2]) == 0;
        }
        if (t == 0)
            s.pfnOutput = bFirstBlack ? opaque : X87OutputFactorBlend;
        else
            s.pfnOutput = X87OutputFactorBlendTransparent;
        if ((e->nRenderFlags & 1) && t == 0 &&
            (s.pfnOutput == X87OutputOpaque || s.pfnOutput == X87OutputNoDepth))
            s.pfnEdge = X87Edge;
    }
    // Only opaque textured primitives without depth take the plain walker. Untextured ones return
    // 1 even then, since the plain walker would skip their edge stage.
    if (bTextured && !bAlpha && t == 0 && bNoDepth)
        return 2;
    return (flags & 0x40000) ? 3 : 1;
}

bool ChoosePlaneStagesX87(VSLRenderEngine* e, const VSLPreparedPrimitive* p) {
    VSLSpanSetUpState& su = e->spanSetUp;
    VSLX87SpanState& s = e->x87Span;
    su.nTransparency = 0;
    su.nPrimitiveFlags = p->nFlags;
    su.pPrimitive = p;
    s.pfnTexel = s.pfnOutput = s.pfnEdge = nullptr;
    // The material's own flags decide here, not the primitive's. On failure the stages stay null,
    // so a walker run afterwards returns at once.
    if (!p->pMaterial || !(p->pMaterial->nFlags & VSL_MATERIAL_TEXTURE_MAPPING))
        return false;
    // Texture alpha isn't consulted: the opaque output ignores the factor bytes, so the plane
    // replaces whatever it covers.
    s.pfnTexel = su.texture2.ppRows ? X87TexelWrapLitSecond : X87TexelWrapLit;
    s.pfnOutput = X87OutputOpaque;
    return true;
}

}  // namespace VSLRender
