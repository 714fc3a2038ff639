// The graphics bindings beside the engine calls made directly, in one run:
// - a 100,000-triangle indexed mesh updated (UpdateIndexedTriangleList) and
//   drawn (a clear, RenderBufferTo in a 3D block, then the context's Finish)
//   every frame through the natives, with its arrays in VM memory, beside
//   the same engine calls on host arrays; on the buffered software context
//   (kind 2) and on the buffered OpenGL context (kind 3, Mesa's llvmpipe,
//   surfaceless EGL). Each row checks afterwards that the grid was drawn;
//   its "drawn" counter is the number of pixels it covers;
// - mouse moves delivered into VM code through the window's mouse caller and
//   StandardVM::CallVirtual (the host-call thread is a stand-in that returns
//   at once), as events per second.
// The lead's ratios: BM_GraphicsFrameNatives/k over BM_GraphicsFrameDirect/k
// (frames per second) for k = 2 and 3.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "common/image/mgl_image.h"
#include "common/vm/vm_test_support.h"
// The stand-in threads need the test VM first.
#include "common/vm/vm_thread_stub.h"
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "common/vm_bindings/graphics/vcs_window_object.h"

namespace {

using namespace VCSMirel2;

constexpr uint32_t kGridSide = 224;  // 2 x 223 x 223 triangles, padded below
constexpr uint32_t kGridTriangles = 100000;

// A grid mesh of kGridTriangles triangles (the last rows padded with
// repeats) and its vertices, which each frame moves a little.
struct GridMesh {
    GridMesh() {
        for (uint32_t y = 0; y < kGridSide; ++y) {
            for (uint32_t x = 0; x < kGridSide; ++x) {
                vertices.push_back(
                    {float(x) * 2.0f - 224.0f, float(y) * 2.0f - 224.0f, 400.0f, 1.0f});
                normals.push_back({0.0f, 0.0f, -1.0f, 0.0f});
            }
        }
        for (uint32_t y = 0; y + 1 < kGridSide && indices.size() < kGridTriangles * 3; ++y) {
            for (uint32_t x = 0; x + 1 < kGridSide && indices.size() < kGridTriangles * 3; ++x) {
                const uint32_t i = y * kGridSide + x;
                indices.insert(indices.end(), {i, i + 1, i + kGridSide});
                if (indices.size() < kGridTriangles * 3) {
                    indices.insert(indices.end(), {i + 1, i + kGridSide + 1, i + kGridSide});
                }
            }
        }
        while (indices.size() < kGridTriangles * 3) {
            indices.insert(indices.end(), {0, 1, kGridSide});
        }
    }
    void Move(S3DFloatVector4* p, uint64_t nFrame) const {
        const float dz = float(nFrame % 16);
        for (size_t i = 0; i < vertices.size(); ++i) {
            p[i] = vertices[i];
            p[i].z += dz;
        }
    }
    std::vector<S3DFloatVector4> vertices;
    std::vector<S3DFloatVector4> normals;
    std::vector<uint32_t> indices;
};

// A grey, lit surface.
void GridMaterial(MirelGL::S3DMaterial& material) {
    MirelGL::S3DSurfaceAttribute attribute;
    attribute.nFlags = MirelGL::s3dSurfaceGouraudShading | MirelGL::s3dSurfaceNoFogEffect;
    attribute.rgbColorMul = 0;
    attribute.rgbColorAdd = 0xC0C0C0;
    attribute.rgbShadeMul = 0;
    attribute.rgbShadeAdd = 0x101010;
    attribute.nAmbient = 64;
    attribute.nDiffusion = 192;
    material.SetSurfaceAttribute(attribute);
}

const GridMesh& Grid() {
    static const GridMesh grid;
    return grid;
}

// Kind 3 needs the OpenGL back end: a surfaceless context on llvmpipe.
MirelGL::MGLOpenGLContext* GraphicsOpenGL() {
    static MirelGL::MGLOpenGLContext* s_pContext = []() -> MirelGL::MGLOpenGLContext* {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        auto* c = new MirelGL::MGLOpenGLContext;
        return c->Create(MirelGL::MGLOpenGLContextParams{}) == 0 ? c : nullptr;
    }();
    return s_pContext;
}

// The context of a kind drawing into a 640 x 480 image, with a depth image
// in the depth format (a colour image as depth leaves the OpenGL target
// unchanged but for zeros), a white light and a depth range that holds the
// grid. A frame clears, draws in a 3D block and ends with Finish: on the
// buffered OpenGL context Flush only closes the recording, and the replay
// into OpenGL (the drawing) runs at Finish.
struct FrameTarget {
    static constexpr uint32_t kClear = 0xFF102030u;
    explicit FrameTarget(uint32_t nKind) {
        MirelGL::MGLImageBufferInfo info{};
        MirelGL::mglInitImageBufferInfo(&info);
        info.format = MirelGL::formatARGB;
        info.depth = 32;
        info.width = 640;
        info.height = 480;
        image.CreateBuffer(&info, 0, 1, 0);
        info.format = MirelGL::formatZ;
        depth.CreateBuffer(&info, 0, 1, 0);
        pContext = MirelGL::CreateRenderContext(nKind);
        if (pContext != nullptr && nKind == 3) {
            MirelGL::s3dAttachOpenGLContext(pContext, GraphicsOpenGL());
        }
        if (pContext == nullptr || pContext->AttachTargetImage(&image, &depth, nullptr) != 0) {
            delete pContext;
            pContext = nullptr;
            return;
        }
        MirelGL::S3DLightEntry light;
        light.nKind = MirelGL::s3dLightDirectional;
        light.rgbColor = 0xFFFFFF;
        light.rStrength = 1.0f;
        light.vDirection[2] = 1.0f;
        pContext->SetLightEntries(&light, 1);
        pContext->SetZClipRange(1.0, 4096.0);
    }
    ~FrameTarget() {
        if (pContext != nullptr) {
            pContext->DetachTargetImage();
        }
        delete pContext;
    }
    FrameTarget(const FrameTarget&) = delete;
    FrameTarget& operator=(const FrameTarget&) = delete;

