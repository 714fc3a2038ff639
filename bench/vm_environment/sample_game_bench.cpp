// The sample game (examples/sample-game/) as a whole process, headless with
// the silent sound output, through qgx-run-environment: the time from the
// program's start to the window's first picture (the runner's -v report),
// and a run of 300 frames with one click: the frame rate the game measures
// between its first and last frame, and the processor time of the whole
// process per frame. No reference program does the same work; the figures go
// to docs/speed.md.
//
//   build/release/bench/qgx_vm_environment_bench --benchmark_filter=SampleGame
//
// The argument is the renderer: /0 the software producer, /1 the OpenGL
// producer on Mesa's llvmpipe (its shader cache in the benchmark's folder, so
// only the first run of a fresh folder compiles the programs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/io/child_process.h"

namespace {

std::filesystem::path SampleGameFolder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path p = std::filesystem::temp_directory_path() / "qgx_sample_game_bench";
        std::filesystem::create_directories(p);
        return p;
    }();
    return folder;
}

// The number after `key` in `text`, or -1.
double SampleGameNumberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + key.size());
}

// One run of the game; false (with the reason in the state) when it failed.
// The renderer's name and the environment the run gets.
const char* SampleGameRenderer(int64_t nRenderer) {
    return nRenderer == 1 ? "opengl" : "software";
}

std::vector<std::string> SampleGameEnvironment() {
    const std::string folder = SampleGameFolder().string();
    return {"QGX_WINDOW_BACKEND=headless", "QGX_AUDIO_BACKEND=null",
            "XDG_DATA_HOME=" + folder,     "LIBGL_ALWAYS_SOFTWARE=1",
            "GALLIUM_DRIVER=llvmpipe",     "MESA_SHADER_CACHE_DIR=" + folder + "/mesa"};
}

bool RunSampleGame(benchmark::State& state, int nFrames, std::string* output, std::string* errors) {
    Platform::ChildProcess child;
    const std::string folder = SampleGameFolder().string();
    if (!child.StartProgram(
            {QGX_RUN_ENVIRONMENT, "-v", "--renderer", SampleGameRenderer(state.range(0)),
             "--capture", folder + "/frame.png", "--click", "255,211,0",
             QGX_SAMPLE_GAME_DIR "/game.xml", "frames=" + std::to_string(nFrames)},
            SampleGameEnvironment())) {
        state.SkipWithError("qgx-run-environment did not start");
        return false;
    }
    if (child.Wait(120000) != 0) {
        state.SkipWithError(("the game failed: " + child.Errors()).c_str());
        return false;
    }
    *output = child.Output();
    *errors = child.Errors();
    return true;
}

void BM_SampleGameToFirstPicture(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        std::string output, errors;
        if (!RunSampleGame(state, 1, &output, &errors)) {
            return;
        }
        const double ms = SampleGameNumberAfter(errors, "first picture ");
        if (ms < 0) {
            state.SkipWithError("no first-picture report");
            return;
        }
        if (state.range(0) == 1 &&
            errors.find("OpenGL window producer: llvmpipe") == std::string::npos) {
            state.SkipWithError("the OpenGL producer did not draw on llvmpipe");
            return;
        }
        total += ms;
        state.SetIterationTime(ms / 1e3);
    }
    state.counters["first_picture_ms"] =
        benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    state.SetLabel(std::string("start to the first picture, ") +
                   SampleGameRenderer(state.range(0)) + " producer");
}

void BM_SampleGameFrames(benchmark::State& state) {
    constexpr int kFrames = 300;
    double fps = 0, processor = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string output, errors;
        if (!RunSampleGame(state, kFrames, &output, &errors)) {
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const double frames = SampleGameNumberAfter(output, "speed: ");
        const double ms = SampleGameNumberAfter(output, " frames in ");
        if (frames <= 0 || ms <= 0) {
            state.SkipWithError("no speed line");
            return;
        }
        fps += frames * 1e3 / ms;
    }
    // The processor time of the whole process: one run more, as a plain
    // child whose resource use is read (RunProgram).
    const std::string folder = SampleGameFolder().string();
    std::vector<std::string> command = {"env"};
    for (const std::string& variable : SampleGameEnvironment()) {
        command.push_back(variable);
    }
    command.insert(
        command.end(),
        {QGX_RUN_ENVIRONMENT, "--renderer", SampleGameRenderer(state.range(0)), "--click",
         "255,211,0", QGX_SAMPLE_GAME_DIR "/game.xml", "frames=" + std::to_string(kFrames)});
    if (Platform::RunProgram(command, &processor) == 0) {
        state.counters["processor_ms_per_frame"] = processor * 1e3 / kFrames;
    }
    state.counters["fps"] = benchmark::Counter(fps, benchmark::Counter::kAvgIterations);
    state.SetLabel(std::string("300 frames, one click, ") + SampleGameRenderer(state.range(0)) +
                   " producer");
}

BENCHMARK(BM_SampleGameToFirstPicture)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_SampleGameFrames)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
