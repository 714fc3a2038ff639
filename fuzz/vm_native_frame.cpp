// Random argument slots against every native of the system, graphics and
// media bindings, the child machine and the user-interface devices, over a
// VM that holds a few objects of each family and blocks of VM memory: object
// handles near and in the heaps, pointers at and past the ends of blocks,
// huge and negative counts. Natives that touch the file system outside the
// VM, open network connections or wait without limit are left out or have
// their time-out bounded. The sanitizers are the oracle.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/system/s_file_opener.h"
#include "common/vm/vcs_context.h"
#include "common/vm_bindings/app/vcs_app_bindings.h"
#include "common/vm_bindings/app/vcs_mirel2vm_object.h"
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"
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
#include "vm_fuzz_support.h"

using namespace VCSMirel2;

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint64_t U64() {
        uint64_t n = 0;
        for (int i = 0; i < 8; ++i) {
            n |= uint64_t(Byte()) << (8 * i);
        }
        return n;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

bool Excluded(const std::u16string& name) {
    static const char16_t* const kExcluded[] = {
        u"SSystem_File_NewOpen",
        u"SSystem_File_RemoveFile",
        u"SSystem_File_CreateDirectory",
        u"SSystem_File_RemoveDirectory",
        u"SSystem_File_RenameFile",
        u"SSystem_HttpFile_Connect",
        u"SSystem_HttpFile_SendRequest",
        // sockets: no system socket is ever made, so nothing waits
        u"SSystem_Socket_Create",
        u"SSystem_Socket_Connect",
        u"SSystem_Socket_Accept",
        u"SSystem_Socket_GetLocalMachineIP",
        // dialogs, programs and windows of the desktop (the filter list is
        // read below)
        u"SSystem_OpenShellFile",
        u"SSystem_ActivateWindow",
        u"SSystem_BrowseDirectoryDialog",
        u"SSystem_BrowseOpenFileDialog",
        u"SSystem_BrowseSaveFileDialog",
        u"SSystem_MessageEditBox",
        u"SSystem_ProgressiveDialog_Create",
        // modules are attached to the VM and run there
        u"SSystem_Module_LoadModule",
        u"SSystem_Module_ReadModule",
        // windows: nothing opens a window or waits on its threads; the
        // window wrapper answers every other native without one
        u"MirelGL_Window_CreateDisplay",
        u"MirelGL_Window_CreateWindow",
        u"MirelGL_Window_ProcessUserInput",
        u"MirelGL_Window_UpdateWindow",
        u"MirelGL_Window_PostRenderingThread",
        u"MirelGL_Window_PostUIThread",
        u"MirelGL_Window_MoveCursorPosition",
        u"MirelGL_Window_CaptureMouse",
        u"MirelGL_Window_ReleaseMouse",
        // a buffer of type 3 would ask the OpenGL back end
        u"MirelGL_VertexBuffer_NewBuffer",
        u"MirelGL_RenderContext_NewContext",
        // sound devices, files by path and the desktop's clipboard and game
        // devices are not asked
        u"MirelGL_SoundPlayer_Open",
        u"MirelGL_SoundRecorder_Open",
        u"MirelGL_SoundRecorder_EnumerateDevices",
        u"MirelGL_SoundRecorder_Start",
        u"MirelGL_AudioPlayer_Open",
        u"MirelGL_AudioPlayer_Create",
        u"MirelGL_AudioDecoder_Open",
        u"MirelGL_UI_Clipboard_HasPlaneText",
        u"MirelGL_UI_Clipboard_GetPlaneText",
        u"MirelGL_UI_Clipboard_SetPlaneText",
        u"MirelGL_UI_JoyStick_BeginCapture",
        u"MirelGL_UI_JoyStick_ReleaseCapture",
        u"SSystem_Mirel2VM_OpenVM",
    };
    for (const char16_t* p : kExcluded) {
        if (name == p) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool s_bRegistered =
        vcsRegisterAppBindings() && vcsRegisterGraphicsBindings() && vcsRegisterMediaBindings();
    (void)s_bRegistered;
    uint32_t nNatives = 0;
    const NATIVE_ENTRY* pNatives = vcsGetSystemBindingNatives(&nNatives);
    std::vector<const NATIVE_ENTRY*> natives;
    for (uint32_t i = 0; i < nNatives; ++i) {
        if (!Excluded(pNatives[i].m_pwszName)) {
            natives.push_back(&pNatives[i]);
        }
    }
    // The graphics natives.
    uint32_t nGraphics = 0;
    const NATIVE_ENTRY* pGraphics = vcsGetGraphicsBindingNatives(&nGraphics);
    for (uint32_t i = 0; i < nGraphics; ++i) {
        if (!Excluded(pGraphics[i].m_pwszName)) {
            natives.push_back(&pGraphics[i]);
        }
    }
    // The child machine's and the devices' natives, but for the one that
    // opens programs and those of the desktop.
    uint32_t nApp = 0;
    const NATIVE_ENTRY* pApp = vcsGetAppBindingNatives(&nApp);
    for (uint32_t i = 0; i < nApp; ++i) {
        if (!Excluded(pApp[i].m_pwszName)) {
            natives.push_back(&pApp[i]);
        }
    }
    // The media natives.
    uint32_t nMedia = 0;
    const NATIVE_ENTRY* pMedia = vcsGetMediaBindingNatives(&nMedia);
    for (uint32_t i = 0; i < nMedia; ++i) {
        if (!Excluded(pMedia[i].m_pwszName)) {
            natives.push_back(&pMedia[i]);
        }
    }

    vm_fuzz::FuzzVM vm;
    Context c;
    c.vm = &vm;
    std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);

    // Blocks: small ones in a heap buffer, larger ones of their own.
    const uint32_t sizes[] = {16, 64, 200, 2000, 70000};
    std::vector<std::pair<uint64_t, uint32_t>> blocks;
    for (uint32_t n : sizes) {
        const uint64_t p = vm.AllocateMemory(n, 0);
        if (p != 0) {
            std::memset(vm.GetHostPointer(p, n), 'a', n);
            blocks.emplace_back(p, n);
        }
    }
    // Objects of each family.
    static uint8_t s_bytes[4096];
    std::vector<Object*> objects = {
        new SignalEventObject(false),
        new SemaphoreObject(2, 3),
        new MutexObject(),
        new FileObject(u"", new SSystem::SMemoryReferenceFile(s_bytes, sizeof s_bytes), 0, true),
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
    };
    static_cast<MemoryReferenceFileObject*>(objects[4])
        ->GetTrap()
        ->AttachVMMemory(blocks.empty() ? 0 : blocks[0].first, 100);
    std::vector<uint64_t> references;
    {
        WorldLock world;
        for (Object* p : objects) {
            references.push_back(vm.AddObject(p, 0));
        }
    }

    Reader in(data, size);
    for (int nCall = 0; nCall < 64 && !in.Empty(); ++nCall) {
        const NATIVE_ENTRY* pRow = natives[in.Byte() % natives.size()];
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
                    slot = uint64_t((0x07u + n % 3) << 24 | ((n >> 8) & 0x1F)) << 32;
                    break;
                case 4:
                    slot = 0xFFFFFFF0ull + (n & 0xFF);
                    break;
                case 5:
                    slot = n & 0xFF;
                    break;
                default:
                    slot = 0;
                    break;
            }
        }
        const std::u16string name(pRow->m_pwszName);
        if (name == u"SSystem_Synchronism_Wait" || name == u"SSystem_Socket_Poll" ||
            name == u"SSystem_Mirel2VM_GetExitCode") {
            slots[name == u"SSystem_Synchronism_Wait" ? 1 : 2] &= 3;  // bounded waits only
        }
        pRow->m_pfnNative(&c, slots);
        // The file dialogs' filter list, from the same slot kinds.
        std::vector<std::u16string> patterns;
        vcsReadFilterList(&c, slots[3], patterns);
    }
    return 0;
}
