// Cosine tables, the discrete cosine transform pair of power-of-two sizes and
// block conversions between float samples and 8- or 16-bit integers. Each
// kernel has an SSE and a plain variant, chosen when it is called by the
// enabled processor type.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

extern "C" {

// Builds the process-wide cosine tables; library set-up runs it before any
// transform. Building again gives the same tables.
QGX_EXPORT void vslBuildCosineTables();

// Rounds in the current rounding mode (to nearest, ties to even, after
// vslInitializeTaskFPU).
QGX_EXPORT int32_t vslRoundFloatToInt(float value);
QGX_EXPORT int64_t vslRoundDoubleToInt64(double value);

// Rounded to nearest and clamped to -32768..32767, written every nStep samples.
QGX_EXPORT void vslFloatToInt16(int16_t* pDst, int32_t nStep, const float* pSrc, uint32_t nCount);
// Two channels rounded and clamped as by vslFloatToInt16, interleaved:
// pDst[2i] from pFirst[i], pDst[2i + 1] from pSecond[i].
QGX_EXPORT void vslFloatPairToInt16(int16_t* pDst, const float* pFirst, const float* pSecond,
                                    uint32_t nCount);
QGX_EXPORT void vslUint8ToFloat(float* pDst, const uint8_t* pSrc, uint32_t nCount);
QGX_EXPORT void vslInt8ToFloat(float* pDst, const int8_t* pSrc, uint32_t nCount);
// Rounded to nearest and clamped to 0..255 or -128..127.
QGX_EXPORT void vslFloatToUint8(uint8_t* pDst, const float* pSrc, uint32_t nCount);
QGX_EXPORT void vslFloatToInt8(int8_t* pDst, const float* pSrc, uint32_t nCount);
QGX_EXPORT void vslScaleFloats(float* pBuffer, float fFactor, uint32_t nCount);
QGX_EXPORT void vslMultiplyFloats(float* pDst, const float* pSrc, uint32_t nCount);

// Transforms of N = 2^n points, n from 2 to 12:
//   forward X(k) = c(k) sum_j x(j) cos((2j + 1) k pi / 2N), c(0) = 1/2, c(k) = 1;
//   inverse x(j) = sum_k X(k) cos((2j + 1) k pi / 2N).
// A forward transform followed by the inverse gives the input times N / 2.
// The source and the work buffer (N floats) are used as scratch space.
// Both return 1, or 0 (writing nothing) when n is outside 2..12 or the step
// is below 1.
QGX_EXPORT int32_t vslForwardDCT(float* pDst, int32_t nDstStep, float* pSrc, float* pWork,
                                 int32_t n);
QGX_EXPORT int32_t vslInverseDCT(float* pDst, float* pSrc, int32_t nSrcStep, float* pWork,
                                 int32_t n);

}  // extern "C"

// Tests and benchmarks: with false, the SSE variant's transforms keep to four
// lanes where the processor has AVX2 (they give the same bits either way).
// Returns true when the processor has AVX2.
QGX_EXPORT bool vslSetWideTransformsForTesting(bool bOn);

// Odd-angle table n (1..11): 2^n floats, entry k = cos((2k + 1) pi / (4 * 2^n)).
// Null before vslBuildCosineTables or for n outside 1..11.
const float* vslOddAngleTable(int n);
