// The system layer's heap behind the allocator hooks, beside glibc's malloc
// and mimalloc, on the same mixed workload: each thread keeps a ring of live
// blocks and replaces one at a time (free and allocate, or reallocate),
// with sizes mostly small and a tail of larger blocks.
#include <benchmark/benchmark.h>
#include <mimalloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/system/s_allocator_hooks.h"
#include "common/system/s_heap_memory.h"

namespace {

// The program links the C library ahead of mimalloc (see the CMake file), so
// malloc is glibc's.
struct Glibc {
    static void* Malloc(size_t n) { return std::malloc(n); }
    static void* Realloc(void* p, size_t n) { return std::realloc(p, n); }
    static void Free(void* p) { std::free(p); }
};

struct Mimalloc {
    static void* Malloc(size_t n) { return mi_malloc(n); }
    static void* Realloc(void* p, size_t n) { return mi_realloc(p, n); }
    static void Free(void* p) { mi_free(p); }
};

struct HeapMemory {
    static void* Malloc(size_t n) { return vsl_stub_malloc(n); }
    static void* Realloc(void* p, size_t n) { return vsl_stub_relloc(p, n); }
    static void Free(void* p) { vsl_stub_free(p); }
};

// A fixed pseudo-random sequence, the same for every allocator.
uint32_t Next(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

size_t MixedSize(uint32_t& s) {
    uint32_t r = Next(s) % 100;
    if (r < 60) {
        return 8 + Next(s) % 57;  // 8-64
    }
    if (r < 85) {
        return 65 + Next(s) % 448;  // 65-512
    }
    if (r < 97) {
        return 513 + Next(s) % 3584;  // 513-4096
    }
    return 4097 + Next(s) % 28672;  // 4097-32768
}

template <class A>
void BM_MixedSizes(benchmark::State& state) {
    SSystem::InitializeHeapMemory();
    constexpr size_t kLive = 4096;
    uint32_t seed = 0x9E3779B9u + static_cast<uint32_t>(state.thread_index()) * 7919u;
    std::vector<void*> live(kLive);
    for (auto& p : live) {
        p = A::Malloc(MixedSize(seed));
    }
    uint64_t nOps = 0;
    for (auto _ : state) {
        for (int k = 0; k < 64; ++k) {
            uint32_t i = Next(seed) % kLive;
            size_t n = MixedSize(seed);
            if ((seed & 7) == 0) {
                live[i] = A::Realloc(live[i], n);
            } else {
                A::Free(live[i]);
                live[i] = A::Malloc(n);
            }
            static_cast<uint8_t*>(live[i])[0] = static_cast<uint8_t>(n);
        }
        nOps += 64;
    }
    for (auto& p : live) {
        A::Free(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(nOps));
}

BENCHMARK(BM_MixedSizes<HeapMemory>)
    ->Name("heap_mixed/SHeapMemory")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_MixedSizes<Glibc>)->Name("heap_mixed/glibc")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MixedSizes<Mimalloc>)
    ->Name("heap_mixed/mimalloc")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// Large blocks made, filled and freed again and again (the texts of a large
// document read or written once a round): 24 blocks of 128 KiB to 4 MiB a
// round, every page of each written, then all freed; and a text grown by
// half again at a time from 64 KiB to 32 MiB, written as it grows.
template <class A>
void BM_LargeBlocks(benchmark::State& state) {
    SSystem::InitializeHeapMemory();
    uint32_t seed = 0x2545F491u;
    void* apBlocks[24];
    for (auto _ : state) {
        for (void*& p : apBlocks) {
            const size_t n = (size_t(128) << 10) + Next(seed) % (size_t(4) << 20);
            p = A::Malloc(n);
            for (size_t k = 0; k < n; k += 4096) {
                static_cast<uint8_t*>(p)[k] = static_cast<uint8_t>(k >> 12);
            }
        }
        for (void* p : apBlocks) {
            A::Free(p);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 24);
}

template <class A>
void BM_LargeGrowth(benchmark::State& state) {
    SSystem::InitializeHeapMemory();
    for (auto _ : state) {
        size_t n = size_t(64) << 10;
        size_t nWritten = 0;
        void* p = A::Malloc(n);
        while (n < (size_t(32) << 20)) {
            for (; nWritten < n; nWritten += 4096) {
                static_cast<uint8_t*>(p)[nWritten] = static_cast<uint8_t>(nWritten >> 12);
            }
            n += n / 2;
            p = A::Realloc(p, n);
        }
        benchmark::DoNotOptimize(p);
        A::Free(p);
    }
}

BENCHMARK(BM_LargeBlocks<HeapMemory>)
    ->Name("heap_large/SHeapMemory")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeBlocks<Glibc>)->Name("heap_large/glibc")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeBlocks<Mimalloc>)->Name("heap_large/mimalloc")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeGrowth<HeapMemory>)
    ->Name("heap_large_growth/SHeapMemory")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeGrowth<Glibc>)->Name("heap_large_growth/glibc")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeGrowth<Mimalloc>)
    ->Name("heap_large_growth/mimalloc")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
