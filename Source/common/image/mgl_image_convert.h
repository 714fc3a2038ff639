// Pixel format conversion between image buffer records: depth (8, 16, 24,
// 32 bits), colour type (RGB, BGR, gray, YUV, HSB), palette, alpha presence
// and premultiplication; and the red-blue swap in place.
#pragma once

#include <cstdint>

#include <cstddef>

#include "common/image/mgl_image_buffer.h"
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

struct MGLPixelRows;

// One row step of the converter (pDst may be pSrc).
using MGLPixelRowFn = void (*)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);

// The colour converter between two 32-bit pixel formats as up to four row
// steps: the first reads the source row, the rest work in place on what the
// first wrote. The paint engine runs it on its working rows.
struct MGLPixelRowRoute {
    MGLPixelRowFn steps[4] = {};
    int nSteps = 0;
    void Run(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels) const {
        steps[0](pDst, pSrc, nPixels);
        for (int i = 1; i < nSteps; ++i) {
            steps[i](pDst, pDst, nPixels);
        }
    }
};

// Fills the route from the row table; false (and no steps) when the two
// formats need no conversion or have none.
QGX_EXPORT bool mglPixelRowConverter(MGLPixelRowRoute* pRoute, uint32_t nDstFormat,
                                     uint32_t nSrcFormat, const MGLPixelRows& rows);
// The row unpacker of a format and depth into 32-bit pixels (null for
// 32-bit pixels or a depth outside 8 to 39 bits).
QGX_EXPORT MGLPixelRowFn mglPixelRowUnpacker(uint32_t nFormat, uint32_t nDepth, int32_t nPitchPixel,
                                             const MGLPixelRows& rows);
// The row packer of 32-bit pixels into a format and depth (null for 32 bits).
QGX_EXPORT MGLPixelRowFn mglPixelRowPacker(uint32_t nFormat, uint32_t nDepth,
                                           const MGLPixelRows& rows);

}  // namespace MirelGL
