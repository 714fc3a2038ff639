// Dynamically allocated thread-local slots (one pointer per thread and slot).
#pragma once

#include <cstdint>

namespace Platform {

using TlsIndex = uint32_t;
constexpr TlsIndex kTlsOutOfIndexes = 0xFFFFFFFFu;

// Returns a new slot index, or kTlsOutOfIndexes when none is left.
TlsIndex TlsAlloc();
// Releases a slot; returns false for an index that is not allocated.
bool TlsFree(TlsIndex index);
// The calling thread's value of the slot (null when never set).
void* TlsGetValue(TlsIndex index);
bool TlsSetValue(TlsIndex index, void* value);

// Identifier of the calling thread (never 0).
uint32_t GetCurrentThreadId();

}  // namespace Platform
