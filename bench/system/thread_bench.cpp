// The stock-thread pool beside std::async and a plain std::thread pool, in
// the same run: the start latency of one function on a pooled thread (from
// the call until the function has run), and the cost per work item of a
// job spread over several threads (SParallelProcedure against the same
// hand-out-under-a-lock loop on std::async tasks and on the plain pool).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/system/s_system_info.h"
#include "common/system/s_thread.h"

namespace {

// ------------------------------------------------------------ the references

// A plain pool: persistent threads taking jobs from one queue.
class PlainPool {
public:
    explicit PlainPool(unsigned nThreads) {
        for (unsigned i = 0; i < nThreads; ++i) {
            m_threads.emplace_back([this] { Work(); });
        }
    }
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_all();
        for (std::thread& t : m_threads) {
            t.join();
        }
    }
    void Submit(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_cv.notify_one();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return m_bStop || !m_jobs.empty(); });
                if (m_jobs.empty()) {
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_bStop = false;
    std::vector<std::thread> m_threads;
};

// Threads that take part in a job: this machine's processors, at most 8.
unsigned JobThreads() {
    return std::clamp(vslGetLogicalProcessorCount(), 1u, 8u);
}

// The work of one item: a few nanoseconds of arithmetic.
inline uint64_t ItemWork(uint64_t x) {
    return x * 0x9E3779B97F4A7C15ull ^ (x >> 7);
}

// ------------------------------------------------------------ start latency

void SetFlag(void* pFlag) {
    auto* p = static_cast<std::atomic<int>*>(pFlag);
    p->store(1, std::memory_order_release);
    p->notify_one();
}

void WaitFlag(std::atomic<int>& flag) {
    flag.wait(0, std::memory_order_acquire);
}

void BM_Start_StockThread(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<int> flag{0};
        SSystem::SThread::BeginStockThread(&SetFlag, &flag);
        WaitFlag(flag);
    }
    // The function has run; let its thread go idle before the next round.
    while (std::atomic_ref<int32_t>(SSystem::SThread::m_countRunningStockThread).load() != 0) {
        std::this_thread::yield();
    }
    SSystem::g_csmutexGlobal->Lock();
    state.counters["idle"] = SSystem::SThread::m_countStockedThread;
    SSystem::g_csmutexGlobal->Unlock();
}

void BM_Start_StdAsync(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<int> flag{0};
        auto future = std::async(std::launch::async, [&flag] { SetFlag(&flag); });
        WaitFlag(flag);
        future.wait();
    }
}

void BM_Start_PlainPool(benchmark::State& state) {
    PlainPool pool(4);
    for (auto _ : state) {
        std::atomic<int> flag{0};
        pool.Submit([&flag] { SetFlag(&flag); });
        WaitFlag(flag);
    }
}

// The same from an idle pool: each start finds the pooled threads asleep
// (the pause between starts is not timed).
void PauseUntimed(benchmark::State& state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    state.ResumeTiming();
}

void BM_StartIdle_StockThread(benchmark::State& state) {
    for (auto _ : state) {
        PauseUntimed(state);
        std::atomic<int> flag{0};
        SSystem::SThread::BeginStockThread(&SetFlag, &flag);
        WaitFlag(flag);
    }
}

void BM_StartIdle_StdAsync(benchmark::State& state) {
    for (auto _ : state) {
        PauseUntimed(state);
        std::atomic<int> flag{0};
        auto future = std::async(std::launch::async, [&flag] { SetFlag(&flag); });
        WaitFlag(flag);
        future.wait();
    }
}

void BM_StartIdle_PlainPool(benchmark::State& state) {
    PlainPool pool(4);
    for (auto _ : state) {
        PauseUntimed(state);
        std::atomic<int> flag{0};
        pool.Submit([&flag] { SetFlag(&flag); });
        WaitFlag(flag);
    }
}

// ------------------------------------------------------------ cost per item

