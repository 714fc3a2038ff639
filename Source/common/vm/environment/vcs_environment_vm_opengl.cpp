// The environment VM's OpenGL settings.
#include "common/vm/environment/vcs_environment_vm.h"

namespace VCSMirel2 {

// The OpenGL back end has no settings to take yet; the element is accepted
// and changes nothing.
void EnvironmentVM::ReadOpenGLElement(SSystem::SXMLDocument& /*element*/) {}

}  // namespace VCSMirel2
