// The environment VM: the virtual machine that runs an application. It is a
// script host (script threads, segment mapping) and reads the engine's
// settings from the application's environment file.
#pragma once

#include "common/vm/vcs_object.h"
#include "common/vm/vcs_script_host_vm.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT EnvironmentVM : public ScriptHostVM {
    VSL_DECLARE_DYNAMIC(EnvironmentVM)
public:
    EnvironmentVM();
    ~EnvironmentVM() override;

    const char16_t* GetVMClassName() const override;
};

}  // namespace VCSMirel2
