/*
 * Asks the processor and the system which vector instructions can be used, and wraps the MXCSR
 * register and the processor count. A vector extension past SSSE3 is reported only if CPUID lists
 * it and the XCR0 bits show that its registers are saved.
 */
#include "platform/core/cpu.h"

#include <cpuid.h>
#include <sched.h>
#include <unistd.h>
#include <xmmintrin.h>

namespace Platform {

CpuIdResult CpuId(uint32_t function, uint32_t subfunction) {
    CpuIdResult r{0, 0, 0, 0};
    __cpuid_count(function, subfunction, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

bool OsSupportsSse() {
    return true;
}

uint64_t OsSavedStateComponents() {
    constexpr uint32_t kOsXsave = 1u << 27;  // ECX of function 1
    // XGETBV raises an invalid-opcode fault unless the system has enabled XSAVE, so this bit must
    // be tested first.
    if ((CpuId(1).ecx & kOsXsave) == 0) {
        return 0;
    }
    uint32_t lo = 0;
    uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

namespace {

VectorExtensions DetectVectorExtensions() {
    VectorExtensions v{false, false, false, false};
    const CpuIdResult r1 = CpuId(1);
    v.bSsse3 = (r1.ecx & (1u << 9)) != 0;
    const bool bAvx = (r1.ecx & (1u << 28)) != 0;
    // Function 7 may be read only if function 0 reports it as supported. SSSE3 is already set and
    // survives this early return.
    if (!bAvx || CpuId(0).eax < 7) {
        return v;
    }
    const CpuIdResult r7 = CpuId(7, 0);
    const uint64_t nSaved = OsSavedStateComponents();
    // Both bits are needed: a mask of 0x07 passes, 0x03 (no AVX state) does not.
    const bool bYmmSaved = (nSaved & 0x06) == 0x06;  // SSE and AVX state
    const bool bZmmSaved = (nSaved & 0xE6) == 0xE6;  // and the AVX-512 state
    v.bAvx2 = bYmmSaved && (r7.ebx & (1u << 5)) != 0;
    v.bAvx512f = v.bAvx2 && bZmmSaved && (r7.ebx & (1u << 16)) != 0;
    v.bAvx512bw = v.bAvx512f && (r7.ebx & (1u << 30)) != 0;
    return v;
}

}  // namespace

const VectorExtensions& GetVectorExtensions() {
    static const VectorExtensions s_extensions = DetectVectorExtensions();
    return s_extensions;
}

uint32_t ReadMxcsr() {
    return _mm_getcsr();
}

void WriteMxcsr(uint32_t value) {
    _mm_setcsr(value);
}

int LogicalProcessorCount() {
    cpu_set_t set;
    // The affinity mask comes first because it can allow fewer processors than are online.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) {
            return n;
        }
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace Platform
