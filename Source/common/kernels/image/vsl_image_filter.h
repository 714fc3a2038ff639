// Image filters and alpha-channel utilities beside the whole-image
// operations: difference images, the smoothing filter, tone tables per
// channel, grey, doubling and halving, alpha merging and splitting, and the
// composition of one pixel over another.
#pragma once

#include <cstdint>

#include "common/kernels/image/vsl_image.h"
#include "platform/core/qgx_export.h"

// Flags of the alpha merge and split.
enum : uint32_t {
    VSL_ALPHA_PREMULTIPLY = 0x01,  // merge: premultiply; split: undo the premultiplication
    VSL_ALPHA_INTERCEPT = 0x02,    // merge: the intercept b is given
    VSL_ALPHA_COEFFICIENT = 0x04,  // merge: the coefficient k (4.4 fixed point) is given
};

extern "C" {

// Target first; 0 success, 1 failure, 3 bad size.
QGX_EXPORT int vslApplyDifference(const VSLImageInfo* pTarget, const VSLImageInfo* pSource);
// 0x7FFFFFFF for unequal sizes or depths other than 24 and 32.
QGX_EXPORT uint32_t vslSumAbsDifference(const VSLImageInfo* pFirst, const VSLImageInfo* pSecond);
// pMask: one byte per 16 x 16 tile, zero for a tile to filter; null for all.
QGX_EXPORT void vslSmoothImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource,
                               const uint8_t* pMask);
QGX_EXPORT uint32_t vslComposePixel(uint32_t nUnder, uint32_t nOver);
QGX_EXPORT int vslApplyToneTables(const VSLImageInfo* pTarget, const VSLImageInfo* pSource,
                                  const uint8_t* pTable0, const uint8_t* pTable1,
                                  const uint8_t* pTable2, const uint8_t* pTable3);
QGX_EXPORT int vslAdjustTone(const VSLImageInfo* pTarget, const VSLImageInfo* pSource,
                             int32_t nAmount0, int32_t nAmount1, int32_t nAmount2,
                             int32_t nAmount3);
QGX_EXPORT int vslGrayscaleImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource);
QGX_EXPORT int vslDoubleImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource);
QGX_EXPORT int vslHalveImage(const VSLImageInfo* pTarget, const VSLImageInfo* pSource);
QGX_EXPORT int vslMergeAlphaChannel(VSLImageInfo* pTarget, const VSLImageInfo* pColor,
                                    const VSLImageInfo* pAlpha, uint32_t nFlags, int32_t nIntercept,
                                    int32_t nCoefficient);
QGX_EXPORT int vslSplitAlphaChannel(const VSLImageInfo* pColorTarget,
                                    const VSLImageInfo* pAlphaTarget, const VSLImageInfo* pSource,
                                    uint32_t nFlags);

}  // extern "C"
