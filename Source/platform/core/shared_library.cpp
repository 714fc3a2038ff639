#include "platform/core/shared_library.h"

#include <dlfcn.h>

namespace Platform {

void* LoadSharedLibrary(const char* pszPath) {
    if (pszPath == nullptr || pszPath[0] == 0) {
        return nullptr;
    }
    return dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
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
