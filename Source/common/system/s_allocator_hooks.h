// The allocator hooks through which every string and container of the system
// layer, and the coders of the base library, take their memory. They start
// on the base library's global heap; the system layer's heap installs itself
// into them.
#pragma once

#include <cstddef>

#include "platform/core/qgx_export.h"

extern "C" {

QGX_EXPORT extern void* (*vsl_stub_malloc)(size_t nBytes);
QGX_EXPORT extern void* (*vsl_stub_relloc)(void* pBlock, size_t nBytes);
QGX_EXPORT extern void (*vsl_stub_free)(void* pBlock);

}  // extern "C"
