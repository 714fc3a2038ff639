// The engine classes called from scripts, each beside the same work done
// from C++ in the same run:
// - Affine.transformVectors over 10^6 points, beside a glm::mat3x2 loop over
//   the same points (target: at least 1.0 of glm's speed);
// - Image.fillImage and Image.blendImage on 1920 x 1080 images, beside the
//   pixel functions called directly on the locked buffers (target: at least
//   0.95 of their speed; the binding adds one call and the locks).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <glm/glm.hpp>

#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/script/od_context.h"
#include "common/sprite/mglx_sprite_rectangle.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/system/s_string.h"

namespace {

using namespace Ondrel;
using SSystem::SString;

// The script text in EngineBenchHost repeats these values as literals: 1000000 points, 1920 by
// 1080, and both colours. A change here must be made there too, or the script rows and the C++
// rows measure different work.
constexpr uint32_t kPoints = 1000000;
constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr uint32_t kFillColor = 0xFF336699;
// Premultiplied means that no colour channel exceeds the alpha: 0x40, 0x20 and 0x10 all stay below
// 0x80.
constexpr uint32_t kBlendColor = 0x80402010;  // premultiplied, half transparent

// A machine with the engine classes and a script object holding the values.
class EngineBenchHost {
public:
    // Builds everything the timed calls need, so that they measure only one method each. The class
    // is declared first, then an instance is made, then its setup method allocates the buffers and
    // images. Each point takes two 4-byte floats, so 1,000,000 points need the 8,000,000 bytes
    // given to each ArrayBuffer. A failed step leaves m_bReady false, which the benchmarks test
    // before they call anything else.
    EngineBenchHost() {
        odRegisterScriptEngineClasses();
        m_vm.Initialize(0x7F);
        m_pContext = m_vm.GetMainContext();
        const char16_t* pwszText =
            u"class EngineBench {\n"
            u"  Vector2D src; Vector2D dst; Affine af; Image a; Image b;\n"
            u"  void setup() {\n"
            u"    src = new Vector2D(new ArrayBuffer(8000000));\n"
            u"    dst = new Vector2D(new ArrayBuffer(8000000));\n"
            u"    af = new Affine(); af.setRotation(0.3); af.setPosition(5, 7);\n"
            u"    a = new Image(); a.createImage(1920, 1080);\n"
            u"    b = new Image(); b.createImage(1920, 1080); b.fillImage(0x80402010);\n"
            u"  }\n"
            u"  void points() { af.transformVectors(dst, src, 1000000); }\n"
            u"  void fill() { a.fillImage(0xFF336699); }\n"
            u"  void blend() { a.blendImage(b); }\n"
            u"}\n";
        m_vm.RunScript(m_pContext, pwszText, u"engine_bench.od");
        m_pBench = m_pContext->EvaluateText(u"new EngineBench()", nullptr, nullptr);
        // The null test comes first because Call uses m_pBench as the receiver.
        m_bReady = m_pBench != nullptr && Call(u"setup");
        if (m_bReady) {
            // The source points: random, the same for the glm loop.
            auto* pSrc = Member<ODTypedArrayPointer>(u"src");
            // Asks for the whole window, 8 * 1,000,000 bytes, before anything is written; a null
            // window means the points cannot be filled in and the host is not ready.
            m_bReady = pSrc != nullptr && pSrc->GetWindowBytes(0, 8ull * kPoints) != nullptr;
            if (m_bReady) {
                // Seed 1 and this range are repeated in the two C++ point benchmarks, so all three
                // transform the same points.
                std::mt19937 random(1);
                std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
                auto* p = reinterpret_cast<float*>(pSrc->GetWindowBytes(0, 8ull * kPoints));
                // Coordinates are interleaved: point i lies at p[2 * i] and p[2 * i + 1], hence
                // two draws per point, x before y.
                for (uint32_t i = 0; i < 2 * kPoints; ++i) {
                    p[i] = value(random);
                }
            }
        }
    }
    // The object is released in the destructor's body, while m_vm still exists; members are
    // destroyed only after the body has run.
    ~EngineBenchHost() { m_pContext->ReleaseObject(m_pBench); }

    // Calls a method of the bench object without arguments and drops its result. Success is judged
    // by the context's pending exception, which is then cleared so that it cannot make a later
    // call look failed.
    bool Call(const char16_t* pwszMethod) {
        m_pContext->ReleaseObject(
            m_pContext->CallMethod(m_pBench, pwszMethod, nullptr, 0, 0, nullptr));
        const bool bRight = m_pContext->GetException() == nullptr;
        m_pContext->ClearException();
        return bRight;
    }
    // The member's value (not counted; the bench object keeps it).
    template <class T>
    T* Member(const char16_t* pwszName) {
        // The reference from GetMember is released here, after the value behind it has been taken.
        // The caller must not release the returned pointer, and must check it for null.
        ODObject* pMember = m_pBench->GetMember(m_pContext, pwszName);
        T* p = pMember != nullptr ? vslDynamicCast<T>(pMember->Dereference()) : nullptr;
        m_pContext->ReleaseObject(pMember);
        return p;
    }

