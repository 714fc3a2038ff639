#include "common/graphics/s3d/s3d_software_rasterizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <xmmintrin.h>

#include "common/image/mgl_image_buffer.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_software_raster_span.h"
#include "common/image/paint/mgl_paint_stages.h"
#include "common/kernels/vsl_processor.h"

namespace MirelGL {

namespace {

inline float RasterDot(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline void RasterCross(float* out, const float* a, const float* b) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// pair = cur x k + prev x (1 - k) per byte, k in 0 .. 256.
inline uint32_t RasterMixWord(uint32_t cur, uint32_t prev, uint32_t k) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t v =
            (((cur >> shift) & 0xFF) * k + ((prev >> shift) & 0xFF) * (256 - k)) >> 8;
        out |= std::min(v, 255u) << shift;
    }
    return out;
}

inline void RasterLock(std::atomic<uint32_t>& lock) {
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
        while (lock.load(std::memory_order_relaxed) != 0) {
        }
    }
}

inline void RasterUnlock(std::atomic<uint32_t>& lock) {
    lock.store(0, std::memory_order_release);
}

}  // namespace

bool s3dChooseRasterPipeline(S3DRasterPipeline* pPipeline, uint64_t nFlags, int32_t nOpacity,
                             bool bTexCoords, bool bColorPairs, const S3DRasterTexture* pTexture,
                             bool bZBuffer) {
    S3DRasterPipeline p;
    if ((nFlags & s3dSurfaceTextureMapping) != 0) {
        if (!bTexCoords || pTexture == nullptr || pTexture->pPixels == nullptr ||
            pTexture->nWidth <= 0 || pTexture->nHeight <= 0) {
            return false;
        }
        if ((nFlags & s3dSurfaceTextureTiling) != 0) {
            p.nFetch = (nFlags & s3dSurfaceTextureSmoothing) != 0 ? s3dRasterFetchBilinear
                                                                  : s3dRasterFetchTiled;
        } else {
            p.nFetch = s3dRasterFetchClamped;
        }
        p.texture = *pTexture;
        const bool bAlphaFlag = (pTexture->nFormat & formatFlagAlpha) != 0;
        const bool bKind3 = (pTexture->nFormat & formatTypeMask) == 3;
        p.nConvert = !bAlphaFlag ? (bKind3 ? s3dRasterConvertSwapOpaque : s3dRasterConvertOpaque)
                                 : (bKind3 ? s3dRasterConvertSwap : s3dRasterConvertNone);
        p.bVertexColor = bColorPairs;
    }
    if (nOpacity < 2) {
        return false;
    }
    p.nOpacity = std::min(nOpacity, 256);
    p.bOpacity = nOpacity < 255;
    if (!bZBuffer || (nFlags & s3dSurfaceNoZBuffer) != 0) {
        p.nWriter = s3dRasterWriteNoDepth;
    } else if ((nFlags & s3dSurfaceNoWriteZBuffer) != 0) {
        p.nWriter = s3dRasterWriteDepthTest;
    } else {
        p.nWriter = s3dRasterWriteDepthTestWrite;
    }
    *pPipeline = p;
    return true;
}

// The fetch stages of the line routines, one texel at a time.
uint32_t s3dFetchTexelClamped(const S3DRasterTexture& tex, float u, float v) {
    return RasterFetch<s3dRasterFetchClamped>(tex, RasterTexelAxis::Of(tex.nWidth),
                                              RasterTexelAxis::Of(tex.nHeight), u, v);
}

uint32_t s3dFetchTexelTiled(const S3DRasterTexture& tex, float u, float v) {
    return RasterFetch<s3dRasterFetchTiled>(tex, RasterTexelAxis::Of(tex.nWidth),
                                            RasterTexelAxis::Of(tex.nHeight), u, v);
}

uint32_t s3dFetchTexelBilinear(const S3DRasterTexture& tex, float u, float v) {
    return RasterFetch<s3dRasterFetchBilinear>(tex, RasterTexelAxis::Of(tex.nWidth),
                                               RasterTexelAxis::Of(tex.nHeight), u, v);
}

