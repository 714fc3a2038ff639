#include <benchmark/benchmark.h>

#include "common/base/vsl_library.h"
#include "platform/core/debug_output.h"

int main(int argc, char** argv) {
    Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // The library is set up as a program sets it up: the processor detected,
    // the routine tables chosen, the system layer's heap in the allocator
    // hooks, the calling thread a task.
    qgxInitializeLibrary();
    benchmark::RunSpecifiedBenchmarks();
    qgxCloseLibrary();
    benchmark::Shutdown();
    return 0;
}