    ODVirtualMachine m_vm;
    // Obtained from m_vm and not released by this class; it is of use only as long as the machine
    // lives.
    ODContext* m_pContext = nullptr;
    ODObject* m_pBench = nullptr;
    bool m_bReady = false;
};

void BM_EngineClass_TransformVectors_Script(benchmark::State& state) {
    EngineBenchHost host;
    // One untimed call proves that the method runs; the timed calls do not check their result.
    if (!host.m_bReady || !host.Call(u"points")) {
        state.SkipWithError("the script does not run");
        return;
    }
    for (auto _ : state) {
        host.Call(u"points");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
}

void BM_EngineClass_TransformVectors_Glm(benchmark::State& state) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    std::vector<glm::vec2> src(kPoints);
    std::vector<glm::vec2> dst(kPoints);
    // x and y are drawn in separate statements, which fixes their order and matches the
    // interleaved fill of the script's buffer.
    for (glm::vec2& v : src) {
        v.x = value(random);
        v.y = value(random);
    }
    // The same angle and translation as in the script's setup. With c about 0.955 and s about
    // 0.296, the point (1, 0) goes to about (5.955, 7.296).
    const float c = static_cast<float>(std::cos(0.3));
    const float s = static_cast<float>(std::sin(0.3));
    // Three columns of two rows: the linear part, then the translation.
    const glm::mat3x2 m(c, s, -s, c, 5.0f, 7.0f);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kPoints; ++i) {
            // The third component 1 brings in the translation column; with 0 the points would only
            // be rotated.
            dst[i] = m * glm::vec3(src[i], 1.0f);
        }
        // Nothing reads dst afterwards, so these two calls keep the compiler from dropping the
        // stores.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
}

// The engine's point routine called directly (what the script call adds to
// is this).
void BM_EngineClass_TransformVectors_Engine(benchmark::State& state) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    std::vector<MirelGL::MGLVector2D> src(kPoints);
    std::vector<MirelGL::MGLVector2D> dst(kPoints);
    for (MirelGL::MGLVector2D& v : src) {
        v.x = value(random);
        v.y = value(random);
    }
    // The same six numbers in the same order as the columns of the glm matrix.
    MirelGL::MGLAffine a(static_cast<float>(std::cos(0.3)), static_cast<float>(std::sin(0.3)),
                         static_cast<float>(-std::sin(0.3)), static_cast<float>(std::cos(0.3)),
                         5.0f, 7.0f);
    for (auto _ : state) {
        MirelGL::mglTransformVectorsByAffine(a, dst.data(), src.data(), kPoints);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
}

void BM_EngineClass_FillImage_Script(benchmark::State& state) {
    EngineBenchHost host;
    if (!host.m_bReady || !host.Call(u"fill")) {
        state.SkipWithError("the script does not run");
        return;
    }
    for (auto _ : state) {
        host.Call(u"fill");
    }
    // Items are pixels, 1920 * 1080 = 2,073,600 per iteration. The cast comes first so that the
    // whole product is 64-bit; in 32 bits it would overflow from 1,036 iterations on.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

void BM_EngineClass_BlendImage_Script(benchmark::State& state) {
    EngineBenchHost host;
    if (!host.m_bReady || !host.Call(u"blend")) {
        state.SkipWithError("the script does not run");
        return;
    }
    // The target is not reset between iterations, so each blend works on the result of the one
    // before; the direct row does the same.
    for (auto _ : state) {
        host.Call(u"blend");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

// Two engine images locked whole for the direct calls.
struct DirectImages {
    // The images come before the records because the records point into their pixels.
    MirelGL::MGLImage a;
    MirelGL::MGLImage b;
    MirelGL::MGLImageBuffer recordA;
    MirelGL::MGLImageBuffer recordB;
    bool bReady = false;

    DirectImages() {
        a.CreateImage(kWidth, kHeight, 0, 32, 0, 1, 0);
        b.CreateImage(kWidth, kHeight, 0, 32, 0, 1, 0);
        // The second image is locked only if the first lock succeeded, and bReady needs both.
        bReady = Lock(a, recordA) && Lock(b, recordB);
        if (bReady) {
            // Gives the source the same colour as the script's setup gives its image b.
            MirelGL::mglFillImageBuffer(&recordB, &kBlendColor, nullptr);
        }
    }
    // Describes an image's pixels in a record that the pixel functions accept: the lock fills in
    // info, the record is set up from it, and the address returned by the lock becomes pImage. A
    // null address is reported as false.
    static bool Lock(MirelGL::MGLImage& image, MirelGL::MGLImageBuffer& record) {
        MirelGL::MGLImageBufferInfo info;
        MirelGL::mglInitImageBufferInfo(&info);
        void* p = image.LockBuffer(&info, MirelGL::lockReadWrite, nullptr);
        MirelGL::mglInitEmptyImageBuffer(&record);
        MirelGL::mglInitImageBufferFromInfo(&record, &info);
        record.pImage = static_cast<uint8_t*>(p);
        image.UnlockBuffer(MirelGL::lockReadWrite);
        return p != nullptr;
    }
};

void BM_EngineClass_FillImage_Direct(benchmark::State& state) {
    // Creating the images and filling the source happen before the loop and are not timed.
    DirectImages images;
    if (!images.bReady) {
        state.SkipWithError("no image");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MirelGL::mglFillImageBuffer(&images.recordA, &kFillColor, nullptr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

void BM_EngineClass_BlendImage_Direct(benchmark::State& state) {
    DirectImages images;
    if (!images.bReady) {
        state.SkipWithError("no image");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MirelGL::mglBlendImageBuffer(&images.recordA, &images.recordB, 0, 0, nullptr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

}  // namespace

// Rows to be compared are registered next to each other, so they appear together in the report.
BENCHMARK(BM_EngineClass_TransformVectors_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineClass_TransformVectors_Glm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineClass_TransformVectors_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineClass_FillImage_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineClass_FillImage_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineClass_BlendImage_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineClass_BlendImage_Direct)->Unit(benchmark::kMillisecond);