uint32_t s3dClipRasterTriangle(const S3DRasterVertex* pIn, float rNear, S3DRasterVertex* pOut) {
    uint32_t n = 0;
    for (int i = 0; i < 3; ++i) {
        const S3DRasterVertex& prev = pIn[(i + 2) % 3];
        const S3DRasterVertex& cur = pIn[i];
        const bool prevIn = !(prev.z < rNear);
        const bool curIn = !(cur.z < rNear);
        if (prevIn != curIn && n < 4) {
            const float k = (rNear - prev.z) / (cur.z - prev.z);
            S3DRasterVertex v;
            v.x = prev.x + (cur.x - prev.x) * k;
            v.y = prev.y + (cur.y - prev.y) * k;
            v.z = rNear;
            v.s = prev.s + (cur.s - prev.s) * k;
            v.t = prev.t + (cur.t - prev.t) * k;
            const auto kk = static_cast<uint32_t>(RasterToInt(k * 256.0f, 0.0f, 256.0f));
            v.pair[0] = RasterMixWord(cur.pair[0], prev.pair[0], kk);
            v.pair[1] = RasterMixWord(cur.pair[1], prev.pair[1], kk);
            pOut[n++] = v;
        }
        if (curIn && n < 4) {
            pOut[n++] = cur;
        }
    }
    return n;
}

namespace {

// Rounds half away from zero, as llround does.
inline int64_t RasterRoundHalfAway(double x) {
    if (!(std::fabs(x) < 4.0e18)) {
        return std::llround(x);
    }
    const auto i = static_cast<int64_t>(x);  // toward zero, exact
    const double f = x - static_cast<double>(i);
    return f >= 0.5 ? i + 1 : (f <= -0.5 ? i - 1 : i);
}

// Every byte of a word times k (0 .. 256), >> 8.
inline uint32_t RasterScaleWord(uint32_t w, uint32_t k) {
    return ((((w & 0x00FF00FFu) * k) >> 8) & 0x00FF00FFu) |
           ((((w >> 8) & 0x00FF00FFu) * k) & 0xFF00FF00u);
}

// a (256 - k) / 256 + b k / 256 byte by byte (each a floor; their sum is at
// most 255, so no byte carries), for both words of a pair.
inline void RasterMixPair(uint32_t* out, const uint32_t* a, const uint32_t* b, uint32_t k) {
    out[0] = RasterScaleWord(a[0], 256 - k) + RasterScaleWord(b[0], k);
    out[1] = RasterScaleWord(a[1], 256 - k) + RasterScaleWord(b[1], k);
}

// An edge of a polygon on row y: its x in 16.16 (from the x in double
// precision, held within +-32767 and taken through a float) and, with
// colour pairs, its pair mixed from the ends in 1/256 steps.
struct RasterScanEdge {
    int64_t x;
    uint32_t color[2];
};

// Both edges of a row at once, edge a from v[pa] to v[qa] and edge b from
// v[pb] to v[qb]: each lane computes what the one-edge form computes, in
// the same order and precision (the fraction is 0 where the edge rises by
// 1e-6 or less).
__attribute__((always_inline)) inline void RasterEdgesAt(const MGLVector2D* v,
                                                         const uint32_t (*pairs)[2], uint32_t pa,
                                                         uint32_t qa, uint32_t pb, uint32_t qb,
                                                         int32_t y, RasterScanEdge* ea,
                                                         RasterScanEdge* eb) {
    const __m128d py = _mm_set_pd(v[pb].y, v[pa].y);
    const __m128d dy = _mm_sub_pd(_mm_set_pd(v[qb].y, v[qa].y), py);
    const __m128d steep = _mm_cmpgt_pd(dy, _mm_set1_pd(1e-6));
    const __m128d u = _mm_and_pd(
        steep,
        _mm_div_pd(_mm_sub_pd(_mm_set1_pd(static_cast<double>(y)), py),
                   _mm_or_pd(_mm_and_pd(steep, dy), _mm_andnot_pd(steep, _mm_set1_pd(1.0)))));
    const __m128d px = _mm_set_pd(v[pb].x, v[pa].x);
    __m128d x = _mm_add_pd(px, _mm_mul_pd(_mm_sub_pd(_mm_set_pd(v[qb].x, v[qa].x), px), u));
    x = _mm_min_pd(_mm_max_pd(x, _mm_set1_pd(-32767.0)), _mm_set1_pd(32767.0));
    const __m128i xi = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtpd_ps(x), _mm_set1_ps(65536.0f)));
    ea->x = _mm_cvtsi128_si32(xi);
    eb->x = _mm_cvtsi128_si32(_mm_shuffle_epi32(xi, 1));
    if (pairs != nullptr) {
        const double ua = _mm_cvtsd_f64(u), ub = _mm_cvtsd_f64(_mm_unpackhi_pd(u, u));
        const auto wa =
            static_cast<uint32_t>(std::clamp<int64_t>(RasterRoundHalfAway(ua * 256.0), 0, 256));
        const auto wb =
            static_cast<uint32_t>(std::clamp<int64_t>(RasterRoundHalfAway(ub * 256.0), 0, 256));
        RasterMixPair(ea->color, pairs[pa], pairs[qa], wa);
        RasterMixPair(eb->color, pairs[pb], pairs[qb], wb);
    }
}

