// The polygon rasteriser: one convex polygon in screen coordinates becomes a
// list of horizontal spans, one per pixel row, clipped to a rectangle.
#pragma once

#include <cstdint>

#include "common/kernels/image/vsl_image.h"
#include "platform/core/qgx_export.h"

// One row of a span list: the columns nLeftX..nRightX with the ends' 16-bit
// fractions. The colour fields carry the interpolated colours at both ends
// (zeros without colours); the normal fields the unit normals x 16384 when
// normals were given to the SSE variant (the rows of a flat top or a single
// row always write them, zeros without normals), else they keep what they
// held.
struct VSLSpanRecord {
    int32_t nLeftX;
    uint32_t nLeftFraction;
    int32_t nRightX;
    uint32_t nRightFraction;
    uint8_t leftColors[8];
    uint8_t rightColors[8];
    int16_t leftNormal[4];
    int16_t rightNormal[4];
};
static_assert(sizeof(VSLSpanRecord) == 48, "span record layout");

// A span list: 8 + 48 x (clip rows) bytes supplied by the caller.
struct VSLSpanList {
    int32_t nFirstRow;
    int32_t nLastRow;  // inclusive
    VSLSpanRecord records[1];
};

// Bytes a span list needs for nRows rows.
inline constexpr uint64_t vslSpanListBytes(uint64_t nRows) {
    return 8 + 48 * nRows;
}

extern "C" {

// The span list, or null when no row is produced or an argument is missing
// (null list or rectangle, fewer than 3 vertices, a position that is not a
// finite number, a rectangle reaching beyond -32768..32767). Colours are 8
// bytes per vertex (two 4-byte colours), normals 4 floats per vertex; either
// may be null. The SSE variant runs when the processor-type word has the SSE
// bit, the plain one otherwise: the plain variant interpolates only channels
// 0-2 of each colour (bytes 3 and 7 of its records are 0), ignores normals
// and produces nothing for a polygon that crosses no row line.
QGX_EXPORT VSLSpanList* vslRasterizePolygon(VSLSpanList* pList, const VSLIntRect* pClip,
                                            uint32_t nCount, const VSLFloatPoint* pPositions,
                                            const uint8_t* pColors, const float* pNormals);

// The two variants, whatever the processor-type word says.
QGX_EXPORT VSLSpanList* vslRasterizePolygonX87(VSLSpanList* pList, const VSLIntRect* pClip,
                                               uint32_t nCount, const VSLFloatPoint* pPositions,
                                               const uint8_t* pColors, const float* pNormals);
QGX_EXPORT VSLSpanList* vslRasterizePolygonSSE(VSLSpanList* pList, const VSLIntRect* pClip,
                                               uint32_t nCount, const VSLFloatPoint* pPositions,
                                               const uint8_t* pColors, const float* pNormals);

// One band of rows of the list the call without a band gives: the polygon
// is clipped to pClip and walked as a whole, and only the rows nBandTop to
// nBandBottom (within the clip) are recorded, bit for bit as the whole list
// has them. So renderers that split a target into bands draw every band as
// drawing the whole target would. *pFrameFirstRow, when given, gets the first
// row of the whole list (where interpolation along the rows starts) whenever
// the result is not null. bSSE chooses the variant.
QGX_EXPORT VSLSpanList* vslRasterizePolygonBand(VSLSpanList* pList, const VSLIntRect* pClip,
                                                int32_t nBandTop, int32_t nBandBottom,
                                                int32_t* pFrameFirstRow, bool bSSE, uint32_t nCount,
                                                const VSLFloatPoint* pPositions,
                                                const uint8_t* pColors, const float* pNormals);

}  // extern "C"
