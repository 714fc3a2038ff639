// Shared by the VM fuzz targets: the input as a system-layer file, and a
// concrete VM over the standard VM's object space with the built-in object
// constructors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_file.h"
#include "common/base/vsl_file_interface.h"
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
        ObjectConstructor constructors[] = {
            &vcs_new_object_SSystem_Buffer, &vcs_new_object_SSystem_DualBuffer,
            &vcs_new_object_SSystem_Reference, &vcs_new_object_SSystem_HeapBuffer};
        for (int i = 0; i < 4; ++i) {
            AddClassName(names[i]);
            RegisterObjectConstructor(names[i], constructors[i]);
        }
    }
    const char16_t* GetVMClassName() const override { return u"FuzzVM"; }
    const char16_t* SystemCall(VCSMirel2::Context*, uint32_t, uint64_t*) override {
        return u"none";
    }
    int WaitWhileRunning(VCSMirel2::Context*, SSystem::SSynchronismInterface*, uint32_t) override {
        return 0;
    }
    void ReportUnhandledException(VCSMirel2::Context*, const char16_t*) override {}
    uint64_t GetFunctionAddress(const char16_t*, const char16_t*) override { return 0; }
};

}  // namespace vm_fuzz
