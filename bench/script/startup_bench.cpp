// Start-up of the script runner as a whole process: ondrel_run started on an
// empty script file and waited for, beside the Lua 5.4 interpreter started as
// `lua5.4 -e ''` and waited for, by the same means (posix_spawn with the
// standard streams on /dev/null, then wait4). The time is the wall-clock
// time of start and wait; the counter processor_ms is the processor time
// (user and system) the child spent, per run.
//
// A third row starts the runner only to print its usage, which separates
// the process and loader from the script machine's set-up.
//
//   build/release/bench/qgx_script_bench --benchmark_filter=Startup
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/io/child_process.h"

namespace {

void RunStartup(benchmark::State& state, const std::vector<std::string>& command) {
    if (Platform::RunProgram(command) != 0) {
        state.SkipWithError((command[0] + " did not run").c_str());
        return;
    }
    double processor = 0;
    for (auto _ : state) {
        double seconds = 0;
        if (Platform::RunProgram(command, &seconds) != 0) {
            state.SkipWithError((command[0] + " failed").c_str());
            return;
        }
        processor += seconds;
    }
    state.counters["processor_ms"] =
        benchmark::Counter(processor * 1e3, benchmark::Counter::kAvgIterations);
}

void BM_StartupOndrelEmptyScript(benchmark::State& state) {
    std::filesystem::path script =
        std::filesystem::temp_directory_path() / "qgx_startup_bench_empty.od";
    std::ofstream(script).close();
    RunStartup(state, {QGX_ONDREL_RUN, script.string()});
    std::filesystem::remove(script);
    state.SetLabel("ondrel_run empty.od");
}

// The runner started only to print its usage: the process, the loader and
// the program's static set-up without any script machine, the part of the
// empty script's time that is not the machine's.
void BM_StartupOndrelUsageOnly(benchmark::State& state) {
    RunStartup(state, {QGX_ONDREL_RUN, "--help"});
    state.SetLabel("ondrel_run --help");
}

void BM_StartupLuaEmptyChunk(benchmark::State& state) {
    std::string lua = Platform::FindProgram("lua5.4");
    if (lua.empty()) {
        state.SkipWithError("lua5.4 not found");
        return;
    }
    RunStartup(state, {lua, "-e", ""});
    state.SetLabel("lua5.4 -e ''");
}

BENCHMARK(BM_StartupOndrelEmptyScript)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupOndrelUsageOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupLuaEmptyChunk)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
