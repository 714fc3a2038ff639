// The interface everything in the engine paints 2D through (the sprite tree,
// the window sprite, the VM's and the scripts' paint contexts), the record of
// one image paint and the paint flags, and the smaller vector-drawing
// interface whose default operations reduce ellipses, arcs and Bezier curves
// to thin polylines and convex polygons.
//
// Coordinates are target pixels, x to the right and y downwards; pixel
// (x, y) is the integer point (x, y), with no half-pixel offset. Colours are
// 32-bit ARGB words premultiplied by alpha; transparency runs from 0 (opaque)
// to 256 (invisible). Results: 0 success, 1 failure or nothing to do, 3 bad
// parameter.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image_buffer.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;

// Paint flags: the low 32 bits of a context's 64-bit flags, or-ed with each
// call's own flags.
enum : uint32_t {
    // Paint only where the stored depth is >= the call's z; with the default
    // blend, pixels painted with alpha >= 254 store the z.
    paintWithZOrder = 2,
    // With paintWithZOrder: test but never write the depth image. Alone it
    // does nothing.
    paintWithZOrderNoWrite = 4,
    // Bilinear sampling when an image is scaled, rotated or placed between
    // pixels.
    paintSmoothStretch = 16,
    // Nearest sampling even with paintSmoothStretch.
    paintUnsmoothStretch = 32,
    // ptPaint is 16.16 fixed point.
    paintFixedPosition = 64,
    // Limit the paint to the polygon pVertices (source coordinates).
    paintPolygonShaped = 128,
    // A renderer may defer the call (the software paint buffer ignores it).
    paintDelayable = 256,
    // A renderer may reorder the call among other such calls.
    paintOrderNoCare = 512,

    // The apply field (bits 16 to 23).
    paintMaskApply = 0xFF0000,
    paintApplyShifter = 16,
    paintApplyColorAdd = 0x800000,
    paintApplyColorMul = 0x820000,
    paintApplyAlphaMul = 0x880000,
    paintNoProductOfAlpha = 0x880000,
    paintApplyColorMask = 0x890000,

    // The function field (bits 24 to 31).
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

// Clear flags of FillClearTarget; 0 means both.
enum : uint64_t {
    clearTargetColor = 1,
    clearTargetZBuffer = 2,
};

// The cleared ("far") depth: the float whose bits are 0x7F000000.
inline constexpr uint32_t kPaintDepthFarBits = 0x7F000000u;

// Transparency: inputs above 256 count as 256.
constexpr uint32_t mglClampTransparency(uint32_t t) {
    return t > 256 ? 256 : t;
}
// Two transparencies combined: 256 - ((256 - t1)(256 - t2) >> 8).
constexpr uint32_t mglCombineTransparency(uint32_t t1, uint32_t t2) {
    t1 = mglClampTransparency(t1);
    t2 = mglClampTransparency(t2);
    return 256 - (((256 - t1) * (256 - t2)) >> 8);
}

// One image paint. The caller zero-fills it before setting fields. The
// image's pixel (sx, sy) lands at A(sx, sy) + ptPaint, then goes through the
// context's current transformation.
struct MGLPaintParam {
    uint32_t nFlags;               // or-ed with the context's flags
    MGLPoint ptPaint;              // whole pixels, or 16.16 with paintFixedPosition
    uint32_t nTransparency;        // 0 to 256
    float zOrder;                  // depth of this call (smaller is nearer)
    uint32_t rgbColorParam;        // colour of the apply stages
    const MGLAffine* pAffine;      // null: identity
    const MGLVector2D* pVertices;  // with paintPolygonShaped
    uint32_t countVertex;
};

class QGX_EXPORT MGLPaintContextInterface : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLPaintContextInterface)
public:
    MGLPaintContextInterface() = default;
    ~MGLPaintContextInterface() override = default;

    // The attached target image, or null.
    virtual MGLImageObject* GetTargetImage() = 0;
    // The attached depth image (32-bit float pixels), or null.
    virtual MGLImageObject* GetTargetZBuffer() = 0;
    // Copies the viewport; 0.
    virtual int GetViewPort(MGLRect* pViewPort) = 0;
    // Paint into pTarget (tested against pZBuffer, may be null); the
    // viewport is the whole target or its intersection with pViewPort. 3 for
    // a null target, 1 when the viewport is empty or the images cannot be
    // made ready, else 0.
    virtual int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                  const MGLRect* pViewPort) = 0;
    virtual int DetachTargetImage() = 0;
    // Composes a onto the current transformation (a applies first) and
    // combines the transparencies; an empty stack takes the pair. 0.
    virtual int AddTransformation(const MGLAffine& a, uint32_t nTransparency) = 0;
    // Replaces the current pair (creating the top on an empty stack). 0.
    virtual int SetTransformation(const MGLAffine& a, uint32_t nTransparency) = 0;
    // The current affine and 0; identity and 1 with an empty stack.
    virtual int CurrentAffine(MGLAffine* pAffine) = 0;
    // The current transparency; 0 with an empty stack.
    virtual uint32_t CurrentTransparency() = 0;
    // Pushes a copy of the top (identity and 0 on an empty stack). 0.
    virtual int PushTransformation() = 0;
    // Drops the top; 1 on an empty stack.
    virtual int PopTransformation() = 0;
    // Empties the stack. 0.
    virtual int ResetTransformation() = 0;
    virtual void SetPaintFlags(uint64_t nFlags) = 0;
    virtual uint64_t GetPaintFlags() = 0;
    // Clears the target's viewport to the colour and/or the depth image's to
    // far, as the clear flags say (0: both).
    virtual int FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) = 0;
    // The polygon (x, y), (x+w, y), (x+w, y+h), (x, y+h) under the current
    // transformation.
    virtual int FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
                              uint32_t argbColor, double z, uint32_t nFlags) = 0;
    // A convex polygon of at least 3 points, with the colour or the current
    // gradient.
    virtual int FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor,
                            double z, uint32_t nFlags) = 0;
    // Paints the source image, limited to pClip (source pixels) when given.
    virtual int DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                          const MGLRect* pClip) = 0;
    // Paints the source warped over a (widthMesh + 1) x (heightMesh + 1)
    // grid of points stored row by row; a null pSrcMesh is a regular grid
    // over the source (or its clip).
    virtual int DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                         uint32_t widthMesh, uint32_t heightMesh, const MGLPaintParam& param,
                         MGLImageObject* pSource, const MGLRect* pClip) = 0;
    // Makes what was painted visible in the images without detaching. 0.
    virtual int Flush() = 0;
    // Completes the frame's painting. 0.
    virtual int Finish() = 0;
};

