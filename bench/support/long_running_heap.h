// Puts the C library's heap in the state of a program that has run a while.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace bench_support {

// The C library gives a large freed block back to the system, and maps a
// large request afresh, until a program has freed a block that was mapped:
// then it raises both limits to that size. A program that has run a while
// is past that point; a fresh benchmark process is not, and a reader's pages
// and buffer copies would then be mapped and faulted in again every round
// (for pugixml, ten times the parse itself). This frees one mapped 8 MiB
// block first, as the library's own heap keeps its freed segments for
// reuse. Every side of a comparison calls it before its loop.
inline void LikeALongRunningProgram() {
    void* p = std::malloc(8u << 20);
    benchmark::DoNotOptimize(p);
    std::free(p);
}

}  // namespace bench_support
