// 2D drawing of the software render engine: the image-draw pipeline (one
// source image drawn into the target through fetch, apply and function
// stages, or through a whole-rectangle routine), the flat shapes (line,
// rectangle, ellipse, polygon) with their fill and frame painters, and the
// plane-gradient set-up of the 3D primitive set-up.
//
// The drawing state below is what the 2D render engine holds for these
// routines; the engine calls them with its state, and so can any caller that
// only needs 2D drawing. Every draw is two calls: a set-up that validates,
// clips and chooses the routines, then a run that may be repeated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_heap.h"
#include "common/kernels/image/vsl_image.h"
#include "common/kernels/render/vsl_rasterizer.h"
#include "platform/core/qgx_export.h"

// Draw flags (VSLDrawImageParam::nFlags and the state's draw flags).
enum : uint32_t {
    paintBlend = 0x00000001,            // combine through the source alpha
    paintMask = 0x00000002,             // 8-bit source is coverage in a two-colour gradient
    paintDepth = 0x00000004,            // a depth view is in use
    paintTransformed = 0x00000008,      // drawn through the rasteriser with the inverse affine
    paintSmoothStretch = 0x00000010,    // bilinear sampling of transformed 32-bit sources
    paintUnsmoothStretch = 0x00000020,  // never bilinear
    paintFixedPosition = 0x00000040,    // x and y are 16.16
    paintPolygon = 0x00000080,          // pVertices gives the outline

    paintMaskApply = 0x00FF0000,
    paintApplyShifter = 16,
    paintApplyColorAdd = 0x00800000,
    paintApplyColorMul = 0x00820000,
    paintApplyAlphaMul = 0x00880000,
    paintNoProductOfAlpha = 0x00880000,
    paintApplyColorMask = 0x00890000,

    paintMaskFunction = 0xFF000000,
    paintFunctionShifter = 24,
    paintFunctionAdd = 0x80000000,
    paintFunctionSub = 0x81000000,
    paintFunctionMul = 0x82000000,
    paintFunctionDiv = 0x83000000,
    paintFunctionMax = 0x84000000,
    paintFunctionMin = 0x85000000,
    paintFunctionScreen = 0x86000000,
    paintFunctionMove = 0x88000000,
    paintNoBlendAlpha = 0x88000000,
    paintMultipleByAlpha = 0x89000000,
    paintDstAlphaMask = 0x8A000000,
};

// Shape flags of the shape set-ups.
enum : uint32_t {
    VSL_SHAPE_BLEND = 0x001,   // blended with the transparency (24- and 32-bit targets)
    VSL_SHAPE_INVERT = 0x100,  // channels through the contrast tables of the colour
};

// The record of one image draw.
struct VSLDrawImageParam {
    uint32_t nFlags;
    int32_t x, y;  // 16.16 with paintFixedPosition
    const VSLImageInfo* pSource;
    const VSLIntRect* pSourceRect;  // inclusive; null for the whole source
    uint32_t rgbColor0;             // mask draws: colour at coverage 0 (B, G, R, unused)
    uint32_t rgbColor1;             // colour at coverage 255
    uint32_t nTransparency;         // 0 opaque; 256 or more draws nothing
    uint32_t zOrder;                // draw depth
    const float* pMatrix;           // m0, m1, m2, m3, or null
    uint32_t rgbColorParam;         // colour parameter of the apply modes
    int32_t countVertex;
    const VSLFloatPoint* pVertices;
};

struct VSLDraw2DState;
using PFN_VSL_DRAW_RUN = int (*)(VSLDraw2DState* pState);
// Fetch n pixels into the line buffer from a source row (untransformed) or
// from the state's texture coordinates (transformed, pRow null).
using PFN_VSL_DRAW_FETCH = void (*)(VSLDraw2DState* pState, const uint8_t* pRow, uint32_t* pLine,
                                    int n);
using PFN_VSL_DRAW_APPLY = void (*)(VSLDraw2DState* pState, uint32_t* pLine, int n);
using PFN_VSL_DRAW_FUNCTION = void (*)(VSLDraw2DState* pState, const uint32_t* pLine,
                                       uint8_t* pTarget, uint32_t* pDepth, int n);
// Shape run painter: columns left..right of a target row; false when the
// target depth is not served.
using PFN_VSL_SHAPE_PAINTER = bool (*)(VSLDraw2DState* pState, uint8_t* pRow, int32_t nLeft,
                                       int32_t nRight);

// The 2D drawing state. Zero-initialise it with vslDraw2DInitialize, give it
// a target with vslDraw2DAttachTarget, free it with vslDraw2DRelease.
struct VSLDraw2DState {
    PFN_VSL_DRAW_RUN pfnRunImageDraw;
    PFN_VSL_DRAW_RUN pfnFillShape;
    PFN_VSL_DRAW_RUN pfnFrameShape;
    PFN_VSL_DRAW_FETCH pfnFetch;
    PFN_VSL_DRAW_APPLY pfnApply;
    PFN_VSL_DRAW_FUNCTION pfnFunction;
    PFN_VSL_SHAPE_PAINTER pfnPainter;