class ItemProcedure : public SSystem::SParallelProcedure {
public:
    explicit ItemProcedure(uint64_t nItems) : m_nItems(nItems) {}
    bool NextTask(void* pParam) override {
        if (m_nNext >= m_nItems) {
            return false;
        }
        *static_cast<uint64_t*>(pParam) = m_nNext++;
        return true;
    }
    void DoTask(void* pParam) override {
        benchmark::DoNotOptimize(ItemWork(*static_cast<uint64_t*>(pParam)));
    }
    void Reset() { m_nNext = 0; }

private:
    uint64_t m_nItems;
    uint64_t m_nNext = 0;
};

// The same job for the references: items handed out one at a time under a
// lock, the calling thread working too.
struct ItemJob {
    std::mutex mutex;
    uint64_t nNext = 0;
    uint64_t nItems = 0;
    void Work() {
        for (;;) {
            uint64_t nItem;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (nNext >= nItems) {
                    return;
                }
                nItem = nNext++;
            }
            benchmark::DoNotOptimize(ItemWork(nItem));
        }
    }
};

void BM_Items_ParallelProcedure(benchmark::State& state) {
    const auto nItems = static_cast<uint64_t>(state.range(0));
    const unsigned nThreads = JobThreads();
    ItemProcedure procedure(nItems);
    // Each thread's item on a cache line of its own, as the references keep
    // theirs on their own stacks (adjacent slots would make every hand-out
    // write a line that the other threads read).
    struct alignas(64) Slot {
        uint64_t nItem;
    };
    std::vector<Slot> slots(nThreads);
    std::vector<void*> params(nThreads);
    for (unsigned i = 0; i < nThreads; ++i) {
        params[i] = &slots[i].nItem;
    }
    for (auto _ : state) {
        procedure.Reset();
        procedure.Execute(params.data(), nThreads);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nItems));
    state.counters["threads"] = nThreads;
}

void BM_Items_StdAsync(benchmark::State& state) {
    const auto nItems = static_cast<uint64_t>(state.range(0));
    const unsigned nThreads = JobThreads();
    ItemJob job;
    job.nItems = nItems;
    std::vector<std::future<void>> futures;
    for (auto _ : state) {
        job.nNext = 0;
        futures.clear();
        for (unsigned i = 1; i < nThreads; ++i) {
            futures.push_back(std::async(std::launch::async, [&job] { job.Work(); }));
        }
        job.Work();
        for (auto& f : futures) {
            f.wait();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nItems));
    state.counters["threads"] = nThreads;
}

void BM_Items_PlainPool(benchmark::State& state) {
    const auto nItems = static_cast<uint64_t>(state.range(0));
    const unsigned nThreads = JobThreads();
    PlainPool pool(nThreads - 1);
    ItemJob job;
    job.nItems = nItems;
    for (auto _ : state) {
        job.nNext = 0;
        std::mutex doneMutex;
        std::condition_variable doneCv;
        unsigned nActive = nThreads - 1;
        for (unsigned i = 1; i < nThreads; ++i) {
            pool.Submit([&] {
                job.Work();
                std::lock_guard<std::mutex> lock(doneMutex);
                if (--nActive == 0) {
                    doneCv.notify_one();
                }
            });
        }
        job.Work();
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCv.wait(lock, [&] { return nActive == 0; });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nItems));
    state.counters["threads"] = nThreads;
}

}  // namespace

BENCHMARK(BM_Start_StockThread)->UseRealTime();
BENCHMARK(BM_Start_StdAsync)->UseRealTime();
BENCHMARK(BM_Start_PlainPool)->UseRealTime();
BENCHMARK(BM_StartIdle_StockThread)->UseRealTime();
BENCHMARK(BM_StartIdle_StdAsync)->UseRealTime();
BENCHMARK(BM_StartIdle_PlainPool)->UseRealTime();
BENCHMARK(BM_Items_ParallelProcedure)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_Items_StdAsync)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_Items_PlainPool)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
