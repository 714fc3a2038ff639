// The ways CRC32Context::Update can run the register over its bytes, for the
// tests and benchmarks that compare them. Update picks the fastest one the
// processor and the system offer, once, on its first call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MirelCL {

enum class CRC32Path {
    Tables,    // eight 256-entry tables, eight bytes per step
    Clmul128,  // carry-less multiplication on 128-bit registers (PCLMULQDQ)
    Clmul256,  // on 256-bit registers (VPCLMULQDQ with AVX2)
    Clmul512,  // on 512-bit registers (VPCLMULQDQ with AVX-512)
};

// Whether the processor has the instructions of the path and the system
// saves the registers they use. Tables is always available.
bool CRC32PathAvailable(CRC32Path path);

// The path Update takes for runs long enough to fold.
CRC32Path CRC32SelectedPath();

// The register after the bytes, by the given path (the tables where the path
// is not available).
uint32_t CRC32UpdateBy(CRC32Path path, uint32_t nRegister, const void* pBytes, size_t nCount);

}  // namespace MirelCL
