// The debugger channel: diagnostics of the library go through one replaceable
// sink. By default it writes to stderr; tests install a capture.
//
// Traces (DebugTrace) are the channel's running commentary rather than
// diagnostics ("new StockThread"): an installed sink gets them like any other
// text, the default stderr sink only when QGX_DEBUG_TRACE=1 is set, so that
// a program that does nothing wrong prints nothing.
#pragma once

#include <cstddef>

namespace Platform {

// Longest message passed to the sink; longer ones are cut.
constexpr size_t kDebugOutputMax = 4095;

using DebugOutputSink = void (*)(void* context, const char* text);

// Sends a zero-terminated text to the sink (cut at kDebugOutputMax bytes).
void DebugOutput(const char* text);
// A trace: to an installed sink, or to stderr with QGX_DEBUG_TRACE=1.
void DebugTrace(const char* text);
// printf-style form of DebugOutput.
void DebugOutputFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs a sink; null restores stderr. Returns the previous sink and context.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink, void* context,
                                   void** previousContext = nullptr);

// A sink that discards everything.
void DebugOutputSilent(void* context, const char* text);

}  // namespace Platform
