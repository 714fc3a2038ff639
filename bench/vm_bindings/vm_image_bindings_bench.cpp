// The image bindings' pixel functions on 1920 x 1080 VM image buffers, in one
// run beside the same engine calls made directly on engine buffers and
// beside pixman doing the same blend, as pixels per second:
// - mglBlendImageBuffer (premultiplied source over target) through its native
//   on the pixels of two VM images, the engine call, and pixman's OVER;
// - mglGaussianBlur at radius 8 through its native, and the engine call, on
//   one thread and with every worker.
// The natives are called the way VM code calls them, through the VM's
// system call by the name a module imports, with their records in VM memory.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_system_info.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/image/vcs_image_bindings.h"
#include "common/vm_bindings/image/vcs_image_buffer_natives.h"
#include "common/vm_bindings/image/vcs_image_object.h"
#include "common/vm_bindings/vcs_native_frame.h"

namespace {

using namespace MirelGL;
using namespace VCSMirel2;

constexpr int32_t kWidth = 1920, kHeight = 1080;

void ImageBindingsRate(benchmark::State& state) {
    state.counters["pixels"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kWidth * kHeight, benchmark::Counter::kIsRate);
}

// Premultiplied ARGB contents, the same for a seed on every side.
void ImageBindingsFill(uint8_t* p, int32_t nPitch, uint32_t nSeed) {
    uint32_t s = nSeed;
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = p + int64_t{y} * nPitch;
        for (int32_t i = 0; i + 3 < nPitch; i += 4) {
            s = s * 1664525u + 1013904223u;
            const uint32_t a = s >> 24;
            const uint32_t c = (a * ((s >> 8) & 0xFF)) >> 8;
            const uint32_t v = (a << 24) | (c * 0x010101u);
            std::memcpy(row + i, &v, 4);
        }
    }
}

// An engine buffer of the benchmark size.
struct EngineBuffer {
    explicit EngineBuffer(uint32_t nSeed) {
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        info.format = formatARGB;
        info.depth = 32;
        info.width = kWidth;
        info.height = kHeight;
        p = mglCreateImageBuffer(&info, 0);
        ImageBindingsFill(p->pImage, p->pitchLine, nSeed);
    }
    ~EngineBuffer() { mglReleaseImageBuffer(p); }
    EngineBuffer(const EngineBuffer&) = delete;
    EngineBuffer& operator=(const EngineBuffer&) = delete;
    MGLImageBuffer* p;
};

// A VM with VM images of the benchmark size and a VMImageBuffer record in
// VM memory over each image's pixels.
class ImageBindingsVM {
public:
    ImageBindingsVM() {
        vcsRegisterImageBindings();
        m_context.vm = &m_vm;
        std::atomic_ref<uint32_t>(m_context.runState).store(VCSMirel2Processor::RUN_RUNNING);
    }
    ~ImageBindingsVM() { m_vm.ResetObjectSpace(nullptr); }

    // A VM image filled like an engine buffer of the seed; its record.
    uint64_t Image(uint32_t nSeed) {
        auto* pImage = new VCSImageObject();
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        info.format = formatARGB;
        info.depth = 32;
        info.width = kWidth;
        info.height = kHeight;
        pImage->CreateBuffer(&info, 0, 1, 0);
        MGLImageBuffer* pBuffer = pImage->GetImageBuffer();
        ImageBindingsFill(pBuffer->pImage, pBuffer->pitchLine, nSeed);
        uint64_t nReference;
        {
            WorldLock world;
            nReference = m_vm.AddObject(pImage, 0);
        }
        MGLImageBufferInfo described;
        mglCopyImageBufferInfo(&described, pBuffer);
        const VMImageBuffer record{described, 0, nReference & 0xFFFFFFFF00000000ull};
        const uint64_t pRecord = m_vm.AllocateMemory(sizeof(record), 0);
        std::memcpy(m_vm.GetHostPointer(pRecord, sizeof(record)), &record, sizeof(record));
        return pRecord;
    }
    // Calls a native by its module name.
    const char16_t* Call(uint32_t nIndex, uint64_t* pSlots) {
        return m_vm.SystemCall(&m_context, nIndex, pSlots);
    }
    uint32_t Index(const char16_t* pwszName) {
        return uint32_t(m_vm.GetNativeNames().FindOrAdd(pwszName));
    }

private:
    VmTest::TestVM m_vm;
    Context m_context;
};