// The scan conversion of the paint engine's polygon filler for a convex
// polygon of up to four vertices, written straight into a pool as lines
// (see S3DRasterTriangle): the same rows, edges and colour pairs, computed
// the same way. pairs is null for a polygon of the one pair pFirst.
bool RasterScanRows(S3DRasterPool* pPool, S3DRasterTriangle* pTri, const MGLPaintClip& clip,
                    const MGLVector2D* v, uint32_t n, const uint32_t (*pairs)[2],
                    const uint32_t* pFirst) {
    if (v == nullptr || n < 3 || n > 4 || clip.x1 < clip.x0 || clip.y1 < clip.y0) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i].x) || !std::isfinite(v[i].y)) {
            return false;
        }
    }
    // A polygon wholly left or right of the clip, with a pixel to spare,
    // gives no row: every edge x lies between its ends' x.
    float xMin = v[0].x, xMax = v[0].x;
    for (uint32_t i = 1; i < n; ++i) {
        xMin = std::min(xMin, v[i].x);
        xMax = std::max(xMax, v[i].x);
    }
    if (xMax < static_cast<float>(clip.x0 - 1) || xMin > static_cast<float>(clip.x1 + 2)) {
        return false;
    }
    uint32_t top = 0;
    for (uint32_t i = 1; i < n; ++i) {
        if (v[i].y < v[top].y) {
            top = i;
        }
    }
    const auto fwd = [n](uint32_t i) { return i + 1 == n ? 0 : i + 1; };
    const auto back = [n](uint32_t i) { return i == 0 ? n - 1 : i - 1; };
    const auto chainEnd = [&](auto step) {
        uint32_t i = top, end = top;
        for (uint32_t k = 1; k < n; ++k) {
            const uint32_t j = step(i);
            if (v[j].y < v[i].y) {
                break;
            }
            if (v[j].y > v[i].y) {
                end = j;
            }
            i = j;
        }
        return end;
    };
    const uint32_t endA = chainEnd(fwd), endB = chainEnd(back);
    if (v[top].y > static_cast<float>(clip.y1)) {
        return false;
    }
    if (v[endA].y <= static_cast<float>(clip.y0) && v[endB].y <= static_cast<float>(clip.y0)) {
        return false;
    }
    const int64_t firstRow =
        std::max<int64_t>(clip.y0, (RasterRoundHalfAway(v[top].y * 65536.0) + 0xFFFF) >> 16);
    if (firstRow > clip.y1) {
        return false;
    }
    // Room for every row of the clip; what is not used is given back.
    const size_t nHeader = pairs == nullptr ? 2 : 0;
    const size_t nPerRow = pairs == nullptr ? 2 : 6;
    const size_t nBase = pPool->nUsed;
    uint32_t* const pBase =
        pPool->Append(nHeader + nPerRow * static_cast<size_t>(int64_t{clip.y1} - firstRow + 1));
    uint32_t* out = pBase + nHeader;
    if (pairs == nullptr) {
        pBase[0] = pFirst[0];
        pBase[1] = pFirst[1];
    }
    uint32_t a = top, b = top;
    int32_t yFirst = 0, yLast = -1;
    for (auto y = static_cast<int32_t>(firstRow); y <= clip.y1; ++y) {
        while (a != endA && v[fwd(a)].y <= static_cast<float>(y)) {
            a = fwd(a);
        }
        while (b != endB && v[back(b)].y <= static_cast<float>(y)) {
            b = back(b);
        }
        if (a == endA || b == endB) {
            break;
        }
        RasterScanEdge ea, eb;
        RasterEdgesAt(v, pairs, a, fwd(a), b, back(b), y, &ea, &eb);
        const RasterScanEdge& l = ea.x <= eb.x ? ea : eb;
        const RasterScanEdge& r = ea.x <= eb.x ? eb : ea;
        // Half-open, as every line of a slot (s3dRasterLineAt): a pixel on
        // an edge two polygons share is drawn by one of them only.
        const int64_t first = (l.x + 0xFFFF) >> 16, last = (r.x - 1) >> 16;
        if (last >= clip.x0 && first <= clip.x1) {
            auto x0 = static_cast<int32_t>(l.x);
            auto x1 = static_cast<int32_t>(r.x);
            if (first < clip.x0) {
                x0 = clip.x0 * 65536;
            }
            if (last > clip.x1) {
                x1 = clip.x1 * 65536 + 0xFFFF;
            }
            out[0] = static_cast<uint32_t>((x0 + 0xFFFF) >> 16);
            out[1] = static_cast<uint32_t>((x1 - 1) >> 16);
            if (pairs != nullptr) {
                uint32_t* cl = out + 2;
                uint32_t* cr = out + 4;
                cl[0] = l.color[0], cl[1] = l.color[1];
                cr[0] = r.color[0], cr[1] = r.color[1];
                if (first < clip.x0) {
                    const auto k = static_cast<uint32_t>(((clip.x0 - first) << 8) / (last - first));
                    RasterMixPair(cl, l.color, r.color, std::min(k, 256u));
                }
                if (last > clip.x1) {
                    const auto k = static_cast<uint32_t>(((last - clip.x1) << 8) / (last - first));
                    RasterMixPair(cr, r.color, l.color, std::min(k, 256u));
                }
            }
            out += nPerRow;
            if (yLast < yFirst) {
                yFirst = y;
            }
            yLast = y;
        } else if (yLast >= yFirst) {
            break;
        }
    }
    if (yLast < yFirst) {
        pPool->nUsed = nBase;
        return false;
    }
    pPool->nUsed = nBase + nHeader + nPerRow * static_cast<size_t>(yLast - yFirst + 1);
    pTri->yFirst = yFirst;
    pTri->yLast = yLast;
    return true;
}

}  // namespace

