// The processor-type word, its detection and the per-thread floating-point
// state.
#include "common/kernels/vsl_processor.h"

#include <mmintrin.h>
#include <xmmintrin.h>

#include "common/kernels/vsl_math_routines.h"
#include "common/kernels/vsl_processor_internal.h"
#include "platform/core/cpu.h"

uint32_t vslEnabledProcessorType = 0;

namespace {

constexpr uint32_t kFeatureMmx = 1u << 23;   // EDX of function 1
constexpr uint32_t kFeatureSse = 1u << 25;   // EDX
constexpr uint32_t kFeatureSse2 = 1u << 26;  // EDX
constexpr uint32_t kFeatureSse3 = 1u << 0;   // ECX

// Fills an MMX register with ones by comparing it with itself and reads its
// low 32 bits back.
bool ProveMmx() {
    __m64 value = _mm_cvtsi32_si64(0x5A5AA5A5);
    __asm__ volatile("" : "+y"(value));
    value = _mm_cmpeq_pi8(value, value);
    __asm__ volatile("" : "+y"(value));
    uint32_t nRead = static_cast<uint32_t>(_mm_cvtsi64_si32(value));
    // The word is in a general register before the MMX state is emptied:
    // without this the compiler may keep the value in an MMX register across
    // the EMMS (spilled and reloaded after it), leaving the x87 stack full, so
    // that every extended-precision operation afterwards gives NaN.
    __asm__ volatile("" : "+r"(nRead));
    _mm_empty();
    return nRead == 0xFFFFFFFFu;
}

// Runs the SSE instructions that fault where the system has not enabled SSE,
// then inserts a zero word into an all-ones MMX register with the SSE word
// insert and reads the low 32 bits back.
bool ProveSse() {
    __m128 a = _mm_setzero_ps();
    __m128 b = _mm_setzero_ps();
    __asm__ volatile("" : "+x"(a), "+x"(b));
    a = _mm_cmpeq_ps(a, a);
    a = _mm_movehl_ps(a, b);
    __asm__ volatile("" : "+x"(a));
    __m64 value = _mm_cvtsi32_si64(0);
    __asm__ volatile("" : "+y"(value));
    value = _mm_cmpeq_pi8(value, value);
    value = _mm_insert_pi16(value, 0, 0);
    __asm__ volatile("" : "+y"(value));
    uint32_t nRead = static_cast<uint32_t>(_mm_cvtsi64_si32(value));
    __asm__ volatile("" : "+r"(nRead));  // read before the EMMS, as above
    _mm_empty();
    return nRead == 0xFFFF0000u;
}

}  // namespace

uint32_t vslProcessorBitsFromFeatures(uint32_t nFeatureEdx, uint32_t nFeatureEcx, bool bMmxProved,
                                      bool bSseProved) {
    uint32_t nBits = 0;
    if ((nFeatureEdx & kFeatureMmx) != 0 && bMmxProved) {
        nBits |= VSL_PROCESSOR_MMX;
    }
    if ((nFeatureEdx & kFeatureSse) == 0 || !bSseProved) {
        return nBits;
    }
    nBits |= VSL_PROCESSOR_SSE;
    if ((nFeatureEdx & kFeatureSse2) != 0) {
        nBits |= VSL_PROCESSOR_SSE2;
        if ((nFeatureEcx & kFeatureSse3) != 0) {
            nBits |= VSL_PROCESSOR_SSE3;
        }
    }
    return nBits;
}

uint32_t vslProbeProcessorType() {
    // A processor that runs this 64-bit code is never of the 386 class and
    // always has CPUID, so the alignment-check flag need not be toggled to
    // find out (setting that flag would also make every unaligned access of a
    // signal handler that runs meanwhile fault).
    if (Platform::CpuId(0).eax < 1) {
        return 0;
    }
    // Intel, AMD and every other vendor take the same steps.
    const Platform::CpuIdResult features = Platform::CpuId(1);
    const bool bMmx = (features.edx & kFeatureMmx) != 0 && ProveMmx();
    // The proof instructions of SSE would fault where the system does not
    // save the SSE state; ask first instead of catching the fault.
    const bool bSse = (features.edx & kFeatureSse) != 0 && Platform::OsSupportsSse() && ProveSse();
    return vslProcessorBitsFromFeatures(features.edx, features.ecx, bMmx, bSse);
}

void vslDetectProcessorType(uint32_t nMask) {
    // A mask is stored as it stands, with one exception: an extension bit
    // (MMX, SSE, SSE2, SSE3) that the processor lacks is cleared, so that no
    // variant can be chosen for a missing extension. Every other bit the
    // caller passes is kept.
    constexpr uint32_t kExtensionBits =
        VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2 | VSL_PROCESSOR_SSE3;
    // The word is written once, with its final value: other threads running
    // kernels meanwhile see the old set or the new one, never a plain word in
    // between.
    const uint32_t nDetected = vslProbeProcessorType();
    vslEnabledProcessorType = nMask != 0 ? (nMask & (nDetected | ~kExtensionBits)) : nDetected;
}

namespace {

// The processor is detected and the routine tables chosen when the library is
// loaded, before any ordinary static initialiser runs (the priority puts this
// ahead of them), so that a program that calls qgxInitializeLibrary late, or
// never, runs the same routines as one that calls it first. Library set-up
// detects again; it finds the same word.
__attribute__((constructor(101))) void SelectRoutinesAtLoad() {
    vslDetectProcessorType(0);
    vslSelectMathRoutines();
}

}  // namespace

void qgxEnableProcessorType(uint32_t nMask) {
    vslDetectProcessorType(nMask);
    vslSelectMathRoutines();
}

void qgxDisableProcessorType(uint32_t nMask) {
    vslEnabledProcessorType &= ~nMask;
    vslSelectMathRoutines();
}

uint32_t qgxGetEnabledProcessorType() {
    return vslEnabledProcessorType;
}

void vslInitializeTaskFPU() {
    // x87 unit to its defaults: exceptions masked, 64-bit precision, round to
    // nearest (extended-precision kernels run on it).
    __asm__ volatile("fninit");
    // All floating point of this build runs on SSE, so its state is set on
    // every thread whatever the processor-type word says: rounding to nearest
    // and every exception masked; flush-to-zero and denormals-are-zero are
    // left as they were.
    constexpr uint32_t kRoundingControl = 0x6000;
    constexpr uint32_t kExceptionMasks = 0x1F80;
    const uint32_t nMxcsr = Platform::ReadMxcsr();
    Platform::WriteMxcsr((nMxcsr & ~kRoundingControl) | kExceptionMasks);
}
