// Stand-in for the extension operations until they are built: every
// extension prefix is an invalid instruction.
#include "common/vm/vcs_context.h"

namespace VCSMirel2Processor {

int ExecuteExtension(uint8_t, Context&, const uint8_t*) {
    return 1;
}

}  // namespace VCSMirel2Processor
