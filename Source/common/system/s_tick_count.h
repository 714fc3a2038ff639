// The process-wide 64-bit millisecond counter.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

extern "C" {

// The system's 32-bit millisecond count extended to 64 bits: each call adds
// the (wrapping) difference since the previous call to a running total, under
// the system layer's global lock. The first call returns the count itself.
QGX_EXPORT uint64_t vslGetTickCount64();

}  // extern "C"
