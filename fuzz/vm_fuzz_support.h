// Shared by the VM fuzz targets: the input as a system-layer file, a
// concrete VM over the standard VM's object space with the built-in object
// constructors, and the steps of a hostile VM program against natives
// (calls with chosen slots, releases of objects, pairs of calls on two VM
// threads at once).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/vsl_file.h"
#include "common/base/vsl_file_interface.h"
#include "common/image/mgl_image_buffer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_object_heap.h"
#include "common/vm/vcs_standard_vm.h"

namespace vm_fuzz {

inline SSystem::SFileInterface* OpenInput(const uint8_t* data, size_t size) {
    auto* pFile = new EMemoryFile();
    pFile->Create(uint32_t(size));
    if (size != 0) {
        pFile->Write(data, uint32_t(size));
    }
    pFile->Seek(0, VSL_FILE_BEGIN);
    return new SVSLFileInterface(pFile, true);
}

class FuzzVM : public VCSMirel2::StandardVM {
public:
    // Class indexes 0 to 3 name the built-in classes.
    FuzzVM() {
        const char16_t* names[] = {u"SSystem::Buffer", u"SSystem::DualBuffer",
                                   u"SSystem::Reference", u"SSystem::HeapBuffer"};
        for (const char16_t* pwszName : names) {
            AddClassName(pwszName);
        }
    }
    const char16_t* GetVMClassName() const override { return u"FuzzVM"; }
    const char16_t* SystemCall(VCSMirel2::Context*, uint32_t, uint64_t*) override {
        return u"none";
    }
    int WaitWhileRunning(VCSMirel2::Context*, SSystem::SSynchronismInterface*, uint64_t) override {
        return 0;
    }
    void ReportUnhandledException(VCSMirel2::Context*, const char16_t*) override {}
    uint64_t GetFunctionAddress(const char16_t*, const char16_t*) override { return 0; }
};

// ---------------------------------------------------------------------------
// A hostile VM program's steps against natives.

// Natives that the binding targets leave out: they touch the file system
// outside the VM, open network connections, open windows or devices of the
// desktop, or wait without limit.
inline bool ExcludedNative(const std::u16string& name) {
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
        // lists every installed font family: slow
        u"MirelGL_Font_EnumerateFonts",
    };
    for (const char16_t* p : kExcluded) {
        if (name == p) {
            return true;
        }
    }
    return false;
}

// The natives of the binding tables that getters give, but for those left
// out.
using NativeTableGetter = const VCSMirel2::NATIVE_ENTRY* (*)(uint32_t*);
inline std::vector<const VCSMirel2::NATIVE_ENTRY*> CollectNatives(
    std::initializer_list<NativeTableGetter> getters) {
    std::vector<const VCSMirel2::NATIVE_ENTRY*> natives;
    for (NativeTableGetter pfnGet : getters) {
        uint32_t nCount = 0;
        const VCSMirel2::NATIVE_ENTRY* pRows = pfnGet(&nCount);
        for (uint32_t i = 0; i < nCount; ++i) {
            if (!ExcludedNative(pRows[i].m_pwszName)) {
                natives.push_back(&pRows[i]);
            }
        }
    }
    return natives;
}

