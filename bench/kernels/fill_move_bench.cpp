// vslFillMemory and vslMoveMemory beside the C library's memset and memmove,
// from 16 bytes to 64 MiB, with the processor-type word as detected at set-up.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "common/kernels/vsl_processor.h"

namespace {

// Buffers are touched once before timing so that page faults stay out of it.
// They start on a page boundary, so that both sides of a comparison move
// between the same offsets within pages (a move's speed depends on how its
// stores and the next loads fall within pages, and the heap would place the
// two sides' buffers at different offsets).
struct Buffers {
    static size_t PageRounded(size_t n) { return (n + 4095) & ~size_t{4095}; }
    explicit Buffers(size_t nBytes)
        : pDst(static_cast<char*>(std::aligned_alloc(4096, PageRounded(nBytes + 64)))),
          pSrc(static_cast<char*>(std::aligned_alloc(4096, PageRounded(nBytes + 64)))) {
        std::memset(pDst, 1, nBytes + 64);
        std::memset(pSrc, 2, nBytes + 64);
    }
    ~Buffers() {
        std::free(pDst);
        std::free(pSrc);
    }
    char* pDst;
    char* pSrc;
};

// Offset of the destination from a 64-byte boundary: 0, or 7 for a misaligned
// destination (and source at 3).
void BM_vslFillMemory(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t nOffset = static_cast<size_t>(state.range(1));
    Buffers b(n);
    for (auto _ : state) {
        vslFillMemory(b.pDst + nOffset, 0x5A, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_memset(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t nOffset = static_cast<size_t>(state.range(1));
    Buffers b(n);
    void* (*volatile pMemset)(void*, int, size_t) = &std::memset;
    for (auto _ : state) {
        pMemset(b.pDst + nOffset, 0x5A, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_vslMoveMemory(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t nOffset = static_cast<size_t>(state.range(1));
    Buffers b(n);
    for (auto _ : state) {
        vslMoveMemory(b.pDst + nOffset, b.pSrc + nOffset / 2, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_memmove(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t nOffset = static_cast<size_t>(state.range(1));
    Buffers b(n);
    void* (*volatile pMemmove)(void*, const void*, size_t) = &std::memmove;
    for (auto _ : state) {
        pMemmove(b.pDst + nOffset, b.pSrc + nOffset / 2, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// An overlapping move one cache line up, the case of scrolling a buffer.
void BM_vslMoveMemoryOverlap(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Buffers b(n + 64);
    for (auto _ : state) {
        vslMoveMemory(b.pDst + 64, b.pDst, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_memmoveOverlap(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Buffers b(n + 64);
    void* (*volatile pMemmove)(void*, const void*, size_t) = &std::memmove;
    for (auto _ : state) {
        pMemmove(b.pDst + 64, b.pDst, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t nOffset : {0, 7}) {
        for (int64_t n = 16; n <= (int64_t{64} << 20); n *= 4) {
            b->Args({n, nOffset});
        }
    }
}

void OverlapSizes(benchmark::internal::Benchmark* b) {
    for (int64_t n = 256; n <= (int64_t{64} << 20); n *= 16) {
        b->Args({n});
    }
}

BENCHMARK(BM_vslFillMemory)->Apply(Sizes);
BENCHMARK(BM_memset)->Apply(Sizes);
BENCHMARK(BM_vslMoveMemory)->Apply(Sizes);
BENCHMARK(BM_memmove)->Apply(Sizes);
BENCHMARK(BM_vslMoveMemoryOverlap)->Apply(OverlapSizes);
BENCHMARK(BM_memmoveOverlap)->Apply(OverlapSizes);

}  // namespace
