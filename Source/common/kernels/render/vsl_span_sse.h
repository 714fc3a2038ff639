// The span pipeline of the engine's SSE operation set: per span, a walker
// runs a texel stage that fills the pixel-pair buffer, an output stage that
// depth-tests and combines it with the targets, and optionally an edge stage
// that blends the two pixels just outside the span.
//
// The stages find everything they need in the engine's span state (the
// VSLSpanState block of VSLRenderEngine): views of the targets and textures,
// the perspective planes, the fog values, the chosen stages and the walker
// state of the current span. The set-up code fills the inputs; the walkers
// fill the walker state; stages only read it.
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
// buffer of a span starts at the pair of xs and runs through xe + 1.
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

// How the texel stages address a texture: the whole texture and its
// addressing words. An absent texture has a null row table.
struct VSLSpanTexture {
    VSLImageInfo view;  // view of the whole texture
    uint8_t** ppRows;   // row-pointer table (null: absent)
    uint8_t* pPixels;   // row 0
    int32_t nStride;    // bytes per line (fits a signed 16-bit word)
    int32_t nWidth;     // clamp limit is nWidth - 1
    int32_t nHeight;    // clamp limit is nHeight - 1
    uint16_t nUMask;    // wrap masks (the width and height masks)
    uint16_t nVMask;
    bool bAlpha;  // the format word has formatFlagAlpha
};

// The perspective planes as the stages read them: U, V and Q at column 0 of
// the span list's first row and their steps per column and per row (dQ/dx
// and dQ/dy are N.x and N.y), the depth scale Sz (depth = Sz / Q) and the
// texture scale St (u = St U / Q, v = St V / Q).
struct VSLSpanPlanes {
    float fU0, fV0, fQ0;
    float fdUdx, fdVdx, fdQdx;
    float fdUdy, fdVdy, fdQdy;
    float fSz, fSt;
};

// The same planes in double precision (render flag 0x100).
struct VSLSpanPlanesDouble {
    double dU0, dV0, dQ0;
    double ddUdx, ddVdx, ddQdx;
    double ddUdy, ddVdy, ddQdy;
    double dSz, dSt;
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

// The engine's span state (one block of VSLRenderEngine).
struct VSLSpanState {
    // Targets: 32-bit BGRA colours and 32-bit float depths. Without a depth
    // image the depth view's pixels are the column buffer and its stride 0.
    VSLImageInfo targetView;
    VSLImageInfo depthView;
    VSLSpanTexture texture;
    VSLSpanTexture texture2;  // second texture; absent: ppRows null
    // The second-texture weight K2 (0..256) is the engine's
    // nSecondTextureWeight.
    float fFogFactor;      // F x 256; 0 no fog
    uint16_t fogColor[4];  // B, G, R, 0
    VSLSpanPlanes planes;
    VSLSpanPlanesDouble planesDouble;
    bool bDoublePrecision;  // the walker keeps U, V, Q in doubles
    // Chosen by the stage selection.
    uint32_t nTransparency;    // constant transparency T, 0..255
    uint32_t nPrimitiveFlags;  // effective flags (+ 0x20000 without depth)
    PFN_VSL_SPAN_STAGE pfnTexelStage;
    PFN_VSL_SPAN_STAGE pfnInnerTexelStage;  // what a per-pixel lighting stage runs first
    PFN_VSL_SPAN_STAGE pfnOutputStage;
    PFN_VSL_SPAN_STAGE pfnEdgeStage;  // or null
    // Inputs of the per-pixel lighting stages.
    const VSLSurfaceRecord* pMaterial;
    alignas(16) float faceVector[4];
    const void* pPrimitiveRecord;
    uint32_t nPolygonCounter;
    VSLSpanWalkerState walker;
};

namespace VSLSpanSSE {

// Walker table, indexed by the output-stage entry's count.
extern const PFN_VSL_SPAN_WALKER kWalkers[5];
// The fog walker of infinite planes.
int FogWalker(VSLRenderEngine* e);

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
// mesh, from the span state's texture views and depth view: writes the
// span state's transparency, flags, texel, output and edge stages and
// double-precision mode, and returns the walker count (0 draws nothing).
uint32_t ChooseStages(VSLRenderEngine* e, const VSLPreparedPrimitive* p);
// The same for an infinite plane (kind 10): the walker is the fog walker
// unless the result is 0.
uint32_t ChoosePlaneStages(VSLRenderEngine* e, const VSLPreparedPrimitive* p);

// Fills a span texture from an owned 32-bit record (null: absent).
void SetSpanTexture(VSLSpanTexture* pOut, const VSLImageInfo* pTexture);

}  // namespace VSLSpanSSE
