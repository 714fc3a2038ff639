// Random argument slots against the material, vertex-buffer and
// render-context natives over a software render context that draws into an
// image: object handles of each family, pointers at and past the ends of VM
// blocks whose bytes the input fills (mesh-information records, arrays of
// pointers, vertices), and counts of arrays, lights and instances that are
// small, huge or negative. The sanitizers are the oracle.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_render_context.h"
#include "common/image/mgl_image.h"
#include "common/vm/vcs_context.h"
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "vm_fuzz_support.h"

using namespace VCSMirel2;

namespace {

bool GraphicsFamily(const std::u16string& name) {
    return name.starts_with(u"MirelGL_Material_") || name.starts_with(u"MirelGL_RenderContext_") ||
           name.starts_with(u"MirelGL_VertexBuffer_");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool s_bRegistered = vcsRegisterGraphicsBindings();
    (void)s_bRegistered;
    uint32_t nNatives = 0;
    const NATIVE_ENTRY* pNatives = vcsGetGraphicsBindingNatives(&nNatives);
    std::vector<NativeFunction> natives;
    for (uint32_t i = 0; i < nNatives; ++i) {
        const std::u16string name(pNatives[i].m_pwszName);
        // Type 3 would ask the OpenGL back end.
        if (GraphicsFamily(name) && name != u"MirelGL_VertexBuffer_NewBuffer" &&
            name != u"MirelGL_RenderContext_NewContext") {
            natives.push_back(pNatives[i].m_pfnNative);
        }
    }
    uint32_t nExportOnly = 0;
    const NativeFunction* pExportOnly = vcsGetGraphicsExportOnlyNatives(&nExportOnly);
    for (uint32_t i = 0; i + 1 < nExportOnly; ++i) {  // the last is the window's
        natives.push_back(pExportOnly[i]);
    }

    vm_fuzz::FuzzVM vm;
    Context c;
    c.vm = &vm;
    std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);

    vm_fuzz::StepReader in(data, size);
    // Blocks filled from the input: small ones in a heap buffer, larger ones
    // of their own.
    const uint32_t sizes[] = {16, 144, 200, 2000, 8192};
    std::vector<std::pair<uint64_t, uint32_t>> blocks;
    for (uint32_t n : sizes) {
        const uint64_t p = vm.AllocateMemory(n, 0);
        if (p != 0) {
            auto* pHost = static_cast<uint8_t*>(vm.GetHostPointer(p, n));
            for (uint32_t i = 0; i < n; ++i) {
                pHost[i] = uint8_t(i * 7);
            }
            blocks.emplace_back(p, n);
        }
    }
    // Every 8-byte word of the record block may point into another block.
    if (blocks.size() > 1) {
        auto* pRecord = static_cast<uint8_t*>(vm.GetHostPointer(blocks[1].first, 144));
        for (uint32_t at = 48; at < 120; at += 8) {
            const uint8_t nPick = in.Byte();
            const auto& [p, nSize] = blocks[nPick % blocks.size()];
            const uint64_t nPointer = (nPick & 0x80) != 0 ? 0 : p + (in.Byte() % (nSize + 1));
            std::memcpy(pRecord + at, &nPointer, 8);
        }
    }

    MirelGL::MGLImage target;
    MirelGL::MGLImageBufferInfo info{};
    MirelGL::mglInitImageBufferInfo(&info);
    info.format = MirelGL::formatARGB;
    info.depth = 32;
    info.width = 32;
    info.height = 32;
    target.CreateBuffer(&info, 0, 1, 0);
    auto* pStandard =
        static_cast<RenderContextObject*>(vcs_new_object_MirelGL_RenderContext(&c, 0));
    pStandard->GetContext()->AttachTargetImage(&target, nullptr, nullptr);
    auto* pBuffered =
        new RenderContextOwnerObject(u"MirelGL::RenderContext", MirelGL::CreateRenderContext(2));
    if (pBuffered->GetContext() != nullptr) {
        pBuffered->GetContext()->AttachTargetImage(&target, nullptr, nullptr);
    }
    auto* pBuffer = new VertexBufferObject();
    auto* pMaterial = new MaterialObject();
    // One mesh to start from.
    const S3DFloatVector4 v[3] = {{0, 0, 0, 1}, {8, 0, 0, 1}, {0, 8, 0, 1}};
    const uint32_t idx[3] = {0, 1, 2};
    pBuffer->AddIndexedTriangleList(pMaterial, 0, 1, 3, v, v, nullptr, nullptr, idx);
    std::vector<Object*> objects = {
        pStandard, pBuffered, pBuffer, pMaterial, new VertexBufferObject(), new MaterialObject()};
    std::vector<uint64_t> references;
    {
        WorldLock world;
        for (Object* p : objects) {
            references.push_back(vm.AddObject(p, 0));
        }
    }

    for (int nCall = 0; nCall < 48 && !in.Empty(); ++nCall) {
        NativeFunction pfn = natives[in.Byte() % natives.size()];
        uint64_t slots[12] = {};
        for (uint64_t& slot : slots) {
            const uint8_t nKind = in.Byte();
            const uint64_t n = in.U64();
            switch (nKind % 7) {
                case 0:
                    slot = n;
                    break;
                case 1:
                    slot = references[n % references.size()] | (n >> 40);
                    break;
                case 2:
                    if (!blocks.empty()) {
                        const auto& [p, nSize] = blocks[n % blocks.size()];
                        slot = p + ((n >> 8) % (uint64_t(nSize) + 33)) - 16;
                    }
                    break;
                case 3:
                    slot = n % 40;  // small counts, indices and types
                    break;
                case 4:
                    slot = 0xFFFFFFF0ull + (n & 0xFF);
                    break;
                case 5:
                    slot = 0x3FF0000000000000ull ^ (n & 0xFFFF);  // reals near 1
                    break;
                default:
                    slot = 0;
                    break;
            }
        }
        pfn(&c, slots);
    }
    vm.ResetObjectSpace(nullptr);
    return 0;
}
