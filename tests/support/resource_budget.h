// Runs a piece of work in a child process that may use only so much heap and
// so much time: the table tests of hostile files (a few hundred bytes that
// declare gigabytes) check that a load stays within a small multiple of its
// file without ever letting the machine run out of memory.
//
// In a build with AddressSanitizer or ThreadSanitizer the child counts the
// bytes the sanitizer's allocator hands out (the engine heap goes there
// too) and ends at once when the live bytes pass the budget; elsewhere the
// child's address space is limited. The time limit is an alarm in the
// child.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// The sanitizers' allocators count what they hand out and call hooks; their
// shadow memory needs far more address space than any limit would leave.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QGX_TEST_BUDGET_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QGX_TEST_BUDGET_ASAN 1
#endif

#ifdef QGX_TEST_BUDGET_ASAN
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The runtimes export these whether or not the compiler ships the header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif
#endif

namespace qgx_test {

// What became of the work.
struct BudgetResult {
    bool bFinished = false;    // the work returned
    int nResult = 0;           // its result (0 to 255), when it returned
    bool bOverMemory = false;  // the live heap passed the budget
    bool bOverTime = false;    // the alarm rang
    uint64_t nPeakBytes = 0;   // the highest live heap seen (sanitizer builds)
    std::string Describe() const {
        if (bOverMemory) {
            return "over the memory budget";
        }
        if (bOverTime) {
            return "over the time budget";
        }
        if (!bFinished) {
            return "ended abnormally";
        }
        return "finished with " + std::to_string(nResult) + ", peak " + std::to_string(nPeakBytes) +
               " bytes";
    }
};

namespace budget_detail {

inline constexpr int kOverMemory = 251;
inline std::atomic<uint64_t> g_nBase{0};
inline std::atomic<uint64_t> g_nLimit{0};
inline std::atomic<uint64_t> g_nPeak{0};
inline int g_nPeakPipe = -1;

#ifdef QGX_TEST_BUDGET_ASAN
inline void OnAllocate(const volatile void*, size_t) {
    const uint64_t nNow = __sanitizer_get_current_allocated_bytes();
    const uint64_t nLive = nNow > g_nBase.load() ? nNow - g_nBase.load() : 0;
    if (nLive > g_nPeak.load(std::memory_order_relaxed)) {
        g_nPeak.store(nLive, std::memory_order_relaxed);
    }
    if (nLive > g_nLimit.load(std::memory_order_relaxed)) {
        _exit(kOverMemory);
    }
}
inline void OnFree(const volatile void*) {}
#endif

}  // namespace budget_detail

// Runs work() in a child process with nMaxBytes of heap beyond what the
// process held before and nMaxSeconds of time. work's result is the child's
// exit status (0 to 250).
inline BudgetResult RunWithinBudget(uint64_t nMaxBytes, unsigned nMaxSeconds,
                                    const std::function<int()>& work) {
    BudgetResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        return result;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        alarm(nMaxSeconds);
#ifdef QGX_TEST_BUDGET_ASAN
        budget_detail::g_nBase = __sanitizer_get_current_allocated_bytes();
        budget_detail::g_nLimit = nMaxBytes;
        __sanitizer_install_malloc_and_free_hooks(&budget_detail::OnAllocate,
                                                  &budget_detail::OnFree);
#else
        rlimit limit{};
        if (getrlimit(RLIMIT_AS, &limit) == 0) {
            // The heap on top of what the process maps now.
            limit.rlim_cur = rlim_t(nMaxBytes) + (rlim_t(4) << 30);
            setrlimit(RLIMIT_AS, &limit);
        }
#endif
        const int n = work();
        const uint64_t nPeak = budget_detail::g_nPeak.load();
        (void)!write(fds[1], &nPeak, sizeof(nPeak));
        _exit(n < 0 || n > 250 ? 250 : n);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    uint64_t nPeak = 0;
    if (read(fds[0], &nPeak, sizeof(nPeak)) == sizeof(nPeak)) {
        result.nPeakBytes = nPeak;
    }
    close(fds[0]);
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == budget_detail::kOverMemory) {
            result.bOverMemory = true;
        } else {
            result.bFinished = true;
            result.nResult = WEXITSTATUS(status);
        }
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        result.bOverTime = true;
    }
    return result;
}

}  // namespace qgx_test
