// A plug-in library for the binding tests: it exports one native and one
// object constructor the way a plug-in does.
#include <cstdint>

#include "common/vm/vcs_context.h"
#include "platform/core/qgx_export.h"

QGX_EXPORT_C const char16_t* vcs_nakedcall_TestPlugin_Answer(VCSMirel2Processor::Context* pContext,
                                                             uint64_t* pArgs) {
    pContext->regs[VCSMirel2Processor::REG_ACC] = pArgs[0] + 1000;
    return nullptr;
}

QGX_EXPORT_C const char16_t* vcs_nakedcall_TestPlugin_Fails(VCSMirel2Processor::Context*,
                                                            uint64_t*) {
    return u"plug-in failure";
}
