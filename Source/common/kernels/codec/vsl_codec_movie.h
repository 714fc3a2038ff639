// Motion compensation of the older movie decoder: the row kernels that copy
// and interpolate 16 pixels of 4 bytes, the macroblock-row prediction that
// selects them, and the strip prediction that copies or averages reference
// blocks through image views for every other picture.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

// One block of 16 pixels across a macroblock row: the first pixels of its
// first and second reference blocks (null when absent) and the two half-pel
// bits of each (bit 0 horizontal, bit 1 vertical).
struct VSLMotionReference {
    const uint8_t* pFirst;
    const uint8_t* pSecond;
    uint32_t nFirstHalfPel;
    uint32_t nSecondHalfPel;
};

// A reference picture as the prediction reads it.
struct VSLMoviePicture {
    uint32_t nFormat;        // image format word of its views
    uint32_t nBitsPerPixel;  // 24 or 32
    int32_t nStride;         // bytes from one line to the next
};

// The decoder context of one macroblock row.
struct VSLMovieContext {
    int32_t nWidth;          // pixels
    int32_t nRowHeight;      // rows of this macroblock row (at most 16 are used)
    int32_t nBytesPerPixel;  // of the target: 3 or 4
    int32_t nStride;         // of the target
    uint8_t* pTarget;        // the row's first target pixel
    uint32_t nFlags;         // 0x100: half-pel bits ignored
    VSLMoviePicture first, second;
    const VSLMotionReference* pReferences;  // one entry per 16 pixels across
    // Where vslPredictMacroblocks writes the converted rows (B, G, R, alpha),
    // or null for no conversion.
    uint8_t* pOutput;
    int32_t nOutputStride;
};

// A row kernel: one row of 16 four-byte pixels from pSource (line step
// nLineStep) into pDest; returns pSource advanced by one line.
using PFN_VSL_MOTION_KERNEL = const uint8_t* (*)(const uint8_t* pSource, intptr_t nLineStep,
                                                 uint8_t* pDest);

enum : uint32_t {
    VSL_MOTION_IGNORE_HALF_PEL = 0x100,
    // With a kernel number of vslMotionBlock: the fourth byte of every pixel
    // written is then set to 255.
    VSL_MOTION_BLOCK_OPAQUE = 0x100,
};

extern "C" {

// 0-3 SSE: copy, right average, lower average, four-way average (rounded);
// 4-7 MMX: copy, right, lower, lower (halves added); 8-11: 0-3 then the
// rounded average with the destination.
QGX_EXPORT extern const PFN_VSL_MOTION_KERNEL vslMotionKernelTable[12];

// The movie frame decoder's four-way average: the rounded average of the
// rounded vertical averages of the pixel with the one below it and of its
// right neighbour with the one below that; [1] then the rounded average with
// the byte already in the destination.
QGX_EXPORT extern const PFN_VSL_MOTION_KERNEL vslMotionVerticalFirstKernels[2];

// The direct MMX kernel: (a >> 1) + (d >> 1) of a first row (64 bytes) and a
// second prediction row; returns pSecond advanced by its line step.
QGX_EXPORT const uint8_t* vslMotionAverageRows(const uint8_t* pFirst, const uint8_t* pSecond,
                                               intptr_t nSecondStep, uint8_t* pDest);

// nRows rows of one kernel, the destination advancing by nDestStride: the
// bits of calling the kernel row by row, with the form chosen once. nKernel
// 0-11 is an entry of vslMotionKernelTable, 12 and 13 those of
// vslMotionVerticalFirstKernels, either with VSL_MOTION_BLOCK_OPAQUE. Returns
// pSource advanced by nRows lines (unchanged for a kernel number above 13 or
// no rows).
QGX_EXPORT const uint8_t* vslMotionBlock(const uint8_t* pSource, intptr_t nLineStep, uint8_t* pDest,
                                         intptr_t nDestStride, int32_t nRows, uint32_t nKernel);

// Tests: the most capable form the row kernels may take, 0 plain, 1 SSE2,
// 2 AVX2 (the default); the plain form is also taken when the processor word
// lacks SSE2, AVX2 only where the processor has it. All forms give the same
// bits. Returns the most capable form the processor has (1 or 2).
QGX_EXPORT int32_t vslSetMotionKernelFormForTesting(int32_t nForm);

// Predicts the macroblock row: the kernels for 4-byte pixels, a width that is
// a multiple of 16 and MMX present, else PredictMacroblockRow; then converts
// the rows into the output when there is one. 0, or 3 for a context without
// a target or references.
QGX_EXPORT int32_t vslPredictMacroblocks(VSLMovieContext* pContext);

// The strip prediction: block by block across the row, the average of the two
// references, the copy of the one that is set, or zeros.
QGX_EXPORT void PredictMacroblockRow(VSLMovieContext* pContext);

}  // extern "C"
