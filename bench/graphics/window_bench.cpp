// Calls across threads to a window's UI thread beside SDL2's event queue
// doing the same between two threads, in the same run: round trips (post,
// run on the other thread, wait for the answer) and one-way throughput
// (posts taken by the other thread). Also the jitter of frame pacing at 60
// frames per second over 10 seconds while other threads load the machine.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/graphics/window/mgl_generic_window.h"
#include "platform/ui/window_service.h"

namespace {

using namespace MirelGL;

class BenchWindow : public MGLGenericWindow {
public:
    int Nop(void*) { return 0; }
};

// One headless window for the whole run, on its own UI thread.
BenchWindow& Window() {
    static BenchWindow* window = [] {
        setenv("QGX_WINDOW_BACKEND", "headless", 1);
        auto* w = new BenchWindow;
        w->CreateDisplay(u"bench", 0, 64, 64, 0, 0);
        return w;
    }();
    return *window;
}

void BM_CallMethodOnUIThread(benchmark::State& state) {
    BenchWindow& window = Window();
    for (auto _ : state) {
        int result = window.CallMethodOnUIThread(
            static_cast<MGLGenericWindow::PFN_UI_METHOD>(&BenchWindow::Nop), nullptr);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallMethodOnUIThread)->UseRealTime();

class CountProcedure : public SSystem::SProcedure {
public:
    uint32_t Run() override {
        if (count.fetch_add(1) + 1 == target.load()) {
            done.SetSignal();
        }
        return 0;
    }
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> target{0};
    SSystem::SSignalEvent done;
};

constexpr int kBatch = 1000;

void BM_PostUIThread(benchmark::State& state) {
    BenchWindow& window = Window();
    // Kept for the run: the UI thread still finishes the last one after it
    // has signalled.
    static CountProcedure& procedure = *new CountProcedure;
    procedure.done.Create(false);
    for (auto _ : state) {
        procedure.done.ResetSignal();
        procedure.target = procedure.count.load() + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            window.PostUIThread(&procedure);
        }
        procedure.done.Wait(-1);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostUIThread)->UseRealTime();

// SDL2: one thread waits in SDL_WaitEvent, the other pushes user events.
struct SdlPeer {
    Uint32 type = 0;
    SDL_sem* answered = nullptr;
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> target{-1};
    std::thread thread;

    SdlPeer() {
        SDL_Init(SDL_INIT_EVENTS);
        type = SDL_RegisterEvents(2);
        answered = SDL_CreateSemaphore(0);
        thread = std::thread([this] {
            SDL_Event event;
            while (SDL_WaitEvent(&event) != 0) {
                if (event.type == type + 1) {
                    break;
                }
                if (event.type == type) {
                    int64_t n = count.fetch_add(1) + 1;
                    if (event.user.code == 1 || n == target.load()) {
                        SDL_SemPost(answered);
                    }
                }
            }
        });
    }
    ~SdlPeer() {
        SDL_Event quit{};
        quit.type = type + 1;
        SDL_PushEvent(&quit);
        thread.join();
        SDL_DestroySemaphore(answered);
        SDL_Quit();
    }
};

void BM_SdlPushWaitRoundTrip(benchmark::State& state) {
    SdlPeer peer;
    SDL_Event event{};
    event.type = peer.type;
    event.user.code = 1;  // answer each one
    for (auto _ : state) {
        SDL_PushEvent(&event);
        SDL_SemWait(peer.answered);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdlPushWaitRoundTrip)->UseRealTime();

void BM_SdlPushWaitThroughput(benchmark::State& state) {
    SdlPeer peer;
    SDL_Event event{};
    event.type = peer.type;
    for (auto _ : state) {
        peer.target = peer.count.load() + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            SDL_PushEvent(&event);
        }
        SDL_SemWait(peer.answered);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SdlPushWaitThroughput)->UseRealTime();

// Frame pacing at 60 frames per second for 10 seconds, rendering 2 to 9 ms
// a frame, while one spinning thread per processor loads the machine: the
// mean and largest distance of the frame times from 1000 / 60 ms, and the
// frames the pacer asked to skip.
void BM_PaceFrameJitter60(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        load.emplace_back([&] {
            volatile uint64_t x = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                x = x + 1;
            }
        });
    }
    double meanError = 0, maxError = 0;
    int64_t frames = 0, skipped = 0;
    for (auto _ : state) {
        MGLWindowUpdateParameter p;
        p.flagsUpdate = MGLWindowUpdateParameter::updateWaitFrames;
        p.framesPerSec = 60;
        p.PaceFrame(0, 60);
        auto start = std::chrono::steady_clock::now();
        auto last = start;
        uint32_t seed = 7;
        double sum = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            seed = seed * 1103515245 + 12345;
            uint32_t render = 2 + (seed >> 16) % 8;
            auto busy = std::chrono::steady_clock::now() + std::chrono::milliseconds(render);
            while (std::chrono::steady_clock::now() < busy) {
            }
            p.PaceFrame(render, 60);
            auto now = std::chrono::steady_clock::now();
            double ms = std::chrono::duration<double, std::milli>(now - last).count();
            last = now;
            double error = std::fabs(ms - 1000.0 * p.framesPast / 60.0);
            sum += error;
            maxError = std::max(maxError, error);
            skipped += p.framesPast - 1;
            ++frames;
        }
        meanError = sum / static_cast<double>(frames);
    }
    stop = true;
    for (std::thread& t : load) {
        t.join();
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["mean_error_ms"] = meanError;
    state.counters["max_error_ms"] = maxError;
    state.counters["skipped"] = static_cast<double>(skipped);
}
BENCHMARK(BM_PaceFrameJitter60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
