// Block heap against glibc malloc: allocate and free with a realistic mix of
// sizes (mostly small objects and strings, some buffers, rare large blocks)
// over a working set of live blocks, on one thread and on eight.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/vsl_heap.h"

namespace {

constexpr size_t kLive = 4096;  // blocks alive at a time, per thread
constexpr size_t kSequence = 1 << 16;

// Sizes drawn once. The object mix: 60% 8-64 bytes, 25% 64-256, 12%
// 256-2,048, 3% 2-16 KiB. The large mix adds 0.1% of 40-100 KiB blocks, which
// get dedicated segments that go back to the system as soon as they are freed.
const std::vector<uint32_t>& Sizes(bool bLarge) {
    static const auto make = [](bool large) {
        std::vector<uint32_t> v(kSequence);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        for (auto& s : v) {
            uint32_t r = static_cast<uint32_t>(next() % 1000);
            uint32_t u = static_cast<uint32_t>(next() >> 16);
            if (r < 600) {
                s = 8 + u % 57;
            } else if (r < 850) {
                s = 64 + u % 193;
            } else if (r < 970) {
                s = 256 + u % 1793;
            } else if (r < 999 || !large) {
                s = 2048 + u % 14337;
            } else {
                s = 40000 + u % 60000;
            }
        }
        return v;
    };
    static const std::vector<uint32_t> objects = make(false);
    static const std::vector<uint32_t> large = make(true);
    return bLarge ? large : objects;
}

struct Malloc {
    void* Allocate(size_t n) { return std::malloc(n); }
    void Free(void* p) { std::free(p); }
};

struct GlobalHeap {
    void* Allocate(size_t n) { return vslHeapAllocate(nullptr, n, 0); }
    void Free(void* p) { vslHeapFree(nullptr, p, 0); }
};

// One heap per thread without a lock, as the renderer's threads use them.
struct ThreadHeap {
    HVSLHEAP h = vslHeapCreate(0, 0, VSL_HEAP_NO_LOCK, nullptr);
    ~ThreadHeap() { vslHeapDestroy(h); }
    void* Allocate(size_t n) { return vslHeapAllocate(h, n, 0); }
    void Free(void* p) { vslHeapFree(h, p, 0); }
};

template <class Allocator>
void Mix(benchmark::State& state) {
    Allocator allocator;
    const auto& sizes = Sizes(state.range(0) != 0);
    std::vector<void*> live(kLive, nullptr);
    size_t at = static_cast<size_t>(state.thread_index()) * 7919;
    // Fill the working set before timing.
    for (size_t i = 0; i < kLive; ++i) {
        live[i] = allocator.Allocate(sizes[at++ % kSequence]);
    }
    size_t slot = 0;
    for (auto _ : state) {
        allocator.Free(live[slot]);
        size_t n = sizes[at++ % kSequence];
        void* p = allocator.Allocate(n);
        benchmark::DoNotOptimize(p);
        static_cast<char*>(p)[0] = 1;  // touch it, as a caller would
        live[slot] = p;
        slot = (slot + 1) % kLive;
    }
    for (void* p : live) {
        allocator.Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Short-lived work memory: each block is freed right after use.
template <class Allocator>
void Pair(benchmark::State& state) {
    Allocator allocator;
    const auto& sizes = Sizes(state.range(0) != 0);
    size_t at = static_cast<size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        void* p = allocator.Allocate(sizes[at++ % kSequence]);
        benchmark::DoNotOptimize(p);
        static_cast<char*>(p)[0] = 1;
        benchmark::ClobberMemory();
        allocator.Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Small objects made in a burst and freed together, as a script's start-up
// and its temporaries do: 64 blocks of 16 to 128 bytes, freed in the order
// they were made (argument 0) or in reverse (argument 1).
template <class Allocator>
void SmallBurst(benchmark::State& state) {
    static constexpr uint32_t kSmall[] = {16, 24, 32, 40, 48, 64, 96, 128};
    constexpr size_t kBurst = 64;
    Allocator allocator;
    const bool reverse = state.range(0) != 0;
    void* blocks[kBurst];
    for (auto _ : state) {
        for (size_t i = 0; i < kBurst; ++i) {
            blocks[i] = allocator.Allocate(kSmall[i % 8]);
            static_cast<char*>(blocks[i])[0] = 1;
        }
        benchmark::ClobberMemory();
        for (size_t i = 0; i < kBurst; ++i) {
            allocator.Free(blocks[reverse ? kBurst - 1 - i : i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

}  // namespace

// A benchmark with arguments 0 and 1, on 1 and 8 threads.
#define QGX_HEAP_ARGS01(Bench, Allocator, name) \
    BENCHMARK_TEMPLATE(Bench, Allocator)        \
        ->Name(name)                            \
        ->Arg(0)                                \
        ->Arg(1)                                \
        ->Threads(1)                            \
        ->Threads(8)                            \
        ->UseRealTime()

// Argument 0: the object mix; 1: the object mix with large blocks.
#define QGX_HEAP_MIX(Allocator, name) QGX_HEAP_ARGS01(Mix, Allocator, name)

#define QGX_HEAP_PAIR(Allocator, name) \
    BENCHMARK_TEMPLATE(Pair, Allocator)->Name(name)->Arg(0)->Threads(1)->Threads(8)->UseRealTime()

QGX_HEAP_MIX(Malloc, "HeapMix/glibc_malloc");
QGX_HEAP_MIX(GlobalHeap, "HeapMix/vsl_global_heap");
QGX_HEAP_MIX(ThreadHeap, "HeapMix/vsl_heap_per_thread");
QGX_HEAP_PAIR(Malloc, "HeapPair/glibc_malloc");
QGX_HEAP_PAIR(GlobalHeap, "HeapPair/vsl_global_heap");
QGX_HEAP_PAIR(ThreadHeap, "HeapPair/vsl_heap_per_thread");

#define QGX_HEAP_SMALL(Allocator, name) QGX_HEAP_ARGS01(SmallBurst, Allocator, name)

QGX_HEAP_SMALL(Malloc, "HeapSmallBurst/glibc_malloc");
QGX_HEAP_SMALL(GlobalHeap, "HeapSmallBurst/vsl_global_heap");
QGX_HEAP_SMALL(ThreadHeap, "HeapSmallBurst/vsl_heap_per_thread");
