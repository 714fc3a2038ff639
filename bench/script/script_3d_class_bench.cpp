// The 3D value structures beside glm in the same run:
// - Matrix3D.transformVectors from a script over 100,000 vertex records (four
//   floats, the fourth copied), beside a glm::mat3 loop over glm::vec4
//   records doing the same (target: at least 1.0 of glm's speed);
// - S3DFloatQuaternion::SetSlerp and Multiply and S3DFloatMatrix3::GetInverse
//   in tight loops over 1,024 inputs, beside glm::slerp, glm::quat products
//   and glm::inverse (reported with their ratios: the float and double steps
//   of these operations are fixed and can cost against glm).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <random>
#include <vector>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/scene/s3d_math.h"
#include "common/script/od_context.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"

namespace {

using namespace Ondrel;
using MirelGL::S3DFloatQuaternion;

// Vertex records per iteration. The script text in Script3DBenchHost repeats this number as 100000
// and as buffers of 1600000 bytes (100,000 records of four 4-byte floats), so a change here must
// be made there too. The transform is timed through the script, through the engine routine and
// through glm, with the same rotation, offset and random seed; the other operations are timed as
// engine and glm pairs on inputs drawn from shared helpers. Inputs are prepared before the timed
// loops.
constexpr uint32_t kVertices = 100000;
// Inputs per iteration for slerp, product and inverse; the rates count single operations, not
// batches.
constexpr uint32_t kInputs = 1024;

// A machine with the engine classes and a script object holding a matrix
// and two vertex arrays.
class Script3DBenchHost {
public:
    Script3DBenchHost() {
        odRegisterScriptEngineClasses();
        m_vm.Initialize(0x7F);
        m_pContext = m_vm.GetMainContext();
        // setup must run before vertices, since it creates the arrays, the matrix and the offset.
        // Axis (1, 2, 3), angle 0.7 and offset (5, 7, 9) are the numbers the glm and engine cases
        // use, so change them together.
        const char16_t* pwszText =
            u"class Bench3D {\n"
            u"  Vector3D4 src; Vector3D4 dst; Matrix3D m; Vector3D offset;\n"
            u"  void setup() {\n"
            u"    src = new Vector3D4(new ArrayBuffer(1600000));\n"
            u"    dst = new Vector3D4(new ArrayBuffer(1600000));\n"
            u"    Quaternion q = new Quaternion(); q.setRodriguesRotaion(new Vector3D(1, 2, 3), "
            u"0.7);\n"
            u"    m = new Matrix3D(q); offset = new Vector3D(5, 7, 9);\n"
            u"  }\n"
            u"  void vertices() { m.transformVectors(dst, src, 100000, offset); }\n"
            u"}\n";
        m_vm.RunScript(m_pContext, pwszText, u"bench_3d.od");
        m_pBench = m_pContext->EvaluateText(u"new Bench3D()", nullptr, nullptr);
        // setup is called only if the object was made; an exception in it leaves the host not
        // ready.
        m_bReady = m_pBench != nullptr && Call(u"setup");
        // Fills the script's source array from C++, straight into its bytes, so that no script
        // loop is needed for 400,000 floats.
        if (m_bReady) {
            ODObject* pMember = m_pBench->GetMember(m_pContext, u"src");
            auto* pSrc = pMember != nullptr
                             ? vslDynamicCast<ODTypedArrayPointer>(pMember->Dereference())
                             : nullptr;
            // Asks for the whole window, 16 * 100,000 = 1,600,000 bytes from offset 0. A null
            // here, or a member of another type, makes the host not ready.
            uint8_t* p = pSrc != nullptr ? pSrc->GetWindowBytes(0, 16ull * kVertices) : nullptr;
            // p is used after this release, which relies on the bench object's own src field still
            // holding the array.
            m_pContext->ReleaseObject(pMember);
            m_bReady = p != nullptr;
            if (m_bReady) {
                std::mt19937 random(1);
                std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
                auto* pFloats = reinterpret_cast<float*>(p);
                for (uint32_t i = 0; i < 4 * kVertices; ++i) {
                    pFloats[i] = value(random);
                }
            }
        }
    }
    // The destructor body runs before the members are destroyed, so m_vm and its context still
    // exist when the object is released.
    ~Script3DBenchHost() { m_pContext->ReleaseObject(m_pBench); }

