// Random argument slots against every native of the system, image, graphics
// and media bindings, the child machine and the user-interface devices, over
// a VM that holds a few objects of each family and blocks of VM memory:
// object handles near and in the heaps, pointers at and past the ends of
// blocks, zero, negative and huge sizes, counts and offsets. The program is
// hostile as VM code can be: it releases objects between calls (the VM's
// object_delete) and keeps calling natives on the released handles and on
// the objects that held them (targets, sources, textures, windows, fonts),
// it links objects to each other through the natives, and it drives the same
// objects from two VM threads (two contexts on the same VM) at once.
// Natives that touch the file system outside the VM, open network
// connections or wait without limit are left out or have their time-out
// bounded. The sanitizers are the oracle.
//
// Input: a flag byte (bit 0: two threads), then steps. A step is an
// operation byte: 0xF0 and above release the object that the next byte
// picks; 0xE0 to 0xEF call a native whose first four slots are object
// references; below, a native. A native is picked by two bytes, each slot
// by a kind byte and eight value bytes. With two threads a call and the
// step after it run as a pair, the call on one context and the step on
// another thread's context (a release there may take the object from under
// the call), joined after each pair, so that an input reproduces its run as
// far as the two threads' timing allows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>

#include "common/image/mgl_image_buffer.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_file_opener.h"
#include "common/vm/vcs_context.h"
#include "common/vm_bindings/app/vcs_app_bindings.h"
#include "common/vm_bindings/app/vcs_mirel2vm_object.h"
#include "common/vm_bindings/app/vcs_ui_device_natives.h"
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "common/vm_bindings/graphics/vcs_window_menu_object.h"
#include "common/vm_bindings/graphics/vcs_window_object.h"
#include "common/vm_bindings/image/vcs_font_object.h"
#include "common/vm_bindings/image/vcs_image_bindings.h"
#include "common/vm_bindings/image/vcs_image_object.h"
#include "common/vm_bindings/image/vcs_paint_context_object.h"
#include "common/vm_bindings/media/vcs_audio_player_object.h"
#include "common/vm_bindings/media/vcs_media_bindings.h"
#include "common/vm_bindings/media/vcs_media_player_object.h"
#include "common/vm_bindings/media/vcs_sound_player_object.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/system/vcs_module_object.h"
#include "common/vm_bindings/system/vcs_shell_natives.h"
#include "common/vm_bindings/system/vcs_socket_object.h"
#include "common/vm_bindings/system/vcs_synchronism_object.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "vm_fuzz_all_natives.h"
#include "vm_fuzz_support.h"

using namespace VCSMirel2;

namespace {

// Every path that an image or a font opens is the same small memory file:
// nothing of the file system is read.
class NativeFrameEnvironment : public SSystem::SEnvironmentInterface {
public:
    SSystem::SFileInterface* OpenFile(const char16_t*, uint32_t) override {
        static uint8_t s_bytes[64] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
        return new SSystem::SMemoryReferenceFile(s_bytes, sizeof s_bytes);
    }
};

const std::vector<const NATIVE_ENTRY*>& Natives() {
    return vm_fuzz::AllBindingNatives();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<const NATIVE_ENTRY*>& natives = Natives();
    static NativeFrameEnvironment s_environment;
    SSystem::SEnvironmentInterface* pOldDefault = SSystem::SEnvironmentInterface::m_pDefault;
    SSystem::SEnvironmentInterface::m_pDefault = &s_environment;

    vm_fuzz::StepReader in(data, size);
    const uint8_t nFlags = in.Byte();
    const bool bTwoThreads = (nFlags & 1) != 0;
    {
        vm_fuzz::FuzzVM vm;
        Context c;
        c.vm = &vm;
        std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
        Context c2;
        c2.vm = &vm;
        std::atomic_ref<uint32_t>(c2.runState).store(VCSMirel2Processor::RUN_RUNNING);
        vm_fuzz::StepWorld w{vm, {}, {}, {}};

        // Blocks: small ones in a heap buffer, larger ones of their own.
        const uint32_t sizes[] = {16, 64, 200, 2000, 70000};
        for (uint32_t n : sizes) {
            const uint64_t p = vm.AllocateMemory(n, 0);
            if (p != 0) {
                std::memset(vm.GetHostPointer(p, n), 'a', n);
                w.blocks.emplace_back(p, n);
            }
        }
        // Objects of each family; images with buffers for the paint and
        // render contexts, the materials and the fonts to hold.
        static uint8_t s_bytes[4096];
        auto image = [](int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth) {
            auto* pImage = new VCSImageObject();
            MirelGL::MGLImageBufferInfo info{};
            MirelGL::mglInitImageBufferInfo(&info);
            info.format = nFormat;
            info.depth = nDepth;
            info.width = nWidth;
            info.height = nHeight;
            pImage->CreateBuffer(&info, 0, 1, 0);
            return pImage;
        };
        std::vector<Object*> objects = {
            new SignalEventObject(false),
            new SemaphoreObject(2, 3),
            new MutexObject(),
            new FileObject(u"", new SSystem::SMemoryReferenceFile(s_bytes, sizeof s_bytes), 0,
                           true),
            new MemoryReferenceFileObject(&vm),
            new HttpFileObject(),
            new FileObject(),
            new SocketObject(),
            new ProgressiveDialogObject(),
            new ModuleObject(),
            new VCSVolatileObject(),
            new Mirel2VMObject(),
            new MaterialObject(),
            new VertexBufferObject(),
            vcs_new_object_MirelGL_RenderContext(&c, 0),
            new RenderContextObject(u"MirelGL::Window::RenderContext"),
            new WindowObject(&vm),
            vcs_new_object_MirelGL_SoundPlayer(&c, 0),
            vcs_new_object_MirelGL_SoundRecorder(&c, 0),
            vcs_new_object_MirelGL_AudioPlayer(&c, 0),
            vcs_new_object_MirelGL_AudioDecoder(&c, 0),
            vcs_new_object_MirelGL_MediaPlayer(&c, 0),
            new WindowMenuObject(),
            new VibratorObject(),
            new JoyStickObject(),
            new VCSImageObject(),
            image(16, 12, MirelGL::formatARGB, 32),
            image(7, 5, MirelGL::formatGray, 8),
            image(16, 12, MirelGL::formatDepth, 16),
            new PaintContextOwnerObject(),
            new FontObject(),
            new MaterialObject(),
            new VertexBufferObject(),
        };
        static_cast<MemoryReferenceFileObject*>(objects[4])
            ->GetTrap()
            ->AttachVMMemory(w.blocks.empty() ? 0 : w.blocks[0].first, 100);
        {
            WorldLock world;
            for (Object* p : objects) {
                w.references.push_back(vm.AddObject(p, 0));
            }
        }

        std::vector<vm_fuzz::NativeStep> steps =
            vm_fuzz::ReadSteps(w, in, natives, 64, [&](const NATIVE_ENTRY* pRow, uint64_t* slots) {
                vm_fuzz::BoundCall(vm, pRow, slots);
            });
        vm_fuzz::RunSteps(w, steps, &c, &c2, bTwoThreads,
                          [](Context* pOn, vm_fuzz::NativeStep& step) {
                              // The file dialogs' filter list, from the same
                              // slot kinds.
                              std::vector<std::u16string> patterns;
                              vcsReadFilterList(pOn, step.slots[3], patterns);
                          });
    }
    SSystem::SEnvironmentInterface::m_pDefault = pOldDefault;
    return 0;
}
