// Random state bytes loaded into every wrapper class of the system, image,
// graphics and media bindings and the user-interface devices (the first
// byte picks the class, its bit 0x40 the image bindings' classes, its low
// six bits from 48 on the media and device wrappers, its bit 0x80 the full
// form):
// a load either fails or leaves a wrapper that saves again. A file wrapper's
// reopening gets a memory file from the VM, never the file system.
//
// The VM holds companions before the load (an image with pixels, an empty
// image, a window, a material, a paint context, a file), so that handles in
// a state can name them. A loaded wrapper joins them, and the bytes that the
// load left unread are the steps of a hostile VM program (the steps of
// vm_fuzz_support.h, with their first byte's bit 0 for two threads): calls of
// every native with the loaded wrapper and the companions in their slots,
// releases of the companions, the loaded wrapper and what it relinked to,
// and calls on two VM threads at once. The wrapper then saves again, unless
// it was released.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/system/s_environment_interface.h"
#include "common/system/s_file_opener.h"
#include "common/vm_bindings/app/vcs_app_bindings.h"
#include "common/vm_bindings/app/vcs_mirel2vm_object.h"
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"
#include "common/vm_bindings/image/vcs_font_object.h"
#include "common/vm_bindings/image/vcs_image_bindings.h"
#include "common/vm_bindings/image/vcs_image_object.h"
#include "common/vm_bindings/image/vcs_paint_context_object.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "common/vm_bindings/graphics/vcs_window_menu_object.h"
#include "common/vm_bindings/graphics/vcs_window_object.h"
#include "common/vm_bindings/app/vcs_ui_device_natives.h"
#include "common/vm_bindings/media/vcs_audio_player_object.h"
#include "common/vm_bindings/media/vcs_media_bindings.h"
#include "common/vm_bindings/media/vcs_media_player_object.h"
#include "common/vm_bindings/media/vcs_sound_player_object.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/system/vcs_module_object.h"
#include "common/vm_bindings/system/vcs_shell_natives.h"
#include "common/vm_bindings/system/vcs_socket_object.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "common/vm_bindings/system/vcs_synchronism_object.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"
#include "vm_fuzz_all_natives.h"
#include "vm_fuzz_support.h"

using namespace VCSMirel2;