    // Calls a method without arguments on the bench object, drops its result and tells whether it
    // ended without an exception. The exception is cleared so that it cannot make the next call
    // look failed.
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

void BM_Script3D_TransformVectors_Script(benchmark::State& state) {
    Script3DBenchHost host;
    // One untimed call proves that the method runs; the timed loop ignores the result of Call.
    if (!host.m_bReady || !host.Call(u"vertices")) {
        state.SkipWithError("the script does not run");
        return;
    }
    for (auto _ : state) {
        // The time covers the call by name and the interpreter as well as the transform itself.
        host.Call(u"vertices");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kVertices);
}

void BM_Script3D_TransformVectors_Glm(benchmark::State& state) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    std::vector<glm::vec4> src(kVertices);
    std::vector<glm::vec4> dst(kVertices);
    for (glm::vec4& v : src) {
        v = glm::vec4(value(random), value(random), value(random), value(random));
    }
    // angleAxis needs a unit axis; (1, 2, 3) has length about 3.742, so it is normalized to about
    // (0.267, 0.535, 0.802).
    const glm::mat3 m = glm::mat3_cast(glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3))));
    const glm::vec3 offset(5, 7, 9);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kVertices; ++i) {
            // Only x, y and z are rotated and moved; w is carried over unchanged.
            dst[i] = glm::vec4(m * glm::vec3(src[i]) + offset, src[i].w);
        }
        // Together these two calls make the compiler treat the output as read, so it cannot drop
        // the loop or its writes.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kVertices);
}

// The engine's vertex routine called directly (what the script call adds to
// is this).
void BM_Script3D_TransformVectors_Engine(benchmark::State& state) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    // Flat storage, four floats a record: record i starts at index 4 * i.
    std::vector<float> src(4 * kVertices);
    std::vector<float> dst(4 * kVertices);
    for (float& f : src) {
        f = value(random);
    }
    // The rotation is built with glm here too, so both sides apply the same numbers and differ
    // only in the routine.
    const glm::mat3 g = glm::mat3_cast(glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3))));
    S3DFloatMatrix3 m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // glm indexes the column first, the engine matrix here the row first, hence the
            // swapped indices: m.m[0][2] takes g[2][0], the x of the third column.
            m.m[r][c] = g[c][r];
        }
    }
    const S3DFloatVector offset(5, 7, 9);
    for (auto _ : state) {
        m.TransformVertices(dst.data(), src.data(), kVertices, offset);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kVertices);
}

