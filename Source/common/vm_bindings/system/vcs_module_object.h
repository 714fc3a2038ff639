// Modules that a VM program loads at run time, the environment natives and
// the bare volatile object.
//
// A ModuleObject is at once a volatile wrapper and the executable module it
// loads: LoadModule reads the module from a path through the VM, attaches it
// (on the VM's host-call thread) and hands it to the native code compiler as
// the environment's switches say; the module then stays attached until the
// wrapper loads another one, is released or the VM empties its objects. A
// wrapper loaded from a path is loaded again at the same module index after
// a state load, so VM addresses into the module keep their meaning.
#pragma once

#include <cstdint>

#include "common/system/s_string.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT ModuleObject : public VCSVolatileObject, public ExecutableModule {
    VSL_DECLARE_DYNAMIC(ModuleObject)
public:
    using VCSVolatileObject::operator new;
    using VCSVolatileObject::operator delete;

    ModuleObject();
    // Detaches a module that is still attached (without running its
    // finalisers: the VM may be going away).
    ~ModuleObject() override;

    // Unloads, then opens the path through the VM (read, share reading),
    // reads, attaches at the index (negative: the VM chooses) and compiles.
    // 0; 1 without a VM or a file, for a link error (written to the debug
    // output) or an occupied index; else the reader's code.
    int Load(VirtualMachine* pVM, const char16_t* pwszPath, int32_t nIndex);
    // The same from a file at its position; no path is kept and the file is
    // not closed.
    int Read(VirtualMachine* pVM, SSystem::SFileInterface* pFile);
    // Releases an attached module from its VM (finalisers on the host-call
    // thread) and frees it; the wrapper is empty again.
    void Unload();

    bool IsLoaded() const { return m_bLoaded; }
    const SSystem::SString& GetPath() const { return m_strPath; }
    // The module's VM address of a function or variable, 0 when there is no
    // such name or no module.
    uint64_t FindFunctionAddress(const char16_t* pwszName) const;
    uint64_t FindVariableAddress(const char16_t* pwszName) const;

    // Only Load and Read hand the module to the compiler: the VM's attach
    // would compile it without the environment's settings.
    int CompileNative(int nFlag, uint64_t nFeatures) override;

    // The interface pointer, the path (32-bit length and units) and the
    // module index (32 bits).
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    // Reads the three back and, with a path, loads the module again at the
    // saved index; that load's result.
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    // Detaches the module from the VM that empties its objects.
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

private:
    int ReadAndLink(StandardVM* pVM, SSystem::SFileInterface* pFile, int32_t nIndex);
    // Forgets the module without running VM code.
    void DetachQuietly();

    StandardVM* m_pVM = nullptr;  // the VM the module is attached to
    SSystem::SString m_strPath;
    bool m_bLoaded = false;
    bool m_bCompileAllowed = false;
};

}  // namespace VCSMirel2

#define VCS_MODULE_NATIVE(Name) \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_##Name(VCSMirel2::Context* c, uint64_t* a)
VCS_MODULE_NATIVE(Module_LoadModule);
VCS_MODULE_NATIVE(Module_ReadModule);
VCS_MODULE_NATIVE(Module_FindFunction);
VCS_MODULE_NATIVE(Module_FindVariable);
VCS_MODULE_NATIVE(Environment_GetEnvironmentString);
VCS_MODULE_NATIVE(Environment_GetApplicationName);
VCS_MODULE_NATIVE(Environment_SetApplicationName);
VCS_MODULE_NATIVE(Environment_IsEnabledMirel2JITCompiler);
VCS_MODULE_NATIVE(Environment_EnableMirel2JITCompiler);
VCS_MODULE_NATIVE(Environment_IsEnabledMirel2JITBoundary);
VCS_MODULE_NATIVE(Environment_EnableMirel2JITBoundary);
VCS_MODULE_NATIVE(Environment_CanOpenAllFileForWriting);
VCS_MODULE_NATIVE(Environment_AcceptAllFileForWriting);
VCS_MODULE_NATIVE(VolatileObject_AttachVolatileInterface);
#undef VCS_MODULE_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_Module(VCSMirel2::Context* c,
                                                              uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_VolatileObject(VCSMirel2::Context* c,
                                                                      uint32_t nClassIndex);
