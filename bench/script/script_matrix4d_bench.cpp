// The 4x4 float matrix beside glm in the same run:
// - S3DFloatMatrix4::Multiply and SetInverse in tight loops over 1,024
//   well-conditioned matrices, beside glm's mat4 operator* and glm::inverse
//   on the same matrices (target: at least 1.0 of glm's speed);
// - Matrix4D.mul and Matrix4D.inverse called 1,000 times from a script loop,
//   beside the same loop calling an empty script method: the difference is
//   what a Matrix4D call costs over a bare script call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <glm/glm.hpp>
#include <random>
#include <vector>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"

namespace {

using namespace Ondrel;

constexpr uint32_t kMatrix4Inputs = 1024;
constexpr uint32_t kMatrix4ScriptCalls = 1000;

// Random matrices with a dominant diagonal, as records and as glm matrices
// (glm is column-major: element (r, c) is g[c][r]).
struct Matrix4BenchInputs {
    std::vector<S3DFloatMatrix4> records;
    std::vector<glm::mat4> glms;

    explicit Matrix4BenchInputs(uint32_t nSeed) : records(kMatrix4Inputs), glms(kMatrix4Inputs) {
        std::mt19937 random(nSeed);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (uint32_t i = 0; i < kMatrix4Inputs; ++i) {
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) {
                    const float f = value(random) + (r == c ? 4.0f : 0.0f);
                    records[i].m[r][c] = f;
                    glms[i][c][r] = f;
                }
            }
        }
    }
};

void BM_Matrix4_Multiply_Engine(benchmark::State& state) {
    const Matrix4BenchInputs a(1);
    const Matrix4BenchInputs b(2);
    std::vector<S3DFloatMatrix4> out(kMatrix4Inputs);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kMatrix4Inputs; ++i) {
            S3DFloatMatrix4 product = a.records[i];
            out[i] = product.Multiply(b.records[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMatrix4Inputs);
}

void BM_Matrix4_Multiply_Glm(benchmark::State& state) {
    const Matrix4BenchInputs a(1);
    const Matrix4BenchInputs b(2);
    std::vector<glm::mat4> out(kMatrix4Inputs);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kMatrix4Inputs; ++i) {
            out[i] = a.glms[i] * b.glms[i];
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMatrix4Inputs);
}

void BM_Matrix4_Inverse_Engine(benchmark::State& state) {
    const Matrix4BenchInputs a(3);
    std::vector<S3DFloatMatrix4> out(kMatrix4Inputs);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kMatrix4Inputs; ++i) {
            out[i].SetInverse(a.records[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMatrix4Inputs);
}

void BM_Matrix4_Inverse_Glm(benchmark::State& state) {
    const Matrix4BenchInputs a(3);
    std::vector<glm::mat4> out(kMatrix4Inputs);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kMatrix4Inputs; ++i) {
            out[i] = glm::inverse(a.glms[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMatrix4Inputs);
}

// A machine with the engine classes and a script object whose methods loop
// 1,000 times over one call each.
class Matrix4BenchHost {
public:
    Matrix4BenchHost() {
        odRegisterScriptEngineClasses();
        m_vm.Initialize(0x7F);
        m_pContext = m_vm.GetMainContext();
        // b is a signed permutation: repeated products stay finite.
        const char16_t* pwszText =
            u"class Bench4D {\n"
            u"  Matrix4D a; Matrix4D b;\n"
            u"  void setup() {\n"
            u"    a = new Matrix4D(4, 1, 0, 2, 0, 3, 1, 0, 1, 0, 5, 1, 0, 2, 0, 6);\n"
            u"    b = new Matrix4D(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0);\n"
            u"  }\n"
            u"  void nothing() {}\n"
            u"  void emptyLoop() { for (int i = 0; i < 1000; i++) { nothing(); } }\n"
            u"  void mulLoop() { for (int i = 0; i < 1000; i++) { a.mul(b); } }\n"
            u"  void inverseLoop() { for (int i = 0; i < 1000; i++) { a.inverse(); } }\n"
            u"}\n";
        m_vm.RunScript(m_pContext, pwszText, u"bench_4d.od");
        m_pBench = m_pContext->EvaluateText(u"new Bench4D()", nullptr, nullptr);
        m_bReady = m_pBench != nullptr && Call(u"setup");
    }
    ~Matrix4BenchHost() { m_pContext->ReleaseObject(m_pBench); }
    Matrix4BenchHost(const Matrix4BenchHost&) = delete;
    Matrix4BenchHost& operator=(const Matrix4BenchHost&) = delete;

    bool Call(const char16_t* pwszMethod) {
        m_pContext->ReleaseObject(
            m_pContext->CallMethod(m_pBench, pwszMethod, nullptr, 0, 0, nullptr));
        const bool bRight = m_pContext->GetException() == nullptr;
        m_pContext->ClearException();
        return bRight;
    }

    ODVirtualMachine m_vm;
    ODContext* m_pContext = nullptr;
    ODObject* m_pBench = nullptr;
    bool m_bReady = false;
};

void Matrix4ScriptLoop(benchmark::State& state, const char16_t* pwszLoop) {
    Matrix4BenchHost host;
    if (!host.m_bReady || !host.Call(pwszLoop)) {
        state.SkipWithError("the script does not run");
        return;
    }
    for (auto _ : state) {
        host.Call(pwszLoop);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMatrix4ScriptCalls);
}

void BM_Matrix4_Script_Mul(benchmark::State& state) {
    Matrix4ScriptLoop(state, u"mulLoop");
}
void BM_Matrix4_Script_Inverse(benchmark::State& state) {
    Matrix4ScriptLoop(state, u"inverseLoop");
}
void BM_Matrix4_Script_EmptyMethod(benchmark::State& state) {
    Matrix4ScriptLoop(state, u"emptyLoop");
}

}  // namespace

BENCHMARK(BM_Matrix4_Multiply_Engine);
BENCHMARK(BM_Matrix4_Multiply_Glm);
BENCHMARK(BM_Matrix4_Inverse_Engine);
BENCHMARK(BM_Matrix4_Inverse_Glm);
BENCHMARK(BM_Matrix4_Script_Mul);
BENCHMARK(BM_Matrix4_Script_Inverse);
BENCHMARK(BM_Matrix4_Script_EmptyMethod);
