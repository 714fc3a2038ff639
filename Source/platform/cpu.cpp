/*
 * Wraps the processor's cpuid and mxcsr access, and counts processors with a floor of 1.
 */
#include "platform/cpu.h"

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

bool OsSupportsSse() { return true; }

uint32_t ReadMxcsr() { return _mm_getcsr(); }

void WriteMxcsr(uint32_t value) { _mm_setcsr(value); }

int LogicalProcessorCount() {
    // Counts the processors this thread may run on: pinned to 2 of 16, it gets 2.
    cpu_set_t set;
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
