// The row routines under the pixel functions and the format converter, one
// table per processor set: the plain form, the SSE2 form and the AVX2 form
// give the same bytes. The table in force follows the processor-type word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace MirelGL {

struct MGLPixelRows {
    const char* pName;
    void (*pfnFill32)(uint8_t* pRow, size_t nPixels, uint32_t nValue);
    void (*pfnFill16)(uint8_t* pRow, size_t nPixels, uint16_t nValue);
    // Bytes 0, 1 and 2 of nValue, pixel after pixel.
    void (*pfnFill24)(uint8_t* pRow, size_t nPixels, uint32_t nValue);
    // Two-row operations on 32-bit pixels: pDst op= pSrc.
    void (*pfnBlend)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnAdd)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnMultiply)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnHalf)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    // Channel copy: byte nDstChannel of each destination pixel (nDstStep
    // bytes apart) from byte nSrcChannel of each source pixel.
    void (*pfnPutChannel)(uint8_t* pDst, size_t nDstStep, size_t nDstChannel, const uint8_t* pSrc,
                          size_t nSrcStep, size_t nSrcChannel, size_t nPixels);
    // Quarter turns of 32-bit pixels: destination pixel (x, y) of nWidth x
    // nHeight from pSrc + x * nStepX + y * nStepY.
    void (*pfnTurn32)(uint8_t* pDst, ptrdiff_t nDstPitch, const uint8_t* pSrc, ptrdiff_t nStepX,
                      ptrdiff_t nStepY, size_t nWidth, size_t nHeight);
    // Tone tables on 32-bit pixels in place: a pixel becomes the union of
    // pTables[256 c + byte c] over its bytes c, each entry holding its value
    // in byte c. Null in the plain table, whose form is the renderer's
    // per-channel lookup.
    void (*pfnTone32)(uint8_t* pRow, size_t nPixels, const uint32_t* pTables);
    // In place on 32-bit pixels.
    void (*pfnMultiplyAlpha)(uint8_t* pRow, size_t nPixels);
    void (*pfnGray)(uint8_t* pRow, size_t nPixels);
    // Destination row, alpha bytes, coefficient (already limited), intercept.
    void (*pfnAlphaMask)(uint8_t* pDst, const uint8_t* pAlpha, size_t nPixels, int64_t nCoefficient,
                         int64_t nIntercept);
    // Full 2 x 2 blocks of two source rows into nPixels destination pixels.
    void (*pfnHalve32)(uint8_t* pDst, const uint8_t* pTop, const uint8_t* pBottom, size_t nPixels);
    void (*pfnHalve8)(uint8_t* pDst, const uint8_t* pTop, const uint8_t* pBottom, size_t nPixels);
    // Blur: pAcc[i] += (pSrc[i] * k) >> 8 over nBytes bytes; then each
    // accumulated byte limited to 255.
    void (*pfnBlurAccumulate)(uint16_t* pAcc, const uint8_t* pSrc, size_t nBytes, uint32_t k);
    void (*pfnBlurPack)(uint8_t* pDst, const uint16_t* pAcc, size_t nBytes);
    // Colour converters on 32-bit pixels (pDst may be pSrc).
    void (*pfnPremultiply)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnUnpremultiply)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnSwapRedBlue)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnSwapRedBlueOpaque)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnOpaque)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnGrayToRgb)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnRgbToGray)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnRgbToYuv)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnYuvToRgb)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnRgbToHsb)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnHsbToRgb)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    // Unpackers and packers between 32-bit pixels and 8, 16 and 24 bits.
    void (*pfnUnpack8)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnUnpack565)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnUnpack4444)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnUnpack24)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    // 4:2:2 rows (two pixels in four bytes: Y0 U Y1 V, Y0 V Y1 U, U Y0 V Y1)
    // to 32-bit YUV pixels; a lone last pixel has neutral chroma for what its
    // pair lacks.
    void (*pfnUnpackYuyv)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnUnpackYvyu)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnUnpackUyvy)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    // The palette step: each 32-bit pixel becomes the entry its byte 0
    // names; the second form reads 8-bit indices.
    void (*pfnApplyPalette)(uint8_t* pRow, size_t nPixels, const uint32_t* pPalette);
    void (*pfnUnpackPalette8)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels,
                              const uint32_t* pPalette);
    void (*pfnPack8)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnPack565)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnPack4444)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnPack24)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    // 4:2:2 rows straight to 32-bit RGB pixels: the unpacker of the same
    // layout, then pfnYuvToRgb, in one pass.
    void (*pfnYuyvToRgb)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnYvyuToRgb)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
    void (*pfnUyvyToRgb)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);
};

struct MGLImageBuffer;

// When the rows of pSrcView share memory with those of the destination view,
// copies them into pStore and points pSrcView there, so that an operation
// reads the source as it was before it writes; true when it did.
bool mglDetachOverlappingSource(MGLImageBuffer* pSrcView, const MGLImageBuffer& dstView,
                                std::vector<uint8_t>* pStore);

// The table of the processor set in force.
const MGLPixelRows& mglPixelRows();
// The tables themselves, for tests: plain, SSE2, AVX2 (null when the
// processor lacks it).
const MGLPixelRows& mglPixelRowsPlain();
const MGLPixelRows& mglPixelRowsSse2();
const MGLPixelRows* mglPixelRowsAvx2();

}  // namespace MirelGL
