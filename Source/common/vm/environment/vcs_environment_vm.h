// The environment VM: the virtual machine that runs an application. It is a
// script host (script threads, segment mapping) and reads the engine's
// settings from the application's environment file.
#pragma once

#include "common/system/s_xml_document.h"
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

    // The "opengl" element of the environment file: the OpenGL back end's
    // switches and limits, and the program cache
    // (vcs_environment_vm_opengl.cpp).
    virtual void ReadOpenGLElement(SSystem::SXMLDocument& element);
};

}  // namespace VCSMirel2
