// The plain (x87) span fillers: texel, output and edge stages in scalar C++
// with the float precision of the x87 set, the walkers that drive them over
// a span list, the fog walker of infinite planes, the stage choice and the
// x87 polygon-list drawer of meshes.
//
// A stage takes the engine and reads everything from it: the per-span state
// below (set by the walker) and the views and planes of VSLSpanSetUpState.
// Texel stages write the engine's pixel-pair buffer; output stages read it
// and write the colour target and the depth line.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "common/kernels/render/vsl_rasterizer.h"
#include "common/kernels/render/vsl_span_sse.h"

struct VSLRenderEngine;
struct VSLPreparedPrimitive;

using PFN_VSL_X87_STAGE = void (*)(VSLRenderEngine*);

// The x87 set's stage choice and walker state.
struct alignas(16) VSLX87SpanState {
    PFN_VSL_X87_STAGE pfnTexel;
    PFN_VSL_X87_STAGE pfnOutput;
    PFN_VSL_X87_STAGE pfnEdge;  // or null
    uint8_t srcTable[256];      // S[c] = (c x (256 - t)) >> 8
    uint8_t dstTable[256];      // D[c] = (c x t) >> 8
    // Current span.
    int32_t y;
    int32_t xl, fl, xr, fr, xs, xe;
    int16_t C1[3], C2[3], G1[3], G2[3];
    uint32_t* pColorLine;
    float* pDepthLine;
    int32_t nRowsLeft;
    const VSLSpanRecord* pSpan;
    float U, V, Q;          // at column 0 of the current row
    float fDepthTolerance;  // blending depth test of the current pair
};

namespace VSLRender {

static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended format");

// Rounds to the nearest integer, ties to even (the current rounding mode),
// saturated to int32; not a number gives INT32_MIN. The values the stages
// round lie far inside 2^62, where adding 1.5 x 2^63 leaves a unit in the
// last place: the sum is the rounded value plus 0xC000000000000000, read
// from its 64-bit significand, with no library call or conversion.
inline int32_t RoundExtendedToInt(long double v) {
    if (!(v > -2147483648.0L))
        return INT32_MIN;
    if (v >= 2147483647.0L)
        return INT32_MAX;
    const long double s = v + 0x1.8p63L;
    uint64_t m;
    std::memcpy(&m, &s, 8);
    return int32_t(int64_t(m - 0xC000000000000000u));
}

// Texel stages.
void X87TexelGouraud(VSLRenderEngine* e);
void X87TexelClampLit(VSLRenderEngine* e);
void X87TexelTextureOnly(VSLRenderEngine* e);
void X87TexelClampLitAlpha(VSLRenderEngine* e);
void X87TexelWrapLit(VSLRenderEngine* e);
void X87TexelWrapLitAlpha(VSLRenderEngine* e);
void X87TexelWrapLitSecond(VSLRenderEngine* e);

// Output stages.
void X87OutputOpaque(VSLRenderEngine* e);
void X87OutputNoDepth(VSLRenderEngine* e);
void X87OutputTransparent(VSLRenderEngine* e);
void X87OutputAlphaTest(VSLRenderEngine* e);
void X87OutputAlphaTestTransparent(VSLRenderEngine* e);
void X87OutputFactorBlend(VSLRenderEngine* e);
void X87OutputFactorBlendTransparent(VSLRenderEngine* e);

// Edge stage.
void X87Edge(VSLRenderEngine* e);

// Walkers (return 0).
int X87StandardWalker(VSLRenderEngine* e);
int X87PlainWalker(VSLRenderEngine* e);
int X87KeepDepthWalker(VSLRenderEngine* e);
int X87FogWalker(VSLRenderEngine* e);

// The walker of a count: 0 and out of range draw nothing.
using PFN_VSL_WALKER = int (*)(VSLRenderEngine*);
PFN_VSL_WALKER X87WalkerOfCount(uint32_t nCount);

// Sets up the per-span state of one span record (colours, ends); the
// colour steps use m = floor(32768 / (xr - xl + 1)).
void X87SetUpSpan(VSLRenderEngine* e, const VSLSpanRecord* pSpan);

// Stage choice for a polygon or mesh: the walker count (0 to 3).
uint32_t ChooseSpanStagesX87(VSLRenderEngine* e, const VSLPreparedPrimitive* p);
// The infinite plane's own choice: false when nothing is drawn.
bool ChoosePlaneStagesX87(VSLRenderEngine* e, const VSLPreparedPrimitive* p);

}  // namespace VSLRender
