// The span pipeline of the engine's SSE operation set: per span, a walker
// runs a texel stage that fills the pixel-pair buffer, an output stage that
// depth-tests and combines it with the targets, and optionally an edge stage
// that blends the two pixels just outside the span.
//
// The stages find everything they need in the engine: the views of the
// targets and textures, the perspective planes and the fog values of its
// spanSetUp block (filled by the draw set-up), and the chosen stages and the
// walker state of its sseSpan block. The walkers fill the walker state;
// stages only read it.
#pragma once

#include <cstdint>

#include "common/kernels/image/vsl_image.h"

struct VSLRenderEngine;
struct VSLSpanRecord;
struct VSLSurfaceRecord;
struct VSLPreparedPrimitive;
struct VSLPoint4;
struct VSLVertexColor;

// One record of the pixel-pair buffer: two adjacent pixels, the first at an
// even x. Texel stages write it; output, fog and edge stages read it. The
// buffer of a span starts at the pair of xs and runs through xe + 1. The
// x87 stages use the same record.
struct VSLPixelPair {
    uint8_t factor[2][4];  // B, G, R, A multipliers of the destination
    uint8_t color[2][4];   // B, G, R, A source colours
    float depth[2];        // view-space depths
};
static_assert(sizeof(VSLPixelPair) == 24, "pixel pair layout");

// Stages take the engine and return nothing; walkers return 0.
using PFN_VSL_SPAN_STAGE = void (*)(VSLRenderEngine*);
using PFN_VSL_SPAN_WALKER = int (*)(VSLRenderEngine*);

// An entry of the output-stage table: the stage and the walker count that
// goes with it (0 nothing, 1 standard, 2 no depth, 3 test without write,
// 4 far fill).
struct VSLOutputStageEntry {
    PFN_VSL_SPAN_STAGE pfnStage;
    uint32_t nWalkerCount;
};

// State of the span being drawn; valid only while a walker runs.
struct VSLSpanWalkerState {
    int32_t y;                     // current row
    int32_t nRowsLeft;             // rows after the current one
    const VSLSpanRecord* pRecord;  // the current span record
    uint8_t* pColorLine;           // row y of the colour target
    uint8_t* pDepthLine;           // row y of the depth target (or the column buffer)
    int32_t xl, xr;                // first and last pixel
    uint32_t fl, fr;               // their 16-bit fractions
    int32_t xs;                    // xl with bit 0 cleared
    int32_t xe;                    // ((xr + 1) with bit 0 cleared) + 2
    // Colours at xl in 9.7 fixed point, B, G, R stored less 8192; their
    // changes per pixel.
    int16_t c1[4], c2[4];
    int16_t g1[4], g2[4];
    int16_t leftNormal[4], rightNormal[4];  // unit length x 16384
    // U, V, Q at column 0 of row y.
    float fU, fV, fQ;
    double dU, dV, dQ;  // double-precision mode
};

// The SSE set's stage choice and walker state (the engine's sseSpan block).
// The stages' inputs (target, depth and texture views, planes, fog values,
// constant transparency and primitive flags) are the engine's spanSetUp.
struct VSLSSESpanState {
    PFN_VSL_SPAN_STAGE pfnTexelStage;
    PFN_VSL_SPAN_STAGE pfnInnerTexelStage;  // what a per-pixel lighting stage runs first
    PFN_VSL_SPAN_STAGE pfnOutputStage;
    PFN_VSL_SPAN_STAGE pfnEdgeStage;  // or null
    uint32_t nOutputIndex;            // entry of the output-stage table
    bool bDoublePrecision;            // the walker keeps U, V, Q in doubles
    // The stages are the untextured single-precision stage and the opaque
    // depth-writing output without edges: the standard walker runs the three
    // steps of a span in one pass (UntexturedOpaqueWalker), with the same
    // pixels and depths.
    bool bFusedSpans;
    const VSLSurfaceRecord* pMaterial;  // for the per-pixel lighting stages
    VSLSpanWalkerState walker;
};

namespace VSLSpanSSE {

// Walker table, indexed by the output-stage entry's count.
extern const PFN_VSL_SPAN_WALKER kWalkers[5];
// The fog walker of infinite planes.
int FogWalker(VSLRenderEngine* e);
// The standard walker of untextured opaque primitives, without the
// pixel-pair buffer: for each span the colour set-up, the untextured stage
// and the opaque output stage in one pass over the pixels the output writes.
// It writes the target and depth bits Walk 1 writes with kUntexturedStages[0]
// and kOutputStages[0] (the tests compare them); the pair buffer and the
// walker state are left as they were.
int UntexturedOpaqueWalker(VSLRenderEngine* e);

// Texel stages: table A (texture only) and table B (lit), indexed by
// (texture alpha ? 1 : 0) + (bilinear ? 2 : 0) + (wrap ? 4 : 0) +
// (second texture ? 8 : 0) + (double precision ? 16 : 0).
extern const PFN_VSL_SPAN_STAGE kTexelStagesA[32];
extern const PFN_VSL_SPAN_STAGE kTexelStagesB[32];
// Untextured stages: [0] single, [1] double precision.
extern const PFN_VSL_SPAN_STAGE kUntexturedStages[2];
// Per-pixel lighting stages (primitive flag 4).
void LightAfterTexelStage(VSLRenderEngine* e);
void LightOnTexelStage(VSLRenderEngine* e);
void CombineStage(VSLRenderEngine* e);

// Output stages with their walker counts, indexed by bit 0 alpha test
// (flag 0x200), bit 1 texture alpha (or untextured non-black colour 1),
// bit 2 constant transparency, bit 3 no depth test (0x20000), bit 4 depth
// test without write (0x40000).
extern const VSLOutputStageEntry kOutputStages[24];
// The edge stage (render flag 1, output entries 0 and 1 only).
void EdgeStage(VSLRenderEngine* e);

// Index of the texel-stage tables for a textured primitive.
uint32_t TexelStageIndex(bool bTextureAlpha, uint32_t nPrimitiveFlags, uint32_t nRenderFlags,
                         bool bSecondTexture, bool bDepthTest);

// The stage choice of the SSE set for a polygon (kind other than 10) or a
// mesh, from the engine's texture views and depth view: writes the set-up
// state's transparency and flags and the sseSpan stages and precision, and
// returns the walker count (0 draws nothing).
uint32_t ChooseStages(VSLRenderEngine* e, const VSLPreparedPrimitive* p);
// The same for an infinite plane (kind 10): the walker is the fog walker
// unless the result is 0.
uint32_t ChoosePlaneStages(VSLRenderEngine* e, const VSLPreparedPrimitive* p);

}  // namespace VSLSpanSSE