    void BeginFrame() {
        pContext->FillClearTarget(kClear, 3);
        pContext->Begin3DRenderer(0);
    }
    void EndFrame() {
        pContext->End3DRenderer(0);
        pContext->Finish();
    }
    // The pixels the last frame drew (those not of the clear colour).
    size_t DrawnPixels() {
        MirelGL::MGLImageBufferInfo info;
        MirelGL::mglInitImageBufferInfo(&info);
        const MirelGL::MGLRect rect = {0, 0, 640, 480};
        const auto* p =
            static_cast<const uint8_t*>(image.LockBuffer(&info, MirelGL::lockRead, &rect));
        size_t n = 0;
        for (int32_t y = 0; p != nullptr && y < info.height; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(p + int64_t(y) * info.pitchLine);
            for (int32_t x = 0; x < info.width; ++x) {
                n += row[x] != kClear ? 1 : 0;
            }
        }
        image.UnlockBuffer(MirelGL::lockRead);
        return n;
    }
    // After the timed frames: the grid covers most of the picture, or the
    // row is no measurement of drawing.
    void CheckDrawn(benchmark::State& state) {
        const size_t n = DrawnPixels();
        state.counters["drawn"] = double(n);
        if (n < 640 * 480 / 2) {
            state.SkipWithError("the frame drew nothing");
        }
    }

