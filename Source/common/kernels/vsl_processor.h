// The processor-type word, detection, the per-thread floating-point state and
// the fill and move that all engine code uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/qgx_export.h"

enum : uint32_t {
    VSL_PROCESSOR_MMX = 0x02,
    VSL_PROCESSOR_SSE = 0x08,
    VSL_PROCESSOR_SSE2 = 0x10,
    VSL_PROCESSOR_SSE3 = 0x20,
};

extern "C" {

// Enabled instruction-set extensions: detected when the library is loaded
// (and again by library set-up), so it is filled before main runs.
QGX_EXPORT extern uint32_t vslEnabledProcessorType;

// A non-zero mask replaces the word; 0 detects the processor again.
QGX_EXPORT void vslDetectProcessorType(uint32_t nMask);
QGX_EXPORT void qgxEnableProcessorType(uint32_t nMask);
QGX_EXPORT void qgxDisableProcessorType(uint32_t nMask);
QGX_EXPORT uint32_t qgxGetEnabledProcessorType();
QGX_EXPORT void vslInitializeTaskFPU();

QGX_EXPORT void vslFillMemory(void* pDst, int nValue, size_t nBytes);
QGX_EXPORT void vslMoveMemory(void* pDst, const void* pSrc, size_t nBytes);

}  // extern "C"