void BM_VMImageNative_mglBlendImageBuffer(benchmark::State& state) {
    ImageBindingsVM vm;
    const uint64_t pSource = vm.Image(1), pTarget = vm.Image(2);
    const uint32_t nIndex = vm.Index(u"MirelGL::mglBlendImageBuffer");
    for (auto _ : state) {
        uint64_t slots[8] = {pTarget, pSource, 0, 0, 0};
        vm.Call(nIndex, slots);
        benchmark::ClobberMemory();
    }
    ImageBindingsRate(state);
}

void BM_VMImageEngine_mglBlendImageBuffer(benchmark::State& state) {
    EngineBuffer source(1), target(2);
    for (auto _ : state) {
        mglBlendImageBuffer(target.p, source.p, 0, 0, nullptr);
        benchmark::ClobberMemory();
    }
    ImageBindingsRate(state);
}

void BM_VMImagePixman_over(benchmark::State& state) {
    EngineBuffer source(1), target(2);
    pixman_image_t* pSource = pixman_image_create_bits(
        PIXMAN_a8r8g8b8, kWidth, kHeight, reinterpret_cast<uint32_t*>(source.p->pImage),
        source.p->pitchLine);
    pixman_image_t* pTarget = pixman_image_create_bits(
        PIXMAN_a8r8g8b8, kWidth, kHeight, reinterpret_cast<uint32_t*>(target.p->pImage),
        target.p->pitchLine);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_OVER, pSource, nullptr, pTarget, 0, 0, 0, 0, 0, 0,
                                 kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(pSource);
    pixman_image_unref(pTarget);
    ImageBindingsRate(state);
}

// The blur at radius 8 with the spread the image benchmarks use (2r^2).
// Arg 0: logical processors (0: as detected).
constexpr int32_t kBlurRadius = 8;
constexpr float kBlurSpread = float(kBlurRadius * kBlurRadius) * 2.0f;

struct ImageBindingsWorkers {
    explicit ImageBindingsWorkers(int64_t n) : nSaved(SSystem::g_cpuLogicalCount) {
        if (n != 0) {
            SSystem::g_cpuLogicalCount = uint32_t(n);
        }
    }
    ~ImageBindingsWorkers() { SSystem::g_cpuLogicalCount = nSaved; }
    uint32_t nSaved;
};

void BM_VMImageNative_mglGaussianBlur(benchmark::State& state) {
    ImageBindingsWorkers workers(state.range(0));
    ImageBindingsVM vm;
    const uint64_t pSource = vm.Image(1), pTemp = vm.Image(2), pTarget = vm.Image(3);
    const uint32_t nIndex = vm.Index(u"MirelGL::mglGaussianBlur");
    const double fSpread = kBlurSpread;
    uint64_t nSpread;
    std::memcpy(&nSpread, &fSpread, 8);
    for (auto _ : state) {
        uint64_t slots[8] = {pTarget, pSource, pTemp, nSpread, uint64_t(kBlurRadius)};
        vm.Call(nIndex, slots);
        benchmark::ClobberMemory();
    }
    ImageBindingsRate(state);
}

void BM_VMImageEngine_mglGaussianBlur(benchmark::State& state) {
    ImageBindingsWorkers workers(state.range(0));
    EngineBuffer source(1), temp(2), target(3);
    for (auto _ : state) {
        mglGaussianBlur(target.p, source.p, temp.p, kBlurSpread, kBlurRadius);
        benchmark::ClobberMemory();
    }
    ImageBindingsRate(state);
}

}  // namespace

BENCHMARK(BM_VMImageNative_mglBlendImageBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VMImageEngine_mglBlendImageBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VMImagePixman_over)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VMImageNative_mglGaussianBlur)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VMImageEngine_mglGaussianBlur)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