    uint32_t nPaintFlags;  // only paintSmoothStretch and paintUnsmoothStretch
    alignas(16) uint32_t colorTable[256];
    alignas(16) uint8_t tables[3][256];  // S and F of image draws; shape tables
    VSLIntPoint origin;

    // Texture coordinates (16.16) of the current pixel and row start, steps.
    int32_t u, v, uRow, vRow;
    int32_t dudx, dvdx, dudy, dvdy;

    HVSLHEAP hHeap;  // private heap: buffers, row tables, temporary points
    bool bOwnHeap;

    VSLImageInfo* pTarget;
    VSLIntRect clip;  // inclusive, inside the target
    VSLImageInfo* pDepth;

    VSLSpanList* pSpans;  // target height records
    size_t nSpanBytes;

    uint8_t** ppSourceRows;  // row table of a transformed draw's source
    uint8_t** ppOwnedRows;   // the block it owns, or null
    uint32_t nDrawFlags;

    VSLImageInfo targetView;
    VSLImageInfo depthView;
    VSLImageInfo sourceView;

    uint32_t nTransparency;
    uint32_t nDrawDepth;
    uint32_t rgbColorParam;
    uint32_t nProcessorType;  // the processor-type word at preparation

    // Shape state.
    uint32_t nShapeColor;
    int32_t nShapeTransparency;
    uint32_t nShapeFlags;
    uint32_t shapePremultiplied[4];  // B, G, R, A

    uint32_t* pLine;  // line buffer: target width pixels, 16-byte aligned
    void* pLineBlock;

    // A 3D frame drawn band by band (the clip is one band): a turned image's
    // outline is walked over the frame's rows and only the clip's rows are
    // drawn, so every band split draws the bits of the whole frame. Set by
    // the render engine around one image draw; false elsewhere.
    bool bOutlineFrame;
    VSLIntRect outlineFrame;  // the frame's rows, across the clip's columns
};

extern "C" {

// hHeap: the owner's private heap, or null to make one for the state.
QGX_EXPORT void vslDraw2DInitialize(VSLDraw2DState* pState, HVSLHEAP hHeap);
QGX_EXPORT void vslDraw2DRelease(VSLDraw2DState* pState);
// Target, inclusive clip rectangle (any corner order, clamped into the target)
// or null, depth image of the target's size or null. 0, or 1 without a target
// or with a depth image of another size (no drawing may follow then).
QGX_EXPORT int vslDraw2DAttachTarget(VSLDraw2DState* pState, VSLImageInfo* pTarget,
                                     const VSLIntRect* pClip, VSLImageInfo* pDepth);
// Paint flags: stores and returns nFlags & 0x30.
QGX_EXPORT uint32_t vslDraw2DSetPaintFlags(VSLDraw2DState* pState, uint32_t nFlags);

// Image draws: 0 prepared (or nothing to draw), 1 no routine for the
// combination or no source, 3 a polygon draw without 3 vertices.
QGX_EXPORT int vslPrepareImageDraw(VSLDraw2DState* pState, const VSLDrawImageParam* pParam);
// -1 before any preparation, 0 after one that found nothing to draw.
QGX_EXPORT int vslRunImageDraw(VSLDraw2DState* pState);

// Shapes: each set-up returns 0; the runs return 1 before any set-up.
QGX_EXPORT int vslSetUpLine(VSLDraw2DState* pState, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                            uint32_t nColor, int32_t nTransparency, uint32_t nFlags);
QGX_EXPORT int vslSetUpRectangle(VSLDraw2DState* pState, const VSLIntRect* pRect, uint32_t nColor,
                                 int32_t nTransparency, uint32_t nFlags);
QGX_EXPORT int vslSetUpEllipse(VSLDraw2DState* pState, const VSLIntPoint* pCentre,
                               const VSLIntPoint* pRadii, uint32_t nColor, int32_t nTransparency,
                               uint32_t nFlags);
QGX_EXPORT int vslSetUpPolygon(VSLDraw2DState* pState, const VSLIntPoint* pPoints, uint32_t nCount,
                               uint32_t nColor, int32_t nTransparency, uint32_t nFlags);
QGX_EXPORT int vslFillShape(VSLDraw2DState* pState);
QGX_EXPORT int vslFrameShape(VSLDraw2DState* pState);

// Plane gradients: pAttributes = 3 vertices of 4 floats (3 used), pPoints =
// their screen positions; writes pOut[4..15]: values at (0, 0), d/dx, d/dy.
QGX_EXPORT void vslSetUpPlaneGradient(float* pOut, const float* pAttributes,
                                      const VSLFloatPoint* pPoints);

}  // extern "C"
