// What the engine's own allocators tell AddressSanitizer, in a build with
// it: which bytes of the memory they manage a program may touch. In other
// builds every call does nothing.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QGX_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QGX_ADDRESS_SANITIZER)
#define QGX_ADDRESS_SANITIZER 1
#endif

namespace Platform {

#if defined(QGX_ADDRESS_SANITIZER)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Marks size bytes from address as not to be touched (a read or write there
// is reported) or as usable again.
void PoisonMemory(const void* address, size_t size);
void UnpoisonMemory(const void* address, size_t size);

// Reads one byte the way the program would: when the sanitizer knows the
// byte as freed or poisoned, it reports the read here, with what it knows
// of the memory (where it was allocated and freed).
void TouchMemory(const void* address);

// The engine heap the process uses, chosen once from QGX_ENGINE_HEAP: in a
// build with AddressSanitizer each block of the engine heap is a block of
// the C allocator, which the sanitizer watches ("visible", the default);
// QGX_ENGINE_HEAP=real keeps the heap's own segments there too. Other
// builds always use the real heap.
bool EngineHeapVisibleToSanitizer();

}  // namespace Platform
