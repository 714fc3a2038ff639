// Compiles random byte code with the native code compiler and runs it once
// compiled and once interpreted. Both runs must end in the same state
// (flags, resume IP, registers, stack and data), never with a host fault, a
// hang or a sanitizer report: forged jumps, frame bases and addresses
// included.
//
// Input: byte 0 chooses the set-up (bit 0: split the code into two
// functions at byte 1; bit 1: a forged frame base from bytes 2-9; bit 2:
// sp near the stack's bottom); the code follows from byte 10.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/jit/jit_differential.h"
#include "common/vm/vcs_context.h"
#include "support/vm_runner.h"

namespace {

using namespace VCSMirel2Processor;

constexpr uint32_t kBudget = 20000;
constexpr uint32_t kSize = 0x1000;
uint32_t g_nBudget = 0;
bool g_bExhausted = false;
// The compiled code's patches, and whether the interpreted run decoded an
// instruction that covers one of them past its first byte: compiled code
// patches the opcode bytes in place, so code that runs through a patched
// byte as an operand reads FF there.
const JitTest::CompiledCode* g_pCompiled = nullptr;
bool g_bThroughPatch = false;

template <unsigned OP>
void Counted(Context* c) {
    if (g_nBudget == 0) {
        g_bExhausted = true;
        c->RaiseFlags(FLAG_INTERRUPT_REQUEST);
        return;
    }
    --g_nBudget;
    uint32_t ip = c->ipOffset;
    for (uint32_t k = 1; k < Context::s_instructionLength[OP] && k < 10; ++k) {
        if (g_pCompiled->IsPatched(ip + k)) {
            g_bThroughPatch = true;
        }
    }
    Context::s_mainHandlers[OP](c);
}

template <size_t... I>
void InstallCounted(Context& c, std::index_sequence<I...>) {
    ((c.handlers[I] = &Counted<I>), ...);
}

struct Setup {
    uint8_t nMode = 0;
    uint64_t nFrame = 0;
};

void Prepare(VmTest::VmRunner& v, const Setup& s) {
    std::memset(v.StackHost(), 0, v.StackSize());
    std::memset(v.DataHost(), 0, kSize);
    for (uint32_t i = 0; i < kSize; ++i) {
        v.DataHost()[i] = uint8_t(i * 13);
    }
    v.Reg(1) = v.DataPointer();
    v.Reg(2) = v.DataPointer() + 0x100;
    v.Reg(3) = 4;
    v.Reg(4) = 0xFFFFFFFFFFFFFFF8ull;
    v.Reg(5) = v.StackPointer() + v.StackSize() - 64;
    v.Reg(6) = 0x0100000000000000ull;  // code address 0
    v.Reg(7) = 0x8000000000000000ull;
    if ((s.nMode & 2) != 0) {
        v.Reg(REG_BP) = s.nFrame;
    }
    if ((s.nMode & 4) != 0) {
        v.Reg(REG_SP) = v.StackPointer() + 16;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 11 || size > 2048) {
        return 0;
    }
    Setup s;
    s.nMode = data[0];
    std::memcpy(&s.nFrame, data + 2, 8);
    JitTest::Bytes code(data + 10, data + size);
    std::vector<JitTest::Function> functions;
    uint32_t n = uint32_t(code.size());
    uint32_t nSplit = (s.nMode & 1) != 0 ? data[1] % n : 0;
    if (nSplit != 0) {
        functions = {{0, nSplit}, {nSplit, n - nSplit}};
    } else {
        functions = {{0, n}};
    }

    // Bit 3 of the mode byte picks the generic generator; the SSE2 one (the
    // default) otherwise.
    JitTest::CompiledCode compiled((s.nMode & 8) == 0);
    if (!compiled.Compile(code, functions)) {
        std::abort();  // a few kilobytes always fit
    }
    g_pCompiled = &compiled;
    g_bThroughPatch = false;

    static VmTest::VmRunner* s_pInterpreted = new VmTest::VmRunner(kSize, kSize);
    VmTest::VmRunner& a = *s_pInterpreted;
    a.Reset();
    a.Load(code);
    Prepare(a, s);
    InstallCounted(a.Context(), std::make_index_sequence<256>());
    g_nBudget = kBudget;
    g_bExhausted = false;
    uint32_t nFlags = a.Run();
    g_pCompiled = nullptr;
    if (g_bExhausted || g_bThroughPatch) {
        // It may not end, or it reads patched bytes as operands (where the
        // two runs may part without either being wrong).
        return 0;
    }
    JitTest::RunState interpreted = JitTest::Capture(a, nFlags, kSize);

    static VmTest::VmRunner* s_pCompiled = new VmTest::VmRunner(kSize, kSize);
    VmTest::VmRunner& b = *s_pCompiled;
    b.Reset();
    compiled.Attach(b);
    Prepare(b, s);
    uint32_t nCompiled = b.Run();
    JitTest::RunState native = JitTest::Capture(b, nCompiled, kSize);
    std::string strDiff = JitTest::Difference(interpreted, native);
    if (!strDiff.empty()) {
        std::fprintf(stderr, "compiled and interpreted runs differ: %s\n", strDiff.c_str());
        std::abort();
    }
    return 0;
}