// Vector drawing. An implementer supplies DrawPoints, DrawThinLines,
// FillPolygon and the three fill setters; the other shapes reduce to them.
// Angles are radians; the point at angle a of an ellipse is
// (xCenter + cos a * rWidth, yCenter + sin a * rHeight), clockwise on screen.
class QGX_EXPORT MGLDrawContextInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLDrawContextInterface)
public:
    MGLDrawContextInterface() = default;
    ~MGLDrawContextInterface() override = default;

    // One pixel at each point.
    virtual int DrawPoints(const MGLVector2D* pPoints, uint32_t nCount, uint32_t argbColor,
                           double z, uint32_t nFlags) = 0;
    // DrawThinLines over the two ends.
    virtual int DrawThinLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t argbColor,
                             double z, uint32_t nFlags);
    // A one-pixel polyline of nLines segments through nLines + 1 points.
    virtual int DrawThinLines(const MGLVector2D* pLines, uint32_t nLines, uint32_t argbColor,
                              double z, uint32_t nFlags) = 0;
    virtual int DrawEllipse(float xCenter, float yCenter, float rWidth, float rHeight,
                            uint32_t argbColor, double z, uint32_t nFlags);
    // A closed pie outline from the smaller to the larger angle.
    virtual int DrawArc(float xCenter, float yCenter, float rWidth, float rHeight, float radFirst,
                        float radEnd, uint32_t argbColor, double z, uint32_t nFlags);
    // Cubic pieces over points 0-3, 3-6, ...; 1 with fewer than 4 points.
    virtual int DrawBezier(const MGLVector2D* pPoints, uint32_t nPoints, uint32_t argbColor,
                           double z, uint32_t nFlags);
    virtual int FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
                              uint32_t argbColor, double z, uint32_t nFlags);
    virtual int FillPolygon(const MGLVector2D* pVertices, uint32_t nCount, uint32_t argbColor,
                            double z, uint32_t nFlags) = 0;
    // At most kMaxFillEllipsePoints points.
    virtual int FillEllipse(float xCenter, float yCenter, float rWidth, float rHeight,
                            uint32_t argbColor, double z, uint32_t nFlags);
    // Convex pies of at most half a turn each, one after another over the
    // whole sweep; 3 for a sweep of more than kMaxFillArcPieces half turns
    // or one that is not a number.
    virtual int FillArc(float xCenter, float yCenter, float rWidth, float rHeight, float radFirst,
                        float radEnd, uint32_t argbColor, double z, uint32_t nFlags);
    // Later fills use the call's colour.
    virtual int SetSolidFill() = 0;
    // Later fills take nCount evenly spaced stops from (x0, y0) to (x1, y1).
    virtual int SetLinearGradient(float x0, float y0, float x1, float y1, const uint32_t* pColors,
                                  uint32_t nCount) = 0;
    // Later fills take stops around the centre from the start angle on.
    virtual int SetConicGradient(float xCenter, float yCenter, float radStart,
                                 const uint32_t* pColors, uint32_t nCount) = 0;

    // The cap on the points of a filled ellipse.
    static constexpr uint32_t kMaxFillEllipsePoints = 65536;
    // The cap on the half-turn pieces of a filled arc (64 turns).
    static constexpr uint32_t kMaxFillArcPieces = 128;

    // The segment and point counts of the default shapes.
    static uint32_t EllipseSegmentCount(float rWidth, float rHeight);
    static uint32_t ArcSegmentCount(float rWidth, float rHeight, double sweep);
    static uint32_t FillEllipsePointCount(float rWidth, float rHeight);
    static uint32_t FillArcPieceCount(float rWidth, float rHeight, double sweep);
};

}  // namespace MirelGL
