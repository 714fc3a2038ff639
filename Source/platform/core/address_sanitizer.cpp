/*
 * Passes the allocators' memory marks to AddressSanitizer when QGX_ADDRESS_SANITIZER is defined,
 * and otherwise supplies empty functions with the same signatures, so callers need no conditional
 * code.
 */
#include "platform/core/address_sanitizer.h"

#include <cstdlib>
#include <cstring>

#if defined(QGX_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace Platform {

#if defined(QGX_ADDRESS_SANITIZER)

void PoisonMemory(const void* address, size_t size) {
    if (size != 0) {
        __asan_poison_memory_region(address, size);
    }
}

void UnpoisonMemory(const void* address, size_t size) {
    if (size != 0) {
        __asan_unpoison_memory_region(address, size);
    }
}

void TouchMemory(const void* address) {
    // A read the compiler cannot drop, checked like any other.
    const volatile char* p = static_cast<const volatile char*>(address);
    static_cast<void>(*p);
}

bool EngineHeapVisibleToSanitizer() {
    // The environment is read on the first call only, so later changes have no effect and the
    // answer stays the same for the whole process.
    static const bool bVisible = [] {
        const char* mode = std::getenv("QGX_ENGINE_HEAP");
        return mode == nullptr || std::strcmp(mode, "real") != 0;
    }();
    return bVisible;
}

#else

void PoisonMemory(const void*, size_t) {}
void UnpoisonMemory(const void*, size_t) {}
void TouchMemory(const void*) {}
bool EngineHeapVisibleToSanitizer() {
    return false;
}

#endif

}  // namespace Platform
