// The polygon rasteriser: one convex polygon in screen coordinates becomes a
// list of horizontal spans, one per pixel row, clipped to a rectangle.
#pragma once

#include <cstdint>

#include "common/kernels/image/vsl_image.h"
#include "platform/core/qgx_export.h"

// One row of a span list: the columns nLeftX..nRightX with the ends' 16-bit
// fractions. The colour and normal fields carry the interpolated values at
// both ends when the caller gave them.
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
// finite number). Colours and normals are not interpolated by this build:
// pass null for both (a non-null one gives null).
QGX_EXPORT VSLSpanList* vslRasterizePolygon(VSLSpanList* pList, const VSLIntRect* pClip,
                                            uint32_t nCount, const VSLFloatPoint* pPositions,
                                            const uint8_t* pColors, const float* pNormals);

}  // extern "C"
