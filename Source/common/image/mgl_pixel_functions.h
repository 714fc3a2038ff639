// Pixel functions on image buffer records: fill, copy, the blends, channel
// copies, alpha products, grey, tone tables and their makers, alpha-channel
// masking, halving, quarter-turn rotation and the Gaussian blur. Two-image
// functions place a source rectangle (null: the whole source) at (x, y) of
// the destination and clip with mglClipImageBufferPair. Results: 0 success,
// 1 failure or nothing to do, 3 bad parameter.
#pragma once

#include <cstdint>

#include "common/image/mgl_image_buffer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Tone table kinds of the script's makeToneFilter.
enum : int32_t {
    toneBrightness = 0,
    toneMultiple = 1,
    toneAdditional = 2,
    toneOffsetMultiple = 3,
    toneGamma = 4,
};

QGX_EXPORT int mglFillImageBuffer(MGLImageBuffer* pBuffer, const uint32_t* pValue,
                                  const MGLRect* pRect);
QGX_EXPORT int mglCopyImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x,
                                  int32_t y, const MGLRect* pSrcRect);
QGX_EXPORT int mglBlendImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x,
                                   int32_t y, const MGLRect* pSrcRect);
QGX_EXPORT int mglAdditionalBlendImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc,
                                             int32_t x, int32_t y, const MGLRect* pSrcRect);
QGX_EXPORT int mglMultiplierBlendImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc,
                                             int32_t x, int32_t y, const MGLRect* pSrcRect);
QGX_EXPORT int mglHalfBlendImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x,
                                       int32_t y, const MGLRect* pSrcRect);
QGX_EXPORT int mglPutImageChannelTo(MGLImageBuffer* pDst, int32_t nDstChannel,
                                    const MGLImageBuffer* pSrc, int32_t nSrcChannel, int32_t x,
                                    int32_t y, const MGLRect* pSrcRect);
QGX_EXPORT int mglMultiplyImageRGBAlpha(MGLImageBuffer* pBuffer);
QGX_EXPORT int mglMakeGrayImageFromRGB(MGLImageBuffer* pBuffer);
// Tables of 256 bytes; a null table leaves its channel.
QGX_EXPORT int mglApplyToneImageFilter(MGLImageBuffer* pBuffer, const MGLRect* pRect,
                                       const uint8_t* pRed, const uint8_t* pGreen,
                                       const uint8_t* pBlue, const uint8_t* pAlpha);
// The script's defaults are coefficient 0x100 and intercept 0.
QGX_EXPORT int mglBlendWithAlphaChannel(MGLImageBuffer* pDst, const MGLImageBuffer* pAlpha,
                                        int32_t nCoefficient, int32_t nIntercept, int32_t x,
                                        int32_t y, const MGLRect* pAlphaRect);
QGX_EXPORT int mglEnlargeHalfImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc);
QGX_EXPORT int mglOrthogonalRotateImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc,
                                              int32_t nAngle);
// Horizontal pass from pSrc into pTemp, vertical pass from pTemp into pDst.
QGX_EXPORT int mglGaussianBlur(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc,
                               MGLImageBuffer* pTemp, float fSpread, int32_t nRadius);

// One premultiplied pixel over another.
QGX_EXPORT uint32_t mglBlendPremultipliedPixel(uint32_t nDst, uint32_t nSrc);

// Tone table makers: fill 256 bytes; 0, or 3 (nothing written) for a gamma
// of 0 or less.
QGX_EXPORT int mglMakeToneBrightness(uint8_t* pTable, int32_t nValue);
QGX_EXPORT int mglMakeToneMultiple(uint8_t* pTable, int32_t nValue);
QGX_EXPORT int mglMakeToneAdditional(uint8_t* pTable, int32_t nValue);
QGX_EXPORT int mglMakeToneOffsetMultiple(uint8_t* pTable, int32_t nValue);
QGX_EXPORT int mglMakeToneGamma(uint8_t* pTable, int32_t nValue);

// The blur's kernel for a spread and radius: writes radius + 1 weights (the
// centre first) and returns the radius in use, or -1 for a spread of 0 or
// less. The table must hold 127 entries.
QGX_EXPORT int32_t mglGaussianKernel(uint32_t* pWeights, float fSpread, int32_t nRadius);

// Whether the pixel functions use 256-bit registers where the processor has
// AVX2 and the processor-type word allows SSE2 (the default). Returns the
// previous setting.
QGX_EXPORT bool mglSetImageWideRegisters(bool bUse);

}  // namespace MirelGL
