// Script values made and released the way expression evaluation does it:
// through the context's factories and its per-context pools, beside glibc
// malloc/free of blocks of the same size in the same pattern (a few values
// alive at once, then all released).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "common/script/od_context.h"
#include "common/script/od_number.h"

namespace {

using namespace Ondrel;

// Values alive at once: a small expression's temporaries.
constexpr int kBatch = 8;

template <class Make>
void RunFactory(benchmark::State& state, Make make) {
    // Called through a pointer, as the interpreter calls the factories.
    auto* pContext = new ODContext();
    benchmark::DoNotOptimize(pContext);
    ODContext& context = *pContext;
    ODObject* values[kBatch];
    int64_t n = 0;
    for (auto _ : state) {
        for (auto& p : values) {
            p = make(context, n++);
        }
        benchmark::DoNotOptimize(values);
        for (ODObject* p : values) {
            context.ReleaseObject(p);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    delete pContext;
}

void RunMalloc(benchmark::State& state, size_t nSize) {
    void* blocks[kBatch];
    for (auto _ : state) {
        for (auto& p : blocks) {
            p = std::malloc(nSize);
            benchmark::DoNotOptimize(p);
            static_cast<uint64_t*>(p)[1] = 1;  // touch it like a constructor would
        }
        benchmark::ClobberMemory();
        for (void* p : blocks) {
            std::free(p);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ScriptValues_NewNumber(benchmark::State& state) {
    RunFactory(state, [](ODContext& c, int64_t n) { return c.NewNumber(static_cast<double>(n)); });
}
void BM_ScriptValues_NewInteger(benchmark::State& state) {
    RunFactory(state, [](ODContext& c, int64_t n) { return c.NewInteger(n, ODInteger::widthS32); });
}
void BM_ScriptValues_NewBoolean(benchmark::State& state) {
    RunFactory(state, [](ODContext& c, int64_t n) { return c.NewBoolean((n & 1) != 0); });
}
void BM_ScriptValues_MallocNumberSize(benchmark::State& state) {
    RunMalloc(state, sizeof(ODNumber));
}
void BM_ScriptValues_MallocIntegerSize(benchmark::State& state) {
    RunMalloc(state, sizeof(ODInteger));
}
void BM_ScriptValues_MallocBooleanSize(benchmark::State& state) {
    RunMalloc(state, sizeof(ODBoolean));
}

BENCHMARK(BM_ScriptValues_NewNumber);
BENCHMARK(BM_ScriptValues_MallocNumberSize);
BENCHMARK(BM_ScriptValues_NewInteger);
BENCHMARK(BM_ScriptValues_MallocIntegerSize);
BENCHMARK(BM_ScriptValues_NewBoolean);
BENCHMARK(BM_ScriptValues_MallocBooleanSize);

}  // namespace
