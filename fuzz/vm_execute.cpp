// Runs random byte code in a processor context. Every run must end with a
// flag (a VM exception or a request) or the instruction budget, never with a
// host fault or a sanitizer report. A run that ends within the budget is run
// again through the threaded loop and must end in the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/vm/vcs_context.h"
#include "support/vm_runner.h"

namespace {

using namespace VCSMirel2Processor;

constexpr uint32_t kBudget = 20000;
constexpr int kPasses = 8;
uint32_t g_nBudget = 0;
bool g_bExhausted = false;

template <unsigned OP>
void Counted(Context* c) {
    if (g_nBudget == 0) {
        g_bExhausted = true;
        c->RaiseFlags(FLAG_INTERRUPT_REQUEST);
        return;
    }
    --g_nBudget;
    Context::s_mainHandlers[OP](c);
}

template <size_t... I>
void InstallCounted(Context& c, std::index_sequence<I...>) {
    ((c.handlers[I] = &Counted<I>), ...);
}

void Prepare(VmTest::VmRunner& v, const uint8_t* data, size_t size) {
    v.Load(std::vector<uint8_t>(data, data + size));
    // Base registers worth addressing through: the data object, the stack,
    // small indexes.
    v.Reg(1) = v.DataPointer();
    v.Reg(2) = v.DataPointer() + 0x100;
    v.Reg(3) = 4;
    v.Reg(4) = 0xFFFFFFFFFFFFFFF8ull;
    v.Reg(5) = v.StackPointer() + v.StackSize() - 64;
    v.Reg(6) = 0x0100000000000000ull;  // code address 0
    v.Reg(7) = 0x8000000000000000ull;
}

// Runs passes the way a shell would: system calls and interrupt requests
// are served, anything else ends the run.
uint32_t RunPasses(VmTest::VmRunner& v) {
    uint32_t nFlags = v.Run();
    for (int i = 1; i < kPasses && !g_bExhausted; ++i) {
        uint32_t nServed = nFlags & (FLAG_SYSTEM_CALL | FLAG_INTERRUPT_REQUEST);
        if (nServed == 0 || nServed != nFlags) {
            break;
        }
        v.Context().ClearFlags(nServed);
        if ((nServed & FLAG_INTERRUPT_REQUEST) != 0) {
            v.Context().ipOffset += 1;  // past the FD
        }
        nFlags = v.Context().ExecuteCore();
    }
    return nFlags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    static VmTest::VmRunner* s_pCounted = new VmTest::VmRunner(0x1000, 0x1000);
    static VmTest::VmRunner* s_pThreaded = new VmTest::VmRunner(0x1000, 0x1000);

    VmTest::VmRunner& a = *s_pCounted;
    a.Reset();
    std::memset(a.StackHost(), 0, a.StackSize());
    std::memset(a.DataHost(), 0, 0x1000);
    Prepare(a, data, size);
    InstallCounted(a.Context(), std::make_index_sequence<256>());
    g_nBudget = kBudget;
    g_bExhausted = false;
    uint32_t nFlags = RunPasses(a);
    if (nFlags == 0) {
        std::abort();  // the loop never ends without a flag
    }
    if (g_bExhausted) {
        return 0;
    }

    VmTest::VmRunner& b = *s_pThreaded;
    b.Reset();
    std::memset(b.StackHost(), 0, b.StackSize());
    std::memset(b.DataHost(), 0, 0x1000);
    Prepare(b, data, size);
    g_nBudget = ~0u;
    uint32_t nThreaded = RunPasses(b);
    if (nThreaded != nFlags || b.Context().ipOffset != a.Context().ipOffset ||
        b.Context().ipHandle != a.Context().ipHandle ||
        std::memcmp(a.Context().regs, b.Context().regs, sizeof(a.Context().regs)) != 0 ||
        std::memcmp(a.StackHost(), b.StackHost(), a.StackSize()) != 0 ||
        std::memcmp(a.DataHost(), b.DataHost(), 0x1000) != 0) {
        std::abort();  // the two loops disagree
    }
    return 0;
}