// Unit quaternions with w > 0, the same for both sides.
std::vector<glm::quat> RandomQuaternions(uint32_t nSeed) {
    // A fixed seed gives the same inputs on each call. Seeds 1 and 2 make the two operands of
    // slerp and product, seed 3 the matrices.
    std::mt19937 random(nSeed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<glm::quat> out(kInputs);
    for (glm::quat& q : out) {
        // Four normal draws scaled to unit length spread evenly over all directions. The compiler
        // may choose the order of the four draws, but both sides take their inputs from this
        // function and so still agree.
        q = glm::normalize(
            glm::quat(normal(random), normal(random), normal(random), normal(random)));
        // q and -q are the same rotation, so the sign can be flipped freely: w = -0.5 with x = y =
        // z = 0.5 becomes w = 0.5 with x = y = z = -0.5.
        if (q.w < 0.0f) {
            q = -q;
        }
    }
    return out;
}

std::vector<S3DFloatQuaternion> ToEngine(const std::vector<glm::quat>& quaternions) {
    std::vector<S3DFloatQuaternion> out;
    out.reserve(quaternions.size());
    for (const glm::quat& q : quaternions) {
        // Components are passed by name with w first, so the order in which glm stores them does
        // not matter.
        out.emplace_back(q.w, q.x, q.y, q.z);
    }
    return out;
}

void BM_Script3D_Slerp_Engine(benchmark::State& state) {
    const auto a = ToEngine(RandomQuaternions(1));
    const auto b = ToEngine(RandomQuaternions(2));
    std::vector<S3DFloatQuaternion> out(kInputs);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kInputs; ++i) {
            // The factor comes first here and last in glm::slerp; both cases must use the same
            // 0.3.
            out[i].SetSlerp(0.3f, a[i], b[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInputs);
}

void BM_Script3D_Slerp_Glm(benchmark::State& state) {
    const auto a = RandomQuaternions(1);
    const auto b = RandomQuaternions(2);
    std::vector<glm::quat> out(kInputs);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kInputs; ++i) {
            out[i] = glm::slerp(a[i], b[i], 0.3f);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInputs);
}

void BM_Script3D_Multiply_Engine(benchmark::State& state) {
    const auto a = ToEngine(RandomQuaternions(1));
    const auto b = ToEngine(RandomQuaternions(2));
    std::vector<S3DFloatQuaternion> out(kInputs);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kInputs; ++i) {
            // Multiply changes out[i] itself, so the left operand is copied in first. Without the
            // copy, each iteration would multiply onto the last one's product. The copy is part of
            // the measured time.
            out[i] = a[i];
            out[i].Multiply(b[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInputs);
}

void BM_Script3D_Multiply_Glm(benchmark::State& state) {
    const auto a = RandomQuaternions(1);
    const auto b = RandomQuaternions(2);
    std::vector<glm::quat> out(kInputs);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kInputs; ++i) {
            out[i] = a[i] * b[i];
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInputs);
}

// Well-conditioned matrices: rotations scaled per column.
std::vector<glm::mat3> RandomMatrices() {
    const auto q = RandomQuaternions(3);
    std::vector<glm::mat3> out(kInputs);
    for (uint32_t i = 0; i < kInputs; ++i) {
        // glm::mat3(s) puts s on the diagonal, so one factor scales all three columns: 1.0 for i =
        // 0 up to 2.023 for i = 1023. The determinant is the cube of the factor, about 1 to 8.28,
        // so no input is singular.
        out[i] = glm::mat3_cast(q[i]) * glm::mat3(1.0f + 0.001f * static_cast<float>(i));
    }
    return out;
}

void BM_Script3D_Matrix3Inverse_Engine(benchmark::State& state) {
    const auto matrices = RandomMatrices();
    std::vector<S3DFloatMatrix3> in(kInputs);
    std::vector<S3DFloatMatrix3> out(kInputs);
    for (uint32_t i = 0; i < kInputs; ++i) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Same index swap as in the transform case, done before timing so the conversion
                // is not measured.
                in[i].m[r][c] = matrices[i][c][r];
            }
        }
    }
    for (auto _ : state) {
        for (uint32_t i = 0; i < kInputs; ++i) {
            // The inverse is written to the argument, so each result lands in its own slot of out.
            in[i].GetInverse(out[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInputs);
}

void BM_Script3D_Matrix3Inverse_Glm(benchmark::State& state) {
    const auto in = RandomMatrices();
    std::vector<glm::mat3> out(kInputs);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kInputs; ++i) {
            // glm returns the inverse by value; the inputs are the same matrices the engine case
            // converts.
            out[i] = glm::inverse(in[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInputs);
}

}  // namespace

// Times are per batch, 100,000 vertices or 1,024 inputs, so compare across groups by items per
// second. Cases of one operation are registered next to each other to be read together.
BENCHMARK(BM_Script3D_TransformVectors_Script)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Script3D_TransformVectors_Glm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Script3D_TransformVectors_Engine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Script3D_Slerp_Engine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Script3D_Slerp_Glm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Script3D_Multiply_Engine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Script3D_Multiply_Glm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Script3D_Matrix3Inverse_Engine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Script3D_Matrix3Inverse_Glm)->Unit(benchmark::kMicrosecond);