namespace {

// A triangle's set-up: culling, clipping, projection, the span table (by
// scan(rows clip, screen vertices, count, colour pairs or null for one
// pair, the first pair)) and the plane terms; whether the polygon has one
// colour pair, and that pair. False when the triangle is rejected.
template <class Scan>
bool RasterSetUpCore(bool bTexture, uint64_t nFlags, const S3DRasterVertex* v,
                     const S3DRasterProjection& proj, const MGLPaintClip& clip, const Scan& scan,
                     S3DRasterPlane* pPlane, bool* pUniform, uint32_t* pUniformPair) {
    const float p0[3] = {v[0].x, v[0].y, v[0].z};
    const float e1[3] = {v[1].x - v[0].x, v[1].y - v[0].y, v[1].z - v[0].z};
    const float e2[3] = {v[2].x - v[0].x, v[2].y - v[0].y, v[2].z - v[0].z};
    float face[3];
    RasterCross(face, e1, e2);
    if ((nFlags & s3dSurfaceSingleSide) != 0 && RasterDot(face, p0) > 0.0f) {
        return false;
    }
    // A near plane at or behind the eye would divide by non-positive z.
    const float rNear = proj.rNear > 0.0f ? proj.rNear : 1e-3f;
    S3DRasterVertex clipped[4];
    const S3DRasterVertex* pPolygon = v;
    uint32_t nClipped = 3;
    // A triangle wholly in front of the near plane is its own clipped
    // polygon (the clipping would give its vertices back in order).
    if (!(v[0].z >= rNear && v[1].z >= rNear && v[2].z >= rNear)) {
        nClipped = s3dClipRasterTriangle(v, rNear, clipped);
        if (nClipped < 3) {
            return false;
        }
        pPolygon = clipped;
    }
    MGLVector2D screen[4];
    uint32_t pairs[4][2];
    for (uint32_t i = 0; i < nClipped; ++i) {
        const float f = proj.rFocal / pPolygon[i].z;
        screen[i].x = proj.cx + pPolygon[i].x * f;
        screen[i].y = proj.cy + pPolygon[i].y * f;
        pairs[i][0] = pPolygon[i].pair[0];
        pairs[i][1] = pPolygon[i].pair[1];
    }
    // A triangle of one colour pair keeps it exact instead of interpolating
    // equal ends.
    bool bUniform = true;
    for (uint32_t i = 1; i < nClipped; ++i) {
        bUniform = bUniform && pairs[i][0] == pairs[0][0] && pairs[i][1] == pairs[0][1];
    }
    *pUniform = bUniform;
    pUniformPair[0] = pairs[0][0];
    pUniformPair[1] = pairs[0][1];
    // The span table covers the polygon's rows only (with a row to spare on
    // either side): the rows it produces are those of the whole clip, and
    // the table of a small triangle stays small and in one place.
    MGLPaintClip rows = clip;
    float yMin = screen[0].y, yMax = screen[0].y;
    for (uint32_t i = 1; i < nClipped; ++i) {
        yMin = std::min(yMin, screen[i].y);
        yMax = std::max(yMax, screen[i].y);
    }
    if (std::isfinite(yMin) && std::isfinite(yMax) && yMin > static_cast<float>(clip.y0) &&
        yMax < static_cast<float>(clip.y1)) {
        rows.y0 = std::max(clip.y0, static_cast<int32_t>(std::floor(yMin)) - 1);
        rows.y1 = std::min(clip.y1, static_cast<int32_t>(std::ceil(yMax)) + 1);
    }
    if (!scan(rows, screen, nClipped, bUniform ? nullptr : pairs, pairs[0])) {
        return false;
    }
    S3DRasterPlane& plane = *pPlane;
    if (!bTexture) {
        const float len2 = RasterDot(face, face);
        if (len2 > 0.0f) {
            const float inv = 1.0f / std::sqrt(len2);
            face[0] *= inv, face[1] *= inv, face[2] *= inv;
        }
        std::memcpy(plane.n, face, sizeof(face));
        plane.d = RasterDot(face, p0);
        std::memset(plane.gu, 0, sizeof(plane.gu));
        std::memset(plane.gv, 0, sizeof(plane.gv));
        plane.uOff = plane.vOff = 0;
    } else {
        const float ds1 = v[1].s - v[0].s, dt1 = v[1].t - v[0].t;
        const float ds2 = v[2].s - v[0].s, dt2 = v[2].t - v[0].t;
        const float det = ds1 * dt2 - ds2 * dt1;
        float a[3] = {0, 0, 0};
        float b[3] = {0, 0, 0};
        if (std::fabs(det) > 1e-8f) {
            const float inv = 1.0f / det;
            for (int k = 0; k < 3; ++k) {
                a[k] = (e1[k] * dt2 - e2[k] * dt1) * inv;
                b[k] = (e2[k] * ds1 - e1[k] * ds2) * inv;
            }
        }
        float u[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = p0[k] - a[k] * v[0].s - b[k] * v[0].t;
        }
        float n[3];
        RasterCross(n, a, b);
        const float n2 = RasterDot(n, n);
        if (n2 > 1e-8f) {
            n[0] /= n2, n[1] /= n2, n[2] /= n2;
        } else {
            std::memcpy(n, face, sizeof(n));
            const float len2 = RasterDot(n, n);
            if (len2 > 0.0f) {
                const float inv = 1.0f / std::sqrt(len2);
                n[0] *= inv, n[1] *= inv, n[2] *= inv;
            }
        }
        std::memcpy(plane.n, n, sizeof(n));
        plane.d = RasterDot(n, u);
        RasterCross(plane.gu, b, n);
        RasterCross(plane.gv, n, a);
        plane.uOff = -RasterDot(u, plane.gu);
        plane.vOff = -RasterDot(u, plane.gv);
    }
    return true;
}

}  // namespace

