// VM handles beside a plain std::vector of pointers: registering objects,
// translating (handle, offset, length) to host addresses with the extent
// check, and taking them out again, in the same access pattern.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/vm/vcs_object_heap.h"
#include "common/vm/vcs_standard_vm.h"

namespace {

using namespace VCSMirel2;

// Times a cycle of registering, translating and removing n buffer objects. Both benchmarks walk
// the objects in order, four passes at offsets 0, 8, 16 and 24, and sum the byte at each address
// so the lookups stay observable. BenchVM fills in virtuals of StandardVM with stubs, since no VM
// code runs here. The objects are made before the timed loop, registered anew in each iteration
// and deleted by the benchmark after it.
class BenchVM : public StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"BenchVM"; }
    const char16_t* SystemCall(Context*, uint32_t, uint64_t*) override { return nullptr; }
    int WaitWhileRunning(Context*, SSystem::SSynchronismInterface*, uint32_t) override { return 0; }
    void ReportUnhandledException(Context*, const char16_t*) override {}
    uint64_t GetFunctionAddress(const char16_t*, const char16_t*) override { return 0; }
};

std::vector<BufferObject*> MakeObjects(size_t n) {
    std::vector<BufferObject*> objects(n);
    for (auto& p : objects) {
        p = new BufferObject();
        p->Allocate(64, 0);
    }
    return objects;
}

void DeleteObjects(std::vector<BufferObject*>& objects) {
    for (BufferObject* p : objects) {
        delete p;
    }
}

// Ours: handles from the default heap, translated through the VM.
void BM_VmHandles(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    BenchVM vm;
    std::vector<BufferObject*> objects = MakeObjects(n);
    std::vector<uint64_t> pointers(n);
    ObjectHeap* pHeap = vm.GetHeap(0);
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            pointers[i] = vm.AddObject(objects[i], 0);
        }
        uint64_t nSum = 0;
        for (int nPass = 0; nPass < 4; ++nPass) {
            for (size_t i = 0; i < n; ++i) {
                // The offset sits in the low bits of the pointer, so adding 8 * nPass moves inside
                // the object without touching the handle.
                auto* p = static_cast<uint8_t*>(vm.GetHostPointer(pointers[i] + 8 * nPass, 8));
                nSum += p != nullptr ? *p : 1;
            }
        }
        benchmark::DoNotOptimize(nSum);
        vm.Lock();
        for (size_t i = 0; i < n; ++i) {
            // Takes the entry out but must leave the object alive: the next iteration registers
            // the same pointer again, and DeleteObjects frees it at the end.
            pHeap->TakeEntry(vcsHandleIndex(vcsPointerHandle(pointers[i])));
        }
        vm.Unlock();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
    DeleteObjects(objects);
}

// Reference: a std::vector of pointers, indexes as handles, the same extent
// check through the object's memory description.
void BM_VectorOfPointers(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::vector<BufferObject*> objects = MakeObjects(n);
    std::vector<Object*> table;
    std::vector<uint64_t> pointers(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            table.push_back(objects[i]);
            // Index in the upper half, offset 0 in the lower: entry 5 becomes 0x0000000500000000,
            // and adding 24 still leaves index 5.
            pointers[i] = uint64_t(table.size() - 1) << 32;
        }
        uint64_t nSum = 0;
        for (int nPass = 0; nPass < 4; ++nPass) {
            for (size_t i = 0; i < n; ++i) {
                uint64_t nPointer = pointers[i] + 8 * nPass;
                uint32_t nIndex = uint32_t(nPointer >> 32);
                uint8_t* p = nullptr;
                if (nIndex < table.size()) {
                    BUFFER_INFO info{};
                    if (table[nIndex]->GetBufferInfo(info) != 0) {
                        uint32_t d = uint32_t(nPointer) - info.m_nBase;
                        // An offset below the base wraps to a negative int32_t and is refused. The
                        // sum is taken in 64 bits so that d + 8 cannot wrap.
                        if (int32_t(d) >= 0 && uint64_t(d) + 8 <= info.m_nSize) {
                            p = static_cast<uint8_t*>(info.m_pHost) + d;
                        }
                    }
                }
                nSum += p != nullptr ? *p : 1;
            }
        }
        benchmark::DoNotOptimize(nSum);
        // Keeps the vector's capacity, so later iterations do not pay for growth again.
        table.clear();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
    DeleteObjects(objects);
}

}  // namespace

BENCHMARK(BM_VmHandles)->Arg(1000)->Arg(100000);
BENCHMARK(BM_VectorOfPointers)->Arg(1000)->Arg(100000);
