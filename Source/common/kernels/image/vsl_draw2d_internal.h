// Pieces of the 2D drawing that the image-draw and shape files share and that
// tests reach into: constant tables, the stage routines of each processor set
// and the table builders.
#pragma once

#include <cstdint>

#include "common/kernels/image/vsl_draw2d.h"

namespace VSLDraw2D {

// The 5-to-8-bit expansion of 16-bit sources and the divide table of the
// Div function mode.
extern const uint8_t g_Expand5To8[32];
extern const uint32_t (&g_DivideTable)[256];

inline uint8_t Saturate(int32_t n) {
    return uint8_t(n < 0 ? 0 : (n > 255 ? 255 : n));
}
inline uint32_t Byte(uint32_t p, int k) {
    return (p >> (8 * k)) & 0xFF;
}
inline uint32_t Pack(uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
    return b | (g << 8) | (r << 16) | (a << 24);
}

// Which implementation of a stage the choice installs.
enum class Variant { Plain, Mmx, Sse };

// S[x] = (x * (256 - t)) >> 8 and F[x] = (x * t) >> 8 into the state's
// first two tables.
void BuildScaleTables(VSLDraw2DState* pState, uint32_t t);
// The mask colour table from the two colours and t; bSse picks the formula
// of the SSE set.
void BuildMaskTable(uint32_t* pTable, uint32_t c0, uint32_t c1, uint32_t t, bool bSse);

// Apply kernels by index (0 ColorAdd, 2 ColorMul, 8 AlphaMul, 9 ColorMask)
// for the plain or MMX set; null for an index without a kernel.
PFN_VSL_DRAW_APPLY ApplyKernel(uint32_t nIndex, bool bMmx);
// Transparency scaling of the line: toward black, or toward white.
void ApplyScale(VSLDraw2DState* pState, uint32_t* pLine, int n);
void ApplyScaleToWhite(VSLDraw2DState* pState, uint32_t* pLine, int n);

// Default writes. Every processor set gives equal results for these; the
// variant chooses the implementation.
PFN_VSL_DRAW_FUNCTION BlendFunction32(Variant v);
PFN_VSL_DRAW_FUNCTION CopyFunction32(Variant v);
PFN_VSL_DRAW_FUNCTION ScaledBlendFunction32(Variant v);
// Function modes 0-10 for 32-bit (bMmx: the MMX set) and 8-bit targets; null
// where the mode has no routine.
PFN_VSL_DRAW_FUNCTION FunctionMode32(uint32_t nIndex, bool bMmx);
PFN_VSL_DRAW_FUNCTION FunctionMode8(uint32_t nIndex);

// Plain implementations that the SIMD ones fall back to for short tails.
void BlendPlain32(VSLDraw2DState* pState, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                  int n);
void AddPlain32(VSLDraw2DState* pState, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                int n);
void ScaledBlendPlain32(VSLDraw2DState* pState, const uint32_t* pLine, uint8_t* pTarget,
                        uint32_t* pDepth, int n);
void FetchBilinearPlain32(VSLDraw2DState* pState, const uint8_t* pRow, uint32_t* pLine, int n);
void FetchNearestPlain32(VSLDraw2DState* pState, const uint8_t* pRow, uint32_t* pLine, int n);

// SIMD implementations (SSE2 instructions; they give the MMX or SSE set's
// results).
void BlendSimd32(VSLDraw2DState* pState, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                 int n);
void AddSimd32(VSLDraw2DState* pState, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
               int n);
void ScaledBlendSimd32(VSLDraw2DState* pState, const uint32_t* pLine, uint8_t* pTarget,
                       uint32_t* pDepth, int n);
void CopySimd32(VSLDraw2DState* pState, const uint32_t* pLine, uint8_t* pTarget, uint32_t* pDepth,
                int n);
void FetchBilinearSimd32(VSLDraw2DState* pState, const uint8_t* pRow, uint32_t* pLine, int n);
void FetchNearestSimd32(VSLDraw2DState* pState, const uint8_t* pRow, uint32_t* pLine, int n);

// Orders the stores that bypass the cache before later ones.
void StoreFence();

// Whole-rectangle routines for untransformed 8-bit palette sources.
int RunPaletteCopy8(VSLDraw2DState* pState);
int RunPaletteExpand(VSLDraw2DState* pState);
int RunPaletteFade(VSLDraw2DState* pState);

// Trivial run routines: nothing prepared (-1), nothing to draw (0).
int RunNotPrepared(VSLDraw2DState* pState);
int RunNothing(VSLDraw2DState* pState);

// Allocation from the state's private heap (16-byte aligned blocks).
void* Allocate(VSLDraw2DState* pState, size_t nBytes);
void Free(VSLDraw2DState* pState, void* pBlock);

}  // namespace VSLDraw2D
