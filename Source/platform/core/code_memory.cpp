/*
 * Manages page ranges for generated code through mmap and mprotect. A range goes from CodeReserve
 * to CodeCommit, is written, and then goes to CodeProtectExecute. Sizes are rounded up to whole
 * pages in each step, so a caller can pass the same unrounded size throughout.
 */
#include "platform/core/code_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace Platform {

namespace {
std::atomic<int> g_commitFailures{0};

size_t RoundUp(size_t size) {
    size_t page = CodePageSize();
    // With 4096-byte pages, 5000 becomes 9095 / 4096 = 2 pages, or 8192 bytes.
    return (size + page - 1) / page * page;
}
}  // namespace

size_t CodePageSize() {
    static const size_t s_page = [] {
        long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? size_t(n) : size_t(4096);
    }();
    return s_page;
}

void* CodeReserve(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    void* p =
        mmap(nullptr, RoundUp(size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void CodeRelease(void* address, size_t size) {
    if (address != nullptr && size != 0) {
        munmap(address, RoundUp(size));
    }
}

bool CodeCommit(void* address, size_t size) {
    int n = g_commitFailures.load();
    while (n > 0) {
        // A failed exchange reloads n, so threads committing at once each use up a separate
        // simulated failure and the counter never drops below zero.
        if (g_commitFailures.compare_exchange_weak(n, n - 1)) {
            return false;
        }
    }
    return address != nullptr && mprotect(address, RoundUp(size), PROT_READ | PROT_WRITE) == 0;
}

void CodeDecommit(void* address, size_t size) {
    if (address == nullptr || size == 0) {
        return;
    }
    size = RoundUp(size);
    // Fresh anonymous pages without access in place of the old ones.
    mmap(address, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

bool CodeProtectExecute(void* address, size_t size) {
    return address != nullptr && mprotect(address, RoundUp(size), PROT_READ | PROT_EXEC) == 0;
}

void SetCodeCommitFailures(int count) {
    g_commitFailures.store(count > 0 ? count : 0);
}

}  // namespace Platform
