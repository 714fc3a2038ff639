// The libpulse module: the table of libpulse functions the audio service
// calls.
#include "platform/audio/pulse_module.h"

namespace {

// The fields are filled by position, so the order must match PulseFunctions. Neighbours of the
// same type, such as pa_context_disconnect and pa_context_unref, would swap without a compile
// error.
const Platform::PulseFunctions kFunctions = {
    Platform::kPulseModuleVersion,
    sizeof(Platform::PulseFunctions),
    &pa_simple_new,
    &pa_simple_free,
    &pa_simple_write,
    &pa_simple_read,
    &pa_simple_get_latency,
    &pa_strerror,
    &pa_mainloop_new,
    &pa_mainloop_free,
    &pa_mainloop_get_api,
    &pa_mainloop_iterate,
    &pa_context_new,
    &pa_context_connect,
    &pa_context_get_state,
    &pa_context_disconnect,
    &pa_context_unref,
    &pa_context_get_source_info_list,
    &pa_operation_get_state,
    &pa_operation_unref,
};

}  // namespace

// C linkage keeps the exported name equal to kPulseModuleEntry, by which it is looked up.
extern "C" __attribute__((visibility("default"))) const Platform::PulseFunctions*
qgxPlatformPulseFunctions(uint32_t version) {
    // Any other version gets null, so a caller built for another layout never reads this table.
    return version == Platform::kPulseModuleVersion ? &kFunctions : nullptr;
}
