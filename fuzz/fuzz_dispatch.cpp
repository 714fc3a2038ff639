// qgx_fuzz: every fuzz target in one program. The target is the name the
// program was started under (build/<tree>/fuzz/<target> is a link to it), or
// QGX_FUZZ_TARGET when it runs under its own name. libFuzzer's options and
// corpus folders are the target's as before.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_registry.h"

namespace {

const QgxFuzzTarget* g_pTarget = nullptr;

const char* BaseName(const char* pszPath) {
    const char* pszSlash = std::strrchr(pszPath, '/');
    return pszSlash != nullptr ? pszSlash + 1 : pszPath;
}

[[noreturn]] void ListTargetsAndExit(const char* pszAsked) {
    if (pszAsked != nullptr) {
        std::fprintf(stderr, "qgx_fuzz: no fuzz target named '%s'\n", pszAsked);
    } else {
        std::fprintf(stderr,
                     "qgx_fuzz: run it as a link named after a target, or set QGX_FUZZ_TARGET\n");
    }
    std::fprintf(stderr, "targets:");
    for (const QgxFuzzTarget* p = g_qgxFuzzTargets; p->pszName != nullptr; ++p) {
        std::fprintf(stderr, " %s", p->pszName);
    }
    std::fprintf(stderr, "\n");
    std::exit(2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* pArgc, char*** pArgv) {
    const char* pszName = (*pArgc > 0) ? BaseName((*pArgv)[0]) : "qgx_fuzz";
    if (std::strcmp(pszName, "qgx_fuzz") == 0) {
        pszName = std::getenv("QGX_FUZZ_TARGET");
        if (pszName == nullptr || *pszName == '\0') {
            ListTargetsAndExit(nullptr);
        }
    }
    for (const QgxFuzzTarget* p = g_qgxFuzzTargets; p->pszName != nullptr; ++p) {
        if (std::strcmp(p->pszName, pszName) == 0) {
            g_pTarget = p;
            break;
        }
    }
    if (g_pTarget == nullptr) {
        ListTargetsAndExit(pszName);
    }
    return g_pTarget->pfnInitialize != nullptr ? g_pTarget->pfnInitialize(pArgc, pArgv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    return g_pTarget->pfnTestOneInput(pData, nSize);
}
