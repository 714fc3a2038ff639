// Start-up of an application through the environment VM as a whole process:
// qgx-run-environment on an environment file that mounts one archive holding
// a 1 MiB main module whose main returns at once, beside the Lua 5.4
// interpreter running a precompiled chunk (luac5.4 output) of the same size
// whose body returns at once. Both are started and waited for alike
// (posix_spawn with the standard streams on /dev/null, then wait4), from a
// cold process each time; the file cache is warm on both sides. The time is
// the wall-clock time of start and wait; processor_ms is the processor time
// (user and system) the child spent, per run.
//
//   build/release/bench/qgx_vm_environment_bench --benchmark_filter=Startup
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/vm_environment/env_vm_test_support.h"
#include "platform/io/child_process.h"

namespace {

constexpr uint64_t kChunkBytes = 1u << 20;

std::filesystem::path Folder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path p =
            std::filesystem::temp_directory_path() / "qgx_environment_startup_bench";
        std::filesystem::create_directories(p);
        return p;
    }();
    return folder;
}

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

// The environment file and its archive with the 1 MiB module.
std::string MakeApplication(uint64_t& nModuleBytes) {
    EnvVmTest::ModuleShape shape;
    shape.bOutput = false;
    const size_t nBase = EnvVmTest::BuildModule(shape).size();
    shape.nPadding = uint32_t(kChunkBytes - nBase);
    const EnvVmTest::Bytes module = EnvVmTest::BuildModule(shape);
    nModuleBytes = module.size();
    const std::string archive = (Folder() / "app.orvix").string();
    if (!EnvVmTest::WriteArchive(archive, {{"main.mx", module}})) {
        return std::string();
    }
    const std::string environment = (Folder() / "app.xml").string();
    EnvVmTest::WriteText(environment, "<script src='main.mx'><save_dir path='" +
                                          (Folder() / "save").string() +
                                          "'/><archive id='app' path='" + archive + "'/></script>");
    return environment;
}

// A Lua chunk whose body returns at once: n small functions inside one
// function that is never called, so loading the chunk reads them all and
// running it runs none (as the module's padding is read and never run).
void WriteLuaSource(const std::string& path, uint64_t nFunctions) {
    std::ofstream out(path);
    out << "local t = {}\nlocal function never()\n";
    for (uint64_t i = 0; i < nFunctions; ++i) {
        out << "  t[" << i << "] = function(a, b) return a * " << i << " + b - " << (i ^ 77)
            << " end\n";
    }
    out << "end\nreturn 0\n";
}

// luac5.4 output of about 1 MiB; empty when luac5.4 is missing.
std::string MakeLuaChunk(uint64_t& nChunkBytes) {
    const std::string luac = Platform::FindProgram("luac5.4");
    if (luac.empty()) {
        return std::string();
    }
    const std::string source = (Folder() / "chunk.lua").string();
    const std::string chunk = (Folder() / "chunk.luac").string();
    uint64_t nFunctions = 4096;
    for (int attempt = 0; attempt < 4; ++attempt) {
        WriteLuaSource(source, nFunctions);
        if (Platform::RunProgram({luac, "-o", chunk, source}) != 0) {
            return std::string();
        }
        nChunkBytes = std::filesystem::file_size(chunk);
        if (nChunkBytes >= kChunkBytes && nChunkBytes < kChunkBytes + kChunkBytes / 16) {
            break;
        }
        nFunctions = nFunctions * kChunkBytes / nChunkBytes + 1;
    }
    return chunk;
}

void BM_StartupEnvironmentVM(benchmark::State& state) {
    uint64_t nBytes = 0;
    const std::string environment = MakeApplication(nBytes);
    if (environment.empty()) {
        state.SkipWithError("cannot write the application");
        return;
    }
    RunStartup(state, {QGX_RUN_ENVIRONMENT, environment});
    state.counters["chunk_bytes"] = double(nBytes);
    state.SetLabel("qgx-run-environment app.xml (archive, 1 MiB module)");
}

void BM_StartupLuaPrecompiledChunk(benchmark::State& state) {
    const std::string lua = Platform::FindProgram("lua5.4");
    uint64_t nBytes = 0;
    const std::string chunk = MakeLuaChunk(nBytes);
    if (lua.empty() || chunk.empty()) {
        state.SkipWithError("lua5.4 or luac5.4 not found");
        return;
    }
    RunStartup(state, {lua, chunk});
    state.counters["chunk_bytes"] = double(nBytes);
    state.SetLabel("lua5.4 chunk.luac (1 MiB)");
}

BENCHMARK(BM_StartupEnvironmentVM)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupLuaPrecompiledChunk)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
