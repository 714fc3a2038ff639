// The extension operations in their scalar and their SSE2 form, on the same
// packed-lane kernel: four floats per 16 input bytes are scaled and biased
// (vmul.32, vadd.32), converted to clamped words (vcvt.f2w), brightened with
// a saturating add (padd.uw), weighted (pmul.hsw) and halved (psrl.w). Once
// through the routine tables directly, once as byte code through the
// interpreter. The processor-type word chooses the form for the interpreter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_extension.h"
#include "support/vm_assembler.h"
#include "support/vm_runner.h"

namespace {

using namespace VCSMirel2Processor;

constexpr uint32_t kPixels = 4096;  // 16 input bytes, 8 output bytes each

const EXTENSION_TABLES& TablesOf(int64_t nForm) {
    return nForm == 0 ? extensionTablesScalar : extensionTablesSse2;
}
const char* NameOf(int64_t nForm) {
    return nForm == 0 ? "scalar" : "sse2";
}

std::vector<uint64_t> MakeInput() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-2000.0f, 40000.0f);
    std::vector<uint64_t> input(2 * kPixels);
    for (uint64_t& n : input) {
        float lo = dist(rng), hi = dist(rng);
        uint32_t a, b;
        std::memcpy(&a, &lo, 4);
        std::memcpy(&b, &hi, 4);
        n = uint64_t(a) | uint64_t(b) << 32;
    }
    return input;
}

uint64_t FloatPair(float lo, float hi) {
    uint32_t a, b;
    std::memcpy(&a, &lo, 4);
    std::memcpy(&b, &hi, 4);
    return uint64_t(a) | uint64_t(b) << 32;
}

// Constant registers of the kernel.
const uint64_t kScale = FloatPair(0.75f, 1.25f);
const uint64_t kBias = FloatPair(-100.0f, 50.0f);
constexpr uint64_t kBright = 0x0400040004000400ull;
constexpr uint64_t kWeight = 0x6000600060006000ull;

// The kernel through the tables: r[0..1] pixel pair, r[2..3] scale,
// r[4..5] bias, r[6..7] words, r[8] brightness, r[9] weight.
void BM_PackedKernelTables(benchmark::State& state) {
    const EXTENSION_TABLES& t = TablesOf(state.range(0));
    state.SetLabel(NameOf(state.range(0)));
    const std::vector<uint64_t> input = MakeInput();
    std::vector<uint64_t> output(kPixels);
    alignas(16) uint64_t r[16] = {};
    r[2] = r[3] = kScale;
    r[4] = r[5] = kBias;
    r[8] = kBright;
    r[9] = kWeight;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kPixels; ++i) {
            r[0] = input[2 * i];
            r[1] = input[2 * i + 1];
            t.e4[0x12](&r[0], &r[2]);     // vmul.32
            t.e4[0x10](&r[0], &r[4]);     // vadd.32
            t.e4[0x34](&r[6], &r[0]);     // vcvt.f2w
            t.e2[0x03](&r[6], &r[8]);     // padd.uw
            t.e2[0x81](&r[6], &r[9]);     // pmul.hsw
            t.e3[0x00](&r[6], &r[6], 1);  // psrl.w
            output[i] = r[6];
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixels);
}
BENCHMARK(BM_PackedKernelTables)->Arg(0)->Arg(1);

// The same kernel as byte code over the runner's data object: input at
// offset 0, output after it.
void BM_PackedKernelInterpreter(benchmark::State& state) {
    const uint32_t nSaved = vslEnabledProcessorType;
    vslEnabledProcessorType = state.range(0) == 0 ? 0u : uint32_t(VSL_PROCESSOR_SSE2);
    state.SetLabel(NameOf(state.range(0)));

    VmTest::VmRunner v(0x10000, 0x40000);
    const std::vector<uint64_t> input = MakeInput();
    std::memcpy(v.DataHost(), input.data(), input.size() * 8);

    // r1 input, r2 index, r3 count, r4 output, r5 flag; r16-r17 pixel pair,
    // r18-r19 words, r20-r21 scale, r22-r23 bias, r24 brightness, r25 weight.
    VmTest::VmAssembler a;
    auto loop = a.NewLabel();
    a.Bind(loop);
    a.LoadIndexed(0, 1, 2, 3, 16, 0);  // r16 = [r1 + r2*8]
    a.LoadIndexed(0, 1, 2, 3, 17, 8);  // r17 = [r1 + r2*8 + 8]
    a.Byte(0xE4).Byte(0x12).Byte(16).Byte(20);
    a.Byte(0xE4).Byte(0x10).Byte(16).Byte(22);
    a.Byte(0xE4).Byte(0x34).Byte(18).Byte(16);
    a.Byte(0xE2).Byte(0x03).Byte(18).Byte(24);
    a.Byte(0xE2).Byte(0x81).Byte(18).Byte(25);
    a.Byte(0xE3).Byte(0x00).Byte(18).Byte(18).Byte(1);
    a.StoreIndexed(0, 4, 2, 2, 18);  // [r4 + r2*4] = r18 (index counts 2 words)
    a.AddImm(2, 2, 2);
    a.Move(5, 2);
    a.Binary(0xC2, 5, 3);  // r5 = r2 < r3
    a.JumpIfSet(5, loop);
    a.Halt();
    v.Load(a.Code());

    for (auto _ : state) {
        v.Reset();
        v.Reg(1) = v.DataPointer();
        v.Reg(2) = 0;
        v.Reg(3) = 2 * kPixels;
        v.Reg(4) = v.DataPointer() + 16 * kPixels;
        v.Reg(20) = v.Reg(21) = kScale;
        v.Reg(22) = v.Reg(23) = kBias;
        v.Reg(24) = kBright;
        v.Reg(25) = kWeight;
        if (v.Run() != FLAG_INTERRUPT_REQUEST) {
            state.SkipWithError("the kernel did not run to its end");
            break;
        }
    }
    benchmark::DoNotOptimize(v.DataHost());
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixels);
    vslEnabledProcessorType = nSaved;
}
BENCHMARK(BM_PackedKernelInterpreter)->Arg(0)->Arg(1);

}  // namespace
