// Pieces of processor detection and of fill and move that tests reach into.
#pragma once

#include <cstddef>
#include <cstdint>

// The processor-type bits for the given CPUID function 1 feature words and
// the outcome of the MMX and SSE proof instructions. SSE2 and SSE3 follow SSE
// (and SSE3 follows SSE2) as detection requires.
uint32_t vslProcessorBitsFromFeatures(uint32_t nFeatureEdx, uint32_t nFeatureEcx, bool bMmxProved,
                                      bool bSseProved);

// What the processor offers now, without touching the processor-type word.
uint32_t vslProbeProcessorType();

// Size limits of the SSE fill and move paths. From nStringThreshold bytes on
// the fast string instructions are used when the processor has them (0 turns
// them off), for moves only up to nStringMoveLimit bytes (0: no limit); from
// nStreamThreshold bytes on, stores bypass the caches.
struct VSLMemoryThresholds {
    size_t nStringThreshold;
    size_t nStreamThreshold;
    size_t nStringMoveLimit;
    // Widest registers the moves of overlapping and cached ranges use: 16
    // (or 0), 32 with AVX2, 64 with AVX-512; a width the processor lacks is
    // lowered to the widest it has.
    size_t nVectorBytes;
};
VSLMemoryThresholds vslGetMemoryThresholds();
void vslSetMemoryThresholds(const VSLMemoryThresholds& thresholds);
// The values chosen from the processor's caches at start-up.
VSLMemoryThresholds vslDefaultMemoryThresholds();
