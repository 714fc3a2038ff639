// Memory diagnostics: reading memory that may not be readable (heap walks,
// fault reports) without faulting, and telling the leak checker of sanitizer
// builds about memory it does not watch.
#pragma once

#include <cstddef>

namespace Platform {

// Copies up to size bytes from address into buffer. Stops at the first byte
// that cannot be read and returns the number of bytes copied (0 when the
// first byte is unreadable). Never raises a fault.
size_t ReadMemorySafely(const void* address, void* buffer, size_t size);

// True when all size bytes from address can be read.
bool IsMemoryReadable(const void* address, size_t size);

// In builds with the leak checker: the range (pages of the library's own
// heaps) is searched for pointers to C++-allocated memory like the globals
// are. Remove takes exactly a range that was added. No effect in other builds.
void AddLeakCheckRoot(const void* address, size_t size);
void RemoveLeakCheckRoot(const void* address, size_t size);

}  // namespace Platform