bool s3dSetUpRasterTriangle(S3DRasterSlot* pSlot, const S3DRasterPipeline& pipeline,
                            uint64_t nFlags, const S3DRasterVertex* v,
                            const S3DRasterProjection& proj, const MGLPaintClip& clip) {
    S3DRasterSlot& slot = *pSlot;
    slot.bActive = false;
    slot.spans.yFirst = 0;
    slot.spans.yLast = -1;
    slot.pipeline = pipeline;
    slot.bTexture = pipeline.nFetch != s3dRasterFetchNone;
    S3DRasterPlane plane;
    bool bUniform = true;
    const auto scan = [&slot](const MGLPaintClip& rows, const MGLVector2D* screen, uint32_t n,
                              const uint32_t(*pairs)[2], const uint32_t*) {
        return mglScanConvertPolygon(&slot.spans, rows, screen, n, pairs);
    };
    if (!RasterSetUpCore(slot.bTexture, nFlags, v, proj, clip, scan, &plane, &bUniform,
                         slot.uniformPair)) {
        slot.bUniformPair = bUniform;
        return false;
    }
    slot.bUniformPair = bUniform;
    slot.cx = proj.cx;
    slot.cy = proj.cy;
    slot.rFocal = proj.rFocal;
    std::memcpy(slot.n, plane.n, sizeof(slot.n));
    slot.d = plane.d;
    if (slot.bTexture) {
        std::memcpy(slot.gu, plane.gu, sizeof(slot.gu));
        std::memcpy(slot.gv, plane.gv, sizeof(slot.gv));
        slot.uOff = plane.uOff;
        slot.vOff = plane.vOff;
    }
    slot.nNextLine = slot.spans.yFirst;
    slot.bActive = true;
    return true;
}

