#include "platform/core/shared_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace Platform {

void* LoadSharedLibrary(const char* pszPath) {
    if (pszPath == nullptr || pszPath[0] == 0) {
        return nullptr;
    }
    return dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
}

void* LoadSharedLibraryFile(const char* pszPath, std::string* pError) {
    auto fail = [pError](const std::string& strReason) -> void* {
        if (pError != nullptr) {
            *pError = strReason;
        }
        return nullptr;
    };
    if (pszPath == nullptr || pszPath[0] == 0) {
        return fail("empty path");
    }
    struct stat info {};
    if (stat(pszPath, &info) != 0) {
        return fail(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail("not a regular file");
    }
    // dlopen searches the library path for a name without a slash.
    std::string strPath = pszPath;
    if (strPath.find('/') == std::string::npos) {
        strPath = "./" + strPath;
    }
    dlerror();
    void* hLibrary = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (hLibrary == nullptr) {
        const char* pszReason = dlerror();
        return fail(pszReason != nullptr ? pszReason : "the library does not load");
    }
    return hLibrary;
}

void* FindLibraryExport(void* hLibrary, const char* pszName) {
    if (hLibrary == nullptr || pszName == nullptr || pszName[0] == 0) {
        return nullptr;
    }
    return dlsym(hLibrary, pszName);
}

void FreeSharedLibrary(void* hLibrary) {
    if (hLibrary != nullptr) {
        dlclose(hLibrary);
    }
}

}  // namespace Platform
