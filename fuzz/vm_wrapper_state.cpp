// Random state bytes loaded into every wrapper class of the system and
// graphics bindings
// (the first byte picks the class, its bit 0x80 the full form):
// a load either fails or leaves a wrapper that saves again. A file wrapper's
// reopening gets a memory file from the VM, never the file system.
#include <cstddef>
#include <cstdint>

#include "common/system/s_file_opener.h"
#include "common/vm_bindings/app/vcs_mirel2vm_object.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "common/vm_bindings/graphics/vcs_window_object.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/system/vcs_module_object.h"
#include "common/vm_bindings/system/vcs_shell_natives.h"
#include "common/vm_bindings/system/vcs_socket_object.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "common/vm_bindings/system/vcs_synchronism_object.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    WrapperStateVM vm;
    const uint8_t nClass = data[0];
    Object* p = nullptr;
    switch ((nClass & 0x7F) % 16) {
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
    SSystem::SFileInterface* pFile = vm_fuzz::OpenInput(data + 1, size - 1);
    const int nResult = (nClass & 0x80) != 0 ? p->LoadFullState(pFile, &vm, nullptr)
                                             : p->LoadState(pFile, &vm, nullptr);
    delete pFile;
    if (nResult == 0) {
        SSystem::SFileInterface* pOut = vm_fuzz::OpenInput(nullptr, 0);
        p->SaveState(pOut, &vm, nullptr);
        delete pOut;
    }
    delete p;
    return 0;
}
