// S3DSceneComposer::ScriptEnvironment: the script machine and execution
// context that a composition's information record carries
// (CompositionInfo::m_pScriptEnvironment), for the controllers that bind
// script objects (the script-instance controller of qgx_composer_script).
// The composer itself never calls the script runtime: it only hands the two
// pointers on, so it neither includes nor links the runtime.
#pragma once

#include "common/composer/s3d_scene_composer.h"

namespace Ondrel {
class ODVirtualMachine;
class ODContext;
}  // namespace Ondrel

namespace MirelGL {

class QGX_EXPORT S3DSceneComposer::ScriptEnvironment {
public:
    // Neither is owned; both must outlive every composition that names the
    // environment.
    ScriptEnvironment(Ondrel::ODVirtualMachine* pMachine, Ondrel::ODContext* pContext)
        : m_pMachine(pMachine), m_pContext(pContext) {}
    virtual ~ScriptEnvironment() = default;

    Ondrel::ODVirtualMachine* GetVirtualMachine() const { return m_pMachine; }
    Ondrel::ODContext* GetContext() const { return m_pContext; }

private:
    Ondrel::ODVirtualMachine* m_pMachine;
    Ondrel::ODContext* m_pContext;
};

}  // namespace MirelGL