namespace {

class WrapperStateVM : public vm_fuzz::FuzzVM {
public:
    SSystem::SFileInterface* OpenFile(const char16_t*, uint32_t) override {
        static uint8_t s_bytes[256];
        return new SSystem::SMemoryReferenceFile(s_bytes, sizeof s_bytes);
    }
};

// The image wrappers, chosen by class bytes with bit 6 set; an image that
// loads its file opens it from memory.
class WrapperStateEnvironment : public SSystem::SEnvironmentInterface {
public:
    SSystem::SFileInterface* OpenFile(const char16_t*, uint32_t) override {
        static uint8_t s_bytes[64] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
        return new SSystem::SMemoryReferenceFile(s_bytes, sizeof s_bytes);
    }
};

Object* NewImageWrapper(uint8_t nClass) {
    switch (nClass % 3) {
        case 0:
            return new VCSImageObject();
        case 1:
            return new PaintContextOwnerObject();
        default:
            return new FontObject();
    }
}

// The media wrappers, the window menu and the devices.
Object* NewMediaOrDeviceWrapper(VirtualMachine* pVM, uint8_t nPick) {
    switch (nPick % 8) {
        case 0:
            return new SoundPlayerObject(pVM, new MirelGL::MGLSoundPlayer, true);
        case 1:
            return new SoundRecorderObject(new MirelGL::MGLSoundRecorder);
        case 2:
            return new AudioPlayerObject();
        case 3:
            return new AudioDecoderObject();
        case 4:
            return new MediaPlayerObject(pVM, new MirelGL::MGLMediaPlayer);
        case 5:
            return new WindowMenuObject();
        case 6:
            return new VibratorObject();
        default:
            return new JoyStickObject();
    }
}

const std::vector<const NATIVE_ENTRY*>& WrapperNatives() {
    return vm_fuzz::AllBindingNatives();
}

// The companions, registered in the VM in this order before the load.
std::vector<Object*> NewCompanions(VirtualMachine* pVM) {
    auto* pImage = new VCSImageObject();
    MirelGL::MGLImageBufferInfo info{};
    MirelGL::mglInitImageBufferInfo(&info);
    info.format = MirelGL::formatARGB;
    info.depth = 32;
    info.width = 8;
    info.height = 6;
    pImage->CreateBuffer(&info, 0, 1, 0);
    static uint8_t s_bytes[512];
    return {
        pImage,
        new VCSImageObject(),
        new WindowObject(pVM),
        new MaterialObject(),
        new PaintContextOwnerObject(),
        new FileObject(u"", new SSystem::SMemoryReferenceFile(s_bytes, sizeof s_bytes), 0, true)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    WrapperStateVM vm;
    const uint8_t nClass = data[0];
    Object* p = nullptr;
    // Bit 0x40: the image bindings' wrappers; otherwise the system and
    // graphics ones.
    switch ((nClass & 0x40) != 0 ? -1 : (nClass & 0x3F) >= 48 ? -2 : (nClass & 0x3F) % 16) {
        case -1:
            break;
        case -2:
            p = NewMediaOrDeviceWrapper(&vm, nClass & 0x0F);
            break;
        case 0:
            p = new SignalEventObject();
            break;
        case 1:
            p = new SemaphoreObject();
            break;
        case 2:
            p = new MutexObject();
            break;
        case 3:
            p = new FileObject();
            break;
        case 4:
            p = new MemoryReferenceFileObject(&vm);
            break;
        case 5:
            p = new HttpFileObject();
            break;
        case 7:
            p = new SocketObject();
            break;
        case 8:
            p = new ModuleObject();
            break;
        case 9:
            p = new ProgressiveDialogObject();
            break;
        case 10:
            // A child machine: only records that open no program (a program
            // path would be opened from the file system).
            if (size >= 5 && data[1] <= 1 && data[2] == 0 && data[3] == 0 && data[4] == 0) {
                return 0;
            }
            p = new Mirel2VMObject();
            break;
        case 11:
            // A window wrapper without a VM: its state is read and written,
            // no window is made (that happens at relinking).
            p = new WindowObject(nullptr);
            break;
        case 12:
            p = new RenderContextObject(u"MirelGL::Window::RenderContext");
            break;
        case 13:
            p = vcs_new_object_MirelGL_RenderContext(nullptr, 0);
            break;
        case 14:
            p = new MaterialObject();
            break;
        case 15:
            p = new VertexBufferObject();
            break;
        default:
            p = new VCSVolatileObject();
            break;
    }
    if ((nClass & 0x40) != 0) {
        p = NewImageWrapper(nClass);
        // A created image's buffers are made again on loading: more than
        // 4,096 frames or 16 MiB of them are left out here, for time and
        // memory, not for the wrapper's sake.
        if (nClass % 3 == 0 && size >= 1 + 76 && data[9] == 3) {
            auto field = [&](size_t n) {
                return uint64_t(data[n]) | uint64_t(data[n + 1]) << 8 |
                       uint64_t(data[n + 2]) << 16 | uint64_t(data[n + 3]) << 24;
            };
            const uint64_t nFrames = std::max<uint64_t>(field(1 + 24), 6);
            const uint64_t nDepth = field(1 + 36 + 4);
            // Sides as creation rounds them (up to a power of two).
            auto side = [&](size_t n) {
                return std::bit_ceil(std::clamp<uint64_t>(field(n), 1, 32768));
            };
            const uint64_t nPitch =
                uint64_t(std::abs(int64_t(int32_t(uint32_t(field(1 + 36 + 32))))));
            const uint64_t nPixel = std::max<uint64_t>(
                std::max<uint64_t>(nDepth / 8, 4),
                std::min<uint64_t>(std::abs(int64_t(int32_t(uint32_t(field(1 + 36 + 28))))),
                                   uint64_t(1) << 31));
            const uint64_t nBytes = side(1 + 36 + 12) * std::max(side(1 + 36 + 8) * nPixel, nPitch);
            if (nFrames > 4096 || nBytes > (uint64_t(16) << 20) / nFrames) {
                delete p;
                return 0;
            }
        }
    }
    static WrapperStateEnvironment s_environment;
    SSystem::SEnvironmentInterface* pOldDefault = SSystem::SEnvironmentInterface::m_pDefault;
    SSystem::SEnvironmentInterface::m_pDefault = &s_environment;
    const std::vector<const NATIVE_ENTRY*>& natives = WrapperNatives();
    Context c;
    c.vm = &vm;
    std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
    Context c2;
    c2.vm = &vm;
    std::atomic_ref<uint32_t>(c2.runState).store(VCSMirel2Processor::RUN_RUNNING);
    vm_fuzz::StepWorld w{vm, {}, {}, {}};
    {
        WorldLock world;
        for (Object* pCompanion : NewCompanions(&vm)) {
            w.references.push_back(vm.AddObject(pCompanion, 0));
        }
    }
    SSystem::SFileInterface* pFile = vm_fuzz::OpenInput(data + 1, size - 1);
    const int nResult = (nClass & 0x80) != 0 ? p->LoadFullState(pFile, &vm, nullptr)
                                             : p->LoadState(pFile, &vm, nullptr);
    const uint64_t nRead = std::min<uint64_t>(pFile->GetPosition(), size - 1);
    delete pFile;
    if (nResult == 0) {
        p->RelinkAfterLoad(&vm, nullptr);
        uint64_t hLoaded = 0;
        {
            WorldLock world;
            hLoaded = vm.AddObject(p, 0);
        }
        if (hLoaded == 0) {
            p = nullptr;  // the heap refused it and deleted it
        } else {
            // The rest of the input: the program's steps, the loaded wrapper
            // among its references.
            w.references.push_back(hLoaded);
            // Blocks of VM memory, after the objects so that these keep
            // their handles.
            for (uint32_t n : {16u, 64u, 200u, 2000u, 70000u}) {
                const uint64_t pBlock = vm.AllocateMemory(n, 0);
                if (pBlock != 0) {
                    std::memset(vm.GetHostPointer(pBlock, n), 'a', n);
                    w.blocks.emplace_back(pBlock, n);
                }
            }
            vm_fuzz::StepReader in(data + 1 + nRead, size - 1 - nRead);
            const bool bTwoThreads = (in.Byte() & 1) != 0;
            std::vector<vm_fuzz::NativeStep> steps = vm_fuzz::ReadSteps(
                w, in, natives, 32, [&](const NATIVE_ENTRY* pRow, uint64_t* slots) {
                    vm_fuzz::BoundCall(vm, pRow, slots);
                });
            bool bReleased = false;
            for (const vm_fuzz::NativeStep& step : steps) {
                if (step.pRow == nullptr) {
                    bReleased = true;  // it may be the loaded wrapper
                }
            }
            vm_fuzz::RunSteps(w, steps, &c, &c2, bTwoThreads,
                              [](Context*, vm_fuzz::NativeStep&) {});
            vm.Lock();
            const bool bLive = !bReleased || vm.GetObject(uint32_t(hLoaded >> 32)) == p;
            vm.Unlock();
            if (bLive) {
                SSystem::SFileInterface* pOut = vm_fuzz::OpenInput(nullptr, 0);
                p->SaveState(pOut, &vm, nullptr);
                p->SaveFullState(pOut, &vm, nullptr);
                delete pOut;
            }
            p = nullptr;  // the VM's now
        }
    }
    delete p;
    vm.ResetObjectSpace(nullptr);
    SSystem::SEnvironmentInterface::m_pDefault = pOldDefault;
    return 0;
}