// Work that a call may ask for is bounded where the answer would be
// gigabytes of memory or an endless wait, not where it would be refused.
inline void BoundCall(VCSMirel2::VirtualMachine& vm, const VCSMirel2::NATIVE_ENTRY* pRow,
                      uint64_t* slots) {
    const std::u16string name(pRow->m_pwszName);
    if (name == u"SSystem_Synchronism_Wait" || name == u"SSystem_Socket_Poll" ||
        name == u"SSystem_Mirel2VM_GetExitCode") {
        slots[name == u"SSystem_Synchronism_Wait" ? 1 : 2] &= 3;  // bounded waits only
    } else if (name == u"MirelGL_Image_CreateBuffer") {
        // A description of at most 69 x 69 pixels of a real depth, a few
        // frames; negative and zero sides stay.
        // The record may lie at any address: edited through a copy.
        void* pRecord = vm.GetHostPointer(slots[1], 40);
        if (pRecord != nullptr) {
            MirelGL::MGLImageBufferInfo info;
            std::memcpy(&info, pRecord, sizeof(info));
            static const uint32_t kDepths[] = {32, 24, 16, 8, 4, 1};
            info.depth = kDepths[info.depth % 6];
            info.width %= 70;
            info.height %= 70;
            info.pitchPixel %= 5;
            info.pitchLine %= 400;
            std::memcpy(pRecord, &info, sizeof(info));
        }
        slots[3] %= 5;
    } else if (name == u"MirelGL_Image_NormalizeFormat") {
        slots[2] %= 33;  // depth
        slots[4] %= 300;
    }
}

