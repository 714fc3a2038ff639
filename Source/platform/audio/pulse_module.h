// The narrow interface between the audio service (audio_pulse.cpp) and
// libpulse, which is loaded with the module libqgx_platform_pulse.so when
// sound is first used, so that programs without sound never load it. The
// module exports one C entry giving the table of the libpulse functions the
// service calls; audio_pulse.cpp uses libpulse's headers for types only.
#pragma once

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <cstdint>

namespace Platform {

struct PulseFunctions {
    uint32_t version;
    uint32_t size;  // sizeof(PulseFunctions)
    decltype(&::pa_simple_new) simpleNew;
    decltype(&::pa_simple_free) simpleFree;
    decltype(&::pa_simple_write) simpleWrite;
    decltype(&::pa_simple_read) simpleRead;
    decltype(&::pa_simple_get_latency) simpleGetLatency;
    decltype(&::pa_strerror) strerror;
    decltype(&::pa_mainloop_new) mainloopNew;
    decltype(&::pa_mainloop_free) mainloopFree;
    decltype(&::pa_mainloop_get_api) mainloopGetApi;
    decltype(&::pa_mainloop_iterate) mainloopIterate;
    decltype(&::pa_context_new) contextNew;
    decltype(&::pa_context_connect) contextConnect;
    decltype(&::pa_context_get_state) contextGetState;
    decltype(&::pa_context_disconnect) contextDisconnect;
    decltype(&::pa_context_unref) contextUnref;
    decltype(&::pa_context_get_source_info_list) contextGetSourceInfoList;
    decltype(&::pa_operation_get_state) operationGetState;
    decltype(&::pa_operation_unref) operationUnref;
};

constexpr uint32_t kPulseModuleVersion = 1;

extern "C" {
typedef const PulseFunctions* PulseModuleFunctions(uint32_t version);
}
constexpr char kPulseModuleEntry[] = "qgxPlatformPulseFunctions";

}  // namespace Platform
