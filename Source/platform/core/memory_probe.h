// Reading memory that may not be readable (diagnostics over possibly broken
// pointers: heap walks, fault reports) without faulting.
#pragma once

#include <cstddef>

namespace Platform {

// Copies up to size bytes from address into buffer. Stops at the first byte
// that cannot be read and returns the number of bytes copied (0 when the
// first byte is unreadable). Never raises a fault.
size_t ReadMemorySafely(const void* address, void* buffer, size_t size);

// True when all size bytes from address can be read.
bool IsMemoryReadable(const void* address, size_t size);

}  // namespace Platform
