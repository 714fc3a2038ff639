// Applying a patch of 1 GiB (the patch program's copy: archive read through
// the resource window of a patch program made with qgx-make-patch, files
// staged beside their targets and put in place) beside cp copying the same
// files over the same kind of folder. Both write over existing files; the
// page cache is flushed (sync) before each timed run.
//
// The peak resident memory of this process is reported after the patch
// runs: the archive is streamed through 64 KiB blocks, never loaded.
//
// QGX_PATCH_BENCH_MIB sets the size (default 1024), QGX_BENCH_DIR the folder
// that holds the data (default: the temporary folder).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "patch/patch_dlg.h"
#include "platform/io/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;

int Run(const std::vector<std::string>& arguments) {
    Platform::ChildProcess child;
    if (!child.StartProgram(arguments)) {
        return -1;
    }
    const int code = child.Wait(60 * 60 * 1000);
    if (code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", arguments[0].c_str(), child.Errors().c_str());
    }
    return code;
}

// A kilobyte figure of /proc/self/status ("VmHWM", "VmRSS").
double StatusMiB(const char* pszField) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(pszField, 0) == 0) {
            return std::strtod(line.c_str() + std::strlen(pszField) + 1, nullptr) / 1024.0;
        }
    }
    return 0;
}

void WriteFile(const fs::path& path, uint64_t size, uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(kMiB / 8);
    std::mt19937_64 random(seed);
    for (uint64_t done = 0; done < size; done += kMiB) {
        for (auto& word : block) {
            word = random();
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  std::streamsize(std::min<uint64_t>(kMiB, size - done)));
    }
}

// The data, made once: the patch's files, the patch program carrying them,
// and two game folders holding files of the same names.
struct Data {
    fs::path root, source, program, gamePatch, gameCopy;
    bool ready = false;

    Data() {
        const uint64_t total = uint64_t(std::getenv("QGX_PATCH_BENCH_MIB")
                                            ? std::atoll(std::getenv("QGX_PATCH_BENCH_MIB"))
                                            : 1024) *
                               kMiB;
        const char* pszDir = std::getenv("QGX_BENCH_DIR");
        root = fs::path(pszDir != nullptr ? pszDir : fs::temp_directory_path().string()) /
               ("qgx-patch-bench-" + std::to_string(std::random_device{}()));
        source = root / "source";
        program = root / "quillmere-patch-bench";
        gamePatch = root / "game-patch";
        gameCopy = root / "game-copy";
        // Half in seven large files, half in 1 MiB files over nested folders.
        const uint64_t large = total / 2 / 7;
        for (int i = 0; i < 7; ++i) {
            WriteFile(source / ("data" + std::to_string(i) + ".bin"), large, i);
        }
        const uint64_t smallCount = total / 2 / kMiB;
        for (uint64_t i = 0; i < smallCount; ++i) {
            WriteFile(source / ("d" + std::to_string(i % 8)) / ("e" + std::to_string(i % 3)) /
                          ("f" + std::to_string(i) + ".dat"),
                      kMiB, 100 + i);
        }
        ready =
            Run({QGX_MAKE_PATCH_TOOL, QGX_PATCH_PROGRAM, source.string(), program.string()}) == 0 &&
            Run({"cp", "-R", source.string(), gamePatch.string()}) == 0 &&
            Run({"cp", "-R", source.string(), gameCopy.string()}) == 0;
    }
    ~Data() {
        std::error_code error;
        fs::remove_all(root, error);
    }
};

Data& TheData() {
    static Data data;
    return data;
}

void Sync() {
    Run({"sync"});
}

void BM_PatchApply(benchmark::State& state) {
    Data& data = TheData();
    if (!data.ready) {
        state.SkipWithError("the data could not be made");
        return;
    }
    const std::string folder = data.gamePatch.string() + "/";
    for (auto _ : state) {
        state.PauseTiming();
        Sync();
        state.ResumeTiming();
        CPatchDlg dialog;
        dialog.SetProgramFile(data.program.c_str());
        if (dialog.OpenPatchData() != 0 || dialog.ApplyDirectory(EString(folder.c_str())) != 0 ||
            dialog.GetStage().Install() != 0) {
            state.SkipWithError("the patch failed");
            return;
        }
        dialog.GetStage().Commit();
    }
    state.counters["peak_rss_MiB"] = StatusMiB("VmHWM:");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(data.program)));
}

void BM_CpSameFiles(benchmark::State& state) {
    Data& data = TheData();
    if (!data.ready) {
        state.SkipWithError("the data could not be made");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        Sync();
        state.ResumeTiming();
        if (Run({"cp", "-R", data.source.string() + "/.", data.gameCopy.string()}) != 0) {
            state.SkipWithError("cp failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(data.program)));
}

BENCHMARK(BM_PatchApply)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CpSameFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
