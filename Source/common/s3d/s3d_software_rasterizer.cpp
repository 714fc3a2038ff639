/*
 * Turns one view-space triangle at a time into pixels, through a slot that carries everything its
 * lines need. A pipeline is chosen from the surface flags, then set-up clips and projects the
 * triangle, scan-converts it to row spans and derives plane and texture equations. After that,
 * threads claim rows one by one and draw each into their own work buffers before writing the
 * target. The row counter is the slot state that changes during drawing and is guarded by the
 * slot's spin lock. Set-up writes the slot without that lock, so it must finish before a thread
 * claims from the slot.
 */
#include "common/s3d/s3d_software_rasterizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/mirelgl/image/mgl_image_buffer.h"
#include "common/mirelgl/image/mgl_pixel_functions.h"
#include "common/s3d/s3d_material.h"

namespace MirelGL {

namespace {

// Float to int after clamping to the given range; NaN gives lo.
inline int64_t RasterToInt(float x, float lo, float hi) {
    // Written as a negation because every ordered comparison with NaN is false, which sends NaN
    // here and keeps it away from lrint.
    if (!(x >= lo)) {
        return static_cast<int64_t>(lo);
    }
    if (x > hi) {
        return static_cast<int64_t>(hi);
    }
    // Rounds to nearest, ties to even in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
    // Whole coordinates therefore name texel centres.
    return static_cast<int64_t>(std::lrint(x));
}

// The size must be positive. Both branches give a result in 0 .. size - 1 for negative i too: -1
// with size 8 masks to 7, and -1 with size 6 leaves remainder -1, which becomes 5.
inline int32_t RasterWrap(int64_t i, int32_t size) {
    if ((size & (size - 1)) == 0) {
        return static_cast<int32_t>(i & (size - 1));
    }
    int64_t m = i % size;
    return static_cast<int32_t>(m < 0 ? m + size : m);
}

// Has no bounds check: callers clamp or wrap x and y first. The pitch counts bytes, and memcpy
// avoids any alignment demand on the row address.
inline uint32_t RasterTexel(const S3DRasterTexture& tex, int32_t x, int32_t y) {
    uint32_t c;
    std::memcpy(&c, tex.pPixels + static_cast<ptrdiff_t>(y) * tex.nPitch + x * 4, 4);
    return c;
}

// Bytes 1 and 3 stay in place, so alpha and green survive: 0x11223344 becomes 0x11443322.
inline uint32_t RasterSwapRedBlue(uint32_t c) {
    return (c & 0xFF00FF00u) | ((c >> 16) & 0xFF) | ((c & 0xFF) << 16);
}

inline float RasterDot(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The output must not be the same array as an input, since out[0] is stored before a[0] and b[0]
// are last read.
inline void RasterCross(float* out, const float* a, const float* b) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// pair = cur x k + prev x (1 - k) per byte, k in 0 .. 256.
inline uint32_t RasterMixWord(uint32_t cur, uint32_t prev, uint32_t k) {
    // The weights add up to 256, so k = 256 returns cur exactly and k = 0 returns prev. With bytes
    // 200 and 100 and k = 64 the result is (12800 + 19200) >> 8 = 125.
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t v =
            (((cur >> shift) & 0xFF) * k + ((prev >> shift) & 0xFF) * (256 - k)) >> 8;
        out |= std::min(v, 255u) << shift;
    }
    return out;
}

// Waiting threads spin on a plain load and retry the exchange only once the lock looks free, which
// spares the cache line from constant writes. The lock is not recursive. Acquire pairs with the
// release in RasterUnlock, so the next holder sees the previous holder's changes.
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
    // Built in a local and copied out at the end, so a false return leaves the caller's pipeline
    // untouched.
    S3DRasterPipeline p;
    if ((nFlags & s3dSurfaceTextureMapping) != 0) {
        if (!bTexCoords || pTexture == nullptr || pTexture->pPixels == nullptr ||
            pTexture->nWidth <= 0 || pTexture->nHeight <= 0) {
            return false;
        }
        // Smoothing counts only together with tiling; an untiled texture is fetched by nearest
        // texel with clamped edges.
        if ((nFlags & s3dSurfaceTextureTiling) != 0) {
            p.nFetch = (nFlags & s3dSurfaceTextureSmoothing) != 0 ? s3dRasterFetchBilinear
                                                                  : s3dRasterFetchTiled;
        } else {
            p.nFetch = s3dRasterFetchClamped;
        }
        // Copies the description, not the pixels, so the texture memory must stay valid until the
        // last line using this pipeline is drawn.
        p.texture = *pTexture;
        const bool bAlphaFlag = (pTexture->nFormat & formatFlagAlpha) != 0;
        const bool bKind3 = (pTexture->nFormat & formatTypeMask) == 3;
        // Two independent choices: a format without the alpha flag has its alpha forced to 255,
        // and type 3 has red and blue exchanged.
        p.nConvert = !bAlphaFlag ? (bKind3 ? s3dRasterConvertSwapOpaque : s3dRasterConvertOpaque)
                                 : (bKind3 ? s3dRasterConvertSwap : s3dRasterConvertNone);
        p.bVertexColor = bColorPairs;
    }
    // Opacity 0 and 1, and negative values, draw nothing at all. From 255 up the scaling step is
    // skipped, so only 2 .. 254 dims the colour.
    if (nOpacity < 2) {
        return false;
    }
    p.nOpacity = std::min(nOpacity, 256);
    p.bOpacity = nOpacity < 255;
    // The no-Z flag wins over the no-write flag, and a missing Z buffer acts like the former.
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

// Coordinates are in texels, not 0 .. 1. At width 4, u = -0.3 reads column 0 and u = 3.7 reads
// column 3.
uint32_t s3dFetchTexelClamped(const S3DRasterTexture& tex, float u, float v) {
    const auto x = static_cast<int32_t>(RasterToInt(u, 0.0f, static_cast<float>(tex.nWidth - 1)));
    const auto y = static_cast<int32_t>(RasterToInt(v, 0.0f, static_cast<float>(tex.nHeight - 1)));
    return RasterTexel(tex, x, y);
}

uint32_t s3dFetchTexelTiled(const S3DRasterTexture& tex, float u, float v) {
    // The limit of 2^30 keeps the integer conversion in range; coordinates beyond it stop
    // repeating and stick to one texel.
    const int32_t x = RasterWrap(RasterToInt(u, -1073741824.0f, 1073741824.0f), tex.nWidth);
    const int32_t y = RasterWrap(RasterToInt(v, -1073741824.0f, 1073741824.0f), tex.nHeight);
    return RasterTexel(tex, x, y);
}

uint32_t s3dFetchTexelBilinear(const S3DRasterTexture& tex, float u, float v) {
    // Works in 1/256 texel. For u = -0.25 this is -64: the shift floors it to texel -1, which
    // wraps to the last column, and the low byte gives 192, so the next column, 0, weighs three
    // quarters.
    const int64_t iu = RasterToInt(u * 256.0f, -1073741824.0f, 1073741824.0f);
    const int64_t iv = RasterToInt(v * 256.0f, -1073741824.0f, 1073741824.0f);
    const auto fx = static_cast<uint32_t>(iu & 255);
    const auto fy = static_cast<uint32_t>(iv & 255);
    const int32_t x0 = RasterWrap(iu >> 8, tex.nWidth);
    const int32_t x1 = RasterWrap((iu >> 8) + 1, tex.nWidth);
    const int32_t y0 = RasterWrap(iv >> 8, tex.nHeight);
    const int32_t y1 = RasterWrap((iv >> 8) + 1, tex.nHeight);
    const uint32_t t00 = RasterTexel(tex, x0, y0);
    const uint32_t t10 = RasterTexel(tex, x1, y0);
    const uint32_t t01 = RasterTexel(tex, x0, y1);
    const uint32_t t11 = RasterTexel(tex, x1, y1);
    uint32_t out = 0;
    // The four weights add up to 65536, so the shift by 16 brings each byte back to 0 .. 255 and
    // the sums fit 32 bits. Alpha is filtered like the colours.
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t top = ((t00 >> shift) & 0xFF) * (256 - fx) + ((t10 >> shift) & 0xFF) * fx;
        const uint32_t bottom = ((t01 >> shift) & 0xFF) * (256 - fx) + ((t11 >> shift) & 0xFF) * fx;
        out |= ((top * (256 - fy) + bottom * fy) >> 16) << shift;
    }
    return out;
}

// Walks the edges in order, emitting the crossing point before the end vertex, so the winding is
// kept. One vertex in front gives 3 points, two give 4, three give the input back and none gives
// 0; pOut needs room for 4.
uint32_t s3dClipRasterTriangle(const S3DRasterVertex* pIn, float rNear, S3DRasterVertex* pOut) {
    uint32_t n = 0;
    for (int i = 0; i < 3; ++i) {
        const S3DRasterVertex& prev = pIn[(i + 2) % 3];
        const S3DRasterVertex& cur = pIn[i];
        const bool prevIn = !(prev.z < rNear);
        const bool curIn = !(cur.z < rNear);
        if (prevIn != curIn && n < 4) {
            // The ends lie on different sides of the plane, so the divisor is not zero. From z = 1
            // to z = 5 with the plane at 2, k is 0.25 and the colour weight below is 64.
            const float k = (rNear - prev.z) / (cur.z - prev.z);
            S3DRasterVertex v;
            v.x = prev.x + (cur.x - prev.x) * k;
            v.y = prev.y + (cur.y - prev.y) * k;
            // Set directly instead of interpolated, so rounding cannot leave the point in front of
            // the plane.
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

bool s3dSetUpRasterTriangle(S3DRasterSlot* pSlot, const S3DRasterPipeline& pipeline,
                            uint64_t nFlags, const S3DRasterVertex* v,
                            const S3DRasterProjection& proj, const MGLPaintClip& clip) {
    S3DRasterSlot& slot = *pSlot;
    // An empty row range comes first, so a return before scan conversion leaves a slot that yields
    // no line.
    slot.bActive = false;
    slot.spans.yFirst = 0;
    slot.spans.yLast = -1;
    slot.pipeline = pipeline;
    slot.bTexture = pipeline.nFetch != s3dRasterFetchNone;

    const float p0[3] = {v[0].x, v[0].y, v[0].z};
    const float e1[3] = {v[1].x - v[0].x, v[1].y - v[0].y, v[1].z - v[0].z};
    const float e2[3] = {v[2].x - v[0].x, v[2].y - v[0].y, v[2].z - v[0].z};
    float face[3];
    RasterCross(face, e1, e2);
    // The eye is at the origin, so a positive product means the face normal points away from it.
    // An edge-on triangle gives 0 and passes.
    if ((nFlags & s3dSurfaceSingleSide) != 0 && RasterDot(face, p0) > 0.0f) {
        return false;
    }
    // A near plane at or behind the eye would divide by non-positive z.
    const float rNear = proj.rNear > 0.0f ? proj.rNear : 1e-3f;
    S3DRasterVertex clipped[4];
    const uint32_t nClipped = s3dClipRasterTriangle(v, rNear, clipped);
    if (nClipped < 3) {
        return false;
    }
    MGLVector2D screen[4];
    uint32_t pairs[4][2];
    // Clipping has left z at rNear or more, so the division is defined. With focal length 500 and
    // cx = 320, the point x = 2, z = 10 lands at 320 + 2 x 50 = 420.
    for (uint32_t i = 0; i < nClipped; ++i) {
        const float f = proj.rFocal / clipped[i].z;
        screen[i].x = proj.cx + clipped[i].x * f;
        screen[i].y = proj.cy + clipped[i].y * f;
        pairs[i][0] = clipped[i].pair[0];
        pairs[i][1] = clipped[i].pair[1];
    }
    // A triangle of one colour pair keeps it exact instead of interpolating
    // equal ends.
    slot.bUniformPair = true;
    for (uint32_t i = 1; i < nClipped; ++i) {
        slot.bUniformPair =
            slot.bUniformPair && pairs[i][0] == pairs[0][0] && pairs[i][1] == pairs[0][1];
    }
    slot.uniformPair[0] = pairs[0][0];
    slot.uniformPair[1] = pairs[0][1];
    // The span table covers the polygon's rows only (with a row to spare on
    // either side): the rows it produces are those of the whole clip, and
    // the table of a small triangle stays small and in one place.
    MGLPaintClip rows = clip;
    float yMin = screen[0].y, yMax = screen[0].y;
    for (uint32_t i = 1; i < nClipped; ++i) {
        yMin = std::min(yMin, screen[i].y);
        yMax = std::max(yMax, screen[i].y);
    }
    // Rows are narrowed only for finite extents strictly inside the clip, which also keeps the
    // casts to int in range; otherwise the whole clip is used. Extents 10.3 .. 20.6 in a clip of 0
    // .. 480 give rows 9 .. 22.
    if (std::isfinite(yMin) && std::isfinite(yMax) && yMin > static_cast<float>(clip.y0) &&
        yMax < static_cast<float>(clip.y1)) {
        rows.y0 = std::max(clip.y0, static_cast<int32_t>(std::floor(yMin)) - 1);
        rows.y1 = std::min(clip.y1, static_cast<int32_t>(std::ceil(yMax)) + 1);
    }
    if (!mglScanConvertPolygon(&slot.spans, rows, screen, nClipped,
                               slot.bUniformPair ? nullptr : pairs)) {
        return false;
    }
    slot.cx = proj.cx;
    slot.cy = proj.cy;
    slot.rFocal = proj.rFocal;
    // Without a texture only the plane n . p = d is needed, for depth. A degenerate triangle keeps
    // a zero normal, so its denominators are 0 and its pixels are skipped.
    if (!slot.bTexture) {
        const float len2 = RasterDot(face, face);
        if (len2 > 0.0f) {
            const float inv = 1.0f / std::sqrt(len2);
            face[0] *= inv, face[1] *= inv, face[2] *= inv;
        }
        std::memcpy(slot.n, face, sizeof(face));
        slot.d = RasterDot(face, p0);
    } else {
        // Solves p = u + a s + b t for the vectors a and b, the movement in view space per unit of
        // s and t, by Cramer's rule on the two edges.
        const float ds1 = v[1].s - v[0].s, dt1 = v[1].t - v[0].t;
        const float ds2 = v[2].s - v[0].s, dt2 = v[2].t - v[0].t;
        const float det = ds1 * dt2 - ds2 * dt1;
        float a[3] = {0, 0, 0};
        float b[3] = {0, 0, 0};
        // If the texture coordinates are collinear, a and b stay zero. The face normal then
        // supplies the plane, so depth still works, and each pixel fetches at coordinate 0, 0.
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
        // Dividing by the squared length makes gu . a = 1 and gu . b = 0 below, and likewise for
        // gv, so a dot product with a point reads off s or t. With a = (2, 0, 0) and b = (0, 2,
        // 0), gu is (0.5, 0, 0). The normal need not be unit length because depth uses only the
        // ratio of d to n.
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
        std::memcpy(slot.n, n, sizeof(n));
        slot.d = RasterDot(n, u);
        RasterCross(slot.gu, b, n);
        RasterCross(slot.gv, n, a);
        slot.uOff = -RasterDot(u, slot.gu);
        slot.vOff = -RasterDot(u, slot.gv);
    }
    slot.nNextLine = slot.spans.yFirst;
    slot.bActive = true;
    return true;
}

bool s3dRasterLineAt(const S3DRasterSlot& slot, int32_t y, S3DRasterLine* pLine) {
    if (y < slot.spans.yFirst || y > slot.spans.yLast) {
        return false;
    }
    const MGLPaintSpan& span = slot.spans.Row(y);
    // Spans are 16.16 fixed point and half open: a pixel on x0 belongs, one on x1 does not, so
    // spans that meet share no pixel. From 2.5 to 6.0 this gives pixels 3 .. 5.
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

// Hands each row to one caller at most and steps over rows without pixels. False means the rows
// are used up, though other threads may still be drawing theirs.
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

namespace {

// The colour pair of pixel i of n: left + (right - left) x i / n in 1/16384.
inline uint32_t RasterLerpWord(uint32_t l, uint32_t r, int32_t w) {
    // With w below 16384 each byte stays between its two ends: from 200 to 100 at w = 4096 the
    // result is 200 - 25 = 175.
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const int32_t a = static_cast<int32_t>((l >> shift) & 0xFF);
        const int32_t b = static_cast<int32_t>((r >> shift) & 0xFF);
        out |= static_cast<uint32_t>(a + ((b - a) * w >> 14)) << shift;
    }
    return out;
}

}  // namespace

void s3dDrawRasterLine(const S3DRasterSlot& slot, const S3DRasterTarget& target,
                       const S3DRasterLine& line, S3DRasterWorkBuffers* pBuffers) {
    const int32_t n = line.nCount;
    if (n <= 0) {
        return;
    }
    // The buffers only grow and are sized together, as the check looks at colors alone. Threads
    // drawing at the same time need separate buffers.
    if (pBuffers->colors.size() < static_cast<size_t>(n)) {
        pBuffers->colors.resize(static_cast<size_t>(n));
        pBuffers->depths.resize(static_cast<size_t>(n));
    }
    uint32_t* colors = pBuffers->colors.data();
    float* depths = pBuffers->depths.data();
    const S3DRasterPipeline& p = slot.pipeline;

    // The ray values of pixel (left, y) and the perspective denominator.
    float rx = (static_cast<float>(line.xLeft) - slot.cx) * slot.d;
    const float ry = (static_cast<float>(line.y) - slot.cy) * slot.d;
    const float rz = slot.rFocal * slot.d;
    // The ray through a pixel is r = (x - cx, y - cy, focal), and it meets the plane at r x d / (n
    // . r). For the plane z = 10 with focal length 500, rz is 5000 and den is 500, so depth is 10.
    float den = slot.n[0] * (static_cast<float>(line.xLeft) - slot.cx) +
                slot.n[1] * (static_cast<float>(line.y) - slot.cy) + slot.n[2] * slot.rFocal;
    // Colour pairs run linearly across the screen, without perspective. For 100 pixels the step is
    // 163 and the last weight 16137, just short of the right end.
    const int32_t step = 16384 / n;
    // Numerators and denominator are linear in x, so additions carry them along and one division
    // per pixel gives correct perspective.
    for (int32_t i = 0; i < n; ++i, rx += slot.d, den += slot.n[0]) {
        // The ray runs parallel to the plane; colour 0 makes the writer skip this pixel.
        if (den == 0.0f) {
            colors[i] = 0;
            depths[i] = 0.0f;
            continue;
        }
        const float inv = 1.0f / den;
        depths[i] = rz * inv;
        uint32_t c;
        const int32_t w = step * i;
        if (p.nFetch == s3dRasterFetchNone) {
            const uint32_t mul = RasterLerpWord(line.pairLeft[0], line.pairRight[0], w);
            const uint32_t add = RasterLerpWord(line.pairLeft[1], line.pairRight[1], w);
            // The multiplier's weighted brightness is what shows through from behind: 0x404040
            // gives 64 and so alpha 191. The add colour is used as already premultiplied.
            const uint32_t lum =
                ((mul & 0xFF) + 2 * ((mul >> 8) & 0xFF) + ((mul >> 16) & 0xFF)) / 4;
            c = (add & 0xFFFFFF) | ((255u - lum) << 24);
        } else {
            const float u = (slot.gu[0] * rx + slot.gu[1] * ry + slot.gu[2] * rz) * inv + slot.uOff;
            const float v = (slot.gv[0] * rx + slot.gv[1] * ry + slot.gv[2] * rz) * inv + slot.vOff;
            switch (p.nFetch) {
                case s3dRasterFetchClamped:
                    c = s3dFetchTexelClamped(p.texture, u, v);
                    break;
                case s3dRasterFetchTiled:
                    c = s3dFetchTexelTiled(p.texture, u, v);
                    break;
                default:
                    c = s3dFetchTexelBilinear(p.texture, u, v);
                    break;
            }
            switch (p.nConvert) {
                case s3dRasterConvertOpaque:
                    c |= 0xFF000000u;
                    break;
                case s3dRasterConvertSwapOpaque:
                    c = RasterSwapRedBlue(c) | 0xFF000000u;
                    break;
                case s3dRasterConvertSwap:
                    c = RasterSwapRedBlue(c);
                    break;
                default:
                    break;
            }
            if (p.bVertexColor) {
                const uint32_t mul = RasterLerpWord(line.pairLeft[0], line.pairRight[0], w);
                const uint32_t add = RasterLerpWord(line.pairLeft[1], line.pairRight[1], w);
                const uint32_t alpha = c >> 24;
                uint32_t out = alpha << 24;
                // Adding 1 makes 255 an exact identity. The add term is scaled by texel alpha, so
                // transparent texels gain no colour. With t = 200, m = 127, a = 40 and alpha 255,
                // the sum is 100 + 40 = 140.
                for (int shift = 0; shift < 24; shift += 8) {
                    const uint32_t t = (c >> shift) & 0xFF;
                    const uint32_t m = (mul >> shift) & 0xFF;
                    const uint32_t a = (add >> shift) & 0xFF;
                    out |= std::min(255u, (t * (m + 1) >> 8) + (a * (alpha + 1) >> 8)) << shift;
                }
                c = out;
            }
        }
        // Colours are premultiplied, so all four bytes must shrink together.
        if (p.bOpacity) {
            const auto k = static_cast<uint32_t>(p.nOpacity);
            c = ((((c >> 24) & 0xFF) * k >> 8) << 24) | ((((c >> 16) & 0xFF) * k >> 8) << 16) |
                ((((c >> 8) & 0xFF) * k >> 8) << 8) | ((c & 0xFF) * k >> 8);
        }
        colors[i] = c;
    }

    // The span writer.
    auto* dst = reinterpret_cast<uint32_t*>(target.pPixels +
                                            static_cast<ptrdiff_t>(line.y) * target.nPitch) +
                line.xLeft;
    float* z = nullptr;
    // If the target has no depth plane, the line is drawn untested whatever the writer says.
    if (p.nWriter != s3dRasterWriteNoDepth && target.pDepth != nullptr) {
        z = reinterpret_cast<float*>(target.pDepth +
                                     static_cast<ptrdiff_t>(line.y) * target.nDepthPitch) +
            line.xLeft;
    }
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t c = colors[i];
        // Comes before the depth test so that empty pixels leave no depth behind. Alpha 0 with a
        // nonzero colour still goes on to the blend.
        if (c == 0) {
            continue;
        }
        if (z != nullptr) {
            // Smaller is nearer, and equal depth passes, so the later of two coplanar triangles
            // wins. The negation rejects NaN.
            if (!(z[i] >= depths[i])) {
                continue;
            }
            if (p.nWriter == s3dRasterWriteDepthTestWrite) {
                z[i] = depths[i];
            }
        }
        // Alpha 254 counts as opaque and is stored as 255.
        dst[i] = (c >> 24) >= 0xFE ? (c | 0xFF000000u) : mglBlendPremultipliedPixel(dst[i], c);
    }
}

}  // namespace MirelGL
