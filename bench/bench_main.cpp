#include <benchmark/benchmark.h>

#include "platform/core/debug_output.h"

int main(int argc, char** argv) {
    Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
