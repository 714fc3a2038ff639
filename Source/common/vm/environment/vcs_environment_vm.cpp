/*
 * Registers the environment VM's runtime type with ScriptHostVM as its base, and reports the class
 * name as UTF-16 text.
 */
#include "common/vm/environment/vcs_environment_vm.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::EnvironmentVM, "VCSMirel2::EnvironmentVM", VCSMirel2::ScriptHostVM)

namespace VCSMirel2 {

EnvironmentVM::EnvironmentVM() = default;

EnvironmentVM::~EnvironmentVM() = default;

const char16_t* EnvironmentVM::GetVMClassName() const {
    return u"VCSMirel2::EnvironmentVM";
}

}  // namespace VCSMirel2
