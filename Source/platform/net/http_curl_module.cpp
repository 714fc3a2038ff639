// The libcurl module: the table of libcurl functions that HTTP calls.
#include "platform/net/curl_module.h"

namespace {

// Taken by address: the function-like macros of curl.h (type checks) do not
// apply.
const Platform::CurlFunctions kFunctions = {
    Platform::kCurlModuleVersion,
    sizeof(Platform::CurlFunctions),
    &curl_global_init,
    &curl_easy_init,
    &curl_easy_cleanup,
    &curl_easy_setopt,
    &curl_easy_getinfo,
    &curl_easy_pause,
    &curl_free,
    &curl_multi_init,
    &curl_multi_cleanup,
    &curl_multi_add_handle,
    &curl_multi_remove_handle,
    &curl_multi_perform,
    &curl_multi_info_read,
    &curl_multi_poll,
    &curl_slist_append,
    &curl_slist_free_all,
    &curl_url,
    &curl_url_cleanup,
    &curl_url_get,
    &curl_url_set,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const Platform::CurlFunctions*
qgxPlatformCurlFunctions(uint32_t version) {
    return version == Platform::kCurlModuleVersion ? &kFunctions : nullptr;
}