bool s3dSetUpRasterRows(S3DRasterTriangle* pTriangle, S3DRasterPool* pPool,
                        const S3DRasterPipeline& pipeline, uint64_t nFlags,
                        const S3DRasterVertex* v, const S3DRasterProjection& proj,
                        const MGLPaintClip& clip) {
    S3DRasterTriangle& tri = *pTriangle;
    const size_t nStart = pPool->nUsed;
    bool bUniform = true;
    uint32_t pair[2];
    const auto scan = [&](const MGLPaintClip& rows, const MGLVector2D* screen, uint32_t n,
                          const uint32_t(*pairs)[2], const uint32_t* pFirst) {
        return RasterScanRows(pPool, &tri, rows, screen, n, pairs, pFirst);
    };
    if (!RasterSetUpCore(pipeline.nFetch != s3dRasterFetchNone, nFlags, v, proj, clip, scan,
                         &tri.plane, &bUniform, pair)) {
        pPool->nUsed = nStart;
        tri.yFirst = 0;
        tri.yLast = -1;
        return false;
    }
    tri.nOffset = static_cast<uint32_t>(nStart);
    tri.bUniformPair = bUniform ? 1 : 0;
    tri.nReserved = 0;
    return true;
}

bool s3dRasterLineAt(const S3DRasterSlot& slot, int32_t y, S3DRasterLine* pLine) {
    if (y < slot.spans.yFirst || y > slot.spans.yLast) {
        return false;
    }
    const MGLPaintSpan& span = slot.spans.Row(y);
    // Pixels from ceil(left x) up to, not including, ceil(right x): the
    // paint engine's half-open rule. Closing the span at floor(right x)
    // would draw a pixel on an edge that passes exactly through its
    // position twice, once for each of the two polygons sharing the edge
    // (every row of a quad's diagonal, every row of a vertical edge at a
    // whole x), which shows as a seam wherever they blend.
    const int32_t left = (span.x0 + 0xFFFF) >> 16;
    const int32_t right = (span.x1 - 1) >> 16;
    if (left > right) {
        return false;
    }
    pLine->y = y;
    pLine->xLeft = left;
    pLine->nCount = right - left + 1;
    if (slot.bUniformPair) {
        pLine->pairLeft[0] = pLine->pairRight[0] = slot.uniformPair[0];
        pLine->pairLeft[1] = pLine->pairRight[1] = slot.uniformPair[1];
    } else {
        pLine->pairLeft[0] = span.colorLeft[0];
        pLine->pairLeft[1] = span.colorLeft[1];
        pLine->pairRight[0] = span.colorRight[0];
        pLine->pairRight[1] = span.colorRight[1];
    }
    return true;
}