class StepReader {
public:
    StepReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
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

// Sizes, counts and offsets at the edges: zero, negative, the ends of the
// 32-bit ranges and past them.
constexpr int64_t kEdgeSizes[] = {
    0,          -1,         1,           -2,          0x7FFFFFFF,  -0x80000000LL,
    0x80000000, 0xFFFFFFFF, 0x100000000, 0x100000001, INT64_MIN,   INT64_MAX,
    -65536,     65536,      0x40000000,  0x20000001,  -0x7FFFFFFF, 0x10000,
};

// What the program holds: blocks of VM memory, the references it was given
// and the r0 of its earlier calls (which may name objects natives made).
struct StepWorld {
    VCSMirel2::StandardVM& vm;
    std::vector<std::pair<uint64_t, uint32_t>> blocks;  // pointer, size
    std::vector<uint64_t> references;
    std::vector<uint64_t> results;
};

struct NativeStep {
    const VCSMirel2::NATIVE_ENTRY* pRow = nullptr;  // null: a release
    uint64_t slots[12] = {};
    uint8_t nRelease = 0;  // picks among the references and the results
};

// A slot of a kind the input chooses.
inline uint64_t StepSlot(StepWorld& w, StepReader& in) {
    const uint8_t nKind = in.Byte();
    const uint64_t n = in.U64();
    switch (nKind % 10) {
        case 0:
            return n;
        case 1:
            return w.references[n % w.references.size()] | (n >> 40);
        case 2:
            if (!w.blocks.empty()) {
                const auto& [p, nSize] = w.blocks[n % w.blocks.size()];
                return p + ((n >> 8) % (uint64_t(nSize) + 33)) - 16;
            }
            return 0;
        case 3:
            return uint64_t((0x07u + n % 3) << 24 | ((n >> 8) & 0x1F)) << 32;
        case 4:
            return 0xFFFFFFF0ull + (n & 0xFF);
        case 5:
            return n & 0xFF;
        case 6: {
            // An edge size, as a 64-bit value or as its low half.
            const uint64_t v = uint64_t(kEdgeSizes[n % std::size(kEdgeSizes)]);
            return (n & 0x100) != 0 ? uint64_t(uint32_t(v)) : v;
        }
        case 7:
            return w.results.empty() ? 0 : w.results[n % w.results.size()];
        case 8:
            return w.references[n % w.references.size()];
        default:
            return 0;
    }
}

// Reads up to nMax steps. A step is an operation byte: 0xF0 and above
// release the object that the next byte picks; 0xE0 to 0xEF call a native
// whose first four slots are references (objects linked to each other);
// below, a native. A native is picked by two bytes, each of its twelve slots
// by a kind byte and eight value bytes. bound() may limit the work a call
// asks for (memory, waits) before it is made.
template <class Bound>
std::vector<NativeStep> ReadSteps(StepWorld& w, StepReader& in,
                                  const std::vector<const VCSMirel2::NATIVE_ENTRY*>& natives,
                                  int nMax, Bound bound) {
    std::vector<NativeStep> steps;
    for (int nStep = 0; nStep < nMax && !in.Empty() && !natives.empty(); ++nStep) {
        NativeStep step;
        const uint8_t nOp = in.Byte();
        if (nOp >= 0xF0) {
            step.nRelease = in.Byte();
            steps.push_back(step);
            continue;
        }
        const uint32_t nPick = uint32_t(in.Byte()) << 8 | in.Byte();
        step.pRow = natives[nPick % natives.size()];
        for (uint64_t& slot : step.slots) {
            slot = StepSlot(w, in);
        }
        if (nOp >= 0xE0) {
            for (int i = 0; i < 4; ++i) {
                step.slots[i] = w.references[(nOp + in.Byte()) % w.references.size()];
            }
        }
        bound(step.pRow, step.slots);
        steps.push_back(step);
    }
    return steps;
}

// The reference a release step lets go of.
inline uint64_t ReleasedReference(const StepWorld& w, const NativeStep& step) {
    const size_t nAll = w.references.size() + w.results.size();
    const size_t nAt = step.nRelease % nAll;
    return nAt < w.references.size() ? w.references[nAt] : w.results[nAt - w.references.size()];
}

// Runs the steps on context c. A release is the VM's object_delete. With two
// threads a call and the step after it run as a pair, the second on c2 on
// another thread at the same time, joined after the pair; a release that
// comes first runs alone. after(c,
// step) runs after each call on its thread. QGX_VM_FUZZ_TRACE=1 prints
// each call's answer.
template <class After>
void RunSteps(StepWorld& w, std::vector<NativeStep>& steps, VCSMirel2::Context* c,
              VCSMirel2::Context* c2, bool bTwoThreads, After after) {
    static const bool s_bTrace = std::getenv("QGX_VM_FUZZ_TRACE") != nullptr;
    auto call = [&](VCSMirel2::Context* pOn, NativeStep& step) {
        const char16_t* pwszError = step.pRow->m_pfnNative(pOn, step.slots);
        if (s_bTrace) {
            std::string name, error;
            for (const char16_t* p = step.pRow->m_pwszName; *p != 0; ++p) {
                name += char(*p);
            }
            for (const char16_t* p = pwszError; p != nullptr && *p != 0; ++p) {
                error += char(*p);
            }
            std::fprintf(stderr, "%s %s -> %s r0=%llx\n", pOn == c ? "1" : "2", name.c_str(),
                         pwszError != nullptr ? error.c_str() : "ok",
                         static_cast<unsigned long long>(pOn->regs[VCSMirel2Processor::REG_ACC]));
        }
        after(pOn, step);
    };
    auto note = [&](VCSMirel2::Context* pOn) {
        const uint64_t r0 = pOn->regs[VCSMirel2Processor::REG_ACC];
        if (r0 != 0 && w.results.size() < 32) {
            w.results.push_back(r0);
        }
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        NativeStep& a = steps[i];
        if (a.pRow == nullptr) {
            if (s_bTrace) {
                std::fprintf(stderr, "release %llx\n",
                             static_cast<unsigned long long>(ReleasedReference(w, a)));
            }
            w.vm.ReleaseObject(ReleasedReference(w, a), c);
            continue;
        }
        if (bTwoThreads && i + 1 < steps.size()) {
            // A pair: the second step on another VM thread at the same time
            // (a release there lets go of an object while the call may be
            // using it).
            NativeStep& b = steps[++i];
            std::atomic<bool> bGo{false};
            std::thread other([&] {
                while (!bGo.load()) {
                    std::this_thread::yield();
                }
                if (b.pRow == nullptr) {
                    w.vm.ReleaseObject(ReleasedReference(w, b), c2);
                } else {
                    call(c2, b);
                }
            });
            bGo.store(true);
            call(c, a);
            other.join();
            note(c);
            if (b.pRow != nullptr) {
                note(c2);
            }
            continue;
        }
        call(c, a);
        note(c);
    }
}

}  // namespace vm_fuzz
