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
    if ((CpuId(1).ecx & kOsXsave) == 0) {
        return 0;
    }
    uint32_t lo = 0;
    uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

uint32_t ReadMxcsr() {
    return _mm_getcsr();
}

void WriteMxcsr(uint32_t value) {
    _mm_setcsr(value);
}

int LogicalProcessorCount() {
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
