#include "common/vm_bindings/app/vcs_app_bindings.h"

#include <iterator>
#include <mutex>

#include "common/vm_bindings/app/vcs_mirel2vm_object.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"

namespace {

// Sorted by UTF-16 code units; each native row declares the slots its
// native reads.
const VCSMirel2::NATIVE_ENTRY g_appNatives[] = {
    {u"SSystem_Mirel2VM_GetExitCode", &vcs_nakedcall_SSystem_Mirel2VM_GetExitCode, 3},
    {u"SSystem_Mirel2VM_OpenVM", &vcs_nakedcall_SSystem_Mirel2VM_OpenVM, 4},
    {u"SSystem_Mirel2VM_ReleaseVM", &vcs_nakedcall_SSystem_Mirel2VM_ReleaseVM, 1},
};

const VCSMirel2::CONSTRUCTOR_ENTRY g_appConstructors[] = {
    {u"SSystem_Mirel2VM", &vcs_new_object_SSystem_Mirel2VM},
};

std::once_flag g_appOnce;
bool g_bAppRegistered = false;

}  // namespace

const VCSMirel2::NATIVE_ENTRY* vcsGetAppBindingNatives(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_appNatives));
    }
    return g_appNatives;
}

const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetAppBindingConstructors(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_appConstructors));
    }
    return g_appConstructors;
}

bool vcsRegisterAppBindings() {
    std::call_once(g_appOnce, [] {
        g_bAppRegistered = vcsRegisterSystemBindings() &&
                           VCSMirel2::NativeBinding::RegisterNatives(
                               g_appNatives, uint32_t(std::size(g_appNatives))) &&
                           VCSMirel2::NativeBinding::RegisterConstructors(
                               g_appConstructors, uint32_t(std::size(g_appConstructors)));
    });
    return g_bAppRegistered;
}
