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

struct MGLPaintStageSet {
    const char* pName;
    MGLApplyStage apply[paintStageApplyCount];
    MGLBlendStage blend[paintStageBlendCount];
    // One colour laid over a row by the Over formula without the opaque
    // shortcut: what a solid fill with the Over blends writes.
    void (*pfnOverSolid)(uint32_t* pDst, uint32_t nSrc, size_t n);
};

// The plain forms, the SSE2 set, and the set of the processor-type word in
// force (SSE2 when its bit is set).
QGX_EXPORT const MGLPaintStageSet& mglPaintStagesPlain();
QGX_EXPORT const MGLPaintStageSet& mglPaintStagesSse2();
QGX_EXPORT const MGLPaintStageSet& mglPaintStages();

// The plain forms of single pixels that the vector forms fall back on for
// the tail of a row.
QGX_EXPORT uint32_t mglPaintOverPixel(uint32_t nDst, uint32_t nSrc);

// The Div function's table: Q[x] = 16384 / max(1, 255 - x).
QGX_EXPORT const uint32_t* mglPaintDivTable();

}  // namespace MirelGL
