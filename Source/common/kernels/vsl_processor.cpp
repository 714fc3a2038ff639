// Placeholder until detection and the fill and move variants land.
#include "common/kernels/vsl_processor.h"

#include <cstring>

uint32_t vslEnabledProcessorType = 0;

void vslDetectProcessorType(uint32_t nMask) { vslEnabledProcessorType = nMask; }
void qgxEnableProcessorType(uint32_t nMask) { vslDetectProcessorType(nMask); }
void qgxDisableProcessorType(uint32_t nMask) { vslEnabledProcessorType &= ~nMask; }
uint32_t qgxGetEnabledProcessorType() { return vslEnabledProcessorType; }
void vslInitializeTaskFPU() {}
void vslFillMemory(void* pDst, int nValue, size_t nBytes) { std::memset(pDst, nValue, nBytes); }
void vslMoveMemory(void* pDst, const void* pSrc, size_t nBytes) { std::memmove(pDst, pSrc, nBytes); }