bool s3dClaimRasterLine(S3DRasterSlot* pSlot, S3DRasterLine* pLine) {
    S3DRasterSlot& slot = *pSlot;
    RasterLock(slot.nLock);
    bool bFound = false;
    while (slot.nNextLine <= slot.spans.yLast) {
        const int32_t y = slot.nNextLine++;
        if (s3dRasterLineAt(slot, y, pLine)) {
            bFound = true;
            break;
        }
    }
    RasterUnlock(slot.nLock);
    return bFound;
}

S3DRasterSpanFunction s3dRasterSpanFunctionOfSet(const S3DRasterPipeline& p,
                                                 const S3DRasterTarget& target, uint32_t nSet) {
    const uint32_t nWriter = target.pDepth != nullptr ? p.nWriter : s3dRasterWriteNoDepth;
    switch (nSet) {
        case s3dRasterSetPlain:
            return RasterSpanOfForm<RasterPlainForm>(p.nFetch, nWriter, p.bVertexColor);
        case s3dRasterSetSse2:
            return RasterSpanOfForm<RasterWideForms<RasterV128>::Form>(p.nFetch, nWriter,
                                                                       p.bVertexColor);
        case s3dRasterSetAvx2:
            return s3dRasterSpanFunctionAvx2(p.nFetch, nWriter, p.bVertexColor);
        default:
            return nullptr;
    }
}

uint32_t s3dRasterSpanSet() {
    // As the paint stages: AVX2 where the paint engine uses its AVX2 set (the
    // processor has it, SSE2 is enabled and wide registers are allowed),
    // else SSE2 when its bit is set, else the plain forms.
    const MGLPaintStageSet* pAvx2 = mglPaintStagesAvx2();
    if (pAvx2 != nullptr && &mglPaintStages() == pAvx2) {
        return s3dRasterSetAvx2;
    }
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) != 0 ? s3dRasterSetSse2
                                                               : s3dRasterSetPlain;
}

S3DRasterSpanFunction s3dRasterSpanFunction(const S3DRasterPipeline& p,
                                            const S3DRasterTarget& target) {
    return s3dRasterSpanFunctionOfSet(p, target, s3dRasterSpanSet());
}

void s3dDrawRasterLine(const S3DRasterSlot& slot, const S3DRasterTarget& target,
                       const S3DRasterLine& line, S3DRasterWorkBuffers*) {
    S3DRasterSpanContext ctx;
    ctx.pipeline = slot.pipeline;
    ctx.target = target;
    ctx.cx = slot.cx;
    ctx.cy = slot.cy;
    ctx.rFocal = slot.rFocal;
    S3DRasterPlane plane;
    std::memcpy(plane.n, slot.n, sizeof(plane.n));
    plane.d = slot.d;
    std::memcpy(plane.gu, slot.gu, sizeof(plane.gu));
    std::memcpy(plane.gv, slot.gv, sizeof(plane.gv));
    plane.uOff = slot.uOff;
    plane.vOff = slot.vOff;
    s3dRasterSpanFunction(slot.pipeline, target)(ctx, plane, line);
}

}  // namespace MirelGL
