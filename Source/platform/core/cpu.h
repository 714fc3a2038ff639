// Processor identification and the per-thread floating-point state.
#pragma once

#include <cstdint>

namespace Platform {

struct CpuIdResult {
    uint32_t eax, ebx, ecx, edx;
};

// Executes CPUID with the given function and sub-function.
CpuIdResult CpuId(uint32_t function, uint32_t subfunction = 0);

// True when the operating system saves the SSE state (always true on x86-64
// Linux; kept as a question so the detection reads like the proof it is).
bool OsSupportsSse();

// The processor state components the operating system saves on a thread
// switch (the XCR0 register: bit 1 SSE, bit 2 AVX, bits 5-7 AVX-512), or 0
// where the processor does not report them. Instructions of a wider register
// set may run only when its components are saved.
uint64_t OsSavedStateComponents();

// Vector extensions past the processor-type word's that the processor has
// and the operating system saves the registers of (read once, then kept).
struct VectorExtensions {
    bool bSsse3;
    bool bAvx2;      // with the AVX state saved
    bool bAvx512f;   // AVX-512 F, with the AVX-512 state saved
    bool bAvx512bw;  // and AVX-512 BW
};
const VectorExtensions& GetVectorExtensions();

// SSE control and status register of the calling thread.
uint32_t ReadMxcsr();
void WriteMxcsr(uint32_t value);

// Number of logical processors the process may run on.
int LogicalProcessorCount();

}  // namespace Platform
