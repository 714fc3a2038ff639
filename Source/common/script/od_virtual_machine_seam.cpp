// Loaded scripts.
// SEAM(script loading): no script is loaded and none can be opened until
// the machine's script files are built.
#include "common/script/od_virtual_machine.h"

namespace Ondrel {

ODScript* ODVirtualMachine::FindLoadedScript(const char16_t*) {
    return nullptr;
}

ODScript* ODVirtualMachine::LoadScript(ODContext*, const char16_t*) {
    return nullptr;
}

}  // namespace Ondrel
