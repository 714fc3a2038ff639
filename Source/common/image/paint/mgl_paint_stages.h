// The stages of the software paint pipeline: each is a function on a row of
// n 32-bit ARGB pixels (byte 0 blue ... byte 3 alpha). The apply stages
// change the source row, the blend stages lay the source row over the target
// row (and test or write the depth row). Every stage has a plain form; a
// stage set of a processor set holds the same functions where no faster form
// pays, and every form gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/qgx_export.h"

namespace MirelGL {

// What the stages read while spans run; written before the first span.
struct MGLPaintStageContext {
    uint32_t nTransparency;  // 0 to 256
    float zOrder;
    uint32_t rgbColorParam;
    const uint8_t* pOpacity;       // opacity[i] = (i (256 - t)) >> 8
    const uint8_t* pTransparency;  // transparency[i] = (i t) >> 8
    const uint32_t* pPalette;      // 256 entries
};

using MGLApplyStage = void (*)(const MGLPaintStageContext& ctx, uint32_t* pSrc, size_t n);
using MGLBlendStage = void (*)(const MGLPaintStageContext& ctx, uint32_t* pDst, float* pDepth,
                               const uint32_t* pSrc, size_t n);

// Indices of the stage tables.
enum MGLPaintApplyKind : int {
    paintStageColorAdd,
    paintStageColorMul,
    paintStageAlphaMul,
    paintStageColorMask,
    paintStagePalette,
    paintStageTransparency,
    paintStageApplyCount
};
enum MGLPaintBlendKind : int {
    paintStageAdd,
    paintStageSub,
    paintStageMul,
    paintStageDiv,
    paintStageMax,
    paintStageMin,
    paintStageScreen,
    paintStageMove,
    paintStageMoveTransparent,
    paintStageMultipleByAlpha,
    paintStageDstAlphaMask,
    paintStageCopyOpaque,       // default: no alpha, t = 0
    paintStageCopyTransparent,  // default: no alpha, t > 0
    paintStageOver,             // default: alpha, t = 0
    paintStageOverTransparent,  // default: alpha, t > 0
    paintStageDepthOver,
    paintStageDepthCopy,
    paintStageBlendCount
};

// One row of a linear gradient: pixel k of the row (column x + k) lies at
// c = round(((x + k) - x0) gx + base) 65536), halves away from zero; c >> 16
// picks the stop and (c >> 8) & 0xFF weighs it against the next.
struct MGLPaintLinearRow {
    double base;  // (y - y0) gy of the row
    double gx;    // stops per column
    double x0;    // the gradient's start column
    int32_t x;    // the row's first column
    const uint32_t* pStops;
    size_t nStops;  // at least 1
};

// One row of samples of a 32-bit source, edges clamped: pixel k samples at
// (u + k dudx, v + k dvdx), 16.16.
struct MGLPaintSampleRow {
    const uint8_t* pPixels;  // pixel (0, 0)
    int64_t pitch;           // bytes per line
    int32_t width, height;   // at least 1 each
    int32_t pixelBytes;      // bytes from pixel to pixel (4 for the bilinear sampler)
    int64_t u, v, dudx, dvdx;
};

struct MGLPaintStageSet {
    const char* pName;
    MGLApplyStage apply[paintStageApplyCount];
    MGLBlendStage blend[paintStageBlendCount];
    // One colour laid over a row by the Over formula without the opaque
    // shortcut: what a solid fill with the Over blends writes.
    void (*pfnOverSolid)(uint32_t* pDst, uint32_t nSrc, size_t n);
    // The source stages of linear gradients and of bilinear and nearest
    // image paints of 32-bit sources.
    void (*pfnLinearRow)(uint32_t* pDst, const MGLPaintLinearRow& g, size_t n);
    void (*pfnBilinearRow)(uint32_t* pDst, const MGLPaintSampleRow& r, size_t n);
    void (*pfnNearestRow32)(uint32_t* pDst, const MGLPaintSampleRow& r, size_t n);
};

// The plain forms, the SSE2 set, the AVX2 set (null where the processor
// lacks AVX2), and the set in force: AVX2 where the processor has it, the
// processor-type word has SSE2 and the image functions may use 256-bit
// registers (mglSetImageWideRegisters), else SSE2 when its bit is set, else
// plain.
QGX_EXPORT const MGLPaintStageSet& mglPaintStagesPlain();
QGX_EXPORT const MGLPaintStageSet& mglPaintStagesSse2();
QGX_EXPORT const MGLPaintStageSet* mglPaintStagesAvx2();
QGX_EXPORT const MGLPaintStageSet& mglPaintStages();

// The plain forms of single pixels that the vector forms fall back on for
// the tail of a row.
QGX_EXPORT uint32_t mglPaintOverPixel(uint32_t nDst, uint32_t nSrc);

// a (256 - w) + b w, channel by channel, each product >> 8 on its own; the
// two halves never pass 255 together, so no channel carries into the next.
// Gradient stops and bilinear samples are mixed with it.
inline uint32_t mglPaintMix(uint32_t a, uint32_t b, uint32_t w) {
    // Two channels a multiplication: blue and red, then green and alpha.
    const uint32_t k = 256 - w;
    const uint32_t rb =
        (((a & 0xFF00FFu) * k) >> 8 & 0xFF00FFu) + (((b & 0xFF00FFu) * w) >> 8 & 0xFF00FFu);
    const uint32_t ag =
        (((a >> 8) & 0xFF00FFu) * k & 0xFF00FF00u) + (((b >> 8) & 0xFF00FFu) * w & 0xFF00FF00u);
    return rb | ag;
}

// The Div function's table: Q[x] = 16384 / max(1, 255 - x).
QGX_EXPORT const uint32_t* mglPaintDivTable();

}  // namespace MirelGL
