// The environment VM: the virtual machine that runs an application. It is a
// script host (script threads, segment mapping) and reads the engine's
// settings from the application's environment file.
#pragma once

#include "common/system/s_xml_document.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_script_host_vm.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {
class S3DShaderBinaryLibrary;
}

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

    // The OpenGL settings' program cache (vcs_environment_vm_opengl.cpp):
    // the library read from "program_cache" and published process-wide. At
    // the end it is written back when modified, unpublished while still
    // published, and deleted.
    class QGX_EXPORT OpenGLProgramCache {
    public:
        OpenGLProgramCache() = default;
        ~OpenGLProgramCache();
        OpenGLProgramCache(const OpenGLProgramCache&) = delete;
        OpenGLProgramCache& operator=(const OpenGLProgramCache&) = delete;

        MirelGL::S3DShaderBinaryLibrary* m_pLibrary = nullptr;
        SSystem::SString m_strPath;
        uint32_t m_nVersion = 0;
    };
    MirelGL::S3DShaderBinaryLibrary* GetShaderBinaryLibrary() const {
        return m_programCache.m_pLibrary;
    }

private:
    OpenGLProgramCache m_programCache;
};

}  // namespace VCSMirel2
