// The native code compiler's driver: the module's compile operation.
//
// vcsJitInstall registers CompileModule with the VM's module object, so that
// ExecutableModule::CompileNative reaches it (the VM never depends on this
// library). CompileModule compiles every function record flagged 0x20 that
// has code into one code region of the module (a main and a cold code
// buffer), finalizes the pages read-execute and only then patches the VM
// code: each patched instruction's opcode becomes FF and the entry table
// (extra buffer 0 of the code image) receives the 32-bit offset of its
// entry stub from the region's base. Extra buffer 1 keeps the unpatched
// code, from which a second compilation starts again.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace VCSMirel2 {
class ExecutableModule;
}

namespace VCSMirel2JIT {

// Processor feature bit that selects SSE2 code.
constexpr uint32_t FEATURE_SSE2 = 0x10;

// nSkipBoundaryChecks: non-zero for a trusted module whose general memory
// accesses need no range checks (frame, stack and return stay checked).
// nFeatures: the host's mask of allowed processor features (low 32 bits).
// 0 on success; 1 when nothing could be compiled (the module is unchanged).
QGX_EXPORT int CompileModule(VCSMirel2::ExecutableModule* pModule, int nSkipBoundaryChecks,
                             uint64_t nFeatures);
// Frees what a compilation left in one of the module's native code slots.
QGX_EXPORT void ReleaseModuleCode(void* pNativeCode);

// Test hook: the processor features the driver sees (all ones: the real
// ones).
QGX_EXPORT void SetCpuFeatureMask(uint64_t nMask);

}  // namespace VCSMirel2JIT

// Registers the compiler with the VM's module object.
QGX_EXPORT void vcsJitInstall();
