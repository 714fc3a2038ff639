// An object monitor entered and left by one context with nobody else
// waiting (a synchronized block or call on an object no other thread uses),
// beside a std::mutex locked and unlocked. Both run after a second thread
// has existed, so neither lock can take the C library's single-thread
// shortcuts.
#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_object.h"
#include "common/system/s_synchronism.h"
#include "script_bench_support.h"

namespace {

using namespace Ondrel;

using ScriptBench::LeaveSingleThreadedMode;

void BM_Monitor_EnterLeave(benchmark::State& state) {
    LeaveSingleThreadedMode();
    auto* pContext = new ODContext();
    auto* pObject = new ODDynamicObject(nullptr);
    benchmark::DoNotOptimize(pContext);
    benchmark::DoNotOptimize(pObject);
    for (auto _ : state) {
        ODObject::MonitorOwner record;
        pObject->MonitorEnter(&record, pContext);
        benchmark::ClobberMemory();
        pObject->MonitorLeave(pContext);
    }
    state.SetItemsProcessed(state.iterations());
    ODObject::Release(pObject);
    delete pContext;
}
BENCHMARK(BM_Monitor_EnterLeave);

void BM_StdMutex_LockUnlock(benchmark::State& state) {
    LeaveSingleThreadedMode();
    auto* pMutex = new std::mutex;
    benchmark::DoNotOptimize(pMutex);
    for (auto _ : state) {
        pMutex->lock();
        benchmark::ClobberMemory();
        pMutex->unlock();
    }
    state.SetItemsProcessed(state.iterations());
    delete pMutex;
}
BENCHMARK(BM_StdMutex_LockUnlock);

// The process-wide critical section that guards every monitor, taken and
// let go once: entering and leaving a monitor take it once each.
void BM_GlobalLock_LockUnlock(benchmark::State& state) {
    LeaveSingleThreadedMode();
    for (auto _ : state) {
        SSystem::SCriticalSection* pLock = SSystem::g_csmutexGlobal;
        pLock->Lock();
        benchmark::ClobberMemory();
        pLock->Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlobalLock_LockUnlock);

}  // namespace
