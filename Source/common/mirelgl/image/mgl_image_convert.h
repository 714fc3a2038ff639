// Pixel format conversion between image buffer records: depth (8, 16, 24,
// 32 bits), colour type (RGB, BGR, gray, YUV, HSB), palette, alpha presence
// and premultiplication; and the red-blue swap in place.
#pragma once

#include <cstdint>

#include "common/mirelgl/image/mgl_image_buffer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Converts the clipped source rectangle (null: all) to (x, y) of the
// destination. 0 success, 1 nothing overlaps, 3 missing pixels or rows the
// route cannot read or write, or the result of mglCopyImageBuffer when the
// two formats have no route and it copies instead.
QGX_EXPORT int mglConvertImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x,
                                     int32_t y, const MGLRect* pSrcRect);
// Swaps bytes 0 and 2 of every pixel (depth 24 or more) and switches the
// colour type between RGB and BGR; 3 for another type, a smaller depth or no
// pixels.
QGX_EXPORT int mglSwapImageRedBlue(MGLImageBuffer* pBuffer);

}  // namespace MirelGL