    MirelGL::MGLImage image, depth;
    MirelGL::S3DRenderContextInterface* pContext = nullptr;
};

bool GraphicsKindReady(benchmark::State& state, uint32_t nKind) {
    if (nKind == 3 && GraphicsOpenGL() == nullptr) {
        state.SkipWithError("no OpenGL context");
        return false;
    }
    return true;
}

void BM_GraphicsFrameDirect(benchmark::State& state) {
    const auto nKind = uint32_t(state.range(0));
    if (!GraphicsKindReady(state, nKind)) {
        return;
    }
    const GridMesh& grid = Grid();
    FrameTarget target(nKind);
    if (target.pContext == nullptr) {
        state.SkipWithError("no render context");
        return;
    }
    MirelGL::S3DMaterial material;
    GridMaterial(material);
    MirelGL::S3DVertexBuffer buffer(MirelGL::S3DVertexBuffer::NewBuffer(nKind == 3 ? 3 : 0));
    const auto nVertices = uint32_t(grid.vertices.size());
    buffer.AddIndexedTriangleList(&material, 0, kGridTriangles, nVertices, grid.vertices.data(),
                                  grid.normals.data(), nullptr, nullptr, grid.indices.data());
    std::vector<S3DFloatVector4> moved(grid.vertices.size());
    uint64_t nFrame = 0;
    for (auto _ : state) {
        grid.Move(moved.data(), ++nFrame);
        buffer.UpdateIndexedTriangleList(0, 0, kGridTriangles, nVertices, moved.data(), nullptr,
                                         nullptr, nullptr, nullptr);
        target.BeginFrame();
        buffer.RenderBufferTo(target.pContext, 0, 0, -1, 1, nullptr, nullptr);
        target.EndFrame();
    }
    target.CheckDrawn(state);
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GraphicsFrameNatives(benchmark::State& state) {
    const auto nKind = uint32_t(state.range(0));
    if (!GraphicsKindReady(state, nKind)) {
        return;
    }
    vcsRegisterGraphicsBindings();
    const GridMesh& grid = Grid();
    VmTest::TestVM vm;
    Context c;
    c.vm = &vm;
    std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
    FrameTarget target(nKind);
    if (target.pContext == nullptr) {
        state.SkipWithError("no render context");
        return;
    }
    const auto nVertices = uint32_t(grid.vertices.size());
    const uint64_t nVertexBlock = vm.AllocateMemory(nVertices * 16, 0);
    const uint64_t nNormalBlock = vm.AllocateMemory(nVertices * 16, 0);
    const uint64_t nIndexBlock = vm.AllocateMemory(kGridTriangles * 12, 0);
    std::memcpy(vm.GetHostPointer(nVertexBlock, nVertices * 16), grid.vertices.data(),
                nVertices * 16);
    std::memcpy(vm.GetHostPointer(nNormalBlock, nVertices * 16), grid.normals.data(),
                nVertices * 16);
    std::memcpy(vm.GetHostPointer(nIndexBlock, kGridTriangles * 12), grid.indices.data(),
                kGridTriangles * 12);
    uint64_t nMaterial;
    uint64_t nBuffer;
    uint64_t nContext;
    {
        WorldLock world;
        auto* pMaterial = new MaterialObject();
        GridMaterial(*pMaterial);
        nMaterial = vm.AddObject(pMaterial, 0);
        nBuffer = vm.AddObject(
            new VertexBufferObject(MirelGL::S3DVertexBuffer::NewBuffer(nKind == 3 ? 3 : 0)), 0);
        nContext =
            vm.AddObject(new RenderContextObject(u"MirelGL::RenderContext", target.pContext), 0);
    }
    uint64_t add[12] = {nBuffer,      nMaterial, 0, kGridTriangles, nVertices, nVertexBlock,
                        nNormalBlock, 0,         0, nIndexBlock};
    vcs_nakedcall_MirelGL_VertexBuffer_AddIndexedTriangleList(&c, add);
    uint64_t nFrame = 0;
    for (auto _ : state) {
        // VM code writes its vertices, then calls the two natives.
        {
            VMMemoryScope scope(&c);
            void* p = nullptr;
            scope.Map(nVertexBlock, uint64_t(nVertices) * 16, &p);
            grid.Move(static_cast<S3DFloatVector4*>(p), ++nFrame);
        }
        uint64_t update[12] = {nBuffer, 0, 0, kGridTriangles, nVertices, nVertexBlock, 0, 0, 0, 0};
        vcs_nakedcall_MirelGL_VertexBuffer_UpdateIndexedTriangleList(&c, update);
        uint64_t render[12] = {nBuffer, nContext, 0, 0, ~0ull, 1, 0, 0};
        target.BeginFrame();
        vcs_nakedcall_MirelGL_VertexBuffer_RenderBufferTo(&c, render);
        target.EndFrame();
    }
    target.CheckDrawn(state);
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    vm.ResetObjectSpace(nullptr);
}

// Mouse moves into VM code, as the window's UI thread delivers them.
void BM_GraphicsMouseEventsIntoVM(benchmark::State& state) {
    setenv("QGX_WINDOW_BACKEND", "headless", 1);
    VmTest::ThreadedTestVM vm;
    vm.Initialize();
    auto* pWindow = new WindowObject(&vm);
    {
        WorldLock world;
        vm.AddObject(pWindow, 0);
    }
    if (pWindow->CreateWindow(u"bench", 64, 48, 0, nullptr) != 0) {
        state.SkipWithError("no window");
        vm.ResetObjectSpace(nullptr);
        vm.Shutdown();
        return;
    }
    const uint64_t nObject = vm.AllocateMemory(32, 0);
    auto* pBytes = static_cast<uint8_t*>(vm.GetHostPointer(nObject, 32));
    const uint64_t nTable = nObject + 16;
    const uint64_t nEntry = vcsMakePointer(0x01000000, 0x100);
    std::memcpy(pBytes, &nTable, 8);
    std::memcpy(pBytes + 16, &nEntry, 8);
    pWindow->SetVMInterface(WindowObject::VMI_MOUSE, nObject);
    MirelGL::MGLMouseInterface* pMouse = pWindow->m_pMouseInterface;
    int32_t x = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pMouse->OnMouseMove(pWindow, x++ & 255, 7, 0));
    }
    state.counters["events"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    vm.ResetObjectSpace(nullptr);
    vm.Shutdown();
}

}  // namespace

BENCHMARK(BM_GraphicsFrameDirect)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GraphicsFrameNatives)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GraphicsMouseEventsIntoVM);
