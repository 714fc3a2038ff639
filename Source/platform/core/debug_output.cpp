/*
 * Passes diagnostic text to one process-wide sink. Formatted messages and traces both end in
 * DebugOutput, which cuts the text and calls the sink. The sink and its context are read and
 * replaced together under g_sinkMutex.
 */
#include "platform/core/debug_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Platform {

namespace {

void StderrSink(void*, const char* text) {
    fputs(text, stderr);
    fflush(stderr);
}

std::mutex g_sinkMutex;
DebugOutputSink g_sink = &StderrSink;
void* g_sinkContext = nullptr;

}  // namespace

void DebugOutput(const char* text) {
    if (text == nullptr) {
        return;
    }
    char buffer[kDebugOutputMax + 1];
    size_t n = strnlen(text, kDebugOutputMax);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    DebugOutputSink sink;
    void* context;
    {
        // The pair is copied under the lock but called outside it, so a sink may itself call
        // DebugOutput or replace the sink without deadlock. A sink just replaced can therefore
        // still receive a message already under way.
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_sink;
        context = g_sinkContext;
    }
    sink(context, buffer);
}

void DebugTrace(const char* text) {
    {
        // This scope must end before DebugOutput runs, which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        if (g_sink == &StderrSink) {
            // Read at every trace: traces are rare, and a test may set it.
            const char* wanted = std::getenv("QGX_DEBUG_TRACE");
            if (wanted == nullptr || std::strcmp(wanted, "1") != 0) {
                return;
            }
        }
    }
    DebugOutput(text);
}

void DebugOutputFormat(const char* format, ...) {
    char buffer[kDebugOutputMax + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    DebugOutput(buffer);
}

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink, void* context, void** previousContext) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    DebugOutputSink previous = g_sink;
    if (previousContext != nullptr) {
        *previousContext = g_sinkContext;
    }
    // Restoring the default also drops the caller's context, which StderrSink does not use.
    g_sink = sink != nullptr ? sink : &StderrSink;
    g_sinkContext = sink != nullptr ? context : nullptr;
    return previous;
}

void DebugOutputSilent(void*, const char*) {}

}  // namespace Platform
