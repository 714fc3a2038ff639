// Whole-image operations on image records and views: the equal-size copy and
// average, the format and colour-model conversion, the single-pixel colour
// model converters and the tone-table builder.
#pragma once

#include <cstdint>

#include "common/kernels/image/vsl_image.h"
#include "platform/core/qgx_export.h"

extern "C" {

// Target first; 0 success, 1 failure.
QGX_EXPORT int vslCopyImageData(const VSLImageInfo* pTarget, const VSLImageInfo* pSource);
QGX_EXPORT int vslAverageImages(const VSLImageInfo* pTarget, const VSLImageInfo* pFirst,
                                const VSLImageInfo* pSecond);
QGX_EXPORT int vslConvertImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource,
                               uint32_t nReserved);

// One 32-bit pixel converted in place; 0.
QGX_EXPORT int vslRGBToYUV(uint32_t* pPixel);
QGX_EXPORT int vslYUVToRGB(uint32_t* pPixel);
QGX_EXPORT int vslRGBToHSB(uint32_t* pPixel);
QGX_EXPORT int vslHSBToRGB(uint32_t* pPixel);

// Modes of the tone table.
enum : int32_t {
    VSL_TONE_BRIGHTNESS = 0,
    VSL_TONE_CONTRAST = 1,
    VSL_TONE_OFFSET = 2,
};
// Fills 256 bytes; 1 (table untouched) for a non-zero amount with another mode.
QGX_EXPORT int vslMakeToneTable(uint8_t* pTable, int32_t nAmount, int32_t nMode);

}  // extern "C"
