// The PCM kernels of the older sound path: frame counts across sample rates,
// conversion between channel counts, sample widths and rates, mixing with a
// volume per channel, remixing by a change of volume, and silence. Only 1 or
// 2 channels of 8-bit (unsigned, 0x80 silence) or 16-bit (signed,
// little-endian) samples are handled. The 16-bit mixing has a plain and an
// MMX formula, chosen by the processor-type word; their lowest bits may
// differ. With SSE2 in the word, the mixing runs eight or sixteen samples at
// a time and gives the same bytes as the chosen formula.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

// The wave format record: the first six fields of the Windows wave format.
struct VSLPCMFormat {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
};
static_assert(sizeof(VSLPCMFormat) == 16, "wave format layout");

extern "C" {

// Frames at the destination rate for nCount frames at the source rate:
// nCount times the destination rate over the source rate, rounded down (the
// remainder is the product modulo the source rate) or up (the remainder is
// that modulo minus 1). Never 0 for a non-zero count; 0 for a rate of 0.
QGX_EXPORT uint64_t vslConvertSampleCount(const VSLPCMFormat* pDstFormat,
                                          const VSLPCMFormat* pSrcFormat, uint32_t nCount,
                                          int32_t bRoundDown, int64_t* pRemainder);

// Writes nDstFrames frames in the destination format from the source frames;
// the source frames needed (the destination count times the source rate over
// the destination rate, rounded up) are read up to nSrcFrames and the last
// one read is repeated beyond. 0, or 3 for an unhandled format or a null
// argument.
QGX_EXPORT int32_t vslConvertPCM(const VSLPCMFormat* pDstFormat, void* pDst,
                                 const VSLPCMFormat* pSrcFormat, const void* pSrc,
                                 uint32_t nSrcFrames, uint32_t nDstFrames);

// Adds the source into the destination with one volume per channel (the
// first only for mono); 0 or 3.
QGX_EXPORT int32_t vslMixPCM(const VSLPCMFormat* pFormat, void* pDst, const void* pSrc,
                             const float* pVolumes, uint32_t nFrames);

// Adds the source times (A - B) per channel; 0 or 3.
QGX_EXPORT int32_t vslRemixPCM(const VSLPCMFormat* pFormat, void* pDst, const void* pSrc,
                               const float* pVolumesA, const float* pVolumesB, uint32_t nFrames);

// Writes nFrames frames of silence; 0 or 3.
QGX_EXPORT int32_t vslFillSilence(const VSLPCMFormat* pFormat, void* pDst, uint32_t nFrames);

// A volume rounded to its leading one and the three bits after it, as the
// 16.16 factor the mixers use: at most 0x10000 in size, negative for a
// negative volume.
QGX_EXPORT int32_t vslVolumeFactor(float fVolume);

}  // extern "C"
