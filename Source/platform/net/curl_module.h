// The narrow interface between HTTP (http.cpp) and libcurl, which is loaded
// with the module libqgx_platform_curl.so on the first session, so that only
// programs that open a connection load libcurl and the TLS libraries under
// it. The module exports one C entry giving the table of the libcurl
// functions that HTTP calls; http.cpp uses libcurl's header for its types
// and constants only.
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace Platform {

struct CurlFunctions {
    uint32_t version;
    uint32_t size;  // sizeof(CurlFunctions)
    decltype(&::curl_global_init) globalInit;
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_easy_pause) easyPause;
    decltype(&::curl_free) free;
    decltype(&::curl_multi_init) multiInit;
    decltype(&::curl_multi_cleanup) multiCleanup;
    decltype(&::curl_multi_add_handle) multiAddHandle;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle;
    decltype(&::curl_multi_perform) multiPerform;
    decltype(&::curl_multi_info_read) multiInfoRead;
    decltype(&::curl_multi_poll) multiPoll;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) urlCleanup;
    decltype(&::curl_url_get) urlGet;
    decltype(&::curl_url_set) urlSet;
};

constexpr uint32_t kCurlModuleVersion = 1;

// The module's entry, exported as kCurlModuleEntry: the table, or null when
// the caller asks for another version.
extern "C" {
typedef const CurlFunctions* CurlModuleFunctions(uint32_t version);
}
constexpr char kCurlModuleEntry[] = "qgxPlatformCurlFunctions";

}  // namespace Platform
