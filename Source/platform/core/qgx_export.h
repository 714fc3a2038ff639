// The one macro that marks the library's exported interface. Everything else
// is built with hidden visibility.
#pragma once

#define QGX_EXPORT __attribute__((visibility("default")))
#define QGX_EXPORT_C extern "C" QGX_EXPORT
