#include "platform/core/program_export.h"

#include <dlfcn.h>
#include <link.h>

namespace Platform {

void* FindProgramExport(const char* pszName) {
    if (pszName == nullptr || pszName[0] == 0) {
        return nullptr;
    }
    // The program's handle searches the program first and then the
    // libraries loaded with it; only a symbol defined in the program counts.
    void* hProgram = dlopen(nullptr, RTLD_LAZY);
    if (hProgram == nullptr) {
        return nullptr;
    }
    void* pSymbol = dlsym(hProgram, pszName);
    struct link_map* pProgramMap = nullptr;
    const bool bHaveMap = dlinfo(hProgram, RTLD_DI_LINKMAP, &pProgramMap) == 0;
    dlclose(hProgram);
    if (pSymbol == nullptr || !bHaveMap || pProgramMap == nullptr) {
        return nullptr;
    }
    Dl_info info{};
    struct link_map* pOwner = nullptr;
    if (dladdr1(pSymbol, &info, reinterpret_cast<void**>(&pOwner), RTLD_DL_LINKMAP) == 0 ||
        pOwner != pProgramMap) {
        return nullptr;
    }
    return pSymbol;
}

}  // namespace Platform
